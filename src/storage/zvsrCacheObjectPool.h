// A pool of equal slots that one block cache keeps for its own per-block objects, so that the cache can count what
// they hold in memory: the whole 64 KB blocks the pool took from the memory manager, free slots included.
//
// The memory manager's item pools are the whole process's: an object freed in one of their blocks leaves a hole that
// only the same item size can use, and the block stays while any other item in it lives. When a transaction larger
// than the cache leaves hundreds of thousands of committed block objects behind and reads then evict them one by
// one, those holes stay resident but nobody counts them. A pool of the cache's own is counted block by block against
// the cache's budget, refills its holes first (the fullest blocks first, so that the emptiest drain) and gives a
// block back as soon as its last slot is free (one spare stays while the pool has objects, so a count near a block
// boundary does not take and give back a block at every step).
//
// Used under the cache lock only; allocation and freeing take constant time. A slot is found from its block's
// header, 64 KB-aligned in front of it.
#pragma once

#include <cstddef>
#include <cstdint>

class TzvBufferManager;

class TzvCacheObjectPool {
public:
  static constexpr std::size_t kBlockSize = 65536;
  // Slots start behind a header of one 64-byte line, so slots whose size is a multiple of 64 start on line
  // boundaries.
  static constexpr std::size_t kHeaderSize = 64;

  // Slots of aSlotSize bytes (a multiple of 16, at least 16); the blocks it holds count in aOwner's bookkeeping.
  TzvCacheObjectPool(TzvBufferManager* aOwner, uint32_t aSlotSize) noexcept;
  // Gives back the blocks it still holds (without counting: the cache goes).
  ~TzvCacheObjectPool();
  TzvCacheObjectPool(const TzvCacheObjectPool&) = delete;
  TzvCacheObjectPool& operator=(const TzvCacheObjectPool&) = delete;

  // A slot; EOutOfMemory when no block can be had. Under the cache lock.
  void* Alloc();
  // Frees a slot of any cache's pool (its own, found from the block). Under that cache's lock.
  static void Free(void* aSlot) noexcept;

  uint32_t SlotSize() const noexcept { return fSlotSize; }
  uint32_t SlotsPerBlock() const noexcept { return fSlotsPerBlock; }
  // The blocks held (the spare included) and their bytes, which is what the cache counts.
  int32_t HeldBlocks() const noexcept { return fHeldBlocks; }
  int64_t HeldBytes() const noexcept { return int64_t(fHeldBlocks) * int64_t(kBlockSize); }
  int64_t SlotsInUse() const noexcept { return fSlotsInUse; }
  // The pool whose block holds aSlot (tests).
  static TzvCacheObjectPool* PoolOf(const void* aSlot) noexcept;

private:
  struct Block;
  // Blocks with free slots are filed in groups by how full they are; full and empty blocks are in none.
  static constexpr int kGroups = 8;
  static constexpr uint32_t kNoGroup = 0xFF;

  uint32_t GroupOf(uint32_t aUsed) const noexcept { return aUsed >> fGroupShift; }
  void File(Block* aBlock, uint32_t aGroup) noexcept;
  void Unfile(Block* aBlock) noexcept;
  Block* TakeBlock();
  void BlockEmptied(Block* aBlock) noexcept;
  void GiveBack(Block* aBlock, bool aCount) noexcept;

  TzvBufferManager* fOwner;
  uint32_t fSlotSize;
  uint32_t fSlotsPerBlock;
  uint32_t fGroupShift = 0;
  uint32_t fNonEmptyGroups = 0; // bit per group with a block
  Block* fGroups[kGroups] = {};
  Block* fSpare = nullptr;
  int32_t fHeldBlocks = 0;
  int64_t fSlotsInUse = 0;
};
