#include "zvplFile.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

namespace {

TzvplFileFaults gFaults;

// Folders whose new files are owner-only, each with a trailing '/'.
std::mutex gPrivateFoldersLock;
std::vector<std::string> gPrivateFolders;
std::atomic<int> gPrivateFolderCount{0};

std::string PrivateFolderKey(std::string aFolder) {
  if (aFolder.empty() || aFolder.back() != '/') aFolder += '/';
  return aFolder;
}

// The mode a new file at aPath is created with (before the umask).
mode_t CreateMode(const std::string& aPath) {
  if (gPrivateFolderCount.load(std::memory_order_acquire) == 0) return 0666;
  std::lock_guard<std::mutex> lock(gPrivateFoldersLock);
  for (const std::string& f : gPrivateFolders)
    if (aPath.compare(0, f.size(), f) == 0) return 0600;
  return 0666;
}

// True when the counter says this call fails.
bool Injected(std::atomic<int32_t>& aCounter) noexcept {
  int32_t n = aCounter.load(std::memory_order_relaxed);
  while (n > 0) {
    if (aCounter.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) return n == 1;
  }
  return false;
}

// True when writes to the file open as aFd are to fail (FailWritesTo names the end of its path).
bool InjectedForFile(int aFd) noexcept {
  const char* suffix = gFaults.FailWritesTo.load(std::memory_order_relaxed);
  if (suffix == nullptr) return false;
  char path[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(aFd);
  const ssize_t n = ::readlink(link.c_str(), path, sizeof path - 1);
  if (n <= 0) return false;
  const std::size_t length = std::strlen(suffix);
  return std::size_t(n) >= length && std::memcmp(path + n - length, suffix, length) == 0;
}

// Sentinel bytes of the share locks: far beyond any file's end, below the largest offset the kernel accepts. Each
// kind of lock ("reads", "writes", "denies read", "denies write") has a range of kSlots bytes. A descriptor that can
// read takes a shared lock on the range's first byte, which every such descriptor shares. A write-only descriptor
// cannot take shared locks (the kernel asks for read access), so it takes an exclusive lock on a byte of the range
// no other descriptor holds. A check asks for a conflicting lock anywhere in the range.
constexpr off_t kLockBase = off_t(0x7FFFFFFFFFFFF000LL);
constexpr off_t kSlots = 256;
enum : int { kLockReads = 0, kLockWrites = 1, kLockDeniesRead = 2, kLockDeniesWrite = 3 };

bool SetLock(int aFd, short aType, off_t aStart) noexcept {
  struct flock fl = {};
  fl.l_type = aType;
  fl.l_whence = SEEK_SET;
  fl.l_start = aStart;
  fl.l_len = 1;
  return fcntl(aFd, F_OFD_SETLK, &fl) == 0;
}

// Takes this descriptor's lock of one kind: the shared first byte when it can read, else a free byte of its own.
bool TakeLock(int aFd, int aKind, bool aCanRead) noexcept {
  const off_t first = kLockBase + aKind * kSlots;
  if (aCanRead) return SetLock(aFd, F_RDLCK, first);
  for (off_t slot = 1; slot < kSlots; ++slot) {
    if (SetLock(aFd, F_WRLCK, first + slot)) return true;
    if (errno != EAGAIN && errno != EACCES) return false;
  }
  return false;
}

// True when another descriptor holds a lock of the kind.
bool OtherHolds(int aFd, int aKind) noexcept {
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kLockBase + aKind * kSlots;
  fl.l_len = kSlots;
  if (fcntl(aFd, F_OFD_GETLK, &fl) != 0) return false;
  return fl.l_type != F_UNLCK;
}

// Takes this open's share locks, then checks for conflicts with every other open of the file. Every open takes
// part the same way, whatever its access.
bool ApplyShare(int aFd, TzvplAccess aAccess, TzvplShare aShare) noexcept {
  const bool reads = aAccess != TzvplAccess::aWrite;
  const bool writes = aAccess != TzvplAccess::aRead;
  const bool deniesRead = aShare == TzvplShare::sNone;
  const bool deniesWrite = aShare != TzvplShare::sReadWrite;
  if ((reads && !TakeLock(aFd, kLockReads, reads)) || (writes && !TakeLock(aFd, kLockWrites, reads)) ||
      (deniesRead && !TakeLock(aFd, kLockDeniesRead, reads)) ||
      (deniesWrite && !TakeLock(aFd, kLockDeniesWrite, reads)))
    return false;
  if (reads && OtherHolds(aFd, kLockDeniesRead)) return false;
  if (writes && OtherHolds(aFd, kLockDeniesWrite)) return false;
  if (deniesRead && OtherHolds(aFd, kLockReads)) return false;
  if (deniesWrite && OtherHolds(aFd, kLockWrites)) return false;
  return true;
}

TzvplFileRecorder* Recorder() noexcept {
  return gFaults.Recorder.load(std::memory_order_acquire);
}

std::string FolderOf(const std::string& aPath) {
  const std::size_t slash = aPath.rfind('/');
  return slash == std::string::npos ? std::string(".") : aPath.substr(0, slash + 1);
}

// Folder syncs the caller asks for take part in the sync failures on demand; the one after a create does not.
bool SyncFolder(const std::string& aFolder, int& aError, bool aInject) noexcept {
  if (aInject && Injected(gFaults.FailSync)) {
    aError = EIO;
    return false;
  }
  const int fd = ::open(aFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    aError = errno;
    return false;
  }
  const bool ok = ::fsync(fd) == 0;
  if (!ok) aError = errno;
  ::close(fd);
  if (ok)
    if (TzvplFileRecorder* r = Recorder()) r->FolderSynced(aFolder);
  return ok;
}

void SyncFolderOf(const std::string& aPath) noexcept {
  int error = 0;
  (void)SyncFolder(FolderOf(aPath), error, false);
}

} // namespace

void zvplFileAddPrivateFolder(const std::string& aFolder) {
  std::lock_guard<std::mutex> lock(gPrivateFoldersLock);
  gPrivateFolders.push_back(PrivateFolderKey(aFolder));
  gPrivateFolderCount.store(static_cast<int>(gPrivateFolders.size()), std::memory_order_release);
}

void zvplFileRemovePrivateFolder(const std::string& aFolder) {
  std::lock_guard<std::mutex> lock(gPrivateFoldersLock);
  const auto it = std::find(gPrivateFolders.begin(), gPrivateFolders.end(), PrivateFolderKey(aFolder));
  if (it != gPrivateFolders.end()) gPrivateFolders.erase(it);
  gPrivateFolderCount.store(static_cast<int>(gPrivateFolders.size()), std::memory_order_release);
}

TzvplFileFaults& zvplFileFaults() noexcept {
  return gFaults;
}

int zvplFileOpen(const std::string& aPath, TzvplAccess aAccess, TzvplShare aShare, bool aWriteThrough, bool aCreate,
                 int& aError) {
  if (Injected(gFaults.FailOpen)) {
    aError = EIO;
    return -1;
  }
  int flags = O_CLOEXEC;
  switch (aAccess) {
  case TzvplAccess::aRead: flags |= O_RDONLY; break;
  case TzvplAccess::aWrite: flags |= O_WRONLY; break;
  case TzvplAccess::aReadWrite: flags |= O_RDWR; break;
  }
  if (aWriteThrough && aAccess != TzvplAccess::aRead) flags |= O_DSYNC;
  // A create truncates only after the share check: a file another open holds keeps its bytes when it is refused.
  if (aCreate) flags |= O_CREAT;
  const int fd = ::open(aPath.c_str(), flags, CreateMode(aPath));
  if (fd < 0) {
    aError = errno;
    return -1;
  }
  if (!ApplyShare(fd, aAccess, aShare)) {
    ::close(fd);
    aError = EBUSY;
    return -1;
  }
  if (aCreate) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || (st.st_size != 0 && ::ftruncate(fd, 0) != 0)) {
      aError = errno;
      ::close(fd);
      return -1;
    }
  }
  if (TzvplFileRecorder* r = Recorder()) r->Opened(aPath, fd, aCreate);
  if (aCreate) SyncFolderOf(aPath);
  aError = 0;
  return fd;
}

