// EXTRACT of every part with its type, and SYSTEM_ROW# as a node (the SELECT's numbering of the first column is
// tested with the SELECT).
#include "zvsqlSpecialFuncFixture.h"
#include "zvsqlExtract.h"

namespace {

class SqlExtract : public SqlSpecialFuncFixture {};

} // namespace

// Evaluates one text per part. The ISO rows use dates near a year's end, where the ISO and
// calendar answers differ.
TEST_F(SqlExtract, PartsOfDatesAndTimestamps) {
  // 2021-01-01 is a Friday in week 53 of ISO year 2020, and the Sunday after it is that year's
  // last day, 53 * 7 = 371. 2024-12-30 is a Monday that opens ISO January 2025, hence month 1 and
  // week 1. February 29 is day 31 + 29 = 60.
  const struct {
    const char16_t* Text;
    TzvVariant Value;
  } rows[] = {
      {u"EXTRACT(YEAR FROM DATE '2024-02-29')", TzvVariant(int32_t(2024))},
      {u"EXTRACT(QUARTER FROM DATE '2024-02-29')", TzvVariant(int32_t(1))},
      {u"EXTRACT(MONTH FROM DATE '2024-11-29')", TzvVariant(int32_t(11))},
      {u"EXTRACT(DAY FROM DATE '2024-02-29')", TzvVariant(int32_t(29))},
      {u"EXTRACT(DAYOFYEAR FROM DATE '2024-02-29')", TzvVariant(int32_t(60))},
      {u"EXTRACT(SECOND FROM TIMESTAMP '2024-01-01 10:20:30.250')", TzvVariant(30.25)},
      {u"EXTRACT(HOUR FROM TIMESTAMP '2024-01-01 10:20:30.250')", TzvVariant(int32_t(10))},
      {u"EXTRACT(MINUTE FROM TIMESTAMP '2024-01-01 10:20:30.250')", TzvVariant(int32_t(20))},
      {u"EXTRACT(ISOYEAR FROM DATE '2021-01-01')", TzvVariant(int32_t(2020))},
      {u"EXTRACT(ISOWEEK FROM DATE '2021-01-01')", TzvVariant(int32_t(53))},
      {u"EXTRACT(ISODAYOFWEEK FROM DATE '2021-01-03')", TzvVariant(int32_t(7))},
      {u"EXTRACT(ISOMONTH FROM DATE '2024-12-30')", TzvVariant(int32_t(1))},
      {u"EXTRACT(ISOWEEKOFMONTH FROM DATE '2024-12-30')", TzvVariant(int32_t(1))},
      {u"EXTRACT(ISODAYOFMONTH FROM DATE '2024-03-04')", TzvVariant(int32_t(1))},
      {u"EXTRACT(ISODAYOFYEAR FROM DATE '2021-01-03')", TzvVariant(int32_t(371))},
      {u"EXTRACT(YEAR FROM TIMESTAMP '1899-12-29 06:00:00')", TzvVariant(int32_t(1899))},
      {u"EXTRACT(HOUR FROM TIMESTAMP '1899-12-29 06:00:00')", TzvVariant(int32_t(6))},
      {u"EXTRACT(YEAR FROM CAST(NULL AS DATE))", TzvVariant::Null()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(zvStringToUtf8(row.Text));
    EXPECT_EQ(Eval(row.Text), row.Value);
  }
  // SECOND keeps the fraction, 30.250 giving 30.25, so its type is Double, while HOUR is a whole
  // Int32.
  EXPECT_EQ(Expr(u"EXTRACT(SECOND FROM TIMESTAMP '2024-01-01 10:20:30.250')")->GetType(&Context),
            TzvFieldType::zvtDouble);
  EXPECT_EQ(Expr(u"EXTRACT(HOUR FROM TIMESTAMP '2024-01-01 10:20:30.250')")->GetType(&Context), TzvFieldType::zvtInt32);
  // A string and a boolean source must both be refused; the wording of the errors is left open.
  EXPECT_NE(Raised(u"EXTRACT(YEAR FROM 'x')"), "(none)");
  EXPECT_NE(Raised(u"EXTRACT(YEAR FROM TRUE)"), "(none)");
}

// Uses one constant node for the type rules, the printed form, equality and the stream.
TEST_F(SqlExtract, MatchTypeEqualityPrintingAndStreams) {
  using FT = TzvFieldType;
  auto* e = Function<TzvSqlsfExtract>(u"EXTRACT(ISOWEEK FROM DATE '2021-01-01')");
  ASSERT_NE(e, nullptr);
  // An integer part may be matched to other numeric types, wider, narrower or decimal. The type
  // number is added to the message because the loop shares one assertion.
  for (FT t : {FT::zvtByte, FT::zvtInt32, FT::zvtInt64, FT::zvtDouble, FT::zvtCurrency, FT::zvtBCD, FT::zvtFmtBCD,
               FT::zvtRecRev, FT::zvtRefNr})
    EXPECT_EQ(zvsqlRaised([&] { e->MatchType(&Context, t); }), "(none)") << int(t);
  // Types that are not numbers are refused, among them the date type of the source itself.
  for (FT t : {FT::zvtDate, FT::zvtNullString, FT::zvtBoolean, FT::zvtBlob})
    EXPECT_NE(zvsqlRaised([&] { e->MatchType(&Context, t); }), "(none)") << int(t);
  EXPECT_EQ(zvSqlTrimmedText(e->ToString()), u"EXTRACT(ISOWEEK FROM DATE '2021-01-01')");
  EXPECT_TRUE(e->Equals(Function<TzvSqlsfExtract>(u"EXTRACT(ISOWEEK FROM DATE '2021-01-01')")));
  // Same source and a different part, so Equals has to compare the part too.
  EXPECT_FALSE(e->Equals(Function<TzvSqlsfExtract>(u"EXTRACT(ISOYEAR FROM DATE '2021-01-01')")));
  TzvBytes bytes;
  TzvSqlNode* copy = RoundTrip(*e, &bytes);
  EXPECT_TRUE(copy->Equals(e));
  // The copy is written once more, and its bytes must equal those it was read from.
  EXPECT_EQ(Bytes(*copy), bytes);
  copy->Free();
  EXPECT_EQ(e->HasStaticValue(&Context), TzvSqlHasStaticValue::hsvYes);
}

// On its own the node has no row number to give: it evaluates to NULL, and the numbers are filled
// in over a finished result.
TEST_F(SqlExtract, SystemRowIsANullWord32) {
  auto* row = Function<TzvSqlsfSystemRow>(u"SYSTEM_ROW#");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->GetType(&Context), TzvFieldType::zvtWord32);
  EXPECT_TRUE(Eval(u"SYSTEM_ROW#").IsNull());
  EXPECT_FALSE(row->IsDeterministic(&Context, false));
  // Static although not deterministic: the node's own value is NULL whatever the row.
  EXPECT_EQ(row->HasStaticValue(&Context), TzvSqlHasStaticValue::hsvYes);
  EXPECT_EQ(zvsqlRaised([&] { row->MatchType(&Context, TzvFieldType::zvtWord32); }), "(none)");
  // Unlike EXTRACT the node does not adapt to another numeric type; even the signed type of the
  // same width is refused.
  EXPECT_NE(zvsqlRaised([&] { row->MatchType(&Context, TzvFieldType::zvtInt32); }), "(none)");
  EXPECT_EQ(zvSqlTrimmedText(row->ToString()), u"SYSTEM_ROW#");
  TzvSqlNode* copy = RoundTrip(*row);
  EXPECT_TRUE(copy->Equals(row));
  copy->Free();
  // Every stream name of the family is registered.
  for (const char16_t* name : {u"TzvSqlsfDate", u"TzvSqlsfISODate", u"TzvSqlDateFieldValue", u"TzvSqlsfSubString",
                               u"TzvSqlsfOverlay", u"TzvSqlsfTrim", u"TzvSqlsfExtract", u"TzvSqlsfSystemRow"})
    EXPECT_TRUE(IsNodeTypeRegistered(name)) << zvStringToUtf8(name);
}

