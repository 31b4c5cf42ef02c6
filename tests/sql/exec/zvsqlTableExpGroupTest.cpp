// GROUP BY, aggregate queries without GROUP BY and index key iteration, run from SQL text on a server engine's
// database: the rows, the plan log, the records read, the errors, the sort codes and cancellation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "zvsdCursor.h"
#include "zvsdIndexDescriptor.h"
#include "zvsdKeyDescriptor.h"
#include "zvsqlBlock.h"
#include "zvsqlContext.h"
#include "zvsqlEngine.h"
#include "zvsqlLogList.h"
#include "zvsqlMemoryBudget.h"
#include "zvsqlStatementFixture.h"
#include "zvsqlTableExpTestTrees.h"
#include "zvsrRequestDeadline.h"
#include "zvsrTestFilters.h"

namespace {

using Strings = std::vector<std::string>;
using Value = std::optional<int32_t>;

// The statement fixture's engine; the SQL text is compiled by the parser and run on a proxy of the database.
class SqlGroupTest : public SqlStatementFixture {
public:
  void SetUp() override {
    SqlStatementFixture::SetUp();
    Proxy = NewProxy();
    zvSetTimeout(0, true);
    *zvGetFailedFlag() = false;
  }
  void TearDown() override {
    TzvSqlSELECT::GroupSortSeam() = nullptr;
    *zvGetFailedFlag() = false;
    SqlStatementFixture::TearDown();
  }

  // Table aName of Int32 columns filled with aRows (nullopt is NULL); each index lists its column numbers and
  // allows duplicates; aShape, when given, changes each index before the table is built.
  void MakeTable(const TzvString& aName, std::initializer_list<const char16_t*> aColumns,
                 const std::vector<std::vector<Value>>& aRows,
                 std::initializer_list<std::pair<const char16_t*, std::vector<int32_t>>> aIndices = {},
                 const std::function<void(TzvIndexDescriptor*)>& aShape = nullptr) {
    TzvServerDataDict dict;
    for (const char16_t* column : aColumns)
      dict.FieldsDescriptor()->AddField(column, u"", TzvFieldType::zvtInt32, 0, 0, false);
    dict.RecordDescriptor()->SetRecordEngine(u"Static");
    for (const auto& [name, fields] : aIndices) {
      TzvIndexDescriptor* index = dict.EnsureIndicesDescriptor()->AddIndex(name, 0, true);
      for (int32_t field : fields) static_cast<TzvCompKeyDescriptor*>(index->KeyDescriptor())->Add(field);
      if (aShape) aShape(index);
    }
    ASSERT_EQ(Db->TableBuild(false, aName, u"", &dict, TzvTableScope::tsPersistent, false), 0);
    TzvSqlRunDeadline deadline;
    SqlTableRef table(Proxy->TableByName(nullptr, u"", aName, u"", TzvSqlOpenmode::somWriteShared, true, u""));
    table->BeginBatchPostMode();
    for (const std::vector<Value>& row : aRows) {
      table->Insert();
      for (size_t i = 0; i < row.size(); ++i)
        if (row[i].has_value()) table->FieldNC(static_cast<int32_t>(i))->SetValue(TzvVariant(*row[i]));
      ASSERT_EQ(table->Post(false), 0);
    }
    table->EndBatchPostMode(false);
  }

  // One compiled script run on the fixture's proxy with normal and verbose logging.
  struct TRun {
    TzvSqlCompiledScript Script;
    SqlTableRef Result;
    int32_t RecordsRead = 0;
    std::string Error;
    TzvResult Code = 0;
    // The log lines without their stamps and indentation.
    Strings Log() const { return zvqPlanLogLines(Script.Root->LogList()); }
    bool Logged(const std::string& aPrefix) const {
      const Strings lines = Log();
      return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(aPrefix, 0) == 0; });
    }
  };
  std::unique_ptr<TRun> Compile(const TzvString& aSql) {
    auto run = std::make_unique<TRun>();
    run->Script = zvSqlCompileScript(u"#L + #V +; " + aSql);
    run->Script.Root->BindDatabase(Proxy, nullptr);
    return run;
  }
  // Runs (again); the rows stay in Result, an error in Error and Code.
  void Execute(TRun& aRun) {
    aRun.Result.reset();
    aRun.Error.clear();
    aRun.Code = 0;
    aRun.RecordsRead = 0;
    TzvSqlContext context(Proxy, 0, nullptr);
    bool live = false;
    TzvSqlTableProxy* cursor = nullptr;
    int32_t affected = 0;
    try {
      TzvSqlRunDeadline deadline;
      // A run may also fail by its result code alone (a time-out): that is an error as well.
      if (const int32_t code = aRun.Script.Root->Execute(&context, live, cursor, aRun.RecordsRead, affected);
          code != 0) {
        aRun.Error = "result " + std::to_string(code);
        aRun.Code = code;
      }
    } catch (const EzvBaseException& e) {
      aRun.Error = zvStringToUtf8(e.ErrorString());
      aRun.Code = e.ErrorCode();
    }
    aRun.Result.reset(cursor);
  }
  std::unique_ptr<TRun> Run(const TzvString& aSql) {
    auto run = Compile(aSql);
    Execute(*run);
    return run;
  }
  // The visible values of the result's rows, one text per row ("1|NULL").
  static Strings Rows(const TRun& aRun) {
    Strings rows;
    TzvSqlTableProxy* table = aRun.Result.get();
    for (bool ok = table != nullptr && table->First(); ok; ok = table->Next()) {
      std::string row;
      for (int32_t i = 0; i < table->FieldCount(); ++i) {
        if (table->FieldNC(i)->IsHidden()) continue;
        const TzvVariant value = table->FieldNC(i)->GetValue();
        row += (row.empty() ? "" : "|") + (value.IsNull() ? std::string("NULL") : zvStringToUtf8(value.ToString()));
      }
      rows.push_back(row);
    }
    return rows;
  }
  static Strings Sorted(Strings aRows) {
    std::sort(aRows.begin(), aRows.end());
    return aRows;
  }

  TzvSqlDatabaseProxy* Proxy = nullptr;
};

