// Record numbers and range estimates of a B*-tree index, written once for the static-key and the keyless engines:
// RecNoGet counts the entries from the range's first one to the path's, RecNoSet steps that many from the range's
// first, EstimateRecordCount reckons the entries between the range's ends from their descents. All of them work on
// the leaf chain through the step core (zvseBstarStep.h) and the estimate through zvseBstarEstimate.h.
//
// An engine hands in an adapter that says what differs between the engines:
//   using TPath = ...;                                        the engine's path class
//   TzvBaseIndexEngine& Engine;                               the engine
//   TPath* OwnPath(TzvBaseIndexPath*, const char16_t* aOp)    the engine's own path; raises when it is none
//   void PrepareFilters(TzvBaseFilterEngine*& aFilter, TzvBaseFilterEngine*& aKeyFilter, const char16_t* aOp)
//                                                             drops inactive filters and the key filter's time-out
//   auto Scope(TPath*, TzvBaseTransaction*)                   an object held while the path's keys are in use
//   bool LocateBound(TzvBaseTransaction*, TPath*, const TzvRangeInfo&, bool aStart, TzvBaseFilterEngine* aKeyFilter)
//   TzvBstarIndexFile File()                                  the index file of the node readers
//   bool MayScatter()                                         some bound can leave the key order (zvseBstarRange.h)
//   const TzvBstarLayout& Layout()
//   bool Passes(TzvBaseTransaction*, TPath*, const uint8_t* aLeaf, int32_t aSlot, TzvBaseFilterEngine* aFilter,
//               TzvBaseFilterEngine* aKeyFilter)              the entry passes the filters (with a record read)
//   const void* EntryKey(TPath*, const uint8_t* aLeaf, int32_t aSlot)
//                                                             the key of an entry, valid until the next call
//   void SetPath(TPath*, const TzvBstarPosition&, const uint8_t* aLeaf)
//   int32_t BuildSteps(TzvBstarBlockReader&, TPath*, TzvBstarStep (&)[zvcMaxBstarDepth])
//                                                             the descent to the path's entry, for the estimate
//
// A bound that does not follow the key order (zvseBstarRange.h) is searched only by the key fields it compares whole
// (the index's edge without any): record numbers count from there and pass over the entries outside the bound, and
// the estimate reckons the entries between the searched forms (those a read of the range passes over, never fewer
// than the range holds but for the estimate's own rounding).
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "zvsdKeyEngine.h"
#include "zvseBstarBlockStore.h"
#include "zvseBstarEstimate.h"
#include "zvseBstarRange.h"
#include "zvseBstarStep.h"
#include "zvsrIndexEngine.h"
#include "zvsrRequestDeadline.h"

namespace zvBstarRecNoDetail {

struct TFree {
  void operator()(TzvObject* aObject) const { aObject->Free(); }
};
using THeader = std::unique_ptr<TzvBaseIndexHeaderAccess, TFree>;
using TPathHolder = std::unique_ptr<TzvBaseIndexPath, TFree>;

// Checked before a step moves on to the next leaf: a long count gives up at the request's deadline.
struct TDeadline {
  void operator()() const { zvCheckRemainingTime(); }
};

inline const TzvRangeInfo* Given(const TzvRangeInfo* aBound) noexcept {
  return aBound != nullptr && aBound->riValid ? aBound : nullptr;
}

// Whether an entry counts: inside the tested bounds and passing the filters.
template <class TAdapter, class TPath>
bool Counts(TAdapter& aA, const TzvBstarRange& aRange, TzvBaseTransaction* aTrans, TPath* aPath, const uint8_t* aLeaf,
            int32_t aSlot, TzvBaseFilterEngine* aFilter, TzvBaseFilterEngine* aKeyFilter) {
  if (aRange.Tested() && aRange.OutsideTested(aA.EntryKey(aPath, aLeaf, aSlot))) return false;
  return aA.Passes(aTrans, aPath, aLeaf, aSlot, aFilter, aKeyFilter);
}

} // namespace zvBstarRecNoDetail

