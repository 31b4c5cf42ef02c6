/*
 * Holds the behaviour cursors share over a database: life cycle, record layout, filters, options,
 * BLOB access and variant field access. The layout comes from the table descriptor through
 * acInitRecordInfo, which several methods call on first need, and the record identity and BLOB
 * numbers are then read straight from record buffers at its offsets. Public BLOB calls run inside
 * atoPublicOperation and hand the work to sbc methods, and variant access to a BLOB field goes
 * through those public calls. Operations a concrete cursor has to supply answer NotSupported here.
 * The SQL cursor adds a close-request handler guarded by its own lock.
 */
#include "zvsdCursor.h"

#include <cstring>

#include "zvllConst.h"
#include "zvllEndian.h"
#include "zvllExceptionData.h"
#include "zvllLocale.h"
#include "zvllMemoryManager.h"
#include "zvsdBatchStream.h"
#include "zvsdFilterEngineExpression.h"
#include "zvsdServerEngine.h"
#include "zvsdTableDescriptor.h"

// Each entry points at its parent's class info, so the chain for TzvSqlAbstractCursor runs through
// TzvAbstractServerCursor and TzvAbstractCursor to TzvAbstractTimeoutObject. A wrong parent here
// would break that chain.
ZV_DEFINE_CLASSINFO(TzvAbstractCursor, TzvClassInfo, (u"TzvAbstractCursor", &TzvAbstractTimeoutObject::zvClassInfo));
ZV_DEFINE_CLASSINFO(TzvAbstractRemoteCursor, TzvClassInfo,
                    (u"TzvAbstractRemoteCursor", &TzvAbstractCursor::zvClassInfo));
ZV_DEFINE_CLASSINFO(TzvAbstractServerCursor, TzvClassInfo,
                    (u"TzvAbstractServerCursor", &TzvAbstractCursor::zvClassInfo));
ZV_DEFINE_CLASSINFO(TzvSqlAbstractCursor, TzvClassInfo,
                    (u"TzvSqlAbstractCursor", &TzvAbstractServerCursor::zvClassInfo));

namespace {

// Indexed by the ordinal of TzvCursorOpenOption, so the order must follow the enumeration. The
// loop in zvCursorOpenOptionsToString has the count of three written into it and must grow
// together with this table.
const char16_t* const cCursorOpenOptionNames[] = {u"cooRequestMultipartRecordGet",
                                                  u"cooRecordGetFollowedByGetBookmark", u"cooFlipOrder"};

// How often a BLOB read follows a renumbered BLOB before it gives up (a BLOB renumbered on every attempt).
constexpr int cMaxBlobRenumberings = 64;

bool IsBlobType(TzvFieldType aType) noexcept {
  return zvBlobFieldTypes.Contains(aType);
}

// Freezes the request deadline while the caller makes further public calls.
class TzvFrozenDeadline {
public:
  // The constructor and destructor calls must stay paired, so the deadline is released on an
  // exception too. Copying is deleted because a copy would unlock a second time for a single lock.
  TzvFrozenDeadline() { zvLockTimeoutHook(); }
  ~TzvFrozenDeadline() { zvUnlockTimeoutHook(); }
  TzvFrozenDeadline(const TzvFrozenDeadline&) = delete;
  TzvFrozenDeadline& operator=(const TzvFrozenDeadline&) = delete;
};

} // namespace

// Joins the names of the options that are set in ordinal order. Ordinals 0 and 2 give
// "cooRequestMultipartRecordGet, cooFlipOrder", and an empty set gives an empty text.
TzvString zvCursorOpenOptionsToString(TzvCursorOpenOptions aOptions) {
  TzvString out;
  for (uint8_t i = 0; i < 3; ++i) {
    if (!aOptions.Contains(static_cast<TzvCursorOpenOption>(i))) continue;
    if (!out.empty()) out += u", ";
    out += cCursorOpenOptionNames[i];
  }
  return out;
}

// ---- TzvAbstractCursor: life cycle ---------------------------------------------------------------------------------

TzvAbstractCursor::TzvAbstractCursor(TzvAbstractDatabase* aDatabase, uint32_t aTimeout)
    : TzvAbstractTimeoutObject(aDatabase, aTimeout, TzvOutsideKeptAnswers::Yes), acDatabase(aDatabase) {
  if (acDatabase != nullptr) {
    // A cursor with a database takes over the database's lock reference before it registers
    // itself, so the lock is in place by the time the database can reach the cursor through its
    // list.
    atoLock = acDatabase->atoLockRef();
    acDatabase->adCursorAdd(this);
  }
}

TzvAbstractCursor::~TzvAbstractCursor() {
  if (acDatabase != nullptr) {
    // Unregistering comes first, so the CursorCount test that follows no longer counts this
    // cursor. A count of 0 therefore means that the last cursor is going.
    acDatabase->adCursorRemove(this);
    if (acDatabase->CursorAutoFree() && !acDatabase->Destroying() && acDatabase->CursorCount() == 0)
      acStates.Include(TzvAbstractCursorState::acsAutoFreeDatabase);
  }
  ciFree(acCacheableInfo);
  sfiFree(acSFI);
  dciFree(acDCI);
}

// A second call during destruction returns at once, so cleanup that leads back here cannot free
// the cursor twice.
void TzvAbstractCursor::Free() {
  if (Destroying()) return;
  // The database outlives its cursors: it frees them before it goes, and only this step frees it after one.
  TzvAbstractDatabase* database = acDatabase;
  // The cursor must be taken as gone after this call, which is why the database pointer was copied
  // to a local before it. No member may be read below this line.
  TzvAbstractTimeoutObject::Free();
  // The conditions repeat those of the destructor, but they are evaluated after the cursor has
  // left the list. A database that is itself being destroyed is left alone, since it is already on
  // its way out.
  if (database != nullptr && database->CursorAutoFree() && !database->Destroying() && database->CursorCount() == 0)
    database->Free();
}

