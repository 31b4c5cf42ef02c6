/*
 * Carries client sessions through a tunnel over an inner transport. The client side first logs in
 * to the inner transport with a service account, then sends the user's own log-in through the
 * proxy's encoding hooks. On the server the command handler checks the service account and passes
 * messages to the secured transport, whose proxies decode them and log the user in. Proxies are
 * found through a process-wide handle table or the transport's session map, and a lookup pins what
 * it returns. FreeProxy withdraws a proxy and ends its session; the last unpin frees it.
 */
#include "zvtsBaseSecuredTransport.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "zvllConst.h"
#include "zvllConvertException.h"
#include "zvllHandleTable.h"
#include "zvllSettings.h"
#include "zvllTickCount.h"
#include "zvptSessionCallback.h"

const TzvComponentExceptionClass zvSecuredTransportExceptionClass{
    u"EzvSecuredTransportException", &zvRaiseComponentExceptionAs<EzvSecuredTransportException>};
const TzvComponentExceptionClass zvSecuredCommandHandlerExceptionClass{
    u"EzvSecuredCommandHandlerException", &zvRaiseComponentExceptionAs<EzvSecuredCommandHandlerException>};

namespace {
TzvObject* zvtsCreateSecuredCommandHandler(TzvObject* aOwner) {
  // An owner that is not a component gives a null cast, so the handler is then created without an
  // owner.
  return new TzvSecuredCommandHandler(dynamic_cast<TzvComponent*>(aOwner));
}
} // namespace

// No creator is given, unlike for the command handler below: this class is a base whose
// bstConnectionProxyClass only raises.
ZV_DEFINE_CLASSINFO(TzvBaseSecuredTransport, TzvComponentClassInfo,
                    (u"TzvBaseSecuredTransport", &TzvBaseTransportWrapper::zvClassInfo, nullptr,
                     &zvSecuredTransportExceptionClass));
ZV_DEFINE_CLASSINFO(TzvSecuredCommandHandler, TzvComponentClassInfo,
                    (u"TzvSecuredCommandHandler", &TzvBaseCommandHandler::zvClassInfo,
                     &zvtsCreateSecuredCommandHandler, &zvSecuredCommandHandlerExceptionClass));

// Collects all differences over the longer length instead of stopping at the first, so the running
// time does not tell where two texts differ.
bool zvSecuredTextEquals(const TzvString& a, const TzvString& b) noexcept {
  const size_t n = std::max(a.size(), b.size());
  // The lengths must take part, since missing characters count as 0 below: without this, a text
  // and the same text with a trailing null character would compare equal. For lengths 2 and 3 the
  // start value is 1, already unequal.
  uint32_t diff = static_cast<uint32_t>(a.size() ^ b.size());
  for (size_t i = 0; i < n; ++i) {
    const char16_t ca = i < a.size() ? a[i] : 0;
    const char16_t cb = i < b.size() ? b[i] : 0;
    diff |= static_cast<uint32_t>(ca ^ cb);
  }
  return diff == 0;
}

namespace {

// The process-wide table of proxy handles; lookups pin under the shared side of the lock, withdrawing a handle
// takes the exclusive side, so a proxy found is pinned before its owner can drop it.
TzvHandleTable<TzvBaseSecuredConnectionProxy>& zvtsProxyHandles() {
  // Built on first use, so it does not depend on the initialization order of other units.
  static TzvHandleTable<TzvBaseSecuredConnectionProxy> table;
  return table;
}
std::shared_mutex& zvtsProxyHandlesLock() {
  static std::shared_mutex lock;
  return lock;
}

// Set by bscpDecode while a message is processed; btReply and btSessionCallback, which get no
// session argument, find their proxy here.
thread_local TzvBaseSecuredConnectionProxy* tlCurrentSecuredProxy = nullptr;

// Makes a proxy the thread's current secured proxy for a scope (also when the scope ends by an exception).
struct TzvtsCurrentProxyScope {
  // Saved on entry and put back by the destructor, so nested processing on one thread returns to
  // the outer proxy. The scope itself only saves and restores; bscpDecode sets the new value.
  TzvBaseSecuredConnectionProxy* fPrevious;
  TzvBaseTransport* fPreviousTransport;
  TzvtsCurrentProxyScope() noexcept
      : fPrevious(tlCurrentSecuredProxy), fPreviousTransport(TzvBaseTransport::CurrentTransport()) {}
  ~TzvtsCurrentProxyScope() {
    tlCurrentSecuredProxy = fPrevious;
    // The inner transport's request goes on with the inner transport as the thread's current transport.
    if (fPreviousTransport != nullptr)
      fPreviousTransport->btSetCurrentTransport();
    else
      TzvBaseTransport::ClearCurrentTransport();
  }
};

// Treats 0 as "not known yet": (0, 47500) gives 47500, (30000, 47500) gives 30000, and only two
// zeros give 0.
int32_t zvtsMinVersion(int32_t a, int32_t b) noexcept {
  if (a == 0) return b;
  if (b == 0) return a;
  return std::min(a, b);
}

} // namespace

// ---- TzvBaseSecuredTransport ---------------------------------------------------------------------------------------

TzvBaseSecuredTransport::TzvBaseSecuredTransport(TzvComponent* aOwner)
    : TzvBaseTransportWrapper(aOwner), bstConnectionProxiesPortal(new TzvInternalReadWritePortal()) {
  SetDisplayCategory(DisplayCategory() + u",Secured");
}

TzvBaseSecuredTransport::~TzvBaseSecuredTransport() {
  // Any proxy still alive (the transport was never stopped) goes now.
  std::vector<TzvBaseSecuredConnectionProxy*> left;
  // Proxies are only collected under the portal and freed after leaving it, because FreeProxy
  // enters the portal as writer itself.
  bstConnectionProxiesPortal->BeginWrite();
  while (bstConnectionProxiesTail != nullptr) {
    TzvBaseSecuredConnectionProxy* p = bstConnectionProxiesTail;
    // Unlinking moves the tail back, which is what ends this loop.
    if (bstUnlinkProxy(p)) left.push_back(p);
  }
  bstConnectionProxiesPortal->EndWrite();
  for (auto* p : left)
    p->FreeProxy();
  if (bstTransport != nullptr) UnlinkComponent(bstTransport);
  bstTransport = nullptr;
  // Goes only after the last FreeProxy, which still uses the portal.
  bstConnectionProxiesPortal->Free();
  // Overwrites the characters before the string gives its memory back.
  std::fill(bstServicePassword.begin(), bstServicePassword.end(), u'\0');
}

// A subclass has to override this to supply its proxy type; here it raises, and the return only
// completes the function.
TzvBaseSecuredConnectionProxy* TzvBaseSecuredTransport::bstConnectionProxyClass(TzvTransportMode) {
  zvcRaise(zvrcCapabilityNotSupported, u"%s is not supported by %s", {u"bstConnectionProxyClass", ClassName()});
  return nullptr;
}

// Setting the same transport again is accepted even while active; a real change needs the
// component inactive. The link is what brings the unlink notification handled in
// HandleNotification.
void TzvBaseSecuredTransport::SetTransport(TzvBaseTransport* aValue) {
  if (aValue == bstTransport) return;
  EnsureInactive();
  if (bstTransport != nullptr) UnlinkComponent(bstTransport);
  bstTransport = aValue;
  if (bstTransport != nullptr) LinkComponent(bstTransport);
}

void TzvBaseSecuredTransport::SetServiceUserName(const TzvString& aValue) {
  // Only a change needs the component inactive, so loading an unchanged configuration does not
  // raise on a running transport.
  if (aValue != bstServiceUserName) EnsureInactive();
  bstServiceUserName = aValue;
}

void TzvBaseSecuredTransport::SetServicePassword(const TzvString& aValue) {
  if (!zvSecuredTextEquals(aValue, bstServicePassword)) EnsureInactive();
  // The old password is wiped before the assignment, which may otherwise release or keep a buffer
  // that still holds it.
  std::fill(bstServicePassword.begin(), bstServicePassword.end(), u'\0');
  bstServicePassword = aValue;
}

