/*
 * Passes session events and incoming messages from a transport on to linked plug-ins, and keeps
 * the links between plug-ins, their engine, the session and the command handler. Linking a plug-in
 * command handler puts it into bchPlugins; the notification methods and bchProcess then walk that
 * list under its read lock and skip plug-ins that are not started. Property setters need an
 * inactive plug-in, because they drop one link and create another. When a linked component goes
 * away, HandleNotification clears the pointer to it, and a plug-in that cannot work without that
 * component is deactivated first.
 */
#include "zvllCommandHandler.h"

#include "zvllConvertException.h"
#include "zvllTransport.h"

// Each descriptor pairs a class name with the function that throws that type. The class infos
// below point to them, so zvcRaise on a plug-in engine throws EzvPluginEngineException without any
// override in the engine.
const TzvComponentExceptionClass zvCommandHandlerExceptionClass{
    u"EzvCommandHandlerException", &zvRaiseComponentExceptionAs<EzvCommandHandlerException>};
const TzvComponentExceptionClass zvPluginExceptionClass{u"EzvPluginException",
                                                        &zvRaiseComponentExceptionAs<EzvPluginException>};
const TzvComponentExceptionClass zvPluginEngineExceptionClass{u"EzvPluginEngineException",
                                                              &zvRaiseComponentExceptionAs<EzvPluginEngineException>};
const TzvComponentExceptionClass zvPluginCommandHandlerExceptionClass{
    u"EzvPluginCommandHandlerException", &zvRaiseComponentExceptionAs<EzvPluginCommandHandlerException>};

ZV_DEFINE_CLASSINFO(TzvBaseCommandHandler, TzvComponentClassInfo,
                    (u"TzvBaseCommandHandler", &TzvStateComponent::zvClassInfo, nullptr,
                     &zvCommandHandlerExceptionClass));
ZV_DEFINE_CLASSINFO(TzvBasePlugin, TzvComponentClassInfo,
                    (u"TzvBasePlugin", &TzvStateComponent::zvClassInfo, nullptr, &zvPluginExceptionClass));
ZV_DEFINE_CLASSINFO(TzvBasePluginEngine, TzvComponentClassInfo,
                    (u"TzvBasePluginEngine", &TzvBasePlugin::zvClassInfo, nullptr, &zvPluginEngineExceptionClass));
ZV_DEFINE_CLASSINFO(TzvBasePluginCommandHandler, TzvComponentClassInfo,
                    (u"TzvBasePluginCommandHandler", &TzvBasePlugin::zvClassInfo, nullptr,
                     &zvPluginCommandHandlerExceptionClass));

// ---- TzvBaseCommandHandler -----------------------------------------------------------------------------------------

TzvBaseCommandHandler::TzvBaseCommandHandler(TzvComponent* aOwner) : TzvStateComponent(aOwner) {
  // If creating the portal throws, the destructor of this class never runs, so the list has to be
  // released in the handler.
  auto* list = new TzvSortedList();
  try {
    bchPlugins = new TzvListPortal(list);
  } catch (...) {
    list->Free();
    throw;
  }
}

TzvBaseCommandHandler::~TzvBaseCommandHandler() {
  // The links are gone by now (destruction began with the going-away notification); the base destructors no
  // longer reach the overrides that use the list.
  bchPlugins->Free();
  bchPlugins = nullptr;
}

// Session support has to come from a derived class; this version leaves aSessionID and
// aServerVersion untouched and only returns the error code.
TzvResult TzvBaseCommandHandler::bchAddSession(TzvBaseTransport*, const TzvString&, const TzvString&, const TzvString&,
                                               uint32_t, int32_t, TzvSessionID&, int32_t&) {
  return zvSetMessage(zvrcCapabilityNotSupported, TzvString(u"bchAddSession not supported by TzvBaseCommandHandler"));
}

TzvResult TzvBaseCommandHandler::bchRemoveSession(TzvBaseTransport*, TzvSessionID) {
  return 0;
}

void TzvBaseCommandHandler::bchSessionFailed(TzvBaseTransport* aTransport, TzvSessionID aSessionID) {
  bchNotifySessionFailed(aTransport, aSessionID, zvcZorvaneVersion);
}

