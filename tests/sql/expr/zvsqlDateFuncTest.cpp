// DATE and ISODATE parsed from SQL text and evaluated: the forms and their overflow modes, slot defaults, the
// statement's current date, the error texts, printing, copying and node streams.
#include "zvsqlSpecialFuncFixture.h"
#include "zvsqlDateFunc.h"
#include "zvsqlExtract.h"

namespace {

// One row of a case table. Error picks the check: when it is set, the row expects a statement
// error and Value is not looked at.
struct TzvDateCase {
  const char16_t* Text;
  TzvVariant Value;    // Null when Error is set or the result is NULL
  const char* Error;   // the statement error's text, nil for a value
};

// Rows with an Error go through aRaised and are matched against the whole message; the others go
// through aEval and must raise nothing. The checks are EXPECTs, so one bad row does not hide the
// rows after it.
void zvRunDateCases(SqlSpecialFuncFixture& aFixture, std::initializer_list<TzvDateCase> aCases,
                    const std::function<TzvVariant(const TzvString&)>& aEval,
                    const std::function<std::string(const TzvString&)>& aRaised) {
  for (const TzvDateCase& c : aCases) {
    // The rows share the same assertion lines, so the trace is what tells a reader which SQL text
    // failed.
    SCOPED_TRACE(zvStringToUtf8(c.Text));
    if (c.Error != nullptr) {
      // The prefix is added here so that a table row holds just the part of the message that
      // differs.
      EXPECT_EQ(aRaised(c.Text), "EzvBaseException: Error in statement: " + std::string(c.Error));
      continue;
    }
    TzvVariant v;
    // Evaluated inside zvsqlRaised so that an unexpected error shows up as its text in the next
    // check instead of ending the loop; v then still has its initial value.
    const std::string raised = zvsqlRaised([&] { v = aEval(c.Text); });
    EXPECT_EQ(raised, "(none)");
    EXPECT_EQ(v, c.Value);
  }
  (void)aFixture;
}

class SqlDateFunc : public SqlSpecialFuncFixture {
protected:
  // Hands Eval and Raised to the table runner as callbacks, so a test lists nothing but its rows.
  void Run(std::initializer_list<TzvDateCase> aCases) {
    zvRunDateCases(
        *this, aCases, [&](const TzvString& t) { return Eval(t); }, [&](const TzvString& t) { return Raised(t); });
  }
};

} // namespace

