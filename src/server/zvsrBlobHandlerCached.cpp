/*
 * Keeps a table cursor's BLOB work local, using two stores. A cache table, opened when the first
 * change needs it, holds a row for a BLOB with a pending create, change or delete; an optional
 * index of the table leads from BLOB number, field and record to a local copy of the content.
 * Reads prefer the pending row and fall back to the index, and a first write copies the cached
 * content so that the old one stays readable. After BlobCacheFlushed has marked rows as flushed,
 * AfterModify moves their copies into the index and drops the record's rows. FindCacheEntry leaves
 * its row in a shared buffer that later steps write back, so nothing may reuse that buffer in
 * between.
 */
#include "zvsrBlobHandlerCached.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "zvllConst.h"
#include "zvllStreams.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsdKeyDescriptor.h"
#include "zvsrBlobHandlerCaching.h"
#include "zvsrFileHandling.h"
#include "zvsrIndexEngine.h"
#include "zvsrIndicesEngine.h"
#include "zvsrServerDataDict.h"
#include "zvsrServerTable.h"

ZV_DEFINE_CLASSINFO(TzvCachedBlobHandler, TzvClassInfo, (u"TzvCachedBlobHandler", &TzvBaseBlobHandler::zvClassInfo));

namespace {

// Local copies are made at most this much at a time.
constexpr uint32_t cCachedCopyChunk = 1024 * 1024;

using TzvCbsi = TzvCachedBlobStateInfo;

// The key of the cached-BLOBs index: BLOB number, field number, reference number, insert LSN, packed.
struct TzvCachedBlobKey {
  // 8 + 4 + 8 + 8 = 28 bytes, at offsets 0, 8, 12 and 20. They are copied one by one because a
  // struct of the four members could get padding after the 4-byte field number, and padding bytes
  // would make equal keys differ.
  uint8_t Bytes[28];
  TzvCachedBlobKey(TzvBlobNr aBlobNr, int32_t aFieldNo, const TzvRecID& aRecID) noexcept {
    std::memcpy(Bytes, &aBlobNr, 8);
    std::memcpy(Bytes + 8, &aFieldNo, 4);
    std::memcpy(Bytes + 12, &aRecID.ridRefNr, 8);
    std::memcpy(Bytes + 20, &aRecID.ridInsertLSN, 8);
  }
};

// The field is read into a local of its own size and then widened, so a 1-byte field does not
// leave the upper bytes undefined. The default branch hands over an 8-byte buffer and so suits
// 64-bit fields only. A null reads as 0, which callers use as "no local copy" or "not flushed";
// aIsNull tells the two apart when it matters.
int64_t CachedGetInt(TzvFieldsDescriptor* aFields, const void* aRecord, int32_t aField, bool* aIsNull = nullptr) {
  bool isNull = false;
  int64_t value = 0;
  switch (aFields->FieldDescriptor(aField)->FieldType()) {
  case TzvFieldType::zvtByte:
  case TzvFieldType::zvtBoolean: {
    uint8_t v = 0;
    aFields->GetRecordField(aField, aRecord, isNull, &v);
    value = v;
    break;
  }
  case TzvFieldType::zvtInt32: {
    int32_t v = 0;
    aFields->GetRecordField(aField, aRecord, isNull, &v);
    value = v;
    break;
  }
  default:
    aFields->GetRecordField(aField, aRecord, isNull, &value);
  }
  if (isNull) value = 0;
  if (aIsNull != nullptr) *aIsNull = isNull;
  return value;
}

TzvString CachedGetFileName(TzvFieldsDescriptor* aFields, const void* aRecord) {
  char16_t text[TzvCachedBlobHandler::cCacheFileNameLength + 1] = {};
  bool isNull = false;
  aFields->GetRecordField(TzvCachedBlobHandler::cfCacheFileName, aRecord, isNull, text);
  if (isNull) return TzvString();
  // The buffer has one character more than the field's length, so even a name that fills the field
  // ends in a zero before the string is built from it.
  text[TzvCachedBlobHandler::cCacheFileNameLength] = 0;
  return TzvString(text);
}

std::mutex gCachedDictPadlock;
std::atomic<TzvDataDictionary*> gCachedDictReady{nullptr};

} // namespace

// Built once per process and shared by the handlers. The first load needs no lock; the second,
// under the padlock, catches a thread that finished building while this one waited. The pointer is
// stored with release order only after the dictionary is complete, so a reader that sees it also
// sees all its fields.
TzvDataDictionary* TzvCachedBlobHandler::CacheDictionary() {
  if (TzvDataDictionary* d = gCachedDictReady.load(std::memory_order_acquire); d != nullptr) return d;
  std::lock_guard<std::mutex> guard(gCachedDictPadlock);
  if (TzvDataDictionary* d = gCachedDictReady.load(std::memory_order_acquire); d != nullptr) return d;
  auto dict = std::make_unique<TzvServerDataDict>();
  TzvFieldsDescriptor* f = dict->FieldsDescriptor();
  // The AddField order fixes the field numbers that the cf constants stand for, so a field that is
  // added or moved here needs the constants changed with it.
  f->AddField(u"RefNr", TzvString(), TzvFieldType::zvtInt64, 0, 0, true);
  f->AddField(u"InsertLSN", TzvString(), TzvFieldType::zvtInt64, 0, 0, true);
  f->AddField(u"FieldNo", TzvString(), TzvFieldType::zvtInt32, 0, 0, true);
  f->AddField(u"BlobNr", TzvString(), TzvFieldType::zvtInt64, 0, 0, true);
  f->AddField(u"BlobStateInfo", TzvString(), TzvFieldType::zvtByte, 0, 0, true);
  f->AddField(u"CacheBlobNr", TzvString(), TzvFieldType::zvtInt64, 0, 0, false);
  f->AddField(u"CacheFileName", TzvString(), TzvFieldType::zvtWideString, cCacheFileNameLength, 0, false);
  f->AddField(u"Flushed", TzvString(), TzvFieldType::zvtBoolean, 0, 0, false);
  f->AddField(u"EverFlushed", TzvString(), TzvFieldType::zvtBoolean, 0, 0, false);
  dict->RecordDescriptor()->SetRecordEngine(u"Static");
  TzvIndexDescriptor* index =
      dict->IndicesDescriptor()->AddIndex(u"Default", 0, false, TzvString(), &TzvNoNullCompKeyDescriptor::zvClassInfo);
  auto* key = static_cast<TzvCompKeyDescriptor*>(index->KeyDescriptor());
  // RefNr and InsertLSN lead the key so that a range over its first one or two fields selects the
  // rows of one record. All four fields together identify one BLOB, which is how FindCacheEntry
  // searches.
  for (const char16_t* name : {u"RefNr", u"InsertLSN", u"FieldNo", u"BlobNr"})
    key->Add(name);
  // Kept to the end of the process: the class registrations it refers to may be gone before static destruction.
  TzvDataDictionary* built = dict.release();
  gCachedDictReady.store(built, std::memory_order_release);
  return built;
}

