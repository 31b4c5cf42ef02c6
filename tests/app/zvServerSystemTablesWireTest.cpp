// The system tables over TCP against zvServer as a child, secure and keeping session statistics: what a user made
// from SQL sees in them against what the administrator sees. A table the user may not read is in no per-table
// table; paths, server settings, other sessions and the sources of routines, views and triggers are kept from him;
// the user tables show him his own rows.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "zvTestTempFolder.h"
#include "zvsdDataDictionary.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsqlLogicEmbedded.h"
#include "zvsrServerDataDict.h"
#include "zvstMessages.h"
#include "zvtwWireClient.h"
#include "zvtwWireCursorRequests.h"
#include "zvtwWireDatabaseRequests.h"
#include "zvtwWireServerProcess.h"
#include "zvtwWireSql.h"

namespace {

using TCatalogueRows = std::vector<std::vector<std::string>>;

struct TSysTablesWireConnection {
  std::unique_ptr<TzvWireClient> Client;
  TzvBaseID Database = 0;
};

// One server for the whole suite (a start under the sanitizers takes seconds): its objects, users and connections.
struct TSysTablesWireWorld {
  TzvTestTempFolder Temp{"zvSysTablesWire"};
  TzvWireServerProcess Server;
  std::string Folder;
  std::string Error; // why the world could not be made
  TSysTablesWireConnection Admin, AdminByAlias, Reader;
};

class ServerSystemTablesWire : public ::testing::Test {
protected:
  using TConnection = TSysTablesWireConnection;

  static void SetUpTestSuite() {
    World = new TSysTablesWireWorld;
    TSysTablesWireWorld& w = *World;
    const std::string home = w.Temp.Path() + "home";
    w.Folder = home + "/Data/db";
    std::filesystem::create_directories(w.Folder);
    if (!w.Server.StartServer(ZV_SERVER_PROGRAM, home,
                              {"OptionsCount_Value=2", "Options1_Value=seoIsSecure",
                               "Options2_Value=seoKeepSessionStats"})) {
      w.Error = "the server did not start: " + w.Server.Error();
      return;
    }
    w.Admin = Connect(u"Administrator", zvUtf8ToString(w.Server.AdminPassword()), false);
    if (w.Admin.Database == 0) {
      w.Error = "the administrator could not open the database";
      return;
    }
    for (const std::string& sql :
         {"CREATE ALIAS db FROM '" + w.Folder + "'", std::string("CREATE TABLE s (a INT, CONSTRAINT sa CHECK (a > 0))"),
          std::string("CREATE INDEX sx ON s (a)"), std::string("INSERT INTO s VALUES (1), (2)"),
          std::string("CREATE TABLE o (b INT)"), std::string("CREATE TABLE audit (b INT)"),
          std::string("CREATE PROCEDURE pr(IN x INTEGER) MODIFIES SQL DATA BEGIN INSERT INTO audit VALUES (x); END"),
          std::string("CREATE FUNCTION fn(x INTEGER) RETURNS INTEGER RETURN x + 1"),
          std::string("CREATE VIEW v AS SELECT b FROM o"),
          std::string("CREATE TRIGGER tr AFTER INSERT ON o BEGIN INSERT INTO audit VALUES (NEW.b); END"),
          std::string("CREATE USER reader (SET PASSWORD 'pw-reader', SET GLOBAL ACCESS (READ), "
                      "SET TABLE ACCESS FOR db.s TO NONE)"),
          std::string("CREATE USER other (SET PASSWORD 'pw-other', SET GLOBAL ACCESS (READ, WRITE), "
                      "SET TABLE ACCESS FOR db.o TO (READ))")}) {
      const TzvWireSqlResult made = zvWireExecSql(*w.Admin.Client, w.Admin.Database, zvUtf8ToString(sql));
      Close(w.Admin, made);
      if (made.Code != 0) {
        w.Error = sql + ": " + made.Error;
        return;
      }
    }
    w.Reader = Connect(u"reader", u"pw-reader", true);
    w.AdminByAlias = Connect(u"Administrator", zvUtf8ToString(w.Server.AdminPassword()), true);
    if (w.Reader.Database == 0 || w.AdminByAlias.Database == 0) w.Error = "a connection by the alias failed";
  }
  static void TearDownTestSuite() {
    for (TConnection* c : {&World->Reader, &World->AdminByAlias, &World->Admin})
      if (c->Client != nullptr) {
        if (c->Database != 0) c->Client->Send(zvWireDatabaseClose(c->Database));
        c->Client->LogOut();
      }
    World->Server.Stop();
    delete World;
    World = nullptr;
  }
  void SetUp() override { ASSERT_EQ(World->Error, ""); }

