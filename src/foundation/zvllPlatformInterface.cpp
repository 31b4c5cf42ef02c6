/*
 * Connects foundation code to the thread that owns the user interface and to background workers.
 * The window hooks start out pointing at the message-queue functions, and calls for the main
 * thread travel through that thread's queue. Tasks go from zvTaskRun into one shared deque; a
 * worker runs each and sets its latch, and the wait functions read the stored exception only after
 * that latch. The channel hook sits behind a shared lock, so callers run side by side while a
 * change waits for them.
 */
#include "zvllPlatformInterface.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "zvllException.h"
#include "zvllExceptionLog.h"
#include "zvplEvent.h"
#include "zvplThread.h"

// ---- hooks ----

TzvPlatformCreateTimerProc zvPlatformCreateTimer = nullptr;
TzvPlatformMessageDlgProc zvPlatformMessageDlg = nullptr;
TzvPlatformHandleExceptionMethod zvPlatformHandleException;
TzvPlatformTerminateMethod zvPlatformTerminate;
TzvPlatformProcessMessagesMethod zvPlatformProcessMessages;
TzvPlatformPickServerProc zvPlatformPickServer = nullptr;
TzvPlatformLoginProc zvPlatformLogin = nullptr;
TzvPlatformJournalProc zvPlatformJournal = nullptr;
TzvPlatformDefWindowProcProc zvPlatformDefWindowProc = &zvMessageQueueDefWindowProc;
TzvPlatformAllocateHWndProc zvPlatformAllocateHWnd = &zvMessageQueueAllocateHWnd;
TzvPlatformDeallocateHWndProc zvPlatformDeallocateHWnd = &zvMessageQueueDeallocateHWnd;
// The task pool below gives the single-task wait the wait-for-all contract from the start.
bool zvPlatformTaskWaitPatched = true;

TzvString AppName;
TzvString zvExceptionLogSuffix;

namespace {
const TzvString* ExceptionLogSuffix() {
  return &zvExceptionLogSuffix;
}
// The exception log takes its file-name suffix from here from the start.
[[maybe_unused]] const bool gSuffixSourceInstalled = (zvSetExceptionLogSuffixSource(&ExceptionLogSuffix), true);
} // namespace

TzvHWnd zvMessageQueueAllocateHWnd(TzvWndMethod aMethod) {
  if (!aMethod) return zvplCreateMessageWindow(&zvplDefWindowProc);
  return zvplCreateMessageWindow(
      [method = std::move(aMethod)](TzvplHWnd, uint32_t aMsg, uintptr_t aWParam, intptr_t aLParam) -> intptr_t {
        // Result starts at 0, so that is the answer when the method leaves it alone.
        TzvMessage m{aMsg, aWParam, aLParam, 0};
        method(m);
        return m.Result;
      });
}

void zvMessageQueueDeallocateHWnd(TzvHWnd aWnd) {
  zvplDestroyMessageWindow(aWnd);
}

intptr_t zvMessageQueueDefWindowProc(TzvHWnd aWnd, uint32_t aMsg, uintptr_t aWParam, intptr_t aLParam) {
  return zvplDefWindowProc(aWnd, aMsg, aWParam, aLParam);
}

// ---- main thread ----

bool zvGetIsUIThread() noexcept {
  // The ids are compared once per thread and the answer is kept for that thread's life.
  static thread_local const bool isMain = zvplCurrentThreadId() == zvplMainThreadId();
  return isMain;
}

void zvSynchronize(const std::function<void()>& aMethod) {
  if (zvGetIsUIThread()) {
    aMethod();
    return;
  }
  const uint32_t mainId = zvplMainThreadId();
  // The main thread may not have used its queue yet; it takes this one over when it first waits.
  zvplEnsureMessageQueueFor(mainId);
  if (!zvplSendCall(mainId, aMethod))
    throw EzvBaseException(TzvString(u"The main thread no longer runs synchronised calls"));
}

bool zvCheckSynchronize(uint32_t aTimeOutMs) {
  if (!zvGetIsUIThread()) return false;
  return zvplServeSentMessagesFor(aTimeOutMs) > 0;
}

// ---- task pool ----

class TzvTask {
public:
  explicit TzvTask(std::function<void()> aWork) : fWork(std::move(aWork)) {}
  void Run() {
    try {
      fWork();
    } catch (...) {
      fError = std::current_exception();
    }
    // The callable goes before the latch is set, so what it captured is released on the worker
    // before a waiter goes on. fError too is written before Set, which lets waiters read it
    // without a lock.
    fWork = nullptr;
    fDone.Set();
  }
  std::function<void()> fWork;
  std::exception_ptr fError;
  TzvplLatch fDone;
};

