// The pooled transport over HTTPS ("Http").
//
// Mapping: a GET of <base URL>new/ creates a connection and answers its 16-byte GUID (Data1 little-endian, Data2,
// Data3, Data4); every message of that connection is then one POST to <base URL>{GUID}/ whose body is exactly the
// framed message (Content-Length = bhLength), answered by one framed message: the reply, or a header-only type 255
// with 8706 when the message produced none. One request at a time per connection; no HTTP error status is ever sent:
// malformed traffic closes the connection (or cancels the creation request) without a response.
//
// Listen mode runs on the HTTP server layer through the HTTP API provider (zvthHttpApi): one listening thread per
// effective listen address answers the creation GETs; each connection has its own URL group and request queue, its
// request headers are received asynchronously onto the transport's completion queue, bodies are read and responses
// sent synchronously on the worker. Send mode (TzvHttpClientConnection) runs on the HTTP client layer.
#pragma once

#include <atomic>
#include <condition_variable>
#include <thread>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zvptBasePooledTransport.h"
#include "zvptSessionCallback.h"
#include "zvthWinHTTPUtils.h"
#include "platform/http/zvplHttpServer.h"

class TzvHttpTransport;
class TzvplCompletionQueue;
class IzvHttpApiServerContext;
class TzvplHttpClientSession;
class IzvWSDiscoveryPublisher;

ZV_DECLARE_COMPONENT_EXCEPTION(EzvHttpTransportException, EzvTransportException);
extern const TzvComponentExceptionClass zvHttpTransportExceptionClass;

// ---- unit helpers ---------------------------------------------------------------------------------------------------

// The effective listen addresses: entries trimmed, empties skipped; "*" or "+" ends the scan and means all; an empty
// result (or all) is the single address "+".
std::vector<TzvString> zvHttpEffectiveListenAddresses(const TzvStringList& aConfigured);
// The listen URL template: aTemplateBaseUrl with "{port}" and "{path}" replaced once, the path being
// aTemplateBasePath with "{servername}" replaced once (case-sensitive, first occurrence).
TzvString zvHttpListenUrlTemplate(const TzvString& aTemplateBaseUrl, const TzvString& aTemplateBasePath,
                                  uint16_t aPort, const TzvString& aServerName);
// The base URL of one address: "{address}" replaced; an IPv6 address is bracketed.
TzvString zvHttpAddressBaseUrl(const TzvString& aTemplate, const TzvString& aAddress);
// The braced upper-case text of a GUID given in its 16-byte memory layout.
TzvString zvHttpGuidText(const uint8_t* aGuid);
// aText without the first occurrence of aPart, compared without regard to case.
TzvString zvHttpRemoveFirstNoCase(const TzvString& aText, const TzvString& aPart);
// Reads a Content-Length text: an unsigned decimal (blanks around allowed) that fits 32 bits; false otherwise.
bool zvHttpParseContentLength(const std::string& aText, uint32_t& aValue);

// ---- server side ----------------------------------------------------------------------------------------------------

inline constexpr uint32_t zvHttpRequestBufferSize = 16384;
inline constexpr uint32_t zvHttpStdBufferSize = 65536;
inline constexpr uint32_t zvHttpShutdownMarker = 0xDEADDEAD;

class TzvHttpServerConnection : public TzvBaseServerConnection {
public:
  TzvHttpServerConnection(TzvHttpTransport* aTransport, const TzvString& aBaseUrl);
  ~TzvHttpServerConnection() override;

  // URL group, request queue, buffers; then the first completion. Raises the HTTP API error.
  void Start();

  void IoCompleted(uint32_t aBytes, int32_t aError) override;
  void DoWrite(TzvTransportID aTransportID, TzvSessionID aSessionID, TzvThreadPriority aThreadPriority,
               TzvMsgID aMsgID, uint8_t aMsgType, uint32_t aErrorCode, uint8_t aCompressType,
               uint32_t aUncompressedSize, const void* aBuffer, int32_t aBufferSize) override;
  int32_t Read(TzvBaseHeader& aHeader, void* aBuffer, int32_t aBufferSize) override;
  void Read(TzvReplyCallback aReplyCallback, void* aReplyCookie) override;
  void SetAsCallback() override;
  // A callback connection goes back among its registration's idle ones only while it can carry the next message
  // (state 7); otherwise it leaves the registration.
  void Deactivate() override;
  void ForceDisconnect() override;
  void bscDetachRemoteTransport() override;
  // The base step, then the buffers go at once (the object stays parked for the delayed release).
  void bcFinalize() override;
  TzvString bcGetRemoteAddress() override;

