// Coercions between variant kinds. See the header for the rules of each function.
#include "zvsdVariantCoercion.h"

#include "zvllStreams.h"
#include "zvsdFmtBcd.h"

#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>
#include <string>

namespace {

const char16_t kRangeCheckError[] = u"Range check error";

// The 64-bit rounding and truncation, the 32-bit limit and the integer path of zvVarToCurrency all
// raise through here, so an out-of-range value gives the same exception type and text on each of
// them.
[[noreturn]] void RaiseRangeError() {
  throw ERangeError(TzvString(kRangeCheckError));
}

// Only the space and the tab count as blank. A line break is not stripped, so a number followed by
// a line feed is refused by the parsers below.
bool IsBlank(char16_t c) noexcept {
  return c == u' ' || c == u'\t';
}

// The result is a view into the caller's text, which must outlive it. Text made up of blanks alone
// comes back empty, and the callers have to be ready for that.
std::u16string_view Trim(std::u16string_view s) noexcept {
  while (!s.empty() && IsBlank(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back()))
    s.remove_suffix(1);
  return s;
}

// ASCII digits only. The number parser relies on this when it narrows an accepted character to
// char.
bool IsDigit(char16_t c) noexcept {
  return c >= u'0' && c <= u'9';
}

bool SameText(std::u16string_view a, std::u16string_view b) noexcept {
  return zvSameTextAscii(a, b);
}

// A scalar kind is wanted: Null and arrays cannot give one.
void CheckScalar(const TzvVariant& aValue, TzvVarType aWanted) {
  const TzvVarType k = aValue.VarType();
  // Empty passes this test, so each caller needs its own case for it.
  if (k == zvVarNull || (k & zvVarArray) != 0) zvRaiseVarCastError(k, aWanted);
}

long double TextToExtended(const TzvVariant& aValue, const TzvFormatSettings& aSettings) {
  return zvTextToFloat(zvVarToOleStr(aValue), aSettings);
}

} // namespace

TzvString zvVarTypeName(TzvVarType aKind) {
  TzvString name;
  switch (aKind & zvVarTypeMask) {
  case zvVarEmpty:
    name = u"Empty";
    break;
  case zvVarNull:
    name = u"Null";
    break;
  case zvVarSmallint:
    name = u"Smallint";
    break;
  case zvVarInteger:
    name = u"Integer";
    break;
  case zvVarSingle:
    name = u"Single";
    break;
  case zvVarDouble:
    name = u"Double";
    break;
  case zvVarCurrency:
    name = u"Currency";
    break;
  case zvVarDate:
    name = u"Date";
    break;
  case zvVarOleStr:
    name = u"OleStr";
    break;
  case zvVarBoolean:
    name = u"Boolean";
    break;
  case zvVarShortInt:
    name = u"ShortInt";
    break;
  case zvVarByte:
    name = u"Byte";
    break;
  case zvVarWord:
    name = u"Word";
    break;
  case zvVarLongWord:
    name = u"LongWord";
    break;
  case zvVarInt64:
    name = u"Int64";
    break;
  case zvVarString:
    name = u"String";
    break;
  case zvVarFmtBcd:
    name = u"FMTBcdVariantType";
    break;
  default:
    // A code without a name is shown in hexadecimal after "$", so that a cast error can still be
    // raised for a kind this switch does not know.
    name = u"$" + zvIntToHex(aKind & zvVarTypeMask, 4);
    break;
  }
  if (aKind & zvVarArray) name = u"Array " + name;
  return name;
}

void zvRaiseVarCastError(TzvVarType aFrom, TzvVarType aTo) {
  throw EVariantTypeCastError(
      zvFormat(u"Could not convert variant of type (%s) into type (%s)", {zvVarTypeName(aFrom), zvVarTypeName(aTo)}));
}

// ---------------------------------------------------------------------------------------------------------------
// Text of numbers.

