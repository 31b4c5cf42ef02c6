// The replacement passes of the block cache without the physical-page mode: least-recently-used eviction of the
// mapped tier, what each kind of block object keeps, spilling to temporary storage, the back-off of passes that
// evicted nothing and the trimming of the tracked lists.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "zvsrCacheFixture.h"
#include "zvsrTestTempStorage.h"

namespace {

constexpr int kMappedTier = zvTier(TzvCacheBlockState::cbsMapped);

class EvictionTest : public CacheFixture {
protected:
  // A 200-block file of 8 KB blocks, registered; mapped budget aPages, split as given.
  void Open(int32_t aPages, int32_t aFrequentShare = -1) {
    fFile = NewDiskFile(200, u"/data/e.dat", TzvBlockSize::zvbs8k);
    Register(fFile);
    fBM->Lock();
    const int32_t frequent = aFrequentShare < 0 ? aPages / 2 : aFrequentShare;
    fBM->SetMaxPages(TzvCacheBlockState::cbsMapped, 1, frequent);
    fBM->SetMaxPages(TzvCacheBlockState::cbsMapped, 0, aPages - frequent);
    fBM->Unlock();
  }
  // Installs a map store before any file is registered.
  TzvMapTempStorage* UseStore(int32_t aCapacity) {
    auto* store = new TzvMapTempStorage(aCapacity);
    delete fBM->bmTempStore;
    fBM->bmTempStore = store;
    return store;
  }
  // Reads blocks 1 .. 127 and then block 0 again: 256 mapped pages, block 1 the least recently used.
  void FillToBudget() {
    for (TzvBlockNumber n = 1; n <= 127; ++n)
      Read(n);
    Read(0);
    ASSERT_EQ(MappedPages(), 256);
  }
  void Read(TzvBlockNumber aNumber) { zvReadBlockCopy(fBM.get(), fFile, nullptr, aNumber); }
  int32_t MappedPages() {
    fBM->Lock();
    const int32_t pages = fBM->bmUsedPages(TzvCacheBlockState::cbsMapped);
    fBM->Unlock();
    return pages;
  }
  TzvReadOnlyBlock* Find(TzvBlockNumber aNumber) {
    fBM->Lock();
    TzvReadOnlyBlock* b = fBM->bmFindBlock(fFile, aNumber);
    fBM->Unlock();
    return b;
  }
  bool HasMemory(TzvBlockNumber aNumber) {
    TzvReadOnlyBlock* b = Find(aNumber);
    return b != nullptr && b->boCacheBlock != nullptr;
  }