// Covers the three overflow modes. SIGNAL, the mode when none is written, refuses an out-of-range
// part. RESTRICT moves it to the nearest limit: month 13 becomes 12, day 0 becomes 1. CASCADE
// carries it on: month 13 of 2024 is January 2025 and month 25 is January 2026. Counting has no
// zero: -1 is the last month of the year before, so -13 reaches December 2022, and 0 is refused
// even under CASCADE.
TEST_F(SqlDateFunc, DateFormsAndOverflowModes) {
  // Serves both as the expected value of NULL rows and as filler in error rows; the third field
  // tells the two apart.
  const TzvVariant null = TzvVariant::Null();
  // With a weekday the day number counts occurrences: the Fridays of May 2024 are 3, 10, 17, 24
  // and 31, so 2 gives the 10th, 6 is refused, and 6 under CASCADE runs on to June 7. The last
  // rows show two carry paths: month 13 of 9999 is carried into the year and fails as YEAR 10000,
  // while day 32 of December 9999 is carried in days and fails as DATE overflow.
  Run({
      {u"DATE(2024)", Day(2024, 1, 1), nullptr},
      {u"DATE(DEFAULT LAST, 2024)", Day(2024, 12, 31), nullptr},
      {u"DATE(2024, 5)", Day(2024, 5, 1), nullptr},
      {u"DATE(2024, 2, LAST)", Day(2024, 2, 29), nullptr},
      {u"DATE(2023, 2, 29)", null, "Invalid value for DAY: 29"},
      {u"DATE(2024, 13)", null, "Invalid value for MONTH: 13"},
      {u"DATE(DEFAULT FIRST RESTRICT OVERFLOW, 2024, 13)", Day(2024, 12, 1), nullptr},
      {u"DATE(DEFAULT FIRST RESTRICT OVERFLOW, 2024, 2, 0)", Day(2024, 2, 1), nullptr},
      {u"DATE(2024, 13 CASCADE)", Day(2025, 1, 1), nullptr},
      {u"DATE(2024, -1 CASCADE)", Day(2023, 12, 1), nullptr},
      {u"DATE(2024, -13 CASCADE)", Day(2022, 12, 1), nullptr},
      {u"DATE(2024, 25 CASCADE)", Day(2026, 1, 1), nullptr},
      {u"DATE(2024, 3, -1 CASCADE)", Day(2024, 2, 29), nullptr},
      {u"DATE(2024, 1, 32 CASCADE)", Day(2024, 2, 1), nullptr},
      {u"DATE(2024, 1, 0 CASCADE)", null, "Invalid value for DAY: 0"},
      {u"DATE(2024, 0 CASCADE)", null, "Invalid value for MONTH: 0"},
      {u"DATE(2024, MAY, 2 FRIDAY ISODAYOFWEEK)", Day(2024, 5, 10), nullptr},
      {u"DATE(2024, MAY, LAST FRIDAY)", Day(2024, 5, 31), nullptr},
      {u"DATE(2024, MAY, 1 MONDAY)", Day(2024, 5, 6), nullptr},
      {u"DATE(2024, MAY, 6 FRIDAY)", null, "Invalid value for DAY: 6"},
      {u"DATE(2024, MAY, 6 CASCADE FRIDAY)", Day(2024, 6, 7), nullptr},
      {u"DATE(2024, MAY, 1 8 ISODAYOFWEEK)", null, "Invalid value for ISODAYOFWEEK: 8"},
      {u"DATE(2024, 2 QUARTER)", Day(2024, 4, 1), nullptr},
      {u"DATE(DEFAULT LAST, 2024, 2 QUARTER)", Day(2024, 6, 30), nullptr},
      {u"DATE(2024, 5 QUARTER)", null, "Invalid value for QUARTER: 5"},
      {u"DATE(2024, 5 QUARTER CASCADE)", Day(2025, 1, 1), nullptr},
      {u"DATE(2024, -1 QUARTER CASCADE)", Day(2023, 10, 1), nullptr},
      {u"DATE(2024, 60 DAYOFYEAR)", Day(2024, 2, 29), nullptr},
      {u"DATE(2024, 367 DAYOFYEAR CASCADE)", Day(2025, 1, 1), nullptr},
      {u"DATE(2024, -1 DAYOFYEAR CASCADE)", Day(2023, 12, 31), nullptr},
      {u"DATE(2023, 366 DAYOFYEAR)", null, "Invalid value for DAYOFYEAR: 366"},
      {u"DATE(NULL, 1, 1)", null, nullptr},
      {u"DATE(2024, CAST(NULL AS INT), 1)", null, nullptr},
      {u"DATE(2024, 1, NULL)", null, nullptr},
      {u"DATE(10000)", null, "Invalid value for YEAR: 10000"},
      {u"DATE(0)", null, "Invalid value for YEAR: 0"},
      {u"DATE(9999, 13 CASCADE)", null, "Invalid value for YEAR: 10000"},
      {u"DATE(9999, 12, 32 CASCADE)", null, "DATE overflow"},
      {u"DATE(1, 1, -1 CASCADE)", null, "DATE underflow"},
  });
}

TEST_F(SqlDateFunc, HugePartsUnderCascadeEndWithAnError) {
  // Parts near the 32- and 64-bit limits carry into the year (or days) and stop at its check.
  EXPECT_EQ(Raised(u"DATE(2024, 2147483647 CASCADE)"), Stmt("Invalid value for YEAR: 178958994"));
  // There is no month 0, so -2147483648 lies that many months before January 2024. Divided by 12
  // and rounded down this is -178956971 years, and 2024 less that is -178954947. Rounding toward
  // zero would be one year off.
  EXPECT_EQ(Raised(u"DATE(2024, -2147483648 CASCADE)"), Stmt("Invalid value for YEAR: -178954947"));
  EXPECT_EQ(Raised(u"DATE(2024, 1, 2147483647 CASCADE)"), Stmt("DATE overflow"));
  EXPECT_EQ(Raised(u"DATE(2024, 1, -2147483648 CASCADE)"), Stmt("DATE underflow"));
  // The count is the largest signed 64-bit number. Turning it into weeks of seven days would not
  // fit into 64 bits, so the range must be settled before such a product is relied on.
  EXPECT_EQ(Raised(u"DATE(2024, 1, 9223372036854775807 CASCADE MONDAY)"), Stmt("DATE overflow"));
  // ISODATE names the first year beyond the range, 10000 or 0, and not the full sum that DATE
  // prints above.
  EXPECT_EQ(Raised(u"ISODATE(2024, 2147483647 CASCADE)"), Stmt("Invalid value for ISOYEAR: 10000"));
  EXPECT_EQ(Raised(u"ISODATE(2024, -2147483648 CASCADE)"), Stmt("Invalid value for ISOYEAR: 0"));
  EXPECT_EQ(Raised(u"ISODATE(2024, 2 ISOMONTH, 2147483647 ISOWEEKOFMONTH CASCADE)"),
            Stmt("Invalid value for ISOYEAR: 10000"));
  EXPECT_EQ(Raised(u"ISODATE(2024, 1, 2147483647 CASCADE)"), Stmt("Invalid value for ISOYEAR: 10000"));
}

