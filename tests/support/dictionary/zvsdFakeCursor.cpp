/*
 * Implements a cursor that tests can drive without a real table: BLOB calls work on an in-memory
 * map, and the other operations answer from fields set by the test, from the base class or through
 * NotSupported. BlobCreate puts an entry in Blobs, and write, read, length, truncate and delete
 * then find it there by number. BLOB and snapshot calls add their entry to Calls before anything
 * can fail, so a failed call is journalled too. The calls share the public members, so a test can
 * prepare the answers beforehand and look at the contents and the journal afterwards.
 */
#include "zvsdFakeCursor.h"

#include <algorithm>

#include "zvllConst.h"
#include "zvsdDefaultValueDescriptor.h"
#include "zvsdFilterEngineExpression.h"

ZV_DEFINE_CLASSINFO(TzvFakeCursor, TzvClassInfo, (u"TzvFakeCursor", &TzvAbstractServerCursor::zvClassInfo));

namespace {

// Taking int64_t lets one helper print signed field numbers and unsigned 32-bit offsets alike: an
// offset of 4294967295 prints as such and not as -1.
std::string Num(int64_t aValue) {
  return std::to_string(aValue);
}

} // namespace

// The order of the AddField calls has to match the zvcFake constants in the header, Id being 0 and
// $InsertLSN 5. A field added in the middle would shift the ones after it, so the constants must
// change along with it.
void zvBuildFakeCursorTable(TzvDataDictionary& aTable) {
  TzvFieldsDescriptor* f = aTable.FieldsDescriptor();
  f->AddField(u"Id", u"", TzvFieldType::zvtInt32, 0, 0, false);
  f->AddField(u"Memo", u"", TzvFieldType::zvtBlobMemo, 0, 0, false);
  f->AddField(u"Pic", u"", TzvFieldType::zvtBlob, 0, 0, false);
  f->AddField(u"$RefNr", u"", TzvFieldType::zvtRefNr, 0, 0, false);
  TzvFieldDescriptor* modify = f->AddField(u"$ModifyLSN", u"", TzvFieldType::zvtInt64, 0, 0, false);
  modify->AddDefaultValue(zvNextLSNDefaultValueDescriptorClass);
  // Both LSN fields use the same default value class. Switching off SetApplyOnModify for this one
  // keeps the default from being applied again when a record is modified, so the insert LSN stays
  // while the modify LSN moves on. The cast relies on AddDefaultValue creating an object of the
  // class passed to it.
  TzvFieldDescriptor* insert = f->AddField(u"$InsertLSN", u"", TzvFieldType::zvtInt64, 0, 0, false);
  static_cast<TzvNextLSNDefaultValueDescriptor*>(insert->AddDefaultValue(zvNextLSNDefaultValueDescriptorClass))
      ->SetApplyOnModify(false);
}

TzvFakeCursor::TzvFakeCursor(TzvAbstractDatabase* aDatabase, TzvDataDictionary* aTable, uint32_t aTimeout)
    : TzvAbstractServerCursor(aDatabase, aTimeout), fTable(aTable) {
  // The call belongs in this constructor body: fTable is set by now, and virtual calls reach this
  // class's acGet_Dictionary and acGetTableDescriptor. During the base constructor neither would
  // be the case.
  acInitRecordInfo();
}

TzvResult TzvFakeCursor::sbcGetBookmarkSize(uint32_t& aSize) {
  aSize = BookmarkSize;
  return 0;
}

// Records what the caller passed and evaluates nothing. The descriptor must not be null, as its
// class name is read first. The activation flag is ignored, and the answer is 0 for whatever
// descriptor comes in.
TzvResult TzvFakeCursor::FilterAddCustom(TzvBaseFilterDescriptor* aFilter, TzvFilterID& aFilterID, bool) {
  FilterClasses.push_back(zvStringToUtf8(aFilter->ClassName()));
  // Other kinds of descriptor skip this block, so FilterExpression and FilterCodePage then still
  // hold the values of the last expression filter.
  if (auto* e = dynamic_cast<TzvBaseSimpleExpressionFilterDescriptor*>(aFilter)) {
    FilterExpression = e->Expression();
    FilterCodePage = e->CodePage();
  }
  // The ID is not counted up: two filters added in a row both get 77 unless the test changes
  // FilterID in between.
  aFilterID = FilterID;
  return 0;
}