void TzvAbstractCursor::AfterConstruction() {
  TzvAbstractTimeoutObject::AfterConstruction();
  if (TzvBaseServerEngine* engine = ServerEngine(); engine != nullptr) {
    // The engine's cursor count rises here, and acsLockedIncDone records that it did. A cursor
    // without an engine leaves both untouched, so the count is lowered only for cursors that
    // raised it.
    engine->bseCountChanged(TzvEngineCounter::ecCursor, 1);
    acStates.Include(TzvAbstractCursorState::acsLockedIncDone);
  }
}

void TzvAbstractCursor::BeforeDestruction() {
  // The destroying mark is set before anything is taken apart, with release order, so a thread
  // that reads it with acquire order also sees the writes made before it.
  asoDestroying.store(1, std::memory_order_release);
  if (acStates.Contains(TzvAbstractCursorState::acsLockedIncDone)) {
    // The flag is cleared before the count is lowered, so a repeated pass cannot lower the count
    // twice for one cursor.
    acStates.Exclude(TzvAbstractCursorState::acsLockedIncDone);
    if (TzvBaseServerEngine* engine = ServerEngine(); engine != nullptr)
      engine->bseCountChanged(TzvEngineCounter::ecCursor, -1);
  }
  TzvAbstractTimeoutObject::BeforeDestruction();
}

void TzvAbstractCursor::WriteInfo(IzvExceptionDataContainer* aContainer) {
  TzvAbstractTimeoutObject::WriteInfo(aContainer);
  if (aContainer != nullptr) aContainer->AddObjectValue(u"Database", acDatabase);
}

// Resolves an instance path by its first element. "<Cursor>" means this object, so it is rewritten
// to "<Self>." plus the remainder and given to the base class. "<Database>" goes to the database
// with the whole path still in place, because the database receives aName and not the remainder.
// Other paths go to the base class unchanged.
int32_t TzvAbstractCursor::CreateInstanceFor(const TzvString& aName, const TzvGuid& aClassID, IzvInterface* aOuter,
                                             TzvInterfaceID aInterfaceID, TzvRef<IzvInterface>& aInterface) {
  TzvString rest;
  if (zvInstancePathStartsWith(aName, u"<Cursor>", rest))
    return TzvAbstractTimeoutObject::CreateInstanceFor(u"<Self>." + rest, aClassID, aOuter, aInterfaceID, aInterface);
  if (zvInstancePathStartsWith(aName, u"<Database>", rest)) {
    if (acDatabase == nullptr) return zvE_NOINTERFACE;
    return acDatabase->CreateInstanceFor(aName, aClassID, aOuter, aInterfaceID, aInterface);
  }
  return TzvAbstractTimeoutObject::CreateInstanceFor(aName, aClassID, aOuter, aInterfaceID, aInterface);
}

// ---- record information --------------------------------------------------------------------------------------------

void TzvAbstractCursor::acInitRecordInfo() {
  TzvBaseTableDescriptor* table = acGetTableDescriptor();
  acFieldsDescriptor = table != nullptr ? table->FieldsDescriptor() : nullptr;
  acRecordLength = acFieldsDescriptor != nullptr ? static_cast<uint32_t>(acFieldsDescriptor->RecordLength()) : 0;
  if (acFieldsDescriptor != nullptr)
    acFieldsDescriptor->GetSpecialFieldsInfo(acSFI);
  else
    sfiFree(acSFI);
}

TzvFieldsDescriptor* TzvAbstractCursor::FieldsDescriptor() {
  TzvBaseTableDescriptor* table = acGetTableDescriptor();
  return table != nullptr ? table->FieldsDescriptor() : nullptr;
}

// Built on first use and kept until the destructor frees it. While there is no field descriptor
// nothing is stored, so the result is null and the next call tries again.
PzvDiffCompressorInfo TzvAbstractCursor::DCI() {
  if (acDCI == nullptr)
    if (TzvFieldsDescriptor* fields = FieldsDescriptor(); fields != nullptr) fields->GetDiffCompressionInfo(acDCI);
  return acDCI;
}

// The size comes from acRecordLength, which this method does not load, so acInitRecordInfo must
// have run before. Four zeroed bytes follow the record: a length of 100 allocates 104. The buffer
// has to go back through RecordBufferFree, which matches this allocator.
PzvRecordBuffer TzvAbstractCursor::RecordBufferAlloc() {
  auto* buffer = static_cast<PzvRecordBuffer>(zvGetZeroMem(static_cast<size_t>(acRecordLength) + 4));
  RecordBufferClear(buffer);
  return buffer;
}

void TzvAbstractCursor::RecordBufferFree(PzvRecordBuffer aBuffer) {
  zvFreeMem(aBuffer);
}

// Without a field descriptor the buffer is left as it is, which after RecordBufferAlloc means all
// zero bytes.
void TzvAbstractCursor::RecordBufferClear(PzvRecordBuffer aBuffer) {
  if (aBuffer != nullptr && acFieldsDescriptor != nullptr) acFieldsDescriptor->InitRecord(aBuffer);
}

// Reads the record's identity from the offsets in acSFI. A negative offset means that the table
// has no such field, and that part of the result keeps its initial value. The same initial value
// comes back for a null buffer or while no layout is loaded.
TzvRecID TzvAbstractCursor::acGetRecID(const void* aBuffer) const noexcept {
  TzvRecID id;
  if (aBuffer == nullptr || acSFI == nullptr) return id;
  const auto* data = static_cast<const uint8_t*>(aBuffer);
  const int32_t refNr = acSFI->sfiOffsets[static_cast<size_t>(TzvSpecialFieldType::sftRefNr)];
  const int32_t insertLSN = acSFI->sfiOffsets[static_cast<size_t>(TzvSpecialFieldType::sftInsertLSN)];
  // Copied with memcpy because a field offset need not be aligned for an 8-byte integer.
  if (refNr >= 0) std::memcpy(&id.ridRefNr, data + refNr, 8);
  if (insertLSN >= 0) std::memcpy(&id.ridInsertLSN, data + insertLSN, 8);
  return id;
}

