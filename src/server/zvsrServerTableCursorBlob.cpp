// The BLOB workers of the table cursor. A BLOB belongs to a BLOB field of a record and is named by the number that
// field holds. Before the handler is asked, the cursor proves that the number belongs to the record and field the
// caller names: the record must still be the one the caller read (same reference number and insert LSN), and the
// field must hold the number (or the handler must vouch for it). Reads run under the shared content lock; changes run
// in the write frame (own level, exclusive content lock, committed on success, rolled back on failure).
//
// A request that names a BLOB by number alone (an empty record identity or a negative field number) would pass every
// check, so that any BLOB of the table could be read or changed past record locks, ranges and filters. Only the
// database's link handler (which follows links by number) and internal cursors may do that; for client requests it is
// refused with 9986.
#include <algorithm>
#include <cstring>

#include "zvllConst.h"
#include "zvllException.h"
#include "zvllStreams.h"
#include "zvsdDataDictionary.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdFileDescriptor.h"
#include "zvsdTableDescriptor.h"
#include "zvsrBlobEngine.h"
#include "zvsrBlobHandlerBase.h"
#include "zvsrBlobHandlerChoice.h"
#include "zvsrCursorBlobs.h"
#include "zvsrBlobLinkHandler.h"
#include "zvsrEngineInterfaces.h"
#include "zvsrIndexEngine.h"
#include "zvsrIndicesEngine.h"
#include "zvsrRecordEngine.h"
#include "zvsrServerDatabase.h"
#include "zvsrServerEngine.h"
#include "zvsrServerFolder.h"
#include "zvsrServerTableCursor.h"

namespace {

// Copies move at most this many bytes a chunk through one reused memory stream.
constexpr uint32_t zvcBlobCopyChunk = 1048576;

// The end of a content lock taken by a BLOB worker, on every path.
struct TzvBlobContentLockEnd {
  TzvServerTableCursor* Cursor;
  bool Taken = false;
  ~TzvBlobContentLockEnd() {
    if (Taken) Cursor->sbcEndContentLock();
  }
};

TzvResult zvBlobBareNrRefused() {
  return zvSetMessage(zvrcInvalidParameter, zvGetErrorString(zvrcInvalidParameter));
}

} // namespace

// ---- the handler ---------------------------------------------------------------------------------------------------

void TzvServerTableCursor::stcCreateBlobHandler() {
  const bool hasFields = acSFI != nullptr && !acSFI->sfiBlobFields.empty();
  stcBlobHandlerKind = zvChooseBlobHandler(stcTable->BlobEngine() != nullptr, hasFields, IsCache(), stcBlobCache);
  // A table without BLOB fields (every result table of a plain SELECT) gets its null handler only when a BLOB request
  // asks for it: the write steps pass over a nil handler as over the null one. A pass-through handler keeps nothing
  // between its calls, so it too is made when the cursor first needs it (stcBlobs, or a write step through
  // zvsrKindBlobHandler): a cursor that never meets a BLOB (a query's result copy read and closed on every execution)
  // makes and frees none. The caching handlers keep state from the start and are made with the cursor.
  if (stcBlobHandlerKind == TzvBlobHandlerKind::bhkNull || stcBlobHandlerKind == TzvBlobHandlerKind::bhkPassthrough)
    return;
  stcBlobHandler = stcBlobs();
}

// The handler of the cursor's kind, made on first use (the null handler for a table without BLOB fields; a cursor
// past PrepareDestroy, which freed its handler and forgot its kind, also gets the null one: its BLOB requests are
// refused instead of reaching a freed handler).
TzvBaseBlobHandler* TzvServerTableCursor::stcBlobs() {
  if (stcBlobHandler != nullptr) return stcBlobHandler;
  const TzvBlobHandlerKind kind = stcBlobHandlerKind;
  if (kind == TzvBlobHandlerKind::bhkNull) {
    stcBlobHandler = zvCreateBlobHandler(kind, this, nullptr, nullptr, nullptr);
    return stcBlobHandler;
  }
  TzvBaseBlobLinkHandler* links = nullptr;
  if (auto* database = dynamic_cast<TzvServerDatabase*>(acDatabase); database != nullptr)
    links = database->sdBlobLinkHandler();
  stcBlobHandler = zvCreateBlobHandler(kind, this, stcTable->BlobEngine(), links, stcTable->FieldsDescriptor());
  return stcBlobHandler;
}

