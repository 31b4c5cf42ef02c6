// The base of the engine's cursors. It turns the public cursor operations of the abstract interface into calls of
// lock-free workers (sbc...) that the descendants implement, and owns what every cursor kind shares: the transaction
// context, the read-only and write-only states, the insert options, the default-value and validation handlers, the
// record filter and the key filter with the filter time limit, the lock-failure text, the BLOB-read snapshot and the
// record batch.
//
// The filter time limit reads the process tick count (zvGetTickCount64), whose source tests may replace, and the
// thread's request deadline, which counts on the same clock.
//
// Every public operation runs one frame (sbcRun): an optional read-only or write-only guard that answers without the
// frame; the thread's request deadline armed from the cursor's time-out; the session lock (its refusals pass to the
// caller); the worker, optionally between sbcBeginContentLock and sbcEndContentLock; exceptions converted to result
// codes for the operations marked converted; and the session lock released with the result on every path, which turns
// a result of 0 into 15461 when the session was cancelled meanwhile. The SQL layer calls the workers directly under
// the session lock it already holds.
#pragma once

#include <cstdint>
#include <memory>

#include "zvsdCursor.h"
#include "zvsrFileHandling.h"

class TzvBaseTransaction;
class TzvServerTransaction;
class TzvDefaultValueHandler;
class TzvValidationsHandler;

// What a server cursor needs of its database's transaction context: the context's current transaction (read anew on
// every call, never cached, so that a cursor always sees the transaction the context holds now) and the lock-free
// start and rollback workers. The server transaction context implements it; a database whose context does not is
// refused when a server cursor is created on it.
class IzvServerCursorTransContext {
public:
  virtual ~IzvServerCursorTransContext() = default;
  // The context's current transaction, nil when none.
  virtual TzvBaseTransaction* sctCurrentTransaction() noexcept = 0;
  // The same transaction when it is a server transaction (the only kind that holds table links), nil when there is
  // none or it is of another kind. The default tests the type; the server context knows it and answers directly.
  virtual TzvServerTransaction* sctCurrentServerTransaction() noexcept;
  // Starts a transaction (or a nested level) without the session lock; the result code. aNoMoreNested marks the new
  // level so that further starts inside it only count virtual steps; aOverrideSecurity skips the security check of
  // the start (internal cursors: result sets and unnamed tables).
  virtual TzvResult sctTransactionStart(bool aFailSafe, bool aSnapShot, bool aNoMoreNested = false,
                                        bool aOverrideSecurity = false) = 0;
  // The same start; aOverrideForceFailsafe lets the new transaction skip a fail-safe mode the context forces (work on
  // temporary tables that need no durable journal). Contexts without such a mode ignore it.
  virtual TzvResult sctTransactionStartEx(bool aFailSafe, bool aSnapShot, bool aOverrideForceFailsafe,
                                          bool aNoMoreNested, bool aOverrideSecurity) {
    (void)aOverrideForceFailsafe;
    return sctTransactionStart(aFailSafe, aSnapShot, aNoMoreNested, aOverrideSecurity);
  }
  // Commits the innermost level without the session lock; the result code.
  virtual TzvResult sctTransactionCommit() = 0;
  // Rolls the innermost level back without the session lock; the result code.
  virtual TzvResult sctTransactionRollback() = 0;
  // Marks the current transaction corrupted, so that its commit fails with 15443 (a change that could not undo its
  // own failure); nothing without a transaction.
  virtual void sctTransactionMarkCorrupted() noexcept = 0;
  // Whether the current transaction asks every record change to run in a level of its own.
  virtual bool sctForceNested() noexcept = 0;
};

// The current transaction of a database's transaction context as a server cursor sees it (nil without one, or when
// the context cannot serve server cursors).
TzvBaseTransaction* zvCurrentTransactionOf(TzvAbstractTransContext* aContext) noexcept;

