/*
 * Builds the server's data module and checks its parts, the links between them and what happens
 * when settings are loaded. The fixture first redirects the home folder, the clock and the
 * platform hooks and only then makes the module, and it takes them down in the opposite order.
 * Tests reach parts by name, change them directly or load small settings files, and move time on
 * by ticks of the main loop. Class registration, the exception hook, the tracer probe and the
 * single instance are shared by the whole process, so the tests that touch them restore them.
 */
#include "zvtsBlowfishRC4SecuredTransport.h"
#include "zvsrServerDataModule.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "zvTestTempFolder.h"
#include "zvchCommandHandler.h"
#include "zvllCommandLine.h"
#include "zvllEventLog.h"
#include "zvllExceptionLog.h"
#include "zvllStreams.h"
#include "zvllHomeFolder.h"
#include "zvplHomeFolder.h"
#include "zvpvPlatformImplementation.h"
#include "zvsrAuditMonitor.h"
#include "zvsrEngineInterfaces.h"
#include "zvsrServerEngine.h"
#include "zvsqlResolverHubs.h"
#include "zvsrServerManager.h"
#include "zvsrServerProcessSupport.h"
#include "zvsrServerSession.h"
#include "zvtwWinsockTransport.h"

namespace {

// Reads in binary so that UTF-16 text arrives byte for byte; a file that cannot be opened gives an
// empty string.
std::string zvdmtReadFile(const std::string& aPath) {
  std::ifstream f(aPath, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A module on a temporary home folder (the work settings live there), its engine on temporary data folders, and the
// main loop on a clock of the test.
class TzvServerDataModuleTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The test program may have registered the classes already, so they are registered only when
    // they are not there.
    if (TzvRegisterableComponent::FindRegisteredClass(u"TzvServerManager") == nullptr)
      TzvServerManager::RegisterClasses();
    fOldParams = zvCmdLineParams();
    // Set before the module is made, so a home folder asked for during construction is already the
    // temporary one.
    zvSetCmdLineParams({u"/CONFIG:" + Temp.FileName(u"home")});
    fOldClock = zvpvSetMainLoopClock([this] { return Now.load(); });
    // Timers can be created only while the platform hooks are installed, and the module has a
    // retry timer, so the reference is taken first.
    zvpvPlatformAddRef();
    Module = new TdmServer(nullptr);
    // The engine is missing when its class was not registered. Its memory is kept small and its
    // files go to the temporary folder.
    if (TzvServerEngine* e = Module->ServerEngine()) {
      e->SetMaxRAM(64);
      e->SetTempStoreSize(0);
      e->SetTempStorePath(Temp.PathString());
      e->SetDataFolders(Temp.PathString());
    }
  }
  void TearDown() override {
    // A test may have freed the module itself, in which case it sets the pointer to null.
    if (Module != nullptr) {
      // Whatever a test started is stopped before the parts are destroyed.
      if (Module->Server() != nullptr) Module->Server()->DeActivateAll();
      Module->Free();
    }
    zvpvPlatformRelease();
    zvpvSetMainLoopClock(fOldClock);
    zvSetCmdLineParams(fOldParams);
  }
  // Moves the clock on by aMs and runs one round of the main loop.
  void Tick(uint64_t aMs) {
    // A timer fires at most once in a round, however far the clock jumps. Two ticks of the retry
    // timer therefore take two calls with 10000, not one with 20000.
    Now += aMs;
    zvpvProcessMessages();
  }

  TzvTestTempFolder Temp;
  TdmServer* Module = nullptr;
  std::atomic<uint64_t> Now{1000};

private:
  TzvStringArray fOldParams;
  TzvpvClock fOldClock;
};

TEST_F(TzvServerDataModuleTest, RegisteredPartsAreMadeNamedSetAndLinked) {
  struct TRow {
    TzvString Name, ClassName, DisplayName, Category;
  };
  // An empty display name means that it is not compared, whereas an empty category is expected to
  // be empty.
  const TRow made[] = {
      {u"Server", u"TzvServerManager", u"", u""},
      {u"ServerEngine", u"TzvServerEngine", u"Server Engine", u""},
      {u"SqlEngine", u"TzvSqlEngine", u"SQL Engine", u"SQL Engine"},
      {u"ServerCommandHandler", u"TzvServerCommandHandler", u"Command Handler", u""},
      {u"TCPIPv4Transport", u"TzvWinsockTransport", u"TCP/IPv4 Transport", u"Transports"},
      {u"NamedPipeTransport", u"TzvNamedPipeTransport", u"Named Pipe Transport", u"Transports"},
      {u"SharedMemoryTransport", u"TzvSharedMemoryTransport", u"Shared Memory Transport", u"Transports"},
      {u"EventLog", u"TzvEventLog", u"Event Log", u""},
  };
  for (const TRow& r : made) {
    TzvComponent* part = Module->Part(r.Name);
    ASSERT_NE(part, nullptr) << zvStringToUtf8(r.Name);
    EXPECT_EQ(part->Name(), r.Name);
    EXPECT_EQ(part->Owner(), Module);
    EXPECT_EQ(part->ClassName(), r.ClassName);
    if (!r.DisplayName.empty()) {
      EXPECT_EQ(part->DisplayName(), r.DisplayName);
    }
    EXPECT_EQ(part->DisplayCategory(), r.Category);
    // Not every part need have a state, so the cast decides whether there is one to check.
    if (auto* state = dynamic_cast<TzvStateComponent*>(part)) {
      EXPECT_FALSE(state->Active()) << "nothing starts";
    }
  }
  // Classes not registered: their parts are missing, each class reported once.
  EXPECT_EQ(Module->Part(u"SecurityMonitor"), nullptr);
  // The SQL engine is linked into the server engine and the manager: statements can be allocated.
  auto* sql = dynamic_cast<TzvBaseSqlEngine*>(Module->Part(u"SqlEngine"));
  // Stops here on null, since the two comparisons below would otherwise pass if nothing had been
  // linked at all.
  ASSERT_NE(sql, nullptr);
  EXPECT_EQ(dynamic_cast<TzvServerEngine*>(Module->Part(u"ServerEngine"))->SqlEngine(), sql);
  EXPECT_EQ(dynamic_cast<TzvServerManager*>(Module->Part(u"Server"))->SQLEngine(), sql);
  // The function registry's server-wide hub serves the module's server engine.
  EXPECT_EQ(sServerFunctionsHub()->ServerEngine(), Module->Part(u"ServerEngine"));
  const auto& missing = Module->MissingClasses();
  EXPECT_EQ(std::count(missing.begin(), missing.end(), TzvString(u"TzvSharedMemoryTransport")), 0);
  EXPECT_EQ(std::count(missing.begin(), missing.end(), TzvString(u"TzvWinsockTransport")), 0);
  // The tunnel: the second TCP transport feeds the secured command handler, whose listening Blowfish/RC4 secured
  // transport is served by the server command handler.
  auto* tunnelTcp = dynamic_cast<TzvWinsockTransport*>(Module->Part(u"zvWinsockTransport1"));
  auto* tunnel = dynamic_cast<TzvSecuredCommandHandler*>(Module->Part(u"zvSecuredCommandHandler1"));
  auto* secured = dynamic_cast<TzvBlowfishRC4SecuredTransport*>(Module->Part(u"zvBlowfishRC4SecuredTransport1"));
  // All three are used through their pointers below, so a missing one ends the test.
  ASSERT_TRUE(tunnelTcp && tunnel && secured);
  EXPECT_EQ(tunnelTcp->CommandHandler(), tunnel);
  EXPECT_EQ(tunnel->SecuredTransport(), secured);
  EXPECT_EQ(secured->Mode(), TzvTransportMode::zvtmListen);
  // Tunnelled requests thus end at the same handler as those of the plain TCP transport, checked
  // further down.
  EXPECT_EQ(secured->CommandHandler(), Module->Part(u"ServerCommandHandler"));
  EXPECT_EQ(std::count(missing.begin(), missing.end(), TzvString(u"TzvNamedPipeTransport")), 0);

  TzvServerManager* manager = Module->Server();
  TzvServerEngine* engine = Module->ServerEngine();
  ASSERT_NE(manager, nullptr);
  ASSERT_NE(engine, nullptr);
  EXPECT_TRUE(manager->AutoSaveConfig());
  EXPECT_EQ(manager->LoginTries(), 3);
  EXPECT_EQ(manager->MaxUserCount(), -1);
  EXPECT_EQ(manager->ServerEngine(), engine);
  EXPECT_EQ(engine->ServerName(), u"Zorvane");
  EXPECT_EQ(engine->TableExtension(), u"zv1");
  EXPECT_TRUE(engine->Options().Has(TzvServerEngineOption::seoIsSecure));
  EXPECT_TRUE(engine->Options().Has(TzvServerEngineOption::seoForceFailSafe));
  auto* log = dynamic_cast<TzvEventLog*>(Module->Part(u"EventLog"));
  auto* handler = dynamic_cast<TzvServerCommandHandler*>(Module->Part(u"ServerCommandHandler"));
  auto* transport = dynamic_cast<TzvWinsockTransport*>(Module->Part(u"TCPIPv4Transport"));
  ASSERT_TRUE(log && handler && transport);
  EXPECT_EQ(engine->EventLog(), log);
  EXPECT_EQ(handler->EventLog(), log);
  EXPECT_EQ(handler->ServerEngine(), engine);
  EXPECT_EQ(transport->EventLog(), log);
  EXPECT_EQ(transport->CommandHandler(), handler);
  // Read by property name and not through a getter, so the published property is checked as well.
  EXPECT_EQ(transport->GetPropertyValue(u"Mode").AsInt64(), int64_t(TzvTransportMode::zvtmListen));
  EXPECT_TRUE(transport->GetPropertyValue(u"RespondToBroadcasts").AsBoolean());
  EXPECT_EQ(transport->GetPropertyValue(u"ServerNameRuntime").AsOleStr(), u"Zorvane");
  EXPECT_TRUE(log->Enabled());
  EXPECT_EQ(log->GetPropertyValue(u"RotationSize").AsInt64(), 32);
  ASSERT_NE(Module->ServerSettings(), nullptr);
  EXPECT_EQ(Module->ServerSettings()->Name(), u"ServerEngine_ServerSettings");
  ASSERT_NE(Module->tiRetryWinsockTransport(), nullptr);
  // The timer exists from the start but stays off until a settings load leaves the transport down.
  // The retry test counts its ticks by this interval.
  EXPECT_FALSE(Module->tiRetryWinsockTransport()->GetEnabled());
  EXPECT_EQ(Module->tiRetryWinsockTransport()->GetInterval(), 10000u);
}

TEST_F(TzvServerDataModuleTest, AuditMonitorIsMadeInCodeAndActivatedEachTimeTheEngineStarts) {
  TzvAuditMonitor* monitor = Module->AuditMonitor();
  ASSERT_NE(monitor, nullptr);
  TzvServerEngine* engine = Module->ServerEngine();
  // It has no owner, unlike the named parts above, which belong to the module.
  EXPECT_EQ(monitor->Owner(), nullptr);
  EXPECT_EQ(monitor->ServerEngine(), engine);
  EXPECT_EQ(monitor->EventLog(), dynamic_cast<TzvBaseLog*>(Module->Part(u"EventLog")));
  EXPECT_EQ(monitor->DisplayName(), u"Audit Monitor");
  EXPECT_EQ(monitor->DisplayCategory(), u"Server Engine");
  EXPECT_FALSE(monitor->UISettingsVisible());
  EXPECT_EQ(monitor->State(), TzvState::zvsInactive);
  // Two rounds, because a monitor activated only at the first start of the engine would pass a
  // single one.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    engine->ChangeState(TzvState::zvsStarted);
    EXPECT_EQ(monitor->State(), TzvState::zvsStarted);
    // The monitor is stopped by hand, so that the started state seen in the second round cannot be
    // left over from the first.
    monitor->ChangeState(TzvState::zvsInactive);
    engine->ChangeState(TzvState::zvsInactive);
  }
}

