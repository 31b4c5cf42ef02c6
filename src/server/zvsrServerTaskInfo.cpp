/*
 * Runs a long server operation on a thread while clients poll its progress and may cancel it.
 * zvStartServerTask marks the task as held and passes it to the installed starter; on the thread,
 * RunOnThread or TzvServerTaskThread runs Init, then RunExecute, lets the task go and calls the
 * follow-up function taken from it. Progress sits in stiStatus under stiPadlock, written by
 * MakeSnapshot, MarkFinished and Cancel and copied out by GetStatus. Lifetime is kept apart from
 * it: the hold and executing flags change under stiThreadLock, and destruction waits on them.
 */
#include "zvsrServerTaskInfo.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "zvllConst.h"
#include "zvllException.h"
#include "zvllExceptionData.h"
#include "zvllTickCount.h"
#include "zvsrRequestDeadline.h"

ZV_DEFINE_CLASSINFO(TzvServerTaskInfo, TzvClassInfo, (u"TzvServerTaskInfo", &TzvSqlAbstractTaskInfo::zvClassInfo));
ZV_DEFINE_CLASSINFO(TzvServerDoNothingTaskInfo, TzvClassInfo,
                    (u"TzvServerDoNothingTaskInfo", &TzvServerTaskInfo::zvClassInfo));

TzvServerTaskInfo::TzvServerTaskInfo(TzvAbstractSession* aSession, uint32_t aTotalRecords, int32_t aThreadPriority)
    : TzvSqlAbstractTaskInfo(aSession), stiThreadPriority(aThreadPriority) {
  stiStatus.tsTotalRecs = aTotalRecords;
  stiStatus.tsStartTime = zvGetTickCount();
}

// The cancel flag goes up before the wait, so that work calling MakeSnapshot learns it should
// stop; otherwise the wait could last for the whole operation.
TzvServerTaskInfo::~TzvServerTaskInfo() {
  stiCancelled.store(true);
  WaitForThread();
}

// Waits while the object is still whole; in the destructor the members of derived classes are
// already gone.
void TzvServerTaskInfo::PrepareDestroy() {
  TzvSqlAbstractTaskInfo::PrepareDestroy();
  stiCancelled.store(true);
  WaitForThread();
}

bool TzvServerTaskInfo::atiLetGo() {
  const std::lock_guard<std::mutex> guard(stiThreadLock);
  return LetGoLocked();
}

void TzvServerTaskInfo::WaitForThread() noexcept {
  std::unique_lock<std::mutex> guard(stiThreadLock);
  stiThreadDone.wait(guard, [this] { return LetGoLocked(); });
}

void TzvServerTaskInfo::SetFlag(std::atomic<bool>& aFlag, bool aValue) noexcept {
  // A drop is notified under the lock: the moment a waiter sees the flag drop it may free the task, and with it the
  // lock and the condition.
  const std::lock_guard<std::mutex> guard(stiThreadLock);
  aFlag.store(aValue);
  if (!aValue) stiThreadDone.notify_all();
}

void TzvServerTaskInfo::SetExecuting(bool aValue) {
  SetFlag(stiExecuting, aValue);
}

void TzvServerTaskInfo::MarkHeldByThread() noexcept {
  SetFlag(stiHeld, true);
}

void TzvServerTaskInfo::ReleaseFromThread() noexcept {
  SetFlag(stiHeld, false);
}

void TzvServerTaskInfo::MarkHeldByStarter() noexcept {
  SetFlag(stiStarterHolds, true);
}

void TzvServerTaskInfo::ReleaseFromStarter() noexcept {
  SetFlag(stiStarterHolds, false);
}

bool TzvServerTaskInfo::WaitStarted(uint32_t aTimeOutMs) noexcept {
  return stiStartEvt.WaitForQuietly(aTimeOutMs) == zvplWaitObject0;
}

// The counterpart of TzvServerTaskThread for a plain thread. Expects the thread hold to be set
// already and drops it on both paths.
void TzvServerTaskInfo::RunOnThread() noexcept {
  try {
    Init();
  } catch (...) {
    // On a plain thread nobody receives Init's failure: it becomes the task's result.
    const TzvResult code = asoConvertException(std::current_exception());
    MakeSnapshot(0, 0, code != 0 ? code : zvrcUpdateAborted);
    MarkFinished();
    ReleaseFromThread();
    return;
  }
  RunExecute();
  // Taken out before the release, because the task may be freed as soon as the hold drops.
  std::function<void()> after = TakeAfterRelease();
  ReleaseFromThread();
  if (after) {
    try {
      after();
    } catch (...) {
    }
  }
}

