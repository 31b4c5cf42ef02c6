// DATE( ) and ISODATE( ). See the header.
#include "zvsqlDateFunc.h"

#include <limits>

#include "zvsdDateTimeParser.h"
#include "zvsdVariantCoercion.h"
#include "zvsqlCalendar.h"
#include "zvsqlContext.h"
#include "zvsqlStream.h"

// Counts how often an evaluation has decoded the start date. The increment in Current is relaxed
// because the number orders no other data.
std::atomic<uint64_t> TzvSqlsfDate::FCurrentDateDecodes{0};

namespace {

using E = TzvSqlExtractDef;
using V = TzvSqlDateFieldValueType;
using O = TzvSqlOverflow;

// Indexed by the numeric value of TzvSqlExtractDef, so the order has to follow the enum. The texts
// appear both in error messages and in ToString.
constexpr const char16_t* kPartNames[] = {u"Unspec",       u"YEAR",    u"QUARTER",  u"MONTH",   u"DAY",
                                          u"HOUR",         u"MINUTE",  u"SECOND",   u"DAYOFYEAR", u"ISODAYOFWEEK",
                                          u"ISOWEEK",      u"ISOMONTH", u"ISOYEAR", u"ISOWEEKOFMONTH",
                                          u"ISODAYOFMONTH", u"ISODAYOFYEAR"};
// Entry DirectValue - 1 names the month, so 1 is JAN and 12 is DEC.
constexpr const char16_t* kMonthNames[] = {u"JAN", u"FEB", u"MAR", u"APR", u"MAY", u"JUN",
                                           u"JUL", u"AUG", u"SEP", u"OCT", u"NOV", u"DEC"};
// ISO numbering less one: day 1 is MONDAY and day 7 is SUNDAY.
constexpr const char16_t* kWeekdayNames[] = {u"MONDAY", u"TUESDAY", u"WEDNESDAY", u"THURSDAY",
                                             u"FRIDAY", u"SATURDAY", u"SUNDAY"};

TzvString zvDecimal(int64_t aValue) {
  return zvIntToDecStr(static_cast<long long>(aValue));
}

} // namespace

const char16_t* zvSqlExtractName(TzvSqlExtractDef aPart) noexcept {
  const auto i = static_cast<size_t>(aPart);
  // A value past the table reads as Unspec instead of indexing beyond its end.
  return i < std::size(kPartNames) ? kPartNames[i] : u"Unspec";
}

// Takes one part out of a day number. Calendar parts, the day of year and the ISO weekday return
// from the first switch, so the full ISO decode runs only for what is left. Parts with no date
// meaning, such as the hour, give 0.
int32_t zvSqlDatePart(int32_t aDayNumber, TzvSqlExtractDef aPart) noexcept {
  int32_t y, m, d;
  switch (aPart) {
  case E::edYear:
  case E::edQuarter:
  case E::edMonth:
  case E::edDay:
    zvCalDecode(aDayNumber, y, m, d);
    // The last branch is the quarter: for August (m - 1) / 3 + 1 is 7 / 3 + 1 = 3 in integer
    // division.
    return aPart == E::edYear ? y : aPart == E::edMonth ? m : aPart == E::edDay ? d : (m - 1) / 3 + 1;
  case E::edDOY:
    return zvCalDayOfYear(aDayNumber);
  case E::edISODOW:
    return zvCalISODayOfWeek(aDayNumber);
  default:
    break;
  }
  const TzvCalISODate iso = zvCalISODecode(aDayNumber);
  switch (aPart) {
  case E::edISOWeek:
    return iso.ISOWeek;
  case E::edISOMonth:
    return iso.ISOMonth;
  case E::edISOYear:
    return iso.ISOYear;
  case E::edISOWOM:
    return iso.ISOWeekOfMonth;
  case E::edISODOM:
    return iso.ISODayOfMonth;
  case E::edISODOY:
    return iso.ISODayOfYear;
  default:
    return 0;
  }
}

// Turns the operand of EXTRACT FROM into a date and time. Dates and floating point kinds are taken
// as the day count they already hold; other numeric kinds are converted to one. A kind that is
// neither text nor numeric raises a cast error.
TDateTime zvSqlValueAsDateTime(const TzvVariant& aValue) {
  const TzvVarType kind = aValue.VarType();
  if (kind == zvVarDate || kind == zvVarDouble || kind == zvVarSingle) return aValue.AsDouble();
  if (aValue.IsText()) {
    const TzvString text = zvVarToOleStr(aValue);
    // Text is tried as a plain date first; whatever fails that test goes to the timestamp
    // conversion.
    if (IsValidDate(text)) return ParseDate(text);
    return ConvertTimestamp(aValue);
  }
  if (zvVarIsNumericKind(kind) || kind == zvVarFmtBcd) return static_cast<TDateTime>(zvVarToExtended(aValue));
  zvRaiseVarCastError(kind, zvVarDate);
}

