// Packed decimals: the 34-byte TBcd record behind the FmtBCD field type, its conversions from and to text, floating
// point, Currency, 64-bit integers and variants, rescaling to a field's precision and places, the process's
// packed-decimal entry points, the operations of the packed-decimal variant kind and the two decimal hooks that the
// filter and key engines call.
//
// Nothing here works until zvsdFmtBcdInitialize() has run: the server's start-up and the test mains call it once,
// before any other unit converts a value. (A self-registering static object would be dropped by the linker from a
// static library whose unit nothing references.)
#pragma once

#include "zvllException.h"
#include "zvllSysUtils.h"
#include "zvllVariant.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

// ---------------------------------------------------------------------------------------------------------------
// The packed-decimal record.
//
//   offset 0   Precision          number of digits, 1..64 (0 only in the all-zero null value)
//   offset 1   SignSpecialPlaces  bit 7 negative, bit 6 special flag (carried along), bits 0..5 places
//   offset 2   Fraction[32]       64 four-bit digits, most significant first: digit i is the high nibble of
//                                 Fraction[i / 2] when i is even, the low nibble when i is odd
//
// The value is the Precision digits read as an integer, times 10^-places, negated when bit 7 is set. Leading zeros
// and a negative zero are allowed. A FmtBCD field stores the first (units + 1) / 2 + 2 bytes of a record whose
// precision is the field's units and whose places are its decimals; zvBcdFromBytes turns such a prefix back into a
// record. The struct holds only bytes, so its layout is the stored layout.
struct TBcd {
  uint8_t Precision = 0;
  uint8_t SignSpecialPlaces = 0;
  uint8_t Fraction[32] = {};
};
static_assert(sizeof(TBcd) == 34, "TBcd is the 34-byte stored record");

constexpr int zvBcdMaxDigits = 64;
constexpr uint8_t zvBcdSignBit = 0x80;
constexpr uint8_t zvBcdSpecialBit = 0x40;
constexpr uint8_t zvBcdPlacesMask = 0x3F;

inline int zvBcdPlaces(const TBcd& aBcd) noexcept {
  return aBcd.SignSpecialPlaces & zvBcdPlacesMask;
}
inline bool zvBcdIsNegative(const TBcd& aBcd) noexcept {
  return (aBcd.SignSpecialPlaces & zvBcdSignBit) != 0;
}
// Digit i (0-based, most significant first). i must lie in 0..63.
inline uint8_t zvBcdDigit(const TBcd& aBcd, int aIndex) noexcept {
  const uint8_t b = aBcd.Fraction[aIndex >> 1];
  return (aIndex & 1) ? static_cast<uint8_t>(b & 0x0F) : static_cast<uint8_t>(b >> 4);
}
// Bytes a FmtBCD field of that precision stores: (precision + 1) / 2 + 2.
constexpr int zvBcdStoredSize(int aPrecision) noexcept {
  return (aPrecision + 1) / 2 + 2;
}
// A record from a stored prefix: the first min(length, 34) bytes copied into a zeroed record.
TBcd zvBcdFromBytes(const void* aData, size_t aLength) noexcept;

// ---------------------------------------------------------------------------------------------------------------
// Exceptions.

// The server's packed-decimal exceptions (result-code family).
ZV_DECLARE_EXCEPTION(EzvBcdException, EzvBaseException);
// "BCD overflow", result code 9985: rescaling and the conversions for fields lost digits that matter.
ZV_DECLARE_EXCEPTION(EzvBcdOverflow, EzvBcdException);
// "%s is not a valid BCD value": text that is no decimal number. Outside the family (the engine boundary gives it
// 15521).
ZV_DECLARE_EXCEPTION(EBcdException, Exception);
// "BCD overflow": a record that cannot be written as text (precision 0, above 64, or more places than digits), and a
// variant value that does not fit 32 digits with 8 places (VarToBcd).
ZV_DECLARE_EXCEPTION(EBcdOverflowException, EBcdException);
// "Invalid variant operation": a variant operation the kind does not support.
ZV_DECLARE_EXCEPTION(EVariantInvalidOpError, Exception);

// ---------------------------------------------------------------------------------------------------------------
// Rescaling.

// Normalization result: a set of these bits.
using TzvBcdNormalizeFlags = uint8_t;
constexpr TzvBcdNormalizeFlags zvbnIntegerLoss = 0x01;  // significant integer digits did not fit
constexpr TzvBcdNormalizeFlags zvbnFractionLoss = 0x02; // non-zero fraction digits were dropped

// Rescales aSource to aPrecision digits with aPlaces places: digits that do not fit are dropped (never rounded;
// dropped fraction digits truncate toward zero), the sign bit and the special flag are kept (also of a zero).
// Returns the flags. A target layout outside precision 1..64, places 0..min(63, precision), or a source precision
// above 64 raises EzvBcdOverflow. aTarget may be aSource.
TzvBcdNormalizeFlags zvNormalizeBcd(const TBcd& aSource, TBcd& aTarget, int aPrecision, int aPlaces);
// As above; raises EzvBcdOverflow (9985) when a flag outside aIgnore is raised. aTarget is written in any case.
void zvNormalizeBcd(const TBcd& aSource, int aPrecision, int aPlaces, TBcd& aTarget, TzvBcdNormalizeFlags aIgnore);

