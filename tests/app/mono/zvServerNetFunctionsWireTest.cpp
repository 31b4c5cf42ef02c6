// .NET functions end to end: zvServer built with the Mono runtime, as a child over loopback TCP, with the test
// assembly (compiled by mcs at build time) in its assembly folder. CREATE NET ASSEMBLY loads it, its functions answer
// SELECTs from several sessions at once while the managed code forces collections, a managed exception is the
// statement's error and the session goes on, and DROP ASSEMBLY takes the functions away.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "zvTestTempFolder.h"
#include "zvsdDataDictionary.h"
#include "zvsdDictionaryRegistration.h"
#include "zvsqlLogicWire.h"
#include "zvstMessages.h"
#include "zvtwWireClient.h"
#include "zvtwWireCursorRequests.h"
#include "zvtwWireDatabaseRequests.h"
#include "zvtwWireSql.h"

namespace {

// The client reads result dictionaries: the dictionary's classes are registered for the program.
class TzvNetFunctionsWireEnvironment : public testing::Environment {
public:
  void SetUp() override { zvsdRegisterDictionaryClasses(); }
  void TearDown() override { zvsdUnregisterDictionaryClasses(); }
};
[[maybe_unused]] testing::Environment* const gNetFunctionsWireEnvironment =
    testing::AddGlobalTestEnvironment(new TzvNetFunctionsWireEnvironment);

class TzvServerNetFunctionsWireTest : public testing::Test {
protected:
  void SetUp() override {
    const std::string folder = Temp.Path() + "/assemblies";
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(ZV_MONO_TEST_ASSEMBLY, folder + "/ZvMonoTestFunctions.dll");
    Target.SetSettingsLines({"[ServerEngine_ServerSettings]", "NetAssemblyFolder_Value=" + folder});
    Target.Open("net");
    ASSERT_NE(Target.Database(), 0u) << Target.OpenError();
    // A SELECT names a table: "one" has one row, with a wide text (UTF-16, a character beyond the BMP in it).
    for (const char* sql :
         {"CREATE TABLE one (a INTEGER, t NVARCHAR(20))", "INSERT INTO one VALUES (1, 'ab\U0001F600c\u00e9')"}) {
      const TzvSqlLogicOutcome made = Target.Run(sql, false);
      ASSERT_EQ(made.Code, 0) << sql << ": " << made.Error;
    }
  }
  void TearDown() override { Target.Close(); }

  // The first column of a one-row query on aClient's database, as text; the error text when it failed.
  static std::string Scalar(TzvWireClient& aClient, uint32_t aDatabase, const TzvString& aSql) {
    std::string value;
    TzvWireSqlResult result = zvWireExecSql(aClient, aDatabase, aSql);
    if (result.Code != 0) {
      value = "error: " + result.Error;
    } else if (result.Cursor != 0) {
      for (const auto& row : zvWireReadRows(aClient, result.Cursor, *result.Dictionary))
        value = zvStringToUtf8(row.at(0).ToString());
      aClient.Send(zvWireCursorClose(result.Cursor));
    }
    if (result.Statement != 0) aClient.Send(zvWireObjectID(zvnmStatementClose, result.Statement));
    return value;
  }

  // A session of its own on the target's database runs aBody, then logs out; a failed log-in counts in aFailed.
  void InSession(std::atomic<int>& aFailed, const std::function<void(TzvWireClient&, uint32_t)>& aBody) {
    TzvWireClient client(Target.Port());
    const uint32_t database = Target.Connect(client);
    if (database == 0) {
      ++aFailed;
      return;
    }
    aBody(client, database);
    client.LogOut();
  }

  TzvTestTempFolder Temp{"zvNetFunctionsWire"};
  TzvSqlLogicWireTarget Target{ZV_SERVER_PROGRAM, Temp.Path(), 20000};
};

} // namespace

