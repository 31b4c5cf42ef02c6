/*
 * Presents a source cursor's records in another field layout. Reads fetch into an inner buffer in
 * the source's layout and have the mapping handler convert it out; writes convert the caller's
 * record in and hand it to the source. Position, locks and record numbers stay with the source,
 * while BLOB calls only translate the field number. The constructor first settles the source's
 * index, then copies it into the mapped layout for bookmarks. Filters set on the mapping cursor
 * reach the source through an adapter engine that maps each record before testing it. Both record
 * buffers are shared between methods, so a later call overwrites their contents.
 */
#include "zvsrServerCursorMapping.h"

#include <cstring>

#include "zvllConst.h"
#include "zvllException.h"
#include "zvsdDataDictionary.h"
#include "zvsdDefaultValueEngine.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdIndexDescriptor.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsdKeyDescriptor.h"
#include "zvsdKeyEngine.h"
#include "zvsdStorageEngineDescriptors.h"
#include "zvsdTableDescriptor.h"
#include "zvsdValidationEngine.h"
#include "zvsrServerTableCursor.h"

namespace {

TzvBaseFilterEngine* CreateMappingFilterEngineNone(TzvBaseFilterDescriptor*, IzvFieldsSource*) { return nullptr; }

// Where a bookmark keeps its index number (after the 4-byte hash).
constexpr size_t cMapBmIndexID = 4;

} // namespace

ZV_DEFINE_CLASSINFO(TzvMappingFilterEngine, TzvFilterEngineClassInfo,
                    (u"TzvMappingFilterEngine", &TzvBaseFilterEngine::zvClassInfo, &CreateMappingFilterEngineNone));
ZV_DEFINE_CLASSINFO(TzvServerMappingCursor, TzvClassInfo,
                    (u"TzvServerMappingCursor", &TzvServerBaseCursor::zvClassInfo, nullptr));

// ---- TzvMappingFilterEngine -----------------------------------------------------------------------------------------

TzvMappingFilterEngine::TzvMappingFilterEngine(TzvServerMappingCursor* aMappingCursor, TzvBaseFilterEngine** aFilter)
    : TzvBaseFilterEngine(nullptr, aMappingCursor->SourceCursor()), mfMappingCursor(aMappingCursor), mfFilter(aFilter) {
  // The scratch record has the mapped layout, since the followed filter reads its fields there.
  // Without a fields descriptor the length counts as 0, which leaves a 4-byte buffer.
  TzvFieldsDescriptor* fields = aMappingCursor->FieldsDescriptor();
  mfTempRecord.assign(static_cast<size_t>(fields != nullptr ? fields->RecordLength() : 0) + 4, 0);
  bfActive = true;
}

TzvMappingFilterEngine::~TzvMappingFilterEngine() = default;

bool TzvMappingFilterEngine::GetActive() {
  // The state is taken from the followed filter at the moment of the call. The engine stores the
  // address of a filter pointer, not the filter, so a filter that is set, replaced or removed
  // later counts without registering this engine again.
  TzvBaseFilterEngine* f = Followed();
  return f != nullptr && f->GetActive();
}

bool TzvMappingFilterEngine::IsEvalLocal() {
  TzvBaseFilterEngine* f = Followed();
  // With no followed filter neither the local nor the remote question is answered with true.
  return f != nullptr && f->IsEvalLocal();
}

bool TzvMappingFilterEngine::IsEvalRemote() {
  TzvBaseFilterEngine* f = Followed();
  return f != nullptr && f->IsEvalRemote();
}

// Tests a source record against a filter written for the mapped layout. The record is first mapped
// into the scratch buffer, because the filter's field positions would not fit the source's bytes.
bool TzvMappingFilterEngine::MatchesBuffer(const void* aBuffer) {
  TzvBaseFilterEngine* f = Followed();
  // With no filter, or an inactive one, the record passes and the cost of mapping is saved.
  if (f == nullptr || !f->GetActive()) return true;
  // The scratch buffer still holds the previous record, so it is cleared before the handler writes
  // into it. A record that cannot be mapped counts as not matching.
  mfMappingCursor->RecordBufferClear(mfTempRecord.data());
  if (mfMappingCursor->MappingHandler()->MapRecordOut(aBuffer, mfTempRecord.data()) != 0) return false;
  return f->MatchesBuffer(mfTempRecord.data());
}

// Returns null in place of a copy; a caller has to be ready for that.
TzvBaseFilterEngine* TzvMappingFilterEngine::Duplicate(IzvFieldsSource*) { return nullptr; }

TzvBaseFilterDescriptor* TzvMappingFilterEngine::CreateDescriptor() {
  // There is no result code to return here, so the refusal is thrown, unlike in the cursor, where
  // smcNotSupported returns one.
  throw EzvMappingFilterEngine(zvrcCapabilityNotSupported, u"%s is not supported by %s",
                               {TzvString(u"CreateDescriptor"), TzvString(zvClassInfo.Name())});
}

// ---- construction and destruction -----------------------------------------------------------------------------------

