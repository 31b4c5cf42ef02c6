// Live results over TCP against zvServer as a child: a read-write request for a plain window onto one table gets the
// table's own cursor (live flag 1), an edit through it is what a second session reads, and a refused query comes back
// as a read-only copy (live flag 0) with its refusal in the log lines; a live scan whose WHERE passes over thousands
// of rows ends at the request deadline.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "zvTestTempFolder.h"
#include "zvllConst.h"
#include "zvsdDataDictionary.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsqlLogicWire.h"
#include "zvstMessages.h"
#include "zvtwWireClient.h"
#include "zvtwWireCursorRequests.h"
#include "zvtwWireDatabaseRequests.h"
#include "zvtwWireSql.h"

namespace {

constexpr uint8_t cLiveRequest = 2;

class TzvServerLiveWireTest : public ::testing::Test {
protected:
  void SetUp() override {
    Target.Open("live");
    ASSERT_NE(Target.Database(), 0u) << Target.OpenError();
    for (const char* sql : {"CREATE TABLE t (x INTEGER, y VARCHAR(10))", "CREATE INDEX ix ON t (x)",
                            "INSERT INTO t VALUES (2, 'b'), (1, 'a'), (3, 'c')"})
      ASSERT_EQ(Target.Run(sql, false).Code, 0) << sql;
  }
  void TearDown() override { Target.Close(); }

  // Asks for a live result of aSql on the target's connection; the reply must carry a cursor and the live flag
  // aLive, and its log lines aLine.
  TzvWireSqlResult AskLive(const TzvString& aSql, bool aLive, const std::string& aLine) {
    TzvWireSqlResult result = zvWireExecSql(*Target.Client(), Target.Database(), aSql, {}, cLiveRequest);
    EXPECT_EQ(result.Code, 0u) << result.Error;
    EXPECT_NE(result.Cursor, 0u);
    EXPECT_EQ(result.Live, aLive);
    EXPECT_TRUE(Logged(result, aLine)) << aLine;
    return result;
  }
  static bool Logged(const TzvWireSqlResult& aResult, const std::string& aText) {
    return std::any_of(aResult.LogLines.begin(), aResult.LogLines.end(),
                       [&](const std::string& aLine) { return aLine.find(aText) != std::string::npos; });
  }
  // Reads the result's first row and writes it back with field 1 (y) = "edited" and the further values given by
  // field number; the code of the write.
  static uint32_t EditFirstRow(TzvWireClient& aClient, const TzvWireSqlResult& aResult,
                               const std::vector<std::pair<int32_t, TzvVariant>>& aMore = {}) {
    TzvFieldsDescriptor* fields = aResult.Dictionary->FieldsDescriptor();
    const auto length = static_cast<uint16_t>(fields->RecordLength());
    if (aClient.Send(zvWireCursorOnly(zvnmCursorSetToBegin, aResult.Cursor)).Code != 0) return 1;
    const TzvWireReply read = aClient.Send(zvWireCursorRecordGet(zvnmCursorRecordGetNext, aResult.Cursor, 0, length));
    if (read.Code != 0 || read.Data.size() < length) return 1;
    std::vector<uint8_t> record(read.Data.begin(), read.Data.begin() + length);
    fields->fsdSetFieldByIndexAsVariant(record.data(), 1, TzvVariant(TzvString(u"edited")));
    for (const auto& [field, value] : aMore) fields->fsdSetFieldByIndexAsVariant(record.data(), field, value);
    return aClient.Send(zvWireCursorRecordModify2(aResult.Cursor, record, true, 0)).Code;
  }
  // The rows of aSql read in a second session, each as "v|v|...".
  std::vector<std::string> OtherSessionRows(const TzvString& aSql) {
    TzvWireClient other(Target.Port());
    const uint32_t database = Target.Connect(other);
    EXPECT_NE(database, 0u);
    TzvWireSqlResult seen = zvWireExecSql(other, database, aSql);
    EXPECT_EQ(seen.Code, 0u) << seen.Error;
    std::vector<std::string> rows;
    if (seen.Cursor != 0)
      for (const auto& row : zvWireReadRows(other, seen.Cursor, *seen.Dictionary)) rows.push_back(Joined(row));
    Close(other, seen);
    other.LogOut();
    return rows;
  }
  static std::string Joined(const std::vector<TzvVariant>& aRow) {
    std::string text;
    for (size_t i = 0; i < aRow.size(); ++i)
      text += (i == 0 ? "" : "|") + (aRow[i].IsNull() ? std::string("NULL") : zvStringToUtf8(aRow[i].ToString()));
    return text;
  }
  static void Close(TzvWireClient& aClient, const TzvWireSqlResult& aResult) {
    if (aResult.Cursor != 0) aClient.Send(zvWireCursorClose(aResult.Cursor));
    if (aResult.Statement != 0) aClient.Send(zvWireObjectID(zvnmStatementClose, aResult.Statement));
  }

