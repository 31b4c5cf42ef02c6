// Joined tables run through the join node: the join column list and its names, merged columns, the clause errors,
// column resolution through a join, the materialised result and its reuse. Tables are made through the engine;
// queries are compiled by the real parser and run as a client does, or through the compiled script to reach the
// join node afterwards.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../proxies/zvsqlProxyFixture.h"
#include "zvsdCursor.h"
#include "zvsqlBlock.h"
#include "zvsqlContext.h"
#include "zvsqlEngine.h"
#include "zvsqlLogList.h"
#include "zvsqlLogicEmbedded.h"
#include "zvsqlProcStatements.h"
#include "zvsqlSecureServerFixture.h"
#include "zvsqlKeyRelation.h"
#include "zvsqlStatement.h"
#include "zvsqlSystemTables.h"
#include "zvsqlTableExpTestTrees.h"
#include "zvsrRequestDeadline.h"

namespace {

using FT = TzvFieldType;
using Strings = std::vector<std::string>;

std::string zvJoinText(const TzvVariant& aValue) {
  return aValue.IsNull() ? std::string("NULL") : zvStringToUtf8(aValue.ToString());
}

// A client's run: the sorted rows ("1|x"), or the error text as the client reads it.
struct TzvJoinOutcome {
  TzvResult Code = 0;
  std::string Error;
  Strings Rows;
};

void zvJoinExec(TzvAbstractStatement* aStatement, TzvMemoryStream& aStream, TzvJoinOutcome& aOutcome) {
  aStream.SetSize(0);
  TzvAbstractCursor* cursor = nullptr;
  aOutcome.Code = aStatement->Exec(cursor, TzvOpenMode::omReadOnly, &aStream);
  aOutcome.Rows.clear();
  if (cursor == nullptr) return;
  for (const std::vector<TzvVariant>& values : zvSqlCursorRows(cursor)) {
    std::string row;
    for (const TzvVariant& v : values) row += (row.empty() ? "" : "|") + zvJoinText(v);
    aOutcome.Rows.push_back(row);
  }
  std::sort(aOutcome.Rows.begin(), aOutcome.Rows.end());
  cursor->Close();
}

TzvJoinOutcome zvJoinClient(TzvAbstractDatabase* aDb, const TzvString& aSql, uint32_t aTimeout = 60000) {
  TzvJoinOutcome outcome;
  TzvAbstractStatement* statement = nullptr;
  EXPECT_EQ(aDb->StatementAlloc(statement, aTimeout), 0);
  TzvMemoryStream stream;
  outcome.Code = statement->Prepare(TzvStatementType::stQuery, aSql, &stream);
  if (outcome.Code == 0) zvJoinExec(statement, stream, outcome);
  if (outcome.Code != 0 && stream.Size() >= 4) {
    int32_t n = 0;
    std::memcpy(&n, stream.Memory(), 4);
    const auto* text = static_cast<const char*>(stream.Memory()) + 4;
    outcome.Error =
        zvStringToUtf8(EzvBaseException(outcome.Code, zvWin1252ToString(std::string(text, text + n))).Message());
  }
  statement->Close();
  return outcome;
}

// A script or call run straight on the test thread runs as a statement does: under a deadline of its own that the
// cursor calls it makes cannot set. Left open, each cursor call sets the database's time-out afresh (1000 ms here),
// and one long call (a batch of result rows written through a spilling cache, under the sanitizers on two loaded
// cores) could use it up. The deadline is generous for such a build and still ends a run that hangs.
constexpr uint32_t cJoinTestDeadlineMs = 300000;
class TzvJoinTestDeadline {
public:
  TzvJoinTestDeadline() {
    zvSetTimeout(cJoinTestDeadlineMs, true);
    zvLockTimeout();
  }
  ~TzvJoinTestDeadline() { zvUnlockTimeout(); }
  TzvJoinTestDeadline(const TzvJoinTestDeadline&) = delete;
  TzvJoinTestDeadline& operator=(const TzvJoinTestDeadline&) = delete;
};

class SqlJoinTest : public SqlProxyFixture {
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

  void MakeTable(const TzvString& aName, std::initializer_list<Column> aColumns,
                 std::initializer_list<std::vector<TzvVariant>> aRows) {
    SqlProxyFixture::MakeTable(Proxy, aName, aColumns, aRows);
  }
  // Integer tables: t1(a, b, c), t2(b, c), t3(x, y), e(a, b) empty.
  void MakeIntegerTables() {
    MakeTable(u"t1", {{u"a", FT::zvtInt32, 0}, {u"b", FT::zvtInt32, 0}, {u"c", FT::zvtInt32, 0}},
              {{1, 10, 100}, {2, 20, 200}, {3, 30, 300}});
    MakeTable(u"t2", {{u"b", FT::zvtInt32, 0}, {u"c", FT::zvtInt32, 0}}, {{10, 7}, {40, 8}});
    MakeTable(u"t3", {{u"x", FT::zvtInt32, 0}, {u"y", FT::zvtInt32, 0}}, {{5, 6}, {7, 8}});
    MakeTable(u"e", {{u"a", FT::zvtInt32, 0}, {u"b", FT::zvtInt32, 0}}, {});
  }

  // aName(k INTEGER, pad VARCHAR(aPad) when aPad > 0) holding k = aFirst .. aFirst + aCount - 1, written in one
  // transaction.
  void Numbers(const TzvString& aName, int32_t aFirst, int32_t aCount, int32_t aPad = 0) {
    if (aPad > 0)
      MakeTable(aName, {{u"k", FT::zvtInt32, 0}, {u"pad", FT::zvtNullString, aPad}}, {});
    else
      MakeTable(aName, {{u"k", FT::zvtInt32, 0}}, {});
    ASSERT_EQ(Proxy->StartTransaction(false, false, false, false), 0);
    SqlTableRef table(Proxy->TableByName(nullptr, u"", aName, u"", TzvSqlOpenmode::somWriteShared, true, u""));
    const TzvVariant pad(TzvString(static_cast<size_t>(std::max(aPad, 0)), u'p'));
    for (int32_t k = aFirst; k < aFirst + aCount; ++k) {
      table->Insert();
      table->FieldNC(0)->SetValue(TzvVariant(k));
      if (aPad > 0) table->FieldNC(1)->SetValue(pad);
      ASSERT_EQ(table->Post(false), 0);
    }
    table.reset();
    Proxy->Commit();
  }

  using TOutcome = TzvJoinOutcome;
  TOutcome Client(const TzvString& aSql) { return zvJoinClient(Db, aSql); }
  static void Exec(TzvAbstractStatement* aStatement, TzvMemoryStream& aStream, TOutcome& aOutcome) {
    zvJoinExec(aStatement, aStream, aOutcome);
  }
  Strings Rows(const TzvString& aSql) {
    const TOutcome outcome = Client(aSql);
    EXPECT_EQ(outcome.Code, 0) << outcome.Error;
    return outcome.Rows;
  }
  std::string Error(const TzvString& aSql) { return Client(aSql).Error; }

  // The compiled script run on the fixture's proxy; its tree stays bound for inspection.
  struct TDirect {
    TzvSqlCompiledScript Script;
    std::unique_ptr<TzvSqlContext> Context;
    SqlTableRef Result;
    int32_t RecordsRead = 0;
    // The outermost join node of the script (the first one met).
    TzvSqlJoinTableExp* Join() const {
      TzvSqlJoinTableExp* found = nullptr;
      Script.Root->Traverse(
          [&](TzvSqlNode* aNode, void*) {
            if (found == nullptr) found = dynamic_cast<TzvSqlJoinTableExp*>(aNode);
          },
          nullptr, true);
      return found;
    }
    // The names of the join's result table.
    Strings JoinColumns() const {
      Strings names;
      TzvSqlJoinTableExp* join = Join();
      if (join == nullptr || join->FResultTable == nullptr) return names;
      for (int32_t i = 0; i < join->FResultTable->FieldCount(); ++i)
        names.push_back(zvStringToUtf8(join->FResultTable->FieldNC(i)->FieldName()));
      return names;
    }
  };
  std::unique_ptr<TDirect> Direct(const TzvString& aSql) {
    auto run = std::make_unique<TDirect>();
    run->Script = zvSqlCompileScript(aSql);
    run->Script.Root->BindDatabase(Proxy, nullptr);
    run->Context = std::make_unique<TzvSqlContext>(Proxy, 0, nullptr);
    // The script's locals, as the statement defines them before its first statement runs.
    run->Context->DefineLocals(zvSqlCollectLocals(run->Script.Root.get()));
    bool live = false;
    TzvSqlTableProxy* cursor = nullptr;
    int32_t affected = 0;
    TzvJoinTestDeadline deadline;
    run->Script.Root->Execute(run->Context.get(), live, cursor, run->RecordsRead, affected);
    run->Result.reset(cursor);
    return run;
  }

