#include "zvplThreadPriority.h"

#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "zvplThread.h"

namespace {

id_t CurrentThreadId() noexcept {
  return static_cast<id_t>(syscall(SYS_gettid));
}

// The nice value the calling thread's last read found; kNoNice before any read.
constexpr int kNoNice = 100;
thread_local int tReadNice = kNoNice;

bool HoldsCapSysNice() noexcept {
  __user_cap_header_struct header{};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  header.pid = 0;
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  return (data[CAP_SYS_NICE / 32].effective & (1u << (CAP_SYS_NICE % 32))) != 0;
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
  if (ok) {
    aPriority = zvplNiceToPriority(nice);
    tReadNice = nice;
  }
  return ok;
}

bool zvplSetCurrentThreadPriority(int32_t aPriority) noexcept {
  const int saved = errno;
  const int nice =
      tReadNice != kNoNice && zvplNiceToPriority(tReadNice) == aPriority ? tReadNice : zvplPriorityToNice(aPriority);
  const bool ok = setpriority(PRIO_PROCESS, CurrentThreadId(), nice) == 0;
  errno = saved;
  return ok;
}

bool zvplMayReturnToReadPriority() noexcept {
  if (tReadNice == kNoNice) return false;
  // The capabilities of a running server do not change; read once.
  static const bool capable = HoldsCapSysNice();
  if (capable) return true;
  const int saved = errno;
  rlimit limit{};
  const bool read = getrlimit(RLIMIT_NICE, &limit) == 0;
  errno = saved;
  // RLIMIT_NICE n allows nice values down to 20 - n.
  return read && (limit.rlim_cur == RLIM_INFINITY || 20 - static_cast<int64_t>(limit.rlim_cur) <= tReadNice);
}
