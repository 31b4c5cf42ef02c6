/*
 * Drives the list family through chains of small steps in which an expectation often depends on
 * the state the step before it left behind. Items are integers cast to pointers and never
 * dereferenced, so a test reads an entry back as a number, while the optional data value beside it
 * shows whether data follows its item. A data object that bumps a counter in its destructor makes
 * ownership visible. The later tests put lists behind locking wrappers and check that a lock is
 * given back after an exception and that concurrent adds lose nothing.
 */
#include "zvllList.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "zvllSync.h"

namespace {

// Small integers stored in item pointers.
void* P(intptr_t v) {
  // P(0) gives a null pointer on the usual platforms, so a test that adds 0 stores a nil item.
  return reinterpret_cast<void*>(v);
}
intptr_t V(void* p) {
  return reinterpret_cast<intptr_t>(p);
}

// A data object that counts its destructions.
class TCountedObject : public TzvObject {
public:
  explicit TCountedObject(int& aCounter) : fCounter(aCounter) {}
  ~TCountedObject() override { ++fCounter; }

private:
  // A reference to the test's own counter, so the counter must outlive the objects; tests declare
  // it before the list that owns them.
  int& fCounter;
};

// The argument has already been converted to the base pointer when it becomes an integer. Whoever
// turns the value back must therefore cast to TzvObject*, as the Release step of the ownership
// test does.
TzvListData D(TzvObject* aObject) {
  return reinterpret_cast<TzvListData>(aObject);
}

// Sorted list of integers held in the item pointers, ordered as signed numbers.
class TIntSortedList : public TzvSortedList {
public:
  using TzvSortedList::TzvSortedList;
  // Compares instead of subtracting, so values far apart cannot overflow the result. The signed
  // order also differs from the base class: here -1 sorts before 1, there the same bits sort last.
  int32_t CompareItems(void* a, void* b) override { return V(a) < V(b) ? -1 : (V(a) > V(b) ? 1 : 0); }
};

int CompareInts(void* a, void* b) {
  return V(a) < V(b) ? -1 : (V(a) > V(b) ? 1 : 0);
}

// Only EListError is turned into text; another exception type escapes and fails the test. The
// fallback text equals none of the expected messages, so an operation that wrongly succeeds shows
// up as a mismatch.
template <class F> std::u16string ListErrorMessage(F&& f) {
  try {
    f();
  } catch (const EListError& e) {
    return e.Message();
  }
  return u"<no EListError>";
}

} // namespace

TEST(List, CapacityGrowsByFourThenSixteenThenAQuarter) {
  TzvList list;
  std::vector<int32_t> capacities;
  for (int i = 0; i < 120; ++i) {
    list.Add(P(i));
    // Notes a capacity only when it differs from the last one noted, which leaves one entry per
    // growth step.
    if (capacities.empty() || capacities.back() != list.Capacity()) capacities.push_back(list.Capacity());
  }
  // Traced: 0, 4, 8, 12 by fours; 28, 44, 60, 76 by sixteens; then a quarter rounded down:
  // 76+19=95, 95+23=118, 118+29=147. The 120 items are just enough to outgrow 118 and force the
  // last step.
  EXPECT_EQ(capacities, (std::vector<int32_t>{4, 8, 12, 28, 44, 60, 76, 95, 118, 147}));
  for (int i = 0; i < 120; ++i)
    ASSERT_EQ(V(list.Items(i)), i);
}

