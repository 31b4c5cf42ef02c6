#include "zvmmItemManager.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <thread>

#include <sys/random.h>

#include "zvmmBlockManager.h"
#include "zvmmUtils.h"
#include "zvplOSInfo.h"

constinit std::atomic<void (*)()> zvmmOnGrow{nullptr};

// --- size classes ---------------------------------------------------------------------------------------------------

namespace {

constexpr std::array<uint32_t, zvmmPoolCount> MakeSizes() {
  std::array<uint32_t, zvmmPoolCount> sizes{};
  int32_t n = 0;
  sizes[n++] = 4;
  sizes[n++] = 8;
  for (uint32_t s = 16; s <= 64; s += 16)
    sizes[n++] = s;
  for (uint32_t s = 96; s <= 1024; s += 32)
    sizes[n++] = s;
  for (uint32_t s = 1280; s <= 3840; s += 256)
    sizes[n++] = s;
  // Block-fitted: for N = 16 down to 2 items per block, the largest multiple of 32 not above (65535 - 48) / N.
  for (uint32_t items = 16; items >= 2; --items)
    sizes[n++] = ((65535 - 48) / items) / 32 * 32;
  return sizes;
}

constexpr std::array<uint32_t, zvmmPoolCount> kSizes = MakeSizes();
static_assert(kSizes[47] == 4064 && kSizes[52] == 5952 && kSizes[61] == 32736);

// The size-to-pool rule as an index; -1 for no pool.
constexpr int32_t PoolIndexFor(std::size_t aSize) {
  if (aSize == 0) return -1;
  if (aSize <= 4) return 0;
  if (aSize <= 8) return 1;
  if (aSize <= 64) return 2 + static_cast<int32_t>((aSize - 1) / 16);
  if (aSize <= 1024) return 6 + static_cast<int32_t>((aSize - 65) / 32);
  if (aSize <= 3840) return 36 + static_cast<int32_t>((aSize - 1025) / 256);
  for (int32_t i = 47; i < zvmmPoolCount; ++i)
    if (kSizes[i] >= aSize) return i;
  return -1;
}

// GetMem's lookup tables: A[j] is the pool of (j + 1) * 4 bytes, B[i] the pool of (i + 1) * 32 bytes.
constexpr std::array<uint8_t, 17> MakeTableA() {
  std::array<uint8_t, 17> t{};
  for (int32_t j = 0; j < 17; ++j)
    t[j] = static_cast<uint8_t>(PoolIndexFor((j + 1) * 4));
  return t;
}
constexpr std::array<uint8_t, 1023> MakeTableB() {
  std::array<uint8_t, 1023> t{};
  for (int32_t i = 0; i < 1023; ++i)
    t[i] = static_cast<uint8_t>(PoolIndexFor((i + 1) * 32));
  return t;
}
constexpr std::array<uint8_t, 17> kTableA = MakeTableA();
constexpr std::array<uint8_t, 1023> kTableB = MakeTableB();

template <std::size_t... I> constexpr std::array<TzvmmItemPool, zvmmPoolCount> MakePools(std::index_sequence<I...>) {
  return {TzvmmItemPool(kSizes[I], static_cast<int32_t>(I))...};
}

// The pool objects live in one static region that is locked into memory where the system allows it.
alignas(4096) constinit std::array<TzvmmItemPool, zvmmPoolCount> gPools =
    MakePools(std::make_index_sequence<zvmmPoolCount>{});

inline uint32_t Load32(const uint32_t& aValue) noexcept {
  return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(aValue)).load(std::memory_order_acquire);
}

void NotifyGrow() noexcept {
  if (auto grow = zvmmOnGrow.load(std::memory_order_acquire)) grow();
}

} // namespace

const uint32_t zvmmPoolItemSizes[zvmmPoolCount] = {
#define ZV_SIZE(i) kSizes[i]
    ZV_SIZE(0),  ZV_SIZE(1),  ZV_SIZE(2),  ZV_SIZE(3),  ZV_SIZE(4),  ZV_SIZE(5),  ZV_SIZE(6),  ZV_SIZE(7),
    ZV_SIZE(8),  ZV_SIZE(9),  ZV_SIZE(10), ZV_SIZE(11), ZV_SIZE(12), ZV_SIZE(13), ZV_SIZE(14), ZV_SIZE(15),
    ZV_SIZE(16), ZV_SIZE(17), ZV_SIZE(18), ZV_SIZE(19), ZV_SIZE(20), ZV_SIZE(21), ZV_SIZE(22), ZV_SIZE(23),
    ZV_SIZE(24), ZV_SIZE(25), ZV_SIZE(26), ZV_SIZE(27), ZV_SIZE(28), ZV_SIZE(29), ZV_SIZE(30), ZV_SIZE(31),
    ZV_SIZE(32), ZV_SIZE(33), ZV_SIZE(34), ZV_SIZE(35), ZV_SIZE(36), ZV_SIZE(37), ZV_SIZE(38), ZV_SIZE(39),
    ZV_SIZE(40), ZV_SIZE(41), ZV_SIZE(42), ZV_SIZE(43), ZV_SIZE(44), ZV_SIZE(45), ZV_SIZE(46), ZV_SIZE(47),
    ZV_SIZE(48), ZV_SIZE(49), ZV_SIZE(50), ZV_SIZE(51), ZV_SIZE(52), ZV_SIZE(53), ZV_SIZE(54), ZV_SIZE(55),
    ZV_SIZE(56), ZV_SIZE(57), ZV_SIZE(58), ZV_SIZE(59), ZV_SIZE(60), ZV_SIZE(61)
#undef ZV_SIZE
};

TzvmmItemPool& zvmmPool(int32_t aIndex) noexcept {
  return gPools[aIndex];
}

TzvmmItemPool* zvmmGetPool(std::size_t aSize) noexcept {
  int32_t index = PoolIndexFor(aSize);
  return index >= 0 ? &gPools[index] : nullptr;
}

TzvmmItemPool* zvmmGetMemPool(std::size_t aSize) noexcept {
  if (aSize == 0 || aSize > zvmmLargestPooled) return nullptr;
  return &gPools[aSize < 65 ? kTableA[aSize >> 2] : kTableB[(aSize - 1) >> 5]];
}

// --- pool blocks ----------------------------------------------------------------------------------------------------

