// Coercions between variant kinds and the date-and-time text parser.
#include "zvsdVariantCoercion.h"

#include "zvsdFmtBcd.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// Settings in which "." separates thousands and dates while "," marks decimals. They show that a
// parser takes its separators from the settings passed in, since the process-wide defaults use "."
// for decimals.
TzvFormatSettings CommaDotSettings() {
  TzvFormatSettings fs;
  fs.DecimalSeparator = u',';
  fs.ThousandSeparator = u'.';
  fs.DateSeparator = u'.';
  fs.ShortDateFormat = u"dd.MM.yyyy";
  return fs;
}

// Builds a packed-decimal variant from text by way of TBcd. The separator is passed as ".", so the
// text must be written with a point whatever settings the test itself uses.
TzvVariant BcdOf(const char* aText) {
  TBcd b;
  _StrToBcd2(aText, '.', b);
  TzvVariant v;
  zvFmtBcdToVariant(b, v);
  return v;
}

// Ties go to the even neighbour whether the number arrives as text, floating point or currency.
// Currency is held as an integer scaled by 10000, so 25000 is 2.5 and gives 2, 35000 is 3.5 and
// gives 4, while -25001 lies just past the tie and gives -3.
TEST(VarCoerceNumbers, Int64RoundsHalfToEvenAndParsesText) {
  const TzvFormatSettings fs; // "." separator
  struct Row {
    TzvVariant value;
    int64_t expected;
  };
  // The INT64_MAX text must come through exactly; a detour through a 53-bit double would turn it
  // into 2^63 and out of range. True counts as -1, and the empty variant as 0, unlike Null, which
  // raises.
  const Row rows[] = {
      {TzvVariant(u"2.5"), 2},
      {TzvVariant(u"3.5"), 4},
      {TzvVariant(u" -2.5 "), -2},
      {TzvVariant(u"9223372036854775807"), INT64_MAX},
      {TzvVariant(2.5), 2},
      {TzvVariant(-3.5), -4},
      {TzvVariant(3.9), 4},
      {TzvVariant::Currency(25000), 2},
      {TzvVariant::Currency(35000), 4},
      {TzvVariant::Currency(-25001), -3},
      {TzvVariant(true), -1},
      {TzvVariant(), 0},
      {TzvVariant(uint32_t(4000000000u)), 4000000000ll},
      {TzvVariant::AnsiString("17"), 17},
      {BcdOf("7.5"), 8},
  };
  for (const Row& r : rows)
    EXPECT_EQ(zvVarToInt64(r.value, fs), r.expected) << zvStringToUtf8(zvVarToOleStr(r.value));
}

// Three causes have three exceptions: a kind with no numeric reading raises a cast error naming
// both kinds, unreadable text raises EConvertError quoting the text, and a number outside the
// target raises ERangeError.
TEST(VarCoerceNumbers, FailuresNameTheirCause) {
  const TzvFormatSettings fs;
  try {
    zvVarToInt64(TzvVariant::Null(), fs);
    FAIL();
  } catch (const EVariantTypeCastError& e) {
    EXPECT_EQ(e.Message(), u"Could not convert variant of type (Null) into type (Int64)");
  }
  try {
    zvVarToExtended(TzvVariant(TzvBytes{1, 2}), fs);
    FAIL();
  } catch (const EVariantTypeCastError& e) {
    // zvVarToExtended names its target Double in the message.
    EXPECT_EQ(e.Message(), u"Could not convert variant of type (Array Byte) into type (Double)");
  }
  try {
    zvVarToInt64(TzvVariant(u"abc"), fs);
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), u"'abc' is not a valid floating point value");
  }
  EXPECT_THROW(zvVarToInt64(TzvVariant(1e300), fs), ERangeError);
  // 2147483648 is one above INT32_MAX and must raise, while -2147483648 on the next line is
  // exactly the lower bound and must pass.
  EXPECT_THROW(zvVarToInt32(TzvVariant(int64_t(2147483648ll)), fs), ERangeError);
  EXPECT_EQ(zvVarToInt32(TzvVariant(int64_t(-2147483648ll)), fs), INT32_MIN);
}