// ---- verification --------------------------------------------------------------------------------------------------

TzvResult TzvServerTableCursor::stcBlobVerifyRecID(const TzvRecID& aRecID) {
  sbcRecordBuffer2Valid = false;
  if (aRecID.ridRefNr == 0 || ridIsInsert(aRecID)) return 0;
  try {
    if (sbcRecordBuffer2 == nullptr) sbcRecordBuffer2 = RecordBufferAlloc();
    TzvBaseTransaction* trans = ActiveTrans();
    if (TzvBaseIndexEngine* seq = stcSeqAccessIndex.Engine; seq != nullptr && stcSeqAccessIndex.Path != nullptr) {
      TzvBaseKeyEngine* keys = seq->KeyEngine();
      PzvKeyBuffer key = keys->AllocKey();
      struct TFree {
        TzvBaseKeyEngine* Keys;
        PzvKeyBuffer Key;
        ~TFree() { Keys->FreeKey(Key); }
      } freeKey{keys, key};
      TzvResult result = keys->BuildKey(sbcRecordBuffer2, key, aRecID.ridRefNr, true);
      if (result != 0) return result;
      if (!seq->FindKey(trans, key, 0, 0, aRecID.ridRefNr, stcSeqAccessIndex.Path, TzvSearchKeyAction::skaAnyEqual,
                        nullptr) ||
          !stcSeqAccessIndex.Path->IsOnKey() || stcSeqAccessIndex.Path->RefNr != aRecID.ridRefNr)
        return zvSetMessage(zvrcRecordDeleted, zvGetErrorString(zvrcRecordDeleted));
    }
    stcTable->RecordEngine()->ReadRecord(trans, aRecID.ridRefNr, sbcRecordBuffer2);
    if (acSFI != nullptr) {
      const int32_t insertLSN = acSFI->sfiFields[static_cast<size_t>(TzvSpecialFieldType::sftInsertLSN)];
      if (insertLSN >= 0) {
        bool isNull = false;
        TzvLSN stored = 0;
        stcTable->FieldsDescriptor()->GetRecordField(insertLSN, sbcRecordBuffer2, isNull, &stored);
        if (isNull) stored = 0;
        if (stored != aRecID.ridInsertLSN)
          return zvSetMessage(zvrcRecordDeleted, zvGetErrorString(zvrcRecordDeleted));
      }
    }
    sbcRecordBuffer2Valid = true;
    return 0;
  } catch (...) {
    return asoConvertException(std::current_exception());
  }
}

TzvResult TzvServerTableCursor::stcFulltextUpdateIndex(TzvBaseTransaction* aTrans, PzvRecordBuffer aOldRecord,
                                                       TzvRefNr aOldRefNr, PzvRecordBuffer aNewRecord,
                                                       TzvRefNr aNewRefNr) {
  struct TScope {
    TzvFulltextBlobScope& Scope;
    ~TScope() { Scope = TzvFulltextBlobScope{}; }
  } scope{stcFulltextBlobs};
  stcFulltextBlobs = {aOldRecord, aNewRecord, aNewRecord != nullptr ? aNewRefNr : aOldRefNr, true};
  return stcFulltextEngine->UpdateIndex(aTrans, aOldRecord, aOldRefNr, aNewRecord, aNewRefNr);
}

bool TzvServerTableCursor::stcReadsOriginal(bool aAsked) const noexcept {
  // A pass-through handler keeps no original apart from the stored BLOB (it refuses to be asked for one): the
  // full-text engine's reads of the old side get the stored content.
  if (aAsked && stcFulltextBlobs.Active && stcBlobHandlerKind == TzvBlobHandlerKind::bhkPassthrough) return false;
  return aAsked;
}

