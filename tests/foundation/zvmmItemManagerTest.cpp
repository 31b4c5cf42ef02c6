#include "zvmmBlockManager.h"
#include "zvmmCleanupPaused.h"
#include "zvmmItemManager.h"
#include "zvmmUtils.h"
#include "zvllMemoryManager.h"
#include "zvllMemoryManagerImpl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

class ItemManagerTest : public CleanupTicksPaused {};

bool OnBoundary(const void* aP) {
  return reinterpret_cast<std::uintptr_t>(aP) % zvmmPoolBlockSize == 0;
}

TEST(ItemManagerSizes, TheSixtyTwoPools) {
  std::vector<uint32_t> expected = {4, 8, 16, 32, 48, 64};
  for (uint32_t s = 96; s <= 1024; s += 32)
    expected.push_back(s);
  for (uint32_t s = 1280; s <= 3840; s += 256)
    expected.push_back(s);
  for (uint32_t s : {4064, 4352, 4672, 5024, 5440, 5952, 6528, 7264, 8160, 9344, 10912, 13088, 16352, 21824, 32736})
    expected.push_back(s);
  ASSERT_EQ(expected.size(), 62u);
  for (int32_t i = 0; i < zvmmPoolCount; ++i) {
    SCOPED_TRACE(i);
    const TzvmmItemPool& pool = zvmmPool(i);
    EXPECT_EQ(zvmmPoolItemSizes[i], expected[i]);
    EXPECT_EQ(pool.ItemSize(), expected[i]);
    EXPECT_EQ(pool.HeaderSize() % 16, 0u);
    EXPECT_GE(pool.HeaderSize(), 32 + (pool.ItemsPerBlock() + 7) / 8) << "the header holds the in-use bitmap";
    EXPECT_LE(pool.HeaderSize() + pool.ItemsPerBlock() * pool.ItemSize(), 65535u);
    if (i >= 47) {
      EXPECT_EQ(pool.ItemsPerBlock(), static_cast<uint32_t>(16 - (i - 47))) << "block-fitted";
    }
  }
}

TEST(ItemManagerSizes, SizeToPoolRules) {
  struct Case {
    std::size_t Size;
    uint32_t GetMemPool; // 0: a large block
    uint32_t GetPool;    // 0: no pool
  };
  for (Case c : {Case{1, 4, 4}, Case{3, 4, 4}, Case{4, 8, 4}, Case{5, 8, 8}, Case{8, 16, 8}, Case{9, 16, 16},
                 Case{33, 48, 48}, Case{63, 64, 64}, Case{64, 96, 64}, Case{65, 96, 96}, Case{97, 128, 128},
                 Case{1024, 1024, 1024}, Case{1025, 1280, 1280}, Case{3840, 3840, 3840}, Case{3841, 4064, 4064},
                 Case{4098, 4352, 4352}, Case{32735, 32736, 32736}, Case{32736, 0, 32736}, Case{32737, 0, 0},
                 Case{0, 0, 0}}) {
    SCOPED_TRACE(c.Size);
    TzvmmItemPool* getMem = zvmmGetMemPool(c.Size);
    EXPECT_EQ(getMem != nullptr ? getMem->ItemSize() : 0, c.GetMemPool);
    TzvmmItemPool* pool = zvmmGetPool(c.Size);
    EXPECT_EQ(pool != nullptr ? pool->ItemSize() : 0, c.GetPool);
  }
}

TEST_F(ItemManagerTest, ItemsComeFromTheirPoolAndLargeBlocksFromTheirOwnPages) {
  for (std::size_t size : {3u, 4u, 64u, 100u, 1000u, 4000u, 32735u}) {
    SCOPED_TRACE(size);
    void* p = zvmmGetMem(size);
    ASSERT_NE(p, nullptr);
    EXPECT_FALSE(OnBoundary(p)) << "items never start on a 64 KB boundary";
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % (size < 8 ? 4 : 16), 0u);
    EXPECT_EQ(zvmmItemPoolOf(p), zvmmGetMemPool(size));
    std::memset(p, 0xEE, size);
    EXPECT_EQ(zvmmFreeMem(p), 0);
  }
  void* large = zvmmGetMem(32736);
  ASSERT_NE(large, nullptr);
  EXPECT_TRUE(OnBoundary(large));
  TzvmmLargeInfo info{};
  ASSERT_TRUE(zvmmLargeBlockInfo(large, info));
  EXPECT_EQ(info.Size, 32736u);
  EXPECT_FALSE(info.Section);
  EXPECT_EQ(info.NeededPages, 9u); // (32736 + 48 + 4095) / 4096
  std::memset(large, 1, 32736);
  EXPECT_EQ(zvmmFreeMem(large), 0);
  EXPECT_FALSE(zvmmLargeBlockInfo(large, info));
}

