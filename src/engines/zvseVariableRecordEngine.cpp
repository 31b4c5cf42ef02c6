/*
 * Stores record images as heap segments of varying length: flags first, then the compressed image,
 * or the raw one when compression yields nothing. Adding encodes, allocates a segment and raises
 * the count in the header section. The reference names the home segment and outlives updates: a
 * record that outgrows its block moves and leaves a forwarder there, which reads follow for one
 * hop. Walks go along the block chain kept by the header handler and skip moved segments. The
 * versioned form puts a layout version in the flags, and decoding lifts older images to the
 * current fields.
 */
#include "zvseVariableRecordEngine.h"

#include <algorithm>
#include <cstring>

#include "zvllConst.h"
#include "zvsdDataDictionary.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdFileDescriptor.h"
#include "zvsdFilterEngine.h"
#include "zvsdStorageEngineDescriptors.h"
#include "zvseFileHeader.h"
#include "zvseRecordCompression.h"
#include "zvsrRequestDeadline.h"

namespace {

// Header section fields.
constexpr uint8_t zvcVariableSectionSize = 24;
// Four 32-bit values fill bytes 0 to 15 of the 24-byte section; the rest is zeroed at creation and
// not used here. These offsets are part of the stored format, so moving one makes existing files
// unreadable.
constexpr uint32_t vrhRecordCount = 0, vrhFirstHeapBlock = 4, vrhLastHeapBlock = 8, vrhFirstManagementBlock = 12;
// Heap data block chain links.
constexpr uint32_t rhbNextBlock = 16, rhbPrevBlock = 20;
// The two chain links end exactly here: the previous link starts at 20 and takes 4 bytes. A
// further link field would need a larger header, which shifts the segments of existing blocks.
constexpr uint16_t zvcVariableBlockHeaderSize = 24;
// Flag bits (the same in the byte and in the versioned word).
constexpr uint16_t vdfReferenced = 1, vdfRaw = 2, vdfReference = 4, vdfPadded = 8;
// The largest record: a 64 KB segment less the flags, the heap's own bytes and the forwarding reserve.
constexpr int32_t zvcVariableMaxRecordLength = 65531;
// Bytes a block needs besides the record (block header, heap bookkeeping, flags).
constexpr int64_t zvcVariableBlockReserve = 25;

// A reference holds the block number in its upper 32 bits and the segment in its lower 32: block
// 5, segment 3 gives 5 x 4294967296 + 3 = 21474836483. Block 0 stands for no reference, which is
// how a failed allocation is recognised below.
TzvHeapRef VariableRef(TzvBlockNumber aBlock, uint32_t aSegment) {
  return (TzvHeapRef(aBlock) << 32) | aSegment;
}
TzvBlockNumber VariableBlockOf(TzvHeapRef aRef) {
  // The shift is done unsigned, so that a block number with its top bit set is not mixed with sign
  // bits.
  return static_cast<TzvBlockNumber>(uint64_t(aRef) >> 32);
}
uint32_t VariableSegmentOf(TzvHeapRef aRef) {
  return static_cast<uint32_t>(uint64_t(aRef) & 0xFFFFFFFFu);
}
// An inactive filter counts as none, so the walks need not decode records for it.
bool VariableUseFilter(TzvBaseFilterEngine* aFilter) {
  return aFilter != nullptr && aFilter->Active();
}
// Reads the lowest byte first whatever the machine's byte order, the mirror of VariablePut64:
// bytes 02 01 followed by six zeros give 0x0102. Going byte by byte also removes the need for an
// aligned address inside a segment.
uint64_t VariableGet64(const uint8_t* aData) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i)
    v = (v << 8) | aData[i];
  return v;
}
void VariablePut64(uint8_t* aData, uint64_t aValue) {
  for (int i = 0; i < 8; ++i)
    aData[i] = static_cast<uint8_t>(aValue >> (8 * i));
}
// Folds the letters A to Z alone; other characters must match exactly, so the result does not
// depend on a locale.
bool VariableSameText(const TzvString& a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'A' && x <= u'Z') x = char16_t(x - u'A' + u'a');
    if (y >= u'A' && y <= u'Z') y = char16_t(y - u'A' + u'a');
    if (x != y) return false;
  }
  return true;
}

// Needs a record descriptor that sits below a table descriptor, since the parent found is used at
// once. The versioned constructor calls it while preparing the base's arguments, before Init has
// checked the descriptor.
TzvFieldsDescriptor* VariableFieldsOf(TzvBaseRecordDescriptor* aDescriptor) {
  auto* table =
      static_cast<TzvBaseTableDescriptor*>(aDescriptor->GetParentOfType(&TzvBaseTableDescriptor::zvClassInfo));
  return table->FieldsDescriptor();
}

// A pool buffer for one walk, given back when the walk ends.
class TVariableWalkBuffer {
public:
  explicit TVariableWalkBuffer(const TzvMemoryPool& aPool) : fPool(aPool) {}
  ~TVariableWalkBuffer() {
    if (fBuffer != nullptr) fPool.DisposeDirect(fBuffer);
  }
  // The destructor gives the buffer back to the pool, so a copy would give it back twice.
  TVariableWalkBuffer(const TVariableWalkBuffer&) = delete;
  TVariableWalkBuffer& operator=(const TVariableWalkBuffer&) = delete;
  // The pool is asked on the first call alone and later calls return the same buffer, so a walk
  // that decodes nothing takes nothing from the pool.
  uint8_t* Get() {
    if (fBuffer == nullptr) fBuffer = static_cast<uint8_t*>(fPool.Alloc());
    return fBuffer;
  }
  // Tells whether a buffer was taken without taking one; the walk's clean-up compares the caller's
  // pointer with it.
  uint8_t* Peek() const noexcept { return fBuffer; }

private:
  const TzvMemoryPool& fPool;
  uint8_t* fBuffer = nullptr;
};

// Counts segments for the deadline check of long walks.
struct TVariableDeadline {
  uint32_t Segments = 0;
  void Segment() {
    // The check falls on segments 2, 1002, 2002 and so on. A walk that stops at its first segment
    // skips it, and a long one pays for it once in a thousand segments.
    if (++Segments % 1000 == 2) zvCheckRemainingTime();
  }
};

} // namespace

ZV_DEFINE_CLASSINFO(TzvVariableRecordEngine, TzvBaseRecordEngine::TClassInfo,
                    (u"TzvVariableRecordEngine", &TzvBaseRecordEngine::zvClassInfo, &TzvVariableRecordEngine::Make,
                     &TzvVariableRecordEngine::CheckValidDescriptor));
ZV_DEFINE_CLASSINFO(TzvVariableVersionedRecordEngine, TzvBaseRecordEngine::TClassInfo,
                    (u"TzvVariableVersionedRecordEngine", &TzvVariableRecordEngine::zvClassInfo,
                     &TzvVariableVersionedRecordEngine::Make, &TzvVariableVersionedRecordEngine::CheckValidDescriptor));

// ---- header handler ------------------------------------------------------------------------------------------------

namespace {

// Reports a chain whose links contradict each other. Block 0 is passed when the contradiction lies
// in the header section and no block can be named; the file name stays empty while the handler has
// no engine.
[[noreturn]] void VariableChainDamaged(TzvHeapHeaderHandler* aHandler, TzvBlockNumber aBlock) {
  TzvBlockAccess* file = aHandler->hhhEngine != nullptr ? aHandler->hhhEngine->DataFile() : nullptr;
  throw EzvVariableRecordEngineException(zvrcNotHeapBlock,
                                         u"Block just read from file is not a valid heap block [%s, block %d]",
                                         {file != nullptr ? file->fiName() : TzvString(), int64_t(aBlock)});
}

} // namespace