  TzvFakeTickCount fTicks;
  TzvMemoryBlockFile* fFile = nullptr;
};

TEST_F(EvictionTest, ReadingOverBudgetDropsTheLeastRecentlyUsedCleanBlock) {
  Open(256);
  FillToBudget();
  const int32_t readsBefore = fFile->ReadCount;
  Read(128);
  EXPECT_EQ(Find(1), nullptr); // clean: the whole object went
  EXPECT_NE(Find(2), nullptr);
  EXPECT_TRUE(HasMemory(128));
  EXPECT_EQ(MappedPages(), 256);
  Read(1); // read again from the file, pushing out block 2
  EXPECT_EQ(fFile->ReadCount - readsBefore, 2);
  EXPECT_EQ(Find(2), nullptr);
}

TEST_F(EvictionTest, HeldAndUnwrittenImagesStayAndThePassGoesOn) {
  Open(256);
  FillToBudget();
  TzvBlockGuard held;
  held.Block = fBM->GetBlock(fFile, nullptr, 1, false, held.Method);
  TzvReadOnlyBlock* unwritten = Find(2);
  fBM->Lock();
  fFile->WriteBlock(unwritten);
  fBM->Unlock();
  Read(128);
  Read(129);
  EXPECT_TRUE(HasMemory(1));
  EXPECT_TRUE(HasMemory(2));
  EXPECT_EQ(Find(3), nullptr);
  EXPECT_EQ(Find(4), nullptr);
  EXPECT_EQ(MappedPages(), 256);
  unwritten->robUnwritten = false;
  fFile->Queue.clear();
}

TEST_F(EvictionTest, DirtyCopiesStayWithoutStorageAndSpillWithIt) {
  for (bool withStore : {false, true}) {
    SCOPED_TRACE(withStore ? "with a store" : "without a store");
    TzvMapTempStorage* store = withStore ? UseStore(100) : nullptr;
    Open(8);
    {
    TzvTestTransaction trans(fBM.get());
    for (TzvBlockNumber n = 1; n <= 6; ++n)
      zvWriteBlockFill(fBM.get(), fFile, &trans, n, static_cast<uint8_t>(0x90 + n));
    Read(7); // one more block: the pass runs over budget
    if (withStore) {
      EXPECT_LE(MappedPages(), 8);
      EXPECT_GT(store->Stored(), 0);
    } else {
      EXPECT_GE(MappedPages(), 12); // six private copies of two pages each cannot go anywhere
    }
    for (TzvBlockNumber n = 1; n <= 6; ++n) {
      EXPECT_EQ(ByteOf(fFile, &trans, n), 0x90 + n);
      EXPECT_EQ(ByteOf(fFile, nullptr, n), Fill(n)); // the committed image is read again when needed
    }
    if (withStore) {
      EXPECT_GT(store->Reads, 0);
    }
    trans.Rollback();
    }
    TearDown();
    fBM = std::make_unique<TzvBufferManager>(u"/tmp");
  }
}

TEST_F(EvictionTest, APassThatEvictedNothingIsNotRepeatedWithinASecondUnlessForced) {
  Open(256);
  std::vector<std::unique_ptr<TzvBlockGuard>> held;
  for (TzvBlockNumber n = 0; n <= 128; ++n) {
    held.push_back(std::make_unique<TzvBlockGuard>());
    held.back()->Block = fBM->GetBlock(fFile, nullptr, n, false, held.back()->Method);
  }
  EXPECT_EQ(MappedPages(), 258); // everything is held: nothing could go
  held.clear();
  fTicks.Advance(500);
  Read(129);
  EXPECT_EQ(MappedPages(), 260); // skipped: within the second after the failed pass
  fTicks.Advance(501);
  Read(130);
  EXPECT_EQ(MappedPages(), 256);

  // After a failed pass the unforced passes wait; a forced pass ignores the stamp.
  fBM->Lock();
  fBM->bmLastCheckFailed[kMappedTier] = zvGetTickCount();
  fBM->Unlock();
  Read(131);
  fBM->Lock();
  const int32_t skipped = fBM->bmUsedPages(TzvCacheBlockState::cbsMapped);
  fBM->bmRemoveExcessBlocks(true, true);
  const int32_t forced = fBM->bmUsedPages(TzvCacheBlockState::cbsMapped);
  fBM->Unlock();
  EXPECT_EQ(skipped, 258);
  EXPECT_EQ(forced, 256);
}

// The back-off after a failed pass must not let the cache grow without bound: once the held images are let go (a
// release takes no lock, so nothing ends the back-off), a burst of reads within the same second stays within the
// budget plus the growth the back-off allows, and a reader holding everything again cannot make the next pass skip
// more than that step.
TEST_F(EvictionTest, ReadsWithinTheBackOffOfAFailedPassStayWithinTheBudgetOnceTheHeldImagesGo) {
  Open(256);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::unique_ptr<TzvBlockGuard>> held;
    for (TzvBlockNumber n = 0; n <= 128; ++n) {
      held.push_back(std::make_unique<TzvBlockGuard>());
      held.back()->Block = fBM->GetBlock(fFile, nullptr, n, false, held.back()->Method);
    }
    EXPECT_EQ(MappedPages(), 258); // everything is held: the pass failed
    fBM->Lock();
    const int32_t step = fBM->bmBackOffGrowth(kMappedTier);
    EXPECT_NE(fBM->bmLastCheckFailed[kMappedTier], 0u);
    fBM->Unlock();
    held.clear();
    int32_t most = 0;
    for (TzvBlockNumber n = 129; n < 200; ++n) {
      Read(n);
      most = std::max(most, MappedPages());
    }
    EXPECT_LE(most, 258 + step + 2) << "the back-off let the cache grow";
    EXPECT_LE(MappedPages(), 256 + step);
    for (TzvBlockNumber n = 129; n < 200; ++n)
      EXPECT_EQ(ByteOf(fFile, nullptr, n), Fill(n));
  }
}

