// TzvWinsockTransport: unit helpers, the server connection and its reader, the listening threads, start and stop,
// settings. The client connection is in zvtwWinsockTransportClient.cpp.
#include "zvtwWinsockTransport.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "zvllConst.h"
#include "zvllEndian.h"
#include "zvllOSError.h"
#include "zvllStreams.h"
#include "zvllSysUtils.h"
#include "zvtwConnectionFilter.h"
#include "zvtwWinsockDiscovery.h"
#include "platform/zvplCompletionQueue.h"

namespace {

TzvObject* zvtwCreateWinsockTransport(TzvObject* aOwner) {
  return new TzvWinsockTransport(dynamic_cast<TzvComponent*>(aOwner));
}
TzvObject* zvtwCreateIPv4Transport(TzvObject* aOwner) {
  return new TzvIPv4Transport(dynamic_cast<TzvComponent*>(aOwner));
}

std::atomic<int32_t> gWinsockReferences{0};

TzvString zvtwTrim(const TzvString& aText) {
  size_t b = 0, e = aText.size();
  while (b < e && aText[b] <= u' ')
    ++b;
  while (e > b && aText[e - 1] <= u' ')
    --e;
  return aText.substr(b, e - b);
}

// Sets an option; false with errno on failure.
bool zvtwSetInt(int aSocket, int aLevel, int aName, int aValue) {
  return setsockopt(aSocket, aLevel, aName, &aValue, sizeof aValue) == 0;
}

// The options every stream socket of the transport gets: no-delay cleared when set, linger on with 0 s, buffers of
// 65535 bytes. False with errno on failure.
bool zvtwStreamOptions(int aSocket) {
  int noDelay = 0;
  socklen_t len = sizeof noDelay;
  if (getsockopt(aSocket, IPPROTO_TCP, TCP_NODELAY, &noDelay, &len) != 0) return false;
  if (noDelay != 0 && !zvtwSetInt(aSocket, IPPROTO_TCP, TCP_NODELAY, 0)) return false;
  linger l{1, 0};
  if (setsockopt(aSocket, SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0) return false;
  return zvtwSetInt(aSocket, SOL_SOCKET, SO_SNDBUF, 65535) && zvtwSetInt(aSocket, SOL_SOCKET, SO_RCVBUF, 65535);
}

constexpr int zvtwPollSliceMs = 250;
// Where an encoded header holds bhLength and bhMsgType (zvDecodeBaseHeader's layout): the reads that frame the stream
// and look at the message behind the current one need no more.
constexpr intptr_t zvtwHeaderLengthAt = 16;
constexpr intptr_t zvtwHeaderMsgTypeAt = 26;

} // namespace

ZV_DEFINE_CLASSINFO(TzvWinsockTransport, TzvComponentClassInfo,
                    (u"TzvWinsockTransport", &TzvBasePooledTransport::zvClassInfo, &zvtwCreateWinsockTransport,
                     nullptr));
ZV_DEFINE_CLASSINFO(TzvIPv4Transport, TzvComponentClassInfo,
                    (u"TzvIPv4Transport", &TzvWinsockTransport::zvClassInfo, &zvtwCreateIPv4Transport, nullptr));

// ---- unit helpers ---------------------------------------------------------------------------------------------------

void zvWinsockAddRef() {
  gWinsockReferences.fetch_add(1);
}

void zvWinsockRelease() {
  gWinsockReferences.fetch_sub(1);
}

int32_t zvWinsockReferences() {
  return gWinsockReferences.load();
}

void zvCloseSocketAndInvalidate(std::atomic<int>& aSocket) {
  const int old = aSocket.exchange(-1);
  if (old != 0 && old != -1) ::close(old);
}

in_addr_t zvResolveIPv4(const std::string& aHost) {
  in_addr a{};
  if (inet_pton(AF_INET, aHost.c_str(), &a) == 1) return a.s_addr;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(aHost.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return htonl(INADDR_ANY);
  const in_addr_t result = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(res);
  return result;
}

TzvString zvIPv4Text(in_addr_t aAddress) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr a{};
  a.s_addr = aAddress;
  inet_ntop(AF_INET, &a, text, sizeof text);
  return zvUtf8ToString(text);
}

TzvString zvIPv4AddressText(const sockaddr_in& aAddress) {
  return zvIPv4Text(aAddress.sin_addr.s_addr) + u":" + zvIntToDecStr(ntohs(aAddress.sin_port));
}

std::vector<TzvString> zvEffectiveListenAddresses(const TzvStringList& aConfigured) {
  std::vector<TzvString> result;
  for (int32_t i = 0; i < aConfigured.Count(); ++i) {
    const TzvString entry = zvtwTrim(aConfigured.Get(i));
    if (entry.empty()) continue;
    if (entry == u"*") {
      result.assign(1, u"*");
      break;
    }
    result.push_back(entry);
  }
  // Nothing configured: this machine only. Any other address is an explicit choice.
  if (result.empty()) result.push_back(zvLoopbackListenAddress);
  return result;
}

bool zvIsLoopbackListenAddress(const TzvString& aAddress) {
  if (aAddress == u"localhost") return true;
  in_addr a{};
  return inet_pton(AF_INET, zvStringToUtf8(aAddress).c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

TzvString zvPlainListenWarning(const std::vector<TzvString>& aAddresses) {
  TzvString beyond;
  for (const TzvString& a : aAddresses)
    if (!zvIsLoopbackListenAddress(a)) beyond += (beyond.empty() ? u"" : u", ") + a;
  if (beyond.empty()) return TzvString();
  return u"The plain TCP transport listens on " + beyond +
         u": log-in records and data on it are not protected against anyone on the network. Use the HTTPS "
         u"transport (HttpTransport) for connections from other machines.";
}

std::vector<TzvString> zvLocalIPv4Addresses() {
  std::vector<TzvString> result;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return result;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    const TzvString text = zvIPv4Text(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
    if (std::find(result.begin(), result.end(), text) == result.end()) result.push_back(text);
  }
  freeifaddrs(list);
  return result;
}

// ---- server connection ----------------------------------------------------------------------------------------------

TzvWinsockServerConnection::TzvWinsockServerConnection(TzvWinsockTransport* aTransport, int aSocket,
                                                       const sockaddr_in& aLocal, const sockaddr_in& aRemote)
    : TzvBaseServerConnection(aTransport), wsscHandle(aSocket), wsscLocalAddr(aLocal), wsscRemoteAddr(aRemote),
      wsscInBufferStd(new uint8_t[zvWinsockStdBufferSize]) {
  wsscInBuffer = wsscInBufferStd.get();
  wsscLastActivity.store(zvGetTickCount64());
}

TzvWinsockServerConnection::~TzvWinsockServerConnection() {
  bcForcedDisconnect.store(true);
  zvWipeSecret(wsscDeferred.data(), wsscDeferred.size());
  std::lock_guard<std::mutex> guard(wsscHandleLock);
  const int old = wsscHandle.exchange(-1);
  if (old >= 0) {
    TzvplCompletionQueue* q = bcTransport->CompletionQueue();
    zvCloseThroughQueue(q, old);
  }
}

void TzvWinsockServerConnection::bcFinalize() {
  TzvBaseServerConnection::bcFinalize();
  // The last reference is gone, so no receive is pending into these buffers and no worker is inside the reader. The
  // parked object keeps only itself: a 64 KB input buffer per closed connection used to stay for the whole delayed
  // release (about 10 KB resident per log-in across bursts).
  zvWipeSecret(wsscDeferred.data(), wsscDeferred.size());
  std::vector<uint8_t>().swap(wsscDeferred);
  std::vector<uint8_t>().swap(wsscInBufferLarge);
  std::vector<uint8_t>().swap(wsscHeld);
  wsscHeldRoom.reset();
  wsscHeldSize.store(0);
  wsscInBuffer = nullptr;
  wsscInBufferStd.reset();
}

void TzvWinsockServerConnection::Start() {
  TzvplCompletionQueue* q = bcTransport->CompletionQueue();
  // A TCP stream: a short read empties the socket, so the receive armed after a reply waits for the next request's
  // edge without a read that would find nothing.
  const int rc = q != nullptr ? q->Register(wsscHandle.load(), reinterpret_cast<uintptr_t>(this), true) : ESHUTDOWN;
  if (rc != 0) {
    zvCloseSocketAndInvalidate(wsscHandle);
    wsscState.store(TzvWinsockServerState::wssInactive);
    bscClosing.store(1);
    Free();
    errno = rc;
    zvRaiseLastOSError(u"TzvWinsockServerConnection", 0);
  }
  if (!Post(0, 0)) Close();
}

bool TzvWinsockServerConnection::Post(uint32_t aBytes, int32_t aError) {
  bcAddActive();
  TzvplCompletionQueue* q = bcTransport->CompletionQueue();
  if (q != nullptr && q->Post(reinterpret_cast<uintptr_t>(this), aBytes, aError, nullptr)) return true;
  bcReleaseActive();
  return false;
}

thread_local TzvWinsockServerConnection::TzvReaderTurn* TzvWinsockServerConnection::wsscTurn = nullptr;

bool TzvWinsockServerConnection::Receive(uint8_t* aBuffer, uint32_t aSize, int32_t& aError) {
  std::lock_guard<std::mutex> guard(wsscHandleLock);
  const int fd = wsscHandle.load();
  if (fd < 0) {
    aError = ECANCELED;
    return false;
  }
  // Only this worker's own turn says whether the receive completed at once (nothing is carried in it while a receive
  // is armed): the connection's state may belong to another worker the moment a pending receive completes.
  TzvReaderTurn* turn = OwnTurn();
  bcAddActive(); // the completion holds it
  aError = wsscArmReceive(fd, aBuffer, aSize);
  // Failed, or completed at once (this worker goes on with it): no completion is queued.
  if (aError != 0 || (turn != nullptr && turn->rtDone)) bcReleaseActive();
  return aError == 0;
}

void TzvWinsockServerConnection::wsscGoOnAtOnce(uint32_t aBytes, int32_t aError) {
  if (TzvReaderTurn* turn = OwnTurn()) {
    turn->rtDone = true;
    turn->rtBytes = aBytes;
    turn->rtError = aError;
    return;
  }
  if (!Post(aBytes, aError)) Close();
}

int32_t TzvWinsockServerConnection::wsscArmReceive(int aSocket, uint8_t* aBuffer, uint32_t aSize) {
  TzvplCompletionQueue* q = bcTransport->CompletionQueue();
  if (q == nullptr) return ESHUTDOWN;
  // Outside a worker's turn nobody would go on with a result given back: the queue takes it then.
  if (OwnTurn() == nullptr) return q->Receive(aSocket, aBuffer, aSize);
  TzvplCompletion c;
  bool done = false;
  const int32_t rc = q->Receive(aSocket, aBuffer, aSize, c, done);
  if (rc == 0 && done) wsscGoOnAtOnce(c.cBytes, c.cError);
  return rc;
}

void TzvWinsockServerConnection::Close() {
  bcAddActive();
  wsscState.store(TzvWinsockServerState::wssInactive);
  {
    std::lock_guard<std::mutex> guard(wsscHandleLock);
    const int old = wsscHandle.exchange(-1);
    if (old >= 0) {
      // Replies held back for the next one leave before the socket closes without lingering: those kept here in
      // one try that does not wait (a peer that takes nothing gets nothing), those sent with MSG_MORE by the
      // no-delay option.
      // The room stays: the serving worker may still be sending from it, or appending behind the bytes taken here.
      if (const size_t held = wsscHeldSize.exchange(zvtwHeldClosed, std::memory_order_acquire);
          held != 0 && held != zvtwHeldClosed) {
        ssize_t n;
        do
          n = send(old, wsscHeldRoom.get(), held, MSG_NOSIGNAL | MSG_DONTWAIT);
        while (n < 0 && errno == EINTR);
      }
      int push = 1;
      setsockopt(old, IPPROTO_TCP, TCP_NODELAY, &push, sizeof push);
      // A pending receive completes with ECANCELED, queued before the marker below.
      TzvplCompletionQueue* q = bcTransport->CompletionQueue();
      zvCloseThroughQueue(q, old);
    }
  }
  if (bscClosing.exchange(1) == 0) {
    // Without a queue nothing can be pending any more: let go at once.
    if (!Post(zvWinsockCloseMarker, static_cast<int32_t>(zvWinsockCloseMarker))) Free();
  }
  bcReleaseActive();
}

void TzvWinsockServerConnection::ForceDisconnect() {
  bcForcedDisconnect.store(true);
  Close();
}

void TzvWinsockServerConnection::CloseAfterReceive(uint32_t aBytes, int32_t aError) {
  if ((aBytes == 0 && aError == 0) || aError == ECONNRESET || aError == EPIPE) wsscPeerGone.store(true);
  Close();
}

void TzvWinsockServerConnection::bscDetachRemoteTransport() {
  Close();
  TzvBaseRemoteTransport* rt = bscRemoteTransport.load();
  const TzvTransportID handle = rt != nullptr ? rt->Handle() : 0;
  TzvBaseServerConnection::bscDetachRemoteTransport();
  if (wsscPeerGone.load()) TzvBaseRemoteTransport::brtFailIfLost(handle);
}

TzvString TzvWinsockServerConnection::bcGetRemoteAddress() {
  return zvIPv4AddressText(wsscRemoteAddr);
}

void TzvWinsockServerConnection::StartHeaderRead() {
  wsscState.store(TzvWinsockServerState::wssReading);
  // Bytes of the next message that came with the last one: wsscInBuffer points at them in the standard buffer.
  if (wsscInBufferSize != 0) {
    ContinueStdRead();
    return;
  }
  wsscInBuffer = wsscInBufferStd.get();
  int32_t error;
  wsscRequested = zvWinsockStdBufferSize;
  if (!Receive(wsscInBuffer, zvWinsockStdBufferSize, error)) Close();
}

void TzvWinsockServerConnection::ContinueStdRead() {
  if (wsscInBufferSize >= uint32_t(zvBaseHeaderSize)) {
    // Only the length frames the stream; the whole header is decoded once the message is complete.
    const uint32_t length = zvReadUInt32LE(wsscInBuffer + zvtwHeaderLengthAt);
    wsscMessageLength = length;
    // A length no message can have, or above the cap: the stream cannot be framed; nothing more is read.
    if (length < uint32_t(zvBaseHeaderSize) || length > bcTransport->MaxMessageSize()) {
      bscLogProtocolError(zvFormat(u"message length %d out of range", {int64_t(length)}));
      Close();
      return;
    }
    if (length > zvWinsockStdBufferSize) {
      // Large messages only from a registered client. Everything held belongs to this message (it is longer than
      // the standard buffer); the rest is read into the large buffer, exactly up to the message's end.
      if (!wsscRegistered()) {
        bscLogProtocolError(zvFormat(u"%d-byte message before registration", {int64_t(length)}));
        Close();
        return;
      }
      try {
        wsscInBufferLarge.assign(wsscInBuffer, wsscInBuffer + wsscInBufferSize);
        wsscInBuffer = wsscInBufferLarge.data();
        wsscMissingBytes = length - wsscInBufferSize;
        StartBodyRead();
      } catch (const std::bad_alloc&) {
        Close();
      }
      return;
    }
    if (wsscInBufferSize >= length) {
      FinishMessage();
      return;
    }
  }
  // The rest of the header or of the body: one receive of whatever fits, so that a message that has arrived whole is
  // read in one go (and the start of a following one with it). A message that starts further in (it came behind
  // another one) moves to the front first: once per message, so the copying stays linear in the bytes received.
  if (wsscInBuffer != wsscInBufferStd.get()) {
    std::memmove(wsscInBufferStd.get(), wsscInBuffer, wsscInBufferSize);
    wsscInBuffer = wsscInBufferStd.get();
  }
  wsscRequested = zvWinsockStdBufferSize - wsscInBufferSize;
  int32_t error;
  if (!Receive(wsscInBuffer + wsscInBufferSize, wsscRequested, error)) Close();
}

void TzvWinsockServerConnection::StartBodyRead() {
  wsscState.store(TzvWinsockServerState::wssReadingMoreData);
  // The large buffer grows with what arrived (at most doubling), never by the announced length alone.
  const uint32_t chunk = std::min(wsscMissingBytes, std::max(zvWinsockStdBufferSize, wsscInBufferSize));
  wsscInBufferLarge.resize(size_t(wsscInBufferSize) + chunk);
  wsscInBuffer = wsscInBufferLarge.data();
  wsscRequested = chunk;
  int32_t error;
  if (!Receive(wsscInBuffer + wsscInBufferSize, chunk, error)) Close();
}

void TzvWinsockServerConnection::FinishMessage() {
  wsscState.store(TzvWinsockServerState::wssFinishedReading);
  // Only a connection not registered yet is judged by its idleness (the sweeper): a registered one reads no clock.
  if (bscRemoteTransport.load() == nullptr) wsscLastActivity.store(zvGetTickCount64());
  const TzvBaseHeader h = zvDecodeBaseHeader(wsscInBuffer, zvBaseHeaderSize);
  const int32_t bodyLen = static_cast<int32_t>(wsscMessageLength) - zvBaseHeaderSize;
  // Bytes read past the message (only in the standard buffer): the next message's start, left where it is while this
  // one is handled (SetAsCallback hands them over when the handling turns this into a callback connection).
  wsscFollowing = wsscInBufferSize - wsscMessageLength;
  wsscNext = wsscInBuffer + wsscMessageLength;
  wsscInBufferSize = 0;
  try {
    bcTransport->btDispatchMessage(this, h, bodyLen, bodyLen > 0 ? wsscInBuffer + zvBaseHeaderSize : nullptr);
  } catch (...) {
    Close();
  }
  // A deferred message goes on when its completion comes; the bytes behind it stay where they are meanwhile.
  if (HandOverDeferral()) return;
  AfterMessage();
}

bool TzvWinsockServerConnection::bscDeferMessage(const TzvBaseHeader& aHeader, const void* aData, int32_t aDataLen,
                                                 uint32_t aDelay) {
  if (bscIsCallback.load() || wsscState.load() != TzvWinsockServerState::wssFinishedReading || wsscDeferring)
    return false;
  const size_t body = aDataLen > 0 ? size_t(aDataLen) : 0;
  wsscDeferred.resize(zvBaseHeaderSize + body);
  zvEncodeBaseHeader(aHeader, wsscDeferred.data());
  if (body != 0) std::memcpy(wsscDeferred.data() + zvBaseHeaderSize, aData, body);
  wsscDeferring = true;
  wsscDeferDelay = aDelay;
  return true;
}

bool TzvWinsockServerConnection::HandOverDeferral() {
  if (!wsscDeferring) return false;
  // The last step of this worker in the reader: the completion that ends the wait may run at once on another one.
  static_cast<TzvWinsockTransport*>(bcTransport)->wstDefer(this, wsscDeferDelay);
  return true;
}

void TzvWinsockServerConnection::RunDeferred() {
  wsscDeferring = false;
  std::vector<uint8_t> message;
  message.swap(wsscDeferred);
  if (message.size() >= size_t(zvBaseHeaderSize)) {
    const TzvBaseHeader h = zvDecodeBaseHeader(message.data(), zvBaseHeaderSize);
    const int32_t bodyLen = static_cast<int32_t>(message.size()) - zvBaseHeaderSize;
    bscLoginDelayServed.store(true);
    try {
      bcTransport->btDispatchMessage(this, h, bodyLen, bodyLen > 0 ? message.data() + zvBaseHeaderSize : nullptr);
    } catch (...) {
      Close();
    }
    bscLoginDelayServed.store(false);
  }
  zvWipeSecret(message.data(), message.size());
  if (HandOverDeferral()) return; // deferred again
  AfterMessage();
}

bool TzvWinsockServerConnection::wsscFollowingRequest() const {
  if (wsscFollowing < uint32_t(zvBaseHeaderSize) || wsscNext == nullptr) return false;
  // Only a request is sure to be answered; its reply sends what waits.
  return wsscNext[zvtwHeaderMsgTypeAt] == zvmtRequest;
}

void TzvWinsockServerConnection::AfterMessage() {
  const uint32_t following = std::exchange(wsscFollowing, 0);
  // The large buffer goes after every message.
  std::vector<uint8_t>().swap(wsscInBufferLarge);
  wsscInBuffer = wsscInBufferStd.get();
  if (wsscHandle.load() < 0) {
    Close();
    return;
  }
  TzvWinsockServerState expected = TzvWinsockServerState::wssFinishedReading;
  if (!wsscState.compare_exchange_strong(expected, TzvWinsockServerState::wssConnected)) return;
  if (following != 0) {
    wsscInBuffer = wsscNext;
    wsscInBufferSize = following;
    // The next message goes on through IoCompleted's loop, as a receive that completed at once would.
    wsscGoOnAtOnce(0, 0);
    return;
  }
  StartHeaderRead();
}

void TzvWinsockServerConnection::SetAsCallback() {
  {
    // Replies held for this message's reply leave now: a callback connection may read before it writes.
    std::lock_guard<std::mutex> writer(wsscWriteLock);
    wsscSendHeldReplies();
  }
  wsscState.store(TzvWinsockServerState::wssCallback);
  if (wsscFollowing != 0) {
    // Called while the message that asked for it is handled, on the thread that read it: the bytes that came behind
    // that message are the first ones the callback connection's blocking reads take.
    std::lock_guard<std::mutex> guard(wsscHandleLock);
    wsscHeld.assign(wsscNext, wsscNext + wsscFollowing);
    wsscFollowing = 0;
  }
  TzvBaseServerConnection::SetAsCallback();
}

void TzvWinsockServerConnection::IoCompleted(uint32_t aBytes, int32_t aError) {
  TzvReaderTurn turn;
  turn.rtOwner = this;
  struct TTurnScope {
    TzvReaderTurn* fOuter;
    explicit TTurnScope(TzvReaderTurn* aTurn) : fOuter(std::exchange(wsscTurn, aTurn)) {}
    ~TTurnScope() { wsscTurn = fOuter; }
  } scope(&turn);
  ReadStep(aBytes, aError);
  // Receives that completed at once (the client had sent already) go on here, without a trip through the queue and
  // a wake-up of another worker; after a few in a row the next one is queued so that other connections get a turn.
  // Only the turn on this stack is read here: after a receive went pending the connection is no longer ours.
  for (int i = 0; turn.rtDone; ++i) {
    turn.rtDone = false;
    if (i == zvtwReadsInARow) {
      if (!Post(turn.rtBytes, turn.rtError)) Close();
      return;
    }
    ReadStep(turn.rtBytes, turn.rtError);
  }
}

void TzvWinsockServerConnection::ReadStep(uint32_t aBytes, int32_t aError) {
  if (wsscHandle.load() < 0 || wsscState.load() == TzvWinsockServerState::wssInactive) {
    if (aBytes == zvWinsockCloseMarker && aError == static_cast<int32_t>(zvWinsockCloseMarker)) {
      // The second marker goes behind whatever was queued for the connection meanwhile (the cancelled receive);
      // the references keep the object alive for any worker still inside it, so no worker waits here.
      if (--bscShutdownCount != 0) {
        if (!Post(zvWinsockCloseMarker, static_cast<int32_t>(zvWinsockCloseMarker))) Free();
      } else {
        Free();
      }
    } else {
      Close();
    }
    return;
  }
  if (aBytes == zvWinsockDeferredMarker && aError == static_cast<int32_t>(zvWinsockDeferredMarker)) {
    if (wsscState.load() == TzvWinsockServerState::wssFinishedReading && wsscDeferring) RunDeferred();
    return;
  }
  switch (wsscState.load()) {
  case TzvWinsockServerState::wssConnected:
    StartHeaderRead();
    return;
  case TzvWinsockServerState::wssReading: {
    if (aError != 0 || aBytes == 0 || aBytes > wsscRequested) {
      CloseAfterReceive(aBytes, aError);
      return;
    }
    TzvBaseServerConnection::bcKeepAlive();
    wsscInBufferSize += aBytes;
    ContinueStdRead();
    return;
  }
  case TzvWinsockServerState::wssReadingMoreData: {
    if (aError == ENOBUFS) {
      bcTransport->Sleep(10);
      int32_t error;
      if (!Receive(wsscInBuffer + wsscInBufferSize, wsscRequested, error)) Close();
      return;
    }
    if (aError != 0 || aBytes == 0 || aBytes > wsscMissingBytes) {
      CloseAfterReceive(aBytes, aError);
      return;
    }
    TzvBaseServerConnection::bcKeepAlive();
    wsscInBufferSize += aBytes;
    wsscMissingBytes -= aBytes;
    if (wsscMissingBytes != 0) {
      try {
        StartBodyRead();
      } catch (const std::bad_alloc&) {
        Close();
      }
      return;
    }
    if (wsscMessageLength != wsscInBufferSize) {
      Close();
      return;
    }
    FinishMessage();
    return;
  }
  default:
    return; // handling a message, or a callback connection: completions issue no reads
  }
}

void TzvWinsockServerConnection::DoWrite(TzvTransportID aTransportID, TzvSessionID aSessionID,
                                         TzvThreadPriority aThreadPriority, TzvMsgID aMsgID, uint8_t aMsgType,
                                         uint32_t aErrorCode, uint8_t aCompressType, uint32_t aUncompressedSize,
                                         const void* aBuffer, int32_t aBufferSize) {
  if (bcForcedDisconnect.load()) return;
  const TzvWinsockServerState state = wsscState.load();
  if (state != TzvWinsockServerState::wssFinishedReading && state != TzvWinsockServerState::wssCallback)
    throw EzvPooledTransportException(bcTransport, TzvString(u"The connection is not handling a message"));
  if (aBufferSize < 0) aBufferSize = 0;
  // A reply while the client's next request is already here (written together with the one answered): that request's
  // reply follows at once. A small one is kept here and leaves in the same send as that reply (one send for both);
  // a larger one waits in the stack for it (MSG_MORE), so that both leave in one segment. Sent alone, the second
  // would wait for the client's acknowledgement of the first (the sockets keep the small-segment delay on).
  const bool serving = state == TzvWinsockServerState::wssFinishedReading;
  const bool following = serving && wsscFollowingRequest();
  // The usual kept reply (no result code, so no text block): its header is written straight into the room.
  if (following && aErrorCode == 0) {
    if (wsscHandle.load() < 0) return; // closed: nothing more goes out
    const size_t held = wsscHeldSize.load(std::memory_order_relaxed);
    if (held == zvtwHeldClosed) return; // Close took the held replies: nothing more goes out
    const size_t length = size_t(zvBaseHeaderSize) + static_cast<size_t>(aBufferSize);
    if (held + length <= zvtwHeldRepliesLimit) {
      if (!wsscHeldRoom) wsscHeldRoom = std::make_unique_for_overwrite<uint8_t[]>(zvtwHeldRepliesLimit);
      uint8_t* to = wsscHeldRoom.get() + held;
      zvEncodeWireHead(bcPeerVersion(), aTransportID, aSessionID, aThreadPriority, aMsgID, aMsgType, aCompressType,
                       aUncompressedSize, static_cast<uint32_t>(aBufferSize), to);
      if (aBufferSize > 0) std::memcpy(to + zvBaseHeaderSize, aBuffer, size_t(aBufferSize));
      wsscHeldSize.store(held + length, std::memory_order_release);
      return;
    }
  }
  // Header and error-text block, then the caller's body: one gather send, the body is not copied.
  const TzvWireHead wireHead(bcPeerVersion(), aTransportID, aSessionID, aThreadPriority, aMsgID, aMsgType, aErrorCode,
                             aCompressType, aUncompressedSize, static_cast<uint32_t>(aBufferSize));
  const uint8_t* head = wireHead.data();
  const size_t headSize = wireHead.size();
  const size_t length = headSize + static_cast<size_t>(aBufferSize);
  if (following) {
    // A reply kept for the next one sends nothing and takes no lock (see wsscHeldSize).
    if (wsscHandle.load() < 0) return; // closed: nothing more goes out
    const size_t held = wsscHeldSize.load(std::memory_order_relaxed);
    if (held == zvtwHeldClosed) return; // Close took the held replies: nothing more goes out
    if (held + length <= zvtwHeldRepliesLimit) {
      if (!wsscHeldRoom) wsscHeldRoom = std::make_unique_for_overwrite<uint8_t[]>(zvtwHeldRepliesLimit);
      uint8_t* to = wsscHeldRoom.get() + held;
      std::memcpy(to, head, headSize);
      if (aBufferSize > 0) std::memcpy(to + headSize, aBuffer, size_t(aBufferSize));
      wsscHeldSize.store(held + length, std::memory_order_release);
      return;
    }
  }
  // While a message is handled, the worker handling it is the connection's only writer (server-to-client messages go
  // over callback connections; Close sends only kept bytes, under the handle lock): the writers' lock is for a
  // callback connection, whose takers write in turn.
  std::unique_lock<std::mutex> writer(wsscWriteLock, std::defer_lock);
  if (!serving) writer.lock();
  std::unique_lock<std::mutex> guard(wsscHandleLock);
  if (wsscHandle.load() < 0) return; // closed meanwhile: nothing more goes out
  iovec parts[3];
  size_t count = 0;
  const size_t held = wsscHeldSize.load(std::memory_order_relaxed);
  const bool kept = held != 0;
  if (kept) parts[count++] = {wsscHeldRoom.get(), held};
  parts[count++] = {const_cast<uint8_t*>(head), headSize};
  if (aBufferSize > 0) parts[count++] = {const_cast<void*>(aBuffer), size_t(aBufferSize)};
  // The first send goes under the handle lock taken here (one lock fewer per reply); the send lets it go.
  wsscSendParts(parts, count, following ? MSG_MORE : 0, &guard, kept);
}

void TzvWinsockServerConnection::wsscSendHeldReplies() {
  std::unique_lock<std::mutex> guard(wsscHandleLock);
  const size_t held = wsscHeldSize.load(std::memory_order_relaxed);
  if (held == 0 || wsscHandle.load() < 0) return; // nothing held, or closed: nothing more goes out
  iovec part{wsscHeldRoom.get(), held};
  wsscSendParts(&part, 1, 0, &guard, true);
}

bool TzvWinsockServerConnection::wsscSendParts(iovec* aParts, size_t aCount, int aFlags,
                                               std::unique_lock<std::mutex>* aHandleLocked, bool aKept) {
  msghdr msg{};
  msg.msg_iov = aParts;
  msg.msg_iovlen = aCount;
  // The deadline is on progress: it moves on with every byte the peer takes. It is set at the first send that finds
  // the socket full since the last progress (a send that goes out at once, the usual case, reads no clock).
  std::chrono::steady_clock::time_point deadline{};
  bool deadlineSet = false;
  for (;;) {
    ssize_t n;
    int fd;
    {
      std::unique_lock<std::mutex> guard =
          aHandleLocked != nullptr ? std::move(*aHandleLocked) : std::unique_lock<std::mutex>(wsscHandleLock);
      aHandleLocked = nullptr;
      fd = wsscHandle.load();
      if (fd < 0) return false; // closed meanwhile: nothing more goes out
      n = sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT | aFlags);
      if (aKept) {
        // Whatever the send took, the kept bytes are this writer's now: the rest goes out from the room below, and
        // neither the next reply held nor Close sends them again.
        wsscHeldSize.store(0, std::memory_order_relaxed);
        aKept = false;
      }
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        const auto now = std::chrono::steady_clock::now();
        if (!deadlineSet) {
          deadline = now + std::chrono::milliseconds(bcTransport->WriteTimeout());
          deadlineSet = true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        if (left <= 0) {
          // A peer that takes nothing for WriteTimeout holds no worker longer.
          static_cast<TzvWinsockTransport*>(bcTransport)
              ->wstLogThreadError(bcLogPrefix, u"Write time-out: the peer took nothing for " +
                                                   zvIntToDecStr(int64_t(bcTransport->WriteTimeout())) +
                                                   u" ms, disconnected");
          ForceDisconnect();
          return false;
        }
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, int(std::min<int64_t>(left, zvtwPollSliceMs))); // the handle is checked again before the next send
        continue;
      }
      Close();
      return false;
    }
    deadlineSet = false;
    size_t sent = static_cast<size_t>(n);
    while (msg.msg_iovlen > 0 && sent >= msg.msg_iov[0].iov_len) {
      sent -= msg.msg_iov[0].iov_len;
      ++msg.msg_iov;
      --msg.msg_iovlen;
    }
    if (msg.msg_iovlen == 0) return true;
    msg.msg_iov[0].iov_base = static_cast<uint8_t*>(msg.msg_iov[0].iov_base) + sent;
    msg.msg_iov[0].iov_len -= sent;
  }
}

void TzvWinsockServerConnection::ReceiveBlocking(void* aBuffer, size_t aLen) {
  auto* p = static_cast<uint8_t*>(aBuffer);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(bcTransport->Timeout());
  while (aLen > 0) {
    ssize_t n;
    int fd;
    {
      std::lock_guard<std::mutex> guard(wsscHandleLock);
      fd = wsscHandle.load();
      if (fd < 0) {
        errno = ECONNRESET;
        zvRaiseLastOSError(u"TzvWinsockServerConnection", 0);
      }
      if (!wsscHeld.empty()) {
        // Bytes the completion reads took past the message that made this a callback connection.
        n = static_cast<ssize_t>(std::min(aLen, wsscHeld.size()));
        std::memcpy(p, wsscHeld.data(), size_t(n));
        wsscHeld.erase(wsscHeld.begin(), wsscHeld.begin() + n);
      } else {
        n = recv(fd, p, aLen, MSG_DONTWAIT);
      }
    }
    if (n > 0) {
      p += n;
      aLen -= size_t(n);
      continue;
    }
    if (n == 0) errno = ECONNRESET;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        errno = ETIMEDOUT;
        zvRaiseLastOSError(u"TzvWinsockServerConnection", 0);
      }
      pollfd pf{fd, POLLIN, 0};
      poll(&pf, 1, static_cast<int>(std::min<int64_t>(left.count(), zvtwPollSliceMs)));
      continue;
    }
    zvRaiseLastOSError(u"TzvWinsockServerConnection", 0);
  }
}

