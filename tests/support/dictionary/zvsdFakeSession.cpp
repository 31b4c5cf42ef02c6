/*
 * Implements an in-memory session, database and transaction context whose whole state is a few
 * counters, sets and maps. zvUseFakeSessions plugs a factory into the fake engine; the sessions it
 * makes create databases and transaction contexts as their server objects. A database gets its
 * path from the session's alias map once, at open. Transactions only count levels, so a rollback
 * leaves the table names as they are. Methods report failure by result code, while the Open and
 * Create helpers at the end pass that code to zvCheck and return the concrete fake type.
 */
#include "zvsdFakeSession.h"

#include "zvllConst.h"
#include "zvllException.h"

ZV_DEFINE_CLASSINFO(TzvFakeTransContext, TzvClassInfo,
                    (u"TzvFakeTransContext", &TzvAbstractTransContext::zvClassInfo, nullptr));
ZV_DEFINE_CLASSINFO(TzvFakeDatabase, TzvClassInfo, (u"TzvFakeDatabase", &TzvSqlAbstractDatabase::zvClassInfo, nullptr));
ZV_DEFINE_CLASSINFO(TzvFakeSession, TzvClassInfo, (u"TzvFakeSession", &TzvAbstractSession::zvClassInfo, nullptr));

namespace {

// Result of commit and rollback without an open transaction.
constexpr TzvResult kNoTransaction = 10230;

// Only a to z change, by subtracting 32: u'f' (102) becomes u'F' (70). Other letters, accented
// ones included, stay as they are, so aliases that differ only in the case of such a letter count
// as different.
TzvString upperAscii(const TzvString& s) {
  TzvString r = s;
  for (auto& c : r)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  return r;
}

// Builds the text from the stock message of zvrcTableNotFound, a space and the table name, and
// returns what zvSetMessage answers.
TzvResult tableNotFound(const TzvString& aTableName) {
  return zvSetMessage(zvrcTableNotFound, zvGetErrorString(zvrcTableNotFound) + u" " + aTableName);
}

} // namespace

// ---- transaction context ----

TzvResult TzvFakeTransContext::TransactionStart(bool, bool) {
  // Starts nest without limit and ignore their flags; each needs its own commit or rollback to
  // bring Level back down.
  ++Level;
  return 0;
}

TzvResult TzvFakeTransContext::TransactionStartWith(bool, bool, const std::vector<TzvAbstractCursor*>&) {
  ++Level;
  return 0;
}

TzvResult TzvFakeTransContext::TransactionCommit() {
  // Tested before the decrement so that Level never goes below zero, and a refused commit is not
  // counted. From Level 2, one commit gives Level 1 and Commits 1.
  if (Level == 0) return kNoTransaction;
  --Level;
  ++Commits;
  return 0;
}

// Ends one level only, like the commit; atcForceRollback is the call that ends them all.
TzvResult TzvFakeTransContext::TransactionRollback() {
  if (Level == 0) return kNoTransaction;
  --Level;
  ++Rollbacks;
  return 0;
}

TzvResult TzvFakeTransContext::TransactionGetLevel(int32_t& aTransLevel) {
  aTransLevel = Level;
  return 0;
}

TzvResult TzvFakeTransContext::TransactionGetInfo(TzvTransactionInfo& aTransInfo, bool) {
  // Resets the caller's structure first, so that no value from an earlier call survives beside
  // tiLevel.
  aTransInfo = TzvTransactionInfo{};
  aTransInfo.tiLevel = Level;
  return 0;
}

// Drops all levels at once but counts as one call: Level 3 becomes 0 and ForcedRollbacks grows by
// 1, with Rollbacks untouched. It counts at Level 0 too.
void TzvFakeTransContext::atcForceRollback() {
  Level = 0;
  ++ForcedRollbacks;
}

// ---- database ----

TzvResult TzvFakeDatabase::TableBuild(bool aOverWrite, const TzvString& aTableName, const TzvString&,
                                      TzvDataDictionary*, TzvTableScope, bool aAllowSystem) {
  // Recorded before any check, so a test can read the flag even when the build is refused.
  LastAllowSystem = aAllowSystem;
  if (TzvResult r = zvCheckValidTableName(aTableName, false, aAllowSystem); r != 0) return r;
  // Reached only with a valid name. When overwriting, the insert below finds the name present and
  // leaves the set unchanged.
  if (!aOverWrite && Tables.count(aTableName) != 0) return zvrcTableExists;
  Tables.insert(aTableName);
  return 0;
}

