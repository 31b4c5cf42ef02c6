// Discovery threads, the active broadcast of a client and the datagram helpers.
#include "zvtwWinsockDiscovery.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "zvllOSError.h"
#include "zvllStreams.h"
#include "zvllSysUtils.h"
#include "zvtwWinsockTransport.h"

namespace {

constexpr int zvtwDiscoveryPollMs = 250;

bool zvtwDiscoverySetInt(int aSocket, int aLevel, int aName, int aValue) {
  return setsockopt(aSocket, aLevel, aName, &aValue, sizeof aValue) == 0;
}

} // namespace

// ---- datagrams ------------------------------------------------------------------------------------------------------

bool zvIsDiscoveryRequest(const void* aData, size_t aLen) {
  const auto* p = static_cast<const char*>(aData);
  // The cap keeps the scan inside the received bytes when no NUL was sent. Bytes behind the first
  // NUL are ignored; a longer text that merely starts with the request fails the length test.
  const size_t text = strnlen(p, std::min(aLen, zvDiscoveryMaxDatagram));
  return text == sizeof zvDiscoveryRequest - 1 && std::memcmp(p, zvDiscoveryRequest, text) == 0;
}

// The NULs are part of the string, so size() counts them and the whole answer goes out. With the
// name Main and a 38-character id it has 23 + 4 + 1 + 38 + 1 + 5 + 1 = 73 bytes.
std::string zvBuildDiscoveryAnswer(const TzvString& aServerName, const TzvGuid& aServerID) {
  std::string answer = zvDiscoveryAnswerPrefix;
  answer += zvStringToWin1252(aServerName);
  answer.push_back('\0');
  answer += zvStringToWin1252(zvGuidToString(aServerID));
  answer.push_back('\0');
  answer += zvDiscoveryVersion;
  answer.push_back('\0');
  return answer;
}

bool zvParseDiscoveryAnswer(const void* aData, size_t aLen, in_addr_t aSource, TzvDiscoveryAnswer& aAnswer) {
  // As received: at most 420 bytes in a cleared buffer of 422, so every text below ends inside it.
  char buffer[zvDiscoveryMaxDatagram + 2] = {};
  std::memcpy(buffer, aData, std::min(aLen, zvDiscoveryMaxDatagram));
  const size_t prefix = sizeof zvDiscoveryAnswerPrefix - 1;
  if (std::strncmp(buffer, zvDiscoveryAnswerPrefix, prefix) != 0) return false;
  // The text after a text, or the last NUL of the buffer when the datagram ends before it (a name that fills the
  // whole datagram would otherwise place the version past the buffer).
  const char* last = buffer + sizeof buffer - 1;
  // Worked case: 420 bytes without a NUL end at the zero in buffer[420], so next(name) gives
  // buffer + 421, which is last: an empty id. next(id) would give buffer + 422 and is held at
  // last: an empty version too.
  auto next = [last](const char* aText) {
    const char* p = aText + std::strlen(aText) + 1;
    return p < last ? p : last;
  };
  const char* name = buffer + prefix;
  const char* id = next(name);
  const char* version = next(id);
  aAnswer.daServerName = zvWin1252ToString(name) + u"@" + zvIPv4Text(aSource);
  aAnswer.daServerID = zvWin1252ToString(id);
  aAnswer.daVersion = zvWin1252ToString(version);
  return true;
}

// ---- base thread ----------------------------------------------------------------------------------------------------

TzvWinsockBaseBroadcastThread::TzvWinsockBaseBroadcastThread(TzvWinsockTransport* aTransport,
                                                             const TzvString& aAddress, const char16_t* aClassName)
    : TzvInitThread(zvTransportThreadPrioritySystem(aTransport->BroadcastThreadPriority())),
      wsbbtTransport(aTransport), wsbbtAddress(aAddress) {
  zvtName = u"[" + aTransport->Name() + u": " + aTransport->ClassName() + u"] " + aClassName + u" (" + aAddress + u")";
  // The port is left to DoBeforeExecute: wsbbtPort is virtual, and a call from this constructor
  // would not reach the listener's override. A host name that does not resolve ends up as
  // INADDR_ANY, like "*".
  wsbbtAddr.sin_family = AF_INET;
  wsbbtAddr.sin_addr.s_addr = aAddress == u"*" ? htonl(INADDR_ANY) : zvResolveIPv4(zvStringToUtf8(aAddress));
}

