// A prepared SELECT plans once and keeps its plan, its WHERE filters and its aggregate list from one execution to the
// next. What the plan depends on still moves it: an index another session creates or drops is used or left from the
// next execution on, each execution's parameters give its own key range, and a correlated subquery reads its inner
// table afresh on every run. The statement log's "Rows read" shows which plan an execution took.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "zvsqlEngineFixture.h"
#include "zvsdCursor.h"
#include "zvsqlBlock.h"
#include "zvsqlClientRun.h"
#include "zvsqlEngine.h"
#include "zvsqlLogicEmbedded.h"
#include "zvsqlPreparedRows.h"
#include "zvsqlStatement.h"
#include "zvsrRequestDeadline.h"

namespace {

using PlanRows = std::vector<std::string>;

// One prepared statement with the statement log on: each execution's sorted rows and the rows it read.
class TzvPlanClient {
public:
  // aTimeout (ms) also ends a wait for another session's lock.
  TzvPlanClient(TzvAbstractDatabase* aDatabase, const TzvString& aSql, uint32_t aTimeout = 10000) {
    EXPECT_EQ(aDatabase->StatementAlloc(fStatement, aTimeout), 0);
    TzvMemoryStream stream;
    EXPECT_EQ(fStatement->Prepare(TzvStatementType::stQuery, aSql, &stream), 0) << zvStringToUtf8(aSql);
    auto* sql = dynamic_cast<TzvSqlStatement*>(fStatement);
    if (sql != nullptr && sql->RootNode() != nullptr) sql->RootNode()->SetLogging(true);
  }
  ~TzvPlanClient() { fStatement->Close(); }
  TzvPlanClient(const TzvPlanClient&) = delete;
  TzvPlanClient& operator=(const TzvPlanClient&) = delete;

  struct TRun {
    PlanRows Rows;
    PlanRows ReadOrder;    // the rows as the cursor handed them out
    int64_t RowsRead = -1; // the first "Rows read:" of the log
  };
  TRun Exec(std::initializer_list<int32_t> aParams = {}) {
    if (aParams.size() > 0) {
      EXPECT_EQ(fStatement->SetParams(zvSqlInt32Params(aParams), nullptr), 0);
    }
    TRun run;
    TzvMemoryStream stream;
    TzvAbstractCursor* cursor = nullptr;
    EXPECT_EQ(fStatement->Exec(cursor, TzvOpenMode::omReadOnly, &stream), 0);
    run.ReadOrder = zvSqlRowTexts(cursor);
    run.Rows = run.ReadOrder;
    std::sort(run.Rows.begin(), run.Rows.end());
    if (cursor != nullptr) cursor->Close();
    const std::string log(static_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.Size()));
    const size_t at = log.find("Rows read:");
    if (at != std::string::npos) run.RowsRead = std::stoll(log.substr(at + 10));
    return run;
  }

  // An execution's result code; its rows are not read.
  TzvResult ExecCode(std::initializer_list<int32_t> aParams) {
    EXPECT_EQ(fStatement->SetParams(zvSqlInt32Params(aParams), nullptr), 0);
    return ExecCode();
  }
  TzvResult ExecCode() {
    TzvMemoryStream stream;
    TzvAbstractCursor* cursor = nullptr;
    const TzvResult code = fStatement->Exec(cursor, TzvOpenMode::omReadOnly, &stream);
    if (cursor != nullptr) cursor->Close();
    return code;
  }

  TzvAbstractStatement* Statement() const noexcept { return fStatement; }

private:
  TzvAbstractStatement* fStatement = nullptr;
};

class SqlPreparedPlanTest : public SqlEngineFixture {
public:
  void SetUp() override {
    SqlEngineFixture::SetUp();
    Other = OpenDb(NewSession());
    zvSetTimeout(0, true);
  }
  // t (id, k, v): id 0..199, k = id % 50 (four rows per k), v = id * 10.
  void FillT() {
    Exec(Db, u"CREATE TABLE t (id INTEGER, k INTEGER, v INTEGER)");
    TzvString values;
    for (int32_t i = 0; i < 200; ++i)
      values += zvUtf8ToString((i > 0 ? ", (" : "(") + std::to_string(i) + ", " + std::to_string(i % 50) + ", " +
                               std::to_string(i * 10) + ")");
    Exec(Db, u"INSERT INTO t VALUES " + values);
  }
  // c (id, score) and o (id, cust_id, amount) with an index on o.cust_id, holding the given VALUES rows.
  void MakeCustomersAndOrders(const TzvString& aCustomers, const TzvString& aOrders) {
    Exec(Db, u"CREATE TABLE c (id INTEGER PRIMARY KEY, score INTEGER)");
    Exec(Db, u"CREATE TABLE o (id INTEGER PRIMARY KEY, cust_id INTEGER, amount INTEGER)");
    Exec(Db, u"CREATE INDEX o_cust ON o (cust_id)");
    Exec(Db, u"INSERT INTO c VALUES " + aCustomers);
    Exec(Db, u"INSERT INTO o VALUES " + aOrders);
  }
  // The ids of t with k = aK, as the rows of "SELECT id ..." read them.
  static PlanRows IdsWithK(int32_t aK) {
    PlanRows rows;
    for (int32_t i = aK; i < 200; i += 50) rows.push_back(std::to_string(i));
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  TzvServerDatabase* Other = nullptr;
};

} // namespace

// Another session creates an index between two executions: the next execution reads the key's rows through it; after
// the index is dropped the execution reads the table again. The rows stay right throughout, as do the WHERE filters
// the statement keeps (the v condition).
TEST_F(SqlPreparedPlanTest, ThePlanFollowsAnIndexAnotherSessionCreatesAndDrops) {
  FillT();
  TzvPlanClient select(Db, u"SELECT id FROM t WHERE k = ? AND v >= 0");
  const auto check = [&](int32_t aK, int64_t aRowsRead) {
    SCOPED_TRACE(aK);
    const TzvPlanClient::TRun run = select.Exec({aK});
    EXPECT_EQ(run.Rows, IdsWithK(aK));
    EXPECT_EQ(run.RowsRead, aRowsRead);
  };
  check(3, 200);
  check(7, 200);
  Exec(Other, u"CREATE INDEX t_k ON t (k)");
  check(3, 4);
  check(49, 4);
  Exec(Other, u"INSERT INTO t VALUES (1000, 49, 5)");
  {
    const TzvPlanClient::TRun run = select.Exec({49});
    PlanRows expected = IdsWithK(49);
    expected.push_back("1000");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(run.Rows, expected);
    EXPECT_EQ(run.RowsRead, 5);
  }
  Exec(Other, u"DELETE FROM t WHERE id = 1000");
  Exec(Other, u"DROP INDEX t.t_k");
  check(3, 200);
  check(0, 200);
  Exec(Other, u"CREATE INDEX t_k2 ON t (k, v)");
  check(12, 4);
}

