#include "zvmmBlockManager.h"
#include "zvmmChunkManager.h"
#include "zvmmCleanupPaused.h"
#include "zvmmUtils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

class BlockManagerTest : public CleanupTicksPaused {};

TEST_F(BlockManagerTest, BlocksAreSizeAlignedAndGoOutHighestFirst) {
  for (int32_t code = 0; code < 5; ++code) {
    SCOPED_TRACE(code);
    TzvBlockPool* pool = &zvCommittedBlockPools[code];
    EXPECT_EQ(pool->BlockSize, std::size_t{4096} << code);
    auto* first = static_cast<char*>(zvCommittedBlockAllocateByType(pool));
    auto* second = static_cast<char*>(zvCommittedBlockAllocateBySize(code));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first) % pool->BlockSize, 0u);
    if (code < 4) { // the 64 KB pool also feeds the item pools, which may leave holes
      EXPECT_EQ(first - second, static_cast<std::ptrdiff_t>(pool->BlockSize)) << "the next block down";
    }
    std::memset(second, 0x5A, pool->BlockSize);
    EXPECT_EQ(zvmmBlockOwner(first), pool);
    EXPECT_TRUE(zvCommittedBlockDispose(second)); // pool found from the chunk record
    EXPECT_TRUE(zvCommittedBlockDisposeBySize(code, first));
  }
}

TEST_F(BlockManagerTest, ForeignMisalignedAndSecondDisposesAreRefused) {
  TzvBlockPool* pool = &zvCommittedBlockPools[1];
  auto* block = static_cast<char*>(zvCommittedBlockAllocateByType(pool));
  ASSERT_NE(block, nullptr);
  int onStack = 0;
  struct Case {
    const char* What;
    TzvBlockPool* Pool;
    void* Block;
  };
  for (const Case& c : {Case{"misaligned", pool, block + 4096}, Case{"another pool", &zvCommittedBlockPools[0], block},
                        Case{"no pool", nullptr, block}, Case{"outside every arena", pool, &onStack},
                        Case{"nil", pool, nullptr}})
    EXPECT_FALSE(zvCommittedBlockDisposeByType(c.Pool, c.Block)) << c.What;
  EXPECT_TRUE(zvCommittedBlockDisposeByType(pool, block));
  EXPECT_FALSE(zvCommittedBlockDisposeByType(pool, block)) << "second dispose";
}

TEST_F(BlockManagerTest, TheFourMegabytePoolHandsOutWholeChunks) {
  TzvBlockPool* pool = &zvCommittedBlockPools[5];
  void* chunk = zvCommittedBlockAllocateByType(pool);
  ASSERT_NE(chunk, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(chunk) % zvmmChunkSize, 0u);
  static_cast<char*>(chunk)[zvmmChunkSize - 1] = 1;
  EXPECT_TRUE(zvCommittedBlockDisposeByType(pool, chunk));
  EXPECT_FALSE(zvCommittedBlockDisposeByType(pool, chunk));
  // Back in the chunk manager's cache, it is the next chunk handed out.
  EXPECT_EQ(zvChunkAllocateCommitted(), chunk);
  EXPECT_TRUE(zvChunkDisposeCommitted(chunk));
  EXPECT_FALSE(zvChunkDisposeCommitted(static_cast<char*>(chunk) + 4096)) << "not on a chunk boundary";
}

TEST_F(BlockManagerTest, CleanupReturnsWhollyFreeChunksOnly) {
  TzvBlockPool* pool = &zvCommittedBlockPools[3]; // 32 KB, 128 per chunk
  void* lone = zvCommittedBlockAllocateByType(pool);
  ASSERT_NE(lone, nullptr);
  // Fill the rest of that chunk and one block of the next, so that two chunks belong to the pool.
  std::vector<void*> blocks;
  for (int i = 0; i < 128; ++i)
    blocks.push_back(zvCommittedBlockAllocateByType(pool));
  void* kept = blocks.back(); // in the second chunk
  ASSERT_NE(zvmmChunkIndex(kept), zvmmChunkIndex(lone));
  blocks.pop_back();
  for (void* b : blocks)
    ASSERT_TRUE(zvCommittedBlockDisposeByType(pool, b));
  ASSERT_TRUE(zvCommittedBlockDisposeByType(pool, lone));

  zvCommittedBlockCleanup();
  EXPECT_EQ(zvmmBlockOwner(lone), nullptr) << "every block free: the chunk went back";
  EXPECT_EQ(zvmmBlockOwner(kept), pool) << "a block in use keeps its chunk";
  EXPECT_FALSE(zvCommittedBlockDisposeByType(pool, lone)) << "a returned chunk's blocks are no longer the pool's";
  EXPECT_TRUE(zvCommittedBlockDisposeByType(pool, kept));
  zvCommittedBlockCleanup();
  EXPECT_EQ(zvmmBlockOwner(kept), nullptr);
}

