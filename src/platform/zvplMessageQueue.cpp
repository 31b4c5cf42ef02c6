#include "zvplMessageQueue.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <unordered_map>
#include <utility>

#include "zvplEvent.h"

namespace {
using TClock = std::chrono::steady_clock;

// A call another thread waits for. Completed exactly once: by the owner after running it, or by the owner's queue
// closing without running it.
struct TSentItem {
  std::function<void()> call;
  std::shared_ptr<TzvplQueue> sender; // woken on completion
  bool done = false;                  // guarded by sender->fMutex
  bool ran = false;
  std::exception_ptr error;
};
} // namespace

class TzvplQueue {
public:
  explicit TzvplQueue(uint32_t aThreadId) : fThreadId(aThreadId) {}

  // Wakes a thread blocked in one of its waits so that it looks at its inputs again.
  void Kick() {
    std::lock_guard lock(fMutex);
    fKicked = true;
    fCond.notify_all();
  }

  bool Post(const TzvplMsg& aMsg, bool aCoalesce) {
    std::lock_guard lock(fMutex);
    if (fClosed) return false;
    if (aCoalesce) {
      for (const TzvplMsg& m : fPosted)
        if (m.hwnd == aMsg.hwnd && m.message == aMsg.message && m.wParam == aMsg.wParam) return true;
    }
    fPosted.push_back(aMsg);
    fCond.notify_all();
    return true;
  }

  bool AddSent(const std::shared_ptr<TSentItem>& aItem) {
    std::lock_guard lock(fMutex);
    if (fClosed) return false;
    fSent.push_back(aItem);
    fCond.notify_all();
    return true;
  }

  int32_t ServeSent() {
    int32_t served = 0;
    for (;;) {
      std::shared_ptr<TSentItem> item;
      {
        std::lock_guard lock(fMutex);
        if (fSent.empty()) return served;
        item = std::move(fSent.front());
        fSent.pop_front();
      }
      try {
        item->call();
      } catch (...) {
        item->error = std::current_exception();
      }
      item->ran = true;
      Complete(*item);
      ++served;
    }
  }

  static void Complete(TSentItem& aItem) {
    TzvplQueue& s = *aItem.sender;
    std::lock_guard lock(s.fMutex);
    aItem.done = true;
    s.fCond.notify_all();
  }

  // Waits for the item to complete while serving this (the sender's) queue.
  void AwaitCompletion(TSentItem& aItem) {
    for (;;) {
      ServeSent();
      std::unique_lock lock(fMutex);
      fCond.wait(lock, [&] { return aItem.done || !fSent.empty(); });
      if (aItem.done) return;
    }
  }

  bool Take(TzvplMsg& aMsg, bool aRemove) {
    std::lock_guard lock(fMutex);
    if (fPosted.empty()) return false;
    aMsg = fPosted.front();
    if (aRemove) fPosted.pop_front();
    return true;
  }

  // Blocks until a posted message waits, serving sent items.
  void WaitPosted() {
    for (;;) {
      ServeSent();
      std::unique_lock lock(fMutex);
      fCond.wait(lock, [&] { return !fPosted.empty() || !fSent.empty(); });
      if (!fPosted.empty()) return;
    }
  }

  // Waits until sent items or a kick arrive or the deadline passes; true when woken before the deadline. Consumes
  // the kick.
  bool WaitInput(bool aLimited, TClock::time_point aDeadline) {
    std::unique_lock lock(fMutex);
    auto ready = [&] { return fKicked || !fSent.empty(); };
    bool woken = true;
    if (aLimited)
      woken = fCond.wait_until(lock, aDeadline, ready);
    else
      fCond.wait(lock, ready);
    fKicked = false;
    return woken;
  }

  bool HasSent() {
    std::lock_guard lock(fMutex);
    return !fSent.empty();
  }

  // The owner thread ends: refuse new input and complete every waiting sent item unrun.
  void Close() {
    std::deque<std::shared_ptr<TSentItem>> rest;
    {
      std::lock_guard lock(fMutex);
      fClosed = true;
      rest.swap(fSent);
      fPosted.clear();
    }
    for (auto& item : rest)
      Complete(*item);
  }

