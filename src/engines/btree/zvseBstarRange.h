// The bounds of a key range as the B*-tree walks, record numbers and estimates use them. A bound that follows the
// key order (zvBoundFollowsKeyOrder) is searched for and ends a walk at the first key past it. One that does not (the
// first characters of a collated text field) is neither searched for nor ends a walk: every entry is tested against
// it. In its place the walk keeps to the key fields the bound compares whole before the cut one (an equality prefix
// such as g = 1 of g = 1 AND name LIKE 'ab%'), which do follow the key order and hold every key inside the bound;
// without such fields it runs to the index's edge on that side.
#pragma once

#include "zvsdFilterEngine.h"
#include "zvsdKeyEngine.h"
#include "zvsdKeyEngineComposite.h"
#include "zvsrIndexEngine.h"

class TzvBstarRange {
public:
  // aStart and aEnd: nil or unset for an open side. Without aMayScatter (zvKeyOrderMayScatterParts of the index's
  // keys) every bound follows the key order and is taken as it is.
  TzvBstarRange(TzvBaseKeyEngine* aKeys, bool aMayScatter, const TzvRangeInfo* aStart, const TzvRangeInfo* aEnd)
      : Keys(aKeys), fMayScatter(aMayScatter) {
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
    if (!fMayScatter || zvBoundFollowsKeyOrder(Keys, aBound, &whole)) return aBound;
    aTested = aBound;
    if (whole <= 0) return nullptr;
    aCoarse = {aBound->riKey, whole, 0, false, true};
    return &aCoarse;
  }

  bool fMayScatter;
  TzvRangeInfo fCoarseStart;
  TzvRangeInfo fCoarseEnd;
};

// Whether a search for a key equal to aKey (compared with aFieldCount and aPartialLen) looks for entries that lie
// scattered: an equal action on the first characters of a collated text field. Its first, last or any entry is then
// found by a walk (zvBstarFindScattered) instead of by the tree's search.
inline bool zvBstarSearchesScattered(TzvBaseKeyEngine* aKeys, const void* aKey, int32_t aFieldCount,
                                     int32_t aPartialLen, TzvSearchKeyAction aAction) {
  using A = TzvSearchKeyAction;
  if (aPartialLen <= 0 || (aAction != A::skaEqualFirst && aAction != A::skaEqualLast && aAction != A::skaAnyEqual))
    return false;
  const TzvRangeInfo bound{const_cast<PzvKeyBuffer>(static_cast<const uint8_t*>(aKey)), aFieldCount, aPartialLen,
                           false, true};
  return !zvBoundFollowsKeyOrder(aKeys, &bound);
}

// Puts aPath on the first (aLast: the last) entry equal to aKey that passes aKeyFilter, through aEngine's walk over
// the range of that key alone; false (the path at the walk's end) when there is none. The key is copied first (it
// may be the path's own), and the key filter's time-out check, which a walk drops, is kept.
inline bool zvBstarFindScattered(TzvBaseIndexEngine& aEngine, TzvBaseTransaction* aTrans, const void* aKey,
                                 int32_t aFieldCount, int32_t aPartialLen, TzvBaseIndexPath* aPath, bool aLast,
                                 TzvBaseFilterEngine* aKeyFilter) {
  TzvBaseKeyEngine* keys = aEngine.KeyEngine();
  struct TKey {
    TzvBaseKeyEngine* Keys;
    PzvKeyBuffer Buffer;
    ~TKey() { Keys->FreeKey(Buffer); }
  } key{keys, keys->AllocKey()};
  keys->CopyKey(aKey, key.Buffer);
  const TzvRangeInfo bound{key.Buffer, aFieldCount, aPartialLen, false, true};
  bool found = false;
  const TzvKeyIterator first = [&found](void*, TzvRefNr, PzvKeyBuffer) {
    found = true;
    return TzvKeyIteratorResult::kirStop;
  };
  const TzvFilterCheckTimeOut timeOut = aKeyFilter != nullptr ? aKeyFilter->kfCheckTimeOut : TzvFilterCheckTimeOut();
  struct TRestore {
    TzvBaseFilterEngine* Filter;
    const TzvFilterCheckTimeOut& TimeOut;
    ~TRestore() {
      if (Filter != nullptr) Filter->kfCheckTimeOut = TimeOut;
    }
  } restore{aKeyFilter, timeOut};
  if (aLast)
    aEngine.IterateBackward(aTrans, aPath, nullptr, first, nullptr, nullptr, &bound, &bound, nullptr, aKeyFilter,
                            false);
  else
    aEngine.Iterate(aTrans, aPath, nullptr, first, nullptr, nullptr, &bound, &bound, nullptr, aKeyFilter, false);
  return found && aPath->IsOnKey();
}