  uint8_t State() const noexcept { return hscState.load(); }
  // The tick (zvGetTickCount64) of the connection's creation or last received request.
  std::atomic<uint64_t> hscLastActivity{0};
  const uint8_t* Guid() const noexcept { return hscGUID; }
  const TzvString& Url() const noexcept { return hscUrl; }
  // The full URL of the request being served (empty without one).
  TzvString RequestFullUrl();

  uint8_t hscGUID[16] = {};
  TzvString hscGUIDString;
  TzvString hscBaseUrl;
  TzvString hscUrl;

protected:
  // Seams of the message steps (the fuzz target drives them without the HTTP layer).
  virtual uint32_t hscReceiveBody(void* aBuffer, size_t aSize, size_t& aRead);
  virtual bool hscRegistered() { return bscRemoteTransport.load() != nullptr; }
  // The headers step (state 2) on a received request.
  void HeadersReceived(int32_t aError);
  // The body step (state 3).
  void BodyRead(uint32_t aBytes, int32_t aError);
  std::atomic<uint8_t> hscState{1};
  TzvplHttpRequest hscRequest;
  std::unique_ptr<uint8_t[]> hscInBufferStd;
  std::vector<uint8_t> hscInBufferLarge;
  uint8_t* hscInBuffer = nullptr;
  uint32_t hscContentLength = 0;
  uint32_t hscInBufferSize = 0;
  uint32_t hscMissingBytes = 0;

private:
  void Close();
  void ReceiveNext();
  void MessageComplete();
  // The request of a callback connection's answer, within the read limit (bscReadTimeout, else the transport's
  // Timeout, else HttpIdleTimeout); false (closed) when none comes in time or it is not a fitting POST.
  bool ReceiveCallbackRequest(uint32_t& aLength);
  // After a message the client does not answer (post, terminate) on a callback connection: the client's header-only
  // keep-alive POST that brings the connection back to state 7; anything else closes it.
  void ReceiveCallbackAcknowledge();
  void ReadBodyFully(uint8_t* aBuffer, size_t aLen);
  // The private completion queue of the callback reads (a receive with a time limit) and the request it fills; both
  // outlive the request queue, which is closed before they go.
  std::unique_ptr<TzvplCompletionQueue> hscCallbackPort;
  TzvplHttpRequest hscCallbackRequest;

  std::atomic<uint64_t> hscUrlGroup{0};
  std::atomic<uint64_t> hscRequestQueue{0};
  std::atomic<uint64_t> hscRequestID{0};
  std::atomic<bool> hscRequestOpen{false};
  std::mutex hscWriteLock;
  friend class TzvHttpTransport;
};

class TzvHttpServerListenThread : public TzvInitThread {
public:
  TzvHttpServerListenThread(TzvHttpTransport* aTransport, const TzvString& aBaseUrl);
  ~TzvHttpServerListenThread() override;
  TzvThreadExceptionClass ThreadExceptionClass() const override;
  void Shutdown();
  const TzvString& Url() const noexcept { return hssltUrl; }

protected:
  void DoBeforeExecute() override;
  void InnerExecute() override;
  void DoAfterExecute() override;
  void HandleException(Exception& aException) override;

private:
  void CloseHandles();
  TzvHttpTransport* hssltTransport;
  TzvString hssltBaseUrl;
  TzvString hssltUrl;
  std::atomic<uint64_t> hssltUrlGroup{0};
  std::atomic<uint64_t> hssltRequestQueue{0};
};

// ---- registration and session info ----------------------------------------------------------------------------------