int32_t TzvWinsockServerConnection::Read(TzvBaseHeader& aHeader, void* aBuffer, int32_t aBufferSize) {
  uint8_t head[zvBaseHeaderSize];
  ReceiveBlocking(head, sizeof head);
  aHeader = zvDecodeBaseHeader(head, sizeof head);
  if (aHeader.bhLength < uint32_t(zvBaseHeaderSize) || aHeader.bhLength > bcTransport->MaxMessageSize()) {
    Close();
    throw EzvBaseException(zvrcLostCommunication);
  }
  const uint32_t body = aHeader.bhLength - zvBaseHeaderSize;
  const uint32_t direct = std::min<uint32_t>(body, aBufferSize > 0 ? uint32_t(aBufferSize) : 0);
  if (direct > 0) ReceiveBlocking(aBuffer, direct);
  for (uint32_t rest = body - direct; rest > 0;) {
    const uint32_t piece = std::min(rest, zvWinsockStdBufferSize);
    ReceiveBlocking(wsscInBufferStd.get(), piece);
    rest -= piece;
  }
  return static_cast<int32_t>(body);
}

void TzvWinsockServerConnection::Read(TzvReplyCallback aReplyCallback, void* aReplyCookie) {
  uint8_t head[zvBaseHeaderSize];
  ReceiveBlocking(head, sizeof head);
  const TzvBaseHeader h = zvDecodeBaseHeader(head, sizeof head);
  if (h.bhLength < uint32_t(zvBaseHeaderSize) || h.bhLength > bcTransport->MaxMessageSize() ||
      (h.bhLength > zvWinsockStdBufferSize && bscRemoteTransport.load() == nullptr)) {
    Close();
    throw EzvBaseException(zvrcLostCommunication);
  }
  std::vector<uint8_t> body(h.bhLength - zvBaseHeaderSize);
  if (!body.empty()) ReceiveBlocking(body.data(), body.size());
  bcTransport->btDeliverReply(h, body.data(), static_cast<int32_t>(body.size()), aReplyCallback, aReplyCookie);
}

