// TzvSharedMemoryTransport: the server connections, the listen thread, discovery through the directory, start and
// stop. The channels are in zvtmSharedMemoryTransportChannel.cpp, the client connection in
// zvtmSharedMemoryTransportClient.cpp, the directory in zvtmSharedMemoryTransportDictionary.cpp.
#include "zvtmSharedMemoryTransport.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <optional>

#include "zvllConst.h"
#include "zvllExceptionLog.h"
#include "zvllOSError.h"
#include "zvllSysUtils.h"
#include "platform/zvplCompletionQueue.h"
#include "platform/zvplLocalSocket.h"
#include "platform/zvplSharedMemory.h"
#include "zvtlLocalSocketListener.h"

namespace {

TzvObject* zvtmCreateSharedMemoryTransport(TzvObject* aOwner) {
  // An owner that is null or not a TzvComponent turns into a null owner here.
  return new TzvSharedMemoryTransport(dynamic_cast<TzvComponent*>(aOwner));
}

[[noreturn]] void zvtmTransportRaise(int aError) {
  // The callers hold the error as a returned number, while the raising function works from errno,
  // so the number is put there first.
  errno = aError;
  zvRaiseLastOSError(u"TzvSharedMemoryTransport", 0);
}

TzvString zvtmScopeName(TzvSharedMemTransportScope aScope) {
  // These names are both what the TransportScope property shows and what its setter compares with,
  // so changing one changes which property values are accepted. A value outside the enumeration
  // reads as "smtsGlobal".
  switch (aScope) {
  case TzvSharedMemTransportScope::smtsGlobal:
    return u"smtsGlobal";
  case TzvSharedMemTransportScope::smtsLocal:
    return u"smtsLocal";
  case TzvSharedMemTransportScope::smtsAuto:
    return u"smtsAuto";
  }
  return u"smtsGlobal";
}

} // namespace

ZV_DEFINE_CLASSINFO(TzvSharedMemoryTransport, TzvComponentClassInfo,
                    (u"TzvSharedMemoryTransport", &TzvBasePooledTransport::zvClassInfo,
                     &zvtmCreateSharedMemoryTransport, nullptr));

// ---- server connection ----------------------------------------------------------------------------------------------

TzvSharedMemoryServerConnection::TzvSharedMemoryServerConnection(TzvSharedMemoryTransport* aTransport, int aSocket,
                                                                 TzvSharedMemoryClient* aClient,
                                                                 TzvSharedMemoryServer* aServer)
    : TzvBaseServerConnection(aTransport), smscServer(aServer), smscClient(aClient), smscSocket(aSocket) {}

// Releases the same things as bcFinalize, which leaves null pointers and a socket of -1 behind;
// after a finalize the checks here therefore find nothing to free or close twice.
TzvSharedMemoryServerConnection::~TzvSharedMemoryServerConnection() {
  bcForcedDisconnect.store(true);
  smscOpen.store(false);
  if (smscServer != nullptr) smscServer->Free();
  if (smscClient != nullptr) smscClient->Free();
  if (smscSocket >= 0) ::close(smscSocket);
}

void TzvSharedMemoryServerConnection::bcFinalize() {
  TzvBaseServerConnection::bcFinalize(); // detaches first: the wait set leaves the completion queue
  smscOpen.store(false);
  if (smscServer != nullptr) smscServer->Free();
  if (smscClient != nullptr) smscClient->Free();
  // The fields are cleared because the destructor and bscDetachRemoteTransport test them before
  // use.
  smscServer = nullptr;
  smscClient = nullptr;
  if (smscSocket >= 0) ::close(smscSocket);
  smscSocket = -1;
}

TzvSharedMemoryTransport* TzvSharedMemoryServerConnection::Transport() const noexcept {
  return static_cast<TzvSharedMemoryTransport*>(bcTransport);
}

// Registers the server end's wait set with the completion queue, using this object's address as
// the key, and arms the first watch. A missing queue counts as ESHUTDOWN. On any failure the
// connection is disconnected here, so the caller has nothing to clean up and must not use it
// further.
bool TzvSharedMemoryServerConnection::Start() {
  try {
    smscWaitSet = smscServer->WaitSet();
    TzvplCompletionQueue* q = bcTransport->CompletionQueue();
    const int32_t rc = q != nullptr ? q->Register(smscWaitSet, reinterpret_cast<uintptr_t>(this)) : ESHUTDOWN;
    if (rc == 0) {
      smscRegistered.store(true);
      // The state has to be set before the watch is armed: a worker may get the completion at
      // once, and IoCompleted ignores one that finds another state.
      smscState.store(TzvSharedMemoryServerState::smsReading);
      if (ArmWatch()) return true;
    }
  } catch (...) {
  }
  ForceDisconnect();
  return false;
}

