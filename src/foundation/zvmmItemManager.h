// The item manager: the allocator behind the operation table's GetMem, FreeMem and ReallocMem.
//
// Requests up to 32,735 bytes come from 62 item pools (TzvmmItemPool) whose items are carved from 64 KB blocks of
// the committed block manager. A pool block starts with a 32-byte header (list link, free-item list head, owning pool
// index, in-use count, detached flag) followed by the in-use bitmap, the whole raised to a multiple of 16; items
// follow back to back. Free items are chained by 32-bit offsets inside their block, so even 4-byte items hold their
// link. Every list is lock-free: a pool keeps two lists of blocks with free items (allocation uses the one the
// selector names, cleanup drains the other) and one of blocks found entirely free.
//
// Larger requests get pages of their own, starting on a 64 KB boundary, with a 48-byte trailer at the end of the
// committed pages; a radix map with one level per byte of (address >> 16) finds the trailer. A block that keeps
// being reallocated moves into a section: a reservation with room to grow whose committed prefix follows the size.
// A freed large block stays mapped for a while (a bounded table, emptied by the cleanups) and serves the next plain
// request it fits, which then costs neither a new mapping nor its page faults.
//
// Pool items never start on a 64 KB boundary and large blocks always do: FreeMem tells them apart by the address.
//
// GetMem and FreeMem keep a small cache per thread for the pools of items up to 1,024 bytes: FreeMem parks the item
// in its thread's cache (up to 32 items and 8 KB per pool) and the thread's next GetMem of that pool takes it back,
// so a thread that allocates and frees in turn touches no list shared with other threads. A parked item is free for
// every check (a second free is refused, IsLive answers false) but keeps its block and still counts as allocated;
// a thread's cache goes back to the pools when the thread ends or calls zvmmFlushThreadCache (ForceCleanup does).
// Items of 16 bytes and more are parked by a mark in their own last 8 bytes and keep their in-use bit, so parking
// and taking back write no line of the block header that other threads' items share; 4- and 8-byte items clear and
// set their bit.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "zvllLockedFuncs.h"

inline constexpr int32_t zvmmPoolCount = 62;
inline constexpr std::size_t zvmmLargestItem = 32736;   // the largest pool item
inline constexpr std::size_t zvmmLargestPooled = 32735; // GetMem above this takes a large block
inline constexpr std::size_t zvmmPoolBlockSize = 65536;
inline constexpr uint32_t zvmmPoolBlockFixedHeader = 32;
inline constexpr std::size_t zvmmLargeTrailerSize = 48;
inline constexpr uint32_t zvmmMaxSectionUnits = 32767;

// The item sizes of the 62 pools.
extern const uint32_t zvmmPoolItemSizes[zvmmPoolCount];

// One item pool (the pool handles of zvllMemoryManager are a different thing: TzvMemoryPool).
class alignas(64) TzvmmItemPool {
public:
  constexpr TzvmmItemPool(uint32_t aItemSize, int32_t aIndex) noexcept
      : fItemSize(RoundItemSize(aItemSize)), fHeaderSize(HeaderFor(RoundItemSize(aItemSize))),
        fItemsPerBlock((65535 - HeaderFor(RoundItemSize(aItemSize))) / RoundItemSize(aItemSize)),
        fReciprocal(static_cast<uint32_t>(((uint64_t{1} << 32) + RoundItemSize(aItemSize) - 1) /
                                          RoundItemSize(aItemSize))),
        fIndex(aIndex) {}

  // 4 and 8 stay, anything else is raised to a multiple of 8.
  static constexpr uint32_t RoundItemSize(uint32_t aSize) noexcept {
    return aSize == 4 || aSize == 8 ? aSize : (aSize + 7) & ~7u;
  }
  // Bytes before the first item: the fixed header and the in-use bitmap, raised to a multiple of 16.
  static constexpr uint32_t HeaderFor(uint32_t aItemSize) noexcept {
    uint32_t estimate = (65535 - zvmmPoolBlockFixedHeader) / aItemSize;
    uint32_t bitmapBytes = (estimate + 7) / 8;
    return ((bitmapBytes + 47) / 16) * 16;
  }

  // An item, or nil when no block can be had (or the pool found itself corrupt).
  void* Alloc() noexcept;
  // 0 when the item was freed; non-zero when it is not a live item of this pool.
  int32_t DisposeDirect(void* aItem) noexcept;
  // True when aItem is an item of this pool that is handed out.
  bool IsLive(const void* aItem) noexcept;
  // Marks a handed-out item as parked in a thread's cache (free for every check, still in its block and counted as
  // allocated): 0 when parked, non-zero when it is not a live item of this pool. Unpark hands it out again.
  int32_t Park(void* aItem) noexcept;
  void* Unpark(void* aItem) noexcept;
  // Returns blocks whose items are all free to the block manager.
  void Cleanup() noexcept;

