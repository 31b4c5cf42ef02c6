// The pooled transport between processes of one machine over shared memory ("SharedMemory", protocol "sm").
//
// Channels (zvtmSharedMemoryTransportChannel.cpp). A channel is one 64 KB buffer handed between exactly one writer
// and one reader, fill by fill: the writer's Write waits until the reader is ready (reader-ready eventfd), fills the
// buffer and Unlock passes it on (writer-ready eventfd); the reader's Read waits for writer ready, and its next Read
// (or Unlock) hands the buffer back. A third eventfd, disconnected, is written once by whichever side disconnects and
// is only polled. The receiving end (TzvSharedMemoryServer) creates the buffer (a sealed memfd) and the eventfds; the
// sending end (TzvSharedMemoryClient) takes them over as descriptors received from the peer. Linking an end with the
// connection's socket makes the peer's death visible: the socket hangs up when the peer process ends, however it
// ends. In every wait the disconnected event and the hang-up win over the ready event.
//
// A connection is two channels, one per direction. The server listens on a rendezvous socket
// "<scope folder>/shm/zvSharedMemoryTransport_<port>_<encoded lower-case name>" (SOCK_SEQPACKET, held under its lock
// file). A client connects, announces its receiving channel (its four descriptors), and the server's listen thread
// answers with the descriptors of the server connection's receiving channel; the socket then stays open only to
// carry the hang-up. Announcements are served one after the other by the listen thread.
//
// Messages (header, error-text block, body: bhLength bytes) travel in fills of the whole buffer: bhParts = bhLength /
// 65,536 rounded up; the first fill holds the header. Every message is copied out of the buffer before it is
// checked or used, since the peer can write the buffer at any time.
//
// Serving: a server connection does not hold a worker while idle. It arms a readiness watch of its wait set (an
// epoll set of disconnected, the socket's hang-up and writer ready) on the transport's completion queue; the worker
// that takes the completion reads the first fill, waits for later fills of the same message up to 5,000 ms each,
// dispatches, and arms the watch again.
//
// Directory (zvtmSharedMemoryTransportDictionary.cpp): "<scope folder>/shm/TzvSharedMemoryDictionary_<port>_
// SharedMemory", 256 entries of 280 bytes, guarded by the robust mutex in "..._Mutex". A listed server is alive
// while the lock file of its rendezvous socket is held.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "zvptBasePooledTransport.h"

class TzvSharedMemoryTransport;
class TzvLocalSocketAcceptThread;

ZV_DECLARE_EXCEPTION(EzvSharedMemoryDisconnected, EAbort);
ZV_DECLARE_EXCEPTION(EzvSharedMemoryLocked, EzvBaseException);
ZV_DECLARE_EXCEPTION(EzvSharedMemoryDictionaryException, EzvBaseException);

// ---- constants and names --------------------------------------------------------------------------------------------

inline constexpr uint32_t zvSharedMemorySize = 65536;
// The writer's limit for the reader to hand the buffer back, and the reader's for later fills of one message.
inline constexpr uint32_t zvSharedMemoryHandOverTimeout = 5000;
// A client's limit for its announcement to be taken.
inline constexpr uint32_t zvSharedMemoryAnnounceTimeout = 2000;
// The directory's lock limit.
inline constexpr uint32_t zvSharedMemoryDictionaryLockTimeout = 5000;
inline constexpr uint32_t zvSharedMemoryCloseMarker = 0xDEADDEAD;
// The version a server records in the directory.
inline constexpr int32_t zvSharedMemoryServerVersion = 47500;

enum class TzvSharedMemTransportScope : uint8_t { smtsGlobal = 0, smtsLocal = 1, smtsAuto = 2 };

// bhParts of a message of aLength bytes.
uint32_t zvSharedMemoryParts(uint32_t aLength) noexcept;
// The folder of a scope: with aConfigured empty, Global is "/run/zorvane" and Local the per-user runtime folder
// ("$XDG_RUNTIME_DIR/zorvane", else "/run/user/<uid>/zorvane"); with a configured folder F, Global is F and Local
// "F/user-<uid>". Auto is Global when the process may write there (or make it), else Local.
std::string zvSharedMemoryScopeFolder(TzvSharedMemTransportScope aScope, const std::string& aConfigured);
// "<folder>/shm/zvSharedMemoryTransport_<port>_<encoded lower-case name>".
std::string zvSharedMemoryRendezvousPath(const std::string& aFolder, uint16_t aPort, const TzvString& aServerName);
// "<folder>/shm/TzvSharedMemoryDictionary_<port>_<aSuffix>".
std::string zvSharedMemoryDictionaryPath(const std::string& aFolder, uint16_t aPort, const char* aSuffix);

