// Part of the query node model (zvsqlTableExp.h): record-reference sets and memory pools for the row builder.
//
// TzvSqlRefNrSet is a hash set of 64-bit record reference numbers (the term sets of a full-text search) whose entries
// come from 1024-entry pages of TzvSqlRefNrPool: one allocation per 1024 numbers, removal only unlinks.
// TzvSqlPoolManager is a bump allocator of fixed-size items over one reservation of address space committed page by
// page (the hash join's tables). Neither frees single items; memory goes back when the whole set or pool goes.
#pragma once

#include <cstdint>
#include <functional>

#include "dictionary/zvsdTypes.h"
#include "zvllTypes.h"
#include "zvsqlMemoryBudget.h"
#include "zvsqlTableExpFwd.h"

inline constexpr int32_t zvSqlRefPoolPageEntries = 1024;
// Chain heads of a set (a prime).
inline constexpr int32_t zvSqlRefNrHashSize = 16381;

struct TRefPoolEntry {
  TzvRefNr RefNr;
  TRefPoolEntry* Next; // next entry of the same bucket
};

struct TRefPoolPage {
  TRefPoolPage* Next; // the next (older) page
  TRefPoolEntry Entries[zvSqlRefPoolPageEntries];
};

class TzvSqlRefNrPool : public TzvObject {
public:
  // No page yet: the first Alloc takes one.
  TzvSqlRefNrPool() = default;
  ~TzvSqlRefNrPool() override;

  // An uninitialised entry; a new page when the current one is full.
  TRefPoolEntry* Alloc() {
    if (SlotPtr > zvSqlRefPoolPageEntries - 1) NewPage();
    return &CurPage->Entries[SlotPtr++];
  }
  // Pages allocated so far.
  int32_t PageCount() const noexcept;

  TRefPoolPage* FirstPage = nullptr;
  TRefPoolPage* CurPage = nullptr;
  int32_t SlotPtr = zvSqlRefPoolPageEntries;

private:
  void NewPage();
  // The pages count against the running statement's memory cap.
  TzvSqlMemoryAccount FAccount;
};

using TzvSqlRefNrHashTable = TRefPoolEntry* [zvSqlRefNrHashSize];
using TzvSqlRefNrSetIterator = std::function<void(TzvRefNr aRefNr, void* aUserData)>;

class TzvSqlRefNrSet : public TzvObject {
public:
  TzvSqlRefNrSet();
  ~TzvSqlRefNrSet() override;

  // Bucket of a number: its remainder modulo 16381, taken unsigned so that a negative number has a bucket too.
  static int32_t Bucket(TzvRefNr aRefNr) noexcept {
    return static_cast<int32_t>(static_cast<uint64_t>(aRefNr) % static_cast<uint64_t>(zvSqlRefNrHashSize));
  }

  // Empties the set and gives back its pages.
  void Clear();
  // Adds the number unless it is there.
  void Add(TzvRefNr aRefNr);
  // Union: adds every number of aSource.
  void Add(const TzvSqlRefNrSet& aSource);
  bool Exists(TzvRefNr aRefNr) const noexcept {
    for (const TRefPoolEntry* e = EntryHash[Bucket(aRefNr)]; e != nullptr; e = e->Next)
      if (e->RefNr == aRefNr) return true;
    return false;
  }
  // Buckets 0 to 16380 in order, within a bucket from the latest number to the oldest.
  void Iterate(const TzvSqlRefNrSetIterator& aIterator, void* aUserData) const;
  // aNegative false keeps the numbers aSource holds (intersection); true drops them (difference).
  void Intersect(const TzvSqlRefNrSet& aSource, bool aNegative);
  // Numbers held (counted by walking the buckets).
  int64_t Count() const;
  const TzvSqlRefNrPool& Pool() const noexcept { return *EntryPool; }

  TzvSqlRefNrHashTable EntryHash;
  TzvSqlRefNrPool* EntryPool = nullptr;
};

class TzvSqlPoolManager : public TzvObject {
public:
  // aItemCount 0 reserves nothing; an item size of 0 raises ERangeError; a reservation beyond 32 bits raises
  // EIntOverflow; a reservation the system refuses leaves Root nil.
  TzvSqlPoolManager(uint32_t aItemSize, uint32_t aMaxItemCount);
  ~TzvSqlPoolManager() override;

  // The next item; nil without a reservation, when it is used up or when a page cannot be committed.
  void* Alloc() {
    if (Next < NextPage && Next < Top) {
      void* item = Next;
      Next += InternalItemSize;
      return item;
    }
    return AllocSlow();
  }

  uint32_t InternalItemSize = 0;
  uint32_t PageSize = 0;
  uint8_t* Root = nullptr;
  uint8_t* NextPage = nullptr;
  uint8_t* Next = nullptr;
  uint8_t* Top = nullptr;

private:
  void* AllocSlow();
};
