// Command handlers and plug-ins.
//
// A listening transport hands every session event and every incoming message to its command handler
// (TzvBaseCommandHandler). Plug-ins extend a command handler with messages of their own: a
// TzvBasePluginCommandHandler linked to a command handler (its CommandHandler property) is offered the messages
// and told when sessions come and go; a TzvBasePluginEngine holds the plug-in's state and, when it needs one, a
// session through which it sends requests.
//
// Locking: bchProcess and the notifications hold the plug-in list's portal for reading (they run on many transport
// threads at once); linking and unlinking a plug-in takes it for writing. The portal is re-entrant, so a plug-in may
// call back into its command handler while it runs.
//
// State cascade: a plug-in engine that needs a session depends on it; a plug-in command handler depends on its
// plug-in engine and also follows it up, so starting the engine starts its plug-in command handlers and stopping it
// stops them first. Neither depends on the command handler.
#pragma once

#include <cstdint>

#include "zvllComponent.h"
#include "zvllDataMessages.h"
#include "zvllList.h"

class TzvBaseTransport;
class TzvBasePluginCommandHandler;

ZV_DECLARE_COMPONENT_EXCEPTION(EzvCommandHandlerException, EzvStateComponentException);
ZV_DECLARE_COMPONENT_EXCEPTION(EzvPluginException, EzvStateComponentException);
ZV_DECLARE_COMPONENT_EXCEPTION(EzvPluginEngineException, EzvPluginException);
ZV_DECLARE_COMPONENT_EXCEPTION(EzvPluginCommandHandlerException, EzvPluginException);

extern const TzvComponentExceptionClass zvCommandHandlerExceptionClass;
extern const TzvComponentExceptionClass zvPluginExceptionClass;
extern const TzvComponentExceptionClass zvPluginEngineExceptionClass;
extern const TzvComponentExceptionClass zvPluginCommandHandlerExceptionClass;

// ---- TzvBaseCommandHandler -----------------------------------------------------------------------------------------

class TzvBaseCommandHandler : public TzvStateComponent {
public:
  ZV_CLASSINFO(TzvComponentClassInfo)
  explicit TzvBaseCommandHandler(TzvComponent* aOwner = nullptr);
  ~TzvBaseCommandHandler() override;

  // A client logs in through aTransport. Base: 12289 "bchAddSession not supported by TzvBaseCommandHandler".
  virtual TzvResult bchAddSession(TzvBaseTransport* aTransport, const TzvString& aUserName, const TzvString& aPassword,
                                  const TzvString& aConnectedFrom, uint32_t aTimeOut, int32_t aClientVersion,
                                  TzvSessionID& aSessionID, int32_t& aServerVersion);
  // The client logged out. Base: 0.
  virtual TzvResult bchRemoveSession(TzvBaseTransport* aTransport, TzvSessionID aSessionID);
  // The session's connection broke. Base: tells the plug-ins with this build's protocol version.
  virtual void bchSessionFailed(TzvBaseTransport* aTransport, TzvSessionID aSessionID);
  // Tell every started plug-in command handler; an exception of the root class from one plug-in is converted
  // (aVersion is the peer's protocol version), logged through that plug-in and the next one is told.
  virtual void bchNotifyAddSession(TzvBaseTransport* aTransport, const TzvString& aUserName, TzvObject* aSession,
                                   int32_t aVersion);
  virtual void bchNotifyRemoveSession(TzvBaseTransport* aTransport, TzvSessionID aSessionID, int32_t aVersion);
  virtual void bchNotifySessionFailed(TzvBaseTransport* aTransport, TzvSessionID aSessionID, int32_t aVersion);
  // Offers aMessage to the started plug-in command handlers in list order until one handles it. A message nobody
  // handles gets no reply here; exceptions of a plug-in pass on to the transport.
  virtual void bchProcess(TzvDataMessage* aMessage);
  virtual TzvGuid bchServerGUID() = 0;
  // The name a listening transport reports when it has none of its own. Base: empty.
  virtual TzvString bchServerName();

  // Linking a plug-in command handler also adds it to the plug-in list (removing: removes it).
  void AddDependent(TzvComponent* aItem) override;
  void RemoveDependent(TzvComponent* aItem) override;
  bool UISettingsVisible() override { return false; }

