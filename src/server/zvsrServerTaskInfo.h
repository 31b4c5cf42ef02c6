// The shared part of every long-running task of a session (pack, backup, restructure, index rebuild, recovery,
// checksum verification): the status the client polls, cancellation, completion, and the hand-over between the
// request that prepares a task and the thread that runs it.
//
// Status: read by the client's request thread and written by the task's thread, always under stiPadlock. The flags
// that threads poll without the padlock (cancelled, executing, held by a thread) are atomics.
//
// Lifetime: freeing a task waits until no thread uses it. A starter marks the task as held by its thread before
// that thread exists (MarkHeldByThread); the thread clears the mark as its very last touch of the task
// (ReleaseFromThread). Freeing waits while the task is executing or held, so a task freed before a late thread even
// started is never used after it was freed.
//
// The seam to the task classes: one maker per kind of maintenance task and one starter, registered process-wide.
// Without a maker or a starter the operation that needs them is refused (12289) and its preparation undone. The
// server layer's start registers TzvServerTaskThread as the starter and the rebuild and verify makers
// (zvRegisterServerTasks, zvsrServerTasks).
//
// The run of a task thread (TzvServerTaskThread): Init before the thread counts as started (a failure there is the
// starter's failure), then the request deadline set to unlimited, not forced, and locked for the run, so that only a
// task that sets a forced deadline itself has one; Execute; the deadline lock released; and, when the work raised
// before its own end, the final report (the thread's converted exception as the task's code and message),
// MarkFinished and the executing flag cleared. The last touch of the task is clearing the held mark: from then on the
// task may be freed at once. The thread object frees itself when it ends.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>

#include "zvllSync.h"
#include "zvllThread.h"
#include "zvsdStatement.h"

class TzvServerTableCursor;
class TzvBaseTableMapperDescriptor;

class TzvServerTaskInfo : public TzvSqlAbstractTaskInfo {
public:
  ZV_CLASSINFO(TzvClassInfo)
  // tsTotalRecs := aTotalRecords, tsStartTime := now; joins the session's task list.
  TzvServerTaskInfo(TzvAbstractSession* aSession, uint32_t aTotalRecords, int32_t aThreadPriority);
  // Waits until no thread uses the task.
  ~TzvServerTaskInfo() override;

  // aCompleted and a copy of the status; a task that failed also leaves its code and message as the calling
  // thread's last converted exception. 0.
  TzvResult GetStatus(bool& aCompleted, TzvTaskStatus& aStatus) override;
  // Once: 13062 "Update aborted.", no message, finished. A second call changes nothing. 0.
  TzvResult Cancel() override;
  // Cancels (the inherited step), then waits until no thread uses the task, before any destructor runs.
  void PrepareDestroy() override;
  // True once no thread uses the task: a task thread never frees its task info, the session or the client does.
  bool atiLetGo() override;
  // Adds "Cancelled" and "Executing".
  void WriteInfo(IzvExceptionDataContainer* aContainer) override;

  // Called by the task's thread before Execute; nothing here.
  virtual void Init() {}
  // Records progress; true when the task was cancelled and must stop now (the status is then left as it is).
  bool MakeSnapshot(uint32_t aRecordsRead, uint32_t aRecordsWritten, TzvResult aErrorCode);
  void MarkFinished();

  // The thread's side of the hand-over. Execute sets executing and signals the start event once it runs, and
  // clears executing when done; RunOnThread is the whole run of a task thread on a plain thread: Init, then
  // RunExecute, then the release of the task (after which the thread must not touch it). RunExecute is the run
  // between Init and the release (see the unit's head).
  void SetExecuting(bool aValue);
  void SignalStarted() noexcept { stiStartEvt.SignalEvent(); }
  void RunOnThread() noexcept;
  void RunExecute() noexcept;
  // The starter's side: marks the task as held by a thread that is about to exist.
  void MarkHeldByThread() noexcept;
  void ReleaseFromThread() noexcept;
  // The starter holds the task too while it waits for the start: a task that runs to its end at once may otherwise
  // be freed (its session's cleanup) under the starter's wait. After the release the starter must not touch it.
  void MarkHeldByStarter() noexcept;
  void ReleaseFromStarter() noexcept;
  // Work the task's thread does after it released the task (when the task may be gone already): the thread takes it
  // out just before the release. An exception there is dropped.
  void SetAfterRelease(std::function<void()> aWork) { stiAfterRelease = std::move(aWork); }
  std::function<void()> TakeAfterRelease() noexcept { return std::exchange(stiAfterRelease, nullptr); }
  // Waits up to aTimeOutMs for the start event; false on time-out.
  bool WaitStarted(uint32_t aTimeOutMs) noexcept;

  bool Cancelled() const noexcept { return stiCancelled.load(); }
  bool Executing() const noexcept { return stiExecuting.load(); }
  bool HeldByThread() const noexcept { return stiHeld.load(); }
  int32_t ThreadPriority() const noexcept { return stiThreadPriority; }

  // The percentage of aRead out of aTotal as the status reports it (0 .. 100, 0 for a total of 0), computed without
  // overflowing 32-bit arithmetic.
  static uint8_t PercentDone(uint32_t aRead, uint32_t aTotal) noexcept;

private:
  void WaitForThread() noexcept;
  // Sets one of the flags the destructor's wait reads (executing, or a hold), under stiThreadLock.
  void SetFlag(std::atomic<bool>& aFlag, bool aValue) noexcept;
  // Neither running, nor held by its thread or its starter (read under stiThreadLock).
  bool LetGoLocked() const noexcept { return !stiExecuting.load() && !stiHeld.load() && !stiStarterHolds.load(); }

