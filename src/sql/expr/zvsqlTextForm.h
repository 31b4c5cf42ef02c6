// The text form of a value: how CAST to a character type (and the text functions after it) writes numbers,
// currency, packed decimals, date-times and Booleans. Every form is locale-free: the decimal point is ".", the time
// separator ":", digits as the invariant settings write them.
//
//   integers      decimal digits of the 64-bit value
//   Single        general format, 7 significant digits ("0.1", "1E20", "1E-5")
//   other floats  general format, 15 significant digits ("1.23456789012346E17")
//   Currency      exact, at most four decimals ("2.5")
//   packed        the decimal's own text ("1.25", "-0.5")
//   date-time     TIMESTAMP'yyyy-mm-dd hh:nn:ss' with a date and a time of day, DATE'yyyy-mm-dd' without a time
//                 of day, TIME'hh:nn:ss' without a date (whole part 0)
//   Boolean       TRUE or FALSE
//   text          itself (8-bit text decoded)
#pragma once

#include "zvllVariant.h"

// The text form of aValue; aSingle writes a floating value with 7 significant digits (a Single source). Null and
// Empty give the empty text; arrays raise EVariantTypeCastError.
TzvString zvSqlValueTextForm(const TzvVariant& aValue, bool aSingle = false);
// The floating form alone (7 or 15 significant digits).
TzvString zvSqlFloatTextForm(long double aValue, bool aSingle);
// The date-time form alone.
TzvString zvSqlDateTimeTextForm(double aDateTime);