// Works on the layout in acCacheableInfo and not on acSFI, so the cursor must be marked cacheable
// and have that information. The output is cleared first, so a failure does not leave values of an
// earlier record in it.
TzvResult TzvAbstractCursor::ExtractCacheInfo(const void* aData, TzvRecordCacheInfo& aCacheInfo) {
  rciClear(aCacheInfo);
  if (!acStates.Contains(TzvAbstractCursorState::acsIsCacheable) || acCacheableInfo == nullptr ||
      acCacheableInfo->ciSFI == nullptr)
    return NotSupported(u"ExtractCacheInfo");
  if (aData == nullptr) return zvrcNoCurrentRecord;
  const auto* data = static_cast<const uint8_t*>(aData);
  const TzvSpecialFieldOffsets& offsets = acCacheableInfo->ciSFI->sfiOffsets;
  const int32_t modifyLSN = offsets[static_cast<size_t>(TzvSpecialFieldType::sftModifyLSN)];
  const int32_t refNr = offsets[static_cast<size_t>(TzvSpecialFieldType::sftRefNr)];
  if (modifyLSN >= 0) std::memcpy(&aCacheInfo.rciModifyLSN, data + modifyLSN, 8);
  if (refNr >= 0) std::memcpy(&aCacheInfo.rciRefNr, data + refNr, 8);
  // Both numbers must be nonzero. A record whose table lacks either field, or whose field still
  // holds 0, is reported as no current record, although the part that was found stays in
  // aCacheInfo.
  return aCacheInfo.rciModifyLSN == 0 || aCacheInfo.rciRefNr == 0 ? zvrcNoCurrentRecord : 0;
}

TzvResult TzvAbstractCursor::ContainsCacheInfo(const TzvRecordCacheInfo& aCacheInfo) {
  if (rciIsEmpty(aCacheInfo)) return zvrcNoCurrentRecord;
  // ContainsLSNRefNr takes both numbers by reference and may change them, so it gets local copies
  // and the caller's constant cache information stays as it was.
  TzvLSN lsn = aCacheInfo.rciModifyLSN;
  TzvRefNr refNr = aCacheInfo.rciRefNr;
  return ContainsLSNRefNr(lsn, refNr);
}

// ---- not supported here --------------------------------------------------------------------------------------------

TzvResult TzvAbstractCursor::SavePath() {
  return NotSupported(u"SavePath");
}
TzvResult TzvAbstractCursor::RestorePath() {
  return NotSupported(u"RestorePath");
}
// Without an index the length is set to 0 and the answer is zvrcNoAssociatedIndex, so a caller can
// tell this case from an operation that is not supported.
TzvResult TzvAbstractCursor::GetKeyLength(uint32_t& aLength) {
  aLength = 0;
  return zvrcNoAssociatedIndex;
}

TzvResult TzvAbstractCursor::GetBookmarkCache(PzvBookmarkBuffer, uint32_t) {
  return NotSupported(u"GetBookmarkCache");
}
TzvResult TzvAbstractCursor::SetToCacheBookmark(PzvBookmarkBuffer, uint32_t) {
  return NotSupported(u"SetToCacheBookmark");
}
TzvResult TzvAbstractCursor::BookmarkCheckLocal(PzvBookmarkBuffer, uint32_t) {
  return NotSupported(u"BookmarkCheckLocal");
}
TzvResult TzvAbstractCursor::BuildKey(PzvRecordBuffer, PzvKeyBuffer, bool) {
  return NotSupported(u"BuildKey");
}
TzvResult TzvAbstractCursor::KeyToRecord(PzvKeyBuffer, PzvRecordBuffer) {
  return NotSupported(u"KeyToRecord");
}
TzvResult TzvAbstractCursor::BlobBatchProcess(const TzvBlobBatchRequest&, TzvBlobBatchReply&) {
  return NotSupported(u"BlobBatchProcess");
}
TzvResult TzvAbstractCursor::BlobAddToCache(const TzvRecID&, int32_t, TzvBlobNr, uint32_t, const void*) {
  return NotSupported(u"BlobAddToCache");
}

// The method has no result to carry an error code, so the refusal is raised as an exception. The
// engine can supply its own exception class for it; without an engine, null is passed as the
// class.
void TzvAbstractCursor::RequestNestedTransactions() {
  const TzvString text = u"RequestNestedTransactions is not supported by " + ClassName();
  TzvBaseServerEngine* engine = ServerEngine();
  EzvComponentException built(engine, text, zvrcCapabilityNotSupported);
  zvRaiseComponentException(engine != nullptr ? engine->bseGetExceptionClass() : nullptr, std::move(built));
}

bool TzvAbstractCursor::GetNextLSN(TzvLSN&) {
  return false;
}

TzvResult TzvAbstractCursor::ContainsLSNRefNr(TzvLSN& aLSN, TzvRefNr& aRefNr) {
  // Two zeros name no record at all, so that case is answered before the question of support comes
  // up.
  if (aLSN == 0 && aRefNr == 0) return zvrcNoCurrentRecord;
  return NotSupported(u"ContainsLSNRefNr");
}

TzvResult TzvAbstractCursor::GetDeletedRecords(TzvLSN, TzvRecordCacheInfos& aCacheInfos, int32_t,
                                               TzvLSN* aCurrentLSN) {
  // The outputs are emptied before the refusal, so a caller that looks at them finds no records
  // and an LSN of 0.
  aCacheInfos.clear();
  if (aCurrentLSN != nullptr) *aCurrentLSN = 0;
  return NotSupported(u"GetDeletedRecords");
}

// ---- snapshots -----------------------------------------------------------------------------------------------------

bool TzvAbstractCursor::acSnapshotRequiredForBlobRead(const TzvRecID&, int32_t, TzvBlobNr, bool) {
  return true;
}

TzvResult TzvAbstractCursor::acTransactionStartForBlobReadSnapshoted() {
  if (acDatabase == nullptr) return zvrcInvalidParameter;
  return acDatabase->TransactionStart(false, true);
}

