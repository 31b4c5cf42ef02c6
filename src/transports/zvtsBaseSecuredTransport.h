// The secured transport: a transport that carries the requests, replies and posts of its sessions through another
// transport (the inner transport) as enciphered packets.
//
// Client side (mode zvtmSend): EstablishConnection opens one session on the inner transport under the service log-in
// and then logs the user in inside the tunnel (message id 0 with the tunnelled log-in record). The session id the
// caller gets is the handle of the session's connection proxy.
//
// Server side (mode zvtmListen): the inner transports are linked to a TzvSecuredCommandHandler instead of the
// ordinary command handler. It accepts only the service log-in and gives each inner session a connection proxy
// (its handle is the inner session's id); what arrives is deciphered by the proxy and handed to this transport's
// btProcessMessage, so the ordinary command handler serves it. Replies go back through the thread's current secured
// proxy to the inner transport's btReply on the same worker thread.
//
// Proxies: ids are handles of a process-wide handle table, never addresses. A looked-up proxy is pinned until the
// message, request or post that found it ends; freeing a proxy withdraws its handle, runs its termination (session
// callback disconnected, engine session closed or inner session ended, session map entry removed) and the memory
// goes at the last pin. The session map is keyed by the engine session id of the tunnelled log-in on the listen
// side and by the inner session id on the send side.
//
// The cipher and the packet belong to the subclass (zvtsBlowfishRC4SecuredTransport). The tunnel is obfuscation:
// no modern MAC, no sequence numbers, so recorded packets replay.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <shared_mutex>

#include "zvllCommandHandler.h"
#include "zvllSessionNotifications.h"
#include "zvllSyncPortal.h"
#include "zvllTransport.h"
#include "zvptLoginThrottle.h"

class TzvBaseSecuredTransport;
class TzvBaseSecuredConnectionProxy;
class TzvSecuredCommandHandler;

ZV_DECLARE_COMPONENT_EXCEPTION(EzvSecuredTransportException, EzvTransportException);
ZV_DECLARE_COMPONENT_EXCEPTION(EzvSecuredCommandHandlerException, EzvCommandHandlerException);
extern const TzvComponentExceptionClass zvSecuredTransportExceptionClass;
extern const TzvComponentExceptionClass zvSecuredCommandHandlerExceptionClass;

// A live proxy carries this value in bscpMagicNumber.
inline constexpr uint32_t zvSecuredProxyMagic = 0xFF22F1FFu;
// The inner message ids of the tunnel: a request and its reply, and a one-way message.
inline constexpr TzvMsgID zvSecuredRequestMsgID = 65535;
inline constexpr TzvMsgID zvSecuredPostMsgID = 65534;
// The id of the tunnelled log-in inside the tunnel.
inline constexpr TzvMsgID zvSecuredLoginMsgID = 0;
inline constexpr uint16_t zvSecuredDefaultPort = 17000;
// The versions from which replies carry the error text.
inline constexpr int32_t zvSecuredTextVersion = 30000;
// The inner log-in's defaults (configuration keys "ServiceUserName" and "ServicePassword").
inline constexpr std::u16string_view zvSecuredDefaultServiceUserName = u"UtmntoqJzdf";
inline constexpr std::u16string_view zvSecuredDefaultServicePassword = u"InnerLinkPhrase";

// Equality of two texts in time that depends only on their lengths.
bool zvSecuredTextEquals(const TzvString& a, const TzvString& b) noexcept;

// ---- TzvBaseSecuredTransport ---------------------------------------------------------------------------------------

class TzvBaseSecuredTransport : public TzvBaseTransportWrapper {
public:
  ZV_CLASSINFO(TzvComponentClassInfo)

  // The session callback a proxy hands out: the callback operations and Disconnect, which ends them. A member type:
  // the pooled transport has an interface of the same name.
  class IzvInternalSessionCallback : public virtual IzvSessionCallback {
  public:
    virtual void Disconnect() = 0;
  };

  explicit TzvBaseSecuredTransport(TzvComponent* aOwner = nullptr);
  ~TzvBaseSecuredTransport() override;

  // --- virtual operations ---
  // Makes a proxy of this transport's class (not yet linked or handled).
  virtual TzvBaseSecuredConnectionProxy* bstConnectionProxyClass(TzvTransportMode aMode);
  static uint16_t DefaultTransportPort() noexcept { return zvSecuredDefaultPort; }