  // One change another session commits (none for the first step) and the rows the prepared statement must give after
  // it (as must aCheck, run by another method).
  struct TChangeStep {
    const char16_t* Change;
    Strings Rows;
  };
  // Prepares aSql and executes it after each step's change made through aOther.
  void ExecuteAcrossChanges(TzvServerDatabase* aOther, const TzvString& aSql, const TzvString& aCheck,
                            const std::vector<TChangeStep>& aSteps) {
    TzvAbstractStatement* statement = nullptr;
    ASSERT_EQ(Db->StatementAlloc(statement, 60000), 0);
    TzvMemoryStream stream;
    ASSERT_EQ(statement->Prepare(TzvStatementType::stQuery, aSql, &stream), 0);
    for (const TChangeStep& step : aSteps) {
      SCOPED_TRACE(step.Change != nullptr ? zvStringToUtf8(step.Change) : std::string("first execution"));
      if (step.Change != nullptr) {
        const TzvJoinOutcome changed = zvJoinClient(aOther, step.Change);
        ASSERT_EQ(changed.Code, 0) << changed.Error;
      }
      TOutcome outcome;
      Exec(statement, stream, outcome);
      ASSERT_EQ(outcome.Code, 0);
      EXPECT_EQ(outcome.Rows, step.Rows);
      EXPECT_EQ(Rows(aCheck), step.Rows);
    }
    statement->Close();
  }

  TzvSqlEngine* Sql = nullptr;
  TzvSqlDatabaseProxy* Proxy = nullptr;
};

} // namespace

