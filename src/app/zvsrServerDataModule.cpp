/*
 * Assembles the server from a table of components and takes it from start to shutdown.
 * zvServerStart registers the classes; dmServer then creates the single TdmServer, which makes the
 * table rows whose class and link targets are available, sets their properties and links them.
 * While it runs, a started engine activates the trigger and audit monitors, and a timer retries
 * TCP transports that could not listen. On the way down BeforeDestruction detaches the function
 * hub and frees the monitors before the parts go, and zvServerStop withdraws the classes.
 */
#include "zvsrServerDataModule.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "zvchCommandHandler.h"
#include "zvllBaseCompressor.h"
#include "zvllBlowFishRC4.h"
#include "zvllCipherUtils.h"
#include "zvllCommandHandler.h"
#include "zvllEventLog.h"
#include "zvllException.h"
#include "zvllExceptionLog.h"
#include "zvllHomeFolder.h"
#include "zvllTransport.h"
#include "zvplClrHost.h"
#include "zvplHomeFolder.h"
#include "zvplMonoClrHost.h"
#include "zvplThrowHook.h"
#include "zvpvPlatformImplementation.h"
#include "zvsrSecurityMonitorLogIn.h"
#include "zvsdDictionaryRegistration.h"
#include "zvsdFieldMapperBase.h"
#include "zvsdFmtBcd.h"
#include "zvsrFieldMapper.h"
#include "zvseAllEngines.h"
#include "zvsrAuditMonitor.h"
#include "zvsrBufferManager.h"
#include "zvsrServerEngine.h"
#include "zvsqlResolverHubs.h"
#include "zvsrServerLayer.h"
#include "zvsrWinEventLog.h"
#include "zvSqlTriggerExtender.h"
#include "zvsqlEngine.h"
#include "zvsqlStartup.h"
#include "zvstMessages.h"
#include "zvtsBlowfishRC4SecuredTransport.h"
#include "zvtmSharedMemoryTransport.h"
#include "zvtnNamedPipeTransport.h"
#include "zvthHttpTransportRegistration.h"
#include "zvtwWinsockTransport.h"

// Not thrown in this unit: DataModuleDestroy builds one to carry the stop text into the exception
// log.
ZV_DECLARE_EXCEPTION(EzvZorvaneServerShutdown, EzvBaseException);

ZV_DEFINE_CLASSINFO(TdmServer, TzvComponentClassInfo,
                    (u"TdmServer", &TzvLoggableComponent::zvClassInfo, nullptr, nullptr));

namespace {

// Stops a monitor the module made in code and frees it; the field is cleared first.
template <class T> void dmFreeMonitor(T*& aMonitor) {
  if (aMonitor == nullptr) return;
  T* monitor = aMonitor;
  aMonitor = nullptr;
  // Going inactive may raise; the monitor is freed regardless, because its owner is being
  // destroyed.
  try {
    monitor->ChangeState(TzvState::zvsInactive);
  } catch (...) {
  }
  monitor->Free();
}

// Milliseconds between tries. With six ticks a series of retries lasts about one minute.
constexpr uint32_t cdmRetryInterval = 10000;
constexpr int32_t cdmRetryTicks = 6;

TzvVariant dmText(const char16_t* aValue) { return TzvVariant(TzvString(aValue)); }

std::vector<std::pair<TzvString, TzvVariant>> dmTransportProperties() {
  return {{u"Mode", TzvVariant(int32_t(TzvTransportMode::zvtmListen))},
          {u"RespondToBroadcasts", TzvVariant(true)},
          {u"ServerNameRuntime", dmText(u"Zorvane")}};
}

// Adds a port to the common set. The plain transports get none from the table and keep what their
// class starts with.
std::vector<std::pair<TzvString, TzvVariant>> dmSecuredTransportProperties() {
  auto p = dmTransportProperties();
  p.emplace_back(u"Port", TzvVariant(int32_t(17000)));
  return p;
}

// Not guarded by a lock, so dmServer and dmServerFree belong on one thread.
TdmServer* gdmInstance = nullptr;
std::atomic<int32_t> gdmStartCount{0};

} // namespace