int zvplFileOpenForSync(int aFd, const std::string& aPath, int& aError) {
  // Through the process's own descriptor table: the open reaches the file aFd is open on, never a name.
  const std::string self = "/proc/self/fd/" + std::to_string(aFd);
  const int fd = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    aError = errno;
    return -1;
  }
  if (TzvplFileRecorder* r = Recorder()) r->Opened(aPath, fd, false);
  aError = 0;
  return fd;
}

bool zvplFileClose(int aFd, int& aError) {
  if (TzvplFileRecorder* r = Recorder()) r->Closed(aFd);
  if (::close(aFd) != 0) {
    aError = errno;
    return false;
  }
  return true;
}

int zvplFileCreateNew(const std::string& aPath, int& aError) {
  if (Injected(gFaults.FailOpen)) {
    aError = EIO;
    return -1;
  }
  const int fd = ::open(aPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, CreateMode(aPath));
  if (fd < 0) {
    aError = errno;
    return -1;
  }
  if (!ApplyShare(fd, TzvplAccess::aReadWrite, TzvplShare::sNone)) {
    ::close(fd);
    ::unlink(aPath.c_str());
    aError = EBUSY;
    return -1;
  }
  if (TzvplFileRecorder* r = Recorder()) r->Opened(aPath, fd, true);
  aError = 0;
  return fd;
}

