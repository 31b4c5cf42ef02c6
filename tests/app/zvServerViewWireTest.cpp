// Views over TCP against zvServer as a child: a view made by SQL answers after a restart of the server from its
// stored tree, and its name stays taken for tables.
#include <gtest/gtest.h>

#include "zvTestTempFolder.h"
#include "zvsqlLogicWire.h"

TEST(ServerViewWire, AStoredViewAnswersAfterARestart) {
  TzvTestTempFolder temp{"zvViewWire"};
  TzvSqlLogicWireTarget target{ZV_SERVER_PROGRAM, temp.Path(), 10000};
  target.Open("view");
  ASSERT_NE(target.Database(), 0u) << target.OpenError();
  for (const char* sql : {"CREATE TABLE t (a INT, b VARCHAR(10))", "INSERT INTO t VALUES (1, 'one'), (2, 'two')",
                          "CREATE VIEW v (x, y) AS SELECT a, b FROM t WHERE a > 1"}) {
    const TzvSqlLogicOutcome made = target.Run(sql, false);
    ASSERT_EQ(made.Code, 0) << sql << ": " << made.Error;
  }
  ASSERT_TRUE(target.Restart([](const std::string&) {})) << target.OpenError();
  const TzvSqlLogicOutcome read = target.Run("SELECT x, y FROM v", true);
  ASSERT_EQ(read.Code, 0) << read.Error;
  ASSERT_EQ(read.Rows.size(), 1u);
  EXPECT_EQ(read.Rows[0][0].AsInt64(), 2);
  EXPECT_EQ(read.Rows[0][1].ToString(), u"two");
  const TzvSqlLogicOutcome clash = target.Run("CREATE TABLE v (a INT)", false);
  EXPECT_NE(clash.Error.find("A table (view) named \"v\" already exists in the target database"), std::string::npos)
      << clash.Error;
  target.Close();
}
