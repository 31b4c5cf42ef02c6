// The pooled transport over TCP/IPv4 sockets.
//
// Listen mode: one accepting thread per effective listen address (TzvWinsockServerListenThread). It asks the
// connection filter about every accepted socket before any connection object exists; an accepted socket becomes a
// non-blocking TzvWinsockServerConnection registered with the transport's completion queue, whose reactor performs
// the receives and queues their results; the pooled workers run the connection's reader state machine
// (IoCompleted): each receive asks for as much as the connection's standard buffer of 65536 bytes holds, so a message
// that has arrived whole is read with one call (bytes of a following message read with it wait at the buffer's front
// for the next round); a larger message of a registered client continues into a large buffer that grows with the
// bytes actually received, read exactly to its end. A whole message goes to btDispatchMessage. Replies are written with one blocking gather send (sendmsg, MSG_NOSIGNAL).
//
// Closing a server connection: the socket is swapped out and closed (a pending receive completes with ECANCELED),
// then a marker completion (0xDEADDEAD) passes the queue twice, at least 100 ms apart (the transport's Sleep), before
// the connection drops its own reference, so every completion of the cancelled receive is taken first.
//
// Send mode: TzvWinsockClientConnection, a blocking socket connected with a poll deadline of Timeout; a message's
// read asks for as much as the standard buffer holds (bytes past the message are kept for the next read); reads and
// writes block (poll in slices of the network-idle interval when OverlappedClient and a handler are set).
//
// Discovery by UDP broadcast and the connection filter are in zvtwWinsockDiscovery and zvtwConnectionFilter.
#pragma once

#include <sys/uio.h>

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zvptBasePooledTransport.h"

class TzvWinsockTransport;
class TzvBaseConnectionFilter;
class TzvWinsockServerBroadcastThread;

// ---- unit helpers ----------------------------------------------------------------------------------------------------

// The process-wide socket-layer reference count (nothing to start on this platform; kept for the counts).
void zvWinsockAddRef();
void zvWinsockRelease();
int32_t zvWinsockReferences();
// Closes a socket variable atomically: swaps -1 in and closes the old value when it was neither 0 nor -1.
void zvCloseSocketAndInvalidate(std::atomic<int>& aSocket);
// The first IPv4 address of a host name (dotted text taken directly); 0.0.0.0 (INADDR_ANY) when unknown. Network
// byte order.
in_addr_t zvResolveIPv4(const std::string& aHost);
// "a.b.c.d" of an address in network byte order.
TzvString zvIPv4Text(in_addr_t aAddress);
// "a.b.c.d:port".
TzvString zvIPv4AddressText(const sockaddr_in& aAddress);
// The effective listen addresses of a configured list: entries trimmed, empties skipped, an entry "*" ends the scan
// and stands alone (entries before it dropped); an empty result is the loopback address: the plain transport is open
// to other machines only when an address says so.
inline constexpr const char16_t* zvLoopbackListenAddress = u"127.0.0.1";
std::vector<TzvString> zvEffectiveListenAddresses(const TzvStringList& aConfigured);
// Whether a listen address reaches only this machine (127.0.0.0/8 or "localhost").
bool zvIsLoopbackListenAddress(const TzvString& aAddress);
// The warning logged (and printed by the server at start) when the plain transport listens beyond loopback: it names
// those addresses and the HTTPS transport; empty when every address is a loopback one.
TzvString zvPlainListenWarning(const std::vector<TzvString>& aAddresses);
// The local host's IPv4 addresses in dotted form (getifaddrs), in interface order, without duplicates.
std::vector<TzvString> zvLocalIPv4Addresses();

// ---- server side ----------------------------------------------------------------------------------------------------

enum class TzvWinsockServerState : uint8_t {
  wssInactive = 0,
  wssConnected = 1,
  wssReading = 2,
  wssReadingMoreData = 3,
  wssFinishedReading = 4,
  wssCallback = 5
};

