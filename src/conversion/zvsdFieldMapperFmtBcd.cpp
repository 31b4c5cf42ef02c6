// The packed-decimal converter: numeric sources into FmtBCD and FmtBCD into the numeric types. Text steps use "."
// whatever the process separator, so no result depends on the locale the server runs under.
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "zvsdFieldMapper.h"
#include "zvsdFieldMapperUtils.h"

using F = TzvFieldType;

// Converts numeric values to and from packed decimal, with FmtBCD on at least one side of each
// pair. SelectMapper accepts or refuses the pair and creates a mapper, whose constructor copies
// the field properties it needs and binds the one method that fits the two types. Methods writing
// FmtBCD first build a TBcd and end in StoreRescaled, except for the plain copy between identical
// layouts. Methods reading FmtBCD wrap a body that goes through decimal text, and turn exceptions
// into zvmrInvalid. fbmBestFit decides throughout whether a lossy result is stored or refused.
ZV_DEFINE_CLASSINFO(TzvFmtBCDMapper, TzvFieldMapperClassInfo,
                    (u"TzvFmtBCDMapper", &TzvBaseFieldMapper::zvClassInfo, &TzvFmtBCDMapper::SelectMapper));

namespace {

bool IsIntegerType(F aType) {
  switch (aType) {
  case F::zvtByte:
  case F::zvtWord16:
  case F::zvtWord32:
  case F::zvtAutoInc:
  case F::zvtRecRev:
  case F::zvtInt8:
  case F::zvtInt16:
  case F::zvtInt32:
  case F::zvtInt64:
    return true;
  default:
    return false;
  }
}

// FmtBCD is left out on purpose: SelectMapper tests it separately, and IsFmtBcdTarget adds it for
// the pair FmtBCD to FmtBCD.
bool IsNumericSource(F aType) {
  return IsIntegerType(aType) || aType == F::zvtSingle || aType == F::zvtDouble || aType == F::zvtExtended ||
         aType == F::zvtCurrency || aType == F::zvtBCD;
}

bool IsFmtBcdTarget(F aType) {
  return IsNumericSource(aType) || aType == F::zvtFmtBCD;
}

// Signed and unsigned types of one width share a store because the bit pattern is the same: -1 for
// an Int8 is written as 0xFF. The casts drop high bits silently, so the caller must bring aValue
// into the target's range first.
void WriteInteger(F aType, void* aTarget, int64_t aValue) {
  switch (aType) {
  case F::zvtByte:
  case F::zvtInt8:
    zvStore<uint8_t>(aTarget, static_cast<uint8_t>(aValue));
    break;
  case F::zvtWord16:
  case F::zvtInt16:
    zvStore<uint16_t>(aTarget, static_cast<uint16_t>(aValue));
    break;
  case F::zvtWord32:
  case F::zvtAutoInc:
  case F::zvtRecRev:
  case F::zvtInt32:
    zvStore<uint32_t>(aTarget, static_cast<uint32_t>(aValue));
    break;
  default:
    zvStore<int64_t>(aTarget, aValue);
    break;
  }
}

// The decimal text of a stored FmtBCD value with "." as separator.
TzvAnsiString SourceText(const void* aSource, int32_t aLength) {
  return zvBcdToText(zvBcdFromBytes(aSource, static_cast<size_t>(aLength)), '.');
}

// Succeeds when the whole text is one integer within int64. Trailing characters leave r.ptr short
// of the end, and a number too large sets r.ec, so both are refused.
bool ParseInt64(std::string_view aText, int64_t& aValue) {
  const char* end = aText.data() + aText.size();
  const auto r = std::from_chars(aText.data(), end, aValue);
  return r.ec == std::errc() && r.ptr == end && !aText.empty();
}

// The fixed format takes no exponent: "1e5" stops at the "e" and fails the end test. from_chars
// also ignores the locale, which matches the "." that SourceText puts in.
bool ParseExtended(std::string_view aText, long double& aValue) {
  const char* end = aText.data() + aText.size();
  const auto r = std::from_chars(aText.data(), end, aValue, std::chars_format::fixed);
  return r.ec == std::errc() && r.ptr == end && !aText.empty();
}

} // namespace

