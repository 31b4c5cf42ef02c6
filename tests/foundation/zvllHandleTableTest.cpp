#include "zvllHandleTable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

struct TItem {
  int value;
};

TEST(HandleTable, IssuesDistinctNonZeroIdsAndFindsThem) {
  TzvHandleTable<TItem> table;
  TItem a{1}, b{2};
  TzvHandle ha = table.Allocate(&a);
  TzvHandle hb = table.Allocate(&b);
  EXPECT_NE(ha, 0u);
  EXPECT_NE(hb, 0u);
  EXPECT_NE(ha, hb);
  EXPECT_EQ(table.Find(ha), &a);
  EXPECT_EQ(table.Find(hb), &b);
  EXPECT_EQ(table.Count(), 2u);
}

TEST(HandleTable, RefusesZeroUnknownAndStaleIds) {
  TzvHandleTable<TItem> table;
  TItem a{1}, b{2};
  TzvHandle ha = table.Allocate(&a);
  EXPECT_EQ(table.Find(0), nullptr);
  // A slot never issued, and the live slot with another generation.
  EXPECT_EQ(table.Find(ha + 1), nullptr);
  EXPECT_EQ(table.Find(ha ^ (1u << table.zvhSlotBits)), nullptr);
  EXPECT_EQ(table.Find(0xFFFFFFFFu), nullptr);

  ASSERT_TRUE(table.Release(ha));
  EXPECT_EQ(table.Find(ha), nullptr);
  EXPECT_FALSE(table.Release(ha)) << "a released id cannot be released twice";
  EXPECT_FALSE(table.Release(0));

  // The slot is reused with a new generation; the old id still fails and does not reach the new object.
  TzvHandle hb = table.Allocate(&b);
  EXPECT_EQ(TzvHandleTable<TItem>::SlotOf(hb), TzvHandleTable<TItem>::SlotOf(ha));
  EXPECT_NE(hb, ha);
  EXPECT_EQ(table.Find(ha), nullptr);
  EXPECT_EQ(table.Find(hb), &b);
  EXPECT_FALSE(table.Release(ha));
  EXPECT_EQ(table.Find(hb), &b);
}

TEST(HandleTable, NeverIssuesZeroWhenGenerationsWrap) {
  // 4 generation bits: a slot's generation wraps after 16 reuses.
  auto owned = std::make_unique<TzvHandleTable<TItem, 28>>();
  auto& table = *owned;
  TItem a{1};
  TzvHandle first = table.Allocate(&a);
  std::vector<TzvHandle> seen{first};
  TzvHandle h = first;
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(table.Release(h));
    h = table.Allocate(&a);
    ASSERT_NE(h, 0u);
    ASSERT_EQ(table.Find(h), &a);
    // Every earlier id of this slot is refused unless its generation has come round again.
    for (size_t k = 0; k < seen.size(); ++k) {
      if (seen[k] != h) {
        ASSERT_EQ(table.Find(seen[k]), nullptr);
      }
    }
    seen.push_back(h);
  }
}

TEST(HandleTable, ReusesFreedSlotsOldestFirst) {
  TzvHandleTable<TItem> table;
  TItem items[3];
  TzvHandle h[3];
  for (int i = 0; i < 3; ++i)
    h[i] = table.Allocate(&items[i]);
  table.Release(h[1]);
  table.Release(h[0]);
  TzvHandle n1 = table.Allocate(&items[0]);
  TzvHandle n2 = table.Allocate(&items[1]);
  EXPECT_EQ(TzvHandleTable<TItem>::SlotOf(n1), TzvHandleTable<TItem>::SlotOf(h[1]));
  EXPECT_EQ(TzvHandleTable<TItem>::SlotOf(n2), TzvHandleTable<TItem>::SlotOf(h[0]));
}

