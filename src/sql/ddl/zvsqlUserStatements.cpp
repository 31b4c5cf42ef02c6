// Running the user statements: CREATE [OR ALTER] USER, ALTER USER, ALTER CURRENT_USER, DROP USER and ALTER
// SYSTEMPASSWORD. The statements keep no users of their own: they reach the logged-in user of the statement's session
// through its security extender and call the security monitor's interfaces, so every refusal, password rule and
// wrapping of the monitor holds for SQL as for the wire. A password is evaluated to text only to be handed to the
// monitor; it never reaches a log, a reply or an error text.
#include "zvllVariant.h"
#include "zvsdDatabase.h"
#include "zvsdSession.h"
#include "zvsqlBlock.h"
#include "zvsqlContext.h"
#include "zvsqlDataDefinition.h"
#include "zvsqlDatabaseProxy.h"
#include "zvsqlExceptions.h"
#include "zvsqlPSMDictionary.h"
#include "zvsqlSimpleExpr.h"
#include "zvsqlStream.h"
#include "zvsrSecurityMonitorLogIn.h"
#include "zvsrSecurityMonitorUser.h"

namespace {

// Used by the Equals methods below for alias, table and dropped-user names; a result of 0 from the
// ordinal comparison means the same name.
bool UserSameName(const TzvString& aA, const TzvString& aB) {
  return zvCompareTextOrdinal(aA, aB) == 0;
}

// The rights as written: NONE for the empty set, else ( ... ) in the order ADMIN, READ, WRITE.
TzvString UserRightsText(TzvSecurityTokens aRights) {
  // The empty set needs its own word, since the loop below opens the parenthesis with the first
  // right it finds and would otherwise return a lone closing one.
  if (aRights.Empty()) return u"NONE";
  TzvString text;
  static constexpr std::pair<TzvSecurityToken, const char16_t*> cWords[] = {
      {TzvSecurityToken::stAdmin, u"ADMIN"}, {TzvSecurityToken::stRead, u"READ"}, {TzvSecurityToken::stWrite, u"WRITE"}};
  // The word order comes from the table, not from how the set was filled. A set of READ and ADMIN
  // gives "(ADMIN" on the first pass, then ", READ", and the return adds the closing parenthesis:
  // (ADMIN, READ).
  for (const auto& [token, word] : cWords)
    if (aRights.Contains(token)) text += (text.empty() ? u"(" : u", ") + TzvString(word);
  return text + u")";
}

TzvString UserQuoted(const TzvString& aName) {
  return u"\"" + aName + u"\"";
}

// An access target: "a"."t", or "t" alone for an empty alias.
TzvString UserAccessTarget(const TzvString& aAlias, const TzvString& aTable) {
  return (aAlias.empty() ? TzvString() : UserQuoted(aAlias) + u".") + UserQuoted(aTable);
}

// The session behind the statement's database; nil without one.
TzvAbstractSession* UserStatementSession(TzvSqlRootNode& aNode, TzvSqlContext* aContext) {
  // The node's own database wins; the context's proxy is the fallback when the node has none.
  // Either may be missing, so each step of the chain is tested before it is followed, and a gap
  // anywhere gives nil.
  TzvSqlDatabaseProxy* proxy = aNode.Database() != nullptr ? aNode.Database()
                               : aContext != nullptr       ? aContext->DatabaseProxy()
                                                           : nullptr;
  TzvSqlAbstractDatabase* database = proxy != nullptr ? proxy->ServerDatabase() : nullptr;
  return database != nullptr ? database->Session() : nullptr;
}

// The session's security extender; nil when no security monitor runs.
TzvRef<IzvSecurityExtender31000> UserSecurityExtender(TzvSqlRootNode& aNode, TzvSqlContext* aContext) {
  TzvAbstractSession* session = UserStatementSession(aNode, aContext);
  // Without a session there is nobody to ask, which callers see in the same way as a session
  // without a security extender: an empty reference.
  if (session == nullptr) return {};
  TzvRef<IzvInterface> found;
  // A nonzero result and a zero result with nothing delivered are treated alike. Callers thus have
  // one test, whether the reference is filled, to learn that there is no monitor to consult.
  if (session->CreateInstanceFor(u"<Extenders>", zvSecurityExtenderClassID, nullptr, &zvIID<IzvSecurityExtender31000>,
                                 found) != 0 ||
      !found)
    return {};
  return zvQueryInterface<IzvSecurityExtender31000>(found);
}

TzvRef<IzvLoggedInUser46000> UserLoggedIn(TzvSqlRootNode& aNode, TzvSqlContext* aContext) {
  // The extender is asked anew on each call, so the answer is the login of the session at the time
  // the statement runs, not when it was parsed.
  TzvRef<IzvSecurityExtender31000> extender = UserSecurityExtender(aNode, aContext);
  return extender ? extender->GetLoggedInUser() : TzvRef<IzvLoggedInUser46000>();
}

// The logged-in user's administrator interface; raises the statement error when there is none.
TzvRef<IzvLoggedInAdministrator31000> UserLoggedInAdministrator(TzvSqlRootNode& aNode, TzvSqlContext* aContext) {
  TzvRef<IzvLoggedInUser46000> user = UserLoggedIn(aNode, aContext);
  TzvRef<IzvLoggedInAdministrator31000> admin;
  // Both flags must hold before the administrator interface is queried. A missing login, a login
  // that is no user, a plain user and a failed query all leave admin empty and end in the same
  // statement error.
  if (user && user->GetIsUser() && user->GetIsAdmin()) admin = zvQueryInterface<IzvLoggedInAdministrator31000>(user);
  if (!admin) TzvSqlNode::RaiseStatementError(u"Current user is not an administrator");
  return admin;
}

} // namespace

