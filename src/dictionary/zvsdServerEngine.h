// The abstract server engine, its monitors and their extenders.
//
// The engine owns the list of open sessions, counts the engine objects and converts exceptions for all of them. A
// monitor is a state component linked to an engine; while started it is told of every extendable object created
// (and destroyed) and may attach extenders to it, which are then notified of the engine actions they subscribed to.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <shared_mutex>
#include <vector>

#include "zvllComponent.h"
#include "zvllLockedFuncs.h"
#include "zvllSync.h"
#include "zvsdServerObjects.h"

// Client version used when an exception is converted without an object.
inline constexpr int32_t zvEngineDefaultClientVersion = 47500;

// The five object counts of an engine.
enum class TzvEngineCounter : uint8_t { ecSession = 0, ecDatabase, ecTransContext, ecCursor, ecStatement };

// ---- TzvBaseServerEngine --------------------------------------------------------------------------------------------

class TzvBaseServerEngine : public TzvStateComponent {
public:
  ZV_CLASSINFO(TzvComponentClassInfo)
  explicit TzvBaseServerEngine(TzvComponent* aOwner = nullptr);
  ~TzvBaseServerEngine() override;

  // --- virtual operations ---
  // The boundary conversion with the engine's event log, aObject as the source and aObject's MinVersion as the
  // client version (47500 without an object). Call inside catch with std::current_exception().
  virtual TzvResult bseConvertException(const std::exception_ptr& aException, TzvAbstractServerObject* aObject);
  // The class of the engine's own exceptions (refused object creation, nested transactions).
  virtual const TzvComponentExceptionClass* bseGetExceptionClass() = 0;
  // Tells every started monitor, in list order.
  virtual void bseExtendableObjectCreated(TzvExtendableServerObject* aExtendableObject);
  virtual void bseExtendableObjectDestroyed(TzvExtendableServerObject* aExtendableObject);
  virtual TzvGuid bseGetServerGuid() = 0;
  virtual TzvString bseGetServerName() = 0;
  // "<ServerEngine>": the engine's own component instance creation; otherwise the dependents named aName (every
  // dependent for an empty name) until one answers a non-negative result. Class ids off the creatable list, and no
  // taker, give E_NOINTERFACE.
  virtual int32_t CreateInstanceByName(TzvAbstractServerObject* aSession, const TzvString& aName,
                                       const TzvGuid& aClassID, IzvInterface* aOuter, TzvInterfaceID aInterfaceID,
                                       TzvRef<IzvInterface>& aInterface);
  // Called when the last session left the session list.
  virtual void LastSessionClosed() {}
  virtual bool bseKeepSessionStats() { return false; }
  virtual bool IsSecureServer() { return false; }
  // SessionOpenEx with client version 47500.
  virtual TzvResult SessionOpen(TzvAbstractSession*& aSession, const TzvString& aUserName, const TzvString& aPassword,
                                const TzvString& aConnectedFrom, uint32_t aTimeout);
  virtual TzvResult SessionOpenEx(TzvAbstractSession*& aSession, const TzvString& aUserName, const TzvString& aPassword,
                                  const TzvString& aConnectedFrom, uint32_t aTimeout, int32_t aClientVersion) = 0;

  // --- overrides ---
  // Adds "Sessions" with every session as "[index]" when children are asked for.
  void WriteInfo(IzvExceptionDataContainer* aContainer) override;
  void AddDependent(TzvComponent* aItem) override;
  void RemoveDependent(TzvComponent* aItem) override;
  void GetStatsCaptions(TzvStringList& aList) override;
  void GetStatsValues(TzvStringList& aList) override;
  bool StatsShowUptime() override { return true; }
  // Frees every session, tail first, under the sessions padlock.
  void scStopping() override;

  // --- sessions (kept by the sessions themselves) ---
  // A session joins the list at the tail as it is created and leaves it as it is destroyed; the engine calls
  // LastSessionClosed when the list becomes empty.
  void bseSessionAdd(TzvAbstractServerObject* aSession);
  void bseSessionRemove(TzvAbstractServerObject* aSession);
  // Calls aProc for every session under the sessions padlock.
  void bseForEachSession(const std::function<void(TzvAbstractServerObject*)>& aProc);
  TzvPadlock& SessionsPadlock() { return bseSessionsPadlock; }