// The join column list as the result table names it, with the rows a client reads.
TEST_F(SqlJoinTest, ColumnListsNameTheResultColumns) {
  MakeIntegerTables();
  MakeTable(u"p", {{u"a", FT::zvtInt32, 0}, {u"x", FT::zvtInt32, 0}}, {{1, 2}});
  MakeTable(u"q", {{u"a", FT::zvtInt32, 0}, {u"y", FT::zvtInt32, 0}}, {{1, 3}, {4, 5}});
  struct Case {
    const char16_t* Sql;
    Strings Columns;
    Strings Rows;
  };
  const Case cases[] = {
      // NATURAL without a common name: every pair, left columns then right.
      {u"SELECT * FROM t2 NATURAL LEFT JOIN t3", {"b", "c", "x", "y"},
       {"10|7|5|6", "10|7|7|8", "40|8|5|6", "40|8|7|8"}},
      // The common column first; the condition is t1.b = t2.b (c is common too).
      {u"SELECT a, b FROM t1 NATURAL LEFT JOIN t2", {"b", "c", "a"}, {"1|10", "2|20", "3|30"}},
      // USING: the merged column, the other left columns, then the right c as c_2.
      {u"SELECT * FROM t1 LEFT JOIN t2 USING (b)", {"b", "a", "c", "c_2"},
       {"10|1|100|7", "20|2|200|NULL", "30|3|300|NULL"}},
      // ON: the right a is named after its table.
      {u"SELECT p.x, q.y FROM p LEFT JOIN q ON p.a = q.a", {"a", "x", "q.a", "y"}, {"2|3"}},
      // A nameless right side: a taken name gets "_2" (the inner join named its own second y after t3).
      {u"SELECT p.x FROM p LEFT JOIN (q LEFT JOIN t3 ON q.y = t3.x) ON p.a = q.a",
       {"a", "x", "a_2", "y", "x_2", "t3.y"},
       {"2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(zvStringToUtf8(c.Sql));
    EXPECT_EQ(Rows(c.Sql), c.Rows);
    auto run = Direct(c.Sql);
    EXPECT_EQ(run->JoinColumns(), c.Columns);
  }
}

// NATURAL merged columns per join type, over mixed key types: an unmatched left row keeps its key under LEFT.
TEST_F(SqlJoinTest, NaturalMergedColumnsTakeTheirSideByJoinType) {
  struct Pair {
    FT Left, Right;
    int32_t Units;
    TzvVariant One, Two, Three;
  };
  const Pair pairs[] = {
      {FT::zvtInt32, FT::zvtInt64, 0, TzvVariant(1), TzvVariant(2), TzvVariant(3)},
      {FT::zvtInt64, FT::zvtInt32, 0, TzvVariant(1), TzvVariant(2), TzvVariant(3)},
      {FT::zvtChar, FT::zvtWideChar, 4, TzvVariant(TzvString(u"1")), TzvVariant(TzvString(u"2")),
       TzvVariant(TzvString(u"3"))},
  };
  int n = 0;
  for (const Pair& p : pairs) {
    const TzvString l = u"l" + zvIntToDecStr(n), r = u"r" + zvIntToDecStr(n);
    ++n;
    // l: k 1, 2; r: k 2, 3.
    MakeTable(l, {{u"k", p.Left, p.Units}, {u"lv", FT::zvtInt32, 0}}, {{p.One, 10}, {p.Two, 20}});
    MakeTable(r, {{u"k", p.Right, p.Units}, {u"rv", FT::zvtInt32, 0}}, {{p.Two, 200}, {p.Three, 300}});
    SCOPED_TRACE(zvStringToUtf8(l));
    EXPECT_EQ(Rows(u"SELECT k, lv FROM " + l + u" NATURAL LEFT JOIN " + r), (Strings{"1|10", "2|20"}));
    EXPECT_EQ(Rows(u"SELECT k, rv FROM " + l + u" NATURAL RIGHT JOIN " + r), (Strings{"2|200", "3|300"}));
    EXPECT_EQ(Rows(u"SELECT k FROM " + l + u" NATURAL FULL JOIN " + r), (Strings{"1", "2", "3"}));
    EXPECT_EQ(Rows(u"SELECT k FROM " + l + u" NATURAL INNER JOIN " + r + u" WHERE lv > 0"), (Strings{"2"}));
  }
}

TEST_F(SqlJoinTest, ClauseErrors) {
  MakeIntegerTables();
  struct Case {
    const char16_t* Sql;
    const char* Error;
  };
  const Case cases[] = {
      {u"SELECT * FROM t1 NATURAL LEFT JOIN t2 ON t1.b = t2.b", "Error in statement: ON clause on natural joins not allowed"},
      {u"SELECT * FROM t1 NATURAL LEFT JOIN t2 USING (b)", "Error in statement: USING clause on natural joins not allowed"},
      {u"SELECT * FROM t1 LEFT JOIN t2", "Error in statement: ON or USING clause expected"},
      {u"SELECT * FROM t1 LEFT JOIN t1 ON t1.a = t1.a", "Error in statement: Ambiguous table reference:t1 at line 1, pos 28"},
      {u"SELECT * FROM t1 LEFT JOIN x ON t1.a = 1", "Unable to open table: \"x\" at line 1, pos 28"},
      {u"SELECT * FROM t1 LEFT JOIN t3 USING (b)", "Error in statement: Unknown column: t3.b"},
      {u"SELECT t1.b FROM t1 LEFT JOIN t2 USING (b)",
       "Qualified selection reference of field used in using clause is not allowed (t1.b)!"},
      {u"SELECT * FROM t1 LEFT JOIN t2 ON 1", "An ON condition of a JOIN must be an expression of Boolean type: \"1\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(zvStringToUtf8(c.Sql));
    EXPECT_THAT(Error(c.Sql), ::testing::HasSubstr(c.Error));
  }
  // CROSS JOIN needs no condition; an alias on either side tells two equal names apart.
  EXPECT_EQ(Rows(u"SELECT t1.a, t3.x FROM t1 CROSS JOIN t3 WHERE t1.a = 1"), (Strings{"1|5", "1|7"}));
  EXPECT_EQ(Rows(u"SELECT x.a FROM t1 x LEFT JOIN t1 ON x.a = t1.a"), (Strings{"1", "2", "3"}));
}

TEST_F(SqlJoinTest, ResolutionThroughTheJoin) {
  MakeIntegerTables();
  // An unqualified ON column in both inputs is ambiguous.
  EXPECT_THAT(Error(u"SELECT t1.a FROM t1 x LEFT JOIN t2 y ON b = 1"),
              ::testing::HasSubstr("Ambiguous column reference: Field \"b\" - member of (t1(x) / t2(y))"));
  // The same in the selection list, before any row.
  EXPECT_THAT(Error(u"SELECT b FROM t1 LEFT JOIN t2 ON t1.b = t2.b"),
              ::testing::HasSubstr("Ambiguous column reference in selection list: Field \"b\" in (b) - TableRef1: t1 - "
                                   "TableRef2: t2 - at line 1, pos 8"));
  // A qualified common column of a NATURAL join is not reachable from outside.
  EXPECT_NE(Error(u"SELECT t1.b FROM t1 NATURAL LEFT JOIN t2"), "");
  // A table inside a parenthesised left input.
  EXPECT_EQ(Rows(u"SELECT t2.c, t3.y FROM (t1 LEFT JOIN t2 ON t1.b = t2.b) LEFT JOIN t3 ON t2.c = t3.x"),
            (Strings{"7|8", "NULL|NULL", "NULL|NULL"}));
  // t1.* over USING (b): t1's columns without b; b.* over an ON join: b's columns only.
  EXPECT_EQ(Rows(u"SELECT t1.* FROM t1 LEFT JOIN t2 USING (b)"), (Strings{"1|100", "2|200", "3|300"}));
  EXPECT_EQ(Rows(u"SELECT t2.* FROM t1 LEFT JOIN t2 ON t1.b = t2.b"), (Strings{"10|7", "NULL|NULL", "NULL|NULL"}));
  // USING lists its column once under a wildcard.
  EXPECT_EQ(Rows(u"SELECT * FROM t1 JOIN t2 USING (b)"), (Strings{"10|1|100|7"}));
}

TEST_F(SqlJoinTest, ResultsOfOuterJoins) {
  MakeIntegerTables();
  EXPECT_EQ(Rows(u"SELECT t1.a, e.a, e.b FROM t1 LEFT JOIN e ON t1.a = e.a"),
            (Strings{"1|NULL|NULL", "2|NULL|NULL", "3|NULL|NULL"}));
  EXPECT_EQ(Rows(u"SELECT t1.a, t3.x FROM t1 FULL JOIN t3 ON t1.a = t3.x").size(), 5u);
  // The rows of the left input that found no partner, through WHERE on the other side.
  EXPECT_EQ(Rows(u"SELECT t1.a FROM t1 LEFT JOIN t2 ON t1.b = t2.b WHERE t2.b IS NULL"), (Strings{"2", "3"}));
  // The join as a query of its own hands its own table out, never a live one, and it outlives the node.
  auto run = Direct(u"SELECT * FROM (t1 LEFT JOIN t2 ON t1.b = t2.b) AS j");
  ASSERT_NE(run->Result, nullptr);
  TzvSqlJoinTableExp* join = run->Join();
  ASSERT_NE(join, nullptr);
  bool live = true;
  TzvSqlTableProxy* cursor = nullptr;
  int32_t read = 0;
  join->Execute(run->Context.get(), live, cursor, read);
  SqlTableRef own(cursor);
  EXPECT_FALSE(live);
  ASSERT_NE(own, nullptr);
  EXPECT_NE(own.get(), join->FResultTable);
  join->Unbind();
  EXPECT_EQ(own->GetRecordCount(), 3u);
}

// The join node's remaining texts and answers: an ambiguity naming a nested join "[JoinResult]", a correlation naming
// the join's own alias, a qualified USING column in GROUP BY, the plan log's column counts, the sorted copy a join
// under IN hands over, and the tables a join owns answering whether its statement reads a system table.
TEST_F(SqlJoinTest, TextsAndAnswersOfTheJoinNode) {
  MakeIntegerTables();
  EXPECT_THAT(Error(u"SELECT t3.x FROM (t1 LEFT JOIN t3 ON t1.a = t3.x) LEFT JOIN t2 y ON b = 1"),
              ::testing::HasSubstr("Ambiguous column reference: Field \"b\" - member of ([JoinResult]() / t2(y))"));
  EXPECT_THAT(Error(u"SELECT COUNT(*) FROM t1 LEFT JOIN t2 USING (b) GROUP BY t1.b"),
              ::testing::HasSubstr("Qualified grouping reference of field used in using clause is not allowed (t1.b)!"));
  // Result names pass ValidColumnName, and a name it made equal to an earlier one would get "2" appended; but no
  // field name holds a character it replaces: the tokenizer takes only these in a quoted name, and the engine
  // refuses the two of them ValidColumnName does not keep, in a table and in a derived table's column alike.
  for (const char16_t* sql : {u"CREATE TABLE u (\"a:b\" INTEGER)", u"CREATE TABLE u (\"a\\b\" INTEGER)",
                              u"SELECT * FROM (SELECT a AS \"a:b\" FROM t1) AS d CROSS JOIN t3"}) {
    SCOPED_TRACE(zvStringToUtf8(sql));
    EXPECT_EQ(Client(sql).Code, zvrcInvalidFieldName);
  }

  {
    // A lookup from a nested query naming one of the join's own aliases: refused when it must succeed, else nothing.
    auto run = Direct(u"SELECT x.a FROM t1 x LEFT JOIN t2 y ON x.b = y.b");
    TzvSqlJoinTableExp* join = run->Join();
    ASSERT_NE(join, nullptr);
    for (const bool must : {true, false}) {
      TzvSqlNode* node = nullptr;
      TzvSqlBindingStyle style = TzvSqlBindingStyle::bsCorrelation;
      bool outer = false;
      const auto lookup = [&] {
        return join->BindColumn(run->Context.get(), false, u"", u"y", u"c", u"", node, style, outer, must);
      };
      if (must)
        EXPECT_EQ(SqlRaised<EzvInternalSQLException>(lookup), "Invalid reference to table alias: y.c");
      else
        EXPECT_EQ(lookup(), nullptr);
    }
    // The statement reads no system table: neither an input nor the result says it does.
    EXPECT_FALSE(join->TL2->HasMetaTableBase());
    EXPECT_FALSE(join->FResultTable->HasMetaTableBase());
  }
  {
    // A join with a system table: the plain table it owns answers with the join; a table it does not own does not.
    auto run = Direct(u"SELECT t1.a FROM t1 LEFT JOIN \"#DUMMY\" ON t1.a = 1");
    TzvSqlJoinTableExp* join = run->Join();
    ASSERT_NE(join, nullptr);
    ASSERT_NE(join->TL2, nullptr);
    EXPECT_FALSE(join->TL2->IsMetaTable());
    EXPECT_TRUE(join->TL2->HasMetaTableBase());
    EXPECT_TRUE(join->FResultTable->HasMetaTableBase());
    EXPECT_FALSE(run->Result->HasMetaTableBase());
  }
  {
    // The verbose plan names the inputs' column count and the join's.
    auto run = Direct(u"#L + #V +; SELECT t1.a FROM t1 LEFT JOIN t2 USING (b)");
    const Strings lines = zvqPlanLogLines(run->Script.Root->LogList());
    EXPECT_THAT(lines, ::testing::Contains("Total columncount: 5"));
    EXPECT_THAT(lines, ::testing::Contains("Referenced columncount: 4"));
  }
  {
    // Under IN the join's rows are sorted on all fields (t2 holds 40 before 10).
    auto run = Direct(u"SELECT a FROM t1 WHERE b IN (SELECT t2.b FROM t2 LEFT JOIN t3 ON t2.c = t3.x)");
    TzvSqlJoinTableExp* join = run->Join();
    ASSERT_NE(join, nullptr);
    ASSERT_NE(join->FResultTable, nullptr);
    Strings rows;
    for (bool ok = join->FResultTable->First(); ok; ok = join->FResultTable->Next())
      rows.push_back(zvJoinText(join->FResultTable->FieldNC(0)->GetValue()));
    EXPECT_EQ(rows, (Strings{"10", "40"}));
    EXPECT_EQ(Rows(u"SELECT a FROM t1 WHERE b IN (SELECT t2.b FROM t2 LEFT JOIN t3 ON t2.c = t3.x)"), (Strings{"1"}));
  }
}

// Asking twice in one context fills once; another execution sees rows another session committed.
TEST_F(SqlJoinTest, ReuseWithinAContextAndRefillAcrossExecutions) {
  MakeIntegerTables();
  auto run = Direct(u"SELECT t1.a, t2.c FROM t1 LEFT JOIN t2 ON t1.b = t2.b");
  TzvSqlJoinTableExp* join = run->Join();
  ASSERT_NE(join, nullptr);
  const int64_t fills = join->FillCount;
  join->GetResultTable(run->Context.get());
  join->GetResultTable(run->Context.get());
  EXPECT_EQ(join->FillCount, fills);

  TzvAbstractStatement* statement = nullptr;
  ASSERT_EQ(Db->StatementAlloc(statement, 10000), 0);
  TzvMemoryStream stream;
  ASSERT_EQ(statement->Prepare(TzvStatementType::stQuery, u"SELECT t1.a, t2.c FROM t1 LEFT JOIN t2 ON t1.b = t2.b",
                               &stream), 0);
  TOutcome first;
  Exec(statement, stream, first);
  EXPECT_EQ(first.Rows, (Strings{"1|7", "2|NULL", "3|NULL"}));
  {
    // Another session commits a partner for the second row.
    TzvSqlDatabaseProxy* other = NewProxy(OpenDb(NewSession()));
    ASSERT_EQ(other->StartTransaction(false, false, false, false), 0);
    SqlTableRef t2(other->TableByName(nullptr, u"", u"t2", u"", TzvSqlOpenmode::somWriteShared, true, u""));
    t2->Insert();
    t2->FieldNC(0)->SetValue(TzvVariant(20));
    t2->FieldNC(1)->SetValue(TzvVariant(9));
    ASSERT_EQ(t2->Post(false), 0);
    other->Commit();
  }
  TOutcome second;
  Exec(statement, stream, second);
  EXPECT_EQ(second.Rows, (Strings{"1|7", "2|9", "3|NULL"}));
  statement->Close();
}

// A failing post in the fill (the join node's test seam, armed for row 1,000, after a first batch of rows went to
// the result): the fill ends with the write's code; only its own level is aborted, so an explicit transaction opened
// before keeps its row; the result table is freed (the engine's table count falls back); no transaction stays; the
// next request builds the join again in full.
TEST_F(SqlJoinTest, AFailingPostInTheFillAbortsOnlyItsLevelAndFreesTheResult) {
  MakeIntegerTables();
  Numbers(u"g", 1, 1500);
  Numbers(u"h", 1, 1500);
  auto run = Direct(u"SELECT g.k, h.k FROM g LEFT JOIN h ON g.k = h.k");
  TzvSqlJoinTableExp* join = run->Join();
  ASSERT_NE(join, nullptr);
  ASSERT_NE(join->FResultTable, nullptr);
  ASSERT_EQ(join->FResultTable->GetRecordCount(), 1500u);
  const int64_t fills = join->FillCount;
  const int32_t tables = Engine->seTableCount.load();
  TzvRef<IzvLifetimeMonitorRef> result = join->FResultTable->GetLifetimeMonitor();

  // An explicit transaction with a row of its own.
  ASSERT_EQ(Proxy->StartTransaction(false, false, false, false), 0);
  {
    SqlTableRef t3(Proxy->TableByName(nullptr, u"", u"t3", u"", TzvSqlOpenmode::somWriteShared, true, u""));
    t3->Insert();
    t3->FieldNC(0)->SetValue(TzvVariant(9));
    t3->FieldNC(1)->SetValue(TzvVariant(10));
    ASSERT_EQ(t3->Post(false), 0);
  }
  join->TestFailPostAtRow = 1000;
  {
    TzvSqlContext refill(Proxy, 0, nullptr);
    try {
      join->GetResultTable(&refill);
      ADD_FAILURE() << "the fill did not fail";
    } catch (const EzvBaseException& e) {
      EXPECT_EQ(e.ErrorCode(), zvrcWriteFailure) << zvStringToUtf8(e.Message());
    }
  }
  EXPECT_EQ(join->FResultTable, nullptr);
  EXPECT_FALSE(join->HaveData);
  EXPECT_FALSE(result->IsAlive());
  EXPECT_EQ(Engine->seTableCount.load(), tables - 1);
  EXPECT_EQ(join->FillCount, fills);
  int32_t level = -1;
  EXPECT_EQ(Db->TransactionGetLevel(level), 0);
  EXPECT_EQ(level, 0) << "only the fill's own level was aborted";
  Proxy->Commit();
  EXPECT_EQ(Db->TransactionGetLevel(level), zvrcNoTransactionInProgress);

  // Disarmed, the next request builds the join again.
  join->TestFailPostAtRow = 0;
  TzvSqlContext again(Proxy, 0, nullptr);
  TzvSqlTableProxy* rebuilt = join->GetResultTable(&again);
  ASSERT_NE(rebuilt, nullptr);
  EXPECT_EQ(rebuilt->GetRecordCount(), 1500u);
  EXPECT_EQ(join->FillCount, fills + 1);
  EXPECT_EQ(Engine->seTableCount.load(), tables);
  EXPECT_EQ(Db->TransactionGetLevel(level), zvrcNoTransactionInProgress);
  // The explicit transaction's row was committed.
  EXPECT_EQ(Rows(u"SELECT x, y FROM t3"), (Strings{"5|6", "7|8", "9|10"}));
}

// A left-deep chain of 1,000 joins ends with the SQL layer's depth error instead of overflowing the stack; a chain of
// 60 binds and runs.
TEST_F(SqlJoinTest, ALongChainOfJoinsEndsWithTheDepthError) {
  MakeTable(u"t", {{u"a", FT::zvtInt32, 0}}, {{1}, {2}});
  const auto chain = [](int aJoins) {
    TzvString sql = u"SELECT t0.a FROM t t0";
    for (int i = 1; i <= aJoins; ++i) {
      const TzvString left = u"t" + zvIntToDecStr(i - 1), right = u"t" + zvIntToDecStr(i);
      sql += u" LEFT JOIN t " + right + u" ON " + left + u".a = " + right + u".a";
    }
    return sql;
  };
  EXPECT_THAT(Error(chain(1000)), ::testing::HasSubstr("Expression nested too deeply"));
  EXPECT_EQ(Rows(chain(60)), (Strings{"1", "2"}));
}

// The request deadline, or a cancel from another thread, ends a fill that would not finish (a cross product of three
// tables through the join node); the level the fill started is aborted, no transaction stays open and the next
// request builds the join again.
TEST_F(SqlJoinTest, TheDeadlineOrACancelEndsAFillAndLeavesNothingBehind) {
  std::vector<std::vector<TzvVariant>> rows;
  for (int32_t i = 0; i < 2000; ++i) rows.push_back({TzvVariant(i)});
  for (const char16_t* name : {u"x", u"y", u"z"}) {
    TzvServerDataDict dict;
    AddColumns(dict, {{u"k", FT::zvtInt32, 0}});
    dict.RecordDescriptor()->SetRecordEngine(u"Static");
    ASSERT_EQ(Db->TableBuild(false, name, u"", &dict, TzvTableScope::tsPersistent, false), 0);
    SqlTableRef table(Proxy->TableByName(nullptr, u"", name, u"", TzvSqlOpenmode::somWriteShared, true, u""));
    for (const std::vector<TzvVariant>& row : rows) {
      table->Insert();
      table->FieldNC(0)->SetValue(row[0]);
      ASSERT_EQ(table->Post(false), 0);
    }
  }
  const TzvJoinOutcome slow =
      zvJoinClient(Db, u"SELECT x.k FROM x LEFT JOIN y ON 1 = 1 LEFT JOIN z ON 1 = 1", 500);
  EXPECT_NE(slow.Code, 0);
  EXPECT_TRUE(slow.Rows.empty());
  int32_t level = 0;
  EXPECT_EQ(Db->TransactionGetLevel(level), zvrcNoTransactionInProgress);
  EXPECT_EQ(Rows(u"SELECT x.k, y.k FROM x LEFT JOIN y ON x.k = y.k WHERE x.k < 2"), (Strings{"0|0", "1|1"}));

  // A cancel from another thread ends the same fill the same way.
  bool* flag = zvGetFailedFlag();
  std::thread canceller([flag] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::atomic_ref<bool>(*flag).store(true);
  });
  const TzvJoinOutcome cancelled = zvJoinClient(Db, u"SELECT x.k FROM x LEFT JOIN y ON 1 = 1 LEFT JOIN z ON 1 = 1");
  canceller.join();
  std::atomic_ref<bool>(*flag).store(false);
  EXPECT_NE(cancelled.Code, 0);
  EXPECT_THAT(cancelled.Error, ::testing::HasSubstr("Processing cancelled"));
  EXPECT_EQ(Db->TransactionGetLevel(level), zvrcNoTransactionInProgress);
}

// An input's close request from another thread unbinds the join only while its statement is not in use.
TEST_F(SqlJoinTest, ACloseRequestUnbindsOnlyAnIdleJoin) {
  MakeIntegerTables();
  auto run = Direct(u"SELECT t1.a, t2.c FROM t1 LEFT JOIN t2 ON t1.b = t2.b");
  TzvSqlJoinTableExp* join = run->Join();
  ASSERT_NE(join, nullptr);
  ASSERT_TRUE(join->Bound);
  {
    TzvSqlLockUse use(*join);
    std::thread other([&] { join->HandleRequestClose(); });
    other.join();
    EXPECT_TRUE(join->Bound) << "a statement in use keeps its binding";
  }
  std::thread other([&] { join->HandleRequestClose(); });
  other.join();
  EXPECT_FALSE(join->Bound);
  EXPECT_EQ(join->TL2, nullptr);
  // The next use binds afresh.
  EXPECT_EQ(Rows(u"SELECT t1.a, t2.c FROM t1 LEFT JOIN t2 ON t1.b = t2.b"), (Strings{"1|7", "2|NULL", "3|NULL"}));
  ASSERT_NE(join->GetResultTable(run->Context.get()), nullptr);
  EXPECT_TRUE(join->Bound);
  EXPECT_EQ(join->FResultTable->GetRecordCount(), 3u);
}

// The join method switches reach the planner from SQL text: a script that declares $SQL$NO_HASH_JOIN true runs a
// named equality join as a merge join, one that declares both switches true as the nested loop; every method gives the rows
// of the default hash join (duplicates on both sides, a NULL key on both sides, keys on one side only).
TEST_F(SqlJoinTest, DeclaredSwitchesChooseTheJoinMethodFromSqlText) {
  const TzvVariant null;
  MakeTable(u"ja", {{u"k", FT::zvtInt32, 0}, {u"v", FT::zvtInt32, 0}},
            {{1, 10}, {2, 20}, {2, 21}, {null, 30}, {4, 40}, {5, 50}});
  MakeTable(u"jb", {{u"k", FT::zvtInt32, 0}, {u"w", FT::zvtInt32, 0}},
            {{1, 100}, {2, 200}, {2, 201}, {null, 300}, {7, 700}, {4, 400}});
  // An inner join straight in the FROM list is flattened into the WHERE clause, where only the hash join and the
  // nested loop serve it; a named join stays a join and may run as a merge join.
  const TzvString query = u"SELECT * FROM (ja JOIN jb ON ja.k = jb.k) AS j";
  struct MethodCase {
    const char* Title;
    TzvString Declarations;
    const char* Line; // the plan line that names the method
    bool Hash, Merge; // which set-based methods ran
  };
  const MethodCase cases[] = {
      {"default", u"", "Hash join. Driving", true, false},
      {"no hash join", u"DECLARE $SQL$NO_HASH_JOIN BOOLEAN DEFAULT TRUE; ", "Hashjoin disabled", false, true},
      {"neither", u"DECLARE $SQL$NO_HASH_JOIN BOOLEAN DEFAULT TRUE; DECLARE $SQL$NO_MERGE_JOIN BOOLEAN DEFAULT TRUE; ",
       "Using standard join", false, false},
  };
  const Strings expected = {"1|10|1|100", "2|20|2|200", "2|20|2|201", "2|21|2|200", "2|21|2|201", "4|40|4|400"};
  for (const MethodCase& c : cases) {
    SCOPED_TRACE(c.Title);
    auto run = Direct(u"#L + #V +; " + c.Declarations + query);
    const Strings lines = zvqPlanLogLines(run->Script.Root->LogList());
    const auto logged = [&](const std::string& aStart) {
      return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(aStart, 0) == 0; });
    };
    EXPECT_TRUE(logged(c.Line)) << ::testing::PrintToString(lines);
    EXPECT_EQ(logged("Hash join. Driving"), c.Hash) << ::testing::PrintToString(lines);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Merge join") == 1, c.Merge) << ::testing::PrintToString(lines);
    ASSERT_NE(run->Result, nullptr);
    Strings rows;
    for (bool ok = run->Result->First(); ok; ok = run->Result->Next()) {
      std::string row;
      for (int32_t i = 0; i < run->Result->FieldCount(); ++i) {
        if (run->Result->FieldNC(i)->IsHidden()) continue;
        row += (row.empty() ? "" : "|") + zvJoinText(run->Result->FieldNC(i)->GetValue());
      }
      rows.push_back(row);
    }
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, expected);
  }
}

