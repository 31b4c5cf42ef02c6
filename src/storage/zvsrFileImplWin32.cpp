#include "zvsrFileImplWin32.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <new>
#include <thread>

#include "zvllConst.h"
#include "zvllEndian.h"
#include "zvllOSError.h"
#include "zvplFile.h"
#include "zvsdSimpleLock.h"
#include "zvsrBufferManagerPrivate.h"

namespace {

std::string Utf8(const TzvString& aText) {
  return zvStringToUtf8(aText);
}

TzvString ErrorText(int aError) {
  return zvUtf8ToString(zvplErrorText(aError));
}

// Raises E with a message of the form "... [%s, error %d, %s]": the file name, the error and its system text.
template <class E> [[noreturn]] void RaiseOS(TzvResult aCode, const char16_t* aFormat, const TzvString& aName,
                                             int aError) {
  throw E(aCode, aFormat, {aName, aError, ErrorText(aError)});
}

template <class E> [[noreturn]] void RaiseSeek(const TzvString& aName, int64_t aOffset, int aError) {
  throw E(zvrcReadFailure, u"INTERNAL: Error when seeking to position in file [%s, offset %d, error %d, %s]",
          {aName, aOffset, aError, ErrorText(aError)});
}

template <class E> [[noreturn]] void RaiseShortRead(const TzvString& aName, uint32_t aCount) {
  throw E(zvrcReadFailure, u"INTERNAL: Could not read exact number of bytes from file [%s, %d bytes]", {aName, aCount});
}

template <class E> [[noreturn]] void RaiseShortWrite(const TzvString& aName, uint32_t aCount) {
  throw E(zvrcWriteFailure, u"INTERNAL: Could not write exact number of bytes to file [%s, %d bytes]",
          {aName, aCount});
}

// Up to this many queued blocks a write-back sorts its queue in place.
constexpr std::size_t cInPlaceSortMax = 32;
constexpr const char16_t* kReadError = u"INTERNAL: Error when reading from file [%s, error %d, %s]";
constexpr const char16_t* kWriteError = u"INTERNAL: Error when writing to file [%s, error %d, %s]";
constexpr const char16_t* kEOFError = u"INTERNAL: Error when setting end-of-file [%s, error %d, %s]";
constexpr const char16_t* kOpenError = u"INTERNAL: File could not be opened [%s, error %d, %s]";

// Lifts a cache block's write protection for a scope and restores it, also when the scope raises.
class TzvUnprotect {
public:
  explicit TzvUnprotect(TzvCacheBlock* aBlock) : fBlock(aBlock), fWas(aBlock->cbWriteProtected) {
    if (fWas) fBlock->SetWriteProtected(false);
  }
  ~TzvUnprotect() {
    if (fWas) fBlock->SetWriteProtected(true);
  }
  TzvUnprotect(const TzvUnprotect&) = delete;
  TzvUnprotect& operator=(const TzvUnprotect&) = delete;

private:
  TzvCacheBlock* fBlock;
  bool fWas;
};

// Pins a block object by its reference count while it is written.
class TzvPin {
public:
  explicit TzvPin(TzvReadOnlyBlock* aBlock) noexcept : fBlock(aBlock) {
    fBlock->robRefCount.fetch_add(1, std::memory_order_acq_rel);
  }
  ~TzvPin() { Release(); }
  // Lets go before the end of the scope.
  void Release() noexcept {
    if (fBlock != nullptr) fBlock->robRefCount.fetch_sub(1, std::memory_order_acq_rel);
    fBlock = nullptr;
  }
  TzvPin(const TzvPin&) = delete;
  TzvPin& operator=(const TzvPin&) = delete;

private:
  TzvReadOnlyBlock* fBlock;
};

int FlushClass(TzvBlockNumber aNumber, uint32_t aFileBlocks) noexcept {
  if (aNumber >= 3) return aNumber >= aFileBlocks ? 0 : 1;
  return aNumber == 0 ? 3 : 2;
}

TzvplAccess AccessOf(TzvOpenMode aMode) noexcept {
  switch (aMode) {
  case TzvOpenMode::omReadOnly: return TzvplAccess::aRead;
  case TzvOpenMode::omWriteOnly: return TzvplAccess::aWrite;
  default: return TzvplAccess::aReadWrite;
  }
}

TzvplShare ShareOf(TzvShareMode aMode) noexcept {
  switch (aMode) {
  case TzvShareMode::smExclusive: return TzvplShare::sNone;
  case TzvShareMode::smShareRead: return TzvplShare::sRead;
  default: return TzvplShare::sReadWrite;
  }
}

TzvString FolderOf(const TzvString& aName) {
  const std::size_t slash = aName.rfind(u'/');
  return slash == TzvString::npos ? TzvString(u".") : aName.substr(0, slash + 1);
}

TzvString Hex(uint64_t aValue, int aDigits) {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "%0*llX", aDigits, static_cast<unsigned long long>(aValue));
  return zvUtf8ToString(buffer);
}

// A 16-byte identifier in the registry form of a GUID, fields little-endian.
TzvString GuidText(const uint8_t* aBytes) {
  return zvGuidToString(zvReadGuidLE(aBytes));
}

} // namespace

// ---- classes and the volume limit ---------------------------------------------------------------------------------

void zvRegisterFileClasses() {
  if (TzvBaseFile::TableFileInfoClass == nullptr)
    TzvBaseFile::TableFileInfoClass = []() -> TzvBaseFile* { return new TzvOverlappedWin32File(); };
  if (TzvBaseFile::DefaultFileInfoClass == nullptr)
    TzvBaseFile::DefaultFileInfoClass = []() -> TzvBaseFile* { return new TzvBaseWin32File(); };
}

