// The server data module: the one container that makes, configures and links every server part. The parts come from
// a fixed table (name, class name, display name, category, properties set by name, links by name); a part is made
// only when its class is registered, and a part whose link target was not made is not made either. Nothing starts
// while the module is built: the settings load through the manager ("Server") decides what runs afterwards.
//
// Everything here runs on the main thread; the retry timer is a timer of the main loop.
#pragma once

#include <functional>
#include <set>
#include <vector>

#include "zvllComponent.h"
#include "zvllPlatformInterface.h"
#include "zvsrServerManager.h"
#include "zvsrServerSettings.h"

class TzvServerEngine;
class TzvAuditMonitor;
class TzvSqlTriggerMonitor;
class TzvServerCommandHandler;
class TzvBaseTransport;
class TzvEventLog;

// One part of the module's table. Properties are set through the part's property table; links name other parts of
// the table and are made through the link setters of the module.
struct TzvdmPartRow {
  TzvString Name;
  TzvString ClassName;
  TzvString DisplayName; // empty: the class's own
  TzvString Category;
  std::vector<std::pair<TzvString, TzvVariant>> Properties;
  std::vector<std::pair<TzvString, TzvString>> Links; // property name, target part
};

// The parts of the module, in the order they are made.
const std::vector<TzvdmPartRow>& zvdmPartTable();
// Parts that the first start leaves inactive: they run only when their settings make them active.
const std::vector<TzvString>& zvdmOffByDefault();

class TdmServer : public TzvLoggableComponent {
public:
  ZV_CLASSINFO(TzvComponentClassInfo)
  explicit TdmServer(TzvComponent* aOwner = nullptr);
  ~TdmServer() override;
  void BeforeDestruction() override;
  // A part that goes away (the main window frees the manager at shutdown) is forgotten.
  void HandleNotification(TzvComponent* aSender, TzvNotifyOp aNotifyOp, void* aData) override;

  // The part made for a row name, or nil when it was not made.
  TzvComponent* Part(const TzvString& aName) const;
  TzvServerManager* Server() const { return dmServerManager; }
  TzvServerEngine* ServerEngine() const { return dmServerEngine; }
  TzvServerSettings* ServerSettings() const { return dmServerSettings; }
  // The audit monitor the module makes in code (not owned: the module frees it); nil without an engine.
  TzvAuditMonitor* AuditMonitor() const { return dmAuditMonitor; }
  TzvSqlTriggerMonitor* TriggerMonitor() const { return dmTriggerMonitor; }
  // The class names of rows that were skipped because their class is not registered, each once.
  const std::vector<TzvString>& MissingClasses() const noexcept { return dmMissingClasses; }

  // --- handlers ---
  void EventLogSettingsLoaded(TzvComponent* aSender);
  // Each time the engine reaches Started while the audit monitor is Inactive, the monitor is activated.
  void ServerEngineStateChanged(TzvState aNewState);
  void ServerSettingChanged(TzvObject* aSender);
  void tiRetryWinsockTransportTimer(TzvObject* aSender);
  void DataModuleDestroy();

  // The retry timer and its state.
  IzvTimer* tiRetryWinsockTransport() const { return dmRetryTimer.Get(); }
  int32_t RetryWinsockCount = 0;
  bool RetryTCPIPv4Transport = false;
  bool RetryzvWinsockTransport1 = false;

  // Whether a tracer (debugger) is attached to the process: then the end of the server is not written to the
  // exception log. Replaceable for tests.
  static std::function<bool()>& TracerAttached();

private:
  void dmMakeParts();
  void dmLink(TzvComponent* aPart, const TzvString& aLink, TzvComponent* aTarget);
  void dmRetryTransport(TzvStateComponent* aTransport);
  void dmRetryOne(bool& aFlag, const TzvString& aName);

  std::vector<std::pair<TzvString, TzvComponent*>> dmParts;
  std::vector<TzvString> dmMissingClasses;
  TzvServerManager* dmServerManager = nullptr;
  TzvServerEngine* dmServerEngine = nullptr;
  TzvServerSettings* dmServerSettings = nullptr;
  TzvAuditMonitor* dmAuditMonitor = nullptr;
  TzvSqlTriggerMonitor* dmTriggerMonitor = nullptr;
  TzvRef<IzvTimer> dmRetryTimer;
  bool dmDestroyHandled = false;
};

// The module instance: made on first use (current folder = the executable's folder), with no owner.
TdmServer* dmServer();
// Frees the instance (the end of the process, or a test).
void dmServerFree();
// Whether an instance exists, without making one.
bool dmServerExists();

// Whether /proc/self/status names a tracer.
bool zvdmTracerPidSet();

// The server's start calls, in their documented order, and the stops in reverse. Counted: nested pairs are fine.
void zvServerStart();
void zvServerStop();