// One prepared range whose parameters move it from no row to every row to one row and back: each execution reads
// exactly the rows its own bounds hold.
TEST_F(SqlPreparedPlanTest, EachExecutionReadsTheRangeOfItsOwnParameters) {
  FillT();
  Exec(Db, u"CREATE INDEX t_k ON t (k)");
  TzvPlanClient select(Db, u"SELECT id FROM t WHERE k BETWEEN ? AND ?");
  const struct {
    int32_t Low, High;
    int64_t Rows;
  } cases[] = {{100, 200, 0}, {0, 49, 200}, {7, 7, 4}, {50, 10, 0}, {-5, 0, 4}, {48, 1000, 8}, {0, 49, 200}, {9, 9, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.Low) + ".." + std::to_string(c.High));
    const TzvPlanClient::TRun run = select.Exec({c.Low, c.High});
    PlanRows expected;
    for (int32_t k = std::max(c.Low, 0); k <= std::min(c.High, 49); ++k)
      for (const std::string& id : IdsWithK(k)) expected.push_back(id);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(run.Rows, expected);
    EXPECT_EQ(static_cast<int64_t>(run.Rows.size()), c.Rows);
    EXPECT_EQ(run.RowsRead, c.Rows);
  }
  // A single key, prepared once: the one row's range, then none, then the row again.
  Exec(Db, u"CREATE INDEX t_id ON t (id)");
  TzvPlanClient point(Db, u"SELECT v FROM t WHERE id = ?");
  for (const auto& [id, rows] : std::vector<std::pair<int32_t, PlanRows>>{
           {5, {"50"}}, {500, {}}, {199, {"1990"}}, {-1, {}}, {0, {"0"}}}) {
    SCOPED_TRACE(id);
    const TzvPlanClient::TRun run = point.Exec({id});
    EXPECT_EQ(run.Rows, rows);
    EXPECT_EQ(run.RowsRead, static_cast<int64_t>(rows.size()));
  }
}

// Point selects by the whole of a unique key (a primary key of one and of two columns) look their one entry up and
// read its row: every execution reads the row its parameters name as it stands then, and nothing where there is
// none, through the other session's committed inserts, updates and deletes between executions, through this
// session's own changes inside a transaction (and their rollback), and as the inner probe of an EXISTS that stops
// at the row it finds.
TEST_F(SqlPreparedPlanTest, PointSelectsByAUniqueKeyReadTheRowAsItStandsAtEachExecution) {
  Exec(Db, u"CREATE TABLE u (id INTEGER PRIMARY KEY, v INTEGER, s VARCHAR(12))");
  Exec(Db, u"CREATE TABLE w (a INTEGER, b INTEGER, v INTEGER, PRIMARY KEY (a, b))");
  TzvString rows, pairs;
  for (int32_t i = 1; i <= 300; ++i) {
    rows += zvUtf8ToString((i > 1 ? ", (" : "(") + std::to_string(i) + ", " + std::to_string(i * 10) + ", 'r" +
                           std::to_string(i) + "')");
    pairs += zvUtf8ToString((i > 1 ? ", (" : "(") + std::to_string(i % 7) + ", " + std::to_string(i) + ", " +
                            std::to_string(i) + ")");
  }
  Exec(Db, u"INSERT INTO u VALUES " + rows);
  Exec(Db, u"INSERT INTO w VALUES " + pairs);
  TzvPlanClient point(Db, u"SELECT v, s FROM u WHERE id = ?");
  TzvPlanClient pair(Db, u"SELECT v FROM w WHERE a = ? AND b = ?");
  TzvPlanClient exists(Db, u"SELECT COUNT(*) FROM w WHERE b < 4 AND EXISTS (SELECT v FROM u WHERE id = ?)");
  const auto at = [&](int32_t aId, const PlanRows& aRows) {
    SCOPED_TRACE(aId);
    const TzvPlanClient::TRun run = point.Exec({aId});
    EXPECT_EQ(run.Rows, aRows);
    EXPECT_EQ(run.RowsRead, static_cast<int64_t>(aRows.size()));
  };
  const auto atPair = [&](int32_t aA, int32_t aB, const PlanRows& aRows) {
    SCOPED_TRACE(std::to_string(aA) + "," + std::to_string(aB));
    const TzvPlanClient::TRun run = pair.Exec({aA, aB});
    EXPECT_EQ(run.Rows, aRows);
    EXPECT_EQ(run.RowsRead, static_cast<int64_t>(aRows.size()));
  };
  for (const int32_t id : {1, 150, 300}) at(id, {std::to_string(id * 10) + "|r" + std::to_string(id)});
  for (const int32_t id : {0, 301, -7}) at(id, {});
  atPair(3, 10, {"10"});
  atPair(3, 11, {});
  atPair(4, 11, {"11"});
  EXPECT_EQ(exists.Exec({150}).Rows, PlanRows({"3"}));
  EXPECT_EQ(exists.Exec({400}).Rows, PlanRows({"0"}));

  Exec(Other, u"UPDATE u SET v = 7, s = 'changed' WHERE id = 150");
  Exec(Other, u"DELETE FROM u WHERE id = 1");
  Exec(Other, u"INSERT INTO u VALUES (301, 3010, 'new'), (0, 0, 'zero')");
  Exec(Other, u"UPDATE w SET b = 12 WHERE a = 3 AND b = 10");
  at(150, {"7|changed"});
  at(1, {});
  at(301, {"3010|new"});
  at(0, {"0|zero"});
  atPair(3, 10, {});
  atPair(3, 12, {"10"});
  EXPECT_EQ(exists.Exec({1}).Rows, PlanRows({"0"}));
  EXPECT_EQ(exists.Exec({301}).Rows, PlanRows({"3"}));

  // This session's own changes inside its transaction, then their rollback.
  ASSERT_EQ(Db->TransactionStart(false, false), 0);
  at(150, {"7|changed"});
  Exec(Db, u"UPDATE u SET v = 8 WHERE id = 150");
  Exec(Db, u"DELETE FROM u WHERE id = 301");
  Exec(Db, u"INSERT INTO u VALUES (1, 11, 'again')");
  for (int32_t round = 0; round < 2; ++round) {
    at(150, {"8|changed"});
    at(301, {});
    at(1, {"11|again"});
    at(2, {"20|r2"});
  }
  ASSERT_EQ(Db->TransactionRollback(), 0);
  at(150, {"7|changed"});
  at(301, {"3010|new"});
  at(1, {});
}