// A row holds name, class, display name, category, properties and links, where a link pairs the
// part's property with the name of the target row. Rows may point to later ones, as ServerEngine
// does to EventLog, because linking is a separate pass. A row whose link target cannot be made is
// left out as well, so each new link is also a dependency.
const std::vector<TzvdmPartRow>& zvdmPartTable() {
  // The secured chain runs from zvWinsockTransport1 or zvNamedPipeTransport1 over
  // zvSecuredCommandHandler1 and zvBlowfishRC4SecuredTransport1 to ServerCommandHandler, the
  // handler that the plain transports use directly.
  static const std::vector<TzvdmPartRow> table{
      {u"Server", u"TzvServerManager", u"", u"",
       {{u"AutoSaveConfig", TzvVariant(true)}, {u"LoginTries", TzvVariant(int32_t(3))},
        {u"MaxUserCount", TzvVariant(int32_t(-1))}},
       {{u"ServerEngine", u"ServerEngine"}}},
      {u"ServerEngine", u"TzvServerEngine", u"Server Engine", u"", {}, {{u"EventLog", u"EventLog"}}},
      {u"SqlEngine", u"TzvSqlEngine", u"SQL Engine", u"", {}, {{u"EventLog", u"EventLog"}}},
      {u"ServerCommandHandler", u"TzvServerCommandHandler", u"Command Handler", u"", {},
       {{u"EventLog", u"EventLog"}, {u"ServerEngine", u"ServerEngine"}}},
      {u"TCPIPv4Transport", u"TzvWinsockTransport", u"TCP/IPv4 Transport", u"Transports", dmTransportProperties(),
       {{u"EventLog", u"EventLog"}, {u"CommandHandler", u"ServerCommandHandler"}}},
      {u"NamedPipeTransport", u"TzvNamedPipeTransport", u"Named Pipe Transport", u"Transports",
       dmTransportProperties(), {{u"EventLog", u"EventLog"}, {u"CommandHandler", u"ServerCommandHandler"}}},
      {u"EventLog", u"TzvEventLog", u"Event Log", u"",
       // Capped by default: four older files of 32 MB beside the current one.
       {{u"Enabled", TzvVariant(true)}, {u"NumRotations", TzvVariant(int32_t(4))},
        {u"RotationSize", TzvVariant(int32_t(32))}, {u"MaxSize", TzvVariant(int32_t(0))}},
       {}},
      {u"SecurityMonitor", u"TzvSecurityMonitor", u"Users", u"",
       {{u"MaxSessionCount", TzvVariant(zvDefaultMaxSessionCount)}, {u"AlwaysLoginAdmins", TzvVariant(false)}},
       {{u"EventLog", u"EventLog"}, {u"ServerEngine", u"ServerEngine"}}},
      {u"ServerInfoPluginCommandHandler", u"TzvServerInfoPluginCommandHandler", u"ServerInfo Plugin Command Handler",
       u"", {},
       {{u"EventLog", u"EventLog"}, {u"CommandHandler", u"ServerCommandHandler"}, {u"PluginEngine", u"ServerInfoPlugin"}}},
      {u"ServerInfoPlugin", u"TzvServerInfoPlugin", u"ServerInfo Plugin", u"Plugins", {}, {{u"EventLog", u"EventLog"}}},
      {u"zvWinsockTransport1", u"TzvWinsockTransport", u"TCP/IPv4 Transport (Blowfish)",
       u"Transports,Secured,Blowfish/RC4 Secured Transport", dmSecuredTransportProperties(),
       {{u"EventLog", u"EventLog"}, {u"CommandHandler", u"zvSecuredCommandHandler1"}}},
      {u"zvNamedPipeTransport1", u"TzvNamedPipeTransport", u"Named Pipe Transport (Blowfish)",
       u"Transports,Secured,Blowfish/RC4 Secured Transport", dmSecuredTransportProperties(),
       {{u"EventLog", u"EventLog"}, {u"CommandHandler", u"zvSecuredCommandHandler1"}}},
      {u"zvSecuredCommandHandler1", u"TzvSecuredCommandHandler", u"Secured CommandHandler", u"", {},
       {{u"EventLog", u"EventLog"}, {u"SecuredTransport", u"zvBlowfishRC4SecuredTransport1"}}},
      {u"zvBlowfishRC4SecuredTransport1", u"TzvBlowfishRC4SecuredTransport", u"Blowfish/RC4 Secured Transport",
       u"Transports,Secured", {{u"Mode", TzvVariant(int32_t(TzvTransportMode::zvtmListen))}},
       {{u"EventLog", u"EventLog"}, {u"CommandHandler", u"ServerCommandHandler"}}},
      {u"SharedMemoryTransport", u"TzvSharedMemoryTransport", u"Shared Memory Transport", u"Transports",
       dmTransportProperties(), {{u"EventLog", u"EventLog"}, {u"CommandHandler", u"ServerCommandHandler"}}},
      {u"HttpTransport", u"TzvHttpTransport", u"Http/2 Transport", u"Transports", dmTransportProperties(),
       {{u"EventLog", u"EventLog"}, {u"CommandHandler", u"ServerCommandHandler"}}},
  };
  return table;
}

