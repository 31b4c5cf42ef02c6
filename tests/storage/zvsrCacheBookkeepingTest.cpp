// The block cache's own bookkeeping against its budget: the objects of the blocks a transaction changed stay in
// memory while their images are spilled, so the cache counts their bytes (at what the memory manager serves for
// them, with the block map's containers and the commit's entries of each changed block) against its mapped budget and
// keeps images plus that charge within it, also for a transaction many times the cache with another transaction and a snapshot
// reading meanwhile; beyond what the budget can hold it keeps an eighth for images and warns. And a table that fits
// the cache holds one image per block once a transaction has ended, whichever way it ended.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "zvmmItemManager.h"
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

class CacheBookkeepingTest : public CacheFixture {
protected:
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
  // Mapped images plus the bookkeeping beyond its free part, in bytes, by the cache's own counters.
  int64_t ImagesAndBookkeeping() {
    fBM->Lock();
    const int64_t images = int64_t(fBM->bmUsedPages(TzvCacheBlockState::cbsMapped)) * 4096;
    const int64_t charged = std::max<int64_t>(fBM->BookkeepingBytes() - TzvBufferManager::bmcBookkeepingFree, 0);
    fBM->Unlock();
    return images + charged;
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

// What a cached block costs by the bookkeeping is what the memory manager of ordinary builds serves for its objects
// (item pools by size; a request of an exact multiple of 4 up to 64 bytes takes the next pool up): its block object
// and its memory object, and the block map's leaf container once per 256 block numbers. A block in a leaf of its own
// brings the leaf in; a block next to a cached one does not; the fixture's end finds every byte given back.
TEST_F(CacheBookkeepingTest, ACachedBlockCountsItsObjectsAndItsShareOfTheBlockMapAtTheManagersSizes) {
  Open(kBookkeepingBlocks, 2048);
  const int64_t object = zvmmGetMemPool(TzvReadOnlyBlock::kMemorySize)->ItemSize();
  const int64_t memory = zvmmGetMemPool(sizeof(TzvCacheBlock))->ItemSize();
  const int64_t leaf = zvmmGetPool(sizeof(TzvBlockContainer))->ItemSize();
  EXPECT_EQ(memory, 64) << "one memory object per cached image: the 64-byte pool, not the 96-byte one";
  ExpectBlock(nullptr, 1, Fill(1), "first block"); // the upper levels of the map and the first leaf
  for (TzvBlockNumber n = 256; n < kBookkeepingBlocks; n += 256) {
    int64_t before = fBM->BookkeepingBytes();
    ExpectBlock(nullptr, n, Fill(n), "a leaf of its own");
    EXPECT_EQ(fBM->BookkeepingBytes() - before, object + memory + leaf) << "block " << n;
    before = fBM->BookkeepingBytes();
    ExpectBlock(nullptr, n + 1, Fill(n + 1), "next to a cached block");
    EXPECT_EQ(fBM->BookkeepingBytes() - before, object + memory) << "block " << n + 1;
  }
}

// A changed block also counts, from its first change to the end of its transaction, its entries in what the level-0
// commit builds for it (the commit's hold, the file's write queue and its sort buffer: one pointer each), besides
// its private copy and the copy's memory. Two transactions change blocks side by side, each in a file of its own:
// each one's count goes with its end, commit or rollback, and leaves the other's.
TEST_F(CacheBookkeepingTest, AChangedBlockCountsItsCommitEntriesUntilItsTransactionEnds) {
  Open(kBookkeepingBlocks, 2048);
  TzvMemoryBlockFile* other = OpenDiskFile(201, u"/data/bookkeeping-other.dat");
  for (TzvBlockNumber n = 1; n <= 200; ++n) {
    ExpectBlock(nullptr, n, Fill(n), "loaded");
    ExpectImage(zvReadBlockCopy(fBM.get(), other, nullptr, n), n, Fill(n), "other loaded");
  }
  const int64_t base = fBM->BookkeepingBytes();
  const int64_t changed = zvmmGetMemPool(sizeof(TzvModifiedBlock))->ItemSize() +
                          zvmmGetMemPool(sizeof(TzvCacheBlock))->ItemSize() + 3 * int64_t(sizeof(void*));
  TzvTestTransaction first(fBM.get());
  TzvTestTransaction second(fBM.get());
  for (TzvBlockNumber n = 1; n <= 200; ++n)
    zvWriteBlockFill(fBM.get(), fFile, &first, n, BookkeepingFill(n, 5));
  EXPECT_EQ(fBM->BookkeepingBytes() - base, 200 * changed);
  for (TzvBlockNumber n = 1; n <= 100; ++n)
    zvWriteBlockFill(fBM.get(), other, &second, n, BookkeepingFill(n, 6));
  EXPECT_EQ(fBM->BookkeepingBytes() - base, 300 * changed);
  first.Commit();
  EXPECT_EQ(fBM->BookkeepingBytes() - base, 100 * changed) << "after the first commit";
  ExpectBlock(&second, 50, BookkeepingFill(50, 5), "the first's commit seen by the second");
  ExpectImage(zvReadBlockCopy(fBM.get(), other, nullptr, 50), 50, Fill(50), "the second's change seen outside it");
  second.Rollback();
  EXPECT_EQ(fBM->BookkeepingBytes(), base) << "after the second's rollback";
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
// when the snapshot ends.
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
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
      EXPECT_EQ(MappedPages(), int32_t(2 * kFitBlocks - 1)); // the committed images and the private copies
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

} // namespace
