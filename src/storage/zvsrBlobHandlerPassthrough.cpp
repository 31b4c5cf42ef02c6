/*
 * Forwards a cursor's BLOB operations to the BLOB engine within the caller's transaction. Engine
 * calls that return no code are answered with 0, so their failures leave as exceptions, while
 * lengths and reads pass the engine's own result on. Those two also hand over the link handler's
 * methods, so that the engine can follow a BLOB that is only a link. AfterDelete alone catches
 * engine exceptions, because it works as a record hook.
 */
#include "zvsrBlobHandlerPassthrough.h"

#include "zvsdFieldsDescriptor.h"

ZV_DEFINE_CLASSINFO(TzvPassthroughBlobHandler, TzvClassInfo,
                    (u"TzvPassthroughBlobHandler", &TzvBaseBlobHandler::zvClassInfo));

TzvPassthroughBlobHandler::TzvPassthroughBlobHandler(TzvExtendableServerObject* aParent, TzvBaseBlobEngine* aBlobEngine,
                                                     TzvBaseBlobLinkHandler* aBlobLinkHandler,
                                                     TzvFieldsDescriptor* aFieldsDescriptor)
    : TzvBaseBlobHandler(aParent), ptbhBlobEngine(aBlobEngine), ptbhBlobLinkHandler(aBlobLinkHandler),
      ptbhFieldsDescriptor(aFieldsDescriptor) {
  // The field list is filled once, so AfterDelete needs no search per record. Without a descriptor
  // it stays empty, and AfterDelete then never touches the null pointer.
  if (ptbhFieldsDescriptor != nullptr) ptbhFieldsDescriptor->HasBlobFields(ptbhBlobFields);
}

// The engine calls used here have no choice between old and current contents, so a request for old
// ones is refused before the engine is reached and the output arguments stay untouched.
TzvResult TzvPassthroughBlobHandler::RefuseReadOld(std::u16string_view aOperation) const {
  return zvSetMessage(zvrcCapabilityNotSupported, u"%s with aReadOld = True is not supported by %s",
                      {aOperation, ClassName()});
}

TzvResult TzvPassthroughBlobHandler::BlobCreate(TzvBaseTransaction* aTrans, const TzvRecID&, int32_t,
                                                TzvBlobNr& aBlobNr) {
  ptbhBlobEngine->AddBlob(aTrans, aBlobNr);
  return 0;
}

TzvResult TzvPassthroughBlobHandler::BlobCreateFile(TzvBaseTransaction* aTrans, const TzvRecID&, int32_t,
                                                    const TzvString& aFileName, TzvBlobNr& aBlobNr) {
  ptbhBlobEngine->AddFileBlob(aTrans, aFileName, aBlobNr);
  return 0;
}

TzvResult TzvPassthroughBlobHandler::BlobCreateLink(TzvBaseTransaction* aTrans, const TzvRecID&, int32_t,
                                                    const TzvString& aTableName, TzvBlobNr aTableBlobNr,
                                                    TzvBlobNr& aBlobNr) {
  ptbhBlobEngine->AddBlobLink(aTrans, aTableName, aTableBlobNr, aBlobNr);
  return 0;
}

TzvResult TzvPassthroughBlobHandler::BlobDelete(TzvBaseTransaction* aTrans, const TzvRecID&, int32_t,
                                                TzvBlobNr aBlobNr) {
  ptbhBlobEngine->DeleteBlob(aTrans, aBlobNr);
  return 0;
}

TzvResult TzvPassthroughBlobHandler::BlobFree(TzvBaseTransaction* aTrans, const TzvRecID&, int32_t, TzvBlobNr aBlobNr,
                                              bool& aBlobDeleted) {
  // The engine's answer goes into aBlobDeleted, not into the result: 0 with aBlobDeleted false is
  // a normal outcome.
  aBlobDeleted = ptbhBlobEngine->FreeBlob(aTrans, aBlobNr);
  return 0;
}

TzvResult TzvPassthroughBlobHandler::BlobTruncate(TzvBaseTransaction* aTrans, const TzvRecID&, int32_t,
                                                  TzvBlobNr aBlobNr, uint32_t aBlobLength) {
  ptbhBlobEngine->Truncate(aTrans, aBlobNr, aBlobLength);
  return 0;
}

TzvResult TzvPassthroughBlobHandler::BlobWrite(TzvBaseTransaction* aTrans, const TzvRecID&, int32_t, TzvBlobNr aBlobNr,
                                               uint32_t aOffset, uint32_t aLen, const void* aBlob) {
  ptbhBlobEngine->Write(aTrans, aBlobNr, aOffset, aLen, aBlob);
  return 0;
}

