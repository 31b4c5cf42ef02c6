// A temporary file that its only user makes private to one transaction (TzvBaseFile::fiPrivateTo: no other reader
// meanwhile, the file dropped unread after a rollback) gives the committed images of the blocks that transaction
// changes to its level-0 first copies instead of copying them. Everywhere else the first copy copies as before: another
// transaction, a nested level, an image somebody holds, a file nobody made private; their rollbacks restore the
// images from before. Committed private changes read back right, also for a file several times the cache whose
// images are spilled, and the cache's count of images and bookkeeping stays within its budget.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "zvsrBufferManagerPrivate.h"
#include "zvsrCacheFixture.h"
#include "zvsrTestTempStorage.h"

namespace {

uint8_t PrivateFill(TzvBlockNumber aNumber, int aRound) {
  return static_cast<uint8_t>(0x31 + aNumber % 71 + 11 * aRound);
}

class CachePrivateChangesTest : public CacheFixture {
protected:
  // A temporary file whose blocks 1 .. aBlocks hold round 1, committed.
  TzvMemoryBlockFile* FilledTemporaryFile(TzvBlockNumber aBlocks) {
    TzvMemoryBlockFile* file = NewTemporaryFile();
    Register(file);
    TzvTestTransaction trans(fBM.get());
    for (TzvBlockNumber n = 1; n <= aBlocks; ++n)
      zvWriteBlockFill(fBM.get(), file, &trans, n, PrivateFill(n, 1));
    trans.Commit();
    return file;
  }
  // Every byte after the common header of block aNumber as aTrans sees it is aFill.
  void ExpectFill(TzvBaseFile* aFile, TzvBaseTransaction* aTrans, TzvBlockNumber aNumber, uint8_t aFill,
                  const char* aWhere) {
    const std::vector<uint8_t> image = zvReadBlockCopy(fBM.get(), aFile, aTrans, aNumber);
    ASSERT_EQ(image.size(), std::size_t(4096));
    ASSERT_EQ(zvBlockThisBlock(image.data()), aNumber) << aWhere;
    const auto wrong = std::find_if(image.begin() + zvcBlockCommonHeaderSize, image.end(),
                                    [aFill](uint8_t b) { return b != aFill; });
    ASSERT_TRUE(wrong == image.end()) << aWhere << ": block " << aNumber << " byte " << (wrong - image.begin());
  }
  void ExpectRound(TzvBaseFile* aFile, TzvBaseTransaction* aTrans, TzvBlockNumber aBlocks, int aRound,
                   const char* aWhere) {
    for (TzvBlockNumber n = 1; n <= aBlocks; ++n) ExpectFill(aFile, aTrans, n, PrivateFill(n, aRound), aWhere);
  }
  // Mapped images plus the bookkeeping beyond its free part, in bytes.
  int64_t ImagesAndBookkeeping() {
    fBM->Lock();
    const int64_t images = int64_t(fBM->bmUsedPages(TzvCacheBlockState::cbsMapped)) * 4096;
    const int64_t charged = std::max<int64_t>(fBM->BookkeepingBytes() - TzvBufferManager::bmcBookkeepingFree, 0);
    fBM->Unlock();
    return images + charged;
  }
};

// Clears a file's private transaction when the scope ends.
struct TzvPrivateTo {
  TzvPrivateTo(TzvBaseFile* aFile, TzvBaseTransaction* aTrans) : File(aFile) { File->fiPrivateTo = aTrans; }
  ~TzvPrivateTo() { File->fiPrivateTo = nullptr; }
  TzvPrivateTo(const TzvPrivateTo&) = delete;
  TzvPrivateTo& operator=(const TzvPrivateTo&) = delete;
  TzvBaseFile* File;
};

} // namespace

// The private transaction's first copies take the committed images (no copy each), its own reads see its changes and
// its commit makes them the committed images; the next private transaction does the same with those.
TEST_F(CachePrivateChangesTest, APrivateTransactionsFirstCopiesTakeTheCommittedImagesAndCommitThem) {
  constexpr TzvBlockNumber kBlocks = 8;
  TzvMemoryBlockFile* file = FilledTemporaryFile(kBlocks);
  for (int round = 2; round <= 4; ++round) {
    SCOPED_TRACE(round);
    TzvTestTransaction trans(fBM.get());
    const int64_t taken = zvsrFirstCopiesTaken();
    {
      TzvPrivateTo scope(file, &trans);
      for (TzvBlockNumber n = 1; n <= kBlocks; ++n)
        zvWriteBlockFill(fBM.get(), file, &trans, n, PrivateFill(n, round));
    }
    EXPECT_EQ(zvsrFirstCopiesTaken() - taken, int64_t(kBlocks));
    ExpectRound(file, &trans, kBlocks, round, "own changes");
    trans.Commit();
    ExpectRound(file, nullptr, kBlocks, round, "committed");
  }
}