struct TzvmmItemPool::Block {
  TzvListEntry Link;  // while on one of the pool's lists
  uint64_t FreeItems; // low 32 bits: offset of the first free item (0: none); high 32 bits: change counter
  uint32_t Pool;      // index + 1 of the owning pool; 0 while the block belongs to no pool
  uint32_t InUse;     // items handed out
  uint32_t Detached;  // 1 while the block has no free item and is on no list
  uint32_t Unused;
  // The in-use bitmap follows, one bit per item.
  uint64_t* Bits() noexcept { return reinterpret_cast<uint64_t*>(this + 1); }
  char* Bytes() noexcept { return reinterpret_cast<char*>(this); }
};
static_assert(sizeof(TzvmmItemPool::Block) == zvmmPoolBlockFixedHeader);

namespace {

using Block = TzvmmItemPool::Block;

inline Block* BlockOf(const void* aItem) noexcept {
  return reinterpret_cast<Block*>(reinterpret_cast<std::uintptr_t>(aItem) & ~(zvmmPoolBlockSize - 1));
}

inline uint32_t& Link(Block* aBlock, uint32_t aOffset) noexcept {
  return *reinterpret_cast<uint32_t*>(aBlock->Bytes() + aOffset);
}

uint32_t PopItem(Block* aBlock) noexcept {
  std::atomic_ref<uint64_t> head(aBlock->FreeItems);
  uint64_t value = head.load(std::memory_order_acquire);
  for (;;) {
    uint32_t offset = static_cast<uint32_t>(value);
    if (offset == 0) return 0;
    // The item may have been taken and written by its new owner since the load; the exchange then fails.
    uint32_t next = std::atomic_ref<uint32_t>(Link(aBlock, offset)).load(std::memory_order_relaxed);
    uint64_t desired = (((value >> 32) + 1) << 32) | next;
    if (head.compare_exchange_weak(value, desired, std::memory_order_acq_rel)) return offset;
  }
}

void PushItem(Block* aBlock, uint32_t aOffset) noexcept {
  std::atomic_ref<uint64_t> head(aBlock->FreeItems);
  uint64_t value = head.load(std::memory_order_acquire);
  do {
    std::atomic_ref<uint32_t>(Link(aBlock, aOffset)).store(static_cast<uint32_t>(value), std::memory_order_relaxed);
  } while (!head.compare_exchange_weak(value, (((value >> 32) + 1) << 32) | aOffset, std::memory_order_acq_rel));
}

inline bool HasFreeItem(Block* aBlock) noexcept {
  return static_cast<uint32_t>(std::atomic_ref<uint64_t>(aBlock->FreeItems).load(std::memory_order_acquire)) != 0;
}

inline bool MoveDetached(Block* aBlock, uint32_t aFrom, uint32_t aTo) noexcept {
  return std::atomic_ref<uint32_t>(aBlock->Detached).compare_exchange_strong(aFrom, aTo, std::memory_order_acq_rel);
}

inline bool InUseBit(Block* aBlock, uint32_t aIndex) noexcept {
  const uint64_t bits = std::atomic_ref<uint64_t>(aBlock->Bits()[aIndex >> 6]).load(std::memory_order_acquire);
  return (bits & (uint64_t{1} << (aIndex & 63))) != 0;
}

// 0 when the item's in-use bit was set and is now clear; 1 when it was clear already.
inline int32_t ClearInUse(Block* aBlock, uint32_t aIndex) noexcept {
  const uint64_t mask = uint64_t{1} << (aIndex & 63);
  return (std::atomic_ref<uint64_t>(aBlock->Bits()[aIndex >> 6]).fetch_and(~mask, std::memory_order_acq_rel) & mask) ==
                 0
             ? 1
             : 0;
}

// ---- the parked mark ----
// Items of 16 bytes and more that are parked in a thread's cache or free in their block carry a mark in their last
// 8 bytes (never the first 4, which hold a free item's link): their address mixed with a random value of the process,
// so that a handed-out item holds it only by a chance of 2^-64. Parking and taking an item back write only the item's
// own memory; the in-use bitmap, whose words the items of every thread in the block share, stays as it is.

constinit std::atomic<uint64_t> gParkSalt{0};

[[gnu::noinline]] uint64_t MakeParkSalt() noexcept {
  uint64_t salt = 0;
  if (getrandom(&salt, sizeof salt, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof salt))
    salt = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
           reinterpret_cast<std::uintptr_t>(&salt);
  salt |= 1;
  uint64_t expected = 0;
  return gParkSalt.compare_exchange_strong(expected, salt, std::memory_order_acq_rel) ? salt : expected;
}

inline uint64_t ParkMark(const void* aItem) noexcept {
  uint64_t salt = gParkSalt.load(std::memory_order_acquire);
  if (salt == 0) [[unlikely]]
    salt = MakeParkSalt();
  return (reinterpret_cast<std::uintptr_t>(aItem) * 0x9E3779B97F4A7C15ull) ^ salt;
}

} // namespace

bool TzvmmItemPool::Marked() const noexcept {
  return fItemSize >= 16;
}

std::atomic_ref<uint64_t> TzvmmItemPool::MarkWord(const void* aItem) const noexcept {
  return std::atomic_ref<uint64_t>(
      *reinterpret_cast<uint64_t*>(const_cast<char*>(static_cast<const char*>(aItem)) + fItemSize - 8));
}

bool TzvmmItemPool::ClaimMark(void* aItem) const noexcept {
  std::atomic_ref<uint64_t> word = MarkWord(aItem);
  const uint64_t mark = ParkMark(aItem);
  uint64_t seen = word.load(std::memory_order_relaxed);
  do {
    if (seen == mark) return false;
  } while (!word.compare_exchange_weak(seen, mark, std::memory_order_acq_rel, std::memory_order_relaxed));
  return true;
}

