#include "zvplEvent.h"

#include <chrono>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

void TzvplEvent::Set() noexcept {
  // Setting a set event changes nothing: whoever set it wakes the threads that wait.
  if (fSignalled.load(std::memory_order_seq_cst)) return;
  fSignalled.store(true, std::memory_order_seq_cst);
  if (fWaiters.load(std::memory_order_seq_cst) == 0) return;
  // A waiter holds the mutex from its last test of the state until it sleeps; passing through the mutex makes sure
  // it either saw the new state or sleeps already and gets the wake-up.
  { std::lock_guard<std::mutex> lock(fMutex); }
  // A manual-reset event releases everyone waiting; an auto-reset event exactly one of them.
  if (fManualReset)
    fCond.notify_all();
  else
    fCond.notify_one();
}

void TzvplEvent::Reset() noexcept {
  // Clearing the state can make no waiter miss a wake-up, so it needs neither the mutex nor a full fence.
  fSignalled.store(false, std::memory_order_release);
}

uint32_t TzvplEvent::Wait(uint32_t aTimeOutMs) noexcept {
  // Fast paths without the mutex: a set manual event lets everyone through; a set auto event is taken by the
  // first thread whose exchange succeeds. A waiter that a Set woke and that finds the state taken waits on.
  if (fManualReset) {
    if (fSignalled.load(std::memory_order_acquire)) return zvplWaitObject0;
  } else {
    bool expected = true;
    if (fSignalled.compare_exchange_strong(expected, false, std::memory_order_acq_rel)) return zvplWaitObject0;
  }
  if (aTimeOutMs == 0) return zvplWaitTimeout;

  std::unique_lock<std::mutex> lock(fMutex);
  fWaiters.fetch_add(1, std::memory_order_seq_cst);
  struct TCountOut {
    std::atomic<int32_t>& Waiters;
    ~TCountOut() { Waiters.fetch_sub(1, std::memory_order_seq_cst); }
  } countOut{fWaiters};
  // An auto event is taken inside the predicate with an exchange, so that a fast-path taker and a woken waiter
  // never both consume one Set.
  const auto signalled = [this] {
    if (fManualReset) return fSignalled.load(std::memory_order_seq_cst);
    bool expected = true;
    return fSignalled.compare_exchange_strong(expected, false, std::memory_order_seq_cst);
  };
  if (aTimeOutMs == zvplInfinite) {
    fCond.wait(lock, signalled);
  } else {
    // The deadline is on the monotonic clock, so a change of the wall clock neither shortens nor stretches it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(aTimeOutMs);
    if (!fCond.wait_until(lock, deadline, signalled)) return zvplWaitTimeout;
  }
  return zvplWaitObject0;
}

TzvplEventHandle zvplCreateEvent(bool aManualReset, bool aInitialState) {
  return new TzvplEvent(aManualReset, aInitialState);
}

void zvplCloseEvent(TzvplEventHandle aEvent) noexcept {
  delete aEvent;
}

void zvplSetEvent(TzvplEventHandle aEvent) noexcept {
  if (aEvent) aEvent->Set();
}

void zvplResetEvent(TzvplEventHandle aEvent) noexcept {
  if (aEvent) aEvent->Reset();
}

uint32_t zvplWaitForEvent(TzvplEventHandle aEvent, uint32_t aTimeOutMs) noexcept {
  if (!aEvent) return zvplWaitFailed;
  return aEvent->Wait(aTimeOutMs);
}

thread_local constinit uint32_t zvplThreadIdCache = 0;

uint32_t zvplFetchThreadId() noexcept {
  zvplThreadIdCache = static_cast<uint32_t>(::syscall(SYS_gettid));
  return zvplThreadIdCache;
}

void zvplYield() noexcept {
  ::sched_yield();
}