bool zvplFileUnlink(const std::string& aPath, bool aSyncFolder, int& aError) {
  if (::unlink(aPath.c_str()) != 0) {
    aError = errno;
    return false;
  }
  if (TzvplFileRecorder* r = Recorder()) r->Unlinked(aPath);
  return !aSyncFolder || SyncFolder(FolderOf(aPath), aError, true);
}

bool zvplFileRename(const std::string& aOldPath, const std::string& aNewPath, bool aReplace, int& aError) {
  if (aReplace) {
    if (::rename(aOldPath.c_str(), aNewPath.c_str()) != 0) {
      aError = errno;
      return false;
    }
  } else {
    int err = 0;
#ifdef SYS_renameat2
    constexpr unsigned kRenameNoReplace = 1;
    if (::syscall(SYS_renameat2, AT_FDCWD, aOldPath.c_str(), AT_FDCWD, aNewPath.c_str(), kRenameNoReplace) != 0)
      err = errno;
    if (err == EINVAL || err == ENOSYS) err = -1;
#else
    err = -1;
#endif
    if (err == -1) {
      err = 0;
      if (::link(aOldPath.c_str(), aNewPath.c_str()) != 0) {
        err = errno;
      } else if (::unlink(aOldPath.c_str()) != 0) {
        err = errno;
        ::unlink(aNewPath.c_str());
      }
    }
    if (err != 0) {
      aError = err;
      return false;
    }
  }
  if (TzvplFileRecorder* r = Recorder()) r->Renamed(aOldPath, aNewPath);
  aError = 0;
  return true;
}

bool zvplFolderSync(const std::string& aFolder, int& aError) {
  return SyncFolder(aFolder, aError, true);
}

namespace {

// Repeats a transfer until aCount bytes are done, the end is met (a transfer of 0) or an error follows; aStep(done)
// transfers from offset done and answers what the OS call answered.
template <class Step> int64_t Loop(uint32_t aCount, int& aError, Step aStep) {
  uint32_t done = 0;
  while (done < aCount) {
    const ssize_t n = aStep(done);
    if (n < 0) {
      if (errno == EINTR) continue;
      aError = errno;
      // A failure after some progress shows as a short transfer.
      return done > 0 ? int64_t(done) : -1;
    }
    if (n == 0) break;
    done += static_cast<uint32_t>(n);
  }
  return done;
}

} // namespace

int64_t zvplFileReadAt(int aFd, int64_t aOffset, void* aBuffer, uint32_t aCount, int& aError) {
  auto* p = static_cast<char*>(aBuffer);
  return Loop(aCount, aError, [&](uint32_t aDone) { return ::pread(aFd, p + aDone, aCount - aDone, aOffset + aDone); });
}

int64_t zvplFileWriteAt(int aFd, int64_t aOffset, const void* aBuffer, uint32_t aCount, int& aError) {
  if (Injected(gFaults.FailWrite) || InjectedForFile(aFd)) {
    aError = gFaults.WriteError.load(std::memory_order_relaxed);
    return -1;
  }
  const auto* p = static_cast<const char*>(aBuffer);
  const int64_t n =
      Loop(aCount, aError, [&](uint32_t aDone) { return ::pwrite(aFd, p + aDone, aCount - aDone, aOffset + aDone); });
  if (n > 0)
    if (TzvplFileRecorder* r = Recorder()) r->Written(aFd, aOffset, aBuffer, static_cast<uint32_t>(n));
  return n;
}

