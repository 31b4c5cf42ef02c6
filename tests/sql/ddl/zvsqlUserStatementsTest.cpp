// The user and alias statements where a behaviour file cannot show it: users made, changed and dropped from SQL on a
// real security monitor (rights checked through the monitor's own interfaces and log-ins), the refusals, the
// printed forms and the stored streams byte by byte.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <thread>

#include "../exec/zvsqlTableExpTestTrees.h"
#include "../parser/zvsqlDefinitionGrammarSupport.h"
#include "zvllStreams.h"
#include "zvllCipherUtils.h"
#include "zvsrModuleTablePasswords.h"
#include "zvsqlDdlClient.h"
#include "zvllStringList.h"
#include "zvsqlDataDefinition.h"
#include "zvsqlEngine.h"
#include "zvsqlLogicEmbedded.h"
#include "zvsqlProcStatements.h"
#include "zvsqlSecureServerFixture.h"
#include "zvTestTempFolder.h"

namespace {

// Statements run through AdminDb, a database opened in an administrator session. Their effect is
// then read through AdminUser, a separate log-in to the same monitor, or through a new log-in of
// the user concerned. A test therefore doesn't take a statement's own success code as proof that
// the monitor changed.
class SqlUserStatements : public TzvSqlSecureSalesFixture {
public:
  void SetUp() override {
    TzvSqlSecureSalesFixture::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function. Without this check the
    // lines below would go on with a server that was not set up.
    if (HasFatalFailure()) return;
    AdminDb = Sales(Admin(), true);
    ASSERT_NE(AdminDb, nullptr);
    // This log-in goes straight to the monitor and not through a session, so the checks do not
    // pass through the SQL engine under test.
    AdminUser = zvQueryInterface<IzvLoggedInAdministrator31000>(
        Monitor->LogIn(u"Administrator", zvUtf8ToString(AdminPassword)));
    ASSERT_TRUE(AdminUser);
  }
  void TearDown() override {
    // The member would otherwise hold its reference until the fixture object is destroyed, which
    // is after the base TearDown has run.
    AdminUser = nullptr;
    TzvSqlSecureSalesFixture::TearDown();
  }
  // The result code of aSql run on aDatabase the way a client runs it; aMessage gets the error text.
  static TzvResult Code(TzvAbstractDatabase* aDatabase, const TzvString& aSql, std::string* aMessage = nullptr) {
    return TzvSqlDdlClient::Code(aDatabase, aSql, aMessage);
  }
  // The error text of aSql run as the administrator; empty when it succeeded.
  std::string AdminRun(const TzvString& aSql) {
    std::string message;
    const TzvResult code = Code(AdminDb, aSql, &message);
    // An empty result has to mean success and nothing else. A failure that brings no text is
    // therefore given one from its number, for example "code 10036".
    return code == 0 ? std::string() : (message.empty() ? "code " + std::to_string(code) : message);
  }
  // Whether aUser gets a session with aPassword (0), or the engine's refusal.
  TzvResult LogInCode(const TzvString& aUser, const TzvString& aPassword) {
    TzvAbstractSession* s = nullptr;
    const TzvResult code = Engine->SessionOpenEx(s, aUser, aPassword, u"here", 10000, 47500);
    // An opened session is handed to the fixture's list whatever the code says, so a log-in check
    // leaves no session that nobody holds.
    if (s != nullptr) Sessions.push_back(s);
    return code;
  }
  TzvRef<IzvModifyUser46000> Modify(const TzvString& aUser) {
    return zvQueryInterface<IzvModifyUser46000>(AdminUser->ModifyUser(aUser));
  }
  // Each call is a new log-in, so the answer shows the rights as they stand after the last
  // statement. Callers use the result without a null check and must pass the password that is
  // valid at that moment.
  TzvRef<IzvLoggedInUser46000> Rights(const TzvString& aUser, const TzvString& aPassword) {
    return zvQueryInterface<IzvLoggedInUser46000>(Monitor->LogIn(aUser, aPassword));
  }
  static bool Contains(const TzvUnicodeStrings& aList, const TzvString& aName) {
    for (const TzvString& s : aList)
      if (zvCompareTextOrdinal(s, aName) == 0) return true;
    return false;
  }

  // Comes from Sales() in SetUp and isn't released in this class, unlike AdminUser.
  TzvAbstractDatabase* AdminDb = nullptr;
  TzvRef<IzvLoggedInAdministrator31000> AdminUser;
};

} // namespace

// Tries the three combinations in turn: password and rights give a working user, a password alone
// gives a user who exists but cannot log in, and rights alone give an error and no user.
TEST_F(SqlUserStatements, CreateUserNeedsBothPasswordAndRightsToBeEnabled) {
  EXPECT_EQ(AdminRun(u"CREATE USER alice (SET PASSWORD 'pw-both', SET GLOBAL ACCESS (READ))"), "");
  EXPECT_EQ(LogInCode(u"alice", u"pw-both"), 0);
  TzvRef<IzvLoggedInUser46000> full = Rights(u"alice", u"pw-both");
  ASSERT_TRUE(full);
  // Only READ was granted, so the other two flags must stay false. This would catch a CREATE USER
  // that grants more than its list says.
  EXPECT_TRUE(full->GetHasReadAccess());
  EXPECT_FALSE(full->GetHasWriteAccess());
  EXPECT_FALSE(full->GetIsAdmin());

  EXPECT_EQ(AdminRun(u"CREATE USER pwonly (SET PASSWORD 'pw-only')"), "");
  EXPECT_TRUE(AdminUser->UserExists(u"pwonly"));
  // The user is there, yet the log-in is refused with 10036, the same code that target gets after
  // DISABLE in a later test.
  EXPECT_EQ(LogInCode(u"pwonly", u"pw-only"), 10036);

  EXPECT_NE(AdminRun(u"CREATE USER rightsonly (SET GLOBAL ACCESS (READ))").find("Password can not be empty"),
            std::string::npos);
  // The refusal must not leave a user without a password behind.
  EXPECT_FALSE(AdminUser->UserExists(u"rightsonly"));
}

