/*
 * Drives a server manager over a real engine in a temporary folder and checks how it stores and
 * loads settings, starts and stops components and guards the administrator log-in. The fixture
 * swaps the command line and the system database provider before it makes the engine and the
 * manager, and puts both back after freeing them. Tests hang components on the engine, call the
 * manager, then look at the rows in Sys, the files written or the component states. A restart is
 * played by FreeServer followed by NewServer, with Sys and the folder carried over.
 */
#include "zvsrServerManager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "zvTestTempFolder.h"
#include "zvsdFakeSystemSettings.h"
#include "zvchCommandHandler.h"
#include "zvllCommandLine.h"
#include "zvllHomeFolder.h"
#include "zvllSettings.h"
#include "zvllStreams.h"
#include "zvplHomeFolder.h"
#include "zvsrServerEngine.h"
#include "zvsrServerSession.h"
#include "zvtwWinsockTransport.h"

namespace {

// ---- doubles -------------------------------------------------------------------------------------------------------

// A state component that records its settings and may fail to load or to start.
class TzvsmPart : public TzvStateComponent {
public:
  ZV_CLASSINFO(TzvComponentClassInfo)
  using TzvStateComponent::TzvStateComponent;
  // The three switches are read when the call happens, so a test can set them after the part is
  // linked and clear them between two starts.
  bool FailLoad = false;
  bool FailStart = false;
  bool FailSave = false;
  std::vector<std::string>* StartLog = nullptr;
  // Throws before the base class writes, so a failing part adds none of its own values.
  void SaveConfig(TzvBaseComponentConfiguration& aConfig) override {
    if (FailSave) throw Exception(u"cannot describe " + Name());
    TzvStateComponent::SaveConfig(aConfig);
  }
  void LoadConfig(TzvBaseComponentConfiguration& aConfig) override {
    if (FailLoad) throw Exception(u"the section is damaged");
    TzvStateComponent::LoadConfig(aConfig);
  }
  // An exception from here makes the start fail: the part ends in zvsInactive and the text is what
  // the manager reports, for instance "cannot start a" for the part named a.
  void scStarting() override {
    if (FailStart) throw Exception(u"cannot start " + Name());
    if (StartLog != nullptr) StartLog->push_back(zvStringToUtf8(Name()));
  }
};

// A component with a password among its settings.
class TzvsmVault : public TzvComponent {
public:
  ZV_CLASSINFO(TzvComponentClassInfo)
  using TzvComponent::TzvComponent;
  TzvString Secret;
  void GetConfigSettings(TzvBaseSettings& aSettings) override {
    TzvComponent::GetConfigSettings(aSettings);
    // The password type belongs to the declaration of the setting; LoadConfig and SaveConfig below
    // deal in plain text only and do no encoding themselves.
    aSettings.AddSetting(
        new TzvBaseSetting(u"Secret", TzvVariant(TzvString()), TzvSettingType::zvstPasswordString, u"Secret"));
  }
  void LoadConfig(TzvBaseComponentConfiguration& aConfig) override {
    TzvComponent::LoadConfig(aConfig);
    // The present Secret is passed as the default value for the read.
    Secret = zvSettingValueText(aConfig.GetValue(u"Secret", TzvVariant(Secret)));
  }
  void SaveConfig(TzvBaseComponentConfiguration& aConfig) override {
    TzvComponent::SaveConfig(aConfig);
    aConfig.SetValue(u"Secret", TzvVariant(Secret));
  }
};

// A class named like the per-client cursor class: never part of the module list, nor what hangs off it.
class TzvsmCursorLike : public TzvComponent {
public:
  ZV_CLASSINFO(TzvComponentClassInfo)
  using TzvComponent::TzvComponent;
};

// The security monitor as the log-in check uses it: a fixed administrator.
class TzvsmMonitor : public TzvAbstractSecurityMonitor {
public:
  ZV_CLASSINFO(TzvComponentClassInfo)
  using TzvAbstractSecurityMonitor::TzvAbstractSecurityMonitor;
  // Users answers both HasUsers and HasAdmins. Asked counts the calls of IsAdmin, which lets a
  // test prove that the monitor was not consulted.
  bool Users = true;
  int32_t Asked = 0;
  bool IsAdmin(const TzvString& aUserName, const TzvString& aPassword) override {
    // Counted before the comparison, so refused tries count as well.
    ++Asked;
    return aUserName == u"Administrator" && aPassword == u"secret";
  }
  bool IsUser(const TzvString&, const TzvString&) override { return false; }
  bool HasUsers() override { return Users; }
  bool HasAdmins() override { return Users; }
  TzvRef<IzvLoggedInUser31000> LogIn(const TzvString&, const TzvString&) override { return {}; }
};

} // namespace