// An equality on an index another session added reads every duplicate of its value and nothing past it, many
// duplicates over several index leaves among them, the first and last key values and absent ones; the other session's
// inserts, deletes and another index made and dropped between executions are followed.
TEST_F(SqlPreparedPlanTest, AnEqualityReadsEveryDuplicateOfItsValueThroughAnAddedIndex) {
  // d (id, k, pad): k = 5 for ids 0..299, else k = id % 10 for ids 300..399.
  Exec(Db, u"CREATE TABLE d (id INTEGER, k INTEGER, pad VARCHAR(40))");
  std::vector<int32_t> keyOf;
  TzvString values;
  for (int32_t i = 0; i < 400; ++i) {
    keyOf.push_back(i < 300 ? 5 : i % 10);
    values += zvUtf8ToString((i > 0 ? ", (" : "(") + std::to_string(i) + ", " + std::to_string(keyOf.back()) +
                             ", 'row " + std::to_string(i) + "')");
  }
  Exec(Db, u"INSERT INTO d VALUES " + values);
  Exec(Other, u"CREATE INDEX d_k ON d (k, pad)");
  TzvPlanClient select(Db, u"SELECT id FROM d WHERE k = ?");
  const auto check = [&](int32_t aK) {
    SCOPED_TRACE(aK);
    PlanRows expected;
    for (size_t i = 0; i < keyOf.size(); ++i)
      if (keyOf[i] == aK) expected.push_back(std::to_string(i));
    std::sort(expected.begin(), expected.end());
    const TzvPlanClient::TRun run = select.Exec({aK});
    EXPECT_EQ(run.Rows, expected);
    EXPECT_EQ(run.RowsRead, static_cast<int64_t>(expected.size()));
  };
  for (const int32_t k : {5, 0, 9, 4, 6, 10, -1, 5}) check(k);
  // The other session adds a duplicate at each end of the value's keys and removes one in the middle.
  Exec(Other, u"INSERT INTO d VALUES (400, 5, '!'), (401, 5, '~')");
  keyOf.push_back(5);
  keyOf.push_back(5);
  Exec(Other, u"DELETE FROM d WHERE id = 150");
  keyOf[150] = -100;
  check(5);
  check(6);
  // Another index made and dropped by the other session leaves the rows as they are.
  Exec(Other, u"CREATE INDEX d_id ON d (id)");
  check(5);
  Exec(Other, u"DROP INDEX d.d_id");
  check(9);
  check(5);
}

// A correlated subquery's inner table changes between two executions of the prepared statement (by another session):
// each execution's aggregates are computed from the inner rows of its own moment, for every outer row.
TEST_F(SqlPreparedPlanTest, ACorrelatedSubqueryReadsItsInnerTableAfreshOnEveryExecution) {
  MakeCustomersAndOrders(u"(1, 10), (2, 20), (3, 30), (4, 40)",
                         u"(1, 1, 5), (2, 1, 15), (3, 2, 30), (4, 3, 10), (5, 3, 20)");
  TzvPlanClient above(Db, u"SELECT c.id FROM c WHERE c.score > (SELECT MAX(amount) FROM o WHERE o.cust_id = c.id)");
  TzvPlanClient counted(Db, u"SELECT c.id, (SELECT COUNT(*) FROM o WHERE o.cust_id = c.id AND o.amount > ?) FROM c");
  TzvPlanClient total(Db, u"SELECT COUNT(*), SUM(score) FROM c WHERE id > ?");
  // A WHERE filter holding a query of its own is made afresh for every execution.
  TzvPlanClient filtered(Db, u"SELECT id FROM c WHERE score > (SELECT MAX(amount) FROM o WHERE amount < 35) AND id > ?");
  TzvPlanClient weighed(
      Db, u"SELECT c.id FROM c WHERE c.id BETWEEN 2 AND 3 AND c.score > (SELECT AVG(amount) FROM o WHERE o.cust_id = c.id)");
  // MAX per customer: 1 -> 15, 2 -> 30, 3 -> 20, 4 -> none.
  EXPECT_EQ(above.Exec().Rows, PlanRows({"3"}));
  EXPECT_EQ(counted.Exec({9}).Rows, PlanRows({"1|1", "2|1", "3|2", "4|0"}));
  EXPECT_EQ(total.Exec({1}).Rows, PlanRows({"3|90"}));
  EXPECT_EQ(weighed.Exec().Rows, PlanRows({"3"}));
  EXPECT_EQ(filtered.Exec({1}).Rows, PlanRows({"4"}));
  Exec(Other, u"INSERT INTO o VALUES (6, 4, 1), (7, 2, 0)");
  Exec(Other, u"UPDATE o SET amount = 100 WHERE id = 5");
  Exec(Other, u"UPDATE c SET score = 50 WHERE id = 2");
  // MAX now: 1 -> 15, 2 -> 30, 3 -> 100, 4 -> 1.
  EXPECT_EQ(above.Exec().Rows, PlanRows({"2", "4"}));
  EXPECT_EQ(weighed.Exec().Rows, PlanRows({"2"})); // AVG now 2 -> 15, 3 -> 55
  EXPECT_EQ(filtered.Exec({1}).Rows, PlanRows({"2", "4"}));
  EXPECT_EQ(filtered.Exec({2}).Rows, PlanRows({"4"}));
  EXPECT_EQ(counted.Exec({9}).Rows, PlanRows({"1|1", "2|1", "3|2", "4|0"}));
  EXPECT_EQ(counted.Exec({0}).Rows, PlanRows({"1|2", "2|1", "3|2", "4|1"}));
  EXPECT_EQ(counted.Exec({50}).Rows, PlanRows({"1|0", "2|0", "3|1", "4|0"}));
  EXPECT_EQ(total.Exec({1}).Rows, PlanRows({"3|120"}));
  EXPECT_EQ(total.Exec({3}).Rows, PlanRows({"1|40"}));
  Exec(Other, u"DELETE FROM o WHERE cust_id = 1");
  Exec(Other, u"DELETE FROM c WHERE id = 4");
  // MAX now: 1 -> none, 2 -> 30, 3 -> 100.
  EXPECT_EQ(above.Exec().Rows, PlanRows({"2"}));
  EXPECT_EQ(weighed.Exec().Rows, PlanRows({"2"}));
  EXPECT_EQ(filtered.Exec({0}).Rows, PlanRows({"2"}));
  Exec(Other, u"UPDATE o SET amount = 20 WHERE id = 3");
  EXPECT_EQ(filtered.Exec({0}).Rows, PlanRows({"2", "3"}));
  EXPECT_EQ(counted.Exec({0}).Rows, PlanRows({"1|0", "2|1", "3|2"}));
  EXPECT_EQ(total.Exec({0}).Rows, PlanRows({"3|90"}));
}