// Being listed here does not keep a row from being made: dmMakeParts does not consult this list.
const std::vector<TzvString>& zvdmOffByDefault() {
  // HTTPS needs a certificate bound to its port first (/CREATECERTIFICATES or the administrator's own); the tunnel
  // needs its key phrase and service password set (its parts refuse to start without them).
  static const std::vector<TzvString> names{u"HttpTransport", u"zvWinsockTransport1", u"zvNamedPipeTransport1",
                                            u"zvSecuredCommandHandler1", u"zvBlowfishRC4SecuredTransport1"};
  return names;
}

// Answers a reference so that the check can be replaced. With an empty function DataModuleDestroy
// writes its entry without asking.
std::function<bool()>& TdmServer::TracerAttached() {
  static std::function<bool()> hook = zvdmTracerPidSet;
  return hook;
}

// Linux reports the process id of an attached tracer in this file, and 0 when there is none. A
// file that cannot be read gives false.
bool zvdmTracerPidSet() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("TracerPid:", 0) == 0) {
      // Scanning starts behind the ten characters of "TracerPid:" and looks for a digit other than
      // 0: a value of 0 gives false, 1204 gives true at its first digit.
      for (size_t i = 10; i < line.size(); ++i)
        if (line[i] >= '1' && line[i] <= '9') return true;
      return false;
    }
  }
  return false;
}

TdmServer::TdmServer(TzvComponent* aOwner) : TzvLoggableComponent(aOwner) {
  SetName(u"dmServer");
  // Has to come first: it sets dmServerManager and dmServerEngine, which stay null when their rows
  // cannot be made, and the steps below depend on them.
  dmMakeParts();
  if (dmServerManager != nullptr) {
    dmServerManager->OnRetryTransport() = [this](TzvStateComponent* aTransport) { dmRetryTransport(aTransport); };
    dmServerSettings = new TzvServerSettings(this);
    // The link brings the unlink notice on which HandleNotification clears dmServerSettings.
    LinkComponent(dmServerSettings);
    dmServerSettings->SetServerEngine(dmServerManager->ServerEngine());
    dmServerSettings->OnChanged() = [this](TzvComponent* aSender) { ServerSettingChanged(aSender); };
  }
  // The audit monitor, made in code with no owner; activated when the engine starts (ServerEngineStateChanged).
  if (dmServerEngine != nullptr && TzvRegisterableComponent::FindRegisteredClass(u"TzvAuditMonitor") != nullptr) {
    // Without an owner the monitor is not freed along with the parts; BeforeDestruction has to do
    // it through dmFreeMonitor.
    dmAuditMonitor = new TzvAuditMonitor(nullptr);
    dmAuditMonitor->SetServerEngine(dmServerEngine);
    dmAuditMonitor->SetEventLog(dynamic_cast<TzvBaseLog*>(Part(u"EventLog")));
  }
  // The trigger monitor likewise: stored triggers fire whoever changes a table.
  if (dmServerEngine != nullptr) {
    dmTriggerMonitor = new TzvSqlTriggerMonitor(nullptr);
    dmTriggerMonitor->SetSqlEngine(dynamic_cast<TzvSqlEngine*>(Part(u"SqlEngine")));
    dmTriggerMonitor->SetServerEngine(dmServerEngine);
    dmTriggerMonitor->SetEventLog(dynamic_cast<TzvBaseLog*>(Part(u"EventLog")));
  }
  // The create handler: the retry timer, disabled until a settings load asks for a retry.
  dmRetryTimer = zvpvCreateTimer();
  // A new timer starts out enabled, so it is switched off before it gets a handler. It fires from
  // zvpvProcessMessages, so retries happen only while the main loop runs.
  dmRetryTimer->SetEnabled(false);
  dmRetryTimer->SetInterval(cdmRetryInterval);
  dmRetryTimer->SetOnTimer([this](TzvObject* aSender) { tiRetryWinsockTransportTimer(aSender); });
}

