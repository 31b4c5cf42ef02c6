// A session's open database on a server folder, with the table mapper that holds its own temporary ("##") tables
// and the registered cursor sources.
//
// A database joins its folder's database list as it is created (running the folder's one-time journal check for the
// first one) and leaves it as it is destroyed; the folder re-judges its inactivity each time. Statements are
// allocated by the engine's SQL engine.
#pragma once

#include <mutex>

#include <atomic>
#include <functional>
#include <cstdint>

#include "zvllStringList.h"
#include "zvllTypes.h"
#include "zvsdDatabase.h"
#include "zvsdStatement.h"
#include "zvsrServerFolder.h"

class TzvServerEngine;
class TzvServerSession;
class TzvServerDatabase;
class TzvBlobLinkHandler;
class TzvServerRootTable;
class TzvServerBaseTable;
class TzvServerTableCursor;
class TzvServerTaskInfo;


// The journal check (zvRegisterJournalCheck, zvFindJournalCheck) lives beside the journal engine base.

// ---- the table mapper ----------------------------------------------------------------------------------------------

class IzvTableMapper : public virtual IzvInterface {
public:
  // Takes the mapper's padlock and answers the list (names -> TzvServerRootTable objects).
  virtual TzvStringList& LockList() = 0;
  virtual void UnlockList() = 0;
  virtual bool HasTable(const TzvString& aName) = 0;
  // The list without locking.
  virtual TzvStringList& GetList() = 0;
};

// The database-scope temporary tables of a database (and of the private databases that share its mapper): a sorted
// list without duplicates. The tables are freed, the last first, when the last reference goes.
class TzvTableMapper : public TzvInterfacedObject, public IzvTableMapper {
public:
  TzvTableMapper();
  ~TzvTableMapper() override;

  TzvStringList& LockList() override;
  void UnlockList() override;
  bool HasTable(const TzvString& aName) override;
  TzvStringList& GetList() override { return tmMappings; }

  int32_t _AddRef() override { return TzvInterfacedObject::_AddRef(); }
  int32_t _Release() override { return TzvInterfacedObject::_Release(); }

private:
  TzvStringList tmMappings;
  TzvPadlock tmPadlock;
};

// ---- cursor sources ------------------------------------------------------------------------------------------------

// One cursor source registered with a database; lives as long as the caller holds its control interface.
class TzvServerDatabaseCursorSourceContainer : public TzvInterfacedObject, public IzvDatabaseCursorSourceControl {
public:
  // Appends itself to the database's source list (under the database's lock).
  TzvServerDatabaseCursorSourceContainer(TzvServerDatabase* aDatabase, IzvDatabaseCursorSource* aSource);
  // Unregisters.
  ~TzvServerDatabaseCursorSourceContainer() override;

  TzvResult Unregister() override;
  int32_t _AddRef() override { return TzvInterfacedObject::_AddRef(); }
  int32_t _Release() override { return TzvInterfacedObject::_Release(); }

private:
  friend class TzvServerDatabase;
  TzvRef<IzvSimpleLock> cscLock;
  TzvServerDatabase* cscDatabase;
  TzvServerDatabaseCursorSourceContainer* cscDatabasePrev = nullptr;
  TzvServerDatabaseCursorSourceContainer* cscDatabaseNext = nullptr;
  TzvRef<IzvDatabaseCursorSource> cscSource;
};

// ---- the database --------------------------------------------------------------------------------------------------

class TzvServerDatabase : public TzvSqlAbstractDatabase {
public:
  ZV_CLASSINFO(TzvClassInfo)

  TzvServerDatabase(TzvServerSession* aSession, TzvAbstractTransContext* aTransContext, const TzvString& aAlias,
                    TzvServerFolder* aFolder, uint32_t aTimeout, TzvOpenMode aOpenMode,
                    TzvShareMode aShareMode);
  ~TzvServerDatabase() override;

