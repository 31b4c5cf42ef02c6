// Discovery of local-socket servers: request and answer texts, the server's listener, the client's sender and
// listen threads.
#include "zvtnNamedPipeDiscovery.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "zvllOSError.h"
#include "zvllSysUtils.h"
#include "zvtnNamedPipeTransport.h"
#include "platform/zvplLocalSocket.h"

namespace {

// Lets clients find local-socket servers through datagrams between socket files in a shared
// folder. A client sends a request text that names its own reply endpoint; the server's listener
// checks that text, maps it to a path in its own folder and sends a prepared answer there. On the
// client, one thread repeats the request at an interval while another receives answers and hands
// them to the reply handler. The active broadcast owns both client threads and ends them in Stop.
// The server must have made the Client folder before a broadcast begins, otherwise the broadcast
// has no threads.
constexpr int zvtnDiscoverySliceMs = 200;
// Shared by all broadcasts of the process, so that two running at once get different reply
// endpoints.
std::atomic<uint64_t> gZvtnBroadcastNumber{0};

// Compares byte by byte without regard to case. The cast to unsigned char is needed because
// tolower is undefined for negative char values.
bool zvtnSameText(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Twenty characters are enough for the largest uint64_t, 18446744073709551615. An empty text
// fails, so neither half of "<pid>_<n>" may be missing.
bool zvtnDigits(const std::string& a) {
  if (a.empty() || a.size() > 20) return false;
  for (char c : a)
    if (c < '0' || c > '9') return false;
  return true;
}

// Polls aFd for input for at most aMs; true when readable.
bool zvtnReadable(int aFd, int aMs) {
  // A time-out, an interrupted poll and an error event without input all give false; the callers'
  // loops then check for termination and poll again.
  pollfd p{aFd, POLLIN, 0};
  return poll(&p, 1, aMs) > 0 && (p.revents & POLLIN) != 0;
}

} // namespace

std::function<void(uint32_t)> TzvNamedPipeBroadcastSenderThread::WaitObserver;

std::string zvNamedPipeMailslotFolder(const std::string& aFolder, uint16_t aPort) {
  return aFolder + "/mailslot/Zorvane/1.0/" + std::to_string(aPort);
}

// Computer "box", port 16000, process 41 and number 7 give
// \\box\mailslot\Zorvane\1.0\16000\Client\41_7. zvNamedPipeRequestTarget parses this form, so the
// two must change together.
std::string zvNamedPipeDiscoveryRequest(const std::string& aComputerName, uint16_t aPort, uint64_t aPid,
                                        uint64_t aNumber) {
  return "\\\\" + aComputerName + "\\mailslot\\Zorvane\\1.0\\" + std::to_string(aPort) + "\\Client\\" +
         std::to_string(aPid) + "_" + std::to_string(aNumber);
}

bool zvNamedPipeRequestTarget(const char* aData, size_t aLen, const std::string& aComputerName, uint16_t aPort,
                              const std::string& aMailslotFolder, std::string& aPath) {
  // The text ends at the first NUL or at the limit, whichever comes first, so a request without a
  // NUL is still read within bounds.
  const size_t limit = std::min(aLen, zvNamedPipeMaxDatagram);
  size_t end = 0;
  while (end < limit && aData[end] != 0)
    ++end;
  const std::string text(aData, end);
  if (text.size() < 2 || text[0] != '\\' || text[1] != '\\') return false;
  // The search starts behind the two leading backslashes; the host is what lies between them and
  // the next one.
  const size_t hostEnd = text.find('\\', 2);
  if (hostEnd == std::string::npos) return false;
  const std::string host = text.substr(2, hostEnd - 2);
  // Without a known computer name of its own the server accepts just "." as host, which is also
  // what a client without a name sends.
  if (host != "." && (aComputerName.empty() || !zvtnSameText(host, aComputerName))) return false;
  const std::string middle = "\\mailslot\\Zorvane\\1.0\\" + std::to_string(aPort) + "\\Client\\";
  // A match proves that the text reaches at least to the end of middle, so the substr on the next
  // line starts within range.
  if (text.compare(hostEnd, middle.size(), middle) != 0) return false;
  const std::string name = text.substr(hostEnd + middle.size());
  const size_t sep = name.find('_');
  // With digits on both sides of the first underscore the name can hold no slash, dot or second
  // underscore, so the path built from it stays directly in the Client folder. For example "41_7"
  // passes, while "41_7_1" and "41_../x" fail.
  if (sep == std::string::npos || !zvtnDigits(name.substr(0, sep)) || !zvtnDigits(name.substr(sep + 1))) return false;
  aPath = aMailslotFolder + "/Client/" + name;
  return true;
}

std::string zvNamedPipeDiscoveryAnswer(const TzvString& aServerName, const std::string& aComputerName,
                                       const TzvGuid& aServerID) {
  // push_back adds the NULs because appending a C string literal would stop before them. The final
  // one ends the third text.
  std::string answer = zvStringToUtf8(aServerName);
  if (!aComputerName.empty()) answer += "@" + aComputerName;
  answer.push_back('\0');
  answer += zvStringToUtf8(zvGuidToString(aServerID));
  answer.push_back('\0');
  answer += "47500";
  answer.push_back('\0');
  return answer;
}

void zvParseNamedPipeAnswer(const char* aData, size_t aLen, TzvString& aName, TzvString& aID, TzvString& aVersion) {
  const size_t limit = std::min(aLen, zvNamedPipeMaxDatagram);
  // The order of these pointers is the order of the texts in the answer.
  TzvString* pieces[3] = {&aName, &aID, &aVersion};
  size_t pos = 0;
  for (TzvString* piece : pieces) {
    size_t end = pos;
    while (end < limit && aData[end] != 0)
      ++end;
    *piece = pos < limit ? zvUtf8ToString(std::string(aData + pos, end - pos)) : TzvString();
    pos = end + 1;
  }
}

// ---- server listener ------------------------------------------------------------------------------------------------

TzvNamedPipeBroadcastListener::TzvNamedPipeBroadcastListener(TzvNamedPipeTransport* aTransport)
    : TzvInitThread(zvTransportThreadPrioritySystem(aTransport->BroadcastListenerPriority())),
      npblTransport(aTransport) {
  zvtName = u"[" + aTransport->Name() + u": " + aTransport->ClassName() + u"] TzvNamedPipeBroadcastListener";
}

TzvNamedPipeBroadcastListener::~TzvNamedPipeBroadcastListener() {
  // The exchange leaves -1 behind, so the descriptor is closed once.
  const int fd = npblHandle.exchange(-1);
  if (fd >= 0) ::close(fd);
  zvplUnlockSocket(npblPath, npblLock);
}

TzvThreadExceptionClass TzvNamedPipeBroadcastListener::ThreadExceptionClass() const {
  return zvThreadExceptionClassOf<EzvInitThread>(u"EzvInitThread");
}

// Prepares everything InnerExecute uses: the folders, then the lock, then the socket, then the
// answer. A failed step raises, and the destructor releases what has been stored by then.
void TzvNamedPipeBroadcastListener::DoBeforeExecute() {
  npblFolder = zvNamedPipeMailslotFolder(npblTransport->SocketFolders().front(), npblTransport->Port());
  npblPath = npblFolder + "/Server";
  // The parent comes first in the list because Client lies inside it.
  for (const std::string& level : {npblFolder, npblFolder + "/Client"})
    if (int rc = zvplPrepareSocketFolder(level, npblTransport->SocketGroup()); rc != 0) {
      // The helper returns its error code, so it is copied to errno before the raise.
      errno = rc;
      zvRaiseLastOSError(u"TzvNamedPipeBroadcastListener", 0);
    }
  // The lock is taken before the bind, so that a second listener for this port stops here and does
  // not touch the endpoint in use.
  const int lock = zvplLockSocket(npblPath);
  if (lock < 0) {
    // The endpoint belongs to the holder of the lock. Clearing the path keeps the destructor from
    // passing it on to zvplUnlockSocket.
    npblPath.clear();
    zvRaiseLastOSError(u"TzvNamedPipeBroadcastListener", 0);
  }
  npblLock = lock;
  const int fd = zvplBindLocalSocket(npblPath, SOCK_DGRAM);
  if (fd < 0) zvRaiseLastOSError(u"TzvNamedPipeBroadcastListener", 0);
  npblHandle.store(fd);
  npblComputer = zvplComputerName();
  // Built once per start: a server name changed later does not show in the answers of a running
  // listener.
  npblAnswer = zvNamedPipeDiscoveryAnswer(npblTransport->ServerName(), npblComputer, npblTransport->ServerGUID());
}

void TzvNamedPipeBroadcastListener::InnerExecute() {
  while (!Terminated()) {
    const int fd = npblHandle.load();
    if (fd < 0) break;
    // Waiting in slices of 200 ms bounds how long a termination request goes unnoticed, as nothing
    // wakes the poll.
    if (!zvtnReadable(fd, zvtnDiscoverySliceMs) || Terminated()) continue;
    char buffer[zvNamedPipeDatagramBuffer];
    std::memset(buffer, 0, sizeof buffer);
    msghdr msg{};
    // The receive is limited to 420 bytes of the zeroed 422-byte buffer. A longer datagram sets
    // MSG_TRUNC, which is tested below.
    iovec iov{buffer, zvNamedPipeMaxDatagram};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    const ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT);
    if (n < 0) {
      // Input seen by poll can be gone by the time of the read, so EAGAIN is no failure. Other
      // errors end the listener's loop.
      if (errno == EAGAIN || errno == EINTR) continue;
      break;
    }
    // A datagram longer than a slot message holds is dropped.
    if ((msg.msg_flags & MSG_TRUNC) != 0) continue;
    std::string target;
    // The reply address comes from the request text, not from the sender's socket, which the
    // client never binds to a path.
    if (!zvNamedPipeRequestTarget(buffer, size_t(n), npblComputer, npblTransport->Port(), npblFolder, target))
      continue;
    sockaddr_un addr{};
    socklen_t len = 0;
    if (zvplLocalAddress(target, addr, len) != 0) continue;
    // A vanished endpoint fails the send: dropped silently.
    if (sendto(fd, npblAnswer.data(), npblAnswer.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
               reinterpret_cast<sockaddr*>(&addr), len) == ssize_t(npblAnswer.size()))
      npblAnswered.fetch_add(1);
  }
}

