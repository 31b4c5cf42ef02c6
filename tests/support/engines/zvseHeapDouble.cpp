/*
 * Stores variable-length segments inside file blocks, in two layers. TzvBlockHeapDouble manages
 * the slots and data of a single block and checks its directory before using it; TzvHeapDouble
 * chooses and reads the block and packs block and segment number into one heap reference.
 * Allocation goes first-fit through the listed data blocks and adds a new block when none has
 * room. After allocating, resizing or freeing, the block layer reports its live count, and a count
 * of zero makes the heap layer drop the block. Tests register both classes before naming them in a
 * descriptor.
 */
#include "zvseHeapDouble.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "zvllConst.h"
#include "zvseFileHeader.h"

namespace {

constexpr TzvBlockSignature zvcHeapDoubleData = {'T', 'S', 'H', 'D'};
constexpr TzvBlockSignature zvcHeapDoubleManagement = {'T', 'S', 'H', 'M'};
// These offsets count from the end of the owner's header: behind a 32-byte header the live count
// sits at byte 34 and the data starts at 38.
constexpr uint32_t zvcHeapDoubleCount = 0, zvcHeapDoubleLive = 2, zvcHeapDoubleEnd = 4, zvcHeapDoubleHeader = 6;
// Both markers share the field that otherwise holds a data offset. They cannot collide with one,
// since data starts at least six bytes into the block, so an offset above 1 means a live segment.
constexpr uint16_t zvcHeapDoubleReusable = 0, zvcHeapDoubleDeleted = 1;
constexpr uint32_t zvcHeapDoubleListCount = 16, zvcHeapDoubleListFirst = 20;

TzvBaseBlockHeapEngine* MakeBlockHeapDouble(TzvBaseBlockHeapDescriptor* aDescriptor, uint32_t aBlockSize,
                                            uint16_t aHeaderSize, int32_t aTableVersion) {
  return new TzvBlockHeapDouble(aDescriptor, aBlockSize, aHeaderSize, aTableVersion);
}
TzvBaseHeapEngine* MakeHeapDouble(TzvBaseHeapDescriptor* aDescriptor, TzvBlockAccess* aDataFile,
                                  TzvHeapHeaderHandler* aHeaderHandler) {
  return new TzvHeapDouble(aDescriptor, aDataFile, aHeaderHandler);
}

[[noreturn]] void HeapDoubleDamaged() {
  throw EzvBaseBlockHeapEngineException(zvrcNotHeapBlock, TzvString(u"heap double: damaged block"));
}

} // namespace

ZV_DEFINE_CLASSINFO(TzvBlockHeapDouble, TzvBaseBlockHeapEngine::TClassInfo,
                    (u"TzvBlockHeapDouble", &TzvBaseBlockHeapEngine::zvClassInfo, &MakeBlockHeapDouble));
ZV_DEFINE_CLASSINFO(TzvHeapDouble, TzvBaseHeapEngine::TClassInfo,
                    (u"TzvHeapDouble", &TzvBaseHeapEngine::zvClassInfo, &MakeHeapDouble));

// ---- block heap ----------------------------------------------------------------------------------------------------

TzvBlockHeapDouble::TzvBlockHeapDouble(TzvBaseBlockHeapDescriptor* aDescriptor, uint32_t aBlockSize,
                                       uint16_t aHeaderSize, int32_t aTableVersion)
    : TzvBaseBlockHeapEngine(aDescriptor, aBlockSize, aHeaderSize, aTableVersion) {
  // The largest segment an empty block can take is what the headers leave, less one 4-byte slot:
  // 4096 - 38 - 4 = 4054 for 4096-byte blocks and a 32-byte header. The cap keeps the result
  // within 16 bits.
  bbheMaxSegmentSize = static_cast<uint16_t>(std::min<uint32_t>(65535, aBlockSize - (aHeaderSize + zvcHeapDoubleHeader) - 4));
}

