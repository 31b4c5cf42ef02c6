// A temporary file that its only user makes private to one transaction (TzvBaseFile::fiPrivateTo: no other reader
// meanwhile, the file dropped unread after a rollback) has the blocks that transaction fetches for writing at level 0
// changed in their committed images (no copy, nothing for the commit), and gives the committed images of blocks made
// dirty otherwise (a write of a block the caller read first) to the level-0 first copies instead of copying them.
// Everywhere else the first copy copies as before: another transaction, a nested level, an image somebody holds, a
// file nobody made private; their rollbacks restore the images from before. Committed private changes read back right, also for a file several times the cache whose
// images are spilled, and the cache's count of images and bookkeeping stays within its budget. A level-0 commit of a
// block whose committed object holds no memory (taken over, new, evicted or let go) hands the copy's memory to it
// where the copy stood in the replacement lists; the lists stay exact and the images go on being evicted and read.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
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
};

// Clears a file's private transaction when the scope ends.
struct TzvPrivateTo {
  TzvPrivateTo(TzvBaseFile* aFile, TzvBaseTransaction* aTrans) : File(aFile) { File->fiPrivateTo = aTrans; }
  ~TzvPrivateTo() { File->fiPrivateTo = nullptr; }
  TzvPrivateTo(const TzvPrivateTo&) = delete;
  TzvPrivateTo& operator=(const TzvPrivateTo&) = delete;
  TzvBaseFile* File;
};

// Another thread holds the cache lock from the construction until Release, at most 20 s (then it lets go, and
// Release answers false: whatever the test did meanwhile waited for the lock).
class TzvCacheLockHolder {
public:
  explicit TzvCacheLockHolder(TzvBufferManager* aBM)
      : fThread([this, aBM] {
          aBM->Lock();
          fStage = 1;
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
          while (fStage.load() != 2 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          fTimedOut = fStage.load() != 2;
          aBM->Unlock();
        }) {
    while (fStage.load() != 1) std::this_thread::yield();
  }
  ~TzvCacheLockHolder() { Release(); }
  TzvCacheLockHolder(const TzvCacheLockHolder&) = delete;
  TzvCacheLockHolder& operator=(const TzvCacheLockHolder&) = delete;
  bool Release() {
    fStage = 2;
    if (fThread.joinable()) fThread.join();
    return !fTimedOut.load();
  }

private:
  std::atomic<int> fStage{0}; // 1: the lock is held; 2: the test is done
  std::atomic<bool> fTimedOut{false};
  std::thread fThread;
};

} // namespace

