// A bound of a key range, as the cursors hand it to the index engines' walks, record numbers and estimates.
#pragma once

#include <cstdint>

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