  uint32_t ItemSize() const noexcept { return fItemSize; }
  uint32_t HeaderSize() const noexcept { return fHeaderSize; }
  uint32_t ItemsPerBlock() const noexcept { return fItemsPerBlock; }
  int32_t Index() const noexcept { return fIndex; }
  int64_t Allocated() const noexcept { return fAllocated.load(std::memory_order_relaxed); }
  // An item the manager keeps for itself (a map node) counts as overhead, not as allocated.
  void CountAsOverhead(uint32_t aBytes) noexcept;

  struct Block; // the header at the start of each 64 KB pool block

private:
  // The item's index in its block from its offset; false when the offset is not an item's start.
  bool ItemIndex(uint32_t aOffset, uint32_t& aIndex) const noexcept;
  // Items of 16 bytes and more carry the parked mark in their last 8 bytes while parked or free in their block.
  bool Marked() const noexcept;
  std::atomic_ref<uint64_t> MarkWord(const void* aItem) const noexcept;
  // Writes the mark unless the item holds it already (parked, or free in its block): true when this call wrote it.
  bool ClaimMark(void* aItem) const noexcept;
  Block* NewBlock() noexcept;
  void ReturnBlock(Block* aBlock) noexcept;
  void Reattach(Block* aBlock) noexcept;

  TzvListHead fPartial[2]{};
  TzvListHead fFreeBlocks{};
  uint32_t fPartialSelector = 0;
  uint32_t fNeedCleanup = 0;
  const uint32_t fItemSize;
  const uint32_t fHeaderSize;
  const uint32_t fItemsPerBlock;
  const uint32_t fReciprocal; // offset * fReciprocal >> 32 = offset / fItemSize for offsets below 64 KB
  const int32_t fIndex;
  alignas(64) std::atomic<int64_t> fAllocated{0};
};

// The pool of index 0..61.
TzvmmItemPool& zvmmPool(int32_t aIndex) noexcept;
// The size-to-pool rule: the smallest pool whose items hold aSize bytes; nil for 0 and above 32,736.
TzvmmItemPool* zvmmGetPool(std::size_t aSize) noexcept;
// The pool whose live block holds aP (a pointer not on a 64 KB boundary); nil otherwise.
TzvmmItemPool* zvmmItemPoolOf(const void* aP) noexcept;
// The pool GetMem takes aSize (1..32735) from.
TzvmmItemPool* zvmmGetMemPool(std::size_t aSize) noexcept;

void* zvmmGetMem(std::size_t aSize) noexcept;
int32_t zvmmFreeMem(void* aP) noexcept;
void* zvmmReallocMem(void* aP, std::size_t aSize) noexcept;

// A large block: hint 0 plain, otherwise the reallocation count that sizes the section's reserve.
void* zvmmGetMemLarge(std::size_t aSize, uint32_t aHint) noexcept;

// What the trailer of a large block says (tests and diagnostics); false when the map does not know the block.
struct TzvmmLargeInfo {
  uint64_t Size;
  bool Section;
  uint32_t ViewUnits;
  uint32_t SectionUnits;
  uint32_t NeededPages;
  uint32_t CommittedPages;
  uint32_t Reallocs;
};
bool zvmmLargeBlockInfo(const void* aP, TzvmmLargeInfo& aInfo) noexcept;

// Runs every pool's cleanup; it also ages the freed large blocks kept for reuse and unmaps the old ones.
void zvmmMemoryPoolCleanup() noexcept;

// Freed large blocks kept for reuse: at most this many, of at most this many committed bytes together (a block
// above that is never kept).
inline constexpr int32_t zvmmKeptLargeSlots = 64;
inline constexpr uint64_t zvmmKeptLargeMostBytes = uint64_t{128} << 20;
// A kept block not taken again is unmapped by the pool cleanup that is this many after it was kept.
inline constexpr uint32_t zvmmKeptLargeCleanups = 4;
// Committed bytes of the freed large blocks kept for reuse, and their unmapping (all of them, at once).
uint64_t zvmmKeptLargeBytes() noexcept;
void zvmmReleaseKeptLarge() noexcept;

// Gives the items the calling thread's cache holds back to their pools.
void zvmmFlushThreadCache() noexcept;

// Bytes handed out to callers (pool items at their item size, large blocks at their requested size).
uint64_t zvmmAllocatedBytes() noexcept;

// Called whenever the manager takes a new pool block or large block (the instance starts its cleanup thread).
extern std::atomic<void (*)()> zvmmOnGrow;
