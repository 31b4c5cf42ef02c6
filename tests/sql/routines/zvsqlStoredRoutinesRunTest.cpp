// Stored routines run by sessions of a secure server: who may define them, that a routine never widens what its
// caller may do, calls from several sessions while a third replaces the procedure, the nesting cap, and calls that
// run from the stored tree without parsing its source.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "zvsdCursor.h"
#include "zvsdStatement.h"
#include "zvsqlClientRun.h"
#include "zvsqlCreateRoutines.h"
#include "zvsqlLogicEmbedded.h"
#include "zvsqlSQLParser.h"
#include "zvsqlSecureServerFixture.h"

namespace {

class SqlStoredRoutinesRun : public TzvSqlSecureSalesFixture {
protected:
  void SetUp() override {
    TzvSqlSecureSalesFixture::SetUp();
    if (HasFatalFailure()) return;
    BuildIdTables({u"T"});
    Run(Admin(), "INSERT INTO T VALUES (1), (2)");
  }
  TzvSqlLogicOutcome Run(TzvServerSession* aSession, const std::string& aSql) { return Run(Sales(aSession), aSql); }
  static TzvSqlLogicOutcome Run(TzvAbstractDatabase* aDatabase, const std::string& aSql) {
    return zvRunAsClient(aDatabase, zvUtf8ToString(aSql));
  }
  static void Ok(TzvAbstractDatabase* aDatabase, const std::string& aSql) {
    const TzvSqlLogicOutcome outcome = Run(aDatabase, aSql);
    EXPECT_EQ(outcome.Code, 0) << aSql << ": " << outcome.Error;
  }
  // The first column of the rows as numbers, in their order.
  static std::vector<int64_t> Numbers(const TzvSqlLogicOutcome& aOutcome) {
    std::vector<int64_t> numbers;
    for (const std::vector<TzvVariant>& row : aOutcome.Rows)
      numbers.push_back(row.at(0).IsNull() ? -1 : row.at(0).AsInt64());
    return numbers;
  }
};

} // namespace

TEST_F(SqlStoredRoutinesRun, DefiningRoutinesNeedsAdministration) {
  TzvAbstractDatabase* reader = Sales(Login(u"Reader", u"r-pass"));
  for (const char* sql : {"CREATE PROCEDURE p() READS SQL DATA BEGIN SELECT ID FROM T; END",
                          "CREATE FUNCTION f(x INTEGER) RETURNS INTEGER RETURN x + 1"})
    EXPECT_EQ(Run(reader, sql).Code, zvrcInsufficientTableRights) << sql;
  TzvAbstractDatabase* admin = Sales(Admin());
  Ok(admin, "CREATE PROCEDURE p() READS SQL DATA BEGIN SELECT ID FROM T; END");
  EXPECT_EQ(Run(reader, "CREATE OR ALTER PROCEDURE p() READS SQL DATA BEGIN SELECT ID + 1 FROM T; END").Code,
            zvrcInsufficientTableRights);
  // Still the administrator's procedure.
  EXPECT_EQ(Numbers(Run(reader, "CALL p()")), (std::vector<int64_t>{1, 2}));
}

TEST_F(SqlStoredRoutinesRun, ARoutineRunsWithTheRightsOfItsCaller) {
  TzvAbstractDatabase* admin = Sales(Admin());
  Ok(admin, "CREATE PROCEDURE addid(IN v INTEGER) MODIFIES SQL DATA BEGIN INSERT INTO T VALUES (v); END");
  Ok(admin, "CREATE PROCEDURE ids() READS SQL DATA BEGIN SELECT ID FROM T; END");
  // A reader may not write through the procedure; a writer may.
  EXPECT_EQ(Run(Sales(Login(u"Reader", u"r-pass")), "CALL addid(3)").Code, zvrcInsufficientTableRights);
  Ok(Sales(Login(u"Writer", u"w-pass")), "CALL addid(4)");
  // A user without read right reads through the procedure what a SELECT of his own reads: nothing.
  TzvAbstractDatabase* blind = Sales(Login(u"Blind", u"b-pass"));
  EXPECT_EQ(Numbers(Run(blind, "SELECT ID FROM T")), std::vector<int64_t>{});
  EXPECT_EQ(Numbers(Run(blind, "CALL ids()")), std::vector<int64_t>{});
  EXPECT_EQ(Numbers(Run(admin, "CALL ids()")), (std::vector<int64_t>{1, 2, 4}));
}