bool zvTryTextToFloat(std::u16string_view aText, const TzvFormatSettings& aSettings, long double& aValue) noexcept {
  const std::u16string_view s = Trim(aText);
  // The empty test must come before s[i] is read below. The length limit applies after trimming,
  // so surrounding blanks do not count towards the 400 characters.
  if (s.empty() || s.size() > 400) return false;
  // Rebuild the number in the form std::from_chars reads: ASCII, "." as separator, no "+" sign.
  std::string ascii;
  ascii.reserve(s.size());
  size_t i = 0;
  if (s[i] == u'+' || s[i] == u'-') {
    if (s[i] == u'-') ascii += '-';
    ++i;
  }
  // Digits are counted on both sides of the separator together, so "5." and ".5" are numbers while
  // a lone "." is not.
  int digits = 0;
  bool separator = false;
  for (; i < s.size(); ++i) {
    const char16_t c = s[i];
    if (IsDigit(c)) {
      ascii += static_cast<char>(c);
      ++digits;
    } else if (c == aSettings.DecimalSeparator && !separator) {
      ascii += '.';
      separator = true;
    } else {
      break;
    }
  }
  if (digits == 0) return false;
  if (i < s.size()) {
    if (s[i] != u'E' && s[i] != u'e') return false;
    ascii += 'e';
    ++i;
    if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) {
      if (s[i] == u'-') ascii += '-';
      ++i;
    }
    int expDigits = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i, ++expDigits)
      ascii += static_cast<char>(s[i]);
    // An exponent letter needs at least one digit after it and nothing beyond, so "1E" and "1E5x"
    // both fail.
    if (expDigits == 0 || i != s.size()) return false;
  }
  long double v = 0;
  // std::from_chars ignores the C locale, which is why the separator was replaced first. It
  // reports a number outside the range of long double as an error, which becomes false here, and
  // aValue is written only on success.
  const auto r = std::from_chars(ascii.data(), ascii.data() + ascii.size(), v);
  if (r.ec != std::errc() || r.ptr != ascii.data() + ascii.size()) return false;
  aValue = v;
  return true;
}

long double zvTextToFloat(std::u16string_view aText, const TzvFormatSettings& aSettings) {
  long double v = 0;
  if (!zvTryTextToFloat(aText, aSettings, v))
    throw EConvertError(zvFormat(u"'%s' is not a valid floating point value", {aText}));
  return v;
}

int64_t zvRoundToInt64(long double aValue) {
  // nearbyintl rounds in the current mode: to nearest with ties to even.
  const long double r = std::nearbyintl(aValue);
  // The test is made on the rounded value, so one that rounds up to 2^63 raises as well. The upper
  // bound is exclusive because 2^63 itself does not fit. The condition is written as a negation so
  // that NaN, for which both comparisons are false, also raises.
  if (!(r >= -9223372036854775808.0L && r < 9223372036854775808.0L)) RaiseRangeError();
  return static_cast<int64_t>(r);
}

int64_t zvTruncToInt64(long double aValue) {
  // Truncation drops the fraction on either side of zero, so 2.9 gives 2 and -2.9 gives -2. The
  // range test works as in zvRoundToInt64.
  const long double r = std::truncl(aValue);
  if (!(r >= -9223372036854775808.0L && r < 9223372036854775808.0L)) RaiseRangeError();
  return static_cast<int64_t>(r);
}

// ---------------------------------------------------------------------------------------------------------------
// Coercions.