TEST(List, BoundsErrorsRaiseListErrorWithTheOffendingNumber) {
  // With two entries, index 2 is the first bad one for reading, while inserting at 2 still appends
  // and 3 is the first bad insert position.
  TzvList list(0, true);
  list.Add(P(1));
  list.Add(P(2));
  struct Case {
    const char* what;
    std::function<void()> op;
    std::u16string message;
  };
  // The lambdas share one list by reference and run in this order, so each refused operation must
  // leave the two entries in place for the next case.
  const std::vector<Case> cases = {
      {"get -1", [&] { list.Items(-1); }, u"List index out of bounds (-1)"},
      {"get count", [&] { list.Items(2); }, u"List index out of bounds (2)"},
      {"data", [&] { list.Data(7); }, u"List index out of bounds (7)"},
      {"set item", [&] { list.SetItems(2, nullptr); }, u"List index out of bounds (2)"},
      {"delete", [&] { list.Delete(2); }, u"List index out of bounds (2)"},
      {"release", [&] { list.Release(int32_t(-3)); }, u"List index out of bounds (-3)"},
      {"insert past end", [&] { list.Insert(3, nullptr); }, u"List index out of bounds (3)"},
      {"insert -1", [&] { list.InsertData(-1, nullptr, 0); }, u"List index out of bounds (-1)"},
      {"exchange names 2nd", [&] { list.Exchange(0, 5); }, u"List index out of bounds (5)"},
      {"exchange names 1st", [&] { list.Exchange(4, 0); }, u"List index out of bounds (4)"},
      {"move target", [&] { list.Move(0, 2); }, u"List index out of bounds (2)"},
      {"capacity below count", [&] { list.SetCapacity(1); }, u"List capacity out of bounds (1)"},
      {"capacity too big", [&] { list.SetCapacity(134217728); }, u"List capacity out of bounds (134217728)"},
      {"count -1", [&] { list.SetCount(-1); }, u"List count out of bounds (-1)"},
      {"count too big", [&] { list.SetCount(134217728); }, u"List count out of bounds (134217728)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ListErrorMessage(c.op), c.message) << c.what;
    EXPECT_EQ(list.Count(), 2) << c.what;
  }
  // Inserting at Count is allowed.
  list.Insert(2, P(3));
  EXPECT_EQ(V(list.Last()), 3);
}

TEST(List, GenerationMovesWithEveryChangeOnly) {
  TzvList list(10, true);
  // Generations are compared with a noted value, not with absolute numbers, so the starting value
  // does not matter.
  uint32_t g = list.Generation();
  list.Clear();
  EXPECT_EQ(list.Generation(), g) << "clearing an empty list changes nothing";
  list.AddData(P(1), 11);
  list.AddData(P(2), 22);
  EXPECT_EQ(list.Generation(), g + 2);
  g = list.Generation();

  EXPECT_FALSE(list.Exchange(1, 1));
  EXPECT_EQ(list.Generation(), g);
  // The list goes from 1/11, 2/22 to 2/22, 1/11. The return value tells whether anything changed,
  // in step with the generation.
  EXPECT_TRUE(list.Exchange(0, 1));
  EXPECT_EQ(list.Generation(), g + 1);
  EXPECT_EQ(V(list.Items(0)), 2);
  EXPECT_EQ(list.Data(0), 22) << "data travels with its item";

  g = list.Generation();
  list.SetItems(0, P(2));
  EXPECT_EQ(list.Generation(), g) << "same item";
  list.SetItems(0, P(5));
  EXPECT_EQ(list.Generation(), g + 1);

  // Now 5/22, 1/11.
  g = list.Generation();
  // The whole sort counts as one change however many entries move: 5/22, 1/11 becomes 1/11, 5/22.
  list.Sort(CompareInts);
  EXPECT_EQ(list.Generation(), g + 1);
  EXPECT_EQ(V(list.Items(0)), 1);
  EXPECT_EQ(list.Data(0), 11);
  g = list.Generation();
  list.Sort(CompareInts);
  EXPECT_EQ(list.Generation(), g) << "already in order";

  // Two entries holding the same item and data: swapping them changes nothing.
  list.SetItems(1, P(1));
  // The data has to match too; with 22 left here the two entries would hold the same item but
  // still differ.
  list.SetData(1, 11);
  g = list.Generation();
  EXPECT_FALSE(list.Exchange(0, 1));
  EXPECT_EQ(list.Generation(), g);

  list.Clear();
  // One step for the whole Clear, not one per removed entry.
  EXPECT_EQ(list.Generation(), g + 1);
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.Capacity(), 10) << "Clear restores the initial capacity";
  EXPECT_EQ(list.First(), nullptr);
  EXPECT_EQ(list.Last(), nullptr);
}

TEST(List, ReleaseMoveAndIndexOfDataKeepData) {
  TzvList list(0, true);
  for (int i = 0; i < 4; ++i)
    list.AddData(P(i + 1), 100 + i);

  // An int32_t argument releases by index, a pointer argument by item; the cast makes the choice
  // plain.
  EXPECT_EQ(list.Release(int32_t(3)), 103) << "the last entry hands back its own data";
  EXPECT_EQ(list.Count(), 3);
  EXPECT_EQ(list.Release(P(2)), 101);
  // The answer 0 for an absent item looks the same as a stored data value of 0, so a caller who
  // must know the difference needs IndexOf or Remove.
  EXPECT_EQ(list.Release(P(42)), 0) << "absent item";
  EXPECT_EQ(list.Remove(P(42)), -1);

  // Now 1/100, 3/102: move the last to the front.
  list.AddData(P(4), 104);
  // 1/100, 3/102, 4/104 becomes 4/104, 1/100, 3/102: the entries passed over shift up by one and
  // keep their data.
  list.Move(2, 0);
  EXPECT_EQ(V(list.Items(0)), 4);
  EXPECT_EQ(list.Data(0), 104);
  EXPECT_EQ(list.Data(1), 100);
  EXPECT_EQ(list.Data(2), 102);
  EXPECT_EQ(list.IndexOfData(102), 2);
  EXPECT_EQ(list.IndexOfData(7), -1);

  TzvList noData;
  noData.AddData(P(1), 0);
  EXPECT_EQ(noData.IndexOfData(0), -1) << "a list without data answers -1";
  EXPECT_EQ(noData.Data(0), 0);
  EXPECT_EQ(noData.Release(int32_t(0)), 0);
}

