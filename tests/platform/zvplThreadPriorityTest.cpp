#include <gtest/gtest.h>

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