// Slot 0 holds the DEFAULT clause, slot 1 the year, slot 2 the month, quarter or week part, slot 3
// the day and slot 4 the weekday. A slot that is not written takes its value from slot 0.
TEST_F(SqlDateFunc, SlotDefaultsComeFromTheDefaultClause) {
  auto* date = Function<TzvSqlsfDate>(u"DATE(EXTRACT FROM c)");
  ASSERT_NE(date, nullptr);
  // Puts a test column holding 2021-07-19 in place of the parsed reference to c. The year slot
  // takes just 2021 from it; month and day fall back to FIRST, which gives January 1.
  Replace(date->FArgs[1]->SimpleExp, Column(date->FArgs[1], TzvFieldType::zvtDate, Day(2021, 7, 19)));
  TzvVariant v;
  date->GetValue(&Context, v);
  EXPECT_EQ(v, Day(2021, 1, 1));

  auto* both = Function<TzvSqlsfDate>(u"DATE(DEFAULT EXTRACT FROM c, EXTRACT FROM c)");
  ASSERT_NE(both, nullptr);
  // The DEFAULT clause and the year slot each have their own expression, so both references need a
  // column. Month 7 and day 19 then come out of the DEFAULT clause's date.
  for (int i = 0; i < 2; ++i)
    Replace(both->FArgs[static_cast<size_t>(i)]->SimpleExp,
            Column(both->FArgs[static_cast<size_t>(i)], TzvFieldType::zvtDate, Day(2021, 7, 19)));
  both->GetValue(&Context, v);
  EXPECT_EQ(v, Day(2021, 7, 19));

  // DATE reads slot 4 only when written; ISODATE takes it from the DEFAULT clause.
  EXPECT_EQ(Eval(u"DATE(DEFAULT 3, 2024, 5, 2)"), Day(2024, 5, 2));
  // Week 1 of ISO February 2024 starts on Monday, January 29, so a weekday of 3 from the DEFAULT
  // clause gives Wednesday, January 31. Had DATE used the 3 in the same way, the line above would
  // give the second Wednesday, May 8.
  EXPECT_EQ(Eval(u"ISODATE(DEFAULT 3, 2024, 2 ISOMONTH, 1 ISOWEEKOFMONTH)"), Day(2024, 1, 31));
  // A DATE with no slots at all is NULL.
  auto* empty = Function<TzvSqlsfDate>(u"DATE(2024)");
  // Takes the parsed slots away, so GetValue has to cope with a node that has no slot 0 to read.
  empty->Clear();
  // v still holds 2021-07-19 from the evaluation of both, so the NULL seen next must have been
  // written by this call.
  empty->GetValue(&Context, v);
  EXPECT_TRUE(v.IsNull());
}