TzvResult TzvFakeDatabase::TablePack(const TzvString&, const TzvString&, TzvAbstractTaskInfo*& aTaskInfo) {
  // Cleared before refusing, so the caller is not left with an old task pointer; the other
  // refusing methods with a task argument do the same.
  aTaskInfo = nullptr;
  return NotSupported(u"TablePack");
}

TzvResult TzvFakeDatabase::TableBackup(const TzvString&, const TzvString&, TzvAbstractDatabase*,
                                       TzvAbstractTaskInfo*& aTaskInfo) {
  aTaskInfo = nullptr;
  return NotSupported(u"TableBackup");
}

TzvResult TzvFakeDatabase::TableRebuildIndex(const TzvString&, const TzvString&, const TzvString&, int32_t,
                                             TzvAbstractTaskInfo*& aTaskInfo) {
  aTaskInfo = nullptr;
  return NotSupported(u"TableRebuildIndex");
}

TzvResult TzvFakeDatabase::TableRestructure(const TzvString&, const TzvString&, TzvDataDictionary*,
                                            TzvBaseTableMapperDescriptor*, bool, TzvAbstractTaskInfo*& aTaskInfo) {
  aTaskInfo = nullptr;
  return NotSupported(u"TableRestructure");
}

TzvResult TzvFakeDatabase::TableAddField(const TzvString&, const TzvString&, TzvFieldDescriptor*) {
  return NotSupported(u"TableAddField");
}

TzvResult TzvFakeDatabase::TableAddIndex(const TzvString&, const TzvString&, TzvIndexDescriptor*, bool) {
  return NotSupported(u"TableAddIndex");
}

TzvResult TzvFakeDatabase::TableDropIndex(const TzvString&, const TzvString&, const TzvString&, int32_t) {
  return NotSupported(u"TableDropIndex");
}

// All three checks come before the first change, so a refused rename leaves Tables as it was.
// Renaming a table to its own name answers zvrcTableExists, because the old name is still in the
// set at that point.
TzvResult TzvFakeDatabase::TableRename(const TzvString& aOldName, const TzvString& aNewName, const TzvString&) {
  if (Tables.count(aOldName) == 0) return tableNotFound(aOldName);
  if (TzvResult r = zvCheckValidTableName(aNewName, false, false); r != 0) return r;
  if (Tables.count(aNewName) != 0) return zvrcTableExists;
  Tables.erase(aOldName);
  Tables.insert(aNewName);
  return 0;
}

TzvResult TzvFakeDatabase::TableRecover(const TzvString&, const TzvString&, TzvAbstractTaskInfo*& aTaskInfo) {
  aTaskInfo = nullptr;
  return NotSupported(u"TableRecover");
}

TzvResult TzvFakeDatabase::TableVerifyChecksum(const TzvString&, const TzvString&, bool, bool,
                                               TzvAbstractTaskInfo*& aTaskInfo) {
  aTaskInfo = nullptr;
  return NotSupported(u"TableVerifyChecksum");
}

TzvResult TzvFakeDatabase::TableDelete(const TzvString& aTableName, const TzvString&) {
  // The erase doubles as the existence test: it returns the number of names removed, 0 for an
  // unknown table.
  if (Tables.erase(aTableName) == 0) return tableNotFound(aTableName);
  // Otherwise a table built later under the same name would report the old value in
  // TableAutoIncGet.
  AutoInc.erase(aTableName);
  return 0;
}

TzvResult TzvFakeDatabase::TableEmpty(const TzvString& aTableName, const TzvString&) {
  // There are no rows to remove, so the existence check is all that can fail.
  if (Tables.count(aTableName) == 0) return tableNotFound(aTableName);
  return 0;
}

TzvResult TzvFakeDatabase::TableChangePassword(const TzvString&, const TzvString&, const TzvString&) {
  return NotSupported(u"TableChangePassword");
}

TzvResult TzvFakeDatabase::TableExists(const TzvString& aTableName, const TzvString&, bool& aExists,
                                       bool aAllowSystem) {
  LastAllowSystem = aAllowSystem;
  // A missing table is a normal answer here, result 0 with aExists false, not an error.
  aExists = Tables.count(aTableName) != 0;
  return 0;
}

TzvResult TzvFakeDatabase::TableGetDictionary(const TzvString&, const TzvString&, TzvDataDictionary*) {
  return NotSupported(u"TableGetDictionary");
}

TzvResult TzvFakeDatabase::TableGetList(TzvStringList& aList) {
  aList.Clear();
  for (const TzvString& t : Tables)
    aList.Add(t);
  return 0;
}