// The record number of the path's entry in the range, counted from the range's first entry in the direction
// (1: the first). Errors of the path's state and a path outside the range are answered, not raised.
template <class TAdapter>
TzvResult zvBstarRecNoGet(TAdapter& aA, TzvBaseTransaction* aTrans, TzvBaseIndexPath* aPath,
                          const TzvRangeInfo* aRangeStart, const TzvRangeInfo* aRangeEnd, TzvBaseFilterEngine* aFilter,
                          TzvBaseFilterEngine* aKeyFilter, uint32_t& aRecNo, bool aFlipOrder) {
  using P = TzvIndexPathPosition;
  using TPath = typename TAdapter::TPath;
  namespace D = zvBstarRecNoDetail;
  const bool forward = !aFlipOrder;
  aRecNo = 0;
  TPath* path = aA.OwnPath(aPath, u"RecNoGet");
  aA.PrepareFilters(aFilter, aKeyFilter, u"RecNoGet");
  aRangeStart = D::Given(aRangeStart);
  aRangeEnd = D::Given(aRangeEnd);
  [[maybe_unused]] const auto scope = aA.Scope(path, aTrans);
  aA.Engine.ValidateIndexPath(aTrans, path);
  TzvBaseKeyEngine* keys = aA.Engine.KeyEngine();
  TzvResult answer = path->CheckCurrentState();
  if (answer == 0 && !path->KeyValid) answer = zvrcNoCurrentRecord;
  if (answer == 0 && zvKeyBeforeRangeStart(keys, aRangeStart, path->Key)) answer = zvrcBeginningOfTable;
  if (answer == 0 && zvKeyBeyondRangeEnd(keys, aRangeEnd, path->Key)) answer = zvrcEndOfTable;
  if (answer != 0) return answer;

  // Counting starts at the range's first entry in the direction (at the searched form of a tested bound).
  const TzvBstarRange range(keys, aA.MayScatter(), aRangeStart, aRangeEnd);
  const TzvRangeInfo* near = forward ? range.Start : range.End;
  D::TPathHolder temporary(aA.Engine.CreateIndexPath());
  auto* from = static_cast<TPath*>(temporary.get());
  if (forward)
    from->SetToBof();
  else
    from->SetToEof();
  if (near != nullptr) {
    const bool found = aA.LocateBound(aTrans, from, *near, forward, aKeyFilter);
    if (!found || !from->IsOnKey()) return forward ? zvrcEndOfTable : zvrcBeginningOfTable;
    from->Position = forward ? P::ippOnCrackBefore : P::ippOnCrackAfter;
  }

  D::THeader header(aA.Engine.CreateIndexHeaderAccess(aTrans, false, false, 0, 0));
  TzvBstarBlockReader reader(aA.File(), aTrans, zvBstarRoot(header.get()));
  const TzvBstarLayout& layout = aA.Layout();
  TzvBstarPosition pos{from->Position, from->Page, from->Item};
  const TzvBstarPosition target{P::ippOnKey, path->Page, path->Item};
  if (aFilter == nullptr && aKeyFilter == nullptr && !range.Tested()) {
    aRecNo = forward ? zvBstarAdvance<true>(reader, layout, pos, UINT32_MAX, &target, D::TDeadline())
                     : zvBstarAdvance<false>(reader, layout, pos, UINT32_MAX, &target, D::TDeadline());
    return 0;
  }
  uint32_t count = 0;
  const auto visit = [&](const uint8_t* aLeaf, int32_t aSlot) {
    if (D::Counts(aA, range, aTrans, path, aLeaf, aSlot, aFilter, aKeyFilter)) ++count;
    return pos.Page == target.Page && aSlot == target.Item ? TzvStepVerdict::svAccept : TzvStepVerdict::svReject;
  };
  if (forward)
    zvBstarStep<true>(reader, layout, pos, visit, D::TDeadline());
  else
    zvBstarStep<false>(reader, layout, pos, visit, D::TDeadline());
  aRecNo = count;
  return 0;
}