// Blocks freed in a chunk that stays with its pool give their pages back once they stayed free from one cleanup to
// the next; blocks in use, and blocks freed and taken again between two cleanups, keep their contents.
TEST_F(BlockManagerTest, BlocksThatStayFreeGiveTheirPagesBackAtTheSecondCleanup) {
  TzvBlockPool* pool = &zvCommittedBlockPools[2]; // 16 KB, 256 per chunk
  const std::size_t size = pool->BlockSize;
  std::vector<unsigned char*> blocks;
  for (int i = 0; i < 24; ++i) {
    auto* b = static_cast<unsigned char*>(zvCommittedBlockAllocateByType(pool));
    ASSERT_NE(b, nullptr);
    std::memset(b, 0x40 + i, size);
    blocks.push_back(b);
  }
  // The first block of each chunk stays in use, so no chunk goes back whole.
  std::vector<unsigned char*> pinned, idle;
  for (unsigned char* b : blocks) {
    bool first = true;
    for (unsigned char* p : pinned) first = first && zvmmChunkIndex(p) != zvmmChunkIndex(b);
    (first ? pinned : idle).push_back(b);
  }
  ASSERT_GE(idle.size(), 3u);
  unsigned char* late = idle.back(); // freed only after the first cleanup
  idle.pop_back();
  unsigned char* retaken = idle.front(); // freed, taken again and freed again between the cleanups
  idle.erase(idle.begin());
  auto tagged = [size](const unsigned char* aBlock) {
    return aBlock[0] != 0 && aBlock[size / 2] == aBlock[0] && aBlock[size - 1] == aBlock[0];
  };
  auto zeros = [size](const unsigned char* aBlock) {
    return aBlock[0] == 0 && aBlock[size / 2] == 0 && aBlock[size - 1] == 0;
  };
  for (unsigned char* b : idle)
    ASSERT_TRUE(zvCommittedBlockDisposeByType(pool, b));
  ASSERT_TRUE(zvCommittedBlockDisposeByType(pool, retaken));

  zvCommittedBlockCleanup();
  for (unsigned char* b : idle)
    EXPECT_TRUE(tagged(b)) << "free for less than a whole interval: the pages stay";
  // Blocks go out highest first: the next one is `retaken`, the highest block not pinned.
  ASSERT_EQ(zvCommittedBlockAllocateByType(pool), retaken);
  std::memset(retaken, 0x7E, size);
  ASSERT_TRUE(zvCommittedBlockDisposeByType(pool, retaken));
  ASSERT_TRUE(zvCommittedBlockDisposeByType(pool, late));

  zvCommittedBlockCleanup();
  for (unsigned char* b : idle)
    EXPECT_TRUE(zeros(b)) << "free from one cleanup to the next: the pages went back";
  EXPECT_EQ(retaken[0], 0x7E) << "freed again since the last cleanup";
  EXPECT_TRUE(tagged(late)) << "freed since the last cleanup";
  for (unsigned char* b : pinned)
    EXPECT_TRUE(tagged(b)) << "in use";

  zvCommittedBlockCleanup();
  EXPECT_TRUE(zeros(retaken));
  EXPECT_TRUE(zeros(late));
  // A discarded block is handed out again like any other.
  auto* again = static_cast<unsigned char*>(zvCommittedBlockAllocateByType(pool));
  ASSERT_NE(again, nullptr);
  std::memset(again, 0x11, size);
  EXPECT_TRUE(tagged(again));
  EXPECT_TRUE(zvCommittedBlockDisposeByType(pool, again));
  for (unsigned char* b : pinned)
    EXPECT_TRUE(tagged(b));
  for (unsigned char* b : pinned)
    EXPECT_TRUE(zvCommittedBlockDisposeByType(pool, b));
  zvCommittedBlockCleanup();
  for (unsigned char* b : blocks)
    EXPECT_EQ(zvmmBlockOwner(b), nullptr) << "every block free: the chunks went back";
}

// The cleanup found every block of a chunk free, but a block is allocated before it claims them: the chunk stays.
struct ClaimRace {
  static inline void* Taken = nullptr;
  static void AllocateOne(void*) noexcept {
    if (Taken == nullptr) Taken = zvCommittedBlockAllocateByType(&zvCommittedBlockPools[1]);
  }
};

TEST_F(BlockManagerTest, ABlockAllocatedDuringTheCleanupKeepsItsChunk) {
  TzvBlockPool* pool = &zvCommittedBlockPools[1];
  void* block = zvCommittedBlockAllocateByType(pool);
  ASSERT_NE(block, nullptr);
  ASSERT_TRUE(zvCommittedBlockDisposeByType(pool, block)); // every block of its chunk is free now
  TzvmmChunkProbe saved = zvmmSetBeforeChunkClaimProbe(ClaimRace::AllocateOne);
  zvCommittedBlockCleanup();
  zvmmSetBeforeChunkClaimProbe(saved);
  ASSERT_NE(ClaimRace::Taken, nullptr);
  EXPECT_EQ(ClaimRace::Taken, block) << "the highest free block of the chunk";
  EXPECT_EQ(zvmmBlockOwner(block), pool) << "the chunk stayed with its pool";
  static_cast<char*>(ClaimRace::Taken)[8191] = 1;
  EXPECT_TRUE(zvCommittedBlockDisposeByType(pool, ClaimRace::Taken));
  zvCommittedBlockCleanup();
  EXPECT_EQ(zvmmBlockOwner(block), nullptr) << "returned once all its blocks are free at a cleanup";
}

