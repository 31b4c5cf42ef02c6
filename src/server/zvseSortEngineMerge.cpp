#include "zvseSortEngineMerge.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <type_traits>

#include "zvllConst.h"
#include "zvsdDataDictionary.h"
#include "zvsdKeyEngine.h"
#include "zvsrRequestDeadline.h"
#include "zvsrServerDatabase.h"
#include "zvsrServerTableCursor.h"

namespace {

// The request deadline is checked every this many comparisons of a sort and every this many merged records.
constexpr uint32_t zvMergeSortCompareCheck = 1000;
constexpr uint32_t zvMergeSortMergeCheck = 1000;

// Sorts aWords ascending by their bytes, least significant first (a byte that is the same in every word is skipped).
void zvMergeSortRadix(std::vector<uint64_t>& aWords) {
  std::vector<uint64_t> other(aWords.size());
  for (uint32_t shift = 0; shift < 64; shift += 8) {
    size_t counts[256] = {};
    for (const uint64_t w : aWords) ++counts[(w >> shift) & 0xFF];
    if (counts[(aWords.front() >> shift) & 0xFF] == aWords.size()) continue;
    size_t at = 0;
    for (size_t& c : counts) {
      const size_t n = c;
      c = at;
      at += n;
    }
    for (const uint64_t w : aWords) other[counts[(w >> shift) & 0xFF]++] = w;
    aWords.swap(other);
  }
}

} // namespace

std::atomic<size_t> gzvSortInPlaceBufferBytes{size_t(4) << 20};

TzvMergeSortEngine::TzvMergeSortEngine(TzvServerDatabase* aDB, TzvDataDictionary* aDict,
                                       TzvIndexDescriptor* aIndexDesc)
    : TzvBaseSortEngine(aDB, aDict, aIndexDesc) {
  const uint32_t slot = bsRecLenBuf == 0 ? 16 : bsRecLenBuf;
  msMaxRecCount = std::max<uint32_t>(1, msBufferSize / slot);
  // The buffer starts at msInitialBufferSize and doubles up to its limit as records come (msMakeRoom): most sorts
  // hold a few records, and the whole megabyte with its reference array, zero-filled at every sort, cost them more
  // than the sorting (under the sanitizers each such block is also mapped and unmapped again).
  msAllocRecCount = std::min<uint32_t>(msMaxRecCount, std::max<uint32_t>(1, msInitialBufferSize / slot));
  msBuffer.resize(std::max<size_t>(slot, size_t(msAllocRecCount) * bsRecLenBuf));
  msBufferRefs.resize(msAllocRecCount);
  msRecBuffer.resize(std::max<uint32_t>(slot, 16));
}

void TzvMergeSortEngine::SetBufferLimit(size_t aBytes) {
  if (msState != TzvSortState::zvspEmpty || aBytes <= msBufferSize) return;
  const uint32_t slot = bsRecLenBuf == 0 ? 16 : bsRecLenBuf;
  msMaxRecCount = static_cast<uint32_t>(std::min<size_t>(aBytes / slot, UINT32_MAX / 2));
}

TzvResult TzvMergeSortEngine::msMakeRoom() {
  if (msRecCount < msAllocRecCount) return 0;
  if (msAllocRecCount < msMaxRecCount) {
    msAllocRecCount = static_cast<uint32_t>(std::min<uint64_t>(uint64_t(msAllocRecCount) * 2, msMaxRecCount));
    msBuffer.resize(std::max(msBuffer.size(), size_t(msAllocRecCount) * bsRecLenBuf));
    msBufferRefs.resize(msAllocRecCount);
    return 0;
  }
  return msWriteRun();
}

TzvMergeSortEngine::~TzvMergeSortEngine() {
  if (msOutputCursor != nullptr) msOutputCursor->Free();
  for (TzvAbstractCursor* c : msCursorList) c->Free();
  msCursorList.clear();
}

TzvBaseSortEngine* TzvMergeSortEngine::CreateDefault(TzvServerDatabase* aDB, TzvDataDictionary* aDict,
                                                     TzvIndexDescriptor* aIndexDesc) {
  return new TzvMergeSortEngine(aDB, aDict, aIndexDesc);
}

void zvInstallMergeSortEngine() noexcept {
  DefaultSortEngineClass = &TzvMergeSortEngine::CreateDefault;
}

