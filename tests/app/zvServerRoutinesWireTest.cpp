// Stored routines over TCP against zvServer as a child: a procedure and a function made by SQL survive a restart of
// the server and run from their stored trees; a statement prepared by procedure name takes its arguments and hands
// OUT values back through the statement messages.
#include <gtest/gtest.h>

#include <cstring>

#include "zvTestTempFolder.h"
#include "zvllEndian.h"
#include "zvllStreams.h"
#include "zvsqlLogicWire.h"
#include "zvstMessages.h"
#include "zvtwWireClient.h"
#include "zvtwWireDatabaseRequests.h"

TEST(ServerRoutinesWire, RoutinesMadeBySqlRunAfterARestart) {
  TzvTestTempFolder temp{"zvRoutinesWire"};
  TzvSqlLogicWireTarget target{ZV_SERVER_PROGRAM, temp.Path(), 10000};
  target.Open("routines");
  ASSERT_NE(target.Database(), 0u) << target.OpenError();
  for (const char* sql :
       {"CREATE TABLE t (a INTEGER)", "INSERT INTO t VALUES (1), (2)",
        "CREATE FUNCTION twice(x INTEGER) RETURNS INTEGER RETURN x * 2",
        "CREATE PROCEDURE addtwice(IN v INTEGER) MODIFIES SQL DATA BEGIN INSERT INTO t VALUES (twice(v)); END"}) {
    const TzvSqlLogicOutcome made = target.Run(sql, false);
    ASSERT_EQ(made.Code, 0) << sql << ": " << made.Error;
  }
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

TEST(ServerRoutinesWire, AStatementPreparedByProcedureNameRunsAndHandsOutValuesBack) {
  TzvTestTempFolder temp{"zvRoutinesWireProc"};
  TzvSqlLogicWireTarget target{ZV_SERVER_PROGRAM, temp.Path(), 10000};
  target.Open("routines");
  ASSERT_NE(target.Database(), 0u) << target.OpenError();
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