TEST_F(TzvServerDataModuleTest, UnregisteredClassLeavesOutItsPartsAndThoseLinkingThem) {
  Module->Free();
  // Cleared so that TearDown does not free the module a second time.
  Module = nullptr;
  TzvServerCommandHandler::UnregisterClasses();
  auto* module = new TdmServer(nullptr);
  // Registration is shared by the whole test program, so it is restored as soon as the module is
  // built and before any check can fail. The module keeps the parts it was built with.
  TzvServerCommandHandler::RegisterClasses();
  EXPECT_EQ(module->Part(u"ServerCommandHandler"), nullptr);
  // The transport's own class is registered; it is left out because the handler it links to could
  // not be made.
  EXPECT_EQ(module->Part(u"TCPIPv4Transport"), nullptr) << "its command handler is missing";
  EXPECT_NE(module->Part(u"ServerEngine"), nullptr);
  const auto& missing = module->MissingClasses();
  // Counted and not just searched for, so that a class reported twice fails too.
  EXPECT_EQ(std::count(missing.begin(), missing.end(), TzvString(u"TzvServerCommandHandler")), 1);
  module->Free();
}

TEST_F(TzvServerDataModuleTest, EventLogNameIsSetOnlyWhenEmptyAfterItsSettingsLoaded) {
  auto* log = dynamic_cast<TzvEventLog*>(Module->Part(u"EventLog"));
  ASSERT_NE(log, nullptr);
  // The name without folder and extension: a program /opt/abc.bin would log to abcEvent.log in the
  // home folder.
  const TzvString exe = zvUtf8ToString(std::filesystem::path(zvplExecutablePath()).stem().string());
  const TzvString home = zvAppHomeDirectory(zvAppHomeSubPath);
  // Makes sure that the home folder is the temporary one before names are built from it.
  EXPECT_EQ(home.rfind(Temp.FileName(u"home"), 0), 0u);
  const TzvString custom = Temp.FileName(u"custom.log");
  struct TCase {
    TzvString Before, After;
  };
  for (const TCase& c : {TCase{u"", home + exe + u"Event.log"}, TCase{custom, custom}}) {
    log->SetFileName(c.Before);
    // Calls the handler directly, as if a load had just ended: the empty name gets the default and
    // the custom one is kept.
    log->OnSettingsLoaded()(log);
    EXPECT_EQ(log->FileName(), c.After);
  }
  // Through a real settings load without a stored file name.
  log->SetFileName(u"");
  // The section exists but gives no file name, so the name is still empty when the handler runs.
  // The unnamed stream closes at the end of the statement, so the file is complete before it is
  // loaded.
  std::ofstream(Temp.File("load.ini")) << "[EventLog]\nActive_Value=0\n";
  Module->Server()->LoadSettings(Temp.FileName(u"load.ini"), nullptr);
  EXPECT_EQ(log->FileName(), home + exe + u"Event.log");
}