int32_t TzvMergeSortEngine::msCompare(const void* aRecord1, const void* aRecord2) const {
  return bsKeyEngine->CompareRecord(aRecord1, aRecord2);
}

// ---- run tables ----------------------------------------------------------------------------------------------------

TzvAbstractCursor* TzvMergeSortEngine::msCreateRun() {
  if (bsDB == nullptr)
    throw EzvMergeSortEngineException(zvrcCapabilityNotSupported, u"A sort without database cannot spill");
  // The run table's dictionary: the sort's layout without indices (the result table gets 4 KB blocks).
  TzvDataDictionary dict;
  dict.Assign(bsDictNoIdx);
  return TzvServerTableCursor::CreateResultSet(bsDB, &dict, static_cast<uint32_t>(zvGetRemainingTime()));
}

// A run is written in one transaction level of its table cursor's context (not one level per record); cursors of
// other kinds insert as they do. The end commits after success and rolls back after a failure (aResult).
TzvResult TzvMergeSortEngine::msBeginRunWrite(TzvAbstractCursor* aCursor) {
  auto* table = dynamic_cast<TzvServerTableCursor*>(aCursor);
  IzvServerCursorTransContext* context = table != nullptr ? table->TransContextLink() : nullptr;
  if (context == nullptr) return 0;
  const TzvResult r = context->sctTransactionStart(false, false, true, true);
  if (r == 0) msRunLevel = context;
  return r;
}

TzvResult TzvMergeSortEngine::msEndRunWrite(TzvAbstractCursor*, TzvResult aResult) {
  IzvServerCursorTransContext* context = msRunLevel;
  msRunLevel = nullptr;
  if (context == nullptr) return aResult;
  if (aResult == 0) return context->sctTransactionCommit();
  context->sctTransactionRollback();
  return aResult;
}

void TzvMergeSortEngine::msRemoveRun(TzvAbstractCursor* aCursor) noexcept {
  auto it = std::find(msCursorList.begin(), msCursorList.end(), aCursor);
  if (it != msCursorList.end()) msCursorList.erase(it);
  aCursor->Free();
}

TzvResult TzvMergeSortEngine::msWriteRun() {
  msSortBuffer();
  TzvAbstractCursor* cursor = msCreateRun();
  ++msRunsCreated;
  std::vector<uint8_t> record(std::max<size_t>(cursor->RecordLength(), bsRecLenBuf) + 16);
  TzvResult r = 0;
  try {
    r = msBeginRunWrite(cursor);
    for (uint32_t i = 0; r == 0 && i < msRecCount; ++i) {
      std::memcpy(record.data(), msRec(msBufferRefs[i]), bsRecLen);
      r = cursor->RecordInsert(TzvLockType::zvltNoLock, record.data(), nullptr);
    }
  } catch (...) {
    msEndRunWrite(cursor, zvrcExceptionWithoutCode);
    cursor->Free();
    throw;
  }
  r = msEndRunWrite(cursor, r);
  if (r != 0) {
    cursor->Free();
    return r;
  }
  msCursorList.push_back(cursor);
  msRecCount = 0;
  msBufferOffset = 0;
  return 0;
}

// ---- sorting the buffer --------------------------------------------------------------------------------------------

