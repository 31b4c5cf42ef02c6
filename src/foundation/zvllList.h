// Pointer lists: a read-only base, a writeable list with optional per-item data values, the unsorted TzvList, the
// sorted TzvSortedList with binary search, and wrappers that guard a list with a padlock or a read/write portal.
// Every change moves the list's generation counter, so that a holder of an index or of an iteration can tell that
// the list changed between two looks at it.
#pragma once

#include <cstdint>

#include "zvllException.h"
#include "zvllSysUtils.h"
#include "zvllTypes.h"

class TzvPadlock;
class TzvInternalReadWritePortal;

ZV_DECLARE_EXCEPTION(EzvBaseListException, EzvBaseException);
ZV_DECLARE_EXCEPTION(EzvWriteableListException, EzvBaseListException);
ZV_DECLARE_EXCEPTION(EzvSortedListException, EzvWriteableListException);

// A data value kept beside an item. It is pointer-sized so that it can hold an object; lists that own their data
// values free them as TzvObject instances.
using TzvListData = intptr_t;

// A plain compare function for TzvList::Sort: -1, 0 or 1.
using TzvListSortCompare = int (*)(void* aItem1, void* aItem2);

// Largest count and capacity a list accepts.
inline constexpr int32_t zvMaxListSize = 134217727;

// Classic Hoare quick sort over the index range [aLeft, aRight] with the middle element as pivot. aCompare(i, p)
// compares the entries at two positions, aSwap(i, j) exchanges them; the pivot's position is followed when it is
// swapped. Both scans are kept inside the range, so a comparator that is not a strict order (one that answers 1 in
// both directions, as comparators of doubles do for NaN) yields some order but never reads outside the range.
// Returns whether any swap happened.
template <class TCompare, class TSwap>
bool zvQuickSortRange(int32_t aLeft, int32_t aRight, TCompare&& aCompare, TSwap&& aSwap) {
  bool swapped = false;
  if (aLeft >= aRight) return false;
  int32_t i;
  do {
    i = aLeft;
    int32_t j = aRight;
    int32_t p = aLeft + ((aRight - aLeft) >> 1);
    do {
      while (i < aRight && aCompare(i, p) < 0)
        ++i;
      while (j > aLeft && aCompare(j, p) > 0)
        --j;
      if (i <= j) {
        if (i != j) {
          aSwap(i, j);
          swapped = true;
          if (p == i)
            p = j;
          else if (p == j)
            p = i;
        }
        ++i;
        --j;
      }
    } while (i <= j);
    if (aLeft < j && zvQuickSortRange(aLeft, j, aCompare, aSwap)) swapped = true;
    aLeft = i;
  } while (i < aRight);
  return swapped;
}

// Read-only face shared by every list.
class TzvBaseList : public TzvObject {
public:
  TzvBaseList(const TzvBaseList&) = delete;
  TzvBaseList& operator=(const TzvBaseList&) = delete;
  ~TzvBaseList() override;

  // Raises EListError with one of the list messages and the offending number.
  [[noreturn]] static void ListError(const char16_t* aFormat, int32_t aValue);
  // First position of aItem, -1 when absent.
  virtual int32_t IndexOf(void* aItem) = 0;

  // Item at aIndex ("List index out of bounds (%d)" outside 0 .. Count - 1).
  void* blGet(int32_t aIndex) const {
    if (static_cast<uint32_t>(aIndex) >= static_cast<uint32_t>(blCount)) IndexError(aIndex);
    return blList[aIndex];
  }
  void* Items(int32_t aIndex) const { return blGet(aIndex); }
  // Data value at aIndex (0 for a list without data).
  TzvListData Data(int32_t aIndex) const {
    if (static_cast<uint32_t>(aIndex) >= static_cast<uint32_t>(blCount)) IndexError(aIndex);
    return blUseData ? blData[aIndex] : 0;
  }
  // First and last item; nil for an empty list.
  void* First() const { return blCount > 0 ? blList[0] : nullptr; }
  void* Last() const { return blCount > 0 ? blList[blCount - 1] : nullptr; }

  int32_t Count() const { return blCount; }
  int32_t Capacity() const { return blCapacity; }
  // Below Count or above zvMaxListSize: "List capacity out of bounds (%d)".
  void SetCapacity(int32_t aCapacity);
  uint32_t Generation() const { return blGeneration; }
  bool UseData() const { return blUseData; }
  bool FreeDataObjects() const { return blFreeDataObjects; }
  // First position of aData, -1 when absent or when the list has no data.
  int32_t IndexOfData(TzvListData aData) const;

protected:
  TzvBaseList(bool aUseData, bool aFreeDataObjects);

