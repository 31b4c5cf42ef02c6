/*
 * Converts between native values and UTF-16 text: UTF-8, integers, floating and Currency numbers,
 * dates and times, and GUIDs, plus ASCII case-insensitive comparison and random bytes. Numbers go
 * through one decimal form, TDecimal, which a few layout routines round and print; zvFormat's
 * specifiers and the float and currency functions share them. Dates are split once into calendar
 * fields, which a format walker then prints. Calls without explicit settings read one process-wide
 * settings object. Parsers come in pairs: the zvTry form answers false, the other raises
 * EConvertError.
 */
#include "zvllSysUtils.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <openssl/rand.h>
#include <sys/random.h>

// Compares unit by unit and folds only where the raw units differ, so equal text costs no folding.
// Lengths must match first; two empty texts are equal.
bool zvSameTextAscii(std::u16string_view a, std::u16string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i] && zvUpCaseAscii(a[i]) != zvUpCaseAscii(b[i])) return false;
  return true;
}

// The length test comes first, so a prefix longer than the text is a plain false. An empty prefix
// matches every text.
bool zvStartsTextAscii(std::u16string_view a, std::u16string_view aPrefix) noexcept {
  return a.size() >= aPrefix.size() && zvSameTextAscii(a.substr(0, aPrefix.size()), aPrefix);
}

