// TzvNamedPipeClientConnection: opens the local endpoint, writes messages as parts, reads them back whole. Every wait
// polls the socket together with the die event, which ForceDisconnect signals from any thread.
#include "zvtnNamedPipeTransport.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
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
#include "platform/zvplLocalSocket.h"

namespace {

// Class name that zvRaiseLastOSError gets for the errors raised in this unit.
constexpr const char16_t* zvtnClientClass = u"TzvNamedPipeClientConnection";

// Puts the given code in errno first, so conditions without a failed system call behind them, such
// as a time-out or a closed peer, are raised the same way as real system errors.
[[noreturn]] void zvtnClientRaise(int aError) {
  errno = aError;
  zvRaiseLastOSError(zvtnClientClass, 0);
}

// Sends the parts of a message (header and error-text block, then the caller's body) with aSendPart.
template <class TSend>
void zvtnClientParts(const std::vector<uint8_t>& aHead, const void* aBody, uint32_t aBodyLen, TSend aSendPart) {
  // Widened to 64 bits before the addition, so head plus body cannot wrap.
  const uint64_t total = uint64_t(aHead.size()) + aBodyLen;
  uint64_t offset = 0;
  // With a part size of 100, a head of 40 and a body of 150, the first part carries 40 head bytes
  // and 60 body bytes, the second the remaining 90 body bytes from body offset 60.
  do {
    const uint64_t end = std::min<uint64_t>(offset + zvNamedPipePartSize, total);
    iovec iov[2];
    int count = 0;
    // One part can cover the end of the head and the start of the body, hence up to two vectors;
    // the bytes are gathered by the send without being copied together.
    if (offset < aHead.size())
      iov[count++] = {const_cast<uint8_t*>(aHead.data()) + offset, size_t(std::min<uint64_t>(end, aHead.size()) - offset)};
    if (end > aHead.size()) {
      // Body offset of this part: 0 while the part still starts inside the head, otherwise the
      // message offset less the head size.
      const uint64_t from = std::max<uint64_t>(offset, aHead.size()) - aHead.size();
      iov[count++] = {static_cast<uint8_t*>(const_cast<void*>(aBody)) + from, size_t(end - aHead.size() - from)};
    }
    aSendPart(iov, count);
    offset = end;
  } while (offset < total);
}

} // namespace

TzvNamedPipeClientConnection::TzvNamedPipeClientConnection(TzvNamedPipeTransport* aTransport)
    : TzvBaseClientConnection(aTransport) {
  // A failure is not raised here; Initialize checks the descriptor before it connects.
  npccDieEvent = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

TzvNamedPipeClientConnection::~TzvNamedPipeClientConnection() {
  if (npccHandle >= 0) ::close(npccHandle);
  if (npccDieEvent >= 0) ::close(npccDieEvent);
}

// Tries the socket folders in order and ends either with npccHandle connected or with an
// exception.
void TzvNamedPipeClientConnection::Initialize() {
  auto* transport = static_cast<TzvNamedPipeTransport*>(bcTransport);
  if (npccDieEvent < 0) zvRaiseLastOSError(zvtnClientClass, 0);
  TzvString name, host;
  if (!zvNamedPipeLocalTarget(transport->ServerName(), zvUtf8ToString(zvplComputerName()), name, host))
    throw EzvBaseException(zvrcCannotConnect,
                           u"Local-socket pipes reach servers on this computer only (host \"" + host +
                               u"\"); clients on other computers use the TCP transport");
  // Set once before the loop, so all folders share one time-out.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(transport->Timeout());
  // Also the error that is raised when there is no folder to try.
  int lastError = ENOENT;
  for (const std::string& folder : transport->SocketFolders()) {
    const std::string path = zvNamedPipeSocketPath(folder, transport->Port(), name);
    sockaddr_un addr{};
    socklen_t len = 0;
    // Checked before the socket is opened, so raising here leaves nothing to close.
    if (int rc = zvplLocalAddress(path, addr, len); rc != 0) zvtnClientRaise(rc);
    // SOCK_SEQPACKET keeps record boundaries, so each part sent is received as one record. With
    // SOCK_NONBLOCK a full backlog gives EAGAIN at once, which the retry below relies on.
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) zvRaiseLastOSError(zvtnClientClass, 0);
    for (;;) {
      // The descriptor goes to the connection only on success; until then this loop has to close
      // it.
      if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
        npccHandle = fd;
        return;
      }
      // Saved at once, because the later close may overwrite errno.
      lastError = errno;
      if (lastError == EINTR) continue;
      // A full backlog: the server is busy; try again until the time-out.
      if (lastError == EAGAIN && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      break;
    }
    ::close(fd);
    // A missing endpoint, or a socket nobody listens on: the next folder, then fail at once.
    if (lastError != ENOENT && lastError != ECONNREFUSED) break;
  }
  // EAGAIN can get here only after the deadline has passed, so it is reported as a time-out;
  // otherwise the error of the last folder tried is raised.
  zvtnClientRaise(lastError == EAGAIN ? ETIMEDOUT : lastError);
}

