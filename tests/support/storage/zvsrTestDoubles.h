// Test doubles of the block storage layer, shared by the tests of this layer and of the layers above:
//   TzvMemoryBlockFile      a block file in memory that counts, holds or fails reads and records flushes;
//   TzvTestHeaderFormat     the "TST!" header format with a free list;
//   TzvFakeTickCount        a settable millisecond tick count;
//   TzvFakeMemoryStatus     a settable memory status (address space and physical memory);
//   TzvRecordingJournal     a journal engine that records its calls and can raise;
//   TzvRecordingReplicationLog  a replication log that records its calls;
//   TzvTestTransaction      a transaction whose Commit and Rollback follow the server engine's calling order.
//   TzvMemoryTableGuard     a bound memory-manager table with the physical-page mode and an emergency indicator.
//   TzvFailNextGetMem       a bound memory-manager table whose next request of an armed thread fails.
//   TzvFakePriorityLayer    a thread priority layer that records what it was asked to set.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "zvllLockedFuncs.h"
#include "zvllMemoryManager.h"
#include "zvllOSError.h"
#include "zvllTickCount.h"
#include "zvsrBufferManagerObjects.h"
#include "zvsrRequestDeadline.h"

inline constexpr TzvBlockSignature zvcTestSignature = {'T', 'S', 'T', '!'};

// ---- the in-memory block file ---------------------------------------------------------------------------------------

class TzvMemoryBlockFile : public TzvBaseFile {
public:
  // A disk file named aName of aBlockSize (its bytes empty until a header is written or Bytes is filled).
  explicit TzvMemoryBlockFile(TzvBufferManager* aBufMgr, const TzvString& aName = u"/data/t.dat",
                              TzvBlockSize aBlockSize = TzvBlockSize::zvbs4k);

  void CloseFile() override { fOpen = false; }
  bool FileIsOpen() override { return fOpen; }
  void PrepareFlushFile() override;
  void FlushFile(bool aFailSafe, TzvBaseReplicationLog* aReplicationLog) override;
  void OpenFile(TzvOpenMode aOpenMode, TzvShareMode aShareMode, bool aWriteThru, bool aCreateFile) override;
  int64_t FileSize() override { return static_cast<int64_t>(Bytes.size()); }
  void ReadFileExactAt(int64_t aOffset, uint32_t aToRead, void* aBuffer) override;
  void WriteFileExactAt(int64_t aOffset, uint32_t aToWrite, const void* aBuffer) override;
  int64_t CalcMaxFileSize() override { return 0; }
  void ReadDecryptFileExactAt(int64_t aOffset, uint32_t aToRead, void* aBuffer, std::vector<uint8_t>& aCookie) override;
  void ReadBlock(TzvReadOnlyBlock* aBlock) override;
  void WriteBlock(TzvReadOnlyBlock* aBlock) override;
  void RollbackUnwritten() override;

  // Writes an image straight into the bytes (a block of the file as it is on disk).
  void PutBlock(TzvBlockNumber aNumber, const std::vector<uint8_t>& aImage);
  std::vector<uint8_t> DiskBlock(TzvBlockNumber aNumber) const;
  // Creates the file with a "TST!" header in a transaction and commits it (through aCommit).
  uint32_t BlockBytes() const { return PhysicalBlockSize(); }

  // Reads: counted; held while HoldReads is set (until Resume), only those of block HoldReadOf when that is set;
  // the next FailReads reads raise 9217, and so does the next read of block FailReadOf.
  std::atomic<int32_t> ReadCount{0};
  std::atomic<int32_t> FailReads{0};
  std::atomic<int64_t> HoldReadOf{-1};
  std::atomic<int64_t> FailReadOf{-1};
  void HoldReads();
  void Resume();
  // Waits until a read is being held; false when none is after ten seconds.
  bool WaitUntilHeld();
  // Header reads (ReadFileExactAt) with their sizes; with FailRangeRead the next read of more than a block raises.
  std::vector<uint32_t> HeaderReads;
  bool FailRangeRead = false;
  // Writes and flushes: the block numbers written, in order; the flushes with their fail-safe flag.
  std::vector<TzvBlockNumber> Written;
  std::vector<bool> Flushes;
  int32_t PrepareCount = 0;
  // Failures on demand: the write of this block number, the next PrepareFlushFile, the next fail-safe sync.
  int64_t FailWriteOf = -1;
  bool FailPrepare = false;
  bool FailSync = false;
  std::vector<TzvReadOnlyBlock*> Queue;
  std::vector<uint8_t> Bytes;

private:
  bool fOpen = true;
  std::mutex fHoldLock;
  std::condition_variable fHoldCond;
  bool fHolding = false;
  bool fHeld = false;
};