// Asks for one completion when the wait set becomes ready, with no buffer, as the data is read
// later by IoCompleted. The reference is taken before the request because the completion can
// arrive before Receive returns; if no watch was started it is given back. One call covers one
// completion, so reading goes on only if the watch is armed again.
bool TzvSharedMemoryServerConnection::ArmWatch() {
  TzvplCompletionQueue* q = bcTransport->CompletionQueue();
  bcAddActive(); // the completion holds it
  if (q != nullptr && smscOpen.load() && q->Receive(smscWaitSet, nullptr, 0) == 0) return true;
  bcReleaseActive();
  return false;
}

void TzvSharedMemoryServerConnection::StartCloseProtocol() {
  // The exchange lets just the first caller start the close, however often the connection is
  // detached. The marker travels through the completion queue, so the object is freed by a worker
  // behind work queued earlier; without a queue, or when the post fails, it is freed directly.
  if (bscClosing.exchange(1) == 0) {
    bcAddActive();
    TzvplCompletionQueue* q = bcTransport->CompletionQueue();
    if (q == nullptr || !q->Post(reinterpret_cast<uintptr_t>(this), zvSharedMemoryCloseMarker,
                                 static_cast<int32_t>(zvSharedMemoryCloseMarker), nullptr)) {
      bcReleaseActive();
      Free();
    }
  }
}

// Handles one completion of the connection. On a closed connection it is either a step of the
// close protocol or a leftover. On an open one an error detaches, and otherwise one message at
// most is read and dispatched before the watch is armed again.
void TzvSharedMemoryServerConnection::IoCompleted(uint32_t aBytes, int32_t aError) {
  // (A disconnected end that is still open is noticed by the read below, which raises.)
  if (!smscOpen.load()) {
    // The marker stands in both the byte count and the error, so an ordinary completion that
    // matches just one of them is not mistaken for it.
    if (aBytes == zvSharedMemoryCloseMarker && aError == static_cast<int32_t>(zvSharedMemoryCloseMarker)) {
      // The second marker goes behind whatever was queued for the connection meanwhile; the references keep the
      // object alive for any worker still inside it, so no worker sleeps here (a stop closes hundreds at once).
      if (--bscShutdownCount != 0) {
        bcAddActive();
        TzvplCompletionQueue* q = bcTransport->CompletionQueue();
        if (q == nullptr || !q->Post(reinterpret_cast<uintptr_t>(this), zvSharedMemoryCloseMarker,
                                     static_cast<int32_t>(zvSharedMemoryCloseMarker), nullptr)) {
          bcReleaseActive();
          Free();
        }
      } else {
        Free();
      }
    } else {
      // Anything else arriving after the close, such as a cancelled watch, detaches once more; the
      // exchange in StartCloseProtocol keeps this from starting a second round of markers.
      bscDetachRemoteTransport();
    }
    return;
  }
  if (aError != 0) {
    bscDetachRemoteTransport();
    return;
  }
  // A callback connection is read by its users, so a late completion must not take a message away
  // from them.
  if (smscState.load() != TzvSharedMemoryServerState::smsReading) return;
  // Once a stop has cleared the started flag, a message that still arrives is not dispatched; its
  // connection is dropped instead.
  if (!Transport()->ServerStarted()) {
    ForceDisconnect();
    return;
  }
  try {
    bool got;
    {
      // A peer that has not logged in may send anything: a message that cannot be framed is an expected refusal (no
      // stack trace in the exception log) and gets the connection's one event-log line.
      std::optional<TzvExpectedRefusalScope> quiet;
      // The scope ends with the enclosing block, before the dispatch, so exceptions raised by a
      // message's handling are not covered by it.
      if (bscBeforeLogIn()) quiet.emplace();
      try {
        // The first fill is there (or the end is going): nothing waits here for it.
        got = zvSharedMemoryReadMessage(*smscServer, smscIn, false, 0, bscRemoteTransport.load() != nullptr,
                                        bcTransport->MaxMessageSize());
      } catch (const EzvSharedMemoryDisconnected&) {
        // Only a failure with a recorded reason is logged here; a plain disconnect has none. The
        // rethrow reaches the outer handler, which detaches.
        if (!smscIn.FailureReason().empty()) bscLogProtocolError(smscIn.FailureReason());
        throw;
      }
    }
    // The message is not complete yet. The assembler is a member, not a local, so the parts
    // received so far are still there when the next completion continues the read.
    if (!got) {
      if (!ArmWatch()) bscDetachRemoteTransport();
      return;
    }
    const TzvBaseHeader h = smscIn.Header();
    // A message that consists of the header alone gives a length of 0, and the dispatch then
    // receives a null body instead of a pointer past the data.
    const int32_t bodyLen = static_cast<int32_t>(smscIn.Length()) - zvBaseHeaderSize;
    bcTransport->btDispatchMessage(this, h, bodyLen, bodyLen > 0 ? smscIn.Data() + zvBaseHeaderSize : nullptr);
    // The dispatched body pointed into this buffer, so it may shrink only after the dispatch has
    // returned.
    smscIn.Shrink();
  } catch (...) {
    bscDetachRemoteTransport();
    return;
  }
  // A connection that became a callback connection is read by its users from now on.
  if (smscState.load() == TzvSharedMemoryServerState::smsReading && smscOpen.load() && !ArmWatch())
    bscDetachRemoteTransport();
}

