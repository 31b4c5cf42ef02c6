// Reads of resident blocks by many threads at once beside writers, rollbacks, snapshots and eviction: what each
// reader sees, that reads wait while the cache lock is held, that hits counted by concurrent readers are kept, and
// the read windows that serve resident images without the lock.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "zvsrCacheFixture.h"

namespace {

using TzvClock = std::chrono::steady_clock;

constexpr uint32_t cRolledBack = 0x80000000u; // marks versions written by a level that rolls back

#ifndef NDEBUG
// While it lives, every third read window of a thread lasts kMicros, so that the other threads' commits and
// evictions fall inside some.
template <int kMicros>
struct TzvWidenedWindows {
  TzvWidenedWindows() {
    zvsrReadWindowPause = [] {
      static thread_local uint32_t windows = 0;
      if (++windows % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(kMicros));
    };
  }
  ~TzvWidenedWindows() { zvsrReadWindowPause = nullptr; }
  TzvWidenedWindows(const TzvWidenedWindows&) = delete;
  TzvWidenedWindows& operator=(const TzvWidenedWindows&) = delete;
};
#endif

class CacheConcurrentReadTest : public CacheFixture {
protected:
  // Writes aVersion into every word after the block's common header, marking the block dirty for aTrans.
  void WriteVersion(TzvBaseFile* aFile, TzvBaseTransaction* aTrans, TzvBlockNumber aNumber, uint32_t aVersion) {
    TzvReleaseMethod release;
    PzvBlock image = fBM->GetBlock(aFile, aTrans, aNumber, true, release);
    for (uint32_t at = zvcBlockCommonHeaderSize; at + 4 <= aFile->PhysicalBlockSize(); at += 4)
      std::memcpy(image + at, &aVersion, 4);
    zvSetBlockThisBlock(image, aNumber);
    release(image);
  }

  // The version aTrans sees in block aNumber, read in place (not for writing); kTorn when the image is not one
  // version throughout or does not carry its own block number.
  static constexpr uint32_t kTorn = 0xFFFFFFFFu;
  uint32_t ReadVersion(TzvBaseFile* aFile, TzvBaseTransaction* aTrans, TzvBlockNumber aNumber) {
    TzvReleaseMethod release;
    PzvBlock image = fBM->GetBlock(aFile, aTrans, aNumber, false, release);
    uint32_t first = 0;
    std::memcpy(&first, image + zvcBlockCommonHeaderSize, 4);
    bool whole = zvBlockThisBlock(image) == aNumber;
    for (uint32_t at = zvcBlockCommonHeaderSize; whole && at + 4 <= aFile->PhysicalBlockSize(); at += 4)
      whole = std::memcmp(image + at, &first, 4) == 0;
    release(image);
    return whole ? first : kTorn;
  }

  int64_t MappedHits() {
    return fBM->BlockCacheHits(TzvCacheBlockState::cbsMapped, false, false) +
           fBM->BlockCacheHits(TzvCacheBlockState::cbsMapped, true, false);
  }

  // Commits version 0 into blocks 1 .. aBlocks - 1.
  void WriteVersionZero(TzvBaseFile* aFile, uint32_t aBlocks) {
    TzvTestTransaction setup(fBM.get());
    for (uint32_t n = 1; n < aBlocks; ++n)
      WriteVersion(aFile, &setup, n, 0);
    setup.Commit();
  }

  // One writer's round: version aRound (marked when the round rolls back) into the blocks aChanged, then committed
  // (and noted in aCommitted once the commit has returned) or rolled back.
  void WriteRound(TzvBaseFile* aFile, uint32_t aRound, bool aRollBack, std::initializer_list<uint32_t> aChanged,
                  std::atomic<uint32_t>* aCommitted) {
    TzvTestTransaction writer(fBM.get());
    for (const uint32_t n : aChanged)
      WriteVersion(aFile, &writer, n, aRollBack ? aRound | cRolledBack : aRound);
    if (aRollBack) {
      writer.Rollback();
    } else {
      writer.Commit();
      for (const uint32_t n : aChanged)
        aCommitted[n].store(aRound);
    }
  }

  // What a run's threads found wrong: every fault counted, the first ten reported.
  struct TzvFaults {
    std::atomic<int> Count{0};
    void operator()(const char* aWhat, uint32_t aBlock, uint32_t aSeen, uint32_t aBound) {
      if (Count.fetch_add(1) < 10)
        ADD_FAILURE() << aWhat << ": block " << aBlock << " saw " << aSeen << ", bound " << aBound;
    }
  };

  // A plain read of block aBlock, which must be one committed version throughout, not rolled back, and no older than
  // aFloor (the last commit finished before it) or aSeen (what the reader saw before; raised to what it sees).
  void ReadCommitted(TzvBaseFile* aFile, uint32_t aBlock, uint32_t aFloor, uint32_t& aSeen, TzvFaults& aFaults) {
    const uint32_t v = ReadVersion(aFile, nullptr, aBlock);
    if (v == kTorn || (v & cRolledBack) != 0)
      aFaults("torn or rolled-back image", aBlock, v, aFloor);
    else if (v < aFloor || v < aSeen)
      aFaults("older image", aBlock, v, std::max(aFloor, aSeen));
    else
      aSeen = v;
  }

  // While aGoing: takes blocks 1 .. aCycle in turn, holds each image for aHold and finds it unchanged (nothing moves
  // or changes a held image), counting the holds.
  void HoldImagesWhile(TzvBaseFile* aFile, const std::atomic<bool>& aGoing, TzvClock::time_point aDeadline,
                       std::chrono::microseconds aHold, uint32_t aCycle, TzvFaults& aFaults,
                       std::atomic<int64_t>& aHolds) {
    uint32_t n = 1;
    while (aGoing.load() && TzvClock::now() < aDeadline) {
      TzvReleaseMethod release;
      PzvBlock image = fBM->GetBlock(aFile, nullptr, n, false, release);
      std::vector<uint8_t> before(image, image + aFile->PhysicalBlockSize());
      std::this_thread::sleep_for(aHold);
      if (std::memcmp(before.data(), image, before.size()) != 0) aFaults("held image changed", n, 0, 0);
      release(image);
      aHolds.fetch_add(1, std::memory_order_relaxed);
      n = n % aCycle + 1;
    }
  }

  // Two disk files of aBlocks blocks with a temporary storage: the first under a mapped budget of aPages, so that its
  // images are evicted and spilled, the second resident.
  std::array<TzvMemoryBlockFile*, 2> SpillingAndResidentFiles(uint32_t aBlocks, int32_t aPages) {
    UseMapTempStorage(4096);
    return {OpenUnderMappedBudget(aBlocks, u"/data/a.dat", aPages), OpenDiskFile(aBlocks, u"/data/b.dat")};
  }

  // While aGoing(): snapshots, one after the other, read every block of aFiles aPasses times; each sees every block
  // whole, no version a rollback dropped, and the same version on every pass. aFault(what, file, block, seen, bound).
  template <std::size_t N, class G, class F>
  void SnapshotReadsWhile(const std::array<TzvMemoryBlockFile*, N>& aFiles, uint32_t aBlocks, int aPasses, G&& aGoing,
                          F&& aFault) {
    while (aGoing()) {
      TzvTestTransaction snapshot(fBM.get(), true);
      std::vector<std::vector<uint32_t>> first(N, std::vector<uint32_t>(aBlocks));
      for (int pass = 0; pass < aPasses; ++pass)
        for (std::size_t w = 0; w < N; ++w)
          for (uint32_t n = 1; n < aBlocks; ++n) {
            const uint32_t v = ReadVersion(aFiles[w], &snapshot, n);
            if (v == kTorn || (v & cRolledBack) != 0)
              aFault("snapshot: torn or rolled-back image", static_cast<int>(w), n, v, 0u);
            if (pass == 0)
              first[w][n] = v;
            else if (v != first[w][n])
              aFault("snapshot changed", static_cast<int>(w), n, v, first[w][n]);
          }
      snapshot.Commit();
    }
  }

  // Beside the writers of aFiles (while aWritersLeft is above 0, up to aDeadline): aReaders plain readers pass over
  // every file's blocks in turn (reader r from block r * aStride + 1), each read one committed version no older than
  // before, and one snapshot at a time reads every block twice; then every thread of aThreads is joined: nothing
  // wrong, plain reads made.
  template <std::size_t N, std::size_t B>
  void ReadBesideWriters(std::vector<std::thread>& aThreads, const std::array<TzvMemoryBlockFile*, N>& aFiles,
                         const std::array<std::array<std::atomic<uint32_t>, B>, N>& aCommitted,
                         const std::atomic<int>& aWritersLeft, TzvClock::time_point aDeadline, int aReaders,
                         uint32_t aStride, TzvFaults& aFaults) {
    std::atomic<int64_t> plainReads{0};
    for (int r = 0; r < aReaders; ++r)
      aThreads.emplace_back([&, r] {
        std::array<std::array<uint32_t, B>, N> seen{};
        uint32_t n = static_cast<uint32_t>(r) * aStride + 1;
        while (aWritersLeft.load() > 0 && TzvClock::now() < aDeadline) {
          for (std::size_t w = 0; w < N; ++w)
            ReadCommitted(aFiles[w], n, aCommitted[w][n].load(), seen[w][n], aFaults);
          plainReads.fetch_add(1, std::memory_order_relaxed);
          n = n % (B - 1) + 1;
        }
      });
    aThreads.emplace_back([&] {
      SnapshotReadsWhile(aFiles, B, 2, [&] { return aWritersLeft.load() > 0 && TzvClock::now() < aDeadline; },
                         [&](const char* aWhat, int, uint32_t aBlock, uint32_t aSeen, uint32_t aBound) {
                           aFaults(aWhat, aBlock, aSeen, aBound);
                         });
    });
    for (std::thread& t : aThreads)
      t.join();
    EXPECT_EQ(aFaults.Count.load(), 0);
    EXPECT_GT(plainReads.load(), 0);
  }

