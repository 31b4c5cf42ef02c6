/*
 * One worker thread takes timers in due order from fDue, a time-sorted index over fTimers, and
 * runs each callback with fMutex released. Rescheduling only adds a new fDue entry, so an entry
 * counts only while its time equals the timer's current due time. The window timers at the end
 * keep a map from (window, id) to queue timer. Their lock order is the map's mutex first, then
 * fMutex.
 */
#include "zvplTimerQueue.h"

#include <utility>

TzvplTimerQueue::~TzvplTimerQueue() {
  {
    std::lock_guard lock(fMutex);
    fStop = true;
    fTimers.clear();
    fDue.clear();
    fCond.notify_all();
  }
  // Joined outside the block above, because Run needs fMutex once more before it can see fStop and
  // return.
  if (fWorker.joinable()) fWorker.join();
}

void TzvplTimerQueue::Schedule(TzvplTimerId aId, TTimer& aTimer) {
  fDue.emplace(aTimer.due, aId);
  fCond.notify_all();
}

TzvplTimerId TzvplTimerQueue::CreateTimer(uint32_t aDueMs, uint32_t aPeriodMs, std::function<void()> aCallback) {
  std::lock_guard lock(fMutex);
  if (!fWorker.joinable()) {
    // The new thread blocks on fMutex until this call releases it, so fWorkerId is set before any
    // callback runs.
    fWorker = std::thread([this] { Run(); });
    fWorkerId = fWorker.get_id();
  }
  const TzvplTimerId id = ++fNextId;
  TTimer& t = fTimers[id];
  t.callback = std::move(aCallback);
  t.period = std::chrono::milliseconds(aPeriodMs);
  t.due = TClock::now() + std::chrono::milliseconds(aDueMs);
  Schedule(id, t);
  return id;
}

bool TzvplTimerQueue::ChangeTimer(TzvplTimerId aId, uint32_t aDueMs, uint32_t aPeriodMs) {
  std::lock_guard lock(fMutex);
  auto it = fTimers.find(aId);
  if (it == fTimers.end()) return false;
  // The old entry in fDue is left behind; Run skips entries whose time no longer matches.
  it->second.period = std::chrono::milliseconds(aPeriodMs);
  it->second.due = TClock::now() + std::chrono::milliseconds(aDueMs);
  Schedule(aId, it->second);
  return true;
}

bool TzvplTimerQueue::DeleteTimer(TzvplTimerId aId) {
  std::unique_lock lock(fMutex);
  if (fTimers.erase(aId) == 0) return false;
  if (std::this_thread::get_id() != fWorkerId) fDoneCond.wait(lock, [&] { return fRunning != aId; });
  return true;
}

void TzvplTimerQueue::Run() {
  std::unique_lock lock(fMutex);
  while (!fStop) {
    if (fDue.empty()) {
      fCond.wait(lock);
      continue;
    }
    auto first = fDue.begin();
    if (const TClock::time_point next = first->first; TClock::now() < next) {
      // A copy: the entry may go while the worker waits.
      fCond.wait_until(lock, next);
      continue;
    }
    const auto when = first->first;
    const TzvplTimerId id = first->second;
    fDue.erase(first);
    auto it = fTimers.find(id);
    // If a timer due at 100 is changed to 50, fDue holds both entries. The one at 50 fires, and
    // the one at 100 no longer matches and is dropped here.
    if (it == fTimers.end() || it->second.due != when) continue; // deleted or rescheduled
    std::function<void()> callback = it->second.callback;
    if (it->second.period.count() > 0) {
      // Counting from the due time avoids drift: with period 100 and due 1000, a worker at 1030
      // sets 1100, while one at 1250 sets 1350.
      it->second.due = when + it->second.period;
      // A late worker does not try to catch up on missed periods.
      if (it->second.due < TClock::now()) it->second.due = TClock::now() + it->second.period;
      fDue.emplace(it->second.due, id);
    } else {
      fTimers.erase(it);
    }
    fRunning = id;
    lock.unlock();
    try {
      callback();
    } catch (...) {
      // A timer callback has no one to report to; the timer keeps running.
    }
    // Destroys the captured data outside fMutex and before fRunning is cleared, so a waiting
    // DeleteTimer returns only after this copy is gone.
    callback = nullptr;
    lock.lock();
    fRunning = 0;
    fDoneCond.notify_all();
  }
}

TzvplTimerQueue& zvplDefaultTimerQueue() {
  static TzvplTimerQueue queue;
  return queue;
}

// ---- window timers ----

namespace {
struct TWindowTimers {
  std::mutex mutex;
  std::map<std::pair<TzvplHWnd, uintptr_t>, TzvplTimerId> timers;
};
TWindowTimers& WindowTimers() {
  static TWindowTimers* t = new TWindowTimers;
  return *t;
}
} // namespace

bool zvplSetTimer(TzvplHWnd aWnd, uintptr_t aTimerId, uint32_t aIntervalMs) {
  if (!zvplIsWindow(aWnd)) return false;
  // A period of 0 would make the queue timer one-shot, so the shortest interval is 1 ms.
  if (aIntervalMs == 0) aIntervalMs = 1;
  TWindowTimers& wt = WindowTimers();
  std::lock_guard lock(wt.mutex);
  const auto key = std::make_pair(aWnd, aTimerId);
  auto it = wt.timers.find(key);
  if (it != wt.timers.end() && zvplDefaultTimerQueue().ChangeTimer(it->second, aIntervalMs, aIntervalMs)) return true;
  wt.timers[key] = zvplDefaultTimerQueue().CreateTimer(aIntervalMs, aIntervalMs, [aWnd, aTimerId] {
    if (!zvplPostMessageCoalesced(aWnd, zvplWM_TIMER, aTimerId, 0) && !zvplIsWindow(aWnd)) {
      // The window is gone: end this timer (from its own callback, so no wait).
      TWindowTimers& w = WindowTimers();
      std::lock_guard l(w.mutex);
      auto found = w.timers.find(std::make_pair(aWnd, aTimerId));
      if (found != w.timers.end()) {
        zvplDefaultTimerQueue().DeleteTimer(found->second);
        w.timers.erase(found);
      }
    }
  });
  return true;
}

bool zvplKillTimer(TzvplHWnd aWnd, uintptr_t aTimerId) {
  TzvplTimerId id;
  {
    TWindowTimers& wt = WindowTimers();
    std::lock_guard lock(wt.mutex);
    auto it = wt.timers.find(std::make_pair(aWnd, aTimerId));
    if (it == wt.timers.end()) return false;
    id = it->second;
    wt.timers.erase(it);
  }
  // Called after the map's mutex is released: DeleteTimer may wait for the running callback, which
  // may itself be waiting for that mutex.
  zvplDefaultTimerQueue().DeleteTimer(id);
  return true;
}
