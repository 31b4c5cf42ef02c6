// Subqueries inside expressions: how often their results are computed (counted on the SELECT's runs), what a second
// execution of a prepared statement sees, and how few rows a scalar subquery reads. Tables are made through the
// engine; queries are compiled by the real parser and run as a client does, or through the compiled script to reach
// the subquery nodes afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../proxies/zvsqlProxyFixture.h"
#include "zvsdCursor.h"
#include "zvsqlBlock.h"
#include "zvsqlContext.h"
#include "zvsqlEngine.h"
#include "zvsqlFactorsNested.h"
#include "zvsqlInSub.h"
#include "zvsqlLogicEmbedded.h"
#include "zvsqlStatement.h"
#include "zvsqlTableExpTableRef.h"
#include "zvsqlTableExpTestTrees.h"
#include "zvsrRequestDeadline.h"

namespace {

using FT = TzvFieldType;
using Strings = std::vector<std::string>;

std::string zvSubText(const TzvVariant& aValue) {
  return aValue.IsNull() ? std::string("NULL") : zvStringToUtf8(aValue.ToString());
}

class SqlSubqueryTest : public SqlProxyFixture {
public:
  void BeforeEngineStart() override {
    Sql = new TzvSqlEngine(nullptr);
    Engine->SetSqlEngine(Sql);
  }
  void SetUp() override {
    SqlProxyFixture::SetUp();
    Proxy = NewProxy();
  }
  void TearDown() override {
    SqlProxyFixture::TearDown();
    Sql->Free();
  }

  // t(a, b): a = 1 .. aRows, b = a mod 3; u(k) = 2, 3, 40.
  void MakeTables(int32_t aRows) {
    MakeTable(Proxy, u"u", {{u"k", FT::zvtInt32, 0}}, {{2}, {3}, {40}});
    TzvServerDataDict dict;
    AddColumns(dict, {{u"a", FT::zvtInt32, 0}, {u"b", FT::zvtInt32, 0}});
    dict.RecordDescriptor()->SetRecordEngine(u"Static");
    ASSERT_EQ(Db->TableBuild(false, u"t", u"", &dict, TzvTableScope::tsPersistent, false), 0);
    SqlTableRef table(Proxy->TableByName(nullptr, u"", u"t", u"", TzvSqlOpenmode::somWriteShared, true, u""));
    for (int32_t a = 1; a <= aRows; ++a) {
      table->Insert();
      table->FieldNC(0)->SetValue(TzvVariant(a));
      table->FieldNC(1)->SetValue(TzvVariant(a % 3));
      ASSERT_EQ(table->Post(false), 0);
    }
  }

  // A second session inserts aKey into u and commits.
  void CommitKeyToU(int32_t aKey) {
    TzvSqlDatabaseProxy* other = NewProxy(OpenDb(NewSession()));
    ASSERT_EQ(other->StartTransaction(false, false, false, false), 0);
    SqlTableRef u(other->TableByName(nullptr, u"", u"u", u"", TzvSqlOpenmode::somWriteShared, true, u""));
    u->Insert();
    u->FieldNC(0)->SetValue(TzvVariant(aKey));
    ASSERT_EQ(u->Post(false), 0);
    other->Commit();
  }

  // The compiled script run on the fixture's proxy; its tree stays for inspection.
  struct TDirect {
    TzvSqlCompiledScript Script;
    std::unique_ptr<TzvSqlContext> Context;
    SqlTableRef Result;
    std::string Error;
    // The SELECTs nested in another node (subqueries), in tree order.
    std::vector<TzvSqlSELECT*> Subqueries() const {
      std::vector<TzvSqlSELECT*> found;
      Script.Root->Traverse(
          [&](TzvSqlNode* aNode, void*) {
            auto* select = dynamic_cast<TzvSqlSELECT*>(aNode);
            if (select != nullptr && TzvSqlSELECT::IsNestedQuery(select)) found.push_back(select);
          },
          nullptr, true);
      return found;
    }
    Strings Rows() const {
      Strings rows;
      if (Result == nullptr) return rows;
      for (bool ok = Result->First(); ok; ok = Result->Next()) {
        std::string row;
        for (int32_t i = 0; i < Result->FieldCount(); ++i)
          row += (i == 0 ? "" : "|") + zvSubText(Result->FieldNC(i)->GetValue());
        rows.push_back(row);
      }
      std::sort(rows.begin(), rows.end());
      return rows;
    }
  };
  // aEdit changes the compiled tree before it runs.
  std::unique_ptr<TDirect> Direct(const TzvString& aSql,
                                  const std::function<void(TzvSqlCompiledScript&)>& aEdit = nullptr) {
    auto run = std::make_unique<TDirect>();
    run->Script = zvSqlCompileScript(aSql);
    if (aEdit) aEdit(run->Script);
    run->Script.Root->BindDatabase(Proxy, nullptr);
    run->Context = std::make_unique<TzvSqlContext>(Proxy, 0, nullptr);
    bool live = false;
    TzvSqlTableProxy* cursor = nullptr;
    int32_t read = 0, affected = 0;
    try {
      run->Script.Root->Execute(run->Context.get(), live, cursor, read, affected);
    } catch (const std::exception& e) {
      run->Error = e.what();
    }
    run->Result.reset(cursor);
    return run;
  }

