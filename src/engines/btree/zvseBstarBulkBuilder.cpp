#include "zvseBstarBulkBuilder.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <numeric>

#include "zvllConst.h"
#include "zvllSysUtils.h"
#include "zvseBstarLayout.h"
#include "zvseBstarNode.h"
#include "zvseIndexBlock.h"
#include "zvseIndexEngineKeylessBstarTree.h"
#include "zvseStaticKeyBstarTree.h"

namespace {

constexpr uint32_t zvcBulkContainerBytes = 4194304;
std::atomic<uint32_t> gBulkContainerBytes{zvcBulkContainerBytes};

// A run of at most this many entries is sorted around its middle entry, a longer one around the median of three.
constexpr uint32_t zvcBulkSmallRange = 15;

TzvRefNr BulkEntryRefNr(const uint8_t* aEntry, uint32_t aEntryLength) noexcept {
  TzvRefNr r;
  std::memcpy(&r, aEntry + aEntryLength - 8, sizeof(r));
  return r;
}

constexpr uint32_t zvcBulkPrefixUnits = 8;

void BulkSortPrefix(const TzvKeyCompareShape& aShape, const uint8_t* aEntry, TzvBulkSortItem& aItem) noexcept {
  aItem.High = 0;
  aItem.Low = 0;
  aItem.Rank = 1;
  aItem.Whole = false;
  // 8-bit texts have no cached start here: their entries are compared whole.
  if (aShape.Form == TzvKeyCompareForm::kcfGeneric || aShape.Form == TzvKeyCompareForm::kcfNullBytes ||
      aShape.NullOrder == 0)
    return;
  aItem.Whole = true;
  if (aShape.Nulls && (aEntry[0] & 1u) != 0) {
    // NULL against a value compares as -NullOrder whatever the direction; two NULLs compare equal.
    aItem.Rank = aShape.NullOrder > 0 ? 0 : 2;
    return;
  }
  const uint8_t* field = aEntry + aShape.Offset;
  uint64_t high = 0;
  uint64_t low = 0;
  switch (aShape.Form) {
  case TzvKeyCompareForm::kcfInt32: {
    uint32_t v;
    std::memcpy(&v, field, sizeof(v));
    high = v ^ 0x80000000u;
    break;
  }
  case TzvKeyCompareForm::kcfUInt32: {
    uint32_t v;
    std::memcpy(&v, field, sizeof(v));
    high = v;
    break;
  }
  case TzvKeyCompareForm::kcfInt64: {
    uint64_t v;
    std::memcpy(&v, field, sizeof(v));
    high = v ^ (uint64_t{1} << 63);
    break;
  }
  case TzvKeyCompareForm::kcfWideUnits: {
    // The first units by value, those after the ending zero unit or past the field's characters as zero (the
    // comparison stops there); whole when the text ends within them.
    const uint32_t units = aShape.Units;
    bool ended = false;
    for (uint32_t i = 0; i < zvcBulkPrefixUnits; ++i) {
      char16_t u = 0;
      if (!ended) {
        if (i >= units) {
          ended = true;
        } else {
          std::memcpy(&u, field + 2 * i, 2);
          ended = u == 0;
        }
      }
      uint64_t& half = i < 4 ? high : low;
      half = (half << 16) | u;
    }
    aItem.Whole = ended || units <= zvcBulkPrefixUnits;
    break;
  }
  case TzvKeyCompareForm::kcfGeneric:
  case TzvKeyCompareForm::kcfNullBytes:
    break;
  }
  aItem.High = aShape.Descending ? ~high : high;
  aItem.Low = aShape.Descending ? ~low : low;
}

// Sorts items by (Rank, High, Low) alone: a byte-wise radix sort from the lowest byte of Low up to Rank, one stable
// distribution per byte in which the items differ (the counts of those bytes are taken in one pass first); a short
// run goes through the comparison sort. Items that already come in ascending Low order (the RefNrs of entries
// collected in record order) are distributed by Rank and High alone: the stable passes keep that order among equal
// keys.
template <typename TLess>
void BulkSortItems(std::vector<TzvBulkSortItem>& aItems, const TLess& aLess) {
  constexpr size_t cDigits = 17;
  const size_t count = aItems.size();
  if (count < 256) {
    std::sort(aItems.begin(), aItems.end(), aLess);
    return;
  }
  const auto digit = [](const TzvBulkSortItem& aItem, size_t aDigit) -> uint32_t {
    if (aDigit < 8) return static_cast<uint32_t>(aItem.Low >> (8 * aDigit)) & 0xFFu;
    if (aDigit < 16) return static_cast<uint32_t>(aItem.High >> (8 * (aDigit - 8))) & 0xFFu;
    return aItem.Rank & 0xFFu;
  };
  // The bits in which any item differs from the first, and whether Low ascends.
  const TzvBulkSortItem& first = aItems.front();
  uint64_t lowBits = 0, highBits = 0;
  uint32_t rankBits = 0;
  bool lowAscends = true;
  uint64_t previousLow = first.Low;
  for (const TzvBulkSortItem& item : aItems) {
    lowBits |= item.Low ^ first.Low;
    highBits |= item.High ^ first.High;
    rankBits |= static_cast<uint32_t>(item.Rank ^ first.Rank);
    lowAscends = lowAscends && item.Low >= previousLow;
    previousLow = item.Low;
  }
  if (lowAscends) lowBits = 0;
  // A byte every item shares orders nothing.
  size_t used[cDigits];
  size_t passes = 0;
  for (size_t d = 0; d < cDigits; ++d) {
    const uint64_t bits = d < 8 ? lowBits >> (8 * d) : d < 16 ? highBits >> (8 * (d - 8)) : rankBits;
    if ((bits & 0xFFu) != 0) used[passes++] = d;
  }
  if (passes == 0) return;
  std::vector<uint32_t> counts(passes * 256, 0);
  for (const TzvBulkSortItem& item : aItems)
    for (size_t p = 0; p < passes; ++p) ++counts[p * 256 + digit(item, used[p])];
  std::vector<TzvBulkSortItem> other(count);
  TzvBulkSortItem* from = aItems.data();
  TzvBulkSortItem* to = other.data();
  for (size_t p = 0; p < passes; ++p) {
    uint32_t* c = counts.data() + p * 256;
    uint32_t start = 0;
    for (size_t b = 0; b < 256; ++b) {
      const uint32_t n = c[b];
      c[b] = start;
      start += n;
    }
    const size_t d = used[p];
    for (size_t i = 0; i < count; ++i) to[c[digit(from[i], d)]++] = from[i];
    std::swap(from, to);
  }
  if (from != aItems.data()) std::copy(from, from + count, aItems.data());
}

// Silent abort: another step of the build failed first and its exception is in the slot.
[[noreturn]] void BulkSilentAbort() {
  throw EAbort(u"Operation aborted");
}

} // namespace