void TzvSharedMemoryServerConnection::bscDetachRemoteTransport() {
  // The close protocol started below can end in Free, on this thread or on a worker. This
  // reference keeps the object usable until the last line of the method.
  bcAddActive();
  smscState.store(TzvSharedMemoryServerState::smsInactive);
  // Marked closed before the two ends are disconnected, so that a completion caused by the
  // disconnect takes the closed branch of IoCompleted and reads nothing.
  smscOpen.store(false);
  if (smscServer != nullptr) smscServer->Disconnect();
  if (smscClient != nullptr) smscClient->Disconnect();
  // A pending watch completes with ECANCELED, which finds the connection closed.
  if (smscRegistered.exchange(false)) {
    TzvplCompletionQueue* q = bcTransport->CompletionQueue();
    if (q != nullptr) q->Unregister(smscWaitSet);
  }
  // The peer's end of the socket is closed: its process ended or let the connection go. Once that leaves the
  // registration without connections, nothing can come back on it, so its sessions fail now rather than after the
  // lost-connection time-out.
  pollfd p{smscSocket, POLLRDHUP, 0};
  // A time-out of 0 makes this a look at the present state, not a wait. POLLHUP and POLLERR are
  // reported without being requested; POLLRDHUP has to be asked for.
  const bool peerGone = smscSocket >= 0 && poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  TzvBaseRemoteTransport* rt = bscRemoteTransport.load();
  // The handle is taken before the base class detaches, because the connection may no longer lead
  // to its registration afterwards. The later check works with this number and not with the
  // pointer.
  const TzvTransportID handle = rt != nullptr ? rt->Handle() : 0;
  try {
    TzvBaseServerConnection::bscDetachRemoteTransport();
  } catch (...) {
  }
  if (peerGone) TzvBaseRemoteTransport::brtFailIfLost(handle);
  StartCloseProtocol();
  bcReleaseActive();
}

void TzvSharedMemoryServerConnection::ForceDisconnect() {
  bcForcedDisconnect.store(true);
  bscDetachRemoteTransport();
}

void TzvSharedMemoryServerConnection::SetAsCallback() {
  // The state changes before the base class does its part. IoCompleted tests it again after the
  // dispatch and then leaves the watch unarmed, so a worker and the connection's users do not read
  // the same channel.
  smscState.store(TzvSharedMemoryServerState::smsCallback);
  TzvBaseServerConnection::SetAsCallback();
}

TzvString TzvSharedMemoryServerConnection::bcGetRemoteAddress() {
  // Shared memory connects processes of one machine, so the peer's address is this computer's own
  // name.
  return zvUtf8ToString(zvplComputerName());
}

void TzvSharedMemoryServerConnection::DoWrite(TzvTransportID aTransportID, TzvSessionID aSessionID,
                                              TzvThreadPriority aThreadPriority, TzvMsgID aMsgID, uint8_t aMsgType,
                                              uint32_t aErrorCode, uint8_t aCompressType, uint32_t aUncompressedSize,
                                              const void* aBuffer, int32_t aBufferSize) {
  if (aBufferSize < 0) aBufferSize = 0;
  // The header is built without a body; the body goes to the channel from the caller's buffer,
  // which saves copying it into the message first.
  std::vector<uint8_t> head = zvBuildWireMessage(bcPeerVersion(), aTransportID, aSessionID, aThreadPriority, aMsgID,
                                                 aMsgType, aErrorCode, aCompressType, aUncompressedSize, nullptr, 0);
  try {
    // Held for the whole message, so that the header and body of two threads writing on one
    // connection cannot mix.
    std::lock_guard<std::mutex> writer(smscWriteLock);
    zvSharedMemoryWriteMessage(*smscClient, head, aBuffer, uint32_t(aBufferSize));
  } catch (...) {
    // After a failed write the peer may hold part of a message, and nothing sensible can follow
    // it, so the connection is given up before the caller learns of the error.
    bscDetachRemoteTransport();
    throw;
  }
}