TzvServerMappingCursor::TzvServerMappingCursor(TzvServerBaseCursor* aCursor, TzvBaseMappingHandler* aMapper)
    : TzvServerBaseCursor(aCursor->Database(), aCursor->Timeout(), aCursor->sacGetOpenMode()), smcCursor(aCursor),
      smcMappingHandler(aMapper) {
  try {
    // A negative number means that the source is on no index, and a failed query is treated the
    // same way. smcChooseIndex then looks for one, so it has to run before the outer number and
    // the mapped index are derived.
    if (smcCursor->sbcGetIndexID(smcInnerIndexID) != 0) smcInnerIndexID = -1;
    smcChooseIndex();
    smcOuterIndexID = smcInnerIndexID;
    // The record, auto-increment and BLOB descriptors are each optional in the mapped layout;
    // those present are put on file number 0. Its old indices go, so that smcBuildOwnIndex starts
    // from an empty set.
    TzvBaseTableDescriptor* mapped = smcMappingHandler->bmhTableDescriptor;
    if (TzvBaseRecordDescriptor* r = mapped->RecordDescriptor()) r->SetFileNumber(0);
    if (TzvBaseAutoIncDescriptor* a = mapped->AutoIncDescriptor()) a->SetFileNumber(0);
    if (TzvBaseBlobDescriptor* b = mapped->BlobDescriptor()) b->SetFileNumber(0);
    if (mapped->IndicesDescriptor() != nullptr) mapped->RemoveIndicesDescriptor();
    smcBuildOwnIndex();
    TzvFieldsDescriptor* inner = smcCursor->FieldsDescriptor();
    // The two buffers follow different layouts and must not be swapped: the inner one is sized by
    // the source's record length, the outer one by the mapped record length.
    smcRecordBufferInner.assign(static_cast<size_t>(inner->RecordLength()) + 4, 0);
    smcRecordBufferOuter.assign(static_cast<size_t>(mapped->FieldsDescriptor()->RecordLength()) + 4, 0);
    // Filters set here are evaluated by the source while it reads, on mapped records.
    smcMappingFilter = new TzvMappingFilterEngine(this, &sbcFilter);
    // The engine was given the address of sbcFilter, so the registration is needed only once,
    // however often the filter changes. smcMappingFilterID receives the number of the entry.
    smcCursor->sbcFilterAddCustom(smcMappingFilter, smcMappingFilterID, true);
    // The handler is initialized last, when index, buffers and filter are in place, since it gets
    // this cursor and may use them.
    smcMappingHandler->Initialize(this);
  } catch (...) {
    // The source and the handler stay with the caller when the cursor cannot be made.
    zvFreeAndNil(smcBookmarkHandler);
    zvFreeAndNil(smcKeyEngine);
    smcCursor = nullptr;
    smcMappingHandler = nullptr;
    throw;
  }
}

TzvServerMappingCursor::~TzvServerMappingCursor() { smcFreeAll(); }

// Frees the source, the bookmark handler, the key engine and the mapping handler. PrepareDestroy
// and the destructor both come here, and the flag makes the second call do nothing. Exceptions
// from freeing the source are swallowed, because the function is noexcept and the remaining
// objects must still be released.
void TzvServerMappingCursor::smcFreeAll() noexcept {
  if (smcOwnedFreed) return;
  smcOwnedFreed = true;
  // The source first: it holds the mapping filter engine, which looks at this cursor's filter.
  if (smcCursor != nullptr) {
    TzvServerBaseCursor* source = smcCursor;
    // The member is set to null before Free, so that a call coming back into this cursor during
    // the teardown does not find a source that is being destroyed.
    smcCursor = nullptr;
    try {
      source->Free();
    } catch (...) {
    }
  }
  // The bookmark handler was built on the key engine, so it goes before the engine. The mapping
  // handler goes last, as the filter engine and the layout methods use it.
  zvFreeAndNil(smcBookmarkHandler);
  zvFreeAndNil(smcKeyEngine);
  zvFreeAndNil(smcMappingHandler);
}

void TzvServerMappingCursor::PrepareDestroy() {
  // The base class finishes its preparation while source and handler still exist; only then are
  // they released.
  TzvServerBaseCursor::PrepareDestroy();
  smcFreeAll();
}

// Which index the source should be on: see the head of the unit.
void TzvServerMappingCursor::smcChooseIndex() {
  // An index the source already uses is kept. Otherwise the order of choice is an unfiltered
  // reference key, the default index, then the first index that can be shown. For example, with
  // index 0 on a hidden field, a filtered default index 1 and a fully visible index 2, the source
  // goes to index 2.
  if (smcInnerIndexID >= 0) return;
  TzvBaseTableDescriptor* table = smcCursor->acGetTableDescriptor();
  TzvMainIndicesDescriptor* indices = table != nullptr ? table->IndicesDescriptor() : nullptr;
  if (indices == nullptr || indices->IndexCount() == 0) return;
  // An index qualifies if it has a composite key without a filter and every key field exists in
  // the mapped layout. A negative number from MapFieldNoOut marks a hidden field. A filtered index
  // is passed over, as it would leave out records.
  auto allShown = [this](TzvIndexDescriptor* aIndex) {
    auto* key = dynamic_cast<TzvCompKeyDescriptor*>(aIndex->KeyDescriptor());
    if (key == nullptr || key->Filter() != nullptr) return false;
    for (int32_t i = 0; i < key->KeyFieldCount(); ++i)
      if (smcMappingHandler->MapFieldNoOut(key->KeyFields(i)->FieldNumber()) < 0) return false;
    return true;
  };
  auto switchTo = [this](int32_t aIndex) {
    // The empty name lets the index number decide. The number is then read back from the source,
    // so smcInnerIndexID holds what the source reports and not what was asked for.
    if (smcCursor->sbcSwitchToIndex(TzvString(), aIndex, TzvPosnOnRec::porFalse) != 0) return false;
    if (smcCursor->sbcGetIndexID(smcInnerIndexID) != 0) smcInnerIndexID = -1;
    return smcInnerIndexID >= 0;
  };
  for (int32_t i = 0; i < indices->IndexCount(); ++i) {
    TzvBaseKeyDescriptor* key = indices->IndexDescriptor(i)->KeyDescriptor();
    // A reference key has no key fields that the mapping could hide, so it needs no check with
    // allShown.
    if (dynamic_cast<TzvRefKeyDescriptor*>(key) != nullptr && key->Filter() == nullptr) {
      if (switchTo(i)) return;
      // Only the first unfiltered reference key is tried. If the source refuses it, the search
      // goes on with the default index.
      break;
    }
  }
  const int32_t defaultIndex = indices->DefaultIndex();
  // The range check comes first, because the default index number may be negative or beyond the
  // list, and allShown needs a valid descriptor.
  if (defaultIndex >= 0 && defaultIndex < indices->IndexCount() && allShown(indices->IndexDescriptor(defaultIndex)) &&
      switchTo(defaultIndex))
    return;
  for (int32_t i = 0; i < indices->IndexCount(); ++i)
    if (allShown(indices->IndexDescriptor(i)) && switchTo(i)) return;
}