TzvBaseFieldMapper* TzvFmtBCDMapper::SelectMapper(TzvFieldDescriptor* aSourceField, TzvAbstractCursor*,
                                                  TzvFieldDescriptor* aTargetField, TzvAbstractCursor*,
                                                  TzvFieldMapperDescriptor* aMapperDesc, TzvMappingMethod& aMapper) {
  aMapper.Clear();
  const F source = aSourceField->FieldType(), target = aTargetField->FieldType();
  const bool served = (source == F::zvtFmtBCD && IsFmtBcdTarget(target)) ||
                      (target == F::zvtFmtBCD && IsNumericSource(source));
  if (!served) return nullptr;
  // The constructor binds aMapper to this object, so the object must outlive the use of that
  // binding.
  return new TzvFmtBCDMapper(aSourceField, aMapper, aMapperDesc, aTargetField);
}

TzvFmtBCDMapper::TzvFmtBCDMapper(TzvFieldDescriptor* aSourceField, TzvMappingMethod& aMapper,
                                 TzvFieldMapperDescriptor* aMapperDesc, TzvFieldDescriptor* aTargetField)
    : fbmBestFit(zvIsBestFit(aMapperDesc)), fbmSourceType(aSourceField->FieldType()),
      fbmSourceLength(aSourceField->Length()), fbmSourceUnits(aSourceField->Units()),
      fbmSourceDecPl(aSourceField->DecPl()), fbmTargetType(aTargetField->FieldType()),
      fbmTargetLength(aTargetField->Length()), fbmTargetUnits(aTargetField->Units()),
      fbmTargetDecPl(aTargetField->DecPl()) {
  // These limits matter for integer targets, where FmtBcdToIntegerBody compares and clamps against
  // them.
  fbmTargetMinInt = zvIntegerMin(fbmTargetType);
  fbmTargetMaxInt = zvIntegerMax(fbmTargetType);
  aMapper.Clear();
  using M = TzvFmtBCDMapper;
  // The order of the tests matters: once the numeric sources are ruled out, the source is FmtBCD
  // itself. Bytes are then copied unchanged if length, units and decimal places all agree;
  // otherwise the value must be rescaled.
  if (fbmTargetType == F::zvtFmtBCD) {
    if (IsIntegerType(fbmSourceType))
      BindInstance<M, &M::IntegerToFmtBcd>(aMapper, this);
    else if (fbmSourceType == F::zvtCurrency || fbmSourceType == F::zvtBCD)
      BindInstance<M, &M::CurrencyToFmtBcd>(aMapper, this);
    else if (fbmSourceType == F::zvtSingle || fbmSourceType == F::zvtDouble)
      BindInstance<M, &M::FloatToFmtBcd>(aMapper, this);
    else if (fbmSourceType == F::zvtExtended)
      BindInstance<M, &M::ExtendedToFmtBcd>(aMapper, this);
    else if (fbmSourceLength == fbmTargetLength && fbmSourceUnits == fbmTargetUnits &&
             fbmSourceDecPl == fbmTargetDecPl)
      BindInstance<M, &M::FmtBcdCopy>(aMapper, this);
    else
      BindInstance<M, &M::FmtBcdToFmtBcd>(aMapper, this);
  } else if (IsIntegerType(fbmTargetType)) {
    BindInstance<M, &M::FmtBcdToInteger>(aMapper, this);
  } else if (fbmTargetType == F::zvtSingle || fbmTargetType == F::zvtDouble || fbmTargetType == F::zvtExtended) {
    BindInstance<M, &M::FmtBcdToFloat>(aMapper, this);
  } else {
    // Given the pairs SelectMapper lets through, Currency and BCD are the targets left here. Both
    // are stored as a scaled int64.
    BindInstance<M, &M::FmtBcdToCurrency>(aMapper, this);
  }
}

// ---- into FmtBCD: exceptions pass ----

