// The BLOB handler of every cursor on a cache table.
//
// A cache table holds copies of records of a cacheable source table: the same record identities and, in its BLOB
// fields, the source's BLOB numbers. The handler keeps two stores:
// - cached BLOBs: local copies of source BLOBs in the cache table's own BLOB engine, found through the table's
//   cached-BLOBs index (key: BLOB number, field number, reference number, insert LSN; the reference stored with a key
//   is the local copy's number). They are part of the table and its transactions.
// - pending changes: one entry per BLOB the cursor created, deleted or changed, in a private temporary table. They
//   are read out with GetBlobCacheInfos to be sent to the source, marked with BlobCacheFlushed once the source has
//   them, and settled when the cache record is posted (AfterModify adopts a flushed local copy as the cached copy of
//   the record's new number).
// A BLOB that is needed but not cached is requested through the owning cursor (BlobEnsureCached); the copy arrives
// through BlobAddToCache.
//
// BLOBs created here get numbers whose high 32 bits are all ones and whose low 32 bits count from 1 per handler.
#pragma once

#include <atomic>
#include <vector>

#include "zvsrBlobHandlerBase.h"
#include "zvsrServerTableCursor.h"

class TzvDataDictionary;
class TzvFieldsDescriptor;

class TzvCachedBlobHandler : public TzvBaseBlobHandler {
public:
  ZV_CLASSINFO(TzvClassInfo)

  // Field numbers of the pending-changes table.
  enum : int32_t {
    cfRefNr = 0,
    cfInsertLSN,
    cfFieldNo,
    cfBlobNr,
    cfBlobStateInfo,
    cfCacheBlobNr,
    cfCacheFileName,
    cfFlushed,
    cfEverFlushed
  };
  // The length of "CacheFileName" in UTF-16 code units.
  static constexpr int32_t cCacheFileNameLength = 260;

  // aOwner: the cursor on the cache table (also the parent). The engine, link handler and fields descriptor are not
  // owned.
  TzvCachedBlobHandler(TzvExtendableServerObject* aOwner, TzvBaseBlobEngine* aBlobEngine,
                       TzvBaseBlobLinkHandler* aBlobLinkHandler, TzvFieldsDescriptor* aFieldsDescriptor);
  ~TzvCachedBlobHandler() override;

  // The process-wide dictionary of the pending-changes table (built on first use).
  static TzvDataDictionary* CacheDictionary();
  // True for numbers given to BLOBs created in a cache (high 32 bits all ones).
  static bool IsInternalBlobNr(TzvBlobNr aBlobNr) noexcept;

  // 0 when the BLOB has a cached copy; else the owner's request for it (12289 without a cache provider).
  TzvResult BlobEnsureCached(TzvBaseTransaction* aTrans, const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr);