// Sets the flag and does not wait: InnerExecute sees it when its current poll slice ends.
void TzvNamedPipeBroadcastListener::Shutdown() {
  Terminate();
}

// ---- client sender --------------------------------------------------------------------------------------------------

TzvNamedPipeBroadcastSenderThread::TzvNamedPipeBroadcastSenderThread(TzvNamedPipeTransport* aTransport,
                                                                     const std::string& aRequest,
                                                                     const std::string& aTarget, uint32_t aInterval)
    : npbstInterval(aInterval), npbstLocalMailSlot(aRequest), npbstRemoteMailSlot(aTarget) {
  zvtName = u"[" + aTransport->Name() + u": " + aTransport->ClassName() + u"] TzvNamedPipeBroadcastSenderThread";
}

TzvNamedPipeBroadcastSenderThread::~TzvNamedPipeBroadcastSenderThread() {
  if (npbstMailSlotHandle >= 0) ::close(npbstMailSlotHandle);
}

TzvThreadExceptionClass TzvNamedPipeBroadcastSenderThread::ThreadExceptionClass() const {
  return zvThreadExceptionClassOf<EzvInitThread>(u"EzvInitThread");
}

void TzvNamedPipeBroadcastSenderThread::DoBeforeExecute() {
  // The socket stays unbound. Answers go to the listen thread's endpoint, which is named in the
  // request text.
  npbstMailSlotHandle = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (npbstMailSlotHandle < 0) zvRaiseLastOSError(u"TzvNamedPipeBroadcastSenderThread", 0);
}

