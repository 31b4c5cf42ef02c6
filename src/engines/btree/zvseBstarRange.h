// The bounds of a key range as the B*-tree walks, record numbers and estimates use them. A bound that follows the
// key order (zvBoundFollowsKeyOrder) is searched for and ends a walk at the first key past it. One that does not (the
// first characters of a collated text field) is neither searched for nor ends a walk: every entry is tested against
// it. In its place the walk keeps to the key fields the bound compares whole before the cut one (an equality prefix
// such as g = 1 of g = 1 AND name LIKE 'ab%'), which do follow the key order and hold every key inside the bound;
// without such fields it runs to the index's edge on that side.
#pragma once

#include "zvsdKeyEngine.h"
#include "zvsdKeyEngineComposite.h"

class TzvBstarRange {
public:
  // aStart and aEnd: nil or unset for an open side.
  TzvBstarRange(TzvBaseKeyEngine* aKeys, const TzvRangeInfo* aStart, const TzvRangeInfo* aEnd) : Keys(aKeys) {
    Start = Split(aStart, TestStart, fCoarseStart);
    End = Split(aEnd, TestEnd, fCoarseEnd);
  }
  // Start and End may point into the object.
  TzvBstarRange(const TzvBstarRange&) = delete;
  TzvBstarRange& operator=(const TzvBstarRange&) = delete;

  // Some bound is tested on every entry.
  bool Tested() const noexcept { return TestStart != nullptr || TestEnd != nullptr; }
  // aKey lies outside a tested bound (never for the searched ones: the walk keeps to those).
  bool OutsideTested(const void* aKey) const {
    return zvKeyBeforeRangeStart(Keys, TestStart, aKey) || zvKeyBeyondRangeEnd(Keys, TestEnd, aKey);
  }

  TzvBaseKeyEngine* Keys;
  // The bounds searched for (nil: open).
  const TzvRangeInfo* Start = nullptr;
  const TzvRangeInfo* End = nullptr;
  // The bounds tested on every entry.
  const TzvRangeInfo* TestStart = nullptr;
  const TzvRangeInfo* TestEnd = nullptr;

private:
  // The searched form of aBound; a bound out of key order goes to aTested and is searched by its whole fields.
  const TzvRangeInfo* Split(const TzvRangeInfo* aBound, const TzvRangeInfo*& aTested, TzvRangeInfo& aCoarse) {
    if (aBound == nullptr || !aBound->riValid) return nullptr;
    int32_t whole = 0;
    if (zvBoundFollowsKeyOrder(Keys, aBound, &whole)) return aBound;
    aTested = aBound;
    if (whole <= 0) return nullptr;
    aCoarse = {aBound->riKey, whole, 0, false, true};
    return &aCoarse;
  }

  TzvRangeInfo fCoarseStart;
  TzvRangeInfo fCoarseEnd;
};