// ---- listening thread -----------------------------------------------------------------------------------------------

TzvWinsockServerListenThread::TzvWinsockServerListenThread(TzvWinsockTransport* aTransport, const TzvString& aAddress)
    : TzvInitThread(zvTransportThreadPrioritySystem(aTransport->ListenThreadPriority())), wssltTransport(aTransport),
      wssltAddress(aAddress) {
  zvtName = u"[" + aTransport->Name() + u": " + aTransport->ClassName() + u"] TzvWinsockServerListenThread (" +
            aAddress + u")";
  wssltAddr.sin_family = AF_INET;
  wssltAddr.sin_port = htons(aTransport->Port());
  wssltAddr.sin_addr.s_addr = aAddress == u"*" ? htonl(INADDR_ANY) : zvResolveIPv4(zvStringToUtf8(aAddress));
}

TzvWinsockServerListenThread::~TzvWinsockServerListenThread() {
  zvCloseSocketAndInvalidate(wssltHandle);
  if (wssltReferenced) zvWinsockRelease();
  wssltReferenced = false;
}

TzvThreadExceptionClass TzvWinsockServerListenThread::ThreadExceptionClass() const {
  return zvThreadExceptionClassOf<EzvInitThread>(u"EzvInitThread");
}

void TzvWinsockServerListenThread::DoBeforeExecute() {
  zvWinsockAddRef();
  wssltReferenced = true;
  // Non-blocking, so that one wake-up accepts every connection waiting and the last accept answers EAGAIN.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) zvRaiseLastOSError(u"TzvWinsockServerListenThread", 0);
  wssltHandle.store(fd);
  socklen_t len = sizeof wssltAddr;
  // Address reuse lets a restarted server bind while old connections linger (it does not share the port). The
  // backlog is the system's limit: while the thread sets up a connection (and maybe a worker for it), a burst of
  // log-ins queues in the kernel; with a short backlog the kernel drops the handshakes beyond it and the clients
  // only retry after a second or more, long enough for a loaded burst to time out as "cannot connect".
  const bool ok = zvtwSetInt(fd, SOL_SOCKET, SO_REUSEADDR, 1) &&
                  bind(fd, reinterpret_cast<sockaddr*>(&wssltAddr), sizeof wssltAddr) == 0 &&
                  zvtwSetInt(fd, SOL_SOCKET, SO_KEEPALIVE, 1) && listen(fd, SOMAXCONN) == 0 && zvtwStreamOptions(fd) &&
                  getsockname(fd, reinterpret_cast<sockaddr*>(&wssltAddr), &len) == 0;
  if (!ok) {
    const int error = errno;
    zvCloseSocketAndInvalidate(wssltHandle);
    errno = error;
    zvRaiseLastOSError(u"TzvWinsockServerListenThread", 0);
  }
  wssltBoundPort.store(ntohs(wssltAddr.sin_port));
}

