// The block cache's own bookkeeping against its budget: the objects of the blocks a transaction changed stay in
// memory while their images are spilled, so the cache counts their bytes (at what the memory manager serves for
// them, with the block map's containers and the commit's entries of each changed block) against its mapped budget and
// keeps images plus that charge within it, also for a transaction many times the cache with another transaction and a snapshot
// reading meanwhile; beyond what the budget can hold it keeps an eighth for images and warns. And a table that fits
// the cache holds one image per block once a transaction has ended, whichever way it ended.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "zvmmItemManager.h"
#include "zvsrBufferManagerPrivate.h"
#include "zvsrCacheFixture.h"
#include "zvsrTestTempStorage.h"

namespace {

constexpr int kBookkeepingMappedTier = zvTier(TzvCacheBlockState::cbsMapped);
constexpr uint32_t kBookkeepingBlocks = 4001; // blocks 1 .. 4000 change: about 16 MB

uint8_t BookkeepingFill(TzvBlockNumber aNumber, int aRound) {
  return static_cast<uint8_t>(0x21 + aNumber % 89 + 7 * aRound);
}

std::vector<std::string> gBookkeepingWarnings;
void RecordBookkeepingWarning(const TzvString& aMessage) {
  gBookkeepingWarnings.push_back(zvStringToUtf8(aMessage));
}

// Sets from how many changed blocks on a transaction's first copies take the committed memory over, for a scope.
class TzvBulkChangeBlocks {
public:
  explicit TzvBulkChangeBlocks(uint32_t aBlocks) noexcept : fSaved(zvsrSetBulkChangeBlocks(aBlocks)) {}
  ~TzvBulkChangeBlocks() { zvsrSetBulkChangeBlocks(fSaved); }
  TzvBulkChangeBlocks(const TzvBulkChangeBlocks&) = delete;
  TzvBulkChangeBlocks& operator=(const TzvBulkChangeBlocks&) = delete;

private:
  uint32_t fSaved;
};
constexpr uint32_t kEveryCopyCopies = UINT32_MAX;

class CacheBookkeepingTest : public CacheFixture {
protected:
  // These transactions move tens of thousands of images; they count bytes, so they go without the stray-write
  // protection, whose page-right changes would be most of their time.
  CacheBookkeepingTest() { zvsrSetCacheWriteProtection(false); }
  // A disk file of aUsed blocks under a mapped budget of aPages, with a temporary storage for every image.
  void Open(uint32_t aUsed, int32_t aPages) {
    fStore = UseMapTempStorage(1000000);
    fFile = OpenUnderMappedBudget(aUsed, u"/data/bookkeeping.dat", aPages);
    fBudgetPages = aPages;
  }
  int32_t MappedPages() {
    fBM->Lock();
    const int32_t pages = fBM->bmUsedPages(TzvCacheBlockState::cbsMapped);
    fBM->Unlock();
    return pages;
  }
  // The whole image of block aNumber as aTrans sees it carries its own number and aFill in every byte after the
  // common header (the LSN there is the commit's).
  void ExpectImage(const std::vector<uint8_t>& aImage, TzvBlockNumber aNumber, uint8_t aFill, const char* aWhere) {
    ASSERT_EQ(aImage.size(), std::size_t(4096));
    ASSERT_EQ(zvBlockThisBlock(aImage.data()), aNumber) << aWhere;
    const auto wrong = std::find_if(aImage.begin() + zvcBlockCommonHeaderSize, aImage.end(),
                                    [aFill](uint8_t b) { return b != aFill; });
    ASSERT_TRUE(wrong == aImage.end()) << aWhere << ": block " << aNumber << " byte "
                                       << (wrong - aImage.begin());
  }
  void ExpectBlock(TzvBaseTransaction* aTrans, TzvBlockNumber aNumber, uint8_t aFill, const char* aWhere) {
    ExpectImage(zvReadBlockCopy(fBM.get(), fFile, aTrans, aNumber), aNumber, aFill, aWhere);
  }