TzvResult TzvServerTableCursor::stcBlobVerifyNr(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr,
                                                TzvNewBlobNr* aNewBlobNr) {
  // The full-text engine reading a side of the record change it indexes.
  if (stcFulltextBlobs.Active && aBlobNr != 0 && aRecID.ridRefNr == stcFulltextBlobs.RefNr && aFieldNo >= 0 &&
      aFieldNo < stcTable->FieldsDescriptor()->FieldCount())
    for (const uint8_t* record : {stcFulltextBlobs.Old, stcFulltextBlobs.New})
      if (record != nullptr && zvsrBlobNrOf(stcTable->FieldsDescriptor(), record, aFieldNo) == aBlobNr) return 0;
  if (aRecID.ridRefNr == 0 || aFieldNo < 0) return stcTrustsBareBlobNr() ? 0 : zvBlobBareNrRefused();
  if (aBlobNr == 0) return zvSetMessage(zvrcInvalidBlobHandle, u"Invalid BLOB handle in record buffer.");
  const TzvResult result = stcBlobVerifyRecID(aRecID);
  if (result != 0) return result;
  return stcBlobVerifyNrInner(aRecID, aFieldNo, aBlobNr, aNewBlobNr);
}

TzvResult TzvServerTableCursor::stcBlobVerifyNrInner(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr,
                                                     TzvNewBlobNr* aNewBlobNr) {
  if (aFieldNo < 0) return 0;
  if (aBlobNr == 0) return zvSetMessage(zvrcInvalidBlobHandle, u"Invalid BLOB handle in record buffer.");
  TzvFieldsDescriptor* fields = stcTable->FieldsDescriptor();
  if (aFieldNo >= fields->FieldCount())
    return zvSetMessage(zvrcInvalidParameter, zvGetErrorString(zvrcInvalidParameter));
  const bool recordRead = aRecID.ridRefNr != 0 && !ridIsInsert(aRecID) && sbcRecordBuffer2Valid;
  TzvBlobNr current = 0;
  if (recordRead) {
    current = zvsrBlobNrOf(fields, sbcRecordBuffer2, aFieldNo);
    if (current == aBlobNr) return 0;
  }
  if (TzvBaseBlobHandler* blobs = zvsrKindBlobHandler(*this);
      blobs != nullptr && blobs->BlobVerifyNr(ActiveTrans(), aRecID, aFieldNo, aBlobNr))
    return 0;
  if (aNewBlobNr != nullptr) *aNewBlobNr = TzvNewBlobNr{current, true};
  return zvSetMessage(zvrcBlobModified, zvGetErrorString(zvrcBlobModified));
}

// ---- reads ---------------------------------------------------------------------------------------------------------

template <class F>
TzvResult TzvServerTableCursor::stcBlobReadFrame(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr,
                                                 TzvNewBlobNr* aNewBlobNr, bool aFollow, F&& aRead) {
  if (sbcIsWriteOnly) return stcWriteOnlyRead(zvrcInsufficientTableRights);
  if (aNewBlobNr != nullptr) *aNewBlobNr = TzvNewBlobNr{aBlobNr, false};
  try {
    TzvBlobContentLockEnd lock{this};
    TzvResult result = sbcBeginContentLock(false, false, false);
    if (result != 0) return result;
    lock.Taken = true;
    TzvBlobNr nr = aBlobNr;
    result = stcBlobVerifyNr(aRecID, aFieldNo, aBlobNr, aNewBlobNr);
    // The record holds another BLOB now: a read follows it (a field set NULL meanwhile has nothing to follow).
    if (result == zvrcBlobModified && aFollow && aNewBlobNr != nullptr && aNewBlobNr->nbnSet &&
        aNewBlobNr->nbnBlobNr != aBlobNr && aNewBlobNr->nbnBlobNr != 0) {
      nr = aNewBlobNr->nbnBlobNr;
      result = 0;
    }
    if (result != 0) return result;
    return aRead(nr, sbcReadOrgOverride > 0);
  } catch (...) {
    return asoConvertException(std::current_exception());
  }
}

TzvResult TzvServerTableCursor::sbcBlobRead(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr,
                                            uint32_t aOffset, uint32_t aLen, TzvStream* aStream, bool aReadOrg,
                                            TzvNewBlobNr* aNewBlobNr) {
  return stcBlobReadFrame(aRecID, aFieldNo, aBlobNr, aNewBlobNr, true, [&](TzvBlobNr aNr, bool aOverride) {
    return stcBlobs()->BlobRead(ActiveTrans(), aRecID, aFieldNo, stcReadsOriginal(aReadOrg || aOverride), aNr,
                                    aOffset, aLen, aStream, nullptr);
  });
}