// Appends at the tail under the portal. The list holds every proxy that finished creation, whether
// or not its user is logged in yet.
void TzvBaseSecuredTransport::bstLinkProxy(TzvBaseSecuredConnectionProxy* aProxy) {
  bstConnectionProxiesPortal->BeginWrite();
  aProxy->bscpTransportPrev = bstConnectionProxiesTail;
  aProxy->bscpTransportNext = nullptr;
  if (bstConnectionProxiesTail != nullptr)
    bstConnectionProxiesTail->bscpTransportNext = aProxy;
  else
    bstConnectionProxiesHead = aProxy;
  bstConnectionProxiesTail = aProxy;
  aProxy->bscpLinked = true;
  bstConnectionProxiesCount.fetch_add(1);
  bstConnectionProxiesPortal->EndWrite();
}

// Returns false for a proxy that is not linked, so FreeProxy can call it after scStopping or the
// destructor has already taken the proxy out.
bool TzvBaseSecuredTransport::bstUnlinkProxy(TzvBaseSecuredConnectionProxy* aProxy) {
  // The caller holds the portal as writer.
  if (!aProxy->bscpLinked) return false;
  // A missing neighbour means the proxy was at that end of the list, so the head or tail pointer
  // moves instead.
  if (aProxy->bscpTransportPrev != nullptr)
    aProxy->bscpTransportPrev->bscpTransportNext = aProxy->bscpTransportNext;
  else
    bstConnectionProxiesHead = aProxy->bscpTransportNext;
  if (aProxy->bscpTransportNext != nullptr)
    aProxy->bscpTransportNext->bscpTransportPrev = aProxy->bscpTransportPrev;
  else
    bstConnectionProxiesTail = aProxy->bscpTransportPrev;
  aProxy->bscpTransportNext = aProxy->bscpTransportPrev = nullptr;
  aProxy->bscpLinked = false;
  bstConnectionProxiesCount.fetch_sub(1);
  return true;
}

void TzvBaseSecuredTransport::bstMapAdd(TzvSessionID aSessionID, TzvBaseSecuredConnectionProxy* aProxy) {
  std::unique_lock<std::shared_mutex> lock(bstIncomingConnectionsLock);
  // Replaces an entry already present for this ID, which is why bstMapRemove compares the proxy as
  // well.
  bstIncomingConnectionsByID[aSessionID] = aProxy;
}

void TzvBaseSecuredTransport::bstMapRemove(TzvSessionID aSessionID, TzvBaseSecuredConnectionProxy* aProxy) {
  std::unique_lock<std::shared_mutex> lock(bstIncomingConnectionsLock);
  auto it = bstIncomingConnectionsByID.find(aSessionID);
  // Erases the entry only while it still names this proxy; a late removal must not drop a newer
  // proxy stored under the same ID.
  if (it != bstIncomingConnectionsByID.end() && it->second == aProxy) bstIncomingConnectionsByID.erase(it);
}

// Finds a proxy by session ID and returns it pinned; the caller must unpin it.
TzvBaseSecuredConnectionProxy* TzvBaseSecuredTransport::bstMapLookup(TzvSessionID aSessionID) {
  std::shared_lock<std::shared_mutex> lock(bstIncomingConnectionsLock);
  auto it = bstIncomingConnectionsByID.find(aSessionID);
  // FreeProxy invalidates a proxy before Terminate takes it out of the map, so an entry can
  // briefly name one that is ending.
  if (it == bstIncomingConnectionsByID.end() || !it->second->Valid()) return nullptr;
  // A mapped proxy leaves the map (under the exclusive lock) before its owner drops its pin.
  it->second->Pin();
  return it->second;
}

// Counts mapped sessions, that is completed log-ins; a listener proxy still waiting for its log-in
// is not included.
int32_t TzvBaseSecuredTransport::IncomingConnectionCount() {
  std::shared_lock<std::shared_mutex> lock(bstIncomingConnectionsLock);
  return static_cast<int32_t>(bstIncomingConnectionsByID.size());
}

// Turns a caller's session ID into a pinned proxy. In send mode the ID is the proxy handle given
// out by CreateSender; otherwise it is the session ID stored in the map at log-in. A transport ID
// other than 0 ends in zvrcLostCommunication in every mode.
TzvResult TzvBaseSecuredTransport::bstResolve(TzvTransportID aTransportID, TzvSessionID aSessionID,
                                              TzvBaseSecuredConnectionProxy*& aProxy) {
  aProxy = nullptr;
  if (btMode == TzvTransportMode::zvtmSend || aTransportID != 0) {
    TzvBaseSecuredConnectionProxy* p = nullptr;
    if (TzvBaseSecuredConnectionProxy::LookupByID(aSessionID, p) != 0) return zvrcLostCommunication;
    // The handle table is shared by all secured transports of the process, so a proxy found may
    // belong to another one; its pin has to be returned before refusing.
    if (aTransportID != 0 || p->bscpTransport != this) {
      p->Unpin();
      return zvrcLostCommunication;
    }
    aProxy = p;
    return 0;
  }
  aProxy = bstMapLookup(aSessionID);
  return aProxy != nullptr ? 0 : zvrcLostCommunication;
}

// Called by the command handler once the service account is accepted. The ID returned is the
// handle of a new listener proxy; the user's own session starts only when the log-in message
// arrives through the tunnel.
TzvResult TzvBaseSecuredTransport::bstAddSession(TzvBaseTransport* aSourceTransport, const TzvString& aConnectedFrom,
                                                 int32_t aClientVersion, TzvSessionID& aSessionID,
                                                 int32_t& aServerVersion) {
  aServerVersion = 47500;
  aSessionID = 0;
  if (btMode != TzvTransportMode::zvtmListen)
    return zvSetMessage(zvrcCapabilityNotSupported,
                        TzvString(u"Sessions are added to a secured transport only in listen mode"));
  try {
    // Not freed here on failure: CreateListener frees the proxy itself when it throws.
    TzvBaseSecuredConnectionProxy* proxy = bstConnectionProxyClass(TzvTransportMode::zvtmListen);
    proxy->bscpClientVersion = aClientVersion;
    proxy->CreateListener(aSourceTransport, aConnectedFrom, aSessionID);
    return 0;
  } catch (const std::exception&) {
    // The text is converted for the older of the two sides, as with the other calls that report to
    // a client.
    return ConvertException(std::current_exception(), EventLog(), this, zvtsMinVersion(aClientVersion, aServerVersion));
  }
}

// In listen mode dmSessionID is the proxy handle from bstAddSession; in send mode it is the inner
// session ID that CreateSender put in the map.
void TzvBaseSecuredTransport::bstProcessMessage(TzvDataMessage* aMessage) {
  if (aMessage == nullptr) return;
  TzvBaseSecuredConnectionProxy* proxy = nullptr;
  if (btMode == TzvTransportMode::zvtmListen) {
    if (TzvBaseSecuredConnectionProxy::LookupByID(aMessage->dmSessionID, proxy) == 0 &&
        proxy->bscpTransport != this) {
      // Belongs to another secured transport: drop the pin and answer as for an unknown session.
      proxy->Unpin();
      proxy = nullptr;
    }
  } else {
    proxy = bstMapLookup(aMessage->dmSessionID);
  }
  if (proxy == nullptr) {
    // Answered in clear through the inner transport (a post gets nothing).
    TzvBaseTransport::Reply(aMessage->dmMsg, zvrcLostCommunication, nullptr, 0);
    return;
  }
  // Declared before the scope, so it is destroyed after it: the thread's previous proxy is
  // restored before this one can be freed.
  TzvSecuredProxyPin pin(proxy);
  TzvtsCurrentProxyScope scope;
  proxy->bscpDecode(aMessage);
}

