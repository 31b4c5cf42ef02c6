// The server manager: the one component that treats the running server as a whole. Linked to the server engine, it
// reaches every other server part through the engine's links (the module list), loads and saves the settings of all
// of them (the work settings: the settings table of the system database, or an INI file for exports and imports),
// activates, deactivates, starts and stops them, clears their statistics, tells whether the server serves, and runs
// the administrator log-in that guards the administration front end.
//
// Everything here runs on the main thread (the service thread in service mode); other threads reach it through
// zvSynchronize. The settings stores lock themselves.
#pragma once

#include <functional>
#include <map>
#include <memory>

#include "zvllComponent.h"
#include "zvsdServerEngine.h"
#include "zvsdSystemSettings.h"

// The sub-path of the home folder every part of the server keeps its files in.
inline constexpr char16_t zvAppHomeSubPath[] = u"Zorvane4\\zvServer";

// The notification a component's dependents receive after its configuration changed outside the settings (the alias
// handler sends it after an alias was added, changed or deleted through a session).
inline constexpr TzvNotifyOp zvnoConfigurationChanged = 8;

// Asks the user for credentials: aUserName and aPassword come in with the last attempt's values.
using TzvLoginCallback = std::function<void(TzvObject* aSender, TzvString& aUserName, TzvString& aPassword)>;
// The first component that failed in a bulk operation and its message.
using TzvServerErrorEvent = std::function<void(TzvObject* aSender, const TzvString& anError)>;

// Overwrites the characters of a secret held in memory before it is cleared.
void zvWipeString(TzvString& aValue) noexcept;

class TzvBaseServer : public TzvComponent {
public:
  ZV_CLASSINFO(TzvComponentClassInfo)
  explicit TzvBaseServer(TzvComponent* aOwner = nullptr);
  ~TzvBaseServer() override;

  // --- virtual operations, in this order ---
  virtual bool bsGetSecureServer();
  virtual bool bsCheckLogin(bool aForce);
  // Called by the constructor after the defaults (empty).
  virtual void bsInitialize() {}
  virtual void ActivateAll();
  virtual void DeActivateAll();
  virtual void StartStoppedModules();
  virtual void StopStartedModules();
  // aComponent nil: every listed component and the SQL engine; else that component alone (work settings only).
  virtual void SaveSettings(const TzvString& aFileName, TzvComponent* aComponent);
  // Loads every listed component's settings and applies the saved active states; aComponent is not used.
  virtual void LoadSettings(const TzvString& aFileName, TzvComponent* aComponent);
  // Whether the system database holds the settings table; aFileName is not used.
  virtual bool HasSettings(const TzvString& aFileName);

  void ClearAllStats();
  bool Authenticate(int32_t aTries, bool aForce);
  bool SecureServer() { return bsGetSecureServer(); }
  // The engine is linked and active and at least one listed transport is active.
  bool IsServerActive();
  // The last listed security monitor, or nil.
  TzvAbstractSecurityMonitor* SecurityMonitor();
  TzvDBServerConfiguration* ServerConfiguration() const noexcept { return bsServerConfig.get(); }

  // The components the bulk operations walk: the engine and every component reachable from it over links, leaving
  // out sessions, databases and cursors, ordered by display name ignoring case. Empty without an engine. The caller
  // frees the list.
  TzvIterationList* ModuleList();
  // The name of the work settings: home folder + the executable's name with the extension ".zvdbworksettings".
  static TzvString WorkSettingsFileName();
  const TzvString& SettingsFileName() const noexcept { return bsSettingsFileName; }
  void SetSettingsFileName(const TzvString& aValue) { bsSettingsFileName = aValue; }