ZV_DEFINE_CLASSINFO(TzvsmPart, TzvComponentClassInfo, (u"TzvsmPart", &TzvStateComponent::zvClassInfo, nullptr, nullptr));
ZV_DEFINE_CLASSINFO(TzvsmVault, TzvComponentClassInfo, (u"TzvsmVault", &TzvComponent::zvClassInfo, nullptr, nullptr));
// The run-time name is TzvCursor, not the C++ name. The module list test depends on this string:
// an ordinary TzvsmPart linked in the same way is listed.
ZV_DEFINE_CLASSINFO(TzvsmCursorLike, TzvComponentClassInfo,
                    (u"TzvCursor", &TzvComponent::zvClassInfo, nullptr, nullptr));
ZV_DEFINE_CLASSINFO(TzvsmMonitor, TzvComponentClassInfo,
                    (u"TzvsmMonitor", &TzvAbstractSecurityMonitor::zvClassInfo, nullptr, nullptr));

namespace {

// Reads the file byte for byte. A file that cannot be opened gives an empty string, not an error.
std::string zvsmReadFile(const std::string& aPath) {
  std::ifstream f(aPath, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Replaces the whole content. Binary mode and a string with its own length keep zero bytes intact,
// which the streamed-form tests need; the stream closes on return, so the manager can read the
// file at once.
void zvsmWriteFile(const std::string& aPath, const std::string& aBytes) {
  std::ofstream f(aPath, std::ios::binary | std::ios::trunc);
  f << aBytes;
}

// An engine on a temporary data folder, linked to a manager, over a fake system database. The manager's work
// settings name is moved into the temporary folder, so no test touches the real home folder's files.
class TzvServerManagerTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The home folder inside the temporary folder: making a manager asks for it (and creates it).
    fOldParams = zvCmdLineParams();
    zvSetCmdLineParams({u"/CONFIG:" + Temp.FileName(u"home")});
    // Each call makes a new access object, but all work on the same Sys, so rows written by one
    // save are there for the next load.
    fOldProvider = zvSetSystemDatabaseProvider(
        [this]() -> std::unique_ptr<TzvSystemDatabaseAccess> { return std::make_unique<TzvFakeSystemSettingsDatabase>(Sys); });
    NewServer();
  }
  void TearDown() override {
    // The server goes first, while the fake database and the temporary home are still in place;
    // only then are the process-wide settings put back.
    FreeServer();
    zvSetSystemDatabaseProvider(fOldProvider);
    zvSetCmdLineParams(fOldParams);
  }
  // Overwrites Engine and Manager without freeing them, so a second call needs FreeServer before
  // it. The manager is linked to the engine here, and components linked to that engine later
  // become visible to it.
  void NewServer() {
    Engine = new TzvServerEngine(nullptr);
    Engine->SetName(u"ServerEngine");
    Engine->SetMaxRAM(64);
    Engine->SetTempStoreSize(0);
    Engine->SetTempStorePath(Temp.PathString());
    Engine->SetDataFolders(Temp.PathString());
    Manager = new TzvServerManager(nullptr);
    Manager->SetName(u"Server");
    Manager->SetServerEngine(Engine);
    Manager->SetSettingsFileName(WorkName());
  }
  void FreeServer() {
    // Last added goes first: a transport is freed before the command handler it uses, and a
    // component linked to another before that other one.
    for (auto it = Parts.rbegin(); it != Parts.rend(); ++it) (*it)->Free();
    Parts.clear();
    // The null checks let this run again from TearDown, and after a test that has freed the engine
    // itself.
    if (Manager != nullptr) Manager->Free();
    Manager = nullptr;
    if (Engine != nullptr) {
      Engine->SetActive(false);
      Engine->Free();
    }
    Engine = nullptr;
  }
  // The manager treats this one name specially: loading or saving under it works on the settings
  // table, with a file of that name only as an older source. Any other name is a plain settings
  // file.
  TzvString WorkName() const { return Temp.FileName(u"zvServer.zvdbworksettings"); }
  // The link to the engine is what brings the part into the module list. Parts takes over the
  // freeing, so a test must not free the part itself. Without a display name the list sorts it by
  // its name.
  TzvsmPart* AddPart(const TzvString& aName, const TzvString& aDisplay = TzvString()) {
    auto* p = new TzvsmPart(nullptr);
    p->SetName(aName);
    p->SetDisplayName(aDisplay);
    p->LinkComponent(Engine);
    Parts.push_back(p);
    return p;
  }
  // Gives the component names in list order, although the list is sorted by display name. The list
  // belongs to the caller and is freed here; the components in it are not.
  std::vector<std::string> ModuleNames() {
    TzvIterationList* list = Manager->ModuleList();
    std::vector<std::string> names;
    for (int32_t i = 0; i < list->Count(); ++i) names.push_back(zvStringToUtf8(list->Components(i)->Name()));
    list->Free();
    return names;
  }
  // The caller frees the session before the engine goes. The tests that use it activate the engine
  // first.
  TzvServerSession* NewSession() {
    return zvCreateServerObject<TzvServerSession>(Engine, 10000u, TzvString(u"user"), TzvString(u"secret"),
                                                  TzvString(u"here"), 47500);
  }
  // Values are stored under the setting name with "_Value" added: Row(u"Vault", u"Secret") looks
  // for section Vault, name Secret_Value. A missing row gives an empty variant, so a test need not
  // check for it first.
  TzvVariant Row(const TzvString& aSection, const TzvString& aName) {
    auto it = Sys.Rows.find({aSection, aName + u"_Value"});
    return it != Sys.Rows.end() ? it->second : TzvVariant();
  }

  TzvTestTempFolder Temp{"zvsrManager"};
  TzvFakeSystemSettings Sys;
  TzvServerEngine* Engine = nullptr;
  TzvServerManager* Manager = nullptr;
  std::vector<TzvComponent*> Parts;

private:
  TzvSystemDatabaseProvider fOldProvider;
  TzvStringArray fOldParams;
};

// ---- work settings -------------------------------------------------------------------------------------------------

TEST_F(TzvServerManagerTest, WorkSettingsNameIsHomeFolderAndExecutableName) {
  const std::string exe = std::filesystem::path(zvplExecutablePath()).stem().string();
  EXPECT_EQ(TzvBaseServer::WorkSettingsFileName(),
            zvAppHomeDirectory(zvAppHomeSubPath) + zvUtf8ToString(exe) + u".zvdbworksettings");
  // rfind with start position 0 can match only at the front, so this asks whether the name begins
  // with the temporary home folder.
  EXPECT_EQ(TzvBaseServer::WorkSettingsFileName().rfind(Temp.FileName(u"home/"), 0), 0u);
  // No engine is linked here: the name and the limits are the constructor's defaults.
  TzvServerManager fresh(nullptr);
  EXPECT_EQ(fresh.SettingsFileName(), TzvBaseServer::WorkSettingsFileName());
  EXPECT_EQ(fresh.LoginTries(), 3);
  EXPECT_EQ(fresh.MaxUserCount(), -1);
  EXPECT_TRUE(fresh.AutoSaveConfig());
}

// The first save creates the table. HasSettings is asked on both sides of it, as it must be false
// while there is neither a table nor a file.
TEST_F(TzvServerManagerTest, FirstStartWithoutTableOrFileSavesIntoANewTable) {
  Engine->SetServerName(u"first");
  EXPECT_FALSE(Manager->HasSettings(WorkName()));
  Manager->SaveSettings(WorkName(), nullptr);
  EXPECT_TRUE(Manager->HasSettings(WorkName()));
  EXPECT_EQ(Row(u"ServerEngine", u"ServerName").AsOleStr(), u"first");
  EXPECT_FALSE(std::filesystem::exists(zvStringToUtf8(WorkName()))) << "the work name names the table, not a file";
}

// With nothing to read, a load works like a save: the engine keeps the name it has, and that name
// goes into the new table.
TEST_F(TzvServerManagerTest, FirstLoadWithoutTableOrFileSavesIntoANewTable) {
  Engine->SetServerName(u"defaults");
  Manager->LoadSettings(WorkName(), nullptr);
  EXPECT_TRUE(Sys.TableExists);
  EXPECT_EQ(Row(u"ServerEngine", u"ServerName").AsOleStr(), u"defaults");
  EXPECT_FALSE(std::filesystem::exists(zvStringToUtf8(WorkName())));
}

TEST_F(TzvServerManagerTest, IniWorkFileIsReadOnceIntoAFreshTableAndIgnoredLater) {
  // The file an older installation left: INI form, written by an export.
  Engine->SetServerName(u"fromfile");
  TzvServerEngineOptions options = Engine->Options();
  options.Include(TzvServerEngineOption::seoIsSecure);
  Engine->SetOptions(options);
  Manager->SaveSettings(Temp.FileName(u"export.ini"), nullptr);
  // The export had to go under another name, because saving under the work name would have filled
  // the table. The rename then puts the INI text where the manager looks for an older file.
  std::filesystem::rename(Temp.File("export.ini"), zvStringToUtf8(WorkName()));
  // A new server on a system database without the settings table.
  FreeServer();
  // Assigning a new value empties the rows but keeps the object, so the provider set in SetUp
  // still works on it. Without this the load would find the table saved under the old server.
  Sys = TzvFakeSystemSettings();
  NewServer();

  Manager->LoadSettings(WorkName(), nullptr);
  EXPECT_EQ(Manager->ServerName(), u"fromfile");
  EXPECT_EQ(Engine->ServerName(), u"fromfile");
  EXPECT_TRUE(Manager->SecureServer());
  EXPECT_EQ(Row(u"ServerEngine", u"ServerName").AsOleStr(), u"fromfile") << "copied into the new table";

  // A later load reads the table, even though the file says otherwise now.
  Sys.Rows[{u"ServerEngine", u"ServerName_Value"}] = TzvVariant(TzvString(u"fromtable"));
  Manager->LoadSettings(WorkName(), nullptr);
  EXPECT_EQ(Manager->ServerName(), u"fromtable");
}

// A password setting reads back from the settings table as it was saved, restart after restart. (It was read back in
// its stored, encoded form, which the next save encoded again: the stored text grew with every restart, and the
// component ran with the encoded text as its password.)
TEST_F(TzvServerManagerTest, PasswordSettingsReadBackAsSavedAfterEveryRestart) {
  const auto addVault = [this] {
    auto* vault = new TzvsmVault(nullptr);
    // The name is the section in the table, so every restart has to use the same one to find its
    // row again.
    vault->SetName(u"Vault");
    vault->LinkComponent(Engine);
    Parts.push_back(vault);
    return vault;
  };
  addVault()->Secret = u"hunter2";
  Manager->SaveSettings(WorkName(), nullptr);
  const TzvString stored = Row(u"Vault", u"Secret").AsOleStr();
  EXPECT_EQ(stored.find(u"hunter2"), TzvString::npos) << "stored encoded";
  for (int restart = 1; restart <= 3; ++restart) {
    // The vault dies with the server, and the new one starts with an empty Secret. The password
    // can then come only from the table.
    FreeServer();
    NewServer();
    TzvsmVault* vault = addVault();
    Manager->LoadSettings(WorkName(), nullptr);
    EXPECT_EQ(vault->Secret, u"hunter2") << "restart " << restart;
    Manager->SaveSettings(WorkName(), nullptr);
    EXPECT_EQ(Row(u"Vault", u"Secret").AsOleStr(), stored) << "an unchanged password is not written again";
  }
}

TEST_F(TzvServerManagerTest, SecureFlagFollowsTheEngineWhenTheEngineSectionHoldsNoOptions) {
  struct TCase {
    const char* Ini;        // the settings file
    bool EngineSecure;      // the engine's options before the load
    bool Secure;            // SecureServer afterwards, which must agree with the engine
  };
  // The first two files have no engine section, so the options set before the load stay: secure
  // remains secure, not secure remains so. The third holds an explicit empty set, which turns true
  // into false. The fourth shows the stored form of a set, a count and numbered names, and turns
  // false into true.
  const TCase cases[] = {
      {"[TCPIPv4Transport]\nActive_Value=0\n", true, true},
      {"[TCPIPv4Transport]\nActive_Value=0\n", false, false},
      {"[ServerEngine]\nOptionsCount_Value=0\n", true, false},
      {"[ServerEngine]\nOptionsCount_Value=1\nOptions1_Value=seoIsSecure\n", false, true},
  };
  for (const TCase& c : cases) {
    // Built anew for each case, so that no option from the case before is carried over.
    TzvServerEngineOptions options;
    if (c.EngineSecure) options.Include(TzvServerEngineOption::seoIsSecure);
    Engine->SetOptions(options);
    zvsmWriteFile(Temp.File("options.ini"), c.Ini);
    Manager->LoadSettings(Temp.FileName(u"options.ini"), nullptr);
    EXPECT_EQ(Manager->SecureServer(), c.Secure) << c.Ini;
    EXPECT_EQ(Engine->Options().Has(TzvServerEngineOption::seoIsSecure), c.Secure) << c.Ini;
  }
}

TEST_F(TzvServerManagerTest, FirstByteBelowTenIsTheOldStreamedForm) {
  Sys.TableExists = true; // also with the table present
  // Collection form 2 with a truncated block: the stream reader refuses it; the INI reader would have read nothing.
  zvsmWriteFile(zvStringToUtf8(WorkName()), std::string("\x02\x00\x00\x00\x01", 5));
  // Caught by hand, not with EXPECT_THROW, because the error code has to be compared too.
  try {
    Manager->LoadSettings(WorkName(), nullptr);
    FAIL() << "a malformed stream must be refused";
  } catch (const EzvBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), 15498);
  }
}

