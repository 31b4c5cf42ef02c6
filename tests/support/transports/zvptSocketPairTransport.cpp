/*
 * Moves framed messages over both ends of a socket pair. A client connection's Initialize calls
 * zvSocketPairConnectRaw, which makes the pair and gives one end to the peer's Accept; the server
 * connection made there registers with the completion queue and keeps one receive outstanding.
 * IoCompleted gathers the received bytes, cuts whole messages out by the length in the header and
 * dispatches them. Once a server connection has become a callback connection, the thread that
 * waits on it reads the socket itself and goes on from the same pending bytes. The transport's
 * overrides record or count a step for the test and then mostly hand it to the base class.
 */
#include "zvptSocketPairTransport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "zvllConst.h"
#include "zvllEndian.h"
#include "platform/zvplCompletionQueue.h"

ZV_DEFINE_CLASSINFO(TzvSocketPairCommandHandler, TzvComponentClassInfo,
                    (u"TzvSocketPairCommandHandler", &TzvBaseCommandHandler::zvClassInfo, nullptr, nullptr));
ZV_DEFINE_CLASSINFO(TzvSocketPairTransport, TzvComponentClassInfo,
                    (u"TzvSocketPairTransport", &TzvBasePooledTransport::zvClassInfo, nullptr, nullptr));

void TzvSocketPairCommandHandler::bchProcess(TzvDataMessage* aMessage) {
  // With no function set the message is accepted and nothing is done with it.
  if (OnProcess) OnProcess(aMessage);
}

void TzvSocketPairCommandHandler::bchSessionFailed(TzvBaseTransport*, TzvSessionID aSessionID) {
  // Lock guards both Failed and Removed, so a test that looks at either while the transport runs
  // has to hold it too.
  std::lock_guard<std::mutex> guard(Lock);
  Failed.push_back(aSessionID);
}

TzvResult TzvSocketPairCommandHandler::bchRemoveSession(TzvBaseTransport*, TzvSessionID aSessionID) {
  std::lock_guard<std::mutex> guard(Lock);
  Removed.push_back(aSessionID);
  return 0;
}


namespace {

// Size of a server connection's receive buffer: one completion brings at most this many bytes, and
// a longer message is put together from several.
constexpr size_t zvSocketPairChunk = 65536;

// Sends until every byte is out, on a blocking or a non-blocking socket. The deadline counts from
// the start of the call, not from the last progress, and is looked at only when send took nothing.
// A length of 0 succeeds without touching the socket.
bool zvSocketPairSendAll(int aSocket, const uint8_t* aData, size_t aLen) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(zvSocketPairReadDeadlineMs);
  while (aLen > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error and so into false; without it
    // SIGPIPE would end the test process.
    ssize_t n = send(aSocket, aData, aLen, MSG_NOSIGNAL);
    if (n > 0) {
      aData += n;
      aLen -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pollfd p{aSocket, POLLOUT, 0};
      // The result of poll is not needed: the next send tells whether there is room or the socket
      // has failed.
      poll(&p, 1, 100);
      continue;
    }
    return false;
  }
  return true;
}

