// Snapshot transactions: old images kept at commit and shared, joins by reading and by multi-file commits, the
// block-number limit of a snapshot, IDs, and the rule that a snapshot joins every open file of a table at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "zvsrCacheFixture.h"
#include "zvsrTestTempStorage.h"

namespace {

class SnapshotTest : public CacheFixture {
protected:
  // Commits aFill into block aNumber of each file in one writer transaction.
  void Commit(std::initializer_list<TzvMemoryBlockFile*> aFiles, TzvBlockNumber aNumber, uint8_t aFill) {
    TzvTestTransaction writer(fBM.get());
    for (TzvMemoryBlockFile* f : aFiles)
      zvWriteBlockFill(fBM.get(), f, &writer, aNumber, aFill);
    writer.Commit();
  }
  int32_t OldImages(TzvBaseFile* aFile, TzvBlockNumber aNumber) {
    fBM->Lock();
    int32_t count = 0;
    if (TzvReadOnlyBlock* b = fBM->bmFindBlock(aFile, aNumber))
      for (auto* o = static_cast<TzvBlockSnapShot*>(b->robSnapShotBlockHead); o != nullptr; o = o->bssBlockNext)
        ++count;
    fBM->Unlock();
    return count;
  }
  // Adds one block to aFile in aWriter.
  static void GrowByOne(TzvBaseFile* aFile, TzvBaseTransaction* aWriter) {
    TzvBlockAccess access(aFile, nullptr, u"grown", 0);
    std::unique_ptr<TzvBaseFileHeaderAccess> header(access.HeaderAccess(aWriter, true));
    TzvReleaseMethod release;
    PzvBlock grown = header->GetNewBlock(aWriter, 0, release);
    release(grown);
  }
  bool Joined(TzvBaseFile* aFile, const TzvBaseTransaction& aTrans) {
    fBM->Lock();
    const bool joined = aFile->fiSnapShotLink(&aTrans) != nullptr;
    fBM->Unlock();
    return joined;
  }
};

TEST_F(SnapshotTest, ASnapshotKeepsSeeingWhatItReadAndNewReadersSeeTheCommit) {
  TzvMemoryBlockFile* a = OpenDiskFile(10, u"/data/a.dat");
  TzvTestTransaction snap(fBM.get(), true);
  EXPECT_EQ(ByteOf(a, &snap, 7), Fill(7));
  Commit({a}, 7, 0xA1);
  EXPECT_EQ(ByteOf(a, &snap, 7), Fill(7));
  EXPECT_EQ(ByteOf(a, nullptr, 7), 0xA1);
  TzvTestTransaction later(fBM.get(), true);
  EXPECT_EQ(ByteOf(a, &later, 7), 0xA1);
  EXPECT_EQ(OldImages(a, 7), 1);
  // Snapshot transactions count in no commit statistic.
  const int64_t commits = fBM->TransCommitCount();
  snap.Commit();
  EXPECT_EQ(fBM->TransCommitCount(), commits);
}

TEST_F(SnapshotTest, AFileNotYetReadShowsCommitsUntilTheFirstRead) {
  TzvMemoryBlockFile* a = OpenDiskFile(10, u"/data/a.dat");
  TzvMemoryBlockFile* b = OpenDiskFile(10, u"/data/b.dat");
  TzvTestTransaction snap(fBM.get(), true);
  ByteOf(a, &snap, 1);
  Commit({b}, 3, 0xB1);
  EXPECT_FALSE(Joined(b, snap));
  EXPECT_EQ(ByteOf(b, &snap, 3), 0xB1);
  EXPECT_TRUE(Joined(b, snap));
  Commit({b}, 3, 0xB2);
  EXPECT_EQ(ByteOf(b, &snap, 3), 0xB1);
}

TEST_F(SnapshotTest, AMultiFileCommitJoinsTheSnapshotToEveryFileBeforeAnyChange) {
  TzvMemoryBlockFile* a = OpenDiskFile(10, u"/data/a.dat");
  TzvMemoryBlockFile* b = OpenDiskFile(10, u"/data/b.dat");
  TzvTestTransaction snap(fBM.get(), true);
  ByteOf(a, &snap, 1);
  {
    TzvTestTransaction writer(fBM.get());
    zvWriteBlockFill(fBM.get(), a, &writer, 2, 0xC1);
    zvWriteBlockFill(fBM.get(), b, &writer, 2, 0xC2);
    GrowByOne(b, &writer);
    writer.Commit();
  }
  EXPECT_TRUE(Joined(b, snap));
  EXPECT_EQ(ByteOf(a, &snap, 2), Fill(2));
  EXPECT_EQ(ByteOf(b, &snap, 2), Fill(2));
  EXPECT_EQ(ByteOf(b, nullptr, 2), 0xC2);
  TzvBlockAccess access(b, nullptr, u"b", 0);
  EXPECT_TRUE(access.ValidBlock(9, &snap));
  fBM->Lock();
  const uint32_t limit = b->fiSnapShotLink(&snap)->fsslUsedBlocks;
  fBM->Unlock();
  EXPECT_EQ(limit, 10u); // the used blocks before the commit
  EXPECT_EQ(b->fiUsedBlocks, 11u);
  EXPECT_FALSE(access.ValidBlock(10, &snap));
  TzvTestTransaction reader(fBM.get());
  EXPECT_TRUE(access.ValidBlock(10, &reader));
}

// The block limit a snapshot saw at its join is remembered per link: checks that alternate between three files (more
// than the snapshot notes), a file that grows after the join, and a file removed (its link freed) while it is the one
// remembered.
TEST_F(SnapshotTest, BlockLimitsStayPerFileWhenChecksAlternateAndFilesGo) {
  TzvMemoryBlockFile* a = OpenDiskFile(12, u"/data/a.dat");
  TzvMemoryBlockFile* b = OpenDiskFile(10, u"/data/b.dat");
  TzvMemoryBlockFile* d = OpenDiskFile(7, u"/data/d.dat");
  TzvTestTransaction snap(fBM.get(), true);
  ByteOf(a, &snap, 1);
  ByteOf(b, &snap, 1);
  ByteOf(d, &snap, 1);
  {
    TzvTestTransaction writer(fBM.get());
    GrowByOne(b, &writer); // b grows to 11 blocks after the join
    writer.Commit();
  }
  ASSERT_EQ(b->fiUsedBlocks, 11u);
  TzvBlockAccess accessA(a, nullptr, u"a", 0);
  TzvBlockAccess accessB(b, nullptr, u"b", 0);
  TzvBlockAccess accessD(d, nullptr, u"d", 0);
  TzvTestTransaction reader(fBM.get());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_TRUE(accessA.ValidBlock(11, &snap));
    EXPECT_FALSE(accessB.ValidBlock(10, &snap)); // joined at 10 used blocks
    EXPECT_TRUE(accessB.ValidBlock(9, &snap));
    EXPECT_FALSE(accessA.ValidBlock(12, &snap));
    EXPECT_TRUE(accessB.ValidBlock(10, &reader));
    EXPECT_TRUE(accessD.ValidBlock(6, &snap));
    EXPECT_FALSE(accessD.ValidBlock(7, &snap));
    EXPECT_FALSE(accessB.ValidBlock(10, &snap));
  }
  // b leaves the cache while its link is the one the snapshot checked last; a new file takes its place.
  EXPECT_FALSE(accessB.ValidBlock(10, &snap));
  fBM->RemoveFile(b);
  fFiles.erase(std::find_if(fFiles.begin(), fFiles.end(), [&](const auto& aFile) { return aFile.get() == b; }));
  TzvMemoryBlockFile* c = OpenDiskFile(14, u"/data/c.dat");
  TzvBlockAccess accessC(c, nullptr, u"c", 0);
  EXPECT_TRUE(accessC.ValidBlock(13, &snap)); // not joined yet: the file's own count
  EXPECT_EQ(ByteOf(c, &snap, 13), Fill(13));
  EXPECT_TRUE(accessC.ValidBlock(13, &snap));
  EXPECT_FALSE(accessC.ValidBlock(14, &snap));
  EXPECT_TRUE(accessA.ValidBlock(11, &snap));
}

