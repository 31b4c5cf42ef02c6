// End to end in one process: the headless form builds the server on a temporary home folder from an INI work settings
// file (TCP/IPv4 on 127.0.0.1 and a free port), a client logs in over the wire as the administrator with the first
// password, opens a database by path and logs out; the form made again finds its port, Active values and users in
// the system database.
#include "zvsrServerUI.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "zvTestTempFolder.h"
#include "zvllCommandLine.h"
#include "zvllException.h"
#include "zvllHomeFolder.h"
#include "zvpvPlatformImplementation.h"
#include "zvsdAuditDescriptor.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdIndexDescriptor.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsdKeyDescriptor.h"
#include "zvsdTableDescriptor.h"
#include "zvServiceApp.h"
#include "zvsrAuditMonitor.h"
#include "zvsrSecurityMonitorLogIn.h"
#include "zvsrSecurityMonitorUser.h"
#include "zvsrServerDataDict.h"
#include "zvsrServerEngine.h"
#include "zvstMessages.h"
#include "zvtwWireCursorRequests.h"
#include "zvtwWireDatabaseRequests.h"
#include "zvsrServerProcessSupport.h"
#include "zvsrSystemStorage.h"
#include "zvtwWinsockTransport.h"
#include "zvsrWinEventLog.h"
#include "zvtwWireClient.h"

namespace {

std::string zvfeFirstLine(const std::string& aPath) {
  std::ifstream in(aPath);
  std::string line;
  std::getline(in, line);
  return line;
}

TzvBaseID zvfeOpenedDatabase(const TzvWireReply& aReply) {
  TzvWireTypedReader reader(aReply.Data);
  reader.R().ReadBoolean();
  reader.R().ReadInteger();
  return static_cast<TzvBaseID>(reader.R().ReadInteger());
}

class TzvServerFormEndToEndTest : public ::testing::Test {
protected:
  void SetUp() override {
    fOldParams = zvCmdLineParams();
    fOldCwd = std::filesystem::current_path();
    zvSetCmdLineParams({u"/CONFIG:" + Temp.FileName(u"home")});
    Home = zvStringToUtf8(zvAppHomeDirectory(zvAppHomeSubPath));
    std::filesystem::create_directories(Home);
    zvpvPlatformAddRef();
  }
  void TearDown() override {
    Form.reset();
    dmServerFree();
    zvpvPlatformRelease();
    zvSetCmdLineParams(fOldParams);
    std::filesystem::current_path(fOldCwd);
  }
  void WriteWorkFile(bool aActive, uint16_t aPort) {
    std::ofstream(zvStringToUtf8(TzvBaseServer::WorkSettingsFileName()))
        << "[TCPIPv4Transport]\nActive_Value=" << (aActive ? 1 : 0)
        << "\nListenAddresses_Value=127.0.0.1\nPort_Value=" << aPort << "\n";
  }
  TzvWinsockTransport* Transport() { return dynamic_cast<TzvWinsockTransport*>(dmServer()->Part(u"TCPIPv4Transport")); }
  TzvStateComponent* Users() { return dynamic_cast<TzvStateComponent*>(dmServer()->Part(u"SecurityMonitor")); }
  // The end of the process: the form, then the module.
  void EndServer() {
    Form.reset();
    dmServerFree();
  }
  // A wrong password is refused; the right one logs in, opens a database by path, closes it and logs out.
  void Serve(uint16_t aPort, const std::string& aPassword, const std::string& aDatabasePath) {
    {
      TzvWireClient wrong(aPort);
      EXPECT_EQ(10036, wrong.LogIn(u"Administrator", zvUtf8ToString(aPassword + "x"))) << "the password is checked";
    }
    TzvWireClient client(aPort);
    ASSERT_EQ(0, client.LogIn(u"Administrator", zvUtf8ToString(aPassword)));
    const TzvWireReply r = client.Send(zvWireDatabaseOpen2(u"Path", zvUtf8ToString(aDatabasePath)));
    ASSERT_EQ(1, r.Calls);
    ASSERT_EQ(0u, r.Code);
    const TzvBaseID database = zvfeOpenedDatabase(r);
    EXPECT_NE(0u, database);
    EXPECT_EQ(0u, client.Send(zvWireDatabaseClose(database)).Code);
    client.LogOut();
  }