  // --- published ---
  bool AutoSaveConfig() const noexcept { return bsAutoSaveConfig; }
  void SetAutoSaveConfig(bool aValue) noexcept { bsAutoSaveConfig = aValue; }
  int32_t LoginTries() const noexcept { return bsLoginTries; }
  void SetLoginTries(int32_t aValue) noexcept { bsLoginTries = aValue; }
  int32_t MaxUserCount() const noexcept { return bsMaxUserCount; }
  void SetMaxUserCount(int32_t aValue) noexcept { bsMaxUserCount = aValue; }
  const TzvString& Username() const noexcept { return bsUserName; }
  void SetUsername(const TzvString& aValue);
  // The password is held for the log-in only: it reads back empty.
  TzvString Password() const { return TzvString(); }
  void SetPassword(const TzvString& aValue);
  // Wipes and clears the held credentials.
  void ClearCredentials() noexcept;
  TzvLoginCallback& OnShowLogin() { return bsOnShowLogin; }
  TzvNotifyEvent& OnLoginError() { return bsOnLoginError; }
  TzvServerErrorEvent& OnError() { return bsOnError; }
  // Told of each TCP/IPv4 transport whose loaded Active value was true but which did not start while loading
  // (outside service mode); the data module retries it on its timer.
  std::function<void(TzvStateComponent* aTransport)>& OnRetryTransport() { return bsOnRetryTransport; }
  // Why a component whose loaded Active value was true did not start at the last load (the exception's text); empty
  // when it started or was not asked to.
  TzvString StartError(TzvStateComponent* aComponent) const;

  const TzvString& ServerName() const noexcept { return bsServerName; }
  bool IsSecure() const noexcept { return bsIsSecure; }

  void HandleNotification(TzvComponent* aSender, TzvNotifyOp aNotifyOp, void* aData) override;
  void GetPublishedProperties(TzvPropertyTable& aTable) const override;
  void BeforeDestruction() override;

protected:
  void bsSetServerEngine(TzvBaseServerEngine* aValue);
  void bsSetSQLEngine(TzvComponent* aValue);

  TzvBaseServerEngine* bsServerEngine = nullptr;
  // The SQL engine; any component until the SQL layer exists.
  TzvComponent* bsSQLEngine = nullptr;

private:
  // Reports the first failure of a bulk run through OnError; later ones are only counted.
  struct TzvBulkRun;
  void bsReportFailure(TzvBulkRun& aRun, TzvComponent* aComponent, const TzvString& aMessage);
  // Sets Enabled and forces the state to Inactive, ignoring errors.
  static void bsForceInactive(TzvStateComponent* aComponent) noexcept;
  // Sets every enabled state component of aList active or inactive; one that fails is forced inactive and reported.
  void bsSetEachActive(TzvIterationList& aList, bool aActive);
  void bsDescribeComponent(TzvBaseServerConfiguration& aStore, TzvComponent* aComponent);
  void bsSaveComponent(TzvBaseServerConfiguration& aStore, TzvComponent* aComponent);
  void bsLoadEngineSection(TzvBaseServerConfiguration& aStore);
  void bsApplyActiveStates(TzvIterationList& aList);

  bool bsIsSecure = false;
  TzvString bsServerName;
  int32_t bsLoginTries = 3;
  TzvNotifyEvent bsOnLoginError;
  TzvServerErrorEvent bsOnError;
  std::unique_ptr<TzvDBServerConfiguration, void (*)(TzvDBServerConfiguration*)> bsServerConfig;
  TzvLoginCallback bsOnShowLogin;
  TzvString bsUserName;
  TzvString bsPassword;
  int32_t bsMaxUserCount = -1;
  bool bsAutoSaveConfig = true;
  TzvString bsSettingsFileName;
  std::function<void(TzvStateComponent*)> bsOnRetryTransport;
  std::map<TzvStateComponent*, TzvString> bsStartErrors;
};

// The class the data module places under the name "Server"; publishes the engine and the SQL engine.
class TzvServerManager : public TzvBaseServer {
public:
  ZV_CLASSINFO(TzvComponentClassInfo)
  explicit TzvServerManager(TzvComponent* aOwner = nullptr) : TzvBaseServer(aOwner) {}

  TzvBaseServerEngine* ServerEngine() const noexcept { return bsServerEngine; }
  void SetServerEngine(TzvBaseServerEngine* aValue) { bsSetServerEngine(aValue); }
  TzvComponent* SQLEngine() const noexcept { return bsSQLEngine; }
  void SetSQLEngine(TzvComponent* aValue) { bsSetSQLEngine(aValue); }

  void GetPublishedProperties(TzvPropertyTable& aTable) const override;

  // Registers and unregisters TzvServerManager as a component class (the start calls).
  static void RegisterClasses();
  static void UnregisterClasses();
};