void zvsqlRequireAdministratorWhenSecured(TzvSqlRootNode& aNode, TzvSqlContext* aContext) {
  TzvRef<IzvSecurityExtender31000> extender = UserSecurityExtender(aNode, aContext);
  // Without an extender the check is skipped and the caller goes on. This is the difference from
  // UserLoggedInAdministrator, which raises in that case.
  if (!extender) return;
  TzvRef<IzvLoggedInUser46000> user = extender->GetLoggedInUser();
  // Once there is an extender, a session with no logged-in user is refused just like a user
  // without administrator rights.
  if (!user || !user->GetIsUser() || !user->GetIsAdmin())
    TzvSqlNode::RaiseStatementError(u"Current user is not an administrator");
}

namespace {

void UserRefuseInNoProcessing(const char16_t* aStatement) {
  // Called at the start of the user statements' Execute methods, before the security monitor is
  // reached, so a run in no processing mode changes no user.
  if (zvSqlNoProcessingCounter() > 0)
    throw EzvInternalSQLException(TzvString(aStatement) + u" not supported in no processing mode");
}

// This and the three tests below decide which fields of an operation count for its kind. Equals,
// SaveToStream and LoadFromStream all rely on them, so changing one alters the stream layout as
// well as the comparison. The range here also depends on the order of the enumerators: a kind
// inserted between the two bounds would be taken to have an alias.
bool KindHasAlias(TzvSqlUserOpKind aKind) {
  return aKind >= TzvSqlUserOpKind::uokSetAliasAccess && aKind <= TzvSqlUserOpKind::uokDropTableAccess;
}
// Each kind named here also lies in the alias group when the enumerators keep their order, as a
// table is addressed through its alias. The kinds for a whole alias are left out and use an empty
// table name in Execute.
bool KindHasTable(TzvSqlUserOpKind aKind) {
  return aKind == TzvSqlUserOpKind::uokSetTableAccess || aKind == TzvSqlUserOpKind::uokAddTablePassword ||
         aKind == TzvSqlUserOpKind::uokDropTablePassword || aKind == TzvSqlUserOpKind::uokDropTableAccess;
}
// Rights travel with kinds 2 and 3; from version 2 on with kind 4 as well.
bool KindHasRights(TzvSqlUserOpKind aKind, int32_t aVersion) {
  // The version parameter lets writing and reading agree on whether the three rights flags are
  // present for SET TABLE ACCESS.
  return aKind == TzvSqlUserOpKind::uokSetGlobalAccess || aKind == TzvSqlUserOpKind::uokSetAliasAccess ||
         (aVersion >= 2 && aKind == TzvSqlUserOpKind::uokSetTableAccess);
}
// Dropping a table password needs the password too, because it names which one of the table's
// passwords is to go.
bool KindHasPassword(TzvSqlUserOpKind aKind) {
  return aKind == TzvSqlUserOpKind::uokSetPassword || aKind == TzvSqlUserOpKind::uokAddTablePassword ||
         aKind == TzvSqlUserOpKind::uokDropTablePassword;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlUserOp

TzvSqlUserOp::~TzvSqlUserOp() {
  // The password expression is the one child an operation owns.
  FreeChild(FPassword);
}

void TzvSqlUserOp::Clear() {
  FKind = TzvSqlUserOpKind::uokNone;
  FTokens = TzvSecurityTokens();
  FreeChild(FPassword);
  // The name tokens are let go without being freed, so the operation does not own them. Operations
  // built through AddOp get their names as tokens, loaded ones as text.
  FAliasName = FTableName = nullptr;
  FAliasNameStr.clear();
  FTableNameStr.clear();
}

TzvString TzvSqlUserOp::ToString() const {
  // A password is a secret whatever expression gives it.
  const TzvString password = FPassword != nullptr ? TzvString(zvcSqlSecretText) : TzvString();
  switch (FKind) {
  case TzvSqlUserOpKind::uokSetPassword:
    return u"SET PASSWORD TO " + password;
  case TzvSqlUserOpKind::uokSetGlobalAccess:
    return u"SET GLOBAL ACCESS " + UserRightsText(FTokens);
  case TzvSqlUserOpKind::uokSetAliasAccess:
    return u"SET ALIAS ACCESS FOR " + UserQuoted(AliasNameStr()) + u" TO " + UserRightsText(FTokens);
  case TzvSqlUserOpKind::uokSetTableAccess:
    return u"SET TABLE ACCESS FOR " + UserAccessTarget(AliasNameStr(), TableNameStr()) + u" TO " + UserRightsText(FTokens);
  case TzvSqlUserOpKind::uokAddTablePassword:
  case TzvSqlUserOpKind::uokDropTablePassword: {
    TzvString text = FKind == TzvSqlUserOpKind::uokAddTablePassword ? u"ADD" : u"DROP";
    text += u" TABLE PASSWORD " + password;
    const TzvString alias = AliasNameStr();
    const TzvString table = TableNameStr();
    // An empty alias or table prints as a star. When both are empty the FOR clause is left out
    // altogether.
    if (!alias.empty() || !table.empty())
      text += u" FOR " + (alias.empty() ? TzvString(u" *.") : u" " + UserQuoted(alias) + u".") +
              (table.empty() ? TzvString(u"*") : UserQuoted(table));
    return text;
  }
  case TzvSqlUserOpKind::uokDropAliasAccess:
    return u"DROP ALIAS ACCESS FOR " + UserQuoted(AliasNameStr());
  case TzvSqlUserOpKind::uokDropTableAccess:
    return u"DROP TABLE ACCESS FOR " + UserAccessTarget(AliasNameStr(), TableNameStr());
  case TzvSqlUserOpKind::uokDropAllTablePasswords:
    return u"DROP ALL TABLE PASSWORDS";
  case TzvSqlUserOpKind::uokDropAllAccess:
    return u"DROP ALL ACCESS";
  case TzvSqlUserOpKind::uokEnable:
    return u"ENABLE";
  case TzvSqlUserOpKind::uokDisable:
    return u"DISABLE";
  default:
    // Kind uokNone, the state after Clear, has no SQL text and ends here.
    RaiseNotImplemented(u"TzvSqlUserOp.ToString");
  }
}

void TzvSqlUserOp::Assign(const TzvSqlNode& aSource) {
  const auto& source = zvsqlSameClass<TzvSqlUserOp>(*this, aSource);
  // Without this test, assigning an operation to itself would let Clear wipe the source before it
  // is copied.
  if (&source == this) return;
  Clear();
  FKind = source.FKind;
  FTokens = source.FTokens;
  // The copy gets its own password expression with this operation as parent, so both operations
  // can free theirs independently.
  if (source.FPassword != nullptr) FPassword = static_cast<TzvSqlSimpleExpression*>(source.FPassword->Clone(this));
  SetAliasNameStr(source.AliasNameStr());
  SetTableNameStr(source.TableNameStr());
}

bool TzvSqlUserOp::Equals(const TzvSqlNode* aNode) const {
  const auto* other = zvsqlSameClassOrNil<TzvSqlUserOp>(*this, aNode);
  if (other == nullptr || other->FKind != FKind) return false;
  // Fields that the kind does not use are ignored: two ENABLE operations are equal even if stale
  // names or rights differ between them.
  if (KindHasAlias(FKind) && !UserSameName(AliasNameStr(), other->AliasNameStr())) return false;
  if (KindHasTable(FKind) && !UserSameName(TableNameStr(), other->TableNameStr())) return false;
  if (KindHasRights(FKind, GetVersion()) && !(FTokens == other->FTokens)) return false;
  return !KindHasPassword(FKind) || NodesIdentical(FPassword, other->FPassword);
}

void TzvSqlUserOp::SaveToStream(TzvSqlPSMWriter& aStream) const {
  // The kind goes first because the reader needs it to know what follows. The other fields carry
  // no tags, so their order must match LoadFromStream exactly. SET TABLE ACCESS in version 2, for
  // example, is written as kind, alias, table and the flags for read, write and administrator.
  aStream.WriteInt(static_cast<int32_t>(FKind));
  if (KindHasAlias(FKind)) aStream.WriteLString(AliasNameStr());
  if (KindHasTable(FKind)) aStream.WriteLString(TableNameStr());
  if (KindHasRights(FKind, GetVersion())) {
    aStream.WriteBool(FTokens.Contains(TzvSecurityToken::stRead));
    aStream.WriteBool(FTokens.Contains(TzvSecurityToken::stWrite));
    aStream.WriteBool(FTokens.Contains(TzvSecurityToken::stAdmin));
  }
  if (KindHasPassword(FKind)) aStream.WriteNodeOpt(FPassword);
}

void TzvSqlUserOp::LoadFromStream(TzvSqlPSMReader& aStream) {
  Clear();
  const int32_t kind = aStream.ReadInt();
  // The range is checked before the cast, as an arbitrary number would otherwise become a kind no
  // switch knows. The upper bound is uokDisable, so a new kind placed after it would be refused
  // until this line is changed. Zero, which is uokNone, passes here and is refused when executed.
  if (kind < 0 || kind > static_cast<int32_t>(TzvSqlUserOpKind::uokDisable))
    throw EzvInternalSQLException(zvFormat(u"Invalid node stream: %s", {TzvString(u"TzvSqlUserOp kind")}));
  FKind = static_cast<TzvSqlUserOpKind>(kind);
  if (KindHasAlias(FKind)) FAliasNameStr = aStream.ReadLString();
  if (KindHasTable(FKind)) FTableNameStr = aStream.ReadLString();
  // The version of the stream decides, so the flags are not read where an older stream lacks them.
  // A SET TABLE ACCESS from a version 1 stream therefore keeps the empty rights set by Clear, and
  // the next field is still read from the right place.
  if (KindHasRights(FKind, aStream.Version())) {
    if (aStream.ReadBool()) FTokens.Include(TzvSecurityToken::stRead);
    if (aStream.ReadBool()) FTokens.Include(TzvSecurityToken::stWrite);
    if (aStream.ReadBool()) FTokens.Include(TzvSecurityToken::stAdmin);
  }
  if (KindHasPassword(FKind)) FPassword = aStream.ReadNodeOptAs<TzvSqlSimpleExpression>(this);
}

void TzvSqlUserOp::Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
  // The operation is reported before its password expression, so a callback sees the parent first.
  aCallback(this, aUserData);
  if (FPassword != nullptr) FPassword->Traverse(aCallback, aUserData, aIncludeNested);
}

void TzvSqlUserOp::Unbind() {
  if (FPassword != nullptr) FPassword->Unbind();
}

bool TzvSqlUserOp::Simplify(TzvSqlContext* aContext) {
  return FPassword != nullptr && FPassword->Simplify(aContext);
}

bool TzvSqlUserOp::RefersTo(const TzvString& aTableName) {
  return FPassword != nullptr && FPassword->RefersTo(aTableName);
}

bool TzvSqlUserOp::RefersTo2(const TzvString& aTableName, const TzvString& aColumnName) {
  return FPassword != nullptr && FPassword->RefersTo2(aTableName, aColumnName);
}

TzvString TzvSqlUserOp::PasswordText(TzvSqlContext* aContext) const {
  if (FPassword == nullptr) return TzvString();
  TzvVariant value;
  FPassword->GetValue(aContext, value);
  // A missing expression, a null and an empty value all become the empty text; the monitor's
  // password rules then decide what to do with it.
  return value.IsNull() || value.IsEmpty() ? TzvString() : value.ToString();
}

void TzvSqlUserOp::Execute(TzvSqlContext* aContext, IzvLoggedInAdministrator31000* aAdmin,
                           IzvModifyUser46000* aModify) {
  // The user interface is asked for on demand, since just the password change, the administrator
  // key and the disabled state need it. The other kinds work through aModify alone.
  const auto userOf = [aModify] {
    TzvRef<IzvLoggedInUser46000> user = zvQueryInterface<IzvLoggedInUser46000>(TzvRef<IzvInterface>(aModify));
    if (!user) throw EAssertionFailed(u"the modified user answers no user interface");
    return user;
  };
  const bool read = FTokens.Contains(TzvSecurityToken::stRead);
  const bool write = FTokens.Contains(TzvSecurityToken::stWrite);
  const bool admin = FTokens.Contains(TzvSecurityToken::stAdmin);
  switch (FKind) {
  case TzvSqlUserOpKind::uokSetPassword:
    userOf()->ChangePassword(PasswordText(aContext));
    break;
  case TzvSqlUserOpKind::uokSetGlobalAccess:
    // SET GLOBAL ACCESS replaces the rights rather than adding to them: (READ) sets read to true
    // and write to false.
    aModify->SetHasReadAccess(read);
    aModify->SetHasWriteAccess(write);
    // Administrator status is not a flag of aModify but a key that the logged-in administrator
    // grants or revokes, by user name. It is touched just when it differs from what is wanted: SET
    // GLOBAL ACCESS (READ) on an administrator revokes the key, and on a plain user leaves it
    // alone.
    if (aModify->GetIsAdmin() != admin) {
      const TzvString name = userOf()->GetUserName();
      if (admin)
        aAdmin->GrantAdminKey(name);
      else
        aAdmin->RevokeAdminKey(name);
    }
    break;
  case TzvSqlUserOpKind::uokSetAliasAccess:
    // An empty table name makes the rights apply to the alias as a whole; DROP ALIAS ACCESS below
    // uses the same convention to remove them.
    aModify->SetTableAccess(AliasNameStr(), TzvString(), read, write, admin);
    break;
  case TzvSqlUserOpKind::uokSetTableAccess:
    aModify->SetTableAccess(AliasNameStr(), TableNameStr(), read, write, admin);
    break;
  case TzvSqlUserOpKind::uokAddTablePassword:
    aModify->AddTablePassword(AliasNameStr(), TableNameStr(), PasswordText(aContext));
    break;
  case TzvSqlUserOpKind::uokDropTablePassword:
    aModify->RemoveTablePassword(AliasNameStr(), TableNameStr(), PasswordText(aContext));
    break;
  case TzvSqlUserOpKind::uokDropAliasAccess:
    aModify->RemoveTableAccess(AliasNameStr(), TzvString());
    break;
  case TzvSqlUserOpKind::uokDropTableAccess:
    aModify->RemoveTableAccess(AliasNameStr(), TableNameStr());
    break;
  case TzvSqlUserOpKind::uokDropAllTablePasswords:
    aModify->RemoveAllTablePasswords();
    break;
  case TzvSqlUserOpKind::uokDropAllAccess:
    aModify->RemoveAllTableAccess();
    break;
  case TzvSqlUserOpKind::uokEnable:
  case TzvSqlUserOpKind::uokDisable:
    // Both kinds share one call: the flag is true for DISABLE and false for ENABLE.
    aAdmin->SetUserDisabled(userOf()->GetUserName(), FKind == TzvSqlUserOpKind::uokDisable);
    break;
  default:
    // An operation still at uokNone, for instance one loaded with kind 0, is refused here.
    RaiseStatementError(u"Unknown user operation");
  }
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlCREATEUSER

TzvSqlCREATEUSER::~TzvSqlCREATEUSER() {
  Clear();
}

void TzvSqlCREATEUSER::Clear() {
  // The statement owns its operations, and each of them frees its own password expression in turn.
  for (auto*& op : FOps)
    FreeChild(op);
  FOps.clear();
  FUserName = nullptr;
  FUserNameStr.clear();
  // IsCreate, IsAlter and FCurrentUser are not reset here; Assign and LoadFromStream set them
  // after calling Clear.
  FCheckExists = FCheckNotExists = false;
}

TzvString TzvSqlCREATEUSER::ToString() const {
  // The two flags give three forms: both set is CREATE OR ALTER, IsCreate alone is CREATE, and
  // anything without IsCreate is ALTER.
  TzvString text = IsCreate ? (IsAlter ? u"CREATE OR ALTER " : u"CREATE ") : u"ALTER ";
  text += FCurrentUser ? TzvString(u"CURRENT_USER ") : u"USER " + UserQuoted(UserNameStr()) + u" ";
  if (FCheckExists) text += u"IF EXISTS ";
  if (FCheckNotExists) text += u"IF NOT EXISTS ";
  if (FOps.empty()) {
    // Each part above ends with a space to separate it from the next, so the last one is removed
    // when no operation follows.
    while (!text.empty() && text.back() == u' ')
      text.pop_back();
    return text;
  }
  // Operations on a named user stand in parentheses, as in ALTER USER "u" (ENABLE, DROP ALL
  // ACCESS); the single password change of CURRENT_USER stands without them.
  if (!FCurrentUser) text += u"(";
  for (size_t i = 0; i < FOps.size(); ++i)
    text += (i > 0 ? u", " : u"") + FOps[i]->ToString();
  if (!FCurrentUser) text += u")";
  return text;
}

TzvSqlUserOp* TzvSqlCREATEUSER::AddOp(TzvSqlUserOp* aOp) {
  // From here on the statement owns the operation and frees it in Clear. The order of the list
  // matters, since Execute applies it from front to back.
  FOps.push_back(aOp);
  return aOp;
}

TzvSqlUserOp* TzvSqlCREATEUSER::AddOp(TzvSqlUserOpKind aKind, PTokenRecord aAlias, PTokenRecord aTable,
                                      TzvSqlSimpleExpression* aPassword) {
  auto* op = new TzvSqlUserOp(this);
  op->FKind = aKind;
  op->FAliasName = aAlias;
  op->FTableName = aTable;
  op->FPassword = aPassword;
  // The expression was built under another parent; moving it below the operation matches the
  // ownership, as the operation's destructor frees it.
  if (aPassword != nullptr) aPassword->Reparent(op);
  return AddOp(op);
}

TzvSqlUserOp* TzvSqlCREATEUSER::AddOpSetPassword(TzvSqlSimpleExpression* aPassword) {
  return AddOp(TzvSqlUserOpKind::uokSetPassword, nullptr, nullptr, aPassword);
}
TzvSqlUserOp* TzvSqlCREATEUSER::AddOpSetGlobalAccess(TzvSecurityTokens aRights) {
  // The general AddOp takes no rights, so this and the other two access methods fill them in on
  // the operation it returns.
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
TzvSqlUserOp* TzvSqlCREATEUSER::AddOpEnable() {
  return AddOp(TzvSqlUserOpKind::uokEnable, nullptr, nullptr, nullptr);
}
TzvSqlUserOp* TzvSqlCREATEUSER::AddOpDisable() {
  return AddOp(TzvSqlUserOpKind::uokDisable, nullptr, nullptr, nullptr);
}

void TzvSqlCREATEUSER::Assign(const TzvSqlNode& aSource) {
  const auto& source = zvsqlSameClass<TzvSqlCREATEUSER>(*this, aSource);
  // Clear would otherwise free the very operations about to be cloned.
  if (&source == this) return;
  Clear();
  for (const TzvSqlUserOp* op : source.FOps)
    AddOp(static_cast<TzvSqlUserOp*>(op->Clone(this)));
  SetUserNameStr(source.UserNameStr());
  FCheckExists = source.FCheckExists;
  FCheckNotExists = source.FCheckNotExists;
  // These flags must be copied explicitly, because Clear leaves them at their former values.
  IsCreate = source.IsCreate;
  IsAlter = source.IsAlter;
  FCurrentUser = source.FCurrentUser;
}

bool TzvSqlCREATEUSER::Equals(const TzvSqlNode* aNode) const {
  const auto* other = zvsqlSameClassOrNil<TzvSqlCREATEUSER>(*this, aNode);
  if (other == nullptr || other->IsCreate != IsCreate || other->IsAlter != IsAlter ||
      other->FCheckExists != FCheckExists || other->FCheckNotExists != FCheckNotExists ||
      other->UserNameStr() != UserNameStr() || other->FOps.size() != FOps.size())
    return false;
  // Operations are compared pair by pair in list order, so the same operations written in another
  // order make a different statement.
  for (size_t i = 0; i < FOps.size(); ++i)
    if (!FOps[i]->Equals(other->FOps[i])) return false;
  return true;
}

void TzvSqlCREATEUSER::SaveToStream(TzvSqlPSMWriter& aStream) const {
  aStream.WriteBool(IsCreate);
  aStream.WriteBool(IsAlter);
  aStream.WriteBool(FCurrentUser);
  // The name is left out for CURRENT_USER, and the flag written just before tells the reader so.
  // Moving the flag behind the name would leave LoadFromStream unable to know whether a name
  // follows.
  if (!FCurrentUser) aStream.WriteLString(UserNameStr());
  aStream.WriteBool(FCheckExists);
  aStream.WriteBool(FCheckNotExists);
  aStream.WriteInt(static_cast<int32_t>(FOps.size()));
  for (const TzvSqlUserOp* op : FOps)
    aStream.WriteNode(*op);
}

void TzvSqlCREATEUSER::LoadFromStream(TzvSqlPSMReader& aStream) {
  Clear();
  IsCreate = aStream.ReadBool();
  IsAlter = aStream.ReadBool();
  FCurrentUser = aStream.ReadBool();
  if (!FCurrentUser) FUserNameStr = aStream.ReadLString();
  FCheckExists = aStream.ReadBool();
  FCheckNotExists = aStream.ReadBool();
  // Each operation takes at least its node header and kind.
  const int32_t count = aStream.ReadCount(4);
  // Each loaded operation is created with this statement as parent and joins the list through
  // AddOp, so a later Clear frees it like a parsed one.
  for (int32_t i = 0; i < count; ++i)
    AddOp(aStream.ReadNodeAs<TzvSqlUserOp>(this));
}

void TzvSqlCREATEUSER::Unbind() {
  for (TzvSqlUserOp* op : FOps)
    op->Unbind();
}

bool TzvSqlCREATEUSER::Simplify(TzvSqlContext* aContext) {
  bool simplified = false;
  // Simplify stands on the left of the or on purpose: the other way round, the first operation
  // that changed would keep the rest from being simplified.
  for (TzvSqlUserOp* op : FOps)
    simplified = op->Simplify(aContext) || simplified;
  return simplified;
}

bool TzvSqlCREATEUSER::RefersTo(const TzvString& aTableName) {
  for (TzvSqlUserOp* op : FOps)
    if (op->RefersTo(aTableName)) return true;
  return false;
}

bool TzvSqlCREATEUSER::RefersTo2(const TzvString& aTableName, const TzvString& aColumnName) {
  for (TzvSqlUserOp* op : FOps)
    if (op->RefersTo2(aTableName, aColumnName)) return true;
  return false;
}

void TzvSqlCREATEUSER::Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
  aCallback(this, aUserData);
  for (TzvSqlUserOp* op : FOps)
    op->Traverse(aCallback, aUserData, aIncludeNested);
}

int32_t TzvSqlCREATEUSER::Execute(TzvSqlContext* aContext, bool&, TzvSqlTableProxy*&, int32_t&, int32_t&) {
  UserRefuseInNoProcessing(u"CREATE USER");
  if (FCurrentUser) {
    // These are conditions on how the statement was built, not on what the user may do, hence an
    // assertion and not a statement error.
    if (IsCreate || !IsAlter || FOps.size() != 1 || FOps[0]->FKind != TzvSqlUserOpKind::uokSetPassword ||
        FOps[0]->FPassword == nullptr)
      throw EAssertionFailed(u"ALTER CURRENT_USER takes exactly one SET PASSWORD");
    TzvRef<IzvLoggedInUser46000> user = UserLoggedIn(*this, aContext);
    // Being logged in as a user is enough here. Administrator rights are not asked for, because
    // the change goes to the session's own user and no name can be given.
    if (!user || !user->GetIsUser()) RaiseStatementError(u"Current user is not authenticated");
    user->ChangePassword(FOps[0]->PasswordText(aContext));
    return 0;
  }
  // The administrator check comes before the existence test, so IF EXISTS and IF NOT EXISTS do not
  // let other users through quietly: they get the error in either case.
  TzvRef<IzvLoggedInAdministrator31000> admin = UserLoggedInAdministrator(*this, aContext);
  const TzvString name = UserNameStr();
  const bool exists = admin->UserExists(name);
  // An unmet condition is a success without effect. CREATE USER IF NOT EXISTS for an existing user
  // returns here, and none of its operations are applied to that user.
  if ((FCheckExists && !exists) || (FCheckNotExists && exists)) return 0;

  bool created = false;
  // CREATE adds the user whether or not the name is taken and leaves a duplicate to the monitor,
  // CREATE OR ALTER adds one just when it is missing, and ALTER goes straight on to the
  // modification.
  if (IsCreate && !(IsAlter && exists)) {
    // The last SET GLOBAL ACCESS and the last SET PASSWORD give the new user's rights and password.
    const TzvSqlUserOp* rightsOp = nullptr;
    const TzvSqlUserOp* passwordOp = nullptr;
    // Searching from the back finds the last operation of each kind first and stops once both are
    // found. With SET PASSWORD TO 'a', SET GLOBAL ACCESS (READ), SET PASSWORD TO 'b', the user is
    // added with 'b' and read access.
    for (auto op = FOps.rbegin(); op != FOps.rend() && (rightsOp == nullptr || passwordOp == nullptr); ++op) {
      if (rightsOp == nullptr && (*op)->FKind == TzvSqlUserOpKind::uokSetGlobalAccess) rightsOp = *op;
      if (passwordOp == nullptr && (*op)->FKind == TzvSqlUserOpKind::uokSetPassword) passwordOp = *op;
    }
    const TzvSecurityTokens rights = rightsOp != nullptr ? rightsOp->FTokens : TzvSecurityTokens();
    admin->AddUser(name, passwordOp != nullptr ? passwordOp->PasswordText(aContext) : TzvString(),
                   rights.Contains(TzvSecurityToken::stAdmin), rights.Contains(TzvSecurityToken::stRead),
                   rights.Contains(TzvSecurityToken::stWrite));
    created = true;
    try {
      // A new user for whom the statement leaves out the rights or the password starts disabled.
      // This has to come before the operations are run, so that an ENABLE in the list can still
      // take effect.
      if (rightsOp == nullptr || passwordOp == nullptr) admin->SetUserDisabled(name, true);
    } catch (...) {
      admin->RemoveUser(name);
      throw;
    }
  }
  try {
    // A user just added goes through the same path as an existing one, so the other operations,
    // such as table access, need no code of their own for creation.
    TzvRef<IzvModifyUser46000> modify = zvQueryInterface<IzvModifyUser46000>(admin->ModifyUser(name));
    if (!modify) throw EAssertionFailed(u"the security monitor answers no user modification");
    // The whole list is run, including the password and rights already given to AddUser. As the
    // list is applied in order, the last operation of a kind wins here too, which agrees with the
    // choice made for AddUser.
    for (TzvSqlUserOp* op : FOps)
      op->Execute(aContext, admin.Get(), modify.Get());
  } catch (...) {
    // A user this statement created leaves again with the failure, so that no half-made user (perhaps with wider
    // rights than the statement asked for) remains.
    if (created) {
      // A failure of the removal is swallowed so that the rethrow below reports the original
      // error, the one that tells the caller why the statement failed.
      try {
        admin->RemoveUser(name);
      } catch (...) {
      }
    }
    throw;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlDROPUser

TzvString TzvSqlDROPUser::ToString() const {
  return TzvString(u"DROP USER ") + (fCheckExists ? u"IF EXISTS " : u"") + UserNameStr();
}

void TzvSqlDROPUser::Assign(const TzvSqlNode& aSource) {
  const auto& source = zvsqlSameClass<TzvSqlDROPUser>(*this, aSource);
  SetUserNameStr(source.UserNameStr());
  fCheckExists = source.fCheckExists;
}

bool TzvSqlDROPUser::Equals(const TzvSqlNode* aNode) const {
  const auto* other = zvsqlSameClassOrNil<TzvSqlDROPUser>(*this, aNode);
  return other != nullptr && UserSameName(UserNameStr(), other->UserNameStr()) &&
         fCheckExists == other->fCheckExists;
}

void TzvSqlDROPUser::SaveToStream(TzvSqlPSMWriter& aStream) const {
  aStream.WriteLString(UserNameStr());
  aStream.WriteBool(fCheckExists);
}

void TzvSqlDROPUser::LoadFromStream(TzvSqlPSMReader& aStream) {
  SetUserNameStr(aStream.ReadLString());
  // Version 1 streams do not hold the flag. The version is tested first so that nothing is read
  // from them in its place, and the flag is then false.
  fCheckExists = aStream.Version() >= 2 && aStream.ReadBool();
}

int32_t TzvSqlDROPUser::Execute(TzvSqlContext* aContext, bool&, TzvSqlTableProxy*&, int32_t&, int32_t&) {
  UserRefuseInNoProcessing(u"DROP USER");
  TzvRef<IzvLoggedInAdministrator31000> admin = UserLoggedInAdministrator(*this, aContext);
  const TzvString name = UserNameStr();
  // The existence test is made just for IF EXISTS, where a missing user is no error. Without it
  // the name goes straight to RemoveUser, and the monitor decides about an unknown one.
  if (!fCheckExists || admin->UserExists(name)) admin->RemoveUser(name);
  return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlAlterSystemPassword

void TzvSqlAlterSystemPassword::Assign(const TzvSqlNode& aSource) {
  zvsqlSameClass<TzvSqlAlterSystemPassword>(*this, aSource);
}

void TzvSqlAlterSystemPassword::SaveToStream(TzvSqlPSMWriter&) const {
  // The statement carries a password, and writing it is refused outright, so it cannot become part
  // of a stored module.
  throw EzvInternalSQLException(
      zvFormat(u"Type %s is not registered with the PSM streaming system", {TzvString(ClassName())}));
}

int32_t TzvSqlAlterSystemPassword::Execute(TzvSqlContext* aContext, bool&, TzvSqlTableProxy*&, int32_t&, int32_t&) {
  if (FSystemPassword == nullptr) return 0;
  UserRefuseInNoProcessing(u"ALTER SYSTEMPASSWORD");
  // Every routine, trigger and view of the database is read with this password: only an administrator changes it.
  // Without a security monitor nobody is checked, as on the navigational path.
  if (UserSecurityExtender(*this, aContext)) UserLoggedInAdministrator(*this, aContext);
  TzvSqlDatabaseProxy* proxy = Database() != nullptr ? Database() : aContext->DatabaseProxy();
  // The password belongs to the stored-module dictionary, so without a proxy or its dictionary
  // there is nothing to change.
  if (proxy == nullptr || proxy->PsmDictionary() == nullptr)
    throw EAssertionFailed(u"ALTER SYSTEMPASSWORD without a stored-module dictionary");
  // An encryption engine that was not given is passed as the empty text; the system password
  // itself was found present at the top of the method.
  proxy->PsmDictionary()->ChangeSystemPassword(
      FEncryptionEngine != nullptr ? zvsqlLiteralText(FEncryptionEngine) : TzvString(), zvsqlLiteralText(FSystemPassword));
  return 0;
}
