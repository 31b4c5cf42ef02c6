// SELECT over TCP against zvServer as a child, beyond what the behaviour files can say: a second session sees only
// committed rows, a hostile query (a cross join far beyond the request deadline) ends with the deadline's error and
// leaves the session usable, with no transaction open, CURRENT_USER names the user logged in over TCP, error texts
// arrive with one prefix, and users stored while the server is stopped are refused a table they may not read.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>

#include "zvTestTempFolder.h"
#include "zvllConst.h"
#include "zvsdDataDictionary.h"
#include "zvsqlLogicEmbedded.h"
#include "zvsqlLogicWire.h"
#include "zvsrSecurityMonitor.h"
#include "zvsrSecurityTestUsers.h"
#include "zvsrServerDataDict.h"
#include "zvsrSystemStorage.h"
#include "zvstMessages.h"
#include "zvtwWireClient.h"
#include "zvtwWireCursorRequests.h"
#include "zvtwWireDatabaseRequests.h"
#include "zvtwWireSql.h"

namespace {

class TzvServerSelectWireTest : public ::testing::Test {
protected:
  void SetUp() override {
    Target.Open("select");
    ASSERT_NE(Target.Database(), 0u) << Target.OpenError();
  }
  void TearDown() override { Target.Close(); }

  // A table with one integer column a holding 1 .. aRows.
  void Numbers(const std::string& aName, int32_t aRows) {
    TzvSqlLogicTable table{aName, {{"a", "I"}}, {}, {}};
    for (int32_t i = 1; i <= aRows; ++i) table.Rows.push_back({std::to_string(i)});
    ASSERT_EQ(Target.BuildTable(table), "");
  }
  // The a values of a one-column query, in the order they came.
  std::vector<int64_t> Values(TzvWireClient& aClient, uint32_t aDatabase, const TzvString& aSql) {
    std::vector<int64_t> values;
    TzvWireSqlResult result = zvWireExecSql(aClient, aDatabase, aSql);
    EXPECT_EQ(result.Code, 0u) << result.Error;
    if (result.Cursor != 0) {
      for (const auto& row : zvWireReadRows(aClient, result.Cursor, *result.Dictionary)) values.push_back(row[0].AsInt64());
      aClient.Send(zvWireCursorClose(result.Cursor));
    }
    if (result.Statement != 0) aClient.Send(zvWireObjectID(zvnmStatementClose, result.Statement));
    return values;
  }
  // A second administrator connection with the database open; its database id.
  uint32_t Connect(TzvWireClient& aClient) {
    const uint32_t database = Target.Connect(aClient);
    EXPECT_NE(database, 0u);
    return database;
  }
  // No transaction is open on the target's database.
  void ExpectNoTransaction() {
    const TzvWireReply level = Target.Client()->Send(zvWireDatabaseID(zvnmDatabaseTransactionGetLevel, Target.Database()));
    EXPECT_EQ(level.Code, uint32_t(zvrcNoTransactionInProgress));
  }

  TzvTestTempFolder Temp{"zvSelectWire"};
  TzvSqlLogicWireTarget Target{ZV_SERVER_PROGRAM, Temp.Path(), 10000};
};

} // namespace

TEST_F(TzvServerSelectWireTest, ASecondSessionSeesOnlyCommittedRows) {
  Numbers("t", 2);
  TzvWireClient writer(Target.Port());
  const uint32_t database = Connect(writer);
  const TzvWireReply opened = writer.Send(zvWireCursorOpen4(database, u"t", u"", -1, 0));
  ASSERT_EQ(opened.Code, 0u);
  TzvWireTypedReader reader(opened.Data);
  const auto cursor = static_cast<TzvBaseID>(reader.R().ReadInteger());
  TzvServerDataDict dict;
  std::vector<std::vector<uint8_t>> records;
  ASSERT_EQ(zvSqlLogicTableImage({"t", {{"a", "I"}}, {}, {{"3"}}}, dict, records), "");

  ASSERT_EQ(writer.Send(zvWireDatabaseTransactionStart(database)).Code, 0u);
  ASSERT_EQ(writer.Send(zvWireCursorRecordInsert(zvnmCursorRecordInsert, cursor, records[0])).Code, 0u);
  // While the writer's transaction is open the reader either waits for it until its own deadline (one second) or
  // reads the committed rows; it never sees row 3.
  TzvWireSqlResult during =
      zvWireExecSql(*Target.Client(), Target.Database(), u"#T 1000; SELECT a FROM t ORDER BY a");
  if (during.Code == 0) {
    ASSERT_NE(during.Cursor, 0u);
    std::vector<int64_t> seen;
    for (const auto& row : zvWireReadRows(*Target.Client(), during.Cursor, *during.Dictionary))
      seen.push_back(row[0].AsInt64());
    EXPECT_EQ(seen, (std::vector<int64_t>{1, 2}));
    Target.Client()->Send(zvWireCursorClose(during.Cursor));
  } else {
    EXPECT_NE(during.Code, uint32_t(zvrcLostCommunication)) << "the server answers within the client's wait";
  }
  if (during.Statement != 0) Target.Client()->Send(zvWireObjectID(zvnmStatementClose, during.Statement));
  ASSERT_EQ(writer.Send(zvWireDatabaseID(zvnmDatabaseTransactionCommit, database)).Code, 0u);
  EXPECT_EQ(Values(*Target.Client(), Target.Database(), u"SELECT a FROM t ORDER BY a"),
            (std::vector<int64_t>{1, 2, 3}));
  writer.Send(zvWireCursorClose(cursor));
  writer.LogOut();
}