TEST(List, OwnedDataObjectsAreFreedExactlyOnce) {
  int freed = 0;
  {
    TzvList list(0, true, true);
    auto add = [&](intptr_t item) { list.AddData(P(item), D(new TCountedObject(freed))); };
    for (int i = 1; i <= 8; ++i)
      add(i);

    list.Delete(0);
    EXPECT_EQ(freed, 1);
    // Item 2 leaves the list and its object now belongs to the test, which must delete it.
    TzvListData released = list.Release(int32_t(0));
    EXPECT_EQ(freed, 1) << "Release hands the object over";
    delete reinterpret_cast<TzvObject*>(released);
    EXPECT_EQ(freed, 2);

    // Items 3 to 8 remain, so the cut drops 7 and 8 with their objects and the count of freed
    // objects goes from 2 to 4.
    list.SetCount(4); // cuts two entries
    EXPECT_EQ(freed, 4);
    list.SetCount(6); // new slots are nil with data 0
    EXPECT_EQ(list.Items(5), nullptr);
    EXPECT_EQ(list.Data(5), 0);

    // Pack drops the nil items (and frees the data objects of any nil item).
    list.SetItems(1, nullptr);
    // Item 4 was overwritten with nil but its object stayed attached, so Pack frees that one along
    // with dropping the two empty slots. What remains is 3, 5, 6.
    list.Pack();
    EXPECT_EQ(freed, 5);
    ASSERT_EQ(list.Count(), 3);
    EXPECT_EQ(V(list.Items(0)), 3);
    EXPECT_EQ(V(list.Items(1)), 5);
    EXPECT_EQ(V(list.Items(2)), 6);

    list.Remove(P(5));
    EXPECT_EQ(freed, 6);
  }
  // Items 3 and 6 were still in the list, which brings 6 up to 8, one per object created.
  EXPECT_EQ(freed, 8) << "the destructor frees what is left";

  // Without data, the free flag has no effect.
  TzvList plain(0, false, true);
  EXPECT_FALSE(plain.FreeDataObjects());
}

TEST(List, AddListCopiesDataOnlyFromListsThatDoNotOwnIt) {
  TzvList source(0, true);
  source.AddData(P(1), 11);
  source.AddData(P(2), 22);

  TzvList target(0, true);
  target.AddList(source);
  EXPECT_EQ(target.Count(), 2);
  EXPECT_EQ(target.Data(1), 22);

  int freed = 0;
  TzvList owning(0, true, true);
  owning.AddData(P(3), D(new TCountedObject(freed)));
  // The target takes the item but data 0; a copied pointer would dangle once the owning list frees
  // its object.
  target.AddList(owning);
  EXPECT_EQ(V(target.Items(2)), 3);
  EXPECT_EQ(target.Data(2), 0) << "owned data objects are not shared";

  // Adding a list to itself doubles it once.
  target.AddList(target);
  // Three entries become six; a copy loop that kept re-reading the growing count would not stop
  // there.
  EXPECT_EQ(target.Count(), 6);

  TIntSortedList sorted;
  sorted.Add(P(2));
  sorted.AddList(source);
  EXPECT_EQ(sorted.Count(), 2) << "a sorted target adds in order without duplicates";
  EXPECT_EQ(V(sorted.Items(0)), 1);
}