TEST_F(SqlUserStatements, TheLastPasswordWinsAndTheIfFormsDoNothing) {
  // The operations run from left to right, so the second SET PASSWORD overwrites the first
  // although another operation stands between them.
  EXPECT_EQ(AdminRun(u"CREATE USER twice (SET PASSWORD 'first', SET GLOBAL ACCESS (READ), SET PASSWORD 'second')"), "");
  EXPECT_EQ(LogInCode(u"twice", u"second"), 0);
  EXPECT_NE(LogInCode(u"twice", u"first"), 0);

  // IF NOT EXISTS of an existing user: the password stays.
  EXPECT_EQ(AdminRun(u"CREATE USER IF NOT EXISTS twice (SET PASSWORD 'third')"), "");
  // The statement reported success, so only the log-in can show that 'third' was not applied.
  EXPECT_EQ(LogInCode(u"twice", u"second"), 0);
  // ALTER USER IF EXISTS of a missing one: nothing, and nobody is made.
  EXPECT_EQ(AdminRun(u"ALTER USER IF EXISTS nobody (SET PASSWORD 'x', SET GLOBAL ACCESS (READ))"), "");
  EXPECT_FALSE(AdminUser->UserExists(u"nobody"));
  // CREATE OR ALTER of an existing user only runs the operations.
  EXPECT_EQ(AdminRun(u"CREATE OR ALTER USER twice (SET PASSWORD 'fourth', SET GLOBAL ACCESS (READ, WRITE))"), "");
  EXPECT_EQ(LogInCode(u"twice", u"fourth"), 0);
  // The rights in the list are applied along with the password: the user was made with READ alone
  // and can now write.
  EXPECT_TRUE(Rights(u"twice", u"fourth")->GetHasWriteAccess());
  // A plain CREATE of an existing user gets the monitor's refusal.
  EXPECT_NE(AdminRun(u"CREATE USER twice (SET PASSWORD 'fifth')"), "");
  // The refused CREATE must not have run its operations: 'fourth' still logs in, so 'fifth' was
  // not set.
  EXPECT_EQ(LogInCode(u"twice", u"fourth"), 0);
}

