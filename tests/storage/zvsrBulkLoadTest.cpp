// Bulk loading and the cold-cache switch, which run only in the physical-page mode: a memfd provider of mapable
// blocks switches it on.
#include <gtest/gtest.h>

#include <algorithm>

#include "zvsrCacheFixture.h"
#include "zvsrTestCipher.h"
#include "zvsrTestMapableProvider.h"

namespace {

constexpr int kAllocatedTier = zvTier(TzvCacheBlockState::cbsAllocated);
// A full run is 256 blocks of 4096 bytes, 1048576 in all. The tests recognise a bulk read by
// exactly this size.
constexpr uint32_t kRunBytes = 256 * 4096;

class BulkLoadTest : public CacheFixture {
protected:
  void SetUp() override {
    fBM->SetMaxRAM(1000);
    ASSERT_TRUE(fBM->UseAllocated());
  }
  void Open(uint32_t aBlocks) {
    fFile = NewDiskFile(aBlocks);
    Register(fFile);
  }
  // The lock covers only the lookup, so the returned pointer stays valid only while nothing drops
  // the object. A block without an object gives null, which the tests use to see which objects of
  // a run were removed.
  TzvReadOnlyBlock* Find(TzvBlockNumber aNumber) {
    fBM->Lock();
    TzvReadOnlyBlock* b = fBM->bmFindBlock(fFile, aNumber);
    fBM->Unlock();
    return b;
  }
  // Only reads of exactly aBytes count, so a run cut short by the end of the file must be asked
  // for by its own length.
  int32_t RangeReads(uint32_t aBytes) const {
    return static_cast<int32_t>(std::count(fFile->HeaderReads.begin(), fFile->HeaderReads.end(), aBytes));
  }

  TzvFakeMemoryStatus fStatus{4096, 4096, 16384, 16384};
  TzvFakeTickCount fTicks;
  TzvMapableProvider fProvider;
  TzvMemoryBlockFile* fFile = nullptr;
};

TEST_F(BulkLoadTest, TheFirstColdReadLoadsTheWholeRunWithOneRead) {
  Open(300); // registering reads block 0: its run comes in at once
  EXPECT_EQ(fBM->BulkBlockLoads(), 1);
  EXPECT_EQ(RangeReads(kRunBytes), 1);
  EXPECT_EQ(TzvMapableProvider::MultiMaps.load(), 1);
  EXPECT_EQ(fFile->ReadCount.load(), 0);
  EXPECT_EQ(ByteOf(fFile, nullptr, 5), Fill(5));
  // A hit in the allocated tier, bulk loaded.
  EXPECT_EQ(fBM->BlockCacheHits(static_cast<TzvCacheBlockState>(kAllocatedTier), false, true), 1);
  EXPECT_EQ(fFile->ReadCount.load(), 0);

  // The run past the end of the file: 44 blocks are read, the objects 300 .. 511 go.
  const int64_t read = fBM->BlocksRead();
  // Block 260 lies in the second run, 256 .. 511. The file's last block is 299, which leaves 300 -
  // 256 = 44 blocks to read.
  EXPECT_EQ(ByteOf(fFile, nullptr, 260), Fill(260));
  EXPECT_EQ(RangeReads(44 * 4096), 1);
  EXPECT_EQ(fBM->BlocksRead() - read, 44);
  EXPECT_NE(Find(299), nullptr);
  EXPECT_EQ(Find(300), nullptr);
  EXPECT_EQ(Find(511), nullptr);
  EXPECT_EQ(fBM->BulkBlockLoads(), 2);
}

TEST_F(BulkLoadTest, EncryptedFilesAndWellFilledLeavesAreNeverBulkLoaded) {
  for (bool encrypted : {true, false}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "65 blocks of the leaf cached");
    Open(600);
    if (encrypted) {
      fFile->fiEncryptionEngine = new TzvXorTestEngine({}, false);
    } else {
      fBM->SetUseAllocated(false); // no bulk loads while the leaf fills
      // These 65 blocks share the leaf 256 .. 511 with block 400, which is read below. The run
      // loaded by registering ends at 255, so it adds nothing to this leaf.
      for (TzvBlockNumber n = 257; n <= 321; ++n)
        ByteOf(fFile, nullptr, n);
      fBM->SetUseAllocated(true);
      ASSERT_TRUE(fBM->CacheIsCold());
    }
    // Both counters are compared by difference, because registering has already bulk loaded once
    // and filling the leaf has read single blocks.
    const int64_t loads = fBM->BulkBlockLoads();
    const int32_t reads = fFile->ReadCount;
    ByteOf(fFile, nullptr, 400);
    EXPECT_EQ(fBM->BulkBlockLoads(), loads);
    EXPECT_EQ(fFile->ReadCount - reads, 1);
    // Each case needs an empty cache, so the manager is replaced within the loop. The last pass
    // also leaves a fresh one for the fixture's own teardown.
    TearDown();
    fBM = std::make_unique<TzvBufferManager>(u"/tmp");
    SetUp();
  }
}