void TzvNamedPipeBroadcastSenderThread::InnerExecute() {
  sockaddr_un addr{};
  socklen_t len = 0;
  // The address is worked out once. If the path cannot be turned into one, the loop sends nothing
  // but still reacts to suspend and shutdown.
  const bool addressed = zvplLocalAddress(npbstRemoteMailSlot, addr, len) == 0;
  while (!Terminated()) {
    // No server listening yet: nothing arrives, the next interval tries again.
    if (addressed)
      sendto(npbstMailSlotHandle, npbstLocalMailSlot.c_str(), npbstLocalMailSlot.size() + 1,
             MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), len);
    std::unique_lock<std::mutex> lock(npbstLock);
    // A suspended sender blocks here without a time limit until the count is back at zero or
    // Shutdown sets the flag.
    npbstWake.wait(lock, [this] { return npbstTerminate || npbstSuspendCount.load() <= 0; });
    if (npbstTerminate) break;
    // Runs with npbstLock held, so an observer must not call SuspendSending, ResumeSending or
    // Shutdown on this thread: they take the same mutex.
    if (WaitObserver) WaitObserver(npbstInterval);
    // The predicate looks at termination alone, so the notifications of a suspend or resume do not
    // cut the interval short.
    npbstWake.wait_for(lock, std::chrono::milliseconds(npbstInterval), [this] { return npbstTerminate; });
    if (npbstTerminate) break;
  }
}