  // Number of linked plug-in command handlers (diagnostics and tests).
  int32_t PluginCount();

protected:
  // Runs aProc(plug-in) for every started plug-in command handler in list order, under the read lock.
  template <class F> void ForEachStartedPlugin(F&& aProc);

  TzvListPortal* bchPlugins; // pointer-sorted, does not own the plug-ins
};

// ---- plug-in bases -------------------------------------------------------------------------------------------------

class TzvBasePlugin : public TzvStateComponent {
public:
  ZV_CLASSINFO(TzvComponentClassInfo)
  explicit TzvBasePlugin(TzvComponent* aOwner = nullptr) : TzvStateComponent(aOwner) {}
};

class TzvBasePluginEngine : public TzvBasePlugin {
public:
  ZV_CLASSINFO(TzvComponentClassInfo)
  explicit TzvBasePluginEngine(TzvComponent* aOwner = nullptr);

  // Whether the engine sends requests through a session (base False).
  virtual bool NeedsSession() { return false; }

  // The session component (linked both ways, not owned). Changing it requires the engine inactive.
  TzvStateComponent* Session() const noexcept { return bpeSession; }
  void SetSession(TzvStateComponent* aValue);
  uint32_t Timeout() const noexcept { return bpeTimeout; }
  void SetTimeout(uint32_t aValue) noexcept { bpeTimeout = aValue; }

  bool IsDependentOn(TzvComponent* aOther) override;
  void HandleNotification(TzvComponent* aSender, TzvNotifyOp aNotifyOp, void* aData) override;
  // With NeedsSession: "No Session assigend" without a session, "The Session must support IzvSessionRequests"
  // when it lacks that interface.
  void scInitialize() override;

protected:
  TzvStateComponent* bpeSession = nullptr;
  uint32_t bpeTimeout = 0;
};

class TzvBasePluginCommandHandler : public TzvBasePlugin {
public:
  ZV_CLASSINFO(TzvComponentClassInfo)
  explicit TzvBasePluginCommandHandler(TzvComponent* aOwner = nullptr) : TzvBasePlugin(aOwner) {}

  // Property writers: nothing when unchanged; the plug-in must be inactive; unlink the old, store, link the new.
  virtual void WriteCommandHandler(TzvBaseCommandHandler* aValue);
  virtual void WritePluginEngine(TzvBasePluginEngine* aValue);
  // Session hooks (base: nothing).
  virtual void bpchAddSession(TzvBaseTransport* aTransport, const TzvString& aUserName, TzvObject* aSession);
  virtual void bpchRemoveSession(TzvBaseTransport* aTransport, TzvSessionID aSessionID);
  virtual void bpchSessionFailed(TzvBaseTransport* aTransport, TzvSessionID aSessionID);
  // Serves aMessage when it is one of the plug-in's own and sets aHandled.
  virtual void bpchProcess(TzvDataMessage* aMessage, bool& aHandled) = 0;

  TzvBaseCommandHandler* CommandHandler() const noexcept { return bpchCmdHandler; }
  void SetCommandHandler(TzvBaseCommandHandler* aValue) { WriteCommandHandler(aValue); }
  TzvBasePluginEngine* PluginEngine() const noexcept { return bpchPluginEngine; }
  void SetPluginEngine(TzvBasePluginEngine* aValue) { WritePluginEngine(aValue); }

  bool UISettingsVisible() override { return false; }
  bool IsDependentOn(TzvComponent* aOther) override;
  // Also follows an upward step of its plug-in engine when its own step is upward too.
  bool ShouldFollow(TzvComponent* aOther, bool aIsQuery, TzvStateTransition aOtherTransition,
                    TzvState aTarget) override;
  void HandleNotification(TzvComponent* aSender, TzvNotifyOp aNotifyOp, void* aData) override;

protected:
  TzvBaseCommandHandler* bpchCmdHandler = nullptr;
  TzvBasePluginEngine* bpchPluginEngine = nullptr;
};

template <class F> void TzvBaseCommandHandler::ForEachStartedPlugin(F&& aProc) {
  TzvListReadLock lock(*bchPlugins);
  TzvWriteableList& list = lock.List();
  for (int32_t i = 0; i < list.Count(); ++i) {
    auto* plugin = static_cast<TzvBasePluginCommandHandler*>(list.Items(i));
    if (plugin->State() != TzvState::zvsStarted) continue;
    if (!aProc(plugin)) break;
  }
}