// The mapped layout's copy of the source's index, its key engine and bookmark handler. An index the mapping cannot
// show leaves the cursor without one: bookmarks then go to the source unchanged.
void TzvServerMappingCursor::smcBuildOwnIndex() {
  // Without a source index there is nothing to copy. The outer number was set from the inner one
  // in the constructor, so it is negative as well.
  if (smcInnerIndexID < 0) return;
  TzvBaseTableDescriptor* source = smcCursor->acGetTableDescriptor();
  TzvMainIndicesDescriptor* sourceIndices = source != nullptr ? source->IndicesDescriptor() : nullptr;
  if (sourceIndices == nullptr || smcInnerIndexID >= sourceIndices->IndexCount()) {
    smcOuterIndexID = -1;
    return;
  }
  TzvBaseTableDescriptor* mapped = smcMappingHandler->bmhTableDescriptor;
  bool shown = true;
  try {
    TzvMainIndicesDescriptor* indices = mapped->EnsureIndicesDescriptor();
    indices->Assign(sourceIndices);
    // Removing from the end keeps the numbers still to be visited valid. With three indices and
    // inner number 1, index 2 goes, 1 stays, 0 goes, and the kept index ends up at position 0,
    // where the next step fetches it.
    for (int32_t i = indices->IndexCount() - 1; i >= 0; --i)
      if (i != smcInnerIndexID) indices->RemoveIndex(i);
    TzvIndexDescriptor* index = indices->IndexDescriptor(0);
    TzvBaseKeyDescriptor* key = index->KeyDescriptor();
    // The length is taken from the source's own descriptor, as the copy is about to be changed and
    // could not serve as the reference.
    const uint32_t keyLength = sourceIndices->IndexDescriptor(smcInnerIndexID)->KeyDescriptor()->KeyLen();
    if (auto* comp = dynamic_cast<TzvCompKeyDescriptor*>(key)) {
      for (int32_t i = 0; i < comp->KeyFieldCount() && shown; ++i) {
        TzvKeyFieldDescriptor* field = comp->KeyFields(i);
        // Key fields are renumbered to the mapped layout. If a source key uses field 5 and the
        // mapping shows that field as 2, the copy refers to field 2. One hidden field ends the
        // loop and the attempt.
        const int32_t out = smcMappingHandler->MapFieldNoOut(field->FieldNumber());
        if (out < 0)
          shown = false;
        else
          field->SetFieldNumber(out);
      }
      // The cached key length belongs to the old field numbers, so it is reset before KeyLen is
      // compared below.
      comp->ResetKeyLen();
    }
    // Bookmarks move between the two layouts with their key bytes untouched, so both keys must
    // have the same length. A mapping that changes the size of a key field therefore gets no index
    // of its own.
    if (shown && key->KeyLen() != keyLength) shown = false;
    if (shown) {
      index->SetFileNumber(0);
      // Order matters: the handler needs the key engine, and the buffer needs the handler's
      // bookmark size. The 0 given to the handler is the position of the one remaining index.
      smcKeyEngine = TzvBaseKeyEngine::CreateFor(key);
      smcBookmarkHandler = new TzvBookmarkHandler(0, smcKeyEngine);
      smcBookmarkBuffer.assign(smcBookmarkHandler->BookmarkSize(), 0);
      smcOuterIndexID = 0;
      return;
    }
  } catch (const EzvBaseException&) {
    // An index that cannot be rebuilt is no reason to fail the whole cursor. Exceptions of other
    // types still reach the constructor.
    shown = false;
  }
  zvFreeAndNil(smcBookmarkHandler);
  zvFreeAndNil(smcKeyEngine);
  // The half-changed copy is removed as well, so the mapped layout shows no index while
  // sbcGetIndexID reports -1.
  if (mapped->IndicesDescriptor() != nullptr) mapped->RemoveIndicesDescriptor();
  smcOuterIndexID = -1;
}

TzvResult TzvServerMappingCursor::smcNotSupported(const char16_t* aOperation) {
  // Sets the message and returns its code, so a refusing method can end with a single return
  // statement.
  return zvSetMessage(zvrcCapabilityNotSupported, u"%s is not supported by %s",
                      {TzvString(aOperation), TzvString(zvClassInfo.Name())});
}

// ---- own layout -----------------------------------------------------------------------------------------------------

TzvDataDictionary* TzvServerMappingCursor::acGet_Dictionary() { return smcMappingHandler->bmhDictionary; }
// Layout questions are answered from the mapping handler's descriptors, while the names below come
// from the source.
TzvBaseTableDescriptor* TzvServerMappingCursor::acGetTableDescriptor() {
  return smcMappingHandler->bmhTableDescriptor;
}
TzvString TzvServerMappingCursor::acGetFullName() { return smcCursor->FullName(); }
TzvString TzvServerMappingCursor::sbcGetRootName() { return smcCursor->sbcGetRootName(); }

TzvResult TzvServerMappingCursor::sbcRenameField(int32_t aFieldNo, const TzvString& aNewName) {
  TzvFieldsDescriptor* fields = acGetTableDescriptor()->FieldsDescriptor();
  if (aFieldNo < 0 || aFieldNo >= fields->FieldCount())
    return zvSetMessage(zvrcInvalidDescriptorNumber, zvGetErrorString(zvrcInvalidDescriptorNumber));
  // Finding the field itself under the new name is not a conflict, so a rename to its present name
  // passes. The change applies to the mapped layout; the source's field keeps its name.
  const int32_t existing = fields->GetFieldFromName(aNewName);
  if (existing >= 0 && existing != aFieldNo)
    return zvSetMessage(zvrcNameNotUnique, zvGetErrorString(zvrcNameNotUnique));
  try {
    fields->FieldDescriptor(aFieldNo)->ChangeName(aNewName);
    return 0;
  } catch (...) {
    return asoConvertException(std::current_exception());
  }
}