  // The end of a run of readers beside a writer and a holder: in time, nothing wrong, reads and holds made, and every
  // block read back as last committed.
  void CheckRunEnd(TzvBaseFile* aFile, TzvClock::time_point aDeadline, const TzvFaults& aFaults, int64_t aReads,
                   int64_t aHolds, const std::atomic<uint32_t>* aCommitted, uint32_t aBlocks) {
    ASSERT_LT(TzvClock::now(), aDeadline) << "the threads did not finish in time";
    EXPECT_EQ(aFaults.Count.load(), 0);
    EXPECT_GT(aReads, 0);
    EXPECT_GT(aHolds, 0);
    for (uint32_t n = 1; n < aBlocks; ++n)
      EXPECT_EQ(ReadVersion(aFile, nullptr, n), aCommitted[n].load()) << "block " << n;
  }
};

// Two files, each changed by a writer of its own in rounds that commit, roll back, or nest a level that commits or
// rolls back; plain readers, a snapshot reader and the writers' own reads run at once, under a budget of a third of
// the blocks with a temporary storage, so that eviction, spills and reloads happen throughout. Every plain read sees
// one committed version throughout the block, never one a level rolled back, never an older one than it saw before
// or than the last commit finished before the read; a writer sees its own newest version and others never see it
// before the commit; a snapshot sees the same version of a block for as long as it lives. Readers waiting for the same
// load are frequent here: with a single waiting flag, a second waiter wrote it into a block object already freed
// (ASan). About 1 s, 4-6 s under the sanitizers.
TEST_F(CacheConcurrentReadTest, ReadersBesideWritersRollbacksSnapshotsAndEvictionSeeOnlyWhatTheyMay) {
  constexpr uint32_t kBlocks = 32; // blocks 1 .. 31 of each file
  constexpr int kFiles = 2, kRounds = 250, kReaders = 3;
  const std::array<TzvMemoryBlockFile*, kFiles> files = SpillingAndResidentFiles(kBlocks, 20);
  for (TzvMemoryBlockFile* f : files) {
    TzvTestTransaction setup(fBM.get());
    for (uint32_t n = 1; n < kBlocks; ++n)
      WriteVersion(f, &setup, n, 0);
    setup.Commit();
  }
  // The version each block's last finished commit left (set after the commit returns).
  std::array<std::array<std::atomic<uint32_t>, kBlocks>, kFiles> committed{};
  const auto deadline = TzvClock::now() + std::chrono::seconds(120);
  std::atomic<int> writersLeft{kFiles};
  std::atomic<int> faults{0};
  std::atomic<int64_t> plainReads{0};
  auto fault = [&](const char* aWhat, int aFile, uint32_t aBlock, uint32_t aSeen, uint32_t aBound) {
    if (faults.fetch_add(1) < 10)
      ADD_FAILURE() << aWhat << ": file " << aFile << " block " << aBlock << " saw " << aSeen << ", bound " << aBound;
  };

  std::vector<std::thread> threads;
  for (int w = 0; w < kFiles; ++w)
    threads.emplace_back([&, w] {
      TzvMemoryBlockFile* f = files[static_cast<size_t>(w)];
      for (uint32_t round = 1; round <= kRounds && TzvClock::now() < deadline; ++round) {
        TzvTestTransaction writer(fBM.get());
        const bool rollBack = round % 5 == 0;
        const uint32_t version = rollBack ? round | cRolledBack : round;
        std::vector<uint32_t> changed;
        for (uint32_t k = 0; k < 4; ++k)
          changed.push_back((round * 7 + k * 5) % (kBlocks - 1) + 1);
        for (uint32_t n : changed) {
          WriteVersion(f, &writer, n, version);
          // Its own read shows the change; another's shows an older commit.
          if (const uint32_t own = ReadVersion(f, &writer, n); own != version) fault("own read", w, n, own, version);
          if (const uint32_t other = ReadVersion(f, nullptr, n); other == kTorn || other >= round)
            fault("uncommitted change seen", w, n, other, round);
        }
        if (round % 3 == 0) {
          // A nested level changes one more block and commits or rolls back into level 0.
          const uint32_t extra = (round * 11) % (kBlocks - 1) + 1;
          const bool nestedBack = round % 2 == 0;
          writer.StartNested(true);
          WriteVersion(f, &writer, extra, nestedBack ? round | cRolledBack : version);
          if (nestedBack) {
            writer.Rollback();
          } else {
            writer.Commit();
            changed.push_back(extra);
          }
        }
        if (rollBack) {
          writer.Rollback();
        } else {
          writer.Commit();
          for (uint32_t n : changed)
            committed[static_cast<size_t>(w)][n].store(round);
        }
      }
      writersLeft.fetch_sub(1);
    });
  for (int r = 0; r < kReaders; ++r)
    threads.emplace_back([&, r] {
      std::array<std::array<uint32_t, kBlocks>, kFiles> seen{};
      uint32_t n = static_cast<uint32_t>(r) + 1;
      while (writersLeft.load() > 0 && TzvClock::now() < deadline) {
        for (int w = 0; w < kFiles; ++w) {
          const uint32_t floor = committed[static_cast<size_t>(w)][n].load();
          const uint32_t v = ReadVersion(files[static_cast<size_t>(w)], nullptr, n);
          if (v == kTorn || (v & cRolledBack) != 0) {
            fault("torn or rolled-back image", w, n, v, floor);
          } else if (v < floor || v < seen[static_cast<size_t>(w)][n]) {
            fault("older image", w, n, v, std::max(floor, seen[static_cast<size_t>(w)][n]));
          } else {
            seen[static_cast<size_t>(w)][n] = v;
          }
          plainReads.fetch_add(1, std::memory_order_relaxed);
        }
        n = n % (kBlocks - 1) + 1;
      }
    });
  threads.emplace_back([&] {
    SnapshotReadsWhile(files, kBlocks, 3, [&] { return writersLeft.load() > 0 && TzvClock::now() < deadline; }, fault);
  });
  for (std::thread& t : threads)
    t.join();
  ASSERT_LT(TzvClock::now(), deadline) << "the threads did not finish in time";
  EXPECT_EQ(faults.load(), 0);
  EXPECT_GT(plainReads.load(), 0);
  // After everything: the committed versions (a reference left behind makes the cache's end fail).
  for (int w = 0; w < kFiles; ++w)
    for (uint32_t n = 1; n < kBlocks; ++n)
      EXPECT_EQ(ReadVersion(files[static_cast<size_t>(w)], nullptr, n), committed[static_cast<size_t>(w)][n].load())
          << "file " << w << " block " << n;
}

// Two sessions take turns writing one file (one transaction at a time, as the table's write lock lets them), each
// commit stamping the header with its LSN, while other threads read the header: plain readers (in read windows and
// under the lock) find it whole, with the LSN of the last commit that returned before the read or a later one and
// never one older than they saw before; a holder finds the image it holds unchanged; a snapshot finds the header it
// first read on every later read. At the end the file holds the last commit's header and the blocks of both sessions.
TEST_F(CacheConcurrentReadTest, HeaderStampsOfTakingTurnsSessionsReachReadersWholeAndInOrder) {
  constexpr uint32_t kRounds = 300;
  TzvMemoryBlockFile* f = OpenDiskFile(6);
  WriteVersionZero(f, 6);
  const std::vector<uint8_t> initial = zvReadBlockCopy(fBM.get(), f, nullptr, 0);
  const uint32_t size = f->PhysicalBlockSize();
  // The header as read, its LSN set back to the first one's: equal to the first header when the image is whole.
  const auto whole = [&](const uint8_t* aImage) {
    std::vector<uint8_t> image(aImage, aImage + size);
    zvSetBlockLSN(image.data(), zvBlockLSN(initial.data()));
    return image == initial;
  };
  const auto deadline = TzvClock::now() + std::chrono::seconds(120);
  std::mutex tableLock;
  std::atomic<TzvLSN> lastCommitted{zvBlockLSN(initial.data())};
  std::atomic<int> writersLeft{2};
  TzvFaults fault;
  std::atomic<int64_t> reads{0}, holds{0}, snapshotReads{0};
  std::vector<std::thread> threads;
  for (uint32_t w = 0; w < 2; ++w)
    threads.emplace_back([&, w] {
      for (uint32_t round = 1; round <= kRounds && TzvClock::now() < deadline; ++round) {
        // The last round waits until every kind of reader has read beside the commits (an optimised build makes
        // all rounds before a sleeping reader wakes).
        while (round == kRounds && (reads.load() == 0 || holds.load() == 0 || snapshotReads.load() == 0) &&
               TzvClock::now() < deadline)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const std::lock_guard<std::mutex> turn(tableLock);
        TzvTestTransaction writer(fBM.get());
        WriteVersion(f, &writer, w + 1, round);
        const TzvLSN lsn = writer.btLSN;
        writer.Commit();
        lastCommitted.store(lsn);
      }
      writersLeft.fetch_sub(1);
    });
  const auto going = [&] { return writersLeft.load() > 0 && TzvClock::now() < deadline; };
  for (int r = 0; r < 2; ++r)
    threads.emplace_back([&] {
      TzvLSN seen = 0;
      while (going()) {
        const TzvLSN floor = lastCommitted.load();
        TzvReleaseMethod release;
        PzvBlock image = fBM->GetBlock(f, nullptr, 0, false, release);
        const TzvLSN lsn = zvBlockLSN(image);
        const bool isWhole = whole(image);
        release(image);
        if (!isWhole) fault("torn header", 0, uint32_t(lsn), 0);
        if (lsn < floor || lsn < seen) fault("older header", 0, uint32_t(lsn), uint32_t(std::max(floor, seen)));
        seen = std::max(seen, lsn);
        reads.fetch_add(1, std::memory_order_relaxed);
      }
    });
  threads.emplace_back([&] {
    while (going()) {
      TzvReleaseMethod release;
      PzvBlock image = fBM->GetBlock(f, nullptr, 0, false, release);
      const std::vector<uint8_t> before(image, image + size);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
      if (std::memcmp(before.data(), image, size) != 0) fault("held header changed", 0, 0, 0);
      release(image);
      holds.fetch_add(1, std::memory_order_relaxed);
    }
  });
  threads.emplace_back([&] {
    while (going()) {
      TzvTestTransaction snapshot(fBM.get(), true);
      const std::vector<uint8_t> first = zvReadBlockCopy(fBM.get(), f, &snapshot, 0);
      if (!whole(first.data())) fault("snapshot: torn header", 0, 0, 0);
      for (int pass = 0; pass < 20 && going(); ++pass) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        if (zvReadBlockCopy(fBM.get(), f, &snapshot, 0) != first)
          fault("snapshot: header changed", 0, 0, uint32_t(zvBlockLSN(first.data())));
        snapshotReads.fetch_add(1, std::memory_order_relaxed);
      }
      snapshot.Commit();
    }
  });
  for (std::thread& t : threads)
    t.join();
  ASSERT_LT(TzvClock::now(), deadline) << "the threads did not finish in time";
  EXPECT_EQ(fault.Count.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_GT(holds.load(), 0);
  EXPECT_GT(snapshotReads.load(), 0);
  const std::vector<uint8_t> header = zvReadBlockCopy(fBM.get(), f, nullptr, 0);
  EXPECT_EQ(zvBlockLSN(header.data()), lastCommitted.load());
  EXPECT_EQ(f->DiskBlock(0), header);
  for (uint32_t n = 1; n <= 2; ++n) {
    EXPECT_EQ(ReadVersion(f, nullptr, n), kRounds) << n;
    uint32_t onDisk = 0;
    std::memcpy(&onDisk, f->DiskBlock(n).data() + zvcBlockCommonHeaderSize, 4);
    EXPECT_EQ(onDisk, kRounds) << n;
  }
}

// A read of a resident block does not run while another thread holds the cache lock (a commit holds it for the
// whole change, so readers see none or all of it), and the holder itself reads through the lock it holds.
TEST_F(CacheConcurrentReadTest, AReadWaitsWhileAnotherThreadHoldsTheCacheLock) {
  TzvMemoryBlockFile* f = OpenDiskFile(8);
  EXPECT_EQ(ByteOf(f, nullptr, 3), Fill(3));
  EXPECT_EQ(ByteOf(f, nullptr, 3), Fill(3)); // resident and noted: the usual hit
  fBM->Lock();
  EXPECT_EQ(ByteOf(f, nullptr, 3), Fill(3)); // the holder reads through it
  std::atomic<bool> done{false};
  std::thread reader([&] {
    EXPECT_EQ(ByteOf(f, nullptr, 3), Fill(3));
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(done.load()) << "a read ran while the cache lock was held";
  fBM->Unlock();
  const auto deadline = TzvClock::now() + std::chrono::seconds(10);
  while (!done.load() && TzvClock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(done.load()) << "the read did not go on after the lock was left";
  reader.join();
}

// Hits that several threads count at once on the same block are all counted, as one thread's would be: a block in
// the newer half of its used list keeps its place, so every read of it is one hit.
TEST_F(CacheConcurrentReadTest, HitsCountedByThreadsAtOnceAreAllKept) {
  TzvMemoryBlockFile* f = OpenDiskFile(8);
  for (int pass = 0; pass < 2; ++pass)
    for (TzvBlockNumber n = 1; n < 8; ++n)
      ByteOf(f, nullptr, n);
  constexpr int kThreads = 4, kEach = 5000;
  // Block 6 was loaded next to last: newer half, not last.
  const int64_t before = MappedHits();
  ByteOf(f, nullptr, 6);
  ASSERT_EQ(MappedHits(), before + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i)
        ByteOf(f, nullptr, 6);
    });
  for (std::thread& t : threads)
    t.join();
  EXPECT_EQ(MappedHits(), before + 1 + int64_t{kThreads} * kEach);
}

// A writer nests up to three levels over level 0 in every round, each level changing some blocks and committing or
// rolling back by a fixed plan, so that a nested commit folds into a copy of the level below, moves its copy down
// past levels that did not change the block, and a rolled-back level leaves the folded contents below it. After
// every step the writer's own reads show the current level's contents (kept in a model: one map of versions per
// level). Beside it, plain readers check that they see one committed version throughout a block, never one a level
// rolled back or an older one; a holder keeps a committed image across the commits that replace it and finds it
// unchanged; all under a budget of a third of the blocks with a temporary storage, so copies and images are spilled
// and reloaded throughout. With the holder's check gone from the level-0 commit's spare page, the held image changes
// under the holder. 60 rounds meet every combination of depth and plan. About 1 s, 8-15 s under the sanitizers on a
// loaded machine (long).
TEST_F(CacheConcurrentReadTest, NestedLevelsFoldMoveDownAndRollBackBesideReadersUnderEviction) {
  constexpr uint32_t kBlocks = 30; // blocks 1 .. 29
  constexpr uint32_t kRounds = 60;
  UseMapTempStorage(4096);
  TzvMemoryBlockFile* f = OpenUnderMappedBudget(kBlocks, u"/data/n.dat", 10);
  WriteVersionZero(f, kBlocks);
  std::array<std::atomic<uint32_t>, kBlocks> committed{};
  const auto deadline = TzvClock::now() + std::chrono::seconds(120);
  std::atomic<bool> writing{true};
  TzvFaults fault;
  std::atomic<int64_t> reads{0}, holds{0};

  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (uint32_t round = 1; round <= kRounds && TzvClock::now() < deadline; ++round) {
      TzvTestTransaction writer(fBM.get());
      // Whether level L ends in a commit: level 0 in four rounds of five, a nested level by its own rule.
      auto commits = [round](uint32_t aLevel) { return aLevel == 0 ? round % 5 != 0 : (round + aLevel) % 3 != 0; };
      const uint32_t depth = round % 4; // nested levels above level 0
      bool kept = commits(0);
      std::vector<std::map<uint32_t, uint32_t>> levels(1); // versions written per level, level 0 first
      auto own = [&](uint32_t aBlock) {
        for (auto l = levels.rbegin(); l != levels.rend(); ++l)
          if (auto it = l->find(aBlock); it != l->end()) return it->second;
        return committed[aBlock].load();
      };
      auto checkOwn = [&](const char* aWhen) {
        for (uint32_t n = 1; n < kBlocks; ++n)
          if (const uint32_t v = ReadVersion(f, &writer, n); v != own(n)) fault(aWhen, n, v, own(n));
      };
      auto write = [&](uint32_t aLevel, uint32_t aBlock, bool aLasting) {
        const uint32_t version = round * 16 + aLevel * 4 + 1;
        WriteVersion(f, &writer, aBlock, aLasting ? version : version | cRolledBack);
        levels.back()[aBlock] = aLasting ? version : version | cRolledBack;
      };
      for (uint32_t k = 0; k < 3; ++k)
        write(0, (round * 7 + k * 5) % (kBlocks - 1) + 1, kept);
      for (uint32_t level = 1; level <= depth; ++level) {
        writer.StartNested(true);
        levels.emplace_back();
        kept = kept && commits(level);
        // Some blocks a lower level changed (a fold), some it did not (a move down), one changed twice.
        for (uint32_t k = 0; k < 3; ++k)
          write(level, (round * 7 + k * 5 + (level % 2) * 13 * k) % (kBlocks - 1) + 1, kept);
        write(level, (round * 7) % (kBlocks - 1) + 1, kept);
      }
      checkOwn("own read before the ends");
      for (uint32_t level = depth; level >= 1; --level) {
        if (commits(level)) {
          writer.Commit();
          for (const auto& [n, v] : levels.back()) levels[levels.size() - 2][n] = v;
        } else {
          writer.Rollback();
        }
        levels.pop_back();
        checkOwn(commits(level) ? "own read after a nested commit" : "own read after a nested rollback");
      }
      if (commits(0)) {
        writer.Commit();
        for (const auto& [n, v] : levels.back()) committed[n].store(v);
      } else {
        writer.Rollback();
      }
    }
    writing = false;
  });
  for (int r = 0; r < 2; ++r)
    threads.emplace_back([&, r] {
      std::array<uint32_t, kBlocks> seen{};
      uint32_t n = static_cast<uint32_t>(r) * 11 + 1;
      while (writing.load() && TzvClock::now() < deadline) {
        ReadCommitted(f, n, committed[n].load(), seen[n], fault);
        reads.fetch_add(1, std::memory_order_relaxed);
        n = n % (kBlocks - 1) + 1;
      }
    });
  // A committed image held across whatever commits meanwhile stays in place and unchanged.
  threads.emplace_back(
      [&] { HoldImagesWhile(f, writing, deadline, std::chrono::microseconds(300), kBlocks - 1, fault, holds); });
  for (std::thread& t : threads)
    t.join();
  CheckRunEnd(f, deadline, fault, reads.load(), holds.load(), committed.data(), kBlocks);
}

