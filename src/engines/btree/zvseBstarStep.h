// Positions in a B*-tree and stepping along the leaf chain, written once for every B*-tree engine: generic over the
// node reader and the entry filter.
//
// A node reader provides
//   const uint8_t* Get(TzvBlockNumber)   a verified node, read-only; the node it handed out before is released
//                                        (a reader holds at most one node and releases it when it ends);
//   int64_t Root()                       the root (-1: empty index).
// A filter is called as Filter(aLeaf, aSlot) on the entry the position stands on and answers a
// TzvStepVerdict.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "zvseBstarNode.h"

// A position: the leaf, the absolute slot in it and what the position means there.
struct TzvBstarPosition {
  TzvIndexPathPosition Position = TzvIndexPathPosition::ippUnknown;
  TzvBlockNumber Page = 0;
  int32_t Item = 0;
};

enum class TzvStepVerdict : uint8_t {
  svAccept,    // the entry passes
  svReject,    // the entry is skipped
  svRejectStop // the entry does not pass, but the caller's time-out asks to stop on it
};

// Accepts every entry.
struct TzvAcceptAll {
  TzvStepVerdict operator()(const uint8_t*, int32_t) const noexcept { return TzvStepVerdict::svAccept; }
};

// Called before a step moves on to a neighbouring leaf (walks check the request deadline there).
struct TzvNoLeafHook {
  void operator()() const noexcept {}
};

// Guards one walk along the leaf chain against a damaged file, in which a link back into the chain would turn the
// walk into an endless loop: every leaf entered must continue the key order of the last entry passed (forward, its
// first entry is not below it; backward, its last entry not above it), and one walk enters at most as many leaves as
// the file holds blocks. The checks come from a reader that offers
//   uint32_t LeafChainLimit()                                   the most leaves one walk may enter;
//   int32_t CompareLeafEntries(const uint8_t*, const uint8_t*)  the order of two leaf entries (key, RefNr);
//   void RaiseBrokenLeafChain(TzvBlockNumber)                   the refusal, naming the leaf entered;
// a reader without them (an in-memory store of the core tests) walks unchecked.
template <bool aForward, class TReader>
class TzvBstarLeafChainGuard {
public:
  static constexpr bool cChecked = requires(TReader& r, const uint8_t* p, TzvBlockNumber n) {
    r.LeafChainLimit();
    r.CompareLeafEntries(p, p);
    r.RaiseBrokenLeafChain(n);
  };

  TzvBstarLeafChainGuard(TReader& aReader, const TzvBstarLayout& aLayout) noexcept
      : fReader(aReader), fLayout(aLayout) {}

  // Before the walk leaves aLeaf (still held by the reader) for its neighbour: keeps the entry at the edge it leaves
  // by. An empty leaf keeps the entry of the leaf before it.
  void Leave(const uint8_t* aLeaf) {
    if constexpr (cChecked) {
      const int32_t count = zvIbhKeyCount(aLeaf);
      if (count == 0) return;
      const int32_t slot = aForward ? zvIbhFirstSlot(aLeaf) + count - 1 : zvIbhFirstSlot(aLeaf);
      const uint8_t* entry = aLeaf + fLayout.LeafKey[static_cast<std::size_t>(slot)];
      fEdge.assign(entry, entry + fLayout.LeafPair);
    }
  }

  // After the walk entered leaf aNumber.
  void Enter(const uint8_t* aLeaf, TzvBlockNumber aNumber) {
    if constexpr (cChecked) {
      if (++fEntered > fReader.LeafChainLimit()) fReader.RaiseBrokenLeafChain(aNumber);
      const int32_t count = zvIbhKeyCount(aLeaf);
      if (count == 0 || fEdge.empty()) return;
      const int32_t slot = aForward ? zvIbhFirstSlot(aLeaf) : zvIbhFirstSlot(aLeaf) + count - 1;
      const uint8_t* entry = aLeaf + fLayout.LeafKey[static_cast<std::size_t>(slot)];
      const int32_t c = aForward ? fReader.CompareLeafEntries(fEdge.data(), entry)
                                 : fReader.CompareLeafEntries(entry, fEdge.data());
      if (c > 0) fReader.RaiseBrokenLeafChain(aNumber);
    }
  }

private:
  TReader& fReader;
  const TzvBstarLayout& fLayout;
  uint32_t fEntered = 0;
  std::vector<uint8_t> fEdge;
};

