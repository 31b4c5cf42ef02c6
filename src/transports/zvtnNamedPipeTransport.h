// The pooled transport between processes of one machine over local sockets ("NamedPipe", protocol "np").
//
// A pipe is an AF_UNIX SOCK_SEQPACKET socket at "<socket folder>/pipe/Zorvane/1.0/<port>/<name>" (the server name
// folded to lower case and encoded as one path level); each socket message is one part. A wire message (header,
// error-text block, body: bhLength bytes) travels as bhParts parts of at most 65504 bytes; the first part holds the
// header and the error-text block; receivers read every part with room for 65536 bytes and refuse a longer one.
//
// Server: the transport binds and listens on the socket while it holds "<socket>.lock". Pipe instances
// (TzvNamedPipeServerConnection) are created by the workers: whenever a worker is about to wait while no instance
// waits for a client, it creates one (under the write lock of the client connections, after checking again). A
// waiting instance sits in a first-in-first-out list; the accepting thread hands each accepted socket to the oldest
// waiting instance and posts its connect completion; a socket accepted while none waits is kept and taken by the
// next instance that starts to wait, which counts it as "client came before the wait" (535). The instance's state
// machine (IoCompleted, on the workers) reads parts through the completion queue, dispatches whole messages and,
// after any failure, recycles itself: it closes the client's socket and waits for the next client.
//
// Client: TzvNamedPipeClientConnection, a blocking SEQPACKET socket; every wait polls with a deadline and an eventfd
// that ForceDisconnect signals. Pipes are local only: a host other than this computer fails with 11278.
//
// Discovery (zvtnNamedPipeDiscovery.h) uses datagram sockets in "<socket folder>/mailslot/Zorvane/1.0/<port>/".
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "zvptBasePooledTransport.h"

class TzvNamedPipeTransport;
class TzvNamedPipeBroadcastListener;
class TzvLocalSocketAcceptThread;

// ---- constants and names --------------------------------------------------------------------------------------------

// The longest part of a message (a pipe message).
inline constexpr uint32_t zvNamedPipePartSize = 65504;
// A receiver's room for one part, and the input buffer's standard size.
inline constexpr uint32_t zvNamedPipeInBufferSize = 65536;
// Error of a connect whose client came before the instance waited.
inline constexpr int32_t zvNamedPipeConnectedBeforeWait = 535;
inline constexpr uint32_t zvNamedPipeCloseMarker = 0xDEADDEAD;

// bhParts of a message of aLength bytes: aLength / 65504 rounded up.
uint32_t zvNamedPipeParts(uint32_t aLength) noexcept;
// The pipe text of a server (kept for logs): "\\.\pipe\Zorvane\1.0\<port>\<name>".
TzvString zvNamedPipeText(uint16_t aPort, const TzvString& aServerName);
// The socket path of a pipe: "<folder>/pipe/Zorvane/1.0/<port>/<encoded lower-case name>".
std::string zvNamedPipeSocketPath(const std::string& aFolder, uint16_t aPort, const TzvString& aServerName);
// Splits a client's server name "name@host" (both trimmed); answers true when the host is this computer ("", ".",
// the computer name in any case, "localhost", "127.0.0.1"). aName gets the server name.
bool zvNamedPipeLocalTarget(const TzvString& aServerName, const TzvString& aComputerName, TzvString& aName,
                            TzvString& aHost);

// Assembles one message from its parts (the server's reader and the blocking reads share it). Every part is
// received at NextRoom() with room for RoomSize() bytes (one more than a part may have, so a longer part shows as
// truncated).
class TzvNamedPipeMessageAssembler {
public:
  enum TResult { arMore, arDone, arFail };
  TzvNamedPipeMessageAssembler();
  // Back to an empty message (keeps a grown buffer: Shrink gives it back).
  void Reset() noexcept;
  uint8_t* NextRoom() noexcept { return naBuffer.data() + naUsed; }
  static constexpr uint32_t RoomSize() noexcept { return zvNamedPipeInBufferSize + 1; }
  // One part of aBytes arrived (aTruncated: the socket reported a longer part). aMultiPartAllowed: more than one part
  // may follow (a registered peer); aMaxLength: the largest bhLength taken.
  TResult AddPart(uint32_t aBytes, bool aTruncated, bool aMultiPartAllowed, uint32_t aMaxLength);
  const uint8_t* Data() const noexcept { return naBuffer.data(); }
  uint32_t Used() const noexcept { return naUsed; }
  TzvBaseHeader Header() const noexcept;
  size_t BufferSize() const noexcept { return naBuffer.size(); }
  // A grown buffer goes back to the standard room.
  void Shrink();
  // Why the last arFail was answered (for the log of a peer that has not logged in).
  const TzvString& FailureReason() const noexcept { return naFailure; }

private:
  std::vector<uint8_t> naBuffer;
  TzvString naFailure;
  uint32_t naUsed = 0;
  uint32_t naMissingParts = 0;
  uint32_t naLength = 0;
};