// Appends the block at the tail, so the chain runs in the order of linking. With a chain 3, 7 and
// new block 9, block 7 gets next 9, block 9 gets previous 7 and next 0, and the header's last
// becomes 9. The header must be held for writing, as its section is changed in place.
void TzvVariableRecordHeapHeaderHandler::LinkHeapBlock(TzvBaseTransaction* aTrans, TzvBaseFileHeaderAccess* aHeader,
                                                       PzvBlock aBlock) {
  uint8_t* section = aHeader->Header + rhhhHeaderSection;
  const TzvBlockNumber n = zvBlockThisBlock(aBlock);
  const TzvBlockNumber last = zvseGet32(section, vrhLastHeapBlock);
  if (last != 0) {
    TzvBlockGuard prev;
    prev.Block = hhhEngine->ReadBlockHeap(aTrans, last, true, prev.Method);
    // The tail must have no successor. Overwriting a link found here would cut off the blocks
    // behind it, so the chain is reported as damaged instead.
    if (zvseGet32(prev.Block, rhbNextBlock) != 0) VariableChainDamaged(this, last);
    zvsePut32(prev.Block, rhbNextBlock, n);
  } else {
    // Without a last block there must be no first one either: both ends are 0 or neither is.
    if (zvseGet32(section, vrhFirstHeapBlock) != 0) VariableChainDamaged(this, 0);
    zvsePut32(section, vrhFirstHeapBlock, n);
  }
  zvsePut32(aBlock, rhbNextBlock, 0);
  zvsePut32(aBlock, rhbPrevBlock, last);
  zvsePut32(section, vrhLastHeapBlock, n);
}

// Takes the block out by joining its neighbours, with the header's first or last standing in for a
// missing one. In a chain 3, 7, 9, removing 7 gives 3 the next link 9 and 9 the previous link 3;
// removing 3 instead makes 7 the header's first. Each link is checked to point back at the block
// before it is replaced.
void TzvVariableRecordHeapHeaderHandler::UnlinkHeapBlock(TzvBaseTransaction* aTrans, TzvBaseFileHeaderAccess* aHeader,
                                                         PzvBlock aBlock) {
  uint8_t* section = aHeader->Header + rhhhHeaderSection;
  const TzvBlockNumber n = zvBlockThisBlock(aBlock);
  const TzvBlockNumber next = zvseGet32(aBlock, rhbNextBlock);
  const TzvBlockNumber prev = zvseGet32(aBlock, rhbPrevBlock);
  // A block linked to itself would be fetched a second time as its own neighbour below, and its
  // links would be changed while it is being removed.
  if (next == n || prev == n) VariableChainDamaged(this, n);
  if (prev != 0) {
    TzvBlockGuard held;
    held.Block = hhhEngine->ReadBlockHeap(aTrans, prev, true, held.Method);
    if (zvseGet32(held.Block, rhbNextBlock) != n) VariableChainDamaged(this, prev);
    zvsePut32(held.Block, rhbNextBlock, next);
  } else {
    if (zvseGet32(section, vrhFirstHeapBlock) != n) VariableChainDamaged(this, n);
    zvsePut32(section, vrhFirstHeapBlock, next);
  }
  if (next != 0) {
    TzvBlockGuard held;
    held.Block = hhhEngine->ReadBlockHeap(aTrans, next, true, held.Method);
    if (zvseGet32(held.Block, rhbPrevBlock) != n) VariableChainDamaged(this, next);
    zvsePut32(held.Block, rhbPrevBlock, prev);
  } else {
    if (zvseGet32(section, vrhLastHeapBlock) != n) VariableChainDamaged(this, n);
    zvsePut32(section, vrhLastHeapBlock, prev);
  }
  // Cleared last, after both neighbours have taken over the old values, so the detached block no
  // longer points into the chain.
  zvsePut32(aBlock, rhbNextBlock, 0);
  zvsePut32(aBlock, rhbPrevBlock, 0);
}

uint16_t TzvVariableRecordHeapHeaderHandler::GetBlockHeaderSize() {
  return zvcVariableBlockHeaderSize;
}

TzvBlockNumber TzvVariableRecordHeapHeaderHandler::GetFirstManagementBlock(TzvBaseFileHeaderAccess* aHeader) {
  return zvseGet32(aHeader->Header + rhhhHeaderSection, vrhFirstManagementBlock);
}

void TzvVariableRecordHeapHeaderHandler::SetFirstManagementBlock(TzvBaseFileHeaderAccess* aHeader,
                                                                 TzvBlockNumber aBlockNumber) {
  zvsePut32(aHeader->Header + rhhhHeaderSection, vrhFirstManagementBlock, aBlockNumber);
}

// ---- layout versions -----------------------------------------------------------------------------------------------

TzvVariableVersionedLayout::TzvVariableVersionedLayout(TzvFieldsDescriptor* aFields) {
  // The version is the number of fields appended after the original ones, and one entry is kept
  // per version. With original field lengths 4, 4, 2 and appended lengths 8 and 1, the current
  // version is 2 and there are entries for 0, 1 and 2.
  reFieldCount = aFields->FieldCount();
  reOriginalFieldCount = aFields->OriginalFieldCount();
  if (reOriginalFieldCount < 1 || reOriginalFieldCount > reFieldCount)
    throw ERangeError(zvFormat(u"Original field count %d is outside 1 .. %d", {reOriginalFieldCount, reFieldCount}));
  // The version is stored in the upper byte of the 16-bit flags, which limits it to 255.
  if (reFieldCount - reOriginalFieldCount > 255)
    throw ERangeError(zvFormat(u"%d appended fields are more than 255", {reFieldCount - reOriginalFieldCount}));
  reCurrentVersion = static_cast<uint8_t>(reFieldCount - reOriginalFieldCount);
  reFieldInfos.resize(size_t(reCurrentVersion) + 1);
  uint32_t sum = 0;
  for (int32_t i = 0; i < reFieldCount; ++i) {
    sum += uint32_t(aFields->FieldDescriptor(i)->Length());
    if (i < reOriginalFieldCount - 1) continue;
    TzvVariableVersionedRecordEngineFieldInfo& e = reFieldInfos[size_t(i - (reOriginalFieldCount - 1))];
    // An image is the fields, then the null bitmap at the next multiple of 4, in whole 32-bit
    // words. For lengths 4, 4, 2, 8, 1 with three original fields, version 0 has 10 field bytes
    // and its bitmap at 12; version 1 has 18 and 20; version 2 has 19 and 20. Each bitmap is 4
    // bytes there, as 32 fields fit in one word.
    e.fiFieldsLength = sum;
    e.fiNullBitsOffset = (sum + 3) & ~3u;
    e.fiNullBitsSize = uint32_t((i + 1 + 31) / 32) * 4;
  }
  // The bytes to clear run from the end of the old fields to the current bitmap. In the example
  // that is 20 - 10 = 10 for version 0 and 20 - 18 = 2 for version 1. The current version's entry
  // is left out, since its images need no change.
  reCurrentNullBitsOffset = reFieldInfos.back().fiNullBitsOffset;
  for (size_t v = 0; v + 1 < reFieldInfos.size(); ++v)
    reFieldInfos[v].fiClearBytesCount = reCurrentNullBitsOffset - reFieldInfos[v].fiFieldsLength;
}

uint32_t TzvVariableVersionedLayout::RecordLengthOf(uint8_t aVersion) const {
  // The checked access raises on a version without an entry. For the example's version 0 the
  // length is 12 + 4 = 16.
  const TzvVariableVersionedRecordEngineFieldInfo& e = reFieldInfos.at(aVersion);
  return e.fiNullBitsOffset + e.fiNullBitsSize;
}