TzvResult TzvServerTableCursor::sbcBlobReadSnapshoted(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr,
                                                      uint32_t aOffset, uint32_t aLen, TzvStream* aStream,
                                                      bool aReadOrg, uint32_t* aBlobLen, TzvNewBlobNr* aNewBlobNr) {
  return stcBlobReadFrame(aRecID, aFieldNo, aBlobNr, aNewBlobNr, true, [&](TzvBlobNr aNr, bool aOverride) {
    return stcBlobs()->BlobRead(ActiveTrans(), aRecID, aFieldNo, aReadOrg || aOverride, aNr, aOffset, aLen,
                                    aStream, aBlobLen);
  });
}

TzvResult TzvServerTableCursor::sbcBlobGetLength(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr,
                                                 uint32_t& aLength, bool aReadOrg, TzvNewBlobNr* aNewBlobNr) {
  return stcBlobReadFrame(aRecID, aFieldNo, aBlobNr, aNewBlobNr, true, [&](TzvBlobNr aNr, bool aOverride) {
    return stcBlobs()->BlobGetLength(ActiveTrans(), aRecID, aFieldNo, stcReadsOriginal(aReadOrg || aOverride), aNr,
                                         aLength);
  });
}

TzvResult TzvServerTableCursor::sbcBlobModified(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr,
                                                bool& aModified) {
  return stcBlobReadFrame(aRecID, aFieldNo, aBlobNr, nullptr, false, [&](TzvBlobNr aNr, bool) {
    return stcBlobs()->BlobModified(ActiveTrans(), aRecID, aFieldNo, aNr, aModified);
  });
}

bool TzvServerTableCursor::sbcBlobIsLink(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr,
                                         TzvString& aSrcTableName, TzvBlobNr& aSrcTableBlobNr) {
  aSrcTableName.clear();
  aSrcTableBlobNr = 0;
  if (sbcIsWriteOnly) return false;
  return stcBlobs()->BlobIsLink(ActiveTrans(), aRecID, aFieldNo, aBlobNr, aSrcTableName, aSrcTableBlobNr);
}

// ---- changes -------------------------------------------------------------------------------------------------------

template <class F>
TzvResult TzvServerTableCursor::stcBlobChange(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr,
                                              bool aVerify, F&& aWork) {
  return stcWriteFrame([&]() -> TzvResult {
    if (aVerify) {
      const TzvResult verified = stcBlobVerifyNr(aRecID, aFieldNo, aBlobNr, nullptr);
      if (verified != 0) return verified;
    }
    return aWork(ActiveTrans());
  });
}

TzvResult TzvServerTableCursor::sbcBlobCreate(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr& aBlobNr) {
  return stcBlobChange(aRecID, aFieldNo, 0, false, [&](TzvBaseTransaction* aTrans) {
    return stcBlobs()->BlobCreate(aTrans, aRecID, aFieldNo, aBlobNr);
  });
}

TzvResult TzvServerTableCursor::sbcBlobCreateFile(const TzvRecID& aRecID, int32_t aFieldNo,
                                                  const TzvString& aFileName, TzvBlobNr& aBlobNr) {
  return stcBlobChange(aRecID, aFieldNo, 0, false, [&](TzvBaseTransaction* aTrans) {
    return stcBlobs()->BlobCreateFile(aTrans, aRecID, aFieldNo, aFileName, aBlobNr);
  });
}

TzvResult TzvServerTableCursor::sbcBlobDelete(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr) {
  return stcBlobChange(aRecID, aFieldNo, aBlobNr, true, [&](TzvBaseTransaction* aTrans) {
    return stcBlobs()->BlobDelete(aTrans, aRecID, aFieldNo, aBlobNr);
  });
}