TEST_F(ItemManagerTest, BadFreesAreRefused) {
  char* item = static_cast<char*>(zvmmGetMem(40)); // 48-byte pool
  char* neighbour = static_cast<char*>(zvmmGetMem(40));
  void* large = zvmmGetMem(100000);
  void* foreign = std::malloc(64);
  int onStack = 0;
  struct Case {
    const char* What;
    void* P;
  };
  for (const Case& c : {Case{"inside an item", item + 8}, Case{"a block header", reinterpret_cast<char*>(
                                                                  reinterpret_cast<std::uintptr_t>(item) & ~0xFFFFul) +
                                                                  16},
                        Case{"inside a large block", static_cast<char*>(large) + 4096},
                        Case{"64 KB aligned but unknown", static_cast<char*>(large) + 65536},
                        Case{"from malloc", foreign}, Case{"on the stack", &onStack}, Case{"nil", nullptr}})
    EXPECT_NE(zvmmFreeMem(c.P), 0) << c.What;
  EXPECT_EQ(zvmmFreeMem(item), 0);
  EXPECT_NE(zvmmFreeMem(item), 0) << "second free";
  EXPECT_EQ(zvmmFreeMem(large), 0);
  EXPECT_NE(zvmmFreeMem(large), 0) << "second free of a large block";
  EXPECT_EQ(zvmmFreeMem(neighbour), 0) << "the neighbour of a bad free is untouched";
  std::free(foreign);

  // Through the interface the refusals become the invalid-pointer failure.
  TzvMemoryManagerTable saved = zvBindMemoryManager(zvPooledMemoryManagerTable());
  void* p = zvGetMem(24);
  zvFreeMemDirect(p);
  EXPECT_THROW(zvFreeMemDirect(p), EInvalidPointer);
  void* big = zvGetMem(70000);
  zvFreeMemDirect(big);
  EXPECT_THROW(zvFreeMemDirect(big), EInvalidPointer);
  zvBindMemoryManager(saved);
}

TEST_F(ItemManagerTest, ItemReallocation) {
  struct Case {
    std::size_t From;     // the first request
    std::size_t To;       // the new size
    bool SamePointer;     //
    uint32_t NewItemSize; // the pool it lands in (0: large block)
  };
  // GetMem(44) takes the 48-byte pool, GetMem(16) the 32-byte one, GetMem(32) the 48-byte one.
  for (Case c : {Case{1024, 1024, true, 1024}, Case{1024, 33, true, 1024}, Case{1024, 32, false, 48},
                 Case{44, 49, false, 416}, Case{2048, 2049, false, 4352}, Case{16, 10, true, 32},
                 Case{9000, 9400, false, 10912}, Case{32000, 32737, false, 0}, Case{20000, 33000, false, 0}}) {
    SCOPED_TRACE(testing::Message() << c.From << " -> " << c.To);
    auto* p = static_cast<unsigned char*>(zvmmGetMem(c.From));
    for (std::size_t i = 0; i < c.From; ++i)
      p[i] = static_cast<unsigned char>(i * 7);
    auto* q = static_cast<unsigned char*>(zvmmReallocMem(p, c.To));
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q == p, c.SamePointer);
    if (c.NewItemSize != 0) {
      EXPECT_EQ(zvmmItemPoolOf(q)->ItemSize(), c.NewItemSize);
    } else {
      EXPECT_TRUE(OnBoundary(q));
    }
    for (std::size_t i = 0; i < std::min(c.From, c.To); ++i)
      ASSERT_EQ(q[i], static_cast<unsigned char>(i * 7)) << i;
    if (!c.SamePointer) {
      EXPECT_NE(zvmmFreeMem(p), 0) << "the old item was freed";
    }
    EXPECT_EQ(zvmmFreeMem(q), 0);
  }
}

struct RefuseReserve {
  static inline TzvmmRegionLayer Real;
  static void* Reserve(std::size_t, std::size_t) noexcept { return nullptr; }
};

TEST_F(ItemManagerTest, FailedReallocationKeepsTheOldBlock) {
  zvmmReleaseKeptLarge(); // no freed block may serve the requests below
  auto* p = static_cast<char*>(zvmmGetMem(32736 - 1));
  std::memset(p, 'x', 32735);
  void* large = zvmmGetMem(200000);
  std::memset(large, 'y', 200000);
  RefuseReserve::Real = zvmmRegion;
  TzvmmRegionLayer layer = RefuseReserve::Real;
  layer.Reserve = RefuseReserve::Reserve;
  TzvmmRegionLayer saved = zvmmSetRegionLayer(layer);
  EXPECT_EQ(zvmmReallocMem(p, 40000), nullptr);
  EXPECT_EQ(zvmmReallocMem(large, 400000), nullptr);
  EXPECT_EQ(zvmmGetMem(50000), nullptr);
  zvmmSetRegionLayer(saved);
  EXPECT_EQ(zvmmItemPoolOf(p)->ItemSize(), 32736u);
  EXPECT_EQ(p[0], 'x');
  EXPECT_EQ(p[32734], 'x');
  EXPECT_EQ(static_cast<char*>(large)[199999], 'y');
  EXPECT_EQ(zvmmFreeMem(p), 0);
  EXPECT_EQ(zvmmFreeMem(large), 0);
}