// All cases act on the one user target, in the order of the table, and each starts from what the
// one before left. The DROP cases prove something only because the case before them granted the
// right, so a case can't be moved or taken out on its own.
TEST_F(SqlUserStatements, EveryOperationKindActsOnTheMonitor) {
  ASSERT_EQ(AdminRun(u"CREATE USER target (SET PASSWORD 'tp', SET GLOBAL ACCESS (READ))"), "");
  ASSERT_EQ(AdminRun(u"CREATE TABLE t (a INT)"), "");
  // The second table tells a right on the whole alias from a right on t alone: an alias right
  // shows on other, a table right on t must not.
  ASSERT_EQ(AdminRun(u"CREATE TABLE other (a INT)"), "");
  struct TCase {
    const char16_t* Ops;
    std::function<bool(SqlUserStatements&)> Holds;
  };
  // Logs in anew at each call, so a check sees the rights after its own statement and not those of
  // an earlier case.
  const auto user = [](SqlUserStatements& f) { return f.Rights(u"target", u"tp"); };
  // The rights the monitor grants on a table of an alias, however they are stored.
  const auto writes = [](SqlUserStatements& f, const TzvString& aTable) {
    TzvRef<IzvLoggedInUserInternal> u = zvQueryInterface<IzvLoggedInUserInternal>(f.Monitor->LogIn(u"target", u"tp"));
    return u->GetEffectiveAccessTokens(u"Sales", aTable).Contains(TzvSecurityToken::stWrite);
  };
  // SET replaces what was granted before and does not add to it: after (ADMIN, READ, WRITE) the
  // case with (READ) expects both the administrator role and the write right to be gone. SET TABLE
  // ACCESS FOR t, written without an alias, is listed by the monitor under the alias name $ALL$.
  // DROP ALL ACCESS must clear that entry as well.
  const std::vector<TCase> cases = {
      {u"SET GLOBAL ACCESS (ADMIN, READ, WRITE)",
       [&](SqlUserStatements& f) { return Contains(f.AdminUser->AdminList(), u"target") && user(f)->GetIsAdmin(); }},
      {u"SET GLOBAL ACCESS (READ)",
       [&](SqlUserStatements& f) {
         // Both places are looked at, the monitor's list of administrators and the rights of the
         // user himself, since the administrator role was visible in both one case earlier.
         return !Contains(f.AdminUser->AdminList(), u"target") && !user(f)->GetHasWriteAccess();
       }},
      {u"SET ALIAS ACCESS FOR Sales TO (READ, WRITE)",
       [&](SqlUserStatements& f) { return writes(f, u"other"); }},
      {u"DROP ALIAS ACCESS FOR Sales",
       [&](SqlUserStatements& f) { return !writes(f, u"other"); }},
      {u"SET TABLE ACCESS FOR Sales.t TO (WRITE)",
       [&](SqlUserStatements& f) {
         // The alias right was dropped in the case before, so writing to t can come only from the
         // table right, and other must stay closed.
         return writes(f, u"t") && !writes(f, u"other");
       }},
      {u"DROP TABLE ACCESS FOR Sales.t", [&](SqlUserStatements& f) { return !writes(f, u"t"); }},
      {u"SET TABLE ACCESS FOR t TO (ADMIN)",
       [&](SqlUserStatements& f) { return Contains(user(f)->AliasesWithTableAccessRights(), u"$ALL$"); }},
      {u"DROP ALL ACCESS", [&](SqlUserStatements& f) { return user(f)->AliasesWithTableAccessRights().empty(); }},
      {u"DISABLE", [](SqlUserStatements& f) { return f.LogInCode(u"target", u"tp") == 10036; }},
      {u"ENABLE", [](SqlUserStatements& f) { return f.LogInCode(u"target", u"tp") == 0; }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(zvStringToUtf8(c.Ops));
    // A statement that fails ends the whole test, because the later cases build on the state it
    // should have made.
    ASSERT_EQ(AdminRun(u"ALTER USER target (" + TzvString(c.Ops) + u")"), "");
    bool holds = false;
    // A check may throw, for instance when the log-in is refused. It is caught here so the failure
    // is reported with the operation's text, and holds stays false.
    EXPECT_NO_THROW(holds = c.Holds(*this));
    EXPECT_TRUE(holds);
  }
}

// The table is encrypted under a password that Reader does not have at first. The failing SELECT
// before the loop shows this, so the later successes come from the stored password.
TEST_F(SqlUserStatements, TablePasswordsOpenAnEncryptedTable) {
  ASSERT_EQ(AdminRun(u"CREATE TABLE secret ENCRYPTION 'sw5zCbqklxo' ENCRYPT WITH 'tbl-pw' (a INT)"), "");
  // Reader reads it only once the password is stored with him.
  TzvAbstractDatabase* reader = Sales(Login(u"Reader", u"r-pass"));
  ASSERT_NE(reader, nullptr);
  EXPECT_NE(Code(reader, u"SELECT a FROM secret"), 0);
  // The five scopes are no FOR at all, the exact table, the table in any alias, any table of
  // Sales, and everything. Each one covers Sales.secret, so the same SELECT must work under all of
  // them.
  for (const char16_t* scope : {u"", u" FOR Sales.secret", u" FOR *.secret", u" FOR Sales.*", u" FOR *.*"}) {
    SCOPED_TRACE(zvStringToUtf8(scope));
    ASSERT_EQ(AdminRun(u"ALTER USER Reader (ADD TABLE PASSWORD 'tbl-pw'" + TzvString(scope) + u")"), "");
    // A new session is opened after the password is stored, so the check does not depend on a
    // session already open noticing the change.
    TzvAbstractDatabase* again = Sales(Login(u"Reader", u"r-pass"));
    EXPECT_EQ(Code(again, u"SELECT a FROM secret"), 0);
    // The password is taken away under the scope it was added with, so the next pass is meant to
    // rest on its own entry and not on one left over.
    ASSERT_EQ(AdminRun(u"ALTER USER Reader (DROP TABLE PASSWORD 'tbl-pw'" + TzvString(scope) + u")"), "");
  }
  // Both operations stand in one statement and run in order, so the password just added is among
  // those dropped and the SELECT of the new session fails again.
  ASSERT_EQ(AdminRun(u"ALTER USER Reader (ADD TABLE PASSWORD 'tbl-pw' FOR Sales.secret, DROP ALL TABLE PASSWORDS)"),
            "");
  EXPECT_NE(Code(Sales(Login(u"Reader", u"r-pass")), u"SELECT a FROM secret"), 0);
}

TEST_F(SqlUserStatements, RefusalsAndTheCurrentUsersPassword) {
  TzvAbstractDatabase* reader = Sales(Login(u"Reader", u"r-pass"));
  ASSERT_NE(reader, nullptr);
  struct TCase {
    TzvAbstractDatabase* Database;
    const char16_t* Sql;
    const char* Error;
  };
  // Each row names the session that runs it. The Reader rows test the rights check. The AdminDb
  // rows have the rights, so what stops them is the NO_PROCESSING option set in the first line of
  // their script.
  for (const TCase& c : std::initializer_list<TCase>{
           {reader, u"CREATE USER x (SET PASSWORD 'p', SET GLOBAL ACCESS (READ))",
            "Error in statement: Current user is not an administrator"},
           {reader, u"DROP USER Writer", "Error in statement: Current user is not an administrator"},
           {reader, u"ALTER USER Reader (SET GLOBAL ACCESS (ADMIN, READ, WRITE))",
            "Error in statement: Current user is not an administrator"},
           {reader, u"ALTER SYSTEMPASSWORD TO 'sys'", "Error in statement: Current user is not an administrator"},
           {AdminDb, u"#OPT ::statement::NO_PROCESSING = '1';\nCREATE USER x (SET PASSWORD 'p')",
            "CREATE USER not supported in no processing mode"},
           {AdminDb, u"#OPT ::statement::NO_PROCESSING = '1';\nDROP USER Writer",
            "DROP USER not supported in no processing mode"},
           {AdminDb, u"#OPT ::statement::NO_PROCESSING = '1';\nALTER SYSTEMPASSWORD TO 'sys'",
            "ALTER SYSTEMPASSWORD not supported in no processing mode"},
       }) {
    SCOPED_TRACE(zvStringToUtf8(c.Sql));
    std::string message;
    EXPECT_NE(Code(c.Database, c.Sql, &message), 0);
    // Looks for the expected words inside the message and not for an equal text, so whatever the
    // engine puts around them does not matter.
    EXPECT_NE(message.find(c.Error), std::string::npos) << message;
  }
  // Refused must also mean not done: Writer outlived two DROP USER statements, x was not made in
  // either mode, and Reader did not become an administrator.
  EXPECT_TRUE(AdminUser->UserExists(u"Writer"));
  EXPECT_FALSE(AdminUser->UserExists(u"x"));
  // Has to come before the password change below, because it still logs in with 'r-pass'.
  EXPECT_FALSE(Rights(u"Reader", u"r-pass")->GetIsAdmin());

  // Any logged-in user changes his own password; the old one stops working.
  EXPECT_EQ(Code(reader, u"ALTER CURRENT_USER SET PASSWORD TO 'r-new'"), 0);
  EXPECT_EQ(LogInCode(u"Reader", u"r-new"), 0);
  EXPECT_NE(LogInCode(u"Reader", u"r-pass"), 0);
}

TEST_F(SqlUserStatements, DropUserAndHalfMadeUsers) {
  ASSERT_EQ(AdminRun(u"CREATE USER gone (SET PASSWORD 'g', SET GLOBAL ACCESS (READ))"), "");
  EXPECT_EQ(AdminRun(u"DROP USER gone"), "");
  EXPECT_FALSE(AdminUser->UserExists(u"gone"));
  // The user is already gone here, so this shows that IF EXISTS turns a missing user into a
  // success.
  EXPECT_EQ(AdminRun(u"DROP USER IF EXISTS gone"), "");
  // Without IF EXISTS the monitor's refusal of the missing user passes out.
  EXPECT_NE(AdminRun(u"DROP USER gone"), "");
  EXPECT_NE(AdminRun(u"DROP USER Administrator").find("can not be removed"), std::string::npos);

  // A failing operation after the creation takes the new user away again: no administrator is left behind.
  EXPECT_NE(AdminRun(u"CREATE USER half (SET PASSWORD 'h', SET GLOBAL ACCESS (ADMIN, READ, WRITE), "
                     u"ADD TABLE PASSWORD '' FOR *.t)")
                .find("Password can not be empty"),
            std::string::npos);
  // The password and the administrator rights were set before the empty table password failed.
  // Both the user and his entry in the list of administrators must therefore be gone.
  EXPECT_FALSE(AdminUser->UserExists(u"half"));
  EXPECT_FALSE(Contains(AdminUser->AdminList(), u"half"));
  // An existing user keeps what ran before the failing operation.
  EXPECT_NE(AdminRun(u"ALTER USER Writer (SET GLOBAL ACCESS (READ), ADD TABLE PASSWORD '' FOR *.t)"), "");
  // SET GLOBAL ACCESS (READ) ran before the failure and is not taken back, so Writer has lost his
  // write right. Only a user created by the failing statement is undone.
  EXPECT_FALSE(Rights(u"Writer", u"w-pass")->GetHasWriteAccess());
}

// After ALTER SYSTEMPASSWORD every other session reads the routines, also once the process has forgotten what it held
// (as after a restart: the password is read back from the system database, where it lies wrapped, not in clear).
TEST_F(SqlUserStatements, ASystemPasswordIsKeptForTheDatabase) {
  // The settings key goes into a folder of this test, apart from the server's own folder, which is
  // searched for the password further down.
  TzvTestTempFolder keys("zvUserKeys");
  zvSetSettingsKeyFile(zvUtf8ToString(keys.File("settings.key")));
  ASSERT_EQ(AdminRun(u"CREATE TABLE t (a INTEGER)"), "");
  ASSERT_EQ(AdminRun(u"CREATE PROCEDURE addone() MODIFIES SQL DATA BEGIN INSERT INTO t VALUES (1); END"), "");
  // This session is opened before the password changes. With the sessions opened later it covers
  // both cases, one that was already running and one that starts afterwards.
  TzvAbstractDatabase* other = Sales(Admin());
  ASSERT_NE(other, nullptr);
  // Shows that the routine works before the change, so a failure after it can be put down to the
  // new password.
  EXPECT_EQ(Code(other, u"CALL addone()"), 0);
  ASSERT_EQ(AdminRun(u"ALTER SYSTEMPASSWORD TO 'kept-module-key'"), "");
  EXPECT_EQ(Code(other, u"CALL addone()"), 0);
  EXPECT_EQ(Code(Sales(Admin()), u"CALL addone()"), 0);
  // From here on nothing held in memory can help: the calls below succeed only if the password can
  // be read back from the database.
  zvForgetModuleTablePasswords();
  std::string message;
  EXPECT_EQ(Code(Sales(Admin()), u"CALL addone()", &message), 0) << message;
  EXPECT_EQ(Code(Sales(Admin()), u"SELECT COUNT(*) FROM \"#PROCEDURES\"", &message), 0) << message;
  // The same text with a zero byte after each letter, so "ke" becomes 6B 00 65 00. This is how
  // 16-bit text lies in a file, and a search for the plain bytes would miss it.
  const std::string wide = [] {
    std::string text;
    for (char c : std::string("kept-module-key")) text += {c, '\0'};
    return text;
  }();
  // Walks everything under the fixture's folder, not just the system database, so a copy of the
  // password in another file there is found too.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(Scope.Temp.Path())) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    // The extra brackets around the first argument are needed: without them the compiler would
    // take the line for the declaration of a function.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find("kept-module-key"), std::string::npos) << entry.path();
    EXPECT_EQ(bytes.find(wide), std::string::npos) << entry.path();
  }
  // The process outlives the test, so what it holds is dropped and the key file setting is reset
  // before the folder with the key goes away.
  zvForgetModuleTablePasswords();
  zvSetSettingsKeyFile(TzvString());
}