TzvResult TzvBaseSecuredTransport::bstRemoveSession(TzvBaseTransport* aSourceTransport, TzvSessionID aSessionID) {
  TzvBaseSecuredConnectionProxy* proxy = nullptr;
  if (TzvBaseSecuredConnectionProxy::LookupByID(aSessionID, proxy) != 0) return zvrcLostCommunication;
  TzvSecuredProxyPin pin(proxy);
  // Both must match, so one inner transport cannot end a session that came in through another by
  // naming its handle.
  if (proxy->bscpSourceTransport != aSourceTransport || proxy->bscpTransport != this) return zvrcInvalidHandle;
  try {
    // FreeProxy gives up the owner's pin; the pin above keeps the proxy alive for SmallerVersion
    // in the handler below.
    proxy->FreeProxy();
    return 0;
  } catch (const std::exception&) {
    return ConvertException(std::current_exception(), EventLog(), this, proxy->SmallerVersion());
  }
}

// Sends the answer through the proxy whose message this thread is processing. Outside such
// processing, or for a proxy of another transport, the reply is dropped.
void TzvBaseSecuredTransport::btReply(TzvMsgID aMsgID, uint32_t aErrorCode, const void* aReplyData,
                                      int32_t aReplyDataLen) {
  TzvBaseSecuredConnectionProxy* proxy = tlCurrentSecuredProxy;
  if (proxy != nullptr && proxy->bscpTransport == this) proxy->Reply(aMsgID, aErrorCode, aReplyData, aReplyDataLen);
}

// Follows the same rule as btReply and returns null when this thread has no current proxy of this
// transport.
TzvRef<IzvSessionCallback> TzvBaseSecuredTransport::btSessionCallback() {
  TzvBaseSecuredConnectionProxy* proxy = tlCurrentSecuredProxy;
  if (proxy == nullptr || proxy->bscpTransport != this) return nullptr;
  return proxy->GetSessionCallback();
}

// The tunnel knows a single server name, so any name that is not empty becomes "Tunnel".
TzvString TzvBaseSecuredTransport::NormalizeServerName(const TzvString& aName) {
  return aName.empty() ? TzvString() : TzvString(u"Tunnel");
}

void TzvBaseSecuredTransport::GetServerNames(TzvStringList& aList, uint32_t) {
  aList.Clear();
  if (bstTransport != nullptr) aList.Add(u"Tunnel");
}

// There is nothing to search for: the one possible server is reported to the handler before this
// returns, and the returned broadcast object is a null one.
TzvRef<IzvActiveBroadcast> TzvBaseSecuredTransport::BeginBroadcast(IzvBroadcastReplyHandler* aHandler, uint32_t) {
  if (bstTransport != nullptr && aHandler != nullptr) {
    TzvRef<IzvBroadcastReply> reply = zvNew<TzvBroadcastReply>(this, TzvString(u"Tunnel"), -1, TzvGuid{}, 0);
    aHandler->BroadcastReply(reply.Get());
  }
  return zvNew<TzvNullActiveBroadcast>();
}

TzvResult TzvBaseSecuredTransport::Broadcast(TzvMsgID, TzvThreadPriority, const void*, int32_t, uint32_t) {
  zvcRaise(zvrcCapabilityNotSupported, u"%s is not supported by %s", {u"Broadcast", ClassName()});
  // Not reached, since zvcRaise raises.
  return zvrcCapabilityNotSupported;
}

TzvResult TzvBaseSecuredTransport::EstablishConnection(TzvTransportID aTransportID, const TzvString& aUserName,
                                                       const TzvString& aPassword, uint32_t aTimeOut,
                                                       int32_t aClientVersion, int32_t& aServerVersion,
                                                       TzvSessionID& aSessionID) {
  EnsureStarted();
  aSessionID = 0;
  aServerVersion = 0;
  // Connections are opened only from the sending side and only with transport ID 0.
  if (aTransportID != 0 || btMode == TzvTransportMode::zvtmListen) return zvrcLostCommunication;
  try {
    TzvBaseSecuredConnectionProxy* proxy = bstConnectionProxyClass(TzvTransportMode::zvtmSend);
    // On failure CreateSender has already freed the proxy and its inner session, so only the
    // exception is left to convert.
    proxy->CreateSender(aUserName, aPassword, aTimeOut, aClientVersion, aServerVersion, aSessionID);
    return 0;
  } catch (const std::exception&) {
    // The inner log-in may have set aServerVersion before the failure; while it is still 0, the
    // client version alone decides.
    return ConvertException(std::current_exception(), EventLog(), this,
                            zvtsMinVersion(aClientVersion, aServerVersion));
  }
}

// Reports failures through the reply callback and returns 0 in every case, so callers must read
// the code given to the callback.
TzvResult TzvBaseSecuredTransport::Request(TzvTransportID aTransportID, TzvSessionID aSessionID,
                                           TzvThreadPriority aThreadPriority, TzvMsgID aMsgID, uint32_t aTimeOut,
                                           const void* aRequestData, int32_t aRequestDataLen,
                                           TzvReplyCallback aReplyCallback, void* aReplyCookie) {
  TzvBaseSecuredConnectionProxy* proxy = nullptr;
  TzvResult code = bstResolve(aTransportID, aSessionID, proxy);
  if (code == 0) {
    TzvSecuredProxyPin pin(proxy);
    try {
      proxy->Request(aMsgID, aThreadPriority, aTimeOut, aRequestData, aRequestDataLen, aReplyCallback, aReplyCookie);
      return 0;
    } catch (const std::exception&) {
      code = ConvertException(std::current_exception(), EventLog(), this, proxy->SmallerVersion());
    }
  }
  // Reached only on failure; without a callback the error is lost.
  if (aReplyCallback != nullptr) aReplyCallback(aMsgID, code, nullptr, 0, aReplyCookie);
  return 0;
}

// A post has no answer, so an unknown session and a failed send both return 0. Exceptions are
// still converted with the event log at hand.
TzvResult TzvBaseSecuredTransport::Post(TzvTransportID aTransportID, TzvSessionID aSessionID,
                                        TzvThreadPriority aThreadPriority, TzvMsgID aMsgID, const void* aRequestData,
                                        int32_t aRequestDataLen, uint32_t aTimeOut) {
  TzvBaseSecuredConnectionProxy* proxy = nullptr;
  if (bstResolve(aTransportID, aSessionID, proxy) != 0) return 0;
  TzvSecuredProxyPin pin(proxy);
  try {
    proxy->Post(aMsgID, aThreadPriority, aRequestData, aRequestDataLen, aTimeOut);
  } catch (const std::exception&) {
    ConvertException(std::current_exception(), EventLog(), this, 47500);
  }
  return 0;
}

// Here the session ID is always a proxy handle, whatever the mode. Unknown handles and those of
// other transports return 0, so ending a connection twice is not an error.
TzvResult TzvBaseSecuredTransport::TerminateConnection(TzvTransportID aTransportID, TzvSessionID aSessionID,
                                                       uint32_t) {
  EnsureStarted();
  if (aTransportID != 0) return 0;
  TzvBaseSecuredConnectionProxy* proxy = nullptr;
  if (TzvBaseSecuredConnectionProxy::LookupByID(aSessionID, proxy) != 0) return 0;
  // Keeps the proxy alive until this method returns, although FreeProxy drops the owner's pin.
  TzvSecuredProxyPin pin(proxy);
  if (proxy->bscpTransport != this) return 0;
  // Unlinked under the portal; the termination (which may wait on the inner transport) runs after leaving it.
  proxy->FreeProxy();
  return 0;
}

bool TzvBaseSecuredTransport::IsDependentOn(TzvComponent* aOther) {
  return (aOther != nullptr && aOther == bstTransport) || TzvBaseTransportWrapper::IsDependentOn(aOther);
}

void TzvBaseSecuredTransport::HandleNotification(TzvComponent* aSender, TzvNotifyOp aNotifyOp, void* aData) {
  if (aNotifyOp == zvnoUnlink && aSender != nullptr && aSender == bstTransport) {
    // Stops while bstTransport is still set, because ending the proxies calls TerminateConnection
    // on it. Clearing the pointer first would leave the inner sessions open.
    SetActive(false);
    bstTransport = nullptr;
  }
  TzvBaseTransportWrapper::HandleNotification(aSender, aNotifyOp, aData);
}

