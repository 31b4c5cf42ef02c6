#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "zvllSyncPortal.h"
#include "zvllSysUtils.h"

#include "zvllBlockedThread.h"

namespace {

constexpr int32_t kFree = TzvInternalReadWritePortal::zvPortalFree;

// A thread that records its kernel id and then runs a body.
struct Worker {
  std::atomic<uint32_t> tid{0};
  std::thread thread;
  template <class F> explicit Worker(F aBody) {
    thread = std::thread([this, aBody] {
      tid = zvplCurrentThreadId();
      aBody();
    });
  }
  void Join() { thread.join(); }
};

} // namespace

TEST(PortalProtocol, WriterReadsLeaveTheCounterAlone) {
  TzvInternalReadWritePortal portal;
  EXPECT_EQ(kFree, portal.PortalCount());
  EXPECT_TRUE(portal.BeginWrite());
  EXPECT_EQ(0, portal.PortalCount());
  EXPECT_EQ(zvplCurrentThreadId(), portal.WriterID());
  portal.BeginRead();
  portal.BeginRead();
  EXPECT_EQ(0, portal.PortalCount());
  EXPECT_TRUE(portal.BeginWrite()); // nested write: always true
  portal.EndWrite();
  portal.EndRead();
  portal.EndRead();
  EXPECT_EQ(0, portal.PortalCount());
  portal.EndWrite();
  EXPECT_EQ(kFree, portal.PortalCount());
  EXPECT_EQ(0u, portal.WriterID());
  EXPECT_EQ(1u, portal.Generation()); // only the outermost entry counts
}

TEST(PortalProtocol, NestedReadsTakeOneUnit) {
  TzvInternalReadWritePortal portal;
  portal.BeginRead();
  portal.BeginRead();
  EXPECT_EQ(kFree - 1, portal.PortalCount());
  std::thread([&] {
    portal.BeginRead();
    EXPECT_EQ(kFree - 2, portal.PortalCount());
    portal.EndRead();
  }).join();
  portal.EndRead();
  EXPECT_EQ(kFree - 1, portal.PortalCount());
  portal.EndRead();
  EXPECT_EQ(kFree, portal.PortalCount());
}

TEST(PortalProtocol, ReaderUpgradesAndStillHoldsItsRead) {
  TzvInternalReadWritePortal portal;
  portal.BeginRead();
  EXPECT_TRUE(portal.BeginWrite());
  EXPECT_EQ(-1, portal.PortalCount()); // the writer's 65535 plus the read unit it took back
  portal.EndWrite();
  EXPECT_EQ(kFree - 1, portal.PortalCount());

  // The read is still held: a writer from another thread waits until it ends.
  std::atomic<bool> writerIn{false};
  Worker writer([&] {
    portal.BeginWrite();
    writerIn = true;
    portal.EndWrite();
  });
  zvTestWaitUntilBlocked(writer.tid);
  EXPECT_FALSE(writerIn.load());
  portal.EndRead();
  writer.Join();
  EXPECT_TRUE(writerIn.load());
  EXPECT_EQ(kFree, portal.PortalCount());
}

// A thread waits to write while this thread holds a read; this thread then writes first. The waiting thread
// gets in afterwards and learns from the false result that another writer was inside meanwhile. The waiter is
// once a plain writer and once an upgrading reader (which keeps its read after its write).
TEST(PortalProtocol, WriterOvertakenWhileWaitingGetsFalse) {
  for (const bool waiterReads : {false, true}) {
    SCOPED_TRACE(waiterReads ? "upgrading reader waits" : "plain writer waits");
    TzvInternalReadWritePortal portal;
    portal.BeginRead();
    std::atomic<int> waiterResult{-1};
    std::atomic<int32_t> countAfterWaiterWrite{0};
    Worker waiter([&] {
      if (waiterReads) portal.BeginRead();
      waiterResult = portal.BeginWrite() ? 1 : 0;
      portal.EndWrite();
      countAfterWaiterWrite = portal.PortalCount();
      if (waiterReads) portal.EndRead();
    });
    zvTestWaitUntilBlocked(waiter.tid);
    EXPECT_TRUE(portal.WriterPending());
    EXPECT_TRUE(portal.BeginWrite()); // this thread's upgrade overtakes the waiting writer
    EXPECT_EQ(-1, waiterResult.load());
    portal.EndWrite();
    portal.EndRead();
    waiter.Join();
    EXPECT_EQ(0, waiterResult.load());
    EXPECT_EQ(waiterReads ? kFree - 1 : kFree, countAfterWaiterWrite.load());
    EXPECT_EQ(kFree, portal.PortalCount());
    EXPECT_EQ(2u, portal.Generation());
  }
}