TEST_F(SnapshotTest, SnapshotsShareOneOldImageFreedWithTheLast) {
  TzvMemoryBlockFile* a = OpenDiskFile(10, u"/data/a.dat");
  auto first = std::make_unique<TzvTestTransaction>(fBM.get(), true);
  auto second = std::make_unique<TzvTestTransaction>(fBM.get(), true);
  ByteOf(a, first.get(), 4);
  ByteOf(a, second.get(), 5);
  Commit({a}, 4, 0xD1);
  EXPECT_EQ(OldImages(a, 4), 1);
  EXPECT_EQ(ByteOf(a, first.get(), 4), Fill(4));
  EXPECT_EQ(ByteOf(a, second.get(), 4), Fill(4));
  first.reset();
  EXPECT_EQ(OldImages(a, 4), 1);
  EXPECT_EQ(ByteOf(a, second.get(), 4), Fill(4));
  second.reset();
  EXPECT_EQ(OldImages(a, 4), 0);
  EXPECT_EQ(ByteOf(a, nullptr, 4), 0xD1);
}

TEST_F(SnapshotTest, ASnapshotThatJoinedAfterTheLastCommitGetsAnOldImageOnlyAtTheNext) {
  TzvMemoryBlockFile* a = OpenDiskFile(10, u"/data/a.dat");
  TzvTestTransaction early(fBM.get(), true);
  ByteOf(a, &early, 1);
  Commit({a}, 6, 0xE1);
  TzvTestTransaction late(fBM.get(), true);
  EXPECT_EQ(ByteOf(a, &late, 6), 0xE1); // joined now: no old image for it
  fBM->Lock();
  TzvReadOnlyBlock* six = fBM->bmFindBlock(a, 6);
  const bool lateLinked = six->robSnapShotLinks.size() > std::size_t(late.btSnapshotID) &&
                          six->robSnapShotLinks[std::size_t(late.btSnapshotID)] != nullptr;
  fBM->Unlock();
  EXPECT_FALSE(lateLinked);
  Commit({a}, 6, 0xE2);
  EXPECT_EQ(ByteOf(a, &late, 6), 0xE1);
  EXPECT_EQ(ByteOf(a, &early, 6), Fill(6));
  EXPECT_EQ(OldImages(a, 6), 2);
}

