// Users and aliases made from SQL over TCP against zvServer as a child, then used by their own connections: the
// rights a user was given hold for his statements, a disabled user cannot log in, a changed password replaces the old
// one, and a non-administrator's alias statements are vetoed before the alias handler runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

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

namespace {

// Whether any file below aFolder holds aText, as UTF-8 or as UTF-16 (little-endian); the file's path when one does.
std::string FileHolding(const std::string& aFolder, const std::string& aText) {
  std::string wide;
  for (char c : aText) {
    wide += c;
    wide += '\0';
  }
  for (const auto& entry : std::filesystem::recursive_directory_iterator(aFolder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.find(aText) != std::string::npos || bytes.find(wide) != std::string::npos) return entry.path().string();
  }
  return std::string();
}

} // namespace

TEST_F(ServerUsersWire, PasswordsReachNoLogReplyErrorOrFile) {
  const std::vector<std::string> secrets = {"sekret-one", "sekret-two", "sekret-three", "sekret-four", "sekret-five"};
  std::string seen;
  const auto collect = [&seen](const TzvWireSqlResult& aResult) {
    seen += aResult.Error + "\n";
    for (const std::string& line : aResult.LogLines)
      seen += line + "\n";
  };
  TzvWireSqlResult made = zvWireExecSql(
      *Target.Client(), Target.Database(),
      u"#L +;\nCREATE USER s1 (SET PASSWORD 'sekret-one', SET GLOBAL ACCESS (READ, WRITE));\n"
      u"ALTER USER s1 (ADD TABLE PASSWORD 'sekret-two' FOR *.t)");
  EXPECT_EQ(made.Code, 0u) << made.Error;
  EXPECT_FALSE(made.LogLines.empty());
  collect(made);
  // A failing statement.
  TzvWireSqlResult failed =
      zvWireExecSql(*Target.Client(), Target.Database(), u"#L +;\nCREATE USER s1 (SET PASSWORD 'sekret-four')");
  EXPECT_NE(failed.Code, 0u);
  EXPECT_FALSE(failed.Error.empty());
  collect(failed);
  {
    TUser s1 = Connect(u"s1", u"sekret-one");
    ASSERT_NE(s1.Database, 0u);
    TzvWireSqlResult changed =
        zvWireExecSql(*s1.Client, s1.Database, u"#L +;\nALTER CURRENT_USER SET PASSWORD TO 'sekret-five'");
    EXPECT_EQ(changed.Code, 0u) << changed.Error;
    collect(changed);
    s1.Client->LogOut();
  }
  // Last: re-keying the stored-module tables leaves them to this session (see the report on the module-table
  // password), so nothing runs after it but the restart.
  TzvWireSqlResult rekeyed =
      zvWireExecSql(*Target.Client(), Target.Database(), u"#L +;\nALTER SYSTEMPASSWORD TO 'sekret-three'");
  EXPECT_EQ(rekeyed.Code, 0u) << rekeyed.Error;
  collect(rekeyed);
  for (const std::string& secret : secrets)
    EXPECT_EQ(seen.find(secret), std::string::npos) << secret << " in:\n" << seen;

  // Every file the server wrote (users table, settings, logs, the database) while it is stopped.
  ASSERT_TRUE(Target.Restart([&](const std::string& aSystemFolder) {
    const std::string home = std::filesystem::path(aSystemFolder).parent_path().string();
    for (const std::string& secret : secrets)
      EXPECT_EQ(FileHolding(home, secret), "") << secret;
  })) << Target.OpenError();
  EXPECT_EQ(Connect(u"s1", u"sekret-five").LogIn, 0);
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
