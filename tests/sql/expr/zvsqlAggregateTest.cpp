// Aggregates over fixture groups (every function, DISTINCT, empty groups, the exact-decimal switch of SUM), their
// types, errors, printing and streams; and the IN value list (membership with Nulls and padding, the optimiser's
// questions, printing and streams).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>

#include "zvllConst.h"
#include "zvsdFmtBcd.h"
#include "zvsqlAggregate.h"
#include "zvsqlContext.h"
#include "zvsqlFactors.h"
#include "zvsqlIn.h"
#include "zvsqlMemoryBudget.h"
#include "zvsqlLiteral.h"
#include "zvsqlSimpleExpr.h"
#include "zvsqlStream.h"
#include "zvsqlTestFactors.h"
#include "zvsqlTestNodes.h"

namespace {

using FT = TzvFieldType;
using AG = TzvSQLAggFunction;

// Parses aText with a point as the decimal separator and wraps it as an exact decimal variant. The
// exact-decimal rows need it because a literal such as 0.1 has no exact double.
TzvVariant zvaBcd(const char* aText) {
  TBcd bcd;
  _StrToBcd2(aText, '.', bcd);
  TzvVariant v;
  zvFmtBcdToVariant(bcd, v);
  return v;
}

// One aggregate over a column test factor C under a statement.
struct TzvAggFixture {
  // Builds the tree from the top down, giving each node its parent in the constructor: Root, Agg,
  // expression, term and Column. Agg hangs on Root->Child, so the stream tests can write the whole
  // statement and the destructor needs to free Root alone.
  explicit TzvAggFixture(AG aFunction, FT aType, bool aDistinct = false, bool aStar = false)
      : Root(new TzvSqlTestStatement(nullptr)), Agg(new TzvSqlAggregate(Root)) {
    Root->Child = Agg;
    Agg->SetAgFunction(aFunction);
    Agg->SetDistinct(aDistinct);
    // COUNT(*) has no argument: Column stays null and SetArgument is not called. The stream test
    // later sees this as an argument flag of 0.
    if (aStar) return;
    auto* expr = new TzvSqlSimpleExpression(Agg);
    auto* term = new TzvSqlTerm(expr);
    expr->AddTerm(term);
    Column = zvTestCol(term, u"C", aType);
    term->AddFactor(Column);
    Agg->SetArgument(expr);
  }
  ~TzvAggFixture() { Root->Free(); }
  // The fixture owns its tree through a raw pointer, so a copy would free the same Root twice.
  TzvAggFixture(const TzvAggFixture&) = delete;
  TzvAggFixture& operator=(const TzvAggFixture&) = delete;