TzvResult TzvFakeDatabase::TableAutoIncGet(const TzvString& aTableName, const TzvString&, uint32_t& aValue) {
  // Stays 0 both for a missing table, which fails, and for a table without an entry, which
  // succeeds. No method of this class stores values in AutoInc, so they have to be put there from
  // outside.
  aValue = 0;
  if (Tables.count(aTableName) == 0) return tableNotFound(aTableName);
  if (auto it = AutoInc.find(aTableName); it != AutoInc.end()) aValue = it->second;
  return 0;
}

TzvResult TzvFakeDatabase::GetChangedTables(TzvStringList& aTables) {
  aTables.Clear();
  return 0;
}

TzvResult TzvFakeDatabase::CursorOpen(TzvAbstractCursor*& aCursor, const TzvString& aTableName, const TzvString&,
                                      TzvOpenMode, TzvShareMode, uint32_t, const TzvString&, int32_t, bool aAllowSystem,
                                      TzvCursorOpenOptions, uint32_t, TzvStringList*) {
  aCursor = nullptr;
  LastAllowSystem = aAllowSystem;
  if (Tables.count(aTableName) == 0) return tableNotFound(aTableName);
  return NotSupported(u"CursorOpen");
}

TzvResult TzvFakeDatabase::StatementAlloc(TzvAbstractStatement*& aStatement, uint32_t) {
  aStatement = nullptr;
  return NotSupported(u"StatementAlloc");
}

TzvResult TzvFakeDatabase::StatementExecDirect(uint32_t, TzvStatementType, const TzvString&, TzvStream*,
                                               const TzvSqlParamList&, TzvStream*, TzvAbstractCursor*& aCursor,
                                               TzvOpenMode, TzvStream*, TzvStream*,
                                               TzvStatementExecDirectPhase& aPhase) {
  aCursor = nullptr;
  // Reports the allocation phase as the one reached, in line with StatementAlloc, which refuses as
  // well.
  aPhase = TzvStatementExecDirectPhase::sedAlloc;
  return NotSupported(u"StatementExecDirect");
}

TzvResult TzvFakeDatabase::GetFreespace(int64_t& aFreeSpace) {
  aFreeSpace = 0;
  return 0;
}

TzvResult TzvFakeDatabase::GetPath(TzvString& aPath) {
  aPath = PathName;
  return 0;
}

TzvResult TzvFakeDatabase::GetAlias(TzvString& aAlias) {
  aAlias = AliasName;
  return 0;
}

TzvResult TzvFakeDatabase::sdTableRebuildIndex(const TzvString&, const TzvString&, const TzvString&, int32_t,
                                               TzvAbstractTaskInfo*& aTaskInfo) {
  aTaskInfo = nullptr;
  return NotSupported(u"sdTableRebuildIndex");
}

TzvResult TzvFakeDatabase::sdTableRestructure(const TzvString&, const TzvString&, TzvDataDictionary*,
                                              TzvBaseTableMapperDescriptor*, TzvAbstractTaskInfo*& aTaskInfo) {
  aTaskInfo = nullptr;
  return NotSupported(u"sdTableRestructure");
}

TzvResult TzvFakeDatabase::adCursorTableStream(TzvAbstractCursor*, bool, const TzvString&, TzvStream*) {
  return NotSupported(u"TableStream");
}

// ---- session ----

TzvResult TzvFakeSession::AliasAdd(const TzvString& aAlias, const TzvString& aPath, bool) {
  if (TzvResult r = zvCheckValidAliasName(aAlias, false); r != 0) return r;
  const TzvString key = upperAscii(aAlias);
  // The key ignores case: once "Data" is stored, adding "DATA" is refused. The entry keeps the
  // spelling given, which AliasGetList returns.
  if (Aliases.count(key) != 0) return zvSetMessage(zvrcInvalidAliasName, u"Alias exists: %s", {aAlias});
  Aliases[key] = {aAlias, aPath};
  return 0;
}

TzvResult TzvFakeSession::AliasDelete(const TzvString& aAlias) {
  if (Aliases.erase(upperAscii(aAlias)) == 0) return zvrcUnknownDatabase;
  return 0;
}

TzvResult TzvFakeSession::AliasModify(const TzvString& aAlias, const TzvString& aNewName, const TzvString& aNewPath,
                                      bool aEnforce) {
  auto it = Aliases.find(upperAscii(aAlias));
  if (it == Aliases.end()) return zvrcUnknownDatabase;
  // An empty new name or path means keep the old one. Both are copied out here because the erase
  // below destroys the entry they come from.
  const TzvString newName = aNewName.empty() ? it->second.first : aNewName;
  const TzvString newPath = aNewPath.empty() ? it->second.second : aNewPath;
  // Must come before AliasAdd, whose duplicate check would otherwise refuse a change of path
  // alone.
  Aliases.erase(it);
  return AliasAdd(newName, newPath, aEnforce);
}