TzvWinsockBaseBroadcastThread::~TzvWinsockBaseBroadcastThread() {
  // Closing again after DoAfterExecute does nothing, since the handle is then -1. The flag keeps
  // the reference count right when the thread never started or DoBeforeExecute already gave its
  // reference back.
  zvCloseSocketAndInvalidate(wsbbtHandle);
  if (wsbbtReferenced) zvWinsockRelease();
  wsbbtReferenced = false;
}

TzvThreadExceptionClass TzvWinsockBaseBroadcastThread::ThreadExceptionClass() const {
  return zvThreadExceptionClassOf<EzvInitThread>(u"EzvInitThread");
}

uint16_t TzvWinsockBaseBroadcastThread::wsbbtPort() {
  return wsbbtTransport->Port();
}

void TzvWinsockBaseBroadcastThread::DoBeforeExecute() {
  // Counted and flagged before the first step that can throw, so that the destructor returns the
  // reference if socket() fails.
  zvWinsockAddRef();
  wsbbtReferenced = true;
  wsbbtAddr.sin_port = htons(wsbbtPort());
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) zvRaiseLastOSError(u"TzvWinsockBaseBroadcastThread", 0);
  wsbbtHandle.store(fd);
  linger l{1, 0};
  // The chain stops at the first failure, whose errno is reported below. SO_REUSEADDR has to
  // precede bind: a sender and an answering server on the same machine both bind Port.
  bool ok = zvtwDiscoverySetInt(fd, SOL_SOCKET, SO_REUSEADDR, 1) &&
            bind(fd, reinterpret_cast<sockaddr*>(&wsbbtAddr), sizeof wsbbtAddr) == 0 &&
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l) == 0 &&
            zvtwDiscoverySetInt(fd, SOL_SOCKET, SO_SNDBUF, 65535) &&
            zvtwDiscoverySetInt(fd, SOL_SOCKET, SO_RCVBUF, 65535);
  // Without SO_BROADCAST the system refuses a send to a broadcast address.
  if (ok && wsbbtSender()) ok = zvtwDiscoverySetInt(fd, SOL_SOCKET, SO_BROADCAST, 1);
  if (!ok) {
    const int error = errno;
    zvCloseSocketAndInvalidate(wsbbtHandle);
    zvWinsockRelease();
    wsbbtReferenced = false;
    errno = error;
    zvRaiseLastOSError(u"TzvWinsockBaseBroadcastThread", 0);
  }
}

void TzvWinsockBaseBroadcastThread::InnerExecute() {
  char buffer[zvDiscoveryMaxDatagram + 2];
  while (!Terminated()) {
    const int fd = wsbbtHandle.load();
    if (fd < 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, zvtwDiscoveryPollMs) <= 0 || Terminated()) continue;
    // Without clearing, a short datagram would be followed by the rest of an earlier, longer one;
    // the two spare bytes also keep a NUL behind a full 420-byte datagram.
    std::memset(buffer, 0, sizeof buffer);
    sockaddr_in source{};
    socklen_t len = sizeof source;
    // MSG_DONTWAIT because poll can report a datagram that is then dropped, for instance for a bad
    // checksum; a blocking read would keep the thread from seeing Terminated.
    const ssize_t n = recvfrom(fd, buffer, zvDiscoveryMaxDatagram, MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&source), &len);
    if (n <= 0) continue;
    try {
      wsbbtHandleDatagram(buffer, size_t(n), source);
    } catch (Exception& e) {
      HandleException(e);
    } catch (const std::exception&) {
    }
  }
}

void TzvWinsockBaseBroadcastThread::DoAfterExecute() {
  zvCloseSocketAndInvalidate(wsbbtHandle);
  TzvInitThread::DoAfterExecute();
}

void TzvWinsockBaseBroadcastThread::HandleException(Exception& aException) {
  wsbbtTransport->wstLogThreadError(zvtName, aException.Message());
}

void TzvWinsockBaseBroadcastThread::Shutdown() {
  // Terminate comes first, so that a thread woken by the shutdown finds the flag set. The thread
  // closes the descriptor itself in DoAfterExecute; closing it here could let its number be reused
  // while the loop still polls it.
  Terminate();
  const int fd = wsbbtHandle.load();
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
}

