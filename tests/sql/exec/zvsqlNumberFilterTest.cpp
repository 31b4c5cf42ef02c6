// A stored number compared with a parameter is decided from the record's bytes, the parameter's value read once per
// execution. The same condition written over an expression of the column (col + 0) is evaluated the general way:
// for every column type, operator and parameter kind (32- and 64-bit integers, reals, NULL) both give the same rows,
// execution after execution of one prepared statement whose parameters change kind and value, alone and inside AND,
// OR and NOT, and in two sessions that run the same text alternately. The first test runs about 800 executions
// (about 18 s under the sanitizers on a loaded machine).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "zvsqlEngineFixture.h"
#include "zvsdCursor.h"
#include "zvsqlPreparedRows.h"
#include "zvsrRequestDeadline.h"

namespace {

// One parameter value: a 32-bit or 64-bit integer, a real, or NULL.
struct TzvFilterParam {
  TzvFieldType Type;
  int64_t Int = 0;
  double Real = 0;
  bool Null = false;
};
TzvFilterParam zvI32(int32_t aValue) { return {TzvFieldType::zvtInt32, aValue, 0}; }
TzvFilterParam zvI64(int64_t aValue) { return {TzvFieldType::zvtInt64, aValue, 0}; }
TzvFilterParam zvReal(double aValue) { return {TzvFieldType::zvtDouble, 0, aValue}; }
TzvFilterParam zvNull() { return {TzvFieldType::zvtInt32, 0, 0, true}; }

std::string zvParamText(const std::vector<TzvFilterParam>& aParams) {
  std::string text;
  for (const TzvFilterParam& p : aParams) {
    if (!text.empty()) text += ", ";
    if (p.Null)
      text += "NULL";
    else if (p.Type == TzvFieldType::zvtDouble)
      text += std::to_string(p.Real) + "r";
    else if (p.Type == TzvFieldType::zvtInt64)
      text += std::to_string(p.Int) + "L";
    else
      text += std::to_string(p.Int);
  }
  return text;
}

TzvSqlParamList zvFilterParams(const std::vector<TzvFilterParam>& aParams) {
  TzvSqlParamList list;
  for (const TzvFilterParam& v : aParams) {
    TzvSqlParamDesc p;
    p.piParamType = TzvParamType::zvptInput;
    p.piDataType = v.Type;
    if (v.Null) {
      // No data: the parameter is NULL.
    } else if (v.Type == TzvFieldType::zvtInt32) {
      const int32_t i = static_cast<int32_t>(v.Int);
      p.piData.assign(4, 0);
      std::memcpy(p.piData.data(), &i, 4);
    } else if (v.Type == TzvFieldType::zvtInt64) {
      p.piData.assign(8, 0);
      std::memcpy(p.piData.data(), &v.Int, 8);
    } else {
      p.piData.assign(8, 0);
      std::memcpy(p.piData.data(), &v.Real, 8);
    }
    list.push_back(p);
  }
  return list;
}

// One prepared statement run with filter parameters.
class TzvFilterClient : public TzvSqlPreparedClient {
public:
  using TzvSqlPreparedClient::TzvSqlPreparedClient;
  std::string Exec(const std::vector<TzvFilterParam>& aParams) {
    return TzvSqlPreparedClient::Exec(zvFilterParams(aParams));
  }
};

// The rows: every column type, NULLs, the types' limits, a real that equals 0.3 only within the tolerance, a value
// far beyond every integer, and negative zero.
class SqlNumberFilterTest : public SqlEngineFixture {
public:
  void SetUp() override {
    SqlEngineFixture::SetUp();
    zvSetTimeout(0, true);
    Exec(Db, u"CREATE TABLE nf (id INTEGER, i INTEGER, s SMALLINT, b BIGINT, d DOUBLE PRECISION)");
    Exec(Db, u"INSERT INTO nf VALUES (1, 1, -2, 9223372036854775807, CAST(0.1 AS DOUBLE PRECISION) + "
             u"CAST(0.2 AS DOUBLE PRECISION)), (2, 2, 0, -9223372036854775807, 2.5), (3, NULL, NULL, NULL, NULL), "
             u"(4, 3, 7, 5, -1.0), (5, -4, 32767, 0, 1e300), (6, 2147483647, -32768, 2, 2.0), "
             u"(7, -2147483647, 1, -1, CAST(-0.0 AS DOUBLE PRECISION)), (8, 0, NULL, 3, 0.3)");
  }

  // The parameter values each single comparison is executed with, in this order on one prepared statement: the
  // kind changes from execution to execution, NULL in between.
  static std::vector<TzvFilterParam> SingleValues() {
    return {zvI32(2),     zvReal(2.0),  zvReal(2.5),  zvNull(), zvI32(-4), zvReal(0.3),
            zvI64(INT64_MAX), zvI64(-9223372036854775807), zvReal(1e300), zvReal(-0.5), zvI32(32767), zvNull(),
            zvI32(0),     zvReal(-0.0), zvI64(5),     zvReal(9.3e18), zvI32(2)};
  }
};

} // namespace