// Suspensions are counted: after two calls it takes two calls of ResumeSending before sending goes
// on. The count changes under the lock so that the waiting thread cannot miss the change between
// its check and its sleep.
void TzvNamedPipeBroadcastSenderThread::SuspendSending() {
  std::lock_guard<std::mutex> guard(npbstLock);
  npbstSuspendCount.fetch_add(1);
  npbstWake.notify_all();
}

void TzvNamedPipeBroadcastSenderThread::ResumeSending() {
  std::lock_guard<std::mutex> guard(npbstLock);
  npbstSuspendCount.fetch_sub(1);
  npbstWake.notify_all();
}

// Reads the atomic count without the lock, so it does not wait for the sender thread.
bool TzvNamedPipeBroadcastSenderThread::SendingSuspended() {
  return npbstSuspendCount.load() > 0;
}

void TzvNamedPipeBroadcastSenderThread::Shutdown() {
  Terminate();
  std::lock_guard<std::mutex> guard(npbstLock);
  // Set under the lock, because the thread tests it there before it sleeps. Terminate alone would
  // not end a wait on the condition variable.
  npbstTerminate = true;
  npbstWake.notify_all();
}

// ---- client listen thread -------------------------------------------------------------------------------------------

TzvNamedPipeBroadcastListenThread::TzvNamedPipeBroadcastListenThread(TzvNamedPipeTransport* aTransport,
                                                                     IzvBroadcastReplyHandler* aHandler,
                                                                     const std::string& aPath)
    : npbltTransport(aTransport), npbltHandler(aHandler), npbltLocalMailSlot(aPath) {
  zvtName = u"[" + aTransport->Name() + u": " + aTransport->ClassName() + u"] TzvNamedPipeBroadcastListenThread";
}

TzvNamedPipeBroadcastListenThread::~TzvNamedPipeBroadcastListenThread() {
  if (npbltMailSlotHandle >= 0) {
    ::close(npbltMailSlotHandle);
    // Unlinked only after a successful bind, so a thread that failed to start does not remove an
    // endpoint it did not make.
    unlink(npbltLocalMailSlot.c_str());
  }
}

TzvThreadExceptionClass TzvNamedPipeBroadcastListenThread::ThreadExceptionClass() const {
  return zvThreadExceptionClassOf<EzvInitThread>(u"EzvInitThread");
}

void TzvNamedPipeBroadcastListenThread::DoBeforeExecute() {
  // The folder belongs to the listening server (a client never makes it: a folder of the client's would be refused
  // by a server of another user).
  const std::string folder = npbltLocalMailSlot.substr(0, npbltLocalMailSlot.rfind('/'));
  struct stat st{};
  if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    // Also replaces the case where the path exists but is no folder, for which stat leaves no
    // error code.
    errno = ENOENT;
    zvRaiseLastOSError(u"TzvNamedPipeBroadcastListenThread", 0);
  }
  npbltMailSlotHandle = zvplBindLocalSocket(npbltLocalMailSlot, SOCK_DGRAM);
  if (npbltMailSlotHandle < 0) zvRaiseLastOSError(u"TzvNamedPipeBroadcastListenThread", 0);
}

void TzvNamedPipeBroadcastListenThread::InnerExecute() {
  while (!Terminated()) {
    if (!zvtnReadable(npbltMailSlotHandle, zvtnDiscoverySliceMs) || Terminated()) continue;
    char buffer[zvNamedPipeDatagramBuffer];
    std::memset(buffer, 0, sizeof buffer);
    const ssize_t n = recv(npbltMailSlotHandle, buffer, zvNamedPipeMaxDatagram, MSG_DONTWAIT);
    // Covers errors and empty datagrams alike; the loop simply polls again.
    if (n <= 0) continue;
    TzvString name, id, version;
    zvParseNamedPipeAnswer(buffer, size_t(n), name, id, version);
    try {
      TzvRef<IzvBroadcastReply> reply(
          zvNew<TzvBroadcastReply>(npbltTransport, name, int32_t(npbltTransport->Port()), id, version));
      // An exception thrown by the handler is swallowed as well, so one bad reply does not end the
      // thread.
      npbltHandler->BroadcastReply(reply.Get());
    } catch (...) {
      // An answer that cannot be read is skipped.
    }
  }
}