void zvRefuseWeakSecret(TzvLoggableComponent& aComponent, const TzvString& aText) {
  // A failure to write the log must not prevent the refusal, so it is swallowed and the exception
  // below is raised anyway.
  try {
    aComponent.lcLog(aText, 0, TzvLogPriority::lpError);
  } catch (...) {
  }
  aComponent.zvcRaise(aText);
  throw Exception(aText); // not reached: zvcRaise raises
}

// Checks the password only in send mode, the mode in which CreateSender logs in with it; on the
// server side the command handler makes the same check. It also settles the server name: "Tunnel"
// when none is set, or empty when a sender has no inner transport.
void TzvBaseSecuredTransport::scInitialize() {
  if (btMode == TzvTransportMode::zvtmSend && !bstAllowWeakKey &&
      zvSecuredTextEquals(bstServicePassword, TzvString(zvSecuredDefaultServicePassword)))
    zvRefuseWeakSecret(*this, u"The secured transport would log in with the built-in service password: set "
                              u"\"ServicePassword\" here and on the server's secured command handler, or set "
                              u"\"AllowWeakKey\" to run with it");
  if (btMode == TzvTransportMode::zvtmListen) {
    if (ServerName().empty()) SetServerName(u"Tunnel");
  } else if (bstTransport == nullptr) {
    SetServerName(TzvString());
  } else if (ServerName().empty()) {
    // The tunnel has one server: the inner transport's.
    SetServerName(u"Tunnel");
  }
  TzvBaseTransportWrapper::scInitialize();
}

// Ends all proxies before the base class stops. They are collected under the portal and freed
// outside it, since FreeProxy takes the portal itself and may wait for the inner transport.
void TzvBaseSecuredTransport::scStopping() {
  std::vector<TzvBaseSecuredConnectionProxy*> stopping;
  bstConnectionProxiesPortal->BeginWrite();
  while (bstConnectionProxiesTail != nullptr) {
    TzvBaseSecuredConnectionProxy* p = bstConnectionProxiesTail;
    // Ends the loop if the tail could not be unlinked, which would otherwise repeat forever.
    if (!bstUnlinkProxy(p)) break;
    // A proxy still in the list has its owner's pin, because FreeProxy must enter the portal to
    // unlink before it drops that pin; adding another here is therefore in time.
    p->Pin(); // kept until its termination below ran
    stopping.push_back(p);
  }
  bstConnectionProxiesPortal->EndWrite();
  for (auto* p : stopping) {
    // Caught for each proxy, so one failing termination does not keep the rest from ending.
    try {
      p->FreeProxy();
    } catch (const std::exception&) {
      ConvertException(std::current_exception(), EventLog(), this, p->SmallerVersion());
    }
    p->Unpin();
  }
  {
    // Terminate removes the entries of the proxies it ends; this clears what may be left.
    std::unique_lock<std::shared_mutex> lock(bstIncomingConnectionsLock);
    bstIncomingConnectionsByID.clear();
  }
  TzvBaseTransportWrapper::scStopping();
}

void TzvBaseSecuredTransport::GetStatsCaptions(TzvStringList& aList) {
  TzvBaseTransportWrapper::GetStatsCaptions(aList);
  // Must keep the same position as the value added in GetStatsValues, as the two lists are matched
  // by order.
  aList.Add(u"Total Connections");
}

void TzvBaseSecuredTransport::GetStatsValues(TzvStringList& aList) {
  TzvBaseTransportWrapper::GetStatsValues(aList);
  aList.Add(zvFormat(u"%d", {IncomingConnectionCount()}));
}

void TzvBaseSecuredTransport::GetConfigSettings(TzvBaseSettings& aSettings) {
  TzvBaseTransportWrapper::GetConfigSettings(aSettings);
  aSettings.AddSetting(new TzvBaseSetting(u"ServiceUserName", TzvVariant(TzvString(zvSecuredDefaultServiceUserName)),
                                          TzvSettingType::zvstString, u"ServiceUserName"));
  auto* password = aSettings.AddSetting(new TzvBaseSetting(
      u"ServicePassword", TzvVariant(TzvString(zvSecuredDefaultServicePassword)), TzvSettingType::zvstPasswordString,
      u"ServicePassword"));
  // Marks the password so that its value is not handed out when settings are queried.
  password->SetNotQueryable(true);
}

// Each current value is passed as the default, so a setting missing from the configuration stays
// as it is. The setters raise if a changed name or password is loaded while the transport is
// active.
void TzvBaseSecuredTransport::LoadConfig(TzvBaseComponentConfiguration& aConfig) {
  TzvBaseTransportWrapper::LoadConfig(aConfig);
  bstAllowWeakKey = zvVariantToBoolDef(aConfig.GetValue(u"AllowWeakKey", TzvVariant(bstAllowWeakKey)), bstAllowWeakKey);
  zvLoadLoginThrottleSettings(aConfig, bstLoginThrottle);
  SetServiceUserName(zvSettingValueText(aConfig.GetValue(u"ServiceUserName", TzvVariant(bstServiceUserName))));
  TzvString password = zvSettingValueText(aConfig.GetValue(u"ServicePassword", TzvVariant(bstServicePassword)));
  SetServicePassword(password);
  // Wipes this local copy; the setter has stored its own.
  std::fill(password.begin(), password.end(), u'\0');
}

void TzvBaseSecuredTransport::SaveConfig(TzvBaseComponentConfiguration& aConfig) {
  TzvBaseTransportWrapper::SaveConfig(aConfig);
  // Names written here must match the ones LoadConfig reads.
  aConfig.SetValue(u"AllowWeakKey", TzvVariant(bstAllowWeakKey));
  zvSaveLoginThrottleSettings(aConfig, bstLoginThrottle);
  aConfig.SetValue(u"ServiceUserName", TzvVariant(bstServiceUserName));
  aConfig.SetValue(u"ServicePassword", TzvVariant(bstServicePassword));
}

// ---- TzvBaseSecuredConnectionProxy ---------------------------------------------------------------------------------

TzvBaseSecuredConnectionProxy::TzvBaseSecuredConnectionProxy(TzvBaseSecuredTransport* aTransport,
                                                             TzvTransportMode aMode)
    : bscpMode(aMode), bscpTransport(aTransport) {
  // Marks the proxy as live. FreeProxy clears the mark as soon as the proxy starts to end, long
  // before the memory goes if others still hold pins.
  bscpMagicNumber.store(zvSecuredProxyMagic, std::memory_order_release);
}

TzvBaseSecuredConnectionProxy::~TzvBaseSecuredConnectionProxy() {
  bscpMagicNumber.store(0, std::memory_order_release);
}

// On success the proxy comes back pinned and the caller owes one Unpin; on failure aSession is
// null.
TzvResult TzvBaseSecuredConnectionProxy::LookupByID(TzvSessionID aSessionID, TzvBaseSecuredConnectionProxy*& aSession) {
  aSession = nullptr;
  std::shared_lock<std::shared_mutex> lock(zvtsProxyHandlesLock());
  TzvBaseSecuredConnectionProxy* p = zvtsProxyHandles().Find(aSessionID);
  // The handle is withdrawn (under the exclusive lock) before the owner's pin goes, so p is alive here.
  if (p == nullptr || !p->Valid()) return zvrcLostCommunication;
  // Must happen while the shared lock is held. After the lock is released, FreeProxy could
  // withdraw the handle and drop the last pin.
  p->Pin();
  aSession = p;
  return 0;
}

uint32_t TzvBaseSecuredConnectionProxy::LiveHandleCount() {
  return zvtsProxyHandles().Count();
}

// Null on a thread that is not processing a secured message.
TzvBaseSecuredConnectionProxy* TzvBaseSecuredConnectionProxy::CurrentSecuredProxy() noexcept {
  return tlCurrentSecuredProxy;
}

int32_t TzvBaseSecuredConnectionProxy::SmallerVersion() const noexcept {
  return zvtsMinVersion(bscpClientVersion, bscpServerVersion);
}

