#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/zvplEvent.h"

TEST(EventPlatform, ManualResetStaysSetAndReleasesEveryWaiter) {
  TzvplEvent ev(true, false);
  EXPECT_EQ(zvplWaitTimeout, ev.Wait(0));
  EXPECT_EQ(zvplWaitTimeout, ev.Wait(5));

  std::atomic<int> through{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i)
    waiters.emplace_back([&] {
      if (ev.Wait(zvplInfinite) == zvplWaitObject0) ++through;
    });
  ev.Set();
  for (auto& t : waiters)
    t.join();
  EXPECT_EQ(4, through.load());
  // Still set for later callers until reset.
  EXPECT_EQ(zvplWaitObject0, ev.Wait(0));
  EXPECT_EQ(zvplWaitObject0, ev.Wait(0));
  ev.Reset();
  EXPECT_EQ(zvplWaitTimeout, ev.Wait(0));
}

TEST(EventPlatform, AutoResetIsTakenByExactlyOneWait) {
  TzvplEvent ev(false, true);
  EXPECT_TRUE(ev.IsSet());
  EXPECT_EQ(zvplWaitObject0, ev.Wait(0));
  EXPECT_FALSE(ev.IsSet());
  EXPECT_EQ(zvplWaitTimeout, ev.Wait(0));

  // Two blocked waiters, one Set: exactly one gets through; the second Set releases the other.
  std::atomic<int> through{0};
  std::thread a([&] { through += ev.Wait(zvplInfinite) == zvplWaitObject0; });
  std::thread b([&] { through += ev.Wait(zvplInfinite) == zvplWaitObject0; });
  ev.Set();
  while (through.load() == 0)
    std::this_thread::yield();
  EXPECT_EQ(1, through.load());
  ev.Set();
  a.join();
  b.join();
  EXPECT_EQ(2, through.load());
  EXPECT_FALSE(ev.IsSet());
}

// Many Sets handed from one thread to another through a pair of auto events: none may be lost or taken twice,
// whether the waiter is already blocked or takes the fast path.
TEST(EventPlatform, AutoResetPingPongLosesNoSignal) {
  TzvplEvent ping(false, false), pong(false, false);
  constexpr int kRounds = 20000;
  int seen = 0;
  std::thread other([&] {
    for (int i = 0; i < kRounds; ++i) {
      ASSERT_EQ(zvplWaitObject0, ping.Wait(zvplInfinite));
      ++seen;
      pong.Set();
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    ping.Set();
    ASSERT_EQ(zvplWaitObject0, pong.Wait(zvplInfinite));
  }
  other.join();
  EXPECT_EQ(kRounds, seen);
  EXPECT_EQ(zvplWaitTimeout, ping.Wait(0));
}

// The same hand-off through manual events, each reset by the thread that waited on it. A Set that skips the wake-up
// while a waiter is about to sleep would leave that waiter asleep: the bounded wait turns such a loss into a
// failure instead of a hang.
TEST(EventPlatform, ManualResetHandOffLosesNoWakeUp) {
  TzvplEvent go(true, false), done(true, false);
  constexpr int kRounds = 20000;
  std::atomic<int> lost{0};
  std::thread other([&] {
    for (int i = 0; i < kRounds; ++i) {
      if (go.Wait(10000) != zvplWaitObject0) ++lost;
      go.Reset();
      done.Set();
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    go.Set();
    if (done.Wait(10000) != zvplWaitObject0) ++lost;
    done.Reset();
  }
  other.join();
  EXPECT_EQ(0, lost.load());
}

TEST(EventPlatform, TimedWaitSucceedsWhenSetMeanwhile) {
  TzvplEvent ev(false, false);
  std::thread setter([&] { ev.Set(); });
  // A generous limit: the result, not the time taken, is what matters.
  EXPECT_EQ(zvplWaitObject0, ev.Wait(60000));
  setter.join();
}

TEST(EventPlatform, HandleHelpers) {
  TzvplEventHandle h = zvplCreateEvent(true, false);
  ASSERT_NE(nullptr, h);
  EXPECT_TRUE(h->IsManualReset());
  EXPECT_EQ(zvplWaitTimeout, zvplWaitForEvent(h, 0));
  zvplSetEvent(h);
  EXPECT_EQ(zvplWaitObject0, zvplWaitForEvent(h, 1));
  zvplResetEvent(h);
  EXPECT_EQ(zvplWaitTimeout, zvplWaitForEvent(h, 0));
  zvplCloseEvent(h);

  EXPECT_EQ(zvplWaitFailed, zvplWaitForEvent(nullptr, 0));
  zvplSetEvent(nullptr);
  zvplCloseEvent(nullptr);
}

TEST(EventPlatform, ThreadIdsDifferPerThreadAndAreNotZero) {
  const uint32_t mine = zvplCurrentThreadId();
  EXPECT_NE(0u, mine);
  EXPECT_EQ(mine, zvplCurrentThreadId());
  uint32_t theirs = 0;
  std::thread([&] { theirs = zvplCurrentThreadId(); }).join();
  EXPECT_NE(0u, theirs);
  EXPECT_NE(mine, theirs);
}
