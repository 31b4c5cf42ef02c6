// TzvWinsockClientConnection: connect with a deadline, blocking gather writes, blocking reads (with the network-idle
// handler's slices when OverlappedClient is set).
#include "zvtwWinsockTransport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "zvllConst.h"
#include "zvllOSError.h"
#include "zvllSysUtils.h"

namespace {

constexpr size_t zvtwClientMaxReceive = 1048576;
// The buffer of held writes is kept between sends up to this capacity.
constexpr size_t zvtwClientHeldWritesKept = 65536;
constexpr const char16_t* zvtwClientClass = u"TzvWinsockClientConnection";

[[noreturn]] void zvtwClientRaise(int aError) {
  errno = aError;
  zvRaiseLastOSError(zvtwClientClass, 0);
}

} // namespace

TzvWinsockClientConnection::TzvWinsockClientConnection(TzvWinsockTransport* aTransport)
    : TzvBaseClientConnection(aTransport) {}

TzvWinsockClientConnection::~TzvWinsockClientConnection() {
  zvCloseSocketAndInvalidate(wsccHandle);
}

void TzvWinsockClientConnection::Initialize() {
  auto* transport = static_cast<TzvWinsockTransport*>(bcTransport);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) zvRaiseLastOSError(zvtwClientClass, 0);
  wsccHandle.store(fd);
  // The server: the transport's server name, or the text after its first at sign.
  TzvString name = transport->ServerName();
  const size_t at = name.find(u'@');
  if (at != TzvString::npos) name = name.substr(at + 1);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(transport->Port());
  addr.sin_addr.s_addr = zvResolveIPv4(zvStringToUtf8(name));
  // An unknown name resolves to 0.0.0.0, which Linux would connect to the local host: refused instead.
  if (addr.sin_addr.s_addr == htonl(INADDR_ANY)) zvtwClientRaise(EADDRNOTAVAIL);
  if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) zvRaiseLastOSError(zvtwClientClass, 0);
  for (int attempt = 0;; ++attempt) {
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    if (errno == EALREADY && attempt < 4) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    if (errno != EINPROGRESS && errno != EINTR) zvRaiseLastOSError(zvtwClientClass, 0);
    pollfd p{fd, POLLOUT, 0};
    const uint32_t timeout = transport->Timeout();
    int rc;
    do
      rc = poll(&p, 1, timeout > uint32_t(INT32_MAX) ? -1 : int(timeout));
    while (rc < 0 && errno == EINTR);
    if (rc == 0) zvtwClientRaise(ETIMEDOUT);
    if (rc < 0) zvRaiseLastOSError(zvtwClientClass, 0);
    int error = 0;
    socklen_t len = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) zvRaiseLastOSError(zvtwClientClass, 0);
    if (error != 0) zvtwClientRaise(error);
    break;
  }
  if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) zvRaiseLastOSError(zvtwClientClass, 0);
  int noDelay = 0;
  socklen_t len = sizeof noDelay;
  getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &len);
  if (noDelay != 0) {
    noDelay = 0;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
  }
  linger l{1, 0};
  int size = 65535;
  if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0)
    zvRaiseLastOSError(zvtwClientClass, 0);
  wsccInBuffer.assign(zvWinsockStdBufferSize, 0);
}