uint32_t TzvFmtBCDMapper::StoreRescaled(const TBcd& aValue, void* aTarget) const {
  // Fits the value to the target's units and decimal places. Nonzero flags make a checking action
  // refuse it before the target is written, while best fit stores the adjusted result.
  TBcd result;
  const TzvBcdNormalizeFlags flags = zvNormalizeBcd(aValue, result, fbmTargetUnits, fbmTargetDecPl);
  if (flags != 0 && !fbmBestFit) return zvmrInvalid;
  // The smaller of the two sizes is copied, so a target field longer than a TBcd does not cause a
  // read past result.
  std::memcpy(aTarget, &result, std::min<size_t>(static_cast<size_t>(fbmTargetLength), sizeof(TBcd)));
  return zvmrOk;
}

uint32_t TzvFmtBCDMapper::IntegerToFmtBcd(const void* aSource, void* aTarget) const {
  // The longest 64-bit integer text has 20 characters, such as -9223372036854775808, so to_chars
  // cannot run out of room. It writes no terminator, hence the length taken from r.ptr.
  char text[24];
  const auto r = std::to_chars(text, text + sizeof(text), zvReadStoredInteger(fbmSourceType, aSource));
  TBcd value;
  _StrToBcd2(std::string_view(text, static_cast<size_t>(r.ptr - text)), '.', value);
  return StoreRescaled(value, aTarget);
}

uint32_t TzvFmtBCDMapper::CurrencyToFmtBcd(const void* aSource, void* aTarget) const {
  TBcd value;
  // The stored integer counts ten-thousandths, so 12345 stands for 1.2345. The value is built with
  // all four decimals here, and any reduction is left to StoreRescaled, which can report it.
  zvCurrencyToFmtBcd(value, 32, 4, zvLoad<int64_t>(aSource));
  return StoreRescaled(value, aTarget);
}

uint32_t TzvFmtBCDMapper::FloatToFmtBcd(const void* aSource, void* aTarget) const {
  // Widening a float to double is exact, so one conversion path serves both types.
  const double value =
      fbmSourceType == F::zvtSingle ? static_cast<double>(zvLoad<float>(aSource)) : zvLoad<double>(aSource);
  TBcd bcd;
  zvBcdEntryPoints().DoubleToBcd(value, bcd);
  return StoreRescaled(bcd, aTarget);
}

uint32_t TzvFmtBCDMapper::ExtendedToFmtBcd(const void* aSource, void* aTarget) const {
  TzvFloatRec rec;
  // An extended value goes through a decimal record instead of the DoubleToBcd entry point used
  // for the narrower types.
  zvFloatToDecimal(rec, zvReadExtendedLE(aSource), 19, 64);
  TBcd bcd;
  zvFloatRecToFmtBCD(rec, bcd);
  return StoreRescaled(bcd, aTarget);
}

uint32_t TzvFmtBCDMapper::FmtBcdCopy(const void* aSource, void* aTarget) const {
  std::memcpy(aTarget, aSource, static_cast<size_t>(fbmTargetLength));
  return zvmrOk;
}

uint32_t TzvFmtBCDMapper::FmtBcdToFmtBcd(const void* aSource, void* aTarget) const {
  return StoreRescaled(zvBcdFromBytes(aSource, static_cast<size_t>(fbmSourceLength)), aTarget);
}

// ---- out of FmtBCD: a failing step is a value the target cannot hold ----

uint32_t TzvFmtBCDMapper::FmtBcdToInteger(const void* aSource, void* aTarget) const {
  // The body can throw while decoding the source bytes; catching here makes such a value an
  // ordinary refusal instead of an error that ends the caller's work.
  try {
    return FmtBcdToIntegerBody(aSource, aTarget);
  } catch (const std::exception&) {
    return zvmrInvalid;
  }
}

uint32_t TzvFmtBCDMapper::FmtBcdToIntegerBody(const void* aSource, void* aTarget) const {
  const TzvAnsiString text = SourceText(aSource, fbmSourceLength);
  std::string_view digits = text;
  const size_t point = digits.find('.');
  // A point in the text is enough for a checking action to refuse the value. Best fit cuts the
  // text there, so "12.9" gives 12 and "-12.9" gives -12. A text such as "-.5" leaves a bare "-",
  // which ParseInt64 would reject, so it is replaced by "0".
  if (point != std::string_view::npos) {
    if (!fbmBestFit) return zvmrInvalid;
    digits = digits.substr(0, point); // truncation toward zero
    if (digits == "-") digits = "0";
  }
  int64_t value = 0;
  if (!ParseInt64(digits, value)) return zvmrInvalid;
  // Best fit clamps to the nearer limit: with limits 0 and 255, 300 becomes 255 and -5 becomes 0.
  // This works on values that fit int64; larger ones were already refused by the parse.
  if (value < fbmTargetMinInt || value > fbmTargetMaxInt) {
    if (!fbmBestFit) return zvmrInvalid;
    value = value < fbmTargetMinInt ? fbmTargetMinInt : fbmTargetMaxInt;
  }
  WriteInteger(fbmTargetType, aTarget, value);
  return zvmrOk;
}

