// Kernel-style events for Linux: auto-reset and manual-reset events built on a mutex and a condition variable, with
// waits that take a limit in milliseconds. The foundation's synchronisation unit hands these out as event handles.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

// Wait results, with the values the callers compare against.
inline constexpr uint32_t zvplWaitObject0 = 0;          // the event was signalled
inline constexpr uint32_t zvplWaitTimeout = 258;        // the limit passed first
inline constexpr uint32_t zvplWaitFailed = 0xFFFFFFFFu; // the wait itself failed
// A limit that never passes.
inline constexpr uint32_t zvplInfinite = 0xFFFFFFFFu;

class TzvplEvent {
public:
  // A manual-reset event stays signalled until Reset; an auto-reset event releases one waiter and clears itself.
  TzvplEvent(bool aManualReset, bool aInitialState) noexcept : fSignalled(aInitialState), fManualReset(aManualReset) {}
  TzvplEvent(const TzvplEvent&) = delete;
  TzvplEvent& operator=(const TzvplEvent&) = delete;

  void Set() noexcept;
  void Reset() noexcept;
  // Waits up to aTimeOutMs milliseconds (zvplInfinite: no limit); answers zvplWaitObject0 or zvplWaitTimeout.
  // A limit of 0 only tests the state. An auto-reset event is cleared by the wait that takes it.
  uint32_t Wait(uint32_t aTimeOutMs) noexcept;
  bool IsManualReset() const noexcept { return fManualReset; }
  // The state at this instant (for fast paths and diagnostics; it may change right after).
  bool IsSet() const noexcept { return fSignalled.load(std::memory_order_acquire); }

private:
  std::mutex fMutex;
  std::condition_variable fCond;
  // The state. Set and Reset change it without the mutex; a waiter tests it under the mutex before it sleeps.
  std::atomic<bool> fSignalled;
  // Threads in the slow path of Wait (counted under fMutex). A Set that finds none skips the mutex and the wake-up:
  // the state and this count are accessed sequentially consistent, so either the setter sees the waiter or the
  // waiter sees the new state before it sleeps.
  std::atomic<int32_t> fWaiters{0};
  const bool fManualReset;
};

// An event handle as the pools and caches pass it around; nil is no event.
using TzvplEventHandle = TzvplEvent*;

// Handle-style helpers: create (never nil; out of memory throws std::bad_alloc), close (nil is ignored), set, reset
// and wait. Waiting on a nil handle answers zvplWaitFailed.
TzvplEventHandle zvplCreateEvent(bool aManualReset, bool aInitialState);
void zvplCloseEvent(TzvplEventHandle aEvent) noexcept;
void zvplSetEvent(TzvplEventHandle aEvent) noexcept;
void zvplResetEvent(TzvplEventHandle aEvent) noexcept;
uint32_t zvplWaitForEvent(TzvplEventHandle aEvent, uint32_t aTimeOutMs) noexcept;

// The calling thread's kernel thread id, asked of the kernel on its first use (0 until then).
extern thread_local constinit uint32_t zvplThreadIdCache;
// Asks the kernel once and keeps the answer in zvplThreadIdCache.
uint32_t zvplFetchThreadId() noexcept;
// The calling thread's kernel thread id (never 0). Inline: the session lock and the padlocks ask on every call.
inline uint32_t zvplCurrentThreadId() noexcept {
  const uint32_t tid = zvplThreadIdCache;
  return tid != 0 ? tid : zvplFetchThreadId();
}
// Gives up the rest of the calling thread's time slice.
void zvplYield() noexcept;