// Goes through FilterAddCustom, so key filters and record filters end up in the same FilterClasses
// list in call order and share the same FilterID. The local id is there because the two methods
// take references to differently named ID types.
TzvResult TzvFakeCursor::KeyFilterAddCustom(TzvBaseFilterDescriptor* aKeyFilter, TzvKeyFilterID& aKeyFilterID) {
  TzvFilterID id = 0;
  const TzvResult r = FilterAddCustom(aKeyFilter, id, true);
  aKeyFilterID = id;
  return r;
}

TzvResult TzvFakeCursor::BlobCreate(const TzvRecID&, int32_t aFieldNo, TzvBlobNr& aBlobNr) {
  Calls.push_back("BlobCreate " + Num(aFieldNo));
  // A forced failure leaves aBlobNr, NextBlobNr and Blobs untouched, so the next successful call
  // gets the number this one would have had.
  if (FailBlobCreate != 0) return FailBlobCreate;
  aBlobNr = NextBlobNr++;
  // The bare index expression inserts an empty BLOB under the new number. Without it the following
  // BlobWrite would not find the number and would answer zvrcBlobError. If a test has already
  // stored content under that number, the content is kept.
  Blobs[aBlobNr];
  return 0;
}

TzvResult TzvFakeCursor::BlobDelete(const TzvRecID&, int32_t, TzvBlobNr aBlobNr) {
  Calls.push_back("BlobDelete " + Num(aBlobNr));
  // Erasing by key gives 1 when the number was there and 0 otherwise, so deleting the same BLOB
  // twice answers 0 first and zvrcBlobError the second time.
  return Blobs.erase(aBlobNr) == 1 ? 0 : zvrcBlobError;
}

TzvResult TzvFakeCursor::sbcBlobRead(const TzvRecID&, int32_t, TzvBlobNr aBlobNr, uint32_t aOffset, uint32_t aLen,
                                     TzvStream* aStream, bool, TzvNewBlobNr* aNewBlobNr) {
  // The journal holds the length asked for, not the length delivered: reading 5 bytes at offset 8
  // of a 10-byte BLOB 100 is noted as "BlobRead 100 8 5" although only 2 bytes follow.
  Calls.push_back("BlobRead " + Num(aBlobNr) + " " + Num(aOffset) + " " + Num(aLen));
  // This check comes before the lookup in Blobs, so a number listed in both maps answers
  // zvrcBlobModified and its bytes are not written to the stream.
  if (auto r = Renumbered.find(aBlobNr); r != Renumbered.end()) {
    // The new number is optional for the caller. With a null pointer the result code alone tells
    // that the BLOB has moved.
    if (aNewBlobNr != nullptr) *aNewBlobNr = TzvNewBlobNr{r->second, true};
    return zvrcBlobModified;
  }
  auto it = Blobs.find(aBlobNr);
  if (it == Blobs.end()) return zvrcBlobError;
  const TzvBytes& b = it->second;
  // An offset at or past the end writes nothing and still answers 0. The test also protects the
  // unsigned subtraction below, which would wrap to a huge count if the offset were larger than
  // the size.
  if (aOffset < b.size()) {
    // Cuts the request to what is left: with 10 bytes, offset 8 and length 5, n is the smaller of
    // 5 and 2, that is 2.
    const uint32_t n = std::min<uint32_t>(aLen, static_cast<uint32_t>(b.size()) - aOffset);
    aStream->WriteBuffer(b.data() + aOffset, static_cast<int32_t>(n));
  }
  return 0;
}

TzvResult TzvFakeCursor::BlobWrite(const TzvRecID&, int32_t, TzvBlobNr aBlobNr, uint32_t aOffset, uint32_t aLen,
                                   const void* aBlob) {
  Calls.push_back("BlobWrite " + Num(aBlobNr) + " " + Num(aOffset) + " " + Num(aLen));
  auto it = Blobs.find(aBlobNr);
  if (it == Blobs.end()) return zvrcBlobError;
  // Grows the BLOB only when the write ends past its current size: 3 bytes at offset 6 of a 4-byte
  // BLOB make it 9 bytes long, while 3 bytes at offset 0 leave it at 4. The sum is formed in
  // size_t because two uint32_t values could wrap. The resize must come before the copy, which
  // writes straight into the existing elements.
  if (it->second.size() < size_t(aOffset) + aLen) it->second.resize(size_t(aOffset) + aLen);
  const auto* p = static_cast<const uint8_t*>(aBlob);
  std::copy(p, p + aLen, it->second.begin() + aOffset);
  return 0;
}