TEST_F(SnapshotTest, TemporaryFilesKeepNoOldImagesUnlessTheyAreMemoryTables) {
  for (bool memTable : {false, true}) {
    TzvMemoryBlockFile* t = NewTemporaryFile();
    if (memTable) t->fiAttributes.Include(TzvFileAttribute::zvfaMemTable);
    Register(t);
    {
      TzvTestTransaction create(fBM.get());
      TzvReleaseMethod release;
      PzvBlock b = fBM->AddBlock(t, &create, 1, release);
      zvSetBlockThisBlock(b, 1);
      b[100] = 0x01;
      release(b);
      create.Commit();
    }
    TzvTestTransaction snap(fBM.get(), true);
    EXPECT_EQ(ByteOf(t, &snap, 1), 0x01);
    Commit({t}, 1, 0x02);
    EXPECT_EQ(OldImages(t, 1), memTable ? 1 : 0);
    EXPECT_EQ(ByteOf(t, &snap, 1), memTable ? 0x01 : 0x02);
  }
}

TEST_F(SnapshotTest, OldImagesGoDownToTemporaryStorageNeverAway) {
  for (bool withStore : {false, true}) {
    SCOPED_TRACE(withStore);
    TzvMapTempStorage* store = nullptr;
    if (withStore) {
      store = new TzvMapTempStorage(100);
      delete fBM->bmTempStore;
      fBM->bmTempStore = store;
    }
    TzvMemoryBlockFile* a = OpenDiskFile(10, withStore ? u"/data/s.dat" : u"/data/n.dat");
    {
      TzvTestTransaction snap(fBM.get(), true);
      ByteOf(a, &snap, 3);
      Commit({a}, 3, 0x77);
      fBM->Lock();
      fBM->SetMaxPages(TzvCacheBlockState::cbsMapped, 0, 0); // nothing fits any more
      fBM->SetMaxPages(TzvCacheBlockState::cbsMapped, 1, 0);
      fBM->bmRemoveExcessBlocks(true, true);
      fBM->Unlock();
      EXPECT_EQ(OldImages(a, 3), 1);
      if (withStore) {
        EXPECT_GT(store->Stored(), 0);
      }
      EXPECT_EQ(ByteOf(a, &snap, 3), Fill(3));
    }
    EXPECT_EQ(OldImages(a, 3), 0);
    TearDown();
    fBM = std::make_unique<TzvBufferManager>(u"/tmp");
  }
}