  [[noreturn]] static void IndexError(int32_t aIndex);
  // Makes room for one more entry (growth: +4 up to 8, +16 up to 64, else a quarter).
  void Grow();
  // Inserts at aIndex (0 .. Count, already checked), shifting the tail.
  void InsertEntry(int32_t aIndex, void* aItem, TzvListData aData);
  // Removes the entry at aIndex (checked) without freeing its data; returns its data value.
  TzvListData RemoveEntry(int32_t aIndex);
  void SwapEntries(int32_t aIndex1, int32_t aIndex2) noexcept;
  // Frees a data value the list owns (nothing for 0).
  static void FreeDataObject(TzvListData aData);
  // Runs the quick sort over all entries with an item compare; moves the generation when anything moved.
  template <class TCompare> bool QuickSortItems(TCompare&& aCompare) {
    if (blCount < 2) return false;
    bool moved = zvQuickSortRange(
        0, blCount - 1, [&](int32_t i, int32_t p) { return aCompare(blList[i], blList[p]); },
        [this](int32_t i, int32_t j) { SwapEntries(i, j); });
    if (moved) ++blGeneration;
    return moved;
  }

  void** blList = nullptr;
  bool blUseData;
  bool blFreeDataObjects;
  TzvListData* blData = nullptr;
  int32_t blCount = 0;
  int32_t blCapacity = 0;
  uint32_t blGeneration = 0;
};

// A list that can be changed; the common part of TzvList and TzvSortedList.
class TzvWriteableList : public TzvBaseList {
public:
  ~TzvWriteableList() override;

  virtual int32_t Add(void* aItem) = 0;
  virtual int32_t AddData(void* aItem, TzvListData aData) = 0;

  // Frees owned data objects, moves the generation when the list was not empty, empties the list and sets the
  // capacity back to the initial one.
  void Clear();
  // Removes the entry at aIndex, freeing its data object when owned.
  void Delete(int32_t aIndex);
  // Removes the entry at aIndex and hands its data value to the caller.
  TzvListData Release(int32_t aIndex);
  // Removes aItem and hands its data value to the caller; 0 when absent.
  TzvListData Release(void* aItem);
  // Removes aItem; returns its former index or -1.
  int32_t Remove(void* aItem);
  // Adds every item of aList; the data values come along when both lists have data and aList does not own its
  // data objects.
  void AddList(const TzvBaseList& aList);

protected:
  TzvWriteableList(int32_t aInitCapacity, bool aUseData, bool aFreeDataObjects);

  int32_t wlInitCapacity;
};

// Unsorted list: items in the order they were put.
class TzvList : public TzvWriteableList {
public:
  explicit TzvList(int32_t aInitCapacity = 0, bool aUseData = false, bool aFreeDataObjects = false)
      : TzvWriteableList(aInitCapacity, aUseData, aFreeDataObjects) {}

  int32_t IndexOf(void* aItem) override;
  int32_t Add(void* aItem) override;
  int32_t AddData(void* aItem, TzvListData aData) override;
  // aIndex from 0 to Count.
  void Insert(int32_t aIndex, void* aItem);
  void InsertData(int32_t aIndex, void* aItem, TzvListData aData);
  // Replaces the item at aIndex (its data stays); a different item moves the generation.
  void SetItems(int32_t aIndex, void* aItem);
  // Replaces the data value at aIndex (the old one is not freed: the caller owns it from now on).
  void SetData(int32_t aIndex, TzvListData aData);
  // 0 .. zvMaxListSize ("List count out of bounds (%d)"); new slots are nil with data 0, cut slots free their
  // owned data objects.
  void SetCount(int32_t aCount);
  // Swaps two entries with their data; false (generation unchanged) when nothing changed.
  bool Exchange(int32_t aIndex1, int32_t aIndex2);
  // Moves the entry at aCurIndex, with its data, to aNewIndex.
  void Move(int32_t aCurIndex, int32_t aNewIndex);
  // Removes nil items, keeping the order of the others.
  void Pack();
  // Sorts with aCompare; the generation moves only when something moved.
  void Sort(TzvListSortCompare aCompare);
};