TEST(VarCoerceNumbers, FloatTextFollowsTheSettings) {
  struct Row {
    const char16_t* text;
    bool comma;
    bool ok;
    long double expected;
  };
  // With the comma settings "2.5" is refused, not read as 25 with a thousands separator skipped. A
  // lone sign, an exponent without digits, trailing letters and an exponent beyond the
  // floating-point range fail as well.
  const Row rows[] = {
      {u"2,5", true, true, 2.5L},      {u"2.5", false, true, 2.5L},   {u"2.5", true, false, 0},
      {u" -1e3 ", false, true, -1000}, {u"+.5", false, true, 0.5L},   {u"1.2.3", false, false, 0},
      {u"", false, false, 0},          {u"-", false, false, 0},       {u"1e", false, false, 0},
      {u"12abc", false, false, 0},     {u"1e99999", false, false, 0},
  };
  for (const Row& r : rows) {
    const TzvFormatSettings fs = r.comma ? CommaDotSettings() : TzvFormatSettings();
    long double v = 0;
    EXPECT_EQ(zvTryTextToFloat(r.text, fs, v), r.ok) << zvStringToUtf8(r.text);
    if (r.ok) {
      EXPECT_EQ(v, r.expected) << zvStringToUtf8(r.text);
    }
  }
}

TEST(VarCoerceNumbers, BooleanAndCurrency) {
  const TzvFormatSettings fs;
  EXPECT_TRUE(zvVarToBoolean(TzvVariant(u"tRuE"), fs));
  EXPECT_FALSE(zvVarToBoolean(TzvVariant(u"False"), fs));
  EXPECT_TRUE(zvVarToBoolean(TzvVariant(u"-0.5"), fs));
  EXPECT_FALSE(zvVarToBoolean(TzvVariant(int32_t(0)), fs));
  EXPECT_TRUE(zvVarToBoolean(TzvVariant(0.25), fs));
  // Text that is neither a truth word nor a number raises the cast error here, whereas the integer
  // conversion raises EConvertError for such text.
  EXPECT_THROW(zvVarToBoolean(TzvVariant(u"maybe"), fs), EVariantTypeCastError);

  EXPECT_EQ(zvVarToCurrency(TzvVariant(int32_t(-3)), fs), -30000);
  EXPECT_EQ(zvVarToCurrency(TzvVariant(u"1.25"), fs), 12500);
  EXPECT_EQ(zvVarToCurrency(TzvVariant(-1.5), fs), -15000);
  // 1.00015 scaled by 10000 is 10001.5, a tie that goes to the even 10002.
  EXPECT_EQ(zvVarToCurrency(BcdOf("1.00015"), fs), 10002);
  // The value fits Int64 by itself, but multiplying it by 10000 would pass the limit about
  // tenfold.
  EXPECT_THROW(zvVarToCurrency(TzvVariant(int64_t(INT64_MAX / 1000)), fs), ERangeError);
}

TEST(VarCoerceText, TextOfKinds) {
  EXPECT_EQ(zvVarToOleStr(TzvVariant(int32_t(-12))), u"-12");
  EXPECT_EQ(zvVarToOleStr(TzvVariant::AnsiString("caf\xE9")), u"caf\u00E9");
  // U+0439 has no place in the single-byte code page, so it becomes "?" instead of raising.
  EXPECT_EQ(zvVarToAnsiString(TzvVariant(u"caf\u00E9\u0439")), "caf\xE9?");
  EXPECT_THROW(zvVarToOleStr(TzvVariant::Null()), EVariantTypeCastError);
}