// Aggregate subqueries of one prepared query (correlated with HAVING, uncorrelated, in WHERE, and one nested in
// another's WHERE) answer every execution from the inner rows of its moment: rows another session commits in between
// count; while another session's open transaction holds the inner table the execution waits and fails with the lock
// error rather than answer from an earlier execution; the session's own open transaction's changes count for it and
// go with its rollback.
TEST_F(SqlPreparedPlanTest, AggregateSubqueriesAnswerFromTheInnerRowsOfEachExecution) {
  MakeCustomersAndOrders(u"(1, 10), (2, 20), (3, 30)", u"(1, 1, 5), (2, 1, 15), (3, 2, 30)");
  // Per customer: the sum of two or more orders, the largest order of all, the orders at or above the customer's
  // average (an empty integer average is 0 here); customers whose score passes their smallest order, and 3.
  TzvPlanClient query(Db,
                      u"SELECT c.id, (SELECT SUM(amount) FROM o WHERE o.cust_id = c.id HAVING COUNT(*) > 1), "
                      u"(SELECT MAX(amount) FROM o), (SELECT COUNT(*) FROM o WHERE o.cust_id = c.id AND o.amount >= "
                      u"(SELECT AVG(o2.amount) FROM o o2 WHERE o2.cust_id = c.id)) FROM c "
                      u"WHERE c.score > (SELECT MIN(amount) FROM o WHERE o.cust_id = c.id) OR c.id = 3",
                      2000);
  EXPECT_EQ(query.Exec().Rows, PlanRows({"1|20|30|1", "3|NULL|30|0"}));
  Exec(Other, u"INSERT INTO o VALUES (4, 3, 40), (5, 2, 1)");
  const PlanRows committed{"1|20|40|1", "2|31|40|1", "3|NULL|40|1"};
  EXPECT_EQ(query.Exec().Rows, committed);
  ASSERT_EQ(Other->TransactionStart(false, false), 0);
  Exec(Other, u"UPDATE o SET amount = 100 WHERE id = 1");
  EXPECT_EQ(query.ExecCode(), zvrcLockTimeout);
  ASSERT_EQ(Other->TransactionRollback(), 0);
  EXPECT_EQ(query.Exec().Rows, committed);
  ASSERT_EQ(Db->TransactionStart(false, false), 0);
  Exec(Db, u"DELETE FROM o WHERE cust_id = 1");
  EXPECT_EQ(query.Exec().Rows, PlanRows({"2|31|40|1", "3|NULL|40|1"}));
  ASSERT_EQ(Db->TransactionRollback(), 0);
  EXPECT_EQ(query.Exec().Rows, committed);
  Exec(Other, u"UPDATE o SET amount = 50 WHERE id = 3");
  EXPECT_EQ(query.Exec().Rows, PlanRows({"1|20|50|1", "2|51|50|1", "3|NULL|50|1"}));
}

// A prepared aggregate without GROUP BY keeps its one-row result table between executions: every execution counts
// what is committed at its moment (another session changes the rows in between), a cursor the client still holds
// keeps the row it was given, and the COUNT(*) shortcut (no WHERE) refills its table alike.
TEST_F(SqlPreparedPlanTest, AnAggregateRowIsCountedAfreshByEveryExecution) {
  FillT();
  Exec(Db, u"CREATE INDEX t_k ON t (k)");
  TzvPlanClient sum(Db, u"SELECT COUNT(*), SUM(v), MAX(id) FROM t WHERE k = ?");
  TzvPlanClient all(Db, u"SELECT COUNT(*) FROM t");
  int32_t rows = 200;
  for (int32_t i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    const int32_t k = i % 50;
    const int32_t added = 1000 + i;
    if (i % 3 == 0) {
      Exec(Other, zvUtf8ToString("INSERT INTO t VALUES (" + std::to_string(added) + ", " + std::to_string(k) + ", 1)"));
      ++rows;
    }
    int64_t count = 0, total = 0, top = -1;
    for (int32_t id = k; id < 200; id += 50) ++count, total += id * 10, top = id;
    if (i % 3 == 0) ++count, total += 1, top = added;
    const TzvPlanClient::TRun run = sum.Exec({k});
    EXPECT_EQ(run.Rows, PlanRows({std::to_string(count) + "|" + std::to_string(total) + "|" + std::to_string(top)}));
    EXPECT_EQ(run.RowsRead, count);
    EXPECT_EQ(all.Exec().Rows, PlanRows({std::to_string(rows)}));
    if (i % 3 == 0) {
      Exec(Other, zvUtf8ToString("DELETE FROM t WHERE id = " + std::to_string(added)));
      --rows;
    }
  }
}

