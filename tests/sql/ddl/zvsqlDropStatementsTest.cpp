// DROP TABLE, DROP INDEX and CREATE INDEX where a behaviour file cannot show it: the rights of the session's user,
// a table another session holds open, the printed and streamed statements and the foreign-key master-name rule.
#include <gtest/gtest.h>

#include "../exec/zvsqlTableExpTestTrees.h"
#include "../parser/zvsqlDefinitionGrammarSupport.h"
#include "zvllStreams.h"
#include "zvsqlDataDefinition.h"
#include "zvsqlEngine.h"
#include "zvsqlDdlClient.h"
#include "zvsqlSecureServerFixture.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsrServerDataDict.h"

namespace {

// Gives each test a stored table t with an index ia, made by the administrator. TzvSqlDdlClient
// has only static helpers, so the class can take it as a second base next to the fixture.
class SqlDropAndIndexRights : public TzvSqlSecureSalesFixture, public TzvSqlDdlClient {
public:
  void SetUp() override {
    TzvSqlSecureSalesFixture::SetUp();
    // An ASSERT that fails in the base SetUp does not end this one, so the state has to be asked
    // for before a session is used.
    if (HasFatalFailure()) return;
    TzvAbstractDatabase* admin = Sales(Admin(), true);
    ASSERT_EQ(Code(admin, u"CREATE TABLE t (a INT, b INT)"), 0);
    ASSERT_EQ(Code(admin, u"CREATE INDEX ia ON t (a)"), 0);
  }
};

} // namespace

TEST_F(SqlDropAndIndexRights, OnlyAdministratorsChangeStoredTables) {
  for (const auto& [user, password] : {std::pair{u"Reader", u"r-pass"}, std::pair{u"Writer", u"w-pass"}}) {
    SCOPED_TRACE(zvStringToUtf8(user));
    TzvAbstractDatabase* sales = Sales(Login(user, password));
    EXPECT_EQ(Code(sales, u"CREATE INDEX ib ON t (b)"), zvrcInsufficientTableRights);
    EXPECT_EQ(Code(sales, u"DROP INDEX t.ia"), zvrcInsufficientTableRights);
    EXPECT_EQ(Code(sales, u"DROP TABLE t"), zvrcInsufficientTableRights);
    // After each user's attempts an administrator's session looks at the result: the refused
    // statements must have left t and ia in place and must not have added ib.
    TzvAbstractDatabase* admin = Sales(Admin());
    EXPECT_TRUE(Exists(admin, u"t"));
    EXPECT_TRUE(HasIndex(admin, u"t", u"ia"));
    EXPECT_FALSE(HasIndex(admin, u"t", u"ib"));
    // A statement temporary table is the user's own.
    EXPECT_EQ(Code(sales, u"CREATE TABLE #mine (a INT); CREATE INDEX im ON #mine (a); DROP INDEX #mine.im; "
                          u"DROP TABLE #mine"),
              0);
  }
  TzvAbstractDatabase* admin = Sales(Admin());
  EXPECT_EQ(Code(admin, u"CREATE INDEX ib ON t (b)"), 0);
  EXPECT_TRUE(HasIndex(admin, u"t", u"ib"));
  EXPECT_EQ(Code(admin, u"DROP INDEX t.ia"), 0);
  EXPECT_FALSE(HasIndex(admin, u"t", u"ia"));
  EXPECT_EQ(Code(admin, u"DROP TABLE t"), 0);
  EXPECT_FALSE(Exists(admin, u"t"));
}

