// Positioning by key in a B*-tree, written once for every B*-tree engine: descent, the leaf search, walks over runs
// of equal entries and the final steps of the eleven search actions. Generic over the node reader (zvseBstarStep.h;
// getting the node it already holds hands it out again), the key source (bound to the search's field count and
// partial length) and the entry filter.
//
// Found `skaAnyGreater` ends on the first entry greater than the key (or EOF) and found `skaAnySmaller` on the last
// smaller one (or BOF), both answering True; a filter never lets a greater or smaller action end on a rejected entry.
#pragma once

#include <type_traits>

#include "zvseBstarStep.h"

struct TzvBstarSearchOptions {
  TzvSearchKeyAction Action = TzvSearchKeyAction::skaEqualFirst;
  // Entries are made unique by RefNr and the search names one entry (RefNr not 0, whole key).
  bool ExactWithRefNr = false;
  // Equal entries can be several: duplicates allowed, or a partial key (field count or partial length).
  bool Several = false;
  TzvRefNr RefNr = 0;
  // A leaf the caller has shown to hold the answer's place (the static-key engine's leaf hint): the search starts
  // there instead of descending from the root. -1: from the root.
  int64_t FromLeaf = -1;
  // With FromLeaf: the caller has shown the key to lie above every entry of that leaf (the last one of the chain),
  // so the leaf is not searched.
  bool FromLeafBeyondLast = false;
};

struct TzvBstarSearchResult {
  bool Answer = false;
  TzvBstarPosition Pos;
  // The leaf the descent ended on, before any step along the chain, with its change counter and LSN as read.
  TzvBlockNumber Leaf = 0;
  int64_t LeafCounter = 0;
  TzvLSN LeafLSN = 0;
};

namespace zvBstarSearchDetail {

inline bool IsForward(TzvSearchKeyAction aAction) noexcept {
  switch (aAction) {
  case TzvSearchKeyAction::skaGreaterEqual:
  case TzvSearchKeyAction::skaGreater:
  case TzvSearchKeyAction::skaAnyGreaterEqual:
  case TzvSearchKeyAction::skaAnyGreater:
    return true;
  default:
    return false;
  }
}
inline bool IsBackward(TzvSearchKeyAction aAction) noexcept {
  switch (aAction) {
  case TzvSearchKeyAction::skaSmallerEqual:
  case TzvSearchKeyAction::skaSmaller:
  case TzvSearchKeyAction::skaAnySmallerEqual:
  case TzvSearchKeyAction::skaAnySmaller:
    return true;
  default:
    return false;
  }
}

} // namespace zvBstarSearchDetail