// Tells numbers made by NewBlobNr from the others: their upper 32 bits are all ones.
// 0xFFFFFFFF00000001 is internal, 812 is not.
bool TzvCachedBlobHandler::IsInternalBlobNr(TzvBlobNr aBlobNr) noexcept {
  return (static_cast<uint64_t>(aBlobNr) >> 32) == 0xFFFFFFFFu;
}

// ---- construction --------------------------------------------------------------------------------------------------

TzvCachedBlobHandler::TzvCachedBlobHandler(TzvExtendableServerObject* aOwner, TzvBaseBlobEngine* aBlobEngine,
                                           TzvBaseBlobLinkHandler* aBlobLinkHandler,
                                           TzvFieldsDescriptor* aFieldsDescriptor)
    : TzvBaseBlobHandler(aOwner), cbhOwner(dynamic_cast<TzvServerTableCursor*>(aOwner)), cbhBlobEngine(aBlobEngine),
      cbhBlobLinkHandler(aBlobLinkHandler), cbhFieldsDescriptor(aFieldsDescriptor) {
  // Building the dictionary here means that a failure to build it shows when the handler is
  // created and not in the middle of a BLOB operation.
  CacheDictionary();
  if (cbhFieldsDescriptor != nullptr) cbhFieldsDescriptor->HasBlobFields(cbhBlobFields);
  if (cbhOwner == nullptr || cbhBlobEngine == nullptr)
    throw EzvServerException(zvrcInvalidParameter,
                             TzvString(ClassName()) + u" needs a table cursor and its BLOB engine");
  // The index is optional. When the table names none, or the number is outside the internal
  // indices, the path stays null, and the other methods test the path to learn whether cached
  // copies exist at all.
  const PzvCacheableInfo info = cbhOwner->CacheableInfo();
  TzvBaseIndicesEngine* internal = cbhOwner->Table()->InternalIndicesEngine();
  if (info != nullptr && info->ciCachedBlobsIndex >= 0 && internal != nullptr &&
      info->ciCachedBlobsIndex < internal->IndexCount()) {
    cbhCachedBlobsIndexEngine = internal->biseGetIndex(info->ciCachedBlobsIndex);
    cbhCachedBlobsIndexPath = cbhCachedBlobsIndexEngine->CreateIndexPath();
  }
}

TzvCachedBlobHandler::~TzvCachedBlobHandler() {
  // The record buffers came from the cache cursor and go back to it before it is freed. The index
  // engine was only looked up in the table, so just the path created for it is released here.
  zvFreeAndNil(cbhCachedBlobsIndexPath);
  if (cbhCache != nullptr) {
    if (cbhCacheRecord != nullptr) cbhCache->RecordBufferFree(cbhCacheRecord);
    if (cbhCacheRecordAsKey != nullptr) cbhCache->RecordBufferFree(cbhCacheRecordAsKey);
    cbhCache->Free();
  }
}

// ---- internal steps ------------------------------------------------------------------------------------------------

TzvResult TzvCachedBlobHandler::EnsureCache() {
  // Only operations that record a change open the table. Until then the lookups see a null cursor
  // and report no entry, so a cursor that merely reads does not pay for a cache table. Two buffers
  // are allocated so that a search key can be built without overwriting the row found last.
  if (cbhCache != nullptr) return 0;
  TzvRequestDeadlineLock lock;
  cbhCache = zvsrOpenBlobCacheTable(cbhOwner, CacheDictionary());
  cbhCacheRecord = cbhCache->RecordBufferAlloc();
  cbhCacheRecordAsKey = cbhCache->RecordBufferAlloc();
  return 0;
}

// With the counter at 0 the first number is 0xFFFFFFFF00000001. The increment is atomic, so two
// callers do not get the same number. The upper half is what IsInternalBlobNr tests, so the two
// have to change together.
TzvBlobNr TzvCachedBlobHandler::NewBlobNr() {
  const uint32_t low = cbhCreatedBlobsCounter.fetch_add(1) + 1;
  return static_cast<TzvBlobNr>((uint64_t{0xFFFFFFFFu} << 32) | low);
}

// Searches with all four key fields. On success the row stays in cbhCacheRecord, and MarkDeleted,
// DeleteEntry, MarkChanged and BlobCacheFlushed work on exactly that row. A BLOB without a pending
// row is no error: the result is 0 and Found stays false, so callers have to test Found before
// they use State or CopyNr.
TzvResult TzvCachedBlobHandler::FindCacheEntry(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr,
                                               TEntry& aEntry) {
  aEntry = TEntry();
  if (cbhCache == nullptr) return 0;
  TzvRequestDeadlineLock lock;
  TzvFieldsDescriptor* f = cbhCache->FieldsDescriptor();
  f->InitRecord(cbhCacheRecordAsKey);
  f->SetRecordField(cfRefNr, cbhCacheRecordAsKey, &aRecID.ridRefNr);
  f->SetRecordField(cfInsertLSN, cbhCacheRecordAsKey, &aRecID.ridInsertLSN);
  f->SetRecordField(cfFieldNo, cbhCacheRecordAsKey, &aFieldNo);
  f->SetRecordField(cfBlobNr, cbhCacheRecordAsKey, &aBlobNr);
  if (cbhCache->RecordGetForKey(4, 0, false, cbhCacheRecordAsKey, cbhCacheRecord, true, true) != 0) return 0;
  aEntry.Found = true;
  aEntry.State = static_cast<TzvCbsi>(CachedGetInt(f, cbhCacheRecord, cfBlobStateInfo));
  aEntry.CopyNr = CachedGetInt(f, cbhCacheRecord, cfCacheBlobNr);
  aEntry.Flushed = CachedGetInt(f, cbhCacheRecord, cfFlushed) != 0;
  return 0;
}

