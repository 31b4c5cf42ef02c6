// Packed decimals. See the header for the record layout and the contract of each routine.
#include "zvsdFmtBcd.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>

#include "zvllStreams.h"

static_assert(std::numeric_limits<long double>::digits == 64, "Currency conversion accumulates in 80-bit floats");

TzvBcdToExtendedHook BcdToExtendedHook = nullptr;
TzvBcdCompareHook BcdCompareHook = nullptr;

namespace {

TzvBcdEntryPoints gEntryPoints;

const char16_t kBcdOverflow[] = u"BCD overflow";

[[noreturn]] void RaiseBcdOverflow() {
  throw EzvBcdOverflow(zvrcOutOfRange, TzvString(kBcdOverflow));
}

[[noreturn]] void RaiseTextOverflow() {
  throw EBcdOverflowException(TzvString(kBcdOverflow));
}

[[noreturn]] void RaiseInvalidBcdText(std::u16string_view aText) {
  throw EBcdException(zvFormat(u"%s is not a valid BCD value", {aText}));
}

// 8-bit text is Windows-1252: it is decoded before it reaches the message (zvFormat would read it as UTF-8).
[[noreturn]] void RaiseInvalidBcdText(std::string_view aText) {
  RaiseInvalidBcdText(std::u16string_view(zvWin1252ToString(TzvAnsiString(aText))));
}

[[noreturn]] void RaiseInvalidCast() {
  throw EConvertError(TzvString(u"Invalid variant type conversion"));
}

// Powers of ten as 64-bit integers (10^0 .. 10^18).
constexpr int64_t kPow10I64[19] = {1LL,
                                   10LL,
                                   100LL,
                                   1000LL,
                                   10000LL,
                                   100000LL,
                                   1000000LL,
                                   10000000LL,
                                   100000000LL,
                                   1000000000LL,
                                   10000000000LL,
                                   100000000000LL,
                                   1000000000000LL,
                                   10000000000000LL,
                                   100000000000000LL,
                                   1000000000000000LL,
                                   10000000000000000LL,
                                   100000000000000000LL,
                                   1000000000000000000LL};

// Powers of ten as extended floats; exact up to 10^27, correctly rounded literals above.
constexpr long double kPow10L[65] = {1e0L,  1e1L,  1e2L,  1e3L,  1e4L,  1e5L,  1e6L,  1e7L,  1e8L,  1e9L,  1e10L,
                                     1e11L, 1e12L, 1e13L, 1e14L, 1e15L, 1e16L, 1e17L, 1e18L, 1e19L, 1e20L, 1e21L,
                                     1e22L, 1e23L, 1e24L, 1e25L, 1e26L, 1e27L, 1e28L, 1e29L, 1e30L, 1e31L, 1e32L,
                                     1e33L, 1e34L, 1e35L, 1e36L, 1e37L, 1e38L, 1e39L, 1e40L, 1e41L, 1e42L, 1e43L,
                                     1e44L, 1e45L, 1e46L, 1e47L, 1e48L, 1e49L, 1e50L, 1e51L, 1e52L, 1e53L, 1e54L,
                                     1e55L, 1e56L, 1e57L, 1e58L, 1e59L, 1e60L, 1e61L, 1e62L, 1e63L, 1e64L};

// Digit i of a record that is being built from zero.
inline void PutDigit(TBcd& aBcd, int aIndex, uint8_t aDigit) noexcept {
  aBcd.Fraction[aIndex >> 1] |= (aIndex & 1) ? aDigit : static_cast<uint8_t>(aDigit << 4);
}

TBcd ZeroBcd(uint8_t aPrecision) noexcept {
  TBcd r;
  r.Precision = aPrecision;
  r.SignSpecialPlaces = 2;
  return r;
}

// Index of the first non-zero digit among the first aPrecision digits, aPrecision when all are zero.
int FirstSignificant(const TBcd& aBcd, int aPrecision) noexcept {
  const int bytes = aPrecision >> 1;
  for (int k = 0; k < bytes; ++k) {
    const uint8_t b = aBcd.Fraction[k];
    if (b != 0) return (b & 0xF0) ? 2 * k : 2 * k + 1;
  }
  if ((aPrecision & 1) && (aBcd.Fraction[bytes] & 0xF0)) return aPrecision - 1;
  return aPrecision;
}

// A record whose text exists: precision 1..64, places not above precision.
void CheckTextable(const TBcd& aBcd) {
  const int p = aBcd.Precision;
  if (p == 0 || p > zvBcdMaxDigits || zvBcdPlaces(aBcd) > p) RaiseTextOverflow();
}

// The record read from a stored FmtBCD value: only (precision + 1) / 2 + 2 bytes are read.
TBcd ReadStored(const void* aData) {
  const uint8_t* q = static_cast<const uint8_t*>(aData);
  if (q[0] > zvBcdMaxDigits) RaiseBcdOverflow();
  TBcd r;
  std::memcpy(&r, q, static_cast<size_t>(zvBcdStoredSize(q[0])));
  return r;
}

// The value of a record with precision 0..64 as a floating-point number of type F, correctly rounded (zero is +0).
// Places may exceed the precision (the value then has leading fraction zeros).
template <class F> F BcdToFloat(const TBcd& aBcd) {
  // Up to kExactDigits significant digits fit F's significand and 10^s up to kExactPower is exact in F, so one
  // division rounds correctly; anything longer goes through the decimal text.
  static_assert(std::numeric_limits<F>::digits == 64 || std::numeric_limits<F>::digits == 53);
  constexpr bool kExtended = std::numeric_limits<F>::digits == 64;
  constexpr int kExactDigits = kExtended ? 19 : 15;
  constexpr int kExactPower = kExtended ? 27 : 22;
  const int p = aBcd.Precision;
  const int s = zvBcdPlaces(aBcd);
  const int first = FirstSignificant(aBcd, p);
  if (first == p) return F(0);
  F r;
  if (p - first <= kExactDigits && s <= kExactPower) {
    uint64_t m = 0;
    for (int i = first; i < p; ++i)
      m = m * 10 + zvBcdDigit(aBcd, i);
    r = static_cast<F>(m) / static_cast<F>(kPow10L[s]);
  } else {
    char buf[96];
    int n = 0;
    for (int i = first; i < p; ++i)
      buf[n++] = static_cast<char>('0' + zvBcdDigit(aBcd, i));
    buf[n++] = 'e';
    buf[n++] = '-';
    auto res = std::to_chars(buf + n, buf + sizeof(buf), s);
    std::from_chars(buf, res.ptr, r);
  }
  return zvBcdIsNegative(aBcd) ? -r : r;
}

// The process decimal separator as a UTF-16 character, for text handed out as UTF-16.
char16_t ProcessSeparatorWide() noexcept {
  return zvDefaultFormatSettings().DecimalSeparator;
}

// 8-bit text of a UTF-16 text for the decimal parser: characters above 0xFF can never be part of a number and
// become a byte that no number contains.
std::string NarrowForParse(std::u16string_view aText) {
  std::string r(aText.size(), '\0');
  for (size_t i = 0; i < aText.size(); ++i)
    r[i] = aText[i] <= 0xFF ? static_cast<char>(aText[i]) : '\0';
  return r;
}

// ASCII text of a formatted number (digits, sign, "E", ".", "NAN", "INF") with "." replaced by aSeparator.
std::string NumberTextWithSeparator(const TzvString& aText, char aSeparator) {
  std::string r(aText.size(), '\0');
  for (size_t i = 0; i < aText.size(); ++i) {
    const char c = static_cast<char>(aText[i]);
    r[i] = c == '.' ? aSeparator : c;
  }
  return r;
}

void StrToBcdWith(std::string_view aText, char aSeparator, TBcd& aBcd) {
  if (!_TryStrToBcd2(aText, aBcd, aSeparator)) RaiseInvalidBcdText(aText);
}

void DoubleToBcdWith(double aValue, TBcd& aBcd, char aSeparator) {
  const TzvString text = zvFloatToStrF(aValue, TzvFloatFormat::ffGeneral, 15, 0, zvInvariantFormatSettings());
  StrToBcdWith(NumberTextWithSeparator(text, aSeparator), aSeparator, aBcd);
}

// The exact Currency value as precision 32 with 4 places.
TBcd CurrencyToBcd32(Currency aValue) noexcept {
  TBcd r;
  r.Precision = 32;
  r.SignSpecialPlaces = 4;
  uint64_t m = static_cast<uint64_t>(aValue);
  if (aValue < 0) {
    r.SignSpecialPlaces |= zvBcdSignBit;
    m = 0 - m;
  }
  for (int i = 31; i >= 0 && m != 0; --i) {
    PutDigit(r, i, static_cast<uint8_t>(m % 10));
    m /= 10;
  }
  return r;
}

// The rescaling every variant conversion towards the packed-decimal kind ends with.
TBcd ToVariantScale(const TBcd& aBcd) {
  TBcd r;
  if (zvNormalizeBcd(aBcd, r, 32, 8) != 0) RaiseTextOverflow();
  return r;
}

// The variant as a packed decimal, text read with aSeparator.
void VariantToBcdWith(const TzvVariant& aValue, TBcd& aBcd, char aSeparator) {
  TBcd parsed;
  switch (aValue.VarType()) {
  case zvVarFmtBcd:
    aBcd = zvVariantFmtBcdRecord(aValue);
    return;
  case zvVarOleStr:
    if (!_TryStrToBcd2(NarrowForParse(aValue.AsOleStr()), parsed, aSeparator)) RaiseInvalidBcdText(aValue.AsOleStr());
    break;
  case zvVarString:
    StrToBcdWith(aValue.AsAnsiString(), aSeparator, parsed);
    break;
  case zvVarCurrency:
    // Exact: a Currency value has at most 15 integer digits and 4 decimals.
    parsed = CurrencyToBcd32(aValue.AsCurrencyRaw());
    break;
  case zvVarEmpty:
    parsed = ZeroBcd(8);
    break;
  case zvVarBoolean:
    parsed = ZeroBcd(8);
    if (aValue.AsBoolean()) StrToBcdWith("-1", aSeparator, parsed);
    break;
  case zvVarSingle:
  case zvVarDouble:
  case zvVarDate: {
    const TzvString text =
        zvFloatToStrF(aValue.AsDouble(), TzvFloatFormat::ffFixed, 18, 8, zvInvariantFormatSettings());
    StrToBcdWith(NumberTextWithSeparator(text, aSeparator), aSeparator, parsed);
    break;
  }
  default:
    // Integers exactly from their decimal text (a Double would lose digits above 2^53).
    if (!aValue.IsInteger()) RaiseInvalidCast();
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof(buf), aValue.AsInt64());
    StrToBcdWith(std::string_view(buf, static_cast<size_t>(res.ptr - buf)), aSeparator, parsed);
    break;
  }
  aBcd = ToVariantScale(parsed);
}