// ---------------------------------------------------------------------------------------------------------------
// Evaluation

// One evaluation of a DATE or ISODATE node: the slots as they read, the start date decoded on first need, and the
// part values with their range handling. A Null part ends the evaluation through IsNull.
class TzvSqlDateEval {
public:
  TzvSqlDateEval(TzvSqlsfDate& aNode, TzvSqlContext* aContext) : FNode(aNode), FContext(aContext) {}

  // The slot as it reads: written, or slot 0 in its place (DATE's slot 4 only when written: nil).
  const TzvSqlDateFieldValue& Slot(int32_t aIndex) const {
    // Falling back to slot 0 needs at least one slot, which both GetValue methods check before
    // they build an evaluation.
    return *FNode.FArgs[static_cast<size_t>(aIndex) < FNode.FArgs.size() ? static_cast<size_t>(aIndex) : 0];
  }
  bool HasSlot(int32_t aIndex) const { return static_cast<size_t>(aIndex) < FNode.FArgs.size(); }
  const TzvSqlDateFieldValue& Defaults() const { return *FNode.FArgs[0]; }

  // The slot's kind must be one of the two (edUnspec always passes).
  void CheckKind(const TzvSqlDateFieldValue& aSlot, E aKind1, E aKind2 = E::edUnspec) const {
    if (aSlot.FieldType != E::edUnspec && aSlot.FieldType != aKind1 && aSlot.FieldType != aKind2)
      TzvSqlNode::RaiseStatementError(TzvString(u"Unexpected parameter type: ") + zvSqlExtractName(aSlot.FieldType));
  }

  // The slot's own mode wins, then the mode of the DEFAULT slot, and SIGNAL applies when neither
  // is given.
  O Mode(const TzvSqlDateFieldValue& aSlot) const {
    if (aSlot.Overflow != O::ofDefault) return aSlot.Overflow;
    if (Defaults().Overflow != O::ofDefault) return Defaults().Overflow;
    return O::ofSignal;
  }

  // The value of part aPart read from aSlot, max(P) aMax for LAST; false when the whole result is Null.
  bool Value(const TzvSqlDateFieldValue& aSlot, E aPart, int64_t aMax, int64_t& aValue) {
    switch (aSlot.ValueType) {
    case V::vtNull:
      return false;
    case V::vtCurrent:
    case V::vtPrev:
    case V::vtNext: {
      const int64_t current = Current(aPart);
      if (aSlot.ValueType == V::vtCurrent)
        aValue = current;
      else if (aSlot.ValueType == V::vtNext)
        aValue = current + 1;
      else
        aValue = (current == 1 && aPart != E::edYear && aPart != E::edISOYear) ? -1 : current - 1;
      return true;
    }
    case V::vtSimple:
    case V::vtExtractFrom: {
      if (aSlot.SimpleExp == nullptr) break;
      TzvVariant v;
      aSlot.SimpleExp->GetValue(FContext, v);
      // An empty operand makes the whole date Null, whatever the other slots hold.
      if (zvVarIsEmpty(v)) return false;
      if (aSlot.ValueType == V::vtSimple)
        aValue = zvVarToInt64(v);
      else
        aValue = zvSqlDatePart(zvCalDayNumberOf(zvSqlValueAsDateTime(v)), aPart);
      return true;
    }
    case V::vtFirst:
      aValue = 1;
      return true;
    case V::vtLast:
      aValue = aMax;
      return true;
    case V::vtMonthDirect:
      // A month name fits only a month part. Used for another part it falls to the error below, as
      // a weekday name does outside ISODAYOFWEEK.
      if (aPart != E::edMonth && aPart != E::edISOMonth) break;
      aValue = aSlot.DirectValue;
      return true;
    case V::vtDayDirect:
      if (aPart != E::edISODOW) break;
      aValue = aSlot.DirectValue;
      return true;
    default:
      break;
    }
    if (aPart == E::edISODOW) TzvSqlNode::RaiseStatementError(u"Invalid value type for ISODAYOFWEEK");
    TzvSqlNode::RaiseStatementError(TzvString(u"Unexpected value type for ") + zvSqlExtractName(aPart));
  }

  [[noreturn]] static void RaiseRange(E aPart, int64_t aValue) {
    TzvSqlNode::RaiseStatementError(TzvString(u"Invalid value for ") + zvSqlExtractName(aPart) + u": " +
                                    zvDecimal(aValue));
  }

  // The value's range handling: in range as it is; RESTRICT clamps; SIGNAL and a CASCADE 0 raise; any other CASCADE
  // value is returned unchanged for the caller to carry (aCarry true).
  static int64_t Bound(int64_t aValue, int64_t aMax, E aPart, O aMode, bool& aCarry) {
    aCarry = false;
    if (aValue >= 1 && aValue <= aMax) return aValue;
    if (aMode == O::ofRestrict) return aValue < 1 ? 1 : aMax;
    if (aMode == O::ofCascade && aValue != 0) {
      aCarry = true;
      return aValue;
    }
    RaiseRange(aPart, aValue);
  }