int64_t zvCalcMaxFileSizeFor(const TzvString& aFileSystemName, const TzvString& aRoot) {
  const TzvString& n = aFileSystemName;
  if (n == u"FAT32") return 4294967294LL;
  if (n == u"NTFS") return 9223372036854775807LL;
  if (n == u"FAT16") return 2147483647LL;
  if (n == u"CDFS") return 0;
  if (n == u"FAT") return aRoot == u"A:\\" ? 1457664LL : 2147483647LL;
  if (n == u"ext4") return 17592186044416LL; // 16 TiB at 4 KB file-system blocks
  if (n == u"xfs" || n == u"btrfs") return 9223372036854775807LL;
  return 0; // tmpfs, overlay and unknown names: no limit known
}

int64_t zvCalcMaxFileSize(const TzvString& aPath) {
  return zvCalcMaxFileSizeFor(zvUtf8ToString(zvplFileSystemName(Utf8(FolderOf(aPath)))), u"/");
}

bool zvFlushOrderLess(TzvBlockNumber aA, TzvBlockNumber aB, uint32_t aFileBlocks) noexcept {
  const int ca = FlushClass(aA, aFileBlocks), cb = FlushClass(aB, aFileBlocks);
  return ca != cb ? ca < cb : aA < aB;
}

void zvSortFlushQueue(std::vector<TzvReadOnlyBlock*>& aQueue, uint32_t aFileBlocks) {
  const std::size_t count = aQueue.size();
  if (count < 2) return;
  // A commit's few blocks are put in order in place (stable; the radix sort below takes a list for its passes).
  if (count <= cInPlaceSortMax) {
    for (std::size_t i = 1; i < count; ++i) {
      TzvReadOnlyBlock* const b = aQueue[i];
      std::size_t j = i;
      for (; j > 0 && zvFlushOrderLess(b->robBlockNum, aQueue[j - 1]->robBlockNum, aFileBlocks); --j)
        aQueue[j] = aQueue[j - 1];
      aQueue[j] = b;
    }
    return;
  }
  // A stable radix sort, a pass for each 8-bit digit of the key that not all keys share, instead of a comparison
  // (two block objects read) per step: a commit's blocks of one file mostly differ in the low bits of their numbers
  // only. Blocks from 3 on are keyed by their number less aFileBlocks, modulo 2^32: new blocks (past the file's end)
  // come first, ascending, then the file's other blocks, ascending. Blocks 0, 1 and 2 (the last classes, few
  // entries) follow in their order. It takes a list of a pointer a block, as the commit counts for the queue's sort
  // (bmcCommitEntryBytes), and the queue itself as the other list of the passes.
  std::unique_ptr<TzvReadOnlyBlock*[]> buffer(new (std::nothrow) TzvReadOnlyBlock*[count]);
  if (!buffer) {
    std::stable_sort(aQueue.begin(), aQueue.end(), [aFileBlocks](const TzvReadOnlyBlock* a, const TzvReadOnlyBlock* b) {
      return zvFlushOrderLess(a->robBlockNum, b->robBlockNum, aFileBlocks);
    });
    return;
  }
  // The keyed blocks go to the buffer's start in queue order, blocks 0, 1 and 2 to its end, the first one last.
  std::size_t counts[4][256] = {};
  uint32_t all = ~uint32_t(0), any = 0;
  std::size_t keyed = 0, low = count;
  bool sorted = true;
  int previousClass = 0;
  TzvBlockNumber previous = 0;
  for (TzvReadOnlyBlock* b : aQueue) {
    const TzvBlockNumber number = b->robBlockNum;
    const int flushClass = FlushClass(number, aFileBlocks);
    sorted = sorted && (flushClass > previousClass || (flushClass == previousClass && number >= previous));
    previousClass = flushClass;
    previous = number;
    if (number < 3) {
      buffer[--low] = b;
      continue;
    }
    const uint32_t key = number - aFileBlocks;
    all &= key;
    any |= key;
    for (unsigned d = 0; d < 4; ++d)
      ++counts[d][(key >> (8 * d)) & 0xFF];
    buffer[keyed++] = b;
  }
  if (sorted) return;
  const uint32_t differing = all ^ any;
  TzvReadOnlyBlock** from = buffer.get();
  TzvReadOnlyBlock** to = aQueue.data();
  for (unsigned d = 0; d < 4; ++d) {
    const unsigned shift = 8 * d;
    if (((differing >> shift) & 0xFF) == 0) continue;
    std::size_t* const place = counts[d];
    std::size_t first = 0;
    for (std::size_t digit = 0; digit < 256; ++digit) {
      const std::size_t n = place[digit];
      place[digit] = first;
      first += n;
    }
    for (std::size_t i = 0; i < keyed; ++i) {
      TzvReadOnlyBlock* b = from[i];
      to[place[((b->robBlockNum - aFileBlocks) >> shift) & 0xFF]++] = b;
    }
    std::swap(from, to);
  }
  if (from != aQueue.data()) std::copy(from, from + keyed, aQueue.data());
  // The passes wrote the first `keyed` places of both lists only.
  std::size_t next = keyed;
  for (const TzvBlockNumber number : {TzvBlockNumber(1), TzvBlockNumber(2), TzvBlockNumber(0)})
    for (std::size_t i = count; i-- > low;)
      if (buffer[i]->robBlockNum == number) aQueue[next++] = buffer[i];
}

// ---- TzvBaseWin32File: handles ------------------------------------------------------------------------------------

TzvBaseWin32File::TzvBaseWin32File() {
  fiBufMgr = nullptr;
  fiMaxBlocks = 0;
  fiAttributes = TzvFileAttributes();
  fiTempStore = nullptr;
  dfiWriteRequest.reserve(512);
}

TzvBaseWin32File::~TzvBaseWin32File() = default;