  const uint32_t fThreadId;

private:
  friend class TzvplWaitable;
  std::mutex fMutex;
  std::condition_variable fCond;
  std::deque<TzvplMsg> fPosted;
  std::deque<std::shared_ptr<TSentItem>> fSent;
  bool fKicked = false;
  bool fClosed = false;
};

namespace {
struct TWindow {
  TzvplWndProc proc;
  std::shared_ptr<TzvplQueue> owner;
};

struct TRegistry {
  std::mutex mutex;
  std::unordered_map<uint32_t, std::shared_ptr<TzvplQueue>> queues;
  std::unordered_map<TzvplHWnd, std::shared_ptr<TWindow>> windows;
  TzvplHWnd nextHandle = 0;
};

// Never destroyed: threads may end (and close their queues) during static destruction.
TRegistry& Registry() {
  static TRegistry* r = new TRegistry;
  return *r;
}

// Set once the thread's queue holder is destroyed. Thread-local objects destroyed after it (and, on the main thread,
// static objects destroyed at process end) may still wait; they then wait without serving a queue. Trivially
// destructible, so it is readable for the whole life of the thread.
thread_local bool tlsQueueEnded = false;

// Registers the thread's queue on first use and closes it when the thread ends.
struct TQueueHolder {
  std::shared_ptr<TzvplQueue> queue;
  ~TQueueHolder() {
    tlsQueueEnded = true;
    if (!queue) return;
    std::vector<std::shared_ptr<TWindow>> gone; // released outside the lock
    {
      TRegistry& r = Registry();
      std::lock_guard lock(r.mutex);
      auto own = r.queues.find(queue->fThreadId);
      if (own != r.queues.end() && own->second == queue) r.queues.erase(own);
      for (auto it = r.windows.begin(); it != r.windows.end();) {
        if (it->second->owner == queue) {
          gone.push_back(std::move(it->second));
          it = r.windows.erase(it);
        } else {
          ++it;
        }
      }
    }
    queue->Close();
  }
};
thread_local TQueueHolder tlsQueue;

const std::shared_ptr<TzvplQueue>& CurrentQueue() {
  if (!tlsQueue.queue) {
    const uint32_t tid = zvplCurrentThreadId();
    TRegistry& r = Registry();
    std::lock_guard lock(r.mutex);
    auto& slot = r.queues[tid];
    // A queue made for this thread in advance is taken over.
    if (!slot) slot = std::make_shared<TzvplQueue>(tid);
    tlsQueue.queue = slot;
  }
  return tlsQueue.queue;
}

std::shared_ptr<TzvplQueue> FindQueue(uint32_t aThreadId) {
  TRegistry& r = Registry();
  std::lock_guard lock(r.mutex);
  auto it = r.queues.find(aThreadId);
  return it == r.queues.end() ? nullptr : it->second;
}

std::shared_ptr<TWindow> FindWindow(TzvplHWnd aWnd) {
  TRegistry& r = Registry();
  std::lock_guard lock(r.mutex);
  auto it = r.windows.find(aWnd);
  return it == r.windows.end() ? nullptr : it->second;
}

// Runs aCall on aTarget's thread as a sent item; see zvplSendCall.
bool SendTo(const std::shared_ptr<TzvplQueue>& aTarget, const std::function<void()>& aCall) {
  const std::shared_ptr<TzvplQueue>& self = CurrentQueue();
  if (aTarget == self) {
    aCall();
    return true;
  }
  auto item = std::make_shared<TSentItem>();
  item->call = aCall;
  item->sender = self;
  if (!aTarget->AddSent(item)) return false;
  self->AwaitCompletion(*item);
  // Taken out of the item: the serving thread may drop the last reference to the item at any time, and must not
  // release the exception object while this thread handles it.
  if (std::exception_ptr error = std::exchange(item->error, nullptr)) std::rethrow_exception(error);
  return item->ran;
}
} // namespace