class TzvHttpRemoteTransport : public TzvBaseRemoteTransport {
public:
  TzvHttpRemoteTransport(TzvBasePooledTransport* aTransport, TzvBaseServerConnection* aConnection,
                         uint8_t aRemoteMsgVersion, uint32_t aHeartbeatInterval);
  TzvString hrtClientBaseUrl;
  TzvString hrtServerBaseUrl;
};

// The session callback of a session that came over HTTPS: it also answers the URLs of its registration (found by
// handle; empty once the registration is gone).
class TzvHttpRemoteSessionCallback : public TzvRemoteSessionCallback, public IzvHttpSessionInfo {
public:
  using TzvRemoteSessionCallback::TzvRemoteSessionCallback;
  TzvSessionID GetSessionID() override { return TzvRemoteSessionCallback::GetSessionID(); }
  TzvString GetClientBaseUrl() override;
  TzvString GetServerBaseUrl() override;
};

class TzvHttpRemoteSession : public TzvBaseRemoteSession {
public:
  using TzvBaseRemoteSession::TzvBaseRemoteSession;
  TzvRemoteSessionCallback* brsCreateCallback() override;
};

// The URL readers of a registration by handle (empty when it is gone).
TzvString zvHttpClientBaseUrl(TzvTransportID aRegistration);
TzvString zvHttpServerBaseUrl(TzvTransportID aRegistration);

// ---- the transport --------------------------------------------------------------------------------------------------

class IzvCertContext;
using TzvAcceptServerCertificateEvent =
    std::function<void(TzvHttpTransport* aSender, const std::string& aCertPem, bool& aAccept)>;
using TzvShouldRetryConnectionEvent = std::function<void(TzvHttpTransport* aSender,
                                                         TzvWinHttpCallbackStatusFlags aFlags,
                                                         const std::string& aCertPem, bool& aShouldRetry)>;

class TzvHttpTransport : public TzvBasePooledTransport {
public:
  ZV_CLASSINFO(TzvComponentClassInfo)
  explicit TzvHttpTransport(TzvComponent* aOwner = nullptr);
  ~TzvHttpTransport() override;

  static void RegisterClasses();
  static void UnregisterClasses();

  bool Supported() override;
  TzvString GetName() override { return u"Http"; }
  const TzvComponentExceptionClass* ComponentExceptionClass() const override;
  void CheckServerName() override;
  TzvBaseClientConnection* btCreateClientConnection() override;
  TzvBaseRemoteSession* btCreateRemoteSession(TzvBaseRemoteTransport* aRemoteTransport, TzvSessionID aSessionID,
                                              uint32_t aClientVersion, uint32_t aServerVersion) override;
  TzvBaseRemoteTransport* btCreateRemoteTransport(TzvBaseServerConnection* aConnection, uint8_t aRemoteMsgVersion,
                                                  uint32_t aHeartbeatInterval) override;
  bool btSupportsCallbackConnection() override { return false; }
  TzvString btConnectionsCaption() override { return u"Connections"; }
  void GetBoundAddresses(TzvStringList& aList) override;
  // The WS-Discovery search (zvthWSDiscovery).
  TzvRef<IzvActiveBroadcast> BeginBroadcast(IzvBroadcastReplyHandler* aHandler, uint32_t aInterval) override;

  void scInitialize() override;
  void scDeactivate() override;
  void scStarting() override;
  void scStopping() override;

  void GetConfigSettings(TzvBaseSettings& aSettings) override;
  void LoadConfig(TzvBaseComponentConfiguration& aConfig) override;
  void SaveConfig(TzvBaseComponentConfiguration& aConfig) override;
  void LoadSettingsFromStream(TzvReader& aReader) override;
  void SaveSettingsToStream(TzvWriter& aWriter) override;

