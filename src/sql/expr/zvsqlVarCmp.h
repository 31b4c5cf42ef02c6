// The one ordering of SQL values: zvVarCmp answers 0 (less), 1 (equal), 2 (greater) or 3 (a Null is involved), the
// convention of the platform's variant comparison; never -1/0/1. Sorting, grouping, DISTINCT, merge and hash joins,
// key ranges and every comparison predicate (through SimpleCompare) order values through it.
#pragma once

#include <cstdint>

#include "zvllVariant.h"

inline constexpr int32_t zvVarCmpLess = 0;
inline constexpr int32_t zvVarCmpEqual = 1;
inline constexpr int32_t zvVarCmpGreater = 2;
inline constexpr int32_t zvVarCmpNull = 3;

// aLCID 0 compares wide strings unit by unit; another LCID through the locale's collator with aFlags (the locale
// descriptor's compare flags). An LCID without a collator raises "Incompatible locales".
//
// Same kinds: integers, singles, doubles and dates by value (a NaN answers greater), Booleans False < True, wide
// strings as above. Integers of different kinds by value. Everything else: Null gives 3; numbers of any kind by value
// (currency and packed decimals exactly among themselves); text against text as text (8-bit text decoded from
// Windows-1252); text against a number converts the text to a number ('.' as decimal separator; a text that is no
// number raises EConvertError); byte arrays by their unsigned bytes, then by length; Empty reads as 0 or "".
int32_t zvVarCmp(const TzvVariant& aLeft, const TzvVariant& aRight, uint32_t aLCID, uint32_t aFlags);
// 1 when both are Null, otherwise zvVarCmp.
int32_t zvVarCmp2(const TzvVariant& aLeft, const TzvVariant& aRight, uint32_t aLCID, uint32_t aFlags);