TEST_F(SqlDateFunc, CurrentPreviousAndNextComeFromTheStartDateOnce) {
  // The start is 2024-05-06 (a Monday, ISO week 19).
  EXPECT_EQ(Eval(u"DATE(CURRENT)"), Day(2024, 1, 1));
  // CURRENT in the DEFAULT clause gives each missing part its own current value, here month 5 and
  // day 6.
  EXPECT_EQ(Eval(u"DATE(DEFAULT CURRENT, CURRENT)"), Day(2024, 5, 6));
  // NEXT and PREV work on the part of their own slot: month 5 becomes 6 and day 6 becomes 5, with
  // no carry between them.
  EXPECT_EQ(Eval(u"DATE(CURRENT, NEXT, PREV)"), Day(2024, 6, 5));
  // The year steps back to 2023 while the quarter stays that of the start date, the second, whose
  // first day is April 1.
  EXPECT_EQ(Eval(u"DATE(PREV, CURRENT QUARTER)"), Day(2023, 4, 1));
  // May 6 is day 127 of a leap year: 31 + 29 + 31 + 30 + 6.
  EXPECT_EQ(Eval(u"DATE(CURRENT, CURRENT DAYOFYEAR)"), Day(2024, 5, 6));
  // Week 19 becomes 20 and the weekday stays Monday, one week after the start date.
  EXPECT_EQ(Eval(u"ISODATE(CURRENT, NEXT, CURRENT)"), Day(2024, 5, 13));
  // ISO May 2024 begins on April 29, so the start date opens its second week; NEXT turns Monday
  // into Tuesday, May 7.
  EXPECT_EQ(Eval(u"ISODATE(CURRENT, CURRENT ISOMONTH, CURRENT ISOWEEKOFMONTH, NEXT)"), Day(2024, 5, 7));
  // PREV of a part at 1 is -1: the Monday's previous weekday under CASCADE is the Sunday before.
  EXPECT_EQ(Eval(u"ISODATE(CURRENT, CURRENT, PREV CASCADE)"), Day(2024, 5, 5));
  EXPECT_EQ(Raised(u"ISODATE(CURRENT, CURRENT, PREV)"), Stmt("Invalid value for ISODAYOFWEEK: -1"));

  // In January PREV month is -1: refused under SIGNAL, December of the previous year under CASCADE.
  Context.SetStartDateTime(zvEncodeDate(2025, 1, 15) + 0.5);
  EXPECT_EQ(Raised(u"DATE(CURRENT, PREV)"), Stmt("Invalid value for MONTH: -1"));
  EXPECT_EQ(Eval(u"DATE(CURRENT, PREV CASCADE)"), Day(2024, 12, 1));

  // Every part of one evaluation reads one decoding; two evaluations agree.
  auto* e = Function<TzvSqlsfDate>(u"DATE(DEFAULT CURRENT, CURRENT, NEXT, PREV)");
  // Called before the counter is sampled, so whatever the analysis decodes stays out of the
  // differences below.
  e->GetType(&Context);
  // The counter belongs to the class and not to this node, so earlier evaluations have raised it
  // too; compare differences, not absolute values.
  const uint64_t before = TzvSqlsfDate::CurrentDateDecodes();
  TzvVariant first, second;
  e->GetValue(&Context, first);
  // Four slots refer to the current date, yet the evaluation adds one decoding. The second
  // evaluation adds another, so the decoded date is not kept from one call to the next.
  EXPECT_EQ(TzvSqlsfDate::CurrentDateDecodes() - before, 1u);
  e->GetValue(&Context, second);
  EXPECT_EQ(TzvSqlsfDate::CurrentDateDecodes() - before, 2u);
  // From 2025-01-15: the year stays 2025, month 1 becomes 2 and day 15 becomes 14.
  EXPECT_EQ(first, Day(2025, 2, 14));
  EXPECT_EQ(first, second);
  // Context parts: the node is hsvContext and answers from no cache.
  EXPECT_EQ(e->HasStaticValue(&Context), TzvSqlHasStaticValue::hsvContext);
  EXPECT_EQ(Function<TzvSqlsfDate>(u"DATE(2024, 5)")->HasStaticValue(&Context), TzvSqlHasStaticValue::hsvYes);
}