TEST(PortalProtocol, WaitingWriterBlocksOutsideReadersButNotNestedReads) {
  TzvInternalReadWritePortal portal;
  std::atomic<int> order{0};
  std::atomic<int> writerAt{0}, readerAt{0};
  portal.BeginRead();
  Worker writer([&] {
    portal.BeginWrite();
    writerAt = ++order;
    portal.EndWrite();
  });
  zvTestWaitUntilBlocked(writer.tid);

  // Nested read of a thread already inside goes on.
  portal.BeginRead();
  portal.EndRead();

  Worker reader([&] {
    portal.BeginRead();
    readerAt = ++order;
    portal.EndRead();
  });
  zvTestWaitUntilBlocked(reader.tid);
  EXPECT_EQ(0, readerAt.load());
  EXPECT_EQ(0, writerAt.load());

  portal.EndRead();
  writer.Join();
  reader.Join();
  EXPECT_EQ(1, writerAt.load());
  EXPECT_EQ(2, readerAt.load());
  EXPECT_EQ(kFree, portal.PortalCount());
}

// A read begun inside a write and ended after it: the thread keeps a unit as an ordinary reader, so the counter
// comes back to exactly 65535 and other writers wait for that read.
TEST(PortalProtocol, ReadOutlivingTheWriteKeepsOneUnit) {
  TzvInternalReadWritePortal portal;
  portal.BeginWrite();
  portal.BeginRead();
  portal.EndWrite();
  EXPECT_EQ(kFree - 1, portal.PortalCount());
  std::atomic<bool> writerIn{false};
  Worker writer([&] {
    portal.BeginWrite();
    writerIn = true;
    portal.EndWrite();
  });
  zvTestWaitUntilBlocked(writer.tid);
  EXPECT_FALSE(writerIn.load());
  portal.EndRead();
  writer.Join();
  EXPECT_EQ(kFree, portal.PortalCount());
}

// An upgraded reader that ends its read while it still writes: the read's unit goes back with it, so the
// counter is free once the write ends.
TEST(PortalProtocol, ReadEndedInsideTheUpgradeGivesItsUnitBack) {
  TzvInternalReadWritePortal portal;
  portal.BeginRead();
  EXPECT_TRUE(portal.BeginWrite());
  portal.EndRead();
  portal.EndWrite();
  EXPECT_EQ(kFree, portal.PortalCount());
  EXPECT_TRUE(portal.BeginWrite()); // would wait forever on a lost unit
  portal.EndWrite();
}

TEST(PortalProtocol, OutOfOrderCallsAreAssertionFailures) {
  TzvInternalReadWritePortal portal;
  EXPECT_THROW(portal.EndRead(), EAssertionFailed);
  EXPECT_THROW(portal.EndWrite(), EAssertionFailed);
  portal.BeginWrite();
  std::thread([&] { EXPECT_THROW(portal.EndWrite(), EAssertionFailed); }).join();
  portal.EndWrite();
  EXPECT_EQ(kFree, portal.PortalCount());
}

TEST(PortalProtocol, DestroyWaitsForReaders) {
  auto* portal = new TzvInternalReadWritePortal;
  std::atomic<bool> reading{false}, released{false};
  std::atomic<bool> leave{false};
  std::thread reader([&] {
    portal->BeginRead();
    reading = true;
    while (!leave.load())
      std::this_thread::yield();
    released = true;
    portal->EndRead();
  });
  while (!reading.load())
    std::this_thread::yield();
  Worker destroyer([&] {
    portal->Free();
    EXPECT_TRUE(released.load());
  });
  zvTestWaitUntilBlocked(destroyer.tid);
  leave = true;
  reader.join();
  destroyer.Join();
}

