/*
 * Supplies what record engines and record compression engines share: registration, creation by the
 * engine name in a descriptor, and default forms of the optional operations. The record engine's
 * constructor takes the record layout and a scratch buffer from the table's fields descriptor. The
 * defaults are built on the engine's own basic calls, such as ReadRecord, ReadNextRecord and
 * AddRecord, so a concrete engine overrides one only where it can do better. Compression falls
 * back to a null engine that produces no compressed data.
 */
#include "zvsrRecordEngine.h"

#include "zvllConst.h"
#include "zvllException.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdStorageEngineDescriptors.h"
#include "zvsdTableDescriptor.h"

// The class infos below take the addresses of these two pointers, not their values, so a registry
// may be put here after the class infos have been built.
TzvClassRegistry* gRecordEngineRegistry = nullptr;
TzvClassRegistry* gRecordCompressionEngineRegistry = nullptr;

namespace {

void CheckRecordTable(TzvBaseTableDescriptor* aTable) {
  TzvBaseRecordEngine::CheckValidFromTableDescriptor(aTable);
}

TzvBaseRecordCompressionEngine* CreateNullCompression(TzvBaseRecordCompressionDescriptor* aDescriptor,
                                                      int32_t aTableVersion) {
  return new TzvNullRecordCompressionEngine(aDescriptor, aTableVersion);
}

} // namespace

ZV_DEFINE_CLASSINFO(TzvBaseRecordEngine, TzvSubEngineClassInfo,
                    (u"TzvBaseRecordEngine", &TzvBaseSubEngine::zvClassInfo, &gRecordEngineRegistry, nullptr,
                     &CheckRecordTable));
ZV_DEFINE_CLASSINFO(TzvBaseRecordCompressionEngine, TzvSubEngineClassInfo,
                    (u"TzvBaseRecordCompressionEngine", &TzvBaseSubEngine::zvClassInfo,
                     &gRecordCompressionEngineRegistry));
ZV_DEFINE_CLASSINFO(TzvNullRecordCompressionEngine, TzvBaseRecordCompressionEngine::TClassInfo,
                    (u"TzvNullRecordCompressionEngine", &TzvBaseRecordCompressionEngine::zvClassInfo,
                     &CreateNullCompression));

// ---- record engines ------------------------------------------------------------------------------------------------

TzvBaseRecordEngine::TzvBaseRecordEngine(TzvBaseRecordDescriptor* aDescriptor, const TzvBlockAccessList& aFiles,
                                         TzvBaseTransaction* /*aTrans*/)
    : TzvBaseSubEngine(aDescriptor->ID(), VersionOf(aFiles)), breDataFile(FileOf(aFiles, aDescriptor->FileNumber())) {
  // The layout belongs to the table, not to the record descriptor, so aDescriptor must already sit
  // below a table descriptor.
  auto* table =
      static_cast<TzvBaseTableDescriptor*>(aDescriptor->GetParentOfType(&TzvBaseTableDescriptor::zvClassInfo));
  breFieldsDescriptor = table->FieldsDescriptor();
  const int32_t length = breFieldsDescriptor->RecordLength();
  // Must come before the narrowing to 16 bits: 65535 still fits, but 65536 would silently become
  // 0. The scratch buffer is allocated only later, so this exception leaves none behind.
  if (length < 0 || length >= 65536) throw ERangeError(zvFormat(u"Record length %d is outside 0 .. 65535", {length}));
  breRecordLength = static_cast<uint16_t>(length);
  breRecordAllocator = breFieldsDescriptor->RecordAllocator();
  int32_t refNrField = -1;
  // For a cache table the field is not noted even if there is one; breRefNrField then keeps its
  // declared default.
  if (table->CachingState() != TzvTableCachingState::tcsIsCache && breFieldsDescriptor->HasRefNrField(refNrField))
    breRefNrField = refNrField;
  TempRecBuf = static_cast<PzvRecordBuffer>(breRecordAllocator.Alloc());
}

TzvBaseRecordEngine::~TzvBaseRecordEngine() {
  // A destructor is noexcept by default, so an exception leaving it would end the process.
  try {
    breRecordAllocator.Dispose(TempRecBuf);
  } catch (...) {
    // A buffer the pool refuses is not ours to free twice; the engine goes anyway.
  }
}