inline constexpr uint32_t zvWinsockStdBufferSize = 65536;
// The byte count and error of the close marker completion.
inline constexpr uint32_t zvWinsockCloseMarker = 0xDEADDEAD;
// The byte count and error of the completion that dispatches a deferred log-in once its delay has run.
inline constexpr uint32_t zvWinsockDeferredMarker = 0xDEFE44ED;

class TzvWinsockServerConnection : public TzvBaseServerConnection {
public:
  // Takes the accepted non-blocking socket; Start registers it and posts the first completion.
  TzvWinsockServerConnection(TzvWinsockTransport* aTransport, int aSocket, const sockaddr_in& aLocal,
                             const sockaddr_in& aRemote);
  ~TzvWinsockServerConnection() override;

  // Registers the socket with the completion queue and posts a completion of 0 bytes so that a worker starts the
  // first read. Raises the operating-system error naming the class.
  void Start();

  void DoWrite(TzvTransportID aTransportID, TzvSessionID aSessionID, TzvThreadPriority aThreadPriority,
               TzvMsgID aMsgID, uint8_t aMsgType, uint32_t aErrorCode, uint8_t aCompressType,
               uint32_t aUncompressedSize, const void* aBuffer, int32_t aBufferSize) override;
  // Blocking reads of a callback connection (poll deadline: the transport's Timeout).
  int32_t Read(TzvBaseHeader& aHeader, void* aBuffer, int32_t aBufferSize) override;
  void Read(TzvReplyCallback aReplyCallback, void* aReplyCookie) override;
  void ForceDisconnect() override;
  // Closes and detaches from the registration.
  void bscDetachRemoteTransport() override;
  // Stops the completion reads, then joins the registration's idle callback connections (the base step).
  // Bytes read past the message being handled become the first bytes of the blocking reads.
  void SetAsCallback() override;
  void IoCompleted(uint32_t aBytes, int32_t aError) override;
  // The registration hears from its client with every receive that brought bytes (ReadStep), not per message served:
  // the requests a client writes together arrive together, so one clock reading serves them all.
  void bcKeepAlive() override {}
  // Leaves list and registration (the base step), then gives the buffers back at once: the object itself stays
  // parked for the delayed release, minutes after its last use.
  void bcFinalize() override;
  TzvString bcGetRemoteAddress() override;
  // Keeps a copy of the message and has the transport post zvWinsockDeferredMarker after aDelay ms; the reader stays
  // in wssFinishedReading until then (nothing further is read, no worker waits).
  bool bscDeferMessage(const TzvBaseHeader& aHeader, const void* aData, int32_t aDataLen, uint32_t aDelay) override;
  // How many receives that completed at once one worker handles in a row before it queues the next; the queue lets
  // other connections' completions go first.
  static constexpr int zvtwReadsInARow = 16;

  TzvWinsockServerState State() const noexcept { return wsscState.load(); }
  int Socket() const noexcept { return wsscHandle.load(); }

  std::atomic<int> wsscHandle;
  sockaddr_in wsscLocalAddr{}, wsscRemoteAddr{};
  // When the connection was accepted or last finished reading a message before it was registered (the sweeper's
  // idle limit for connections not registered).
  std::atomic<uint64_t> wsscLastActivity{0};
  std::atomic<TzvWinsockServerState> wsscState{TzvWinsockServerState::wssConnected};

protected:
  // Seams of the reader (the fuzz target feeds it without a completion queue): arming one receive of the socket
  // (answers 0 or an errno; base: the completion queue's Receive, and a read that completes at once goes to
  // wsscGoOnAtOnce) and whether the connection belongs to a registration (base: it has a registration record).
  virtual int32_t wsscArmReceive(int aSocket, uint8_t* aBuffer, uint32_t aSize);
  virtual bool wsscRegistered() { return bscRemoteTransport.load() != nullptr; }
  // A result the reader goes on with at once (a receive that completed at once, or bytes held behind a message): the
  // worker in IoCompleted takes it in its loop. Outside IoCompleted it is queued as a completion of its own.
  void wsscGoOnAtOnce(uint32_t aBytes, int32_t aError);

