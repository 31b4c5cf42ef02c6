// The abstract cursor of the engine interface: a position in one table of an open database with every operation a
// client, the command handler, the SQL layer or a script may apply to it. This layer fixes the contract and
// implements the few operations that need no table access (filters built from expressions and callbacks, BLOB
// replacement, snapshot BLOB reads, cache information, record buffers, field access as variants); the concrete table
// cursor of the server engine implements the abstract operations.
//
// Public operations follow one rule (TzvAbstractTimeoutObject::atoPublicOperation): arm the request deadline from
// the cursor's time-out, take the session lock, run the worker (freezing the deadline when it calls further public
// operations), release the lock with the result, also when the worker raised.
//
// Cursors are created with zvCreateServerObject<T>; they join their database's cursor list in the constructor and
// leave it in the destructor, and count themselves in the engine's cursor counter. When the last cursor of a
// database whose CursorAutoFree is set goes, the database is freed too.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "zvsdDatabase.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdFilterEngine.h"
#include "zvsdTypes.h"

class TzvBaseTableDescriptor;
class TzvBatchStreamAccess;
class TzvMemoryStream;
class TzvStringList;
class IzvRequestCloseHandler;
// Opaque records of the wire layer: a modify-from-difference record and one key of a batched key request.
struct TzvDataSetKeyBuffer;
using TzvDataSetKeyBufferArray = std::vector<const TzvDataSetKeyBuffer*>;
using TzvBlobBatchReply = std::vector<TzvBlobBatchReplyEntry>;

// A BLOB batch that travels with a modify from a difference: applied to the new record before anything else.
struct TzvRecordDiffBlobBatch {
  TzvBlobBatchRequest* rdbbRequest = nullptr;
  TzvBlobBatchReply* rdbbReply = nullptr;
};

// A modify sent as a difference against the stored record: rdDiff (rdDiffSize bytes, the format of dciCompress; 0
// bytes: nothing changed), then, when given, rdFull (a whole record image that replaces the result).
struct TzvRecordDiff {
  const void* rdDiff = nullptr;
  int32_t rdDiffSize = 0;
  const void* rdFull = nullptr;
  TzvRecordDiffBlobBatch rdBlobBatch;
};

// -1, 0 or 1.
using TzvValueRelationship = int32_t;

// Whether switching the index keeps the cursor on its current record.
enum class TzvPosnOnRec : uint8_t { porFalse = 0, porTrue = 1, porTry = 2 };

enum class TzvAbstractCursorState : uint8_t {
  acsAutoFreeDatabase = 0,
  acsLockedIncDone = 1,
  acsIsCacheable = 2,
  acsIsCache = 3,
};
using TzvAbstractCursorStates = TzvEnumSet<TzvAbstractCursorState, uint8_t>;

enum class TzvAbstractCursorCapability : uint8_t { accCancelBlobs = 0, accCaching = 1 };
using TzvAbstractCursorCapabilities = TzvEnumSet<TzvAbstractCursorCapability, uint8_t>;

// Announcements of the operation a client sends next, so that two steps can share one reply. Stored only.
enum class TzvAbstractCursorOption : uint8_t {
  acoChainedRecordGetUsesWriteLock = 0,
  acoFailClientFilterFast,
  acoFilterActionFollowedByFirst,
  acoFilterActionFollowedBySync,
  acoFlipOrder,
  acoLockReleaseFollowedByRecordGet,
  acoPreCacheMarkedBlobs,
  acoRangeResetFollowedBySync,
  acoRangeSetFollowedByRecordGetNext,
  acoRangeSetFollowedBySetToBegin,
  acoRecNoSetFollowedBySync,
  acoRecordDeleteFollowedBySync,
  acoRecordGetFollowedByGetBookmark,
  acoRecordGetForKeyFollowedByRecordGet,
  acoRecordInsertFollowedByRecordGet,
  acoRecordModifyFollowedBySync,
  acoSetToBeginFollowedByRecordGetNext,
  acoSetToBookmarkFollowedByRecordGet,
  acoSetToBookmarkFollowedByRecordGetNext,
  acoSetToBookmarkFollowedByRecordGetPrior,
  acoSetToBookmarkFollowedBySync,
  acoSetToCursorFollowedBySyncExact,
  acoSetToEndFollowedByRecordGetPrior,
  acoSetToKeyFollowedBySync,
  acoSkipReadingBlobDataForBatch,
};
using TzvAbstractCursorOptions = TzvEnumSet<TzvAbstractCursorOption, uint32_t>;