// A cursor of an earlier execution of an aggregate still reads its own row after later executions refilled theirs.
TEST_F(SqlPreparedPlanTest, AHeldAggregateCursorKeepsItsRow) {
  FillT();
  TzvAbstractStatement* statement = nullptr;
  ASSERT_EQ(Db->StatementAlloc(statement, 10000), 0);
  TzvMemoryStream stream;
  ASSERT_EQ(statement->Prepare(TzvStatementType::stQuery, u"SELECT COUNT(*), SUM(v) FROM t WHERE id < 10", &stream),
            0);
  const auto read = [](TzvAbstractCursor* aCursor) {
    PlanRows rows;
    for (const std::vector<TzvVariant>& row : zvSqlCursorRows(aCursor))
      rows.push_back(zvStringToUtf8(row[0].ToString()) + "|" + zvStringToUtf8(row[1].ToString()));
    return rows;
  };
  TzvAbstractCursor* held = nullptr;
  ASSERT_EQ(statement->Exec(held, TzvOpenMode::omReadOnly, &stream), 0);
  ASSERT_NE(held, nullptr);
  Exec(Other, u"DELETE FROM t WHERE id < 5");
  for (int32_t i = 0; i < 3; ++i) {
    TzvAbstractCursor* next = nullptr;
    ASSERT_EQ(statement->Exec(next, TzvOpenMode::omReadOnly, &stream), 0);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(read(next), PlanRows({"5|350"}));
    next->Close();
  }
  EXPECT_EQ(read(held), PlanRows({"10|450"}));
  held->Close();
  statement->Close();
}

// Parameters of a prepared statement that only its nested queries read (a scalar subquery in the WHERE clause and in
// the select list, IN, EXISTS and MATCH subqueries, a derived table): every execution answers with its own values,
// while another session changes the rows in between.
TEST_F(SqlPreparedPlanTest, NestedQueriesTakeTheParametersOfEachExecution) {
  FillT();
  Exec(Db, u"CREATE INDEX t_k ON t (k)");
  TzvPlanClient above(Db, u"SELECT COUNT(*) FROM t WHERE v >= (SELECT MAX(v) FROM t WHERE k = ?)");
  TzvPlanClient listed(Db, u"SELECT id, (SELECT COUNT(*) FROM t WHERE k = ?) FROM t WHERE id = 0");
  TzvPlanClient within(Db, u"SELECT id FROM t WHERE k = 3 AND id IN (SELECT id FROM t WHERE v < ?)");
  TzvPlanClient exists(Db, u"SELECT COUNT(*) FROM t WHERE k = 1 AND EXISTS (SELECT id FROM t WHERE id = ?)");
  TzvPlanClient matched(Db, u"SELECT id FROM t WHERE k = 2 AND id MATCH (SELECT id FROM t WHERE id >= ?)");
  TzvPlanClient derived(Db, u"SELECT COUNT(*) FROM (SELECT id FROM t WHERE k < ?) AS d");
  const auto ids = [](std::initializer_list<int32_t> aIds) {
    PlanRows rows;
    for (const int32_t id : aIds) rows.push_back(std::to_string(id));
    std::sort(rows.begin(), rows.end());
    return rows;
  };
  int32_t extra = 0; // rows the other session added with k = 7 and v = 5000
  for (int32_t round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    for (const int32_t k : {7, 0, 49, 7}) {
      SCOPED_TRACE(k);
      // MAX(v) of k: 5000 once a row was added to k = 7, else (150 + k) * 10; rows at or above it (the added rows
      // always among them).
      const int32_t atOrAbove = k == 7 && extra > 0 ? extra : 50 - k + extra;
      EXPECT_EQ(above.Exec({k}).Rows, PlanRows({std::to_string(atOrAbove)}));
      EXPECT_EQ(listed.Exec({k}).Rows, PlanRows({"0|" + std::to_string(4 + (k == 7 ? extra : 0))}));
      EXPECT_EQ(derived.Exec({k}).Rows, PlanRows({std::to_string(4 * k + (k > 7 ? extra : 0))}));
    }
    EXPECT_EQ(within.Exec({600}).Rows, ids({3, 53}));
    EXPECT_EQ(within.Exec({0}).Rows, PlanRows());
    EXPECT_EQ(within.Exec({2000}).Rows, ids({3, 53, 103, 153}));
    EXPECT_EQ(exists.Exec({5}).Rows, PlanRows({"4"}));
    EXPECT_EQ(exists.Exec({-5}).Rows, PlanRows({"0"}));
    EXPECT_EQ(exists.Exec({999 + round}).Rows, PlanRows({round > 0 ? "4" : "0"}));
    EXPECT_EQ(matched.Exec({100}).Rows, ids({102, 152}));
    EXPECT_EQ(matched.Exec({0}).Rows, ids({2, 52, 102, 152}));
    EXPECT_EQ(matched.Exec({500}).Rows, PlanRows());
    Exec(Other, zvUtf8ToString("INSERT INTO t VALUES (" + std::to_string(1000 + round) + ", 7, 5000)"));
    ++extra;
  }
}

// SYSTEM_ROW# numbers the rows of every execution of a prepared statement from 1, however many rows each has.
TEST_F(SqlPreparedPlanTest, SystemRowNumbersTheRowsOfEveryExecution) {
  FillT();
  TzvPlanClient numbered(Db, u"SELECT SYSTEM_ROW#, k FROM t WHERE id < ?");
  TzvPlanClient plain(Db, u"SELECT k, SYSTEM_ROW# FROM t WHERE id < ?");
  // The numbers follow the order in which the cursor hands the rows out (a query without ORDER BY defines none).
  for (const int32_t count : {3, 0, 12, 1, 3, 12}) {
    SCOPED_TRACE(count);
    const PlanRows read = numbered.Exec({count}).ReadOrder;
    std::vector<int32_t> ks;
    for (size_t i = 0; i < read.size(); ++i) {
      const size_t bar = read[i].find('|');
      ASSERT_NE(bar, std::string::npos) << read[i];
      EXPECT_EQ(read[i].substr(0, bar), std::to_string(i + 1));
      ks.push_back(std::stoi(read[i].substr(bar + 1)));
    }
    std::sort(ks.begin(), ks.end());
    std::vector<int32_t> expected;
    for (int32_t i = 0; i < count; ++i) expected.push_back(i % 50);
    EXPECT_EQ(ks, expected);
    // Not the first column: the rows are left as the query made them.
    EXPECT_EQ(plain.Exec({count}).Rows.size(), static_cast<size_t>(count));
  }
}