TEST_F(TzvServerManagerTest, OldStreamedFormRestoresSettingsAndActiveStates) {
  TzvsmPart* part = AddPart(u"part");
  TzvBaseAliasHandler* aliases = Engine->AliasHandler();
  ASSERT_NE(aliases, nullptr);
  ASSERT_EQ(aliases->Add(u"Kept", Temp.FileName(u"kept"), false), 0);
  // Started before the stream is written, so that the saved Active value is true.
  part->SetActive(true);
  {
    TzvIterationList* list = Manager->ModuleList();
    TzvMemoryStream stream;
    {
      // The inner block ends the writer before the stream's memory is read.
      TzvWriter writer(stream);
      list->SaveSettingsToStream(writer);
    }
    list->Free();
    const auto* bytes = static_cast<const char*>(stream.Memory());
    // Makes sure the saved bytes would be taken for the streamed form at all; otherwise the load
    // below would test the INI reader.
    ASSERT_LT(static_cast<unsigned char>(bytes[0]), 10);
    zvsmWriteFile(zvStringToUtf8(WorkName()), std::string(bytes, static_cast<size_t>(stream.Size())));
  }
  // Undoes both things the file remembers. The alias and the started part seen afterwards can only
  // come from the load.
  Manager->DeActivateAll();
  ASSERT_EQ(aliases->Delete(u"Kept"), 0);
  ASSERT_EQ(part->State(), TzvState::zvsInactive);

  Manager->LoadSettings(WorkName(), nullptr);
  TzvString path;
  EXPECT_EQ(aliases->GetPath(u"Kept", path), 0);
  EXPECT_EQ(part->State(), TzvState::zvsStarted) << "the saved Active value is applied";
  EXPECT_TRUE(Sys.TableExists);
  EXPECT_NE(Row(aliases->Name(), u"Aliases").AsOleStr().find(u"Kept="), TzvString::npos)
      << "a fresh table is filled from the old file";
}