namespace {
inline uint16_t HdSlotOffset(const uint8_t* aBlock, uint32_t aSize, uint32_t aSlot) {
  // Slot 1 is the last four bytes of the block and higher slots lie below it: at 4092 and 4088 for
  // slots 1 and 2 of a 4096-byte block. Slot 0 would lie past the block, so callers rule it out.
  return zvseGet16(aBlock, aSize - 4 * aSlot);
}
inline uint16_t HdSlotLength(const uint8_t* aBlock, uint32_t aSize, uint32_t aSlot) {
  return zvseGet16(aBlock, aSize - 4 * aSlot + 2);
}
inline void HdSetSlot(uint8_t* aBlock, uint32_t aSize, uint32_t aSlot, uint16_t aOffset, uint16_t aLength) {
  zvsePut16(aBlock, aSize - 4 * aSlot, aOffset);
  zvsePut16(aBlock, aSize - 4 * aSlot + 2, aLength);
}
} // namespace

// Answers the slot count once it has established that data and directory do not overlap, that each
// live segment lies between header and data end, and that the stored live count equals the live
// slots found. Whoever changes a block must bring all header fields back in step before the next
// call.
uint32_t TzvBlockHeapDouble::Check(PzvBlock aBlock) {
  const uint32_t h = bbheHeaderSize, size = bbheBlockSize;
  const uint32_t count = zvseGet16(aBlock, h + zvcHeapDoubleCount);
  const uint32_t end = zvseGet16(aBlock, h + zvcHeapDoubleEnd);
  if (end < h + zvcHeapDoubleHeader || uint64_t(end) + 4ull * count > size) HeapDoubleDamaged();
  uint32_t live = 0;
  for (uint32_t s = 1; s <= count; ++s) {
    const uint32_t off = HdSlotOffset(aBlock, size, s);
    if (off <= zvcHeapDoubleDeleted) continue;
    ++live;
    if (off < h + zvcHeapDoubleHeader || off + uint32_t(HdSlotLength(aBlock, size, s)) > end) HeapDoubleDamaged();
  }
  if (live != zvseGet16(aBlock, h + zvcHeapDoubleLive)) HeapDoubleDamaged();
  return count;
}

// Must run before the other methods see a new block: in a zeroed one the data end is 0, which
// Check refuses. The owner's header in front stays untouched.
void TzvBlockHeapDouble::InitBlock(PzvBlock aBlock) {
  zvsePut16(aBlock, bbheHeaderSize + zvcHeapDoubleCount, 0);
  zvsePut16(aBlock, bbheHeaderSize + zvcHeapDoubleLive, 0);
  zvsePut16(aBlock, bbheHeaderSize + zvcHeapDoubleEnd, static_cast<uint16_t>(bbheHeaderSize + zvcHeapDoubleHeader));
}

uint16_t TzvBlockHeapDouble::LiveCount(PzvBlock aBlock) {
  Check(aBlock);
  return zvseGet16(aBlock, bbheHeaderSize + zvcHeapDoubleLive);
}

void TzvBlockHeapDouble::CheckSlot(PzvBlock aBlock, TzvSegmentRef aSegment) {
  const uint32_t count = Check(aBlock);
  const uint32_t s = aSegment & bbheSegmentRefMask;
  // A reusable slot counts as unknown, not as deleted. A freed number therefore reports as deleted
  // until a compaction and as invalid after it, unless it has been handed out again.
  if (s == 0 || s > count || HdSlotOffset(aBlock, bbheBlockSize, s) == zvcHeapDoubleReusable)
    throw EzvBaseBlockHeapEngineException(zvrcInvalidSegmentNumber, u"invalid segment number (%d)", {int64_t(s)});
  if (HdSlotOffset(aBlock, bbheBlockSize, s) == zvcHeapDoubleDeleted)
    throw EzvBaseBlockHeapEngineException(zvrcSegmentDeleted, u"segment already deleted (%d)", {int64_t(s)});
}