  int32_t stiThreadPriority;
  TzvPadlock stiPadlock{true};
  TzvTaskStatus stiStatus;
  std::atomic<bool> stiCancelled{false};
  std::atomic<bool> stiExecuting{false};
  std::atomic<bool> stiHeld{false};
  std::atomic<bool> stiStarterHolds{false};
  TzvEvent stiStartEvt;
  // Wakes a waiting destructor when the executing flag or a hold drops.
  std::mutex stiThreadLock;
  std::condition_variable stiThreadDone;
  std::function<void()> stiAfterRelease;
};

// Test seam: a hook called on the task's thread at the points below (never set in production). ttpSnapshot: at every
// MakeSnapshot, before the status is touched; ttpCountBeforeUnlock: a count's last step before it lets the session
// lock go (its final report is made).
enum class TzvTaskTestPoint : uint8_t { ttpSnapshot = 0, ttpCountBeforeUnlock = 1 };
using TzvTaskTestHook = void (*)(TzvServerTaskInfo* aTask, TzvTaskTestPoint aPoint, uint32_t aRecordsRead,
                                 uint32_t aRecordsWritten);
// Installs aHook (nil: none) and answers the previous one.
TzvTaskTestHook zvSetTaskTestHook(TzvTaskTestHook aHook) noexcept;
// The installed hook (nil: none).
TzvTaskTestHook zvTaskTestHook() noexcept;

// A task that is complete when it is made: its creator stores the result with MakeSnapshot and calls MarkFinished
// at once; no thread runs it.
class TzvServerDoNothingTaskInfo : public TzvServerTaskInfo {
public:
  ZV_CLASSINFO(TzvClassInfo)
  TzvServerDoNothingTaskInfo(TzvAbstractSession* aSession, uint32_t aTotalRecords)
      : TzvServerTaskInfo(aSession, aTotalRecords, zvtpNormal) {}
  TzvResult Execute() override { return 0; }
};

// The thread that runs one task (not owned; already marked as held by this thread) and frees itself when it ends.
// Create it through Start.
class TzvServerTaskThread : public TzvInitThread {
public:
  explicit TzvServerTaskThread(TzvServerTaskInfo* aTaskInfo);
  // Starts a thread for aTaskInfo at the task's priority and returns once the task's Init ran; raises Init's
  // exception or the system's refusal of the thread (the task stays held, the caller drops the hold).
  static void Start(TzvServerTaskInfo* aTaskInfo);

protected:
  // The task's Init.
  void DoBeforeExecute() override;
  // The task's run (RunExecute), then its release.
  void InnerExecute() override;

private:
  TzvServerTaskInfo* sttTaskInfo;
  // Set once the body runs: only then does the thread free itself (a failed start-up is freed by its creator).
  bool sttFreeOnTerminate = false;
};

// ---- makers and starter --------------------------------------------------------------------------------------------

// The makers of the task classes. Each takes over the cursors it is given (and through them the private database)
// and the mapping (freed with Free); when a maker raises, they stay with the caller.
struct TzvServerTaskMakers {
  // Pack, backup and restructure: copy the source into the target through the mapping.
  std::function<TzvServerTaskInfo*(TzvServerTableCursor* aSource, TzvBaseTableMapperDescriptor* aMapping,
                                   TzvServerTableCursor* aTarget)>
      Restructure;
  std::function<TzvServerTaskInfo*(TzvServerTableCursor* aCursor, int32_t aIndexID)> RebuildIndex;
  std::function<TzvServerTaskInfo*(TzvServerTableCursor* aSource, TzvServerTableCursor* aFailed,
                                   TzvServerTableCursor* aRecovered)>
      Recover;
  std::function<TzvServerTaskInfo*(TzvServerTableCursor* aCursor, bool aRaw, bool aForceRecheck)> VerifyChecksum;
};
// Runs a task on a thread of its own (the task is already marked as held by that thread; the thread ends with
// RunOnThread). Raises when no thread could be started.
using TzvServerTaskStarter = std::function<void(TzvServerTaskInfo* aTask)>;

// Replaces the registered makers / starter (an empty function: none); answers the previous ones.
TzvServerTaskMakers zvSetServerTaskMakers(TzvServerTaskMakers aMakers);
TzvServerTaskStarter zvSetServerTaskStarter(TzvServerTaskStarter aStarter);
TzvServerTaskMakers zvServerTaskMakers();
TzvServerTaskStarter zvServerTaskStarter();

// The wait of a request for its task to start.
inline constexpr uint32_t zvcServerTaskStartWaitMs = 2000;

// Hands aTask to the registered starter and waits up to aWaitMs for it to start (a slow start is no failure).
// Without a starter: 12289 "%s is not supported by %s" naming aOperation, and the task is left to the caller.
// When the starter raises, the hold is dropped and the exception passes on.
TzvResult zvStartServerTask(TzvServerTaskInfo* aTask, const TzvString& aOperation,
                            uint32_t aWaitMs = zvcServerTaskStartWaitMs);
