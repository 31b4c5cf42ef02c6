// CREATE TABLE over TCP against zvServer as a child: master and detail tables made by SQL survive a restart of the
// server, and a fresh connection opens them on the indices CREATE TABLE generated, by name.
#include <gtest/gtest.h>

#include <csignal>

#include "zvTestTempFolder.h"
#include "zvsqlLogicWire.h"
#include "zvtwWireClient.h"
#include "zvtwWireCursorRequests.h"

TEST(ServerCreateTableWire, TablesMadeBySqlSurviveARestart) {
  TzvTestTempFolder temp{"zvCreateTableWire"};
  TzvSqlLogicWireTarget target{ZV_SERVER_PROGRAM, temp.Path(), 10000};
  target.Open("create");
  ASSERT_NE(target.Database(), 0u) << target.OpenError();
  for (const char* sql : {"CREATE TABLE master (id INT PRIMARY KEY, name VARCHAR(10) UNIQUE)",
                          "CREATE TABLE detail (id INT PRIMARY KEY, m INT REFERENCES master (id) ON DELETE CASCADE)"}) {
    const TzvSqlLogicOutcome made = target.Run(sql, false);
    ASSERT_EQ(made.Code, 0) << made.Error;
  }
  ASSERT_TRUE(target.Restart([](const std::string&) {})) << target.OpenError();
  const struct {
    const char16_t* Table;
    const char16_t* Index;
    bool Opens;
  } cases[] = {{u"master", u"$SQL$PRIMARYKEY$INDEX#0", true},
               {u"master", u"$SQL$UNIQUE$INDEX#0", true},
               {u"detail", u"$SQL$PRIMARYKEY$INDEX#0", true},
               {u"detail", u"$SQL$UNIQUE$INDEX#0", false}};
  for (const auto& c : cases) {
    const TzvWireReply opened = target.Client()->Send(zvWireCursorOpen4(target.Database(), c.Table, c.Index, -1, 0));
    EXPECT_EQ(opened.Code == 0, c.Opens) << zvStringToUtf8(c.Table) << " " << zvStringToUtf8(c.Index) << ": "
                                         << opened.Code;
    if (opened.Code != 0) continue;
    TzvWireTypedReader reader(opened.Data);
    target.Client()->Send(zvWireCursorClose(static_cast<TzvBaseID>(reader.R().ReadInteger())));
  }
  const TzvSqlLogicOutcome read = target.Run("SELECT d.id, m.name FROM detail d, master m WHERE d.m = m.id", true);
  EXPECT_EQ(read.Code, 0) << read.Error;
  target.Close();
}

// The behaviour-file runner over TCP fails a run whose server did not end cleanly (a sanitizer's report at exit, a
// crash), even when every file passed: the first unclean end is what Finish answers.
TEST(ServerCreateTableWire, ARunFailsWhenItsServerDidNotEndCleanly) {
  TzvTestTempFolder temp{"zvLogicWireFinish"};
  {
    TzvSqlLogicWireTarget target{ZV_SERVER_PROGRAM, temp.Path(), 10000};
    target.KeepServerBetweenFiles();
    target.Open("clean");
    ASSERT_NE(target.Database(), 0u) << target.OpenError();
    EXPECT_EQ(target.Run("CREATE TABLE t (id INT PRIMARY KEY)", false).Code, 0);
    target.Close();
    EXPECT_EQ(target.Finish(), "");
  }
  TzvSqlLogicWireTarget target{ZV_SERVER_PROGRAM, temp.Path(), 10000};
  target.KeepServerBetweenFiles();
  target.Open("killed");
  ASSERT_NE(target.Database(), 0u) << target.OpenError();
  ASSERT_EQ(kill(target.ServerPid(), SIGKILL), 0);
  target.Close();
  const std::string failure = target.Finish();
  EXPECT_NE(failure.find("did not end cleanly"), std::string::npos) << failure;
}
