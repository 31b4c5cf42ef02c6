/*
 * Holds back a cursor's BLOB edits in a private temporary table until its record is posted or the
 * edit is cancelled. A new BLOB goes straight into the table's BLOB engine and is noted as
 * created; a change to a stored BLOB goes into a private copy; a deletion is just marked. The
 * operations look up the entry by masked BLOB number and choose engine or copy from its state. The
 * Before hooks clear empty BLOB fields and renumber edited BLOBs, then AfterModify carries the
 * entries into the engine. Lookups and deletions share one record buffer, so DropEntry must follow
 * a lookup of the same entry.
 */
#include "zvsrBlobHandlerCaching.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "zvllConst.h"
#include "zvllStreams.h"
#include "zvsdDefaultValueEngine.h"
#include "zvsdEngineHooks.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsdKeyDescriptor.h"
#include "zvsdValidationEngine.h"
#include "zvsrFileHandling.h"
#include "zvsrIndexEngine.h"
#include "zvsrIndicesEngine.h"
#include "zvsrServerDataDict.h"
#include "zvsrServerFolder.h"
#include "zvsrServerTable.h"

ZV_DEFINE_CLASSINFO(TzvCachingBlobHandler, TzvClassInfo, (u"TzvCachingBlobHandler", &TzvBaseBlobHandler::zvClassInfo));

namespace {

// Copies between the stored BLOBs and the private table move at most this much at a time.
constexpr uint32_t cCachingCopyChunk = 1024 * 1024;

// The cursor of a handler's private table: its records are the handler's bookkeeping, written without validation
// or default values (fields the dictionary marks required stay NULL for records that have no identity yet).
class TzvBlobCacheTableCursor : public TzvServerTableCursor {
public:
  ZV_CLASSINFO(TzvClassInfo)
  using TzvServerTableCursor::TzvServerTableCursor;

  // The base call comes first, so that validation and default-value handlers it sets up are gone
  // again when this returns. The insert options are cleared to match, because an insert must not
  // call on handlers that no longer exist.
  void AfterConstruction() override {
    TzvServerTableCursor::AfterConstruction();
    zvFreeAndNil(sbcValidationsHandler);
    zvFreeAndNil(sbcDefaultValueHandler);
    sbcInsertOptions.Exclude(TzvInsertOption::ioValidate);
    sbcInsertOptions.Exclude(TzvInsertOption::ioSetDefault);
    IsUnnamed = true;
  }
};

} // namespace

ZV_DEFINE_CLASSINFO(TzvBlobCacheTableCursor, TzvClassInfo,
                    (u"TzvBlobCacheTableCursor", &TzvServerTableCursor::zvClassInfo));

// Creates an unnamed temporary table in the owner's root folder and returns an exclusive
// read-write cursor on it. The caller owns the cursor and must free it. Failure is reported by
// exception, never by a null result.
TzvServerTableCursor* zvsrOpenBlobCacheTable(TzvServerTableCursor* aOwner, TzvDataDictionary* aDictionary) {
  TzvServerFolder* folder = aOwner->Table()->Root()->srtFolder();
  TzvServerRootTable* table = nullptr;
  const TzvResult r =
      folder->sfCreateTable(TzvString(), TzvString(), table, TzvTableScope::tsTempUnnamed, aDictionary, true);
  if (r != 0) throw EzvServerException(r);
  // The table goes with its last cursor; a cursor that cannot be made leaves it to us.
  try {
    return zvCreateServerObject<TzvBlobCacheTableCursor>(aOwner->Database(), table, aOwner->Timeout(),
                                                         TzvOpenMode::omReadWrite, TzvShareMode::smExclusive,
                                                         u"Default", -1, false, true);
  } catch (...) {
    // With no cursor to take the table away, it has to be released here before the exception goes
    // on to the caller.
    folder->sfUnnamedFreeIfLeft(table);
    throw;
  }
}

// Scope guard around work on the private table: the constructor calls the lock hook and the
// destructor the unlock hook, so early returns and exceptions release it too. Guards nest, for
// example when CopyEdit holds one while CopyToCache and AddCacheEntry take their own.
TzvRequestDeadlineLock::TzvRequestDeadlineLock() noexcept {
  zvLockTimeoutHook();
}

TzvRequestDeadlineLock::~TzvRequestDeadlineLock() {
  zvUnlockTimeoutHook();
}

// ---- the private table's dictionary --------------------------------------------------------------------------------

namespace {

std::mutex gCachingDictPadlock;
// Set once, under the padlock, when the dictionary is complete; readers that find it set skip the
// mutex.
std::atomic<TzvDataDictionary*> gCachingDictReady{nullptr};

} // namespace

// Builds the dictionary once per process and shares it between handlers. The order of the AddField
// calls must agree with the cf field numbers used to read and write entries. BlobNr holds the
// masked number and is the index key, while UnmaskedBlobNr keeps the full number for BlobsCancel.
TzvDataDictionary* TzvCachingBlobHandler::CacheDictionary() {
  if (TzvDataDictionary* d = gCachingDictReady.load(std::memory_order_acquire); d != nullptr) return d;
  std::lock_guard<std::mutex> guard(gCachingDictPadlock);
  // Checked again because another thread may have finished building while this one waited for the
  // mutex.
  if (TzvDataDictionary* d = gCachingDictReady.load(std::memory_order_acquire); d != nullptr) return d;
  auto dict = std::make_unique<TzvServerDataDict>();
  TzvFieldsDescriptor* f = dict->FieldsDescriptor();
  f->AddField(u"BlobNr", TzvString(), TzvFieldType::zvtInt64, 0, 0, true);
  f->AddField(u"UnmaskedBlobNr", TzvString(), TzvFieldType::zvtInt64, 0, 0, true);
  f->AddField(u"BlobStateInfo", TzvString(), TzvFieldType::zvtByte, 0, 0, true);
  f->AddField(u"CachedBlob", TzvString(), TzvFieldType::zvtBlob, 0, 0, false);
  // These identity fields are optional: an entry made before its record has a reference number
  // leaves them NULL, and FindCacheEntry then treats them as matching.
  f->AddField(u"FieldNo", TzvString(), TzvFieldType::zvtInt32, 0, 0, false);
  f->AddField(u"RefNr", TzvString(), TzvFieldType::zvtInt64, 0, 0, false);
  f->AddField(u"InsertLSN", TzvString(), TzvFieldType::zvtInt64, 0, 0, false);
  dict->EnsureBlobDescriptor();
  dict->RecordDescriptor()->SetRecordEngine(u"Static");
  TzvIndexDescriptor* index = dict->IndicesDescriptor()->AddIndex(u"Default", 0, false);
  static_cast<TzvCompKeyDescriptor*>(index->KeyDescriptor())->Add(u"BlobNr");
  // Kept to the end of the process: the class registrations it refers to may be gone before static destruction.
  TzvDataDictionary* built = dict.release();
  // The release store pairs with the acquire loads above, so a thread that sees the pointer also
  // sees the finished dictionary behind it.
  gCachingDictReady.store(built, std::memory_order_release);
  return built;
}