// Turns an older image into the current one in place, so aRecord must have room for the full
// current record. In the example, version 0 has its bitmap copied from 12 to 20, then bytes 10 to
// 19 cleared, then bits 3 and 4 set to mark the two appended fields null. An image of the current
// version is left as it is.
void TzvVariableVersionedLayout::Upgrade(uint8_t* aRecord, uint8_t aVersion) const {
  if (aVersion >= reCurrentVersion) return;
  const TzvVariableVersionedRecordEngineFieldInfo& e = reFieldInfos[aVersion];
  // The bitmap must move before the clearing, because the cleared range can cover its old place.
  // The two places may overlap when little was appended, hence a move that allows for it.
  std::memmove(aRecord + reCurrentNullBitsOffset, aRecord + e.fiNullBitsOffset, e.fiNullBitsSize);
  std::memset(aRecord + e.fiFieldsLength, 0, e.fiClearBytesCount);
  uint8_t* bitmap = aRecord + reCurrentNullBitsOffset;
  for (int32_t f = reOriginalFieldCount + aVersion; f < reFieldCount; ++f)
    bitmap[f >> 3] = static_cast<uint8_t>(bitmap[f >> 3] | (1u << (f & 7)));
}

// ---- segment forms -------------------------------------------------------------------------------------------------

TzvVariableSegmentCodec::TzvVariableSegmentCodec(uint16_t aRecordLength, TzvBaseRecordCompressionEngine* aCompression,
                                                 const TzvVariableVersionedLayout* aLayout) noexcept
    : fRecordLength(aRecordLength), fFlagsSize(aLayout != nullptr ? 2 : 1), fMinPayload(aLayout != nullptr ? 10 : 9),
      fCompression(aCompression), fLayout(aLayout) {}

uint16_t TzvVariableSegmentCodec::FlagsOf(const uint8_t* aSegment) const noexcept {
  return fFlagsSize == 1 ? aSegment[0] : zvseGet16(aSegment, 0);
}

TzvVariableSegmentCodec::TResult TzvVariableSegmentCodec::Decode(const uint8_t* aSegment, uint16_t aSize,
                                                                 uint8_t* aTarget) const {
  // A record segment has at least 1 + 9 = 10 bytes, or 2 + 10 = 12 with versions. This check also
  // guarantees that the last payload byte, read below as the padding count, exists.
  if (aSize < fFlagsSize + fMinPayload) return TResult::Damaged;
  const uint16_t flags = FlagsOf(aSegment);
  // Forwarders must be resolved by the caller: their payload is a reference, not an image.
  if (flags & vdfReference) return TResult::Damaged;
  const uint8_t* payload = aSegment + fFlagsSize;
  const uint32_t size = aSize - fFlagsSize;
  uint8_t version = 0;
  if (fLayout != nullptr) {
    // Versions above the current one have no layout entry, so they are turned away before the
    // table is used and get a result of their own, which the engine reports differently from
    // damage.
    version = static_cast<uint8_t>(flags >> 8);
    if (version > fLayout->CurrentVersion()) return TResult::VersionAbove;
  }
  // The image length of the stored version: the record length for the current one.
  const bool older = fLayout != nullptr && version < fLayout->CurrentVersion();
  const uint32_t length = older ? fLayout->RecordLengthOf(version) : fRecordLength;
  // A raw payload may be longer than the image because of padding, so the copy is capped at the
  // record length. A 6-byte record padded to 9 bytes gives back 6. The cap also keeps the copy
  // within the target.
  if (flags & vdfRaw) {
    if (size < length) return TResult::Damaged;
    std::memcpy(aTarget, payload, std::min<uint32_t>(size, fRecordLength));
  } else {
    uint32_t compressed = size;
    if (flags & vdfPadded) {
      // The last byte of a padded payload holds the number of padding bytes, itself included. A
      // 9-byte payload ending in 5 therefore has 4 compressed bytes. Zero or more than the minimum
      // payload cannot come from Encode and counts as damage.
      const uint32_t padding = payload[size - 1];
      if (padding == 0 || padding > fMinPayload) return TResult::Damaged;
      compressed -= padding;
    }
    auto* compressor = dynamic_cast<TzvCompressorRecordCompressionEngine*>(fCompression);
    // An older image can be shorter than today's record, so its own length is handed to the
    // decompressor; the plain call has no parameter for it.
    if (older && compressor != nullptr)
      compressor->DecompressRecordAs(payload, static_cast<uint16_t>(compressed), aTarget, length);
    else
      fCompression->DecompressRecord(payload, static_cast<uint16_t>(compressed), aTarget);
  }
  // Must come after the whole image is in the target, since it shifts the bitmap and clears bytes
  // inside it.
  if (fLayout != nullptr) fLayout->Upgrade(aTarget, version);
  return TResult::Decoded;
}

// ---- engine --------------------------------------------------------------------------------------------------------

TzvVariableRecordEngine::TzvVariableRecordEngine(TzvBaseRecordDescriptor* aDescriptor,
                                                 const TzvBlockAccessList& aFiles, TzvBaseTransaction* aTrans)
    : TzvBaseRecordEngine(aDescriptor, aFiles, aTrans) {
  Init(aDescriptor, aTrans);
}

TzvVariableRecordEngine::TzvVariableRecordEngine(TzvBaseRecordDescriptor* aDescriptor,
                                                 const TzvBlockAccessList& aFiles, TzvBaseTransaction* aTrans,
                                                 std::unique_ptr<TzvVariableVersionedLayout> aLayout)
    : TzvBaseRecordEngine(aDescriptor, aFiles, aTrans), reFlagsSize(2), reMinPayload(10),
      reLayout(std::move(aLayout)) {
  // The initialisers above must have set the 2-byte flags, the minimum payload of 10 and the
  // layout before this runs: Init sizes its buffers from them and picks the header handler by the
  // layout. The two sizes must also match those the segment codec derives from the layout.
  Init(aDescriptor, aTrans);
}

// Shared by both constructors. A transaction means the table is being created and its header
// section is added and zeroed; without one the existing section is looked up and left unchanged.
// The section must be known before the heap engine is built, because the header handler takes its
// offset.
void TzvVariableRecordEngine::Init(TzvBaseRecordDescriptor* aDescriptor, TzvBaseTransaction* aTrans) {
  auto* descriptor = dynamic_cast<TzvHeapRecordDescriptor*>(aDescriptor);
  if (descriptor == nullptr) Raise(zvrcInvalidDescriptor, u"TzvHeapRecordDescriptor is required", {});
  if (breRecordLength > zvcVariableMaxRecordLength)
    throw ERangeError(zvFormat(u"Record length %d is above %d", {int32_t(breRecordLength), zvcVariableMaxRecordLength}));
  if (descriptor->HeapDescriptor() == nullptr) Raise(zvrcInvalidDescriptor, u"A HeapDescriptor is required", {});
  // Must hold at least the minimum payload even for a tiny record, since Encode writes the padding
  // count at that payload's last byte.
  reRecordBuffer.assign(std::max<size_t>(size_t(breRecordLength) + 4, reMinPayload), 0);
  if (breRecordLength < reMinPayload) {
    // A raw record of 6 bytes with a minimum payload of 9 gets 3 zero bytes behind it. The length
    // is fixed per table, so the padding is worked out once.
    reRawPaddingSize = reMinPayload - breRecordLength;
    reRawPadding.assign(reRawPaddingSize, 0);
  }
  const std::string name(aDescriptor->HeaderSection().data(), aDescriptor->HeaderSection().size());
  {
    std::unique_ptr<TzvBaseFileHeaderAccess> header(breDataFile->HeaderAccess(aTrans, aTrans != nullptr));
    reHeaderSection = header->RegisterHeaderSection(name, zvcVariableSectionSize, aTrans != nullptr, false);
    if (aTrans != nullptr) std::memset(header->Header + reHeaderSection, 0, zvcVariableSectionSize);
  }
  // The heap's name is looked up first, so that the handler is handed over only to a heap that gets built.
  TzvBaseHeapEngine::CheckValidBaseFromDescriptor(descriptor->HeapDescriptor());
  TzvHeapHeaderHandler* handler = reLayout ? new TzvVariableVersionedRecordHeapHeaderHandler(reHeaderSection)
                                           : new TzvVariableRecordHeapHeaderHandler(reHeaderSection);
  reHeapEngine = TzvBaseHeapEngine::CreateEngine(descriptor->HeapDescriptor(), breDataFile, handler);
  // When a constructor throws, the object's destructor does not run, so the heap engine already
  // held by a raw pointer has to be freed here.
  try {
    reCompressionEngine =
        TzvBaseRecordCompressionEngine::CreateEngine(descriptor->RecordCompressionDescriptor(), bseTableVersion);
  } catch (...) {
    Release();
    throw;
  }
}

