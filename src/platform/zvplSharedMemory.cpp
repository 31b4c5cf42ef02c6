// Shared memory: sealed buffers, eventfds, descriptor passing, shared files and robust mutexes.
#include "zvplSharedMemory.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <random>

namespace {

// The most descriptors one message may carry.
constexpr size_t zvplShmMaxDescriptors = 8;

// The mask clears the sign bit, so the number never puts a minus sign into a temporary file name.
int zvplShmRandom() {
  std::random_device rd;
  return int(rd() & 0x7FFFFFFF);
}

} // namespace

// The seals fix the size for good, so no holder of the descriptor can shrink the file under
// another's mapping, where an access past the end would raise SIGBUS. Contents stay writable.
int zvplCreateSharedBuffer() {
  const int fd = memfd_create("zorvane-channel", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  // The size must be set first, since the grow seal would refuse it afterwards. The last seal
  // forbids adding more, such as one against writing.
  if (ftruncate(fd, off_t(zvplSharedBufferSize)) != 0 ||
      fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// Meant to run before zvplMapSharedBuffer on a descriptor from elsewhere: the mapping has a fixed
// length, so the file must have exactly that size and be unable to lose it. Answers 0 or an errno
// value.
int zvplCheckSharedBuffer(int aFd) {
  struct stat st{};
  if (fstat(aFd, &st) != 0) return errno;
  if (!S_ISREG(st.st_mode) || st.st_size != off_t(zvplSharedBufferSize)) return EINVAL;
  // Only memory files know seals: any other kind of file answers EINVAL here.
  const int seals = fcntl(aFd, F_GET_SEALS);
  if (seals < 0) return errno == EINVAL ? EINVAL : errno;
  // Both bits are needed; one alone is refused. The seal against further seals is not asked for.
  if ((seals & (F_SEAL_SHRINK | F_SEAL_GROW)) != (F_SEAL_SHRINK | F_SEAL_GROW)) return EINVAL;
  return 0;
}

uint8_t* zvplMapSharedBuffer(int aFd) {
  void* p = mmap(nullptr, zvplSharedBufferSize, PROT_READ | PROT_WRITE, MAP_SHARED, aFd, 0);
  // Failure becomes nullptr here, so callers need not know MAP_FAILED. The view stays valid after
  // aFd is closed.
  return p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
}

void zvplUnmapSharedBuffer(uint8_t* aView) {
  if (aView != nullptr) munmap(aView, zvplSharedBufferSize);
}

int zvplCreateEventFd() {
  // The counter starts at 0 and is not in semaphore mode, so one read takes the whole count: three
  // signals before a read are consumed as one.
  return eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

int zvplCheckEventFd(int aFd) {
  // readlink adds no terminator. The zeroed buffer with its last byte held back supplies one.
  char link[64] = {};
  const std::string path = "/proc/self/fd/" + std::to_string(aFd);
  const ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
  if (n < 0) return errno;
  return std::strcmp(link, "anon_inode:[eventfd]") == 0 ? 0 : EINVAL;
}

// Adds 1 to the counter. Should the counter be full, the write fails, but the descriptor is
// readable already, so the wake-up is not lost.
void zvplSignalEventFd(int aFd) noexcept {
  const uint64_t one = 1;
  ssize_t n;
  do
    n = write(aFd, &one, sizeof one);
  while (n < 0 && errno == EINTR);
}

// Does not wait on a descriptor from zvplCreateEventFd: with the counter at 0 the read fails with
// EAGAIN and the answer is false.
bool zvplConsumeEventFd(int aFd) noexcept {
  uint64_t value = 0;
  ssize_t n;
  do
    n = read(aFd, &value, sizeof value);
  while (n < 0 && errno == EINTR);
  return n == ssize_t(sizeof value) && value != 0;
}

// The receiver gets its own duplicates, so the caller still owns aFds afterwards and must close
// them itself.
int zvplSendDescriptors(int aSocket, const void* aData, size_t aLen, const int* aFds, size_t aCount) {
  if (aCount > zvplShmMaxDescriptors) return EINVAL;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * zvplShmMaxDescriptors)] = {};
  iovec iov{const_cast<void*>(aData), aLen};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (aCount > 0) {
    msg.msg_control = control;
    // The buffer length includes trailing padding, the header's own length below does not. For
    // three descriptors on x86-64 that is 32 against 28 bytes.
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * aCount);
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * aCount);
    std::memcpy(CMSG_DATA(c), aFds, sizeof(int) * aCount);
  }
  for (;;) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE answer instead of a SIGPIPE.
    if (sendmsg(aSocket, &msg, MSG_NOSIGNAL) >= 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
    // A full socket is given a second to make room. Each new refusal starts a new second, so this
    // does not bound the whole call.
    pollfd p{aSocket, POLLOUT, 0};
    if (poll(&p, 1, 1000) == 0) return ETIMEDOUT;
  }
}

