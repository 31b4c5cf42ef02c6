#include "zvplSharedMutex.h"

// Every change of kWriterWaits and every wait happens under fWait, and a thread that ends a wait condition (the last
// reader out, a writer leaving) notifies under fWait too: a waiter checks the word and starts to wait while holding
// fWait, so no wake-up falls between its check and its wait.

void TzvplSharedMutex::LockSlow() noexcept {
  std::unique_lock<std::mutex> hold(fWait);
  if (fWritersWaiting++ == 0) fState.fetch_or(kWriterWaits, std::memory_order_relaxed);
  for (;;) {
    uint32_t state = fState.load(std::memory_order_relaxed);
    if ((state & (kWriter | kReaders)) == 0 &&
        fState.compare_exchange_strong(state, state | kWriter, std::memory_order_acquire, std::memory_order_relaxed))
      break;
    if ((state & (kWriter | kReaders)) != 0) fWriterMayEnter.wait(hold);
  }
  if (--fWritersWaiting == 0) fState.fetch_and(~kWriterWaits, std::memory_order_relaxed);
}

void TzvplSharedMutex::unlock() noexcept {
  const std::lock_guard<std::mutex> hold(fWait);
  fState.fetch_and(~kWriter, std::memory_order_release);
  // A waiting writer goes first; the readers wait on until no writer is left.
  if (fWritersWaiting > 0)
    fWriterMayEnter.notify_one();
  else
    fReadersMayEnter.notify_all();
}

void TzvplSharedMutex::LockSharedSlow() noexcept {
  std::unique_lock<std::mutex> hold(fWait);
  for (;;) {
    if (try_lock_shared()) return;
    // Only a writer's leave ends this wait, and it notifies under fWait.
    if ((fState.load(std::memory_order_relaxed) & (kWriter | kWriterWaits)) != 0) fReadersMayEnter.wait(hold);
  }
}

void TzvplSharedMutex::WakeWriter() noexcept {
  const std::lock_guard<std::mutex> hold(fWait);
  fWriterMayEnter.notify_one();
}