// Builds the new row in cbhCacheRecord, so a row found earlier is gone from the buffer afterwards.
// A copy number of 0, an empty file name and field number -1 mean "not given" and leave the field
// as InitRecord made it. The caller still owns aCopyNr when the result is not 0 and has to delete
// that BLOB itself.
TzvResult TzvCachedBlobHandler::AddCacheEntry(const TzvRecID& aRecID, int32_t aFieldNo, const TzvString& aFileName,
                                              TzvBlobNr aCopyNr, TzvCachedBlobStateInfo aState, TzvBlobNr aBlobNr) {
  EnsureCache();
  TzvRequestDeadlineLock lock;
  TzvFieldsDescriptor* f = cbhCache->FieldsDescriptor();
  f->InitRecord(cbhCacheRecord);
  if (aRecID.ridRefNr != 0) f->SetRecordField(cfRefNr, cbhCacheRecord, &aRecID.ridRefNr);
  if (aRecID.ridInsertLSN != 0) f->SetRecordField(cfInsertLSN, cbhCacheRecord, &aRecID.ridInsertLSN);
  if (aFieldNo != -1) f->SetRecordField(cfFieldNo, cbhCacheRecord, &aFieldNo);
  f->SetRecordField(cfBlobNr, cbhCacheRecord, &aBlobNr);
  const auto state = static_cast<uint8_t>(aState);
  f->SetRecordField(cfBlobStateInfo, cbhCacheRecord, &state);
  if (!aFileName.empty()) {
    // The check comes before the copy because the text buffer holds cCacheFileNameLength
    // characters and the closing zero; a longer name would run past it. The row is not inserted in
    // that case.
    if (aFileName.size() > static_cast<size_t>(cCacheFileNameLength)) return zvrcBlobError;
    char16_t text[cCacheFileNameLength + 1] = {};
    std::copy(aFileName.begin(), aFileName.end(), text);
    f->SetRecordField(cfCacheFileName, cbhCacheRecord, text);
  }
  if (aCopyNr != 0) f->SetRecordField(cfCacheBlobNr, cbhCacheRecord, &aCopyNr);
  return cbhCache->RecordInsert(TzvLockType::zvltNoLock, cbhCacheRecord, nullptr);
}

// Keeps the row as a record that the BLOB was deleted. Flushed is set to null, which reads as
// false, so the deletion counts as not yet flushed even if the earlier content was; EverFlushed is
// left alone. The number of the local copy is lost here, so the caller deletes that BLOB first.
TzvResult TzvCachedBlobHandler::MarkDeleted() {
  TzvRequestDeadlineLock lock;
  TzvFieldsDescriptor* f = cbhCache->FieldsDescriptor();
  const auto state = static_cast<uint8_t>(TzvCbsi::cbsiDeleted);
  f->SetRecordField(cfBlobStateInfo, cbhCacheRecord, &state);
  f->SetRecordFieldNull(cfCacheBlobNr, cbhCacheRecord, true);
  f->SetRecordFieldNull(cfCacheFileName, cbhCacheRecord, true);
  f->SetRecordFieldNull(cfFlushed, cbhCacheRecord, true);
  return cbhCache->RecordModify(cbhCacheRecord, false, nullptr) == 0 ? 0 : zvrcBlobError;
}

// Removes the row last found by FindCacheEntry, leaving no trace of the BLOB. BlobDelete uses it
// only for a BLOB that was created here and is not marked flushed; otherwise the deletion has to
// stay visible through MarkDeleted.
TzvResult TzvCachedBlobHandler::DeleteEntry() {
  TzvRequestDeadlineLock lock;
  return cbhCache->RecordDelete(cbhCacheRecord, 0) == 0 ? 0 : zvrcBlobError;
}

// Content that changes after a flush has to be flushed again, so the flag is taken back. When it
// is not set there is nothing to change and the row is not rewritten, which spares a table write
// for every further piece of a long BLOB. aEntry must come from the latest FindCacheEntry, whose
// row is still in the buffer.
TzvResult TzvCachedBlobHandler::MarkChanged(const TEntry& aEntry) {
  if (!aEntry.Flushed) return 0;
  TzvRequestDeadlineLock lock;
  const uint8_t no = 0;
  cbhCache->FieldsDescriptor()->SetRecordField(cfFlushed, cbhCacheRecord, &no);
  return cbhCache->RecordModify(cbhCacheRecord, false, nullptr) == 0 ? 0 : zvrcBlobError;
}

// The reference number stored with the index key is the number of the local copy. A hit also
// leaves the index path on the key, and the hooks pass the path's CacheRefNr to DeleteKey right
// afterwards, so no other search may come between. Without an index the answer is false, the same
// as for a BLOB that is not cached.
bool TzvCachedBlobHandler::FindCachedCopy(TzvBaseTransaction* aTrans, const TzvRecID& aRecID, int32_t aFieldNo,
                                          TzvBlobNr aBlobNr, TzvBlobNr& aCopyNr) {
  aCopyNr = 0;
  if (cbhCachedBlobsIndexPath == nullptr) return false;
  const TzvCachedBlobKey key(aBlobNr, aFieldNo, aRecID);
  if (!cbhCachedBlobsIndexEngine->FindKey(aTrans, key.Bytes, 0, 0, 0, cbhCachedBlobsIndexPath,
                                          TzvSearchKeyAction::skaEqualFirst, nullptr))
    return false;
  aCopyNr = cbhCachedBlobsIndexPath->RefNr;
  return true;
}

// Makes a new local BLOB from the first aMaxLength bytes of aSource; a limit of ~0 takes it whole,
// and a limit beyond its end does not lengthen the copy. Failures are raised as exceptions and not
// returned, unlike in most methods here. The caller owns the new BLOB and has to enter it in a row
// or delete it.
TzvBlobNr TzvCachedBlobHandler::CopyLocal(TzvBaseTransaction* aTrans, TzvBlobNr aSource, uint32_t aMaxLength) {
  uint32_t length = 0;
  if (TzvResult r = cbhBlobEngine->GetBlobLength(aTrans, aSource,
                                                 TzvBaseBlobLinkHandler::LengthMethod(cbhBlobLinkHandler), length);
      r != 0)
    throw EzvBaseBlobEngineException(r);
  length = std::min(length, aMaxLength);
  TzvBlobNr copy = 0;
  cbhBlobEngine->AddBlob(aTrans, copy);
  // A source of 2.5 MB goes in three pieces: 1048576, 1048576 and 524288 bytes. Each pass has its
  // own stream, so its memory starts with the current piece, and the offset moves by what was
  // really read.
  for (uint32_t offset = 0; offset < length;) {
    TzvMemoryStream piece;
    if (TzvResult r = cbhBlobEngine->Read(aTrans, aSource, offset, std::min(cCachedCopyChunk, length - offset),
                                          TzvBaseBlobLinkHandler::ReadMethod(cbhBlobLinkHandler), &piece);
        r != 0) {
      // Nobody else knows the half-filled copy yet, so it has to go before the exception leaves,
      // or it would stay behind in the BLOB engine.
      cbhBlobEngine->DeleteBlob(aTrans, copy);
      throw EzvBaseBlobEngineException(r);
    }
    const auto got = static_cast<uint32_t>(piece.Size());
    // A read that delivers nothing would leave the offset where it is and the loop would not end.
    if (got == 0) break;
    cbhBlobEngine->Write(aTrans, copy, offset, got, piece.Memory());
    offset += got;
  }
  return copy;
}