TzvResult TzvServerTableCursor::sbcBlobFree(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr) {
  bool deleted = false;
  const TzvResult result = stcWriteFrame([&]() -> TzvResult {
    TzvResult verified = stcBlobVerifyNr(aRecID, aFieldNo, aBlobNr, nullptr);
    if (verified == zvrcBlobModified) verified = zvSetMessage(zvrcSegmentDeleted, u"Segment has been deleted");
    if (verified != 0) return verified;
    return stcBlobs()->BlobFree(ActiveTrans(), aRecID, aFieldNo, aBlobNr, deleted);
  });
  if (result == 0 && deleted) return zvSetMessage(zvrcBlobModified, zvGetErrorString(zvrcBlobModified));
  return result;
}

TzvResult TzvServerTableCursor::sbcBlobTruncate(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr,
                                                uint32_t aBlobLength) {
  return stcBlobChange(aRecID, aFieldNo, aBlobNr, true, [&](TzvBaseTransaction* aTrans) {
    return stcBlobs()->BlobTruncate(aTrans, aRecID, aFieldNo, aBlobNr, aBlobLength);
  });
}

TzvResult TzvServerTableCursor::sbcBlobWrite(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr,
                                             uint32_t aOffset, uint32_t aLen, const void* aBlob) {
  // Ends and lengths are 32-bit: a write whose end would pass 4 GB - 1 is refused before anything changes.
  if ((aLen > 0 && aBlob == nullptr) || uint64_t(aOffset) + aLen > UINT32_MAX)
    return zvSetMessage(zvrcInvalidParameter, zvGetErrorString(zvrcInvalidParameter));
  return stcBlobChange(aRecID, aFieldNo, aBlobNr, true, [&](TzvBaseTransaction* aTrans) {
    return stcBlobs()->BlobWrite(aTrans, aRecID, aFieldNo, aBlobNr, aOffset, aLen, aBlob);
  });
}

TzvResult TzvServerTableCursor::sbcBlobReplace(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr& aBlobNr,
                                               uint32_t aLen, const void* aBlob) {
  if (aLen > 0 && aBlob == nullptr) return zvSetMessage(zvrcInvalidParameter, zvGetErrorString(zvrcInvalidParameter));
  return stcBlobChange(aRecID, aFieldNo, aBlobNr, aBlobNr != 0, [&](TzvBaseTransaction* aTrans) {
    return stcBlobs()->BlobReplace(aTrans, aRecID, aFieldNo, aBlobNr, aLen, aBlob);
  });
}

TzvResult TzvServerTableCursor::sbcBlobAddToCache(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr,
                                                  uint32_t aLen, const void* aBlob) {
  return stcBlobChange(aRecID, aFieldNo, aBlobNr, false, [&](TzvBaseTransaction* aTrans) {
    return stcBlobs()->BlobAddToCache(aTrans, aRecID, aFieldNo, aBlobNr, aLen, aBlob);
  });
}

// A read-only cursor has no pending BLOB changes to drop.
TzvResult TzvServerTableCursor::sbcBlobsCancel(TzvRefNr aRefNr) {
  if (sbcIsReadOnly) return 0;
  // Without a handler (a table without BLOB fields) there is nothing pending.
  return stcBlobChange(zvEmptyRecID, -1, 0, false, [&](TzvBaseTransaction* aTrans) {
    TzvBaseBlobHandler* blobs = zvsrKindBlobHandler(*this);
    return blobs != nullptr ? blobs->BlobsCancel(aTrans, aRefNr) : 0;
  });
}

TzvResult TzvServerTableCursor::ascSetBlobCacheFlushed(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr,
                                                       TzvBlobNr* aNewBlobNr) {
  return stcBlobChange(aRecID, aFieldNo, aBlobNr, true, [&](TzvBaseTransaction* aTrans) {
    return stcBlobs()->BlobCacheFlushed(aTrans, aRecID, aFieldNo, aBlobNr, aNewBlobNr);
  });
}