uint32_t zvplFileWritePartsAt(int aFd, int64_t aOffset, const void* const* aParts, uint32_t aPartCount,
                              uint32_t aPartSize, int& aError) {
  // An injected fault takes the part it falls on: only the parts before it go out. Without a fault armed (no count
  // of failing writes, no file named), no part's look can find one.
  uint32_t count = aPartCount;
  bool fault = false;
  if (gFaults.FailWrite.load(std::memory_order_relaxed) > 0 ||
      gFaults.FailWritesTo.load(std::memory_order_relaxed) != nullptr)
    for (uint32_t i = 0; i < aPartCount; ++i)
      if (Injected(gFaults.FailWrite) || InjectedForFile(aFd)) {
        count = i;
        fault = true;
        break;
      }
  uint32_t parts = 0;     // parts written whole
  uint32_t partDone = 0;  // bytes of part `parts` written so far
  while (parts < count) {
    iovec vector[IOV_MAX < 256 ? IOV_MAX : 256];
    int n = 0;
    for (uint32_t i = parts; i < count && n < int(std::size(vector)); ++i, ++n) {
      const uint32_t skip = i == parts ? partDone : 0;
      vector[n].iov_base = const_cast<char*>(static_cast<const char*>(aParts[i]) + skip);
      vector[n].iov_len = aPartSize - skip;
    }
    const ssize_t written =
        ::pwritev(aFd, vector, n, aOffset + int64_t(parts) * aPartSize + partDone);
    if (written <= 0) {
      if (written < 0 && errno == EINTR) continue;
      aError = written < 0 ? errno : EIO;
      // A part cut short shows as a short write of its own, as a single transfer reports it.
      if (partDone > 0)
        if (TzvplFileRecorder* r = Recorder()) r->Written(aFd, aOffset + int64_t(parts) * aPartSize, aParts[parts], partDone);
      return parts;
    }
    uint64_t left = uint64_t(written);
    while (left > 0) {
      const uint32_t take = uint32_t(std::min<uint64_t>(left, aPartSize - partDone));
      partDone += take;
      left -= take;
      if (partDone == aPartSize) {
        if (TzvplFileRecorder* r = Recorder()) r->Written(aFd, aOffset + int64_t(parts) * aPartSize, aParts[parts], aPartSize);
        ++parts;
        partDone = 0;
      }
    }
  }
  if (parts == count && fault) aError = gFaults.WriteError.load(std::memory_order_relaxed);
  return parts;
}

int64_t zvplFileRead(int aFd, void* aBuffer, uint32_t aCount, int& aError) {
  auto* p = static_cast<char*>(aBuffer);
  return Loop(aCount, aError, [&](uint32_t aDone) { return ::read(aFd, p + aDone, aCount - aDone); });
}

int64_t zvplFileWrite(int aFd, const void* aBuffer, uint32_t aCount, int& aError) {
  if (Injected(gFaults.FailWrite) || InjectedForFile(aFd)) {
    aError = gFaults.WriteError.load(std::memory_order_relaxed);
    return -1;
  }
  const auto* p = static_cast<const char*>(aBuffer);
  TzvplFileRecorder* recorder = Recorder();
  const int64_t at = recorder != nullptr ? int64_t(::lseek(aFd, 0, SEEK_CUR)) : -1;
  const int64_t n = Loop(aCount, aError, [&](uint32_t aDone) { return ::write(aFd, p + aDone, aCount - aDone); });
  if (n > 0 && recorder != nullptr) recorder->Written(aFd, at, aBuffer, static_cast<uint32_t>(n));
  return n;
}

int64_t zvplFileSeek(int aFd, int64_t aOffset, int aWhence, int& aError) {
  const off_t r = ::lseek(aFd, aOffset, aWhence);
  if (r < 0) {
    aError = errno;
    return -1;
  }
  return r;
}

