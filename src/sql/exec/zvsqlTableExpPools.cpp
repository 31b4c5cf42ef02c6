#include "zvsqlTableExpPools.h"

#include <cstring>

#include "zvllMemoryManager.h"
#include "zvllSysUtils.h"
#include "zvplVirtualMemory.h"

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlRefNrPool

TzvSqlRefNrPool::~TzvSqlRefNrPool() {
  TRefPoolPage* page = CurPage;
  while (page != nullptr) {
    TRefPoolPage* next = page->Next;
    zvFreeMem(page);
    page = next;
  }
  FirstPage = CurPage = nullptr;
}

void TzvSqlRefNrPool::NewPage() {
  FAccount.Charge(sizeof(TRefPoolPage));
  auto* page = static_cast<TRefPoolPage*>(zvGetMem(sizeof(TRefPoolPage)));
  page->Next = FirstPage;
  FirstPage = CurPage = page;
  SlotPtr = 0;
}

int32_t TzvSqlRefNrPool::PageCount() const noexcept {
  int32_t count = 0;
  for (const TRefPoolPage* page = CurPage; page != nullptr; page = page->Next) ++count;
  return count;
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlRefNrSet

TzvSqlRefNrSet::TzvSqlRefNrSet() : EntryPool(new TzvSqlRefNrPool) {
  std::memset(EntryHash, 0, sizeof(EntryHash));
}

TzvSqlRefNrSet::~TzvSqlRefNrSet() {
  delete EntryPool;
  EntryPool = nullptr;
}

void TzvSqlRefNrSet::Clear() {
  delete EntryPool;
  EntryPool = nullptr;
  EntryPool = new TzvSqlRefNrPool;
  std::memset(EntryHash, 0, sizeof(EntryHash));
}

void TzvSqlRefNrSet::Add(TzvRefNr aRefNr) {
  TRefPoolEntry*& head = EntryHash[Bucket(aRefNr)];
  for (const TRefPoolEntry* e = head; e != nullptr; e = e->Next)
    if (e->RefNr == aRefNr) return;
  TRefPoolEntry* entry = EntryPool->Alloc();
  entry->RefNr = aRefNr;
  entry->Next = head;
  head = entry;
}

void TzvSqlRefNrSet::Add(const TzvSqlRefNrSet& aSource) {
  // The set's own numbers are unique already: a union with itself changes nothing (and must not walk chains it is
  // growing).
  if (&aSource == this) return;
  for (int32_t i = 0; i < zvSqlRefNrHashSize; ++i)
    for (const TRefPoolEntry* e = aSource.EntryHash[i]; e != nullptr; e = e->Next) Add(e->RefNr);
}

void TzvSqlRefNrSet::Iterate(const TzvSqlRefNrSetIterator& aIterator, void* aUserData) const {
  for (int32_t i = 0; i < zvSqlRefNrHashSize; ++i)
    for (const TRefPoolEntry* e = EntryHash[i]; e != nullptr; e = e->Next) aIterator(e->RefNr, aUserData);
}

void TzvSqlRefNrSet::Intersect(const TzvSqlRefNrSet& aSource, bool aNegative) {
  if (&aSource == this) {
    // Every number is in the set itself: the intersection keeps everything, the difference empties it.
    if (aNegative) std::memset(EntryHash, 0, sizeof(EntryHash));
    return;
  }
  for (int32_t i = 0; i < zvSqlRefNrHashSize; ++i) {
    TRefPoolEntry** link = &EntryHash[i];
    while (*link != nullptr) {
      TRefPoolEntry* e = *link;
      if (aSource.Exists(e->RefNr) == aNegative)
        *link = e->Next; // unlinked; the entry stays in the pool
      else
        link = &e->Next;
    }
  }
}

int64_t TzvSqlRefNrSet::Count() const {
  int64_t count = 0;
  for (int32_t i = 0; i < zvSqlRefNrHashSize; ++i)
    for (const TRefPoolEntry* e = EntryHash[i]; e != nullptr; e = e->Next) ++count;
  return count;
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlPoolManager

TzvSqlPoolManager::TzvSqlPoolManager(uint32_t aItemSize, uint32_t aMaxItemCount) {
  if (aMaxItemCount == 0) return;
  if (aItemSize == 0) throw ERangeError(u"Pool item size must be at least 1");
  InternalItemSize = aItemSize;
  // Pages of 4096 bytes or a multiple that holds one item; items grow until they divide the page, so that no item
  // straddles a page boundary.
  uint64_t page = 4096;
  while (page < aItemSize) page += 4096;
  if (page > UINT32_MAX) throw EIntOverflow(zvSIntOverflow);
  PageSize = static_cast<uint32_t>(page);
  while (PageSize % InternalItemSize != 0) ++InternalItemSize;
  const uint64_t size = static_cast<uint64_t>(aMaxItemCount) * InternalItemSize;
  if (size > UINT32_MAX) throw EIntOverflow(zvSIntOverflow);
  void* root = zvplReserve(static_cast<std::size_t>(size));
  if (root == nullptr) return;
  Root = NextPage = Next = static_cast<uint8_t*>(root);
  Top = Root + size;
}

TzvSqlPoolManager::~TzvSqlPoolManager() {
  if (Root != nullptr) zvplRelease(Root, static_cast<std::size_t>(Top - Root));
  Root = NextPage = Next = Top = nullptr;
}

void* TzvSqlPoolManager::AllocSlow() {
  if (Root == nullptr || Next >= Top) return nullptr;
  while (Next >= NextPage) {
    if (NextPage >= Top) return nullptr;
    // The last page of the reservation is committed only as far as the reservation (whole system pages) reaches;
    // Top keeps the items within the count.
    const std::size_t left = zvplRoundToPages(static_cast<std::size_t>(Top - NextPage));
    if (!zvplCommit(NextPage, left < PageSize ? left : PageSize)) return nullptr;
    NextPage += PageSize;
  }
  void* item = Next;
  Next += InternalItemSize;
  return item;
}