// ---- construction --------------------------------------------------------------------------------------------------

TzvCachingBlobHandler::TzvCachingBlobHandler(TzvExtendableServerObject* aOwner, TzvBaseBlobEngine* aBlobEngine,
                                             TzvBaseBlobLinkHandler* aBlobLinkHandler,
                                             TzvFieldsDescriptor* aFieldsDescriptor)
    : TzvBaseBlobHandler(aOwner), cbhOwner(dynamic_cast<TzvServerTableCursor*>(aOwner)), cbhBlobEngine(aBlobEngine),
      cbhBlobLinkHandler(aBlobLinkHandler), cbhFieldsDescriptor(aFieldsDescriptor),
      cbhBlobNrMask(aBlobEngine != nullptr ? aBlobEngine->BlobNrMask() : ~TzvBlobNr{0}) {
  // Called for its effect: the shared dictionary exists before EnsureCache first needs it.
  CacheDictionary();
  // The record hooks loop over this list of BLOB field numbers; without a descriptor it stays
  // empty and they have nothing to visit.
  if (cbhFieldsDescriptor != nullptr) cbhFieldsDescriptor->HasBlobFields(cbhBlobFields);
  // The mask initializer tolerates a missing engine so that the refusal can happen here, before
  // the owner is dereferenced below.
  if (cbhOwner == nullptr || cbhBlobEngine == nullptr)
    throw EzvServerException(zvrcInvalidParameter,
                             TzvString(ClassName()) + u" needs a table cursor and its BLOB engine");
  const PzvCacheableInfo info = cbhOwner->CacheableInfo();
  TzvBaseIndicesEngine* internal = cbhOwner->Table()->InternalIndicesEngine();
  // A mask of all ones makes the masked and the full number the same, so there is no separate part
  // to remember. In that case, or when the table has no counter index, the path stays null, and
  // that null switches off ApplyBlobNrCounter and RememberBlobNr.
  if (cbhBlobNrMask != ~TzvBlobNr{0} && info != nullptr && info->ciBlobNrCounterIndex >= 0 && internal != nullptr &&
      info->ciBlobNrCounterIndex < internal->IndexCount()) {
    cbhBlobNrCounterIndexEngine = internal->biseGetIndex(info->ciBlobNrCounterIndex);
    cbhBlobNrCounterIndexPath = cbhBlobNrCounterIndexEngine->CreateIndexPath();
  }
}

TzvCachingBlobHandler::~TzvCachingBlobHandler() {
  // The record buffers belong to the cursor that allocated them, so they go back to it before it
  // is freed.
  if (cbhCache != nullptr) {
    if (cbhCacheRecord != nullptr) cbhCache->RecordBufferFree(cbhCacheRecord);
    if (cbhCacheRecordAsKey != nullptr) cbhCache->RecordBufferFree(cbhCacheRecordAsKey);
    cbhCache->Free();
  }
  // The handler made this path itself; the index engine it came from belongs to the table and is
  // left alone.
  zvFreeAndNil(cbhBlobNrCounterIndexPath);
}

// ---- internal steps ------------------------------------------------------------------------------------------------

namespace {

// Reads an integer field of an entry at the width of its declared type, since a byte or 32-bit
// field would fill just part of a 64-bit value. The default case serves the 64-bit and BLOB number
// fields. NULL gives 0 with aIsNull set.
int64_t CachingGetInt(TzvFieldsDescriptor* aFields, const void* aRecord, int32_t aField, bool& aIsNull) {
  int64_t value = 0;
  switch (aFields->FieldDescriptor(aField)->FieldType()) {
  case TzvFieldType::zvtByte: {
    uint8_t v = 0;
    aFields->GetRecordField(aField, aRecord, aIsNull, &v);
    value = v;
    break;
  }
  case TzvFieldType::zvtInt32: {
    int32_t v = 0;
    aFields->GetRecordField(aField, aRecord, aIsNull, &v);
    value = v;
    break;
  }
  default:
    aFields->GetRecordField(aField, aRecord, aIsNull, &value);
  }
  if (aIsNull) value = 0;
  return value;
}

// For fields where NULL and 0 mean the same to the caller, such as an unknown reference number or
// no copy.
int64_t CachingGetInt(TzvFieldsDescriptor* aFields, const void* aRecord, int32_t aField) {
  bool isNull = false;
  return CachingGetInt(aFields, aRecord, aField, isNull);
}

} // namespace

// Gives the full, unmasked BLOB number held in a record field, or 0 for NULL. Callers mask it
// themselves and need the full value for RememberBlobNr.
TzvBlobNr TzvCachingBlobHandler::FieldValue(PzvRecordBuffer aRecord, int32_t aField, bool& aIsNull) const {
  aIsNull = cbhFieldsDescriptor->IsRecordFieldNull(aField, aRecord);
  return aIsNull ? 0 : zvsrBlobNrOf(cbhFieldsDescriptor, aRecord, aField);
}

// Opens the private table on the first edit, so a cursor that never touches a BLOB has none. The
// result is 0 whenever it returns; failure arrives as an exception, which is why callers ignore
// the result.
TzvResult TzvCachingBlobHandler::EnsureCache() {
  if (cbhCache != nullptr) return 0;
  TzvRequestDeadlineLock lock;
  cbhCache = zvsrOpenBlobCacheTable(cbhOwner, CacheDictionary());
  cbhCacheRecord = cbhCache->RecordBufferAlloc();
  cbhCacheRecordAsKey = cbhCache->RecordBufferAlloc();
  return 0;
}