TEST_F(SnapshotTest, IDsTakeTheLowestFreeNumber) {
  std::vector<std::unique_ptr<TzvTestTransaction>> snaps;
  for (int i = 0; i < 9; ++i) {
    snaps.push_back(std::make_unique<TzvTestTransaction>(fBM.get(), true));
    EXPECT_EQ(snaps.back()->btSnapshotID, i);
  }
  EXPECT_EQ(fBM->SnapShotFlags().size(), 2u);
  snaps.pop_back(); // ID 8 ends
  EXPECT_EQ(fBM->SnapShotFlags().size(), 1u);
  snaps.erase(snaps.begin() + 3); // ID 3 ends
  EXPECT_EQ(fBM->ActiveSnapShotCount(), 7);
  TzvTestTransaction next(fBM.get(), true);
  EXPECT_EQ(next.btSnapshotID, 3);
  snaps.clear();
  TzvTestTransaction writer(fBM.get());
  EXPECT_EQ(writer.btSnapshotID, -1);
}

TEST_F(SnapshotTest, WithinATableASnapshotNeverSeesACommitWithoutTheOnesBefore) {
  // Two files of one table: the snapshot reads only the first, then commits touch the second alone.
  TzvMemoryBlockFile* data = NewDiskFile(10, u"/data/t.dat");
  TzvMemoryBlockFile* index = NewDiskFile(10, u"/data/t.idx");
  int32_t oldImages = 0;
  data->fiSnapshotBlockCount = index->fiSnapshotBlockCount = &oldImages;
  Register(data);
  Register(index);
  TzvTestTransaction snap(fBM.get(), true);
  ByteOf(data, &snap, 1);
  EXPECT_TRUE(Joined(index, snap));
  Commit({index}, 2, 0xF1);
  EXPECT_EQ(ByteOf(index, &snap, 2), Fill(2));
  EXPECT_EQ(oldImages, OldImages(index, 2) + OldImages(index, 0)); // the block and the stamped header

  // The server engine joins a new snapshot to its open tables in one step.
  TzvMemoryBlockFile* other = OpenDiskFile(10, u"/data/o.dat");
  TzvTestTransaction start(fBM.get(), true);
  fBM->JoinSnapShot(&start, {other});
  Commit({other}, 5, 0xF2);
  EXPECT_EQ(ByteOf(other, &start, 5), Fill(5));
}

// ---- all or nothing
// ------------------------------------------------------------------------------------------------------------