TzvResult TzvPassthroughBlobHandler::BlobReplace(TzvBaseTransaction* aTrans, const TzvRecID& aRecID, int32_t aFieldNo,
                                                 TzvBlobNr& aBlobNr, uint32_t aLen, const void* aBlob) {
  // Empty contents never create a BLOB: number 0 stays 0, and an existing BLOB is cut to length 0
  // but keeps its number.
  if (aLen == 0) return aBlobNr == 0 ? 0 : BlobTruncate(aTrans, aRecID, aFieldNo, aBlobNr, 0);
  if (aBlobNr == 0) {
    // BlobCreate sets the caller's aBlobNr, which the write then uses. No truncation follows, as a
    // new BLOB has no old tail.
    TzvResult result = BlobCreate(aTrans, aRecID, aFieldNo, aBlobNr);
    if (result == 0) result = BlobWrite(aTrans, aRecID, aFieldNo, aBlobNr, 0, aLen, aBlob);
    return result;
  }
  // Writing comes first, then the cut: replacing 100 bytes by 30 overwrites bytes 0 to 29, and
  // truncating to 30 drops the old bytes 30 to 99. A failed write skips the cut.
  TzvResult result = BlobWrite(aTrans, aRecID, aFieldNo, aBlobNr, 0, aLen, aBlob);
  if (result == 0) result = BlobTruncate(aTrans, aRecID, aFieldNo, aBlobNr, aLen);
  return result;
}

TzvResult TzvPassthroughBlobHandler::BlobGetLength(TzvBaseTransaction* aTrans, const TzvRecID&, int32_t, bool aReadOld,
                                                   TzvBlobNr aBlobNr, uint32_t& aLength) {
  if (aReadOld) return RefuseReadOld(u"BlobGetLength");
  return ptbhBlobEngine->GetBlobLength(aTrans, aBlobNr, TzvBaseBlobLinkHandler::LengthMethod(ptbhBlobLinkHandler),
                                       aLength);
}

bool TzvPassthroughBlobHandler::BlobIsLink(TzvBaseTransaction* aTrans, const TzvRecID&, int32_t, TzvBlobNr aBlobNr,
                                           TzvString& aSrcTableName, TzvBlobNr& aSrcTableBlobNr) {
  // Cleared first, so a name from an earlier call cannot survive when the BLOB is no link.
  aSrcTableName.clear();
  return ptbhBlobEngine->IsBlobLink(aTrans, aBlobNr, aSrcTableName, aSrcTableBlobNr);
}

TzvResult TzvPassthroughBlobHandler::BlobRead(TzvBaseTransaction* aTrans, const TzvRecID&, int32_t, bool aReadOld,
                                              TzvBlobNr aBlobNr, uint32_t aOffset, uint32_t aLen, TzvStream* aStream,
                                              uint32_t* aBlobLen) {
  if (aReadOld) return RefuseReadOld(u"BlobRead");
  // The length is that of the whole BLOB, not of the part read: 50 bytes at offset 100 of a
  // 1000-byte BLOB still report 1000. Asking before the read means a failure here leaves aStream
  // unwritten.
  if (aBlobLen != nullptr) {
    const TzvResult result = ptbhBlobEngine->GetBlobLength(
        aTrans, aBlobNr, TzvBaseBlobLinkHandler::LengthMethod(ptbhBlobLinkHandler), *aBlobLen);
    if (result != 0) return result;
  }
  return ptbhBlobEngine->Read(aTrans, aBlobNr, aOffset, aLen, TzvBaseBlobLinkHandler::ReadMethod(ptbhBlobLinkHandler),
                              aStream);
}

// aChanged is not set, so callers must look at the result first.
TzvResult TzvPassthroughBlobHandler::BlobModified(TzvBaseTransaction*, const TzvRecID&, int32_t, TzvBlobNr, bool&) {
  return NotSupported(u"BlobModified");
}

TzvResult TzvPassthroughBlobHandler::AfterDelete(TzvBaseTransaction* aTrans, const TzvRecID&, PzvRecordBuffer aRecord) {
  try {
    for (int32_t field : ptbhBlobFields) {
      // The numbers come from the record buffer, which must therefore still hold the deleted
      // record's field values.
      const TzvBlobNr nr = zvsrBlobNrOf(ptbhFieldsDescriptor, aRecord, field);
      if (nr != 0) ptbhBlobEngine->DeleteBlob(aTrans, nr);
    }
    return 0;
  } catch (...) {
    // If the second of three BLOBs fails, the first is already deleted and the third untouched.
    // Marking the transaction corrupted records that half-done state.
    const TzvResult result = asoConvertException(std::current_exception());
    if (aTrans != nullptr) aTrans->MarkCorrupted();
    return result;
  }
}