// Callers update slot, live count and data end first, because GetFreespace runs Check again and
// would raise on a half-made change.
void TzvBlockHeapDouble::Changed(PzvBlock aBlock) {
  DoChanged(aBlock, zvseGet16(aBlock, bbheHeaderSize + zvcHeapDoubleLive), GetFreespace(aBlock), 0);
}

// Example: 4096 bytes, a 32-byte header and two slots, one live with 100 bytes and one deleted,
// give 4096 - 8 - 38 - 100 - 4 = 3946. Holes between segments count as free here, although it
// takes Compact to make them usable.
uint16_t TzvBlockHeapDouble::GetFreespace(PzvBlock aBlock) {
  const uint32_t count = Check(aBlock);
  const uint32_t h = bbheHeaderSize;
  uint32_t used = 0;
  for (uint32_t s = 1; s <= count; ++s)
    if (HdSlotOffset(aBlock, bbheBlockSize, s) > zvcHeapDoubleDeleted) used += HdSlotLength(aBlock, bbheBlockSize, s);
  // Room for a segment's bytes after compaction, less one more directory slot.
  const int64_t room = int64_t(bbheBlockSize) - 4 * int64_t(count) - (h + zvcHeapDoubleHeader) - used - 4;
  return static_cast<uint16_t>(std::clamp<int64_t>(room, 0, 65535));
}

// Packs the live segments in slot order right behind the header and keeps their numbers. The slot
// aResize gets aNewSize on the way; 0 resizes none, as slots start at 1. The caller must have made
// sure that the result fits, and earlier pointers into the block are stale afterwards.
void TzvBlockHeapDouble::Compact(PzvBlock aBlock, uint32_t aResize, uint16_t aNewSize) {
  uint32_t count = Check(aBlock);
  const uint32_t h = bbheHeaderSize, size = bbheBlockSize;
  // Segments are read from a copy because data order need not follow slot order: a moved slot 1
  // can lie behind slot 2, and packing it first could overwrite the bytes of slot 2.
  std::vector<uint8_t> copy(aBlock, aBlock + size);
  while (count > 0 && HdSlotOffset(aBlock, size, count) <= zvcHeapDoubleDeleted) --count;
  uint32_t at = h + zvcHeapDoubleHeader;
  for (uint32_t s = 1; s <= count; ++s) {
    const uint16_t off = HdSlotOffset(copy.data(), size, s);
    if (off <= zvcHeapDoubleDeleted) {
      // A freed slot between live ones cannot go without renumbering those after it, so it turns
      // reusable. Trailing ones were cut off above and give their four bytes back.
      HdSetSlot(aBlock, size, s, zvcHeapDoubleReusable, 0);
      continue;
    }
    const uint16_t length = HdSlotLength(copy.data(), size, s);
    const uint16_t newLength = s == aResize ? aNewSize : length;
    // A grown segment gets just its old bytes; the rest holds whatever the block had there.
    std::memcpy(aBlock + at, copy.data() + off, std::min(length, newLength));
    HdSetSlot(aBlock, size, s, static_cast<uint16_t>(at), newLength);
    at += newLength;
  }
  zvsePut16(aBlock, h + zvcHeapDoubleCount, static_cast<uint16_t>(count));
  zvsePut16(aBlock, h + zvcHeapDoubleEnd, static_cast<uint16_t>(at));
}

