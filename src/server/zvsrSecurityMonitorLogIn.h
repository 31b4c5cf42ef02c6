// The security monitor and its extenders: who may use a server engine, and what each session's user may do.
//
// A started TzvSecurityMonitor attaches a TzvSecurityExtenderSession to every session of its engine. That extender
// logs the session's user in (TzvSecurityMonitor::LogIn), refuses the session when the engine holds too many
// (MaxSessionCount, 9486) and hands a TzvSecurityExtenderBase carrying the same logged-in user to every child the
// session creates, and so on down the tree. Each extender checks the actions of its own object against the user's
// rights: alias changes (administrators only), cursor rights (read-only / write-only marks), table administration,
// and cursors on system tables. Everything is skipped for an object that ignores security (IgnoreSecurity), except
// the table passwords a session's user keeps (eaBuildPasswords).
//
// The logged-in user is reached through interfaces; the extenders use only IzvLoggedInUser46000 and
// IzvLoggedInUserInternal, so their decisions do not depend on where users are stored.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "zvllBaseCipher.h"
#include "zvllComponent.h"
#include "zvllSync.h"
#include "zvllTypes.h"
#include "zvsdServerEngine.h"
#include "zvsdServerObjects.h"
#include "zvsdTypes.h"
#include "zvsrSecurityMonitor.h"

// The security monitor's default cap of sessions at once ("MaxSessionCount"; -1 lifts it).
inline constexpr int32_t zvDefaultMaxSessionCount = 1024;

class TzvAbstractCursor;
class TzvAbstractSession;
class TzvSecurityMonitor;
class TzvSecurityExtenderInterface;

// ---- the logged-in user's interfaces --------------------------------------------------------------------------------

class IzvLoggedInUser46000 : public virtual IzvLoggedInUser31000 {
public:
  virtual TzvUnicodeStrings AliasesWithAccessRights() = 0;
  virtual TzvUnicodeStrings AliasesWithTableAccessRights() = 0;
  virtual TzvUnicodeStrings TablesWithAccessRights(const TzvString& aAlias) = 0;
  virtual bool GetHasReadAccess2(const TzvString& aAlias, const TzvString& aTable) = 0;
  virtual bool GetHasWriteAccess2(const TzvString& aAlias, const TzvString& aTable) = 0;
  virtual bool GetHasAdminAccess2(const TzvString& aAlias, const TzvString& aTable) = 0;
};

// What the security extenders and the enumerators need of a logged-in user.
class IzvLoggedInUserInternal : public virtual IzvLoggedInUser46000 {
public:
  // Appends the user's stored passwords for the table to aPasswords; 9986 for an invalid alias or table name.
  virtual TzvResult BuildPasswords(const TzvString& aAlias, const TzvString& aTable, TzvUnicodeStrings& aPasswords) = 0;
  virtual TzvSecurityTokens GetEffectiveAccessTokens(const TzvString& aAlias, const TzvString& aTable) = 0;
  // A new read-only cursor on the users table named with aNameSuffix; the caller closes it.
  virtual TzvAbstractCursor* GetCursorForEnumerator(const TzvString& aNameSuffix) = 0;
  virtual TzvString GetUserID() = 0;
};

// ---- the monitor as the session's callers see it --------------------------------------------------------------------

// The monitor's information as a session's security extender hands it out: a log-in check.
class IzvAbstractSecurityMonitorComponentInfo31000 : public virtual IzvInterface {
public:
  virtual TzvRef<IzvLoggedInUser31000> LogIn(const TzvString& aUserName, const TzvString& aPassword) = 0;
};

class IzvSecurityExtender31000 : public virtual IzvInterface {
public:
  virtual TzvRef<IzvAbstractSecurityMonitorComponentInfo31000> GetSecurityMonitor() = 0;
  virtual TzvRef<IzvLoggedInUser46000> GetLoggedInUser() = 0;
};

class IzvSecurityExtenderInternal : public virtual IzvInterface {
public:
  virtual void ExtenderDestroyed() = 0;
};

// {AB65C05B-90BA-44BC-8D73-09132DE3D55B}: the class id under which a session's "<Extenders>" answer the security
// extender. Registered on the creatable list while a security monitor is started.
inline constexpr TzvGuid zvSecurityExtenderClassID = {
    0xAB65C05B, 0x90BA, 0x44BC, {0x8D, 0x73, 0x09, 0x13, 0x2D, 0xE3, 0xD5, 0x5B}};

// Failed log-ins one session may try through GetSecurityMonitor before every further try answers "not logged in"
// without being checked.
inline constexpr int32_t zvcSecurityLogInTries = 3;

// A user that is nobody: every question answers no, every change is refused.
TzvRef<IzvLoggedInUserInternal> zvNotLoggedInUser(const TzvString& aUserName);

