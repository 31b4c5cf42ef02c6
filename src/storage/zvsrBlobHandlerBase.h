// BLOB handlers: what a table cursor calls for every BLOB operation and around its record changes.
//
// Every table cursor owns one handler, chosen when the cursor is built: the null handler for a table without BLOB
// fields or BLOB engine, the passthrough handler (zvsrBlobHandlerPassthrough) for an ordinary cursor, and the caching
// handlers of cache tables and BLOB-cache cursors. The cursor takes its locks, starts its transaction and checks the
// BLOB number; the handler then calls the BLOB engine. Operations answer result codes; only exceptions of the BLOB
// engine pass through the non-hook operations, which the cursor converts.
//
// TzvBaseBlobLinkHandler (one per database) reads BLOBs that are only links to a BLOB of another table. The server
// engine's implementation must check the session's read right on the named table before it opens it: nothing at
// this level checks a right.
#pragma once

#include "zvsdServerObjects.h"
#include "zvsdTypes.h"
#include "zvsrBlobEngine.h"

class TzvStream;
class TzvFieldsDescriptor;

// The BLOB number in field aField of record aData; 0 for a NULL field.
TzvBlobNr zvsrBlobNrOf(const TzvFieldsDescriptor* aFields, const void* aData, int32_t aField);

class TzvBaseBlobLinkHandler : public TzvExtendableServerObject {
public:
  ZV_CLASSINFO(TzvClassInfo)
  using TzvExtendableServerObject::TzvExtendableServerObject;

  virtual TzvResult BlobLinkRead(const TzvString& aTableName, TzvBlobNr aBlobNr, uint32_t aOffset, uint32_t aLen,
                                 TzvStream* aStream) = 0;
  virtual TzvResult BlobLinkGetLength(const TzvString& aTableName, TzvBlobNr aBlobNr, uint32_t& aLength) = 0;

  // The two operations in the form the BLOB engine takes them (empty for a nil handler).
  static TzvBlobLinkRead ReadMethod(TzvBaseBlobLinkHandler* aHandler);
  static TzvBlobLinkGetLength LengthMethod(TzvBaseBlobLinkHandler* aHandler);
};

class TzvBaseBlobHandler : public TzvExtendableServerObject {
public:
  ZV_CLASSINFO(TzvClassInfo)
  // aParent: the owning cursor.
  using TzvExtendableServerObject::TzvExtendableServerObject;

  // The non-NULL, non-zero BLOB numbers of aData's BLOB fields (only those whose bit is set in aMarkedBlobs, when
  // given). aBlobCount: capacity in, count out. 9986 for nil data, 9985 when the numbers do not fit.
  virtual TzvResult GetBlobs(PzvRecordBuffer aData, const TzvMarkedBlobsByBlobIdx* aMarkedBlobs, uint16_t& aBlobCount,
                             TzvBlobNr* aBlobNrs);
  // Drops pending BLOB changes of record aRefNr. 0 here.
  virtual TzvResult BlobsCancel(TzvBaseTransaction* aTrans, TzvRefNr aRefNr);
  virtual bool BlobVerifyNr(TzvBaseTransaction* aTrans, const TzvRecID& aRecID, int32_t aFieldNo,
                            TzvBlobNr aBlobNr) = 0;
  // Cache tables only: empties aBCIs and answers 12289 here.
  virtual TzvResult GetBlobCacheInfos(TzvBaseTransaction* aTrans, const TzvRecID& aRecID, TzvBlobCacheInfos& aBCIs);
  virtual TzvResult BlobCacheFlushed(TzvBaseTransaction* aTrans, const TzvRecID& aRecID, int32_t aFieldNo,
                                     TzvBlobNr aBlobNr, TzvBlobNr* aNewBlobNr);
  virtual TzvResult BlobCreate(TzvBaseTransaction* aTrans, const TzvRecID& aRecID, int32_t aFieldNo,
                               TzvBlobNr& aBlobNr) = 0;
  virtual TzvResult BlobCreateFile(TzvBaseTransaction* aTrans, const TzvRecID& aRecID, int32_t aFieldNo,
                                   const TzvString& aFileName, TzvBlobNr& aBlobNr) = 0;
  virtual TzvResult BlobCreateLink(TzvBaseTransaction* aTrans, const TzvRecID& aRecID, int32_t aFieldNo,
                                   const TzvString& aTableName, TzvBlobNr aTableBlobNr, TzvBlobNr& aBlobNr) = 0;
  virtual TzvResult BlobDelete(TzvBaseTransaction* aTrans, const TzvRecID& aRecID, int32_t aFieldNo,
                               TzvBlobNr aBlobNr) = 0;
  virtual TzvResult BlobFree(TzvBaseTransaction* aTrans, const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr,
                             bool& aBlobDeleted) = 0;
  virtual TzvResult BlobTruncate(TzvBaseTransaction* aTrans, const TzvRecID& aRecID, int32_t aFieldNo,
                                 TzvBlobNr aBlobNr, uint32_t aBlobLength) = 0;
  virtual TzvResult BlobWrite(TzvBaseTransaction* aTrans, const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr,
                              uint32_t aOffset, uint32_t aLen, const void* aBlob) = 0;
  // Replaces the whole contents; with aBlobNr 0 and data the BLOB is created first.
  virtual TzvResult BlobReplace(TzvBaseTransaction* aTrans, const TzvRecID& aRecID, int32_t aFieldNo,
                                TzvBlobNr& aBlobNr, uint32_t aLen, const void* aBlob) = 0;
  virtual TzvResult BlobGetLength(TzvBaseTransaction* aTrans, const TzvRecID& aRecID, int32_t aFieldNo, bool aReadOld,
                                  TzvBlobNr aBlobNr, uint32_t& aLength) = 0;
  virtual bool BlobIsLink(TzvBaseTransaction* aTrans, const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr,
                          TzvString& aSrcTableName, TzvBlobNr& aSrcTableBlobNr) = 0;
  virtual TzvResult BlobRead(TzvBaseTransaction* aTrans, const TzvRecID& aRecID, int32_t aFieldNo, bool aReadOld,
                             TzvBlobNr aBlobNr, uint32_t aOffset, uint32_t aLen, TzvStream* aStream,
                             uint32_t* aBlobLen) = 0;
  virtual TzvResult BlobModified(TzvBaseTransaction* aTrans, const TzvRecID& aRecID, int32_t aFieldNo,
                                 TzvBlobNr aBlobNr, bool& aChanged) = 0;
  // Cache tables only: 12289 here.
  virtual TzvResult BlobAddToCache(TzvBaseTransaction* aTrans, const TzvRecID& aRecID, int32_t aFieldNo,
                                   TzvBlobNr aBlobNr, uint32_t aLen, const void* aBlob);
  // Record hooks; a non-zero result aborts the change.
  virtual TzvResult AfterDelete(TzvBaseTransaction* aTrans, const TzvRecID& aRecID, PzvRecordBuffer aRecord) = 0;
  virtual TzvResult BeforeInsert(TzvBaseTransaction* aTrans, PzvRecordBuffer aRecord) = 0;
  virtual TzvResult BeforeModify(TzvBaseTransaction* aTrans, const TzvRecID& aRecID, PzvRecordBuffer aOldRecord,
                                 PzvRecordBuffer aNewRecord) = 0;
  virtual TzvResult AfterModify(TzvBaseTransaction* aTrans, const TzvRecID& aRecID, PzvRecordBuffer aOldRecord,
                                PzvRecordBuffer aNewRecord) = 0;
  // True when the cursor must run its record changes in a nested transaction.
  virtual bool NeedNested() = 0;
};