// Uses the gap between data end and directory first and compacts only when that is too small.
// Without room it answers nullptr and leaves aSegment 0. The memory it answers is not cleared.
uint8_t* TzvBlockHeapDouble::AllocSegment(PzvBlock aBlock, uint16_t aSegmentSize, TzvSegmentRef& aSegment) {
  aSegment = 0;
  uint32_t count = Check(aBlock);
  const uint32_t h = bbheHeaderSize, size = bbheBlockSize;
  uint32_t slot = 0;
  for (uint32_t s = 1; s <= count && slot == 0; ++s)
    if (HdSlotOffset(aBlock, size, s) == zvcHeapDoubleReusable) slot = s;
  // Reads the header fields and slot anew on each call, so it also holds after the compaction. A
  // new slot costs four bytes: with 4096 bytes, two slots, data end 238 and nothing reusable the
  // gap is 4096 - 8 - 238 - 4 = 3846.
  const auto free = [&] {
    return int64_t(size) - 4 * int64_t(zvseGet16(aBlock, h + zvcHeapDoubleCount)) - zvseGet16(aBlock, h + zvcHeapDoubleEnd) -
           (slot == 0 ? 4 : 0);
  };
  if (free() < aSegmentSize) {
    if (GetFreespace(aBlock) < aSegmentSize) return nullptr;
    Compact(aBlock, 0, 0);
    count = zvseGet16(aBlock, h + zvcHeapDoubleCount);
    // The slot found earlier may have been cut off, and deleted slots may have become reusable, so
    // the search starts over.
    slot = 0;
    for (uint32_t s = 1; s <= count && slot == 0; ++s)
      if (HdSlotOffset(aBlock, size, s) == zvcHeapDoubleReusable) slot = s;
    if (free() < aSegmentSize) return nullptr;
  }
  if (slot == 0) {
    slot = count + 1;
    zvsePut16(aBlock, h + zvcHeapDoubleCount, static_cast<uint16_t>(slot));
  }
  const uint16_t at = zvseGet16(aBlock, h + zvcHeapDoubleEnd);
  HdSetSlot(aBlock, size, slot, at, aSegmentSize);
  zvsePut16(aBlock, h + zvcHeapDoubleEnd, static_cast<uint16_t>(at + aSegmentSize));
  zvsePut16(aBlock, h + zvcHeapDoubleLive, static_cast<uint16_t>(zvseGet16(aBlock, h + zvcHeapDoubleLive) + 1));
  aSegment = slot;
  Changed(aBlock);
  return aBlock + at;
}

// Tries the cheapest way first: in place, then a move behind the data, then a compaction; the
// segment keeps its number throughout. When it answers nullptr the block is unchanged and nothing
// is reported. Bytes beyond the old length are not set.
uint8_t* TzvBlockHeapDouble::ReAllocSegment(PzvBlock aBlock, uint16_t aNewSegmentSize, TzvSegmentRef aSegment) {
  CheckSlot(aBlock, aSegment);
  const uint32_t s = aSegment & bbheSegmentRefMask;
  const uint32_t h = bbheHeaderSize, size = bbheBlockSize;
  const uint16_t off = HdSlotOffset(aBlock, size, s);
  const uint16_t length = HdSlotLength(aBlock, size, s);
  const uint32_t count = zvseGet16(aBlock, h + zvcHeapDoubleCount);
  const uint32_t end = zvseGet16(aBlock, h + zvcHeapDoubleEnd);
  const uint32_t directory = size - 4 * count;
  uint8_t* result = nullptr;
  if (aNewSegmentSize <= length || (off + length == end && off + uint32_t(aNewSegmentSize) <= directory)) {
    HdSetSlot(aBlock, size, s, off, aNewSegmentSize);
    // Resizing the last segment moves the data end: offset 138 and length 100 grown to 150 take it
    // from 238 to 288. Shrinking another one leaves a hole until a compaction.
    if (off + length == end) zvsePut16(aBlock, h + zvcHeapDoubleEnd, static_cast<uint16_t>(off + aNewSegmentSize));
    result = aBlock + off;
  } else if (end + uint32_t(aNewSegmentSize) <= directory) {
    // The old bytes become a hole that no slot points to until Compact closes it.
    std::memmove(aBlock + end, aBlock + off, length);
    HdSetSlot(aBlock, size, s, static_cast<uint16_t>(end), aNewSegmentSize);
    zvsePut16(aBlock, h + zvcHeapDoubleEnd, static_cast<uint16_t>(end + aNewSegmentSize));
    result = aBlock + end;
  } else if (uint32_t(GetFreespace(aBlock)) + 4 + length >= aNewSegmentSize) {
    Compact(aBlock, s, aNewSegmentSize);
    // The compaction may have moved the segment, so off no longer holds and the slot is read
    // again.
    result = aBlock + HdSlotOffset(aBlock, size, s);
  } else {
    return nullptr;
  }
  Changed(aBlock);
  return result;
}