// Ends what acTransactionStartForBlobReadSnapshoted began. The transaction serves only for
// reading, so rolling it back loses nothing and there is nothing to commit. An override of one of
// the two needs a matching override of the other.
TzvResult TzvAbstractCursor::acTransactionRollbackForBlobReadSnapshoted() {
  if (acDatabase == nullptr) return zvrcInvalidParameter;
  return acDatabase->TransactionRollback();
}

// ---- filters -------------------------------------------------------------------------------------------------------

TzvResult TzvAbstractCursor::acNewExpressionFilter(const void* aExpression, uint32_t aExpressionSize,
                                                   TzvBaseFilterDescriptor*& aFilter) {
  aFilter = nullptr;
  try {
    aFilter = new TzvSimpleExpressionFilterDescriptor(aExpression, aExpressionSize,
                                                      static_cast<int32_t>(zvGetThreadCodePage()));
  } catch (...) {
    return asoConvertException(std::current_exception());
  }
  return 0;
}

TzvResult TzvAbstractCursor::FilterAddExpression(const void* aExpression, uint32_t aExpressionSize,
                                                 TzvFilterID& aFilterID, bool aActivated) {
  TzvBaseFilterDescriptor* d = nullptr;
  if (TzvResult r = acNewExpressionFilter(aExpression, aExpressionSize, d); r != 0) return r;
  // The holder takes the descriptor before FilterAddCustom runs, so it is let go on each way out,
  // whether the call succeeds, fails or throws.
  TzvOwnedFilterDescriptor owned(d);
  return FilterAddCustom(d, aFilterID, aActivated);
}

TzvResult TzvAbstractCursor::FilterAddCallback(void* aCookie, TzvFilterCallback aCallback, TzvFilterID& aFilterID,
                                               bool aActivated) {
  TzvOwnedFilterDescriptor owned(new TzvCallbackFilterDescriptor(aCookie, aCallback));
  return FilterAddCustom(owned.Get(), aFilterID, aActivated);
}

TzvResult TzvAbstractCursor::KeyFilterAddExpression(const void* aExpression, uint32_t aExpressionSize,
                                                    TzvKeyFilterID& aKeyFilterID) {
  TzvBaseFilterDescriptor* d = nullptr;
  if (TzvResult r = acNewExpressionFilter(aExpression, aExpressionSize, d); r != 0) return r;
  TzvOwnedFilterDescriptor owned(d);
  return KeyFilterAddCustom(d, aKeyFilterID);
}

TzvResult TzvAbstractCursor::KeyFilterAddCallback(void* aCookie, TzvFilterCallback aCallback,
                                                  TzvKeyFilterID& aKeyFilterID) {
  TzvOwnedFilterDescriptor owned(new TzvCallbackFilterDescriptor(aCookie, aCallback));
  return KeyFilterAddCustom(owned.Get(), aKeyFilterID);
}

// ---- cursor options ------------------------------------------------------------------------------------------------

bool TzvAbstractCursor::AddCursorOption(TzvAbstractCursorOption aOption) {
  return AddCursorOptions(TzvAbstractCursorOptions{aOption});
}

bool TzvAbstractCursor::RemoveCursorOption(TzvAbstractCursorOption aOption) {
  return RemoveCursorOptions(TzvAbstractCursorOptions{aOption});
}

// The result tells whether the set changed, not whether the options are now present. Adding an
// option that is already set gives false.
bool TzvAbstractCursor::AddCursorOptions(TzvAbstractCursorOptions aOptions) {
  const TzvAbstractCursorOptions before = acOptions;
  acOptions = acOptions + aOptions;
  return acOptions != before;
}

bool TzvAbstractCursor::RemoveCursorOptions(TzvAbstractCursorOptions aOptions) {
  const TzvAbstractCursorOptions before = acOptions;
  // Options that were not set are ignored: removing bits 011 from 101 leaves 100 and gives true,
  // while removing 010 from 101 gives false.
  acOptions = TzvAbstractCursorOptions::FromBits(acOptions.GetBits() & ~aOptions.GetBits());
  return acOptions != before;
}

// For an empty argument this gives false while HasAllCursorOptions gives true, because no option
// is shared but none is missing either.
bool TzvAbstractCursor::HasAnyCursorOptions(TzvAbstractCursorOptions aOptions) const noexcept {
  return !(acOptions * aOptions).Empty();
}

bool TzvAbstractCursor::HasAllCursorOptions(TzvAbstractCursorOptions aOptions) const noexcept {
  return (acOptions * aOptions) == aOptions;
}

// ---- BLOBs ---------------------------------------------------------------------------------------------------------

TzvBlobNr TzvAbstractCursor::acBlobNrOf(const void* aBuffer, int32_t aField) const {
  const void* value = acFieldsDescriptor->GetRecordFieldForFilter(aField, aBuffer);
  TzvBlobNr nr = 0;
  if (value != nullptr) std::memcpy(&nr, value, 8);
  return nr;
}

TzvResult TzvAbstractCursor::BlobRead(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr, uint32_t aOffset,
                                      uint32_t aLen, TzvStream* aStream, bool aReadOrg, TzvNewBlobNr* aNewBlobNr) {
  // A result that was rolled back is refused before the operation starts, so sbcBlobRead is not
  // reached for it.
  if (ResultRolledBack.load(std::memory_order_relaxed)) return zvrcResultRolledBack;
  return atoPublicOperation(false, [&] {
    return sbcBlobRead(aRecID, aFieldNo, aBlobNr, aOffset, aLen, aStream, aReadOrg, aNewBlobNr);
  });
}

TzvResult TzvAbstractCursor::BlobGetLength(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr,
                                           uint32_t& aLength, bool aReadOrg, TzvNewBlobNr* aNewBlobNr) {
  if (ResultRolledBack.load(std::memory_order_relaxed)) return zvrcResultRolledBack;
  return atoPublicOperation(false, [&] {
    return sbcBlobGetLength(aRecID, aFieldNo, aBlobNr, aLength, aReadOrg, aNewBlobNr);
  });
}