// Ten-thousandths of an extended value, rounded to the nearest (ties to even); 9985 when out of range.
Currency ExtendedToCurrency(long double aValue) {
  const long double r = std::nearbyint(aValue * 10000.0L);
  if (!(r >= -9223372036854775808.0L && r <= 9223372036854775807.0L)) RaiseBcdOverflow();
  return static_cast<Currency>(r);
}

// The variant's Currency value (count of ten-thousandths).
Currency VariantAsCurrency(const TzvVariant& aValue) {
  constexpr int64_t kMaxWhole = 922337203685477; // largest integer a Currency holds
  switch (aValue.VarType()) {
  case zvVarCurrency:
    return aValue.AsCurrencyRaw();
  case zvVarEmpty:
    return 0;
  case zvVarBoolean:
    return aValue.AsBoolean() ? -10000 : 0;
  case zvVarSingle:
  case zvVarDouble:
  case zvVarDate:
    return ExtendedToCurrency(aValue.AsDouble());
  case zvVarFmtBcd: {
    Currency c;
    if (!_BCDToCurr(zvVariantFmtBcdRecord(aValue), c)) RaiseBcdOverflow();
    return c;
  }
  case zvVarOleStr:
  case zvVarString: {
    const std::string text =
        aValue.VarType() == zvVarOleStr ? NarrowForParse(aValue.AsOleStr()) : aValue.AsAnsiString();
    TBcd b;
    if (!_TryStrToBcd2(text, b, zvBcdProcessDecimalSeparator())) {
      throw EConvertError(zvFormat(u"'%s' is not a valid floating point value", {aValue.ToString()}));
    }
    Currency c;
    if (!_BCDToCurr(b, c)) RaiseBcdOverflow();
    return c;
  }
  default: {
    if (!aValue.IsInteger()) RaiseInvalidCast();
    const int64_t v = aValue.AsInt64();
    if (v > kMaxWhole || v < -kMaxWhole) RaiseBcdOverflow();
    return v * 10000;
  }
  }
}