TEST_F(TzvServerManagerTest, ComponentFailingToStartWhileLoadingStaysInactiveAndEnabled) {
  TzvsmPart* a = AddPart(u"a");
  TzvsmPart* b = AddPart(u"b");
  a->FailStart = true;
  // A TCP transport that cannot listen (an address no interface has) is handed to the retry timer.
  auto* handler = new TzvServerCommandHandler(nullptr);
  handler->SetName(u"CommandHandler");
  handler->SetServerEngine(Engine);
  Parts.push_back(handler);
  auto* transport = new TzvIPv4Transport(nullptr);
  transport->SetName(u"zvWinsockTransport1");
  transport->SetMode(TzvTransportMode::zvtmListen);
  // Port 0 lets the system choose a free port, so a port already in use cannot be the cause; the
  // failure comes from the address alone.
  transport->SetPort(0);
  TzvStringList addresses;
  addresses.Add(u"192.0.2.1");
  transport->SetListenAddresses(addresses);
  transport->SetCommandHandler(handler);
  Parts.push_back(transport);
  zvsmWriteFile(Temp.File("settings.ini"), "[a]\nActive_Value=1\n[b]\nActive_Value=1\n"
                                             "[zvWinsockTransport1]\nActive_Value=1\n");
  std::vector<TzvStateComponent*> retried;
  // Collects what is handed over for a retry. Part a fails to start too, but the expected list
  // holds the transport alone.
  Manager->OnRetryTransport() = [&](TzvStateComponent* aTransport) { retried.push_back(aTransport); };
  // The expectations below are for an interactive run, so the test stops here if the process runs
  // as a service.
  ASSERT_FALSE(zvRunningAsService());
  EXPECT_NO_THROW(Manager->LoadSettings(Temp.FileName(u"settings.ini"), nullptr));
  EXPECT_EQ(a->State(), TzvState::zvsInactive);
  EXPECT_TRUE(a->Enabled());
  EXPECT_EQ(b->State(), TzvState::zvsStarted) << "the load goes on after a failure";
  EXPECT_EQ(transport->State(), TzvState::zvsInactive);
  EXPECT_TRUE(transport->Enabled());
  EXPECT_EQ(retried, std::vector<TzvStateComponent*>{transport});
  Manager->DeActivateAll();
}