// The spare pages the cache keeps for its next images lie outside its budget: whatever their size, they stay within
// their byte bound (a 4 MB page, a spilled scratch block's, is never kept), pages of another size than the kept ones
// go back, and every page kept is handed out again before a new one is taken.
TEST_F(EvictionTest, SparePagesStayWithinTheirBytesWhateverTheirSize) {
  for (TzvBlockSizeAll size : {TzvBlockSizeAll::zvbs4k, TzvBlockSizeAll::zvbs16k, TzvBlockSizeAll::zvbs4M}) {
    SCOPED_TRACE(zvBlockSizeAllBytes(size));
    const auto code = static_cast<int32_t>(size);
    fBM->Lock();
    for (int i = 0; i < 200; ++i) {
      fBM->bmKeepSparePage(code, zvMapableBlockAllocate(code));
      ASSERT_LE(int64_t(fBM->bmSpareCount) * zvBlockSizeAllBytes(size), TzvBufferManager::bmcSpareBytes);
    }
    const uint32_t kept = fBM->bmSpareCount;
    EXPECT_EQ(kept, size == TzvBlockSizeAll::zvbs4M
                        ? 0u
                        : uint32_t(TzvBufferManager::bmcSpareBytes / zvBlockSizeAllBytes(size)));
    if (kept != 0) {
      // A page of another size goes back while these are kept.
      fBM->bmKeepSparePage(code == 0 ? 1 : 0, zvMapableBlockAllocate(code == 0 ? 1 : 0));
      EXPECT_EQ(fBM->bmSpareCount, kept);
    }
    TzvMapableBlockHandle handle = 0;
    uint32_t taken = 0;
    while (fBM->bmTakeSparePage(code, handle)) {
      zvMapableBlockDispose(handle);
      ++taken;
    }
    fBM->Unlock();
    EXPECT_EQ(taken, kept);
  }
}

// Reads beyond the cache take the page the pass freed for the one before: no page is reset and given back (an
// madvise and a page fault each) while the cache only churns at its budget. Once the budget shrinks, the pages beyond
// the spare ring's bytes do go back, and the images read meanwhile are the file's.
TEST_F(EvictionTest, ReadsBeyondTheCacheReuseEvictedPagesAndOnlyAShrinkGivesPagesBack) {
  Open(160);
  for (TzvBlockNumber n = 0; n < 160; ++n)
    Read(n);
  ASSERT_EQ(MappedPages(), 160);
  const int64_t givenBefore = TzvCacheBlock::PagesGivenBack();
  const int32_t readsBefore = fFile->ReadCount;
  for (int round = 0; round < 3; ++round)
    for (TzvBlockNumber n = 0; n < 200; ++n) {
      const TzvBlockNumber number = round == 1 ? 199 - n : n;
      TzvReleaseMethod release;
      PzvBlock b = fBM->GetBlock(fFile, nullptr, number, false, release);
      if (number != 0) {
        ASSERT_EQ(zvBlockThisBlock(b), number);
      } // block 0 is the header
      release(b);
    }
  EXPECT_GT(fFile->ReadCount - readsBefore, 200); // the reads did miss and evict
  EXPECT_EQ(MappedPages(), 160);
  EXPECT_EQ(TzvCacheBlock::PagesGivenBack() - givenBefore, 0);
  fBM->Lock();
  const uint32_t sparesBefore = fBM->bmSpareCount;
  EXPECT_LE(sparesBefore, 2u);
  fBM->Unlock();

  // The cache shrinks to 16 pages: the images leaving fill the ring up to its bytes and the pages beyond go back
  // by the time the evicting thread has left the lock. The images that stay are untouched by the resets (pages next
  // to them go back in one call), and nothing is read again for them.
  fBM->Lock();
  fBM->SetMaxPages(TzvCacheBlockState::cbsMapped, 1, 8);
  fBM->SetMaxPages(TzvCacheBlockState::cbsMapped, 0, 8);
  Read(0);
  EXPECT_EQ(fBM->bmUsedPages(TzvCacheBlockState::cbsMapped), 16);
  const auto ringPages = uint32_t(TzvBufferManager::bmcSpareBytes / zvBlockSizeAllBytes(TzvBlockSizeAll::zvbs8k));
  EXPECT_EQ(fBM->bmSpareCount, ringPages);
  fBM->Unlock();
  EXPECT_GT(TzvCacheBlock::PagesGivenBack() - givenBefore, 0);
  EXPECT_EQ(fBM->bmGiveBackCount, 0u);
  std::vector<TzvBlockNumber> kept;
  for (TzvBlockNumber n = 1; n < 200; ++n)
    if (HasMemory(n)) kept.push_back(n);
  ASSERT_FALSE(kept.empty());
  const int32_t readsKept = fFile->ReadCount;
  for (TzvBlockNumber n : kept) {
    TzvReleaseMethod release;
    PzvBlock b = fBM->GetBlock(fFile, nullptr, n, false, release);
    EXPECT_EQ(zvBlockThisBlock(b), n);
    EXPECT_EQ(zvBlockField<uint8_t>(b, 4096), Fill(n));
    EXPECT_EQ(zvBlockField<uint8_t>(b, 8191), Fill(n));
    release(b);
  }
  EXPECT_EQ(fFile->ReadCount, readsKept);
}