TEST_F(SqlUserStatements, HostileNamesPathsAndPasswordsFailCleanly) {
  // Long enough to go past limits on name length. The climbing path below is long as well: 4096
  // times three characters makes 12288.
  const TzvString longName(100000, u'n');
  TzvString climb;
  for (int i = 0; i < 4096; ++i)
    climb += u"../";
  // The zero character is put in as a string of its own, since a literal turned into a string
  // would end at it. The rows with 1 / 0 have a password expression that raises when it is
  // evaluated: in the first operation, in a later one, and in the statement for the current user.
  for (const TzvString& sql : std::vector<TzvString>{
           u"CREATE USER \"" + longName + u"\" (SET PASSWORD 'p', SET GLOBAL ACCESS (READ))",
           u"DROP USER \"" + longName + u"\"",
           u"CREATE USER \"a" + TzvString(1, u'\0') + u"b\" (SET PASSWORD 'p', SET GLOBAL ACCESS (READ))",
           u"CREATE ALIAS \"" + longName + u"\" FROM MEMORY",
           u"CREATE ALIAS \"a" + TzvString(1, u'\0') + u"b\" FROM MEMORY",
           u"CREATE ALIAS climb FROM '" + climb + u"' ENFORCE",
           u"CREATE ALIAS climb FROM 'x" + TzvString(1, u'\0') + u"/y'",
           u"CREATE USER raises (SET PASSWORD 1 / 0, SET GLOBAL ACCESS (READ))",
           u"CREATE USER raises (SET PASSWORD 'p', SET GLOBAL ACCESS (READ), ADD TABLE PASSWORD 1 / 0)",
           u"ALTER CURRENT_USER SET PASSWORD TO 1 / 0"}) {
    // Cut to 80 characters so a failure does not print a name of a hundred thousand letters.
    SCOPED_TRACE(zvStringToUtf8(sql.substr(0, 80)));
    EXPECT_NE(AdminRun(sql), "");
  }
  // Two statements tried to make this user. One failed on his own password and one on a later
  // operation, and neither may leave him behind.
  EXPECT_FALSE(AdminUser->UserExists(u"raises"));
  // The count also catches a user made under a shortened or altered name, which a question for one
  // given name would miss.
  EXPECT_EQ(AdminUser->UserList().size(), 4u); // the administrator and the fixture's three
  TzvString path;
  // Both statements for this alias were refused, so no path may be stored under its name.
  EXPECT_NE(Admin()->AliasGetPath(u"climb", path), 0);
}

