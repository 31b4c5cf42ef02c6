/*
 * Runs the background threads of a pooled transport and destroys freed connections with a delay.
 * Freed connections wait in chained buckets of one process-wide state; each cleanup tick moves
 * them on, and a count of live transports decides whether connections are parked at all and when
 * the cleanup thread exists. Where that state's locks are held together, they are taken in the
 * order lifecycle, tick, bucket. The heartbeat and the watchdog share one tick loop, while each
 * callback thread serves one connection. A transport thread is stopped by calling Shutdown first
 * and then Free, which waits for it.
 */
#include "zvptPooledTransportThreads.h"

#include <algorithm>
#include <mutex>

#include "zvllConst.h"
#include "zvllConvertException.h"
#include "zvllTickCount.h"
#include "platform/zvplCompletionQueue.h"

namespace {

// The process-wide state of the delayed release. Never destroyed: connections may be freed while the process ends.
struct TzvptReleaseState {
  std::mutex rsBucketLock; // guards the buckets and rsLive
  TzvBaseConnection* rsBuckets[zvFreedConnectionBuckets] = {};
  int32_t rsParked = 0;
  int32_t rsLive = 0;
  std::mutex rsTickLock;      // one tick at a time
  std::mutex rsLifecycleLock; // start and end of the thread
  TzvFreedConnectionCleanupThread* rsThread = nullptr;
  std::atomic<uint32_t> rsInterval{zvFreedConnectionInterval};
};

TzvptReleaseState& zvptReleaseState() {
  static auto* state = new TzvptReleaseState();
  return *state;
}

// The link is read before the delete, as it lies in the object being destroyed. An exception from
// one delete is swallowed so that the rest of the chain still goes.
void zvptDestroyFreedChain(TzvBaseConnection* aChain) noexcept {
  while (aChain != nullptr) {
    TzvBaseConnection* next = aChain->bcNextFree;
    try {
      delete aChain;
    } catch (...) {
    }
    aChain = next;
  }
}

} // namespace

// ---- delayed release ------------------------------------------------------------------------------------------------

void zvParkFreedConnection(TzvBaseConnection* aConnection) noexcept {
  TzvptReleaseState& s = zvptReleaseState();
  {
    // The count is tested and the connection linked in under one lock. zvPooledTransportDestroyed
    // lowers the count under the same lock, so it cannot sweep the buckets between the two steps
    // and leave this connection behind.
    std::lock_guard<std::mutex> guard(s.rsBucketLock);
    if (s.rsLive > 0) {
      aConnection->bcNextFree = s.rsBuckets[0];
      s.rsBuckets[0] = aConnection;
      ++s.rsParked;
      return;
    }
  }
  aConnection->bcNextFree = nullptr;
  zvptDestroyFreedChain(aConnection);
}

// A connection parked in bucket 0 reaches bucket 1 with the first tick and bucket 5 with the
// fifth; the sixth takes it out. rsTickLock stays held during the destruction, so
// zvPooledTransportDestroyed can wait for a tick in progress; rsBucketLock does not, so a
// destructor may park another connection without blocking on itself.
void zvFreedConnectionCleanupTick() noexcept {
  TzvptReleaseState& s = zvptReleaseState();
  std::lock_guard<std::mutex> tick(s.rsTickLock);
  TzvBaseConnection* taken;
  {
    std::lock_guard<std::mutex> guard(s.rsBucketLock);
    taken = s.rsBuckets[zvFreedConnectionBuckets - 1];
    for (int32_t i = zvFreedConnectionBuckets - 1; i > 0; --i)
      s.rsBuckets[i] = s.rsBuckets[i - 1];
    s.rsBuckets[0] = nullptr;
    for (TzvBaseConnection* c = taken; c != nullptr; c = c->bcNextFree)
      --s.rsParked;
  }
  zvptDestroyFreedChain(taken);
}