// Numbering applies to a column that is SYSTEM_ROW# and nothing else, so a sign, an operator or
// NOT around it must make the answer false.
TEST_F(SqlExtract, SystemRowColumnIsRecognisedAlone) {
  const struct {
    const char16_t* Text;
    bool Alone;
  } rows[] = {{u"SYSTEM_ROW#", true},   {u"-SYSTEM_ROW#", false},
              {u"SYSTEM_ROW# + 1", false}, {u"SYSTEM_ROW# * 2", false}, {u"EXTRACT(YEAR FROM DATE '2024-01-01')", false},
              {u"NOT SYSTEM_ROW#", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(zvStringToUtf8(row.Text));
    // Compiled keeps the result alive, since the checks below use a raw pointer into it.
    Compiled.push_back(zvSqlCompileCondition<TzvsqlGrammarParser>(row.Text, Owner.Statement));
    const TzvSqlNode* condition = Compiled.back().Condition.get();
    // The call gets the whole condition, so the function has to look through that wrapping to find
    // the bare value.
    EXPECT_EQ(zvSqlIsSystemRowColumn(condition), row.Alone);
    // Under NOT the value itself is SYSTEM_ROW# alone; only the condition is refused.
    const TzvSqlSimpleExpression* value = zvsqlOnlyValue(condition);
    // The inner value is tested as well when the condition consists of just one; a null pointer
    // means there is none to test.
    if (value != nullptr && !std::u16string_view(row.Text).starts_with(u"NOT")) {
      EXPECT_EQ(zvSqlIsSystemRowColumn(value), row.Alone);
    }
  }
  // A null node is a valid argument and simply is not the column.
  EXPECT_FALSE(zvSqlIsSystemRowColumn(nullptr));
}

namespace {

// Stands in for the SELECT until its own numbering runs: evaluates the select list on every row, orders the result
// by the column aOrderBy, then numbers the first column 1, 2, 3 ... in that order when it is SYSTEM_ROW# alone.
std::vector<std::vector<TzvVariant>> zvSystemRowTestSelect(TzvSqlContext& aContext,
                                                          const std::vector<TzvSqlSimpleExpression*>& aColumns,
                                                          TzvSqlTestFacColumn& aRowSource,
                                                          const std::vector<TzvVariant>& aRows, size_t aOrderBy) {
  // Holds one vector per row, in select-list order; aOrderBy must be a valid index into it.
  std::vector<std::vector<TzvVariant>> result;
  // Lets each expression settle its type before the first row is evaluated.
  for (TzvSqlSimpleExpression* column : aColumns)
    column->GetType(&aContext);
  for (const TzvVariant& row : aRows) {
    // The select list reads its row through this shared column, so setting the value moves the
    // expressions on to the next row.
    aRowSource.Value = row;
    std::vector<TzvVariant> values(aColumns.size());
    for (size_t i = 0; i < aColumns.size(); ++i)
      aColumns[i]->GetValue(&aContext, values[i]);
    result.push_back(std::move(values));
  }
  // Rows with equal keys keep their input order. Keys are compared as text, so numbers would sort
  // as strings, "10" before "2".
  std::stable_sort(result.begin(), result.end(), [&](const auto& a, const auto& b) {
    return a[aOrderBy].AsOleStr() < b[aOrderBy].AsOleStr();
  });
  // Must come after the sort. For c, a, b, numbering first would give c 1, a 2, b 3, and the
  // ordered result would read 2, 3, 1. The cast makes the numbers unsigned 32-bit, as the column's
  // type says.
  if (!aColumns.empty() && zvSqlIsSystemRowColumn(aColumns[0]))
    for (size_t i = 0; i < result.size(); ++i)
      result[i][0] = TzvVariant(static_cast<uint32_t>(i + 1));
  return result;
}

} // namespace

// Names arrive as c, a, b, so numbers given in arrival order would not pass.
TEST_F(SqlExtract, SystemRowNumbersTheOrderedResultOnlyAsTheFirstColumn) {
  const std::vector<TzvVariant> names = {TzvVariant(u"c"), TzvVariant(u"a"), TzvVariant(u"b")};
  TzvSqlTestFacColumn* name = nullptr;
  // This column stands alone and is not placed into a parsed tree, so the test frees it at the
  // end, after both selects have used it.
  TzvSqlSimpleExpression* nameColumn = Column(Owner.Statement, TzvFieldType::zvtWideString, names[0], &name);
  // SELECT SYSTEM_ROW#, name FROM t ORDER BY name
  auto first = zvSystemRowTestSelect(Context, {Expr(u"SYSTEM_ROW#"), nameColumn}, *name, names, 1);
  // An ASSERT, because the loop indexes three rows.
  ASSERT_EQ(first.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(first[i][0], TzvVariant(i + 1));
    // Builds the expected names "a", "b" and "c" from the row index.
    EXPECT_EQ(first[i][1], TzvVariant(TzvString(1, static_cast<char16_t>(u'a' + i))));
  }
  // SELECT name, SYSTEM_ROW# FROM t: NULL in the second column.
  auto second = zvSystemRowTestSelect(Context, {nameColumn, Expr(u"SYSTEM_ROW#")}, *name, names, 0);
  for (const auto& row : second)
    EXPECT_TRUE(row[1].IsNull());
  nameColumn->Free();
}