// ---- server side ----------------------------------------------------------------------------------------------------

enum class TzvNamedPipeServerState : uint8_t {
  npsIdle,
  npsConnecting,
  npsConnected,
  npsReading,
  npsReadingMoreData,
  npsFinishedReading,
  npsCallback
};

class TzvNamedPipeServerConnection : public TzvBaseServerConnection {
public:
  // Counts the instance as waiting and posts its first completion.
  explicit TzvNamedPipeServerConnection(TzvNamedPipeTransport* aTransport);
  ~TzvNamedPipeServerConnection() override;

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

  TzvNamedPipeServerState State() const noexcept { return npscState.load(); }
  // The accepting side hands a client socket to a waiting instance.
  void npscAccept(int aSocket);

  std::atomic<int> npscHandle{-1}; // the client's socket; -1 while waiting
  std::atomic<bool> npscOpen{true}; // false once the instance is closed for good
  std::atomic<bool> npscWaitingRegistered{false};
  std::atomic<TzvNamedPipeServerState> npscState{TzvNamedPipeServerState::npsIdle};
  TzvNamedPipeMessageAssembler npscIn;

private:
  TzvNamedPipeTransport* Transport() const noexcept;
  void CountWaiting();
  void UncountWaiting();
  bool Post(uint32_t aBytes, int32_t aError);
  // Arms the receive of the next part; false when that failed at once (aError set).
  bool ArmReceive(int32_t& aError);
  // Closes the client socket (a pending receive completes with ECANCELED).
  void CloseClient();
  // The instance waits for the next client.
  void Recycle();
  void StartCloseProtocol();
  // One step of the state machine; answers true when it continues at once with (aBytes, aError) updated.
  bool Step(uint32_t& aBytes, int32_t& aError);
  // Blocking receive of one part for the callback reads.
  uint32_t ReceivePart(uint8_t* aBuffer, uint32_t aRoom, bool& aTruncated);
  void ReadWhole(TzvNamedPipeMessageAssembler& aAssembler);

  std::mutex npscHandleLock;
  std::mutex npscWriteLock;
};

// ---- client side ----------------------------------------------------------------------------------------------------

class TzvNamedPipeClientConnection : public TzvBaseClientConnection {
public:
  explicit TzvNamedPipeClientConnection(TzvNamedPipeTransport* aTransport);
  ~TzvNamedPipeClientConnection() override;

  // Opens the local endpoint: a missing one fails at once; a full backlog is retried up to Timeout.
  void Initialize() override;
  void DoWrite(TzvTransportID aTransportID, TzvSessionID aSessionID, TzvThreadPriority aThreadPriority,
               TzvMsgID aMsgID, uint8_t aMsgType, uint32_t aErrorCode, uint8_t aCompressType,
               uint32_t aUncompressedSize, const void* aBuffer, int32_t aBufferSize) override;
  int32_t Read(TzvBaseHeader& aHeader, void* aBuffer, int32_t aBufferSize) override;
  void Read(TzvReplyCallback aReplyCallback, void* aReplyCookie) override;
  void ReadMessage(const TzvMessageReceived& aMessageReceived) override;
  // Signals the die event: a blocked read or write ends at once with 11276's OS error.
  void ForceDisconnect() override;

  int Socket() const noexcept { return npccHandle; }

  size_t InBufferSize() const noexcept { return npccIn.BufferSize(); }

private:
  // Waits until aEvents on the socket; raises on the die event or the deadline (0: none).
  void WaitFor(short aEvents, uint32_t aDeadlineMs);
  uint32_t ReceivePart(uint8_t* aBuffer, uint32_t aRoom, bool& aTruncated);
  void ReadWhole();

