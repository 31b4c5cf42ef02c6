// Users and aliases made from SQL over TCP against zvServer as a child, then used by their own connections: the
// rights a user was given hold for his statements, a disabled user cannot log in, a changed password replaces the old
// one, and a non-administrator's alias statements are vetoed before the alias handler runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "zvTestTempFolder.h"
#include "zvsqlLogicWire.h"
#include "zvtwWireClient.h"
#include "zvtwWireDatabaseRequests.h"
#include "zvtwWireSql.h"

namespace {

class ServerUsersWire : public ::testing::Test {
protected:
  void SetUp() override {
    Target.Open("users");
    ASSERT_NE(Target.Database(), 0u) << Target.OpenError();
    for (const std::string& sql :
         {"CREATE ALIAS db FROM '" + Target.DatabaseFolder() + "'", std::string("CREATE TABLE t (a INT)"),
          std::string("INSERT INTO t VALUES (1)")}) {
      const TzvSqlLogicOutcome made = Target.Run(sql, false);
      ASSERT_EQ(made.Code, 0) << sql << ": " << made.Error;
    }
  }
  void TearDown() override { Target.Close(); }

  // A connection of aUser with aPassword: the log-in's code; on success the database "db" is open in it.
  struct TUser {
    std::unique_ptr<TzvWireClient> Client;
    TzvBaseID Database = 0;
    TzvResult LogIn = 0;
  };
  TUser Connect(const TzvString& aUser, const TzvString& aPassword) {
    TUser user;
    user.Client = std::make_unique<TzvWireClient>(Target.Port(), 10000);
    user.LogIn = user.Client->LogIn(aUser, aPassword);
    if (user.LogIn != 0) return user;
    const TzvWireReply opened = user.Client->Send(zvWireDatabaseOpen2(u"Name", u"db"));
    EXPECT_EQ(opened.Code, 0u);
    if (opened.Code != 0) return user;
    TzvWireTypedReader reader(opened.Data);
    reader.R().ReadBoolean();
    reader.R().ReadInteger();
    user.Database = static_cast<TzvBaseID>(reader.R().ReadInteger());
    return user;
  }
  static uint32_t Run(TUser& aUser, const TzvString& aSql) {
    TzvWireSqlResult result = zvWireExecSql(*aUser.Client, aUser.Database, aSql);
    return result.Code;
  }
  void Admin(const std::string& aSql) {
    const TzvSqlLogicOutcome outcome = Target.Run(aSql, false);
    ASSERT_EQ(outcome.Code, 0) << aSql << ": " << outcome.Error;
  }

  TzvTestTempFolder Temp{"zvUsersWire"};
  TzvSqlLogicWireTarget Target{ZV_SERVER_PROGRAM, Temp.Path(), 10000};
};

} // namespace

TEST_F(ServerUsersWire, UsersMadeBySqlLogInWithTheirRights) {
  Admin("CREATE USER reader (SET PASSWORD 'pw-reader', SET GLOBAL ACCESS (READ))");
  Admin("CREATE USER off (SET PASSWORD 'pw-off')");

  TUser reader = Connect(u"reader", u"pw-reader");
  ASSERT_EQ(reader.LogIn, 0);
  ASSERT_NE(reader.Database, 0u);
  EXPECT_EQ(Run(reader, u"SELECT a FROM t"), 0u);
  EXPECT_EQ(Run(reader, u"INSERT INTO t VALUES (2)"), 10498u);

  EXPECT_EQ(Connect(u"off", u"pw-off").LogIn, 10036);

  // The administrator widens the rights; the next statement of the same connection may write.
  Admin("ALTER USER reader (SET GLOBAL ACCESS (READ, WRITE))");
  TUser writer = Connect(u"reader", u"pw-reader");
  EXPECT_EQ(Run(writer, u"INSERT INTO t VALUES (2)"), 0u);
}