// Only the step from 0 to 1 creates the thread. The lifecycle lock is held throughout, so a second
// transport created at the same time waits until the thread exists or the count is back at 0, in
// which case it tries the creation itself.
void zvPooledTransportCreated() {
  TzvptReleaseState& s = zvptReleaseState();
  std::lock_guard<std::mutex> life(s.rsLifecycleLock);
  {
    std::lock_guard<std::mutex> guard(s.rsBucketLock);
    if (s.rsLive++ != 0) return;
  }
  try {
    s.rsThread = zvCreateThread<TzvFreedConnectionCleanupThread>(s.rsInterval.load());
  } catch (...) {
    std::lock_guard<std::mutex> guard(s.rsBucketLock);
    --s.rsLive;
    throw;
  }
}

// The order matters: first the count drops to 0, so that newly freed connections are destroyed
// directly; then the thread is ended; then rsTickLock waits out a tick called from elsewhere; only
// then are the buckets emptied.
void zvPooledTransportDestroyed() noexcept {
  TzvptReleaseState& s = zvptReleaseState();
  std::lock_guard<std::mutex> life(s.rsLifecycleLock);
  {
    std::lock_guard<std::mutex> guard(s.rsBucketLock);
    if (s.rsLive <= 0 || --s.rsLive != 0) return;
  }
  TzvFreedConnectionCleanupThread* thread = s.rsThread;
  s.rsThread = nullptr;
  if (thread != nullptr) {
    try {
      thread->Free();
    } catch (...) {
    }
  }
  std::lock_guard<std::mutex> tick(s.rsTickLock);
  TzvBaseConnection* all = nullptr;
  {
    std::lock_guard<std::mutex> guard(s.rsBucketLock);
    if (s.rsLive != 0) return; // a transport was created meanwhile: its thread goes on with the buckets
    for (TzvBaseConnection*& head : s.rsBuckets) {
      while (head != nullptr) {
        TzvBaseConnection* c = head;
        head = c->bcNextFree;
        c->bcNextFree = all;
        all = c;
      }
    }
    s.rsParked = 0;
  }
  zvptDestroyFreedChain(all);
}

int32_t zvFreedConnectionCount() noexcept {
  TzvptReleaseState& s = zvptReleaseState();
  std::lock_guard<std::mutex> guard(s.rsBucketLock);
  return s.rsParked;
}

bool zvFreedConnectionCleanupRunning() noexcept {
  TzvptReleaseState& s = zvptReleaseState();
  std::lock_guard<std::mutex> life(s.rsLifecycleLock);
  return s.rsThread != nullptr;
}

void zvSetFreedConnectionCleanupInterval(uint32_t aInterval) noexcept {
  TzvptReleaseState& s = zvptReleaseState();
  // Stored before the lock is taken: a thread created after this reads the new value, and one
  // created just before it is found in rsThread below and told.
  s.rsInterval.store(aInterval);
  std::lock_guard<std::mutex> life(s.rsLifecycleLock);
  if (s.rsThread != nullptr) s.rsThread->SetInterval(aInterval);
}

TzvFreedConnectionCleanupThread::TzvFreedConnectionCleanupThread(uint32_t aInterval)
    : TzvTimerThread(aInterval, zvtpBelowNormal) {
  zvtName = u"TzvFreedConnectionCleanupThread";
}

void TzvFreedConnectionCleanupThread::Tick() {
  zvFreedConnectionCleanupTick();
}

// ---- heartbeat and watchdog -----------------------------------------------------------------------------------------

TzvPooledTickThread::TzvPooledTickThread(TzvBasePooledTransport* aTransport, TzvThreadPriority aPriority,
                                         const char16_t* aClassName)
    : TzvInitThread(aPriority), ptTransport(aTransport), ptShutdownEvent(zvplCreateEvent(true, false)) {
  zvtName = u"[" + aTransport->Name() + u": " + aTransport->ClassName() + u"] " + aClassName;
}

TzvPooledTickThread::~TzvPooledTickThread() {
  zvplCloseEvent(ptShutdownEvent);
}