  // Years have no overflow mode: outside 1 .. 9999 they raise even under RESTRICT or CASCADE.
  // Callers run this check before they narrow the year to 32 bits.
  static void CheckYear(int64_t aYear, E aPart) {
    if (aYear < 1 || aYear > 9999) RaiseRange(aPart, aYear);
  }

  // A value brought into 1 .. aPeriod, the whole periods moved into aBigger: -1 is the last of the previous one.
  static void Wrap(int64_t& aValue, int64_t aPeriod, int64_t& aBigger) {
    if (aValue >= 1) {
      aBigger += (aValue - 1) / aPeriod;
      aValue = (aValue - 1) % aPeriod + 1;
    } else {
      const int64_t back = -(aValue + 1); // -aValue - 1 without overflow
      aBigger -= back / aPeriod + 1;
      aValue = aPeriod - back % aPeriod;
    }
  }

  // The day number aBase + aOffset checked against the date range.
  static int32_t Result(int64_t aBase, int64_t aOffset, bool aIso) {
    // The offset can lie near the 64-bit limits, so the sum is formed in 128 bits and cannot wrap
    // before the range checks.
    __int128 day = static_cast<__int128>(aBase) + aOffset;
    if (day < kzvCalFirstDay) TzvSqlNode::RaiseStatementError(aIso ? u"ISODATE underflow" : u"DATE underflow");
    if (day > kzvCalLastDay) TzvSqlNode::RaiseStatementError(aIso ? u"ISODATE overflow" : u"DATE overflow");
    return static_cast<int32_t>(day);
  }
  // The offset of a day value from the first: d - 1 for d > 0, d itself for d < 0.
  static int64_t Offset(int64_t aValue) noexcept { return aValue > 0 ? aValue - 1 : aValue; }

  // Both return false for a Null result and leave aDay unset; range and type errors are raised.
  bool Date(int32_t& aDay);
  bool ISODate(int32_t& aDay);

private:
  // The first call decodes all parts of the context's start date at once and later calls read the
  // array. Every CURRENT, PREV and NEXT of one evaluation thus refers to the same day.
  int32_t Current(E aPart) {
    if (!FDecoded) {
      TzvSqlsfDate::FCurrentDateDecodes.fetch_add(1, std::memory_order_relaxed);
      const int32_t today = zvCalDayNumberOf(FContext->StartDateTime());
      for (int32_t p = 1; p < static_cast<int32_t>(std::size(FCurrent)); ++p)
        FCurrent[p] = zvSqlDatePart(today, static_cast<E>(p));
      FDecoded = true;
    }
    return FCurrent[static_cast<size_t>(aPart)];
  }

  bool ISOWeekForm(int64_t aYear, int32_t& aDay);
  bool ISOMonthForm(int64_t aYear, int32_t& aDay);

  // The node and the context are borrowed and must outlive the evaluation, which GetValue creates
  // as a temporary.
  TzvSqlsfDate& FNode;
  TzvSqlContext* FContext;
  bool FDecoded = false;
  // Indexed by TzvSqlExtractDef like the name table, with entry 0 unused. It has to grow with the
  // enum.
  int32_t FCurrent[16] = {};
};

