/*
 * Turns one item of a FROM list into a table proxy and answers the questions a SELECT asks about
 * it. GetTable chooses between a named table or view, a derived table or join, and a table
 * function, and opens or refreshes what it finds. AddTableReference then enters the item in the
 * SELECT's registry, whose entries refresh their tables while keeping the proxies that fields are
 * bound to. A list of items searches in list order, and its Simplify dissolves plain joins into
 * the list and the WHERE condition. References and registry entries watch their proxy through
 * destroy notifications and free it only when they are its owner. Functions and views come through
 * two shared hooks, which have to be installed before such an item is resolved.
 */
#include "zvsqlTableExpTableRef.h"

#include <mutex>
#include <utility>

#include "zvllComponent.h"
#include "zvsqlBlock.h"
#include "zvsqlContext.h"
#include "zvsqlCondTree.h"
#include "zvsqlProxyExceptions.h"
#include "zvsqlSystemTables.h"
#include "zvsqlTableExp.h"
#include "zvsqlVariantList.h"

namespace {

// Guards both hooks below. The readers hand out copies, so a hook runs after the lock is released;
// one that resolves a further view or function would otherwise lock this non-recursive mutex twice
// on the same thread.
std::mutex gTableRefHooksLock;
TzvSqlFunctionLookup gFunctionLookup;
TzvSqlViewOpener gViewOpener;

[[maybe_unused]] TzvSqlFunctionLookup zvTableRefFunctionLookup() {
  std::lock_guard<std::mutex> guard(gTableRefHooksLock);
  return gFunctionLookup;
}

[[maybe_unused]] TzvSqlViewOpener zvTableRefViewOpener() {
  std::lock_guard<std::mutex> guard(gTableRefHooksLock);
  return gViewOpener;
}

} // namespace

// An empty lookup makes TargetFunc raise "not found" for any function name.
void zvSqlSetFunctionLookup(TzvSqlFunctionLookup aLookup) {
  std::lock_guard<std::mutex> guard(gTableRefHooksLock);
  gFunctionLookup = std::move(aLookup);
}