  TzvFakeTickCount fTicks;
  TzvMapTempStorage* fStore = nullptr;
  TzvMemoryBlockFile* fFile = nullptr;
  int32_t fBudgetPages = 0;
};

// A transaction of 16 times the cache's 1 MB (4 MB in images and bookkeeping at most): while it changes every block,
// after its commit and while a second transaction changes and rolls back every block again, the mapped images and
// the bookkeeping stay within the budget, another transaction reads the committed images and a snapshot the images
// of its start, byte for byte.
TEST_F(CacheBookkeepingTest, ATransactionManyTimesTheCacheKeepsImagesAndBookkeepingWithinTheBudget) {
  Open(kBookkeepingBlocks, 1024);
  const int64_t budget = int64_t(fBudgetPages) * 4096;
  TzvTestTransaction snapshot(fBM.get(), true);
  ExpectBlock(&snapshot, 5, Fill(5), "snapshot before"); // joins the file before any change
  TzvTestTransaction reader(fBM.get());
  {
    TzvTestTransaction trans(fBM.get());
    for (TzvBlockNumber n = 1; n < kBookkeepingBlocks; ++n) {
      zvWriteBlockFill(fBM.get(), fFile, &trans, n, BookkeepingFill(n, 1));
      if (n % 97 == 0) {
        ASSERT_LE(ImagesAndBookkeeping(), budget) << "after changing block " << n;
        ExpectBlock(&trans, n - 50, BookkeepingFill(n - 50, 1), "own change");
        ExpectBlock(&reader, n, Fill(n), "reader during the change");
        ExpectBlock(&snapshot, n - 1, Fill(n - 1), "snapshot during the change");
        ASSERT_LE(ImagesAndBookkeeping(), budget) << "after reading around block " << n;
      }
    }
    // The charge took part of the budget: without it the images alone would have filled it.
    EXPECT_GT(fBM->BookkeepingBytes(), TzvBufferManager::bmcBookkeepingFree + 1048576);
    EXPECT_GT(fStore->Stored(), 3000) << "the copies did not spill";
    EXPECT_LT(MappedPages(), fBudgetPages - 256);
    trans.Commit();
    EXPECT_LE(ImagesAndBookkeeping(), budget) << "after the commit";
  }
  for (TzvBlockNumber n = 1; n < kBookkeepingBlocks; ++n) {
    ExpectImage(fFile->DiskBlock(n), n, BookkeepingFill(n, 1), "on disk after the commit");
    ExpectBlock(&reader, n, BookkeepingFill(n, 1), "reader after the commit");
  }
  ASSERT_LE(ImagesAndBookkeeping(), budget) << "after reading the commit";
  {
    TzvTestTransaction trans(fBM.get());
    for (TzvBlockNumber n = 1; n < kBookkeepingBlocks; ++n) {
      zvWriteBlockFill(fBM.get(), fFile, &trans, n, BookkeepingFill(n, 2));
      if (n % 97 == 0) {
        ASSERT_LE(ImagesAndBookkeeping(), budget) << "after changing block " << n << " again";
        ExpectBlock(&snapshot, n, Fill(n), "snapshot during the second change");
      }
    }
    trans.Rollback();
    EXPECT_LE(ImagesAndBookkeeping(), budget) << "after the rollback";
  }
  for (TzvBlockNumber n = 1; n < kBookkeepingBlocks; ++n) {
    ExpectBlock(&reader, n, BookkeepingFill(n, 1), "after the rollback");
    ExpectImage(fFile->DiskBlock(n), n, BookkeepingFill(n, 1), "on disk after the rollback");
    if (n % 13 == 0) ExpectBlock(&snapshot, n, Fill(n), "snapshot after the rollback");
  }
  EXPECT_LE(ImagesAndBookkeeping(), budget) << "at the end";
  snapshot.Rollback();
  reader.Rollback();
}

// Under a budget of 64 pages the objects of 4000 changed blocks take more than the budget can hold: the images keep
// an eighth of it, the passes end (none is left failing or backing off), the cache shows and warns once a minute that
// it holds more than its budget, and the commit writes every block.
TEST_F(CacheBookkeepingTest, BookkeepingBeyondTheBudgetLeavesAnEighthForImagesAndIsWarnedAbout) {
  gBookkeepingWarnings.clear();
  const TzvCacheWarningHook previous = zvSetCacheWarningHook(&RecordBookkeepingWarning);
  Open(kBookkeepingBlocks, 64);
  {
    TzvTestTransaction trans(fBM.get());
    for (TzvBlockNumber n = 1; n < kBookkeepingBlocks; ++n) {
      zvWriteBlockFill(fBM.get(), fFile, &trans, n, BookkeepingFill(n, 3));
      if (n % 101 == 0) {
        fBM->Lock();
        const bool beyond = fBM->bmBookkeepingBeyondBudget();
        const int32_t charge = fBM->bmBookkeepingCharge();
        fBM->Unlock();
        ASSERT_LE(MappedPages() + charge, 64) << "after changing block " << n;
        if (beyond) {
          ASSERT_LE(MappedPages(), 8) << "after changing block " << n;
        }
        ASSERT_EQ(fBM->bmLastCheckFailed[kBookkeepingMappedTier], 0u) << "a pass failed at block " << n;
      }
    }
    fBM->Lock();
    const bool beyond = fBM->bmBookkeepingBeyondBudget();
    const int32_t charge = fBM->bmBookkeepingCharge();
    const int32_t pagesBeyond = fBM->bmPagesBeyondBudget();
    fBM->Unlock();
    EXPECT_TRUE(beyond);
    EXPECT_EQ(charge, 56);
    EXPECT_GT(pagesBeyond, 0);
    TzvStringList values;
    fBM->GetStatsValues(values);
    EXPECT_EQ(values.Get(values.Count() - 1), zvIntToStr(int64_t(pagesBeyond) * 4) + u" kbyte");
    ASSERT_EQ(gBookkeepingWarnings.size(), 1u);
    EXPECT_NE(gBookkeepingWarnings[0].find("beyond its budget"), std::string::npos);
    EXPECT_NE(gBookkeepingWarnings[0].find("records"), std::string::npos);
    fTicks.Advance(61000);
    ExpectBlock(&trans, 77, BookkeepingFill(77, 3), "own change");
    EXPECT_EQ(gBookkeepingWarnings.size(), 2u);
    trans.Commit();
  }
  for (TzvBlockNumber n = 1; n < kBookkeepingBlocks; ++n)
    ExpectImage(fFile->DiskBlock(n), n, BookkeepingFill(n, 3), "on disk");
  zvSetCacheWarningHook(previous);
}

// What a cached block costs by the bookkeeping: its share of the block map (the leaf container once per 256 block
// numbers, at what the memory manager of ordinary builds serves for it) and the slots of its block object and its
// memory object in the cache's own pools, which count a whole 64 KB block when they take one. A block in a leaf of its
// own brings the leaf in; a block next to a cached one does not; the fixture's end finds every byte given back.
TEST_F(CacheBookkeepingTest, ACachedBlockCountsItsObjectsAndItsShareOfTheBlockMapAtTheManagersSizes) {
  Open(kBookkeepingBlocks, 2048);
  const TzvCacheObjectPool& objects = fBM->bmBlockObjectPool();
  const TzvCacheObjectPool& memory = fBM->bmMemoryObjectPool();
  const int64_t leaf = zvmmGetPool(sizeof(TzvBlockContainer))->ItemSize();
  EXPECT_EQ(objects.SlotsPerBlock(), (65536u - 64) / 384);
  EXPECT_EQ(memory.SlotsPerBlock(), (65536u - 64) / 48);
  ExpectBlock(nullptr, 1, Fill(1), "first block"); // the upper levels of the map and the first leaf
  const auto pools = [&] { return objects.HeldBytes() + memory.HeldBytes(); };
  int32_t poolBlocksTaken = 0;
  for (TzvBlockNumber n = 256; n < kBookkeepingBlocks; n += 256) {
    int64_t before = fBM->BookkeepingBytes();
    int64_t held = pools();
    ExpectBlock(nullptr, n, Fill(n), "a leaf of its own");
    EXPECT_EQ(fBM->BookkeepingBytes() - before, leaf + pools() - held) << "block " << n;
    poolBlocksTaken += pools() != held;
    before = fBM->BookkeepingBytes();
    held = pools();
    ExpectBlock(nullptr, n + 1, Fill(n + 1), "next to a cached block");
    EXPECT_EQ(fBM->BookkeepingBytes() - before, pools() - held) << "block " << n + 1;
    poolBlocksTaken += pools() != held;
  }
  EXPECT_EQ(poolBlocksTaken, 0) << "the 32 objects fit the pool blocks that came with block 0";
  EXPECT_EQ(objects.HeldBlocks(), 1);
  EXPECT_EQ(objects.SlotsInUse(), 32);
  EXPECT_EQ(memory.HeldBlocks(), 1);
  EXPECT_EQ(memory.SlotsInUse(), 32) << "one memory object per cached image";
}

// The cache's pool of block objects counts whole 64 KB blocks in the cache's bookkeeping, free slots included; it
// refills the fullest block first, so that the emptiest drain; a block whose last slot goes is given back and leaves
// the count, but for one spare while the pool has objects; with its last object the spare goes too. The objects
// handed out never overlap.
TEST_F(CacheBookkeepingTest, TheObjectPoolCountsWholeBlocksRefillsTheFullestAndGivesEmptiedBlocksBack) {
  TzvCacheLock lock(fBM.get());
  TzvCacheObjectPool pool(fBM.get(), 384);
  const int64_t base = fBM->BookkeepingBytes();
  const uint32_t perBlock = pool.SlotsPerBlock();
  const auto counted = [&] { return fBM->BookkeepingBytes() - base; };
  const auto blockOf = [](const void* aSlot) { return reinterpret_cast<std::uintptr_t>(aSlot) >> 16; };
  struct TSlot {
    uint8_t* p;
    uint8_t fill;
  };
  std::vector<TSlot> live;
  uint8_t nextFill = 1;
  const auto take = [&] {
    auto* p = static_cast<uint8_t*>(pool.Alloc());
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 64, 0u);
    EXPECT_EQ(TzvCacheObjectPool::PoolOf(p), &pool);
    std::memset(p, nextFill, 384);
    live.push_back({p, nextFill++});
    return p;
  };
  const auto give = [&](std::size_t aIndex) {
    TzvCacheObjectPool::Free(live[aIndex].p);
    live.erase(live.begin() + std::ptrdiff_t(aIndex));
  };
  const auto expectIntact = [&](const char* aWhen) {
    for (const TSlot& s : live)
      ASSERT_TRUE(std::all_of(s.p, s.p + 384, [&](uint8_t b) { return b == s.fill; })) << aWhen;
  };