// The same key serves as lower and upper bound, both inclusive. With reference number 7 and insert
// LSN 42 the range holds only rows of (7, 42); with LSN 0 only the first key field counts and it
// holds all rows of record 7. The caller has to reset the range.
TzvResult TzvCachedBlobHandler::SetRecordRange(const TzvRecID& aRecID) {
  TzvFieldsDescriptor* f = cbhCache->FieldsDescriptor();
  f->InitRecord(cbhCacheRecordAsKey);
  f->SetRecordField(cfRefNr, cbhCacheRecordAsKey, &aRecID.ridRefNr);
  f->SetRecordField(cfInsertLSN, cbhCacheRecordAsKey, &aRecID.ridInsertLSN);
  const int32_t fields = aRecID.ridInsertLSN != 0 ? 2 : 1;
  return cbhCache->RangeSet(fields, 0, false, cbhCacheRecordAsKey, true, fields, 0, false, cbhCacheRecordAsKey, true);
}

// A hook that fails may have changed some BLOBs and index keys and not others, so the transaction
// is marked as corrupted. The result passes through unchanged, and 0 leaves the transaction alone,
// so hooks can end with this call in either case.
TzvResult TzvCachedBlobHandler::HookFailed(TzvBaseTransaction* aTrans, TzvResult aResult) noexcept {
  if (aResult != 0 && aTrans != nullptr) aTrans->MarkCorrupted();
  return aResult;
}

// A copy that is there already costs only the index search; otherwise the cursor is asked to
// request the content. A result of 0 does not deliver the copy's number, so callers search the
// index again and answer zvrcCacheInvalid if it still holds nothing.
TzvResult TzvCachedBlobHandler::BlobEnsureCached(TzvBaseTransaction* aTrans, const TzvRecID& aRecID, int32_t aFieldNo,
                                                 TzvBlobNr aBlobNr) {
  TzvBlobNr copy = 0;
  if (FindCachedCopy(aTrans, aRecID, aFieldNo, aBlobNr, copy)) return 0;
  return cbhOwner->ascBlobRequestCache(aRecID, aFieldNo, aBlobNr);
}

// ---- cache information ---------------------------------------------------------------------------------------------

TzvResult TzvCachedBlobHandler::GetBlobs(PzvRecordBuffer aData, const TzvMarkedBlobsByBlobIdx* aMarkedBlobs,
                                         uint16_t& aBlobCount, TzvBlobNr* aBlobNrs) {
  // On entry aBlobCount is the size of aBlobNrs, on return the count of numbers written, so the
  // size has to be saved before the count is cleared.
  const uint16_t capacity = aBlobCount;
  aBlobCount = 0;
  if (aData == nullptr) return zvrcInvalidParameter;
  if (cbhCachedBlobsIndexPath == nullptr) return 0;
  const TzvRecID recID = cbhOwner->acGetRecID(aData);
  TzvBaseTransaction* trans = cbhOwner->ActiveTrans();
  for (size_t i = 0; i < cbhBlobFields.size(); ++i) {
    // The bits count positions in cbhBlobFields, not field numbers: position 35 is bit 3 of word
    // 1. A mask too short to reach a position leaves that BLOB out, while a null mask selects them
    // all.
    if (aMarkedBlobs != nullptr &&
        (i / 32 >= aMarkedBlobs->size() || (((*aMarkedBlobs)[i / 32] >> (i % 32)) & 1u) == 0))
      continue;
    const TzvBlobNr nr = zvsrBlobNrOf(cbhFieldsDescriptor, aData, cbhBlobFields[i]);
    TzvBlobNr copy = 0;
    if (nr == 0 || !FindCachedCopy(trans, recID, cbhBlobFields[i], nr, copy)) continue;
    // When the array is full or missing, the numbers found so far stay in it and aBlobCount tells
    // how many they are.
    if (aBlobNrs == nullptr || aBlobCount >= capacity) return zvrcOutOfRange;
    aBlobNrs[aBlobCount++] = nr;
  }
  return 0;
}

// Collects the pending rows of one record. Either the whole list is returned or, after an error,
// an empty one, so that AfterModify does not act on part of a record's changes.
TzvResult TzvCachedBlobHandler::GetBlobCacheInfos(TzvBaseTransaction* aTrans, const TzvRecID& aRecID,
                                                  TzvBlobCacheInfos& aBCIs) {
  aBCIs.clear();
  if (cbhCache == nullptr) return 0;
  TzvRequestDeadlineLock lock;
  TzvResult r = SetRecordRange(aRecID);
  if (r != 0) return r;
  try {
    TzvFieldsDescriptor* f = cbhCache->FieldsDescriptor();
    cbhCache->SetToBegin();
    while (cbhCache->RecordGetNext(TzvLockType::zvltNoLock, cbhCacheRecord) == 0) {
      TzvBlobCacheInfo info;
      info.bciFieldNo = static_cast<int32_t>(CachedGetInt(f, cbhCacheRecord, cfFieldNo));
      info.bciBlobNr = CachedGetInt(f, cbhCacheRecord, cfBlobNr);
      info.bciBlobNrInternal = IsInternalBlobNr(info.bciBlobNr);
      info.bciState = static_cast<TzvCbsi>(CachedGetInt(f, cbhCacheRecord, cfBlobStateInfo));
      info.bciCacheBlobNr = CachedGetInt(f, cbhCacheRecord, cfCacheBlobNr);
      info.bciCacheFileName = CachedGetFileName(f, cbhCacheRecord);
      info.bciFlushed = static_cast<uint8_t>(CachedGetInt(f, cbhCacheRecord, cfFlushed) != 0);
      info.bciEverFlushed = static_cast<uint8_t>(CachedGetInt(f, cbhCacheRecord, cfEverFlushed) != 0);
      // Only created and modified BLOBs have a local copy whose length can be asked for. Deleted
      // ones and those that refer to a file keep the length the info started with.
      if ((info.bciState == TzvCbsi::cbsiCreated || info.bciState == TzvCbsi::cbsiModified) &&
          info.bciCacheBlobNr != 0) {
        r = cbhBlobEngine->GetBlobLength(aTrans, info.bciCacheBlobNr, nullptr, info.bciLength);
        if (r != 0) break;
      }
      aBCIs.push_back(std::move(info));
    }
  } catch (...) {
    r = asoConvertException(std::current_exception());
  }
  if (r != 0) aBCIs.clear();
  // Reached after errors and exceptions too. A range left behind would make BlobsCancel for
  // reference number 0 and the count in NeedNested see only this record's rows.
  cbhCache->RangeReset();
  return r;
}