std::string Text(const Value& aValue) {
  return aValue.has_value() ? std::to_string(*aValue) : std::string("NULL");
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// The sort-based grouping

// The road query over 10^4 rows: each group once, in order, with its count; the plan log names the steps.
TEST_F(SqlGroupTest, GroupedQueryWritesEachGroupOnceAndLogsItsSteps) {
  std::vector<std::vector<Value>> rows;
  std::map<int32_t, int32_t> model;
  for (int32_t i = 0; i < 10000; ++i) {
    rows.push_back({i % 7, i % 5});
    if (i % 5 > 1) ++model[i % 7];
  }
  MakeTable(u"t", {u"a", u"b"}, rows);
  auto run = Run(u"SELECT a, COUNT(*) FROM t WHERE b > 1 GROUP BY a ORDER BY a");
  ASSERT_EQ(run->Error, "");
  Strings expected;
  for (const auto& [a, n] : model) expected.push_back(std::to_string(a) + "|" + std::to_string(n));
  EXPECT_EQ(Rows(*run), expected);
  EXPECT_EQ(run->Result->FieldNC(1)->Name(), u"COUNT()");
  EXPECT_EQ(run->Result->FieldNC(1)->GetType(), TzvFieldType::zvtInt64);
  for (const char* line : {"Grouped query", "Building sorted intermediate result", "Elapsed (intermediate result):",
                           "Grouping result", "Elapsed (grouping):", "Groups written:7"})
    EXPECT_TRUE(run->Logged(line)) << line;
  // A second run of the same statement gives the same rows.
  Execute(*run);
  ASSERT_EQ(run->Error, "");
  EXPECT_EQ(Rows(*run), expected);
}

// NULL keys form one group; HAVING drops groups while every group counts from zero; a group that spans the scan's
// deadline check (row 4096) is counted whole, through the index the grouping table gets (one source) and through
// the sort (two sources).
TEST_F(SqlGroupTest, GroupBoundariesNullKeysAndHaving) {
  std::vector<std::vector<Value>> rows;
  for (int32_t i = 0; i < 5000; ++i) rows.push_back({i < 4100 ? Value(1) : (i % 2 == 0 ? Value() : Value(2)), i % 3});
  MakeTable(u"t", {u"g", u"v"}, rows);
  MakeTable(u"one", {u"k"}, {{1}});
  EXPECT_EQ(Sorted(Rows(*Run(u"SELECT g, COUNT(*), MIN(v), MAX(v) FROM t GROUP BY g"))),
            (Strings{"1|4100|0|2", "2|450|0|2", "NULL|450|0|2"}));
  EXPECT_EQ(Sorted(Rows(*Run(u"SELECT t.g, COUNT(*) FROM t, one GROUP BY t.g"))),
            (Strings{"1|4100", "2|450", "NULL|450"}));
  EXPECT_EQ(Rows(*Run(u"SELECT g, COUNT(*) FROM t GROUP BY g HAVING COUNT(*) > 1000")), (Strings{"1|4100"}));
  EXPECT_EQ(Sorted(Rows(*Run(u"SELECT g, COUNT(*) FROM t WHERE v = 0 GROUP BY g HAVING COUNT(*) < 1000"))),
            (Strings{"2|150", "NULL|150"}));
  EXPECT_EQ(Rows(*Run(u"SELECT g, COUNT(*) FROM t WHERE 1 = 0 GROUP BY g")), Strings{});
  EXPECT_EQ(Rows(*Run(u"SELECT TOP 2 g, COUNT(*) AS n FROM t GROUP BY g ORDER BY n DESC, g")),
            (Strings{"1|4100", "NULL|450"}));
}

// The validation errors of grouping, all raised before a row is read, and the one raised when the scan starts. (The
// refusal of a correlated subquery as a selection prints the subquery, which waits for the subquery nodes' text.)
TEST_F(SqlGroupTest, GroupingErrors) {
  MakeTable(u"t", {u"g", u"x", u"a"}, {{1, 2, 3}});
  MakeTable(u"u", {u"a"}, {{1}});
  struct Case {
    const char16_t* Sql;
    const char* Error;
  };
  const Case cases[] = {
      {u"SELECT g, x FROM t GROUP BY g",
       "Error in statement: Column references must either be in aggregate functions or grouped on: \"x\""},
      {u"SELECT a, COUNT(*) FROM t",
       "Error in statement: Column references must either be in aggregate functions or grouped on: \"a\""},
      {u"SELECT a, COUNT(*) FROM t GROUP BY a, a", "Duplicate Group by item: a"},
      {u"SELECT g, COUNT(*) FROM t GROUP BY g, u.a",
       "Grouping field \"u.a\" references a table that is not valid in this context."},
      {u"SELECT g, SUM(CAST(x AS VARCHAR(5))) FROM t GROUP BY g",
       "The SUM aggregate function requires a numeric expression as its argument."},
      {u"SELECT g, COUNT(*) FROM t GROUP BY g HAVING x > 1",
       "The column reference \"x\" must either appear in the grouping list or in an aggregate expression"},
      {u"SELECT SUM(a) FROM t HAVING x > 1",
       "The column reference \"x\" must either appear in the grouping list or in an aggregate expression"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(zvStringToUtf8(c.Sql));
    auto run = Run(c.Sql);
    EXPECT_EQ(run->Error, c.Error);
  }
}

// The grouping table's sort: 12289 means a grouping column that cannot be sorted; another code passes on as it is.
// Only a query over several sources sorts.
TEST_F(SqlGroupTest, SortCodesOfTheGroupingTable) {
  MakeTable(u"t", {u"g"}, {{1}, {2}});
  MakeTable(u"one", {u"k"}, {{1}});
  TzvSqlSELECT::GroupSortSeam() = [](TzvResult) -> TzvResult { return 12289; };
  auto unsortable = Run(u"SELECT t.g, COUNT(*) FROM t, one GROUP BY t.g");
  EXPECT_EQ(unsortable->Error, "Not all columns specified in GROUP BY clause are sortable");
  TzvSqlSELECT::GroupSortSeam() = [](TzvResult) -> TzvResult { return 10247; };
  auto other = Run(u"SELECT t.g, COUNT(*) FROM t, one GROUP BY t.g");
  EXPECT_EQ(other->Code, 10247);
  // With one source the grouping table gets an index instead of a sort; with two it is sorted.
  static int32_t sorts = 0;
  TzvSqlSELECT::GroupSortSeam() = [](TzvResult aCode) -> TzvResult {
    ++sorts;
    return aCode;
  };
  EXPECT_EQ(Sorted(Rows(*Run(u"SELECT t.g, COUNT(*) FROM t, one GROUP BY t.g"))), (Strings{"1|1", "2|1"}));
  EXPECT_EQ(sorts, 1);
  EXPECT_EQ(Sorted(Rows(*Run(u"SELECT g, SUM(g) FROM t GROUP BY g"))), (Strings{"1|1", "2|2"}));
  EXPECT_EQ(sorts, 1);
}

// A cancel during the grouping scan ends the query with "Processing cancelled"; the rebound references are
// restored and the same statement runs again.
TEST_F(SqlGroupTest, CancelDuringTheGroupingScan) {
  std::vector<std::vector<Value>> rows;
  for (int32_t i = 0; i < 6000; ++i) rows.push_back({i % 10, i});
  MakeTable(u"t", {u"g", u"v"}, rows);
  MakeTable(u"one", {u"k"}, {{1}});
  // The sort runs between filling the grouping table and scanning it: the cancel arrives there.
  TzvSqlSELECT::GroupSortSeam() = [](TzvResult aCode) -> TzvResult {
    *zvGetFailedFlag() = true;
    return aCode;
  };
  auto run = Compile(u"SELECT t.g + 1, SUM(t.v) FROM t, one GROUP BY t.g HAVING t.g > 4");
  Execute(*run);
  EXPECT_THAT(run->Error, ::testing::HasSubstr("Processing cancelled"));
  TzvSqlSELECT::GroupSortSeam() = nullptr;
  *zvGetFailedFlag() = false;
  Execute(*run);
  ASSERT_EQ(run->Error, "");
  EXPECT_EQ(Sorted(Rows(*run)), (Strings{"10|1802400", "6|1800000", "7|1800600", "8|1801200", "9|1801800"}));
}

// Rows another connection inserts while a grouped query runs (here: after the grouping table was filled) do not
// change its result; the next run sees them.
TEST_F(SqlGroupTest, AnotherConnectionsInsertLeavesARunningResultAlone) {
  MakeTable(u"t", {u"g"}, {{1}, {2}, {2}});
  MakeTable(u"one", {u"k"}, {{1}});
  static TzvSqlDatabaseProxy* other = nullptr;
  other = NewProxy(OpenDb(NewSession()));
  TzvSqlSELECT::GroupSortSeam() = [](TzvResult aCode) -> TzvResult {
    SqlTableRef table(other->TableByName(nullptr, u"", u"t", u"", TzvSqlOpenmode::somWriteShared, true, u""));
    table->Insert();
    table->FieldNC(0)->SetValue(TzvVariant(int32_t(2)));
    EXPECT_EQ(table->Post(false), 0);
    return aCode;
  };
  auto run = Compile(u"SELECT t.g, COUNT(*) FROM t, one GROUP BY t.g");
  Execute(*run);
  ASSERT_EQ(run->Error, "");
  EXPECT_EQ(Sorted(Rows(*run)), (Strings{"1|1", "2|2"}));
  TzvSqlSELECT::GroupSortSeam() = nullptr;
  Execute(*run);
  EXPECT_EQ(Sorted(Rows(*run)), (Strings{"1|1", "2|3"}));
}

// ---------------------------------------------------------------------------------------------------------------
// Aggregates without GROUP BY

TEST_F(SqlGroupTest, CountOfATableReadsNoRecord) {
  MakeTable(u"t", {u"a"}, {{1}, {2}, {3}, {Value()}, {5}});
  auto count = Run(u"SELECT COUNT(*) FROM t");
  EXPECT_EQ(Rows(*count), Strings{"5"});
  EXPECT_EQ(count->RecordsRead, 0);
  EXPECT_EQ(count->Result->FieldNC(0)->Name(), u"COUNT()");
  auto negated = Run(u"SELECT -COUNT(*) AS n FROM t");
  EXPECT_EQ(Rows(*negated), Strings{"-5"});
  EXPECT_EQ(negated->Result->FieldNC(0)->Name(), u"n");
  auto filtered = Run(u"SELECT COUNT(*) FROM t WHERE a > 1");
  EXPECT_EQ(Rows(*filtered), Strings{"3"});
  EXPECT_EQ(filtered->RecordsRead, 5);
  EXPECT_EQ(Rows(*Run(u"SELECT TOP 0 COUNT(*) FROM t")), Strings{});
}

// The one-row result's column types: COUNT a 64-bit integer, MIN and MAX the argument's type, a packed decimal sum
// 20 digits less its decimals.
TEST_F(SqlGroupTest, OneRowResultTypes) {
  MakeTable(u"t", {u"a"}, {{1}, {2}});
  auto run = Run(u"SELECT COUNT(a), MIN(a), MAX(a), SUM(CAST(a AS DECIMAL(10, 2))) FROM t");
  ASSERT_EQ(run->Error, "");
  EXPECT_EQ(run->Result->FieldNC(0)->GetType(), TzvFieldType::zvtInt64);
  EXPECT_EQ(run->Result->FieldNC(1)->GetType(), TzvFieldType::zvtInt32);
  EXPECT_EQ(run->Result->FieldNC(2)->GetType(), TzvFieldType::zvtInt32);
  EXPECT_EQ(run->Result->FieldNC(3)->GetSize() + run->Result->FieldNC(3)->GetDecimals(), 20);
  auto mixed = Run(u"SELECT SUM(a) + COUNT(*) FROM t");
  EXPECT_EQ(Rows(*mixed), Strings{"5"});
  EXPECT_EQ(mixed->Result->FieldNC(0)->GetType(), TzvFieldType::zvtInt64);
}

// MIN and MAX of an indexed column read one row, past the NULL keys the index places first.
TEST_F(SqlGroupTest, MinAndMaxThroughAnIndexReadOneRow) {
  std::vector<std::vector<Value>> rows;
  for (int32_t i = 0; i < 50; ++i) rows.push_back({i < 3 ? Value() : Value(100 - i), i});
  MakeTable(u"t", {u"k", u"x"}, rows, {{u"ByK", {0}}});
  auto min = Run(u"SELECT MIN(k) FROM t");
  EXPECT_EQ(Rows(*min), Strings{"51"});
  EXPECT_LE(min->RecordsRead, 4);
  auto max = Run(u"SELECT MAX(k) FROM t");
  EXPECT_EQ(Rows(*max), Strings{"97"});
  EXPECT_LE(max->RecordsRead, 4);
  // Without an index every row is read.
  auto unindexed = Run(u"SELECT MAX(x) FROM t");
  EXPECT_EQ(Rows(*unindexed), Strings{"49"});
  EXPECT_EQ(unindexed->RecordsRead, 50);
}

// ---------------------------------------------------------------------------------------------------------------
// Key iteration

TEST_F(SqlGroupTest, DistinctAndCountedGroupsFromIndexKeys) {
  MakeTable(u"t", {u"a", u"b"}, {{3, 1}, {1, 2}, {Value(), 3}, {3, 4}, {1, 5}, {3, 6}, {Value(), 7}},
            {{u"ByAB", {0, 1}}});
  MakeTable(u"e", {u"a"}, {}, {{u"ByA", {0}}});
  auto distinct = Run(u"SELECT DISTINCT a FROM t");
  EXPECT_EQ(Rows(*distinct), (Strings{"NULL", "1", "3"}));
  EXPECT_EQ(distinct->RecordsRead, 0);
  EXPECT_TRUE(distinct->Logged("Using index \"ByAB\" to iterate."));
  auto counted = Run(u"SELECT a, COUNT(*) FROM t GROUP BY a");
  EXPECT_EQ(Rows(*counted), (Strings{"NULL|2", "1|2", "3|3"}));
  EXPECT_EQ(counted->RecordsRead, 0);
  EXPECT_TRUE(counted->Logged("Aggregates can be built on the fly using an index."));
  EXPECT_FALSE(counted->Logged("Building sorted intermediate result"));
  // COUNT of the grouping column counts the keys whose column is not NULL.
  EXPECT_EQ(Rows(*Run(u"SELECT a, COUNT(a), COUNT(*) FROM t GROUP BY a")), (Strings{"NULL|0|2", "1|2|2", "3|3|3"}));
  auto backwards = Run(u"SELECT DISTINCT a FROM t ORDER BY a DESC");
  EXPECT_EQ(Rows(*backwards), (Strings{"3", "1", "NULL"}));
  EXPECT_FALSE(backwards->Logged("No existing index that matched the ORDER BY clause was found - sorting results"));
  EXPECT_EQ(Rows(*Run(u"SELECT DISTINCT a FROM e")), Strings{});
  EXPECT_EQ(Rows(*Run(u"SELECT a, COUNT(*) FROM e GROUP BY a")), Strings{});
  // A derived table's result is temporary: it gets an index for the iteration.
  auto derived = Run(u"SELECT DISTINCT a FROM (SELECT a FROM t WHERE b > 1) AS d");
  EXPECT_EQ(Rows(*derived), (Strings{"NULL", "1", "3"}));
  EXPECT_TRUE(derived->Logged("Table is temp result - creating index for grouping!"));
  EXPECT_TRUE(derived->Logged("Using index \"tempdistinctindex\" to iterate."));
  // A sum needs the records: the sort-based grouping runs.
  auto summed = Run(u"SELECT a, SUM(b) FROM t GROUP BY a");
  EXPECT_EQ(Sorted(Rows(*summed)), (Strings{"1|7", "3|11", "NULL|10"}));
  EXPECT_FALSE(summed->Logged("Using index"));
  EXPECT_TRUE(summed->Logged("Building sorted intermediate result"));
}

// A correlated aggregate subquery reuses its one-row result from the second outer row on; an error there (here a
// division by zero for the second row of t) frees that result once and reaches the caller, and a rerun works.
TEST_F(SqlGroupTest, AFailingCorrelatedAggregateFreesItsReusedResultOnce) {
  MakeTable(u"t", {u"a"}, {{100}, {1}});
  MakeTable(u"u", {u"a"}, {{1}, {2}});
  auto run = Run(u"SELECT a FROM t WHERE 0 <= (SELECT SUM(10 / (u.a - t.a)) FROM u)");
  EXPECT_THAT(run->Error, ::testing::HasSubstr("Division by 0."));
  Execute(*run);
  EXPECT_THAT(run->Error, ::testing::HasSubstr("Division by 0."));
  auto fine = Run(u"SELECT a FROM t WHERE 0 <= (SELECT SUM(u.a - t.a) FROM u)");
  ASSERT_EQ(fine->Error, "");
  EXPECT_EQ(Rows(*fine), (Strings{"1"}));
}

// Key iteration reads only the index: it refuses an index whose key carries a filter (the index holds some rows
// only) and a key field whose key bytes are not the record's field bytes (NULLs sorted last invert the null flag of
// the key), and the sort-based path answers with every row. Neither index can be declared in SQL, so the tables are
// built through the engine. The unchanged index is the control: there the keys are iterated.
TEST_F(SqlGroupTest, KeyIterationRefusesAFilteredIndexAndAKeyLaidOutOtherwise) {
  struct Case {
    const char16_t* Table;
    std::function<void(TzvIndexDescriptor*)> Shape;
    bool Iterated;
  };
  const Case cases[] = {
      {u"plain", nullptr, true},
      {u"filtered",
       [](TzvIndexDescriptor* aIndex) {
         aIndex->KeyDescriptor()->SetFilter(
             new TzvSimpleExpressionFilterDescriptor(zvTestIdBelow(0, 3), u"ID < 3", -1));
       },
       false},
      {u"nullslast",
       [](TzvIndexDescriptor* aIndex) {
         static_cast<TzvCompKeyDescriptor*>(aIndex->KeyDescriptor())
             ->ckdGetKeyField(0)
             ->SetNullBehaviour(TzvNullBehaviour::nbBottom);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(zvStringToUtf8(c.Table));
    MakeTable(c.Table, {u"ID", u"v"}, {{4, 1}, {1, 2}, {Value(), 3}, {4, 4}, {2, 5}, {5, 6}, {1, 7}},
              {{u"ByID", {0}}}, c.Shape);
    const TzvString table(c.Table);
    auto distinct = Run(u"SELECT DISTINCT ID FROM " + table);
    ASSERT_EQ(distinct->Error, "");
    EXPECT_EQ(Sorted(Rows(*distinct)), (Strings{"1", "2", "4", "5", "NULL"}));
    EXPECT_EQ(distinct->Logged("Using index \"ByID\" to iterate."), c.Iterated);
    auto counted = Run(u"SELECT ID, COUNT(*) FROM " + table + u" GROUP BY ID");
    ASSERT_EQ(counted->Error, "");
    EXPECT_EQ(Sorted(Rows(*counted)), (Strings{"1|2", "2|1", "4|2", "5|1", "NULL|1"}));
    EXPECT_EQ(counted->Logged("Aggregates can be built on the fly using an index."), c.Iterated);
    EXPECT_EQ(counted->RecordsRead == 0, c.Iterated);
  }
}

// Where key iteration does not apply, the sort-based path gives the same rows; where it applies, its rows equal
// those of the same query over an unindexed copy of the table.
TEST_F(SqlGroupTest, KeyIterationAndTheSortPathAgree) {
  std::vector<std::vector<Value>> rows;
  std::mt19937 random(20);
  for (int32_t i = 0; i < 300; ++i)
    rows.push_back({random() % 9 == 0 ? Value() : Value(static_cast<int32_t>(random() % 12)),
                    static_cast<int32_t>(random() % 5), static_cast<int32_t>(random() % 100)});
  MakeTable(u"ti", {u"a", u"b", u"c"}, rows, {{u"ByAB", {0, 1}}});
  MakeTable(u"tn", {u"a", u"b", u"c"}, rows);
  MakeTable(u"u", {u"k"}, {{1}, {2}});
  struct Case {
    const char16_t* Sql;  // "T" stands for the table
    bool KeyIteration;
  };
  const Case cases[] = {
      {u"SELECT DISTINCT a FROM T", true},
      {u"SELECT DISTINCT a, b FROM T", true},
      {u"SELECT a, COUNT(*) FROM T GROUP BY a", true},
      {u"SELECT a, b, COUNT(*) FROM T GROUP BY a, b", true},
      {u"SELECT a, COUNT(*) FROM T WHERE b > 1 GROUP BY a", false},
      {u"SELECT a, COUNT(*) FROM T GROUP BY a HAVING COUNT(*) > 20", false},
      {u"SELECT T.a, COUNT(*) FROM T, u GROUP BY T.a", false},
      {u"SELECT COUNT(*) FROM T GROUP BY a", false},
      {u"SELECT b, COUNT(*) FROM T GROUP BY b", false},
      {u"SELECT a + 1, COUNT(*) FROM T GROUP BY a", false},
      {u"SELECT DISTINCT b FROM T", false},
  };
  for (const Case& c : cases) {
    TzvString indexed = c.Sql, plain = c.Sql;
    for (TzvString* text : {&indexed, &plain})
      for (size_t at = text->find(u'T'); at != TzvString::npos; at = text->find(u'T', at + 1))
        if ((at == 0 || (*text)[at - 1] == u' ' || (*text)[at - 1] == u',') &&
            (at + 1 == text->size() || (*text)[at + 1] == u' ' || (*text)[at + 1] == u'.' || (*text)[at + 1] == u','))
          text->replace(at, 1, text == &indexed ? u"ti" : u"tn");
    SCOPED_TRACE(zvStringToUtf8(indexed));
    auto keyed = Run(indexed);
    auto sorted = Run(plain);
    ASSERT_EQ(keyed->Error, "");
    ASSERT_EQ(sorted->Error, "");
    EXPECT_EQ(keyed->Logged("Using index"), c.KeyIteration);
    EXPECT_EQ(Sorted(Rows(*keyed)), Sorted(Rows(*sorted)));
  }
}

// A cancel arrives at the key iteration's deadline check (every 4096 keys) and at the aggregate scan; the same
// statements run again afterwards.
TEST_F(SqlGroupTest, CancelDuringKeyIterationAndAggregateScan) {
  std::vector<std::vector<Value>> rows;
  for (int32_t i = 0; i < 5000; ++i) rows.push_back({i % 100, i});
  MakeTable(u"t", {u"a", u"b"}, rows, {{u"ByA", {0}}});
  for (const char16_t* sql : {u"SELECT DISTINCT a FROM t", u"SELECT SUM(b) + COUNT(*) FROM t"}) {
    SCOPED_TRACE(zvStringToUtf8(sql));
    auto run = Compile(sql);
    *zvGetFailedFlag() = true;
    Execute(*run);
    EXPECT_THAT(run->Error, ::testing::HasSubstr("Processing cancelled"));
    *zvGetFailedFlag() = false;
    Execute(*run);
    EXPECT_EQ(run->Error, "");
  }
}

// Random grouped, aggregate and DISTINCT queries over 10^4 rows against a model computed here from the rows (AVG of
// integers truncates, and is 0 over no value: the dialect's rule).
TEST_F(SqlGroupTest, RandomGroupedQueriesMatchAModel) {
  struct Row {
    Value G, H, V;
  };
  std::vector<Row> data;
  std::vector<std::vector<Value>> rows;
  std::mt19937 random(7);
  for (int32_t i = 0; i < 10000; ++i) {
    Row row{random() % 17 == 0 ? Value() : Value(static_cast<int32_t>(random() % 40)),
            static_cast<int32_t>(random() % 4), static_cast<int32_t>(random() % 1000) - 200};
    data.push_back(row);
    rows.push_back({row.G, row.H, row.V});
  }
  MakeTable(u"t", {u"g", u"h", u"v"}, rows, {{u"ByG", {0}}});
  const char* functions[] = {"COUNT(*)", "COUNT(v)", "SUM(v)", "MIN(v)", "MAX(v)", "AVG(v)"};
  for (int32_t q = 0; q < 60; ++q) {
    // Every sixth query aggregates the whole table, every tenth is a DISTINCT over the keys.
    const bool grouped = q % 6 != 0;
    const bool distinct = grouped && q % 10 == 5;
    const bool twoKeys = grouped && random() % 3 == 0;
    const char* function = functions[random() % 6];
    const bool hasWhere = random() % 2 == 0;
    const int32_t where = static_cast<int32_t>(random() % 600) - 200;
    const int32_t having = grouped && random() % 3 == 0 ? static_cast<int32_t>(random() % 300) : -1;
    const int32_t top = grouped && random() % 4 == 0 ? static_cast<int32_t>(random() % 10) : -1;
    std::string sql = distinct ? "SELECT DISTINCT " : "SELECT ";
    if (top >= 0) sql += "TOP " + std::to_string(top) + " ";
    if (distinct)
      sql += twoKeys ? "g, h" : "g";
    else
      sql += (grouped ? std::string(twoKeys ? "g, h, " : "g, ") : std::string()) + function + " AS x";
    sql += " FROM t";
    if (hasWhere) sql += " WHERE v > " + std::to_string(where);
    if (grouped && !distinct) sql += twoKeys ? " GROUP BY g, h" : " GROUP BY g";
    if (having >= 0 && !distinct) sql += " HAVING COUNT(*) > " + std::to_string(having);
    if (top >= 0) sql += twoKeys ? " ORDER BY g, h" : " ORDER BY g";
    // The model: per group the count of rows, of values, the sum, the minimum and the maximum.
    struct Acc {
      int64_t Rows = 0, Values = 0, Sum = 0;
      int32_t Min = INT32_MAX, Max = INT32_MIN;
    };
    std::map<std::pair<Value, Value>, Acc> groups;
    if (!grouped) groups[{Value(), Value()}];
    for (const Row& row : data) {
      if (hasWhere && !(*row.V > where)) continue;
      Acc& acc = groups[grouped ? std::make_pair(row.G, twoKeys ? row.H : Value()) : std::make_pair(Value(), Value())];
      ++acc.Rows;
      ++acc.Values;
      acc.Sum += *row.V;
      acc.Min = std::min(acc.Min, *row.V);
      acc.Max = std::max(acc.Max, *row.V);
    }
    Strings expected;
    for (const auto& [key, acc] : groups) {
      if (having >= 0 && !distinct && acc.Rows <= having) continue;
      std::string value;
      const std::string f = function;
      if (f == "COUNT(*)" || f == "COUNT(v)") value = std::to_string(acc.Rows);
      else if (f == "AVG(v)") value = std::to_string(acc.Values == 0 ? 0 : acc.Sum / acc.Values); // truncated
      else if (acc.Values == 0) value = "NULL";
      else if (f == "SUM(v)") value = std::to_string(acc.Sum);
      else if (f == "MIN(v)") value = std::to_string(acc.Min);
      else value = std::to_string(acc.Max);
      std::string row;
      if (grouped) row = Text(key.first) + (twoKeys ? "|" + Text(key.second) : "");
      expected.push_back(distinct ? row : (grouped ? row + "|" : "") + value);
    }
    // std::map orders NULL keys first, as ascending ORDER BY does.
    if (top >= 0 && static_cast<size_t>(top) < expected.size()) expected.resize(static_cast<size_t>(top));
    SCOPED_TRACE(sql);
    auto run = Run(zvUtf8ToString(sql));
    ASSERT_EQ(run->Error, "");
    if (top >= 0) {
      EXPECT_EQ(Rows(*run), expected);
    } else {
      EXPECT_EQ(Sorted(Rows(*run)), Sorted(expected));
    }
  }
}

// Thousands of groups gathered by hash: groups past the first record chunks and several growths of the slot table,
// NULL and negative keys, every aggregate the hash path feeds, in the order of the grouping values, run twice; and
// a second key column that splits the groups further.
TEST_F(SqlGroupTest, ManyHashGroupsMatchAModel) {
  struct Acc {
    int64_t Rows = 0, Values = 0, Sum = 0;
    int32_t Min = INT32_MAX, Max = INT32_MIN;
  };
  std::map<Value, Acc> model;
  std::map<std::pair<Value, int32_t>, int64_t> pairs;
  std::vector<std::vector<Value>> rows;
  std::mt19937 random(23);
  for (int32_t i = 0; i < 24000; ++i) {
    const Value g = i % 997 == 0 ? Value() : Value(static_cast<int32_t>(random() % 9000) - 1000);
    const Value v = i % 13 == 0 ? Value() : Value(static_cast<int32_t>(random() % 100000) - 50000);
    const int32_t h = static_cast<int32_t>(random() % 3);
    rows.push_back({g, v, h});
    Acc& acc = model[g];
    ++acc.Rows;
    ++pairs[{g, h}];
    if (!v.has_value()) continue;
    ++acc.Values;
    acc.Sum += *v;
    acc.Min = std::min(acc.Min, *v);
    acc.Max = std::max(acc.Max, *v);
  }
  MakeTable(u"t", {u"g", u"v", u"h"}, rows);
  Strings expected;
  for (const auto& [g, acc] : model) {
    const std::string none = "NULL";
    expected.push_back(Text(g) + "|" + std::to_string(acc.Rows) + "|" + std::to_string(acc.Values) + "|" +
                       (acc.Values == 0 ? none : std::to_string(acc.Sum)) + "|" +
                       (acc.Values == 0 ? none : std::to_string(acc.Min)) + "|" +
                       (acc.Values == 0 ? none : std::to_string(acc.Max)) + "|" +
                       std::to_string(acc.Values == 0 ? 0 : acc.Sum / acc.Values));
  }
  Strings expectedPairs;
  for (const auto& [key, count] : pairs)
    expectedPairs.push_back(Text(key.first) + "|" + std::to_string(key.second) + "|" + std::to_string(count));
  ASSERT_GT(expected.size(), 5000u);
  const TzvString sql = u"SELECT g, COUNT(*), COUNT(v), SUM(v), MIN(v), MAX(v), AVG(v) FROM t GROUP BY g";
  const TzvString pairSql = u"SELECT g, h, COUNT(*) FROM t GROUP BY g, h";
  struct TCase {
    const char* Name;
    uint64_t CapBytes; // 0: no budget
    bool Hashed;
  };
  // Under a 1 MB statement memory cap the groups no longer fit: the grouping hands over to the sort.
  for (const TCase& c : {TCase{"in memory", 0, true}, TCase{"under a 1 MB cap", 1u << 20, false}}) {
    SCOPED_TRACE(c.Name);
    TzvSqlMemoryBudget budget(c.CapBytes);
    std::optional<TzvSqlMemoryBudgetScope> scope;
    if (c.CapBytes != 0) scope.emplace(budget);
    // No time-out of the fixture's database (the sorted grouping under the cap takes seconds in a sanitizer build).
    zvSetTimeout(0, true);
    auto run = Run(sql);
    ASSERT_EQ(run->Error, "");
    ASSERT_EQ(run->Code, 0);
    EXPECT_TRUE(run->Logged("Grouping by hash"));
    EXPECT_EQ(run->Logged("Too many groups or a key that does not suit: grouping by sorting"), !c.Hashed);
    EXPECT_EQ(Rows(*run), expected);
    // Run again: the groups start empty.
    zvSetTimeout(0, true);
    Execute(*run);
    ASSERT_EQ(run->Code, 0);
    EXPECT_EQ(Rows(*run), expected);
    zvSetTimeout(0, true);
    auto pairRun = Run(pairSql);
    ASSERT_EQ(pairRun->Code, 0);
    EXPECT_EQ(Rows(*pairRun), expectedPairs);
  }
}
