// The mapping cursor: a server cursor that shows a source cursor through a mapping of fields. The client sees the
// mapped layout (other fields, another order, other names, computed values); every read, write, lock and BLOB
// operation goes to the source with records and field numbers translated by a TzvBaseMappingHandler (the SQL layer's
// live result handler is one).
//
// Index. Made for a source without an index, the cursor first puts the source on an index it can show: the first
// reference-number index without a key filter, else the default index, else the first index whose key fields are all
// shown. The mapped layout then carries a copy of that one index as its index 0 (key fields renumbered into the
// mapped layout), with a key engine and bookmark handler of its own: bookmarks handed out name index 0 and are
// rewritten to the source's index on the way in. A source index that cannot be shown (a hidden key field, a key
// length that would change) leaves the cursor without an index (-1): its bookmarks are then the source's.
//
// Keys and ranges of the source are not offered (12289 "%s is not supported by %s"). A filter set on the mapping
// cursor is evaluated by the source while it reads, through a TzvMappingFilterEngine that the source holds as a custom
// filter: it follows whatever filter the mapping cursor holds (sbcFilter) and tests it on the mapped record.
//
// The source cursor and the handler are owned: they go with the mapping cursor (PrepareDestroy).
#pragma once

#include <cstdint>
#include <vector>

#include "zvsrServerBaseCursor.h"
#include "zvsdFilterEngine.h"

class TzvServerMappingCursor;
class TzvBaseKeyEngine;
class TzvBookmarkHandler;
class TzvServerTableCursor;

ZV_DECLARE_EXCEPTION(EzvMappingFilterEngine, EzvBaseFilterEngineException);

// ---- TzvBaseMappingHandler ------------------------------------------------------------------------------------------

class TzvBaseMappingHandler : public TzvObject {
public:
  TzvBaseMappingHandler() = default;
  ~TzvBaseMappingHandler() override = default;

  // Stores the mapping cursor.
  virtual void Initialize(TzvServerMappingCursor* aMappingCursor) { bmhMappingCursor = aMappingCursor; }
  // The source field a mapped field stands for.
  virtual int32_t MapFieldNoIn(int32_t aFieldNo) = 0;
  // The mapped field of a source field; negative when the mapping does not show it.
  virtual int32_t MapFieldNoOut(int32_t aFieldNo) = 0;
  // Writes the mapped record's values into the source record.
  virtual TzvResult MapRecordIn(const void* aMappedRecord, void* aSourceRecord) = 0;
  // Fills the mapped record from the source record.
  virtual TzvResult MapRecordOut(const void* aSourceRecord, void* aMappedRecord) = 0;

  TzvDataDictionary* bmhDictionary = nullptr;
  TzvBaseTableDescriptor* bmhTableDescriptor = nullptr;
  TzvServerMappingCursor* bmhMappingCursor = nullptr;
};

// ---- TzvMappingFilterEngine -----------------------------------------------------------------------------------------

class TzvMappingFilterEngine : public TzvBaseFilterEngine {
public:
  ZV_CLASSINFO(TzvFilterEngineClassInfo)
  // aFilter is the place where the filter to follow is kept (read anew on every evaluation).
  TzvMappingFilterEngine(TzvServerMappingCursor* aMappingCursor, TzvBaseFilterEngine** aFilter);
  ~TzvMappingFilterEngine() override;

  bool GetActive() override;
  bool IsEvalLocal() override;
  bool IsEvalRemote() override;
  // True without an active followed filter; else the followed filter's verdict on the mapped source record.
  bool MatchesBuffer(const void* aBuffer) override;
  TzvBaseFilterEngine* Duplicate(IzvFieldsSource* aFieldsSource) override;
  // Raises EzvMappingFilterEngine 12289.
  TzvBaseFilterDescriptor* CreateDescriptor() override;

private:
  TzvBaseFilterEngine* Followed() const noexcept { return mfFilter != nullptr ? *mfFilter : nullptr; }

  TzvServerMappingCursor* mfMappingCursor;
  TzvBaseFilterEngine** mfFilter;
  std::vector<uint8_t> mfTempRecord;
};

// ---- TzvServerMappingCursor -----------------------------------------------------------------------------------------