void TzvBaseSecuredConnectionProxy::Unpin() noexcept {
  // fetch_sub returns the count before the decrement, so 1 means this was the last pin. The
  // acquire-release order makes the other holders' writes visible to the thread that frees.
  if (bscpPins.fetch_sub(1, std::memory_order_acq_rel) == 1) Free();
}

// bscpHandleLogin reads these fields in exactly this order, so both have to change together. The
// unsigned time-out travels as a signed integer and is cast back there: 4294967295 is written as
// -1.
void TzvBaseSecuredConnectionProxy::bscpWriteLogin(TzvWriter& aWriter, const TzvString& aUserName,
                                                   const TzvString& aPassword, uint32_t aTimeOut,
                                                   int32_t aClientVersion) {
  aWriter.WriteString(aUserName);
  aWriter.WriteString(aPassword);
  aWriter.WriteInteger(static_cast<int32_t>(aTimeOut));
  aWriter.WriteInteger(aClientVersion);
}

void TzvBaseSecuredConnectionProxy::bscpDecode(TzvDataMessage*) {
  // Lets btReply and btSessionCallback find this proxy for the message at hand; the scope in
  // bstProcessMessage restores the previous one.
  tlCurrentSecuredProxy = this;
}

namespace {
struct TzvtsLoginCookie {
  // Starts as a failure, so a request that ends without calling back is not taken for an accepted
  // log-in.
  uint32_t lcErrorCode = zvrcLostCommunication;
  int32_t lcServerVersion = 0;
  bool lcCalled = false;
};

void zvbscpLoginCallback(TzvMsgID, uint32_t aErrorCode, const void* aReplyData, int32_t aReplyDataLen,
                         void* aReplyCookie) {
  auto* cookie = static_cast<TzvtsLoginCookie*>(aReplyCookie);
  cookie->lcCalled = true;
  cookie->lcErrorCode = aErrorCode;
  // The version comes as 4 bytes, lowest first: 140, 185, 0, 0 gives 140 + 185 * 256 = 47500. This
  // is the layout bscpHandleLogin writes.
  if (aReplyDataLen == 4 && aReplyData != nullptr) {
    const auto* b = static_cast<const uint8_t*>(aReplyData);
    cookie->lcServerVersion = static_cast<int32_t>(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 |
                                                   uint32_t(b[3]) << 24);
  } else if (aErrorCode == 0) {
    // A refusal keeps its code (a dropped log-in under the inner transport's rule, too); an accepted log-in must
    // bring the 4-byte version.
    cookie->lcErrorCode = zvrcLostCommunication;
  }
}
} // namespace

// Opens the client end with two log-ins: the service account on the inner transport, then the
// user's own name and password as a message through the new tunnel. Only after both does the proxy
// get a handle and become visible to other threads.
void TzvBaseSecuredConnectionProxy::CreateSender(const TzvString& aUserName, const TzvString& aPassword,
                                                 uint32_t aTimeOut, int32_t aClientVersion, int32_t& aServerVersion,
                                                 TzvSessionID& aSessionID) {
  // Until it is linked and handled the proxy is this function's: it goes (with its inner session) on failure.
  struct TOwn {
    // Set to null at the end to keep the proxy; while it is set, every exception frees it.
    TzvBaseSecuredConnectionProxy* p;
    ~TOwn() {
      if (p != nullptr) p->FreeProxy();
    }
  } own{this};
  bscpMode = TzvTransportMode::zvtmSend;
  bscpClientVersion = aClientVersion;
  TzvBaseTransport* inner = bscpTransport->bstTransport;
  if (inner == nullptr) bscpTransport->zvcRaise(zvrcLostCommunication);
  TzvSessionID innerSession = 0;
  TzvResult code = inner->EstablishConnection(0, bscpTransport->bstServiceUserName, bscpTransport->bstServicePassword,
                                              aTimeOut, aClientVersion, aServerVersion, innerSession);
  if (code != 0) bscpTransport->zvcRaise(code);
  // Stored before the user's log-in for two reasons: Request refuses to send while the session ID
  // is 0, and Terminate needs it to close the inner session if a later step fails.
  bscpSessionID.store(innerSession);
  bscpInitialize();

  TzvMemoryStream stream;
  {
    TzvWriter writer(stream);
    bscpWriteLogin(writer, aUserName, aPassword, aTimeOut, aClientVersion);
    // Moves what the writer still buffers into the stream before its memory is read below.
    writer.FlushBuffer();
  }
  // Lives on this stack frame, so the code relies on the reply being delivered before Request
  // returns.
  TzvtsLoginCookie cookie;
  Request(zvSecuredLoginMsgID, 0, aTimeOut, stream.Memory(), static_cast<int32_t>(stream.Size()),
          &zvbscpLoginCallback, &cookie);
  if (cookie.lcErrorCode != 0) bscpTransport->zvcRaise(static_cast<TzvResult>(cookie.lcErrorCode));
  aServerVersion = cookie.lcServerVersion;
  bscpServerVersion = cookie.lcServerVersion;
  // Set only when both ends have at least this version.
  bscpExceptionMessageSupported =
      bscpServerVersion >= zvSecuredTextVersion && bscpClientVersion >= zvSecuredTextVersion;

  {
    // The exclusive lock keeps lookups out while the table changes. Other threads can find the
    // proxy from here on, so its versions are set beforehand.
    std::unique_lock<std::shared_mutex> lock(zvtsProxyHandlesLock());
    bscpHandle = zvtsProxyHandles().Allocate(this);
  }
  bscpTransport->bstLinkProxy(this);
  // Messages from the inner transport carry the inner session ID, and bstProcessMessage looks them
  // up by it.
  bscpTransport->bstMapAdd(innerSession, this);
  own.p = nullptr;
  // Callers get the handle, not the inner session ID; bstResolve and TerminateConnection expect it
  // back.
  aSessionID = bscpHandle;
}

// Creates the server end for an accepted service log-in. bscpSessionID stays 0 until
// bscpHandleLogin succeeds, so Request and Post send nothing before the user is logged in.
void TzvBaseSecuredConnectionProxy::CreateListener(TzvBaseTransport* aSourceTransport,
                                                   const TzvString& aConnectedFrom, TzvSessionID& aSessionID) {
  struct TOwn {
    TzvBaseSecuredConnectionProxy* p;
    ~TOwn() {
      if (p != nullptr) p->FreeProxy();
    }
  } own{this};
  bscpMode = TzvTransportMode::zvtmListen;
  bscpConnectedFrom = aConnectedFrom;
  // Set before the handle is published, since bstRemoveSession compares it and replies are sent
  // through it.
  bscpSourceTransport = aSourceTransport;
  bscpInitialize();
  {
    std::unique_lock<std::shared_mutex> lock(zvtsProxyHandlesLock());
    bscpHandle = zvtsProxyHandles().Allocate(this);
  }
  bscpTransport->bstLinkProxy(this);
  // The proxy now stays until FreeProxy is called for it, by bstRemoveSession or when the
  // transport stops, for example.
  own.p = nullptr;
  aSessionID = bscpHandle;
}

void TzvBaseSecuredConnectionProxy::Request(TzvMsgID aMsgID, TzvThreadPriority aThreadPriority, uint32_t aTimeOut,
                                            const void* aRequestData, int32_t aRequestDataLen,
                                            TzvReplyCallback aReplyCallback, void* aReplyCookie) {
  // Read once, so the value tested is the value used even if Terminate clears the field meanwhile.
  const TzvSessionID session = bscpSessionID.load();
  if (session == 0) {
    if (aReplyCallback != nullptr) aReplyCallback(aMsgID, zvrcLostCommunication, nullptr, 0, aReplyCookie);
    return;
  }
  // A listener answers back through the transport the client came in on, which knows this session
  // by the proxy handle. A sender uses the inner transport with the inner session ID.
  if (bscpMode == TzvTransportMode::zvtmListen)
    bscpEncodeRequest(bscpSourceTransport, bscpHandle, aMsgID, aThreadPriority, aTimeOut, aRequestData,
                      aRequestDataLen, aReplyCallback, aReplyCookie);
  else
    bscpEncodeRequest(bscpTransport->bstTransport, session, aMsgID, aThreadPriority, aTimeOut, aRequestData,
                      aRequestDataLen, aReplyCallback, aReplyCookie);
}

