// Local sockets: socket folders, lock files, addresses and the computer name.
#include "zvplLocalSocket.h"

#include <fcntl.h>
#include <grp.h>
#include <netdb.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

std::mutex gZvplComputerNameLock;
// Empty means that no name was set, so the host name is asked for on each call; setting an empty
// name returns to that.
std::string gZvplComputerName;

} // namespace

std::string zvplComputerName() {
  {
    std::lock_guard<std::mutex> guard(gZvplComputerNameLock);
    if (!gZvplComputerName.empty()) return gZvplComputerName;
  }
  // One byte of the zeroed buffer is held back, so the name stays terminated even when gethostname
  // cuts it.
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return std::string();
  return name;
}

// A name that was set is returned as it stands, without a lookup. The lock is released before
// getaddrinfo, which may wait on the network; when that lookup fails, the plain host name is the
// answer.
std::string zvplQualifiedComputerName() {
  {
    std::lock_guard<std::mutex> guard(gZvplComputerNameLock);
    if (!gZvplComputerName.empty()) return gZvplComputerName;
  }
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == 0) return std::string();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* found = nullptr;
  std::string result = name;
  if (getaddrinfo(name, nullptr, &hints, &found) == 0 && found != nullptr) {
    if (found->ai_canonname != nullptr && found->ai_canonname[0] != 0) result = found->ai_canonname;
    freeaddrinfo(found);
  }
  return result;
}

void zvplSetComputerName(const std::string& aName) {
  std::lock_guard<std::mutex> guard(gZvplComputerNameLock);
  gZvplComputerName = aName;
}

std::string zvplDefaultSocketFolder() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg != nullptr && *xdg != 0) return std::string(xdg) + "/zorvane";
  return "/run/zorvane";
}

std::vector<std::string> zvplSocketFolderCandidates() {
  std::vector<std::string> result;
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg != nullptr && *xdg != 0) result.push_back(std::string(xdg) + "/zorvane");
  result.push_back("/run/zorvane");
  return result;
}

// Returns 0 or an errno value. An empty aGroup leaves gid at -1, which skips every change of
// group.
int zvplPrepareSocketFolder(const std::string& aPath, const std::string& aGroup) {
  if (aPath.empty()) return ENOENT;
  gid_t gid = gid_t(-1);
  if (!aGroup.empty()) {
    std::vector<char> buffer(16384);
    group g{};
    group* found = nullptr;
    if (getgrnam_r(aGroup.c_str(), &g, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return EINVAL;
    gid = found->gr_gid;
  }
  // Missing levels are made one by one, each 0770 with the group (clients of the group pass through them); existing
  // parents are left as they are.
  for (size_t pos = 1; pos <= aPath.size(); ++pos) {
    // A level ends at each slash after the leading one and at the end of the path: "/run/zorvane"
    // gives "/run", then "/run/zorvane".
    if (pos != aPath.size() && aPath[pos] != '/') continue;
    const std::string level = aPath.substr(0, pos);
    if (mkdir(level.c_str(), 0770) != 0) {
      if (errno != EEXIST) return errno;
      continue;
    }
    // The umask may have taken bits from the mode given to mkdir, so chmod sets 0770 again.
    if ((gid != gid_t(-1) && chown(level.c_str(), uid_t(-1), gid) != 0) || chmod(level.c_str(), 0770) != 0) return errno;
  }
  struct stat st{};
  if (lstat(aPath.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  // A folder that already existed is accepted only when the effective user owns it and others
  // cannot write to it; its group and mode are then brought into line below.
  if (st.st_uid != geteuid() || (st.st_mode & S_IWOTH) != 0) return EPERM;
  if (gid != gid_t(-1) && gid != st.st_gid && chown(aPath.c_str(), uid_t(-1), gid) != 0) return errno;
  if ((st.st_mode & 07777) != 0770 && chmod(aPath.c_str(), 0770) != 0) return errno;
  return 0;
}

int zvplLocalAddress(const std::string& aPath, sockaddr_un& aAddress, socklen_t& aLength) {
  std::memset(&aAddress, 0, sizeof aAddress);
  aAddress.sun_family = AF_UNIX;
  // The terminating zero must fit too: with the 108-byte sun_path of Linux the longest path is 107
  // bytes. An empty path gives the same error.
  if (aPath.empty() || aPath.size() + 1 > sizeof aAddress.sun_path) return ENAMETOOLONG;
  std::memcpy(aAddress.sun_path, aPath.data(), aPath.size());
  aLength = socklen_t(offsetof(sockaddr_un, sun_path) + aPath.size() + 1);
  return 0;
}

int zvplLockSocket(const std::string& aSocketPath) {
  const std::string lockPath = aSocketPath + ".lock";
  const int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0660);
  if (fd < 0) return -1;
  // LOCK_NB makes a lock held elsewhere fail at once instead of waiting. The lock lasts as long as
  // the returned descriptor stays open, so the caller must keep it.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

void zvplUnlockSocket(const std::string& aSocketPath, int aLock) {
  // A caller that never got the lock removes nothing, which leaves the holder's socket in place.
  if (aLock < 0) return;
  // The socket file goes while the lock is still held; released first, the lock could pass to a
  // new server whose fresh socket would then be deleted here.
  unlink(aSocketPath.c_str());
  unlink((aSocketPath + ".lock").c_str());
  close(aLock);
}

int zvplBindLocalSocket(const std::string& aPath, int aType) {
  sockaddr_un addr{};
  socklen_t len = 0;
  const int rc = zvplLocalAddress(aPath, addr, len);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  const int fd = socket(AF_UNIX, aType | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // The caller holds the lock: a socket file left here belongs to a server that is gone.
  struct stat st{};
  // bind fails on an existing path, so a leftover socket is removed first. Anything that is not a
  // socket stays and makes bind fail.
  if (lstat(aPath.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(aPath.c_str());
  // The socket takes its folder's group, so that the folder's group reaches it.
  struct stat folder{};
  const std::string parent = aPath.substr(0, aPath.rfind('/'));
  // The order matters: mode and group are set before listen, so no client can connect until both
  // are in place. Only SOCK_SEQPACKET listens; other types are returned just bound.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || chmod(aPath.c_str(), 0660) != 0 ||
      (stat(parent.c_str(), &folder) == 0 && folder.st_gid != getegid() &&
       chown(aPath.c_str(), uid_t(-1), folder.st_gid) != 0) ||
      (aType == SOCK_SEQPACKET && listen(fd, 64) != 0)) {
    // close may overwrite errno, so the cause of the failure is saved and put back for the caller.
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}