  // What the worker running IoCompleted goes on with. It lives on that worker's stack, not in the connection: once a
  // receive is pending, its completion may start the reader on another worker at any moment, and from then on the
  // first worker must not touch the reader's state any more (before, a flag in the connection was read after the
  // receive was armed: the other worker's result was taken twice, or a reference dropped that belonged to the
  // pending receive).
  struct TzvReaderTurn {
    // The connection whose IoCompleted runs the turn: a receive armed for another connection on the same thread
    // (while a message of this one is dispatched) is not this turn's.
    const TzvWinsockServerConnection* rtOwner = nullptr;
    bool rtDone = false;
    uint32_t rtBytes = 0;
    int32_t rtError = 0;
  };

private:
  // The close steps: socket closed atomically, state inactive, once the marker posted.
  void Close();
  // Closes after a receive failed or found the end of the stream; notes whether the peer closed or reset its end
  // (the registration is then failed once this was its last connection).
  void CloseAfterReceive(uint32_t aBytes, int32_t aError);
  std::atomic<bool> wsscPeerGone{false};
  // Arms the receive of aSize bytes at aBuffer; an immediate failure is handled as its completion (answers false
  // and the error in aError).
  bool Receive(uint8_t* aBuffer, uint32_t aSize, int32_t& aError);
  // Posts a completion for this connection; false (and the reference dropped) when the queue refused.
  bool Post(uint32_t aBytes, int32_t aError);
  // Reads the next message into the standard buffer (or goes on with bytes of it already held there).
  void StartHeaderRead();
  // With the bytes held in the standard buffer: dispatches a whole message, moves a large one to the large buffer,
  // or arms a receive of as much as fits (the rest of the message and whatever follows it).
  void ContinueStdRead();
  void StartBodyRead();
  void FinishMessage();
  // After a message was handled: goes on with the bytes that came behind it, or reads the next one.
  void AfterMessage();
  // While a message is handled: whether a whole header of a request (type 1) came behind it.
  bool wsscFollowingRequest() const;
  // The deferred message's completion: dispatches it (its delay served), wipes the copy, goes on as AfterMessage.
  void RunDeferred();
  // One step of the reader for one completion (IoCompleted's body).
  void ReadStep(uint32_t aBytes, int32_t aError);
  // Blocking receive of exactly aLen bytes with the poll deadline (callback connections).
  void ReceiveBlocking(void* aBuffer, size_t aLen);

