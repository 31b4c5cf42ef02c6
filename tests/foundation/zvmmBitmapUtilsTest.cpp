/*
 * Tests a bitmap of 1024 bits kept in 32-bit words, with two summary masks, NonEmpty and Full,
 * that hold one bit per word. Changes to the words must keep the masks in step, which
 * ExpectSummariesAgree checks by rebuilding them. Bits are taken from the highest down, and the
 * last test has several threads take and return bits at once.
 */
#include "zvmmBitmapUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <thread>
#include <vector>

namespace {

// Writes the words directly, for example bit 40 as bit 8 of word 1, and then rebuilds the masks.
// Without the rebuild they would still be zero and call the bitmap empty.
TzvCascadedBitmap With(std::initializer_list<int32_t> aBits) {
  TzvCascadedBitmap b{};
  for (int32_t bit : aBits)
    b.Data[bit >> 5] |= 1u << (bit & 31);
  zvBitmapRebuildLevel1(b);
  return b;
}

// The summaries must say exactly what the data words say.
void ExpectSummariesAgree(const TzvCascadedBitmap& aBitmap) {
  // The rebuild works on a copy, so a wrong mask is reported and not repaired. No other thread may
  // change the bitmap meanwhile.
  TzvCascadedBitmap rebuilt = aBitmap;
  zvBitmapRebuildLevel1(rebuilt);
  EXPECT_EQ(aBitmap.NonEmpty, rebuilt.NonEmpty);
  EXPECT_EQ(aBitmap.Full, rebuilt.Full);
}

TEST(CascadedBitmap, HighestBitIsFoundAndTakenFirst) {
  struct Case {
    std::vector<int32_t> Bits;
  };
  // The cases cover the empty bitmap, both ends, neighbours on either side of a word boundary, and
  // several bits within one word.
  for (const Case& c : {Case{{}}, Case{{0}}, Case{{1023}}, Case{{3, 700, 1023}}, Case{{31, 32, 63, 64}},
                        Case{{5, 6, 7, 8, 9, 10, 500, 501}}}) {
    TzvCascadedBitmap b{};
    for (int32_t bit : c.Bits)
      b.Data[bit >> 5] |= 1u << (bit & 31);
    zvBitmapRebuildLevel1(b);
    std::vector<int32_t> expected = c.Bits;
    std::sort(expected.rbegin(), expected.rend());
    EXPECT_EQ(zvBitmapFindMSB(b), expected.empty() ? -1 : expected.front());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      bool empty = true;
      EXPECT_EQ(zvBitmapResetMSBCascade(b, empty), expected[i]);
      EXPECT_EQ(empty, i + 1 == expected.size()) << "only the last take empties the bitmap";
      ExpectSummariesAgree(b);
    }
    EXPECT_EQ(zvBitmapResetMSB(b), -1);
    EXPECT_EQ(b.NonEmpty, 0u);
  }
}

TEST(CascadedBitmap, SetResetAndComplementKeepTheSummaries) {
  TzvCascadedBitmap b{};
  bool wasEmpty = false;
  // The result tells whether the bit changed; wasEmpty tells whether the bitmap had no bit before
  // the call.
  EXPECT_TRUE(zvBitmapSetCascade(b, 100, wasEmpty));
  EXPECT_TRUE(wasEmpty);
  EXPECT_TRUE(zvBitmapSetCascade(b, 900, wasEmpty));
  EXPECT_FALSE(wasEmpty);
  EXPECT_FALSE(zvBitmapSet(b, 900)); // already set
  EXPECT_TRUE(zvBitmapTest(b, 900));

  for (int32_t bit = 64; bit < 96; ++bit) // fill data word 2 completely
    zvBitmapSet(b, bit);
  EXPECT_EQ(b.Full, 1u << 2);
  ExpectSummariesAgree(b);
  zvBitmapComplement(b, 70); // word 2 no longer full
  EXPECT_EQ(b.Full, 0u);
  EXPECT_FALSE(zvBitmapTest(b, 70));
  zvBitmapComplement(b, 70);
  EXPECT_EQ(b.Full, 1u << 2);
  EXPECT_TRUE(zvBitmapReset(b, 900));
  EXPECT_FALSE(zvBitmapReset(b, 900)); // already clear
  ExpectSummariesAgree(b);
  // With 900 gone, bit 100 in word 3 beats the full word 2, whose highest bit is 95.
  EXPECT_EQ(zvBitmapFindMSB(b), 100);
}

TEST(CascadedBitmap, MoveOrEmptiesTheSourceIntoTheTarget) {
  TzvCascadedBitmap source = With({1, 40, 1000});
  // Bit 40 is in both bitmaps and must simply stay set.
  TzvCascadedBitmap target = With({40, 500});
  for (int32_t bit = 992; bit < 1024; ++bit) // a full word in the source stays full in the target
    zvBitmapSet(source, bit);
  zvBitmapMoveOr(source, target);
  EXPECT_EQ(source.NonEmpty, 0u);
  EXPECT_EQ(source.Full, 0u);
  EXPECT_EQ(zvBitmapFindMSB(source), -1);
  ExpectSummariesAgree(target);
  EXPECT_EQ(target.Full, 1u << 31);
  for (int32_t bit : {1, 40, 500, 1000, 992, 1023})
    EXPECT_TRUE(zvBitmapTest(target, bit)) << bit;
  EXPECT_FALSE(zvBitmapTest(target, 2));
}

TEST(CascadedBitmap, ConcurrentTakersGetEveryBitOnce) {
  TzvCascadedBitmap b{};
  for (uint32_t& word : b.Data)
    word = ~0u;
  zvBitmapRebuildLevel1(b);
  constexpr int kThreads = 4;
  std::vector<std::vector<int32_t>> taken(kThreads), given(kThreads);
  std::vector<int> emptied(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (;;) {
        bool empty = false;
        int32_t bit = zvBitmapResetMSBCascade(b, empty);
        // A thread may leave while another is about to return a bit. Nothing is lost, because the
        // one that returns it loops again.
        if (bit < 0) break;
        taken[t].push_back(bit);
        emptied[t] += empty;
        // Give some back and take them again, so that words pass between empty, partial and full.
        if (bit % 7 == 0 && bit > 0 && zvBitmapSet(b, bit - 1)) given[t].push_back(bit - 1);
      }
    });
  for (std::thread& t : threads)
    t.join();
  // Only a zvBitmapSet that really changed the bit is counted as given, so takes minus returns
  // must be exactly 1 for each bit.
  std::vector<int> count(zvBitmapBits, 0);
  int emptiedTotal = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int32_t bit : taken[t])
      ++count[bit];
    for (int32_t bit : given[t])
      --count[bit];
    emptiedTotal += emptied[t];
  }
  for (int32_t bit = 0; bit < zvBitmapBits; ++bit)
    ASSERT_EQ(count[bit], 1) << bit; // taken once, plus once more for every time it was given back
  // Returned bits can let the bitmap run empty more than once, so only a lower bound holds.
  EXPECT_GE(emptiedTotal, 1);
  EXPECT_EQ(b.NonEmpty, 0u);
  EXPECT_EQ(b.Full, 0u);
}

} // namespace
