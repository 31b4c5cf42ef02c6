// The block cache's own pool of slots for its per-block objects; see zvsrCacheObjectPool.h.
#include "zvsrCacheObjectPool.h"

#include <bit>

#include "zvllMemoryManager.h"
#include "zvsrBufferManagerPrivate.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// Free slots stay poisoned, so under AddressSanitizer a read or write through a stale pointer is
// reported. Without it the macros only evaluate their arguments, which keeps the call sites free
// of conditionals.
#define ZVSR_POOL_POISON(aAddress, aSize) ASAN_POISON_MEMORY_REGION(aAddress, aSize)
#define ZVSR_POOL_UNPOISON(aAddress, aSize) ASAN_UNPOISON_MEMORY_REGION(aAddress, aSize)
#else
#define ZVSR_POOL_POISON(aAddress, aSize) ((void)(aAddress), (void)(aSize))
#define ZVSR_POOL_UNPOISON(aAddress, aSize) ((void)(aAddress), (void)(aSize))
#endif

// The header at the start of each 64 KB block. Free slots are chained by their offsets in the block (0: none);
// slots from fCarved on were never handed out.
struct alignas(64) TzvCacheObjectPool::Block {
  TzvCacheObjectPool* bPool;
  Block* bPrev;
  Block* bNext;
  // Offset 0 can stand for "none" because the header itself lies there, so no slot ever has that
  // offset.
  uint32_t bFreeHead;
  uint32_t bUsed;
  uint32_t bCarved;
  uint32_t bGroup;
};

namespace {

constexpr int32_t cCacheObjectPoolSizeCode = 4; // the memory manager's 64 KB blocks
// PoolOf and Free find the header by masking with kBlockSize, so the size code must yield blocks
// of exactly that size.
static_assert(zvBlockPoolBlockSize(cCacheObjectPoolSizeCode) == TzvCacheObjectPool::kBlockSize);

} // namespace

TzvCacheObjectPool::TzvCacheObjectPool(TzvBufferManager* aOwner, uint32_t aSlotSize) noexcept
    : fOwner(aOwner), fSlotSize(aSlotSize),
      fSlotsPerBlock(static_cast<uint32_t>((kBlockSize - kHeaderSize) / aSlotSize)) {
  static_assert(sizeof(Block) <= kHeaderSize);
  // A filed block has at most fSlotsPerBlock - 1 used slots, and that count must map below
  // kGroups. With 64-byte slots there are 1023 per block; 1022 >> 6 is 15, 1022 >> 7 is 7, so the
  // shift ends at 7.
  while ((fSlotsPerBlock - 1) >> fGroupShift >= uint32_t(kGroups))
    ++fGroupShift;
}

TzvCacheObjectPool::~TzvCacheObjectPool() {
  for (Block*& head : fGroups)
    while (head != nullptr) {
      Block* b = head;
      head = b->bNext;
      GiveBack(b, false);
    }
  if (fSpare != nullptr) GiveBack(fSpare, false);
  fSpare = nullptr;
}

TzvCacheObjectPool* TzvCacheObjectPool::PoolOf(const void* aSlot) noexcept {
  return reinterpret_cast<const Block*>(reinterpret_cast<uintptr_t>(aSlot) & ~uintptr_t(kBlockSize - 1))->bPool;
}

void TzvCacheObjectPool::File(Block* aBlock, uint32_t aGroup) noexcept {
  aBlock->bGroup = aGroup;
  aBlock->bPrev = nullptr;
  aBlock->bNext = fGroups[aGroup];
  if (aBlock->bNext != nullptr) aBlock->bNext->bPrev = aBlock;
  fGroups[aGroup] = aBlock;
  fNonEmptyGroups |= 1u << aGroup;
}

void TzvCacheObjectPool::Unfile(Block* aBlock) noexcept {
  const uint32_t g = aBlock->bGroup;
  // Needs a filed block: kNoGroup as an index would lie far outside fGroups.
  if (aBlock->bPrev != nullptr)
    aBlock->bPrev->bNext = aBlock->bNext;
  else
    fGroups[g] = aBlock->bNext;
  if (aBlock->bNext != nullptr) aBlock->bNext->bPrev = aBlock->bPrev;
  if (fGroups[g] == nullptr) fNonEmptyGroups &= ~(1u << g);
  aBlock->bGroup = kNoGroup;
}

