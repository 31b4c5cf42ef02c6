// The fast part of making a stored position current again: from the leaf it stood on, read without an owner check
// (a freed or reused block must fall through, not raise), decide whether the position is still current, can be
// relocated inside the same leaf, or needs a full search by key and RefNr.
#pragma once

#include "zvseBstarStep.h"

enum class TzvRevalidation : uint8_t {
  rvCurrent,   // nothing in the leaf moved
  rvRelocated, // the entry is in the same leaf at aPos.Item now
  rvDeleted,   // the entry is gone; aPos is on the crack where it was
  rvFullSearch // the leaf cannot tell: search the tree
};

// aLeaf: the image of aPos.Page, or nil when the transaction cannot see that block. aCounter and aLSN: what the
// position recorded. aKeyValid: the position knows its key (aSource compares it, aRefNr is its RefNr).
template <class TSource>
TzvRevalidation zvBstarRevalidateInLeaf(const uint8_t* aLeaf, const TzvBstarLayout& aLayout, int32_t aIndexNumber,
                                        TzvBstarPosition& aPos, int64_t aCounter, TzvLSN aLSN, bool aKeyValid,
                                        const TSource& aSource, TzvRefNr aRefNr) {
  if (aLeaf == nullptr || !zvIsIndexBlock(aLeaf) || !zvIsLeafNode(aLeaf) || zvIbhIndexNumber(aLeaf) != aIndexNumber)
    return TzvRevalidation::rvFullSearch;
  const int64_t counter = zvIbhChangeCounter(aLeaf);
  if (counter == aCounter && zvBlockLSN(aLeaf) == aLSN) return TzvRevalidation::rvCurrent;
  const uint64_t now = static_cast<uint64_t>(counter);
  const uint64_t then = static_cast<uint64_t>(aCounter);
  if (!aKeyValid || (now >> 32) != (then >> 32) || static_cast<uint32_t>(now) <= static_cast<uint32_t>(then))
    return TzvRevalidation::rvFullSearch;
  // The leaf is file input like any other: its window must fit before it is searched.
  const int32_t first = zvIbhFirstSlot(aLeaf);
  const int32_t count = zvIbhKeyCount(aLeaf);
  if (first + count > aLayout.MaxLeaf) return TzvRevalidation::rvFullSearch;
  const TzvNodeSearchResult r =
      zvSearchLeaf(aLeaf, aLayout, aLayout.AddKeyRefs ? TzvNodeSearchMode::nsmWithRefNr : TzvNodeSearchMode::nsmExact,
                   aSource, aRefNr);
  if (r.Found) {
    aPos.Item = r.Slot;
    return TzvRevalidation::rvRelocated;
  }
  if (r.Slot <= first || r.Slot >= first + count - 1) return TzvRevalidation::rvFullSearch;
  aPos.Item = r.Slot;
  if (aPos.Position == TzvIndexPathPosition::ippOnCrackAfter)
    --aPos.Item;
  else if (aPos.Position == TzvIndexPathPosition::ippOnKey)
    aPos.Position = TzvIndexPathPosition::ippOnCrackBefore;
  return TzvRevalidation::rvDeleted;
}
