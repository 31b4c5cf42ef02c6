#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/zvplEvent.h"
#include "platform/zvplMessageQueue.h"

namespace {
// A thread that owns a window and serves it until the quit message arrives.
struct WindowThread {
  std::atomic<TzvplHWnd> wnd{0};
  std::atomic<uint32_t> tid{0};
  std::thread thread;
  TzvplSemaphore ready{0, 1};

  explicit WindowThread(TzvplWndProc aProc) {
    thread = std::thread([this, aProc] {
      wnd = zvplCreateMessageWindow(aProc);
      tid = zvplCurrentThreadId();
      ready.Release();
      TzvplMsg msg;
      while (zvplGetMessage(msg))
        zvplDispatchMessage(msg);
    });
    ready.Wait(zvplNoLimit);
  }
  void Stop() {
    zvplPostThreadMessage(tid, zvplWM_QUIT, 0, 0);
    thread.join();
  }
};
} // namespace

TEST(MessageQueue, PostedMessagesArriveInOrderAndPeekCanLeaveThem) {
  std::vector<uint32_t> seen;
  const TzvplHWnd wnd = zvplCreateMessageWindow([&](TzvplHWnd, uint32_t aMsg, uintptr_t aW, intptr_t) -> intptr_t {
    seen.push_back(aMsg + static_cast<uint32_t>(aW));
    return 0;
  });
  ASSERT_NE(0u, wnd);
  EXPECT_TRUE(zvplPostMessage(wnd, zvplWM_USER, 1, 0));
  EXPECT_TRUE(zvplPostMessage(wnd, zvplWM_USER, 2, 0));
  EXPECT_TRUE(zvplPostThreadMessage(zvplCurrentThreadId(), zvplWM_USER + 10, 0, 0));

  TzvplMsg msg;
  ASSERT_TRUE(zvplPeekMessage(msg, false));
  EXPECT_EQ(zvplWM_USER, msg.message);
  while (zvplPeekMessage(msg, true))
    zvplDispatchMessage(msg); // the thread message has no window: dispatch answers 0 and calls nothing
  EXPECT_EQ((std::vector<uint32_t>{zvplWM_USER + 1, zvplWM_USER + 2}), seen);

  EXPECT_TRUE(zvplDestroyMessageWindow(wnd));
  EXPECT_FALSE(zvplDestroyMessageWindow(wnd));
  EXPECT_FALSE(zvplPostMessage(wnd, zvplWM_USER, 0, 0));
  EXPECT_EQ(0, zvplSendMessage(wnd, zvplWM_USER, 0, 0));
}

TEST(MessageQueue, CoalescedPostKeepsOneEqualMessageWaiting) {
  const TzvplHWnd wnd = zvplCreateMessageWindow(&zvplDefWindowProc);
  EXPECT_TRUE(zvplPostMessageCoalesced(wnd, zvplWM_TIMER, 7, 0));
  EXPECT_TRUE(zvplPostMessageCoalesced(wnd, zvplWM_TIMER, 7, 0));
  EXPECT_TRUE(zvplPostMessageCoalesced(wnd, zvplWM_TIMER, 8, 0));
  int count = 0;
  TzvplMsg msg;
  while (zvplPeekMessage(msg, true))
    ++count;
  EXPECT_EQ(2, count);
  zvplDestroyMessageWindow(wnd);
}

TEST(MessageQueue, SendRunsOnOwnerThreadAndReturnsResultOrException) {
  WindowThread owner([](TzvplHWnd, uint32_t aMsg, uintptr_t aW, intptr_t aL) -> intptr_t {
    if (aMsg == zvplWM_USER + 1) throw std::runtime_error("refused");
    return static_cast<intptr_t>(aW) + aL;
  });
  EXPECT_EQ(static_cast<uint32_t>(owner.tid), zvplWindowThreadId(owner.wnd));
  EXPECT_EQ(42, zvplSendMessage(owner.wnd, zvplWM_USER, 40, 2));
  EXPECT_THROW(zvplSendMessage(owner.wnd, zvplWM_USER + 1, 0, 0), std::runtime_error);
  std::atomic<uint32_t> ranOn{0};
  EXPECT_TRUE(zvplSendCall(owner.tid, [&] { ranOn = zvplCurrentThreadId(); }));
  EXPECT_EQ(owner.tid.load(), ranOn.load());
  owner.Stop();
  // The owner's queue went with its thread.
  EXPECT_FALSE(zvplHasMessageQueue(owner.tid));
  EXPECT_FALSE(zvplSendCall(owner.tid, [] {}));
  EXPECT_FALSE(zvplIsWindow(owner.wnd));
}

