#include "zvsdSimpleLock.h"

#include <pthread.h>
#include <time.h>

#include "zvllException.h"
#include "zvllLockedFuncs.h"
#include "zvllTickCount.h"
#include "zvsdSessionStatsSnapshot.h"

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
  return std::atomic_ref<const uint32_t>(slLockingThread).load();
}

int32_t TzvSimpleLock::LockCount() const noexcept {
  return std::atomic_ref<const int32_t>(slLockCount).load();
}

void TzvSimpleLock::AcquireSpin() noexcept {
  while (LockedCompareExchange(slFailedSpinlock, 1, 0) != 0) {
    timespec ts{0, 1000000};
    nanosleep(&ts, nullptr);
  }
}

void TzvSimpleLock::ReleaseSpin() {
  if (LockedCompareExchange(slFailedSpinlock, 0, 1) != 1) throw EzvBaseException(zvrcSystemReentered);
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

void TzvSimpleLock::RunCleanup() noexcept {
  // A failing cleanup must not keep the session from ending.
  try {
    if (slFailedCleanup) slFailedCleanup();
  } catch (...) {
  }
}

void TzvSimpleLock::Lock() {
  zvCheckFatalExceptionFlag();
  if (slFailedPermanent.load()) throw EzvBaseException(zvrcInvalidHandle, TzvString(zvcFailedPermanentMessage));
  if (slFailed.load()) {
    slFailed.store(0);
    throw EzvBaseException(zvrcTimeout, TzvString(zvcProcessingCancelledMessage));
  }

  const uint32_t self = zvplCurrentThreadId();
  const uint32_t previousOwner = LockedCompareExchange(slLockingThread, self, 0u);
  if (previousOwner != 0 && previousOwner != self) RaiseReentered();

  if (LockedInc(slLockCount) == 1) {
    // First entry: attach the thread's request-failed byte, then look again at the failure state, since another
    // thread may have failed the session between the checks above and here.
    bool permanent = false;
    bool failed = false;
    bool cleanup = false;
    bool* flag = slFailedFlagSource != nullptr ? slFailedFlagSource() : nullptr;
    AcquireSpin();
    slFailedFlag = flag;
    if (slFailedFlag != nullptr) {
      slFailedOrg = FlagRef(slFailedFlag).load();
      FlagRef(slFailedFlag).store(slFailed.load() != 0);
    }
    permanent = slFailedPermanent.load() != 0;
    failed = !permanent && slFailed.load() != 0;
    if (permanent || failed) {
      // Refused: undo the acquisition so the session is not left owned by this thread.
      if (failed) slFailed.store(0);
      if (slFailedFlag != nullptr) FlagRef(slFailedFlag).store(slFailedOrg);
      slFailedFlag = nullptr;
      if (permanent && !slFailedCleanedup) {
        slFailedCleanedup = true;
        cleanup = true;
      }
      // The count goes back under the spin flag: a permanent Failed that comes after this point sees the lock free
      // and runs the cleanup itself, instead of leaving it to an Unlock that never comes.
      LockedDec(slLockCount);
    }
    ReleaseSpin();
    if (permanent || failed) {
      // A permanent failure that arrived while this thread was counted left its cleanup to us.
      if (cleanup) RunCleanup();
      LockedCompareExchange(slLockingThread, 0u, self);
      if (permanent) throw EzvBaseException(zvrcInvalidHandle, TzvString(zvcFailedPermanentMessage));
      throw EzvBaseException(zvrcTimeout, TzvString(zvcProcessingCancelledMessage));
    }
    slPrevHookInfo = zvGetExceptionHookInfo();
    if (slStats != nullptr) slStats->Enter();
  }
  zvSetExceptionHookInfo(&slExceptionHookInfo);
}

void TzvSimpleLock::Unlock(TzvResult& aResult) {
  (void)DoUnlock(aResult, false);
}

bool TzvSimpleLock::UnlockDeferringCleanup(TzvResult& aResult) {
  return DoUnlock(aResult, true);
}

bool TzvSimpleLock::DoUnlock(TzvResult& aResult, bool aDefer) {
  const uint32_t self = zvplCurrentThreadId();
  if (LockedCompareExchange(slLockingThread, self, self) != self) RaiseReentered();
  if (LockedDec(slLockCount) > 0) return false;

  if (slStats != nullptr) slStats->Leave();
  bool cleanup = false;
  AcquireSpin();
  if (slFailedFlag != nullptr) FlagRef(slFailedFlag).store(slFailedOrg);
  slFailedFlag = nullptr;
  if (slFailedPermanent.load() && !slFailedCleanedup) {
    slFailedCleanedup = true;
    cleanup = true;
  } else if (slFailed.load()) {
    slFailed.store(0);
    if (aResult == 0) aResult = zvSetMessage(zvrcTimeout, TzvString(zvcProcessingCancelledSucceededMessage));
  }
  ReleaseSpin();
  // The cleanup runs while this thread still owns the lock, so no other request enters meanwhile. A deferred one
  // runs later; the session is failed for good by then, so no request enters either.
  if (cleanup && !aDefer) RunCleanup();

  slLastLocked.store(zvGetTickCount64());
  TzvExceptionHookInfo* previous = slPrevHookInfo;
  slPrevHookInfo = nullptr;
  if (LockedCompareExchange(slLockingThread, 0u, self) != self) throw EzvBaseException(zvrcSystemReentered);
  zvSetExceptionHookInfo(previous);
  return cleanup && aDefer;
}

void TzvSimpleLock::Failed(bool aPermanent, bool aWait) {
  if (aPermanent) slFailedPermanent.store(1);
  bool cleanup = false;
  AcquireSpin();
  const bool permanentPending = slFailedPermanent.load() != 0 && !slFailedCleanedup;
  if (slFailed.load() == 0 || permanentPending) {
    slFailed.store(1);
    if (slFailedFlag != nullptr) FlagRef(slFailedFlag).store(true);
    if (permanentPending && LockCount() == 0) {
      slFailedCleanedup = true;
      cleanup = true;
    }
  }
  ReleaseSpin();
  // With the lock free the cleanup runs here; otherwise the owner's last Unlock runs it.
  if (cleanup) RunCleanup();

  // The owner itself cannot wait for its own last Unlock.
  if (aPermanent && aWait && LockingThread() != zvplCurrentThreadId()) slFailedCleanupDone.Wait(zvcFailedCleanupWaitMs);
}

bool TzvSimpleLock::TakeFailedCleanup() {
  bool take = false;
  AcquireSpin();
  if (slFailedPermanent.load() != 0 && !slFailedCleanedup) {
    slFailedCleanedup = true;
    take = true;
  }
  ReleaseSpin();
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