  // --- counts ---
  void bseCountChanged(TzvEngineCounter aCounter, int32_t aDelta) noexcept;
  int32_t SessionCount() const noexcept { return bseCount(TzvEngineCounter::ecSession); }
  int32_t DatabaseCount() const noexcept { return bseCount(TzvEngineCounter::ecDatabase); }
  int32_t TransContextCount() const noexcept { return bseCount(TzvEngineCounter::ecTransContext); }
  int32_t CursorCount() const noexcept { return bseCount(TzvEngineCounter::ecCursor); }
  int32_t StatementCount() const noexcept { return bseCount(TzvEngineCounter::ecStatement); }
  TzvGuid ServerGuid() { return bseGetServerGuid(); }
  TzvString ServerName() { return bseGetServerName(); }
  int32_t MonitorCount();

  // Raises the engine's exception class with aCode (its text from the message table).
  [[noreturn]] void bseRaise(TzvResult aCode);

private:
  int32_t bseCount(TzvEngineCounter aCounter) const noexcept {
    const int index = static_cast<int>(aCounter);
    return index < bsecPlainCounts ? bseCounts[index].load(std::memory_order_relaxed)
                                   : static_cast<int32_t>(bseStripedCounts[index - bsecPlainCounts].Sum());
  }

  TzvPadlock bseSessionsPadlock;
  std::vector<TzvAbstractServerObject*> bseSessions;
  // Monitors, ordered by address; object creation takes the read side, linking and unlinking the write side.
  std::shared_mutex bseMonitorsLock;
  std::vector<TzvBaseEngineMonitor*> bseMonitors;
  // Whether bseMonitors has any, changed under the write side: the notifications of object creation and destruction
  // (every cursor, several per statement of every session) read it instead of taking the read side, whose count is
  // one line that all sessions would write, while no monitor is linked.
  std::atomic<bool> bseHasMonitors{false};
  // Sessions, databases and transaction contexts are counted on one line each (the system storage decides by the
  // first two); cursors and statements, made and freed by every session's statements, on stripes (statistics only).
  static constexpr int bsecPlainCounts = static_cast<int>(TzvEngineCounter::ecCursor);
  std::atomic<int32_t> bseCounts[bsecPlainCounts] = {};
  TzvStripedCount bseStripedCounts[5 - bsecPlainCounts];
};

// ---- TzvBaseEngineExtender ------------------------------------------------------------------------------------------

class TzvBaseEngineExtender : public TzvLifetimeTrackedPersistent {
public:
  ZV_CLASSINFO(TzvClassInfo)
  // aActions: the actions this extender wants; an empty set means every action but eaRecordFulltextUpdate. The
  // extender joins the monitor's list and the object's list (whose action set grows by aActions).
  TzvBaseEngineExtender(TzvBaseEngineMonitor* aMonitor, TzvExtendableServerObject* aExtendableObject,
                        TzvEngineActions aActions = {});
  // Leaves the object's list, then the monitor's.
  ~TzvBaseEngineExtender() override;

  // Adds "Monitor" and "ExtendableObject".
  void WriteInfo(IzvExceptionDataContainer* aContainer) override;

  virtual int32_t beeQueryInterface(const TzvGuid& aClassID, IzvInterface* aOuter, TzvInterfaceID aInterfaceID,
                                    TzvRef<IzvInterface>& aInterface);
  virtual TzvResult Notify(TzvEngineAction aAction, bool aBefore, TzvEngineArgs aArgs) = 0;
  virtual void PrepareDestroy() {}

  TzvBaseEngineMonitor* Monitor() const noexcept { return beeMonitor; }
  TzvExtendableServerObject* ExtendableObject() const noexcept { return beeExtendableObject; }
  TzvEngineActions Actions() const noexcept { return beeActions; }

private:
  friend class TzvExtendableServerObject;
  friend class TzvBaseEngineMonitor;
  TzvBaseEngineMonitor* beeMonitor;
  TzvBaseEngineExtender* beeMonitorNext = nullptr;
  TzvBaseEngineExtender* beeMonitorPrev = nullptr;
  TzvExtendableServerObject* beeExtendableObject;
  TzvBaseEngineExtender* beeExtendableObjectNext = nullptr;
  TzvBaseEngineExtender* beeExtendableObjectPrev = nullptr;
  TzvEngineActions beeActions;
};

// ---- TzvBaseEngineMonitor -------------------------------------------------------------------------------------------

class TzvBaseEngineMonitor : public TzvStateComponent {
public:
  ZV_CLASSINFO(TzvComponentClassInfo)
  explicit TzvBaseEngineMonitor(TzvComponent* aOwner = nullptr);
  ~TzvBaseEngineMonitor() override;

  // Writer of ServerEngine: the monitor must be inactive to change engines.
  virtual void bemSetServerEngine(TzvBaseServerEngine* aValue);
  virtual void bemServerEngineStarted() {}
  virtual void bemServerEngineStopping() {}
  virtual void ExtendableObjectCreated(TzvExtendableServerObject*) {}
  virtual void ExtendableObjectDestroyed(TzvExtendableServerObject*) {}