TEST_F(TzvServerNetFunctionsWireTest, MyAddAnswersOverTcpFromEightSessions) {
  TzvWireClient& admin = *Target.Client();
  const TzvSqlLogicOutcome created = Target.Run("CREATE NET ASSEMBLY a FROM 'ZvMonoTestFunctions.dll'", false);
  ASSERT_EQ(created.Code, 0) << created.Error;
  EXPECT_EQ(Scalar(admin, Target.Database(), u"SELECT MyAdd(1, 2) FROM one"), "3");
  EXPECT_EQ(Scalar(admin, Target.Database(), u"SELECT ReverseText(t) FROM one"), "\u00e9c\U0001F600ba");

  // 8 sessions call the functions at once; AddCollecting forces a full collection every 32nd call.
  constexpr int cSessions = 8;
  constexpr int cCalls = 60;
  std::atomic<int> wrong{0};
  std::vector<std::string> firstWrong(cSessions);
  std::vector<std::thread> sessions;
  for (int s = 0; s < cSessions; ++s)
    sessions.emplace_back([&, s] {
      InSession(wrong, [&](TzvWireClient& client, uint32_t database) {
        for (int i = 0; i < cCalls; ++i) {
          const bool collecting = i % 2 == 1;
          const std::string sql = std::string("SELECT ") + (collecting ? "AddCollecting(" : "MyAdd(") +
                                  std::to_string(i) + ", " + std::to_string(s * 1000) + ") FROM one";
          const std::string got = Scalar(client, database, zvUtf8ToString(sql));
          if (got != std::to_string(i + s * 1000)) {
            if (wrong++ == 0) firstWrong[s] = sql + " -> " + got;
          }
        }
      });
    });
  for (std::thread& t : sessions)
    t.join();
  EXPECT_EQ(wrong.load(), 0) << [&] {
    std::string all;
    for (const std::string& w : firstWrong)
      all += w.empty() ? "" : w + "; ";
    return all;
  }();

  // A managed exception is the statement's error; the session goes on.
  const std::string thrown = Scalar(admin, Target.Database(), u"SELECT Throws(7) FROM one");
  EXPECT_NE(thrown.find("bad argument 7"), std::string::npos) << thrown;
  EXPECT_EQ(Scalar(admin, Target.Database(), u"SELECT MyAdd(20, 22) FROM one"), "42");

  const TzvSqlLogicOutcome dropped = Target.Run("DROP ASSEMBLY a", false);
  ASSERT_EQ(dropped.Code, 0) << dropped.Error;
  EXPECT_EQ(Scalar(admin, Target.Database(), u"SELECT MyAdd(1, 2) FROM one").rfind("error: ", 0), 0u);
}

// Another assembly is created and dropped again and again (each time a domain made, loaded and unloaded) while
// sessions call the first one's function: every call answers right and the server stays up.
TEST_F(TzvServerNetFunctionsWireTest, AssembliesComeAndGoWhileSessionsCall) {
  std::filesystem::copy_file(ZV_MONO_TEST_ASSEMBLY, Temp.Path() + "/assemblies/Second.dll");
  const TzvSqlLogicOutcome created = Target.Run("CREATE NET ASSEMBLY a FROM 'ZvMonoTestFunctions.dll'", false);
  ASSERT_EQ(created.Code, 0) << created.Error;
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::atomic<int> calls{0};
  std::string firstWrong;
  std::vector<std::thread> sessions;
  for (int s = 0; s < 4; ++s)
    sessions.emplace_back([&, s] {
      InSession(wrong, [&](TzvWireClient& client, uint32_t database) {
        for (int i = 0; !done.load() || i < 20; ++i) {
          const std::string sql = "SELECT MyAdd(" + std::to_string(i) + ", " + std::to_string(s) + ") FROM one";
          const std::string got = Scalar(client, database, zvUtf8ToString(sql));
          ++calls;
          if (got != std::to_string(i + s) && wrong++ == 0) firstWrong = sql + " -> " + got;
        }
      });
    });
  TzvWireClient& admin = *Target.Client();
  for (int round = 0; round < 6; ++round) {
    // The second assembly serves the same names (CREATE accepts it); its domain is made, loaded and let go.
    Scalar(admin, Target.Database(), u"CREATE NET ASSEMBLY b FROM 'Second.dll'");
    Scalar(admin, Target.Database(), u"DROP ASSEMBLY IF EXISTS b");
  }
  done = true;
  for (std::thread& t : sessions)
    t.join();
  EXPECT_EQ(wrong.load(), 0) << firstWrong;
  EXPECT_GE(calls.load(), 80);
  EXPECT_EQ(Scalar(admin, Target.Database(), u"SELECT MyAdd(1, 2) FROM one"), "3");
}