// Allocators racing the block and chunk cleanups: a chunk with a block in use is never taken from its pool (the
// cleanup claims every free bit or gives them all back; allocation re-checks the owner after taking a bit).
TEST_F(BlockManagerTest, AllocationRacingTheCleanupsKeepsItsBlocks) {
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::thread cleaner([&] {
    while (!stop) {
      zvCommittedBlockCleanup();
      zvChunkCleanUp();
    }
  });
  auto work = [&](int32_t aCode, unsigned char aTag) {
    TzvBlockPool* pool = &zvCommittedBlockPools[aCode];
    for (int i = 0; i < 20000; ++i) {
      auto* block = static_cast<unsigned char*>(zvCommittedBlockAllocateByType(pool));
      if (block == nullptr || zvmmBlockOwner(block) != pool) {
        ++failures;
        continue;
      }
      block[0] = block[pool->BlockSize - 1] = aTag;
      if (zvmmBlockOwner(block) != pool || block[0] != aTag || block[pool->BlockSize - 1] != aTag) ++failures;
      if (!zvCommittedBlockDisposeByType(pool, block)) ++failures;
    }
  };
  std::thread a(work, 2, 0xA1), b(work, 2, 0xB2), c(work, 3, 0xC3);
  a.join();
  b.join();
  c.join();
  stop = true;
  cleaner.join();
  EXPECT_EQ(failures, 0);
}

// --- running out of address space -----------------------------------------------------------------------------------

struct Exhaustion {
  static inline TzvmmRegionLayer Real;
  static inline std::atomic<bool> Refuse{false};
  static inline std::atomic<int> HookRuns{0};

  static bool IsReserveChunk(void* aAddress) {
    for (int32_t i = 0; i < zvmmEmergencyEntries; ++i)
      if (zvmmEmergencyChunk(i) == aAddress) return true;
    return false;
  }
  // Refuses every commit except of the emergency reserve's chunks.
  static bool Commit(void* aAddress, std::size_t aSize) noexcept {
    if (Refuse && !IsReserveChunk(aAddress)) return false;
    return Real.Commit(aAddress, aSize);
  }
  static void Hook() noexcept { ++HookRuns; }
};

TEST_F(BlockManagerTest, ExhaustionUsesRetryThenCleanupThenTheEmergencyReserve) {
  ASSERT_TRUE(zvmmChunkManagerStart());
  Exhaustion::Real = zvmmRegion;
  TzvmmRegionLayer layer = Exhaustion::Real;
  layer.Commit = Exhaustion::Commit;
  layer.AddressSpace = zvmmArenaSize * zvmmArenaCount(); // no room for another arena
  TzvmmRegionLayer saved = zvmmSetRegionLayer(layer);
  TzvmmHook savedHook = zvmmSetBeforeEmergencyHook(Exhaustion::Hook);
  zvChunkCleanUp(); // nothing cached: every chunk must be committed afresh

  ASSERT_EQ(zvmmEmergencyReserveCount(), zvmmEmergencyEntries);
  EXPECT_EQ(zvSListFirst(zvmmCommittedEmergencyInUse), nullptr);
  Exhaustion::Refuse = true;
  std::vector<void*> rescued;
  for (int i = 0; i < zvmmEmergencyEntries; ++i) {
    void* chunk = zvChunkAllocateCommitted();
    ASSERT_NE(chunk, nullptr) << i;
    EXPECT_TRUE(Exhaustion::IsReserveChunk(chunk));
    EXPECT_EQ(Exhaustion::HookRuns, i + 1) << "the forced cleanup runs before the reserve is touched";
    EXPECT_NE(zvSListFirst(zvmmCommittedEmergencyInUse), nullptr);
    static_cast<char*>(chunk)[0] = 1; // committed
    rescued.push_back(chunk);
  }
  EXPECT_EQ(zvChunkAllocateCommitted(), nullptr) << "the reserve is used up";
  EXPECT_EQ(zvmmEmergencyReserveCount(), 0);

  Exhaustion::Refuse = false;
  // Chunks handed back refill the reserve first; the indicator turns empty once all five are back.
  for (int i = 0; i < zvmmEmergencyEntries; ++i) {
    EXPECT_NE(zvSListFirst(zvmmCommittedEmergencyInUse), nullptr) << i;
    EXPECT_TRUE(zvChunkDisposeCommitted(rescued[i]));
  }
  EXPECT_EQ(zvSListFirst(zvmmCommittedEmergencyInUse), nullptr);
  EXPECT_EQ(zvmmEmergencyReserveCount(), zvmmEmergencyEntries);

  // The chunks whose commit failed were kept for a retry and serve again.
  void* again = zvChunkAllocateCommitted();
  EXPECT_NE(again, nullptr);
  EXPECT_FALSE(Exhaustion::IsReserveChunk(again));
  zvChunkDisposeCommitted(again);
  zvmmSetBeforeEmergencyHook(savedHook);
  zvmmSetRegionLayer(saved);
}

} // namespace
