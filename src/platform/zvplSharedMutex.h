// A reader/writer lock that lets a waiting writer in before new readers: std::shared_mutex on glibc prefers readers,
// so a steady stream of short reads can keep a writer out for good. Meets the SharedMutex requirements, so
// std::shared_lock and std::unique_lock take it. Shared ownership must not be taken twice by one thread (a writer
// waiting in between would deadlock it).
//
// One word holds the readers inside, a writer inside and whether writers wait. A reader that finds neither a writer
// inside nor one waiting enters and leaves with one atomic step each (every commit's write-back takes the lock once
// for each transfer); whoever has to wait does so on a mutex and condition variables, and a writer always leaves
// through them (writers are rare: a close or a reopen of the file).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class TzvplSharedMutex {
public:
  TzvplSharedMutex() noexcept = default;
  ~TzvplSharedMutex() = default;
  TzvplSharedMutex(const TzvplSharedMutex&) = delete;
  TzvplSharedMutex& operator=(const TzvplSharedMutex&) = delete;

  void lock() noexcept {
    uint32_t free = 0;
    if (!fState.compare_exchange_strong(free, kWriter, std::memory_order_acquire, std::memory_order_relaxed))
      LockSlow();
  }
  bool try_lock() noexcept {
    uint32_t free = 0;
    return fState.compare_exchange_strong(free, kWriter, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void unlock() noexcept;
  void lock_shared() noexcept {
    if (!try_lock_shared()) LockSharedSlow();
  }
  bool try_lock_shared() noexcept {
    uint32_t state = fState.load(std::memory_order_relaxed);
    while ((state & (kWriter | kWriterWaits)) == 0)
      if (fState.compare_exchange_weak(state, state + 1, std::memory_order_acquire, std::memory_order_relaxed))
        return true;
    return false;
  }
  void unlock_shared() noexcept {
    const uint32_t state = fState.fetch_sub(1, std::memory_order_release) - 1;
    // The last reader out lets a waiting writer in.
    if ((state & kReaders) == 0 && (state & kWriterWaits) != 0) WakeWriter();
  }

private:
  static constexpr uint32_t kWriter = 1u << 31;      // a writer is inside
  static constexpr uint32_t kWriterWaits = 1u << 30; // writers wait (changed only under fWait)
  static constexpr uint32_t kReaders = kWriterWaits - 1;

  void LockSlow() noexcept;
  void LockSharedSlow() noexcept;
  void WakeWriter() noexcept;

  std::atomic<uint32_t> fState{0};
  std::mutex fWait;
  std::condition_variable fReadersMayEnter;
  std::condition_variable fWriterMayEnter;
  int32_t fWritersWaiting = 0; // under fWait
};