void TzvServerTaskInfo::RunExecute() noexcept {
  // A task has no deadline unless it sets a forced one itself.
  bool locked = false;
  TzvResult code = 0;
  bool raised = false;
  try {
    zvSetTimeout(0, false);
    zvLockTimeout();
    // Set only once both calls have returned, so a throw from either one does not lead to an
    // unlock without a lock.
    locked = true;
    code = Execute();
  } catch (...) {
    raised = true;
    // Converted here, on the task's thread, so that the final report keeps the message.
    try {
      code = asoConvertException(std::current_exception());
    } catch (...) {
      code = 0;
    }
    if (code == 0) code = zvrcUpdateAborted;
  }
  if (locked) {
    try {
      zvUnlockTimeout();
    } catch (...) {
    }
  }
  // A work that raised, or answered a failure without its own final report, is finished here.
  if (raised || code != 0 || stiExecuting.load()) {
    try {
      uint32_t read = 0;
      uint32_t written = 0;
      bool finished = false;
      {
        // The guard covers just the copy, since MakeSnapshot and MarkFinished take stiPadlock
        // themselves.
        const TzvPadlockGuard guard(stiPadlock);
        read = stiStatus.tsRecsRead;
        written = stiStatus.tsRecsWritten;
        finished = stiStatus.tsFinished;
      }
      // Repeats the last counters with the error code. A failure the work has already reported as
      // finished keeps its own report, and a result of 0 with the executing flag still up is only
      // marked finished.
      if (raised || (code != 0 && !finished)) MakeSnapshot(read, written, code);
      MarkFinished();
    } catch (...) {
    }
    // Stands outside the try block, so the flag drops and waiters wake even when the report itself
    // raised.
    if (stiExecuting.load()) SetExecuting(false);
  }
}

// Keeps read * 100 within 32 bits: below 16777216 the product is at most 1677721500, and above
// that both numbers are first divided by 128, giving at most 3355443100. For example, 20000000 of
// 40000000 becomes 156250 of 312500, which is 50. A total below 128 can shrink to 0 here, hence
// the second zero test.
uint8_t TzvServerTaskInfo::PercentDone(uint32_t aRead, uint32_t aTotal) noexcept {
  if (aTotal == 0) return 0;
  uint32_t read = aRead;
  uint32_t total = aTotal;
  if (read >= 16777216u) {
    read /= 128;
    total >>= 7;
  }
  if (total == 0) return 0;
  return static_cast<uint8_t>(std::min<uint32_t>(100, read * 100 / total));
}

TzvResult TzvServerTaskInfo::GetStatus(bool& aCompleted, TzvTaskStatus& aStatus) {
  const TzvPadlockGuard guard(stiPadlock);
  aCompleted = stiStatus.tsFinished;
  aStatus = stiStatus;
  // The call itself answers 0 even for a failed task; the failure travels in aStatus and as the
  // last converted exception.
  if (aStatus.tsErrorCode != 0)
    SetLastConvertedException(static_cast<TzvResult>(aStatus.tsErrorCode), aStatus.tsErrorMessage);
  return 0;
}

TzvResult TzvServerTaskInfo::Cancel() {
  bool expected = false;
  // Only the first cancel writes the status. The flag is raised before stiPadlock is taken, so a
  // MakeSnapshot already past its test stores first and is overwritten below, while later ones
  // stop at the test.
  if (!stiCancelled.compare_exchange_strong(expected, true)) return 0;
  const TzvPadlockGuard guard(stiPadlock);
  stiStatus.tsErrorCode = zvrcUpdateAborted;
  stiStatus.tsErrorMessage.clear();
  stiStatus.tsSnapshotTime = zvGetTickCount();
  // Clients see the task as finished at once, though its thread may still be working; only the
  // hold and executing flags tell when it has let go.
  stiStatus.tsFinished = true;
  return 0;
}

namespace {
std::atomic<TzvTaskTestHook> gTaskTestHook{nullptr};
} // namespace

TzvTaskTestHook zvSetTaskTestHook(TzvTaskTestHook aHook) noexcept {
  return gTaskTestHook.exchange(aHook);
}

TzvTaskTestHook zvTaskTestHook() noexcept {
  return gTaskTestHook.load(std::memory_order_relaxed);
}

// Answers true when the task is cancelled, which tells the work to stop; the status then stays as
// Cancel left it.
bool TzvServerTaskInfo::MakeSnapshot(uint32_t aRecordsRead, uint32_t aRecordsWritten, TzvResult aErrorCode) {
  if (const TzvTaskTestHook hook = zvTaskTestHook(); hook != nullptr)
    hook(this, TzvTaskTestPoint::ttpSnapshot, aRecordsRead, aRecordsWritten);
  const TzvPadlockGuard guard(stiPadlock);
  if (stiCancelled.load()) return true;
  stiStatus.tsRecsRead = aRecordsRead;
  stiStatus.tsRecsWritten = aRecordsWritten;
  stiStatus.tsErrorCode = static_cast<uint32_t>(aErrorCode);
  TzvResult code = 0;
  TzvString message;
  GetLastConvertedException(code, message);
  // The last converted exception may stem from another error, so its message is kept only when the
  // codes match.
  stiStatus.tsErrorMessage = static_cast<uint32_t>(code) == stiStatus.tsErrorCode ? message : TzvString();
  stiStatus.tsSnapshotTime = zvGetTickCount();
  stiStatus.tsPercentDone = PercentDone(stiStatus.tsRecsRead, stiStatus.tsTotalRecs);
  return false;
}