TEST_F(TzvServerDataModuleTest, AutosaveSettingIsMirroredIntoTheManager) {
  // The manager starts with automatic saving on, so each of the three values is a change and both
  // directions are covered.
  for (bool value : {false, true, false}) {
    Module->ServerSettings()->SetAutosaveConfig(value);
    EXPECT_EQ(Module->Server()->AutoSaveConfig(), value);
  }
  // Through a settings load: the settings component's section turns the manager's automatic saving off at once.
  Module->ServerSettings()->SetAutosaveConfig(true);
  // The loop ended with false. The manager has to be back at true, or the load below could not be
  // seen to turn it off.
  ASSERT_TRUE(Module->Server()->AutoSaveConfig());
  std::ofstream(Temp.File("autosave.ini")) << "[ServerEngine_ServerSettings]\nAutoSaveConfig_Value=0\n";
  Module->Server()->LoadSettings(Temp.FileName(u"autosave.ini"), nullptr);
  EXPECT_FALSE(Module->Server()->AutoSaveConfig());
}

TEST_F(TzvServerDataModuleTest, RetryTimerRetriesAFailedTransportAndStopsAfterSixTicks) {
  auto* transport = dynamic_cast<TzvWinsockTransport*>(Module->Part(u"TCPIPv4Transport"));
  ASSERT_NE(transport, nullptr);
  TzvsptPortBlocker blocker;
  // Port 0 would mean that no port could be taken, and the test would then prove nothing.
  ASSERT_NE(blocker.Port, 0);
  TzvStringList addresses;
  addresses.Add(u"127.0.0.1");
  transport->SetListenAddresses(addresses);
  transport->SetPort(blocker.Port);
  // The load tries to start the transport, which fails because the blocker holds the port.
  std::ofstream(Temp.File("retry.ini")) << "[TCPIPv4Transport]\nActive_Value=1\n";
  Module->RetryWinsockCount = 4; // a budget used before: the load restarts it
  Module->Server()->LoadSettings(Temp.FileName(u"retry.ini"), nullptr);
  // The failed start does not end the load with an exception. It leaves the transport down, sets
  // the retry flag, starts the timer and puts the count back to 0.
  ASSERT_FALSE(transport->Active());
  EXPECT_TRUE(Module->RetryTCPIPv4Transport);
  EXPECT_TRUE(Module->tiRetryWinsockTransport()->GetEnabled());
  EXPECT_EQ(Module->RetryWinsockCount, 0);

  // One millisecond short of the interval of 10000, so nothing is tried yet; the next step
  // completes it.
  Tick(9999);
  EXPECT_EQ(Module->RetryWinsockCount, 0);
  Tick(1);
  EXPECT_EQ(Module->RetryWinsockCount, 1);
  EXPECT_FALSE(transport->Active()) << "the port is still taken";
  EXPECT_TRUE(transport->Enabled());
  EXPECT_EQ(transport->State(), TzvState::zvsInactive);
  // A failed try keeps the flag, so the next tick tries again.
  EXPECT_TRUE(Module->RetryTCPIPv4Transport);

  blocker.Close();
  Tick(10000);
  EXPECT_EQ(Module->RetryWinsockCount, 2);
  EXPECT_TRUE(transport->Active());
  // The successful try clears the flag, but the timer is not stopped by it.
  EXPECT_FALSE(Module->RetryTCPIPv4Transport);
  // Ticks 3 to 6 go on counting although the transport is up. The timer is checked before each
  // tick, so it must still be running for the sixth and is found off only after it.
  for (int32_t tick = 3; tick <= 6; ++tick) {
    EXPECT_TRUE(Module->tiRetryWinsockTransport()->GetEnabled());
    Tick(10000);
    EXPECT_EQ(Module->RetryWinsockCount, tick);
  }
  EXPECT_FALSE(Module->tiRetryWinsockTransport()->GetEnabled()) << "off after the sixth tick";
  Tick(10000);
  EXPECT_EQ(Module->RetryWinsockCount, 6);

  // A transport that came up by other means is left alone; the flag stays.
  Module->RetryTCPIPv4Transport = true;
  // The timer is switched on again by hand, with the flag set although the transport is already
  // up.
  Module->tiRetryWinsockTransport()->SetEnabled(true);
  Tick(10000);
  EXPECT_TRUE(transport->Active());
  EXPECT_TRUE(Module->RetryTCPIPv4Transport);
}

