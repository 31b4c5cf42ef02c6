// Result tables over TCP against zvServer as a child: eight sessions run short SELECTs at once (a prepared statement
// executed again and again, a statement made per query, an ORDER BY that sorts into a result table of its own), each
// checking its rows; one connection is cut while it holds open results. The others go on undisturbed, a closed result
// cursor answers as a closed handle, and the server still ends cleanly (a sanitizer's report or a hang at shutdown
// fails the run).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "zvTestTempFolder.h"
#include "zvllConst.h"
#include "zvllEndian.h"
#include "zvsdDataDictionary.h"
#include "zvsqlLogicEmbedded.h"
#include "zvsqlLogicWire.h"
#include "zvstMessages.h"
#include "zvtwWireClient.h"
#include "zvtwWireCursorRequests.h"
#include "zvtwWireDatabaseRequests.h"
#include "zvtwWireSql.h"

namespace {

constexpr int32_t cRows = 40;
constexpr auto cDeadline = std::chrono::seconds(120);

class TzvServerResultTablesWireTest : public ::testing::Test {
protected:
  void SetUp() override {
    Target.Open("results");
    ASSERT_NE(Target.Database(), 0u) << Target.OpenError();
    TzvSqlLogicTable table{"t", {{"a", "I"}}, {}, {}};
    for (int32_t i = 1; i <= cRows; ++i) table.Rows.push_back({std::to_string(i)});
    ASSERT_EQ(Target.BuildTable(table), "");
  }
  void TearDown() override { EXPECT_EQ(Target.Finish(), ""); }

  // The a values of a result cursor, which is then closed.
  static std::vector<int64_t> ReadAndClose(TzvWireClient& aClient, TzvWireSqlResult& aResult) {
    std::vector<int64_t> values;
    if (aResult.Cursor == 0) return values;
    for (const auto& row : zvWireReadRows(aClient, aResult.Cursor, *aResult.Dictionary))
      values.push_back(row[0].AsInt64());
    aClient.Send(zvWireCursorClose(aResult.Cursor));
    return values;
  }
  static std::vector<int64_t> Range(int64_t aFirst, int64_t aLast) {
    std::vector<int64_t> values;
    for (int64_t v = aFirst; v <= aLast; ++v) values.push_back(v);
    return values;
  }

  TzvTestTempFolder Temp{"zvResultTablesWire"};
  TzvSqlLogicWireTarget Target{ZV_SERVER_PROGRAM, Temp.Path(), 10000};
};

} // namespace

// A long test: about 15 s under the sanitizers on a loaded machine.
TEST_F(TzvServerResultTablesWireTest, EightSessionsRunShortSelectsWhileOneConnectionIsCut) {
  constexpr int32_t cClients = 8, cRounds = 24;
  std::atomic<int32_t> wrong{0};
  std::vector<std::future<std::string>> clients;
  for (int32_t c = 0; c < cClients; ++c)
    clients.push_back(std::async(std::launch::async, [&, c]() -> std::string {
      TzvWireClient client(Target.Port());
      const uint32_t database = Target.Connect(client);
      if (database == 0) return "client " + std::to_string(c) + " did not connect";
      // One prepared statement executed per round.
      TzvWireSqlResult prepared = zvWireExecSql(client, database, u"SELECT a FROM t WHERE a = " +
                                                                      zvIntToDecStr(static_cast<long long>(c + 1)));
      if (prepared.Code != 0 || prepared.Statement == 0) return "prepare: " + prepared.Error;
      if (ReadAndClose(client, prepared) != std::vector<int64_t>{c + 1}) wrong.fetch_add(1);
      std::vector<TzvBaseID> held;
      for (int32_t i = 0; i < cRounds; ++i) {
        const TzvWireReply exec = client.Send(zvWireStatementExec(prepared.Statement, 0));
        if (exec.Code != 0 || exec.Data.size() < 4) return "exec: " + std::to_string(exec.Code);
        prepared.Cursor = static_cast<TzvBaseID>(zvReadUInt32LE(exec.Data.data()));
        // The last client keeps its first results open and is cut half-way.
        if (c == cClients - 1 && held.size() < 3) {
          held.push_back(prepared.Cursor);
        } else if (ReadAndClose(client, prepared) != std::vector<int64_t>{c + 1}) {
          wrong.fetch_add(1);
        }
        const int64_t first = (c * 7 + i) % (cRows - 3) + 1;
        const TzvString range = u" FROM t WHERE a BETWEEN " + zvIntToDecStr(static_cast<long long>(first)) +
                                u" AND " + zvIntToDecStr(static_cast<long long>(first + 3));
        // A statement of its own per query, and a sorted result.
        for (const TzvString& sql : {u"SELECT a" + range, u"SELECT a" + range + u" ORDER BY a DESC"}) {
          TzvWireSqlResult once = zvWireExecSql(client, database, sql);
          if (once.Code != 0) return "select: " + once.Error;
          if (c == cClients - 1 && i == cRounds / 2) {
            // Cut with the results open: the server ends the session and frees them.
            client.Disconnect();
            return {};
          }
          std::vector<int64_t> values = ReadAndClose(client, once);
          if (sql.find(u"DESC") != TzvString::npos) std::reverse(values.begin(), values.end());
          if (values != Range(first, first + 3)) wrong.fetch_add(1);
          if (once.Statement != 0) client.Send(zvWireObjectID(zvnmStatementClose, once.Statement));
        }
      }
      // A closed result cursor is a closed handle.
      const TzvWireReply late = client.Send(zvWireCursorRecordGetBatch2(prepared.Cursor, -1, 10, 16));
      if (late.Code == 0) return "a read on a closed result cursor succeeded";
      client.Send(zvWireObjectID(zvnmStatementClose, prepared.Statement));
      client.LogOut();
      return {};
    }));
  for (auto& c : clients) ASSERT_EQ(c.wait_for(cDeadline), std::future_status::ready);
  for (auto& c : clients) EXPECT_EQ(c.get(), "");
  EXPECT_EQ(wrong.load(), 0);
  // The first session still reads the whole table.
  TzvWireSqlResult all = zvWireExecSql(*Target.Client(), Target.Database(), u"SELECT a FROM t ORDER BY a");
  ASSERT_EQ(all.Code, 0u) << all.Error;
  EXPECT_EQ(ReadAndClose(*Target.Client(), all), Range(1, cRows));
  if (all.Statement != 0) Target.Client()->Send(zvWireObjectID(zvnmStatementClose, all.Statement));
}

