/*
 * Checks that one memory snapshot agrees with itself rather than with fixed figures, which differ
 * between machines, and that its virtual total respects the process's address-space limit.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include "zvplOSInfo.h"

namespace {

TEST(OSInfoTest, MemoryStatusIsConsistent) {
  TzvplMemoryStatus status;
  ASSERT_TRUE(zvplQueryMemoryStatus(status));
  EXPECT_GT(status.TotalPhys, 0u);
  EXPECT_LE(status.AvailPhys, status.TotalPhys);
  EXPECT_GT(status.TotalVirtual, 0u);
  EXPECT_LE(status.AvailVirtual, status.TotalVirtual);
  struct rlimit rl;
  ASSERT_EQ(::getrlimit(RLIMIT_AS, &rl), 0);
  if (rl.rlim_cur != RLIM_INFINITY) {
    EXPECT_LE(status.TotalVirtual, rl.rlim_cur);
  }
}

} // namespace