  // Runs one group over the values and answers the group's result.
  TzvVariant Group(const std::vector<TzvVariant>& aValues) {
    // The counter is made for the first group and reused by later ones; ResetCounters then drops
    // what the previous group gathered. The order is create, reset, one Update per row, then read
    // the value.
    if (Agg->Counter() == nullptr) Agg->CreateCounter(Agg->Argument(), nullptr);
    Agg->ResetCounters();
    for (const TzvVariant& v : aValues) {
      // Update receives no value itself. It reads the row through the argument expression, so the
      // column has to hold the value beforehand. Under COUNT(*) there is no column, and the values
      // merely set the number of rows.
      if (Column != nullptr) Column->Value = v;
      Agg->Update(nullptr);
    }
    TzvVariant result;
    Agg->GetAggregateValue(result);
    return result;
  }
  TzvSqlTestStatement* Root;
  TzvSqlAggregate* Agg;
  // Null for COUNT(*), so code that feeds values has to check it or use a fixture with an
  // argument.
  TzvSqlTestFacColumn* Column = nullptr;
};

// Makes Int32 variants. The width matters to the tables below, which also feed Int64, double and
// exact decimal values where a mixture is wanted.
std::vector<TzvVariant> zvaInts(std::initializer_list<int32_t> aValues) {
  std::vector<TzvVariant> result;
  for (int32_t v : aValues)
    result.emplace_back(v);
  return result;
}

std::vector<TzvVariant> zvaDoubles(const std::vector<double>& aValues) {
  std::vector<TzvVariant> result;
  for (double v : aValues)
    result.emplace_back(v);
  return result;
}

std::vector<TzvVariant> zvaTexts(std::initializer_list<const char16_t*> aValues) {
  std::vector<TzvVariant> result;
  for (const char16_t* v : aValues)
    result.emplace_back(v);
  return result;
}

// Each row gets its own fixture and runs the same group twice, so a row checks both the result and
// that nothing leaks from one group into the next.
TEST(SqlAggregate, FunctionsOverGroups) {
  const TzvVariant null = TzvVariant::Null();
  // The plain sum is 741 + 300 = 1041. Winsorizing replaces two values at each end by their
  // nearest remaining neighbour: 1 and 2 become 3, and 100 and 200 become 38. Top alone gives 1041
  // - 300 + 76 = 817, bottom alone 1041 - 3 + 6 = 1044, and both give 820, each divided by 40.
  std::vector<double> skewed; // 1..38, 100, 200
  for (int i = 1; i <= 38; ++i)
    skewed.push_back(i);
  skewed.push_back(100);
  skewed.push_back(200);
  // The squares of 1 to 19 add up to 2470, so the expected 2470 / 19 = 130 is the ordinary mean:
  // with fewer than 20 values no end is replaced.
  std::vector<double> nineteen;
  for (int i = 1; i <= 19; ++i)
    nineteen.push_back(i * i);
  struct Row {
    const char* Name;
    AG Function;
    FT Type;
    bool Distinct;
    std::vector<TzvVariant> Values;
    TzvVariant Expected;
  };
  // Some results worked out. COUNT DISTINCT treats Int32 1 and Int64 1 as equal, likewise 2.0 and
  // 2, which leaves two values. MED sorts 1, 3, 2, 10 and takes (2 + 3) / 2 = 2.5. STD has mean 5
  // and squared deviations adding up to 32, divided by n - 1 = 7 before the root. LIST trims its
  // items, keeps a CR LF pair, turns a lone LF into a space and a lone CR into a comma.
  const std::vector<Row> rows = {
      {"COUNT skips Null",
       AG::agCount,
       FT::zvtInt32,
       false,
       {TzvVariant(int32_t(1)), null, TzvVariant(int32_t(1))},
       TzvVariant(int64_t(2))},
      {"COUNT DISTINCT",
       AG::agCount,
       FT::zvtInt32,
       true,
       {TzvVariant(int32_t(1)), TzvVariant(int64_t(1)), null, TzvVariant(2.0), TzvVariant(int32_t(2))},
       TzvVariant(int64_t(2))},
      {"SUM of Int32", AG::agSum, FT::zvtInt32, false, zvaInts({1, 2, 3}), TzvVariant(6.0)},
      {"SUM of Double", AG::agSum, FT::zvtDouble, false, zvaDoubles({1.5, 2.25}), TzvVariant(3.75)},
      {"SUM of FmtBCD stays exact", AG::agSum, FT::zvtFmtBCD, false, {zvaBcd("0.1"), zvaBcd("0.2")}, zvaBcd("0.3")},
      {"SUM turns exact at the first exact value",
       AG::agSum,
       FT::zvtFmtBCD,
       false,
       {TzvVariant(1.5), zvaBcd("2.25"), TzvVariant(int32_t(1))},
       zvaBcd("4.75")},
      {"SUM DISTINCT", AG::agSum, FT::zvtInt32, true, zvaInts({2, 2, 3}), TzvVariant(5.0)},
      {"AVG of Int32 truncates", AG::agAvg, FT::zvtInt32, false, zvaInts({1, 2}), TzvVariant(int64_t(1))},
      {"AVG of negative Int32 truncates towards 0", AG::agAvg, FT::zvtInt32, false, zvaInts({-1, -2}),
       TzvVariant(int64_t(-1))},
      {"AVG of Double", AG::agAvg, FT::zvtDouble, false, zvaDoubles({1, 2}), TzvVariant(1.5)},
      {"MIN keeps the first of equals", AG::agMin, FT::zvtInt32, false, zvaInts({3, 1, 2}), TzvVariant(int32_t(1))},
      {"MAX", AG::agMax, FT::zvtInt32, false, zvaInts({3, 1, 2}), TzvVariant(int32_t(3))},
      {"MAX of texts", AG::agMax, FT::zvtWideString, false, zvaTexts({u"b", u"c", u"a"}), TzvVariant(u"c")},
      {"MED of an even count", AG::agMed, FT::zvtInt32, false, zvaInts({1, 3, 2, 10}), TzvVariant(2.5)},
      {"MED of an odd count", AG::agMed, FT::zvtInt32, false, zvaInts({9, 1, 5}), TzvVariant(5.0)},
      {"MED of one value", AG::agMed, FT::zvtInt32, false, zvaInts({7}), TzvVariant(7.0)},
      {"MED exact", AG::agMed, FT::zvtFmtBCD, false, {zvaBcd("1"), zvaBcd("2")}, zvaBcd("1.5")},
      {"STD of one value", AG::agSTD, FT::zvtInt32, false, zvaInts({5}), TzvVariant(int32_t(0))},
      {"STD sample deviation", AG::agSTD, FT::zvtInt32, false, zvaInts({2, 4, 4, 4, 5, 5, 7, 9}),
       TzvVariant(std::sqrt(32.0 / 7.0))},
      {"WINSORIZED_MEAN below 20 values", AG::agWinsorizedMean, FT::zvtDouble, false, zvaDoubles(nineteen),
       TzvVariant(2470.0 / 19.0)},
      {"WINSORIZED_MEAN of 40 values", AG::agWinsorizedMean, FT::zvtDouble, false, zvaDoubles(skewed),
       TzvVariant(820.0 / 40.0)},
      {"WINSORIZED_MEAN_TOP", AG::agWinsorizedMeanTop, FT::zvtDouble, false, zvaDoubles(skewed),
       TzvVariant(817.0 / 40.0)},
      {"WINSORIZED_MEAN_BOTTOM", AG::agWinsorizedMeanBottom, FT::zvtDouble, false, zvaDoubles(skewed),
       TzvVariant(1044.0 / 40.0)},
      {"LIST keeps arrival order", AG::agList, FT::zvtWideString, false, zvaTexts({u"b", u" a ", u"b"}),
       TzvVariant(u"b, a, b")},
      {"LIST DISTINCT sorts and drops case duplicates", AG::agList, FT::zvtWideString, true,
       zvaTexts({u"b", u"A", u"a"}), TzvVariant(u"A, b")},
      {"LIST line breaks", AG::agList, FT::zvtWideString, false, zvaTexts({u"x\r\ny", u"p\nq", u"r\rs"}),
       TzvVariant(u"x\r\ny, p q, r,s")},
      {"LIST ignores non-text values",
       AG::agList,
       FT::zvtWideString,
       false,
       {TzvVariant(int32_t(1)), TzvVariant(u"t")},
       TzvVariant(u"t")},
  };
  for (const Row& row : rows) {
    TzvAggFixture fx(row.Function, row.Type, row.Distinct);
    const TzvVariant result = fx.Group(row.Values);
    // Doubles are compared with a tolerance because roots and divisions round. Exact decimals are
    // compared by their text, so 0.1 + 0.2 has to print just as 0.3 does. Everything else goes
    // through variant equality, including a result that is not a double where one was expected.
    if (row.Expected.VarType() == zvVarDouble && result.VarType() == zvVarDouble)
      EXPECT_NEAR(result.AsDouble(), row.Expected.AsDouble(), 1e-9) << row.Name;
    else if (row.Expected.VarType() == zvVarFmtBcd)
      EXPECT_EQ(result.ToString(), row.Expected.ToString()) << row.Name;
    else
      EXPECT_EQ(result, row.Expected) << row.Name << ": " << zvStringToUtf8(result.ToString());
    // A new group starts from nothing.
    EXPECT_EQ(fx.Group(row.Values).ToString(), result.ToString()) << row.Name;
  }
}

// A group holding a single Null stands for an empty one, since the functions skip Nulls. COUNT and
// the AVG of Int32 then answer Int64 0, while SUM, MIN, MAX, MED, STD and the AVG of doubles
// answer Null.
TEST(SqlAggregate, EmptyGroupsAndCountStar) {
  struct Row {
    AG Function;
    FT Type;
    TzvVariant Expected;
  };
  const TzvVariant null = TzvVariant::Null();
  for (const Row& row : std::vector<Row>{{AG::agCount, FT::zvtInt32, TzvVariant(int64_t(0))},
                                         {AG::agSum, FT::zvtInt32, null},
                                         {AG::agAvg, FT::zvtInt32, TzvVariant(int64_t(0))},
                                         {AG::agAvg, FT::zvtDouble, null},
                                         {AG::agMin, FT::zvtInt32, null},
                                         {AG::agMax, FT::zvtInt32, null},
                                         {AG::agMed, FT::zvtInt32, null},
                                         {AG::agSTD, FT::zvtDouble, null},
                                         {AG::agWinsorizedMean, FT::zvtDouble, null},
                                         {AG::agList, FT::zvtWideString, TzvVariant(u"")}}) {
    TzvAggFixture fx(row.Function, row.Type);
    EXPECT_EQ(fx.Group({TzvVariant::Null()}), row.Expected) << zvStringToUtf8(zvSqlAggFunctionName(row.Function));
  }
  // COUNT(*) counts rows and looks at no value, so two Nulls and an unassigned variant give 3,
  // where COUNT over a column would skip the Nulls.
  TzvAggFixture star(AG::agCount, FT::zvtInt32, false, true);
  EXPECT_EQ(star.Group({TzvVariant::Null(), TzvVariant::Null(), TzvVariant()}), TzvVariant(int64_t(3)));
  EXPECT_EQ(star.Agg->ToString(), u" COUNT(*)");
  EXPECT_EQ(star.Agg->GetTitle(true), u"COUNT()");
  EXPECT_EQ(star.Agg->GetType(nullptr), FT::zvtInt64);
  // Outside a grouping pass the value is the integer 0.
  TzvAggFixture idle(AG::agSum, FT::zvtInt32);
  TzvVariant v;
  // No counter has been created for this aggregate. The answer is Int32 0, unlike the Null that
  // SUM gives once a pass has run over an empty group.
  idle.Agg->GetAggregateValue(v);
  EXPECT_EQ(v, TzvVariant(int32_t(0)));
}

// A pass run again and again (a correlated subquery's aggregate row) restarts the accumulator instead of making a
// new one: each pass sees only its own values, also after a larger pass and an empty one, with or without DISTINCT;
// a source whose type changed (a new binding) gets a new accumulator of the kind its type asks for.
TEST(SqlAggregate, RestartedPassesKeepNoValues) {
  struct Row {
    AG Function;
    FT Type;
    bool Distinct;
  };
  // The order is chosen to expose leftovers. SUM should give 21, Null, 3 and 13, and SUM DISTINCT
  // 13, Null, 3 and 11; a value carried over from the first pass would show in the later ones.
  const std::vector<std::vector<TzvVariant>> passes{zvaInts({4, 8, 8, 1}), {}, zvaInts({3}), zvaInts({2, 2, 9})};
  for (const Row& row : std::vector<Row>{{AG::agCount, FT::zvtInt32, false},
                                         {AG::agCount, FT::zvtInt32, true},
                                         {AG::agSum, FT::zvtInt32, false},
                                         {AG::agSum, FT::zvtInt32, true},
                                         {AG::agAvg, FT::zvtDouble, false},
                                         {AG::agMin, FT::zvtInt32, false},
                                         {AG::agMax, FT::zvtInt32, true},
                                         {AG::agMed, FT::zvtInt32, false},
                                         {AG::agSTD, FT::zvtDouble, false},
                                         {AG::agWinsorizedMean, FT::zvtDouble, false}}) {
    const std::string name = zvStringToUtf8(zvSqlAggFunctionName(row.Function)) + (row.Distinct ? " DISTINCT" : "");
    TzvAggFixture restarted(row.Function, row.Type, row.Distinct);
    TAggCounter* first = nullptr;
    for (const std::vector<TzvVariant>& values : passes) {
      // RestartCounter takes the place of the CreateCounter and ResetCounters pair used by Group:
      // it makes the counter on the first pass and restarts it afterwards. EndPass closes each
      // pass.
      restarted.Agg->RestartCounter(restarted.Agg->Argument(), nullptr);
      if (first == nullptr) first = restarted.Agg->Counter();
      // Kept from pass to pass, except where EndPass freed a distinct-value set with it.
      if (!row.Distinct || row.Function == AG::agMax) {
        EXPECT_EQ(restarted.Agg->Counter(), first) << name;
      }
      for (const TzvVariant& v : values) {
        restarted.Column->Value = v;
        restarted.Agg->Update(nullptr);
      }
      TzvVariant value;
      // The value has to be read before EndPass, which may free the counter together with its set
      // of distinct values.
      restarted.Agg->GetAggregateValue(value);
      restarted.Agg->EndPass();
      // A new fixture that has seen no other pass supplies the expected value, so the restarted
      // counter is held to the result of the create-and-reset path.
      TzvAggFixture fresh(row.Function, row.Type, row.Distinct);
      EXPECT_EQ(value, fresh.Group(values)) << name << " over " << values.size() << " values";
    }
  }
  // The source became a DECIMAL: the next restart makes the exact accumulator, whose median stays a DECIMAL.
  TzvAggFixture med(AG::agMed, FT::zvtDouble);
  med.Agg->RestartCounter(med.Agg->Argument(), nullptr);
  med.Agg->EndPass();
  // The type changes between two passes. Unbind then makes the argument bind again, so that the
  // next RestartCounter meets FmtBCD instead of the double it was first bound with.
  med.Column->ColType = FT::zvtFmtBCD;
  med.Agg->Argument()->Unbind();
  med.Agg->RestartCounter(med.Agg->Argument(), nullptr);
  for (const char* text : {"0.1", "0.2", "0.3"}) {
    med.Column->Value = zvaBcd(text);
    med.Agg->Update(nullptr);
  }
  TzvVariant exact;
  med.Agg->GetAggregateValue(exact);
  // The variant type is checked as well as the value, because a median from the double accumulator
  // could be close to 0.2 without being an exact decimal.
  EXPECT_EQ(exact.VarType(), zvVarFmtBcd);
  EXPECT_EQ(exact, zvaBcd("0.2"));
  med.Agg->EndPass();
}

// Accumulators that keep values count them against the statement's memory cap: past it the group ends with the
// out-of-memory SQL error instead of taking RAM without bound, what was taken stays readable, and the next group
// (ResetCounters) and the end of the pass (DeleteCounter) give everything back.
TEST(SqlAggregate, StoredValuesCountAgainstTheStatementMemoryCap) {
  // Each text is this block plus its row number, so the DISTINCT rows cannot collapse the values
  // into one and have to store them all.
  const TzvString longText(1000, u'x');
  const auto number = [](int32_t i) { return TzvVariant(i); };
  const auto text = [&](int32_t i) { return TzvVariant(longText + zvUtf8ToString(std::to_string(i))); };
  const auto real = [](int32_t i) { return TzvVariant(i * 0.5); };
  const TzvVariant bcd = zvaBcd("12.25");
  struct Row {
    const char* Name;
    AG Function;
    FT Type;
    bool Distinct;
    // Makes the value of the row with the given number. The exact MED and STD rows ignore the
    // number and repeat one decimal, as they store duplicates too.
    std::function<TzvVariant(int32_t)> Value;
  };
  const std::vector<Row> rows = {
      {"COUNT DISTINCT", AG::agCount, FT::zvtInt32, true, number},
      {"COUNT DISTINCT texts", AG::agCount, FT::zvtWideString, true, text},
      {"SUM DISTINCT", AG::agSum, FT::zvtInt32, true, number},
      {"LIST", AG::agList, FT::zvtWideString, false, text},
      {"LIST DISTINCT", AG::agList, FT::zvtWideString, true, text},
      {"MED", AG::agMed, FT::zvtDouble, false, real},
      {"MED exact", AG::agMed, FT::zvtFmtBCD, false, [&](int32_t) { return bcd; }},
      {"STD", AG::agSTD, FT::zvtDouble, false, real},
      {"STD exact", AG::agSTD, FT::zvtFmtBCD, false, [&](int32_t) { return bcd; }},
      {"WINSORIZED_MEAN", AG::agWinsorizedMean, FT::zvtDouble, false, real},
  };
  // One MiB is small enough to fill quickly and large enough for some rows to succeed: at two
  // bytes a character, a text of 1000 characters takes about 2000 bytes, so roughly 500 of them
  // reach the cap.
  constexpr uint64_t cLimit = 1024 * 1024;
  for (const Row& row : rows) {
    TzvAggFixture fx(row.Function, row.Type, row.Distinct);
    TzvSqlMemoryBudget budget(cLimit);
    // The scope has to be open before CreateCounter so that what the counter stores is charged to
    // this budget. Both are declared after fx and so are destroyed before it, which is why the
    // counter is deleted explicitly at the end of the loop body.
    TzvSqlMemoryBudgetScope scope(budget);
    fx.Agg->CreateCounter(fx.Agg->Argument(), nullptr);
    fx.Agg->ResetCounters();
    TzvResult code = 0;
    int32_t fed = 0;
    try {
      // The upper bound ends the loop should the cap not take effect; code then stays 0 and the
      // check below fails. When Update throws, the increment is skipped, so fed is the number of
      // rows that were accepted.
      for (; fed < 1000000; ++fed) {
        fx.Column->Value = row.Value(fed);
        fx.Agg->Update(nullptr);
      }
    } catch (const EzvBaseException& e) {
      code = e.ErrorCode();
    }
    EXPECT_EQ(code, zvrcInsufficientMemory) << row.Name;
    // More than 100 accepted rows show that the error came from accumulated values and not from
    // the first allocation.
    EXPECT_GT(fed, 100) << row.Name;
    // The charge that was refused must not remain in the total, so the use stays within the limit
    // even after the error.
    EXPECT_LE(budget.Used(), cLimit) << row.Name;
    TzvVariant partial;
    fx.Agg->GetAggregateValue(partial);
    EXPECT_FALSE(partial.IsNull()) << row.Name;
    fx.Agg->ResetCounters();
    EXPECT_EQ(budget.Used(), 0u) << row.Name;
    // A group within the cap gives its result; the end of the pass leaves nothing charged.
    EXPECT_FALSE(fx.Group({row.Value(1), row.Value(2)}).IsNull()) << row.Name;
    // Deletes the counter while the budget still exists, so its charges go back to a live object
    // and the total can be checked.
    fx.Agg->DeleteCounter();
    EXPECT_EQ(budget.Used(), 0u) << row.Name;
  }
}

TEST(SqlAggregate, TypesErrorsPrintingAndStreams) {
  struct Row {
    AG Function;
    FT Argument;
    FT Result;
  };
  // SUM widens Int32 to Int64 and Single to Double. AVG, MIN and MAX keep the argument's type, MED
  // of a date is a Double, and COUNT is Int64 even over text.
  for (const Row& row : std::vector<Row>{{AG::agSum, FT::zvtInt32, FT::zvtInt64},
                                         {AG::agAvg, FT::zvtInt16, FT::zvtInt16},
                                         {AG::agSum, FT::zvtSingle, FT::zvtDouble},
                                         {AG::agMin, FT::zvtSingle, FT::zvtSingle},
                                         {AG::agAvg, FT::zvtCurrency, FT::zvtCurrency},
                                         {AG::agMed, FT::zvtDate, FT::zvtDouble},
                                         {AG::agMax, FT::zvtDate, FT::zvtDate},
                                         {AG::agList, FT::zvtChar, FT::zvtNullString},
                                         {AG::agCount, FT::zvtWideString, FT::zvtInt64}}) {
    TzvAggFixture fx(row.Function, row.Argument);
    EXPECT_EQ(fx.Agg->GetType(nullptr), row.Result) << zvStringToUtf8(zvSqlAggFunctionName(row.Function));
  }
  // GetType checks the argument and raises for an integer one, whereas GetSize answers a fixed
  // 4096 for the same aggregate without that check.
  TzvAggFixture list(AG::agList, FT::zvtInt32);
  EXPECT_EQ(zvSqlRaised([&] { list.Agg->GetType(nullptr); }),
            u"EzvSqlException: The LIST aggregate function expects an argument of character type");
  EXPECT_EQ(list.Agg->GetSize(nullptr), 4096);

  // DISTINCT has to compare values, which is refused for a BLOB. The error comes before a counter
  // is stored, so Counter stays null and there is nothing to delete.
  TzvAggFixture blob(AG::agCount, FT::zvtBlob, true);
  EXPECT_EQ(zvSqlRaised([&] { blob.Agg->CreateCounter(blob.Agg->Argument(), nullptr); }),
            u"EzvInternalSQLException: Error in statement: The expression \"C\" has a data type (BINARY LARGE "
            u"OBJECT), which is not supported in DISTINCT operations");
  EXPECT_EQ(blob.Agg->Counter(), nullptr);

  // This aggregate serves the rest of the test: printing, type checks, streams and the factor at
  // the end. ToString puts spaces before the name and after the bracket, while GetTitle leaves
  // them out.
  TzvAggFixture sum(AG::agSum, FT::zvtInt32, true);
  EXPECT_EQ(sum.Agg->ToString(), u" SUM( DISTINCT C)");
  EXPECT_EQ(sum.Agg->GetTitle(false), u"SUM(DISTINCT C)");
  EXPECT_TRUE(sum.Agg->ValidType(FT::zvtFmtBCD));
  EXPECT_FALSE(sum.Agg->ValidType(FT::zvtDate));
  EXPECT_EQ(zvSqlRaised([&] { sum.Agg->MatchType(nullptr, FT::zvtInt8); }), u"");
  EXPECT_NE(zvSqlRaised([&] { sum.Agg->MatchType(nullptr, FT::zvtWideString); }), u"");

  // Stream: function, DISTINCT, argument flag, argument.
  const TzvBytes bytes = zvSqlWriteBytes(*sum.Agg);
  // The envelope before a node's own fields: a marker byte, a four-byte number, the length of the
  // class name, and the 15 letters of TzvSqlAggregate. The fields therefore begin at offset 21.
  const size_t head = 1 + 4 + 1 + 15;
  ASSERT_GT(bytes.size(), head + 6);
  // SUM is written as a four-byte little-endian 3, followed by 1 for DISTINCT and 1 for an
  // argument that follows.
  EXPECT_EQ(TzvBytes(bytes.begin() + head, bytes.begin() + head + 6), (TzvBytes{3, 0, 0, 0, 1, 1}));
  const TzvBytes rootBytes = zvSqlWriteBytes(*sum.Root);
  auto* back = static_cast<TzvSqlTestStatement*>(zvSqlReadBytes(rootBytes));
  EXPECT_TRUE(back->Equals(sum.Root));
  EXPECT_EQ(zvSqlWriteBytes(*back), rootBytes);
  // The copy differs from the original in DISTINCT alone, so the failed comparison shows that
  // Equals takes that flag into account.
  auto* differs = static_cast<TzvSqlAggregate*>(back->Child);
  differs->SetDistinct(false);
  EXPECT_FALSE(differs->Equals(sum.Agg));
  back->Free();
  TzvAggFixture star(AG::agCount, FT::zvtInt32, false, true);
  const TzvBytes starBytes = zvSqlWriteBytes(*star.Agg);
  // The comparison runs to the end of the stream: COUNT as 0, no DISTINCT, no argument, and
  // nothing after the flag.
  EXPECT_EQ(TzvBytes(starBytes.begin() + head, starBytes.end()), (TzvBytes{0, 0, 0, 0, 0, 0}));
  TzvBytes badFunction = zvSqlWriteBytes(*star.Root);
  // The start of the aggregate's envelope, ending in its name length of 15. Finding it within the
  // statement's stream and going head bytes further reaches the low byte of the function; 11 is a
  // number the reader refuses.
  const TzvBytes functionAt = {0xFF, 1, 0, 0, 0, 15};
  badFunction[std::search(badFunction.begin(), badFunction.end(), functionAt.begin(), functionAt.end()) -
              badFunction.begin() + head] = 11;
  EXPECT_NE(zvSqlRaised([&] { zvSqlReadBytes(badFunction)->Free(); }).find(u"Invalid node stream"), TzvString::npos);

  // The aggregate factor forwards and refuses a sign over text.
  auto* fac = new TzvSqlFacAgg(sum.Root);
  // The original still belongs to Root, so the factor gets a clone with the factor as its parent.
  // Each tree then frees its own aggregate.
  auto* agg = static_cast<TzvSqlAggregate*>(sum.Agg->Clone(fac));
  fac->SetAggregate(agg);
  EXPECT_TRUE(fac->IsAggregate(true));
  EXPECT_EQ(fac->GetTitle(false), u"SUM(DISTINCT C)");
  EXPECT_EQ(fac->GetType(nullptr), FT::zvtInt64);
  agg->CreateCounter(agg->Argument(), nullptr);
  agg->ResetCounters();
  TzvVariant value;
  fac->GetValue(nullptr, value);
  EXPECT_TRUE(value.IsNull());
  fac->Unbind();
  // The factor takes the aggregate's place under Root. The old child is freed first and the
  // fixture's pointer cleared, since it would dangle; from here on the destructor frees the factor
  // through Root.
  zvFreeAndNil(sum.Root->Child);
  sum.Agg = nullptr;
  sum.Root->Child = fac;
  const TzvBytes facBytes = zvSqlWriteBytes(*sum.Root);
  TzvSqlNode* facBack = zvSqlReadBytes(facBytes);
  EXPECT_TRUE(facBack->Equals(sum.Root));
  facBack->Free();
}

// ---------------------------------------------------------------------------------------------------------------
// IN value lists

struct TzvInFixture {
  // Builds the list from plain values. A text becomes a test literal that counts its evaluations,
  // a Null becomes a Null literal, and everything else goes through AsInt64 into an integer
  // literal, so other elements should be whole numbers.
  explicit TzvInFixture(const std::vector<TzvVariant>& aElements, bool aNegated = false)
      : Root(new TzvSqlTestStatement(nullptr)), In(new TzvSqlInSimple(Root)) {
    Root->Child = In;
    In->SetNegated(aNegated);
    auto* list = new TzvSqlSimpleExpressionList(In);
    for (const TzvVariant& v : aElements) {
      auto* expr = new TzvSqlSimpleExpression(list);
      auto* term = new TzvSqlTerm(expr);
      expr->AddTerm(term);
      if (v.IsText()) {
        term->AddFactor(zvTestLit(term, v, FT::zvtWideString));
        list->Add(expr);
        continue;
      }
      auto* fac = new TzvSqlFacLit(term);
      TzvSqlLiteral* lit;
      if (v.IsNull())
        lit = new TzvSqlNullLiteral(fac);
      else {
        auto* integer = new TzvSqlIntegerLiteral(fac);
        integer->FValue = v.AsInt64();
        lit = integer;
      }
      fac->SetLiteral(lit);
      term->AddFactor(fac);
      list->Add(expr);
    }
    In->SetSimpleExpList(list);
  }
  ~TzvInFixture() { Root->Free(); }
  TzvInFixture(const TzvInFixture&) = delete;
  TzvInFixture& operator=(const TzvInFixture&) = delete;