// Returns when the socket reports something, errors and hang-ups included, so callers must repeat
// their send or receive to learn the outcome. A deadline of 0 means waiting without limit.
void TzvNamedPipeClientConnection::WaitFor(short aEvents, uint32_t aDeadlineMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(aDeadlineMs);
  for (;;) {
    TzvNetIdleEvent idle;
    uint32_t interval = 0, mask = 0;
    const bool idleWait = bcTransport->OverlappedClient() && TzvBasePooledTransport::GetNetIdle(idle, interval, mask);
    int timeout = -1;
    // poll takes a signed int; a longer idle interval becomes -1, no idle limit.
    if (idleWait) timeout = interval > uint32_t(INT32_MAX) ? -1 : int(interval);
    if (aDeadlineMs != 0) {
      // Worked out again on each turn, so interrupted polls and idle calls do not extend the
      // deadline.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) zvtnClientRaise(ETIMEDOUT);
      // The shorter limit wins: with 3000 ms left and an idle interval of 100, poll waits 100 ms;
      // without an idle handler it waits 3000.
      timeout = timeout < 0 ? int(std::min<int64_t>(left, INT32_MAX)) : int(std::min<int64_t>(left, timeout));
    }
    pollfd p[2] = {{npccHandle, aEvents, 0}, {npccDieEvent, POLLIN, 0}};
    const int rc = poll(p, 2, timeout);
    if (rc < 0) {
      if (errno == EINTR) continue;
      zvRaiseLastOSError(zvtnClientClass, 0);
    }
    // Looked at before the socket's own result, so a disconnect wins over data that is ready. The
    // event is not read here and stays signalled for later waits.
    if ((p[1].revents & POLLIN) != 0 || bcForcedDisconnect.load()) throw EzvBaseException(zvrcLostCommunication);
    if (rc == 0) {
      // Without an idle handler the time has run out, and the next turn raises the time-out.
      if (idleWait) idle(this, TzvplEventHandle{});
      continue;
    }
    return;
  }
}

void TzvNamedPipeClientConnection::DoWrite(TzvTransportID aTransportID, TzvSessionID aSessionID,
                                           TzvThreadPriority aThreadPriority, TzvMsgID aMsgID, uint8_t aMsgType,
                                           uint32_t aErrorCode, uint8_t aCompressType, uint32_t aUncompressedSize,
                                           const void* aBuffer, int32_t aBufferSize) {
  if (npccHandle < 0) zvtnClientRaise(ENOTCONN);
  if (aBufferSize < 0) aBufferSize = 0;
  // Built without the body, which is sent from the caller's own buffer; the length and part count
  // are therefore corrected in the encoded header below.
  std::vector<uint8_t> head = zvBuildWireMessage(zvClientMsgVersion, aTransportID, aSessionID, aThreadPriority,
                                                 aMsgID, aMsgType, aErrorCode, aCompressType, aUncompressedSize,
                                                 nullptr, 0);
  TzvBaseHeader h = zvDecodeBaseHeader(head.data(), zvBaseHeaderSize);
  h.bhLength = static_cast<uint32_t>(head.size()) + static_cast<uint32_t>(aBufferSize);
  // Depends on the full length, so bhLength has to be set first.
  h.bhParts = zvNamedPipeParts(h.bhLength);
  zvEncodeBaseHeader(h, head.data());
  zvtnClientParts(head, aBuffer, uint32_t(aBufferSize), [&](iovec* aIov, int aCount) {
    msghdr msg{};
    msg.msg_iov = aIov;
    msg.msg_iovlen = size_t(aCount);
    for (;;) {
      if (bcForcedDisconnect.load()) throw EzvBaseException(zvrcLostCommunication);
      // A record is queued whole or not at all, so there is no partial send to resume.
      // MSG_NOSIGNAL turns a closed peer into an error code instead of SIGPIPE.
      if (sendmsg(npccHandle, &msg, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) return;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) zvRaiseLastOSError(zvtnClientClass, 0);
      // Each stall gets the full time-out again; it does not limit the message as a whole.
      WaitFor(POLLOUT, bcTransport->Timeout());
    }
  });
}