// Serves both the destructor and a failed Init. The null checks allow for engines not yet built,
// and resetting the pointers makes a second call do nothing.
void TzvVariableRecordEngine::Release() noexcept {
  if (reCompressionEngine != nullptr) reCompressionEngine->Free();
  reCompressionEngine = nullptr;
  if (reHeapEngine != nullptr) reHeapEngine->Free();
  reHeapEngine = nullptr;
}

TzvVariableRecordEngine::~TzvVariableRecordEngine() {
  Release();
}

TzvBaseRecordEngine* TzvVariableRecordEngine::Make(TzvBaseRecordDescriptor* aDescriptor,
                                                   const TzvBlockAccessList& aFiles, TzvBaseTransaction* aTrans) {
  return new TzvVariableRecordEngine(aDescriptor, aFiles, aTrans);
}

void TzvVariableRecordEngine::Raise(TzvResult aCode, std::u16string_view aText,
                                    std::initializer_list<TzvFormatArg> aArgs) const {
  // The layout tells the two engines apart, so shared code raises the exception class that belongs
  // to the engine in use.
  if (reLayout) throw EzvVariableVersionedRecordEngineException(aCode, aText, aArgs);
  throw EzvVariableRecordEngineException(aCode, aText, aArgs);
}

void TzvVariableRecordEngine::CheckValidDescriptor(TzvObject* aDescriptor) {
  CheckDescriptor(aDescriptor, false);
}

// Besides checking, this can change the descriptor: it raises the block size of the record's file
// until a full raw record fits. A descriptor that is no table, or has no record descriptor, passes
// without an error, and the block size step is left out when fields or dictionary are absent.
void TzvVariableRecordEngine::CheckDescriptor(TzvObject* aDescriptor, bool aVersioned) {
  auto* table = dynamic_cast<TzvBaseTableDescriptor*>(aDescriptor);
  if (table == nullptr || table->RecordDescriptor() == nullptr) return;
  const auto fail = [aVersioned](std::u16string_view aText) {
    if (aVersioned) throw EzvVariableVersionedRecordEngineException(zvrcInvalidDescriptor, TzvString(aText));
    throw EzvVariableRecordEngineException(zvrcInvalidDescriptor, TzvString(aText));
  };
  auto* record = dynamic_cast<TzvHeapRecordDescriptor*>(table->RecordDescriptor());
  if (record == nullptr)
    fail(aVersioned ? u"Record descriptor must be a TzvHeapRecordDescriptor"
                    : u"Record descriptor must be a TzvHeapRecordDescriptor is required");
  if (record->HeapDescriptor() == nullptr) fail(u"A HeapDescriptor is required");
  TzvBaseHeapEngine::CheckValidBaseFromDescriptor(record->HeapDescriptor());
  if (aVersioned) {
    TzvBaseRecordCompressionDescriptor* compression = record->RecordCompressionDescriptor();
    if (compression == nullptr) fail(u"A RecordCompressionDescriptor is required");
    if (!VariableSameText(compression->RecordCompressionEngine(), u"Compressor"))
      fail(u"Only \"Compressor\" RecordCompressionEngine is supported");
  }
  if (table->FieldsDescriptor() == nullptr) return;
  auto* dd = dynamic_cast<TzvDataDictionary*>(table);
  TzvPersistent* parent = nullptr;
  // The table may be nested inside a data dictionary instead of being one itself; block sizes and
  // files are known to the dictionary, so the enclosing one is searched for.
  if (dd == nullptr && table->FindParentOfType(&TzvDataDictionary::zvClassInfo, parent))
    dd = dynamic_cast<TzvDataDictionary*>(parent);
  if (dd == nullptr) return;
  // Looks for the first size code, going upwards, whose usable bytes hold the record plus 25. A
  // record of 5000 bytes needs 5025. The uncompressed length counts, because a record that does
  // not compress is stored raw.
  const int64_t length = table->FieldsDescriptor()->RecordLength();
  int32_t found = -1;
  for (int32_t code = 0; code <= static_cast<int32_t>(TzvBlockSize::zvbs64k) && found < 0; ++code)
    if (int64_t(dd->UsableBlockSize(static_cast<TzvBlockSizeAll>(code))) >= length + zvcVariableBlockReserve)
      found = code;
  if (found < 0) {
    if (aVersioned) throw EzvVariableVersionedRecordEngineException(zvrcMaxRecordSizeExceeded);
    throw EzvVariableRecordEngineException(zvrcMaxRecordSizeExceeded);
  }
  TzvFilesDescriptor* files = dd->FilesDescriptor();
  const int32_t number = record->FileNumber();
  if (files == nullptr || number < 0 || number >= files->FileCount()) return;
  TzvFileDescriptor* file = files->FileDescriptor(number);
  // The size is raised but not lowered, so a larger block size chosen for the file stays.
  if (static_cast<int32_t>(file->BlockSize()) < found) file->SetBlockSize(static_cast<TzvBlockSize>(found));
}

// The reference has 32 bits for the segment, but the block heap uses the part given by its mask;
// its calls must get the masked number.
TzvSegmentRef TzvVariableRecordEngine::SegmentNumber(TzvHeapRef aRef) const noexcept {
  return VariableSegmentOf(aRef) & reHeapEngine->BlockHeapEngine()->SegmentRefMask();
}

uint16_t TzvVariableRecordEngine::FlagsOf(const uint8_t* aSegment) const noexcept {
  return reFlagsSize == 1 ? aSegment[0] : zvseGet16(aSegment, 0);
}

void TzvVariableRecordEngine::PutFlags(uint8_t* aSegment, uint16_t aFlags) const noexcept {
  if (reFlagsSize == 1)
    aSegment[0] = static_cast<uint8_t>(aFlags);
  else
    zvsePut16(aSegment, 0, aFlags);
}

void TzvVariableRecordEngine::RaiseDamaged(TzvHeapRef aRef) const {
  Raise(zvrcNotHeapBlock, u"Block just read from file is not a valid heap block [%s, block %d]",
        {breDataFile->fiName(), int64_t(VariableBlockOf(aRef))});
}

void TzvVariableRecordEngine::RaiseMovedRef() const {
  Raise(zvrcInvalidRecordReference, u"Record reference number is invalid", {});
}

