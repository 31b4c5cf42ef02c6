// Ending a session from a second connection while one of its statements runs, over TCP against zvServer as a child.
// The client transport that logged session A in sends the end of the session (message type 22) over another of its
// pooled connections while A's execute request is being served on the first. The server frees the session record;
// because a request still holds the record, it fails the engine session, which marks exactly the thread working for
// it, so the statement ends at its next deadline check with 15461 "Processing cancelled" instead of running on for
// minutes, and the engine session is closed once that request has let go of it. One table of statement shapes: each
// would run for minutes on the data built here (cross joins of 10^4-row tables, or a loop that never ends).
// A deliberate exception to short tests: about 2 s a case under the sanitizers (a log-in, the cancel, a run to a
// 300 ms deadline and the checks that nothing stayed), plus the server's start and the data, 30-40 s in all on a
// loaded machine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "zvTestTempFolder.h"
#include "zvllConst.h"
#include "zvllEndian.h"
#include "zvptBasePooledTransport.h"
#include "zvsdTypes.h"
#include "zvsqlLogicWire.h"
#include "zvstMessages.h"
#include "zvtwWireClient.h"
#include "zvtwWireCursorRequests.h"
#include "zvtwWireDatabaseRequests.h"
#include "zvtwWireSql.h"

namespace {

using TzvCancelClock = std::chrono::steady_clock;

// The error text at the start of a failed reply (a 32-bit length and code page 1252 bytes), empty without one.
std::string zvscwErrorText(const TzvWireReply& aReply) {
  if (aReply.Data.size() < 4) return {};
  const int32_t n = zvReadInt32LE(aReply.Data.data());
  if (n < 0 || static_cast<size_t>(n) > aReply.Data.size() - 4) return {};
  return zvStringToUtf8(zvWin1252ToString(TzvAnsiString(aReply.Data.begin() + 4, aReply.Data.begin() + 4 + n)));
}

// One statement shape: what it is, its text, and whether it writes (its rows must be gone after the cancel).
struct TzvCancelCase {
  const char* Name;
  const char16_t* Sql;
};

// 10^4 rows in t1, t2 and t3 (a unique, b ten values, c two values); t1 has an index on b, so a grouped count over
// t1 alone reads index keys. Every shape below would run for minutes over them.
const TzvCancelCase zvscwCases[] = {
    {"grouping scan", u"SELECT x.b, COUNT(*) FROM t1 x, t2 y GROUP BY x.b"},
    {"aggregate scan", u"SELECT SUM(x.a + y.a), MAX(y.c) FROM t1 x, t2 y"},
    // Key iteration over t1's index on b, again and again inside one transaction: its rows must be rolled back.
    {"key iteration",
     u"START TRANSACTION; WHILE TRUE DO INSERT INTO sink SELECT b, COUNT(*) FROM t1 GROUP BY b; END WHILE; COMMIT"},
    {"cross join of three tables", u"SELECT x.a, y.a, z.a FROM t1 x, t2 y, t3 z"},
    {"hash join build and probe", u"SELECT x.a, y.a FROM t1 x, t2 y WHERE x.c = y.c"},
    {"merge join",
     u"DECLARE $SQL$NO_HASH_JOIN BOOLEAN DEFAULT TRUE; SELECT * FROM (t1 JOIN t2 ON t1.c = t2.c) AS j"},
    // A correlated subquery per updated row: the rows changed before the cancel must be rolled back.
    {"correlated subquery", u"UPDATE t3 SET b = b + 1 WHERE a >= (SELECT COUNT(*) FROM t2 y WHERE y.a < t3.a)"},
    {"except", u"SELECT x.a, y.a FROM t1 x, t2 y EXCEPT SELECT a, b FROM t3"},
};

class TzvServerSqlCancelWireTest : public ::testing::Test {
protected:
  void SetUp() override {
    Target.Open("cancel");
    ASSERT_NE(Target.Database(), 0u) << Target.OpenError();
  }
  void TearDown() override { Target.Close(); }

  // Runs a script on the target's own session; the test fails with its error text.
  void Script(const TzvString& aSql) {
    TzvWireSqlResult result = zvWireExecSql(*Target.Client(), Target.Database(), aSql, {}, 3, 120000);
    ASSERT_EQ(result.Code, 0u) << zvStringToUtf8(aSql) << ": " << result.Error;
    Target.Client()->Send(zvWireObjectID(zvnmStatementClose, result.Statement));
  }

