#pragma once

// The session lock shared by every object opened in one session, with the session's failure state, and the
// per-session statistics it keeps while a call runs.

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <vector>

#include "zvllConst.h"
#include "zvllExceptionLog.h"
#include "zvllSync.h"
#include "zvllSysUtils.h"
#include "zvllTypes.h"
#include "zvplEvent.h"

// ---- session statistics ----------------------------------------------------------------------------------------

enum class TzvSessionStatsCounter : uint8_t {
  sscCalls = 0,
  sscStatements = 1,
  sscTime = 2,
  sscCycles = 3,
  sscBlocksRead = 4,
  sscBlocksWritten = 5,
  sscTransCommit = 6,
  sscTransRollback = 7,
  sscTransNestedCommit = 8,
  sscTransNestedRollback = 9,
  sscTransDeadlock = 10,
  sscTransCorrupted = 11,
};
inline constexpr int zvcSessionStatsCounterCount = 12;

struct TzvSessionStatsCounters {
  int64_t Values[zvcSessionStatsCounterCount] = {};
  int64_t& operator[](TzvSessionStatsCounter aCounter) noexcept { return Values[static_cast<int>(aCounter)]; }
  int64_t operator[](TzvSessionStatsCounter aCounter) const noexcept { return Values[static_cast<int>(aCounter)]; }
};

// Clocks: the performance counter is CLOCK_MONOTONIC_RAW in nanoseconds (frequency 1e9); thread cycles are the
// thread's CPU time (CLOCK_THREAD_CPUTIME_ID / the thread's CPU clock) in nanoseconds.
inline constexpr int64_t zvcSessionStatsCounterFrequency = 1000000000;

class TzvSessionStats : public TzvObject {
public:
  TzvSessionStats(const TzvString& aUserName, const TzvString& aConnectedFrom);
  ~TzvSessionStats() override;

  // The statistics of the calling thread's current call (nil outside a call).
  static TzvSessionStats* Current() noexcept;
  // The newest entry of the process-wide list.
  static TzvSessionStats* Head();
  // Adds aCount to the counter of the calling thread's current statistics; nothing without them.
  static void Count(TzvSessionStatsCounter aCounter, int64_t aCount);

  // A copy of the counters with sscTime in milliseconds; the running call's time so far is included.
  TzvSessionStatsCounters Update();

  virtual void Enter();
  virtual void Leave();
  virtual void Close();

  TzvSessionStats* Next() const noexcept { return assNext; }
  int32_t SessionNumber() const noexcept { return assSessionNumber; }
  TDateTime Started() const noexcept { return assStarted; }
  TDateTime Closed() const noexcept { return assExtClosed; }
  const TzvString& UserName() const noexcept { return assUserName; }
  const TzvString& ConnectedFrom() const noexcept { return assConnectedFrom; }

private:
  void AddElapsedLocked(bool aRestart);

  TzvPadlock assLock;
  TzvSessionStats* assNext = nullptr;
  int32_t assSessionNumber = 0;
  TDateTime assStarted = 0;
  TDateTime assClosed = 0;
  TzvString assUserName;
  TzvString assConnectedFrom;
  bool assInCall = false;           // a thread is inside a call
  clockid_t assCurrentThread = 0;   // that thread's CPU clock
  int64_t assEnterTime = 0;         // performance counter at entry
  uint64_t assEnterThreadCycle = 0; // thread CPU time at entry
  TzvSessionStatsCounters assCounters;
  TDateTime assExtClosed = 0;
  TzvSessionStatsCounters assExtCounters;
};

// ---- the session lock --------------------------------------------------------------------------------------------

class IzvSimpleLock : public virtual IzvInterface {
public:
  virtual void Lock() = 0;
  virtual void Unlock(TzvResult& aResult) = 0;
  virtual void Failed(bool aPermanent, bool aWait) = 0;
  virtual void SetFailedCleanupDone() = 0;
  virtual bool IsFailedPermanent() = 0;
  virtual uint64_t LastLocked() = 0;
};