TEST_F(EvictionTest, PinnedScratchStaysAndSpilledOnesAreTrackedWithinTheOtherShare) {
  const struct {
    int32_t frequentShare;
    bool tracked;
  } cases[] = {{128, true}, {0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frequentShare);
    UseStore(100);
    Open(256, c.frequentShare);
    const TzvScratchBlockHandle pinned = fBM->CreateScratchBlock(TzvBlockSizeAll::zvbs8k);
    void* pinnedImage = fBM->LockScratchBlock(pinned);
    const TzvScratchBlockHandle loose = fBM->CreateScratchBlock(TzvBlockSizeAll::zvbs8k);
    void* image = fBM->LockScratchBlock(loose);
    std::memset(image, 0x3C, 8192);
    fBM->UnlockScratchBlock(loose, image);
    Read(1);
    image = fBM->LockScratchBlock(loose); // no longer the newest: a hit in the mapped tier
    fBM->UnlockScratchBlock(loose, image);
    for (TzvBlockNumber n = 2; n <= 130; ++n) // block 0, block 1 and then the loose block leave
      Read(n);
    TzvScratchBlock* pinnedBlock = TzvScratchBlock::Lookup(pinned);
    TzvScratchBlock* looseBlock = TzvScratchBlock::Lookup(loose);
    EXPECT_EQ(pinnedBlock->boBlockState, TzvCacheBlockState::cbsMapped);
    EXPECT_EQ(looseBlock->boBlockState, TzvCacheBlockState::cbsStored);
    EXPECT_EQ((looseBlock->boBlockTracked & (1u << kMappedTier)) != 0, c.tracked);
    EXPECT_EQ(looseBlock->boBlockCacheHit[kMappedTier] != 0, c.tracked);
    image = fBM->LockScratchBlock(loose); // comes back from the store with its bytes
    EXPECT_EQ(static_cast<uint8_t*>(image)[8191], 0x3C);
    fBM->UnlockScratchBlock(loose, image);
    fBM->UnlockScratchBlock(pinned, pinnedImage);
    fBM->FreeScratchBlock(loose);
    fBM->FreeScratchBlock(pinned);
    TearDown();
    fBM = std::make_unique<TzvBufferManager>(u"/tmp");
  }
}

} // namespace