// ---- passed on --------------------------------------------------------------------------------------------------------

TzvRefNr TzvServerMappingCursor::sacGetRefNr() { return smcCursor->sacGetRefNr(); }
// Reference numbers, record numbers and locks pass through unchanged, because the mapping alters
// the layout of fields and not the identity or order of records.
TzvResult TzvServerMappingCursor::sacSetRefNr(TzvRefNr aRefNr) { return smcCursor->sacSetRefNr(aRefNr); }
uint32_t TzvServerMappingCursor::sbcAutoIncGet() { return smcCursor->sbcAutoIncGet(); }
TzvResult TzvServerMappingCursor::sbcAutoIncSet(uint32_t aValue) { return smcCursor->sbcAutoIncSet(aValue); }
void TzvServerMappingCursor::sbcAutoIncSetDirect(uint32_t aValue) { smcCursor->sbcAutoIncSetDirect(aValue); }
TzvResult TzvServerMappingCursor::sbcBeginContentLock(bool aExclusive, bool aConditional, bool aInternal) {
  return smcCursor->sbcBeginContentLock(aExclusive, aConditional, aInternal);
}
void TzvServerMappingCursor::sbcEndContentLock() { smcCursor->sbcEndContentLock(); }
TzvResult TzvServerMappingCursor::sbcBlobsCancel(TzvRefNr aRefNr) { return smcCursor->sbcBlobsCancel(aRefNr); }
TzvResult TzvServerMappingCursor::sbcChangePassword(const TzvString& aNewPassword) {
  return smcCursor->sbcChangePassword(aNewPassword);
}
TzvResult TzvServerMappingCursor::sbcCheckTransactionState() { return smcCursor->sbcCheckTransactionState(); }
TzvResult TzvServerMappingCursor::sbcDeleteRecords() { return smcCursor->sbcDeleteRecords(); }
TzvResult TzvServerMappingCursor::sbcGetBookmarkSize(uint32_t& aSize) { return smcCursor->sbcGetBookmarkSize(aSize); }
TzvIndexPathPosition TzvServerMappingCursor::sbcGetPosition() { return smcCursor->sbcGetPosition(); }
TzvResult TzvServerMappingCursor::sbcGetRecordCount(TzvRecordCountOption aOption, uint32_t& aRecCount,
                                                    bool aEstimate) {
  return smcCursor->sbcGetRecordCount(aOption, aRecCount, aEstimate);
}
TzvResult TzvServerMappingCursor::sbcRecNoGet(uint32_t& aRecNo, bool aFlipOrder) {
  return smcCursor->sbcRecNoGet(aRecNo, aFlipOrder);
}
TzvResult TzvServerMappingCursor::sbcRecNoSet(uint32_t aRecNo, bool aFlipOrder) {
  return smcCursor->sbcRecNoSet(aRecNo, aFlipOrder);
}
TzvResult TzvServerMappingCursor::sbcRecordIsLocked(TzvLockType aLockType, TzvLockPresent& aLockPresent) {
  return smcCursor->sbcRecordIsLocked(aLockType, aLockPresent);
}
TzvResult TzvServerMappingCursor::sbcRecordLockRelease(bool aAllLocks, bool aCancelBlobs) {
  return smcCursor->sbcRecordLockRelease(aAllLocks, aCancelBlobs);
}
void TzvServerMappingCursor::sbcSetToBegin() {
  // smcFreeAll leaves the source pointer null, and a call after that point does nothing here.
  if (smcCursor != nullptr) smcCursor->sbcSetToBegin();
}
void TzvServerMappingCursor::sbcSetToEnd() { smcCursor->sbcSetToEnd(); }
TzvResult TzvServerMappingCursor::sbcSetToCursor(TzvAbstractCursor* aCursor) {
  return smcCursor->sbcSetToCursor(aCursor);
}
TzvLockPresent TzvServerMappingCursor::sbcTableIsLocked(TzvLockType aLockType) {
  return smcCursor->sbcTableIsLocked(aLockType);
}
TzvResult TzvServerMappingCursor::sbcTableLockAcquire(TzvLockType aLockType) {
  return smcCursor->sbcTableLockAcquire(aLockType);
}
TzvResult TzvServerMappingCursor::sbcTableLockRelease(TzvLockType aLockType, bool aAllLocks) {
  return smcCursor->sbcTableLockRelease(aLockType, aAllLocks);
}
TzvResult TzvServerMappingCursor::sbcTableStreamDelete(const TzvString& aName, bool aInternal) {
  return smcCursor->sbcTableStreamDelete(aName, aInternal);
}
TzvResult TzvServerMappingCursor::sbcTableStreamGetList(TzvStringList& aStreams, bool aInternal) {
  return smcCursor->sbcTableStreamGetList(aStreams, aInternal);
}
TzvResult TzvServerMappingCursor::sbcTableStreamRead(const TzvString& aName, TzvStream* aStream, bool aInternal) {
  return smcCursor->sbcTableStreamRead(aName, aStream, aInternal);
}
TzvResult TzvServerMappingCursor::sbcTableStreamWrite(const TzvString& aName, TzvStream* aStream, bool aInternal) {
  return smcCursor->sbcTableStreamWrite(aName, aStream, aInternal);
}
IzvFieldsSource* TzvServerMappingCursor::sbcGetKeyFieldsSource() { return smcCursor->sbcGetKeyFieldsSource(); }
TzvResult TzvServerMappingCursor::ascGetBlobCacheInfos(const TzvRecID& aRecID, TzvBlobCacheInfos& aBCIs) {
  // Cleared first, so that old entries do not remain if the source returns early with an error.
  aBCIs.clear();
  return smcCursor->ascGetBlobCacheInfos(aRecID, aBCIs);
}
void TzvServerMappingCursor::sbcBeginReadOrgOverride() {
  // Both levels are switched, since the source does the actual reading. Each begin needs its
  // matching end, which again switches both.
  TzvServerBaseCursor::sbcBeginReadOrgOverride();
  smcCursor->sbcBeginReadOrgOverride();
}
void TzvServerMappingCursor::sbcEndReadOrgOverride() {
  TzvServerBaseCursor::sbcEndReadOrgOverride();
  smcCursor->sbcEndReadOrgOverride();
}
void TzvServerMappingCursor::sbcMarkReadonly() {
  TzvServerBaseCursor::sbcMarkReadonly();
  smcCursor->sbcMarkReadonly();
}