// col <op> ? against col + 0 <op> ? for the four number types and the six operators, each prepared once and executed
// with every value of SingleValues.
TEST_F(SqlNumberFilterTest, EveryComparisonWithAParameterAgreesWithTheGeneralWay) {
  const char* const columns[] = {"i", "s", "b", "d"};
  const char* const operators[] = {"=", "<>", "<", "<=", ">", ">="};
  for (const char* column : columns)
    for (const char* op : operators) {
      const std::string where = std::string(column) + " " + op + " ?";
      const std::string general = std::string(column) + " + 0 " + op + " ?";
      TzvFilterClient fast(Db, zvUtf8ToString("SELECT id FROM nf WHERE " + where + " ORDER BY id"));
      TzvFilterClient slow(Db, zvUtf8ToString("SELECT id FROM nf WHERE " + general + " ORDER BY id"));
      for (const TzvFilterParam& value : SingleValues()) {
        SCOPED_TRACE(where + " with " + zvParamText({value}));
        EXPECT_EQ(fast.Exec({value}), slow.Exec({value}));
      }
    }
}

// A few fixed outcomes, so that both ways agreeing on a wrong answer would show too.
TEST_F(SqlNumberFilterTest, KnownRowsOfParameterComparisons) {
  const struct {
    const char* Where;
    std::vector<TzvFilterParam> Params;
    const char* Rows;
  } cases[] = {
      {"i > ?", {zvI32(1)}, "code 0: 2 4 6"},
      {"i > ?", {zvReal(1.5)}, "code 0: 2 4 6"},
      {"i > ?", {zvNull()}, "code 0:"},
      {"i >= ?", {zvI64(2147483647)}, "code 0: 6"},
      {"d = ?", {zvReal(0.3)}, "code 0: 1 8"},
      {"d <> ?", {zvReal(0.3)}, "code 0: 2 4 5 6 7"},
      {"d < ?", {zvI32(0)}, "code 0: 4"},
      {"d = ?", {zvI32(0)}, "code 0: 7"},
      {"b > ?", {zvI64(9223372036854775806)}, "code 0: 1"},
      {"b >= ?", {zvReal(9.2e18)}, "code 0: 1"},
      {"s < ?", {zvReal(0.5)}, "code 0: 1 2 6"},
      {"NOT (i > ?)", {zvI32(1)}, "code 0: 1 5 7 8"},
      {"i > ? AND d < ?", {zvI32(0), zvReal(2.5)}, "code 0: 1 4 6"},
      {"i > ? AND d < ?", {zvI32(0), zvNull()}, "code 0:"},
      {"i > ? OR d < ?", {zvNull(), zvI32(0)}, "code 0: 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Where) + " with " + zvParamText(c.Params));
    TzvFilterClient fast(Db, zvUtf8ToString(std::string("SELECT id FROM nf WHERE ") + c.Where + " ORDER BY id"));
    EXPECT_EQ(fast.Exec(c.Params), c.Rows);
  }
}

// Conditions of several comparisons (AND, OR, NOT; NULL making a factor UNKNOWN) give the rows of their general
// twins for every pair of values, executed one after the other on one statement.
TEST_F(SqlNumberFilterTest, ConjunctionsAndNegationsAgreeWithTheGeneralWay) {
  const struct {
    const char* Fast;
    const char* General;
  } conditions[] = {
      {"i > ? AND d < ?", "i + 0 > ? AND d + 0 < ?"},
      {"NOT (b >= ?) OR s = ?", "NOT (b + 0 >= ?) OR s + 0 = ?"},
      {"d <> ? AND NOT (i <= ?)", "d + 0 <> ? AND NOT (i + 0 <= ?)"},
      {"s >= ? AND s <= ? AND i < 100", "s + 0 >= ? AND s + 0 <= ? AND i + 0 < 100"},
  };
  const std::vector<std::vector<TzvFilterParam>> pairs = {
      {zvI32(1), zvReal(3.0)},  {zvNull(), zvReal(3.0)}, {zvI32(1), zvNull()},    {zvReal(2.5), zvReal(1e300)},
      {zvI32(-4), zvReal(0.3)}, {zvI64(5), zvI32(7)},    {zvReal(-0.0), zvI32(0)}, {zvNull(), zvNull()},
      {zvI32(-32768), zvI32(32767)}};
  for (const auto& c : conditions) {
    TzvFilterClient fast(Db, zvUtf8ToString(std::string("SELECT id FROM nf WHERE ") + c.Fast + " ORDER BY id"));
    TzvFilterClient slow(Db, zvUtf8ToString(std::string("SELECT id FROM nf WHERE ") + c.General + " ORDER BY id"));
    for (const std::vector<TzvFilterParam>& params : pairs) {
      SCOPED_TRACE(std::string(c.Fast) + " with " + zvParamText(params));
      EXPECT_EQ(fast.Exec(params), slow.Exec(params));
    }
  }
}

// Two sessions prepare the same text and run it alternately with different values: each execution answers its own
// parameters, never the other session's or its own previous ones.
TEST_F(SqlNumberFilterTest, TwoSessionsRunningTheSameTextAlternatelyEachSeeTheirOwnParameters) {
  TzvServerDatabase* other = OpenDb(NewSession());
  const TzvString text = u"SELECT COUNT(*) FROM nf WHERE i > ? AND d <= ?";
  TzvFilterClient mine(Db, text);
  TzvFilterClient theirs(other, text);
  TzvFilterClient general(Db, u"SELECT COUNT(*) FROM nf WHERE i + 0 > ? AND d + 0 <= ?");
  const std::vector<std::vector<TzvFilterParam>> values = {
      {zvI32(0), zvReal(2.5)}, {zvI32(-5), zvReal(1e300)}, {zvNull(), zvReal(1.0)}, {zvI32(1), zvI32(2)},
      {zvReal(-1e9), zvReal(0.3)}, {zvI32(3), zvNull()}};
  for (size_t round = 0; round < 3 * values.size(); ++round) {
    const std::vector<TzvFilterParam>& a = values[round % values.size()];
    const std::vector<TzvFilterParam>& b = values[(round + 1) % values.size()];
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string mineRows = mine.Exec(a);
    const std::string theirRows = theirs.Exec(b);
    EXPECT_EQ(mineRows, general.Exec(a));
    EXPECT_EQ(theirRows, general.Exec(b));
  }
}

// SUM and AVG over a stored number column read it from the record; over col + 0 they take the general way. Both
// agree for every number type with NULLs and the limits, over a filtered scan, per group, per run of a correlated
// subquery, and next to DISTINCT (which keeps the general way).
TEST_F(SqlNumberFilterTest, SumAndAvgOverAStoredNumberAgreeWithTheGeneralWay) {
  const auto rows = [&](const std::string& aSql) {
    const TzvSqlLogicOutcome outcome = zvRunAsClient(Db, zvUtf8ToString(aSql));
    // An error's text names the aggregate as written (SUM(b), SUM(EXPR)): the code is compared.
    std::string text = "code " + std::to_string(outcome.Code) + " :";
    for (const std::vector<TzvVariant>& row : outcome.Rows)
      for (const TzvVariant& v : row) text += " " + (v.IsNull() ? std::string("NULL") : zvStringToUtf8(v.ToString()));
    return text;
  };
  const char* const shapes[] = {
      "SELECT SUM(%), AVG(%), COUNT(%) FROM nf",
      "SELECT SUM(%), AVG(%) FROM nf WHERE id > 3",
      "SELECT SUM(%), AVG(%) FROM nf WHERE id = 3",
      "SELECT s, SUM(%), AVG(%) FROM nf GROUP BY s ORDER BY s",
      "SELECT i, SUM(%), AVG(%) FROM nf WHERE id > 1 GROUP BY i ORDER BY i",
      "SELECT n.id, (SELECT SUM(%) FROM nf o WHERE o.id <= n.id) FROM nf n ORDER BY n.id",
      "SELECT n.id, (SELECT AVG(%) FROM nf o WHERE o.id >= n.id) FROM nf n ORDER BY n.id",
      "SELECT SUM(DISTINCT %), SUM(%) FROM nf",
  };
  for (const char* column : {"i", "s", "b", "d"})
    for (const char* shape : shapes) {
      std::string fast = shape, general = shape;
      for (size_t at; (at = fast.find('%')) != std::string::npos;) fast.replace(at, 1, column);
      for (size_t at; (at = general.find('%')) != std::string::npos;)
        general.replace(at, 1, std::string("(") + column + " + 0)");
      SCOPED_TRACE(fast);
      const std::string result = rows(fast);
      // The BIGINT limits overflow the result type of a sum over row 1 (9223372036854775807): both ways refuse it.
      if (std::string(column) != "b") {
        EXPECT_EQ(result.rfind("code 0 :", 0), 0u) << result;
      }
      EXPECT_EQ(result, rows(general));
    }
  // A few sums known beforehand: 1 + 2 + 3 - 4 + 2147483647 - 2147483647 + 0 over i; two reals.
  EXPECT_EQ(rows("SELECT SUM(i), COUNT(i) FROM nf"), "code 0 : 2 7");
  EXPECT_EQ(rows("SELECT SUM(d) FROM nf WHERE id = 4 OR id = 6"), "code 0 : 1");
  EXPECT_EQ(rows("SELECT SUM(i), AVG(d) FROM nf WHERE id = 3"), "code 0 : NULL NULL");
}