  for (uint32_t i = 0; i < 3 * perBlock; ++i)
    take();
  EXPECT_EQ(pool.HeldBlocks(), 3);
  EXPECT_EQ(counted(), 3 * 65536);
  std::vector<std::uintptr_t> blocks;
  for (const TSlot& s : live)
    if (std::find(blocks.begin(), blocks.end(), blockOf(s.p)) == blocks.end()) blocks.push_back(blockOf(s.p));
  ASSERT_EQ(blocks.size(), 3u);
  const auto slotsIn = [&](std::uintptr_t aBlock) {
    return std::count_if(live.begin(), live.end(), [&](const TSlot& s) { return blockOf(s.p) == aBlock; });
  };
  const auto giveIn = [&](std::uintptr_t aBlock, int64_t aCount) {
    for (std::size_t i = live.size(); i-- > 0 && aCount > 0;)
      if (blockOf(live[i].p) == aBlock) {
        give(i);
        --aCount;
      }
  };

  // Holes scattered over the first two blocks: the third stays full. The free slots stay counted.
  giveIn(blocks[0], perBlock - 1);
  giveIn(blocks[1], perBlock / 2);
  EXPECT_EQ(pool.HeldBlocks(), 3);
  EXPECT_EQ(counted(), 3 * 65536) << "free slots count as long as their block is held";
  expectIntact("after the holes");
  // New objects fill the fuller block first.
  for (uint32_t i = 0; i < perBlock / 2; ++i)
    EXPECT_EQ(blockOf(take()), blocks[1]) << "object " << i;
  EXPECT_EQ(slotsIn(blocks[1]), perBlock);
  EXPECT_EQ(blockOf(take()), blocks[0]) << "then the only block with room";
  giveIn(blocks[0], 2);
  EXPECT_EQ(slotsIn(blocks[0]), 0);
  EXPECT_EQ(pool.HeldBlocks(), 3) << "the emptied block stays as the spare";
  EXPECT_EQ(counted(), 3 * 65536);
  giveIn(blocks[2], perBlock);
  EXPECT_EQ(pool.HeldBlocks(), 2) << "a second emptied block goes back";
  EXPECT_EQ(counted(), 2 * 65536);
  expectIntact("after two blocks emptied");
  // The spare serves the next block needed, without a new count.
  take();
  EXPECT_EQ(pool.HeldBlocks(), 2);
  EXPECT_EQ(counted(), 2 * 65536);
  expectIntact("after the spare was taken");
  while (!live.empty())
    give(live.size() - 1);
  EXPECT_EQ(pool.HeldBlocks(), 0) << "no object left: the spare goes too";
  EXPECT_EQ(counted(), 0);
}