TEST_F(TzvServerManagerTest, FailureTextsOfTheLoad) {
  // A file that cannot be read (an empty one, a folder): the open text.
  const TzvString openText = u"Can't open old work settings file. Please delete it and restart the server.";
  zvsmWriteFile(Temp.File("empty.ini"), "");
  std::filesystem::create_directory(Temp.File("folder.ini"));
  // Neither gives a first byte to choose the format by: the empty file has none, and a folder
  // cannot be read as a file.
  for (const char16_t* name : {u"empty.ini", u"folder.ini"}) {
    try {
      Manager->LoadSettings(Temp.FileName(name), nullptr);
      ADD_FAILURE() << zvStringToUtf8(name);
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), openText) << zvStringToUtf8(name);
    }
  }
  // A section that cannot be loaded: the component's display name and the underlying message.
  TzvsmPart* broken = AddPart(u"Broken", u"Broken Part");
  broken->FailLoad = true;
  zvsmWriteFile(Temp.File("settings.ini"), "[Broken]\nEnabled_Value=1\n");
  try {
    Manager->LoadSettings(Temp.FileName(u"settings.ini"), nullptr);
    ADD_FAILURE() << "the load must stop";
  } catch (const Exception& e) {
    // The text uses the display name "Broken Part", not the name "Broken" that the section
    // carries, and appends the part's own message after two carriage returns.
    EXPECT_EQ(e.Message(), u"Error loading Broken Part settings. Please delete the settings file and restart the "
                           u"server\r\rthe section is damaged");
  }
}

TEST_F(TzvServerManagerTest, ExportDeletesItsTargetFirst) {
  zvsmWriteFile(Temp.File("export.ini"), "[Stale]\nOld_Value=1\n");
  // The folder sub does not exist, so the path has to be reduced to export.ini before it is used;
  // opened as written, it would fail on systems that resolve each step.
  Manager->SaveSettings(Temp.FileName(u"sub/../export.ini"), nullptr);
  const std::string text = zvsmReadFile(Temp.File("export.ini"));
  EXPECT_EQ(text.find("[Stale]"), std::string::npos);
  EXPECT_NE(text.find("[ServerEngine]"), std::string::npos);
  EXPECT_THROW(Manager->SaveSettings(Temp.FileName(u"export.ini"), Engine), Exception)
      << "a single component is saved only into the work settings";

  // A component failing on the way (listed after the engine) still leaves what was gathered before it written.
  AddPart(u"zz")->FailSave = true;
  // The caller still gets the exception, although a partial file has been written.
  EXPECT_THROW(Manager->SaveSettings(Temp.FileName(u"partial.ini"), nullptr), Exception);
  EXPECT_NE(zvsmReadFile(Temp.File("partial.ini")).find("[ServerEngine]"), std::string::npos);
}