void TzvSharedMemoryServerConnection::ReadWhole(TzvSharedMemoryAssembler& aAssembler) {
  // The connection's own read time-out wins when it is not 0; otherwise the transport's applies.
  const uint32_t limit = bscReadTimeout.load() != 0 ? bscReadTimeout.load() : bcTransport->Timeout();
  bool got = false;
  try {
    // The wait is passed as an int, so larger values are capped: 4294967295 would otherwise turn
    // into -1, and becomes 2147483647 ms.
    got = zvSharedMemoryReadMessage(*smscServer, aAssembler, false, int(std::min<uint32_t>(limit, INT_MAX)), true,
                                    bcTransport->MaxMessageSize());
  } catch (const EzvSharedMemoryDisconnected&) {
    // A disconnect detaches at once and reaches the caller as the same lost-communication error as
    // a time-out.
    bscDetachRemoteTransport();
    throw EzvBaseException(zvrcLostCommunication);
  }
  // Nothing within the limit: the caller closes and drops the connection.
  if (!got) throw EzvBaseException(zvrcLostCommunication);
}

// Returns the full body length even when the buffer is smaller. With a body of 100 bytes and a
// buffer of 40, 40 bytes are copied and 100 is returned; the remaining 60 go away with the local
// assembler, so a second call cannot fetch them.
int32_t TzvSharedMemoryServerConnection::Read(TzvBaseHeader& aHeader, void* aBuffer, int32_t aBufferSize) {
  TzvSharedMemoryAssembler in;
  ReadWhole(in);
  aHeader = in.Header();
  const uint32_t body = in.Length() - zvBaseHeaderSize;
  const uint32_t stored = std::min<uint32_t>(body, aBufferSize > 0 ? uint32_t(aBufferSize) : 0);
  if (stored > 0) std::memcpy(aBuffer, in.Data() + zvBaseHeaderSize, stored);
  return static_cast<int32_t>(body);
}

void TzvSharedMemoryServerConnection::Read(TzvReplyCallback aReplyCallback, void* aReplyCookie) {
  TzvSharedMemoryAssembler in;
  ReadWhole(in);
  // The body pointer belongs to the local assembler and is valid only until this call returns.
  bcTransport->btDeliverReply(in.Header(), in.Data() + zvBaseHeaderSize,
                              static_cast<int32_t>(in.Length()) - zvBaseHeaderSize, aReplyCallback, aReplyCookie);
}

// ---- discovery ------------------------------------------------------------------------------------------------------