template <class V> void TzvMergeSortEngine::msSortByNumber() {
  // Each record's place in key order: its NULL rank (NULLs before or after every value, as the key places them),
  // then its value mapped onto an unsigned order (inverted when descending), then its place in the buffer.
  const TzvKeyCompareShape& shape = bsKeyEngine->CompareShape();
  const uint32_t nullRank = shape.NullOrder > 0 ? 0 : 2;
  const uint64_t invert = shape.Descending ? ~uint64_t(0) : 0;
  std::vector<uint8_t> key(size_t(bsKeyEngine->KeyLength()) + 16);
  // aTake(place, is NULL, value) for every buffered record, whose key is built once.
  const auto eachKey = [&](auto&& aTake) {
    for (uint32_t i = 0; i < msRecCount; ++i) {
      if (const TzvResult r = bsKeyEngine->BuildKey(msRec(i), key.data(), 0, true); r != 0)
        throw EzvMergeSortEngineException(r);
      V v{};
      const bool isNull = shape.Nulls && (key[0] & 1u) != 0;
      if (!isNull) std::memcpy(&v, key.data() + shape.Offset, sizeof(V));
      aTake(i, isNull, v);
      if ((i + 1) % 65536 == 0) zvCheckRemainingTime();
    }
    zvCheckRemainingTime();
  };
  if constexpr (sizeof(V) == 4) {
    // A 32-bit value, its rank and the record's place fit one 64-bit word: the rank in bits 62-63, the value's order
    // in bits 30-61, the place below (at most 2^30 records a buffer).
    if (msRecCount < (uint32_t(1) << 30)) {
      constexpr uint32_t flip = std::is_signed_v<V> ? 0x80000000u : 0;
      std::vector<uint64_t> words(msRecCount);
      eachKey([&](uint32_t aPlace, bool aNull, V aValue) {
        const uint64_t order = (uint32_t(aValue) ^ flip) ^ uint32_t(invert);
        words[aPlace] = aNull ? (uint64_t(nullRank) << 62) | aPlace : (uint64_t(1) << 62) | (order << 30) | aPlace;
      });
      zvMergeSortRadix(words);
      for (uint32_t i = 0; i < msRecCount; ++i) msBufferRefs[i] = uint32_t(words[i] & ((uint64_t(1) << 30) - 1));
      return;
    }
  }
  struct TEntry {
    uint64_t Value;
    uint32_t Rank;
    uint32_t Ref;
  };
  std::vector<TEntry> entries(msRecCount);
  eachKey([&](uint32_t aPlace, bool aNull, V aValue) {
    entries[aPlace] = aNull ? TEntry{0, nullRank, aPlace}
                            : TEntry{(uint64_t(int64_t(aValue)) ^ (uint64_t(1) << 63)) ^ invert, 1, aPlace};
  });
  std::sort(entries.begin(), entries.end(), [](const TEntry& a, const TEntry& b) {
    if (a.Rank != b.Rank) return a.Rank < b.Rank;
    if (a.Value != b.Value) return a.Value < b.Value;
    return a.Ref < b.Ref;
  });
  for (uint32_t i = 0; i < msRecCount; ++i) msBufferRefs[i] = entries[i].Ref;
}

bool TzvMergeSortEngine::msSortByNumberKey() {
  switch (bsKeyEngine->CompareShape().Form) {
  case TzvKeyCompareForm::kcfInt32:
    msSortByNumber<int32_t>();
    return true;
  case TzvKeyCompareForm::kcfUInt32:
    msSortByNumber<uint32_t>();
    return true;
  case TzvKeyCompareForm::kcfInt64:
    msSortByNumber<int64_t>();
    return true;
  default:
    return false;
  }
}

void TzvMergeSortEngine::msSortBuffer() {
  if (msRecCount >= 2 && msSortByNumberKey()) return;
  for (uint32_t i = 0; i < msRecCount; ++i) msBufferRefs[i] = i;
  if (msRecCount < 2) return;
  // Equal keys keep the order the records came in (the order an index with duplicates gives them).
  uint32_t compares = 0;
  std::sort(msBufferRefs.begin(), msBufferRefs.begin() + msRecCount, [&](uint32_t aA, uint32_t aB) {
    if (++compares % zvMergeSortCompareCheck == 0) zvCheckRemainingTime();
    const int32_t c = msCompare(msRec(aA), msRec(aB));
    return c != 0 ? c < 0 : aA < aB;
  });
}

// ---- putting -------------------------------------------------------------------------------------------------------

TzvResult TzvMergeSortEngine::Put(PzvRecordBuffer aRecord) {
  if (msState == TzvSortState::zvspGetting) throw EAssertionFailed(u"Put after the sort was read");
  msState = TzvSortState::zvspPutting;
  if (const TzvResult r = msMakeRoom(); r != 0) return r;
  std::memcpy(msBuffer.data() + msBufferOffset, aRecord, bsRecLen);
  msBufferOffset += bsRecLenBuf;
  ++msRecCount;
  ++msTotalCount;
  return 0;
}

// ---- getting -------------------------------------------------------------------------------------------------------

