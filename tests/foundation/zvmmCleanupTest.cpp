/*
 * Tests the cleanup scheduler at three levels. The cycle object is first driven by direct wake
 * calls, with recording steps in place of real cleanup work, so the order of steps and the
 * exception limit show up as plain strings. The process-wide cleanup thread then runs with
 * blocking or raising steps swapped in, and those tests put the saved steps back before they rely
 * on real cleanup again. Last, several threads allocate, exchange and free memory while forced
 * cleanups run against them.
 */
#include "zvmmBlockManager.h"
#include "zvmmChunkManager.h"
#include "zvmmCleanup.h"
#include "zvmmItemManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Steps that write what ran into a log; one of them may raise on request.
struct Recorder {
  static inline std::string Log;
  static inline char RaiseIn = 0;
  // The letter is logged before the throw, so a failing step still appears as the last one in the
  // log.
  static void Run(char aStep) {
    Log += aStep;
    if (aStep == RaiseIn) throw std::runtime_error("step failed");
  }
  static void Pool() { Run('P'); }
  static void Committed() { Run('C'); }
  static void Physical() { Run('H'); }
  static void Chunks() { Run('K'); }
  static constexpr TzvmmCleanupSteps Steps{Pool, Committed, Physical, Chunks};
};

TEST(CleanupCycle, TicksFollowTheFiveTickCycle) {
  Recorder::Log.clear();
  Recorder::RaiseIn = 0;
  TzvmmCleanupCycle cycle(&Recorder::Steps);
  std::vector<std::string> ticks;
  for (int i = 0; i < 12; ++i) {
    Recorder::Log.clear();
    EXPECT_TRUE(cycle.Handle(TzvmmCleanupCycle::TWake::Tick, nullptr));
    ticks.push_back(Recorder::Log);
  }
  // Counter 0 (first tick): pool blocks only; then 1 and 3 committed, 2 and 4 physical, 5 chunks, and again.
  EXPECT_EQ(ticks, (std::vector<std::string>{"P", "PC", "PH", "PC", "PH", "PK", "PC", "PH", "PC", "PH", "PK", "PC"}));
}

TEST(CleanupCycle, ATriggerRunsTheFullCleanupTwiceAndAlwaysSignalsDone) {
  Recorder::RaiseIn = 0;
  TzvmmCleanupCycle cycle(&Recorder::Steps);
  // Three ticks move the cycle off its start. The next tick would log PC, so the single P expected
  // after the trigger can only come from a restart.
  for (int i = 0; i < 3; ++i)
    cycle.Handle(TzvmmCleanupCycle::TWake::Tick, nullptr);
  TzvplEvent done(true, false);
  Recorder::Log.clear();
  EXPECT_TRUE(cycle.Handle(TzvmmCleanupCycle::TWake::Trigger, &done));
  // One P for the wake itself, then PCHK twice.
  EXPECT_EQ(Recorder::Log, "PPCHKPCHK");
  EXPECT_TRUE(done.IsSet());
  Recorder::Log.clear();
  cycle.Handle(TzvmmCleanupCycle::TWake::Tick, nullptr);
  EXPECT_EQ(Recorder::Log, "P") << "the trigger restarted the cycle";

  // The event is still set from the first trigger; without the reset the check after the raising
  // step would pass whatever happened.
  done.Reset();
  Recorder::RaiseIn = 'C';
  Recorder::Log.clear();
  EXPECT_TRUE(cycle.Handle(TzvmmCleanupCycle::TWake::Trigger, &done)) << "one exception is survived";
  // The raise in C drops the rest of the first pass and the whole second pass.
  EXPECT_EQ(Recorder::Log, "PPC");
  EXPECT_TRUE(done.IsSet()) << "done even when a step raised";
  EXPECT_EQ(cycle.Exceptions(), 1);
  Recorder::RaiseIn = 0;
}

TEST(CleanupCycle, TheEleventhExceptionEndsTheThread) {
  Recorder::RaiseIn = 'P';
  TzvmmCleanupCycle cycle(&Recorder::Steps);
  // Odd wakes are ticks and even ones triggers, so both kinds must count towards the same limit. P
  // comes first in either, so each wake raises exactly once.
  for (int i = 1; i <= 10; ++i)
    EXPECT_TRUE(cycle.Handle(i % 2 ? TzvmmCleanupCycle::TWake::Tick : TzvmmCleanupCycle::TWake::Trigger, nullptr))
        << i;
  EXPECT_FALSE(cycle.Handle(TzvmmCleanupCycle::TWake::Tick, nullptr));
  Recorder::RaiseIn = 0;
}

// --- the real thread ------------------------------------------------------------------------------------------------