  // A client's sorted rows of a prepared statement's run.
  static Strings ClientRows(TzvAbstractStatement* aStatement) {
    TzvMemoryStream stream;
    TzvAbstractCursor* cursor = nullptr;
    EXPECT_EQ(aStatement->Exec(cursor, TzvOpenMode::omReadOnly, &stream), 0);
    Strings rows;
    if (cursor == nullptr) return rows;
    for (const std::vector<TzvVariant>& values : zvSqlCursorRows(cursor)) {
      std::string row;
      for (const TzvVariant& v : values) row += (row.empty() ? "" : "|") + zvSubText(v);
      rows.push_back(row);
    }
    cursor->Close();
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  TzvSqlEngine* Sql = nullptr;
  TzvSqlDatabaseProxy* Proxy = nullptr;
};

} // namespace

// An uncorrelated subquery reads its rows once per execution however many outer rows ask; a correlated one once per
// outer row.
TEST_F(SqlSubqueryTest, RunsPerExecutionAndPerOuterRow) {
  MakeTables(30);
  struct Case {
    const char16_t* Sql;
    size_t Rows;
    int64_t Runs;
  };
  const Case cases[] = {
      {u"SELECT a FROM t WHERE a IN (SELECT k FROM u)", 2, 1},
      {u"SELECT a FROM t WHERE a NOT IN (SELECT k FROM u)", 28, 1},
      {u"SELECT a FROM t WHERE EXISTS (SELECT k FROM u WHERE k > 30)", 30, 1},
      {u"SELECT a, (SELECT MAX(k) FROM u) FROM t", 30, 1},
      {u"SELECT a FROM t WHERE a > ALL (SELECT k FROM u WHERE k < 10)", 27, 1},
      {u"SELECT a FROM t WHERE a IN (SELECT k FROM u WHERE u.k = t.a)", 2, 30},
      {u"SELECT a FROM t WHERE EXISTS (SELECT k FROM u WHERE u.k = t.a + 1)", 2, 30},
      // One aggregate row answered without a result row: kept for the execution when uncorrelated, computed again
      // for every outer row when correlated (also with HAVING).
      {u"SELECT a, (SELECT SUM(k) FROM u WHERE k > 2) FROM t", 30, 1},
      {u"SELECT a FROM t WHERE a > (SELECT MAX(k) FROM u WHERE u.k < t.a)", 28, 30},
      {u"SELECT a, (SELECT COUNT(*) FROM u WHERE u.k < t.a HAVING COUNT(*) > 1) FROM t", 30, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(zvStringToUtf8(c.Sql));
    auto run = Direct(c.Sql);
    ASSERT_EQ(run->Error, "");
    EXPECT_EQ(run->Rows().size(), c.Rows);
    const std::vector<TzvSqlSELECT*> subqueries = run->Subqueries();
    ASSERT_EQ(subqueries.size(), 1u);
    EXPECT_EQ(subqueries[0]->RunCount, c.Runs);
  }
  // The result of an IN subquery is sorted on all its fields, so that integer values are looked up by key.
  auto run = Direct(u"SELECT a FROM t WHERE a IN (SELECT k FROM u)");
  TzvSqlTableProxy* result = run->Subqueries().at(0)->ResultTable();
  ASSERT_NE(result, nullptr);
  ASSERT_GE(result->GetCurrentIndexIndex(), 0);
  EXPECT_EQ(result->IndexName(result->GetCurrentIndexIndex()), u"#SORTINDEX");
}

// A stored number compared with a value of each row (a correlated subquery, an expression of other columns) is read
// from the record: the value side runs exactly once for every row whose number is not NULL and not at all for a NULL
// one, whatever the value's kind (an integer, a real, a DECIMAL compared the general way, NULL, the 64-bit ends).
// The same condition over the column written as an expression (col + 0) is evaluated the general way: both give the
// known rows with the same runs.
TEST_F(SqlSubqueryTest, ANumberComparedWithAValueOfEachRowAsksItOncePerRow) {
  MakeTables(3);
  const TzvVariant null = TzvVariant::Null();
  MakeTable(Proxy, u"v",
            {{u"id", FT::zvtInt32, 0}, {u"i", FT::zvtInt32, 0}, {u"l", FT::zvtInt64, 0}, {u"d", FT::zvtDouble, 0}},
            {{1, 1, int64_t(9223372036854775807), 2.5},
             {2, null, null, null},
             {3, 3, int64_t(-5), -1.0},
             {4, 40, int64_t(40), 40.0},
             {5, 2, int64_t(2), 1e300},
             {6, -7, int64_t(-9223372036854775807), -0.0}});
  struct Case {
    const char* Column; // replaced by the column and by the column plus 0
    const char* Sql;    // "@" marks the column
    Strings Rows;
    int64_t Runs; // -1: no subquery
  };
  const Case cases[] = {
      {"i", "SELECT id FROM v WHERE @ > (SELECT AVG(CAST(k AS DOUBLE PRECISION)) FROM u WHERE u.k <= v.id)",
       {"3", "4"}, 5},
      // AVG of an INTEGER column is an integer (0 over no row).
      {"i", "SELECT id FROM v WHERE @ > (SELECT AVG(k) FROM u WHERE u.k <= v.id)", {"1", "3", "4"}, 5},
      {"i", "SELECT id FROM v WHERE @ >= (SELECT MAX(k) FROM u WHERE u.k < v.i + 1)", {"3", "4", "5"}, 5},
      {"i", "SELECT id FROM v WHERE NOT (@ > (SELECT AVG(CAST(k AS DOUBLE PRECISION)) FROM u WHERE u.k <= v.id))",
       {"5", "6"}, 5},
      {"i", "SELECT id FROM v WHERE @ <> (SELECT COUNT(*) FROM u WHERE u.k < v.id)", {"1", "3", "4", "6"}, 5},
      {"l", "SELECT id FROM v WHERE @ < (SELECT MAX(k) FROM u WHERE u.k >= v.id)", {"3", "5", "6"}, 5},
      {"l", "SELECT id FROM v WHERE @ > (SELECT MAX(w.l) - 1 FROM v w WHERE w.id = v.id)", {"1", "3", "4", "5", "6"},
       5},
      {"l", "SELECT id FROM v WHERE @ < (SELECT MAX(w.l) FROM v w WHERE w.id < v.id)", {"3", "4", "5", "6"}, 5},
      {"d", "SELECT id FROM v WHERE @ < (SELECT SUM(k) FROM u WHERE u.k > v.id)", {"1", "3", "6"}, 5},
      {"d", "SELECT id FROM v WHERE @ = (SELECT MIN(k) * 0.0 FROM u WHERE u.k > v.id)", {"6"}, 5},
      // A MONEY, FLOAT or wide DECIMAL value is no plain number: compared the general way with the value the row's
      // run gave.
      {"i", "SELECT id FROM v WHERE @ = (SELECT MAX(CAST(k AS MONEY)) FROM u WHERE u.k <= v.id)", {"3"}, 5},
      {"i", "SELECT id FROM v WHERE @ = (SELECT MAX(CAST(k AS FLOAT)) FROM u WHERE u.k <= v.id)", {"3"}, 5},
      {"l", "SELECT id FROM v WHERE @ = (SELECT MAX(CAST(k AS DECIMAL(20,6))) FROM u WHERE u.k >= v.id)", {"4"}, 5},
      {"d", "SELECT id FROM v WHERE @ < (SELECT MAX(CAST(k AS DECIMAL(20,6))) + 0.5 FROM u WHERE u.k <= v.id)",
       {"3", "6"}, 5},
      // Other columns of the row.
      {"i", "SELECT id FROM v WHERE @ < d * 2", {"1", "4", "5", "6"}, -1},
      {"l", "SELECT id FROM v WHERE @ >= i + 0.5", {"1"}, -1},
      {"d", "SELECT id FROM v WHERE @ > l", {"3", "5", "6"}, -1},
  };
  for (const Case& c : cases) {
    for (const std::string& column : {std::string(c.Column), std::string(c.Column) + " + 0"}) {
      std::string sql = c.Sql;
      sql.replace(sql.find('@'), 1, column);
      SCOPED_TRACE(sql);
      auto run = Direct(zvUtf8ToString(sql));
      ASSERT_EQ(run->Error, "");
      EXPECT_EQ(run->Rows(), c.Rows);
      const std::vector<TzvSqlSELECT*> subqueries = run->Subqueries();
      if (c.Runs < 0) continue;
      ASSERT_EQ(subqueries.size(), 1u);
      EXPECT_EQ(subqueries[0]->RunCount, c.Runs);
    }
  }
}

// A prepared statement run again computes its subquery again: rows another session committed meanwhile count.
TEST_F(SqlSubqueryTest, APreparedRunSeesRowsCommittedByAnotherSession) {
  MakeTables(5);
  TzvAbstractStatement* statement = nullptr;
  ASSERT_EQ(Db->StatementAlloc(statement, 10000), 0);
  TzvMemoryStream stream;
  ASSERT_EQ(statement->Prepare(TzvStatementType::stQuery,
                               u"SELECT a, (SELECT COUNT(*) FROM u) FROM t WHERE a IN (SELECT k FROM u)", &stream),
            0);
  EXPECT_EQ(ClientRows(statement), (Strings{"2|3", "3|3"}));
  CommitKeyToU(5);
  EXPECT_EQ(ClientRows(statement), (Strings{"2|4", "3|4", "5|4"}));
  statement->Close();
}

// A scalar subquery and EXISTS stop reading after the second row; the error names the first two values.
TEST_F(SqlSubqueryTest, AScalarSubqueryReadsAtMostTwoRows) {
  MakeTables(200);
  auto run = Direct(u"SELECT k, (SELECT a FROM t WHERE a > 10) FROM u");
  EXPECT_NE(run->Error.find("First two row values in sub-query result were: (11),(12)"), std::string::npos)
      << run->Error;
  std::vector<TzvSqlSELECT*> subqueries;
  run = Direct(u"SELECT k FROM u WHERE EXISTS (SELECT a FROM t)");
  ASSERT_EQ(run->Error, "");
  EXPECT_EQ(run->Rows().size(), 3u);
  subqueries = run->Subqueries();
  ASSERT_EQ(subqueries.size(), 1u);
  ASSERT_NE(subqueries[0]->ResultTable(), nullptr);
  EXPECT_LE(subqueries[0]->ResultTable()->GetRecordCount(), 2u);
}

// The IN-subquery node and the scalar subquery factor print, copy, compare and stream with their query (a SELECT
// that copies its select list copies the subqueries in it).
TEST_F(SqlSubqueryTest, SubqueryNodesPrintCopyAndStreamWithTheirQuery) {
  struct Case {
    const char16_t* Sql;
    const char* Printed; // the node's text begins so
  };
  const Case cases[] = {
      {u"SELECT a FROM t WHERE a IN (SELECT k FROM u WHERE k > 1)", " IN (SELECT k FROM u"},
      {u"SELECT a FROM t WHERE a NOT IN (SELECT k FROM u)", " NOT IN (SELECT k FROM u"},
      {u"SELECT a, -(SELECT MAX(k) FROM u WHERE k < t.a) FROM t", "-(SELECT MAX("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(zvStringToUtf8(c.Sql));
    TzvSqlCompiledScript script = zvSqlCompileScript(c.Sql);
    TzvSqlNode* node = nullptr;
    script.Root->Traverse(
        [&](TzvSqlNode* aNode, void*) {
          if (node == nullptr && (dynamic_cast<TzvSqlInSub*>(aNode) != nullptr ||
                                  dynamic_cast<TzvSqlFacSub*>(aNode) != nullptr))
            node = aNode;
        },
        nullptr, true);
    ASSERT_NE(node, nullptr);
    const std::string printed = zvStringToUtf8(node->ToString());
    EXPECT_EQ(printed.find(c.Printed), 0u) << printed;
    TzvNodePtr<TzvSqlNode> copy(node->Clone(node->Parent()));
    EXPECT_TRUE(copy->Equals(node));
    EXPECT_EQ(copy->ToString(), node->ToString());
    TzvNodePtr<TzvSqlNode> loaded(zvqReadNode(zvqStreamBytes(*node), node->Parent()));
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(TzvString(loaded->ClassName()), TzvString(node->ClassName()));
    EXPECT_TRUE(loaded->Equals(node));
  }
}

// The grammar always writes FROM; a query tree without FROM list (built otherwise) reads the one-row system table
// "#dummy", one row per SELECT.
TEST_F(SqlSubqueryTest, AQueryWithoutFromListReadsTheOneRowTable) {
  MakeTables(3);
  // Every SELECT that is not a subquery loses its FROM list.
  const auto dropOuterFrom = [](TzvSqlCompiledScript& aScript) {
    std::vector<TzvSqlSELECT*> outer;
    aScript.Root->Traverse(
        [&](TzvSqlNode* aNode, void*) {
          auto* select = dynamic_cast<TzvSqlSELECT*>(aNode);
          if (select != nullptr && !TzvSqlSELECT::IsNestedQuery(select)) outer.push_back(select);
        },
        nullptr, true);
    for (TzvSqlSELECT* select : outer) {
      select->TableRefList()->Free();
      select->SetTableRefList(nullptr);
    }
  };
  struct Case {
    const char16_t* Sql;
    Strings Rows;
  };
  const Case cases[] = {
      {u"SELECT 1 FROM u", {"1"}},
      {u"SELECT 1 + 2 AS x FROM u", {"3"}},
      {u"SELECT (SELECT COUNT(*) FROM t) FROM u", {"3"}},
      {u"SELECT 1 FROM u UNION SELECT 2 FROM u", {"1", "2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(zvStringToUtf8(c.Sql));
    auto run = Direct(c.Sql, dropOuterFrom);
    ASSERT_EQ(run->Error, "");
    EXPECT_EQ(run->Rows(), c.Rows);
    run->Script.Root->Traverse(
        [&](TzvSqlNode* aNode, void*) {
          auto* select = dynamic_cast<TzvSqlSELECT*>(aNode);
          if (select == nullptr || TzvSqlSELECT::IsNestedQuery(select)) return;
          ASSERT_NE(select->TableRefList(), nullptr);
          ASSERT_EQ(select->TableRefList()->Count(), 1);
          EXPECT_EQ(select->TableRefList()->GetItem(0)->TablenameStr(), u"#dummy");
        },
        nullptr, true);
  }
}

// A correlated subquery over a large table ends at the request deadline and at a cancel from another thread; no
// transaction stays open and the same database answers the next request. Building the 10^5 rows takes most of the
// test's few seconds.
TEST_F(SqlSubqueryTest, TheDeadlineOrACancelEndsACorrelatedSubquery) {
  {
    TzvServerDataDict dict;
    AddColumns(dict, {{u"k", FT::zvtInt32, 0}});
    dict.RecordDescriptor()->SetRecordEngine(u"Static");
    ASSERT_EQ(Db->TableBuild(false, u"x", u"", &dict, TzvTableScope::tsPersistent, false), 0);
    SqlTableRef table(Proxy->TableByName(nullptr, u"", u"x", u"", TzvSqlOpenmode::somWriteShared, true, u""));
    ASSERT_EQ(Proxy->StartTransaction(false, false, false, false), 0);
    for (int32_t k = 0; k < 100000; ++k) {
      table->Insert();
      table->FieldNC(0)->SetValue(TzvVariant(k));
      ASSERT_EQ(table->Post(false), 0);
    }
    Proxy->Commit();
  }
  const TzvString slow = u"SELECT k FROM x WHERE k NOT IN (SELECT y.k FROM x y WHERE y.k <> x.k)";
  const auto client = [&](const TzvString& aSql, uint32_t aTimeout, std::string& aError) {
    TzvAbstractStatement* statement = nullptr;
    EXPECT_EQ(Db->StatementAlloc(statement, aTimeout), 0);
    TzvMemoryStream stream;
    TzvResult code = statement->Prepare(TzvStatementType::stQuery, aSql, &stream);
    TzvAbstractCursor* cursor = nullptr;
    if (code == 0) code = statement->Exec(cursor, TzvOpenMode::omReadOnly, &stream);
    if (cursor != nullptr) cursor->Close();
    if (code != 0 && stream.Size() >= 4) {
      int32_t n = 0;
      std::memcpy(&n, stream.Memory(), 4);
      const auto* text = static_cast<const char*>(stream.Memory()) + 4;
      aError = zvStringToUtf8(EzvBaseException(code, zvWin1252ToString(std::string(text, text + n))).Message());
    }
    statement->Close();
    return code;
  };
  std::string error;
  EXPECT_NE(client(slow, 500, error), 0);
  int32_t level = 0;
  EXPECT_EQ(Db->TransactionGetLevel(level), zvrcNoTransactionInProgress);

  bool* flag = zvGetFailedFlag();
  std::thread canceller([flag] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::atomic_ref<bool>(*flag).store(true);
  });
  error.clear();
  EXPECT_NE(client(slow, 600000, error), 0);
  canceller.join();
  std::atomic_ref<bool>(*flag).store(false);
  EXPECT_NE(error.find("Processing cancelled"), std::string::npos) << error;
  EXPECT_EQ(Db->TransactionGetLevel(level), zvrcNoTransactionInProgress);

  error.clear();
  EXPECT_EQ(client(u"SELECT k FROM x WHERE k IN (SELECT y.k FROM x y WHERE y.k < 3)", 60000, error), 0) << error;
}

// Scalar subqueries nested 1,500 deep are refused (today by the parser's recognizer, with a syntax error at the
// level it gives up) instead of exhausting the stack; 30 levels run.
TEST_F(SqlSubqueryTest, DeeplyNestedScalarSubqueriesEndWithTheDepthError) {
  MakeTables(2);
  const auto nested = [](int32_t aDepth) {
    TzvString text = u"1";
    for (int32_t i = 0; i < aDepth; ++i) text = u"(SELECT " + text + u" FROM u WHERE k = 2)";
    return u"SELECT a, " + text + u" FROM t";
  };
  auto run = Direct(nested(30));
  EXPECT_EQ(run->Error, "");
  EXPECT_EQ(run->Rows(), (Strings{"1|1", "2|1"}));
  TzvAbstractStatement* statement = nullptr;
  ASSERT_EQ(Db->StatementAlloc(statement, 60000), 0);
  TzvMemoryStream stream;
  TzvResult code = statement->Prepare(TzvStatementType::stQuery, nested(1500), &stream);
  TzvAbstractCursor* cursor = nullptr;
  if (code == 0) code = statement->Exec(cursor, TzvOpenMode::omReadOnly, &stream);
  if (cursor != nullptr) cursor->Close();
  EXPECT_NE(code, 0);
  ASSERT_GE(stream.Size(), 4);
  const std::string text(static_cast<const char*>(stream.Memory()) + 4, static_cast<size_t>(stream.Size()) - 4);
  EXPECT_TRUE(text.find("nested too deeply") != std::string::npos || text.find("Syntax error") != std::string::npos)
      << text;
  statement->Close();
}

// The rewrites of the simplification, seen in the query printed back after the run; the rows are those of the
// behaviour files simplify_*.test. One rewrite per step: the joins become inner, an IN over a plain subquery becomes a
// join with the distinct values of its column. The forms each rewrite must leave alone print as written. An inner
// join is then folded into the FROM list and prints as a list. A correlated subquery keeps its named table (no
// wrap into a derived table, which would lose the table's indices).
TEST_F(SqlSubqueryTest, SimplificationRewritesPrintBack) {
  MakeTables(6);
  struct Case {
    const char16_t* Sql;
    std::vector<const char*> Present, Absent;
    size_t Rows;
  };
  const Case cases[] = {
      {u"SELECT t.a FROM t LEFT JOIN u ON t.a = u.k WHERE u.k = 2", {"FROM t,  u"}, {"JOIN"}, 1},
      {u"SELECT t.a FROM t LEFT JOIN u ON t.a = u.k WHERE u.k = 2 OR t.b = 1", {"LEFT"}, {"INNER"}, 3},
      {u"SELECT t.a FROM t LEFT JOIN u ON t.a = u.k WHERE u.k IS NULL", {"LEFT"}, {"INNER"}, 4},
      {u"SELECT t.a FROM t LEFT JOIN u ON t.a = u.k WHERE u.k = t.b", {"LEFT"}, {"INNER"}, 1},
      {u"SELECT u.k FROM t RIGHT JOIN u ON t.a = u.k WHERE t.b = 2", {"FROM t,  u"}, {"JOIN"}, 1},
      {u"SELECT u.k FROM t RIGHT JOIN u ON t.a = u.k WHERE u.k = 40", {"RIGHT"}, {"INNER"}, 1},
      {u"SELECT u.k FROM t FULL JOIN u ON t.a = u.k WHERE u.k = 40", {"FULL"}, {"INNER"}, 1},
      {u"SELECT x.a FROM t x WHERE x.a IN (SELECT k FROM u)", {"flattened_in_table_1", "DISTINCT"}, {" IN "}, 2},
      {u"SELECT x.a FROM t x WHERE x.a IN (SELECT u.k FROM u WHERE u.k = x.a) AND x.b = 2",
       {"flattened_in_table_1"}, {" IN "}, 1},
      {u"SELECT a FROM t WHERE a IN (SELECT k FROM u)", {" IN "}, {"flattened"}, 2},
      {u"SELECT a FROM t x WHERE x.a IN (SELECT k FROM u)", {" IN "}, {"flattened"}, 2},
      {u"SELECT x.a FROM t x WHERE x.a NOT IN (SELECT k FROM u)", {" NOT IN "}, {"flattened"}, 4},
      {u"SELECT x.a FROM t x WHERE x.a IN (SELECT k FROM u WHERE k > 2)", {" IN "}, {"flattened"}, 1},
      {u"SELECT x.a FROM t x WHERE x.a IN (SELECT k FROM u) OR x.b = 0", {" IN "}, {"flattened"}, 3},
      {u"SELECT x.a FROM t x WHERE b = 1 AND x.a IN (SELECT k FROM u)", {" IN "}, {"flattened"}, 0},
      {u"SELECT k, (SELECT MAX(b) FROM t WHERE t.a = u.k) FROM u", {"FROM t WHERE t.a = u.k"}, {"FROM (SELECT "}, 3},
      {u"SELECT k FROM u WHERE EXISTS (SELECT b FROM t WHERE t.a = u.k)", {"FROM t WHERE"}, {"SELECT *"}, 2},
      {u"SELECT k FROM u WHERE k IN (SELECT a FROM t WHERE b = 1)", {"FROM t WHERE"}, {"SELECT *"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(zvStringToUtf8(c.Sql));
    auto run = Direct(c.Sql);
    ASSERT_EQ(run->Error, "");
    EXPECT_EQ(run->Rows().size(), c.Rows);
    const std::string printed = zvStringToUtf8(run->Script.Root->ToString());
    for (const char* text : c.Present) EXPECT_NE(printed.find(text), std::string::npos) << printed;
    for (const char* text : c.Absent) EXPECT_EQ(printed.find(text), std::string::npos) << printed;
  }
}

// The recompute classes, counted on the query's runs: a correlated subquery runs again when the outer read moves
// (per record), one inside a loop or over a local variable when the context's generation moves, and one in a cursor
// filter once per filter context.
TEST_F(SqlSubqueryTest, RecomputeClassesDecideTheRuns) {
  MakeTables(30);
  {
    auto run = Direct(u"SELECT a FROM t WHERE EXISTS (SELECT k FROM u WHERE u.k = t.a)");
    ASSERT_EQ(run->Error, "");
    const std::vector<TzvSqlSELECT*> subqueries = run->Subqueries();
    ASSERT_EQ(subqueries.size(), 1u);
    EXPECT_EQ(subqueries[0]->FVolatile, TzvSqlVolatile::svRecord);
    EXPECT_EQ(subqueries[0]->RunCount, 30);
  }
  {
    // k > i over u (2, 3, 40) for i = 1, 2, 3 adds 3 + 2 + 1; run as a client runs it.
    TzvAbstractStatement* statement = nullptr;
    ASSERT_EQ(Db->StatementAlloc(statement, 60000), 0);
    TzvMemoryStream stream;
    ASSERT_EQ(statement->Prepare(TzvStatementType::stQuery,
                                 u"DECLARE i INTEGER DEFAULT 0; DECLARE n INTEGER DEFAULT 0; "
                                 u"WHILE i < 3 DO SET i = i + 1; SET n = n + (SELECT COUNT(*) FROM u WHERE k > i); "
                                 u"END WHILE; SELECT a FROM t WHERE a = n",
                                 &stream),
              0);
    EXPECT_EQ(ClientRows(statement), (Strings{"6"}));
    auto* sql = dynamic_cast<TzvSqlStatement*>(statement);
    ASSERT_NE(sql, nullptr);
    std::vector<TzvSqlSELECT*> counted;
    sql->RootNode()->Traverse(
        [&](TzvSqlNode* aNode, void*) {
          auto* select = dynamic_cast<TzvSqlSELECT*>(aNode);
          if (select != nullptr && zvStringToUtf8(select->ToString()).find("COUNT") != std::string::npos)
            counted.push_back(select);
        },
        nullptr, true);
    ASSERT_EQ(counted.size(), 1u);
    EXPECT_EQ(counted[0]->FVolatile, TzvSqlVolatile::svGeneration);
    EXPECT_EQ(counted[0]->RunCount, 3);
    statement->Close();
  }
  {
    // A filter context: the class is svContext; the same context reuses the result, a new one computes it again.
    auto run = Direct(u"SELECT a FROM t WHERE a IN (SELECT k FROM u)");
    ASSERT_EQ(run->Error, "");
    TzvSqlSELECT* sub = run->Subqueries().at(0);
    sub->FVolatile = TzvSqlVolatile::svUnchecked;
    TzvSqlContext filter(Proxy, 0, nullptr);
    filter.FIsSqlFilter = true;
    const int64_t before = sub->RunCount;
    sub->EnsureResult(&filter, true, false);
    EXPECT_EQ(sub->FVolatile, TzvSqlVolatile::svContext);
    sub->EnsureResult(&filter, true, false);
    EXPECT_EQ(sub->RunCount, before + 1);
    TzvSqlContext other(Proxy, 0, nullptr);
    other.FIsSqlFilter = true;
    sub->EnsureResult(&other, true, false);
    EXPECT_EQ(sub->RunCount, before + 2);
  }
}

// IN over an uncorrelated subquery bounds a key range of an indexed outer column: the plan names the relation and the
// statement log counts only the records of the values found (none for an empty result, none for a value the column
// cannot hold); a value met twice in the result is read once. Correlated subqueries and NOT IN keep the scan. A
// prepared statement run again reads the keys another session committed in between.
TEST_F(SqlSubqueryTest, AnInSubqueryBoundsAKeyRangeOfTheOuterTable) {
  MakeTables(30);
  struct TRun {
    Strings Rows;
    std::string Log;
  };
  const auto exec = [](TzvAbstractStatement* aStatement) {
    TRun run;
    auto* sql = dynamic_cast<TzvSqlStatement*>(aStatement);
    if (sql != nullptr) sql->RootNode()->SetLogging(true);
    TzvMemoryStream stream;
    TzvAbstractCursor* cursor = nullptr;
    EXPECT_EQ(aStatement->Exec(cursor, TzvOpenMode::omReadOnly, &stream), 0);
    if (cursor != nullptr) {
      for (const std::vector<TzvVariant>& values : zvSqlCursorRows(cursor)) run.Rows.push_back(zvSubText(values.at(0)));
      cursor->Close();
    }
    std::sort(run.Rows.begin(), run.Rows.end());
    run.Log.assign(static_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.Size()));
    return run;
  };
  const auto prepare = [&](const TzvString& aSql) {
    TzvAbstractStatement* statement = nullptr;
    EXPECT_EQ(Db->StatementAlloc(statement, 10000), 0);
    TzvMemoryStream stream;
    EXPECT_EQ(statement->Prepare(TzvStatementType::stQuery, aSql, &stream), 0);
    return statement;
  };
  {
    TzvAbstractStatement* index = prepare(u"CREATE INDEX ta ON t (a)");
    exec(index);
    index->Close();
  }
  struct Case {
    const char16_t* Sql;
    Strings Rows;
    int32_t Read;
    bool Range;
  };
  const Case cases[] = {
      {u"SELECT a FROM t WHERE a IN (SELECT k FROM u)", {"2", "3"}, 2, true},
      {u"SELECT a FROM t WHERE a IN (SELECT k FROM u WHERE k > 100)", {}, 0, true},
      {u"SELECT a FROM t WHERE a IN (SELECT k + 0.5 FROM u)", {}, 0, true},
      {u"SELECT a FROM t WHERE a IN (SELECT k FROM u) AND b = 0", {"3"}, 2, true},
      {u"SELECT a FROM t WHERE a IN (SELECT k FROM u, t WHERE t.a < 4 ORDER BY t.a DESC)", {"2", "3"}, 2, true},
      {u"SELECT a FROM t WHERE a IN (SELECT b FROM t)", {"1", "2"}, 2, true},
      {u"SELECT a FROM t WHERE a NOT IN (SELECT k FROM u) AND a * 3 < 14", {"1", "4"}, 30, false},
      {u"SELECT a FROM t WHERE a IN (SELECT k FROM u WHERE u.k = t.a)", {"2", "3"}, 30, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(zvStringToUtf8(c.Sql));
    TzvAbstractStatement* statement = prepare(c.Sql);
    const TRun run = exec(statement);
    statement->Close();
    EXPECT_EQ(run.Rows, c.Rows);
    EXPECT_NE(run.Log.find("Rows read:" + std::to_string(c.Read) + " "), std::string::npos) << run.Log;
    EXPECT_EQ(run.Log.find("Primary relation:a IN SELECT") != std::string::npos, c.Range) << run.Log;
  }
  // Run again after another session committed a key to the subquery's table.
  TzvAbstractStatement* statement = prepare(u"SELECT a FROM t WHERE a IN (SELECT k FROM u)");
  EXPECT_EQ(exec(statement).Rows, (Strings{"2", "3"}));
  CommitKeyToU(7);
  const TRun again = exec(statement);
  EXPECT_EQ(again.Rows, (Strings{"2", "3", "7"}));
  EXPECT_NE(again.Log.find("Rows read:3 "), std::string::npos) << again.Log;
  statement->Close();
}

// The W9 shape (a correlated AVG over an index, compared with an outer column) and its neighbours, prepared once and
// executed after every change another session commits: orders added, moved to another customer or to none, their
// amounts changed, deleted, and customers whose key is NULL or names no orders. Each execution agrees with a model of
// the committed rows: an empty group gives NULL (that row never counts), a NULL key matches nothing. Inside an open
// transaction the session's own changes show (also to an UPDATE that changes the outer rows it correlates over) and
// the other session's statement keeps answering the committed rows; after the rollback both see those again.
TEST_F(SqlSubqueryTest, ACorrelatedAverageAnswersEachExecutionsRowsAcrossSessions) {
  const auto exec = [](TzvAbstractDatabase* aDatabase, const std::string& aSql) {
    TzvAbstractStatement* statement = nullptr;
    ASSERT_EQ(aDatabase->StatementAlloc(statement, 10000), 0);
    TzvMemoryStream stream;
    ASSERT_EQ(statement->Prepare(TzvStatementType::stQuery, zvUtf8ToString(aSql), &stream), 0) << aSql;
    TzvAbstractCursor* cursor = nullptr;
    EXPECT_EQ(statement->Exec(cursor, TzvOpenMode::omReadOnly, &stream), 0) << aSql;
    if (cursor != nullptr) cursor->Close();
    statement->Close();
  };
  exec(Db, "CREATE TABLE cu (id INTEGER PRIMARY KEY, k INTEGER, score INTEGER)");
  exec(Db, "CREATE TABLE od (id INTEGER PRIMARY KEY, cust_id INTEGER, amount DOUBLE PRECISION)");
  exec(Db, "CREATE INDEX od_cust ON od (cust_id)");
  struct TOrder {
    bool HasCust;
    int32_t Cust;
    double Amount;
  };
  std::map<int32_t, TOrder> orders;
  struct TCust {
    bool HasKey;
    int32_t Key;
    int32_t Score;
  };
  std::vector<TCust> custs;
  for (int32_t id = 1; id <= 24; ++id) {
    // Every fifth customer has no key; keys 1..12 repeat, so two customers share a group.
    const TCust c{id % 5 != 0, (id * 7) % 12 + 1, (id * 13) % 9};
    custs.push_back(c);
    exec(Db, "INSERT INTO cu VALUES (" + std::to_string(id) + ", " + (c.HasKey ? std::to_string(c.Key) : "NULL") +
                 ", " + std::to_string(c.Score) + ")");
  }
  const auto text = [](const TOrder& aOrder) {
    return (aOrder.HasCust ? std::to_string(aOrder.Cust) : std::string("NULL")) + ", " + std::to_string(aOrder.Amount);
  };
  // The ids counted by the comparison and those whose average is NULL, from the model.
  const auto expected = [&](const std::map<int32_t, TOrder>& aOrders, Strings& aAbove, Strings& aNull) {
    aAbove.clear();
    aNull.clear();
    for (size_t i = 0; i < custs.size(); ++i) {
      const TCust& c = custs[i];
      double sum = 0;
      int64_t count = 0;
      for (const auto& [id, order] : aOrders)
        if (c.HasKey && order.HasCust && order.Cust == c.Key) {
          sum += order.Amount;
          ++count;
        }
      const std::string id = std::to_string(i + 1);
      if (count == 0)
        aNull.push_back(id);
      else if (static_cast<double>(c.Score) > sum / static_cast<double>(count))
        aAbove.push_back(id);
    }
    std::sort(aAbove.begin(), aAbove.end());
    std::sort(aNull.begin(), aNull.end());
  };
  TzvMemoryStream stream;
  // A statement of aDatabase prepared with aSql; closed at the end.
  std::vector<TzvAbstractStatement*> prepared;
  const auto prepare = [&](TzvAbstractDatabase* aDatabase, const char16_t* aSql) {
    TzvAbstractStatement* statement = nullptr;
    EXPECT_EQ(aDatabase->StatementAlloc(statement, 10000), 0);
    EXPECT_EQ(statement->Prepare(TzvStatementType::stQuery, aSql, &stream), 0);
    prepared.push_back(statement);
    return statement;
  };
  const char16_t* const aboveSql =
      u"SELECT id FROM cu c WHERE score > (SELECT AVG(amount) FROM od o WHERE o.cust_id = c.k)";
  const char16_t* const countSql =
      u"SELECT COUNT(*) FROM cu c WHERE score > (SELECT AVG(amount) FROM od o WHERE o.cust_id = c.k)";
  TzvAbstractStatement* above = prepare(Db, aboveSql);
  TzvAbstractStatement* nulls =
      prepare(Db, u"SELECT id FROM cu c WHERE (SELECT AVG(amount) FROM od o WHERE o.cust_id = c.k) IS NULL");
  TzvAbstractStatement* count = prepare(Db, countSql);
  const auto check = [&](const std::map<int32_t, TOrder>& aOrders) {
    Strings wantAbove, wantNull;
    expected(aOrders, wantAbove, wantNull);
    EXPECT_EQ(ClientRows(above), wantAbove);
    EXPECT_EQ(ClientRows(nulls), wantNull);
    EXPECT_EQ(ClientRows(count), Strings{std::to_string(wantAbove.size())});
  };
  TzvServerDatabase* other = OpenDb(NewSession());
  uint32_t seed = 12345;
  const auto next = [&](uint32_t aBound) {
    seed = seed * 1103515245u + 12345u;
    return static_cast<int32_t>((seed >> 8) % aBound);
  };
  int32_t nextId = 1;
  check(orders);
  for (int32_t step = 0; step < 80; ++step) {
    SCOPED_TRACE(step);
    const int32_t what = orders.size() < 6 ? 0 : next(5);
    if (what <= 1) {
      const TOrder order{next(8) != 0, next(14) + 1, next(40) * 0.25};
      exec(other, "INSERT INTO od VALUES (" + std::to_string(nextId) + ", " + text(order) + ")");
      orders[nextId++] = order;
    } else {
      auto at = orders.begin();
      std::advance(at, next(static_cast<uint32_t>(orders.size())));
      const std::string where = " WHERE id = " + std::to_string(at->first);
      if (what == 2) {
        at->second.Amount = next(40) * 0.25;
        exec(other, "UPDATE od SET amount = " + std::to_string(at->second.Amount) + where);
      } else if (what == 3) {
        at->second.HasCust = next(4) != 0;
        at->second.Cust = next(14) + 1;
        exec(other, "UPDATE od SET cust_id = " +
                        (at->second.HasCust ? std::to_string(at->second.Cust) : std::string("NULL")) + where);
      } else {
        exec(other, "DELETE FROM od" + where);
        orders.erase(at);
      }
    }
    check(orders);
  }
  // The session's own open transaction: its changes show to its statements, not to the other session's.
  TzvAbstractStatement* otherAbove = prepare(other, aboveSql);
  TzvAbstractStatement* otherCount = prepare(other, countSql);
  Strings committedAbove, committedNull;
  expected(orders, committedAbove, committedNull);
  // The other session reads in a snapshot taken before the changes (a plain read would wait for their locks); it
  // asks for the count, one row (a client reading several rows inside a snapshot gets only the first of them).
  ASSERT_EQ(other->TransactionStart(false, true), 0);
  ASSERT_EQ(Db->TransactionStart(false, false), 0);
  std::map<int32_t, TOrder> own = orders;
  exec(Db, "UPDATE od SET amount = amount + 100 WHERE cust_id = 3");
  for (auto& [id, order] : own)
    if (order.HasCust && order.Cust == 3) order.Amount += 100;
  exec(Db, "DELETE FROM od WHERE cust_id = 5");
  for (auto at = own.begin(); at != own.end();)
    at = at->second.HasCust && at->second.Cust == 5 ? own.erase(at) : std::next(at);
  exec(Db, "INSERT INTO od VALUES (1000, 7, 0.5)");
  own[1000] = TOrder{true, 7, 0.5};
  check(own);
  const Strings committedCount{std::to_string(committedAbove.size())};
  EXPECT_EQ(ClientRows(otherCount), committedCount);
  // An UPDATE whose condition correlates over the rows it changes: each outer row is judged on its own values.
  Strings ownAbove, ownNull;
  expected(own, ownAbove, ownNull);
  exec(Db, "UPDATE cu SET score = score + 50 WHERE score > (SELECT AVG(amount) FROM od o WHERE o.cust_id = cu.k)");
  for (const std::string& id : ownAbove) custs[static_cast<size_t>(std::stoi(id) - 1)].Score += 50;
  check(own);
  EXPECT_EQ(ClientRows(otherCount), committedCount);
  ASSERT_EQ(other->TransactionCommit(), 0);
  ASSERT_EQ(Db->TransactionRollback(), 0);
  for (const std::string& id : ownAbove) custs[static_cast<size_t>(std::stoi(id) - 1)].Score -= 50;
  check(orders);
  EXPECT_EQ(ClientRows(otherAbove), committedAbove);
  EXPECT_EQ(ClientRows(otherCount), committedCount);
  for (TzvAbstractStatement* statement : prepared) statement->Close();
}
