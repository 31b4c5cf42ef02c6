/*
 * Checks the interlocked integer and pointer helpers, the singly linked lists built on
 * TzvListHead, the striped counters and a string-array reversal. The single-threaded tests pin
 * down exact answers, such as whether a call returns the old or the new value and how lhSequence
 * moves. The threaded tests join their workers before they inspect a result, since only then is
 * the final state settled. List tests embed a TzvListEntry in a Node and cast the entry pointers
 * they get back to reach the value.
 */
#include "zvllLockedFuncs.h"
#include "zvllMemoryManager.h"
#include "zvllTypes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <new>
#include <thread>
#include <vector>

namespace {

// Increment, decrement, add and subtract answer the value after the change, while the exchange
// calls answer the value before it. So LockedExchangeAdd(i, 3) on 7 answers 7 and leaves 10.
TEST(LockedFuncsInteger, ArithmeticAnswersNewOrOldValue) {
  int32_t i = 1;
  EXPECT_EQ(LockedDec(i), 0);
  EXPECT_EQ(i, 0);
  EXPECT_EQ(LockedInc(i), 1);
  EXPECT_EQ(LockedAdd(i, 10), 11);
  EXPECT_EQ(LockedSub(i, 4), 7);
  EXPECT_EQ(LockedExchangeAdd(i, 3), 7);
  EXPECT_EQ(i, 10);
  EXPECT_EQ(LockedExchange(i, -5), 10);
  EXPECT_EQ(i, -5);

  uint32_t u = 0xFFFFFFFFu;
  EXPECT_EQ(LockedInc(u), 0u);
  // The increment above wrapped u to 0, so this sum is the addend itself.
  EXPECT_EQ(LockedAdd(u, 0xFFFFFFFFu), 0xFFFFFFFFu);

  // Signed results wrap like the processor, without undefined behaviour.
  int32_t big = INT_MAX;
  EXPECT_EQ(LockedInc(big), INT_MIN);
  EXPECT_EQ(LockedDec(big), INT_MAX);
  // The decrement has brought big back to INT_MAX, so subtracting -1 steps over the top to
  // INT_MIN.
  EXPECT_EQ(LockedSub(big, -1), INT_MIN);
}

// The arguments are the target, the new value and the expected value, in that order. The answer is
// the value found in the target whether or not it was replaced, so a caller detects success by
// comparing it with the expected value.
TEST(LockedFuncsInteger, CompareExchangeChangesOnlyOnMatch) {
  int32_t i = 5;
  EXPECT_EQ(LockedCompareExchange(i, 9, 4), 5);
  EXPECT_EQ(i, 5);
  EXPECT_EQ(LockedCompareExchange(i, 9, 5), 5);
  EXPECT_EQ(i, 9);

  // A value with the top bit set must match and come back as an unsigned number.
  uint32_t u = 0x80000000u;
  EXPECT_EQ(LockedCompareExchange(u, 1u, 0u), 0x80000000u);
  EXPECT_EQ(u, 0x80000000u);
  EXPECT_EQ(LockedCompareExchange(u, 1u, 0x80000000u), 0x80000000u);
  EXPECT_EQ(u, 1u);

  int a = 0, b = 0;
  int* p = &a;
  EXPECT_EQ(LockedCompareExchange(p, &b, static_cast<int*>(nullptr)), &a);
  EXPECT_EQ(p, &a);
  EXPECT_EQ(LockedCompareExchange(p, &b, &a), &a);
  EXPECT_EQ(p, &b);
  EXPECT_EQ(LockedExchange(p, static_cast<int*>(nullptr)), &b);
  EXPECT_EQ(p, nullptr);
}

// Entry has to stay the first member, because the tests cast a TzvListEntry* straight back to
// Node*.
struct Node {
  TzvListEntry Entry;
  int Value;
};

// An array also checks the size of the type: the second and third heads are aligned only if
// sizeof(TzvListHead) is a multiple of 16.
TEST(LockedFuncsList, HeadIsSixteenByteAligned) {
  TzvListHead heads[3];
  for (auto& h : heads)
    EXPECT_EQ(reinterpret_cast<uintptr_t>(&h) % 16, 0u);
}

TEST(LockedFuncsList, PopFromEmptyAnswersNilAndLeavesHead) {
  TzvListHead head;
  InitSListHead(head);
  EXPECT_EQ(LockedPopEntrySList(head), nullptr);
  EXPECT_EQ(LockedFlushSList(head), nullptr);
  EXPECT_EQ(head.lhFirst, nullptr);
  // Neither the pop nor the flush of an empty list counts as a change.
  EXPECT_EQ(head.lhSequence, 0u);
}

TEST(LockedFuncsList, PushPopFlushKeepOrderAndCount) {
  TzvListHead head;
  InitSListHead(head);
  Node n[5]{};
  for (int i = 0; i < 5; ++i)
    n[i].Value = i;

  LockedPushEntrySList(head, &n[0].Entry);
  LockedPushEntrySList(head, &n[1].Entry);
  EXPECT_EQ(head.lhSequence, 2u);
  // A chain n2 -> n3 -> n4 goes in front as a whole.
  n[2].Entry.leNext = &n[3].Entry;
  n[3].Entry.leNext = &n[4].Entry;
  // The call takes the first and last entry of a linked chain and raises the counter by one, not
  // by three. The order found below shows that n4 gets linked to n1, the former front.
  LockedPushEntriesSList(head, &n[2].Entry, &n[4].Entry);
  EXPECT_EQ(head.lhSequence, 3u);

  std::vector<int> order;
  // The pop takes n2 and is itself a counted step, from 3 to 4.
  TzvListEntry* e = LockedPopEntrySList(head);
  order.push_back(reinterpret_cast<Node*>(e)->Value);
  EXPECT_EQ(head.lhSequence, 4u);
  TzvListEntry* chain = LockedFlushSList(head);
  EXPECT_EQ(head.lhFirst, nullptr);
  EXPECT_EQ(head.lhSequence, 4u); // flushing leaves the counter
  for (; chain != nullptr; chain = chain->leNext)
    order.push_back(reinterpret_cast<Node*>(chain)->Value);
  EXPECT_EQ(order, (std::vector<int>{2, 3, 4, 1, 0}));
}

// A counted pop succeeds only while the depth is greater than the minimum: 3 entries with minimum
// 2 give one up, 2 entries with minimum 2 do not. Minimum 0 still answers nil on an empty list.
TEST(LockedFuncsCounted, DepthLimits) {
  struct Case {
    int Entries;
    uint16_t MinimumDepth;
    bool Pops;
  };
  for (Case c : {Case{2, 2, false}, Case{3, 2, true}, Case{1, 0, true}, Case{0, 0, false}, Case{1, 1, false}}) {
    SCOPED_TRACE(testing::Message() << c.Entries << " entries, minimum " << c.MinimumDepth);
    TzvListHead head;
    InitSListHead(head);
    Node n[4]{};
    // A counted push answers the new depth, so the first answers 1; the limit of 100 is out of
    // reach here.
    for (int i = 0; i < c.Entries; ++i)
      EXPECT_EQ(LockedPushEntryCountedSList(head, &n[i].Entry, 100), i + 1);
    TzvListEntry* e = LockedPopEntryCountedSList(head, c.MinimumDepth);
    EXPECT_EQ(e != nullptr, c.Pops);
    EXPECT_EQ(zvSListDepth(head), c.Pops ? c.Entries - 1 : c.Entries);
  }

  TzvListHead head;
  InitSListHead(head);
  Node n[4]{};
  for (int i = 0; i < 3; ++i)
    LockedPushEntryCountedSList(head, &n[i].Entry, 3);
  uint32_t before = head.lhSequence;
  // At the limit the push answers 0 and changes neither the counter nor the front entry, so n[3]
  // still belongs to the caller.
  EXPECT_EQ(LockedPushEntryCountedSList(head, &n[3].Entry, 3), 0);
  EXPECT_EQ(head.lhSequence, before);
  EXPECT_EQ(head.lhFirst, &n[2].Entry);
  EXPECT_EQ(zvSListDepth(head), 3);
}

TEST(LockedFuncsCounted, CounterWrapsWithoutTouchingDepth) {
  TzvListHead head;
  InitSListHead(head);
  Node keep{}, moving{};
  LockedPushEntryCountedSList(head, &keep.Entry, 10);
  for (int i = 0; i < 40000; ++i) { // 80000 counter steps wrap the 16-bit counter
    // The depth goes from 1 to 2 and back in each round, and keep stays underneath because the
    // last entry pushed is the first popped.
    ASSERT_EQ(LockedPushEntryCountedSList(head, &moving.Entry, 10), 2);
    ASSERT_EQ(LockedPopEntryCountedSList(head, 0), &moving.Entry);
  }
  EXPECT_EQ(zvSListDepth(head), 1);
  // The low 16 bits count the steps: 1 for keep plus 80000 gives 80001, which wraps to 14465.
  EXPECT_EQ(head.lhSequence & 0xFFFFu, (1u + 80000u) & 0xFFFFu);
}

// Threads pop entries and push them back in bursts; at the end every entry is on the list exactly once.
TEST(LockedFuncsStress, ConcurrentPushPopLosesAndDuplicatesNothing) {
  // kEntries is also the depth limit of the counted pushes, so no push can be refused and lose an
  // entry.
  constexpr int kEntries = 64, kThreads = 8, kRounds = 20000;
  for (bool counted : {false, true}) {
    SCOPED_TRACE(counted ? "counted" : "plain");
    TzvListHead head;
    InitSListHead(head);
    std::vector<Node> nodes(kEntries);
    for (int i = 0; i < kEntries; ++i) {
      nodes[i].Value = i;
      if (counted)
        LockedPushEntryCountedSList(head, &nodes[i].Entry, kEntries);
      else
        LockedPushEntrySList(head, &nodes[i].Entry);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&] {
        TzvListEntry* held[3];
        for (int r = 0; r < kRounds; ++r) {
          int n = 0;
          // Eight threads hold at most three entries each, 24 of the 64, so a correct list still
          // has 40 or more. The break keeps a nil answer from being pushed back.
          for (; n < 3; ++n) {
            held[n] = counted ? LockedPopEntryCountedSList(head, 0) : LockedPopEntrySList(head);
            if (held[n] == nullptr) break;
          }
          while (n > 0) {
            --n;
            if (counted)
              LockedPushEntryCountedSList(head, held[n], kEntries);
            else
              LockedPushEntrySList(head, held[n]);
          }
        }
      });
    for (auto& t : threads)
      t.join();

    std::vector<int> seen;
    for (TzvListEntry* e = LockedFlushSList(head); e != nullptr; e = e->leNext)
      seen.push_back(reinterpret_cast<Node*>(e)->Value);
    // The final order depends on scheduling, so the values are sorted; a lost or repeated entry
    // then shows as a difference from 0 to 63.
    std::sort(seen.begin(), seen.end());
    std::vector<int> all(kEntries);
    for (int i = 0; i < kEntries; ++i)
      all[i] = i;
    EXPECT_EQ(seen, all);
  }
}