TEST_F(ServerUsersWire, TheCurrentUserChangesHisOwnPassword) {
  Admin("CREATE USER self (SET PASSWORD 'old-pw', SET GLOBAL ACCESS (READ))");
  TUser self = Connect(u"self", u"old-pw");
  ASSERT_NE(self.Database, 0u);
  EXPECT_EQ(Run(self, u"ALTER CURRENT_USER SET PASSWORD TO 'new-pw'"), 0u);
  EXPECT_NE(Connect(u"self", u"old-pw").LogIn, 0);
  EXPECT_EQ(Connect(u"self", u"new-pw").LogIn, 0);
}

TEST_F(ServerUsersWire, AliasStatementsOfANonAdministratorAreVetoed) {
  Admin("CREATE USER plain (SET PASSWORD 'pw-plain', SET GLOBAL ACCESS (READ, WRITE))");
  TUser plain = Connect(u"plain", u"pw-plain");
  ASSERT_NE(plain.Database, 0u);
  for (const char16_t* sql : {u"CREATE ALIAS mine FROM MEMORY", u"ALTER ALIAS db SET NAME TO theirs",
                              u"DROP ALIAS db", u"DROP ALIAS IF EXISTS nosuch"})
    EXPECT_EQ(Run(plain, sql), 10498u) << zvStringToUtf8(sql);
  const TzvSqlLogicOutcome schemas =
      Target.Run("SELECT SCHEMA_NAME FROM \"#SCHEMAS\" WHERE SCHEMA_NAME IN ('mine', 'theirs', 'db')", true);
  ASSERT_EQ(schemas.Code, 0) << schemas.Error;
  ASSERT_EQ(schemas.Rows.size(), 1u);
  EXPECT_EQ(schemas.Rows[0][0].ToString(), u"db");
  // Nor may he make users or re-key the stored modules.
  EXPECT_NE(Run(plain, u"CREATE USER other (SET PASSWORD 'x', SET GLOBAL ACCESS (READ))"), 0u);
  EXPECT_NE(Run(plain, u"ALTER SYSTEMPASSWORD TO 'sys-pw'"), 0u);
  Admin("ALTER SYSTEMPASSWORD TO 'sys-pw'");
}