  TzvTestTempFolder Temp;
  std::string Home;
  std::unique_ptr<TzvuiServerForm> Form;

private:
  TzvStringArray fOldParams;
  std::filesystem::path fOldCwd;
};

TEST_F(TzvServerFormEndToEndTest, FirstPasswordLogInDatabaseByPathAndTheSameServerAfterARestart) {
  const uint16_t port = zvsptFreePort();
  ASSERT_NE(port, 0);
  WriteWorkFile(true, port);
  const std::string database = Home + "Data/first";

  Form = std::make_unique<TzvuiServerForm>();
  EXPECT_EQ(zvSystemDatabaseFolder(), zvUtf8ToString(Home) + u"$SYSTEM");
  ASSERT_NE(Transport(), nullptr);
  ASSERT_TRUE(Transport()->Active());
  EXPECT_EQ(Transport()->Port(), port);
  ASSERT_NE(Users(), nullptr) << "the data module made the security monitor";
  EXPECT_TRUE(Users()->Active());
  EXPECT_TRUE(dmServer()->Server()->SecureServer());
  const std::string passwordFile = Home + "$SYSTEM/initial-admin-password";
  struct stat st;
  ASSERT_EQ(0, ::stat(passwordFile.c_str(), &st));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string password = zvfeFirstLine(passwordFile);
  ASSERT_FALSE(password.empty());
  std::filesystem::create_directories(database);
  Serve(port, password, database);

  EndServer();
  EXPECT_EQ(zvSystemServerEngine(), nullptr) << "the form let the system database go";
  // The work file now says otherwise; the settings table, filled from it at the first load, decides.
  WriteWorkFile(false, 1);

  Form = std::make_unique<TzvuiServerForm>();
  ASSERT_NE(Transport(), nullptr);
  EXPECT_TRUE(Transport()->Active());
  EXPECT_EQ(Transport()->Port(), port);
  EXPECT_TRUE(dmServer()->ServerEngine()->Active());
  ASSERT_NE(Users(), nullptr);
  EXPECT_TRUE(Users()->Active());
  EXPECT_EQ(zvfeFirstLine(passwordFile), password) << "the same administrator, no new password";
  Serve(port, password, database);
}

TEST_F(TzvServerFormEndToEndTest, FailedLoadLetsTheSystemDatabaseGoAndTheNextStartOpensItAgain) {
  const bool monitorRegistered = TzvRegisterableComponent::FindRegisteredClass(u"TzvSecurityMonitor") != nullptr;
  // An old streamed work settings file that is cut short: the load refuses it and the start fails.
  {
    std::ofstream out(zvStringToUtf8(TzvBaseServer::WorkSettingsFileName()), std::ios::binary);
    out.write("\x02\x00\x00\x00\x01", 5);
  }
  EXPECT_THROW(Form = std::make_unique<TzvuiServerForm>(), EzvBaseException);
  EXPECT_EQ(Form, nullptr);
  ASSERT_TRUE(dmServerExists());
  EXPECT_EQ(dmServer()->Server(), nullptr) << "the manager was freed";
  EXPECT_EQ(zvSystemServerEngine(), nullptr) << "the system database was let go";
  EXPECT_EQ(zvSystemDatabaseFolder(), u"");
  EXPECT_EQ(TzvRegisterableComponent::FindRegisteredClass(u"TzvSecurityMonitor") != nullptr, monitorRegistered);
  dmServerFree();

  // The next start on the same home opens the system database again and makes the monitor.
  std::filesystem::remove(zvStringToUtf8(TzvBaseServer::WorkSettingsFileName()));
  Form = std::make_unique<TzvuiServerForm>();
  EXPECT_NE(zvSystemServerEngine(), nullptr);
  EXPECT_EQ(zvSystemDatabaseFolder(), zvUtf8ToString(Home) + u"$SYSTEM");
  EXPECT_NE(Users(), nullptr);
}

// A listen address that cannot be bound: the start goes on, and the report says so once, with the OS reason, on
// standard error and in the OS log, and answers the text the service puts into its status. The retries that follow
// while the port stays taken add nothing to either. The stop keeps the transport's stored wish to listen, so the
// second start (from the settings table) tries the port again.
TEST_F(TzvServerFormEndToEndTest, AListenAddressThatCannotBeBoundIsReportedOnceWithTheReason) {
  TzvsptPortBlocker blocker;
  ASSERT_NE(blocker.Port, 0);
  WriteWorkFile(true, blocker.Port);
  uint64_t now = 1000;
  const TzvpvClock oldClock = zvpvSetMainLoopClock([&now] { return now; });
  std::vector<TzvString> logged;
  const TzvWinEventLogTarget oldTarget = zvSetWinEventLogTarget([&logged](const TzvWinEventLogEntry& aEntry) {
    for (const TzvString& line : aEntry.Strings)
      if (line.find(u"listen") != TzvString::npos) logged.push_back(line);
  });
  const std::string failure = "Could not listen on TCP/IPv4 127.0.0.1 port " + std::to_string(blocker.Port) + ": ";
  for (const bool service : {false, true}) {
    SCOPED_TRACE(service ? "service" : "interactive");
    logged.clear();
    Form = std::make_unique<TzvuiServerForm>();
    ASSERT_NE(Transport(), nullptr);
    EXPECT_FALSE(Transport()->Active());
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const std::string status = zvStringToUtf8(zvServerStartupReport(service));
    for (int tick = 0; tick < 3; ++tick) {
      now += 10000;
      zvpvProcessMessages();
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(status.rfind(failure, 0), 0u) << status;
    EXPECT_NE(status.find(std::strerror(EADDRINUSE)), std::string::npos) << "the OS reason: " << status;
    const size_t at = err.find(failure);
    ASSERT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.find(failure, at + 1), std::string::npos) << "said once: " << err;
    EXPECT_EQ(err.find("trying again every 10 s") != std::string::npos, !service) << err;
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(zvStringToUtf8(logged[0]).rfind(status, 0), 0u) << zvStringToUtf8(logged[0]);
    EXPECT_EQ(out.find("Listening on"), std::string::npos) << out;
    EXPECT_FALSE(Transport()->Active()) << "the port is still taken";
    EndServer();
  }
  zvSetWinEventLogTarget(oldTarget);
  zvpvSetMainLoopClock(oldClock);
}

} // namespace