// Two administrator sessions at once: each makes and drops its own users, and makes in-memory aliases; the users stay
// distinct and every in-memory alias gets a database of its own.
TEST_F(SqlUserStatements, TwoAdministratorsAtOnce) {
  // Fifty rounds a side: each user costs the monitor its key derivations, a few seconds under the sanitizers.
  constexpr int cRounds = 50;
  // Each thread works on a database from a session of its own; they meet only in the engine and
  // the monitor.
  TzvAbstractDatabase* second = Sales(Admin());
  ASSERT_NE(second, nullptr);
  // One list for each side, so the threads never write to the same vector and need no lock. They
  // are read only after the join.
  std::vector<std::string> failures[2];
  const auto work = [&](int aSide, TzvAbstractDatabase* aDb) {
    for (int i = 0; i < cRounds; ++i) {
      // The side is part of the name, so the threads never collide: side 1 in round 7 makes user
      // c1_7 and alias mc1_7.
      const TzvString name = u"c" + zvUtf8ToString(std::to_string(aSide) + "_" + std::to_string(i));
      // The user is dropped again in the same round but the alias stays, because the aliases are
      // counted at the end.
      for (const TzvString& sql :
           {u"CREATE USER " + name + u" (SET PASSWORD 'p', SET GLOBAL ACCESS (READ))",
            u"CREATE ALIAS m" + name + u" FROM MEMORY", u"DROP USER " + name}) {
        std::string message;
        if (Code(aDb, sql, &message) != 0) failures[aSide].push_back(zvStringToUtf8(sql) + ": " + message);
      }
    }
  };
  std::thread other([&] { work(1, second); });
  work(0, AdminDb);
  // Nothing between the start of the thread and this line may leave the function, so no ASSERT
  // belongs there: destroying a thread that was not joined ends the process.
  other.join();
  // The text after << is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(failures[0].empty()) << failures[0].front();
  EXPECT_TRUE(failures[1].empty()) << failures[1].front();
  EXPECT_EQ(AdminUser->UserList().size(), 4u);
  TzvStringList aliases(true);
  ASSERT_EQ(Admin()->AliasGetList(aliases), 0);
  std::set<TzvString> folders;
  int memory = 0;
  for (int32_t i = 0; i < aliases.Count(); ++i) {
    auto* alias = dynamic_cast<TzvAliasDescriptor*>(aliases.Objects(i));
    // rfind with position 0 looks only at the start of the path, so this is a prefix test. Aliases
    // with a folder on disk are passed over.
    if (alias == nullptr || alias->adPath.rfind(u"#memorydb", 0) != 0) continue;
    ++memory;
    folders.insert(alias->adPath);
  }
  EXPECT_EQ(memory, 2 * cRounds);
  // A set keeps equal paths once. With 50 rounds a side there are 100 aliases, and if two of them
  // shared a database the set would hold only 99.
  EXPECT_EQ(folders.size(), static_cast<size_t>(2 * cRounds));
}