  // --- the family's operations ---
  // The server side of the inner log-in.
  TzvResult bstAddSession(TzvBaseTransport* aSourceTransport, const TzvString& aConnectedFrom, int32_t aClientVersion,
                          TzvSessionID& aSessionID, int32_t& aServerVersion);
  // Finds the proxy of an incoming enciphered message and passes the message on.
  void bstProcessMessage(TzvDataMessage* aMessage);
  TzvResult bstRemoveSession(TzvBaseTransport* aSourceTransport, TzvSessionID aSessionID);

  // --- transport operations ---
  void btReply(TzvMsgID aMsgID, uint32_t aErrorCode, const void* aReplyData, int32_t aReplyDataLen) override;
  TzvRef<IzvSessionCallback> btSessionCallback() override;
  TzvString NormalizeServerName(const TzvString& aName) override;
  TzvString GetName() override { return u"Base Secured Transport"; }
  void GetServerNames(TzvStringList& aList, uint32_t aTimeOut) override;
  TzvRef<IzvActiveBroadcast> BeginBroadcast(IzvBroadcastReplyHandler* aHandler, uint32_t aInterval) override;
  bool IsConnected() override { return ConnectionCount() > 0; }
  int32_t ConnectionCount() override { return bstConnectionProxiesCount.load(); }
  TzvResult EstablishConnection(TzvTransportID aTransportID, const TzvString& aUserName, const TzvString& aPassword,
                                uint32_t aTimeOut, int32_t aClientVersion, int32_t& aServerVersion,
                                TzvSessionID& aSessionID) override;
  TzvResult Request(TzvTransportID aTransportID, TzvSessionID aSessionID, TzvThreadPriority aThreadPriority,
                    TzvMsgID aMsgID, uint32_t aTimeOut, const void* aRequestData, int32_t aRequestDataLen,
                    TzvReplyCallback aReplyCallback, void* aReplyCookie) override;
  TzvResult Post(TzvTransportID aTransportID, TzvSessionID aSessionID, TzvThreadPriority aThreadPriority,
                 TzvMsgID aMsgID, const void* aRequestData, int32_t aRequestDataLen, uint32_t aTimeOut) override;
  TzvResult Broadcast(TzvMsgID aMsgID, TzvThreadPriority aThreadPriority, const void* aRequestData,
                      int32_t aRequestDataLen, uint32_t aTimeOut) override;
  TzvResult TerminateConnection(TzvTransportID aTransportID, TzvSessionID aSessionID, uint32_t aTimeOut) override;

  // --- component ---
  bool IsDependentOn(TzvComponent* aOther) override;
  void HandleNotification(TzvComponent* aSender, TzvNotifyOp aNotifyOp, void* aData) override;
  void scInitialize() override;
  void scStopping() override;
  void GetStatsCaptions(TzvStringList& aList) override;
  void GetStatsValues(TzvStringList& aList) override;
  void GetConfigSettings(TzvBaseSettings& aSettings) override;
  void LoadConfig(TzvBaseComponentConfiguration& aConfig) override;
  void SaveConfig(TzvBaseComponentConfiguration& aConfig) override;

  // --- properties ---
  TzvBaseTransport* Transport() const noexcept { return bstTransport; }
  // Another inner transport requires the transport inactive; relinks the free notifications.
  void SetTransport(TzvBaseTransport* aValue);
  // The service log-in a client's inner session opens with (secret; never logged or shown).
  const TzvString& ServiceUserName() const noexcept { return bstServiceUserName; }
  void SetServiceUserName(const TzvString& aValue);
  void SetServicePassword(const TzvString& aValue);
  // Configuration key "AllowWeakKey" (default false): without it the transport refuses to start with an empty key
  // phrase or, sending, with the built-in service password.
  bool AllowWeakKey() const noexcept { return bstAllowWeakKey; }
  void SetAllowWeakKey(bool aValue) { bstAllowWeakKey = aValue; }
  // Refusals of the tunnelled log-ins (the pooled transports' keys "LoginFailureLimit" and the rest).
  TzvLoginThrottle& LoginThrottle() noexcept { return bstLoginThrottle; }

  // Diagnostics and tests: the number of entries in the session map.
  int32_t IncomingConnectionCount();

protected:
  friend class TzvBaseSecuredConnectionProxy;
  // Chain and map upkeep (the proxies call them).
  void bstLinkProxy(TzvBaseSecuredConnectionProxy* aProxy);
  // False when the proxy was not in the chain (another caller unlinked it first).
  bool bstUnlinkProxy(TzvBaseSecuredConnectionProxy* aProxy);
  void bstMapAdd(TzvSessionID aSessionID, TzvBaseSecuredConnectionProxy* aProxy);
  void bstMapRemove(TzvSessionID aSessionID, TzvBaseSecuredConnectionProxy* aProxy);
  // The pinned proxy of a session map key, or nil.
  TzvBaseSecuredConnectionProxy* bstMapLookup(TzvSessionID aSessionID);
  // Resolves the proxy for Request and Post: 0 with a pinned proxy, else 11276.
  TzvResult bstResolve(TzvTransportID aTransportID, TzvSessionID aSessionID, TzvBaseSecuredConnectionProxy*& aProxy);
  const TzvString& ServicePassword() const noexcept { return bstServicePassword; }