TzvThreadExceptionClass TzvPooledTickThread::ThreadExceptionClass() const {
  return zvThreadExceptionClassOf<EzvInitThread>(u"EzvInitThread");
}

// Terminate comes before the event, so a thread woken by it finds Terminated() true. The event
// stays set, so a shutdown that comes during a tick ends the next wait at once.
void TzvPooledTickThread::Shutdown() noexcept {
  Terminate();
  zvplSetEvent(ptShutdownEvent);
}

void TzvPooledTickThread::InnerExecute() {
  constexpr int32_t zvptMaxTickErrors = 11;
  bool tickNow = ptTickAtStart();
  while (!Terminated()) {
    if (!tickNow && ptTransport->btThreadWait(ptShutdownEvent, ptInterval())) break;
    tickNow = false;
    if (Terminated()) break;
    try {
      ptTick();
    } catch (...) {
      // The count covers the thread's whole life and a good tick does not reset it: after the
      // tenth exception the loop goes on, the eleventh makes fetch_add(1) + 1 equal 11 and ends
      // it. The tick is counted here because the break skips the increment below.
      if (ptErrors.fetch_add(1) + 1 >= zvptMaxTickErrors) {
        ++ptTicks;
        break;
      }
    }
    ++ptTicks;
  }
}

TzvHeartbeatThread::TzvHeartbeatThread(TzvBasePooledTransport* aTransport)
    : TzvPooledTickThread(aTransport, zvTransportThreadPrioritySystem(aTransport->HeartbeatThreadPriority()), u"TzvHeartbeatThread") {}

void TzvHeartbeatThread::hbtHeartbeat() {
  ptTransport->btSendKeepAlive();
}

TzvWatchdogThread::TzvWatchdogThread(TzvBasePooledTransport* aTransport)
    : TzvPooledTickThread(aTransport, zvTransportThreadPrioritySystem(aTransport->WatchdogThreadPriority()), u"TzvWatchdogThread") {}

void TzvWatchdogThread::wdtWatchdog() {
  TzvplCompletionQueue* q = ptTransport->CompletionQueue();
  if (q == nullptr) {
    ptTransport->btCheckLostConnections();
    return;
  }
  // A posted completion needs a worker to take it; posting while none waits would add one more to
  // the queue with each tick. A skipped check is not made up, the next tick tests again.
  if (ptTransport->WaitingWorkers() > 0 && ptTransport->RemoteTransportCount() > 0)
    q->Post(zvckWatchdog, 0, 0, nullptr);
}

bool TzvBasePooledTransport::btThreadWait(TzvplEventHandle aShutdown, uint32_t aInterval) {
  if (ThreadWait) return ThreadWait(aShutdown, aInterval);
  // An interval of 0 never ticks by itself (the thread is only started with a non-zero one).
  return zvplWaitForEvent(aShutdown, aInterval == 0 ? zvplInfinite : aInterval) == zvplWaitObject0;
}

// ---- callback threads -----------------------------------------------------------------------------------------------

TzvBaseCallbackThread::TzvBaseCallbackThread(TzvBasePooledTransport* aTransport)
    : TzvInitThread(zvTransportThreadPrioritySystem(aTransport->CallbackThreadPriority())), bctTransport(aTransport) {
  zvtName = u"[" + aTransport->Name() + u": " + aTransport->ClassName() + u"] TzvBaseCallbackThread";
}

TzvBaseCallbackThread::~TzvBaseCallbackThread() = default;

TzvThreadExceptionClass TzvBaseCallbackThread::ThreadExceptionClass() const {
  return zvThreadExceptionClassOf<EzvInitThread>(u"EzvInitThread");
}

void TzvBaseCallbackThread::Shutdown() {
  Terminate();
  // The thread clears bctConnection under the lock before it frees the connection.
  std::lock_guard<std::mutex> guard(bctLock);
  if (bctConnection != nullptr) bctConnection->ForceDisconnect();
}