TEST_F(ServerUsersWire, RoutinesRunInEverySessionAndAfterARestartOnceTheSystemPasswordChanged) {
  Admin("CREATE FUNCTION twice(x INTEGER) RETURNS INTEGER RETURN x * 2");
  Admin("CREATE PROCEDURE addtwice(IN v INTEGER) MODIFIES SQL DATA BEGIN INSERT INTO t VALUES (twice(v)); END");
  Admin("CREATE USER plain (SET PASSWORD 'pw-plain', SET GLOBAL ACCESS (READ, WRITE))");
  // Each run adds one row through both routines.
  int32_t calls = 0;
  const auto works = [&](TzvWireClient& aClient, TzvBaseID aDatabase, const char* aWho) {
    for (const char16_t* sql : {u"SELECT a FROM t", u"CALL addtwice(3)", u"SELECT twice(a) FROM t"}) {
      const TzvWireSqlResult result = zvWireExecSql(aClient, aDatabase, sql);
      EXPECT_EQ(result.Code, 0u) << aWho << ": " << zvStringToUtf8(sql) << ": " << result.Error;
    }
    ++calls;
  };
  {
    // A session that has read the stored routines before the change, and one that has run nothing yet.
    TzvWireClient early(Target.Port(), 10000);
    const TzvBaseID earlyDatabase = Target.Connect(early);
    ASSERT_NE(earlyDatabase, 0u);
    works(early, earlyDatabase, "early session before");
    TzvWireClient idle(Target.Port(), 10000);
    const TzvBaseID idleDatabase = Target.Connect(idle);
    ASSERT_NE(idleDatabase, 0u);
    TUser plain = Connect(u"plain", u"pw-plain");
    ASSERT_NE(plain.Database, 0u);

    // A non-administrator is refused and changes nothing.
    EXPECT_NE(Run(plain, u"ALTER SYSTEMPASSWORD TO 'plain-rekey'"), 0u);
    works(idle, idleDatabase, "after the refused change");

    Admin("ALTER SYSTEMPASSWORD TO 'rekey-one'");
    works(early, earlyDatabase, "early session");
    works(idle, idleDatabase, "idle session");
    works(*Target.Client(), Target.Database(), "the session that changed it");
    EXPECT_EQ(Run(plain, u"CALL addtwice(3)"), 0u);
    ++calls;
    TzvWireClient fresh(Target.Port(), 10000);
    const TzvBaseID freshDatabase = Target.Connect(fresh);
    ASSERT_NE(freshDatabase, 0u);
    works(fresh, freshDatabase, "new connection");
    // Changed a second time: the newest password is the one kept.
    Admin("ALTER SYSTEMPASSWORD TO 'rekey-two'");
    works(fresh, freshDatabase, "new connection after the second change");
  }

  ASSERT_TRUE(Target.Restart([](const std::string&) {})) << Target.OpenError();
  works(*Target.Client(), Target.Database(), "after the restart");
  TzvWireClient later(Target.Port(), 10000);
  const TzvBaseID laterDatabase = Target.Connect(later);
  ASSERT_NE(laterDatabase, 0u);
  works(later, laterDatabase, "new connection after the restart");
  const TzvSqlLogicOutcome count = Target.Run("SELECT COUNT(*) FROM t WHERE a = 6", true);
  ASSERT_EQ(count.Code, 0) << count.Error;
  ASSERT_EQ(count.Rows.size(), 1u);
  EXPECT_EQ(count.Rows[0][0].ToString(), zvUtf8ToString(std::to_string(calls)));
}

TEST_F(ServerUsersWire, AStoredProcedureOfUserAndAliasStatementsActsAfterARestartAsTyped) {
  Admin("CREATE USER gone (SET PASSWORD 'pw-gone', SET GLOBAL ACCESS (READ))");
  Admin("CREATE USER keep (SET PASSWORD 'pw-keep', SET GLOBAL ACCESS NONE)");
  Admin("CREATE ALIAS olddb FROM MEMORY");
  Admin("CREATE PROCEDURE admin_work() MODIFIES SQL DATA BEGIN DROP USER IF EXISTS gone; DROP ALIAS IF EXISTS olddb; "
        "CREATE ALIAS m FROM MEMORY; ALTER USER keep (SET TABLE ACCESS FOR db.t TO (READ)); END");
  ASSERT_TRUE(Target.Restart([](const std::string&) {})) << Target.OpenError();
  Admin("CALL admin_work()");

  const auto rows = [&](const std::string& aSql) {
    const TzvSqlLogicOutcome outcome = Target.Run(aSql, true);
    EXPECT_EQ(outcome.Code, 0) << aSql << ": " << outcome.Error;
    std::vector<std::string> texts;
    for (const std::vector<TzvVariant>& row : outcome.Rows) {
      std::string line;
      for (const TzvVariant& value : row) line += (line.empty() ? "" : "|") + zvStringToUtf8(value.ToString());
      texts.push_back(line);
    }
    return texts;
  };
  EXPECT_EQ(rows("SELECT COUNT(*) FROM \"#USERS\" WHERE USERNAME = 'gone'"), std::vector<std::string>{"0"});
  EXPECT_EQ(rows("SELECT SCHEMA_NAME FROM \"#SCHEMAS\" WHERE SCHEMA_NAME IN ('olddb', 'm')"),
            std::vector<std::string>{"m"});
  EXPECT_EQ(rows("SELECT A.ALIASNAME, A.TABLENAME, A.\"READ\", A.\"WRITE\" FROM \"#USERACCESS\" A, \"#USERS\" U "
                 "WHERE A.USERID = U.USERID AND U.USERNAME = 'keep'"),
            std::vector<std::string>{"db|t|True|False"});
  TUser keep = Connect(u"keep", u"pw-keep");
  ASSERT_NE(keep.Database, 0u);
  EXPECT_EQ(Run(keep, u"SELECT a FROM t"), 0u);
  EXPECT_EQ(Run(keep, u"INSERT INTO t VALUES (9)"), 10498u);
  EXPECT_NE(Connect(u"gone", u"pw-gone").LogIn, 0);

  // Run again, the procedure fails where the typed statements fail: the IF EXISTS forms pass, the alias m exists.
  const TzvSqlLogicOutcome again = Target.Run("CALL admin_work()", false);
  const TzvSqlLogicOutcome typed = Target.Run("CREATE ALIAS m FROM MEMORY", false);
  EXPECT_NE(typed.Code, 0);
  EXPECT_EQ(again.Code, typed.Code) << again.Error << " / " << typed.Error;
  for (const char* sql : {"DROP USER IF EXISTS gone", "DROP ALIAS IF EXISTS olddb"}) {
    const TzvSqlLogicOutcome passed = Target.Run(sql, false);
    EXPECT_EQ(passed.Code, 0) << sql << ": " << passed.Error;
  }
}

