#include "zvplSharedMutex.h"

#include <cstdio>
#include <cstdlib>

namespace {

// A failing lock call means a broken lock (or one used against its rules): nothing sensible can go on.
void SharedMutexCheck(int aResult, const char* aWhat) noexcept {
  if (aResult == 0) return;
  std::fprintf(stderr, "TzvplSharedMutex: %s failed with %d\n", aWhat, aResult);
  std::abort();
}

} // namespace

TzvplSharedMutex::TzvplSharedMutex() noexcept {
  pthread_rwlockattr_t attr;
  SharedMutexCheck(pthread_rwlockattr_init(&attr), "attribute set-up");
  SharedMutexCheck(pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP), "kind");
  SharedMutexCheck(pthread_rwlock_init(&fLock, &attr), "set-up");
  pthread_rwlockattr_destroy(&attr);
}

TzvplSharedMutex::~TzvplSharedMutex() {
  pthread_rwlock_destroy(&fLock);
}

void TzvplSharedMutex::lock() noexcept {
  SharedMutexCheck(pthread_rwlock_wrlock(&fLock), "lock");
}

bool TzvplSharedMutex::try_lock() noexcept {
  return pthread_rwlock_trywrlock(&fLock) == 0;
}

void TzvplSharedMutex::unlock() noexcept {
  SharedMutexCheck(pthread_rwlock_unlock(&fLock), "unlock");
}

void TzvplSharedMutex::lock_shared() noexcept {
  SharedMutexCheck(pthread_rwlock_rdlock(&fLock), "shared lock");
}

bool TzvplSharedMutex::try_lock_shared() noexcept {
  return pthread_rwlock_tryrdlock(&fLock) == 0;
}

void TzvplSharedMutex::unlock_shared() noexcept {
  SharedMutexCheck(pthread_rwlock_unlock(&fLock), "shared unlock");
}