// Takes the same route as Request, but without a session the message is dropped silently.
void TzvBaseSecuredConnectionProxy::Post(TzvMsgID aMsgID, TzvThreadPriority aThreadPriority, const void* aRequestData,
                                         int32_t aRequestDataLen, uint32_t aTimeOut) {
  const TzvSessionID session = bscpSessionID.load();
  if (session == 0) return;
  if (bscpMode == TzvTransportMode::zvtmListen)
    bscpEncodePost(bscpSourceTransport, bscpHandle, aMsgID, aThreadPriority, aTimeOut, aRequestData,
                   aRequestDataLen);
  else
    bscpEncodePost(bscpTransport->bstTransport, session, aMsgID, aThreadPriority, aTimeOut, aRequestData,
                   aRequestDataLen);
}

// Does not test the session ID, unlike Request and Post: a refused log-in has to be answered while
// the ID is still 0.
void TzvBaseSecuredConnectionProxy::Reply(TzvMsgID aMsgID, uint32_t aErrorCode, const void* aReplyData,
                                          int32_t aReplyDataLen) {
  TzvBaseTransport* target =
      bscpMode == TzvTransportMode::zvtmListen ? bscpSourceTransport : bscpTransport->bstTransport;
  // A sender whose inner transport has been removed has no way to answer.
  if (target == nullptr) return;
  bscpEncodeReply(target, aMsgID, aErrorCode, aReplyData, aReplyDataLen);
}

// Creates the callback on first use. FreeProxy invalidates the proxy before Terminate takes the
// callback under the same lock, so no new one can appear after that and miss its Disconnect.
TzvRef<IzvSessionCallback> TzvBaseSecuredConnectionProxy::GetSessionCallback() {
  TzvPadlockGuard guard(bscpCallbackLock);
  if (Valid() && !bscpSessionCallback) bscpSessionCallback = zvNew<TzvSecuredConnectionCallback>(bscpHandle);
  return TzvRef<IzvSessionCallback>(bscpSessionCallback.Get());
}

// Server half of the tunnel log-in: reads what bscpWriteLogin wrote, logs the user in to this
// transport and answers with a code and the server version. Errors become the answer's code, so
// the client is told in those cases too.
void TzvBaseSecuredConnectionProxy::bscpHandleLogin(TzvDataMessage* aMessage) {
  if (bscpSessionID.load() != 0) return; // a second log-in on a proxy is ignored
  TzvString userName, password;
  uint32_t timeOut = 0;
  TzvResult code = 0;
  TzvSessionID session = 0;
  // Sent as it stands when the attempt is refused before btAddSession runs.
  int32_t serverVersion = 47500;
  try {
    // A message that is too short or malformed raises here, and the converted code skips the
    // log-in below.
    TzvDataMessageReader reader(aMessage);
    userName = reader.ReadString();
    password = reader.ReadString();
    timeOut = static_cast<uint32_t>(reader.ReadInteger());
    bscpClientVersion = reader.ReadInteger();
  } catch (const std::exception&) {
    code = ConvertException(std::current_exception(), bscpTransport->EventLog(), bscpTransport, 47500);
  }
  // Past the failure limit the password is not checked until the delay has run: the tunnel cannot hold the answer
  // back without a worker, so the attempt is refused at once.
  TzvLoginThrottle& throttle = bscpTransport->bstLoginThrottle;
  // Failures are counted for the user name together with this address.
  const TzvString address = zvHostOfRemoteAddress(bscpConnectedFrom);
  // The client gets the same code as for a wrong password, and the attempt is not counted as
  // another failure.
  if (code == 0 && throttle.DelayFor(userName, address, zvGetTickCount64()) != 0) code = zvrcUnknownUserOrPassword;
  else if (code == 0) {
    try {
      code = bscpTransport->btAddSession(userName, password, bscpConnectedFrom, timeOut, bscpClientVersion, session,
                                         serverVersion);
    } catch (const std::exception&) {
      code = ConvertException(std::current_exception(), bscpTransport->EventLog(), bscpTransport,
                              zvtsMinVersion(bscpClientVersion, serverVersion));
    }
    // Only wrong credentials count against the limit. Other errors neither add a failure nor clear
    // earlier ones.
    if (code == zvrcUnknownUserOrPassword)
      throttle.Failed(userName, address, zvGetTickCount64());
    else if (code == 0)
      throttle.Succeeded(userName, address);
  }
  if (code != 0) zvLogLoginRefused(*bscpTransport, userName, bscpConnectedFrom, code);
  // Wiped on refused and accepted log-ins alike, since errors up to here have been turned into
  // codes.
  std::fill(password.begin(), password.end(), u'\0');
  bscpServerVersion = serverVersion;
  if (code == 0 && session != 0) {
    // Stored before validity is tested again. If FreeProxy ran earlier, its Terminate saw 0 and
    // ended nothing, so the test below has to catch it; if it runs later, it finds the session
    // itself.
    bscpSessionID.store(session);
    bscpTransport->bstMapAdd(session, this);
    if (!Valid()) {
      // Freed while logging in: the engine session goes with it.
      bscpTransport->bstMapRemove(session, this);
      // The exchange decides between this thread and a Terminate running at the same time: only
      // the one that gets the non-zero ID removes the session.
      if (bscpSessionID.exchange(0) != 0) bscpTransport->btRemoveSession(session);
    }
  }
  bscpExceptionMessageSupported = bscpServerVersion >= zvSecuredTextVersion && bscpClientVersion > 29999;
  // Lowest byte first, as zvbscpLoginCallback expects: 47500 becomes 140, 185, 0, 0. It is sent
  // with a refusal as well.
  uint8_t version[4] = {uint8_t(bscpServerVersion), uint8_t(bscpServerVersion >> 8),
                        uint8_t(bscpServerVersion >> 16), uint8_t(bscpServerVersion >> 24)};
  Reply(zvSecuredLoginMsgID, code, version, 4);
}

// Ends the proxy once, however many threads call it. The order matters: invalidate, withdraw the
// handle, unlink, terminate, then drop the owner's pin. Callers must not hold the portal, and need
// a pin of their own if they use the proxy afterwards.
void TzvBaseSecuredConnectionProxy::FreeProxy() {
  if (bscpFreed.exchange(true)) return;
  bscpMagicNumber.store(0, std::memory_order_release);
  if (bscpHandle != 0) {
    // Waits for lookups in progress, which pin what they find, and keeps later ones from finding
    // this proxy.
    std::unique_lock<std::shared_mutex> lock(zvtsProxyHandlesLock());
    zvtsProxyHandles().Release(bscpHandle);
  }
  bscpTransport->bstConnectionProxiesPortal->BeginWrite();
  // Does nothing if scStopping or the destructor has already unlinked the proxy.
  bscpTransport->bstUnlinkProxy(this);
  bscpTransport->bstConnectionProxiesPortal->EndWrite();
  // Drops the owner's pin even when Terminate throws. The proxy may be freed at that moment, so
  // nothing may touch it after this.
  struct TDropOwnerPin {
    TzvBaseSecuredConnectionProxy* p;
    ~TDropOwnerPin() { p->Unpin(); }
  } drop{this};
  Terminate();
}