  TzvBaseTransport* bstTransport = nullptr;
  TzvInternalReadWritePortal* bstConnectionProxiesPortal;
  TzvBaseSecuredConnectionProxy* bstConnectionProxiesHead = nullptr;
  TzvBaseSecuredConnectionProxy* bstConnectionProxiesTail = nullptr;
  std::atomic<int32_t> bstConnectionProxiesCount{0};
  std::shared_mutex bstIncomingConnectionsLock;
  std::map<TzvSessionID, TzvBaseSecuredConnectionProxy*> bstIncomingConnectionsByID;
  TzvString bstServiceUserName{zvSecuredDefaultServiceUserName};
  TzvString bstServicePassword{zvSecuredDefaultServicePassword};
  bool bstAllowWeakKey = false;
  TzvLoginThrottle bstLoginThrottle;
};

// Refuses a start with a weak secret: logs the text (naming "AllowWeakKey") as an error and raises it.
[[noreturn]] void zvRefuseWeakSecret(TzvLoggableComponent& aComponent, const TzvString& aText);

// ---- TzvBaseSecuredConnectionProxy ---------------------------------------------------------------------------------

class TzvSecuredConnectionCallback;

class TzvBaseSecuredConnectionProxy : public TzvObject {
public:
  TzvBaseSecuredConnectionProxy(TzvBaseSecuredTransport* aTransport, TzvTransportMode aMode);

  // 0 and the pinned proxy when aSessionID names a live proxy, else 11276 and nil. Any 32-bit value is safe.
  static TzvResult LookupByID(TzvSessionID aSessionID, TzvBaseSecuredConnectionProxy*& aSession);
  // Number of live proxy handles of the process (tests).
  static uint32_t LiveHandleCount();
  // The calling thread's current secured proxy (set while a deciphered message is served), or nil.
  static TzvBaseSecuredConnectionProxy* CurrentSecuredProxy() noexcept;

  // --- virtual operations ---
  virtual void bscpInitialize() {}
  virtual void bscpWriteLogin(TzvWriter& aWriter, const TzvString& aUserName, const TzvString& aPassword,
                              uint32_t aTimeOut, int32_t aClientVersion);
  // Base: makes this proxy the thread's current secured proxy; subclasses call it first, then decipher.
  virtual void bscpDecode(TzvDataMessage* aMessage);
  virtual void bscpEncodeReply(TzvBaseTransport* aTransport, TzvMsgID aMsgID, uint32_t aErrorCode,
                               const void* aReplyData, int32_t aReplyDataLen) = 0;
  virtual void bscpEncodeRequest(TzvBaseTransport* aTransport, TzvSessionID aSessionID, TzvMsgID aMsgID,
                                 TzvThreadPriority aThreadPriority, uint32_t aTimeOut, const void* aRequestData,
                                 int32_t aRequestDataLen, TzvReplyCallback aReplyCallback, void* aReplyCookie) = 0;
  virtual void bscpEncodePost(TzvBaseTransport* aTransport, TzvSessionID aSessionID, TzvMsgID aMsgID,
                              TzvThreadPriority aThreadPriority, uint32_t aTimeOut, const void* aRequestData,
                              int32_t aRequestDataLen) = 0;
  // The client log-in: inner session under the service log-in, then the tunnelled log-in. Raises the secured
  // transport's component exception with the refusing code; on success the proxy is linked, handled and mapped.
  virtual void CreateSender(const TzvString& aUserName, const TzvString& aPassword, uint32_t aTimeOut,
                            int32_t aClientVersion, int32_t& aServerVersion, TzvSessionID& aSessionID);
  // The server side of the inner log-in: linked and handled; aSessionID is the proxy's id.
  void CreateListener(TzvBaseTransport* aSourceTransport, const TzvString& aConnectedFrom, TzvSessionID& aSessionID);