// Each setting of the two switches, on a join in the FROM list (flattened into WHERE, where the hash join and the
// nested loop serve it) and on a named join (which stays a join and may run as a merge join): the plan log names
// the method that ran, and every method counts the same rows. The nested loop over two unindexed tables reads the
// inner one through an automatic one-column index instead of once per outer record (400 x 40 records).
TEST_F(SqlJoinTest, EachSwitchSettingRunsItsMethodAndTheNestedLoopReadsThroughAnIndex) {
  Numbers(u"na", 1, 400);
  Numbers(u"nb", 361, 80);
  const TzvString noHash = u"DECLARE $SQL$NO_HASH_JOIN BOOLEAN DEFAULT TRUE; ";
  const TzvString noMerge = u"DECLARE $SQL$NO_MERGE_JOIN BOOLEAN DEFAULT TRUE; ";
  const TzvString flat = u"SELECT COUNT(*) FROM na JOIN nb ON na.k = nb.k";
  const TzvString named = u"SELECT COUNT(*) FROM (na JOIN nb ON na.k = nb.k) AS j";
  enum class Method { Hash, Merge, Standard };
  struct MethodCase {
    const char* Title;
    TzvString Sql;
    Method Ran;
  };
  const MethodCase cases[] = {
      {"flattened, default", flat, Method::Hash},
      {"flattened, no hash join: no merge join outside a join node", noHash + flat, Method::Standard},
      {"flattened, no merge join", noMerge + flat, Method::Hash},
      {"flattened, neither", noHash + noMerge + flat, Method::Standard},
      {"named, default", named, Method::Hash},
      {"named, no hash join", noHash + named, Method::Merge},
      {"named, no merge join", noMerge + named, Method::Hash},
      {"named, neither", noHash + noMerge + named, Method::Standard},
  };
  for (const MethodCase& c : cases) {
    SCOPED_TRACE(c.Title);
    // The script runs on this thread as a request of its own: its deadline, not one a client call left here.
    zvSetTimeout(60000, true);
    auto run = Direct(u"#L + #V +; " + c.Sql);
    const Strings lines = zvqPlanLogLines(run->Script.Root->LogList());
    const auto logged = [&](const std::string& aPart) {
      return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(aPart) != l.npos; });
    };
    EXPECT_EQ(logged("Hash join. Driving"), c.Ran == Method::Hash) << ::testing::PrintToString(lines);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Merge join") == 1, c.Ran == Method::Merge)
        << ::testing::PrintToString(lines);
    EXPECT_EQ(logged("Using standard join"), c.Ran == Method::Standard) << ::testing::PrintToString(lines);
    if (c.Ran == Method::Standard) {
      EXPECT_TRUE(logged("Adding index to table")) << ::testing::PrintToString(lines);
      EXPECT_TRUE(logged("Was optimized")) << ::testing::PrintToString(lines);
      EXPECT_LT(run->RecordsRead, 2000);
    }
    ASSERT_NE(run->Result, nullptr);
    ASSERT_TRUE(run->Result->First());
    EXPECT_EQ(run->Result->FieldNC(0)->GetValue().AsInt64(), 40);
  }
}