// Has no clock of its own: the limit is the SO_RCVTIMEO of the socket, so it applies to each wait
// and not to the whole length. After false the bytes taken so far are gone and the stream can no
// longer be framed.
bool zvSocketPairRecvAll(int aSocket, uint8_t* aData, size_t aLen) {
  while (aLen > 0) {
    ssize_t n = recv(aSocket, aData, aLen, 0);
    if (n > 0) {
      aData += n;
      aLen -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return false; // closed, error or the receive deadline
  }
  return true;
}

void zvSocketPairSetDeadline(int aSocket) {
  // A timeval takes seconds and microseconds: 10000 ms become 10 s and 0 us, while 1500 ms would
  // become 1 s and 500000 us.
  timeval tv{zvSocketPairReadDeadlineMs / 1000, (zvSocketPairReadDeadlineMs % 1000) * 1000};
  setsockopt(aSocket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// The server end of a pair, read through the completion queue; in callback mode read directly by the thread that
// waits for a reply on it.
class TzvSocketPairServerConnection : public TzvBaseServerConnection {
public:
  TzvSocketPairServerConnection(TzvBasePooledTransport* aTransport, int aSocket)
      : TzvBaseServerConnection(aTransport), fSocket(aSocket), fChunk(zvSocketPairChunk) {}
  ~TzvSocketPairServerConnection() override { ++zvSocketPairConnectionsDestroyed; }

  bool Start() {
    // The object's address is registered as the key of its socket, so it has to stay alive while a
    // receive is outstanding; the reference taken in Arm sees to that.
    if (bcTransport->CompletionQueue()->Register(fSocket, reinterpret_cast<uintptr_t>(this)) != 0) return false;
    return Arm();
  }

  void DoWrite(TzvTransportID aTransportID, TzvSessionID aSessionID, TzvThreadPriority aThreadPriority,
               TzvMsgID aMsgID, uint8_t aMsgType, uint32_t aErrorCode, uint8_t aCompressType,
               uint32_t aUncompressedSize, const void* aBuffer, int32_t aBufferSize) override {
    // Built before the lock is taken, so that only the sending itself keeps other writers waiting.
    std::vector<uint8_t> wire = zvBuildWireMessage(bcPeerVersion(), aTransportID, aSessionID, aThreadPriority, aMsgID,
                                                   aMsgType, aErrorCode, aCompressType, aUncompressedSize, aBuffer,
                                                   aBufferSize);
    // Keeps two messages from mixing their bytes on the stream, and keeps Close and bcFinalize
    // from closing the descriptor in the middle of a send.
    std::lock_guard<std::mutex> guard(fWriteLock);
    if (fSocket < 0 || fShut) throw EzvBaseException(zvrcLostCommunication);
    if (!zvSocketPairSendAll(fSocket, wire.data(), wire.size())) throw EzvBaseException(zvrcLostCommunication);
  }

  // Callback mode only: the thread that took the connection reads the answer itself, within the read limit.
  int32_t Read(TzvBaseHeader& aHeader, void* aBuffer, int32_t aBufferSize) override {
    std::vector<uint8_t> rest;
    ReadWhole(aHeader, rest);
    // Copies what fits but returns the full length: with 100 bytes received and a buffer of 40, 40
    // are copied and 100 is returned, which tells the caller that the rest was cut. A negative
    // size counts as 0.
    const size_t n = std::min(rest.size(), static_cast<size_t>(aBufferSize > 0 ? aBufferSize : 0));
    if (n != 0) std::memcpy(aBuffer, rest.data(), n);
    return static_cast<int32_t>(rest.size());
  }
  void Read(TzvReplyCallback aReplyCallback, void* aReplyCookie) override {
    TzvBaseHeader h;
    std::vector<uint8_t> rest;
    ReadWhole(h, rest);
    bcTransport->btDeliverReply(h, rest.data(), static_cast<int32_t>(rest.size()), aReplyCallback, aReplyCookie);
  }

  void ForceDisconnect() override {
    bcForcedDisconnect.store(true);
    Close();
  }

  // Runs once per completed receive. The next receive is armed only at the very end, so there is
  // one outstanding at a time and fChunk and fPending need no lock.
  void IoCompleted(uint32_t aBytes, int32_t aError) override {
    if (bscIsCallback.load()) return; // a late completion: the connection is read directly now
    // Zero bytes without an error is the peer's orderly end of the stream.
    if (aError != 0 || aBytes == 0) {
      Close();
      return;
    }
    // Moved out of fChunk first, because the next receive writes over it.
    fPending.insert(fPending.end(), fChunk.data(), fChunk.data() + aBytes);
    // One chunk can hold several messages or only a piece of one. Both flags are asked again on
    // every turn, since the dispatch of a message can close the connection or turn it into a
    // callback connection.
    while (!bscIsCallback.load() && bscClosing.load() == 0 && fPending.size() >= static_cast<size_t>(zvBaseHeaderSize)) {
      TzvBaseHeader h = zvDecodeBaseHeader(fPending.data(), static_cast<intptr_t>(fPending.size()));
      if (h.bhLength < static_cast<uint32_t>(zvBaseHeaderSize) ||
          h.bhLength > bcTransport->MaxMessageSize() + static_cast<uint32_t>(zvBaseHeaderSize)) {
        Close(); // a length no message can have: the stream cannot be framed any more
        return;
      }
      // The piece stays in fPending until a later completion brings the rest.
      if (fPending.size() < h.bhLength) break;
      // Copied out and erased before the dispatch: if the dispatch hands the connection to a
      // reading thread, fPending must by then begin with the bytes behind this message.
      std::vector<uint8_t> message(fPending.begin(), fPending.begin() + h.bhLength);
      fPending.erase(fPending.begin(), fPending.begin() + h.bhLength);
      try {
        bcTransport->btDispatchMessage(this, h, static_cast<int32_t>(h.bhLength) - zvBaseHeaderSize,
                                       message.data() + zvBaseHeaderSize);
      } catch (...) {
        Close(); // a message that cannot be taken (a damaged body) ends the connection
        return;
      }
      // Once it became a callback connection another thread may read it: nothing here touches it any more.
      if (bscIsCallback.load()) return;
    }
    if (bscClosing.load() == 0) Arm();
  }

  // Closes the socket that Close only shut down in callback mode, or one that was never closed.
  // With fSocket at -1 the block does nothing, so the descriptor is not closed twice.
  void bcFinalize() override {
    {
      std::lock_guard<std::mutex> guard(fWriteLock);
      if (fSocket >= 0) {
        if (!bcTransport->CompletionQueue()->CloseSocket(fSocket)) close(fSocket);
        fSocket = -1;
      }
    }
    // Swapping with an empty vector gives the memory back; clear would keep the capacity.
    std::vector<uint8_t>().swap(fPending);
    std::vector<uint8_t>().swap(fChunk);
    TzvBaseServerConnection::bcFinalize();
  }

private:
  bool Arm() {
    // The reference is taken before the receive is handed over, because the completion can run on
    // another thread before Receive has returned. When Receive fails, the reference is given back
    // here.
    bcAddActive();
    if (bcTransport->CompletionQueue()->Receive(fSocket, fChunk.data(), fChunk.size()) != 0) {
      bcReleaseActive();
      Close();
      return false;
    }
    return true;
  }

  void Close() {
    // The exchange lets only the first caller through, so detaching, closing and Free happen once
    // however many threads notice the end.
    if (bscClosing.exchange(1) != 0) return;
    bscDetachRemoteTransport();
    {
      std::lock_guard<std::mutex> guard(fWriteLock);
      if (fSocket >= 0) {
        if (bscIsCallback.load()) {
          // A reader may be inside: the socket is only shut here (which ends its wait) and closed at the free.
          shutdown(fSocket, SHUT_RDWR);
          fShut = true;
        } else {
          // A pending receive completes with an error that holds its own reference.
          if (!bcTransport->CompletionQueue()->CloseSocket(fSocket)) close(fSocket);
          fSocket = -1;
        }
      }
    }
    // Last and outside the block, as fWriteLock belongs to the object that is given up here.
    Free();
  }

  // One whole message from the pending bytes and the socket, within bscReadTimeout (else the transport's Timeout).
  void ReadWhole(TzvBaseHeader& aHeader, std::vector<uint8_t>& aRest) {
    // Zero means not set at each stage: with bscReadTimeout 0 and Timeout 5000 the limit is 5000
    // ms, with both 0 it is the constant's 10000 ms.
    uint32_t limit = bscReadTimeout.load();
    if (limit == 0) limit = bcTransport->Timeout();
    if (limit == 0) limit = zvSocketPairReadDeadlineMs;
    // One deadline serves the header and the body together, so a body that trickles in does not
    // stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit);
    // Reads until at least aWanted bytes are pending. It may fetch more than that, up to a chunk's
    // worth; the surplus stays in fPending for the next message.
    const auto fill = [&](size_t aWanted) {
      while (fPending.size() < aWanted) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                 std::chrono::steady_clock::now());
        if (left.count() <= 0 || fShut) throw EzvBaseException(zvrcLostCommunication);
        pollfd p{fSocket, POLLIN, 0};
        const int r = poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) throw EzvBaseException(zvrcLostCommunication);
        uint8_t chunk[4096];
        const ssize_t n = recv(fSocket, chunk, sizeof chunk, 0);
        if (n > 0) {
          fPending.insert(fPending.end(), chunk, chunk + n);
          continue;
        }
        // The server end is non-blocking, so a wait that ended without data to take is simply
        // repeated within the deadline.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        throw EzvBaseException(zvrcLostCommunication);
      }
    };
    fill(zvBaseHeaderSize);
    aHeader = zvDecodeBaseHeader(fPending.data(), static_cast<intptr_t>(fPending.size()));
    // Checked before the second fill: a length below the header's size would make the range of the
    // assign below run backwards.
    if (aHeader.bhLength < static_cast<uint32_t>(zvBaseHeaderSize) ||
        aHeader.bhLength > bcTransport->MaxMessageSize() + static_cast<uint32_t>(zvBaseHeaderSize))
      throw EzvBaseException(zvrcLostCommunication);
    fill(aHeader.bhLength);
    aRest.assign(fPending.begin() + zvBaseHeaderSize, fPending.begin() + aHeader.bhLength);
    fPending.erase(fPending.begin(), fPending.begin() + aHeader.bhLength);
  }

  std::mutex fWriteLock;
  int fSocket;
  // Set under fWriteLock in Close but read by ReadWhole without it, hence atomic.
  std::atomic<bool> fShut{false};
  // Bytes received and not yet used. IoCompleted fills it until the connection becomes a callback
  // connection and ReadWhole carries on with it, so nothing is lost at the change.
  std::vector<uint8_t> fPending;
  // The completion queue receives into this memory, so it must not be resized or released while a
  // receive is outstanding.
  std::vector<uint8_t> fChunk;
};