// The default time a filter may take per operation.
inline constexpr uint32_t zvcDefaultFilterTimeout = 500;
// The capacity of a record batch without a size limit.
inline constexpr int64_t zvcUnlimitedBatchCapacity = 0x80000;
// The length word of a BLOB block whose length could not be read: error bit and 4 data bytes (the result code).
inline constexpr uint32_t zvcBatchBlobErrorLength = 0x80000004u;

class TzvServerBaseCursor : public TzvSqlAbstractCursor {
public:
  ZV_CLASSINFO(TzvClassInfo)

  // The database's transaction context must be a server transaction context or implement
  // IzvServerCursorTransContext (else 9990 is raised). Creates the
  // server-side default-value and validations handlers unless the cursor is a cache cursor (aIsCache), initialises
  // the record information and gives a table with BLOB fields the BLOB-cancel capability.
  TzvServerBaseCursor(TzvAbstractDatabase* aDatabase, uint32_t aTimeout, TzvOpenMode aOpenMode, bool aIsCache = false);
  // Frees the task info, filters, handlers and the lock failure reason.
  ~TzvServerBaseCursor() override;
  // The transaction-context link lives inside the cursor and points into it: never copied.
  TzvServerBaseCursor(const TzvServerBaseCursor&) = delete;
  TzvServerBaseCursor& operator=(const TzvServerBaseCursor&) = delete;

  // --- virtual operations introduced here ---
  virtual void sbcBeginReadOrgOverride() { ++sbcReadOrgOverride; }
  virtual void sbcEndReadOrgOverride() { --sbcReadOrgOverride; }
  // 12289 "sbcRenameField is not supported by <class>".
  virtual TzvResult sbcRenameField(int32_t aFieldNo, const TzvString& aNewName);
  virtual TzvResult sbcBeginContentLock(bool aExclusive, bool aConditional, bool aInternal) = 0;
  virtual void sbcEndContentLock() = 0;
  // The current transaction's state check, 0 without a transaction.
  virtual TzvResult sbcCheckTransactionState();
  virtual TzvResult sbcSetToCursor(TzvAbstractCursor* aCursor) = 0;
  virtual TzvResult sbcSetToFilter(TzvBaseFilterEngine* aFilter, TzvBaseFilterEngine* aKeyFilter, bool aForward) = 0;
  virtual TzvResult sbcGetBookmark(PzvBookmarkBuffer aBookmark, uint32_t aSize) = 0;
  // 12289 here.
  virtual TzvResult sbcGetBookmarkCache(PzvBookmarkBuffer aBookmark, uint32_t aSize);
  virtual TzvResult sbcCompareBookmarks(PzvBookmarkBuffer aBookmark1, PzvBookmarkBuffer aBookmark2, uint32_t aSize,
                                        TzvValueRelationship& aCompResult) = 0;
  virtual TzvResult sbcSetToBookmark(PzvBookmarkBuffer aBookmark, uint32_t aSize, bool aIsCache) = 0;
  virtual TzvResult sbcBookmarkAsVariant(PzvBookmarkBuffer aBookmark, uint32_t aSize, TzvVariant& aVariant) = 0;
  virtual TzvResult sbcRecNoGet(uint32_t& aRecNo, bool aFlipOrder) = 0;
  virtual TzvResult sbcRecNoSet(uint32_t aRecNo, bool aFlipOrder) = 0;
  virtual TzvResult sbcRecordIsLocked(TzvLockType aLockType, TzvLockPresent& aLockPresent) = 0;
  virtual TzvResult sbcRecordLockRelease(bool aAllLocks, bool aCancelBlobs) = 0;
  virtual TzvResult sbcAutoIncSet(uint32_t aValue) = 0;
  virtual void sbcAutoIncSetDirect(uint32_t aValue) = 0;
  // The fields source of key filters: the current index's key fields.
  virtual IzvFieldsSource* sbcGetKeyFieldsSource() = 0;
  // Creates the key filter engine on the key fields source and adds it (never activated); 0.
  virtual TzvResult sbcKeyFilterAddCustom(TzvBaseFilterDescriptor* aKeyFilter, TzvKeyFilterID& aKeyFilterID);
  virtual TzvResult sbcSetToKey(TzvSearchKeyAction aSearchAction, int32_t aFieldCount, int32_t aPartialLen,
                                bool aDirectKey, PzvKeyOrRecordBuffer aKeyData) = 0;
  virtual TzvResult sbcRecordGetForKey(int32_t aFieldCount, int32_t aPartialLen, bool aDirectKey,
                                       PzvKeyOrRecordBuffer aKeyData, PzvRecordBuffer aData, bool aMatchFirst,
                                       bool aFirstCall) = 0;
  virtual TzvResult sbcRecordGetForKeyBatch(int32_t aCutoffSize, TzvRecordGetBatchExOptions aOptions,
                                            TzvBatchStreamAccess*& aAccess, const TzvDataSetKeyBufferArray& aKeys,
                                            bool aMatchFirst, bool aFirstCall) = 0;
  virtual TzvResult sbcCompareKeys(int32_t aFieldCount, int32_t aPartialLen, bool aDirectKey1,
                                   PzvKeyOrRecordBuffer aKeyData1, bool aDirectKey2, PzvKeyOrRecordBuffer aKeyData2,
                                   TzvValueRelationship& aResult) = 0;
  virtual TzvResult sbcBlobsCancel(TzvRefNr aRefNr) = 0;
  virtual TzvResult sbcBlobCreate(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr& aBlobNr) = 0;
  // The file name comes from a client: the implementation confines it to its configured folder.
  virtual TzvResult sbcBlobCreateFile(const TzvRecID& aRecID, int32_t aFieldNo, const TzvString& aFileName,
                                      TzvBlobNr& aBlobNr) = 0;
  virtual TzvResult sbcBlobFree(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr) = 0;
  // 12289 here.
  virtual TzvResult sbcBlobAddToCache(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr, uint32_t aLen,
                                      const void* aBlob);
  virtual TzvResult sbcBlobModified(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr,
                                    bool& aModified) = 0;
  virtual TzvResult sbcTableStreamGetList(TzvStringList& aStreams, bool aInternal) = 0;
  virtual TzvResult sbcTableStreamWrite(const TzvString& aName, TzvStream* aStream, bool aInternal) = 0;
  virtual TzvResult sbcTableStreamRead(const TzvString& aName, TzvStream* aStream, bool aInternal) = 0;
  virtual TzvResult sbcTableStreamDelete(const TzvString& aName, bool aInternal) = 0;
  virtual TzvLockPresent sbcTableIsLocked(TzvLockType aLockType) = 0;
  virtual TzvResult sbcTableLockAcquire(TzvLockType aLockType) = 0;
  virtual TzvResult sbcTableLockRelease(TzvLockType aLockType, bool aAllLocks) = 0;