namespace {

// Calls aHook on aPlugin; an exception of the root class is converted and logged through the plug-in.
template <class F>
void NotifyPlugin(TzvBasePluginCommandHandler* aPlugin, const char16_t* aWhat, int32_t aVersion, F&& aHook) {
  // Only exceptions derived from Exception stop here. Anything else leaves the walk, and the
  // plug-ins further down the list are not told.
  try {
    aHook();
  } catch (const Exception& e) {
    const TzvResult code = ConvertException(std::current_exception(), nullptr, nullptr, aVersion);
    aPlugin->lcLog(u"Exception while sending %s notifications to plugins: %s: %s", {aWhat, e.ClassName(), e.Message()},
                   code, TzvLogPriority::lpError, u"default");
  }
}

} // namespace

void TzvBaseCommandHandler::bchNotifyAddSession(TzvBaseTransport* aTransport, const TzvString& aUserName,
                                                TzvObject* aSession, int32_t aVersion) {
  ForEachStartedPlugin([&](TzvBasePluginCommandHandler* aPlugin) {
    NotifyPlugin(aPlugin, u"AddSession", aVersion, [&] { aPlugin->bpchAddSession(aTransport, aUserName, aSession); });
    // Returning true keeps the walk going: a session event concerns each started plug-in, unlike a
    // message in bchProcess, which has one taker.
    return true;
  });
}

void TzvBaseCommandHandler::bchNotifyRemoveSession(TzvBaseTransport* aTransport, TzvSessionID aSessionID,
                                                   int32_t aVersion) {
  ForEachStartedPlugin([&](TzvBasePluginCommandHandler* aPlugin) {
    NotifyPlugin(aPlugin, u"RemoveSession", aVersion, [&] { aPlugin->bpchRemoveSession(aTransport, aSessionID); });
    return true;
  });
}

void TzvBaseCommandHandler::bchNotifySessionFailed(TzvBaseTransport* aTransport, TzvSessionID aSessionID,
                                                   int32_t aVersion) {
  ForEachStartedPlugin([&](TzvBasePluginCommandHandler* aPlugin) {
    NotifyPlugin(aPlugin, u"SessionFailed", aVersion, [&] { aPlugin->bpchSessionFailed(aTransport, aSessionID); });
    return true;
  });
}

void TzvBaseCommandHandler::bchProcess(TzvDataMessage* aMessage) {
  // The flag is shared by all calls of the walk. With three started plug-ins of which the second
  // sets it, the function returns false after the second and the third never sees the message.
  bool handled = false;
  ForEachStartedPlugin([&](TzvBasePluginCommandHandler* aPlugin) {
    aPlugin->bpchProcess(aMessage, handled);
    return !handled;
  });
}

TzvString TzvBaseCommandHandler::bchServerName() {
  return TzvString();
}

void TzvBaseCommandHandler::AddDependent(TzvComponent* aItem) {
  TzvStateComponent::AddDependent(aItem);
  // Other components can link to the command handler too; they get the ordinary link from the base
  // class but no place in the plug-in list.
  if (auto* plugin = dynamic_cast<TzvBasePluginCommandHandler*>(aItem)) {
    TzvListWriteLock lock(*bchPlugins);
    // Stored as a TzvBasePluginCommandHandler pointer, the type to which ForEachStartedPlugin
    // casts the untyped items back.
    lock.List().Add(plugin);
  }
}

void TzvBaseCommandHandler::RemoveDependent(TzvComponent* aItem) {
  TzvStateComponent::RemoveDependent(aItem);
  // Removal goes by address and without a dynamic_cast, which would no longer recognise a plug-in
  // whose derived part is already destroyed.
  if (bchPlugins == nullptr || aItem == nullptr) return;
  TzvListWriteLock lock(*bchPlugins);
  lock.List().Remove(aItem);
}

int32_t TzvBaseCommandHandler::PluginCount() {
  return bchPlugins->Count();
}

// ---- TzvBasePluginEngine -------------------------------------------------------------------------------------------

TzvBasePluginEngine::TzvBasePluginEngine(TzvComponent* aOwner) : TzvBasePlugin(aOwner) {
  SetDisplayCategory(u"Plugins");
}

void TzvBasePluginEngine::SetSession(TzvStateComponent* aValue) {
  if (aValue == bpeSession) return;
  // Comes before any change, so that when it raises, the old session and its link are still in
  // place. While designing or updating it deactivates the engine instead of raising.
  EnsureInactive();
  if (bpeSession != nullptr) UnlinkComponent(bpeSession);
  bpeSession = aValue;
  if (bpeSession != nullptr) LinkComponent(bpeSession);
}