class TzvSharedMemoryBroadcastListenThread : public TzvInitThread {
public:
  // The port and the folder are copied at construction, so the thread keeps looking in the same
  // directory even if the transport's settings change later.
  TzvSharedMemoryBroadcastListenThread(TzvSharedMemoryTransport* aTransport, IzvBroadcastReplyHandler* aHandler,
                                       uint32_t aInterval)
      : smbltTransport(aTransport), smbltHandler(aHandler), smbltInterval(aInterval), smbltPort(aTransport->Port()),
        smbltFolder(aTransport->ScopeFolder()) {
    zvtName = u"[" + aTransport->Name() + u": " + aTransport->ClassName() + u"] TzvSharedMemoryBroadcastListenThread";
  }
  ~TzvSharedMemoryBroadcastListenThread() override {
    if (smbltDictionary != nullptr) smbltDictionary->Free();
  }
  TzvThreadExceptionClass ThreadExceptionClass() const override {
    return zvThreadExceptionClassOf<EzvInitThread>(u"EzvInitThread");
  }
  void BeforeDestruction() override {
    // Comes before the base class's part, so that a thread sleeping in its interval or in a
    // suspension is already awake and on its way out.
    Shutdown();
    TzvInitThread::BeforeDestruction();
  }
  void Shutdown() {
    // The flag changes under the lock the waits use; otherwise the notification could fall between
    // a waiter's test and its sleep and be lost.
    std::lock_guard<std::mutex> guard(smbltLock);
    smbltTerminate = true;
    Terminate();
    smbltWake.notify_all();
  }
  void Suspend() {
    std::lock_guard<std::mutex> guard(smbltLock);
    // Suspensions are counted: two calls of Suspend need two of Resume before the rounds go on. A
    // surplus Resume is ignored and does not cancel a later Suspend.
    ++smbltSuspendCount;
  }
  void Resume() {
    std::lock_guard<std::mutex> guard(smbltLock);
    if (smbltSuspendCount > 0) --smbltSuspendCount;
    smbltWake.notify_all();
  }
  bool Suspended() {
    std::lock_guard<std::mutex> guard(smbltLock);
    return smbltSuspendCount > 0;
  }
  std::atomic<uint64_t> smbltRounds{0};

protected:
  // The first round runs at once, without waiting for the interval. A suspension is looked at only
  // after a round, so one already under way is finished. Errors are swallowed: if the directory
  // could not be opened the pointer stays null and the next round tries again.
  void InnerExecute() override {
    for (;;) {
      {
        std::lock_guard<std::mutex> guard(smbltLock);
        if (smbltTerminate) return;
      }
      try {
        // Opened once a server has made it; a client never makes the directory.
        if (smbltDictionary == nullptr)
          smbltDictionary = new TzvSharedMemoryDictionary(smbltTransport, smbltFolder, smbltPort, false);
        smbltDictionary->CallBroadcastHandler(smbltHandler.Get());
      } catch (...) {
      }
      smbltRounds.fetch_add(1);
      std::unique_lock<std::mutex> lock(smbltLock);
      // Suspended: waits without limit for the resume; then the interval, cut short by the end.
      smbltWake.wait(lock, [this] { return smbltTerminate || smbltSuspendCount == 0; });
      // Only the end cuts this wait short. A Resume notifies too, but the predicate then sends the
      // thread back to sleep for the rest of the interval.
      smbltWake.wait_for(lock, std::chrono::milliseconds(smbltInterval), [this] { return smbltTerminate; });
    }
  }

private:
  TzvSharedMemoryTransport* smbltTransport;
  TzvRef<IzvBroadcastReplyHandler> smbltHandler;
  uint32_t smbltInterval;
  uint16_t smbltPort;
  std::string smbltFolder;
  TzvSharedMemoryDictionary* smbltDictionary = nullptr;
  std::mutex smbltLock;
  std::condition_variable smbltWake;
  int32_t smbltSuspendCount = 0;
  bool smbltTerminate = false;
};

class TzvSharedMemoryActiveBroadcast : public TzvInterfacedObject, public IzvActiveBroadcast {
public:
  ~TzvSharedMemoryActiveBroadcast() override { Stop(); }
  void Suspend() override {
    std::lock_guard<std::mutex> guard(smabLock);
    if (smabBroadcastListenThread != nullptr) smabBroadcastListenThread->Suspend();
  }
  void Resume() override {
    std::lock_guard<std::mutex> guard(smabLock);
    if (smabBroadcastListenThread != nullptr) smabBroadcastListenThread->Resume();
  }
  void Stop() override {
    // The pointer is taken under the lock and the thread is ended outside it, so a Suspend or
    // Resume arriving meanwhile finds no thread instead of blocking. A second Stop, such as the
    // destructor's, finds null and does nothing.
    TzvSharedMemoryBroadcastListenThread* t;
    {
      std::lock_guard<std::mutex> guard(smabLock);
      t = smabBroadcastListenThread;
      smabBroadcastListenThread = nullptr;
    }
    if (t != nullptr) {
      t->Shutdown();
      t->Free();
    }
  }
  std::mutex smabLock;
  TzvSharedMemoryBroadcastListenThread* smabBroadcastListenThread = nullptr;
};

bool zvSharedMemoryBroadcastSuspended(IzvActiveBroadcast* aBroadcast) {
  // A null broadcast, or one of another class, counts as not suspended.
  auto* active = dynamic_cast<TzvSharedMemoryActiveBroadcast*>(aBroadcast);
  if (active == nullptr) return false;
  std::lock_guard<std::mutex> guard(active->smabLock);
  return active->smabBroadcastListenThread != nullptr && active->smabBroadcastListenThread->Suspended();
}

// ---- the transport --------------------------------------------------------------------------------------------------

TzvSharedMemoryTransport::TzvSharedMemoryTransport(TzvComponent* aOwner) : TzvBasePooledTransport(aOwner) {
  btPort = 16000;
}