// More threads than stripes, so some share one; every count is added on the thread's own stripe and taken back on
// another thread's (an object made on one session's thread and freed on another's): after the joins the sum is
// exact, both in the object kept in memory of an allocator that honours no alignment and in two counts side by side.
TEST(LockedFuncsStriped, CountsAddedAndTakenBackOnOtherThreadsSumExactlyOnceTheThreadsAreDone) {
  constexpr int kThreads = 20, kAdds = 20000;
  struct TTwo {
    char Odd[8];
    TzvStripedCount A, B;
  };
  auto* two = new (zvGetMem(sizeof(TTwo))) TTwo{};
  two->A.Add(5);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([two, t] {
      for (int i = 0; i < kAdds; ++i) {
        two->A.Add();
        // Ten even threads add 2 and ten odd ones take 1 away, 20000 times each, so B ends at
        // 400000 - 200000 = 200000.
        two->B.Add(t % 2 == 0 ? 2 : -1);
      }
    });
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(two->A.Sum(), 5 + int64_t{kThreads} * kAdds);
  EXPECT_EQ(two->B.Sum(), int64_t{kThreads / 2} * kAdds * 2 - int64_t{kThreads / 2} * kAdds);
  // Taken back on other threads than those that added.
  threads.clear();
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([two] {
      for (int i = 0; i < kAdds; ++i)
        two->A.Add(-1);
    });
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(two->A.Sum(), 5);
  // The object was built with placement new, so its destructor is called by hand before the memory
  // is returned.
  two->~TTwo();
  zvFreeMemDirect(two);
}