void TzvServerTaskInfo::MarkFinished() {
  const TzvPadlockGuard guard(stiPadlock);
  stiStatus.tsFinished = true;
}

void TzvServerTaskInfo::WriteInfo(IzvExceptionDataContainer* aContainer) {
  TzvSqlAbstractTaskInfo::WriteInfo(aContainer);
  aContainer->AddBooleanValue(u"Cancelled", stiCancelled.load());
  aContainer->AddBooleanValue(u"Executing", stiExecuting.load());
}

// ---- makers and starter --------------------------------------------------------------------------------------------

namespace {
struct TzvTaskSeam {
  std::mutex Lock;
  TzvServerTaskMakers Makers;
  TzvServerTaskStarter Starter;
};
TzvTaskSeam& TaskSeam() {
  // Never freed, so threads still running at process exit can go on using the lock.
  static TzvTaskSeam* seam = new TzvTaskSeam;
  return *seam;
}
} // namespace

TzvServerTaskMakers zvSetServerTaskMakers(TzvServerTaskMakers aMakers) {
  const std::lock_guard<std::mutex> guard(TaskSeam().Lock);
  // After the swap aMakers holds the previous set, which the caller can put back later.
  std::swap(TaskSeam().Makers, aMakers);
  return aMakers;
}

TzvServerTaskStarter zvSetServerTaskStarter(TzvServerTaskStarter aStarter) {
  const std::lock_guard<std::mutex> guard(TaskSeam().Lock);
  std::swap(TaskSeam().Starter, aStarter);
  return aStarter;
}

TzvServerTaskMakers zvServerTaskMakers() {
  const std::lock_guard<std::mutex> guard(TaskSeam().Lock);
  return TaskSeam().Makers;
}

TzvServerTaskStarter zvServerTaskStarter() {
  // Answers a copy, so the starter runs without the lock held.
  const std::lock_guard<std::mutex> guard(TaskSeam().Lock);
  return TaskSeam().Starter;
}

TzvResult zvStartServerTask(TzvServerTaskInfo* aTask, const TzvString& aOperation, uint32_t aWaitMs) {
  const TzvServerTaskStarter starter = zvServerTaskStarter();
  if (!starter)
    return zvSetMessage(zvrcCapabilityNotSupported, u"%s is not supported by %s",
                        {std::u16string_view(aOperation), std::u16string_view(u"this server")});
  // Both holds precede the starter, because the thread may finish before the starter returns. The
  // starter's hold keeps the task alive through WaitStarted.
  aTask->MarkHeldByStarter();
  aTask->MarkHeldByThread();
  try {
    starter(aTask);
  } catch (...) {
    // Relies on a starter that raises having left no thread to drop this hold.
    aTask->ReleaseFromThread();
    aTask->ReleaseFromStarter();
    throw;
  }
  // A task that starts late is no failure: the client polls it.
  aTask->WaitStarted(aWaitMs);
  aTask->ReleaseFromStarter();
  return 0;
}

// ---- task thread ---------------------------------------------------------------------------------------------------

TzvServerTaskThread::TzvServerTaskThread(TzvServerTaskInfo* aTaskInfo)
    : TzvInitThread(aTaskInfo->ThreadPriority()), sttTaskInfo(aTaskInfo) {
  // The last step of the thread: nothing touches the object after this.
  OnTerminate = [](TzvThread* aThread) {
    auto* self = static_cast<TzvServerTaskThread*>(aThread);
    // The flag is set only in InnerExecute, so a thread that never got that far does not free
    // itself here.
    if (self->sttFreeOnTerminate) self->Free();
  };
}

void TzvServerTaskThread::Start(TzvServerTaskInfo* aTaskInfo) {
  // The creator must not touch the thread once the start-up step is done: it may already have freed itself.
  (void)zvCreateThread<TzvServerTaskThread>(aTaskInfo);
}

void TzvServerTaskThread::DoBeforeExecute() {
  // An exception from Init leaves this method, whereas RunOnThread turns it into the task's
  // result.
  sttTaskInfo->Init();
}

void TzvServerTaskThread::InnerExecute() {
  sttFreeOnTerminate = true;
  TzvServerTaskInfo* task = sttTaskInfo;
  // Cleared before the release, so the thread object keeps no pointer to a task that may be gone.
  sttTaskInfo = nullptr;
  task->RunExecute();
  std::function<void()> after = task->TakeAfterRelease();
  // The last touch of the task: from here on it may be freed by anybody.
  task->ReleaseFromThread();
  if (after) {
    try {
      after();
    } catch (...) {
    }
  }
}