// Resolves the slots from the largest unit to the smallest, because the length of the year or
// month sets what LAST and the overflow modes mean for the next slot. The type of slot 2 picks the
// quarter, day-of-year or month form.
bool TzvSqlDateEval::Date(int32_t& aDay) {
  bool carry;
  const TzvSqlDateFieldValue& yearSlot = Slot(1);
  CheckKind(yearSlot, E::edYear);
  int64_t year;
  if (!Value(yearSlot, E::edYear, 9999, year)) return false;
  CheckYear(year, E::edYear);

  const TzvSqlDateFieldValue& second = Slot(2);
  const E form = second.FieldType;
  if (form == E::edQuarter) {
    int64_t q;
    if (!Value(second, E::edQuarter, 4, q)) return false;
    q = Bound(q, 4, E::edQuarter, Mode(second), carry);
    if (carry) {
      // Quarter 6 of 2023 becomes quarter 2 of 2024. The year is checked again because the carry
      // may have pushed it out of range.
      Wrap(q, 4, year);
      CheckYear(year, E::edYear);
    }
    const int32_t y = static_cast<int32_t>(year);
    const int32_t firstMonth = static_cast<int32_t>(q - 1) * 3 + 1;
    // No day slot is read in the quarter form. The DEFAULT value alone chooses between the first
    // day of the quarter and its last, so quarter 2 gives 1 April or, with LAST, 30 June.
    if (Defaults().ValueType == V::vtLast)
      aDay = zvCalDayNumber(y, firstMonth + 2, zvCalDaysInMonth(y, firstMonth + 2));
    else
      aDay = zvCalDayNumber(y, firstMonth, 1);
    return true;
  }
  if (form == E::edDOY) {
    const int32_t days = zvCalDaysInYear(static_cast<int32_t>(year));
    int64_t r;
    if (!Value(second, E::edDOY, days, r)) return false;
    r = Bound(r, days, E::edDOY, Mode(second), carry);
    // A carried day needs no wrapping, since adding days crosses year ends by itself: day 366 of a
    // 365-day year is offset 365, which is 1 January of the next year.
    aDay = Result(zvCalDayNumber(static_cast<int32_t>(year), 1, 1), Offset(r), false);
    return true;
  }
  CheckKind(second, E::edMonth);

  // The month form.
  int64_t month;
  if (!Value(second, E::edMonth, 12, month)) return false;
  month = Bound(month, 12, E::edMonth, Mode(second), carry);
  if (carry) {
    Wrap(month, 12, year);
    CheckYear(year, E::edYear);
  }
  const int32_t y = static_cast<int32_t>(year), m = static_cast<int32_t>(month);

  const TzvSqlDateFieldValue& daySlot = Slot(3);
  CheckKind(daySlot, E::edDay);
  int64_t days = zvCalDaysInMonth(y, m);
  int64_t base = 1;
  bool weekday = false;
  if (HasSlot(4)) {
    const TzvSqlDateFieldValue& dowSlot = Slot(4);
    // Stricter than CheckKind, which would let an unnamed slot pass: a fourth slot has to be an
    // ISODAYOFWEEK.
    if (dowSlot.FieldType != E::edISODOW)
      TzvSqlNode::RaiseStatementError(TzvString(u"Unexpected parameter type: ") + zvSqlExtractName(dowSlot.FieldType));
    int64_t w;
    if (!Value(dowSlot, E::edISODOW, 7, w)) return false;
    w = Bound(w, 7, E::edISODOW, Mode(dowSlot), carry);
    if (carry) {
      // Only the weekday itself is kept and the carried weeks are dropped, so under CASCADE day 8
      // means Monday and moves nothing else.
      int64_t ignored = 0;
      Wrap(w, 7, ignored);
    }
    const int64_t f = zvCalISODayOfWeek(zvCalDayNumber(y, m, 1));
    // base is the day of the month on which weekday w first falls, and days becomes the number of
    // times it occurs. January 2024 starts on a Monday, f = 1; for Thursday, w = 4, base is 4 and
    // days is (31 - 4) / 7 + 1 = 4. In a month starting on Friday, the first Monday is 1 - 5 + 8 =
    // 4.
    base = w >= f ? w - f + 1 : w - f + 8;
    days = (days - base) / 7 + 1;
    weekday = true;
  }
  int64_t d;
  if (!Value(daySlot, E::edDay, days, d)) return false;
  // With a weekday, d counts occurrences instead of days. A fifth Thursday in a month with four
  // raises, becomes the fourth, or runs into the next month, depending on the mode.
  d = Bound(d, days, E::edDay, Mode(daySlot), carry);
  int64_t offset = Offset(d);
  if (weekday) {
    // Seven days per occurrence; past the range either way the date overflows long before the product would.
    if (offset > std::numeric_limits<int32_t>::max()) offset = std::numeric_limits<int32_t>::max();
    if (offset < std::numeric_limits<int32_t>::min()) offset = std::numeric_limits<int32_t>::min();
    // The third Thursday of January 2024 is base 4 plus 2 * 7, the 18th. Occurrence -1 goes back
    // seven days from the first one and so lands on the last such weekday of the previous month.
    offset *= 7;
  }
  aDay = Result(zvCalDayNumber(y, m, static_cast<int32_t>(base)), offset, false);
  return true;
}

// Handles the year, then hands over by the type of slot 2. An unnamed or unwritten second slot
// selects the week form.
bool TzvSqlDateEval::ISODate(int32_t& aDay) {
  const TzvSqlDateFieldValue& yearSlot = Slot(1);
  CheckKind(yearSlot, E::edISOYear);
  int64_t year;
  if (!Value(yearSlot, E::edISOYear, 9999, year)) return false;
  CheckYear(year, E::edISOYear);

  const TzvSqlDateFieldValue& second = Slot(2);
  switch (second.FieldType) {
  case E::edUnspec:
  case E::edISOWeek:
    return ISOWeekForm(year, aDay);
  case E::edISOMonth:
    return ISOMonthForm(year, aDay);
  case E::edISODOY: {
    const int32_t y = static_cast<int32_t>(year);
    // An ISO year is made of whole weeks, so its last day is 364 or 371 and not 365 or 366.
    const int64_t days = 7 * static_cast<int64_t>(zvCalISOWeeksInYear(y));
    int64_t r;
    if (!Value(second, E::edISODOY, days, r)) return false;
    bool carry;
    r = Bound(r, days, E::edISODOY, Mode(second), carry);
    aDay = Result(zvCalISOYearStart(y), Offset(r), true);
    return true;
  }
  default:
    TzvSqlNode::RaiseStatementError(TzvString(u"Unexpected parameter type: ") + zvSqlExtractName(second.FieldType));
  }
}