void TzvBaseWin32File::dfiCheckState(bool aMustBeOpen) {
  if (aMustBeOpen) {
    if (!fiName.empty() && dfiHandle != zvcInvalidHandle) return;
    if (dfiOpenError != 0) RaiseOS<EzvBaseWin32FileException>(zvrcCannotAccessFile, kOpenError, fiName, int(dfiOpenError));
    throw EzvBaseWin32FileException(zvrcInvalidBaseFileData);
  }
  if (fiName.empty() || dfiHandle != zvcInvalidHandle) throw EzvBaseWin32FileException(zvrcInvalidBaseFileData);
}

int TzvBaseWin32File::OpenFilePrim(const TzvString& aName, TzvOpenMode aOpenMode, TzvShareMode aShareMode,
                                   bool aWriteThru, bool aCreateFile, uint32_t) {
  int error = 0;
  const TzvplAccess access = AccessOf(aOpenMode);
  dfiOSWriteThrough = aWriteThru && access != TzvplAccess::aRead;
  const int fd = zvplFileOpen(Utf8(aName), access, ShareOf(aShareMode), aWriteThru, aCreateFile, error);
  if (fd < 0) {
    dfiOpenError = static_cast<uint32_t>(error);
    RaiseOS<EzvBaseWin32FileException>(zvrcCannotAccessFile, kOpenError, aName, error);
  }
  return fd;
}

void TzvBaseWin32File::OpenFile(TzvOpenMode aOpenMode, TzvShareMode aShareMode, bool aWriteThru, bool aCreateFile) {
  dfiCheckState(false);
  dfiOpenError = 0;
  fiIsLink = false;
  if (IsTemporary()) {
    dfiHandle = zvcTemporaryHandle;
  } else {
    if (!aCreateFile) {
      const std::string longName = zvplLongPathName(Utf8(fiName));
      if (!longName.empty()) fiName = zvUtf8ToString(longName);
      const std::string name = Utf8(fiName);
      if (zvplFileIsReadOnly(name)) aOpenMode = TzvOpenMode::omReadOnly;
      fiIsLink = zvplFileIsLink(name);
    }
    dfiHandle = OpenFilePrim(fiName, aOpenMode, aShareMode, aWriteThru, aCreateFile, 0);
  }
  // What earlier opens wrote is not known to be durable: the first commit syncs the file before it returns.
  dfiUnsynced = true;
  ForgetSize();
  {
    const std::lock_guard<std::mutex> lock(dfiPositionLock);
    dfiPosition = 0;
  }
  fiOpenMode = aOpenMode;
  fiShareMode = aShareMode;
  fiWriteThru = aWriteThru;
}

void TzvBaseWin32File::CloseFile() {
  if (dfiOpenError != 0) {
    dfiOpenError = 0;
    return;
  }
  dfiCheckState(true);
  // Only a file whose write-back failed still holds queued blocks here: that commit was reported not durable, its
  // journal stays for the repair at the next open of the folder, and the blocks go with the file (the cache drops
  // them when the file leaves it). Keeping the handle open instead would leave the table locked for the process.
  zvsrAssert(dfiWriteRequest.empty() || fiFlushFailed, u"a file is closed with queued writes");
  for (TzvReadOnlyBlock* b : dfiWriteRequest)
    b->robUnwritten = false;
  dfiWriteRequest.clear();
  ForgetSize();
  const std::unique_lock<TzvplSharedMutex> handle(dfiHandleLock);
  if (!IsTemporary()) {
    int error = 0;
    const int fd = dfiHandle;
    dfiHandle = zvcInvalidHandle;
    if (!zvplFileClose(fd, error))
      RaiseOS<EzvBaseWin32FileException>(zvrcFileNotClosed, u"INTERNAL: File could not be closed [%s, error %d, %s]",
                                         fiName, error);
  }
  dfiHandle = zvcInvalidHandle;
}

void TzvBaseWin32File::ReopenFile() {
  if (dfiOpenError != 0)
    RaiseOS<EzvBaseWin32FileException>(zvrcCannotAccessFile, kOpenError, fiName, int(dfiOpenError));
  if (IsTemporary()) return;
  const std::unique_lock<TzvplSharedMutex> handle(dfiHandleLock);
  const std::lock_guard<std::mutex> lock(dfiPositionLock);
  dfiPosition = 0;
  ForgetSize();
  if (dfiHandle >= 0) {
    int error = 0;
    const int fd = dfiHandle;
    dfiHandle = zvcInvalidHandle;
    if (!zvplFileClose(fd, error))
      RaiseOS<EzvBaseWin32FileException>(zvrcFileNotClosed, u"INTERNAL: File could not be closed [%s, error %d, %s]",
                                         fiName, error);
  }
  try {
    dfiHandle = OpenFilePrim(fiName, fiOpenMode, fiShareMode, fiWriteThru, false, 0);
  } catch (const EzvBaseException&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    try {
      dfiHandle = OpenFilePrim(fiName, fiOpenMode, fiShareMode, fiWriteThru, false, 0);
    } catch (...) {
      dfiHandle = zvcInvalidHandle;
      throw;
    }
  }
  dfiOpenError = 0;
}

// ---- TzvBaseWin32File: transfers through the position --------------------------------------------------------------

void TzvBaseWin32File::SeekForStep(int64_t aOffset) {
  // Consecutive transfers need no seek.
  if (dfiPosition == aOffset) return;
  dfiPosition = -1;
  int error = 0;
  if (zvplFileSeek(dfiHandle, aOffset, SEEK_SET, error) < 0) RaiseSeek<EzvBaseWin32FileException>(fiName, aOffset, error);
  dfiPosition = aOffset;
}

int64_t TzvBaseWin32File::PositionFileEOF() {
  const std::shared_lock<TzvplSharedMutex> handle(dfiHandleLock);
  dfiCheckState(true);
  const std::lock_guard<std::mutex> lock(dfiPositionLock);
  int error = 0;
  const int64_t r = zvplFileSeek(dfiHandle, 0, SEEK_END, error);
  if (r < 0) {
    dfiPosition = -1;
    RaiseSeek<EzvBaseWin32FileException>(fiName, 0, error);
  }
  dfiPosition = r;
  return r;
}