TzvResult TzvMergeSortEngine::msStartGetting() {
  if (msState == TzvSortState::zvspGetting) {
    // A start that raised left the buffer half sorted or the runs half merged: every later read raises the same.
    if (msStartError) std::rethrow_exception(msStartError);
    return msStartResult;
  }
  msState = TzvSortState::zvspGetting;
  try {
    return msStartResult = msStartGettingPrim();
  } catch (...) {
    msStartError = std::current_exception();
    msFreeRuns();
    throw;
  }
}

void TzvMergeSortEngine::msFreeRuns() noexcept {
  if (msOutputCursor != nullptr) msOutputCursor->Free();
  msOutputCursor = nullptr;
  for (TzvAbstractCursor* c : msCursorList) c->Free();
  msCursorList.clear();
  for (TMergeSlot& slot : msMergeCursor) slot.Cursor = nullptr;
  msMergeCursorCount = 0;
}

TzvResult TzvMergeSortEngine::msStartGettingPrim() {
  if (msTotalCount == 0) return zvrcEndOfTable;
  if (msCursorList.empty()) {
    msSortBuffer();
    msRunIndex = 0;
    return 0;
  }
  if (msRecCount > 0) {
    if (const TzvResult r = msWriteRun(); r != 0) return r;
  }
  msBuffer.clear();
  msBuffer.shrink_to_fit();
  msBufferRefs.clear();
  msBufferRefs.shrink_to_fit();
  while (msCursorList.size() > size_t(msMergeFanIn)) {
    msOpenMergeCursors();
    msOutputCursor = msCreateRun();
    ++msRunsCreated;
    std::vector<uint8_t> record(std::max<size_t>(msOutputCursor->RecordLength(), bsRecLenBuf) + 16);
    uint32_t merged = 0;
    TzvResult r = msBeginRunWrite(msOutputCursor);
    try {
      for (int32_t slot; r == 0 && (slot = msSmallestSlot()) >= 0;) {
        std::memcpy(record.data(), msMergeCursor[slot].Record.data(), bsRecLen);
        r = msOutputCursor->RecordInsert(TzvLockType::zvltNoLock, record.data(), nullptr);
        if (r != 0) break;
        msStepSlot(slot);
        if (++merged % zvMergeSortMergeCheck == 0) zvCheckRemainingTime();
      }
    } catch (...) {
      msEndRunWrite(msOutputCursor, zvrcExceptionWithoutCode);
      throw;
    }
    r = msEndRunWrite(msOutputCursor, r);
    if (r != 0) throw EzvMergeSortEngineException(r);
    // The merged runs were the oldest: their output goes first, so the runs stay in the order of their records.
    msCursorList.push_front(msOutputCursor);
    msOutputCursor = nullptr;
  }
  msOpenMergeCursors();
  return 0;
}

void TzvMergeSortEngine::msOpenMergeCursors() {
  msMergeCursorCount = 0;
  const size_t count = std::min<size_t>(msCursorList.size(), size_t(msMergeFanIn));
  std::vector<TzvAbstractCursor*> runs(msCursorList.begin(), msCursorList.begin() + ptrdiff_t(count));
  for (TzvAbstractCursor* cursor : runs) {
    TMergeSlot& slot = msMergeCursor[msMergeCursorCount];
    slot.Cursor = cursor;
    slot.Record.assign(std::max<size_t>(cursor->RecordLength(), bsRecLenBuf) + 16, 0);
    TzvResult r = cursor->SetToBegin();
    if (r == 0) r = cursor->RecordGetNext(TzvLockType::zvltNoLock, slot.Record.data());
    if (r == zvrcEndOfTable) {
      slot.Cursor = nullptr;
      msRemoveRun(cursor);
      continue;
    }
    if (r != 0) throw EzvMergeSortEngineException(r);
    ++msMergeCursorCount;
  }
}

void TzvMergeSortEngine::msStepSlot(int32_t aSlot) {
  TMergeSlot& slot = msMergeCursor[aSlot];
  const TzvResult r = slot.Cursor->RecordGetNext(TzvLockType::zvltNoLock, slot.Record.data());
  if (r == 0) return;
  if (r != zvrcEndOfTable) throw EzvMergeSortEngineException(r);
  msRemoveRun(slot.Cursor);
  slot.Cursor = nullptr;
  // The later slots move up one place: slots stay in the order of their runs, which decides between equal keys.
  std::rotate(msMergeCursor + aSlot, msMergeCursor + aSlot + 1, msMergeCursor + msMergeCursorCount);
  --msMergeCursorCount;
}