TzvmmItemPool::Block* TzvmmItemPool::NewBlock() noexcept {
  auto* block = static_cast<Block*>(zvCommittedBlockAllocateBySize(4));
  if (block == nullptr) return nullptr;
  // A thread that loaded this block from a list before it was returned may still read its link, and a stale free
  // its owner: those fields are written atomically, the bitmap plainly.
  std::atomic_ref<TzvListEntry*>(block->Link.leNext).store(nullptr, std::memory_order_relaxed);
  std::atomic_ref<uint32_t>(block->InUse).store(0, std::memory_order_relaxed);
  std::atomic_ref<uint32_t>(block->Detached).store(0, std::memory_order_relaxed);
  block->Unused = 0;
  std::memset(block->Bits(), 0, fHeaderSize - sizeof(Block));
  // Chain every item into the free list in address order.
  uint32_t offset = fHeaderSize;
  for (uint32_t i = 0; i + 1 < fItemsPerBlock; ++i, offset += fItemSize)
    std::atomic_ref<uint32_t>(Link(block, offset)).store(offset + fItemSize, std::memory_order_relaxed);
  std::atomic_ref<uint32_t>(Link(block, offset)).store(0, std::memory_order_relaxed);
  std::atomic_ref<uint64_t>(block->FreeItems).store(fHeaderSize, std::memory_order_relaxed);
  std::atomic_ref<uint32_t>(block->Pool).store(static_cast<uint32_t>(fIndex + 1), std::memory_order_release);
  zvmmCounters.AddressSpace.fetch_add(zvmmPoolBlockSize, std::memory_order_relaxed);
  zvmmCounters.Committed.fetch_add(zvmmPoolBlockSize, std::memory_order_relaxed);
  zvmmCounters.Overhead.fetch_add(fHeaderSize, std::memory_order_relaxed);
  NotifyGrow();
  return block;
}

void TzvmmItemPool::ReturnBlock(Block* aBlock) noexcept {
  std::atomic_ref<uint32_t>(aBlock->Pool).store(0, std::memory_order_release);
  zvmmCounters.AddressSpace.fetch_sub(zvmmPoolBlockSize, std::memory_order_relaxed);
  zvmmCounters.Committed.fetch_sub(zvmmPoolBlockSize, std::memory_order_relaxed);
  zvmmCounters.Overhead.fetch_sub(fHeaderSize, std::memory_order_relaxed);
  zvCommittedBlockDisposeBySize(4, aBlock);
}

// A detached block that has a free item again goes back onto the current partial list (once).
void TzvmmItemPool::Reattach(Block* aBlock) noexcept {
  if (HasFreeItem(aBlock) && MoveDetached(aBlock, 1, 0))
    LockedPushEntrySList(fPartial[Load32(fPartialSelector)], &aBlock->Link);
}

void* TzvmmItemPool::Alloc() noexcept {
  for (;;) {
    auto* block = reinterpret_cast<Block*>(LockedPopEntrySList(fPartial[Load32(fPartialSelector)]));
    if (block != nullptr && Load32(block->InUse) == 0) {
      // Entirely free: it waits where the cleanup can return it.
      LockedPushEntrySList(fFreeBlocks, &block->Link);
      continue;
    }
    if (block == nullptr) {
      block = reinterpret_cast<Block*>(LockedPopEntrySList(fFreeBlocks));
      if (block == nullptr && (block = NewBlock()) == nullptr) return nullptr;
    }
    uint32_t offset = PopItem(block);
    if (offset == 0) {
      // No free item: the block leaves the lists until a free brings it back.
      if (!MoveDetached(block, 0, 1)) return nullptr; // detached twice: the pool is corrupt
      Reattach(block);
      continue;
    }
    std::atomic_ref<uint32_t>(block->InUse).fetch_add(1, std::memory_order_acq_rel);
    if (HasFreeItem(block)) {
      LockedPushEntrySList(fPartial[Load32(fPartialSelector)], &block->Link);
    } else {
      if (!MoveDetached(block, 0, 1)) return nullptr;
      Reattach(block);
    }
    uint32_t index;
    if (!ItemIndex(offset, index)) return nullptr;
    const uint64_t mask = uint64_t{1} << (index & 63);
    if ((std::atomic_ref<uint64_t>(block->Bits()[index >> 6]).fetch_or(mask, std::memory_order_acq_rel) & mask) != 0)
      return nullptr; // handed out twice: the free list is corrupt
    fAllocated.fetch_add(fItemSize, std::memory_order_relaxed);
    // Handed out, the item loses the mark it had while free.
    if (Marked()) MarkWord(block->Bytes() + offset).store(0, std::memory_order_relaxed);
    return block->Bytes() + offset;
  }
}

bool TzvmmItemPool::ItemIndex(uint32_t aOffset, uint32_t& aIndex) const noexcept {
  if (aOffset < fHeaderSize) return false;
  const uint32_t relative = aOffset - fHeaderSize;
  aIndex = static_cast<uint32_t>((uint64_t{relative} * fReciprocal) >> 32);
  return aIndex * fItemSize == relative && aIndex < fItemsPerBlock;
}

int32_t TzvmmItemPool::DisposeDirect(void* aItem) noexcept {
  Block* block = BlockOf(aItem);
  const uint32_t offset = static_cast<uint32_t>(reinterpret_cast<std::uintptr_t>(aItem) & (zvmmPoolBlockSize - 1));
  uint32_t index;
  if (Load32(block->Pool) != static_cast<uint32_t>(fIndex + 1) || !ItemIndex(offset, index)) return 1;
  // A marked item is claimed by its mark first: of two frees at once (or a free beside a park) one wins, and an item
  // free in its block or parked is refused before its bit is touched.
  if (Marked() && (!InUseBit(block, index) || !ClaimMark(aItem))) return 1;
  if (ClearInUse(block, index) != 0) return 1; // not in use: freed twice
  PushItem(block, offset);
  // Re-attach before the count drops: once it reaches 0 the cleanup may return the block and another pool may take
  // it, so the block must not be touched after the decrement.
  if (Load32(block->Detached) == 1 && MoveDetached(block, 1, 0))
    LockedPushEntrySList(fPartial[Load32(fPartialSelector)], &block->Link);
  if (std::atomic_ref<uint32_t>(block->InUse).fetch_sub(1, std::memory_order_acq_rel) == 1)
    std::atomic_ref<uint32_t>(fNeedCleanup).store(1, std::memory_order_release);
  fAllocated.fetch_sub(fItemSize, std::memory_order_relaxed);
  return 0;
}