  void HandleNotification(TzvComponent* aSender, TzvNotifyOp aNotifyOp, void* aData) override;
  void FollowStateChange(TzvComponent* aOther, bool aIsQuery, TzvState aFrom, TzvState aTo) override;
  bool IsDependentOn(TzvComponent* aOther) override;
  // Frees every extender of the monitor, head first.
  void scStopping() override;
  void GetPublishedProperties(TzvPropertyTable& aTable) const override;

  TzvBaseServerEngine* ServerEngine() const noexcept { return bemServerEngine; }
  void SetServerEngine(TzvBaseServerEngine* aValue) { bemSetServerEngine(aValue); }
  int32_t ExtenderCount();

private:
  friend class TzvBaseEngineExtender;
  friend class TzvExtendableServerObject;
  TzvBaseServerEngine* bemServerEngine = nullptr;
  TzvPadlock bemExtendersLock;
  TzvBaseEngineExtender* bemExtendersHead = nullptr;
  TzvBaseEngineExtender* bemExtendersTail = nullptr;
};

// ---- Abstract security monitor -------------------------------------------------------------------------------------

ZV_DECLARE_COMPONENT_EXCEPTION(EzvAbstractSecurityMonitorException, EzvStateComponentException);

class IzvLoggedInUser31000 : public virtual IzvInterface {
public:
  virtual TzvString GetUserName() = 0;
  virtual bool GetIsUser() = 0;
  virtual bool GetIsAdmin() = 0;
  virtual bool GetHasReadAccess() = 0;
  virtual bool GetHasWriteAccess() = 0;
  virtual void ChangePassword(const TzvString& aPassword) = 0;
};

// The abstract base of the monitor that decides log-ins. Its LogIn is not exposed through the information object:
// which callers may try a log-in (and how often) is decided by the security layer.
class TzvAbstractSecurityMonitor : public TzvBaseEngineMonitor {
public:
  ZV_CLASSINFO(TzvComponentClassInfo)
  explicit TzvAbstractSecurityMonitor(TzvComponent* aOwner = nullptr);

  virtual bool IsAdmin(const TzvString& aUserName, const TzvString& aPassword) = 0;
  virtual bool IsUser(const TzvString& aUserName, const TzvString& aPassword) = 0;
  virtual bool HasUsers() = 0;
  virtual bool HasAdmins() = 0;
  virtual TzvRef<IzvLoggedInUser31000> LogIn(const TzvString& aUserName, const TzvString& aPassword) = 0;

  bool UIStateVisible() override { return false; }
  void GetPublishedProperties(TzvPropertyTable& aTable) const override;

  int32_t MaxSessionCount() const noexcept { return aseMaxSessionCount; }
  void SetMaxSessionCount(int32_t aValue) noexcept { aseMaxSessionCount = aValue; }
  bool AlwaysLoginAdmins() const noexcept { return aseAlwaysLoginAdmins; }
  void SetAlwaysLoginAdmins(bool aValue) noexcept { aseAlwaysLoginAdmins = aValue; }

private:
  int32_t aseMaxSessionCount = 0;
  bool aseAlwaysLoginAdmins = false;
};

// ---- Request-close handlers -----------------------------------------------------------------------------------------

class IzvRequestCloseHandler : public virtual IzvInterface {
public:
  virtual void RequestClose(TzvObject* aSender) = 0;
};

class IzvRequestCloseHandlerEvent : public virtual IzvRequestCloseHandler {
public:
  virtual void Disconnect() = 0;
  // Disconnects and waits until no request runs the event on another thread: afterwards nothing the event refers to
  // is touched, so its owner may be freed. A request running on the calling thread itself is not waited for.
  virtual void DisconnectAndWait() = 0;
};

using TzvNotifyEvent = std::function<void(TzvObject* aSender)>;

// Wraps an event as the handler a cursor holder registers to be asked to close its cursor. Created disconnected
// when the event is empty; after Disconnect requests are ignored.
class TzvRequestCloseHandlerEvent : public TzvInterfacedObject, public IzvRequestCloseHandlerEvent {
public:
  explicit TzvRequestCloseHandlerEvent(TzvNotifyEvent aEvent);
  void RequestClose(TzvObject* aSender) override;
  void Disconnect() override;
  void DisconnectAndWait() override;

private:
  std::mutex rcheLock;
  std::condition_variable rcheIdle;
  TzvNotifyEvent rcheEvent;
  int32_t rcheRunning = 0; // requests running the event now, on any thread
  bool rcheDisconnected;
};

TzvRef<IzvRequestCloseHandler> zvRequestCloseHandlerEvent(TzvNotifyEvent aEvent);
