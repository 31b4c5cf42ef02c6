// CREATE VIEW and DROP VIEW, the view node's printing and streaming, and the storing and opening of views.
#include "zvsqlViews.h"

#include <memory>
#include <mutex>

#include "zvllStreams.h"
#include "zvllStringList.h"
#include "zvsdDatabase.h"
#include "zvsdSession.h"
#include "zvsqlBlock.h"
#include "zvsqlContext.h"
#include "zvsqlCreateRoutines.h"
#include "zvsqlDataDefinition.h"
#include "zvsqlDatabaseProxy.h"
#include "zvsqlExceptions.h"
#include "zvsqlFieldRef.h"
#include "zvsqlPSMDictionary.h"
#include "zvsqlProxyExceptions.h"
#include "zvsqlStream.h"
#include "zvsqlTableExp.h"
#include "zvsqlTableProxy.h"
#include "zvsrSecurityMonitorLogIn.h"

namespace {

// Node equality and the foreign-key search share this test, so both agree on what counts as the
// same name.
bool ViewSameName(const TzvString& aA, const TzvString& aB) {
  return zvCompareTextOrdinal(aA, aB) == 0;
}

// Holds a stored-module dictionary's lock until Release or the end of the scope.
class TzvViewDictionaryLock {
public:
  // The dictionary is used without a null test, so callers check it before they build the lock.
  explicit TzvViewDictionaryLock(TzvSqlPSMDictionary* aDictionary) : FDictionary(aDictionary) {
    FDictionary->Lock();
  }
  // Copying is barred because two holders would each call Unlock for a single Lock.
  TzvViewDictionaryLock(const TzvViewDictionaryLock&) = delete;
  TzvViewDictionaryLock& operator=(const TzvViewDictionaryLock&) = delete;
  ~TzvViewDictionaryLock() { Release(); }
  void Release() {
    if (FDictionary != nullptr) FDictionary->Unlock();
    // Clearing the pointer makes a second Release do nothing, so the destructor does not unlock
    // again after an early Release, as DROP VIEW makes.
    FDictionary = nullptr;
  }

private:
  TzvSqlPSMDictionary* FDictionary;
};

// Frees a node tree on every way out.
struct TzvViewNodeGuard {
  // Starts as null so that the guard can stand before there is a tree to free.
  TzvSqlNode* Node = nullptr;
  ~TzvViewNodeGuard() {
    if (Node != nullptr) Node->Free();
  }
};

// Counts the views being opened on this thread, so that a view reading itself ends with an error.
class TzvViewNesting {
public:
  explicit TzvViewNesting(const TzvString& aViewName) {
    // The test comes before the increment: a constructor that throws gets no destructor call, so a
    // refused view must not have been counted. With the limit at 32, depths 0 to 31 pass and the
    // 33rd view opened inside the others is refused.
    if (fDepth >= zvSqlMaxViewNesting)
      throw EzvInternalSQLException(zvFormat(u"Views nested too deeply: %s", {aViewName}));
    ++fDepth;
  }
  TzvViewNesting(const TzvViewNesting&) = delete;
  TzvViewNesting& operator=(const TzvViewNesting&) = delete;
  ~TzvViewNesting() { --fDepth; }

private:
  // One count per thread, so views that other sessions open on other threads do not use up this
  // one's depth.
  static thread_local int32_t fDepth;
};
thread_local int32_t TzvViewNesting::fDepth = 0;

// Defining and dropping views needs the ADMIN right on the database's alias, as a table build does: without a
// security monitor, and for administrators, everything passes.
void RequireAliasAdmin(TzvSqlDatabaseProxy* aDatabase) {
  TzvSqlAbstractDatabase* database = aDatabase->ServerDatabase();
  // Without an engine database or a session there is nothing to ask for rights, and the check
  // passes.
  TzvAbstractSession* session = database != nullptr ? database->Session() : nullptr;
  if (session == nullptr) return;
  TzvRef<IzvInterface> found;
  // The extender is looked up in the session by its class; a failed call or an empty reference
  // means that no security monitor is present, which lets the statement through.
  if (session->CreateInstanceFor(u"<Extenders>", zvSecurityExtenderClassID, nullptr, &zvIID<IzvSecurityExtender31000>,
                                 found) != 0 ||
      !found)
    return;
  TzvRef<IzvSecurityExtender31000> extender = zvQueryInterface<IzvSecurityExtender31000>(found);
  if (!extender) return;
  TzvRef<IzvLoggedInUser46000> user = extender->GetLoggedInUser();
  if (user && user->GetIsAdmin()) return;
  // The effective rights are read through an internal interface that the user object may lack.
  // With a missing user or interface the token set stays empty, and the check at the end refuses
  // the statement.
  auto* rights = user ? dynamic_cast<IzvLoggedInUserInternal*>(user.Get()) : nullptr;
  TzvSecurityTokens tokens;
  if (rights != nullptr) {
    try {
      tokens = rights->GetEffectiveAccessTokens(database->sadGetAlias(), TzvString());
    } catch (const EzvBaseException&) {
      // A failed look-up of the rights counts as having none, so the caller sees the
      // insufficient-rights error instead of the look-up's own.
      tokens = TzvSecurityTokens();
    }
  }
  if (!tokens.Contains(TzvSecurityToken::stAdmin)) throw EzvSqlDatabaseProxyException(zvrcInsufficientTableRights);
}

// The database a view statement acts on: aDatabaseName of the statement's database proxy (the proxy's own without
// a name).
TzvSqlDatabaseProxy* ViewTargetDatabase(TzvSqlRootNode& aNode, TzvSqlContext* aContext, const TzvString& aDatabaseName,
                                        const char16_t* aStatement) {
  // The proxy bound to the node wins over the context's; the context serves only a node that was
  // never given a database.
  TzvSqlDatabaseProxy* own = aNode.Database() != nullptr ? aNode.Database() : aContext->DatabaseProxy();
  if (own == nullptr) throw EAssertionFailed(TzvString(aStatement) + u" without a database");
  TzvSqlDatabaseProxy* target = own->GetDatabase(aDatabaseName.empty() ? own->DefaultDatabaseStr() : aDatabaseName);
  if (target == nullptr) throw EAssertionFailed(TzvString(aStatement) + u" without a target database");
  return target;
}

// The counter is raised by TzvSqlBlock::Execute for a script in no-processing mode. Such a script
// still calls Execute on its statements, so each view statement has to refuse for itself, and does
// so before it touches the database.
void RefuseWithoutProcessing(const char16_t* aStatement) {
  if (zvSqlNoProcessingCounter() > 0)
    throw EzvInternalSQLException(TzvString(aStatement) + u" not supported in no processing mode");
}

// A parameter marker anywhere in the query, subqueries included.
bool HoldsParameter(TzvSqlNode* aTree) {
  bool found = false;
  aTree->Traverse(
      [&found](TzvSqlNode* aNode, void*) {
        // Nodes are recognised by their class name. The flag is only ever raised, so nodes visited
        // after a hit cannot undo it.
        if (std::u16string_view(aNode->ClassName()) == u"TzvSqlFacParm") found = true;
      },
      nullptr, true);
  return found;
}

// The first table of aDatabase whose foreign key names aName as its master; its name in aTable.
bool AnyTableRefersTo(TzvSqlDatabaseProxy* aDatabase, const TzvString& aName, TzvString& aTable) {
  TzvSqlAbstractDatabase* database = aDatabase->ServerDatabase();
  if (database == nullptr) return false;
  TzvStringList names;
  if (database->TableGetList(names) != 0) return false;
  for (int32_t i = 0; i < names.Count(); ++i) {
    const TzvString& name = names.Get(i);
    // System tables, whose names contain $SQL$, are passed over, and so is a table of the searched
    // name itself, as its reference to itself is no outside one.
    if (name.find(u"$SQL$") != TzvString::npos || ViewSameName(name, aName)) continue;
    // The table is opened read-only and without an owner node, so this function has to free the
    // proxy on each way out of the loop body.
    TzvSqlTableProxy* table =
        aDatabase->TableByName(nullptr, TzvString(), name, TzvString(), TzvSqlOpenmode::somReadOnly, false, TzvString());
    if (table == nullptr) continue;
    bool refers = false;
    try {
      // A foreign key is found by name alone: the detail index carries a fixed marker in its name,
      // from which the master table's name is also taken. The loop ends at the first match.
      for (int32_t k = 0; k < table->IndexCount() && !refers; ++k) {
        const TzvString index = table->IndexName(k);
        refers = index.find(zvcSqlForeignKeyDetailIndex) != TzvString::npos &&
                 ViewSameName(zvsqlForeignKeyMasterName(index), aName);
      }
    } catch (...) {
      // The table must not stay open when reading an index name fails, so it is released here as
      // on the normal path before the error goes on.
      table->SetOwner(nullptr);
      table->Free();
      throw;
    }
    table->SetOwner(nullptr);
    table->Free();
    if (refers) {
      aTable = name;
      return true;
    }
  }
  return false;
}

// Reads the stored tree of aViewName under the dictionary's lock; nil when there is no such view. Another session
// may drop and make the view again at any moment between two calls of the dictionary: "not found" is learnt from
// the read itself, never from a look-up before or after it (a view made again after a failed read is not a damaged
// one).
TzvSqlCREATEVIEW* LoadView(TzvSqlPSMDictionary* aDictionary, const TzvString& aViewName, TzvSqlNode* aParent) {
  // The lock lasts until this function returns, which covers the whole read but not the running of
  // the view's query in OpenView.
  TzvViewDictionaryLock lock(aDictionary);
  if (!aDictionary->ViewExists(aViewName)) return nullptr;
  TzvMemoryStream* stream = nullptr;
  try {
    stream = aDictionary->ViewTryLoadBegin(aViewName);
  } catch (const std::exception&) {
    // The record went from under the read: there is no view of that name.
    if (!aDictionary->ViewExists(aViewName)) return nullptr;
    // The view still exists, so the failure is a real one and not the result of a drop by another
    // session.
    throw;
  }
  if (stream == nullptr) return nullptr;
  TzvSqlCREATEVIEW* view = nullptr;
  try {
    TzvSqlPSMReader reader(*stream);
    view = reader.ReadNodeAs<TzvSqlCREATEVIEW>(aParent);
  } catch (const EzvInternalSQLException& e) {
    // The stream is handed back through ViewLoadEnd on both failure paths and on success; a new
    // way out after ViewTryLoadBegin has to do the same.
    aDictionary->ViewLoadEnd(stream);
    // A tree of another statement says so; every other failure to read is a damaged record.
    if (e.ErrorString().find(u"Invalid node stream") != TzvString::npos) throw;
    // The reader's own message is replaced by one that names the view, since the user's query may
    // mention it only through other views.
    throw EzvInternalSQLException(zvFormat(u"Error loading view %s", {aViewName}));
  } catch (const std::exception&) {
    aDictionary->ViewLoadEnd(stream);
    throw EzvInternalSQLException(zvFormat(u"Error loading view %s", {aViewName}));
  }
  aDictionary->ViewLoadEnd(stream);
  return view;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// Storing and opening

void StoreView(TzvSqlDatabaseProxy* aDatabase, const TzvString& aViewName, const TzvString& aDescription,
               const TzvSqlCREATEVIEW& aNode, const TzvString& aSource) {
  // Views live in the stored-module dictionary, so a database without one cannot hold any, and
  // creating a view there is an error. OpenView, in contrast, just reports that there is no such
  // view.
  TzvSqlPSMDictionary* dictionary = aDatabase->PsmDictionary();
  if (dictionary == nullptr) throw EzvSqlPSMException(zvSqlRcPSMDisabled, TzvString(u"No stored-module dictionary"));
  TzvViewDictionaryLock lock(dictionary);
  // Until ViewAddEnd takes the stream over, the unique pointer owns it: if writing the tree
  // throws, the stream is freed and ViewAddEnd is never reached.
  std::unique_ptr<TzvMemoryStream> stream(dictionary->ViewAddBegin(aViewName));
  {
    // The inner scope ends the writer before its stream is passed on, so no writer is left
    // pointing at a stream that now belongs to the dictionary.
    TzvSqlPSMWriter writer(*stream);
    writer.WriteNode(aNode);
  }
  dictionary->ViewAddEnd(aViewName, aDescription, aSource, stream.release());
}

TzvSqlTableProxy* OpenView(TzvSqlTableRef* aTableRef, TzvSqlNode* aNode, TzvSqlContext* aContext,
                           const TzvString& aViewName, TzvSqlDatabaseProxy* aDatabase) {
  TzvSqlPSMDictionary* dictionary = aDatabase != nullptr ? aDatabase->PsmDictionary() : nullptr;
  // Null tells the caller that no view was found, which is not an error at this point.
  if (dictionary == nullptr || aViewName.empty()) return nullptr;
  // The nesting count lives until this function returns, so it covers the running of the query
  // below, where inner views are opened in turn. A view that reads itself therefore climbs to the
  // limit and gets an error instead of exhausting the stack.
  TzvViewNesting nesting(aViewName);
  TzvViewNodeGuard guard;
  TzvSqlCREATEVIEW* view = LoadView(dictionary, aViewName, aNode);
  if (view == nullptr) return nullptr;
  // From here on the guard frees the tree, whether the query succeeds or throws.
  guard.Node = view;
  if (aNode != nullptr) aNode->LogVerbose(u"View definition:" + view->ToString());
  // The tree is bound to the database the view was found in, whatever database name was stored
  // with it.
  view->SetDatabase(aDatabase);
  // Each round may open the way to another, so simplification repeats until a round changes
  // nothing.
  while (view->Simplify(aContext)) {
  }
  TzvSqlTableProxy* duplicate = nullptr;
  {
    // Marks the query as in use while its result is fetched and duplicated; the inner scope ends
    // the use before the tree can be freed.
    TzvSqlLockUse use(*view->FTableExp);
    TzvSqlTableProxy* result = view->FTableExp->GetResultTable(aContext, true);
    if (result == nullptr) throw EzvInternalSQLException(zvFormat(u"Error loading view %s", {aViewName}));
    // The tree is freed when this call ends, so the caller gets a duplicate made for aTableRef and
    // not the query's own result.
    duplicate = result->Duplicate(aTableRef);
  }
  // A view defined without a column list keeps the column names its query yields.
  if (view->FColumnList == nullptr) return duplicate;
  // The duplicate serves only as the source for the renamed table, so it is detached from its
  // owner and freed both after success and after a failure.
  auto releaseDuplicate = [&duplicate] {
    duplicate->SetOwner(nullptr);
    duplicate->Free();
    duplicate = nullptr;
  };
  TzvSqlTableProxy* renamed = nullptr;
  try {
    // The count is tested at each opening because the tables below may have changed since the view
    // was made. For v(a, b) AS SELECT * FROM t, a third column added to t gives 3 fields against 2
    // names, and the view is refused.
    if (duplicate->FieldCount() != view->FColumnList->Count())
      throw EzvInternalSQLException(
          TzvString(u"Mismatch between the number of column in the view definition and in the source table expression"));
    std::vector<TzvString> names;
    for (int32_t i = 0; i < view->FColumnList->Count(); ++i) {
      // Names go by position: item 0 names the first field of the query's result, item 1 the
      // second.
      const auto* item = dynamic_cast<const TzvSqlInsertItem*>(view->FColumnList->GetItem(i));
      names.push_back(item != nullptr ? item->ColumnNameStr() : TzvString());
    }
    renamed = duplicate->RenameColumns(names, true);
  } catch (...) {
    releaseDuplicate();
    throw;
  }
  releaseDuplicate();
  return renamed;
}

void zvsqlRegisterViews() {
  static std::once_flag once;
  // Repeated or simultaneous calls install the opener once. The block that holds the table
  // reference is passed as aNode, so it becomes the parent of the loaded tree and receives the
  // verbose log line.
  std::call_once(once, [] {
    zvSqlSetViewOpener([](TzvSqlTableRef* aRef, TzvSqlBlock* aBlock, TzvSqlContext* aContext, const TzvString& aName,
                          TzvSqlDatabaseProxy* aDatabase) {
      return OpenView(aRef, aBlock, aContext, aName, aDatabase);
    });
  });
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlCREATEVIEW

TzvString TzvSqlCREATEVIEW::DatabaseNameStr() const {
  // A name given in the statement wins, then the default name of the bound database; an unbound
  // node without a name yields an empty one.
  const TzvString own = zvsqlNamePairGet(FDatabaseName, FDatabaseNameStr);
  if (!own.empty() || Database() == nullptr) return own;
  return Database()->DefaultDatabaseStr();
}

TzvString TzvSqlCREATEVIEW::ViewNameLocation() const {
  // Empty when the name has no token, as in a tree read back from a stream, where only the text is
  // set.
  return FViewName != nullptr ? TokenToLocationStr(FViewName) : TzvString();
}

void TzvSqlCREATEVIEW::Unbind() {
  if (FTableExp != nullptr) FTableExp->Unbind();
}

// Returns true when something changed, so callers such as OpenView repeat it until it returns
// false. A node without a query never changes.
bool TzvSqlCREATEVIEW::Simplify(TzvSqlContext* aContext) {
  return FTableExp != nullptr && FTableExp->Simplify(aContext);
}

bool TzvSqlCREATEVIEW::RefersTo(const TzvString& aTableName) {
  return FTableExp != nullptr && FTableExp->RefersTo(aTableName);
}

bool TzvSqlCREATEVIEW::RefersTo2(const TzvString& aTableName, const TzvString& aColumnName) {
  return FTableExp != nullptr && FTableExp->RefersTo2(aTableName, aColumnName);
}

void TzvSqlCREATEVIEW::Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool) {
  // Only this node is reported; the walk does not go down into the query. HoldsParameter therefore
  // starts at FTableExp and not at the view node.
  aCallback(this, aUserData);
}

TzvString TzvSqlCREATEVIEW::ToString() const {
  // The text starts with VIEW and not CREATE VIEW, and the column list appears only when the
  // definition has one.
  TzvString text = u"VIEW " + ViewNameStr();
  if (FColumnList != nullptr) text += u"(" + FColumnList->ToString() + u")";
  text += u" AS ";
  if (FTableExp != nullptr) text += FTableExp->ToString();
  return text;
}

void TzvSqlCREATEVIEW::Assign(const TzvSqlNode& aSource) {
  const auto* source = dynamic_cast<const TzvSqlCREATEVIEW*>(&aSource);
  // The class names are compared as well as the cast, so a node of a derived class is not accepted
  // as a source.
  if (source == nullptr || source->ClassName() != ClassName()) RaiseNotCompatible(aSource);
  SetViewNameStr(source->ViewNameStr());
  SetDatabaseNameStr(source->DatabaseNameStr());
  FreeChild(FColumnList);
  FreeChild(FTableExp);
  // The lists are cloned with this node as parent, so the copy shares no child with its source and
  // either can be freed first.
  if (source->FColumnList != nullptr) FColumnList = static_cast<TzvSqlNodeList*>(source->FColumnList->Clone(this));
  if (source->FTableExp != nullptr) FTableExp = static_cast<TzvSqlTableExp*>(source->FTableExp->Clone(this));
}

bool TzvSqlCREATEVIEW::Equals(const TzvSqlNode* aNode) const {
  const auto* other = dynamic_cast<const TzvSqlCREATEVIEW*>(aNode);
  if (other == nullptr || other->ClassName() != ClassName()) return false;
  // Two definitions are equal when view name, database, column list and query agree. Databases are
  // compared by effective name, so a statement that names the default database equals one that
  // leaves it out.
  return ViewSameName(ViewNameStr(), other->ViewNameStr()) &&
         ViewSameName(DatabaseNameStr(), other->DatabaseNameStr()) &&
         TzvSqlNodeList::Identical(FColumnList, other->FColumnList) && NodesIdentical(FTableExp, other->FTableExp);
}

void TzvSqlCREATEVIEW::SaveToStream(TzvSqlPSMWriter& aStream) const {
  // The query is written as a required node, so its absence is caught before the first byte goes
  // into the stream.
  if (FTableExp == nullptr) throw EAssertionFailed(u"CREATE VIEW without a query");
  // The order of these writes is the stored format: LoadFromStream reads name, database, optional
  // column list, query and description in the same order, and views already stored depend on it.
  aStream.WriteLString(ViewNameStr());
  aStream.WriteLString(DatabaseNameStr());
  aStream.WriteNodeOpt(FColumnList);
  aStream.WriteNode(*FTableExp);
  aStream.WriteWString(DescriptionStr());
}

void TzvSqlCREATEVIEW::LoadFromStream(TzvSqlPSMReader& aStream) {
  // The old children are freed first, so loading into a node that was already filled leaks
  // nothing.
  FreeChild(FColumnList);
  FreeChild(FTableExp);
  SetViewNameStr(aStream.ReadLString());
  SetDatabaseNameStr(aStream.ReadLString());
  FColumnList = aStream.ReadNodeOptAs<TzvSqlNodeList>(this);
  // OpenView reads the list as column names, so an entry of another kind is rejected while loading
  // and not turned into a blank name later.
  if (FColumnList != nullptr)
    for (int32_t i = 0; i < FColumnList->Count(); ++i)
      if (dynamic_cast<const TzvSqlInsertItem*>(FColumnList->GetItem(i)) == nullptr)
        TzvSqlPSMReader::RaiseInvalid(u"a view column that is no column name");
  FTableExp = aStream.ReadNodeAs<TzvSqlTableExp>(this);
  SetDescriptionStr(aStream.ReadWString());
}

int32_t TzvSqlCREATEVIEW::Execute(TzvSqlContext* aContext, bool&, TzvSqlTableProxy*&, int32_t&, int32_t&) {
  RefuseWithoutProcessing(u"CREATE VIEW");
  TzvSqlDatabaseProxy* database = ViewTargetDatabase(*this, aContext, DatabaseNameStr(), u"CREATE VIEW");
  // The right is checked on the target database, which may differ from the one the script runs in,
  // and before the statement reveals whether a table of that name exists.
  RequireAliasAdmin(database);
  const TzvString name = ViewNameStr();
  // A view may not take the name of an existing table. A clash with an existing view is found
  // later, by the dictionary, when StoreView begins the record.
  if (database->TableExists(name, TzvString()))
    throw EzvInternalSQLException(
        zvFormat(u"Error%s: A table named \"%s\" already exists in this database", {ViewNameLocation(), name}));
  if (FTableExp == nullptr) throw EAssertionFailed(u"CREATE VIEW without a query");
  // A temporary table would be gone when a later session opens the view.
  if (FTableExp->RefersToTemp()) throw EzvInternalSQLException(TzvString(u"Views on temporary tables are not supported"));
  // The stored tree is run again at each opening, when there is no one to supply a parameter's
  // value.
  if (HoldsParameter(FTableExp))
    throw EzvInternalSQLException(TzvString(u"Parameters are not allowed in a view definition"));
  // The whole node is stored, together with the source text it was made from; OpenView runs the
  // tree and does not parse the text.
  StoreView(database, name, DescriptionStr(), *this, FSource);
  return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlDROPVIEW

TzvString TzvSqlDROPVIEW::DatabaseNameStr() const {
  const TzvString own = zvsqlNamePairGet(FDatabaseName, FDatabaseNameStr);
  if (!own.empty() || Database() == nullptr) return own;
  return Database()->DefaultDatabaseStr();
}

TzvString TzvSqlDROPVIEW::ToString() const {
  return u"DROP VIEW " + ViewNameStr() + (FCheckExists ? u" IF EXISTS" : u"");
}

void TzvSqlDROPVIEW::Assign(const TzvSqlNode& aSource) {
  // Follows the same rule as the CREATE VIEW node: the source must be of exactly this class.
  const auto* source = dynamic_cast<const TzvSqlDROPVIEW*>(&aSource);
  if (source == nullptr || source->ClassName() != ClassName()) RaiseNotCompatible(aSource);
  SetViewNameStr(source->ViewNameStr());
  SetDatabaseNameStr(source->DatabaseNameStr());
  FCheckExists = source->FCheckExists;
}

bool TzvSqlDROPVIEW::Equals(const TzvSqlNode* aNode) const {
  const auto* other = dynamic_cast<const TzvSqlDROPVIEW*>(aNode);
  if (other == nullptr || other->ClassName() != ClassName()) return false;
  return ViewSameName(ViewNameStr(), other->ViewNameStr()) &&
         ViewSameName(DatabaseNameStr(), other->DatabaseNameStr()) && FCheckExists == other->FCheckExists;
}

void TzvSqlDROPVIEW::SaveToStream(TzvSqlPSMWriter& aStream) const {
  // LoadFromStream reads these three values back in the same order, so both methods have to change
  // together.
  aStream.WriteLString(ViewNameStr());
  aStream.WriteLString(DatabaseNameStr());
  aStream.WriteBool(FCheckExists);
}

void TzvSqlDROPVIEW::LoadFromStream(TzvSqlPSMReader& aStream) {
  SetViewNameStr(aStream.ReadLString());
  SetDatabaseNameStr(aStream.ReadLString());
  FCheckExists = aStream.ReadBool();
}

int32_t TzvSqlDROPVIEW::Execute(TzvSqlContext* aContext, bool&, TzvSqlTableProxy*&, int32_t&, int32_t&) {
  RefuseWithoutProcessing(u"DROP VIEW");
  TzvSqlDatabaseProxy* database = ViewTargetDatabase(*this, aContext, DatabaseNameStr(), u"DROP VIEW");
  RequireAliasAdmin(database);
  const TzvString name = ViewNameStr();
  TzvSqlPSMDictionary* dictionary = database->PsmDictionary();
  if (dictionary == nullptr) throw EzvSqlPSMException(zvSqlRcPSMDisabled, TzvString(u"No stored-module dictionary"));
  // Held while the view is looked up and the stored modules are questioned, so that the answers
  // belong to one state of the dictionary.
  TzvViewDictionaryLock lock(dictionary);
  if (!dictionary->ViewExists(name)) {
    // With IF EXISTS a missing view counts as success; without it, it is an error.
    if (FCheckExists) return 0;
    throw EzvInternalSQLException(zvFormat(u"Unknown view:\"%s\"", {name}));
  }
  using TQuestion = bool (TzvSqlPSMDictionary::*)(const TzvString&, TzvString&);
  // Each entry pairs a dictionary query with the wording for its error. The queries run in this
  // order and the first hit refuses the drop, so a view used by both a trigger and a procedure is
  // reported with the trigger.
  static constexpr std::pair<TQuestion, const char16_t*> cQuestions[] = {
      {&TzvSqlPSMDictionary::AnyTriggerRefersTo, u"the trigger"},
      {&TzvSqlPSMDictionary::AnyFunctionRefersTo, u"the user-defined function"},
      {&TzvSqlPSMDictionary::AnyProcedureRefersTo, u"the stored procedure"},
      {&TzvSqlPSMDictionary::AnyViewRefersTo, u"the view"}};
  auto refuse = [&name](const char16_t* aKind, const TzvString& aModule) {
    throw EzvInternalSQLException(zvFormat(u"The view \"%s\" cannot be dropped. It is referred to from %s \"%s\"",
                                           {name, TzvString(aKind), aModule}));
  };
  for (const auto& [question, kind] : cQuestions) {
    TzvString module;
    if ((dictionary->*question)(name, module)) refuse(kind, module);
  }
  // The tables are opened without the dictionary's lock (engine locks never nest inside it).
  lock.Release();
  if (TzvString table; AnyTableRefersTo(database, name, table)) refuse(u"The table", table);
  TzvViewDictionaryLock dropLock(dictionary);
  // The lock was free while the tables were searched, so another session may have dropped the view
  // by now; it is looked up again and its absence counts as done.
  if (dictionary->ViewExists(name)) dictionary->ViewDrop(name);
  return 0;
}
