// Stored routines over TCP against zvServer as a child: a procedure and a function made by SQL survive a restart of
// the server and run from their stored trees; a statement prepared by procedure name takes its arguments and hands
// OUT values back through the statement messages; the system script SYS_REPARSEALL re-creates every routine from
// its stored source and reports the one whose source no longer compiles.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "zvTestTempFolder.h"
#include "zvllEndian.h"
#include "zvllStreams.h"
#include "zvsdVariantCoercion.h"
#include "zvsqlLogicWire.h"
#include "zvstMessages.h"
#include "zvtwWireClient.h"
#include "zvtwWireDatabaseRequests.h"

namespace {

// Runs each statement on the target; every one must succeed.
void zvRoutinesWireRunAll(TzvSqlLogicWireTarget& aTarget, std::initializer_list<const char*> aStatements) {
  for (const char* sql : aStatements) {
    const TzvSqlLogicOutcome made = aTarget.Run(sql, false);
    ASSERT_EQ(made.Code, 0) << sql << ": " << made.Error;
  }
}

// The first column of a query's rows as integers.
std::vector<int64_t> zvRoutinesWireNumbers(TzvSqlLogicWireTarget& aTarget, const char* aQuery) {
  const TzvSqlLogicOutcome read = aTarget.Run(aQuery, true);
  EXPECT_EQ(read.Code, 0) << aQuery << ": " << read.Error;
  std::vector<int64_t> values;
  for (const std::vector<TzvVariant>& row : read.Rows)
    values.push_back(row.at(0).AsInt64());
  return values;
}

// A server of its own per test, with the database "routines" open.
class ServerRoutinesWire : public testing::Test {
protected:
  void SetUp() override {
    target.Open("routines");
    ASSERT_NE(target.Database(), 0u) << target.OpenError();
  }

  TzvTestTempFolder temp{"zvRoutinesWire"};
  TzvSqlLogicWireTarget target{ZV_SERVER_PROGRAM, temp.Path(), 20000};
};

} // namespace

TEST_F(ServerRoutinesWire, RoutinesMadeBySqlRunAfterARestart) {
  zvRoutinesWireRunAll(
      target, {"CREATE TABLE t (a INTEGER)", "INSERT INTO t VALUES (1), (2)",
               "CREATE FUNCTION twice(x INTEGER) RETURNS INTEGER RETURN x * 2",
               "CREATE PROCEDURE addtwice(IN v INTEGER) MODIFIES SQL DATA BEGIN INSERT INTO t VALUES (twice(v)); END"});
  if (testing::Test::HasFatalFailure()) return;
  ASSERT_TRUE(target.Restart([](const std::string&) {})) << target.OpenError();
  const TzvSqlLogicOutcome called = target.Run("CALL addtwice(50)", false);
  ASSERT_EQ(called.Code, 0) << called.Error;
  const TzvSqlLogicOutcome read = target.Run("SELECT a, twice(a) FROM t ORDER BY a", true);
  ASSERT_EQ(read.Code, 0) << read.Error;
  std::vector<std::string> rows;
  for (const std::vector<TzvVariant>& row : read.Rows)
    rows.push_back(zvStringToUtf8(row.at(0).ToString()) + "|" + zvStringToUtf8(row.at(1).ToString()));
  EXPECT_EQ(rows, (std::vector<std::string>{"1|2", "2|4", "100|200"}));
  target.Close();
}

TEST_F(ServerRoutinesWire, AStatementPreparedByProcedureNameRunsAndHandsOutValuesBack) {
  const TzvSqlLogicOutcome made =
      target.Run("CREATE PROCEDURE calc(IN a INTEGER, OUT b INTEGER) BEGIN SET b = a * 3; END", false);
  ASSERT_EQ(made.Code, 0) << made.Error;
  TzvWireClient& client = *target.Client();
  const auto allocate = [&]() -> TzvBaseID {
    const TzvWireReply r = client.Send(zvWireDatabaseTimeout(zvnmDatabaseStatementAlloc, target.Database(), 10000));
    EXPECT_EQ(r.Code, 0u);
    return r.Code == 0 && r.Data.size() >= 4 ? zvReadUInt32LE(r.Data.data()) : 0;
  };
  // An unknown name is refused at prepare with the resolver's text.
  const TzvBaseID unknown = allocate();
  const TzvWireReply refused = client.Send(zvWireStatementPrepare(unknown, 1, u"nothere"));
  EXPECT_NE(refused.Code, 0u);
  EXPECT_NE(std::string(refused.Data.begin(), refused.Data.end()).find("does not exist"), std::string::npos);

  const TzvBaseID statement = allocate();
  ASSERT_EQ(client.Send(zvWireStatementPrepare(statement, 1, u"calc")).Code, 0u);
  // The wire helper sends inputs as one-character texts (type 1): single digits.
  for (const int32_t a : {7, 4}) {
    const std::string text = std::to_string(a);
    ASSERT_EQ(client.Send(zvWireStatementSetParams(statement, {{u"a", std::vector<uint8_t>(text.begin(), text.end())},
                                                               {u"b", {}}})).Code, 0u);
    const TzvWireReply ran = client.Send(zvWireStatementExec(statement, 0));
    ASSERT_EQ(ran.Code, 0u) << std::string(ran.Data.begin(), ran.Data.end());
    // b as a 32-bit integer (type 8); the reply: count, then per parameter its type, length and value.
    TzvWireReply got = client.Send(zvWireStatementGetParams(statement, {{u"a", 1, 8}, {u"b", 2, 8}}));
    ASSERT_EQ(got.Code, 0u);
    TzvStaticMemoryStream stream(got.Data.data(), static_cast<int32_t>(got.Data.size()));
    TzvReader reader(stream);
    ASSERT_EQ(reader.ReadInteger(), 2);
    EXPECT_EQ(reader.ReadInteger(), 8);
    EXPECT_EQ(reader.ReadInteger(), 0); // an IN parameter comes back empty
    EXPECT_EQ(reader.ReadInteger(), 8);
    ASSERT_EQ(reader.ReadInteger(), 4);
    int32_t b = 0;
    reader.ReadListBegin();
    reader.Read(&b, 4);
    reader.ReadListEnd();
    EXPECT_EQ(b, a * 3);
  }
  target.Close();
}