// ISO years consist of whole weeks, so the results often fall outside the calendar month or year
// that was written. ISO February 2024 starts on January 29, and ISO month 13 of 2024 is ISO
// January 2025, which starts on December 30, 2024.
TEST_F(SqlDateFunc, IsoDateForms) {
  const TzvVariant null = TzvVariant::Null();
  // The limits depend on the year: 2020 and 2026 have 53 weeks, 2025 has 52, and 2024 ends after
  // 52 * 7 = 364 days. ISO March 2024 has four weeks, March 4 to 31, so day 29 is refused, or is
  // April 1 under CASCADE. In year 1 a weekday carried below the range fails as ISOYEAR 0, but a
  // day of the month fails as ISODATE underflow.
  Run({
      {u"ISODATE(2024, 1, 1)", Day(2024, 1, 1), nullptr},
      {u"ISODATE(2026, 53)", Day(2026, 12, 28), nullptr},
      {u"ISODATE(2025, 53)", null, "Invalid value for ISOWEEK: 53"},
      {u"ISODATE(2020, 53, 4)", Day(2020, 12, 31), nullptr},
      {u"ISODATE(2024, FEB)", Day(2024, 1, 29), nullptr},
      {u"ISODATE(2024, MAR ISOMONTH, LAST)", Day(2024, 3, 31), nullptr},
      {u"ISODATE(2024, 2 ISOMONTH, 1 ISOWEEKOFMONTH, MONDAY)", Day(2024, 1, 29), nullptr},
      {u"ISODATE(2024, 1 ISOMONTH, LAST ISOWEEKOFMONTH, SUNDAY)", Day(2024, 1, 28), nullptr},
      {u"ISODATE(2024, -1 CASCADE)", Day(2023, 12, 25), nullptr},
      {u"ISODATE(2021, -1 CASCADE)", Day(2020, 12, 28), nullptr},
      {u"ISODATE(2020, 54 CASCADE)", Day(2021, 1, 4), nullptr},
      {u"ISODATE(2024, 1, 0 CASCADE)", null, "Invalid value for ISODAYOFWEEK: 0"},
      {u"ISODATE(2024, 1, 8 CASCADE)", Day(2024, 1, 8), nullptr},
      {u"ISODATE(2024, 1, -1 CASCADE)", Day(2023, 12, 31), nullptr},
      {u"ISODATE(2024, 13 ISOMONTH CASCADE)", Day(2024, 12, 30), nullptr},
      {u"ISODATE(2024, 13 ISOMONTH)", null, "Invalid value for ISOMONTH: 13"},
      {u"ISODATE(2024, MAR, 29 ISODAYOFMONTH)", null, "Invalid value for ISODAYOFMONTH: 29"},
      {u"ISODATE(2024, MAR, 29 ISODAYOFMONTH CASCADE)", Day(2024, 4, 1), nullptr},
      {u"ISODATE(2024, MAR, 5 ISOWEEKOFMONTH CASCADE, 1)", Day(2024, 4, 1), nullptr},
      {u"ISODATE(2024, MAR, -1 ISOWEEKOFMONTH CASCADE, 1)", Day(2024, 2, 26), nullptr},
      {u"ISODATE(2024, 364 ISODAYOFYEAR)", Day(2024, 12, 29), nullptr},
      {u"ISODATE(2024, 365 ISODAYOFYEAR)", null, "Invalid value for ISODAYOFYEAR: 365"},
      {u"ISODATE(2024, -1 ISODAYOFYEAR CASCADE)", Day(2023, 12, 31), nullptr},
      {u"ISODATE(10000)", null, "Invalid value for ISOYEAR: 10000"},
      {u"ISODATE(NULL, 1)", null, nullptr},
      // ISO year 9999: its last week and ISO December run past 9999-12-31.
      {u"ISODATE(9999, 52, 5)", Day(9999, 12, 31), nullptr},
      {u"ISODATE(9999, 52, 6)", null, "ISODATE overflow"},
      {u"ISODATE(9999, 12 ISOMONTH, LAST)", null, "ISODATE overflow"},
      {u"ISODATE(1, 1, -1 CASCADE)", null, "Invalid value for ISOYEAR: 0"},
      {u"ISODATE(1, 1 ISOMONTH, -1 ISODAYOFMONTH CASCADE)", null, "ISODATE underflow"},
  });
}