// Refuses every BLOB operation (12289 naming the operation); the record hooks have nothing to do.
class TzvNullBlobHandler : public TzvBaseBlobHandler {
public:
  ZV_CLASSINFO(TzvClassInfo)
  using TzvBaseBlobHandler::TzvBaseBlobHandler;

  TzvResult GetBlobs(PzvRecordBuffer aData, const TzvMarkedBlobsByBlobIdx* aMarkedBlobs, uint16_t& aBlobCount,
                     TzvBlobNr* aBlobNrs) override;
  bool BlobVerifyNr(TzvBaseTransaction*, const TzvRecID&, int32_t, TzvBlobNr) override { return false; }
  TzvResult BlobCreate(TzvBaseTransaction*, const TzvRecID&, int32_t, TzvBlobNr&) override;
  TzvResult BlobCreateFile(TzvBaseTransaction*, const TzvRecID&, int32_t, const TzvString&, TzvBlobNr&) override;
  TzvResult BlobCreateLink(TzvBaseTransaction*, const TzvRecID&, int32_t, const TzvString&, TzvBlobNr,
                           TzvBlobNr&) override;
  TzvResult BlobDelete(TzvBaseTransaction*, const TzvRecID&, int32_t, TzvBlobNr) override;
  TzvResult BlobFree(TzvBaseTransaction*, const TzvRecID&, int32_t, TzvBlobNr, bool&) override;
  TzvResult BlobTruncate(TzvBaseTransaction*, const TzvRecID&, int32_t, TzvBlobNr, uint32_t) override;
  TzvResult BlobWrite(TzvBaseTransaction*, const TzvRecID&, int32_t, TzvBlobNr, uint32_t, uint32_t,
                      const void*) override;
  TzvResult BlobReplace(TzvBaseTransaction*, const TzvRecID&, int32_t, TzvBlobNr&, uint32_t, const void*) override;
  TzvResult BlobGetLength(TzvBaseTransaction*, const TzvRecID&, int32_t, bool, TzvBlobNr, uint32_t&) override;
  bool BlobIsLink(TzvBaseTransaction*, const TzvRecID&, int32_t, TzvBlobNr, TzvString& aSrcTableName,
                  TzvBlobNr&) override;
  TzvResult BlobRead(TzvBaseTransaction*, const TzvRecID&, int32_t, bool, TzvBlobNr, uint32_t, uint32_t, TzvStream*,
                     uint32_t*) override;
  TzvResult BlobModified(TzvBaseTransaction*, const TzvRecID&, int32_t, TzvBlobNr, bool&) override;
  TzvResult AfterDelete(TzvBaseTransaction*, const TzvRecID&, PzvRecordBuffer) override { return 0; }
  TzvResult BeforeInsert(TzvBaseTransaction*, PzvRecordBuffer) override { return 0; }
  TzvResult BeforeModify(TzvBaseTransaction*, const TzvRecID&, PzvRecordBuffer, PzvRecordBuffer) override { return 0; }
  TzvResult AfterModify(TzvBaseTransaction*, const TzvRecID&, PzvRecordBuffer, PzvRecordBuffer) override { return 0; }
  bool NeedNested() override { return false; }
};