// ---- pool jobs -----------------------------------------------------------------------------------------------------

struct TzvBulkJob::TState {
  std::function<void()> Work;
  std::atomic<bool> Claimed{false};
  std::mutex Lock;
  std::condition_variable Finished;
  bool Done = false;

  void RunIfUnclaimed() noexcept {
    bool expected = false;
    if (!Claimed.compare_exchange_strong(expected, true)) return;
    Work();
    Work = nullptr;
    {
      const std::lock_guard<std::mutex> guard(Lock);
      Done = true;
    }
    Finished.notify_all();
  }
};

TzvBulkJob::TzvBulkJob(std::function<void()> aWork) : fState(std::make_shared<TState>()) {
  fState->Work = std::move(aWork);
  std::shared_ptr<TState> state = fState;
  zvTaskRun([state] { state->RunIfUnclaimed(); });
}

void TzvBulkJob::Join() noexcept {
  if (fState == nullptr) return;
  fState->RunIfUnclaimed();
  std::unique_lock<std::mutex> guard(fState->Lock);
  fState->Finished.wait(guard, [this] { return fState->Done; });
}

void zvSetBulkContainerBytesForTests(uint32_t aBytes) noexcept {
  gBulkContainerBytes.store(aBytes == 0 ? zvcBulkContainerBytes : std::min(aBytes, zvcBulkContainerBytes));
}

// ---- containers ----------------------------------------------------------------------------------------------------

TzvKeyContainer::TzvKeyContainer(TzvBstarIndexBulkBuilder* aBuilder, TzvStaticKeyBstarTreeIndexBulkBuilderHead* aHead)
    : kcBulkIndexer(aBuilder), kcHead(aHead) {
  // Only once the newest run is closed may a new one start: its sort task pins only its own block.
  if (aHead->bsibbhCurrentContainer != nullptr && !aHead->bsibbhCurrentContainer->Closed())
    throw EAssertionFailed(u"a new key container while the newest one is open");
  kcScratchHandle = aBuilder->BufferManager()->CreateScratchBlock(TzvBlockSizeAll::zvbs4M);
  try {
    Pin();
  } catch (...) {
    aBuilder->BufferManager()->FreeScratchBlock(kcScratchHandle);
    throw;
  }
  kcCurrentPointer = kcScratchPointer;
  kcNext = aHead->bsibbhCurrentContainer;
  aHead->bsibbhCurrentContainer = this;
  ++aHead->bsibbhContainerCount;
  aBuilder->bsibbContainersMade.fetch_add(1);
}

TzvKeyContainer::~TzvKeyContainer() {
  WaitSorted();
  Unpin();
  kcBulkIndexer->BufferManager()->FreeScratchBlock(kcScratchHandle);
}

uint32_t TzvKeyContainer::EntryLength() const noexcept {
  return kcBulkIndexer->KeyLength();
}

bool TzvKeyContainer::Full() const noexcept {
  return kcKeyCount >= kcBulkIndexer->KeysPerContainer();
}

void TzvKeyContainer::Pin() {
  if (kcScratchPointer == nullptr)
    kcScratchPointer = static_cast<uint8_t*>(kcBulkIndexer->BufferManager()->LockScratchBlock(kcScratchHandle));
}

void TzvKeyContainer::Unpin() {
  if (kcScratchPointer == nullptr) return;
  // The block may move while unpinned (spilled and read back): the write position goes with it.
  kcBulkIndexer->BufferManager()->UnlockScratchBlock(kcScratchHandle, kcScratchPointer);
  kcScratchPointer = nullptr;
  kcCurrentPointer = nullptr;
}

void TzvKeyContainer::WaitSorted() noexcept {
  if (kcSortTask == nullptr) return;
  // The task stores its failures in the exception slot itself.
  kcSortTask->Join();
  kcSortTask.reset();
}

bool TzvKeyContainer::Finalize() {
  kcClosed = true;
  if (kcKeyCount == 0) {
    // Out of the head's chain (it is the newest) and freed.
    kcHead->bsibbhCurrentContainer = kcNext;
    --kcHead->bsibbhContainerCount;
    delete this;
    return false;
  }
  if (!NeedsSort()) {
    PrepareKeys();
    Unpin();
    return true;
  }
  Unpin();
  std::exception_ptr* slot = kcBulkIndexer->bbbException;
  kcSortTask = std::make_unique<TzvBulkJob>([this, slot] {
    if (zvBulkExceptionStored(slot)) return;
    try {
      Pin();
      PrepareKeys();
      Unpin();
    } catch (...) {
      kcBulkIndexer->StoreException();
      try {
        Unpin();
      } catch (...) {
      }
    }
  });
  return true;
}

