// The BLOB handler of an ordinary table cursor: every operation goes straight to the table's BLOB engine inside the
// cursor's transaction, so a change is visible at once and is committed or rolled back with the transaction. Its only
// record hook with work deletes the BLOBs of a deleted record.
#pragma once

#include <vector>

#include "zvsrBlobHandlerBase.h"

class TzvFieldsDescriptor;

class TzvPassthroughBlobHandler : public TzvBaseBlobHandler {
public:
  ZV_CLASSINFO(TzvClassInfo)
  // aParent: the cursor. The engine, link handler and fields descriptor are not owned.
  TzvPassthroughBlobHandler(TzvExtendableServerObject* aParent, TzvBaseBlobEngine* aBlobEngine,
                            TzvBaseBlobLinkHandler* aBlobLinkHandler, TzvFieldsDescriptor* aFieldsDescriptor);

  bool BlobVerifyNr(TzvBaseTransaction*, const TzvRecID&, int32_t, TzvBlobNr) override { return true; }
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
  // Through the handler's own BlobCreate / BlobWrite / BlobTruncate, so descendants' versions are used.
  TzvResult BlobReplace(TzvBaseTransaction* aTrans, const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr& aBlobNr,
                        uint32_t aLen, const void* aBlob) override;
  // 12289 with aReadOld.
  TzvResult BlobGetLength(TzvBaseTransaction* aTrans, const TzvRecID& aRecID, int32_t aFieldNo, bool aReadOld,
                          TzvBlobNr aBlobNr, uint32_t& aLength) override;
  bool BlobIsLink(TzvBaseTransaction* aTrans, const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr,
                  TzvString& aSrcTableName, TzvBlobNr& aSrcTableBlobNr) override;
  // 12289 with aReadOld.
  TzvResult BlobRead(TzvBaseTransaction* aTrans, const TzvRecID& aRecID, int32_t aFieldNo, bool aReadOld,
                     TzvBlobNr aBlobNr, uint32_t aOffset, uint32_t aLen, TzvStream* aStream,
                     uint32_t* aBlobLen) override;
  TzvResult BlobModified(TzvBaseTransaction* aTrans, const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr,
                         bool& aChanged) override;
  // Deletes every non-NULL, non-zero BLOB of the deleted record; an engine exception becomes the result and marks
  // aTrans corrupted.
  TzvResult AfterDelete(TzvBaseTransaction* aTrans, const TzvRecID& aRecID, PzvRecordBuffer aRecord) override;
  TzvResult BeforeInsert(TzvBaseTransaction*, PzvRecordBuffer) override { return 0; }
  TzvResult BeforeModify(TzvBaseTransaction*, const TzvRecID&, PzvRecordBuffer, PzvRecordBuffer) override { return 0; }
  TzvResult AfterModify(TzvBaseTransaction*, const TzvRecID&, PzvRecordBuffer, PzvRecordBuffer) override { return 0; }
  bool NeedNested() override { return false; }

private:
  TzvResult RefuseReadOld(std::u16string_view aOperation) const;

  TzvBaseBlobEngine* ptbhBlobEngine;
  TzvBaseBlobLinkHandler* ptbhBlobLinkHandler;
  TzvFieldsDescriptor* ptbhFieldsDescriptor;
  std::vector<int32_t> ptbhBlobFields;
};