// The private transaction's writes change the committed images themselves (no copy, the transaction holds no block
// or file afterwards, so its commit finds nothing to do), its own reads see its changes and so does everybody after
// the commit; a write of a block the caller read first (DirtyBlock) makes a first copy that takes the committed image
// and commits it. The next private transaction does the same with those images.
TEST_F(CachePrivateChangesTest, APrivateTransactionsWritesChangeTheCommittedImagesAndItsFirstCopiesTakeThem) {
  constexpr TzvBlockNumber kBlocks = 8;
  TzvMemoryBlockFile* file = FilledTemporaryFile(kBlocks);
  for (int round = 2; round <= 5; ++round) {
    SCOPED_TRACE(round);
    const bool dirtied = round % 2 == 1;
    TzvTestTransaction trans(fBM.get());
    const int64_t taken = zvsrFirstCopiesTaken();
    const int64_t inPlace = zvsrChangesInPlace();
    {
      TzvPrivateTo scope(file, &trans);
      for (TzvBlockNumber n = 1; n <= kBlocks; ++n) {
        if (!dirtied) {
          zvWriteBlockFill(fBM.get(), file, &trans, n, PrivateFill(n, round));
          continue;
        }
        TzvBlockGuard read;
        read.Block = fBM->GetBlock(file, &trans, n, false, read.Method);
        PzvBlock image = nullptr;
        fBM->DirtyBlock(file, n, &trans, image);
        ASSERT_NE(image, nullptr);
        std::memset(image + zvcBlockCommonHeaderSize, PrivateFill(n, round), 4096 - zvcBlockCommonHeaderSize);
      }
    }
    EXPECT_EQ(zvsrFirstCopiesTaken() - taken, dirtied ? int64_t(kBlocks) : 0);
    EXPECT_EQ(zvsrChangesInPlace() - inPlace, dirtied ? 0 : int64_t(kBlocks));
    EXPECT_EQ(trans.btTransBlockListHead == nullptr, !dirtied) << "blocks left for the commit";
    EXPECT_EQ(trans.btTransFileListHead == nullptr, !dirtied) << "the file bound to the transaction";
    ExpectRound(file, &trans, kBlocks, round, "own changes");
    if (!dirtied) ExpectRound(file, nullptr, kBlocks, round, "the committed images before the commit");
    trans.Commit();
    ExpectRound(file, nullptr, kBlocks, round, "committed");
    ASSERT_EQ(fBM->CheckLists(), "");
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
    const int64_t inPlace = zvsrChangesInPlace();
    for (TzvBlockNumber n = 1; n <= kBlocks; ++n)
      zvWriteBlockFill(fBM.get(), file, &trans, n, PrivateFill(n, 2));
    EXPECT_EQ(zvsrFirstCopiesTaken(), taken);
    if (c == TCase::ImageHeld) {
      EXPECT_EQ(zvsrChangesInPlace() - inPlace, int64_t(kBlocks - 1)) << "only the unheld blocks";
      EXPECT_EQ(held.Block[100], PrivateFill(1, 1)) << "the held image changed";
    } else {
      EXPECT_EQ(zvsrChangesInPlace(), inPlace);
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
      // The held block rolls back to its image; the ones changed in place stay so (the file's user drops it).
      held.Release();
      trans.Rollback();
      ExpectFill(file, nullptr, 1, PrivateFill(1, 1), "held block after the rollback");
      for (TzvBlockNumber n = 2; n <= kBlocks; ++n)
        ExpectFill(file, nullptr, n, PrivateFill(n, 2), "block changed in place after the rollback");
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
    const int64_t inPlace = zvsrChangesInPlace();
    {
      TzvPrivateTo scope(file, &trans);
      for (TzvBlockNumber n = 1; n <= kBlocks; ++n) {
        zvWriteBlockFill(fBM.get(), file, &trans, n, PrivateFill(n, aRound));
        ASSERT_LE(ImagesAndBookkeeping(), kBudget + growth) << "changing block " << n;
      }
    }
    EXPECT_EQ(zvsrChangesInPlace() - inPlace, int64_t(kBlocks));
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

// Commits of blocks whose committed object holds no memory at the commit hand the copy's memory over in place: a
// temporary file's new blocks, a disk file's images let go at the commit; a private temporary file's blocks are
// changed in place and leave the commit nothing, but for a held image (a client's cursor still reading the last
// result), which is copied, retired at the commit as before and stays as it was. Under a
// budget smaller than the files, so that images are evicted and spilled between and after the commits: the lists
// stay exact (links, tail, filing, counted pages), the cache within its budget, every image reads back right.
TEST_F(CachePrivateChangesTest, CommitsHandTheCopiesMemoryOverInPlaceAndTheListsStayExact) {
  constexpr TzvBlockNumber kBlocks = 40;
  constexpr int32_t kBudgetPages = 24;
  zvsrSetCacheWriteProtection(false);
  UseMapTempStorage(100000);
  TzvMemoryBlockFile* disk = OpenUnderMappedBudget(kBlocks + 1, u"/data/disk.dat", kBudgetPages);
  fBM->Lock();
  const int64_t growth = int64_t(fBM->bmBackOffGrowth(zvTier(TzvCacheBlockState::cbsMapped))) * 4096;
  fBM->Unlock();
  TzvMemoryBlockFile* temp = FilledTemporaryFile(kBlocks);
  ASSERT_EQ(fBM->CheckLists(), "");
  enum class TCase { PrivateTaken, NewBlocks, DiskLetGo, HeldResult };
  int round = 1;
  int tempRound = 1; // the round the temporary file's committed images carry
  for (const TCase c : {TCase::PrivateTaken, TCase::NewBlocks, TCase::DiskLetGo, TCase::HeldResult,
                        TCase::PrivateTaken, TCase::DiskLetGo}) {
    ++round;
    SCOPED_TRACE(static_cast<int>(c));
    TzvMemoryBlockFile* file = c == TCase::DiskLetGo ? disk : temp;
    if (c == TCase::NewBlocks) {
      file = NewTemporaryFile();
      Register(file);
    }
    TzvBlockGuard held;
    if (c == TCase::HeldResult) held.Block = fBM->GetBlock(file, nullptr, 1, false, held.Method);
    const int64_t inPlace = zvsrCommitsInPlace();
    const int64_t changed = zvsrChangesInPlace();
    {
      TzvTestTransaction trans(fBM.get());
      std::unique_ptr<TzvPrivateTo> scope;
      if (c == TCase::PrivateTaken || c == TCase::HeldResult) scope = std::make_unique<TzvPrivateTo>(file, &trans);
      for (TzvBlockNumber n = 1; n <= kBlocks; ++n)
        zvWriteBlockFill(fBM.get(), file, &trans, n, PrivateFill(n, round));
      scope.reset();
      ASSERT_EQ(fBM->CheckLists(), "") << "before the commit";
      trans.Commit();
    }
    ASSERT_EQ(fBM->CheckLists(), "") << "after the commit";
    // The blocks whose copies were still mapped at the commit (the budget is below the file: others were spilled,
    // and a spilled copy's image is handed over as before); a private file's blocks changed in place, spilled
    // images included, but for the held one.
    if (c == TCase::PrivateTaken || c == TCase::HeldResult) {
      EXPECT_EQ(zvsrChangesInPlace() - changed, int64_t(c == TCase::HeldResult ? kBlocks - 1 : kBlocks));
      EXPECT_EQ(zvsrCommitsInPlace(), inPlace);
    } else {
      EXPECT_GT(zvsrCommitsInPlace() - inPlace, 0);
      EXPECT_EQ(zvsrChangesInPlace(), changed);
    }
    if (c == TCase::HeldResult) {
      EXPECT_EQ(held.Block[100], PrivateFill(1, tempRound)) << "the held image changed";
      held.Release();
    }
    ExpectRound(file, nullptr, kBlocks, round, "committed");
    ExpectRound(file, nullptr, kBlocks, round, "committed, read again");
    ASSERT_EQ(fBM->CheckLists(), "") << "after reading back";
    EXPECT_LE(ImagesAndBookkeeping(), int64_t(kBudgetPages) * 4096 + growth) << "beyond the budget";
    if (c == TCase::NewBlocks) {
      // The next cases of the temporary file expect this round's images.
      TzvTestTransaction trans(fBM.get());
      for (TzvBlockNumber n = 1; n <= kBlocks; ++n)
        zvWriteBlockFill(fBM.get(), temp, &trans, n, PrivateFill(n, round));
      trans.Commit();
    }
    if (file == temp || c == TCase::NewBlocks) tempRound = round;
    if (c == TCase::DiskLetGo) {
      for (TzvBlockNumber n = 1; n <= kBlocks; ++n)
        ASSERT_EQ(disk->DiskBlock(n)[100], PrivateFill(n, round)) << "the disk file holds block " << n;
    }
  }
}

// Two sessions: one refills its private result table as a point select does (the table made private to the run's
// transaction, its blocks rewritten, a block added now and then, committed or, every fifth time, rolled back and
// rewritten), the other reads a shared disk table while a third changes it. Under a budget of a few pages, so that
// all of them evict each other's images meanwhile. Every read is whole and of a version its reader may see, the
// committed result reads back, and the lists are exact at the end.
TEST_F(CachePrivateChangesTest, AResultTableRefilledPrivatelyBesideSessionsOnASharedTableReadsBackRight) {
  using TzvClock = std::chrono::steady_clock;
  constexpr TzvBlockNumber kShared = 30;
  constexpr TzvBlockNumber kResult = 6;
  constexpr int kRounds = 300;
  zvsrSetCacheWriteProtection(false);
  UseMapTempStorage(100000);
  TzvMemoryBlockFile* shared = OpenUnderMappedBudget(kShared + 1, u"/data/shared.dat", 16);
  {
    TzvTestTransaction setup(fBM.get());
    for (TzvBlockNumber n = 1; n <= kShared; ++n)
      zvWriteBlockFill(fBM.get(), shared, &setup, n, 40);
    setup.Commit();
  }
  TzvMemoryBlockFile* result = FilledTemporaryFile(2);
  auto readFill = [&](TzvBaseFile* aFile, TzvBaseTransaction* aTrans, TzvBlockNumber aNumber, bool& aWhole) {
    TzvBlockGuard image;
    image.Block = fBM->GetBlock(aFile, aTrans, aNumber, false, image.Method);
    const uint8_t first = image.Block[zvcBlockCommonHeaderSize];
    aWhole = zvBlockThisBlock(image.Block) == aNumber;
    for (uint32_t at = zvcBlockCommonHeaderSize; aWhole && at < aFile->PhysicalBlockSize(); ++at)
      aWhole = image.Block[at] == first;
    return first;
  };
  const auto deadline = TzvClock::now() + std::chrono::seconds(120);
  std::atomic<int> faults{0};
  std::atomic<bool> done{false};
  std::atomic<int> sharedRound{0}; // the last round of the shared table's writer that committed
  auto fault = [&](const char* aWhat, TzvBlockNumber aBlock, int aSeen, int aWant) {
    if (faults.fetch_add(1) < 10)
      ADD_FAILURE() << aWhat << ": block " << aBlock << " saw " << aSeen << ", wanted " << aWant;
  };
  // The shared table's blocks carry (round mod 200) + 40 after the writer's round; readers see whole images of a
  // round no older than the last one committed before the read began.
  std::thread writer([&] {
    for (int r = 1; !done.load() && TzvClock::now() < deadline; ++r) {
      TzvTestTransaction trans(fBM.get());
      for (TzvBlockNumber n = 1; n <= kShared; ++n)
        zvWriteBlockFill(fBM.get(), shared, &trans, n, static_cast<uint8_t>(r % 200 + 40));
      trans.Commit();
      sharedRound.store(r);
    }
  });
  std::thread reader([&] {
    while (!done.load() && TzvClock::now() < deadline)
      for (TzvBlockNumber n = 1; n <= kShared; ++n) {
        const int before = sharedRound.load();
        bool whole = false;
        const int seen = readFill(shared, nullptr, n, whole);
        const int after = sharedRound.load();
        if (!whole) fault("shared torn", n, seen, -1);
        bool may = false;
        for (int r = before; r <= after + 1 && !may; ++r)
          may = seen == r % 200 + 40;
        if (!may) fault("shared version", n, seen, before % 200 + 40);
      }
  });
  const int64_t inPlace = zvsrCommitsInPlace();
  const int64_t changed = zvsrChangesInPlace();
  TzvBlockNumber blocks = 2;
  TzvBlockGuard held; // block 1 as a client's cursor read it, held across the next refill
  uint8_t heldFill = 0;
  for (int round = 2; round <= kRounds && TzvClock::now() < deadline; ++round) {
    const bool rollBack = round % 5 == 0;
    if (round % 7 == 0 && blocks < kResult) ++blocks;
    TzvTestTransaction trans(fBM.get());
    {
      TzvPrivateTo scope(result, &trans);
      for (TzvBlockNumber n = 1; n <= blocks; ++n)
        zvWriteBlockFill(fBM.get(), result, &trans, n, PrivateFill(n, round % 3));
    }
    for (TzvBlockNumber n = 1; n <= blocks; ++n) {
      bool whole = false;
      if (const int seen = readFill(result, &trans, n, whole); !whole || seen != PrivateFill(n, round % 3))
        fault("own refill", n, seen, PrivateFill(n, round % 3));
    }
    if (rollBack)
      trans.Rollback();
    else
      trans.Commit();
    if (held.Block != nullptr) {
      if (held.Block[zvcBlockCommonHeaderSize] != heldFill || held.Block[4095] != heldFill)
        fault("held result block", 1, held.Block[zvcBlockCommonHeaderSize], heldFill);
      held.Release();
    }
    if (rollBack) continue;
    // The client reads the kept result back, holding its first block across the next refill now and then.
    for (TzvBlockNumber n = 1; n <= blocks; ++n) {
      bool whole = false;
      if (const int seen = readFill(result, nullptr, n, whole); !whole || seen != PrivateFill(n, round % 3))
        fault("result read back", n, seen, PrivateFill(n, round % 3));
    }
    if (round % 4 == 1) {
      held.Block = fBM->GetBlock(result, nullptr, 1, false, held.Method);
      heldFill = PrivateFill(1, round % 3);
    }
  }
  held.Release();
  done.store(true);
  writer.join();
  reader.join();
  ASSERT_LT(TzvClock::now(), deadline) << "the sessions did not finish in time";
  EXPECT_EQ(faults.load(), 0);
  EXPECT_EQ(fBM->CheckLists(), "");
  // The refills change their blocks in place but for block 1 while a client holds it (copied) and the blocks added
  // (new: their commits hand the copies over).
  EXPECT_GT(zvsrChangesInPlace() - changed, int64_t{kRounds}) << "the refills did not change their blocks in place";
  EXPECT_GT(zvsrCommitsInPlace() - inPlace, 0) << "the blocks added were not handed over at their commits";
  EXPECT_GT(fBM->BlocksRead(), int64_t{kShared}) << "the shared table's images were never read again";
}

// The first blocks of a small file private to its owner's transaction (a kept result's header and data block) are
// held by the file after the owner's first fetches of them: from then on the owner reads them, and changes them in
// place in its private transaction, without the cache lock, here while another thread holds that lock the whole time
// (each step bounded: the holder lets go after 20 s and the test fails). Reads of the changes, the commit and the
// next round's changes are exact, and the lists stay exact.
TEST_F(CachePrivateChangesTest, ASmallPrivateFilesBlocksAreFetchedByTheirOwnerWithoutTheCacheLock) {
  constexpr TzvBlockNumber kBlocks = 2;
  TzvMemoryBlockFile* file = FilledTemporaryFile(kBlocks);
  {
    TzvTestTransaction trans(fBM.get());
    TzvPrivateTo scope(file, &trans);
    for (TzvBlockNumber n = 1; n <= kBlocks; ++n) zvWriteBlockFill(fBM.get(), file, &trans, n, PrivateFill(n, 2));
    trans.Commit();
  }
  ASSERT_EQ(file->fiOwnCount, kBlocks) << "the file holds its blocks after the private changes";
  for (int round = 3; round <= 6; ++round) {
    SCOPED_TRACE(round);
    auto trans = std::make_unique<TzvTestTransaction>(fBM.get());
    TzvCacheLockHolder holder(fBM.get());
    const int64_t own = zvsrOwnBlockFetches();
    const int64_t inPlace = zvsrChangesInPlace();
    {
      TzvPrivateTo scope(file, trans.get());
      for (TzvBlockNumber n = 1; n <= kBlocks; ++n)
        zvWriteBlockFill(fBM.get(), file, trans.get(), n, PrivateFill(n, round));
      ExpectRound(file, trans.get(), kBlocks, round, "own changes");
    }
    ExpectRound(file, nullptr, kBlocks, round, "read by another reader");
    ASSERT_TRUE(holder.Release()) << "the owner's fetches waited for the cache lock";
    EXPECT_EQ(zvsrOwnBlockFetches() - own, int64_t(3 * kBlocks)) << "a write and two reads of each block";
    EXPECT_EQ(zvsrChangesInPlace() - inPlace, int64_t(kBlocks));
    EXPECT_EQ(trans->btTransBlockListHead, nullptr) << "blocks left for the commit";
    trans->Commit();
    trans.reset();
    ExpectRound(file, nullptr, kBlocks, round, "committed");
    ASSERT_EQ(fBM->CheckLists(), "");
  }
}

// A private file of many blocks (a kept result of some hundreds of rows) holds them all for its owner while it fits
// its share of the budget (bmOwnBlocksPerFile: a sixteenth of what all files may hold, at least 4, at most 64), so
// that its owner's every fetch of them goes without the cache lock (here while another thread holds the lock, each
// round bounded: the holder lets go after 20 s and the test fails). Every round reads back exactly, the lists stay
// exact and the file's removal gives every block back.
TEST_F(CachePrivateChangesTest, APrivateFileOfManyBlocksHoldsThemWhileItFitsItsShareOfTheBudget) {
  struct TCase {
    int32_t PagesPerClass; // the mapped budget of each class
    TzvBlockNumber Blocks; // data blocks 1 .. Blocks, besides the header
  };
  // (These files' headers tell no size: the share bounds the block numbers held.)
  const TCase cases[] = {{8192, 40}, {8192, 62}, {512, 3}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.PagesPerClass << " pages, " << c.Blocks << " blocks");
    fBM->Lock();
    fBM->SetMaxPages(TzvCacheBlockState::cbsMapped, 1, c.PagesPerClass);
    fBM->SetMaxPages(TzvCacheBlockState::cbsMapped, 0, c.PagesPerClass);
    fBM->Unlock();
    TzvMemoryBlockFile* file = FilledTemporaryFile(c.Blocks);
    {
      TzvTestTransaction trans(fBM.get());
      TzvPrivateTo scope(file, &trans);
      for (TzvBlockNumber n = 1; n <= c.Blocks; ++n) zvWriteBlockFill(fBM.get(), file, &trans, n, PrivateFill(n, 2));
      trans.Commit();
    }
    ASSERT_EQ(file->fiOwnCount, c.Blocks) << "the file holds its blocks after the private changes";
    for (int round = 3; round <= 4; ++round) {
      SCOPED_TRACE(round);
      auto trans = std::make_unique<TzvTestTransaction>(fBM.get());
      TzvCacheLockHolder holder(fBM.get());
      const int64_t own = zvsrOwnBlockFetches();
      {
        TzvPrivateTo scope(file, trans.get());
        for (TzvBlockNumber n = 1; n <= c.Blocks; ++n)
          zvWriteBlockFill(fBM.get(), file, trans.get(), n, PrivateFill(n, round));
        ExpectRound(file, trans.get(), c.Blocks, round, "own changes");
      }
      ASSERT_TRUE(holder.Release()) << "the owner's fetches waited for the cache lock";
      EXPECT_EQ(zvsrOwnBlockFetches() - own, int64_t(2 * c.Blocks)) << "a write and a read of each";
      trans->Commit();
      trans.reset();
      ExpectRound(file, nullptr, c.Blocks, round, "committed");
      ASSERT_EQ(fBM->CheckLists(), "");
    }
    EXPECT_EQ(fBM->OwnBlocksHeld(), int32_t(file->fiOwnCount));
    fBM->RemoveFile(file);
    EXPECT_EQ(fBM->OwnBlocksHeld(), 0) << "a removed file's blocks are given back";
  }
}

// Whatever else reaches a block the file holds for its owner meets the block as the cache knows it: the file gives
// its blocks back first, and each case behaves as without them. A held image (a client's cursor on the last result)
// is copied and keeps its bytes; a nested level, a snapshot and a transaction the file is not private to copy and
// roll back to the images from before; a discarded block is given back alone, a block added beside them leaves them
// held, and the file's removal gives all back (a block never given back would stay referenced: the fixture's end
// finds the bookkeeping left). After each case the owner's next private round reads back exactly and takes the
// blocks again, but for a file a snapshot joined.
TEST_F(CachePrivateChangesTest, WhateverElseReachesAnOwnersBlockFindsItGivenBack) {
  constexpr TzvBlockNumber kBlocks = 2;
  enum class TCase { HeldImage, NestedLevel, Snapshot, NotPrivate, AddedBlock, Discarded, Removed };
  for (const TCase c : {TCase::HeldImage, TCase::NestedLevel, TCase::Snapshot, TCase::NotPrivate,
                        TCase::AddedBlock, TCase::Discarded, TCase::Removed}) {
    SCOPED_TRACE(static_cast<int>(c));
    TzvMemoryBlockFile* file = FilledTemporaryFile(kBlocks);
    const auto privateRound = [&](int aRound) {
      TzvTestTransaction trans(fBM.get());
      TzvPrivateTo scope(file, &trans);
      for (TzvBlockNumber n = 1; n <= kBlocks; ++n) zvWriteBlockFill(fBM.get(), file, &trans, n, PrivateFill(n, aRound));
      trans.Commit();
    };
    privateRound(2);
    ASSERT_EQ(file->fiOwnCount, kBlocks);
    int committed = 2;
    switch (c) {
    case TCase::HeldImage: {
      TzvBlockGuard held;
      held.Block = fBM->GetBlock(file, nullptr, 1, false, held.Method);
      const int64_t inPlace = zvsrChangesInPlace();
      privateRound(3);
      EXPECT_EQ(zvsrChangesInPlace() - inPlace, int64_t(kBlocks - 1)) << "only the block nobody holds";
      EXPECT_EQ(held.Block[100], PrivateFill(1, 2)) << "the held image changed";
      EXPECT_EQ(file->fiOwnCount, 1u) << "the block nobody holds is taken again, the copied one is not";
      committed = 3;
      break;
    }
    case TCase::NestedLevel:
    case TCase::NotPrivate: {
      TzvTestTransaction trans(fBM.get());
      std::unique_ptr<TzvPrivateTo> scope;
      if (c == TCase::NestedLevel) {
        scope = std::make_unique<TzvPrivateTo>(file, &trans);
        trans.StartNested(false);
      }
      for (TzvBlockNumber n = 1; n <= kBlocks; ++n) zvWriteBlockFill(fBM.get(), file, &trans, n, PrivateFill(n, 9));
      ExpectRound(file, &trans, kBlocks, 9, "own changes");
      trans.Rollback();
      if (c == TCase::NestedLevel) {
        ExpectRound(file, &trans, kBlocks, 2, "after the nested rollback");
        trans.Commit();
      }
      break;
    }
    case TCase::Snapshot: {
      TzvTestTransaction snapshot(fBM.get(), true);
      ExpectRound(file, &snapshot, kBlocks, 2, "the snapshot's first reads");
      snapshot.Commit();
      break;
    }
    case TCase::AddedBlock: {
      TzvTestTransaction trans(fBM.get());
      TzvReleaseMethod release;
      PzvBlock image = fBM->AddBlock(file, &trans, kBlocks + 1, release);
      EXPECT_EQ(file->fiOwnCount, kBlocks) << "the held blocks were given back for another";
      std::memset(image + zvcBlockCommonHeaderSize, PrivateFill(kBlocks + 1, 2), 4096 - zvcBlockCommonHeaderSize);
      zvSetBlockThisBlock(image, kBlocks + 1);
      release(image);
      trans.Commit();
      ExpectFill(file, nullptr, kBlocks + 1, PrivateFill(kBlocks + 1, 2), "the added block");
      break;
    }
    case TCase::Discarded: {
      TzvTestTransaction trans(fBM.get());
      fBM->DiscardBlock(file, kBlocks, &trans);
      EXPECT_EQ(file->fiOwnCount, kBlocks - 1) << "only the discarded block is given back";
      trans.Rollback();
      break;
    }
    case TCase::Removed:
      fBM->RemoveFile(file);
      EXPECT_EQ(file->fiOwnCount, 0u);
      continue;
    }
    if (c == TCase::NestedLevel || c == TCase::NotPrivate || c == TCase::Snapshot) {
      EXPECT_EQ(file->fiOwnCount, 0u) << "the blocks were not given back";
    }
    ExpectRound(file, nullptr, kBlocks, committed, "committed, after the case");
    privateRound(committed + 10);
    // A file a snapshot joined changes no block in place any more, and keeps none for its owner.
    EXPECT_EQ(file->fiOwnCount, c == TCase::Snapshot ? 0u : kBlocks) << "taken again by the next private round";
    ExpectRound(file, nullptr, kBlocks, committed + 10, "the next private round");
    ASSERT_EQ(fBM->CheckLists(), "");
  }
}

// However many small private files refill themselves, the blocks they hold for their owners together stay within a
// sixteenth of the mapped budget (what the replacement pass cannot evict stays small); the files past it take the
// locked path and read back exactly, and a file's removal makes room for another.
TEST_F(CachePrivateChangesTest, TheBlocksFilesHoldForTheirOwnersStayWithinASixteenthOfTheBudget) {
  constexpr TzvBlockNumber kBlocks = 2;
  fBM->SetMaxPages(TzvCacheBlockState::cbsMapped, 1, 64);
  fBM->SetMaxPages(TzvCacheBlockState::cbsMapped, 0, 64);
  const int32_t most = (64 + 64) / 16;
  std::vector<TzvMemoryBlockFile*> files;
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    TzvMemoryBlockFile* file = FilledTemporaryFile(kBlocks);
    files.push_back(file);
    for (int round = 2; round <= 3; ++round) {
      TzvTestTransaction trans(fBM.get());
      TzvPrivateTo scope(file, &trans);
      for (TzvBlockNumber n = 1; n <= kBlocks; ++n) zvWriteBlockFill(fBM.get(), file, &trans, n, PrivateFill(n, round));
      trans.Commit();
      ExpectRound(file, nullptr, kBlocks, round, "committed");
    }
    EXPECT_LE(fBM->OwnBlocksHeld(), most);
    EXPECT_EQ(file->fiOwnCount, i < most / int32_t(kBlocks) ? kBlocks : 0u) << "held while within the cap";
  }
  EXPECT_EQ(fBM->OwnBlocksHeld(), most);
  fBM->RemoveFile(files.front());
  EXPECT_EQ(fBM->OwnBlocksHeld(), most - int32_t(kBlocks)) << "a removed file's blocks are given back";
  TzvMemoryBlockFile* last = files.back();
  {
    TzvTestTransaction trans(fBM.get());
    TzvPrivateTo scope(last, &trans);
    for (TzvBlockNumber n = 1; n <= kBlocks; ++n) zvWriteBlockFill(fBM.get(), last, &trans, n, PrivateFill(n, 4));
    trans.Commit();
  }
  EXPECT_EQ(last->fiOwnCount, kBlocks) << "the room a removal made is taken by the next private round";
  EXPECT_EQ(fBM->OwnBlocksHeld(), most);
  ExpectRound(last, nullptr, kBlocks, 4, "held again");
  ASSERT_EQ(fBM->CheckLists(), "");
}


// Two sessions, each refilling a private file of many blocks that it holds for itself, close their files while
// they work: a session closes its own file with an image of a held block still in hand (a client's cursor keeping
// the last result), or the other session's thread closes it once the owner is done with it (a folder closed from
// elsewhere). The closing gives the held blocks back, the kept image reads its bytes until its release, the block
// then goes with the file's others, and the next registration starts the file again: every round reads back exactly,
// the held counts stay exact and nothing stays behind (the fixture checks the bookkeeping at its end).
TEST_F(CachePrivateChangesTest, SessionsClosingFilesThatHoldBlocksWhileImagesAreKeptLeaveNothingBehind) {
  constexpr TzvBlockNumber kBlocks = 30;
  constexpr int kCycles = 12;
  fBM->Lock();
  fBM->SetMaxPages(TzvCacheBlockState::cbsMapped, 1, 8192);
  fBM->SetMaxPages(TzvCacheBlockState::cbsMapped, 0, 8192);
  fBM->Unlock();
  TzvMemoryBlockFile* files[2] = {NewTemporaryFile(), NewTemporaryFile()};
  // A close the other session's thread does: posted by the owner, done and acknowledged by the other.
  std::mutex lock;
  std::condition_variable changed;
  TzvBaseFile* toClose[2] = {nullptr, nullptr};
  bool finished[2] = {false, false};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  const auto serveCloses = [&](int aSession) {
    std::unique_lock<std::mutex> guard(lock);
    if (TzvBaseFile* f = toClose[1 - aSession]) {
      fBM->RemoveFile(f);
      toClose[1 - aSession] = nullptr;
      changed.notify_all();
    }
  };
  const auto session = [&](int s) {
    TzvMemoryBlockFile* file = files[s];
    for (int cycle = 0; cycle < kCycles && !::testing::Test::HasFailure(); ++cycle) {
      SCOPED_TRACE(testing::Message() << "session " << s << " cycle " << cycle);
      Register(file);
      {
        TzvTestTransaction trans(fBM.get());
        for (TzvBlockNumber n = 1; n <= kBlocks; ++n) zvWriteBlockFill(fBM.get(), file, &trans, n, PrivateFill(n, 1));
        trans.Commit();
      }
      for (int round = 2; round <= 3; ++round) {
        TzvTestTransaction trans(fBM.get());
        TzvPrivateTo scope(file, &trans);
        for (TzvBlockNumber n = 1; n <= kBlocks; ++n)
          zvWriteBlockFill(fBM.get(), file, &trans, n, PrivateFill(n, round));
        trans.Commit();
        serveCloses(s);
      }
      EXPECT_EQ(file->fiOwnCount, kBlocks) << "the private rounds left the blocks held";
      ExpectRound(file, nullptr, kBlocks, 3, "read back");
      // The image of a held block kept in hand, as a client's cursor keeps its last result's.
      const TzvBlockNumber kept = 1 + TzvBlockNumber(cycle) % kBlocks;
      TzvReleaseMethod release;
      PzvBlock image = fBM->GetBlock(file, nullptr, kept, false, release);
      const auto whole = [&] {
        return std::all_of(image + zvcBlockCommonHeaderSize, image + 4096,
                           [&](uint8_t b) { return b == PrivateFill(kept, 3); });
      };
      ASSERT_TRUE(whole());
      if (cycle % 2 == 0) {
        // The owner closes its file with the image still in hand; the image stays whole until released.
        fBM->RemoveFile(file);
        EXPECT_EQ(file->fiOwnCount, 0u);
        serveCloses(s);
        EXPECT_TRUE(whole()) << "the kept image changed after its file's close";
        release(image);
      } else {
        // The other session closes it once the owner let go of everything.
        release(image);
        std::unique_lock<std::mutex> guard(lock);
        toClose[s] = file;
        changed.notify_all();
        while (toClose[s] != nullptr && !finished[1 - s] && std::chrono::steady_clock::now() < deadline) {
          // Both may wait at once: each serves the other's close meanwhile.
          if (TzvBaseFile* f = toClose[1 - s]) {
            fBM->RemoveFile(f);
            toClose[1 - s] = nullptr;
            changed.notify_all();
          }
          changed.wait_for(guard, std::chrono::milliseconds(5));
        }
        if (toClose[s] != nullptr) {
          // The other session ended first: the owner closes it itself.
          fBM->RemoveFile(file);
          toClose[s] = nullptr;
        }
        EXPECT_EQ(file->fiOwnCount, 0u);
      }
      serveCloses(s);
    }
    std::unique_lock<std::mutex> guard(lock);
    finished[s] = true;
    changed.notify_all();
    // Closes still asked of this session are served until the other one ends too.
    while (!finished[1 - s] && std::chrono::steady_clock::now() < deadline) {
      if (TzvBaseFile* f = toClose[1 - s]) {
        fBM->RemoveFile(f);
        toClose[1 - s] = nullptr;
        changed.notify_all();
      }
      changed.wait_for(guard, std::chrono::milliseconds(5));
    }
  };
  std::thread first(session, 0), second(session, 1);
  first.join();
  second.join();
  EXPECT_EQ(fBM->OwnBlocksHeld(), 0) << "closed files hold blocks";
  ASSERT_EQ(fBM->CheckLists(), "");
  fBM->Lock();
  fBM->bmReapOrphans();
  const int32_t orphans = fBM->bmOrphanCount();
  fBM->Unlock();
  EXPECT_EQ(orphans, 0) << "a released image's block stayed behind";
}