// A table that another session holds open cannot be taken for exclusive use; once closed, it can.
TEST_F(SqlDropAndIndexRights, ATableAnotherSessionHoldsOpenStays) {
  // The holder is an administrator as well, so the failures below come from the open cursor and
  // not from missing rights.
  TzvAbstractDatabase* holder = Sales(Admin());
  TzvAbstractCursor* cursor = nullptr;
  ASSERT_EQ(holder->CursorOpen(cursor, u"t", TzvString(), TzvOpenMode::omReadWrite, TzvShareMode::smShared, 60000, u"",
                               -1, false, {}, 500, nullptr),
            0);
  TzvAbstractDatabase* admin = Sales(Admin());
  // IF EXISTS does not soften the third case: t has no index nosuch, but the statement already
  // fails on opening the table. The messages are searched for as parts of the full error text.
  const struct {
    const char16_t* Sql;
    const char* Message;
  } cases[] = {
      {u"DROP TABLE t", "Can't DROP table. Unable to open table for exclusive use:\"t\" at line 1, pos 12"},
      {u"DROP INDEX t.ia", "Unable to open table"},
      {u"DROP INDEX IF EXISTS t.nosuch", "Unable to open table"},
      {u"CREATE INDEX ib ON t (b)", "Unable to open table"},
  };
  for (const auto& c : cases) {
    std::string message;
    EXPECT_NE(Code(admin, c.Sql, &message), 0) << zvStringToUtf8(c.Sql);
    EXPECT_NE(message.find(c.Message), std::string::npos) << zvStringToUtf8(c.Sql) << ": " << message;
  }
  EXPECT_TRUE(HasIndex(admin, u"t", u"ia"));
  EXPECT_FALSE(HasIndex(admin, u"t", u"ib"));
  // The same DROP succeeds once the cursor is closed, which shows that the open table was the only
  // obstacle.
  cursor->Close();
  EXPECT_EQ(Code(admin, u"DROP TABLE t"), 0);
  EXPECT_FALSE(Exists(admin, u"t"));
}