// ---- TzvSecurityMonitor ---------------------------------------------------------------------------------------------

class TzvSecurityMonitor : public TzvAbstractSecurityMonitor {
public:
  ZV_CLASSINFO(TzvComponentClassInfo)
  explicit TzvSecurityMonitor(TzvComponent* aOwner = nullptr);
  ~TzvSecurityMonitor() override;

  // --- TzvAbstractSecurityMonitor ---
  // The monitor must be started. Wrong credentials do not raise: the answer's GetIsUser is false.
  TzvRef<IzvLoggedInUser31000> LogIn(const TzvString& aUserName, const TzvString& aPassword) override;
  bool IsUser(const TzvString& aUserName, const TzvString& aPassword) override;
  bool IsAdmin(const TzvString& aUserName, const TzvString& aPassword) override;
  bool HasUsers() override { return true; }
  bool HasAdmins() override { return true; }
  // Attaches a session extender to every new session.
  void ExtendableObjectCreated(TzvExtendableServerObject* aExtendableObject) override;

  // --- component ---
  void GetConfigSettings(TzvBaseSettings& aSettings) override;
  void LoadConfig(TzvBaseComponentConfiguration& aConfig) override;
  void SaveConfig(TzvBaseComponentConfiguration& aConfig) override;
  void GetPublishedProperties(TzvPropertyTable& aTable) const override;
  // Starting the engine starts its monitor.
  bool ShouldFollow(TzvComponent* aOther, bool aIsQuery, TzvStateTransition aOtherTransition,
                    TzvState aTarget) override;
  void scStarting() override;
  void scStopping() override;
  // Imports the legacy users into a users table this start created, then shows the first password once.
  void scAfterStarted() override;

  // Whether lock-failure reasons show other sessions' users to every session (not only to administrators).
  bool DiscloseLockOwners() const noexcept { return smDiscloseLockOwners.load(); }
  void SetDiscloseLockOwners(bool aValue) noexcept { smDiscloseLockOwners.store(aValue); }

  // The session-limit decision of a new session (aSession already on the engine's list), under the monitor's
  // padlock so that concurrent log-ins cannot pass the limit together: 0 or 9486.
  TzvResult smCheckSessionLimit(TzvAbstractSession* aSession, bool aIsAdmin);

  // The monitor's session-facing information object (LogIn with a per-session failure budget).
  TzvRef<IzvAbstractSecurityMonitorComponentInfo31000> smLogInGate(std::shared_ptr<std::atomic<int32_t>> aFailures);

  // A user opened with the administrator key for change (no password; Disabled is not looked at).
  TzvRef<IzvLoggedInUser31000> smLogInWithAdminKey(const TzvString& aUserName, const TzvSecurityKey& aAdminKey);
  // A container from the pool, or a new one (always new for aFirst, which builds or upgrades the users table).
  TzvSecurityConfigAccessContainer* smGetConfigAccess(bool aFirst);
  // Back to the pool while the monitor is started, else freed.
  void smReturnConfigAccess(TzvSecurityConfigAccessContainer* aContainer);
  // The key-wrap class of new keys: the one of the stored administrator key (nil before the start).
  TzvBaseCipherClass smCipher() const noexcept { return smCipherClass.load(); }
  // Idle containers (diagnostics and tests).
  int32_t PooledContainerCount();

  // Called once, on the start that made the administrator, with its first password (which is also in the file
  // "initial-admin-password" of the system database's folder); not called when a legacy password replaced it.
  std::function<void(TzvSecurityMonitor* aSender, const TzvString& aPassword)> OnFirstAdministrator;

protected:
  // The logged-in user for a name and password (no administrator key), or for a name opened with an administrator
  // key (no password). Never raises for wrong credentials.
  virtual TzvRef<IzvLoggedInUser31000> smCreateLoggedInUser(const TzvString& aUserName, const TzvString& aPassword,
                                                            const TzvSecurityKey& aAdminKey);
  // Makes sure the users table exists and holds "Administrator" before the monitor is started.
  virtual void smStartUsers();
  // Frees the pooled containers when the monitor stops.
  virtual void smStopUsers();

private:
  bool smEnsureAdministrator(TzvSecurityConfigAccessContainer* aContainer);
  void smImportLegacyUsers();
  void smAfterStartDone() noexcept;
  void smFreePool() noexcept;
  void smLoadLegacyUsers(TzvBaseComponentConfiguration& aConfig);
  void smSaveLegacyUsers(TzvBaseComponentConfiguration& aConfig);