TzvResult TzvCachedBlobHandler::BlobCacheFlushed(TzvBaseTransaction*, const TzvRecID& aRecID, int32_t aFieldNo,
                                                 TzvBlobNr aBlobNr, TzvBlobNr* aNewBlobNr) {
  TEntry e;
  if (TzvResult r = FindCacheEntry(aRecID, aFieldNo, aBlobNr, e); r != 0) return r;
  if (!e.Found) return zvrcBlobError;
  TzvRequestDeadlineLock lock;
  TzvFieldsDescriptor* f = cbhCache->FieldsDescriptor();
  const uint8_t yes = 1;
  f->SetRecordField(cfFlushed, cbhCacheRecord, &yes);
  f->SetRecordField(cfEverFlushed, cbhCacheRecord, &yes);
  // BlobNr is part of the key, so this moves the row: a BLOB created as 0xFFFFFFFF00000001 and
  // stored as 812 is found only under 812 from here on. AfterModify relies on it when it compares
  // the row's number with the one in the new record.
  if (aNewBlobNr != nullptr && *aNewBlobNr != aBlobNr) f->SetRecordField(cfBlobNr, cbhCacheRecord, aNewBlobNr);
  return cbhCache->RecordModify(cbhCacheRecord, false, nullptr);
}

// Drops pending changes with their local copies. Reference number 0 means the rows of all records,
// so no range is set and, at the end, none is reset. The insert LSN plays no part: rows under any
// LSN of the reference number go.
TzvResult TzvCachedBlobHandler::BlobsCancel(TzvBaseTransaction* aTrans, TzvRefNr aRefNr) {
  if (cbhCache == nullptr) return 0;
  TzvRequestDeadlineLock lock;
  TzvResult r = 0;
  if (aRefNr != 0) {
    TzvFieldsDescriptor* f = cbhCache->FieldsDescriptor();
    f->InitRecord(cbhCacheRecordAsKey);
    f->SetRecordField(cfRefNr, cbhCacheRecordAsKey, &aRefNr);
    r = cbhCache->RangeSet(1, 0, false, cbhCacheRecordAsKey, true, 1, 0, false, cbhCacheRecordAsKey, true);
    if (r != 0) return r;
  }
  TzvFieldsDescriptor* f = cbhCache->FieldsDescriptor();
  cbhCache->SetToBegin();
  while (cbhCache->RecordGetNext(TzvLockType::zvltNoLock, cbhCacheRecord) == 0) {
    const auto state = static_cast<TzvCbsi>(CachedGetInt(f, cbhCacheRecord, cfBlobStateInfo));
    const TzvBlobNr copy = CachedGetInt(f, cbhCacheRecord, cfCacheBlobNr);
    // The copy goes before its row, since the row holds the only number that leads to it.
    if ((state == TzvCbsi::cbsiCreated || state == TzvCbsi::cbsiModified) && copy != 0)
      cbhBlobEngine->DeleteBlob(aTrans, copy);
    cbhCache->sbcRecordDelete(cbhCacheRecord, 0);
  }
  if (aRefNr != 0) cbhCache->RangeReset();
  return r;
}

// True while any pending row exists, flushed or not. A count that fails reads as false.
bool TzvCachedBlobHandler::NeedNested() {
  if (cbhCache == nullptr) return false;
  TzvRequestDeadlineLock lock;
  uint32_t count = 0;
  return cbhCache->GetRecordCount(count, false) == 0 && count > 0;
}

// ---- BLOB operations -----------------------------------------------------------------------------------------------

bool TzvCachedBlobHandler::BlobVerifyNr(TzvBaseTransaction* aTrans, const TzvRecID& aRecID, int32_t aFieldNo,
                                        TzvBlobNr aBlobNr) {
  TEntry e;
  if (FindCacheEntry(aRecID, aFieldNo, aBlobNr, e) != 0) return false;
  // Without a pending row the number is valid only if the index has a copy of it. With one, the
  // row decides: a deleted BLOB is refused even though its old content may still be cached, and so
  // is one that exists only as a file name.
  if (!e.Found) {
    TzvBlobNr copy = 0;
    return FindCachedCopy(aTrans, aRecID, aFieldNo, aBlobNr, copy);
  }
  return e.State == TzvCbsi::cbsiCreated || e.State == TzvCbsi::cbsiModified;
}

// The empty local BLOB has to exist first, because the row stores its number. If the row cannot be
// added, the BLOB is deleted again and aBlobNr keeps the caller's value.
TzvResult TzvCachedBlobHandler::BlobCreate(TzvBaseTransaction* aTrans, const TzvRecID& aRecID, int32_t aFieldNo,
                                           TzvBlobNr& aBlobNr) {
  const TzvBlobNr nr = NewBlobNr();
  TzvBlobNr copy = 0;
  cbhBlobEngine->AddBlob(aTrans, copy);
  const TzvResult r = AddCacheEntry(aRecID, aFieldNo, TzvString(), copy, TzvCbsi::cbsiCreated, nr);
  if (r != 0) {
    cbhBlobEngine->DeleteBlob(aTrans, copy);
    return r;
  }
  aBlobNr = nr;
  return 0;
}

// Only the name is recorded: the copy number is 0 and no local BLOB is made. BlobRead, BlobWrite
// and BlobGetLength therefore answer zvrcBlobError for such a BLOB.
TzvResult TzvCachedBlobHandler::BlobCreateFile(TzvBaseTransaction*, const TzvRecID& aRecID, int32_t aFieldNo,
                                               const TzvString& aFileName, TzvBlobNr& aBlobNr) {
  const TzvBlobNr nr = NewBlobNr();
  const TzvResult r = AddCacheEntry(aRecID, aFieldNo, aFileName, 0, TzvCbsi::cbsiCreatedFile, nr);
  if (r == 0) aBlobNr = nr;
  return r;
}

TzvResult TzvCachedBlobHandler::BlobCreateLink(TzvBaseTransaction*, const TzvRecID&, int32_t, const TzvString&,
                                               TzvBlobNr, TzvBlobNr&) {
  return NotSupported(u"BlobCreateLink");
}