// Options set between the executions of prepared point selects (each refilling its kept result and handing out a
// copy of its cursor) are obeyed from the next execution on, wherever in the options chain they are set: on the
// session, on the statement object, on the other session's database. The other session's statement never sees them.
TEST_F(SqlPreparedPlanTest, OptionsSetBetweenPointSelectsAreObeyedAtOnce) {
  FillT();
  TzvPlanClient mine(Db, u"SELECT v FROM t WHERE id = ?");
  TzvPlanClient theirs(Other, u"SELECT v FROM t WHERE id = ?");
  const TzvString option = u"PRIORITY_REDUCTION_TIMEOUT";
  const auto bothRun = [&](int32_t aId) {
    EXPECT_EQ(mine.Exec({aId}).Rows, PlanRows({std::to_string(aId * 10)}));
    EXPECT_EQ(theirs.Exec({aId}).Rows, PlanRows({std::to_string(aId * 10)}));
  };
  for (int32_t id = 0; id < 5; ++id)
    bothRun(id);

  struct TCase {
    const char* Where;
    TzvExtendableServerObject* Owner;
    bool MineRefused, TheirsRefused;
  };
  const TCase cases[] = {
      {"my session", Db->Session(), true, false},
      {"my statement", mine.Statement(), true, false},
      {"their database", Other, false, true},
      {"their session", Other->Session(), false, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Where);
    ASSERT_NE(c.Owner, nullptr);
    // A negative reduction is refused at the start of every execution that sees it.
    ASSERT_EQ(c.Owner->esoOptionSet(option, u"-1"), 0);
    for (int32_t id : {7, 8}) {
      EXPECT_EQ(mine.ExecCode({id}) != 0, c.MineRefused) << id;
      EXPECT_EQ(theirs.ExecCode({id}) != 0, c.TheirsRefused) << id;
    }
    ASSERT_EQ(c.Owner->esoOptionClear(option), 0);
    bothRun(9);
    bothRun(10);
  }
}

// A script of two queries executed again and again: the first is not the last query of its script, so it gives its
// tables back after each run (the other session's inserts wait for no lock of it), while the second keeps its result
// and answers from the rows of each execution.
TEST_F(SqlPreparedPlanTest, TheQueriesOfAScriptReadTheRowsOfEachExecution) {
  FillT();
  TzvPlanClient script(Db, u"SELECT COUNT(*) FROM t WHERE k = ?; SELECT v FROM t WHERE id = ?");
  for (int32_t round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    // The cursor is the last query's: the v of the row the other session inserted in the previous round.
    const int32_t id = round == 0 ? 3 : 999 + round;
    EXPECT_EQ(script.Exec({7, id}).Rows, PlanRows({std::to_string(round == 0 ? 30 : 5000 + round - 1)}));
    Exec(Other, zvUtf8ToString("INSERT INTO t VALUES (" + std::to_string(1000 + round) + ", 7, " +
                               std::to_string(5000 + round) + ")"));
    EXPECT_EQ(TzvPlanClient(Db, u"SELECT COUNT(*) FROM t WHERE k = 7").Exec().Rows,
              PlanRows({std::to_string(5 + round)}));
  }
}

// A prefix LIKE over an index of the tested column reads only the range's rows and decides each row from the
// column's first bytes; whatever follows them (non-ASCII text, nothing, the column's full length) must not change
// the answer. Every execution counts what is committed at its moment while another session inserts, changes and
// deletes names, and the session's own uncommitted changes count for it until rolled back; each count equals the
// twin that converts every value and scans the table.
TEST_F(SqlPreparedPlanTest, APrefixLikeCountsTheRangesRowsWhateverFollowsThePrefix) {
  Exec(Db, u"CREATE TABLE n (id INTEGER, name VARCHAR(8))");
  Exec(Db, u"CREATE INDEX n_name ON n (name)");
  // Names of one to eight characters from a, b, c and é, counted through in base 4.
  std::map<int32_t, std::string> names;
  const char* const letters[4] = {"a", "b", "\xC3\xA9", "c"};
  TzvString values;
  for (int32_t i = 0; i < 400; ++i) {
    std::string name;
    for (int32_t v = i, n = 1 + i % 8; n > 0; --n, v /= 4) name += letters[v % 4];
    names[i] = name;
    values += zvUtf8ToString((i > 0 ? ", (" : "(") + std::to_string(i) + ", '" + name + "')");
  }
  Exec(Db, u"INSERT INTO n VALUES " + values + u", (400, NULL), (401, '')");
  names[401] = "";
  TzvPlanClient ranged(Db, u"SELECT COUNT(*) FROM n WHERE name LIKE 'ab%'");
  TzvPlanClient converted(Db, u"SELECT COUNT(*) FROM n WHERE CAST(name AS VARCHAR(40)) LIKE 'ab%'");
  TzvPlanClient outside(Db, u"SELECT COUNT(*) FROM n WHERE name NOT LIKE 'ab%'");
  const auto check = [&](const std::map<int32_t, std::string>& aNames) {
    int64_t in = 0;
    for (const auto& [id, name] : aNames) in += name.rfind("ab", 0) == 0 ? 1 : 0;
    const TzvPlanClient::TRun run = ranged.Exec();
    EXPECT_EQ(run.Rows, PlanRows({std::to_string(in)}));
    EXPECT_EQ(run.RowsRead, in);
    EXPECT_EQ(converted.Exec().Rows, PlanRows({std::to_string(in)}));
    EXPECT_EQ(outside.Exec().Rows, PlanRows({std::to_string(int64_t(aNames.size()) - in)}));
  };
  check(names);
  const char* const changed[] = {"ab", "ab\xC3\xA9", "ab\xC3\xA9\xC3\xA9", "a\xC3\xA9", "", "abcdefgh", "\xC3\xA9" "ab",
                                 "ab\xC3\xA9" "c", "ac", "a"};
  for (int32_t round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const std::string added = changed[round % 10], moved = changed[(round + 3) % 10];
    const int32_t updated = (round * 37) % 400, deleted = (round * 53 + 11) % 400;
    Exec(Other, zvUtf8ToString("INSERT INTO n VALUES (" + std::to_string(1000 + round) + ", '" + added + "')"));
    Exec(Other, zvUtf8ToString("UPDATE n SET name = '" + moved + "' WHERE id = " + std::to_string(updated)));
    Exec(Other, zvUtf8ToString("DELETE FROM n WHERE id = " + std::to_string(deleted)));
    names[1000 + round] = added;
    if (names.count(updated) != 0) names[updated] = moved;
    names.erase(deleted);
    check(names);
  }
  // The session's own open transaction: its changes count for it, and go with the rollback.
  ASSERT_EQ(Db->TransactionStart(false, false), 0);
  Exec(Db, u"INSERT INTO n VALUES (2000, 'abab'), (2001, 'ab\u00e9')");
  Exec(Db, u"DELETE FROM n WHERE id = 1000");
  std::map<int32_t, std::string> own = names;
  own[2000] = "abab";
  own[2001] = "ab\xC3\xA9";
  own.erase(1000);
  check(own);
  ASSERT_EQ(Db->TransactionRollback(), 0);
  check(names);
}

