/*
 * Checks the thread wrapper and the mapping from priority levels to nice values. One test holds a
 * thread's body at a semaphore to compare its state before and after the run; the other starts a
 * lowered thread and reads its nice value from inside.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <sys/resource.h>

#include "platform/zvplEvent.h"
#include "platform/zvplThread.h"

TEST(ThreadPlatform, StartKnowsTheIdAndFinishedIsSetAfterTheBody) {
  std::atomic<uint32_t> ranOn{0};
  // Starts at 0, so the body stays held, and Finished stays unset, until the checks before Release
  // are done.
  TzvplSemaphore go(0, 1);
  TzvplThread thread([&] {
    go.Wait(zvplNoLimit);
    ranOn = zvplCurrentThreadId();
  });
  EXPECT_FALSE(thread.Started());
  ASSERT_TRUE(thread.Start(0));
  EXPECT_NE(0u, thread.ThreadId());
  EXPECT_FALSE(thread.Finished().IsSet());
  EXPECT_FALSE(thread.Start(0));
  EXPECT_EQ(EBUSY, errno);
  go.Release();
  EXPECT_EQ(zvplWaitSignalled, thread.Finished().Wait(zvplNoLimit));
  EXPECT_EQ(thread.ThreadId(), ranOn.load());
  thread.Join();
}

TEST(ThreadPlatform, PriorityMapsToNiceBestEffort) {
  const struct {
    int32_t priority, nice;
  } cases[] = {{-15, 19}, {-3, 19}, {-2, 10}, {-1, 5}, {0, 0}, {1, -5}, {2, -10}, {3, -20}, {15, -20}, {99, -20}};
  for (const auto& c : cases)
    EXPECT_EQ(c.nice, zvplPriorityToNice(c.priority)) << c.priority;

  // Lowering works without rights; raising may be refused, which is no error.
  errno = 0;
  const int baseNice = getpriority(PRIO_PROCESS, 0);
  // -100 is outside the nice range, so a body that never stored its value fails the check.
  std::atomic<int> niceSeen{-100};
  TzvplThread thread([&] {
    errno = 0;
    niceSeen = getpriority(PRIO_PROCESS, zvplCurrentThreadId());
    EXPECT_TRUE(zvplSetThreadPriority(zvplCurrentThreadId(), 15));
  });
  ASSERT_TRUE(thread.Start(-1));
  thread.Join();
  // 5 unless the process already runs above it and may not go back.
  EXPECT_TRUE(niceSeen == 5 || (baseNice > 5 && niceSeen == baseNice)) << niceSeen;
  EXPECT_GE(zvplProcessorCount(), 1u);
}