TEST_F(SqlStoredRoutinesRun, CallsSeeWholeTreesWhileAThirdSessionReplacesTheProcedure) {
  TzvAbstractDatabase* admin = Sales(Admin());
  Ok(admin, "CREATE PROCEDURE pick(IN v INTEGER) READS SQL DATA BEGIN SELECT ID + v FROM T WHERE ID = 1; END");
  constexpr int cCalls = 1000;
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::atomic<int> replaced{0};
  const auto caller = [&](TzvAbstractDatabase* aDatabase) {
    for (int i = 0; i < cCalls; ++i) {
      const TzvSqlLogicOutcome outcome = Run(aDatabase, "CALL pick(10)");
      // The old body answers 11, the new one 1011; anything else is a torn or foreign tree.
      const std::vector<int64_t> got = Numbers(outcome);
      if (outcome.Code != 0 || got.size() != 1 || (got[0] != 11 && got[0] != 1011)) {
        if (failures.fetch_add(1) < 3) ADD_FAILURE() << outcome.Code << " " << outcome.Error;
      }
    }
  };
  TzvAbstractDatabase* first = Sales(Admin());
  TzvAbstractDatabase* second = Sales(Admin());
  TzvAbstractDatabase* third = Sales(Admin());
  std::thread a(caller, first);
  std::thread b(caller, second);
  std::thread alter([&] {
    for (int i = 0; !stop.load(); ++i) {
      const char* sql = i % 2 == 0
                            ? "CREATE OR ALTER PROCEDURE pick(IN v INTEGER) READS SQL DATA BEGIN SELECT ID + v + 1000 "
                              "FROM T WHERE ID = 1; END"
                            : "CREATE OR ALTER PROCEDURE pick(IN v INTEGER) READS SQL DATA BEGIN SELECT ID + v FROM T "
                              "WHERE ID = 1; END";
      const TzvSqlLogicOutcome outcome = Run(third, sql);
      if (outcome.Code == 0) replaced.fetch_add(1);
    }
  });
  a.join();
  b.join();
  stop.store(true);
  alter.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(replaced.load(), 0);
}

TEST_F(SqlStoredRoutinesRun, RecursionEndsAtTheNestingCap) {
  TzvAbstractDatabase* admin = Sales(Admin());
  Ok(admin, "CREATE FUNCTION down(n INTEGER) RETURNS INTEGER RETURN down(n - 1)");
  Ok(admin, "CREATE FUNCTION fact(n INTEGER) RETURNS INTEGER RETURN CASE WHEN n <= 1 THEN 1 ELSE n * fact(n - 1) END");
  const TzvSqlLogicOutcome deep = Run(admin, "SELECT down(ID) FROM T WHERE ID = 1");
  EXPECT_NE(deep.Code, 0);
  EXPECT_NE(deep.Error.find("Routine calls nested deeper than 64 levels"), std::string::npos) << deep.Error;
  EXPECT_EQ(zvSqlRoutineNestingDepth(), 0);
  // The stack one level of a recursive scalar function takes (recorded in the architecture notes).
  std::printf("stack per routine level: %lld bytes\n", static_cast<long long>(zvSqlRoutineStackSpan() / 63));
  // The limit is a setting: a lower one ends sooner, and a recursion within it runs.
  zvSqlSetRoutineNestingLimit(5);
  struct TRestore {
    ~TRestore() { zvSqlSetRoutineNestingLimit(zvSqlDefaultRoutineNestingLimit); }
  } restore;
  EXPECT_NE(Run(admin, "SELECT fact(ID + 5) FROM T WHERE ID = 1").Error.find("nested deeper than 5 levels"),
            std::string::npos);
  EXPECT_EQ(Numbers(Run(admin, "SELECT fact(ID + 3) FROM T WHERE ID = 1")), std::vector<int64_t>{24});
}