uint32_t TzvBaseWin32File::ReadAtPosition(uint32_t aToRead, void* aBuffer) {
  int error = 0;
  const int64_t n = zvplFileRead(dfiHandle, aBuffer, aToRead, error);
  if (n < 0) {
    dfiPosition = -1;
    RaiseOS<EzvBaseWin32FileException>(zvrcReadFailure, kReadError, fiName, error);
  }
  if (dfiPosition >= 0) dfiPosition += n;
  return static_cast<uint32_t>(n);
}

void TzvBaseWin32File::WriteAtPosition(uint32_t aToWrite, const void* aBuffer) {
  NoteWrite();
  TzvSizeChange change(*this);
  int error = 0;
  const int64_t n = zvplFileWrite(dfiHandle, aBuffer, aToWrite, error);
  if (n < 0) {
    dfiPosition = -1;
    RaiseOS<EzvBaseWin32FileException>(zvrcWriteFailure, kWriteError, fiName, error);
  }
  if (dfiPosition >= 0) dfiPosition += n;
  if (n != aToWrite) RaiseShortWrite<EzvBaseWin32FileException>(fiName, aToWrite);
  if (dfiPosition >= 0) change.Ends(dfiPosition);
}

uint32_t TzvBaseWin32File::ReadFile(uint32_t aToRead, void* aBuffer) {
  const std::shared_lock<TzvplSharedMutex> handle(dfiHandleLock);
  dfiCheckState(true);
  const std::lock_guard<std::mutex> lock(dfiPositionLock);
  return ReadAtPosition(aToRead, aBuffer);
}

void TzvBaseWin32File::ReadFileExact(uint32_t aToRead, void* aBuffer) {
  if (ReadFile(aToRead, aBuffer) != aToRead) RaiseShortRead<EzvBaseWin32FileException>(fiName, aToRead);
}

uint32_t TzvBaseWin32File::ReadFileAt(int64_t aOffset, uint32_t aToRead, void* aBuffer) {
  const std::shared_lock<TzvplSharedMutex> handle(dfiHandleLock);
  dfiCheckState(true);
  const std::lock_guard<std::mutex> lock(dfiPositionLock);
  SeekForStep(aOffset);
  return ReadAtPosition(aToRead, aBuffer);
}

void TzvBaseWin32File::ReadFileExactAt(int64_t aOffset, uint32_t aToRead, void* aBuffer) {
  if (ReadFileAt(aOffset, aToRead, aBuffer) != aToRead) RaiseShortRead<EzvBaseWin32FileException>(fiName, aToRead);
}

void TzvBaseWin32File::WriteFileExact(uint32_t aToWrite, const void* aBuffer) {
  const std::shared_lock<TzvplSharedMutex> handle(dfiHandleLock);
  dfiCheckState(true);
  const std::lock_guard<std::mutex> lock(dfiPositionLock);
  WriteAtPosition(aToWrite, aBuffer);
}

void TzvBaseWin32File::WriteFileExactAt(int64_t aOffset, uint32_t aToWrite, const void* aBuffer) {
  WriteFlushBlock(aOffset, aBuffer, aToWrite);
}

void TzvBaseWin32File::WriteFlushBlock(int64_t aPosition, const void* aBytes, uint32_t aSize) {
  const std::shared_lock<TzvplSharedMutex> handle(dfiHandleLock);
  dfiCheckState(true);
  const std::lock_guard<std::mutex> lock(dfiPositionLock);
  SeekForStep(aPosition);
  WriteAtPosition(aSize, aBytes);
}

void TzvBaseWin32File::WriteFlushRun(int64_t aPosition, const void* const* aImages, uint32_t aCount, uint32_t aSize,
                                     uint32_t& aWritten) {
  NoteWrite();
  aWritten = 0;
  for (; aWritten < aCount; ++aWritten)
    WriteFlushBlock(aPosition + int64_t(aWritten) * aSize, aImages[aWritten], aSize);
}

int64_t TzvBaseWin32File::FileSize() {
  return GetFileSizeEx();
}

int64_t TzvBaseWin32File::GetFileSizeEx() {
  const std::shared_lock<TzvplSharedMutex> handle(dfiHandleLock);
  dfiCheckState(true);
  if (IsTemporary()) return int64_t(fiCachedBlockCount()) * PhysicalBlockSize();
  int error = 0;
  const int64_t size = zvplFileSize(dfiHandle, error);
  if (size < 0)
    RaiseOS<EzvBaseWin32FileException>(zvrcReadFailure, u"INTERNAL: Error when getting size of file [%s, error %d, %s]",
                                       fiName, error);
  return size;
}

void TzvBaseWin32File::SetFileSize(int64_t aSize) {
  // A size is in no journal: the next commit syncs it before it returns.
  dfiUnsynced = true;
  TzvSizeChange change(*this);
  int error = 0;
  if (!zvplFileSetSize(dfiHandle, aSize, error))
    RaiseOS<EzvBaseWin32FileException>(zvrcWriteFailure, kEOFError, fiName, error);
  change.Is(aSize);
}

int64_t TzvBaseWin32File::SizeForFlush() {
  const int64_t known = dfiKnownSize.load(std::memory_order_seq_cst);
  if (known >= 0) return known;
  // Kept only when no write or size change ran while it was read: one that began before the read may have been
  // missed by it, and one that ends after the size is kept raises it itself.
  const uint64_t done = dfiSizeChangesDone.load(std::memory_order_seq_cst);
  const bool quiet = dfiSizeChangesRunning.load(std::memory_order_seq_cst) == 0;
  const int64_t size = GetFileSizeEx();
  if (quiet) {
    int64_t unknown = -1;
    dfiKnownSize.compare_exchange_strong(unknown, size, std::memory_order_seq_cst);
    if (dfiSizeChangesRunning.load(std::memory_order_seq_cst) != 0 ||
        dfiSizeChangesDone.load(std::memory_order_seq_cst) != done)
      ForgetSize();
  }
  return size;
}

