// SQL cursor filters over TCP against zvServer as a child: a navigational cursor given an SQL filter (the filter
// descriptor's wire form) reads only the matching rows, a text that tries to leave its condition is refused and
// changes nothing, a filter's subquery runs with the rights of the cursor's user (a user made from SQL), and a
// filtered scan over thousands of rejected rows ends at the cursor's request deadline.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zvTestTempFolder.h"
#include "zvllConst.h"
#include "zvllStreams.h"
#include "zvsdDataDictionary.h"
#include "zvsqlFilter.h"
#include "zvsqlLogicEmbedded.h"
#include "zvsqlLogicWire.h"
#include "zvsrServerDataDict.h"
#include "zvstMessages.h"
#include "zvtwWireClient.h"
#include "zvtwWireCursorRequests.h"
#include "zvtwWireDatabaseRequests.h"
#include "zvtwWireSql.h"

namespace {

class TzvServerSqlFilterWireTest : public ::testing::Test {
protected:
  void SetUp() override {
    Target.Open("sqlfilter");
    ASSERT_NE(Target.Database(), 0u) << Target.OpenError();
    ASSERT_EQ(Target.BuildTable(Table), "");
    ASSERT_EQ(Target.BuildTable({"v", {{"k", "I"}}, {}, {{"6"}, {"9"}}}), "");
    std::vector<std::vector<uint8_t>> records;
    ASSERT_EQ(zvSqlLogicTableImage(Table, Dict, records), "");
  }
  void TearDown() override { Target.Close(); }

  // The wire form of an SQL filter descriptor over aText.
  static std::vector<uint8_t> SqlFilter(const TzvString& aText) {
    TzvSqlFilterDescriptor descriptor(aText);
    TzvMemoryStream stream;
    descriptor.WriteToStream(stream, 0);
    const auto* data = static_cast<const uint8_t*>(stream.Memory());
    return std::vector<uint8_t>(data, data + stream.Size());
  }
  // Adds the SQL filter aText to aCursor, active (872); the reply's code.
  static uint32_t AddFilter(TzvWireClient& aClient, TzvBaseID aCursor, const TzvString& aText) {
    return aClient
        .Send(zvWireCursorFilterCustom(zvnmCursorFilterAddCustom2, aCursor, 0, false, true, false, false, 0, 0,
                                       SqlFilter(aText)))
        .Code;
  }
  // A cursor on t for aClient's database aDatabase; 0 on failure.
  static TzvBaseID OpenT(TzvWireClient& aClient, uint32_t aDatabase) {
    const TzvWireReply opened = aClient.Send(zvWireCursorOpen4(aDatabase, u"t", u"", -1, 0));
    EXPECT_EQ(opened.Code, 0u);
    if (opened.Code != 0) return 0;
    TzvWireTypedReader reader(opened.Data);
    return static_cast<TzvBaseID>(reader.R().ReadInteger());
  }
  // The a values of the cursor from its start ("NULL" for a NULL).
  std::vector<std::string> ReadA(TzvWireClient& aClient, TzvBaseID aCursor) {
    std::vector<std::string> values;
    for (const auto& row : zvWireReadRows(aClient, aCursor, Dict))
      values.push_back(row[0].IsNull() ? "NULL" : zvStringToUtf8(row[0].ToString()));
    return values;
  }

  TzvSqlLogicTable Table{"t", {{"a", "I"}, {"s", "T10"}}, {}, {{"1", "xa"}, {"6", "xb"}, {"7", "yc"}, {"9", "NULL"},
                                                               {"NULL", "xd"}, {"8", "xe"}}};
  TzvServerDataDict Dict;
  TzvTestTempFolder Temp{"zvSqlFilterWire"};
  TzvSqlLogicWireTarget Target{ZV_SERVER_PROGRAM, Temp.Path(), 10000};
};

} // namespace

