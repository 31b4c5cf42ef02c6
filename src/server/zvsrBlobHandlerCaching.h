// The BLOB handler of a table cursor opened with the BLOB-cache option, and the private tables of the cache handlers.
//
// TzvCachingBlobHandler keeps the BLOB changes a cursor makes while a record is edited apart from the stored BLOBs
// until the record is posted: a stored BLOB that is written to, truncated or replaced is first copied into a private
// cache table and changed there; a stored BLOB that is deleted is only marked; a new BLOB is made in the table's BLOB
// engine at once but remembered as new. The record hooks apply what is pending when the record is inserted or
// modified; BlobsCancel throws it away and deletes the BLOBs made for it. One entry per BLOB, keyed by the masked
// BLOB number, lives in the private table, opened on first need.
//
// BLOB numbers: the engine's number mask splits a full number into its identity (number and mask) and a version
// part. The engine is addressed with the masked number; records and entries keep the full number as well. For
// tables whose numbers carry a version part the handler keeps the table's BLOB-number counter index, so that a BLOB
// made under an identity used before gets a higher version.
//
// Every call of the private cursor holds the thread's request deadline locked: the cursor's public operations would
// otherwise set a new deadline from the private cursor's own time-out.
#pragma once

#include <vector>

#include "zvsrBlobHandlerBase.h"
#include "zvsrServerTableCursor.h"

class TzvDataDictionary;
class TzvFieldsDescriptor;

// The private table of a cache handler: an unnamed temporary table made from aDictionary in the folder of aOwner's
// table, opened as an internal, exclusive, read-write cursor on the index "Default" with aOwner's time-out. Its
// records are written without validation or default values (the handlers leave fields NULL that the dictionary marks
// required, for records that have no identity yet). Raises on failure; the table goes with its cursor.
TzvServerTableCursor* zvsrOpenBlobCacheTable(TzvServerTableCursor* aOwner, TzvDataDictionary* aDictionary);

// Holds the calling thread's request deadline locked for the length of a scope.
class TzvRequestDeadlineLock {
public:
  TzvRequestDeadlineLock() noexcept;
  ~TzvRequestDeadlineLock();
  TzvRequestDeadlineLock(const TzvRequestDeadlineLock&) = delete;
  TzvRequestDeadlineLock& operator=(const TzvRequestDeadlineLock&) = delete;
};

class TzvCachingBlobHandler : public TzvBaseBlobHandler {
public:
  ZV_CLASSINFO(TzvClassInfo)

  // States of an entry ("BlobStateInfo").
  enum : uint8_t { cbsCreated = 0, cbsDeleted = 1, cbsModified = 2 };
  // Field numbers of the private table.
  enum : int32_t { cfBlobNr = 0, cfUnmaskedBlobNr, cfBlobStateInfo, cfCachedBlob, cfFieldNo, cfRefNr, cfInsertLSN };

  // aOwner: the cursor (also the parent). The engine, link handler and fields descriptor are not owned.
  TzvCachingBlobHandler(TzvExtendableServerObject* aOwner, TzvBaseBlobEngine* aBlobEngine,
                        TzvBaseBlobLinkHandler* aBlobLinkHandler, TzvFieldsDescriptor* aFieldsDescriptor);
  ~TzvCachingBlobHandler() override;

  // The process-wide dictionary of the private table (built on first use).
  static TzvDataDictionary* CacheDictionary();

  TzvResult BlobsCancel(TzvBaseTransaction* aTrans, TzvRefNr aRefNr) override;
  bool BlobVerifyNr(TzvBaseTransaction* aTrans, const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr) override;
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
  TzvResult AfterDelete(TzvBaseTransaction* aTrans, const TzvRecID& aRecID, PzvRecordBuffer aRecord) override;
  TzvResult BeforeInsert(TzvBaseTransaction* aTrans, PzvRecordBuffer aRecord) override;
  TzvResult BeforeModify(TzvBaseTransaction* aTrans, const TzvRecID& aRecID, PzvRecordBuffer aOldRecord,
                         PzvRecordBuffer aNewRecord) override;
  TzvResult AfterModify(TzvBaseTransaction* aTrans, const TzvRecID& aRecID, PzvRecordBuffer aOldRecord,
                        PzvRecordBuffer aNewRecord) override;
  bool NeedNested() override;

  // The private cursor (nil until first needed), for tests and the debug dump.
  TzvServerTableCursor* CacheCursor() const noexcept { return cbhCache; }

private:
  struct TEntry {
    bool Found = false;
    uint8_t State = 0;
    TzvBlobNr CopyNr = 0;
  };
  TzvResult EnsureCache();
  // 11896 when the entry found disagrees with the asking record or field.
  TzvResult FindCacheEntry(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aMasked, TEntry& aEntry);
  TzvResult AddCacheEntry(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aMasked, TzvBlobNr aFull, uint8_t aState,
                          TzvBlobNr aCopyNr);
  // Deletes the entry the private cursor is on; a failure gives 11896.
  TzvResult DropEntry();
  void ApplyBlobNrCounter(TzvBaseTransaction* aTrans, TzvBlobNr& aFull, TzvBlobNr& aMasked);
  void RememberBlobNr(TzvBaseTransaction* aTrans, TzvBlobNr aMasked, TzvBlobNr aFull);
  // A new "CachedBlob" of the private table holding up to aMaxLength bytes of the stored BLOB aMasked.
  TzvResult CopyToCache(TzvBaseTransaction* aTrans, TzvBlobNr aMasked, uint32_t aMaxLength, TzvBlobNr& aCopyNr);
  // Overwrites the stored BLOB aMasked with the whole of the copy aCopyNr.
  TzvResult CopyFromCache(TzvBaseTransaction* aTrans, TzvBlobNr aCopyNr, TzvBlobNr aMasked);
  // A change the copy path refuses: the entry just added is dropped again.
  TzvResult CopyEdit(TzvBaseTransaction* aTrans, const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr,
                     uint32_t aCopyLength, bool aFreshCopy, TzvBlobNr& aCopyNr);
  TzvResult HookFailed(TzvBaseTransaction* aTrans, TzvResult aResult) noexcept;
  TzvBlobNr FieldValue(PzvRecordBuffer aRecord, int32_t aField, bool& aIsNull) const;

  TzvServerTableCursor* cbhOwner;
  TzvBaseBlobEngine* cbhBlobEngine;
  TzvBaseBlobLinkHandler* cbhBlobLinkHandler;
  TzvFieldsDescriptor* cbhFieldsDescriptor;
  std::vector<int32_t> cbhBlobFields;
  TzvBlobNr cbhBlobNrMask;
  TzvBaseIndexEngine* cbhBlobNrCounterIndexEngine = nullptr;
  TzvBaseIndexPath* cbhBlobNrCounterIndexPath = nullptr;
  TzvServerTableCursor* cbhCache = nullptr;
  PzvRecordBuffer cbhCacheRecord = nullptr;
  PzvRecordBuffer cbhCacheRecordAsKey = nullptr;
};
