// The commit of a transaction larger than the cache: its private copies went to the temporary storage, and the
// commit checks, writes back and retires them from there without bringing them back into cache memory, so the cache
// memory in use (counted by the temporary storage) stays within the budget plus a few blocks. A failing read of the
// temporary storage fails the commit before any block changed, or reports the write-back as not durable.
#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "zvsrCacheFixture.h"
#include "zvsrTestTempStorage.h"

namespace {

constexpr uint32_t kSpillCommitBlocks = 401; // blocks 1 .. 400 change: 25 times the budget
constexpr int32_t kSpillCommitBudgetPages = 16;

uint8_t SpillCommitFill(TzvBlockNumber aNumber) {
  return static_cast<uint8_t>(0x90 + aNumber % 97);
}

class SpillCommitTest : public CacheFixture {
protected:
  void SetUp() override {
    fStore = UseMapTempStorage(100000);
    fFile = OpenUnderMappedBudget(kSpillCommitBlocks, u"/data/spill.dat", kSpillCommitBudgetPages);
  }
  // Changes every block but 0 in aTrans; most copies spill on the way.
  void ChangeAll(TzvBaseTransaction* aTrans) {
    for (TzvBlockNumber n = 1; n < kSpillCommitBlocks; ++n)
      zvWriteBlockFill(fBM.get(), fFile, aTrans, n, SpillCommitFill(n));
  }
  int64_t CommitPeakAbove(TzvTestTransaction& aTrans) {
    const int64_t before = fStore->tsResidentBytes.load();
    fStore->ResetPeakResident();
    aTrans.Commit();
    return fStore->tsPeakResidentBytes.load() - before;
  }