// Auditing over TCP on the in-process server: the administrator builds an audited table over the wire and adds Ann
// through the monitor's administrator interface; Ann logs in with the wire test client and inserts a record; the
// "Audit Log" row the administrator reads back names Ann.
TEST_F(TzvServerFormEndToEndTest, AnInsertOverTheWireIsAuditedUnderTheLoggedInUsersName) {
  const uint16_t port = zvsptFreePort();
  ASSERT_NE(port, 0);
  WriteWorkFile(true, port);
  const std::string databasePath = Home + "Data/audited";
  std::filesystem::create_directories(databasePath);
  Form = std::make_unique<TzvuiServerForm>();
  ASSERT_NE(dmServer()->AuditMonitor(), nullptr);
  ASSERT_TRUE(dmServer()->AuditMonitor()->Active()) << "activated as the engine started";
  const std::string password = zvfeFirstLine(Home + "$SYSTEM/initial-admin-password");
  ASSERT_FALSE(password.empty());

  // The client's dictionary: ID, Name, auditing on (the check for a build adds the "Audit Log" it reads back).
  TzvServerDataDict dict;
  dict.FieldsDescriptor()->AddField(u"ID", u"", TzvFieldType::zvtInt32, 0, 0, false);
  dict.FieldsDescriptor()->AddField(u"Name", u"", TzvFieldType::zvtWideString, 20, 0, false);
  static_cast<TzvCompKeyDescriptor*>(dict.IndicesDescriptor()->AddIndex(u"ByID", 0, false)->KeyDescriptor())
      ->Add(u"ID");
  static_cast<TzvAuditDescriptor*>(
      dict.CustomDescsDescriptor()->AddCustom(zvcAuditDescriptorName, &TzvAuditDescriptor::zvClassInfo))
      ->SetUseAudit(true);

  // By an alias: a user who is no administrator has rights only on tables of an alias.
  auto openDatabase = [&](TzvWireClient& aClient) -> TzvBaseID {
    const TzvWireReply r = aClient.Send(zvWireDatabaseOpen2(u"Name", u"Shop"));
    EXPECT_EQ(0u, r.Code);
    return r.Code == 0 ? zvfeOpenedDatabase(r) : 0;
  };
  auto openCursor = [&](TzvWireClient& aClient, TzvBaseID aDatabase, const TzvString& aTable) -> TzvBaseID {
    const TzvWireReply r = aClient.Send(zvWireCursorOpen4(aDatabase, aTable, u"", -1, 0));
    EXPECT_EQ(0u, r.Code) << zvStringToUtf8(aTable);
    if (r.Code != 0 || r.Data.size() < 4) return 0;
    TzvWireTypedReader reader(r.Data);
    return static_cast<TzvBaseID>(reader.R().ReadInteger());
  };

  TzvWireClient admin(port);
  ASSERT_EQ(0, admin.LogIn(u"Administrator", zvUtf8ToString(password)));
  ASSERT_EQ(0u, admin.Send(zvWireSessionAliasAdd3(u"Shop", zvUtf8ToString(databasePath), true)).Code);
  const TzvBaseID adminDb = openDatabase(admin);
  ASSERT_NE(0u, adminDb);
  ASSERT_EQ(0u, admin.Send(zvWireDatabaseTableBuild(adminDb, u"Orders", dict)).Code);
  dict.CheckValid(true);
  TzvNestedTableDescriptor* logTable = dict.TablesDescriptor()->GetTableDescriptorFromName(u"Audit Log");
  ASSERT_NE(logTable, nullptr);

  auto* users = dynamic_cast<TzvSecurityMonitor*>(Users());
  ASSERT_NE(users, nullptr);
  TzvRef<IzvLoggedInAdministrator31000> administrator =
      zvQueryInterface<IzvLoggedInAdministrator31000>(users->LogIn(u"Administrator", zvUtf8ToString(password)));
  ASSERT_TRUE(administrator);
  administrator->AddUser(u"Ann", u"ann-pass", false, true, true);

  {
    TzvWireClient ann(port);
    ASSERT_EQ(0, ann.LogIn(u"Ann", u"ann-pass"));
    const TzvBaseID db = openDatabase(ann);
    ASSERT_NE(0u, db);
    const TzvBaseID orders = openCursor(ann, db, u"Orders");
    ASSERT_NE(0u, orders);
    TzvFieldsDescriptor* f = dict.FieldsDescriptor();
    std::vector<uint8_t> record(static_cast<size_t>(f->RecordLength()) + 8, 0);
    f->InitRecord(record.data());
    const int32_t id = 7;
    f->SetRecordField(0, record.data(), &id);
    char16_t name[21] = u"Pear";
    f->SetRecordField(1, record.data(), name);
    record.resize(static_cast<size_t>(f->RecordLength()));
    ASSERT_EQ(0u, ann.Send(zvWireCursorRecordInsert(zvnmCursorRecordInsert, orders, record)).Code);
    ann.LogOut();
  }

  const TzvBaseID log = openCursor(admin, adminDb, u"Orders:Audit Log");
  ASSERT_NE(0u, log);
  TzvFieldsDescriptor* lf = logTable->FieldsDescriptor();
  const auto logLength = static_cast<uint16_t>(lf->RecordLength());
  ASSERT_EQ(0u, admin.Send(zvWireCursorOnly(zvnmCursorSetToBegin, log)).Code);
  const TzvWireReply row = admin.Send(zvWireCursorRecordGet(zvnmCursorRecordGetNext, log, 0, logLength));
  ASSERT_EQ(0u, row.Code);
  ASSERT_GE(row.Data.size(), size_t(logLength));
  bool isNull = true;
  int32_t loggedId = 0;
  lf->GetRecordField(0, row.Data.data(), isNull, &loggedId);
  EXPECT_EQ(loggedId, 7);
  char16_t user[101] = {};
  lf->GetRecordField(lf->GetFieldFromName(TzvString(zvcAuditUserID)), row.Data.data(), isNull, user);
  EXPECT_EQ(TzvString(user), u"Ann");
  char16_t type[2] = {};
  lf->GetRecordField(lf->GetFieldFromName(TzvString(zvcAuditUpdateType)), row.Data.data(), isNull, type);
  EXPECT_EQ(type[0], u'I');
  EXPECT_EQ(admin.Send(zvWireCursorRecordGet(zvnmCursorRecordGetNext, log, 0, logLength)).Code, 8706u)
      << "one row";
  admin.LogOut();
}