  TzvTestTempFolder Temp{"zvLiveWire"};
  TzvSqlLogicWireTarget Target{ZV_SERVER_PROGRAM, Temp.Path(), 10000};
};

} // namespace

TEST_F(TzvServerLiveWireTest, AnEditThroughTheLiveCursorIsCommittedForOthers) {
  TzvWireClient& client = *Target.Client();
  TzvWireSqlResult live = AskLive(u"#L +; SELECT * FROM t ORDER BY x", true, "Found matching index:ix");
  ASSERT_NE(live.Cursor, 0u);
  // The table's rows in the order of the index.
  std::vector<int64_t> xs;
  for (const auto& row : zvWireReadRows(client, live.Cursor, *live.Dictionary)) xs.push_back(row[0].AsInt64());
  EXPECT_EQ(xs, (std::vector<int64_t>{1, 2, 3}));

  // Change y of the first row (x = 1) through the cursor.
  ASSERT_EQ(EditFirstRow(client, live), 0u);
  Close(client, live);

  // A second session reads the change.
  TzvWireClient other(Target.Port());
  const uint32_t database = Target.Connect(other);
  ASSERT_NE(database, 0u);
  TzvWireSqlResult seen = zvWireExecSql(other, database, u"SELECT y FROM t WHERE x = 1");
  ASSERT_EQ(seen.Code, 0u) << seen.Error;
  const auto rows = zvWireReadRows(other, seen.Cursor, *seen.Dictionary);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0].ToString(), u"edited");
  Close(other, seen);
  other.LogOut();
}

TEST_F(TzvServerLiveWireTest, ARefusedQueryIsAReadOnlyCopy) {
  TzvWireClient& client = *Target.Client();
  TzvWireSqlResult copy = AskLive(u"#L +; SELECT TOP 2 * FROM t", false, "Request is limited, live request cannot be satisfied");
  ASSERT_NE(copy.Cursor, 0u);
  // The copy refuses an edit, and the table keeps its rows.
  EXPECT_NE(EditFirstRow(client, copy), 0u);
  Close(client, copy);
  const TzvSqlLogicOutcome seen = Target.Run("SELECT COUNT(*) FROM t WHERE y = 'edited'", true);
  ASSERT_EQ(seen.Code, 0) << seen.Error;
  EXPECT_EQ(seen.Rows[0][0].AsInt64(), 0);
}

// A live SELECT with a calculated column over TCP: the client reads the computed values, writes a row back through
// the mapping cursor, and the table changes only in its base columns (what it wrote into the calculated column is
// not stored anywhere), which a second session reads.
TEST_F(TzvServerLiveWireTest, ACalculatedColumnIsReadAndOnlyBaseColumnsAreWrittenBack) {
  TzvWireClient& client = *Target.Client();
  // WHERE filters the table's cursor: the row with x = 2 is not shown.
  TzvWireSqlResult live =
      AskLive(u"#L +; SELECT x, y, x * 10 AS z FROM t WHERE x <> 2 ORDER BY x", true, "Result is live");
  ASSERT_NE(live.Cursor, 0u);
  std::vector<std::string> rows;
  for (const auto& row : zvWireReadRows(client, live.Cursor, *live.Dictionary)) rows.push_back(Joined(row));
  EXPECT_EQ(rows, (std::vector<std::string>{"1|a|10", "3|c|30"}));
  ASSERT_EQ(EditFirstRow(client, live, {{2, TzvVariant(int32_t(777))}}), 0u);
  rows.clear();
  for (const auto& row : zvWireReadRows(client, live.Cursor, *live.Dictionary)) rows.push_back(Joined(row));
  EXPECT_EQ(rows, (std::vector<std::string>{"1|edited|10", "3|c|30"}));
  Close(client, live);
  EXPECT_EQ(OtherSessionRows(u"SELECT x, y FROM t ORDER BY x"),
            (std::vector<std::string>{"1|edited", "2|b", "3|c"}));
}