void TzvKeyContainer::PrepareKeys() {
  if (kcScratchPointer == nullptr || kcFirstKey != nullptr || kcKeyCount == 0)
    throw EAssertionFailed(u"key container prepared twice, unpinned or empty");
  const uint32_t length = EntryLength();
  kcFirstKey = std::make_unique<uint8_t[]>(length);
  kcLastKey = std::make_unique<uint8_t[]>(length);
  if (kcKeyCount > 1 && NeedsSort()) SortKeys();
  std::memcpy(kcFirstKey.get(), Entry(0), length);
  std::memcpy(kcLastKey.get(), Entry(kcKeyCount - 1), length);
}

void TzvKeyContainer::SortKeys() {
  const uint32_t count = kcKeyCount;
  const uint32_t length = EntryLength();
  // The quicksort orders an array of entry numbers with cached key starts, so that an exchange swaps two small items
  // instead of copying three whole entries and most comparisons need not reach the entries; the entries are laid out
  // once at the end. Every comparison answers what the full one would (a decided start means different keys, equal
  // whole starts equal keys, left to the RefNr and the duplicate rule), so the sort takes the same steps as a sort of
  // the entries themselves, and the first refused equal pair is the same.
  const TzvKeyCompareShape& shape = kcBulkIndexer->bibbKeyEngine->CompareShape();
  const bool itemsDecide = kcBulkIndexer->ItemsDecideOrder(shape);
  std::vector<TzvBulkSortItem> items(count);
  for (uint32_t i = 0; i < count; ++i) {
    items[i].Index = i;
    BulkSortPrefix(shape, Entry(i), items[i]);
    // Equal numeric keys are ordered by RefNr (signed, as CompareEqualKeyEntries compares them).
    if (itemsDecide) items[i].Low = static_cast<uint64_t>(BulkEntryRefNr(Entry(i), length)) ^ (uint64_t{1} << 63);
  }
  TzvBulkSortItem* const perm = items.data();
  const uint8_t* const base = kcScratchPointer;
  TzvBstarIndexBulkBuilder* const builder = kcBulkIndexer;
  if (itemsDecide) {
    // Every pair of entries differs in its item, so a plain sort of the items gives the one order; two equal items
    // are the same RefNr twice, which the duplicate rule refuses with its key error.
    const auto itemLess = [](const TzvBulkSortItem& a, const TzvBulkSortItem& b) {
      if (a.Rank != b.Rank) return a.Rank < b.Rank;
      if (a.High != b.High) return a.High < b.High;
      return a.Low < b.Low;
    };
    BulkSortItems(items, itemLess);
    for (uint32_t i = 1; i < count; ++i)
      if (!itemLess(perm[i - 1], perm[i]))
        builder->CompareEqualKeyEntries(base + static_cast<size_t>(perm[i - 1].Index) * length,
                                        base + static_cast<size_t>(perm[i].Index) * length);
    ApplySortOrder(items);
    return;
  }
  const auto lessItem = [&](const TzvBulkSortItem& a, const TzvBulkSortItem& b) {
    if (a.Rank != b.Rank) return a.Rank < b.Rank;
    if (a.High != b.High) return a.High < b.High;
    if (a.Low != b.Low) return a.Low < b.Low;
    const uint8_t* left = base + static_cast<size_t>(a.Index) * length;
    const uint8_t* right = base + static_cast<size_t>(b.Index) * length;
    if (a.Whole && b.Whole) return builder->CompareEqualKeyEntries(left, right) < 0;
    return builder->CompareEntries(left, right) < 0;
  };
  const auto exchange = [&](uint32_t a, uint32_t b) { std::swap(perm[a], perm[b]); };
  const auto less = [&](uint32_t a, uint32_t b) { return lessItem(perm[a], perm[b]); };
  // Pending ranges [lo, hi]; the larger part of a partition is pushed, the smaller one worked on next, so the stack
  // never holds more than 32 ranges.
  struct TRange {
    uint32_t Lo, Hi;
  };
  TRange stack[32];
  int32_t top = 0;
  stack[top++] = {0, count - 1};
  while (top > 0) {
    TRange r = stack[--top];
    while (r.Lo < r.Hi) {
      if (r.Hi - r.Lo == 1) {
        if (less(r.Hi, r.Lo)) exchange(r.Lo, r.Hi);
        break;
      }
      const uint32_t mid = r.Lo + (r.Hi - r.Lo) / 2;
      uint32_t pivot;
      uint32_t lo = r.Lo;
      if (r.Hi - r.Lo + 1 > zvcBulkSmallRange) {
        // Median of three: sort first, middle and last, park the pivot next to the last.
        if (less(mid, r.Lo)) exchange(mid, r.Lo);
        if (less(r.Hi, r.Lo)) exchange(r.Hi, r.Lo);
        if (less(r.Hi, mid)) exchange(r.Hi, mid);
        exchange(mid, r.Hi - 1);
        pivot = r.Hi - 1;
        lo = r.Lo + 1;
      } else {
        exchange(mid, r.Hi);
        pivot = r.Hi;
      }
      // Partition [lo, pivot) around the pivot entry (which stays in its place until the end).
      const TzvBulkSortItem pivotItem = perm[pivot];
      uint32_t store = lo;
      for (uint32_t i = lo; i < pivot; ++i)
        if (lessItem(perm[i], pivotItem)) exchange(i, store++);
      exchange(store, pivot);
      // [r.Lo, store - 1] and [store + 1, r.Hi].
      const uint32_t leftSize = store - r.Lo;
      const uint32_t rightSize = r.Hi - store;
      if (leftSize > rightSize) {
        if (leftSize > 1) {
          if (top >= 32) throw EAssertionFailed(u"sort stack overflow");
          stack[top++] = {r.Lo, store - 1};
        }
        r = {store + 1, r.Hi};
      } else {
        if (rightSize > 1) {
          if (top >= 32) throw EAssertionFailed(u"sort stack overflow");
          stack[top++] = {store + 1, r.Hi};
        }
        if (store == r.Lo) break;
        r = {r.Lo, store - 1};
      }
    }
  }
  ApplySortOrder(items);
}