  std::mutex wsscHandleLock; // Receive arming and closing; writes re-check the handle under it
  std::mutex wsscWriteLock;  // one writer at a time
  std::unique_ptr<uint8_t[]> wsscInBufferStd;
  std::vector<uint8_t> wsscInBufferLarge;
  uint8_t* wsscInBuffer = nullptr;
  // Bytes held from the current message's start (wsscInBuffer): in the standard buffer they may run past its end (the
  // start of the next message); in the large buffer they never do.
  uint32_t wsscInBufferSize = 0;
  uint32_t wsscMissingBytes = 0;  // bytes of a large message still to read
  uint32_t wsscMessageLength = 0; // bhLength of the message being read
  uint32_t wsscRequested = 0;     // size of the pending receive
  // While a message is handled: the bytes read past it (count and place in the standard buffer).
  uint32_t wsscFollowing = 0;
  uint8_t* wsscNext = nullptr;
  // Under wsscHandleLock: the bytes that came behind the message that made this a callback connection, taken first by
  // its blocking reads.
  std::vector<uint8_t> wsscHeld;
  // Small replies (whole messages, in order) held back while the client's next request is here already; they leave in
  // one send with the reply that follows (its DoWrite), or at Close or SetAsCallback. The room (zvtwHeldRepliesLimit
  // bytes) is made on first use and kept until the connection's finalisation; wsscHeldSize counts the bytes held.
  // Only the worker serving the connection's messages holds replies (only while it handles a message, one at a time)
  // and sends them: it appends without a lock and publishes the new count (release), so the one other reader, Close
  // on any thread, takes whole messages only (exchanging the count with zvtwHeldClosed under the handle lock,
  // acquire) and sends them once. A worker that reads zvtwHeldClosed holds nothing more (it would write the room's
  // start while Close sends it); one that read the count before the exchange appends behind the bytes Close sends,
  // and those are never sent: the handle is gone. The worker's own send takes the count under the handle lock and sets
  // it to 0 at its first send; a send that had to let the lock go goes on from the room, which nobody writes meanwhile.
  std::unique_ptr<uint8_t[]> wsscHeldRoom;
  std::atomic<size_t> wsscHeldSize{0};
  // The held count once Close took the held replies: nothing is held any more until the connection is finalised.
  static constexpr size_t zvtwHeldClosed = ~size_t(0);
  // The most bytes of replies held so; a larger reply is sent at once (with MSG_MORE).
  static constexpr size_t zvtwHeldRepliesLimit = 4096;
  // Sends aCount parts whole (partial sends go on; the deadline WriteTimeout moves on with every byte the peer takes)
  // with aFlags added to each send; the caller is the connection's only writer. Answers false when the connection
  // closed or was disconnected. With aHandleLocked (holding wsscHandleLock) the first send runs under that lock, which
  // the send then lets go. aKept (with aHandleLocked): aParts[0] shows the held replies, which count as gone (their
  // bytes stay in the room, sent from there) once the first send was made.
  bool wsscSendParts(iovec* aParts, size_t aCount, int aFlags, std::unique_lock<std::mutex>* aHandleLocked = nullptr,
                     bool aKept = false);
  // Sends the held replies alone (the connection's only writer).
  void wsscSendHeldReplies();
  // A message handed back for later (bscDeferMessage), until its completion runs; wiped after. The wait is handed to
  // the transport only when the worker that dispatched the message has left the reader (wsscDeferDelay until then):
  // the completion that ends it runs the reader on any worker.
  std::vector<uint8_t> wsscDeferred;
  bool wsscDeferring = false;
  uint32_t wsscDeferDelay = 0;
  // After a dispatch: a deferral asked for during it goes to the transport; true when the reader waits for it.
  bool HandOverDeferral();
  // The turn of the IoCompleted call running on this thread (none outside one).
  static thread_local TzvReaderTurn* wsscTurn;
  // This connection's turn on this thread, or nullptr.
  TzvReaderTurn* OwnTurn() const noexcept {
    return wsscTurn != nullptr && wsscTurn->rtOwner == this ? wsscTurn : nullptr;
  }

  friend class TzvWinsockTransport;
};

// One accepting thread per listen address.
class TzvWinsockServerListenThread : public TzvInitThread {
public:
  TzvWinsockServerListenThread(TzvWinsockTransport* aTransport, const TzvString& aAddress);
  ~TzvWinsockServerListenThread() override;
  TzvThreadExceptionClass ThreadExceptionClass() const override;
  // Terminates, closes the socket and waits (Free does the wait).
  void Shutdown();
  // The port the socket is bound to (the chosen one when Port is 0).
  uint16_t BoundPort() const noexcept { return wssltBoundPort.load(); }
  const TzvString& Address() const noexcept { return wssltAddress; }

protected:
  void DoBeforeExecute() override;
  void InnerExecute() override;
  void DoAfterExecute() override;
  void HandleException(Exception& aException) override;

private:
  // Accepts one waiting connection and hands it to the transport: false once none is waiting (or on a failure,
  // reported), true to try the next.
  bool AcceptOne(int aListenSocket);

  TzvWinsockTransport* wssltTransport;
  TzvString wssltAddress;
  sockaddr_in wssltAddr{};
  std::atomic<int> wssltHandle{-1};
  std::atomic<uint16_t> wssltBoundPort{0};
  bool wssltReferenced = false;
};