TEST(VarCoerceDateTime, ParsesByTheFormatSettings) {
  TzvFormatSettings us; // MM/dd/yyyy, "/" and ":"
  us.TwoDigitYearCenturyWindow = 0;
  TzvFormatSettings de = CommaDotSettings();
  TzvFormatSettings iso;
  iso.ShortDateFormat = u"yyyy-MM-dd";
  iso.DateSeparator = u'-';
  struct Row {
    const TzvFormatSettings* fs;
    const char16_t* text;
    bool ok;
    int y, mo, d, h, mi, s, ms;
  };
  // The order of day and month comes from ShortDateFormat, so 1/2/2024 is 2 January under us.
  // Fractions of a second use the decimal separator: ".25" is 250 ms, and ",5" under de is 500 ms.
  // A time alone falls on day zero, 1899-12-30, but a lone number such as "12" is refused.
  const Row rows[] = {
      {&us, u"12/31/2023", true, 2023, 12, 31, 0, 0, 0, 0},
      {&us, u"12/31/2023 13:45:10", true, 2023, 12, 31, 13, 45, 10, 0},
      {&us, u" 1/2/2024 1:30 PM ", true, 2024, 1, 2, 13, 30, 0, 0},
      {&us, u"1/2/2024 12:00 am", true, 2024, 1, 2, 0, 0, 0, 0},
      {&us, u"1/2/2024 10:00:01.25", true, 2024, 1, 2, 10, 0, 1, 250},
      {&de, u"31.12.2023", true, 2023, 12, 31, 0, 0, 0, 0},
      {&de, u"31.12.2023 23:59:59,5", true, 2023, 12, 31, 23, 59, 59, 500},
      {&iso, u"2023-09-06", true, 2023, 9, 6, 0, 0, 0, 0},
      {&us, u"13:45", true, 1899, 12, 30, 13, 45, 0, 0},
      {&us, u"13/13/2023", false, 0, 0, 0, 0, 0, 0, 0},
      {&us, u"2/30/2023", false, 0, 0, 0, 0, 0, 0, 0},
      {&de, u"31.12.2023 25:00", false, 0, 0, 0, 0, 0, 0, 0},
      {&de, u"2023-09-06", false, 0, 0, 0, 0, 0, 0, 0},
      {&us, u"12/31/2023 x", false, 0, 0, 0, 0, 0, 0, 0},
      {&us, u"13:00 PM", false, 0, 0, 0, 0, 0, 0, 0},
      {&us, u"12", false, 0, 0, 0, 0, 0, 0, 0},
      {&us, u"", false, 0, 0, 0, 0, 0, 0, 0},
  };
  for (const Row& r : rows) {
    TDateTime v = 0;
    const bool ok = zvTryTextToDateTime(r.text, *r.fs, v);
    EXPECT_EQ(ok, r.ok) << zvStringToUtf8(r.text);
    if (!ok || !r.ok) {
      continue;
    }
    int y, mo, d, h, mi, s, ms;
    zvDecodeDateTime(v, y, mo, d, h, mi, s, ms);
    // The extra parentheses keep the commas of the braced lists from splitting the macro's
    // arguments.
    EXPECT_EQ((std::vector<int>{y, mo, d, h, mi, s, ms}), (std::vector<int>{r.y, r.mo, r.d, r.h, r.mi, r.s, r.ms}))
        << zvStringToUtf8(r.text);
  }
}

TEST(VarCoerceDateTime, TwoDigitYearsAndDaysBeforeTheEpoch) {
  TzvFormatSettings de = CommaDotSettings();
  TDateTime v = 0;
  // Before 1899-12-30 the time still counts forward from that day's midnight.
  ASSERT_TRUE(zvTryTextToDateTime(u"29.12.1899 06:00", de, v));
  // The day is -1 and 06:00 is a quarter of a day; the fraction takes the day's sign, giving -1.25
  // and not -0.75.
  EXPECT_DOUBLE_EQ(v, -1.25);
  // A two-digit year lands within the window around the current year.
  ASSERT_TRUE(zvTryTextToDateTime(u"01.02.05", de, v));
  int y, m, d;
  zvDecodeDate(v, y, m, d);
  // The century is left open on purpose of the window: checking the last two digits and a lower
  // limit avoids tying the test to the year it runs in.
  EXPECT_EQ(y % 100, 5);
  EXPECT_GT(y, 1999);
  try {
    zvTextToDateTime(u"soon", de);
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), u"'soon' is not a valid date and time");
  }
}

} // namespace