// What remains depends on what was there before. A created BLOB not marked flushed leaves nothing
// behind, while a flushed or modified one keeps its row in deleted state so that the deletion can
// still be reported. Without a row a deleted one is added, with no check that the number exists.
// Deleting twice ends in the default branch with an error.
TzvResult TzvCachedBlobHandler::BlobDelete(TzvBaseTransaction* aTrans, const TzvRecID& aRecID, int32_t aFieldNo,
                                           TzvBlobNr aBlobNr) {
  TEntry e;
  if (TzvResult r = FindCacheEntry(aRecID, aFieldNo, aBlobNr, e); r != 0) return r;
  if (!e.Found) return AddCacheEntry(aRecID, aFieldNo, TzvString(), 0, TzvCbsi::cbsiDeleted, aBlobNr);
  switch (e.State) {
  case TzvCbsi::cbsiCreated:
    if (e.CopyNr != 0) cbhBlobEngine->DeleteBlob(aTrans, e.CopyNr);
    return e.Flushed ? MarkDeleted() : DeleteEntry();
  case TzvCbsi::cbsiCreatedFile:
    return e.Flushed ? MarkDeleted() : DeleteEntry();
  case TzvCbsi::cbsiModified:
    if (e.CopyNr != 0) cbhBlobEngine->DeleteBlob(aTrans, e.CopyNr);
    return MarkDeleted();
  default:
    return zvrcBlobError;
  }
}

// Forgets the pending state without recording a deletion, which is the difference from BlobDelete:
// the row goes whatever its state is. A copy in the index is not touched, so aBlobDeleted stays
// false, and a BLOB without a row is no error.
TzvResult TzvCachedBlobHandler::BlobFree(TzvBaseTransaction* aTrans, const TzvRecID& aRecID, int32_t aFieldNo,
                                         TzvBlobNr aBlobNr, bool& aBlobDeleted) {
  aBlobDeleted = false;
  TEntry e;
  if (TzvResult r = FindCacheEntry(aRecID, aFieldNo, aBlobNr, e); r != 0) return r;
  if (!e.Found) return 0;
  if ((e.State == TzvCbsi::cbsiCreated || e.State == TzvCbsi::cbsiModified) && e.CopyNr != 0)
    cbhBlobEngine->DeleteBlob(aTrans, e.CopyNr);
  return DeleteEntry();
}

TzvResult TzvCachedBlobHandler::BlobWrite(TzvBaseTransaction* aTrans, const TzvRecID& aRecID, int32_t aFieldNo,
                                          TzvBlobNr aBlobNr, uint32_t aOffset, uint32_t aLen, const void* aBlob) {
  TEntry e;
  if (TzvResult r = FindCacheEntry(aRecID, aFieldNo, aBlobNr, e); r != 0) return r;
  // First change to this BLOB. The cached copy is duplicated and only the duplicate is written,
  // because reads with aReadOld still take the old content from the index. The row is added before
  // the write, so the duplicate already has an owner if the write raises an exception.
  if (!e.Found) {
    EnsureCache();
    if (TzvResult r = BlobEnsureCached(aTrans, aRecID, aFieldNo, aBlobNr); r != 0) return r;
    TzvBlobNr cached = 0;
    if (!FindCachedCopy(aTrans, aRecID, aFieldNo, aBlobNr, cached)) return zvrcCacheInvalid;
    const TzvBlobNr copy = CopyLocal(aTrans, cached, ~uint32_t{0});
    if (TzvResult r = AddCacheEntry(aRecID, aFieldNo, TzvString(), copy, TzvCbsi::cbsiModified, aBlobNr); r != 0) {
      cbhBlobEngine->DeleteBlob(aTrans, copy);
      return r;
    }
    cbhBlobEngine->Write(aTrans, copy, aOffset, aLen, aBlob);
    return 0;
  }
  // Only these two states have a local copy to write to; a deleted BLOB or one that is a file name
  // has none.
  if (e.State != TzvCbsi::cbsiCreated && e.State != TzvCbsi::cbsiModified) return zvrcBlobError;
  cbhBlobEngine->Write(aTrans, e.CopyNr, aOffset, aLen, aBlob);
  return MarkChanged(e);
}

TzvResult TzvCachedBlobHandler::BlobTruncate(TzvBaseTransaction* aTrans, const TzvRecID& aRecID, int32_t aFieldNo,
                                             TzvBlobNr aBlobNr, uint32_t aBlobLength) {
  TEntry e;
  if (TzvResult r = FindCacheEntry(aRecID, aFieldNo, aBlobNr, e); r != 0) return r;
  if (!e.Found) {
    EnsureCache();
    TzvBlobNr copy = 0;
    // Only the part that survives is copied: cutting a cached BLOB of 20 bytes to 5 copies 5. For
    // length 0 none of the old content is needed, so an empty BLOB is made without asking for the
    // cached copy at all.
    if (aBlobLength > 0) {
      if (TzvResult r = BlobEnsureCached(aTrans, aRecID, aFieldNo, aBlobNr); r != 0) return r;
      TzvBlobNr cached = 0;
      if (!FindCachedCopy(aTrans, aRecID, aFieldNo, aBlobNr, cached)) return zvrcCacheInvalid;
      copy = CopyLocal(aTrans, cached, aBlobLength);
    } else {
      cbhBlobEngine->AddBlob(aTrans, copy);
    }
    const TzvResult r = AddCacheEntry(aRecID, aFieldNo, TzvString(), copy, TzvCbsi::cbsiModified, aBlobNr);
    if (r != 0) cbhBlobEngine->DeleteBlob(aTrans, copy);
    return r;
  }
  if (e.State != TzvCbsi::cbsiCreated && e.State != TzvCbsi::cbsiModified) return zvrcBlobError;
  cbhBlobEngine->Truncate(aTrans, e.CopyNr, aBlobLength);
  return MarkChanged(e);
}