void TzvBlockHeapDouble::FreeSegment(PzvBlock aBlock, TzvSegmentRef aSegment) {
  CheckSlot(aBlock, aSegment);
  const uint32_t s = aSegment & bbheSegmentRefMask;
  // The slot stays in the directory and the data end does not move; the space returns with the
  // next compaction.
  HdSetSlot(aBlock, bbheBlockSize, s, zvcHeapDoubleDeleted, 0);
  zvsePut16(aBlock, bbheHeaderSize + zvcHeapDoubleLive, static_cast<uint16_t>(zvseGet16(aBlock, bbheHeaderSize + zvcHeapDoubleLive) - 1));
  // Comes last because a live count of 0 can give the whole block back to the file.
  Changed(aBlock);
}

uint8_t* TzvBlockHeapDouble::GetSegment(PzvBlock aBlock, TzvSegmentRef aSegment, uint16_t& aSegmentSize) {
  CheckSlot(aBlock, aSegment);
  const uint32_t s = aSegment & bbheSegmentRefMask;
  aSegmentSize = HdSlotLength(aBlock, bbheBlockSize, s);
  return aBlock + HdSlotOffset(aBlock, bbheBlockSize, s);
}

// The search starts behind aSegment, so 0 begins a walk: with slot 2 of three freed, the calls
// give 1, 3 and then nullptr. At the end both reference parameters keep their values.
uint8_t* TzvBlockHeapDouble::GetNextSegment(PzvBlock aBlock, TzvSegmentRef& aSegment, uint16_t& aSegmentSize) {
  const uint32_t count = Check(aBlock);
  for (uint64_t s = uint64_t(aSegment & bbheSegmentRefMask) + 1; s <= count; ++s)
    if (HdSlotOffset(aBlock, bbheBlockSize, uint32_t(s)) > zvcHeapDoubleDeleted) {
      aSegment = uint32_t(s);
      aSegmentSize = HdSlotLength(aBlock, bbheBlockSize, uint32_t(s));
      return aBlock + HdSlotOffset(aBlock, bbheBlockSize, uint32_t(s));
    }
  return nullptr;
}

uint8_t* TzvBlockHeapDouble::GetPrevSegment(PzvBlock aBlock, TzvSegmentRef& aSegment, uint16_t& aSegmentSize) {
  const uint32_t count = Check(aBlock);
  // The condition compares before it decrements, so the body sees slots down to 1 but not 0. A
  // start beyond the directory is cut to count + 1: with three slots and aSegment 9 the walk
  // begins at slot 3. A start of 0 finds nothing.
  for (uint32_t s = std::min<uint32_t>(aSegment & bbheSegmentRefMask, count + 1); s-- > 1;)
    if (HdSlotOffset(aBlock, bbheBlockSize, s) > zvcHeapDoubleDeleted) {
      aSegment = s;
      aSegmentSize = HdSlotLength(aBlock, bbheBlockSize, s);
      return aBlock + HdSlotOffset(aBlock, bbheBlockSize, s);
    }
  return nullptr;
}

// ---- heap ----------------------------------------------------------------------------------------------------------

TzvHeapDouble::TzvHeapDouble(TzvBaseHeapDescriptor* aDescriptor, TzvBlockAccess* aDataFile,
                             TzvHeapHeaderHandler* aHeaderHandler)
    : TzvBaseHeapEngine(aDescriptor, aDataFile, aHeaderHandler) {}

TzvBlockSignature TzvHeapDouble::SigDataBlock() {
  return zvcHeapDoubleData;
}