// Puts the path on the aRecNo-th entry of the range in the direction. Record number 0 leaves it before the range's
// first entry; a number past the range's last entry leaves it past the end, answered as the end of the table. A
// raising step leaves the path before the range.
template <class TAdapter>
TzvResult zvBstarRecNoSet(TAdapter& aA, TzvBaseTransaction* aTrans, uint32_t aRecNo, TzvBaseIndexPath* aPath,
                          const TzvRangeInfo* aRangeStart, const TzvRangeInfo* aRangeEnd, TzvBaseFilterEngine* aFilter,
                          TzvBaseFilterEngine* aKeyFilter, bool aFlipOrder) {
  using P = TzvIndexPathPosition;
  using TPath = typename TAdapter::TPath;
  namespace D = zvBstarRecNoDetail;
  const bool forward = !aFlipOrder;
  TPath* path = aA.OwnPath(aPath, u"RecNoSet");
  const auto before = [&]() {
    if (forward)
      path->SetToBof();
    else
      path->SetToEof();
    return forward ? zvrcBeginningOfTable : zvrcEndOfTable;
  };
  const auto past = [&]() {
    if (forward)
      path->SetToEof();
    else
      path->SetToBof();
    return forward ? zvrcEndOfTable : zvrcBeginningOfTable;
  };
  if (aRecNo == 0) return before();
  aA.PrepareFilters(aFilter, aKeyFilter, u"RecNoSet");
  aRangeStart = D::Given(aRangeStart);
  aRangeEnd = D::Given(aRangeEnd);
  [[maybe_unused]] const auto scope = aA.Scope(path, aTrans);
  TzvBaseKeyEngine* keys = aA.Engine.KeyEngine();
  try {
    {
      D::THeader header(aA.Engine.CreateIndexHeaderAccess(aTrans, false, false, 0, 0));
      if (zvBstarRoot(header.get()) < 0) return past();
    }
    const TzvBstarRange range(keys, aA.MayScatter(), aRangeStart, aRangeEnd);
    const TzvRangeInfo* near = forward ? range.Start : range.End;
    const TzvRangeInfo* far = forward ? range.End : range.Start;
    // The far bound marks the last entry that may be reached.
    bool hasMarker = false;
    TzvBstarPosition marker;
    if (far != nullptr) {
      before();
      const bool found = aA.LocateBound(aTrans, path, *far, !forward, aKeyFilter);
      if (!found || !path->IsOnKey()) return past();
      hasMarker = true;
      marker = {P::ippOnKey, path->Page, path->Item};
    }
    before();
    if (near != nullptr) {
      const bool found = aA.LocateBound(aTrans, path, *near, forward, aKeyFilter);
      if (!found || !path->IsOnKey()) return past();
      // Past the searched far bound: the range is empty (a tested bound may still take in a later entry).
      if (hasMarker && (forward ? zvKeyBeyondRangeEnd(keys, range.End, path->Key)
                                : zvKeyBeforeRangeStart(keys, range.Start, path->Key)))
        return past();
      path->Position = forward ? P::ippOnCrackBefore : P::ippOnCrackAfter;
    }

    D::THeader header(aA.Engine.CreateIndexHeaderAccess(aTrans, false, false, 0, 0));
    TzvBstarBlockReader reader(aA.File(), aTrans, zvBstarRoot(header.get()));
    const TzvBstarLayout& layout = aA.Layout();
    TzvBstarPosition pos{path->Position, path->Page, path->Item};
    const TzvBstarPosition* last = hasMarker ? &marker : nullptr;
    bool reached;
    if (aFilter == nullptr && aKeyFilter == nullptr && !range.Tested()) {
      const uint32_t passed = forward ? zvBstarAdvance<true>(reader, layout, pos, aRecNo, last, D::TDeadline())
                                      : zvBstarAdvance<false>(reader, layout, pos, aRecNo, last, D::TDeadline());
      reached = passed == aRecNo && pos.Position == P::ippOnKey;
    } else {
      uint32_t left = aRecNo;
      const auto visit = [&](const uint8_t* aLeaf, int32_t aSlot) {
        if (D::Counts(aA, range, aTrans, path, aLeaf, aSlot, aFilter, aKeyFilter) && --left == 0)
          return TzvStepVerdict::svAccept;
        const bool atMarker = hasMarker && pos.Page == marker.Page && aSlot == marker.Item;
        return atMarker ? TzvStepVerdict::svAccept : TzvStepVerdict::svReject;
      };
      if (forward)
        zvBstarStep<true>(reader, layout, pos, visit, D::TDeadline());
      else
        zvBstarStep<false>(reader, layout, pos, visit, D::TDeadline());
      reached = left == 0 && pos.Position == P::ippOnKey;
    }
    if (!reached) return past();
    aA.SetPath(path, pos, reader.Get(pos.Page));
    return path->CheckCurrentState();
  } catch (...) {
    before();
    throw;
  }
}

