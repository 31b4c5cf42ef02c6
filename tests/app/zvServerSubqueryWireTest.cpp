// Subqueries and set operations over TCP against zvServer as a child, with the rights of the user logged in: a
// subquery or set operand over a table the user may not read ends the statement with the engine's rights code and
// text, never with False, Null or no rows, whichever form runs it (IN, NOT IN, EXISTS, ALL/ANY, scalar, a flattened
// IN, an IN read by key range of an indexed column, a correlated scalar subquery, UNION, EXCEPT, INTERSECT).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zvTestTempFolder.h"
#include "zvllConst.h"
#include "zvsqlLogicEmbedded.h"
#include "zvsqlLogicWire.h"
#include "zvstMessages.h"
#include "zvtwWireClient.h"
#include "zvtwWireCursorRequests.h"
#include "zvtwWireDatabaseRequests.h"
#include "zvtwWireSql.h"

namespace {

class TzvServerSubqueryWireTest : public ::testing::Test {
protected:
  void SetUp() override {
    Target.Open("subquery");
    ASSERT_NE(Target.Database(), 0u) << Target.OpenError();
    ASSERT_EQ(Target.BuildTable({"t", {{"a", "I"}}, {}, {{"1"}, {"2"}, {"3"}}}), "");
    ASSERT_EQ(Target.BuildTable({"v", {{"k", "I"}}, {}, {{"2"}, {"9"}}}), "");
    ASSERT_EQ(Target.BuildTable({"ti", {{"a", "I"}}, {{false, {"a"}}}, {{"1"}, {"2"}, {"3"}}}), "");
  }
  void TearDown() override { Target.Close(); }

  TzvTestTempFolder Temp{"zvSubqueryWire"};
  TzvSqlLogicWireTarget Target{ZV_SERVER_PROGRAM, Temp.Path(), 10000};
};

} // namespace

// k3 reads t and ti and may only write v.
TEST_F(TzvServerSubqueryWireTest, ASubqueryOverAnUnreadableTableEndsWithTheRightsError) {
  const TzvSqlLogicOutcome alias = Target.Run("CREATE ALIAS sales FROM '" + Target.DatabaseFolder() + "'", false);
  ASSERT_EQ(alias.Code, 0) << alias.Error;
  const TzvSqlLogicOutcome user = Target.Run(
      "CREATE USER k3 (SET PASSWORD 'k3-pass', SET GLOBAL ACCESS NONE, SET ALIAS ACCESS FOR sales TO (READ), "
      "SET TABLE ACCESS FOR sales.t TO (READ), SET TABLE ACCESS FOR sales.ti TO (READ), "
      "SET TABLE ACCESS FOR sales.v TO (WRITE))",
      false);
  ASSERT_EQ(user.Code, 0) << user.Error;
  TzvWireClient client(Target.Port());
  ASSERT_EQ(client.LogIn(u"k3", u"k3-pass"), 0);
  const uint32_t database = zvWireOpenAliasDatabase(client, u"sales");
  ASSERT_NE(database, 0u);

  // The readable tables answer, also with an IN read by key range over readable tables.
  for (const char16_t* sql : {u"SELECT a FROM t WHERE a > 1", u"SELECT a FROM ti WHERE a IN (SELECT a + 1 FROM t)"}) {
    SCOPED_TRACE(zvStringToUtf8(sql));
    TzvWireSqlResult plain = zvWireExecSql(client, database, sql);
    EXPECT_EQ(plain.Code, 0u) << plain.Error;
    if (plain.Cursor != 0) {
      EXPECT_EQ(zvWireReadRows(client, plain.Cursor, *plain.Dictionary).size(), 2u);
      client.Send(zvWireCursorClose(plain.Cursor));
    }
    if (plain.Statement != 0) client.Send(zvWireObjectID(zvnmStatementClose, plain.Statement));
  }

  for (const char16_t* sql : {
           u"SELECT a FROM t WHERE a IN (SELECT k FROM v)",
           u"SELECT a FROM ti WHERE a IN (SELECT k FROM v)", // the key range of ti's index
           u"SELECT a FROM ti WHERE a IN (SELECT k FROM v) AND a > 0",
           u"SELECT x.a FROM t x WHERE x.a IN (SELECT k FROM v)", // flattened into a join
           u"SELECT a FROM t WHERE a NOT IN (SELECT k FROM v)",
           u"SELECT a FROM t WHERE EXISTS (SELECT k FROM v)",
           u"SELECT a FROM t WHERE NOT EXISTS (SELECT k FROM v WHERE v.k = t.a)",
           u"SELECT a FROM t WHERE a < ALL (SELECT k FROM v)",
           u"SELECT a FROM t WHERE a = ANY (SELECT k FROM v)",
           u"SELECT a, (SELECT MAX(k) FROM v) FROM t",
           u"SELECT a, (SELECT MAX(k) FROM v WHERE v.k = t.a) FROM t",
           u"SELECT a FROM t UNION SELECT k FROM v",
           u"SELECT k FROM v UNION ALL SELECT a FROM t",
           u"SELECT a FROM t EXCEPT SELECT k FROM v",
           u"SELECT a FROM t INTERSECT SELECT k FROM v",
       }) {
    SCOPED_TRACE(zvStringToUtf8(sql));
    TzvWireSqlResult result = zvWireExecSql(client, database, sql);
    EXPECT_EQ(result.Code, uint32_t(zvrcInsufficientTableRights)) << result.Error;
    EXPECT_NE(zvSqlLogicErrorText(static_cast<TzvResult>(result.Code), zvUtf8ToString(result.Error))
                  .find("Insufficient table rights for operation"),
              std::string::npos)
        << result.Error;
    if (result.Cursor != 0) {
      ADD_FAILURE() << "a result came back";
      client.Send(zvWireCursorClose(result.Cursor));
    }
    if (result.Statement != 0) client.Send(zvWireObjectID(zvnmStatementClose, result.Statement));
  }
  client.LogOut();
}