// ---- BLOBs ------------------------------------------------------------------------------------------------------------

TzvResult TzvServerMappingCursor::ascSetBlobCacheFlushed(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr,
                                                         TzvBlobNr* aNewBlobNr) {
  // In the BLOB calls the caller's field number belongs to the mapped layout, and MapFieldNoIn
  // turns it into the source's number. Record IDs and BLOB numbers are the source's own and go
  // through as they are.
  return smcCursor->ascSetBlobCacheFlushed(aRecID, smcMappingHandler->MapFieldNoIn(aFieldNo), aBlobNr, aNewBlobNr);
}
TzvResult TzvServerMappingCursor::sbcBlobCreate(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr& aBlobNr) {
  return smcCursor->sbcBlobCreate(aRecID, smcMappingHandler->MapFieldNoIn(aFieldNo), aBlobNr);
}
TzvResult TzvServerMappingCursor::sbcBlobCreateFile(const TzvRecID& aRecID, int32_t aFieldNo,
                                                    const TzvString& aFileName, TzvBlobNr& aBlobNr) {
  return smcCursor->sbcBlobCreateFile(aRecID, smcMappingHandler->MapFieldNoIn(aFieldNo), aFileName, aBlobNr);
}
TzvResult TzvServerMappingCursor::sbcBlobCreateLink(const TzvRecID& aRecID, int32_t aFieldNo,
                                                    const TzvString& aTableName, TzvBlobNr aTableBlobNr,
                                                    TzvBlobNr& aBlobNr) {
  return smcCursor->sbcBlobCreateLink(aRecID, smcMappingHandler->MapFieldNoIn(aFieldNo), aTableName, aTableBlobNr,
                                      aBlobNr);
}
TzvResult TzvServerMappingCursor::sbcBlobDelete(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr) {
  return smcCursor->sbcBlobDelete(aRecID, smcMappingHandler->MapFieldNoIn(aFieldNo), aBlobNr);
}
TzvResult TzvServerMappingCursor::sbcBlobFree(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr) {
  return smcCursor->sbcBlobFree(aRecID, smcMappingHandler->MapFieldNoIn(aFieldNo), aBlobNr);
}
TzvResult TzvServerMappingCursor::sbcBlobGetLength(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr,
                                                   uint32_t& aLength, bool aReadOrg, TzvNewBlobNr* aNewBlobNr) {
  return smcCursor->sbcBlobGetLength(aRecID, smcMappingHandler->MapFieldNoIn(aFieldNo), aBlobNr, aLength, aReadOrg,
                                     aNewBlobNr);
}
bool TzvServerMappingCursor::sbcBlobIsLink(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr,
                                           TzvString& aSrcTableName, TzvBlobNr& aSrcTableBlobNr) {
  aSrcTableName.clear();
  return smcCursor->sbcBlobIsLink(aRecID, smcMappingHandler->MapFieldNoIn(aFieldNo), aBlobNr, aSrcTableName,
                                  aSrcTableBlobNr);
}
TzvResult TzvServerMappingCursor::sbcBlobModified(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr,
                                                  bool& aModified) {
  return smcCursor->sbcBlobModified(aRecID, smcMappingHandler->MapFieldNoIn(aFieldNo), aBlobNr, aModified);
}
TzvResult TzvServerMappingCursor::sbcBlobRead(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr,
                                              uint32_t aOffset, uint32_t aLen, TzvStream* aStream, bool aReadOrg,
                                              TzvNewBlobNr* aNewBlobNr) {
  return smcCursor->sbcBlobRead(aRecID, smcMappingHandler->MapFieldNoIn(aFieldNo), aBlobNr, aOffset, aLen, aStream,
                                aReadOrg, aNewBlobNr);
}
TzvResult TzvServerMappingCursor::sbcBlobReadSnapshoted(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr,
                                                        uint32_t aOffset, uint32_t aLen, TzvStream* aStream,
                                                        bool aReadOrg, uint32_t* aBlobLen, TzvNewBlobNr* aNewBlobNr) {
  return smcCursor->sbcBlobReadSnapshoted(aRecID, smcMappingHandler->MapFieldNoIn(aFieldNo), aBlobNr, aOffset, aLen,
                                          aStream, aReadOrg, aBlobLen, aNewBlobNr);
}
TzvResult TzvServerMappingCursor::sbcBlobReplace(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr& aBlobNr,
                                                 uint32_t aLen, const void* aBlob) {
  return smcCursor->sbcBlobReplace(aRecID, smcMappingHandler->MapFieldNoIn(aFieldNo), aBlobNr, aLen, aBlob);
}
TzvResult TzvServerMappingCursor::sbcBlobTruncate(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr,
                                                  uint32_t aBlobLength) {
  return smcCursor->sbcBlobTruncate(aRecID, smcMappingHandler->MapFieldNoIn(aFieldNo), aBlobNr, aBlobLength);
}
TzvResult TzvServerMappingCursor::sbcBlobWrite(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr,
                                               uint32_t aOffset, uint32_t aLen, const void* aBlob) {
  return smcCursor->sbcBlobWrite(aRecID, smcMappingHandler->MapFieldNoIn(aFieldNo), aBlobNr, aOffset, aLen, aBlob);
}
TzvResult TzvServerMappingCursor::sbcBlobCopyPrim(TzvAbstractCursor* aSrcCursor, int32_t aSrcFieldNo,
                                                  TzvBlobNr aBlobNr, int32_t aDestFieldNo, TzvBlobNr& aDestBlobNr,
                                                  uint32_t aMaxLength) {
  // When the records come from the very source of this cursor, the BLOB is already in that table,
  // so its number is reused and nothing is copied.
  if (aSrcCursor == smcCursor) {
    aDestBlobNr = aBlobNr;
    return 0;
  }
  // The copy is called through the table cursor class, so another kind of source, such as a second
  // mapping cursor, is refused.
  auto* source = dynamic_cast<TzvServerTableCursor*>(smcCursor);
  if (source == nullptr) return smcNotSupported(u"sbcBlobCopyPrim");
  // Only the destination field is translated. The source field number belongs to the layout of
  // aSrcCursor, which this mapping knows nothing about.
  return source->sbcBlobCopyPrim(aSrcCursor, aSrcFieldNo, aBlobNr, smcMappingHandler->MapFieldNoIn(aDestFieldNo),
                                 aDestBlobNr, aMaxLength);
}
TzvResult TzvServerMappingCursor::sbcBlobCopyContentPrim(TzvAbstractCursor* aSrcCursor, int32_t aSrcFieldNo,
                                                         TzvBlobNr aBlobNr, int32_t aDestFieldNo,
                                                         TzvBlobNr aDestBlobNr, uint32_t aMaxLength) {
  auto* source = dynamic_cast<TzvServerTableCursor*>(smcCursor);
  if (source == nullptr) return smcNotSupported(u"sbcBlobCopyContentPrim");
  return source->sbcBlobCopyContentPrim(aSrcCursor, aSrcFieldNo, aBlobNr,
                                        smcMappingHandler->MapFieldNoIn(aDestFieldNo), aDestBlobNr, aMaxLength);
}