// ---- the "TST!" header format ---------------------------------------------------------------------------------------

// Block 0 after the common header: block size code (offset 16), used blocks (20), version (24), free-list head (28),
// free count (32). A free block keeps the next free block's number at offset 16.
class TzvTestHeaderFactory : public TzvBaseFileHeaderAccessFactory {
public:
  TzvTestHeaderFactory(const TzvBlockSignature& aSignature, PzvBlock aHeader, TzvBaseFile* aFile);
  TzvBaseFileHeaderAccess* CreateFileHeaderAccess(TzvBaseTransaction* aTrans, bool aMarkDirty,
                                                  TzvBlockAccess* aBlockAccess) override;
  uint32_t GetUsedBlocks(PzvBlock aHeader) override;

  static const TzvClass& Class();
  static void Register();
  static void Unregister();
};

class TzvTestHeaderAccess : public TzvBaseFileHeaderAccess {
public:
  TzvTestHeaderAccess(TzvBaseTransaction* aTrans, TzvBlockAccess* aBlockAccess, bool aMarkDirty);
  uint32_t GetUsedBlocks() override;
  uint32_t GetAvailableBlocks() override;
  PzvBlock GetNewBlock(TzvBaseTransaction* aTrans, int32_t aID, TzvReleaseMethod& aReleaseMethod) override;
  void DeleteBlock(TzvBaseTransaction* aTrans, PzvBlock aBlock) override;
  uint16_t RegisterHeaderSection(const std::string& aName, uint8_t aSize, bool aCreate, bool aOverwrite) override;

  static int Instances();

protected:
  TzvBaseFileHeaderAccess* CreateSame(TzvBaseTransaction* aTrans, TzvBlockAccess* aBlockAccess,
                                      bool aMarkDirty) override;
};

// A test header image: signature, own number 0, the LSN, block size code, used blocks and version.
std::vector<uint8_t> zvTestHeaderImage(TzvBlockSize aBlockSize, uint32_t aUsedBlocks, int32_t aVersion, TzvLSN aLSN = 0,
                                       const TzvBlockSignature& aSignature = zvcTestSignature);
// A data block image carrying its own number and a fill byte after the common header.
std::vector<uint8_t> zvTestBlockImage(uint32_t aSize, TzvBlockNumber aNumber, uint8_t aFill);

// ---- fake sources -------------------------------------------------------------------------------------------------

// Installs a tick count the test sets; restores the system's on destruction.
class TzvFakeTickCount {
public:
  explicit TzvFakeTickCount(uint64_t aStart = 1000000);
  ~TzvFakeTickCount();
  void Set(uint64_t aValue);
  void Advance(uint64_t aDelta);

private:
  TzvTickCountSource fPrevious;
};

// Installs a memory status the test sets (in MB); restores the system's on destruction. Fail makes reads fail.
class TzvFakeMemoryStatus {
public:
  TzvFakeMemoryStatus(uint64_t aTotalVirtualMB, uint64_t aAvailVirtualMB, uint64_t aTotalPhysMB, uint64_t aAvailPhysMB);
  ~TzvFakeMemoryStatus();
  static inline std::atomic<bool> Fail{false};
};

// Binds a copy of the memory manager's table with the physical-page mode and an address-space indicator of the
// test's choosing, and a cleanup entry that counts its calls; restores the table on destruction.
class TzvMemoryTableGuard {
public:
  TzvMemoryTableGuard(bool aAWE, bool aEmergency) {
    InitSListHead(fHead);
    SetEmergency(aEmergency);
    TzvMemoryManagerTable t = zvMemoryManagerTable;
    t.AWESupported = aAWE ? 1 : 0;
    t.CommittedEmergencyIndicator = &fHead;
    t.ForceCleanup = []() noexcept { ++Cleanups; };
    fPrevious = zvBindMemoryManager(t);
  }
  ~TzvMemoryTableGuard() { zvBindMemoryManager(fPrevious); }
  TzvMemoryTableGuard(const TzvMemoryTableGuard&) = delete;
  TzvMemoryTableGuard& operator=(const TzvMemoryTableGuard&) = delete;
  void SetEmergency(bool aEmergency) noexcept { fHead.lhFirst = aEmergency ? &fEntry : nullptr; }
  static inline std::atomic<int32_t> Cleanups{0};

private:
  TzvMemoryManagerTable fPrevious;
  TzvListHead fHead;
  TzvListEntry fEntry{};
};

