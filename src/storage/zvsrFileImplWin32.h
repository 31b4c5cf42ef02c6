// Block files on Linux files: TzvBaseWin32File (side files: journals, settings, external BLOBs) transfers through
// the descriptor's position under a per-object mutex; TzvOverlappedWin32File (table files) uses positioned
// transfers only, so reads of different blocks run at once. Both load cache blocks, queue committed blocks, order
// and grow the file before a flush, write the queue (encryption, checksums, replication) and make a fail-safe
// flush durable. The OS calls are in src/platform/zvplFile.
#pragma once

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "zvplSharedMutex.h"
#include "zvsrBufferManager.h"

ZV_DECLARE_EXCEPTION(EzvBaseWin32FileException, EzvBaseFileException);
ZV_DECLARE_EXCEPTION(EzvOverlappedWin32FileException, EzvBaseWin32FileException);

class TzvBaseWin32File : public TzvBaseFile {
public:
  // The descriptor value of a closed file and the marker of an open temporary file (which has no OS file).
  static constexpr int zvcInvalidHandle = -1;
  static constexpr int zvcTemporaryHandle = -2;

  TzvBaseWin32File();
  // Does not close the file.
  ~TzvBaseWin32File() override;

  void CloseFile() override;
  bool FileIsOpen() override { return dfiHandle != zvcInvalidHandle; }
  void PrepareFlushFile() override;
  void FlushFile(bool aFailSafe, TzvBaseReplicationLog* aReplicationLog) override;
  int OpenSyncHandle() override;
  void OpenFile(TzvOpenMode aOpenMode, TzvShareMode aShareMode, bool aWriteThru, bool aCreateFile) override;
  int64_t FileSize() override;
  virtual int64_t PositionFileEOF();
  // Bytes read at the current position; 0 at the end of the file.
  virtual uint32_t ReadFile(uint32_t aToRead, void* aBuffer);
  virtual void ReadFileExact(uint32_t aToRead, void* aBuffer);
  uint32_t ReadFileAt(int64_t aOffset, uint32_t aToRead, void* aBuffer) override;
  void ReadFileExactAt(int64_t aOffset, uint32_t aToRead, void* aBuffer) override;
  virtual void WriteFileExact(uint32_t aToWrite, const void* aBuffer);
  void WriteFileExactAt(int64_t aOffset, uint32_t aToWrite, const void* aBuffer) override;
  int64_t CalcMaxFileSize() override;
  void ReadDecryptFileExactAt(int64_t aOffset, uint32_t aToRead, void* aBuffer, std::vector<uint8_t>& aCookie) override;
  virtual void WriteEncryptFileExactAt(int64_t aOffset, uint32_t aToWrite, void* aBuffer,
                                       std::vector<uint8_t>& aCookie);
  void ReadBlock(TzvReadOnlyBlock* aBlock) override;
  void WriteBlock(TzvReadOnlyBlock* aBlock) override;
  void RollbackUnwritten() override;
  TzvString GetFileID() override;
  // Opens aName with the access, share and create choices; write-through is asked of the OS only with write
  // access. Sets dfiOpenError and raises 9221 on failure. aFlags is kept for derived classes.
  virtual int OpenFilePrim(const TzvString& aName, TzvOpenMode aOpenMode, TzvShareMode aShareMode, bool aWriteThru,
                           bool aCreateFile, uint32_t aFlags);
  // Closes and opens the descriptor again by the file's name; one retry after 25 ms. Waits for the transfers that
  // use the descriptor without the position lock, and holds them off until the new one is in place. Flushes keep
  // their descriptor (see FlushFile) and no longer call it.
  virtual void ReopenFile();

  std::atomic<int> dfiHandle{zvcInvalidHandle};
  // Bytes were written (or the size changed) since the last sync that no journal covers: set by every write outside
  // a journaled flush and by each open, cleared by a sync through the file's own descriptor.
  std::atomic<bool> dfiUnsynced{true};
  void NoteWrite() noexcept;
  std::vector<TzvReadOnlyBlock*> dfiWriteRequest;
  uint32_t dfiOpenError = 0;
  // Whether the last open asked the OS for write-through.
  bool dfiOSWriteThrough = false;

protected:
  // 15360 for a file used while closed (or opened while open); 9221 while an open error is pending.
  void dfiCheckState(bool aMustBeOpen);
  // The size before a flush (9217 on failure), growth (9218) and the data sync (9218).
  int64_t GetFileSizeEx();
  void SetFileSize(int64_t aSize);
  // The size a flush's preparation orders and grows the file by: the one this object knows, else GetFileSizeEx
  // (then known from there on).
  int64_t SizeForFlush();
  // A write or size change through this object for the size it knows (dfiKnownSize): counted while it runs, so that
  // a size read meanwhile is not kept; Ends(aEnd) after it succeeded (the file holds aEnd bytes at least), Is(aSize)
  // after a size change; without either the size is forgotten (a failure may have changed it).
  class TzvSizeChange {
  public:
    explicit TzvSizeChange(TzvBaseWin32File& aFile) noexcept;
    ~TzvSizeChange();
    TzvSizeChange(const TzvSizeChange&) = delete;
    TzvSizeChange& operator=(const TzvSizeChange&) = delete;
    void Ends(int64_t aEnd) noexcept;
    void Is(int64_t aSize) noexcept;