// ---- reads and writes -------------------------------------------------------------------------------------------------

template <class F> TzvResult TzvServerMappingCursor::smcReadMapped(PzvRecordBuffer aData, F&& aRead) {
  // A null buffer means that the caller wants the move or the lock without the data, so the call
  // goes on with null and no mapping takes place.
  if (aData == nullptr) return aRead(nullptr);
  const TzvResult r = aRead(smcRecordBufferInner.data());
  // On an error the inner buffer may hold nothing useful, so the caller's buffer is left
  // untouched.
  if (r != 0) return r;
  try {
    return smcMappingHandler->MapRecordOut(smcRecordBufferInner.data(), aData);
  } catch (...) {
    // A mapping exception becomes a result code. By then the source has already carried out its
    // operation, including any change of position.
    return asoConvertException(std::current_exception());
  }
}

TzvResult TzvServerMappingCursor::sbcRecordGet(TzvLockType aLockType, PzvRecordBuffer aData) {
  return smcReadMapped(aData, [&](PzvRecordBuffer b) { return smcCursor->sbcRecordGet(aLockType, b); });
}
TzvResult TzvServerMappingCursor::sbcRecordGetNext(TzvLockType aLockType, PzvRecordBuffer aData) {
  return smcReadMapped(aData, [&](PzvRecordBuffer b) { return smcCursor->sbcRecordGetNext(aLockType, b); });
}
TzvResult TzvServerMappingCursor::sbcRecordGetPrior(TzvLockType aLockType, PzvRecordBuffer aData) {
  return smcReadMapped(aData, [&](PzvRecordBuffer b) { return smcCursor->sbcRecordGetPrior(aLockType, b); });
}
TzvResult TzvServerMappingCursor::sacGetRecordByID(TzvRefNr aRefNr, PzvRecordBuffer aRecordBuffer) {
  return smcReadMapped(aRecordBuffer, [&](PzvRecordBuffer b) { return smcCursor->sacGetRecordByID(aRefNr, b); });
}
TzvResult TzvServerMappingCursor::sbcRecordDelete(PzvRecordBuffer aData, TzvLSN aLSN) {
  // The buffer is filled by the source and then mapped, as in the reads, so the caller gets the
  // deleted record in the mapped layout.
  return smcReadMapped(aData, [&](PzvRecordBuffer b) { return smcCursor->sbcRecordDelete(b, aLSN); });
}

TzvResult TzvServerMappingCursor::sbcRecordInsert(TzvLockType aLockType, TzvInsertOptions aInsertOptions,
                                                  PzvRecordBuffer aData, int64_t* aAutoInc) {
  try {
    // Defaults come before validation, so the rules see the values filled in. Both work on the
    // caller's record in the mapped layout, and the defaults are written into aData itself.
    if (aInsertOptions.Contains(TzvInsertOption::ioSetDefault) && sbcDefaultValueHandler != nullptr)
      sbcDefaultValueHandler->SetDefaultValuesInsert(aData);
    if (aInsertOptions.Contains(TzvInsertOption::ioValidate) && sbcValidationsHandler != nullptr)
      sbcValidationsHandler->ValidateRecord(nullptr, aData);
    // The inner buffer still holds an earlier record. Without the clearing, fields hidden by the
    // mapping would carry its values into the new one.
    smcCursor->RecordBufferClear(smcRecordBufferInner.data());
    const TzvResult mapped = smcMappingHandler->MapRecordIn(aData, smcRecordBufferInner.data());
    if (mapped != 0) return mapped;
  } catch (...) {
    return asoConvertException(std::current_exception());
  }
  return smcCursor->sbcRecordInsert(aLockType, aInsertOptions, smcRecordBufferInner.data(), aAutoInc);
}