// A transaction of 16 times the cache changes every block while another transaction and a snapshot read; once it has
// committed, reads scattered over the table load blocks and drop the objects of others one by one, leaving free
// slots all over the pool's blocks. The cache counts exactly the blocks its pools of block objects and memory objects
// hold (and the block map's containers, nothing else being left), the images give way to that count, blocks whose
// slots all went leave it, and a second transaction changing blocks meanwhile and the reader see their data.
TEST_F(CacheBookkeepingTest, ObjectsFreedByReadsAfterALargeTransactionAreCountedAsThePoolsBlocks) {
  Open(kBookkeepingBlocks, 256);
  const TzvCacheObjectPool& objects = fBM->bmBlockObjectPool();
  const TzvCacheObjectPool& memory = fBM->bmMemoryObjectPool();
  const int64_t container = zvmmGetPool(sizeof(TzvBlockContainer))->ItemSize();
  TzvMemoryBlockFile* other = nullptr;
  // The cache's count rebuilt from what it holds: the pool's blocks, a memory object per image, the containers.
  const auto expectCountOfPoolBlocks = [&](const char* aWhen) {
    TzvCacheLock lock(fBM.get());
    ASSERT_EQ(fBM->bmOrphanCount(), 0) << aWhen;
    ASSERT_EQ(fBM->bmRetiredCount(), 0) << aWhen;
    int64_t blockObjects = 0, images = 0, containers = 0;
    for (TzvMemoryBlockFile* f : {fFile, other}) {
      if (f == nullptr) continue;
      for (TzvReadOnlyBlock* b = f->fiBlockListHead; b != nullptr; b = b->robFileNext) {
        ++blockObjects;
        images += b->CacheBlock() != nullptr;
        ASSERT_FALSE(b->Dirty()) << aWhen;
      }
      for (TzvBlockContainer* c = f->fiBlockContainerList; c != nullptr; c = c->bcNext)
        ++containers;
    }
    EXPECT_EQ(objects.SlotsInUse(), blockObjects) << aWhen;
    EXPECT_EQ(memory.SlotsInUse(), images) << aWhen;
    EXPECT_EQ(fBM->BookkeepingBytes(), objects.HeldBytes() + memory.HeldBytes() + containers * container) << aWhen;
    // The images gave way to the whole count, free slots included.
    const int64_t beyondFree = fBM->BookkeepingBytes() - TzvBufferManager::bmcBookkeepingFree;
    EXPECT_EQ(fBM->bmBookkeepingCharge(),
              std::min<int64_t>(beyondFree <= 0 ? 0 : (beyondFree + 4095) / 4096, fBudgetPages - fBudgetPages / 8))
        << aWhen;
    EXPECT_LE(fBM->bmUsedPages(TzvCacheBlockState::cbsMapped) + fBM->bmBookkeepingCharge(), fBudgetPages) << aWhen;
  };
  {
    TzvTestTransaction snapshot(fBM.get(), true);
    ExpectBlock(&snapshot, 5, Fill(5), "snapshot before");
    TzvTestTransaction reader(fBM.get());
    TzvTestTransaction trans(fBM.get());
    for (TzvBlockNumber n = 1; n < kBookkeepingBlocks; ++n) {
      zvWriteBlockFill(fBM.get(), fFile, &trans, n, BookkeepingFill(n, 7));
      if (n % 211 == 0) {
        ExpectBlock(&reader, n, Fill(n), "reader during the change");
        ExpectBlock(&snapshot, n - 3, Fill(n - 3), "snapshot during the change");
        ExpectBlock(&trans, n - 100, BookkeepingFill(n - 100, 7), "own change");
      }
    }
    trans.Commit();
    snapshot.Rollback();
    reader.Rollback();
  }
  const int32_t heldAfterCommit = objects.HeldBlocks();
  EXPECT_GE(heldAfterCommit, int32_t(kBookkeepingBlocks / objects.SlotsPerBlock()));
  expectCountOfPoolBlocks("after the commit");

  // Round r's second transaction changes the blocks n with n % 401 == 3 + r.
  const auto committedFill = [](TzvBlockNumber aNumber, uint32_t aRoundsCommitted) {
    const uint32_t r = aNumber % 401 - 3;
    return r < aRoundsCommitted ? BookkeepingFill(aNumber, 8 + int(r)) : BookkeepingFill(aNumber, 7);
  };
  TzvTestTransaction reader(fBM.get());
  int64_t mostIdle = 0;
  for (uint32_t round = 0; round < 6; ++round) {
    for (TzvBlockNumber n = 1 + round; n < kBookkeepingBlocks; n += 7)
      ExpectBlock(&reader, n, committedFill(n, round), "scattered reads");
    expectCountOfPoolBlocks("after a round of scattered reads");
    EXPECT_GT(fBM->BookkeepingBytes(), TzvBufferManager::bmcBookkeepingFree + 65536) << "a charge to give way to";
    EXPECT_LE(objects.HeldBlocks(), heldAfterCommit) << "new objects take the free slots";
    mostIdle = std::max(mostIdle, int64_t(objects.HeldBlocks()) * objects.SlotsPerBlock() - objects.SlotsInUse());
    // A second transaction changes blocks meanwhile; the reader sees them once it has committed.
    TzvTestTransaction writer(fBM.get());
    for (TzvBlockNumber n = 3 + round; n < kBookkeepingBlocks; n += 401)
      zvWriteBlockFill(fBM.get(), fFile, &writer, n, BookkeepingFill(n, 8 + int(round)));
    for (TzvBlockNumber n = 3 + round; n < kBookkeepingBlocks; n += 401) {
      ExpectBlock(&reader, n, committedFill(n, round), "reader while the second transaction runs");
      ExpectBlock(&writer, n, committedFill(n, round + 1), "the second transaction's own change");
    }
    writer.Commit();
    for (TzvBlockNumber n = 3 + round; n < kBookkeepingBlocks; n += 401)
      ExpectBlock(&reader, n, committedFill(n, round + 1), "reader after the second transaction's commit");
    expectCountOfPoolBlocks("after the second transaction's commit");
  }
  EXPECT_GE(mostIdle, int64_t(objects.SlotsPerBlock())) << "the reads left free slots over the pool's blocks";

  // A second file's changed blocks keep their objects after their commit: they fill the free slots and then four new
  // pool blocks. When the file goes, the blocks whose slots all went are given back and leave the count (one stays as
  // the spare), and the reader still reads the first file's committed images.
  const int32_t heldBefore = objects.HeldBlocks();
  const int64_t freeSlots = int64_t(heldBefore) * objects.SlotsPerBlock() - objects.SlotsInUse();
  const auto secondBlocks = static_cast<TzvBlockNumber>(freeSlots + 4 * objects.SlotsPerBlock());
  other = OpenDiskFile(secondBlocks, u"/data/bookkeeping-second.dat");
  {
    TzvTestTransaction writer(fBM.get());
    for (TzvBlockNumber n = 1; n < secondBlocks; ++n)
      zvWriteBlockFill(fBM.get(), other, &writer, n, BookkeepingFill(n, 20));
    writer.Commit();
  }
  for (TzvBlockNumber n = 1; n < secondBlocks; n += 13)
    ExpectImage(zvReadBlockCopy(fBM.get(), other, &reader, n), n, BookkeepingFill(n, 20), "second file");
  expectCountOfPoolBlocks("with the second file");
  const int32_t heldWithSecond = objects.HeldBlocks();
  EXPECT_GE(heldWithSecond, heldBefore + 3) << "the free slots were taken first, then new blocks";
  EXPECT_LE(heldWithSecond, heldBefore + 5) << "the free slots were taken first, then new blocks";
  fBM->RemoveFile(other);
  fFiles.erase(std::find_if(fFiles.begin(), fFiles.end(), [&](const auto& f) { return f.get() == other; }));
  other = nullptr;
  expectCountOfPoolBlocks("after the second file went");
  EXPECT_LE(objects.HeldBlocks(), heldWithSecond - 2) << "the blocks emptied by the file's end went back";
  for (TzvBlockNumber n = 1; n < kBookkeepingBlocks; n += 5)
    ExpectBlock(&reader, n, committedFill(n, 6), "reader after the second file went");
  expectCountOfPoolBlocks("at the end");
  reader.Rollback();
}