// A reset (an engine's stop) must clear what every thread counted, not only the stripe the resetting thread adds on.
TEST(LockedFuncsStriped, AStoreSetsTheSumWhateverStripesTheThreadsCountedOn) {
  constexpr int kThreads = 20;
  auto* count = new (zvGetMem(sizeof(TzvStripedCount))) TzvStripedCount{};
  // Joins its threads before returning, so the counts are complete when the caller reads Sum or
  // calls Store.
  const auto addOnThreads = [count](int64_t aEach) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([count, aEach] { count->Add(aEach); });
    for (auto& t : threads)
      t.join();
  };
  struct TCase {
    int64_t Before; // added by each thread before the store
    int64_t Stored;
    int64_t After; // added by each thread after it
  };
  // In the second case 20 threads bring the sum to -40, the store makes it 9, and 20 further
  // additions of 1 make it 29.
  for (const TCase& c : {TCase{3, 0, 0}, TCase{-2, 9, 1}, TCase{5, 1234567, -1}}) {
    SCOPED_TRACE(c.Stored);
    addOnThreads(c.Before);
    // Makes sure the store has something to change; otherwise the check after it would prove
    // nothing.
    EXPECT_NE(count->Sum(), c.Stored);
    count->Store(c.Stored);
    EXPECT_EQ(count->Sum(), c.Stored);
    addOnThreads(c.After);
    EXPECT_EQ(count->Sum(), c.Stored + kThreads * c.After);
    // The next case starts from a sum of zero.
    count->Store(0);
  }
  count->~TzvStripedCount();
  zvFreeMemDirect(count);
}

TEST(LockedFuncsStrings, ReverseStringArray) {
  EXPECT_TRUE(zvReverseStringArray({}).empty());
  EXPECT_EQ(zvReverseStringArray({u"a", u"b", u"c"}), (TzvUnicodeStrings{u"c", u"b", u"a"}));
}

} // namespace