// Produces flags, payload and padding for one segment. The payload points either into the engine's
// shared buffer or at the caller's record, so it must be written out before the next Encode and
// while the record is unchanged. A compressor result of 0 selects the raw form.
void TzvVariableRecordEngine::Encode(const void* aRecord, TEncoded& aOut) {
  aOut.Flags = reLayout ? reLayout->CurrentVersionFlags() : 0;
  aOut.PaddingSize = 0;
  uint32_t n = reCompressionEngine->CompressRecord(aRecord, reRecordBuffer.data());
  if (n > 0) {
    // A result of 4 bytes with a minimum of 9 is stored as 9 bytes with the count 5 in the last
    // one. The bytes between carry no meaning and are not cleared.
    if (n < reMinPayload) {
      aOut.Flags |= vdfPadded;
      reRecordBuffer[reMinPayload - 1] = static_cast<uint8_t>(reMinPayload - n);
      n = reMinPayload;
    }
    aOut.Payload = reRecordBuffer.data();
    aOut.PayloadSize = n;
    return;
  }
  aOut.Flags |= vdfRaw;
  aOut.Payload = static_cast<const uint8_t*>(aRecord);
  aOut.PayloadSize = breRecordLength;
  if (reRawPaddingSize > 0) {
    aOut.Flags |= vdfPadded;
    aOut.PaddingSize = reRawPaddingSize;
  }
}

void TzvVariableRecordEngine::Decode(const uint8_t* aSegment, uint16_t aSize, uint8_t* aTarget,
                                     TzvHeapRef aRef) const {
  const TzvVariableSegmentCodec codec(breRecordLength, reCompressionEngine, reLayout.get());
  switch (codec.Decode(aSegment, aSize, aTarget)) {
  case TzvVariableSegmentCodec::TResult::Decoded:
    return;
  case TzvVariableSegmentCodec::TResult::Damaged:
    RaiseDamaged(aRef);
  case TzvVariableSegmentCodec::TResult::VersionAbove:
    Raise(zvrcIncompatibleStream, u"Damaged compressed data: record version %d is above the table's %d",
          {int64_t(FlagsOf(aSegment) >> 8), int64_t(reLayout->CurrentVersion())});
  }
}

// Accepts a forwarder in its exact form: flags equal to the reference bit with no version or other
// bits, and 8 bytes of reference, so 9 bytes in total or 10 with versions. A target equal to the
// forwarder itself or in block 0 is damage.
TzvHeapRef TzvVariableRecordEngine::ForwardTarget(const uint8_t* aSegment, uint16_t aSize, TzvHeapRef aRef) const {
  if (aSize != reFlagsSize + 8 || FlagsOf(aSegment) != vdfReference) RaiseDamaged(aRef);
  const TzvHeapRef target = static_cast<TzvHeapRef>(VariableGet64(aSegment + reFlagsSize));
  if (target == aRef || VariableBlockOf(target) == 0) RaiseDamaged(aRef);
  return target;
}

// Reads a record by its home reference. A null target fetches and checks the segments without
// decoding. The reference field is filled from aRef even when the data came from a moved segment,
// so the caller keeps seeing the home reference.
void TzvVariableRecordEngine::ReadInto(TzvBaseTransaction* aTrans, TzvRefNr aRef, uint8_t* aTarget) {
  TzvBlockGuard held;
  uint16_t size = 0;
  const uint8_t* segment = reHeapEngine->GetSegment(aTrans, aRef, false, size, held.Block, held.Method);
  if (size < reFlagsSize) RaiseDamaged(aRef);
  const uint16_t flags = FlagsOf(segment);
  // A moved segment belongs to its home forwarder and must not be addressed directly; a reference
  // to one is refused as invalid.
  if (flags & vdfReferenced) RaiseMovedRef();
  if (flags & vdfReference) {
    const TzvHeapRef target = ForwardTarget(segment, size, aRef);
    // The target has been copied out of the segment by now. The guard is reused for the second
    // block, and the segment pointer into the first one must not be used after the release.
    held.Release();
    segment = reHeapEngine->GetSegment(aTrans, target, false, size, held.Block, held.Method);
    // Exactly one hop: the target is a moved record, never another forwarder.
    if (size < reFlagsSize || (FlagsOf(segment) & (vdfReferenced | vdfReference)) != vdfReferenced)
      RaiseDamaged(target);
    if (aTarget != nullptr) Decode(segment, size, aTarget, target);
  } else if (aTarget != nullptr) {
    Decode(segment, size, aTarget, aRef);
  }
  if (aTarget != nullptr) SetRefNrField(aTarget, aRef);
}

// Frees the data segment behind a forwarder. The flags are checked first, so that a damaged
// forwarder cannot free a home record.
void TzvVariableRecordEngine::FreeMoved(TzvBaseTransaction* aTrans, TzvHeapRef aTarget) {
  TzvBlockGuard held;
  uint16_t size = 0;
  const uint8_t* segment = reHeapEngine->GetSegment(aTrans, aTarget, true, size, held.Block, held.Method);
  if (size < reFlagsSize || (FlagsOf(segment) & (vdfReferenced | vdfReference)) != vdfReferenced)
    RaiseDamaged(aTarget);
  reHeapEngine->BlockHeapEngine()->FreeSegment(held.Block, SegmentNumber(aTarget));
}

TzvBlockNumber TzvVariableRecordEngine::ChainEnd(TzvBaseTransaction* aTrans, bool aLast) const {
  std::unique_ptr<TzvBaseFileHeaderAccess> header(breDataFile->HeaderAccess(aTrans, false));
  return zvseGet32(header->Header + reHeaderSection, aLast ? vrhLastHeapBlock : vrhFirstHeapBlock);
}

void TzvVariableRecordEngine::AddToCount(TzvBaseTransaction* aTrans, int32_t aDelta) {
  std::unique_ptr<TzvBaseFileHeaderAccess> header(breDataFile->HeaderAccess(aTrans, true));
  uint8_t* section = header->Header + reHeaderSection;
  const uint32_t count = zvseGet32(section, vrhRecordCount);
  // The addition below relies on unsigned wrap-around: 5 + 4294967295 gives 4. From 0 it would
  // wrap to the largest count, so a decrease at 0 is reported as a corrupt header.
  if (aDelta < 0 && count == 0) throw EzvVariableRecordEngineException(zvrcCorruptHeader);
  zvsePut32(section, vrhRecordCount, count + uint32_t(aDelta));
}

void TzvVariableRecordEngine::AddRecord(TzvBaseTransaction* aTrans, TzvRefNr& aRefNr, const void* aRecData) {
  TEncoded e;
  Encode(aRecData, e);
  uint8_t flags[2];
  PutFlags(flags, e.Flags);
  // Flags, payload and padding are joined by the heap into one segment; the padding part has
  // length 0 unless a short record is stored raw.
  const TzvHeapRef ref =
      reHeapEngine->AllocSegment(aTrans, {flags, e.Payload, reRawPadding.data()},
                                 {uint16_t(reFlagsSize), uint16_t(e.PayloadSize), uint16_t(e.PaddingSize)});
  if (VariableBlockOf(ref) == 0) Raise(zvrcMaxRecordSizeExceeded, u"Maximum record size has been exceeded", {});
  aRefNr = ref;
  // The reference exists only after the allocation, so the stored image was encoded without it.
  // Readers fill the field in again after decoding. Note that the caller's record is written to
  // despite its const parameter.
  SetRefNrField(const_cast<void*>(aRecData), aRefNr);
  AddToCount(aTrans, 1);
}

void TzvVariableRecordEngine::DeleteRecord(TzvBaseTransaction* aTrans, TzvRefNr aRefNr) {
  {
    TzvBlockGuard held;
    uint16_t size = 0;
    const uint8_t* segment = reHeapEngine->GetSegment(aTrans, aRefNr, true, size, held.Block, held.Method);
    if (size < reFlagsSize) RaiseDamaged(aRefNr);
    const uint16_t flags = FlagsOf(segment);
    if (flags & vdfReferenced) RaiseMovedRef();
    // The moved data goes first, while the home segment still tells where it is; once the home
    // segment is freed, that reference is lost.
    if (flags & vdfReference) FreeMoved(aTrans, ForwardTarget(segment, size, aRefNr));
    reHeapEngine->BlockHeapEngine()->FreeSegment(held.Block, SegmentNumber(aRefNr));
  }
  AddToCount(aTrans, -1);
}