void TzvKeyContainer::ApplySortOrder(std::vector<TzvBulkSortItem>& aItems) {
  const uint32_t count = kcKeyCount;
  const uint32_t length = EntryLength();
  TzvBulkSortItem* const perm = aItems.data();
  // Slot i receives entry perm[i].Index: follow each cycle of the permutation once, parking its first entry, so every
  // entry is copied once (plus one copy per cycle). A slot done is marked by perm[i].Index == i.
  uint8_t* const park = kcFirstKey.get();
  for (uint32_t start = 0; start < count; ++start) {
    if (perm[start].Index == start) continue;
    std::memcpy(park, Entry(start), length);
    uint32_t slot = start;
    for (;;) {
      const uint32_t from = perm[slot].Index;
      perm[slot].Index = slot;
      if (from == start) {
        std::memcpy(Entry(slot), park, length);
        break;
      }
      std::memcpy(Entry(slot), Entry(from), length);
      slot = from;
    }
  }
}

// ---- tree builder --------------------------------------------------------------------------------------------------

TzvTreeBuilder::TzvTreeBuilder(TzvBstarIndexBulkBuilder* aBuilder, TzvBaseTransaction* aTrans)
    : tbBulkIndexer(aBuilder), tbTrans(aTrans), tbLayout(aBuilder->Layout()) {
  const std::lock_guard<std::recursive_mutex> monitor(aBuilder->Monitor());
  tbIndexHeaderAccess = aBuilder->IndexEngine()->CreateIndexHeaderAccess(aTrans, true, true, 0, 0);
  tbInternalNodeKeyCount = static_cast<int32_t>(0.8 * tbLayout.MaxInternal);
  tbLeafNodeKeyCount = static_cast<int32_t>(0.8 * tbLayout.MaxLeaf);
  tbInternalNodeKeyCount = std::max(tbInternalNodeKeyCount, 1);
  tbLeafNodeKeyCount = std::max(tbLeafNodeKeyCount, 1);
  tbInternalNodeFirstKey = 0;
  tbLeafNodeFirstKey = (tbLayout.MaxLeaf - tbLeafNodeKeyCount) / 2;
  tbTotalKeys = aBuilder->TotalKeyCount();
  tbTotalLeafNodes = (tbTotalKeys + static_cast<uint64_t>(tbLeafNodeKeyCount) - 1) / tbLeafNodeKeyCount;
  tbSeparator.resize(tbLayout.NodeKeyLength);
  if (tbTotalLeafNodes > 1) {
    uint64_t children = tbTotalLeafNodes;
    for (;;) {
      TLevel level;
      level.tbciTotalNodes = (children + tbInternalNodeKeyCount) / (static_cast<uint64_t>(tbInternalNodeKeyCount) + 1);
      level.tbciTotalKeys = children - level.tbciTotalNodes;
      tbCurrentInternal.push_back(level);
      if (level.tbciTotalNodes < 2) break;
      children = level.tbciTotalNodes;
    }
    if (tbCurrentInternal.size() >= 32) throw ERangeError(u"Index tree deeper than 32 levels");
  }
}

TzvTreeBuilder::~TzvTreeBuilder() {
  const std::lock_guard<std::recursive_mutex> monitor(tbBulkIndexer->Monitor());
  ReleaseNode(tbCurrentLeafNode, tbCurrentLeafRelease);
  for (TLevel& level : tbCurrentInternal)
    ReleaseNode(level.tbciNode, level.tbciRelease);
  if (tbIndexHeaderAccess != nullptr) tbIndexHeaderAccess->Free();
}

void TzvTreeBuilder::PlanBroken(const char16_t* aWhat) const {
  throw EAssertionFailed(TzvString(u"bulk-built tree does not match its plan: ") + aWhat);
}

uint8_t* TzvTreeBuilder::NewNode(bool aLeaf, TzvReleaseMethod& aRelease, TzvBlockNumber& aNumber) {
  const std::lock_guard<std::recursive_mutex> monitor(tbBulkIndexer->Monitor());
  auto* node = static_cast<uint8_t*>(zvNewNode(tbIndexHeaderAccess, tbBulkIndexer->OwnerID(),
                                               tbBulkIndexer->IndexEngine()->IndexNumber(), aLeaf, aRelease));
  aNumber = zvBlockField<TzvBlockNumber>(node, 4);
  ++tbNodesCreated;
  return node;
}

void TzvTreeBuilder::ReleaseNode(uint8_t*& aNode, TzvReleaseMethod& aRelease) {
  if (aNode == nullptr) return;
  const std::lock_guard<std::recursive_mutex> monitor(tbBulkIndexer->Monitor());
  PzvBlock block = aNode;
  if (aRelease) aRelease(block);
  aRelease.Clear();
  aNode = nullptr;
}

