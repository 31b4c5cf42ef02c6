// Calendar rules on day numbers: the Gregorian calendar and the ISO week calendar with its ISO months.
//
// A day number counts days from 1899-12-30 (day 0), the integer part of a date value (TDateTime). The rules hold
// for the proleptic Gregorian calendar in years -999999 .. 999999, so callers may compute past 9999-12-31 (the
// last ISO week of 9999, ISO month 12 of 9999 measured against January of 10000) and compare the result with
// kzvCalFirstDay and kzvCalLastDay, the range a date value may hold.
//
// Days of the week are numbered Monday 1 .. Sunday 7. Week 1 of an ISO year is the Monday-to-Sunday week that holds
// the year's first Thursday; week 1 of an ISO month likewise holds the month's first Thursday. A week therefore
// belongs to the ISO year and ISO month of its Thursday, and a date to those of its week.
#pragma once

#include <cstdint>

#include "zvllSysUtils.h"

// 0001-01-01 and 9999-12-31.
inline constexpr int32_t kzvCalFirstDay = -693593;
inline constexpr int32_t kzvCalLastDay = 2958465;

bool zvCalIsLeapYear(int32_t aYear) noexcept;
// 28 .. 31 for a month 1 .. 12.
int32_t zvCalDaysInMonth(int32_t aYear, int32_t aMonth) noexcept;
// 365 or 366.
int32_t zvCalDaysInYear(int32_t aYear) noexcept;

// The day number of the date; aMonth 1 .. 12, aDay is added to the month's first day as aDay - 1 days (so 0 is the
// previous month's last day and 32 may lie in the next month).
int32_t zvCalDayNumber(int32_t aYear, int32_t aMonth, int32_t aDay) noexcept;
// The Gregorian date of a day number.
void zvCalDecode(int32_t aDayNumber, int32_t& aYear, int32_t& aMonth, int32_t& aDay) noexcept;
// 1 .. 366.
int32_t zvCalDayOfYear(int32_t aDayNumber) noexcept;
// 1 Monday .. 7 Sunday.
int32_t zvCalISODayOfWeek(int32_t aDayNumber) noexcept;

// The day number of a date value (its date part as the date decoding of the value sees it, so 23:59:59.9995
// belongs to the next day), and the date value of a day number.
int32_t zvCalDayNumberOf(TDateTime aValue) noexcept;
inline TDateTime zvCalDateOf(int32_t aDayNumber) noexcept { return static_cast<TDateTime>(aDayNumber); }

// The Monday of week 1 of the ISO year (its ISO day 1), and its number of weeks (52 or 53).
int32_t zvCalISOYearStart(int32_t aISOYear) noexcept;
int32_t zvCalISOWeeksInYear(int32_t aISOYear) noexcept;
// The Monday of week 1 of ISO month aMonth (1 .. 12) of aYear; its days (28 or 35) run up to the next month's
// week 1 (December is followed by January of aYear + 1), its weeks are 4 or 5.
int32_t zvCalISOMonthStart(int32_t aYear, int32_t aMonth) noexcept;
int32_t zvCalISODaysInMonth(int32_t aYear, int32_t aMonth) noexcept;
int32_t zvCalISOWeeksInMonth(int32_t aYear, int32_t aMonth) noexcept;

// The ISO calendar parts of one date.
struct TzvCalISODate {
  int32_t ISOYear;      // the year of the date's ISO week, also the year of its ISO month
  int32_t ISOWeek;      // 1 .. 53
  int32_t ISODayOfWeek; // 1 Monday .. 7 Sunday
  int32_t ISODayOfYear; // (ISOWeek - 1) * 7 + ISODayOfWeek
  int32_t ISOMonth;     // 1 .. 12: the month whose weeks hold the date
  int32_t ISOWeekOfMonth; // 1 .. 5
  int32_t ISODayOfMonth;  // (ISOWeekOfMonth - 1) * 7 + ISODayOfWeek
};
TzvCalISODate zvCalISODecode(int32_t aDayNumber) noexcept;