TzvResult TzvCachedBlobHandler::BlobReplace(TzvBaseTransaction* aTrans, const TzvRecID& aRecID, int32_t aFieldNo,
                                            TzvBlobNr& aBlobNr, uint32_t aLen, const void* aBlob) {
  // Empty content does not give up the number: an existing BLOB is cut to length 0 and aBlobNr
  // stays, while a field without a BLOB gets none.
  if (aLen == 0) return aBlobNr == 0 ? 0 : BlobTruncate(aTrans, aRecID, aFieldNo, aBlobNr, 0);
  if (aBlobNr == 0) {
    const TzvBlobNr nr = NewBlobNr();
    TzvBlobNr copy = 0;
    cbhBlobEngine->AddBlob(aTrans, copy);
    cbhBlobEngine->Write(aTrans, copy, 0, aLen, aBlob);
    const TzvResult r = AddCacheEntry(aRecID, aFieldNo, TzvString(), copy, TzvCbsi::cbsiCreated, nr);
    if (r != 0) {
      cbhBlobEngine->DeleteBlob(aTrans, copy);
      return r;
    }
    aBlobNr = nr;
    return 0;
  }
  TEntry e;
  if (TzvResult r = FindCacheEntry(aRecID, aFieldNo, aBlobNr, e); r != 0) return r;
  // All the content is replaced, so unlike BlobWrite this path neither requests nor copies the
  // cached one. The new content is stored as a modification under the same number.
  if (!e.Found) {
    EnsureCache();
    TzvBlobNr copy = 0;
    cbhBlobEngine->AddBlob(aTrans, copy);
    cbhBlobEngine->Write(aTrans, copy, 0, aLen, aBlob);
    const TzvResult r = AddCacheEntry(aRecID, aFieldNo, TzvString(), copy, TzvCbsi::cbsiModified, aBlobNr);
    if (r != 0) cbhBlobEngine->DeleteBlob(aTrans, copy);
    return r;
  }
  if (e.State != TzvCbsi::cbsiCreated && e.State != TzvCbsi::cbsiModified) return zvrcBlobError;
  cbhBlobEngine->Write(aTrans, e.CopyNr, 0, aLen, aBlob);
  // Needed when the old content was longer: writing 40 bytes over 100 leaves 60 old ones at the
  // end, which this cuts off.
  cbhBlobEngine->Truncate(aTrans, e.CopyNr, aLen);
  return MarkChanged(e);
}

TzvResult TzvCachedBlobHandler::BlobGetLength(TzvBaseTransaction* aTrans, const TzvRecID& aRecID, int32_t aFieldNo,
                                              bool aReadOld, TzvBlobNr aBlobNr, uint32_t& aLength) {
  TEntry e;
  // With aReadOld the search is skipped and e stays empty, so the code below takes the path for a
  // BLOB without pending changes and measures the cached copy.
  if (!aReadOld)
    if (TzvResult r = FindCacheEntry(aRecID, aFieldNo, aBlobNr, e); r != 0) return r;
  TzvBlobNr source = e.CopyNr;
  if (!e.Found) {
    if (cbhCachedBlobsIndexPath == nullptr) return NotSupported(u"BlobGetLength");
    if (!FindCachedCopy(aTrans, aRecID, aFieldNo, aBlobNr, source)) return zvrcCacheInvalid;
  } else if (e.State != TzvCbsi::cbsiCreated && e.State != TzvCbsi::cbsiModified) {
    return zvrcBlobError;
  }
  return cbhBlobEngine->GetBlobLength(aTrans, source, TzvBaseBlobLinkHandler::LengthMethod(cbhBlobLinkHandler),
                                      aLength);
}

// BLOBs are not kept as links here, so the answer is false for each number; the table name is
// emptied and the last parameter is left as it came.
bool TzvCachedBlobHandler::BlobIsLink(TzvBaseTransaction*, const TzvRecID&, int32_t, TzvBlobNr,
                                      TzvString& aSrcTableName, TzvBlobNr&) {
  aSrcTableName.clear();
  return false;
}

TzvResult TzvCachedBlobHandler::BlobRead(TzvBaseTransaction* aTrans, const TzvRecID& aRecID, int32_t aFieldNo,
                                         bool aReadOld, TzvBlobNr aBlobNr, uint32_t aOffset, uint32_t aLen,
                                         TzvStream* aStream, uint32_t* aBlobLen) {
  TEntry e;
  if (!aReadOld)
    if (TzvResult r = FindCacheEntry(aRecID, aFieldNo, aBlobNr, e); r != 0) return r;
  TzvBlobNr source = e.CopyNr;
  // The source is chosen as in BlobGetLength: pending copy first, then the cached one. Without an
  // index nothing can be served for a BLOB that has no pending change. A read does not request
  // missing content; it answers zvrcCacheInvalid.
  if (!e.Found) {
    if (cbhCachedBlobsIndexPath == nullptr) return NotSupported(u"BlobRead");
    if (!FindCachedCopy(aTrans, aRecID, aFieldNo, aBlobNr, source)) return zvrcCacheInvalid;
  } else if (e.State != TzvCbsi::cbsiCreated && e.State != TzvCbsi::cbsiModified) {
    return zvrcBlobError;
  }
  // This is the length of the whole BLOB, not of the part that is read. It is fetched first, so if
  // it fails nothing has been put into the stream.
  if (aBlobLen != nullptr)
    if (TzvResult r = cbhBlobEngine->GetBlobLength(aTrans, source,
                                                   TzvBaseBlobLinkHandler::LengthMethod(cbhBlobLinkHandler), *aBlobLen);
        r != 0)
      return r;
  return cbhBlobEngine->Read(aTrans, source, aOffset, aLen, TzvBaseBlobLinkHandler::ReadMethod(cbhBlobLinkHandler),
                             aStream);
}

TzvResult TzvCachedBlobHandler::BlobModified(TzvBaseTransaction*, const TzvRecID&, int32_t, TzvBlobNr, bool&) {
  return NotSupported(u"BlobModified");
}

// Enters content as the cached copy under the full key. A copy that is already there is kept and
// reported as zvrcKeyViolation. Length 0 still creates a BLOB and a key, so an empty BLOB counts
// as cached and is not taken for a missing one.
TzvResult TzvCachedBlobHandler::BlobAddToCache(TzvBaseTransaction* aTrans, const TzvRecID& aRecID, int32_t aFieldNo,
                                               TzvBlobNr aBlobNr, uint32_t aLen, const void* aBlob) {
  if (cbhCachedBlobsIndexPath == nullptr) return NotSupported(u"BlobAddToCache");
  TzvBlobNr copy = 0;
  if (FindCachedCopy(aTrans, aRecID, aFieldNo, aBlobNr, copy)) return zvrcKeyViolation;
  cbhBlobEngine->AddBlob(aTrans, copy);
  if (aLen > 0) cbhBlobEngine->Write(aTrans, copy, 0, aLen, aBlob);
  const TzvCachedBlobKey key(aBlobNr, aFieldNo, aRecID);
  if (cbhCachedBlobsIndexEngine->InsertKey(aTrans, key.Bytes, copy, 0, cbhCachedBlobsIndexPath)) return 0;
  // The index did not take the key, so nothing leads to the new BLOB and it has to be removed
  // here.
  cbhBlobEngine->DeleteBlob(aTrans, copy);
  return zvrcKeyViolation;
}

