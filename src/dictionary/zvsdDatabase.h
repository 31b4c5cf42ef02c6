#pragma once

// Transaction contexts and databases. A database forwards its transactions to a transaction context, which several
// databases of one session may share; a database opened without one creates its own.

#include <cstdint>
#include <functional>
#include <vector>

#include "zvllStreams.h"
#include "zvllStringList.h"
#include "zvsdDictionaryItem.h"
#include "zvsdSession.h"
#include "zvsdTypes.h"

class TzvAbstractCursor;
class TzvSqlAbstractCursor;
class TzvAbstractStatement;
class TzvDataDictionary;
class TzvFieldDescriptor;
class TzvIndexDescriptor;
class TzvBaseTableMapperDescriptor;
// A source of cursors a database can be given, and the handle that controls the registration. The abstract database
// does not support registering one; the server database asks its sources for names that are not its tables.
class IzvDatabaseCursorSource : public virtual IzvInterface {
public:
  // A new cursor for aTableName, owned by the caller, or nil when the source has none.
  virtual TzvAbstractCursor* CursorOpen(const TzvString& aTableName) = 0;
};
class IzvDatabaseCursorSourceControl : public virtual IzvInterface {
public:
  // Takes the source off its database (again: nothing); answers the database lock's result.
  virtual TzvResult Unregister() = 0;
};

enum class TzvTableScope : uint8_t { tsPersistent = 0, tsTempGlobal = 1, tsTempDatabase = 2, tsTempUnnamed = 3 };
enum class TzvStatementExecDirectPhase : uint8_t {
  sedAlloc = 0,
  sedPrepare = 1,
  sedSetParams = 2,
  sedExec = 3,
  sedGetParams = 4,
  sedFree = 5
};

// The option that lets a database reach system tables.
inline constexpr char16_t zvcAllowSystemTableAccessOption[] = u"ALLOWSYSTEMTABLEACCESS";
// Filter time-out of the cursor that TableStreamRead/Write open.
inline constexpr uint32_t zvcTableStreamFilterTimeout = 500;

// ---- TzvBaseTransContext -------------------------------------------------------------------------------------------

class TzvBaseTransContext : public TzvAbstractTimeoutObject {
public:
  ZV_CLASSINFO(TzvClassInfo)
  using TzvAbstractTimeoutObject::TzvAbstractTimeoutObject;

  virtual TzvResult TransactionStart(bool aFailSafe, bool aSnapShot) = 0;
  virtual TzvResult TransactionStartWith(bool aFailSafe, bool aSnapShot,
                                         const std::vector<TzvAbstractCursor*>& aCursors) = 0;
  virtual TzvResult TransactionCommit() = 0;
  virtual TzvResult TransactionRollback() = 0;
  virtual TzvResult TransactionCorrupted() = 0;
  virtual TzvResult TransactionGetLevel(int32_t& aTransLevel) = 0;
  virtual TzvResult TransactionGetInfo(TzvTransactionInfo& aTransInfo, bool aAllowCached) = 0;
};

// ---- TzvAbstractTransContext ---------------------------------------------------------------------------------------

class TzvAbstractTransContext : public TzvBaseTransContext {
public:
  ZV_CLASSINFO(TzvClassInfo)

  // Joins the session's list of transaction contexts.
  TzvAbstractTransContext(TzvAbstractSession* aSession, uint32_t aTimeout);
  // Rolls back, leaves the session's list and gives every database still attached a new context of its own.
  ~TzvAbstractTransContext() override;

  virtual void atcForceRollback() {}
  // Marks the context failed and rolls back whatever is open.
  virtual void Failed();
  // Not supported here.
  virtual TzvResult SetCacheTransContext(TzvBaseTransContext* aCacheTransContext);

  void AfterConstruction() override;
  void BeforeDestruction() override;
  void PrepareDestroy() override;
  int32_t CreateInstanceFor(const TzvString& aName, const TzvGuid& aClassID, IzvInterface* aOuter,
                            TzvInterfaceID aInterfaceID, TzvRef<IzvInterface>& aInterface) override;
  // Adds "Session" and "AttachedDatabases" ("None", "One" or "Multiple").
  void WriteInfo(IzvExceptionDataContainer* aContainer) override;

  bool IsFailed() const noexcept { return atcFailed; }
  TzvAbstractTransContext* SessionPrev() const noexcept { return atcSessionPrev; }
  TzvAbstractTransContext* SessionNext() const noexcept { return atcSessionNext; }
  int32_t AttachedDatabaseCount();

