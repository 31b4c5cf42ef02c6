// A thin POSIX layer for block files: opening with access, share and write-through choices, positioned and
// sequential transfers that loop until complete, sizes, growth without sparse regions, data syncs, the volume's
// file-system name and a fault hook for tests. Every call answers false (or -1) and leaves the errno value in
// aError on failure; nothing here raises.
//
// Share modes hold between processes and between two opens in one process: each open descriptor takes shared
// open-file-description locks on sentinel bytes far beyond any file's end ("reads", "writes", "denies read",
// "denies write") and then looks for a conflicting lock of another descriptor. Two racing opens may both fail, but
// never both succeed against each other's share choice. Write-only opens, which the kernel lets take no shared
// lock, take exclusive locks on bytes of their own within the same ranges, so they are seen like any other open.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>

enum class TzvplAccess : uint8_t { aRead, aWrite, aReadWrite };
enum class TzvplShare : uint8_t { sNone, sRead, sReadWrite };

// A test's recording layer: told of every change a call made to files or folders, after it succeeded (a write
// with the bytes it wrote, at the offset it wrote them; sequential writes report their position). Opens and closes
// are reported so that a descriptor can be traced to its path.
class TzvplFileRecorder {
public:
  virtual ~TzvplFileRecorder() = default;
  virtual void Opened(const std::string& aPath, int aFd, bool aCreated) = 0;
  virtual void Closed(int aFd) = 0;
  virtual void Written(int aFd, int64_t aOffset, const void* aBuffer, uint32_t aCount) = 0;
  virtual void Synced(int aFd) = 0;
  virtual void Resized(int aFd, int64_t aSize) = 0;
  virtual void Unlinked(const std::string& aPath) = 0;
  virtual void FolderSynced(const std::string& aFolder) = 0;
  // A name moved (replacing aNewPath when the rename replaces). Recorders that need no renames keep this one.
  virtual void Renamed(const std::string& /*aOldPath*/, const std::string& /*aNewPath*/) {}
};

// Failures on demand: each counter, when set to n > 0, makes the n-th following call of its kind fail with EIO
// (growth with ENOSPC); 0 disables it. Process-wide; tests set and clear them.
struct TzvplFileFaults {
  std::atomic<int32_t> FailWrite{0};
  std::atomic<int32_t> FailSync{0};
  std::atomic<int32_t> FailOpen{0};
  std::atomic<int32_t> FailGrow{0};
  std::atomic<int32_t> FailShrink{0}; // a size change that cuts the file (EIO)
  // While set, every write to a file whose path ends with this text fails (a static text of the test).
  std::atomic<const char*> FailWritesTo{nullptr};
  // The errno value the injected write failures (FailWrite, FailWritesTo) answer: EIO unless a test sets another
  // (ENOSPC for a full disk, EDQUOT for a quota).
  std::atomic<int> WriteError{EIO};
  // Set by a test around the calls it records; nil otherwise. Not changed by Clear.
  std::atomic<TzvplFileRecorder*> Recorder{nullptr};
  void Clear() noexcept {
    FailWrite = 0;
    FailSync = 0;
    FailOpen = 0;
    FailGrow = 0;
    FailShrink = 0;
    FailWritesTo = nullptr;
    WriteError = EIO;
  }
};
TzvplFileFaults& zvplFileFaults() noexcept;

// Files created inside aFolder or below it (by zvplFileOpen and zvplFileCreateNew) are owner-only (0600) from then
// on; others get 0666 less the umask. Added once per call; a remove takes one addition back.
void zvplFileAddPrivateFolder(const std::string& aFolder);
void zvplFileRemovePrivateFolder(const std::string& aFolder);

// Opens (aCreate: creates or truncates) a file; O_DSYNC only with write access and aWriteThrough; close-on-exec.
// A share conflict fails with EBUSY, checked before a create truncates anything. A new file's folder is synced once
// so that the name survives a crash.
int zvplFileOpen(const std::string& aPath, TzvplAccess aAccess, TzvplShare aShare, bool aWriteThrough, bool aCreate,
                 int& aError);
bool zvplFileClose(int aFd, int& aError);
// A second descriptor of the file open as aFd (the same file whatever its name holds now), read-only and without
// share locks, so that a thread can sync the file's writes after the first descriptor was closed and without
// keeping the file's share lock alive; aPath names it for the recorder. Closed with zvplFileClose.
int zvplFileOpenForSync(int aFd, const std::string& aPath, int& aError);
// Creates a new file for reading and writing, exclusive, never following a link and never replacing a file (an
// existing name fails with EEXIST); the folder is not synced (zvplFolderSync does that when the caller needs it).
int zvplFileCreateNew(const std::string& aPath, int& aError);
// Removes a file; with aSyncFolder its folder is synced afterwards so that the removal survives a crash.
bool zvplFileUnlink(const std::string& aPath, bool aSyncFolder, int& aError);
// Renames a file; without aReplace an existing aNewPath fails with EEXIST (renameat2 with RENAME_NOREPLACE, or a hard
// link and an unlink where the file system refuses the flag). The folder is not synced.
bool zvplFileRename(const std::string& aOldPath, const std::string& aNewPath, bool aReplace, int& aError);
// Syncs a folder (its entries: created, removed and renamed names).
bool zvplFolderSync(const std::string& aFolder, int& aError);
// Positioned transfers; the answer is the byte count done (short at the end of the file, or when an error follows
// some progress), -1 on an error before any byte.
int64_t zvplFileReadAt(int aFd, int64_t aOffset, void* aBuffer, uint32_t aCount, int& aError);
int64_t zvplFileWriteAt(int aFd, int64_t aOffset, const void* aBuffer, uint32_t aCount, int& aError);
// Writes aParts buffers of aPartSize bytes each back to back from aOffset with as few system calls as the OS allows,
// as if each were written by zvplFileWriteAt in turn: the answer is the number of parts written whole (the recorder
// hears each of them as a write of its own); fewer than aParts when an error stopped it, with aError set. An injected
// write fault fails the part it falls on, after the parts before it were written.
uint32_t zvplFileWritePartsAt(int aFd, int64_t aOffset, const void* const* aParts, uint32_t aPartCount,
                              uint32_t aPartSize, int& aError);
// Transfers at the descriptor's current position.
int64_t zvplFileRead(int aFd, void* aBuffer, uint32_t aCount, int& aError);
int64_t zvplFileWrite(int aFd, const void* aBuffer, uint32_t aCount, int& aError);
// lseek; -1 on error. aWhence: SEEK_SET or SEEK_END.
int64_t zvplFileSeek(int aFd, int64_t aOffset, int aWhence, int& aError);
int64_t zvplFileSize(int aFd, int& aError);
// Sets the size: growth reserves the disk space (a full disk fails here, not at a later write), shrinking truncates.
bool zvplFileSetSize(int aFd, int64_t aSize, int& aError);
bool zvplFileSync(int aFd, int& aError);
// True when the path names a file without write permission for this process.
bool zvplFileIsReadOnly(const std::string& aPath);
bool zvplFileIsLink(const std::string& aPath);
// The real path of the longest existing prefix of aPath, with the rest appended unchanged.
std::string zvplLongPathName(const std::string& aPath);
// The file-system name of the volume holding aPath ("ext4", "xfs", "btrfs", "tmpfs", ...), empty when unknown or
// when the query fails.
std::string zvplFileSystemName(const std::string& aPath);
// The system's text for an errno value.
std::string zvplErrorText(int aError);