TzvResult TzvFakeCursor::BlobTruncate(const TzvRecID&, int32_t, TzvBlobNr aBlobNr, uint32_t aBlobLength) {
  Calls.push_back("BlobTruncate " + Num(aBlobNr) + " " + Num(aBlobLength));
  auto it = Blobs.find(aBlobNr);
  if (it == Blobs.end()) return zvrcBlobError;
  // Taking the smaller size means this call can shorten a BLOB but not lengthen it: 10 bytes
  // truncated to 4 become 4, and truncated to 20 stay 10.
  it->second.resize(std::min<size_t>(it->second.size(), aBlobLength));
  return 0;
}

TzvResult TzvFakeCursor::sbcBlobGetLength(const TzvRecID&, int32_t, TzvBlobNr aBlobNr, uint32_t& aLength, bool,
                                          TzvNewBlobNr* aNewBlobNr) {
  Calls.push_back("BlobGetLength " + Num(aBlobNr));
  // Uses the same order as sbcBlobRead, so both calls give the same answer for a renumbered BLOB.
  // aLength is written only on success, and callers must check the result before using it.
  if (auto r = Renumbered.find(aBlobNr); r != Renumbered.end()) {
    if (aNewBlobNr != nullptr) *aNewBlobNr = TzvNewBlobNr{r->second, true};
    return zvrcBlobModified;
  }
  auto it = Blobs.find(aBlobNr);
  if (it == Blobs.end()) return zvrcBlobError;
  aLength = static_cast<uint32_t>(it->second.size());
  return 0;
}

TzvResult TzvFakeCursor::acTransactionStartForBlobReadSnapshoted() {
  Calls.push_back("SnapshotStart");
  // A non-zero StartResult replaces the inherited call altogether, so no transaction is started
  // through it. The journal entry is made in both cases.
  return StartResult != 0 ? StartResult : TzvAbstractServerCursor::acTransactionStartForBlobReadSnapshoted();
}

TzvResult TzvFakeCursor::acTransactionRollbackForBlobReadSnapshoted() {
  Calls.push_back("SnapshotClose");
  // With RollbackResult set, the inherited rollback is not run and the test gets just the code.
  return RollbackResult != 0 ? RollbackResult : TzvAbstractServerCursor::acTransactionRollbackForBlobReadSnapshoted();
}

TzvResult TzvFakeCursor::ContainsLSNRefNr(TzvLSN& aLSN, TzvRefNr& aRefNr) {
  // Presence in the map decides, not the value, so a listed 0 is returned as an answer as well.
  // aLSN is not read or changed on this path.
  if (auto it = Contains.find(aRefNr); it != Contains.end()) return it->second;
  return TzvAbstractServerCursor::ContainsLSNRefNr(aLSN, aRefNr);
}

void TzvFakeCursor::MakeCacheable() {
  acStates.Include(TzvAbstractCursorState::acsIsCacheable);
  // The old information is released before the new one is made, so the method can be called again.
  // Pointers taken from the earlier acCacheableInfo are no longer valid afterwards.
  ciFree(acCacheableInfo);
  acCacheableInfo = ciNew();
  acCacheableInfo->ciSFI = sfiAssign(acSFI);
}

// ---- not modelled ----

