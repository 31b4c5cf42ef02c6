// The calendar unit against a plain day-by-day walk of every date from 0001-01-01 to 9999-12-31, and the ISO week
// literal checked against it.
#include <gtest/gtest.h>

#include "zvsdDateTimeParser.h"
#include "zvsqlCalendar.h"

namespace {

TEST(SqlCalendar, RangeEndsAreTheDateValuesOfTheFirstAndLastDay) {
  EXPECT_EQ(kzvCalFirstDay, zvCalDayNumber(1, 1, 1));
  EXPECT_EQ(kzvCalLastDay, zvCalDayNumber(9999, 12, 31));
  EXPECT_EQ(static_cast<TDateTime>(kzvCalFirstDay), zvEncodeDate(1, 1, 1));
  EXPECT_EQ(static_cast<TDateTime>(kzvCalLastDay), zvEncodeDate(9999, 12, 31));
  EXPECT_EQ(0, zvCalDayNumber(1899, 12, 30));
  EXPECT_EQ(6, zvCalISODayOfWeek(0)); // a Saturday
  // Day offsets past the month's end and before its start.
  EXPECT_EQ(zvCalDayNumber(2024, 3, 1), zvCalDayNumber(2024, 2, 30));
  EXPECT_EQ(zvCalDayNumber(2024, 2, 29), zvCalDayNumber(2024, 3, 0));
  // Dates before 1899-12-30 and their time of day: the date part decides.
  EXPECT_EQ(-1, zvCalDayNumberOf(-1.25));
  EXPECT_EQ(1, zvCalDayNumberOf(1.75));
  EXPECT_EQ(2, zvCalDayNumberOf(1.99999999999)); // rounds to the next midnight
}

TEST(SqlCalendar, KnownIsoDates) {
  struct Case {
    int y, m, d, isoYear, isoWeek, dow, isoMonth, wom;
  };
  const Case cases[] = {
      {2021, 1, 1, 2020, 53, 5, 12, 5},  {2024, 12, 30, 2025, 1, 1, 1, 1}, {2024, 3, 4, 2024, 10, 1, 3, 1},
      {2024, 1, 29, 2024, 5, 1, 2, 1},   {2026, 12, 28, 2026, 53, 1, 12, 5}, {2024, 1, 1, 2024, 1, 1, 1, 1},
      {2024, 3, 31, 2024, 13, 7, 3, 4},
  };
  for (const Case& c : cases) {
    const TzvCalISODate iso = zvCalISODecode(zvCalDayNumber(c.y, c.m, c.d));
    SCOPED_TRACE(testing::Message() << c.y << '-' << c.m << '-' << c.d);
    EXPECT_EQ(c.isoYear, iso.ISOYear);
    EXPECT_EQ(c.isoWeek, iso.ISOWeek);
    EXPECT_EQ(c.dow, iso.ISODayOfWeek);
    EXPECT_EQ(c.isoMonth, iso.ISOMonth);
    EXPECT_EQ(c.wom, iso.ISOWeekOfMonth);
  }
  EXPECT_EQ(53, zvCalISOWeeksInYear(2026));
  EXPECT_EQ(52, zvCalISOWeeksInYear(2025));
  EXPECT_EQ(28, zvCalISODaysInMonth(2024, 3));
  EXPECT_EQ(zvCalDayNumber(2024, 1, 29), zvCalISOMonthStart(2024, 2));
}

// Every day of the date range, walked one by one with counters that restart on Mondays and on the first Thursday
// of each year and month: the decoded date, day of year and the ISO parts must match; ISO months hold 28 or 35 days
// and tile each ISO year; the ISO week literal reads back to the same day.
TEST(SqlCalendar, WalkOfEveryDayAgreesWithTheWeekOneRule) {
  int32_t year = 1, month = 1, day = 1, doy = 1;
  int32_t dow = zvCalISODayOfWeek(kzvCalFirstDay); // 0001-01-01 is a Monday
  ASSERT_EQ(1, dow);
  // 0001-01-01 is a Monday, so it opens week 1 of ISO year 1 and, holding January's first Thursday in its week,
  // week 1 of ISO January.
  int32_t isoYear = 1, isoWeek = 1, isoMonth = 1, isoWom = 1;
  int32_t isoMonthDays = 0, isoYearMonthDays = 0;
  int64_t failures = 0;
  for (int32_t n = kzvCalFirstDay; n <= kzvCalLastDay && failures < 10; ++n) {
    int32_t y, m, d;
    zvCalDecode(n, y, m, d);
    const TzvCalISODate iso = zvCalISODecode(n);
    const bool ok = y == year && m == month && d == day && zvCalDayOfYear(n) == doy && zvCalISODayOfWeek(n) == dow &&
                    zvCalDayNumber(y, m, d) == n && iso.ISOYear == isoYear && iso.ISOWeek == isoWeek &&
                    iso.ISODayOfWeek == dow && iso.ISOMonth == isoMonth && iso.ISOWeekOfMonth == isoWom &&
                    iso.ISODayOfMonth == (isoWom - 1) * 7 + dow && iso.ISODayOfYear == (isoWeek - 1) * 7 + dow;
    if (!ok) {
      ++failures;
      ADD_FAILURE() << "day " << n << ": " << year << '-' << month << '-' << day;
    }
    if (dow == 1 && isoWeek == 1 && isoWom == 1) {
      EXPECT_EQ(n, zvCalISOYearStart(isoYear));
      EXPECT_EQ(n, zvCalISOMonthStart(isoYear, 1));
    }
    if (dow == 1 && isoWom == 1) {
      EXPECT_EQ(n, zvCalISOMonthStart(isoYear, isoMonth));
    }
    if (isoYear <= 9999 && n - dow + 7 <= kzvCalLastDay) {
      TDateTime lit = 0;
      char16_t text[11];
      const int32_t fields[] = {isoYear / 1000, isoYear / 100 % 10, isoYear / 10 % 10, isoYear % 10};
      for (int i = 0; i < 4; ++i)
        text[i] = static_cast<char16_t>(u'0' + fields[i]);
      text[4] = u'-';
      text[5] = u'W';
      text[6] = static_cast<char16_t>(u'0' + isoWeek / 10);
      text[7] = static_cast<char16_t>(u'0' + isoWeek % 10);
      text[8] = u'-';
      text[9] = static_cast<char16_t>(u'0' + dow);
      text[10] = 0;
      if (!IsValidISODate(std::u16string_view(text, 10), lit) || lit != static_cast<TDateTime>(n)) {
        ++failures;
        ADD_FAILURE() << "ISO week literal of day " << n;
      }
    }
    ++isoMonthDays;
    // Step to the next day.
    const int32_t next = n + 1;
    ++doy;
    if (++day > zvCalDaysInMonth(year, month)) {
      day = 1;
      if (++month > 12) {
        month = 1;
        ++year;
        doy = 1;
      }
    }
    dow = dow % 7 + 1;
    if (dow == 1) {
      // A new week: it opens the next ISO month when it holds that month's first Thursday (day 1 to 4 of the
      // month lie in days Monday..Thursday of the week, i.e. the Thursday falls on the 1st to the 7th).
      int32_t ty, tm, td;
      zvCalDecode(next + 3, ty, tm, td);
      ++isoWeek;
      ++isoWom;
      if (td <= 7) {
        EXPECT_TRUE(isoMonthDays == 28 || isoMonthDays == 35) << isoMonthDays;
        EXPECT_EQ(isoMonthDays, zvCalISODaysInMonth(isoYear, isoMonth));
        isoYearMonthDays += isoMonthDays;
        isoMonthDays = 0;
        isoWom = 1;
        if (tm == 1) {
          EXPECT_EQ(isoYearMonthDays, 7 * zvCalISOWeeksInYear(isoYear));
          isoYearMonthDays = 0;
          isoWeek = 1;
          isoYear = ty;
        }
        isoMonth = tm;
      }
    }
  }
  EXPECT_EQ(0, failures);
  // The ISO week literal refuses the days of the last ISO week of 9999 that fall past 9999-12-31.
  TDateTime lit;
  const int32_t weeks9999 = zvCalISOWeeksInYear(9999);
  const int32_t lastMonday = zvCalISOYearStart(9999) + (weeks9999 - 1) * 7;
  for (int32_t dw = 1; dw <= 7; ++dw) {
    const std::u16string text = u"9999-W" + std::u16string(1, static_cast<char16_t>(u'0' + weeks9999 / 10)) +
                                std::u16string(1, static_cast<char16_t>(u'0' + weeks9999 % 10)) + u"-" +
                                std::u16string(1, static_cast<char16_t>(u'0' + dw));
    EXPECT_EQ(lastMonday + dw - 1 <= kzvCalLastDay, IsValidISODate(text, lit)) << dw;
  }
}

} // namespace