TEST_F(ItemManagerTest, LargeBlockReallocation) {
  auto* p = static_cast<unsigned char*>(zvmmGetMem(100000));
  for (std::size_t i = 0; i < 100000; ++i)
    p[i] = static_cast<unsigned char>(i % 251);
  TzvmmLargeInfo info{};

  // The same page count: in place, nothing else changes.
  EXPECT_EQ(zvmmReallocMem(p, 100100), p);
  ASSERT_TRUE(zvmmLargeBlockInfo(p, info));
  EXPECT_EQ(info.Size, 100100u);
  EXPECT_FALSE(info.Section);
  EXPECT_EQ(info.Reallocs, 0u);

  // Another page count: the block moves into a section with room to grow.
  auto* s = static_cast<unsigned char*>(zvmmReallocMem(p, 150000));
  ASSERT_NE(s, nullptr);
  EXPECT_NE(s, p);
  ASSERT_TRUE(zvmmLargeBlockInfo(s, info));
  EXPECT_TRUE(info.Section);
  EXPECT_EQ(info.Reallocs, 1u);
  EXPECT_EQ(info.SectionUnits, 2 * info.ViewUnits);
  for (std::size_t i = 0; i < 100000; ++i)
    ASSERT_EQ(s[i], static_cast<unsigned char>(i % 251)) << i;

  // Growth inside the section keeps the address.
  for (std::size_t size : {160000u, 200000u, 250000u, 380000u}) {
    EXPECT_EQ(zvmmReallocMem(s, size), s) << size;
    ASSERT_TRUE(zvmmLargeBlockInfo(s, info));
    EXPECT_EQ(info.Size, size);
    EXPECT_GE(std::size_t{info.CommittedPages} * 4096, size + zvmmLargeTrailerSize);
    s[size - 1] = 0xAB;
  }
  EXPECT_EQ(s[99999], static_cast<unsigned char>(99999 % 251));

  // Shrinking inside the section discards the pages no longer needed and keeps the address; growing again within
  // the view commits pages again.
  ASSERT_EQ(zvmmReallocMem(s, 300000), s);
  ASSERT_TRUE(zvmmLargeBlockInfo(s, info));
  EXPECT_TRUE(info.Section);
  EXPECT_EQ(info.CommittedPages, 74u); // (300000 + 48 + 4095) / 4096
  EXPECT_EQ(info.ViewUnits, 5u);
  EXPECT_EQ(s[99999], static_cast<unsigned char>(99999 % 251));
  ASSERT_EQ(zvmmReallocMem(s, 320000), s);
  ASSERT_TRUE(zvmmLargeBlockInfo(s, info));
  EXPECT_EQ(info.CommittedPages, 79u);
  s[319999] = 0xCD;
  EXPECT_EQ(s[0], 0);

  // Shrunk so far that needed pages x 8 fall below the committed ones: back to a plain block.
  auto* plain = static_cast<unsigned char*>(zvmmReallocMem(s, 36000)); // 9 pages x 8 < 79
  ASSERT_NE(plain, nullptr);
  EXPECT_NE(plain, s);
  ASSERT_TRUE(zvmmLargeBlockInfo(plain, info));
  EXPECT_FALSE(info.Section);
  EXPECT_EQ(plain[35999], static_cast<unsigned char>(35999 % 251));
  EXPECT_FALSE(zvmmLargeBlockInfo(s, info)) << "the section is gone";

  // Reallocating an unknown large address fails.
  EXPECT_EQ(zvmmReallocMem(s, 50000), nullptr);
  EXPECT_EQ(zvmmFreeMem(plain), 0);
}

// A region layer that counts the reservations and releases the manager asks the system for, and refuses the next
// RefuseReserves reservations.
struct CountingRegion {
  static inline TzvmmRegionLayer Real;
  static inline int Reserves = 0;
  static inline int Releases = 0;
  static inline int RefuseReserves = 0;
  static void* Reserve(std::size_t aSize, std::size_t aAlignment) noexcept {
    ++Reserves;
    if (RefuseReserves > 0) {
      --RefuseReserves;
      return nullptr;
    }
    return Real.Reserve(aSize, aAlignment);
  }
  static bool Release(void* aAddress, std::size_t aSize) noexcept {
    ++Releases;
    return Real.Release(aAddress, aSize);
  }
  CountingRegion() {
    Real = zvmmRegion;
    Reserves = Releases = RefuseReserves = 0;
    TzvmmRegionLayer layer = Real;
    layer.Reserve = Reserve;
    layer.Release = Release;
    fSaved = zvmmSetRegionLayer(layer);
  }
  ~CountingRegion() { zvmmSetRegionLayer(fSaved); }
  TzvmmRegionLayer fSaved;
};

uint32_t PagesFor(std::size_t aSize) {
  return static_cast<uint32_t>((aSize + zvmmLargeTrailerSize + 4095) / 4096);
}