void TdmServer::dmMakeParts() {
  const auto& table = zvdmPartTable();
  // Which rows can be made: the class is registered and every link target can be made (to a fixed point).
  std::vector<bool> makeable(table.size());
  for (size_t i = 0; i < table.size(); ++i) {
    makeable[i] = TzvRegisterableComponent::FindRegisteredClass(table[i].ClassName) != nullptr;
    // A class used by several rows, such as TzvWinsockTransport, is noted once. Rows dropped
    // merely because of a link are not noted.
    if (!makeable[i] &&
        std::find(dmMissingClasses.begin(), dmMissingClasses.end(), table[i].ClassName) == dmMissingClasses.end())
      dmMissingClasses.push_back(table[i].ClassName);
  }
  auto rowIndex = [&](const TzvString& aName) -> int64_t {
    for (size_t i = 0; i < table.size(); ++i)
      if (table[i].Name == aName) return int64_t(i);
    return -1;
  };
  // Repeats until a pass strikes nothing, because a row may be checked before the one it needs is
  // struck. Without TzvEventLog the first pass passes Server and then strikes ServerEngine; the
  // second pass strikes Server. It ends because a struck row is never restored.
  for (bool changed = true; changed;) {
    changed = false;
    for (size_t i = 0; i < table.size(); ++i) {
      if (!makeable[i]) continue;
      for (const auto& link : table[i].Links) {
        const int64_t target = rowIndex(link.second);
        // A target name that is not in the table counts like a part that cannot be made.
        if (target < 0 || !makeable[size_t(target)]) {
          makeable[i] = false;
          changed = true;
          break;
        }
      }
    }
  }
  // Make them while loading, set their properties, then link them.
  for (size_t i = 0; i < table.size(); ++i) {
    if (!makeable[i]) continue;
    const TzvdmPartRow& row = table[i];
    TzvClassRef cls = TzvRegisterableComponent::FindRegisteredClass(row.ClassName);
    auto* part = dynamic_cast<TzvComponent*>(cls->CreateInstance(this));
    if (part == nullptr) zvcRaise(u"Class %s is not a component", {row.ClassName});
    part->SetName(row.Name);
    if (!row.DisplayName.empty()) part->SetDisplayName(row.DisplayName);
    if (!row.Category.empty()) part->SetDisplayCategory(row.Category);
    for (const auto& property : row.Properties) part->SetPropertyValue(property.first, property.second);
    // These are plain pointers; the link made next brings the notice on which HandleNotification
    // removes the entry again.
    dmParts.emplace_back(row.Name, part);
    LinkComponent(part);
    if (auto* engine = dynamic_cast<TzvServerEngine*>(part)) {
      engine->SetServerName(u"Zorvane");
      engine->SetTableExtension(u"zv1");
      // Shipped default: rights are checked and every commit is journaled; the settings may turn either off.
      engine->SetOptions({TzvServerEngineOption::seoIsSecure, TzvServerEngineOption::seoForceFailSafe});
      // The first engine is kept should the table name several, and likewise the first manager
      // below.
      if (dmServerEngine == nullptr) dmServerEngine = engine;
    }
    if (auto* manager = dynamic_cast<TzvServerManager*>(part); manager != nullptr && dmServerManager == nullptr)
      dmServerManager = manager;
    if (auto* log = dynamic_cast<TzvEventLog*>(part))
      log->OnSettingsLoaded() = [this](TzvComponent* aSender) { EventLogSettingsLoaded(aSender); };
  }
  for (size_t i = 0; i < table.size(); ++i) {
    if (!makeable[i]) continue;
    TzvComponent* part = Part(table[i].Name);
    // Neither lookup gives null here: the passes above kept only rows whose targets are made too.
    for (const auto& link : table[i].Links) dmLink(part, link.first, Part(link.second));
  }
  // The SQL engine is linked from its users' side (an engine without it still runs the navigational interface).
  if (auto* sql = dynamic_cast<TzvBaseSqlEngine*>(Part(u"SqlEngine"))) {
    if (dmServerEngine != nullptr) dmServerEngine->SetSqlEngine(sql);
    if (dmServerManager != nullptr) dmServerManager->SetSQLEngine(sql);
  }
  // The function registry's server-wide hub serves this engine and loads its own settings.
  if (dmServerEngine != nullptr) sServerFunctionsHub()->SetServerEngine(dmServerEngine);
  // .NET functions: a build with the Mono runtime hosts them before the stored assemblies load (the runtime itself
  // starts with the first load); a build without it keeps the no-host, which refuses every load.
  if (zvplMonoHostBuilt())
    zvplSetClrHost(zvplCreateMonoClrHost(zvplMonoDefaultLibraryPath(), zvplMonoDefaultInteropPath()));
  sServerFunctionsHub()->LoadFromStorage(nullptr);
  if (auto* log = dynamic_cast<TzvBaseLog*>(Part(u"EventLog"))) {
    // Missing classes are reported only now because the log is itself one of the parts. Without it
    // they remain in dmMissingClasses unreported.
    SetEventLog(log);
    for (const TzvString& cls : dmMissingClasses) lcLog(u"Class %s is not registered", {cls}, 0, TzvLogPriority::lpWarn);
  }
}