TEST_F(TzvServerDataModuleTest, EndOfServerIsRecordedInTheExceptionLogUnlessTraced) {
  // The hook is global, and this test needs to start its own with its own file.
  ASSERT_EQ(zvExceptionHook(), nullptr);
  TzvExceptionHookOptions options;
  // Fault handling of the test process is left as it is; only the log file is wanted here.
  options.InstallFaultHandlers = false;
  options.UseSystemNames = false;
  options.Names.Folder = Temp.FileName(u"");
  options.Names.ExeName = u"dmtest";
  TzvExceptionHook* hook = zvStartExceptionHook(options);
  // Taken while the hook runs, because the file is read through this path after each module is
  // freed.
  const std::string file = zvStringToUtf8(hook->CurrentFileName());
  // The log is UTF-16 (little-endian).
  std::string stopped;
  // For plain ASCII the low byte is the character and the high byte is zero, so "*" becomes 2A 00.
  for (char ch : std::string("*** Server stopped ***")) stopped += {ch, '\0'};
  // The probe is shared by all modules, so it is kept here and put back after the loop.
  auto saved = TdmServer::TracerAttached();
  // The traced round must come first: both rounds read the same file, and a line written by an
  // untraced round would still be found in a traced one after it.
  for (bool traced : {true, false}) {
    TdmServer::TracerAttached() = [traced] { return traced; };
    auto* module = new TdmServer(nullptr);
    // Freeing the module is what writes the line.
    module->Free();
    EXPECT_EQ(zvdmtReadFile(file).find(stopped) != std::string::npos, !traced);
  }
  TdmServer::TracerAttached() = saved;
  zvStopExceptionHook();
  // If the process really has a tracer, the original probe must say so; without one the check
  // passes whatever the probe answers.
  EXPECT_FALSE(zvdmTracerPidSet() && !TdmServer::TracerAttached()());
}