// ---- client side ----------------------------------------------------------------------------------------------------

class TzvWinsockClientConnection : public TzvBaseClientConnection {
public:
  explicit TzvWinsockClientConnection(TzvWinsockTransport* aTransport);
  ~TzvWinsockClientConnection() override;

  // Connects (poll deadline: Timeout). Raises the operating-system error; a time-out is ETIMEDOUT.
  void Initialize() override;
  void DoWrite(TzvTransportID aTransportID, TzvSessionID aSessionID, TzvThreadPriority aThreadPriority,
               TzvMsgID aMsgID, uint8_t aMsgType, uint32_t aErrorCode, uint8_t aCompressType,
               uint32_t aUncompressedSize, const void* aBuffer, int32_t aBufferSize) override;
  int32_t Read(TzvBaseHeader& aHeader, void* aBuffer, int32_t aBufferSize) override;
  void Read(TzvReplyCallback aReplyCallback, void* aReplyCookie) override;
  // Callback threads: the handler gets user data, connection, header, body length and body (nil when empty).
  using TzvMessageReceived = std::function<void(void* aUserData, TzvBaseConnection* aConnection,
                                                const TzvBaseHeader& aHeader, int32_t aBodyLen, const void* aBody)>;
  void Read(const TzvMessageReceived& aMessageReceived, void* aUserData);
  // A callback thread's read: waits (in slices, watching for a forced disconnection) until a message comes.
  void ReadMessage(const ::TzvMessageReceived& aMessageReceived) override;
  void ForceDisconnect() override;
  // Held messages go out with the next write that is not held, in the same send.
  bool bcCanHoldWrites() const override { return true; }
  void bcHoldWrites(bool aHold) override { wsccHoldWrites = aHold; }
  // The server's stack holds a small reply back while the one before it waits for this side's acknowledgement (the
  // transport's sockets keep that delay on): unless the next reply already came, acknowledge at once.
  void bcMoreRepliesDue() override;

  int Socket() const noexcept { return wsccHandle.load(); }
  // The size of the input buffer now (65536 between messages).
  size_t InBufferSize() const noexcept { return wsccInBuffer.size(); }
  // Test hook: called with the input buffer size after a body was read, before the buffer shrinks back.
  std::function<void(size_t)> OnBodyRead;

  std::atomic<int> wsccHandle{-1};

private:
  // Receives exactly aLen bytes. With a receive deadline the first wait is one receive bounded by the socket's
  // receive time-out, later waits polls bounded by what is left; aFirstWaits false (a body whose header was just
  // read) tries the bytes already there first.
  void ReceiveAll(void* aBuffer, size_t aLen, bool aFirstWaits = true);
  // The same, for at least aMin and at most aMax bytes (bytes held from an earlier read first); answers the count.
  size_t ReceiveSome(void* aBuffer, size_t aMin, size_t aMax, bool aFirstWaits = true);
  // The next message, header and body, at wsccMessage: in place among the held bytes when it came whole with an
  // earlier one, else read into wsccInBuffer; aAlwaysGrow: the buffer grows for any message above its size.
  TzvBaseHeader ReceiveMessage(bool aAlwaysGrow);
  void ShrinkBuffer();
  // Sets the socket's receive time-out (aMs, 0: none) unless it is set so already; false with errno on failure.
  bool wsccReceiveTimeout(int aSocket, uint32_t aMs);