  // --- overrides of the ancestors ---
  // Adds "OpenMode", "IsReadOnly", "IsWriteOnly", "IsResultSet", "IsUnnamed", "UseNestedTransaction", "Filter" and
  // "KeyFilter".
  void WriteInfo(IzvExceptionDataContainer* aContainer) override;
  // "INSERT_OPTIONS_SETDEFAULT", "..._SETAUTOINC", "..._VALIDATE", "..._MODIFYIFFOUND" (any case): on for "True"
  // (any case), off for any other value.
  void esoOptionChanged(const TzvString& aName, const TzvString& aValue) override;
  void PrepareDestroy() override;
  // No extenders while the calling thread opens a table for recovery.
  bool esoSupportsExtenders() override;
  // A table below dictionary version 2 makes a writable cursor read-only (12040); then the cursor goes to the begin.
  void AfterConstruction() override;
  // True when the cursor has no current transaction.
  bool acSnapshotRequiredForBlobRead(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr,
                                     bool aReadOrg) override;
  // Starts a snapshot transaction marked for BLOB reads.
  TzvResult acTransactionStartForBlobReadSnapshoted() override;
  // Rolls back only a transaction marked snapshot and for BLOB reads; otherwise 10257.
  TzvResult acTransactionRollbackForBlobReadSnapshoted() override;
  void RequestNestedTransactions() override { sbcUseNestedTransaction = true; }
  // The inherited clear, then the client-side insert defaults (the handler is created on first use).
  void RecordBufferClear(PzvRecordBuffer aBuffer) override;
  void sbcMarkReadonly() override { sbcIsReadOnly = true; }
  // The base batch over sbcRecordGetNext / sbcRecordGetPrior.
  TzvResult sbcRecordGetBatch(int32_t aCutoffSize, TzvRecordGetBatchExOptions aOptions, TzvBatchStreamAccess*& aAccess,
                              int32_t aMaxRecords, bool aForward) override;
  TzvOpenMode sacGetOpenMode() override { return sbcOpenMode; }
  void sacSetDefault(PzvRecordBuffer aRecordBuffer, int32_t aIndex) override;
  void sacSetDefaultsInsert(PzvRecordBuffer aRecordBuffer) override;