TEST_F(SqlStoredRoutinesRun, CallsRunTheStoredTreeWithoutParsing) {
  TzvAbstractDatabase* admin = Sales(Admin());
  Ok(admin, "CREATE FUNCTION plus1(x INTEGER) RETURNS INTEGER RETURN x + 1");
  Ok(admin, "CREATE PROCEDURE inner1(IN v INTEGER) MODIFIES SQL DATA BEGIN INSERT INTO T VALUES (plus1(v)); END");
  Ok(admin, "CREATE PROCEDURE outer1(IN v INTEGER) MODIFIES SQL DATA BEGIN CALL inner1(v * 10); END");
  const int64_t before = zvSqlScriptParseCount();
  Ok(admin, "CALL outer1(5)");
  // Only the CALL's own text was parsed: both procedures and the function came from their stored trees.
  EXPECT_EQ(zvSqlScriptParseCount() - before, 1);
  EXPECT_EQ(Numbers(Run(admin, "SELECT ID FROM T WHERE ID > 2")), std::vector<int64_t>{51});
}

TEST_F(SqlStoredRoutinesRun, ABodyOfTenThousandStatementsRuns) {
  TzvAbstractDatabase* admin = Sales(Admin());
  std::string many = "CREATE PROCEDURE many(OUT n INTEGER) BEGIN SET n = 0; ";
  for (int i = 0; i < 10000; ++i) many += "SET n = n + 1; ";
  Ok(admin, many + "END");
  Ok(admin, "CREATE PROCEDURE wrap() MODIFIES SQL DATA BEGIN DECLARE x INTEGER; CALL many(x); INSERT INTO T VALUES (x); "
            "END");
  Ok(admin, "CALL wrap()");
  EXPECT_EQ(Numbers(Run(admin, "SELECT ID FROM T WHERE ID > 2")), std::vector<int64_t>{10000});
}

TEST_F(SqlStoredRoutinesRun, TableFunctionsReadWithTheRightsOfTheirCaller) {
  TzvAbstractDatabase* admin = Sales(Admin());
  Ok(admin, "CREATE FUNCTION ids(lim INTEGER) RETURNS TABLE READS SQL DATA RETURN ((SELECT ID FROM T WHERE ID > lim))");
  // Each form that reads the function's rows: a FROM item, the same joined with the table, TABLE(...) as a query
  // and the function-call form.
  const std::vector<const char*> forms = {"SELECT r.ID FROM TABLE(ids(0)) r",
                                          "SELECT r.ID FROM TABLE(ids(0)) r, T WHERE T.ID = r.ID", "TABLE(ids(0))",
                                          "ids(0)"};
  TzvAbstractDatabase* reader = Sales(Login(u"Reader", u"r-pass"));
  TzvAbstractDatabase* blind = Sales(Login(u"Blind", u"b-pass"));
  ASSERT_EQ(Numbers(Run(blind, "SELECT ID FROM T")), std::vector<int64_t>{});
  for (const char* sql : forms) {
    EXPECT_EQ(Numbers(Run(admin, sql)), (std::vector<int64_t>{1, 2})) << sql;
    EXPECT_EQ(Numbers(Run(reader, sql)), (std::vector<int64_t>{1, 2})) << sql;
    // What the user's own SELECT reads: nothing.
    EXPECT_EQ(Numbers(Run(blind, sql)), std::vector<int64_t>{}) << sql;
  }
}