// ---- windows ----

TzvplHWnd zvplCreateMessageWindow(TzvplWndProc aProc) {
  auto w = std::make_shared<TWindow>();
  w->proc = std::move(aProc);
  w->owner = CurrentQueue();
  TRegistry& r = Registry();
  std::lock_guard lock(r.mutex);
  const TzvplHWnd h = ++r.nextHandle;
  r.windows.emplace(h, std::move(w));
  return h;
}

bool zvplDestroyMessageWindow(TzvplHWnd aWnd) noexcept {
  std::shared_ptr<TWindow> w; // released outside the lock: the procedure may own objects
  TRegistry& r = Registry();
  {
    std::lock_guard lock(r.mutex);
    auto it = r.windows.find(aWnd);
    if (it == r.windows.end()) return false;
    w = std::move(it->second);
    r.windows.erase(it);
  }
  return true;
}

bool zvplIsWindow(TzvplHWnd aWnd) noexcept {
  return FindWindow(aWnd) != nullptr;
}

uint32_t zvplWindowThreadId(TzvplHWnd aWnd) noexcept {
  auto w = FindWindow(aWnd);
  return w ? w->owner->fThreadId : 0;
}

bool zvplPostMessage(TzvplHWnd aWnd, uint32_t aMsg, uintptr_t aWParam, intptr_t aLParam) {
  auto w = FindWindow(aWnd);
  return w && w->owner->Post(TzvplMsg{aWnd, aMsg, aWParam, aLParam}, false);
}

bool zvplPostMessageCoalesced(TzvplHWnd aWnd, uint32_t aMsg, uintptr_t aWParam, intptr_t aLParam) {
  auto w = FindWindow(aWnd);
  return w && w->owner->Post(TzvplMsg{aWnd, aMsg, aWParam, aLParam}, true);
}

intptr_t zvplSendMessage(TzvplHWnd aWnd, uint32_t aMsg, uintptr_t aWParam, intptr_t aLParam) {
  auto w = FindWindow(aWnd);
  if (!w) return 0;
  intptr_t result = 0;
  if (!SendTo(w->owner, [&] {
        // The window may have gone while the call waited.
        if (zvplIsWindow(aWnd)) result = w->proc(aWnd, aMsg, aWParam, aLParam);
      }))
    return 0;
  return result;
}

intptr_t zvplDispatchMessage(const TzvplMsg& aMsg) {
  auto w = FindWindow(aMsg.hwnd);
  if (!w || !w->proc) return 0;
  return w->proc(aMsg.hwnd, aMsg.message, aMsg.wParam, aMsg.lParam);
}

intptr_t zvplDefWindowProc(TzvplHWnd, uint32_t, uintptr_t, intptr_t) noexcept {
  return 0;
}

// ---- thread queues ----

bool zvplPostThreadMessage(uint32_t aThreadId, uint32_t aMsg, uintptr_t aWParam, intptr_t aLParam) {
  auto q = FindQueue(aThreadId);
  return q && q->Post(TzvplMsg{0, aMsg, aWParam, aLParam}, false);
}

void zvplPostQuitMessage(int32_t aExitCode) {
  CurrentQueue()->Post(TzvplMsg{0, zvplWM_QUIT, static_cast<uintptr_t>(static_cast<intptr_t>(aExitCode)), 0}, false);
}

bool zvplPeekMessage(TzvplMsg& aMsg, bool aRemove) {
  const auto& q = CurrentQueue();
  q->ServeSent();
  return q->Take(aMsg, aRemove);
}

void zvplWaitMessage() {
  CurrentQueue()->WaitPosted();
}

bool zvplGetMessage(TzvplMsg& aMsg) {
  const auto& q = CurrentQueue();
  for (;;) {
    q->ServeSent();
    if (q->Take(aMsg, true)) return aMsg.message != zvplWM_QUIT;
    q->WaitPosted();
  }
}

int32_t zvplServeSentMessages() {
  return CurrentQueue()->ServeSent();
}

