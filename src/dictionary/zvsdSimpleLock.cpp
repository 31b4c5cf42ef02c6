#include "zvsdSimpleLock.h"

#include <pthread.h>
#include <time.h>

#include "zvllException.h"
#include "zvllLockedFuncs.h"
#include "zvllTickCount.h"
#include "zvsdSessionStatsSnapshot.h"
#include "platform/zvplSpinWait.h"

namespace {

int64_t PerformanceCounter() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

uint64_t ThreadCycles(clockid_t aClock) noexcept {
  timespec ts{};
  if (clock_gettime(aClock, &ts) != 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// The process-wide statistics list (newest first) and its padlock, made on first use.
TzvPadlock& StatsListLock() {
  static TzvPadlock lock;
  return lock;
}
TzvSessionStats* gStatsHead = nullptr;
int32_t gStatsNumber = 0;

thread_local TzvSessionStats* tCurrentStats = nullptr;

// The spin flag in the lock's owner word.
constexpr uint32_t cSpinFlag = 0x80000000u;

// Between attempts at a word another thread holds for a few instructions.
void SpinWait(uint32_t aAttempt) noexcept {
  zvplSpinWait(aAttempt);
}

// The owner's request-failed byte is written by other threads (Failed) while the owner reads it.
std::atomic_ref<bool> FlagRef(bool* aFlag) noexcept {
  return std::atomic_ref<bool>(*aFlag);
}

} // namespace

// ---- TzvSessionStats -----------------------------------------------------------------------------------------------

TzvSessionStats::TzvSessionStats(const TzvString& aUserName, const TzvString& aConnectedFrom)
    : assStarted(zvNow()), assUserName(aUserName), assConnectedFrom(aConnectedFrom) {
  TzvPadlockGuard guard(StatsListLock());
  assSessionNumber = gStatsNumber++;
  assNext = gStatsHead;
  gStatsHead = this;
}

TzvSessionStats::~TzvSessionStats() {
  if (tCurrentStats == this) tCurrentStats = nullptr;
  TzvPadlockGuard guard(StatsListLock());
  for (TzvSessionStats** p = &gStatsHead; *p != nullptr; p = &(*p)->assNext) {
    if (*p == this) {
      *p = assNext;
      break;
    }
  }
}

TzvSessionStats* TzvSessionStats::Current() noexcept {
  return tCurrentStats;
}

TzvSessionStats* TzvSessionStats::Head() {
  TzvPadlockGuard guard(StatsListLock());
  return gStatsHead;
}

std::vector<TzvSessionStatsRow> zvSessionStatsSnapshot(const TzvSessionStats* aOnly) {
  std::vector<TzvSessionStatsRow> rows;
  TzvPadlockGuard guard(StatsListLock());
  for (TzvSessionStats* s = gStatsHead; s != nullptr; s = s->Next()) {
    if (aOnly != nullptr && s != aOnly) continue;
    TzvSessionStatsRow row;
    row.Counters = s->Update();
    row.SessionNumber = s->SessionNumber();
    row.Started = s->Started();
    row.Closed = s->Closed();
    row.UserName = s->UserName();
    row.ConnectedFrom = s->ConnectedFrom();
    rows.push_back(std::move(row));
  }
  return rows;
}

void TzvSessionStats::Count(TzvSessionStatsCounter aCounter, int64_t aCount) {
  TzvSessionStats* current = tCurrentStats;
  if (current == nullptr) return;
  TzvPadlockGuard guard(current->assLock);
  current->assCounters[aCounter] += aCount;
}

void TzvSessionStats::AddElapsedLocked(bool aRestart) {
  if (!assInCall) return;
  int64_t now = PerformanceCounter();
  uint64_t cycles = ThreadCycles(assCurrentThread);
  assCounters[TzvSessionStatsCounter::sscTime] += now - assEnterTime;
  if (cycles >= assEnterThreadCycle)
    assCounters[TzvSessionStatsCounter::sscCycles] += static_cast<int64_t>(cycles - assEnterThreadCycle);
  if (aRestart) {
    assEnterTime = now;
    assEnterThreadCycle = cycles;
  } else {
    assEnterTime = 0;
    assEnterThreadCycle = 0;
    assCurrentThread = 0;
    assInCall = false;
  }
}

void TzvSessionStats::Enter() {
  {
    TzvPadlockGuard guard(assLock);
    if (assClosed != 0) return;
    // The thread's own CPU clock can be read from other threads too (Update while the call runs).
    clockid_t clock = CLOCK_THREAD_CPUTIME_ID;
    if (pthread_getcpuclockid(pthread_self(), &clock) != 0) clock = CLOCK_THREAD_CPUTIME_ID;
    assCurrentThread = clock;
    assEnterThreadCycle = ThreadCycles(clock);
    assEnterTime = PerformanceCounter();
    assInCall = true;
    assCounters[TzvSessionStatsCounter::sscCalls] += 1;
  }
  tCurrentStats = this;
}

void TzvSessionStats::Leave() {
  if (tCurrentStats == this) tCurrentStats = nullptr;
  TzvPadlockGuard guard(assLock);
  if (assClosed != 0) return;
  AddElapsedLocked(false);
}

void TzvSessionStats::Close() {
  Leave();
  TzvPadlockGuard guard(assLock);
  if (assClosed == 0) assClosed = zvNow();
}

TzvSessionStatsCounters TzvSessionStats::Update() {
  TzvPadlockGuard guard(assLock);
  AddElapsedLocked(true);
  assExtClosed = assClosed;
  assExtCounters = assCounters;
  TzvSessionStatsCounters result = assCounters;
  result[TzvSessionStatsCounter::sscTime] /= (zvcSessionStatsCounterFrequency / 1000);
  return result;
}

// ---- TzvSimpleLock -------------------------------------------------------------------------------------------------

TzvSimpleLock::TzvSimpleLock(TzvFailedCleanup aFailedCleanup, TzvSessionStats* aStats,
                             TzvFailedFlagSource aFailedFlagSource)
    : slStats(aStats), slFailedCleanup(std::move(aFailedCleanup)), slFailedFlagSource(aFailedFlagSource) {}

TzvSimpleLock::~TzvSimpleLock() {
  if (slStats != nullptr) {
    slStats->Close();
    zvFreeAndNil(slStats);
  }
}

uint32_t TzvSimpleLock::LockingThread() const noexcept {
  return slOwner.load(std::memory_order_acquire) & ~cSpinFlag;
}

int32_t TzvSimpleLock::LockCount() const noexcept {
  return std::atomic_ref<const int32_t>(slLockCount).load(std::memory_order_relaxed);
}

uint32_t TzvSimpleLock::AcquireSpin() noexcept {
  for (uint32_t attempt = 0;; ++attempt) {
    uint32_t word = slOwner.load(std::memory_order_relaxed);
    if ((word & cSpinFlag) == 0 &&
        slOwner.compare_exchange_weak(word, word | cSpinFlag, std::memory_order_acquire, std::memory_order_relaxed))
      return word;
    SpinWait(attempt);
  }
}

void TzvSimpleLock::ReleaseSpin(uint32_t aOwner) noexcept {
  slOwner.store(aOwner, std::memory_order_release);
}

void TzvSimpleLock::AcquireOwnSpin(uint32_t aSelf) noexcept {
  for (uint32_t attempt = 0;; ++attempt) {
    uint32_t word = aSelf;
    if (slOwner.compare_exchange_weak(word, aSelf | cSpinFlag, std::memory_order_acquire, std::memory_order_relaxed))
      return;
    SpinWait(attempt);
  }
}

void TzvSimpleLock::ReleaseAll(uint32_t aSelf, bool aCleanup, TzvRef<TzvSimpleLock>& aPin) noexcept {
  if (!aCleanup) {
    ReleaseSpin(0);
    return;
  }
  // The cleanup runs while this thread still owns the lock, so no other request enters meanwhile; the spin flag is
  // given back first (the cleanup sleeps and frees objects, and Failed must not spin on it meanwhile).
  aPin = this;
  ReleaseSpin(aSelf);
  RunCleanup();
  // Ownership alone: a Failed may hold the flag for a moment, and the compare-exchange waits it out.
  for (uint32_t attempt = 0;; ++attempt) {
    uint32_t word = aSelf;
    if (slOwner.compare_exchange_weak(word, 0u, std::memory_order_release, std::memory_order_relaxed)) return;
    SpinWait(attempt);
  }
}

bool TzvSimpleLock::KeepForRequest() noexcept {
  TzvRequestCleanupScope* scope = TzvRequestCleanupScope::Current();
  if (scope == nullptr || !scope->Keep(this)) return false;
  // Claimed: no request is counted from now on (the cleanup then waits for the ones in flight and the keeper).
  slRequests.fetch_or(cRequestsCleanupLeft, std::memory_order_acq_rel);
  return true;
}

void TzvSimpleLock::RaiseReentered() {
  // The refusal is logged with this session's identity; the thread's own context comes back afterwards.
  TzvExceptionHookInfo* previous = zvGetExceptionHookInfo();
  zvSetExceptionHookInfo(&slExceptionHookInfo);
  try {
    throw EzvBaseException(zvrcSystemReentered);
  } catch (...) {
    zvSetExceptionHookInfo(previous);
    throw;
  }
}

bool TzvSimpleLock::RunCleanup() noexcept {
  // The calling thread's own request does not hold the cleanup back: it is the one running it.
  return RunCleanupCounting(TzvRequestCleanupScope::EnteredCurrent(this));
}

bool TzvSimpleLock::RunCleanupCounting(bool aOwnCounted) noexcept {
  const uint32_t own = aOwnCounted ? 1u : 0u;
  uint32_t word = slRequests.load(std::memory_order_acquire);
  for (;;) {
    if ((word & cRequestsCleanupBegun) != 0) return false;
    const bool now = (word & cRequestCountMask) == own;
    const uint32_t next = word | (now ? cRequestsCleanupBegun : cRequestsCleanupLeft);
    if (slRequests.compare_exchange_weak(word, next, std::memory_order_acq_rel, std::memory_order_acquire)) {
      if (!now) return false;
      break;
    }
  }
  RunCleanupNow();
  return true;
}

void TzvSimpleLock::RunCleanupNow() noexcept {
  // A failing cleanup must not keep the session from ending.
  try {
    if (slFailedCleanup) slFailedCleanup();
  } catch (...) {
  }
}

bool TzvSimpleLock::EnterRequest() noexcept {
  uint32_t word = slRequests.load(std::memory_order_relaxed);
  for (;;) {
    if ((word & (cRequestsCleanupLeft | cRequestsCleanupBegun)) != 0) return false;
    if (slRequests.compare_exchange_weak(word, word + 1, std::memory_order_acq_rel, std::memory_order_relaxed))
      return true;
  }
}

void TzvSimpleLock::LeaveRequest() noexcept {
  const uint32_t before = slRequests.fetch_sub(1, std::memory_order_acq_rel);
  if (before != (cRequestsCleanupLeft | 1u)) [[likely]]
    return;
  // The last request of a session whose cleanup was left to it. Nobody can enter now, but the keeper of the claim may
  // find the count at 0 as well (a scope that counted nothing): whoever marks the start runs it.
  uint32_t expected = cRequestsCleanupLeft;
  if (!slRequests.compare_exchange_strong(expected, cRequestsCleanupBegun, std::memory_order_acq_rel)) return;
  const TzvRef<TzvSimpleLock> pin(this);
  RunCleanupNow();
}

void TzvSimpleLock::RaisePermanent() {
  throw EzvBaseException(zvrcInvalidHandle, TzvString(zvcFailedPermanentMessage));
}

void TzvSimpleLock::RaiseCancelledReentry() {
  slFailed.store(0);
  throw EzvBaseException(zvrcTimeout, TzvString(zvcProcessingCancelledMessage));
}

void TzvSimpleLock::Lock() {
  zvCheckFatalExceptionFlag();
  if (slFailedPermanent.load(std::memory_order_relaxed) != 0) [[unlikely]]
    RaisePermanent();
  // Only this thread puts its id into the word and takes it out, so it reads its own ownership without a fence.
  if ((slOwner.load(std::memory_order_relaxed) & ~cSpinFlag) == zvplCurrentThreadId()) [[unlikely]] {
    LockAgain();
    return;
  }
  // The byte's source may take locks of its own, so it is asked before the spin flag is held. Only this object is
  // kept across the call: the thread's id is read again after it (a thread-local word), which keeps the first
  // entry's frame small.
  bool* flag = slFailedFlagSource != nullptr ? slFailedFlagSource() : nullptr;
  const uint32_t self = zvplCurrentThreadId();
  uint32_t word = 0;
  if (!slOwner.compare_exchange_strong(word, self | cSpinFlag, std::memory_order_acquire, std::memory_order_relaxed))
      [[unlikely]]
    AcquireFirst(self, word);
  // Ownership and the flag at once: no failure can land between this look at the failure state and the attachment of
  // the thread's byte below. The permanent mark is read once: Failed sets it before it takes the flag.
  const uint8_t permanent = slFailedPermanent.load();
  if ((permanent | slFailed.load()) != 0) [[unlikely]]
    RefuseFirstEntry(self, permanent != 0);
  slFailedFlag = flag;
  if (flag != nullptr) {
    slFailedOrg = FlagRef(flag).load(std::memory_order_relaxed);
    FlagRef(flag).store(false, std::memory_order_relaxed);
  }
  SetLockCount(1);
  ReleaseSpin(self);
  slPrevHookInfo = zvGetExceptionHookInfo();
  if (slStats != nullptr) [[unlikely]]
    slStats->Enter();
  zvSetExceptionHookInfo(&slExceptionHookInfo);
}

void TzvSimpleLock::LockAgain() {
  // A cancellation stops the owner's next nested entry too (the request then unwinds with it).
  if (slFailed.load(std::memory_order_relaxed) != 0) [[unlikely]]
    RaiseCancelledReentry();
  SetLockCount(slLockCount + 1);
  zvSetExceptionHookInfo(&slExceptionHookInfo);
}

void TzvSimpleLock::AcquireFirst(uint32_t aSelf, uint32_t aWord) {
  for (uint32_t attempt = 0;; ++attempt) {
    // Another thread owns the session: refused at once. A free word with the flag set is a Failed at work.
    if ((aWord & ~cSpinFlag) != 0) RaiseReentered();
    SpinWait(attempt);
    aWord = 0;
    if (slOwner.compare_exchange_weak(aWord, aSelf | cSpinFlag, std::memory_order_acquire, std::memory_order_relaxed))
      return;
  }
}

void TzvSimpleLock::RefuseFirstEntry(uint32_t aSelf, bool aPermanent) {
  // Declared first so that it goes last: the cleanup may drop every other reference to this lock.
  TzvRef<TzvSimpleLock> pin;
  bool cleanup = false;
  if (!aPermanent) {
    slFailed.store(0);
  } else if (!slFailedCleanedup) {
    slFailedCleanedup = true;
    cleanup = true;
  }
  // A permanent failure that arrived while nobody held the session and found its cleanup taken by nobody: it runs
  // here, or at the end of the request being served on this thread.
  if (cleanup && KeepForRequest()) cleanup = false;
  ReleaseAll(aSelf, cleanup, pin);
  if (aPermanent) throw EzvBaseException(zvrcInvalidHandle, TzvString(zvcFailedPermanentMessage));
  throw EzvBaseException(zvrcTimeout, TzvString(zvcProcessingCancelledMessage));
}

void TzvSimpleLock::Unlock(TzvResult& aResult) {
  const uint32_t self = zvplCurrentThreadId();
  if ((slOwner.load(std::memory_order_relaxed) & ~cSpinFlag) != self) [[unlikely]]
    RaiseReentered();
  if (slLockCount > 1) {
    SetLockCount(slLockCount - 1);
    return;
  }
  // The last release of a session that keeps statistics goes the general way.
  if (slStats != nullptr) [[unlikely]] {
    (void)DoUnlock(aResult, false);
    return;
  }
  // The last release without a failure: the general way's steps, less its keep-alive and cleanup, which only a failed
  // session needs. The failure state is read under the spin flag (Failed writes it under the flag only).
  uint32_t word = self;
  if (!slOwner.compare_exchange_strong(word, self | cSpinFlag, std::memory_order_acquire, std::memory_order_relaxed))
      [[unlikely]] {
    (void)DoUnlock(aResult, false);
    return;
  }
  if ((slFailedPermanent.load() | slFailed.load()) != 0) [[unlikely]] {
    (void)FinishUnlock(aResult, false, self);
    return;
  }
  SetLockCount(0);
  if (slFailedFlag != nullptr) FlagRef(slFailedFlag).store(slFailedOrg, std::memory_order_relaxed);
  slFailedFlag = nullptr;
  // Read by LastLocked only once the owner is gone, so an old reading of the coarse clock does.
  slLastLocked.store(zvGetCoarseTickCount64(), std::memory_order_relaxed);
  TzvExceptionHookInfo* previous = slPrevHookInfo;
  slPrevHookInfo = nullptr;
  ReleaseSpin(0);
  zvSetExceptionHookInfo(previous);
}

bool TzvSimpleLock::UnlockDeferringCleanup(TzvResult& aResult) {
  return DoUnlock(aResult, true);
}

bool TzvSimpleLock::DoUnlock(TzvResult& aResult, bool aDefer) {
  const uint32_t self = zvplCurrentThreadId();
  if ((slOwner.load(std::memory_order_relaxed) & ~cSpinFlag) != self) RaiseReentered();
  if (slLockCount > 1) {
    SetLockCount(slLockCount - 1);
    return false;
  }

  if (slStats != nullptr) slStats->Leave();
  AcquireOwnSpin(self);
  return FinishUnlock(aResult, aDefer, self);
}

bool TzvSimpleLock::FinishUnlock(TzvResult& aResult, bool aDefer, uint32_t aSelf) {
  // Declared first so that it goes last: the cleanup may drop every other reference to this lock.
  TzvRef<TzvSimpleLock> pin;
  bool cleanup = false;
  bool cancelled = false;
  SetLockCount(0);
  if (slFailedFlag != nullptr) FlagRef(slFailedFlag).store(slFailedOrg, std::memory_order_relaxed);
  slFailedFlag = nullptr;
  if (slFailedPermanent.load() && !slFailedCleanedup) {
    slFailedCleanedup = true;
    cleanup = true;
  } else if (slFailed.load()) {
    slFailed.store(0);
    cancelled = true;
  }
  // Read by LastLocked only once the owner is gone, so an old reading of the coarse clock does.
  slLastLocked.store(zvGetCoarseTickCount64(), std::memory_order_relaxed);
  TzvExceptionHookInfo* previous = slPrevHookInfo;
  slPrevHookInfo = nullptr;
  // A deferred cleanup runs later; the session is failed for good by then, so no request enters either. Inside a
  // request the cleanup waits for the request's end the same way.
  if (cleanup && !aDefer && KeepForRequest()) cleanup = false;
  ReleaseAll(aSelf, cleanup && !aDefer, pin);
  if (cancelled && aResult == 0) aResult = zvSetMessage(zvrcTimeout, TzvString(zvcProcessingCancelledSucceededMessage));
  zvSetExceptionHookInfo(previous);
  return cleanup && aDefer;
}

void TzvSimpleLock::Failed(bool aPermanent, bool aWait) {
  if (aPermanent) slFailedPermanent.store(1);
  bool cleanup = false;
  const uint32_t owner = AcquireSpin();
  const bool permanentPending = slFailedPermanent.load() != 0 && !slFailedCleanedup;
  if (slFailed.load() == 0 || permanentPending) {
    slFailed.store(1);
    if (slFailedFlag != nullptr) FlagRef(slFailedFlag).store(true, std::memory_order_relaxed);
    if (permanentPending && LockCount() == 0) {
      slFailedCleanedup = true;
      cleanup = true;
    }
  }
  ReleaseSpin(owner);
  // A wait of the owner's request (a table it waits for) ends now and finds its byte set.
  if (owner != 0 && owner != zvplCurrentThreadId()) TzvFailureWakeScope::WakeThread(owner);
  // With the lock free the cleanup runs here; otherwise the owner's last Unlock runs it.
  if (cleanup) RunCleanup();

  if (!aPermanent || !aWait) return;
  // The caller waits for the session's cleanup (it destroys the session): a request being served on this thread does
  // not hold the cleanup back any more, and one it kept runs here, unless other requests are still in flight.
  TzvRequestCleanupScope::LeaveCurrent(this);
  if (TzvRequestCleanupScope::RunKept(this)) return;
  // The owner itself cannot wait for its own last Unlock.
  if (LockingThread() != zvplCurrentThreadId()) slFailedCleanupDone.Wait(zvcFailedCleanupWaitMs);
}

bool TzvSimpleLock::TakeFailedCleanup() {
  bool take = false;
  const uint32_t owner = AcquireSpin();
  if (slFailedPermanent.load() != 0 && !slFailedCleanedup) {
    slFailedCleanedup = true;
    take = true;
  }
  ReleaseSpin(owner);
  // The taker runs it now: no request is counted any more, and none runs it.
  if (take) slRequests.fetch_or(cRequestsCleanupBegun, std::memory_order_acq_rel);
  return take;
}

void TzvSimpleLock::SetFailedCleanupDone() {
  slFailedCleanupDone.Set();
}

bool TzvSimpleLock::IsFailedPermanent() {
  return slFailedPermanent.load() != 0;
}

uint64_t TzvSimpleLock::LastLocked() {
  if (LockingThread() != 0) return zvGetTickCount64();
  return slLastLocked.load();
}

// ---- TzvRequestCleanupScope ----------------------------------------------------------------------------------------

namespace {
thread_local TzvRequestCleanupScope* tRequestCleanupScope = nullptr;
} // namespace

TzvRequestCleanupScope::TzvRequestCleanupScope() noexcept : fOuter(tRequestCleanupScope) {
  if (fOuter == nullptr) tRequestCleanupScope = this;
}

TzvRequestCleanupScope::~TzvRequestCleanupScope() {
  if (fOuter != nullptr) return;
  tRequestCleanupScope = nullptr;
  // In the order claimed; each lock stays alive until its cleanup ran. A cleanup that other requests of the session
  // still hold back is left to the last of them (this request's own count does not hold it back).
  for (TzvRef<TzvSimpleLock>& lock : fClaimed)
    (void)lock->RunCleanupCounting(Entered(lock.Get()));
  // The request's end: a cleanup left to it runs in the last one's LeaveRequest.
  if (fEntered) fEntered->LeaveRequest();
  for (TzvRef<TzvSimpleLock>& lock : fMoreEntered)
    lock->LeaveRequest();
}

TzvRequestCleanupScope* TzvRequestCleanupScope::Current() noexcept {
  return tRequestCleanupScope;
}

bool TzvRequestCleanupScope::Keep(TzvSimpleLock* aLock) noexcept {
  try {
    fClaimed.emplace_back(aLock);
    return true;
  } catch (...) {
    return false;
  }
}

bool TzvRequestCleanupScope::RunKept(TzvSimpleLock* aLock) noexcept {
  TzvRequestCleanupScope* scope = tRequestCleanupScope;
  if (scope == nullptr) return false;
  for (auto it = scope->fClaimed.begin(); it != scope->fClaimed.end(); ++it) {
    if (it->Get() != aLock) continue;
    const TzvRef<TzvSimpleLock> lock = std::move(*it);
    scope->fClaimed.erase(it);
    return lock->RunCleanup();
  }
  return false;
}

bool TzvRequestCleanupScope::EnterMore(TzvSimpleLock* aLock) noexcept {
  if (Entered(aLock)) return true;
  try {
    // Room first, so that a count taken is always given back.
    if (fEntered) fMoreEntered.reserve(fMoreEntered.size() + 1);
  } catch (...) {
    return false;
  }
  if (!aLock->EnterRequest()) return false;
  if (!fEntered)
    fEntered = aLock;
  else
    fMoreEntered.emplace_back(aLock);
  return true;
}

bool TzvRequestCleanupScope::Entered(const TzvSimpleLock* aLock) const noexcept {
  if (fEntered.Get() == aLock) return true;
  for (const TzvRef<TzvSimpleLock>& lock : fMoreEntered)
    if (lock.Get() == aLock) return true;
  return false;
}

bool TzvRequestCleanupScope::EnteredCurrent(TzvSimpleLock* aLock) noexcept {
  const TzvRequestCleanupScope* scope = tRequestCleanupScope;
  return scope != nullptr && scope->Entered(aLock);
}

void TzvRequestCleanupScope::LeaveCurrent(TzvSimpleLock* aLock) noexcept {
  TzvRequestCleanupScope* scope = tRequestCleanupScope;
  if (scope == nullptr) return;
  TzvRef<TzvSimpleLock> lock;
  if (scope->fEntered.Get() == aLock) {
    lock = std::move(scope->fEntered);
    scope->fEntered = nullptr;
  } else {
    for (auto it = scope->fMoreEntered.begin(); it != scope->fMoreEntered.end(); ++it) {
      if (it->Get() != aLock) continue;
      lock = std::move(*it);
      scope->fMoreEntered.erase(it);
      break;
    }
  }
  if (lock) lock->LeaveRequest();
}

// ---- TzvFailureWakeScope -------------------------------------------------------------------------------------------

namespace {

// The waits under way, in a list under its padlock; the count lets a Failed without any pass by.
TzvPadlock& FailureWaitsLock() {
  static TzvPadlock lock;
  return lock;
}
TzvFailureWakeScope* gFailureWaitsHead = nullptr;
std::atomic<int32_t> gFailureWaitCount{0};

} // namespace

TzvFailureWakeScope::TzvFailureWakeScope(TzvEvent* aEvent) noexcept
    : fThread(zvplCurrentThreadId()), fEvent(aEvent) {
  TzvPadlockGuard guard(FailureWaitsLock());
  fNext = gFailureWaitsHead;
  if (fNext != nullptr) fNext->fPrev = this;
  gFailureWaitsHead = this;
  gFailureWaitCount.fetch_add(1);
  // Paired with the fence of WakeThread: either that Failed sees this wait counted, or the waiter's next look at its
  // byte sees the failure.
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

TzvFailureWakeScope::~TzvFailureWakeScope() {
  TzvPadlockGuard guard(FailureWaitsLock());
  if (fPrev != nullptr)
    fPrev->fNext = fNext;
  else
    gFailureWaitsHead = fNext;
  if (fNext != nullptr) fNext->fPrev = fPrev;
  gFailureWaitCount.fetch_sub(1);
}

void TzvFailureWakeScope::WakeThread(uint32_t aThreadId) noexcept {
  // The request-failed byte was written before this look; a wait registered after it reads the byte itself.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (gFailureWaitCount.load() == 0) return;
  TzvPadlockGuard guard(FailureWaitsLock());
  for (TzvFailureWakeScope* w = gFailureWaitsHead; w != nullptr; w = w->fNext)
    if (w->fThread == aThreadId && w->fEvent != nullptr) w->fEvent->SignalEvent();
}