uint32_t TzvFmtBCDMapper::FmtBcdToFloat(const void* aSource, void* aTarget) const {
  try {
    return FmtBcdToFloatBody(aSource, aTarget);
  } catch (const std::exception&) {
    return zvmrInvalid;
  }
}

uint32_t TzvFmtBCDMapper::FmtBcdToFloatBody(const void* aSource, void* aTarget) const {
  const TzvAnsiString text = SourceText(aSource, fbmSourceLength);
  long double value = 0;
  if (!ParseExtended(text, value)) return zvmrInvalid;
  switch (fbmTargetType) {
  case F::zvtSingle: {
    // The range test comes before the cast, since converting a value outside float's range is
    // undefined. It applies under best fit too, so such a value is refused and not clamped.
    if (std::fabs(value) > std::numeric_limits<float>::max()) return zvmrInvalid;
    const float stored = static_cast<float>(value);
    // The tolerance is absolute. 0.1 is off by about 1.5e-9 as a float and passes, while 16777217
    // becomes 16777216, is off by 1 and is refused.
    if (!fbmBestFit && std::fabs(static_cast<long double>(stored) - value) > 1e-7L) return zvmrInvalid;
    zvStore<float>(aTarget, stored);
    break;
  }
  case F::zvtDouble: {
    if (std::fabs(value) > std::numeric_limits<double>::max()) return zvmrInvalid;
    const double stored = static_cast<double>(value);
    if (!fbmBestFit && std::fabs(static_cast<long double>(stored) - value) > 1e-15L) return zvmrInvalid;
    zvStore<double>(aTarget, stored);
    break;
  }
  // Extended needs no narrowing from long double, so the range and precision tests of the other
  // two cases have no counterpart here.
  default:
    zvWriteExtendedLE(aTarget, value);
    break;
  }
  return zvmrOk;
}

uint32_t TzvFmtBCDMapper::FmtBcdToCurrency(const void* aSource, void* aTarget) const {
  try {
    return FmtBcdToCurrencyBody(aSource, aTarget);
  } catch (const std::exception&) {
    return zvmrInvalid;
  }
}

uint32_t TzvFmtBCDMapper::FmtBcdToCurrencyBody(const void* aSource, void* aTarget) const {
  const TBcd bcd = zvBcdFromBytes(aSource, static_cast<size_t>(fbmSourceLength));
  // A checking action tests range and decimals on the text beforehand, because the final
  // conversion rounds without saying so.
  if (!fbmBestFit) {
    const TzvAnsiString text = zvBcdToText(bcd, '.');
    long double value = 0;
    if (!ParseExtended(text, value)) return zvmrInvalid;
    // The limits are those of the int64 that is stored, so the value is compared after scaling to
    // ten-thousandths.
    const long double scaled = value * 10000.0L;
    if (scaled > 9223372036854775807.0L || scaled < -9223372036854775808.0L) return zvmrInvalid;
    const size_t point = text.find('.');
    // Counts the characters after the point: "1.2345" has 6 - 1 - 1 = 4 and passes, "1.23456" has
    // 5 and is refused. Under best fit the latter is rounded to 1.2346 and stored as 12346.
    if (point != TzvAnsiString::npos && text.size() - point - 1 > 4) return zvmrInvalid;
  }
  // The text as a Currency: rounded to four decimals (nearest, ties to even).
  Currency value = 0;
  if (!_BCDToCurr(bcd, value)) return zvmrInvalid;
  zvStore<int64_t>(aTarget, value);
  return zvmrOk;
}