namespace {

std::vector<std::string> gWarnings;
void RecordWarning(const TzvString& aMessage) {
  gWarnings.push_back(zvStringToUtf8(aMessage));
}

TEST_F(EvictionTest, MemoryHeldBeyondTheBudgetIsShownAndWarnedAboutOncePerMinute) {
  gWarnings.clear();
  const TzvCacheWarningHook previous = zvSetCacheWarningHook(&RecordWarning);
  Open(8);
  {
    TzvTestTransaction trans(fBM.get());
    for (TzvBlockNumber n = 1; n <= 6; ++n)
      zvWriteBlockFill(fBM.get(), fFile, &trans, n, 0x11);
    Read(7);
    TzvStringList values;
    fBM->GetStatsValues(values);
    const int32_t beyond = MappedPages() - 8;
    ASSERT_GT(beyond, 0);
    EXPECT_EQ(values.Get(values.Count() - 1), zvIntToStr(int64_t(beyond) * 4) + u" kbyte");
    ASSERT_EQ(gWarnings.size(), 1u);
    EXPECT_NE(gWarnings[0].find("beyond its budget"), std::string::npos);
    fTicks.Advance(2000);
    Read(8); // fails again: no second warning within the minute
    EXPECT_EQ(gWarnings.size(), 1u);
    fTicks.Advance(60000);
    Read(9);
    EXPECT_EQ(gWarnings.size(), 2u);
    trans.Rollback();
  }
  zvSetCacheWarningHook(previous);
}

TzvBaseTempStorage* CreateMapStore(const TzvString&) {
  return new TzvMapTempStorage(160); // 10,485,760 bytes
}

TEST(TemporaryStorageStatsTest, TheCacheShowsTheRegisteredStoresValues) {
  static const TzvTempStorageClass cls{&CreateMapStore, &TzvBaseTempStorage::GetStatsCaptions,
                                       &TzvBaseTempStorage::GetStatsValuesStatic,
                                       [](TzvBaseTempStorage* aStore) {
                                         return dynamic_cast<TzvMapTempStorage*>(aStore) != nullptr;
                                       }};
  zvRegisterTempStorageClass(&cls);
  TzvBufferManager bm(u"/tmp");
  TzvStringList captions;
  TzvBufferManager::GetStatsCaptions(captions);
  const int32_t store = captions.Count() - 3;
  ASSERT_EQ(captions.Get(store), u"Temporary Storage Total Size");

  TzvStringList before;
  bm.GetStatsValues(before); // the null store is no instance of the class: its static values
  EXPECT_EQ(before.Get(store), u"0 kbyte");

  bm.SetTempStoreSize(10);
  EXPECT_EQ(bm.TempStoreSize(), 10);
  std::vector<uint8_t> image(8192, 7);
  for (int i = 0; i < 128; ++i)
    bm.bmTempStore->WriteBlock(image.data(), TzvBlockSizeAll::zvbs8k);
  TzvStringList values;
  bm.GetStatsValues(values);
  EXPECT_EQ(values.Get(store), zvIntToStr(int64_t(10240)) + u" kbyte");
  EXPECT_EQ(values.Get(store + 1), zvIntToStr(int64_t(1024)) + u" kbyte");
  EXPECT_NE(zvStringToUtf8(values.Get(store)).find("240"), std::string::npos);
  EXPECT_EQ(values.Get(store + 2), u"0 kbyte");
  bm.SetTempStoreSize(0);
  zvRegisterTempStorageClass(nullptr);
}

} // namespace

namespace {

TEST_F(EvictionTest, AnAddressSpaceEmergencyForcesPassesAndCleansUpOncePer64Checks) {
  Open(256);
  FillToBudget();
  TzvMemoryTableGuard table(false, true);
  TzvMemoryTableGuard::Cleanups = 0;
  fTicks.Advance(10);
  fBM->Lock();
  fBM->bmLastCheckFailed[kMappedTier] = zvGetTickCount(); // a forced pass ignores the back-off
  fBM->Unlock();
  TzvBlockGuard held;
  held.Block = fBM->GetBlock(fFile, nullptr, 128, false, held.Method);
  EXPECT_EQ(MappedPages(), 2); // everything else that could go went
  EXPECT_EQ(fBM->bmChunkEmergency, zvGetTickCount());
  const int32_t cleanups = TzvMemoryTableGuard::Cleanups;
  EXPECT_GE(cleanups, 2);
  EXPECT_LE(cleanups, 2 * 129 / 64 + 2); // two checks per evicted block, one cleanup per 64 checks
  table.SetEmergency(false);
  Read(1);
  EXPECT_EQ(MappedPages(), 4); // within budget again: nothing more leaves
}

} // namespace

namespace {

// A clock that moves 40 ms every time it is read, as if each eviction took that long.
std::atomic<uint64_t> gSlowTick{5000000};
uint64_t SlowTick() noexcept {
  return gSlowTick += 40;
}

TEST_F(EvictionTest, AnUnforcedPassStopsAfter150MsOnceItEvictedAForcedOneGoesOn) {
  Open(256);
  FillToBudget();
  // Shrink the budget by 20 blocks under the lock, so that no pass runs in between.
  fBM->Lock();
  fBM->SetMaxPages(TzvCacheBlockState::cbsMapped, 0, fBM->MaxPages(TzvCacheBlockState::cbsMapped, 0) - 40);
  const TzvTickCountSource previous = zvSetTickCountSource(&SlowTick);
  fBM->bmRemoveExcessBlocks(false, false);
  const int32_t unforced = fBM->bmUsedPages(TzvCacheBlockState::cbsMapped);
  fBM->bmRemoveExcessBlocks(true, false);
  const int32_t forced = fBM->bmUsedPages(TzvCacheBlockState::cbsMapped);
  zvSetTickCountSource(previous);
  fBM->Unlock();
  EXPECT_LT(unforced, 256);
  EXPECT_GT(unforced, 216); // stopped early: a few blocks went, not twenty
  EXPECT_EQ(forced, 216);
}

} // namespace