TzvResult TzvFakeSession::AliasGetList(TzvStringList& aList) {
  aList.Clear();
  for (const auto& [key, entry] : Aliases) {
    // Descriptors are allocated only for a list that owns its objects, since nothing else here
    // would free them.
    if (!aList.OwnsObjects()) {
      aList.Add(entry.first);
      continue;
    }
    auto* d = new TzvAliasDescriptor();
    d->adAlias = entry.first;
    d->adPath = entry.second;
    aList.AddObject(entry.first, d);
  }
  return 0;
}

TzvResult TzvFakeSession::AliasGetPath(const TzvString& aAlias, TzvString& aPath) {
  aPath.clear();
  auto it = Aliases.find(upperAscii(aAlias));
  if (it == Aliases.end()) return zvrcUnknownDatabase;
  aPath = it->second.second;
  return 0;
}

TzvResult TzvFakeSession::DatabaseOpen(TzvAbstractDatabase*& aDatabase, const TzvString&, const TzvString& aAlias,
                                       TzvAbstractTransContext* aTransContext, TzvOpenMode aOpenMode,
                                       TzvShareMode aShareMode, uint32_t aTimeout) {
  auto* db = zvCreateServerObject<TzvFakeDatabase>(this, aTransContext, aTimeout);
  db->AliasName = aAlias;
  // An unknown alias still opens; PathName then stays empty. The path is a copy, so a later
  // AliasModify does not reach a database already open.
  if (auto it = Aliases.find(upperAscii(aAlias)); it != Aliases.end()) db->PathName = it->second.second;
  db->SetOpenMode(aOpenMode);
  db->SetShareMode(aShareMode);
  ++DatabasesOpened;
  aDatabase = db;
  return 0;
}

TzvResult TzvFakeSession::TransContextCreate(TzvAbstractTransContext*& aTransContext, uint32_t aTimeout) {
  aTransContext = zvCreateServerObject<TzvFakeTransContext>(this, aTimeout);
  return 0;
}

TzvResult TzvFakeSession::GetRegisteredClassList(TzvClassListType, TzvStringList& aList) {
  aList.Clear();
  return 0;
}

TzvFakeDatabase* TzvFakeSession::OpenFakeDatabase(const TzvString& aAlias, TzvAbstractTransContext* aTransContext) {
  TzvAbstractDatabase* db = nullptr;
  zvCheck(DatabaseOpen(db, u"", aAlias, aTransContext, TzvOpenMode::omReadWrite, TzvShareMode::smShared, Timeout()));
  // The cast relies on DatabaseOpen creating a TzvFakeDatabase; an override that returns another
  // class would break it. CreateFakeTransContext depends on TransContextCreate in the same way.
  return static_cast<TzvFakeDatabase*>(db);
}

TzvFakeTransContext* TzvFakeSession::CreateFakeTransContext() {
  TzvAbstractTransContext* c = nullptr;
  zvCheck(TransContextCreate(c, Timeout()));
  return static_cast<TzvFakeTransContext*>(c);
}

// ---- engine wiring ----

void zvUseFakeSessions(TzvFakeServerEngine& aEngine) {
  // Captures nothing and works on the engine passed in, so the factory holds no reference that
  // could dangle. The recorded ClientVersion is not used.
  aEngine.SessionFactory = [](TzvFakeServerEngine& aEng, const TzvFakeSessionOpenCall& aCall,
                              TzvAbstractSession*& aSession) -> TzvResult {
    aSession =
        zvCreateServerObject<TzvFakeSession>(&aEng, aCall.Timeout, aCall.UserName, aCall.Password, aCall.ConnectedFrom);
    return 0;
  };
}

TzvFakeSession* zvOpenFakeSession(TzvFakeServerEngine& aEngine, const TzvString& aUserName, const TzvString& aPassword,
                                  uint32_t aTimeout) {
  // A factory set earlier is kept, but it has to produce TzvFakeSession objects because of the
  // cast below.
  if (!aEngine.SessionFactory) zvUseFakeSessions(aEngine);
  TzvAbstractSession* session = nullptr;
  zvCheck(aEngine.SessionOpen(session, aUserName, aPassword, u"localhost", aTimeout));
  return static_cast<TzvFakeSession*>(session);
}