  // ---- properties ----
  TzvTransportThreadPriority ListenThreadPriority() const noexcept { return htListenThreadPriority; }
  void SetListenThreadPriority(TzvTransportThreadPriority aValue) noexcept { htListenThreadPriority = aValue; }
  const TzvStringList& ListenAddresses() const noexcept { return htListenAddressList; }
  void SetListenAddresses(const TzvStringList& aValue);
  const TzvString& TemplateBasePath() const noexcept { return htTemplateBasePath; }
  void SetTemplateBasePath(const TzvString& aValue);
  const TzvString& TemplateBaseUrl() const noexcept { return htTemplateBaseUrl; }
  void SetTemplateBaseUrl(const TzvString& aValue);
  bool ClientIgnoreUnknownCA = false;
  bool ClientIgnoreCertDateInvalid = false;
  bool ClientIgnoreCertCNInvalid = false;
  bool ClientIgnoreCertWrongUsage = false;
  bool BroadcastLocalhost = false;
  bool BroadcastForAnyPort = false;
  bool BroadcastForAnyServerName = true;
  TzvAcceptServerCertificateEvent OnAcceptServerCertificate;
  TzvShouldRetryConnectionEvent OnShouldRetryConnection;
  // Configuration keys, not in the settings stream: idle limits (ms) and the cap of server connections.
  uint32_t HttpIdleTimeout = 120000;
  uint32_t UnregisteredIdleTimeout = 60000;
  uint32_t MaxConnections = 4096;

  // ---- server side ----
  // The effective addresses and the listen threads' creation URLs while started (address order).
  std::vector<TzvString> ListenUrls();
  // The names of the listen threads while started (address order).
  std::vector<TzvString> ListenThreadNames();
  uint64_t htHttpServerSession() const noexcept { return htServerSession.load(); }
  // A new connection for a creation GET, its GUID into aGuid (16 bytes); false when refused (cap reached, not
  // started). Raises the HTTP API error of its set-up.
  bool htCreateServerConnection(const TzvString& aBaseUrl, uint8_t* aGuid);
  void htLogThreadError(const TzvString& aThreadName, const TzvString& aMessage);
  // Closes every connection that no registration owns and that has waited for a request longer than
  // UnregisteredIdleTimeout; answers how many. Runs on the transport's sweeper thread while started.
  int htCloseIdleUnregistered();

  // ---- client side ----
  const TzvString& ServerNamePart() const noexcept { return htServerName; }
  const TzvString& ServerAddress() const noexcept { return htServerAddress; }
  const TzvString& ActualBasePath() const noexcept { return htActualBasePath; }
  uint32_t ClientSecurityFlag() const noexcept { return htClientSecurityFlag; }
  void htUpdateClientSecurityFlag();
  bool htAcceptServerCertificate(const std::string& aCertPem);
  bool htCanRetry();
  bool htShouldRetry(TzvWinHttpCallbackStatusFlags aFlags, const std::string& aCertPem);
  // The user agent of the client: "Zorvane " + the component's version.
  TzvString UserAgent();
  uint32_t ClientConnectTimeout() const noexcept { return 20000; }
  // Test seam: PEM certificates the client trusts besides the "ROOT" store and the system bundle.
  std::vector<std::string> ExtraTrustedCertificates;
  // Test seam: connect to this address in place of resolving ServerAddress (empty: resolve).
  std::string ClientConnectAddress;
  std::atomic<bool> htClientConnectionCloseError{false};
  bool htHadRetry = false;
  bool htFirstConnect = false;

  // ---- WS-Discovery (zvthWSDiscovery): what a listening transport with RespondToBroadcasts publishes ----
  TzvString htComputerName;
  TzvString htWSDId;
  std::vector<TzvString> htWSDXAddrs;
  TzvString htWSDXAddrsLocalhost;
  TzvRef<IzvWSDiscoveryPublisher> htWSDPublisher;

protected:
  void ShutdownListenThreads();
  void StartSweeper();
  void StopSweeper();

  TzvTransportThreadPriority htListenThreadPriority = TzvTransportThreadPriority::tpNormal;
  TzvStringList htListenAddressList;
  TzvString htTemplateBasePath = u"zorvane/{servername}/";
  TzvString htTemplateBaseUrl = u"https://{address}:{port}/{path}";
  TzvRef<IzvHttpApiServerContext> htHttpServerContext;
  bool htHttpServerInitialized = false;
  std::atomic<uint64_t> htServerSession{0};
  TzvPadlock htThreadsLock;
  std::vector<TzvHttpServerListenThread*> htListenThreads;
  std::vector<TzvString> htListenAddresses;
  TzvString htActualBasePath;
  TzvString htServerName;
  TzvString htServerAddress;
  uint32_t htClientSecurityFlag = 0;
  std::thread htSweeper;
  std::mutex htSweeperLock;
  std::condition_variable htSweeperWake;
  bool htSweeperStop = false;
};