// A statement prepared once reads a table function anew at every run: rows inserted between two runs are seen in
// each form that holds the function (a FROM item, a derived table, a set operation's operand).
TEST_F(SqlStoredRoutinesRun, APreparedStatementReadsATableFunctionAnewAtEachRun) {
  TzvAbstractDatabase* admin = Sales(Admin());
  Ok(admin, "CREATE FUNCTION ids(lim INTEGER) RETURNS TABLE READS SQL DATA RETURN ((SELECT ID FROM T WHERE ID > lim))");
  for (const char* sql : {"SELECT r.ID FROM TABLE(ids(0)) r", "SELECT q.ID FROM (TABLE(ids(0))) q",
                          "SELECT ID FROM T WHERE ID < 0 UNION TABLE(ids(0))"}) {
    SCOPED_TRACE(sql);
    TzvAbstractStatement* statement = nullptr;
    ASSERT_EQ(admin->StatementAlloc(statement, 10000), 0);
    TzvMemoryStream stream;
    ASSERT_EQ(statement->Prepare(TzvStatementType::stQuery, zvUtf8ToString(sql), &stream), 0);
    const auto run = [&] {
      std::vector<int64_t> ids;
      TzvMemoryStream reply;
      TzvAbstractCursor* cursor = nullptr;
      EXPECT_EQ(statement->Exec(cursor, TzvOpenMode::omReadOnly, &reply), 0);
      if (cursor == nullptr) return ids;
      for (const std::vector<TzvVariant>& row : zvSqlCursorRows(cursor)) ids.push_back(row.at(0).AsInt64());
      cursor->Close();
      std::sort(ids.begin(), ids.end());
      return ids;
    };
    EXPECT_EQ(run(), (std::vector<int64_t>{1, 2}));
    Ok(admin, "INSERT INTO T VALUES (3)");
    EXPECT_EQ(run(), (std::vector<int64_t>{1, 2, 3}));
    Ok(admin, "DELETE FROM T WHERE ID = 3");
    EXPECT_EQ(run(), (std::vector<int64_t>{1, 2}));
    statement->Close();
  }
}

TEST_F(SqlStoredRoutinesRun, AQueryFunctionUsedAsAValueAnswersAHandleThatIsGoneAfterwards) {
  TzvAbstractDatabase* admin = Sales(Admin());
  Ok(admin, "CREATE FUNCTION ids() RETURNS TABLE READS SQL DATA RETURN ((SELECT ID FROM T))");
  const TzvSqlLogicOutcome outcome = Run(admin, "SELECT ids() FROM T WHERE ID = 1");
  ASSERT_EQ(outcome.Code, 0) << outcome.Error;
  ASSERT_EQ(outcome.Rows.size(), 1u);
  const std::string text = zvStringToUtf8(outcome.Rows[0].at(0).ToString());
  const std::string marker = "$$ENCAPSULATED$$CURSOR";
  ASSERT_EQ(text.substr(0, marker.size()), marker) << text;
  const std::string digits = text.substr(marker.size());
  ASSERT_GE(digits.size(), 8u) << text;
  EXPECT_EQ(digits.find_first_not_of("0123456789ABCDEF"), std::string::npos) << text;
  const auto handle = static_cast<TzvBaseID>(std::stoul(digits, nullptr, 16));
  EXPECT_NE(handle, 0u);
  // The session's own live objects are found under its id; the function's cursor went when the evaluation ended.
  TzvAbstractServerObject* found = nullptr;
  ASSERT_EQ(TzvAbstractServerObject::LookupByID(admin->SessionID(), admin->PersistentHandle(), found), 0);
  EXPECT_EQ(TzvAbstractServerObject::LookupByID(admin->SessionID(), handle, found), zvrcInvalidHandle);
  EXPECT_EQ(found, nullptr);
}