// Looks up the entry for a masked number. No entry is not an error: the result is 0 with Found
// false. On success cbhCacheRecord holds the entry, which DropEntry relies on.
TzvResult TzvCachingBlobHandler::FindCacheEntry(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aMasked,
                                                TEntry& aEntry) {
  aEntry = TEntry();
  // No private table yet means nothing has been edited, so the lookup must not create one.
  if (cbhCache == nullptr) return 0;
  TzvRequestDeadlineLock lock;
  TzvFieldsDescriptor* f = cbhCache->FieldsDescriptor();
  f->InitRecord(cbhCacheRecordAsKey);
  const int64_t masked = static_cast<int64_t>(aMasked);
  f->SetRecordField(cfBlobNr, cbhCacheRecordAsKey, &masked);
  if (cbhCache->RecordGetForKey(1, 0, false, cbhCacheRecordAsKey, cbhCacheRecord, true, true) != 0) return 0;
  aEntry.Found = true;
  aEntry.State = static_cast<uint8_t>(CachingGetInt(f, cbhCacheRecord, cfBlobStateInfo));
  aEntry.CopyNr = static_cast<TzvBlobNr>(CachingGetInt(f, cbhCacheRecord, cfCachedBlob));
  // An entry that belongs to another record or field is refused, never trusted.
  bool fieldNull = false;
  const int64_t fieldNo = CachingGetInt(f, cbhCacheRecord, cfFieldNo, fieldNull);
  const int64_t refNr = CachingGetInt(f, cbhCacheRecord, cfRefNr);
  const int64_t insertLSN = CachingGetInt(f, cbhCacheRecord, cfInsertLSN);
  // Values count as a mismatch only when both sides know them: -1, NULL and 0 stand for unknown.
  // An entry stored without a reference number therefore matches record 12, while one stored for
  // record 9 is refused with zvrcBlobError when asked for by record 12.
  if ((aFieldNo != -1 && !fieldNull && fieldNo != aFieldNo) ||
      (refNr != 0 && aRecID.ridRefNr != 0 && refNr != aRecID.ridRefNr) ||
      (insertLSN != 0 && aRecID.ridInsertLSN != 0 && insertLSN != aRecID.ridInsertLSN)) {
    aEntry = TEntry();
    return zvrcBlobError;
  }
  return 0;
}

// Writes a new entry through cbhCacheRecord, overwriting whatever a previous lookup left there.
// Unknown identity parts and a copy number of 0 are left NULL. It does not look for an existing
// entry, so callers do that first.
TzvResult TzvCachingBlobHandler::AddCacheEntry(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aMasked,
                                               TzvBlobNr aFull, uint8_t aState, TzvBlobNr aCopyNr) {
  EnsureCache();
  // The full number must reduce to the key it is filed under. This also holds ApplyBlobNrCounter
  // to its side: advancing a number may change only bits outside the mask.
  if ((aFull & cbhBlobNrMask) != aMasked) return zvrcBlobError;
  TzvRequestDeadlineLock lock;
  TzvFieldsDescriptor* f = cbhCache->FieldsDescriptor();
  f->InitRecord(cbhCacheRecord);
  const int64_t masked = static_cast<int64_t>(aMasked), full = static_cast<int64_t>(aFull);
  f->SetRecordField(cfBlobNr, cbhCacheRecord, &masked);
  f->SetRecordField(cfUnmaskedBlobNr, cbhCacheRecord, &full);
  f->SetRecordField(cfBlobStateInfo, cbhCacheRecord, &aState);
  if (aCopyNr != 0) f->SetRecordField(cfCachedBlob, cbhCacheRecord, &aCopyNr);
  if (aFieldNo != -1) f->SetRecordField(cfFieldNo, cbhCacheRecord, &aFieldNo);
  if (aRecID.ridRefNr != 0) f->SetRecordField(cfRefNr, cbhCacheRecord, &aRecID.ridRefNr);
  if (aRecID.ridInsertLSN != 0) f->SetRecordField(cfInsertLSN, cbhCacheRecord, &aRecID.ridInsertLSN);
  return cbhCache->RecordInsert(TzvLockType::zvltNoLock, cbhCacheRecord, nullptr);
}

// Deletes the entry in cbhCacheRecord, so a successful FindCacheEntry for that BLOB must come
// before it with no other lookup or insert in between.
TzvResult TzvCachingBlobHandler::DropEntry() {
  TzvRequestDeadlineLock lock;
  return cbhCache->RecordDelete(cbhCacheRecord, 0) == 0 ? 0 : zvrcBlobError;
}

// Gives a new BLOB a full number newer than the last one used for the same masked number. Say the
// mask is 0xFFFFFFFF, the engine hands out 7 and key 7 holds 0x300000007: that number is taken,
// its key removed, and the engine advances it. Without a key the engine's own number stands.
void TzvCachingBlobHandler::ApplyBlobNrCounter(TzvBaseTransaction* aTrans, TzvBlobNr& aFull, TzvBlobNr& aMasked) {
  aMasked = aFull & cbhBlobNrMask;
  if (cbhBlobNrCounterIndexPath == nullptr) return;
  int64_t key = static_cast<int64_t>(aMasked);
  if (!cbhBlobNrCounterIndexEngine->FindKey(aTrans, &key, 1, 0, 0, cbhBlobNrCounterIndexPath,
                                            TzvSearchKeyAction::skaEqualFirst, nullptr))
    return;
  // The index stores the full number in the key's reference slot. It is picked up before DeleteKey
  // is handed the same path.
  aFull = static_cast<TzvBlobNr>(cbhBlobNrCounterIndexPath->RefNr);
  cbhBlobNrCounterIndexEngine->DeleteKey(aTrans, &key, cbhBlobNrCounterIndexPath->RefNr,
                                         cbhBlobNrCounterIndexPath->CacheRefNr, cbhBlobNrCounterIndexPath);
  cbhBlobEngine->IncBlobNr(aFull);
}

// Called after a BLOB is deleted, with its last full number, so that ApplyBlobNrCounter can
// continue from it when the engine reuses the masked number. It does nothing without a counter
// index.
void TzvCachingBlobHandler::RememberBlobNr(TzvBaseTransaction* aTrans, TzvBlobNr aMasked, TzvBlobNr aFull) {
  if (cbhBlobNrCounterIndexPath == nullptr) return;
  int64_t key = static_cast<int64_t>(aMasked);
  const auto full = static_cast<TzvRefNr>(aFull);
  // An insert that succeeds means no older number was in the way, and the work is done.
  if (cbhBlobNrCounterIndexEngine->InsertKey(aTrans, &key, full, 0, cbhBlobNrCounterIndexPath)) return;
  // The identity is there with an older number: that key goes, the newer number takes its place.
  if (cbhBlobNrCounterIndexEngine->FindKey(aTrans, &key, 1, 0, 0, cbhBlobNrCounterIndexPath,
                                           TzvSearchKeyAction::skaEqualFirst, nullptr))
    cbhBlobNrCounterIndexEngine->DeleteKey(aTrans, &key, cbhBlobNrCounterIndexPath->RefNr,
                                           cbhBlobNrCounterIndexPath->CacheRefNr, cbhBlobNrCounterIndexPath);
  cbhBlobNrCounterIndexEngine->InsertKey(aTrans, &key, full, 0, cbhBlobNrCounterIndexPath);
}