// COUNT(*) of a prefix range whose index counts its entries by whole leaves: over ranges of many leaves that another
// session fills, splits, empties and merges between executions, each count equals the committed rows of its moment
// (and "Rows read" the same number); while the other session's open transaction holds changes of the table the
// execution waits and fails with the lock error rather than count an earlier state; that session counts its own
// uncommitted changes, and so does this one in its own transaction until the rollback.
TEST_F(SqlPreparedPlanTest, ACountedPrefixRangeFollowsChangesAcrossItsLeaves) {
  Exec(Db, u"CREATE TABLE w (id INTEGER, name VARCHAR(12))");
  Exec(Db, u"CREATE INDEX w_name ON w (name)");
  std::map<int32_t, std::string> names;
  const auto nameOf = [](int32_t aId) {
    // Two of three names in the range ('ab' and a number, some equal to the prefix), the others on both sides of it.
    if (aId % 3 == 0) return std::string(aId % 2 == 0 ? "aa" : "ac") + std::to_string(aId);
    return aId % 97 == 1 ? std::string("ab") : "ab" + std::to_string(aId * 7919 % 100000);
  };
  const auto insert = [&](TzvServerDatabase* aDb, int32_t aFrom, int32_t aTo) {
    TzvString values;
    for (int32_t id = aFrom; id < aTo; ++id) {
      values += zvUtf8ToString((id > aFrom ? ", (" : "(") + std::to_string(id) + ", '" + nameOf(id) + "')");
      names[id] = nameOf(id);
    }
    Exec(aDb, u"INSERT INTO w VALUES " + values);
  };
  const auto inRange = [](const std::map<int32_t, std::string>& aNames) {
    int64_t n = 0;
    for (const auto& [id, name] : aNames)
      n += name.rfind("ab", 0) == 0 ? 1 : 0;
    return n;
  };
  insert(Db, 0, 1500);
  Exec(Db, u"INSERT INTO w VALUES (5000, NULL), (5001, '')");
  names[5001] = "";
  TzvPlanClient counted(Db, u"SELECT COUNT(*) FROM w WHERE name LIKE 'ab%'", 2000);
  TzvPlanClient scanned(Db, u"SELECT COUNT(*) FROM w WHERE CAST(name AS VARCHAR(40)) LIKE 'ab%'");
  const auto check = [&](TzvPlanClient& aClient, const std::map<int32_t, std::string>& aNames) {
    const TzvPlanClient::TRun run = aClient.Exec();
    EXPECT_EQ(run.Rows, PlanRows({std::to_string(inRange(aNames))}));
    EXPECT_EQ(run.RowsRead, inRange(aNames));
  };
  check(counted, names);
  for (int32_t round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    // New names spread over the range (leaves split), then a run of ids whose names go (leaves empty and merge).
    insert(Other, 2000 + 200 * round, 2150 + 200 * round);
    const int32_t from = 250 * round, to = 250 * round + 200;
    Exec(Other,
         zvUtf8ToString("DELETE FROM w WHERE id >= " + std::to_string(from) + " AND id < " + std::to_string(to)));
    for (int32_t id = from; id < to; ++id)
      names.erase(id);
    check(counted, names);
    EXPECT_EQ(scanned.Exec().Rows, PlanRows({std::to_string(inRange(names))}));
  }
  // The other session's open transaction: this one waits and fails; that one counts its own changes.
  ASSERT_EQ(Other->TransactionStart(false, false), 0);
  const std::map<int32_t, std::string> committed = names;
  insert(Other, 9000, 9300);
  Exec(Other, u"DELETE FROM w WHERE id < 1000");
  std::map<int32_t, std::string> theirs = names;
  for (auto it = theirs.begin(); it != theirs.end();)
    it = it->first < 1000 ? theirs.erase(it) : std::next(it);
  EXPECT_EQ(counted.ExecCode(), zvrcLockTimeout);
  {
    TzvPlanClient own(Other, u"SELECT COUNT(*) FROM w WHERE name LIKE 'ab%'");
    check(own, theirs);
  }
  ASSERT_EQ(Other->TransactionRollback(), 0);
  names = committed;
  check(counted, names);
  // This session's own open transaction.
  ASSERT_EQ(Db->TransactionStart(false, false), 0);
  Exec(Db, u"DELETE FROM w WHERE name LIKE 'ab1%'");
  std::map<int32_t, std::string> own = names;
  for (auto it = own.begin(); it != own.end();)
    it = it->second.rfind("ab1", 0) == 0 ? own.erase(it) : std::next(it);
  check(counted, own);
  ASSERT_EQ(Db->TransactionRollback(), 0);
  check(counted, names);
}