// ---- channel ends ---------------------------------------------------------------------------------------------------

// The descriptors of one channel as they travel: buffer, writer ready, reader ready, disconnected.
struct TzvSharedMemoryHandles {
  int Buffer = -1;
  int WriterReady = -1;
  int ReaderReady = -1;
  int Disconnected = -1;
};

class TzvSharedMemoryBase : public TzvObject {
public:
  ~TzvSharedMemoryBase() override;

  // Hands the buffer on (a reader back to the writer, a writer to the reader); nothing when not held.
  void Unlock();
  // The end also waits for aSocket's hang-up (a duplicate is kept). Once.
  void LinkWith(int aSocket);
  // The first call only: writes the disconnected event; the end refuses everything afterwards. Descriptors and the
  // mapping stay until the end is destroyed, so a thread waiting on them meanwhile wakes safely.
  void Disconnect() noexcept;
  // Disconnected now (the event is set, or the linked socket hung up, is noticed here).
  bool Disconnected();
  bool Unlocked() const noexcept { return smUnlocked; }
  // The shared buffer (65,536 bytes). The peer may write it at any time.
  uint8_t* View() const noexcept { return smSharedMemoryView; }
  int32_t DisconnectCount() const noexcept { return smDisconnecting.load(); }
  // The writer's wait limit (ms): a test seam.
  uint32_t HandOverTimeout = zvSharedMemoryHandOverTimeout;

protected:
  TzvSharedMemoryBase() = default;
  // Waits for aReady: true when it fired (and was consumed), false when aTimeoutMs passed (negative: no limit). A
  // disconnect or hang-up, which wins over aReady, disconnects the end and raises EzvSharedMemoryDisconnected. With
  // aUseNetIdle the thread's network-idle handler runs at its interval.
  bool WaitReady(int aReady, int aTimeoutMs, bool aUseNetIdle);
  void CheckConnected();
  [[noreturn]] void RaiseDisconnected();

  int smSharedMemoryHandle = -1;
  uint8_t* smSharedMemoryView = nullptr;
  int smEventWriterReady = -1;
  int smEventReaderReady = -1;
  int smEventDisconnected = -1;
  int smLinkedSocket = -1;
  bool smDisconnectOnDestroy = false;
  std::atomic<bool> smDisconnected{false};
  std::atomic<int32_t> smDisconnecting{0};
  bool smUnlocked = true;
  int smUnlockEvent = -1;
};

// The receiving end: creates the channel's objects.
class TzvSharedMemoryServer : public TzvSharedMemoryBase {
public:
  // Raises the OS error when an object cannot be made.
  TzvSharedMemoryServer();
  ~TzvSharedMemoryServer() override;
  // Hands back a buffer it still holds, then waits for the next fill (aTimeoutMs negative: no limit) and holds it.
  // Answers the view, or nullptr when aTimeoutMs passed first (the end is then disconnected when aDisconnectOnTimeout).
  const uint8_t* Read(bool aUseNetIdle, int aTimeoutMs = -1, bool aDisconnectOnTimeout = true);
  // The descriptors to pass to the peer (still owned by this end).
  TzvSharedMemoryHandles Handles() const noexcept;
  // An epoll set that is readable when a fill, a disconnect or the hang-up of the linked socket is there (made on
  // first use, owned by the end).
  int WaitSet();

private:
  int smWaitSet = -1;
};

// The sending end: takes over a channel's descriptors.
class TzvSharedMemoryClient : public TzvSharedMemoryBase {
public:
  // Takes ownership of aHandles (closed on failure too). Each descriptor is checked for its kind before the buffer
  // is mapped; a failure raises EzvBaseException 11276.
  TzvSharedMemoryClient(const TzvSharedMemoryHandles& aHandles, bool aDisconnectOnDestroy);
  // Waits up to HandOverTimeout for the reader and holds the buffer. Raises EzvSharedMemoryLocked when the end holds
  // it already, EzvSharedMemoryDisconnected on a disconnect or the time-out (which disconnects).
  uint8_t* Write();
  // Write, copy aSize bytes (at most 65,536) to the start, Unlock.
  void WriteBuffer(const void* aBuffer, uint32_t aSize);
};