  // Logs in and opens the database, by the alias "db" (where the user's rights are kept) or by its path.
  static TConnection Connect(const TzvString& aUser, const TzvString& aPassword, bool aByAlias) {
    TConnection c;
    c.Client = std::make_unique<TzvWireClient>(World->Server.Port(), 20000);
    if (c.Client->LogIn(aUser, aPassword) != 0) return c;
    const TzvWireReply opened = c.Client->Send(aByAlias ? zvWireDatabaseOpen2(u"Name", u"db")
                                                        : zvWireDatabaseOpen2(u"Path", zvUtf8ToString(World->Folder)));
    if (opened.Code != 0) return c;
    TzvWireTypedReader reader(opened.Data);
    reader.R().ReadBoolean();
    reader.R().ReadInteger();
    c.Database = static_cast<TzvBaseID>(reader.R().ReadInteger());
    return c;
  }
  static void Close(TConnection& aConnection, const TzvWireSqlResult& aResult) {
    if (aResult.Cursor != 0) aConnection.Client->Send(zvWireCursorClose(aResult.Cursor));
    if (aResult.Statement != 0) aConnection.Client->Send(zvWireObjectID(zvnmStatementClose, aResult.Statement));
  }
  // The visible columns of every row of aSql's result, as text ("NULL" for a Null).
  static TCatalogueRows Rows(TConnection& aConnection, const std::string& aSql) {
    TzvWireSqlResult result = zvWireExecSql(*aConnection.Client, aConnection.Database, zvUtf8ToString(aSql));
    EXPECT_EQ(result.Code, 0u) << aSql << ": " << result.Error;
    TCatalogueRows rows;
    if (result.Code == 0 && result.Cursor != 0) {
      const std::vector<int32_t> fields = zvSqlClientFields(result.Dictionary->FieldsDescriptor());
      for (const auto& row : zvWireReadRows(*aConnection.Client, result.Cursor, *result.Dictionary)) {
        std::vector<std::string> text;
        for (int32_t f : fields) {
          const TzvVariant& v = row[static_cast<size_t>(f)];
          text.push_back(v.IsNull() ? "NULL" : zvStringToUtf8(v.ToString()));
        }
        rows.push_back(text);
      }
    }
    Close(aConnection, result);
    return rows;
  }
  static std::vector<std::string> Column(TConnection& aConnection, const std::string& aSql) {
    std::vector<std::string> values;
    for (const auto& row : Rows(aConnection, aSql)) values.push_back(row.empty() ? "?" : row[0]);
    return values;
  }

  static TSysTablesWireWorld* World;
  TConnection& Admin = World->Admin;
  TConnection& AdminByAlias = World->AdminByAlias;
  TConnection& Reader = World->Reader;
  const std::string& Folder = World->Folder;
};

TSysTablesWireWorld* ServerSystemTablesWire::World = nullptr;

} // namespace