TzvSharedMemoryTransport::~TzvSharedMemoryTransport() {
  StopListening();
}

void TzvSharedMemoryTransport::RegisterClasses() {
  TzvRegisterableComponent::RegisterClass<TzvSharedMemoryTransport>();
}

void TzvSharedMemoryTransport::UnregisterClasses() {
  TzvRegisterableComponent::UnregisterClass<TzvSharedMemoryTransport>();
}

TzvBaseClientConnection* TzvSharedMemoryTransport::btCreateClientConnection() {
  return new TzvSharedMemoryClientConnection(this);
}

void TzvSharedMemoryTransport::SetTransportScope(TzvSharedMemTransportScope aValue) {
  // The comparison comes first, so that setting the present value again does not need an inactive
  // transport. The setters of the folder and the group work the same way.
  if (aValue == smtpTransportScope) return;
  EnsureInactive();
  smtpTransportScope = aValue;
}

void TzvSharedMemoryTransport::SetSocketFolder(const std::string& aValue) {
  if (aValue == smtpSocketFolder) return;
  EnsureInactive();
  smtpSocketFolder = aValue;
}

void TzvSharedMemoryTransport::SetSocketGroup(const std::string& aValue) {
  if (aValue == smtpSocketGroup) return;
  EnsureInactive();
  smtpSocketGroup = aValue;
}

std::string TzvSharedMemoryTransport::ScopeFolder() const {
  return zvSharedMemoryScopeFolder(smtpTransportScope, smtpSocketFolder);
}

std::string TzvSharedMemoryTransport::ListeningPath() {
  // Starting and stopping change the path under this lock, so the caller gets a whole copy, empty
  // while nothing listens.
  std::lock_guard<std::mutex> guard(smtpListenLock);
  return smtpSocketPath;
}

bool TzvSharedMemoryTransport::Supported() {
  // One shared buffer and one event descriptor are made as a trial and closed again straight away.
  const int buffer = zvplCreateSharedBuffer();
  const int event = zvplCreateEventFd();
  const bool works = buffer >= 0 && event >= 0;
  if (buffer >= 0) ::close(buffer);
  if (event >= 0) ::close(event);
  if (!works) return false;
  // A server must be able to use its folder, or make it (checked without making anything: the mode is set before
  // the folder); for a client a missing folder is the missing server (11278 at the start), not a transport this
  // system cannot offer.
  if (btMode != TzvTransportMode::zvtmListen) return true;
  // Climbs from the folder to the nearest level that exists, which decides. For "/a/b/c" with only
  // "/a" present, "/a/b/c" and "/a/b" are passed over and "/a" must allow reading, writing and
  // entering. When no level is left, the root directory decides.
  std::string level = ScopeFolder();
  while (!level.empty()) {
    if (access(level.c_str(), F_OK) == 0) return access(level.c_str(), R_OK | W_OK | X_OK) == 0;
    const size_t slash = level.rfind('/');
    level = slash == std::string::npos || slash == 0 ? std::string() : level.substr(0, slash);
  }
  return access("/", W_OK | X_OK) == 0;
}

void TzvSharedMemoryTransport::GetBoundAddresses(TzvStringList& aList) {
  aList.Clear();
  aList.Add(zvUtf8ToString(zvplComputerName()));
}

void TzvSharedMemoryTransport::GetServerNames(TzvStringList& aList, uint32_t) {
  aList.Clear();
  // Declared outside the try so that the directory is freed even when reading the names raises; if
  // opening it raises, the pointer is still null. A caller sees no error, only the cleared list
  // with whatever was added.
  TzvSharedMemoryDictionary* d = nullptr;
  try {
    d = new TzvSharedMemoryDictionary(this, ScopeFolder(), btPort, false);
    d->GetServerNames(aList);
  } catch (...) {
  }
  if (d != nullptr) d->Free();
}

TzvRef<IzvActiveBroadcast> TzvSharedMemoryTransport::BeginBroadcast(IzvBroadcastReplyHandler* aHandler,
                                                                    uint32_t aInterval) {
  TzvRef<TzvSharedMemoryActiveBroadcast> active = zvNew<TzvSharedMemoryActiveBroadcast>();
  TzvRef<IzvActiveBroadcast> result(active);
  // Without a handler the result is a broadcast that has no thread; suspending, resuming and
  // stopping it do nothing.
  if (aHandler == nullptr) return result;
  auto* t = zvCreateThread<TzvSharedMemoryBroadcastListenThread>(this, aHandler, aInterval);
  std::lock_guard<std::mutex> guard(active->smabLock);
  active->smabBroadcastListenThread = t;
  return result;
}