// SQL changes of an open transaction stay invisible to a second connection until the transaction commits, whether
// the client started it through the engine or a script's START TRANSACTION left it open. The explicit-transaction
// state belongs to the prepared statement that ran START TRANSACTION: a COMMIT sent as a statement of its own finds
// none and changes nothing; the transaction is the session's, and the client's engine commit ends it.
TEST_F(TzvServerSelectWireTest, SqlChangesReachASecondConnectionOnlyAtCommit) {
  Numbers("t", 2);
  TzvWireClient writer(Target.Port());
  const uint32_t database = Connect(writer);
  // What the reader sees while a change is pending: either the committed rows, or the lock's wait ends first.
  auto expectCommittedOnly = [&](const std::vector<int64_t>& aCommitted) {
    TzvWireSqlResult during = zvWireExecSql(*Target.Client(), Target.Database(), u"#T 1000; SELECT a FROM t ORDER BY a");
    if (during.Code == 0) {
      ASSERT_NE(during.Cursor, 0u);
      std::vector<int64_t> seen;
      for (const auto& row : zvWireReadRows(*Target.Client(), during.Cursor, *during.Dictionary))
        seen.push_back(row[0].AsInt64());
      EXPECT_EQ(seen, aCommitted);
      Target.Client()->Send(zvWireCursorClose(during.Cursor));
    } else {
      EXPECT_NE(during.Code, uint32_t(zvrcLostCommunication)) << "the server answers within the client's wait";
    }
    if (during.Statement != 0) Target.Client()->Send(zvWireObjectID(zvnmStatementClose, during.Statement));
  };
  auto exec = [&](const TzvString& aSql) {
    TzvWireSqlResult result = zvWireExecSql(writer, database, aSql);
    if (result.Statement != 0) writer.Send(zvWireObjectID(zvnmStatementClose, result.Statement));
    return result;
  };

  // The client's own transaction around single statements.
  ASSERT_EQ(writer.Send(zvWireDatabaseTransactionStart(database)).Code, 0u);
  ASSERT_EQ(exec(u"INSERT INTO t VALUES (3)").Code, 0u);
  ASSERT_EQ(exec(u"UPDATE t SET a = a + 10 WHERE a = 1").Code, 0u);
  expectCommittedOnly({1, 2});
  ASSERT_EQ(writer.Send(zvWireDatabaseID(zvnmDatabaseTransactionCommit, database)).Code, 0u);
  EXPECT_EQ(Values(*Target.Client(), Target.Database(), u"SELECT a FROM t ORDER BY a"),
            (std::vector<int64_t>{2, 3, 11}));

  // A script that leaves its START TRANSACTION open.
  ASSERT_EQ(exec(u"START TRANSACTION; INSERT INTO t VALUES (4)").Code, 0u);
  expectCommittedOnly({2, 3, 11});
  const TzvWireSqlResult lone = exec(u"COMMIT");
  EXPECT_NE(lone.Code, 0u);
  EXPECT_NE(lone.Error.find("No explicit transaction is currently in progress"), std::string::npos) << lone.Error;
  EXPECT_EQ(writer.Send(zvWireDatabaseID(zvnmDatabaseTransactionGetLevel, database)).Code, 0u)
      << "the session's transaction is still open";
  expectCommittedOnly({2, 3, 11});
  ASSERT_EQ(writer.Send(zvWireDatabaseID(zvnmDatabaseTransactionCommit, database)).Code, 0u);
  EXPECT_EQ(Values(*Target.Client(), Target.Database(), u"SELECT a FROM t ORDER BY a"),
            (std::vector<int64_t>{2, 3, 4, 11}));

  // A failing statement leaves the client's transaction open: its rollback still takes back the earlier insert.
  ASSERT_EQ(writer.Send(zvWireDatabaseTransactionStart(database)).Code, 0u);
  ASSERT_EQ(exec(u"INSERT INTO t VALUES (5)").Code, 0u);
  EXPECT_NE(exec(u"INSERT INTO t VALUES (6); INSERT INTO nosuch VALUES (1)").Code, 0u);
  ASSERT_EQ(writer.Send(zvWireDatabaseID(zvnmDatabaseTransactionRollback, database)).Code, 0u);
  EXPECT_EQ(Values(*Target.Client(), Target.Database(), u"SELECT a FROM t ORDER BY a"),
            (std::vector<int64_t>{2, 3, 4, 11}));
  writer.LogOut();
}