// ---------------------------------------------------------------------------------------------------------------
// Currency, 64-bit integers, floating point.

// The exact Currency value (precision 32, 4 places) rescaled to aPrecision and aPlaces; the flags of that rescaling.
TzvBcdNormalizeFlags zvCurrencyToFmtBcd(TBcd& aTarget, int aPrecision, int aPlaces, Currency aValue);
// As above, raising EzvBcdOverflow for a flag outside aIgnore (the target is written in any case).
void zvCurrencyToFmtBcd(int aPrecision, int aPlaces, TzvBcdNormalizeFlags aIgnore, TBcd& aTarget, Currency aValue);

// The value as a signed 64-bit integer. With aTruncate the fraction is dropped (toward zero) first. A non-zero
// fraction without aTruncate, or a value beyond 64 bits, raises EConvertError "'%s' is not a valid integer value"
// with the value's text; a record that has no text (see _BcdToStr) raises EBcdOverflowException.
int64_t zvBcdToInt64(const TBcd& aBcd, bool aTruncate);

// The decimal float record: value = 0.Digits x 10^Exponent, negated when Negative. Digits are ASCII, without
// leading zeros, at most 20, ended by a zero byte; none for zero. Infinities carry Exponent 0x7FFF and NaN -0x8000
// with no digits.
struct TzvFloatRec {
  int16_t Exponent = 0;
  bool Negative = false;
  char Digits[21] = {};
};
constexpr int16_t zvFloatRecInfExponent = 0x7FFF;
constexpr int16_t zvFloatRecNaNExponent = -0x8000;

// The decimal float record of an extended value, rounded (correctly, ties to even) to at most aPrecision
// significant digits (1..20) and to at most aDecimals digits after the decimal point.
void zvFloatToDecimal(TzvFloatRec& aRec, long double aValue, int aPrecision, int aDecimals);
// The record as a packed decimal. No digits give zero with precision 8 and 2 places; more than 64 digits to write,
// an infinity or NaN, or a digit that is no ASCII digit raise EzvBcdOverflow.
void zvFloatRecToFmtBCD(const TzvFloatRec& aRec, TBcd& aBcd);

// ---------------------------------------------------------------------------------------------------------------
// Text. The text forms are 8-bit. The routines named after the process's entry points use the decimal separator
// of the process format settings (the low byte of zvDefaultFormatSettings().DecimalSeparator); the others take it.

// The process decimal separator as the text routines use it.
char zvBcdProcessDecimalSeparator() noexcept;

// True when aText is a valid decimal number with aDecimalSeparator (an optional leading "-", digits, at most one
// separator); aBcd is then the number. "0" and "" give zero with precision 8 and 2 places; a text of only zeros, a
// sign or a separator zero with precision 10 and 2 places. A text whose integer part needs more than 63 digits is
// invalid; fraction digits beyond the 64th character are cut. On false aBcd is unchanged.
bool _TryStrToBcd2(std::string_view aText, TBcd& aBcd, char aDecimalSeparator) noexcept;
bool _TryStrToBcd(std::string_view aText, TBcd& aBcd) noexcept;
// As the Try forms, raising EBcdException "%s is not a valid BCD value" (with the text) when invalid.
void _StrToBcd2(std::string_view aText, char aDecimalSeparator, TBcd& aBcd);
void _StrToBcd(std::string_view aText, TBcd& aBcd);

// Decimal text with aDecimalSeparator: leading integer zeros dropped, trailing fraction zeros dropped when the value
// has integer digits (kept when places = precision: 0 as (2,2) is "0.00"), "-" for a negative value, "0" for every
// form of zero that would read "-0", "0.0" or "-0.0". Precision 0 or above 64, or more places than digits, raise
// EBcdOverflowException "BCD overflow".
TzvAnsiString zvBcdToText(const TBcd& aBcd, char aDecimalSeparator);
// zvBcdToText with the process decimal separator.
void _BcdToStr(const TBcd& aBcd, TzvAnsiString& aText);

// The value as a Double (correctly rounded; zero is +0). Raises like _BcdToStr for a record without text.
double _BcdToDouble(const TBcd& aBcd);
// The Double in general format with 15 significant digits, read by _StrToBcd. Values that need scientific notation
// (and NaN, infinities) raise EBcdException naming the text ("1E20 is not a valid BCD value").
TBcd _DoubleToBcd1(double aValue);
void _DoubleToBcd2(double aValue, TBcd& aBcd);

// The value as Currency: digits accumulated in 80-bit floating point, scaled to ten-thousandths and rounded to the
// nearest (an exact half to even). False for precision 0 or above 64 and when the count does not fit 64 bits
// (aValue is then not meaningful).
bool _BCDToCurr(const TBcd& aBcd, Currency& aValue) noexcept;