  // --- tables: operations of other units answer 12289 here ---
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
  // TableAddIndex and TableDropIndex on a cursor of this database that the caller holds open on the table (the SQL
  // layer's table proxies, whose own cursor would make a second, exclusive open fail): the same folder, rights and
  // extender checks, then the cursor's structure change. The caller holds the session lock and its deadline.
  TzvResult TableAddIndexOn(TzvServerTableCursor* aCursor, TzvIndexDescriptor* aIndexDesc, bool aNewDefault);
  TzvResult TableDropIndexOn(TzvServerTableCursor* aCursor, const TzvString& aIndexName, int32_t aIndexID);
  TzvResult TableRename(const TzvString&, const TzvString&, const TzvString&) override;
  TzvResult TableRecover(const TzvString&, const TzvString&, TzvAbstractTaskInfo*& aTaskInfo) override;
  TzvResult TableVerifyChecksum(const TzvString&, const TzvString&, bool, bool,
                                TzvAbstractTaskInfo*& aTaskInfo) override;
  TzvResult TableDelete(const TzvString&, const TzvString&) override;
  TzvResult TableEmpty(const TzvString&, const TzvString&) override;
  TzvResult TableChangePassword(const TzvString&, const TzvString&, const TzvString&) override;
  TzvResult TableExists(const TzvString&, const TzvString&, bool& aExists, bool) override;
  TzvResult TableGetDictionary(const TzvString&, const TzvString&, TzvDataDictionary*) override;
  TzvResult TableGetList(TzvStringList& aList) override;
  TzvResult TableAutoIncGet(const TzvString&, const TzvString&, uint32_t& aValue) override;
  TzvResult GetChangedTables(TzvStringList& aTables) override;
  TzvResult sdTableRebuildIndex(const TzvString&, const TzvString&, const TzvString&, int32_t,
                                TzvAbstractTaskInfo*& aTaskInfo) override;
  TzvResult sdTableRestructure(const TzvString&, const TzvString&, TzvDataDictionary*, TzvBaseTableMapperDescriptor*,
                               TzvAbstractTaskInfo*& aTaskInfo) override;
  TzvSqlAbstractCursor* sadCreateResultSet(TzvDataDictionary*, uint32_t) override;
  TzvIteratorResult sdIterateDictionaries(TzvDictionaryIterator, bool, bool, void*) override;

  // --- cursors ---
  // Name check, cache-mode check, deadline and session lock; a name that is no table goes to the cursor sources.
  TzvResult CursorOpen(TzvAbstractCursor*& aCursor, const TzvString& aTableName, const TzvString& aPassword,
                       TzvOpenMode aOpenMode, TzvShareMode aShareMode, uint32_t aTimeout, const TzvString& aIndexName,
                       int32_t aIndexID, bool aAllowSystem, TzvCursorOpenOptions aOpenOptions, uint32_t aFilterTimeout,
                       TzvStringList* aMarkedBlobs) override;
  TzvResult CursorCacheOpen(TzvAbstractCursor*& aCursor, const TzvString& aTableName, const TzvString& aPassword,
                            TzvOpenMode aOpenMode, TzvShareMode aShareMode, uint32_t aTimeout,
                            const TzvString& aIndexName, int32_t aIndexID, bool aAllowSystem,
                            TzvCursorOpenOptions aOpenOptions, uint32_t aFilterTimeout) override;
  TzvResult RegisterCursorSource(IzvDatabaseCursorSource* aSource,
                                 TzvRef<IzvDatabaseCursorSourceControl>& aControl) override;

  // --- statements ---
  TzvResult StatementAlloc(TzvAbstractStatement*& aStatement, uint32_t aTimeout) override;
  TzvResult StatementExecDirect(uint32_t aTimeout, TzvStatementType aStatementType, const TzvString& aQueryText,
                                TzvStream* aPrepareStream, const TzvSqlParamList& aParams,
                                TzvStream* aSetParamsStream, TzvAbstractCursor*& aCursor, TzvOpenMode aOpenMode,
                                TzvStream* aExecStream, TzvStream* aGetParamsStream,
                                TzvStatementExecDirectPhase& aPhase) override;

  // --- folder ---
  // Kilobytes available to the caller on the folder's volume; 11047 when they cannot be read or the folder is in
  // memory.
  TzvResult GetFreespace(int64_t& aFreeSpace) override;
  TzvResult GetPath(TzvString& aPath) override;
  TzvResult GetAlias(TzvString& aAlias) override;
  TzvString sadGetAlias() override { return sdAlias; }
  bool adGetIsCache() override { return sdIsCache; }
  TzvResult sadLockTables() override;
  TzvResult sadUnlockTables() override;