  // The context's database list (kept by the databases, under atcDatabasesPadlock).
  void atcDatabaseAdd(TzvAbstractDatabase* aDatabase);
  void atcDatabaseRemove(TzvAbstractDatabase* aDatabase);
  // Calls aVisit with each cursor of each database of the context, under the database list's padlock and the
  // database's cursor padlock (aVisit must not open or free cursors).
  void atcForEachCursor(const std::function<void(TzvAbstractServerObject*)>& aVisit);

protected:
  friend class TzvAbstractSession;
  bool atcFailed = false;
  bool atcLockedIncDone = false;
  TzvAbstractTransContext* atcSessionPrev = nullptr;
  TzvAbstractTransContext* atcSessionNext = nullptr;
  TzvPadlock* atcDatabasesPadlock;
  TzvAbstractDatabase* atcDatabasesHead = nullptr;
  TzvAbstractDatabase* atcDatabasesTail = nullptr;
};

// ---- TzvAbstractDatabase -------------------------------------------------------------------------------------------

class TzvAbstractDatabase : public TzvBaseTransContext {
public:
  ZV_CLASSINFO(TzvClassInfo)

  // Without aTransContext the database asks the session for a context of its own.
  TzvAbstractDatabase(TzvAbstractSession* aSession, TzvAbstractTransContext* aTransContext, uint32_t aTimeout);
  ~TzvAbstractDatabase() override;

  // --- transactions: forwarded to the context in use ---
  TzvResult TransactionStart(bool aFailSafe, bool aSnapShot) override;
  TzvResult TransactionStartWith(bool aFailSafe, bool aSnapShot,
                                 const std::vector<TzvAbstractCursor*>& aCursors) override;
  TzvResult TransactionCommit() override;
  TzvResult TransactionRollback() override;
  TzvResult TransactionCorrupted() override;
  TzvResult TransactionGetLevel(int32_t& aTransLevel) override;
  TzvResult TransactionGetInfo(TzvTransactionInfo& aTransInfo, bool aAllowCached) override;