// Runs the statements on an embedded engine without a security monitor, so it does not use the
// fixture above and has to start and stop the layers itself. The inner block makes sure that the
// target and its folder are gone before the layers stop.
TEST(SqlUserStatementsWithoutMonitor, CurrentUserIsNotAuthenticated) {
  zvSqlLogicStartLayers();
  {
    TzvTestTempFolder temp;
    TzvSqlLogicEmbeddedTarget target(temp.Path(), 10000);
    target.Open("users");
    const TzvSqlLogicOutcome outcome = target.Run("ALTER CURRENT_USER SET PASSWORD TO 'x'", false);
    EXPECT_NE(outcome.Code, 0);
    EXPECT_NE(outcome.Error.find("Error in statement: Current user is not authenticated"), std::string::npos)
        << outcome.Error;
    // DROP USER IF EXISTS is in the list because its condition must not turn the refusal into a
    // success: without an administrator the statement fails whether the user exists or not.
    for (const char* sql : {"CREATE USER u (SET PASSWORD 'p', SET GLOBAL ACCESS (READ))", "DROP USER IF EXISTS u"}) {
      const TzvSqlLogicOutcome refused = target.Run(sql, false);
      EXPECT_NE(refused.Error.find("Error in statement: Current user is not an administrator"), std::string::npos)
          << sql << ": " << refused.Error;
    }
    // Without a monitor nobody is checked: the stored-module tables are re-keyed and still read in the session.
    EXPECT_EQ(target.Run("ALTER SYSTEMPASSWORD TO 'other-key'", false).Code, 0);
    EXPECT_EQ(target.Run("SELECT COUNT(*) FROM \"#PROCEDURES\"", true).Code, 0);
    // A routine holding it cannot be stored: the statement has no stored form.
    const TzvSqlLogicOutcome stored =
        target.Run("CREATE PROCEDURE rekey() BEGIN ALTER SYSTEMPASSWORD TO 'in-routine'; END", false);
    // The error comes when the routine is created and not when it is called.
    EXPECT_NE(stored.Code, 0);
    EXPECT_NE(stored.Error.find("Type TzvSqlAlterSystemPassword is not registered with the PSM streaming system"),
              std::string::npos)
        << stored.Error;
    const TzvSqlLogicOutcome listed =
        target.Run("SELECT COUNT(*) FROM \"#PROCEDURES\" WHERE PROCEDURE_NAME = 'rekey'", true);
    ASSERT_EQ(listed.Code, 0) << listed.Error;
    ASSERT_EQ(listed.Rows.size(), 1u);
    // The failed CREATE PROCEDURE must not leave an entry behind. COUNT(*) gives one row even when
    // nothing matches, so the check is on its value.
    EXPECT_EQ(listed.Rows[0][0].ToString(), u"0");
    target.Close();
  }
  zvSqlLogicStopLayers();
}

// ---------------------------------------------------------------------------------------------------------------
// Printed forms, copies and streams

namespace {

// These tests need only the parser and the nodes, with no server or database. Script() parses a
// text and gives back its block. Some checks compare nodes from two calls in one expression, so an
// earlier block has to stay alive during the next call.
class SqlUserNodes : public SqlDefinitionGrammarBase {};

// The expected streams are written with spaces between the fields so that they can be read in
// groups.
TzvBytes Hex(const char* aText) {
  return zvqHexBytes(aText);
}

} // namespace

TEST_F(SqlUserNodes, PrintedForms) {
  struct TCase {
    const char16_t* Sql;
    const char16_t* Printed;
  };
  // The printed form is not the source text. Rights come in the fixed order ADMIN, READ, WRITE
  // whatever order was typed, an empty list becomes NONE, and words left out are filled in. A
  // password given as a literal prints as ***, and the scope *.* prints as no scope at all. ALTER
  // SYSTEMPASSWORD and USE print as an empty text.
  for (const TCase& c : std::initializer_list<TCase>{
           {u"CREATE OR ALTER USER IF NOT EXISTS u (SET GLOBAL ACCESS (READ, ADMIN), SET TABLE ACCESS FOR a.t TO NONE)",
            u"CREATE OR ALTER USER \"u\" IF NOT EXISTS (SET GLOBAL ACCESS (ADMIN, READ), SET TABLE ACCESS FOR "
            u"\"a\".\"t\" TO NONE)"},
           {u"ALTER CURRENT_USER PASSWORD 'secret'", u"ALTER CURRENT_USER SET PASSWORD TO '***'"},
           {u"ALTER USER IF EXISTS u (DROP TABLE PASSWORD, SET TABLE ACCESS t (WRITE, READ), SET ALIAS ACCESS a ())",
            u"ALTER USER \"u\" IF EXISTS (DROP TABLE PASSWORD , SET TABLE ACCESS FOR \"t\" TO (READ, WRITE), "
            u"SET ALIAS ACCESS FOR \"a\" TO NONE)"},
           {u"ALTER USER u (ADD TABLE PASSWORD 'x' FOR *.t, DROP TABLE PASSWORD 'y' FOR a.*, "
            u"ADD TABLE PASSWORD 'z' *.*)",
            u"ALTER USER \"u\" (ADD TABLE PASSWORD '***' FOR  *.\"t\", DROP TABLE PASSWORD '***' FOR  \"a\".*, "
            u"ADD TABLE PASSWORD '***')"},
           {u"ALTER USER u (DROP ALIAS ACCESS a, DROP TABLE ACCESS a.t, DROP ALL TABLE PASSWORDS, DROP ALL ACCESS, "
            u"ENABLE, DISABLE)",
            u"ALTER USER \"u\" (DROP ALIAS ACCESS FOR \"a\", DROP TABLE ACCESS FOR \"a\".\"t\", DROP ALL TABLE "
            u"PASSWORDS, DROP ALL ACCESS, ENABLE, DISABLE)"},
           {u"DROP USER IF EXISTS u", u"DROP USER IF EXISTS u"},
           {u"DROP USER u", u"DROP USER u"},
           {u"ALTER SYSTEMPASSWORD TO 'p' ENCRYPTION ENGINE 'e'", u""},
           {u"CREATE ALIAS a FROM 'x/y' ENFORCE", u"CREATE ALIAS a FROM x/y ENFORCE"},
           {u"CREATE ALIAS m FROM MEMORY", u"CREATE ALIAS m FROM MEMORY"},
           {u"ALTER ALIAS a SET PATH TO 'it''s' ENFORCE", u"ALTER ALIAS a SET PATH TO it's ENFORCE"},
           {u"ALTER ALIAS a SET NAME TO b", u"ALTER ALIAS a SET NAME TO b"},
           {u"DROP ALIAS IF EXISTS a", u"DROP ALIAS IF EXISTS a"},
           {u"USE d", u""},
       }) {
    SCOPED_TRACE(zvStringToUtf8(c.Sql));
    TzvSqlBlock& block = Script(c.Sql);
    ASSERT_EQ(block.Count(), 1);
    EXPECT_EQ(block.Statement(0)->ToString(), c.Printed);
  }
  // A user statement with no operations ends at its last word.
  TzvSqlCREATEUSER bare(nullptr);
  bare.SetUserNameStr(u"u");
  // The node is not marked as a creation, so it prints as ALTER USER and this flag comes out as IF
  // EXISTS.
  bare.FCheckExists = true;
  EXPECT_EQ(bare.ToString(), u"ALTER USER \"u\" IF EXISTS");
  // No kind was set on this operation, and printing it must raise an error that names the method
  // instead of giving a wrong text.
  TzvSqlUserOp unknown(nullptr);
  try {
    (void)unknown.ToString();
    ADD_FAILURE() << "no exception";
  } catch (const EzvBaseException& e) {
    EXPECT_NE(TzvString(e.Message()).find(u"TzvSqlUserOp.ToString"), TzvString::npos);
  }
}