  int npccHandle = -1;
  int npccDieEvent = -1;
  TzvNamedPipeMessageAssembler npccIn;
};

// ---- the transport --------------------------------------------------------------------------------------------------

class TzvNamedPipeTransport : public TzvBasePooledTransport {
public:
  ZV_CLASSINFO(TzvComponentClassInfo)
  explicit TzvNamedPipeTransport(TzvComponent* aOwner = nullptr);
  ~TzvNamedPipeTransport() override;

  TzvString GetName() override { return u"NamedPipe"; }
  TzvString ProtocolName() override { return u"np"; }
  TzvString btConnectionsCaption() override { return u"NamedPipes"; }
  TzvBaseClientConnection* btCreateClientConnection() override;
  void GetBoundAddresses(TzvStringList& aList) override;
  void GetStatsCaptions(TzvStringList& aList) override;
  void GetStatsValues(TzvStringList& aList) override;
  void btBeforeWorkerWait() override;
  TzvRef<IzvActiveBroadcast> BeginBroadcast(IzvBroadcastReplyHandler* aHandler, uint32_t aInterval) override;

  void scInitialize() override;
  void scStarting() override;
  void scStopping() override;
  void GetPublishedProperties(TzvPropertyTable& aTable) const override;
  // The socket folder and its group are configuration keys ("SocketFolder", "SocketGroup"), not in the stream.
  void LoadConfig(TzvBaseComponentConfiguration& aConfig) override;
  void SaveConfig(TzvBaseComponentConfiguration& aConfig) override;

  // ---- properties ----
  const TzvString& SecurityDescriptor() const noexcept { return nptpSecurityDescriptor; }
  void SetSecurityDescriptor(const TzvString& aValue);
  TzvTransportThreadPriority BroadcastListenerPriority() const noexcept { return nptpBroadcastListenerPriority; }
  void SetBroadcastListenerPriority(TzvTransportThreadPriority aValue) noexcept {
    nptpBroadcastListenerPriority = aValue;
  }
  // The socket folder (empty: the default; a client then tries both defaults) and the folder's group.
  const std::string& SocketFolder() const noexcept { return nptpSocketFolder; }
  void SetSocketFolder(const std::string& aValue);
  const std::string& SocketGroup() const noexcept { return nptpSocketGroup; }
  void SetSocketGroup(const std::string& aValue);
  // The folders used: the configured one, or the defaults.
  std::vector<std::string> SocketFolders() const;
  // The listening socket's path while started.
  std::string ListeningPath();
  bool ServerStarted() const noexcept { return btServerStarted.load(); }
  int32_t WaitingServerConnections() const noexcept { return nptpWaitingServerConnections.load(); }
  // Discovery requests the listener answered (0 without a listener).
  uint64_t DiscoveryAnswers() const noexcept;

  // ---- for the connections and the accepting thread ----
  void nptpAddWaiting(TzvNamedPipeServerConnection* aConnection);
  void nptpRemoveWaiting(TzvNamedPipeServerConnection* aConnection);
  // An instance about to wait: a socket accepted while none waited, or -1 (then it joins the waiting list).
  int nptpTakeAcceptedOrWait(TzvNamedPipeServerConnection* aConnection);
  void nptpAccepted(int aSocket);
  int ListenSocket() const noexcept { return nptpListenSocket.load(); }
  void nptpLogThreadError(const TzvString& aThreadName, const TzvString& aMessage);

  static void RegisterClasses();
  static void UnregisterClasses();

  // Test seam: the clients' wait for a reply; 0: no limit (the product).
  uint32_t ClientReceiveDeadline = 0;
  std::atomic<int32_t> nptpWaitingServerConnections{0};

protected:
  void StopListening();

  TzvTransportThreadPriority nptpBroadcastListenerPriority = TzvTransportThreadPriority::tpNormal;
  TzvNamedPipeBroadcastListener* nptpBroadcastListener = nullptr;
  TzvString nptpSecurityDescriptor;
  std::string nptpSocketFolder;
  std::string nptpSocketGroup;

  std::mutex nptpAcceptLock;
  std::deque<TzvNamedPipeServerConnection*> nptpWaitingList;
  std::deque<int> nptpAcceptedSockets;
  std::atomic<int> nptpListenSocket{-1};
  int nptpLockFile = -1;
  std::string nptpSocketPath;
  TzvLocalSocketAcceptThread* nptpAcceptThread = nullptr;
};
