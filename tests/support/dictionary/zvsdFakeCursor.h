// A cursor test double on the abstract server cursor: a table given as a data dictionary, BLOBs kept in memory, a
// journal of the BLOB calls, and switches for the answers the tests need. Every operation it does not model answers
// 12289 "... not supported by TzvFakeCursor".
//
//   TzvFakeCursor* cursor = zvCreateServerObject<TzvFakeCursor>(database, &dictionary, 0);
#pragma once

#include <map>
#include <string>
#include <vector>

#include "zvsdCursor.h"
#include "zvsdDataDictionary.h"

// Fills aTable with the fields below: an integer, a memo and a binary BLOB, the reference number and the modify and
// insert LSN fields (so that records carry cache information).
void zvBuildFakeCursorTable(TzvDataDictionary& aTable);
// Positions of the fields in the order zvBuildFakeCursorTable adds them, counted from 0:
// zvcFakePic is 2 because Pic is the third field added.
inline constexpr int32_t zvcFakeId = 0, zvcFakeMemo = 1, zvcFakePic = 2, zvcFakeRefNr = 3, zvcFakeModifyLSN = 4,
                         zvcFakeInsertLSN = 5;

// Test double whose behaviour is steered through its public members. A change to one of them takes
// effect at the next call that reads it. Freshly built, it has no BLOBs, forces no errors and
// reports that BLOB reads need a snapshot. The record ID and field number arguments do not take
// part in finding a BLOB; its number alone does.
class TzvFakeCursor : public TzvAbstractServerCursor {
public:
  ZV_CLASSINFO(TzvClassInfo)
  // aTable is not owned; it must outlive the cursor.
  TzvFakeCursor(TzvAbstractDatabase* aDatabase, TzvDataDictionary* aTable, uint32_t aTimeout);

  // The dictionary given to the constructor serves as both the dictionary and the table
  // descriptor, so the two getters must go on returning the same object.
  TzvDataDictionary* acGet_Dictionary() override { return fTable; }
  TzvBaseTableDescriptor* acGetTableDescriptor() override { return fTable; }
  TzvString acGetFullName() override { return u"Fake"; }
  // Reports BookmarkSize, which is 0 unless a test sets it. The bookmark calls themselves are not
  // modelled, so a larger size does not make them work.
  TzvResult sbcGetBookmarkSize(uint32_t& aSize) override;
  // Keeps a copy of the descriptor's class name (and of an expression's block and code page); answers FilterID.
  TzvResult FilterAddCustom(TzvBaseFilterDescriptor* aFilter, TzvFilterID& aFilterID, bool aActivated) override;
  // Shares its records and its ID with FilterAddCustom, so FilterClasses alone does not tell
  // whether an entry was a key filter.
  TzvResult KeyFilterAddCustom(TzvBaseFilterDescriptor* aKeyFilter, TzvKeyFilterID& aKeyFilterID) override;
  // In-memory BLOBs. A number listed in Renumbered answers 13058 with its new number.
  TzvResult BlobCreate(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr& aBlobNr) override;
  // Answers zvrcBlobError for a number that is not in Blobs. Renumbered is not consulted here, nor
  // in BlobWrite and BlobTruncate.
  TzvResult BlobDelete(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr) override;
  // Appends at most aLen bytes to aStream and answers 0 even when fewer or none are left. aReadOrg
  // is ignored, and aNewBlobNr may be null.
  TzvResult sbcBlobRead(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr, uint32_t aOffset, uint32_t aLen,
                        TzvStream* aStream, bool aReadOrg, TzvNewBlobNr* aNewBlobNr) override;
  // aBlob must point to at least aLen readable bytes. Writing past the end enlarges the BLOB, and
  // writing inside it keeps the bytes around the written part.
  TzvResult BlobWrite(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr, uint32_t aOffset, uint32_t aLen,
                      const void* aBlob) override;
  // aBlobLength is an upper limit: a value above the current size changes nothing and still
  // answers 0.
  TzvResult BlobTruncate(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr, uint32_t aBlobLength) override;
  // Gives the current size of the entry in Blobs. On an error or a renumbered BLOB, aLength keeps
  // its old value.
  TzvResult sbcBlobGetLength(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr, uint32_t& aLength,
                             bool aReadOrg, TzvNewBlobNr* aNewBlobNr) override;
  // StartResult / RollbackResult when set, else the database's transactions.
  TzvResult acTransactionStartForBlobReadSnapshoted() override;
  TzvResult acTransactionRollbackForBlobReadSnapshoted() override;
  // Gives the same answer for every record, field and BLOB, so a test chooses between reading with
  // and without a snapshot for the whole cursor.
  bool acSnapshotRequiredForBlobRead(const TzvRecID&, int32_t, TzvBlobNr, bool) override {
    return SnapshotRequired;
  }
  // The answer listed for the reference number, else the inherited one.
  TzvResult ContainsLSNRefNr(TzvLSN& aLSN, TzvRefNr& aRefNr) override;