// The member names in ordinal order joined by ", " (empty set: "").
TzvString zvCursorOpenOptionsToString(TzvCursorOpenOptions aOptions);

// The field access used by filters, field engines and scripts: the fields source plus writing a field.
class IzvFieldsAccess : public IzvFieldsSource {
public:
  virtual void SetFieldAsVariant(void* aBuffer, int32_t aField, const TzvVariant& aValue) = 0;

protected:
  ~IzvFieldsAccess() = default;
};

// ---- TzvAbstractCursor ---------------------------------------------------------------------------------------------

class TzvAbstractCursor : public TzvAbstractTimeoutObject, public IzvFieldsAccess {
public:
  ZV_CLASSINFO(TzvClassInfo)

  // Shares the database's session lock and joins its cursor list.
  TzvAbstractCursor(TzvAbstractDatabase* aDatabase, uint32_t aTimeout);
  // Leaves the database's list and releases the cacheable, special-fields and diff-compressor infos.
  ~TzvAbstractCursor() override;

  // --- virtual operations, in slot order ---
  virtual TzvDataDictionary* acGet_Dictionary() = 0;
  virtual TzvBaseTableDescriptor* acGetTableDescriptor() = 0;
  virtual TzvString acGetFullName() = 0;
  virtual TzvString acGetAliasName() { return {}; }
  // Writes a field; BLOB fields through the BLOB operations (a failing one raises).
  virtual void SetFieldAsVariantSelf(PzvRecordBuffer aBuffer, int32_t aField, const TzvVariant& aValue);
  virtual bool acSnapshotRequiredForBlobRead(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr,
                                             bool aReadOrg);
  virtual TzvResult acTransactionStartForBlobReadSnapshoted();
  virtual TzvResult acTransactionRollbackForBlobReadSnapshoted();
  // Caches the fields descriptor, record length and special fields info of the table.
  virtual void acInitRecordInfo();
  virtual TzvResult SavePath();
  virtual TzvResult RestorePath();
  // Raises 12289 "RequestNestedTransactions is not supported by %s" as the engine's exception class.
  virtual void RequestNestedTransactions();
  // Record length + 4 bytes, initialised as an empty record.
  virtual PzvRecordBuffer RecordBufferAlloc();
  virtual void RecordBufferFree(PzvRecordBuffer aBuffer);
  virtual void RecordBufferClear(PzvRecordBuffer aBuffer);
  virtual TzvResult SetToBegin() = 0;
  virtual TzvResult SetToEnd() = 0;
  virtual TzvResult SetToCursor(TzvAbstractCursor* aCursor) = 0;
  virtual TzvResult SetToFilter(TzvBaseFilterDescriptor* aFilter, TzvBaseFilterDescriptor* aKeyFilter,
                                bool aForward) = 0;
  virtual TzvResult sbcGetBookmarkSize(uint32_t& aSize) = 0;
  virtual TzvResult GetBookmark(PzvBookmarkBuffer aBookmark, uint32_t aSize) = 0;
  virtual TzvResult GetBookmarkCache(PzvBookmarkBuffer aBookmark, uint32_t aSize);
  virtual TzvResult CompareBookmarks(PzvBookmarkBuffer aBookmark1, PzvBookmarkBuffer aBookmark2, uint32_t aSize,
                                     TzvValueRelationship& aCompResult) = 0;
  virtual TzvResult SetToBookmark(PzvBookmarkBuffer aBookmark, uint32_t aSize) = 0;
  virtual TzvResult SetToCacheBookmark(PzvBookmarkBuffer aBookmark, uint32_t aSize);
  virtual TzvResult BookmarkAsVariant(PzvBookmarkBuffer aBookmark, uint32_t aSize, TzvVariant& aVariant) = 0;
  virtual TzvResult BookmarkCheckLocal(PzvBookmarkBuffer aBookmark, uint32_t aSize);
  virtual TzvResult RecNoSupported() = 0;
  virtual TzvResult RecNoGet(uint32_t& aRecNo, bool aFlipOrder) = 0;
  virtual TzvResult RecNoSet(uint32_t aRecNo, bool aFlipOrder) = 0;
  virtual TzvResult RecordGet(TzvLockType aLockType, PzvRecordBuffer aData) = 0;
  virtual TzvResult RecordGetNext(TzvLockType aLockType, PzvRecordBuffer aData) = 0;
  virtual TzvResult RecordGetPrior(TzvLockType aLockType, PzvRecordBuffer aData) = 0;
  virtual TzvResult RecordInsert(TzvLockType aLockType, PzvRecordBuffer aData, int64_t* aAutoInc) = 0;
  virtual TzvResult RecordModify(PzvRecordBuffer aData, bool aReleaseLock, const TzvRecordDiff* aDataDiff) = 0;
  virtual TzvResult RecordDelete(PzvRecordBuffer aData, TzvLSN aLSN) = 0;
  virtual TzvResult RecordIsLocked(TzvLockType aLockType, TzvLockPresent& aLockPresent) = 0;
  virtual TzvResult RecordLockRelease(bool aAllLocks, bool aCancelBlobs) = 0;
  virtual TzvResult AutoIncGet(uint32_t& aValue, bool aAllowCached) = 0;
  virtual TzvResult AutoIncSet(uint32_t aValue) = 0;
  // A descriptor of the expression block (aExpressionSize bytes received) and the thread's code page, handed to
  // FilterAddCustom and freed afterwards: implementations copy what they keep. A malformed block: 10051.
  virtual TzvResult FilterAddExpression(const void* aExpression, uint32_t aExpressionSize, TzvFilterID& aFilterID,
                                        bool aActivated);
  virtual TzvResult FilterAddCallback(void* aCookie, TzvFilterCallback aCallback, TzvFilterID& aFilterID,
                                      bool aActivated);
  virtual TzvResult FilterAddCustom(TzvBaseFilterDescriptor* aFilter, TzvFilterID& aFilterID, bool aActivated) = 0;
  virtual TzvResult FilterReplaceCustom(TzvBaseFilterDescriptor* aFilter, TzvFilterID& aFilterID, bool aActivated,
                                        bool aIgnoreDropError) = 0;
  virtual TzvResult FilterSetTimeout(uint32_t aTimeout) = 0;
  virtual TzvResult FilterActivate(TzvFilterID aFilterID) = 0;
  virtual TzvResult FilterDeactivate(TzvFilterID aFilterID) = 0;
  virtual TzvResult FilterRemove(TzvFilterID aFilterID) = 0;
  virtual bool HasActiveLocalFilter() { return false; }
  virtual void FilterBeginTimeout() {}
  virtual bool FilterMatchesBuffer(PzvRecordBuffer) { return true; }
  virtual TzvResult SwitchToIndex(const TzvString& aIndexName, int32_t aIndexID, TzvPosnOnRec aPosnOnRec) = 0;
  virtual TzvResult GetIndexID(int32_t& aIndexID) = 0;
  // The length of a key of the current index, so that a caller handing in a key buffer from outside (a client's
  // direct key) can check that the buffer holds a whole key before the cursor copies one from it. Here: no index
  // whose keys can be given directly (10764).
  virtual TzvResult GetKeyLength(uint32_t& aLength);
  virtual TzvResult SetToKey(TzvSearchKeyAction aSearchAction, int32_t aFieldCount, int32_t aPartialLen,
                             bool aDirectKey, PzvKeyOrRecordBuffer aKeyData) = 0;
  virtual TzvResult RecordGetForKey(int32_t aFieldCount, int32_t aPartialLen, bool aDirectKey,
                                    PzvKeyOrRecordBuffer aKeyData, PzvRecordBuffer aData, bool aMatchFirst,
                                    bool aFirstCall) = 0;
  virtual TzvResult RecordGetForKeyBatch(int32_t aCutoffSize, TzvRecordGetBatchExOptions aOptions,
                                         TzvBatchStreamAccess*& aAccess, const TzvDataSetKeyBufferArray& aKeys,
                                         bool aMatchFirst, bool aFirstCall) = 0;
  virtual TzvResult RangeReset() = 0;
  virtual TzvResult RangeSet(int32_t aFieldCount1, int32_t aPartialLen1, bool aDirectKey1,
                             PzvKeyOrRecordBuffer aKeyData1, bool aKeyIncl1, int32_t aFieldCount2,
                             int32_t aPartialLen2, bool aDirectKey2, PzvKeyOrRecordBuffer aKeyData2,
                             bool aKeyIncl2) = 0;
  virtual TzvResult CompareKeys(int32_t aFieldCount, int32_t aPartialLen, bool aDirectKey1,
                                PzvKeyOrRecordBuffer aKeyData1, bool aDirectKey2, PzvKeyOrRecordBuffer aKeyData2,
                                TzvValueRelationship& aResult) = 0;
  virtual TzvResult BuildKey(PzvRecordBuffer aRecord, PzvKeyBuffer aKey, bool aIgnoreFilter);
  virtual TzvResult KeyToRecord(PzvKeyBuffer aKey, PzvRecordBuffer aRecord);
  virtual TzvResult KeyFilterAddExpression(const void* aExpression, uint32_t aExpressionSize,
                                           TzvKeyFilterID& aKeyFilterID);
  virtual TzvResult KeyFilterAddCallback(void* aCookie, TzvFilterCallback aCallback, TzvKeyFilterID& aKeyFilterID);
  virtual TzvResult KeyFilterAddCustom(TzvBaseFilterDescriptor* aKeyFilter, TzvKeyFilterID& aKeyFilterID) = 0;
  virtual TzvResult KeyFilterActivate(TzvKeyFilterID aKeyFilterID) = 0;
  virtual TzvResult KeyFilterDeactivate(TzvKeyFilterID aKeyFilterID) = 0;
  virtual TzvResult KeyFilterRemove(TzvKeyFilterID aKeyFilterID) = 0;
  virtual TzvResult RecordGetBatch(int32_t aCutoffSize, TzvRecordGetBatchExOptions aOptions,
                                   TzvBatchStreamAccess*& aAccess, int32_t aMaxRecords, bool aForward) = 0;
  virtual TzvResult RecordInsertBatch(TzvMemoryStream* aStream) = 0;
  virtual TzvResult CopyRecords(TzvAbstractCursor* aDestCursor, TzvBlobCopyMode aBlobCopyMode,
                                int32_t aMaxTransSize) = 0;
  virtual TzvResult CopyRecordsEx(TzvAbstractCursor* aDestCursor, TzvBlobCopyMode aBlobCopyMode,
                                  int32_t aMaxTransSize, bool aCheckValFields) = 0;
  virtual TzvResult DeleteRecords() = 0;
  virtual TzvResult BlobsCancel(TzvRefNr aRefNr) = 0;
  virtual TzvResult BlobBatchProcess(const TzvBlobBatchRequest& aRequest, TzvBlobBatchReply& aReply);
  // Applies every entry; the last entry's failure, else the last failure of an earlier one, else 0.
  virtual TzvResult BlobBatchApply(PzvRecordBuffer aData, const TzvBlobBatchRequest& aRequest,
                                   const TzvBlobBatchReply& aReply);
  // Stores the reply's BLOB number in the entry's field of the record (0: the field becomes NULL).
  virtual TzvResult BlobBatchEntryApply(PzvRecordBuffer aData, const TzvRecID& aRecID,
                                        const TzvBlobBatchRequestEntry& aRequest,
                                        const TzvBlobBatchReplyEntry& aReply);
  virtual TzvResult BlobCreate(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr& aBlobNr) = 0;
  // The file name comes from a client: the implementation confines it to its configured folder.
  virtual TzvResult BlobCreateFile(const TzvRecID& aRecID, int32_t aFieldNo, const TzvString& aFileName,
                                   TzvBlobNr& aBlobNr) = 0;
  virtual TzvResult BlobDelete(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr) = 0;
  virtual TzvResult BlobFree(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr) = 0;
  virtual TzvResult BlobRead(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr, uint32_t aOffset,
                             uint32_t aLen, TzvStream* aStream, bool aReadOrg, TzvNewBlobNr* aNewBlobNr);
  virtual TzvResult sbcBlobRead(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr, uint32_t aOffset,
                                uint32_t aLen, TzvStream* aStream, bool aReadOrg, TzvNewBlobNr* aNewBlobNr) = 0;
  virtual TzvResult BlobReadSnapshoted(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr, uint32_t aOffset,
                                       uint32_t aLen, TzvStream* aStream, bool aReadOrg,
                                       TzvBlobReadSnapshotState& aSnapshot, uint32_t* aBlobLen,
                                       TzvNewBlobNr* aNewBlobNr);
  virtual TzvResult sbcBlobReadSnapshoted(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr,
                                          uint32_t aOffset, uint32_t aLen, TzvStream* aStream, bool aReadOrg,
                                          uint32_t* aBlobLen, TzvNewBlobNr* aNewBlobNr);
  virtual TzvResult BlobWrite(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr, uint32_t aOffset,
                              uint32_t aLen, const void* aBlob) = 0;
  virtual TzvResult BlobReplace(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr& aBlobNr, uint32_t aLen,
                                const void* aBlob);
  virtual TzvResult BlobTruncate(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr,
                                 uint32_t aBlobLength) = 0;
  virtual TzvResult BlobGetLength(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr, uint32_t& aLength,
                                  bool aReadOrg, TzvNewBlobNr* aNewBlobNr);
  virtual TzvResult sbcBlobGetLength(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr, uint32_t& aLength,
                                     bool aReadOrg, TzvNewBlobNr* aNewBlobNr) = 0;
  virtual TzvResult BlobModified(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr, bool& aModified) = 0;
  virtual TzvResult BlobAddToCache(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr, uint32_t aLen,
                                   const void* aBlob);
  // A non-empty set shorter than one bit per BLOB field: 9986. An all-zero set empties the marks.
  virtual TzvResult BlobsSetMarked(const TzvMarkedBlobsByBlobIdx& aMarkedBlobs);
  virtual TzvResult TableStreamGetList(TzvStringList& aStreams) = 0;
  virtual TzvResult TableStreamWrite(const TzvString& aName, TzvStream* aStream) = 0;
  virtual TzvResult TableStreamRead(const TzvString& aName, TzvStream* aStream) = 0;
  virtual TzvResult TableStreamDelete(const TzvString& aName) = 0;
  virtual TzvResult TableIsLocked(TzvLockType aLockType, TzvLockPresent& aLockPresent) = 0;
  virtual TzvResult TableLockAcquire(TzvLockType aLockType) = 0;
  virtual TzvResult TableLockRelease(TzvLockType aLockType, bool aAllLocks) = 0;
  virtual TzvResult Duplicate(TzvOpenMode aOpenMode, TzvAbstractCursor*& aNewCursor) = 0;
  virtual TzvResult ChangePassword(const TzvString& aNewPassword) = 0;
  virtual TzvResult GetRecordCount(uint32_t& aRecCount, bool aEstimate) = 0;
  virtual TzvResult GetRecordCountAsync(TzvAbstractTaskInfo*& aTaskInfo) = 0;
  virtual TzvResult GetRecordCountEx(TzvRecordCountOption aOption, uint32_t& aRecCount, bool aEstimate) = 0;
  virtual TzvResult GetRecordCountExAsync(TzvRecordCountOption aOption, TzvAbstractTaskInfo*& aTaskInfo) = 0;
  // False; aLSN unchanged.
  virtual bool GetNextLSN(TzvLSN& aLSN);
  // aBlobCount: the capacity of aBlobNrs on entry, the number stored on return.
  virtual TzvResult GetBlobs(PzvRecordBuffer aData, bool aMarkedOnly, uint16_t& aBlobCount, TzvBlobNr* aBlobNrs);
  // Both 0: 8709; else not supported here.
  virtual TzvResult ContainsLSNRefNr(TzvLSN& aLSN, TzvRefNr& aRefNr);
  virtual TzvResult GetDeletedRecords(TzvLSN aFromLSN, TzvRecordCacheInfos& aCacheInfos, int32_t aMaxCount,
                                      TzvLSN* aCurrentLSN);