class TzvServerMappingCursor : public TzvServerBaseCursor {
public:
  ZV_CLASSINFO(TzvClassInfo)
  // Takes aCursor (the source) and aMapper (the handler); both are owned from here on.
  TzvServerMappingCursor(TzvServerBaseCursor* aCursor, TzvBaseMappingHandler* aMapper);
  ~TzvServerMappingCursor() override;

  void PrepareDestroy() override;

  TzvServerBaseCursor* SourceCursor() const noexcept { return smcCursor; }
  TzvBaseMappingHandler* MappingHandler() const noexcept { return smcMappingHandler; }
  int32_t InnerIndexID() const noexcept { return smcInnerIndexID; }
  int32_t OuterIndexID() const noexcept { return smcOuterIndexID; }
  TzvBookmarkHandler* BookmarkHandler() const noexcept { return smcBookmarkHandler; }
  // The filter the mapping cursor holds (what its mapping filter engine follows).
  TzvBaseFilterEngine** FilterPlace() noexcept { return &sbcFilter; }

  // --- own layout ---
  TzvDataDictionary* acGet_Dictionary() override;
  TzvBaseTableDescriptor* acGetTableDescriptor() override;
  TzvString acGetFullName() override;
  TzvString sbcGetRootName() override;
  TzvResult sbcRenameField(int32_t aFieldNo, const TzvString& aNewName) override;

  // --- passed on ---
  TzvRefNr sacGetRefNr() override;
  TzvResult sacSetRefNr(TzvRefNr aRefNr) override;
  uint32_t sbcAutoIncGet() override;
  TzvResult sbcAutoIncSet(uint32_t aValue) override;
  void sbcAutoIncSetDirect(uint32_t aValue) override;
  TzvResult sbcBeginContentLock(bool aExclusive, bool aConditional, bool aInternal) override;
  void sbcEndContentLock() override;
  TzvResult sbcBlobsCancel(TzvRefNr aRefNr) override;
  TzvResult sbcChangePassword(const TzvString& aNewPassword) override;
  TzvResult sbcCheckTransactionState() override;
  TzvResult sbcDeleteRecords() override;
  TzvResult sbcGetBookmarkSize(uint32_t& aSize) override;
  TzvIndexPathPosition sbcGetPosition() override;
  TzvResult sbcGetRecordCount(TzvRecordCountOption aOption, uint32_t& aRecCount, bool aEstimate) override;
  TzvResult sbcRecNoGet(uint32_t& aRecNo, bool aFlipOrder) override;
  TzvResult sbcRecNoSet(uint32_t aRecNo, bool aFlipOrder) override;
  TzvResult sbcRecordIsLocked(TzvLockType aLockType, TzvLockPresent& aLockPresent) override;
  TzvResult sbcRecordLockRelease(bool aAllLocks, bool aCancelBlobs) override;
  void sbcSetToBegin() override;
  void sbcSetToEnd() override;
  TzvResult sbcSetToCursor(TzvAbstractCursor* aCursor) override;
  TzvLockPresent sbcTableIsLocked(TzvLockType aLockType) override;
  TzvResult sbcTableLockAcquire(TzvLockType aLockType) override;
  TzvResult sbcTableLockRelease(TzvLockType aLockType, bool aAllLocks) override;
  TzvResult sbcTableStreamDelete(const TzvString& aName, bool aInternal) override;
  TzvResult sbcTableStreamGetList(TzvStringList& aStreams, bool aInternal) override;
  TzvResult sbcTableStreamRead(const TzvString& aName, TzvStream* aStream, bool aInternal) override;
  TzvResult sbcTableStreamWrite(const TzvString& aName, TzvStream* aStream, bool aInternal) override;
  IzvFieldsSource* sbcGetKeyFieldsSource() override;
  TzvResult ascGetBlobCacheInfos(const TzvRecID& aRecID, TzvBlobCacheInfos& aBCIs) override;
  void sbcBeginReadOrgOverride() override;
  void sbcEndReadOrgOverride() override;
  void sbcMarkReadonly() override;

