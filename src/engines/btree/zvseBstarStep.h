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

// Moves aPos to the next entry that the filter lets stop on; False (aPos at EOF) when there is none. aPos must be
// at BOF, on a crack or on a key. The reader ends holding the leaf of the new position.
template <class TReader, class TFilter>
bool zvBstarStepNext(TReader& aReader, const TzvBstarLayout& aLayout, TzvBstarPosition& aPos, const TFilter& aFilter) {
  const uint8_t* leaf;
  switch (aPos.Position) {
  case TzvIndexPathPosition::ippEof:
    return false;
  case TzvIndexPathPosition::ippBof: {
    if (aReader.Root() < 0) return false;
    TzvBlockNumber n = 0;
    leaf = zvBstarEdgeLeaf(aReader, aLayout, false, n);
    aPos = {TzvIndexPathPosition::ippOnCrackBefore, n, zvIbhFirstSlot(leaf)};
    break;
  }
  case TzvIndexPathPosition::ippOnCrackBefore:
  case TzvIndexPathPosition::ippOnCrackAfter:
  case TzvIndexPathPosition::ippOnKey:
    leaf = aReader.Get(aPos.Page);
    break;
  default:
    throw EAssertionFailed(u"Step from a position that is not set");
  }
  for (;;) {
    const int32_t last = zvIbhFirstSlot(leaf) + zvIbhKeyCount(leaf) - 1;
    if (aPos.Position == TzvIndexPathPosition::ippOnCrackBefore && aPos.Item <= last) {
      // the entry at the crack
    } else if (aPos.Item < last) {
      ++aPos.Item;
    } else {
      const int32_t next = zvIbhNextLeaf(leaf);
      if (next < 0) {
        aPos = {TzvIndexPathPosition::ippEof, 0, 0};
        return false;
      }
      aPos.Page = static_cast<TzvBlockNumber>(next);
      leaf = aReader.Get(aPos.Page);
      aPos.Item = zvIbhFirstSlot(leaf);
      if (zvIbhKeyCount(leaf) == 0) {
        aPos.Position = TzvIndexPathPosition::ippOnCrackAfter;
        aPos.Item = zvIbhFirstSlot(leaf) - 1;
        continue;
      }
    }
    aPos.Position = TzvIndexPathPosition::ippOnKey;
    const TzvStepVerdict verdict = aFilter(leaf, aPos.Item);
    if (verdict != TzvStepVerdict::svReject) return true;
  }
}

// The mirror of zvBstarStepNext: the previous entry, or False with aPos at BOF.
template <class TReader, class TFilter>
bool zvBstarStepPrior(TReader& aReader, const TzvBstarLayout& aLayout, TzvBstarPosition& aPos, const TFilter& aFilter) {
  const uint8_t* leaf;
  switch (aPos.Position) {
  case TzvIndexPathPosition::ippBof:
    return false;
  case TzvIndexPathPosition::ippEof: {
    if (aReader.Root() < 0) return false;
    TzvBlockNumber n = 0;
    leaf = zvBstarEdgeLeaf(aReader, aLayout, true, n);
    aPos = {TzvIndexPathPosition::ippOnCrackAfter, n, zvIbhFirstSlot(leaf) + zvIbhKeyCount(leaf) - 1};
    break;
  }
  case TzvIndexPathPosition::ippOnCrackBefore:
  case TzvIndexPathPosition::ippOnCrackAfter:
  case TzvIndexPathPosition::ippOnKey:
    leaf = aReader.Get(aPos.Page);
    break;
  default:
    throw EAssertionFailed(u"Step from a position that is not set");
  }
  for (;;) {
    const int32_t first = zvIbhFirstSlot(leaf);
    const int32_t last = first + zvIbhKeyCount(leaf) - 1;
    if (aPos.Position == TzvIndexPathPosition::ippOnCrackAfter && aPos.Item >= first && aPos.Item <= last) {
      // the entry at the crack
    } else if (aPos.Item > first && aPos.Item - 1 <= last) {
      --aPos.Item;
    } else {
      const int32_t prev = zvIbhPrevLeaf(leaf);
      if (prev < 0) {
        aPos = {TzvIndexPathPosition::ippBof, 0, 0};
        return false;
      }
      aPos.Page = static_cast<TzvBlockNumber>(prev);
      leaf = aReader.Get(aPos.Page);
      aPos.Item = zvIbhFirstSlot(leaf) + zvIbhKeyCount(leaf) - 1;
      if (zvIbhKeyCount(leaf) == 0) {
        aPos.Position = TzvIndexPathPosition::ippOnCrackBefore;
        aPos.Item = zvIbhFirstSlot(leaf);
        continue;
      }
    }
    aPos.Position = TzvIndexPathPosition::ippOnKey;
    const TzvStepVerdict verdict = aFilter(leaf, aPos.Item);
    if (verdict != TzvStepVerdict::svReject) return true;
  }
}