// A write-through file: the writer's copies take the committed memory over, so its commit must read the images it
// keeps for a snapshot from the file again. Blocks 1 to 3 are changed while a snapshot looks at the file.
class CommitLoadTest : public SnapshotTest {
protected:
  void SetUp() override {
    fFile = OpenDiskFile(10, u"/data/a.dat");
    fFile->fiAttributes.Include(TzvFileAttribute::zvfaTransWriteThrough);
    fSnap = std::make_unique<TzvTestTransaction>(fBM.get(), true);
    ByteOf(fFile, fSnap.get(), 5);
    fWriter = std::make_unique<TzvTestTransaction>(fBM.get());
    for (TzvBlockNumber n = 1; n <= 3; ++n)
      zvWriteBlockFill(fBM.get(), fFile, fWriter.get(), n, New(n));
  }
  void TearDown() override {
    if (fWriter && fWriter->btTransLevelsTail != nullptr) delete fWriter->btTransLevelsTail;
    fWriter.reset();
    fSnap.reset();
    SnapshotTest::TearDown();
  }
  static uint8_t New(TzvBlockNumber aNumber) { return static_cast<uint8_t>(0xD0 + aNumber); }
  TzvMemoryBlockFile* fFile = nullptr;
  std::unique_ptr<TzvTestTransaction> fSnap, fWriter;
};

TEST_F(CommitLoadTest, AFailedLoadLeavesTheTransactionWholeAndNothingCommitted) {
  fFile->FailReadOf = 2;
  TzvFlushList failed;
  EXPECT_THROW(fBM->CommitTransaction(fWriter.get(), &failed, false), EzvBaseFileException);
  EXPECT_TRUE(fFile->Queue.empty()); // nothing a later flush could write
  for (TzvBlockNumber n = 1; n <= 3; ++n) {
    EXPECT_EQ(ByteOf(fFile, nullptr, n), Fill(n)) << n;
    EXPECT_EQ(ByteOf(fFile, fWriter.get(), n), New(n)) << n;
  }
  // Once the file reads again, the same transaction commits as a whole.
  TzvFlushList list;
  fBM->CommitTransaction(fWriter.get(), &list, false);
  list.Flush(false);
  for (TzvBlockNumber n = 1; n <= 3; ++n) {
    EXPECT_EQ(ByteOf(fFile, nullptr, n), New(n)) << n;
    EXPECT_EQ(ByteOf(fFile, fSnap.get(), n), Fill(n)) << n;
    EXPECT_EQ(fFile->DiskBlock(n)[100], New(n)) << n;
  }
}

TEST_F(CommitLoadTest, AHeaderThatCannotBeReadStopsTheCommitBeforeAnyChange) {
  fBM->Lock();
  fFile->fiBlockZero->CheckedEvict(true);
  fBM->Unlock();
  ASSERT_EQ(fFile->fiBlockZero, nullptr);
  fFile->FailReadOf = 0;
  TzvFlushList failed;
  EXPECT_THROW(fBM->CommitTransaction(fWriter.get(), &failed, false), EzvBaseFileException);
  EXPECT_TRUE(fFile->Queue.empty());
  for (TzvBlockNumber n = 1; n <= 3; ++n) {
    EXPECT_EQ(ByteOf(fFile, nullptr, n), Fill(n)) << n;
    EXPECT_EQ(ByteOf(fFile, fWriter.get(), n), New(n)) << n;
  }
  TzvFlushList list;
  fBM->CommitTransaction(fWriter.get(), &list, false);
  list.Flush(false);
  EXPECT_EQ(zvBlockLSN(fFile->DiskBlock(0).data()), fWriter->btLSN);
  for (TzvBlockNumber n = 1; n <= 3; ++n)
    EXPECT_EQ(fFile->DiskBlock(n)[100], New(n)) << n;
}