void TzvWinsockClientConnection::DoWrite(TzvTransportID aTransportID, TzvSessionID aSessionID,
                                         TzvThreadPriority aThreadPriority, TzvMsgID aMsgID, uint8_t aMsgType,
                                         uint32_t aErrorCode, uint8_t aCompressType, uint32_t aUncompressedSize,
                                         const void* aBuffer, int32_t aBufferSize) {
  if (aBufferSize < 0) aBufferSize = 0;
  const TzvWireHead head(zvClientMsgVersion, aTransportID, aSessionID, aThreadPriority, aMsgID, aMsgType, aErrorCode,
                         aCompressType, aUncompressedSize, static_cast<uint32_t>(aBufferSize));
  if (wsccHoldWrites) {
    // Appended with two copies into the kept room (the header's size is fixed).
    const size_t body = static_cast<size_t>(aBufferSize);
    const size_t size = wsccHeldWritesSize + head.size() + body;
    if (size > wsccHeldWritesRoom) wsccHeldWritesGrow(size);
    uint8_t* to = wsccHeldWrites.get() + wsccHeldWritesSize;
    std::memcpy(to, head.data(), head.size());
    if (body != 0) std::memcpy(to + head.size(), aBuffer, body);
    wsccHeldWritesSize = size;
    return;
  }
  // The held messages leave with this one, whatever the send's outcome (a failed send frees the connection). Their
  // room stays for the next ones held unless a large batch made it grow.
  struct TEmptyHeld {
    TzvWinsockClientConnection& connection;
    ~TEmptyHeld() {
      connection.wsccHeldWritesSize = 0;
      if (connection.wsccHeldWritesRoom > zvtwClientHeldWritesKept) {
        connection.wsccHeldWrites.reset();
        connection.wsccHeldWritesRoom = 0;
      }
    }
  } emptyHeld{*this};
  const size_t heldSize = wsccHeldWritesSize;
  iovec parts[3] = {{wsccHeldWrites.get(), heldSize},
                    {const_cast<uint8_t*>(head.data()), head.size()},
                    {const_cast<void*>(aBuffer), size_t(aBufferSize)}};
  msghdr msg{};
  msg.msg_iov = heldSize == 0 ? parts + 1 : parts;
  msg.msg_iovlen = (heldSize == 0 ? 0 : 1) + (aBufferSize > 0 ? 2 : 1);
  const bool overlapped = bcTransport->OverlappedClient();
  while (msg.msg_iovlen > 0) {
    const int fd = wsccHandle.load();
    if (fd < 0) zvtwClientRaise(ENOTCONN);
    // With a network-idle handler the send waits in slices of its interval and calls it between slices.
    TzvNetIdleEvent idle;
    uint32_t interval = 0, mask = 0;
    const bool idleWait = overlapped && TzvBasePooledTransport::GetNetIdle(idle, interval, mask);
    const ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL | (idleWait ? MSG_DONTWAIT : 0));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (idleWait && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd pf{fd, POLLOUT, 0};
        const int rc = poll(&pf, 1, interval > uint32_t(INT32_MAX) ? -1 : int(interval));
        if (rc == 0) idle(this, TzvplEventHandle{});
        if (rc < 0 && errno != EINTR) zvRaiseLastOSError(zvtwClientClass, 0);
        continue;
      }
      zvRaiseLastOSError(zvtwClientClass, 0);
    }
    size_t sent = static_cast<size_t>(n);
    while (msg.msg_iovlen > 0 && sent >= msg.msg_iov[0].iov_len) {
      sent -= msg.msg_iov[0].iov_len;
      ++msg.msg_iov;
      --msg.msg_iovlen;
    }
    if (msg.msg_iovlen > 0) {
      msg.msg_iov[0].iov_base = static_cast<uint8_t*>(msg.msg_iov[0].iov_base) + sent;
      msg.msg_iov[0].iov_len -= sent;
    }
  }
}

void TzvWinsockClientConnection::wsccHeldWritesGrow(size_t aSize) {
  const size_t room = std::max({aSize, wsccHeldWritesRoom * 2, size_t{512}});
  auto grown = std::make_unique_for_overwrite<uint8_t[]>(room);
  if (wsccHeldWritesSize != 0) std::memcpy(grown.get(), wsccHeldWrites.get(), wsccHeldWritesSize);
  wsccHeldWrites = std::move(grown);
  wsccHeldWritesRoom = room;
}