  // --- operations ---
  void Request(TzvMsgID aMsgID, TzvThreadPriority aThreadPriority, uint32_t aTimeOut, const void* aRequestData,
               int32_t aRequestDataLen, TzvReplyCallback aReplyCallback, void* aReplyCookie);
  void Post(TzvMsgID aMsgID, TzvThreadPriority aThreadPriority, const void* aRequestData, int32_t aRequestDataLen,
            uint32_t aTimeOut);
  void Reply(TzvMsgID aMsgID, uint32_t aErrorCode, const void* aReplyData, int32_t aReplyDataLen);
  TzvRef<IzvSessionCallback> GetSessionCallback();
  // The server's tunnelled log-in (a deciphered request with id 0).
  void bscpHandleLogin(TzvDataMessage* aMessage);

  // Withdraws the handle, unlinks and terminates the proxy once (later calls do nothing); drops the owner's pin.
  void FreeProxy();
  void Pin() noexcept { bscpPins.fetch_add(1, std::memory_order_relaxed); }
  void Unpin() noexcept;

  bool Valid() const noexcept { return bscpMagicNumber.load(std::memory_order_acquire) == zvSecuredProxyMagic; }
  TzvSessionID ID() const noexcept { return bscpHandle; }
  TzvTransportMode Mode() const noexcept { return bscpMode; }
  TzvSessionID SessionID() const noexcept { return bscpSessionID.load(); }
  TzvBaseSecuredTransport* Transport() const noexcept { return bscpTransport; }
  TzvBaseTransport* SourceTransport() const noexcept { return bscpSourceTransport; }
  const TzvString& ConnectedFrom() const noexcept { return bscpConnectedFrom; }
  int32_t ClientVersion() const noexcept { return bscpClientVersion; }
  int32_t ServerVersion() const noexcept { return bscpServerVersion; }
  bool ExceptionMessageSupported() const noexcept { return bscpExceptionMessageSupported; }
  int32_t SmallerVersion() const noexcept;

protected:
  ~TzvBaseSecuredConnectionProxy() override;
  // Sets the thread's current secured proxy; the previous value comes back when the guard ends.
  friend class TzvBaseSecuredTransport;
  void Terminate();

  std::atomic<uint32_t> bscpMagicNumber{0};
  TzvString bscpConnectedFrom;
  TzvTransportMode bscpMode;
  TzvBaseSecuredTransport* bscpTransport;
  TzvBaseSecuredConnectionProxy* bscpTransportNext = nullptr;
  TzvBaseSecuredConnectionProxy* bscpTransportPrev = nullptr;
  bool bscpLinked = false;
  TzvBaseTransport* bscpSourceTransport = nullptr;
  std::atomic<TzvSessionID> bscpSessionID{0};
  int32_t bscpClientVersion = 0;
  int32_t bscpServerVersion = 0;
  bool bscpExceptionMessageSupported = false;
  TzvPadlock bscpCallbackLock;
  TzvRef<TzvSecuredConnectionCallback> bscpSessionCallback;
  TzvHandle bscpHandle = 0;
  std::atomic<int32_t> bscpPins{1}; // the owner's pin
  std::atomic<bool> bscpFreed{false};
};

// Keeps a looked-up proxy pinned for a scope.
class TzvSecuredProxyPin {
public:
  explicit TzvSecuredProxyPin(TzvBaseSecuredConnectionProxy* aProxy) noexcept : fProxy(aProxy) {}
  ~TzvSecuredProxyPin() {
    if (fProxy != nullptr) fProxy->Unpin();
  }
  TzvSecuredProxyPin(const TzvSecuredProxyPin&) = delete;
  TzvSecuredProxyPin& operator=(const TzvSecuredProxyPin&) = delete;

private:
  TzvBaseSecuredConnectionProxy* fProxy;
};

// ---- TzvSecuredConnectionCallback ----------------------------------------------------------------------------------