// A freed large block stays mapped and serves the next plain request whose unit count it fits (its reservation at
// most a quarter larger), without a reservation or a release of the system's; it is out of the map meanwhile, so
// a second free is refused.
TEST_F(ItemManagerTest, AFreedLargeBlockServesTheNextRequestItFitsWithoutTheSystem) {
  struct Case {
    std::size_t Freed;
    std::size_t Requested;
    bool Reused;
  };
  for (const Case& c : {Case{100000, 100000, true},   // the same size
                        Case{100000, 120000, true},   // 2 units both; more pages committed
                        Case{120000, 70000, true},    // 2 units both; fewer pages needed
                        Case{300000, 250000, true},   // 5 units for 4: a quarter larger
                        Case{200000, 100000, false},  // 4 units for 2: too large
                        Case{40000, 70000, false},    // 1 unit for 2: too small
                        Case{4194304, 4194304, true}}) {
    SCOPED_TRACE(testing::Message() << c.Freed << " -> " << c.Requested);
    zvmmReleaseKeptLarge();
    auto* p = static_cast<unsigned char*>(zvmmGetMem(c.Freed));
    ASSERT_NE(p, nullptr);
    std::memset(p, 0x5A, c.Freed);
    TzvmmLargeInfo info{};
    ASSERT_TRUE(zvmmLargeBlockInfo(p, info));
    const uint32_t committed = info.CommittedPages;

    CountingRegion region;
    ASSERT_EQ(zvmmFreeMem(p), 0);
    EXPECT_EQ(region.Releases, 0) << "kept, not unmapped";
    EXPECT_EQ(zvmmKeptLargeBytes(), uint64_t{committed} * 4096);
    EXPECT_FALSE(zvmmLargeBlockInfo(p, info));
    EXPECT_NE(zvmmFreeMem(p), 0) << "second free of a kept block";
    EXPECT_EQ(zvmmReallocMem(p, c.Freed + 1), nullptr) << "reallocation of a kept block";

    auto* q = static_cast<unsigned char*>(zvmmGetMem(c.Requested));
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q == p, c.Reused);
    EXPECT_EQ(region.Reserves, c.Reused ? 0 : 1);
    EXPECT_EQ(zvmmKeptLargeBytes(), c.Reused ? 0u : uint64_t{committed} * 4096);
    ASSERT_TRUE(zvmmLargeBlockInfo(q, info));
    EXPECT_EQ(info.Size, c.Requested);
    EXPECT_FALSE(info.Section);
    EXPECT_EQ(info.NeededPages, PagesFor(c.Requested));
    EXPECT_GE(info.CommittedPages, PagesFor(c.Requested));
    std::memset(q, 0xA5, c.Requested); // every byte asked for is writable and the trailer survives it
    ASSERT_TRUE(zvmmLargeBlockInfo(q, info));
    EXPECT_EQ(info.Size, c.Requested);
    // A reused block grows and shrinks by reallocation as any plain block does.
    auto* r = static_cast<unsigned char*>(zvmmReallocMem(q, c.Requested * 2));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r[0], 0xA5);
    EXPECT_EQ(r[c.Requested - 1], 0xA5);
    EXPECT_EQ(zvmmFreeMem(r), 0);
    EXPECT_NE(zvmmFreeMem(q == r ? nullptr : q), 0);
  }
  zvmmReleaseKeptLarge();
}