  // --- overrides ---
  // Adds "Database".
  void WriteInfo(IzvExceptionDataContainer* aContainer) override;
  int32_t CreateInstanceFor(const TzvString& aName, const TzvGuid& aClassID, IzvInterface* aOuter,
                            TzvInterfaceID aInterfaceID, TzvRef<IzvInterface>& aInterface) override;
  void AfterConstruction() override;
  void BeforeDestruction() override;
  // Frees the cursor and then, when it was the last cursor of an auto-free database, the database.
  void Free() override;

  // --- IzvFieldsSource / IzvFieldsAccess: the fields descriptor's answers ---
  bool GetFieldForFilter(int32_t aField, const TzvString& aName, const void* aData, TzvFieldType& aType, int32_t& aSize,
                         bool& aIsNull, const void*& aValue, uint16_t& aCodePage) override;
  // BLOB fields are read from the engine with the deadline frozen (Null for NULL or length 0).
  TzvVariant GetFieldAsVariant(const void* aBuffer, int32_t aField) override;
  bool BlobsSupported() override { return true; }
  int32_t GetFieldFromName(const TzvString& aFieldName) override;
  int32_t GetFieldCount() override;
  IzvFieldDescriptor* GetFieldDescriptor(int32_t aIndex) override;
  TzvObject* GetCursor() override { return this; }
  int32_t GetFieldsOffset() override { return 0; }
  void SetFieldAsVariant(void* aBuffer, int32_t aField, const TzvVariant& aValue) override {
    SetFieldAsVariantSelf(static_cast<PzvRecordBuffer>(aBuffer), aField, aValue);
  }