// An existing BLOB keeps its number: it is cut to length 0 and then written from offset 0, so no
// tail of a longer old value remains. With no BLOB yet, one is created and its number comes back
// in aBlobNr. A length of 0 empties an existing BLOB without deleting it and creates nothing when
// the number is 0.
TzvResult TzvAbstractCursor::BlobReplace(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr& aBlobNr, uint32_t aLen,
                                         const void* aBlob) {
  return atoPublicOperation(true, [&] {
    TzvResult result = 0;
    if (aLen > 0) {
      result = aBlobNr != 0 ? BlobTruncate(aRecID, aFieldNo, aBlobNr, 0) : BlobCreate(aRecID, aFieldNo, aBlobNr);
      if (result == 0) result = BlobWrite(aRecID, aFieldNo, aBlobNr, 0, aLen, aBlob);
    } else if (aBlobNr != 0) {
      result = BlobTruncate(aRecID, aFieldNo, aBlobNr, 0);
    }
    return result;
  });
}

// Reads one piece of a BLOB while aSnapshot carries the transaction from call to call.
// brssRequestStart opens a snapshot if one is needed, brssStarted continues in it, and
// brssRequestClose ends it after this piece. The end of the BLOB also closes it. The failed states
// and brssClosed are final and are refused on entry, so the caller must pass the same variable
// along unchanged between pieces.
TzvResult TzvAbstractCursor::BlobReadSnapshoted(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr,
                                                uint32_t aOffset, uint32_t aLen, TzvStream* aStream, bool aReadOrg,
                                                TzvBlobReadSnapshotState& aSnapshot, uint32_t* aBlobLen,
                                                TzvNewBlobNr* aNewBlobNr) {
  using S = TzvBlobReadSnapshotState;
  if (aSnapshot == S::brssFailedToStart || aSnapshot == S::brssFailedToClose || aSnapshot == S::brssClosed ||
      aStream == nullptr)
    return zvrcInvalidParameter;
  if (ResultRolledBack.load(std::memory_order_relaxed)) return zvrcResultRolledBack;
  return atoPublicOperation(true, [&]() -> TzvResult {
    // Remembered because the block below overwrites aSnapshot, and the closing step has to know
    // whether the snapshot was opened in this same call.
    const S incoming = aSnapshot;
    if (aSnapshot == S::brssRequestStart) {
      if (!acSnapshotRequiredForBlobRead(aRecID, aFieldNo, aBlobNr, aReadOrg)) {
        aSnapshot = S::brssUnneccesary;
      } else {
        const TzvResult started = acTransactionStartForBlobReadSnapshoted();
        if (started != 0) {
          aSnapshot = S::brssFailedToStart;
          return started;
        }
        aSnapshot = S::brssStarted;
      }
    }
    uint32_t localLength = 0;
    // The end test needs the total length even when the caller does not ask for it, so a local
    // variable stands in for a null aBlobLen.
    uint32_t* length = aBlobLen != nullptr ? aBlobLen : &localLength;
    const int64_t before = aStream->Position();
    const TzvResult result =
        sbcBlobReadSnapshoted(aRecID, aFieldNo, aBlobNr, aOffset, aLen, aStream, aReadOrg, length, aNewBlobNr);
    const int64_t read = aStream->Position() - before;
    // Either a short read or an exact finish ends the BLOB. With a length of 250 and an offset of
    // 200, asking for 100 bytes reads 50, which is fewer than asked; asking for 50 reads them all,
    // and 200 + 50 equals 250. A failed read that delivers fewer bytes than asked counts as the
    // end too, so the snapshot is not left open.
    const bool atEnd = read < static_cast<int64_t>(aLen) || int64_t(aOffset) + read == int64_t(*length);
    if (aSnapshot == S::brssRequestClose || (aSnapshot == S::brssStarted && atEnd)) {
      const TzvResult closed = acTransactionRollbackForBlobReadSnapshoted();
      // A failure to close takes precedence over the result of the read, since the transaction may
      // still be open.
      if (closed != 0) {
        aSnapshot = S::brssFailedToClose;
        return closed;
      }
      // A snapshot opened and closed within one call becomes brssUnneccesary, a state that later
      // calls accept, so the caller can read again without one. A snapshot that spanned several
      // calls becomes brssClosed, which later calls refuse.
      aSnapshot = incoming == S::brssRequestStart ? S::brssUnneccesary : S::brssClosed;
    }
    return result;
  });
}

// Fetches the length if it is wanted and then the data, with both steps sharing one current BLOB
// number. If the length query finds that the BLOB was renumbered, the read already starts with the
// new number. A failed length query skips the read.
TzvResult TzvAbstractCursor::sbcBlobReadSnapshoted(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr,
                                                   uint32_t aOffset, uint32_t aLen, TzvStream* aStream,
                                                   bool aReadOrg, uint32_t* aBlobLen, TzvNewBlobNr* aNewBlobNr) {
  TzvBlobNr current = aBlobNr;
  // Runs aCall with the current number; follows a BLOB that was renumbered while it was read.
  auto following = [&](auto&& aCall) {
    TzvResult r = 0;
    for (int attempt = 0;; ++attempt) {
      // Reset before each attempt, so a number left by the previous attempt is not mistaken for an
      // answer to this one.
      if (aNewBlobNr != nullptr) *aNewBlobNr = TzvNewBlobNr{current, false};
      r = aCall(current);
      // A retry needs a changed BLOB together with a new number that differs from the one just
      // tried; otherwise it would repeat the same call. Attempts count from 0, so the limit of 64
      // allows 65 calls. Without aNewBlobNr there is no way to learn the new number and the first
      // result stands.
      if (r != zvrcBlobModified || aNewBlobNr == nullptr || !aNewBlobNr->nbnSet ||
          aNewBlobNr->nbnBlobNr == current || attempt >= cMaxBlobRenumberings)
        break;
      current = aNewBlobNr->nbnBlobNr;
    }
    // A new number can also arrive with a successful call or with the last attempt, and the
    // following step must use it.
    if (aNewBlobNr != nullptr && aNewBlobNr->nbnSet) current = aNewBlobNr->nbnBlobNr;
    return r;
  };
  TzvResult result = 0;
  if (aBlobLen != nullptr)
    result = following([&](TzvBlobNr aNr) {
      return sbcBlobGetLength(aRecID, aFieldNo, aNr, *aBlobLen, aReadOrg, aNewBlobNr);
    });
  if (result == 0)
    result = following([&](TzvBlobNr aNr) {
      return sbcBlobRead(aRecID, aFieldNo, aNr, aOffset, aLen, aStream, aReadOrg, aNewBlobNr);
    });
  // Reports the net change over both steps. If the number went from 7 to 9 during the length query
  // and stayed so during the read, the caller gets 9 marked as set, although the read itself
  // reported no change.
  if (aNewBlobNr != nullptr) *aNewBlobNr = TzvNewBlobNr{current, current != aBlobNr};
  return result;
}

