#include "zvplThread.h"

#include <cerrno>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include "zvplEvent.h"

TzvplThread::~TzvplThread() {
  Join();
}

bool TzvplThread::Start(int32_t aPriority) {
  if (fStarted) {
    errno = EBUSY;
    return false;
  }
  fPriority = aPriority;
  const int rc = pthread_create(&fHandle, nullptr, &TzvplThread::Entry, this);
  if (rc != 0) {
    errno = rc;
    return false;
  }
  fStarted = true;
  fIdKnown.Wait(zvplNoLimit);
  return true;
}

void* TzvplThread::Entry(void* aSelf) {
  auto* self = static_cast<TzvplThread*>(aSelf);
  // Held here: the owner may free the object as soon as the latch is set.
  std::shared_ptr<TzvplLatch> finished = self->fFinished;
  // A copy of the body runs: a thread object may free itself (and this object) at the end of its own body.
  const std::function<void()> body = self->fBody;
  const uint32_t tid = zvplCurrentThreadId();
  if (self->fPriority != 0) zvplSetThreadPriority(tid, self->fPriority);
  self->fThreadId.store(tid, std::memory_order_release);
  self->fIdKnown.Release();
  body();
  finished->Set();
  return nullptr;
}

void TzvplThread::Join() noexcept {
  if (!fStarted || fJoined) return;
  if (pthread_equal(fHandle, pthread_self())) {
    // Ended from its own body (an object freed by its own thread): nobody can join it, so let it go.
    pthread_detach(fHandle);
    fJoined = true;
    return;
  }
  pthread_join(fHandle, nullptr);
  fJoined = true;
}

int32_t zvplPriorityToNice(int32_t aPriority) noexcept {
  if (aPriority <= -3) return 19;
  if (aPriority >= 3) return -20;
  static constexpr int32_t steps[] = {10, 5, 0, -5, -10}; // -2 .. 2
  return steps[aPriority + 2];
}

bool zvplSetThreadPriority(uint32_t aThreadId, int32_t aPriority) noexcept {
  const int saved = errno;
  // On Linux the nice value is per thread when addressed by the kernel thread id.
  const int rc = setpriority(PRIO_PROCESS, static_cast<id_t>(aThreadId), zvplPriorityToNice(aPriority));
  const bool known = rc == 0 || errno != ESRCH;
  errno = saved;
  return known;
}

uint32_t zvplProcessorCount() noexcept {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<uint32_t>(n);
  }
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<uint32_t>(n) : 1;
}

uint32_t zvplMainThreadId() noexcept {
  return static_cast<uint32_t>(getpid());
}