// A changed block also counts, from its first change to the end of its transaction, its entries in what the level-0
// commit builds for it (the commit's hold, the file's write queue and its sort buffer: one pointer each), besides
// its private copy and the copy's memory. Two transactions change blocks side by side, each in a file of its own:
// each one's count goes with its end, commit or rollback, and leaves the other's.
TEST_F(CacheBookkeepingTest, AChangedBlockCountsItsCommitEntriesUntilItsTransactionEnds) {
  // Every first copy copies here, so that each changed block has a memory object of its own.
  const TzvBulkChangeBlocks copies(kEveryCopyCopies);
  Open(kBookkeepingBlocks, 2048);
  TzvMemoryBlockFile* other = OpenDiskFile(201, u"/data/bookkeeping-other.dat");
  for (TzvBlockNumber n = 1; n <= 200; ++n) {
    ExpectBlock(nullptr, n, Fill(n), "loaded");
    ExpectImage(zvReadBlockCopy(fBM.get(), other, nullptr, n), n, Fill(n), "other loaded");
  }
  // The copies' memory objects take slots of the cache's pool, which counts its blocks: those are taken off.
  const TzvCacheObjectPool& memory = fBM->bmMemoryObjectPool();
  const int64_t base = fBM->BookkeepingBytes() - memory.HeldBytes();
  const int64_t memoryBase = memory.SlotsInUse();
  const auto counted = [&] { return fBM->BookkeepingBytes() - memory.HeldBytes() - base; };
  const int64_t changed = zvmmGetMemPool(sizeof(TzvModifiedBlock))->ItemSize() + 3 * int64_t(sizeof(void*));
  TzvTestTransaction first(fBM.get());
  TzvTestTransaction second(fBM.get());
  for (TzvBlockNumber n = 1; n <= 200; ++n)
    zvWriteBlockFill(fBM.get(), fFile, &first, n, BookkeepingFill(n, 5));
  EXPECT_EQ(counted(), 200 * changed);
  EXPECT_EQ(memory.SlotsInUse() - memoryBase, 200);
  for (TzvBlockNumber n = 1; n <= 100; ++n)
    zvWriteBlockFill(fBM.get(), other, &second, n, BookkeepingFill(n, 6));
  EXPECT_EQ(counted(), 300 * changed);
  EXPECT_EQ(memory.SlotsInUse() - memoryBase, 300);
  first.Commit();
  EXPECT_EQ(counted(), 100 * changed) << "after the first commit";
  EXPECT_EQ(memory.SlotsInUse() - memoryBase, 100);
  ExpectBlock(&second, 50, BookkeepingFill(50, 5), "the first's commit seen by the second");
  ExpectImage(zvReadBlockCopy(fBM.get(), other, nullptr, 50), 50, Fill(50), "the second's change seen outside it");
  second.Rollback();
  EXPECT_EQ(counted(), 0) << "after the second's rollback";
  EXPECT_EQ(memory.SlotsInUse(), memoryBase);
  for (TzvBlockNumber n : {1u, 200u}) {
    ExpectImage(fFile->DiskBlock(n), n, BookkeepingFill(n, 5), "first file on disk");
    ExpectImage(other->DiskBlock(n), n, Fill(n), "other file on disk");
  }
}