// Receives one record and returns its size; aTruncated is set only when a record arrived.
uint32_t TzvNamedPipeClientConnection::ReceivePart(uint8_t* aBuffer, uint32_t aRoom, bool& aTruncated) {
  if (npccHandle < 0) zvtnClientRaise(ENOTCONN);
  for (;;) {
    if (bcForcedDisconnect.load()) throw EzvBaseException(zvrcLostCommunication);
    msghdr msg{};
    iovec iov{aBuffer, aRoom};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    const ssize_t n = recvmsg(npccHandle, &msg, MSG_DONTWAIT);
    if (n > 0) {
      // The record was larger than the room given; the kernel has discarded the rest.
      aTruncated = (msg.msg_flags & MSG_TRUNC) != 0;
      return uint32_t(n);
    }
    if (n == 0) zvtnClientRaise(ECONNRESET); // the server closed the pipe
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) zvRaiseLastOSError(zvtnClientClass, 0);
    WaitFor(POLLIN, static_cast<TzvNamedPipeTransport*>(bcTransport)->ClientReceiveDeadline);
  }
}

// Collects parts in npccIn until the assembler reports a whole message. Resetting first drops
// whatever an earlier failed read left behind.
void TzvNamedPipeClientConnection::ReadWhole() {
  npccIn.Reset();
  for (;;) {
    bool truncated = false;
    const uint32_t n = ReceivePart(npccIn.NextRoom(), npccIn.RoomSize(), truncated);
    const auto r = npccIn.AddPart(n, truncated, true, bcTransport->MaxMessageSize());
    if (r == TzvNamedPipeMessageAssembler::arDone) return;
    if (r == TzvNamedPipeMessageAssembler::arFail) {
      // Parts that do not make the announced message: the pipe cannot be read any further.
      ForceDisconnect();
      throw EzvBaseException(zvrcLostCommunication);
    }
  }
}

// Returns the full body length even when less was copied, so the caller can see the loss: a body
// of 100 with a buffer of 60 copies 60 and returns 100.
int32_t TzvNamedPipeClientConnection::Read(TzvBaseHeader& aHeader, void* aBuffer, int32_t aBufferSize) {
  // Calls Shrink on every way out, exceptions included.
  struct TShrink {
    TzvNamedPipeMessageAssembler& a;
    ~TShrink() { a.Shrink(); }
  } shrink{npccIn};
  ReadWhole();
  aHeader = npccIn.Header();
  const uint32_t body = npccIn.Used() - zvBaseHeaderSize;
  // What does not fit the caller's buffer is dropped.
  const uint32_t stored = std::min<uint32_t>(body, aBufferSize > 0 ? uint32_t(aBufferSize) : 0);
  if (stored > 0) std::memcpy(aBuffer, npccIn.Data() + zvBaseHeaderSize, stored);
  return static_cast<int32_t>(body);
}

void TzvNamedPipeClientConnection::Read(TzvReplyCallback aReplyCallback, void* aReplyCookie) {
  // Shrink runs after the callback has returned, so the data pointer holds during the call.
  struct TShrink {
    TzvNamedPipeMessageAssembler& a;
    ~TShrink() { a.Shrink(); }
  } shrink{npccIn};
  ReadWhole();
  bcTransport->btDeliverReply(npccIn.Header(), npccIn.Data() + zvBaseHeaderSize,
                              static_cast<int32_t>(npccIn.Used()) - zvBaseHeaderSize, aReplyCallback, aReplyCookie);
}

void TzvNamedPipeClientConnection::ReadMessage(const TzvMessageReceived& aMessageReceived) {
  struct TShrink {
    TzvNamedPipeMessageAssembler& a;
    ~TShrink() { a.Shrink(); }
  } shrink{npccIn};
  ReadWhole();
  const int32_t len = static_cast<int32_t>(npccIn.Used()) - zvBaseHeaderSize;
  // An empty body is passed as a null pointer with length 0. Without a receiver the message has
  // still been taken off the pipe.
  if (aMessageReceived) aMessageReceived(npccIn.Header(), len, len > 0 ? npccIn.Data() + zvBaseHeaderSize : nullptr);
}

void TzvNamedPipeClientConnection::ForceDisconnect() {
  // The flag is set before the event, so a woken thread finds it. The descriptors stay open until
  // the destructor, because another thread may still be polling them.
  bcForcedDisconnect.store(true);
  if (npccDieEvent >= 0) {
    const uint64_t one = 1;
    // The result can be ignored: a write refused because the counter is full means the event is
    // already signalled.
    [[maybe_unused]] const ssize_t n = write(npccDieEvent, &one, sizeof one);
  }
}