TzvBaseRecordEngine* TzvBaseRecordEngine::CreateEngine(TzvBaseRecordDescriptor* aDescriptor,
                                                       const TzvBlockAccessList& aFiles, TzvBaseTransaction* aTrans) {
  // Nil in, nil out: the overload for a table relies on this when the table is nil or has no
  // record descriptor.
  if (aDescriptor == nullptr) return nullptr;
  return zvsrCreateSubEngine<EzvBaseRecordEngineException, TFactory>(&zvClassInfo, aDescriptor->RecordEngine(),
                                                                     u"Record", aDescriptor, aFiles, aTrans);
}

TzvBaseRecordEngine* TzvBaseRecordEngine::CreateEngine(TzvBaseTableDescriptor* aDataDict,
                                                       const TzvBlockAccessList& aFiles, TzvBaseTransaction* aTrans) {
  return CreateEngine(aDataDict != nullptr ? aDataDict->RecordDescriptor() : nullptr, aFiles, aTrans);
}

void TzvBaseRecordEngine::CheckValidFromTableDescriptor(TzvBaseTableDescriptor* aTableDescriptor) {
  // Unlike CreateEngine, this needs a real table descriptor; only its record descriptor may be
  // nil.
  TzvBaseRecordDescriptor* descriptor = aTableDescriptor->RecordDescriptor();
  if (descriptor == nullptr) return;
  // The record engine's check sees the whole table (it may choose the record file's block size).
  zvsrCheckSubEngineDescriptor<EzvBaseRecordEngineException>(&zvClassInfo, descriptor->RecordEngine(), u"Record",
                                                             aTableDescriptor);
}

bool TzvBaseRecordEngine::CanAddField(TzvFieldDescriptor* /*aFieldDesc*/) {
  return false;
}

// An engine that keeps state per transaction has to override this.
void TzvBaseRecordEngine::Rollback(TzvBaseTransaction* /*aTrans*/) {}

TzvRecordIteratorResult TzvBaseRecordEngine::ReadRecordForVisit(TzvBaseTransaction* aTrans, TzvRefNr aRefNr,
                                                                PzvRecordBuffer* aData, TzvRecordVisit aVisit,
                                                                void* aTarget, TzvBaseFilterEngine* aFilter) {
  // The lambda captures only aVisit; aTarget travels separately as the cookie and comes back as
  // the first argument of each visit.
  return ReadRecordForIterate(
      aTrans, aRefNr, aData,
      [aVisit](void* aCookie, TzvRefNr aRef, PzvRecordBuffer aRecord) { return aVisit(aCookie, aRef, aRecord); },
      aTarget, aFilter);
}

void TzvBaseRecordEngine::ReadNextRecordSeeingEnd(TzvBaseTransaction* aTrans, TzvRefNr aFromRefNr, TzvRefNr& aRefNr,
                                                  void* aRecData, bool& aLast) {
  // False means "not known", not "more follow": even the final record is reported this way, so the
  // caller must read on until no record is found.
  aLast = false;
  ReadNextRecord(aTrans, aFromRefNr, aRefNr, aRecData);
}

// Each read starts from the reference number just visited, and 0 marks both the start and the end.
// With records 3 and 7, the reads from 0, 3 and 7 give 3, 7 and 0, and the last ends the loop.
// aRecData is overwritten by each read, so aEach must use or copy the record before returning;
// false from it stops the walk.
void TzvBaseRecordEngine::ReadEachRecord(TzvBaseTransaction* aTrans, void* aRecData,
                                         const std::function<bool(TzvRefNr aRefNr)>& aEach) {
  for (TzvRefNr from = 0;;) {
    // Reset for every read, so that a read which leaves it untouched also ends the loop.
    TzvRefNr ref = 0;
    ReadNextRecord(aTrans, from, ref, aRecData);
    if (ref == 0 || !aEach(ref)) return;
    from = ref;
  }
}

// The default run gains nothing over single calls: each Add is one AddRecord. It keeps bare
// pointers to the engine and the transaction, so both must outlive it.
std::unique_ptr<TzvRecordAppendRun> TzvBaseRecordEngine::StartAppendRun(TzvBaseTransaction* aTrans) {
  class TPlainRun : public TzvRecordAppendRun {
  public:
    TPlainRun(TzvBaseRecordEngine* aEngine, TzvBaseTransaction* aTrans) : fEngine(aEngine), fTrans(aTrans) {}
    void Add(TzvRefNr& aRefNr, const void* aRecData) override { fEngine->AddRecord(fTrans, aRefNr, aRecData); }

  private:
    TzvBaseRecordEngine* fEngine;
    TzvBaseTransaction* fTrans;
  };
  return std::make_unique<TPlainRun>(this, aTrans);
}