TzvBaseWin32File::TzvSizeChange::TzvSizeChange(TzvBaseWin32File& aFile) noexcept
    : fFile(aFile), fDoneBefore(aFile.dfiSizeChangesDone.load(std::memory_order_seq_cst)) {
  fFile.dfiSizeChangesRunning.fetch_add(1, std::memory_order_seq_cst);
}

TzvBaseWin32File::TzvSizeChange::~TzvSizeChange() {
  if (!fDone) fFile.ForgetSize();
  fFile.dfiSizeChangesDone.fetch_add(1, std::memory_order_seq_cst);
  fFile.dfiSizeChangesRunning.fetch_sub(1, std::memory_order_seq_cst);
}

void TzvBaseWin32File::TzvSizeChange::Ends(int64_t aEnd) noexcept {
  fDone = true;
  std::atomic<int64_t>& known = fFile.dfiKnownSize;
  int64_t now = known.load(std::memory_order_seq_cst);
  while (now >= 0 && now < aEnd && !known.compare_exchange_weak(now, aEnd, std::memory_order_seq_cst)) {
  }
}

void TzvBaseWin32File::TzvSizeChange::Is(int64_t aSize) noexcept {
  fDone = true;
  fFile.dfiKnownSize.store(aSize, std::memory_order_seq_cst);
  // Another change that ran beside this one may have left the file larger.
  if (fFile.dfiSizeChangesRunning.load(std::memory_order_seq_cst) != 1 ||
      fFile.dfiSizeChangesDone.load(std::memory_order_seq_cst) != fDoneBefore)
    fFile.ForgetSize();
}

void TzvBaseWin32File::FlushBuffers() {
  int error = 0;
  const bool unsynced = dfiUnsynced.exchange(false);
  if (!zvplFileSync(dfiHandle, error)) {
    if (unsynced) dfiUnsynced = true;
    RaiseOS<EzvBaseWin32FileException>(zvrcWriteFailure, u"INTERNAL: Error when flushing file [%s, error %d, %s]",
                                       fiName, error);
  }
}

void TzvBaseWin32File::NoteWrite() noexcept {
  if (!fiJournaledFlush) dfiUnsynced = true;
}

int64_t TzvBaseWin32File::CalcMaxFileSize() {
  return zvCalcMaxFileSize(fiName);
}

TzvString TzvBaseWin32File::GetFileID() {
  TzvString id = TzvBaseFile::GetFileID();
  if (dfiHandle < 0) return id;
  uint8_t objectId[64];
  if (zvFSGetOrCreateObjectID(dfiHandle, objectId))
    for (int i = 0; i < 4; ++i)
      id.append(u";").append(GuidText(objectId + 16 * i));
  uint8_t unique[32];
  if (zvGetFileUniqueId(dfiHandle, unique)) {
    const uint64_t created = zvReadUInt64LE(unique);
    id.append(u";").append(Hex(created >> 32, 8)).append(u";").append(Hex(created & 0xFFFFFFFFu, 8));
    id.append(u";").append(Hex(zvReadUInt64LE(unique + 8), 16)).append(u";").append(GuidText(unique + 16));
  }
  return id;
}

// ---- TzvBaseWin32File: blocks --------------------------------------------------------------------------------------

void TzvBaseWin32File::ReadDecryptFileExactAt(int64_t aOffset, uint32_t aToRead, void* aBuffer,
                                              std::vector<uint8_t>& aCookie) {
  aCookie.clear();
  ReadFileExactAt(aOffset, aToRead, aBuffer);
  if (fiEncryptionEngine == nullptr) return;
  if (aOffset == 0)
    fiEncryptionEngine->VerifyHeaderChecksum(aBuffer, aToRead);
  else
    fiEncryptionEngine->DecodeBlockEx(aBuffer, aToRead, static_cast<uint32_t>(aOffset / aToRead), aCookie);
}

void TzvBaseWin32File::WriteEncryptFileExactAt(int64_t aOffset, uint32_t aToWrite, void* aBuffer,
                                               std::vector<uint8_t>& aCookie) {
  dfiCheckState(true);
  if (fiEncryptionEngine == nullptr) {
    WriteFileExactAt(aOffset, aToWrite, aBuffer);
    return;
  }
  zvsrAssert(aToWrite <= PhysicalBlockSize(), u"an encrypted transfer is larger than a block");
  const TzvPoolBuffer scratch(fiBlockSize);
  if (aOffset == 0) {
    if (!fiChecksum.empty()) fiUpdateTableChecksum(aBuffer);
    fiEncryptionEngine->UpdateHeaderChecksum(aBuffer, aToWrite);
    WriteFileExactAt(aOffset, aToWrite, aBuffer);
  } else {
    fiEncryptionEngine->CodeBlockEx(aBuffer, scratch.Get(), aToWrite, static_cast<uint32_t>(aOffset / aToWrite),
                                    aCookie, fiChecksum);
    WriteFileExactAt(aOffset, aToWrite, scratch.Get());
  }
}

void TzvBaseWin32File::ReadBlock(TzvReadOnlyBlock* aBlock) {
  zvsrAssert(aBlock->boBlockState == TzvCacheBlockState::cbsMapped && aBlock->boCacheBlock != nullptr &&
                 aBlock->boCacheBlock->cbBlock != nullptr,
             u"a block is read without mapped memory");
  const uint32_t size = PhysicalBlockSize();
  aBlock->robEncryptionCookie.clear();
  ReadDecryptFileExactAt(int64_t(aBlock->robBlockNum) * size, size, aBlock->boCacheBlock->cbBlock,
                         aBlock->robEncryptionCookie);
  if (fiBufMgr != nullptr) fiBufMgr->CountBlocksRead(1);
  TzvSessionStats::Count(TzvSessionStatsCounter::sscBlocksRead, 1);
}