  std::vector<uint8_t> wsccInBuffer;
  // Bytes past a message that its read took with it (the next message's start), from wsccHeldPos on.
  std::vector<uint8_t> wsccHeld;
  size_t wsccHeldPos = 0;
  // Such bytes left where the receive put them, in wsccInBuffer from wsccInHeldPos to wsccInHeldEnd (none when equal):
  // a message lying whole among them is read there. They come after the bytes of wsccHeld; before anything is received
  // into the input buffer or the buffer is replaced, they move to wsccHeld (wsccDetachInHeld).
  size_t wsccInHeldPos = 0;
  size_t wsccInHeldEnd = 0;
  bool wsccHeldAny() const noexcept { return wsccHeldPos < wsccHeld.size() || wsccInHeldPos < wsccInHeldEnd; }
  void wsccDetachInHeld();
  // The first byte of the message ReceiveMessage answered last (in wsccInBuffer or wsccHeld), valid until the next
  // receive.
  const uint8_t* wsccMessage = nullptr;
  // Messages written while writes were held (bcHoldWrites), whole, in order, in the first wsccHeldWritesSize bytes of
  // wsccHeldWrites (wsccHeldWritesRoom bytes): sent ahead of the next write. The room stays for the next ones.
  std::unique_ptr<uint8_t[]> wsccHeldWrites;
  size_t wsccHeldWritesRoom = 0;
  size_t wsccHeldWritesSize = 0;
  // Makes room for at least aSize held bytes, keeping those held.
  void wsccHeldWritesGrow(size_t aSize);
  bool wsccHoldWrites = false;
  // The socket's receive time-out now (ms, 0: none).
  uint32_t wsccReceiveTimeoutMs = 0;
};

// ---- the transports -------------------------------------------------------------------------------------------------

class TzvWinsockTransport : public TzvBasePooledTransport {
public:
  ZV_CLASSINFO(TzvComponentClassInfo)
  explicit TzvWinsockTransport(TzvComponent* aOwner = nullptr);
  ~TzvWinsockTransport() override;

  // Asked for every accepted socket: True when there is no filter or it is not active, else its bcfAccept.
  virtual bool wstCheckConnectionFilter(const sockaddr_in& aLocal, const sockaddr_in& aRemote);

  TzvString GetName() override { return u"Winsock TCP/IPv4"; }
  TzvBaseClientConnection* btCreateClientConnection() override;
  TzvString btConnectionsCaption() override { return u"Sockets"; }
  void GetBoundAddresses(TzvStringList& aList) override;
  TzvRef<IzvActiveBroadcast> BeginBroadcast(IzvBroadcastReplyHandler* aHandler, uint32_t aInterval) override;

  void scInitialize() override;
  void scDeactivate() override;
  void scStarting() override;
  void scStopping() override;
  void HandleNotification(TzvComponent* aSender, TzvNotifyOp aNotifyOp, void* aData) override;

  // An error of one of the transport's threads, for the event log (when errors are logged).
  void wstLogThreadError(const TzvString& aThreadName, const TzvString& aMessage);
  // The accept step of a listening thread (owns aSocket).
  void wstAccept(int aSocket, const sockaddr_in& aLocal, const sockaddr_in& aRemote);
  // A log-in that waits aDelay ms: the sweeper posts the connection's deferred completion when it has run (the
  // connection is held meanwhile).
  void wstDefer(TzvWinsockServerConnection* aConnection, uint32_t aDelay);

  // ---- properties ----
  TzvTransportThreadPriority ListenThreadPriority() const noexcept { return wstListenThreadPriority; }
  void SetListenThreadPriority(TzvTransportThreadPriority aValue) noexcept { wstListenThreadPriority = aValue; }
  TzvTransportThreadPriority BroadcastThreadPriority() const noexcept { return wstBroadcastThreadPriority; }
  void SetBroadcastThreadPriority(TzvTransportThreadPriority aValue) noexcept { wstBroadcastThreadPriority = aValue; }
  TzvBaseConnectionFilter* ConnectionFilter() const noexcept { return wstConnectionFilter; }
  // Only while inactive. Linked, not a dependency: the filter's state does not move the transport's; its removal
  // deactivates the transport and clears the property.
  void SetConnectionFilter(TzvBaseConnectionFilter* aValue);
  const TzvStringList& ListenAddresses() const noexcept { return wstListenAddresses; }
  void SetListenAddresses(const TzvStringList& aValue);
  // The effective addresses while started.
  std::vector<TzvString> EffectiveListenAddresses();
  // Whether every configured listen address can be bound on Port now (a trial bind that raises nothing); False with
  // the OS reason in aReason. A start retried after a failed bind asks this first, so the retries of one series log
  // nothing until the start can succeed.
  bool CanListen(TzvString& aReason);