TEST_F(TzvServerSqlFilterWireTest, ANavigationalCursorReadsOnlyMatchingRows) {
  TzvWireClient& client = *Target.Client();
  struct Case {
    const char16_t* Text;
    std::vector<std::string> Rows;
  } cases[] = {
      {u"a > 5 AND s LIKE 'x%'", {"6", "8"}},
      {u"s = 'xd'", {"NULL"}},
      {u"a IN (SELECT k FROM v)", {"6", "9"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(zvStringToUtf8(c.Text));
    const TzvBaseID cursor = OpenT(client, Target.Database());
    ASSERT_NE(cursor, 0u);
    EXPECT_EQ(AddFilter(client, cursor, c.Text), 0u);
    EXPECT_EQ(ReadA(client, cursor), c.Rows);
    client.Send(zvWireCursorClose(cursor));
  }
  // Texts that would end the condition and go on are refused; both tables keep their rows.
  for (const char16_t* text : {u"1=1; DELETE FROM t", u"1=1) OR (1=1", u"1=1 --", u"1=1 ORDER BY a"}) {
    SCOPED_TRACE(zvStringToUtf8(text));
    const TzvBaseID cursor = OpenT(client, Target.Database());
    ASSERT_NE(cursor, 0u);
    EXPECT_NE(AddFilter(client, cursor, text), 0u);
    EXPECT_EQ(ReadA(client, cursor).size(), 6u);
    client.Send(zvWireCursorClose(cursor));
  }
}

// A user who may read t but not v: a filter on t whose subquery reads v ends the read with the engine's refusal.
TEST_F(TzvServerSqlFilterWireTest, ASubqueryOfAFilterRunsWithTheCursorUsersRights) {
  for (const std::string& sql :
       {"CREATE ALIAS sales FROM '" + Target.DatabaseFolder() + "'",
        std::string("CREATE USER k2 (SET PASSWORD 'k2-pass', SET GLOBAL ACCESS NONE, SET ALIAS ACCESS FOR sales TO "
                    "(READ), SET TABLE ACCESS FOR sales.t TO (READ), SET TABLE ACCESS FOR sales.v TO (WRITE))")}) {
    const TzvSqlLogicOutcome made = Target.Run(sql, false);
    ASSERT_EQ(made.Code, 0) << sql << ": " << made.Error;
  }
  TzvWireClient client(Target.Port());
  ASSERT_EQ(client.LogIn(u"k2", u"k2-pass"), 0);
  const TzvWireReply opened = client.Send(zvWireDatabaseOpen2(u"Name", u"sales"));
  ASSERT_EQ(opened.Code, 0u);
  TzvWireTypedReader reader(opened.Data);
  reader.R().ReadBoolean();
  reader.R().ReadInteger();
  const auto database = static_cast<uint32_t>(reader.R().ReadInteger());
  const TzvBaseID cursor = OpenT(client, database);
  ASSERT_NE(cursor, 0u);
  // A plain filter works for this user.
  EXPECT_EQ(AddFilter(client, cursor, u"a > 7"), 0u);
  EXPECT_EQ(ReadA(client, cursor), (std::vector<std::string>{"9", "8"}));
  client.Send(zvWireCursorClose(cursor));
  // The one reading v: the read ends with the rights code (not an empty result).
  const TzvBaseID second = OpenT(client, database);
  ASSERT_NE(second, 0u);
  ASSERT_EQ(AddFilter(client, second, u"a IN (SELECT k FROM v)"), 0u);
  ASSERT_EQ(client.Send(zvWireCursorOnly(zvnmCursorSetToBegin, second)).Code, 0u);
  const auto length = static_cast<uint16_t>(Dict.FieldsDescriptor()->RecordLength());
  EXPECT_EQ(client.Send(zvWireCursorRecordGet(zvnmCursorRecordGetNext, second, 0, length)).Code,
            uint32_t(zvrcInsufficientTableRights));
  client.Send(zvWireCursorClose(second));
  client.LogOut();
}

// 6,000 rows the filter rejects before the one it lets through: with a 1 ms request time the read ends with 15461
// rather than reading on to the end; with the usual time it finds the row.
TEST_F(TzvServerSqlFilterWireTest, AFilteredScanEndsAtTheRequestDeadline) {
  for (const char* sql :
       {"CREATE TABLE dg (d INTEGER)", "INSERT INTO dg VALUES (0), (1), (2), (3), (4), (5), (6), (7), (8), (9)",
        "INSERT INTO t SELECT 1000 + x.d * 1000 + y.d * 100 + z.d * 10 + w.d, 'n' FROM dg x, dg y, dg z, dg w "
        "WHERE x.d < 6",
        "INSERT INTO t VALUES (-1, 'zz')"}) {
    const TzvSqlLogicOutcome made = Target.Run(sql, false);
    ASSERT_EQ(made.Code, 0) << sql << ": " << made.Error;
  }
  TzvWireClient& client = *Target.Client();
  const TzvBaseID cursor = OpenT(client, Target.Database());
  ASSERT_NE(cursor, 0u);
  ASSERT_EQ(AddFilter(client, cursor, u"s = 'zz'"), 0u);
  const auto length = static_cast<uint16_t>(Dict.FieldsDescriptor()->RecordLength());
  for (const auto& [timeout, code] : {std::pair<uint32_t, uint32_t>{1, zvrcTimeout}, {10000, 0}}) {
    SCOPED_TRACE(timeout);
    ASSERT_EQ(client.Send(zvWireObjectTimeout(zvnmCursorSetTimeout, cursor, timeout)).Code, 0u);
    ASSERT_EQ(client.Send(zvWireCursorOnly(zvnmCursorSetToBegin, cursor)).Code, 0u);
    EXPECT_EQ(client.Send(zvWireCursorRecordGet(zvnmCursorRecordGetNext, cursor, 0, length)).Code, code);
  }
  client.Send(zvWireCursorClose(cursor));
}