int32_t TzvmmItemPool::Park(void* aItem) noexcept {
  Block* block = BlockOf(aItem);
  const uint32_t offset = static_cast<uint32_t>(reinterpret_cast<std::uintptr_t>(aItem) & (zvmmPoolBlockSize - 1));
  uint32_t index;
  if (Load32(block->Pool) != static_cast<uint32_t>(fIndex + 1) || !ItemIndex(offset, index)) return 1;
  if (!Marked()) return ClearInUse(block, index);
  // The bit stays set; the mark alone tells a parked item from a handed-out one.
  if (!InUseBit(block, index)) return 1; // free in its block: freed twice
  return ClaimMark(aItem) ? 0 : 1;       // parked already, or freed on another thread at once
}

void* TzvmmItemPool::Unpark(void* aItem) noexcept {
  if (Marked()) {
    // Park checked the item; only the thread that parked it takes it back, and nobody else writes a parked item's
    // mark.
    std::atomic_ref<uint64_t> word = MarkWord(aItem);
    if (word.load(std::memory_order_relaxed) != ParkMark(aItem)) return nullptr; // not parked: the cache is corrupt
    word.store(0, std::memory_order_relaxed);
    return aItem;
  }
  Block* block = BlockOf(aItem);
  const uint32_t offset = static_cast<uint32_t>(reinterpret_cast<std::uintptr_t>(aItem) & (zvmmPoolBlockSize - 1));
  uint32_t index;
  if (!ItemIndex(offset, index)) return nullptr;
  const uint64_t mask = uint64_t{1} << (index & 63);
  if ((std::atomic_ref<uint64_t>(block->Bits()[index >> 6]).fetch_or(mask, std::memory_order_acq_rel) & mask) != 0)
    return nullptr; // handed out twice: the cache is corrupt
  return aItem;
}

bool TzvmmItemPool::IsLive(const void* aItem) noexcept {
  Block* block = BlockOf(aItem);
  const uint32_t offset = static_cast<uint32_t>(reinterpret_cast<std::uintptr_t>(aItem) & (zvmmPoolBlockSize - 1));
  uint32_t index;
  if (Load32(block->Pool) != static_cast<uint32_t>(fIndex + 1) || !ItemIndex(offset, index)) return false;
  if (!InUseBit(block, index)) return false;
  return !Marked() || MarkWord(aItem).load(std::memory_order_relaxed) != ParkMark(aItem);
}

void TzvmmItemPool::Cleanup() noexcept {
  if (std::atomic_ref<uint32_t>(fNeedCleanup).exchange(0, std::memory_order_acq_rel) != 0) {
    // Allocation moves to the other list while this one is drained.
    const uint32_t current = Load32(fPartialSelector);
    const uint32_t other = current ^ 1;
    std::atomic_ref<uint32_t>(fPartialSelector).store(other, std::memory_order_release);
    while (auto* block = reinterpret_cast<Block*>(LockedPopEntrySList(fPartial[current]))) {
      if (Load32(block->InUse) == 0)
        ReturnBlock(block);
      else
        LockedPushEntrySList(fPartial[other], &block->Link);
    }
  }
  while (auto* block = reinterpret_cast<Block*>(LockedPopEntrySList(fFreeBlocks)))
    ReturnBlock(block);
}

void TzvmmItemPool::CountAsOverhead(uint32_t aBytes) noexcept {
  fAllocated.fetch_sub(aBytes, std::memory_order_relaxed);
  zvmmCounters.Overhead.fetch_add(aBytes, std::memory_order_relaxed);
}

namespace {
void AgeKept(bool aAll) noexcept; // with the large blocks below
} // namespace

void zvmmMemoryPoolCleanup() noexcept {
  for (TzvmmItemPool& pool : gPools)
    pool.Cleanup();
  AgeKept(false);
}

uint64_t zvmmAllocatedBytes() noexcept {
  int64_t total = 0;
  for (const TzvmmItemPool& pool : gPools)
    total += pool.Allocated();
  return static_cast<uint64_t>(total) + zvmmCounters.LargeAllocated.load(std::memory_order_relaxed);
}

// --- the large-block map --------------------------------------------------------------------------------------------