// Inputs long enough to be sorted by bytes, with negative keys: the merge join gives the rows of the hash join and
// of the nested loop (the keys -100 .. 599 meet).
TEST_F(SqlJoinTest, LongMergeInputsWithNegativeKeysMeetAsInTheOtherMethods) {
  Numbers(u"ra", -600, 1200);
  Numbers(u"rb", -100, 900);
  for (const char16_t* switches : {u"", u"DECLARE $SQL$NO_HASH_JOIN BOOLEAN DEFAULT TRUE; ",
                                   u"DECLARE $SQL$NO_HASH_JOIN BOOLEAN DEFAULT TRUE; DECLARE $SQL$NO_MERGE_JOIN BOOLEAN "
                                   u"DEFAULT TRUE; "}) {
    SCOPED_TRACE(zvStringToUtf8(switches));
    EXPECT_EQ(Rows(TzvString(switches) + u"SELECT COUNT(*), SUM(j.k), MIN(j.k), MAX(j.k) FROM (ra JOIN rb ON ra.k = "
                                         u"rb.k) AS j"),
              (Strings{"700|174650|-100|599"}));
  }
}

// The automatic indices of a nested loop are the statement's own: a prepared join executed again after another
// session changed both tables sees the new rows, by either method.
TEST_F(SqlJoinTest, AutomaticJoinIndicesFollowChangesBetweenExecutions) {
  Numbers(u"na", 1, 400);
  Numbers(u"nb", 361, 80);
  for (const char16_t* sql : {u"DECLARE $SQL$NO_HASH_JOIN BOOLEAN DEFAULT TRUE; SELECT COUNT(*), SUM(na.k) FROM na "
                              u"JOIN nb ON na.k = nb.k",
                              u"DECLARE $SQL$NO_HASH_JOIN BOOLEAN DEFAULT TRUE; SELECT COUNT(*), SUM(j.k) FROM (na "
                              u"JOIN nb ON na.k = nb.k) AS j"}) {
    SCOPED_TRACE(zvStringToUtf8(sql));
    TzvAbstractStatement* statement = nullptr;
    ASSERT_EQ(Db->StatementAlloc(statement, 60000), 0);
    TzvMemoryStream stream;
    ASSERT_EQ(statement->Prepare(TzvStatementType::stQuery, sql, &stream), 0);
    TOutcome outcome;
    Exec(statement, stream, outcome);
    ASSERT_EQ(outcome.Code, 0) << Error(sql);
    const Strings before = outcome.Rows;
    // Another session adds a partner for 5.
    ASSERT_EQ(Proxy->StartTransaction(false, false, false, false), 0);
    {
      SqlTableRef nb(Proxy->TableByName(nullptr, u"", u"nb", u"", TzvSqlOpenmode::somWriteShared, true, u""));
      nb->Insert();
      nb->FieldNC(0)->SetValue(TzvVariant(int32_t(5)));
      ASSERT_EQ(nb->Post(false), 0);
    }
    Proxy->Commit();
    Exec(statement, stream, outcome);
    ASSERT_EQ(outcome.Code, 0);
    EXPECT_EQ(before, (Strings{"40|15220"}));
    EXPECT_EQ(outcome.Rows, (Strings{"41|15225"}));
    statement->Close();
    EXPECT_EQ(Client(u"DELETE FROM nb WHERE k = 5").Code, 0);
  }
}