// The first (aLast: the last) leaf of a non-empty tree, following the first (last) pointer of every internal node;
// aNumber receives its block number.
template <class TReader>
const uint8_t* zvBstarEdgeLeaf(TReader& aReader, const TzvBstarLayout& aLayout, bool aLast, TzvBlockNumber& aNumber) {
  aNumber = static_cast<TzvBlockNumber>(aReader.Root());
  const uint8_t* node = aReader.Get(aNumber);
  for (int32_t depth = 0; !zvIsLeafNode(node); ++depth) {
    if (depth >= 32) throw ERangeError(u"Index tree deeper than 32 levels");
    aNumber = static_cast<TzvBlockNumber>(zvChildPointer(node, aLayout, aLast ? zvIbhKeyCount(node) : 0));
    node = aReader.Get(aNumber);
  }
  return node;
}

// Moves aPos to the next (aForward) or previous entry that the filter lets stop on; False when there is none, with
// aPos at EOF (BOF). aPos must be at the end it leaves, on a crack or on a key. The reader ends holding the leaf of
// the new position. A crack before an entry steps onto it forward, a crack after an entry onto it backward.
// A filter that rejects every entry it handles turns the step into a walk; aBeforeLeaf runs before each move to a
// neighbouring leaf.
template <bool aForward, class TReader, class TFilter, class TLeafHook = TzvNoLeafHook>
bool zvBstarStep(TReader& aReader, const TzvBstarLayout& aLayout, TzvBstarPosition& aPos, const TFilter& aFilter,
                 const TLeafHook& aBeforeLeaf = TLeafHook()) {
  using P = TzvIndexPathPosition;
  constexpr P startEnd = aForward ? P::ippBof : P::ippEof;
  constexpr P finalEnd = aForward ? P::ippEof : P::ippBof;
  constexpr P ownCrack = aForward ? P::ippOnCrackBefore : P::ippOnCrackAfter;
  const uint8_t* leaf;
  if (aPos.Position == finalEnd) return false;
  if (aPos.Position == startEnd) {
    if (aReader.Root() < 0) return false;
    TzvBlockNumber n = 0;
    leaf = zvBstarEdgeLeaf(aReader, aLayout, !aForward, n);
    aPos = {ownCrack, n, aForward ? zvIbhFirstSlot(leaf) : zvIbhFirstSlot(leaf) + zvIbhKeyCount(leaf) - 1};
  } else if (aPos.Position == P::ippOnCrackBefore || aPos.Position == P::ippOnCrackAfter ||
             aPos.Position == P::ippOnKey) {
    leaf = aReader.Get(aPos.Page);
  } else {
    throw EAssertionFailed(u"Step from a position that is not set");
  }
  TzvBstarLeafChainGuard<aForward, TReader> chain(aReader, aLayout);
  for (;;) {
    const int32_t first = zvIbhFirstSlot(leaf);
    const int32_t last = first + zvIbhKeyCount(leaf) - 1;
    if (aPos.Position == ownCrack && aPos.Item >= first && aPos.Item <= last) {
      // the entry at the crack
    } else if (aForward ? aPos.Item < last : (aPos.Item > first && aPos.Item - 1 <= last)) {
      aPos.Item += aForward ? 1 : -1;
    } else {
      const int32_t neighbour = aForward ? zvIbhNextLeaf(leaf) : zvIbhPrevLeaf(leaf);
      if (neighbour < 0) {
        aPos = {finalEnd, 0, 0};
        return false;
      }
      aBeforeLeaf();
      chain.Leave(leaf);
      aPos.Page = static_cast<TzvBlockNumber>(neighbour);
      leaf = aReader.Get(aPos.Page);
      chain.Enter(leaf, aPos.Page);
      if (zvIbhKeyCount(leaf) == 0) {
        // An empty leaf: pass over it.
        aPos.Position = aForward ? P::ippOnCrackAfter : P::ippOnCrackBefore;
        aPos.Item = zvIbhFirstSlot(leaf);
        continue;
      }
      aPos.Item = aForward ? zvIbhFirstSlot(leaf) : zvIbhFirstSlot(leaf) + zvIbhKeyCount(leaf) - 1;
    }
    aPos.Position = P::ippOnKey;
    if (aFilter(leaf, aPos.Item) != TzvStepVerdict::svReject) return true;
  }
}