  void GetConfigSettings(TzvBaseSettings& aSettings) override;
  void LoadConfig(TzvBaseComponentConfiguration& aConfig) override;
  void SaveConfig(TzvBaseComponentConfiguration& aConfig) override;
  void LoadSettingsFromStream(TzvReader& aReader) override;
  void SaveSettingsToStream(TzvWriter& aWriter) override;
  void GetPublishedProperties(TzvPropertyTable& aTable) const override;

  // ---- exposure limits (configuration keys, not in the settings stream; 0 switches one off) ----
  // A connection that has not registered and has not finished a message for this long (ms) is closed.
  std::atomic<uint32_t> UnregisteredIdleTimeout{60000};
  // A registered connection whose registration has not opened its first session this long (ms) after it was made
  // is closed: the log-in deadline.
  std::atomic<uint32_t> LoginTimeout{30000};
  // The most server connections at once; further ones are closed at accept, with one log line each time the cap is
  // reached (not one per connection).
  std::atomic<uint32_t> MaxConnections{4096};
  // Closes the connections past UnregisteredIdleTimeout or LoginTimeout; answers how many. Runs on the transport's
  // sweeper thread while started.
  int wstCloseIdleConnections();

  // ---- test seams (never settings) ----
  // The ports the listening threads are bound to (the chosen ones when Port is 0), in address order.
  std::vector<uint16_t> ListeningPorts();
  // Log-ins waiting out their delay now.
  size_t DeferredLogins() {
    std::lock_guard<std::mutex> guard(wstSweeperLock);
    return wstDeferred.size();
  }
  // Where the discovery request goes; 255.255.255.255 in the product (network byte order).
  in_addr_t BroadcastTarget = htonl(INADDR_BROADCAST);
  // The client's wait for a reply; 0: no limit (the product).
  uint32_t ClientReceiveDeadline = 0;

  // The process-wide registration of the classes (program start and end).
  static void RegisterClasses();
  static void UnregisterClasses();

protected:
  void ShutdownThreads();

  bool wstWinsockInitialized = false;
  TzvTransportThreadPriority wstListenThreadPriority = TzvTransportThreadPriority::tpNormal;
  TzvPadlock wstThreadsLock;
  std::vector<TzvWinsockServerListenThread*> wstListenThreads;
  TzvTransportThreadPriority wstBroadcastThreadPriority = TzvTransportThreadPriority::tpNormal;
  std::vector<TzvWinsockServerBroadcastThread*> wstBroadcastThreads;
  TzvBaseConnectionFilter* wstConnectionFilter = nullptr;
  TzvStringList wstListenAddresses;
  std::vector<TzvString> wstListenAddresses_;
  // The sweeper of the idle limits, while started.
  void wstStartSweeper();
  void wstStopSweeper();
  std::thread wstSweeper;
  std::mutex wstSweeperLock;
  std::condition_variable wstSweeperWake;
  bool wstSweeperStop = true;
  // Set while accepts are refused at MaxConnections (the log line is written when it is set).
  std::atomic<bool> wstAtConnectionCap{false};
  void wstPostDueDeferred(bool aAll);
  std::multimap<uint64_t, TzvWinsockServerConnection*> wstDeferred; // under wstSweeperLock
};

class TzvIPv4Transport : public TzvWinsockTransport {
public:
  ZV_CLASSINFO(TzvComponentClassInfo)
  using TzvWinsockTransport::TzvWinsockTransport;
  TzvString ProtocolName() override { return u"ipv4"; }
};