void TzvWinsockClientConnection::bcMoreRepliesDue() {
  if (wsccHeldAny()) return; // the next reply's first bytes are here already
  const int fd = wsccHandle.load();
  int on = 1;
  if (fd >= 0) setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

void TzvWinsockClientConnection::ReceiveAll(void* aBuffer, size_t aLen, bool aFirstWaits) {
  ReceiveSome(aBuffer, aLen, aLen, aFirstWaits);
}

size_t TzvWinsockClientConnection::ReceiveSome(void* aBuffer, size_t aMin, size_t aMax, bool aFirstWaits) {
  auto* transport = static_cast<TzvWinsockTransport*>(bcTransport);
  auto* p = static_cast<uint8_t*>(aBuffer);
  size_t got = 0;
  // Bytes read with an earlier message come first (those left in the input buffer moved out of its way first).
  wsccDetachInHeld();
  if (wsccHeldPos < wsccHeld.size()) {
    got = std::min(aMax, wsccHeld.size() - wsccHeldPos);
    std::memcpy(p, wsccHeld.data() + wsccHeldPos, got);
    wsccHeldPos += got;
    if (wsccHeldPos == wsccHeld.size()) {
      wsccHeld.clear();
      wsccHeldPos = 0;
    }
  }
  const uint32_t deadlineMs = transport->ClientReceiveDeadline;
  // The clock is read only for a receive deadline (none in the product's client: it blocks until the reply).
  const auto deadline = deadlineMs != 0 ? std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMs)
                                        : std::chrono::steady_clock::time_point{};
  bool firstWait = true;
  while (got < aMin) {
    const size_t want = std::min(aMax - got, zvtwClientMaxReceive);
    const int fd = wsccHandle.load();
    if (fd < 0) zvtwClientRaise(ENOTCONN);
    TzvNetIdleEvent idle;
    uint32_t interval = 0, mask = 0;
    if (transport->OverlappedClient() && TzvBasePooledTransport::GetNetIdle(idle, interval, mask)) {
      // Waits in slices of the handler's interval, calling it between slices.
      pollfd pf{fd, POLLIN, 0};
      const int rc = poll(&pf, 1, interval > uint32_t(INT32_MAX) ? -1 : int(interval));
      if (rc == 0) {
        idle(this, TzvplEventHandle{});
        continue;
      }
      if (rc < 0 && errno != EINTR) zvRaiseLastOSError(zvtwClientClass, 0);
    } else if (deadlineMs != 0) {
      // The first wait for a reply is one blocking receive bounded by the socket's receive time-out (set to the
      // deadline once, kept while it stays the same): a poll ahead of the receive would be a second system call per
      // reply. The time-out runs from this receive, which is the start of the deadline. Interrupted, the wait goes on
      // below through a poll bounded by what is left of the deadline.
      if (got == 0 && aFirstWaits && firstWait && wsccReceiveTimeout(fd, deadlineMs)) {
        firstWait = false;
        const ssize_t n = recv(fd, p, want, 0);
        if (n > 0) {
          got = size_t(n);
          continue;
        }
        if (n == 0) zvtwClientRaise(ECONNRESET);
        if (errno == EAGAIN || errno == EWOULDBLOCK) zvtwClientRaise(ETIMEDOUT);
        if (errno != EINTR) zvRaiseLastOSError(zvtwClientClass, 0);
      }
      // What already arrived (the rest of a reply whose first bytes were read) is taken without a wait first.
      if (got != 0 || !aFirstWaits) {
        const ssize_t now = recv(fd, p + got, want, MSG_DONTWAIT);
        if (now > 0) {
          got += size_t(now);
          continue;
        }
        if (now == 0) zvtwClientRaise(ECONNRESET);
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) zvRaiseLastOSError(zvtwClientClass, 0);
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      pollfd pf{fd, POLLIN, 0};
      if (left <= 0 || poll(&pf, 1, int(std::min<int64_t>(left, INT32_MAX))) == 0) zvtwClientRaise(ETIMEDOUT);
    }
    // Without a deadline the receive waits for as long as it takes: a time-out set for an earlier deadline goes.
    if (deadlineMs == 0 && !wsccReceiveTimeout(fd, 0)) zvRaiseLastOSError(zvtwClientClass, 0);
    const ssize_t n = recv(fd, p + got, want, 0);
    if (n > 0) {
      got += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) zvtwClientRaise(ECONNRESET); // the server closed the connection
    zvRaiseLastOSError(zvtwClientClass, 0);
  }
  return got;
}