// ---- record hooks --------------------------------------------------------------------------------------------------

TzvResult TzvCachedBlobHandler::AfterDelete(TzvBaseTransaction* aTrans, const TzvRecID& aRecID,
                                            PzvRecordBuffer aRecord) {
  TzvResult r = 0;
  try {
    // Pending rows go first, by reference number alone, and their local copies with them. The
    // cached copies are reached through the BLOB numbers in the deleted record's buffer.
    r = BlobsCancel(aTrans, aRecID.ridRefNr);
    if (r != 0 || cbhCachedBlobsIndexPath == nullptr) return HookFailed(aTrans, r);
    for (int32_t field : cbhBlobFields) {
      const TzvBlobNr nr = zvsrBlobNrOf(cbhFieldsDescriptor, aRecord, field);
      TzvBlobNr copy = 0;
      if (nr == 0 || !FindCachedCopy(aTrans, aRecID, field, nr, copy)) continue;
      const TzvCachedBlobKey key(nr, field, aRecID);
      // CacheRefNr belongs to the key FindCachedCopy has just found. The BLOB is deleted only once
      // its key is gone, as a key that remained would lead to a BLOB that no longer exists.
      if (cbhCachedBlobsIndexEngine->DeleteKey(aTrans, key.Bytes, copy, cbhCachedBlobsIndexPath->CacheRefNr,
                                               cbhCachedBlobsIndexPath))
        cbhBlobEngine->DeleteBlob(aTrans, copy);
    }
  } catch (...) {
    r = asoConvertException(std::current_exception());
  }
  return HookFailed(aTrans, r);
}

// Settles the record's pending changes in three steps: flushed copies move into the index, all
// pending rows are dropped together with the copies that did not move, and cached copies of
// numbers the record has given up are deleted. Without an index or without both records it does
// nothing, and the pending rows stay.
TzvResult TzvCachedBlobHandler::AfterModify(TzvBaseTransaction* aTrans, const TzvRecID& aRecID,
                                            PzvRecordBuffer aOldRecord, PzvRecordBuffer aNewRecord) {
  if (cbhCachedBlobsIndexPath == nullptr || aOldRecord == nullptr || aNewRecord == nullptr) return 0;
  TzvResult r = 0;
  try {
    TzvBlobCacheInfos infos;
    r = GetBlobCacheInfos(aTrans, aRecID, infos);
    if (r == 0) {
      // A flushed local copy becomes the cached copy of the number the record now carries for it.
      for (TzvBlobCacheInfo& info : infos) {
        // Rows that are not flushed, or have no local copy, have nothing that could become the
        // cached copy.
        if (!info.bciFlushed || info.bciCacheBlobNr == 0 ||
            (info.bciState != TzvCbsi::cbsiCreated && info.bciState != TzvCbsi::cbsiModified))
          continue;
        const TzvBlobNr oldNr = zvsrBlobNrOf(cbhFieldsDescriptor, aOldRecord, info.bciFieldNo);
        const TzvBlobNr newNr = zvsrBlobNrOf(cbhFieldsDescriptor, aNewRecord, info.bciFieldNo);
        TzvBlobNr next = info.bciBlobNr;
        cbhBlobEngine->IncBlobNr(next);
        // The copy is taken over only if the field got a new number, and that number is the row's
        // own or the one IncBlobNr makes from it. For any other number the copy's content cannot
        // be matched to the record, and it is deleted below.
        if (oldNr == newNr || newNr == 0 || (newNr != info.bciBlobNr && newNr != next)) continue;
        const TzvCachedBlobKey key(newNr, info.bciFieldNo, aRecID);
        // The BLOB itself is handed over: the index key gets its number and no content is copied.
        if (!cbhCachedBlobsIndexEngine->InsertKey(aTrans, key.Bytes, info.bciCacheBlobNr, 0, cbhCachedBlobsIndexPath))
          throw EzvBaseBlobEngineException(zvrcBlobError);
        // The index owns the BLOB now; 0 keeps the next loop from deleting it.
        info.bciCacheBlobNr = 0;
      }
      for (const TzvBlobCacheInfo& info : infos)
        if (info.bciCacheBlobNr != 0) cbhBlobEngine->DeleteBlob(aTrans, info.bciCacheBlobNr);
      if (!infos.empty()) {
        // The record's entries go through the pending cursor's workers, which arm no deadline of their own.
        TzvFieldsDescriptor* f = cbhCache->FieldsDescriptor();
        f->InitRecord(cbhCacheRecordAsKey);
        f->SetRecordField(cfRefNr, cbhCacheRecordAsKey, &aRecID.ridRefNr);
        f->SetRecordField(cfInsertLSN, cbhCacheRecordAsKey, &aRecID.ridInsertLSN);
        // Selects rows as SetRecordRange does, but that one goes through RangeSet and so cannot be
        // used here.
        const int32_t fields = aRecID.ridInsertLSN != 0 ? 2 : 1;
        r = cbhCache->sbcRangeSet(fields, 0, false, cbhCacheRecordAsKey, true, fields, 0, false, cbhCacheRecordAsKey,
                                  true);
        if (r == 0) {
          cbhCache->sbcSetToBegin();
          while (r == 0 && cbhCache->sbcRecordGetNext(TzvLockType::zvltNoLock, cbhCacheRecord) == 0)
            r = cbhCache->sbcRecordDelete(cbhCacheRecord, 0);
          cbhCache->sbcRangeReset();
        }
      }
    }
    // The cached copies of BLOBs the record no longer carries.
    for (int32_t field : cbhBlobFields) {
      const TzvBlobNr oldNr = zvsrBlobNrOf(cbhFieldsDescriptor, aOldRecord, field);
      // A number the record still carries keeps its copy. Only a field whose number changed or
      // became 0 loses the copy stored under the old number; the copy entered above has the new
      // number in its key and is not touched.
      if (oldNr == 0 || oldNr == zvsrBlobNrOf(cbhFieldsDescriptor, aNewRecord, field)) continue;
      TzvBlobNr copy = 0;
      if (!FindCachedCopy(aTrans, aRecID, field, oldNr, copy)) continue;
      const TzvCachedBlobKey key(oldNr, field, aRecID);
      if (cbhCachedBlobsIndexEngine->DeleteKey(aTrans, key.Bytes, copy, cbhCachedBlobsIndexPath->CacheRefNr,
                                               cbhCachedBlobsIndexPath))
        cbhBlobEngine->DeleteBlob(aTrans, copy);
    }
  } catch (...) {
    r = asoConvertException(std::current_exception());
  }
  return HookFailed(aTrans, r);
}