void TzvTreeBuilder::InsertKey(const uint8_t* aEntry) {
  uint8_t* closed = nullptr;
  TzvReleaseMethod closedRelease;
  TzvBlockNumber closedNumber = 0;
  if (tbCurrentLeafNode != nullptr &&
      (zvIbhKeyCount(tbCurrentLeafNode) >= tbLeafNodeKeyCount ||
       // keys / leaves >= total / planned leaves, compared in integers so that exactly the planned leaves appear
       tbCurrentLeafKeys * tbTotalLeafNodes >= tbTotalKeys * tbCurrentLeafNodes)) {
    closed = tbCurrentLeafNode;
    closedRelease = tbCurrentLeafRelease;
    closedNumber = tbCurrentLeafNumber;
    tbCurrentLeafNode = nullptr;
    tbCurrentLeafRelease.Clear();
  }
  try {
    if (tbCurrentLeafNode == nullptr) {
      tbCurrentLeafNode = NewNode(true, tbCurrentLeafRelease, tbCurrentLeafNumber);
      zvSetIbhFirstSlot(tbCurrentLeafNode, static_cast<uint16_t>(tbLeafNodeFirstKey));
      ++tbCurrentLeafNodes;
      if (closed != nullptr) {
        zvSetIbhPrevLeaf(tbCurrentLeafNode, static_cast<int32_t>(closedNumber));
        zvSetIbhNextLeaf(closed, static_cast<int32_t>(tbCurrentLeafNumber));
      }
    }
    uint8_t* leaf = tbCurrentLeafNode;
    const int32_t count = zvIbhKeyCount(leaf);
    if (count >= tbLayout.MaxLeaf - tbLeafNodeFirstKey) PlanBroken(u"leaf overflow");
    const int32_t slot = tbLeafNodeFirstKey + count;
    const uint32_t entryLength = tbBulkIndexer->KeyLength();
    const TzvRefNr refNr = BulkEntryRefNr(aEntry, entryLength);
    if (tbBulkIndexer->Keyless())
      zvLeafWriteEntry(leaf, tbLayout, slot, &refNr, sizeof(refNr), refNr);
    else
      zvLeafWriteEntry(leaf, tbLayout, slot, aEntry, tbBulkIndexer->IndexEngine()->KeyEngine()->KeyLength(), refNr);
    zvSetIbhKeyCount(leaf, static_cast<uint16_t>(count + 1));
    ++tbCurrentLeafKeys;
    if (closed != nullptr) {
      const int32_t last = zvIbhFirstSlot(closed) + zvIbhKeyCount(closed) - 1;
      std::memcpy(tbSeparator.data(), closed + tbLayout.LeafKey[static_cast<size_t>(last)], tbLayout.NodeKeyLength);
      InsertInternalKey(0, closedNumber, tbCurrentLeafNumber, tbSeparator.data());
      ReleaseNode(closed, closedRelease);
    }
  } catch (...) {
    ReleaseNode(closed, closedRelease);
    throw;
  }
}

void TzvTreeBuilder::InsertInternalKey(size_t aLevel, TzvBlockNumber aLeft, TzvBlockNumber aRight,
                                       const uint8_t* aSeparator) {
  if (aLevel >= tbCurrentInternal.size()) PlanBroken(u"internal level missing");
  TLevel& level = tbCurrentInternal[aLevel];
  uint8_t* closed = nullptr;
  TzvReleaseMethod closedRelease;
  TzvBlockNumber closedNumber = 0;
  if (level.tbciNode != nullptr &&
      (zvIbhKeyCount(level.tbciNode) >= tbInternalNodeKeyCount ||
       // keys / nodes > planned keys / planned nodes (strictly), in integers
       level.tbciKeys * level.tbciTotalNodes > level.tbciTotalKeys * level.tbciNodes)) {
    if (zvChildPointer(level.tbciNode, tbLayout, zvIbhKeyCount(level.tbciNode)) != static_cast<int32_t>(aLeft))
      PlanBroken(u"closed internal node does not end at the left child");
    closed = level.tbciNode;
    closedRelease = level.tbciRelease;
    closedNumber = level.tbciNodeNumber;
    level.tbciPrev = closedNumber;
    level.tbciNode = nullptr;
    level.tbciRelease.Clear();
  }
  try {
    if (level.tbciNode == nullptr) {
      level.tbciNode = NewNode(false, level.tbciRelease, level.tbciNodeNumber);
      zvSetIbhFirstSlot(level.tbciNode, static_cast<uint16_t>(tbInternalNodeFirstKey));
      ++level.tbciNodes;
    }
    uint8_t* node = level.tbciNode;
    const int32_t count = zvIbhKeyCount(node);
    if (closed == nullptr) {
      if (count > 0) {
        if (zvChildPointer(node, tbLayout, count) != static_cast<int32_t>(aLeft))
          PlanBroken(u"internal node does not end at the left child");
      } else {
        zvSetBlockField(node, tbLayout.TreePointer[0], static_cast<int32_t>(aLeft));
      }
      if (count >= tbLayout.MaxInternal) PlanBroken(u"internal node overflow");
      std::memcpy(node + tbLayout.InternalKey[static_cast<size_t>(count)], aSeparator, tbLayout.NodeKeyLength);
      zvSetBlockField(node, tbLayout.TreePointer[static_cast<size_t>(count) + 1], static_cast<int32_t>(aRight));
      zvSetIbhKeyCount(node, static_cast<uint16_t>(count + 1));
      ++level.tbciKeys;
    } else {
      if (count != 0) PlanBroken(u"new internal node not empty");
      zvSetBlockField(node, tbLayout.TreePointer[0], static_cast<int32_t>(aRight));
      // The separator moves up unchanged: copy it first, the caller's buffer is reused one level up.
      std::vector<uint8_t> separator(aSeparator, aSeparator + tbLayout.NodeKeyLength);
      InsertInternalKey(aLevel + 1, closedNumber, level.tbciNodeNumber, separator.data());
      ReleaseNode(closed, closedRelease);
    }
  } catch (...) {
    ReleaseNode(closed, closedRelease);
    throw;
  }
}