// Tells the session callback first, then ends the session. Without a session, as after a failed
// log-in, the second half is skipped.
void TzvBaseSecuredConnectionProxy::Terminate() {
  TzvRef<TzvSecuredConnectionCallback> callback;
  {
    TzvPadlockGuard guard(bscpCallbackLock);
    // Moved out under the lock but disconnected outside it, so notifiers that call back into the
    // proxy do not meet a held lock.
    callback = std::move(bscpSessionCallback);
  }
  if (callback) {
    // An exception from a notifier must not keep the session from being ended.
    try {
      callback->Disconnect();
    } catch (...) {
    }
    callback = nullptr;
  }
  // Only the caller that takes the non-zero ID ends the session, so it is not removed twice.
  const TzvSessionID session = bscpSessionID.exchange(0);
  if (session == 0) return;
  bscpTransport->bstMapRemove(session, this);
  // A listener ends the user's session on this transport; a sender closes the inner connection
  // that carried the tunnel.
  if (bscpMode == TzvTransportMode::zvtmListen) {
    bscpTransport->btRemoveSession(session);
  } else if (TzvBaseTransport* inner = bscpTransport->bstTransport) {
    inner->TerminateConnection(0, session, 10000);
  }
}

// ---- TzvSecuredConnectionCallback ----------------------------------------------------------------------------------

bool TzvSecuredConnectionCallback::TNameLess::operator()(const TzvString& a, const TzvString& b) const noexcept {
  return zvCompareTextAscii(a, b) < 0;
}

// Keeps the proxy's handle rather than a pointer, so the callback may outlive the proxy; each call
// looks the handle up again.
TzvSecuredConnectionCallback::TzvSecuredConnectionCallback(TzvSessionID aConnection)
    : sccConnection(aConnection), sccTickCount(zvGetTickCount()) {}

TzvSecuredConnectionCallback::~TzvSecuredConnectionCallback() {
  std::map<TzvString, TzvRef<IzvInterface>, TNameLess> data;
  {
    TzvPadlockGuard guard(sccLock);
    // Values are swapped out under the lock and released after it, so code run by their release
    // can take the lock itself.
    data.swap(sccData);
  }
  data.clear();
  if (TzvSessionNotifications* n = sccNotifications.exchange(nullptr)) n->Free();
}

// Gives a lost connection both to the callback and as the result, unlike the transport's Request,
// which returns 0. Exceptions from the proxy pass through to the caller.
TzvResult TzvSecuredConnectionCallback::Request(TzvThreadPriority aThreadPriority, TzvMsgID aMsgID, uint32_t aTimeOut,
                                                const void* aRequestData, int32_t aRequestDataLen,
                                                TzvReplyCallback aReplyCallback, void* aReplyCookie) {
  TzvBaseSecuredConnectionProxy* proxy = nullptr;
  const TzvSessionID id = sccConnection.load();
  if (id == 0 || TzvBaseSecuredConnectionProxy::LookupByID(id, proxy) != 0) {
    if (aReplyCallback != nullptr) aReplyCallback(aMsgID, zvrcLostCommunication, nullptr, 0, aReplyCookie);
    return zvrcLostCommunication;
  }
  // Keeps the proxy alive during the call, which may run while another thread ends the connection.
  TzvSecuredProxyPin pin(proxy);
  proxy->Request(aMsgID, aThreadPriority, aTimeOut, aRequestData, aRequestDataLen, aReplyCallback, aReplyCookie);
  return 0;
}

TzvResult TzvSecuredConnectionCallback::Post(TzvThreadPriority aThreadPriority, TzvMsgID aMsgID, uint32_t aTimeOut,
                                             const void* aRequestData, int32_t aRequestDataLen) {
  TzvBaseSecuredConnectionProxy* proxy = nullptr;
  const TzvSessionID id = sccConnection.load();
  // A post to a connection that has gone is dropped and still returns 0.
  if (id == 0 || TzvBaseSecuredConnectionProxy::LookupByID(id, proxy) != 0) return 0;
  TzvSecuredProxyPin pin(proxy);
  proxy->Post(aMsgID, aThreadPriority, aRequestData, aRequestDataLen, aTimeOut);
  return 0;
}

TzvResult TzvSecuredConnectionCallback::ProcessRequestDirect(TzvThreadPriority aRemoteThreadPriority, TzvMsgID aMsgID,
                                                             uint32_t aTimeout, const void* aRequestData,
                                                             uint32_t aRequestDataLen, void* aReply,
                                                             uint32_t* aReplyLen, uint8_t aReplyType,
                                                             uint32_t& aExtra) {
  // This variant has no extra value to report, so the output is always 0; otherwise it matches the
  // overload below.
  aExtra = 0;
  return zvSessionRequestDirect(*this, aRemoteThreadPriority, aMsgID, aTimeout, aRequestData, aRequestDataLen, aReply,
                                aReplyLen, aReplyType);
}

TzvResult TzvSecuredConnectionCallback::ProcessRequestDirect(TzvThreadPriority aRemoteThreadPriority, TzvMsgID aMsgID,
                                                             uint32_t aTimeout, const void* aRequestData,
                                                             uint32_t aRequestDataLen, void* aReply,
                                                             uint32_t* aReplyLen, uint8_t aReplyType) {
  return zvSessionRequestDirect(*this, aRemoteThreadPriority, aMsgID, aTimeout, aRequestData, aRequestDataLen, aReply,
                                aReplyLen, aReplyType);
}

void TzvSecuredConnectionCallback::ProcessPost(TzvObject*, TzvThreadPriority aThreadPriority, TzvMsgID aMsgID,
                                               uint32_t aTimeout, const void* aRequestData, uint32_t aRequestDataLen) {
  Post(aThreadPriority, aMsgID, aTimeout, aRequestData, static_cast<int32_t>(aRequestDataLen));
}

// Stores a value only if the name is free. Otherwise the present value stays and is returned in
// aExisting, so of several threads storing one name, all but the first get the first one's value.
void TzvSecuredConnectionCallback::StoreValue(const TzvString& aName, IzvInterface* aValue,
                                              TzvRef<IzvInterface>& aExisting) {
  // Declared before the guard, so an unused reference is released only after the lock is.
  TzvRef<IzvInterface> value(aValue);
  TzvPadlockGuard guard(sccLock);
  auto it = sccData.find(aName);
  if (it != sccData.end()) {
    aExisting = it->second;
    return;
  }
  aExisting = nullptr;
  // A null value adds no entry, which makes the call a plain lookup.
  if (value) sccData.emplace(aName, std::move(value));
}

// Removes the entry and hands its reference to the caller; the result is null when the name is
// unknown.
TzvRef<IzvInterface> TzvSecuredConnectionCallback::TakeValue(const TzvString& aName) {
  TzvRef<IzvInterface> taken;
  TzvPadlockGuard guard(sccLock);
  auto it = sccData.find(aName);
  if (it != sccData.end()) {
    taken = std::move(it->second);
    sccData.erase(it);
  }
  return taken;
}

// Returns a further reference and leaves the entry in place.
TzvRef<IzvInterface> TzvSecuredConnectionCallback::GetValue(const TzvString& aName) {
  TzvPadlockGuard guard(sccLock);
  auto it = sccData.find(aName);
  return it != sccData.end() ? it->second : TzvRef<IzvInterface>();
}

// Creates the notification list on first use without a lock. Several threads may build one, but a
// single exchange succeeds.
TzvSessionNotifications* TzvSecuredConnectionCallback::Notifications() {
  TzvSessionNotifications* n = sccNotifications.load(std::memory_order_acquire);
  if (n != nullptr) return n;
  TzvSessionNotifications* created = zvConstruct<TzvSessionNotifications>(static_cast<IzvSessionRequests*>(this));
  // On failure the exchange loads the winner's pointer into n; this thread frees its own list and
  // returns that one.
  if (sccNotifications.compare_exchange_strong(n, created, std::memory_order_acq_rel)) return created;
  created->Free();
  return n;
}

TzvNotifierID TzvSecuredConnectionCallback::AddNotifier(IzvSessionNotifier* aNotifier) {
  return Notifications()->AddNotifier(aNotifier);
}

void TzvSecuredConnectionCallback::RemoveNotifier(const TzvNotifierID& aID) {
  Notifications()->RemoveNotifier(aID);
}

void TzvSecuredConnectionCallback::Disconnect() {
  // Keeps this object alive while notifiers run, as they may release the last other reference.
  TzvRef<IzvInterface> self(static_cast<IzvSessionRequests*>(this));
  // Cleared before the notifiers are told, so a request made from one of them gets
  // zvrcLostCommunication instead of reaching the ending proxy.
  sccConnection.store(0);
  // Reads the pointer directly instead of calling Notifications, which would create a list only to
  // find it empty.
  if (TzvSessionNotifications* n = sccNotifications.load(std::memory_order_acquire)) n->Disconnected();
}