// Link names are plain text, so each is resolved by casts to the types it can join. The first pair
// that fits is linked and ends the method; an unknown name or an unsuitable part or target reaches
// the raise at the end.
void TdmServer::dmLink(TzvComponent* aPart, const TzvString& aLink, TzvComponent* aTarget) {
  if (aLink == u"EventLog") {
    auto* part = dynamic_cast<TzvLoggableComponent*>(aPart);
    auto* log = dynamic_cast<TzvBaseLog*>(aTarget);
    if (part != nullptr && log != nullptr) return part->SetEventLog(log);
  } else if (aLink == u"ServerEngine") {
    auto* engine = dynamic_cast<TzvBaseServerEngine*>(aTarget);
    if (engine != nullptr) {
      if (auto* manager = dynamic_cast<TzvServerManager*>(aPart)) return manager->SetServerEngine(engine);
      if (auto* handler = dynamic_cast<TzvServerCommandHandler*>(aPart)) return handler->SetServerEngine(engine);
      if (auto* monitor = dynamic_cast<TzvBaseEngineMonitor*>(aPart)) return monitor->SetServerEngine(engine);
    }
  } else if (aLink == u"CommandHandler") {
    auto* handler = dynamic_cast<TzvBaseCommandHandler*>(aTarget);
    if (handler != nullptr) {
      // Transports and plugin command handlers have separate setters for this link, so both types
      // are tried.
      if (auto* transport = dynamic_cast<TzvBaseTransport*>(aPart)) return transport->SetCommandHandler(handler);
      if (auto* plugin = dynamic_cast<TzvBasePluginCommandHandler*>(aPart)) return plugin->SetCommandHandler(handler);
    }
  } else if (aLink == u"SecuredTransport") {
    auto* secured = dynamic_cast<TzvBaseSecuredTransport*>(aTarget);
    auto* handler = dynamic_cast<TzvSecuredCommandHandler*>(aPart);
    if (secured != nullptr && handler != nullptr) return handler->SetSecuredTransport(secured);
  }
  zvcRaise(u"Cannot link %s.%s to %s", {aPart->Name(), aLink, aTarget != nullptr ? aTarget->Name() : TzvString()});
}