// Over tables of 2,048 rows or more the automatic indices are defined first and filled only when the plan reads
// through them: of the two a forced nested loop asks for, the one on its outer table stays empty, the probed one is
// filled once per execution (a prepared statement makes both again each time) and the pairs are those of the hash
// join. Small tables get their indices filled at once.
TEST_F(SqlJoinTest, OnlyTheIndexTheNestedLoopProbesIsFilled) {
  Numbers(u"da", 1, 3000);
  Numbers(u"db", 2001, 2500);
  Numbers(u"na", 1, 400);
  Numbers(u"nb", 361, 80);
  const TzvString nested = u"DECLARE $SQL$NO_HASH_JOIN BOOLEAN DEFAULT TRUE; DECLARE $SQL$NO_MERGE_JOIN BOOLEAN "
                           u"DEFAULT TRUE; ";
  const auto count = [](const Strings& aLines, const std::string& aPart) {
    return std::count_if(aLines.begin(), aLines.end(), [&](const std::string& l) { return l.find(aPart) != l.npos; });
  };
  // The statement log: both indices added, the deferred ones said so, the filled one named; and the pairs.
  const struct {
    const char16_t* Sql;
    long Deferred;
    long Filled;
    int64_t Pairs;
  } cases[] = {{u"SELECT COUNT(*) FROM da JOIN db ON da.k = db.k", 2, 1, 1000},
               {u"SELECT COUNT(*) FROM na JOIN nb ON na.k = nb.k", 0, 0, 40}};
  for (const auto& c : cases) {
    SCOPED_TRACE(zvStringToUtf8(c.Sql));
    zvSetTimeout(60000, true);
    auto run = Direct(u"#L + #V +; " + nested + c.Sql);
    const Strings lines = zvqPlanLogLines(run->Script.Root->LogList());
    EXPECT_EQ(count(lines, "Adding index to table"), 2) << ::testing::PrintToString(lines);
    EXPECT_EQ(count(lines, "filled when the plan reads it"), c.Deferred) << ::testing::PrintToString(lines);
    EXPECT_EQ(count(lines, "Filled index $AUTO_JOIN_INDEX#1 of table"), c.Filled) << ::testing::PrintToString(lines);
    ASSERT_NE(run->Result, nullptr);
    ASSERT_TRUE(run->Result->First());
    EXPECT_EQ(run->Result->FieldNC(0)->GetValue().AsInt64(), c.Pairs);
  }
  // Prepared: each execution fills the probed index anew and sees the rows another session added meanwhile.
  TzvServerDatabase* other = OpenDb(NewSession());
  ASSERT_NE(other, nullptr);
  ExecuteAcrossChanges(other, nested + u"SELECT COUNT(*), SUM(da.k), SUM(db.k) FROM da JOIN db ON da.k = db.k",
                       u"SELECT COUNT(*), SUM(da.k), SUM(db.k) FROM da JOIN db ON da.k = db.k",
                       {{nullptr, {"1000|2500500|2500500"}},
                        {u"INSERT INTO da VALUES (4000), (4001), (NULL)", {"1002|2508501|2508501"}},
                        {u"INSERT INTO db VALUES (5), (2001)", {"1004|2510507|2510507"}},
                        {u"DELETE FROM da WHERE k < 2500", {"503|1385751|1385751"}}});
}

// The automatic indices are filled once when made and made again for every execution: each kind of change another
// session commits between two executions of a prepared nested loop (a partner, a duplicate, a key moved, NULL keys,
// rows deleted, one side emptied) gives the rows a fresh hash join gives.
TEST_F(SqlJoinTest, PreparedNestedLoopFollowsEveryKindOfChangeByAnotherSession) {
  Numbers(u"na", 1, 400);
  Numbers(u"nb", 361, 80);
  TzvServerDatabase* other = OpenDb(NewSession());
  ASSERT_NE(other, nullptr);
  const TzvString nested = u"DECLARE $SQL$NO_HASH_JOIN BOOLEAN DEFAULT TRUE; DECLARE $SQL$NO_MERGE_JOIN BOOLEAN "
                           u"DEFAULT TRUE; SELECT COUNT(*), SUM(na.k), SUM(nb.k) FROM na JOIN nb ON na.k = nb.k";
  const TzvString hash = u"SELECT COUNT(*), SUM(na.k), SUM(nb.k) FROM na JOIN nb ON na.k = nb.k";
  // The nested loop's rows after each change (the hash join must agree).
  ExecuteAcrossChanges(other, nested, hash,
                       {{nullptr, {"40|15220|15220"}},
                        {u"INSERT INTO nb VALUES (5)", {"41|15225|15225"}},
                        {u"INSERT INTO nb VALUES (5)", {"42|15230|15230"}},
                        {u"UPDATE nb SET k = 1 WHERE k = 400", {"42|14831|14831"}},
                        {u"INSERT INTO na VALUES (NULL)", {"42|14831|14831"}},
                        {u"INSERT INTO nb VALUES (NULL)", {"42|14831|14831"}},
                        {u"DELETE FROM na WHERE k > 380", {"23|7421|7421"}},
                        {u"DELETE FROM nb", {"0|NULL|NULL"}}});
}

// Temporary writes of a statement that fail while they write, inside the session's transaction whose level takes no
// further level (as an ATOMIC block's, an INSERT's or an UPDATE's) and holds an uncommitted row of the session: the
// statement fails, but the session's level stays whole (not corrupted, no step left behind), so its COMMIT succeeds
// and keeps the row or its ROLLBACK undoes it; the temporary tables are gone; afterwards another session writes the
// same table at once instead of waiting for the session's locks. One case per writer: the merge join's copy of an
// input and its sorted keys' copy (both inside the joined table's fill, whose level they share), a set operation's
// result, a joined table's materialised result, a system table's cache. Each fails at the check numbered FailAt, the
// first one made while its temporary rows are written. The result-table copies (a DISTINCT's unique copy, the slice
// of a TOP with a start) and the automatic join index are called on the session's proxy with the request cancelled:
// each fails at its first deadline check, made while it copies.
namespace {
int32_t gTempWriteChecks = 0;
int32_t gTempWriteFailAt = 0;
void zvTempWriteCheck() {
  if (++gTempWriteChecks == gTempWriteFailAt) throw EzvBaseException(15461, TzvString(u"Processing cancelled"));
}
std::string zvJoinTestLevels(TzvServerDatabase* aDb) {
  TzvTransactionInfo info;
  if (aDb->TransContext()->TransactionGetInfo(info, false) != 0) return "none";
  std::string text;
  for (const TzvTransactionLevelInfo& level : info.tiLevels)
    text += "[" + std::to_string(level.tliLevel) + " +" + std::to_string(level.tliNestingCount) +
            (level.tliState.Contains(TzvTransactionLevelState::tlsCorrupted) ? " corrupted" : "") + "]";
  return text;
}
} // namespace