TEST_F(CommitLoadTest, WhileTheCommitLoadsOthersSeeNoneOfIt) {
  fFile->HoldReadOf = 3;
  fFile->HoldReads();
  TzvFlushList list;
  std::thread committer([&] { fBM->CommitTransaction(fWriter.get(), &list, false); });
  const bool held = fFile->WaitUntilHeld();
  EXPECT_TRUE(held);
  if (held) {
    // The commit reads block 3 with the cache lock left: a reader and a snapshot starting now see the blocks as
    // they were, never some of the commit.
    EXPECT_EQ(ByteOf(fFile, nullptr, 1), Fill(1));
    TzvTestTransaction late(fBM.get(), true);
    EXPECT_EQ(ByteOf(fFile, &late, 2), Fill(2));
    fFile->Resume();
    committer.join();
    list.Flush(false);
    // The snapshot that started during the commit keeps seeing none of it.
    for (TzvBlockNumber n = 1; n <= 3; ++n) {
      EXPECT_EQ(ByteOf(fFile, &late, n), Fill(n)) << n;
      EXPECT_EQ(ByteOf(fFile, fSnap.get(), n), Fill(n)) << n;
      EXPECT_EQ(ByteOf(fFile, nullptr, n), New(n)) << n;
    }
  } else {
    fFile->Resume();
    committer.join();
  }
}

// A reader's hits use the image address noted at its last hit: a commit of another transaction in between replaces
// the committed image, which the next hit must show (and a snapshot keeps showing the old one).
TEST_F(SnapshotTest, HitsAfterAnotherTransactionsCommitShowTheNewImage) {
  TzvMemoryBlockFile* a = OpenDiskFile(10, u"/data/a.dat");
  TzvTestTransaction reader(fBM.get());
  TzvTestTransaction snap(fBM.get(), true);
  EXPECT_EQ(ByteOf(a, &snap, 1), Fill(1)); // joins the file now
  for (uint8_t fill : {uint8_t(0xC1), uint8_t(0xC2), uint8_t(0xC3)}) {
    for (TzvBlockNumber n = 1; n <= 9; ++n) {
      const uint8_t before = ByteOf(a, &reader, n);
      EXPECT_EQ(ByteOf(a, &reader, n), before);
    }
    for (TzvBlockNumber n = 2; n <= 9; n += 2)
      Commit({a}, n, fill);
    for (TzvBlockNumber n = 1; n <= 9; ++n) {
      EXPECT_EQ(ByteOf(a, &reader, n), n % 2 == 0 ? fill : Fill(n)) << n;
      EXPECT_EQ(ByteOf(a, nullptr, n), n % 2 == 0 ? fill : Fill(n)) << n;
      EXPECT_EQ(ByteOf(a, &snap, n), Fill(n)) << n;
    }
  }
  snap.Commit();
  reader.Commit();
}

#ifndef NDEBUG
// The round whose file a reader thread's next limit check waits to see closed (0: none), and the round closed last.
thread_local uint32_t tHoldUntilClosed = 0;
std::atomic<uint32_t> gClosedRound{0};
std::atomic<bool> gHoldTimedOut{false};
#endif