void TdmServer::HandleNotification(TzvComponent* aSender, TzvNotifyOp aNotifyOp, void* aData) {
  if (aNotifyOp == zvnoUnlink && aSender != nullptr) {
    // A part that goes away leaves the list and the shortcut pointers, so later lookups answer
    // null and not a dangling pointer.
    std::erase_if(dmParts, [aSender](const auto& p) { return p.second == aSender; });
    if (aSender == dmServerManager) dmServerManager = nullptr;
    if (aSender == dmServerEngine) dmServerEngine = nullptr;
    if (aSender == dmServerSettings) dmServerSettings = nullptr;
  }
  // aData is read as TzvStateChangeData only for this operation and only from the engine.
  if (aNotifyOp == zvnoStateChanged && aSender != nullptr && aSender == dmServerEngine && aData != nullptr)
    ServerEngineStateChanged(static_cast<TzvState>(static_cast<const TzvStateChangeData*>(aData)->To));
  TzvLoggableComponent::HandleNotification(aSender, aNotifyOp, aData);
}

// Answers null for an unknown name as well as for a row that could not be made. Callers may pass
// the result straight to dynamic_cast, which keeps null as null.
TzvComponent* TdmServer::Part(const TzvString& aName) const {
  for (const auto& p : dmParts)
    if (p.first == aName) return p.second;
  return nullptr;
}

void TdmServer::EventLogSettingsLoaded(TzvComponent* aSender) {
  auto* log = dynamic_cast<TzvEventLog*>(aSender);
  // A file name that came with the settings is kept; the default fills an empty one.
  if (log == nullptr || !log->FileName().empty()) return;
  std::filesystem::path exe(zvplExecutablePath());
  // stem() drops the folder and the last extension, so an executable named server.bin logs to
  // serverEvent.log in the home directory.
  log->SetFileName(zvAppHomeDirectory(zvAppHomeSubPath) + zvUtf8ToString(exe.stem().string()) + u"Event.log");
}

void TdmServer::ServerSettingChanged(TzvObject*) {
  if (dmServerManager != nullptr && dmServerSettings != nullptr)
    dmServerManager->SetAutoSaveConfig(dmServerSettings->AutosaveConfig());
}

// Only the two TCP transports are retried; for another sender it returns before the timer is
// touched.
void TdmServer::dmRetryTransport(TzvStateComponent* aTransport) {
  if (aTransport == Part(u"TCPIPv4Transport"))
    RetryTCPIPv4Transport = true;
  else if (aTransport == Part(u"zvWinsockTransport1"))
    RetryzvWinsockTransport1 = true;
  else
    return;
  // Every load that asks for a retry gets the full budget of ticks.
  RetryWinsockCount = 0;
  // One counter and one timer serve both transports, so a request for one also renews the tries of
  // the other. Enabling restarts the period, which puts the first try ten seconds from now.
  dmRetryTimer->SetEnabled(true);
}

// Makes one try at starting the named transport. aFlag is cleared only by a successful start, so
// after a failure the next tick tries again.
void TdmServer::dmRetryOne(bool& aFlag, const TzvString& aName) {
  auto* transport = dynamic_cast<TzvStateComponent*>(Part(aName));
  if (!aFlag || transport == nullptr || transport->Active()) return;
  // Puts the transport back to enabled and inactive, before a start and after a failed one, so
  // each try begins from the same state. Errors are dropped because the start itself shows whether
  // it worked.
  auto forceInactive = [transport] {
    try {
      transport->SetEnabled(true);
      transport->ChangeState(TzvState::zvsInactive);
    } catch (...) {
    }
  };
  // While the address still cannot be bound, the tick passes without a start (which would raise and log again): the
  // failure was reported once when the series began.
  if (auto* tcp = dynamic_cast<TzvWinsockTransport*>(transport)) {
    TzvString reason;
    // The flag stays set, so a later tick looks at the address again.
    if (!tcp->CanListen(reason)) return;
  }
  try {
    forceInactive();
    transport->SetActive(true);
    aFlag = false;
  } catch (...) {
    // The error is not logged; the flag left set is the only trace of this try.
    forceInactive();
  }
}

