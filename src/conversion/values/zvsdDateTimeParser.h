// SQL date and time literals: the locale-free texts of DATE '2023-09-06', TIME '13:45:00[.250]',
// TIMESTAMP '2023-09-06 13:45:00[.250]' and ISO week dates '2023-W36-3'.
//
// Layouts (positions from 1, after the enclosing quotes are removed):
//   date        length 10       "-" at 5 and 8; year 1-4, month 6-7, day 9-10
//   time        length 8 or 12  ":" at 3 and 6; hour 1-2, minute 4-5, second 7-8; milliseconds 10-12 when the
//                               length is 12 and position 9 is "." (otherwise 0)
//   timestamp   length 19 or 23 date layout, a space at 11, ":" at 14 and 17; hour 12-13, minute 15-16,
//                               second 18-19; milliseconds 21-23 when the length is 23 and position 20 is "."
//   ISO week    length 10       "-" at 5, "W" or "w" at 6, "-" at 9; year 1-4, week 7-8, day of week 10 (1 Monday)
//
// A text whose first and last characters are both "'" is used without them. Field values are read by ExtractInt,
// which takes only the digits of a field: letters and other characters inside a field are skipped, so '2023-x9-06'
// is September. This is kept on purpose for compatibility with existing SQL text.
//
// Results are date-and-time values: days since 1899-12-30 with the time of day as fraction.
#pragma once

#include "zvllSysUtils.h"
#include "zvllVariant.h"

#include <cstdint>
#include <string_view>

// The non-negative integer made of the digits among the aCount characters from the 1-based position aPos, read left
// to right. A position outside the text raises ERangeError "Range check error"; a value above 2147483647 raises
// EIntOverflow "Integer overflow".
int32_t ExtractInt(std::u16string_view aText, int aPos, int aCount);

// The tests never raise: a wrong layout, an invalid field value or a failure of any kind answers false.
bool IsValidDate(std::u16string_view aText) noexcept;
bool IsValidTime(std::u16string_view aText) noexcept;
bool IsValidTimestamp(std::u16string_view aText) noexcept;
// True and the date of the ISO week date (week 1 holds the year's first Thursday) when the text has that layout,
// year 1..9999, week 1..52 or 53, day of week 1..7, and the date itself lies in years 1..9999.
bool IsValidISODate(std::u16string_view aText, TDateTime& aValue) noexcept;

// Converters for texts that passed the test: they read the fields at their positions without checking the layout.
// Invalid field values raise EConvertError "Invalid argument to date encode" / "Invalid argument to time encode";
// a text shorter than its fields raises ERangeError.
TDateTime ParseDate(std::u16string_view aText);
TDateTime ParseTime(std::u16string_view aText);
// The date value plus the time value; before 1899-12-30 the negative date value minus the time value, so that
// '1899-12-29 06:00:00' is -1.25.
TDateTime ParseTimestamp(std::u16string_view aText);

// The variant's text, tested and converted. A text that fails the test raises Exception "Invalid date format %s",
// "Invalid time format %s" or "Invalid date/time format %s" with the text.
TDateTime ConvertDate(const TzvVariant& aValue);
TDateTime ConvertTime(const TzvVariant& aValue);
TDateTime ConvertTimestamp(const TzvVariant& aValue);
