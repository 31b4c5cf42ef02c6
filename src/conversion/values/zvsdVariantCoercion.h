// Coercions between the kinds of TzvVariant: number to number, text to number and back, Boolean and Currency, and a
// date-and-time text parser driven by a locale's format settings.
//
// TzvVariant only holds values; these named functions are the one place where a value of one kind is read as
// another. Null (and arrays, where a scalar is wanted) raise EVariantTypeCastError; Empty reads as zero, False and
// the empty text. Text is parsed with the format settings the caller passes (decimal separator, date and time
// formats); the process default settings are used where none are passed.
#pragma once

#include "zvllSysUtils.h"
#include "zvllVariant.h"

#include <cstdint>
#include <string_view>

// "Could not convert variant of type (%s) into type (%s)": a kind that cannot be read as the wanted kind.
ZV_DECLARE_EXCEPTION(EVariantTypeCastError, Exception);

// The name of a kind as the cast error shows it ("Null", "Double", "OleStr", "Array Byte", ...).
TzvString zvVarTypeName(TzvVarType aKind);
// Raises EVariantTypeCastError for a value of aFrom read as aTo.
[[noreturn]] void zvRaiseVarCastError(TzvVarType aFrom, TzvVarType aTo);

// True for the numeric kinds Int16, Int32, Single, Double, Currency, Byte, UInt16, UInt32 and Int64 (codes 2 to 6
// and 17 to 20); Int8, Date and Boolean are not among them.
inline bool zvVarIsNumericKind(TzvVarType aKind) noexcept {
  return (aKind >= zvVarSmallint && aKind <= zvVarCurrency) || (aKind >= zvVarByte && aKind <= zvVarInt64);
}

// ---------------------------------------------------------------------------------------------------------------
// Text of numbers.

// Parses a floating-point number: optional blanks, a sign, digits with at most one decimal separator (the
// settings'), an optional exponent ("E" or "e", a sign, digits), optional blanks; nothing else. False for anything
// else, and for a value beyond the range of long double.
bool zvTryTextToFloat(std::u16string_view aText, const TzvFormatSettings& aSettings, long double& aValue) noexcept;
// As above; bad text raises EConvertError "'%s' is not a valid floating point value".
long double zvTextToFloat(std::u16string_view aText, const TzvFormatSettings& aSettings);

// Rounds to the nearest integer, an exact half to the even neighbour. A value outside the signed 64-bit range (or
// NaN) raises ERangeError "Range check error".
int64_t zvRoundToInt64(long double aValue);
// Truncates toward zero, with the same range check.
int64_t zvTruncToInt64(long double aValue);

// ---------------------------------------------------------------------------------------------------------------
// Coercions of a variant.

// The value as a floating-point number: integer kinds, Single, Double and Date as they are, Currency / 10000,
// Boolean -1 or 0, a packed decimal by its value, Empty 0, text parsed with aSettings (EConvertError
// "'%s' is not a valid floating point value").
long double zvVarToExtended(const TzvVariant& aValue, const TzvFormatSettings& aSettings);
long double zvVarToExtended(const TzvVariant& aValue);

// The value as a signed 64-bit integer: integer kinds as they are; floating kinds, Currency, packed decimals and
// number text rounded to nearest with ties to even; integer text exactly; Boolean -1 or 0; Empty 0. Values beyond
// 64 bits raise ERangeError "Range check error".
int64_t zvVarToInt64(const TzvVariant& aValue, const TzvFormatSettings& aSettings);
int64_t zvVarToInt64(const TzvVariant& aValue);
// zvVarToInt64 limited to the signed 32-bit range (beyond: ERangeError "Range check error").
int32_t zvVarToInt32(const TzvVariant& aValue, const TzvFormatSettings& aSettings);

// The value as a Boolean: Boolean kind as it is, numbers true when not zero, text "True"/"False" in any case or a
// number, Empty false.
bool zvVarToBoolean(const TzvVariant& aValue, const TzvFormatSettings& aSettings);

// The value as Currency (ten-thousandths): Currency as it is, integers exactly, floating values and number text
// rounded to the nearest ten-thousandth (ties to even), a packed decimal rounded the same way. Beyond the range:
// ERangeError "Range check error" (packed decimal: EBcdOverflowException "BCD overflow").
Currency zvVarToCurrency(const TzvVariant& aValue, const TzvFormatSettings& aSettings);

// The value as UTF-16 text: an OLE string as it is, an 8-bit string decoded from the process ANSI code page, other
// kinds in their text form (TzvVariant::ToString). Null and arrays raise EVariantTypeCastError.
TzvString zvVarToOleStr(const TzvVariant& aValue);
// The value as 8-bit text in the process ANSI code page (Windows-1252): an 8-bit string as it is, other kinds
// through zvVarToOleStr, characters the code page lacks becoming "?".
TzvAnsiString zvVarToAnsiString(const TzvVariant& aValue);

// ---------------------------------------------------------------------------------------------------------------
// Dates and times.

// A date and time as a locale writes it. The date part is one to three numbers joined by the settings'
// DateSeparator, in the day, month and year order of ShortDateFormat (the order in which its first "d", "m" and
// "y" appear); two numbers leave out the year (the current year), and a year of one or two digits is placed in the
// TwoDigitYearCenturyWindow. The time part, after blanks, is hours with optional minutes and seconds joined by the
// TimeSeparator, optional milliseconds after "." or the DecimalSeparator, and an optional designator (TimeAMString,
// TimePMString, "AM" or "PM" in any case) for the 12-hour clock. Either part may stand alone; blanks around the text
// are ignored. Before 1899-12-30 the time is subtracted from the (negative) date value, so that it still counts
// forward from that day's midnight.
bool zvTryTextToDateTime(std::u16string_view aText, const TzvFormatSettings& aSettings, TDateTime& aValue) noexcept;
// As above; bad text raises EConvertError "'%s' is not a valid date and time".
TDateTime zvTextToDateTime(std::u16string_view aText, const TzvFormatSettings& aSettings);
