// A timer queue of our own: one worker thread runs the callbacks of one-shot and periodic timers in due order, and
// window timers built on it post the timer message to a message window.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "zvplMessageQueue.h"

// A timer id; 0 is none.
using TzvplTimerId = uint64_t;

class TzvplTimerQueue {
public:
  TzvplTimerQueue() = default;
  // Deletes every timer (waiting for a running callback) and stops the worker.
  ~TzvplTimerQueue();
  TzvplTimerQueue(const TzvplTimerQueue&) = delete;
  TzvplTimerQueue& operator=(const TzvplTimerQueue&) = delete;

  // Runs aCallback after aDueMs and then every aPeriodMs (0: once). The worker starts with the first timer. A
  // callback that raises is ignored (the timer stays). Never 0.
  TzvplTimerId CreateTimer(uint32_t aDueMs, uint32_t aPeriodMs, std::function<void()> aCallback);
  // Changes due time and period of a timer; false for an unknown (or finished one-shot) timer.
  bool ChangeTimer(TzvplTimerId aId, uint32_t aDueMs, uint32_t aPeriodMs);
  // Removes the timer. Unless called from the timer's own callback, returns only after a running callback of it
  // has ended, so the callback's data may be freed afterwards. False for an unknown timer.
  bool DeleteTimer(TzvplTimerId aId);

private:
  using TClock = std::chrono::steady_clock;
  struct TTimer {
    std::function<void()> callback;
    std::chrono::milliseconds period;
    TClock::time_point due;
  };
  void Run();
  void Schedule(TzvplTimerId aId, TTimer& aTimer); // under fMutex

  std::mutex fMutex;
  std::condition_variable fCond;     // the worker waits on it
  std::condition_variable fDoneCond; // DeleteTimer waits on it for a running callback
  std::map<TzvplTimerId, TTimer> fTimers;
  std::multimap<TClock::time_point, TzvplTimerId> fDue;
  TzvplTimerId fNextId = 0;
  TzvplTimerId fRunning = 0; // the id whose callback runs now
  std::thread::id fWorkerId;
  std::thread fWorker;
  bool fStop = false;
};

// The process-wide queue (made on first use).
TzvplTimerQueue& zvplDefaultTimerQueue();

// Window timers: every aIntervalMs the message zvplWM_TIMER with wParam aTimerId is posted to the window (at most
// one waits at a time). Setting an existing (window, id) timer again changes its interval. A window that is gone
// ends its timers. False for an unknown window.
bool zvplSetTimer(TzvplHWnd aWnd, uintptr_t aTimerId, uint32_t aIntervalMs);
// Ends the window timer; false when there is none.
bool zvplKillTimer(TzvplHWnd aWnd, uintptr_t aTimerId);