  // Marks the cursor cacheable: records carry the modify LSN and reference number of the table's special fields.
  void MakeCacheable();

  // Not modelled.
  TzvResult SetToBegin() override;
  TzvResult SetToEnd() override;
  TzvResult SetToCursor(TzvAbstractCursor* aCursor) override;
  TzvResult SetToFilter(TzvBaseFilterDescriptor* aFilter, TzvBaseFilterDescriptor* aKeyFilter, bool aForward) override;
  TzvResult GetBookmark(PzvBookmarkBuffer aBookmark, uint32_t aSize) override;
  TzvResult CompareBookmarks(PzvBookmarkBuffer aBookmark1, PzvBookmarkBuffer aBookmark2, uint32_t aSize, TzvValueRelationship& aCompResult) override;
  TzvResult SetToBookmark(PzvBookmarkBuffer aBookmark, uint32_t aSize) override;
  TzvResult BookmarkAsVariant(PzvBookmarkBuffer aBookmark, uint32_t aSize, TzvVariant& aVariant) override;
  TzvResult RecNoSupported() override;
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
  TzvResult FilterReplaceCustom(TzvBaseFilterDescriptor* aFilter, TzvFilterID& aFilterID, bool aActivated, bool aIgnoreDropError) override;
  TzvResult FilterSetTimeout(uint32_t aTimeout) override;
  TzvResult FilterActivate(TzvFilterID aFilterID) override;
  TzvResult FilterDeactivate(TzvFilterID aFilterID) override;
  TzvResult FilterRemove(TzvFilterID aFilterID) override;
  TzvResult SwitchToIndex(const TzvString& aIndexName, int32_t aIndexID, TzvPosnOnRec aPosnOnRec) override;
  TzvResult GetIndexID(int32_t& aIndexID) override;
  TzvResult SetToKey(TzvSearchKeyAction aSearchAction, int32_t aFieldCount, int32_t aPartialLen, bool aDirectKey, PzvKeyOrRecordBuffer aKeyData) override;
  TzvResult RecordGetForKey(int32_t aFieldCount, int32_t aPartialLen, bool aDirectKey, PzvKeyOrRecordBuffer aKeyData, PzvRecordBuffer aData, bool aMatchFirst, bool aFirstCall) override;
  TzvResult RecordGetForKeyBatch(int32_t aCutoffSize, TzvRecordGetBatchExOptions aOptions, TzvBatchStreamAccess*& aAccess, const TzvDataSetKeyBufferArray& aKeys, bool aMatchFirst, bool aFirstCall) override;
  TzvResult RangeReset() override;
  TzvResult RangeSet(int32_t aFieldCount1, int32_t aPartialLen1, bool aDirectKey1, PzvKeyOrRecordBuffer aKeyData1, bool aKeyIncl1, int32_t aFieldCount2, int32_t aPartialLen2, bool aDirectKey2, PzvKeyOrRecordBuffer aKeyData2, bool aKeyIncl2) override;
  TzvResult CompareKeys(int32_t aFieldCount, int32_t aPartialLen, bool aDirectKey1, PzvKeyOrRecordBuffer aKeyData1, bool aDirectKey2, PzvKeyOrRecordBuffer aKeyData2, TzvValueRelationship& aResult) override;
  TzvResult KeyFilterActivate(TzvKeyFilterID aKeyFilterID) override;
  TzvResult KeyFilterDeactivate(TzvKeyFilterID aKeyFilterID) override;
  TzvResult KeyFilterRemove(TzvKeyFilterID aKeyFilterID) override;
  TzvResult RecordGetBatch(int32_t aCutoffSize, TzvRecordGetBatchExOptions aOptions, TzvBatchStreamAccess*& aAccess, int32_t aMaxRecords, bool aForward) override;
  TzvResult RecordInsertBatch(TzvMemoryStream* aStream) override;
  TzvResult CopyRecords(TzvAbstractCursor* aDestCursor, TzvBlobCopyMode aBlobCopyMode, int32_t aMaxTransSize) override;
  TzvResult CopyRecordsEx(TzvAbstractCursor* aDestCursor, TzvBlobCopyMode aBlobCopyMode, int32_t aMaxTransSize, bool aCheckValFields) override;
  TzvResult DeleteRecords() override;
  TzvResult BlobsCancel(TzvRefNr aRefNr) override;
  TzvResult BlobCreateFile(const TzvRecID& aRecID, int32_t aFieldNo, const TzvString& aFileName, TzvBlobNr& aBlobNr) override;
  // Does not release the entry in Blobs. Only BlobDelete removes one.
  TzvResult BlobFree(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr) override;
  TzvResult BlobModified(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr, bool& aModified) override;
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
  TzvResult GetRecordCountAsync(TzvAbstractTaskInfo*& aTaskInfo) override;
  TzvResult GetRecordCountEx(TzvRecordCountOption aOption, uint32_t& aRecCount, bool aEstimate) override;
  TzvResult GetRecordCountExAsync(TzvRecordCountOption aOption, TzvAbstractTaskInfo*& aTaskInfo) override;
  TzvResult ascGetBlobCacheInfos(const TzvRecID& aRecID, TzvBlobCacheInfos& aBCIs) override;
  TzvResult ascSetBlobCacheFlushed(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr, TzvBlobNr* aNewBlobNr) override;