TEST(List, SortOrdersAndToleratesComparatorsThatAreNotStrictOrders) {
  std::mt19937 rng(7);
  TzvList list(0, true);
  for (int i = 0; i < 500; ++i) {
    // 500 draws from 200 values must contain duplicates. The data is computed from the item, so
    // the pairing can be checked after sorting without knowing where an entry came from.
    intptr_t v = intptr_t(rng() % 200);
    list.AddData(P(v), v * 10);
  }
  list.Sort(CompareInts);
  for (int i = 1; i < list.Count(); ++i)
    ASSERT_LE(V(list.Items(i - 1)), V(list.Items(i)));
  for (int i = 0; i < list.Count(); ++i)
    ASSERT_EQ(list.Data(i), V(list.Items(i)) * 10);

  // A comparator that answers 1 in both directions (as double comparators do for NaN) must not send the scans
  // outside the list.
  TzvList odd;
  for (int i = 0; i < 64; ++i)
    odd.Add(P(i));
  odd.Sort([](void*, void*) { return 1; });
  odd.Sort([](void*, void*) { return -1; });
  EXPECT_EQ(odd.Count(), 64);
  // No order is defined for such comparators, so the items are collected and sorted apart to show
  // that none was lost or doubled.
  std::vector<intptr_t> seen;
  for (int i = 0; i < odd.Count(); ++i)
    seen.push_back(V(odd.Items(i)));
  std::sort(seen.begin(), seen.end());
  for (int i = 0; i < 64; ++i)
    ASSERT_EQ(seen[i], i) << "sorting only permutes";
}

TEST(SortedList, AddKeepsOrderAndReturnsTheIndexOfAnEqualItem) {
  TIntSortedList list(0, true);
  for (intptr_t v : {50, 10, 40, 20, 30})
    list.AddData(P(v), v);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(V(list.Items(i)), (i + 1) * 10);

  const uint32_t g = list.Generation();
  // 30 sits at index 2 of 10, 20, 30, 40, 50; the call answers that index and the new data 999 is
  // dropped.
  EXPECT_EQ(list.AddData(P(30), 999), 2);
  EXPECT_EQ(list.Count(), 5);
  EXPECT_EQ(list.Data(2), 30) << "the present entry is kept";
  EXPECT_EQ(list.Generation(), g);

  int32_t index = -1;
  // A failed Find still sets the index: 35 belongs between 30 at 2 and 40 at 3, hence 3, and 99
  // goes after the last entry, hence 5.
  EXPECT_FALSE(list.Find(P(35), index));
  EXPECT_EQ(index, 3) << "insertion point";
  EXPECT_FALSE(list.Find(P(99), index));
  EXPECT_EQ(index, 5);
  EXPECT_TRUE(list.Find(P(10), index));
  EXPECT_EQ(index, 0);
  EXPECT_EQ(list.IndexOf(P(40)), 3);
  EXPECT_EQ(list.IndexOf(P(41)), -1);
  EXPECT_EQ(list.Remove(P(20)), 1);
  EXPECT_EQ(list.Count(), 4);

  TIntSortedList empty;
  // Preset to -1 so that the 0 below can only have come from Find.
  index = -1;
  EXPECT_FALSE(empty.Find(P(1), index));
  EXPECT_EQ(index, 0);
}

TEST(SortedList, BaseComparesPointersAsUnsignedNumbers) {
  TzvSortedList list;
  // As a signed number this pointer is -1 and would sort first; ending up last proves the unsigned
  // comparison.
  list.Add(reinterpret_cast<void*>(~uintptr_t(0)));
  list.Add(P(1));
  list.Add(nullptr);
  EXPECT_EQ(list.Items(0), nullptr);
  EXPECT_EQ(V(list.Items(1)), 1);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(list.Items(2)), ~uintptr_t(0));
}

TEST(SortedList, SuspendedSortingAcceptsDuplicatesAndSortsOnTheLastResume) {
  TIntSortedList list(0, true);
  list.Add(P(5));
  // Suspensions nest, so two of them take two resumes before the list sorts again.
  list.SuspendSorting();
  list.SuspendSorting();
  for (intptr_t v : {3, 9, 5, 1, 3, 7, 5})
    list.AddData(P(v), v * 10);
  EXPECT_EQ(list.Count(), 8);
  EXPECT_EQ(V(list.Items(7)), 5) << "appended while suspended";

  int32_t index;
  try {
    list.Find(P(5), index);
    ADD_FAILURE() << "Find must refuse while suspended";
  } catch (const EzvSortedListException& e) {
    EXPECT_EQ(e.ErrorString(), u"Find is not supported while sorting is suspended.");
    EXPECT_EQ(e.ErrorCode(), 0);
  }
  EXPECT_THROW(list.IndexOf(P(5)), EzvBaseListException);

  list.ResumeSorting();
  EXPECT_EQ(V(list.Items(7)), 5) << "still suspended after the inner resume";
  const uint32_t g = list.Generation();
  list.ResumeSorting();
  EXPECT_GT(list.Generation(), g);
  std::vector<intptr_t> items;
  for (int i = 0; i < list.Count(); ++i) {
    items.push_back(V(list.Items(i)));
    // The first 5 was added without data and holds 0, while the later ones hold 50. Where it lands
    // among its equals is left open, so a 5 with data 0 is let through.
    if (V(list.Items(i)) != 5 || list.Data(i) != 0) {
      EXPECT_EQ(list.Data(i), V(list.Items(i)) * 10) << "data follows its item";
    }
  }
  EXPECT_EQ(items, (std::vector<intptr_t>{1, 3, 3, 5, 5, 5, 7, 9}));
  EXPECT_TRUE(list.Find(P(7), index));
  EXPECT_EQ(index, 6);

  // An unbalanced resume is ignored rather than leaving the list suspended for good.
  list.ResumeSorting();
  EXPECT_FALSE(list.SortingSuspended());
}