int32_t zvplServeSentMessagesFor(uint32_t aTimeOutMs) {
  const auto& q = CurrentQueue();
  int32_t served = q->ServeSent();
  if (served > 0) return served;
  const bool limited = aTimeOutMs != zvplNoLimit;
  const auto deadline = TClock::now() + std::chrono::milliseconds(limited ? aTimeOutMs : 0);
  while (!q->HasSent()) {
    if (limited && TClock::now() >= deadline) return 0;
    q->WaitInput(limited, deadline);
  }
  return q->ServeSent();
}

bool zvplSendCall(uint32_t aThreadId, const std::function<void()>& aCall) {
  if (aThreadId == zvplCurrentThreadId()) {
    aCall();
    return true;
  }
  auto q = FindQueue(aThreadId);
  return q && SendTo(q, aCall);
}

void zvplEnsureMessageQueue() {
  CurrentQueue();
}

void zvplEnsureMessageQueueFor(uint32_t aThreadId) {
  TRegistry& r = Registry();
  std::lock_guard lock(r.mutex);
  auto& slot = r.queues[aThreadId];
  if (!slot) slot = std::make_shared<TzvplQueue>(aThreadId);
}

bool zvplHasMessageQueue(uint32_t aThreadId) noexcept {
  return FindQueue(aThreadId) != nullptr;
}

// ---- waitables ----

bool TzvplWaitable::TryTakeLocked() noexcept {
  if (fCount <= 0) return false;
  if (fConsume) --fCount;
  return true;
}

bool TzvplWaitable::DoRelease(int32_t aCount) noexcept {
  std::vector<std::shared_ptr<TzvplQueue>> waiters;
  {
    std::lock_guard lock(fMutex);
    if (aCount <= 0 || fCount > fMaximum - aCount) return false;
    fCount += aCount;
    fCond.notify_all();
    waiters = fServingWaiters;
  }
  // Kicked outside our mutex: a serving waiter never holds its queue's mutex while taking ours, but keeping the
  // two apart needs no ordering rule at all.
  for (auto& q : waiters)
    q->Kick();
  return true;
}

uint32_t TzvplWaitable::Wait(uint32_t aTimeOutMs) noexcept {
  std::unique_lock lock(fMutex);
  if (TryTakeLocked()) return zvplWaitSignalled;
  if (aTimeOutMs == 0) return zvplWaitTimedOut;
  auto ready = [&] { return fCount > 0; };
  if (aTimeOutMs == zvplNoLimit)
    fCond.wait(lock, ready);
  else if (!fCond.wait_for(lock, std::chrono::milliseconds(aTimeOutMs), ready))
    return zvplWaitTimedOut;
  TryTakeLocked();
  return zvplWaitSignalled;
}

uint32_t TzvplWaitable::WaitServing(uint32_t aTimeOutMs, bool aRestartAfterServing) {
  // The thread's queue is gone: nothing can be sent to it any more, so a plain wait is the same wait.
  if (tlsQueueEnded) return Wait(aTimeOutMs);
  const std::shared_ptr<TzvplQueue> q = CurrentQueue();
  const bool limited = aTimeOutMs != zvplNoLimit;
  auto deadline = TClock::now() + std::chrono::milliseconds(limited ? aTimeOutMs : 0);
  for (;;) {
    if (q->ServeSent() > 0 && aRestartAfterServing)
      deadline = TClock::now() + std::chrono::milliseconds(limited ? aTimeOutMs : 0);
    {
      std::lock_guard lock(fMutex);
      if (TryTakeLocked()) return zvplWaitSignalled;
      if (limited && TClock::now() >= deadline) return zvplWaitTimedOut;
      fServingWaiters.push_back(q);
    }
    // A release between the check above and this wait kicks q, so the wait returns at once.
    q->WaitInput(limited, deadline);
    std::lock_guard lock(fMutex);
    for (auto it = fServingWaiters.begin(); it != fServingWaiters.end(); ++it)
      if (*it == q) {
        fServingWaiters.erase(it);
        break;
      }
  }
}