// The kept blocks stay within their bounds (count and committed bytes, the oldest going first; a block above the
// byte bound is never kept), every pool cleanup ages them until the age bound unmaps them (a forced cleanup at
// once), and a reservation the system
// refuses is retried after the kept blocks are given back. The heap status counts kept blocks as address space and
// committed memory, never as allocated.
TEST_F(ItemManagerTest, KeptLargeBlocksStayWithinTheirBoundsAndGoBackByAgeOrForce) {
  const TzvMemoryManagerTable& table = zvPooledMemoryManagerTable();
  auto status = [&] {
    TzvHeapStatus s{};
    table.GetHeapStatus(s);
    return s;
  };
  // Settled first: the pools' free blocks returned, the address map's node for such a block made.
  ASSERT_EQ(zvmmFreeMem(zvmmGetMem(100000)), 0);
  zvmmForceCleanup(); // the thread's parked items too, as the forced cleanup below does
  zvmmMemoryPoolCleanup();
  zvmmMemoryPoolCleanup();
  const TzvHeapStatus s0 = status();

  // The age bound.
  void* p = zvmmGetMem(100000);
  ASSERT_EQ(zvmmFreeMem(p), 0);
  const TzvHeapStatus kept = status();
  EXPECT_EQ(kept.TotalAddrSpace, s0.TotalAddrSpace + 131072);
  EXPECT_EQ(kept.TotalCommitted, s0.TotalCommitted + uint64_t{PagesFor(100000)} * 4096);
  EXPECT_EQ(kept.TotalAllocated, s0.TotalAllocated);
  {
    CountingRegion region;
    for (uint32_t i = 1; i < zvmmKeptLargeCleanups; ++i) {
      zvmmMemoryPoolCleanup();
      EXPECT_EQ(zvmmKeptLargeBytes(), uint64_t{PagesFor(100000)} * 4096) << "kept through cleanup " << i;
    }
    zvmmMemoryPoolCleanup();
    EXPECT_EQ(zvmmKeptLargeBytes(), 0u) << "unmapped at the last";
    EXPECT_EQ(region.Releases, 1);
  }
  EXPECT_EQ(status().TotalAddrSpace, s0.TotalAddrSpace);
  EXPECT_EQ(status().TotalCommitted, s0.TotalCommitted);

  // A block taken back and freed again starts its age anew.
  ASSERT_EQ(zvmmFreeMem(zvmmGetMem(100000)), 0);
  for (uint32_t i = 1; i < zvmmKeptLargeCleanups; ++i)
    zvmmMemoryPoolCleanup();
  void* again = zvmmGetMem(100000);
  ASSERT_EQ(zvmmFreeMem(again), 0);
  zvmmMemoryPoolCleanup();
  EXPECT_NE(zvmmKeptLargeBytes(), 0u);
  // A forced cleanup gives back every kept block at once.
  zvmmForceCleanup();
  EXPECT_EQ(zvmmKeptLargeBytes(), 0u);

  // The count: one more block than the slots; the oldest goes.
  std::vector<void*> blocks;
  for (int32_t i = 0; i <= zvmmKeptLargeSlots; ++i)
    blocks.push_back(zvmmGetMem(40000)); // one unit, ten pages
  {
    CountingRegion region;
    for (void* b : blocks)
      ASSERT_EQ(zvmmFreeMem(b), 0);
    EXPECT_EQ(region.Releases, 1);
    EXPECT_EQ(zvmmKeptLargeBytes(), uint64_t{zvmmKeptLargeSlots} * PagesFor(40000) * 4096);
    EXPECT_EQ(zvmmGetMem(40000), blocks.back()) << "the newest kept is taken first";
    EXPECT_EQ(zvmmFreeMem(blocks.back()), 0);
  }
  zvmmReleaseKeptLarge();

  // The bytes: blocks of a third of the bound each; the fourth pushes out the oldest.
  const std::size_t third = zvmmKeptLargeMostBytes / 3 - 65536;
  blocks.clear();
  for (int32_t i = 0; i < 4; ++i)
    blocks.push_back(zvmmGetMem(third));
  {
    CountingRegion region;
    for (void* b : blocks)
      ASSERT_EQ(zvmmFreeMem(b), 0);
    EXPECT_EQ(region.Releases, 1);
    EXPECT_LE(zvmmKeptLargeBytes(), zvmmKeptLargeMostBytes);
    EXPECT_EQ(zvmmKeptLargeBytes(), 3 * uint64_t{PagesFor(third)} * 4096);
  }
  zvmmReleaseKeptLarge();

  // Above the bound: never kept.
  {
    void* huge = zvmmGetMem(zvmmKeptLargeMostBytes + 1);
    ASSERT_NE(huge, nullptr);
    CountingRegion region;
    ASSERT_EQ(zvmmFreeMem(huge), 0);
    EXPECT_EQ(region.Releases, 1);
    EXPECT_EQ(zvmmKeptLargeBytes(), 0u);
  }

  // A refused reservation: the kept blocks go back and the reservation is asked for once more.
  ASSERT_EQ(zvmmFreeMem(zvmmGetMem(40000)), 0);
  {
    CountingRegion region;
    region.RefuseReserves = 1;
    void* big = zvmmGetMem(1000000);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(region.Reserves, 2);
    EXPECT_EQ(region.Releases, 1);
    EXPECT_EQ(zvmmKeptLargeBytes(), 0u);
    EXPECT_EQ(zvmmFreeMem(big), 0);
  }
  zvmmReleaseKeptLarge();
  EXPECT_EQ(status().TotalAddrSpace, s0.TotalAddrSpace);
  EXPECT_EQ(status().TotalCommitted, s0.TotalCommitted);
  EXPECT_EQ(status().TotalAllocated, s0.TotalAllocated);
}

TEST_F(ItemManagerTest, ABlockWhoseItemsAreAllFreeGoesBackAtTheNextCleanup) {
  TzvmmItemPool& pool = *zvmmGetPool(32736); // two items per block
  pool.Cleanup();
  void* a1 = pool.Alloc();
  void* a2 = pool.Alloc();
  void* b1 = pool.Alloc();
  void* b2 = pool.Alloc();
  ASSERT_TRUE(a1 && a2 && b1 && b2);
  char* blockA = reinterpret_cast<char*>(reinterpret_cast<std::uintptr_t>(a1) & ~0xFFFFul);
  char* blockB = reinterpret_cast<char*>(reinterpret_cast<std::uintptr_t>(b1) & ~0xFFFFul);
  ASSERT_EQ(reinterpret_cast<std::uintptr_t>(a2) & ~0xFFFFul, reinterpret_cast<std::uintptr_t>(blockA));
  ASSERT_NE(blockA, blockB);

  // Block A entirely free, block B half: the cleanup returns A and keeps B, where allocation goes on.
  EXPECT_EQ(pool.DisposeDirect(a1), 0);
  EXPECT_EQ(pool.DisposeDirect(a2), 0);
  EXPECT_EQ(pool.DisposeDirect(b2), 0);
  pool.Cleanup();
  EXPECT_EQ(zvmmItemPoolOf(a1), nullptr) << "block A went back to the block manager";
  EXPECT_EQ(zvmmItemPoolOf(b1), &pool);
  void* again = pool.Alloc();
  EXPECT_EQ(again, b2) << "allocation continues in block B";

  // An item taken before the cleanup keeps the block.
  EXPECT_EQ(pool.DisposeDirect(again), 0);
  EXPECT_EQ(pool.DisposeDirect(b1), 0);
  void* taken = pool.Alloc();
  pool.Cleanup();
  EXPECT_EQ(zvmmItemPoolOf(taken), &pool);
  EXPECT_EQ(pool.DisposeDirect(taken), 0);
  pool.Cleanup();
  EXPECT_EQ(zvmmItemPoolOf(taken), nullptr);
}

