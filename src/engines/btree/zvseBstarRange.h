// The bounds of a key range as the B*-tree walks, record numbers and estimates use them. A bound that follows the
// key order (zvBoundFollowsKeyOrder) is searched for and ends a walk at the first key past it. One that does not (the
// first characters of a collated text field) is neither searched for nor ends a walk: the walk runs to the index's
// edge on that side and tests every entry against it.
#pragma once

#include "zvsdKeyEngine.h"
#include "zvsdKeyEngineComposite.h"

struct TzvBstarRange {
  // aStart and aEnd: nil or unset for an open side.
  TzvBstarRange(TzvBaseKeyEngine* aKeys, const TzvRangeInfo* aStart, const TzvRangeInfo* aEnd) : Keys(aKeys) {
    if (aStart != nullptr && aStart->riValid) (zvBoundFollowsKeyOrder(aKeys, aStart) ? Start : TestStart) = aStart;
    if (aEnd != nullptr && aEnd->riValid) (zvBoundFollowsKeyOrder(aKeys, aEnd) ? End : TestEnd) = aEnd;
  }
  // Some bound is tested on every entry.
  bool Tested() const noexcept { return TestStart != nullptr || TestEnd != nullptr; }
  // aKey lies outside a tested bound (never for the searched ones: the walk keeps to those).
  bool OutsideTested(const void* aKey) const {
    return zvKeyBeforeRangeStart(Keys, TestStart, aKey) || zvKeyBeyondRangeEnd(Keys, TestEnd, aKey);
  }

  TzvBaseKeyEngine* Keys;
  // The bounds searched for (nil: open, or tested).
  const TzvRangeInfo* Start = nullptr;
  const TzvRangeInfo* End = nullptr;
  // The bounds tested on every entry.
  const TzvRangeInfo* TestStart = nullptr;
  const TzvRangeInfo* TestEnd = nullptr;
};