// Two snapshot sessions check the block limits of a shared file that grew after they joined it, while a third thread
// opens a file each round, which both snapshots read (so it is the file each checked last), and closes it while they
// go on checking the shared file. Every check of the shared file answers its count at the join, never its count now,
// and every check of a round's file that file's own count. Debug builds hold each reader's first check of the shared
// file after a round's file inside the check until that file is closed: a check that reads anything of what the
// snapshot noted for the closed file reads freed memory (the sanitizers report it).
TEST_F(SnapshotTest, LimitChecksOfTwoSnapshotsStayRightWhileTheFilesTheyCheckedLastClose) {
  constexpr int kReaders = 2;
  constexpr uint32_t kRounds = 60, kShared = 10;
  using TzvClock = std::chrono::steady_clock;
  const auto deadline = TzvClock::now() + std::chrono::seconds(60);
  TzvMemoryBlockFile* shared = OpenDiskFile(kShared, u"/data/shared.dat");
  std::vector<std::unique_ptr<TzvTestTransaction>> snaps;
  for (int r = 0; r < kReaders; ++r) {
    snaps.push_back(std::make_unique<TzvTestTransaction>(fBM.get(), true));
    ByteOf(shared, snaps.back().get(), 1);
  }
  {
    TzvTestTransaction writer(fBM.get());
    GrowByOne(shared, &writer);
    writer.Commit();
  }
  ASSERT_EQ(shared->fiUsedBlocks, kShared + 1);
#ifndef NDEBUG
  gClosedRound = 0;
  gHoldTimedOut = false;
  struct TzvHeld {
    TzvHeld() {
      zvsrSnapshotCheckPause = [] {
        const uint32_t round = tHoldUntilClosed;
        if (round == 0) return;
        tHoldUntilClosed = 0;
        const auto until = TzvClock::now() + std::chrono::seconds(10);
        while (gClosedRound.load() < round)
          if (TzvClock::now() > until) {
            gHoldTimedOut = true;
            return;
          } else {
            std::this_thread::yield();
          }
      };
    }
    ~TzvHeld() { zvsrSnapshotCheckPause = nullptr; }
  } held;
#endif
  std::atomic<TzvMemoryBlockFile*> roundFile{nullptr};
  std::atomic<uint32_t> opened{0}, doneWith{0}, closed{0};
  std::atomic<int> wrong{0};
  std::atomic<bool> late{false};
  const auto waitFor = [&](const std::atomic<uint32_t>& aCounter, uint32_t aAtLeast) {
    while (aCounter.load() < aAtLeast)
      if (TzvClock::now() > deadline) {
        late = true;
        return false;
      } else {
        std::this_thread::yield();
      }
    return true;
  };
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r)
    readers.emplace_back([&, r] {
      TzvBaseTransaction* snap = snaps[std::size_t(r)].get();
      TzvBlockAccess accessShared(shared, nullptr, u"shared", 0);
      for (uint32_t round = 1; round <= kRounds; ++round) {
        if (!waitFor(opened, round)) return;
        TzvMemoryBlockFile* file = roundFile.load();
        const uint32_t used = file->fiUsedBlocks;
        TzvBlockAccess access(file, nullptr, u"round", 0);
        if (ByteOf(file, snap, used - 1) != Fill(used - 1) || !access.ValidBlock(used - 1, snap) ||
            access.ValidBlock(used, snap))
          ++wrong;
#ifndef NDEBUG
        tHoldUntilClosed = round;
#endif
        doneWith.fetch_add(1);
        // The shared file's checks while the round's file closes, and after.
        do {
          if (!accessShared.ValidBlock(kShared - 1, snap) || accessShared.ValidBlock(kShared, snap)) ++wrong;
        } while (closed.load() < round && TzvClock::now() < deadline);
        if (!accessShared.ValidBlock(kShared - 1, snap) || accessShared.ValidBlock(kShared, snap)) ++wrong;
      }
    });
  for (uint32_t round = 1; round <= kRounds && !late; ++round) {
    TzvMemoryBlockFile* file = OpenDiskFile(4 + round % 7, u"/data/round.dat");
    roundFile = file;
    opened = round;
    if (!waitFor(doneWith, round * kReaders)) break;
    fBM->RemoveFile(file);
    fFiles.erase(std::find_if(fFiles.begin(), fFiles.end(), [&](const auto& aFile) { return aFile.get() == file; }));
#ifndef NDEBUG
    gClosedRound = round;
#endif
    closed = round;
  }
  late = late || !waitFor(closed, kRounds);
  for (std::thread& t : readers)
    t.join();
  EXPECT_FALSE(late) << "the rounds did not finish in time";
#ifndef NDEBUG
  EXPECT_FALSE(gHoldTimedOut) << "a held check did not see its round's file close in time";
#endif
  EXPECT_EQ(wrong.load(), 0);
  TzvBlockAccess accessShared(shared, nullptr, u"shared", 0);
  TzvTestTransaction reader(fBM.get());
  EXPECT_TRUE(accessShared.ValidBlock(kShared, &reader));
  for (auto& snap : snaps)
    snap->Commit();
}

} // namespace
