// SET PASSWORDS: changes the table passwords the client's session presents. The statement object runs the leading
// SET PASSWORDS statements of a script while preparing it (ExecuteDirect on the session), so their passwords are in
// effect when the other statements bind their tables; binding applies the same change through the proxy.
#pragma once

#include <memory>

#include "zvllStringList.h"
#include "zvsqlBase.h"

class TzvAbstractDatabase;

enum class TzvSqlSetPasswordsMode : uint8_t { spRemoveAll = 0, spAddList = 1, spRemoveList = 2, spReplaceWithList = 3 };

class TzvSqlSetPasswords : public TzvSqlRootNode {
public:
  ZV_SQL_NODE(TzvSqlSetPasswords)
  explicit TzvSqlSetPasswords(TzvSqlNode* aParent) : TzvSqlRootNode(aParent) {}
  ~TzvSqlSetPasswords() override;

  // The token's text without its enclosing quotes.
  void AddPasswordToken(const void* aToken);
  void AddPassword(const TzvString& aPassword);
  // Frees the list (nil afterwards).
  void Clear();

  TzvSqlSetPasswordsMode Mode() const noexcept { return FMode; }
  void SetMode(TzvSqlSetPasswordsMode aMode) noexcept { FMode = aMode; }
  // Nil while the statement names no password.
  const TzvFastStringListIC* PasswordList() const noexcept { return FPasswordList.get(); }

  // Applies the mode to the session of aDatabase directly; 0.
  TzvResult ExecuteDirect(TzvAbstractDatabase* aDatabase);

  void Assign(const TzvSqlNode& aSource) override;
  // Modes compared only when neither has a list; lists by count and entries in order, case-sensitive.
  bool Equals(const TzvSqlNode* aNode) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  // "SET PASSWORDS" [" ADD" | " REMOVE"] and each password as '***' (the quoting rule kept: QuotedPasswords).
  TzvString ToString() const override;
  // The passwords quoted with inner quotes doubled, joined with ", " (never logged or shown).
  TzvString QuotedPasswords() const;
  void Traverse(const TzvSqlCallback&, void*, bool) override {}
  void Bind(bool aPrebinding, TzvSqlContext* aContext) override;
  int32_t Execute(TzvSqlContext*, bool&, TzvSqlTableProxy*&, int32_t&, int32_t&) override { return 0; }
  bool RefersTo(const TzvString&) override { return false; }
  bool RefersTo2(const TzvString&, const TzvString&) override { return false; }
  bool Simplify(TzvSqlContext*) override { return false; }
  void Unbind() override {}

private:
  TzvSqlSetPasswordsMode FMode = TzvSqlSetPasswordsMode::spRemoveAll;
  std::unique_ptr<TzvFastStringListIC> FPasswordList;
};
