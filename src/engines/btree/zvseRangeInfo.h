// A bound of a key range, as the cursors hand it to the index engines' walks, record numbers and estimates.
#pragma once

#include <cstdint>

#include "zvsdKeyEngine.h"
#include "zvsdTypes.h"

struct TzvRangeInfo {
  // A key buffer of the index's key engine.
  PzvKeyBuffer riKey = nullptr;
  // The partial key compared: number of key fields and partial length of the last one (0 and 0: the whole key).
  int32_t riFieldCount = 0;
  int32_t riPartitial = 0;
  // The bound itself lies outside the range.
  bool riExclusive = false;
  // The bound is given; without it that side of the range is open.
  bool riValid = false;
};

// aKey lies before the start bound (a nil or unset bound takes every key in): the bound compares greater with its own
// field count and partial length, or equal when the bound itself is excluded.
inline bool zvKeyBeforeRangeStart(TzvBaseKeyEngine* aKeyEngine, const TzvRangeInfo* aStart, const void* aKey) {
  if (aStart == nullptr || !aStart->riValid) return false;
  const int32_t c = aKeyEngine->CompareKey(aStart->riKey, aKey, aStart->riFieldCount, aStart->riPartitial);
  return c > 0 || (c == 0 && aStart->riExclusive);
}

// aKey lies beyond the end bound (a nil or unset bound takes every key in).
inline bool zvKeyBeyondRangeEnd(TzvBaseKeyEngine* aKeyEngine, const TzvRangeInfo* aEnd, const void* aKey) {
  if (aEnd == nullptr || !aEnd->riValid) return false;
  const int32_t c = aKeyEngine->CompareKey(aEnd->riKey, aKey, aEnd->riFieldCount, aEnd->riPartitial);
  return c < 0 || (c == 0 && aEnd->riExclusive);
}

// Where aKey lies against the range: -1 before the start, 1 beyond the end, 0 inside (also without a key engine).
inline int32_t zvCompareKeyToRange(TzvBaseKeyEngine* aKeyEngine, const TzvRangeInfo& aStart, const TzvRangeInfo& aEnd,
                                   const void* aKey) {
  if (aKeyEngine == nullptr) return 0;
  if (zvKeyBeforeRangeStart(aKeyEngine, &aStart, aKey)) return -1;
  return zvKeyBeyondRangeEnd(aKeyEngine, &aEnd, aKey) ? 1 : 0;
}