// Records the journal calls of a fail-safe commit; aAfterImages makes it a journal of after-images, whose commit also
// changes block 0.
class TzvBookkeepingJournal : public TzvRecordingJournal {
public:
  TzvBookkeepingJournal(std::vector<std::string>* aLog, bool aAfterImages)
      : TzvRecordingJournal(aLog), fAfterImages(aAfterImages) {}
  bool HoldsAfterImages() const override { return fAfterImages; }

private:
  bool fAfterImages;
};

// A table that fits the cache: once a transaction that changed every block has committed (plainly or fail-safe with
// a journal of either kind) or rolled back, the cache holds one image per block by its own counters (the used pages
// and the temporary storage's count of cache memory in memory); with a snapshot reading meanwhile the old images go
// when the snapshot ends. While the transaction runs the cache holds the committed images and the private copies,
// or, where the copies took the committed memory over (a bulk change), one image per block throughout: every image
// that a reader, the snapshot, the journal or the rollback needs again is read from the file.
TEST_F(CacheBookkeepingTest, ATableThatFitsTheCacheHoldsOneImagePerBlockAfterItsTransaction) {
  enum class TEnd { Commit, JournaledCommit, AfterImageJournal, Rollback };
  const struct {
    TEnd end;
    bool snapshot;
    const char* name;
  } cases[] = {{TEnd::Commit, false, "commit"},
               {TEnd::JournaledCommit, false, "fail-safe commit with a journal"},
               {TEnd::AfterImageJournal, false, "fail-safe commit with an after-image journal"},
               {TEnd::Rollback, false, "rollback"},
               {TEnd::AfterImageJournal, true, "fail-safe commit with a snapshot reading"},
               {TEnd::Rollback, true, "rollback with a snapshot reading"}};
  constexpr uint32_t kFitBlocks = 201;
  // Every case with copies that copy, then with copies that take the committed memory over.
  for (std::size_t run = 0; run < 2 * std::size(cases); ++run) {
    const bool take = run >= std::size(cases);
    const auto& c = cases[run % std::size(cases)];
    SCOPED_TRACE(c.name);
    SCOPED_TRACE(take ? "the copies take the committed memory over" : "the copies copy");
    const TzvBulkChangeBlocks bulk(take ? 0 : kEveryCopyCopies);
    Open(kFitBlocks, 2048);
    for (TzvBlockNumber n = 1; n < kFitBlocks; ++n)
      ExpectBlock(nullptr, n, Fill(n), "loaded");
    const auto expectOnePerBlock = [&](const char* aWhen) {
      EXPECT_EQ(MappedPages(), int32_t(kFitBlocks)) << aWhen;
      EXPECT_EQ(fStore->tsResidentBytes.load(), int64_t(kFitBlocks) * 4096) << aWhen;
      EXPECT_EQ(fStore->Stored(), 0) << aWhen;
    };
    expectOnePerBlock("before the transaction");
    std::vector<std::string> log;
    {
      TzvTestTransaction snapshot(fBM.get(), true);
      if (c.snapshot) ExpectBlock(&snapshot, 3, Fill(3), "snapshot joins");
      TzvTestTransaction trans(fBM.get());
      if (c.end == TEnd::JournaledCommit || c.end == TEnd::AfterImageJournal)
        trans.btJournal = new TzvBookkeepingJournal(&log, c.end == TEnd::AfterImageJournal);
      for (TzvBlockNumber n = 1; n < kFitBlocks; ++n)
        zvWriteBlockFill(fBM.get(), fFile, &trans, n, BookkeepingFill(n, 4));
      // The committed images and the private copies, or the copies alone and block 0.
      EXPECT_EQ(MappedPages(), int32_t(take ? kFitBlocks : 2 * kFitBlocks - 1));
      const bool commits = c.end != TEnd::Rollback;
      if (commits)
        trans.Commit();
      else
        trans.Rollback();
      const uint8_t round = commits ? 4 : 0;
      for (TzvBlockNumber n = 1; n < kFitBlocks; ++n) {
        ExpectBlock(nullptr, n, commits ? BookkeepingFill(n, round) : Fill(n), "after the transaction");
        if (c.snapshot) ExpectBlock(&snapshot, n, Fill(n), "snapshot after the transaction");
      }
      if (!c.snapshot) expectOnePerBlock("after the transaction");
      if (c.end == TEnd::JournaledCommit || c.end == TEnd::AfterImageJournal) {
        EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& s) { return s.rfind("Add", 0) == 0; }),
                  c.end == TEnd::AfterImageJournal ? kFitBlocks : kFitBlocks - 1);
      }
      snapshot.Rollback();
    }
    expectOnePerBlock("after the snapshot ended");
    TearDown();
    fBM = std::make_unique<TzvBufferManager>(u"/tmp");
  }
}

