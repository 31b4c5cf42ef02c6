// TzvSharedMemoryClientConnection: connects to the server's rendezvous socket, exchanges the channels, writes
// messages fill by fill and reads them back whole.
#include "zvtmSharedMemoryTransport.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <thread>

#include "zvllConst.h"
#include "zvllOSError.h"
#include "zvllSysUtils.h"
#include "platform/zvplLocalSocket.h"

namespace {

constexpr const char16_t* zvtmcClientClass = u"TzvSharedMemoryClientConnection";

// Callers of the connection get the transport's own exception with a result code, in place of the
// channel's exception type.
[[noreturn]] void zvtmcLost() {
  throw EzvBaseException(zvrcLostCommunication, TzvString(u"SharedMemory has been disconnected"));
}

} // namespace

TzvSharedMemoryClientConnection::TzvSharedMemoryClientConnection(TzvSharedMemoryTransport* aTransport)
    : TzvBaseClientConnection(aTransport) {}

// Disconnects before freeing the channels. After bcFinalize the pointers are null and the socket
// is -1, so nothing is released twice.
TzvSharedMemoryClientConnection::~TzvSharedMemoryClientConnection() {
  ForceDisconnect();
  if (smccServer != nullptr) smccServer->Free();
  if (smccClient != nullptr) smccClient->Free();
  if (smccSocket >= 0) ::close(smccSocket);
}

// Connects, offers a channel the server writes into, and receives the one this side writes to.
// What was made before a throw stays in the members, where bcFinalize or the destructor releases
// it.
void TzvSharedMemoryClientConnection::Initialize() {
  auto* transport = static_cast<TzvSharedMemoryTransport*>(bcTransport);
  smccUseNetIdle = transport->OverlappedClient();
  const std::string path = zvSharedMemoryRendezvousPath(transport->ScopeFolder(), transport->Port(),
                                                        transport->ServerName());
  sockaddr_un addr{};
  socklen_t len = 0;
  if (zvplLocalAddress(path, addr, len) != 0) throw EzvBaseException(zvrcCannotConnect);
  // One deadline covers both the connect retries and the handshake: with a timeout of 1000 ms and
  // 300 spent connecting, 700 remain for the answer.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(transport->AnnounceTimeout);
  // SOCK_SEQPACKET keeps record boundaries, so the handle record arrives as one unit. Being
  // non-blocking, connect reports a full backlog as EAGAIN instead of waiting past the deadline.
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) zvRaiseLastOSError(zvtmcClientClass, 0);
  // Stored at once, so that the socket is closed even if a later step throws.
  smccSocket = fd;
  for (;;) {
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) break;
    const int error = errno;
    if (error == EINTR) continue;
    // A full backlog: the server has not taken earlier announcements yet.
    if (error == EAGAIN) {
      if (std::chrono::steady_clock::now() >= deadline) throw EzvBaseException(zvrcLostCommunication);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    // No server runs under this name, port and scope.
    throw EzvBaseException(zvrcCannotConnect);
  }
  // The names follow the channel's ends, not the program's: smccServer is the end this side reads
  // from, smccClient the one it writes to.
  smccServer = new TzvSharedMemoryServer();
  // With the link, the end of the server process wakes a waiting read even if no disconnect was
  // signalled.
  smccServer->LinkWith(fd);
  if (zvSharedMemorySendHandles(fd, zvSharedMemoryAnnounceKind, smccServer->Handles()) != 0)
    throw EzvBaseException(zvrcLostCommunication);
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  TzvSharedMemoryHandles handles;
  // A deadline already passed is given as 0, not as a negative timeout. The kind differs from the
  // announcement, so the two records cannot be mistaken for each other.
  if (zvSharedMemoryReceiveHandles(fd, zvSharedMemoryHandshakeKind, int(std::max<int64_t>(left, 0)), handles) != 0)
    throw EzvBaseException(zvrcLostCommunication);
  smccClient = new TzvSharedMemoryClient(handles, true);
  smccClient->LinkWith(fd);
}

void TzvSharedMemoryClientConnection::DoWrite(TzvTransportID aTransportID, TzvSessionID aSessionID,
                                              TzvThreadPriority aThreadPriority, TzvMsgID aMsgID, uint8_t aMsgType,
                                              uint32_t aErrorCode, uint8_t aCompressType, uint32_t aUncompressedSize,
                                              const void* aBuffer, int32_t aBufferSize) {
  if (smccClient == nullptr || bcForcedDisconnect.load()) zvtmcLost();
  // A negative size counts as an empty body; cast to unsigned it would become a huge length.
  if (aBufferSize < 0) aBufferSize = 0;
  // Built without the body, which zvSharedMemoryWriteMessage copies straight from the caller's
  // buffer into the fills and counts into the length.
  std::vector<uint8_t> head = zvBuildWireMessage(zvClientMsgVersion, aTransportID, aSessionID, aThreadPriority,
                                                 aMsgID, aMsgType, aErrorCode, aCompressType, aUncompressedSize,
                                                 nullptr, 0);
  try {
    // Held for the whole message, so that fills of two threads do not mix on the channel.
    std::lock_guard<std::mutex> writer(smccWriteLock);
    zvSharedMemoryWriteMessage(*smccClient, head, aBuffer, uint32_t(aBufferSize));
  } catch (const EzvSharedMemoryDisconnected&) {
    zvtmcLost();
  }
}

