#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

#include "platform/zvplThread.h"
#include "platform/zvplThreadPriority.h"

TEST(ThreadPriorityPlatform, NiceMapsBackToTheNamedLevels) {
  const struct {
    int32_t Nice;
    int32_t Priority;
  } cases[] = {{19, -15}, {15, -2}, {10, -2}, {9, -1}, {5, -1}, {4, 0}, {0, 0},
               {-4, 0},   {-5, 1},  {-9, 1},  {-10, 2}, {-19, 2}, {-20, 15}};
  for (const auto& c : cases) EXPECT_EQ(c.Priority, zvplNiceToPriority(c.Nice)) << c.Nice;
  // Every named level survives the round trip through its nice value.
  for (int32_t p : {-15, -2, -1, 0, 1, 2, 15}) EXPECT_EQ(p, zvplNiceToPriority(zvplPriorityToNice(p))) << p;
}

TEST(ThreadPriorityPlatform, LoweringTheCallingThreadIsReadBack) {
  // On a thread of its own, so that the test program's main thread keeps its priority.
  bool beforeOk = false, setOk = false, getOk = false;
  int32_t before = 0, read = 99;
  std::thread([&] {
    beforeOk = zvplGetCurrentThreadPriority(before);
    setOk = zvplSetCurrentThreadPriority(-2);
    getOk = zvplGetCurrentThreadPriority(read);
  }).join();
  ASSERT_TRUE(beforeOk);
  ASSERT_TRUE(getOk);
  if (before < -2) GTEST_SKIP() << "the process already runs below the lowest normal priority";
  EXPECT_TRUE(setOk);
  EXPECT_EQ(-2, read);
}

// A thread lowered for a while comes back to its own nice value, not to its level's: a worker at nice 12 that served
// a low-priority request runs the next one at 12 again. Without the right to come back it is not lowered at all.
TEST(ThreadPriorityPlatform, ALoweredThreadReturnsToItsExactNiceValueOrIsNotLowered) {
  bool skipped = false, mayReturn = false, lowered = false, restored = false;
  int startNice = 0, lowNice = 0, endNice = 0;
  std::thread([&] {
    const int processNice = getpriority(PRIO_PROCESS, 0);
    // A nice value between two levels' values (10 is the lowest normal level's, 19 the idle one's).
    startNice = processNice < 12 ? 12 : (processNice < 17 ? processNice + 1 : 0);
    if (startNice == 0 || setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), startNice) != 0) {
      skipped = true;
      return;
    }
    int32_t level = 0;
    ASSERT_TRUE(zvplGetCurrentThreadPriority(level));
    EXPECT_EQ(-2, level);
    mayReturn = zvplMayReturnToReadPriority();
    if (mayReturn) {
      lowered = zvplSetCurrentThreadPriority(-15);
      lowNice = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
      restored = zvplSetCurrentThreadPriority(level);
    }
    endNice = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
  }).join();
  if (skipped) GTEST_SKIP() << "the process runs too low to place a thread between two levels";
  if (!mayReturn) {
    // Nothing was lowered: the thread is where it was.
    EXPECT_EQ(startNice, endNice);
    GTEST_SKIP() << "the process may not raise a thread's priority back";
  }
  EXPECT_TRUE(lowered);
  EXPECT_EQ(19, lowNice);
  EXPECT_TRUE(restored);
  EXPECT_EQ(startNice, endNice);
}