TEST_F(SqlUserNodes, CopiesAndEquality) {
  // ALTER SYSTEMPASSWORD is left out because it has no stored form, and USE because it does not
  // count as equal even to another USE of the same name.
  for (const char16_t* sql :
       {u"CREATE OR ALTER USER IF NOT EXISTS u (SET PASSWORD 'p' || 'q', SET GLOBAL ACCESS (READ), "
        u"SET TABLE ACCESS FOR a.t TO (WRITE), ADD TABLE PASSWORD 'x' FOR *.t, DROP TABLE PASSWORD)",
        u"DROP USER IF EXISTS u", u"CREATE ALIAS a FROM 'p' ENFORCE", u"CREATE ALIAS m FROM MEMORY",
        u"ALTER ALIAS a SET PATH TO 'p'", u"ALTER ALIAS a SET NAME TO b", u"DROP ALIAS IF EXISTS a"}) {
    SCOPED_TRACE(zvStringToUtf8(sql));
    TzvSqlBlock& block = Script(sql);
    ASSERT_EQ(block.Count(), 1);
    TzvSqlNode* node = block.Statement(0);
    TzvNodePtr<TzvSqlNode> copy(node->Clone(nullptr));
    // Equality is checked besides the text because the text hides passwords: a copy with another
    // password would still print as ***.
    EXPECT_TRUE(node->Equals(copy.get()));
    EXPECT_EQ(copy->ToString(), node->ToString());
    // Goes through the bytes and back, so a field that the stream leaves out shows up as a node
    // that is no longer equal.
    TzvNodePtr<TzvSqlNode> read(zvqReadNode(zvqStreamBytes(*node)));
    ASSERT_NE(read.get(), nullptr);
    EXPECT_TRUE(node->Equals(read.get()));
    EXPECT_EQ(read->ToString(), node->ToString());
  }
  // Fields that tell statements apart.
  for (const auto& [a, b] : std::initializer_list<std::pair<const char16_t*, const char16_t*>>{
           {u"ALTER USER u (SET TABLE ACCESS FOR t TO (READ))", u"ALTER USER u (SET TABLE ACCESS FOR t TO (WRITE))"},
           {u"ALTER USER u (SET PASSWORD 'a')", u"ALTER USER U (SET PASSWORD 'a')"},
           {u"ALTER USER u (SET PASSWORD 'a')", u"ALTER USER u (SET PASSWORD 'b')"},
           {u"DROP USER IF EXISTS u", u"DROP USER u"},
           {u"DROP ALIAS IF EXISTS a", u"DROP ALIAS a"},
           {u"CREATE ALIAS a FROM 'p'", u"CREATE ALIAS a FROM 'p' ENFORCE"},
           {u"USE d", u"USE d"}}) {
    SCOPED_TRACE(zvStringToUtf8(a));
    EXPECT_FALSE(Script(a).Statement(0)->Equals(Script(b).Statement(0)));
  }
  // Unlike user names, the alias and table names in an access operation are compared without
  // regard to case.
  EXPECT_TRUE(Script(u"ALTER USER u (SET TABLE ACCESS FOR A.T TO (READ))")
                  .Statement(0)
                  ->Equals(Script(u"ALTER USER u (SET TABLE ACCESS FOR a.t TO (READ))").Statement(0)));
}