void TzvWinsockServerListenThread::InnerExecute() {
  while (!Terminated()) {
    const int fd = wssltHandle.load();
    if (fd < 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, zvtwPollSliceMs) <= 0 || Terminated()) continue;
    // Every connection waiting is taken before the next poll.
    while (!Terminated() && AcceptOne(fd)) {
    }
  }
}

bool TzvWinsockServerListenThread::AcceptOne(int aListenSocket) {
  sockaddr_in remote{}, local{};
  socklen_t len = sizeof remote;
  const int accepted =
      accept4(aListenSocket, reinterpret_cast<sockaddr*>(&remote), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (accepted < 0) {
    if (errno == EINTR || errno == ECONNABORTED) return true;
    if (Terminated() || errno == EAGAIN || errno == EWOULDBLOCK) return false;
    try {
      zvRaiseLastOSError(u"TzvWinsockServerListenThread", 0);
    } catch (Exception& e) {
      HandleException(e);
    }
    return false;
  }
  len = sizeof local;
  getsockname(accepted, reinterpret_cast<sockaddr*>(&local), &len);
  try {
    wssltTransport->wstAccept(accepted, local, remote);
  } catch (Exception& e) {
    HandleException(e);
  } catch (const std::exception&) {
  }
  return true;
}

void TzvWinsockServerListenThread::DoAfterExecute() {
  zvCloseSocketAndInvalidate(wssltHandle);
  TzvInitThread::DoAfterExecute();
}

void TzvWinsockServerListenThread::HandleException(Exception& aException) {
  // Reported; the loop goes on.
  wssltTransport->wstLogThreadError(zvtName, aException.Message());
}

void TzvWinsockServerListenThread::Shutdown() {
  Terminate();
  // Wakes the poll; the thread closes the socket itself, so its number cannot be reused under it.
  const int fd = wssltHandle.load();
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
}

// ---- the transport --------------------------------------------------------------------------------------------------

TzvWinsockTransport::TzvWinsockTransport(TzvComponent* aOwner) : TzvBasePooledTransport(aOwner) {
  btPort = 16000;
}

TzvWinsockTransport::~TzvWinsockTransport() {
  wstStopSweeper();
  ShutdownThreads();
  if (wstConnectionFilter != nullptr) UnlinkComponent(wstConnectionFilter);
  wstConnectionFilter = nullptr;
}

void TzvWinsockTransport::RegisterClasses() {
  TzvRegisterableComponent::RegisterClass<TzvWinsockTransport>();
  TzvRegisterableComponent::RegisterClass<TzvIPv4Transport>();
}

void TzvWinsockTransport::UnregisterClasses() {
  TzvRegisterableComponent::UnregisterClass<TzvIPv4Transport>();
  TzvRegisterableComponent::UnregisterClass<TzvWinsockTransport>();
}

TzvBaseClientConnection* TzvWinsockTransport::btCreateClientConnection() {
  return new TzvWinsockClientConnection(this);
}

void TzvWinsockTransport::scInitialize() {
  zvWinsockAddRef();
  wstWinsockInitialized = true;
  try {
    TzvBasePooledTransport::scInitialize();
  } catch (...) {
    wstWinsockInitialized = false;
    zvWinsockRelease();
    throw;
  }
}

void TzvWinsockTransport::scDeactivate() {
  TzvBasePooledTransport::scDeactivate();
  if (wstWinsockInitialized) zvWinsockRelease();
  wstWinsockInitialized = false;
}

void TzvWinsockTransport::scStarting() {
  TzvBasePooledTransport::scStarting();
  if (btMode != TzvTransportMode::zvtmListen || btServerStarted.load()) return;
  btServerStarted.store(true);
  try {
    const std::vector<TzvString> addresses = zvEffectiveListenAddresses(wstListenAddresses);
    {
      TzvPadlockGuard guard(wstThreadsLock);
      wstListenAddresses_ = addresses;
    }
    const TzvString warning = zvPlainListenWarning(addresses);
    if (!warning.empty()) lcLog(warning, 0, TzvLogPriority::lpWarn, btLogCategory());
    for (const TzvString& a : addresses) {
      TzvWinsockServerListenThread* t = zvCreateThread<TzvWinsockServerListenThread>(this, a);
      TzvPadlockGuard guard(wstThreadsLock);
      wstListenThreads.push_back(t);
    }
    if (btRespondToBroadcasts)
      for (const TzvString& a : addresses) {
        TzvWinsockServerBroadcastThread* t = zvCreateThread<TzvWinsockServerBroadcastThread>(this, a);
        TzvPadlockGuard guard(wstThreadsLock);
        wstBroadcastThreads.push_back(t);
      }
    wstStartSweeper();
  } catch (...) {
    wstStopSweeper();
    ShutdownThreads();
    btServerStarted.store(false);
    throw;
  }
}

bool TzvWinsockTransport::CanListen(TzvString& aReason) {
  aReason.clear();
  try {
    for (const TzvString& a : zvEffectiveListenAddresses(wstListenAddresses)) {
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(Port());
      addr.sin_addr.s_addr = a == u"*" ? htonl(INADDR_ANY) : zvResolveIPv4(zvStringToUtf8(a));
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        aReason = zvUtf8ToString(std::strerror(errno));
        return false;
      }
      const bool bound = zvtwSetInt(fd, SOL_SOCKET, SO_REUSEADDR, 1) &&
                         bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      const int error = errno;
      ::close(fd);
      if (!bound) {
        aReason = a + u":" + zvIntToDecStr(Port()) + u": " + zvUtf8ToString(std::strerror(error));
        return false;
      }
    }
  } catch (const Exception& e) {
    aReason = e.Message();
    return false;
  }
  return true;
}