  // --- overrides ---
  // "<Folder>" hands the rest of the name to the folder (the folder is not an engine object: E_NOINTERFACE).
  int32_t CreateInstanceFor(const TzvString& aName, const TzvGuid& aClassID, IzvInterface* aOuter,
                            TzvInterfaceID aInterfaceID, TzvRef<IzvInterface>& aInterface) override;
  int32_t asoQueryInterfaceForClass(const TzvGuid& aClassID, IzvInterface* aOuter, TzvInterfaceID aInterfaceID,
                                    TzvRef<IzvInterface>& aInterface) override;
  // Options set on the folder apply to every database on it.
  TzvResult esoOptionGetParent(const TzvString& aName, TzvString& aValue) override;
  TzvResult esoOptionListParent(TzvStringList& aList) override;
  // Adds "Alias", "Folder", "OpenMode" and "ShareMode".
  void WriteInfo(IzvExceptionDataContainer* aContainer) override;

  // --- workers ---
  TzvResult sdStatementAlloc(TzvAbstractStatement*& aStatement, uint32_t aTimeout);
  TzvResult sdStatementExecDirect(TzvStatementType aStatementType, const TzvString& aQueryText,
                                  TzvStream* aPrepareStream, const TzvSqlParamList& aParams,
                                  TzvStream* aSetParamsStream, TzvAbstractCursor*& aCursor, TzvOpenMode aOpenMode,
                                  TzvStream* aExecStream, TzvStream* aGetParamsStream,
                                  TzvStatementExecDirectPhase& aPhase);
  // The first registered source's cursor for aTableName: aCursor and aResult 0; else nil and aResult unchanged.
  void sdCursorSourceOpen(TzvAbstractCursor*& aCursor, const TzvString& aTableName, TzvResult& aResult);
  // Finds the table: a "##" table of the mapper first, then the folder's open tables, else opens the root table's
  // files (read-write and exclusive; a table held by readers read-only and share-read on the second try). "T:C"
  // answers the child C of T. aIsReadOnly tells whether the passwords or the files allow reading only.
  TzvResult sdGetTable(TzvServerBaseTable*& aTable, const TzvString& aTableName, const TzvString& aPassword,
                       bool aForServer, bool& aIsReadOnly, bool aInternal, bool aIsCache);
  // Opens a table cursor: the read-only database check, the table (or a cursor source for a name that is no table),
  // the share check against the table's open cursors (once more after idle cursors were asked to close), the table's
  // read-only check and the cursor itself; a cursor without any table right is refused with 10498.
  TzvResult sdCursorOpen(TzvAbstractCursor*& aCursor, const TzvString& aTableName, const TzvString& aPassword,
                         bool aForServer, TzvOpenMode aOpenMode, TzvShareMode aShareMode, bool aIgnoreExcl,
                         uint32_t aTimeout, const TzvString& aIndexName, int32_t aIndexID, bool aInternal,
                         bool aIsCache);
  // The session's passwords for a table of this database, plus aPassword, into aPasswords; a non-zero answer of the
  // session's extenders (the user's stored passwords could not be looked up) stops the caller.
  TzvResult sdBuildPasswords(const TzvString& aTableName, const TzvString& aPassword, TzvUnicodeStrings& aPasswords);

  // Raised by one whenever the folder's structure generation moved since the last look.
  int32_t StructureGeneration();

  // --- table workers (zvsrServerDatabaseTables.cpp): no deadline and no session lock of their own ---
  // "##" names live in the mapper of this database; any other name is built by the folder. A persistent scope
  // turns global temporary on an in-memory folder or for a "<" name, database-scope for a "##" name.
  TzvResult sdTableBuild(bool aOverWrite, const TzvString& aTableName, const TzvString& aPassword,
                         TzvDataDictionary* aDictionary, TzvTableScope aTableScope);
  TzvResult sdTableDelete(const TzvString& aTableName, const TzvString& aPassword);
  // 0 when the table exists, 8712 when not; "parent:child" opens the parent to resolve the child.
  TzvResult sdTableExists(const TzvString& aTableName, const TzvString& aPassword, bool aForServer);
  TzvResult sdTableGetDictionary(const TzvString& aTableName, const TzvString& aPassword,
                                 TzvDataDictionary* aDictionary);
  // The folder's tables and the mapped ones, sorted, without the names the root-name check refuses.
  TzvResult sdTableGetList(TzvStringList& aList, bool aAllowSystem);
  // Renames, then stores the new name in the table's "$TableName" stream through an internal exclusive cursor.
  TzvResult sdTableRename(const TzvString& aOldName, const TzvString& aNewName, const TzvString& aPassword);
  TzvResult sdTableEmpty(const TzvString& aTableName, const TzvString& aPassword);
  // The names of the tables whose dictionary requires a pack (unreadable tables are skipped).
  TzvResult sdTablesRequiringPack(TzvUnicodeStrings& aList);