  // --- public operations ---
  TzvResult SetToBegin() override;
  TzvResult SetToEnd() override;
  TzvResult SetToCursor(TzvAbstractCursor* aCursor) override;
  TzvResult SetToFilter(TzvBaseFilterDescriptor* aFilter, TzvBaseFilterDescriptor* aKeyFilter, bool aForward) override;
  TzvResult GetBookmark(PzvBookmarkBuffer aBookmark, uint32_t aSize) override;
  TzvResult GetBookmarkCache(PzvBookmarkBuffer aBookmark, uint32_t aSize) override;
  TzvResult CompareBookmarks(PzvBookmarkBuffer aBookmark1, PzvBookmarkBuffer aBookmark2, uint32_t aSize,
                             TzvValueRelationship& aCompResult) override;
  TzvResult SetToBookmark(PzvBookmarkBuffer aBookmark, uint32_t aSize) override;
  TzvResult SetToCacheBookmark(PzvBookmarkBuffer aBookmark, uint32_t aSize) override;
  TzvResult BookmarkAsVariant(PzvBookmarkBuffer aBookmark, uint32_t aSize, TzvVariant& aVariant) override;
  TzvResult RecNoSupported() override { return 0; }
  TzvResult RecNoGet(uint32_t& aRecNo, bool aFlipOrder) override;
  TzvResult RecNoSet(uint32_t aRecNo, bool aFlipOrder) override;
  TzvResult RecordGet(TzvLockType aLockType, PzvRecordBuffer aData) override;
  TzvResult RecordGetNext(TzvLockType aLockType, PzvRecordBuffer aData) override;
  TzvResult RecordGetPrior(TzvLockType aLockType, PzvRecordBuffer aData) override;
  TzvResult RecordInsert(TzvLockType aLockType, PzvRecordBuffer aData, int64_t* aAutoInc) override;
  TzvResult RecordModify(PzvRecordBuffer aData, bool aReleaseLock, const TzvRecordDiff* aDataDiff) override;
  TzvResult RecordDelete(PzvRecordBuffer aData, TzvLSN aLSN) override;
  TzvResult RecordIsLocked(TzvLockType aLockType, TzvLockPresent& aLockPresent) override;
  TzvResult RecordLockRelease(bool aAllLocks, bool aCancelBlobs) override;
  TzvResult AutoIncGet(uint32_t& aValue, bool aAllowCached) override;
  TzvResult AutoIncSet(uint32_t aValue) override;
  TzvResult FilterAddCustom(TzvBaseFilterDescriptor* aFilter, TzvFilterID& aFilterID, bool aActivated) override;
  TzvResult FilterReplaceCustom(TzvBaseFilterDescriptor* aFilter, TzvFilterID& aFilterID, bool aActivated,
                                bool aIgnoreDropError) override;
  TzvResult FilterSetTimeout(uint32_t aTimeout) override;
  TzvResult FilterActivate(TzvFilterID aFilterID) override;
  TzvResult FilterDeactivate(TzvFilterID aFilterID) override;
  TzvResult FilterRemove(TzvFilterID aFilterID) override;
  TzvResult SwitchToIndex(const TzvString& aIndexName, int32_t aIndexID, TzvPosnOnRec aPosnOnRec) override;
  TzvResult GetIndexID(int32_t& aIndexID) override;
  TzvResult GetKeyLength(uint32_t& aLength) override;
  // The worker of GetKeyLength: here no key engine (10764).
  virtual TzvResult sbcGetKeyLength(uint32_t& aLength);
  TzvResult SetToKey(TzvSearchKeyAction aSearchAction, int32_t aFieldCount, int32_t aPartialLen, bool aDirectKey,
                     PzvKeyOrRecordBuffer aKeyData) override;
  TzvResult RecordGetForKey(int32_t aFieldCount, int32_t aPartialLen, bool aDirectKey, PzvKeyOrRecordBuffer aKeyData,
                            PzvRecordBuffer aData, bool aMatchFirst, bool aFirstCall) override;
  TzvResult RecordGetForKeyBatch(int32_t aCutoffSize, TzvRecordGetBatchExOptions aOptions,
                                 TzvBatchStreamAccess*& aAccess, const TzvDataSetKeyBufferArray& aKeys,
                                 bool aMatchFirst, bool aFirstCall) override;
  TzvResult RangeReset() override;
  // A failure (also from an exception) resets the range before the session lock is released.
  TzvResult RangeSet(int32_t aFieldCount1, int32_t aPartialLen1, bool aDirectKey1, PzvKeyOrRecordBuffer aKeyData1,
                     bool aKeyIncl1, int32_t aFieldCount2, int32_t aPartialLen2, bool aDirectKey2,
                     PzvKeyOrRecordBuffer aKeyData2, bool aKeyIncl2) override;
  TzvResult CompareKeys(int32_t aFieldCount, int32_t aPartialLen, bool aDirectKey1, PzvKeyOrRecordBuffer aKeyData1,
                        bool aDirectKey2, PzvKeyOrRecordBuffer aKeyData2, TzvValueRelationship& aResult) override;
  TzvResult KeyFilterAddCustom(TzvBaseFilterDescriptor* aKeyFilter, TzvKeyFilterID& aKeyFilterID) override;
  TzvResult KeyFilterActivate(TzvKeyFilterID aKeyFilterID) override;
  TzvResult KeyFilterDeactivate(TzvKeyFilterID aKeyFilterID) override;
  TzvResult KeyFilterRemove(TzvKeyFilterID aKeyFilterID) override;
  TzvResult RecordGetBatch(int32_t aCutoffSize, TzvRecordGetBatchExOptions aOptions, TzvBatchStreamAccess*& aAccess,
                           int32_t aMaxRecords, bool aForward) override;
  TzvResult RecordInsertBatch(TzvMemoryStream* aStream) override;
  TzvResult CopyRecords(TzvAbstractCursor* aDestCursor, TzvBlobCopyMode aBlobCopyMode, int32_t aMaxTransSize) override;
  TzvResult CopyRecordsEx(TzvAbstractCursor* aDestCursor, TzvBlobCopyMode aBlobCopyMode, int32_t aMaxTransSize,
                          bool aCheckValFields) override;
  TzvResult DeleteRecords() override;
  TzvResult BlobsCancel(TzvRefNr aRefNr) override;
  TzvResult BlobCreate(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr& aBlobNr) override;
  TzvResult BlobCreateFile(const TzvRecID& aRecID, int32_t aFieldNo, const TzvString& aFileName,
                           TzvBlobNr& aBlobNr) override;
  TzvResult BlobDelete(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr) override;
  TzvResult BlobFree(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr) override;
  TzvResult BlobWrite(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr, uint32_t aOffset, uint32_t aLen,
                      const void* aBlob) override;
  TzvResult BlobReplace(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr& aBlobNr, uint32_t aLen,
                        const void* aBlob) override;
  TzvResult BlobTruncate(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr, uint32_t aBlobLength) override;
  TzvResult BlobModified(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr, bool& aModified) override;
  TzvResult BlobAddToCache(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr, uint32_t aLen,
                           const void* aBlob) override;
  TzvResult TableStreamGetList(TzvStringList& aStreams) override;
  TzvResult TableStreamWrite(const TzvString& aName, TzvStream* aStream) override;
  TzvResult TableStreamRead(const TzvString& aName, TzvStream* aStream) override;
  TzvResult TableStreamDelete(const TzvString& aName) override;
  TzvResult TableIsLocked(TzvLockType aLockType, TzvLockPresent& aLockPresent) override;
  TzvResult TableLockAcquire(TzvLockType aLockType) override;
  TzvResult TableLockRelease(TzvLockType aLockType, bool aAllLocks) override;
  TzvResult Duplicate(TzvOpenMode aOpenMode, TzvAbstractCursor*& aNewCursor) override;
  TzvResult ChangePassword(const TzvString& aNewPassword) override;
  TzvResult GetRecordCount(uint32_t& aRecCount, bool aEstimate) override;
  // GetRecordCountExAsync with the client-filtered key count, without the frame.
  TzvResult GetRecordCountAsync(TzvAbstractTaskInfo*& aTaskInfo) override;
  TzvResult GetRecordCountEx(TzvRecordCountOption aOption, uint32_t& aRecCount, bool aEstimate) override;