void TzvWinsockTransport::ShutdownThreads() {
  std::vector<TzvWinsockServerListenThread*> listeners;
  std::vector<TzvWinsockServerBroadcastThread*> discovery;
  {
    TzvPadlockGuard guard(wstThreadsLock);
    listeners.swap(wstListenThreads);
    discovery.swap(wstBroadcastThreads);
    wstListenAddresses_.clear();
  }
  for (auto* t : listeners)
    t->Shutdown();
  for (auto* t : listeners) {
    try {
      t->Free();
    } catch (...) {
    }
  }
  for (auto* t : discovery)
    t->Shutdown();
  for (auto* t : discovery) {
    try {
      t->Free();
    } catch (...) {
    }
  }
}

void TzvWinsockTransport::scStopping() {
  btServerStarted.store(false);
  wstStopSweeper();
  ShutdownThreads();
  TzvBasePooledTransport::scStopping();
}

void TzvWinsockTransport::wstAccept(int aSocket, const sockaddr_in& aLocal, const sockaddr_in& aRemote) {
  bool accepted = false;
  try {
    accepted = wstCheckConnectionFilter(aLocal, aRemote);
  } catch (...) {
    ::close(aSocket);
    throw;
  }
  if (!accepted || !btServerStarted.load() || CompletionQueue() == nullptr) {
    ::close(aSocket); // nothing is sent
    return;
  }
  const uint32_t cap = MaxConnections.load();
  if (cap != 0 && uint32_t(ServerConnectionCount()) >= cap) {
    ::close(aSocket);
    if (!wstAtConnectionCap.exchange(true))
      lcLog(u"%d connections open: further connections are refused (MaxConnections)", {int64_t(cap)}, 0,
            TzvLogPriority::lpWarn, btLogCategory());
    return;
  }
  wstAtConnectionCap.store(false);
  auto* c = new TzvWinsockServerConnection(this, aSocket, aLocal, aRemote);
  c->bcAddActive(); // held during set-up
  struct TRelease {
    TzvWinsockServerConnection* c;
    ~TRelease() { c->bcReleaseActive(); }
  } release{c};
  c->Start();
  c->bscPublished.store(true, std::memory_order_release);
  btCreateWorkerIfNeeded();
}