// Bit n stands for the n-th BLOB field, not for the n-th field of the record. The words must cover
// the BLOB fields of the table: 33 of them need (33 + 31) / 32 = 2 words. A longer list is
// accepted.
TzvResult TzvAbstractCursor::BlobsSetMarked(const TzvMarkedBlobsByBlobIdx& aMarkedBlobs) {
  if (!aMarkedBlobs.empty()) {
    if (acFieldsDescriptor == nullptr) acInitRecordInfo();
    const size_t blobFields = acSFI != nullptr ? acSFI->sfiBlobFields.size() : 0;
    if (aMarkedBlobs.size() < (blobFields + 31) / 32) return zvrcInvalidParameter;
  }
  acMarkedBlobs = aMarkedBlobs;
  bool any = false;
  for (uint32_t w : acMarkedBlobs)
    any = any || w != 0;
  // A set without a single bit is stored as empty, so GetBlobs can recognise that nothing is
  // marked with a plain empty test.
  if (!any) acMarkedBlobs.clear();
  return 0;
}

// aBlobCount is the capacity of aBlobNrs on entry and the number of entries filled on return.
// Fields with number 0 are left out, so the output is dense and its positions do not match field
// positions. When the array is too small, the result is zvrcOutOfRange and the entries already
// written stay counted.
TzvResult TzvAbstractCursor::GetBlobs(PzvRecordBuffer aData, bool aMarkedOnly, uint16_t& aBlobCount,
                                      TzvBlobNr* aBlobNrs) {
  const uint16_t capacity = aBlobCount;
  aBlobCount = 0;
  if (aMarkedOnly && acMarkedBlobs.empty()) return 0;
  if (acFieldsDescriptor == nullptr) acInitRecordInfo();
  if (acSFI == nullptr || acSFI->sfiBlobFields.empty()) return 0;
  if (aData == nullptr) return zvrcInvalidParameter;
  const std::vector<int32_t>& fields = acSFI->sfiBlobFields;
  for (size_t i = 0; i < fields.size(); ++i) {
    // The 36th BLOB field has index 35, which is bit 3 of word 1. An index beyond the stored words
    // counts as not marked.
    if (aMarkedOnly && (i / 32 >= acMarkedBlobs.size() || ((acMarkedBlobs[i / 32] >> (i % 32)) & 1u) == 0)) continue;
    const TzvBlobNr nr = acBlobNrOf(aData, fields[i]);
    if (nr == 0) continue;
    if (aBlobNrs == nullptr || aBlobCount >= capacity) return zvrcOutOfRange;
    aBlobNrs[aBlobCount++] = nr;
  }
  return 0;
}

TzvResult TzvAbstractCursor::GetBlobs(PzvRecordBuffer aData, bool aMarkedOnly, TzvBlobNrs& aBlobNrs) {
  if (acFieldsDescriptor == nullptr) acInitRecordInfo();
  const size_t blobFields = acSFI != nullptr ? acSFI->sfiBlobFields.size() : 0;
  // Sized for all BLOB fields, so the inner call has room for each number, up to the 65535 that
  // its 16-bit count can express. The vector is then cut to the numbers found, or to nothing after
  // an error.
  aBlobNrs.assign(std::min<size_t>(blobFields, 0xFFFF), 0);
  uint16_t count = static_cast<uint16_t>(aBlobNrs.size());
  const TzvResult result = GetBlobs(aData, aMarkedOnly, count, aBlobNrs.empty() ? nullptr : aBlobNrs.data());
  aBlobNrs.resize(result == 0 ? count : 0);
  return result;
}

// A failing entry does not stop the remaining ones. The result is the error nearest to the end:
// results 0, 5, 0 give 5, and 5, 0, 8 give 8. If the request and the reply differ in length, only
// the pairs present in both are applied.
TzvResult TzvAbstractCursor::BlobBatchApply(PzvRecordBuffer aData, const TzvBlobBatchRequest& aRequest,
                                            const TzvBlobBatchReply& aReply) {
  TzvResult earlier = 0;
  TzvResult last = 0;
  const size_t count = std::min(aReply.size(), aRequest.bbrqEntries.size());
  for (size_t i = 0; i < count; ++i) {
    last = BlobBatchEntryApply(aData, aRequest.bbrqRecID, aRequest.bbrqEntries[i], aReply[i]);
    if (last != 0 && i + 1 < count) earlier = last;
  }
  return last != 0 ? last : earlier;
}

TzvResult TzvAbstractCursor::BlobBatchEntryApply(PzvRecordBuffer aData, const TzvRecID&,
                                                 const TzvBlobBatchRequestEntry& aRequest,
                                                 const TzvBlobBatchReplyEntry& aReply) {
  // Without a record buffer there is no field to update, so the entry counts as applied.
  if (aData == nullptr) return 0;
  if (acFieldsDescriptor == nullptr) acInitRecordInfo();
  if (acFieldsDescriptor == nullptr || aRequest.bbrqeFieldNo >= acFieldsDescriptor->FieldCount())
    return zvrcInvalidDescriptorNumber;
  // BLOB number 0 stands for no BLOB, so the field becomes NULL instead of holding a zero number.
  if (aReply.bbrpeBlobNr == 0)
    acFieldsDescriptor->SetRecordFieldNull(aRequest.bbrqeFieldNo, aData, true);
  else
    acFieldsDescriptor->SetRecordField(aRequest.bbrqeFieldNo, aData, &aReply.bbrpeBlobNr);
  return 0;
}