PzvBlock TzvHeapDouble::Fetch(TzvBaseTransaction* aTrans, TzvBlockNumber aNumber, bool aMarkDirty,
                              const TzvBlockSignature& aSig, TzvReleaseMethod& aRelease) {
  if (!bheDataFile->ValidBlock(aNumber, aTrans))
    throw EzvBaseHeapEngineException(zvrcInvalidBlockNumber,
                                     u"Block number is either < 0, or >= number of blocks in file [%s, block %d]",
                                     {bheDataFile->fiName(), int64_t(aNumber)});
  PzvBlock block = bheDataFile->GetBlock(aTrans, aNumber, bseID, aMarkDirty, aRelease);
  if (zvBlockSignature(block) != aSig || zvBlockThisBlock(block) != aNumber) {
    // The caller does not get the block pointer when this raises, so the block has to be released
    // here.
    aRelease(block);
    throw EzvBaseHeapEngineException(zvrcNotHeapBlock,
                                     u"Block just read from file is not a valid heap block [%s, block %d]",
                                     {bheDataFile->fiName(), int64_t(aNumber)});
  }
  // DoBlockHeapChanged is given no transaction, so the one of the latest dirty read is kept for
  // it. A block must be read dirty through this engine before its segments are freed.
  if (aMarkDirty) fCurrentTrans = aTrans;
  return block;
}

PzvBlock TzvHeapDouble::ReadBlockHeap(TzvBaseTransaction* aTrans, TzvBlockNumber aBlockNumber, bool aMarkDirty,
                                      TzvReleaseMethod& aReleaseMethod) {
  return Fetch(aTrans, aBlockNumber, aMarkDirty, zvcHeapDoubleData, aReleaseMethod);
}

// The upper 32 bits of the reference are the block number, the lower 32 the segment: 0x500000003
// is segment 3 of block 5. On success the caller holds aBlock and must release it through
// aReleaseMethod.
uint8_t* TzvHeapDouble::GetSegment(TzvBaseTransaction* aTrans, TzvHeapRef aHeapRef, bool aMarkDirty,
                                   uint16_t& aSegmentSize, PzvBlock& aBlock, TzvReleaseMethod& aReleaseMethod) {
  const TzvHeapRef ref = aHeapRef & bheHeapRefMask;
  aBlock = Fetch(aTrans, TzvBlockNumber(uint64_t(ref) >> 32), aMarkDirty, zvcHeapDoubleData, aReleaseMethod);
  try {
    return bheBlockHeapEngine->GetSegment(aBlock, TzvSegmentRef(uint64_t(ref) & 0xFFFFFFFFu), aSegmentSize);
  } catch (...) {
    // Releases the block and clears both outputs, so that the caller has nothing left to release a
    // second time.
    aReleaseMethod(aBlock);
    aBlock = nullptr;
    aReleaseMethod.Clear();
    throw;
  }
}

// Answers a copy of the list, empty while no management block exists, so callers can allocate or
// free while they walk it.
std::vector<TzvBlockNumber> TzvHeapDouble::DataBlocks(TzvBaseTransaction* aTrans) {
  std::vector<TzvBlockNumber> result;
  std::unique_ptr<TzvBaseFileHeaderAccess> header(bheDataFile->HeaderAccess(aTrans, false));
  const TzvBlockNumber m = GetFirstManagementBlock(header.get());
  if (m == 0) return result;
  TzvBlockGuard held;
  held.Block = Fetch(aTrans, m, false, zvcHeapDoubleManagement, held.Method);
  const uint32_t count = zvseGet32(held.Block, zvcHeapDoubleListCount);
  // Keeps a damaged count from reading past the block: 4096 bytes hold at most (4096 - 20) / 4 =
  // 1019 entries.
  if (zvcHeapDoubleListFirst + 4ull * count > bheDataFile->fiBlockSizeBytes()) HeapDoubleDamaged();
  for (uint32_t i = 0; i < count; ++i)
    result.push_back(zvseGet32(held.Block, zvcHeapDoubleListFirst + 4 * i));
  return result;
}