namespace {

struct TTrailer {
  uint64_t Size;           // requested bytes
  char* Base;              // the block handed out
  uint32_t Section;        // 1 for a section, 0 for a plain block
  uint32_t ViewUnits;      // 64 KB units the block may use without moving
  uint32_t SectionUnits;   // 64 KB units reserved
  uint32_t NeededPages;    // 4 KB pages the size needs (size + trailer)
  uint32_t CommittedPages; // 4 KB pages committed
  uint32_t Reallocs;       // reallocations so far
  uint64_t Spare;
};
static_assert(sizeof(TTrailer) == zvmmLargeTrailerSize);

constexpr std::size_t kPage = 4096;
constexpr std::size_t kUnit = 65536;

// One level per byte of (highest user address >> 16), found once from the system's address space.
int32_t MapLevels() noexcept {
  static const int32_t levels = [] {
    TzvplMemoryStatus status;
    uint64_t top = zvplQueryMemoryStatus(status) && status.TotalVirtual != 0 ? status.TotalVirtual - 1
                                                                              : (uint64_t{1} << 47) - 1;
    uint64_t key = top >> 16;
    int32_t n = 1;
    while ((key >>= 8) != 0)
      ++n;
    return n;
  }();
  return levels;
}

constinit void* gMapRoot[256] = {};
constexpr std::size_t kNodeBytes = 256 * sizeof(void*);

// The slot of the map's leaf for aBase; nil when the address lies outside the map or (without aCreate) when no
// node leads there.
void** MapSlot(const void* aBase, bool aCreate) noexcept {
  const int32_t levels = MapLevels();
  const uint64_t key = reinterpret_cast<std::uintptr_t>(aBase) >> 16;
  if (levels < 8 && (key >> (8 * levels)) != 0) return nullptr;
  void** node = gMapRoot;
  for (int32_t level = levels - 1; level > 0; --level) {
    void*& entry = node[(key >> (8 * level)) & 0xFF];
    void* next = std::atomic_ref<void*>(entry).load(std::memory_order_acquire);
    if (next == nullptr) {
      if (!aCreate) return nullptr;
      TzvmmItemPool* pool = zvmmGetPool(kNodeBytes);
      void* fresh = pool->Alloc();
      if (fresh == nullptr) return nullptr;
      std::memset(fresh, 0, kNodeBytes);
      if (std::atomic_ref<void*>(entry).compare_exchange_strong(next, fresh, std::memory_order_acq_rel)) {
        next = fresh;
        pool->CountAsOverhead(kNodeBytes);
      } else {
        pool->DisposeDirect(fresh); // another thread installed one first
      }
    }
    node = static_cast<void**>(next);
  }
  return &node[key & 0xFF];
}

TTrailer* Lookup(const void* aP) noexcept {
  void** slot = MapSlot(aP, false);
  if (slot == nullptr) return nullptr;
  auto* trailer = static_cast<TTrailer*>(std::atomic_ref<void*>(*slot).load(std::memory_order_acquire));
  return trailer != nullptr && trailer->Base == aP ? trailer : nullptr;
}

inline uint64_t NeededPages(std::size_t aSize) noexcept {
  return (aSize + zvmmLargeTrailerSize + kPage - 1) / kPage;
}
inline uint64_t NeededUnits(std::size_t aSize) noexcept {
  return (aSize + zvmmLargeTrailerSize + kUnit - 1) / kUnit;
}

TTrailer* TrailerAt(char* aBase, uint32_t aCommittedPages) noexcept {
  return reinterpret_cast<TTrailer*>(aBase + std::size_t{aCommittedPages} * kPage - zvmmLargeTrailerSize);
}

// Re-points the map at a trailer that moved.
void Remap(TTrailer* aTrailer) noexcept {
  void** slot = MapSlot(aTrailer->Base, false);
  std::atomic_ref<void*>(*slot).store(aTrailer, std::memory_order_release);
}

// Moves the trailer to the end of aCommittedPages.
TTrailer* MoveTrailer(TTrailer* aTrailer, uint32_t aCommittedPages) noexcept {
  TTrailer copy = *aTrailer;
  copy.CommittedPages = aCommittedPages;
  TTrailer* moved = TrailerAt(copy.Base, aCommittedPages);
  *moved = copy;
  Remap(moved);
  return moved;
}

// Growth of a section beyond 16 reallocations: 1.5 times what is needed, within the limit.
inline uint64_t Generous(uint64_t aNeeded, uint32_t aReallocs, uint64_t aLimit) noexcept {
  uint64_t value = aReallocs > 16 ? aNeeded + aNeeded / 2 : aNeeded;
  return std::max(aNeeded, std::min(value, aLimit));
}

bool ReleaseLarge(TTrailer* aTrailer) noexcept; // below

// --- freed large blocks kept for reuse -------------------------------------------------------------------------------
//
// Every free of a large block used to unmap it at once, and the next large request of that size mapped fresh pages
// that the kernel then faulted in and zeroed one by one; in a process with threads on several processors each unmap
// of pages in use also waits for a TLB flush on all of them. Work that frees and takes the same large sizes again
// (the chunks of a statement's node arena, a buffer rebuilt per statement) paid both every time. A freed block now
// stays mapped with its committed pages in a small table, and a plain request whose unit count it fits (its
// reservation at most a quarter larger) takes it back instead of a new mapping.
// Bounds: at most kKeptSlots blocks and kKeptMostBytes committed bytes; a free past either unmaps the oldest kept
// blocks first, and a block above the byte bound is never kept. Every pool cleanup ages the kept blocks, and the
// fourth after a block was kept unmaps it when it has not been taken (1.5 to 2 s with the cleanup thread's ticks:
// long enough to span a statement's execution between two prepares of a long text, whose parse takes back the
// previous one's blocks); a forced cleanup unmaps all of them at once. A reservation the system refuses is retried
// once after all kept blocks are unmapped. Kept blocks stay in the address space and committed
// figures of the heap status (they are), not in the allocated one; they are out of the map, so a second free or a
// reallocation of a freed block is refused as before.
constexpr int32_t kKeptSlots = zvmmKeptLargeSlots;
constexpr uint64_t kKeptMostBytes = zvmmKeptLargeMostBytes;
constexpr uint32_t kKeptCleanups = zvmmKeptLargeCleanups;

struct TKeptLarge {
  char* Base;
  uint32_t SectionUnits;
  uint32_t CommittedPages;
  uint32_t Age; // cleanups passed since the block was kept
};

// A plain spin lock: the table is touched only on the large-block paths, briefly, and never while a system call
// runs (unmaps happen after the lock is dropped).
constinit std::atomic_flag gKeptLock = ATOMIC_FLAG_INIT;
constinit TKeptLarge gKept[kKeptSlots] = {};
constinit int32_t gKeptCount = 0;        // oldest first
constinit uint64_t gKeptBytes = 0;       // committed bytes of the kept blocks
constinit std::atomic<uint64_t> gKeptBytesSeen{0}; // gKeptBytes for readers outside the lock

struct TKeptGuard {
  TKeptGuard() noexcept {
    while (gKeptLock.test_and_set(std::memory_order_acquire))
      std::this_thread::yield();
  }
  ~TKeptGuard() { gKeptLock.clear(std::memory_order_release); }
  TKeptGuard(const TKeptGuard&) = delete;
  TKeptGuard& operator=(const TKeptGuard&) = delete;
};

// Gives a freed or kept block's whole reservation back to the system.
void UnmapLarge(char* aBase, uint32_t aSectionUnits, uint32_t aCommittedPages) noexcept {
  const uint64_t space = uint64_t{aSectionUnits} * kUnit;
  zvmmCounters.AddressSpace.fetch_sub(space, std::memory_order_relaxed);
  zvmmCounters.Committed.fetch_sub(uint64_t{aCommittedPages} * kPage, std::memory_order_relaxed);
  zvmmRegion.Release(aBase, space);
}

void UnmapAll(const TKeptLarge* aBlocks, int32_t aCount) noexcept {
  for (int32_t i = 0; i < aCount; ++i)
    UnmapLarge(aBlocks[i].Base, aBlocks[i].SectionUnits, aBlocks[i].CommittedPages);
}

// Under the lock: takes out the kept blocks aDrop selects (oldest first) into aOut; answers how many.
template <class TDrop> int32_t TakeOutKept(TDrop aDrop, TKeptLarge* aOut) noexcept {
  int32_t kept = 0, out = 0;
  for (int32_t i = 0; i < gKeptCount; ++i) {
    if (aDrop(gKept[i], i)) {
      gKeptBytes -= uint64_t{gKept[i].CommittedPages} * kPage;
      aOut[out++] = gKept[i];
    } else {
      gKept[kept++] = gKept[i];
    }
  }
  gKeptCount = kept;
  gKeptBytesSeen.store(gKeptBytes, std::memory_order_relaxed);
  return out;
}

// Keeps a block taken out of the map; false when it is above the bound (the caller unmaps it).
bool KeepLarge(char* aBase, uint32_t aSectionUnits, uint32_t aCommittedPages) noexcept {
  const uint64_t bytes = uint64_t{aCommittedPages} * kPage;
  if (bytes > kKeptMostBytes) return false;
  TKeptLarge dropped[kKeptSlots];
  int32_t count = 0;
  {
    TKeptGuard guard;
    // The oldest go until the new block fits both bounds.
    uint64_t freed = 0;
    int32_t oldest = 0;
    while (oldest < gKeptCount &&
           (gKeptCount - oldest >= kKeptSlots || gKeptBytes - freed + bytes > kKeptMostBytes))
      freed += uint64_t{gKept[oldest++].CommittedPages} * kPage;
    count = TakeOutKept([oldest](const TKeptLarge&, int32_t aAt) { return aAt < oldest; }, dropped);
    gKept[gKeptCount++] = TKeptLarge{aBase, aSectionUnits, aCommittedPages, 0};
    gKeptBytes += bytes;
    gKeptBytesSeen.store(gKeptBytes, std::memory_order_relaxed);
  }
  UnmapAll(dropped, count);
  return true;
}

// Takes the kept block that best fits aUnits (the smallest reservation of aUnits to aUnits + aUnits / 4, the most
// recently kept of equals); false when none fits.
bool TakeKept(uint64_t aUnits, TKeptLarge& aBlock) noexcept {
  if (gKeptBytesSeen.load(std::memory_order_relaxed) == 0) return false;
  TKeptGuard guard;
  const uint64_t most = aUnits + aUnits / 4;
  int32_t best = -1;
  for (int32_t i = 0; i < gKeptCount; ++i) {
    const uint32_t units = gKept[i].SectionUnits;
    if (units >= aUnits && units <= most && (best < 0 || units <= gKept[best].SectionUnits)) best = i;
  }
  if (best < 0) return false;
  aBlock = gKept[best];
  std::copy(gKept + best + 1, gKept + gKeptCount, gKept + best);
  --gKeptCount;
  gKeptBytes -= uint64_t{aBlock.CommittedPages} * kPage;
  gKeptBytesSeen.store(gKeptBytes, std::memory_order_relaxed);
  return true;
}

// The pool cleanup's step: kept blocks age, and those at the age bound (all with aAll) are unmapped.
void AgeKept(bool aAll) noexcept {
  if (gKeptBytesSeen.load(std::memory_order_relaxed) == 0) return;
  TKeptLarge dropped[kKeptSlots];
  int32_t count = 0;
  {
    TKeptGuard guard;
    count = TakeOutKept([aAll](TKeptLarge& aBlock, int32_t) { return aAll || ++aBlock.Age >= kKeptCleanups; }, dropped);
  }
  UnmapAll(dropped, count);
}

// A kept block made a plain block of aSize again (pages committed as the size needs); nil when the missing pages
// cannot be committed (the block is then unmapped).
char* ReuseKept(const TKeptLarge& aBlock, std::size_t aSize, uint64_t aPages) noexcept {
  uint32_t committed = aBlock.CommittedPages;
  if (aPages > committed) {
    if (!zvmmRegion.Commit(aBlock.Base + std::size_t{committed} * kPage, (aPages - committed) * kPage)) {
      UnmapLarge(aBlock.Base, aBlock.SectionUnits, committed);
      return nullptr;
    }
    zvmmCounters.Committed.fetch_add((aPages - committed) * kPage, std::memory_order_relaxed);
    committed = static_cast<uint32_t>(aPages);
  }
  // Pages committed beyond the size's stay with the block (dropping them would cost the unmap's flush); the
  // trailer sits at the end of the committed pages as always.
  TTrailer* trailer = TrailerAt(aBlock.Base, committed);
  *trailer = TTrailer{aSize,
                      aBlock.Base,
                      0,
                      aBlock.SectionUnits,
                      aBlock.SectionUnits,
                      static_cast<uint32_t>(aPages),
                      committed,
                      0,
                      0};
  void** slot = MapSlot(aBlock.Base, true); // its node was made when the block was first mapped
  std::atomic_ref<void*>(*slot).store(trailer, std::memory_order_release);
  zvmmCounters.LargeAllocated.fetch_add(aSize, std::memory_order_relaxed);
  return aBlock.Base;
}

} // namespace