  // --- filters, for the descendants ---
  // Adds an engine to the record filter (a hub once there are two); aFilterID := the engine's ID.
  void sbcFilterAddCustom(TzvBaseFilterEngine* aFilter, TzvFilterID& aFilterID, bool aActivated);
  // Adds an engine to the key filter, never activating it.
  void sbcKeyFilterAddCustomEngine(TzvBaseFilterEngine* aKeyFilter, TzvKeyFilterID& aKeyFilterID);
  TzvResult sbcKeyFilterDeactivate(TzvKeyFilterID aKeyFilterID);
  // Starts the filter time of one operation; with a key filter and a limit, the key filter's time-out check writes
  // its verdict into *aResult.
  void sbcFilterBeginTimeout(TzvResult* aResult);
  // True when the filtered operation must stop: 15444 past the filter time, 15461 past the request deadline.
  bool sbcFilterCheckTimeout(TzvResult& aResult);
  void sbcFilterEndTimeout();
  void sbcDisableFilterTimeout() { ++sbcFilterTimeoutLock; }
  void sbcEnableFilterTimeout() { --sbcFilterTimeoutLock; }
  // Record filter iterator of SetToFilter searches: True when the cookie's record filter is nil or passes aRecord.
  static bool sbcSetToFilterRecIterator(void* aCookie, TzvRefNr aRefNr, const void* aRecord);
  // Key iterator of SetToFilter searches: True when the cookie's key filter rejects aKey.
  static bool sbcSetToFilterKeyIterator(void* aCookie, TzvRefNr aRefNr, const void* aKey);
  // The cookie of the two iterators.
  struct TzvSetToFilterCookie {
    TzvBaseFilterEngine* RecordFilter;
    TzvBaseFilterEngine* KeyFilter;
  };