// ---- server ---------------------------------------------------------------------------------------------------------

TzvWinsockServerBroadcastThread::TzvWinsockServerBroadcastThread(TzvWinsockTransport* aTransport,
                                                                 const TzvString& aAddress)
    : TzvWinsockBaseBroadcastThread(aTransport, aAddress, u"TzvWinsockServerBroadcastThread"),
      wssbtAnswer(zvBuildDiscoveryAnswer(aTransport->ServerName(), aTransport->ServerGUID())) {}

void TzvWinsockServerBroadcastThread::wsbbtHandleDatagram(const char* aData, size_t aLen, const sockaddr_in& aSource) {
  if (!zvIsDiscoveryRequest(aData, aLen)) return;
  sockaddr_in target = aSource;
  // The source port is replaced, because the client's listener, not its sending socket, waits for
  // answers: with Port 16000 they go to 16001.
  target.sin_port = htons(static_cast<uint16_t>(wsbbtTransport->Port() + 1));
  // One request can thus give the client's handler two replies. A failed first send skips the
  // second and is logged through InnerExecute.
  for (int i = 0; i < 2; ++i)
    if (sendto(wsbbtHandle.load(), wssbtAnswer.data(), wssbtAnswer.size(), MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&target), sizeof target) < 0)
      zvRaiseLastOSError(u"TzvWinsockServerBroadcastThread", 0);
}

// ---- client ---------------------------------------------------------------------------------------------------------

TzvWinsockBroadcastListenThread::TzvWinsockBroadcastListenThread(TzvWinsockTransport* aTransport,
                                                                 IzvBroadcastReplyHandler* aHandler)
    : TzvWinsockBaseBroadcastThread(aTransport, u"*", u"TzvWinsockBroadcastListenThread"), wsbltHandler(aHandler) {}

uint16_t TzvWinsockBroadcastListenThread::wsbbtPort() {
  return static_cast<uint16_t>(wsbbtTransport->Port() + 1);
}

void TzvWinsockBroadcastListenThread::wsbbtHandleDatagram(const char* aData, size_t aLen, const sockaddr_in& aSource) {
  TzvDiscoveryAnswer answer;
  if (!zvParseDiscoveryAnswer(aData, aLen, aSource.sin_addr.s_addr, answer) || !wsbltHandler) return;
  // The port in the reply is this client's own Port, since an answer carries none. The reference
  // keeps the reply alive while the handler runs, on this listening thread.
  TzvRef<TzvBroadcastReply> reply = zvNew<TzvBroadcastReply>(wsbbtTransport, answer.daServerName,
                                                              int32_t(wsbbtTransport->Port()), answer.daServerID,
                                                              answer.daVersion);
  wsbltHandler->BroadcastReply(reply.Get());
}

TzvWinsockBroadcastSenderThread::TzvWinsockBroadcastSenderThread(TzvWinsockTransport* aTransport,
                                                                 const TzvString& aAddress, uint32_t aInterval)
    : TzvWinsockBaseBroadcastThread(aTransport, aAddress, u"TzvWinsockBroadcastSenderThread"),
      wsbstInterval(aInterval) {}

void TzvWinsockBroadcastSenderThread::InnerExecute() {
  while (!Terminated()) {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(wsbbtTransport->Port());
    target.sin_addr.s_addr = wsbbtTransport->BroadcastTarget;
    try {
      if (sendto(wsbbtHandle.load(), zvDiscoveryRequest, sizeof zvDiscoveryRequest, MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&target), sizeof target) < 0)
        zvRaiseLastOSError(u"TzvWinsockBroadcastSenderThread", 0);
    } catch (Exception& e) {
      HandleException(e);
    }
    std::unique_lock<std::mutex> lock(wsbstLock);
    // Holds a suspended sender without polling; wsbstTerminate is in the condition so that
    // Shutdown can end it as well.
    wsbstWake.wait(lock, [this] { return wsbstTerminate || wsbstSuspendCount <= 0; });
    // A sender resumed from the wait above first lets a full interval pass: with 1000 ms, resumed
    // at 5000 ms, it sends at about 6000 ms. The condition lets Shutdown cut this short.
    wsbstWake.wait_for(lock, std::chrono::milliseconds(wsbstInterval), [this] { return wsbstTerminate; });
    if (wsbstTerminate) break;
  }
}