void TzvWinsockTransport::wstStartSweeper() {
  wstStopSweeper();
  {
    std::lock_guard<std::mutex> guard(wstSweeperLock);
    wstSweeperStop = false;
  }
  wstSweeper = std::thread([this] {
    std::unique_lock<std::mutex> lock(wstSweeperLock);
    uint64_t nextSweep = 0;
    while (!wstSweeperStop) {
      uint32_t shortest = std::max(UnregisteredIdleTimeout.load(), LoginTimeout.load());
      for (uint32_t limit : {UnregisteredIdleTimeout.load(), LoginTimeout.load()})
        if (limit != 0) shortest = std::min(shortest, limit);
      const uint64_t now = zvGetTickCount64();
      if (nextSweep == 0) nextSweep = now + std::clamp<uint32_t>(shortest / 4, 10, 1000);
      uint64_t wake = nextSweep;
      if (!wstDeferred.empty()) wake = std::min(wake, wstDeferred.begin()->first);
      if (wake > now) wstSweeperWake.wait_for(lock, std::chrono::milliseconds(wake - now));
      if (wstSweeperStop) break;
      lock.unlock();
      wstPostDueDeferred(false);
      if (zvGetTickCount64() >= nextSweep) {
        nextSweep = 0;
        try {
          wstCloseIdleConnections();
        } catch (...) {
        }
      }
      lock.lock();
    }
  });
}