void TzvVariableRecordEngine::ReadRecord(TzvBaseTransaction* aTrans, TzvRefNr aRefNr, void* aRecData) {
  ReadInto(aTrans, aRefNr, static_cast<uint8_t*>(aRecData));
}

// Replaces a record while keeping its reference. The old image, if asked for, is decoded first,
// then moved data is freed, and the new image is tried in the home block, so a record that had
// moved comes home when there is room. Otherwise it is stored elsewhere and the home segment
// becomes a forwarder, which keeps the distance at one hop. The record count does not change.
void TzvVariableRecordEngine::UpdateRecord(TzvBaseTransaction* aTrans, TzvRefNr aRefNr, const void* aNewRecord,
                                           const void* aOldRecord) {
  TzvBlockGuard held;
  uint16_t size = 0;
  uint8_t* segment = reHeapEngine->GetSegment(aTrans, aRefNr, true, size, held.Block, held.Method);
  if (size < reFlagsSize) RaiseDamaged(aRefNr);
  const uint16_t oldFlags = FlagsOf(segment);
  if (oldFlags & vdfReferenced) RaiseMovedRef();
  auto* old = static_cast<uint8_t*>(const_cast<void*>(aOldRecord));
  if (oldFlags & vdfReference) {
    const TzvHeapRef target = ForwardTarget(segment, size, aRefNr);
    if (old != nullptr) {
      TzvBlockGuard moved;
      uint16_t movedSize = 0;
      const uint8_t* m = reHeapEngine->GetSegment(aTrans, target, false, movedSize, moved.Block, moved.Method);
      if (movedSize < reFlagsSize || (FlagsOf(m) & (vdfReferenced | vdfReference)) != vdfReferenced)
        RaiseDamaged(target);
      Decode(m, movedSize, old, target);
      SetRefNrField(old, aRefNr);
    }
    FreeMoved(aTrans, target);
  } else if (old != nullptr) {
    // Has to happen before the segment is resized, since the new image overwrites these bytes.
    Decode(segment, size, old, aRefNr);
    SetRefNrField(old, aRefNr);
  }
  SetRefNrField(const_cast<void*>(aNewRecord), aRefNr);
  TEncoded e;
  Encode(aNewRecord, e);
  TzvBaseBlockHeapEngine* blocks = reHeapEngine->BlockHeapEngine();
  const uint32_t segmentNumber = SegmentNumber(aRefNr);
  const uint32_t wanted = reFlagsSize + e.PayloadSize + e.PaddingSize;
  uint8_t* home = blocks->ReAllocSegment(held.Block, static_cast<uint16_t>(wanted), segmentNumber);
  if (home != nullptr) {
    PutFlags(home, e.Flags);
    std::memcpy(home + reFlagsSize, e.Payload, e.PayloadSize);
    return;
  }
  // No room in the home block: the record moves and the home segment becomes its forwarder.
  uint8_t flags[2];
  // The mark makes walks skip this segment and makes direct reads of it fail; the record is
  // reached through its home segment.
  PutFlags(flags, static_cast<uint16_t>(e.Flags | vdfReferenced));
  const TzvHeapRef target =
      reHeapEngine->AllocSegment(aTrans, {flags, e.Payload, reRawPadding.data()},
                                 {uint16_t(reFlagsSize), uint16_t(e.PayloadSize), uint16_t(e.PaddingSize)});
  if (VariableBlockOf(target) == 0) Raise(zvrcMaxRecordSizeExceeded, u"Maximum record size has been exceeded", {});
  // A forwarder needs 9 bytes, or 10 with versions, while a record segment has at least 10 or 12
  // and an old forwarder exactly the needed size. Room is thus there already, and a refusal is
  // treated as damage.
  home = blocks->ReAllocSegment(held.Block, static_cast<uint16_t>(reFlagsSize + 8), segmentNumber);
  if (home == nullptr) RaiseDamaged(aRefNr);
  PutFlags(home, vdfReference);
  VariablePut64(home + reFlagsSize, uint64_t(target));
}

void TzvVariableRecordEngine::GetRecordCount(TzvBaseTransaction* aTrans, uint32_t& aCount) {
  std::unique_ptr<TzvBaseFileHeaderAccess> header(breDataFile->HeaderAccess(aTrans, false));
  aCount = zvseGet32(header->Header + reHeaderSection, vrhRecordCount);
}

// One pass over the chain's blocks and their live home segments, in either direction.
struct TzvVariableRecordEngine::TWalk {
  TzvVariableRecordEngine& Engine;
  TzvBaseTransaction* Trans;
  bool Backward;
  TzvBlockNumber Block = 0;
  uint32_t Segment = 0; // the segment to continue after (backward: before); 0 = block start
  uint32_t Visited = 0;
  bool CheckDeadline = false;
  TzvBlockGuard Held;
  TVariableDeadline Deadline;

  TWalk(TzvVariableRecordEngine& aEngine, TzvBaseTransaction* aTrans, bool aBackward)
      : Engine(aEngine), Trans(aTrans), Backward(aBackward) {}

  // A forward walk begins at the first block before its first segment, a backward one at the last
  // block with the highest segment number, so that the search downwards meets the block's last
  // segment first. An empty chain gives block 0, and Next returns false at once.
  void StartAtEnd() {
    Block = Engine.ChainEnd(Trans, Backward);
    Segment = Backward ? 0xFFFFFFFFu : 0;
  }
  // Places the walk on aRef itself, so the following Next returns its neighbour and not aRef.
  void StartAfter(TzvRefNr aRef) {
    Block = VariableBlockOf(aRef);
    Segment = Engine.SegmentNumber(aRef);
  }
  // The next home segment (moved segments skipped): false at the end of the chain.
  bool Next(TzvHeapRef& aRef, uint8_t*& aData, uint16_t& aSize) {
    TzvBaseBlockHeapEngine* blocks = Engine.reHeapEngine->BlockHeapEngine();
    while (Block != 0) {
      // The block stays held between calls, so the data pointer handed out by one call can still
      // be decoded before the next one.
      if (Held.Block == nullptr) {
        // A chain longer than the file has blocks loops: the stored links are damaged.
        if (Visited++ > Engine.breDataFile->baFile->fiTransUsedBlocks) Engine.RaiseDamaged(VariableRef(Block, 0));
        if (CheckDeadline && Visited > 1) zvCheckRemainingTime();
        Held.Block = Engine.reHeapEngine->ReadBlockHeap(Trans, Block, false, Held.Method);
      }
      for (;;) {
        TzvSegmentRef s = Segment;
        uint8_t* data = Backward ? blocks->GetPrevSegment(Held.Block, s, aSize)
                                 : blocks->GetNextSegment(Held.Block, s, aSize);
        if (data == nullptr) break;
        if (CheckDeadline) Deadline.Segment();
        Segment = s;
        if (aSize < Engine.reFlagsSize) Engine.RaiseDamaged(VariableRef(Block, s));
        // A moved record is met through its forwarder; returning this segment too would deliver
        // the record twice.
        if (Engine.FlagsOf(data) & vdfReferenced) continue;
        aRef = VariableRef(Block, s);
        aData = data;
        return true;
      }
      // The link has to be read before the release, as the block's bytes are not to be touched
      // afterwards.
      const TzvBlockNumber next = zvseGet32(Held.Block, Backward ? rhbPrevBlock : rhbNextBlock);
      Held.Release();
      Block = next;
      Segment = Backward ? 0xFFFFFFFFu : 0;
    }
    return false;
  }
  // Decodes the home segment just found (following its forwarder) into aTarget.
  void Decode(TzvHeapRef aRef, const uint8_t* aData, uint16_t aSize, uint8_t* aTarget) {
    if (Engine.FlagsOf(aData) & vdfReference) {
      const TzvHeapRef target = Engine.ForwardTarget(aData, aSize, aRef);
      // The moved segment gets a guard of its own, so the walk keeps its block and position and
      // the following Next goes on from the home segment.
      TzvBlockGuard moved;
      uint16_t size = 0;
      const uint8_t* m =
          Engine.reHeapEngine->GetSegment(Trans, target, false, size, moved.Block, moved.Method);
      if (size < Engine.reFlagsSize || (Engine.FlagsOf(m) & (vdfReferenced | vdfReference)) != vdfReferenced)
        Engine.RaiseDamaged(target);
      Engine.Decode(m, size, aTarget, target);
    } else {
      Engine.Decode(aData, aSize, aTarget, aRef);
    }
    Engine.SetRefNrField(aTarget, aRef);
  }
};