  // --- virtual operations ---
  virtual bool adGetExplicitAllowSystem();
  virtual bool adGetIsCache() { return false; }
  virtual TzvResult SetCacheDatabase(TzvAbstractDatabase* aCacheDatabase);
  virtual TzvResult RegisterCursorSource(IzvDatabaseCursorSource* aSource,
                                         TzvRef<IzvDatabaseCursorSourceControl>& aControl);
  virtual TzvResult TableBuild(bool aOverWrite, const TzvString& aTableName, const TzvString& aPassword,
                               TzvDataDictionary* aDictionary, TzvTableScope aTableScope, bool aAllowSystem) = 0;
  virtual TzvResult TablePack(const TzvString& aTableName, const TzvString& aPassword,
                              TzvAbstractTaskInfo*& aTaskInfo) = 0;
  virtual TzvResult TableBackup(const TzvString& aTableName, const TzvString& aPassword,
                                TzvAbstractDatabase* aTargetDatabase, TzvAbstractTaskInfo*& aTaskInfo) = 0;
  virtual TzvResult TableRebuildIndex(const TzvString& aTableName, const TzvString& aPassword,
                                      const TzvString& aIndexName, int32_t aIndexID,
                                      TzvAbstractTaskInfo*& aTaskInfo) = 0;
  virtual TzvResult TableRestructure(const TzvString& aTableName, const TzvString& aPassword,
                                     TzvDataDictionary* aDictionary, TzvBaseTableMapperDescriptor* aMapperDesc,
                                     bool aAllowSystem, TzvAbstractTaskInfo*& aTaskInfo) = 0;
  virtual TzvResult TableAddField(const TzvString& aTableName, const TzvString& aPassword,
                                  TzvFieldDescriptor* aFieldDesc) = 0;
  virtual TzvResult TableAddIndex(const TzvString& aTableName, const TzvString& aPassword,
                                  TzvIndexDescriptor* aIndexDesc, bool aNewDefault) = 0;
  virtual TzvResult TableDropIndex(const TzvString& aTableName, const TzvString& aPassword, const TzvString& aIndexName,
                                   int32_t aIndexID) = 0;
  virtual TzvResult TableRename(const TzvString& aOldName, const TzvString& aNewName, const TzvString& aPassword) = 0;
  virtual TzvResult TableRecover(const TzvString& aTableName, const TzvString& aPassword,
                                 TzvAbstractTaskInfo*& aTaskInfo) = 0;
  virtual TzvResult TableVerifyChecksum(const TzvString& aTableName, const TzvString& aPassword, bool aRaw,
                                        bool aForceRecheck, TzvAbstractTaskInfo*& aTaskInfo) = 0;
  virtual TzvResult TableDelete(const TzvString& aTableName, const TzvString& aPassword) = 0;
  virtual TzvResult TableEmpty(const TzvString& aTableName, const TzvString& aPassword) = 0;
  virtual TzvResult TableChangePassword(const TzvString& aTableName, const TzvString& aOldPassword,
                                        const TzvString& aNewPassword) = 0;
  virtual TzvResult TableExists(const TzvString& aTableName, const TzvString& aPassword, bool& aExists,
                                bool aAllowSystem) = 0;
  virtual TzvResult TableGetDictionary(const TzvString& aTableName, const TzvString& aPassword,
                                       TzvDataDictionary* aDictionary) = 0;
  virtual TzvResult TableGetList(TzvStringList& aList) = 0;
  virtual TzvResult TableAutoIncGet(const TzvString& aTableName, const TzvString& aPassword, uint32_t& aValue) = 0;
  virtual TzvResult GetChangedTables(TzvStringList& aTables) = 0;
  // Open a read-only (write: read-write) cursor on the table and hand the stream operation to it.
  virtual TzvResult TableStreamRead(const TzvString& aTableName, const TzvString& aPassword,
                                    const TzvString& aStreamName, TzvStream* aStream);
  virtual TzvResult TableStreamWrite(const TzvString& aTableName, const TzvString& aPassword,
                                     const TzvString& aStreamName, TzvStream* aStream);
  virtual TzvResult CursorOpen(TzvAbstractCursor*& aCursor, const TzvString& aTableName, const TzvString& aPassword,
                               TzvOpenMode aOpenMode, TzvShareMode aShareMode, uint32_t aTimeout,
                               const TzvString& aIndexName, int32_t aIndexID, bool aAllowSystem,
                               TzvCursorOpenOptions aOpenOptions, uint32_t aFilterTimeout,
                               TzvStringList* aMarkedBlobs) = 0;
  // Not supported here.
  virtual TzvResult CursorCacheOpen(TzvAbstractCursor*& aCursor, const TzvString& aTableName,
                                    const TzvString& aPassword, TzvOpenMode aOpenMode, TzvShareMode aShareMode,
                                    uint32_t aTimeout, const TzvString& aIndexName, int32_t aIndexID, bool aAllowSystem,
                                    TzvCursorOpenOptions aOpenOptions, uint32_t aFilterTimeout);
  virtual TzvResult StatementAlloc(TzvAbstractStatement*& aStatement, uint32_t aTimeout) = 0;
  virtual TzvResult StatementExecDirect(uint32_t aTimeout, TzvStatementType aStatementType, const TzvString& aQueryText,
                                        TzvStream* aPrepareStream, const TzvSqlParamList& aParams,
                                        TzvStream* aSetParamsStream, TzvAbstractCursor*& aCursor, TzvOpenMode aOpenMode,
                                        TzvStream* aExecStream, TzvStream* aGetParamsStream,
                                        TzvStatementExecDirectPhase& aPhase) = 0;
  virtual TzvResult GetFreespace(int64_t& aFreeSpace) = 0;
  virtual TzvResult GetPath(TzvString& aPath) = 0;
  virtual TzvResult GetAlias(TzvString& aAlias) = 0;

  // --- overrides ---
  // The option parent of a database is its transaction context.
  TzvExtendableServerObject* esoGetParent() override;
  // The value also goes to the owned transaction context.
  void atoSetTimeout(uint32_t aValue) override;
  void AfterConstruction() override;
  void BeforeDestruction() override;
  void PrepareDestroy() override;
  int32_t CreateInstanceFor(const TzvString& aName, const TzvGuid& aClassID, IzvInterface* aOuter,
                            TzvInterfaceID aInterfaceID, TzvRef<IzvInterface>& aInterface) override;
  // Adds "TransContext".
  void WriteInfo(IzvExceptionDataContainer* aContainer) override;

  bool IsCache() { return adGetIsCache(); }
  TzvAbstractTransContext* TransContext() const noexcept { return adTransContext; }
  TzvAbstractTransContext* OwnedTransContext() const noexcept { return adOwnedTransContext; }
  bool ExplicitAllowSystem() { return adGetExplicitAllowSystem(); }
  bool CursorAutoFree() const noexcept { return adCursorAutoFree; }
  void SetCursorAutoFree(bool aValue) noexcept { adCursorAutoFree = aValue; }