TEST_F(TzvServerSelectWireTest, ACrossJoinEndsAtTheRequestDeadline) {
  const auto started = std::chrono::steady_clock::now();
  // 8 x 10^6 rows: far more than the deadline lets the builder produce.
  for (const char* name : {"x", "y", "z"}) Numbers(name, 200);
  TzvWireSqlResult result =
      zvWireExecSql(*Target.Client(), Target.Database(), u"#T 300; SELECT x.a, y.a, z.a FROM x, y, z");
  EXPECT_EQ(result.Code, 15461u) << result.Error;
  std::cerr << "cross join ended after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()
            << " ms\n";
  EXPECT_EQ(result.Cursor, 0u);
  if (result.Statement != 0) Target.Client()->Send(zvWireObjectID(zvnmStatementClose, result.Statement));
  ExpectNoTransaction();
  EXPECT_EQ(Values(*Target.Client(), Target.Database(), u"SELECT TOP 2 a FROM x ORDER BY a"),
            (std::vector<int64_t>{1, 2}));
}

TEST_F(TzvServerSelectWireTest, ASortIsLoggedOnlyWhenNoIndexDeliversTheOrder) {
  TzvSqlLogicTable indexed{"n", {{"id", "I"}}, {{true, {"id"}}}, {}};
  for (int32_t i = 25; i >= 1; --i) indexed.Rows.push_back({std::to_string(i)});
  ASSERT_EQ(Target.BuildTable(indexed), "");
  TzvSqlLogicTable plain = indexed;
  plain.Name = "m";
  plain.Indices.clear();
  ASSERT_EQ(Target.BuildTable(plain), "");
  const std::string sortLine = "No existing index that matched the ORDER BY clause was found - sorting results";
  for (const auto& [table, sorts] : {std::pair<std::u16string, bool>{u"n", false}, {u"m", true}}) {
    TzvWireSqlResult result =
        zvWireExecSql(*Target.Client(), Target.Database(), u"#L +; SELECT TOP 3 id FROM " + table + u" ORDER BY id");
    ASSERT_EQ(result.Code, 0u) << result.Error;
    std::vector<int64_t> ids;
    for (const auto& row : zvWireReadRows(*Target.Client(), result.Cursor, *result.Dictionary))
      ids.push_back(row[0].AsInt64());
    EXPECT_EQ(ids, (std::vector<int64_t>{1, 2, 3})) << zvStringToUtf8(table);
    bool logged = false;
    for (const std::string& line : result.LogLines) logged = logged || line.find(sortLine) != std::string::npos;
    EXPECT_EQ(logged, sorts) << zvStringToUtf8(table);
    Target.Client()->Send(zvWireCursorClose(result.Cursor));
    Target.Client()->Send(zvWireObjectID(zvnmStatementClose, result.Statement));
  }
}

TEST_F(TzvServerSelectWireTest, CurrentUserIsTheLoggedInUser) {
  // The behaviour files run in process as well, where the session's user is another, so the login name over TCP is
  // checked here.
  Numbers("t", 1);
  TzvWireSqlResult result = zvWireExecSql(*Target.Client(), Target.Database(), u"SELECT CURRENT_USER, a FROM t");
  ASSERT_EQ(result.Code, 0u) << result.Error;
  ASSERT_NE(result.Cursor, 0u);
  const auto rows = zvWireReadRows(*Target.Client(), result.Cursor, *result.Dictionary);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0].ToString(), u"Administrator");
  Target.Client()->Send(zvWireCursorClose(result.Cursor));
  if (result.Statement != 0) Target.Client()->Send(zvWireObjectID(zvnmStatementClose, result.Statement));
}