  // --- for the descendants and the root table ---
  // Appends the lock failure reason and the table name to the message of aErrorCode (10254 for a conflict in the
  // same session) and answers the code.
  TzvResult sbcSetLockFailureMessage(TzvResult aErrorCode);
  // Asks the close-request handler to close this cursor; the handler may free the cursor during the call.
  void sbcRequestClose();
  // Appends the BLOB data of the batch entry whose record starts at aOffset and patches the record's BLOB fields.
  TzvResult sbcCopyBlobsToBatchStream(uint32_t& aSize, int64_t aOffset, TzvMemoryStream* aStream, bool aAddBlobNr,
                                      bool aOnlyMarked);
  // Starts a record batch: drops gboBlobs from aOptions when the table has no BLOB fields, clears aAccess (a new one
  // when nil), writes the empty header (inner error 0, no entries) and sets the capacity for aCutoff bytes
  // (INT32_MAX: unlimited), which a client's cut-off never raises beyond what an unlimited batch starts with, nor
  // beyond what aMaxRecords plain records fill (the stream grows past it when entries carry more). The batch's stream.
  TzvMemoryStream* sbcStartBatch(TzvRecordGetBatchExOptions& aOptions, TzvBatchStreamAccess*& aAccess,
                                 int64_t aCutoff, int32_t aMaxRecords = INT32_MAX);
  // Completes the batch entry whose size word (aEntrySize) is at aEntryStart and whose record was just read: with
  // gboBookmarks the bookmark behind the record (aBookmarkSize bytes, the cache kind for a cache cursor), with
  // gboBlobs the BLOB data (the size word rewritten when the entry grew). The first failure.
  TzvResult sbcCompleteBatchEntry(TzvMemoryStream* aStream, int64_t aEntryStart, uint32_t aEntrySize,
                                  uint32_t aBookmarkSize, TzvRecordGetBatchExOptions aOptions);

