/*
 * Checks the base runtime routines that turn text, numbers, dates and GUIDs into one another,
 * comparing them with fixed tables of inputs and expected results. A table is walked in a loop
 * that prints the input of a failing row. Calls without explicit settings read a format default
 * shared by the whole process, so a test that expects given separators or a currency sign first
 * creates a TzvDefaultFormatSettingsGuard. The clock test is different: it runs in real time and
 * compares zvNow with the system clock read around it.
 */
#include <gtest/gtest.h>

#include "zvllSysUtils.h"
#include "zvllFormatSettingsGuard.h"

#include <cstring>

TEST(SysUtils, ExceptionKeepsClassNameAndMessage) {
  try {
    throw EListError(u"List index out of bounds (5)");
  } catch (const Exception& e) {
    // The handler knows the object only as Exception, so this holds only if the name comes from
    // the class that was thrown. Catching by reference keeps that class; a copy would be cut down
    // to the base.
    EXPECT_EQ(TzvString(e.ClassName()), u"EListError");
    EXPECT_EQ(e.Message(), u"List index out of bounds (5)");
    EXPECT_STREQ(e.what(), "List index out of bounds (5)");
  }
}

TEST(SysUtils, Utf8RoundTrip) {
  const TzvString s = u"a\u00e9\u65e5\U0001F600";
  EXPECT_EQ(zvUtf8ToString(zvStringToUtf8(s)), s);
  EXPECT_EQ(zvStringToUtf8(u"\u00e9"), "\xC3\xA9");
  // The byte 0xFF occurs nowhere in valid UTF-8. The decoder puts one U+FFFD in its place and does
  // not raise.
  EXPECT_EQ(zvUtf8ToString("\xFF"), TzvString(u"\uFFFD"));
}