// ---- the active broadcast -------------------------------------------------------------------------------------------

TzvNamedPipeActiveBroadcast::~TzvNamedPipeActiveBroadcast() {
  Stop();
}

// The lock keeps Stop from taking the sender away during the call. After Stop, or when no threads
// were started, the call does nothing.
void TzvNamedPipeActiveBroadcast::Suspend() {
  std::lock_guard<std::mutex> guard(npabLock);
  if (npabBroadcastSenderThread != nullptr) npabBroadcastSenderThread->SuspendSending();
}

void TzvNamedPipeActiveBroadcast::Resume() {
  std::lock_guard<std::mutex> guard(npabLock);
  if (npabBroadcastSenderThread != nullptr) npabBroadcastSenderThread->ResumeSending();
}

bool TzvNamedPipeActiveBroadcast::SendingSuspended() {
  std::lock_guard<std::mutex> guard(npabLock);
  return npabBroadcastSenderThread != nullptr && npabBroadcastSenderThread->SendingSuspended();
}

// Takes both pointers out under the lock and ends the threads after releasing it. A reply handler
// that calls Suspend or SendingSuspended meanwhile therefore finds null instead of blocking, and a
// second Stop finds nothing to do.
void TzvNamedPipeActiveBroadcast::Stop() {
  TzvNamedPipeBroadcastSenderThread* sender;
  TzvNamedPipeBroadcastListenThread* listener;
  {
    std::lock_guard<std::mutex> guard(npabLock);
    sender = npabBroadcastSenderThread;
    listener = npabBroadcastListenThread;
    npabBroadcastSenderThread = nullptr;
    npabBroadcastListenThread = nullptr;
  }
  if (listener != nullptr) {
    listener->Terminate();
    try {
      listener->Free();
    } catch (...) {
    }
  }
  if (sender != nullptr) {
    // The sender sleeps on a condition variable and needs Shutdown to wake it; for the polling
    // listener Terminate is enough.
    sender->Shutdown();
    try {
      sender->Free();
    } catch (...) {
    }
  }
}

TzvRef<IzvActiveBroadcast> zvBeginNamedPipeBroadcast(TzvNamedPipeTransport* aTransport,
                                                     IzvBroadcastReplyHandler* aHandler, uint32_t aInterval) {
  TzvRef<TzvNamedPipeActiveBroadcast> active = zvNew<TzvNamedPipeActiveBroadcast>();
  TzvRef<IzvActiveBroadcast> result(active); // releasing it on a failure below stops what was started
  // The caller still gets an object, one without threads, on which Suspend, Resume and Stop have
  // no effect.
  if (aHandler == nullptr) return result;
  // fetch_add returns the old value, so the first broadcast has number 1 and process 4711 uses the
  // endpoint "Client/4711_1".
  const uint64_t number = gZvtnBroadcastNumber.fetch_add(1) + 1;
  const std::string folder = zvNamedPipeMailslotFolder(aTransport->SocketFolders().front(), aTransport->Port());
  const std::string path = folder + "/Client/" + std::to_string(getpid()) + "_" + std::to_string(number);
  // No listening server has made its discovery folder: nobody can answer, nothing is started.
  struct stat st{};
  if (stat((folder + "/Client").c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return result;
  const std::string computer = zvplComputerName();
  const std::string request =
      zvNamedPipeDiscoveryRequest(computer.empty() ? std::string(".") : computer, aTransport->Port(), getpid(), number);
  // The listener is created before the sender, as the requests name its endpoint. It is stored at
  // once, so that a failure to create the sender still finds it in Stop.
  auto* listener = zvCreateThread<TzvNamedPipeBroadcastListenThread>(aTransport, aHandler, path);
  {
    std::lock_guard<std::mutex> guard(active->npabLock);
    active->npabBroadcastListenThread = listener;
    active->npabPath = path;
  }
  auto* sender = zvCreateThread<TzvNamedPipeBroadcastSenderThread>(aTransport, request, folder + "/Server", aInterval);
  std::lock_guard<std::mutex> guard(active->npabLock);
  active->npabBroadcastSenderThread = sender;
  return result;
}