// Copies up to aMaxLength bytes of a stored BLOB into a new BLOB of the private table, which must
// already be open. On failure the partial copy is deleted and aCopyNr is 0, so the caller has
// nothing to clean up.
TzvResult TzvCachingBlobHandler::CopyToCache(TzvBaseTransaction* aTrans, TzvBlobNr aMasked, uint32_t aMaxLength,
                                             TzvBlobNr& aCopyNr) {
  aCopyNr = 0;
  uint32_t length = 0;
  TzvResult r =
      cbhBlobEngine->GetBlobLength(aTrans, aMasked, TzvBaseBlobLinkHandler::LengthMethod(cbhBlobLinkHandler), length);
  if (r != 0) return r;
  length = std::min(length, aMaxLength);
  TzvRequestDeadlineLock lock;
  r = cbhCache->sbcBlobCreate(zvEmptyRecID, cfCachedBlob, aCopyNr);
  // A BLOB of 2.5 MiB moves in pieces of 1 MiB, 1 MiB and 0.5 MiB. The offset advances by the
  // bytes actually received, so a short read is continued from where it stopped.
  for (uint32_t offset = 0; r == 0 && offset < length;) {
    TzvMemoryStream piece;
    r = cbhBlobEngine->Read(aTrans, aMasked, offset, std::min(cCachingCopyChunk, length - offset),
                            TzvBaseBlobLinkHandler::ReadMethod(cbhBlobLinkHandler), &piece);
    if (r != 0) break;
    const auto got = static_cast<uint32_t>(piece.Size());
    // A read that succeeds but delivers nothing would leave the offset where it is and loop
    // forever.
    if (got == 0) break;
    r = cbhCache->sbcBlobWrite(zvEmptyRecID, cfCachedBlob, aCopyNr, offset, got, piece.Memory());
    offset += got;
  }
  if (r != 0 && aCopyNr != 0) {
    cbhCache->sbcBlobDelete(zvEmptyRecID, cfCachedBlob, aCopyNr);
    aCopyNr = 0;
  }
  return r;
}

// Writes the edited copy over the stored BLOB in place, so the BLOB keeps its masked number.
// AfterModify uses it when the record is posted.
TzvResult TzvCachingBlobHandler::CopyFromCache(TzvBaseTransaction* aTrans, TzvBlobNr aCopyNr, TzvBlobNr aMasked) {
  TzvRequestDeadlineLock lock;
  uint32_t length = 0;
  TzvResult r = cbhCache->sbcBlobGetLength(zvEmptyRecID, cfCachedBlob, aCopyNr, length, false, nullptr);
  for (uint32_t offset = 0; r == 0 && offset < length;) {
    TzvMemoryStream piece;
    r = cbhCache->sbcBlobRead(zvEmptyRecID, cfCachedBlob, aCopyNr, offset, std::min(cCachingCopyChunk, length - offset),
                              &piece, false, nullptr);
    if (r != 0) break;
    const auto got = static_cast<uint32_t>(piece.Size());
    if (got == 0) break;
    cbhBlobEngine->Write(aTrans, aMasked, offset, got, piece.Memory());
    offset += got;
  }
  // Truncation comes last to cut off what remains of a longer original: if 8000 bytes were stored
  // and the copy has 3000, bytes 3000 to 7999 would otherwise survive.
  if (r == 0) cbhBlobEngine->Truncate(aTrans, aMasked, length);
  return r;
}

// Starts the edit of a stored BLOB that has no entry yet: makes the private copy, then files it as
// modified. With aFreshCopy the copy starts empty and aCopyLength is ignored, which spares reading
// content about to be replaced. The stored BLOB is not touched.
TzvResult TzvCachingBlobHandler::CopyEdit(TzvBaseTransaction* aTrans, const TzvRecID& aRecID, int32_t aFieldNo,
                                          TzvBlobNr aBlobNr, uint32_t aCopyLength, bool aFreshCopy,
                                          TzvBlobNr& aCopyNr) {
  // The private table must exist before the copy is made, since the copy lives in it;
  // AddCacheEntry would open it too late.
  EnsureCache();
  const TzvBlobNr masked = aBlobNr & cbhBlobNrMask;
  TzvRequestDeadlineLock lock;
  TzvResult r = aFreshCopy ? cbhCache->sbcBlobCreate(zvEmptyRecID, cfCachedBlob, aCopyNr)
                           : CopyToCache(aTrans, masked, aCopyLength, aCopyNr);
  if (r != 0) return r;
  r = AddCacheEntry(aRecID, aFieldNo, masked, aBlobNr, cbsModified, aCopyNr);
  // Without an entry nothing would lead to the copy any more, so it is deleted here.
  if (r != 0) {
    cbhCache->sbcBlobDelete(zvEmptyRecID, cfCachedBlob, aCopyNr);
    aCopyNr = 0;
  }
  return r;
}

// Common exit of the record hooks. A hook that fails midway may already have changed BLOBs of
// earlier fields, so the transaction is marked corrupted. Success, or a missing transaction, just
// passes the result through.
TzvResult TzvCachingBlobHandler::HookFailed(TzvBaseTransaction* aTrans, TzvResult aResult) noexcept {
  if (aResult != 0 && aTrans != nullptr) aTrans->MarkCorrupted();
  return aResult;
}

// ---- BLOB operations -----------------------------------------------------------------------------------------------