// Binds a copy of the memory manager's table whose GetMem answers nil to the next request of a thread that armed it
// (zvGetMem then raises EOutOfMemory); every other request goes to the running manager. Restores the table on
// destruction.
class TzvFailNextGetMem {
public:
  TzvFailNextGetMem();
  ~TzvFailNextGetMem();
  TzvFailNextGetMem(const TzvFailNextGetMem&) = delete;
  TzvFailNextGetMem& operator=(const TzvFailNextGetMem&) = delete;
  // Arms (or disarms) the calling thread.
  void Arm(bool aArmed = true) noexcept;
  // Whether an armed request has failed since the guard was made.
  bool Failed() const noexcept;

private:
  TzvMemoryManagerTable fPrevious;
};

// ---- journal and replication log ----------------------------------------------------------------------------------

// Records "Prepare", "Add <file>:<block>", "Finalize" and "Free"/"Keep" into a shared log; raises on a chosen call.
class TzvRecordingJournal : public TzvBaseJournalEngine {
public:
  TzvRecordingJournal(std::vector<std::string>* aLog, const std::string& aFailOn = std::string())
      : TzvBaseJournalEngine(u"journal.n$2"), fLog(aLog), fFailOn(aFailOn) {}
  // "Free", or "Keep" when the journal was told to keep its file.
  ~TzvRecordingJournal() override { fLog->push_back(FileKept() ? "Keep" : "Free"); }
  void PrepareJournal() override { Record("Prepare"); }
  void AddBlock(TzvBaseTransaction*, TzvReadOnlyBlock* aBlock) override;
  void FinalizeJournal() override { Record("Finalize"); }

private:
  void Record(const std::string& aCall);
  std::vector<std::string>* fLog;
  std::string fFailOn;
};

class TzvRecordingReplicationLog : public TzvBaseReplicationLog {
public:
  explicit TzvRecordingReplicationLog(std::vector<std::string>* aLog) : fLog(aLog) {}
  void BeginTrans(TzvLSN aLSN) override { fLog->push_back("BeginTrans " + std::to_string(aLSN)); }
  void EndTrans() override { fLog->push_back("EndTrans"); }
  void BeginFile(const TzvString&, const TzvString&, const TzvString&, TzvBlockSize) override {
    fLog->push_back("BeginFile");
  }
  void EndFile() override { fLog->push_back("EndFile"); }
  void WriteBlock(TzvBlockNumber aBlockNumber, TzvLSN, PzvBlock) override {
    fLog->push_back("WriteBlock " + std::to_string(aBlockNumber));
  }

private:
  std::vector<std::string>* fLog;
};

// ---- a transaction following the engine's calling order ------------------------------------------------------------

class TzvTestTransaction : public TzvBaseTransaction {
public:
  TzvTestTransaction(TzvBufferManager* aBM, bool aIsSnapshot = false)
      : TzvBaseTransaction(aBM, nullptr, aIsSnapshot, false) {}
  // Nested: ends a virtual step or folds the level down and frees it. Level 0: commits through a flush list,
  // flushes outside the cache lock and frees level 0.
  void Commit() override;
  // Ends a virtual step (marking the level corrupted) or rolls the level back and frees it.
  void Rollback() override;
  int32_t Level() const { return btTransLevelsTail != nullptr ? btTransLevelsTail->Level() : -1; }
};

// Reads a block of a file through the cache as aTrans sees it (nil: committed) and returns a copy of its bytes.
std::vector<uint8_t> zvReadBlockCopy(TzvBufferManager* aBM, TzvBaseFile* aFile, TzvBaseTransaction* aTrans,
                                     TzvBlockNumber aNumber);
// Writes aFill after the common header of a block, marking it dirty for aTrans.
void zvWriteBlockFill(TzvBufferManager* aBM, TzvBaseFile* aFile, TzvBaseTransaction* aTrans, TzvBlockNumber aNumber,
                      uint8_t aFill);

// ---- the priority layer ---------------------------------------------------------------------------------------------

// A priority layer that records what it was asked to set.
class TzvFakePriorityLayer : public IzvThreadPriorityLayer {
public:
  bool GetPriority(int32_t& aPriority) noexcept override {
    aPriority = Current;
    return true;
  }
  bool SetPriority(int32_t aPriority) noexcept override {
    Sets.push_back(aPriority);
    if (Refuse) return false;
    Current = aPriority;
    return true;
  }
  int32_t Current = 0;
  bool Refuse = false;
  std::vector<int32_t> Sets;
};