// A level that changed no block commits, and its transaction ends, without the cache lock: both finish while another
// thread holds it, and the commits are counted as any. A level that changed a block still waits for the lock.
TEST_F(CacheConcurrentReadTest, UnchangedLevelsCommitAndEndWhileAnotherThreadHoldsTheCacheLock) {
  TzvMemoryBlockFile* f = OpenDiskFile(8);
  const int64_t commits = fBM->TransCommitCount();
  const int64_t nestedCommits = fBM->TransNestedCommitCount();
  auto waitFor = [](std::atomic<bool>& aFlag, std::chrono::milliseconds aFor) {
    const auto until = TzvClock::now() + aFor;
    while (!aFlag.load() && TzvClock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return aFlag.load();
  };
  fBM->Lock();
  std::atomic<bool> unchangedDone{false};
  std::thread unchanged([&] {
    for (int i = 0; i < 3; ++i) {
      TzvTestTransaction trans(fBM.get());
      trans.StartNested(false);
      trans.StartNested(false);
      trans.Commit();
      trans.Commit();
      trans.Commit();
    }
    unchangedDone = true;
  });
  const bool finished = waitFor(unchangedDone, std::chrono::seconds(20));
  EXPECT_TRUE(finished) << "a level that changed nothing waited for the cache lock";
  std::atomic<bool> changedDone{false};
  std::thread changed([&] {
    TzvTestTransaction trans(fBM.get());
    zvWriteBlockFill(fBM.get(), f, &trans, 2, 0x52);
    trans.Commit();
    changedDone = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(changedDone.load()) << "a change ran while the cache lock was held";
  fBM->Unlock();
  EXPECT_TRUE(waitFor(changedDone, std::chrono::seconds(20)));
  unchanged.join();
  changed.join();
  EXPECT_EQ(fBM->TransCommitCount(), commits + 4);
  EXPECT_EQ(fBM->TransNestedCommitCount(), nestedCommits + 6);
  EXPECT_EQ(ByteOf(f, nullptr, 2), 0x52);
}

// A reader's fetches under eviction while another session holds a change of the blocks it reads: the committed
// object of a changed block stays when its memory is evicted (the writer's copy hangs on it), and the only note of
// that memory's address, the object's own, must go with it, since the page is handed to the next image read (the
// file's epoch no longer moves on such an eviction). Every round the reader sees each block whole, with its own
// number and the last committed version, through eviction after eviction of the changed blocks' committed memory;
// the writer commits in between, after which the new version is seen. With the object's note left behind, the
// reader was handed another block's image.
TEST_F(CacheConcurrentReadTest, AReaderUnderEvictionBesideAHeldChangeSeesEveryBlockCommittedAndWhole) {
  constexpr uint32_t kBlocks = 40; // blocks 1 .. 39
  constexpr uint32_t kChanged = 4; // blocks 1 .. 4 changed by the writer
  constexpr int kCommits = 3, kRoundsPerCommit = 20;
  TzvMemoryBlockFile* f = OpenUnderMappedBudget(kBlocks, u"/data/held.dat", 8);
  {
    TzvTestTransaction setup(fBM.get());
    for (uint32_t n = 1; n < kBlocks; ++n)
      WriteVersion(f, &setup, n, 0);
    setup.Commit();
  }
  const auto deadline = TzvClock::now() + std::chrono::seconds(60);
  std::atomic<uint32_t> committed{0};  // the version blocks 1 .. kChanged last committed (set after the commit)
  std::atomic<uint32_t> committing{0}; // the newest version whose commit has started (set before it)
  std::atomic<uint32_t> changed{0};   // the version the writer holds uncommitted
  std::atomic<uint32_t> roundsSeen{0}; // the reader's rounds with the current held change
  std::atomic<bool> readerDone{false};
  std::atomic<int> faults{0};
  const auto wait = [&](const auto& aCondition) {
    while (!aCondition() && TzvClock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return aCondition();
  };
  std::thread writer([&] {
    for (uint32_t version = 1; version <= kCommits; ++version) {
      TzvTestTransaction trans(fBM.get());
      for (uint32_t n = 1; n <= kChanged; ++n)
        WriteVersion(f, &trans, n, version);
      roundsSeen = 0;
      changed = version;
      // The reader goes round while the change is held, then the change commits.
      if (!wait([&] { return roundsSeen.load() >= kRoundsPerCommit || readerDone.load(); })) faults.fetch_add(1);
      committing = version;
      trans.Commit();
      committed = version;
    }
    changed = kCommits + 1;
  });
  std::thread reader([&] {
    while (changed.load() <= kCommits && TzvClock::now() < deadline) {
      const uint32_t floor = committed.load();
      // Each block twice: the first read loads it again (its memory was evicted since), the second is a hit on
      // the note the first left.
      for (uint32_t n = 1; n < 2 * kBlocks - 1; ++n) {
        const uint32_t block = (n + 1) / 2;
        const uint32_t v = ReadVersion(f, nullptr, block);
        const uint32_t ceiling = block <= kChanged ? committing.load() : 0;
        if (v == kTorn || v > ceiling || (block <= kChanged && v < floor)) {
          if (faults.fetch_add(1) < 10)
            ADD_FAILURE() << "block " << block << " read " << v << ", committed " << ceiling;
        }
      }
      roundsSeen.fetch_add(1);
    }
    readerDone = true;
  });
  writer.join();
  reader.join();
  ASSERT_LT(TzvClock::now(), deadline) << "the sessions did not finish in time";
  EXPECT_EQ(faults.load(), 0);
  for (uint32_t n = 1; n < kBlocks; ++n)
    EXPECT_EQ(ReadVersion(f, nullptr, n), n <= kChanged ? kCommits : 0u) << "block " << n;
}


// Read windows on the cache lock (a read without the lock, see TzvCacheMutex), one step at a time on two threads. A
// hold that frees something waits (DrainReaders) for a window opened before it, never for one of its own thread; a
// window asked for during a hold is refused; a window across which another thread took and left the lock is no
// longer valid although the lock is free again (the word's generation moved), and one without is; a hit closing a
// window is counted. Without the generation the last window across a hold stays valid; without the wait the drain
// returns while the window is open.
TEST(CacheReadWindowTest, AHoldWaitsForWindowsOpenBeforeItRefusesNewOnesAndInvalidatesThoseItCrossed) {
  TzvCacheMutex lock;
  const auto deadline = TzvClock::now() + std::chrono::seconds(20);
  const auto waitFor = [&](const std::atomic<bool>& aFlag) {
    while (!aFlag.load() && TzvClock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return aFlag.load();
  };
  // A window with nothing between: valid, its hit counted.
  uint32_t seen = lock.ReadBegin();
  ASSERT_NE(seen, TzvCacheMutex::cmcTaken);
  EXPECT_TRUE(lock.ReadStillValid(seen));
  lock.ReadEnd(true);
  EXPECT_EQ(lock.ReadHits(), 1);
  // The holder's own window is refused at once, and its drain does not wait for itself.
  lock.Lock();
  EXPECT_EQ(lock.ReadBegin(), TzvCacheMutex::cmcTaken);
  lock.DrainReaders();
  lock.Unlock();

  seen = lock.ReadBegin();
  ASSERT_NE(seen, TzvCacheMutex::cmcTaken);
  std::atomic<bool> holding{false}, drained{false}, release{false}, left{false};
  std::thread holder([&] {
    lock.Lock();
    holding = true;
    lock.DrainReaders();
    drained = true;
    while (!release.load() && TzvClock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    lock.Unlock();
    left = true;
  });
  ASSERT_TRUE(waitFor(holding));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(drained.load()) << "the hold's drain returned while a window opened before it was open";
  EXPECT_FALSE(lock.ReadStillValid(seen)) << "a window does not see the hold";
  lock.ReadEnd(false);
  EXPECT_TRUE(waitFor(drained)) << "the drain did not end when the window closed";
  // During the hold: refused, on this thread and on another.
  EXPECT_EQ(lock.ReadBegin(), TzvCacheMutex::cmcTaken);
  uint32_t other = 0;
  std::thread([&] { other = lock.ReadBegin(); }).join();
  EXPECT_EQ(other, TzvCacheMutex::cmcTaken);

  // A window opened before another hold and checked after it: the lock is free, the window is not valid.
  release = true;
  ASSERT_TRUE(waitFor(left));
  holder.join();
  seen = lock.ReadBegin();
  ASSERT_NE(seen, TzvCacheMutex::cmcTaken);
  std::thread([&] {
    lock.Lock();
    lock.Unlock();
  }).join();
  EXPECT_FALSE(lock.ReadStillValid(seen)) << "a hold between the window's two reads went unseen";
  lock.ReadEnd(false);
  EXPECT_EQ(lock.ReadHits(), 1);
  ASSERT_LT(TzvClock::now(), deadline);
}

// Four readers fetch a shared file's blocks beside a writer that commits (and every fifth round rolls back) new
// versions of them, a holder that keeps each image it takes for a while, and a budget of a third of the blocks, so
// that clean images and their objects are dropped and read again all the time, while a few hot blocks stay resident
// and are served in read windows. Every read sees one committed version throughout the block with its own number,
// never one rolled back, never older than the last commit finished before it or than the reader saw before; a held
// image stays where it is, unchanged, across the commits and evictions meanwhile; windows served reads and the
// cache read blocks again. Debug builds widen every third window (zvsrReadWindowPause): a window handing out its
// image without reading the lock's word again then hands out images replaced under it by a commit (older versions
// than the reader saw). About 1 s; several under the sanitizers (long).
TEST_F(CacheConcurrentReadTest, ReadWindowsBesideACommittingWriterAHolderAndEvictionSeeOnlyWhatTheyMay) {
  constexpr uint32_t kBlocks = 48; // blocks 1 .. 47; blocks 1 .. 4 hot
  constexpr int kReaders = 4, kRounds = 1500;
  TzvMemoryBlockFile* f = OpenUnderMappedBudget(kBlocks, u"/data/windows.dat", 16);
#ifndef NDEBUG
  // Every third window of a thread lasts a while, so that the writer's commits and the evictions fall inside some.
  TzvWidenedWindows<200> widened;
#endif
  WriteVersionZero(f, kBlocks);
  std::array<std::atomic<uint32_t>, kBlocks> committed{};
  const auto deadline = TzvClock::now() + std::chrono::seconds(120);
  const int64_t windowHits = fBM->ReadWindowHits();
  const int64_t blocksRead = fBM->BlocksRead();
  std::atomic<bool> writing{true};
  TzvFaults fault;
  std::atomic<int64_t> reads{0}, holds{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (uint32_t round = 1; round <= kRounds && TzvClock::now() < deadline; ++round) {
      // A hot block and two others each round.
      WriteRound(f, round, round % 5 == 0,
                 {round % 4 + 1, (round * 7) % (kBlocks - 5) + 5, (round * 13) % (kBlocks - 5) + 5}, committed.data());
    }
    writing = false;
  });
  for (int r = 0; r < kReaders; ++r)
    threads.emplace_back([&, r] {
      std::array<uint32_t, kBlocks> seen{};
      uint32_t step = static_cast<uint32_t>(r) * 17 + 1;
      while (writing.load() && TzvClock::now() < deadline) {
        // Every block in turn, a hot one in between.
        ++step;
        const uint32_t n = step % 2 != 0 ? step / 2 % 4 + 1 : (step * 31) % (kBlocks - 1) + 1;
        ReadCommitted(f, n, committed[n].load(), seen[n], fault);
        reads.fetch_add(1, std::memory_order_relaxed);
      }
    });
  threads.emplace_back(
      [&] { HoldImagesWhile(f, writing, deadline, std::chrono::microseconds(200), 6, fault, holds); });
  for (std::thread& t : threads)
    t.join();
  CheckRunEnd(f, deadline, fault, reads.load(), holds.load(), committed.data(), kBlocks);
  EXPECT_GT(fBM->ReadWindowHits(), windowHits) << "no read was served in a window";
  EXPECT_GT(fBM->BlocksRead(), blocksRead) << "nothing was evicted and read again";
}

// A commit changes the notes of the blocks it commits only: the other blocks of the file keep their noted images, so
// a reader's next fetch of each is served in a read window as before the commit, whatever the commit's shape (plain;
// the changed block held by another reader, whose image stays; a nested level folded first; a snapshot that joined
// the file before, which keeps reading the old version; first copies that took the committed images over). The
// committed blocks read back their new versions. A commit that moved the file's epoch sent every one of those fetches
// through the lock.
TEST_F(CacheConcurrentReadTest, ACommitLeavesTheNotesOfTheFilesOtherBlocksGoodForReadWindows) {
  constexpr uint32_t kBlocks = 12; // blocks 1 .. 11; the commits change blocks 1 and 2
  enum class TzvShape { Plain, Held, Folded, Snapshot, TakenOver };
  for (const TzvShape shape : {TzvShape::Plain, TzvShape::Held, TzvShape::Folded, TzvShape::Snapshot,
                               TzvShape::TakenOver}) {
    SCOPED_TRACE(static_cast<int>(shape));
    // Another file read first makes the used list long, so that the blocks below stay in its newer half (where a
    // window serves them) across the commit's moves.
    TzvMemoryBlockFile* other = OpenDiskFile(64, u"/data/other.dat");
    for (uint32_t n = 1; n < 64; ++n)
      ReadVersion(other, nullptr, n);
    TzvMemoryBlockFile* f = OpenDiskFile(kBlocks, u"/data/notes.dat");
    WriteVersionZero(f, kBlocks);
    // That commit leaves its last block the newest of the used list, where a window serves it without counting the
    // hit: another file's commit comes after it.
    WriteVersionZero(other, 2);
    for (int pass = 0; pass < 3; ++pass)
      for (uint32_t n = 1; n < kBlocks; ++n)
        ASSERT_EQ(ReadVersion(f, nullptr, n), 0u);
    // Once warm, every read is a window's.
    int64_t windows = fBM->ReadWindowHits();
    for (uint32_t n = 3; n < kBlocks; ++n)
      ReadVersion(f, nullptr, n);
    ASSERT_EQ(fBM->ReadWindowHits() - windows, kBlocks - 3);

    std::unique_ptr<TzvTestTransaction> snapshot;
    if (shape == TzvShape::Snapshot) {
      snapshot = std::make_unique<TzvTestTransaction>(fBM.get(), true);
      ASSERT_EQ(ReadVersion(f, snapshot.get(), 1), 0u);
    }
    TzvReleaseMethod held;
    PzvBlock heldImage = shape == TzvShape::Held ? fBM->GetBlock(f, nullptr, 1, false, held) : nullptr;
    const uint32_t bulk = zvsrSetBulkChangeBlocks(shape == TzvShape::TakenOver ? 0 : 1u << 30);
    const int64_t taken = zvsrFirstCopiesTaken();
    {
      TzvTestTransaction writer(fBM.get());
      WriteVersion(f, &writer, 1, 5);
      if (shape == TzvShape::Folded) {
        // Two levels up (the second's copy moves down to the first at its commit, then folds into level 0's).
        writer.StartNested(true);
        writer.StartNested(true);
        WriteVersion(f, &writer, 1, 6);
        WriteVersion(f, &writer, 2, 6);
        writer.Commit();
        writer.Commit();
      } else {
        WriteVersion(f, &writer, 2, 6);
      }
      writer.Commit();
    }
    zvsrSetBulkChangeBlocks(bulk);
    if (shape == TzvShape::TakenOver) {
      EXPECT_GT(zvsrFirstCopiesTaken(), taken) << "no first copy took its image over";
    }

    if (heldImage != nullptr) {
      uint32_t v = 1;
      std::memcpy(&v, heldImage + zvcBlockCommonHeaderSize, 4);
      EXPECT_EQ(v, 0u) << "a held image changed under its holder";
      // Its replaced memory waits for the next pass (no window runs meanwhile), which the next locked fetch makes.
      held(heldImage);
    }
    for (int pass = 0; pass < 2; ++pass) {
      EXPECT_EQ(ReadVersion(f, nullptr, 1), shape == TzvShape::Folded ? 6u : 5u);
      EXPECT_EQ(ReadVersion(f, nullptr, 2), 6u);
    }
    windows = fBM->ReadWindowHits();
    for (uint32_t n = 3; n < kBlocks; ++n)
      EXPECT_EQ(ReadVersion(f, nullptr, n), 0u) << "block " << n;
    EXPECT_EQ(fBM->ReadWindowHits() - windows, kBlocks - 3) << "the commit cost other blocks their notes";
    if (snapshot) {
      EXPECT_EQ(ReadVersion(f, snapshot.get(), 1), 0u);
      EXPECT_EQ(ReadVersion(f, snapshot.get(), 2), 0u);
      snapshot->Commit();
    }
    for (TzvMemoryBlockFile* done : {f, other}) {
      fBM->RemoveFile(done);
      fFiles.erase(std::find_if(fFiles.begin(), fFiles.end(), [&](const auto& aFile) { return aFile.get() == done; }));
    }
  }
}

// Commits that leave the file's epoch alone, beside everything that reads the images they hand over, free or keep:
// a writer session commits rounds of changes on a file under a budget of a third of its blocks (some through nested
// levels folded into level 0, some as bulk changes whose first copies take the committed images over, some rolled
// back), while plain readers read every block through their notes, a holder keeps images across the commits, a
// snapshot reads the same versions for as long as it lives, and another session opens a file, commits, reads back and
// closes it again, round after round, so that the pages of the closed files' images come back as other images. A note
// a commit failed to clear hands out a page that holds another block or version: every read must be one committed
// version throughout with its own block number, never older than the last commit before it or than the reader saw.
// Debug builds widen every third window. About 1 s; several under the sanitizers (long).
TEST_F(CacheConcurrentReadTest, CommitsKeepingTheEpochBesideReadersAHolderASnapshotAndFilesReopened) {
  constexpr uint32_t kBlocks = 36; // blocks 1 .. 35
  constexpr uint32_t kRounds = 400;
  UseMapTempStorage(4096);
  TzvMemoryBlockFile* f = OpenUnderMappedBudget(kBlocks, u"/data/epoch.dat", kBlocks / 3);
#ifndef NDEBUG
  TzvWidenedWindows<100> widened;
#endif
  WriteVersionZero(f, kBlocks);
  std::array<std::atomic<uint32_t>, kBlocks> committed{};
  const auto deadline = TzvClock::now() + std::chrono::seconds(120);
  std::atomic<bool> writing{true};
  TzvFaults fault;
  std::atomic<int64_t> reads{0}, holds{0}, reopened{0};
  // The other session's files are made and closed by its thread alone; the fixture's list is not touched meanwhile.
  std::vector<std::unique_ptr<TzvMemoryBlockFile>> ownFiles;
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    const uint32_t bulk = zvsrSetBulkChangeBlocks(1u << 30);
    for (uint32_t round = 1; round <= kRounds && TzvClock::now() < deadline; ++round) {
      const bool rollBack = round % 7 == 0;
      const uint32_t version = rollBack ? round | cRolledBack : round;
      // Every fourth round a bulk change: its first copies take the committed images over.
      zvsrSetBulkChangeBlocks(round % 4 == 0 ? 0 : 1u << 30);
      TzvTestTransaction writer(fBM.get());
      std::vector<uint32_t> changed;
      for (uint32_t k = 0; k < 3; ++k)
        changed.push_back((round * 7 + k * 11) % (kBlocks - 1) + 1);
      // Where a nested level follows, level 0's version of the first block is one nobody may ever see.
      for (const uint32_t n : changed)
        WriteVersion(f, &writer, n, round % 3 == 0 && n == changed[0] ? version ^ 0x40000000u : version);
      if (round % 3 == 0) {
        // Two nested levels change a block level 0 changed and another; the second level's copies move down to the
        // first at its commit and fold into level 0's at the first's.
        writer.StartNested(true);
        writer.StartNested(true);
        WriteVersion(f, &writer, changed[0], version);
        const uint32_t extra = (round * 13) % (kBlocks - 1) + 1;
        WriteVersion(f, &writer, extra, version);
        writer.Commit();
        writer.Commit();
        changed.push_back(extra);
      }
      // The writer's own reads after the fold: its newest versions.
      for (const uint32_t n : changed)
        if (const uint32_t own = ReadVersion(f, &writer, n); own != version) fault("own read", n, own, version);
      if (rollBack) {
        writer.Rollback();
      } else {
        writer.Commit();
        for (const uint32_t n : changed)
          committed[n].store(round);
      }
    }
    zvsrSetBulkChangeBlocks(bulk);
    writing = false;
  });
  for (int r = 0; r < 3; ++r)
    threads.emplace_back([&, r] {
      std::array<uint32_t, kBlocks> seen{};
      uint32_t n = static_cast<uint32_t>(r) * 11 + 1;
      while (writing.load() && TzvClock::now() < deadline) {
        ReadCommitted(f, n, committed[n].load(), seen[n], fault);
        reads.fetch_add(1, std::memory_order_relaxed);
        n = n % (kBlocks - 1) + 1;
      }
    });
  threads.emplace_back(
      [&] { HoldImagesWhile(f, writing, deadline, std::chrono::microseconds(200), 8, fault, holds); });
  threads.emplace_back([&] {
    const std::array<TzvMemoryBlockFile*, 1> files{f};
    SnapshotReadsWhile(files, kBlocks, 2, [&] { return writing.load() && TzvClock::now() < deadline; },
                       [&](const char* aWhat, int, uint32_t aBlock, uint32_t aSeen, uint32_t aBound) {
                         fault(aWhat, aBlock, aSeen, aBound);
                       });
  });
  threads.emplace_back([&] {
    constexpr uint32_t kOwn = 6;
    for (uint32_t round = 1; writing.load() && TzvClock::now() < deadline; ++round) {
      auto file = std::make_unique<TzvMemoryBlockFile>(fBM.get(), u"/data/reopened.dat");
      file->PutBlock(0, zvTestHeaderImage(TzvBlockSize::zvbs4k, kOwn, 47500, 0));
      for (uint32_t n = 1; n < kOwn; ++n)
        file->PutBlock(n, zvTestBlockImage(file->BlockBytes(), n, Fill(n)));
      TzvReleaseMethod release;
      PzvBlock header = nullptr;
      bool readOnly = false;
      if (fBM->AddFile(file.get(), nullptr, {}, false, release, header, readOnly) != 0u) {
        fault("reopened file not added", 0, 0, round);
        return;
      }
      release(header);
      {
        TzvTestTransaction own(fBM.get());
        for (uint32_t n = 1; n < kOwn; ++n)
          WriteVersion(file.get(), &own, n, round);
        own.Commit();
      }
      for (int pass = 0; pass < 3; ++pass)
        for (uint32_t n = 1; n < kOwn; ++n)
          if (const uint32_t v = ReadVersion(file.get(), nullptr, n); v != round)
            fault("reopened file's block", n, v, round);
      fBM->RemoveFile(file.get());
      ownFiles.push_back(std::move(file));
      reopened.fetch_add(1, std::memory_order_relaxed);
    }
  });
  for (std::thread& t : threads)
    t.join();
  CheckRunEnd(f, deadline, fault, reads.load(), holds.load(), committed.data(), kBlocks);
  EXPECT_GT(reopened.load(), 1);
}

// The tests' format with an owner number in each block's last four bytes, checked on every verified fetch as the table
// files' format checks it; it counts its checks.
class TzvOwnerFormat final : public TzvTestHeaderFactory {
public:
  using TzvTestHeaderFactory::TzvTestHeaderFactory;
  void VerifyID(PzvBlock aBlock, TzvBlockNumber aBlockNum, int32_t aID) override {
    Checks.fetch_add(1, std::memory_order_relaxed);
    TzvTestHeaderFactory::VerifyID(aBlock, aBlockNum, aID);
    if (aID != 0 && OwnerOf(aBlock, bfhafFile) != aID) throw EzvFileHeaderAccessException(zvrcCorruptFile);
  }
  static int32_t OwnerOf(const uint8_t* aImage, const TzvBaseFile* aFile) {
    int32_t owner = 0;
    std::memcpy(&owner, aImage + aFile->PhysicalBlockSize() - 4, 4);
    return owner;
  }
  std::atomic<int64_t> Checks{0};
};

class CacheOwnerNoteTest : public CacheConcurrentReadTest {
protected:
  // aFile checked by the owner format from now on.
  TzvOwnerFormat* UseOwnerFormat(TzvBaseFile* aFile) {
    std::vector<uint8_t> header = zvReadBlockCopy(fBM.get(), aFile, nullptr, 0);
    auto* format = new TzvOwnerFormat(TzvBlockSignature{}, header.data(), aFile);
    delete aFile->fiHeaderAccessFactory;
    aFile->fiHeaderAccessFactory = format;
    return format;
  }
  // Writes aVersion into block aNumber as WriteVersion does, and aOwner into its last four bytes.
  void WriteOwned(TzvBaseFile* aFile, TzvBaseTransaction* aTrans, TzvBlockNumber aNumber, uint32_t aVersion,
                  int32_t aOwner) {
    WriteVersion(aFile, aTrans, aNumber, aVersion);
    TzvReleaseMethod release;
    PzvBlock image = fBM->GetBlock(aFile, aTrans, aNumber, true, release);
    std::memcpy(image + aFile->PhysicalBlockSize() - 4, &aOwner, 4);
    release(image);
  }
  // A verified read of block aNumber for aOwner: the owner and version the image handed out carries (kTorn for a
  // version not one throughout or a block that is not its own), or nothing when the fetch refused the block.
  struct TzvOwned {
    bool Refused = true;
    int32_t Owner = 0;
    uint32_t Version = kTorn;
  };
  TzvOwned ReadOwned(TzvBlockAccess& aAccess, TzvBaseTransaction* aTrans, TzvBlockNumber aNumber, int32_t aOwner) {
    TzvOwned read;
    TzvReleaseMethod release;
    PzvBlock image = nullptr;
    try {
      image = aAccess.GetBlock(aTrans, aNumber, aOwner, false, release);
    } catch (const EzvFileHeaderAccessException&) {
      return read;
    }
    const uint32_t size = aAccess.baFile->PhysicalBlockSize();
    read.Refused = false;
    read.Owner = TzvOwnerFormat::OwnerOf(image, aAccess.baFile);
    std::memcpy(&read.Version, image + zvcBlockCommonHeaderSize, 4);
    bool whole = zvBlockThisBlock(image) == aNumber;
    for (uint32_t at = zvcBlockCommonHeaderSize; whole && at + 4 <= size - 4; at += 4)
      whole = std::memcmp(image + at, &read.Version, 4) == 0;
    if (!whole) read.Version = kTorn;
    release(image);
    return read;
  }
};

// A verified fetch served by a read window answers from the note of the image it verified before for the same owner,
// without reading the image's owner number again; the note answers for that owner and that image only: another owner,
// a committed change of the block (also one that a reader held across), an owner beyond the note's bits and block 0
// are checked every time, and a refused fetch leaves nothing held. Without the notes every fetch is checked.
TEST_F(CacheOwnerNoteTest, AVerifiedOwnerIsNotedWithItsImageAndAnswersForNothingElse) {
  constexpr uint32_t kBlocks = 8; // blocks 1 .. 7; block 7 has an owner beyond the note's bits
  constexpr int32_t kOwner = 7, kOther = 9, kLarge = 5000;
  // Another file read first makes the used list long, so that the blocks below stay in its newer half (where a window
  // serves them).
  TzvMemoryBlockFile* other = OpenDiskFile(64, u"/data/other.dat");
  for (uint32_t n = 1; n < 64; ++n)
    ReadVersion(other, nullptr, n);
  TzvMemoryBlockFile* f = OpenDiskFile(kBlocks, u"/data/owned.dat");
  TzvOwnerFormat* format = UseOwnerFormat(f);
  {
    TzvTestTransaction setup(fBM.get());
    for (uint32_t n = 1; n < kBlocks; ++n)
      WriteOwned(f, &setup, n, 0, n == 7 ? kLarge : kOwner);
    setup.Commit();
  }
  TzvBlockAccess access(f, nullptr, u"owned", 0);
  auto ownerOf = [&](uint32_t aBlock) { return aBlock == 7 ? kLarge : kOwner; };
  for (int pass = 0; pass < 3; ++pass)
    for (uint32_t n = 1; n < kBlocks; ++n)
      ASSERT_EQ(ReadOwned(access, nullptr, n, ownerOf(n)).Owner, ownerOf(n));
  int64_t checks = format->Checks.load();
  for (uint32_t n = 1; n < 7; ++n)
    EXPECT_EQ(ReadOwned(access, nullptr, n, kOwner).Version, 0u);
  EXPECT_EQ(format->Checks.load(), checks) << "the noted owners were checked again";
  // Checked every time: an owner beyond the note's bits, block 0, another owner (refused, nothing held).
  for (int pass = 0; pass < 2; ++pass) {
    checks = format->Checks.load();
    EXPECT_EQ(ReadOwned(access, nullptr, 7, kLarge).Owner, kLarge);
    TzvReleaseMethod release;
    PzvBlock header = access.GetBlock(nullptr, 0, 0, false, release);
    release(header);
    EXPECT_TRUE(ReadOwned(access, nullptr, 1, kOther).Refused);
    EXPECT_EQ(format->Checks.load(), checks + 3);
  }
  fBM->Lock();
  EXPECT_EQ(fBM->bmFindBlock(f, 1)->robRefCount, 0);
  fBM->Unlock();
  // Another session gives blocks 1 and 2 another owner, while a reader holds block 2's verified image.
  TzvReleaseMethod held;
  PzvBlock heldImage = access.GetBlock(nullptr, 2, kOwner, false, held);
  {
    TzvTestTransaction writer(fBM.get());
    WriteOwned(f, &writer, 1, 1, kOther);
    WriteOwned(f, &writer, 2, 1, kOther);
    writer.Commit();
  }
  EXPECT_EQ(TzvOwnerFormat::OwnerOf(heldImage, f), kOwner);
  held(heldImage);
  for (int pass = 0; pass < 3; ++pass)
    for (const uint32_t n : {1u, 2u}) {
      EXPECT_TRUE(ReadOwned(access, nullptr, n, kOwner).Refused) << "block " << n;
      const TzvOwned read = ReadOwned(access, nullptr, n, kOther);
      EXPECT_FALSE(read.Refused);
      EXPECT_EQ(read.Owner, kOther);
      EXPECT_EQ(read.Version, 1u);
    }
}

// Verified reads by sessions beside a session that commits blocks with another owner (two owners in turn), under a
// budget of a third of the blocks, so that images are evicted, read again and replaced while their notes carry owners:
// every image a verified fetch hands out carries the owner it asked for, is whole and committed, and never older than
// the last commit before the read. Both answers happen (the owner asked for is either one). Debug builds widen every
// third window. About 1 s; several under the sanitizers.
TEST_F(CacheOwnerNoteTest, EveryImageAVerifiedFetchHandsOutCarriesTheOwnerItAskedFor) {
  constexpr uint32_t kBlocks = 30;
  constexpr uint32_t kRounds = 600;
  UseMapTempStorage(4096);
  TzvMemoryBlockFile* f = OpenUnderMappedBudget(kBlocks, u"/data/owners.dat", kBlocks / 3);
  UseOwnerFormat(f);
  auto ownerOf = [](uint32_t aVersion) { return aVersion % 2 == 0 ? 5 : 6; };
  {
    TzvTestTransaction setup(fBM.get());
    for (uint32_t n = 1; n < kBlocks; ++n)
      WriteOwned(f, &setup, n, 0, ownerOf(0));
    setup.Commit();
  }
#ifndef NDEBUG
  TzvWidenedWindows<100> widened;
#endif
  std::array<std::atomic<uint32_t>, kBlocks> committed{};
  const auto deadline = TzvClock::now() + std::chrono::seconds(120);
  std::atomic<bool> writing{true};
  std::atomic<int64_t> answered{0}, refused{0};
  TzvFaults fault;
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (uint32_t round = 1; round <= kRounds && TzvClock::now() < deadline; ++round) {
      TzvTestTransaction writer(fBM.get());
      const uint32_t a = round % (kBlocks - 1) + 1, b = (round * 7) % (kBlocks - 1) + 1;
      for (const uint32_t n : {a, b})
        WriteOwned(f, &writer, n, round, ownerOf(round));
      if (round % 9 == 0) {
        writer.Rollback();
      } else {
        writer.Commit();
        for (const uint32_t n : {a, b})
          committed[n].store(round);
      }
    }
    writing = false;
  });
  for (int r = 0; r < 3; ++r)
    threads.emplace_back([&, r] {
      TzvBlockAccess access(f, nullptr, u"owners", 0);
      std::array<uint32_t, kBlocks> seen{};
      uint32_t step = static_cast<uint32_t>(r) * 5;
      while (writing.load() && TzvClock::now() < deadline) {
        ++step;
        const uint32_t n = step % (kBlocks - 1) + 1;
        const int32_t asked = (step / kBlocks + static_cast<uint32_t>(r)) % 2 == 0 ? 5 : 6;
        const uint32_t floor = committed[n].load();
        const TzvOwned read = ReadOwned(access, nullptr, n, asked);
        if (read.Refused) {
          refused.fetch_add(1, std::memory_order_relaxed);
          continue;
        }
        answered.fetch_add(1, std::memory_order_relaxed);
        if (read.Owner != asked) fault("an image of another owner", n, static_cast<uint32_t>(read.Owner), asked);
        if (read.Version == kTorn || ownerOf(read.Version) != read.Owner)
          fault("torn or mixed image", n, read.Version, 0);
        else if (read.Version < floor || read.Version < seen[n])
          fault("older image", n, read.Version, std::max(floor, seen[n]));
        else
          seen[n] = read.Version;
      }
    });
  for (std::thread& t : threads)
    t.join();
  ASSERT_LT(TzvClock::now(), deadline) << "the threads did not finish in time";
  EXPECT_EQ(fault.Count.load(), 0);
  EXPECT_GT(answered.load(), 0);
  EXPECT_GT(refused.load(), 0);
}

// Two writer sessions, each on a file of its own, change blocks and then read and rewrite them again and again in the
// same level, where the fetches take their own copies in read windows; a nested level rewrites one of them (its first
// change copies or saves, its later ones are window fetches again) and rolls back or folds down; every fifth
// transaction rolls back. Beside them plain readers and a snapshot read both files, and one file lives under a budget
// of a third of its blocks with a temporary storage, so that the writers' copies spill and come back (their noted
// images go stale) while the windows run. Every own read sees the writer's newest version at its level, also right
// after a nested level rolled back over it; nobody else sees a version before its commit; a snapshot's versions stay.
// Debug builds widen every third window and count the writers' windows: without the own-copy windows there are none,
// and a write window that took a lower level's copy leaves the rolled-back version behind. The deadline bounds the run,
// not its outcome: on a loaded machine the writers may stop before their last rounds, and whatever rounds ran are
// checked as well, as long as each writer got through every kind of round (kMinRounds: rolled back or committed, with
// the nested level rolled back or folded).
#ifndef NDEBUG
thread_local int64_t tWindows = 0;
#endif
TEST_F(CacheConcurrentReadTest, OwnCopiesFetchedInWindowsBesideSessionsSnapshotsAndSpillsStayTheirLevels) {
  constexpr uint32_t kBlocks = 24; // blocks 1 .. 23 of each file
  constexpr int kFiles = 2, kRounds = 200, kReaders = 2;
  constexpr uint32_t kMinRounds = 8;
  const std::array<TzvMemoryBlockFile*, kFiles> files = SpillingAndResidentFiles(kBlocks, 8);
  for (TzvMemoryBlockFile* f : files)
    WriteVersionZero(f, kBlocks);
#ifndef NDEBUG
  struct TzvCounted {
    TzvCounted() {
      zvsrReadWindowPause = [] {
        if (++tWindows % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
      };
    }
    ~TzvCounted() { zvsrReadWindowPause = nullptr; }
  } counted;
#endif
  std::array<std::array<std::atomic<uint32_t>, kBlocks>, kFiles> committed{};
  const auto deadline = TzvClock::now() + std::chrono::seconds(120);
  std::atomic<int> writersLeft{kFiles};
  std::atomic<int64_t> writerWindows{0};
  std::array<std::atomic<uint32_t>, kFiles> roundsDone{};
  TzvFaults fault;
  // One writer transaction of round aRound on file aW. Versions: the round above the low byte, the step within the
  // round in it; marked when a rollback drops it.
  const auto writerRound = [&](size_t aW, uint32_t aRound) {
    TzvMemoryBlockFile* f = files[aW];
    const uint32_t round = aRound;
    const bool rollBack = round % 4 == 0;
    const uint32_t base = round << 8 | (rollBack ? cRolledBack : 0u);
    TzvTestTransaction writer(fBM.get());
    std::array<uint32_t, 3> changed{};
    for (uint32_t k = 0; k < changed.size(); ++k)
      changed[k] = (round * 5 + k * 7) % (kBlocks - 1) + 1;
    std::map<uint32_t, uint32_t> mine; // block -> the version the writer wrote last at level 0
    for (uint32_t step = 0; step < 4; ++step)
      for (const uint32_t n : changed) {
        WriteVersion(f, &writer, n, base | step);
        mine[n] = base | step;
        if (const uint32_t own = ReadVersion(f, &writer, n); own != mine[n]) fault("own read", n, own, mine[n]);
#ifndef NDEBUG
        const int64_t ownWindows = tWindows; // the committed image's window below is not an own copy's
#endif
        if (const uint32_t other = ReadVersion(f, nullptr, n); other == kTorn || other >= round << 8)
          fault("uncommitted change seen", n, other, round << 8);
#ifndef NDEBUG
        tWindows = ownWindows;
#endif
      }
    // A nested level: its first change of the block copies it or saves it, the later ones are window fetches.
    const uint32_t extra = changed[round % changed.size()];
    const bool nestedBack = round % 2 == 0;
    const uint32_t nested = base | (nestedBack ? cRolledBack : 0u);
    writer.StartNested(true);
    for (uint32_t step = 0x10; step < 0x14; ++step) {
      WriteVersion(f, &writer, extra, nested | step);
      if (const uint32_t own = ReadVersion(f, &writer, extra); own != (nested | step))
        fault("own read in the nested level", extra, own, nested | step);
    }
    if (nestedBack) {
      writer.Rollback();
    } else {
      writer.Commit();
      mine[extra] = base | 0x13;
    }
    for (const auto& [n, version] : mine)
      if (const uint32_t own = ReadVersion(f, &writer, n); own != version)
        fault(nestedBack ? "own read after the nested rollback" : "own read after the nested fold", n, own, version);
    if (rollBack) {
      writer.Rollback();
    } else {
      writer.Commit();
      for (const auto& [n, version] : mine)
        committed[aW][n].store(version);
    }
  };
  std::vector<std::thread> threads;
  for (size_t w = 0; w < kFiles; ++w)
    threads.emplace_back([&, w] {
      for (uint32_t round = 1; round <= kRounds && TzvClock::now() < deadline; ++round) {
        writerRound(w, round);
        roundsDone[w].store(round);
      }
#ifndef NDEBUG
      writerWindows.fetch_add(tWindows);
#endif
      writersLeft.fetch_sub(1);
    });
  ReadBesideWriters(threads, files, committed, writersLeft, deadline, kReaders, 5, fault);
  for (size_t w = 0; w < kFiles; ++w)
    ASSERT_GE(roundsDone[w].load(), kMinRounds) << "writer " << w << " did not get through its first rounds in time";
#ifndef NDEBUG
  EXPECT_GT(writerWindows.load(), 0) << "no fetch of an own copy was served in a window";
#endif
  for (int w = 0; w < kFiles; ++w)
    for (uint32_t n = 1; n < kBlocks; ++n)
      EXPECT_EQ(ReadVersion(files[static_cast<size_t>(w)], nullptr, n), committed[static_cast<size_t>(w)][n].load())
          << "file " << w << " block " << n;
}

// Two writer sessions change a few hot blocks of their own file again and again in each transaction, so that the
// blocks are held for their writes (TzvBaseTransaction::btHeldCopies) and later writes take them without a window;
// each round a nested level changes two of them and rolls back or folds, and the writer goes on writing at its own
// level after it. Beside them two plain readers pass over both files, together larger than the budget (images are
// evicted and read again throughout), and a snapshot reads them twice per transaction. A writer reads its newest
// version at every step, after a nested rollback exactly the version its own level had, after a fold the nested one;
// others see committed versions only, whole, never older than before; snapshots stay stable; a finished transaction
// holds nothing. It fails when a held block is written at a nested level (the rollback keeps the nested version) or
// when a hold outlives its level's end.
TEST_F(CacheConcurrentReadTest, HeldCopiesWrittenBesideSessionsSnapshotsNestedLevelsAndEvictionKeepEveryVersion) {
  constexpr uint32_t kBlocks = 100; // blocks 1 .. 99 of each file; its writer changes blocks 1, 3, 5, 7
  constexpr int kFiles = 2, kRounds = 150, kReaders = 2;
  UseMapTempStorage(4096);
  // Under a budget of 128 pages: the holds of all transactions stay within 8 blocks.
  const std::array<TzvMemoryBlockFile*, kFiles> files = {OpenUnderMappedBudget(kBlocks, u"/data/held1.dat", 128),
                                                        OpenUnderMappedBudget(kBlocks, u"/data/held2.dat", 128)};
  for (TzvMemoryBlockFile* f : files)
    WriteVersionZero(f, kBlocks);
  std::array<std::array<std::atomic<uint32_t>, kBlocks>, kFiles> committed{};
  const auto deadline = TzvClock::now() + std::chrono::seconds(120);
  std::atomic<int> writersLeft{kFiles};
  std::atomic<int64_t> roundsHolding{0};
  TzvFaults fault;
  const auto writerRound = [&](size_t aW, uint32_t aRound) {
    TzvMemoryBlockFile* f = files[aW];
    const bool rollBack = aRound % 4 == 0;
    const uint32_t base = aRound << 8 | (rollBack ? cRolledBack : 0u);
    const std::array<uint32_t, 4> hot = {1, 3, 5, 7};
    TzvTestTransaction writer(fBM.get());
    std::map<uint32_t, uint32_t> mine; // block -> the version of the writer's own level
    const auto writeSteps = [&](uint32_t aFrom, uint32_t aTo) {
      for (uint32_t step = aFrom; step < aTo; ++step)
        for (const uint32_t n : hot) {
          WriteVersion(f, &writer, n, base | step);
          mine[n] = base | step;
          if (const uint32_t own = ReadVersion(f, &writer, n); own != mine[n]) fault("own read", n, own, mine[n]);
          if (const uint32_t other = ReadVersion(f, nullptr, n); other == kTorn || other >= aRound << 8)
            fault("uncommitted change seen", n, other, aRound << 8);
        }
    };
    writeSteps(0, 6);
    if (writer.btHeldCount != 0) roundsHolding.fetch_add(1);
    // A nested level changes two held blocks, each more than once.
    const bool nestedBack = aRound % 2 == 0;
    const uint32_t nested = base | (nestedBack ? cRolledBack : 0u);
    const std::array<uint32_t, 2> changed = {hot[aRound % 4], hot[(aRound + 1) % 4]};
    writer.StartNested(aRound % 3 == 0);
    for (uint32_t step = 0x10; step < 0x13; ++step)
      for (const uint32_t n : changed) {
        WriteVersion(f, &writer, n, nested | step);
        if (const uint32_t own = ReadVersion(f, &writer, n); own != (nested | step))
          fault("own read in the nested level", n, own, nested | step);
      }
    if (nestedBack) {
      writer.Rollback();
    } else {
      writer.Commit();
      for (const uint32_t n : changed)
        mine[n] = nested | 0x12;
    }
    for (const auto& [n, version] : mine)
      if (const uint32_t own = ReadVersion(f, &writer, n); own != version)
        fault(nestedBack ? "own read after the nested rollback" : "own read after the nested fold", n, own, version);
    writeSteps(0x20, 0x23);
    if (rollBack) {
      writer.Rollback();
    } else {
      writer.Commit();
      for (const auto& [n, version] : mine)
        committed[aW][n].store(version);
    }
    if (writer.btHeldCount != 0) fault("blocks held after the transaction's end", 0, writer.btHeldCount, 0);
  };
  std::vector<std::thread> threads;
  for (size_t w = 0; w < kFiles; ++w)
    threads.emplace_back([&, w] {
      for (uint32_t round = 1; round <= kRounds && TzvClock::now() < deadline; ++round)
        writerRound(w, round);
      writersLeft.fetch_sub(1);
    });
  ReadBesideWriters(threads, files, committed, writersLeft, deadline, kReaders, 37, fault);
  ASSERT_LT(TzvClock::now(), deadline) << "the threads did not finish in time";
  EXPECT_GT(roundsHolding.load(), 0) << "no writer held a block";
  EXPECT_EQ(fBM->HeldCopies(), 0);
  for (size_t w = 0; w < kFiles; ++w)
    for (uint32_t n = 1; n < kBlocks; ++n)
      EXPECT_EQ(ReadVersion(files[w], nullptr, n), committed[w][n].load()) << "file " << w << " block " << n;
}

// Two snapshot sessions read a file again and again beside a writer session that commits (every fourth round rolls
// back) new versions of a hot block and two others between short pauses, under a budget of half the blocks, so that
// images are evicted and read again. A snapshot that no commit has kept an old image for yet is served in read
// windows; each sees every block whole, never a rolled-back version, none older than the last commit finished before
// its first read and none from a round that started after it, and the same version on every read. Debug builds widen
// every third window and count the snapshots' windows: without the snapshot's windows there are none; a window that
// does not read its transaction's block links, or reads them before it opens, hands out a commit made after the
// snapshot's first read. About 1 s; several under the sanitizers.
#ifndef NDEBUG
thread_local bool tSnapshotThread = false;
std::atomic<int64_t> gSnapshotWindows{0};
#endif
TEST_F(CacheConcurrentReadTest, SnapshotsReadInWindowsKeepTheirVersionBesideACommittingSessionUnderEviction) {
  constexpr uint32_t kBlocks = 24; // blocks 1 .. 23; blocks 1 .. 3 hot
  constexpr int kSnapshots = 2, kRounds = 300;
  TzvMemoryBlockFile* f = OpenUnderMappedBudget(kBlocks, u"/data/snapshots.dat", kBlocks / 2);
  WriteVersionZero(f, kBlocks);
#ifndef NDEBUG
  gSnapshotWindows = 0;
  struct TzvCounted {
    TzvCounted() {
      zvsrReadWindowPause = [] {
        static thread_local uint32_t windows = 0;
        if (tSnapshotThread) gSnapshotWindows.fetch_add(1, std::memory_order_relaxed);
        if (++windows % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(150));
      };
    }
    ~TzvCounted() { zvsrReadWindowPause = nullptr; }
  } counted;
#endif
  std::array<std::atomic<uint32_t>, kBlocks> committed{};
  std::atomic<uint32_t> started{0}; // the round the writer began last
  const auto deadline = TzvClock::now() + std::chrono::seconds(120);
  std::atomic<bool> writing{true};
  std::atomic<int64_t> snapshots{0};
  TzvFaults fault;
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (uint32_t round = 1; round <= kRounds && TzvClock::now() < deadline; ++round) {
      started.store(round);
      WriteRound(f, round, round % 4 == 0,
                 {round % 3 + 1, (round * 7) % (kBlocks - 4) + 4, (round * 11) % (kBlocks - 4) + 4}, committed.data());
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    writing = false;
  });
  for (int r = 0; r < kSnapshots; ++r)
    threads.emplace_back([&, r] {
#ifndef NDEBUG
      tSnapshotThread = true;
#endif
      while (writing.load() && TzvClock::now() < deadline) {
        std::array<uint32_t, kBlocks> floor{};
        std::array<int64_t, kBlocks> first;
        first.fill(-1);
        for (uint32_t n = 1; n < kBlocks; ++n)
          floor[n] = committed[n].load();
        TzvTestTransaction snapshot(fBM.get(), true);
        uint32_t latest = 0; // the last round that may have committed before the first read
        // The hot blocks many times, every block now and then; the first read joins the file.
        for (uint32_t step = 0; step < 64; ++step) {
          const uint32_t n = step % 4 != 3 ? step % 3 + 1 : (step * 5 + static_cast<uint32_t>(r)) % (kBlocks - 1) + 1;
          const uint32_t v = ReadVersion(f, &snapshot, n);
          if (step == 0) latest = started.load();
          if (v == kTorn || (v & cRolledBack) != 0) {
            fault("snapshot: torn or rolled-back image", n, v, 0);
          } else if (v < floor[n]) {
            fault("snapshot: older than a commit before it", n, v, floor[n]);
          } else if (v > latest) {
            fault("snapshot: a commit that started after its first read", n, v, latest);
          } else if (first[n] < 0) {
            first[n] = v;
          } else if (first[n] != v) {
            fault("snapshot changed", n, v, static_cast<uint32_t>(first[n]));
          }
        }
        snapshot.Commit();
        snapshots.fetch_add(1, std::memory_order_relaxed);
      }
    });
  for (std::thread& t : threads)
    t.join();
  ASSERT_LT(TzvClock::now(), deadline) << "the threads did not finish in time";
  EXPECT_EQ(fault.Count.load(), 0);
  EXPECT_GT(snapshots.load(), 0);
#ifndef NDEBUG
  EXPECT_GT(gSnapshotWindows.load(), 0) << "no snapshot read was served in a window";
#endif
  for (uint32_t n = 1; n < kBlocks; ++n)
    EXPECT_EQ(ReadVersion(f, nullptr, n), committed[n].load()) << "block " << n;
}
} // namespace