void TzvVariableRecordEngine::ReadNeighbour(TzvBaseTransaction* aTrans, TzvRefNr aFromRefNr, TzvRefNr& aRefNr,
                                            void* aRecData, bool aBackward) {
  // Set to 0 first and to the found reference last, so 0 tells the caller that there is no
  // neighbour. The start reference is passed by value, so the caller may use one variable for
  // both.
  aRefNr = 0;
  TWalk walk(*this, aTrans, aBackward);
  if (aFromRefNr == 0)
    walk.StartAtEnd();
  else
    walk.StartAfter(aFromRefNr);
  TzvHeapRef ref = 0;
  uint8_t* data = nullptr;
  uint16_t size = 0;
  if (!walk.Next(ref, data, size)) return;
  if (aRecData != nullptr) walk.Decode(ref, data, size, static_cast<uint8_t*>(aRecData));
  aRefNr = ref;
}

void TzvVariableRecordEngine::ReadNextRecord(TzvBaseTransaction* aTrans, TzvRefNr aFromRefNr, TzvRefNr& aRefNr,
                                             void* aRecData) {
  ReadNeighbour(aTrans, aFromRefNr, aRefNr, aRecData, false);
}

void TzvVariableRecordEngine::ReadPrevRecord(TzvBaseTransaction* aTrans, TzvRefNr aFromRefNr, TzvRefNr& aRefNr,
                                             void* aRecData) {
  ReadNeighbour(aTrans, aFromRefNr, aRefNr, aRecData, true);
}

// Runs the iterator over the matching records in chain order. If the iterator stops the walk,
// aRefNr keeps the record reached, and a later call with aKeepPosition goes on behind it; after a
// full walk it is 0. A kept position of 0 starts at the end of the chain for the direction.
void TzvVariableRecordEngine::Walk(TzvBaseTransaction* aTrans, TzvRefNr& aRefNr, PzvRecordBuffer* aData,
                                   const TzvRecordIterator& aIterator, void* aCookie, TzvBaseFilterEngine* aFilter,
                                   bool aKeepPosition, bool aBackward) {
  const bool filtered = VariableUseFilter(aFilter);
  TWalk walk(*this, aTrans, aBackward);
  walk.CheckDeadline = true;
  if (aKeepPosition && aRefNr != 0)
    walk.StartAfter(aRefNr);
  else
    walk.StartAtEnd();
  aRefNr = 0;
  TVariableWalkBuffer engineBuffer(breRecordAllocator);
  // The buffer a record is decoded into: the caller's, else the engine's (handed to the caller through aData),
  // none when nobody looks at the record.
  const auto choose = [&]() -> uint8_t* {
    if (aData != nullptr) {
      if (*aData == nullptr) *aData = engineBuffer.Get();
      return *aData;
    }
    return filtered ? engineBuffer.Get() : nullptr;
  };
  struct TGiveBack {
    PzvRecordBuffer* Data;
    TVariableWalkBuffer& Buffer;
    // Declared after the buffer, this is destroyed before it, so a pointer lent to the caller is
    // taken back before the pool gets the memory, also when the iterator throws. A buffer the
    // caller put there stays.
    ~TGiveBack() {
      if (Data != nullptr && Buffer.Peek() != nullptr && *Data == Buffer.Peek()) *Data = nullptr;
    }
  } giveBack{aData, engineBuffer};
  uint8_t* buffer = choose();
  TzvHeapRef ref = 0;
  uint8_t* data = nullptr;
  uint16_t size = 0;
  while (walk.Next(ref, data, size)) {
    aRefNr = ref;
    if (buffer != nullptr) walk.Decode(ref, data, size, buffer);
    // A rejected record leaves the buffer unused by the caller, so the same one is filled again
    // for the next record.
    if (filtered && !aFilter->MatchesBuffer(buffer)) continue;
    const TzvRecordIteratorResult result = aIterator(aCookie, ref, buffer);
    if (result == TzvRecordIteratorResult::rirStop) return;
    // The iterator may have replaced or cleared the caller's buffer pointer, so it is looked at
    // again before the next decode.
    buffer = choose();
  }
  aRefNr = 0;
}

void TzvVariableRecordEngine::Iterate(TzvBaseTransaction* aTrans, TzvRefNr& aRefNr, PzvRecordBuffer* aData,
                                      const TzvRecordIterator& aIterator, void* aCookie, TzvBaseFilterEngine* aFilter,
                                      bool aKeepPosition, bool) {
  Walk(aTrans, aRefNr, aData, aIterator, aCookie, aFilter, aKeepPosition, false);
}

void TzvVariableRecordEngine::IterateBackward(TzvBaseTransaction* aTrans, TzvRefNr& aRefNr, PzvRecordBuffer* aData,
                                              const TzvRecordIterator& aIterator, void* aCookie,
                                              TzvBaseFilterEngine* aFilter, bool aKeepPosition, bool) {
  Walk(aTrans, aRefNr, aData, aIterator, aCookie, aFilter, aKeepPosition, true);
}

// Finds a record's position, counting from 1, by walking from the end chosen by aFlipOrder; the
// cost grows with the position. If a filter passes the first and third of three records, the third
// has number 2, and the second gives zvrcNoCurrentRecord. A reference not met gives
// zvrcEndOfTable.
TzvResult TzvVariableRecordEngine::RecNoGet(TzvBaseTransaction* aTrans, TzvRefNr aRefNr, TzvBaseFilterEngine* aFilter,
                                            uint32_t& aRecNo, bool aFlipOrder) {
  aRecNo = 0;
  const bool filtered = VariableUseFilter(aFilter);
  TWalk walk(*this, aTrans, aFlipOrder);
  walk.CheckDeadline = true;
  walk.StartAtEnd();
  TVariableWalkBuffer engineBuffer(breRecordAllocator);
  TzvHeapRef ref = 0;
  uint8_t* data = nullptr;
  uint16_t size = 0;
  uint32_t n = 0;
  while (walk.Next(ref, data, size)) {
    bool counted = true;
    if (filtered) {
      walk.Decode(ref, data, size, engineBuffer.Get());
      counted = aFilter->MatchesBuffer(engineBuffer.Get());
    }
    if (counted) ++n;
    if (ref == aRefNr) {
      if (!counted) return zvrcNoCurrentRecord;
      aRecNo = n;
      return 0;
    }
  }
  return zvrcEndOfTable;
}