void TzvBaseCallbackThread::InnerExecute() {
  // Start: a pooled connection, offered to the server with type 30.
  TzvBaseClientConnection* c = nullptr;
  try {
    c = bctTransport->btGetConnection();
    {
      std::lock_guard<std::mutex> guard(bctLock);
      bctConnection = c;
    }
    // Closes the gap with Shutdown, which terminates first and then looks at bctConnection: either
    // it found the connection stored above and cut it, or it came earlier and Terminated() is true
    // here. Without this test the thread could go on to a read that Shutdown no longer ends.
    if (Terminated()) throw EzvPooledTransportException(nullptr, zvrcLostCommunication);
    // With support, the server's reply is awaited here and a refusal counts as a failed start;
    // otherwise the message is written in the run part below and no reply is awaited.
    if (bctTransport->btSupportsCallbackConnection()) {
      bctTransport->WriteMessage(c, bctTransport->TransportID(), 0, 0, 0, zvmtCallbackConnection, 0, 0, 0, nullptr,
                                 0);
      TzvBaseHeader answer;
      c->Read(answer, nullptr, 0);
      if (answer.bhMsgType != zvmtCallbackConnectionReply) throw EzvPooledTransportException(nullptr, zvrcLostCommunication);
      if (answer.bhErrorCode != 0) throw EzvPooledTransportException(nullptr, static_cast<TzvResult>(answer.bhErrorCode));
    }
  } catch (...) {
    // Rethrows to tell the exception types apart: an EzvBaseException gives its own code, anything
    // else counts as lost communication. A code of 0 is replaced too, since 0 in bctStartResult
    // stands for a good start.
    TzvResult code = zvrcLostCommunication;
    try {
      throw;
    } catch (const EzvBaseException& e) {
      code = e.ErrorCode();
    } catch (...) {
    }
    bctStartResult.store(code != 0 ? code : zvrcLostCommunication);
    {
      std::lock_guard<std::mutex> guard(bctLock);
      bctConnection = nullptr;
    }
    if (c != nullptr) c->Free();
    return;
  }
  // Run: serve what the server sends until told to stop or the connection is cut.
  try {
    if (!bctTransport->btSupportsCallbackConnection())
      bctTransport->WriteMessage(c, bctTransport->TransportID(), 0, 0, 0, zvmtCallbackConnection, 0, 0, 0, nullptr,
                                 0);
    bctOffered.store(true);
    while (!Terminated() && !c->bcForcedDisconnect.load()) {
      c->ReadMessage([this, c](const TzvBaseHeader& aHeader, int32_t aDataLen, const void* aData) {
        bctTransport->btDispatchMessage(c, aHeader, aDataLen, aData);
      });
    }
  } catch (...) {
  }
  // End.
  try {
    c->ForceDisconnect();
  } catch (...) {
  }
  {
    std::lock_guard<std::mutex> guard(bctLock);
    bctConnection = nullptr;
  }
  c->Free();
}

void TzvBasePooledTransport::btCreateCallbackThread() {
  auto* t = zvCreateThread<TzvBaseCallbackThread>(this);
  TzvPadlockGuard guard(btCallbackThreadsLock);
  btCallbackThreads.push_back(t);
}

int32_t TzvBasePooledTransport::CallbackThreadCountRunning() {
  TzvPadlockGuard guard(btCallbackThreadsLock);
  return static_cast<int32_t>(btCallbackThreads.size());
}

// ---- client keep-alive ----------------------------------------------------------------------------------------------

void TzvBasePooledTransport::btSendKeepAlive() {
  if (btMode != TzvTransportMode::zvtmSend) return;
  // Tries one connection after another until a keep-alive is written or the transport has failed,
  // so a dead connection costs a retry and not a tick error.
  while (!btFailed.load()) {
    TzvBaseClientConnection* c = nullptr;
    try {
      c = btGetConnection();
    } catch (...) {
      // btGetConnection failed the transport (two failed connects, or a refused attach).
      if (btFailed.load()) return;
      throw;
    }
    try {
      WriteMessage(c, btTransportID.load(), 0, 0, 0, zvmtKeepAlive, 0, btCompressType, 0, nullptr, 0);
    } catch (...) {
      c->Free(); // this connection is gone; the next attempt takes another one
      continue;
    }
    c->Deactivate();
    return;
  }
}