// ---- module list and activation ------------------------------------------------------------------------------------

TEST_F(TzvServerManagerTest, ModuleListIsSortedByDisplayNameAndLeavesOutPerClientObjects) {
  // Added out of order and in mixed case on purpose. Compared by character code, GAMMA (G is 71)
  // would come before beta (b is 98); the expected order a, b, g needs a comparison that ignores
  // case.
  AddPart(u"b", u"beta");
  AddPart(u"a", u"Alpha");
  AddPart(u"g", u"GAMMA");
  auto* cursor = new TzvsmCursorLike(nullptr);
  cursor->SetName(u"cursor");
  cursor->LinkComponent(Engine);
  Parts.push_back(cursor);
  auto* behind = new TzvsmPart(nullptr);
  behind->SetName(u"behindCursor");
  // Linked to the cursor and not to the engine, so the list could reach this part only through the
  // component it leaves out.
  behind->LinkComponent(cursor);
  Parts.push_back(behind);
  // Display names (else names): the engine's alias handler, Alpha, beta, GAMMA, Server, ServerEngine.
  EXPECT_EQ(ModuleNames(),
            (std::vector<std::string>{"ServerEngine_AliasHandler", "a", "b", "g", "Server", "ServerEngine"}));
}

TEST_F(TzvServerManagerTest, BulkOperationsReportOnlyTheFirstFailure) {
  std::vector<std::string> reported;
  Manager->OnError() = [&](TzvObject* aSender, const TzvString& aError) {
    // The cast relies on the manager passing the failing component as the sender, not itself.
    reported.push_back(zvStringToUtf8(static_cast<TzvComponent*>(aSender)->Name()) + ": " + zvStringToUtf8(aError));
  };
  TzvsmPart* a = AddPart(u"a");
  TzvsmPart* b = AddPart(u"b");
  TzvsmPart* c = AddPart(u"c");
  a->FailStart = true;
  b->FailStart = true;
  c->SetEnabled(false);
  Manager->ActivateAll();
  // Both a and b fail, but only a, the first in list order, is reported. The failure does not end
  // the run, since the engine, listed later, is started.
  ASSERT_EQ(reported, std::vector<std::string>{"a: cannot start a"});
  for (TzvsmPart* p : {a, b}) {
    EXPECT_EQ(p->State(), TzvState::zvsInactive);
    EXPECT_TRUE(p->Enabled());
  }
  EXPECT_EQ(c->State(), TzvState::zvsInactive) << "disabled components are left alone";
  EXPECT_EQ(Engine->State(), TzvState::zvsStarted);

  // Stop and start again: what was active comes back, the rest stays down.
  b->FailStart = false;
  Manager->StopStartedModules();
  EXPECT_EQ(Engine->State(), TzvState::zvsInactive);
  EXPECT_TRUE(Engine->SavedActive());
  EXPECT_FALSE(b->SavedActive());
  Manager->StartStoppedModules();
  EXPECT_EQ(Engine->State(), TzvState::zvsStarted);
  EXPECT_EQ(b->State(), TzvState::zvsInactive);
  Manager->DeActivateAll();
  EXPECT_EQ(Engine->State(), TzvState::zvsInactive);
}