  // Contents by BLOB number. An entry with no bytes is an existing, empty BLOB and reads with
  // result 0, whereas a missing entry is an error.
  std::map<TzvBlobNr, TzvBytes> Blobs;
  // Number for the next BlobCreate, raised by one on each success: the first BLOB gets 100, the
  // second 101. Content that a test stores by hand should use numbers BlobCreate will not reach,
  // or a new BLOB starts with that content.
  TzvBlobNr NextBlobNr = 100;
  // Maps an old number to its new one. Only sbcBlobRead and sbcBlobGetLength look here, and they
  // go one step without checking the target. For a retry with the new number to succeed, that
  // number must be in Blobs and must not be a key in this map itself.
  std::map<TzvBlobNr, TzvBlobNr> Renumbered;
  // Journal in call order, each entry being a name followed by decimal numbers, for example
  // "BlobWrite 100 0 5" for BLOB 100, offset 0 and length 5. BlobCreate notes the field number
  // instead, as the BLOB number is not known yet. Snapshot entries have no number, and filter
  // calls are not noted.
  std::vector<std::string> Calls;
  // A value other than 0 is returned by every BlobCreate until the test sets it back, and the same
  // holds for the two transaction results below.
  TzvResult FailBlobCreate = 0;
  TzvResult StartResult = 0;
  TzvResult RollbackResult = 0;
  bool SnapshotRequired = true;
  uint32_t BookmarkSize = 0;
  // Answers by reference number. Numbers not listed go to the inherited ContainsLSNRefNr, so
  // listing 0 differs from not listing the number.
  std::map<TzvRefNr, TzvResult> Contains;
  // What FilterAddCustom / KeyFilterAddCustom saw.
  std::vector<std::string> FilterClasses;
  // Expression and code page of the last expression filter. Adding a filter of another kind does
  // not clear them.
  TzvBytes FilterExpression;
  int32_t FilterCodePage = 0;
  TzvFilterID FilterID = 77;

private:
  // Not deleted here. Both getters hand it out, so it has to stay valid as long as the cursor is
  // in use.
  TzvDataDictionary* fTable;
};