TzvResult TzvServerMappingCursor::sbcRecordModify(PzvRecordBuffer aData, bool aReleaseLock,
                                                  const TzvRecordDiff* aDataDiff) {
  // A difference list is refused before anything is read or changed, because MapRecordIn converts
  // whole records and does not translate such a list.
  if (aDataDiff != nullptr) return zvSetMessage(zvrcInvalidParameter, zvGetErrorString(zvrcInvalidParameter));
  try {
    if (sbcDefaultValueHandler != nullptr) sbcDefaultValueHandler->SetDefaultValuesModify(aData);
    if (sbcValidationsHandler != nullptr) {
      // Validation compares with the stored record, so the old values are read with the override
      // on. It must be switched off on every path, hence the catch that ends it and throws again.
      sbcBeginReadOrgOverride();
      TzvResult r = 0;
      try {
        r = sbcRecordGet(TzvLockType::zvltNoLock, smcRecordBufferOuter.data());
      } catch (...) {
        sbcEndReadOrgOverride();
        throw;
      }
      sbcEndReadOrgOverride();
      if (r != 0) return r;
      // The old record is in the outer buffer and the new one in aData, both in the mapped layout.
      sbcValidationsHandler->ValidateRecord(smcRecordBufferOuter.data(), aData);
    }
    // Over the source's current record: fields the mapping hides keep their values.
    const TzvResult read = smcCursor->sbcRecordGet(TzvLockType::zvltNoLock, smcRecordBufferInner.data());
    // This read must follow the validation, whose own read also uses the inner buffer. If the
    // source holds (1, 2, 3) and the mapping shows the first and last fields, mapping in (9, 7)
    // gives (9, 2, 7).
    if (read != 0) return read;
    const TzvResult mapped = smcMappingHandler->MapRecordIn(aData, smcRecordBufferInner.data());
    if (mapped != 0) return mapped;
  } catch (...) {
    return asoConvertException(std::current_exception());
  }
  return smcCursor->sbcRecordModify(smcRecordBufferInner.data(), aReleaseLock, nullptr);
}

TzvResult TzvServerMappingCursor::sbcIterate(PzvRecordBuffer* aData, const TzvKeyIterator& aKeyIterator,
                                             const TzvRecordIterator& aRecordIterator, bool aBackward, void* aCookie,
                                             bool aKeepPosition) {
  // Mapped records go to the caller's buffer if one was given, otherwise to the cursor's own outer
  // buffer.
  PzvRecordBuffer outer = (aData != nullptr && *aData != nullptr) ? *aData : smcRecordBufferOuter.data();
  PzvRecordBuffer inner = smcRecordBufferInner.data();
  TzvRecordIterator mapped;
  // An empty record iterator stays empty, so the source can still tell that none was given. The
  // wrapper captures local variables by reference and is valid only while this call runs.
  if (aRecordIterator) {
    mapped = [&](void* aInnerCookie, TzvRefNr aRefNr, PzvRecordBuffer aRecord) {
      // A record that cannot be mapped stops the iteration before the caller's iterator sees it.
      if (smcMappingHandler->MapRecordOut(aRecord, outer) != 0) return TzvRecordIteratorResult::rirStop;
      return aRecordIterator(aInnerCookie, aRefNr, outer);
    };
  }
  return smcCursor->sbcIterate(&inner, aKeyIterator, mapped, aBackward, aCookie, aKeepPosition);
}

// ---- refused and fixed answers ------------------------------------------------------------------------------------

TzvResult TzvServerMappingCursor::GetRecordCountExAsync(TzvRecordCountOption, TzvAbstractTaskInfo*& aTaskInfo) {
  // The output is set to null before the refusal, so the caller does not go on with an
  // uninitialized task pointer.
  aTaskInfo = nullptr;
  return smcNotSupported(u"GetRecordCountExAsync");
}
TzvResult TzvServerMappingCursor::sbcCompareKeys(int32_t, int32_t, bool, PzvKeyOrRecordBuffer, bool,
                                                 PzvKeyOrRecordBuffer, TzvValueRelationship&) {
  return smcNotSupported(u"sbcCompareKeys");
}
TzvResult TzvServerMappingCursor::sbcCopyRecords(TzvAbstractCursor*, TzvBlobCopyMode, int32_t, bool) {
  return smcNotSupported(u"sbcCopyRecords");
}
TzvResult TzvServerMappingCursor::sbcDuplicate(TzvOpenMode, TzvAbstractCursor*& aNewCursor, bool) {
  // Nulled for the same reason as the task pointer above: the caller must not mistake an old value
  // for a new cursor.
  aNewCursor = nullptr;
  return smcNotSupported(u"sbcDuplicate");
}
TzvResult TzvServerMappingCursor::sbcRangeSet(int32_t, int32_t, bool, PzvKeyOrRecordBuffer, bool, int32_t, int32_t,
                                              bool, PzvKeyOrRecordBuffer, bool) {
  return smcNotSupported(u"sbcRangeSet");
}
TzvResult TzvServerMappingCursor::sbcRecordGetForKey(int32_t, int32_t, bool, PzvKeyOrRecordBuffer, PzvRecordBuffer,
                                                     bool, bool) {
  return smcNotSupported(u"sbcRecordGetForKey");
}
TzvResult TzvServerMappingCursor::sbcRecordGetForKeyBatch(int32_t, TzvRecordGetBatchExOptions, TzvBatchStreamAccess*&,
                                                          const TzvDataSetKeyBufferArray&, bool, bool) {
  return smcNotSupported(u"sbcRecordGetForKeyBatch");
}
TzvResult TzvServerMappingCursor::sbcRecordInsertBatch(TzvMemoryStream*) {
  return smcNotSupported(u"sbcRecordInsertBatch");
}
TzvResult TzvServerMappingCursor::sbcSetToKey(TzvSearchKeyAction, int32_t, int32_t, bool, PzvKeyOrRecordBuffer) {
  return smcNotSupported(u"sbcSetToKey");
}
TzvResult TzvServerMappingCursor::sbcSwitchToIndex(const TzvString& aIndexName, int32_t aIndexID, TzvPosnOnRec) {
  // An empty name with number -1 is accepted without touching the source. Other requests are
  // refused, since the index was fixed in the constructor and the bookmark handler depends on it.
  if (aIndexName.empty() && aIndexID == -1) return 0;
  return smcNotSupported(u"sbcSwitchToIndex");
}
bool TzvServerMappingCursor::sacHasKey(int32_t, TzvVariant&) { return false; }
// sbcRangeSet is refused, so there is no range set through this cursor that would have to be
// removed.
void TzvServerMappingCursor::sbcRangeReset() {}
TzvResult TzvServerMappingCursor::sbcGetIndexID(int32_t& aIndexID) {
  // Reports the number in the mapped layout, 0 or negative, and not the source's number.
  aIndexID = smcOuterIndexID;
  return 0;
}