void TzvBaseRecordEngine::ReadRecordToChange(TzvBaseTransaction* aTrans, TzvRefNr aRefNr, void* aRecData,
                                             TzvBlockGuard& aHeld) {
  // The base holds no block between the read and the change, so the caller gets aHeld back empty.
  // The two Held methods below likewise let go of the guard before they make a plain change.
  aHeld.Release();
  ReadRecord(aTrans, aRefNr, aRecData);
}

void TzvBaseRecordEngine::DeleteRecordHeld(TzvBaseTransaction* aTrans, TzvRefNr aRefNr, TzvBlockGuard& aHeld) {
  aHeld.Release();
  DeleteRecord(aTrans, aRefNr);
}

void TzvBaseRecordEngine::UpdateRecordHeld(TzvBaseTransaction* aTrans, TzvRefNr aRefNr, const void* aNewRecord,
                                           const void* aOldRecord, TzvBlockGuard& aHeld) {
  aHeld.Release();
  UpdateRecord(aTrans, aRefNr, aNewRecord, aOldRecord);
}

// Turns just the "record deleted" error into false; after false, the contents of aRecData must not
// be relied on.
bool TzvBaseRecordEngine::TryReadRecord(TzvBaseTransaction* aTrans, TzvRefNr aRefNr, void* aRecData) {
  try {
    ReadRecord(aTrans, aRefNr, aRecData);
    return true;
  } catch (const EzvBaseException& e) {
    // The bare throw passes the original exception on with its full type, so other read errors
    // still reach the caller.
    if (e.ErrorCode() != zvrcRecordDeleted) throw;
    return false;
  }
}

uint32_t TzvBaseRecordEngine::breGetRecordCount(TzvBaseTransaction* aTrans) {
  uint32_t count = 0;
  GetRecordCount(aTrans, count);
  return count;
}

// Writes into the caller's record although the method is const; without a noted field, or for a
// nil record, nothing happens.
void TzvBaseRecordEngine::SetRefNrField(void* aRecord, TzvRefNr aRefNr) const {
  if (breRefNrField >= 0 && aRecord != nullptr) breFieldsDescriptor->SetRecordField(breRefNrField, aRecord, &aRefNr);
}

// ---- record compression --------------------------------------------------------------------------------------------

TzvBaseRecordCompressionEngine::TzvBaseRecordCompressionEngine(TzvBaseRecordCompressionDescriptor* aDescriptor,
                                                               int32_t aTableVersion)
    : TzvBaseSubEngine(aDescriptor != nullptr ? aDescriptor->ID() : 0, aTableVersion), brceDescriptor(aDescriptor) {}

TzvBaseRecordCompressionEngine*
TzvBaseRecordCompressionEngine::CreateEngine(TzvBaseRecordCompressionDescriptor* aDescriptor, int32_t aTableVersion) {
  // Unlike a record engine, a compression engine is never nil for a nil descriptor: the caller
  // gets the null engine, with ID 0, and can call it without a test.
  if (aDescriptor == nullptr) return new TzvNullRecordCompressionEngine(nullptr, aTableVersion);
  return zvsrCreateSubEngine<EzvBaseRecordCompressionEngineException, TFactory>(
      &zvClassInfo, aDescriptor->RecordCompressionEngine(), u"RecordCompression", aDescriptor, aTableVersion);
}

void TzvBaseRecordCompressionEngine::CheckValidBaseFromDescriptor(TzvBaseRecordCompressionDescriptor* aDescriptor) {
  // Nil is valid here because CreateEngine accepts it too.
  if (aDescriptor == nullptr) return;
  zvsrCheckSubEngineDescriptor<EzvBaseRecordCompressionEngineException>(
      &zvClassInfo, aDescriptor->RecordCompressionEngine(), u"RecordCompression", aDescriptor);
}

// Writes nothing to aTarget; the size 0 tells the caller that there is no compressed form to
// store.
uint16_t TzvNullRecordCompressionEngine::CompressRecord(const void* /*aSource*/, void* /*aTarget*/) {
  return 0;
}

void TzvNullRecordCompressionEngine::DecompressRecord(const void* /*aSource*/, uint16_t /*aSize*/, void* /*aTarget*/) {
  // CompressRecord never yields data to unpack, so a call here is an error; returning quietly
  // would leave aTarget unfilled.
  throw EzvNullRecordCompressionEngineException(zvrcCapabilityNotSupported, u"%s is not supported by %s",
                                                {u"DecompressRecord", ClassName()});
}