// The encoder takes a leading ASCII run apart from the rest: every kind of unit before, after and between ASCII, and
// the lone surrogates, must come out as the unit-by-unit encoding gives them.
TEST(SysUtils, Utf8EncodingOfEveryUnitKindAroundAsciiRuns) {
  struct Case {
    TzvString Text;
    std::string Utf8;
  };
  // The rows sit on the length boundaries: U+007F is the last 1-byte character and U+0080 the
  // first of 2, U+07FF the last of 2 and U+0800 the first of 3. A lone surrogate gives EF BF BD,
  // while DBFF followed by DFFF is a valid pair for U+10FFFF. Explicit lengths keep the embedded
  // zero, and literals such as "\xDF\xBF" "cd" are split because c and d would otherwise be read
  // as more hex digits.
  const Case cases[] = {
      {u"", ""},
      {u"abc", "abc"},
      {TzvString(u"a\0b", 3), std::string("a\0b", 3)},
      {u"\u007F", "\x7F"},
      {u"\u0080", "\xC2\x80"},
      {u"caf\u00e9", "caf\xC3\xA9"},
      {u"\u00e9tude", "\xC3\xA9tude"},
      {u"ab\u07FFcd", "ab\xDF\xBF" "cd"},
      {u"x\u0800y\uFFFF", "x\xE0\xA0\x80y\xEF\xBF\xBF"},
      {u"long ASCII prefix past sixteen units \u65e5", "long ASCII prefix past sixteen units \xE6\x97\xA5"},
      {u"k\U0001F600!", "k\xF0\x9F\x98\x80!"},
      {TzvString(u"a") + char16_t(0xD800) + u"b", "a\xEF\xBF\xBD" "b"},
      {TzvString(u"a") + char16_t(0xDC00), "a\xEF\xBF\xBD"},
      {TzvString(1, char16_t(0xDBFF)) + char16_t(0xDFFF), "\xF4\x8F\xBF\xBF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Utf8);
    EXPECT_EQ(zvStringToUtf8(c.Text), c.Utf8);
  }
}

#include "zvllComponent.h"

#include <cmath>
#include <ctime>
#include <algorithm>
#include <limits>

namespace {

// One row of a format table. The initializer_list does not own its elements, so a row must be
// written with braces in place, as the local tables do; their argument arrays then live as long as
// the table. The expected text is null where a row is meant to raise.
struct FormatCase {
  const char16_t* fmt;
  std::initializer_list<TzvFormatArg> args;
  const char16_t* expected;
};

} // namespace

TEST(SysUtils, FormatTable) {
  const TzvDefaultFormatSettingsGuard invariant;
  const TzvString table = u"Table does not exist.";
  const int code = 10024;
  const int64_t big = 4096000;
  const std::string utf8 = "h\xC3\xA9";
  // What precision means depends on the specifier. For d it is a minimum of digits without the
  // sign (-5 with .3 gives -005), for s a maximum length, for f the decimals, and for e the
  // significant digits (-0.0001234 with .3 gives -1.23E-004). A star takes width or precision from
  // the arguments, so {5, 42} prints 42 in five columns. Currency arguments count ten-thousandths:
  // 12345678 is 1234.5678 and prints as 1,234.57. A result that rounds to zero loses its minus
  // sign.
  const FormatCase cases[] = {
      {u"%s [$%x/%d]", {table, code, code}, u"Table does not exist. [$2728/10024]"},
      {u"[$%x/%d]", {15500, 15500}, u"[$3C8C/15500]"},
      {u"%0:s%1:s %3:12d %4:8d [$%5:x/%5:d] %6:s %7:s %8:s",
       {u"A", u"B", u"unused", 1234, 56, 255, u"x", u"y", u"z"},
       u"AB         1234       56 [$FF/255] x y z"},
      {u"%1:s %0:s %s", {u"a", u"b", u"c"}, u"b a b"}, // after an index the next argument follows it
      {u"%-5s|%5s|", {u"ab", u"cd"}, u"ab   |   cd|"},
      {u"%.3s", {u"abcdef"}, u"abc"},
      {u"%s%s", {u'Z', utf8}, u"Zh\u00E9"},
      {u"100%%", {}, u"100%"},
      {u"%*d|%-*d|", {5, 42, 4, 7}, u"   42|7   |"},
      {u"%.*f", {3, 1.5}, u"1.500"},
      {u"%0:2.2d:%1:2.2d", {5, 30}, u"05:30"},
      {u"%.3d %d %u", {-5, INT64_MIN, 7u}, u"-005 -9223372036854775808 7"},
      {u"%x %x %u", {-1, int64_t(-1), -1}, u"FFFFFFFF FFFFFFFFFFFFFFFF 4294967295"},
      {u"%d %.4x", {UINT64_MAX, 10}, u"18446744073709551615 000A"},
      {u"%.0n|%0.n|%.2n", {1234567.0, big, -1234.5}, u"1,234,567|4,096,000|-1,234.50"},
      {u"%.0n %.0n %.2f", {2.5, -2.5, 0.125}, u"3 -3 0.13"}, // half away from zero
      {u"%5.4f|%f|%.2f", {4.75, 1.0L / 3, -0.001}, u"4.7500|0.33|0.00"},
      {u"%e|%.3e", {1234.5, -0.0001234}, u"1.23450000000000E+003|-1.23E-004"},
      {u"%g|%g", {0.1, 1e20}, u"0.1|1E020"},
      {u"%m|%.1m", {zvCurrArg(12345678), zvCurrArg(-50000)}, u"\u00A41,234.57|(\u00A45.0)"},
      {u"%.4f", {zvCurrArg(INT64_MIN)}, u"-922337203685477.5808"},
      {u"%p", {reinterpret_cast<const void*>(0x1234)}, u"0000000000001234"},
      {u"%f", {std::numeric_limits<double>::quiet_NaN()}, u"NAN"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(zvFormat(c.fmt, c.args), TzvString(c.expected)) << zvStringToUtf8(c.fmt);
}

// 64-bit integers keep every digit in the floating specifiers (a long double conversion would keep 18), and the
// decimals of f and n are honoured beyond 18.
TEST(SysUtils, FormatOfIntegersUsesTheirExactDigits) {
  const TzvDefaultFormatSettingsGuard invariant;
  // This number has 19 digits, and the final 1 is the one that a conversion limited to 18 would
  // drop.
  const int64_t justAbove = 1000000000000000001;
  // With e the precision counts all digits: .19e shows the whole of justAbove and .20e the whole
  // of UINT64_MAX. zvCurrArg(-1) is -0.0001, filled up with zeros to 19 decimals.
  const FormatCase cases[] = {
      {u"%.0n", {justAbove}, u"1,000,000,000,000,000,001"},
      {u"%.0n", {INT64_MIN}, u"-9,223,372,036,854,775,808"},
      {u"%.0n", {INT64_MAX}, u"9,223,372,036,854,775,807"},
      {u"%.0n", {UINT64_MAX}, u"18,446,744,073,709,551,615"},
      {u"%.2f", {INT64_MIN}, u"-9223372036854775808.00"},
      {u"%.0m", {justAbove}, u"\u00A41,000,000,000,000,000,001"},
      {u"%.19e", {justAbove}, u"1.000000000000000001E+018"},
      {u"%.20e", {UINT64_MAX}, u"1.8446744073709551615E+019"},
      {u"%e", {justAbove}, u"1.00000000000000E+018"}, // default 15 significant digits, rounded
      {u"%.19f", {0.5}, u"0.5000000000000000000"},
      {u"%.20n", {1234.5}, u"1,234.50000000000000000000"},
      {u"%.19f", {zvCurrArg(-1)}, u"-0.0001000000000000000"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(zvFormat(c.fmt, c.args), TzvString(c.expected)) << zvStringToUtf8(c.fmt);

  // The statistics' integer text is the same exact form.
  EXPECT_EQ(zvIntToStr(justAbove), u"1,000,000,000,000,000,001");
  // The magnitude of INT64_MIN is one more than INT64_MAX, so code that simply negates the value
  // as an int64_t would overflow here.
  EXPECT_EQ(zvIntToStr(INT64_MIN), u"-9,223,372,036,854,775,808");
}

TEST(SysUtils, FormatRejectsBadSpecifiersAndArguments) {
  // The rows cover arguments of the wrong type, too few arguments, an index past the list, a
  // percent sign at the end, an unknown letter, a star fed with 1.5 and a width that is too large.
  // In "%s %s" the first specifier is satisfied and the second finds nothing, and the call as a
  // whole still raises.
  const FormatCase cases[] = {
      {u"%d", {1.5}, nullptr}, {u"%x", {u"a"}, nullptr}, {u"%s", {42}, nullptr},        {u"%f", {u"x"}, nullptr},
      {u"%p", {1}, nullptr},   {u"%d", {}, nullptr},     {u"%s %s", {u"a"}, nullptr},   {u"%*d", {1.5, 3}, nullptr},
      {u"abc%", {1}, nullptr}, {u"%y", {1}, nullptr},    {u"%99999999d", {1}, nullptr}, {u"%5:d", {1}, nullptr},
  };
  for (const auto& c : cases)
    EXPECT_THROW(zvFormat(c.fmt, c.args), EConvertError) << zvStringToUtf8(c.fmt);
  try {
    // This call pins the text of the error, which quotes the format as it was passed.
    zvFormat(u"%d", {u"x"});
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), u"Format '%d' invalid or incompatible with argument");
  }
}

TEST(SysUtils, FormatUsesGivenSettings) {
  TzvFormatSettings fs;
  fs.DecimalSeparator = u',';
  fs.ThousandSeparator = u'.';
  fs.CurrencyString = u"EUR";
  // With these two values the amount comes first, then a space and the currency text, and a
  // negative amount gets a leading minus instead of parentheses: -10000 ten-thousandths become
  // -1,00 EUR.
  fs.CurrencyFormat = 3;
  fs.NegCurrFormat = 8;
  EXPECT_EQ(zvFormat(u"%.2n %.1f", {1234.5, 0.25}, fs), u"1.234,50 0,3");
  EXPECT_EQ(zvFormat(u"%m|%m", {zvCurrArg(12000000), zvCurrArg(-10000)}, fs), u"1.200,00 EUR|-1,00 EUR");
  EXPECT_EQ(zvFloatToStr(1.5, fs), u"1,5");
  EXPECT_EQ(zvInvariantFormatSettings().ShortDateFormat, u"MM/dd/yyyy");
  // Calls without settings follow the process default, whatever it was replaced with; the invariant ones stay.
  {
    const TzvDefaultFormatSettingsGuard german(fs);
    EXPECT_EQ(zvFormat(u"%.2n", {1234.5}), u"1.234,50");
    EXPECT_EQ(zvFloatToStr(1.5), u"1,5");
    EXPECT_EQ(zvInvariantFormatSettings().DecimalSeparator, u'.');
  }
  {
    const TzvDefaultFormatSettingsGuard invariant;
    EXPECT_EQ(zvFormat(u"%.2n", {1234.5}), u"1,234.50");
  }
}

TEST(SysUtils, FloatToStr) {
  const TzvDefaultFormatSettingsGuard invariant;
  // The values are rounded to 15 significant digits and shown without trailing zeros. That turns
  // 0.1 + 0.2 into 0.3, and 1234567890123456, which has 16 digits, into 1.23456789012346E15. Small
  // values change to an exponent between 0.0001 and 0.00001, and negative zero prints without a
  // sign.
  struct {
    long double v;
    const char16_t* expected;
  } cases[] = {
      {0.1, u"0.1"},
      {1.5, u"1.5"},
      {100, u"100"},
      {-0.0, u"0"},
      {1e-10, u"1E-10"},
      {0.0001, u"0.0001"},
      {0.00001, u"1E-5"},
      {123456789012345.0, u"123456789012345"},
      {1234567890123456.0, u"1.23456789012346E15"},
      {0.1 + 0.2, u"0.3"},
      {std::numeric_limits<long double>::infinity(), u"INF"},
      {-std::numeric_limits<long double>::infinity(), u"-INF"},
      {std::numeric_limits<long double>::quiet_NaN(), u"NAN"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(zvFloatToStr(c.v), TzvString(c.expected)) << static_cast<double>(c.v);

  EXPECT_EQ(zvFloatToStrF(1234.567, TzvFloatFormat::ffNumber, 18, 2), u"1,234.57");
  EXPECT_EQ(zvFloatToStrF(1234.567, TzvFloatFormat::ffFixed, 5, 2), u"1234.60"); // 5 significant digits first
  EXPECT_EQ(zvFloatToStrF(99.995, TzvFloatFormat::ffFixed, 18, 2), u"100.00");   // carry into a new digit
  EXPECT_EQ(zvFloatToStrF(1e25L, TzvFloatFormat::ffFixed, 18, 2), u"1E25");      // too wide for fixed
  // For ffExponent the first number counts the significant digits and the second the digits of the
  // exponent: 4 and 2 give 1.000E+00, 3 and 3 give 0.00E+000.
  EXPECT_EQ(zvFloatToStrF(1.0, TzvFloatFormat::ffExponent, 4, 2), u"1.000E+00");
  EXPECT_EQ(zvFloatToStrF(0.0, TzvFloatFormat::ffExponent, 3, 3), u"0.00E+000");
  // The argument counts ten-thousandths, so 125000 is 12.5, and zeros at the end are left out.
  EXPECT_EQ(zvCurrToStr(125000), u"12.5");
  EXPECT_EQ(zvCurrToStr(INT64_MIN), u"-922337203685477.5808");
  EXPECT_EQ(zvCurrToStr(0), u"0");
}

TEST(SysUtils, IntToStrAndBack) {
  EXPECT_EQ(zvIntToDecStr(INT64_MIN), u"-9223372036854775808");
  EXPECT_EQ(zvIntToDecStr(UINT64_MAX), u"18446744073709551615");
  EXPECT_EQ(zvIntToDecStr(-42), u"-42");
  EXPECT_EQ(zvIntToHex(0xBEEF, 8), u"0000BEEF");

  // Each text is tried as a 32-bit and as a 64-bit integer, with a separate verdict for each.
  // $FFFFFFFF fits both but means different values: the 32-bit form takes the bits as they are and
  // gives -1, the 64-bit form gives 4294967295. Leading blanks are accepted and a trailing one is
  // not. 9223372036854775808 is one past INT64_MAX and fails in both.
  struct {
    const char16_t* text;
    bool ok32;
    int32_t v32;
    bool ok64;
    int64_t v64;
  } cases[] = {
      {u"0", true, 0, true, 0},
      {u"  -2147483648", true, INT32_MIN, true, INT32_MIN},
      {u"2147483648", false, 0, true, 2147483648LL},
      {u"+17", true, 17, true, 17},
      {u"$FFFFFFFF", true, -1, true, 0xFFFFFFFFLL},
      {u"0x1f", true, 31, true, 31},
      {u"9223372036854775807", false, 0, true, INT64_MAX},
      {u"-9223372036854775808", false, 0, true, INT64_MIN},
      {u"9223372036854775808", false, 0, false, 0},
      {u"99999999999999999999999", false, 0, false, 0},
      {u"12a", false, 0, false, 0},
      {u"", false, 0, false, 0},
      {u"-", false, 0, false, 0},
      {u"$", false, 0, false, 0},
      {u"1 ", false, 0, false, 0},
  };
  for (const auto& c : cases) {
    int32_t v32 = 0;
    int64_t v64 = 0;
    EXPECT_EQ(zvTryStrToInt(c.text, v32), c.ok32) << zvStringToUtf8(c.text);
    // The value is compared only after success; this test makes no promise about the output of a
    // failed conversion.
    if (c.ok32) {
      EXPECT_EQ(v32, c.v32) << zvStringToUtf8(c.text);
    }
    EXPECT_EQ(zvTryStrToInt64(c.text, v64), c.ok64) << zvStringToUtf8(c.text);
    if (c.ok64) {
      EXPECT_EQ(v64, c.v64) << zvStringToUtf8(c.text);
    }
  }
  EXPECT_THROW(zvStrToInt(u"x"), EConvertError);
}

TEST(SysUtils, EncodeAndDecodeDates) {
  EXPECT_EQ(zvEncodeDate(1899, 12, 30), 0.0);
  EXPECT_EQ(zvEncodeDate(1, 1, 1), -693593.0);
  EXPECT_EQ(zvEncodeDate(9999, 12, 31), 2958465.0);
  EXPECT_EQ(zvEncodeDate(2024, 2, 29), 45351.0);
  EXPECT_EQ(zvDayOfWeek(zvEncodeDate(2024, 2, 29)), 5); // Thursday
  EXPECT_EQ(zvDayOfWeek(0), 7);                         // Saturday
  EXPECT_EQ(zvDayOfWeek(zvEncodeDate(1, 1, 1)), 2);     // Monday

  // The list holds both ends of the calendar (1 January 0001 and 31 December 9999), day 0 with the
  // day before it, and 60, which is 28 February 1900, the last of that month because 1900 is not a
  // leap year.
  for (TDateTime d : {-693593.0, -1.0, 0.0, 59.0, 60.0, 45351.0, 2958465.0}) {
    int y, m, dd;
    zvDecodeDate(d, y, m, dd);
    EXPECT_EQ(zvEncodeDate(y, m, dd), d);
  }

  int y, m, d, h, n, s, ms;
  zvDecodeDateTime(-1.25, y, m, d, h, n, s, ms); // the fraction counts forward from the day's midnight
  EXPECT_EQ((std::vector<int>{y, m, d, h, n, s, ms}), (std::vector<int>{1899, 12, 29, 6, 0, 0, 0}));
  // 23:59:59.9996 rounds to the next midnight, not to a 24th hour.
  zvDecodeDateTime(45351.0 + (86400000 - 0.4) / 86400000, y, m, d, h, n, s, ms);
  // The carry has to reach the date as well: 86399999.6 ms rounds to 86400000, a whole day, so 29
  // February becomes 1 March.
  EXPECT_EQ((std::vector<int>{y, m, d, h, n, s, ms}), (std::vector<int>{2024, 3, 1, 0, 0, 0, 0}));
  // Values outside the calendar decode to zeros instead of failing.
  for (TDateTime bad : {std::nan(""), 1e300, -1e7}) {
    // The variables still hold 2024, 3 and 1 when the first bad value is decoded, so a sum of zero
    // also shows that they were overwritten.
    zvDecodeDateTime(bad, y, m, d, h, n, s, ms);
    EXPECT_EQ(y + m + d + h + n + s + ms, 0);
  }

  // Fields out of range are refused rather than carried over: 2023 has no 29 February, there is no
  // year 0 or month 13, and 24 hours or 1000 ms do not move on to the next unit.
  EXPECT_THROW(zvEncodeDate(2023, 2, 29), EConvertError);
  EXPECT_THROW(zvEncodeDate(0, 1, 1), EConvertError);
  EXPECT_THROW(zvEncodeDate(2024, 13, 1), EConvertError);
  EXPECT_THROW(zvEncodeTime(24, 0, 0, 0), EConvertError);
  EXPECT_THROW(zvEncodeTime(0, 0, 0, 1000), EConvertError);
}

// The local time from the realtime clock and localtime_r, as zvNow computes it, to the millisecond.
TDateTime LocalAt(const timespec& aTime) {
  tm lt{};
  const time_t t = aTime.tv_sec;
  localtime_r(&t, &lt);
  // struct tm counts years from 1900 and months from 0. tm_sec may be 60 in a leap second, so it
  // is held at 59. The nanoseconds are cut, not rounded, so the result never runs ahead of the
  // clock reading.
  return zvEncodeDate(lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday) +
         zvEncodeTime(lt.tm_hour, lt.tm_min, std::min(lt.tm_sec, 59), static_cast<int>(aTime.tv_nsec / 1000000));
}

// zvNow keeps the calendar fields of the last second it converted: across second boundaries every value still lies
// between the clock read just before and just after it (about two seconds at most).
TEST(SysUtils, NowFollowsTheClockAcrossSeconds) {
  timespec start{};
  clock_gettime(CLOCK_REALTIME, &start);
  int32_t boundaries = 0;
  time_t lastSecond = start.tv_sec;
  for (int64_t calls = 0; boundaries < 2; ++calls) {
    timespec before{}, after{};
    // The order of the three readings is the test itself: zvNow must lie between a clock read
    // before it and one read after it. Equal values are allowed because the times are cut to the
    // millisecond.
    clock_gettime(CLOCK_REALTIME, &before);
    const TDateTime now = zvNow();
    clock_gettime(CLOCK_REALTIME, &after);
    ASSERT_GE(now, LocalAt(before)) << calls;
    ASSERT_LE(now, LocalAt(after)) << calls;
    // A change of second between two rounds counts as a boundary. The first can come at once and
    // the second follows a full second later, so the fields kept by zvNow have to be renewed at
    // least once while the loop runs.
    if (after.tv_sec != lastSecond) {
      ++boundaries;
      lastSecond = after.tv_sec;
    }
    ASSERT_LT(after.tv_sec - start.tv_sec, 5) << "the clock did not pass two seconds";
  }
}

TEST(SysUtils, FormatDateTime) {
  const TzvDefaultFormatSettingsGuard invariant;
  // The hour is past noon and the other parts have one digit, so that 12-hour against 24-hour and
  // padded against unpadded output can be told apart.
  const TDateTime dt = zvEncodeDate(2024, 2, 29) + zvEncodeTime(13, 5, 9, 7);
  const TDateTime midnight = zvEncodeDate(2024, 2, 29);
  // An am/pm mark switches the hours of the same format to the 12-hour clock (13 becomes 1,
  // midnight becomes 12) and is printed in the letter case of the format. Quoted text is copied as
  // it stands, and a quote left open runs to the end.
  struct {
    const char16_t* fmt;
    TDateTime dt;
    const char16_t* expected;
  } cases[] = {
      {u"yyyy-mm-dd hh:nn:ss.zzz", dt, u"2024-02-29 13:05:09.007"},
      {u"YYYY-MM-DD HH:MM:SS", dt, u"2024-02-29 13:05:09"}, // mm right after hh is minutes
      {u"d/m/yy h:n:s z", dt, u"29/2/24 13:5:9 7"},
      {u"dddd, d mmmm yyyy", dt, u"Thursday, 29 February 2024"},
      {u"ddd mmm", dt, u"Thu Feb"},
      {u"h:mm am/pm", dt, u"1:05 pm"},
      {u"hh AM/PM", midnight, u"12 AM"},
      {u"h a/p|hh ampm", dt, u"1 p|01 PM"},
      {u"hh 'hh' \"nn\" nn", dt, u"13 hh nn 05"},
      {u"'unterminated", dt, u"unterminated"},
      {u"ddddd|tt|t", dt, u"02/29/2024|13:05:09|13:05"},
      {u"c", dt, u"02/29/2024 13:05:09"},
      {u"", midnight, u"02/29/2024"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(zvFormatDateTime(c.fmt, c.dt), TzvString(c.expected)) << zvStringToUtf8(c.fmt);

  // A time of exactly midnight is left out, so only the date appears.
  EXPECT_EQ(zvDateTimeToStr(midnight), u"02/29/2024");
  EXPECT_EQ(zvDateTimeToStr(dt), u"02/29/2024 13:05:09");
  EXPECT_EQ(zvDateToStr(dt), u"02/29/2024");
  EXPECT_EQ(zvTimeToStr(dt), u"13:05:09");

  // Separators come from the settings; a date format naming itself does not recurse forever.
  TzvFormatSettings fs;
  fs.DateSeparator = u'-';
  fs.TimeSeparator = u'.';
  fs.ShortDateFormat = u"yyyy/mm/dd";
  EXPECT_EQ(zvDateTimeToStr(dt, fs), u"2024-02-29 13.05.09");
  // ddddd stands for the short date format, which is now ddddd itself. The inner one yields
  // nothing, so the result is empty.
  fs.ShortDateFormat = u"ddddd";
  EXPECT_EQ(zvFormatDateTime(u"ddddd", dt, fs), u"");
}

TEST(SysUtils, GuidTextRoundTrip) {
  TzvGuid g;
  // The first three fields are numbers and print with the highest digit first, whereas D4 prints
  // byte by byte in memory order. Each byte of D4 is different, so a swap would show.
  g.D1 = 0x0123ABCD;
  g.D2 = 0x45EF;
  g.D3 = 0x0a0b;
  const uint8_t d4[8] = {0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x01, 0xFE, 0xFF};
  std::memcpy(g.D4, d4, 8);
  const TzvString text = zvGuidToString(g);
  EXPECT_EQ(text, u"{0123ABCD-45EF-0A0B-DEAD-BEEF0001FEFF}");
  EXPECT_EQ(zvStringToGuid(text), g);
  EXPECT_EQ(zvStringToGuid(u"{0123abcd-45ef-0a0b-dead-beef0001feff}"), g);

  // In order: no braces, one digit short, a G among the hex digits, a 0 where the first dash
  // belongs, a character after the closing brace, and an empty text.
  for (const char16_t* bad : {u"0123ABCD-45EF-0A0B-DEAD-BEEF0001FEFF", u"{0123ABCD-45EF-0A0B-DEAD-BEEF0001FEF}",
                              u"{0123ABCD-45EF-0A0B-DEAD-BEEF0001FEFG}", u"{0123ABCD045EF-0A0B-DEAD-BEEF0001FEFF}",
                              u"{0123ABCD-45EF-0A0B-DEAD-BEEF0001FEFF}x", u""}) {
    TzvGuid out;
    EXPECT_FALSE(zvTryStringToGuid(bad, out)) << zvStringToUtf8(bad);
  }
  EXPECT_THROW(zvStringToGuid(u"{nope}"), EConvertError);

  // Two fresh GUIDs must differ, and the checks below look at the fixed bits of one: the top four
  // bits of D3 hold 0100, and the top two bits of D4[0] hold 10.
  const TzvGuid a = zvCreateGuid(), b = zvCreateGuid();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.D3 >> 12, 4);        // version 4
  EXPECT_EQ(a.D4[0] & 0xC0, 0x80); // RFC 4122 variant
  EXPECT_EQ(zvStringToGuid(zvGuidToString(a)), a);
  EXPECT_TRUE(TzvGuid{}.IsEmpty());
}