TzvHeapRef TzvHeapDouble::AllocSegment(TzvBaseTransaction* aTrans, const std::vector<const void*>& aPointers,
                                       const std::vector<uint16_t>& aSizes) {
  uint32_t total = 0;
  for (uint16_t s : aSizes)
    total += s;
  // Empty and oversized requests answer 0, like lack of room. The limit fits 16 bits, which makes
  // the narrowing casts of total below lossless.
  if (total == 0 || total > bheBlockHeapEngine->MaxSegmentSize()) return 0;
  // Set before the block engine runs, since its change report may need the transaction.
  fCurrentTrans = aTrans;
  const auto fill = [&](uint8_t* aTarget) {
    for (size_t i = 0; i < aSizes.size(); ++i) {
      // A null pointer reserves its piece without writing it: sizes 2 and 10 with a null second
      // pointer fill two bytes and leave ten for the caller. aPointers needs an entry for each
      // size.
      if (aPointers[i] != nullptr) std::memcpy(aTarget, aPointers[i], aSizes[i]);
      aTarget += aSizes[i];
    }
  };
  for (TzvBlockNumber n : DataBlocks(aTrans)) {
    TzvBlockGuard held;
    held.Block = Fetch(aTrans, n, true, zvcHeapDoubleData, held.Method);
    TzvSegmentRef s = 0;
    if (uint8_t* p = bheBlockHeapEngine->AllocSegment(held.Block, static_cast<uint16_t>(total), s)) {
      fill(p);
      return (TzvHeapRef(n) << 32) | s;
    }
  }
  std::unique_ptr<TzvBaseFileHeaderAccess> header(bheDataFile->HeaderAccess(aTrans, true));
  TzvBlockNumber m = GetFirstManagementBlock(header.get());
  TzvBlockGuard list;
  // The first allocation creates the list block; its count is set before the file header points to
  // it.
  if (m == 0) {
    list.Block = header->GetNewBlock(aTrans, bseID, list.Method);
    zvSetBlockSignature(list.Block, zvcHeapDoubleManagement);
    zvsePut32(list.Block, zvcHeapDoubleListCount, 0);
    m = zvBlockThisBlock(list.Block);
    SetFirstManagementBlock(header.get(), m);
  } else {
    list.Block = Fetch(aTrans, m, true, zvcHeapDoubleManagement, list.Method);
  }
  const uint32_t count = zvseGet32(list.Block, zvcHeapDoubleListCount);
  // Checked before a block is taken from the file, so a full list leaves no unlisted data block
  // behind.
  if (zvcHeapDoubleListFirst + 4ull * (count + 1) > bheDataFile->fiBlockSizeBytes()) return 0;
  TzvBlockGuard held;
  held.Block = header->GetNewBlock(aTrans, bseID, held.Method);
  const TzvBlockNumber n = zvBlockThisBlock(held.Block);
  zvSetBlockSignature(held.Block, zvcHeapDoubleData);
  // Has to come before the allocation below, which checks the block's directory.
  bheBlockHeapEngine->InitBlock(held.Block);
  LinkHeapBlock(aTrans, header.get(), held.Block);
  zvsePut32(list.Block, zvcHeapDoubleListFirst + 4 * count, n);
  zvsePut32(list.Block, zvcHeapDoubleListCount, count + 1);
  TzvSegmentRef s = 0;
  uint8_t* p = bheBlockHeapEngine->AllocSegment(held.Block, static_cast<uint16_t>(total), s);
  // total was held to the segment limit, which is just what an empty block can take, so nullptr
  // here means a broken block engine.
  if (p == nullptr) throw EAssertionFailed(u"heap double: a new block refused a segment");
  fill(p);
  return (TzvHeapRef(n) << 32) | s;
}