// A withheld id is refused and its slot issued to nobody, through every reuse of the other slots, until its owner
// restores the same id or gives the slot up; given up, the id stays refused and the slot is reused with a new
// generation. On a table of one shard and on a sharded one (the slot in another shard than the allocating thread's).
template <class Table> void WithheldSlotStaysItsOwners(Table& table) {
  TItem owner{1}, other{2};
  std::vector<TzvHandle> spare;
  for (int i = 0; i < 20; ++i) spare.push_back(table.Allocate(&other));
  const TzvHandle h = table.Allocate(&owner);
  const uint32_t live = table.Count();
  ASSERT_TRUE(table.Withhold(h));
  EXPECT_EQ(table.Find(h), nullptr);
  EXPECT_EQ(table.Count(), live - 1);
  EXPECT_FALSE(table.Withhold(h)) << "withheld already";
  EXPECT_FALSE(table.Release(h)) << "a withheld id is no live one";
  EXPECT_FALSE(table.Restore(h ^ (1u << Table::zvhSlotBits), &owner)) << "another generation of the slot";
  EXPECT_FALSE(table.Restore(spare[0], &owner)) << "a live id";
  EXPECT_FALSE(table.ReleaseWithheld(spare[0])) << "a live id";
  // The other slots come and go many times over; none of them is the withheld one.
  for (int round = 0; round < 30; ++round) {
    for (TzvHandle& s : spare) {
      ASSERT_TRUE(table.Release(s));
      s = table.Allocate(&other);
      ASSERT_NE(Table::SlotOf(s), Table::SlotOf(h));
    }
    EXPECT_EQ(table.Find(h), nullptr);
    if (round % 10 == 9) {
      // A life under the same id, then withheld again.
      ASSERT_TRUE(table.Restore(h, &owner));
      EXPECT_EQ(table.Find(h), &owner);
      EXPECT_EQ(table.Count(), live);
      ASSERT_TRUE(table.Withhold(h));
    }
  }
  ASSERT_TRUE(table.ReleaseWithheld(h));
  EXPECT_FALSE(table.ReleaseWithheld(h));
  EXPECT_FALSE(table.Restore(h, &owner)) << "given up";
  EXPECT_EQ(table.Find(h), nullptr);
  EXPECT_EQ(table.Count(), live - 1);
  // The freed slot is issued again, under another generation.
  bool reused = false;
  for (int i = 0; i < 200 && !reused; ++i) {
    const TzvHandle n = table.Allocate(&other);
    reused = Table::SlotOf(n) == Table::SlotOf(h);
    if (reused) {
      EXPECT_NE(n, h);
      EXPECT_EQ(table.Find(h), nullptr);
    }
  }
  EXPECT_TRUE(reused);
}

TEST(HandleTable, AWithheldIdsSlotIsIssuedToNobodyUntilItsOwnerGivesItUp) {
  TzvHandleTable<TItem> single;
  WithheldSlotStaysItsOwners(single);
  auto sharded = std::make_unique<TzvHandleTable<TItem, 20, 16>>();
  std::thread([&] { WithheldSlotStaysItsOwners(*sharded); }).join();
}

TEST(HandleTable, FullTableRaises) {
  TzvHandleTable<TItem, 4> table; // 15 slots
  TItem a{0};
  for (uint32_t i = 0; i < table.zvhCapacity; ++i)
    table.Allocate(&a);
  EXPECT_THROW(table.Allocate(&a), EzvHandleTableFull);
}

// Threads allocate, look up and release concurrently while a reader probes ids that were released: a live id
// always finds its own object, a released one never does.
template <class Table> void ConcurrentAllocateFindRelease(Table& table) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 5000;
  std::atomic<bool> failed{false};
  std::vector<std::atomic<TzvHandle>> released(kThreads);
  for (auto& r : released)
    r = 0;

  auto worker = [&](int t) {
    std::vector<TItem> items(8);
    std::vector<TzvHandle> mine(8, 0);
    for (int round = 0; round < kRounds; ++round) {
      int k = round % 8;
      if (mine[k] != 0) {
        if (!table.Release(mine[k])) failed = true;
        released[t].store(mine[k]);
      }
      items[k].value = t;
      mine[k] = table.Allocate(&items[k]);
      if (table.Find(mine[k]) != &items[k]) failed = true;
      // A stale id of another thread must be refused (its slot may have been reissued meanwhile).
      TzvHandle stale = released[(t + 1) % kThreads].load();
      if (stale != 0) {
        TItem* found = table.Find(stale);
        if (found != nullptr) failed = true;
      }
    }
    for (TzvHandle h : mine)
      if (!table.Release(h)) failed = true;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back(worker, t);
  for (auto& th : threads)
    th.join();
  EXPECT_FALSE(failed.load());
  EXPECT_EQ(table.Count(), 0u);
}

TEST(HandleTable, ConcurrentAllocateFindRelease) {
  TzvHandleTable<TItem> table;
  ConcurrentAllocateFindRelease(table);
}