TzvResult TzvCachingBlobHandler::BlobsCancel(TzvBaseTransaction* aTrans, TzvRefNr aRefNr) {
  // With no pending entries there is nothing to undo.
  if (!NeedNested()) return 0;
  TzvRequestDeadlineLock lock;
  TzvFieldsDescriptor* f = cbhCache->FieldsDescriptor();
  cbhCache->SetToBegin();
  while (cbhCache->RecordGetNext(TzvLockType::zvltNoLock, cbhCacheRecord) == 0) {
    const int64_t refNr = CachingGetInt(f, cbhCacheRecord, cfRefNr);
    // Zero on either side means unknown and counts as a match. Cancelling record 5 drops the
    // entries of 5 and those without a reference number, and keeps those of 7; cancelling with 0
    // drops them all.
    if (aRefNr != 0 && refNr != 0 && refNr != aRefNr) continue;
    bool unmaskedNull = false;
    const auto unmasked = static_cast<TzvBlobNr>(CachingGetInt(f, cbhCacheRecord, cfUnmaskedBlobNr, unmaskedNull));
    const auto masked = static_cast<TzvBlobNr>(CachingGetInt(f, cbhCacheRecord, cfBlobNr));
    // Only a created BLOB has left something in the table's engine. For a modified or deleted
    // entry the stored BLOB was never touched, so removing the entry is the whole undo.
    if (CachingGetInt(f, cbhCacheRecord, cfBlobStateInfo) == cbsCreated && masked != 0 && !unmaskedNull) {
      cbhBlobEngine->DeleteBlob(aTrans, masked);
      RememberBlobNr(aTrans, masked, unmasked);
    }
    cbhCache->sbcRecordDelete(cbhCacheRecord, 0);
  }
  return 0;
}

// Accepts a number only if this cursor has created the BLOB or holds an edited copy of it. Unknown
// numbers, BLOBs marked deleted and entries of another record or field give false.
bool TzvCachingBlobHandler::BlobVerifyNr(TzvBaseTransaction*, const TzvRecID& aRecID, int32_t aFieldNo,
                                         TzvBlobNr aBlobNr) {
  TEntry e;
  if (FindCacheEntry(aRecID, aFieldNo, aBlobNr & cbhBlobNrMask, e) != 0 || !e.Found) return false;
  return e.State == cbsCreated || e.State == cbsModified;
}

// Adds the BLOB to the engine at once and settles its number before filing the entry, because the
// entry needs both the masked and the full number. The caller gets the full one.
TzvResult TzvCachingBlobHandler::BlobCreate(TzvBaseTransaction* aTrans, const TzvRecID& aRecID, int32_t aFieldNo,
                                            TzvBlobNr& aBlobNr) {
  TzvBlobNr full = 0, masked = 0;
  cbhBlobEngine->AddBlob(aTrans, full);
  ApplyBlobNrCounter(aTrans, full, masked);
  aBlobNr = full;
  return AddCacheEntry(aRecID, aFieldNo, masked, full, cbsCreated, 0);
}

TzvResult TzvCachingBlobHandler::BlobCreateFile(TzvBaseTransaction* aTrans, const TzvRecID& aRecID, int32_t aFieldNo,
                                                const TzvString& aFileName, TzvBlobNr& aBlobNr) {
  TzvBlobNr full = 0, masked = 0;
  cbhBlobEngine->AddFileBlob(aTrans, aFileName, full);
  ApplyBlobNrCounter(aTrans, full, masked);
  aBlobNr = full;
  return AddCacheEntry(aRecID, aFieldNo, masked, full, cbsCreated, 0);
}

TzvResult TzvCachingBlobHandler::BlobCreateLink(TzvBaseTransaction* aTrans, const TzvRecID& aRecID, int32_t aFieldNo,
                                                const TzvString& aTableName, TzvBlobNr aTableBlobNr,
                                                TzvBlobNr& aBlobNr) {
  TzvBlobNr full = 0, masked = 0;
  cbhBlobEngine->AddBlobLink(aTrans, aTableName, aTableBlobNr, full);
  ApplyBlobNrCounter(aTrans, full, masked);
  aBlobNr = full;
  return AddCacheEntry(aRecID, aFieldNo, masked, full, cbsCreated, 0);
}

// A stored BLOB is only marked here; AfterModify deletes it once the record no longer names it. A
// BLOB created in this edit is removed from the engine at once and leaves no entry. Deleting a
// BLOB already marked gives zvrcBlobError.
TzvResult TzvCachingBlobHandler::BlobDelete(TzvBaseTransaction* aTrans, const TzvRecID& aRecID, int32_t aFieldNo,
                                            TzvBlobNr aBlobNr) {
  const TzvBlobNr masked = aBlobNr & cbhBlobNrMask;
  TEntry e;
  if (TzvResult r = FindCacheEntry(aRecID, aFieldNo, masked, e); r != 0) return r;
  if (!e.Found) return AddCacheEntry(aRecID, aFieldNo, masked, aBlobNr, cbsDeleted, 0);
  switch (e.State) {
  case cbsCreated:
    cbhBlobEngine->DeleteBlob(aTrans, masked);
    RememberBlobNr(aTrans, masked, aBlobNr);
    return DropEntry();
  case cbsModified:
    // Dropping the entry deletes its copy with it.
    if (TzvResult r = DropEntry(); r != 0) return r;
    return AddCacheEntry(aRecID, aFieldNo, masked, aBlobNr, cbsDeleted, 0);
  default:
    return zvrcBlobError;
  }
}

// Forgets the pending edit of one BLOB: a created one is deleted from the engine, an edited copy
// is discarded, and a deletion mark is lifted. In the last two cases the stored BLOB is back as it
// was. Without an entry nothing happens, and aBlobDeleted is false in either case.
TzvResult TzvCachingBlobHandler::BlobFree(TzvBaseTransaction* aTrans, const TzvRecID& aRecID, int32_t aFieldNo,
                                          TzvBlobNr aBlobNr, bool& aBlobDeleted) {
  aBlobDeleted = false;
  const TzvBlobNr masked = aBlobNr & cbhBlobNrMask;
  TEntry e;
  if (TzvResult r = FindCacheEntry(aRecID, aFieldNo, masked, e); r != 0) return r;
  if (!e.Found) return 0;
  if (e.State == cbsCreated) {
    cbhBlobEngine->DeleteBlob(aTrans, masked);
    RememberBlobNr(aTrans, masked, aBlobNr);
  }
  return DropEntry();
}

TzvResult TzvCachingBlobHandler::BlobTruncate(TzvBaseTransaction* aTrans, const TzvRecID& aRecID, int32_t aFieldNo,
                                              TzvBlobNr aBlobNr, uint32_t aBlobLength) {
  const TzvBlobNr masked = aBlobNr & cbhBlobNrMask;
  TEntry e;
  if (TzvResult r = FindCacheEntry(aRecID, aFieldNo, masked, e); r != 0) return r;
  if (!e.Found) {
    TzvBlobNr copy = 0;
    // The copy is made at the new length, so no separate truncation follows. For a stored BLOB of
    // 500 bytes cut to 100, just those 100 are copied.
    return CopyEdit(aTrans, aRecID, aFieldNo, aBlobNr, aBlobLength, false, copy);
  }
  switch (e.State) {
  case cbsCreated:
    cbhBlobEngine->Truncate(aTrans, masked, aBlobLength);
    return 0;
  case cbsModified: {
    TzvRequestDeadlineLock lock;
    return cbhCache->sbcBlobTruncate(zvEmptyRecID, cfCachedBlob, e.CopyNr, aBlobLength);
  }
  default:
    return zvrcBlobError;
  }
}