TEST_F(ServerRoutinesWire, TheReparseScriptCreatesEveryRoutineAgainAndReportsTheBrokenOne) {
  // Two procedures, a function, a trigger, and a procedure whose stored source no longer parses: its row of the
  // module table is copied under the name p3 with a broken source (the administrator may write "$" tables), so its
  // stored tree stays sound.
  zvRoutinesWireRunAll(
      target,
      {"CREATE TABLE t (a INTEGER)", "CREATE TABLE tlog (a INTEGER)", "CREATE TABLE one (x INTEGER)",
       "INSERT INTO one VALUES (1)", "CREATE PROCEDURE p1() MODIFIES SQL DATA BEGIN INSERT INTO t VALUES (1); END",
       "CREATE PROCEDURE p2(IN v INTEGER) MODIFIES SQL DATA BEGIN INSERT INTO t VALUES (v); END",
       "CREATE FUNCTION f1(x INTEGER) RETURNS INTEGER RETURN x + 1",
       "CREATE TRIGGER tr AFTER INSERT ON t BEGIN INSERT INTO tlog VALUES (NEW.a * 10); END",
       "CREATE PROCEDURE p3src() MODIFIES SQL DATA BEGIN INSERT INTO t VALUES (3); END",
       "INSERT INTO \"$SQL$PROCEDURES\" (Name, Description, Code, Source, Filler) SELECT 'p3', Description, Code, "
       "'CREATE PROCEDURE p3() MODIFIES SQL DATA BEGIN INSERT INTO t VALUES (3; END', Filler FROM "
       "\"$SQL$PROCEDURES\" WHERE Name = 'p3src'",
       "DELETE FROM \"$SQL$PROCEDURES\" WHERE Name = 'p3src'"});
  if (testing::Test::HasFatalFailure()) return;
  // The client reads the script's text and runs it as it stands.
  const TzvSqlLogicOutcome text = target.Run("SELECT SYS_REPARSEALL FROM one", true);
  ASSERT_EQ(text.Code, 0) << text.Error;
  ASSERT_EQ(text.Rows.size(), 1u);
  const std::string script = zvStringToUtf8(zvVarToOleStr(text.Rows[0].at(0)));
  const TzvSqlLogicOutcome report = target.Run(script, true);
  ASSERT_EQ(report.Code, 0) << report.Error;
  // TYPE, NAME, SOURCE, SUCCESS, ERROR_MSG, ordered by type and name; the script's own function is a routine of
  // the database by then and is created again like the others.
  struct TRow {
    std::string Type, Name;
    bool Success;
  };
  const std::vector<TRow> expected = {{"FUNCTION", "f1", true},   {"FUNCTION", "SYS_REPARSEALL_IMPLEMENTATION", true},
                                      {"PROCEDURE", "p1", true},  {"PROCEDURE", "p2", true},
                                      {"PROCEDURE", "p3", false}, {"TRIGGER", "tr", true}};
  std::vector<std::vector<TzvVariant>> rows = report.Rows;
  const auto key = [](const std::vector<TzvVariant>& aRow) {
    std::string name = zvStringToUtf8(zvVarToOleStr(aRow.at(1)));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
    return std::make_pair(zvStringToUtf8(zvVarToOleStr(aRow.at(0))), name);
  };
  std::sort(rows.begin(), rows.end(),
            [&](const std::vector<TzvVariant>& a, const std::vector<TzvVariant>& b) { return key(a) < key(b); });
  ASSERT_EQ(rows.size(), expected.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::vector<TzvVariant>& row = rows[i];
    ASSERT_EQ(row.size(), 5u);
    EXPECT_EQ(zvStringToUtf8(zvVarToOleStr(row[0])), expected[i].Type);
    EXPECT_EQ(zvStringToUtf8(zvVarToOleStr(row[1])), expected[i].Name);
    EXPECT_EQ(row[3].AsBoolean(), expected[i].Success) << expected[i].Name;
    if (expected[i].Success) {
      EXPECT_TRUE(row[4].IsNull()) << expected[i].Name << ": " << zvStringToUtf8(zvVarToOleStr(row[4]));
    } else {
      // The parser's message for the source as stored (the point after "(3").
      EXPECT_NE(zvStringToUtf8(zvVarToOleStr(row[4])).find("Syntax error at line 1 pos 79: "), std::string::npos)
          << zvStringToUtf8(zvVarToOleStr(row[4]));
    }
  }
  // Every routine still runs afterwards, the broken one from its stored tree, and the trigger fires.
  EXPECT_EQ(zvRoutinesWireNumbers(target, "CALL p1(); CALL p2(2); CALL p3(); SELECT f1(a) FROM t ORDER BY a"),
            (std::vector<int64_t>{2, 3, 4}));
  EXPECT_EQ(zvRoutinesWireNumbers(target, "SELECT a FROM tlog ORDER BY a"), (std::vector<int64_t>{10, 20, 30}));
  target.Close();
}