void zvplCloseDescriptors(std::vector<int>& aFds) noexcept {
  // Negative entries are skipped, so a list may hold places without a descriptor.
  for (int fd : aFds)
    if (fd >= 0) close(fd);
  aFds.clear();
}

// On success the caller owns the descriptors in aFds; on an error the list is empty. Descriptors
// still in the list at the start are closed, so take out any that are to be kept. A negative
// timeout waits without end, 0 tries once.
int zvplReceiveDescriptors(int aSocket, void* aData, size_t aRoom, size_t& aLen, std::vector<int>& aFds,
                           int aTimeoutMs) {
  aLen = 0;
  zvplCloseDescriptors(aFds);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(aTimeoutMs < 0 ? 0 : aTimeoutMs);
  for (;;) {
    // Built anew on each pass, because recvmsg overwrites the lengths and flags in the header.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * zvplShmMaxDescriptors)] = {};
    iovec iov{aData, aRoom};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(aSocket, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n >= 0) {
      // Whatever arrived is taken over first, so that a refusal below closes all of it.
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS || c->cmsg_len < CMSG_LEN(0)) continue;
        // The count follows from the length: on x86-64, 28 bytes less the 16 of the header leave
        // 12, which is three descriptors.
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
          int fd;
          std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
          aFds.push_back(fd);
        }
      }
      // A message that did not fit is refused whole, since a part of its data or descriptors would
      // be of no use to the caller.
      if ((msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) {
        zvplCloseDescriptors(aFds);
        return EBADMSG;
      }
      // An empty read without descriptors is taken as the peer's close, so a message with neither
      // data nor descriptors cannot be told from it.
      if (n == 0 && aFds.empty()) return ECONNRESET;
      aLen = size_t(n);
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
    int wait = -1;
    if (aTimeoutMs >= 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      // Whole milliseconds are counted, so a remainder below one counts as expired.
      if (left <= 0) return ETIMEDOUT;
      wait = int(std::min<int64_t>(left, INT_MAX));
    }
    pollfd p{aSocket, POLLIN, 0};
    // The poll result is not interpreted further: the next recvmsg decides, and a timeout is found
    // by the deadline check above.
    if (poll(&p, 1, wait) < 0 && errno != EINTR) return errno;
  }
}