// Answers the calling thread's request-failed byte (nil when the thread has none).
using TzvFailedFlagSource = bool* (*)();

// The failure cleanup of a session: runs at most once.
using TzvFailedCleanup = std::function<void()>;

inline constexpr char16_t zvcFailedPermanentMessage[] = u"This session has been marked as permanently failed";
inline constexpr char16_t zvcProcessingCancelledMessage[] = u"Processing cancelled";
inline constexpr char16_t zvcProcessingCancelledSucceededMessage[] =
    u"Processing cancelled. Operation may have partially or fully succeeded";
// The longest time Failed(True, True) waits for the cleanup.
inline constexpr uint32_t zvcFailedCleanupWaitMs = 60000;

// Re-entrant for its owner, never waiting: any other thread is refused with 8455 at once. The failure fields are
// read and written only under the spin flag, because Failed comes from other threads.
//
// One word holds the owner's thread id and the spin flag (its top bit; Linux thread ids stay below 2^22). A first
// entry takes ownership and the spin flag with one compare-exchange from 0, attaches the thread's request-failed byte
// and gives the flag back with a plain release store; re-entry only counts (a pending cancellation refuses it,
// as it refuses a first entry); the last release takes the flag with one
// compare-exchange from the owner's id and frees ownership and flag with one store. While the flag is held nobody
// else changes the word, so whoever holds it releases it with a store. Only the owner writes the count, and it
// changes from 0 and back to 0 only under the flag, so Failed sees the owner and the count agree. A release or a
// refused entry that runs the failed session's cleanup keeps the lock alive while it does, so a caller holding the
// object whose lock it is needs no reference of its own across a call.
// The only implementation of IzvSimpleLock (final: the frames of the public operations call it directly).
class TzvSimpleLock final : public TzvInterfacedObject, public IzvSimpleLock {
  friend class TzvRequestCleanupScope;

public:
  // aStats: owned by the lock (closed and freed with it), may be nil. aFailedFlagSource: where the owner's
  // request-failed byte comes from (nil: no byte).
  TzvSimpleLock(TzvFailedCleanup aFailedCleanup, TzvSessionStats* aStats, TzvFailedFlagSource aFailedFlagSource);
  ~TzvSimpleLock() override;

  void Lock() override;
  void Unlock(TzvResult& aResult) override;
  void Failed(bool aPermanent, bool aWait) override;
  void SetFailedCleanupDone() override;
  bool IsFailedPermanent() override;
  uint64_t LastLocked() override;

  // Claims the failed-session cleanup for the caller: True (once) when the session is permanently failed and the
  // cleanup has not run yet; the caller then runs it. A session destroyed by its own lock owner uses this, since the
  // owner's last Unlock would come after the session is gone.
  bool TakeFailedCleanup();
  // Unlock, except that the failed-session cleanup the last release would run is claimed for the caller instead:
  // true when it was, and the caller then runs it with RunFailedCleanup (once) when it can. For a thread that must
  // not run the cleanup inline, such as a task's thread whose task the cleanup frees and waits for. The claim is made
  // under the same spin flag as the release, so no failure can land between a check and the release.
  bool UnlockDeferringCleanup(TzvResult& aResult);
  // Runs the failed-session cleanup claimed by UnlockDeferringCleanup or TakeFailedCleanup; while requests of the
  // session other than the calling thread's are in flight it is left to the last of them to end.
  void RunFailedCleanup() noexcept { (void)RunCleanup(); }

  // Requests in flight. A request being served counts itself on the lock of each session whose objects it looked up
  // (TzvRequestCleanupScope::Enter), from the lookup to its end: it may use those objects between its engine
  // calls, while the lock is free. A failed session's cleanup claimed meanwhile (by whatever thread) is left to the
  // last of them to end. EnterRequest is refused (false) once the cleanup was claimed and left or has begun: the
  // session's objects are going, and the lookup must not hand them out. LeaveRequest runs a cleanup left to it.
  bool EnterRequest() noexcept;
  void LeaveRequest() noexcept;
  // For diagnostics and tests: the number of requests in flight.
  uint32_t RequestsInFlight() const noexcept { return slRequests.load(std::memory_order_relaxed) & cRequestCountMask; }