TzvResult TzvCachingBlobHandler::BlobWrite(TzvBaseTransaction* aTrans, const TzvRecID& aRecID, int32_t aFieldNo,
                                           TzvBlobNr aBlobNr, uint32_t aOffset, uint32_t aLen, const void* aBlob) {
  const TzvBlobNr masked = aBlobNr & cbhBlobNrMask;
  TEntry e;
  if (TzvResult r = FindCacheEntry(aRecID, aFieldNo, masked, e); r != 0) return r;
  if (!e.Found) {
    // The first write to a stored BLOB copies it whole, since the write may cover only part of it
    // and the rest must stay readable. The largest 32-bit value means no length limit.
    if (TzvResult r = CopyEdit(aTrans, aRecID, aFieldNo, aBlobNr, ~uint32_t{0}, false, e.CopyNr); r != 0) return r;
    // CopyEdit fills in only the copy number; setting the state by hand sends this first write
    // down the same path as later ones.
    e.State = cbsModified;
  }
  switch (e.State) {
  case cbsCreated:
    cbhBlobEngine->Write(aTrans, masked, aOffset, aLen, aBlob);
    return 0;
  case cbsModified: {
    TzvRequestDeadlineLock lock;
    return cbhCache->sbcBlobWrite(zvEmptyRecID, cfCachedBlob, e.CopyNr, aOffset, aLen, aBlob);
  }
  default:
    return zvrcBlobError;
  }
}

// Makes aBlob the entire content of the BLOB. An empty replacement becomes a truncation to 0, or
// nothing at all if there is no BLOB, and a number of 0 creates a new BLOB whose number is
// returned in aBlobNr.
TzvResult TzvCachingBlobHandler::BlobReplace(TzvBaseTransaction* aTrans, const TzvRecID& aRecID, int32_t aFieldNo,
                                             TzvBlobNr& aBlobNr, uint32_t aLen, const void* aBlob) {
  if (aLen == 0) return aBlobNr == 0 ? 0 : BlobTruncate(aTrans, aRecID, aFieldNo, aBlobNr, 0);
  if (aBlobNr == 0) {
    TzvBlobNr full = 0, masked = 0;
    cbhBlobEngine->AddBlob(aTrans, full);
    ApplyBlobNrCounter(aTrans, full, masked);
    aBlobNr = full;
    const TzvResult r = AddCacheEntry(aRecID, aFieldNo, masked, full, cbsCreated, 0);
    if (r == 0) cbhBlobEngine->Write(aTrans, masked, 0, aLen, aBlob);
    return r;
  }
  const TzvBlobNr masked = aBlobNr & cbhBlobNrMask;
  TEntry e;
  if (TzvResult r = FindCacheEntry(aRecID, aFieldNo, masked, e); r != 0) return r;
  if (!e.Found) {
    TzvBlobNr copy = 0;
    if (TzvResult r = CopyEdit(aTrans, aRecID, aFieldNo, aBlobNr, 0, true, copy); r != 0) return r;
    TzvRequestDeadlineLock lock;
    const TzvResult r = cbhCache->sbcBlobWrite(zvEmptyRecID, cfCachedBlob, copy, 0, aLen, aBlob);
    if (r != 0) {
      // If the new content cannot be written, the just-made entry must go, or an empty copy would
      // hide the stored BLOB. The lookup puts the entry back in cbhCacheRecord for DropEntry.
      TEntry again;
      if (FindCacheEntry(aRecID, aFieldNo, masked, again) == 0 && again.Found) DropEntry();
    }
    return r;
  }
  switch (e.State) {
  case cbsCreated:
    // Writing first and truncating after covers both directions: 4 bytes over an old 10 leave 6
    // stale ones, which the truncation removes.
    cbhBlobEngine->Write(aTrans, masked, 0, aLen, aBlob);
    cbhBlobEngine->Truncate(aTrans, masked, aLen);
    return 0;
  case cbsModified: {
    TzvRequestDeadlineLock lock;
    TzvResult r = cbhCache->sbcBlobWrite(zvEmptyRecID, cfCachedBlob, e.CopyNr, 0, aLen, aBlob);
    if (r == 0) r = cbhCache->sbcBlobTruncate(zvEmptyRecID, cfCachedBlob, e.CopyNr, aLen);
    return r;
  }
  default:
    return zvrcBlobError;
  }
}

TzvResult TzvCachingBlobHandler::BlobGetLength(TzvBaseTransaction* aTrans, const TzvRecID& aRecID, int32_t aFieldNo,
                                               bool aReadOld, TzvBlobNr aBlobNr, uint32_t& aLength) {
  const TzvBlobNr masked = aBlobNr & cbhBlobNrMask;
  TEntry e;
  // Reading the old value skips the lookup, so the entry stays not found and the length comes from
  // the stored BLOB, even while an edited copy exists.
  if (!aReadOld)
    if (TzvResult r = FindCacheEntry(aRecID, aFieldNo, masked, e); r != 0) return r;
  if (!e.Found || e.State == cbsCreated)
    return cbhBlobEngine->GetBlobLength(aTrans, masked, TzvBaseBlobLinkHandler::LengthMethod(cbhBlobLinkHandler),
                                        aLength);
  // What is left besides an edited copy is a BLOB marked deleted, which has no current length.
  if (e.State != cbsModified) return zvrcBlobError;
  TzvRequestDeadlineLock lock;
  return cbhCache->sbcBlobGetLength(zvEmptyRecID, cfCachedBlob, e.CopyNr, aLength, false, nullptr);
}