// The nodes are parsed from valid text and then given a part or value type that does not fit,
// which reaches the checks GetValue makes for itself.
TEST_F(SqlDateFunc, ErrorTextsAndTheNodeStaysUnchanged) {
  struct Case {
    TzvSqlExtractDef Slot2Type;
    TzvSqlDateFieldValueType Slot2Value;
    bool Iso;
    const char* Error;
  };
  using E = TzvSqlExtractDef;
  using V = TzvSqlDateFieldValueType;
  // The first two rows give a function a part of the other calendar with a value type that is
  // fine; the rest keep a fitting part and make the value type wrong.
  const Case cases[] = {
      {E::edISOWeek, V::vtFirst, false, "Unexpected parameter type: ISOWEEK"},
      {E::edMonth, V::vtFirst, true, "Unexpected parameter type: MONTH"},
      {E::edMonth, V::vtUnassigned, false, "Unexpected value type for MONTH"},
      {E::edQuarter, V::vtDayDirect, false, "Unexpected value type for QUARTER"},
      {E::edDOY, V::vtMonthDirect, false, "Unexpected value type for DAYOFYEAR"},
      {E::edISOWeek, V::vtUnassigned, true, "Unexpected value type for ISOWEEK"},
      {E::edISOMonth, V::vtDayDirect, true, "Unexpected value type for ISOMONTH"},
      {E::edISODOY, V::vtMonthDirect, true, "Unexpected value type for ISODAYOFYEAR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Error);
    auto* date = Function<TzvSqlsfDate>(c.Iso ? u"ISODATE(2024, 1)" : u"DATE(2024, 1)");
    ASSERT_NE(date, nullptr);
    date->FArgs[2]->FieldType = c.Slot2Type;
    date->FArgs[2]->ValueType = c.Slot2Value;
    // 3 is in range as a month and as a weekday, so the error has to come from the type and not
    // from the number.
    date->FArgs[2]->DirectValue = 3;
    // Taken after the fields are changed and before evaluating, so the comparison shows whether a
    // failing GetValue altered the node.
    const TzvString before = date->ToString();
    TzvVariant v;
    EXPECT_EQ(zvsqlRaised([&] { date->GetValue(&Context, v); }), Stmt(c.Error));
    EXPECT_EQ(date->ToString(), before);
  }
  // The remaining value-type texts: a month or weekday name where the part takes none.
  const struct {
    const char16_t* Text;
    // Index into FArgs, where 0 is the DEFAULT clause and 1 the year.
    size_t Slot;
    TzvSqlDateFieldValueType Value;
    const char* Error;
  } names[] = {
      {u"DATE(2024, 1)", 1, V::vtMonthDirect, "Unexpected value type for YEAR"},
      {u"DATE(2024, 1, 1)", 3, V::vtMonthDirect, "Unexpected value type for DAY"},
      {u"DATE(2024, 1, 1)", 3, V::vtDayDirect, "Unexpected value type for DAY"},
      {u"DATE(2024, JAN, 1 MONDAY)", 4, V::vtMonthDirect, "Invalid value type for ISODAYOFWEEK"},
      {u"ISODATE(2024, 1)", 1, V::vtDayDirect, "Unexpected value type for ISOYEAR"},
      {u"ISODATE(2024, 1 ISOMONTH, 1)", 3, V::vtDayDirect, "Unexpected value type for ISODAYOFMONTH"},
      {u"ISODATE(2024, 1 ISOMONTH, 1 ISOWEEKOFMONTH)", 3, V::vtMonthDirect, "Unexpected value type for ISOWEEKOFMONTH"},
      {u"ISODATE(2024, 1, 1)", 3, V::vtMonthDirect, "Invalid value type for ISODAYOFWEEK"},
  };
  for (const auto& n : names) {
    SCOPED_TRACE(n.Error);
    auto* date = Function<TzvSqlsfDate>(n.Text);
    ASSERT_NE(date, nullptr);
    // An ASSERT, because the lines below index FArgs with the slot and would read past its end if
    // the parser made fewer slots.
    ASSERT_LT(n.Slot, date->FArgs.size());
    date->FArgs[n.Slot]->ValueType = n.Value;
    date->FArgs[n.Slot]->DirectValue = 1;
    TzvVariant v;
    EXPECT_EQ(zvsqlRaised([&] { date->GetValue(&Context, v); }), Stmt(n.Error));
  }
  // The day slot has its own check of the part: an ISO week of the month is refused in DATE.
  auto* wrongDay = Function<TzvSqlsfDate>(u"DATE(2024, 1, 1)");
  wrongDay->FArgs[3]->FieldType = E::edISOWOM;
  TzvVariant v;
  EXPECT_EQ(zvsqlRaised([&] { wrongDay->GetValue(&Context, v); }), Stmt("Unexpected parameter type: ISOWEEKOFMONTH"));
  // Just the fact of an error is checked here; its wording is left open.
  EXPECT_NE(Raised(u"DATE('x')"), "(none)");
}

TEST_F(SqlDateFunc, PrintingStreamsCopiesAndEquality) {
  // An omitted DEFAULT clause is printed in full as FIRST SIGNAL OVERFLOW, and a part written
  // without a name gets the name its slot stands for.
  EXPECT_EQ(zvSqlTrimmedText(Function<TzvSqlsfDate>(u"DATE(2020)")->ToString()),
            u"DATE(DEFAULT FIRST SIGNAL OVERFLOW, 2020 YEAR)");
  // The count and the weekday are separate slots printed without a comma, so the mode of the 2
  // stands between them.
  EXPECT_EQ(zvSqlTrimmedText(Function<TzvSqlsfDate>(u"DATE(2024, MAY, 2 CASCADE FRIDAY)")->ToString()),
            u"DATE(DEFAULT FIRST SIGNAL OVERFLOW, 2024 YEAR, MAY MONTH, 2 CASCADE OVERFLOW FRIDAY ISODAYOFWEEK)");
  // A written DEFAULT clause without a mode is printed without one. The NULL is named ISODAYOFWEEK
  // because it follows a week; after an ISO month the same slot would be a day of the month.
  EXPECT_EQ(zvSqlTrimmedText(Function<TzvSqlsfDate>(u"ISODATE(DEFAULT LAST, PREV, EXTRACT FROM c ISOWEEK, NULL)")->ToString()),
            u"ISODATE(DEFAULT LAST, PREV ISOYEAR, EXTRACT FROM c ISOWEEK, NULL ISODAYOFWEEK)");

  // Modes print after the part name, as the grammar reads them.
  EXPECT_EQ(zvSqlTrimmedText(Function<TzvSqlsfDate>(u"DATE(DEFAULT LAST, 2020, 2, 29 DAY CASCADE)")->ToString()),
            u"DATE(DEFAULT LAST, 2020 YEAR, 2 MONTH, 29 DAY CASCADE OVERFLOW)");
  // Texts added here must evaluate without an error, since the GetValue calls in the loop are not
  // wrapped in zvsqlRaised.
  const TzvString texts[] = {u"DATE(2024, MAY, 2 FRIDAY ISODAYOFWEEK)", u"DATE(DEFAULT LAST, 2020, 2, 29 DAY CASCADE)",
                             u"DATE(2024, 13 MONTH CASCADE, 2 RESTRICT SUNDAY ISODAYOFWEEK CASCADE)",
                             u"DATE(2024, 2 QUARTER RESTRICT)", u"DATE(2024, 400 DAYOFYEAR CASCADE)",
                             u"ISODATE(2024, 60 ISOWEEK CASCADE, 9 ISODAYOFWEEK CASCADE)",
                             u"ISODATE(2024, MAR ISOMONTH CASCADE, 6 ISOWEEKOFMONTH RESTRICT, SU ISODAYOFWEEK SIGNAL)",
                             u"ISODATE(DEFAULT FIRST CASCADE, 2024, 400 ISODAYOFYEAR)", u"DATE(DEFAULT LAST, 2024, 2 QUARTER)",
                             u"DATE(DEFAULT FIRST CASCADE, 2024, 3, -1)", u"ISODATE(2024, 2 ISOMONTH, 1 ISOWEEKOFMONTH, MONDAY)",
                             u"ISODATE(2026, 53)", u"DATE(DEFAULT FIRST RESTRICT OVERFLOW, 2024, 13)"};
  for (const TzvString& text : texts) {
    SCOPED_TRACE(zvStringToUtf8(text));
    auto* date = Function<TzvSqlsfDate>(text);
    ASSERT_NE(date, nullptr);
    // The printed text parses back to an equal node.
    TzvSqlsfDate* reparsed = nullptr;
    // The reparse may raise, which leaves reparsed nil; the check after it tests for that before
    // calling Equals.
    EXPECT_EQ(zvsqlRaised([&] { reparsed = Function<TzvSqlsfDate>(zvSqlTrimmedText(date->ToString())); }), "(none)")
        << zvStringToUtf8(date->ToString());
    EXPECT_TRUE(reparsed != nullptr && reparsed->Equals(date));
    // The stream reads back byte-exact and evaluates alike.
    TzvBytes bytes;
    // RoundTrip gives back a new node and the bytes it was read from. Writing that node again must
    // yield the same bytes, which would expose a field lost in reading.
    TzvSqlNode* copy = RoundTrip(*date, &bytes);
    EXPECT_EQ(Bytes(*copy), bytes);
    EXPECT_TRUE(copy->Equals(date));
    TzvVariant a, b;
    date->GetValue(&Context, a);
    static_cast<TzvSqlsfDate*>(copy)->GetValue(&Context, b);
    EXPECT_EQ(a, b);
    // The copy and the clone are separate nodes that this test has to free itself.
    copy->Free();
    TzvSqlNode* clone = date->Clone(Owner.Statement);
    EXPECT_TRUE(clone->Equals(date));
    clone->Free();
  }
  // DATE and ISODATE differ as classes: neither equal nor assignable.
  auto* date = Function<TzvSqlsfDate>(u"DATE(2024, 1, 1)");
  // ISODATE nodes are reached through TzvSqlsfDate as well, so Equals and Assign must look at the
  // actual class and not just at this common type.
  auto* iso = Function<TzvSqlsfDate>(u"ISODATE(2024, 1, 1)");
  EXPECT_FALSE(date->Equals(iso));
  EXPECT_NE(zvsqlRaised([&] { date->Assign(*iso); }), "(none)");
  // Three written parts plus the DEFAULT slot, which exists even when the text has no such clause.
  EXPECT_EQ(date->ArgCount(), 4);
  EXPECT_FALSE(date->Equals(Function<TzvSqlsfDate>(u"DATE(2024, 1, 2)")));
  EXPECT_FALSE(date->Equals(Function<TzvSqlsfDate>(u"DATE(2024, 1, 1 CASCADE)")));
  // A part stream with an out-of-range field is refused.
  TzvBytes bytes = Bytes(*date);
  // Kept so that the last check can show that the patch below really changed the stream.
  const TzvBytes unchanged = bytes;
  TzvString marker = u"TzvSqlDateFieldValue";
  // The name is 16-bit text while the stream holds it as one byte per character, hence the
  // comparison across the two types. The first match is the first slot written.
  const auto at = std::search(bytes.begin(), bytes.end(), marker.begin(), marker.end(),
                              [](uint8_t a, char16_t b) { return a == b; });
  ASSERT_NE(at, bytes.end());
  *(at + static_cast<std::ptrdiff_t>(marker.size())) = 200; // the FieldType byte of slot 0
  TzvMemoryStream stream;
  stream.Write(bytes.data(), static_cast<int64_t>(bytes.size()));
  // Writing left the position at the end, and the reader must start at the first byte.
  stream.SetPosition(0);
  TzvSqlPSMReader reader(stream);
  // Free is chained on so that a node would not leak if the read succeeded against expectation.
  EXPECT_NE(zvsqlRaised([&] { reader.ReadNode(Owner.Statement)->Free(); }).find("Invalid node stream"), std::string::npos);
  EXPECT_NE(bytes, unchanged);
}

TEST_F(SqlDateFunc, PartsAndAnalysis) {
  auto* date = Function<TzvSqlsfDate>(u"DATE(EXTRACT FROM c, MAY, 3)");
  ASSERT_NE(date, nullptr);
  TzvSqlDateFieldValue* year = date->FArgs[1];
  TzvSqlTestFacColumn* column = nullptr;
  // Keeps a pointer to the test column, so its level and value can be changed later without
  // touching the tree.
  Replace(year->SimpleExp, Column(year, TzvFieldType::zvtDate, Day(2020, 2, 2), &column));
  EXPECT_EQ(year->GetTitle(false), u"YEAR");
  // The slot's value is the year taken out of the date, so its type is an integer although the
  // column is a date; MatchType follows the slot's type.
  EXPECT_EQ(year->GetType(&Context), TzvFieldType::zvtInt32);
  EXPECT_NE(zvsqlRaised([&] { year->MatchType(&Context, TzvFieldType::zvtDate); }), "(none)");
  EXPECT_EQ(zvsqlRaised([&] { year->MatchType(&Context, TzvFieldType::zvtInt32); }), "(none)");
  TzvVariant v;
  // A month name evaluates to its number, MAY to 5.
  date->FArgs[2]->GetValue(&Context, v);
  EXPECT_EQ(v, TzvVariant(int32_t(5)));
  // The DEFAULT slot is FIRST here, a rule and not a number, so its own value is NULL.
  date->FArgs[0]->GetValue(&Context, v);
  EXPECT_TRUE(v.IsNull());
  EXPECT_EQ(date->GetType(&Context), TzvFieldType::zvtDate);
  EXPECT_EQ(zvsqlRaised([&] { date->MatchType(&Context, TzvFieldType::zvtBoolean); }), "(none)");
  int visited = 0;
  date->Traverse([&](TzvSqlNode*, void*) { ++visited; }, nullptr, false);
  // A lower bound, so that further nodes below the parts do not break the test.
  EXPECT_GE(visited, 5);
  // A row-dependent part makes the node row-dependent.
  column->Level = TzvSqlHasStaticValue::hsvRow;
  // One row-dependent part outweighs the constant ones. The node still counts as deterministic,
  // since the same row gives the same date.
  EXPECT_EQ(date->HasStaticValue(&Context), TzvSqlHasStaticValue::hsvRow);
  EXPECT_TRUE(date->IsDeterministic(&Context, true));
  date->GetValue(&Context, v);
  EXPECT_EQ(v, Day(2020, 5, 3));
  // The result must follow the new column value; an answer cached from the call above would still
  // be in 2020.
  column->Value = Day(2021, 2, 2);
  date->GetValue(&Context, v);
  EXPECT_EQ(v, Day(2021, 5, 3));
}