// The estimated number of entries in the range: exact when both ends lie in one leaf, else reckoned from the two
// descents and the index's key and node counts. 0 for an empty or inverted range.
template <class TAdapter>
TzvResult zvBstarEstimateRecordCount(TAdapter& aA, TzvBaseTransaction* aTrans, const TzvRangeInfo* aRangeStart,
                                     const TzvRangeInfo* aRangeEnd, uint32_t& aRecordCount, bool aFlipOrder) {
  using A = TzvSearchKeyAction;
  using TPath = typename TAdapter::TPath;
  namespace D = zvBstarRecNoDetail;
  TzvBaseIndexEngine& engine = aA.Engine;
  aRecordCount = 0;
  if (aFlipOrder) std::swap(aRangeStart, aRangeEnd);
  // A bound the tree cannot search for leaves its side open.
  const TzvBstarRange range(engine.KeyEngine(), aA.MayScatter(), aRangeStart, aRangeEnd);
  aRangeStart = range.Start;
  aRangeEnd = range.End;
  D::TPathHolder startPath(engine.CreateIndexPath()), endPath(engine.CreateIndexPath());
  auto* s = static_cast<TPath*>(startPath.get());
  auto* e = static_cast<TPath*>(endPath.get());
  [[maybe_unused]] const auto startScope = aA.Scope(s, aTrans);
  [[maybe_unused]] const auto endScope = aA.Scope(e, aTrans);
  // A bound leaves its path on the first (last) entry of the range; an open side takes the first (last) entry.
  if (aRangeStart == nullptr) {
    s->SetToBof();
    engine.NextKey(aTrans, s, nullptr);
  } else if (!engine.FindKey(aTrans, aRangeStart->riKey, aRangeStart->riFieldCount, aRangeStart->riPartitial, 0, s,
                             aRangeStart->riExclusive ? A::skaGreater : A::skaGreaterEqual, nullptr)) {
    s->SetToEof();
  }
  if (!s->IsOnKey()) return 0;
  if (aRangeEnd == nullptr) {
    e->SetToEof();
    engine.PrevKey(aTrans, e, nullptr);
  } else if (!engine.FindKey(aTrans, aRangeEnd->riKey, aRangeEnd->riFieldCount, aRangeEnd->riPartitial, 0, e,
                             aRangeEnd->riExclusive ? A::skaSmaller : A::skaSmallerEqual, nullptr)) {
    e->SetToBof();
  }
  if (!e->IsOnKey()) return 0;
  if (s->Page == e->Page) {
    aRecordCount = e->Item >= s->Item ? static_cast<uint32_t>(e->Item - s->Item + 1) : 0;
    return 0;
  }
  const int32_t order = engine.KeyEngine()->CompareKey(s->Key, e->Key, 0, 0);
  if (order > 0 || (order == 0 && s->RefNr > e->RefNr)) return 0;

  D::THeader header(engine.CreateIndexHeaderAccess(aTrans, false, false, 0, 0));
  TzvBstarBlockReader reader(aA.File(), aTrans, zvBstarRoot(header.get()));
  TzvBstarStep startSteps[zvcMaxBstarDepth], endSteps[zvcMaxBstarDepth];
  const int32_t depth = aA.BuildSteps(reader, s, startSteps);
  if (aA.BuildSteps(reader, e, endSteps) != depth) return 0;
  const TzvBstarLayout& layout = aA.Layout();
  aRecordCount = zvBstarEstimate(startSteps, endSteps, depth, header->GetIndexKeyCount(), header->GetIndexPageCount(),
                                 layout.MaxLeaf, layout.MaxInternal);
  return 0;
}