// Key probes that set one key value on every field of a two-field index (a point), an UPDATE by such a key, and a
// correlated probe of a fixed-length text key (stored values with trailing blanks) follow what another session
// commits between executions: rows inserted into the point, moved into and out of it by a key change, deleted; the
// plan keeps reading only the point's rows.
TEST_F(SqlPreparedPlanTest, KeyProbesFollowWhatAnotherSessionCommitsBetweenExecutions) {
  Exec(Db, u"CREATE TABLE m (id INTEGER PRIMARY KEY, g INTEGER, s INTEGER, code CHAR(6), v INTEGER)");
  Exec(Db, u"CREATE INDEX m_gs ON m (g, s DESC)");
  Exec(Db, u"CREATE INDEX m_code ON m (code)");
  Exec(Db, u"INSERT INTO m VALUES (1, 1, 1, 'ab', 0), (2, 1, 2, 'ab ', 0), (3, 1, 2, 'abc', 0), (4, 2, 2, 'b', 0), "
           u"(5, 2, 1, NULL, 0), (6, NULL, 2, 'ab', 0), (7, 1, NULL, '', 0)");
  Exec(Db, u"CREATE TABLE p (id INTEGER PRIMARY KEY, code VARCHAR(8))");
  Exec(Db, u"INSERT INTO p VALUES (1, 'ab'), (2, 'ab  '), (3, 'b'), (4, NULL), (5, '')");
  TzvPlanClient point(Db, u"SELECT id, v FROM m WHERE g = ? AND s = ?");
  TzvPlanClient bump(Db, u"UPDATE m SET v = v + 1 WHERE g = ? AND s = ?");
  TzvPlanClient codes(Db, u"SELECT p.id, (SELECT COUNT(*) FROM m WHERE m.code = p.code), "
                          u"(SELECT SUM(m.id) FROM m WHERE m.code = p.code) FROM p");
  const auto at = [&](int32_t aG, int32_t aS, const PlanRows& aRows) {
    SCOPED_TRACE(std::to_string(aG) + "," + std::to_string(aS));
    const TzvPlanClient::TRun run = point.Exec({aG, aS});
    EXPECT_EQ(run.Rows, aRows);
    EXPECT_EQ(run.RowsRead, static_cast<int64_t>(aRows.size()));
  };
  at(1, 2, {"2|0", "3|0"});
  at(2, 1, {"5|0"});
  at(1, 3, {});
  bump.Exec({1, 2});
  at(1, 2, {"2|1", "3|1"});
  // A fixed-length column's stored blanks count against a value of varying length ('ab' is not 'ab '), though the
  // probe's range takes in every stored form of the value and the condition decides.
  EXPECT_EQ(codes.Exec().Rows, PlanRows({"1|2|7", "2|0|NULL", "3|1|4", "4|0|NULL", "5|1|7"}));

  Exec(Other, u"INSERT INTO m VALUES (8, 1, 2, 'ab  ', 0), (9, 1, 3, 'b ', 0)");
  Exec(Other, u"UPDATE m SET s = 2 WHERE id = 5");  // into the point (2, 2)
  Exec(Other, u"UPDATE m SET g = 3 WHERE id = 3");  // out of the point (1, 2)
  Exec(Other, u"UPDATE m SET code = 'abc' WHERE id = 1");
  at(1, 2, {"2|1", "8|0"});
  at(2, 2, {"4|0", "5|0"});
  at(3, 2, {"3|1"});
  at(1, 3, {"9|0"});
  bump.Exec({1, 2});
  bump.Exec({2, 2});
  at(1, 2, {"2|2", "8|1"});
  at(2, 2, {"4|1", "5|1"});
  EXPECT_EQ(codes.Exec().Rows, PlanRows({"1|1|6", "2|1|8", "3|1|4", "4|0|NULL", "5|1|7"}));

  Exec(Other, u"DELETE FROM m WHERE id = 2");
  Exec(Other, u"UPDATE p SET code = 'abc' WHERE id = 4");
  at(1, 2, {"8|1"});
  bump.Exec({1, 2});
  at(1, 2, {"8|2"});
  // The other session's own bump of the same point is seen, and a key of NULL never matches an equality.
  Exec(Other, u"UPDATE m SET v = v + 10 WHERE g = 1 AND s = 2");
  at(1, 2, {"8|12"});
  EXPECT_EQ(codes.Exec().Rows, PlanRows({"1|1|6", "2|1|8", "3|1|4", "4|2|4", "5|1|7"}));
}

// A prepared correlated AVG subquery (in the select list and in WHERE) whose runs keep flipping between finding rows
// and finding none, as the parameter and another session's changes move the rows in and out of each customer's
// range: every run answers for its own customer (NULL after a value, a value after NULL), in every execution.
TEST_F(SqlPreparedPlanTest, CorrelatedAveragesFollowRunsThatFindRowsAndRunsThatFindNone) {
  Exec(Db, u"CREATE TABLE c (id INTEGER PRIMARY KEY, score INTEGER)");
  Exec(Db, u"CREATE TABLE o (id INTEGER PRIMARY KEY, cust_id INTEGER, amount DOUBLE PRECISION)");
  Exec(Db, u"CREATE INDEX o_cust ON o (cust_id)");
  // Customer i scores 10 * i + 5; its orders all amount to 10 * i, so its average is 10 * i or NULL.
  constexpr int32_t cCustomers = 12;
  TzvString customers;
  for (int32_t i = 1; i <= cCustomers; ++i)
    customers += zvUtf8ToString((i > 1 ? ", (" : "(") + std::to_string(i) + ", " + std::to_string(10 * i + 5) + ")");
  Exec(Db, u"INSERT INTO c VALUES " + customers);
  std::map<int32_t, int32_t> orders; // order id -> customer
  int32_t nextOrder = 1;
  const auto add = [&](int32_t aCustomer) {
    Exec(Other, zvUtf8ToString("INSERT INTO o VALUES (" + std::to_string(nextOrder) + ", " + std::to_string(aCustomer) +
                               ", " + std::to_string(10 * aCustomer) + ")"));
    orders[nextOrder++] = aCustomer;
  };
  for (int32_t i = 1; i <= cCustomers; i += 2) add(i);
  TzvPlanClient averages(Db, u"SELECT c.id, (SELECT AVG(amount) FROM o WHERE o.cust_id = c.id AND o.amount > ?) FROM c");
  TzvPlanClient above(Db, u"SELECT COUNT(*) FROM c WHERE c.score > (SELECT AVG(amount) FROM o WHERE o.cust_id = c.id "
                          u"AND o.amount > ?)");
  for (int32_t round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    // Customers at or below the threshold find no rows however many orders they have.
    const int32_t threshold = (round % 4) * 25;
    PlanRows expected;
    int64_t counted = 0;
    for (int32_t i = 1; i <= cCustomers; ++i) {
      const bool found = 10 * i > threshold && std::any_of(orders.begin(), orders.end(), [i](const auto& aOrder) {
                           return aOrder.second == i;
                         });
      expected.push_back(std::to_string(i) + "|" + (found ? std::to_string(10 * i) : std::string("NULL")));
      if (found) ++counted; // its score is above its average; a NULL average passes no one
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(averages.Exec({threshold}).Rows, expected);
    EXPECT_EQ(above.Exec({threshold}).Rows, PlanRows({std::to_string(counted)}));
    // The next round's rows: a customer without orders gains one, one with orders loses them all.
    add(1 + (round * 5) % cCustomers);
    const int32_t emptied = 1 + (round * 7 + 2) % cCustomers;
    Exec(Other, zvUtf8ToString("DELETE FROM o WHERE cust_id = " + std::to_string(emptied)));
    std::erase_if(orders, [emptied](const auto& aOrder) { return aOrder.second == emptied; });
  }
}