int64_t zvplFileSize(int aFd, int& aError) {
  // Only the size is asked for: a query of the times (fstat asks for all) makes the kernel give the file's next
  // write a fine-grained modification time, which dirties its inode, and every sync after such a write also writes
  // the inode (a second device write before the flush).
  struct statx sx;
  if (::statx(aFd, "", AT_EMPTY_PATH, STATX_SIZE, &sx) == 0 && (sx.stx_mask & STATX_SIZE) != 0)
    return static_cast<int64_t>(sx.stx_size);
  struct stat st;
  if (::fstat(aFd, &st) != 0) {
    aError = errno;
    return -1;
  }
  return st.st_size;
}

bool zvplFileSetSize(int aFd, int64_t aSize, int& aError) {
  int err = 0;
  const int64_t size = zvplFileSize(aFd, err);
  if (size < 0) {
    aError = err;
    return false;
  }
  if (aSize > size) {
    if (Injected(gFaults.FailGrow)) {
      aError = ENOSPC;
      return false;
    }
    int r = ::posix_fallocate(aFd, size, aSize - size);
    // File systems without reserved allocation fall back to extending the size.
    if (r == EOPNOTSUPP || r == EINVAL) r = ::ftruncate(aFd, aSize) == 0 ? 0 : errno;
    if (r != 0) {
      aError = r;
      return false;
    }
    if (TzvplFileRecorder* rec = Recorder()) rec->Resized(aFd, aSize);
    return true;
  }
  if (aSize < size) {
    if (Injected(gFaults.FailShrink)) {
      aError = EIO;
      return false;
    }
    if (::ftruncate(aFd, aSize) != 0) {
      aError = errno;
      return false;
    }
    if (TzvplFileRecorder* rec = Recorder()) rec->Resized(aFd, aSize);
  }
  return true;
}

bool zvplFileSync(int aFd, int& aError) {
  if (Injected(gFaults.FailSync)) {
    aError = EIO;
    return false;
  }
  if (::fdatasync(aFd) != 0) {
    aError = errno;
    return false;
  }
  if (TzvplFileRecorder* r = Recorder()) r->Synced(aFd);
  return true;
}

bool zvplFileIsReadOnly(const std::string& aPath) {
  struct stat st;
  if (::stat(aPath.c_str(), &st) != 0) return false;
  if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return true;
  return ::access(aPath.c_str(), W_OK) != 0 && errno != ENOENT;
}

bool zvplFileIsLink(const std::string& aPath) {
  struct stat st;
  return ::lstat(aPath.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string zvplLongPathName(const std::string& aPath) {
  // The folder part is resolved; the last component stays as given, so that a link is still seen as one.
  const std::size_t last = aPath.rfind('/');
  const std::string folder = last == std::string::npos ? std::string(".") : aPath.substr(0, last == 0 ? 1 : last);
  const std::string name = last == std::string::npos ? aPath : aPath.substr(last + 1);
  std::size_t cut = folder.size();
  while (cut > 0) {
    char resolved[PATH_MAX];
    if (::realpath(folder.substr(0, cut).c_str(), resolved) != nullptr) {
      std::string result(resolved);
      std::string rest = folder.substr(cut);
      if (!rest.empty() && !result.empty() && result.back() == '/') rest.erase(0, 1);
      result += rest;
      if (result.empty() || result.back() != '/') result += '/';
      return result + name;
    }
    const std::size_t slash = folder.rfind('/', cut - 1);
    if (slash == std::string::npos || (slash == 0 && cut == 1)) break;
    cut = slash == 0 ? 1 : slash;
  }
  return aPath;
}

std::string zvplFileSystemName(const std::string& aPath) {
  struct statfs st;
  if (::statfs(aPath.c_str(), &st) != 0) return std::string();
  switch (static_cast<unsigned long>(st.f_type)) {
  case EXT4_SUPER_MAGIC: return "ext4";
  case XFS_SUPER_MAGIC: return "xfs";
  case BTRFS_SUPER_MAGIC: return "btrfs";
  case TMPFS_MAGIC: return "tmpfs";
  case OVERLAYFS_SUPER_MAGIC: return "overlay";
  default: return std::string();
  }
}

std::string zvplErrorText(int aError) {
  char buffer[256];
  const char* text = ::strerror_r(aError, buffer, sizeof buffer);
  return text != nullptr ? std::string(text) : std::string();
}