TEST_F(TzvServerDataModuleTest, SingleInstanceAndNestedStartCalls) {
  // The fixture's module was made with new and does not count as the single instance.
  ASSERT_FALSE(dmServerExists());
  // The first call of dmServer moves the process to the folder of the executable, so the old
  // folder is kept and restored below.
  const auto cwd = std::filesystem::current_path();
  TdmServer* first = dmServer();
  EXPECT_EQ(dmServer(), first);
  EXPECT_EQ(std::filesystem::current_path(), std::filesystem::path(zvplExecutablePath()).parent_path());
  dmServerFree();
  EXPECT_FALSE(dmServerExists());
  std::filesystem::current_path(cwd);
  // The test program has started the server's units; a nested pair leaves them started.
  zvServerStart();
  zvServerStop();
  EXPECT_NE(TzvRegisterableComponent::FindRegisteredClass(u"TzvServerEngine"), nullptr);
  EXPECT_NE(TzvRegisterableComponent::FindRegisteredClass(u"TzvEventLog"), nullptr);
}

} // namespace

namespace {

// The engine's default data folder lies in the same home folder as everything else of the server.
TEST(TzvServerHomeFolderTest, DefaultDataFolderIsInTheServersHomeFolder) {
  TzvTestTempFolder temp;
  const TzvStringArray oldParams = zvCmdLineParams();
  const char* oldXdg = ::getenv("XDG_DATA_HOME");
  // Copied into a string because setenv may invalidate the text that getenv points to; afterwards
  // the pointer is only compared with null.
  const std::string savedXdg = oldXdg != nullptr ? oldXdg : "";
  // Without the configuration switch the home folder is the fixed place, which here follows the
  // environment variable.
  zvSetCmdLineParams({});
  ::setenv("XDG_DATA_HOME", temp.Path().c_str(), 1);
  // Both results are fetched while the environment is redirected. Everything is restored before
  // the first ASSERT, which would leave the test on failure.
  const TzvUnicodeStrings folders = zvDataFolderList(u"");
  const TzvString home = zvAppHomeDirectory(zvAppHomeSubPath);
  if (oldXdg != nullptr)
    ::setenv("XDG_DATA_HOME", savedXdg.c_str(), 1);
  else
    ::unsetenv("XDG_DATA_HOME");
  zvSetCmdLineParams(oldParams);
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(home, zvUtf8ToString(temp.Path()) + u"Zorvane/") << "the fixed place in the data folder";
  // The folder need not exist yet and the temporary path may contain links, so the expected path
  // is resolved in the form that allows missing parts.
  EXPECT_EQ(zvStringToUtf8(folders[0]),
            std::filesystem::weakly_canonical(zvStringToUtf8(home + u"Data")).string());
}

} // namespace