// Leaves the message in smccIn, which all read methods share, so reads on one connection must come
// one at a time.
void TzvSharedMemoryClientConnection::ReadWhole(bool aUseNetIdle) {
  if (smccServer == nullptr || bcForcedDisconnect.load()) zvtmcLost();
  // Zero means no limit. The deadline covers only the wait for the first fill; later ones fall
  // under the channel's hand-over timeout.
  const uint32_t deadline = static_cast<TzvSharedMemoryTransport*>(bcTransport)->ClientReceiveDeadline;
  bool got = false;
  try {
    got = zvSharedMemoryReadMessage(*smccServer, smccIn, aUseNetIdle,
                                    deadline == 0 ? -1 : int(std::min<uint32_t>(deadline, INT_MAX)), true,
                                    bcTransport->MaxMessageSize());
  } catch (const EzvSharedMemoryDisconnected&) {
    zvtmcLost();
  }
  // A timeout is raised as an OS error, apart from lost communication, because the channel is
  // still connected.
  if (!got) {
    errno = ETIMEDOUT;
    zvRaiseLastOSError(zvtmcClientClass, 0);
  }
}

// Returns the full body size even when less was stored: a 500-byte body and a 200-byte buffer
// store 200 and return 500, which tells the caller that data was cut.
int32_t TzvSharedMemoryClientConnection::Read(TzvBaseHeader& aHeader, void* aBuffer, int32_t aBufferSize) {
  struct TShrink {
    TzvSharedMemoryAssembler& a;
    // Runs on every way out, exceptions included, so the memory of one large message is not kept
    // for the life of the connection.
    ~TShrink() { a.Shrink(); }
  } shrink{smccIn};
  ReadWhole(smccUseNetIdle);
  aHeader = smccIn.Header();
  // Cannot wrap, because the assembler refuses messages shorter than the base header.
  const uint32_t body = smccIn.Length() - zvBaseHeaderSize;
  // What does not fit the caller's buffer is dropped.
  const uint32_t stored = std::min<uint32_t>(body, aBufferSize > 0 ? uint32_t(aBufferSize) : 0);
  if (stored > 0) std::memcpy(aBuffer, smccIn.Data() + zvBaseHeaderSize, stored);
  return static_cast<int32_t>(body);
}

void TzvSharedMemoryClientConnection::Read(TzvReplyCallback aReplyCallback, void* aReplyCookie) {
  struct TShrink {
    TzvSharedMemoryAssembler& a;
    ~TShrink() { a.Shrink(); }
  } shrink{smccIn};
  ReadWhole(smccUseNetIdle);
  // The data pointer is good only during this call, as the buffer may be replaced when the method
  // returns.
  bcTransport->btDeliverReply(smccIn.Header(), smccIn.Data() + zvBaseHeaderSize,
                              static_cast<int32_t>(smccIn.Length()) - zvBaseHeaderSize, aReplyCallback, aReplyCookie);
}

void TzvSharedMemoryClientConnection::ReadMessage(const TzvMessageReceived& aMessageReceived) {
  struct TShrink {
    TzvSharedMemoryAssembler& a;
    ~TShrink() { a.Shrink(); }
  } shrink{smccIn};
  // A callback thread reads without the network-idle handler.
  ReadWhole(false);
  const int32_t len = static_cast<int32_t>(smccIn.Length()) - zvBaseHeaderSize;
  // An empty body is passed as a null pointer with length 0. Without a callback the message is
  // still taken off the channel and dropped.
  if (aMessageReceived) aMessageReceived(smccIn.Header(), len, len > 0 ? smccIn.Data() + zvBaseHeaderSize : nullptr);
}

// Resets each member after releasing it, because the destructor runs the same steps later. The
// base class comes last, when the channels are gone.
void TzvSharedMemoryClientConnection::bcFinalize() {
  ForceDisconnect();
  if (smccServer != nullptr) smccServer->Free();
  if (smccClient != nullptr) smccClient->Free();
  smccServer = nullptr;
  smccClient = nullptr;
  if (smccSocket >= 0) ::close(smccSocket);
  smccSocket = -1;
  TzvBaseClientConnection::bcFinalize();
}

// The flag is set first, so that new reads and writes are refused; then the disconnects wake
// threads already waiting. Nothing is freed here, so those threads can still leave their waits
// through valid objects.
void TzvSharedMemoryClientConnection::ForceDisconnect() {
  bcForcedDisconnect.store(true);
  if (smccServer != nullptr) smccServer->Disconnect();
  if (smccClient != nullptr) smccClient->Disconnect();
}