// ---- field access --------------------------------------------------------------------------------------------------

bool TzvAbstractCursor::GetFieldForFilter(int32_t aField, const TzvString& aName, const void* aData,
                                          TzvFieldType& aType, int32_t& aSize, bool& aIsNull, const void*& aValue,
                                          uint16_t& aCodePage) {
  if (acFieldsDescriptor == nullptr) acInitRecordInfo();
  return acFieldsDescriptor != nullptr &&
         acFieldsDescriptor->GetFieldForFilter(aField, aName, aData, aType, aSize, aIsNull, aValue, aCodePage);
}

// Gives -1 when no layout can be loaded, so an index from here must be tested before it is used.
int32_t TzvAbstractCursor::GetFieldFromName(const TzvString& aFieldName) {
  if (acFieldsDescriptor == nullptr) acInitRecordInfo();
  return acFieldsDescriptor != nullptr ? acFieldsDescriptor->GetFieldFromName(aFieldName) : -1;
}

int32_t TzvAbstractCursor::GetFieldCount() {
  if (acFieldsDescriptor == nullptr) acInitRecordInfo();
  return acFieldsDescriptor != nullptr ? acFieldsDescriptor->FieldCount() : 0;
}

IzvFieldDescriptor* TzvAbstractCursor::GetFieldDescriptor(int32_t aIndex) {
  if (acFieldsDescriptor == nullptr) acInitRecordInfo();
  return acFieldsDescriptor != nullptr ? acFieldsDescriptor->GetFieldDescriptor(aIndex) : nullptr;
}

TzvBytes TzvAbstractCursor::acReadBlobField(const void* aBuffer, int32_t aField, TzvFieldDescriptor* aDescriptor,
                                            bool& aIsNull) {
  aIsNull = true;
  if (aBuffer == nullptr || acFieldsDescriptor->IsRecordFieldNullFast(aField, aBuffer)) return {};
  // The length and the data are fetched with two public calls, and the frozen deadline makes both
  // run within the time of the one request around them.
  TzvFrozenDeadline frozen;
  const TzvRecID id = acGetRecID(aBuffer);
  const TzvBlobNr nr = acBlobNrOf(aBuffer, aField);
  uint32_t length = 0;
  zvCheck(BlobGetLength(id, aField, nr, length, false, nullptr));
  // aIsNull is still true here, so a BLOB of length 0 reads as NULL, just like a field without a
  // BLOB.
  if (length == 0) return {};
  TzvBytesStream stream;
  zvCheck(BlobRead(id, aField, nr, 0, length, &stream, false, nullptr));
  aIsNull = false;
  (void)aDescriptor;
  return stream.Bytes();
}

TzvVariant TzvAbstractCursor::GetFieldAsVariant(const void* aBuffer, int32_t aField) {
  if (acFieldsDescriptor == nullptr) acInitRecordInfo();
  if (acFieldsDescriptor == nullptr || aField < 0 || aField >= acFieldsDescriptor->FieldCount())
    throw EzvBaseException(zvrcInvalidDescriptorNumber);
  TzvFieldDescriptor* fd = acFieldsDescriptor->FieldDescriptor(aField);
  // The field is known and checked: its bytes (nil for NULL) straight into the caller's variant, the common number
  // kinds built as their type names them (what the general conversion gives them).
  const TzvFieldType type = fd->FieldType();
  // The fixed size of the three kinds handled directly; 0 sends the other types to the general
  // path. The length test below keeps the 4 or 8 byte read inside the field.
  const int32_t size = type == TzvFieldType::zvtInt32                                      ? 4
                       : type == TzvFieldType::zvtInt64 || type == TzvFieldType::zvtDouble ? 8
                                                                                           : 0;
  if (size != 0 && fd->Length() >= size) {
    const void* p = acFieldsDescriptor->GetRecordFieldForFilter(aField, aBuffer);
    if (p == nullptr) return TzvVariant::Null();
    if (type == TzvFieldType::zvtInt32) return TzvVariant(zvReadInt32LE(p));
    if (type == TzvFieldType::zvtInt64) return TzvVariant(zvReadInt64LE(p));
    return TzvVariant(zvReadDoubleLE(p));
  }
  if (!IsBlobType(fd->FieldType()))
    return fd->fdGetBufferAsVariant(acFieldsDescriptor->GetRecordFieldForFilter(aField, aBuffer));
  bool isNull = true;
  TzvBytes bytes = acReadBlobField(aBuffer, aField, fd, isNull);
  if (isNull) return TzvVariant::Null();
  switch (fd->FieldType()) {
  case TzvFieldType::zvtBlobWideMemo: {
    // Two bytes make one UTF-16 unit, low byte first: 41 00 becomes "A". The halved size drops an
    // odd last byte, so the loop does not read past the data.
    TzvString text(bytes.size() / 2, u'\0');
    for (size_t i = 0; i < text.size(); ++i)
      text[i] = static_cast<char16_t>(bytes[i * 2] | (bytes[i * 2 + 1] << 8));
    return TzvVariant(std::move(text));
  }
  case TzvFieldType::zvtBlobMemo: {
    TzvString text;
    if (!zvCodePageToString(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                            fd->GetFieldCodePage(), text))
      zvRaiseLastOSError(u"GetFieldAsVariant", zvrcOSError);
    return TzvVariant(std::move(text));
  }
  default:
    return TzvVariant(std::move(bytes));
  }
}