// The client end, read with blocking calls by the thread that wants the answer. A failed read or
// write becomes zvrcLostCommunication, while a failed connect is a std::runtime_error.
class TzvSocketPairClientConnection : public TzvBaseClientConnection {
public:
  explicit TzvSocketPairClientConnection(TzvSocketPairTransport* aTransport) : TzvBaseClientConnection(aTransport) {}
  ~TzvSocketPairClientConnection() override {
    if (fSocket >= 0) close(fSocket);
    ++zvSocketPairConnectionsDestroyed;
  }

  void bcFinalize() override {
    if (fSocket >= 0) close(fSocket);
    fSocket = -1;
    TzvBaseClientConnection::bcFinalize();
  }

  // Waits for the next message (a callback thread's read) until one comes or the connection is cut.
  void ReadMessage(const TzvMessageReceived& aMessageReceived) override {
    // Waits in turns of 100 ms so that a forced disconnect is noticed; there is no overall limit,
    // as a callback may be long in coming. The blocking read with its deadline begins only when
    // there is something to read.
    for (;;) {
      if (bcForcedDisconnect.load()) throw EzvBaseException(zvrcLostCommunication);
      pollfd p{fSocket, POLLIN, 0};
      const int r = poll(&p, 1, 100);
      if (r > 0) break;
      if (r < 0 && errno != EINTR) throw EzvBaseException(zvrcLostCommunication);
    }
    TzvBaseHeader h;
    std::vector<uint8_t> rest;
    if (!zvSocketPairReadMessage(fSocket, h, rest)) throw EzvBaseException(zvrcLostCommunication);
    aMessageReceived(h, static_cast<int32_t>(rest.size()), rest.data());
  }