  // --- non-virtual operations ---
  bool AddCursorOption(TzvAbstractCursorOption aOption);
  bool RemoveCursorOption(TzvAbstractCursorOption aOption);
  bool AddCursorOptions(TzvAbstractCursorOptions aOptions);
  bool RemoveCursorOptions(TzvAbstractCursorOptions aOptions);
  bool HasAnyCursorOptions(TzvAbstractCursorOptions aOptions) const noexcept;
  bool HasAllCursorOptions(TzvAbstractCursorOptions aOptions) const noexcept;
  // Reference number and insert LSN from the record's special fields; nil: the empty identity.
  TzvRecID acGetRecID(const void* aBuffer) const noexcept;
  TzvResult ExtractCacheInfo(const void* aData, TzvRecordCacheInfo& aCacheInfo);
  TzvResult ContainsCacheInfo(const TzvRecordCacheInfo& aCacheInfo);
  // Sized to the BLOB fields, trimmed to the count (emptied on failure).
  TzvResult GetBlobs(PzvRecordBuffer aData, bool aMarkedOnly, TzvBlobNrs& aBlobNrs);
  // A batch stream access over aStream (nil: a new stream), owned by the caller.
  TzvBatchStreamAccess* CreateBatchStreamAccess(TzvMemoryStream* aStream, TzvRecordGetBatchExOptions aOptions);
  // Overloads fixing aDirectKey from the buffer type.
  TzvResult SetToKeyForKey(TzvSearchKeyAction aSearchAction, int32_t aFieldCount, int32_t aPartialLen,
                           PzvKeyBuffer aKeyData) {
    return SetToKey(aSearchAction, aFieldCount, aPartialLen, true, aKeyData);
  }
  TzvResult SetToKeyForRecord(TzvSearchKeyAction aSearchAction, int32_t aFieldCount, int32_t aPartialLen,
                              PzvRecordBuffer aKeyData) {
    return SetToKey(aSearchAction, aFieldCount, aPartialLen, false, aKeyData);
  }