void TzvSharedMemoryTransport::smtpLogThreadError(const TzvString& aThreadName, const TzvString& aMessage) {
  // This runs inside the accept thread's exception handler, where an error from the logging itself
  // would leave the accept loop.
  try {
    btLogInfo(TzvTransportLogOption::zvtpLogErrors, aThreadName + u": " + aMessage);
  } catch (...) {
  }
}

// Turns an accepted socket into a running connection. This method has to close the socket until
// the connection object exists; from then on the connection closes it and frees both channel ends.
void TzvSharedMemoryTransport::smtpAcceptConnection(int aSocket) {
  smtpAnnouncements.fetch_add(1);
  TzvSharedMemoryHandles handles;
  // A peer that sends no announcement, or not one of the right form, is dropped before anything is mapped.
  if (zvSharedMemoryReceiveHandles(aSocket, zvSharedMemoryAnnounceKind, int(std::min<uint32_t>(AnnounceTimeout, INT_MAX)),
                                   handles) != 0) {
    ::close(aSocket);
    return;
  }
  TzvSharedMemoryClient* client = nullptr;
  TzvSharedMemoryServer* server = nullptr;
  try {
    // The client end is built from the handles the peer announced, and the server end is made here
    // and its handles are sent back. The connection later writes through the first and reads from
    // the second.
    client = new TzvSharedMemoryClient(handles, true);
    client->LinkWith(aSocket);
    server = new TzvSharedMemoryServer();
    server->LinkWith(aSocket);
    if (int rc = zvSharedMemorySendHandles(aSocket, zvSharedMemoryHandshakeKind, server->Handles()); rc != 0)
      zvtmTransportRaise(rc);
    // A stop may have begun during the handshake. The raise goes through the same cleanup as a
    // failed exchange, so no connection is added to a stopping server.
    if (!btServerStarted.load()) zvtmTransportRaise(ESHUTDOWN);
  } catch (...) {
    if (client != nullptr) client->Free();
    if (server != nullptr) server->Free();
    ::close(aSocket);
    throw;
  }
  auto* c = new TzvSharedMemoryServerConnection(this, aSocket, client, server);
  // A failed Start has already disconnected the connection, so nothing is released here.
  if (c->Start()) btCreateWorkerIfNeeded();
}

void TzvSharedMemoryTransport::scInitialize() {
  TzvBasePooledTransport::scInitialize();
  if (btMode == TzvTransportMode::zvtmListen) CheckServerName();
}

void TzvSharedMemoryTransport::scStarting() {
  TzvBasePooledTransport::scStarting();
  // A client has nothing to listen on, and a server that is already started must not bind a second
  // time.
  if (btMode != TzvTransportMode::zvtmListen || btServerStarted.load()) return;
  try {
    const std::string folder = ScopeFolder();
    const std::string path = zvSharedMemoryRendezvousPath(folder, btPort, ServerName());
    sockaddr_un addr{};
    socklen_t len = 0;
    // The path is turned into a socket address before anything is made, so one that does not work
    // as an address leaves no folders behind.
    if (int rc = zvplLocalAddress(path, addr, len); rc != 0) zvtmTransportRaise(rc);
    // The order matters: the "/shm" folder lies inside the first one.
    for (const std::string& level : {folder, folder + "/shm"})
      if (int rc = zvplPrepareSocketFolder(level, smtpSocketGroup); rc != 0) zvtmTransportRaise(rc);
    smtpDictionary = new TzvSharedMemoryDictionary(this, folder, btPort);
    {
      // Under the directory's lock, so that no Verify probes the lock file while it is being taken.
      smtpDictionary->Lock();
      // Gives the directory's lock back on both the normal and the failing way out. Errors are
      // swallowed because an exception leaving a destructor would end the process. It is declared
      // after Lock, so a lock that was not obtained is not released.
      struct TUnlock {
        TzvSharedMemoryDictionary* d;
        ~TUnlock() {
          try {
            d->Unlock();
          } catch (...) {
          }
        }
      } unlock{smtpDictionary};
      const auto [lock, fd] = zvtlLockAndBindListenSocket(path, u"TzvSharedMemoryTransport");
      std::lock_guard<std::mutex> guard(smtpListenLock);
      smtpLockFile = lock;
      smtpSocketPath = path;
      smtpListenSocket.store(fd);
    }
    // Must be set before the accept thread exists, because smtpAcceptConnection refuses clients
    // with ESHUTDOWN while it is false.
    btServerStarted.store(true);
    // Announcements are served one after the other.
    smtpListener = zvCreateThread<TzvLocalSocketAcceptThread>(
        this, u"TzvSharedMemoryServerListenThread", [this] { return ListenSocket(); },
        [this](int aSocket) { smtpAcceptConnection(aSocket); },
        [this](const TzvString& aThreadName, const TzvString& aMessage) { smtpLogThreadError(aThreadName, aMessage); });
    btCreateWorkerIfNeeded();
    if (btRespondToBroadcasts) {
      // The server is recorded last, when clients that find it can already connect. The flag set
      // next tells StopListening that there is an entry to remove.
      smtpDictionary->Add(ServerName(), ServerGUID(), zvSharedMemoryServerVersion);
      smtpRecorded = true;
    }
  } catch (...) {
    // A start can fail at any step, and StopListening copes with a partial one, since it checks
    // which parts exist.
    btServerStarted.store(false);
    StopListening();
    throw;
  }
}