bool TzvCachingBlobHandler::BlobIsLink(TzvBaseTransaction* aTrans, const TzvRecID& aRecID, int32_t aFieldNo,
                                       TzvBlobNr aBlobNr, TzvString& aSrcTableName, TzvBlobNr& aSrcTableBlobNr) {
  aSrcTableName.clear();
  const TzvBlobNr masked = aBlobNr & cbhBlobNrMask;
  TEntry e;
  if (FindCacheEntry(aRecID, aFieldNo, masked, e) != 0) return false;
  // A created BLOB lives in the engine just like a stored one, so both are asked there; only an
  // edited BLOB is judged by its private copy.
  if (!e.Found || e.State == cbsCreated)
    return cbhBlobEngine->IsBlobLink(aTrans, masked, aSrcTableName, aSrcTableBlobNr);
  if (e.State != cbsModified) return false;
  TzvRequestDeadlineLock lock;
  return cbhCache->sbcBlobIsLink(zvEmptyRecID, cfCachedBlob, e.CopyNr, aSrcTableName, aSrcTableBlobNr);
}

TzvResult TzvCachingBlobHandler::BlobRead(TzvBaseTransaction* aTrans, const TzvRecID& aRecID, int32_t aFieldNo,
                                          bool aReadOld, TzvBlobNr aBlobNr, uint32_t aOffset, uint32_t aLen,
                                          TzvStream* aStream, uint32_t* aBlobLen) {
  const TzvBlobNr masked = aBlobNr & cbhBlobNrMask;
  TEntry e;
  // As in BlobGetLength, an old read goes past the pending edit to the stored content.
  if (!aReadOld)
    if (TzvResult r = FindCacheEntry(aRecID, aFieldNo, masked, e); r != 0) return r;
  if (!e.Found || e.State == cbsCreated) {
    if (aBlobLen != nullptr)
      if (TzvResult r = cbhBlobEngine->GetBlobLength(
              aTrans, masked, TzvBaseBlobLinkHandler::LengthMethod(cbhBlobLinkHandler), *aBlobLen);
          r != 0)
        return r;
    return cbhBlobEngine->Read(aTrans, masked, aOffset, aLen, TzvBaseBlobLinkHandler::ReadMethod(cbhBlobLinkHandler),
                               aStream);
  }
  if (e.State != cbsModified) return zvrcBlobError;
  TzvRequestDeadlineLock lock;
  // The length is fetched before the data, so when it fails nothing has been written to the
  // stream.
  if (aBlobLen != nullptr)
    if (TzvResult r = cbhCache->sbcBlobGetLength(zvEmptyRecID, cfCachedBlob, e.CopyNr, *aBlobLen, false, nullptr);
        r != 0)
      return r;
  return cbhCache->sbcBlobRead(zvEmptyRecID, cfCachedBlob, e.CopyNr, aOffset, aLen, aStream, false, nullptr);
}

// An entry in any state counts as a change, created and deleted ones included. If the entry is
// refused as belonging elsewhere, aChanged is false and the error is returned.
TzvResult TzvCachingBlobHandler::BlobModified(TzvBaseTransaction*, const TzvRecID& aRecID, int32_t aFieldNo,
                                              TzvBlobNr aBlobNr, bool& aChanged) {
  TEntry e;
  const TzvResult r = FindCacheEntry(aRecID, aFieldNo, aBlobNr & cbhBlobNrMask, e);
  aChanged = e.Found;
  return r;
}

// ---- record hooks --------------------------------------------------------------------------------------------------

bool TzvCachingBlobHandler::NeedNested() {
  // Tells the hooks whether there is pending work. A private table that was never opened, a count
  // of 0 and a failed count all read as no.
  if (cbhCache == nullptr) return false;
  TzvRequestDeadlineLock lock;
  uint32_t count = 0;
  return cbhCache->GetRecordCount(count, false) == 0 && count > 0;
}

// Prepares the BLOB fields of a new record. Its entries are looked up without a record identity,
// because it has none yet. Only unregistered or created BLOBs are acceptable here; a modified or
// deleted entry gives zvrcBlobError.
TzvResult TzvCachingBlobHandler::BeforeInsert(TzvBaseTransaction* aTrans, PzvRecordBuffer aRecord) {
  if (!NeedNested()) return 0;
  TzvResult r = 0;
  try {
    for (int32_t field : cbhBlobFields) {
      bool isNull = false;
      const TzvBlobNr value = FieldValue(aRecord, field, isNull);
      if (isNull) continue;
      const TzvBlobNr masked = value & cbhBlobNrMask;
      // A field that is not NULL but holds no BLOB number is stored as NULL, as is one whose BLOB
      // the engine's FreeBlob reports as empty.
      bool empty = masked == 0;
      if (masked != 0) {
        TEntry e;
        r = FindCacheEntry(zvEmptyRecID, field, masked, e);
        if (r == 0 && !e.Found) {
          empty = cbhBlobEngine->FreeBlob(aTrans, masked);
        } else if (r == 0 && e.State == cbsCreated) {
          empty = cbhBlobEngine->FreeBlob(aTrans, masked);
          // The entry goes whether or not the BLOB is empty: it is in the engine already, and once
          // it is part of the record a later BlobsCancel must not delete it.
          r = DropEntry();
        } else if (r == 0) {
          r = zvrcBlobError;
        }
      }
      if (r != 0) break;
      if (empty) cbhFieldsDescriptor->SetRecordFieldNull(field, aRecord, true);
    }
  } catch (...) {
    r = asoConvertException(std::current_exception());
  }
  return HookFailed(aTrans, r);
}