TEST(MessageQueue, SendersThatSendToEachOtherDoNotDeadlock) {
  // B's procedure sends back to A's window while A is blocked sending to B.
  std::atomic<TzvplHWnd> aWnd{0};
  WindowThread b([&](TzvplHWnd, uint32_t, uintptr_t aW, intptr_t) -> intptr_t {
    return zvplSendMessage(aWnd, zvplWM_USER, aW + 1, 0) + 1;
  });
  WindowThread a(
      [](TzvplHWnd, uint32_t, uintptr_t aW, intptr_t) -> intptr_t { return static_cast<intptr_t>(aW) * 10; });
  aWnd = a.wnd.load();
  std::atomic<intptr_t> result{0};
  // Sent from A's own thread, so that A is the blocked sender.
  ASSERT_TRUE(zvplSendCall(a.tid, [&] { result = zvplSendMessage(b.wnd, zvplWM_USER, 4, 0); }));
  EXPECT_EQ(51, result.load());
  a.Stop();
  b.Stop();
}

TEST(MessageQueue, ServingWaitRunsSentCallsUntilReleased) {
  const uint32_t waiter = zvplCurrentThreadId();
  zvplEnsureMessageQueue();
  TzvplSemaphore sem(0, 1);
  std::atomic<uint32_t> ranOn{0};
  std::thread worker([&] {
    // Only possible because the waiter serves its queue while it waits.
    zvplSendCall(waiter, [&] { ranOn = zvplCurrentThreadId(); });
    sem.Release();
  });
  EXPECT_EQ(zvplWaitSignalled, sem.WaitServing(zvplNoLimit));
  worker.join();
  EXPECT_EQ(waiter, ranOn.load());
  EXPECT_EQ(zvplWaitTimedOut, sem.WaitServing(0));
}

TEST(MessageQueue, SemaphoreRespectsMaximumAndLatchStaysSet) {
  TzvplSemaphore sem(0, 1);
  EXPECT_TRUE(sem.Release());
  EXPECT_FALSE(sem.Release()); // would pass the maximum
  EXPECT_EQ(zvplWaitSignalled, sem.Wait(0));
  EXPECT_EQ(zvplWaitTimedOut, sem.Wait(0));

  TzvplLatch latch;
  EXPECT_FALSE(latch.IsSet());
  latch.Set();
  latch.Set();
  EXPECT_EQ(zvplWaitSignalled, latch.Wait(0));
  EXPECT_EQ(zvplWaitSignalled, latch.WaitServing(zvplNoLimit));
  EXPECT_TRUE(latch.IsSet());
}

namespace {
TzvplLatch gLateWaitLatch;
std::atomic<uint32_t> gLateWaitResult{0};

// Waits in its destructor. Made before the thread's queue, so the thread destroys it after the queue: as the main
// thread's static objects wait for threads at process end.
struct LateWaiter {
  ~LateWaiter() { gLateWaitResult = gLateWaitLatch.WaitServing(zvplNoLimit); }
};
thread_local LateWaiter tlsLateWaiter;
} // namespace

TEST(MessageQueue, ServingWaitAfterTheThreadsQueueEndedWaitsPlainly) {
  gLateWaitLatch.Set();
  std::thread([] {
    (void)&tlsLateWaiter;                  // constructed first, destroyed last
    gLateWaitLatch.WaitServing(zvplNoLimit); // creates the thread's queue
  }).join();
  EXPECT_EQ(gLateWaitResult.load(), zvplWaitSignalled);
}
