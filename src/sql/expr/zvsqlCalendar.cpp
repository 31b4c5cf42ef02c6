// Calendar rules on day numbers. See the header.
#include "zvsqlCalendar.h"

namespace {

// Days from 1899-12-30 to 1970-01-01.
constexpr int64_t kUnixDay = 25569;

// Indexed by month - 1. February holds its common-year length; zvCalDaysInMonth adds the leap day.
constexpr int32_t kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// Floor division and modulo for a positive divisor.
constexpr int64_t FloorDiv(int64_t a, int64_t b) noexcept {
  // C++ division truncates toward zero, so a negative dividend is shifted first: FloorDiv(-1, 400)
  // is -400 / 400 = -1, where plain division would give 0.
  return (a >= 0 ? a : a - b + 1) / b;
}

// Days from 1970-01-01 of a proleptic Gregorian date (month 1 .. 12, day 1 .. 31).
int64_t DaysFromCivil(int64_t aYear, int32_t aMonth, int32_t aDay) noexcept {
  // Years are counted from March, which puts the leap day at the end of the year; January and
  // February belong to the year before.
  const int64_t y = aYear - (aMonth <= 2 ? 1 : 0);
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t mp = (aMonth + 9) % 12;
  // With March as month 0, (153 * mp + 2) / 5 is the number of days before the month: 31 for April
  // (mp 1), 61 for May (mp 2).
  const int64_t doy = (153 * mp + 2) / 5 + aDay - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year era has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  return era * 146097 + doe - 719468;
}

// The Thursday of the date's Monday-to-Sunday week.
int32_t WeekThursday(int32_t aDayNumber) noexcept {
  return aDayNumber - zvCalISODayOfWeek(aDayNumber) + 4;
}

} // namespace

bool zvCalIsLeapYear(int32_t aYear) noexcept {
  return aYear % 4 == 0 && (aYear % 100 != 0 || aYear % 400 == 0);
}

int32_t zvCalDaysInMonth(int32_t aYear, int32_t aMonth) noexcept {
  return kMonthDays[aMonth - 1] + (aMonth == 2 && zvCalIsLeapYear(aYear) ? 1 : 0);
}

int32_t zvCalDaysInYear(int32_t aYear) noexcept {
  return zvCalIsLeapYear(aYear) ? 366 : 365;
}

int32_t zvCalDayNumber(int32_t aYear, int32_t aMonth, int32_t aDay) noexcept {
  return static_cast<int32_t>(DaysFromCivil(aYear, aMonth, 1) + kUnixDay + (static_cast<int64_t>(aDay) - 1));
}

void zvCalDecode(int32_t aDayNumber, int32_t& aYear, int32_t& aMonth, int32_t& aDay) noexcept {
  // Undoes DaysFromCivil, counting from 0000-03-01. Day 0 gives z 693899, era 4, doe 109511, yoe
  // 299, doy 304 and mp 9, which is 1899-12-30.
  const int64_t z = static_cast<int64_t>(aDayNumber) - kUnixDay + 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. The last term keeps the era's final day,
  // 146096, in year 399 instead of 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  aDay = static_cast<int32_t>(doy - (153 * mp + 2) / 5 + 1);
  aMonth = static_cast<int32_t>(mp < 10 ? mp + 3 : mp - 9);
  aYear = static_cast<int32_t>(yoe + era * 400 + (aMonth <= 2 ? 1 : 0));
}

int32_t zvCalDayOfYear(int32_t aDayNumber) noexcept {
  int32_t y, m, d;
  zvCalDecode(aDayNumber, y, m, d);
  return aDayNumber - zvCalDayNumber(y, 1, 1) + 1;
}

// Floor modulo keeps days before day 0 in range: day -6 gives -1, remainder 6, hence 7 (Sunday).
int32_t zvCalISODayOfWeek(int32_t aDayNumber) noexcept {
  // Day 0 (1899-12-30) was a Saturday.
  const int64_t r = (static_cast<int64_t>(aDayNumber) + 5) - FloorDiv(static_cast<int64_t>(aDayNumber) + 5, 7) * 7;
  return static_cast<int32_t>(r) + 1;
}

int32_t zvCalDayNumberOf(TDateTime aValue) noexcept {
  int y, m, d;
  zvDecodeDate(aValue, y, m, d);
  return zvCalDayNumber(y, m, d);
}

int32_t zvCalISOYearStart(int32_t aISOYear) noexcept {
  // 4 January always lies in week 1.
  const int32_t jan4 = zvCalDayNumber(aISOYear, 1, 4);
  return jan4 - zvCalISODayOfWeek(jan4) + 1;
}

int32_t zvCalISOWeeksInYear(int32_t aISOYear) noexcept {
  // Both starts are Mondays, so the difference is a whole number of weeks.
  return (zvCalISOYearStart(aISOYear + 1) - zvCalISOYearStart(aISOYear)) / 7;
}

int32_t zvCalISOMonthStart(int32_t aYear, int32_t aMonth) noexcept {
  const int32_t first = zvCalDayNumber(aYear, aMonth, 1);
  const int32_t f = zvCalISODayOfWeek(first);
  // The Monday of the 1st's week when the 1st is a Monday to Thursday, else the following Monday.
  return f <= 4 ? first - f + 1 : first + 8 - f;
}

int32_t zvCalISODaysInMonth(int32_t aYear, int32_t aMonth) noexcept {
  const int32_t next = aMonth == 12 ? zvCalISOMonthStart(aYear + 1, 1) : zvCalISOMonthStart(aYear, aMonth + 1);
  return next - zvCalISOMonthStart(aYear, aMonth);
}

int32_t zvCalISOWeeksInMonth(int32_t aYear, int32_t aMonth) noexcept {
  return zvCalISODaysInMonth(aYear, aMonth) / 7;
}

TzvCalISODate zvCalISODecode(int32_t aDayNumber) noexcept {
  TzvCalISODate r{};
  const int32_t thursday = WeekThursday(aDayNumber);
  int32_t day;
  // The Thursday alone decides year, month and week. For Friday 2021-01-01 it is 2020-12-31, which
  // gives ISO year 2020, month 12, week 365 / 7 + 1 = 53, week of month 5 and ISO day of month 33.
  zvCalDecode(thursday, r.ISOYear, r.ISOMonth, day);
  r.ISODayOfWeek = zvCalISODayOfWeek(aDayNumber);
  r.ISOWeek = (thursday - zvCalDayNumber(r.ISOYear, 1, 1)) / 7 + 1;
  r.ISODayOfYear = (r.ISOWeek - 1) * 7 + r.ISODayOfWeek;
  r.ISOWeekOfMonth = (day - 1) / 7 + 1;
  r.ISODayOfMonth = (r.ISOWeekOfMonth - 1) * 7 + r.ISODayOfWeek;
  return r;
}