// ---- bookmarks, filters, close requests ---------------------------------------------------------------------------

TzvResult TzvServerMappingCursor::sbcGetBookmark(PzvBookmarkBuffer aBookmark, uint32_t aSize) {
  const TzvResult r = smcCursor->sbcGetBookmark(aBookmark, aSize);
  // The bookmark stays as the source wrote it if the cursor has no index of its own or the buffer
  // cannot hold a full header.
  if (r != 0 || smcBookmarkHandler == nullptr || aBookmark == nullptr || aSize < zvcBookmarkHeaderSize) return r;
  auto* b = static_cast<uint8_t*>(static_cast<void*>(aBookmark));
  // The source's index number is replaced by the one of the mapped layout. With the source on
  // index 3, bytes 4 to 7 change from 3 to 0, and the hash in front is then renewed to fit the
  // changed content.
  std::memcpy(b + cMapBmIndexID, &smcOuterIndexID, 4);
  TzvBookmarkHandler::UpdateHash(b);
  return 0;
}

TzvResult TzvServerMappingCursor::sbcSetToBookmark(PzvBookmarkBuffer aBookmark, uint32_t aSize, bool aIsCache) {
  // A bookmark that the own handler does not accept goes to the source unchanged, and the source
  // decides about it.
  if (smcBookmarkHandler == nullptr || smcBookmarkHandler->CheckBookmark(aBookmark, aSize) != 0)
    return smcCursor->sbcSetToBookmark(aBookmark, aSize, aIsCache);
  // Only a bookmark of the own handler's size gets here: it fits the buffer.
  std::memcpy(smcBookmarkBuffer.data(), aBookmark, smcBookmarkBuffer.size());
  // The reverse of sbcGetBookmark: the 0 becomes the source's number again, such as 3, and the
  // hash is renewed. This happens in a copy, so the caller's bookmark stays usable for this
  // cursor.
  std::memcpy(smcBookmarkBuffer.data() + cMapBmIndexID, &smcInnerIndexID, 4);
  TzvBookmarkHandler::UpdateHash(smcBookmarkBuffer.data());
  return smcCursor->sbcSetToBookmark(reinterpret_cast<PzvBookmarkBuffer>(smcBookmarkBuffer.data()),
                                     static_cast<uint32_t>(smcBookmarkBuffer.size()), aIsCache);
}

TzvResult TzvServerMappingCursor::sbcBookmarkAsVariant(PzvBookmarkBuffer aBookmark, uint32_t aSize,
                                                       TzvVariant& aVariant) {
  if (smcBookmarkHandler == nullptr) return smcCursor->sbcBookmarkAsVariant(aBookmark, aSize, aVariant);
  // The result starts out empty. A key with one value fills it; a key with two or more leaves it
  // empty, and the call still returns 0.
  aVariant = TzvVariant();
  TzvKeyValues values;
  const TzvResult r = smcBookmarkHandler->BookmarkAsVariant(aBookmark, aSize, values);
  if (r != 0) return r;
  if (values.size() == 1) aVariant = values.front();
  return 0;
}

TzvResult TzvServerMappingCursor::sbcCompareBookmarks(PzvBookmarkBuffer aBookmark1, PzvBookmarkBuffer aBookmark2,
                                                      uint32_t aSize, TzvValueRelationship& aCompResult) {
  // Without an own handler the bookmarks are the source's unchanged ones, so the source has to
  // compare them.
  if (smcBookmarkHandler == nullptr) return smcCursor->sbcCompareBookmarks(aBookmark1, aBookmark2, aSize, aCompResult);
  int32_t c = 0;
  const TzvResult r = smcBookmarkHandler->CompareBookmarks(aBookmark1, aBookmark2, c, aSize);
  // The result is assigned even if the comparison fails, so the return code has to be checked
  // before it is used.
  aCompResult = c;
  return r;
}

TzvResult TzvServerMappingCursor::sbcSetToFilter(TzvBaseFilterEngine* aFilter, TzvBaseFilterEngine* aKeyFilter,
                                                 bool aForward) {
  // Wraps the given filter for this one call, so the source can test its records against a filter
  // in the mapped layout. The wrapper and the pointer it follows live on the stack, so the source
  // must not keep the engine after returning. With a null filter the wrapper lets each record
  // pass.
  TzvBaseFilterEngine* place = aFilter;
  TzvMappingFilterEngine temporary(this, &place);
  return smcCursor->sbcSetToFilter(&temporary, aKeyFilter, aForward);
}

void TzvServerMappingCursor::sbcSetOnRequestClose(IzvRequestCloseHandler* aHandler) {
  // The handler is changed under the cursor's padlock, so code that takes the same lock does not
  // meet it in the middle of a change.
  TzvPadlockGuard guard(smcPadLock);
  TzvServerBaseCursor::sbcSetOnRequestClose(aHandler);
}
