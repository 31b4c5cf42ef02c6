// Test doubles of the concrete engine objects: a session, a transaction context and a database on the abstract
// classes, for tests of the layers above that need a live session without a storage engine. The database keeps a
// set of table names only; operations a double does not model answer 12289 "... not supported by ...".
//
//   TzvFreeGuard<TzvFakeServerEngine> engine(new TzvFakeServerEngine());
//   zvUseFakeSessions(*engine);                 // SessionOpen now creates TzvFakeSession objects
//   TzvFakeSession* session = zvOpenFakeSession(*engine);
//   TzvFakeDatabase* db = session->OpenFakeDatabase();
#pragma once

#include <atomic>
#include <map>
#include <set>

#include "zvsdDatabase.h"
#include "zvsdFakeEngine.h"
#include "zvsdSession.h"

class TzvFakeTransContext : public TzvAbstractTransContext {
public:
  ZV_CLASSINFO(TzvClassInfo)
  using TzvAbstractTransContext::TzvAbstractTransContext;

  TzvResult TransactionStart(bool aFailSafe, bool aSnapShot) override;
  TzvResult TransactionStartWith(bool aFailSafe, bool aSnapShot,
                                 const std::vector<TzvAbstractCursor*>& aCursors) override;
  TzvResult TransactionCommit() override;
  TzvResult TransactionRollback() override;
  TzvResult TransactionCorrupted() override { return 0; }
  TzvResult TransactionGetLevel(int32_t& aTransLevel) override;
  TzvResult TransactionGetInfo(TzvTransactionInfo& aTransInfo, bool aAllowCached) override;
  void atcForceRollback() override;

  // Open nesting level; commits and rollbacks without a transaction answer 10230 here.
  int32_t Level = 0;
  int32_t Commits = 0;
  int32_t Rollbacks = 0;
  int32_t ForcedRollbacks = 0;
};

class TzvFakeDatabase : public TzvSqlAbstractDatabase {
public:
  ZV_CLASSINFO(TzvClassInfo)
  using TzvSqlAbstractDatabase::TzvSqlAbstractDatabase;

  TzvResult TableBuild(bool aOverWrite, const TzvString& aTableName, const TzvString& aPassword,
                       TzvDataDictionary* aDictionary, TzvTableScope aTableScope, bool aAllowSystem) override;
  TzvResult TablePack(const TzvString&, const TzvString&, TzvAbstractTaskInfo*& aTaskInfo) override;
  TzvResult TableBackup(const TzvString&, const TzvString&, TzvAbstractDatabase*,
                        TzvAbstractTaskInfo*& aTaskInfo) override;
  TzvResult TableRebuildIndex(const TzvString&, const TzvString&, const TzvString&, int32_t,
                              TzvAbstractTaskInfo*& aTaskInfo) override;
  TzvResult TableRestructure(const TzvString&, const TzvString&, TzvDataDictionary*, TzvBaseTableMapperDescriptor*,
                             bool, TzvAbstractTaskInfo*& aTaskInfo) override;
  TzvResult TableAddField(const TzvString&, const TzvString&, TzvFieldDescriptor*) override;
  TzvResult TableAddIndex(const TzvString&, const TzvString&, TzvIndexDescriptor*, bool) override;
  TzvResult TableDropIndex(const TzvString&, const TzvString&, const TzvString&, int32_t) override;
  TzvResult TableRename(const TzvString& aOldName, const TzvString& aNewName, const TzvString&) override;
  TzvResult TableRecover(const TzvString&, const TzvString&, TzvAbstractTaskInfo*& aTaskInfo) override;
  TzvResult TableVerifyChecksum(const TzvString&, const TzvString&, bool, bool,
                                TzvAbstractTaskInfo*& aTaskInfo) override;
  TzvResult TableDelete(const TzvString& aTableName, const TzvString&) override;
  TzvResult TableEmpty(const TzvString& aTableName, const TzvString&) override;
  TzvResult TableChangePassword(const TzvString&, const TzvString&, const TzvString&) override;
  TzvResult TableExists(const TzvString& aTableName, const TzvString&, bool& aExists, bool aAllowSystem) override;
  TzvResult TableGetDictionary(const TzvString&, const TzvString&, TzvDataDictionary*) override;
  TzvResult TableGetList(TzvStringList& aList) override;
  TzvResult TableAutoIncGet(const TzvString& aTableName, const TzvString&, uint32_t& aValue) override;
  TzvResult GetChangedTables(TzvStringList& aTables) override;
  // No cursors: a missing table gives 10024, an existing one 12289.
  TzvResult CursorOpen(TzvAbstractCursor*& aCursor, const TzvString& aTableName, const TzvString& aPassword,
                       TzvOpenMode aOpenMode, TzvShareMode aShareMode, uint32_t aTimeout, const TzvString& aIndexName,
                       int32_t aIndexID, bool aAllowSystem, TzvCursorOpenOptions aOpenOptions, uint32_t aFilterTimeout,
                       TzvStringList* aMarkedBlobs) override;
  TzvResult StatementAlloc(TzvAbstractStatement*& aStatement, uint32_t aTimeout) override;
  TzvResult StatementExecDirect(uint32_t, TzvStatementType, const TzvString&, TzvStream*, const TzvSqlParamList&,
                                TzvStream*, TzvAbstractCursor*& aCursor, TzvOpenMode, TzvStream*, TzvStream*,
                                TzvStatementExecDirectPhase& aPhase) override;
  TzvResult GetFreespace(int64_t& aFreeSpace) override;
  TzvResult GetPath(TzvString& aPath) override;
  TzvResult GetAlias(TzvString& aAlias) override;
  TzvResult sdTableRebuildIndex(const TzvString&, const TzvString&, const TzvString&, int32_t,
                                TzvAbstractTaskInfo*& aTaskInfo) override;
  TzvResult sdTableRestructure(const TzvString&, const TzvString&, TzvDataDictionary*, TzvBaseTableMapperDescriptor*,
                               TzvAbstractTaskInfo*& aTaskInfo) override;
  TzvSqlAbstractCursor* sadCreateResultSet(TzvDataDictionary*, uint32_t) override { return nullptr; }
  TzvIteratorResult sdIterateDictionaries(TzvDictionaryIterator, bool, bool, void*) override {
    return TzvIteratorResult::irContinue;
  }
  TzvResult sadLockTables() override { return 0; }
  TzvResult sadUnlockTables() override { return 0; }
  TzvString sadGetAlias() override { return AliasName; }