void TzvTreeBuilder::Finalize() {
  const std::lock_guard<std::recursive_mutex> monitor(tbBulkIndexer->Monitor());
  if (tbCurrentLeafNodes != tbTotalLeafNodes) PlanBroken(u"leaf count");
  if (tbCurrentLeafKeys != tbTotalKeys) PlanBroken(u"entry count");
  if (tbCurrentLeafNode == nullptr) PlanBroken(u"no leaf");
  TzvBlockNumber root = tbCurrentLeafNumber;
  for (const TLevel& level : tbCurrentInternal) {
    if (level.tbciNodes != level.tbciTotalNodes || level.tbciKeys != level.tbciTotalKeys)
      PlanBroken(u"internal level count");
    root = level.tbciNodeNumber;
  }
  auto* engine = dynamic_cast<TzvStaticKeyBstarTreeIndexEngine*>(tbBulkIndexer->IndexEngine());
  if (engine != nullptr) engine->CountRootChange();
  tbIndexHeaderAccess->SetIndexRoot(root);
  if (engine != nullptr) engine->CountRootChange();
  // The entries were counted here; the header block is shared by every index of the file, so it is written once.
  tbIndexHeaderAccess->SetIndexKeyCount(static_cast<uint32_t>(tbTotalKeys));
  ReleaseNode(tbCurrentLeafNode, tbCurrentLeafRelease);
  for (TLevel& level : tbCurrentInternal)
    ReleaseNode(level.tbciNode, level.tbciRelease);
}

// ---- builder -------------------------------------------------------------------------------------------------------

TzvBstarIndexBulkBuilder::TzvBstarIndexBulkBuilder(TzvBaseTransaction* aTrans, TzvBaseIndexEngine* aIndexEngine,
                                                   std::exception_ptr* aException, const TzvBstarLayout& aLayout,
                                                   int32_t aOwnerID, bool aKeyless)
    : TzvBaseIndexBulkBuilder(aTrans, aIndexEngine, aException), bsibbTrans(aTrans),
      bsibbBufferManager(aTrans->btBufferManager), bsibbLayout(aLayout), bsibbOwnerID(aOwnerID), bsibbKeyless(aKeyless),
      bsibbKeyLength(EntryLengthFor(aIndexEngine->KeyEngine()->KeyLength())),
      bsibbKeysPerContainer(gBulkContainerBytes.load() / bsibbKeyLength) {
  if (bsibbKeysPerContainer == 0) bsibbKeysPerContainer = 1;
}

TzvBstarIndexBulkBuilder::~TzvBstarIndexBulkBuilder() {
  delete bsibbTreeBuilder;
  FreeHead(bsibbDefaultHead);
}

void TzvBstarIndexBulkBuilder::FreeHead(TzvStaticKeyBstarTreeIndexBulkBuilderHead& aHead) noexcept {
  while (aHead.bsibbhCurrentContainer != nullptr) {
    TzvKeyContainer* c = aHead.bsibbhCurrentContainer;
    aHead.bsibbhCurrentContainer = c->kcNext;
    delete c;
  }
  aHead.bsibbhContainerCount = 0;
}

void TzvBstarIndexBulkBuilder::FreeChain(TChain& aChain) noexcept {
  for (TzvKeyContainer*& c : aChain) {
    delete c;
    c = nullptr;
  }
  aChain.clear();
}

void TzvBstarIndexBulkBuilder::StoreException() noexcept {
  zvBulkStoreException(bbbException, std::current_exception());
}

int32_t TzvBstarIndexBulkBuilder::CompareEntries(const uint8_t* aLeft, const uint8_t* aRight) const {
  if (aLeft == aRight) return 0;
  TzvBaseKeyEngine* keys = bibbKeyEngine;
  const int32_t c = keys->CompareKey(aLeft, aRight);
  if (c != 0) return c;
  return CompareEqualKeyEntries(aLeft, aRight);
}

bool TzvBstarIndexBulkBuilder::ItemsDecideOrder(const TzvKeyCompareShape& aShape) const noexcept {
  const bool numeric = aShape.Form == TzvKeyCompareForm::kcfInt32 || aShape.Form == TzvKeyCompareForm::kcfUInt32 ||
                       aShape.Form == TzvKeyCompareForm::kcfInt64;
  return numeric && aShape.NullOrder != 0 && bibbIndexEngine->Dups() && !bibbIndexEngine->DupsNullOnly();
}

int32_t TzvBstarIndexBulkBuilder::CompareEqualKeyEntries(const uint8_t* aLeft, const uint8_t* aRight) const {
  TzvBaseKeyEngine* keys = bibbKeyEngine;
  const TzvRefNr left = BulkEntryRefNr(aLeft, bsibbKeyLength);
  const TzvRefNr right = BulkEntryRefNr(aRight, bsibbKeyLength);
  bool refuse = !bibbIndexEngine->Dups();
  if (!refuse && bibbIndexEngine->DupsNullOnly()) refuse = !keys->KeyContainsNulls(aLeft) && !keys->KeyContainsNulls(aRight);
  if (!refuse && left == right) refuse = true;
  if (refuse) throw EzvBaseIndexBulkBuilder(bibbIndexEngine->GetKeyError(TzvKeyErrorType::etBulkCreate, aLeft, left));
  return left < right ? -1 : 1;
}