// ---- server lost-connection check -----------------------------------------------------------------------------------

void TzvBasePooledTransport::btCheckLostConnections() {
  // Works in two passes: the first, under the list lock, keeps the Lock on each remote transport
  // that is due; the second calls brtFail with the list lock released and unlocks the transport
  // only after that.
  std::vector<TzvBaseRemoteTransport*> due;
  {
    TzvPadlockGuard guard(btRemoteTransportsLock);
    for (auto it = btRemoteTransports.rbegin(); it != btRemoteTransports.rend(); ++it) {
      TzvBaseRemoteTransport* rt = *it;
      rt->Lock();
      bool isDue = false;
      const bool lost = rt->brtIsLost.load();
      // With a heartbeat interval of 30000 ms, a last message 60000 ms ago is not yet due, one
      // 60001 ms ago is. A transport already marked lost is measured against
      // btLostConnectionTimeout instead; one with interval 0 is passed over unless it is lost.
      if ((rt->brtHeartbeatInterval > 0 || lost) && rt->brtDestroying.load() == 0 && rt->brtFailed.load() == 0) {
        const uint64_t now = zvGetTickCount64();
        const uint64_t last = rt->brtLastMessage.load();
        if (last < now) {
          if (lost)
            isDue = last + btLostConnectionTimeout < now;
          else
            isDue = last + 2 * rt->brtHeartbeatInterval < now;
        }
      }
      if (isDue)
        due.push_back(rt);
      else
        rt->Unlock();
    }
  }
  for (TzvBaseRemoteTransport* rt : due) {
    try {
      rt->brtFail();
    } catch (...) {
    }
    rt->Unlock();
  }
}

// ---- start and stop of the threads ----------------------------------------------------------------------------------

void TzvBasePooledTransport::btStartListenThreads() {
  if (btWatchdogInterval != 0 && btWatchdogThread == nullptr)
    btWatchdogThread = zvCreateThread<TzvWatchdogThread>(this);
}

void TzvBasePooledTransport::btStartSendThreads() {
  for (uint32_t i = 0; i < btCallbackThreadCount; ++i)
    btCreateCallbackThread();
  if (btHeartbeatInterval != 0 && btHeartbeatThread == nullptr)
    btHeartbeatThread = zvCreateThread<TzvHeartbeatThread>(this);
}

void TzvBasePooledTransport::btStopHeartbeatAndWatchdog() {
  const auto stop = [](TzvPooledTickThread* aThread) {
    if (aThread == nullptr) return;
    aThread->Shutdown();
    aThread->Free(); // waits for the thread: a tick in progress ends first
  };
  TzvHeartbeatThread* heartbeat = btHeartbeatThread;
  btHeartbeatThread = nullptr;
  stop(heartbeat);
  TzvWatchdogThread* watchdog = btWatchdogThread;
  btWatchdogThread = nullptr;
  stop(watchdog);
}

void TzvBasePooledTransport::btStopCallbackThreads() {
  std::vector<TzvBaseCallbackThread*> threads;
  {
    TzvPadlockGuard guard(btCallbackThreadsLock);
    threads.swap(btCallbackThreads);
  }
  // All are told to stop before the first is waited for, so the threads wind down side by side. An
  // exception from one is swallowed so that the others are still reached.
  for (TzvBaseCallbackThread* t : threads) {
    try {
      t->Shutdown();
    } catch (...) {
    }
  }
  // Each one leaves its blocked read at once; Free waits for the end.
  for (TzvBaseCallbackThread* t : threads) {
    try {
      t->Free();
    } catch (...) {
    }
  }
}