// Routines of the packed-decimal variant kind.
TzvString VariantBcdToText(const TzvBytes& aRecord) {
  const TzvAnsiString text = zvBcdToText(zvBcdFromBytes(aRecord.data(), aRecord.size()), '.');
  const char16_t sep = ProcessSeparatorWide();
  TzvString r(text.size(), u'\0');
  for (size_t i = 0; i < text.size(); ++i)
    r[i] = text[i] == '.' ? sep : static_cast<char16_t>(text[i]);
  return r;
}

TzvBytes VariantBcdNegate(const TzvBytes& aRecord) {
  TBcd b = zvBcdFromBytes(aRecord.data(), aRecord.size());
  b.SignSpecialPlaces ^= zvBcdSignBit;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&b);
  return TzvBytes(p, p + sizeof(TBcd));
}

// The decimal hooks.
long double HookBcdToExtended(const void* aBcd) {
  return BcdToFloat<long double>(ReadStored(aBcd));
}

int HookBcdCompare(const void* aLeft, const void* aRight) {
  return zvBcdCompare(ReadStored(aLeft), ReadStored(aRight));
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// Record helpers.

TBcd zvBcdFromBytes(const void* aData, size_t aLength) noexcept {
  TBcd r;
  if (aData && aLength) std::memcpy(&r, aData, std::min(aLength, sizeof(TBcd)));
  return r;
}

// ---------------------------------------------------------------------------------------------------------------
// Rescaling.

TzvBcdNormalizeFlags zvNormalizeBcd(const TBcd& aSource, TBcd& aTarget, int aPrecision, int aPlaces) {
  if (aPrecision < 1 || aPrecision > zvBcdMaxDigits || aPlaces < 0 || aPlaces > aPrecision ||
      aPlaces > zvBcdPlacesMask) {
    RaiseBcdOverflow();
  }
  const int p = aSource.Precision;
  if (p > zvBcdMaxDigits) RaiseBcdOverflow();
  const int s = zvBcdPlaces(aSource);
  TBcd r;
  r.Precision = static_cast<uint8_t>(aPrecision);
  r.SignSpecialPlaces = static_cast<uint8_t>((aSource.SignSpecialPlaces & (zvBcdSignBit | zvBcdSpecialBit)) | aPlaces);
  // The difference of the integer digit counts: source digit i lands at target position i + shift.
  const int shift = (aPrecision - aPlaces) - (p - s);
  TzvBcdNormalizeFlags flags = 0;
  for (int i = 0; i < p; ++i) {
    const uint8_t d = zvBcdDigit(aSource, i);
    const int j = i + shift;
    if (j < 0) {
      if (d) flags |= zvbnIntegerLoss;
    } else if (j >= aPrecision) {
      if (d) flags |= zvbnFractionLoss;
    } else {
      PutDigit(r, j, d);
    }
  }
  aTarget = r;
  return flags;
}

void zvNormalizeBcd(const TBcd& aSource, int aPrecision, int aPlaces, TBcd& aTarget, TzvBcdNormalizeFlags aIgnore) {
  if (zvNormalizeBcd(aSource, aTarget, aPrecision, aPlaces) & ~aIgnore) RaiseBcdOverflow();
}

// ---------------------------------------------------------------------------------------------------------------
// Currency, 64-bit integers, floating point.

TzvBcdNormalizeFlags zvCurrencyToFmtBcd(TBcd& aTarget, int aPrecision, int aPlaces, Currency aValue) {
  return zvNormalizeBcd(CurrencyToBcd32(aValue), aTarget, aPrecision, aPlaces);
}

void zvCurrencyToFmtBcd(int aPrecision, int aPlaces, TzvBcdNormalizeFlags aIgnore, TBcd& aTarget, Currency aValue) {
  zvNormalizeBcd(CurrencyToBcd32(aValue), aPrecision, aPlaces, aTarget, aIgnore);
}

int64_t zvBcdToInt64(const TBcd& aBcd, bool aTruncate) {
  CheckTextable(aBcd);
  TBcd v = aBcd;
  if (aTruncate && zvBcdPlaces(v) > 0) zvNormalizeBcd(v, v, v.Precision, 0);
  const int p = v.Precision;
  const int intDigits = p - zvBcdPlaces(v);
  bool ok = true;
  uint64_t m = 0;
  for (int i = 0; i < intDigits && ok; ++i) {
    ok = !__builtin_mul_overflow(m, 10u, &m) && !__builtin_add_overflow(m, zvBcdDigit(v, i), &m);
  }
  for (int i = intDigits; i < p && ok; ++i)
    ok = zvBcdDigit(v, i) == 0;
  const bool neg = zvBcdIsNegative(v);
  if (ok) ok = neg ? m <= (uint64_t(1) << 63) : m <= uint64_t(std::numeric_limits<int64_t>::max());
  if (!ok) {
    throw EConvertError(
        zvFormat(u"'%s' is not a valid integer value", {zvBcdToText(v, zvBcdProcessDecimalSeparator())}));
  }
  return neg ? static_cast<int64_t>(0 - m) : static_cast<int64_t>(m);
}

void zvFloatToDecimal(TzvFloatRec& aRec, long double aValue, int aPrecision, int aDecimals) {
  aRec = TzvFloatRec();
  aRec.Negative = std::signbit(aValue);
  if (std::isnan(aValue)) {
    aRec.Exponent = zvFloatRecNaNExponent;
    return;
  }
  if (std::isinf(aValue)) {
    aRec.Exponent = zvFloatRecInfExponent;
    return;
  }
  if (aValue == 0) return;
  const int precision = std::clamp(aPrecision, 1, 20);
  const int decimals = std::clamp(aDecimals, 0, 5000);
  const long double mag = std::fabs(aValue);

  // Scientific form d.ddd...e±x rounded to `precision` digits: value = 0.dddd x 10^(x + 1).
  char sci[64];
  const auto sres = std::to_chars(sci, sci + sizeof(sci), mag, std::chars_format::scientific, precision - 1);
  std::string digits;
  int exponent = 0;
  {
    const char* p = sci;
    for (; p < sres.ptr && *p != 'e'; ++p) {
      if (*p != '.') digits.push_back(*p);
    }
    int e = 0;
    if (p < sres.ptr) std::from_chars(p + (p[1] == '+' ? 2 : 1), sres.ptr, e);
    exponent = e + 1;
  }

  if (exponent + decimals < precision) {
    // The decimals limit cuts deeper than the precision: round at 10^-decimals instead.
    std::string fixed(static_cast<size_t>(decimals) + 48, '\0');
    const auto fres = std::to_chars(fixed.data(), fixed.data() + fixed.size(), mag, std::chars_format::fixed, decimals);
    digits.clear();
    int intCount = 0;
    bool inFraction = false;
    for (const char* p = fixed.data(); p < fres.ptr; ++p) {
      if (*p == '.') {
        inFraction = true;
        continue;
      }
      digits.push_back(*p);
      if (!inFraction) ++intCount;
    }
    exponent = intCount;
    size_t lead = 0;
    while (lead < digits.size() && digits[lead] == '0')
      ++lead;
    digits.erase(0, lead);
    exponent -= static_cast<int>(lead);
    if (digits.empty()) exponent = 0;
  }
  while (!digits.empty() && digits.back() == '0')
    digits.pop_back();
  if (digits.empty()) return;
  aRec.Exponent = static_cast<int16_t>(exponent);
  std::memcpy(aRec.Digits, digits.data(), std::min<size_t>(digits.size(), 20));
}

void zvFloatRecToFmtBCD(const TzvFloatRec& aRec, TBcd& aBcd) {
  int n = 0;
  while (n < 21 && aRec.Digits[n] != '\0')
    ++n;
  if (n > 20) RaiseBcdOverflow();
  for (int i = 0; i < n; ++i) {
    if (aRec.Digits[i] < '0' || aRec.Digits[i] > '9') RaiseBcdOverflow();
  }
  const int e = aRec.Exponent;
  if (n == 0) {
    // An infinity or NaN has no digits either; it is no decimal value.
    if (e == zvFloatRecInfExponent || e == zvFloatRecNaNExponent) RaiseBcdOverflow();
    aBcd = ZeroBcd(8);
    return;
  }
  const int leading = e < 0 ? -e : 0;
  const int trailing = e > n ? e - n : 0;
  const int total = leading + n + trailing;
  const int places = e >= n ? 0 : n - e;
  // More than 64 digits do not fit; neither do more than 63 places (the places field has 6 bits).
  if (total > zvBcdMaxDigits || places > zvBcdPlacesMask) RaiseBcdOverflow();
  TBcd r;
  int k = leading; // the leading zeros are already in place
  for (int i = 0; i < n; ++i)
    PutDigit(r, k++, static_cast<uint8_t>(aRec.Digits[i] - '0'));
  r.Precision = static_cast<uint8_t>(total);
  r.SignSpecialPlaces = static_cast<uint8_t>(places | (aRec.Negative ? zvBcdSignBit : 0));
  aBcd = r;
}

// ---------------------------------------------------------------------------------------------------------------
// Text.

char zvBcdProcessDecimalSeparator() noexcept {
  return static_cast<char>(zvDefaultFormatSettings().DecimalSeparator & 0xFF);
}

bool _TryStrToBcd2(std::string_view aText, TBcd& aBcd, char aDecimalSeparator) noexcept {
  const size_t n = aText.size();
  // Layout: an optional leading "-", digits, at most one separator.
  int point = 0; // 1-based position of the separator, 0 when none
  for (size_t i = 0; i < n; ++i) {
    const char c = aText[i];
    if (c >= '0' && c <= '9') continue;
    if (c == '-' && i == 0) continue;
    if (c == aDecimalSeparator && point == 0) {
      point = static_cast<int>(i) + 1;
      continue;
    }
    return false;
  }
  if (n == 0 || (n == 1 && aText[0] == '0')) {
    aBcd = ZeroBcd(8);
    return true;
  }
  // Leading zeros, the sign and one more zero after it are skipped; each moves the separator one place left.
  size_t i = 0;
  while (i < n && aText[i] == '0') {
    ++i;
    if (point > 0) --point;
  }
  bool negative = false;
  if (i < n && aText[i] == '-') {
    negative = true;
    ++i;
    if (point > 0) --point;
    if (i < n && aText[i] == '0') {
      ++i;
      if (point > 0) --point;
    }
  }
  const std::string_view rest = aText.substr(i);
  if (rest.find_first_of("0123456789") == std::string_view::npos) {
    aBcd = ZeroBcd(10);
    return true;
  }
  size_t length = rest.size();
  if (length > static_cast<size_t>(zvBcdMaxDigits)) {
    // Only fraction digits may be cut; an integer part longer than 63 digits is no valid value.
    if (point < 1 || point > zvBcdMaxDigits) return false;
    length = zvBcdMaxDigits;
  }
  TBcd r;
  int k = 0;
  for (size_t j = 0; j < length; ++j) {
    const char c = rest[j];
    if (point > 0 && j + 1 == static_cast<size_t>(point)) continue;
    PutDigit(r, k++, static_cast<uint8_t>(c - '0'));
  }
  const int len = static_cast<int>(length);
  if (point > 0) {
    r.Precision = static_cast<uint8_t>(len - 1);
    r.SignSpecialPlaces = static_cast<uint8_t>(len - point);
  } else {
    r.Precision = static_cast<uint8_t>(len);
    r.SignSpecialPlaces = 0;
  }
  if (negative) r.SignSpecialPlaces |= zvBcdSignBit;
  aBcd = r;
  return true;
}

bool _TryStrToBcd(std::string_view aText, TBcd& aBcd) noexcept {
  return _TryStrToBcd2(aText, aBcd, zvBcdProcessDecimalSeparator());
}

void _StrToBcd2(std::string_view aText, char aDecimalSeparator, TBcd& aBcd) {
  StrToBcdWith(aText, aDecimalSeparator, aBcd);
}

void _StrToBcd(std::string_view aText, TBcd& aBcd) {
  StrToBcdWith(aText, zvBcdProcessDecimalSeparator(), aBcd);
}

TzvAnsiString zvBcdToText(const TBcd& aBcd, char aDecimalSeparator) {
  CheckTextable(aBcd);
  const int p = aBcd.Precision;
  const int intDigits = p - zvBcdPlaces(aBcd);
  // Room for a "0", the separator and 64 digits.
  char buf[2 + zvBcdMaxDigits];
  int len = 0;
  for (int i = 0; i < p; ++i) {
    const uint8_t d = zvBcdDigit(aBcd, i);
    if (i == intDigits) {
      if (len == 0) buf[len++] = '0';
      buf[len++] = aDecimalSeparator;
    }
    if (i < intDigits && len == 0 && d == 0) continue; // leading zero of the integer part
    buf[len++] = static_cast<char>('0' + d);
  }
  if (intDigits > 0 && intDigits < p) {
    while (len > 1 && buf[len - 1] == '0')
      --len;
    if (len > 0 && buf[len - 1] == aDecimalSeparator) --len;
  }
  if (len == 0) buf[len++] = '0';
  TzvAnsiString r;
  r.reserve(static_cast<size_t>(len) + 1);
  if (zvBcdIsNegative(aBcd)) r.push_back('-');
  r.append(buf, static_cast<size_t>(len));
  const char zeroFraction[3] = {'0', aDecimalSeparator, '0'};
  if (r == "-0" || r == std::string_view(zeroFraction, 3) ||
      (r.size() == 4 && r[0] == '-' && std::string_view(r).substr(1) == std::string_view(zeroFraction, 3))) {
    r.assign(1, '0');
  }
  return r;
}

void _BcdToStr(const TBcd& aBcd, TzvAnsiString& aText) {
  aText = zvBcdToText(aBcd, zvBcdProcessDecimalSeparator());
}

double _BcdToDouble(const TBcd& aBcd) {
  CheckTextable(aBcd);
  return BcdToFloat<double>(aBcd);
}

TBcd _DoubleToBcd1(double aValue) {
  TBcd r;
  DoubleToBcdWith(aValue, r, zvBcdProcessDecimalSeparator());
  return r;
}

void _DoubleToBcd2(double aValue, TBcd& aBcd) {
  DoubleToBcdWith(aValue, aBcd, zvBcdProcessDecimalSeparator());
}

bool _BCDToCurr(const TBcd& aBcd, Currency& aValue) noexcept {
  const int p = aBcd.Precision;
  if (p == 0 || p > zvBcdMaxDigits) return false;
  // 80-bit accumulation: exact up to 19 significant digits, rounded beyond.
  long double acc = 0;
  for (int i = 0; i < p; ++i)
    acc = acc * 10 + zvBcdDigit(aBcd, i);
  if (zvBcdIsNegative(aBcd)) acc = -acc;
  const int e = 4 - zvBcdPlaces(aBcd);
  if (e >= 0) {
    acc *= kPow10L[e];
  } else {
    acc /= kPow10L[-e];
  }
  // Rounding to nearest with ties to even is the default mode; the range is checked, never trapped.
  const long double r = std::nearbyint(acc);
  if (!(r >= -9223372036854775808.0L && r <= 9223372036854775807.0L)) return false;
  aValue = static_cast<Currency>(r);
  return true;
}

int zvBcdCompare(const TBcd& aLeft, const TBcd& aRight) {
  const int pa = aLeft.Precision;
  const int pb = aRight.Precision;
  if (pa > zvBcdMaxDigits || pb > zvBcdMaxDigits) RaiseBcdOverflow();
  const int fa = FirstSignificant(aLeft, pa);
  const int fb = FirstSignificant(aRight, pb);
  const int sa = fa == pa ? 0 : (zvBcdIsNegative(aLeft) ? -1 : 1);
  const int sb = fb == pb ? 0 : (zvBcdIsNegative(aRight) ? -1 : 1);
  if (sa != sb) return sa < sb ? -1 : 1;
  if (sa == 0) return 0;
  // Same sign, both non-zero: the position of the first significant digit relative to the point decides first.
  const int orderA = (pa - zvBcdPlaces(aLeft)) - fa;
  const int orderB = (pb - zvBcdPlaces(aRight)) - fb;
  int magnitude = 0;
  if (orderA != orderB) {
    magnitude = orderA > orderB ? 1 : -1;
  } else {
    const int la = pa - fa;
    const int lb = pb - fb;
    const int n = std::max(la, lb);
    for (int k = 0; k < n; ++k) {
      const uint8_t da = k < la ? zvBcdDigit(aLeft, fa + k) : 0;
      const uint8_t db = k < lb ? zvBcdDigit(aRight, fb + k) : 0;
      if (da != db) {
        magnitude = da > db ? 1 : -1;
        break;
      }
    }
  }
  return sa > 0 ? magnitude : -magnitude;
}

// ---------------------------------------------------------------------------------------------------------------
// Variants.

void zvFmtBcdToVariant(const TBcd& aBcd, TzvVariant& aVariant) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&aBcd);
  aVariant = TzvVariant::FmtBcd(TzvBytes(p, p + sizeof(TBcd)));
}