// ---- fill assembly --------------------------------------------------------------------------------------------------

// Assembles one message from fills copied out of the buffer. The first fill gives the header: bhParts below 2 means
// the message is the first fill alone (bhLength 32..65,536); otherwise (only when aMultiFillAllowed) bhLength up to
// aMaxLength and bhParts exactly bhLength / 65,536 rounded up. Nothing is allocated before the header passed.
class TzvSharedMemoryAssembler {
public:
  enum TResult { arMore, arDone, arFail };
  void Reset() noexcept;
  // One fill (zvSharedMemorySize bytes at aFill).
  TResult AddFill(const uint8_t* aFill, bool aMultiFillAllowed, uint32_t aMaxLength);
  TzvBaseHeader Header() const noexcept;
  const uint8_t* Data() const noexcept { return saBuffer.data(); }
  uint32_t Length() const noexcept { return saLength; }
  // A grown buffer goes back to one fill's room.
  void Shrink();
  // Why the message was refused (AddFill answered arFail); empty otherwise.
  const TzvString& FailureReason() const noexcept { return saFailure; }

private:
  TResult Fail(const TzvString& aReason);
  std::vector<uint8_t> saBuffer;
  TzvString saFailure;
  uint32_t saLength = 0;
  uint32_t saUsed = 0;
  uint32_t saMissing = 0;
};

// Reads one whole message from aIn into aAssembler: the first fill waits aFirstTimeoutMs (negative: no limit), later
// fills up to 5,000 ms each; each fill is handed back before the next is awaited, and the last one at the end. A
// message that cannot be framed disconnects aIn and raises EzvSharedMemoryDisconnected. Answers false when the first
// fill did not come within aFirstTimeoutMs (nothing was read).
bool zvSharedMemoryReadMessage(TzvSharedMemoryServer& aIn, TzvSharedMemoryAssembler& aAssembler, bool aUseNetIdle,
                               int aFirstTimeoutMs, bool aMultiFillAllowed, uint32_t aMaxLength);
// Writes one message: the header and error-text block in aHead (bhLength and bhParts set here), then the body, in
// fills of aOut.
void zvSharedMemoryWriteMessage(TzvSharedMemoryClient& aOut, std::vector<uint8_t>& aHead, const void* aBody,
                                uint32_t aBodyLen);

// ---- the server directory -------------------------------------------------------------------------------------------

inline constexpr uint32_t zvSharedMemoryDictionaryEntries = 256;
inline constexpr uint32_t zvSharedMemoryDictionaryEntrySize = 280;
inline constexpr uint32_t zvSharedMemoryDictionarySize = zvSharedMemoryDictionaryEntries * zvSharedMemoryDictionaryEntrySize;

class TzvSharedMemoryDictionary : public TzvObject {
public:
  // Whether the server of a listed name still runs.
  using TLiveness = std::function<bool(const TzvString& aServerName)>;
  // Opens the directory files of aPort in aFolder; with aCreate (a server) they and the "shm" folder level are made
  // as needed, else (a client, which never makes folders) missing files raise ENOENT. Raises the OS error. The
  // default liveness test looks at the lock file of the server's rendezvous socket.
  TzvSharedMemoryDictionary(TzvBaseTransport* aTransport, const std::string& aFolder, uint16_t aPort,
                            bool aCreate = true);
  // Over a table image of zvSharedMemoryDictionarySize bytes without a lock (tests and fuzzing).
  TzvSharedMemoryDictionary(uint8_t* aImage, uint16_t aPort, TLiveness aLiveness);
  ~TzvSharedMemoryDictionary() override;

  // Re-entrant for the holding thread; an abandoned lock is taken; raises the OS error after 5,000 ms.
  void Lock();
  void Unlock();
  void Add(const TzvString& aServerName, const TzvGuid& aServerID, int32_t aServerVersion);
  void Remove(const TzvString& aServerName, const TzvGuid& aServerID);
  void Verify();
  void GetServerNames(TzvStringList& aList);
  void CallBroadcastHandler(IzvBroadcastReplyHandler* aHandler);
  uint16_t Port() const noexcept { return smdPort; }
  const uint8_t* Image() const noexcept { return smdList; }
  // The lock limit (ms): a test seam.
  uint32_t LockTimeout = zvSharedMemoryDictionaryLockTimeout;

private:
  TzvString EntryName(uint32_t aIndex) const;
  void ClearEntry(uint32_t aIndex) noexcept;