  // The cursor list: cursors join as they are created and leave as they are destroyed.
  void adCursorAdd(TzvAbstractServerObject* aCursor);
  void adCursorRemove(TzvAbstractServerObject* aCursor);
  // Whether an entry of the cursor list is a closed copy waiting for its next life (TzvAbstractCursor::Parked).
  static bool adParked(const TzvAbstractServerObject* aCursor) noexcept;
  // The cursors of this database that are open: a closed copy waiting for its next life is not one (see
  // TzvAbstractCursor::Parked).
  int32_t CursorCount();
  // The statement list (kept by the statements, under adStatementsPadlock).
  void adStatementAdd(TzvAbstractStatement* aStatement);
  void adStatementRemove(TzvAbstractStatement* aStatement);
  int32_t StatementCount();

  // Called by a transaction context that is being destroyed while this database still uses it: take a new context
  // of its own from the session.
  void adDetachTransContext();

protected:
  friend class TzvAbstractSession;
  friend class TzvAbstractTransContext;
  // Runs the stream operation of TableStreamRead/Write on the opened cursor and frees the cursor.
  virtual TzvResult adCursorTableStream(TzvAbstractCursor* aCursor, bool aWrite, const TzvString& aStreamName,
                                        TzvStream* aStream);

  TzvAbstractDatabase* adSessionPrev = nullptr;
  TzvAbstractDatabase* adSessionNext = nullptr;
  TzvAbstractTransContext* adTransContext = nullptr;
  TzvAbstractTransContext* adOwnedTransContext = nullptr;
  TzvAbstractDatabase* adTransContextPrev = nullptr;
  TzvAbstractDatabase* adTransContextNext = nullptr;
  TzvPadlock* adCursorsPadlock;
  // Every cursor of the database from its construction to its destruction, a parked one included: a walker passes
  // over the parked ones (adParked) as over cursors that are gone.
  std::vector<TzvAbstractServerObject*> adCursors;
  bool adCursorAutoFree = false;
  TzvPadlock* adStatementsPadlock;
  TzvAbstractStatement* adStatementsHead = nullptr;
  TzvAbstractStatement* adStatementsTail = nullptr;
  bool adLockedIncDone = false;

private:
  TzvResult adTableStream(const TzvString& aTableName, const TzvString& aPassword, const TzvString& aStreamName,
                          TzvStream* aStream, bool aWrite);
};

// ---- TzvSqlAbstractDatabase ----------------------------------------------------------------------------------------

class TzvSqlAbstractDatabase : public TzvAbstractDatabase {
public:
  ZV_CLASSINFO(TzvClassInfo)
  using TzvAbstractDatabase::TzvAbstractDatabase;

  virtual TzvString sadGetAlias() { return {}; }
  virtual TzvResult sdTableRebuildIndex(const TzvString& aTableName, const TzvString& aPassword,
                                        const TzvString& aIndexName, int32_t aIndexID,
                                        TzvAbstractTaskInfo*& aTaskInfo) = 0;
  virtual TzvResult sdTableRestructure(const TzvString& aTableName, const TzvString& aPassword,
                                       TzvDataDictionary* aDictionary, TzvBaseTableMapperDescriptor* aMapperDesc,
                                       TzvAbstractTaskInfo*& aTaskInfo) = 0;
  virtual TzvSqlAbstractCursor* sadCreateResultSet(TzvDataDictionary* aDictionary, uint32_t aTimeout) = 0;
  virtual TzvIteratorResult sdIterateDictionaries(TzvDictionaryIterator aIterator, bool aAllowSystem, bool aIgnoreError,
                                                  void* aCookie) = 0;
  virtual TzvResult sadLockTables() = 0;
  virtual TzvResult sadUnlockTables() = 0;

  uint32_t LastAutoInc() const noexcept { return sadLastAutoInc; }
  void SetLastAutoInc(uint32_t aValue) noexcept { sadLastAutoInc = aValue; }
  TzvOpenMode OpenMode() const noexcept { return sdOpenMode; }
  void SetOpenMode(TzvOpenMode aValue) noexcept { sdOpenMode = aValue; }
  TzvShareMode ShareMode() const noexcept { return sdShareMode; }
  void SetShareMode(TzvShareMode aValue) noexcept { sdShareMode = aValue; }
  TzvSqlAbstractDatabase* MasterDatabase() const noexcept { return sadMasterDatabase; }
  void SetMasterDatabase(TzvSqlAbstractDatabase* aValue) noexcept { sadMasterDatabase = aValue; }
  TzvString Alias() { return sadGetAlias(); }

protected:
  uint32_t sadLastAutoInc = 0;
  TzvOpenMode sdOpenMode = TzvOpenMode::omReadOnly;
  TzvShareMode sdShareMode = TzvShareMode::smShared;
  TzvSqlAbstractDatabase* sadMasterDatabase = nullptr;
};