// Error texts over TCP: a failure without a code of its own travels as 15520 carrying the server's whole message,
// which the client shows once, not wrapped in a second message.
TEST_F(TzvServerSelectWireTest, ErrorTextsCarryOnePrefix) {
  Numbers("t", 2);
  const struct {
    const char16_t* Sql;
    const char* Shown;
  } cases[] = {
      {u"SELECT NULL FROM t", "Zorvane: NULL must be cast to a specific type in this context [no error code]"},
      {u"SELECT TOP -1 a FROM t", "Zorvane: TOP must specify a value >= 0 [no error code]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(zvStringToUtf8(c.Sql));
    TzvWireSqlResult result = zvWireExecSql(*Target.Client(), Target.Database(), c.Sql);
    EXPECT_EQ(result.Code, uint32_t(zvrcExceptionWithoutCode));
    // As it came: the message once, then the server's custom-info blocks (exception data).
    EXPECT_EQ(result.Error.rfind(c.Shown, 0), 0u) << result.Error;
    EXPECT_EQ(zvSqlLogicErrorText(static_cast<TzvResult>(result.Code), zvUtf8ToString(result.Error)), c.Shown);
    if (result.Statement != 0) Target.Client()->Send(zvWireObjectID(zvnmStatementClose, result.Statement));
  }
}

// Read rights over TCP: users stored in the server's system database while it is stopped; a user without the read
// right on t of an alias (K1: no read right at all, K2: refused on t alone) gets the engine's refusal code and reason
// for a SELECT and for a join over t, and the administrator still reads t. It starts the server twice (about 20 s under the sanitizers):
// users can only be stored while the server is stopped.
TEST_F(TzvServerSelectWireTest, AUserWithoutReadRightsIsRefused) {
  Numbers("t", 2);
  Numbers("v", 1);
  const bool restarted = Target.Restart([](const std::string& aSystemFolder) {
    zvSystemStorageStart();
    // The unit is stopped again (its folder lock released) whatever happens, so that the server can start.
    struct TStop {
      ~TStop() {
        try {
          zvSystemStorageStop();
        } catch (...) {
        }
      }
    } stop;
    zvSetSystemDatabaseFolder(zvUtf8ToString(aSystemFolder));
    TzvSecurityConfigAccessContainer container(false);
    TzvSecurityTestUsers users(container);
    users.AddUser(u"K1", u"k1-pass", false, TzvVariant(false), TzvVariant(true));
    const TzvSecurityUserIdentity k2 = users.AddUser(u"K2", u"k2-pass", false, TzvVariant(true), TzvVariant(true));
    users.AddRights(k2, zvcSecurityAllNames, u"t", TzvVariant(false), TzvVariant(true), TzvVariant(false));
  });
  ASSERT_TRUE(restarted) << Target.OpenError();
  // A user who is no administrator has rights only on the tables of an alias.
  ASSERT_EQ(Target.Client()->Send(zvWireSessionAliasAdd3(u"Sales", zvUtf8ToString(Target.DatabaseFolder()), true)).Code,
            0u);

  for (const auto& [user, password] : {std::pair<const char16_t*, const char16_t*>{u"K1", u"k1-pass"},
                                       {u"K2", u"k2-pass"}}) {
    SCOPED_TRACE(zvStringToUtf8(user));
    TzvWireClient client(Target.Port());
    ASSERT_EQ(client.LogIn(user, password), 0);
    const TzvWireReply opened = client.Send(zvWireDatabaseOpen2(u"Name", u"Sales"));
    ASSERT_EQ(opened.Code, 0u);
    TzvWireTypedReader reader(opened.Data);
    reader.R().ReadBoolean();
    reader.R().ReadInteger();
    const auto database = static_cast<uint32_t>(reader.R().ReadInteger());
    // The reason is the engine's own text for the code, for t alone and for joins over t (never an unknown column
    // or an empty result); K1, refused every table, hears of the join's first input.
    const bool k1 = std::u16string_view(user) == u"K1";
    for (const auto& [sql, refused] : {std::pair<const char16_t*, const char*>{u"SELECT a FROM t", "t"},
                                       {u"SELECT v.a FROM v LEFT JOIN t ON v.a = t.a", k1 ? "v" : "t"},
                                       {u"SELECT a FROM t JOIN v USING (a)", "t"}}) {
      SCOPED_TRACE(zvStringToUtf8(sql));
      TzvWireSqlResult result = zvWireExecSql(client, database, sql);
      EXPECT_EQ(result.Code, uint32_t(zvrcInsufficientTableRights)) << result.Error;
      EXPECT_EQ(result.Cursor, 0u);
      EXPECT_EQ(zvSqlLogicErrorText(static_cast<TzvResult>(result.Code), zvUtf8ToString(result.Error)),
                std::string("Zorvane: Unable to open cursor on table \"") + refused +
                    "\". Reason: Insufficient table rights for operation. [$2902/10498]");
      if (result.Statement != 0) client.Send(zvWireObjectID(zvnmStatementClose, result.Statement));
    }
    // K2 reads the table its refusal does not name.
    if (std::u16string_view(user) == u"K2") {
      EXPECT_EQ(Values(client, database, u"SELECT a FROM v"), (std::vector<int64_t>{1}));
    }
    client.LogOut();
  }
  EXPECT_EQ(Values(*Target.Client(), Target.Database(), u"SELECT a FROM t ORDER BY a"), (std::vector<int64_t>{1, 2}));
}