namespace {

// A wrapper that counts its lock calls, and a list whose Add raises.
class TCountingAccess : public TzvListSyncAccess {
public:
  using TzvListSyncAccess::TzvListSyncAccess;
  // Takes no real lock: depth goes up here and down in EndWrite, so a depth of 0 after a call
  // means the two were paired.
  TzvWriteableList* BeginWrite() override {
    ++fDepth;
    ++fWrites;
    return lsaList;
  }
  void EndWrite() override { --fDepth; }
  int fDepth = 0;
  int fWrites = 0;
};

class TFailingList : public TzvList {
public:
  // Only Add raises; AddData keeps the base behaviour, which lets the test run a failing and a
  // succeeding call on the same list.
  int32_t Add(void*) override { throw EListError(u"refused"); }
};

class TExposedPadlock : public TzvListPadlock {
public:
  using TzvListPadlock::TzvListPadlock;
  TzvPadlock& Padlock() { return *lplPadlock; }
};

} // namespace

TEST(List, WrapperReleasesItsLockWhenTheOperationRaises) {
  TCountingAccess access(new TFailingList());
  EXPECT_THROW(access.Add(P(1)), EListError);
  EXPECT_EQ(access.fDepth, 0);
  // One write was entered, so the exception came from inside the locked stretch and not before it.
  EXPECT_EQ(access.fWrites, 1);
  EXPECT_EQ(access.AddData(P(1), 5), 0) << "AddData is not refused by the test list";
  EXPECT_EQ(access.Count(), 1) << "Count reads through BeginRead, which defaults to BeginWrite";
  EXPECT_EQ(access.fDepth, 0);

  TExposedPadlock padlock(new TFailingList());
  EXPECT_THROW(padlock.Add(P(1)), EListError);
  bool otherThreadGotIn = false;
  // The attempt comes from a second thread because a lock that admits its holder again would let
  // the first thread in even if it had never been released. Joining before the flag is read avoids
  // a race on the plain bool.
  std::thread other([&] {
    otherThreadGotIn = padlock.Padlock().TryLock();
    if (otherThreadGotIn) padlock.Padlock().Unlock();
  });
  other.join();
  EXPECT_TRUE(otherThreadGotIn);
}

TEST(List, WrappersGuardTheirListAcrossThreads) {
  TzvListPortal portal(new TIntSortedList());
  TzvListPadlock padlock(new TzvList(0, true));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        // The threads use separate ranges, 0 to 499, 1000 to 1499 and so on; the sorted list drops
        // duplicates, so overlapping values would make the total of 2000 wrong.
        portal.Add(P(t * 1000 + i));
        padlock.AddData(P(t * 1000 + i), i);
        (void)portal.Count();
      }
    });
  for (auto& th : threads)
    th.join();
  EXPECT_EQ(portal.Count(), 2000);
  EXPECT_EQ(padlock.Count(), 2000);

  EXPECT_TRUE(portal.Remove(P(1001)));
  EXPECT_FALSE(portal.Remove(P(1001)));
  // 3002 was added by thread 3 at i = 2, and i is its data.
  EXPECT_EQ(padlock.Release(P(3002)), 2);

  // Copy one guarded list into another: the source is read under its own lock.
  TzvListPadlock copy(new TzvList());
  copy.AddList(portal);
  // 2000 less the removed 1001.
  EXPECT_EQ(copy.Count(), 1999);
  {
    TzvListReadLock read(portal);
    EXPECT_EQ(V(read.List().Items(0)), 0);
  }
  copy.Clear();
  EXPECT_EQ(copy.Count(), 0);
}