// Orders two packed decimals by value: -1, 0 or 1. Zeros are equal whatever their sign, layout or precision (the
// null record is zero). A precision above 64 is damaged data and raises EzvBcdOverflow.
int zvBcdCompare(const TBcd& aLeft, const TBcd& aRight);

// ---------------------------------------------------------------------------------------------------------------
// Variants.

// A variant of the packed-decimal kind (zvVarFmtBcd) holding a copy of the record.
void zvFmtBcdToVariant(const TBcd& aBcd, TzvVariant& aVariant);
// The record of a packed-decimal variant (its payload bytes in a zeroed record); other kinds raise EConvertError.
TBcd zvVariantFmtBcdRecord(const TzvVariant& aVariant);

// The variant as a packed decimal (aPrecision and aScale are not used). A packed-decimal variant gives its record
// unchanged. Text (OLE or 8-bit) is read with the process decimal separator (invalid text raises EBcdException);
// any other value is taken as a Double and written in fixed notation with 8 decimals first (a value too large for
// fixed notation is invalid text). Both are rescaled to 32 digits with 8 places; a lost non-zero digit (more than
// 24 integer digits, or non-zero digits beyond the eighth decimal) raises EBcdOverflowException "BCD overflow".
// Null and arrays raise EConvertError.
void VarToBcd(const TzvVariant& aValue, int aPrecision, int aScale, TBcd& aBcd);

// Currency for a BCD field of aPrecision digits with aDecimals decimals: the variant's Currency value, digits beyond
// aDecimals (when below 4) cut toward zero; the integer part must stay below 10^(aPrecision - aDecimals), and from 15
// integer digits on the value times 10000 may not exceed 9223372036854775807 in magnitude (so the lowest Currency
// value is refused). A value that does not fit, or aPrecision <= aDecimals, raises EzvBcdOverflow 9985.
Currency zvVariantToBcd(const TzvVariant& aValue, int aPrecision, int aDecimals);
// Writes the stored form of a FmtBCD field of aPrecision digits and aDecimals decimals into aBuffer (aLength bytes,
// at least zvBcdStoredSize(aPrecision), else EzvBcdOverflow). The value comes from VarToBcd; excess decimals are
// cut, lost integer digits raise EzvBcdOverflow. Bytes of aBuffer beyond the 34-byte record are zeroed.
void zvVariantToFmtBcd(const TzvVariant& aValue, int aPrecision, int aDecimals, void* aBuffer, int aLength);

// Unary operations of the packed-decimal variant kind. Negation inverts the sign bit of the held record (a negated
// zero still equals zero); every other operation raises EVariantInvalidOpError "Invalid variant operation".
enum class TzvVarUnaryOp : uint8_t { opNegate, opNot };
void zvFmtBcdVariantUnaryOp(TzvVariant& aValue, TzvVarUnaryOp aOp);

// ---------------------------------------------------------------------------------------------------------------
// The process's packed-decimal entry points. Filled once by zvsdFmtBcdInitialize and never changed afterwards;
// empty (all nullptr) before that.
struct TzvBcdEntryPoints {
  int (*BcdCompare)(const TBcd& aLeft, const TBcd& aRight) = nullptr;
  double (*BcdToDouble)(const TBcd& aBcd) = nullptr;
  void (*StrToBcd)(std::string_view aText, TBcd& aBcd) = nullptr;
  void (*StrToBcd2)(std::string_view aText, char aDecimalSeparator, TBcd& aBcd) = nullptr;
  void (*DoubleToBcd)(double aValue, TBcd& aBcd) = nullptr;
  bool (*TryStrToBcd)(std::string_view aText, TBcd& aBcd) noexcept = nullptr;
  bool (*TryStrToBcd2)(std::string_view aText, TBcd& aBcd, char aDecimalSeparator) noexcept = nullptr;
  bool (*BCDToCurr)(const TBcd& aBcd, Currency& aValue) noexcept = nullptr;
};
const TzvBcdEntryPoints& zvBcdEntryPoints() noexcept;

// The decimal hooks of the filter and key engines, filled by zvsdFmtBcdInitialize (nullptr before). Both take the
// address of a stored FmtBCD value and read only its (precision + 1) / 2 + 2 bytes; a precision above 64 is damaged
// data and raises EzvBcdOverflow.
// The value as an extended float (correctly rounded).
using TzvBcdToExtendedHook = long double (*)(const void* aBcd);
// -1, 0 or 1 as the sign of left minus right.
using TzvBcdCompareHook = int (*)(const void* aLeft, const void* aRight);
extern TzvBcdToExtendedHook BcdToExtendedHook;
extern TzvBcdCompareHook BcdCompareHook;

// Starts the unit: fills the entry points, both hooks and the packed-decimal variant kind's text and negation
// routines (zvSetVariantBcdRoutines). Call once at process start, before other threads convert; later calls do
// nothing.
void zvsdFmtBcdInitialize();