  // Identity reported with exceptions raised while the lock is held.
  TzvExceptionHookInfo& ExceptionHookInfo() noexcept { return slExceptionHookInfo; }
  TzvSessionStats* Stats() const noexcept { return slStats; }
  // For diagnostics and tests: the owner's thread id (0 when free) and the nesting depth.
  uint32_t LockingThread() const noexcept;
  int32_t LockCount() const noexcept;

private:
  // Takes the spin flag whoever owns the lock (Failed, TakeFailedCleanup) and answers the owner part of the word,
  // which ReleaseSpin gives back.
  uint32_t AcquireSpin() noexcept;
  void ReleaseSpin(uint32_t aOwner) noexcept;
  // The owner's way to the spin flag at its last release; waits out another thread's short hold of the flag.
  void AcquireOwnSpin(uint32_t aSelf) noexcept;
  // Gives back the spin flag and the ownership the caller holds (a first entry being refused, a last release); with
  // aCleanup the failed session's cleanup runs in between, with aPin keeping the lock alive for the caller.
  void ReleaseAll(uint32_t aSelf, bool aCleanup, TzvRef<TzvSimpleLock>& aPin) noexcept;
  // The refusal of a first entry that found the session failed: called with ownership and the spin flag held;
  // gives both back (after the cleanup of a permanent failure this thread claimed) and raises.
  [[noreturn]] void RefuseFirstEntry(uint32_t aSelf, bool aPermanent);
  // The owner's nested entry (counts; a pending cancellation refuses it).
  void LockAgain();
  // A first entry whose compare-exchange from a free word failed (aWord: the word it found): waits out a Failed's
  // short hold of the spin flag, or raises 8455 when another thread owns the session. Returns holding ownership and
  // the flag.
  void AcquireFirst(uint32_t aSelf, uint32_t aWord);
  void SetLockCount(int32_t aCount) noexcept { std::atomic_ref<int32_t>(slLockCount).store(aCount, std::memory_order_relaxed); }
  [[noreturn]] void RaiseReentered();
  // The last release of Unlock; true when the cleanup was claimed and aDefer left it to the caller.
  bool DoUnlock(TzvResult& aResult, bool aDefer);
  // The rest of a last release once the owner holds the spin flag: gives back the byte, answers a cancellation, runs
  // (or with aDefer claims) a permanent failure's cleanup and frees the word.
  bool FinishUnlock(TzvResult& aResult, bool aDefer, uint32_t aSelf);
  [[noreturn]] void RaisePermanent();
  // A nested entry that finds the session cancelled: the cancellation is answered (and cleared) here.
  [[noreturn]] void RaiseCancelledReentry();
  // Runs the cleanup now when no request other than the calling thread's is in flight (true), else leaves it to the
  // last request to end (false).
  bool RunCleanup() noexcept;
  bool RunCleanupCounting(bool aOwnCounted) noexcept;
  void RunCleanupNow() noexcept;
  // Hands a claimed cleanup to the request being served on this thread; false outside a request.
  bool KeepForRequest() noexcept;

  TzvSessionStats* slStats;
  std::atomic<uint32_t> slOwner{0}; // owner's thread id | spin flag
  int32_t slLockCount = 0;          // written by the owner only
  bool* slFailedFlag = nullptr;
  bool slFailedOrg = false;
  std::atomic<uint8_t> slFailed{0};
  std::atomic<uint8_t> slFailedPermanent{0};
  TzvFailedCleanup slFailedCleanup;
  bool slFailedCleanedup = false;
  TzvplEvent slFailedCleanupDone{true, false};
  std::atomic<uint64_t> slLastLocked{0};
  TzvExceptionHookInfo slExceptionHookInfo;
  TzvFailedFlagSource slFailedFlagSource;
  TzvExceptionHookInfo* slPrevHookInfo = nullptr; // the owner's context before the lock was taken
  // The count of requests in flight and two flags: the cleanup was left to the last of them, the cleanup has begun.
  static constexpr uint32_t cRequestCountMask = 0x3FFFFFFFu;
  static constexpr uint32_t cRequestsCleanupLeft = 0x40000000u;
  static constexpr uint32_t cRequestsCleanupBegun = 0x80000000u;
  std::atomic<uint32_t> slRequests{0};
};