int32_t TzvMergeSortEngine::msSmallestSlot() const {
  if (msMergeCursorCount == 0) return -1;
  int32_t best = 0;
  for (int32_t i = 1; i < msMergeCursorCount; ++i)
    if (msCompare(msMergeCursor[i].Record.data(), msMergeCursor[best].Record.data()) < 0) best = i;
  return best;
}

const uint8_t* TzvMergeSortEngine::msPeek(int32_t& aSlot) {
  if (msCursorList.empty() && msMergeCursorCount == 0) {
    aSlot = -1;
    return msRunIndex < msRecCount ? msRec(msBufferRefs[msRunIndex]) : nullptr;
  }
  aSlot = msSmallestSlot();
  return aSlot < 0 ? nullptr : msMergeCursor[aSlot].Record.data();
}

uint8_t* TzvMergeSortEngine::msTake(int32_t aSlot) {
  if (aSlot < 0) return msRec(msBufferRefs[msRunIndex++]);
  std::memcpy(msRecBuffer.data(), msMergeCursor[aSlot].Record.data(), bsRecLen);
  msHaveLast = true;
  msStepSlot(aSlot);
  return msRecBuffer.data();
}

TzvResult TzvMergeSortEngine::Get(PzvRecordBuffer aRecord) {
  if (const TzvResult r = msStartGetting(); r != 0) return r;
  int32_t slot;
  try {
    if (msPeek(slot) == nullptr) return zvrcEndOfTable;
    uint8_t* record = msTake(slot);
    if (aRecord != nullptr) std::memcpy(aRecord, record, bsRecLen);
  } catch (const EzvBaseException& e) {
    return e.ErrorCode();
  }
  return 0;
}

bool TzvMergeSortEngine::msHandOut(uint8_t* aRecord, PzvRecordBuffer* aData, const TzvRecordIterator& aIterator,
                                   void* aCookie) {
  PzvRecordBuffer target = aRecord;
  if (aData != nullptr) {
    if (*aData != nullptr) {
      std::memcpy(*aData, aRecord, bsRecLen);
      target = *aData;
    } else {
      *aData = aRecord;
    }
  }
  return aIterator(aCookie, 0, target) != TzvRecordIteratorResult::rirStop;
}

bool TzvMergeSortEngine::Iterate(PzvRecordBuffer* aData, bool* aKeyChanged, const TzvRecordIterator& aIterator,
                                 void* aCookie) {
  if (const TzvResult r = msStartGetting(); r != 0) {
    if (r == zvrcEndOfTable) return false;
    throw EzvMergeSortEngineException(r);
  }
  // A caller that lets the engine point into its memory gets a fresh pointer for every record.
  const bool pointing = aData != nullptr && *aData == nullptr;
  bool handedOut = false, first = true;
  for (int32_t slot;;) {
    const uint8_t* next = msPeek(slot);
    if (next == nullptr) return handedOut;
    if (aKeyChanged != nullptr) {
      if (slot < 0)
        *aKeyChanged = msRunIndex == 0 || msCompare(msRec(msBufferRefs[msRunIndex - 1]), next) != 0;
      else
        *aKeyChanged = first || msCompare(msRecBuffer.data(), next) != 0;
    }
    first = false;
    if (pointing) *aData = nullptr;
    handedOut = true;
    if (!msHandOut(msTake(slot), aData, aIterator, aCookie)) return false;
  }
}

bool TzvMergeSortEngine::IterateSameKey(PzvRecordBuffer* aData, const TzvRecordIterator& aIterator, void* aCookie) {
  if (const TzvResult r = msStartGetting(); r != 0) {
    if (r == zvrcEndOfTable) return false;
    throw EzvMergeSortEngineException(r);
  }
  const bool pointing = aData != nullptr && *aData == nullptr;
  bool handedOut = false;
  const uint8_t* previous = nullptr;
  for (int32_t slot;;) {
    const uint8_t* next = msPeek(slot);
    if (next == nullptr) return handedOut;
    if (previous != nullptr && msCompare(previous, next) != 0) return handedOut;
    if (pointing) *aData = nullptr;
    handedOut = true;
    uint8_t* record = msTake(slot);
    previous = record;
    if (!msHandOut(record, aData, aIterator, aCookie)) return false;
  }
}