void TzvWinsockTransport::wstStopSweeper() {
  {
    std::lock_guard<std::mutex> guard(wstSweeperLock);
    wstSweeperStop = true;
  }
  wstSweeperWake.notify_all();
  if (wstSweeper.joinable()) wstSweeper.join();
  // Log-ins still waiting are answered now (the workers drain the queue) or dropped with their connection.
  wstPostDueDeferred(true);
}

void TzvWinsockTransport::wstDefer(TzvWinsockServerConnection* aConnection, uint32_t aDelay) {
  aConnection->bcAddActive();
  {
    std::lock_guard<std::mutex> guard(wstSweeperLock);
    wstDeferred.emplace(zvGetTickCount64() + aDelay, aConnection);
  }
  wstSweeperWake.notify_all();
}

void TzvWinsockTransport::wstPostDueDeferred(bool aAll) {
  std::vector<TzvWinsockServerConnection*> due;
  {
    std::lock_guard<std::mutex> guard(wstSweeperLock);
    const uint64_t now = zvGetTickCount64();
    while (!wstDeferred.empty() && (aAll || wstDeferred.begin()->first <= now)) {
      due.push_back(wstDeferred.begin()->second);
      wstDeferred.erase(wstDeferred.begin());
    }
  }
  for (TzvWinsockServerConnection* c : due) {
    if (!c->Post(zvWinsockDeferredMarker, static_cast<int32_t>(zvWinsockDeferredMarker))) c->Close();
    c->bcReleaseActive();
  }
}

int TzvWinsockTransport::wstCloseIdleConnections() {
  const uint32_t unregistered = UnregisteredIdleTimeout.load();
  const uint32_t login = LoginTimeout.load();
  if (unregistered == 0 && login == 0) return 0;
  const uint64_t now = zvGetTickCount64();
  std::vector<TzvWinsockServerConnection*> idle;
  {
    TzvPadlockGuard guard(btServerConnectionsLock);
    for (TzvBaseServerConnection* b : btServerConnections) {
      // One still being built is not looked into: its members may not exist yet.
      if (!b->bscPublished.load(std::memory_order_acquire)) continue;
      auto* c = dynamic_cast<TzvWinsockServerConnection*>(b);
      if (c == nullptr || c->bscIsCallback.load()) continue;
      const TzvWinsockServerState state = c->State();
      if (state != TzvWinsockServerState::wssReading && state != TzvWinsockServerState::wssReadingMoreData &&
          state != TzvWinsockServerState::wssConnected)
        continue;
      if (unregistered != 0 && c->bscRemoteTransport.load() == nullptr &&
          zvTicksSince(now, c->wsscLastActivity.load()) >= unregistered && c->bcTryAddActive())
        idle.push_back(c);
    }
  }
  if (login != 0) {
    // Registrations without a first session past the deadline; a record leaves this list before it is deleted.
    TzvPadlockGuard guard(btRemoteTransportsLock);
    for (TzvBaseRemoteTransport* rt : btRemoteTransports) {
      if (rt->brtHadSession.load() || zvTicksSince(now, rt->brtCreatedAt) < login) continue;
      TzvPadlockGuard list(rt->brtListLock);
      for (TzvBaseServerConnection* b : rt->brtConnections) {
        auto* c = dynamic_cast<TzvWinsockServerConnection*>(b);
        if (c != nullptr && !c->bscIsCallback.load() &&
            std::find(idle.begin(), idle.end(), c) == idle.end() && c->bcTryAddActive())
          idle.push_back(c);
      }
    }
  }
  for (TzvWinsockServerConnection* c : idle) {
    c->ForceDisconnect();
    c->bcReleaseActive();
  }
  return int(idle.size());
}

void TzvWinsockTransport::wstLogThreadError(const TzvString& aThreadName, const TzvString& aMessage) {
  try {
    btLogInfo(TzvTransportLogOption::zvtpLogErrors, aThreadName + u": " + aMessage);
  } catch (...) {
  }
}

bool TzvWinsockTransport::wstCheckConnectionFilter(const sockaddr_in& aLocal, const sockaddr_in& aRemote) {
  TzvBaseConnectionFilter* filter = wstConnectionFilter;
  if (filter == nullptr || !filter->Active()) return true;
  return filter->bcfAccept(this, aLocal, aRemote);
}

void TzvWinsockTransport::SetConnectionFilter(TzvBaseConnectionFilter* aValue) {
  if (aValue == wstConnectionFilter) return;
  EnsureInactive();
  if (wstConnectionFilter != nullptr) UnlinkComponent(wstConnectionFilter);
  wstConnectionFilter = aValue;
  if (wstConnectionFilter != nullptr) LinkComponent(wstConnectionFilter);
}

void TzvWinsockTransport::HandleNotification(TzvComponent* aSender, TzvNotifyOp aNotifyOp, void* aData) {
  if (aNotifyOp == zvnoUnlink && aSender != nullptr && aSender == wstConnectionFilter) {
    SetActive(false);
    wstConnectionFilter = nullptr;
  }
  TzvBasePooledTransport::HandleNotification(aSender, aNotifyOp, aData);
}

void TzvWinsockTransport::SetListenAddresses(const TzvStringList& aValue) {
  wstListenAddresses.Clear();
  wstListenAddresses.AddStrings(aValue);
}

std::vector<TzvString> TzvWinsockTransport::EffectiveListenAddresses() {
  TzvPadlockGuard guard(wstThreadsLock);
  return wstListenAddresses_;
}

std::vector<uint16_t> TzvWinsockTransport::ListeningPorts() {
  std::vector<uint16_t> ports;
  TzvPadlockGuard guard(wstThreadsLock);
  for (auto* t : wstListenThreads)
    ports.push_back(t->BoundPort());
  return ports;
}