  // --- BLOBs, field number mapped in ---
  TzvResult ascSetBlobCacheFlushed(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr,
                                   TzvBlobNr* aNewBlobNr) override;
  TzvResult sbcBlobCreate(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr& aBlobNr) override;
  TzvResult sbcBlobCreateFile(const TzvRecID& aRecID, int32_t aFieldNo, const TzvString& aFileName,
                              TzvBlobNr& aBlobNr) override;
  TzvResult sbcBlobCreateLink(const TzvRecID& aRecID, int32_t aFieldNo, const TzvString& aTableName,
                              TzvBlobNr aTableBlobNr, TzvBlobNr& aBlobNr) override;
  TzvResult sbcBlobDelete(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr) override;
  TzvResult sbcBlobFree(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr) override;
  TzvResult sbcBlobGetLength(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr, uint32_t& aLength,
                             bool aReadOrg, TzvNewBlobNr* aNewBlobNr) override;
  bool sbcBlobIsLink(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr, TzvString& aSrcTableName,
                     TzvBlobNr& aSrcTableBlobNr) override;
  TzvResult sbcBlobModified(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr, bool& aModified) override;
  TzvResult sbcBlobRead(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr, uint32_t aOffset, uint32_t aLen,
                        TzvStream* aStream, bool aReadOrg, TzvNewBlobNr* aNewBlobNr) override;
  TzvResult sbcBlobReadSnapshoted(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr, uint32_t aOffset,
                                  uint32_t aLen, TzvStream* aStream, bool aReadOrg, uint32_t* aBlobLen,
                                  TzvNewBlobNr* aNewBlobNr) override;
  TzvResult sbcBlobReplace(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr& aBlobNr, uint32_t aLen,
                           const void* aBlob) override;
  TzvResult sbcBlobTruncate(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr,
                            uint32_t aBlobLength) override;
  TzvResult sbcBlobWrite(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr, uint32_t aOffset, uint32_t aLen,
                         const void* aBlob) override;
  // From the own source: the same BLOB, its number answered without copying; else the source's copy.
  TzvResult sbcBlobCopyPrim(TzvAbstractCursor* aSrcCursor, int32_t aSrcFieldNo, TzvBlobNr aBlobNr,
                            int32_t aDestFieldNo, TzvBlobNr& aDestBlobNr, uint32_t aMaxLength);
  TzvResult sbcBlobCopyContentPrim(TzvAbstractCursor* aSrcCursor, int32_t aSrcFieldNo, TzvBlobNr aBlobNr,
                                   int32_t aDestFieldNo, TzvBlobNr aDestBlobNr, uint32_t aMaxLength);

  // --- reads and writes, mapped ---
  TzvResult sbcRecordGet(TzvLockType aLockType, PzvRecordBuffer aData) override;
  TzvResult sbcRecordGetNext(TzvLockType aLockType, PzvRecordBuffer aData) override;
  TzvResult sbcRecordGetPrior(TzvLockType aLockType, PzvRecordBuffer aData) override;
  TzvResult sacGetRecordByID(TzvRefNr aRefNr, PzvRecordBuffer aRecordBuffer) override;
  TzvResult sbcRecordDelete(PzvRecordBuffer aData, TzvLSN aLSN) override;
  TzvResult sbcRecordInsert(TzvLockType aLockType, TzvInsertOptions aInsertOptions, PzvRecordBuffer aData,
                            int64_t* aAutoInc) override;
  TzvResult sbcRecordModify(PzvRecordBuffer aData, bool aReleaseLock, const TzvRecordDiff* aDataDiff) override;
  TzvResult sbcIterate(PzvRecordBuffer* aData, const TzvKeyIterator& aKeyIterator,
                       const TzvRecordIterator& aRecordIterator, bool aBackward, void* aCookie,
                       bool aKeepPosition) override;