  // --- properties ---
  TzvFieldsDescriptor* FieldsDescriptor();
  PzvSpecialFieldsInfo SFI() const noexcept { return acSFI; }
  PzvDiffCompressorInfo DCI();
  TzvDataDictionary* Dictionary() { return acGet_Dictionary(); }
  TzvBaseTableDescriptor* TableDescriptor() { return acGetTableDescriptor(); }
  TzvString FullName() { return acGetFullName(); }
  TzvString AliasName() { return acGetAliasName(); }
  TzvAbstractDatabase* Database() const noexcept { return acDatabase; }
  TzvAbstractCursorOptions CursorOptions() const noexcept { return acOptions; }
  void SetCursorOptions(TzvAbstractCursorOptions aOptions) noexcept { acOptions = aOptions; }
  TzvAbstractCursorCapabilities Capabilities() const noexcept { return acCapabilities; }
  TzvAbstractCursorStates States() const noexcept { return acStates; }
  bool IsCache() const noexcept { return acStates.Contains(TzvAbstractCursorState::acsIsCache); }
  const TzvMarkedBlobsByBlobIdx& MarkedBlobs() const noexcept { return acMarkedBlobs; }
  uint32_t RecordLength() const noexcept { return acRecordLength; }
  PzvCacheableInfo CacheableInfo() const noexcept { return acCacheableInfo; }