namespace {

// Session threads, each with result tables of its own (temporary files only it uses), rewrite, commit or roll back
// and read back those tables beside one shared table that every thread reads, under a mapped budget far below what
// they hold together, so that committed and private images of the temporary files spill to the temporary storage and
// reload, and the shared table's clean images are dropped and read again, all the time. The files take more epoch
// slots than there are, so that some share a slot and others do not: a note whose slot's epoch a move of its memory
// failed to change would hand out memory that now holds another image. Every read sees exactly the version last
// committed (or, inside the transaction, last written) for the block, and the cache's count of mapped images and
// charged bookkeeping stays within its budget, plus the images the threads hold and the growth a failed pass's
// back-off allows. About 1 s; 5-11 s under the sanitizers on a loaded machine (long).
TEST_F(CacheConcurrentReadTest, SessionsOwnResultTablesBesideASharedTableUnderEvictionReadBackRight) {
  constexpr int kSessions = 4, kFilesEach = 17, kRounds = 40;
  constexpr uint32_t kBlocks = 24;       // blocks 1 .. 24 of each result table
  constexpr uint32_t kSharedBlocks = 40; // blocks 1 .. 39 of the shared table
  constexpr int32_t kBudgetPages = 64;
  static_assert(kSessions * kFilesEach + 1 > int(zvcCacheEpochSlots), "some files must share a slot");
  UseMapTempStorage(1000000);
  TzvMemoryBlockFile* shared = OpenUnderMappedBudget(kSharedBlocks, u"/data/shared.dat", kBudgetPages);
  {
    TzvTestTransaction setup(fBM.get());
    for (uint32_t n = 1; n < kSharedBlocks; ++n)
      WriteVersion(shared, &setup, n, 0x5000 + n);
    setup.Commit();
  }
  std::array<std::array<TzvMemoryBlockFile*, kFilesEach>, kSessions> tables{};
  for (int s = 0; s < kSessions; ++s)
    for (int j = 0; j < kFilesEach; ++j) {
      TzvMemoryBlockFile* f = NewTemporaryFile();
      Register(f);
      tables[static_cast<size_t>(s)][static_cast<size_t>(j)] = f;
    }
  fBM->Lock();
  const int64_t growth = int64_t(fBM->bmBackOffGrowth(zvTier(TzvCacheBlockState::cbsMapped))) * 4096;
  fBM->Unlock();
  // Each thread holds at most one image at a time.
  const int64_t bound = int64_t(kBudgetPages) * 4096 + kSessions * 4096 + growth;
  auto cacheCount = [&] {
    fBM->Lock();
    const int64_t images = int64_t(fBM->bmUsedPages(TzvCacheBlockState::cbsMapped)) * 4096;
    const int64_t charged = std::max<int64_t>(fBM->BookkeepingBytes() - TzvBufferManager::bmcBookkeepingFree, 0);
    fBM->Unlock();
    return images + charged;
  };
  const auto deadline = TzvClock::now() + std::chrono::seconds(120);
  std::atomic<int> faults{0};
  std::atomic<int64_t> most{0};
  auto fault = [&](const char* aWhat, int aSession, int aFile, uint32_t aBlock, uint32_t aSeen, uint32_t aWant) {
    if (faults.fetch_add(1) < 10)
      ADD_FAILURE() << aWhat << ": session " << aSession << " file " << aFile << " block " << aBlock << " saw "
                    << std::hex << aSeen << ", wanted " << aWant;
  };
  auto readShared = [&](int aSession, uint32_t aBlock) {
    const uint32_t n = aBlock % (kSharedBlocks - 1) + 1;
    if (const uint32_t v = ReadVersion(shared, nullptr, n); v != 0x5000 + n) fault("shared", aSession, -1, n, v, 0x5000 + n);
  };

  std::vector<std::thread> threads;
  for (int s = 0; s < kSessions; ++s)
    threads.emplace_back([&, s] {
      auto& mine = tables[static_cast<size_t>(s)];
      std::array<uint32_t, kFilesEach> committed{}; // 0: never written (blocks read as zeros)
      for (int round = 1; round <= kRounds && TzvClock::now() < deadline; ++round) {
        const int j = (round * 5 + s) % kFilesEach;
        TzvMemoryBlockFile* f = mine[static_cast<size_t>(j)];
        const auto version = static_cast<uint32_t>((s + 1) << 16 | round);
        const bool rollBack = round % 4 == 0;
        {
          TzvTestTransaction trans(fBM.get());
          for (uint32_t n = 1; n <= kBlocks; ++n) {
            WriteVersion(f, &trans, n, version);
            readShared(s, n + static_cast<uint32_t>(round));
          }
          if (round % 3 == 0) {
            // A nested level rewrites half of the table and rolls back into the level below.
            trans.StartNested(true);
            for (uint32_t n = 1; n <= kBlocks; n += 2)
              WriteVersion(f, &trans, n, version | 0x8000);
            trans.Rollback();
          }
          for (uint32_t n = 1; n <= kBlocks; ++n)
            if (const uint32_t v = ReadVersion(f, &trans, n); v != version) fault("own change", s, j, n, v, version);
          if (rollBack) {
            trans.Rollback();
          } else {
            trans.Commit();
            committed[static_cast<size_t>(j)] = version;
          }
        }
        // The table just ended and another one of this session's, read back committed.
        for (const int k : {j, (j + 7) % kFilesEach}) {
          const uint32_t want = committed[static_cast<size_t>(k)];
          for (uint32_t n = 1; n <= kBlocks && want != 0; ++n) {
            if (const uint32_t v = ReadVersion(mine[static_cast<size_t>(k)], nullptr, n); v != want)
              fault("committed", s, k, n, v, want);
            readShared(s, n * 3 + static_cast<uint32_t>(s));
          }
        }
        const int64_t count = cacheCount();
        int64_t seen = most.load();
        while (count > seen && !most.compare_exchange_weak(seen, count)) {
        }
      }
    });
  for (std::thread& t : threads)
    t.join();
  ASSERT_LT(TzvClock::now(), deadline) << "the threads did not finish in time";
  EXPECT_EQ(faults.load(), 0);
  EXPECT_LE(most.load(), bound) << "the cache's count beyond its budget";
  EXPECT_GT(fBM->BlocksRead(), int64_t{kSharedBlocks}) << "the shared table's images were never read again";
}

} // namespace
