// Stored routines over TCP against zvServer as a child: a procedure and a function made by SQL survive a restart of
// the server and run from their stored trees.
#include <gtest/gtest.h>

#include "zvTestTempFolder.h"
#include "zvsqlLogicWire.h"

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