// Sorted list without duplicates, ordered by CompareItems. Sorting can be suspended for bulk adds: items are then
// appended and sorted once on the last ResumeSorting.
class TzvSortedList : public TzvWriteableList {
public:
  explicit TzvSortedList(int32_t aInitCapacity = 0, bool aUseData = false, bool aFreeDataObjects = false)
      : TzvWriteableList(aInitCapacity, aUseData, aFreeDataObjects) {}

  // -1, 0 or 1; the base compares the pointers as unsigned numbers.
  virtual int32_t CompareItems(void* aItem1, void* aItem2);

  // Adds in order; when an equal item is present nothing is added (the caller keeps aData) and its index is
  // returned. While suspended the item is appended.
  int32_t Add(void* aItem) override;
  int32_t AddData(void* aItem, TzvListData aData) override;
  // Binary search: true with the index of an equal item, or false with the insertion point. Raises
  // EzvSortedListException while sorting is suspended.
  bool Find(void* aItem, int32_t& aIndex);
  int32_t IndexOf(void* aItem) override;

  void SuspendSorting() { ++slSuspendCount; }
  // The last resume re-sorts when items were added meanwhile.
  void ResumeSorting();
  bool SortingSuspended() const { return slSuspendCount > 0; }

protected:
  int32_t slSuspendCount = 0;
  bool slModified = false;
};

// Guards a writeable list with a lock. The wrapper owns the list.
class TzvListSyncAccess : public TzvObject {
public:
  explicit TzvListSyncAccess(TzvWriteableList* aList) : lsaList(aList) {}
  TzvListSyncAccess(const TzvListSyncAccess&) = delete;
  TzvListSyncAccess& operator=(const TzvListSyncAccess&) = delete;
  ~TzvListSyncAccess() override;

  virtual TzvWriteableList* BeginRead() { return BeginWrite(); }
  virtual void EndRead() { EndWrite(); }
  virtual TzvWriteableList* BeginWrite() = 0;
  virtual void EndWrite() = 0;

  int32_t Add(void* aItem);
  int32_t AddData(void* aItem, TzvListData aData);
  void AddList(const TzvBaseList& aList);
  // Copies the items of another guarded list, read under that wrapper's read lock.
  void AddList(TzvListSyncAccess& aList);
  void Clear();
  int32_t Count();
  TzvListData Release(void* aItem);
  // Answers whether aItem was found.
  bool Remove(void* aItem);

protected:
  // Frees the list; descendants call it before they free their lock.
  void FreeList();

  TzvWriteableList* lsaList;
};

// Holds a wrapper's read lock for a scope; the lock is released however the scope is left.
class TzvListReadLock {
public:
  explicit TzvListReadLock(TzvListSyncAccess& aAccess) : fAccess(aAccess), fList(aAccess.BeginRead()) {}
  ~TzvListReadLock() { fAccess.EndRead(); }
  TzvListReadLock(const TzvListReadLock&) = delete;
  TzvListReadLock& operator=(const TzvListReadLock&) = delete;
  TzvWriteableList& List() const { return *fList; }

private:
  TzvListSyncAccess& fAccess;
  TzvWriteableList* fList;
};

// Holds a wrapper's write lock for a scope.
class TzvListWriteLock {
public:
  explicit TzvListWriteLock(TzvListSyncAccess& aAccess) : fAccess(aAccess), fList(aAccess.BeginWrite()) {}
  ~TzvListWriteLock() { fAccess.EndWrite(); }
  TzvListWriteLock(const TzvListWriteLock&) = delete;
  TzvListWriteLock& operator=(const TzvListWriteLock&) = delete;
  TzvWriteableList& List() const { return *fList; }

private:
  TzvListSyncAccess& fAccess;
  TzvWriteableList* fList;
};

// Readers share, writers exclude (re-entrant, a reader may become the writer).
class TzvListPortal : public TzvListSyncAccess {
public:
  explicit TzvListPortal(TzvWriteableList* aList);
  ~TzvListPortal() override;

  TzvWriteableList* BeginRead() override;
  void EndRead() override;
  TzvWriteableList* BeginWrite() override;
  void EndWrite() override;

protected:
  TzvInternalReadWritePortal* lptPortal;
};

// Everyone excludes everyone (readers too); re-entrant for the owning thread.
class TzvListPadlock : public TzvListSyncAccess {
public:
  explicit TzvListPadlock(TzvWriteableList* aList);
  ~TzvListPadlock() override;

  TzvWriteableList* BeginWrite() override;
  void EndWrite() override;

protected:
  TzvPadlock* lplPadlock;
};