// The way from the engine to the client of a tunnelled session. Holds the proxy's id, never its address: after
// Disconnect requests answer 11276 and posts do nothing.
class TzvSecuredConnectionCallback : public TzvInterfacedObject,
                                     public IzvSessionRequests,
                                     public IzvSessionDataStore,
                                     public TzvBaseSecuredTransport::IzvInternalSessionCallback,
                                     public IzvSessionNotifications {
public:
  explicit TzvSecuredConnectionCallback(TzvSessionID aConnection);
  ~TzvSecuredConnectionCallback() override;

  // IzvSessionRequests
  TzvResult ProcessRequestDirect(TzvThreadPriority aRemoteThreadPriority, TzvMsgID aMsgID, uint32_t aTimeout,
                                 const void* aRequestData, uint32_t aRequestDataLen, void* aReply,
                                 uint32_t* aReplyLen, uint8_t aReplyType, uint32_t& aExtra) override;
  TzvResult ProcessRequestDirect(TzvThreadPriority aRemoteThreadPriority, TzvMsgID aMsgID, uint32_t aTimeout,
                                 const void* aRequestData, uint32_t aRequestDataLen, void* aReply,
                                 uint32_t* aReplyLen, uint8_t aReplyType) override;
  void ProcessPost(TzvObject* aSource, TzvThreadPriority aThreadPriority, TzvMsgID aMsgID, uint32_t aTimeout,
                   const void* aRequestData, uint32_t aRequestDataLen) override;
  // IzvSessionDataStore (names without regard to case; the first value of a name stays)
  void StoreValue(const TzvString& aName, IzvInterface* aValue, TzvRef<IzvInterface>& aExisting) override;
  TzvRef<IzvInterface> TakeValue(const TzvString& aName) override;
  TzvRef<IzvInterface> GetValue(const TzvString& aName) override;
  // IzvSessionCallback
  TzvResult Request(TzvThreadPriority aThreadPriority, TzvMsgID aMsgID, uint32_t aTimeOut, const void* aRequestData,
                    int32_t aRequestDataLen, TzvReplyCallback aReplyCallback, void* aReplyCookie) override;
  TzvResult Post(TzvThreadPriority aThreadPriority, TzvMsgID aMsgID, uint32_t aTimeOut, const void* aRequestData,
                 int32_t aRequestDataLen) override;
  void Disconnect() override;
  // IzvSessionNotifications
  TzvNotifierID AddNotifier(IzvSessionNotifier* aNotifier) override;
  void RemoveNotifier(const TzvNotifierID& aID) override;

  TzvSessionID Connection() const noexcept { return sccConnection.load(); }
  uint32_t TickCount() const noexcept { return sccTickCount; }

private:
  TzvSessionNotifications* Notifications();

  std::atomic<TzvSessionID> sccConnection;
  TzvPadlock sccLock;
  struct TNameLess {
    bool operator()(const TzvString& a, const TzvString& b) const noexcept;
  };
  std::map<TzvString, TzvRef<IzvInterface>, TNameLess> sccData; // under sccLock
  uint32_t sccTickCount;
  std::atomic<TzvSessionNotifications*> sccNotifications{nullptr};
};

// ---- TzvSecuredCommandHandler --------------------------------------------------------------------------------------

// The command handler of the transports that carry a tunnel: accepts only the service log-in and feeds the secured
// transport.
class TzvSecuredCommandHandler : public TzvBaseCommandHandler {
public:
  ZV_CLASSINFO(TzvComponentClassInfo)
  explicit TzvSecuredCommandHandler(TzvComponent* aOwner = nullptr);
  ~TzvSecuredCommandHandler() override;

  static void RegisterClasses();
  static void UnregisterClasses();

  TzvResult bchAddSession(TzvBaseTransport* aTransport, const TzvString& aUserName, const TzvString& aPassword,
                          const TzvString& aConnectedFrom, uint32_t aTimeOut, int32_t aClientVersion,
                          TzvSessionID& aSessionID, int32_t& aServerVersion) override;
  TzvResult bchRemoveSession(TzvBaseTransport* aTransport, TzvSessionID aSessionID) override;
  void bchProcess(TzvDataMessage* aMessage) override;
  TzvGuid bchServerGUID() override;

  bool IsDependentOn(TzvComponent* aOther) override;
  void HandleNotification(TzvComponent* aSender, TzvNotifyOp aNotifyOp, void* aData) override;
  void GetConfigSettings(TzvBaseSettings& aSettings) override;
  void LoadConfig(TzvBaseComponentConfiguration& aConfig) override;
  void SaveConfig(TzvBaseComponentConfiguration& aConfig) override;

  TzvBaseSecuredTransport* SecuredTransport() const noexcept { return schSecuredTransport; }
  // Requires the handler inactive when the value changes; relinks the free notifications.
  void SetSecuredTransport(TzvBaseSecuredTransport* aValue);
  const TzvString& ServiceUserName() const noexcept { return schServiceUserName; }
  void SetServiceUserName(const TzvString& aValue);
  void SetServicePassword(const TzvString& aValue);
  // Configuration key "AllowWeakKey" (default false): without it the handler refuses to start with the built-in
  // service password.
  bool AllowWeakKey() const noexcept { return schAllowWeakKey; }
  void SetAllowWeakKey(bool aValue) { schAllowWeakKey = aValue; }
  void scInitialize() override;

private:
  bool schAllowWeakKey = false;
  TzvBaseSecuredTransport* schSecuredTransport = nullptr;
  TzvString schServiceUserName{zvSecuredDefaultServiceUserName};
  TzvString schServicePassword{zvSecuredDefaultServicePassword};
};