// Where the file is not private to the changing transaction at level 0, or somebody holds the committed image, the
// first copy copies, and a rollback of the level brings the image from before back.
TEST_F(CachePrivateChangesTest, FirstCopiesOutsideAPrivateLevelZeroCopyAndRollBackToTheImagesFromBefore) {
  constexpr TzvBlockNumber kBlocks = 4;
  TzvMemoryBlockFile* file = FilledTemporaryFile(kBlocks);
  enum class TCase { NotPrivate, PrivateToAnother, NestedLevel, ImageHeld };
  for (const TCase c : {TCase::NotPrivate, TCase::PrivateToAnother, TCase::NestedLevel, TCase::ImageHeld}) {
    SCOPED_TRACE(static_cast<int>(c));
    TzvTestTransaction trans(fBM.get());
    TzvTestTransaction other(fBM.get());
    std::unique_ptr<TzvPrivateTo> scope;
    if (c == TCase::PrivateToAnother) scope = std::make_unique<TzvPrivateTo>(file, &other);
    if (c == TCase::NestedLevel) {
      scope = std::make_unique<TzvPrivateTo>(file, &trans);
      trans.StartNested(false);
    }
    TzvBlockGuard held;
    if (c == TCase::ImageHeld) {
      scope = std::make_unique<TzvPrivateTo>(file, &trans);
      held.Block = fBM->GetBlock(file, nullptr, 1, false, held.Method);
    }
    const int64_t taken = zvsrFirstCopiesTaken();
    for (TzvBlockNumber n = 1; n <= kBlocks; ++n)
      zvWriteBlockFill(fBM.get(), file, &trans, n, PrivateFill(n, 2));
    if (c == TCase::ImageHeld) {
      EXPECT_EQ(zvsrFirstCopiesTaken() - taken, int64_t(kBlocks - 1)) << "only the unheld blocks";
      EXPECT_EQ(held.Block[100], PrivateFill(1, 1)) << "the held image changed";
    } else {
      EXPECT_EQ(zvsrFirstCopiesTaken(), taken);
    }
    ExpectRound(file, &trans, kBlocks, 2, "own changes");
    if (c == TCase::NestedLevel) {
      trans.Rollback(); // the nested level
      ExpectRound(file, &trans, kBlocks, 1, "after the nested rollback");
      trans.Commit();
      ExpectRound(file, nullptr, kBlocks, 1, "committed after the nested rollback");
      continue;
    }
    if (c == TCase::ImageHeld) {
      // The held block rolls back to its image; the taken ones stay as changed (the file's user drops it).
      held.Release();
      trans.Rollback();
      ExpectFill(file, nullptr, 1, PrivateFill(1, 1), "held block after the rollback");
      for (TzvBlockNumber n = 2; n <= kBlocks; ++n)
        ExpectFill(file, nullptr, n, PrivateFill(n, 2), "taken block after the rollback");
      // Committed round 1 again, for the next cases.
      TzvTestTransaction again(fBM.get());
      for (TzvBlockNumber n = 1; n <= kBlocks; ++n)
        zvWriteBlockFill(fBM.get(), file, &again, n, PrivateFill(n, 1));
      again.Commit();
      continue;
    }
    trans.Rollback();
    ExpectRound(file, nullptr, kBlocks, 1, "after the rollback");
  }
}

// A temporary file of 8 times the cache's 1 MB, changed in private transactions: committed, the changes read back
// right, spilled images included; rolled back, the blocks stay readable as the transaction left them (the file's user
// drops such a file, and the cache must not break on it meanwhile). The cache's count of images and bookkeeping
// stays within its budget at the ends of the transactions, and removing the file gives every stored image back.
TEST_F(CachePrivateChangesTest, PrivateChangesOfAFileBeyondTheCacheCommitAndRollBackWithinItsBudget) {
  constexpr TzvBlockNumber kBlocks = 2048;
  constexpr int64_t kBudget = 256 * 4096;
  zvsrSetCacheWriteProtection(false); // tens of thousands of images: the page-right changes would be most of the time
  TzvMapTempStorage* store = UseMapTempStorage(1000000);
  fBM->Lock();
  fBM->SetMaxPages(TzvCacheBlockState::cbsMapped, 1, 128);
  fBM->SetMaxPages(TzvCacheBlockState::cbsMapped, 0, 128);
  const int64_t growth = int64_t(fBM->bmBackOffGrowth(zvTier(TzvCacheBlockState::cbsMapped))) * 4096;
  fBM->Unlock();
  TzvMemoryBlockFile* file = FilledTemporaryFile(kBlocks);
  EXPECT_GT(store->Stored(), 0) << "nothing was spilled";
  auto change = [&](int aRound, bool aCommit) {
    TzvTestTransaction trans(fBM.get());
    const int64_t taken = zvsrFirstCopiesTaken();
    {
      TzvPrivateTo scope(file, &trans);
      for (TzvBlockNumber n = 1; n <= kBlocks; ++n) {
        zvWriteBlockFill(fBM.get(), file, &trans, n, PrivateFill(n, aRound));
        ASSERT_LE(ImagesAndBookkeeping(), kBudget + growth) << "changing block " << n;
      }
    }
    EXPECT_EQ(zvsrFirstCopiesTaken() - taken, int64_t(kBlocks));
    ExpectRound(file, &trans, kBlocks, aRound, "own changes");
    if (aCommit)
      trans.Commit();
    else
      trans.Rollback();
    EXPECT_LE(ImagesAndBookkeeping(), kBudget + growth) << "after the transaction";
  };
  change(2, true);
  ExpectRound(file, nullptr, kBlocks, 2, "committed");
  change(3, false);
  ExpectRound(file, nullptr, kBlocks, 3, "rolled back private changes");
  change(4, true);
  ExpectRound(file, nullptr, kBlocks, 4, "committed after a rollback");
  fBM->RemoveFile(file);
  EXPECT_EQ(store->Stored(), 0) << "stored images left behind by the removed file";
}