TEST_F(ItemManagerTest, HeapStatusFollowsAScriptedSequence) {
  const TzvMemoryManagerTable& table = zvPooledMemoryManagerTable();
  auto status = [&] {
    TzvHeapStatus s{};
    table.GetHeapStatus(s);
    EXPECT_EQ(s.TotalFree + s.FreeSmall + s.FreeBig + s.Unused + s.HeapErrorCode, 0u);
    EXPECT_EQ(s.TotalUncommitted, s.TotalAddrSpace > s.TotalCommitted ? s.TotalAddrSpace - s.TotalCommitted : 0);
    return s;
  };
  TzvmmItemPool& pool = *zvmmGetPool(21824);
  pool.Cleanup();
  // The first large block starts the chunk manager (its emergency reserve is address space) and the map's nodes;
  // no freed large block is kept for reuse from here on.
  table.FreeMem(table.GetMem(100000));
  zvmmReleaseKeptLarge();
  const TzvHeapStatus s0 = status();

  void* item = table.GetMem(20000); // the 21,824-byte pool: a new block
  ASSERT_EQ(zvmmItemPoolOf(item), &pool);
  const TzvHeapStatus s1 = status();
  EXPECT_EQ(s1.TotalAddrSpace - s0.TotalAddrSpace, 65536u);
  EXPECT_EQ(s1.TotalCommitted - s0.TotalCommitted, 65536u);
  EXPECT_EQ(s1.TotalAllocated - s0.TotalAllocated, 21824u);
  EXPECT_EQ(s1.Overhead - s0.Overhead, pool.HeaderSize());

  void* large = table.GetMem(100000); // 2 units of 64 KB, 25 pages
  const TzvHeapStatus s2 = status();
  EXPECT_EQ(s2.TotalAddrSpace - s1.TotalAddrSpace, 131072u);
  EXPECT_EQ(s2.TotalCommitted - s1.TotalCommitted, 25u * 4096);
  EXPECT_EQ(s2.TotalAllocated - s1.TotalAllocated, 100000u);
  EXPECT_EQ(s2.TotalUncommitted - s1.TotalUncommitted, 131072u - 25 * 4096);

  EXPECT_EQ(table.FreeMem(item), 0);
  const TzvHeapStatus s3 = status();
  EXPECT_EQ(s3.TotalAllocated, s2.TotalAllocated - 21824);
  EXPECT_EQ(s3.TotalCommitted, s2.TotalCommitted) << "the block stays with its pool until the cleanup";
  pool.Cleanup();
  const TzvHeapStatus s4 = status();
  EXPECT_EQ(s4.TotalAddrSpace, s2.TotalAddrSpace - 65536);
  // The large block may have needed a new node of the address map (overhead that stays); the pool block's header
  // is what the cleanup gives back.
  EXPECT_EQ(s4.Overhead, s2.Overhead - pool.HeaderSize());

  // The freed large block is kept for reuse: still address space and committed, no longer allocated; it goes back
  // with the kept blocks.
  EXPECT_EQ(table.FreeMem(large), 0);
  const TzvHeapStatus s5 = status();
  EXPECT_EQ(s5.TotalAddrSpace, s4.TotalAddrSpace);
  EXPECT_EQ(s5.TotalCommitted, s4.TotalCommitted);
  EXPECT_EQ(s5.TotalAllocated, s0.TotalAllocated);
  zvmmReleaseKeptLarge();
  const TzvHeapStatus s6 = status();
  EXPECT_EQ(s6.TotalAddrSpace, s0.TotalAddrSpace);
  EXPECT_EQ(s6.TotalCommitted, s0.TotalCommitted);
}