  bool IsResultSet = false;
  bool IsUnnamed = false;
  // Set on a result cursor handed to a client when the transaction level that wrote its table's rows is rolled back
  // (the table's rows went with it); cleared when the statement hands the cursor out again. While set, every client
  // request on the cursor answers zvrcResultRolledBack. Set and read on the session's threads, under or outside the
  // session lock: atomic.
  std::atomic<bool> ResultRolledBack{false};
  // A closed copy waiting for its next life (TzvServerTableCursor's dock): its life ended for everyone as a
  // destruction ends it, but it keeps its place in its database's cursor list, so that the next life need not join
  // it again. Every walker of that list passes over it as over a cursor that is gone. Set and cleared by the thread
  // that closes or revives the copy, read under the database's cursor padlock.
  bool Parked() const noexcept { return acParked.load(std::memory_order_acquire); }

protected:
  // Calls the public operations of a BLOB field value with the deadline frozen and raises their failures.
  TzvBytes acReadBlobField(const void* aBuffer, int32_t aField, TzvFieldDescriptor* aDescriptor, bool& aIsNull);
  // A descriptor of a client's expression block with the thread's code page (10051 for a malformed block).
  TzvResult acNewExpressionFilter(const void* aExpression, uint32_t aExpressionSize, TzvBaseFilterDescriptor*& aFilter);
  // The 64-bit BLOB number in a BLOB field of the record (0 when NULL).
  TzvBlobNr acBlobNrOf(const void* aBuffer, int32_t aField) const;