TEST_F(SqlJoinTest, TemporaryWritesFailingInsideALevelThatTakesNoFurtherLevelLeaveTheSessionsWorkWhole) {
  MakeIntegerTables();
  Numbers(u"g", 1, 5000, 4);
  Numbers(u"h", 1, 5000, 4);
  Numbers(u"hi", 1, 5000);
  ASSERT_EQ(Client(u"CREATE INDEX hi_k ON hi (k)").Code, 0);
  for (int32_t i = 0; i < 30; ++i) Numbers(zvUtf8ToString("w" + std::to_string(i)), 1, 1);
  enum class TCheck { Join, Walk, Cancel };
  struct TCase {
    const char* Title;
    const char16_t* Sql;
    TCheck Check;
    int32_t FailAt;
    std::function<void()> Call = nullptr; // in place of Sql, for TCheck::Cancel
  };
  SqlTableRef base(Proxy->TableByName(nullptr, u"", u"g", u"", TzvSqlOpenmode::somReadOnly, true, u""));
  SqlTableRef copied(base->CopyLimited(nullptr, 5000, 1, false, false));
  TzvSqlContext context(Proxy, 0, nullptr);
  context.DefineLocals({});
  const TCase cases[] = {
      {"merge join copying an input", u"DECLARE $SQL$NO_HASH_JOIN BOOLEAN DEFAULT TRUE; "
                                      u"SELECT COUNT(*) FROM (g JOIN h ON g.k = h.k AND g.pad = h.pad) AS j",
       TCheck::Join, 1},
      // g's keys are collected in memory first (checks 1-4), hi is read through its index; the copy of g's sorted
      // keys makes the fifth check.
      {"merge join writing sorted keys", u"DECLARE $SQL$NO_HASH_JOIN BOOLEAN DEFAULT TRUE; "
                                         u"SELECT COUNT(*) FROM (g JOIN hi ON g.k = hi.k) AS j",
       TCheck::Join, 5},
      {"union", u"SELECT k FROM g UNION SELECT k FROM hi", TCheck::Join, 9},
      {"joined table's result", u"SELECT g.k, h.k FROM g LEFT JOIN h ON g.k = h.k", TCheck::Join, 1},
      {"system table's cache", u"SELECT COUNT(*) FROM \"#FIELDS\" WHERE FIELD_NAME = 'k'", TCheck::Walk, 1},
      {"result table's unique copy", nullptr, TCheck::Cancel, 0,
       [&] { SqlTableRef unique(copied->CopyUnique(&context, nullptr, true, false, false, false, false)); }},
      // The check every 4096 rows skipped comes before the first row is copied.
      {"result table's slice", nullptr, TCheck::Cancel, 0,
       [&] { SqlTableRef slice(base->CopyLimited(nullptr, 10, 4500, false, false)); }},
      {"automatic join index", nullptr, TCheck::Cancel, 0,
       [&] {
         struct TzvDrop {
           TzvSqlTableProxy* Table;
           ~TzvDrop() { Table->RemoveExternalIndices(); }
         } drop{base.get()};
         EXPECT_TRUE(base->AddExternalIndex(u"g_k_auto", {u"k"}));
       }},
  };
  const auto call = [](const std::function<void()>& aCall) {
    TOutcome outcome;
    try {
      TzvJoinTestDeadline deadline;
      aCall();
    } catch (const EzvBaseException& e) {
      outcome.Code = e.ErrorCode();
      outcome.Error = zvStringToUtf8(e.Message());
    }
    return outcome;
  };
  TzvServerDatabase* otherDb = OpenDb(NewSession());
  const TzvSqlDeadlineCheck savedJoin = zvSqlJoinDeadlineCheck();
  const TzvSqlDicWalkCheck savedWalk = zvSqlDicWalkCheck();
  int32_t kept = 0;
  for (const TCase& c : cases) {
    for (const bool commit : {true, false}) {
      SCOPED_TRACE(std::string(c.Title) + (commit ? ", committed" : ", rolled back"));
      const int32_t tables = Engine->seTableCount.load();
      ASSERT_EQ(Proxy->StartTransaction(false, true, false, false), 0);
      const TOutcome inserted = Client(u"INSERT INTO t3 VALUES (100, 1)");
      ASSERT_EQ(inserted.Code, 0) << inserted.Error;
      const std::string levels = zvJoinTestLevels(Db);
      gTempWriteChecks = 0;
      gTempWriteFailAt = c.FailAt;
      TOutcome failed;
      if (c.Check == TCheck::Cancel) {
        *zvGetFailedFlag() = true;
        failed = call(c.Call);
        *zvGetFailedFlag() = false;
      } else {
        (c.Check == TCheck::Join ? zvSqlJoinDeadlineCheck() : zvSqlDicWalkCheck()) = &zvTempWriteCheck;
        failed = Client(c.Sql);
        zvSqlJoinDeadlineCheck() = savedJoin;
        zvSqlDicWalkCheck() = savedWalk;
      }
      EXPECT_EQ(failed.Code, 15461) << failed.Error;
      EXPECT_GE(gTempWriteChecks, c.FailAt);
      EXPECT_EQ(zvJoinTestLevels(Db), levels);
      EXPECT_EQ(Engine->seTableCount.load(), tables);
      // The session's own statements still run in its level and see its row.
      EXPECT_EQ(Rows(u"SELECT COUNT(*) FROM t3 WHERE x = 100"), Strings{std::to_string(kept + 1)});
      ASSERT_EQ(commit ? Db->TransactionCommit() : Db->TransactionRollback(), 0);
      ASSERT_EQ(zvJoinTestLevels(Db), "none");
      if (commit) ++kept;
      // Another session is not kept waiting: its write of the same table succeeds within a short statement time.
      const TzvJoinOutcome other = zvJoinClient(otherDb, u"UPDATE t3 SET y = y + 1 WHERE x = 100", 3000);
      EXPECT_EQ(other.Code, 0) << other.Error;
      EXPECT_EQ(zvJoinClient(otherDb, u"SELECT COUNT(*) FROM t3 WHERE x = 100").Rows, Strings{std::to_string(kept)});
    }
    // Unhindered, the same statement runs to its end.
    const TOutcome whole = c.Call != nullptr ? call(c.Call) : Client(c.Sql);
    EXPECT_EQ(whole.Code, 0) << whole.Error;
  }
}