  // --- refused, fixed ---
  TzvResult GetRecordCountExAsync(TzvRecordCountOption aOption, TzvAbstractTaskInfo*& aTaskInfo) override;
  TzvResult sbcCompareKeys(int32_t aFieldCount, int32_t aPartialLen, bool aDirectKey1, PzvKeyOrRecordBuffer aKeyData1,
                           bool aDirectKey2, PzvKeyOrRecordBuffer aKeyData2, TzvValueRelationship& aResult) override;
  TzvResult sbcCopyRecords(TzvAbstractCursor* aDestCursor, TzvBlobCopyMode aBlobCopyMode, int32_t aMaxTransSize,
                           bool aCheckValFields) override;
  TzvResult sbcDuplicate(TzvOpenMode aOpenMode, TzvAbstractCursor*& aNewCursor, bool aForceWrite) override;
  TzvResult sbcRangeSet(int32_t aFieldCount1, int32_t aPartialLen1, bool aDirectKey1, PzvKeyOrRecordBuffer aKeyData1,
                        bool aKeyIncl1, int32_t aFieldCount2, int32_t aPartialLen2, bool aDirectKey2,
                        PzvKeyOrRecordBuffer aKeyData2, bool aKeyIncl2) override;
  TzvResult sbcRecordGetForKey(int32_t aFieldCount, int32_t aPartialLen, bool aDirectKey, PzvKeyOrRecordBuffer aKeyData,
                               PzvRecordBuffer aData, bool aMatchFirst, bool aFirstCall) override;
  TzvResult sbcRecordGetForKeyBatch(int32_t aCutoffSize, TzvRecordGetBatchExOptions aOptions,
                                    TzvBatchStreamAccess*& aAccess, const TzvDataSetKeyBufferArray& aKeys,
                                    bool aMatchFirst, bool aFirstCall) override;
  TzvResult sbcRecordInsertBatch(TzvMemoryStream* aStream) override;
  TzvResult sbcSetToKey(TzvSearchKeyAction aSearchAction, int32_t aFieldCount, int32_t aPartialLen, bool aDirectKey,
                        PzvKeyOrRecordBuffer aKeyData) override;
  TzvResult sbcSwitchToIndex(const TzvString& aIndexName, int32_t aIndexID, TzvPosnOnRec aPosnOnRec) override;
  bool sacHasKey(int32_t aIndex, TzvVariant& aValue) override;
  void sbcRangeReset() override;
  TzvResult sbcGetIndexID(int32_t& aIndexID) override;

  // --- bookmarks and filters ---
  TzvResult sbcGetBookmark(PzvBookmarkBuffer aBookmark, uint32_t aSize) override;
  TzvResult sbcSetToBookmark(PzvBookmarkBuffer aBookmark, uint32_t aSize, bool aIsCache) override;
  TzvResult sbcBookmarkAsVariant(PzvBookmarkBuffer aBookmark, uint32_t aSize, TzvVariant& aVariant) override;
  TzvResult sbcCompareBookmarks(PzvBookmarkBuffer aBookmark1, PzvBookmarkBuffer aBookmark2, uint32_t aSize,
                                TzvValueRelationship& aCompResult) override;
  TzvResult sbcSetToFilter(TzvBaseFilterEngine* aFilter, TzvBaseFilterEngine* aKeyFilter, bool aForward) override;
  void sbcSetOnRequestClose(IzvRequestCloseHandler* aHandler) override;

private:
  // 12289 "%s is not supported by %s" with the operation's name and this class's name.
  TzvResult smcNotSupported(const char16_t* aOperation);
  // The source works on the inner buffer; on success the caller's buffer is filled through the mapping.
  template <class F> TzvResult smcReadMapped(PzvRecordBuffer aData, F&& aRead);
  void smcChooseIndex();
  void smcBuildOwnIndex();
  void smcFreeAll() noexcept;

  TzvPadlock smcPadLock;
  TzvServerBaseCursor* smcCursor;
  TzvBaseMappingHandler* smcMappingHandler;
  std::vector<uint8_t> smcRecordBufferInner;
  std::vector<uint8_t> smcRecordBufferOuter;
  int32_t smcInnerIndexID = -1;
  int32_t smcOuterIndexID = -1;
  TzvBaseKeyEngine* smcKeyEngine = nullptr;
  TzvBookmarkHandler* smcBookmarkHandler = nullptr;
  std::vector<uint8_t> smcBookmarkBuffer;
  TzvMappingFilterEngine* smcMappingFilter = nullptr;
  TzvFilterID smcMappingFilterID = 0;
  bool smcOwnedFreed = false;
};
