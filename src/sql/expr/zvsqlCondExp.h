// The questions every expression node asks about field types and values: type classes, the result type when two
// operands meet, whether two collations agree, and SimpleCompare, the one comparison of two values with the layer's
// collation, tolerance and padding rules. Also the interval offset of date-times, the in-place sorts and the
// locale-aware upper-casing of LIKE.
#pragma once

#include <cmath>
#include <cstdint>
#include <string_view>
#include <vector>

#include "dictionary/zvsdTypes.h"
#include "zvllVariant.h"

class TzvLocaleDescriptor;

enum class TzvSqlRelOp : uint8_t {
  roNone,
  roEQ,
  roLE,
  roL,
  roG,
  roGE,
  roNE,
  roBeginsWith,
  roDoesNotBeginWith,
  roInList,
  roNotInList
};

// Equality tolerance of Double, Single and Currency pairs.
inline constexpr double zvSqlApproxTolerance = 1e-10;
// Equality tolerance of dates: one millisecond as a fraction of a day.
inline constexpr double zvSqlDateTolerance = 1.0 / 86400000.0;

inline TzvVarType VarType(const TzvVariant& aValue) noexcept {
  return aValue.VarType();
}

// ---- type classes ----
bool IsCharType(TzvFieldType aType) noexcept;
bool IsCharOrBLOBType(TzvFieldType aType) noexcept;
bool IsDateTimeType(TzvFieldType aType) noexcept;
bool IsIntType(TzvFieldType aType) noexcept;
bool IsInt(TzvFieldType aType) noexcept;
bool IsNumericType(TzvFieldType aType) noexcept;
bool IsSumType1(TzvFieldType aType) noexcept;
bool IsSumType2(TzvFieldType aType) noexcept;

// ---- type propagation ----
// Two integers give Int64; equal types stay; one integer gives the other type; else Extended.
TzvFieldType PropagateNumericType(TzvFieldType aA, TzvFieldType aB) noexcept;
// The character-type table; not symmetric (the left operand first).
TzvFieldType PropagateCharType(TzvFieldType aA, TzvFieldType aB) noexcept;
// Numeric with numeric, character with character, else aA.
TzvFieldType PropagateType(TzvFieldType aA, TzvFieldType aB) noexcept;

// ---- collations ----
// Nil on either side, comparable descriptors, or either one the string-literal default.
bool LocaleDescsAreCompatible(const TzvLocaleDescriptor* aA, const TzvLocaleDescriptor* aB);
// False when incompatible (aResult untouched); else aResult is aA when set and not the literal default, else aB.
bool CoerceLocaleDescs(TzvLocaleDescriptor* aA, TzvLocaleDescriptor* aB, TzvLocaleDescriptor*& aResult);
// The governing descriptor's LCID and flags: a set descriptor that is not the literal default first (A, then B),
// then a set one; 0 and 0 when both are nil.
void GetLocaleAndFlags(const TzvLocaleDescriptor* aA, const TzvLocaleDescriptor* aB, uint32_t& aLCID, uint32_t& aFlags);

// ---- comparison ----
// False when either value is Null, whatever the operator. Byte arrays compare as bytes (BlobCompare); otherwise
// incompatible locales raise "Incompatible locales" unless aSkipLocaleCheck; wide strings (and only they) lose their
// trailing blanks on a side whose pad flag is set; then DoSimpleCompare.
bool SimpleCompare(TzvSqlRelOp aOp, const TzvVariant& aLeft, const TzvVariant& aRight,
                   const TzvLocaleDescriptor* aLeftLocale, const TzvLocaleDescriptor* aRightLocale, bool aPadLeft,
                   bool aPadRight, bool aSkipLocaleCheck);
