// SQL date and time literals.
#include "zvsdDateTimeParser.h"

#include "zvllStreams.h" // EIntOverflow

#include <gtest/gtest.h>

#include <optional>

namespace {

// Selects which pair of check and parse functions a table row goes through.
enum class Kind { Date, Time, Timestamp, IsoWeek };

TDateTime D(int y, int m, int d) {
  return zvEncodeDate(y, m, d);
}
// The result is a fraction of a day, so noon is 0.5 and a time can be added to a date from
// 1899-12-30 on.
TDateTime T(int h, int n, int s, int ms) {
  return zvEncodeTime(h, n, s, ms);
}

// Checks first and parses only a text that passed, so an invalid literal never reaches the
// parser's exceptions and leaves aValue as it was.
bool IsValid(Kind aKind, std::u16string_view aText, TDateTime& aValue) {
  switch (aKind) {
  case Kind::Date:
    if (!IsValidDate(aText)) return false;
    aValue = ParseDate(aText);
    return true;
  case Kind::Time:
    if (!IsValidTime(aText)) return false;
    aValue = ParseTime(aText);
    return true;
  case Kind::Timestamp:
    if (!IsValidTimestamp(aText)) return false;
    aValue = ParseTimestamp(aText);
    return true;
  case Kind::IsoWeek:
    // The week form checks and converts in one call. '2020-W53-5' is the Friday of the week
    // starting on 28 December 2020, which gives 1 January 2021.
    return IsValidISODate(aText, aValue);
  }
  return false;
}

TEST(SqlLiteral, Table) {
  struct Case {
    Kind kind;
    const char16_t* text;
    std::optional<TDateTime> value; // nullopt: invalid
  } cases[] = {
      // Leap days.
      {Kind::Date, u"'2024-02-29'", D(2024, 2, 29)},
      {Kind::Date, u"'2023-02-29'", std::nullopt},
      {Kind::Date, u"'1900-02-29'", std::nullopt},
      {Kind::Date, u"'2000-02-29'", D(2000, 2, 29)},
      // Quotes.
      {Kind::Date, u"2023-09-06", D(2023, 9, 6)},
      {Kind::Date, u"'2023-09-06'", D(2023, 9, 6)},
      {Kind::Date, u"'2023-09-06", std::nullopt},
      {Kind::Date, u"2023-09-06'", std::nullopt},
      {Kind::Date, u"'", std::nullopt},
      {Kind::Date, u"", std::nullopt},
      // Layout and fields.
      {Kind::Date, u"'2023-9-06'", std::nullopt},
      {Kind::Date, u"'2023-x9-06'", D(2023, 9, 6)}, // letters inside a field are skipped
      {Kind::Date, u"'2023/09/06'", std::nullopt},
      {Kind::Date, u"'2023-13-01'", std::nullopt},
      {Kind::Date, u"'2023-  -01'", std::nullopt}, // an empty field reads 0
      {Kind::Date, u"'0000-01-01'", std::nullopt},
      {Kind::Date, u"'9999-12-31'", D(9999, 12, 31)},
      {Kind::Date, u"'0001-01-01'", D(1, 1, 1)},
      // Times.
      {Kind::Time, u"'13:45:00'", T(13, 45, 0, 0)},
      {Kind::Time, u"'13:45:00.250'", T(13, 45, 0, 250)},
      {Kind::Time, u"'13:45:00,250'", T(13, 45, 0, 0)},
      {Kind::Time, u"'24:00:00'", std::nullopt},
      {Kind::Time, u"'23:60:00'", std::nullopt},
      {Kind::Time, u"'13-45-00'", std::nullopt},
      {Kind::Time, u"'13:45:0'", std::nullopt},
      {Kind::Time, u"00:00:00", 0.0},
      // Timestamps.
      {Kind::Timestamp, u"'2023-09-06 13:45:00.250'",
       D(2023, 9, 6) + (13 * 3600000.0 + 45 * 60000.0 + 250) / 86400000.0},
      {Kind::Timestamp, u"'2023-09-06 13:45:00'", D(2023, 9, 6) + T(13, 45, 0, 0)},
      {Kind::Timestamp, u"'2023-09-06T13:45:00'", std::nullopt},
      {Kind::Timestamp, u"'2023-02-29 13:45:00'", std::nullopt},
      {Kind::Timestamp, u"'2023-09-06 24:45:00'", std::nullopt},
      {Kind::Timestamp, u"'2023-09-06 13:45'", std::nullopt},
      {Kind::Timestamp, u"'1899-12-29 06:00:00'", -1.25},
      // ISO week dates.
      {Kind::IsoWeek, u"'2023-W01-1'", D(2023, 1, 2)},
      {Kind::IsoWeek, u"'2020-W53-5'", D(2021, 1, 1)},
      {Kind::IsoWeek, u"'2023-W53-1'", std::nullopt},  // 2023 has 52 ISO weeks
      {Kind::IsoWeek, u"'2026-W53-7'", D(2027, 1, 3)}, // 1 January 2026 is a Thursday
      {Kind::IsoWeek, u"'2023-w01-1'", D(2023, 1, 2)},
      {Kind::IsoWeek, u"'2023-W00-1'", std::nullopt},
      {Kind::IsoWeek, u"'2023-W01-8'", std::nullopt},
      {Kind::IsoWeek, u"'2023-X01-1'", std::nullopt},
      {Kind::IsoWeek, u"'2021-W01-1'", D(2021, 1, 4)}, // 1 January 2021 is a Friday
      {Kind::IsoWeek, u"'9999-W52-7'", std::nullopt},  // would fall in the year 10000
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(zvStringToUtf8(c.text));
    // No row expects this value, so a check that answers true without storing a result fails.
    TDateTime v = 12345;
    const bool ok = IsValid(c.kind, c.text, v);
    // Fatal, because the comparison below reads c.value, which is empty for an invalid row.
    ASSERT_EQ(ok, c.value.has_value());
    if (ok) {
      EXPECT_DOUBLE_EQ(v, *c.value);
    }
  }
}

// The second argument is a position counted from 1 and the third a number of characters: position
// 6 and length 2 of "2023-09-06" select "09", which is 9. Characters other than digits are
// skipped, and a field without digits gives 0.
TEST(SqlLiteral, ExtractInt) {
  EXPECT_EQ(ExtractInt(u"0012", 1, 4), 12);
  EXPECT_EQ(ExtractInt(u"a1b2", 1, 4), 12);
  EXPECT_EQ(ExtractInt(u"  ", 1, 2), 0);
  EXPECT_EQ(ExtractInt(u"2023-09-06", 6, 2), 9);
  EXPECT_EQ(ExtractInt(u"2147483647", 1, 10), 2147483647);
  try {
    // Two characters from position 2 would need a third one, which the text lacks.
    ExtractInt(u"12", 2, 2);
    FAIL();
  } catch (const ERangeError& e) {
    EXPECT_EQ(e.Message(), u"Range check error");
  }
  EXPECT_THROW(ExtractInt(u"12", 0, 1), ERangeError);
  try {
    // One above the largest 32-bit integer, which the earlier call still accepts.
    ExtractInt(u"2147483648", 1, 10);
    FAIL();
  } catch (const EIntOverflow& e) {
    EXPECT_EQ(e.Message(), u"Integer overflow");
  }
}

// Unlike the checks, the parse functions throw on impossible fields. In the last row the date is
// valid, so the message must come from the time part.
TEST(DateTimeParser, ParseRaisesEncodeErrors) {
  struct Case {
    TDateTime (*parse)(std::u16string_view);
    const char16_t* text;
    const char16_t* message;
  } cases[] = {
      {ParseDate, u"'2023-02-30'", u"Invalid argument to date encode"},
      {ParseTime, u"'25:00:00'", u"Invalid argument to time encode"},
      {ParseTimestamp, u"'2023-02-30 10:00:00'", u"Invalid argument to date encode"},
      {ParseTimestamp, u"'2023-02-03 10:61:00'", u"Invalid argument to time encode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(zvStringToUtf8(c.text));
    try {
      c.parse(c.text);
      FAIL();
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), c.message);
    }
  }
  // Parse reads the fields without checking the layout; a text shorter than its fields is a range error.
  EXPECT_DOUBLE_EQ(ParseDate(u"2023/09/06"), D(2023, 9, 6));
  // The day would start at position 9, but this text has 7 characters.
  EXPECT_THROW(ParseDate(u"2023-09"), ERangeError);
  // The minutes take positions 4 and 5, but the text ends at 4.
  EXPECT_THROW(ParseTime(u"13:4"), ERangeError);
}