TzvCacheObjectPool::Block* TzvCacheObjectPool::TakeBlock() {
  Block* b = fSpare;
  // The spare is still in fHeldBlocks and in the owner's count, so only a new block is counted.
  // That allocation comes before the counting, so a throw leaves both unchanged.
  if (b != nullptr) {
    fSpare = nullptr;
  } else {
    b = static_cast<Block*>(zvBlockPoolAlloc(zvCommittedBlockPool(cCacheObjectPoolSizeCode)));
    ++fHeldBlocks;
    fOwner->bmCountBookkeepingElsewhere(int64_t(kBlockSize));
    ZVSR_POOL_POISON(reinterpret_cast<uint8_t*>(b) + kHeaderSize, kBlockSize - kHeaderSize);
  }
  b->bPool = this;
  b->bFreeHead = 0;
  b->bUsed = 0;
  // Carving restarts behind the header, which also drops the free chain a spare brings along.
  b->bCarved = kHeaderSize;
  File(b, 0);
  return b;
}

void TzvCacheObjectPool::GiveBack(Block* aBlock, bool aCount) noexcept {
  // The poison must go before the memory manager gets the block, or its next user would trip over
  // it.
  ZVSR_POOL_UNPOISON(reinterpret_cast<uint8_t*>(aBlock) + kHeaderSize, kBlockSize - kHeaderSize);
  --fHeldBlocks;
  if (aCount) fOwner->bmCountBookkeepingElsewhere(-int64_t(kBlockSize));
  TzvBlockPool* pool = zvCommittedBlockPool(cCacheObjectPoolSizeCode);
  const bool accepted = pool != nullptr && zvMemoryManagerTable.BlockPoolCommittedDispose(pool, aBlock);
  zvsrAssertNoThrow(accepted, u"the memory manager refused a block of the cache's object pool");
}

void TzvCacheObjectPool::BlockEmptied(Block* aBlock) noexcept {
  Unfile(aBlock);
  // Free has already lowered fSlotsInUse, so 0 here means the whole pool is empty, not just this
  // block.
  if (fSlotsInUse != 0 && fSpare == nullptr) {
    fSpare = aBlock; // its slots are poisoned already: each one was freed
    return;
  }
  GiveBack(aBlock, true);
  // The last object went: the spare goes too, so an empty cache holds nothing.
  if (fSlotsInUse == 0 && fSpare != nullptr) {
    GiveBack(fSpare, true);
    fSpare = nullptr;
  }
}

void* TzvCacheObjectPool::Alloc() {
  Block* b;
  // The highest set bit names the fullest group: for 0b101, countl_zero gives 29 and the index is
  // 2.
  if (fNonEmptyGroups != 0) [[likely]]
    b = fGroups[31 - std::countl_zero(fNonEmptyGroups)]; // the fullest blocks first
  else
    b = TakeBlock();
  uint8_t* slot;
  if (b->bFreeHead != 0) {
    slot = reinterpret_cast<uint8_t*>(b) + b->bFreeHead;
    // Unpoison first, since the next line reads the chain link from the slot's own first four
    // bytes.
    ZVSR_POOL_UNPOISON(slot, fSlotSize);
    b->bFreeHead = *reinterpret_cast<uint32_t*>(slot);
  } else {
    slot = reinterpret_cast<uint8_t*>(b) + b->bCarved;
    ZVSR_POOL_UNPOISON(slot, fSlotSize);
    // No bounds check is needed: a block leaves its group once full, so Alloc never picks it
    // again.
    b->bCarved += fSlotSize;
  }
  const uint32_t used = ++b->bUsed;
  ++fSlotsInUse;
  if (used == fSlotsPerBlock) {
    Unfile(b);
  } else if (const uint32_t g = GroupOf(used); g != b->bGroup) {
    Unfile(b);
    File(b, g);
  }
  return slot;
}

void TzvCacheObjectPool::Free(void* aSlot) noexcept {
  auto* b = reinterpret_cast<Block*>(reinterpret_cast<uintptr_t>(aSlot) & ~uintptr_t(kBlockSize - 1));
  TzvCacheObjectPool* pool = b->bPool;
  *static_cast<uint32_t*>(aSlot) = b->bFreeHead;
  b->bFreeHead = static_cast<uint32_t>(static_cast<uint8_t*>(aSlot) - reinterpret_cast<uint8_t*>(b));
  // Poison only after the link is written into the slot.
  ZVSR_POOL_POISON(aSlot, pool->fSlotSize);
  const uint32_t used = --b->bUsed;
  --pool->fSlotsInUse;
  if (used == 0) {
    if (b->bGroup == kNoGroup) pool->File(b, 0); // a block of one slot went from full to empty
    pool->BlockEmptied(b);
    return;
  }
  if (const uint32_t g = pool->GroupOf(used); g != b->bGroup) {
    // A block that was full is in no list and is only filed, not unfiled.
    if (b->bGroup != kNoGroup) pool->Unfile(b);
    pool->File(b, g);
  }
}