// Maps the file, creating it first if missing. aInit runs only on a new file that no other process
// can see yet; it may run for a file that is then dropped because another process linked its own
// first, so it should touch nothing but aData.
void* zvplOpenSharedFile(const std::string& aPath, size_t aSize, const std::function<void(void* aData)>& aInit) {
  // A further pass follows each creation. The bound ends the loop when the file keeps vanishing
  // between the link and the next open.
  for (int attempt = 0; attempt < 8; ++attempt) {
    int fd = open(aPath.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && errno != ENOENT) return nullptr;
    if (fd < 0) {
      // Made complete under a temporary name, then linked into place (link never replaces a file).
      const std::string temp = aPath + ".tmp" + std::to_string(getpid()) + "_" + std::to_string(zvplShmRandom());
      const int t = open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0660);
      if (t < 0) return nullptr;
      // fchmod undoes what the umask took from the mode, so that the group can open the file too.
      bool made = fchmod(t, 0660) == 0 && ftruncate(t, off_t(aSize)) == 0;
      if (made) {
        void* p = mmap(nullptr, aSize, PROT_READ | PROT_WRITE, MAP_SHARED, t, 0);
        if (p == MAP_FAILED) {
          made = false;
        } else {
          if (aInit) aInit(p);
          made = msync(p, aSize, MS_SYNC) == 0;
          munmap(p, aSize);
        }
      }
      const int error = errno;
      // errno is saved on both sides of the link, because the unlink and close that follow may
      // change it. EEXIST is no error: another process was faster.
      const bool linked = made && link(temp.c_str(), aPath.c_str()) == 0;
      const int linkError = errno;
      unlink(temp.c_str());
      close(t);
      if (!made) {
        errno = error;
        return nullptr;
      }
      if (!linked && linkError != EEXIST) {
        errno = linkError;
        return nullptr;
      }
      continue; // open the file now in place (ours, or the one another process linked first)
    }
    struct stat st{};
    const bool statted = fstat(fd, &st) == 0;
    // An existing file of another size is refused, never resized, as other processes may have it
    // mapped.
    if (!statted || !S_ISREG(st.st_mode) || st.st_size != off_t(aSize)) {
      const int error = statted ? EINVAL : errno;
      close(fd);
      errno = error;
      return nullptr;
    }
    void* p = mmap(nullptr, aSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    const int error = errno;
    // The mapping keeps the file alive without the descriptor.
    close(fd);
    if (p == MAP_FAILED) {
      errno = error;
      return nullptr;
    }
    return p;
  }
  errno = EAGAIN;
  return nullptr;
}

void zvplCloseSharedFile(void* aData, size_t aSize) noexcept {
  if (aData != nullptr) munmap(aData, aSize);
}

// Shared between processes, recursive for its owner, and robust against a holder that dies. Call
// it once per mutex, before another process can reach it; the aInit step of zvplOpenSharedFile is
// such a moment.
int zvplInitRobustMutex(pthread_mutex_t* aMutex) noexcept {
  pthread_mutexattr_t a;
  int rc = pthread_mutexattr_init(&a);
  if (rc != 0) return rc;
  rc = pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
  if (rc == 0) rc = pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
  if (rc == 0) rc = pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
  if (rc == 0) rc = pthread_mutex_init(aMutex, &a);
  pthread_mutexattr_destroy(&a);
  return rc;
}

// The timeout becomes a fixed point on the monotonic clock, so neither retries nor changes to the
// wall clock stretch it. Answers 0, ETIMEDOUT or another error number.
int zvplLockRobustMutex(pthread_mutex_t* aMutex, uint32_t aTimeoutMs) noexcept {
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += time_t(aTimeoutMs / 1000);
  deadline.tv_nsec += long(aTimeoutMs % 1000) * 1000000L;
  // Carries into the seconds, as the nanoseconds must stay below one billion: 10.7 s plus 1,500 ms
  // gives 11 s and 1,200,000,000 ns, which becomes 12.2 s.
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  int rc;
  do
    rc = pthread_mutex_clocklock(aMutex, CLOCK_MONOTONIC, &deadline);
  while (rc == EINTR);
  // The holder died: the mutex is ours and usable again once marked consistent.
  if (rc == EOWNERDEAD) rc = pthread_mutex_consistent(aMutex);
  // Zero covers both a normal lock and one taken over from a dead holder. Had it not been marked
  // consistent, the next unlock would make the mutex unusable.
  return rc;
}

int zvplUnlockRobustMutex(pthread_mutex_t* aMutex) noexcept {
  // Must come from the owning thread, once for each successful lock, since the mutex is recursive.
  return pthread_mutex_unlock(aMutex);
}