TzvKeyContainer* TzvBstarIndexBulkBuilder::NewContainer(TzvStaticKeyBstarTreeIndexBulkBuilderHead& aHead,
                                                        bool aPreSorted) {
  if (aPreSorted) return new TzvPreSortedKeyContainer(this, &aHead);
  return new TzvKeyContainer(this, &aHead);
}

TzvResult TzvBstarIndexBulkBuilder::InsertKey(const TzvRefNr* aRefNr, const void* aRecord, TzvBaseTransaction*) {
  if (aRefNr == nullptr || aRecord == nullptr) return zvrcInvalidParameter;
  TzvKeyContainer* current = bsibbDefaultHead.bsibbhCurrentContainer;
  if (current == nullptr) {
    current = NewContainer(bsibbDefaultHead, false);
  } else if (current->Full()) {
    current->Finalize();
    current = NewContainer(bsibbDefaultHead, false);
  }
  uint8_t* entry = current->kcCurrentPointer;
  const TzvResult result = bibbKeyEngine->BuildKey(aRecord, entry, *aRefNr, false);
  if (result == zvrcKeyFiltered) return 0;
  if (result != 0) return result;
  std::memcpy(entry + bsibbKeyLength - 8, aRefNr, sizeof(TzvRefNr));
  current->kcCurrentPointer += bsibbKeyLength;
  ++current->kcKeyCount;
  ++bsibbTotalKeyCount;
  return 0;
}

void TzvBstarIndexBulkBuilder::EmitMergedKey(const uint8_t* aEntry, TzvStaticKeyBstarTreeIndexBulkBuilderHead* aOut) {
  if (bsibbTreeBuilder != nullptr && aOut == nullptr) {
    bsibbTreeBuilder->InsertKey(aEntry);
    return;
  }
  TzvKeyContainer* out = aOut->bsibbhCurrentContainer;
  if (out == nullptr || out->Closed()) {
    out = NewContainer(*aOut, true);
  } else if (out->Full()) {
    out->Finalize();
    out = NewContainer(*aOut, true);
  }
  std::memcpy(out->kcCurrentPointer, aEntry, bsibbKeyLength);
  out->kcCurrentPointer += bsibbKeyLength;
  ++out->kcKeyCount;
}

void TzvBstarIndexBulkBuilder::MergeContainerLists(TChain& aA, TChain& aB,
                                                   TzvStaticKeyBstarTreeIndexBulkBuilderHead* aOut) {
  // Reads one chain entry by entry; a container is pinned while it is read and freed once used up.
  struct TReader {
    TChain& Chain;
    size_t Index = 0;
    bool AtEnd() const noexcept { return Index >= Chain.size(); }
    const uint8_t* Current() const noexcept {
      TzvKeyContainer* c = Chain[Index];
      return c->Entry(c->kcReadIndex);
    }
    void Start() {
      while (!AtEnd() && Chain[Index]->kcKeyCount == 0) Drop();
      if (!AtEnd()) Chain[Index]->Pin();
    }
    void Drop() {
      delete Chain[Index];
      Chain[Index] = nullptr;
      ++Index;
    }
    void Advance() {
      TzvKeyContainer* c = Chain[Index];
      if (++c->kcReadIndex < c->kcKeyCount) return;
      Drop();
      Start();
    }
  };
  if (!aA.empty() && !aB.empty()) bsibbMerges.fetch_add(1);
  TReader a{aA};
  TReader b{aB};
  uint32_t sinceCheck = 0;
  const auto emitFrom = [&](TReader& aReader) {
    // A failure elsewhere ends this merge; checked every few entries (the check takes a lock).
    if (++sinceCheck >= 1024) {
      sinceCheck = 0;
      if (Aborted()) BulkSilentAbort();
    }
    EmitMergedKey(aReader.Current(), aOut);
    aReader.Advance();
  };
  try {
    if (Aborted()) BulkSilentAbort();
    a.Start();
    b.Start();
    while (!a.AtEnd() && !b.AtEnd()) {
      if (CompareEntries(a.Current(), b.Current()) > 0)
        emitFrom(b);
      else
        emitFrom(a);
    }
    while (!a.AtEnd()) emitFrom(a);
    while (!b.AtEnd()) emitFrom(b);
    if (aOut != nullptr && aOut->bsibbhCurrentContainer != nullptr && !aOut->bsibbhCurrentContainer->Closed())
      aOut->bsibbhCurrentContainer->Finalize();
  } catch (...) {
    for (size_t i = a.Index; i < aA.size(); ++i) delete aA[i];
    for (size_t i = b.Index; i < aB.size(); ++i) delete aB[i];
    aA.clear();
    aB.clear();
    if (aOut != nullptr) FreeHead(*aOut);
    throw;
  }
  aA.clear();
  aB.clear();
}