// A prepared statement executed again and again over TCP, its result cursor read and closed each time: a closed
// cursor's handle stays closed for good, whatever the later executions hand out (a read or a close on it answers as
// on any closed handle, never with a later result's rows), a live result's handle means nothing on another
// connection, and every execution reads its own rows.
TEST_F(TzvServerResultTablesWireTest, AClosedResultCursorsHandleStaysClosedAcrossExecutions) {
  TzvWireClient& client = *Target.Client();
  TzvWireClient other(Target.Port());
  ASSERT_NE(Target.Connect(other), 0u);
  TzvWireSqlResult prepared = zvWireExecSql(client, Target.Database(), u"SELECT a FROM t WHERE a BETWEEN 3 AND 5");
  ASSERT_EQ(prepared.Code, 0u) << prepared.Error;
  ASSERT_NE(prepared.Statement, 0u);
  ASSERT_EQ(ReadAndClose(client, prepared), Range(3, 5));
  // The answer of a read on a handle closed before any reuse could have happened.
  const TzvWireReply firstLate = client.Send(zvWireCursorRecordGetBatch2(prepared.Cursor, -1, 10, 16));
  ASSERT_NE(firstLate.Code, 0u);
  std::vector<TzvBaseID> closed{prepared.Cursor};
  for (int32_t round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    const TzvWireReply exec = client.Send(zvWireStatementExec(prepared.Statement, 0));
    ASSERT_EQ(exec.Code, 0u);
    ASSERT_GE(exec.Data.size(), 4u);
    const auto cursor = static_cast<TzvBaseID>(zvReadUInt32LE(exec.Data.data()));
    for (TzvBaseID old : closed) {
      EXPECT_NE(cursor, old);
      const TzvWireReply late = client.Send(zvWireCursorRecordGetBatch2(old, -1, 10, 16));
      EXPECT_EQ(late.Code, firstLate.Code) << old;
    }
    EXPECT_NE(other.Send(zvWireCursorRecordGetBatch2(cursor, -1, 10, 16)).Code, 0u) << "another connection";
    EXPECT_NE(other.Send(zvWireCursorClose(cursor)).Code, 0u) << "another connection";
    prepared.Cursor = cursor;
    // No ORDER BY: a refilled result may hold its rows in another order.
    std::vector<int64_t> values = ReadAndClose(client, prepared);
    std::sort(values.begin(), values.end());
    EXPECT_EQ(values, Range(3, 5));
    EXPECT_NE(client.Send(zvWireCursorClose(cursor)).Code, 0u) << "closed twice";
    closed.push_back(cursor);
  }
  client.Send(zvWireObjectID(zvnmStatementClose, prepared.Statement));
  other.LogOut();
}