void TzvBaseWin32File::WriteBlock(TzvReadOnlyBlock* aBlock) {
  dfiWriteRequest.push_back(aBlock);
  aBlock->robUnwritten = true;
}

void TzvBaseWin32File::RollbackUnwritten() {
  std::vector<TzvReadOnlyBlock*> queue;
  queue.swap(dfiWriteRequest);
  dfiWriteRequest.reserve(512);
  // A block two commits of one group changed stands in the queue twice; taking it back may free it, so once only.
  std::sort(queue.begin(), queue.end());
  queue.erase(std::unique(queue.begin(), queue.end()), queue.end());
  for (TzvReadOnlyBlock* b : queue)
    b->RollbackUnwritten();
}

void TzvBaseWin32File::PrepareFlushFile() {
  dfiCheckState(true);
  if (IsTemporary() || dfiWriteRequest.empty()) return;
  const uint32_t size = PhysicalBlockSize();
  const int64_t blocks = SizeForFlush() / size;
  zvsrAssert(blocks <= int64_t(UINT32_MAX), u"the block count of a file exceeds 32 bits");
  const auto fileBlocks = static_cast<uint32_t>(blocks);
  zvSortFlushQueue(dfiWriteRequest, fileBlocks);
  // The exact highest new block: new blocks sort first, ascending.
  uint64_t highest = std::max<int64_t>(fiInitialSize, 3);
  for (const TzvReadOnlyBlock* b : dfiWriteRequest) {
    if (FlushClass(b->robBlockNum, fileBlocks) != 0) break;
    highest = std::max<uint64_t>(highest, b->robBlockNum);
  }
  // The file holds every block its header counts, also a new block freed again in the same commit (never written):
  // opening refuses a header that counts more blocks than the file holds.
  if (fiUsedBlocks > 0) highest = std::max<uint64_t>(highest, fiUsedBlocks - 1);
  if (highest < fileBlocks) return;
  uint64_t grow = static_cast<uint64_t>(std::max<TzvGrowSize>(fiGrowSize, 1));
  if (highest / 10 > grow) grow = highest / 10;
  uint64_t newBlocks = grow > 1 && uint64_t(std::max<TzvGrowSize>(fiInitialSize, 0)) < highest
                           ? (highest / grow + 1) * grow
                           : highest + 1;
  if (newBlocks > uint64_t(UINT32_MAX)) newBlocks = highest + 1;
  // Grown through the descriptor the file keeps (see FlushFile): no reopen.
  SetFileSize(int64_t(newBlocks) * size);
}

void TzvBaseWin32File::FlushFile(bool aFailSafe, TzvBaseReplicationLog* aReplicationLog) {
  dfiCheckState(true);
  const TzvPoolBuffer scratch(fiBlockSize, fiEncryptionEngine != nullptr);
  if (IsTemporary()) return;
  if (!dfiWriteRequest.empty()) WriteQueue(aFailSafe, aReplicationLog, scratch.Get());
  // The descriptor is kept, not closed and opened again by the name: fdatasync already makes the contents and the
  // size durable through it, a close would drop the file's share lock until the next open (another process could
  // take the table in between, and the commit would fail after its data was written), and an open by the name would
  // pick up whatever file stands under it now and send the next commits' blocks there.
  if (aFailSafe) FlushBuffers();
}

int TzvBaseWin32File::OpenSyncHandle() {
  // Bytes no journal covers (the file's creation, a size change, a commit without a journal) are synced by the
  // commit itself before it returns.
  if (IsTemporary() || dfiHandle == zvcInvalidHandle || dfiUnsynced.load()) return -1;
  int error = 0;
  const int fd = zvplFileOpenForSync(dfiHandle, zvStringToUtf8(fiName), error);
  if (fd < 0)
    RaiseOS<EzvBaseWin32FileException>(zvrcWriteFailure, u"INTERNAL: Error when flushing file [%s, error %d, %s]",
                                       fiName, error);
  return fd;
}