long double zvVarToExtended(const TzvVariant& aValue, const TzvFormatSettings& aSettings) {
  CheckScalar(aValue, zvVarDouble);
  switch (aValue.VarType()) {
  case zvVarEmpty:
    return 0;
  case zvVarSingle:
  case zvVarDouble:
  case zvVarDate:
    return aValue.AsDouble();
  case zvVarCurrency:
    // A raw count of 12345 gives 1.2345.
    return static_cast<long double>(aValue.AsCurrencyRaw()) / 10000.0L;
  case zvVarBoolean:
    return aValue.AsBoolean() ? -1 : 0;
  case zvVarOleStr:
  case zvVarString:
    return TextToExtended(aValue, aSettings);
  case zvVarFmtBcd:
    return _BcdToDouble(zvVariantFmtBcdRecord(aValue));
  default:
    // Kinds not listed above are accepted only if they are integers; the rest raise the cast error
    // with their own kind name.
    if (aValue.IsInteger()) return static_cast<long double>(aValue.AsInt64());
    zvRaiseVarCastError(aValue.VarType(), zvVarDouble);
  }
}

long double zvVarToExtended(const TzvVariant& aValue) {
  return zvVarToExtended(aValue, zvDefaultFormatSettings());
}

int64_t zvVarToInt64(const TzvVariant& aValue, const TzvFormatSettings& aSettings) {
  CheckScalar(aValue, zvVarInt64);
  switch (aValue.VarType()) {
  case zvVarEmpty:
    return 0;
  case zvVarBoolean:
    return aValue.AsBoolean() ? -1 : 0;
  case zvVarCurrency: {
    // Exact: the count divided by 10000, the remainder deciding the rounding (ties to even).
    const int64_t c = aValue.AsCurrencyRaw();
    // Integer division cuts toward zero, so the remainder carries the sign of c and its magnitude
    // is taken for the comparison.
    int64_t q = c / 10000;
    const int64_t r = c % 10000;
    const int64_t ar = r < 0 ? -r : r;
    // A raw 25000 (2.5) has the even quotient 2 and stays 2; 35000 (3.5) has the odd quotient 3
    // and becomes 4. The direction comes from c and not from q, because q may be 0: -7500 (-0.75)
    // gives q = 0 and must become -1.
    if (ar > 5000 || (ar == 5000 && (q & 1) != 0)) q += (c < 0) ? -1 : 1;
    return q;
  }
  case zvVarOleStr:
  case zvVarString: {
    const TzvString text = zvVarToOleStr(aValue);
    int64_t i = 0;
    // Integer text is tried first so that large values keep all their digits instead of passing
    // through floating point. Other number text falls through: with "." as separator, "2.5" is
    // parsed as a float and rounds to 2.
    if (zvTryStrToInt64(Trim(text), i)) return i;
    return zvRoundToInt64(zvTextToFloat(text, aSettings));
  }
  default:
    if (aValue.IsInteger()) return aValue.AsInt64();
    // Single, Double, Date and packed decimals arrive here. A date is rounded like any other
    // number, so 45000.75, which is 18:00, gives the following day 45001.
    return zvRoundToInt64(zvVarToExtended(aValue, aSettings));
  }
}

int64_t zvVarToInt64(const TzvVariant& aValue) {
  return zvVarToInt64(aValue, zvDefaultFormatSettings());
}

int32_t zvVarToInt32(const TzvVariant& aValue, const TzvFormatSettings& aSettings) {
  const int64_t v = zvVarToInt64(aValue, aSettings);
  // The value is converted in 64 bits first, so 2147483648 raises here instead of wrapping to a
  // negative number.
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) RaiseRangeError();
  return static_cast<int32_t>(v);
}