TBcd zvVariantFmtBcdRecord(const TzvVariant& aVariant) {
  if (aVariant.VarType() != zvVarFmtBcd) RaiseInvalidCast();
  const TzvBytes& bytes = aVariant.AsBytes();
  return zvBcdFromBytes(bytes.data(), bytes.size());
}

void VarToBcd(const TzvVariant& aValue, int /*aPrecision*/, int /*aScale*/, TBcd& aBcd) {
  VariantToBcdWith(aValue, aBcd, zvBcdProcessDecimalSeparator());
}

Currency zvVariantToBcd(const TzvVariant& aValue, int aPrecision, int aDecimals) {
  const Currency value = VariantAsCurrency(aValue);
  Currency c = value;
  if (aDecimals >= 0 && aDecimals <= 3) c -= c % kPow10I64[4 - aDecimals]; // toward zero
  const int intDigits = aPrecision - aDecimals;
  if (intDigits <= 0) RaiseBcdOverflow();
  if (intDigits < 15) {
    // The integer part must stay below 10^I.
    const int64_t whole = c / 10000;
    if (whole >= kPow10I64[intDigits] || whole <= -kPow10I64[intDigits]) RaiseBcdOverflow();
  } else if (value == std::numeric_limits<Currency>::min()) {
    // From 15 integer digits on, the value times 10000 may not exceed 9223372036854775807 in magnitude: of the
    // values a Currency holds, only its lowest one (magnitude 2^63) does, before or after dropping decimals.
    RaiseBcdOverflow();
  }
  return c;
}

