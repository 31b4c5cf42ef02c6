/*
 * Runs the server form through whole process lives: set a command line, create the form, look at
 * the modules, then free the form and the module and start again. The fixture redirects
 * process-wide state, namely the command line, the settings database provider and the system
 * database switch, and puts it back afterwards. Settings land in a fake table owned by the
 * fixture, so they survive a restart within one test. Params has to run before each form, because
 * it also prepares the engine and the transports.
 */
#include "zvsrServerUI.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "zvTestTempFolder.h"
#include "zvsdFakeSystemSettings.h"
#include "zvllCommandLine.h"
#include "zvllHomeFolder.h"
#include "zvplHomeFolder.h"
#include "zvpvPlatformImplementation.h"
#include "zvsrServerEngine.h"
#include "zvtmSharedMemoryTransport.h"
#include "zvtnNamedPipeTransport.h"
#include "zvtwWinsockTransport.h"

namespace {

// A file that cannot be opened reads as an empty string, so callers see a missing file as missing
// text.
std::string zvuitRead(const std::string& aPath) {
  std::ifstream f(aPath, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The form on a temporary home folder over a fake settings table; the command line is the test's.
class TzvServerFormTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Registered classes outlive a single test, so the registration happens only when the class is
    // not found yet.
    if (TzvRegisterableComponent::FindRegisteredClass(u"TzvServerManager") == nullptr)
      TzvServerManager::RegisterClasses();
    fOldParams = zvCmdLineParams();
    fOldCwd = std::filesystem::current_path();
    // The provider captures this fixture, so TearDown must put the old one back before the fixture
    // is gone.
    fOldProvider = zvSetSystemDatabaseProvider(
        [this]() -> std::unique_ptr<TzvSystemDatabaseAccess> { return std::make_unique<TzvFakeSystemSettingsDatabase>(Sys); });
    // The settings stay in the fake store: the form leaves the system database alone.
    fOldUseSystemDatabase = TzvuiServerForm::UseSystemDatabase();
    TzvuiServerForm::UseSystemDatabase() = false;
    zvpvPlatformAddRef();
  }
  void TearDown() override {
    // The form goes first because its shutdown still works on the module; the platform reference
    // is given back after both, and the saved globals return last.
    Form.reset();
    dmServerFree();
    zvpvPlatformRelease();
    std::error_code ec;
    // The init file lies beside the executable and not in Temp, so a leftover would be loaded by a
    // later first start. The error_code form keeps an absent file from throwing.
    std::filesystem::remove(zvStringToUtf8(TzvuiServerForm::InitFileName()), ec);
    TzvuiServerForm::UseSystemDatabase() = fOldUseSystemDatabase;
    zvSetSystemDatabaseProvider(fOldProvider);
    zvSetCmdLineParams(fOldParams);
    std::filesystem::current_path(fOldCwd);
  }
  // Sets the command line (the home folder always in the temporary folder) and prepares the module's engine.
  void Params(const std::vector<TzvString>& aExtra) {
    TzvStringArray p{u"/CONFIG:" + Temp.FileName(u"home")};
    for (const TzvString& e : aExtra) p.push_back(e);
    zvSetCmdLineParams(p);
    TzvServerEngine* e = dmServer()->ServerEngine();
    e->SetMaxRAM(64);
    e->SetTempStoreSize(0);
    e->SetTempStorePath(Temp.PathString());
    e->SetDataFolders(Temp.PathString());
    // The TCP transport must exist and is used without a check, whereas the pipe and shared memory
    // transports below may be absent.
    auto* transport = dynamic_cast<TzvWinsockTransport*>(dmServer()->Part(u"TCPIPv4Transport"));
    TzvStringList addresses;
    addresses.Add(u"127.0.0.1");
    transport->SetListenAddresses(addresses);
    // Port 0 asks the system for a free port, so the tests do not collide with a running server.
    transport->SetPort(0);
    // The local sockets in the temporary folder, never in the default ones.
    if (auto* pipes = dynamic_cast<TzvNamedPipeTransport*>(dmServer()->Part(u"NamedPipeTransport")))
      pipes->SetSocketFolder(zvStringToUtf8(Temp.FileName(u"sock")));
    if (auto* shared = dynamic_cast<TzvSharedMemoryTransport*>(dmServer()->Part(u"SharedMemoryTransport")))
      shared->SetSocketFolder(zvStringToUtf8(Temp.FileName(u"shm")));
  }
  // Looks the part up on every call, because a restart replaces the module and leaves older
  // pointers dangling.
  TzvStateComponent* Transport() { return dynamic_cast<TzvStateComponent*>(dmServer()->Part(u"TCPIPv4Transport")); }
  // An absent row gives an empty variant, which the tests read as "was not saved".
  TzvVariant Stored(const TzvString& aSection, const TzvString& aName) {
    auto it = Sys.Rows.find({aSection, aName});
    return it != Sys.Rows.end() ? it->second : TzvVariant();
  }
  // Ends the form and the module, as the end of the process does.
  void Restart() {
    // The order matters: ending the form may save the settings of parts that dmServerFree then
    // destroys.
    Form.reset();
    dmServerFree();
  }

  TzvTestTempFolder Temp;
  TzvFakeSystemSettings Sys;
  std::unique_ptr<TzvuiServerForm> Form;

private:
  TzvStringArray fOldParams;
  std::filesystem::path fOldCwd;
  TzvSystemDatabaseProvider fOldProvider;
  bool fOldUseSystemDatabase = true;
};

TEST_F(TzvServerFormTest, FirstStartActivatesAllAndSavesThenLaterStartsLoad) {
  Params({});
  Form = std::make_unique<TzvuiServerForm>();
  const TzvString home = zvAppHomeDirectory(zvAppHomeSubPath);
  EXPECT_EQ(Form->SystemDatabaseFolder(), home + u"$SYSTEM");
  const auto data = std::filesystem::status(zvStringToUtf8(home + u"Data"));
  EXPECT_EQ(data.type(), std::filesystem::file_type::directory);
  // The mask drops special bits such as setgid. A mode of 0750 would fail, since only 0700 equals
  // owner_all.
  EXPECT_EQ(data.permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all) << "owner only";
  EXPECT_EQ(Form->ConfigFileName(), TzvBaseServer::WorkSettingsFileName());
  EXPECT_TRUE(Transport()->Active()) << "all modules activated";
  EXPECT_TRUE(dmServer()->ServerEngine()->Active());
  // These parts stay inactive on a first start but are enabled, so settings can switch them on
  // later. A part that does not exist is skipped.
  for (const TzvString& name : zvdmOffByDefault()) {
    auto* part = dynamic_cast<TzvStateComponent*>(dmServer()->Part(name));
    if (part == nullptr) continue;
    EXPECT_FALSE(part->Active()) << zvStringToUtf8(name) << " waits for its settings";
    EXPECT_TRUE(part->Enabled()) << zvStringToUtf8(name);
  }
  EXPECT_NE(dmServer()->Part(u"HttpTransport"), nullptr);
  EXPECT_TRUE(Sys.TableExists) << "saved into a new settings table";
  EXPECT_FALSE(Stored(u"TCPIPv4Transport", u"Active_Value").IsEmpty());

  // Shutdown: transports down, the manager freed, the settings saved.
  TzvStateComponent* transport = Transport();
  // Both pointers are taken before the form ends. They stay usable after Form.reset() because the
  // module itself lives until dmServerFree().
  TzvServerEngine* engine = dmServer()->ServerEngine();
  Form.reset();
  EXPECT_FALSE(transport->Active());
  EXPECT_FALSE(engine->Active());
  EXPECT_EQ(dmServer()->Server(), nullptr);
  dmServerFree();

  // Next start: the work settings exist and decide; a module switched off stays off.
  Sys.Rows[{u"TCPIPv4Transport", u"Active_Value"}] = TzvVariant(false);
  Params({});
  Form = std::make_unique<TzvuiServerForm>();
  // The row changed to false keeps the transport down, while the engine, whose row was left alone,
  // comes up.
  EXPECT_FALSE(Transport()->Active());
  EXPECT_TRUE(dmServer()->ServerEngine()->Active());
}

TEST_F(TzvServerFormTest, InitFileBesideTheExecutableIsLoadedWhenNothingIsStored) {
  {
    // The inner scope closes the file, so its text is on disk before the form looks for it.
    std::ofstream init(zvStringToUtf8(TzvuiServerForm::InitFileName()));
    init << "[ServerEngine]\nActive_Value=1\n[TCPIPv4Transport]\nActive_Value=0\n";
  }
  Params({});
  Form = std::make_unique<TzvuiServerForm>();
  EXPECT_TRUE(dmServer()->ServerEngine()->Active());
  // A start without any settings activates this transport, so its being down shows that the init
  // file was used.
  EXPECT_FALSE(Transport()->Active());
  EXPECT_TRUE(Sys.TableExists) << "then saved as the work settings";
}

TEST_F(TzvServerFormTest, ResetOnlyWithInteractive) {
  Params({});
  // This first start creates the settings table; without it the later starts would activate
  // everything even without a reset.
  Form = std::make_unique<TzvuiServerForm>();
  Restart();
  Sys.Rows[{u"TCPIPv4Transport", u"Active_Value"}] = TzvVariant(false);
  struct TCase {
    std::vector<TzvString> Args;
    bool TransportActive; // reset: all activated again and the stored value overwritten
  };
  // The case without /INTERACTIVE comes first and must leave the stored false in place, as the
  // second case needs it to show a real change.
  for (const TCase& c : {TCase{{u"/RESET"}, false}, TCase{{u"/INTERACTIVE", u"/RESET"}, true}}) {
    Params(c.Args);
    Form = std::make_unique<TzvuiServerForm>();
    EXPECT_EQ(Transport()->Active(), c.TransportActive);
    // The fallback is the opposite of the expectation, so a missing row fails as well.
    EXPECT_EQ(zvVariantToBoolDef(Stored(u"TCPIPv4Transport", u"Active_Value"), !c.TransportActive), c.TransportActive);
    // Keeps the shutdown in Restart from saving over the rows the next case starts from.
    dmServer()->Server()->SetAutoSaveConfig(false);
    Restart();
  }
}

TEST_F(TzvServerFormTest, WriteConfigExportsWithOneQuotePairStripped) {
  // A pair is removed only when both ends carry a quote, and only once: ""a"" becomes "a" with its
  // inner quotes, and a lone quote stays.
  EXPECT_EQ(TzvuiServerForm::StripQuotes(u"\"a b\""), u"a b");
  EXPECT_EQ(TzvuiServerForm::StripQuotes(u"\"\"a\"\""), u"\"a\"");
  EXPECT_EQ(TzvuiServerForm::StripQuotes(u"\"a"), u"\"a");
  EXPECT_EQ(TzvuiServerForm::StripQuotes(u"a\""), u"a\"");
  Params({});
  Form = std::make_unique<TzvuiServerForm>();
  Restart();
  const std::string target = Temp.File("export dir.ini");
  // The false round must come first: it expects no file, and the interactive round creates it.
  for (bool interactive : {false, true}) {
    if (interactive)
      Params({u"/INTERACTIVE", u"/WRITECONFIG:\"" + zvUtf8ToString(target) + u"\""});
    else
      Params({u"/WRITECONFIG:\"" + zvUtf8ToString(target) + u"\""});
    Form = std::make_unique<TzvuiServerForm>();
    EXPECT_EQ(std::filesystem::exists(target), interactive);
    Restart();
  }
  EXPECT_NE(zvuitRead(target).find("[TCPIPv4Transport]"), std::string::npos);
}

TEST_F(TzvServerFormTest, AutoSaveConfigDecidesWhetherShutdownSaves) {
  Params({});
  Form = std::make_unique<TzvuiServerForm>();
  for (bool autoSave : {false, true}) {
    // With the row erased, its presence after the restart can only come from a save. The form made
    // at the end of each round gives the next one something to shut down.
    Sys.Rows.erase({u"TCPIPv4Transport", u"Active_Value"});
    dmServer()->ServerSettings()->SetAutosaveConfig(autoSave);
    Restart();
    EXPECT_EQ(!Stored(u"TCPIPv4Transport", u"Active_Value").IsEmpty(), autoSave);
    Params({});
    Form = std::make_unique<TzvuiServerForm>();
  }
}

} // namespace