bool TzvWinsockClientConnection::wsccReceiveTimeout(int aSocket, uint32_t aMs) {
  if (aMs == wsccReceiveTimeoutMs) return true;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(aMs / 1000);
  tv.tv_usec = static_cast<suseconds_t>(aMs % 1000) * 1000;
  if (setsockopt(aSocket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return false;
  wsccReceiveTimeoutMs = aMs;
  return true;
}

void TzvWinsockClientConnection::wsccDetachInHeld() {
  if (wsccInHeldPos == wsccInHeldEnd) return;
  wsccHeld.erase(wsccHeld.begin(), wsccHeld.begin() + static_cast<std::ptrdiff_t>(wsccHeldPos));
  wsccHeldPos = 0;
  wsccHeld.insert(wsccHeld.end(), wsccInBuffer.data() + wsccInHeldPos, wsccInBuffer.data() + wsccInHeldEnd);
  wsccInHeldPos = 0;
  wsccInHeldEnd = 0;
}

TzvBaseHeader TzvWinsockClientConnection::ReceiveMessage(bool aAlwaysGrow) {
  // A message that came whole with an earlier one (replies written together) is read where it lies, without a copy:
  // in the input buffer where the receive put it, or among the held bytes.
  if (wsccHeldPos == wsccHeld.size() && wsccInHeldEnd - wsccInHeldPos >= size_t(zvBaseHeaderSize)) {
    const uint8_t* at = wsccInBuffer.data() + wsccInHeldPos;
    const TzvBaseHeader h = zvDecodeBaseHeader(at, zvBaseHeaderSize);
    if (h.bhLength >= uint32_t(zvBaseHeaderSize) && h.bhLength <= bcTransport->MaxMessageSize() &&
        h.bhLength <= wsccInHeldEnd - wsccInHeldPos) {
      wsccInHeldPos += h.bhLength;
      if (wsccInHeldPos == wsccInHeldEnd) wsccInHeldPos = wsccInHeldEnd = 0;
      wsccMessage = at;
      if (OnBodyRead) OnBodyRead(wsccInBuffer.size());
      return h;
    }
  }
  wsccDetachInHeld();
  if (wsccHeld.size() - wsccHeldPos >= size_t(zvBaseHeaderSize)) {
    const uint8_t* at = wsccHeld.data() + wsccHeldPos;
    const TzvBaseHeader h = zvDecodeBaseHeader(at, zvBaseHeaderSize);
    if (h.bhLength >= uint32_t(zvBaseHeaderSize) && h.bhLength <= bcTransport->MaxMessageSize() &&
        h.bhLength <= wsccHeld.size() - wsccHeldPos) {
      wsccHeldPos += h.bhLength;
      wsccMessage = at;
      if (OnBodyRead) OnBodyRead(wsccInBuffer.size());
      return h;
    }
  }
  if (wsccInBuffer.size() < zvWinsockStdBufferSize) wsccInBuffer.assign(zvWinsockStdBufferSize, 0);
  // The header and as much more as has arrived and fits the standard buffer: a reply that came whole is read with
  // one receive.
  const size_t got = ReceiveSome(wsccInBuffer.data(), zvBaseHeaderSize, zvWinsockStdBufferSize);
  const TzvBaseHeader h = zvDecodeBaseHeader(wsccInBuffer.data(), zvBaseHeaderSize);
  if (h.bhLength < uint32_t(zvBaseHeaderSize) || h.bhLength > bcTransport->MaxMessageSize())
    throw EzvBaseException(zvrcLostCommunication); // the stream cannot be framed
  if (got > h.bhLength) {
    // The start of a following message: kept where it lies for the next read (nothing was held before this receive).
    wsccInHeldPos = h.bhLength;
    wsccInHeldEnd = got;
  }
  const bool grow = aAlwaysGrow ? uint64_t(h.bhLength) + zvBaseHeaderSize > zvWinsockStdBufferSize
                                : h.bhLength > zvWinsockStdBufferSize;
  if (grow) wsccInBuffer.resize(size_t(h.bhLength) + zvWinsockStdBufferSize);
  if (h.bhLength > got) ReceiveAll(wsccInBuffer.data() + got, h.bhLength - got, false);
  wsccMessage = wsccInBuffer.data();
  if (OnBodyRead) OnBodyRead(wsccInBuffer.size());
  return h;
}

void TzvWinsockClientConnection::ShrinkBuffer() {
  if (wsccInBuffer.size() <= zvWinsockStdBufferSize) return;
  wsccDetachInHeld();
  std::vector<uint8_t>(zvWinsockStdBufferSize).swap(wsccInBuffer);
}

int32_t TzvWinsockClientConnection::Read(TzvBaseHeader& aHeader, void* aBuffer, int32_t aBufferSize) {
  uint8_t head[zvBaseHeaderSize];
  ReceiveAll(head, sizeof head);
  aHeader = zvDecodeBaseHeader(head, sizeof head);
  if (aHeader.bhLength < uint32_t(zvBaseHeaderSize) || aHeader.bhLength > bcTransport->MaxMessageSize())
    throw EzvBaseException(zvrcLostCommunication);
  const uint32_t body = aHeader.bhLength - zvBaseHeaderSize;
  const uint32_t direct = std::min<uint32_t>(body, aBufferSize > 0 ? uint32_t(aBufferSize) : 0);
  if (direct > 0) ReceiveAll(aBuffer, direct);
  if (wsccInBuffer.size() < zvWinsockStdBufferSize) wsccInBuffer.assign(zvWinsockStdBufferSize, 0);
  for (uint32_t rest = body - direct; rest > 0;) {
    const uint32_t piece = std::min(rest, zvWinsockStdBufferSize);
    ReceiveAll(wsccInBuffer.data(), piece);
    rest -= piece;
  }
  return static_cast<int32_t>(body);
}

void TzvWinsockClientConnection::Read(TzvReplyCallback aReplyCallback, void* aReplyCookie) {
  struct TShrink {
    TzvWinsockClientConnection* c;
    ~TShrink() { c->ShrinkBuffer(); }
  } shrink{this};
  const TzvBaseHeader h = ReceiveMessage(true);
  bcTransport->btDeliverReply(h, wsccMessage + zvBaseHeaderSize,
                              static_cast<int32_t>(h.bhLength) - zvBaseHeaderSize, aReplyCallback, aReplyCookie);
}

void TzvWinsockClientConnection::Read(const TzvMessageReceived& aMessageReceived, void* aUserData) {
  struct TShrink {
    TzvWinsockClientConnection* c;
    ~TShrink() { c->ShrinkBuffer(); }
  } shrink{this};
  const TzvBaseHeader h = ReceiveMessage(false);
  const int32_t len = static_cast<int32_t>(h.bhLength) - zvBaseHeaderSize;
  if (aMessageReceived)
    aMessageReceived(aUserData, this, h, len, len > 0 ? wsccMessage + zvBaseHeaderSize : nullptr);
}

void TzvWinsockClientConnection::ReadMessage(const ::TzvMessageReceived& aMessageReceived) {
  // An idle callback connection may wait for the server's next request for any time: no receive deadline here.
  for (;;) {
    if (bcForcedDisconnect.load()) throw EzvPooledTransportException(nullptr, zvrcLostCommunication);
    if (wsccHeldAny()) break; // a message's first bytes came with the last one
    pollfd p{wsccHandle.load(), POLLIN, 0};
    const int r = poll(&p, 1, 250);
    if (r > 0) break;
    if (r < 0 && errno != EINTR) throw EzvPooledTransportException(nullptr, zvrcLostCommunication);
  }
  Read(
      [&aMessageReceived](void*, TzvBaseConnection*, const TzvBaseHeader& aHeader, int32_t aBodyLen,
                          const void* aBody) { aMessageReceived(aHeader, aBodyLen, aBody); },
      nullptr);
}

void TzvWinsockClientConnection::ForceDisconnect() {
  bcForcedDisconnect.store(true);
  // Shut down rather than closed: a thread blocked in a receive on it wakes and fails; the destructor closes it.
  const int fd = wsccHandle.load();
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
}