// The convert functions take quoted or bare text from a variant and put the rejected text into the
// error message.
TEST(DateTimeParser, ConvertFromVariants) {
  EXPECT_DOUBLE_EQ(ConvertDate(TzvVariant(u"'2023-09-06'")), D(2023, 9, 6));
  EXPECT_DOUBLE_EQ(ConvertTime(TzvVariant::AnsiString("12:00:00")), 0.5);
  // Before day 0, 1899-12-30, the time counts away from zero: the date is -1 and six hours are
  // 0.25, so the value is -1.25 and not -0.75.
  EXPECT_DOUBLE_EQ(ConvertTimestamp(TzvVariant(u"1899-12-29 06:00:00")), -1.25);
  struct Case {
    TDateTime (*convert)(const TzvVariant&);
    const char16_t* text;
    const char16_t* message;
  } cases[] = {
      {ConvertDate, u"2023-02-30", u"Invalid date format 2023-02-30"},
      {ConvertTime, u"25:00:00", u"Invalid time format 25:00:00"},
      {ConvertTimestamp, u"2023-09-06T13:45:00", u"Invalid date/time format 2023-09-06T13:45:00"},
  };
  // EConvertError has to be caught before its base Exception, or the second handler would take it
  // and hide the wrong class.
  for (const Case& c : cases) {
    try {
      c.convert(TzvVariant(c.text));
      FAIL() << zvStringToUtf8(c.text);
    } catch (const EConvertError&) {
      FAIL() << "not the general class";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), c.message);
      // Compares the class name as well, so another class derived from Exception fails even with
      // the right message.
      EXPECT_EQ(std::u16string_view(e.ClassName()), u"Exception");
    }
  }
}

} // namespace
