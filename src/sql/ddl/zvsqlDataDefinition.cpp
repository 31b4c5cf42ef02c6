#include "zvsqlDataDefinition.h"

#include <mutex>

#include "zvsqlFieldRef.h"
#include "zvsqlNativeComparer.h"
#include "zvsqlSimpleExpr.h"
#include "zvsqlStream.h"

namespace {


// The rights as written: NONE for the empty set, else ( ... ) in the order ADMIN, READ, WRITE.
TzvString zvsqlRightsText(TzvSecurityTokens aRights) {
  if (aRights.Empty()) return u"NONE";
  TzvString text;
  static constexpr std::pair<TzvSecurityToken, const char16_t*> cWords[] = {
      {TzvSecurityToken::stAdmin, u"ADMIN"}, {TzvSecurityToken::stRead, u"READ"}, {TzvSecurityToken::stWrite, u"WRITE"}};
  for (const auto& [token, word] : cWords)
    if (aRights.Contains(token)) text += (text.empty() ? u"(" : u", ") + TzvString(word);
  return text + u")";
}

// "[a.]t" for an access target; "a.t" with "*" for a missing part of a password scope.
TzvString zvsqlTargetText(PTokenRecord aAlias, PTokenRecord aTable, bool aStars) {
  const TzvString table = aTable != nullptr ? TokenToStr(aTable) : TzvString(u"*");
  if (aAlias != nullptr) return TokenToStr(aAlias) + u"." + table;
  return aStars ? u"*." + table : table;
}

} // namespace

TzvSqlIndexElement::~TzvSqlIndexElement() {
  FreeChild(FCol);
  FreeChild(FCompareFlags);
}

TzvSqlCREATEINDEX::~TzvSqlCREATEINDEX() { for (auto*& child : ElementList)
    FreeChild(child); }

TzvSqlUserOp::~TzvSqlUserOp() { FreeChild(FPassword); }

TzvString TzvSqlUserOp::ToString() const {
  const bool scoped = FAliasName != nullptr || FTableName != nullptr;
  switch (FKind) {
  case TzvSqlUserOpKind::uokSetPassword:
    return TzvString(u"SET PASSWORD ") + zvcSqlSecretText;
  case TzvSqlUserOpKind::uokSetGlobalAccess:
    return u"SET GLOBAL ACCESS " + zvsqlRightsText(FTokens);
  case TzvSqlUserOpKind::uokSetAliasAccess:
    return u"SET ALIAS ACCESS FOR " + TokenToStr(FAliasName) + u" TO " + zvsqlRightsText(FTokens);
  case TzvSqlUserOpKind::uokSetTableAccess:
    return u"SET TABLE ACCESS FOR " + zvsqlTargetText(FAliasName, FTableName, false) + u" TO " +
           zvsqlRightsText(FTokens);
  case TzvSqlUserOpKind::uokAddTablePassword:
    return TzvString(u"ADD TABLE PASSWORD ") + zvcSqlSecretText +
           (scoped ? u" FOR " + zvsqlTargetText(FAliasName, FTableName, true) : TzvString());
  case TzvSqlUserOpKind::uokDropTablePassword:
    return TzvString(u"DROP TABLE PASSWORD") + (FPassword != nullptr ? u" " + TzvString(zvcSqlSecretText) : u"") +
           (scoped ? u" FOR " + zvsqlTargetText(FAliasName, FTableName, true) : TzvString());
  case TzvSqlUserOpKind::uokDropAliasAccess:
    return u"DROP ALIAS ACCESS FOR " + TokenToStr(FAliasName);
  case TzvSqlUserOpKind::uokDropTableAccess:
    return u"DROP TABLE ACCESS FOR " + zvsqlTargetText(FAliasName, FTableName, false);
  case TzvSqlUserOpKind::uokDropAllTablePasswords:
    return u"DROP ALL TABLE PASSWORDS";
  case TzvSqlUserOpKind::uokDropAllAccess:
    return u"DROP ALL ACCESS";
  case TzvSqlUserOpKind::uokEnable:
    return u"ENABLE";
  case TzvSqlUserOpKind::uokDisable:
    return u"DISABLE";
  case TzvSqlUserOpKind::uokNone:
    break;
  }
  return TzvString();
}

TzvSqlCREATEUSER::~TzvSqlCREATEUSER() { for (auto*& child : FOps)
    FreeChild(child); }

TzvString TzvSqlCREATEUSER::ToString() const {
  if (FCurrentUser) return TzvString(u"ALTER CURRENT_USER SET PASSWORD TO ") + zvcSqlSecretText;
  TzvString text = IsCreate ? (IsAlter ? u"CREATE OR ALTER USER" : u"CREATE USER") : u"ALTER USER";
  if (FCheckExists) text += u" IF EXISTS";
  if (FCheckNotExists) text += u" IF NOT EXISTS";
  text += u" " + TokenToStr(FUserName) + u" (";
  for (size_t i = 0; i < FOps.size(); ++i)
    text += (i > 0 ? u", " : u"") + FOps[i]->ToString();
  return text + u")";
}