TEST_F(BulkLoadTest, AFailedBulkReadLeavesNothingLoadingAndOneObjectPerBlock) {
  Open(300);
  // Set only after Open, so that the run of block 0 still loads and the failure hits the run of
  // block 260.
  fFile->FailRangeRead = true;
  EXPECT_THROW(ByteOf(fFile, nullptr, 260), EzvBaseFileException);
  TzvReadOnlyBlock* before = Find(260);
  ASSERT_NE(before, nullptr);
  EXPECT_FALSE(before->robLoading);
  EXPECT_EQ(before->boCacheBlock, nullptr);
  EXPECT_EQ(ByteOf(fFile, nullptr, 260), Fill(260)); // read again, the ordinary way
  EXPECT_EQ(Find(260), before);
  EXPECT_EQ(fFile->ReadCount.load(), 1);
}

TEST_F(BulkLoadTest, TheColdCacheSwitchesOffOverBudgetAndBackOnAfterQuietSeconds) {
  Open(300);
  EXPECT_TRUE(fBM->CacheIsCold());
  fBM->Lock();
  const int32_t budget0 = fBM->MaxPages(TzvCacheBlockState::cbsAllocated, 0),
                budget1 = fBM->MaxPages(TzvCacheBlockState::cbsAllocated, 1);
  // 50 pages per index are far below the 256 blocks that the first run brought in.
  fBM->SetMaxPages(TzvCacheBlockState::cbsAllocated, 0, 50);
  fBM->SetMaxPages(TzvCacheBlockState::cbsAllocated, 1, 50);
  fBM->Unlock();
  ByteOf(fFile, nullptr, 5); // the pass finds the allocated tier over budget
  EXPECT_FALSE(fBM->CacheIsCold());
  fBM->Lock();
  fBM->SetMaxPages(TzvCacheBlockState::cbsAllocated, 0, budget0);
  fBM->SetMaxPages(TzvCacheBlockState::cbsAllocated, 1, budget1);
  fBM->bmChunkEmergencySeen = true; // an emergency 1 ms ago: not quiet yet
  fBM->bmChunkEmergency = zvGetTickCount() - 1;
  fBM->bmRemoveExcessBlocks(false, false);
  // Taken between the two passes, since the second may switch the cache back to cold. By then the
  // emergency is 5001 ms old.
  const bool coldTooEarly = fBM->CacheIsCold();
  fTicks.Advance(5000);
  fBM->bmRemoveExcessBlocks(false, false);
  fBM->Unlock();
  EXPECT_FALSE(coldTooEarly);
  EXPECT_TRUE(fBM->CacheIsCold()); // under budget and 5000 quiet ms
}

} // namespace

namespace {

TEST_F(BulkLoadTest, AnUnwrittenImageOnlyGivesUpItsMapping) {
  Open(300);
  ByteOf(fFile, nullptr, 5);
  fBM->Lock();
  TzvReadOnlyBlock* five = fBM->bmFindBlock(fFile, 5);
  ASSERT_EQ(five->boBlockState, TzvCacheBlockState::cbsMapped);
  fFile->WriteBlock(five); // queued for writing
  const int32_t budget0 = fBM->MaxPages(TzvCacheBlockState::cbsMapped, 0),
                budget1 = fBM->MaxPages(TzvCacheBlockState::cbsMapped, 1);
  // With no mapped pages allowed, block 5 is excess although its write is still pending. The
  // budgets return before the lock is released.
  fBM->SetMaxPages(TzvCacheBlockState::cbsMapped, 0, 0);
  fBM->SetMaxPages(TzvCacheBlockState::cbsMapped, 1, 0);
  fBM->bmRemoveExcessBlocks(true, true);
  fBM->SetMaxPages(TzvCacheBlockState::cbsMapped, 0, budget0);
  fBM->SetMaxPages(TzvCacheBlockState::cbsMapped, 1, budget1);
  const TzvCacheBlockState state = five->boBlockState;
  const bool hasMemory = five->boCacheBlock != nullptr;
  fBM->Unlock();
  EXPECT_EQ(state, TzvCacheBlockState::cbsAllocated);
  EXPECT_TRUE(hasMemory);
  // The test never carries out the queued write, so it clears the mark and the queue by hand,
  // leaving no pending write for the teardown.
  five->robUnwritten = false;
  fFile->Queue.clear();
}

} // namespace