// The expected bytes are written out by hand and not made by the writer. A change of the format is
// thus found even if reader and writer change together and a round trip would still pass.
TEST_F(SqlUserNodes, GoldenStreams) {
  struct TCase {
    const char16_t* Sql;
    const char* Bytes; // the node with its header
  };
  for (const TCase& c : std::initializer_list<TCase>{
           // header FF, version, class name; then the fields
           {u"DROP USER IF EXISTS u", "FF 02000000 0E 54 7A 76 53 71 6C 44 52 4F 50 55 73 65 72  01000000 75  01"},
           {u"DROP ALIAS a", "FF 02000000 0F 54 7A 76 53 71 6C 44 52 4F 50 41 4C 49 41 53  01000000 61  00"},
           {u"USE d", "FF 01000000 0E 54 7A 76 53 71 6C 55 73 65 41 6C 69 61 73  01000000 64"},
           {u"CREATE ALIAS m FROM MEMORY",
            "FF 02000000 11 54 7A 76 53 71 6C 43 52 45 41 54 45 41 4C 49 41 53  01000000 6D  00000000  00  01"},
           {u"ALTER ALIAS a SET NAME TO b",
            "FF 01000000 10 54 7A 76 53 71 6C 41 4C 54 45 52 41 4C 49 41 53  01000000 61  01000000 62  00000000  00"},
           // CURRENT_USER: no name; one operation of kind 1 with its password node absent here
           {u"ALTER USER u (ENABLE, SET GLOBAL ACCESS (WRITE, ADMIN), SET TABLE ACCESS FOR a.t TO (READ))",
            "FF 01000000 10 54 7A 76 53 71 6C 43 52 45 41 54 45 55 53 45 52  00 01 00  01000000 75  00 00  03000000"
            " FF 02000000 0C 54 7A 76 53 71 6C 55 73 65 72 4F 70  0B000000"
            " FF 02000000 0C 54 7A 76 53 71 6C 55 73 65 72 4F 70  02000000  00 01 01"
            " FF 02000000 0C 54 7A 76 53 71 6C 55 73 65 72 4F 70  04000000  01000000 61  01000000 74  01 00 00"},
       }) {
    SCOPED_TRACE(zvStringToUtf8(c.Sql));
    TzvSqlBlock& block = Script(c.Sql);
    ASSERT_EQ(block.Count(), 1);
    EXPECT_EQ(zvqStreamBytes(*block.Statement(0)), Hex(c.Bytes));
  }
  // Version-1 nodes still read: DROP USER without IF EXISTS, SET TABLE ACCESS without rights, an operation reading
  // clears what it held.
  TzvNodePtr<TzvSqlNode> dropUser(
      zvqReadNode(Hex("FF 01000000 0E 54 7A 76 53 71 6C 44 52 4F 50 55 73 65 72  01000000 75")));
  ASSERT_NE(dropUser.get(), nullptr);
  // The old form has no field for IF EXISTS, so the reader must leave it off.
  EXPECT_EQ(dropUser->ToString(), u"DROP USER u");
  TzvNodePtr<TzvSqlNode> op(zvqReadNode(
      Hex("FF 01000000 0C 54 7A 76 53 71 6C 55 73 65 72 4F 70  04000000  01000000 61  01000000 74")));
  ASSERT_NE(op.get(), nullptr);
  // An old operation names the table but has no rights, which has to read as none granted, not as
  // an error.
  EXPECT_EQ(op->ToString(), u"SET TABLE ACCESS FOR \"a\".\"t\" TO NONE");
  TzvNodePtr<TzvSqlNode> alias(
      zvqReadNode(Hex("FF 01000000 11 54 7A 76 53 71 6C 43 52 45 41 54 45 41 4C 49 41 53  01000000 6D  01000000 70  01")));
  ASSERT_NE(alias.get(), nullptr);
  // An old CREATE ALIAS must come back with its path and ENFORCE, and not as an alias in memory.
  EXPECT_EQ(alias->ToString(), u"CREATE ALIAS m FROM p ENFORCE");
}

// Every class of the data-definition unit's and the routine unit's registration lists can be read back from a stored
// tree under its name; the ALTER SYSTEMPASSWORD node and the plain routine block never are.
TEST_F(SqlUserNodes, RegisteredByName) {
  const std::vector<const char16_t*> dataDefinition = {
      u"TzvSqlALTERTABLE",  u"TzvSqlCREATEINDEX",     u"TzvSqlCREATETABLE",  u"TzvSqlDROPINDEX",
      u"TzvSqlDROPTABLE",   u"TzvSqlIndexElement",    u"TzvSqlTableConstraint", u"TzvSqlTableElement",
      u"TzvSqlCloneName",   u"TzvSqlCREATEALIAS",     u"TzvSqlALTERALIAS",   u"TzvSqlDROPALIAS",
      u"TzvSqlDROPUser"};
  // The spelling counts, also where two of the names have a small s in Tzvsql: the names are
  // compared below with what the class reports for itself.
  const std::vector<const char16_t*> routines = {
      u"TzvSqlCREATEFUNC",      u"TzvSqlExecStatement",   u"TzvSqlLogStatement",    u"TzvSqlRETURN",
      u"TzvSqlDECLAREStatement", u"TzvSqlSETStatement",   u"TzvSqlWHILE",           u"TzvSqlIfStatement",
      u"TzvSqlElseIfBlock",     u"TzvSqlBreakStatement",  u"TzvSqlContinueStatement", u"TzvSqlCREATEPROC",
      u"TzvSqlCREATETRIGGER",   u"TzvSqlREPEAT",          u"TzvSqlDROPROUTINE",     u"TzvSqlDROPTRIGGER",
      u"TzvsqlCREATEASSEMBLY",  u"TzvsqlDROPASSEMBLY",    u"TzvSqlExecuteStatement", u"TzvSqlOpenStatement",
      u"TzvSqlCloseStatement",  u"TzvSqlFetchStatement",  u"TzvSqlUseAlias",        u"TzvSqlUserOp",
      u"TzvSqlCREATEUSER"};
  for (const auto* list : {&dataDefinition, &routines})
    for (const char16_t* name : *list) {
      // Being registered is not enough, since a name could be tied to the wrong class. The node
      // made from it must report the same name.
      EXPECT_TRUE(IsNodeTypeRegistered(name)) << zvStringToUtf8(name);
      // Read back under that name: a node of the class itself.
      TzvNodePtr<TzvSqlNode> node(NodeFromString(name, nullptr));
      ASSERT_NE(node.get(), nullptr) << zvStringToUtf8(name);
      EXPECT_EQ(node->ClassName(), TzvString(name));
    }
  // For these two, making a node by name has to raise an error that contains the name. For ALTER
  // SYSTEMPASSWORD it is the same message that stops a routine containing it from being stored.
  for (const char16_t* name : {u"TzvSqlAlterSystemPassword", u"TzvPSMSqlStatementBlock"}) {
    EXPECT_FALSE(IsNodeTypeRegistered(name)) << zvStringToUtf8(name);
    try {
      TzvNodePtr<TzvSqlNode> node(NodeFromString(name, nullptr));
      // Reached only if no error was raised, which is the failure this block looks for.
      ADD_FAILURE() << zvStringToUtf8(name) << " was made";
    } catch (const EzvBaseException& e) {
      EXPECT_NE(e.Message().find(zvFormat(u"Type %s is not registered with the PSM streaming system", {TzvString(name)})),
                TzvString::npos)
          << zvStringToUtf8(e.Message());
    }
  }
}