// More threads than buckets hold reads at once (several records per bucket chain); a second round reuses the
// released records. Every outermost read takes exactly one unit.
TEST(PortalThreadStates, ManyThreadsHoldReadsAtOnceAndRecordsAreReused) {
  TzvInternalReadWritePortal portal;
  constexpr int kThreads = 40;
  for (int round = 0; round < 2; ++round) {
    std::atomic<int> holding{0};
    std::atomic<bool> release{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&] {
        portal.BeginRead();
        portal.BeginRead();
        ++holding;
        while (!release.load())
          std::this_thread::yield();
        portal.EndRead();
        portal.EndRead();
      });
    while (holding.load() < kThreads)
      std::this_thread::yield();
    EXPECT_EQ(kFree - kThreads, portal.PortalCount());
    release = true;
    for (auto& t : threads)
      t.join();
    EXPECT_EQ(kFree, portal.PortalCount());
  }
}

TEST(PortalCreate, TwoThreadsOnOneNilVariableShareOnePortal) {
  for (const bool write : {false, true}) {
    TzvInternalReadWritePortal* var = nullptr;
    std::atomic<int> ready{0};
    TzvInternalReadWritePortal* seen[2] = {nullptr, nullptr};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
      threads.emplace_back([&, i] {
        ++ready;
        while (ready.load() < 2)
          std::this_thread::yield();
        if (write) {
          TzvInternalReadWritePortal::CreateAndWrite(var);
          seen[i] = std::atomic_ref<TzvInternalReadWritePortal*>(var).load();
          seen[i]->EndWrite();
        } else {
          TzvInternalReadWritePortal::CreateAndRead(var);
          seen[i] = std::atomic_ref<TzvInternalReadWritePortal*>(var).load();
          seen[i]->EndRead();
        }
      });
    for (auto& t : threads)
      t.join();
    ASSERT_NE(nullptr, var);
    EXPECT_EQ(var, seen[0]);
    EXPECT_EQ(var, seen[1]);
    EXPECT_EQ(kFree, var->PortalCount());
    var->Free();
  }
}

// Several threads read, nest, write, read inside writes and upgrade, for a bounded number of rounds. Writers
// change two values that readers check for agreement; at the end the counter is back at 65535.
TEST(PortalStress, MixedUseEndsWithTheCounterFree) {
  TzvInternalReadWritePortal portal;
  int64_t left = 0, right = 0; // guarded by the portal only
  std::atomic<int> mismatches{0};
  std::atomic<int64_t> writes{0};
  constexpr int kThreads = 8;
  constexpr int kRounds = 1500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        switch ((i + t) % 5) {
        case 0: // plain read, nested once
          portal.BeginRead();
          portal.BeginRead();
          if (left != right) ++mismatches;
          portal.EndRead();
          portal.EndRead();
          break;
        case 1: // plain write with a nested read and write
          portal.BeginWrite();
          ++left;
          portal.BeginRead();
          portal.BeginWrite();
          ++right;
          ++writes;
          portal.EndWrite();
          portal.EndRead();
          portal.EndWrite();
          break;
        case 2: { // upgrade: read, then write; a false result means the values may have moved meanwhile
          portal.BeginRead();
          const int64_t before = left;
          const bool undisturbed = portal.BeginWrite();
          if (undisturbed && left != before) ++mismatches;
          ++left;
          ++right;
          ++writes;
          portal.EndWrite();
          if (left != right) ++mismatches;
          portal.EndRead();
          break;
        }
        case 3: // alternately a write that turns into a read, and an upgrade whose read ends inside the write
          if (i % 2 == 0) {
            portal.BeginRead();
            portal.BeginWrite();
            ++left;
            portal.EndRead();
            ++right;
            ++writes;
            portal.EndWrite();
            break;
          }
          portal.BeginWrite();
          ++left;
          ++right;
          ++writes;
          portal.BeginRead();
          portal.EndWrite();
          if (left != right) ++mismatches;
          portal.EndRead();
          break;
        default:
          portal.BeginRead();
          if (left != right) ++mismatches;
          portal.EndRead();
          break;
        }
      }
    });
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(0, mismatches.load());
  EXPECT_EQ(writes.load(), left);
  EXPECT_EQ(left, right);
  EXPECT_EQ(kFree, portal.PortalCount());
  EXPECT_EQ(0u, portal.WriterID());
}
