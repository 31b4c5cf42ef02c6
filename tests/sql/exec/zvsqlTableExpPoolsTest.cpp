// Record-reference sets against a std::set model, their bucket order and page use; the pool manager's sizing,
// its exact item count and its refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "zvllSysUtils.h"
#include "zvsqlTableExpPools.h"

namespace {

std::vector<TzvRefNr> zvpNumbers(const TzvSqlRefNrSet& aSet) {
  std::vector<TzvRefNr> numbers;
  // The lambda captures nothing, so the vector it fills travels through the untyped user-data
  // pointer; the cast has to name exactly the type whose address is passed as the second argument.
  aSet.Iterate([](TzvRefNr aRefNr, void* aUserData) { static_cast<std::vector<TzvRefNr>*>(aUserData)->push_back(aRefNr); },
               &numbers);
  return numbers;
}

// Building a std::set would silently swallow a repeated number, so the sizes are compared before
// the model is returned.
std::set<TzvRefNr> zvpAsSet(const TzvSqlRefNrSet& aSet) {
  const std::vector<TzvRefNr> numbers = zvpNumbers(aSet);
  const std::set<TzvRefNr> model(numbers.begin(), numbers.end());
  EXPECT_EQ(model.size(), numbers.size()) << "a number reported twice";
  return model;
}

} // namespace

TEST(SqlRefNrSet, KeepsEachNumberOnceAndReportsABucketLatestFirst) {
  TzvSqlRefNrSet set;
  set.Add(5);
  set.Add(5);
  set.Add(16386); // the same bucket as 5, added later
  set.Add(0);
  set.Add(16381); // bucket 0 as well
  // Buckets come out in ascending order and each one newest first: bucket 0 gives 16381 then 0,
  // bucket 5 gives 16386 then 5. The second Add(5) neither adds nor moves an entry.
  EXPECT_EQ(zvpNumbers(set), (std::vector<TzvRefNr>{16381, 0, 16386, 5}));
  EXPECT_TRUE(set.Exists(16386));
  // 32767 also lands in bucket 5 but was never added, so a lookup has to compare the number
  // itself, not just find a filled bucket.
  EXPECT_FALSE(set.Exists(16386 + 16381));
  set.Clear();
  EXPECT_TRUE(zvpNumbers(set).empty());
  EXPECT_FALSE(set.Exists(5));
}

TEST(SqlRefNrSet, NegativeAndLargeNumbersHaveABucketAndCompareInAll64Bits) {
  TzvSqlRefNrSet set;
  // -1 and INT64_MAX share their low 32 bits, as do INT64_MIN and 2^40. Numbers cut to 32 bits on
  // entry would leave a Count of 3 instead of 5.
  const TzvRefNr numbers[] = {-1, INT64_MIN, INT64_MAX, int64_t(1) << 40, (int64_t(1) << 40) + 16381};
  for (TzvRefNr n : numbers) set.Add(n);
  for (TzvRefNr n : numbers) EXPECT_TRUE(set.Exists(n)) << n;
  EXPECT_FALSE(set.Exists(-2));
  EXPECT_EQ(set.Count(), 5);
  for (TzvRefNr n : numbers) {
    // In C++ the remainder of a negative number is zero or negative, so a plain modulo would give
    // -1 a bucket index below the table.
    EXPECT_GE(TzvSqlRefNrSet::Bucket(n), 0);
    EXPECT_LT(TzvSqlRefNrSet::Bucket(n), zvSqlRefNrHashSize);
  }
}

TEST(SqlRefNrSet, TheEntryAfterAFullPageOpensTheNextPage) {
  TzvSqlRefNrSet set;
  for (TzvRefNr n = 0; n < 1024; ++n) set.Add(n);
  EXPECT_EQ(set.Pool().PageCount(), 1);
  set.Add(1023); // a duplicate takes no entry
  EXPECT_EQ(set.Pool().PageCount(), 1);
  set.Add(1024);
  EXPECT_EQ(set.Pool().PageCount(), 2);
  EXPECT_EQ(set.Count(), 1025);
}

TEST(SqlRefNrSet, IntersectWithAnEmptySetEmptiesOrKeeps) {
  TzvSqlRefNrSet empty;
  for (const bool negative : {false, true}) {
    TzvSqlRefNrSet set;
    // 1 and 16382 share bucket 1, so emptying the set has to unlink a chain of two as well as
    // single entries.
    for (TzvRefNr n : {1, 2, 16382}) set.Add(n);
    // With false the numbers also found in the other set stay; with true those not found there
    // stay.
    set.Intersect(empty, negative);
    EXPECT_EQ(set.Count(), negative ? 3 : 0) << negative;
  }
}

TEST(SqlRefNrSet, SetWithItselfIsUnionIntersectionAndDifference) {
  TzvSqlRefNrSet set;
  for (TzvRefNr n : {3, 16384, 7}) set.Add(n);
  set.Add(set);
  EXPECT_EQ(set.Count(), 3);
  set.Intersect(set, false);
  EXPECT_EQ(set.Count(), 3);
  // The set being unlinked from is also the one being searched, and 3 and 16384 sit in the same
  // bucket, so removal must not disturb the lookups still to come.
  set.Intersect(set, true);
  EXPECT_EQ(set.Count(), 0);
}