namespace {

TEST_F(EvictionTest, EvictingWriteThroughCopiesMakesNothingVisibleOrDurable) {
  for (int level : {0, 2}) {
    SCOPED_TRACE(level);
    UseStore(100);
    Open(8);
    fFile->fiAttributes.Include(TzvFileAttribute::zvfaTransWriteThrough);
    {
      TzvTestTransaction trans(fBM.get());
      for (int i = 0; i < level; ++i)
        trans.StartNested(false);
      for (TzvBlockNumber n = 1; n <= 6; ++n)
        zvWriteBlockFill(fBM.get(), fFile, &trans, n, 0x5E);
      Read(7); // over budget: the copies spill
      EXPECT_TRUE(fFile->Written.empty());
      EXPECT_FALSE(trans.btWriteThroughCommit);
      for (TzvBlockNumber n = 1; n <= 6; ++n) {
        EXPECT_EQ(ByteOf(fFile, nullptr, n), Fill(n)); // other readers see the committed image
        EXPECT_EQ(fFile->DiskBlock(n)[100], Fill(n));
        EXPECT_EQ(ByteOf(fFile, &trans, n), 0x5E);
      }
      while (trans.Level() > 0)
        trans.Rollback();
      trans.Rollback();
    }
    for (TzvBlockNumber n = 1; n <= 6; ++n) {
      EXPECT_EQ(ByteOf(fFile, nullptr, n), Fill(n));
      EXPECT_EQ(fFile->DiskBlock(n)[100], Fill(n));
    }
    EXPECT_TRUE(fFile->Written.empty());
    TearDown();
    fBM = std::make_unique<TzvBufferManager>(u"/tmp");
  }
}

// A hit hands out the image address the block object noted at its last hit, without reading the memory object. Every
// way the memory can move under a noted address: the copies spill to the store and come back elsewhere, the clean
// committed images are dropped and read again, a commit replaces the committed image, a rollback frees the copies.
// Each read checks the bytes, so a stale address shows as the wrong image (or as a use after free).
TEST_F(EvictionTest, NotedImagesAreNotHandedOutOnceTheMemoryMoved) {
  UseStore(100);
  Open(8);
  auto noted = [&](TzvBlockObject* aObject) {
    fBM->Lock();
    const bool good = aObject != nullptr && aObject->NotedImage() != nullptr;
    fBM->Unlock();
    return good;
  };
  {
    TzvTestTransaction reader(fBM.get());
    TzvTestTransaction writer(fBM.get());
    for (TzvBlockNumber n = 1; n <= 6; ++n) {
      EXPECT_EQ(ByteOf(fFile, &reader, n), Fill(n));
      EXPECT_EQ(ByteOf(fFile, &reader, n), Fill(n));
      EXPECT_TRUE(noted(Find(n))) << n;
      zvWriteBlockFill(fBM.get(), fFile, &writer, n, static_cast<uint8_t>(0x90 + n));
      EXPECT_EQ(ByteOf(fFile, &writer, n), 0x90 + n);
      EXPECT_TRUE(noted(Find(n)->robBlockListTail)) << n;
    }
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      for (TzvBlockNumber n = 20; n <= 24; ++n)
        Read(n); // over budget: the copies spill, the committed images go
      for (TzvBlockNumber n = 1; n <= 6; ++n) {
        EXPECT_EQ(ByteOf(fFile, &writer, n), 0x90 + n);
        EXPECT_EQ(ByteOf(fFile, &reader, n), Fill(n));
        EXPECT_EQ(ByteOf(fFile, &writer, n), 0x90 + n);
        EXPECT_EQ(ByteOf(fFile, &reader, n), Fill(n));
      }
    }
    writer.Commit();
    for (TzvBlockNumber n = 1; n <= 6; ++n)
      EXPECT_EQ(ByteOf(fFile, &reader, n), 0x90 + n);
    TzvTestTransaction undone(fBM.get());
    for (TzvBlockNumber n = 1; n <= 6; ++n) {
      zvWriteBlockFill(fBM.get(), fFile, &undone, n, 0x33);
      EXPECT_EQ(ByteOf(fFile, &undone, n), 0x33);
    }
    undone.Rollback();
    for (TzvBlockNumber n = 1; n <= 6; ++n) {
      EXPECT_EQ(ByteOf(fFile, &reader, n), 0x90 + n);
      EXPECT_EQ(ByteOf(fFile, nullptr, n), 0x90 + n);
    }
    reader.Commit();
  }
}

} // namespace