void TzvHeapDouble::DoBlockHeapChanged(PzvBlock aBlock, uint16_t aSegmentCount, uint16_t, uint16_t) {
  if (aSegmentCount != 0) return;
  // The block's last segment went: it leaves the chain, the list and the file.
  TzvBaseTransaction* trans = fCurrentTrans;
  // Read now, while the block is still held; the list search below needs the number.
  const TzvBlockNumber n = zvBlockThisBlock(aBlock);
  std::unique_ptr<TzvBaseFileHeaderAccess> header(bheDataFile->HeaderAccess(trans, true));
  UnlinkHeapBlock(trans, header.get(), aBlock);
  const TzvBlockNumber m = GetFirstManagementBlock(header.get());
  TzvBlockGuard list;
  list.Block = Fetch(trans, m, true, zvcHeapDoubleManagement, list.Method);
  const uint32_t count = zvseGet32(list.Block, zvcHeapDoubleListCount);
  for (uint32_t i = 0; i < count; ++i)
    if (zvseGet32(list.Block, zvcHeapDoubleListFirst + 4 * i) == n) {
      // The last entry fills the gap, so order is not kept: removing 4 from 4, 7, 9 leaves 9, 7.
      // The list block itself stays, even with a count of 0.
      zvsePut32(list.Block, zvcHeapDoubleListFirst + 4 * i, zvseGet32(list.Block, zvcHeapDoubleListFirst + 4 * (count - 1)));
      zvsePut32(list.Block, zvcHeapDoubleListCount, count - 1);
      break;
    }
  // Comes last, because the unlinking above still works on the block.
  header->DeleteBlock(trans, aBlock);
}

// Raising keeps a test that gets here from taking a 0 for lack of room.
TzvHeapRef TzvHeapDouble::AllocSegmentEx(TzvBaseTransaction*, const std::vector<const void*>&,
                                         const std::vector<uint32_t>&, uint32_t, uint32_t&, uint16_t, uint16_t, bool) {
  throw EAssertionFailed(u"heap double: AllocSegmentEx is not modelled");
}

TzvHeapRef TzvHeapDouble::ReAllocSegmentEx(TzvBaseTransaction*, PzvBlock, TzvSegmentRef,
                                           const std::vector<const void*>&, const std::vector<uint32_t>&, uint32_t,
                                           uint32_t&, uint16_t, uint16_t, bool) {
  throw EAssertionFailed(u"heap double: ReAllocSegmentEx is not modelled");
}

// Segments and block list live in file blocks and are not cached here, so the engine has no copy
// to undo.
void TzvHeapDouble::Rollback(TzvBaseTransaction*) {}

namespace {
// Guards the count together with the registration, so a second thread cannot return before the
// classes are registered.
std::mutex gHeapDoubleRegistrationLock;
int gHeapDoubleCount = 0;
} // namespace

// Calls nest: the first one registers, later ones just count.
void zvseRegisterHeapDouble() {
  std::lock_guard<std::mutex> guard(gHeapDoubleRegistrationLock);
  if (gHeapDoubleCount++ > 0) return;
  TzvBaseSubEngine::RegisterEngineClass(&TzvBlockHeapDouble::zvClassInfo, TzvString(zvseBlockHeapDoubleName));
  TzvBaseSubEngine::RegisterEngineClass(&TzvHeapDouble::zvClassInfo, TzvString(zvseHeapDoubleName));
}

// Needs one earlier register call for each call. After two registrations the first call here
// leaves the count at 1 and the classes in place; the second removes them.
void zvseUnregisterHeapDouble() {
  std::lock_guard<std::mutex> guard(gHeapDoubleRegistrationLock);
  if (--gHeapDoubleCount > 0) return;
  TzvBaseSubEngine::UnregisterEngineClass(&TzvHeapDouble::zvClassInfo);
  TzvBaseSubEngine::UnregisterEngineClass(&TzvBlockHeapDouble::zvClassInfo);
}