// Table s is the one the reader may not read: no per-table table shows it to him; the administrator sees it in all.
TEST_F(ServerSystemTablesWire, ATableWithoutRightsIsInNoPerTableTable) {
  const struct {
    const char* Table;
    const char* NameColumn;
  } tables[] = {{"#TABLES", "TABLE_NAME"},
                {"#FIELDS", "TABLE_NAME"},
                {"#INDICES", "TABLE_NAME"},
                {"#INDEXES", "TABLE_NAME"},
                {"#INDEXFIELDS", "TABLE_NAME"},
                {"#FILES", "TABLE_NAME"},
                {"#CHECK_CONSTRAINTS", "CHECK_CONSTRAINT_TABLE_NAME"}};
  for (const auto& t : tables) {
    SCOPED_TRACE(t.Table);
    const std::string sql =
        std::string("SELECT COUNT(*) FROM \"") + t.Table + "\" WHERE UPPER(" + t.NameColumn + ") = 'S'";
    EXPECT_NE(Column(AdminByAlias, sql), (std::vector<std::string>{"0"}));
    EXPECT_EQ(Column(Reader, sql), (std::vector<std::string>{"0"}));
  }
  // The tables he may read are there, with the positions they have among all tables.
  EXPECT_EQ(Rows(Reader, "SELECT TABLE_NAME FROM \"#TABLES\" ORDER BY TABLE_NAME"),
            (TCatalogueRows{{"audit"}, {"o"}}));
  EXPECT_EQ(Column(AdminByAlias, "SELECT TABLE_NAME FROM \"#TABLES\" ORDER BY TABLE_NAME"),
            (std::vector<std::string>{"audit", "o", "s"}));
  // A filter naming the table finds nothing for him.
  EXPECT_TRUE(Rows(Reader, "SELECT * FROM \"#FIELDS\" WHERE TABLE_NAME = 's'").empty());
}

// Paths, settings, other sessions and sources: Null or absent for the reader, there for the administrator.
TEST_F(ServerSystemTablesWire, PrivilegedValuesAreKeptFromUsers) {
  const char* paths = "SELECT PHYSICAL_FILE_NAME FROM \"#TABLES\" WHERE TABLE_NAME = 'o'";
  EXPECT_EQ(Column(Reader, paths), (std::vector<std::string>{"NULL"}));
  const std::vector<std::string> adminPath = Column(AdminByAlias, paths);
  ASSERT_EQ(adminPath.size(), 1u);
  EXPECT_NE(adminPath[0].find("o."), std::string::npos) << adminPath[0];
  const char* schema = "SELECT SCHEMA_PATH FROM \"#SCHEMAS\" WHERE SCHEMA_NAME = 'db'";
  EXPECT_EQ(Column(Reader, schema), (std::vector<std::string>{"NULL"}));
  EXPECT_EQ(Column(AdminByAlias, schema), (std::vector<std::string>{Folder}));

  EXPECT_TRUE(Rows(Reader, "SELECT * FROM \"#SERVER_SETTINGS\"").empty());
  EXPECT_FALSE(Rows(AdminByAlias, "SELECT * FROM \"#SERVER_SETTINGS\"").empty());

  // Sessions: three are open (the administrator's two and the reader's); the reader sees his own alone.
  EXPECT_EQ(Column(Reader, "SELECT USERNAME FROM \"#SESSIONS_STATS\""), (std::vector<std::string>{"reader"}));
  EXPECT_GE(Rows(AdminByAlias, "SELECT USERNAME FROM \"#SESSIONS_STATS\"").size(), 3u);
  EXPECT_EQ(Column(Reader, "SELECT USERNAME FROM \"#CURRENT_SESSION_STATS\""), (std::vector<std::string>{"reader"}));

  // Sources of routines, views and triggers; the other columns show to both.
  const struct {
    const char* Sql;
    const char* Fragment; // of the source the administrator reads
  } sources[] = {
      {"SELECT PROCEDURE_NAME, PROCEDURE_SOURCE FROM \"#PROCEDURES\"", "INSERT INTO audit"},
      {"SELECT FUNCTION_NAME, FUNCTION_SOURCE FROM \"#FUNCTIONS\"", "RETURN x + 1"},
      {"SELECT VIEW_NAME, VIEW_SOURCE FROM \"#VIEWS\"", "SELECT b FROM o"},
      {"SELECT TRIGGER_NAME, TRIGGER_SOURCE FROM \"#TRIGGERS\"", "NEW.b"},
  };
  for (const auto& s : sources) {
    SCOPED_TRACE(s.Sql);
    const TCatalogueRows user = Rows(Reader, s.Sql);
    const TCatalogueRows admin = Rows(AdminByAlias, s.Sql);
    ASSERT_EQ(user.size(), 1u);
    ASSERT_EQ(admin.size(), 1u);
    EXPECT_EQ(user[0][0], admin[0][0]);
    EXPECT_EQ(user[0][1], "NULL");
    EXPECT_NE(admin[0][1].find(s.Fragment), std::string::npos) << admin[0][1];
  }
}