  // --- properties ---
  TzvBaseTransaction* ActiveTrans() const noexcept {
    return sbcTransContext != nullptr ? sbcTransContext->sctCurrentTransaction() : nullptr;
  }
  IzvServerCursorTransContext* TransContextLink() const noexcept { return sbcTransContext; }
  // The cursor's task slot: its background record count while that task lives (the task fills and empties it).
  TzvAbstractTaskInfo* TaskInfo() const noexcept { return sbcTaskInfo; }
  void sbcSetTaskInfo(TzvAbstractTaskInfo* aTaskInfo) noexcept { sbcTaskInfo = aTaskInfo; }
  TzvDefaultValueHandler* DefaultValueHandler() const noexcept { return sbcDefaultValueHandler; }
  TzvValidationsHandler* ValidationsHandler() const noexcept { return sbcValidationsHandler; }
  // Whether the cursor's table is a system table (its full name begins with '$').
  virtual bool IsSystemTable();
  bool IsReadOnly() const noexcept { return sbcIsReadOnly; }
  bool IsWriteOnly() const noexcept { return sbcIsWriteOnly; }
  TzvInsertOptions InsertOptions() const noexcept { return sbcInsertOptions; }
  TzvBaseFilterEngine* Filter() const noexcept { return sbcFilter; }
  TzvBaseFilterEngine* KeyFilter() const noexcept { return sbcKeyFilter; }
  uint32_t FilterTimeout() const noexcept { return sbcFilterTimeout; }
  // The filter time limit without the session lock (the caller holds it, as the cursor open does).
  void SetFilterTimeout(uint32_t aValue) noexcept { sbcFilterTimeout = aValue; }
  uint64_t FilterUntil() const noexcept { return sbcFilterUntil; }
  TzvLockFailureReason& LockFailureReason() { return *sbcFailureReason(); }
  // Read-only with its code and message (nil message: the code's own text); the state never goes back.
  void SetReadOnly(TzvResult aResult, const TzvString& aMessage);
  // Write-only with its code (0: reads by key answer 8710) and message.
  void SetWriteOnly(TzvResult aResult, const TzvString& aMessage);

  // The guard of a public operation: none, refused on a read-only cursor, refused on a write-only cursor.
  enum class TzvGuard : uint8_t { gNone, gReadOnly, gWriteOnly };

  // While it lives, the cursor trusts bare BLOB numbers: for code that read the stored records itself (a table
  // copy reading its source below the cursor) and copies their BLOBs through it.
  class TzvOwnRecordBlobReadsScope {
  public:
    explicit TzvOwnRecordBlobReadsScope(TzvServerBaseCursor* aCursor) noexcept : Cursor(aCursor) {
      ++Cursor->sbcOwnRecordBlobReads;
    }
    ~TzvOwnRecordBlobReadsScope() { --Cursor->sbcOwnRecordBlobReads; }
    TzvOwnRecordBlobReadsScope(const TzvOwnRecordBlobReadsScope&) = delete;
    TzvOwnRecordBlobReadsScope& operator=(const TzvOwnRecordBlobReadsScope&) = delete;