// A plain number as a comparison sees it: an integer kind (Int) or a Double (Real).
struct TzvSqlPlainNumber {
  bool IsInt = true;
  int64_t Int = 0;
  double Real = 0;
};
// The plain number a value holds: integer kinds and Double; false for every other kind (Null included).
bool zvSqlPlainNumber(const TzvVariant& aValue, TzvSqlPlainNumber& aNumber) noexcept;
// Whether an order (-1, 0, 1) satisfies the operator; any operator other than the five is <>.
inline bool zvSqlDecide(TzvSqlRelOp aOp, int32_t aOrder) noexcept {
  switch (aOp) {
  case TzvSqlRelOp::roEQ:
    return aOrder == 0;
  case TzvSqlRelOp::roLE:
    return aOrder <= 0;
  case TzvSqlRelOp::roL:
    return aOrder < 0;
  case TzvSqlRelOp::roG:
    return aOrder > 0;
  case TzvSqlRelOp::roGE:
    return aOrder >= 0;
  default:
    return aOrder != 0;
  }
}
// SimpleCompare of two non-Null plain numbers without building their values, with the same outcome: integers
// exactly, two Doubles with the tolerance for = and <>, an integer and a Double as long doubles; a NaN orders after
// everything.
inline bool zvSqlComparePlainNumbers(TzvSqlRelOp aOp, const TzvSqlPlainNumber& aLeft,
                                     const TzvSqlPlainNumber& aRight) noexcept {
  // The order is computed without branching on it: a filter's outcome changes from row to row, and a branch on it
  // would be mispredicted about as often as not.
  int32_t order;
  if (aLeft.IsInt && aRight.IsInt) {
    order = int32_t(aRight.Int < aLeft.Int) - int32_t(aLeft.Int < aRight.Int);
  } else if (!aLeft.IsInt && !aRight.IsInt) {
    // Two Doubles: equality within the tolerance, order as doubles.
    if (aOp == TzvSqlRelOp::roEQ || aOp == TzvSqlRelOp::roNE)
      return (std::fabs(aLeft.Real - aRight.Real) < zvSqlApproxTolerance) != (aOp == TzvSqlRelOp::roNE);
    order = std::isnan(aLeft.Real) || std::isnan(aRight.Real)
                ? 1
                : int32_t(aRight.Real < aLeft.Real) - int32_t(aLeft.Real < aRight.Real);
  } else {
    const long double l = aLeft.IsInt ? static_cast<long double>(aLeft.Int) : aLeft.Real;
    const long double r = aRight.IsInt ? static_cast<long double>(aRight.Int) : aRight.Real;
    order = std::isnan(l) || std::isnan(r) ? 1 : int32_t(r < l) - int32_t(l < r);
  }
  return zvSqlDecide(aOp, order);
}
bool SimpleComparePad(TzvSqlRelOp aOp, TzvVariant aLeft, TzvVariant aRight, const TzvLocaleDescriptor* aLeftLocale,
                      const TzvLocaleDescriptor* aRightLocale, bool aPadLeft, bool aPadRight, bool aSkipLocaleCheck);
// aTypePair: the left kind in the high 16 bits, the right in the low 16. Equality of same-kind Double, Single, Date
// and Currency pairs has a tolerance; a Boolean equals an Int64 only as TRUE = 1 and FALSE = 0.
bool DoSimpleCompare(TzvSqlRelOp aOp, uint32_t aTypePair, const TzvVariant& aLeft, const TzvVariant& aRight,
                     uint32_t aLCID, uint32_t aFlags);
// Both sides as byte runs (a byte array as it is, anything else as Windows-1252 text), compared as unsigned bytes,
// then by length.
bool BlobCompare(bool aLeftIsBytes, bool aRightIsBytes, TzvSqlRelOp aOp, const TzvVariant& aLeft,
                 const TzvVariant& aRight);
// The text without its trailing U+0020 (tabs and other white space stay).
TzvString zvTrimRightSpacesOnly(std::u16string_view aText);

// ---- date-times ----
// Adds the offsets with one carry per unit (see the unit); a 32-bit overflow raises EIntOverflow, an hour total that
// one carry cannot bring into 0..23 EConvertError.
double OffsetTime(double aDateTime, int32_t aHours, int32_t aMinutes, int32_t aSeconds, int32_t aMSecs);

// ---- sorts ----
using TzvDynDoubleArray = std::vector<double>;
using TzvDynVariantArray = std::vector<TzvVariant>;
// Sort A[aL..aR] ascending in place (the classic middle-pivot partition; the recursion takes the smaller part).
void QuickSortDouble(TzvDynDoubleArray& aA, int32_t aL, int32_t aR);
// Variants ordered by zvVarCmp without locale.
void QuickSortVariant(TzvDynVariantArray& aA, int32_t aL, int32_t aR);

// Upper case under the descriptor's locale, or the system locale without one.
TzvString WideUpper(std::u16string_view aText, const TzvLocaleDescriptor* aLocale);