template <class TReader, class TSource, class TFilter>
TzvBstarSearchResult zvBstarSearchKey(TReader& aReader, const TzvBstarLayout& aLayout, const TSource& aSource,
                                      const TzvBstarSearchOptions& aOptions, const TFilter& aFilter) {
  using A = TzvSearchKeyAction;
  namespace d = zvBstarSearchDetail;
  TzvBstarSearchResult result;
  const A action = aOptions.Action;
  if (aReader.Root() < 0) return result;
  // A key above every entry of the chain's last leaf (a probe past the index's end: most probes of a correlated
  // query whose outer keys outrun the inner ones) has no entry after it: a forward action ends at EOF, answering
  // True as the step off the chain's end below does. Told without the leaf's search and the step; the leaf itself
  // shows that it still ends the chain. A filter has nothing to pass over.
  if constexpr (std::is_same_v<TFilter, TzvAcceptAll>) {
    if (aOptions.FromLeaf >= 0 && aOptions.FromLeafBeyondLast && d::IsForward(action)) {
      const auto leaf = static_cast<TzvBlockNumber>(aOptions.FromLeaf);
      const uint8_t* node = aReader.Get(leaf);
      if (zvIsLeafNode(node) && zvIbhKeyCount(node) > 0 && zvIbhNextLeaf(node) < 0) {
        result.Leaf = leaf;
        result.LeafCounter = zvIbhChangeCounter(node);
        result.LeafLSN = zvBlockLSN(node);
        result.Pos = {TzvIndexPathPosition::ippEof, 0, 0};
        result.Answer = true;
        return result;
      }
    }
  }

  TzvNodeSearchMode mode = TzvNodeSearchMode::nsmExact;
  if (aOptions.ExactWithRefNr)
    mode = TzvNodeSearchMode::nsmWithRefNr;
  else if (aOptions.Several)
    // A strict bound starts from the edge of the run it passes: the first entry greater than a run of equal keys
    // follows its last one, the last smaller entry comes before its first one (one step instead of a walk over the
    // run).
    mode = action == A::skaGreater   ? TzvNodeSearchMode::nsmLast
           : action == A::skaSmaller ? TzvNodeSearchMode::nsmFirst
           : action < A::skaEqualLast ? TzvNodeSearchMode::nsmFirst
           : action < A::skaAnyEqual  ? TzvNodeSearchMode::nsmLast
                                      : TzvNodeSearchMode::nsmExact;

  // Whole keys of a unique index are strictly increasing in every node: a numeric one is searched from a guess by its
  // value (zvSearchStrictNode), which reads a few keys of a node instead of one per halving. Where no guess can be
  // made, the internal nodes, which the processor's caches hold, are searched without a branch per step; a leaf is
  // seldom held there, and the binary search's speculation runs ahead of its misses.
  const bool unique = mode == TzvNodeSearchMode::nsmExact && !aOptions.Several;
  const auto searchInternal = [&](const uint8_t* aNode) {
    if constexpr (zvIsBranchFreeKeySource<TSource>)
      if (unique)
        return zvSearchStrictNode<false, true>(zvInternalSlots(aNode, aLayout), 0, zvIbhKeyCount(aNode), aSource, 0);
    return zvSearchInternal(aNode, aLayout, mode, aSource, aOptions.RefNr);
  };
  // The separators passed on the way down bound the leaf's entries: its search guesses from them before it reads
  // an entry (zvSearchStrictChild).
  TzvChildBounds bounds;
  const auto searchLeaf = [&](const uint8_t* aNode) {
    if constexpr (zvIsBranchFreeKeySource<TSource>)
      if (unique)
        return zvSearchStrictChild(zvLeafSlots(aNode, aLayout), zvIbhFirstSlot(aNode), zvIbhKeyCount(aNode), aSource,
                                   bounds);
    return zvSearchLeaf(aNode, aLayout, mode, aSource, aOptions.RefNr);
  };

  // The last of several equal entries is looked for right of the last separator equal to the key: a separator is
  // the last entry of the subtree left of it, so the run goes on right of it, and the subtree of the first greater
  // separator holds the run's last entry, unless the run ends with the entry just before that subtree (looked at
  // below). Descending left of it found the same entry by walking the rest of the run entry by entry (a prefix
  // range's end: a leaf's worth of key comparisons).
  const bool runLast = mode == TzvNodeSearchMode::nsmLast;
  TzvBlockNumber n = static_cast<TzvBlockNumber>(aOptions.FromLeaf >= 0 ? aOptions.FromLeaf : aReader.Root());
  const uint8_t* node = aReader.Get(n);
  for (int32_t depth = 0; !zvIsLeafNode(node); ++depth) {
    if (depth >= 32) throw ERangeError(u"Index tree deeper than 32 levels");
    const TzvNodeSearchResult r = searchInternal(node);
    if constexpr (zvIsBranchFreeKeySource<TSource>)
      if (unique) zvNarrowChildBounds(bounds, zvInternalSlots(node, aLayout), zvIbhKeyCount(node), r.Slot, aSource);
    n = static_cast<TzvBlockNumber>(zvChildPointer(node, aLayout, r.Slot + (runLast && r.Found ? 1 : 0)));
    node = aReader.Get(n);
  }
  result.Leaf = n;
  result.LeafCounter = zvIbhChangeCounter(node);
  result.LeafLSN = zvBlockLSN(node);
  TzvNodeSearchResult hit = aOptions.FromLeaf >= 0 && aOptions.FromLeafBeyondLast
                                ? TzvNodeSearchResult{false, zvIbhFirstSlot(node) + zvIbhKeyCount(node)}
                                : searchLeaf(node);
  TzvBstarPosition& pos = result.Pos;
  const auto equalHere = [&]() { return aSource.Compare(aReader.Get(pos.Page) + aLayout.LeafKey[pos.Item]) == 0; };
  const auto passes = [&]() { return aFilter(aReader.Get(pos.Page), pos.Item) != TzvStepVerdict::svReject; };
  const int32_t leafFirst = zvIbhFirstSlot(node);
  const int32_t leafCount = zvIbhKeyCount(node);
  if (runLast && !hit.Found && (leafCount == 0 || hit.Slot == leafFirst) && zvIbhPrevLeaf(node) >= 0) {
    // Every entry of this leaf is greater (or it has none): the run, if any, ends with the entry before the leaf.
    pos = {TzvIndexPathPosition::ippOnCrackBefore, n, hit.Slot};
    if (zvBstarStepPrior(aReader, aLayout, pos, TzvAcceptAll()) && equalHere()) {
      n = pos.Page;
      hit = {true, pos.Item};
    }
    node = aReader.Get(n);
  } else if (mode == TzvNodeSearchMode::nsmFirst && !hit.Found && hit.Slot >= leafFirst + leafCount &&
             zvIbhNextLeaf(node) >= 0) {
    // Every entry of this leaf is smaller (or it has none): a separator equal to the key may outlive the entry it
    // named (an emptied leaf keeps it), so the run, if any, starts with the entry after the leaf.
    pos = {TzvIndexPathPosition::ippOnCrackAfter, n, leafFirst + leafCount - 1};
    if (zvBstarStepNext(aReader, aLayout, pos, TzvAcceptAll()) && equalHere()) {
      n = pos.Page;
      hit = {true, pos.Item};
    }
    node = aReader.Get(n);
  }

  if (hit.Found) {
    pos = {TzvIndexPathPosition::ippOnKey, n, hit.Slot};
    const bool anyBeyond = action == A::skaAnyGreater || action == A::skaAnySmaller;
    const bool walk = anyBeyond || action == A::skaGreater || action == A::skaSmaller ||
                      (action < A::skaAnyEqual && aOptions.Several && mode != TzvNodeSearchMode::nsmWithRefNr);
    // The leaf search found the first equal entry of its leaf: with another entry of the leaf before it, that one
    // is smaller and the run starts here. The first entry of the run that passes is the answer, without the step
    // back and its comparison (a probe by key that finds its entries).
    const bool runStartsHere = (action == A::skaEqualFirst || action == A::skaGreaterEqual) &&
                               mode == TzvNodeSearchMode::nsmFirst && hit.Slot > zvIbhFirstSlot(node);
    if (walk && runStartsHere) {
      pos = {TzvIndexPathPosition::ippOnCrackBefore, n, hit.Slot};
      zvBstarStepNext(aReader, aLayout, pos, aFilter);
    } else if (walk) {
      const bool backward = action == A::skaEqualFirst || action == A::skaGreaterEqual || action == A::skaSmaller ||
                            action == A::skaAnySmaller;
      for (;;) {
        const bool moved = backward ? zvBstarStepPrior(aReader, aLayout, pos, TzvAcceptAll())
                                    : zvBstarStepNext(aReader, aLayout, pos, TzvAcceptAll());
        if (!moved || !equalHere()) break;
      }
      if (action == A::skaEqualFirst || action == A::skaGreaterEqual)
        zvBstarStepNext(aReader, aLayout, pos, aFilter);
      else if (action == A::skaEqualLast || action == A::skaSmallerEqual)
        zvBstarStepPrior(aReader, aLayout, pos, aFilter);
      else if (pos.Position == TzvIndexPathPosition::ippOnKey && !passes()) {
        // Beyond the run: the first (last) entry that the filter passes.
        if (backward)
          zvBstarStepPrior(aReader, aLayout, pos, aFilter);
        else
          zvBstarStepNext(aReader, aLayout, pos, aFilter);
      }
    }
  } else {
    const int32_t first = zvIbhFirstSlot(node);
    const int32_t last = first + zvIbhKeyCount(node) - 1;
    if (hit.Slot <= last)
      pos = {TzvIndexPathPosition::ippOnCrackBefore, n, hit.Slot};
    else
      pos = {TzvIndexPathPosition::ippOnCrackAfter, n, last};
    if (d::IsForward(action))
      zvBstarStepNext(aReader, aLayout, pos, aFilter);
    else if (d::IsBackward(action))
      zvBstarStepPrior(aReader, aLayout, pos, aFilter);
  }
  result.Answer =
      pos.Position != TzvIndexPathPosition::ippOnCrackBefore && pos.Position != TzvIndexPathPosition::ippOnCrackAfter;
  const bool equalAction = action == A::skaEqualFirst || action == A::skaEqualLast || action == A::skaAnyEqual;
  // An equal action whose filtered step ran off the end found nothing.
  if (equalAction && pos.Position != TzvIndexPathPosition::ippOnKey) result.Answer = false;
  if (result.Answer && equalAction && !equalHere()) {
    result.Answer = false;
    pos.Position =
        action == A::skaEqualLast ? TzvIndexPathPosition::ippOnCrackAfter : TzvIndexPathPosition::ippOnCrackBefore;
  }
  return result;
}