// While the bookkeeping is charged, a spill keeps its page as a spare for the next image instead of giving it to the
// system (a reset per spilled page cost a page fault at the next image): the spares stay within their bound, and
// every image stays right through writes, reads back into reused pages and the commit.
TEST_F(CacheBookkeepingTest, SpillsUnderTheChargeKeepAFewSparePagesThatTheNextImagesTake) {
  Open(kBookkeepingBlocks, 256);
  uint32_t most = 0;
  {
    TzvTestTransaction trans(fBM.get());
    for (TzvBlockNumber n = 1; n < kBookkeepingBlocks; ++n) {
      zvWriteBlockFill(fBM.get(), fFile, &trans, n, BookkeepingFill(n, 5));
      fBM->Lock();
      const uint32_t spares = fBM->bmSpareCount;
      const bool charged = fBM->bmBookkeepingCharge() > 0;
      fBM->Unlock();
      ASSERT_LE(spares, TzvBufferManager::bmcSparePages) << "after changing block " << n;
      if (!charged) {
        // Without a charge only evicted clean images keep their pages for the next reads, within the ring's bytes.
        ASSERT_LE(int64_t(spares) * fFile->BlockBytes(), TzvBufferManager::bmcSpareBytes)
            << "spares beyond their bytes without a charge, block " << n;
      }
      most = std::max(most, spares);
    }
    EXPECT_GT(most, 0u) << "no spill kept its page";
    // Spilled copies read back into spare pages (and others spilled into theirs) hold what was written.
    for (TzvBlockNumber n = 1; n < kBookkeepingBlocks; n += 7)
      ExpectBlock(&trans, n, BookkeepingFill(n, 5), "read back from the store");
    trans.Commit();
  }
  for (TzvBlockNumber n = 1; n < kBookkeepingBlocks; ++n) {
    ExpectBlock(nullptr, n, BookkeepingFill(n, 5), "after the commit");
    ExpectImage(fFile->DiskBlock(n), n, BookkeepingFill(n, 5), "on disk");
  }
}

} // namespace

// A result table: a temporary file of 16 times the cache's 1 MB, filled by many small transactions and by one large
// one, then read, changed and rolled back, changed in a nested level and committed. The committed blocks whose images
// went to the temporary storage keep no objects (a compact entry of the block map each), so once each transaction
// has ended the counted bookkeeping stays within the free first megabyte, every block reads back right at every
// step, and removing the file gives every stored image back.
TEST_F(CacheBookkeepingTest, ACommittedTemporaryFileManyTimesTheCacheKeepsNoObjectsForItsStoredBlocks) {
  constexpr uint32_t kHalf = 2000;
  fStore = UseMapTempStorage(1000000);
  fFile = NewTemporaryFile();
  Register(fFile);
  fBM->Lock();
  fBM->SetMaxPages(TzvCacheBlockState::cbsMapped, 1, 128);
  fBM->SetMaxPages(TzvCacheBlockState::cbsMapped, 0, 128);
  fBM->Unlock();
  const int64_t budget = 256 * 4096;
  auto fillRange = [this](TzvBlockNumber aFrom, TzvBlockNumber aTo, int aRound, uint32_t aPerTransaction) {
    for (TzvBlockNumber n = aFrom; n < aTo;) {
      TzvTestTransaction trans(fBM.get());
      for (uint32_t i = 0; i < aPerTransaction && n < aTo; ++i, ++n)
        zvWriteBlockFill(fBM.get(), fFile, &trans, n, BookkeepingFill(n, aRound));
      trans.Commit();
    }
  };
  auto expectAll = [this](TzvBaseTransaction* aTrans, int aRound, int aNestedRound, const char* aWhere) {
    for (TzvBlockNumber n = 1; n <= 2 * kHalf; ++n)
      ExpectBlock(aTrans, n, BookkeepingFill(n, n % 3 == 0 && aNestedRound != 0 ? aNestedRound : aRound), aWhere);
  };
  fillRange(1, kHalf + 1, 1, 50);
  fillRange(kHalf + 1, 2 * kHalf + 1, 1, 2 * kHalf); // one transaction of 8 times the cache
  // Each committed block kept its object and memory object (432 bytes, 1.7 MB for the file), beyond the free first
  // megabyte: now the file's stored blocks cost their share of the block map and none of the budget.
  auto expectNothingCharged = [this](const char* aWhere) {
    EXPECT_LT(fBM->BookkeepingBytes(), TzvBufferManager::bmcBookkeepingFree) << aWhere;
    EXPECT_EQ(fBM->bmBookkeepingPages(), 0) << aWhere;
  };
  expectNothingCharged("after the commits");
  EXPECT_LE(ImagesAndBookkeeping(), budget) << "after the commits";
  EXPECT_GE(fStore->Stored(), int32_t(2 * kHalf) - 256);
  expectAll(nullptr, 1, 0, "committed");
  expectNothingCharged("after reading every block");
  {
    TzvTestTransaction trans(fBM.get());
    for (TzvBlockNumber n = 1; n <= 2 * kHalf; ++n)
      zvWriteBlockFill(fBM.get(), fFile, &trans, n, BookkeepingFill(n, 2));
    expectAll(&trans, 2, 0, "own changes");
    trans.Rollback();
  }
  expectAll(nullptr, 1, 0, "after the rollback");
  expectNothingCharged("after the rollback");
  {
    TzvTestTransaction trans(fBM.get());
    for (TzvBlockNumber n = 1; n <= 2 * kHalf; ++n)
      zvWriteBlockFill(fBM.get(), fFile, &trans, n, BookkeepingFill(n, 2));
    trans.StartNested(false);
    for (TzvBlockNumber n = 3; n <= 2 * kHalf; n += 3)
      zvWriteBlockFill(fBM.get(), fFile, &trans, n, BookkeepingFill(n, 3));
    trans.Commit(); // the nested level folds down
    expectAll(&trans, 2, 3, "after the nested commit");
    trans.Commit();
  }
  expectAll(nullptr, 2, 3, "after the commit");
  expectNothingCharged("after the last commit");
  EXPECT_LE(ImagesAndBookkeeping(), budget) << "at the end";
  fBM->RemoveFile(fFile);
  EXPECT_EQ(fStore->Stored(), 0) << "stored images left behind by the removed file";
}