// Settles week k and its ISO year first, then the weekday, which may shift the week once more. The
// week limit is always that of the year reached so far.
bool TzvSqlDateEval::ISOWeekForm(int64_t aYear, int32_t& aDay) {
  const TzvSqlDateFieldValue& weekSlot = Slot(2);
  int64_t year = aYear;
  int64_t k;
  if (!Value(weekSlot, E::edISOWeek, zvCalISOWeeksInYear(static_cast<int32_t>(year)), k)) return false;
  bool carry;
  k = Bound(k, zvCalISOWeeksInYear(static_cast<int32_t>(year)), E::edISOWeek, Mode(weekSlot), carry);
  // Weeks beyond the year move into the following years, negative weeks count back from the previous year's end
  // (-1 its last week); each year keeps its own 52 or 53 weeks. The year check ends every long walk.
  const auto weeks = [&] { return static_cast<int64_t>(zvCalISOWeeksInYear(static_cast<int32_t>(year))); };
  const auto carryForward = [&] {
    while (k > weeks()) {
      k -= weeks();
      ++year;
      CheckYear(year, E::edISOYear);
    }
  };
  if (carry) {
    if (k > 0) {
      carryForward();
    } else {
      --year;
      CheckYear(year, E::edISOYear);
      // The lowest 64-bit value has no positive counterpart, so the highest one stands in. Either
      // is far beyond the weeks available and ends in the year check.
      int64_t back = k == std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::max() : -k;
      while (back > weeks()) {
        back -= weeks();
        --year;
        CheckYear(year, E::edISOYear);
      }
      // back counts from the end of the year: back 1 is its last week, and in a 52-week year back
      // 3 is week 50.
      k = weeks() - back + 1;
    }
  }
  if (k < 1 || k > weeks()) RaiseRange(E::edISOWeek, k);

  const TzvSqlDateFieldValue& dowSlot = Slot(3);
  CheckKind(dowSlot, E::edISODOW);
  int64_t w;
  if (!Value(dowSlot, E::edISODOW, 7, w)) return false;
  w = Bound(w, 7, E::edISODOW, Mode(dowSlot), carry);
  if (carry) {
    Wrap(w, 7, k);
    carryForward();
    // Week 0 and below: the weeks before week 1, in the preceding years.
    while (k < 1) {
      --year;
      CheckYear(year, E::edISOYear);
      k += weeks();
    }
  }
  aDay = Result(zvCalISOYearStart(static_cast<int32_t>(year)), (k - 1) * 7 + (w - 1), true);
  return true;
}