// The user tables: the administrator sees every user and every right, a user his own rows; no column holds a
// password.
TEST_F(ServerSystemTablesWire, UserTablesShowAUserHisOwnRows) {
  EXPECT_EQ(Column(AdminByAlias, "SELECT USERNAME FROM \"#USERS\" ORDER BY USERNAME"),
            (std::vector<std::string>{"Administrator", "other", "reader"}));
  EXPECT_EQ(Column(Reader, "SELECT USERNAME FROM \"#USERS\""), (std::vector<std::string>{"reader"}));
  const char* access = "SELECT U.USERNAME, A.TABLENAME FROM \"#USERACCESS\" A, \"#USERS\" U WHERE A.USERID = U.USERID "
                       "ORDER BY U.USERNAME, A.TABLENAME";
  for (const auto& row : Rows(Reader, access)) EXPECT_EQ(row[0], "reader");
  EXPECT_EQ(Rows(Reader, access), (TCatalogueRows{{"reader", "s"}}));
  bool otherSeen = false;
  for (const auto& row : Rows(AdminByAlias, access)) otherSeen = otherSeen || row[0] == "other";
  EXPECT_TRUE(otherSeen);
  for (const char* table : {"#USERS", "#USERACCESS", "#USERTABLEPASSWORDS"}) {
    SCOPED_TRACE(table);
    const TCatalogueRows rows = Rows(AdminByAlias, std::string("SELECT * FROM \"") + table + "\"");
    for (const auto& row : rows)
      for (const std::string& value : row) {
        EXPECT_EQ(value.find("pw-reader"), std::string::npos);
        EXPECT_EQ(value.find("pw-other"), std::string::npos);
      }
  }
}

// The navigational interface knows nothing of SQL's names: a table built there under a system table's name is made
// like any other, and SQL goes on reading the system table by that name. (Last in the suite: it adds a table.)
TEST_F(ServerSystemTablesWire, ANavigationalTableNamedLikeASystemTableLeavesItInPlace) {
  TzvServerDataDict dict;
  dict.FieldsDescriptor()->AddField(u"ID", u"", TzvFieldType::zvtInt32, 0, 0, false);
  const uint32_t built = Admin.Client->Send(zvWireDatabaseTableBuild(Admin.Database, u"#TABLES", dict)).Code;
  EXPECT_EQ(built, 0u);
  EXPECT_EQ(Rows(AdminByAlias, "SELECT TABLE_NAME, TABLE_TYPE, COMMIT_ACTION FROM \"#TABLES\" WHERE TABLE_NAME = '#TABLES'"),
            (TCatalogueRows{{"#TABLES", "LOCAL TEMPORARY", "PRESERVE"}}));
  EXPECT_EQ(Column(AdminByAlias, "SELECT COUNT(*) FROM \"#TABLES\""), (std::vector<std::string>{"4"}));
  EXPECT_EQ(Rows(AdminByAlias, "SELECT * FROM \"#META\"").size(), 30u);
}