uint64_t zvmmKeptLargeBytes() noexcept {
  TKeptGuard guard;
  return gKeptBytes;
}

void zvmmReleaseKeptLarge() noexcept {
  AgeKept(true);
}

void* zvmmGetMemLarge(std::size_t aSize, uint32_t aHint) noexcept {
  if (aSize == 0 || aSize > (std::size_t{1} << 46)) return nullptr;
  const uint64_t pages = NeededPages(aSize);
  const uint64_t units = NeededUnits(aSize);
  if (units > UINT32_MAX / 2) return nullptr;
  uint64_t sectionUnits = units, viewUnits = units, committed = pages;
  if (aHint != 0) {
    uint64_t factor = aHint <= 4 ? 2 : aHint <= 16 ? 4 : 8;
    sectionUnits = std::max<uint64_t>(units, std::min<uint64_t>(units * factor, zvmmMaxSectionUnits));
    viewUnits = Generous(units, aHint, sectionUnits);
    committed = Generous(pages, aHint, viewUnits * 16);
  } else if (TKeptLarge kept; TakeKept(units, kept)) {
    if (char* reused = ReuseKept(kept, aSize, pages)) return reused;
  }
  auto* base = static_cast<char*>(zvmmRegion.Reserve(sectionUnits * kUnit, kUnit));
  if (base == nullptr && gKeptBytesSeen.load(std::memory_order_relaxed) != 0) {
    AgeKept(true); // the kept blocks' address space may be what is missing
    base = static_cast<char*>(zvmmRegion.Reserve(sectionUnits * kUnit, kUnit));
  }
  if (base == nullptr) return nullptr;
  if (!zvmmRegion.Commit(base, committed * kPage)) {
    zvmmRegion.Release(base, sectionUnits * kUnit);
    return nullptr;
  }
  TTrailer* trailer = TrailerAt(base, static_cast<uint32_t>(committed));
  *trailer = TTrailer{aSize,
                      base,
                      aHint != 0 ? 1u : 0u,
                      static_cast<uint32_t>(viewUnits),
                      static_cast<uint32_t>(sectionUnits),
                      static_cast<uint32_t>(pages),
                      static_cast<uint32_t>(committed),
                      aHint,
                      0};
  void** slot = MapSlot(base, true);
  if (slot == nullptr) {
    zvmmRegion.Release(base, sectionUnits * kUnit);
    return nullptr;
  }
  std::atomic_ref<void*>(*slot).store(trailer, std::memory_order_release);
  zvmmCounters.AddressSpace.fetch_add(sectionUnits * kUnit, std::memory_order_relaxed);
  zvmmCounters.Committed.fetch_add(committed * kPage, std::memory_order_relaxed);
  zvmmCounters.LargeAllocated.fetch_add(aSize, std::memory_order_relaxed);
  NotifyGrow();
  return base;
}

