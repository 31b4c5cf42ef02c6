#include "zvptProtocolErrorLog.h"

#include <gtest/gtest.h>

// The limiter admits at most its number of lines within any period (a sliding window, so two periods' worth never
// fit in one period across a boundary) and hands the count of refused lines to the next admitted one, once.
TEST(TzvLogRateLimiterTest, SlidingWindowAndDroppedCount) {
  TzvLogRateLimiter limiter(3, 1000);
  struct Step {
    uint64_t now;
    bool admitted;
    uint32_t dropped; // answered with an admission
  } steps[] = {
      {10'000, true, 0},  {10'001, true, 0},  {10'500, true, 0}, // three within the period
      {10'900, false, 0}, {10'999, false, 0},                    // full until the first leaves the window
      {11'000, true, 2},                                         // 10,000 has left: the two refusals are said
      {11'000, false, 0}, {11'001, true, 1},                     // 10,001 leaves at 11,001
      {11'499, false, 0}, {11'500, true, 1},                     // the boundary holds: never four in a period
      {20'000, true, 0},  {20'000, true, 0}, {20'000, true, 0}, {20'000, false, 0},
  };
  for (const Step& s : steps) {
    uint32_t dropped = 99;
    EXPECT_EQ(s.admitted, limiter.Admit(s.now, dropped)) << s.now;
    if (s.admitted) {
      EXPECT_EQ(s.dropped, dropped) << s.now;
    }
  }
  // No line at all (limit 0) drops everything.
  TzvLogRateLimiter none(0, 1000);
  uint32_t dropped = 0;
  EXPECT_FALSE(none.Admit(1, dropped));
}
