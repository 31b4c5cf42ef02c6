#include "zvplThreadPriority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "zvplThread.h"

namespace {

id_t CurrentThreadId() noexcept {
  return static_cast<id_t>(syscall(SYS_gettid));
}

} // namespace

int32_t zvplNiceToPriority(int32_t aNice) noexcept {
  if (aNice >= 19) return -15;
  if (aNice >= 10) return -2;
  if (aNice >= 5) return -1;
  if (aNice > -5) return 0;
  if (aNice > -10) return 1;
  if (aNice > -20) return 2;
  return 15;
}

bool zvplGetCurrentThreadPriority(int32_t& aPriority) noexcept {
  const int saved = errno;
  errno = 0;
  // getpriority answers -1 both as a nice value and as the failure mark; errno tells them apart.
  const int nice = getpriority(PRIO_PROCESS, CurrentThreadId());
  const bool ok = !(nice == -1 && errno != 0);
  errno = saved;
  if (ok) aPriority = zvplNiceToPriority(nice);
  return ok;
}

bool zvplSetCurrentThreadPriority(int32_t aPriority) noexcept {
  const int saved = errno;
  const bool ok = setpriority(PRIO_PROCESS, CurrentThreadId(), zvplPriorityToNice(aPriority)) == 0;
  errno = saved;
  return ok;
}