// An INSERT ... SELECT, whose own level takes no further level, fails while its SELECT writes temporary rows, inside
// an explicit transaction of the session that already inserted a row: the INSERT is undone, the session's
// transaction commits with its earlier row, or rolls it back (the INSERT's level absorbs the failure: this held with
// the plain start as well). Unhindered, the temporary level folds into the INSERT's and the rows are committed.
TEST_F(SqlJoinTest, AnInsertSelectFailingWhileItsQueryWritesTemporaryRowsLeavesTheTransactionToEnd) {
  MakeIntegerTables();
  Numbers(u"g", 1, 5000);
  Numbers(u"hi", 1, 5000);
  struct TCase {
    const char* Title;
    const char16_t* Sql;
    int32_t FailAt;
  };
  const TCase cases[] = {
      {"union", u"INSERT INTO t3 SELECT k, 2 FROM g UNION SELECT k, 2 FROM hi", 9},
      {"joined table's result", u"INSERT INTO t3 SELECT g.k, 2 FROM g LEFT JOIN hi ON g.k = hi.k", 1},
  };
  const TzvSqlDeadlineCheck saved = zvSqlJoinDeadlineCheck();
  for (const TCase& c : cases) {
    for (const bool commit : {true, false}) {
      SCOPED_TRACE(std::string(c.Title) + (commit ? ", committed" : ", rolled back"));
      ASSERT_EQ(Client(u"DELETE FROM t3 WHERE y <> 1 OR y IS NULL").Code, 0);
      ASSERT_EQ(Db->TransactionStart(false, false), 0);
      ASSERT_EQ(Client(u"INSERT INTO t3 VALUES (100, 1)").Code, 0);
      gTempWriteChecks = 0;
      gTempWriteFailAt = c.FailAt;
      zvSqlJoinDeadlineCheck() = &zvTempWriteCheck;
      const TOutcome failed = Client(c.Sql);
      zvSqlJoinDeadlineCheck() = saved;
      EXPECT_EQ(failed.Code, 15461) << failed.Error;
      EXPECT_GE(gTempWriteChecks, c.FailAt);
      EXPECT_EQ(Rows(u"SELECT COUNT(*) FROM t3 WHERE y = 2"), Strings{"0"});
      ASSERT_EQ(commit ? Db->TransactionCommit() : Db->TransactionRollback(), 0);
      ASSERT_EQ(zvJoinTestLevels(Db), "none");
      EXPECT_EQ(Rows(u"SELECT COUNT(*) FROM t3 WHERE x = 100"), Strings{commit ? "1" : "0"});
      ASSERT_EQ(Client(u"DELETE FROM t3 WHERE x = 100").Code, 0);
    }
    ASSERT_EQ(Db->TransactionStart(false, false), 0);
    const TOutcome whole = Client(c.Sql);
    EXPECT_EQ(whole.Code, 0) << whole.Error;
    ASSERT_EQ(Db->TransactionCommit(), 0);
    EXPECT_EQ(zvJoinClient(OpenDb(NewSession()), u"SELECT COUNT(*), SUM(x) FROM t3 WHERE y = 2").Rows,
              Strings{"5000|12502500"});
    ASSERT_EQ(Client(u"DELETE FROM t3 WHERE y = 2").Code, 0);
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Rights: a join over a table the user may not read fails with the engine's code, never with an unknown column or
// an empty result.


namespace {

class SqlJoinRights : public TzvSqlSecureSalesFixture {
public:
  void SetUp() override {
    TzvSqlSecureSalesFixture::SetUp();
    if (!HasFatalFailure()) BuildIdTables({u"T", u"K"});
  }
};

} // namespace

TEST_F(SqlJoinRights, AJoinOverAnUnreadableTableFailsWithTheEnginesCode) {
  const TzvString sql = u"SELECT T.ID, K.ID FROM T LEFT JOIN K ON T.ID = K.ID";
  EXPECT_EQ(zvJoinClient(Sales(Login(u"Reader", u"r-pass")), sql).Code, 0);
  const TzvJoinOutcome blind = zvJoinClient(Sales(Login(u"Blind", u"b-pass")), sql);
  EXPECT_EQ(blind.Code, zvrcInsufficientTableRights) << blind.Error;
  EXPECT_THAT(blind.Error, ::testing::Not(::testing::HasSubstr("Unknown column")));
}

// ---------------------------------------------------------------------------------------------------------------
// A FULL JOIN whose result is many times the block cache: a 1 MB cache with the engine's temporary store.

namespace {

class SqlJoinBeyondTheCache : public SqlJoinTest {
public:
  void BeforeEngineStart() override {
    SqlJoinTest::BeforeEngineStart();
    Engine->SetMaxRAM(1);
    Engine->SetTempStoreSize(64);
  }
};

} // namespace

// The result (30,000 rows of about 400 bytes, some 12 MB) goes to the temporary store while the cache memory held in
// memory stays within the 1 MB budget, by the store's and the cache's own counters; every row is there.
TEST_F(SqlJoinBeyondTheCache, AFullJoinLargerThanTheCacheSpillsAndStaysWithinTheBudget) {
  Numbers(u"g", 1, 20000, 200);
  Numbers(u"h", 10001, 20000, 200);
  TzvBufferManager* cache = Engine->BufferManager();
  TzvBaseTempStorage* store = cache->bmTempStore;
  ASSERT_NE(store, nullptr);
  const int64_t inUse = store->GetInUse();
  store->ResetPeakResident();
  auto run = Direct(u"SELECT COUNT(*), COUNT(g.k), COUNT(h.k), SUM(g.k), SUM(h.k) FROM g FULL JOIN h ON g.k = h.k");
  TzvSqlJoinTableExp* join = run->Join();
  ASSERT_NE(join, nullptr);
  ASSERT_NE(join->FResultTable, nullptr);
  EXPECT_EQ(join->FResultTable->GetRecordCount(), 30000u);
  // The result's blocks went to the store (about 12.8 MB), while the cache memory held in memory never passed the
  // 1 MB budget by more than the few pages a replacement pass finds before it trims (one page when measured).
  EXPECT_GT(store->GetInUse() - inUse, 8 * 1048576);
  EXPECT_LE(store->tsPeakResidentBytes.load(), 1048576 + 16 * 4096);
  EXPECT_EQ(cache->bmPagesBeyondBudget(), 0);
  ASSERT_NE(run->Result, nullptr);
  ASSERT_TRUE(run->Result->First());
  std::string row;
  for (int32_t i = 0; i < run->Result->FieldCount(); ++i) row += zvJoinText(run->Result->FieldNC(i)->GetValue()) + "|";
  EXPECT_EQ(row, "30000|20000|20000|200010000|400010000|");
}

// A nested loop whose join index holds more than the cache: 12,000 rows keyed by a text of about 110 characters (a
// third of them with trailing blanks, every key twice, some NULL) are copied into the index table (some 3 MB against
// the 1 MB cache) and probed by 3,000 rows, a seventh of them differing from their partner only by a trailing blank.
// The pairs are those the hash join finds and those an exact comparison of the texts gives.
TEST_F(SqlJoinBeyondTheCache, ANestedLoopProbesATextJoinIndexLargerThanTheCache) {
  const auto text = [](int32_t aK) {
    std::string s = std::string(100, 'x') + "s" + std::to_string(aK % 6000);
    if (aK % 3 == 0) s += "  ";
    return s;
  };
  MakeTable(u"g", {{u"k", FT::zvtInt32, 0}, {u"s", FT::zvtNullString, 120}}, {});
  MakeTable(u"h", {{u"s", FT::zvtNullString, 120}, {u"w", FT::zvtInt32, 0}}, {});
  std::map<std::string, std::vector<int32_t>> keys;
  std::vector<std::pair<std::string, int32_t>> probes;
  ASSERT_EQ(Proxy->StartTransaction(false, false, false, false), 0);
  {
    SqlTableRef g(Proxy->TableByName(nullptr, u"", u"g", u"", TzvSqlOpenmode::somWriteShared, true, u""));
    for (int32_t k = 1; k <= 12000; ++k) {
      g->Insert();
      g->FieldNC(0)->SetValue(TzvVariant(k));
      if (k % 97 != 0) {
        g->FieldNC(1)->SetValue(TzvVariant(zvUtf8ToString(text(k))));
        keys[text(k)].push_back(k);
      }
      ASSERT_EQ(g->Post(false), 0);
    }
    SqlTableRef h(Proxy->TableByName(nullptr, u"", u"h", u"", TzvSqlOpenmode::somWriteShared, true, u""));
    for (int32_t j = 1; j <= 3000; ++j) {
      h->Insert();
      if (j % 50 != 0) {
        const std::string s = text(2 * j) + (j % 7 == 0 ? " " : "");
        h->FieldNC(0)->SetValue(TzvVariant(zvUtf8ToString(s)));
        probes.emplace_back(s, j);
      }
      h->FieldNC(1)->SetValue(TzvVariant(j));
      ASSERT_EQ(h->Post(false), 0);
    }
  }
  Proxy->Commit();
  int64_t pairs = 0, sumK = 0, sumW = 0;
  for (const auto& [s, w] : probes) {
    const auto it = keys.find(s);
    if (it == keys.end()) continue;
    for (int32_t k : it->second) {
      ++pairs;
      sumK += k;
      sumW += w;
    }
  }
  ASSERT_GT(pairs, 4000);
  const std::string expected = std::to_string(pairs) + "|" + std::to_string(sumK) + "|" + std::to_string(sumW);
  const TzvString join = u"SELECT COUNT(*), SUM(g.k), SUM(h.w) FROM g JOIN h ON g.s = h.s";
  EXPECT_EQ(Rows(u"DECLARE $SQL$NO_MERGE_JOIN BOOLEAN DEFAULT TRUE; " + join), Strings{expected});
  TzvBufferManager* cache = Engine->BufferManager();
  TzvBaseTempStorage* store = cache->bmTempStore;
  ASSERT_NE(store, nullptr);
  const int64_t inUse = store->GetInUse();
  auto run = Direct(u"#L + #V +; DECLARE $SQL$NO_HASH_JOIN BOOLEAN DEFAULT TRUE; DECLARE $SQL$NO_MERGE_JOIN BOOLEAN "
                    u"DEFAULT TRUE; " +
                    join);
  const Strings lines = zvqPlanLogLines(run->Script.Root->LogList());
  EXPECT_EQ(std::count_if(
                lines.begin(), lines.end(),
                [](const std::string& l) { return l.find("Filled index $AUTO_JOIN_INDEX#1 of table g") != l.npos; }),
            1)
      << ::testing::PrintToString(lines);
  // The index table's blocks went to the temporary store: it holds more than the cache.
  EXPECT_GT(store->GetInUse() - inUse, 1048576);
  EXPECT_EQ(cache->bmPagesBeyondBudget(), 0);
  ASSERT_NE(run->Result, nullptr);
  ASSERT_TRUE(run->Result->First());
  std::string row;
  for (int32_t i = 0; i < run->Result->FieldCount(); ++i)
    row += (i == 0 ? "" : "|") + zvJoinText(run->Result->FieldNC(i)->GetValue());
  EXPECT_EQ(row, expected);
}