  TzvResult GetBlobs(PzvRecordBuffer aData, const TzvMarkedBlobsByBlobIdx* aMarkedBlobs, uint16_t& aBlobCount,
                     TzvBlobNr* aBlobNrs) override;
  TzvResult BlobsCancel(TzvBaseTransaction* aTrans, TzvRefNr aRefNr) override;
  bool BlobVerifyNr(TzvBaseTransaction* aTrans, const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr) override;
  // Grows as needed: a record may have any number of pending entries.
  TzvResult GetBlobCacheInfos(TzvBaseTransaction* aTrans, const TzvRecID& aRecID, TzvBlobCacheInfos& aBCIs) override;
  TzvResult BlobCacheFlushed(TzvBaseTransaction* aTrans, const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr,
                             TzvBlobNr* aNewBlobNr) override;
  TzvResult BlobCreate(TzvBaseTransaction* aTrans, const TzvRecID& aRecID, int32_t aFieldNo,
                       TzvBlobNr& aBlobNr) override;
  TzvResult BlobCreateFile(TzvBaseTransaction* aTrans, const TzvRecID& aRecID, int32_t aFieldNo,
                           const TzvString& aFileName, TzvBlobNr& aBlobNr) override;
  TzvResult BlobCreateLink(TzvBaseTransaction* aTrans, const TzvRecID& aRecID, int32_t aFieldNo,
                           const TzvString& aTableName, TzvBlobNr aTableBlobNr, TzvBlobNr& aBlobNr) override;
  TzvResult BlobDelete(TzvBaseTransaction* aTrans, const TzvRecID& aRecID, int32_t aFieldNo,
                       TzvBlobNr aBlobNr) override;
  TzvResult BlobFree(TzvBaseTransaction* aTrans, const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr,
                     bool& aBlobDeleted) override;
  TzvResult BlobTruncate(TzvBaseTransaction* aTrans, const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr,
                         uint32_t aBlobLength) override;
  TzvResult BlobWrite(TzvBaseTransaction* aTrans, const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr,
                      uint32_t aOffset, uint32_t aLen, const void* aBlob) override;
  TzvResult BlobReplace(TzvBaseTransaction* aTrans, const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr& aBlobNr,
                        uint32_t aLen, const void* aBlob) override;
  TzvResult BlobGetLength(TzvBaseTransaction* aTrans, const TzvRecID& aRecID, int32_t aFieldNo, bool aReadOld,
                          TzvBlobNr aBlobNr, uint32_t& aLength) override;
  bool BlobIsLink(TzvBaseTransaction* aTrans, const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr,
                  TzvString& aSrcTableName, TzvBlobNr& aSrcTableBlobNr) override;
  TzvResult BlobRead(TzvBaseTransaction* aTrans, const TzvRecID& aRecID, int32_t aFieldNo, bool aReadOld,
                     TzvBlobNr aBlobNr, uint32_t aOffset, uint32_t aLen, TzvStream* aStream,
                     uint32_t* aBlobLen) override;
  TzvResult BlobModified(TzvBaseTransaction* aTrans, const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr,
                         bool& aChanged) override;
  TzvResult BlobAddToCache(TzvBaseTransaction* aTrans, const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr,
                           uint32_t aLen, const void* aBlob) override;
  TzvResult AfterDelete(TzvBaseTransaction* aTrans, const TzvRecID& aRecID, PzvRecordBuffer aRecord) override;
  TzvResult BeforeInsert(TzvBaseTransaction*, PzvRecordBuffer) override { return 0; }
  TzvResult BeforeModify(TzvBaseTransaction*, const TzvRecID&, PzvRecordBuffer, PzvRecordBuffer) override { return 0; }
  TzvResult AfterModify(TzvBaseTransaction* aTrans, const TzvRecID& aRecID, PzvRecordBuffer aOldRecord,
                        PzvRecordBuffer aNewRecord) override;
  bool NeedNested() override;

  // The pending-changes cursor (nil until first needed), for tests and the debug dump.
  TzvServerTableCursor* CacheCursor() const noexcept { return cbhCache; }

private:
  struct TEntry {
    bool Found = false;
    bool Flushed = false;
    TzvCachedBlobStateInfo State = TzvCachedBlobStateInfo::cbsiCreated;
    TzvBlobNr CopyNr = 0;
  };
  TzvResult EnsureCache();
  TzvResult FindCacheEntry(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr, TEntry& aEntry);
  TzvResult AddCacheEntry(const TzvRecID& aRecID, int32_t aFieldNo, const TzvString& aFileName, TzvBlobNr aCopyNr,
                          TzvCachedBlobStateInfo aState, TzvBlobNr aBlobNr);
  // The entry the pending cursor is on: changed to aState with the copy, file name and flushed flag cleared, or
  // deleted; a failure gives 11896.
  TzvResult MarkDeleted();
  TzvResult DeleteEntry();
  // Clears "Flushed" of a flushed entry (the pending cursor is on it); a failure gives 11896.
  TzvResult MarkChanged(const TEntry& aEntry);
  TzvBlobNr NewBlobNr();
  // The cached copy of (aBlobNr, aFieldNo, aRecID); false when not cached or without a cached-BLOBs index.
  bool FindCachedCopy(TzvBaseTransaction* aTrans, const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr,
                      TzvBlobNr& aCopyNr);
  // A new local copy holding up to aMaxLength bytes of the local BLOB aSource.
  TzvBlobNr CopyLocal(TzvBaseTransaction* aTrans, TzvBlobNr aSource, uint32_t aMaxLength);
  // The pending entries of aRecID: a range over its reference number and (when given) insert LSN.
  TzvResult SetRecordRange(const TzvRecID& aRecID);
  TzvResult HookFailed(TzvBaseTransaction* aTrans, TzvResult aResult) noexcept;

  TzvServerTableCursor* cbhOwner;
  TzvBaseBlobEngine* cbhBlobEngine;
  TzvBaseBlobLinkHandler* cbhBlobLinkHandler;
  TzvFieldsDescriptor* cbhFieldsDescriptor;
  std::vector<int32_t> cbhBlobFields;
  TzvBaseIndexEngine* cbhCachedBlobsIndexEngine = nullptr;
  TzvBaseIndexPath* cbhCachedBlobsIndexPath = nullptr;
  std::atomic<uint32_t> cbhCreatedBlobsCounter{0};
  TzvServerTableCursor* cbhCache = nullptr;
  PzvRecordBuffer cbhCacheRecord = nullptr;
  PzvRecordBuffer cbhCacheRecordAsKey = nullptr;
};