// A table of several shards: threads release slots of other threads' shards while they allocate from their own.
TEST(HandleTable, ConcurrentAllocateFindReleaseOnShards) {
  auto table = std::make_unique<TzvHandleTable<TItem, 20, 16>>();
  ConcurrentAllocateFindRelease(*table);
}

// A thread whose own shard is full takes slots from the others; only a full table raises. Every id stays distinct,
// and a released slot is reused by its own shard with its generation moved on.
TEST(HandleTable, ShardedTableFillsEveryShardBeforeItRaises) {
  TzvHandleTable<TItem, 6, 4> table; // 63 slots in 4 shards
  TItem a{1};
  std::vector<TzvHandle> ids;
  for (uint32_t i = 0; i < table.zvhCapacity; ++i)
    ids.push_back(table.Allocate(&a));
  EXPECT_EQ(table.Count(), table.zvhCapacity);
  EXPECT_THROW(table.Allocate(&a), EzvHandleTableFull);
  std::vector<uint32_t> slots;
  for (TzvHandle h : ids)
    slots.push_back(table.SlotOf(h));
  std::sort(slots.begin(), slots.end());
  EXPECT_EQ(std::adjacent_find(slots.begin(), slots.end()), slots.end()) << "every slot issued once";
  EXPECT_EQ(slots.front(), 1u);
  EXPECT_EQ(slots.back(), table.zvhCapacity);

  ASSERT_TRUE(table.Release(ids[10]));
  EXPECT_EQ(table.Find(ids[10]), nullptr);
  TItem b{2};
  const TzvHandle again = table.Allocate(&b);
  EXPECT_EQ(table.SlotOf(again), table.SlotOf(ids[10])) << "the only free slot, whichever shard holds it";
  EXPECT_EQ(table.GenerationOf(again), table.GenerationOf(ids[10]) + 1);
  EXPECT_EQ(table.Find(again), &b);
  EXPECT_EQ(table.Find(ids[10]), nullptr);
  ids[10] = again;
  for (TzvHandle h : ids)
    EXPECT_TRUE(table.Release(h));
  EXPECT_EQ(table.Count(), 0u);
}

// Threads that allocate on a table of several shards never get neighbouring slots, which share a cache line: each
// thread's fresh slots come in runs of eight (three lines) that hold no slot of another thread, and a slot released
// by another thread goes back to the shard of its run.
struct TRunItem {
  int value;
};
TEST(HandleTable, ThreadsOfDifferentShardsGetRunsOfSlotsOfTheirOwn) {
  auto table = std::make_unique<TzvHandleTable<TRunItem, 20, 16>>();
  constexpr int32_t cThreads = 4, cEach = 40;
  std::vector<std::vector<TzvHandle>> ids(cThreads);
  std::vector<TRunItem> items(cThreads);
  auto allocate = [&](int32_t aThread) {
    for (int32_t i = 0; i < cEach; ++i)
      ids[static_cast<size_t>(aThread)].push_back(table->Allocate(&items[static_cast<size_t>(aThread)]));
  };
  allocate(0); // this thread
  std::vector<std::thread> threads;
  for (int32_t t = 1; t < cThreads; ++t) threads.emplace_back(allocate, t);
  for (std::thread& t : threads) t.join();
  std::vector<int32_t> runOwner;
  for (int32_t t = 0; t < cThreads; ++t)
    for (TzvHandle h : ids[static_cast<size_t>(t)]) {
      const uint32_t run = (table->SlotOf(h) - 1) / 8;
      if (runOwner.size() <= run) runOwner.resize(run + 1, -1);
      EXPECT_TRUE(runOwner[run] == -1 || runOwner[run] == t)
          << "run " << run << " shared by threads " << runOwner[run] << " and " << t;
      runOwner[run] = t;
    }
  // Released on another thread, a slot of this thread's run is the next this thread gets, its generation moved on.
  const TzvHandle moved = ids[0][3];
  std::thread([&] { EXPECT_TRUE(table->Release(moved)); }).join();
  const TzvHandle again = table->Allocate(&items[0]);
  EXPECT_EQ(table->SlotOf(again), table->SlotOf(moved));
  EXPECT_EQ(table->GenerationOf(again), table->GenerationOf(moved) + 1);
  EXPECT_EQ(table->Count(), static_cast<uint32_t>(cThreads * cEach));
}

} // namespace