TEST_F(TzvServerManagerTest, TransportsGetTheStoredServerNameAndStartTheirDependenciesFirst) {
  auto* handler = new TzvServerCommandHandler(nullptr);
  handler->SetName(u"CommandHandler");
  handler->SetServerEngine(Engine);
  Parts.push_back(handler);
  auto* transport = new TzvIPv4Transport(nullptr);
  transport->SetName(u"zvWinsockTransport1");
  transport->SetMode(TzvTransportMode::zvtmListen);
  // The system picks a free port, so the test cannot collide with another program; ListeningPorts
  // gives the real number later.
  transport->SetPort(0);
  TzvStringList addresses;
  addresses.Add(u"127.0.0.1");
  transport->SetListenAddresses(addresses);
  transport->SetCommandHandler(handler);
  Parts.push_back(transport);

  // Saved with the transport active and a server name; the engine and the handler are stored inactive, so only the
  // transport's start brings them up.
  Engine->SetServerName(u"stored");
  transport->SetActive(true);
  Manager->SaveSettings(Temp.FileName(u"settings.ini"), nullptr);
  Manager->DeActivateAll();
  ASSERT_EQ(Engine->State(), TzvState::zvsInactive);
  {
    auto* ini = new TzvINIServerConfiguration(Temp.FileName(u"settings.ini"));
    for (const char16_t* section : {u"ServerEngine", u"CommandHandler"}) {
      // Each section's configuration is a separate object to be freed here. Its changes reach the
      // file only with the Save after the loop.
      TzvBaseComponentConfiguration* config = ini->GetComponentConfiguration(section);
      config->SetValue(u"Active", TzvVariant(false));
      config->Free();
    }
    ini->Save();
    ini->Free();
  }
  // Differs from the saved name, so "stored" on the transport afterwards proves that the name from
  // the file was passed on.
  Engine->SetServerName(u"other");
  std::vector<std::string> started;
  for (TzvStateComponent* c : std::initializer_list<TzvStateComponent*>{Engine, handler, transport})
    c->OnStateChanged() = [&started](TzvComponent* aSender) {
      // Only starts are recorded, so the stop at the end of the test adds nothing to the list.
      if (static_cast<TzvStateComponent*>(aSender)->State() == TzvState::zvsStarted)
        started.push_back(zvStringToUtf8(aSender->Name()));
    };
  std::vector<TzvStateComponent*> notRetried;
  Manager->OnRetryTransport() = [&](TzvStateComponent* aTransport) { notRetried.push_back(aTransport); };
  Manager->LoadSettings(Temp.FileName(u"settings.ini"), nullptr);
  // The transport needs the handler and the handler needs the engine, so they come up in the
  // opposite order. Both are stored inactive, which rules out that the load started them for their
  // own sake.
  EXPECT_EQ(started, (std::vector<std::string>{"ServerEngine", "CommandHandler", "zvWinsockTransport1"}));
  EXPECT_EQ(transport->ServerName(), u"stored");
  EXPECT_EQ(transport->State(), TzvState::zvsStarted);
  EXPECT_EQ(handler->State(), TzvState::zvsStarted);
  EXPECT_EQ(Engine->State(), TzvState::zvsStarted);
  EXPECT_TRUE(Manager->IsServerActive());
  EXPECT_TRUE(notRetried.empty());
  const std::vector<uint16_t> ports = transport->ListeningPorts();
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_NE(ports[0], 0);

  Manager->DeActivateAll();
  EXPECT_FALSE(Manager->IsServerActive());
  EXPECT_EQ(transport->State(), TzvState::zvsInactive);
  EXPECT_EQ(Engine->State(), TzvState::zvsInactive);
}

TEST_F(TzvServerManagerTest, AliasAddedThroughASessionIsSavedAtOnce) {
  Sys.TableExists = true;
  Engine->SetActive(true);
  std::filesystem::create_directory(Temp.File("data1"));
  TzvServerSession* session = NewSession();
  EXPECT_EQ(session->AliasAdd(u"Data1", Temp.FileName(u"data1"), false), 0);
  TzvBaseAliasHandler* aliases = Engine->AliasHandler();
  ASSERT_NE(aliases, nullptr);
  // A component without a name is stored under its class name, so the test looks for the section
  // in the same way.
  const TzvString section = aliases->Name().empty() ? TzvString(aliases->ClassName()) : aliases->Name();
  EXPECT_NE(Row(section, u"Aliases").AsOleStr().find(u"Data1="), TzvString::npos);

  // Without automatic saving the alias is still added, as the result 0 shows, but the row keeps
  // its old text. Both aliases may point to the same folder because their names differ.
  Manager->SetAutoSaveConfig(false);
  EXPECT_EQ(session->AliasAdd(u"Data2", Temp.FileName(u"data1"), false), 0);
  EXPECT_EQ(Row(section, u"Aliases").AsOleStr().find(u"Data2="), TzvString::npos);
  session->Free();
}

TEST_F(TzvServerManagerTest, FreedEngineIsUnlinkedAndEverythingIsSkippedWithoutIt) {
  Engine->Free();
  // The manager drops its own link when the engine is freed, but the fixture's pointer has to be
  // cleared by hand, or TearDown would free the engine twice.
  Engine = nullptr;
  EXPECT_EQ(Manager->ServerEngine(), nullptr);
  EXPECT_TRUE(ModuleNames().empty());
  EXPECT_NO_THROW(Manager->ActivateAll());
  EXPECT_NO_THROW(Manager->SaveSettings(WorkName(), nullptr));
  EXPECT_FALSE(Sys.TableExists) << "nothing is saved without an engine";
  EXPECT_FALSE(Manager->IsServerActive());
  EXPECT_FALSE(Manager->SecureServer());
}

TEST_F(TzvServerManagerTest, ManagerIsMadeByItsRegisteredClassName) {
  // The program's start call registered the class already: register it afresh here and restore it afterwards.
  const bool wasRegistered = TzvRegisterableComponent::FindRegisteredClass(u"TzvServerManager") != nullptr;
  if (wasRegistered) TzvServerManager::UnregisterClasses();
  TzvServerManager::RegisterClasses();
  TzvClassRef cls = TzvRegisterableComponent::FindRegisteredClass(u"TzvServerManager");
  ASSERT_NE(cls, nullptr);
  // Made through the class reference alone, as code that knows only the name would do it. The
  // instance has no owner, so the test frees it.
  TzvObject* object = cls->CreateInstance(nullptr);
  EXPECT_NE(dynamic_cast<TzvServerManager*>(object), nullptr);
  object->Free();
  TzvServerManager::UnregisterClasses();
  EXPECT_EQ(TzvRegisterableComponent::FindRegisteredClass(u"TzvServerManager"), nullptr);
  if (wasRegistered) TzvServerManager::RegisterClasses();
}