  void Initialize() override {
    auto* t = static_cast<TzvSocketPairTransport*>(bcTransport);
    // Counted before anything can fail, so refused attempts are included. With FailConnects at 2
    // the next two calls throw and the third goes on to the peer.
    ++t->Connects;
    if (t->FailConnects.load() > 0) {
      --t->FailConnects;
      throw std::runtime_error("connect refused");
    }
    if (t->Peer == nullptr) throw std::runtime_error("no server");
    fSocket = zvSocketPairConnectRaw(*t->Peer);
    if (fSocket < 0) throw std::runtime_error("server refused the connection");
  }

  void DoWrite(TzvTransportID aTransportID, TzvSessionID aSessionID, TzvThreadPriority aThreadPriority,
               TzvMsgID aMsgID, uint8_t aMsgType, uint32_t aErrorCode, uint8_t aCompressType,
               uint32_t aUncompressedSize, const void* aBuffer, int32_t aBufferSize) override {
    std::vector<uint8_t> wire = zvBuildWireMessage(zvClientMsgVersion, aTransportID, aSessionID, aThreadPriority,
                                                   aMsgID, aMsgType, aErrorCode, aCompressType, aUncompressedSize,
                                                   aBuffer, aBufferSize);
    if (!zvSocketPairSendAll(fSocket, wire.data(), wire.size())) throw EzvBaseException(zvrcLostCommunication);
  }

  int32_t Read(TzvBaseHeader& aHeader, void* aBuffer, int32_t aBufferSize) override {
    std::vector<uint8_t> rest;
    if (!zvSocketPairReadMessage(fSocket, aHeader, rest)) throw EzvBaseException(zvrcLostCommunication);
    const size_t n = std::min(rest.size(), static_cast<size_t>(aBufferSize > 0 ? aBufferSize : 0));
    if (n != 0) std::memcpy(aBuffer, rest.data(), n);
    return static_cast<int32_t>(rest.size());
  }