namespace {

// Takes the block out of the map (false when another thread did so first) and gives its pages back.
bool ReleaseLarge(TTrailer* aTrailer) noexcept {
  char* base = aTrailer->Base;
  void* expected = aTrailer;
  if (!std::atomic_ref<void*>(*MapSlot(base, false)).compare_exchange_strong(expected, nullptr))
    return false;
  zvmmCounters.LargeAllocated.fetch_sub(aTrailer->Size, std::memory_order_relaxed);
  if (!KeepLarge(base, aTrailer->SectionUnits, aTrailer->CommittedPages))
    UnmapLarge(base, aTrailer->SectionUnits, aTrailer->CommittedPages);
  return true;
}

int32_t FreeLarge(void* aP) noexcept {
  TTrailer* trailer = Lookup(aP);
  return trailer != nullptr && ReleaseLarge(trailer) ? 0 : 1;
}

// Copies into a new block and frees the old large block; nil (old block intact) when the new one cannot be had.
void* MoveLarge(TTrailer* aTrailer, void* aFresh, std::size_t aSize) noexcept {
  if (aFresh == nullptr) return nullptr;
  std::memcpy(aFresh, aTrailer->Base, std::min<uint64_t>(aSize, aTrailer->Size));
  ReleaseLarge(aTrailer);
  return aFresh;
}

void* ReallocLarge(void* aP, std::size_t aSize) noexcept {
  TTrailer* t = Lookup(aP);
  if (t == nullptr || aSize > (std::size_t{1} << 46)) return nullptr;
  const uint64_t pages = NeededPages(aSize);
  const uint64_t units = NeededUnits(aSize);
  char* base = t->Base;
  auto setSize = [&](TTrailer* aTrailer) {
    zvmmCounters.LargeAllocated.fetch_add(aSize - aTrailer->Size, std::memory_order_relaxed);
    aTrailer->Size = aSize;
    aTrailer->NeededPages = static_cast<uint32_t>(pages);
  };
  if (t->Section == 0) {
    if (pages == t->CommittedPages) {
      setSize(t);
      return aP;
    }
    const uint32_t count = t->Reallocs + 1;
    void* fresh = aSize <= zvmmLargestPooled ? zvmmGetMem(aSize) : zvmmGetMemLarge(aSize, count);
    return MoveLarge(t, fresh, aSize);
  }
  if (units > t->ViewUnits) {
    const uint32_t count = t->Reallocs + 1;
    if (units > t->SectionUnits) return MoveLarge(t, zvmmGetMemLarge(aSize, count), aSize);
    // Room in the section: widen the view and commit what the size needs.
    const uint64_t view = Generous(units, count, t->SectionUnits);
    const uint64_t committed = std::max<uint64_t>(t->CommittedPages, Generous(pages, count, view * 16));
    if (committed > t->CommittedPages) {
      char* from = base + std::size_t{t->CommittedPages} * kPage;
      if (!zvmmRegion.Commit(from, (committed - t->CommittedPages) * kPage)) return nullptr;
      zvmmCounters.Committed.fetch_add((committed - t->CommittedPages) * kPage, std::memory_order_relaxed);
    }
    t->ViewUnits = static_cast<uint32_t>(view);
    t->Reallocs = count;
    t = MoveTrailer(t, static_cast<uint32_t>(committed));
    setSize(t);
    return aP;
  }
  if (pages * 8 < t->CommittedPages) // far too much room: an ordinary block again
    return MoveLarge(t, zvmmGetMem(aSize), aSize);
  if (aSize < t->Size && units < t->ViewUnits && pages < t->NeededPages) {
    // Shrinking: the pages no longer needed are discarded and the view narrows.
    const uint64_t keep = pages;
    if (keep < t->CommittedPages) {
      const uint64_t drop = t->CommittedPages - keep;
      TTrailer copy = *t;
      copy.CommittedPages = static_cast<uint32_t>(keep);
      copy.ViewUnits = static_cast<uint32_t>(units);
      TTrailer* moved = TrailerAt(base, static_cast<uint32_t>(keep));
      *moved = copy;
      Remap(moved);
      zvmmRegion.Discard(base + keep * kPage, drop * kPage);
      zvmmCounters.Committed.fetch_sub(drop * kPage, std::memory_order_relaxed);
      setSize(moved);
      return aP;
    }
    t->ViewUnits = static_cast<uint32_t>(units);
    setSize(t);
    return aP;
  }
  // In place; more pages when the size needs them.
  if (pages > t->CommittedPages) {
    const uint32_t count = t->Reallocs + 1;
    const uint64_t committed = Generous(pages, count, uint64_t{t->ViewUnits} * 16);
    char* from = base + std::size_t{t->CommittedPages} * kPage;
    if (!zvmmRegion.Commit(from, (committed - t->CommittedPages) * kPage)) return nullptr;
    zvmmCounters.Committed.fetch_add((committed - t->CommittedPages) * kPage, std::memory_order_relaxed);
    t->Reallocs = count;
    t = MoveTrailer(t, static_cast<uint32_t>(committed));
  }
  setSize(t);
  return aP;
}

void* ReallocItem(void* aP, std::size_t aSize, TzvmmItemPool& aPool) noexcept {
  const std::size_t itemSize = aPool.ItemSize();
  if (aSize == itemSize) return aP;
  std::size_t request = aSize, copy = itemSize;
  if (aSize < itemSize) {
    if (aSize * 32 > itemSize) return aP; // shrinking keeps the item down to 1/32 of its size
    copy = aSize;
  } else if (aSize <= 64) {
    request = 8 * aSize;
  } else if (aSize <= 1024) {
    request = 4 * aSize;
  } else if (aSize <= 8192) {
    request = 2 * aSize;
  }
  void* fresh = request <= zvmmLargestPooled ? zvmmGetMemPool(request)->Alloc() : zvmmGetMemLarge(request, 0);
  if (fresh == nullptr) return nullptr;
  std::memcpy(fresh, aP, copy);
  aPool.DisposeDirect(aP);
  return fresh;
}

} // namespace