TzvSqlUserOp* TzvSqlCREATEUSER::AddOp(TzvSqlUserOpKind aKind, PTokenRecord aAlias, PTokenRecord aTable,
                                      TzvSqlSimpleExpression* aPassword) {
  auto* op = new TzvSqlUserOp(this);
  op->FKind = aKind;
  op->FAliasName = aAlias;
  op->FTableName = aTable;
  op->FPassword = aPassword;
  FOps.push_back(op);
  return op;
}

TzvSqlUserOp* TzvSqlCREATEUSER::AddOpSetPassword(TzvSqlSimpleExpression* aPassword) {
  return AddOp(TzvSqlUserOpKind::uokSetPassword, nullptr, nullptr, aPassword);
}
TzvSqlUserOp* TzvSqlCREATEUSER::AddOpSetGlobalAccess(TzvSecurityTokens aRights) {
  TzvSqlUserOp* op = AddOp(TzvSqlUserOpKind::uokSetGlobalAccess, nullptr, nullptr, nullptr);
  op->FTokens = aRights;
  return op;
}
TzvSqlUserOp* TzvSqlCREATEUSER::AddOpSetAliasAccess(PTokenRecord aAlias, TzvSecurityTokens aRights) {
  TzvSqlUserOp* op = AddOp(TzvSqlUserOpKind::uokSetAliasAccess, aAlias, nullptr, nullptr);
  op->FTokens = aRights;
  return op;
}
TzvSqlUserOp* TzvSqlCREATEUSER::AddOpSetTableAccess(PTokenRecord aAlias, PTokenRecord aTable,
                                                    TzvSecurityTokens aRights) {
  TzvSqlUserOp* op = AddOp(TzvSqlUserOpKind::uokSetTableAccess, aAlias, aTable, nullptr);
  op->FTokens = aRights;
  return op;
}
TzvSqlUserOp* TzvSqlCREATEUSER::AddOpAddTablePassword(PTokenRecord aAlias, PTokenRecord aTable,
                                                      TzvSqlSimpleExpression* aPassword) {
  return AddOp(TzvSqlUserOpKind::uokAddTablePassword, aAlias, aTable, aPassword);
}
TzvSqlUserOp* TzvSqlCREATEUSER::AddOpDropTablePassword(PTokenRecord aAlias, PTokenRecord aTable,
                                                       TzvSqlSimpleExpression* aPassword) {
  return AddOp(TzvSqlUserOpKind::uokDropTablePassword, aAlias, aTable, aPassword);
}
TzvSqlUserOp* TzvSqlCREATEUSER::AddOpDropAliasAccess(PTokenRecord aAlias) {
  return AddOp(TzvSqlUserOpKind::uokDropAliasAccess, aAlias, nullptr, nullptr);
}
TzvSqlUserOp* TzvSqlCREATEUSER::AddOpDropTableAccess(PTokenRecord aAlias, PTokenRecord aTable) {
  return AddOp(TzvSqlUserOpKind::uokDropTableAccess, aAlias, aTable, nullptr);
}
TzvSqlUserOp* TzvSqlCREATEUSER::AddOpDropAllTablePasswords() {
  return AddOp(TzvSqlUserOpKind::uokDropAllTablePasswords, nullptr, nullptr, nullptr);
}
TzvSqlUserOp* TzvSqlCREATEUSER::AddOpDropAllAccess() {
  return AddOp(TzvSqlUserOpKind::uokDropAllAccess, nullptr, nullptr, nullptr);
}
TzvSqlUserOp* TzvSqlCREATEUSER::AddOpEnable() { return AddOp(TzvSqlUserOpKind::uokEnable, nullptr, nullptr, nullptr); }
TzvSqlUserOp* TzvSqlCREATEUSER::AddOpDisable() {
  return AddOp(TzvSqlUserOpKind::uokDisable, nullptr, nullptr, nullptr);
}

TzvString TzvSqlAlterSystemPassword::ToString() const {
  TzvString text = TzvString(u"ALTER SYSTEMPASSWORD TO ") + zvcSqlSecretText;
  if (FEncryptionEngine != nullptr) text += u" ENCRYPTION ENGINE " + TokenToStr(FEncryptionEngine);
  return text;
}

void zvsqlRegisterDataDefinition() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterNodeType<TzvSqlIndexElement>();
    RegisterNodeType<TzvSqlCREATEINDEX>();
    RegisterNodeType<TzvSqlCREATEALIAS>();
    RegisterNodeType<TzvSqlALTERALIAS>();
    RegisterNodeType<TzvsqlCREATEASSEMBLY>();
    RegisterNodeType<TzvSqlUserOp>();
    RegisterNodeType<TzvSqlCREATEUSER>();
    RegisterNodeType<TzvSqlAlterSystemPassword>();
    RegisterNodeType<TzvSqlDROPTABLE>();
    RegisterNodeType<TzvSqlDROPINDEX>();
    RegisterNodeType<TzvSqlDROPROUTINE>();
    RegisterNodeType<TzvSqlDROPTRIGGER>();
    RegisterNodeType<TzvSqlDROPVIEW>();
    RegisterNodeType<TzvsqlDROPASSEMBLY>();
    RegisterNodeType<TzvSqlDROPALIAS>();
    RegisterNodeType<TzvSqlDROPUser>();
  });
}