// A wait of the calling thread that a failure of the session it serves ends at once. While the scope lives, Failed of
// any session lock this thread owns (from whatever thread) signals aEvent after it has set the request-failed byte;
// the waiter looks at that byte after the scope is in place and after its wait, so a failure before, during or after
// the wait is seen. A process-wide padlock is taken only when such a wait begins and ends, and by a Failed that finds
// the session's lock owned and waits under way.
class TzvFailureWakeScope {
public:
  explicit TzvFailureWakeScope(TzvEvent* aEvent) noexcept;
  ~TzvFailureWakeScope();
  TzvFailureWakeScope(const TzvFailureWakeScope&) = delete;
  TzvFailureWakeScope& operator=(const TzvFailureWakeScope&) = delete;

  // Signals the events of the waits of thread aThreadId.
  static void WakeThread(uint32_t aThreadId) noexcept;

private:
  uint32_t fThread;
  TzvEvent* fEvent;
  TzvFailureWakeScope* fPrev = nullptr;
  TzvFailureWakeScope* fNext = nullptr;
};

// A request being served on the calling thread, from its start to its reply: a failed session's cleanup that a
// release or a refused entry during the request would run (freeing the session's databases and cursors) is claimed
// for the request instead and runs when the scope ends, because the request may still use the objects it looked up
// (its cursor, a record buffer of it) after its last engine call. A scope inside another does nothing: the outermost
// one, the request's whole length, takes the cleanups.
// The session is failed for good meanwhile, so no other request enters it, and its destruction waits for the cleanup.
class TzvRequestCleanupScope {
public:
  TzvRequestCleanupScope() noexcept;
  // The outermost scope runs the cleanups claimed meanwhile, on this thread.
  ~TzvRequestCleanupScope();
  TzvRequestCleanupScope(const TzvRequestCleanupScope&) = delete;
  TzvRequestCleanupScope& operator=(const TzvRequestCleanupScope&) = delete;

  // The calling thread's outermost scope (nil outside a request).
  static TzvRequestCleanupScope* Current() noexcept;
  // Takes the claimed cleanup of aLock; false when it could not be kept (the caller then runs it).
  bool Keep(TzvSimpleLock* aLock) noexcept;
  // Runs now the cleanup of aLock that a scope of the calling thread kept (the request is destroying that session
  // itself and cannot wait for its own end); false when none kept it or when other requests of the session are
  // still in flight (the last of them runs it).
  static bool RunKept(TzvSimpleLock* aLock) noexcept;

  // Counts this request in flight on aLock (once per request and lock, until the request's end). False when the
  // lock refuses it: its session's cleanup is claimed, and the objects the request looked up must not be used.
  bool Enter(TzvSimpleLock* aLock) noexcept { return fEntered.Get() == aLock || EnterMore(aLock); }
  // Whether the calling thread's request counts itself on aLock.
  static bool EnteredCurrent(TzvSimpleLock* aLock) noexcept;
  // Ends the count of the calling thread's request on aLock before the request's end: the request is about to wait
  // for the session's cleanup (it destroys the session) and uses none of its objects any more.
  static void LeaveCurrent(TzvSimpleLock* aLock) noexcept;

private:
  bool EnterMore(TzvSimpleLock* aLock) noexcept;
  bool Entered(const TzvSimpleLock* aLock) const noexcept;

  TzvRequestCleanupScope* fOuter; // the scope already there; nil for the outermost
  std::vector<TzvRef<TzvSimpleLock>> fClaimed;
  // The locks this request counts itself on: the first (the usual case, no allocation), then any others.
  TzvRef<TzvSimpleLock> fEntered;
  std::vector<TzvRef<TzvSimpleLock>> fMoreEntered;
};