// A link belongs to the caller's transaction: no level of its own, and the content lock stays with the transaction.
TzvResult TzvServerTableCursor::sbcBlobCreateLink(const TzvRecID& aRecID, int32_t aFieldNo,
                                                  const TzvString& aTableName, TzvBlobNr aTableBlobNr,
                                                  TzvBlobNr& aBlobNr) {
  if (sbcIsReadOnly) return sbcReadOnlyAnswer();
  try {
    TzvResult result = sbcCheckTransactionState();
    if (result != 0) return result;
    if (ActiveTrans() == nullptr)
      return zvSetMessage(zvrcNoTransactionInProgress, zvGetErrorString(zvrcNoTransactionInProgress));
    result = sbcBeginContentLock(true, false, false);
    if (result != 0) return result;
    return stcBlobs()->BlobCreateLink(ActiveTrans(), aRecID, aFieldNo, aTableName, aTableBlobNr, aBlobNr);
  } catch (...) {
    return asoConvertException(std::current_exception());
  }
}

// ---- batches -------------------------------------------------------------------------------------------------------

TzvResult TzvServerTableCursor::BlobBatchProcess(const TzvBlobBatchRequest& aRequest, TzvBlobBatchReply& aReply) {
  aReply.clear();
  if (!bbrqIsValid(aRequest)) return 0;
  if (sbcIsReadOnly) return sbcReadOnlyAnswer();
  return atoPublicOperation(true, [&] { return stcBlobBatchProcess(aRequest, aReply); });
}

TzvResult TzvServerTableCursor::stcBlobBatchProcess(const TzvBlobBatchRequest& aRequest, TzvBlobBatchReply& aReply) {
  aReply.clear();
  if (aRequest.bbrqEntries.size() >= static_cast<size_t>(zvBlobBatchReplyMaxEntries))
    return zvSetMessage(zvrcInvalidParameter, zvGetErrorString(zvrcInvalidParameter));
  if (aRequest.bbrqRecID.ridRefNr == 0 && !stcTrustsBareBlobNr()) return zvBlobBareNrRefused();
  TzvBlobBatchReply done;
  const TzvResult result = stcWriteFrame([&]() -> TzvResult {
    TzvResult r = stcBlobVerifyRecID(aRequest.bbrqRecID);
    if (r != 0) return r;
    done.reserve(aRequest.bbrqEntries.size());
    for (const TzvBlobBatchRequestEntry& entry : aRequest.bbrqEntries) {
      TzvBlobBatchReplyEntry reply{entry.bbrqeBlobNr};
      r = stcBlobBatchProcessEntry(aRequest.bbrqRecID, entry, reply);
      if (r != 0) return r;
      done.push_back(reply);
    }
    return 0;
  });
  aReply = std::move(done);
  return result;
}

TzvResult TzvServerTableCursor::stcBlobBatchProcessEntry(const TzvRecID& aRecID,
                                                         const TzvBlobBatchRequestEntry& aRequest,
                                                         TzvBlobBatchReplyEntry& aReply) {
  using S = TzvCachedBlobStateInfo;
  aReply.bbrpeBlobNr = aRequest.bbrqeBlobNr;
  const int32_t field = aRequest.bbrqeFieldNo;
  TzvResult result = stcBlobVerifyNrInner(aRecID, field, aRequest.bbrqeBlobNr, nullptr);
  // A BLOB that the entry creates has no number yet.
  if (result == zvrcInvalidBlobHandle && aRequest.bbrqeBlobNr == 0 &&
      (aRequest.bbrqeStateInfo == S::cbsiCreated || aRequest.bbrqeStateInfo == S::cbsiCreatedFile))
    result = 0;
  if (result != 0) return result;
  TzvBaseTransaction* trans = ActiveTrans();
  switch (aRequest.bbrqeStateInfo) {
  case S::cbsiCreatedFile:
    return stcBlobs()->BlobCreateFile(trans, aRecID, field, aRequest.bbrqeFileName, aReply.bbrpeBlobNr);
  case S::cbsiDeleted:
    return stcBlobs()->BlobDelete(trans, aRecID, field, aReply.bbrpeBlobNr);
  case S::cbsiCreated:
  case S::cbsiModified: {
    const auto length = static_cast<uint32_t>(aRequest.bbrqeData.size());
    return stcBlobs()->BlobReplace(trans, aRecID, field, aReply.bbrpeBlobNr, length,
                                       length > 0 ? aRequest.bbrqeData.data() : nullptr);
  }
  }
  return 0;
}