namespace {

// The old streamed form of the work settings, written from one module's list, is read back into another module.
TEST_F(TzvServerDataModuleTest, OldStreamedFormIsReadIntoABuiltModule) {
  auto* transport = dynamic_cast<TzvWinsockTransport*>(Module->Part(u"TCPIPv4Transport"));
  ASSERT_NE(transport, nullptr);
  // Has to differ from the default port, which the check on the second module confirms before
  // anything is read.
  transport->SetPort(17123);
  TzvMemoryStream stream;
  {
    // The caller owns the list and releases it with Free, which the deleter does at the end of the
    // block, before the stream is rewound.
    std::unique_ptr<TzvIterationList, void (*)(TzvIterationList*)> list(Module->Server()->ModuleList(),
                                                                        [](TzvIterationList* l) { l->Free(); });
    TzvWriter writer(stream);
    list->SaveSettingsToStream(writer);
  }
  auto* other = new TdmServer(nullptr);
  auto* otherTransport = dynamic_cast<TzvWinsockTransport*>(other->Part(u"TCPIPv4Transport"));
  ASSERT_NE(otherTransport, nullptr);
  EXPECT_NE(otherTransport->Port(), 17123);
  // Writing left the position at the end, where the reader would find nothing.
  stream.SetPosition(0);
  {
    std::unique_ptr<TzvIterationList, void (*)(TzvIterationList*)> list(other->Server()->ModuleList(),
                                                                        [](TzvIterationList* l) { l->Free(); });
    TzvReader reader(stream);
    list->LoadSetttingsFromStream(reader);
  }
  EXPECT_EQ(otherTransport->Port(), 17123);
  // The fixture frees only its own module, so the second one is freed here.
  other->Free();
}

} // namespace