// ---- administrator log-in ------------------------------------------------------------------------------------------

TEST_F(TzvServerManagerTest, WithoutMonitorOrSecurityTheUserCountDecides) {
  Engine->SetActive(true);
  EXPECT_TRUE(Manager->Authenticate(3, false)) << "MaxUserCount -1 passes";
  // The limit is compared with the sessions already open: none against 0 still passes, one against
  // 0 is refused. Setting -1 lifts the limit again, even with the session open.
  Manager->SetMaxUserCount(0);
  EXPECT_TRUE(Manager->Authenticate(3, false)) << "no session open yet";
  TzvServerSession* session = NewSession();
  EXPECT_FALSE(Manager->Authenticate(3, false)) << "one session open";
  Manager->SetMaxUserCount(-1);
  EXPECT_TRUE(Manager->Authenticate(3, false));
  session->Free();
}

TEST_F(TzvServerManagerTest, MonitorAsksUpToLoginTriesAndClearsCredentialsAfterEachFailure) {
  auto* monitor = new TzvsmMonitor(nullptr);
  // The link to the engine is enough; the manager finds the monitor through it and is never given
  // it directly.
  monitor->SetServerEngine(Engine);
  Parts.push_back(monitor);
  ASSERT_EQ(Manager->SecurityMonitor(), monitor);

  struct TCase {
    std::vector<std::pair<TzvString, TzvString>> Answers;
    bool Expected;
    int32_t Errors;
  };
  // With three tries allowed, three wrong answers fail after three errors. Wrong then right passes
  // after two prompts and one error. A right first answer passes with no error.
  const std::vector<TCase> cases{
      {{{u"Administrator", u"wrong"}, {u"x", u"y"}, {u"Administrator", u"wrong"}}, false, 3},
      {{{u"Administrator", u"wrong"}, {u"Administrator", u"secret"}}, true, 1},
      {{{u"Administrator", u"secret"}}, true, 0},
  };
  for (const TCase& c : cases) {
    size_t asked = 0;
    int32_t errors = 0;
    std::vector<std::pair<TzvString, TzvString>> seen;
    // The handlers use this round's local variables, so they are set anew in each round. The calls
    // after the loop pass without a prompt.
    Manager->OnShowLogin() = [&](TzvObject*, TzvString& aUser, TzvString& aPassword) {
      // Recorded before the answer is filled in, to catch what the manager hands over. Text left
      // from a failed try would show up here.
      seen.emplace_back(aUser, aPassword);
      aUser = c.Answers[asked].first;
      aPassword = c.Answers[asked].second;
      ++asked;
    };
    Manager->OnLoginError() = [&](TzvObject*) {
      ++errors;
      EXPECT_TRUE(Manager->Username().empty());
    };
    // A successful round leaves its user name and password in the manager, so they are cleared
    // before the next one starts.
    Manager->ClearCredentials();
    EXPECT_EQ(Manager->Authenticate(3, true), c.Expected);
    EXPECT_EQ(asked, c.Answers.size());
    EXPECT_EQ(errors, c.Errors);
    for (const auto& s : seen) EXPECT_TRUE(s.first.empty() && s.second.empty()) << "credentials cleared between tries";
  }
  // Not forced and the engine not secure: the monitor is not asked.
  monitor->Asked = 0;
  EXPECT_TRUE(Manager->Authenticate(3, false));
  EXPECT_EQ(monitor->Asked, 0);
  // A monitor without users does not guard the log-in.
  monitor->Users = false;
  EXPECT_TRUE(Manager->Authenticate(3, true));
  EXPECT_EQ(monitor->Asked, 0);
}

TEST_F(TzvServerManagerTest, PasswordReadsBackEmptyAndIsNeverSaved) {
  // The password can be set but not read: the property gives empty text, while Username, set in
  // the same way, reads back as it was.
  Manager->SetPropertyValue(u"Password", TzvVariant(TzvString(u"topsecret")));
  Manager->SetPropertyValue(u"Username", TzvVariant(TzvString(u"Administrator")));
  EXPECT_EQ(Manager->GetPropertyValue(u"Password").AsOleStr(), u"");
  EXPECT_EQ(Manager->GetPropertyValue(u"Username").AsOleStr(), u"Administrator");
  Manager->SaveSettings(Temp.FileName(u"export.ini"), nullptr);
  // Searches the whole export and not one key, so the password would be noticed under any name or
  // section.
  EXPECT_EQ(zvsmReadFile(Temp.File("export.ini")).find("topsecret"), std::string::npos);
  Manager->ClearCredentials();
  EXPECT_TRUE(Manager->Username().empty());
}

} // namespace