bool zvVarToBoolean(const TzvVariant& aValue, const TzvFormatSettings& aSettings) {
  CheckScalar(aValue, zvVarBoolean);
  switch (aValue.VarType()) {
  case zvVarEmpty:
    return false;
  case zvVarBoolean:
    return aValue.AsBoolean();
  case zvVarOleStr:
  case zvVarString: {
    const TzvString text = zvVarToOleStr(aValue);
    const std::u16string_view t = Trim(text);
    if (SameText(t, u"True")) return true;
    if (SameText(t, u"False")) return false;
    long double v = 0;
    // Text that is neither a word nor a number raises the cast error, not the EConvertError of the
    // other text conversions. This includes the empty text, although an Empty variant reads as
    // false.
    if (!zvTryTextToFloat(t, aSettings, v)) zvRaiseVarCastError(aValue.VarType(), zvVarBoolean);
    return v != 0;
  }
  case zvVarCurrency:
    return aValue.AsCurrencyRaw() != 0;
  default:
    if (aValue.IsInteger()) return aValue.AsInt64() != 0;
    // The value is compared without rounding, so 0.3 is true here although zvVarToInt64 gives 0
    // for it.
    return zvVarToExtended(aValue, aSettings) != 0;
  }
}

Currency zvVarToCurrency(const TzvVariant& aValue, const TzvFormatSettings& aSettings) {
  CheckScalar(aValue, zvVarCurrency);
  switch (aValue.VarType()) {
  case zvVarEmpty:
    return 0;
  case zvVarCurrency:
    return aValue.AsCurrencyRaw();
  case zvVarFmtBcd: {
    Currency c = 0;
    // The packed decimal is converted directly and not through floating point; a false result
    // means that it does not fit.
    if (!_BCDToCurr(zvVariantFmtBcdRecord(aValue), c)) throw EBcdOverflowException(TzvString(u"BCD overflow"));
    return c;
  }
  default:
    if (aValue.IsInteger()) {
      const int64_t v = aValue.AsInt64();
      // The limits are tested before the multiplication, because signed overflow would be
      // undefined. Whole numbers from -922337203685477 to 922337203685477 pass.
      if (v > std::numeric_limits<int64_t>::max() / 10000 || v < std::numeric_limits<int64_t>::min() / 10000)
        RaiseRangeError();
      return v * 10000;
    }
    // Scaling comes before rounding, so the fifth decimal decides: 1.23456 becomes 12345.6 and
    // then the count 12346, which is 1.2346.
    return zvRoundToInt64(zvVarToExtended(aValue, aSettings) * 10000.0L);
  }
}

TzvString zvVarToOleStr(const TzvVariant& aValue) {
  CheckScalar(aValue, zvVarOleStr);
  return aValue.ToString();
}

TzvAnsiString zvVarToAnsiString(const TzvVariant& aValue) {
  // An 8-bit string is handed over without a round trip through UTF-16. Null and arrays do not
  // match this kind, so they reach zvVarToOleStr and raise there.
  if (aValue.VarType() == zvVarString) return aValue.AsAnsiString();
  return zvStringToWin1252(zvVarToOleStr(aValue));
}

// ---------------------------------------------------------------------------------------------------------------
// Dates and times.