// An item freed through FreeMem waits in its thread's cache: it is free for every check (a second free is refused,
// IsLive answers false, reallocation refuses it), the thread's next request of that size takes it back, and it keeps
// its block until the thread's cache is flushed.
TEST_F(ItemManagerTest, AnItemInItsThreadsCacheIsFreeForEveryCheckAndComesBackToItsThread) {
  zvmmFlushThreadCache();
  TzvmmItemPool& pool = *zvmmGetMemPool(1000); // 1,024-byte items, the largest cached pool
  void* item = zvmmGetMem(1000);
  ASSERT_NE(item, nullptr);
  ASSERT_TRUE(pool.IsLive(item));
  const int64_t allocated = pool.Allocated();
  ASSERT_EQ(zvmmFreeMem(item), 0);
  EXPECT_FALSE(pool.IsLive(item));
  EXPECT_NE(zvmmFreeMem(item), 0) << "second free of a cached item";
  EXPECT_NE(pool.DisposeDirect(item), 0) << "the pool refuses it too";
  EXPECT_EQ(zvmmReallocMem(item, 2000), nullptr) << "a freed item cannot be reallocated";
  EXPECT_EQ(pool.Allocated(), allocated) << "a cached item still counts as allocated";
  EXPECT_EQ(zvmmGetMem(1000), item) << "the thread's next request takes it back";
  EXPECT_TRUE(pool.IsLive(item));
  EXPECT_EQ(zvmmFreeMem(item), 0);

  // Flushed, the item is back in its block: the pool's count drops and the block can go back at a cleanup.
  zvmmFlushThreadCache();
  EXPECT_EQ(pool.Allocated(), allocated - pool.ItemSize());
  EXPECT_NE(zvmmFreeMem(item), 0) << "second free after the flush";

  // Items above 1,024 bytes are never cached.
  void* big = zvmmGetMem(1025);
  TzvmmItemPool& bigPool = *zvmmItemPoolOf(big);
  const int64_t bigAllocated = bigPool.Allocated();
  EXPECT_EQ(zvmmFreeMem(big), 0);
  EXPECT_EQ(bigPool.Allocated(), bigAllocated - bigPool.ItemSize());
}

// Eight threads allocate and free items of every cached size and some above at once, hand a share of their items to
// the next thread to free, and check that no item is handed to two owners (each owner stamps its item and finds its
// stamp intact at the free). When the threads have ended their caches are back in the pools: every pool counts what
// it counted before.
TEST_F(ItemManagerTest, ThreadCachesKeepItemsApartAndGoBackWhenTheirThreadsEnd) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  constexpr std::size_t kSizes[] = {4, 8, 24, 48, 64, 100, 200, 512, 1000, 1024, 1500, 4000};
  struct THanded {
    std::atomic<void*> Item{nullptr};
    std::atomic<std::size_t> Size{0};
  };
  // Everything the test itself keeps is made before the pools are counted (a build may route new through them).
  std::vector<THanded> handed(kThreads);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  std::vector<int64_t> before(zvmmPoolCount);
  zvmmFlushThreadCache();
  for (int32_t i = 0; i < zvmmPoolCount; ++i)
    before[i] = zvmmPool(i).Allocated();
  std::atomic<int> failures{0};
  auto stamp = [](void* aItem, std::size_t aSize, uint32_t aValue) {
    std::memcpy(aItem, &aValue, 4);
    if (aSize >= 8) std::memcpy(static_cast<char*>(aItem) + aSize - 4, &aValue, 4);
  };
  auto intact = [](const void* aItem, std::size_t aSize, uint32_t aValue) {
    uint32_t first = 0, last = aValue;
    std::memcpy(&first, aItem, 4);
    if (aSize >= 8) std::memcpy(&last, static_cast<const char*>(aItem) + aSize - 4, 4);
    return first == aValue && last == aValue;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto worker = [&](int aThread) {
    struct TOwned {
      void* Item;
      std::size_t Size;
      uint32_t Stamp;
    };
    std::vector<TOwned> owned;
    uint32_t next = static_cast<uint32_t>(aThread) << 24;
    for (int round = 0; round < kRounds && std::chrono::steady_clock::now() < deadline; ++round) {
      const std::size_t size = kSizes[(round * 7 + aThread) % std::size(kSizes)];
      void* item = zvmmGetMem(size);
      if (item == nullptr) {
        ++failures;
        return;
      }
      stamp(item, size, ++next);
      owned.push_back({item, size, next});
      if (round % 5 == 0) {
        // One item goes to the next thread, which frees it from its own cache's side.
        TOwned give = owned.back();
        owned.pop_back();
        if (!intact(give.Item, give.Size, give.Stamp)) ++failures;
        stamp(give.Item, give.Size, 0);
        void* expected = nullptr;
        THanded& slot = handed[(aThread + 1) % kThreads];
        if (slot.Item.compare_exchange_strong(expected, give.Item)) {
          slot.Size.store(give.Size);
        } else if (zvmmFreeMem(give.Item) != 0) {
          ++failures;
        }
      }
      THanded& mine = handed[aThread];
      const std::size_t mineSize = mine.Size.exchange(0);
      if (mineSize != 0) {
        void* got = mine.Item.exchange(nullptr);
        if (!intact(got, mineSize, 0) || zvmmFreeMem(got) != 0) ++failures;
      }
      // Frees in a varying order keep a few dozen items alive at a time.
      while (owned.size() > static_cast<std::size_t>(16 + round % 32)) {
        const std::size_t at = (round * 13) % owned.size();
        TOwned o = owned[at];
        owned[at] = owned.back();
        owned.pop_back();
        if (!intact(o.Item, o.Size, o.Stamp) || zvmmFreeMem(o.Item) != 0) ++failures;
      }
    }
    for (const TOwned& o : owned)
      if (!intact(o.Item, o.Size, o.Stamp) || zvmmFreeMem(o.Item) != 0) ++failures;
  };
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back(worker, t);
  for (std::thread& t : threads)
    t.join();
  threads.clear();
  for (THanded& h : handed)
    if (void* left = h.Item.exchange(nullptr)) {
      EXPECT_EQ(zvmmFreeMem(left), 0);
    }
  zvmmFlushThreadCache(); // the items this thread just freed
  EXPECT_LT(std::chrono::steady_clock::now(), deadline) << "the threads ran out of time";
  EXPECT_EQ(failures.load(), 0);
  for (int32_t i = 0; i < zvmmPoolCount; ++i)
    EXPECT_EQ(zvmmPool(i).Allocated(), before[i]) << "pool of " << zvmmPool(i).ItemSize() << " bytes";
}