  // One integer of a one-row query on aClient's session.
  int64_t Scalar(TzvWireClient& aClient, uint32_t aDatabase, const TzvString& aSql) {
    TzvWireSqlResult result = zvWireExecSql(aClient, aDatabase, aSql);
    EXPECT_EQ(result.Code, 0u) << zvStringToUtf8(aSql) << ": " << result.Error;
    int64_t value = -1;
    if (result.Cursor != 0) {
      const auto rows = zvWireReadRows(aClient, result.Cursor, *result.Dictionary);
      if (rows.size() == 1) value = rows[0][0].AsInt64();
      aClient.Send(zvWireCursorClose(result.Cursor));
    }
    if (result.Statement != 0) aClient.Send(zvWireObjectID(zvnmStatementClose, result.Statement));
    return value;
  }

  // Nothing of a cancelled statement stays: another session writes every table and opens each exclusively, and the
  // rows the writing shapes changed are back as they were.
  void ExpectNothingLeft(const char* aWhen) {
    SCOPED_TRACE(aWhen);
    TzvWireClient other(Target.Port());
    const uint32_t database = Target.Connect(other);
    ASSERT_NE(database, 0u);
    EXPECT_EQ(Scalar(other, database, u"SELECT COUNT(*) FROM sink"), 0);
    EXPECT_EQ(Scalar(other, database, u"SELECT SUM(b) FROM t3"), 45000);
    TzvWireSqlResult written = zvWireExecSql(
        other, database,
        u"#T 2000; INSERT INTO t1 VALUES (-1, -1, -1); INSERT INTO t2 VALUES (-1, -1, -1); "
        u"INSERT INTO t3 VALUES (-1, -1, -1); INSERT INTO sink VALUES (-1, -1); DELETE FROM t1 WHERE b = -1; "
        u"DELETE FROM t2 WHERE b = -1; DELETE FROM t3 WHERE b = -1; DELETE FROM sink WHERE b = -1",
        {}, 3);
    EXPECT_EQ(written.Code, 0u) << written.Error;
    if (written.Statement != 0) other.Send(zvWireObjectID(zvnmStatementClose, written.Statement));
    for (const char16_t* table : {u"t1", u"t2", u"t3", u"sink"}) {
      SCOPED_TRACE(zvStringToUtf8(table));
      const TzvString name(table);
      // The cursor open of 564 with share mode exclusive.
      TzvWireTyped open;
      open.Integer(static_cast<int32_t>(database)).String(name).String(u"").Integer(2);
      open.Integer(static_cast<int32_t>(TzvShareMode::smExclusive)).Integer(2000);
      open.Writer().WriteGuid(TzvGuid{});
      open.Integer(-1).String(u"").Integer(-1).Integer(0);
      open.Writer().WriteInteger(int64_t(500));
      const TzvWireReply opened = other.Send({zvnmDatabaseCursorOpen4, open.Bytes()});
      EXPECT_EQ(opened.Code, 0u) << zvscwErrorText(opened);
      if (opened.Code == 0) {
        TzvWireTypedReader reader(opened.Data);
        other.Send(zvWireCursorClose(static_cast<TzvBaseID>(reader.R().ReadInteger())));
      }
    }
    other.Send(zvWireDatabaseClose(database));
    other.LogOut();
  }

  TzvTestTempFolder Temp{"zvSqlCancelWire"};
  TzvSqlLogicWireTarget Target{ZV_SERVER_PROGRAM, Temp.Path(), 30000};
};

} // namespace