// Settles the ISO year and month, then reads slot 3 either as a day of that month or as a week of
// it. Only the week variant goes on to a weekday in slot 4.
bool TzvSqlDateEval::ISOMonthForm(int64_t aYear, int32_t& aDay) {
  const TzvSqlDateFieldValue& monthSlot = Slot(2);
  int64_t year = aYear;
  int64_t month;
  if (!Value(monthSlot, E::edISOMonth, 12, month)) return false;
  bool carry;
  month = Bound(month, 12, E::edISOMonth, Mode(monthSlot), carry);
  if (carry) {
    Wrap(month, 12, year);
    CheckYear(year, E::edISOYear);
  }
  const TzvSqlDateFieldValue& third = Slot(3);
  // An unnamed third slot counts as a day of the ISO month.
  if (third.FieldType == E::edUnspec || third.FieldType == E::edISODOM) {
    const int32_t days = zvCalISODaysInMonth(static_cast<int32_t>(year), static_cast<int32_t>(month));
    int64_t v;
    if (!Value(third, E::edISODOM, days, v)) return false;
    v = Bound(v, days, E::edISODOM, Mode(third), carry);
    aDay = Result(zvCalISOMonthStart(static_cast<int32_t>(year), static_cast<int32_t>(month)), Offset(v), true);
    return true;
  }
  if (third.FieldType != E::edISOWOM)
    TzvSqlNode::RaiseStatementError(TzvString(u"Unexpected parameter type: ") + zvSqlExtractName(third.FieldType));

  // Captures year and month by reference, because the loops below compare k with the length of the
  // month they have just moved to.
  const auto weeks = [&] {
    return static_cast<int64_t>(zvCalISOWeeksInMonth(static_cast<int32_t>(year), static_cast<int32_t>(month)));
  };
  // The year is checked only when January is left, as only then does it change.
  const auto stepBack = [&] {
    if (--month < 1) {
      month = 12;
      --year;
      CheckYear(year, E::edISOYear);
    }
  };
  int64_t k;
  if (!Value(third, E::edISOWOM, weeks(), k)) return false;
  k = Bound(k, weeks(), E::edISOWOM, Mode(third), carry);
  if (carry) {
    if (k > 0) {
      // Week 5 of a month with four weeks becomes week 1 of the next month.
      while (k > weeks()) {
        k -= weeks();
        if (++month > 12) {
          month = 1;
          ++year;
          CheckYear(year, E::edISOYear);
        }
      }
    } else {
      stepBack();
      int64_t back = k == std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::max() : -k;
      while (back > weeks()) {
        back -= weeks();
        stepBack();
      }
      // Week -1 is the last week of the previous month, to which the first stepBack has already
      // moved.
      k = weeks() - back + 1;
    }
  }
  if (k < 1 || k > weeks()) RaiseRange(E::edISOWOM, k);

  const TzvSqlDateFieldValue& dowSlot = Slot(4);
  CheckKind(dowSlot, E::edISODOW);
  int64_t w;
  if (!Value(dowSlot, E::edISODOW, 7, w)) return false;
  w = Bound(w, 7, E::edISODOW, Mode(dowSlot), carry);
  const int64_t monday = zvCalISOMonthStart(static_cast<int32_t>(year), static_cast<int32_t>(month)) + (k - 1) * 7;
  // A carried weekday is not wrapped as in the week form, since the day offset crosses weeks and
  // months itself: 8 is the Monday after and -1 the Sunday before.
  aDay = Result(monday, Offset(w), true);
  return true;
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlDateFieldValue

void TzvSqlDateFieldValue::Clear() {
  FieldType = E::edUnspec;
  ValueType = V::vtUnassigned;
  Overflow = O::ofDefault;
  DirectValue = 0;
  // The slot owns its expression, so every reset has to release it.
  FreeChild(SimpleExp);
  TypeKnown = false;
}

// A part counts as a 32-bit integer, and any other expected type is a mismatch.
void TzvSqlDateFieldValue::MatchType(TzvSqlContext*, TzvFieldType aExpectedType) {
  if (aExpectedType != TzvFieldType::zvtInt32) RaiseTypeMismatch(u"");
}

// Gives only what the slot knows by itself. For EXTRACT FROM that is the whole source value, not
// the extracted part, and FIRST, LAST or CURRENT read as Null. DATE and ISODATE do not use it;
// they read their slots through TzvSqlDateEval::Value.
void TzvSqlDateFieldValue::GetValue(TzvSqlContext* aContext, TzvVariant& aValue) {
  if ((ValueType == V::vtSimple || ValueType == V::vtExtractFrom) && SimpleExp != nullptr)
    SimpleExp->GetValue(aContext, aValue);
  else if (ValueType == V::vtMonthDirect || ValueType == V::vtDayDirect)
    aValue = TzvVariant(DirectValue);
  else
    aValue = TzvVariant::Null();
}

void TzvSqlDateFieldValue::CheckIfStatic(TzvSqlContext* aContext) {
  switch (ValueType) {
  case V::vtPrev:
  case V::vtCurrent:
  case V::vtNext:
    // These three depend on the start date held by the context, so they are constant only within
    // it.
    senHasStaticValue = TzvSqlHasStaticValue::hsvContext;
    return;
  case V::vtSimple:
  case V::vtExtractFrom:
    senHasStaticValue = SimpleExp != nullptr ? SimpleExp->HasStaticValue(aContext) : TzvSqlHasStaticValue::hsvNo;
    return;
  default:
    senHasStaticValue = TzvSqlHasStaticValue::hsvYes;
  }
}

bool TzvSqlDateFieldValue::Equals(const TzvSqlNode* aNode) const {
  const auto* other = dynamic_cast<const TzvSqlDateFieldValue*>(aNode);
  return other != nullptr && other->FieldType == FieldType && other->ValueType == ValueType &&
         other->Overflow == Overflow && other->DirectValue == DirectValue && NodesIdentical(SimpleExp, other->SimpleExp);
}

void TzvSqlDateFieldValue::Assign(const TzvSqlNode& aSource) {
  // Has to come before the cast below, which does no checking of its own.
  CheckAssignSource(aSource);
  const auto& source = static_cast<const TzvSqlDateFieldValue&>(aSource);
  Clear();
  FieldType = source.FieldType;
  ValueType = source.ValueType;
  Overflow = source.Overflow;
  DirectValue = source.DirectValue;
  SimpleExp = CloneExpr(source.SimpleExp);
}

TzvString TzvSqlDateFieldValue::ValueText() const {
  switch (ValueType) {
  case V::vtNull:
    return u"NULL";
  case V::vtPrev:
    return u"PREV";
  case V::vtCurrent:
    return u"CURRENT";
  case V::vtNext:
    return u"NEXT";
  case V::vtSimple:
    return PartText(SimpleExp);
  case V::vtExtractFrom:
    return u"EXTRACT FROM " + PartText(SimpleExp);
  case V::vtFirst:
    return u"FIRST";
  case V::vtLast:
    return u"LAST";
  case V::vtMonthDirect:
    // A number outside the table gives empty text instead of reading beyond the array.
    return DirectValue >= 1 && DirectValue <= 12 ? kMonthNames[DirectValue - 1] : u"";
  case V::vtDayDirect:
    return DirectValue >= 1 && DirectValue <= 7 ? kWeekdayNames[DirectValue - 1] : u"";
  default:
    return TzvString();
  }
}

TzvString TzvSqlDateFieldValue::ModeText() const {
  switch (Overflow) {
  case O::ofRestrict:
    return u" RESTRICT OVERFLOW";
  case O::ofSignal:
    return u" SIGNAL OVERFLOW";
  case O::ofCascade:
    return u" CASCADE OVERFLOW";
  // A mode that was not written stays out of the text, so inheriting from the DEFAULT slot is not
  // turned into an explicit mode.
  default:
    return TzvString();
  }
}

TzvString TzvSqlDateFieldValue::ToString() const {
  return ValueText() + ModeText();
}

// LoadFromStream reads the fields in exactly this order and with these widths; a change here needs
// the same change there.
void TzvSqlDateFieldValue::SaveToStream(TzvSqlPSMWriter& aStream) const {
  aStream.WriteByte(static_cast<uint8_t>(FieldType));
  aStream.WriteByte(static_cast<uint8_t>(ValueType));
  aStream.WriteByte(static_cast<uint8_t>(Overflow));
  aStream.WriteInt(DirectValue);
  aStream.WriteNodeOpt(SimpleExp);
}

void TzvSqlDateFieldValue::LoadFromStream(TzvSqlPSMReader& aStream) {
  Clear();
  const uint8_t field = aStream.ReadByte();
  const uint8_t value = aStream.ReadByte();
  const uint8_t overflow = aStream.ReadByte();
  // The bytes are tested before they are cast to the enums. The limits name the highest accepted
  // enumerators, so they must follow when an enum is extended.
  if (field > static_cast<uint8_t>(E::edISODOY) || value > static_cast<uint8_t>(V::vtDayDirect) ||
      overflow > static_cast<uint8_t>(O::ofCascade))
    TzvSqlPSMReader::RaiseInvalid(u"date part");
  FieldType = static_cast<E>(field);
  ValueType = static_cast<V>(value);
  Overflow = static_cast<O>(overflow);
  DirectValue = aStream.ReadInt();
  SimpleExp = aStream.ReadNodeOptAs<TzvSqlSimpleExpression>(this);
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlsfDate

void TzvSqlsfDate::Clear() {
  for (TzvSqlDateFieldValue*& slot : FArgs)
    FreeChild(slot);
  FArgs.clear();
  TypeKnown = false;
}

// Stops at the first part that passes the test. A node without parts gives false.
template <class F> bool TzvSqlsfDate::AnyPart(F&& aTest) const {
  for (TzvSqlDateFieldValue* part : FArgs)
    if (aTest(*part)) return true;
  return false;
}

bool TzvSqlsfDate::RefersTo(const TzvString& aTableName) {
  return AnyPart([&](TzvSqlDateFieldValue& p) { return p.RefersTo(aTableName); });
}

bool TzvSqlsfDate::RefersTo2(const TzvString& aTableName, const TzvString& aColumnName) {
  return AnyPart([&](TzvSqlDateFieldValue& p) { return p.RefersTo2(aTableName, aColumnName); });
}

bool TzvSqlsfDate::RefersToContextVars(TzvSqlContext* aContext) {
  return AnyPart([&](TzvSqlDateFieldValue& p) { return p.RefersToContextVars(aContext); });
}

bool TzvSqlsfDate::Simplify(TzvSqlContext* aContext) {
  // The pass ends at the first part that reports a change; parts after it are not visited in this
  // call.
  return AnyPart([&](TzvSqlDateFieldValue& p) { return p.Simplify(aContext); });
}

bool TzvSqlsfDate::DependsOn(TzvSqlContext* aContext, TzvSqlTableProxy* aTable) {
  return AnyPart([&](TzvSqlDateFieldValue& p) { return p.DependsOn(aContext, aTable); });
}

bool TzvSqlsfDate::IsDeterministic(TzvSqlContext* aContext, bool aWithinRow) {
  // Negated twice to mean that all parts are deterministic, which also holds for a node without
  // parts.
  return !AnyPart([&](TzvSqlDateFieldValue& p) { return !p.IsDeterministic(aContext, aWithinRow); });
}

void TzvSqlsfDate::Unbind() {
  for (TzvSqlDateFieldValue* part : FArgs)
    part->Unbind();
  TypeKnown = false;
}

void TzvSqlsfDate::CheckIfStatic(TzvSqlContext* aContext) {
  zvSqlCompositeStatic(senHasStaticValue, FArgs.size(), [&](size_t i) { return FArgs[i]->HasStaticValue(aContext); });
}

TzvFieldType TzvSqlsfDate::GetType(TzvSqlContext* aContext) {
  // Resolves the types of the operand expressions once. Clear and Unbind reset the flag so that
  // the work is repeated afterwards. The result type does not depend on the operands.
  if (!TypeKnown) {
    TzvSqlExprDepthGuard depth;
    for (TzvSqlDateFieldValue* part : FArgs)
      if (part->SimpleExp != nullptr) part->SimpleExp->GetType(aContext);
    TypeKnown = true;
  }
  return TzvFieldType::zvtDate;
}

void TzvSqlsfDate::Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
  // The node itself is reported before its parts.
  aCallback(this, aUserData);
  for (TzvSqlDateFieldValue* part : FArgs)
    part->Traverse(aCallback, aUserData, aIncludeNested);
}

bool TzvSqlsfDate::Equals(const TzvSqlNode* aNode) const {
  // Compares class names because ISODATE derives from this class: a dynamic_cast would accept an
  // ISODATE with equal parts as the same as a DATE.
  if (aNode == nullptr || std::u16string_view(aNode->ClassName()) != ClassName()) return false;
  const auto& other = static_cast<const TzvSqlsfDate&>(*aNode);
  if (other.FArgs.size() != FArgs.size()) return false;
  for (size_t i = 0; i < FArgs.size(); ++i)
    if (!FArgs[i]->Equals(other.FArgs[i])) return false;
  return true;
}

void TzvSqlsfDate::Assign(const TzvSqlNode& aSource) {
  CheckAssignSource(aSource);
  const auto& source = static_cast<const TzvSqlsfDate&>(aSource);
  Clear();
  for (size_t i = 0; i < source.FArgs.size(); ++i)
    GetArg(static_cast<int32_t>(i))->Assign(*source.FArgs[i]);
}

TzvString TzvSqlsfDate::ToString() const {
  // This method also serves the derived ISODATE, so the keyword is chosen by the actual type.
  TzvString text = dynamic_cast<const TzvSqlsfISODate*>(this) != nullptr ? u" ISODATE(" : u" DATE(";
  for (size_t i = 0; i < FArgs.size(); ++i) {
    const TzvSqlDateFieldValue& part = *FArgs[i];
    if (i == 0) {
      text += u"DEFAULT " + part.ToString();
      continue;
    }
    // Each part reads as the grammar writes it: value, part name, mode. A day followed by its day of week leaves
    // out the word DAY, its mode coming before the weekday.
    const bool dayBeforeWeekday = part.FieldType == E::edDay && i + 1 < FArgs.size() &&
                                  FArgs[i + 1]->FieldType == E::edISODOW;
    // The index i - 1 is valid because slot 0 has already left the loop body. A LAST day followed
    // by FRIDAY is written as LAST FRIDAY ISODAYOFWEEK.
    const bool weekdayAfterDay = part.FieldType == E::edISODOW && FArgs[i - 1]->FieldType == E::edDay;
    text += weekdayAfterDay ? u" " : u", ";
    text += part.ValueText();
    if (!dayBeforeWeekday) text += TzvString(u" ") + zvSqlExtractName(part.FieldType);
    text += part.ModeText();
  }
  return text + u")";
}

void TzvSqlsfDate::SaveToStream(TzvSqlPSMWriter& aStream) const {
  aStream.WriteInt(static_cast<int32_t>(FArgs.size()));
  for (const TzvSqlDateFieldValue* part : FArgs)
    aStream.WriteNode(*part);
}

void TzvSqlsfDate::LoadFromStream(TzvSqlPSMReader& aStream) {
  Clear();
  const int32_t count = aStream.ReadCount(8);
  // Parts are appended in the order written, since the position of a slot decides its role in the
  // evaluation.
  for (int32_t i = 0; i < count; ++i) {
    TzvSqlDateFieldValue* part = aStream.ReadNodeAs<TzvSqlDateFieldValue>(this);
    FArgs.push_back(part);
  }
}

void TzvSqlsfDate::GetValue(TzvSqlContext* aContext, TzvVariant& aValue) {
  // Makes sure the operand types are resolved before any slot expression is evaluated.
  GetType(aContext);
  int32_t day = 0;
  // The empty test has to come first, because the evaluation reads slot 0 for every slot that was
  // not written. Each call builds a new evaluation, so no decoded start date carries over to the
  // next row.
  if (FArgs.empty() || !TzvSqlDateEval(*this, aContext).Date(day)) {
    aValue = TzvVariant::Null();
    return;
  }
  aValue = TzvVariant::Date(zvCalDateOf(day));
}

void TzvSqlsfISODate::GetValue(TzvSqlContext* aContext, TzvVariant& aValue) {
  GetType(aContext);
  int32_t day = 0;
  // Same path as for DATE, but through the ISO calendar; a Null part again gives a Null result.
  if (FArgs.empty() || !TzvSqlDateEval(*this, aContext).ISODate(day)) {
    aValue = TzvVariant::Null();
    return;
  }
  aValue = TzvVariant::Date(zvCalDateOf(day));
}