TzvResult TzvBstarIndexBulkBuilder::Finalize(TzvBaseTransaction* aTrans) {
  if (bsibbDefaultHead.bsibbhCurrentContainer == nullptr || Aborted()) return 0;
  std::vector<TChain> chains;
  TChain containers;
  try {
    // 1. Close the newest run; take every run out of the head, oldest first, once it is sorted.
    TzvKeyContainer* current = bsibbDefaultHead.bsibbhCurrentContainer;
    if (!current->Closed()) current->Finalize();
    if (bsibbDefaultHead.bsibbhCurrentContainer == nullptr) return 0;
    for (TzvKeyContainer* c = bsibbDefaultHead.bsibbhCurrentContainer; c != nullptr; c = c->kcNext)
      containers.push_back(c);
    if (static_cast<int32_t>(containers.size()) != bsibbDefaultHead.bsibbhContainerCount || containers.empty())
      throw EAssertionFailed(u"key container chain does not match its count");
    std::reverse(containers.begin(), containers.end());
    bsibbDefaultHead.bsibbhCurrentContainer = nullptr;
    bsibbDefaultHead.bsibbhContainerCount = 0;
    for (TzvKeyContainer* c : containers) {
      c->WaitSorted();
      c->kcNext = nullptr;
    }
    if (Aborted()) BulkSilentAbort();

    // 2. By first entry.
    // (Sorted as a copy: a comparison that raises leaves the array that owns the runs intact.)
    {
      TChain sorted = containers;
      std::sort(sorted.begin(), sorted.end(), [this](TzvKeyContainer* a, TzvKeyContainer* b) {
        return CompareEntries(a->kcFirstKey.get(), b->kcFirstKey.get()) < 0;
      });
      containers = sorted;
    }
    // 3. Chains of runs that do not overlap.
    while (!containers.empty()) {
      TChain chain{containers.front()};
      TChain rest;
      for (size_t i = 1; i < containers.size(); ++i) {
        if (CompareEntries(chain.back()->kcLastKey.get(), containers[i]->kcFirstKey.get()) > 0)
          rest.push_back(containers[i]);
        else
          chain.push_back(containers[i]);
      }
      chains.push_back(std::move(chain));
      containers.swap(rest);
    }
    // 4. Longer chains first, equal lengths by first entry.
    {
      std::vector<size_t> order(chains.size());
      std::iota(order.begin(), order.end(), size_t{0});
      std::sort(order.begin(), order.end(), [this, &chains](size_t a, size_t b) {
        if (chains[a].size() != chains[b].size()) return chains[a].size() > chains[b].size();
        return CompareEntries(chains[a].front()->kcFirstKey.get(), chains[b].front()->kcFirstKey.get()) < 0;
      });
      std::vector<TChain> sorted;
      for (size_t i : order) sorted.push_back(std::move(chains[i]));
      chains.swap(sorted);
    }
    // 5. Pair merges in parallel while more than two chains remain.
    while (chains.size() > 2) {
      const size_t n = chains.size();
      const size_t skip = n % 2;
      const size_t pairs = n / 2;
      std::vector<TzvStaticKeyBstarTreeIndexBulkBuilderHead> outputs(pairs);
      std::vector<std::unique_ptr<TzvBulkJob>> tasks;
      for (size_t k = 0; k < pairs; ++k) {
        TChain* left = &chains[2 * k + skip];
        TChain* right = &chains[2 * k + 1 + skip];
        TzvStaticKeyBstarTreeIndexBulkBuilderHead* out = &outputs[k];
        tasks.push_back(std::make_unique<TzvBulkJob>([this, left, right, out] {
          if (Aborted()) {
            FreeChain(*left);
            FreeChain(*right);
            return;
          }
          try {
            MergeContainerLists(*left, *right, out);
          } catch (const EAbort&) {
          } catch (...) {
            StoreException();
          }
        }));
      }
      for (auto& task : tasks) task->Join();
      // The pairs' outputs, oldest first, become their new chains.
      std::vector<TChain> next;
      if (skip != 0) next.push_back(std::move(chains[0]));
      for (size_t k = 0; k < pairs; ++k) {
        TChain merged;
        for (TzvKeyContainer* c = outputs[k].bsibbhCurrentContainer; c != nullptr; c = c->kcNext) merged.push_back(c);
        std::reverse(merged.begin(), merged.end());
        for (TzvKeyContainer* c : merged) c->kcNext = nullptr;
        outputs[k] = {};
        if (!merged.empty()) next.push_back(std::move(merged));
      }
      for (TChain& c : chains) FreeChain(c);
      chains.swap(next);
      if (Aborted()) BulkSilentAbort();
    }
    // 6. The last merge feeds the tree builder.
    bsibbTreeBuilder = new TzvTreeBuilder(this, aTrans);
    TChain empty;
    if (chains.size() == 1)
      MergeContainerLists(chains[0], empty, nullptr);
    else
      MergeContainerLists(chains[0], chains[1], nullptr);
    bsibbTreeBuilder->Finalize();
    delete bsibbTreeBuilder;
    bsibbTreeBuilder = nullptr;
  } catch (const EAbort&) {
    // 7. Another step failed first; its exception is in the slot.
    for (TzvKeyContainer* c : containers) delete c;
    for (TChain& c : chains) FreeChain(c);
    delete bsibbTreeBuilder;
    bsibbTreeBuilder = nullptr;
    return 0;
  } catch (...) {
    for (TzvKeyContainer* c : containers) delete c;
    for (TChain& c : chains) FreeChain(c);
    delete bsibbTreeBuilder;
    bsibbTreeBuilder = nullptr;
    throw;
  }
  return 0;
}

// ---- the engines' builders -----------------------------------------------------------------------------------------

TzvBaseBulkBuilder* TzvStaticKeyBstarTreeIndexEngine::CreateBulkBuilder(TzvBaseTransaction* aTrans,
                                                                        std::exception_ptr* aException) {
  return new TzvStaticKeyBstarTreeIndexBulkBuilder(aTrans, this, aException, *ieLayout, ieOwnerID, false);
}

TzvBaseBulkBuilder* TzvKeylessBstarTreeIndexEngine::CreateBulkBuilder(TzvBaseTransaction* aTrans,
                                                                      std::exception_ptr* aException) {
  return new TzvKeylessBstarTreeIndexBulkBuilder(aTrans, this, aException, *ieLayout, ieOwnerID, true);
}

TzvBaseBulkBuilder* TzvCacheKeylessBstarTreeIndexEngine::CreateBulkBuilder(TzvBaseTransaction* aTrans,
                                                                           std::exception_ptr* aException) {
  return TzvBaseIndexEngine::CreateBulkBuilder(aTrans, aException);
}