  std::mutex smPoolLock;
  std::vector<TzvSecurityConfigAccessContainer*> smPool;
  std::atomic<TzvBaseCipherClass> smCipherClass{nullptr};
  // Legacy users of the settings, sorted by name ignoring case.
  std::vector<TzvRef<TzvSecurityTokenContainer>> smUserList;
  int32_t smLegacyReadCount = 0;
  int32_t smLegacyToClear = 0;
  bool smNewAdminCreated = false;
  TzvString smFirstPassword;
  TzvString smFirstPasswordFolder;
  std::atomic<bool> smDiscloseLockOwners{false};
  // Serialises the session-limit decisions.
  std::mutex smSessionLimitLock;
  bool smDisclosureInstalled = false;
  bool smCreatableRegistered = false;
};

// ---- extenders ------------------------------------------------------------------------------------------------------

class TzvSecurityExtenderBase : public TzvBaseEngineExtender {
public:
  ZV_CLASSINFO(TzvClassInfo)
  TzvSecurityExtenderBase(TzvSecurityMonitor* aSecurityMonitor, TzvRef<IzvLoggedInUser46000> aLoggedInUser,
                          TzvExtendableServerObject* aExtendableObject,
                          std::shared_ptr<std::atomic<int32_t>> aLogInFailures);
  ~TzvSecurityExtenderBase() override;

  int32_t beeQueryInterface(const TzvGuid& aClassID, IzvInterface* aOuter, TzvInterfaceID aInterfaceID,
                            TzvRef<IzvInterface>& aInterface) override;
  TzvResult Notify(TzvEngineAction aAction, bool aBefore, TzvEngineArgs aArgs) override;

  const TzvRef<IzvLoggedInUser46000>& LoggedInUser() const noexcept { return sebLoggedInUser; }
  TzvSecurityMonitor* SecurityMonitor() const noexcept;

protected:
  // Whether the user is logged in.
  bool sebIsUser();
  // The tokens of the user for a table of aAlias (empty when the user offers no rights rule).
  TzvSecurityTokens sebTokens(const TzvString& aAlias, const TzvString& aTable);
  TzvResult sebChildCreate(TzvObject* aChild);
  TzvResult sebCursorCreate();
  TzvResult sebTableAdministration(TzvEngineAction aAction, TzvEngineArgs aArgs);

  TzvRef<IzvLoggedInUser46000> sebLoggedInUser;
  // The failed log-ins of the session through GetSecurityMonitor, shared by the extenders below it.
  std::shared_ptr<std::atomic<int32_t>> sebLogInFailures;

private:
  std::mutex sebInterfaceLock;
  TzvRef<IzvSecurityExtenderInternal> sebInterface;
  TzvSecurityExtenderInterface* sebInterfaceObject = nullptr;
};

class TzvSecurityExtenderSession : public TzvSecurityExtenderBase {
public:
  ZV_CLASSINFO(TzvClassInfo)
  // Logs the session's user in and marks the session authenticated when the user is one.
  TzvSecurityExtenderSession(TzvSecurityMonitor* aSecurityMonitor, TzvAbstractSession* aSession);
  ~TzvSecurityExtenderSession() override;

  TzvResult Notify(TzvEngineAction aAction, bool aBefore, TzvEngineArgs aArgs) override;

  // Whether the session's user is an administrator (fixed at log-in).
  bool IsAdministrator() const noexcept { return sesIsAdmin; }

private:
  TzvAbstractSession* sesSession;
  bool sesIsAdmin = false;
};

// What a caller gets for the security extender class id: the monitor (a log-in check) and the session's user. It
// outlives its extender: the user stays.
class TzvSecurityExtenderInterface : public TzvAggregatableObject,
                                     public IzvSecurityExtender31000,
                                     public IzvSecurityExtenderInternal {
public:
  TzvSecurityExtenderInterface(TzvSecurityExtenderBase* aExtender, TzvRef<IzvLoggedInUser46000> aLoggedInUser,
                               TzvRef<IzvAbstractSecurityMonitorComponentInfo31000> aMonitor);

  TzvRef<IzvAbstractSecurityMonitorComponentInfo31000> GetSecurityMonitor() override;
  TzvRef<IzvLoggedInUser46000> GetLoggedInUser() override;
  void ExtenderDestroyed() override;

private:
  std::atomic<TzvSecurityExtenderBase*> seiExtender;
  TzvRef<IzvLoggedInUser46000> seiLoggedInUser;
  TzvRef<IzvAbstractSecurityMonitorComponentInfo31000> seiMonitor;
};

// Whether the session belongs to a logged-in administrator, as its security extender recorded at log-in. Takes only
// a leaf lock of its own (it runs inside lock-failure reasons, under the table lock container's lock).
bool zvSecuritySessionIsAdministrator(const TzvAbstractSession* aSession) noexcept;