// Counts entries leaf by leaf instead of entry by entry: passes up to aCount entries from aPos in the direction,
// starting with the entry at a crack before (forward) or after (backward) it, or at the end the walk leaves. With
// aLimit the walk also ends on the entry aLimit names. Answers the number of entries passed; aPos ends on the last
// of them, or at EOF (BOF) when the chain ran out first. aBeforeLeaf runs before each move to a neighbouring leaf.
template <bool aForward, class TReader, class TLeafHook>
uint32_t zvBstarAdvance(TReader& aReader, const TzvBstarLayout& aLayout, TzvBstarPosition& aPos, uint32_t aCount,
                        const TzvBstarPosition* aLimit, const TLeafHook& aBeforeLeaf) {
  using P = TzvIndexPathPosition;
  if (aCount == 0) return 0;
  const uint8_t* leaf;
  int32_t slot;
  if (aPos.Position == (aForward ? P::ippBof : P::ippEof)) {
    if (aReader.Root() < 0) {
      aPos = {aForward ? P::ippEof : P::ippBof, 0, 0};
      return 0;
    }
    leaf = zvBstarEdgeLeaf(aReader, aLayout, !aForward, aPos.Page);
    slot = aForward ? zvIbhFirstSlot(leaf) : zvIbhFirstSlot(leaf) + zvIbhKeyCount(leaf) - 1;
  } else if (aPos.Position == (aForward ? P::ippOnCrackBefore : P::ippOnCrackAfter)) {
    leaf = aReader.Get(aPos.Page);
    slot = aPos.Item;
  } else {
    throw EAssertionFailed(u"Counting from a position that is not a crack or an end");
  }
  TzvBstarLeafChainGuard<aForward, TReader> chain(aReader, aLayout);
  uint32_t passed = 0;
  for (;;) {
    const int32_t first = zvIbhFirstSlot(leaf);
    const int32_t last = first + zvIbhKeyCount(leaf) - 1;
    if (slot >= first && slot <= last) {
      const int64_t available = aForward ? last - slot + 1 : slot - first + 1;
      int64_t take = std::min<int64_t>(available, static_cast<int64_t>(aCount - passed));
      bool limitReached = false;
      if (aLimit != nullptr && aLimit->Page == aPos.Page) {
        const int64_t distance = aForward ? aLimit->Item - slot + 1 : slot - aLimit->Item + 1;
        if (distance >= 1 && distance <= take) {
          take = distance;
          limitReached = true;
        }
      }
      slot += static_cast<int32_t>(aForward ? take - 1 : 1 - take);
      passed += static_cast<uint32_t>(take);
      aPos.Position = P::ippOnKey;
      aPos.Item = slot;
      if (passed == aCount || limitReached) return passed;
    }
    const int32_t neighbour = aForward ? zvIbhNextLeaf(leaf) : zvIbhPrevLeaf(leaf);
    if (neighbour < 0) {
      aPos = {aForward ? P::ippEof : P::ippBof, 0, 0};
      return passed;
    }
    aBeforeLeaf();
    chain.Leave(leaf);
    aPos.Page = static_cast<TzvBlockNumber>(neighbour);
    leaf = aReader.Get(aPos.Page);
    chain.Enter(leaf, aPos.Page);
    slot = aForward ? zvIbhFirstSlot(leaf) : zvIbhFirstSlot(leaf) + zvIbhKeyCount(leaf) - 1;
  }
}