// Orders by the first unit that still differs after folding, by its UTF-16 value; when one text
// runs out, the shorter comes first, so "abc" against "abcd" gives -1. The result is 0 exactly
// when zvSameTextAscii answers true.
int32_t zvCompareTextAscii(std::u16string_view a, std::u16string_view b) noexcept {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;
    const char16_t c1 = zvUpCaseAscii(a[i]);
    const char16_t c2 = zvUpCaseAscii(b[i]);
    if (c1 != c2) return c1 < c2 ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// Decodes strictly and never fails: each byte that cannot start a valid sequence becomes one
// U+FFFD and decoding resumes at the very next byte. The bytes C0 80 therefore give two
// replacement characters. Since a replaced byte is lost, such input does not survive a round trip
// through zvStringToUtf8.
TzvString zvUtf8ToString(const std::string& s) {
  TzvString out;
  // One unit per byte is always enough: even a four-byte sequence yields only two units.
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    uint32_t c = p[i];
    // The lead byte gives the sequence length; 0 marks a stray continuation byte or a byte that
    // starts nothing. The check against n below also catches a sequence cut off by the end of the
    // text, before any byte past the end is read.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > n) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    bool ok = true;
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    static const uint32_t minForLen[5] = {0, 0, 0x80, 0x800, 0x10000};
    // The table rejects overlong forms, where a value is spelled with more bytes than it needs (a
    // two-byte form must reach 0x80). Surrogate values and anything above 0x10FFFF are refused as
    // well, so what is emitted is valid UTF-16.
    if (!ok || cp < minForLen[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    // Splits into a surrogate pair: U+1F600 leaves 0xF600 after the subtraction, whose upper ten
    // bits give D83D and lower ten bits DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

std::string zvStringToUtf8(const TzvString& s) {
  const size_t n = s.size();
  // The ASCII units before the first other one (all of most texts) go over in one pass without a per-unit append.
  size_t ascii = 0;
  while (ascii < n && s[ascii] < 0x80)
    ++ascii;
  std::string out(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(ascii));
  if (ascii == n) return out;
  // Worst case: each remaining unit takes three bytes, which is ascii + 3 * (n - ascii). A
  // surrogate pair needs four bytes for two units and so stays below that.
  out.reserve(n + (n - ascii) * 2);
  for (size_t i = ascii; i < n; ++i) {
    uint32_t cp = s[i];
    // A high surrogate counts only together with a low one right after it; the pair is consumed as
    // a whole through the extra increment. The bound on i + 1 keeps a high surrogate at the end of
    // the text from reading further.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD; // lone surrogate
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

// The UTF-8 text is built on the first call and kept in fWhat, so the returned pointer stays
// usable while the exception object lives and fWhat is unchanged. The conversion can run out of
// memory, and this method must not throw, hence the fixed fallback text.
const char* Exception::what() const noexcept {
  try {
    if (fWhat.empty() && !fMessage.empty()) fWhat = zvStringToUtf8(fMessage);
    return fWhat.c_str();
  } catch (...) {
    return "Exception";
  }
}

// ===============================================================================================================
// Formatting kernel.

namespace {

// ---------------------------------------------------------------------------------------------------------------
// Text helpers.

void AppendAscii(TzvString& out, const char* s, size_t n) {
  for (size_t i = 0; i < n; ++i)
    out.push_back(static_cast<char16_t>(static_cast<unsigned char>(s[i])));
}
void AppendAscii(TzvString& out, const char* s) {
  AppendAscii(out, s, std::strlen(s));
}

// Decimal digits of `v`, at least `minDigits` of them.
void AppendUnsigned(TzvString& out, uint64_t v, int minDigits = 1) {
  // Digits are produced lowest first and then copied out backwards. The buffer needs room only for
  // the 20 digits of the largest value, because padding zeros go straight to the output; minDigits
  // may thus be larger than the buffer. The do-while makes zero print as one "0".
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  for (int i = n; i < minDigits; ++i)
    out.push_back(u'0');
  while (n)
    out.push_back(static_cast<char16_t>(buf[--n]));
}

// Works like AppendUnsigned, four bits at a time; 64 bits need at most 16 digits, the exact size
// of the buffer. minDigits pads and never cuts.
void AppendHex(TzvString& out, uint64_t v, int minDigits) {
  static const char kHex[] = "0123456789ABCDEF";
  char buf[16];
  int n = 0;
  do {
    buf[n++] = kHex[v & 15];
    v >>= 4;
  } while (v);
  for (int i = n; i < minDigits; ++i)
    out.push_back(u'0');
  while (n)
    out.push_back(static_cast<char16_t>(buf[--n]));
}

// Negates in unsigned arithmetic, since -INT64_MIN does not fit in int64_t. For that value the
// result is 2^63, as it should be.
uint64_t Magnitude(int64_t v) noexcept {
  return v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
}

TzvString SignedToStr(int64_t v) {
  TzvString s;
  if (v < 0) s.push_back(u'-');
  AppendUnsigned(s, Magnitude(v));
  return s;
}

// ---------------------------------------------------------------------------------------------------------------
// Decimal form of a number: value = 0.d1 d2 ... dn x 10^exp, digits without trailing zeros (none for zero).

enum class TSpecial : uint8_t { None, NaN, PosInf, NegInf };

// Two examples of the form: 1234.5 has the digits 12345, n = 5 and exp = 4; 0.05 has the single
// digit 5, n = 1 and exp = -1. The digits are characters, not numbers, and only the first n mean
// anything. When special is not None, the other fields carry no value and AppendSpecial must run
// first.
struct TDecimal {
  bool neg = false;
  TSpecial special = TSpecial::None;
  int exp = 0;
  int n = 0;
  char d[24] = {};

  // Restores the rule that the last digit is not zero. It has to run after each change of the
  // digits, because FormatGeneral derives the number of decimals to print from n.
  void StripZeros() {
    while (n > 0 && d[n - 1] == '0')
      --n;
    if (n == 0) {
      exp = 0;
      neg = false; // a value that rounds to zero prints without a sign
    }
  }

  // Keeps the first `keep` digits, rounding half away from zero.
  void RoundAt(int keep) {
    // With no digit beyond the kept ones there is nothing to round; the printers fill up with
    // zeros through Digit.
    if (keep >= n) return;
    // The rounding place lies more than one position ahead of the first digit, so the value is
    // below half a unit there: 0.0004 at two decimals has exp = -3 and keep = -1, and becomes
    // zero.
    if (keep < 0) {
      n = 0;
      StripZeros();
      return;
    }
    bool up = d[keep] >= '5';
    n = keep;
    if (up) {
      // Carries through trailing nines. 9.996 at two decimals has the digits 9996 and keep = 3:
      // the 6 rounds up, 999 turns to 000, and the branch for all nines makes it 100 with exp
      // raised from 1 to 2, that is 10.00. With keep = 0 the same branch turns 0.005 into 0.01.
      int i = n - 1;
      while (i >= 0 && d[i] == '9')
        d[i--] = '0';
      if (i >= 0) {
        ++d[i];
      } else { // all nines (or no digits kept): becomes 1 at the next power of ten
        d[0] = '1';
        n = 1;
        ++exp;
        for (int k = 1; k < keep; ++k)
          d[k] = '0';
        if (keep > 1) n = keep;
      }
    }
    StripZeros();
  }
  void RoundSignificant(int digits) { RoundAt(digits); }
  // exp counts the digits ahead of the decimal point, so adding the wanted decimals gives the
  // number of digits to keep. The sum can be negative for small values, which RoundAt handles.
  void RoundDecimals(int decimals) { RoundAt(exp + decimals); }
};

// At most 18 significant digits, the precision a 64-bit significand carries.
TDecimal DecimalFromExtended(long double v) {
  TDecimal r;
  if (std::isnan(v)) {
    r.special = TSpecial::NaN;
    return r;
  }
  if (std::isinf(v)) {
    r.special = v < 0 ? TSpecial::NegInf : TSpecial::PosInf;
    return r;
  }
  if (v == 0) return r;
  r.neg = std::signbit(v);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17Le", std::fabs(v));
  // buf: "d.ddddddddddddddddde[+-]xx"
  const char* p = buf;
  // Everything that is not a digit is skipped, so the decimal point may be whatever the C locale
  // prints.
  for (; *p && *p != 'e'; ++p)
    if (*p >= '0' && *p <= '9') r.d[r.n++] = *p;
  int e = (*p == 'e') ? std::atoi(p + 1) : 0;
  // The printed form has one digit ahead of the point and TDecimal has none, so the exponent grows
  // by one: 1234.5 prints as 1.2345e+03 and gets exp = 4.
  r.exp = e + 1;
  r.StripZeros();
  r.neg = std::signbit(v) && r.n > 0;
  return r;
}

// The exact digits of an integer magnitude (all 20 of UINT64_MAX).
TDecimal DecimalFromInteger(uint64_t m, bool neg) {
  TDecimal r;
  if (m == 0) return r;
  char buf[24];
  int n = 0;
  while (m) {
    buf[n++] = static_cast<char>('0' + m % 10);
    m /= 10;
  }
  for (int i = 0; i < n; ++i)
    r.d[i] = buf[n - 1 - i];
  r.n = n;
  r.exp = n;
  r.neg = neg;
  r.StripZeros();
  return r;
}

// A Currency is an integer count of ten-thousandths, so shifting exp by four is an exact division:
// 12345 gives the digits 12345 with exp = 1, or 1.2345. Zero keeps exp = 0, as StripZeros leaves
// it.
TDecimal DecimalFromCurrency(Currency c) {
  TDecimal r = DecimalFromInteger(Magnitude(c), c < 0);
  if (r.n > 0) r.exp -= 4;
  return r;
}

// Positions outside the stored digits read as zero. The layouts rely on this both for the zeros
// between the decimal point and the first digit (negative i) and for padding behind the last one.
char16_t Digit(const TDecimal& dec, int i) {
  return i >= 0 && i < dec.n ? static_cast<char16_t>(dec.d[i]) : u'0';
}

bool AppendSpecial(TzvString& out, const TDecimal& dec) {
  switch (dec.special) {
  case TSpecial::NaN:
    AppendAscii(out, "NAN");
    return true;
  case TSpecial::PosInf:
    AppendAscii(out, "INF");
    return true;
  case TSpecial::NegInf:
    AppendAscii(out, "-INF");
    return true;
  case TSpecial::None:
    break;
  }
  return false;
}

// minDigits is a minimum of at most 4, and even 0 prints one digit: an exponent of -5 gives E-5
// with 0 and E-005 with 3.
void AppendExponent(TzvString& out, int e, int minDigits, bool alwaysSign) {
  out.push_back(u'E');
  if (e < 0)
    out.push_back(u'-');
  else if (alwaysSign)
    out.push_back(u'+');
  AppendUnsigned(out, static_cast<uint64_t>(e < 0 ? -e : e), std::clamp(minDigits, 0, 4));
}

// Significant digits of the exact kinds (integers and Currency): all digits of UINT64_MAX. Floating values carry at
// most cMaxFloatDigits.
constexpr int cMaxExactDigits = 20;
constexpr int cMaxFloatDigits = 18;

// Integer part (with separators when `thousand` is not 0) and exactly `decimals` decimals.
void AppendFixedDigits(TzvString& out, const TDecimal& dec, int decimals, char16_t decSep, char16_t thousand) {
  // A value below one has exp <= 0 and shows a single 0 ahead of the point. The sign is left to
  // the caller, which matters for the currency layouts that put it elsewhere.
  int intDigits = dec.exp > 0 ? dec.exp : 0;
  if (intDigits == 0) {
    out.push_back(u'0');
  } else {
    for (int i = 0; i < intDigits; ++i) {
      // A separator goes in when a multiple of three digits remains: 1234567 has seven integer
      // digits, so one comes before i = 1 and one before i = 4.
      if (thousand && i > 0 && (intDigits - i) % 3 == 0) out.push_back(thousand);
      out.push_back(Digit(dec, i));
    }
  }
  if (decimals > 0) {
    out.push_back(decSep);
    for (int i = 0; i < decimals; ++i)
      out.push_back(Digit(dec, dec.exp + i));
  }
}

// Prints the shortest layout of the rounded value: no trailing zeros, and plain digits unless the
// number is too large for the precision or too small. dec is taken by value, so rounding leaves
// the caller's copy alone.
void FormatGeneral(TzvString& out, TDecimal dec, int precision, int expDigits, char16_t decSep) {
  if (AppendSpecial(out, dec)) return;
  dec.RoundSignificant(precision);
  if (dec.n == 0) {
    out.push_back(u'0');
    return;
  }
  if (dec.neg) out.push_back(u'-');
  // The lower limit still shows 0.0001 in plain digits, as it has exp = -3; 0.00001 has exp = -4
  // and becomes 1E-5. The upper limit keeps plain digits from showing zeros that the precision
  // does not vouch for.
  if (dec.exp > precision || dec.exp < -3) {
    out.push_back(Digit(dec, 0));
    if (dec.n > 1) {
      out.push_back(decSep);
      for (int i = 1; i < dec.n; ++i)
        out.push_back(Digit(dec, i));
    }
    AppendExponent(out, dec.exp - 1, expDigits, false);
    return;
  }
  // Just enough decimals to reach the last digit. With a negative exp this includes the leading
  // zeros: 0.0001 has n = 1 and exp = -3, hence four decimals.
  int decimals = dec.n > dec.exp ? dec.n - dec.exp : 0;
  AppendFixedDigits(out, dec, decimals, decSep, 0);
}

// Unlike FormatGeneral it always prints `precision` digits, padded with zeros, and always signs
// the exponent: 1234.5 at 15 digits is 1.23450000000000E+003. Zero has no digits and gets the
// exponent 0 instead of exp - 1.
void FormatExponent(TzvString& out, TDecimal dec, int precision, int expDigits, char16_t decSep) {
  if (AppendSpecial(out, dec)) return;
  dec.RoundSignificant(precision);
  if (dec.neg) out.push_back(u'-');
  out.push_back(Digit(dec, 0));
  if (precision > 1) {
    out.push_back(decSep);
    for (int i = 1; i < precision; ++i)
      out.push_back(Digit(dec, i));
  }
  AppendExponent(out, dec.n ? dec.exp - 1 : 0, expDigits, true);
}

// Fixed, number and currency layouts. Values with more integer digits than `precision` fall back to general.
void FormatFixedKind(TzvString& out, TDecimal dec, TzvFloatFormat kind, int precision, int decimals,
                     const TzvFormatSettings& fs) {
  if (AppendSpecial(out, dec)) return;
  dec.RoundSignificant(precision);
  dec.RoundDecimals(decimals);
  // Tested after rounding, since a carry can add an integer digit. FormatGeneral then sees the
  // same exp > precision and picks the exponent form: 1E18 in a fixed format at 18 digits has exp
  // = 19 and prints as 1E18.
  if (dec.exp > precision) {
    FormatGeneral(out, dec, precision, 0, fs.DecimalSeparator);
    return;
  }
  const char16_t thousand = kind == TzvFloatFormat::ffFixed ? 0 : fs.ThousandSeparator;
  if (kind != TzvFloatFormat::ffCurrency) {
    if (dec.neg) out.push_back(u'-');
    AppendFixedDigits(out, dec, decimals, fs.DecimalSeparator, thousand);
    return;
  }
  // The digits are built apart from the sign, because the settings decide where the sign, the
  // currency text and the parentheses go around them. For an amount of 1.10 and a currency text of
  // $, negative layout 1 gives -$1.10, layout 5 gives -1.10$ and layout 0, reached through the
  // default, gives ($1.10).
  TzvString num;
  AppendFixedDigits(num, dec, decimals, fs.DecimalSeparator, thousand);
  const TzvString& cur = fs.CurrencyString;
  if (!dec.neg) {
    switch (fs.CurrencyFormat) {
    case 1:
      out += num + cur;
      break;
    case 2:
      out += cur + u" " + num;
      break;
    case 3:
      out += num + u" " + cur;
      break;
    default:
      out += cur + num;
      break;
    }
    return;
  }
  switch (fs.NegCurrFormat) {
  case 1:
    out += u"-" + cur + num;
    break;
  case 2:
    out += cur + u"-" + num;
    break;
  case 3:
    out += cur + num + u"-";
    break;
  case 4:
    out += u"(" + num + cur + u")";
    break;
  case 5:
    out += u"-" + num + cur;
    break;
  case 6:
    out += num + u"-" + cur;
    break;
  case 7:
    out += num + cur + u"-";
    break;
  case 8:
    out += u"-" + num + u" " + cur;
    break;
  case 9:
    out += u"-" + cur + u" " + num;
    break;
  case 10:
    out += num + u" " + cur + u"-";
    break;
  case 11:
    out += cur + u" " + num + u"-";
    break;
  case 12:
    out += cur + u" -" + num;
    break;
  case 13:
    out += num + u"- " + cur;
    break;
  case 14:
    out += u"(" + cur + u" " + num + u")";
    break;
  case 15:
    out += u"(" + num + u" " + cur + u")";
    break;
  default:
    out += u"(" + cur + num + u")";
    break;
  }
}

// precision: significant digits (1..20, the digits of the largest 64-bit integer); digits: the exponent's minimum
// digits (general, exponent) or the decimals (fixed kinds), used as given.
void FormatDecimal(TzvString& out, const TDecimal& dec, TzvFloatFormat format, int precision, int digits,
                   const TzvFormatSettings& fs) {
  // The lower bound of 1 guarantees a leading digit for the general and exponent layouts. The
  // callers apply the tighter limit of 18 digits for floating values themselves.
  precision = std::clamp(precision, 1, cMaxExactDigits);
  switch (format) {
  case TzvFloatFormat::ffGeneral:
    FormatGeneral(out, dec, precision, digits, fs.DecimalSeparator);
    break;
  case TzvFloatFormat::ffExponent:
    FormatExponent(out, dec, precision, digits, fs.DecimalSeparator);
    break;
  default:
    FormatFixedKind(out, dec, format, precision, std::max(digits, 0), fs);
    break;
  }
}

// ---------------------------------------------------------------------------------------------------------------
// zvFormat.

[[noreturn]] void FormatError(std::u16string_view fmt) {
  // Raised for a malformed specifier as well as for an argument of the wrong kind. It does not
  // return, so the code behind a failed check can rely on the kind.
  throw EConvertError(u"Format '" + TzvString(fmt) + u"' invalid or incompatible with argument");
}
[[noreturn]] void NoArgument(std::u16string_view fmt) {
  throw EConvertError(u"No argument for format '" + TzvString(fmt) + u"'");
}

bool IsIntegerKind(TzvFormatArg::TKind k) {
  using K = TzvFormatArg::TKind;
  return k == K::Int32 || k == K::UInt32 || k == K::Int64 || k == K::UInt64;
}
bool IsSignedKind(TzvFormatArg::TKind k) {
  return k == TzvFormatArg::TKind::Int32 || k == TzvFormatArg::TKind::Int64;
}

// Walks the format once, copying literal text and handing each specifier to Spec, which returns
// the position behind it. The arguments are consumed through one cursor, fNext, shared by values
// and by "*" widths and precisions. The object keeps only views and pointers to the format,
// arguments and settings, so it must not outlive the call that supplied them.
class TFormatter {
public:
  TFormatter(std::u16string_view fmt, std::initializer_list<TzvFormatArg> args, const TzvFormatSettings& fs)
      : fFmt(fmt), fArgs(args.begin()), fCount(args.size()), fFs(fs) {}

  TzvString Run() {
    TzvString out;
    out.reserve(fFmt.size() + 16);
    size_t i = 0;
    const size_t n = fFmt.size();
    while (i < n) {
      // Finds the next percent sign so that the literal text in between is copied in one piece. A
      // lone percent sign at the very end still reaches Spec, which reports it as an error.
      const char16_t* pct = std::char_traits<char16_t>::find(fFmt.data() + i, n - i, u'%');
      size_t next = pct ? static_cast<size_t>(pct - fFmt.data()) : n;
      out.append(fFmt.data() + i, next - i);
      if (next == n) break;
      i = next + 1;
      if (i < n && fFmt[i] == u'%') {
        out.push_back(u'%');
        ++i;
        continue;
      }
      i = Spec(out, i);
    }
    return out;
  }

private:
  // Parses a decimal number or "*" at `i`; -1 when neither is there.
  int Number(size_t& i) {
    const size_t n = fFmt.size();
    if (i < n && fFmt[i] == u'*') {
      ++i;
      // A "*" takes its argument before the value it applies to: "%*d" with 5 and 42 uses 5 as the
      // width and prints 42 with three blanks ahead of it.
      const TzvFormatArg& a = Arg();
      if (!IsIntegerKind(a.Kind())) FormatError(fFmt);
      // Unsigned values are capped at INT_MAX before the conversion; otherwise a huge one could
      // turn negative and silently count as zero.
      int64_t v =
          IsSignedKind(a.Kind()) ? a.AsInt64() : static_cast<int64_t>(std::min<uint64_t>(a.AsUInt64(), INT_MAX));
      if (v < 0) v = 0; // a negative width or precision from an argument counts as none
      if (v > zvMaxFormatWidth) FormatError(fFmt);
      return static_cast<int>(v);
    }
    if (i >= n || fFmt[i] < u'0' || fFmt[i] > u'9') return -1;
    int v = 0;
    while (i < n && fFmt[i] >= u'0' && fFmt[i] <= u'9') {
      v = v * 10 + (fFmt[i] - u'0');
      // Checking after each digit stops a long run of digits before v can overflow.
      if (v > zvMaxFormatWidth) FormatError(fFmt);
      ++i;
    }
    return v;
  }

  const TzvFormatArg& Arg() {
    if (fNext >= fCount) NoArgument(fFmt);
    return fArgs[fNext++];
  }

  // Parses [index:][-][width][.precision]type. The first number can be an index or a width, and
  // only the colon behind it tells which. In "%1:-8.3s" the 1 moves the argument cursor, the minus
  // asks for left alignment, 8 is the width and 3 the precision.
  size_t Spec(TzvString& out, size_t i) {
    const size_t n = fFmt.size();
    int width = Number(i);
    if (i < n && fFmt[i] == u':') {
      ++i;
      if (width < 0) FormatError(fFmt);
      // Moves the shared cursor, so later specifiers without an index carry on from here: after
      // "%1:d" a plain "%d" takes argument 2. An index past the end is caught by Arg.
      fNext = static_cast<size_t>(width);
      width = -1;
    }
    bool left = false;
    if (width < 0 && i < n && fFmt[i] == u'-') {
      left = true;
      ++i;
    }
    if (width < 0) width = Number(i);
    int prec = -1;
    if (i < n && fFmt[i] == u'.') {
      ++i;
      prec = Number(i);
      // A dot with no number behind it means precision 0, which differs from no dot at all: -1
      // lets Convert choose its default.
      if (prec < 0) prec = 0;
    }
    if (i >= n) FormatError(fFmt);
    char16_t type = fFmt[i++];
    if (type >= u'A' && type <= u'Z') type = static_cast<char16_t>(type + 32);

    // The value goes into its own text first, as the padding depends on its final length. A width
    // never cuts a longer value.
    TzvString field;
    Convert(field, type, prec);
    size_t w = width > 0 ? static_cast<size_t>(width) : 0;
    if (field.size() >= w) {
      out += field;
    } else if (left) {
      out += field;
      out.append(w - field.size(), u' ');
    } else {
      out.append(w - field.size(), u' ');
      out += field;
    }
    return i;
  }

  // The argument is fetched before the type letter is looked at, so when none is left the missing
  // argument is reported even for an unknown letter.
  void Convert(TzvString& field, char16_t type, int prec) {
    using K = TzvFormatArg::TKind;
    const TzvFormatArg& a = Arg();
    const K k = a.Kind();
    switch (type) {
    case u'd': {
      if (!IsIntegerKind(k)) FormatError(fFmt);
      uint64_t m;
      if (IsSignedKind(k)) {
        // The sign is written ahead of the zero padding and does not count toward the precision:
        // "%.3d" with -5 gives -005.
        if (a.AsInt64() < 0) field.push_back(u'-');
        m = Magnitude(a.AsInt64());
      } else {
        m = a.AsUInt64();
      }
      AppendUnsigned(field, m, prec);
      return;
    }
    case u'u':
    case u'x': {
      if (!IsIntegerKind(k)) FormatError(fFmt);
      // An Int32 is narrowed to 32 bits first, so -1 with "%x" prints FFFFFFFF and is not widened
      // to 64 bits.
      uint64_t v = k == K::Int32 ? static_cast<uint32_t>(a.AsInt64()) : a.AsUInt64();
      if (type == u'u')
        AppendUnsigned(field, v, prec);
      else
        AppendHex(field, v, prec);
      return;
    }
    case u'p':
      if (k != K::Pointer) FormatError(fFmt);
      AppendHex(field, reinterpret_cast<uintptr_t>(a.AsPointer()), 16);
      return;
    case u's':
      if (k == K::String) {
        std::u16string_view s = a.AsString();
        if (prec >= 0 && static_cast<size_t>(prec) < s.size()) s = s.substr(0, static_cast<size_t>(prec));
        field.append(s);
      } else if (k == K::AnsiString) {
        // Decoded before the cut, so the precision counts UTF-16 units here just as it does for
        // the String kind, not bytes.
        TzvString s = zvUtf8ToString(std::string(a.AsAnsiString()));
        if (prec >= 0 && static_cast<size_t>(prec) < s.size()) s.resize(static_cast<size_t>(prec));
        field += s;
      } else {
        FormatError(fFmt);
      }
      return;
    case u'e':
    case u'f':
    case u'g':
    case u'n':
    case u'm': {
      // Integers and Currency are formatted from their exact digits; floating values from at most 18.
      TDecimal dec;
      if (k == K::Extended)
        dec = DecimalFromExtended(a.AsExtended());
      else if (k == K::Currency)
        dec = DecimalFromCurrency(a.AsInt64());
      else if (IsSignedKind(k))
        dec = DecimalFromInteger(Magnitude(a.AsInt64()), a.AsInt64() < 0);
      else if (IsIntegerKind(k))
        dec = DecimalFromInteger(a.AsUInt64(), false);
      else
        FormatError(fFmt);
      // For "e" and "g" the specifier's precision means significant digits and is capped by this.
      // For "f", "n" and "m" it means decimals, and the significant digits are set to the full
      // amount the kind can carry, so a UInt64 keeps all its 20 digits.
      const int maxPrec = k == K::Extended ? cMaxFloatDigits : cMaxExactDigits;
      switch (type) {
      case u'e':
        FormatDecimal(field, dec, TzvFloatFormat::ffExponent, prec < 0 ? 15 : std::min(prec, maxPrec), 3, fFs);
        break;
      case u'g':
        FormatDecimal(field, dec, TzvFloatFormat::ffGeneral, prec < 0 ? 15 : std::min(prec, maxPrec), 3, fFs);
        break;
      case u'f':
        FormatDecimal(field, dec, TzvFloatFormat::ffFixed, maxPrec, prec < 0 ? 2 : prec, fFs);
        break;
      case u'n':
        FormatDecimal(field, dec, TzvFloatFormat::ffNumber, maxPrec, prec < 0 ? 2 : prec, fFs);
        break;
      default:
        FormatDecimal(field, dec, TzvFloatFormat::ffCurrency, maxPrec, prec < 0 ? fFs.CurrencyDecimals : prec, fFs);
        break;
      }
      return;
    }
    default:
      FormatError(fFmt);
    }
  }

  std::u16string_view fFmt;
  // Points into the caller's initializer list, whose elements last only until the end of the
  // calling expression.
  const TzvFormatArg* fArgs;
  size_t fCount;
  size_t fNext = 0;
  const TzvFormatSettings& fFs;
};

// Built on first use, so that formatting from other units' static initialisers is safe.
TzvFormatSettings& DefaultSettings() {
  static TzvFormatSettings settings;
  return settings;
}

} // namespace

// A separate object from the changeable defaults, so text made with it stays the same whatever
// zvSetDefaultFormatSettings installs.
const TzvFormatSettings& zvInvariantFormatSettings() noexcept {
  static const TzvFormatSettings settings;
  return settings;
}
const TzvFormatSettings& zvDefaultFormatSettings() noexcept {
  return DefaultSettings();
}
// Assigns into the one shared object, so references handed out earlier by zvDefaultFormatSettings
// show the new values too. No lock is taken here: call it while no other thread is formatting with
// the defaults.
void zvSetDefaultFormatSettings(const TzvFormatSettings& fs) {
  DefaultSettings() = fs;
}

TzvString zvFormat(std::u16string_view fmt, std::initializer_list<TzvFormatArg> args) {
  return TFormatter(fmt, args, DefaultSettings()).Run();
}
TzvString zvFormat(std::u16string_view fmt, std::initializer_list<TzvFormatArg> args, const TzvFormatSettings& fs) {
  return TFormatter(fmt, args, fs).Run();
}

// ---------------------------------------------------------------------------------------------------------------
// Integers.

TzvString zvIntToDecStr(int v) {
  return SignedToStr(v);
}
TzvString zvIntToDecStr(long v) {
  return SignedToStr(v);
}
TzvString zvIntToDecStr(long long v) {
  return SignedToStr(v);
}
TzvString zvIntToDecStr(unsigned v) {
  TzvString s;
  AppendUnsigned(s, v);
  return s;
}
TzvString zvIntToDecStr(unsigned long v) {
  TzvString s;
  AppendUnsigned(s, v);
  return s;
}
TzvString zvIntToDecStr(unsigned long long v) {
  TzvString s;
  AppendUnsigned(s, v);
  return s;
}
// The digit count is a minimum between 0 and 16 and never shortens the value: 255 with 4 digits
// gives 00FF, and with 1 digit FF.
TzvString zvIntToHex(uint64_t v, int digits) {
  TzvString s;
  AppendHex(s, v, std::clamp(digits, 0, 16));
  return s;
}

namespace {

// Parses into a magnitude; `hexBits` > 0 when the text was hexadecimal (its value may use every bit).
bool ParseInteger(std::u16string_view s, bool& neg, uint64_t& mag, bool& hex) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n && s[i] == u' ')
    ++i;
  neg = false;
  if (i < n && (s[i] == u'-' || s[i] == u'+')) neg = s[i++] == u'-';
  hex = false;
  if (i < n && s[i] == u'$') {
    hex = true;
    ++i;
  } else if (i + 1 < n && s[i] == u'0' && (s[i + 1] == u'x' || s[i + 1] == u'X')) {
    hex = true;
    i += 2;
  }
  if (i >= n) return false;
  mag = 0;
  for (; i < n; ++i) {
    char16_t c = s[i];
    unsigned d;
    if (c >= u'0' && c <= u'9')
      d = c - u'0';
    else if (hex && c >= u'a' && c <= u'f')
      d = c - u'a' + 10;
    else if (hex && c >= u'A' && c <= u'F')
      d = c - u'A' + 10;
    else
      return false;
    const unsigned base = hex ? 16 : 10;
    // Tests for overflow before multiplying. At the decimal limit, 1844674407370955161 may still
    // take a final 5, giving UINT64_MAX, while a 6 lowers the bound to 1844674407370955160 and is
    // refused.
    if (mag > (UINT64_MAX - d) / base) return false;
    mag = mag * base + d;
  }
  return true;
}

// Fits the magnitude into 32 or 64 bits. Decimal text must lie within the signed range, while
// hexadecimal text may also fill the sign bit and is then read as two's complement. The negation
// runs in unsigned arithmetic so that the smallest value does not overflow.
bool ToSigned(std::u16string_view s, int bits, int64_t& out) {
  bool neg, hex;
  uint64_t mag;
  if (!ParseInteger(s, neg, mag, hex)) return false;
  const uint64_t maxPos = bits == 64 ? static_cast<uint64_t>(INT64_MAX) : static_cast<uint64_t>(INT32_MAX);
  const uint64_t maxUnsigned = bits == 64 ? UINT64_MAX : static_cast<uint64_t>(UINT32_MAX);
  int64_t v;
  if (hex && mag > maxPos) {
    // Hexadecimal text may give every bit of the type: $FFFFFFFF is -1 for 32 bits.
    if (mag > maxUnsigned) return false;
    v = bits == 64 ? static_cast<int64_t>(mag) : static_cast<int32_t>(static_cast<uint32_t>(mag));
  } else {
    // The negative side reaches one further than the positive: for 32 bits 2147483648 is refused
    // but -2147483648 is accepted.
    if (mag > maxPos + (neg ? 1 : 0)) return false;
    v = neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
    neg = false;
  }
  // Here neg is still set only for hexadecimal text that used the sign bit: "-$FFFFFFFF" reads as
  // -1 first and ends as 1.
  out = neg ? static_cast<int64_t>(0 - static_cast<uint64_t>(v)) : v;
  // Catches the one 32-bit pattern whose negation does not fit: "-$80000000" would be 2147483648.
  if (bits == 32 && (out < INT32_MIN || out > INT32_MAX)) return false;
  return true;
}

[[noreturn]] void NotAnInteger(std::u16string_view s) {
  throw EConvertError(u"'" + TzvString(s) + u"' is not a valid integer value");
}

} // namespace

// out is written only on success, so a caller can preset a default and ignore the result. The same
// holds for the 64-bit form.
bool zvTryStrToInt(std::u16string_view s, int32_t& out) noexcept {
  int64_t v;
  if (!ToSigned(s, 32, v)) return false;
  out = static_cast<int32_t>(v);
  return true;
}
bool zvTryStrToInt64(std::u16string_view s, int64_t& out) noexcept {
  return ToSigned(s, 64, out);
}
int32_t zvStrToInt(std::u16string_view s) {
  int32_t v;
  if (!zvTryStrToInt(s, v)) NotAnInteger(s);
  return v;
}
int64_t zvStrToInt64(std::u16string_view s) {
  int64_t v;
  if (!zvTryStrToInt64(s, v)) NotAnInteger(s);
  return v;
}

// ---------------------------------------------------------------------------------------------------------------
// Floating point.

TzvString zvFloatToStr(long double v) {
  return zvFloatToStr(v, DefaultSettings());
}
// Fifteen significant digits with the shortest exponent: 0.1 prints as 0.1, 1E14 still in plain
// digits, and 1E15, with its 16 integer digits, as 1E15.
TzvString zvFloatToStr(long double v, const TzvFormatSettings& fs) {
  return zvFloatToStrF(v, TzvFloatFormat::ffGeneral, 15, 0, fs);
}
TzvString zvFloatToStrF(long double v, TzvFloatFormat format, int precision, int digits) {
  return zvFloatToStrF(v, format, precision, digits, DefaultSettings());
}
TzvString zvFloatToStrF(long double v, TzvFloatFormat format, int precision, int digits, const TzvFormatSettings& fs) {
  TzvString out;
  // The platform function's limits: at most 18 significant digits and 18 decimals.
  const int decimals = format == TzvFloatFormat::ffGeneral || format == TzvFloatFormat::ffExponent
                           ? digits
                           : std::clamp(digits, 0, cMaxFloatDigits);
  // Only the upper limit is applied here; FormatDecimal raises a precision below 1 to 1.
  FormatDecimal(out, DecimalFromExtended(v), format, std::min(precision, cMaxFloatDigits), decimals, fs);
  return out;
}
TzvString zvCurrToStr(Currency v) {
  return zvCurrToStr(v, DefaultSettings());
}
TzvString zvCurrToStr(Currency v, const TzvFormatSettings& fs) {
  TzvString out;
  // Nineteen digits hold every Currency value, so nothing is rounded. The exponent form cannot
  // occur either: the smallest amount, 0.0001, has exp = -3, just inside the plain range.
  FormatDecimal(out, DecimalFromCurrency(v), TzvFloatFormat::ffGeneral, 19, 0, fs);
  return out;
}

// ---------------------------------------------------------------------------------------------------------------
// Dates and times. Day numbers are converted through days since 1970-01-01 in the proleptic Gregorian calendar.

namespace {

constexpr int64_t kUnixDelta = 25569; // 1970-01-01 as a TDateTime
constexpr int64_t kMinDay = -693593;  // 0001-01-01
constexpr int64_t kMaxDay = 2958465;  // 9999-12-31
constexpr int64_t kMSecsPerDay = 86400000;

// Counts years from March, so that the leap day falls at the end of a year and the month lengths
// follow one formula, and groups them into eras of 400 years with 146097 days each. For 1970-01-01
// the year becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is
// 0. The arguments must already be a valid date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Gives the days ahead of a month counted from March: 0 for March, 31 for April, 61 for May.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil, using the same March-based years. Day 0 leads back to doe 135080,
// yoe 369, doy 306 and mp 10, which is 1 January; the last line adds the year back for January and
// February, giving 1970.
void CivilFromDays(int64_t z, int& year, int& month, int& day) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365; without that the last days of a leap cycle
  // would land in the following year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(y + (month <= 2));
}

// Splits a date-time into its day number and milliseconds of the day. False for values outside the years
// 1..9999 (and NaN), which decode to all zeros.
bool SplitDateTime(TDateTime dt, int64_t& day, int64_t& ms) {
  // Written as a negated range test because each comparison with NaN is false, so NaN ends up here
  // too. day and ms are left unset in that case. The check also keeps the conversion to int64_t
  // below within range.
  if (!(dt > kMinDay - 1.0 && dt < kMaxDay + 1.0)) return false;
  double ip;
  // modf cuts toward zero and the fraction is taken without its sign, as the time of day runs
  // forward on negative dates as well: -1.25 is day -1 at 06:00, that is 1899-12-29 06:00.
  double frac = std::modf(dt, &ip);
  day = static_cast<int64_t>(ip);
  ms = static_cast<int64_t>(std::llround(std::fabs(frac) * kMSecsPerDay));
  if (ms >= kMSecsPerDay) { // rounded up to the next midnight
    ms -= kMSecsPerDay;
    ++day;
  }
  // Checked again because rounding up to midnight can push the last moment of 9999-12-31 into the
  // next day.
  return day >= kMinDay && day <= kMaxDay;
}

struct TDateParts {
  int year = 0, month = 0, day = 0, hour = 0, min = 0, sec = 0, msec = 0, dow = 0;
};

// Splits a value into all its fields at once. An unrepresentable value leaves every field at 0,
// including dow, and the name lookups test for that. For the weekday, adding 7 keeps the remainder
// of a negative day number from going below zero: day -1 gives (-1 + 7 + 6) % 7 + 1 = 6, a Friday.
TDateParts Decode(TDateTime dt) {
  TDateParts r;
  int64_t day, ms;
  if (!SplitDateTime(dt, day, ms)) return r;
  CivilFromDays(day - kUnixDelta, r.year, r.month, r.day);
  r.hour = static_cast<int>(ms / 3600000);
  r.min = static_cast<int>(ms / 60000 % 60);
  r.sec = static_cast<int>(ms / 1000 % 60);
  r.msec = static_cast<int>(ms % 1000);
  // 1899-12-30 was a Saturday (7).
  r.dow = static_cast<int>(((day % 7) + 7 + 6) % 7) + 1;
  return r;
}

const int kDaysInMonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// `word` must be given in lower case, since only the text is folded. i must not lie beyond the end
// of s, or the subtraction would wrap around.
bool MatchNoCase(std::u16string_view s, size_t i, const char* word) {
  size_t n = std::strlen(word);
  if (s.size() - i < n) return false;
  for (size_t k = 0; k < n; ++k) {
    char16_t c = s[i + k];
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    if (c != static_cast<char16_t>(word[k])) return false;
  }
  return true;
}

// Interprets a date format letter by letter over fields decoded once in the constructor. Formats
// can name other formats through "ddddd", "t" or "c"; these call Append again one level deeper,
// and the level limit ends a format that refers to itself. The settings are held by reference and
// must outlive the object.
class TDateFormatter {
public:
  TDateFormatter(TDateTime dt, const TzvFormatSettings& fs) : fP(Decode(dt)), fFs(fs) {}

  void Append(TzvString& out, std::u16string_view fmt, int level) {
    // Nested formats (a date format naming another) stop after two levels.
    if (level >= 3) return;
    char16_t last = u' ';
    size_t i = 0;
    const size_t n = fmt.size();
    while (i < n) {
      const char16_t c = fmt[i];
      char16_t token = (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
      if (token >= u'A' && token <= u'Z') {
        // An M that follows an H means minutes, so "hh:mm" works. Separators do not touch `last`,
        // and the rewritten N is stored in it, so a second "mm" after the minutes is the month
        // again.
        if (token == u'M' && last == u'H') token = u'N';
        last = token;
      }
      switch (token) {
      case u'Y': {
        size_t cnt = Count(fmt, i);
        if (cnt <= 2)
          AppendUnsigned(out, static_cast<uint64_t>(fP.year % 100), 2);
        else
          AppendUnsigned(out, static_cast<uint64_t>(fP.year), 4);
        break;
      }
      case u'M': {
        size_t cnt = Count(fmt, i);
        int m = fP.month;
        if (cnt <= 2)
          AppendUnsigned(out, static_cast<uint64_t>(m), static_cast<int>(cnt));
        else if (m >= 1 && m <= 12)
          out += cnt == 3 ? fFs.ShortMonthNames[m - 1] : fFs.LongMonthNames[m - 1];
        break;
      }
      case u'D': {
        size_t cnt = Count(fmt, i);
        int w = fP.dow;
        // One or two letters give the day number, three the short and four the long weekday name.
        // Five insert the short date format and six or more the long one.
        if (cnt <= 2)
          AppendUnsigned(out, static_cast<uint64_t>(fP.day), static_cast<int>(cnt));
        else if (cnt <= 4) {
          if (w >= 1 && w <= 7) out += cnt == 3 ? fFs.ShortDayNames[w - 1] : fFs.LongDayNames[w - 1];
        } else
          Append(out, cnt == 5 ? fFs.ShortDateFormat : fFs.LongDateFormat, level + 1);
        break;
      }
      case u'H': {
        size_t start = i;
        size_t cnt = Count(fmt, i);
        int h = fP.hour;
        // Looks only at the format text behind this hour run. On the 12-hour clock both 0 and 12
        // show as 12, and 13 shows as 1.
        if (TwelveHour(fmt, start + cnt)) h = h % 12 == 0 ? 12 : h % 12;
        AppendUnsigned(out, static_cast<uint64_t>(h), cnt >= 2 ? 2 : 1);
        break;
      }
      case u'N':
        AppendUnsigned(out, static_cast<uint64_t>(fP.min), Count(fmt, i) >= 2 ? 2 : 1);
        break;
      case u'S':
        AppendUnsigned(out, static_cast<uint64_t>(fP.sec), Count(fmt, i) >= 2 ? 2 : 1);
        break;
      case u'Z':
        AppendUnsigned(out, static_cast<uint64_t>(fP.msec), Count(fmt, i) >= 3 ? 3 : 1);
        break;
      case u'T':
        Append(out, Count(fmt, i) == 1 ? fFs.ShortTimeFormat : fFs.LongTimeFormat, level + 1);
        break;
      case u'C':
        // Called only to move past the run of letters; "cc" therefore prints the same as "c".
        Count(fmt, i);
        AppendC(out, level);
        break;
      case u'A':
        if (MatchNoCase(fmt, i, "am/pm")) {
          // The marker is copied from the format itself, so its case is kept: "AM/PM" prints PM
          // and "am/pm" prints pm. The "ampm" form below uses the texts from the settings instead.
          out.append(fmt.substr(fP.hour >= 12 ? i + 3 : i, 2));
          i += 5;
        } else if (MatchNoCase(fmt, i, "a/p")) {
          out.push_back(fmt[fP.hour >= 12 ? i + 2 : i]);
          i += 3;
        } else if (MatchNoCase(fmt, i, "ampm")) {
          out += fP.hour >= 12 ? fFs.TimePMString : fFs.TimeAMString;
          i += 4;
        } else {
          out.push_back(c);
          ++i;
        }
        break;
      case u'/':
        out.push_back(fFs.DateSeparator);
        ++i;
        break;
      case u':':
        out.push_back(fFs.TimeSeparator);
        ++i;
        break;
      case u'\'':
      case u'"': {
        // Only the same quote character closes the literal, so one kind can appear inside the
        // other.
        size_t close = fmt.find(c, i + 1);
        if (close == std::u16string_view::npos) close = n; // an unterminated literal runs to the end
        out.append(fmt.substr(i + 1, close - i - 1));
        i = close < n ? close + 1 : n;
        break;
      }
      default:
        out.push_back(c);
        ++i;
        break;
      }
    }
  }

  // Midnight prints the date alone. Milliseconds are not considered, so a time of 00:00:00.500 is
  // left out as well.
  void AppendC(TzvString& out, int level) {
    Append(out, fFs.ShortDateFormat, level + 1);
    if (fP.hour != 0 || fP.min != 0 || fP.sec != 0) {
      out.push_back(u' ');
      Append(out, fFs.LongTimeFormat, level + 1);
    }
  }

private:
  // Number of repetitions of the letter at `i` (either case); advances past them.
  static size_t Count(std::u16string_view fmt, size_t& i) {
    char16_t c = fmt[i];
    char16_t lower = (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
    size_t start = i;
    while (i < fmt.size()) {
      char16_t x = fmt[i];
      if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x + 32);
      if (x != lower) break;
      ++i;
    }
    return i - start;
  }

  // The hour uses the 12-hour clock when an am/pm form follows before the next hour token (outside quotes).
  static bool TwelveHour(std::u16string_view fmt, size_t i) {
    bool quoted = false;
    for (; i < fmt.size(); ++i) {
      char16_t c = fmt[i];
      if (c == u'\'' || c == u'"') {
        quoted = !quoted;
      } else if (!quoted && (c == u'a' || c == u'A')) {
        return MatchNoCase(fmt, i, "am/pm") || MatchNoCase(fmt, i, "a/p") || MatchNoCase(fmt, i, "ampm");
      } else if (!quoted && (c == u'h' || c == u'H')) {
        return false;
      }
    }
    return false;
  }

  TDateParts fP;
  const TzvFormatSettings& fFs;
};

} // namespace

bool zvIsLeapYear(int year) noexcept {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// Checks the fields before DaysFromCivil sees them, as that routine accepts anything, and the
// month before it indexes the length table. out stays untouched on failure. 1970-01-01 gives day 0
// plus 25569.
bool zvTryEncodeDate(int year, int month, int day, TDateTime& out) noexcept {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1) return false;
  int dim = kDaysInMonth[month - 1] + (month == 2 && zvIsLeapYear(year) ? 1 : 0);
  if (day > dim) return false;
  out = static_cast<double>(DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) + kUnixDelta);
  return true;
}
TDateTime zvEncodeDate(int year, int month, int day) {
  TDateTime r;
  if (!zvTryEncodeDate(year, month, day, r)) throw EConvertError(u"Invalid argument to date encode");
  return r;
}
// The result is a fraction of a day: 18:00 is 64800000 of 86400000 milliseconds, or 0.75. The
// largest sum, 86399999, fits easily into an int. 24:00 and second 60 are refused.
bool zvTryEncodeTime(int hour, int min, int sec, int msec, TDateTime& out) noexcept {
  if (hour < 0 || hour > 23 || min < 0 || min > 59 || sec < 0 || sec > 59 || msec < 0 || msec > 999) return false;
  out = static_cast<double>(((hour * 60 + min) * 60 + sec) * 1000 + msec) / kMSecsPerDay;
  return true;
}
TDateTime zvEncodeTime(int hour, int min, int sec, int msec) {
  TDateTime r;
  if (!zvTryEncodeTime(hour, min, sec, msec, r)) throw EConvertError(u"Invalid argument to time encode");
  return r;
}
void zvDecodeDate(TDateTime dt, int& year, int& month, int& day) noexcept {
  TDateParts p = Decode(dt);
  year = p.year;
  month = p.month;
  day = p.day;
}
void zvDecodeTime(TDateTime dt, int& hour, int& min, int& sec, int& msec) noexcept {
  TDateParts p = Decode(dt);
  hour = p.hour;
  min = p.min;
  sec = p.sec;
  msec = p.msec;
}
void zvDecodeDateTime(TDateTime dt, int& year, int& month, int& day, int& hour, int& min, int& sec,
                      int& msec) noexcept {
  TDateParts p = Decode(dt);
  year = p.year;
  month = p.month;
  day = p.day;
  hour = p.hour;
  min = p.min;
  sec = p.sec;
  msec = p.msec;
}
int zvDayOfWeek(TDateTime dt) noexcept {
  return Decode(dt).dow;
}

TDateTime zvNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // The local calendar fields of the last second asked for, per thread: a statement asks several times a second
  // and the time-zone conversion costs more than the clock.
  struct TLocalSecond {
    time_t Second = -1;
    TDateTime Day = 0;
    int Hour = 0, Min = 0, Sec = 0;
  };
  thread_local TLocalSecond last;
  if (ts.tv_sec != last.Second) {
    time_t t = ts.tv_sec;
    tm lt{};
    localtime_r(&t, &lt);
    last.Day = zvEncodeDate(lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday);
    last.Hour = lt.tm_hour;
    last.Min = lt.tm_min;
    last.Sec = lt.tm_sec > 59 ? 59 : lt.tm_sec; // a leap second shows as :59
    // Stored last, so that an exception from the encoding above does not leave this second marked
    // as converted.
    last.Second = ts.tv_sec;
  }
  // The milliseconds come fresh from each clock reading; only whole seconds are cached. A plain
  // sum is right because the day number is positive, whereas on days before 1899-12-30 the
  // fraction would have to point the other way.
  return last.Day + zvEncodeTime(last.Hour, last.Min, last.Sec, static_cast<int>(ts.tv_nsec / 1000000));
}

TzvString zvFormatDateTime(std::u16string_view fmt, TDateTime dt) {
  return zvFormatDateTime(fmt, dt, DefaultSettings());
}
TzvString zvFormatDateTime(std::u16string_view fmt, TDateTime dt, const TzvFormatSettings& fs) {
  TzvString out;
  TDateFormatter f(dt, fs);
  // An empty format acts like "c" at the top level: short date, then the long time unless it is
  // midnight. zvDateTimeToStr relies on this, while zvDateToStr and zvTimeToStr name their
  // settings formats through "ddddd" and "tt".
  if (fmt.empty())
    f.AppendC(out, 0);
  else
    f.Append(out, fmt, 0);
  return out;
}
TzvString zvDateTimeToStr(TDateTime dt) {
  return zvFormatDateTime(u"", dt, DefaultSettings());
}
TzvString zvDateTimeToStr(TDateTime dt, const TzvFormatSettings& fs) {
  return zvFormatDateTime(u"", dt, fs);
}
TzvString zvDateToStr(TDateTime dt) {
  return zvFormatDateTime(u"ddddd", dt, DefaultSettings());
}
TzvString zvDateToStr(TDateTime dt, const TzvFormatSettings& fs) {
  return zvFormatDateTime(u"ddddd", dt, fs);
}
TzvString zvTimeToStr(TDateTime dt) {
  return zvFormatDateTime(u"tt", dt, DefaultSettings());
}
TzvString zvTimeToStr(TDateTime dt, const TzvFormatSettings& fs) {
  return zvFormatDateTime(u"tt", dt, fs);
}

// ---------------------------------------------------------------------------------------------------------------
// GUIDs.

bool TzvGuid::IsEmpty() const noexcept {
  return *this == TzvGuid{};
}

bool operator==(const TzvGuid& a, const TzvGuid& b) noexcept {
  return a.D1 == b.D1 && a.D2 == b.D2 && a.D3 == b.D3 && std::memcmp(a.D4, b.D4, 8) == 0;
}

// Writes 38 characters in upper case, grouped 8-4-4-4-12 inside braces. The first two bytes of D4
// form the fourth group, hence the extra hyphen ahead of index 2.
TzvString zvGuidToString(const TzvGuid& g) {
  TzvString s;
  s.reserve(38);
  s.push_back(u'{');
  AppendHex(s, g.D1, 8);
  s.push_back(u'-');
  AppendHex(s, g.D2, 4);
  s.push_back(u'-');
  AppendHex(s, g.D3, 4);
  s.push_back(u'-');
  for (int i = 0; i < 8; ++i) {
    if (i == 2) s.push_back(u'-');
    AppendHex(s, g.D4[i], 2);
  }
  s.push_back(u'}');
  return s;
}

// Accepts exactly the layout zvGuidToString writes, with hexadecimal digits in either case; braces
// and hyphens are required. The fields are collected in a local value, so out changes only when
// the whole text is valid.
bool zvTryStringToGuid(std::u16string_view s, TzvGuid& out) noexcept {
  if (s.size() != 38 || s[0] != u'{' || s[37] != u'}' || s[9] != u'-' || s[14] != u'-' || s[19] != u'-' ||
      s[24] != u'-')
    return false;
  auto hex = [&](size_t pos, int digits, uint64_t& v) {
    v = 0;
    for (int k = 0; k < digits; ++k) {
      char16_t c = s[pos + static_cast<size_t>(k)];
      unsigned d;
      if (c >= u'0' && c <= u'9')
        d = c - u'0';
      else if (c >= u'a' && c <= u'f')
        d = c - u'a' + 10;
      else if (c >= u'A' && c <= u'F')
        d = c - u'A' + 10;
      else
        return false;
      v = v << 4 | d;
    }
    return true;
  };
  TzvGuid g;
  uint64_t v;
  if (!hex(1, 8, v)) return false;
  g.D1 = static_cast<uint32_t>(v);
  if (!hex(10, 4, v)) return false;
  g.D2 = static_cast<uint16_t>(v);
  if (!hex(15, 4, v)) return false;
  g.D3 = static_cast<uint16_t>(v);
  // Where each byte of D4 starts in the text; the gap between 22 and 25 steps over the hyphen at
  // 24.
  static const size_t kPos[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (int i = 0; i < 8; ++i) {
    if (!hex(kPos[i], 2, v)) return false;
    g.D4[i] = static_cast<uint8_t>(v);
  }
  out = g;
  return true;
}

TzvGuid zvStringToGuid(std::u16string_view s) {
  TzvGuid g;
  if (!zvTryStringToGuid(s, g)) throw EConvertError(u"'" + TzvString(s) + u"' is not a valid GUID value");
  return g;
}

// Fills the whole buffer or throws. getrandom may deliver fewer bytes than asked, so the loop asks
// for the rest; a count of 0 returns at once.
void zvGetRandomBytes(void* aBuffer, std::size_t aCount) {
  uint8_t* b = static_cast<uint8_t*>(aBuffer);
  size_t got = 0;
  while (got < aCount) {
    ssize_t r = getrandom(b + got, aCount - got, 0);
    if (r < 0) {
      // Saved at once, because the OpenSSL call below may change errno before the error is raised.
      const int err = errno;
      if (err == EINTR) continue;
      // When the system call fails for another reason than an interrupting signal, OpenSSL fills
      // the part still open. It takes its length as an int, so a larger remainder goes straight to
      // the exception.
      if (aCount - got <= static_cast<size_t>(INT32_MAX) &&
          RAND_bytes(b + got, static_cast<int>(aCount - got)) == 1)
        return;
      throw EOSError(u"Cannot read the system's random source", err);
    }
    got += static_cast<size_t>(r);
  }
}

// Builds a random GUID: 16 random bytes with six bits overwritten by the version and the variant,
// which leaves 122 random bits. The integer fields are assembled with the high byte first, so the
// result does not depend on the machine's byte order.
TzvGuid zvCreateGuid() {
  uint8_t b[16];
  zvGetRandomBytes(b, sizeof b);
  TzvGuid g;
  g.D1 =
      static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 | static_cast<uint32_t>(b[2]) << 8 | b[3];
  g.D2 = static_cast<uint16_t>(b[4] << 8 | b[5]);
  g.D3 = static_cast<uint16_t>(((b[6] << 8 | b[7]) & 0x0FFF) | 0x4000); // version 4
  std::memcpy(g.D4, b + 8, 8);
  g.D4[0] = static_cast<uint8_t>((g.D4[0] & 0x3F) | 0x80); // RFC 4122 variant
  return g;
}