bool TzvBasePluginEngine::IsDependentOn(TzvComponent* aOther) {
  // With this answer the session is started before the engine and the engine is stopped before the
  // session; an engine that needs no session ignores its state.
  return aOther != nullptr && aOther == bpeSession && NeedsSession();
}

void TzvBasePluginEngine::HandleNotification(TzvComponent* aSender, TzvNotifyOp aNotifyOp, void* aData) {
  if (aNotifyOp == zvnoUnlink && aSender != nullptr && aSender == bpeSession) {
    // Deactivation comes before the pointer is cleared, so hooks that run on the way down can
    // still reach the session. The base call afterwards drops the link.
    SetActive(false);
    bpeSession = nullptr;
  }
  TzvBasePlugin::HandleNotification(aSender, aNotifyOp, aData);
}

void TzvBasePluginEngine::scInitialize() {
  TzvBasePlugin::scInitialize();
  // The session is checked on activation and not in SetSession, so it may be assigned at any time
  // while inactive. A raise here makes ChangeState return the engine to Inactive.
  if (!NeedsSession()) return;
  if (bpeSession == nullptr) zvcRaise(TzvString(u"No Session assigend"));
  if (dynamic_cast<IzvSessionRequests*>(bpeSession) == nullptr)
    zvcRaise(TzvString(u"The Session must support IzvSessionRequests"));
}

// ---- TzvBasePluginCommandHandler -----------------------------------------------------------------------------------

void TzvBasePluginCommandHandler::WriteCommandHandler(TzvBaseCommandHandler* aValue) {
  if (aValue == bpchCmdHandler) return;
  EnsureInactive();
  if (bpchCmdHandler != nullptr) UnlinkComponent(bpchCmdHandler);
  bpchCmdHandler = aValue;
  // Linking calls AddDependent on the command handler, which is what enters this plug-in into its
  // list; unlinking the old one above took it out there.
  if (bpchCmdHandler != nullptr) LinkComponent(bpchCmdHandler);
}

void TzvBasePluginCommandHandler::WritePluginEngine(TzvBasePluginEngine* aValue) {
  if (aValue == bpchPluginEngine) return;
  EnsureInactive();
  if (bpchPluginEngine != nullptr) UnlinkComponent(bpchPluginEngine);
  bpchPluginEngine = aValue;
  if (bpchPluginEngine != nullptr) LinkComponent(bpchPluginEngine);
}

void TzvBasePluginCommandHandler::bpchAddSession(TzvBaseTransport*, const TzvString&, TzvObject*) {}

void TzvBasePluginCommandHandler::bpchRemoveSession(TzvBaseTransport*, TzvSessionID) {}

void TzvBasePluginCommandHandler::bpchSessionFailed(TzvBaseTransport*, TzvSessionID) {}

bool TzvBasePluginCommandHandler::IsDependentOn(TzvComponent* aOther) {
  return aOther != nullptr && aOther == bpchPluginEngine;
}

bool TzvBasePluginCommandHandler::ShouldFollow(TzvComponent* aOther, bool aIsQuery, TzvStateTransition aOtherTransition,
                                               TzvState aTarget) {
  if (TzvBasePlugin::ShouldFollow(aOther, aIsQuery, aOtherTransition, aTarget)) return true;
  if (!aIsQuery || !zvTransitionIsUp(aOtherTransition) || !IsDependentOn(aOther)) return false;
  // Follows only when its own step also goes up. If the engine initializes towards Stopped, an
  // Inactive handler goes to Stopped too, but a handler already Started would have to step down
  // and so stays as it is.
  return zvTransitionIsUp(zvStateTransition(State(), zvNextState(State(), aTarget)));
}

void TzvBasePluginCommandHandler::HandleNotification(TzvComponent* aSender, TzvNotifyOp aNotifyOp, void* aData) {
  if (aNotifyOp == zvnoUnlink && aSender != nullptr) {
    // Losing the engine deactivates the plug-in because it depends on it; losing the command
    // handler only clears the pointer, as IsDependentOn does not count it.
    if (aSender == bpchPluginEngine) {
      SetActive(false);
      bpchPluginEngine = nullptr;
    } else if (aSender == bpchCmdHandler) {
      bpchCmdHandler = nullptr;
    }
  }
  TzvBasePlugin::HandleNotification(aSender, aNotifyOp, aData);
}