// Counts the entries from aPos forward (the entry at a crack before it, or the first entry from BOF) up to the last
// one aBeyond does not reject, leaf by leaf: aBeyond(aImage) answers whether a leaf entry's key lies beyond the end;
// the entries it rejects must follow all the entries it accepts in the tree's order (a bound that follows the key
// order). A leaf whose last entry is not beyond counts whole; in the leaf where the end lies, a binary search finds
// it. aPos ends on the leaf the count ended in (Position unchanged). aBeforeLeaf runs before each move to a
// neighbouring leaf.
template <class TReader, class TBeyond, class TLeafHook>
uint64_t zvBstarCountTo(TReader& aReader, const TzvBstarLayout& aLayout, TzvBstarPosition& aPos, const TBeyond& aBeyond,
                        const TLeafHook& aBeforeLeaf) {
  using P = TzvIndexPathPosition;
  const uint8_t* leaf;
  int32_t slot;
  if (aPos.Position == P::ippBof) {
    if (aReader.Root() < 0) return 0;
    leaf = zvBstarEdgeLeaf(aReader, aLayout, false, aPos.Page);
    slot = zvIbhFirstSlot(leaf);
  } else if (aPos.Position == P::ippOnCrackBefore) {
    leaf = aReader.Get(aPos.Page);
    slot = aPos.Item;
  } else {
    throw EAssertionFailed(u"Counting from a position that is not a crack before an entry or BOF");
  }
  const auto image = [&](int32_t aSlot) { return leaf + aLayout.LeafKey[static_cast<std::size_t>(aSlot)]; };
  TzvBstarLeafChainGuard<true, TReader> chain(aReader, aLayout);
  uint64_t counted = 0;
  for (;;) {
    const int32_t first = zvIbhFirstSlot(leaf);
    const int32_t last = first + zvIbhKeyCount(leaf) - 1;
    slot = std::max(slot, first);
    if (slot <= last) {
      if (aBeyond(image(last))) {
        // The first entry beyond the end lies in [slot, last].
        int32_t lo = slot, hi = last;
        while (lo < hi) {
          const int32_t mid = lo + (hi - lo) / 2;
          if (aBeyond(image(mid)))
            hi = mid;
          else
            lo = mid + 1;
        }
        return counted + static_cast<uint64_t>(lo - slot);
      }
      counted += static_cast<uint64_t>(last - slot + 1);
    }
    const int32_t neighbour = zvIbhNextLeaf(leaf);
    if (neighbour < 0) return counted;
    aBeforeLeaf();
    chain.Leave(leaf);
    aPos.Page = static_cast<TzvBlockNumber>(neighbour);
    leaf = aReader.Get(aPos.Page);
    chain.Enter(leaf, aPos.Page);
    slot = zvIbhFirstSlot(leaf);
  }
}

template <class TReader, class TFilter>
bool zvBstarStepNext(TReader& aReader, const TzvBstarLayout& aLayout, TzvBstarPosition& aPos, const TFilter& aFilter) {
  return zvBstarStep<true>(aReader, aLayout, aPos, aFilter);
}
template <class TReader, class TFilter>
bool zvBstarStepPrior(TReader& aReader, const TzvBstarLayout& aLayout, TzvBstarPosition& aPos, const TFilter& aFilter) {
  return zvBstarStep<false>(aReader, aLayout, aPos, aFilter);
}