struct Blocking {
  static inline std::atomic<bool> Release{false};
  static inline std::atomic<int> Entered{0};
  static void Pool() {
    ++Entered;
    // Holds the cleanup thread inside its first step until the test sets Release.
    while (!Release)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  static void Nothing() {}
  static void Raise() { throw std::runtime_error("cleanup step failed"); }
  static constexpr TzvmmCleanupSteps Busy{Pool, Nothing, Nothing, Nothing};
  static constexpr TzvmmCleanupSteps Failing{Raise, Nothing, Nothing, Nothing};
};

TEST(CleanupThread, ForceCleanupReturnsWithinItsBoundWhileTheThreadIsBusy) {
  zvmmStartCleanupThread();
  ASSERT_FALSE(zvmmCleanupThreadExited());
  const TzvmmCleanupSteps* saved = zvmmSetCleanupSteps(&Blocking::Busy);
  uint32_t savedBound = zvmmSetForceCleanupBound(200);
  auto start = std::chrono::steady_clock::now();
  zvmmForceCleanup();
  auto elapsed = std::chrono::steady_clock::now() - start;
  // The bound is 200 ms; 50 ms of slack allows for timer differences, and the wide upper limit for
  // a loaded machine.
  EXPECT_GE(elapsed, std::chrono::milliseconds(150));
  EXPECT_LT(elapsed, std::chrono::seconds(5));
  EXPECT_GE(Blocking::Entered, 1) << "the thread was triggered and is still busy";
  // Must come before the last forced cleanup, because the thread may still be spinning in Pool and
  // could not serve it.
  Blocking::Release = true;
  zvmmSetCleanupSteps(saved);
  zvmmSetForceCleanupBound(savedBound);
  zvmmForceCleanup(); // the thread is free again: returns when done
}

TEST(CleanupThread, TheThreadEndsAfterElevenExceptionsAndForceCleanupStillReturns) {
  zvmmStartCleanupThread();
  const TzvmmCleanupSteps* saved = zvmmSetCleanupSteps(&Blocking::Failing);
  for (int i = 0; i < 11; ++i)
    zvmmForceCleanup();
  // The exit may become visible only after the last forced cleanup has returned, so poll for it,
  // sleeping 2 ms up to 500 times.
  for (int i = 0; i < 500 && !zvmmCleanupThreadExited(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(zvmmCleanupThreadExited());
  zvmmSetCleanupSteps(saved);
  // Without the thread the cleanup runs on the caller: a free block goes back.
  TzvmmItemPool& pool = *zvmmGetPool(13088);
  void* item = pool.Alloc();
  ASSERT_NE(item, nullptr);
  // Freed straight to the pool, so the item does not wait in a thread's cache and its block can be
  // returned.
  EXPECT_EQ(pool.DisposeDirect(item), 0);
  zvmmForceCleanup();
  EXPECT_EQ(zvmmItemPoolOf(item), nullptr);
}

// --- stress ---------------------------------------------------------------------------------------------------------

// Threads allocate blocks of every size class and large ones, fill them with a pattern, hand half of them to the
// next thread and free what they receive, while the cleanup thread runs and forced cleanups interrupt. Every block
// must still hold its pattern when freed and every free must be accepted.
TEST(MemoryManagerStress, ThreadsAllocateHandOverAndFreeWhileCleanupRuns) {
  zvmmStartCleanupThread();
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  // Inbox of one worker: the preceding worker appends to it and the owner empties it, both under
  // Lock.
  struct Handover {
    std::mutex Lock;
    std::vector<std::pair<unsigned char*, std::size_t>> Blocks;
  };
  std::vector<Handover> inbox(kThreads);
  std::atomic<int> failures{0};
  std::atomic<bool> stop{false};
  std::thread forcer([&] {
    while (!stop) {
      zvmmForceCleanup();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });

  auto check = [&](unsigned char* aP, std::size_t aSize) {
    // The tag follows from the size alone, so a receiving thread needs no other data to check a
    // block. Size 100 gives 3100, which is 28 modulo 256.
    const unsigned char tag = static_cast<unsigned char>(aSize * 31);
    if (aP[0] != tag || aP[aSize / 2] != tag || aP[aSize - 1] != tag) ++failures;
    if (zvmmFreeMem(aP) != 0) ++failures;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      std::vector<std::pair<unsigned char*, std::size_t>> mine;
      // Fixed seeds, different for each thread, repeat the same sequence of sizes in every run.
      uint32_t seed = 12345u + t;
      for (int round = 0; round < kRounds; ++round) {
        seed = seed * 1103515245u + 12345u;
        // The two values past the last pool select large blocks.
        int32_t pool = static_cast<int32_t>((seed >> 8) % (zvmmPoolCount + 2));
        // Taking off 0 to 2 bytes varies the request around the pool's item size. The smallest
        // result is 2, where the first, middle and last index are 0, 1 and 1, still inside the
        // block.
        std::size_t size = pool < zvmmPoolCount ? zvmmPoolItemSizes[pool] - (seed >> 20) % 3
                                                : 40000 + (seed >> 12) % 300000; // large blocks
        auto* p = static_cast<unsigned char*>(zvmmGetMem(size));
        if (p == nullptr) {
          ++failures;
          continue;
        }
        const unsigned char tag = static_cast<unsigned char>(size * 31);
        p[0] = p[size / 2] = p[size - 1] = tag;
        if (round % 2 == 0) {
          Handover& next = inbox[(t + 1) % kThreads];
          std::lock_guard<std::mutex> guard(next.Lock);
          next.Blocks.emplace_back(p, size);
        } else {
          mine.emplace_back(p, size);
        }
        if (mine.size() > 64) {
          for (auto& [q, n] : mine)
            check(q, n);
          mine.clear();
        }
        if (round % 16 == 0) {
          std::vector<std::pair<unsigned char*, std::size_t>> received;
          {
            std::lock_guard<std::mutex> guard(inbox[t].Lock);
            // Swapping the list out keeps the lock short: the checks and frees run without holding
            // up the neighbour.
            received.swap(inbox[t].Blocks);
          }
          for (auto& [q, n] : received)
            check(q, n);
        }
      }
      for (auto& [q, n] : mine)
        check(q, n);
    });
  for (std::thread& t : threads)
    t.join();
  // A worker can hand over blocks after its neighbour has emptied its inbox for the last time. All
  // workers are joined here, so no lock is needed.
  for (Handover& h : inbox)
    for (auto& [q, n] : h.Blocks)
      check(q, n);
  // Set only after the leftovers are freed, so forced cleanups keep running against those frees
  // too.
  stop = true;
  forcer.join();
  EXPECT_EQ(failures, 0);
}

} // namespace