// The inverse of RecNoGet: in the same example, number 2 leads to the third record. Number 0 or
// one beyond the last match gives zvrcEndOfTable and reference 0. Filter and direction must be the
// same in both calls for the numbers to agree.
TzvResult TzvVariableRecordEngine::RecNoSet(TzvBaseTransaction* aTrans, uint32_t aRecNo, TzvRefNr& aRefNr,
                                            TzvBaseFilterEngine* aFilter, bool aFlipOrder) {
  aRefNr = 0;
  if (aRecNo == 0) return zvrcEndOfTable;
  const bool filtered = VariableUseFilter(aFilter);
  TWalk walk(*this, aTrans, aFlipOrder);
  walk.CheckDeadline = true;
  walk.StartAtEnd();
  TVariableWalkBuffer engineBuffer(breRecordAllocator);
  TzvHeapRef ref = 0;
  uint8_t* data = nullptr;
  uint16_t size = 0;
  uint32_t n = 0;
  while (walk.Next(ref, data, size)) {
    if (filtered) {
      walk.Decode(ref, data, size, engineBuffer.Get());
      if (!aFilter->MatchesBuffer(engineBuffer.Get())) continue;
    }
    if (++n == aRecNo) {
      aRefNr = ref;
      return 0;
    }
  }
  return zvrcEndOfTable;
}

int32_t TzvVariableRecordEngine::GetRecoverID() {
  return reHeapEngine->ID();
}

// Delivers the records of a single block without using the chain or the header. The iterator gets
// reference 0, since no home reference can be told from a moved segment.
TzvRecordIteratorResult TzvVariableRecordEngine::RecoverIterate(PzvBlock aBlock, TzvBlockNumber aBlockNumber,
                                                                PzvRecordBuffer* aData,
                                                                const TzvRecordIterator& aIterator, void* aCookie) {
  TzvRecordIteratorResult result = TzvRecordIteratorResult::rirContinue;
  // The block must bear the data signature and its own number; other blocks are passed over
  // without an error, so the caller can offer blocks of different kinds.
  if (aBlock == nullptr || zvBlockSignature(aBlock) != reHeapEngine->SigDataBlock() ||
      zvBlockThisBlock(aBlock) != aBlockNumber)
    return result;
  TzvBaseBlockHeapEngine* blocks = reHeapEngine->BlockHeapEngine();
  TVariableWalkBuffer engineBuffer(breRecordAllocator);
  TVariableDeadline deadline;
  TzvSegmentRef s = 0;
  uint16_t size = 0;
  for (uint8_t* data = blocks->GetNextSegment(aBlock, s, size); data != nullptr;
       data = blocks->GetNextSegment(aBlock, s, size)) {
    deadline.Segment();
    // Here forwarders are skipped and moved segments taken, the reverse of a walk: each segment
    // that holds data is delivered from the block it lies in, with no second block to be read.
    if (size < reFlagsSize + 1 || (FlagsOf(data) & vdfReference)) continue;
    uint8_t* buffer = nullptr;
    if (aData != nullptr) buffer = *aData != nullptr ? *aData : engineBuffer.Get();
    if (buffer != nullptr) Decode(data, size, buffer, VariableRef(aBlockNumber, s));
    result = aIterator(aCookie, 0, buffer);
    if (result == TzvRecordIteratorResult::rirStop) break;
  }
  return result;
}

TzvRecordIteratorResult TzvVariableRecordEngine::ReadRecordForIterate(TzvBaseTransaction* aTrans, TzvRefNr aRefNr,
                                                                      PzvRecordBuffer* aData,
                                                                      const TzvRecordIterator& aIterator,
                                                                      void* aCookie, TzvBaseFilterEngine* aFilter) {
  // Unlike the walks, this does not treat an inactive filter as none: the caller has to pass null
  // instead.
  if (aFilter != nullptr && !aFilter->Active())
    throw EAssertionFailed(u"ReadRecordForIterate needs an active filter or none");
  TVariableWalkBuffer engineBuffer(breRecordAllocator);
  // The iterator always gets the record: decoded into the caller's buffer, else into one lent for the call.
  uint8_t* buffer = aData != nullptr && *aData != nullptr ? *aData : engineBuffer.Get();
  ReadInto(aTrans, aRefNr, buffer);
  if (aFilter != nullptr && !aFilter->MatchesBuffer(buffer)) return TzvRecordIteratorResult::rirContinue;
  PzvRecordBuffer saved = nullptr;
  if (aData != nullptr) {
    // The caller's pointer shows the lent buffer for the length of the call alone. It is put back
    // on both ways out, because the lent buffer returns to the pool when this method ends.
    saved = *aData;
    *aData = buffer;
  }
  TzvRecordIteratorResult result;
  try {
    result = aIterator(aCookie, aRefNr, buffer);
  } catch (...) {
    if (aData != nullptr) *aData = saved;
    throw;
  }
  if (aData != nullptr) *aData = saved;
  return result;
}

void TzvVariableRecordEngine::ReplaceAllRecords(TzvBaseTransaction*, const TzvGetRecordCallback&) {
  Raise(zvrcCapabilityNotSupported, u"%s is not supported by %s", {u"ReplaceAllRecords", ClassName()});
}

void TzvVariableRecordEngine::Rollback(TzvBaseTransaction* aTrans) {
  reHeapEngine->Rollback(aTrans);
}

// ---- versioned -----------------------------------------------------------------------------------------------------

TzvVariableVersionedRecordEngine::TzvVariableVersionedRecordEngine(TzvBaseRecordDescriptor* aDescriptor,
                                                                   const TzvBlockAccessList& aFiles,
                                                                   TzvBaseTransaction* aTrans)
    : TzvVariableRecordEngine(aDescriptor, aFiles, aTrans,
                              std::make_unique<TzvVariableVersionedLayout>(VariableFieldsOf(aDescriptor))),
      fLayout(VersionLayout()) {}

TzvBaseRecordEngine* TzvVariableVersionedRecordEngine::Make(TzvBaseRecordDescriptor* aDescriptor,
                                                            const TzvBlockAccessList& aFiles,
                                                            TzvBaseTransaction* aTrans) {
  return new TzvVariableVersionedRecordEngine(aDescriptor, aFiles, aTrans);
}

void TzvVariableVersionedRecordEngine::CheckValidDescriptor(TzvObject* aDescriptor) {
  CheckDescriptor(aDescriptor, true);
}

// Older records are not rewritten when a field is appended; Upgrade shows the new field as null in
// them. A required field, a default value or validations could not be honoured for those records,
// so such fields are refused.
bool TzvVariableVersionedRecordEngine::CanAddField(TzvFieldDescriptor* aFieldDesc) {
  return aFieldDesc != nullptr && !aFieldDesc->Required() && aFieldDesc->DefaultValue() == nullptr &&
         aFieldDesc->Validations() == nullptr;
}

// ---- registration --------------------------------------------------------------------------------------------------

void zvseRegisterVariableRecordEngines() {
  TzvBaseSubEngine::RegisterEngineClass(&TzvVariableRecordEngine::zvClassInfo, u"Variable");
  // Both engines are registered or neither: if the second registration throws, the first is undone
  // before the error goes on.
  try {
    TzvBaseSubEngine::RegisterEngineClass(&TzvVariableVersionedRecordEngine::zvClassInfo, u"VariableVersioned");
  } catch (...) {
    TzvBaseSubEngine::UnregisterEngineClass(&TzvVariableRecordEngine::zvClassInfo);
    throw;
  }
}

void zvseUnregisterVariableRecordEngines() {
  // Undone in the reverse order of registration, the versioned class before the one it derives
  // from.
  TzvBaseSubEngine::UnregisterEngineClass(&TzvVariableVersionedRecordEngine::zvClassInfo);
  TzvBaseSubEngine::UnregisterEngineClass(&TzvVariableRecordEngine::zvClassInfo);
}