  TzvAbstractDatabase* acDatabase;
  TzvFieldsDescriptor* acFieldsDescriptor = nullptr;
  PzvCacheableInfo acCacheableInfo = nullptr;
  PzvSpecialFieldsInfo acSFI = nullptr;
  PzvDiffCompressorInfo acDCI = nullptr;
  TzvMarkedBlobsByBlobIdx acMarkedBlobs;
  uint32_t acRecordLength = 0;
  TzvAbstractCursorOptions acOptions;
  TzvAbstractCursorCapabilities acCapabilities;
  TzvAbstractCursorStates acStates;
  std::atomic<bool> acParked{false};
};

// ---- TzvAbstractRemoteCursor ---------------------------------------------------------------------------------------

class TzvAbstractRemoteCursor : public TzvAbstractCursor {
public:
  ZV_CLASSINFO(TzvClassInfo)
  using TzvAbstractCursor::TzvAbstractCursor;
  virtual TzvResult rcCacheBlob(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr,
                                TzvNewBlobNr* aNewBlobNr) = 0;
};

// ---- TzvAbstractServerCursor ---------------------------------------------------------------------------------------

class TzvAbstractServerCursor : public TzvAbstractCursor {
public:
  ZV_CLASSINFO(TzvClassInfo)
  using TzvAbstractCursor::TzvAbstractCursor;

  virtual TzvResult ascGetBlobCacheInfos(const TzvRecID& aRecID, TzvBlobCacheInfos& aBCIs) = 0;
  virtual TzvResult ascSetBlobCacheFlushed(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr,
                                           TzvBlobNr* aNewBlobNr) = 0;
  // The remote cursor's rcCacheBlob; 12289 without one.
  TzvResult ascBlobRequestCache(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr);

  TzvAbstractRemoteCursor* ascRemoteCursor = nullptr;
};

// ---- TzvSqlAbstractCursor ------------------------------------------------------------------------------------------

// Adds the lock-free workers (the sbc and sac operations) that the SQL engine calls under the session lock it
// already holds.
class TzvSqlAbstractCursor : public TzvAbstractServerCursor {
public:
  ZV_CLASSINFO(TzvClassInfo)
  using TzvAbstractServerCursor::TzvAbstractServerCursor;
  // Clears the stored request-close handler under its padlock and frees the padlock.
  ~TzvSqlAbstractCursor() override;

