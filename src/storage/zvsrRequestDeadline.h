// The per-thread request deadline: the time by which the request a worker thread runs must be done, the cancel flag
// another thread may set, the once-a-second hand-over of the worker's place (zvBreath) and a delayed lowering of the
// thread's priority for long statements. Plain routines over a thread-local record; no lock is taken.
//
// The storage layer's start call installs zvSetTimeout, zvLockTimeout, zvUnlockTimeout and zvGetFailedFlag into the
// engine interface's four hooks (zvInstallRequestDeadlineHooks); the stop call puts the defaults back.
#pragma once

#include <cstdint>

// The deadline value that means "no limit".
inline constexpr int64_t zvcNoDeadline = INT64_MAX;
// The saved-priority value that means "none saved".
inline constexpr int32_t zvcNoSavedPriority = INT32_MIN;
// Fewer milliseconds than this left before the deadline count as a time-out.
inline constexpr int64_t zvcDeadlineMargin = 10;
// The hand-over to another worker runs at most once per this many milliseconds.
inline constexpr int64_t zvcBreathInterval = 1000;

// The calling thread's record; all fields zero when the thread starts.
struct TzvRequestDeadline {
  int64_t Deadline = 0;  // tick count by which the request must be done; zvcNoDeadline: no limit
  int32_t LockCount = 0; // nesting of zvLockTimeout: while above 0 only a forced set changes the deadline
  int64_t LastBreath = 0;
  bool Failed = false; // written by other threads through zvGetFailedFlag (as std::atomic_ref<bool>)
  int32_t ReductionNesting = 0;
  bool ReductionPending = false;
  int64_t ReductionAt = 0;
  int32_t SavedPriority = 0;
  int32_t ReducedPriority = 0;
};

// Sets the deadline to now + aTimeout ms (0 and $FFFFFFFF: no limit); inside zvLockTimeout only when aForce.
void zvSetTimeout(uint32_t aTimeout, bool aForce);
// The thread's deadline as a tick count.
int64_t zvGetTimeout() noexcept;
void zvLockTimeout() noexcept;
// An unbalanced call raises EAssertionFailed.
void zvUnlockTimeout();
// The address of the calling thread's cancel flag; valid as long as the thread lives.
bool* zvGetFailedFlag() noexcept;
// Raises EzvServerException 15461 "Processing cancelled" when the request was cancelled, and 15461 with the message
// table's text when the deadline has passed or fewer than zvcDeadlineMargin ms remain (a thread that never set a
// deadline has its deadline at 0, in the past). Breathes at most once per zvcBreathInterval and applies a due
// priority reduction.
void zvCheckRemainingTime();
// Whether the calling thread's request was cancelled or its session failed (the byte behind zvGetFailedFlag).
bool zvRequestFailed() noexcept;
// Milliseconds left: 1 when cancelled; 0 when there is no limit or at most 1 ms is left; at most 2147483647.
int32_t zvGetRemainingTime();
// Schedules lowering the thread's priority to aPriority after aTimeout ms (0 and $FFFFFFFF: no reduction); only the
// outermost of nested calls schedules.
void zvBeginPriorityReduction(uint32_t aTimeout, int32_t aPriority);
// The outermost call restores the priority when the reduction had been applied.
void zvEndPriorityReduction();

// The calling thread's record (for diagnostics and tests).
TzvRequestDeadline& zvRequestDeadline() noexcept;

// Fills the engine interface's four deadline hooks with the routines above / puts the defaults back.
void zvInstallRequestDeadlineHooks();
void zvResetRequestDeadlineHooks();

// ---- thread priorities ---------------------------------------------------------------------------------------------

// The priority of the calling thread, in the server's priority levels (-15 .. 15, 0 normal, -2 lowest normal).
class IzvThreadPriorityLayer {
public:
  virtual ~IzvThreadPriorityLayer() = default;
  // False when the priority cannot be read.
  virtual bool GetPriority(int32_t& aPriority) noexcept = 0;
  // False when the system refused (raising a priority needs CAP_SYS_NICE or a fitting RLIMIT_NICE on Linux).
  virtual bool SetPriority(int32_t aPriority) noexcept = 0;
};

// Installs a layer (nil: the Linux layer on nice values) and returns the previous one. Meant for tests.
IzvThreadPriorityLayer* zvSetThreadPriorityLayer(IzvThreadPriorityLayer* aLayer) noexcept;
// Restores that the system refused since the process started (the reduced priority then stays).
int64_t zvPriorityRestoreFailures() noexcept;
