/*
 * Checks queue timers, whose callbacks report through semaphores, and window timers, whose ticks
 * arrive as messages that the test must fetch and dispatch itself. The main rule tested is
 * deletion: DeleteTimer waits for a callback that is running on another thread, yet a callback may
 * delete its own timer without waiting for itself.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "platform/zvplEvent.h"
#include "platform/zvplMessageQueue.h"
#include "platform/zvplTimerQueue.h"

TEST(TimerQueue, OneShotRunsOncePeriodicUntilDeleted) {
  TzvplTimerQueue queue;
  TzvplSemaphore once(0, 10), periodic(0, 1000);
  std::atomic<int> onceCount{0}, periodicCount{0};
  queue.CreateTimer(0, 0, [&] {
    ++onceCount;
    once.Release();
  });
  const TzvplTimerId id = queue.CreateTimer(1, 1, [&] {
    ++periodicCount;
    periodic.Release();
  });
  ASSERT_EQ(zvplWaitSignalled, once.Wait(zvplNoLimit));
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(zvplWaitSignalled, periodic.Wait(zvplNoLimit));
  EXPECT_TRUE(queue.DeleteTimer(id));
  EXPECT_FALSE(queue.DeleteTimer(id));
  // No callback of a deleted timer runs after DeleteTimer returned.
  const int after = periodicCount;
  // At a period of 1 ms this leaves time for about twenty more runs, so a timer that outlived its
  // deletion would show.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(after, periodicCount.load());
  EXPECT_EQ(1, onceCount.load());
}

namespace {
// True once the thread sleeps in the kernel (state S in /proc).
bool IsBlocked(uint32_t aTid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(aTid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The thread's name stands in parentheses and may hold spaces or ')' itself, so the last ')'
  // counts: in "7 (a) b) S 1" the state is two characters after it.
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S';
}
} // namespace

TEST(TimerQueue, DeleteWaitsForRunningCallbackAndCallbackMayDeleteItself) {
  TzvplTimerQueue queue;
  TzvplSemaphore entered(0, 1), leave(0, 1);
  // sawDeleteReturned starts as true, so the check below also fails if the callback never stores
  // its value.
  std::atomic<bool> deleteReturned{false}, sawDeleteReturned{true};
  const TzvplTimerId id = queue.CreateTimer(0, 1000, [&] {
    entered.Release();
    leave.Wait(zvplNoLimit);
    sawDeleteReturned = deleteReturned.load();
  });
  entered.Wait(zvplNoLimit);
  std::atomic<uint32_t> deleterTid{0};
  std::thread deleter([&] {
    deleterTid = zvplCurrentThreadId();
    EXPECT_TRUE(queue.DeleteTimer(id));
    deleteReturned = true;
  });
  // The callback is let go only once the deleter sleeps, so that the delete is already waiting by
  // then.
  while (deleterTid == 0 || !IsBlocked(deleterTid))
    std::this_thread::yield();
  leave.Release();
  deleter.join();
  EXPECT_FALSE(sawDeleteReturned.load());

  std::atomic<TzvplTimerId> self{0};
  std::atomic<int> runs{0};
  TzvplSemaphore deleted(0, 1), started(0, 1);
  self = queue.CreateTimer(1, 1, [&] {
    // The first run may come before CreateTimer's result is stored in self; this wait keeps the
    // callback from reading the id too early.
    started.Wait(zvplNoLimit);
    ++runs;
    if (queue.DeleteTimer(self)) deleted.Release();
  });
  started.Release();
  EXPECT_EQ(zvplWaitSignalled, deleted.Wait(zvplNoLimit));
  EXPECT_EQ(1, runs.load());
}

TEST(TimerQueue, WindowTimerPostsTimerMessagesToTheWindow) {
  std::atomic<int> ticks{0};
  const TzvplHWnd wnd = zvplCreateMessageWindow([&](TzvplHWnd, uint32_t aMsg, uintptr_t aW, intptr_t) -> intptr_t {
    if (aMsg == zvplWM_TIMER && aW == 5) ++ticks;
    return 0;
  });
  EXPECT_FALSE(zvplSetTimer(wnd + 1000, 5, 1)); // no such window
  ASSERT_TRUE(zvplSetTimer(wnd, 5, 1));
  TzvplMsg msg;
  while (ticks < 3) {
    zvplWaitMessage();
    while (zvplPeekMessage(msg, true))
      zvplDispatchMessage(msg);
  }
  EXPECT_TRUE(zvplKillTimer(wnd, 5));
  EXPECT_FALSE(zvplKillTimer(wnd, 5));
  // Takes out ticks still queued, without dispatching them, before the window is destroyed.
  while (zvplPeekMessage(msg, true)) {
  }
  zvplDestroyMessageWindow(wnd);
}