  TzvBaseTransport* smdTransport = nullptr;
  pthread_mutex_t* smdMutex = nullptr;
  uint8_t* smdList = nullptr;
  bool smdMapped = false;
  uint16_t smdPort = 0;
  std::string smdFolder;
  TLiveness smdLiveness;
};

// ---- server side ----------------------------------------------------------------------------------------------------

enum class TzvSharedMemoryServerState : uint8_t { smsInactive = 0, smsReading = 1, smsCallback = 2 };

class TzvSharedMemoryServerConnection : public TzvBaseServerConnection {
public:
  // Takes over aSocket and the client's channel ends; made by the listen thread after the announcement.
  TzvSharedMemoryServerConnection(TzvSharedMemoryTransport* aTransport, int aSocket, TzvSharedMemoryClient* aClient,
                                  TzvSharedMemoryServer* aServer);
  ~TzvSharedMemoryServerConnection() override;

  void IoCompleted(uint32_t aBytes, int32_t aError) override;
  void bscDetachRemoteTransport() override;
  void ForceDisconnect() override;
  void SetAsCallback() override;
  void DoWrite(TzvTransportID aTransportID, TzvSessionID aSessionID, TzvThreadPriority aThreadPriority,
               TzvMsgID aMsgID, uint8_t aMsgType, uint32_t aErrorCode, uint8_t aCompressType,
               uint32_t aUncompressedSize, const void* aBuffer, int32_t aBufferSize) override;
  int32_t Read(TzvBaseHeader& aHeader, void* aBuffer, int32_t aBufferSize) override;
  void Read(TzvReplyCallback aReplyCallback, void* aReplyCookie) override;
  TzvString bcGetRemoteAddress() override;
  // At the free: the ends, their mappings and descriptors and the socket go now, not with the delayed release.
  void bcFinalize() override;

  // Registers the wait set and arms the first watch; false when that failed (the connection is disconnected).
  bool Start();
  TzvSharedMemoryServerState State() const noexcept { return smscState.load(); }

  TzvSharedMemoryServer* smscServer;
  TzvSharedMemoryClient* smscClient;
  std::atomic<TzvSharedMemoryServerState> smscState{TzvSharedMemoryServerState::smsInactive};

private:
  TzvSharedMemoryTransport* Transport() const noexcept;
  bool ArmWatch();
  void StartCloseProtocol();
  void ReadWhole(TzvSharedMemoryAssembler& aAssembler);

  int smscSocket = -1;
  int smscWaitSet = -1;
  std::atomic<bool> smscOpen{true};
  std::atomic<bool> smscRegistered{false};
  std::mutex smscWriteLock;
  TzvSharedMemoryAssembler smscIn;
};

// ---- client side ----------------------------------------------------------------------------------------------------

class TzvSharedMemoryClientConnection : public TzvBaseClientConnection {
public:
  explicit TzvSharedMemoryClientConnection(TzvSharedMemoryTransport* aTransport);
  ~TzvSharedMemoryClientConnection() override;

  // Connects to the rendezvous socket (missing or not listening: 11278), announces the receiving channel and takes
  // the server's (not within the announcement limit: 11276).
  void Initialize() override;
  void DoWrite(TzvTransportID aTransportID, TzvSessionID aSessionID, TzvThreadPriority aThreadPriority,
               TzvMsgID aMsgID, uint8_t aMsgType, uint32_t aErrorCode, uint8_t aCompressType,
               uint32_t aUncompressedSize, const void* aBuffer, int32_t aBufferSize) override;
  int32_t Read(TzvBaseHeader& aHeader, void* aBuffer, int32_t aBufferSize) override;
  void Read(TzvReplyCallback aReplyCallback, void* aReplyCookie) override;
  void ReadMessage(const TzvMessageReceived& aMessageReceived) override;
  // Disconnects both ends: a blocked read or write ends at once.
  void ForceDisconnect() override;
  // At the free: the ends and the socket go now, so the server sees the connection end at once.
  void bcFinalize() override;

  bool smccUseNetIdle = false;
  TzvSharedMemoryServer* smccServer = nullptr;
  TzvSharedMemoryClient* smccClient = nullptr;

private:
  void ReadWhole(bool aUseNetIdle);
  int smccSocket = -1;
  std::mutex smccWriteLock;
  TzvSharedMemoryAssembler smccIn;
};

// ---- the transport --------------------------------------------------------------------------------------------------