  private:
    TzvBaseWin32File& fFile;
    const uint64_t fDoneBefore;
    bool fDone = false;
  };
  // Forgets the known size (an open, close or reopen: the next flush reads it again).
  void ForgetSize() noexcept { dfiKnownSize.store(-1, std::memory_order_seq_cst); }
  void FlushBuffers();
  // Writes one block image during a flush at aPosition.
  virtual void WriteFlushBlock(int64_t aPosition, const void* aBytes, uint32_t aSize);
  // Writes aCount block images of aSize bytes during a flush, back to back from aPosition; aWritten counts the images
  // written whole, also when it raises (here one write per image).
  virtual void WriteFlushRun(int64_t aPosition, const void* const* aImages, uint32_t aCount, uint32_t aSize,
                             uint32_t& aWritten);

private:
  void WriteQueue(bool aFailSafe, TzvBaseReplicationLog* aReplicationLog, PzvBlock aScratch);
  // Seeks to aOffset unless the position is there already; under dfiPositionLock.
  void SeekForStep(int64_t aOffset);
  // One transfer at the current position, keeping dfiPosition; under dfiPositionLock.
  uint32_t ReadAtPosition(uint32_t aToRead, void* aBuffer);
  void WriteAtPosition(uint32_t aToWrite, const void* aBuffer);
  // Guards the descriptor's position: a seek and its transfer form one step. dfiPosition is the position after the
  // last step, -1 when unknown.
  std::mutex dfiPositionLock;
  int64_t dfiPosition = -1;

protected:
  // The file's size in bytes as this object knows it, -1 when unknown. While the file is open only this object's
  // writes and size changes change its size (its cache is the only writer of its blocks): each keeps it
  // (TzvSizeChange), so a commit's preparation needs no size query of the OS. Then the writes and size changes under
  // way, and those done, so that a size read while one runs is not kept.
  std::atomic<int64_t> dfiKnownSize{-1};
  std::atomic<uint32_t> dfiSizeChangesRunning{0};
  std::atomic<uint64_t> dfiSizeChangesDone{0};

  // Held shared by every transfer for its whole call (block reads of table files run at once, with the cache lock
  // left) and exclusively while the descriptor is closed or replaced, so that no transfer meets a closed descriptor
  // or one the number of which another open has already been given. Taken before the position lock.
  TzvplSharedMutex dfiHandleLock;
};

class TzvOverlappedWin32File : public TzvBaseWin32File {
public:
  TzvOverlappedWin32File() = default;

  int64_t FileSize() override;
  // Refused with OS error 50: the class keeps no position.
  int64_t PositionFileEOF() override;
  uint32_t ReadFile(uint32_t aToRead, void* aBuffer) override;
  void ReadFileExact(uint32_t aToRead, void* aBuffer) override;
  void WriteFileExact(uint32_t aToWrite, const void* aBuffer) override;
  uint32_t ReadFileAt(int64_t aOffset, uint32_t aToRead, void* aBuffer) override;
  void ReadFileExactAt(int64_t aOffset, uint32_t aToRead, void* aBuffer) override;
  void WriteFileExactAt(int64_t aOffset, uint32_t aToWrite, const void* aBuffer) override;

protected:
  void WriteFlushBlock(int64_t aPosition, const void* aBytes, uint32_t aSize) override;
  // One gathered write for the whole run where the OS takes it so.
  void WriteFlushRun(int64_t aPosition, const void* const* aImages, uint32_t aCount, uint32_t aSize,
                     uint32_t& aWritten) override;
};

// The error number of the refused position-dependent operations.
inline constexpr int zvcErrorNotSupported = 50;

// The largest file size of a volume by its file-system name: the table of the Windows names (aRoot decides FAT on
// the floppy root "A:\") and the Linux names ext4 (16 TiB), xfs and btrfs (8 EiB); 0 (no limit known) otherwise.
int64_t zvCalcMaxFileSizeFor(const TzvString& aFileSystemName, const TzvString& aRoot);
// The volume limit for a path (the server engine sizes its temporary store with it).
int64_t zvCalcMaxFileSize(const TzvString& aPath);
// The block order of a flush: new blocks past fileBlocks, other data blocks, blocks 1 and 2, block 0 last.
bool zvFlushOrderLess(TzvBlockNumber aA, TzvBlockNumber aB, uint32_t aFileBlocks) noexcept;
// Puts a write queue in that order; entries of one block number keep their order in the queue.
void zvSortFlushQueue(std::vector<TzvReadOnlyBlock*>& aQueue, uint32_t aFileBlocks);
// Registers the two classes as the table and default file classes, each only when unset.
void zvRegisterFileClasses();