void zvVariantToFmtBcd(const TzvVariant& aValue, int aPrecision, int aDecimals, void* aBuffer, int aLength) {
  if (aPrecision < 1 || aPrecision > zvBcdMaxDigits || aLength < zvBcdStoredSize(aPrecision)) RaiseBcdOverflow();
  TBcd source;
  VarToBcd(aValue, aPrecision, aDecimals, source);
  TBcd target;
  zvNormalizeBcd(source, aPrecision, aDecimals, target, zvbnFractionLoss);
  const size_t n = std::min(static_cast<size_t>(aLength), sizeof(TBcd));
  std::memcpy(aBuffer, &target, n);
  if (static_cast<size_t>(aLength) > n) std::memset(static_cast<uint8_t*>(aBuffer) + n, 0, aLength - n);
}

void zvFmtBcdVariantUnaryOp(TzvVariant& aValue, TzvVarUnaryOp aOp) {
  if (aOp != TzvVarUnaryOp::opNegate) throw EVariantInvalidOpError(TzvString(u"Invalid variant operation"));
  TBcd b = zvVariantFmtBcdRecord(aValue);
  b.SignSpecialPlaces ^= zvBcdSignBit;
  zvFmtBcdToVariant(b, aValue);
}

// ---------------------------------------------------------------------------------------------------------------
// Entry points and start.

const TzvBcdEntryPoints& zvBcdEntryPoints() noexcept {
  return gEntryPoints;
}

void zvsdFmtBcdInitialize() {
  static std::once_flag once;
  std::call_once(once, [] {
    TzvBcdEntryPoints ep;
    ep.BcdCompare = zvBcdCompare;
    ep.BcdToDouble = _BcdToDouble;
    ep.StrToBcd = _StrToBcd;
    ep.StrToBcd2 = _StrToBcd2;
    ep.DoubleToBcd = _DoubleToBcd2;
    ep.TryStrToBcd = _TryStrToBcd;
    ep.TryStrToBcd2 = _TryStrToBcd2;
    ep.BCDToCurr = _BCDToCurr;
    gEntryPoints = ep;
    BcdToExtendedHook = HookBcdToExtended;
    BcdCompareHook = HookBcdCompare;
    TzvVariantBcdRoutines routines;
    routines.ToText = VariantBcdToText;
    routines.Negate = VariantBcdNegate;
    zvSetVariantBcdRoutines(routines);
  });
}
