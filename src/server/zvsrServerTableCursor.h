// The table cursor: the engine's cursor over one table (a root table or one of its child tables) through one of its
// indices or through no index (physical record order). Its parts are built in one source file each behind this
// header: zvsrServerTableCursorPosition.cpp holds positioning, ranges, bookmarks and keys.
#pragma once

#include <cstdint>

#include "zvsdKeyEngine.h"
#include "zvsdTypes.h"

class TzvBaseKeyEngine;

// One bound of a cursor's key range. The key is a buffer of the current index's key engine, allocated when the index
// is switched to; a bound that is not valid leaves that side of the range open.
struct TzvRangeInfo {
  PzvKeyBuffer riKey = nullptr;
  int32_t riFieldCount = 0; // key fields compared (0: all)
  int32_t riPartitial = 0;  // partial length of the last compared field, 0 for whole fields
  bool riExclusive = false; // the bound itself lies outside the range
  bool riValid = false;     // the bound is set
};

// Where aKey lies against the range of aStart and aEnd in the order of aKeyEngine: -1 before the start, 1 after the
// end, 0 inside (also without a key engine). A bound compares with its own field count and partial length, so a
// bound of fewer fields or a partial last field takes in every key that agrees with it on that prefix.
int32_t zvCompareKeyToRange(TzvBaseKeyEngine* aKeyEngine, const TzvRangeInfo& aStart, const TzvRangeInfo& aEnd,
                            const void* aKey);