  TzvServerFolder* Folder() const noexcept { return sdFolder; }
  TzvServerEngine* sdServerEngine() const noexcept;
  TzvServerDatabase* FolderNext() const noexcept { return sdFolderNext; }
  TzvLSN LastCheckLSN() const noexcept { return sdLastCheckLSN; }
  const TzvRef<IzvTableMapper>& Tables() const noexcept { return sdTables; }
  int32_t CursorSourceCount();
  // The database's BLOB link handler (one per database, made on first use, freed with the database); every BLOB
  // handler of a table cursor of this database reads links through it.
  TzvBlobLinkHandler* sdBlobLinkHandler();
  // CursorOpen with system tables allowed for the server's own code (the system database): the cursor is internal,
  // so it may name the BLOBs of records that carry no reference number by their numbers alone. Never for clients.
  TzvResult sdInternalCursorOpen(TzvAbstractCursor*& aCursor, const TzvString& aTableName, TzvOpenMode aOpenMode,
                                 TzvShareMode aShareMode, uint32_t aTimeout);

  // --- maintenance tasks (zvsrServerDatabaseTasks.cpp) ---
  TzvResult sdTableVerifyChecksum(const TzvString& aTableName, const TzvString& aPassword, bool aRaw,
                                  bool aForceRecheck, TzvAbstractTaskInfo*& aTaskInfo);

private:
  friend class TzvServerDatabaseCursorSourceContainer;
  // The copying tasks open the cursors of nested tables the way the preparations open theirs.
  friend class TzvServerRestructureContainer;
  friend class TzvServerRecoverContainer;
  // The private second database of a maintenance task: on this folder, with this database's alias, time-out, share
  // and open modes, share checking off, aTransContext (nil: its own), and this database's table mapper.
  TzvResult sdOpenPrivateDatabase(TzvServerDatabase*& aDatabase, TzvAbstractTransContext* aTransContext);
  // The public frame of the maintenance operations: deadline and session lock around aPrepare; a task prepared
  // with a non-zero result is freed; a good one is started after the lock is released and handed out.
  TzvResult sdTaskFrame(TzvAbstractTaskInfo*& aTaskInfo, const TzvString& aOperation,
                        const std::function<TzvResult(TzvServerTaskInfo*&)>& aPrepare);
  friend class TzvServerFolder;
  void sdJoinFolder();
  // Deadline and session lock around sdCursorOpen; a filter time-out other than 500 goes to the new cursor.
  TzvResult sdLockedCursorOpen(TzvAbstractCursor*& aCursor, const TzvString& aTableName, const TzvString& aPassword,
                               TzvOpenMode aOpenMode, TzvShareMode aShareMode, uint32_t aTimeout,
                               const TzvString& aIndexName, int32_t aIndexID, uint32_t aFilterTimeout, bool aIsCache);
  void sdLeaveFolder() noexcept;
  // A structure change: with aResult 0 and names that are not empty and do not begin with a blank, the generation
  // is raised and the folder's value taken; a blank name only takes the folder's move the operation made itself
  // (aFolderBefore), so internal tables do not make callers think the structure changed.
  void sdStructureChanged(TzvResult aResult, int32_t aFolderBefore, const TzvString& aName,
                          const TzvString& aName2 = u"x");
  // The closing attempt with keep-in-memory ignored and closing requested; True when the table was freed.
  bool sdTryCloseTable(TzvServerRootTable* aTable);
  // The checks and the cursor's change of TableAddIndex / TableDropIndex.
  TzvResult sdIndexChange(TzvServerTableCursor* aCursor, TzvEngineAction aAction, const TzvEngineArgs& aBefore,
                          const TzvEngineArgs& aAfter, const std::function<TzvResult()>& aChange);
  TzvResult sdAddIndexOn(TzvServerTableCursor* aCursor, const TzvString& aTableName, TzvIndexDescriptor* aIndexDesc,
                         bool aNewDefault);
  TzvResult sdDropIndexOn(TzvServerTableCursor* aCursor, const TzvString& aTableName, const TzvString& aIndexName,
                          int32_t aIndexID);
  // Opens the table cursor of a table operation (nil and the open's result on failure); an internal one ignores
  // the security checks.
  TzvResult sdOpenTableCursor(TzvServerTableCursor*& aCursor, const TzvString& aTableName,
                              const TzvString& aPassword, TzvOpenMode aOpenMode, TzvShareMode aShareMode,
                              uint32_t aTimeout, bool aInternal);