TEST_F(TzvServerSqlCancelWireTest, EndingTheSessionFromAnotherConnectionCancelsItsRunningStatement) {
  TzvSqlLogicTable digits{"n10", {{"v", "I"}}, {}, {}};
  for (int32_t i = 0; i < 10; ++i) digits.Rows.push_back({std::to_string(i)});
  ASSERT_EQ(Target.BuildTable(digits), "");
  Script(u"CREATE TABLE t1 (a INTEGER, b INTEGER, c INTEGER); CREATE TABLE t2 (a INTEGER, b INTEGER, c INTEGER); "
         u"CREATE TABLE t3 (a INTEGER, b INTEGER, c INTEGER); CREATE TABLE sink (b INTEGER, n INTEGER)");
  Script(u"INSERT INTO t1 SELECT w.v * 1000 + x.v * 100 + y.v * 10 + z.v, w.v, MOD(z.v, 2) "
         u"FROM n10 w, n10 x, n10 y, n10 z");
  Script(u"INSERT INTO t2 SELECT a, b, c FROM t1; INSERT INTO t3 SELECT a, b, c FROM t1; CREATE INDEX t1b ON t1 (b)");
  ExpectNothingLeft("before");
  int codes[2] = {0, 0}; // answers with 15461 and with 9990

  for (const TzvCancelCase& c : zvscwCases) {
    SCOPED_TRACE(c.Name);
    // Session A: its own client transport, the statement prepared before it runs.
    TzvWireClient a(Target.Port(), 60000);
    const uint32_t database = Target.Connect(a);
    ASSERT_NE(database, 0u);
    const TzvSessionID session = a.Session();
    TzvWireReply allocated = a.Send(zvWireDatabaseTimeout(zvnmDatabaseStatementAlloc, database, 600000));
    ASSERT_EQ(allocated.Code, 0u);
    const TzvBaseID statement = zvReadUInt32LE(allocated.Data.data());
    const TzvWireReply prepared = a.Send(zvWireStatementPrepare(statement, -1, c.Sql));
    ASSERT_EQ(prepared.Code, 0u) << zvscwErrorText(prepared);

    // The execute on a thread of its own. A probe that held the session at the moment the execute arrived makes it
    // answer 8455 (the session is busy): it is sent again.
    std::atomic<bool> done{false};
    TzvWireReply executed;
    std::thread runner([&] {
      const auto until = TzvCancelClock::now() + std::chrono::seconds(30);
      do {
        executed = a.Send(zvWireStatementExec(statement, 0), session);
      } while (executed.Code == zvrcSystemReentered && TzvCancelClock::now() < until);
      done.store(true);
    });
    // Evidence that the execute runs: a request of session A from another connection is refused with 8455 while the
    // statement holds the session.
    bool running = false;
    const auto until = TzvCancelClock::now() + std::chrono::seconds(30);
    while (!running && !done.load() && TzvCancelClock::now() < until) {
      running = a.Send(zvWireOption(zvnmSessionOptionList, true, 0), session).Code == zvrcSystemReentered;
      if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const auto terminated = TzvCancelClock::now();
    a.Transport().TerminateConnection(0, session, 10000);
    runner.join(); // bounded by the client's reply deadline
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(TzvCancelClock::now() - terminated).count();
    std::cerr << c.Name << ": the execute answered " << ms << " ms after the end of its session\n";
    EXPECT_TRUE(running) << "the statement never ran";
    ASSERT_EQ(executed.Calls, 1) << "no answer within the client's deadline";
    // The failed session answers whichever check the statement reaches first: its own deadline check ends it with
    // 15461 "Processing cancelled", an engine call it makes on the session (opening a cursor, a nested transaction)
    // with 9990, the session marked as permanently failed, inside that call's own message.
    if (executed.Code != zvrcInvalidHandle) {
      EXPECT_THAT(zvscwErrorText(executed), ::testing::HasSubstr("Processing cancelled")) << executed.Code;
    }
    codes[executed.Code == zvrcInvalidHandle ? 1 : 0]++;
    // The session is gone: its handle names nothing.
    EXPECT_EQ(a.Send(zvWireOption(zvnmSessionOptionList, true, 0), session).Code, uint32_t(zvrcInvalidHandle));

    // A new session runs the same statement with a small deadline to its end.
    TzvWireClient b(Target.Port());
    const uint32_t other = Target.Connect(b);
    ASSERT_NE(other, 0u);
    TzvWireSqlResult late = zvWireExecSql(b, other, TzvString(u"#T 300; ") + c.Sql);
    EXPECT_EQ(late.Code, uint32_t(zvrcTimeout)) << late.Error;
    if (late.Statement != 0) b.Send(zvWireObjectID(zvnmStatementClose, late.Statement));
    b.Send(zvWireDatabaseClose(other));
    b.LogOut();
    // Neither the cancelled run nor the one that reached its deadline left anything behind.
    ExpectNothingLeft("after the cancel and the deadline");
  }
  std::cerr << codes[0] << " statements ended with 15461, " << codes[1] << " with 9990\n";
}