  void Read(TzvReplyCallback aReplyCallback, void* aReplyCookie) override {
    TzvBaseHeader h;
    std::vector<uint8_t> rest;
    if (!zvSocketPairReadMessage(fSocket, h, rest)) throw EzvBaseException(zvrcLostCommunication);
    bcTransport->btDeliverReply(h, rest.data(), static_cast<int32_t>(rest.size()), aReplyCallback, aReplyCookie);
  }

  void ForceDisconnect() override {
    bcForcedDisconnect.store(true);
    // Shut down but not closed: another thread may be waiting in recv on this descriptor. It is
    // woken with the end of the stream, and the descriptor is closed in bcFinalize or the
    // destructor.
    if (fSocket >= 0) shutdown(fSocket, SHUT_RDWR);
  }

private:
  int fSocket = -1;
};

} // namespace

std::atomic<int32_t> zvSocketPairConnectionsDestroyed{0};

bool zvSocketPairWriteRaw(int aSocket, const std::vector<uint8_t>& aBytes) {
  return zvSocketPairSendAll(aSocket, aBytes.data(), aBytes.size());
}

bool zvSocketPairReadMessage(int aSocket, TzvBaseHeader& aHeader, std::vector<uint8_t>& aRest) {
  uint8_t head[zvBaseHeaderSize];
  if (!zvSocketPairRecvAll(aSocket, head, sizeof head)) return false;
  aHeader = zvDecodeBaseHeader(head, sizeof head);
  // A smaller length would wrap around in the subtraction below and ask for a huge body. A length
  // equal to the header's size is a message without a body and succeeds with aRest empty.
  if (aHeader.bhLength < static_cast<uint32_t>(zvBaseHeaderSize)) return false;
  aRest.resize(aHeader.bhLength - zvBaseHeaderSize);
  return aRest.empty() || zvSocketPairRecvAll(aSocket, aRest.data(), aRest.size());
}

int zvSocketPairConnectRaw(TzvSocketPairTransport& aServer) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return -1;
  // Only the server end becomes non-blocking; the flags it already has are read first and kept.
  fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  zvSocketPairSetDeadline(fds[0]);
  if (aServer.Accept(fds[1]) == nullptr) {
    // Only the client end is closed on a refusal, since the server end was handed over to Accept.
    close(fds[0]);
    return -1;
  }
  return fds[0];
}

TzvSocketPairTransport::TzvSocketPairTransport(TzvComponent* aOwner) : TzvBasePooledTransport(aOwner) {}

TzvBaseClientConnection* TzvSocketPairTransport::btCreateClientConnection() {
  return new TzvSocketPairClientConnection(this);
}

void TzvSocketPairTransport::scStarting() {
  TzvBasePooledTransport::scStarting();
  // There is no listening socket to open, so a listening transport counts as started as soon as
  // the base class is through.
  if (btMode == TzvTransportMode::zvtmListen) btServerStarted.store(true);
}

bool TzvSocketPairTransport::Sleep(uint32_t aTimeOut) {
  size_t count;
  {
    std::lock_guard<std::mutex> guard(WaitLock);
    Waits.push_back(aTimeOut);
    // Taken under the lock, so that each wait gets its own number. OnSleep runs after the lock is
    // released and may therefore look at Waits under WaitLock itself.
    count = Waits.size();
  }
  if (OnSleep) OnSleep(count);
  if (!SleepsAreRecordedOnly) std::this_thread::sleep_for(std::chrono::milliseconds(aTimeOut));
  return true;
}

TzvBaseServerConnection* TzvSocketPairTransport::Accept(int aSocket) {
  // Without a running completion queue nothing would ever read the socket, so the connection is
  // refused and its end closed.
  if (CompletionQueue() == nullptr || CompletionQueue()->Stopped()) {
    close(aSocket);
    return nullptr;
  }
  auto* c = new TzvSocketPairServerConnection(this, aSocket);
  if (!c->Start()) return nullptr; // Start closed and freed it
  btCreateWorkerIfNeeded();
  return c;
}

void TzvSocketPairTransport::btKeepAliveReceived(TzvBaseConnection* aConnection) {
  ++KeepAlivesReceived;
  TzvBasePooledTransport::btKeepAliveReceived(aConnection);
}

void TzvSocketPairTransport::btSendKeepAlive() {
  if (OnSendKeepAlive) {
    OnSendKeepAlive();
    return;
  }
  TzvBasePooledTransport::btSendKeepAlive();
}

void TzvSocketPairTransport::btCheckLostConnections() {
  ++LostConnectionChecks;
  if (OnCheckLostConnections) OnCheckLostConnections();
  TzvBasePooledTransport::btCheckLostConnections();
}