// Writes a value into a field of the record buffer. For a BLOB field the value is first turned
// into bytes, UTF-16 low byte first for a wide memo and the field's code page for a memo. Only
// then is the stored BLOB touched, so a failed conversion leaves the record and its BLOB
// unchanged.
void TzvAbstractCursor::SetFieldAsVariantSelf(PzvRecordBuffer aBuffer, int32_t aField, const TzvVariant& aValue) {
  if (acFieldsDescriptor == nullptr) acInitRecordInfo();
  if (acFieldsDescriptor == nullptr || aField < 0 || aField >= acFieldsDescriptor->FieldCount())
    throw EzvBaseException(zvrcInvalidDescriptorNumber);
  TzvFieldDescriptor* fd = acFieldsDescriptor->FieldDescriptor(aField);
  if (!IsBlobType(fd->FieldType())) {
    acFieldsDescriptor->fsdSetFieldByIndexAsVariant(aBuffer, aField, aValue);
    return;
  }
  TzvBytes data;
  if (!zvVarIsEmpty(aValue)) {
    if (fd->FieldType() == TzvFieldType::zvtBlobWideMemo) {
      const TzvString text = aValue.IsText() && aValue.VarType() == zvVarOleStr ? aValue.AsOleStr() : aValue.ToString();
      data.resize(text.size() * 2);
      for (size_t i = 0; i < text.size(); ++i) {
        data[i * 2] = static_cast<uint8_t>(text[i]);
        data[i * 2 + 1] = static_cast<uint8_t>(text[i] >> 8);
      }
    } else if (fd->FieldType() == TzvFieldType::zvtBlobMemo) {
      TzvAnsiString bytes;
      if (!zvStringToCodePage(aValue.ToString(), fd->GetFieldCodePage(), bytes))
        zvRaiseLastOSError(u"SetFieldAsVariant", zvrcOSError);
      data.assign(bytes.begin(), bytes.end());
    } else if (aValue.VarType() == zvVarString) {
      const TzvAnsiString& bytes = aValue.AsAnsiString();
      data.assign(bytes.begin(), bytes.end());
    } else {
      data = aValue.AsBytes();
    }
  }
  TzvFrozenDeadline frozen;
  const TzvRecID id = acGetRecID(aBuffer);
  const bool isNull = acFieldsDescriptor->IsRecordFieldNullFast(aField, aBuffer);
  if (!data.empty()) {
    TzvBlobNr nr = acBlobNrOf(aBuffer, aField);
    // A NULL field has no BLOB to write to. The new number is put into the record buffer as soon
    // as the BLOB exists, so the buffer refers to it even if the write after it fails.
    if (isNull) {
      zvCheck(BlobCreate(id, aField, nr));
      acFieldsDescriptor->SetRecordField(aField, aBuffer, &nr);
    }
    zvCheck(BlobWrite(id, aField, nr, 0, static_cast<uint32_t>(data.size()), data.data()));
    // Writing replaces only the bytes it covers, so the rest of a longer old value must be cut
    // off. Putting 4 bytes over a BLOB of 10 leaves 10 after the write and 4 after this call.
    zvCheck(BlobTruncate(id, aField, nr, static_cast<uint32_t>(data.size())));
  } else if (!isNull) {
    zvCheck(BlobDelete(id, aField, acBlobNrOf(aBuffer, aField)));
    const TzvBlobNr zero = 0;
    // The number is zeroed before the NULL mark is set, so the deleted BLOB's number does not
    // linger in the bytes of the record.
    acFieldsDescriptor->SetRecordField(aField, aBuffer, &zero);
    acFieldsDescriptor->SetRecordFieldNull(aField, aBuffer, true);
  }
}

TzvBatchStreamAccess* TzvAbstractCursor::CreateBatchStreamAccess(TzvMemoryStream* aStream,
                                                                 TzvRecordGetBatchExOptions aOptions) {
  return new TzvBatchStreamAccess(this, aOptions, aStream);
}

// ---- TzvAbstractServerCursor ---------------------------------------------------------------------------------------

TzvResult TzvAbstractServerCursor::ascBlobRequestCache(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr) {
  if (ascRemoteCursor == nullptr) return NotSupported(u"ascBlobRequestCache");
  return ascRemoteCursor->rcCacheBlob(aRecID, aFieldNo, aBlobNr, nullptr);
}

// ---- TzvSqlAbstractCursor ------------------------------------------------------------------------------------------

TzvSqlAbstractCursor::~TzvSqlAbstractCursor() {
  if (sbcOnRequestCloseLock != nullptr) {
    {
      // The handler is dropped under the lock, so a reader inside sbcGetOnRequestClose finishes
      // first. The inner scope ends the guard before the lock itself is freed; otherwise the guard
      // would unlock freed memory.
      TzvPadlockGuard guard(*sbcOnRequestCloseLock);
      sbcOnRequestClose = nullptr;
    }
    zvFreeAndNil(sbcOnRequestCloseLock);
  }
}

void TzvSqlAbstractCursor::sbcSetOnRequestClose(IzvRequestCloseHandler* aHandler) {
  if (Destroying()) return;
  // The lock is created by the first call that sets a handler and comes back already held, which
  // is why the end of the method unlocks it by hand. Cursors that never get a handler carry no
  // lock.
  TzvPadlock::CreateAndLock(sbcOnRequestCloseLock);
  sbcOnRequestClose = aHandler;
  sbcOnRequestCloseLock->Unlock();
}

TzvRef<IzvRequestCloseHandler> TzvSqlAbstractCursor::sbcGetOnRequestClose() {
  // Read atomically because another thread may be creating the lock in sbcSetOnRequestClose. A
  // null lock means that no handler was set yet, so null is the answer.
  TzvPadlock* lock = std::atomic_ref<TzvPadlock*>(sbcOnRequestCloseLock).load(std::memory_order_acquire);
  if (lock == nullptr || Destroying()) return nullptr;
  TzvPadlockGuard guard(*lock);
  // The returned reference is built while the lock is still held, so the handler cannot be
  // exchanged between reading the pointer and taking the reference.
  return sbcOnRequestClose;
}
