// A reader/writer lock that lets a waiting writer in before new readers: std::shared_mutex on glibc prefers readers,
// so a steady stream of short reads can keep a writer out for good. Meets the SharedMutex requirements, so
// std::shared_lock and std::unique_lock take it. Shared ownership must not be taken twice by one thread (a writer
// waiting in between would deadlock it).
#pragma once

#include <pthread.h>

class TzvplSharedMutex {
public:
  TzvplSharedMutex() noexcept;
  ~TzvplSharedMutex();
  TzvplSharedMutex(const TzvplSharedMutex&) = delete;
  TzvplSharedMutex& operator=(const TzvplSharedMutex&) = delete;

  void lock() noexcept;
  bool try_lock() noexcept;
  void unlock() noexcept;
  void lock_shared() noexcept;
  bool try_lock_shared() noexcept;
  void unlock_shared() noexcept;

private:
  pthread_rwlock_t fLock;
};