// ---- client side ----------------------------------------------------------------------------------------------------

// One pooled client connection: its own TLS session to the server (kept between messages), the connection GUID from
// the creation GET, and the response of the message in flight, read by the Read operations. A post's or
// keep-alive's response is dropped by the next DoWrite.
class TzvHttpClientConnection : public TzvBaseClientConnection {
public:
  explicit TzvHttpClientConnection(TzvHttpTransport* aTransport);
  ~TzvHttpClientConnection() override;

  void Initialize() override;
  void DoWrite(TzvTransportID aTransportID, TzvSessionID aSessionID, TzvThreadPriority aThreadPriority,
               TzvMsgID aMsgID, uint8_t aMsgType, uint32_t aErrorCode, uint8_t aCompressType,
               uint32_t aUncompressedSize, const void* aBuffer, int32_t aBufferSize) override;
  // Reads up to aCount bytes of the open response; answers how many.
  int32_t DoRecv(void* aBuffer, int32_t aCount);
  int32_t Read(TzvBaseHeader& aHeader, void* aBuffer, int32_t aBufferSize) override;
  void Read(TzvReplyCallback aReplyCallback, void* aReplyCookie) override;
  // The callback thread's read: the message the server sent as the answer of this connection's last POST. When the
  // handler wrote nothing back (a post, a terminate), a header-only keep-alive POST answers it, whose response then
  // carries the next server-to-client message.
  void ReadMessage(const TzvMessageReceived& aMessageReceived) override;
  void Deactivate() override;
  void ForceDisconnect() override;
  void bcFinalize() override;

  size_t InBufferSize() const noexcept { return hccInBuffer.size(); }
  const uint8_t* Guid() const noexcept { return hccGUID; }
  const TzvString& Path() const noexcept { return hccPath; }
  // How many close messages this connection sent.
  int CloseMessagesSent() const noexcept { return hccCloseMessages; }
  // Test and fuzz seam: an open request whose response has this status and body.
  void SetResponseForTests(long aStatus, std::string aBody) {
    hccStatus = aStatus;
    hccResponse = std::move(aBody);
    hccResponsePos = 0;
    hccRequestOpen = true;
  }

  uint8_t hccGUID[16] = {};
  TzvString hccPath;

private:
  TzvHttpTransport* Transport() const noexcept { return static_cast<TzvHttpTransport*>(bcTransport); }
  std::unique_ptr<TzvplHttpClientSession> NewSession(bool aRelaxed);
  [[noreturn]] void RaiseLost(const TzvString& aText);
  // The whole message into hccInBuffer (header and body); answers its header.
  TzvBaseHeader ReadWhole(bool aShortBodyAtLeast);
  void CloseRequest();
  bool AskShouldRetry(uint32_t aFlags);
  void InitializeOnce();

  std::mutex hccSessionLock;
  std::unique_ptr<TzvplHttpClientSession> hccSession;
  // The session of the request in flight (set by DoWrite while it waits for the answer): a callback connection's
  // POST waits without limit for the server's next message, and ForceDisconnect ends it through this.
  std::mutex hccBusyLock;
  TzvplHttpClientSession* hccBusy = nullptr;
  bool hccAborted = false;
  std::vector<uint8_t> hccInBuffer;
  // The response of the request in flight; a ForceDisconnect from another thread (a stopping callback thread) clears
  // it, so it changes under hccSessionLock.
  std::atomic<bool> hccRequestOpen{false};
  long hccStatus = 0;
  std::string hccResponse;
  size_t hccResponsePos = 0;
  std::atomic<bool> hccDisconnecting{false};
  std::atomic<uint32_t> hccSecurityFailure{0};
  std::string hccRetrievedCert;
  int hccCloseMessages = 0;
};
