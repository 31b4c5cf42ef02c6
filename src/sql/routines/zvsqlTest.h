// Error handling and table assertions of scripts and routine bodies: TRY ... CATCH ... END (runs a block and handles
// an exception raised inside it), SIGNAL (raises an exception with the user's text) and ASSERT TABLE (compares two
// tables row by row; test scripts use it), with the two exceptions of the unit.
#pragma once

#include <cstdint>
#include <vector>

#include "zvllException.h"
#include "zvsqlBase.h"
#include "zvsqlParserBase.h"

class TzvSqlCondExp;
class TzvSqlSimpleExpression;
class TzvSqlStatementBlock;

// Raised by SIGNAL: code 15507 with the user's text as message.
ZV_DECLARE_EXCEPTION(EzvSqlSignalException, EzvBaseException);
// Raised by ASSERT TABLE, by a TRY whose block ends with a result code, and by a CATCH phrase that is not Boolean.
ZV_DECLARE_EXCEPTION(EzvSqlTestException, EzvBaseException);

// ASSERT TABLE a = TABLE b [ IGNORE ORDER ]: both tables opened read-only through the statement's database proxy;
// equal column names (exact), types and sizes, then equal rows in order (or sorted on all fields with IGNORE ORDER).
class TzvSqlAssertion : public TzvSqlRootNode {
public:
  ZV_SQL_NODE(TzvSqlAssertion)
  explicit TzvSqlAssertion(TzvSqlNode* aParent) : TzvSqlRootNode(aParent) {}

  // The names: the token's text without quotes while one is held, else the text set by code or a stream.
  TzvString TableName1Str() const;
  void SetTableName1Str(const TzvString& aValue);
  TzvString TableName2Str() const;
  void SetTableName2Str(const TzvString& aValue);

  // 2 when a name does not survive code page 1252 (then the names are written wide).
  int32_t GetVersion() const override;
  void Assign(const TzvSqlNode& aSource) override;
  // Names compared without regard to case.
  bool Equals(const TzvSqlNode* aNode) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  TzvString ToString() const override;
  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
  void Bind(bool, TzvSqlContext*) override {}
  void Unbind() override {}
  bool Simplify(TzvSqlContext*) override { return false; }
  // Either name, ignoring case.
  bool RefersTo(const TzvString& aTableName) override;
  bool RefersTo2(const TzvString&, const TzvString&) override { return false; }
  int32_t Execute(TzvSqlContext* aContext, bool& aLiveResult, TzvSqlTableProxy*& aCursor, int32_t& aRecordsRead,
                  int32_t& aRowsAffected) override;

  PTokenRecord FTableName1 = nullptr;
  TzvString FTableName1Str;
  PTokenRecord FTableName2 = nullptr;
  TzvString FTableName2Str;
  bool FIgnoreOrder = false;
};

// CATCH condition [ list ]. The condition and the handler are run by the TRY that holds the phrase.
class TzvSqlCatchBlock : public TzvSqlNode {
public:
  ZV_SQL_NODE(TzvSqlCatchBlock)
  explicit TzvSqlCatchBlock(TzvSqlNode* aParent) : TzvSqlNode(aParent) {}
  ~TzvSqlCatchBlock() override;

  void Assign(const TzvSqlNode& aSource) override;
  bool Equals(const TzvSqlNode* aNode) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  // A phrase prints nothing: the TRY's text ends with its protected block and "END".
  TzvString ToString() const override { return TzvString(); }
  // The condition, then the handler: DECLAREs in a handler are the run's locals, and RETURN and BREAK inside it meet
  // the routine checks.
  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
  bool Simplify(TzvSqlContext* aContext);
  void Unbind();
  bool RefersTo(const TzvString& aTableName);
  bool RefersTo2(const TzvString& aTableName, const TzvString& aColumnName);

  TzvSqlCondExp* FCatchPhrase = nullptr;
  TzvSqlStatementBlock* FHandler = nullptr; // nil for a CATCH without statements
};

// TRY list CATCH condition [ list ] ... END.
class TzvSqlTRY : public TzvSqlRootNode {
public:
  ZV_SQL_NODE(TzvSqlTRY)
  explicit TzvSqlTRY(TzvSqlNode* aParent) : TzvSqlRootNode(aParent) {}
  ~TzvSqlTRY() override;

  void AddCatchBlock(TzvSqlCatchBlock* aBlock);
  int32_t CatchBlockCount() const noexcept { return static_cast<int32_t>(CatchBlocks.size()); }
  // EAssertionFailed outside 0 .. CatchBlockCount - 1.
  TzvSqlCatchBlock* GetCatchBlock(int32_t aIndex) const;
  // Frees every CATCH phrase and the protected block.
  void FreeContents();

  void Assign(const TzvSqlNode& aSource) override;
  bool Equals(const TzvSqlNode* aNode) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  TzvString ToString() const override;
  // The node, the protected block, then each CATCH phrase.
  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
  // Each CATCH condition must be Boolean ("CATCH phrases must be Boolean expressions"); the protected block and the
  // handlers bind when they run.
  void Bind(bool aPrebinding, TzvSqlContext* aContext) override;
  void Unbind() override;
  bool Simplify(TzvSqlContext* aContext) override;
  bool RefersTo(const TzvString& aTableName) override;
  bool RefersTo2(const TzvString& aTableName, const TzvString& aColumnName) override;
  // Runs the protected block; an exception (or a result code, raised as EzvSqlTestException) is recorded for
  // ERROR_MESSAGE and ERROR_CODE and handed to the first CATCH phrase whose condition is TRUE, else raised again.
  int32_t Execute(TzvSqlContext* aContext, bool& aLiveResult, TzvSqlTableProxy*& aCursor, int32_t& aRecordsRead,
                  int32_t& aRowsAffected) override;

  TzvSqlStatementBlock* FProtectedBlock = nullptr;
  std::vector<TzvSqlCatchBlock*> CatchBlocks;
};

// SIGNAL expression: raises EzvSqlSignalException 15507 with the expression's value as text.
class TzvSqlTHROW : public TzvSqlRootNode {
public:
  ZV_SQL_NODE(TzvSqlTHROW)
  explicit TzvSqlTHROW(TzvSqlNode* aParent) : TzvSqlRootNode(aParent) {}
  ~TzvSqlTHROW() override;

  void Assign(const TzvSqlNode& aSource) override;
  bool Equals(const TzvSqlNode* aNode) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  TzvString ToString() const override;
  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
  void Bind(bool, TzvSqlContext*) override {}
  void Unbind() override;
  bool Simplify(TzvSqlContext* aContext) override;
  bool RefersTo(const TzvString&) override { return false; }
  bool RefersTo2(const TzvString&, const TzvString&) override { return false; }
  int32_t Execute(TzvSqlContext* aContext, bool& aLiveResult, TzvSqlTableProxy*& aCursor, int32_t& aRecordsRead,
                  int32_t& aRowsAffected) override;

  TzvSqlSimpleExpression* FExceptionTextExp = nullptr;
};
