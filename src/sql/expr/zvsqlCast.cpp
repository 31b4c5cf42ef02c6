/*
 * Evaluates CAST expressions and the two length functions, CHAR_LENGTH and OCTET_LENGTH. A cast
 * first resolves its types, then evaluates its operand and converts the value by two choices: the
 * declared target type, and the kind of value that actually arrived at run time. The operand's
 * declared type is passed along too, because some results depend on it and the value alone no
 * longer shows it. Both length functions share one base that counts the value, while the derived
 * classes decide whether the count is doubled into bytes. The nodes cache types and values, and
 * their save and load methods must keep the same field order.
 */
#include "zvsqlCast.h"

#include <climits>
#include <cmath>

#include "zvllLocale.h"
#include "zvsdDateTimeParser.h"
#include "zvsdFmtBcd.h"
#include "zvsdLocaleDescriptor.h"
#include "zvsdVariantCoercion.h"
#include "zvsqlCondExp.h"
#include "zvsqlContext.h"
#include "zvsqlExceptions.h"
#include "zvsqlStream.h"
#include "zvsqlTextForm.h"
#include "zvsqlValueArith.h"

namespace {

using FT = TzvFieldType;

// The marker of the CAST stream's extended form (the older form starts with the data type).
constexpr int32_t zvCastStreamMarker = 2147483647;
constexpr int32_t zvCastStreamFormat = 1;

// Groups the variant kinds that Convert treats alike. It describes the value that arrived, which
// can differ from the operand's declared type.
enum class TzvCastSource : uint8_t { Integer, Floating, Currency, DateTime, Text, Boolean, Decimal, Other };

TzvCastSource zvCastSourceOf(TzvVarType aKind) noexcept {
  if (zvSqlIsIntegerKind(aKind)) return TzvCastSource::Integer;
  switch (aKind) {
  case zvVarSingle:
  case zvVarDouble:
    return TzvCastSource::Floating;
  case zvVarCurrency:
    return TzvCastSource::Currency;
  case zvVarDate:
    return TzvCastSource::DateTime;
  case zvVarOleStr:
  case zvVarString:
    return TzvCastSource::Text;
  case zvVarBoolean:
    return TzvCastSource::Boolean;
  case zvVarFmtBcd:
    return TzvCastSource::Decimal;
  default:
    return TzvCastSource::Other;
  }
}

// The whole part of a floating value as a 64-bit integer; false when it lies outside that range (or is NaN).
bool zvCastTrunc(long double aValue, int64_t& aResult) noexcept {
  // Written as a negated range test so that NaN, for which both comparisons are false, is refused
  // too. Converting a value outside the range to int64_t would be undefined behaviour.
  if (!(aValue > -9223372036854775809.0L && aValue < 9223372036854775808.0L)) return false;
  aResult = static_cast<int64_t>(aValue);
  return true;
}

// Both bounds are inclusive; Name is the type name shown in the range error.
struct TzvCastRange {
  int64_t Low, High;
  const char16_t* Name;
};

// The accepted range of an integer target; false for Int64 and RefNr (every 64-bit value).
bool zvCastRangeOf(FT aTarget, TzvCastRange& aRange) noexcept {
  switch (aTarget) {
  case FT::zvtByte:
    aRange = {0, 255, u"byte"};
    return true;
  case FT::zvtWord16:
    aRange = {0, 65535, u"word"};
    return true;
  case FT::zvtWord32:
  case FT::zvtAutoInc:
  case FT::zvtRecRev:
    aRange = {0, 4294967295LL, u"dword"};
    return true;
  case FT::zvtInt8:
    aRange = {-128, 127, u"shortint"};
    return true;
  case FT::zvtInt16:
    aRange = {-32768, 32767, u"smallint"};
    return true;
  case FT::zvtInt32:
    aRange = {INT32_MIN, INT32_MAX, u"integer"};
    return true;
  default:
    return false;
  }
}

TzvString zvCastText(const TzvVariant& aValue) {
  return aValue.VarType() == zvVarOleStr ? aValue.AsOleStr() : zvVarToOleStr(aValue);
}

TBcd zvCastBcd(const TzvVariant& aValue) {
  return zvVariantFmtBcdRecord(aValue);
}

// Goes through decimal text, written with '.' and read back with the invariant settings, so the
// locale in effect does not choose the separator.
long double zvCastBcdAsFloat(const TBcd& aBcd) {
  const TzvAnsiString text = zvBcdToText(aBcd, '.');
  return zvTextToFloat(TzvString(text.begin(), text.end()), zvInvariantFormatSettings());
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlsfCast

TzvSqlsfCast::~TzvSqlsfCast() {
  Clear();
}

// Frees the operand, the compare flags and the node's own locale descriptor, and makes GetType
// resolve again. The target type, sizes, names, code page and locale keep their values.
void TzvSqlsfCast::Clear() {
  FreeChild(FExp);
  FreeChild(FCompareFlags);
  if (FLocaleDesc != nullptr) FLocaleDesc->Free();
  FLocaleDesc = nullptr;
  TypeKnown = false;
}

// The parsed token wins over the stored text, so a setter that stores text must drop the token.
TzvString TzvSqlsfCast::CharacterSetStr() const {
  return FCharacterSet != nullptr ? TokenToStrStripQW(FCharacterSet) : FCharacterSetStr;
}

// Setting the current name again changes nothing and keeps the token. A different name clears the
// token, which would otherwise hide the new text.
void TzvSqlsfCast::SetCharacterSetStr(const TzvString& aText) {
  if (aText == CharacterSetStr()) return;
  FCharacterSetStr = aText;
  FCharacterSet = nullptr;
}

TzvString TzvSqlsfCast::CollationNameStr() const {
  return FCollationName != nullptr ? TokenToStrStripQW(FCollationName) : FCollationNameStr;
}

void TzvSqlsfCast::SetCollationNameStr(const TzvString& aText) {
  if (aText == CollationNameStr()) return;
  FCollationNameStr = aText;
  FCollationName = nullptr;
}

// Resolved on first use and kept; 0 stands for "not resolved", so a name that yields 0 is looked
// up again on the next call. It writes the cache, which is why the const methods that need it cast
// constness away.
int32_t TzvSqlsfCast::CodePage() {
  if (FCodepage == 0) {
    const TzvString name = CharacterSetStr();
    if (!name.empty()) FCodepage = zvCodepageFromCharacterSet(name);
  }
  return FCodepage;
}

// Follows the same scheme as CodePage, with 0 as the unresolved mark and the collation name as the
// input.
int32_t TzvSqlsfCast::Locale() {
  if (FLocale == 0) {
    const TzvString name = CollationNameStr();
    if (!name.empty()) FLocale = zvLocaleFromCollation(name);
  }
  return FLocale;
}

// Convert relies on this call not returning: several of its branches end here without a return or
// break. The location is added only when a token for it is known.
void TzvSqlsfCast::RaiseInvalidCast(const TzvString& aSuffix) const {
  RaiseStatementError(u"Invalid cast" + (FLocation != nullptr ? TokenToLocationStrW(FLocation) : TzvString()) +
                      aSuffix);
}

// The type of a cast is simply its target type, but the operand must be resolved as well, since
// GetValue hands FSourceType to Convert. TypeKnown is set last, so an exception from the operand
// leaves the node unresolved.
TzvFieldType TzvSqlsfCast::GetType(TzvSqlContext* aContext) {
  if (!TypeKnown) {
    TzvSqlExprDepthGuard depth;
    FSourceType = FExp != nullptr ? FExp->GetType(aContext) : FT::zvtBoolean;
    FType = FDataType;
    TypeKnown = true;
  }
  return FType;
}

// Accepts a whole family at a time: character and blob types match one another, as do date types
// and numeric types. A type outside these families must match exactly.
void TzvSqlsfCast::MatchType(TzvSqlContext* aContext, TzvFieldType aExpectedType) {
  const FT t = GetType(aContext);
  bool accepted;
  if (zvSqlIsCharOrBlobTarget(aExpectedType))
    accepted = zvSqlIsCharOrBlobTarget(t);
  else if (zvSqlIsDateTarget(aExpectedType))
    accepted = zvSqlIsDateTarget(t);
  else if (IsNumericType(aExpectedType))
    accepted = IsNumericType(t);
  else
    accepted = t == aExpectedType;
  if (!accepted) RaiseTypeMismatch(u"");
}

TzvLocaleDescriptor* TzvSqlsfCast::GetLocaleDesc(TzvSqlContext* aContext) {
  if (FLocaleDesc != nullptr) return FLocaleDesc;
  const int32_t codePage = CodePage(), locale = Locale();
  // Without a character set, collation, code page or locale of its own, the cast lends out the
  // operand's descriptor. That one is not stored in FLocaleDesc, because Clear would then free an
  // object this node does not own.
  if (CharacterSetStr().empty() && CollationNameStr().empty() && codePage == 0 && locale == 0)
    return FExp != nullptr ? FExp->GetLocaleDesc(aContext) : nullptr;
  auto* desc = new TzvLocaleDescriptor(nullptr);
  try {
    desc->SetLocale(static_cast<uint32_t>(locale));
    desc->SetOverrideStorageCodepage(static_cast<uint16_t>(codePage));
    if (FCompareFlags != nullptr) {
      desc->SetIgnoreKanaType(FCompareFlags->FIgnoreKanaType);
      desc->SetIgnoreNonSpace(FCompareFlags->FIgnoreNonSpace);
      desc->SetIgnoreSymbols(FCompareFlags->FIgnoreSymbols);
      desc->SetIgnoreWidth(FCompareFlags->FIgnoreWidth);
      desc->SetUseStringSort(FCompareFlags->FUseStringSort);
    }
  } catch (...) {
    // The descriptor is not yet in FLocaleDesc here, so nothing else would free it if a setter
    // throws.
    desc->Free();
    throw;
  }
  FLocaleDesc = desc;
  return FLocaleDesc;
}

// An empty operand value, or no operand at all, gives NULL without a conversion, so Convert is not
// handed an empty value from here. The result is cached before returning.
void TzvSqlsfCast::GetValue(TzvSqlContext* aContext, TzvVariant& aValue) {
  if (IsValueCached(aContext, aValue)) return;
  if (FExp == nullptr) {
    aValue = TzvVariant::Null();
  } else {
    // Must come before Convert, as it fills FSourceType.
    GetType(aContext);
    TzvVariant value;
    FExp->GetValue(aContext, value);
    if (zvVarIsEmpty(value))
      aValue = TzvVariant::Null();
    else
      aValue = Convert(aContext, value, FSourceType);
  }
  SetCachedValue(aContext, aValue);
}

// The outer switch picks the target and the inner ones the kind of the value. aSourceType, the
// declared type, matters where the value does not tell enough: Single values carried as doubles,
// decimals formatted as text, and blobs.
TzvVariant TzvSqlsfCast::Convert(TzvSqlContext* aContext, const TzvVariant& aValue, TzvFieldType aSourceType) const {
  const TzvCastSource source = zvCastSourceOf(aValue.VarType());
  const FT target = FDataType;
  switch (target) {
  case FT::zvtBoolean:
    switch (source) {
    case TzvCastSource::Integer:
      return TzvVariant(aValue.AsInt64() != 0);
    case TzvCastSource::Floating:
      return TzvVariant(aValue.AsDouble() != 0);
    case TzvCastSource::Currency:
      return TzvVariant(aValue.AsCurrencyRaw() != 0);
    case TzvCastSource::Decimal:
      return TzvVariant(zvBcdCompare(zvCastBcd(aValue), TBcd{}) != 0);
    case TzvCastSource::Boolean:
      return aValue;
    case TzvCastSource::Text: {
      // Only ASCII case is ignored. The text is not trimmed and must be the whole word, so "true"
      // passes while " TRUE" and "1" are refused.
      TzvString text = zvCastText(aValue);
      for (char16_t& c : text)
        c = zvUpCaseAscii(c);
      if (text == u"TRUE") return TzvVariant(true);
      if (text == u"FALSE") return TzvVariant(false);
      RaiseInvalidCast();
    }
    default:
      RaiseInvalidCast();
    }

  case FT::zvtByte:
  case FT::zvtWord16:
  case FT::zvtWord32:
  case FT::zvtInt8:
  case FT::zvtInt16:
  case FT::zvtInt32:
  case FT::zvtInt64:
  case FT::zvtAutoInc:
  case FT::zvtRecRev:
  case FT::zvtRefNr: {
    TzvCastRange range{};
    const bool narrow = zvCastRangeOf(target, range);
    // Each source first becomes a 64-bit number; the range check and the narrowing to the target
    // then happen once for all of them.
    int64_t n = 0;
    bool inRange = true;
    switch (source) {
    case TzvCastSource::Integer:
      n = aValue.AsInt64();
      break;
    case TzvCastSource::Floating:
    case TzvCastSource::DateTime:
      // The fraction is cut toward zero: 2.9 gives 2 and -2.9 gives -2. A date value thus yields
      // its day number, without the time.
      inRange = zvCastTrunc(aValue.AsDouble(), n);
      break;
    case TzvCastSource::Currency:
      // The raw value counts ten-thousandths, so the division drops the decimals toward zero:
      // 29999 (2.9999) gives 2.
      n = aValue.AsCurrencyRaw() / 10000;
      break;
    case TzvCastSource::Text:
      n = zvStrToInt64(zvCastText(aValue));
      break;
    case TzvCastSource::Boolean:
      n = aValue.AsBoolean() ? 1 : 0;
      break;
    case TzvCastSource::Decimal:
      n = zvBcdToInt64(zvCastBcd(aValue), true);
      break;
    default:
      RaiseInvalidCast();
    }
    if (!inRange) {
      // Beyond 64 bits: the target's overflow, never a wrapped value.
      if (!narrow) RaiseStatementError(u"Integer overflow [" + zvSqlTrimmedText(ToString()) + u"]");
      // Only floating and date sources clear inRange, so the value can be read as a double again.
      // The saturated number lies outside each narrow range and fails the check below; NaN takes
      // the INT64_MIN branch and fails as well.
      const double x = aValue.AsDouble();
      n = x > 0 ? INT64_MAX : INT64_MIN;
    }
    // Int64 and RefNr skip this check. For a byte target 255 passes and 256 raises.
    if (narrow && (n < range.Low || n > range.High))
      throw EzvInternalSQLException(zvFormat(u"Range error while casting: %s value out of range:%d",
                                             {range.Name, static_cast<int32_t>(static_cast<uint32_t>(n))}));
    switch (target) {
    case FT::zvtByte:
      return TzvVariant(static_cast<uint8_t>(n));
    case FT::zvtWord16:
      return TzvVariant(static_cast<uint16_t>(n));
    // Unsigned 32-bit targets are returned as a double, which holds every integer up to 4294967295
    // exactly, while a signed 32-bit value would stop at 2147483647.
    case FT::zvtWord32:
    case FT::zvtAutoInc:
    case FT::zvtRecRev:
      return TzvVariant(static_cast<double>(n));
    case FT::zvtInt8:
      return TzvVariant(static_cast<int8_t>(n));
    case FT::zvtInt16:
      return TzvVariant(static_cast<int16_t>(n));
    case FT::zvtInt32:
      return TzvVariant(static_cast<int32_t>(n));
    default:
      return TzvVariant(n);
    }
  }

  case FT::zvtSingle:
  case FT::zvtDouble:
  case FT::zvtExtended:
  case FT::zvtCurrency:
  case FT::zvtBCD:
  case FT::zvtFmtBCD: {
    const bool toCurrency = target == FT::zvtCurrency || target == FT::zvtBCD;
    // At least one digit must remain before the decimal point: precision 5 with scale 4 passes, 4
    // with 4 is refused.
    if (toCurrency && FDecimalPlaces >= FSize)
      throw EzvInternalSQLException(u"DECIMAL precision must be greater than scale");
    long double x = 0;
    // The number of significant digits taken from x when it is turned into a FmtBCD; floating
    // sources lower it below.
    int digits = 19;
    switch (source) {
    case TzvCastSource::Integer:
    case TzvCastSource::DateTime:
      x = zvVarToExtended(aValue);
      break;
    case TzvCastSource::Floating:
      x = aValue.AsDouble();
      // A Single has about 7 reliable decimal digits and a double 15. Taking more would bring
      // binary noise into the decimal, such as 0.100000001 for a Single 0.1. The declared type is
      // checked too, because a cast to Single returns its value as a double.
      digits = aValue.VarType() == zvVarSingle || aSourceType == FT::zvtSingle ? 7 : 15;
      break;
    case TzvCastSource::Currency:
      x = zvVarToExtended(aValue);
      break;
    case TzvCastSource::Text:
      x = zvTextToFloat(zvCastText(aValue), zvInvariantFormatSettings());
      break;
    case TzvCastSource::Boolean:
      x = aValue.AsBoolean() ? 1 : 0;
      break;
    case TzvCastSource::Decimal: {
      const TBcd bcd = zvCastBcd(aValue);
      // Only floating targets continue with x. Decimal targets are scaled straight from the BCD
      // and returned here, so their digits do not pass through a floating value.
      if (target == FT::zvtSingle || target == FT::zvtDouble || target == FT::zvtExtended) {
        x = zvCastBcdAsFloat(bcd);
        break;
      }
      TBcd scaled{};
      zvNormalizeBcd(bcd, FSize, FDecimalPlaces, scaled, zvbnFractionLoss);
      if (target == FT::zvtFmtBCD) {
        TzvVariant result;
        zvFmtBcdToVariant(scaled, result);
        return result;
      }
      Currency amount = 0;
      if (!_BCDToCurr(scaled, amount)) RaiseStatementError(u"Currency overflow [" + zvSqlTrimmedText(ToString()) + u"]");
      return TzvVariant::Currency(amount);
    }
    default:
      // Other kinds are given to the general numeric conversion, and a failure there is reported
      // as an invalid cast with the statement location.
      try {
        x = zvVarToExtended(aValue);
      } catch (const Exception&) {
        RaiseInvalidCast();
      }
    }
    switch (target) {
    case FT::zvtSingle:
      // The step through float rounds the value to Single precision, although the result is
      // carried as a double.
      return TzvVariant(static_cast<double>(static_cast<float>(x)));
    case FT::zvtDouble:
    case FT::zvtExtended:
      return TzvVariant(static_cast<double>(x));
    case FT::zvtFmtBCD: {
      TBcd bcd{}, scaled{};
      // Currency is converted from its raw ten-thousandths, bypassing x, so no floating rounding
      // takes part.
      if (source == TzvCastSource::Currency) {
        zvCurrencyToFmtBcd(FSize, FDecimalPlaces, zvbnFractionLoss, scaled, aValue.AsCurrencyRaw());
      } else {
        TzvFloatRec rec;
        zvFloatToDecimal(rec, x, digits, 64);
        zvFloatRecToFmtBCD(rec, bcd);
        zvNormalizeBcd(bcd, FSize, FDecimalPlaces, scaled, zvbnFractionLoss);
      }
      TzvVariant result;
      zvFmtBcdToVariant(scaled, result);
      return result;
    }
    default: { // Currency, BCD: ten-thousandths, ties to even, limited to the declared precision and scale
      // For example, 0.03125 becomes 312.5 and rounds to the even 312, that is 0.0312. The limits
      // are tested before rounding, again in a form that refuses NaN.
      const long double scaledX = x * 10000.0L;
      if (!(scaledX > -9223372036854775809.0L && scaledX < 9223372036854775808.0L))
        RaiseStatementError(u"Currency overflow [" + zvSqlTrimmedText(ToString()) + u"]");
      const Currency amount = zvRoundToInt64(scaledX);
      TBcd bcd{};
      // A Currency value has four decimals whatever was declared, so the amount passes through a
      // BCD with the declared precision and scale, and what comes back is the result.
      zvCurrencyToFmtBcd(FSize, FDecimalPlaces, zvbnFractionLoss, bcd, amount);
      Currency back = 0;
      if (!_BCDToCurr(bcd, back)) RaiseStatementError(u"Currency overflow [" + zvSqlTrimmedText(ToString()) + u"]");
      return TzvVariant::Currency(back);
    }
    }
  }

  case FT::zvtDate:
    switch (source) {
    case TzvCastSource::Integer:
      return TzvVariant::Date(static_cast<double>(aValue.AsInt64()));
    case TzvCastSource::Floating:
    case TzvCastSource::DateTime:
      // Drops the time of day: 45000.75 gives 45000.
      return TzvVariant::Date(std::trunc(aValue.AsDouble()));
    case TzvCastSource::Currency:
      return TzvVariant::Date(static_cast<double>(aValue.AsCurrencyRaw() / 10000));
    case TzvCastSource::Decimal:
      return TzvVariant::Date(static_cast<double>(zvBcdToInt64(zvCastBcd(aValue), true)));
    case TzvCastSource::Text: {
      const TzvString text = zvCastText(aValue);
      // The text is validated before parsing, so the error can quote it.
      if (!IsValidDate(text))
        RaiseStatementError(zvFormat(u"Cast error: The string \"%s\" does not represent a valid SQL date", {text}));
      return TzvVariant::Date(ParseDate(text));
    }
    default:
      RaiseInvalidCast();
    }

  case FT::zvtTime:
    // Integer values are not accepted here: they have no fraction to take a time from, and fall to
    // the default branch.
    switch (source) {
    case TzvCastSource::Floating:
    case TzvCastSource::DateTime: {
      const double v = aValue.AsDouble();
      // Keeps the fraction, which is the time of day: 45000.75 gives 0.75, or 18:00.
      return TzvVariant::Date(v - std::trunc(v));
    }
    case TzvCastSource::Currency: {
      const long double v = zvVarToExtended(aValue);
      return TzvVariant::Date(static_cast<double>(v - std::trunc(v)));
    }
    case TzvCastSource::Decimal: {
      const long double v = zvCastBcdAsFloat(zvCastBcd(aValue));
      return TzvVariant::Date(static_cast<double>(v - std::trunc(v)));
    }
    case TzvCastSource::Text: {
      const TzvString text = zvCastText(aValue);
      if (!IsValidTime(text)) RaiseStatementError(u"\" does not represent a valid SQL time");
      const double v = ParseTime(text);
      // Only the fraction is kept, whatever whole days the parsed value may carry.
      return TzvVariant::Date(v - std::trunc(v));
    }
    default:
      RaiseInvalidCast();
    }

  case FT::zvtDateTime:
    switch (source) {
    case TzvCastSource::Integer:
      return TzvVariant::Date(static_cast<double>(aValue.AsInt64()));
    case TzvCastSource::Floating:
      return TzvVariant::Date(aValue.AsDouble());
    case TzvCastSource::Decimal:
      return TzvVariant::Date(static_cast<double>(zvCastBcdAsFloat(zvCastBcd(aValue))));
    case TzvCastSource::DateTime: {
      const double v = aValue.AsDouble();
      // A whole part of 0 marks a pure time, so 0.0 becomes midnight of the current day. With a
      // start of 45000.6, a value of 0.25 gives 45000.25. Other values are returned unchanged,
      // including their date.
      if (std::trunc(v) != 0) return aValue;
      // A pure time takes the statement's date: the day of the context's start, as CURRENT_DATE reads it.
      const double now = aContext != nullptr ? static_cast<double>(aContext->StartDateTime()) : zvNow();
      return TzvVariant::Date(std::trunc(now) + v);
    }
    case TzvCastSource::Text: {
      const TzvString text = zvCastText(aValue);
      if (!IsValidTimestamp(text))
        RaiseStatementError(
            zvFormat(u"Cast error: The string \"%s\" does not represent a valid SQL timestamp", {text}));
      return TzvVariant::Date(ParseTimestamp(text));
    }
    default:
      RaiseInvalidCast();
    }

  case FT::zvtChar:
  case FT::zvtWideChar:
  case FT::zvtBlobMemo:
  case FT::zvtShortString:
  case FT::zvtNullString:
  case FT::zvtWideString:
  case FT::zvtBlobWideMemo: {
    TzvString text;
    // A value declared as decimal may still arrive as another kind, for example a double, and is
    // then formatted as a floating number. This test comes before the check for Other, so such a
    // value of any remaining kind goes through the numeric conversion instead of being refused at
    // once.
    if (aSourceType == FT::zvtBCD || aSourceType == FT::zvtFmtBCD) {
      if (source == TzvCastSource::Decimal || source == TzvCastSource::Currency)
        text = zvSqlValueTextForm(aValue);
      else
        text = zvSqlFloatTextForm(zvVarToExtended(aValue), false);
    } else if (source == TzvCastSource::Other) {
      RaiseInvalidCast();
    } else {
      // The flag marks values declared Single, which may arrive here as doubles.
      text = zvSqlValueTextForm(aValue, aSourceType == FT::zvtSingle);
    }
    // A target without a declared length is unbounded.
    if (FSize > 0 && text.size() > static_cast<size_t>(FSize)) {
      // Text that is too long is cut without an error, so 'abcde' with length 3 becomes 'abc'.
      // Other sources raise, because a shortened number would read as a different value: 12345
      // must not turn into 123.
      if (source != TzvCastSource::Text) RaiseInvalidCast(u" string data truncation");
      text.resize(static_cast<size_t>(FSize));
    }
    // For this target a positive FDecimalPlaces acts as a switch for blank padding: 'ab' with
    // length 5 gets three blanks. Both values must be above 0.
    if (target == FT::zvtNullString && FDecimalPlaces > 0 && FSize > 0 && text.size() < static_cast<size_t>(FSize))
      text.append(static_cast<size_t>(FSize) - text.size(), u' ');
    return TzvVariant(std::move(text));
  }

  case FT::zvtGuid:
    if (source != TzvCastSource::Text) RaiseInvalidCast();
    // Parsing and formatting again gives the result the spelling of zvGuidToString, not that of
    // the input.
    return TzvVariant(zvGuidToString(zvStringToGuid(zvCastText(aValue))));

  case FT::zvtBlob:
  case FT::zvtBlobGraphic:
    // Here the declared type decides, not the kind of the value, and a blob passes through
    // unchanged.
    if (aSourceType != FT::zvtBlob && aSourceType != FT::zvtBlobGraphic) RaiseInvalidCast();
    return aValue;

  default:
    RaiseInvalidCast();
  }
}

// Names are compared through their accessors, so a name held as a token equals the same name held
// as text. Constness is cast away because CodePage and Locale may fill their caches.
bool TzvSqlsfCast::Equals(const TzvSqlNode* aNode) const {
  const auto* other = dynamic_cast<const TzvSqlsfCast*>(aNode);
  if (other == nullptr || !NodesIdentical(FExp, other->FExp)) return false;
  auto* self = const_cast<TzvSqlsfCast*>(this);
  auto* that = const_cast<TzvSqlsfCast*>(other);
  return FDataType == other->FDataType && FDecimalPlaces == other->FDecimalPlaces && FSize == other->FSize &&
         zvSameTextAscii(CharacterSetStr(), other->CharacterSetStr()) &&
         zvSameTextAscii(CollationNameStr(), other->CollationNameStr()) && self->CodePage() == that->CodePage() &&
         self->Locale() == that->Locale() && NodesIdentical(FCompareFlags, other->FCompareFlags);
}

// The source check comes before the casts that depend on it. Names are copied as text and the
// tokens set to null, so the copy does not refer to the source's tokens. The source type is not
// copied; Clear has reset TypeKnown, and GetType determines it anew.
void TzvSqlsfCast::Assign(const TzvSqlNode& aSource) {
  CheckAssignSource(aSource);
  auto& source = const_cast<TzvSqlsfCast&>(static_cast<const TzvSqlsfCast&>(aSource));
  Clear();
  FExp = CloneExpr(source.FExp);
  if (source.FCompareFlags != nullptr) FCompareFlags = static_cast<TzvSqlCompareFlags*>(source.FCompareFlags->Clone(this));
  FDataType = source.FDataType;
  FDecimalPlaces = source.FDecimalPlaces;
  FSize = source.FSize;
  FCharacterSet = nullptr;
  FCharacterSetStr = source.CharacterSetStr();
  FCodepage = source.CodePage();
  FCollationName = nullptr;
  FCollationNameStr = source.CollationNameStr();
  FLocale = source.Locale();
}

// Convert also puts this text, trimmed, into its overflow messages. The character set and
// collation are not part of it.
TzvString TzvSqlsfCast::ToString() const {
  return u" CAST(" + PartText(FExp) + u" AS " + zvSqlTrimmedText(DataTypeToStr(FDataType, FDecimalPlaces, FSize)) +
         u" )";
}

// The order must match LoadFromStream. The marker comes first, where the older form has its data
// type; it cannot be mistaken for one, since no valid type number reaches INT32_MAX. Code page and
// locale are resolved before they are written.
void TzvSqlsfCast::SaveToStream(TzvSqlPSMWriter& aStream) const {
  auto* self = const_cast<TzvSqlsfCast*>(this);
  aStream.WriteInt(zvCastStreamMarker);
  aStream.WriteInt(zvCastStreamFormat);
  aStream.WriteInt(static_cast<int32_t>(FDataType));
  aStream.WriteInt(FDecimalPlaces);
  aStream.WriteNodeOpt(FExp);
  aStream.WriteInt(FSize);
  aStream.WriteWString(CharacterSetStr());
  aStream.WriteInt(self->CodePage());
  aStream.WriteWString(CollationNameStr());
  aStream.WriteInt(self->Locale());
  // Tells the reader whether compare flags follow.
  aStream.WriteBool(FCompareFlags != nullptr);
  if (FCompareFlags != nullptr) FCompareFlags->SaveToStream(aStream);
}

void TzvSqlsfCast::LoadFromStream(TzvSqlPSMReader& aStream) {
  Clear();
  int32_t format = 0;
  // This is either the marker, followed by the format and the data type, or the data type itself.
  // In the second case format stays 0 and reading ends after FSize.
  int32_t dataType = aStream.ReadInt();
  if (dataType == zvCastStreamMarker) {
    format = aStream.ReadInt();
    dataType = aStream.ReadInt();
  }
  // Checked before the conversion to the enum, so a damaged stream cannot produce an undeclared
  // type number at or above the count.
  if (dataType < 0 || dataType >= zvFieldTypeCount) TzvSqlPSMReader::RaiseInvalid(u"CAST data type");
  FDataType = static_cast<FT>(dataType);
  FDecimalPlaces = aStream.ReadInt();
  FExp = aStream.ReadNodeOptAs<TzvSqlSimpleExpression>(this);
  FSize = aStream.ReadInt();
  // With the tokens gone, the accessors return the texts read below.
  FCharacterSet = FCollationName = nullptr;
  if (format > 0) {
    FCharacterSetStr = aStream.ReadWString();
    FCodepage = aStream.ReadInt();
    FCollationNameStr = aStream.ReadWString();
    FLocale = aStream.ReadInt();
    if (aStream.ReadBool()) {
      // Stored in the node before it is loaded, so Clear can free it if reading fails.
      FCompareFlags = new TzvSqlCompareFlags(this);
      FCompareFlags->LoadFromStream(aStream);
    }
  }
}

// ---------------------------------------------------------------------------------------------------------------
// CHAR_LENGTH, OCTET_LENGTH

void zvSqlCharCount(const TzvVariant& aValue, bool aDouble, TzvVariant& aResult) {
  if (zvVarIsEmpty(aValue)) {
    aResult = TzvVariant::Null();
    return;
  }
  // Byte arrays count bytes and strings count UTF-16 units, so a character outside the basic plane
  // counts as 2. Other values are measured by their text: 12345 gives 5.
  int64_t count;
  if (zvVarIsByteArrayKind(aValue.VarType()))
    count = static_cast<int64_t>(aValue.AsBytes().size());
  else if (aValue.VarType() == zvVarOleStr)
    count = static_cast<int64_t>(aValue.AsOleStr().size());
  else
    count = static_cast<int64_t>(zvVarToOleStr(aValue).size());
  // Doubling in 64 bits cannot overflow here; the result is then capped at INT32_MAX.
  if (aDouble) count *= 2;
  aResult = TzvVariant(static_cast<int32_t>(std::min<int64_t>(count, INT32_MAX)));
}

namespace {

bool zvLenIsWide(TzvFieldType aType) noexcept {
  return aType == FT::zvtWideChar || aType == FT::zvtWideString;
}

} // namespace

// The argument must be acceptable as a character type, or MatchType raises. The result type is
// Int32 regardless of the argument.
TzvFieldType TzvSqlsfLength::GetType(TzvSqlContext* aContext) {
  if (!TypeKnown) {
    TzvSqlExprDepthGuard depth;
    FArg1->MatchType(aContext, FT::zvtShortString);
    FType = FT::zvtInt32;
    TypeKnown = true;
  }
  return FType;
}

void TzvSqlsfLength::MatchType(TzvSqlContext*, TzvFieldType aExpectedType) {
  if (aExpectedType != FT::zvtInt32) RaiseTypeMismatch(u"");
}

void TzvSqlsfLength::GetValue(TzvSqlContext* aContext, TzvVariant& aValue) {
  if (IsValueCached(aContext, aValue)) return;
  // Checks the argument's type before it is evaluated.
  GetType(aContext);
  TzvVariant value;
  FArg1->GetValue(aContext, value);
  // Doubling follows the declared type of the argument, not the kind of value it returned.
  zvSqlCharCount(value, DoublesCount(FArg1->GetType(aContext)), aValue);
  SetCachedValue(aContext, aValue);
}

// Comparing class names makes the cast below valid and keeps CHAR_LENGTH and OCTET_LENGTH of the
// same argument distinct.
bool TzvSqlsfLength::Equals(const TzvSqlNode* aNode) const {
  return aNode != nullptr && std::u16string_view(aNode->ClassName()) == ClassName() &&
         NodesIdentical(FArg1, static_cast<const TzvSqlsfLength*>(aNode)->FArg1);
}

void TzvSqlsfLength::Assign(const TzvSqlNode& aSource) {
  CheckAssignSource(aSource);
  Clear();
  FArg1 = CloneExpr(static_cast<const TzvSqlsfLength&>(aSource).FArg1);
  TypeKnown = false;
}

// Two bytes per UTF-16 unit, counted only when bytes were asked for and the argument is declared
// wide.
bool TzvSqlsfCharLen::DoublesCount(TzvFieldType aArgType) const {
  return FResultUnit == TzvSqlCharLenResultUnit::clruBytes && zvLenIsWide(aArgType);
}

bool TzvSqlsfCharLen::Equals(const TzvSqlNode* aNode) const {
  // The base comparison must stay first, as it establishes the class that the cast assumes.
  return TzvSqlsfLength::Equals(aNode) && static_cast<const TzvSqlsfCharLen*>(aNode)->FResultUnit == FResultUnit;
}

void TzvSqlsfCharLen::Assign(const TzvSqlNode& aSource) {
  // Checks the source's type, which the cast on the next line needs.
  TzvSqlsfLength::Assign(aSource);
  FResultUnit = static_cast<const TzvSqlsfCharLen&>(aSource).FResultUnit;
}

TzvString TzvSqlsfCharLen::ToString() const {
  return u" CHAR_LENGTH(" + PartText(FArg1) +
         (FResultUnit == TzvSqlCharLenResultUnit::clruBytes ? TzvString(u" USING OCTETS ") : TzvString()) + u")";
}

// The argument is written without a presence flag, so FArg1 must be set. The unit follows it, in
// the order LoadFromStream reads.
void TzvSqlsfCharLen::SaveToStream(TzvSqlPSMWriter& aStream) const {
  aStream.WriteNode(*FArg1);
  aStream.WriteInt(static_cast<int32_t>(FResultUnit));
}

void TzvSqlsfCharLen::LoadFromStream(TzvSqlPSMReader& aStream) {
  Clear();
  FArg1 = aStream.ReadNodeAs<TzvSqlSimpleExpression>(this);
  FResultUnit = zvSqlReadLengthUnit(aStream);
}

// Bytes are always meant here: a wide 'abc' gives 6, where CHAR_LENGTH without USING OCTETS gives
// 3.
bool TzvSqlsfOctetLen::DoublesCount(TzvFieldType aArgType) const {
  return zvLenIsWide(aArgType);
}

TzvString TzvSqlsfOctetLen::ToString() const {
  return u" OCTET_LENGTH(" + PartText(FArg1) + u")";
}

// No unit is stored, because the class itself fixes it; LoadFromStream accordingly reads just the
// argument.
void TzvSqlsfOctetLen::SaveToStream(TzvSqlPSMWriter& aStream) const {
  aStream.WriteNode(*FArg1);
}

void TzvSqlsfOctetLen::LoadFromStream(TzvSqlPSMReader& aStream) {
  Clear();
  FArg1 = aStream.ReadNodeAs<TzvSqlSimpleExpression>(this);
}

TzvSqlCharLenResultUnit zvSqlReadLengthUnit(TzvSqlPSMReader& aStream) {
  const int32_t unit = aStream.ReadInt();
  // Only 0 and 1 are accepted, tested before the number becomes an enum value.
  if (unit < 0 || unit > 1) TzvSqlPSMReader::RaiseInvalid(u"length unit");
  return static_cast<TzvSqlCharLenResultUnit>(unit);
}