class TzvSharedMemoryTransport : public TzvBasePooledTransport {
public:
  ZV_CLASSINFO(TzvComponentClassInfo)
  explicit TzvSharedMemoryTransport(TzvComponent* aOwner = nullptr);
  ~TzvSharedMemoryTransport() override;

  TzvString GetName() override { return u"SharedMemory"; }
  TzvString ProtocolName() override { return u"sm"; }
  TzvString btConnectionsCaption() override { return u"SharedMemory Sections"; }
  TzvBaseClientConnection* btCreateClientConnection() override;
  bool Supported() override;
  void GetServerNames(TzvStringList& aList, uint32_t aTimeOut) override;
  TzvRef<IzvActiveBroadcast> BeginBroadcast(IzvBroadcastReplyHandler* aHandler, uint32_t aInterval) override;
  void GetBoundAddresses(TzvStringList& aList) override;

  void scInitialize() override;
  void scStarting() override;
  void scStopping() override;
  void GetPublishedProperties(TzvPropertyTable& aTable) const override;
  // The socket folder and its group are configuration keys ("SocketFolder", "SocketGroup"), not in the stream.
  void LoadConfig(TzvBaseComponentConfiguration& aConfig) override;
  void SaveConfig(TzvBaseComponentConfiguration& aConfig) override;

  // ---- properties ----
  TzvSharedMemTransportScope TransportScope() const noexcept { return smtpTransportScope; }
  void SetTransportScope(TzvSharedMemTransportScope aValue); // only while inactive
  const std::string& SocketFolder() const noexcept { return smtpSocketFolder; }
  void SetSocketFolder(const std::string& aValue); // only while inactive
  const std::string& SocketGroup() const noexcept { return smtpSocketGroup; }
  void SetSocketGroup(const std::string& aValue); // only while inactive
  // The folder of the scope in use.
  std::string ScopeFolder() const;
  bool ServerStarted() const noexcept { return btServerStarted.load(); }
  // The rendezvous socket's path while listening.
  std::string ListeningPath();

  // ---- for the listen thread ----
  // Serves one accepted socket: the announcement, the handshake, the new connection.
  void smtpAcceptConnection(int aSocket);
  int ListenSocket() const noexcept { return smtpListenSocket.load(); }
  void smtpLogThreadError(const TzvString& aThreadName, const TzvString& aMessage);

  static void RegisterClasses();
  static void UnregisterClasses();

  // Test seams: the clients' wait for a reply (0: no limit, the product) and the announcement limit.
  uint32_t ClientReceiveDeadline = 0;
  uint32_t AnnounceTimeout = zvSharedMemoryAnnounceTimeout;
  // Announcements served by the listen thread.
  std::atomic<uint64_t> smtpAnnouncements{0};

protected:
  void StopListening();

  TzvSharedMemTransportScope smtpTransportScope = TzvSharedMemTransportScope::smtsGlobal;
  TzvLocalSocketAcceptThread* smtpListener = nullptr;
  TzvSharedMemoryDictionary* smtpDictionary = nullptr;
  bool smtpRecorded = false;
  std::string smtpSocketFolder;
  std::string smtpSocketGroup;
  std::mutex smtpListenLock;
  std::atomic<int> smtpListenSocket{-1};
  int smtpLockFile = -1;
  std::string smtpSocketPath;
};

// Whether the directory reports of a broadcast of BeginBroadcast are suspended (false without a handler).
bool zvSharedMemoryBroadcastSuspended(IzvActiveBroadcast* aBroadcast);

// The announcement and handshake record: "ZVSM", then the kind (1 announcement, 2 handshake) as 32 bits.
inline constexpr uint32_t zvSharedMemoryAnnounceKind = 1;
inline constexpr uint32_t zvSharedMemoryHandshakeKind = 2;
// Sends aHandles over aSocket as a record of aKind; 0 or an errno.
int zvSharedMemorySendHandles(int aSocket, uint32_t aKind, const TzvSharedMemoryHandles& aHandles);
// Receives a record of aKind with its four descriptors (buffer, three eventfds, each checked for its kind before
// anything is mapped), waiting up to aTimeoutMs. 0 and aHandles (owned by the caller), or an errno: ETIMEDOUT,
// ECONNRESET, EPROTO for a record of another form, another kind or other descriptors (all closed).
int zvSharedMemoryReceiveHandles(int aSocket, uint32_t aKind, int aTimeoutMs, TzvSharedMemoryHandles& aHandles);