TEST(SqlRefNrSet, AlgebraOnManyNumbersMatchesAStdSetModel) {
  // The fixed seed makes every run draw the same sequence. 100000 draws from 300001 values give
  // roughly 85000 distinct numbers, about five per bucket, so chains are unlinked at the head,
  // middle and end.
  std::mt19937_64 random(20261214);
  std::uniform_int_distribution<TzvRefNr> pick(0, 300000);
  TzvSqlRefNrSet a, b;
  std::set<TzvRefNr> ma, mb;
  for (int i = 0; i < 100000; ++i) {
    const TzvRefNr x = pick(random), y = pick(random);
    a.Add(x);
    ma.insert(x);
    b.Add(y);
    mb.insert(y);
  }
  ASSERT_EQ(zvpAsSet(a), ma);
  ASSERT_EQ(zvpAsSet(b), mb);
  for (TzvRefNr n = 0; n < 1000; ++n) EXPECT_EQ(a.Exists(n), ma.count(n) == 1) << n;

  std::set<TzvRefNr> both, onlyA, all = ma;
  for (TzvRefNr n : ma) (mb.count(n) ? both : onlyA).insert(n);
  all.insert(mb.begin(), mb.end());

  TzvSqlRefNrSet intersection, difference, unionSet;
  // Intersect changes its own set, so each result starts as a copy and a and b stay intact for the
  // next operation.
  intersection.Add(a);
  intersection.Intersect(b, false);
  difference.Add(a);
  difference.Intersect(b, true);
  unionSet.Add(a);
  unionSet.Add(b);
  EXPECT_EQ(zvpAsSet(intersection), both);
  EXPECT_EQ(zvpAsSet(difference), onlyA);
  EXPECT_EQ(zvpAsSet(unionSet), all);
  // Unlinked entries stay out after further adds reuse their buckets.
  for (TzvRefNr n : onlyA) intersection.Add(n);
  // both and onlyA together make up ma again; zvpAsSet would also report a number linked twice.
  EXPECT_EQ(zvpAsSet(intersection), ma);
}

TEST(SqlPoolManager, ItemsGrowToDivideThePage) {
  const struct {
    uint32_t itemSize, pageSize, internalSize;
  } cases[] = {{100, 4096, 128}, {5000, 8192, 8192}, {12, 4096, 16}, {1, 4096, 1}, {4096, 4096, 4096},
               {4097, 8192, 8192}, {64, 4096, 64}};
  for (const auto& c : cases) {
    TzvSqlPoolManager pool(c.itemSize, 10);
    // Small items round up to a power of two, so 100 becomes 128 and 32 fit a page. Above 4096 the
    // page grows with the item: 4097 needs 8192 for both.
    EXPECT_EQ(pool.PageSize, c.pageSize) << c.itemSize;
    EXPECT_EQ(pool.InternalItemSize, c.internalSize) << c.itemSize;
    ASSERT_NE(pool.Root, nullptr);
  }
}

TEST(SqlPoolManager, HandsOutExactlyTheCountThenNil) {
  // 100 items of 128 bytes end inside the fourth page; 64 items of 64 bytes fill exactly one page.
  for (const uint32_t count : {1u, 64u, 100u, 1000u}) {
    for (const uint32_t size : {64u, 100u}) {
      TzvSqlPoolManager pool(size, count);
      std::vector<uint8_t*> items;
      for (uint32_t i = 0; i < count; ++i) {
        auto* item = static_cast<uint8_t*>(pool.Alloc());
        ASSERT_NE(item, nullptr) << "item " << i << " of " << count << " x " << size;
        std::memset(item, 0xA5, size); // every item is writable
        items.push_back(item);
      }
      EXPECT_EQ(pool.Alloc(), nullptr) << count << " x " << size;
      // A second refusal shows that running out is a lasting state.
      EXPECT_EQ(pool.Alloc(), nullptr);
      for (size_t i = 1; i < items.size(); ++i) {
        EXPECT_EQ(items[i] - items[i - 1], static_cast<ptrdiff_t>(pool.InternalItemSize));
        // No item straddles a page.
        EXPECT_EQ((items[i] - pool.Root) / pool.PageSize,
                  (items[i] + pool.InternalItemSize - 1 - pool.Root) / pool.PageSize);
      }
    }
  }
}

TEST(SqlPoolManager, RefusesEmptyZeroAndOversizedReservations) {
  // A count of zero is accepted and yields a pool without memory, whereas an item size of zero
  // throws.
  TzvSqlPoolManager none(64, 0);
  EXPECT_EQ(none.Root, nullptr);
  EXPECT_EQ(none.Alloc(), nullptr);
  EXPECT_THROW(TzvSqlPoolManager(0, 10), ERangeError);
  // 2^20 items of 4096 bytes are 2^32 bytes: beyond 32 bits.
  EXPECT_THROW(TzvSqlPoolManager(4096, 1u << 20), EIntOverflow);
  // Just below the limit reserves (address space only) and commits nothing until asked.
  TzvSqlPoolManager large(4096, (1u << 20) - 1);
  ASSERT_NE(large.Root, nullptr);
  // NextPage marks the end of the committed part, so it equals Root until the first Alloc moves it
  // on by one page.
  EXPECT_EQ(large.NextPage, large.Root);
  EXPECT_NE(large.Alloc(), nullptr);
  EXPECT_EQ(large.NextPage, large.Root + 4096);
}