// ---- cache information ---------------------------------------------------------------------------------------------

TzvResult TzvServerTableCursor::ascGetBlobCacheInfos(const TzvRecID& aRecID, TzvBlobCacheInfos& aBCIs) {
  aBCIs.clear();
  if (sbcIsWriteOnly) return stcWriteOnlyRead(zvrcInsufficientTableRights);
  try {
    TzvBlobContentLockEnd lock{this};
    const TzvResult result = sbcBeginContentLock(false, false, false);
    if (result != 0) return result;
    lock.Taken = true;
    return stcBlobs()->GetBlobCacheInfos(ActiveTrans(), aRecID, aBCIs);
  } catch (...) {
    return asoConvertException(std::current_exception());
  }
}

TzvResult TzvServerTableCursor::GetBlobs(PzvRecordBuffer aData, bool aMarkedOnly, uint16_t& aBlobCount,
                                         TzvBlobNr* aBlobNrs) {
  if (IsCache()) return stcGetBlobs(aData, aMarkedOnly, aBlobCount, aBlobNrs);
  return TzvServerBaseCursor::GetBlobs(aData, aMarkedOnly, aBlobCount, aBlobNrs);
}

TzvResult TzvServerTableCursor::stcGetBlobs(PzvRecordBuffer aData, bool aMarkedOnly, uint16_t& aBlobCount,
                                            TzvBlobNr* aBlobNrs) {
  const uint16_t capacity = aBlobCount;
  aBlobCount = 0;
  if ((aMarkedOnly && acMarkedBlobs.empty()) || stcBlobHandler == nullptr ||
      dynamic_cast<TzvNullBlobHandler*>(stcBlobHandler) != nullptr)
    return 0;
  try {
    TzvBlobContentLockEnd lock{this};
    const TzvResult result = sbcBeginContentLock(false, false, false);
    if (result != 0) return result;
    lock.Taken = true;
    aBlobCount = capacity;
    const TzvResult got = stcBlobHandler->GetBlobs(aData, aMarkedOnly ? &acMarkedBlobs : nullptr, aBlobCount, aBlobNrs);
    if (got != 0) aBlobCount = 0;
    return got;
  } catch (...) {
    aBlobCount = 0;
    return asoConvertException(std::current_exception());
  }
}

// ---- copies --------------------------------------------------------------------------------------------------------

TzvResult TzvServerTableCursor::stcBlobCopyChunks(TzvServerTableCursor* aSource, TzvBlobNr aSrcBlobNr,
                                                  TzvBlobNr aDestBlobNr, uint32_t aMaxLength, uint32_t& aCopied) {
  aCopied = 0;
  TzvBaseTransaction* srcTrans = aSource->ActiveTrans();
  TzvBaseBlobEngine* srcEngine = aSource->stcTable->BlobEngine();
  TzvBaseBlobLinkHandler* srcLinks = nullptr;
  if (auto* database = dynamic_cast<TzvServerDatabase*>(aSource->acDatabase); database != nullptr)
    srcLinks = database->sdBlobLinkHandler();
  uint32_t length = 0;
  TzvResult result =
      srcEngine->GetBlobLength(srcTrans, aSrcBlobNr, TzvBaseBlobLinkHandler::LengthMethod(srcLinks), length);
  if (result != 0) return result;
  const uint32_t chunk = std::min({aMaxLength, length, zvcBlobCopyChunk});
  TzvMemoryStream buffer(static_cast<int32_t>(std::max<uint32_t>(chunk, 1)));
  const TzvBlobLinkRead readLinks = TzvBaseBlobLinkHandler::ReadMethod(srcLinks);
  uint32_t remaining = aMaxLength;
  for (;;) {
    const uint32_t want = std::min(remaining, zvcBlobCopyChunk);
    if (want == 0) break;
    buffer.Clear();
    result = srcEngine->Read(srcTrans, aSrcBlobNr, aCopied, want, readLinks, &buffer);
    if (result != 0) return result;
    const auto got = static_cast<uint32_t>(buffer.Size());
    if (got == 0) break;
    stcTable->BlobEngine()->Write(ActiveTrans(), aDestBlobNr, aCopied, got, buffer.Memory());
    aCopied += got;
    remaining -= got;
  }
  return 0;
}