TzvmmItemPool* zvmmItemPoolOf(const void* aP) noexcept {
  if (zvmmBlockOwner(aP) != &zvCommittedBlockPools[4]) return nullptr;
  uint32_t index = Load32(BlockOf(aP)->Pool);
  return index - 1 < static_cast<uint32_t>(zvmmPoolCount) ? &gPools[index - 1] : nullptr;
}

// --- the per-thread cache -------------------------------------------------------------------------------------------

namespace {

// Pools 0..35 hold items of up to 1,024 bytes; each keeps up to 32 parked items and 8 KB per thread.
constexpr int32_t kCachedPools = 36;
constexpr uint32_t kCacheSlots = 32;
static_assert(kSizes[kCachedPools - 1] == 1024);

constexpr std::array<uint8_t, kCachedPools> MakeCacheLimits() {
  std::array<uint8_t, kCachedPools> limits{};
  for (int32_t i = 0; i < kCachedPools; ++i)
    limits[i] = static_cast<uint8_t>(std::clamp<uint32_t>(8192 / kSizes[i], 4, kCacheSlots));
  return limits;
}
constexpr std::array<uint8_t, kCachedPools> kCacheLimits = MakeCacheLimits();

// Plain thread-local data (no constructor, no destructor): reading it costs no guard. Closed once the thread's
// cache went back at its end, so frees during later thread-exit destructors go straight to the pools.
struct TThreadCache {
  uint8_t Count[kCachedPools];
  bool Registered;
  bool Closed;
  void* Items[kCachedPools][kCacheSlots];
};
thread_local constinit TThreadCache tCache{};

void FlushCache(TThreadCache& aCache) noexcept {
  for (int32_t pool = 0; pool < kCachedPools; ++pool) {
    while (aCache.Count[pool] != 0) {
      void* item = aCache.Items[pool][--aCache.Count[pool]];
      if (gPools[pool].Unpark(item) != nullptr) gPools[pool].DisposeDirect(item);
    }
  }
}

// Its destructor gives the thread's cache back when the thread ends; made on the thread's first park.
struct TThreadCacheCloser {
  ~TThreadCacheCloser() {
    FlushCache(tCache);
    tCache.Closed = true;
  }
};

void RegisterCloser() noexcept {
  thread_local TThreadCacheCloser closer;
  (void)&closer;
  tCache.Registered = true;
}

inline void* TakeCached(int32_t aPool) noexcept {
  TThreadCache& cache = tCache;
  const uint32_t count = cache.Count[aPool];
  if (count == 0) return nullptr;
  cache.Count[aPool] = static_cast<uint8_t>(count - 1);
  return gPools[aPool].Unpark(cache.Items[aPool][count - 1]);
}

// 0 when the item is parked; 1 when it is not a live item; -1 when the cache has no room (nothing changed).
inline int32_t ParkCached(TzvmmItemPool& aPool, void* aItem) noexcept {
  const int32_t pool = aPool.Index();
  TThreadCache& cache = tCache;
  if (pool >= kCachedPools || cache.Count[pool] >= kCacheLimits[pool] || cache.Closed) return -1;
  if (!cache.Registered) RegisterCloser();
  if (aPool.Park(aItem) != 0) return 1;
  cache.Items[pool][cache.Count[pool]++] = aItem;
  return 0;
}

} // namespace

void zvmmFlushThreadCache() noexcept {
  FlushCache(tCache);
}

void* zvmmGetMem(std::size_t aSize) noexcept {
  if (aSize - 1 < zvmmLargestPooled) { // 1 .. 32735
    const int32_t pool = aSize < 65 ? kTableA[aSize >> 2] : kTableB[(aSize - 1) >> 5];
    if (pool < kCachedPools)
      if (void* item = TakeCached(pool)) return item;
    return gPools[pool].Alloc();
  }
  return aSize == 0 ? nullptr : zvmmGetMemLarge(aSize, 0);
}

int32_t zvmmFreeMem(void* aP) noexcept {
  if (aP == nullptr) return 1;
  if ((reinterpret_cast<std::uintptr_t>(aP) & (zvmmPoolBlockSize - 1)) != 0) {
    TzvmmItemPool* pool = zvmmItemPoolOf(aP);
    if (pool == nullptr) return 1;
    const int32_t parked = ParkCached(*pool, aP);
    return parked >= 0 ? parked : pool->DisposeDirect(aP);
  }
  return FreeLarge(aP);
}

void* zvmmReallocMem(void* aP, std::size_t aSize) noexcept {
  if (aP == nullptr) return zvmmGetMem(aSize);
  if (aSize == 0) return nullptr;
  if ((reinterpret_cast<std::uintptr_t>(aP) & (zvmmPoolBlockSize - 1)) != 0) {
    TzvmmItemPool* pool = zvmmItemPoolOf(aP);
    return pool != nullptr && pool->IsLive(aP) ? ReallocItem(aP, aSize, *pool) : nullptr;
  }
  return ReallocLarge(aP, aSize);
}

bool zvmmLargeBlockInfo(const void* aP, TzvmmLargeInfo& aInfo) noexcept {
  const TTrailer* t = Lookup(aP);
  if (t == nullptr) return false;
  aInfo = TzvmmLargeInfo{t->Size,         t->Section != 0,  t->ViewUnits, t->SectionUnits,
                         t->NeededPages, t->CommittedPages, t->Reallocs};
  return true;
}