// Adjusts the new record before it is written, while the edited contents stay in the private table
// for AfterModify. The order matters: field values can still change here, but not once the record
// is stored.
TzvResult TzvCachingBlobHandler::BeforeModify(TzvBaseTransaction* aTrans, const TzvRecID& aRecID,
                                              PzvRecordBuffer aOldRecord, PzvRecordBuffer aNewRecord) {
  if (!NeedNested()) return 0;
  TzvResult r = 0;
  try {
    for (int32_t field : cbhBlobFields) {
      bool isNull = false;
      const TzvBlobNr oldValue = FieldValue(aOldRecord, field, isNull);
      // This call overwrites the null flag of the old value on purpose of the test below: only a
      // NULL in the new record skips the field.
      const TzvBlobNr newValue = FieldValue(aNewRecord, field, isNull);
      if (isNull) continue;
      const TzvBlobNr masked = newValue & cbhBlobNrMask;
      TzvBlobNr resultNr = newValue;
      bool empty = masked == 0;
      if (masked != 0) {
        TEntry e;
        r = FindCacheEntry(aRecID, field, masked, e);
        if (r != 0) break;
        if (!e.Found) {
          empty = cbhBlobEngine->FreeBlob(aTrans, masked);
        } else if (e.State == cbsCreated) {
          empty = cbhBlobEngine->FreeBlob(aTrans, masked);
          // Unlike in BeforeInsert, the entry of a BLOB that stays is kept, because AfterModify
          // insists on finding it for a new number.
          if (empty) r = DropEntry();
        } else if (e.State == cbsModified) {
          uint32_t length = 0;
          {
            TzvRequestDeadlineLock lock;
            r = cbhCache->sbcBlobGetLength(zvEmptyRecID, cfCachedBlob, e.CopyNr, length, false, nullptr);
          }
          if (r != 0) break;
          if (length == 0) {
            // An emptied BLOB: the stored one is deleted when the record is posted.
            empty = true;
            r = DropEntry();
            // The modified entry is exchanged for a deletion mark and the field becomes NULL.
            // AfterModify then sees an old number without a new one, finds the mark and deletes
            // the stored BLOB.
            if (r == 0) r = AddCacheEntry(aRecID, field, masked, newValue, cbsDeleted, 0);
          } else if (oldValue == newValue) {
            // Changed content under an unchanged number gets an advanced one, so the field value
            // shows the change. AfterModify compares masked numbers and so still needs to see the
            // same BLOB on both sides.
            cbhBlobEngine->IncBlobNr(resultNr);
          }
        } else {
          r = zvrcBlobError;
        }
      }
      if (r != 0) break;
      if (empty)
        cbhFieldsDescriptor->SetRecordFieldNull(field, aNewRecord, true);
      else if (resultNr != newValue)
        cbhFieldsDescriptor->SetRecordField(field, aNewRecord, &resultNr);
    }
  } catch (...) {
    r = asoConvertException(std::current_exception());
  }
  return HookFailed(aTrans, r);
}

// Settles the pending entries after the record is written, choosing per field by the old and new
// masked numbers: new BLOB, removed BLOB, same BLOB, or one exchanged for another. An entry whose
// state does not fit its case gives zvrcBlobError, which ends the loop.
TzvResult TzvCachingBlobHandler::AfterModify(TzvBaseTransaction* aTrans, const TzvRecID& aRecID,
                                             PzvRecordBuffer aOldRecord, PzvRecordBuffer aNewRecord) {
  if (!NeedNested()) return 0;
  TzvResult r = 0;
  try {
    for (int32_t field : cbhBlobFields) {
      bool isNull = false;
      const TzvBlobNr oldValue = FieldValue(aOldRecord, field, isNull);
      const TzvBlobNr newValue = FieldValue(aNewRecord, field, isNull);
      const TzvBlobNr oldM = oldValue & cbhBlobNrMask, newM = newValue & cbhBlobNrMask;
      TEntry e;
      // The entry of a new BLOB must be one made in this edit.
      auto dropCreated = [&](TzvBlobNr aMasked) -> TzvResult {
        TEntry n;
        TzvResult c = FindCacheEntry(aRecID, field, aMasked, n);
        if (c != 0) return c;
        return n.Found && n.State == cbsCreated ? DropEntry() : zvrcBlobError;
      };
      // The old BLOB goes: marked deleted, or a file BLOB the record no longer names.
      auto deleteOld = [&]() -> TzvResult {
        cbhBlobEngine->DeleteBlob(aTrans, oldM);
        RememberBlobNr(aTrans, oldM, oldValue);
        return 0;
      };
      if (oldM == 0 && newM == 0) continue;
      if (oldM == 0) {
        r = dropCreated(newM);
      } else if (newM == 0) {
        r = FindCacheEntry(aRecID, field, oldM, e);
        // A missing entry is accepted: BeforeModify also clears a field whose stored BLOB proved
        // empty, and it makes no mark for that.
        if (r == 0 && e.Found) {
          if (e.State == cbsDeleted) {
            deleteOld();
            r = DropEntry();
          } else {
            r = zvrcBlobError;
          }
        }
      } else if (oldM == newM) {
        // The same BLOB with no entry was not edited and needs nothing. Masked numbers are
        // compared because BeforeModify may have advanced the full one.
        r = FindCacheEntry(aRecID, field, newM, e);
        if (r == 0 && e.Found) {
          if (e.State == cbsModified) {
            r = CopyFromCache(aTrans, e.CopyNr, newM);
            if (r == 0) {
              // Looked up afresh after the copying, so that DropEntry works on this entry's
              // record; dropping it also discards the copy just written back.
              TEntry again;
              r = FindCacheEntry(aRecID, field, newM, again);
              if (r == 0) r = again.Found ? DropEntry() : zvrcBlobError;
            }
          } else {
            r = zvrcBlobError;
          }
        }
      } else {
        // One BLOB replaced by another: the old one is settled first, then the new one must have
        // been created in this edit. An old BLOB that is neither marked deleted nor a file BLOB is
        // refused.
        r = FindCacheEntry(aRecID, field, oldM, e);
        if (r == 0) {
          TzvString fileName;
          if (e.Found && e.State == cbsDeleted) {
            deleteOld();
            r = DropEntry();
          } else if (cbhBlobEngine->IsFileBlob(aTrans, oldM, fileName)) {
            deleteOld();
          } else {
            r = zvrcBlobError;
          }
        }
        if (r == 0) r = dropCreated(newM);
      }
      if (r != 0) break;
    }
  } catch (...) {
    r = asoConvertException(std::current_exception());
  }
  return HookFailed(aTrans, r);
}

// Deletes the BLOBs of a removed record. It does not ask NeedNested first, because the stored
// BLOBs have to go even when nothing was edited.
TzvResult TzvCachingBlobHandler::AfterDelete(TzvBaseTransaction* aTrans, const TzvRecID& aRecID,
                                             PzvRecordBuffer aRecord) {
  TzvResult r = 0;
  try {
    for (int32_t field : cbhBlobFields) {
      bool isNull = false;
      const TzvBlobNr value = FieldValue(aRecord, field, isNull);
      if (value == 0) continue;
      const TzvBlobNr masked = value & cbhBlobNrMask;
      TEntry e;
      r = FindCacheEntry(aRecID, field, masked, e);
      // A pending entry is dropped before the BLOB itself, so no entry is left pointing at a
      // number the engine may hand out again.
      if (r == 0 && e.Found) r = DropEntry();
      if (r != 0) break;
      cbhBlobEngine->DeleteBlob(aTrans, masked);
      RememberBlobNr(aTrans, masked, value);
    }
  } catch (...) {
    r = asoConvertException(std::current_exception());
  }
  return HookFailed(aTrans, r);
}