  // Table names (compared as given) and their auto-increment values.
  std::set<TzvString> Tables;
  std::map<TzvString, uint32_t> AutoInc;
  TzvString AliasName;
  TzvString PathName;
  bool LastAllowSystem = false;

protected:
  TzvResult adCursorTableStream(TzvAbstractCursor*, bool, const TzvString&, TzvStream*) override;
};

class TzvFakeSession : public TzvAbstractSession {
public:
  ZV_CLASSINFO(TzvClassInfo)
  using TzvAbstractSession::TzvAbstractSession;

  // Aliases are kept in a name -> path map (names ignoring case, checked as alias names). AliasGetList adds a
  // TzvAliasDescriptor per alias when the list owns its objects, else the names only.
  TzvResult AliasAdd(const TzvString& aAlias, const TzvString& aPath, bool aEnforce) override;
  TzvResult AliasDelete(const TzvString& aAlias) override;
  TzvResult AliasModify(const TzvString& aAlias, const TzvString& aNewName, const TzvString& aNewPath,
                        bool aEnforce) override;
  TzvResult AliasGetList(TzvStringList& aList) override;
  TzvResult AliasGetPath(const TzvString& aAlias, TzvString& aPath) override;
  TzvResult PasswordAdd(const TzvString&) override { return 0; }
  TzvResult PasswordRemove(const TzvString&) override { return 0; }
  TzvResult PasswordRemoveAll() override { return 0; }
  TzvResult CloseInactiveFolders() override { return 0; }
  TzvResult CloseInactiveTables() override { return 0; }
  // Opens a TzvFakeDatabase; the alias's path (when known) becomes its path.
  TzvResult DatabaseOpen(TzvAbstractDatabase*& aDatabase, const TzvString& aAliasType, const TzvString& aAlias,
                         TzvAbstractTransContext* aTransContext, TzvOpenMode aOpenMode, TzvShareMode aShareMode,
                         uint32_t aTimeout) override;
  TzvResult TransContextCreate(TzvAbstractTransContext*& aTransContext, uint32_t aTimeout) override;
  TzvResult GetRegisteredClassList(TzvClassListType, TzvStringList& aList) override;

  TzvFakeDatabase* OpenFakeDatabase(const TzvString& aAlias = u"Fake",
                                    TzvAbstractTransContext* aTransContext = nullptr);
  TzvFakeTransContext* CreateFakeTransContext();

  std::map<TzvString, std::pair<TzvString, TzvString>> Aliases; // upper-case name -> (name, path)
  int32_t DatabasesOpened = 0;
};

// Makes SessionOpen of the engine create TzvFakeSession objects.
void zvUseFakeSessions(TzvFakeServerEngine& aEngine);
// A new fake session of the engine (zvUseFakeSessions is applied first); raises when the engine refuses.
TzvFakeSession* zvOpenFakeSession(TzvFakeServerEngine& aEngine, const TzvString& aUserName = u"tester",
                                  const TzvString& aPassword = u"", uint32_t aTimeout = 10000);