namespace {

// Whether aBytes hold aText as UTF-8 or as UTF-16 (little-endian).
bool BytesHold(const std::string& aBytes, const std::string& aText) {
  std::string wide;
  for (char c : aText) {
    wide += c;
    wide += '\0';
  }
  return aBytes.find(aText) != std::string::npos || aBytes.find(wide) != std::string::npos;
}

// Whether any file below aFolder holds aText, as UTF-8 or as UTF-16 (little-endian); the file's path when one does.
std::string FileHolding(const std::string& aFolder, const std::string& aText) {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(aFolder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (BytesHold(bytes, aText)) return entry.path().string();
  }
  return std::string();
}

} // namespace

namespace {

// Reads a whole file (empty when it cannot be read).
std::string FileText(const std::string& aPath) {
  std::ifstream in(aPath, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The server with the statement-log table on (kept in its own folder); the component log is on by default.
class ServerUsersWireLogged : public ServerUsersWire {
protected:
  void SetUp() override {
    // The statement-log folder must lie in a data folder: the test's whole folder is made one.
    Target.SetSettingsLines({"DataFolders_Value=" + Temp.Path(), "[SqlEngine]", "StmtLogging_Value=1",
                             "StmtLogPathName_Value=" + StatementLog});
    ServerUsersWire::SetUp();
  }
  const std::string StatementLog = Temp.File("statementlog");
};

} // namespace

// Every password of the user statements and of ALTER SYSTEMPASSWORD, with logging, verbose logging, the statement-log
// table and the component log on, stays out of every log line, reply, error text and file the server writes.
TEST_F(ServerUsersWireLogged, PasswordsReachNoLogReplyErrorOrFile) {
  Admin("CREATE PROCEDURE addone() MODIFIES SQL DATA BEGIN INSERT INTO t VALUES (1); END");

  const std::vector<std::string> secrets = {"sekret-one", "sekret-two", "sekret-three", "sekret-four", "sekret-five"};
  std::string seen;
  const auto collect = [&seen](const TzvWireSqlResult& aResult) {
    seen += aResult.Error + "\n";
    for (const std::string& line : aResult.LogLines)
      seen += line + "\n";
  };
  TzvWireSqlResult made = zvWireExecSql(
      *Target.Client(), Target.Database(),
      u"#L + #V +;\nCREATE USER s1 (SET PASSWORD 'sekret-one', SET GLOBAL ACCESS (READ, WRITE));\n"
      u"ALTER USER s1 (ADD TABLE PASSWORD 'sekret-two' FOR *.t)");
  EXPECT_EQ(made.Code, 0u) << made.Error;
  EXPECT_FALSE(made.LogLines.empty());
  collect(made);
  // A failing statement: its text goes to the component log.
  TzvWireSqlResult failed =
      zvWireExecSql(*Target.Client(), Target.Database(), u"#L + #V +;\nCREATE USER s1 (SET PASSWORD 'sekret-four')");
  EXPECT_NE(failed.Code, 0u);
  EXPECT_FALSE(failed.Error.empty());
  collect(failed);
  {
    TUser s1 = Connect(u"s1", u"sekret-one");
    ASSERT_NE(s1.Database, 0u);
    TzvWireSqlResult changed =
        zvWireExecSql(*s1.Client, s1.Database, u"#L + #V +;\nALTER CURRENT_USER SET PASSWORD TO 'sekret-five'");
    EXPECT_EQ(changed.Code, 0u) << changed.Error;
    collect(changed);
    s1.Client->LogOut();
  }
  TzvWireSqlResult rekeyed =
      zvWireExecSql(*Target.Client(), Target.Database(), u"#L + #V +;\nALTER SYSTEMPASSWORD TO 'sekret-three'");
  EXPECT_EQ(rekeyed.Code, 0u) << rekeyed.Error;
  collect(rekeyed);
  // The stored routines still run, in a new connection too.
  TUser s1 = Connect(u"s1", u"sekret-five");
  ASSERT_NE(s1.Database, 0u);
  EXPECT_EQ(Run(s1, u"CALL addone()"), 0u);
  for (const std::string& secret : secrets)
    EXPECT_EQ(seen.find(secret), std::string::npos) << secret << " in:\n" << seen;

  // Every file the server wrote (users table, settings, the module passwords, the component log, the statement-log
  // table, the database) while it is stopped.
  ASSERT_TRUE(Target.Restart([&](const std::string& aSystemFolder) {
    const std::string home = std::filesystem::path(aSystemFolder).parent_path().string();
    for (const std::string& secret : secrets) {
      EXPECT_EQ(FileHolding(home, secret), "") << secret;
      EXPECT_EQ(FileHolding(StatementLog, secret), "") << secret;
    }
    // The logs were written: the statement-log table holds the statements, the failing one masked, and the
    // component log shows the failing statement's source with its password as '***'.
    EXPECT_NE(FileHolding(StatementLog, "CREATE USER s1 (SET PASSWORD '***')"), "");
    const std::string componentLog = FileHolding(home, "Source:");
    ASSERT_NE(componentLog, "");
    EXPECT_TRUE(BytesHold(FileText(componentLog), "CREATE USER s1 (SET PASSWORD '***')")) << componentLog;
  })) << Target.OpenError();
  EXPECT_EQ(Connect(u"s1", u"sekret-five").LogIn, 0);
  const TzvSqlLogicOutcome called = Target.Run("CALL addone()", false);
  EXPECT_EQ(called.Code, 0) << called.Error;
}

TEST_F(ServerUsersWire, UseDoesNotWidenRights) {
  Admin("CREATE ALIAS other FROM MEMORY");
  Admin("CREATE TABLE other.t2 (b INT)");
  Admin("INSERT INTO other.t2 VALUES (5)");
  Admin("CREATE USER lim (SET PASSWORD 'pw-lim', SET GLOBAL ACCESS NONE, SET ALIAS ACCESS FOR db TO (READ))");
  TUser lim = Connect(u"lim", u"pw-lim");
  ASSERT_NE(lim.Database, 0u);
  EXPECT_EQ(Run(lim, u"SELECT a FROM t"), 0u);
  EXPECT_NE(Run(lim, u"USE other; SELECT b FROM t2"), 0u);
  EXPECT_NE(Run(lim, u"SELECT b FROM other.t2"), 0u);
  // The administrator reads it the same way.
  const TzvSqlLogicOutcome admin = Target.Run("USE other; SELECT b FROM t2", true);
  EXPECT_EQ(admin.Code, 0) << admin.Error;
}
