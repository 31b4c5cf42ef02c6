#include "zvllSerials.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

// Serials are compared for equality only, so a number handed out twice would make one identity pass for another.
// Threads that end after a part of their run (the numbers left are skipped, never handed out again by a later thread)
// beside threads that use several runs; a 32-bit sequence and a 64-bit one with runs of other lengths, each with a
// tag of its own, so they never take numbers from one another.
struct TzvSerialTestShort;
struct TzvSerialTestLong;

template <class T> void zvExpectSerialsUnique(T (*aNext)(), int aRun) {
  constexpr int kThreads = 12;
  std::vector<std::vector<T>> taken(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&taken, aNext, aRun, t] {
      // Some threads end inside their first run, some inside a later one, some exactly at a run's end.
      const int count = t % 3 == 0 ? aRun / 2 : t % 3 == 1 ? aRun * 3 + 1 : aRun * 2;
      for (int i = 0; i < count; ++i)
        taken[static_cast<size_t>(t)].push_back(aNext());
    });
  for (auto& t : threads)
    t.join();
  // A later thread starts a run of its own after the numbers the ended threads left.
  std::thread([&taken, aNext] { taken[0].push_back(aNext()); }).join();
  std::vector<T> all;
  for (const auto& mine : taken) {
    EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end())) << "a thread's numbers come in order";
    all.insert(all.end(), mine.begin(), mine.end());
  }
  EXPECT_EQ(std::count(all.begin(), all.end(), T{0}), 0) << "0 is never a serial";
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a number was handed out twice";
}

TEST(Serials, EveryNumberIsHandedOutOnceWhateverThreadsTakeItAndHowLongTheyLive) {
  zvExpectSerialsUnique<int32_t>(&zvNextSerial<TzvSerialTestShort, int32_t, 4>, 4);
  zvExpectSerialsUnique<uint64_t>(&zvNextSerial<TzvSerialTestLong, uint64_t, 64>, 64);
}

} // namespace