TzvResult TzvServerTableCursor::sbcBlobCopyPrim(TzvAbstractCursor* aSrcCursor, int32_t, TzvBlobNr aBlobNr, int32_t,
                                                TzvBlobNr& aDestBlobNr, uint32_t aMaxLength) {
  auto* source = dynamic_cast<TzvServerTableCursor*>(aSrcCursor);
  if (source == nullptr || source->stcTable->BlobEngine() == nullptr || stcTable->BlobEngine() == nullptr)
    return zvSetMessage(zvrcInvalidParameter, zvGetErrorString(zvrcInvalidParameter));
  TzvBaseBlobEngine* dest = stcTable->BlobEngine();
  TzvString fileName;
  if (source->stcTable->BlobEngine()->IsFileBlob(source->ActiveTrans(), aBlobNr, fileName)) {
    if (aMaxLength == 0) {
      dest->AddBlob(ActiveTrans(), aDestBlobNr);
      return 0;
    }
    if (aMaxLength == UINT32_MAX) {
      dest->AddFileBlob(ActiveTrans(), fileName, aDestBlobNr);
      return 0;
    }
    throw EzvServerEngineException(nullptr, u"Trying to modify read-only field.", zvrcFieldReadOnly);
  }
  dest->AddBlob(ActiveTrans(), aDestBlobNr);
  uint32_t copied = 0;
  return stcBlobCopyChunks(source, aBlobNr, aDestBlobNr, aMaxLength, copied);
}

TzvResult TzvServerTableCursor::sbcBlobCopyContentPrim(TzvAbstractCursor* aSrcCursor, int32_t, TzvBlobNr aBlobNr,
                                                       int32_t, TzvBlobNr aDestBlobNr, uint32_t aMaxLength) {
  auto* source = dynamic_cast<TzvServerTableCursor*>(aSrcCursor);
  if (source == nullptr || source->stcTable->BlobEngine() == nullptr || stcTable->BlobEngine() == nullptr)
    return zvSetMessage(zvrcInvalidParameter, zvGetErrorString(zvrcInvalidParameter));
  uint32_t copied = 0;
  const TzvResult result = stcBlobCopyChunks(source, aBlobNr, aDestBlobNr, aMaxLength, copied);
  if (result != 0) return result;
  stcTable->BlobEngine()->Truncate(ActiveTrans(), aDestBlobNr, copied);
  return 0;
}

// ---- result tables -------------------------------------------------------------------------------------------------

TzvServerTableCursor* TzvServerTableCursor::CreateResultSet(TzvAbstractDatabase* aDatabase,
                                                            TzvDataDictionary* aDictionary, uint32_t aTimeout) {
  auto* database = dynamic_cast<TzvServerDatabase*>(aDatabase);
  if (database == nullptr || aDictionary == nullptr)
    throw EzvServerEngineException(nullptr, zvrcInvalidParameter);
  TzvServerFolder* folder = database->Folder();
  TzvServerRootTable* table = nullptr;
  // An unnamed table is listed apart from the folder's named tables: making it takes no folder-wide padlock.
  if (TzvFilesDescriptor* files = aDictionary->FilesDescriptor(); files != nullptr)
    for (int32_t i = 0; i < files->FileCount(); ++i)
      files->FileDescriptor(i)->SetBlockSize(TzvBlockSize::zvbs4k);
  const TzvResult result =
      folder->sfCreateTable(TzvString(), TzvString(), table, TzvTableScope::tsTempUnnamed, aDictionary, true);
  if (result != 0) throw EzvServerEngineException(nullptr, result);
  // The table goes with its last cursor; when the cursor cannot be made, nothing else would free it.
  TzvServerTableCursor* cursor = nullptr;
  try {
    cursor = zvCreateServerObject<TzvServerTableCursor>(database, table, aTimeout, TzvOpenMode::omReadWrite,
                                                        TzvShareMode::smExclusive, TzvString(), -1, false, true);
  } catch (...) {
    folder->sfUnnamedFreeIfLeft(table);
    throw;
  }
  cursor->IsUnnamed = true;
  return cursor;
}