void TzvBaseWin32File::WriteQueue(bool aFailSafe, TzvBaseReplicationLog* aReplicationLog, PzvBlock aScratch) {
  TzvBaseReplicationLog* log =
      aReplicationLog != nullptr && fiAttributes.Contains(TzvFileAttribute::zvfaReplicationLog) ? aReplicationLog
                                                                                                  : nullptr;
  if (log != nullptr) log->BeginFile(fiLogAlias, fiLogTable, fiLogFile, fiBlockSize);
  const uint32_t size = PhysicalBlockSize();
  // The image of a block that went to the temporary storage (a transaction larger than the cache) is read from there
  // into this buffer, one block at a time, instead of being brought back into cache memory. Taken with the first
  // block not mapped (a write-back of mapped blocks alone, the usual commit, takes none).
  TzvPoolBuffer spilled(fiBlockSize, false);
  int64_t last = -2;
  std::size_t done = 0;
  // The queue's entries before this one are written (or repeat a written block): they leave the queue on a failure.
  std::size_t settled = 0;
  bool wroteAny = false;
  // Blocks of consecutive numbers whose images are in cache memory as they are written (no encryption, no
  // replication log, not block 0) are gathered into runs written with one transfer each; each stays pinned, so its
  // image stays where it is, until its run is written.
  constexpr uint32_t cRunMax = 64;
  TzvReadOnlyBlock* runBlocks[cRunMax];
  const void* runImages[cRunMax];
  std::size_t runEntries[cRunMax]; // each run block's place in the queue
  uint32_t runCount = 0;
  const auto unpin = [&](uint32_t aFrom) noexcept {
    for (uint32_t i = aFrom; i < runCount; ++i)
      runBlocks[i]->robRefCount.fetch_sub(1, std::memory_order_acq_rel);
  };
  // The run blocks written, counted once when the queue is done or fails (the others are counted one by one).
  uint32_t runsWritten = 0;
  const auto countRunsWritten = [this, &runsWritten] {
    if (runsWritten == 0) return;
    fiBufMgr->CountBlocksWritten(runsWritten);
    TzvSessionStats::Count(TzvSessionStatsCounter::sscBlocksWritten, runsWritten);
    runsWritten = 0;
  };
  const auto writeRun = [&] {
    if (runCount == 0) return;
    uint32_t written = 0;
    try {
      WriteFlushRun(int64_t(runBlocks[0]->robBlockNum) * size, runImages, runCount, size, written);
    } catch (...) {
      runsWritten += written;
      for (uint32_t i = 0; i < written; ++i) {
        runBlocks[i]->robUnwritten = false;
        runBlocks[i]->robRefCount.fetch_sub(1, std::memory_order_acq_rel);
      }
      settled = written < runCount ? runEntries[written] : done;
      unpin(written);
      runCount = 0;
      throw;
    }
    runsWritten += runCount;
    for (uint32_t i = 0; i < runCount; ++i) {
      runBlocks[i]->robUnwritten = false;
      runBlocks[i]->robRefCount.fetch_sub(1, std::memory_order_acq_rel);
    }
    runCount = 0;
    wroteAny = true;
    settled = done;
  };
  const bool runs = log == nullptr && fiEncryptionEngine == nullptr;
  try {
    for (; done < dfiWriteRequest.size(); ++done) {
      TzvReadOnlyBlock* b = dfiWriteRequest[done];
      const TzvBlockNumber number = b->robBlockNum;
      if (int64_t(number) == last) {
        if (runCount == 0) settled = done + 1;
        continue;
      }
      if (runs && number != 0) {
        if (runCount == cRunMax || (runCount > 0 && int64_t(number) != last + 1)) writeRun();
        zvsrAssert(b->boCacheBlock != nullptr, u"a queued block has no memory");
        // Pinned before its state is read, as below: a pinned block's memory stays where it is.
        b->robRefCount.fetch_add(1, std::memory_order_acq_rel);
        if (b->boBlockState == TzvCacheBlockState::cbsMapped) {
          const PzvBlock image = b->boCacheBlock->Block();
          runBlocks[runCount] = b;
          runImages[runCount] = image;
          runEntries[runCount] = done;
          ++runCount;
          last = number;
          if (fiHeaderAccessFactory != nullptr) fiHeaderAccessFactory->ValidateBlock(image, number);
          continue;
        }
        // In the temporary storage or not mapped: written on its own below.
        b->robRefCount.fetch_sub(1, std::memory_order_acq_rel);
      }
      writeRun();
      TzvPin pin(b);
      TzvCacheBlock* streamed = nullptr;
      zvsrAssert(b->boCacheBlock != nullptr, u"a queued block has no memory");
      if (b->boBlockState != TzvCacheBlockState::cbsMapped) {
        // Taken before the cache's lock, as the constructor took it before.
        spilled.Take(fiBlockSize);
        TzvCacheLock lock(fiBufMgr);
        // Block 0 is always mapped by its commit (its LSN and used-block count are read there), and its header
        // checksums are stamped in its memory: it never streams.
        if (number != 0 && b->boCacheBlock->State() == TzvCacheBlockState::cbsStored) {
          streamed = b->boCacheBlock;
          streamed->CopyTo(spilled.Get());
        } else if (b->boBlockState != TzvCacheBlockState::cbsMapped) {
          b->boCacheBlock->SetState(TzvCacheBlockState::cbsMapped);
          b->UpdateBlockList(false);
          fiBufMgr->bmRemoveExcessBlocks(false, false);
        }
      }
      fiBufMgr->CountBlocksWritten(1);
      TzvSessionStats::Count(TzvSessionStatsCounter::sscBlocksWritten, 1);
      TzvCacheBlock* memory = b->boCacheBlock;
      const PzvBlock image = streamed != nullptr ? spilled.Get() : memory->Block();
      if (fiHeaderAccessFactory != nullptr) fiHeaderAccessFactory->ValidateBlock(image, number);
      const void* bytes = image;
      if (fiEncryptionEngine != nullptr) {
        if (number == 0) {
          const TzvUnprotect unprotect(memory);
          if (!fiChecksum.empty()) fiUpdateTableChecksum(image);
          fiEncryptionEngine->UpdateHeaderChecksum(image, size);
        } else {
          fiEncryptionEngine->CodeBlockEx(image, aScratch, size, number, b->robEncryptionCookie, fiChecksum);
          bytes = aScratch;
        }
      }
      // Durability order of a fail-safe flush: every other block is on disk before block 0 goes out (a journaled
      // commit needs no such order: its journal restores or completes the file).
      if (aFailSafe && number == 0 && wroteAny && !fiJournaledFlush) FlushBuffers();
      if (log != nullptr) log->WriteBlock(number, b->robLastLSN, static_cast<PzvBlock>(const_cast<void*>(bytes)));
      WriteFlushBlock(int64_t(number) * size, bytes, size);
      wroteAny = true;
      last = number;
      settled = done + 1;
      if (streamed != nullptr) {
        // The file holds the image now: its copy in the temporary storage goes, and a later read loads it from the
        // file. Still stored means nobody holds its address.
        TzvCacheLock lock(fiBufMgr);
        b->robUnwritten = false;
        if (b->boCacheBlock == streamed && streamed->State() == TzvCacheBlockState::cbsStored) {
          b->FreeCacheBlock(false);
          // The object goes as well, as an eviction would take it: without memory it is in no replacement list, so
          // no pass would ever free it. After a transaction larger than the cache such objects stayed for good,
          // hundreds of thousands of them (384 bytes each, counted against the cache's budget: after a load of
          // 3*10^6 rows they took a third of a 64 MB cache from the images). Not while the queue names the block
          // again next (queued twice), and only here, under the lock: once it is left, another thread may load the
          // block and an eviction free the object.
          if (done + 1 == dfiWriteRequest.size() || dfiWriteRequest[done + 1] != b) {
            pin.Release();
            b->DropIfIdle();
          }
        }
        continue;
      }
      b->robUnwritten = false;
    }
    writeRun();
  } catch (...) {
    countRunsWritten();
    unpin(0);
    // The blocks written so far leave the queue; the rest stay queued, unwritten, for the next flush.
    dfiWriteRequest.erase(dfiWriteRequest.begin(), dfiWriteRequest.begin() + static_cast<std::ptrdiff_t>(settled));
    throw;
  }
  countRunsWritten();
  if (log != nullptr) log->EndFile();
  dfiWriteRequest.clear();
  // A large commit's queue does not keep its room until the file closes (a pointer for each block it wrote).
  if (dfiWriteRequest.capacity() > 4096) {
    std::vector<TzvReadOnlyBlock*>().swap(dfiWriteRequest);
    dfiWriteRequest.reserve(512);
  }
}