namespace {

// The end of a block access answers "nothing to do" from a headroom the cache keeps with its counts; each step below
// brings the cache over its budget through one of its own operations and checks that this very access ran the pass.
TEST_F(EvictionTest, TheAccessThatTakesTheCacheOverItsBudgetRunsThePass) {
  Open(256);
  FillToBudget();
  // A budget lowered through the setter: no pass runs there, the next access runs it.
  fBM->SetMaxPages(TzvCacheBlockState::cbsMapped, 0, fBM->MaxPages(TzvCacheBlockState::cbsMapped, 0) - 40);
  EXPECT_EQ(MappedPages(), 256);
  Read(5);
  EXPECT_EQ(MappedPages(), 216);
  // Private copies of two transactions, one after the other (a file changes in one transaction at a time), and
  // images a snapshot and a plain read load; each step starts with the cache at its budget and brings one more block.
  TzvTestTransaction first(fBM.get()), second(fBM.get()), snapshot(fBM.get(), true);
  TzvBlockNumber next = 180;
  struct Step {
    const char* what;
    bool commitFirst; // the first transaction commits before the step
    std::function<void()> access;
  };
  const Step steps[] = {
      {"first transaction's copy", false, [&] { zvWriteBlockFill(fBM.get(), fFile, &first, 60, 0x31); }},
      {"first transaction's second copy", false, [&] { zvWriteBlockFill(fBM.get(), fFile, &first, 62, 0x33); }},
      {"second transaction's copy", true, [&] { zvWriteBlockFill(fBM.get(), fFile, &second, 61, 0x32); }},
      {"snapshot's load", false, [&] { ByteOf(fFile, &snapshot, 150); }},
      {"plain load", false, [&] { Read(151); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.commitFirst) first.Commit();
    while (MappedPages() < 216)
      Read(next++);
    ASSERT_EQ(MappedPages(), 216);
    step.access();
    EXPECT_EQ(MappedPages(), 216);
  }
  // The budget raised again: nothing more leaves, and the cache fills up to it.
  fBM->SetMaxPages(TzvCacheBlockState::cbsMapped, 0, fBM->MaxPages(TzvCacheBlockState::cbsMapped, 0) + 40);
  for (TzvBlockNumber n = 152; n <= 175; ++n)
    Read(n);
  EXPECT_EQ(MappedPages(), 256);
  second.Rollback();
  EXPECT_EQ(ByteOf(fFile, nullptr, 60), 0x31);
}

TEST_F(EvictionTest, MemoryACommitRetiredIsFreedAtTheFirstAccessAfterItsReaderLetGo) {
  Open(256);
  Read(5);
  TzvBlockGuard reader;
  reader.Block = fBM->GetBlock(fFile, nullptr, 3, false, reader.Method);
  TzvTestTransaction trans(fBM.get());
  zvWriteBlockFill(fBM.get(), fFile, &trans, 3, 0x41);
  trans.Commit();
  EXPECT_EQ(reader.Block[100], Fill(3)); // the reader keeps the image it had
  reader.Release(); // without the lock: nothing is freed here
  ASSERT_EQ(fBM->bmRetiredCount(), 1);
  const int64_t memoryObjects = fBM->bmMemoryObjectPool().SlotsInUse();
  Read(5); // a hit on another block: nothing new is made
  EXPECT_EQ(fBM->bmRetiredCount(), 0); // the retired memory went with this access
  EXPECT_EQ(fBM->bmMemoryObjectPool().SlotsInUse(), memoryObjects - 1);
  EXPECT_EQ(ByteOf(fFile, nullptr, 3), 0x41);
}

} // namespace