namespace {
class TTaskPool {
public:
  TTaskPool() {
    const uint32_t n = zvplProcessorCount();
    fWorkers.reserve(n);
    for (uint32_t i = 0; i < n; ++i)
      fWorkers.emplace_back([this] { Work(); });
  }
  ~TTaskPool() {
    {
      std::lock_guard lock(fMutex);
      // Set under the mutex, so a worker between its test of fStop and its sleep cannot miss the
      // wake-up.
      fStop = true;
      fCond.notify_all();
    }
    for (auto& w : fWorkers)
      w.join();
  }
  void Queue(TzvTaskHandle aTask) {
    std::lock_guard lock(fMutex);
    fTasks.push_back(std::move(aTask));
    fCond.notify_one();
  }
  uint32_t Size() const noexcept { return static_cast<uint32_t>(fWorkers.size()); }

private:
  void Work() {
    for (;;) {
      TzvTaskHandle task;
      {
        std::unique_lock lock(fMutex);
        fCond.wait(lock, [&] { return fStop || !fTasks.empty(); });
        // Tasks still queued at the end run before the workers stop, so no waiter is left hanging.
        if (fTasks.empty()) return;
        task = std::move(fTasks.front());
        fTasks.pop_front();
      }
      // Runs without the mutex, so other workers can take tasks meanwhile and this one may queue
      // more.
      task->Run();
    }
  }

  std::mutex fMutex;
  std::condition_variable fCond;
  std::deque<TzvTaskHandle> fTasks;
  bool fStop = false;
  // Declared last: the threads start in the constructor and use the members above at once.
  std::vector<std::thread> fWorkers;
};

TTaskPool& TaskPool() {
  static TTaskPool pool;
  return pool;
}
} // namespace

TzvTaskHandle zvTaskRun(std::function<void()> aWork) {
  auto task = std::make_shared<TzvTask>(std::move(aWork));
  TaskPool().Queue(task);
  return task;
}

bool zvTaskWaitAll(const std::vector<TzvTaskHandle>& aTasks, uint32_t aTimeOutMs) {
  using TClock = std::chrono::steady_clock;
  const bool limited = aTimeOutMs != zvplNoLimit;
  // One deadline covers the whole array: with a limit of 100 ms, a first task that ends after 70
  // ms leaves about 30 for the second. Rounding up keeps a remainder of 0.4 ms from becoming a
  // wait of 0.
  const auto deadline = TClock::now() + std::chrono::milliseconds(limited ? aTimeOutMs : 0);
  for (const TzvTaskHandle& t : aTasks) {
    // An empty handle counts as ended.
    if (!t) continue;
    uint32_t left = zvplNoLimit;
    if (limited) {
      const auto now = TClock::now();
      left = now >= deadline
                 ? 0
                 : static_cast<uint32_t>(std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count());
    }
    // On a time-out no stored exception is raised, and the unfinished tasks keep running.
    if (t->fDone.Wait(left) != zvplWaitSignalled) return false;
  }
  for (const TzvTaskHandle& t : aTasks)
    if (t && t->fError) std::rethrow_exception(t->fError);
  return true;
}

bool zvTaskWait(const TzvTaskHandle& aTask, uint32_t aTimeOutMs) {
  return zvTaskWaitAll({aTask}, aTimeOutMs);
}

uint32_t zvTaskPoolWorkerCount() noexcept {
  return TaskPool().Size();
}

// ---- remote-invocation channel ----

namespace {
struct TChannelHook {
  std::shared_mutex lock;
  TzvChannelMessageHook hook;
};
TChannelHook& ChannelHook() {
  // Never deleted, so the hook can still be called or cleared while static objects are being
  // destroyed.
  static TChannelHook* h = new TChannelHook;
  return *h;
}
} // namespace

void zvSetChannelMessageHook(TzvChannelMessageHook aHook) {
  TChannelHook& h = ChannelHook();
  std::unique_lock lock(h.lock);
  h.hook = std::move(aHook);
}

bool zvChannelMessageHookAssigned() noexcept {
  TChannelHook& h = ChannelHook();
  std::shared_lock lock(h.lock);
  return static_cast<bool>(h.hook);
}

bool zvCallChannelMessageHook(TzvDataMessage* aMessage) {
  TChannelHook& h = ChannelHook();
  // Held during the call, so several threads may be inside the hook at once.
  std::shared_lock lock(h.lock);
  if (!h.hook) return false;
  h.hook(aMessage);
  return true;
}