  TzvString sdAlias;
  TzvServerFolder* sdFolder;
  TzvRef<IzvTableMapper> sdTables;
  bool sdIsCache;
  bool sdJoined = false;
  TzvServerDatabase* sdFolderPrev = nullptr;
  TzvServerDatabase* sdFolderNext = nullptr;
  TzvServerDatabaseCursorSourceContainer* sdCursorSourceHead = nullptr;
  TzvServerDatabaseCursorSourceContainer* sdCursorSourceTail = nullptr;
  TzvLSN sdLastCheckLSN = 0;
  int32_t sdStructureGeneration = 0;
  int32_t sdFolderStructureGeneration = 0;
  std::atomic<TzvBlobLinkHandler*> sdLinkHandler{nullptr};
  std::mutex sdLinkHandlerLock;
};

// ---- the statement -------------------------------------------------------------------------------------------------

// The statement of a server database: the public operations set the deadline, take the session lock and call the
// SQL engine's implementation (the ss operations); Exec keeps the engine's statement counters.
// A SetParams that fails may have set some of its values and not the others, so the statement's parameters are in
// doubt: until a SetParams succeeds or a Prepare does, Exec runs nothing and answers that failure's code again (9986
// when the set raised, or when its request was refused before it reached the statement: ParamsRefused; the refusal's
// own code when the session lock refused the set, as while another thread of the session holds it). A client may thus
// write a statement's parameters and its execution together: a failed set never lets the execution change rows with
// the values of an earlier set.
class TzvServerStatement : public TzvAbstractStatement {
public:
  ZV_CLASSINFO(TzvClassInfo)
  TzvServerStatement(TzvAbstractDatabase* aDatabase, uint32_t aTimeout);

  virtual TzvResult ssPrepare(TzvStatementType aStatementType, const TzvString& aQueryText, TzvStream* aStream) = 0;
  virtual TzvResult ssExec(TzvAbstractCursor*& aCursor, TzvOpenMode aOpenMode, TzvStream* aStream) = 0;
  virtual TzvResult ssSetParams(const TzvSqlParamList& aParams, TzvStream* aStream) = 0;
  virtual TzvResult ssGetParams(const TzvSqlParamList& aParams, TzvStream* aStream) = 0;

  TzvResult Prepare(TzvStatementType aStatementType, const TzvString& aQueryText, TzvStream* aStream) override;
  TzvResult Exec(TzvAbstractCursor*& aCursor, TzvOpenMode aOpenMode, TzvStream* aStream) override;
  TzvResult SetParams(const TzvSqlParamList& aParams, TzvStream* aStream) override;
  TzvResult GetParams(const TzvSqlParamList& aParams, TzvStream* aStream) override;
  void ParamsRefused(TzvResult aResult) override;

  // ssExec between the engine's counters: executing raised around the call, executed raised after a return.
  TzvResult ssCountedExec(TzvAbstractCursor*& aCursor, TzvOpenMode aOpenMode, TzvStream* aStream);

private:
  template <class F> TzvResult ssLocked(F&& aCall);

  // The code of the last SetParams when it failed (or was refused) and no SetParams or Prepare succeeded since; 0
  // otherwise.
  std::atomic<TzvResult> ssParamsFailure{0};
};