void TzvWinsockTransport::GetBoundAddresses(TzvStringList& aList) {
  aList.Clear();
  zvWinsockAddRef();
  const std::vector<TzvString> host = zvLocalIPv4Addresses();
  zvWinsockRelease();
  std::vector<TzvString> wanted;
  if (btMode == TzvTransportMode::zvtmListen) {
    const std::vector<TzvString> effective = EffectiveListenAddresses();
    if (!effective.empty())
      wanted = effective; // started: the addresses listened on
    else if (wstListenAddresses.Count() > 0)
      wanted = zvEffectiveListenAddresses(wstListenAddresses);
  }
  const bool all = wanted.empty() || std::find(wanted.begin(), wanted.end(), u"*") != wanted.end();
  for (const TzvString& a : host)
    if (all || std::find(wanted.begin(), wanted.end(), a) != wanted.end()) aList.Add(a);
}

TzvRef<IzvActiveBroadcast> TzvWinsockTransport::BeginBroadcast(IzvBroadcastReplyHandler* aHandler,
                                                               uint32_t aInterval) {
  return zvBeginWinsockBroadcast(this, aHandler, aInterval);
}

// ---- settings -------------------------------------------------------------------------------------------------------

void TzvWinsockTransport::GetConfigSettings(TzvBaseSettings& aSettings) {
  TzvBasePooledTransport::GetConfigSettings(aSettings);
  aSettings.AddSetting(new TzvBaseSetting(u"ListenThreadPriority", TzvVariant(TzvString(u"tpNormal")),
                                          TzvSettingType::zvstThreadPriority, u"ListenThreadPriority"));
  aSettings.AddSetting(new TzvBaseSetting(u"BroadCastThreadPriority", TzvVariant(TzvString(u"tpNormal")),
                                          TzvSettingType::zvstThreadPriority, u"BroadCastThreadPriority"));
  aSettings.AddSetting(new TzvBaseSetting(u"ListenAddresses", TzvVariant(TzvString(zvLoopbackListenAddress)),
                                          TzvSettingType::zvstString, u"ListenAddresses"));
}

void TzvWinsockTransport::LoadConfig(TzvBaseComponentConfiguration& aConfig) {
  TzvBasePooledTransport::LoadConfig(aConfig);
  SetBroadcastThreadPriority(zvptSettingsReadPriority(aConfig, u"BroadcastThreadPriority", wstBroadcastThreadPriority));
  SetListenThreadPriority(zvptSettingsReadPriority(aConfig, u"ListenThreadPriority", wstListenThreadPriority));
  TzvString text = zvLoopbackListenAddress;
  try {
    text = aConfig.GetValue(u"ListenAddresses", TzvVariant(TzvString(zvLoopbackListenAddress))).ToString();
  } catch (const std::exception&) {
  }
  wstListenAddresses.SetCommaText(text);
  auto limit = [&](const char16_t* aName, std::atomic<uint32_t>& aValue) {
    const int64_t n = zvptSettingsReadInt(aConfig, aName, aValue.load());
    if (n >= 0 && n <= int64_t(UINT32_MAX)) aValue.store(static_cast<uint32_t>(n));
  };
  limit(u"UnregisteredIdleTimeout", UnregisteredIdleTimeout);
  limit(u"LoginTimeout", LoginTimeout);
  limit(u"MaxConnections", MaxConnections);
}

void TzvWinsockTransport::SaveConfig(TzvBaseComponentConfiguration& aConfig) {
  TzvBasePooledTransport::SaveConfig(aConfig);
  aConfig.SetValue(u"BroadcastThreadPriority", TzvVariant(int32_t(wstBroadcastThreadPriority)));
  aConfig.SetValue(u"ListenThreadPriority", TzvVariant(int32_t(wstListenThreadPriority)));
  aConfig.SetValue(u"ListenAddresses",
                   TzvVariant(wstListenAddresses.Count() == 0 ? TzvString(zvLoopbackListenAddress)
                                                              : wstListenAddresses.CommaText()));
  aConfig.SetValue(u"UnregisteredIdleTimeout", TzvVariant(int64_t(UnregisteredIdleTimeout.load())));
  aConfig.SetValue(u"LoginTimeout", TzvVariant(int64_t(LoginTimeout.load())));
  aConfig.SetValue(u"MaxConnections", TzvVariant(int64_t(MaxConnections.load())));
}

void TzvWinsockTransport::SaveSettingsToStream(TzvWriter& aWriter) {
  TzvBasePooledTransport::SaveSettingsToStream(aWriter);
  aWriter.WriteInteger(int32_t(2));
  aWriter.WriteString(zvTransportThreadPriorityName(wstListenThreadPriority));
  aWriter.WriteString(zvTransportThreadPriorityName(wstBroadcastThreadPriority));
}

void TzvWinsockTransport::LoadSettingsFromStream(TzvReader& aReader) {
  TzvBasePooledTransport::LoadSettingsFromStream(aReader);
  const int32_t version = aReader.ReadInteger();
  if (version == 1) {
    const int32_t port = aReader.ReadInteger();
    if (port < 0 || port > 65535) zvcRaise(zvrcIncompatibleStream);
    SetPort(static_cast<uint16_t>(port));
    return;
  }
  if (version != 2) zvcRaise(zvrcIncompatibleStream);
  TzvTransportThreadPriority listen, broadcast;
  if (!zvTransportThreadPriorityFromName(aReader.ReadString(), listen) ||
      !zvTransportThreadPriorityFromName(aReader.ReadString(), broadcast))
    zvcRaise(zvrcIncompatibleStream);
  SetListenThreadPriority(listen);
  SetBroadcastThreadPriority(broadcast);
}

void TzvWinsockTransport::GetPublishedProperties(TzvPropertyTable& aTable) const {
  TzvBasePooledTransport::GetPublishedProperties(aTable);
  using T = TzvWinsockTransport;
  auto self = [](const TzvComponent& c) -> T& { return const_cast<T&>(static_cast<const T&>(c)); };
  auto priority = [&](const char16_t* aName, TzvTransportThreadPriority (*aGet)(T&),
                      void (*aSet)(T&, TzvTransportThreadPriority)) {
    aTable.push_back({aName, TzvPropertyType::ptString,
                      [self, aGet](const TzvComponent& c) {
                        return TzvVariant(zvTransportThreadPriorityName(aGet(self(c))));
                      },
                      [self, aSet](TzvComponent& c, const TzvVariant& v) {
                        TzvTransportThreadPriority p;
                        if (!zvTransportThreadPriorityFromName(v.ToString(), p))
                          throw EConvertError(u"Invalid property value");
                        aSet(self(c), p);
                      }});
  };
  priority(u"CallbackThreadPriority", [](T& t) { return t.CallbackThreadPriority(); },
           [](T& t, TzvTransportThreadPriority p) { t.SetCallbackThreadPriority(p); });
  aTable.push_back({u"CallbackThreadCount", TzvPropertyType::ptInteger,
                    [self](const TzvComponent& c) { return TzvVariant(int32_t(self(c).CallbackThreadCount())); },
                    [self](TzvComponent& c, const TzvVariant& v) {
                      const int64_t n = v.AsInt64();
                      if (n < 0 || n > 255) throw ERangeError(u"Range check error");
                      self(c).SetCallbackThreadCount(static_cast<uint8_t>(n));
                    }});
  priority(u"ListenThreadPriority", [](T& t) { return t.ListenThreadPriority(); },
           [](T& t, TzvTransportThreadPriority p) { t.SetListenThreadPriority(p); });
  priority(u"BroadcastThreadPriority", [](T& t) { return t.BroadcastThreadPriority(); },
           [](T& t, TzvTransportThreadPriority p) { t.SetBroadcastThreadPriority(p); });
  aTable.push_back({u"ListenAddresses", TzvPropertyType::ptString,
                    [self](const TzvComponent& c) { return TzvVariant(self(c).ListenAddresses().CommaText()); },
                    [self](TzvComponent& c, const TzvVariant& v) {
                      TzvStringList list;
                      list.SetCommaText(v.ToString());
                      self(c).SetListenAddresses(list);
                    }});
}
