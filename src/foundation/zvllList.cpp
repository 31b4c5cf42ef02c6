/*
 * Keeps pointer lists as a growing item array with an optional parallel array of data values, one
 * per item, and puts them behind a lock for use by several threads. Adding and removing in the
 * plain and the sorted list both end in InsertEntry and RemoveEntry, which shift the two arrays
 * together and raise blGeneration, so a remembered generation tells whether the contents changed.
 * Where blFreeDataObjects is set, the data values are object pointers the list owns. The sorted
 * list finds places by binary search and refuses searches while sorting is suspended. The locking
 * wrappers own their list, and their calls hold the lock for one operation.
 */
#include "zvllList.h"

#include <cstring>

#include "zvllMemoryManager.h"
#include "zvllSync.h"
#include "zvllSyncPortal.h"

namespace {

const char16_t* const cIndexError = u"List index out of bounds (%d)";
const char16_t* const cCapacityError = u"List capacity out of bounds (%d)";
const char16_t* const cCountError = u"List count out of bounds (%d)";

// Small lists grow by fixed steps, larger ones by a quarter, which keeps the number of
// reallocations low: from 0 the capacities run 4, 8, 12, 28, 44, 60, 76, then 76 + 19 = 95.
int32_t GrowDelta(int32_t aCapacity) {
  if (aCapacity <= 8) return 4;
  if (aCapacity <= 64) return 16;
  return aCapacity / 4;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// TzvBaseList

TzvBaseList::TzvBaseList(bool aUseData, bool aFreeDataObjects)
    : blUseData(aUseData), blFreeDataObjects(aUseData && aFreeDataObjects) {}

TzvBaseList::~TzvBaseList() {
  // Descendants release their entries; only the arrays are left here.
  zvFreeMem(blList);
  zvFreeMem(blData);
}

void TzvBaseList::ListError(const char16_t* aFormat, int32_t aValue) {
  throw EListError(zvFormat(aFormat, {aValue}));
}

void TzvBaseList::IndexError(int32_t aIndex) {
  ListError(cIndexError, aIndex);
}

// Neither drops entries nor passes zvMaxListSize: a capacity below blCount raises EListError
// before anything is touched.
void TzvBaseList::SetCapacity(int32_t aCapacity) {
  if (aCapacity < blCount || aCapacity > zvMaxListSize) ListError(cCapacityError, aCapacity);
  if (aCapacity == blCapacity) return;
  // Resize the data array first: should the item array then fail, the list stays usable with its old capacity
  // (a larger data array does no harm).
  if (blUseData) zvReallocMem(blData, size_t(aCapacity) * sizeof(TzvListData));
  zvReallocMem(blList, size_t(aCapacity) * sizeof(void*));
  // Set only after the reallocations have returned, so a raised error leaves the old capacity in
  // force.
  blCapacity = aCapacity;
}

int32_t TzvBaseList::IndexOfData(TzvListData aData) const {
  if (!blUseData) return -1;
  for (int32_t i = 0; i < blCount; ++i)
    if (blData[i] == aData) return i;
  return -1;
}

void TzvBaseList::Grow() {
  if (blCapacity >= zvMaxListSize) ListError(cCapacityError, blCapacity + 1);
  int32_t delta = GrowDelta(blCapacity);
  // The limit is tested by subtraction because blCapacity + delta could overflow int32_t near the
  // maximum; the last step is cut to zvMaxListSize.
  SetCapacity(blCapacity > zvMaxListSize - delta ? zvMaxListSize : blCapacity + delta);
}

// Does not check aIndex: callers must pass 0 to blCount, where blCount appends. With 5 entries and
// aIndex 2, tail is 3 and entries 2 to 4 move up to 3 to 5.
void TzvBaseList::InsertEntry(int32_t aIndex, void* aItem, TzvListData aData) {
  // Grows before any entry moves, so an error here leaves the list as it was.
  if (blCount == blCapacity) Grow();
  const int32_t tail = blCount - aIndex;
  if (tail > 0) {
    std::memmove(blList + aIndex + 1, blList + aIndex, size_t(tail) * sizeof(void*));
    if (blUseData) std::memmove(blData + aIndex + 1, blData + aIndex, size_t(tail) * sizeof(TzvListData));
  }
  blList[aIndex] = aItem;
  if (blUseData) blData[aIndex] = aData;
  ++blCount;
  ++blGeneration;
}

// Takes the entry out without freeing its data object; the returned value is then the caller's to
// free or keep. aIndex must be valid. The capacity stays, and the vacated last place keeps its old
// content.
TzvListData TzvBaseList::RemoveEntry(int32_t aIndex) {
  TzvListData data = blUseData ? blData[aIndex] : 0;
  --blCount;
  ++blGeneration;
  // blCount is already lowered, so this counts the entries behind the removed one: of 5 entries,
  // removing index 2 leaves 4 - 2 = 2 to move down.
  const int32_t tail = blCount - aIndex;
  if (tail > 0) {
    std::memmove(blList + aIndex, blList + aIndex + 1, size_t(tail) * sizeof(void*));
    if (blUseData) std::memmove(blData + aIndex, blData + aIndex + 1, size_t(tail) * sizeof(TzvListData));
  }
  return data;
}

// Leaves blGeneration alone; Exchange raises it itself.
void TzvBaseList::SwapEntries(int32_t aIndex1, int32_t aIndex2) noexcept {
  void* item = blList[aIndex1];
  blList[aIndex1] = blList[aIndex2];
  blList[aIndex2] = item;
  if (blUseData) {
    TzvListData data = blData[aIndex1];
    blData[aIndex1] = blData[aIndex2];
    blData[aIndex2] = data;
  }
}

void TzvBaseList::FreeDataObject(TzvListData aData) {
  // 0 stands for "no data object", the value entries get when added without data.
  if (aData != 0) reinterpret_cast<TzvObject*>(aData)->Free();
}

// ---------------------------------------------------------------------------------------------------------------
// TzvWriteableList

TzvWriteableList::TzvWriteableList(int32_t aInitCapacity, bool aUseData, bool aFreeDataObjects)
    : TzvBaseList(aUseData, aFreeDataObjects), wlInitCapacity(aInitCapacity > 0 ? aInitCapacity : 0) {
  if (wlInitCapacity > 0) SetCapacity(wlInitCapacity);
}

TzvWriteableList::~TzvWriteableList() {
  // The data objects must go here, since the base destructor frees only the arrays that hold their
  // pointers.
  if (blFreeDataObjects)
    for (int32_t i = 0; i < blCount; ++i)
      FreeDataObject(blData[i]);
  blCount = 0;
}

void TzvWriteableList::Clear() {
  if (blCount > 0) {
    // Empty the list before freeing, so that a data object's destructor that looks at the list finds it
    // consistent.
    const int32_t count = blCount;
    blCount = 0;
    ++blGeneration;
    if (blFreeDataObjects)
      for (int32_t i = 0; i < count; ++i)
        FreeDataObject(blData[i]);
  }
  // Gives back the memory gained by growth, down to the capacity asked for at construction.
  SetCapacity(wlInitCapacity);
}

void TzvWriteableList::Delete(int32_t aIndex) {
  // One unsigned compare covers both ends: -1 turns into 4294967295 and fails like any index past
  // the end.
  if (static_cast<uint32_t>(aIndex) >= static_cast<uint32_t>(blCount)) IndexError(aIndex);
  // The entry leaves the list before its object is freed, so the object's destructor no longer
  // finds it there.
  TzvListData data = RemoveEntry(aIndex);
  if (blFreeDataObjects) FreeDataObject(data);
}

TzvListData TzvWriteableList::Release(int32_t aIndex) {
  if (static_cast<uint32_t>(aIndex) >= static_cast<uint32_t>(blCount)) IndexError(aIndex);
  return RemoveEntry(aIndex);
}

// Answers 0 for an item not found, but also for one found with data 0 or in a list without data.
TzvListData TzvWriteableList::Release(void* aItem) {
  const int32_t index = IndexOf(aItem);
  return index >= 0 ? Release(index) : 0;
}

int32_t TzvWriteableList::Remove(void* aItem) {
  const int32_t index = IndexOf(aItem);
  if (index >= 0) Delete(index);
  return index;
}

void TzvWriteableList::AddList(const TzvBaseList& aList) {
  // Data is left out when the source frees its own data objects; copying the pointers could give
  // one object two owners.
  const bool withData = blUseData && aList.UseData() && !aList.FreeDataObjects();
  // Adding a list to itself copies what it held at the start.
  const int32_t count = aList.Count();
  for (int32_t i = 0; i < count; ++i) {
    if (withData)
      AddData(aList.Items(i), aList.Data(i));
    else
      Add(aList.Items(i));
  }
}

// ---------------------------------------------------------------------------------------------------------------
// TzvList

int32_t TzvList::IndexOf(void* aItem) {
  for (int32_t i = 0; i < blCount; ++i)
    if (blList[i] == aItem) return i;
  return -1;
}

int32_t TzvList::Add(void* aItem) {
  const int32_t index = blCount;
  InsertEntry(index, aItem, 0);
  return index;
}

int32_t TzvList::AddData(void* aItem, TzvListData aData) {
  const int32_t index = blCount;
  InsertEntry(index, aItem, aData);
  return index;
}

void TzvList::Insert(int32_t aIndex, void* aItem) {
  InsertData(aIndex, aItem, 0);
}

void TzvList::InsertData(int32_t aIndex, void* aItem, TzvListData aData) {
  if (aIndex < 0 || aIndex > blCount) IndexError(aIndex);
  InsertEntry(aIndex, aItem, aData);
}

void TzvList::SetItems(int32_t aIndex, void* aItem) {
  if (static_cast<uint32_t>(aIndex) >= static_cast<uint32_t>(blCount)) IndexError(aIndex);
  // Storing the same pointer again is no change and keeps blGeneration.
  if (blList[aIndex] != aItem) {
    blList[aIndex] = aItem;
    ++blGeneration;
  }
}

void TzvList::SetData(int32_t aIndex, TzvListData aData) {
  if (static_cast<uint32_t>(aIndex) >= static_cast<uint32_t>(blCount)) IndexError(aIndex);
  if (blUseData && blData[aIndex] != aData) {
    blData[aIndex] = aData;
    ++blGeneration;
  }
}

// Growing goes to exactly aCount rather than by Grow's steps; shrinking frees the data objects cut
// off and keeps the capacity.
void TzvList::SetCount(int32_t aCount) {
  if (aCount < 0 || aCount > zvMaxListSize) ListError(cCountError, aCount);
  if (aCount == blCount) return;
  if (aCount > blCount) {
    if (aCount > blCapacity) SetCapacity(aCount);
    // Places past blCount may still hold entries removed earlier, so the new ones are cleared to
    // nil and 0.
    std::memset(blList + blCount, 0, size_t(aCount - blCount) * sizeof(void*));
    if (blUseData) std::memset(blData + blCount, 0, size_t(aCount - blCount) * sizeof(TzvListData));
    blCount = aCount;
  } else {
    const int32_t oldCount = blCount;
    // Lowered before the objects are freed, so their destructors see the shorter list.
    blCount = aCount;
    if (blFreeDataObjects)
      for (int32_t i = aCount; i < oldCount; ++i)
        FreeDataObject(blData[i]);
  }
  ++blGeneration;
}

bool TzvList::Exchange(int32_t aIndex1, int32_t aIndex2) {
  if (static_cast<uint32_t>(aIndex1) >= static_cast<uint32_t>(blCount)) IndexError(aIndex1);
  if (static_cast<uint32_t>(aIndex2) >= static_cast<uint32_t>(blCount)) IndexError(aIndex2);
  if (aIndex1 == aIndex2) return false;
  // Two equal entries would swap to the same contents, so this reports no change.
  if (blList[aIndex1] == blList[aIndex2] && (!blUseData || blData[aIndex1] == blData[aIndex2])) return false;
  SwapEntries(aIndex1, aIndex2);
  ++blGeneration;
  return true;
}

// aNewIndex is the item's final index, counted after the removal: Move(0, 2) turns A B C D into B
// C A D.
void TzvList::Move(int32_t aCurIndex, int32_t aNewIndex) {
  if (aCurIndex == aNewIndex) return;
  if (static_cast<uint32_t>(aCurIndex) >= static_cast<uint32_t>(blCount)) IndexError(aCurIndex);
  if (static_cast<uint32_t>(aNewIndex) >= static_cast<uint32_t>(blCount)) IndexError(aNewIndex);
  void* item = blList[aCurIndex];
  TzvListData data = RemoveEntry(aCurIndex);
  // The removal left room, so the insertion cannot fail.
  InsertEntry(aNewIndex, item, data);
}

// Closes the gaps of nil items in one pass and keeps the order of the rest: for A, nil, B, nil, B
// is copied to index 1 and the count becomes 2. A nil item's data object is freed if the list owns
// it.
void TzvList::Pack() {
  int32_t target = 0;
  for (int32_t i = 0; i < blCount; ++i) {
    if (blList[i] != nullptr) {
      if (target != i) {
        blList[target] = blList[i];
        if (blUseData) blData[target] = blData[i];
      }
      ++target;
    } else if (blFreeDataObjects) {
      FreeDataObject(blData[i]);
    }
  }
  if (target != blCount) {
    blCount = target;
    ++blGeneration;
  }
}

void TzvList::Sort(TzvListSortCompare aCompare) {
  QuickSortItems([aCompare](void* a, void* b) { return aCompare(a, b); });
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSortedList

int32_t TzvSortedList::CompareItems(void* aItem1, void* aItem2) {
  // Compared as integers, because "<" on pointers to unrelated objects has no specified result; a
  // subtraction might not fit the int32_t answer.
  const uintptr_t a = reinterpret_cast<uintptr_t>(aItem1);
  const uintptr_t b = reinterpret_cast<uintptr_t>(aItem2);
  return a < b ? -1 : (a > b ? 1 : 0);
}

int32_t TzvSortedList::Add(void* aItem) {
  return AddData(aItem, 0);
}

int32_t TzvSortedList::AddData(void* aItem, TzvListData aData) {
  int32_t index;
  // While suspended, items are appended unsorted and duplicates are accepted.
  if (slSuspendCount > 0) {
    index = blCount;
    InsertEntry(index, aItem, aData);
    slModified = true;
    return index;
  }
  // An equal item already present wins: its index is returned and aData is not stored. Otherwise
  // Find has set index to the place that keeps the order.
  if (Find(aItem, index)) return index;
  InsertEntry(index, aItem, aData);
  return index;
}

bool TzvSortedList::Find(void* aItem, int32_t& aIndex) {
  // Binary search needs sorted entries. IndexOf comes through here, so Remove and Release by item
  // raise too while suspended.
  if (slSuspendCount > 0) throw EzvSortedListException(TzvString(u"Find is not supported while sorting is suspended."));
  int32_t lo = 0;
  int32_t hi = blCount - 1;
  while (lo <= hi) {
    const int32_t mid = lo + ((hi - lo) >> 1);
    const int32_t c = CompareItems(blList[mid], aItem);
    if (c < 0)
      lo = mid + 1;
    else if (c > 0)
      hi = mid - 1;
    else {
      aIndex = mid;
      return true;
    }
  }
  // lo is where aItem belongs. Seeking 25 in 10, 20, 30: mid 1 moves lo to 2, mid 2 moves hi to 1,
  // and the answer is 2.
  aIndex = lo;
  return false;
}

int32_t TzvSortedList::IndexOf(void* aItem) {
  int32_t index;
  return Find(aItem, index) ? index : -1;
}

void TzvSortedList::ResumeSorting() {
  if (slSuspendCount <= 0) return;
  // Suspensions nest: only the outermost resume sorts, and only if something was added meanwhile.
  if (--slSuspendCount == 0 && slModified) {
    slModified = false;
    QuickSortItems([this](void* a, void* b) { return CompareItems(a, b); });
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Sync wrappers

TzvListSyncAccess::~TzvListSyncAccess() {
  FreeList();
}

void TzvListSyncAccess::FreeList() {
  zvFreeAndNil(lsaList);
}

// The index is exact only while the lock is held; another thread may shift the item afterwards.
int32_t TzvListSyncAccess::Add(void* aItem) {
  TzvListWriteLock lock(*this);
  return lock.List().Add(aItem);
}

int32_t TzvListSyncAccess::AddData(void* aItem, TzvListData aData) {
  TzvListWriteLock lock(*this);
  return lock.List().AddData(aItem, aData);
}

void TzvListSyncAccess::AddList(const TzvBaseList& aList) {
  TzvListWriteLock lock(*this);
  lock.List().AddList(aList);
}

void TzvListSyncAccess::AddList(TzvListSyncAccess& aList) {
  // Held for the whole copy, so the source's count and entries belong to one state.
  TzvListReadLock source(aList);
  TzvListWriteLock lock(*this);
  lock.List().AddList(source.List());
}

void TzvListSyncAccess::Clear() {
  TzvListWriteLock lock(*this);
  lock.List().Clear();
}

// A snapshot: the number may be outdated by the time the caller reads it.
int32_t TzvListSyncAccess::Count() {
  TzvListReadLock lock(*this);
  return lock.List().Count();
}

TzvListData TzvListSyncAccess::Release(void* aItem) {
  TzvListWriteLock lock(*this);
  return lock.List().Release(aItem);
}

bool TzvListSyncAccess::Remove(void* aItem) {
  TzvListWriteLock lock(*this);
  return lock.List().Remove(aItem) >= 0;
}

TzvListPortal::TzvListPortal(TzvWriteableList* aList)
    : TzvListSyncAccess(aList), lptPortal(new TzvInternalReadWritePortal()) {}

TzvListPortal::~TzvListPortal() {
  // The list goes first, so destructors of its data objects run while lptPortal still exists. The
  // base destructor calls FreeList again, with lsaList already set to nil.
  FreeList();
  zvFreeAndNil(lptPortal);
}

// The returned list may be used only until the matching EndRead, and only for reading, although
// its type allows changes.
TzvWriteableList* TzvListPortal::BeginRead() {
  lptPortal->BeginRead();
  return lsaList;
}

void TzvListPortal::EndRead() {
  lptPortal->EndRead();
}

TzvWriteableList* TzvListPortal::BeginWrite() {
  lptPortal->BeginWrite();
  return lsaList;
}

void TzvListPortal::EndWrite() {
  lptPortal->EndWrite();
}

TzvListPadlock::TzvListPadlock(TzvWriteableList* aList) : TzvListSyncAccess(aList), lplPadlock(new TzvPadlock(false)) {}

TzvListPadlock::~TzvListPadlock() {
  FreeList();
  zvFreeAndNil(lplPadlock);
}

// Pair each call with EndWrite; the returned list must not be used after it.
TzvWriteableList* TzvListPadlock::BeginWrite() {
  lplPadlock->Lock();
  return lsaList;
}

void TzvListPadlock::EndWrite() {
  lplPadlock->Unlock();
}