namespace {

// Reads an unsigned decimal number of at most 9 digits at aPos; false when there is none.
bool ReadNumber(std::u16string_view s, size_t& aPos, int& aValue, int& aDigits) noexcept {
  aValue = 0;
  aDigits = 0;
  while (aPos < s.size() && IsDigit(s[aPos])) {
    // Nine digits keep the value at 999999999 or less, which fits an int. Leading zeros count too.
    // The digit count is reported because "05" and "5" differ for a fraction of a second, and
    // because it tells a short year from a full one.
    if (aDigits == 9) return false;
    aValue = aValue * 10 + (s[aPos] - u'0');
    ++aDigits;
    ++aPos;
  }
  return aDigits > 0;
}

void SkipBlanks(std::u16string_view s, size_t& aPos) noexcept {
  while (aPos < s.size() && IsBlank(s[aPos]))
    ++aPos;
}

// The order of day, month and year in the short date format as three letters, e.g. "MDY".
void DateOrder(const TzvFormatSettings& aSettings, char aOrder[3]) noexcept {
  int n = 0;
  bool seen[3] = {false, false, false};
  for (char16_t c : aSettings.ShortDateFormat) {
    const char16_t u = zvUpCaseAscii(c);
    const int idx = u == u'D' ? 0 : u == u'M' ? 1 : u == u'Y' ? 2 : -1;
    // Only the first appearance of a letter counts, so "dd.mm.yyyy" gives "DMY". Other characters
    // are skipped.
    if (idx < 0 || seen[idx]) continue;
    seen[idx] = true;
    aOrder[n++] = "DMY"[idx];
    if (n == 3) return;
  }
  // An incomplete format: fill in what is missing in month, day, year order.
  for (char c : {'M', 'D', 'Y'}) {
    const int idx = c == 'D' ? 0 : c == 'M' ? 1 : 2;
    // All three entries are filled when the function returns, which ParseDate depends on. An empty
    // format gives "MDY", and one with only a year gives "YMD".
    if (!seen[idx] && n < 3) aOrder[n++] = c;
  }
}

int CurrentYear() noexcept {
  const std::time_t now = std::time(nullptr);
  std::tm tmv{};
  // The year is that of the local time zone, so around New Year it can differ from the UTC year.
  localtime_r(&now, &tmv);
  return tmv.tm_year + 1900;
}

bool ParseDate(std::u16string_view s, size_t& aPos, const TzvFormatSettings& aSettings, TDateTime& aDate) noexcept {
  int values[3] = {};
  int digits[3] = {};
  int count = 0;
  for (;;) {
    // Each separator must be followed by a number, so "1/2/" fails on the third pass.
    if (!ReadNumber(s, aPos, values[count], digits[count])) return false;
    ++count;
    // Stopping at three numbers keeps the index inside the arrays. A further separator is left
    // unread, and the caller then refuses the text.
    if (count == 3 || aPos >= s.size() || s[aPos] != aSettings.DateSeparator) break;
    ++aPos;
  }
  if (count < 2) return false;
  char order[3];
  DateOrder(aSettings, order);
  int day = 0, month = 0, year = 0, yearDigits = 4;
  if (count == 3) {
    for (int i = 0; i < 3; ++i) {
      if (order[i] == 'D')
        day = values[i];
      else if (order[i] == 'M')
        month = values[i];
      else {
        year = values[i];
        yearDigits = digits[i];
      }
    }
  } else {
    // Day and month in the format's order, the year left out.
    int i = 0;
    // For "5/3" the order "DMY" gives 5 March and "MDY" gives 3 May. yearDigits keeps its initial
    // 4, so the current year is not moved by the century rule below.
    for (char c : order) {
      if (c == 'Y') continue;
      (c == 'D' ? day : month) = values[i++];
    }
    year = CurrentYear();
  }
  // What counts is the number of digits written, so "0024" stays the year 24.
  if (yearDigits <= 2) {
    // The window begins the given number of years before the current one. With 2024 and a window
    // of 50 it begins at 1974: "80" becomes 1980, while "24" first becomes 1924 and then, being
    // below 1974, 2024. With a window of 0 the year simply falls in the current century.
    const int century = CurrentYear() - aSettings.TwoDigitYearCenturyWindow;
    year += century / 100 * 100;
    if (aSettings.TwoDigitYearCenturyWindow > 0 && year < century) year += 100;
  }
  return zvTryEncodeDate(year, month, day, aDate);
}

bool MatchDesignator(std::u16string_view s, size_t& aPos, std::u16string_view aDesignator) noexcept {
  // An empty designator must not match: it would fit at any position and turn every time into a
  // morning hour. The subtraction cannot wrap, because aPos never passes the end of the text.
  if (aDesignator.empty() || s.size() - aPos < aDesignator.size()) return false;
  if (!SameText(s.substr(aPos, aDesignator.size()), aDesignator)) return false;
  aPos += aDesignator.size();
  return true;
}

bool ParseTime(std::u16string_view s, size_t& aPos, const TzvFormatSettings& aSettings, TDateTime& aTime) noexcept {
  int parts[3] = {};
  int digits = 0;
  int count = 0;
  for (;;) {
    if (!ReadNumber(s, aPos, parts[count], digits)) return false;
    ++count;
    if (count == 3 || aPos >= s.size() || s[aPos] != aSettings.TimeSeparator) break;
    ++aPos;
  }
  int msec = 0;
  // A fraction is read only after seconds. "." is accepted even where the locale's decimal
  // separator is another character.
  if (count == 3 && aPos < s.size() && (s[aPos] == u'.' || s[aPos] == aSettings.DecimalSeparator)) {
    ++aPos;
    int frac = 0;
    if (!ReadNumber(s, aPos, frac, digits) || digits > 3) return false;
    msec = frac;
    // The digits are a decimal fraction, so they are scaled up to three places: ".5" gives 500 ms
    // and ".05" gives 50 ms.
    for (int i = digits; i < 3; ++i)
      msec *= 10;
  }
  SkipBlanks(s, aPos);
  int hour = parts[0];
  int pm = -1;
  // The plain "AM" and "PM" are tried after the locale's own strings, so they also work for a
  // locale whose strings are empty.
  if (MatchDesignator(s, aPos, aSettings.TimeAMString) || MatchDesignator(s, aPos, u"AM"))
    pm = 0;
  else if (MatchDesignator(s, aPos, aSettings.TimePMString) || MatchDesignator(s, aPos, u"PM"))
    pm = 1;
  // A lone number is no time unless a designator makes it an hour of the 12-hour clock.
  if (count < 2 && pm < 0) return false;
  if (pm >= 0) {
    // With a designator the hour must be 1 to 12, so "13:00 PM" is refused. Twelve is turned into
    // 0 before the afternoon is added: 12 AM gives 0, 12 PM gives 12 and 7 PM gives 19.
    if (hour < 1 || hour > 12) return false;
    if (hour == 12) hour = 0;
    if (pm == 1) hour += 12;
  }
  return zvTryEncodeTime(hour, parts[1], parts[2], msec, aTime);
}

} // namespace