  TzvSqlTestStatement* Root;
  TzvSqlInSimple* In;
};

// AsBoolean answers plain true or false, and a Null in the list matches nothing. So 3 NOT IN (1,
// NULL) is true here, where the three-valued logic of standard SQL would give UNKNOWN.
TEST(SqlInList, MembershipWithNullsAndPadding) {
  const TzvVariant null = TzvVariant::Null();
  struct Row {
    const char* Name;
    std::vector<TzvVariant> Elements;
    // Pad makes trailing spaces insignificant: 'ab' then matches 'ab  ', and without it the two
    // differ.
    bool Negated, Pad;
    TzvVariant Tested;
    bool Expected;
  };
  const std::vector<Row> rows = {
      {"2 IN (1, NULL, 2)",
       {TzvVariant(int32_t(1)), null, TzvVariant(int32_t(2))},
       false,
       false,
       TzvVariant(int32_t(2)),
       true},
      {"3 IN (1, NULL)", {TzvVariant(int32_t(1)), null}, false, false, TzvVariant(int32_t(3)), false},
      {"3 NOT IN (1, NULL)", {TzvVariant(int32_t(1)), null}, true, false, TzvVariant(int32_t(3)), true},
      {"1 NOT IN (1, NULL)", {TzvVariant(int32_t(1)), null}, true, false, TzvVariant(int32_t(1)), false},
      {"2.0 IN (1, 2)", {TzvVariant(int32_t(1)), TzvVariant(int32_t(2))}, false, false, TzvVariant(2.0), true},
      {"'ab' IN ('ab  ', 'x') padded", {TzvVariant(u"ab  "), TzvVariant(u"x")}, false, true, TzvVariant(u"ab"), true},
      {"'ab' IN ('ab  ', 'x')", {TzvVariant(u"ab  "), TzvVariant(u"x")}, false, false, TzvVariant(u"ab"), false},
  };
  for (const Row& row : rows) {
    TzvInFixture fx(row.Elements, row.Negated);
    // The second pass meets a list that the first one has already evaluated, and the answer must
    // not change.
    for (int pass = 0; pass < 2; ++pass)
      EXPECT_EQ(fx.In->AsBoolean(nullptr, row.Tested, row.Pad), row.Expected) << row.Name;
  }

  // A list of constants is evaluated once; a list with a column on every test.
  TzvInFixture constants({TzvVariant(u"a"), TzvVariant(u"b")});
  // The cast holds because the fixture builds text elements as test literals. The count must stay
  // at 1 over three tests, one of which finds no match.
  auto* first = static_cast<TzvSqlTestFacLit*>(constants.In->SimpleExpList()->GetExpr(0)->SingleFactor());
  for (const char16_t* tested : {u"b", u"c", u"a"})
    constants.In->AsBoolean(nullptr, TzvVariant(tested), false);
  EXPECT_EQ(first->Evaluations, 1);
  // After Unbind the list has to be usable again without being rebuilt by the caller.
  constants.In->Unbind();
  EXPECT_TRUE(constants.In->AsBoolean(nullptr, TzvVariant(u"a"), false));
  // A literal 'a' and a column share this list, the column being added after construction. One
  // element that varies is enough to rule out keeping the evaluated values.
  TzvInFixture withColumn({TzvVariant(u"a")});
  auto* expr = new TzvSqlSimpleExpression(withColumn.In->SimpleExpList());
  auto* term = new TzvSqlTerm(expr);
  expr->AddTerm(term);
  auto* column = zvTestCol(term, u"C", FT::zvtWideString, TzvVariant(u"x"));
  term->AddFactor(column);
  withColumn.In->SimpleExpList()->Add(expr);
  EXPECT_TRUE(withColumn.In->AsBoolean(nullptr, TzvVariant(u"x"), false));
  // The column now yields y, so x must stop matching and y must start to. Values remembered from
  // the previous test would give the opposite answers.
  column->Value = TzvVariant(u"y");
  EXPECT_FALSE(withColumn.In->AsBoolean(nullptr, TzvVariant(u"x"), false));
  EXPECT_TRUE(withColumn.In->AsBoolean(nullptr, TzvVariant(u"y"), false));
}

TEST(SqlInList, OptimiserQuestionsPrintingAndStreams) {
  for (bool negated : {false, true}) {
    TzvInFixture fx({TzvVariant(int32_t(1)), TzvVariant::Null()}, negated);
    // The three variables start with values other than those expected, so the checks show that
    // IsRelationTo writes them. For NOT IN it returns false and clears the argument, yet still
    // sets the operator to roInList.
    TzvSqlRelOp op = TzvSqlRelOp::roEQ;
    TzvSqlNode* argument = fx.Root;
    bool sameCase = true;
    EXPECT_EQ(fx.In->IsRelationTo(nullptr, op, argument, sameCase), !negated);
    EXPECT_EQ(op, TzvSqlRelOp::roInList);
    EXPECT_EQ(argument, negated ? nullptr : static_cast<TzvSqlNode*>(fx.In->SimpleExpList()));
    EXPECT_FALSE(sameCase);
    EXPECT_FALSE(fx.In->RequiresTableScan());
    EXPECT_TRUE(fx.In->IsValidFilterStatement());
    EXPECT_FALSE(fx.In->IsCorrelatedSubquery(nullptr));
    EXPECT_EQ(fx.In->HasStaticValue(nullptr), TzvSqlHasStaticValue::hsvYes);
    // The type comes from the integer 1; the Null beside it does not change it.
    EXPECT_EQ(fx.In->GetElementType(nullptr), FT::zvtInt32);
    EXPECT_EQ(fx.In->ToString(), negated ? u" NOT IN ( 1, NULL)" : u" IN ( 1, NULL)");
    // Stream: FNegated, then the list.
    const TzvBytes bytes = zvSqlWriteBytes(*fx.In);
    // The same envelope as for the aggregate, with the 14 letters of TzvSqlInSimple as the name,
    // so the negation flag is at offset 20.
    const size_t head = 1 + 4 + 1 + 14;
    ASSERT_GT(bytes.size(), head + 1);
    EXPECT_EQ(bytes[head], negated ? 1 : 0);
    const TzvBytes rootBytes = zvSqlWriteBytes(*fx.Root);
    auto* back = static_cast<TzvSqlTestStatement*>(zvSqlReadBytes(rootBytes));
    EXPECT_TRUE(back->Equals(fx.Root));
    EXPECT_EQ(zvSqlWriteBytes(*back), rootBytes);
    // Only the negation is flipped in the copy, so the comparison fails because of that flag and
    // not because of the list.
    static_cast<TzvSqlInSimple*>(back->Child)->SetNegated(!negated);
    EXPECT_FALSE(back->Child->Equals(fx.In));
    back->Free();
  }
}

} // namespace