// ---- TzvSecuredCommandHandler --------------------------------------------------------------------------------------

TzvSecuredCommandHandler::TzvSecuredCommandHandler(TzvComponent* aOwner) : TzvBaseCommandHandler(aOwner) {}

TzvSecuredCommandHandler::~TzvSecuredCommandHandler() {
  // Ends the link, so the secured transport does not notify a handler that is gone.
  if (schSecuredTransport != nullptr) UnlinkComponent(schSecuredTransport);
  schSecuredTransport = nullptr;
  std::fill(schServicePassword.begin(), schServicePassword.end(), u'\0');
}

void TzvSecuredCommandHandler::RegisterClasses() {
  TzvRegisterableComponent::RegisterClass<TzvSecuredCommandHandler>();
}

void TzvSecuredCommandHandler::UnregisterClasses() {
  TzvRegisterableComponent::UnregisterClass<TzvSecuredCommandHandler>();
}

void TzvSecuredCommandHandler::SetSecuredTransport(TzvBaseSecuredTransport* aValue) {
  if (aValue == schSecuredTransport) return;
  // Sessions and messages are routed through this pointer, so it may change only while the handler
  // is inactive.
  EnsureInactive();
  if (schSecuredTransport != nullptr) UnlinkComponent(schSecuredTransport);
  schSecuredTransport = aValue;
  if (schSecuredTransport != nullptr) LinkComponent(schSecuredTransport);
}

void TzvSecuredCommandHandler::SetServiceUserName(const TzvString& aValue) {
  if (aValue != schServiceUserName) EnsureInactive();
  schServiceUserName = aValue;
}

void TzvSecuredCommandHandler::SetServicePassword(const TzvString& aValue) {
  if (!zvSecuredTextEquals(aValue, schServicePassword)) EnsureInactive();
  // Wiped before it is replaced, as in the transport's setter.
  std::fill(schServicePassword.begin(), schServicePassword.end(), u'\0');
  schServicePassword = aValue;
}

// The name and password are those of the service account; the user's own come later through the
// tunnel. On success the secured transport creates a listener proxy, whose handle becomes the
// session ID.
TzvResult TzvSecuredCommandHandler::bchAddSession(TzvBaseTransport* aTransport, const TzvString& aUserName,
                                                  const TzvString& aPassword, const TzvString& aConnectedFrom,
                                                  uint32_t, int32_t aClientVersion, TzvSessionID& aSessionID,
                                                  int32_t& aServerVersion) {
  // Both compared in full, whatever the first difference.
  const bool nameOk = zvSecuredTextEquals(aUserName, schServiceUserName);
  const bool passwordOk = zvSecuredTextEquals(aPassword, schServicePassword);
  if (!(nameOk && passwordOk)) return zvrcUnknownUserOrPassword;
  TzvBaseSecuredTransport* secured = schSecuredTransport;
  // Looked at only after the account has matched, so a caller with wrong credentials does not
  // learn the transport's state.
  if (secured == nullptr || secured->State() != TzvState::zvsStarted) return zvrcNoServerEngine;
  return secured->bstAddSession(aTransport, aConnectedFrom, aClientVersion, aSessionID, aServerVersion);
}

// Does not ask for a started transport, unlike bchAddSession, so sessions can still be removed
// while it is stopping.
TzvResult TzvSecuredCommandHandler::bchRemoveSession(TzvBaseTransport* aTransport, TzvSessionID aSessionID) {
  TzvBaseSecuredTransport* secured = schSecuredTransport;
  if (secured == nullptr) return zvrcNoServerEngine;
  return secured->bstRemoveSession(aTransport, aSessionID);
}

void TzvSecuredCommandHandler::bchProcess(TzvDataMessage* aMessage) {
  // Without a secured transport the message is dropped and gets no answer from here.
  if (TzvBaseSecuredTransport* secured = schSecuredTransport) secured->bstProcessMessage(aMessage);
}

TzvGuid TzvSecuredCommandHandler::bchServerGUID() {
  TzvBaseSecuredTransport* secured = schSecuredTransport;
  // An all-zero GUID stands for "no secured transport set".
  return secured != nullptr ? secured->ServerGUID() : TzvGuid{};
}

bool TzvSecuredCommandHandler::IsDependentOn(TzvComponent* aOther) {
  // Names the secured transport as a dependency, in addition to those of the base class.
  return (aOther != nullptr && aOther == schSecuredTransport) || TzvBaseCommandHandler::IsDependentOn(aOther);
}

void TzvSecuredCommandHandler::HandleNotification(TzvComponent* aSender, TzvNotifyOp aNotifyOp, void* aData) {
  if (aNotifyOp == zvnoUnlink && aSender != nullptr && aSender == schSecuredTransport) {
    // Deactivates while the pointer is still set, so sessions removed during the stop reach the
    // transport through bchRemoveSession.
    SetActive(false);
    schSecuredTransport = nullptr;
  }
  TzvBaseCommandHandler::HandleNotification(aSender, aNotifyOp, aData);
}

// Refuses to start with the built-in password unless AllowWeakKey is set. The check comes before
// the base class starts anything, so a refusal leaves nothing to undo here.
void TzvSecuredCommandHandler::scInitialize() {
  if (!schAllowWeakKey && zvSecuredTextEquals(schServicePassword, TzvString(zvSecuredDefaultServicePassword)))
    zvRefuseWeakSecret(*this, u"The secured command handler has the built-in service password: set "
                              u"\"ServicePassword\" here and on the clients' secured transports, or set "
                              u"\"AllowWeakKey\" to run with it");
  TzvBaseCommandHandler::scInitialize();
}

void TzvSecuredCommandHandler::GetConfigSettings(TzvBaseSettings& aSettings) {
  TzvBaseCommandHandler::GetConfigSettings(aSettings);
  aSettings.AddSetting(new TzvBaseSetting(u"ServiceUserName", TzvVariant(TzvString(zvSecuredDefaultServiceUserName)),
                                          TzvSettingType::zvstString, u"ServiceUserName"));
  auto* password = aSettings.AddSetting(new TzvBaseSetting(
      u"ServicePassword", TzvVariant(TzvString(zvSecuredDefaultServicePassword)), TzvSettingType::zvstPasswordString,
      u"ServicePassword"));
  // Keeps the password out of queried settings, as the transport does.
  password->SetNotQueryable(true);
}

// Missing settings keep their current value, and a changed name or password raises while the
// handler is active.
void TzvSecuredCommandHandler::LoadConfig(TzvBaseComponentConfiguration& aConfig) {
  TzvBaseCommandHandler::LoadConfig(aConfig);
  schAllowWeakKey = zvVariantToBoolDef(aConfig.GetValue(u"AllowWeakKey", TzvVariant(schAllowWeakKey)), schAllowWeakKey);
  SetServiceUserName(zvSettingValueText(aConfig.GetValue(u"ServiceUserName", TzvVariant(schServiceUserName))));
  TzvString password = zvSettingValueText(aConfig.GetValue(u"ServicePassword", TzvVariant(schServicePassword)));
  SetServicePassword(password);
  // Clears the local copy once the setter has taken the value.
  std::fill(password.begin(), password.end(), u'\0');
}

void TzvSecuredCommandHandler::SaveConfig(TzvBaseComponentConfiguration& aConfig) {
  TzvBaseCommandHandler::SaveConfig(aConfig);
  // These names are the ones LoadConfig reads back. The client's secured transport needs the same
  // service name and password, or bchAddSession refuses it.
  aConfig.SetValue(u"AllowWeakKey", TzvVariant(schAllowWeakKey));
  aConfig.SetValue(u"ServiceUserName", TzvVariant(schServiceUserName));
  aConfig.SetValue(u"ServicePassword", TzvVariant(schServicePassword));
}