// ---- TzvOverlappedWin32File -----------------------------------------------------------------------------------------

int64_t TzvOverlappedWin32File::FileSize() {
  if (IsTemporary()) return int64_t(fiCachedBlockCount()) * fiBlockSizeBytes;
  const std::shared_lock<TzvplSharedMutex> handle(dfiHandleLock);
  if (dfiHandle < 0) dfiCheckState(true);
  int error = 0;
  const int64_t size = zvplFileSize(dfiHandle, error);
  if (size < 0) RaiseSeek<EzvOverlappedWin32FileException>(fiName, 0, error);
  return size;
}

int64_t TzvOverlappedWin32File::PositionFileEOF() {
  RaiseOS<EzvOverlappedWin32FileException>(zvrcWriteFailure, kEOFError, fiName, zvcErrorNotSupported);
}

uint32_t TzvOverlappedWin32File::ReadFile(uint32_t, void*) {
  RaiseOS<EzvOverlappedWin32FileException>(zvrcReadFailure, kReadError, fiName, zvcErrorNotSupported);
}

void TzvOverlappedWin32File::ReadFileExact(uint32_t, void*) {
  RaiseOS<EzvOverlappedWin32FileException>(zvrcReadFailure, kReadError, fiName, zvcErrorNotSupported);
}

void TzvOverlappedWin32File::WriteFileExact(uint32_t, const void*) {
  RaiseOS<EzvOverlappedWin32FileException>(zvrcWriteFailure, kWriteError, fiName, zvcErrorNotSupported);
}

uint32_t TzvOverlappedWin32File::ReadFileAt(int64_t aOffset, uint32_t aToRead, void* aBuffer) {
  // No position is shared between calls; a missing descriptor reports the pending open error. The descriptor stays
  // the same for the whole transfer.
  const std::shared_lock<TzvplSharedMutex> handle(dfiHandleLock);
  if (dfiHandle < 0) dfiCheckState(true);
  int error = 0;
  const int64_t n = zvplFileReadAt(dfiHandle, aOffset, aBuffer, aToRead, error);
  if (n < 0) RaiseOS<EzvOverlappedWin32FileException>(zvrcReadFailure, kReadError, fiName, error);
  return static_cast<uint32_t>(n);
}

void TzvOverlappedWin32File::ReadFileExactAt(int64_t aOffset, uint32_t aToRead, void* aBuffer) {
  if (ReadFileAt(aOffset, aToRead, aBuffer) != aToRead)
    RaiseShortRead<EzvOverlappedWin32FileException>(fiName, aToRead);
}

void TzvOverlappedWin32File::WriteFileExactAt(int64_t aOffset, uint32_t aToWrite, const void* aBuffer) {
  NoteWrite();
  if (dfiHandle < 0) dfiCheckState(true);
  WriteFlushBlock(aOffset, aBuffer, aToWrite);
}

void TzvOverlappedWin32File::WriteFlushRun(int64_t aPosition, const void* const* aImages, uint32_t aCount,
                                           uint32_t aSize, uint32_t& aWritten) {
  NoteWrite();
  const std::shared_lock<TzvplSharedMutex> handle(dfiHandleLock);
  if (dfiHandle < 0) dfiCheckState(true);
  TzvSizeChange change(*this);
  int error = 0;
  aWritten = zvplFileWritePartsAt(dfiHandle, aPosition, aImages, aCount, aSize, error);
  if (aWritten != aCount) RaiseOS<EzvOverlappedWin32FileException>(zvrcWriteFailure, kWriteError, fiName, error);
  change.Ends(aPosition + int64_t(aCount) * aSize);
}

void TzvOverlappedWin32File::WriteFlushBlock(int64_t aPosition, const void* aBytes, uint32_t aSize) {
  NoteWrite();
  const std::shared_lock<TzvplSharedMutex> handle(dfiHandleLock);
  if (dfiHandle < 0) dfiCheckState(true);
  TzvSizeChange change(*this);
  int error = 0;
  const int64_t n = zvplFileWriteAt(dfiHandle, aPosition, aBytes, aSize, error);
  if (n < 0) RaiseOS<EzvOverlappedWin32FileException>(zvrcWriteFailure, kWriteError, fiName, error);
  if (n != aSize) RaiseShortWrite<EzvOverlappedWin32FileException>(fiName, aSize);
  change.Ends(aPosition + aSize);
}