  virtual bool sacIsWrapper() { return false; }
  virtual void sbcMarkReadonly() = 0;
  virtual TzvString sbcGetRootName() = 0;
  virtual TzvIndexPathPosition sbcGetPosition() = 0;
  // Ignored while the cursor is being destroyed.
  virtual void sbcSetOnRequestClose(IzvRequestCloseHandler* aHandler);
  virtual TzvResult sbcSwitchToIndex(const TzvString& aIndexName, int32_t aIndexID, TzvPosnOnRec aPosnOnRec) = 0;
  virtual TzvResult sbcGetIndexID(int32_t& aIndexID) = 0;
  virtual void sbcRangeReset() = 0;
  virtual TzvResult sbcRangeSet(int32_t aFieldCount1, int32_t aPartialLen1, bool aDirectKey1,
                                PzvKeyOrRecordBuffer aKeyData1, bool aKeyIncl1, int32_t aFieldCount2,
                                int32_t aPartialLen2, bool aDirectKey2, PzvKeyOrRecordBuffer aKeyData2,
                                bool aKeyIncl2) = 0;
  virtual void sbcSetToBegin() = 0;
  virtual void sbcSetToEnd() = 0;
  virtual TzvResult sbcRecordGetBatch(int32_t aCutoffSize, TzvRecordGetBatchExOptions aOptions,
                                      TzvBatchStreamAccess*& aAccess, int32_t aMaxRecords, bool aForward) = 0;
  virtual TzvResult sbcRecordInsertBatch(TzvMemoryStream* aStream) = 0;
  virtual TzvResult sbcCopyRecords(TzvAbstractCursor* aDestCursor, TzvBlobCopyMode aBlobCopyMode,
                                   int32_t aMaxTransSize, bool aCheckValFields) = 0;
  virtual TzvResult sbcDeleteRecords() = 0;
  // Names another table: the implementation checks the caller's read right on it.
  virtual TzvResult sbcBlobCreateLink(const TzvRecID& aRecID, int32_t aFieldNo, const TzvString& aTableName,
                                      TzvBlobNr aTableBlobNr, TzvBlobNr& aBlobNr) = 0;
  virtual TzvResult sbcBlobDelete(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr) = 0;
  virtual TzvResult sbcBlobTruncate(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr,
                                    uint32_t aBlobLength) = 0;
  virtual TzvResult sbcBlobWrite(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr, uint32_t aOffset,
                                 uint32_t aLen, const void* aBlob) = 0;
  virtual TzvResult sbcBlobReplace(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr& aBlobNr, uint32_t aLen,
                                   const void* aBlob) = 0;
  virtual bool sbcBlobIsLink(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr, TzvString& aSrcTableName,
                             TzvBlobNr& aSrcTableBlobNr) = 0;
  virtual TzvResult sbcRecordGet(TzvLockType aLockType, PzvRecordBuffer aData) = 0;
  virtual TzvResult sbcRecordGetNext(TzvLockType aLockType, PzvRecordBuffer aData) = 0;
  virtual TzvResult sbcRecordGetPrior(TzvLockType aLockType, PzvRecordBuffer aData) = 0;
  virtual TzvResult sbcRecordInsert(TzvLockType aLockType, TzvInsertOptions aInsertOptions, PzvRecordBuffer aData,
                                    int64_t* aAutoInc) = 0;
  virtual TzvResult sbcRecordModify(PzvRecordBuffer aData, bool aReleaseLock, const TzvRecordDiff* aDataDiff) = 0;
  virtual TzvResult sbcRecordDelete(PzvRecordBuffer aData, TzvLSN aLSN) = 0;
  virtual uint32_t sbcAutoIncGet() = 0;
  virtual TzvResult sbcGetRecordCount(TzvRecordCountOption aOption, uint32_t& aRecCount, bool aEstimate) = 0;
  virtual TzvResult sbcChangePassword(const TzvString& aNewPassword) = 0;
  virtual TzvResult sbcDuplicate(TzvOpenMode aOpenMode, TzvAbstractCursor*& aNewCursor, bool aForceWrite) = 0;
  virtual TzvResult sbcIterate(PzvRecordBuffer* aData, const TzvKeyIterator& aKeyIterator,
                               const TzvRecordIterator& aRecordIterator, bool aBackward, void* aCookie,
                               bool aKeepPosition) = 0;
  virtual bool sacHasKey(int32_t aIndex, TzvVariant& aValue) = 0;
  virtual TzvOpenMode sacGetOpenMode() { return TzvOpenMode::omReadOnly; }
  virtual TzvRefNr sacGetRefNr() = 0;
  virtual TzvResult sacSetRefNr(TzvRefNr aRefNr) = 0;
  virtual void sacSetDefault(PzvRecordBuffer aRecordBuffer, int32_t aIndex) = 0;
  virtual void sacSetDefaultsInsert(PzvRecordBuffer aRecordBuffer) = 0;
  virtual TzvResult sacGetRecordByID(TzvRefNr aRefNr, PzvRecordBuffer aRecordBuffer) = 0;

  // The stored handler; nil when none was ever stored or the cursor is being destroyed.
  TzvRef<IzvRequestCloseHandler> sbcGetOnRequestClose();
  TzvOpenMode OpenMode() { return sacGetOpenMode(); }
  TzvString RootName() { return sbcGetRootName(); }
  TzvIndexPathPosition Position() { return sbcGetPosition(); }

  bool sbcUseNestedTransaction = false;

private:
  TzvPadlock* sbcOnRequestCloseLock = nullptr;
  TzvRef<IzvRequestCloseHandler> sbcOnRequestClose;
};