// A user with read rights only gets the live cursor, plain and mapped, but an edit through it is refused with the
// engine's code and the table keeps its rows.
TEST_F(TzvServerLiveWireTest, AReadOnlyUsersEditThroughALiveCursorIsRefused) {
  for (const std::string& sql : {"CREATE ALIAS db FROM '" + Target.DatabaseFolder() + "'",
                                 std::string("CREATE USER reader (SET PASSWORD 'pw-reader', SET GLOBAL ACCESS (READ))")})
    ASSERT_EQ(Target.Run(sql, false).Code, 0) << sql;
  TzvWireClient reader(Target.Port(), 10000);
  const TzvBaseID database = Target.Connect(reader, u"reader", u"pw-reader", u"db");
  ASSERT_NE(database, 0u);
  for (const char16_t* sql : {u"SELECT * FROM t ORDER BY x", u"SELECT x, y, x * 10 AS z FROM t ORDER BY x"}) {
    SCOPED_TRACE(zvStringToUtf8(sql));
    TzvWireSqlResult live = zvWireExecSql(reader, database, sql, {}, cLiveRequest);
    ASSERT_EQ(live.Code, 0u) << live.Error;
    EXPECT_TRUE(live.Live);
    ASSERT_NE(live.Cursor, 0u);
    EXPECT_EQ(zvWireReadRows(reader, live.Cursor, *live.Dictionary).size(), 3u);
    EXPECT_EQ(EditFirstRow(reader, live), 10498u);
    Close(reader, live);
  }
  reader.LogOut();
  EXPECT_EQ(OtherSessionRows(u"SELECT x, y FROM t ORDER BY x"), (std::vector<std::string>{"1|a", "2|b", "3|c"}));
}

// A live result whose WHERE rejects 6,000 rows before the one it lets through: with a 1 ms request time the read ends
// with 15461 rather than reading on to the end of the table; with the usual time it finds the row.
TEST_F(TzvServerLiveWireTest, AFilteredLiveScanEndsAtTheRequestDeadline) {
  for (const char* sql :
       {"CREATE TABLE dg (d INTEGER)", "INSERT INTO dg VALUES (0), (1), (2), (3), (4), (5), (6), (7), (8), (9)",
        "INSERT INTO t SELECT 10 + a.d * 1000 + b.d * 100 + c.d * 10 + e.d, 'n' FROM dg a, dg b, dg c, dg e "
        "WHERE a.d < 6",
        "INSERT INTO t VALUES (-1, 'zz')"})
    ASSERT_EQ(Target.Run(sql, false).Code, 0) << sql;
  TzvWireClient& client = *Target.Client();
  TzvWireSqlResult live = AskLive(u"#L +; SELECT x, y FROM t WHERE y = 'zz'", true, "Result is live");
  ASSERT_NE(live.Cursor, 0u);
  const auto length = static_cast<uint16_t>(live.Dictionary->FieldsDescriptor()->RecordLength());
  for (const auto& [timeout, code] : {std::pair<uint32_t, uint32_t>{1, zvrcTimeout}, {10000, 0}}) {
    SCOPED_TRACE(timeout);
    ASSERT_EQ(client.Send(zvWireObjectTimeout(zvnmCursorSetTimeout, live.Cursor, timeout)).Code, 0u);
    ASSERT_EQ(client.Send(zvWireCursorOnly(zvnmCursorSetToBegin, live.Cursor)).Code, 0u);
    EXPECT_EQ(client.Send(zvWireCursorRecordGet(zvnmCursorRecordGetNext, live.Cursor, 0, length)).Code, code);
  }
  Close(client, live);
}
