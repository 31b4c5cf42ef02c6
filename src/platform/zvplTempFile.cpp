#include "zvplTempFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

int zvplTempFileCreate(const std::string& aFolder, const std::string& aName, int& aError) {
  int fd = ::open(aFolder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // File systems without unnamed files answer one of these; anything else (a missing folder, no permission) is the
  // answer for the named file too.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    aError = errno;
    return -1;
  }
  const std::string path = aFolder + aName;
  fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    aError = errno;
    return -1;
  }
  if (::unlink(path.c_str()) != 0) {
    aError = errno;
    ::close(fd);
    return -1;
  }
  return fd;
}

bool zvplFilePunchHole(int aFd, int64_t aOffset, int64_t aLength, int& aError) {
  if (::fallocate(aFd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, aOffset, aLength) == 0) return true;
  aError = errno;
  return false;
}

bool zvplFileReserveRange(int aFd, int64_t aOffset, int64_t aLength, int& aError) {
  const int r = ::posix_fallocate(aFd, aOffset, aLength);
  if (r == 0 || r == EOPNOTSUPP || r == EINVAL) return true;
  aError = r;
  return false;
}