  private:
    TzvServerBaseCursor* Cursor;
  };

protected:
  // Whether the frame arms the request deadline before it takes the session lock (every operation in which something
  // may wait or read the deadline), or leaves it to the worker (an operation whose worker arms it where needed, or
  // one that only places the cursor: nothing there waits or reads it).
  enum class TzvArm : uint8_t { aBeforeLock, aByWorker };
  // The frame of the public operations (see the unit's head).
  template <class F>
  TzvResult sbcRun(TzvGuard aGuard, bool aConvert, bool aContentLock, F&& aWorker, TzvArm aArm = TzvArm::aBeforeLock);
  // The forward step of the public RecordGetNext, under the session lock: arms the request deadline from the
  // cursor's time-out, then steps (sbcRecordGetNext). A cursor may step without the deadline where nothing in the step
  // waits or reads it.
  virtual TzvResult sbcRecordGetNextFramed(TzvLockType aLockType, PzvRecordBuffer aData);
  TzvResult sbcReadOnlyAnswer();
  TzvResult sbcWriteOnlyAnswer();
  // Record filter operations shared by the public record and key filter operations.
  TzvResult sbcFilterSwitch(TzvBaseFilterEngine* aFilter, TzvFilterID aFilterID, bool aActivate);
  static void sbcAddEngine(TzvBaseFilterEngine*& aTarget, TzvBaseFilterEngine* aEngine);
  static TzvResult sbcRemoveEngine(TzvBaseFilterEngine*& aTarget, TzvFilterID aFilterID);

  // The lock failure reason, made on first use: most cursors never meet a lock conflict nor ask for a table link.
  TzvLockFailureReason* sbcFailureReason() {
    if (!sbcLockFailureReason) sbcLockFailureReason = std::make_unique<TzvLockFailureReason>();
    return sbcLockFailureReason.get();
  }

  IzvServerCursorTransContext* sbcTransContext = nullptr;
  // The link to a server transaction context, made in place (no allocation per cursor) when the database's context
  // is one; unused when the context implements the interface itself.
  alignas(void*) unsigned char sbcLinkStorage[2 * sizeof(void*)];
  bool sbcLinkMade = false;
  TzvOpenMode sbcOpenMode;
  bool sbcIsReadOnly = false;
  TzvResult sbcReadOnlyResult = zvrcTableReadOnly;
  TzvString sbcReadOnlyResultMessage;
  bool sbcIsWriteOnly = false;
  TzvResult sbcWriteOnlyResult = 0;
  TzvString sbcWriteOnlyResultMessage;
  std::unique_ptr<TzvLockFailureReason> sbcLockFailureReason;
  TzvInsertOptions sbcInsertOptions;
  int32_t sbcReadOrgOverride = 0;
  // Raised while the cursor copies the BLOBs of a record it has just read into a batch stream: their numbers come
  // from the stored record, not from a client, so they need no record identity to be trusted.
  int32_t sbcOwnRecordBlobReads = 0;
  // While a copy is constructed (its constructor to the end of its AfterConstruction): the cursor it copies. Its
  // judgement that the same fields need no handlers is taken over instead of walking the fields again.
  TzvServerBaseCursor* sbcCopiedFrom = nullptr;
  // The server default-value and validation handlers were judged for the fields and neither was needed.
  bool sbcNoHandlersNeeded = false;
  // The cursor's table is an unnamed temporary one (a query's result and its client's copies), reached by this
  // session's cursors only: fixed when the cursor is made.
  bool sbcSessionPrivate = false;
  TzvDefaultValueHandler* sbcDefaultValueHandler = nullptr;
  bool sbcDefaultValueHandlerClientCreated = false;
  TzvDefaultValueHandler* sbcDefaultValueHandlerClient = nullptr;
  TzvValidationsHandler* sbcValidationsHandler = nullptr;
  TzvAbstractTaskInfo* sbcTaskInfo = nullptr;
  TzvBaseFilterEngine* sbcFilter = nullptr;
  uint32_t sbcFilterTimeout = zvcDefaultFilterTimeout;
  uint64_t sbcFilterUntil = 0;
  int32_t sbcFilterTimeoutLock = 0;
  TzvBaseFilterEngine* sbcKeyFilter = nullptr;

private:
  void sbcFreeOwned() noexcept;
};