void TdmServer::tiRetryWinsockTransportTimer(TzvObject*) {
  dmRetryOne(RetryTCPIPv4Transport, u"TCPIPv4Transport");
  dmRetryOne(RetryzvWinsockTransport1, u"zvWinsockTransport1");
  ++RetryWinsockCount;
  // Ticks on which the address was still taken count too, so the series gives up after the sixth,
  // about a minute in. After an early success the remaining ticks do nothing, since dmRetryOne
  // returns on a cleared flag.
  if (RetryWinsockCount >= cdmRetryTicks) dmRetryTimer->SetEnabled(false);
}

void TdmServer::DataModuleDestroy() {
  // BeforeDestruction and the destructor both call this; the flag keeps the stop entry from being
  // written twice.
  if (dmDestroyHandled) return;
  dmDestroyHandled = true;
  // Under a tracer no stop entry is written. The function is tested before it is called because it
  // may have been replaced by an empty one.
  if (TracerAttached() && TracerAttached()()) return;
  // Written straight to the exception log, so the entry does not depend on the throw interposer being linked in.
  if (TzvExceptionHook* hook = zvExceptionHook()) {
    EzvZorvaneServerShutdown shutdown(u"*** Server stopped ***");
    uintptr_t frames[32];
    const int count = zvplCaptureBacktrace(frames, 32, 0);
    // The hook gets the local object, its type and the captured frames, so the entry looks like
    // that of an exception although nothing is thrown.
    hook->LogLanguageException(&shutdown, typeid(shutdown), frames, count);
  }
}

void TdmServer::ServerEngineStateChanged(TzvState aNewState) {
  // Only an inactive monitor is activated, so a repeated start notice does not activate it twice.
  // The trigger monitor has its own try block, so its failure does not keep the audit monitor from
  // starting.
  if (dmTriggerMonitor != nullptr && aNewState == TzvState::zvsStarted &&
      dmTriggerMonitor->State() == TzvState::zvsInactive) {
    try {
      dmTriggerMonitor->SetActive(true);
    } catch (const std::exception& e) {
      lcLog(u"The trigger monitor could not be activated: %s", {zvUtf8ToString(e.what())}, 0, TzvLogPriority::lpError);
    }
  }
  if (dmAuditMonitor == nullptr || aNewState != TzvState::zvsStarted ||
      dmAuditMonitor->State() != TzvState::zvsInactive)
    return;
  try {
    dmAuditMonitor->SetActive(true);
  } catch (const std::exception& e) {
    // The engine runs on without auditing; the reason goes to the log.
    lcLog(u"The audit monitor could not be activated: %s", {zvUtf8ToString(e.what())}, 0, TzvLogPriority::lpError);
  }
}

void TdmServer::BeforeDestruction() {
  // Comes first, so the stop entry is written while the parts still exist.
  DataModuleDestroy();
  // The function hub saves its settings and lets go of the engine before the parts go.
  if (TzvServerWideResolverHub* hub = sServerFunctionsHub(); hub->ServerEngine() == dmServerEngine) {
    // A failed save is logged and not raised, because the hub must still let go of the engine
    // afterwards.
    try {
      hub->SaveToStorage(nullptr);
    } catch (const std::exception& e) {
      lcLog(u"The function settings could not be saved: %s", {zvUtf8ToString(e.what())}, 0, TzvLogPriority::lpError);
    }
    hub->SetServerEngine(nullptr);
  }
  // Not owned: freed before the parts they watch.
  dmFreeMonitor(dmAuditMonitor);
  dmFreeMonitor(dmTriggerMonitor);
  if (dmRetryTimer) {
    dmRetryTimer->SetEnabled(false);
    // The handler captures this module and the timer is reference counted, so another holder could
    // keep it alive; taking the handler away ends the tie.
    dmRetryTimer->SetOnTimer({});
  }
  TzvLoggableComponent::BeforeDestruction();
}