// Parking an item of 16 bytes and more writes only the item itself: its block's header (the in-use bitmap whose words
// the items of every thread share) is left byte for byte as it was, at the free and at the take-back. The parked item
// is still free for every check on any thread, and a handed-out item may hold anything in every byte.
TEST_F(ItemManagerTest, AParkedItemLeavesItsBlockHeaderAsItWasAndIsFreeForEveryThread) {
  for (const std::size_t size : {16, 48, 200, 1024}) {
    SCOPED_TRACE(size);
    zvmmFlushThreadCache();
    void* item = zvmmGetMem(size);
    ASSERT_NE(item, nullptr);
    TzvmmItemPool& pool = *zvmmItemPoolOf(item);
    // Every byte the caller may write, the last 8 included.
    std::memset(item, 0xA5, pool.ItemSize());
    const char* block =
        reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(item) & ~(zvmmPoolBlockSize - 1));
    const std::vector<char> header(block, block + pool.HeaderSize());
    ASSERT_EQ(zvmmFreeMem(item), 0);
    EXPECT_EQ(std::memcmp(header.data(), block, header.size()), 0) << "the park wrote the block's header";
    std::thread([&] {
      EXPECT_FALSE(pool.IsLive(item));
      EXPECT_NE(zvmmFreeMem(item), 0) << "a second free on another thread";
      EXPECT_NE(pool.DisposeDirect(item), 0);
      EXPECT_EQ(zvmmReallocMem(item, size * 2), nullptr);
    }).join();
    EXPECT_EQ(zvmmGetMem(size), item);
    EXPECT_EQ(std::memcmp(header.data(), block, header.size()), 0) << "the take-back wrote the block's header";
    EXPECT_TRUE(pool.IsLive(item));
    std::memset(item, 0xFF, pool.ItemSize());
    EXPECT_TRUE(pool.IsLive(item));
    EXPECT_EQ(zvmmFreeMem(item), 0);
    zvmmFlushThreadCache();
    EXPECT_FALSE(pool.IsLive(item));
    EXPECT_NE(zvmmFreeMem(item), 0) << "a free of an item back in its block";
  }
}

// Two threads free the same items at once and in the same order, one through its cache and one straight to the pool
// or through its own cache: exactly one free of each item gets through, whatever the item's size, so no item is parked
// twice or parked and in its block at once. Afterwards every pool counts what it did before and the items come out once
// each.
TEST_F(ItemManagerTest, TwoFreesOfOneItemAtOnceLetExactlyOneThrough) {
  constexpr int kItems = 3000;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (const std::size_t size : {8, 16, 64, 1024}) {
    SCOPED_TRACE(size);
    zvmmFlushThreadCache();
    TzvmmItemPool& pool = *zvmmGetMemPool(size);
    std::vector<void*> items(kItems);
    std::vector<std::atomic<int>> through(kItems);
    const int64_t before = pool.Allocated();
    for (void*& item : items) {
      item = zvmmGetMem(size);
      ASSERT_NE(item, nullptr);
    }
    std::atomic<int> ready{0};
    auto freer = [&](bool aDirect) {
      ready.fetch_add(1);
      while (ready.load() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
      for (int i = 0; i < kItems; ++i) {
        const int32_t result = aDirect && i % 2 == 0 ? pool.DisposeDirect(items[i]) : zvmmFreeMem(items[i]);
        if (result == 0) through[i].fetch_add(1);
      }
    };
    std::thread a(freer, false), b(freer, true);
    a.join();
    b.join(); // their caches went back to the pool as they ended
    for (int i = 0; i < kItems; ++i)
      ASSERT_EQ(through[i].load(), 1) << "item " << i;
    EXPECT_EQ(pool.Allocated(), before);
    std::vector<void*> again(kItems);
    for (void*& item : again)
      item = zvmmGetMem(size);
    std::vector<void*> sorted(again);
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "an item came out twice";
    for (void* item : again)
      EXPECT_EQ(zvmmFreeMem(item), 0);
    zvmmFlushThreadCache();
    EXPECT_EQ(pool.Allocated(), before);
  }
  EXPECT_LT(std::chrono::steady_clock::now(), deadline) << "the threads ran out of time";
}

} // namespace