// The fixed prefix holds dollars of its own, so the search starts at the number. In "#12$m$x" the
// first dollar after 12 ends the number and all that follows is the name, m$x, with its inner
// dollar kept. No dollar, or nothing after it, gives an empty name.
TEST(SqlForeignKeyIndexName, MasterIsTheTextAfterTheFirstDollarFromTheNumberOn) {
  const struct {
    const char16_t* Index;
    const char16_t* Master;
  } cases[] = {
      {u"$SQL$FOREIGNKEY$DETAIL$INDEX#12$m$x", u"m$x"},
      {u"$SQL$FOREIGNKEY$DETAIL$INDEX#0$master", u"master"},
      {u"$SQL$FOREIGNKEY$DETAIL$INDEX#12", u""},
      {u"$SQL$FOREIGNKEY$DETAIL$INDEX#3$", u""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(zvStringToUtf8(zvsqlForeignKeyMasterName(c.Index)), zvStringToUtf8(c.Master)) << zvStringToUtf8(c.Index);
}

namespace {
class SqlIndexAndDropPrinting : public SqlDefinitionGrammarBase {};
} // namespace

TEST_F(SqlIndexAndDropPrinting, StatementsPrintWhatTheyDo) {
  // The printed text is not always the source text: a column without a NULLS clause prints NULLS
  // AT TOP, and RESTRICT is dropped. DROP TABLE leaves out the database name d, while DROP INDEX
  // prints it.
  const struct {
    const char16_t* Sql;
    const char16_t* Printed;
  } cases[] = {
      {u"CREATE INDEX i ON t (a)", u"CREATE INDEX i ON t ( a NULLS AT TOP)"},
      {u"CREATE UNIQUE INDEX i ON t (a DESC, b NULLS ONLY)",
       u"CREATE UNIQUE INDEX i ON t ( a DESC NULLS AT TOP,  b NULLS ONLY)"},
      {u"CREATE INDEX i ON t (a LOCALE 1033 NULLS LAST, b NO NULLS)",
       u"CREATE INDEX i ON t ( a LOCALE:1033 NULLS AT BOTTOM,  b NO NULLS)"},
      {u"CREATE INDEX i ENGINE 'it''s' ON t (a)", u"CREATE INDEX i ENGINE 'it''s' ON t ( a NULLS AT TOP)"},
      {u"DROP TABLE t", u"DROP TABLE t"},
      {u"DROP TABLE IF EXISTS d.t RESTRICT", u"DROP TABLE IF EXISTS t"},
      {u"DROP INDEX t.i", u"DROP INDEX t.i"},
      {u"DROP INDEX IF EXISTS d.t.i", u"DROP INDEX IF EXISTS d.t.i"},
  };
  // The column prints as its node does, with a leading blank.
  for (const auto& c : cases) {
    TzvSqlBlock& block = Script(c.Sql);
    ASSERT_EQ(block.Count(), 1) << zvStringToUtf8(c.Sql);
    EXPECT_EQ(zvStringToUtf8(block.Statement(0)->ToString()), zvStringToUtf8(c.Printed)) << zvStringToUtf8(c.Sql);
  }
}

// Written into stored code and read back, a DROP keeps every name, the database of a qualified DROP TABLE included,
// and writes the same bytes again.
TEST_F(SqlIndexAndDropPrinting, DropStatementsReadBackAsWritten) {
  for (const char16_t* sql :
       {u"DROP TABLE IF EXISTS other.t", u"DROP TABLE t", u"DROP INDEX IF EXISTS d.t.\"$x\"", u"DROP INDEX t.i"}) {
    SCOPED_TRACE(zvStringToUtf8(sql));
    TzvSqlBlock& block = Script(sql);
    ASSERT_EQ(block.Count(), 1);
    TzvSqlNode* node = block.Statement(0);
    const TzvBytes bytes = zvqStreamBytes(*node);
    TzvSqlNode* read = zvqReadNode(bytes);
    ASSERT_NE(read, nullptr);
    // Equality is asked from both sides, so a comparison that passes over something held by only
    // one of the nodes is caught.
    EXPECT_TRUE(read->Equals(node));
    EXPECT_TRUE(node->Equals(read));
    EXPECT_EQ(zvqStreamBytes(*read), bytes);
    // The printed form of DROP TABLE has no database name, so that name is compared directly.
    if (auto* table = dynamic_cast<TzvSqlDROPTABLE*>(read)) {
      EXPECT_EQ(table->DatabaseNameStr(), static_cast<TzvSqlDROPTABLE*>(node)->DatabaseNameStr());
    }
    // The node was read without an owner and is held by a plain pointer, so the test frees it.
    read->Free();
  }
  // Names compare without regard to case; the database is part of the statement.
  TzvSqlBlock& a = Script(u"DROP TABLE d.T");
  TzvSqlBlock& b = Script(u"DROP TABLE D.t");
  TzvSqlBlock& c = Script(u"DROP TABLE e.t");
  EXPECT_TRUE(a.Statement(0)->Equals(b.Statement(0)));
  EXPECT_FALSE(a.Statement(0)->Equals(c.Statement(0)));
}

// CREATE INDEX read back from stored code: the same statement, the same bytes; an engine name makes version 2; a
// collation name travels as its locale.
TEST_F(SqlIndexAndDropPrinting, CreateIndexReadsBackAsWritten) {
  const struct {
    const char16_t* Sql;
    int32_t Version;
  } cases[] = {
      {u"CREATE INDEX i ON t (a)", 1},
      {u"CREATE UNIQUE INDEX i ON d.t (a DESC NULLS ONLY, b IGNORE CASE NO NULLS)", 1},
      {u"CREATE PRIMARY INDEX i ENGINE 'it''s' ON t (a LOCALE 1033)", 2},
      {u"CREATE INDEX i ON t (a COLLATE 'Welsh (United Kingdom)' NULLS LAST)", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(zvStringToUtf8(c.Sql));
    auto* node = Only<TzvSqlCREATEINDEX>(c.Sql);
    ASSERT_NE(node, nullptr);
    // The version depends on the single statement: one without an engine name still writes version
    // 1, and only the third case needs 2.
    EXPECT_EQ(node->GetVersion(), c.Version);
    const TzvBytes bytes = zvqStreamBytes(*node);
    TzvNodePtr<TzvSqlCREATEINDEX> read = zvqRoundTrip(*node);
    ASSERT_NE(read.get(), nullptr);
    EXPECT_TRUE(read->Equals(node));
    EXPECT_EQ(zvqStreamBytes(*read), bytes);
    EXPECT_EQ(read->IndexEngineStr(), node->IndexEngineStr());
    EXPECT_EQ(read->ToString(), node->ToString());
  }
  auto* welsh = Only<TzvSqlCREATEINDEX>(u"CREATE INDEX i ON t (a COLLATE 'Welsh (United Kingdom)')");
  ASSERT_NE(welsh, nullptr);
  // The name is looked up while the statement is written, so the node read back holds the number
  // 0x0452, the locale identifier of Welsh in the United Kingdom.
  EXPECT_EQ(zvqRoundTrip(*welsh)->ElementList.at(0)->FLocaleInt, 0x0452);
  auto* unknown = Only<TzvSqlCREATEINDEX>(u"CREATE INDEX i ON t (a COLLATE 'nosuch')");
  ASSERT_NE(unknown, nullptr);
  // An unknown collation name passes the parser and raises only when the statement is written,
  // because the stream needs its number.
  EXPECT_EQ(zvqRaised([&] { zvqStreamBytes(*unknown); }), "Unknown collation:nosuch");
}