namespace {

// Temporary files several times the cache, checked at every step rather than at the ends of the transactions: while
// one transaction fills a result table of 8 times the cache, while a second one fills another beside the first's
// committed blocks, while both are read back in turn and while a reader holds a quarter of the cache meanwhile, the
// cache's own count (mapped images and the charged bookkeeping) never goes beyond its budget by more than the
// held images and the growth a failed pass's back-off allows, also right after a reader held the whole budget, and
// every block reads back right.
TEST_F(CacheBookkeepingTest, TemporaryFilesBeyondTheCacheKeepItsCountWithinItsSizeAtEveryStep) {
  constexpr uint32_t kBlocks = 2048; // 8 MB of images each against the cache's 1 MB
  constexpr int64_t kBudget = 256 * 4096;
  fStore = UseMapTempStorage(1000000);
  TzvMemoryBlockFile* first = NewTemporaryFile();
  Register(first);
  TzvMemoryBlockFile* second = NewTemporaryFile();
  Register(second);
  fBM->Lock();
  fBM->SetMaxPages(TzvCacheBlockState::cbsMapped, 1, 128);
  fBM->SetMaxPages(TzvCacheBlockState::cbsMapped, 0, 128);
  const int64_t growth = int64_t(fBM->bmBackOffGrowth(kBookkeepingMappedTier)) * 4096;
  fBM->Unlock();
  int64_t most = 0, failedBeyond = 0;
  auto step = [&](int64_t aHeldBytes, const char* aWhere, TzvBlockNumber aNumber) {
    const int64_t count = ImagesAndBookkeeping();
    most = std::max(most, count - aHeldBytes);
    ASSERT_LE(count, kBudget + aHeldBytes + growth) << aWhere << ", block " << aNumber;
  };
  auto fill = [&](TzvMemoryBlockFile* aFile, int aRound) {
    TzvTestTransaction trans(fBM.get());
    for (TzvBlockNumber n = 1; n <= kBlocks; ++n) {
      zvWriteBlockFill(fBM.get(), aFile, &trans, n, BookkeepingFill(n, aRound));
      step(0, "filling", n);
    }
    trans.Commit();
    step(0, "after the commit", kBlocks);
  };
  auto readAll = [&](TzvMemoryBlockFile* aFile, int aRound, int64_t aHeldBytes) {
    for (TzvBlockNumber n = 1; n <= kBlocks; ++n) {
      ExpectImage(zvReadBlockCopy(fBM.get(), aFile, nullptr, n), n, BookkeepingFill(n, aRound), "read back");
      step(aHeldBytes, "reading", n);
    }
  };
  fill(first, 1);
  fill(second, 2);
  readAll(first, 1, 0);
  readAll(second, 2, 0);
  {
    // A reader holds a quarter of the cache in blocks of the first file while the second is read.
    std::vector<std::unique_ptr<TzvBlockGuard>> held;
    for (TzvBlockNumber n = 1; n <= 64; ++n) {
      held.push_back(std::make_unique<TzvBlockGuard>());
      held.back()->Block = fBM->GetBlock(first, nullptr, n, false, held.back()->Method);
    }
    readAll(second, 2, 64 * 4096);
  }
  EXPECT_LE(most, kBudget) << "beyond the budget without a failed pass";
  {
    // A reader holds the whole budget, so that the pass of the next read finds nothing to evict and backs off; the
    // reads after it let go still keep the count within the budget.
    std::vector<std::unique_ptr<TzvBlockGuard>> held;
    for (TzvBlockNumber n = 1; n <= 257; ++n) {
      held.push_back(std::make_unique<TzvBlockGuard>());
      held.back()->Block = fBM->GetBlock(first, nullptr, n, false, held.back()->Method);
    }
    fBM->Lock();
    EXPECT_NE(fBM->bmLastCheckFailed[kBookkeepingMappedTier], 0u) << "the pass did not fail";
    // What the failed pass left beyond the budget (the held images) stays until the back-off's growth is reached.
    failedBeyond = std::max<int64_t>(int64_t(fBM->bmFailedPassPages[kBookkeepingMappedTier]) * 4096 - kBudget, 0);
    fBM->Unlock();
  }
  readAll(first, 1, failedBeyond);
  fBM->RemoveFile(first);
  fBM->RemoveFile(second);
  EXPECT_EQ(fStore->Stored(), 0) << "stored images left behind by the removed files";
}

} // namespace