  TzvFakeTickCount fTicks;
  TzvMapTempStorage* fStore = nullptr;
  TzvMemoryBlockFile* fFile = nullptr;
};

TEST_F(SpillCommitTest, ATransactionLargerThanTheCacheCommitsWithinTheCachesMemory) {
  for (bool withSnapshot : {false, true}) {
    SCOPED_TRACE(withSnapshot ? "a snapshot reads meanwhile" : "no snapshot");
    TzvTestTransaction snapshot(fBM.get(), true);
    if (withSnapshot) {
      // Joins the file before the change; the images of the first round are committed.
      EXPECT_EQ(ByteOf(fFile, &snapshot, 5), SpillCommitFill(5));
    }
    const uint8_t base = withSnapshot ? 1 : 0;
    TzvTestTransaction trans(fBM.get());
    for (TzvBlockNumber n = 1; n < kSpillCommitBlocks; ++n)
      zvWriteBlockFill(fBM.get(), fFile, &trans, n, static_cast<uint8_t>(SpillCommitFill(n) + base));
    ASSERT_GT(fStore->Stored(), 300) << "the copies did not spill";
    EXPECT_EQ(ByteOf(fFile, nullptr, 7), withSnapshot ? SpillCommitFill(7) : Fill(7)); // others see the old image
    const int64_t streamed = fStore->tsStreamedReads.load();
    const int64_t peak = CommitPeakAbove(trans);
    // Checked and written from the temporary storage: each spilled copy read there twice, none mapped back.
    EXPECT_GE(fStore->tsStreamedReads.load() - streamed, 600);
    if (!withSnapshot) {
      EXPECT_LE(peak, 8 * 4096) << "the commit brought spilled copies back into memory";
    }
    for (TzvBlockNumber n = 1; n < kSpillCommitBlocks; ++n) {
      const uint8_t want = static_cast<uint8_t>(SpillCommitFill(n) + base);
      ASSERT_EQ(fFile->DiskBlock(n)[100], want) << "block " << n << " on disk";
      ASSERT_EQ(ByteOf(fFile, nullptr, n), want) << "block " << n << " through the cache";
    }
    if (withSnapshot) {
      // The snapshot still sees the file as it joined it.
      for (TzvBlockNumber n : {5u, 200u, 400u})
        EXPECT_EQ(ByteOf(fFile, &snapshot, n), SpillCommitFill(n)) << "block " << n;
    }
    snapshot.Rollback();
    // Written images leave the temporary storage; only old images of the snapshot could stay there.
    if (!withSnapshot) {
      EXPECT_LE(fStore->Stored(), kSpillCommitBudgetPages);
    }
  }
}

TEST_F(SpillCommitTest, AFailingReadOfTheTemporaryStorageFailsTheCommitBeforeAnyBlockChanges) {
  TzvTestTransaction trans(fBM.get());
  ChangeAll(&trans);
  ASSERT_GT(fStore->Stored(), 300);
  fStore->FailPeekAt = fStore->Peeks + 150; // in the check, after 149 copies read fine
  EXPECT_ANY_THROW(trans.Commit());
  EXPECT_TRUE(fFile->Written.empty()) << "a block was written by a failed commit";
  for (TzvBlockNumber n = 1; n < kSpillCommitBlocks; n += 37) {
    EXPECT_EQ(ByteOf(fFile, nullptr, n), Fill(n)) << "block " << n << " committed";
    EXPECT_EQ(ByteOf(fFile, &trans, n), SpillCommitFill(n)) << "block " << n << " in the transaction";
  }
  // The transaction is whole: it commits once the storage reads again.
  trans.Commit();
  for (TzvBlockNumber n = 1; n < kSpillCommitBlocks; ++n)
    ASSERT_EQ(fFile->DiskBlock(n)[100], SpillCommitFill(n)) << "block " << n;
}

TEST_F(SpillCommitTest, AFailingReadOfTheTemporaryStorageInTheWriteBackIsReportedNotDurable) {
  TzvTestTransaction trans(fBM.get());
  ChangeAll(&trans);
  ASSERT_GT(fStore->Stored(), 300);
  // Past the check (one read per spilled copy): the write-back's read of a later block fails.
  fStore->FailPeekAt = fStore->Peeks + fStore->Stored() + 100;
  try {
    trans.Commit();
    ADD_FAILURE() << "a write-back that could not read its image was reported as success";
  } catch (const EzvCommitNotDurableException&) {
  }
  EXPECT_TRUE(fFile->fiFlushFailed);
  EXPECT_LT(fFile->Written.size(), std::size_t(kSpillCommitBlocks - 1));
  // The commit stands in memory, and the images not written wait in the temporary storage for the retry.
  for (TzvBlockNumber n = 1; n < kSpillCommitBlocks; n += 37)
    EXPECT_EQ(ByteOf(fFile, nullptr, n), SpillCommitFill(n)) << "block " << n;
  fFile->FlushFile(true, nullptr);
  for (TzvBlockNumber n = 1; n < kSpillCommitBlocks; ++n)
    ASSERT_EQ(fFile->DiskBlock(n)[100], SpillCommitFill(n)) << "block " << n;
  fFile->fiFlushFailed = false;
}

// Own copies go to the temporary storage and come back while the transaction fetches them again and again: every
// fetch shows the latest change (a note of the copy's image taken before a spill or reload must not be used after
// it), a nested level over spilled copies rolls back to them, and another transaction and a snapshot keep seeing the
// committed image.
TEST_F(SpillCommitTest, OwnCopiesFetchedAcrossSpillsAndReloadsShowTheirLatestChange) {
  TzvTestTransaction snapshot(fBM.get(), true);
  EXPECT_EQ(ByteOf(fFile, &snapshot, 5), Fill(5)); // joins before the change
  TzvTestTransaction other(fBM.get());
  TzvTestTransaction trans(fBM.get());
  ChangeAll(&trans);
  ASSERT_GT(fStore->Stored(), 300) << "the copies did not spill";
  const auto want = [](TzvBlockNumber aNumber, int aRound) {
    return static_cast<uint8_t>(SpillCommitFill(aNumber) + aRound);
  };
  for (int round = 1; round <= 2; ++round) {
    for (TzvBlockNumber n = 1; n < kSpillCommitBlocks; ++n) {
      ASSERT_EQ(ByteOf(fFile, &trans, n), want(n, round - 1)) << "block " << n << " round " << round;
      zvWriteBlockFill(fBM.get(), fFile, &trans, n, want(n, round));
      ASSERT_EQ(ByteOf(fFile, &trans, n), want(n, round)) << "block " << n << " round " << round;
      // A block changed a while ago, spilled since: fetched back and changed again.
      const TzvBlockNumber back = n > 20 ? n - 20 : n;
      ASSERT_EQ(ByteOf(fFile, &trans, back), want(back, round)) << "block " << back << " round " << round;
      if (n % 50 == 0) {
        ASSERT_EQ(ByteOf(fFile, &other, n), Fill(n)) << "block " << n;
        ASSERT_EQ(ByteOf(fFile, &snapshot, n), Fill(n)) << "block " << n;
      }
    }
  }
  trans.StartNested(false);
  for (TzvBlockNumber n = 1; n < kSpillCommitBlocks; n += 7) {
    zvWriteBlockFill(fBM.get(), fFile, &trans, n, 0x01);
    ASSERT_EQ(ByteOf(fFile, &trans, n), 0x01);
  }
  trans.Rollback();
  for (TzvBlockNumber n = 1; n < kSpillCommitBlocks; ++n)
    ASSERT_EQ(ByteOf(fFile, &trans, n), want(n, 2)) << "block " << n << " after the nested rollback";
  trans.Commit();
  for (TzvBlockNumber n = 1; n < kSpillCommitBlocks; ++n) {
    ASSERT_EQ(fFile->DiskBlock(n)[100], want(n, 2)) << "block " << n << " on disk";
    ASSERT_EQ(ByteOf(fFile, &snapshot, n), Fill(n)) << "block " << n << " for the snapshot";
  }
}

// An own copy spilled while it is still among the newest of its used list (the blocks before it are held, so the pass
// walks past them and takes the copy): its next fetch must not use the address noted before the spill, whose memory
// another block's load has taken meanwhile.
TEST_F(SpillCommitTest, AnOwnCopySpilledWhileAmongTheNewestIsFetchedFromItsNewMemory) {
  TzvTestTransaction trans(fBM.get());
  std::vector<std::pair<PzvBlock, TzvReleaseMethod>> held(12);
  for (size_t i = 0; i < held.size(); ++i)
    held[i].first = fBM->GetBlock(fFile, nullptr, static_cast<TzvBlockNumber>(i + 1), false, held[i].second);
  zvWriteBlockFill(fBM.get(), fFile, &trans, 20, 0x77);
  ASSERT_EQ(ByteOf(fFile, &trans, 20), 0x77); // fetched again: the copy is noted
  const int64_t storedBefore = fStore->Stored();
  fBM->Lock();
  fBM->SetMaxPages(TzvCacheBlockState::cbsMapped, 0, 1);
  fBM->SetMaxPages(TzvCacheBlockState::cbsMapped, 1, 1);
  fBM->bmRemoveExcessBlocks(true, false);
  fBM->Unlock();
  ASSERT_GT(fStore->Stored(), storedBefore) << "the copy was not spilled";
  EXPECT_EQ(ByteOf(fFile, nullptr, 30), Fill(30)); // a load takes memory, possibly the memory the copy left
  EXPECT_EQ(ByteOf(fFile, &trans, 20), 0x77);
  zvWriteBlockFill(fBM.get(), fFile, &trans, 20, 0x78);
  EXPECT_EQ(ByteOf(fFile, &trans, 20), 0x78);
  EXPECT_EQ(ByteOf(fFile, nullptr, 30), Fill(30));
  for (auto& h : held)
    h.second(h.first);
  fBM->Lock();
  fBM->SetMaxPages(TzvCacheBlockState::cbsMapped, 0, kSpillCommitBudgetPages / 2);
  fBM->SetMaxPages(TzvCacheBlockState::cbsMapped, 1, kSpillCommitBudgetPages / 2);
  fBM->Unlock();
  trans.Commit();
  EXPECT_EQ(fFile->DiskBlock(20)[100], 0x78);
}

// A transaction writing each block several times in a row holds the blocks it writes again (their copies then stay
// in memory): under budgets of several sizes, all holds together stay within their bound (a sixteenth of the mapped
// budget, so that what they pin fits the eighth always left for images) at every write, some blocks are held, and
// the copies beyond the holds still spill to the temporary storage while the transaction changes many times the
// cache, so that it commits as before.
TEST_F(SpillCommitTest, HoldsOfAWriterStayWithinTheirBoundAndItsOtherCopiesSpill) {
  std::vector<uint8_t> committed(kSpillCommitBlocks);
  for (TzvBlockNumber n = 1; n < kSpillCommitBlocks; ++n)
    committed[n] = Fill(n);
  for (int32_t budget : {16, 64, 160}) {
    SCOPED_TRACE(budget);
    fBM->Lock();
    fBM->SetMaxPages(TzvCacheBlockState::cbsMapped, 1, budget / 2);
    fBM->SetMaxPages(TzvCacheBlockState::cbsMapped, 0, budget - budget / 2);
    fBM->Unlock();
    ASSERT_EQ(fBM->bmOwnBlocksMost(), budget / 16);
    const auto fill = [budget](TzvBlockNumber aNumber, int aWrite) {
      return static_cast<uint8_t>(SpillCommitFill(aNumber) + budget + aWrite);
    };
    TzvTestTransaction other(fBM.get());
    TzvTestTransaction trans(fBM.get());
    int32_t mostHeld = 0;
    for (TzvBlockNumber n = 1; n < kSpillCommitBlocks; ++n)
      for (int write = 0; write < 4; ++write) {
        zvWriteBlockFill(fBM.get(), fFile, &trans, n, fill(n, write));
        mostHeld = std::max(mostHeld, fBM->HeldCopies());
        ASSERT_LE(fBM->HeldCopies(), fBM->bmOwnBlocksMost()) << "block " << n << " write " << write;
      }
    EXPECT_GT(mostHeld, 0) << "no block written again was held";
    EXPECT_GT(fStore->Stored(), int64_t(kSpillCommitBlocks) - 1 - 2 * budget) << "the copies did not spill";
    for (TzvBlockNumber n = 1; n < kSpillCommitBlocks; n += 13) {
      ASSERT_EQ(ByteOf(fFile, &trans, n), fill(n, 3)) << "block " << n;
      ASSERT_EQ(ByteOf(fFile, &other, n), committed[n]) << "block " << n;
    }
    trans.Commit();
    EXPECT_EQ(fBM->HeldCopies(), 0);
    for (TzvBlockNumber n = 1; n < kSpillCommitBlocks; ++n) {
      ASSERT_EQ(fFile->DiskBlock(n)[100], fill(n, 3)) << "block " << n << " on disk";
      ASSERT_EQ(ByteOf(fFile, &other, n), fill(n, 3)) << "block " << n << " for another transaction";
      committed[n] = fill(n, 3);
    }
    other.Commit();
  }
}

} // namespace