bool zvTryTextToDateTime(std::u16string_view aText, const TzvFormatSettings& aSettings, TDateTime& aValue) noexcept {
  const std::u16string_view s = Trim(aText);
  if (s.empty()) return false;
  // The first run of digits ends at the separator that tells whether the text starts with a date or a time.
  size_t first = 0;
  while (first < s.size() && IsDigit(s[first]))
    ++first;
  // If both separators are the same character the two forms cannot be told apart, and the text is
  // read as a time.
  const bool startsWithDate =
      first < s.size() && s[first] == aSettings.DateSeparator && aSettings.DateSeparator != aSettings.TimeSeparator;
  TDateTime date = 0;
  TDateTime time = 0;
  size_t pos = 0;
  if (startsWithDate) {
    if (!ParseDate(s, pos, aSettings, date)) return false;
    SkipBlanks(s, pos);
    // A date with nothing after it keeps the time 0, which is midnight. In the other branch a lone
    // time keeps the date 0, which is 1899-12-30.
    if (pos < s.size() && !ParseTime(s, pos, aSettings, time)) return false;
  } else {
    if (!ParseTime(s, pos, aSettings, time)) return false;
  }
  SkipBlanks(s, pos);
  // Both parsers stop at the first character they cannot use, so this test is what refuses
  // trailing text.
  if (pos != s.size()) return false;
  // 06:00 on 1899-12-29 is -1 - 0.25 = -1.25. Adding would give -0.75, which means 18:00 on
  // 1899-12-30.
  aValue = date >= 0 ? date + time : date - time;
  return true;
}

TDateTime zvTextToDateTime(std::u16string_view aText, const TzvFormatSettings& aSettings) {
  TDateTime v = 0;
  if (!zvTryTextToDateTime(aText, aSettings, v))
    throw EConvertError(zvFormat(u"'%s' is not a valid date and time", {aText}));
  return v;
}