// Undoes the start, and can be called again or without one. The directory entry goes first, so
// that new clients stop finding the server. The accept thread ends before the socket is closed;
// otherwise it could poll a descriptor number that has meanwhile been given to something else.
void TzvSharedMemoryTransport::StopListening() {
  if (smtpDictionary != nullptr && smtpRecorded) {
    try {
      smtpDictionary->Remove(ServerName(), ServerGUID());
    } catch (...) {
    }
  }
  smtpRecorded = false;
  zvtlEndAcceptThread(smtpListener);
  int listen = -1, lock = -1;
  std::string path;
  {
    std::lock_guard<std::mutex> guard(smtpListenLock);
    // The fields are taken over and reset in one step under the lock, so ListeningPath sees either
    // the old path or none, and a second call does not close the same descriptors.
    listen = smtpListenSocket.exchange(-1);
    lock = smtpLockFile;
    smtpLockFile = -1;
    path.swap(smtpSocketPath);
  }
  zvtlReleaseListenSocket(listen, path, lock);
  if (smtpDictionary != nullptr) {
    smtpDictionary->Free();
    smtpDictionary = nullptr;
  }
}

void TzvSharedMemoryTransport::scStopping() {
  // Cleared first, so that connections being accepted or read during the stop are refused or
  // dropped.
  btServerStarted.store(false);
  StopListening();
  TzvBasePooledTransport::scStopping();
}

void TzvSharedMemoryTransport::LoadConfig(TzvBaseComponentConfiguration& aConfig) {
  TzvBasePooledTransport::LoadConfig(aConfig);
  // The values go through the setters, so a changed folder or group needs an inactive transport,
  // while a key that is missing or unreadable gives the present value back and changes nothing.
  SetSocketFolder(zvtlConfigText(aConfig, u"SocketFolder", smtpSocketFolder));
  SetSocketGroup(zvtlConfigText(aConfig, u"SocketGroup", smtpSocketGroup));
}

void TzvSharedMemoryTransport::SaveConfig(TzvBaseComponentConfiguration& aConfig) {
  TzvBasePooledTransport::SaveConfig(aConfig);
  zvtlSaveSocketConfig(aConfig, smtpSocketFolder, smtpSocketGroup);
}

void TzvSharedMemoryTransport::GetPublishedProperties(TzvPropertyTable& aTable) const {
  TzvBasePooledTransport::GetPublishedProperties(aTable);
  using T = TzvSharedMemoryTransport;
  // The getter receives a const component, so the cast removes the const to reach the accessor.
  // The static_cast does not check the type: the entry must be used with objects of this class.
  auto self = [](const TzvComponent& c) -> T& { return const_cast<T&>(static_cast<const T&>(c)); };
  aTable.push_back({u"TransportScope", TzvPropertyType::ptString,
                    [self](const TzvComponent& c) { return TzvVariant(zvtmScopeName(self(c).TransportScope())); },
                    [self](TzvComponent& c, const TzvVariant& v) {
                      // The text must match one of the three names as zvtmScopeName writes them;
                      // any other text raises and leaves the scope as it was.
                      const TzvString name = v.ToString();
                      for (auto s : {TzvSharedMemTransportScope::smtsGlobal, TzvSharedMemTransportScope::smtsLocal,
                                     TzvSharedMemTransportScope::smtsAuto})
                        if (zvtmScopeName(s) == name) {
                          self(c).SetTransportScope(s);
                          return;
                        }
                      throw EConvertError(u"Invalid property value");
                    }});
}