TdmServer::~TdmServer() {
  DataModuleDestroy();
  dmRetryTimer = nullptr;
  // Clears the pointer also when the module is freed by other means than dmServerFree, so
  // dmServer() can make a new one.
  if (gdmInstance == this) gdmInstance = nullptr;
}

TdmServer* dmServer() {
  if (gdmInstance == nullptr) {
    std::error_code ec;
    // The executable's folder becomes the working directory before the parts are made, so relative
    // paths start there. On failure the directory stays as it was.
    std::filesystem::current_path(std::filesystem::path(zvplExecutablePath()).parent_path(), ec);
    // The pointer is set only after the constructor returns. Code that runs inside it must not
    // call dmServer(), which would begin a second module.
    gdmInstance = new TdmServer(nullptr);
  }
  return gdmInstance;
}

bool dmServerExists() { return gdmInstance != nullptr; }

void dmServerFree() {
  if (gdmInstance != nullptr) gdmInstance->Free();
  gdmInstance = nullptr;
}

// Must run before dmServer(), because dmMakeParts finds classes by name and leaves out rows whose
// class is not registered.
void zvServerStart() {
  // Calls nest: fetch_add answers the old count, so only the call that finds 0 registers.
  if (gdmStartCount.fetch_add(1) != 0) return;
  zvsdFmtBcdInitialize();
  zvsdRegisterDictionaryClasses();
  zvllRegisterCompressors();
  zvllRegisterBlowFishRC4();
  zvInstallSettingsSecretCodec();
  zvEventLogUnitStart();
  zvsdRegisterFieldMappers();
  zvsrRegisterFieldMappers();
  zvWinEventLogUnitStart();
  zvStorageStart();
  zvseRegisterAllEngines();
  zvsrServerLayerStart();
  zvsrAuditMonitorStart();
  zvstMessagesStart();
  TzvServerEngine::RegisterClasses();
  zvsqlInitialize();
  zvSqlEngineUnitStart();
  TzvServerCommandHandler::RegisterClasses();
  TzvWinsockTransport::RegisterClasses();
  TzvSecuredCommandHandler::RegisterClasses();
  TzvBlowfishRC4SecuredTransport::RegisterClasses();
  TzvNamedPipeTransport::RegisterClasses();
  TzvSharedMemoryTransport::RegisterClasses();
  zvHttpTransportRegisterClasses();
  TzvServerManager::RegisterClasses();
}

void zvServerStop() {
  // A stop without a start does nothing, and with two starts the first stop merely lowers the
  // count from 2 to 1.
  if (gdmStartCount.load() <= 0 || gdmStartCount.fetch_sub(1) != 1) return;
  // Takes things down broadly in reverse of the start: the manager first, compressors and
  // dictionary classes last. Free the module with dmServerFree beforehand, since its
  // BeforeDestruction still saves settings.
  TzvServerManager::UnregisterClasses();
  TzvBlowfishRC4SecuredTransport::UnregisterClasses();
  TzvSecuredCommandHandler::UnregisterClasses();
  TzvSharedMemoryTransport::UnregisterClasses();
  TzvNamedPipeTransport::UnregisterClasses();
  TzvWinsockTransport::UnregisterClasses();
  zvHttpTransportUnregisterClasses();
  TzvServerCommandHandler::UnregisterClasses();
  zvSqlEngineUnitStop();
  zvsqlFinalize();
  TzvServerEngine::UnregisterClasses();
  zvstMessagesStop();
  zvsrAuditMonitorStop();
  zvsrServerLayerStop();
  zvseUnregisterAllEngines();
  zvStorageStop();
  zvWinEventLogUnitEnd();
  zvsrUnregisterFieldMappers();
  zvsdUnregisterFieldMappers();
  zvEventLogUnitEnd();
  zvllUnregisterBlowFishRC4();
  zvllUnregisterCompressors();
  zvsdUnregisterDictionaryClasses();
}