// Returns the opener that was installed before, so a caller can put it back later. With an empty
// opener a name that is no table makes OpenNamed return null.
TzvSqlViewOpener zvSqlSetViewOpener(TzvSqlViewOpener aOpener) {
  std::lock_guard<std::mutex> guard(gTableRefHooksLock);
  // After the swap the parameter holds the former opener, which is what gets returned.
  std::swap(gViewOpener, aOpener);
  return aOpener;
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlExecParm

TzvSqlExecParm::~TzvSqlExecParm() {
  // The argument owns its expression, so two arguments must never share one; Assign clones for
  // that reason.
  if (FValueExp != nullptr) FValueExp->Free();
}

bool TzvSqlExecParm::RefersTo(const TzvString& aTableName) {
  return FValueExp != nullptr && FValueExp->RefersTo(aTableName);
}

bool TzvSqlExecParm::RefersTo(const TzvString& aTableName, const TzvString& aColumnName) {
  return FValueExp != nullptr && FValueExp->RefersTo2(aTableName, aColumnName);
}

// An argument without an expression prints as nothing, so the text then shows two separators with
// an empty place between them.
TzvString TzvSqlExecParm::ToString() const {
  return FValueExp != nullptr ? FValueExp->ToString() : TzvString();
}

void TzvSqlExecParm::Unbind() {
  if (FValueExp != nullptr) FValueExp->Unbind();
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlTableRef: life, names, parts

TzvSqlTableRef::TzvSqlTableRef(TzvSqlNode* aParent) : TzvSqlLockNode(aParent) {}

// Clear also withdraws the destroy notification, so no living proxy is left with a pointer to this
// reference.
TzvSqlTableRef::~TzvSqlTableRef() {
  Clear();
}

// The name in effect, not the name as written: an unqualified item answers with the default
// database of its statement. Code that must know whether a qualifier was written reads
// FDatabaseName directly, as DatabaseForName does.
TzvString TzvSqlTableRef::DatabaseNameStr() const {
  TzvString name = FDatabaseName.Get();
  if (name.empty() && Owner() != nullptr && Owner()->Database() != nullptr)
    name = Owner()->Database()->DefaultDatabaseStr();
  return name;
}

void TzvSqlTableRef::SetDatabaseNameStr(const TzvString& aText) {
  // The comparison is with the name in effect. Setting the current default on an unqualified item
  // therefore stores nothing, and the item goes on following the default.
  if (aText == DatabaseNameStr()) return;
  FDatabaseName.Token = nullptr;
  FDatabaseName.Text = aText;
}

// The alias wins over the table name. Table functions and derived tables without an alias share
// the text UNNAMED, so the result is no unique key.
TzvString TzvSqlTableRef::SQLName() const {
  TzvString name = AliasStr();
  if (name.empty()) name = TablenameStr();
  if (name.empty()) name = u"UNNAMED";
  return name;
}

// Takes ownership of the new expression and frees the old one. The test for the same pointer comes
// first, because otherwise the expression being set would be freed and then stored.
void TzvSqlTableRef::SetTableExp(TzvSqlTableExp* aTableExp) {
  if (aTableExp == FTableExp) return;
  FreeChild(FTableExp);
  FTableExp = aTableExp;
}

void TzvSqlTableRef::SetColumnList(TzvSqlNodeList* aList) {
  if (aList == FColumnList) return;
  FreeChild(FColumnList);
  FColumnList = aList;
}

// Ownership of the expression passes to the new argument at once. If the list cannot grow, freeing
// the argument frees the expression with it, so the caller must not free it again. A null
// expression is accepted and keeps its place.
void TzvSqlTableRef::AddParm(TzvSqlSimpleExpression* aValueExp) {
  auto* parm = new TzvSqlExecParm(aValueExp);
  try {
    FParmList.push_back(parm);
  } catch (...) {
    parm->Free();
    throw;
  }
}

void TzvSqlTableRef::ClearParms() {
  std::vector<TzvSqlExecParm*> parms;
  // The list is emptied before the arguments are freed, so nothing that runs during Free can reach
  // a half-destroyed one through it.
  parms.swap(FParmList);
  for (TzvSqlExecParm* parm : parms)
    parm->Free();
}

// Assign and LoadFromStream call this before they refill the reference, so children, arguments and
// the proxy of the former content are released first.
void TzvSqlTableRef::Clear() {
  FreeChild(FTargetFunc);
  ClearParms();
  FreeChild(FTableExp);
  FreeChild(FColumnList);
  SetTableInternal(nullptr);
  FTablename = TzvSqlNamePart();
  FFuncName = TzvSqlNamePart();
  FDatabaseName = TzvSqlNamePart();
}

// Called by a proxy that is being destroyed. The sender is compared so that a message from a proxy
// already replaced leaves the current one alone.
void TzvSqlTableRef::TableDestroyed(void* aData, TzvSqlTableProxy* aSender) {
  auto* self = static_cast<TzvSqlTableRef*>(aData);
  if (self->FTableInternal == aSender) self->FTableInternal = nullptr;
}

// Replaces the watched proxy; null only lets go of it. The old proxy is freed if this reference is
// its owner, and otherwise stays with whoever owns it. Pointers to the old proxy must not be used
// after this call.
void TzvSqlTableRef::SetTableInternal(TzvSqlTableProxy* aTable) {
  if (aTable == FTableInternal) return;
  const TzvSqlDestroyNotification notification{&TzvSqlTableRef::TableDestroyed, this};
  TzvSqlTableProxy* old = FTableInternal;
  // The field is cleared and the notification withdrawn before Free, so the destruction of the old
  // proxy neither calls back here nor finds itself still in the field.
  FTableInternal = nullptr;
  if (old != nullptr) {
    old->RemoveDestroyNotifification(notification);
    if (old->Owner() == this) old->Free();
  }
  FTableInternal = aTable;
  if (aTable != nullptr) aTable->AddDestroyNotifification(notification);
}

// Lets go of the proxy only if it is still the one the caller means; a newer proxy stays.
void TzvSqlTableRef::ClearStaleTableInstance(TzvSqlTableProxy* aTable) {
  if (aTable != nullptr && aTable == FTableInternal) SetTableInternal(nullptr);
}

// The nearest block above this node, or null outside any block. The view opener receives it along
// with the view's name.
TzvSqlBlock* TzvSqlTableRef::GetEnclosingBlock() const {
  for (TzvSqlNode* node = Parent(); node != nullptr; node = node->Parent())
    if (auto* block = dynamic_cast<TzvSqlBlock*>(node)) return block;
  return nullptr;
}

// Asks only the proxy already held and opens nothing, so the answer is false until GetTable has
// opened the named table or view.
bool TzvSqlTableRef::HasColumn(const TzvString& aColumnName) const {
  return FTableInternal != nullptr && FTableInternal->FieldByName(aColumnName) != nullptr;
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlTableRef: databases and tables

TzvSqlDatabaseProxy* TzvSqlTableRef::ResolveDatabase() const {
  // Starts from the statement's database and follows a written qualifier from there. Null means
  // that the statement has no database; OpenNamed and TargetFunc turn that into an error.
  TzvSqlDatabaseProxy* database = Owner() != nullptr ? Owner()->Database() : nullptr;
  const TzvString qualifier = FDatabaseName.Get();
  if (database != nullptr && !qualifier.empty()) database = database->GetDatabase(qualifier);
  return database;
}

// For an unqualified T under the default name db2, ResolveDatabase gives the statement's database
// and the name becomes db2. If that database knows db2 as a database, GetDatabase(db2) is
// returned, else the statement's database itself.
TzvSqlDatabaseProxy* TzvSqlTableRef::DatabaseForName() {
  TzvSqlDatabaseProxy* database = ResolveDatabase();
  if (database == nullptr) return nullptr;
  const TzvString name = DatabaseNameStr();
  // An unqualified name reads the default database: the one a USE made the default when it names a database, else
  // the statement's own.
  if (name.empty() || (FDatabaseName.Get().empty() && !database->IsDatabaseName(name))) return database;
  return database->GetDatabase(name);
}

namespace {

// The statement whose database a subquery without one borrows, found by the class of the subquery's parent.
TzvSqlRootNode* zvTableRefLender(TzvSqlNode* aParent) {
  // The holder is recognised by its class name as text. A new kind of subquery holder has to be
  // added here, or its tables raise the error below when the subquery has no database of its own.
  const std::u16string_view kind = aParent->ClassName();
  if (kind == u"TzvSqlInSub" || kind == u"TzvSqlFacSub" || kind == u"TzvSqlCPExists") return aParent->Owner();
  if (dynamic_cast<TzvSqlNonJoinTablePrimary*>(aParent) != nullptr) {
    TzvSqlNode* select = aParent->OwnerSelect();
    // Only a SELECT that is itself a root node can lend a database. Otherwise there is no lender,
    // and OpenNamed goes on to raise "Database is nil!!".
    return select != nullptr && select->IsRootNode() ? static_cast<TzvSqlRootNode*>(select) : nullptr;
  }
  throw Exception(u"Unexpected owner type in TzvSqlTableRef.GetTable: " + TzvString(kind));
}

} // namespace

// Opens the name as a table first and as a view second, and returns null when it is neither. The
// result replaces the proxy held so far, also when it is null.
TzvSqlTableProxy* TzvSqlTableRef::OpenNamed(TzvSqlContext* aContext, TzvSqlNode* aOwner, TzvSqlOpenmode aOpenMode) {
  TzvSqlDatabaseProxy* database = ResolveDatabase();
  // Only a subquery, that is a SELECT root node with a parent, borrows a database. It is stored in
  // the subquery itself, so the items opened there afterwards find it without borrowing again.
  if (database == nullptr && aOwner->IsSelectNode() && aOwner->IsRootNode() && aOwner->Parent() != nullptr) {
    if (TzvSqlRootNode* lender = zvTableRefLender(aOwner->Parent()); lender != nullptr && lender->Database() != nullptr)
      static_cast<TzvSqlRootNode*>(aOwner)->SetDatabase(lender->Database());
    database = ResolveDatabase();
  }
  if (database == nullptr) throw EzvSqlDatabaseProxyException(TzvString(u"Database is nil!!"));
  TzvSqlTableProxy* table = nullptr;
  try {
    // A name that is no table yields nil (a view is tried next); a table that exists but cannot be opened raises
    // the engine's code and reason.
    TzvSqlDatabaseProxy* target = DatabaseForName();
    table = target->TableByName(aOwner, TzvString(), TablenameStr(), AliasStr(), aOpenMode, true, TzvString());
  } catch (const EzvSqlDatabaseProxyException& e) {
    // This is the one code that leads on to the view opener. The others leave the method as
    // errors, so a damaged or locked table is not mistaken for a missing one.
    if (e.ErrorCode() == zvSqlRcTableDoesNotExist) {
      table = nullptr;
    } else if (e.ErrorCode() == 10018) {
      // The same code is raised again, with the database name and its place in the statement added
      // to the text.
      throw EzvSqlDatabaseProxyException(
          10018, zvcOrgMessageMarker() + zvFormat(u" (\"%s\"%s)", {DatabaseNameStr(), FDatabaseName.Location()}));
    } else {
      throw;
    }
  }
  SetTableInternal(table);
  if (FTableInternal != nullptr) {
    FTableInternal->SetIndex(TzvString());
    if (FTableInternal->IsMetaTable()) zvSqlDicTryToLimit(FTableInternal, this, aContext);
  } else if (const TzvSqlViewOpener opener = zvTableRefViewOpener(); opener) {
    // The opener is a copy taken under the lock and called outside it, so opening a view may
    // itself open further views.
    TzvSqlDatabaseProxy* viewDatabase = DatabaseForName();
    SetTableInternal(opener(this, GetEnclosingBlock(), aContext, TablenameStr(), viewDatabase));
    // Decides how the item is refreshed later: a view goes through RefreshView, while
    // TzvInternalTableRef::Refresh leaves views out of its own reopening.
    IsView = FTableInternal != nullptr;
  } else {
    IsView = false;
  }
  return FTableInternal;
}

// Gives the columns the names of the derived column list, by position. GetTable calls it each
// time, so from the second call on it receives a proxy that has been renamed already.
TzvSqlTableProxy* TzvSqlTableRef::ApplyColumnList(TzvSqlTableProxy* aResult) {
  std::vector<TzvString> names;
  names.reserve(static_cast<size_t>(FColumnList->Count()));
  for (int32_t i = 0; i < FColumnList->Count(); ++i) {
    const auto* item = dynamic_cast<const TzvSqlInsertItem*>(FColumnList->GetItem(i));
    // An item of another class yields an empty name instead of being skipped, so the names after
    // it stay at their column positions.
    names.push_back(item != nullptr ? item->ColumnNameStr() : TzvString());
  }
  TzvSqlTableProxy* renamed = aResult->RenameColumns(names, IsView);
  if (aResult == FTableInternal) {
    // Once the reference owns the proxy, SetTableInternal frees it when RenameColumns returned a
    // different one. When it returned the same one, SetTableInternal does nothing and only the
    // owner has changed.
    aResult->SetOwner(this);
    SetTableInternal(renamed);
  }
  return renamed;
}

// An item with a table name is opened once, and the proxy is returned again on later calls.
// aOpenMode therefore counts only for the call that opens the table; another mode needs Unbind
// first. Without a name, a derived table is asked for its result, and a table function is called
// or refreshed.
TzvSqlTableProxy* TzvSqlTableRef::GetTable(TzvSqlContext* aContext, TzvSqlNode* aOwner, TzvSqlOpenmode aOpenMode) {
  if (aOwner == nullptr) throw EAssertionFailed(u"TzvSqlTableRef.GetTable without an owner");
  TzvSqlTableProxy* result = nullptr;
  if (TablenameStr().empty()) {
    if (FTableExp != nullptr) {
      result = DerivedResultTable(aContext);
    } else if (FuncTable != nullptr) {
      // FuncTable is read after the refresh because the refresh may replace the pointer, for
      // instance when the function returned no table this time.
      RefreshFunctionTable(aContext);
      result = FuncTable;
    } else {
      // The first call has no earlier proxy whose bindings would have to be kept, so nothing is
      // transplanted.
      CallAndRecord(aContext, false);
      result = FuncTable;
    }
  } else {
    result = FTableInternal != nullptr ? FTableInternal : OpenNamed(aContext, aOwner, aOpenMode);
  }
  const TzvString alias = AliasStr();
  // The alias is set only when it differs by more than ASCII case, and a null result is passed
  // through.
  if (!alias.empty() && result != nullptr && !zvSameTextAscii(result->Alias(), alias)) result->SetAlias(alias);
  if (FTableInternal != nullptr && FColumnList != nullptr) result = ApplyColumnList(result);
  return result;
}

// Passes the reference itself as the owner and asks for read only, though a table that is already
// open keeps the mode it was opened with.
TzvSqlTableProxy* TzvSqlTableRef::GetResultTable(TzvSqlContext* aContext) {
  return GetTable(aContext, this, TzvSqlOpenmode::somReadOnly);
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlTableRef: table functions and views

TzvSqlNode* TzvSqlTableRef::TargetFunc() {
  // The function is looked up once and kept until Clear. FTargetFunc is assigned last, so a failed
  // lookup leaves it null and the next call tries again.
  if (FTargetFunc != nullptr) return FTargetFunc;
  TzvSqlDatabaseProxy* database = ResolveDatabase();
  // Without a database no function can be looked up.
  if (database == nullptr) throw EzvSqlDatabaseProxyException(TzvString(u"Database is nil!!"));
  const TzvString name = FuncNameStr();
  const TzvSqlFunctionLookup lookup = zvTableRefFunctionLookup();
  TzvSqlNode* node = lookup ? lookup(database, name, this) : nullptr;
  if (node == nullptr) throw EzvInternalSQLException(zvFormat(u"Function \"%s\" not found", {name}));
  auto* function = dynamic_cast<IzvSqlTableFunction*>(node);
  if (function == nullptr) {
    // Nothing owns the node yet, so it has to be freed before the error is raised.
    node->Free();
    throw EzvInternalSQLException(zvFormat(u"Function \"%s\" does not return a table", {name}));
  }
  function->SetFunctionDatabase(database);
  // The node must be a child of this reference, as Clear frees it as one. A lookup that already
  // used the parent it was given needs no move.
  if (node->Parent() != this) node->Reparent(this);
  FTargetFunc = node;
  return FTargetFunc;
}

TzvSqlTableProxy* TzvSqlTableRef::CallTargetFunc(TzvSqlContext* aContext) {
  auto* function = dynamic_cast<IzvSqlTableFunction*>(TargetFunc());
  // Both flags start as true and are lowered by the arguments, so a function without arguments
  // counts as deterministic and is called again only when the context, its id or its generation
  // changes.
  FTargetFuncIsDeterministic = true;
  FTargetFuncIsDeterministicWithinRow = true;
  const int32_t n = function->GetArgCount();
  TzvRef<IzvVariantList> arguments;
  if (n > 0) {
    if (ParmCount() < n)
      throw EzvInternalSQLException(zvFormat(u"Function \"%s\" expects %d arguments, %d given", {FuncNameStr(), n, ParmCount()}));
    arguments = zvNew<TzvVariantList>(n);
    for (int32_t i = 0; i < n; ++i) {
      TzvSqlSimpleExpression* argument = GetParm(i)->ValueExp();
      // The slot stays as the new list made it, and the later arguments keep their positions.
      if (argument == nullptr) continue;
      TzvString variable;
      // A local variable is passed with its own locale and leaves both flags alone. A table
      // computed only from variables is thus reused until the context, its id or its generation
      // changes. An output argument enters as Null, so the function does not see the variable's
      // old value.
      if (argument->IsLocalVariable(aContext, variable)) {
        if (function->GetArgMode(i) == TzvSqlParmMode::pmOut)
          arguments->SetValue(i, TzvVariant::Null(), nullptr);
        else
          arguments->SetValue(i, aContext->GetValue(variable), aContext->LookUpLocalLocaleDesc(variable));
        continue;
      }
      // Once an argument has lowered a flag it stays low, and the remaining arguments are not
      // asked about it.
      if (FTargetFuncIsDeterministic) FTargetFuncIsDeterministic = argument->IsDeterministic(aContext, false);
      if (FTargetFuncIsDeterministicWithinRow)
        FTargetFuncIsDeterministicWithinRow = argument->IsDeterministic(aContext, true);
      TzvVariant value;
      argument->GetValue(aContext, value);
      arguments->SetValue(i, value, argument->GetLocaleDesc(aContext));
    }
  }
  // A function without arguments receives a null list, not an empty one.
  return function->GetResultTable(aContext, n > 0 ? arguments.Get() : nullptr);
}

// Calls the function and notes the state of the context the result belongs to. With aTransplant
// the existing proxy stays and takes over the new cursor, so fields bound to it remain usable. If
// there is no old or no new table, the pointer is simply replaced.
void TzvSqlTableRef::CallAndRecord(TzvSqlContext* aContext, bool aTransplant) {
  TzvSqlTableProxy* result = CallTargetFunc(aContext);
  if (aTransplant && FuncTable != nullptr && result != nullptr && result != FuncTable)
    FuncTable->TransplantCursorFrom(result);
  else
    FuncTable = result;
  FuncTableContext = aContext;
  // The id is kept beside the pointer because a later context can lie at the address of a
  // destroyed one.
  FuncTableContextID = aContext != nullptr ? aContext->ContextID() : 0;
  if (aContext != nullptr) {
    FuncTableGeneration = aContext->Generation();
    // The 64-bit counter is kept in two 32-bit halves: 4294967301 gives low 5 and high 1. It is
    // read after the call, so rows the function itself read are already counted and do not make
    // its own result look stale.
    FuncTableRecordsRead = static_cast<int32_t>(static_cast<uint64_t>(aContext->RecordsRead) & 0xFFFFFFFFu);
    FuncTableRecordsReadHigh = static_cast<int32_t>(static_cast<uint64_t>(aContext->RecordsRead) >> 32);
  } else {
    // Without a context the halves are only filled; RefreshFunctionTable calls the function again
    // whenever it is given no context.
    FuncTableGeneration = FuncTableRecordsRead = FuncTableRecordsReadHigh = -1;
  }
}

// Keeps the table while context, id and generation are unchanged and the arguments are
// deterministic within a row. If they are deterministic only within a row, the count of rows read
// must also be the same: a table computed at 10 is kept at 10 and computed again at 11.
void TzvSqlTableRef::RefreshFunctionTable(TzvSqlContext* aContext) {
  if (aContext != nullptr && aContext == FuncTableContext && FuncTableContextID == aContext->ContextID() &&
      FuncTableGeneration == aContext->Generation() &&
      FTargetFuncIsDeterministicWithinRow) {
    // Each half goes through uint32_t before it is widened. A low half of 0xFFFFFFFF is stored as
    // -1, and widening it directly would set the upper 32 bits and spoil the high half.
    const uint64_t snapshot = (static_cast<uint64_t>(static_cast<uint32_t>(FuncTableRecordsReadHigh)) << 32) |
                              static_cast<uint32_t>(FuncTableRecordsRead);
    if (FTargetFuncIsDeterministic || snapshot == static_cast<uint64_t>(aContext->RecordsRead)) return;
  }
  CallAndRecord(aContext, true);
}

// Opens the view again and moves the new cursor into the proxy already held, so bindings to its
// fields survive. Without an opener, or when the opener returns nothing, the old proxy stays as it
// is.
void TzvSqlTableRef::RefreshView(TzvSqlContext* aContext) {
  const TzvSqlViewOpener opener = zvTableRefViewOpener();
  if (!opener) return;
  TzvSqlDatabaseProxy* database = DatabaseForName();
  TzvSqlTableProxy* fresh = opener(this, GetEnclosingBlock(), aContext, TablenameStr(), database);
  if (fresh == nullptr) return;
  if (FTableInternal == nullptr) {
    SetTableInternal(fresh);
    return;
  }
  if (fresh != FTableInternal) FTableInternal->TransplantCursorFrom(fresh);
}

// The returned function captures this reference and must not outlive it. A plain table yields an
// empty one, upon which TzvInternalTableRef::Refresh applies its own rule. So does a table
// function; AddTableReference supplies the refresher for that case itself.
TzvSqlTableRefresher TzvSqlTableRef::Refresh() {
  if (FTableExp != nullptr) return FTableExp->Refresh();
  if (IsView) return [this](TzvSqlContext* aContext) { RefreshView(aContext); };
  return {};
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlTableRef: lookups and questions

TzvSqlTableProxy* TzvSqlTableRef::DerivedResultTable(TzvSqlContext* aContext) {
  return FTableExp->GetResultTable(aContext, true);
}

// No qualifier matches any database. A given one is compared with the name in effect, so an
// unqualified item is also reached through the name of its default database.
bool TzvSqlTableRef::DatabaseMatches(const TzvString& aDatabaseName) const {
  return aDatabaseName.empty() || zvSameTextAscii(aDatabaseName, DatabaseNameStr());
}

TzvSqlFieldProxy* TzvSqlTableRef::FindField(TzvSqlContext* aContext, const TzvString& aDatabaseName,
                                            const TzvString& aTableName, const TzvString& aColumnName,
                                            const TzvString& aSourceLoc, TzvString& aText) {
  const TzvString alias = AliasStr();
  // An alias hides the table name: for Orders AS o the column o.id is found here and Orders.id is
  // not. An empty aTableName does not match a named item either, so an unqualified column gets
  // null from it.
  const bool qualifierMatches =
      alias.empty() ? zvSameTextAscii(aTableName, TablenameStr()) : zvSameTextAscii(aTableName, alias);
  if (DatabaseMatches(aDatabaseName) && qualifierMatches) {
    TzvSqlTableProxy* table = GetResultTable(aContext);
    return table != nullptr ? table->FieldByName(aColumnName) : nullptr;
  }
  // Only a derived table without a name of its own lets the search through to the tables inside
  // it.
  if (!TablenameStr().empty() || !alias.empty() || FTableExp == nullptr) return nullptr;
  return FTableExp->FindField(aContext, aDatabaseName, aTableName, aColumnName, aSourceLoc, aText);
}

// Accepts the alias and also the table name behind it, whereas FindField takes the table name only
// if there is no alias. A match opens the table if need be, with aOwner as its owner.
TzvSqlTableProxy* TzvSqlTableRef::FindTable(TzvSqlContext* aContext, TzvSqlNode* aOwner,
                                            const TzvString& aDatabaseName, const TzvString& aTableName) {
  const TzvString alias = AliasStr(), table = TablenameStr();
  if (((!alias.empty() && zvSameTextAscii(aTableName, alias)) || (!table.empty() && zvSameTextAscii(aTableName, table))) &&
      DatabaseMatches(aDatabaseName))
    return GetTable(aContext, aOwner, TzvSqlOpenmode::somReadOnly);
  if (alias.empty() && table.empty() && FTableExp != nullptr) {
    if (TzvSqlJoinTableExp* join = FTableExp->JoinTableExp())
      return join->FindTable(aContext, aOwner, aDatabaseName, aTableName);
    RaiseNotImplemented(u"TzvSqlTableExp.FindTable");
  }
  return nullptr;
}

// Finds the field of this item's result that corresponds to aField. A table function matches by
// field name, and a named table gives null because it maps nothing.
TzvSqlFieldProxy* TzvSqlTableRef::MapResultField(TzvSqlContext* aContext, TzvSqlFieldProxy* aField) {
  if (FTableExp != nullptr) return FTableExp->MapResultField(aContext, aField);
  if (FuncTable != nullptr && aField != nullptr) return FuncTable->FieldByName(aField->Name());
  return nullptr;
}

bool TzvSqlTableRef::IsAmbiguousColumn(const TzvString& aColumnName) {
  if (FTableExp != nullptr && FTableExp->JoinTableExp() != nullptr)
    return FTableExp->JoinTableExp()->IsAmbiguousColumn(aColumnName);
  if (FTableExp != nullptr) RaiseNotImplemented(u"TzvSqlTableExp.IsAmbiguousColumn");
  return false;
}

bool TzvSqlTableRef::IsResultTable(TzvSqlTableProxy* aTable) {
  return (aTable != nullptr && aTable == FTableInternal) || (FTableExp != nullptr && FTableExp->IsResultTable(aTable));
}

bool TzvSqlTableRef::IsFullJoin() {
  TzvSqlJoinTableExp* join = nullptr;
  return FTableExp != nullptr && FTableExp->IsFullJoin(join);
}

bool TzvSqlTableRef::IsLeftOrRightJoin(TzvSqlJoinTableExp*& aJoinTableExp) {
  // Cleared first, so the caller finds null when there is no derived table to ask.
  aJoinTableExp = nullptr;
  return FTableExp != nullptr && FTableExp->IsLeftOrRightJoin(aJoinTableExp);
}

// A named item compares only its table name; neither its alias nor its database takes part. A
// derived table is asked only when there is no table name.
bool TzvSqlTableRef::RefersTo(const TzvString& aTableName) {
  if (!TablenameStr().empty()) return zvSameTextAscii(TablenameStr(), aTableName);
  return FTableExp != nullptr && FTableExp->RefersTo(aTableName);
}

bool TzvSqlTableRef::RefersTo(const TzvString& aTableName, const TzvString& aColumnName) {
  return FTableExp != nullptr && FTableExp->RefersTo2(aTableName, aColumnName);
}

bool TzvSqlTableRef::RefersToContextVars(TzvSqlContext* aContext) {
  // The cast needs no test because TargetFunc stores a node only after the same cast has
  // succeeded.
  if (FTargetFunc != nullptr) return dynamic_cast<IzvSqlTableFunction*>(FTargetFunc)->RefersToContextVars(aContext);
  return FTableExp != nullptr && FTableExp->RefersToContextVars(aContext);
}

bool TzvSqlTableRef::RefersToTemp() {
  const TzvString name = TablenameStr();
  // A leading # marks a temporary table, such as #t1, except for the names IsReservedTableName
  // claims.
  if (!name.empty() && name[0] == u'#' && !IsReservedTableName(name)) return true;
  return FTableExp != nullptr && FTableExp->RefersToTemp();
}

bool TzvSqlTableRef::Simplify(TzvSqlContext* aContext) {
  return FTableExp != nullptr && FTableExp->Simplify(aContext);
}

// Lets go of the proxy, so the next GetTable opens the named table again, in the mode asked for
// then.
void TzvSqlTableRef::Unbind() {
  SetTableInternal(nullptr);
  if (FTableExp != nullptr) FTableExp->Unbind();
}

// Enters this item in the SELECT's registry. A named table goes in under its own name, the other
// two kinds under a generated one. The SELECT must already have its registry, and also its alias
// list if the item has an alias.
void TzvSqlTableRef::AddTableReference(TzvSqlContext* aContext, TzvSqlNode* aSelect) {
  TzvSqlLockUse use(*this);
  auto* select = dynamic_cast<TzvSqlSELECT*>(aSelect);
  if (select == nullptr || select->TablesReferencedByOrder == nullptr)
    throw EAssertionFailed(u"FROM item registered outside a bound SELECT");
  TzvInternalTableRefList* registry = select->TablesReferencedByOrder;
  const TzvString alias = AliasStr();
  if (!alias.empty()) {
    if (select->TableAliases == nullptr) throw EAssertionFailed(u"SELECT without an alias list");
    // Checked before the entry is made, so a repeated alias raises the error with registry and
    // alias list unchanged.
    if (select->TableAliases->IndexOf(alias) >= 0)
      RaiseStatementError(u"Ambiguous table reference:" + alias + AliasLocationStr());
  }
  TzvInternalTableRef* entry = nullptr;
  if (!TablenameStr().empty()) {
    TzvSqlTableRefresher refresh;
    // OpenNamed sets IsView, so a view opened before this call gets its refresher here. A plain
    // table is entered with an empty one.
    if (IsView) refresh = [this](TzvSqlContext* aRefreshContext) { RefreshView(aRefreshContext); };
    entry = new TzvInternalTableRef(DatabaseNameStr(), TablenameStr(), this, nullptr, false, false, refresh, nullptr);
  } else if (FTableExp != nullptr) {
    // A derived table is computed right here and entered with its result. The entry does not own
    // that proxy and carries no reference, only the expression, through which FindTableRef later
    // reaches the tables inside.
    TzvSqlTableProxy* table = DerivedResultTable(aContext);
    if (table != nullptr && !alias.empty() && !zvSameTextAscii(table->Alias(), alias)) table->SetAlias(alias);
    entry = new TzvInternalTableRef(TzvString(), registry->GenerateName(), nullptr, table, true, false,
                                    FTableExp->Refresh(), FTableExp);
    if (FTableExp->JoinTableExp() != nullptr) entry->SetIsJoinResult(true);
  } else {
    // The function is not called yet: the entry holds the reference and a refresher, but no proxy.
    entry = new TzvInternalTableRef(
        TzvString(), registry->GenerateName(), this, nullptr, false, false,
        [this](TzvSqlContext* aRefreshContext) { RefreshFunctionTable(aRefreshContext); }, nullptr);
  }
  const intptr_t position = registry->Add(entry);
  // The object slot of the alias holds the entry's index in the registry, not an object. It has to
  // be cast back to an integer and must never be dereferenced.
  if (!alias.empty()) select->TableAliases->AddObject(alias, reinterpret_cast<TzvObject*>(position));
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlTableRef: node operations

void TzvSqlTableRef::Assign(const TzvSqlNode& aSource) {
  const auto* source = dynamic_cast<const TzvSqlTableRef*>(&aSource);
  if (source == nullptr) RaiseNotCompatible(aSource);
  // Has to precede Clear, which would otherwise erase the source as well.
  if (source == this) return;
  TzvSqlLockNode::Assign(aSource);
  Clear();
  SetTablenameStr(source->TablenameStr());
  // The source gives its name in effect. If the copy lives under the same default database, the
  // setter sees no difference and the copy stays unqualified; under another default, the source's
  // database becomes an explicit qualifier.
  SetDatabaseNameStr(source->DatabaseNameStr());
  AssignedLocation = source->LocationStr();
  SetAliasStr(source->AliasStr());
  if (source->FTableExp != nullptr) SetTableExp(static_cast<TzvSqlTableExp*>(source->FTableExp->Clone(this)));
  if (source->FColumnList != nullptr) SetColumnList(static_cast<TzvSqlNodeList*>(source->FColumnList->Clone(this)));
  SetFuncNameStr(source->FuncNameStr());
  // An argument without an expression is copied as such, so the arguments after it keep their
  // positions.
  for (const TzvSqlExecParm* parm : source->FParmList)
    AddParm(parm->ValueExp() != nullptr ? static_cast<TzvSqlSimpleExpression*>(parm->ValueExp()->Clone(this)) : nullptr);
}

bool TzvSqlTableRef::Equals(const TzvSqlNode* aNode) const {
  const auto* other = dynamic_cast<const TzvSqlTableRef*>(aNode);
  auto same = [](const TzvString& a, const TzvString& b) { return TzvComponent::CompareTextUC(a, b) == 0; };
  return other != nullptr && same(TablenameStr(), other->TablenameStr()) &&
         same(DatabaseNameStr(), other->DatabaseNameStr()) && same(AliasStr(), other->AliasStr()) &&
         NodesIdentical(FTableExp, other->FTableExp) && TzvSqlNodeList::Identical(FColumnList, other->FColumnList);
}

namespace {

// A name as the grammar reads it back: quoted, as column references are, when it is a reserved word or holds
// characters a bare name cannot.
TzvString zvTableRefName(const TzvString& aName) {
  return ContainsInvalidIdentChars(aName) || IsReservedName(aName) ? u"\"" + aName + u"\"" : aName;
}

} // namespace

// The database in effect is printed, so an unqualified orders under the default db1 with the alias
// o gives " db1.orders AS o".
TzvString TzvSqlTableRef::ToString() const {
  const TzvString database = DatabaseNameStr(), table = TablenameStr();
  const TzvString alias = AliasStr().empty() ? TzvString() : zvTableRefName(AliasStr());
  const TzvString qualifier = database.empty() ? TzvString() : zvTableRefName(database) + u".";
  TzvString text;
  if (!table.empty()) {
    text = u" " + qualifier + zvTableRefName(table);
    if (!alias.empty()) text += u" AS " + alias;
  } else if (FTableExp != nullptr) {
    // A parenthesised query prints its own parentheses. A joined table in a FROM list prints bare, as it was
    // written; one that is an operand of another join is enclosed, which also keeps the joins' nesting.
    const bool single = FTableExp->FSetTerms.empty();
    if (single && (FTableExp->FNestedTableExp != nullptr ||
                   (FTableExp->FJoinTableExp != nullptr && dynamic_cast<const TzvSqlJoinTableExp*>(Parent()) == nullptr)))
      text = FTableExp->ToString();
    else
      text = u" (" + FTableExp->ToString() + u")";
    if (!alias.empty()) text += u" AS " + alias;
    if (FColumnList != nullptr) text += u" (" + FColumnList->ToString() + u")";
  } else {
    // A function f in db1 whose arguments print as 1 and 2 gives " TABLE(db1.f(1, 2) )".
    text = u" TABLE(" + qualifier + zvTableRefName(FuncNameStr()) + u"(";
    for (size_t i = 0; i < FParmList.size(); ++i) {
      if (i > 0) text += u", ";
      text += FParmList[i]->ToString();
    }
    text += u") )";
    if (!alias.empty()) text += u" AS " + alias;
  }
  return text;
}

// The callback sees this node before its children. aIncludeNested decides only about the derived
// table; the column list is walked either way.
void TzvSqlTableRef::Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
  aCallback(this, aUserData);
  if (aIncludeNested && FTableExp != nullptr) FTableExp->Traverse(aCallback, aUserData, aIncludeNested);
  if (FColumnList != nullptr) FColumnList->Traverse(aCallback, aUserData, aIncludeNested);
}

// One version covers the four texts that SaveToStream writes with it. A text added to the stream
// has to be added here too.
int32_t TzvSqlTableRef::GetVersion() const {
  const TzvString table = TablenameStr(), database = DatabaseNameStr(), alias = AliasStr(), func = FuncNameStr();
  return zvSqlTextVersion({&table, &database, &alias, &func});
}

// The order of the writes is the format: LoadFromStream reads the same parts in the same sequence,
// so a change in one needs the matching change in the other.
void TzvSqlTableRef::SaveToStream(TzvSqlPSMWriter& aStream) const {
  const int32_t version = GetVersion();
  aStream.WriteText(TablenameStr(), version);
  aStream.WriteText(DatabaseNameStr(), version);
  aStream.WriteNodeOpt(FTableExp);
  aStream.WriteNodeOpt(FColumnList);
  aStream.WriteText(AliasStr(), version);
  aStream.WriteText(FuncNameStr(), version);
  // An argument always has its expression (a stream can hold no other).
  int32_t count = 0;
  // The count must equal the number of nodes that follow it. With three arguments of which the
  // second has no expression, 2 is written and then two nodes.
  for (const TzvSqlExecParm* parm : FParmList)
    if (parm->ValueExp() != nullptr) ++count;
  aStream.WriteInt(count);
  for (const TzvSqlExecParm* parm : FParmList)
    if (parm->ValueExp() != nullptr) aStream.WriteNode(*parm->ValueExp());
}

// Each part is stored as soon as it is read, so when a later read raises an error, the reference
// already owns the earlier parts and its destructor frees them.
void TzvSqlTableRef::LoadFromStream(TzvSqlPSMReader& aStream) {
  Clear();
  SetTablenameStr(aStream.ReadText());
  SetDatabaseNameStr(aStream.ReadText());
  SetTableExp(aStream.ReadNodeOptAs<TzvSqlTableExp>(this));
  SetColumnList(aStream.ReadNodeOptAs<TzvSqlNodeList>(this));
  // The class of the items is checked on loading, because ApplyColumnList would turn an item of
  // another class into an empty column name.
  if (FColumnList != nullptr)
    for (int32_t i = 0; i < FColumnList->Count(); ++i)
      if (dynamic_cast<TzvSqlInsertItem*>(FColumnList->GetItem(i)) == nullptr)
        TzvSqlPSMReader::RaiseInvalid(u"derived column list item");
  SetAliasStr(aStream.ReadText());
  SetFuncNameStr(aStream.ReadText());
  const int32_t count = aStream.ReadCount();
  for (int32_t i = 0; i < count; ++i)
    AddParm(aStream.ReadNodeAs<TzvSqlSimpleExpression>(this));
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlTableRefList

TzvSqlTableRefList* TzvSqlTableRefList::Clone(TzvSqlNode* aParent) const {
  return static_cast<TzvSqlTableRefList*>(TzvSqlNode::Clone(aParent));
}

// Removes one item by rebuilding the list without it: from A, B, C, index 1 leaves A, C. The item
// is freed last, and only if the list owns its items.
void TzvSqlTableRefList::Delete(int32_t aIndex) {
  TzvSqlNode* victim = TzvSqlNodeList::GetItem(aIndex);
  std::vector<TzvSqlNode*> items;
  for (int32_t i = 0; i < Count(); ++i)
    if (i != aIndex) items.push_back(TzvSqlNodeList::GetItem(i));
  const bool owns = OwnsItems();
  // Without this, Clear would free the very items that are added again below.
  SetOwnsItems(false);
  TzvSqlNodeList::Clear();
  SetOwnsItems(owns);
  for (TzvSqlNode* item : items)
    TzvSqlNodeList::Add(item);
  if (owns) victim->Free();
}

void TzvSqlTableRefList::Unbind() {
  for (int32_t i = 0; i < Count(); ++i)
    GetItem(i)->Unbind();
}

bool TzvSqlTableRefList::RefersTo(const TzvString& aTableName) {
  for (int32_t i = 0; i < Count(); ++i)
    if (GetItem(i)->RefersTo(aTableName)) return true;
  return false;
}

bool TzvSqlTableRefList::RefersTo(const TzvString& aTableName, const TzvString& aColumnName) {
  for (int32_t i = 0; i < Count(); ++i)
    if (GetItem(i)->RefersTo(aTableName, aColumnName)) return true;
  return false;
}

bool TzvSqlTableRefList::RefersToContextVars(TzvSqlContext* aContext) {
  for (int32_t i = 0; i < Count(); ++i)
    if (GetItem(i)->RefersToContextVars(aContext)) return true;
  return false;
}

bool TzvSqlTableRefList::RefersToTemp() {
  for (int32_t i = 0; i < Count(); ++i)
    if (GetItem(i)->RefersToTemp()) return true;
  return false;
}

bool TzvSqlTableRefList::IsResultTable(TzvSqlTableProxy* aTable) {
  for (int32_t i = 0; i < Count(); ++i)
    if (GetItem(i)->IsResultTable(aTable)) return true;
  return false;
}

// Only aliases count, not table names. An empty aAlias matches an item that has no alias.
bool TzvSqlTableRefList::HasSuchAlias(const TzvString& aAlias) {
  for (int32_t i = 0; i < Count(); ++i)
    if (zvSameTextAscii(GetItem(i)->AliasStr(), aAlias)) return true;
  return false;
}

// Appends the fields of the named table to aList, without emptying the list first, and returns the
// table. The items' own names are tried before the tables inside joins.
TzvSqlTableProxy* TzvSqlTableRefList::FieldListFromTable(TzvSqlContext* aContext, const TzvString& aTableName,
                                                         std::vector<TzvSqlFieldProxy*>& aList) {
  for (int32_t i = 0; i < Count(); ++i) {
    TzvSqlTableRef* item = GetItem(i);
    if (!zvSameTextAscii(item->AliasStr(), aTableName) && !zvSameTextAscii(item->TablenameStr(), aTableName)) continue;
    TzvSqlTableProxy* table = item->GetResultTable(aContext);
    if (table != nullptr)
      for (int32_t f = 0; f < table->FieldCount(); ++f)
        aList.push_back(table->FieldNC(f));
    // The first item with the name ends the search even if it has no table; the joins are then not
    // looked at.
    return table;
  }
  for (int32_t i = 0; i < Count(); ++i) {
    TzvSqlTableExp* exp = GetItem(i)->TableExp();
    if (exp != nullptr && exp->JoinTableExp() != nullptr) {
      if (TzvSqlTableProxy* table = exp->JoinTableExp()->GetFieldsFromTable(aTableName, aList, aContext)) return table;
    } else if (exp != nullptr) {
      RaiseNotImplemented(u"TzvSqlTableExp.GetFieldsFromTable");
    }
  }
  return nullptr;
}

// The first item that has the column answers, so the order of the FROM list decides between equal
// names.
TzvSqlFieldProxy* TzvSqlTableRefList::FindField(TzvSqlContext* aContext, const TzvString& aDatabaseName,
                                                const TzvString& aTableName, const TzvString& aColumnName,
                                                const TzvString& aSourceLoc) {
  for (int32_t i = 0; i < Count(); ++i) {
    TzvString text;
    if (TzvSqlFieldProxy* field = GetItem(i)->FindField(aContext, aDatabaseName, aTableName, aColumnName, aSourceLoc, text))
      return field;
  }
  return nullptr;
}

TzvSqlTableProxy* TzvSqlTableRefList::FindTable(TzvSqlContext* aContext, TzvSqlNode* aOwner,
                                                const TzvString& aDatabaseName, const TzvString& aTableName) {
  for (int32_t i = 0; i < Count(); ++i)
    if (TzvSqlTableProxy* table = GetItem(i)->FindTable(aContext, aOwner, aDatabaseName, aTableName)) return table;
  return nullptr;
}

// Stops at the first change and reports it. A caller that wants the final form has to call again
// until the answer is false.
bool TzvSqlTableRefList::Simplify(TzvSqlContext* aContext) {
  if (auto* select = dynamic_cast<TzvSqlSELECT*>(Parent())) {
    // The SELECT's own WHERE pointer is passed by reference, since flattening may have to create
    // the condition.
    if (zvSqlFlattenJoin(this, select, select->FCondExpWhere)) return true;
  } else if (zvSqlFlattenJoin(this, nullptr, fNoWhere)) {
    return true;
  }
  for (int32_t i = 0; i < Count(); ++i)
    if (GetItem(i)->Simplify(aContext)) return true;
  return false;
}

void TzvSqlTableRefList::LoadFromStream(TzvSqlPSMReader& aStream) {
  Clear();
  const int32_t count = aStream.ReadCount();
  for (int32_t i = 0; i < count; ++i)
    Add(aStream.ReadNodeAs<TzvSqlTableRef>(this));
}

namespace {

// The join a FROM item stands for when it can be flattened: a derived table that is exactly one join, without an
// alias or a derived column list (flattening would lose the names its columns are reached by).
TzvSqlJoinTableExp* zvTableRefPlainJoin(TzvSqlTableRef* aItem) {
  // Set terms combine the join with further queries, so its two sides cannot stand in the FROM
  // list by themselves.
  TzvSqlTableExp* exp = aItem->TableExp();
  if (exp == nullptr || exp->JoinTableExp() == nullptr || exp->SetTermCount() != 0) return nullptr;
  if (!aItem->AliasStr().empty() || aItem->ColumnList() != nullptr) return nullptr;
  TzvSqlJoinTableExp* join = exp->JoinTableExp();
  // Both sides must exist, as zvTableRefSpliceJoin clones them without asking.
  return join->TableRef1() != nullptr && join->TableRef2() != nullptr ? join : nullptr;
}

// Replaces item aIndex by clones of the join's two references, in place.
void zvTableRefSpliceJoin(TzvSqlTableRefList* aList, int32_t aIndex, TzvSqlJoinTableExp* aJoin) {
  // With A, J, D and index 1, where J joins B and C, the inserts give A, B, J, D and then A, B, C,
  // J, D; deleting index 3 leaves A, B, C, D. Clones are needed because deleting J frees the join
  // with its references, so aJoin must not be used afterwards.
  auto* left = static_cast<TzvSqlTableRef*>(aJoin->TableRef1()->Clone(aList));
  aList->Insert(aIndex, left);
  auto* right = static_cast<TzvSqlTableRef*>(aJoin->TableRef2()->Clone(aList));
  aList->Insert(aIndex + 1, right);
  aList->Delete(aIndex + 2);
}

} // namespace

// Flattens the first suitable join and returns true, or returns false if there is none. A join
// inside the flattened one becomes a list item of its own and is found by the next call.
bool zvSqlFlattenJoin(TzvSqlTableRefList* aList, TzvSqlNode* aSelect, TzvSqlCondExp*& aWhere) {
  for (int32_t i = 0; i < aList->Count(); ++i) {
    TzvSqlJoinTableExp* join = zvTableRefPlainJoin(aList->GetItem(i));
    if (join == nullptr) continue;
    // A cross join has no condition, so WHERE stays untouched and only the list changes.
    if (join->JoinType() == TzvSqlJoinType::jtCross) {
      if (aSelect == nullptr) throw EAssertionFailed(u"Join flattened outside a SELECT");
      zvTableRefSpliceJoin(aList, i, join);
      return true;
    }
    TzvSqlCondExp* on = join->CondExp();
    const bool usingColumns = join->UsingList() != nullptr && join->UsingList()->Count() > 0;
    // An outer join also returns rows without a partner, which a WHERE condition would drop. USING
    // and NATURAL carry conditions that are not in ON. An ON with several alternatives cannot be
    // copied factor by factor, so exactly one term is demanded.
    if (join->JoinType() != TzvSqlJoinType::jtInner || usingColumns || join->Natural() || on == nullptr ||
        on->CondTermCount() != 1)
      continue;
    if (aSelect == nullptr) throw EAssertionFailed(u"Join flattened outside a SELECT");
    if (aWhere == nullptr) {
      // The new WHERE needs one empty term, because the loop below adds the factors to existing
      // terms and would lose the ON condition if there were none.
      auto* where = new TzvSqlCondExp(aSelect);
      try {
        where->AddCondTerm(new TzvSqlCondTerm(where));
      } catch (...) {
        where->Free();
        throw;
      }
      // Assigned only when complete, so a failure above leaves the SELECT without a WHERE, as it
      // was.
      aWhere = where;
    }
    // The ON condition is ANDed into every alternative of WHERE.
    const TzvSqlCondTerm* onTerm = on->GetCondTerm(0);
    // WHERE p OR q with ON r AND s becomes (p AND r AND s) OR (q AND r AND s). Each term gets its
    // own clones, as the factors are children of their term.
    for (int32_t t = 0; t < aWhere->CondTermCount(); ++t) {
      TzvSqlCondTerm* term = aWhere->GetCondTerm(t);
      for (int32_t f = 0; f < onTerm->CondFactorCount(); ++f)
        term->AddCondFactor(static_cast<TzvSqlCondFactor*>(onTerm->GetCondFactor(f)->Clone(term)));
    }
    // Has to come last: the ON condition belongs to the join, which is freed here.
    zvTableRefSpliceJoin(aList, i, join);
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------------------------
// TzvInternalTableRef

TzvInternalTableRef::TzvInternalTableRef(const TzvString& aDatabaseName, const TzvString& aName,
                                         TzvSqlTableRef* aTableRef, TzvSqlTableProxy* aTable, bool aUnnamed,
                                         bool aTakeOwnership, TzvSqlTableRefresher aRefresh, TzvSqlTableExp* aTableExp)
    : DatabaseName(aDatabaseName), Name(aName), TableRef2(aTableRef), TableExp(aTableExp), UnNamed(aUnnamed),
      FRefresh(std::move(aRefresh)) {
  // With aTakeOwnership the entry becomes the proxy's owner, and the destructor's
  // SetTable(nullptr) frees it. Otherwise the entry only watches the proxy.
  if (aTable != nullptr) {
    SetTable(aTable);
    if (aTakeOwnership) aTable->SetOwner(this);
  }
}

TzvInternalTableRef::~TzvInternalTableRef() {
  SetTable(nullptr);
}

// The flag is passed on to the proxy held at this moment, so the table has to be set before this
// call.
void TzvInternalTableRef::SetIsJoinResult(bool aValue) {
  fIsJoinResult = aValue;
  if (fTableInternal != nullptr) fTableInternal->IsJoinResult = aValue;
}

void TzvInternalTableRef::TableDestroyed(void* aData, TzvSqlTableProxy* aSender) {
  auto* self = static_cast<TzvInternalTableRef*>(aData);
  if (self->fTableInternal == aSender) self->fTableInternal = nullptr;
}

// Follows the same order as TzvSqlTableRef::SetTableInternal: clear the field, withdraw the
// notification, free the old proxy if it is owned, then watch the new one. The second parameter
// has no effect.
void TzvInternalTableRef::SetTable(TzvSqlTableProxy* aTable, bool) {
  if (aTable == fTableInternal) return;
  const TzvSqlDestroyNotification notification{&TzvInternalTableRef::TableDestroyed, this};
  TzvSqlTableProxy* old = fTableInternal;
  fTableInternal = nullptr;
  if (old != nullptr) {
    old->RemoveDestroyNotifification(notification);
    if (old->Owner() == this) old->Free();
  }
  fTableInternal = aTable;
  if (aTable != nullptr) aTable->AddDestroyNotifification(notification);
}

// Brings the entry's table up to date for another run. The refresher takes precedence; without
// one, only temporary tables that are neither views nor meta tables are reopened.
void TzvInternalTableRef::Refresh(TzvSqlContext* aContext) {
  if (FRefresh) {
    FRefresh(aContext);
    return;
  }
  TzvSqlTableProxy* table = fTableInternal;
  if (table == nullptr || TableRef2 == nullptr || !table->IsTemp() || TableRef2->IsView || table->IsMetaTable()) return;
  // A temporary table is opened afresh, so that rows written since the last run are read; the entry keeps its
  // proxy (bindings to its fields stay valid) and takes the new cursor.
  auto* owner = dynamic_cast<TzvSqlNode*>(table->Owner());
  // Owner and mode are read now, because the next step may destroy the proxy they come from.
  const TzvSqlOpenmode mode = table->OpenMode();
  // While the reference holds a proxy, GetTable would return it again instead of opening the table
  // afresh. If the reference owned it, it is freed here and the destroy notification clears
  // fTableInternal.
  TableRef2->SetTableInternal(nullptr);
  if (fTableInternal == nullptr) return; // the reference owned it: nothing of it is left to refresh
  TzvSqlTableProxy* fresh = TableRef2->GetTable(aContext, owner != nullptr ? owner : TableRef2, mode);
  if (fresh != nullptr && fresh != fTableInternal) {
    fTableInternal->TransplantCursorFrom(fresh);
    // Puts the kept proxy back in place of the fresh one, which is freed if the reference owns it.
    // Without this, the reference and the entry would work on different proxies.
    TableRef2->SetTableInternal(fTableInternal);
  }
}

// ---------------------------------------------------------------------------------------------------------------
// TzvInternalTableRefList

TzvInternalTableRefList::~TzvInternalTableRefList() {
  Clear();
}

// Takes ownership of the entry and returns its index, which AddTableReference stores with the
// alias. The vector is made on first use, so an empty registry has none.
int32_t TzvInternalTableRefList::Add(TzvInternalTableRef* aEntry) {
  if (FList == nullptr) FList = new std::vector<TzvInternalTableRef*>();
  FList->push_back(aEntry);
  return static_cast<int32_t>(FList->size()) - 1;
}

void TzvInternalTableRefList::Clear() {
  std::vector<TzvInternalTableRef*>* list = FList;
  // Detached before the entries are freed, so the registry already counts as empty during their
  // destruction.
  FList = nullptr;
  if (list == nullptr) return;
  for (TzvInternalTableRef* entry : *list)
    entry->Free();
  delete list;
}

// Tells the two cases apart by exception class: no list at all, or an index outside an existing
// one.
void TzvInternalTableRefList::RaiseIndexError(bool aNoList) {
  if (aNoList) throw EzvInternalSQLException(u"Index out of range");
  throw ERangeError(u"List index out of bounds");
}

// The lowest matching index, or -1. Case is ignored for ASCII letters, and an empty aDatabaseName
// matches an entry of any database.
int32_t TzvInternalTableRefList::IndexOf(const TzvString& aDatabaseName, const TzvString& aTableName) const {
  for (int32_t i = 0; i < Count(); ++i) {
    const TzvInternalTableRef* entry = (*FList)[static_cast<size_t>(i)];
    if (zvSameTextAscii(entry->Name, aTableName) &&
        (aDatabaseName.empty() || zvSameTextAscii(entry->DatabaseName, aDatabaseName)))
      return i;
  }
  return -1;
}

// The first unnamed item becomes $$UNNAMED, the next $$UNNAMED_2, then $$UNNAMED_3. The name is
// not reserved, so the entry has to be added before another name is generated.
TzvString TzvInternalTableRefList::GenerateName() const {
  const TzvString base = u"$$UNNAMED";
  if (IndexOf(TzvString(), base) < 0) return base;
  for (int64_t n = 2;; ++n) {
    TzvString name = base + u"_" + zvIntToDecStr(static_cast<long long>(n));
    if (IndexOf(TzvString(), name) < 0) return name;
  }
}

namespace {

// Looks for the reference with the given alias or table name, first in aRef itself and then down
// through joins. aRef is null for the entry of a derived table, where the search starts from aExp.
TzvSqlTableRef* zvTableRefGetRef(const TzvString& aDatabaseName, const TzvString& aTableName, TzvSqlTableRef* aRef,
                                 TzvSqlTableExp* aExp, TzvSqlContext* aContext) {
  if (aRef != nullptr && (zvSameTextAscii(aTableName, aRef->AliasStr()) || zvSameTextAscii(aTableName, aRef->TablenameStr())) &&
      (aDatabaseName.empty() || zvSameTextAscii(aDatabaseName, aRef->DatabaseNameStr())))
    return aRef;
  if (aRef != nullptr && aRef->TableExp() != nullptr) {
    // An aliased derived table is reached by its alias only.
    if (!aRef->AliasStr().empty()) return nullptr;
    aExp = aRef->TableExp();
  }
  if (aExp == nullptr) return nullptr;
  if (TzvSqlJoinTableExp* join = aExp->JoinTableExp()) {
    // The left side is searched completely before the right one, so the leftmost of two equal
    // names is found.
    if (TzvSqlTableRef* found = zvTableRefGetRef(aDatabaseName, aTableName, join->TableRef1(), nullptr, aContext))
      return found;
    return zvTableRefGetRef(aDatabaseName, aTableName, join->TableRef2(), nullptr, aContext);
  }
  (void)aContext;
  TzvSqlNode::RaiseNotImplemented(u"TzvSqlTableExp.FindTable");
}

} // namespace

// Goes through the entries in the order they were registered and returns the first match, or null
// if no entry leads to the name. No table is opened for the search.
TzvSqlTableRef* TzvInternalTableRefList::FindTableRef(const TzvString& aDatabaseName, const TzvString& aTableName,
                                                      TzvSqlContext* aContext) {
  for (int32_t i = 0; i < Count(); ++i) {
    const TzvInternalTableRef* entry = (*FList)[static_cast<size_t>(i)];
    if (TzvSqlTableRef* found = zvTableRefGetRef(aDatabaseName, aTableName, entry->TableRef2, entry->TableExp, aContext))
      return found;
  }
  return nullptr;
}