TzvResult TzvFakeCursor::SetToBegin() {
  // The methods from here on hand their own name to NotSupported and return its answer. They leave
  // their reference parameters as the caller passed them, so an output value means nothing after
  // such a call.
  return NotSupported(u"SetToBegin");
}
TzvResult TzvFakeCursor::SetToEnd() {
  return NotSupported(u"SetToEnd");
}
TzvResult TzvFakeCursor::SetToCursor(TzvAbstractCursor*) {
  return NotSupported(u"SetToCursor");
}
TzvResult TzvFakeCursor::SetToFilter(TzvBaseFilterDescriptor*, TzvBaseFilterDescriptor*, bool) {
  return NotSupported(u"SetToFilter");
}
TzvResult TzvFakeCursor::GetBookmark(PzvBookmarkBuffer, uint32_t) {
  return NotSupported(u"GetBookmark");
}
TzvResult TzvFakeCursor::CompareBookmarks(PzvBookmarkBuffer, PzvBookmarkBuffer, uint32_t, TzvValueRelationship&) {
  return NotSupported(u"CompareBookmarks");
}
TzvResult TzvFakeCursor::SetToBookmark(PzvBookmarkBuffer, uint32_t) {
  return NotSupported(u"SetToBookmark");
}
TzvResult TzvFakeCursor::BookmarkAsVariant(PzvBookmarkBuffer, uint32_t, TzvVariant&) {
  return NotSupported(u"BookmarkAsVariant");
}
TzvResult TzvFakeCursor::RecNoSupported() {
  return NotSupported(u"RecNoSupported");
}
TzvResult TzvFakeCursor::RecNoGet(uint32_t&, bool) {
  return NotSupported(u"RecNoGet");
}
TzvResult TzvFakeCursor::RecNoSet(uint32_t, bool) {
  return NotSupported(u"RecNoSet");
}
TzvResult TzvFakeCursor::RecordGet(TzvLockType, PzvRecordBuffer) {
  return NotSupported(u"RecordGet");
}
TzvResult TzvFakeCursor::RecordGetNext(TzvLockType, PzvRecordBuffer) {
  return NotSupported(u"RecordGetNext");
}
TzvResult TzvFakeCursor::RecordGetPrior(TzvLockType, PzvRecordBuffer) {
  return NotSupported(u"RecordGetPrior");
}
TzvResult TzvFakeCursor::RecordInsert(TzvLockType, PzvRecordBuffer, int64_t*) {
  return NotSupported(u"RecordInsert");
}
TzvResult TzvFakeCursor::RecordModify(PzvRecordBuffer, bool, const TzvRecordDiff*) {
  return NotSupported(u"RecordModify");
}
TzvResult TzvFakeCursor::RecordDelete(PzvRecordBuffer, TzvLSN) {
  return NotSupported(u"RecordDelete");
}
TzvResult TzvFakeCursor::RecordIsLocked(TzvLockType, TzvLockPresent&) {
  return NotSupported(u"RecordIsLocked");
}
TzvResult TzvFakeCursor::RecordLockRelease(bool, bool) {
  return NotSupported(u"RecordLockRelease");
}
TzvResult TzvFakeCursor::AutoIncGet(uint32_t&, bool) {
  return NotSupported(u"AutoIncGet");
}
TzvResult TzvFakeCursor::AutoIncSet(uint32_t) {
  return NotSupported(u"AutoIncSet");
}
TzvResult TzvFakeCursor::FilterReplaceCustom(TzvBaseFilterDescriptor*, TzvFilterID&, bool, bool) {
  return NotSupported(u"FilterReplaceCustom");
}
TzvResult TzvFakeCursor::FilterSetTimeout(uint32_t) {
  return NotSupported(u"FilterSetTimeout");
}
// An ID handed out by FilterAddCustom cannot be used any further: activating, deactivating and
// removing it all end in NotSupported.
TzvResult TzvFakeCursor::FilterActivate(TzvFilterID) {
  return NotSupported(u"FilterActivate");
}
TzvResult TzvFakeCursor::FilterDeactivate(TzvFilterID) {
  return NotSupported(u"FilterDeactivate");
}
TzvResult TzvFakeCursor::FilterRemove(TzvFilterID) {
  return NotSupported(u"FilterRemove");
}
TzvResult TzvFakeCursor::SwitchToIndex(const TzvString&, int32_t, TzvPosnOnRec) {
  return NotSupported(u"SwitchToIndex");
}
TzvResult TzvFakeCursor::GetIndexID(int32_t&) {
  return NotSupported(u"GetIndexID");
}
TzvResult TzvFakeCursor::SetToKey(TzvSearchKeyAction, int32_t, int32_t, bool, PzvKeyOrRecordBuffer) {
  return NotSupported(u"SetToKey");
}
TzvResult TzvFakeCursor::RecordGetForKey(int32_t, int32_t, bool, PzvKeyOrRecordBuffer, PzvRecordBuffer, bool, bool) {
  return NotSupported(u"RecordGetForKey");
}
TzvResult TzvFakeCursor::RecordGetForKeyBatch(int32_t, TzvRecordGetBatchExOptions, TzvBatchStreamAccess*&, const TzvDataSetKeyBufferArray&, bool, bool) {
  return NotSupported(u"RecordGetForKeyBatch");
}
TzvResult TzvFakeCursor::RangeReset() {
  return NotSupported(u"RangeReset");
}
TzvResult TzvFakeCursor::RangeSet(int32_t, int32_t, bool, PzvKeyOrRecordBuffer, bool, int32_t, int32_t, bool, PzvKeyOrRecordBuffer, bool) {
  return NotSupported(u"RangeSet");
}
TzvResult TzvFakeCursor::CompareKeys(int32_t, int32_t, bool, PzvKeyOrRecordBuffer, bool, PzvKeyOrRecordBuffer, TzvValueRelationship&) {
  return NotSupported(u"CompareKeys");
}
TzvResult TzvFakeCursor::KeyFilterActivate(TzvKeyFilterID) {
  return NotSupported(u"KeyFilterActivate");
}
TzvResult TzvFakeCursor::KeyFilterDeactivate(TzvKeyFilterID) {
  return NotSupported(u"KeyFilterDeactivate");
}
TzvResult TzvFakeCursor::KeyFilterRemove(TzvKeyFilterID) {
  return NotSupported(u"KeyFilterRemove");
}
TzvResult TzvFakeCursor::RecordGetBatch(int32_t, TzvRecordGetBatchExOptions, TzvBatchStreamAccess*&, int32_t, bool) {
  return NotSupported(u"RecordGetBatch");
}
TzvResult TzvFakeCursor::RecordInsertBatch(TzvMemoryStream*) {
  return NotSupported(u"RecordInsertBatch");
}
TzvResult TzvFakeCursor::CopyRecords(TzvAbstractCursor*, TzvBlobCopyMode, int32_t) {
  return NotSupported(u"CopyRecords");
}
TzvResult TzvFakeCursor::CopyRecordsEx(TzvAbstractCursor*, TzvBlobCopyMode, int32_t, bool) {
  return NotSupported(u"CopyRecordsEx");
}
TzvResult TzvFakeCursor::DeleteRecords() {
  return NotSupported(u"DeleteRecords");
}
// Unlike the modelled BLOB calls, this one and the three below leave no entry in Calls and do not
// change Blobs.
TzvResult TzvFakeCursor::BlobsCancel(TzvRefNr) {
  return NotSupported(u"BlobsCancel");
}
TzvResult TzvFakeCursor::BlobCreateFile(const TzvRecID&, int32_t, const TzvString&, TzvBlobNr&) {
  return NotSupported(u"BlobCreateFile");
}
TzvResult TzvFakeCursor::BlobFree(const TzvRecID&, int32_t, TzvBlobNr) {
  return NotSupported(u"BlobFree");
}
TzvResult TzvFakeCursor::BlobModified(const TzvRecID&, int32_t, TzvBlobNr, bool&) {
  return NotSupported(u"BlobModified");
}
TzvResult TzvFakeCursor::TableStreamGetList(TzvStringList&) {
  return NotSupported(u"TableStreamGetList");
}
TzvResult TzvFakeCursor::TableStreamWrite(const TzvString&, TzvStream*) {
  return NotSupported(u"TableStreamWrite");
}
TzvResult TzvFakeCursor::TableStreamRead(const TzvString&, TzvStream*) {
  return NotSupported(u"TableStreamRead");
}
TzvResult TzvFakeCursor::TableStreamDelete(const TzvString&) {
  return NotSupported(u"TableStreamDelete");
}
TzvResult TzvFakeCursor::TableIsLocked(TzvLockType, TzvLockPresent&) {
  return NotSupported(u"TableIsLocked");
}
TzvResult TzvFakeCursor::TableLockAcquire(TzvLockType) {
  return NotSupported(u"TableLockAcquire");
}
TzvResult TzvFakeCursor::TableLockRelease(TzvLockType, bool) {
  return NotSupported(u"TableLockRelease");
}
TzvResult TzvFakeCursor::Duplicate(TzvOpenMode, TzvAbstractCursor*&) {
  return NotSupported(u"Duplicate");
}
TzvResult TzvFakeCursor::ChangePassword(const TzvString&) {
  return NotSupported(u"ChangePassword");
}
// aRecCount is not set to 0 here. It keeps the value the caller had in it.
TzvResult TzvFakeCursor::GetRecordCount(uint32_t&, bool) {
  return NotSupported(u"GetRecordCount");
}
TzvResult TzvFakeCursor::GetRecordCountAsync(TzvAbstractTaskInfo*&) {
  return NotSupported(u"GetRecordCountAsync");
}
TzvResult TzvFakeCursor::GetRecordCountEx(TzvRecordCountOption, uint32_t&, bool) {
  return NotSupported(u"GetRecordCountEx");
}
TzvResult TzvFakeCursor::GetRecordCountExAsync(TzvRecordCountOption, TzvAbstractTaskInfo*&) {
  return NotSupported(u"GetRecordCountExAsync");
}
TzvResult TzvFakeCursor::ascGetBlobCacheInfos(const TzvRecID&, TzvBlobCacheInfos&) {
  return NotSupported(u"ascGetBlobCacheInfos");
}
TzvResult TzvFakeCursor::ascSetBlobCacheFlushed(const TzvRecID&, int32_t, TzvBlobNr, TzvBlobNr*) {
  return NotSupported(u"ascSetBlobCacheFlushed");
}