void TzvWinsockBroadcastSenderThread::Shutdown() {
  TzvWinsockBaseBroadcastThread::Shutdown();
  // The base call wakes no condition variable. Setting the flag under the lock prevents the sender
  // from testing it just before and then sleeping through the notification.
  std::lock_guard<std::mutex> guard(wsbstLock);
  wsbstTerminate = true;
  wsbstWake.notify_all();
}

void TzvWinsockBroadcastSenderThread::SuspendSending() {
  std::lock_guard<std::mutex> guard(wsbstLock);
  ++wsbstSuspendCount;
}

void TzvWinsockBroadcastSenderThread::ResumeSending() {
  std::lock_guard<std::mutex> guard(wsbstLock);
  if (--wsbstSuspendCount <= 0) wsbstWake.notify_all();
}

bool TzvWinsockBroadcastSenderThread::SendingSuspended() {
  std::lock_guard<std::mutex> guard(wsbstLock);
  return wsbstSuspendCount > 0;
}

// ---- active broadcast -----------------------------------------------------------------------------------------------

TzvWinsockActiveBroadcast::~TzvWinsockActiveBroadcast() {
  Stop();
}

// Holding wsabLock keeps Stop from taking and freeing the senders during the loop. The listener is
// left running, so answers still on their way are delivered.
void TzvWinsockActiveBroadcast::Suspend() {
  std::lock_guard<std::mutex> guard(wsabLock);
  for (auto* s : wsabBroadcastSenderThreads)
    s->SuspendSending();
}

void TzvWinsockActiveBroadcast::Resume() {
  std::lock_guard<std::mutex> guard(wsabLock);
  for (auto* s : wsabBroadcastSenderThreads)
    s->ResumeSending();
}

bool TzvWinsockActiveBroadcast::SendingSuspended() {
  std::lock_guard<std::mutex> guard(wsabLock);
  if (wsabBroadcastSenderThreads.empty()) return false;
  for (auto* s : wsabBroadcastSenderThreads)
    if (!s->SendingSuspended()) return false;
  return true;
}

size_t TzvWinsockActiveBroadcast::SenderCount() {
  std::lock_guard<std::mutex> guard(wsabLock);
  return wsabBroadcastSenderThreads.size();
}

void TzvWinsockActiveBroadcast::Stop() {
  std::vector<TzvWinsockBroadcastSenderThread*> senders;
  TzvWinsockBroadcastListenThread* listener;
  {
    // The pointers are taken out under the lock but waited for outside it, so that a reply handler
    // calling Suspend or Resume on the listening thread cannot block against Stop. A second Stop
    // finds nothing to do.
    std::lock_guard<std::mutex> guard(wsabLock);
    senders.swap(wsabBroadcastSenderThreads);
    listener = wsabBroadcastListenThread;
    wsabBroadcastListenThread = nullptr;
  }
  if (listener != nullptr) {
    listener->Shutdown();
    listener->Free();
  }
  // All are told to end before the first is waited for, so the waits overlap instead of adding up.
  for (auto* s : senders)
    s->Shutdown();
  for (auto* s : senders)
    s->Free();
}

TzvRef<IzvActiveBroadcast> zvBeginWinsockBroadcast(TzvWinsockTransport* aTransport,
                                                   IzvBroadcastReplyHandler* aHandler, uint32_t aInterval) {
  TzvStringList addresses;
  aTransport->GetBoundAddresses(addresses);
  TzvRef<TzvWinsockActiveBroadcast> active = zvNew<TzvWinsockActiveBroadcast>();
  TzvRef<IzvActiveBroadcast> result(active); // releasing it on a failure below stops what was started
  // The listener is created ahead of the senders, whose first request leaves without waiting an
  // interval. With no bound address it is the only thread.
  active->wsabBroadcastListenThread = zvCreateThread<TzvWinsockBroadcastListenThread>(aTransport, aHandler);
  for (int32_t i = 0; i < addresses.Count(); ++i) {
    auto* sender = zvCreateThread<TzvWinsockBroadcastSenderThread>(aTransport, addresses.Get(i), aInterval);
    std::lock_guard<std::mutex> guard(active->wsabLock);
    active->wsabBroadcastSenderThreads.push_back(sender);
  }
  return result;
}
