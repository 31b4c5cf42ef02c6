// The block cache of a server engine as the storage engines reach it: the block access, the abstract block file with
// its header-format registry, nested transactions, the level-0 commit with its flush list, the journal, replication,
// temporary-storage and encryption interfaces the cache calls, and the cache itself, whose lists and counters are
// private to it and to the objects it is made of (cache memory in tiers, committed blocks with their private copies,
// old images, scratch blocks: zvsrBufferManagerObjects.h).
//
// Locking: TzvBufferManager::bmLock guards every structure here. It is re-entrant and is left in three places
// only: while one thread reads a block image from its file, during the file read of a bulk load, and while a thread
// waits for another thread's load. Releasing a block image takes no lock (an atomic reference count), and neither
// does a read of a resident committed image that needs nothing but its reference (a read window, see TzvCacheMutex).
//
// The block-handle contract: every operation that hands out an image fills a TzvReleaseMethod; the caller calls it
// exactly once with its pointer variable, which it sets to nil. Until then the image stays in place.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cstddef>
#include <bit>
#include <cstdint>
#include <functional>
#include <memory>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "zvllComponent.h"
#include "zvllConst.h"
#include "zvllList.h"
#include "zvllLockedFuncs.h"
#include "zvllMemoryManager.h"
#include "zvllStringList.h"
#include "zvllSync.h"
#include "zvsdTypes.h"
#include "zvsrCacheObjectPool.h"
#include "zvsrEncryptionEngineBase.h"
#include "zvsrFileHandling.h"

class TzvBufferManager;
class TzvBaseFile;
class TzvBaseTransaction;
class TzvBaseTransactionLevel;
class TzvBlockObject;
class TzvReadOnlyBlock;
class TzvModifiedBlock;
class TzvScratchBlock;
class TzvCacheBlock;
class TzvBlockAccess;
class TzvFlushList;
class TzvBaseTempStorage;
class TzvBaseReplicationLog;
class TzvBaseJournalEngine;
class TzvBaseEncryptionEngine;
class TzvBaseFileHeaderAccess;
class TzvBaseFileHeaderAccessFactory;
class TzvDataDictionary;
class TzvBlockSnapShot;
class TzvBlockSnapShotLink;
class TzvFileSnapShotLink;

static_assert(std::endian::native == std::endian::little, "block headers are read in place as little-endian");

using TzvBlockNumber = uint32_t;
using PzvBlock = uint8_t*;
using TzvBlockTmpNum = uint32_t;

// ---- stray-write protection (debug builds) --------------------------------------------------------------------------

// When switched on in a debug build, a write-protected mapped image is made read-only (mprotect), so a stray write
// into a committed or snapshot image faults at once. Off by default: every change of protection downgrades page
// rights, which costs a TLB shootdown on every core the process runs on, and a loaded machine makes that slow enough
// to dominate the engines' and server's tests. The block cache's own tests switch it on; switch it only while no
// cache holds mapped images (images protected before stay protected). Release builds keep the flag only.
void zvsrSetCacheWriteProtection(bool aOn) noexcept;
bool zvsrCacheWriteProtection() noexcept;

// ---- bulk changes --------------------------------------------------------------------------------------------------

// From how many changed blocks on a transaction's first copies take the committed memory over instead of copying it
// (where the file holds the same image and nobody else holds it); answers the previous setting. Tests set 0 to take
// over on every first copy.
uint32_t zvsrSetBulkChangeBlocks(uint32_t aBlocks) noexcept;
// The first copies that took the committed memory over, in this process (statistics, tests).
int64_t zvsrFirstCopiesTaken() noexcept;
// Level-0 commits of a block whose copy's memory became the committed image where it stood in the replacement lists
// (TzvBlockObject::TakeMemoryInPlace), counted over the process (tests).
int64_t zvsrCommitsInPlace() noexcept;
// Fetches for writing that changed a private temporary file's committed image itself (TzvReadOnlyBlock::
// ChangeInPlace), counted over the process (tests).
int64_t zvsrChangesInPlace() noexcept;
// Fetches served without the cache lock from the blocks a file holds for its owner (TzvBufferManager::bmOwnBlock),
// counted over the process (tests).
int64_t zvsrOwnBlockFetches() noexcept;

// ---- the common block header ---------------------------------------------------------------------------------------

// The 16 bytes every block image starts with: signature (4 bytes), own block number (32 bits), LSN (64 bits).
inline constexpr uint32_t zvcBlockCommonHeaderSize = 16;
inline TzvBlockSignature zvBlockSignature(const void* aBlock) noexcept {
  TzvBlockSignature s;
  std::memcpy(s.data(), aBlock, 4);
  return s;
}
inline void zvSetBlockSignature(void* aBlock, const TzvBlockSignature& aSig) noexcept {
  std::memcpy(aBlock, aSig.data(), 4);
}
// A little-endian field of a block image at a byte offset.
template <class T> inline T zvBlockField(const void* aBlock, std::size_t aOffset) noexcept {
  T value;
  std::memcpy(&value, static_cast<const uint8_t*>(aBlock) + aOffset, sizeof(T));
  return value;
}
template <class T> inline void zvSetBlockField(void* aBlock, std::size_t aOffset, T aValue) noexcept {
  std::memcpy(static_cast<uint8_t*>(aBlock) + aOffset, &aValue, sizeof(T));
}
inline TzvBlockNumber zvBlockThisBlock(const void* aBlock) noexcept {
  return zvBlockField<TzvBlockNumber>(aBlock, 4);
}
inline void zvSetBlockThisBlock(void* aBlock, TzvBlockNumber aNumber) noexcept {
  zvSetBlockField(aBlock, 4, aNumber);
}
inline TzvLSN zvBlockLSN(const void* aBlock) noexcept {
  return zvBlockField<TzvLSN>(aBlock, 8);
}
inline void zvSetBlockLSN(void* aBlock, TzvLSN aLSN) noexcept {
  zvSetBlockField(aBlock, 8, aLSN);
}
// A signature from its four characters ("ZV!1").
inline TzvBlockSignature zvMakeSignature(const char (&aText)[5]) noexcept {
  return {static_cast<uint8_t>(aText[0]), static_cast<uint8_t>(aText[1]), static_cast<uint8_t>(aText[2]),
          static_cast<uint8_t>(aText[3])};
}

inline int32_t zvBlockSizeAllBytes(TzvBlockSizeAll aSize) noexcept {
  return zvBlockSizeBytes[static_cast<uint8_t>(aSize)];
}
// Pages of 4 KB of a block size.
inline int32_t zvBlockSizePages(TzvBlockSizeAll aSize) noexcept {
  return zvBlockSizeAllBytes(aSize) >> 12;
}
inline TzvBlockSizeAll zvToBlockSizeAll(TzvBlockSize aSize) noexcept {
  return static_cast<TzvBlockSizeAll>(static_cast<uint8_t>(aSize));
}

// ---- release methods -----------------------------------------------------------------------------------------------

// The release method of a handed-out image: an object and a plain function, so that handing one out allocates
// nothing. Calling it sets the caller's variable to nil and drops the reference.
struct TzvReleaseMethod {
  void* rmObject = nullptr;
  void (*rmCode)(void* aObject, PzvBlock& aBlock) = nullptr;

  explicit operator bool() const noexcept { return rmCode != nullptr; }
  void operator()(PzvBlock& aBlock) const { rmCode(rmObject, aBlock); }
  void Clear() noexcept { *this = TzvReleaseMethod(); }
};

// Releases a held image when it goes out of scope (an RAII layer over the raw contract).
class TzvBlockGuard {
public:
  TzvBlockGuard() = default;
  TzvBlockGuard(const TzvBlockGuard&) = delete;
  TzvBlockGuard& operator=(const TzvBlockGuard&) = delete;
  ~TzvBlockGuard() { Release(); }
  void Release() {
    if (Block != nullptr && Method) Method(Block);
    Block = nullptr;
    Method.Clear();
  }
  PzvBlock Block = nullptr;
  TzvReleaseMethod Method;
};

// Images released together, in the order they were added. Items come from a fixed-size pool; a released item is kept
// on the list's own spare stack and the list keeps its capacity, so a list that is filled and released over and over
// (one B*-tree insert after another) allocates nothing once warm.
class TzvReleaseList : public TzvList {
public:
  TzvReleaseList() = default;
  ~TzvReleaseList() override;
  // The first few images of a round (an index change holds a handful) stay in the list object itself; only those
  // beyond them take pooled items.
  void Add(PzvBlock aBlock, const TzvReleaseMethod& aMethod) {
    if (rlInlineCount < cInlineItems) {
      rlInline[rlInlineCount++] = {aBlock, aMethod};
      return;
    }
    AddPooled(aBlock, aMethod);
  }
  // Calls every item's method in order, gives the items back and empties the list (an empty list costs a test).
  void Release() {
    if (rlInlineCount != 0 || TzvList::Count() != 0) ReleaseAll();
  }
  // The images held: those in the object's own room and the pooled ones.
  int32_t Count() const { return rlInlineCount + TzvList::Count(); }

private:
  // Items are only added with their release method.
  int32_t Add(void* aItem) override { return TzvList::Add(aItem); }
  void AddPooled(PzvBlock aBlock, const TzvReleaseMethod& aMethod);
  void ReleaseAll();

  // The room is filled first and the pooled items only once it is full, so that the room followed by the pooled
  // items is the order of adding. Left uninitialised beyond rlInlineCount.
  struct TInlineItem {
    PzvBlock Block;
    TzvReleaseMethod Method;
  };
  static constexpr int32_t cInlineItems = 8;
  TInlineItem rlInline[cInlineItems];
  int32_t rlInlineCount = 0;
  std::vector<void*> rlSpare;
};

// ---- memory status -------------------------------------------------------------------------------------------------

// The memory manager's two address-space emergency indicators; nil when it publishes none. A non-empty list head
// means the manager could not reserve more address space.
struct TzvAddressSpaceEmergencyFlags {
  const TzvListHead* Committed = nullptr;
  const TzvListHead* Physical = nullptr;
};
inline TzvAddressSpaceEmergencyFlags zvAddressSpaceEmergencyFlags() noexcept {
  return {zvMemoryManagerTable.CommittedEmergencyIndicator, zvMemoryManagerTable.PhysicalEmergencyIndicator};
}
// True when either indicator is set (read at the end of every block access).
inline bool zvAddressSpaceEmergency() noexcept {
  const TzvAddressSpaceEmergencyFlags f = zvAddressSpaceEmergencyFlags();
  return (f.Committed != nullptr && f.Committed->lhFirst != nullptr) ||
         (f.Physical != nullptr && f.Physical->lhFirst != nullptr);
}
// zvPhysicalEmergency read in place: the end of every block access asks it, and the manager of most configurations
// has no such test (a nil entry), which this answers without a call.
inline bool zvsrPhysicalEmergency() noexcept {
  const auto emergency = zvMemoryManagerTable.PhysicalEmergency;
  return emergency != nullptr && emergency();
}

// ---- cache memory --------------------------------------------------------------------------------------------------

enum class TzvCacheBlockState : uint8_t { cbsStored = 0, cbsAllocated = 1, cbsMapped = 2 };
inline constexpr int zvcCacheTiers = 3;
inline constexpr int zvTier(TzvCacheBlockState s) noexcept {
  return static_cast<int>(s);
}

enum class TzvEvictResult : uint8_t { erNone, erThis, erMany };
enum class TzvWasBulkLoaded : uint8_t { wblNo, wblYes, wblYesTrigger };

// A handle on a scratch block: the object and the id it was issued under. Valid while both match.
struct TzvScratchBlockHandle {
  TzvScratchBlock* sbhScratchBlock = nullptr;
  uint32_t sbhID = 0;
};

// Intrusive doubly linked lists (the cache's, the server's transaction links): each links its objects through two
// member pointers; the caller guards the list.
template <class T> inline void zvsrLinkAppend(T*& aHead, T*& aTail, T* aObject, T* T::*aNext, T* T::*aPrev) noexcept {
  aObject->*aPrev = aTail;
  aObject->*aNext = nullptr;
  if (aTail != nullptr)
    aTail->*aNext = aObject;
  else
    aHead = aObject;
  aTail = aObject;
}

template <class T> inline void zvsrLinkRemove(T*& aHead, T*& aTail, T* aObject, T* T::*aNext, T* T::*aPrev) noexcept {
  if (aObject->*aPrev != nullptr)
    (aObject->*aPrev)->*aNext = aObject->*aNext;
  else
    aHead = aObject->*aNext;
  if (aObject->*aNext != nullptr)
    (aObject->*aNext)->*aPrev = aObject->*aPrev;
  else
    aTail = aObject->*aPrev;
  aObject->*aNext = aObject->*aPrev = nullptr;
}

// ---- transactions --------------------------------------------------------------------------------------------------

// TzvTransactionState(s) and TzvTransactionLevelState(s) come with the dictionary's types.

// Creates a level of a derived class for a transaction (the engine passes its own; nil means the base class).
using TzvTransactionLevelClass = TzvBaseTransactionLevel* (*)(TzvBaseTransaction* aTrans);

class TzvBaseTransactionLevel : public TzvObject {
public:
  // Pushes a new level: it becomes the transaction's current one and takes a fresh LSN.
  explicit TzvBaseTransactionLevel(TzvBaseTransaction* aTrans);
  // Pops the level; it must be the current one, without copies and without locks.
  ~TzvBaseTransactionLevel() override;

  void MarkCorrupted();
  void MarkDeadlock();
  void MarkNoMoreNested() { tlState.Include(TzvTransactionLevelState::tlsNoMoreNested); }
  // Ends one virtual nesting step; true when none was pending.
  bool StopNested();
  int32_t Level() const noexcept { return tlLevel + tlNestingCount; }

  TzvBaseTransactionLevel* tlPrev = nullptr;
  TzvBaseTransaction* tlTransaction;
  TDateTime tlStartTime = 0;
  TzvLSN tlStartLSN = 0;
  TzvLSN tlLSN = 0;
  TzvModifiedBlock* tlModifiedBlocksHead = nullptr;
  TzvModifiedBlock* tlModifiedBlocksTail = nullptr;
  // The copies of the level below this one that this level changed in place, each keeping its image from before
  // (TzvModifiedBlock::SaveForLevel), and their count (also in tlBlockCount).
  TzvModifiedBlock* tlSavedHead = nullptr;
  int32_t tlSavedCount = 0;
  int32_t tlLevel = 0;
  int32_t tlBlockCount = 0;
  int32_t tlLockCount = 0;
  int32_t tlNestingCount = 0;
  TzvTransactionLevelStates tlState;
};

class TzvBaseTransaction : public TzvObject {
public:
  // A transaction with its level 0 (of aLevelClass, or the base level class). aStartTime: a clock reading its caller
  // took as the work the transaction is for began, which level 0 takes as its start time (0: the clock's now).
  TzvBaseTransaction(TzvBufferManager* aBufferManager, TzvObject* aOwningSession, bool aIsSnapshot, bool aFailSafe,
                     TzvTransactionLevelClass aLevelClass = nullptr, TDateTime aStartTime = 0);
  // Unregisters a snapshot and frees the journal; the levels are freed before by the engine.
  ~TzvBaseTransaction() override;

  TzvTransactionLevelClass GetTransactionLevelClass() const noexcept { return btLevelClass; }
  virtual void Failed() { btState.Include(TzvTransactionState::tsFailed); }
  // A new level, or, on a level marked no-more-nested and without aForce, one more virtual nesting step.
  virtual void StartNested(bool aForce);
  virtual void Commit() = 0;
  virtual void Rollback() = 0;

  void Lock();
  void Unlock();
  // 0, 15443 (failed transaction or corrupted level) or 10255 (deadlocked level). Asked several times by every
  // statement (its cursors' content locks and state checks, its commit), so defined here, for inlining.
  TzvResult CheckState() const noexcept {
    if (btState.Contains(TzvTransactionState::tsFailed)) return zvrcTransactionCorrupt;
    if (const TzvBaseTransactionLevel* l = btTransLevelsTail; l != nullptr) {
      if (l->tlState.Contains(TzvTransactionLevelState::tlsDeadlocked)) return zvrcDeadlock;
      if (l->tlState.Contains(TzvTransactionLevelState::tlsCorrupted)) return zvrcTransactionCorrupt;
    }
    return 0;
  }
  void MarkCorrupted();
  void MarkDeadlock();
  void MarkNoMoreNested();

  // An owner that starts transactions one after another may keep an ended one with its level 0 and start it again
  // instead of freeing the pair and making a new one. Whether this transaction, whose only level aLevel has just
  // ended (committed or rolled back), holds nothing of the cache: no copy, saved image, bound file or block, journal,
  // held copy, snapshot or lock. Only such a transaction may be kept.
  inline bool CanRestart(const TzvBaseTransactionLevel* aLevel) const noexcept;
  // Takes the ended level 0 (CanRestart answered true) out of the transaction without freeing it: the transaction
  // has no level until Restart gives it back.
  void DetachEndedLevel() noexcept { btTransLevelsTail = nullptr; }
  // Starts the kept transaction again as the constructor starts a new one, with aLevel (its detached level 0) as its
  // level 0: a new serial, no state, the start time aStartTime (0: the clock's now) and new LSNs.
  void Restart(TzvBaseTransactionLevel* aLevel, TDateTime aStartTime);

  bool Nested() const noexcept {
    const TzvBaseTransactionLevel* l = btTransLevelsTail;
    return l != nullptr && (l->Level() > 0 || l->tlNestingCount > 0);
  }
  bool IsLocked() const noexcept {
    const TzvBaseTransactionLevel* l = btTransLevelsTail;
    return l != nullptr && l->tlLockCount != 0 && l->tlNestingCount == 0;
  }
  bool IsSnapshot() const noexcept { return btState.Contains(TzvTransactionState::tsSnapshot); }

  TzvBufferManager* btBufferManager;
  TzvObject* btOwningSession;
  TzvTransactionStates btState;
  // Unique among the transactions of the process, never reused: what a hint kept outside the transaction (an
  // index's edge leaf) compares to know it was made in this one. A transaction started again (Restart) takes a new
  // one.
  uint64_t btSerial;
  // Levels rolled back so far (any level, level 0 included): a hint made before a rollback may name a block the
  // rollback took back.
  uint64_t btRollbacks = 0;
  TDateTime btStartTime = 0;
  // The start time the level being made takes instead of a clock reading (0: none); set only while the constructor
  // makes level 0.
  TDateTime btLevelStartTime = 0;
  TzvLSN btStartLSN = 0;
  TzvLSN btLSN = 0;
  TzvBaseJournalEngine* btJournal = nullptr; // owned
  int32_t btSnapshotID = -1;
  TzvBaseTransactionLevel* btTransLevelsTail = nullptr;
  TzvReadOnlyBlock* btTransBlockListHead = nullptr;
  TzvReadOnlyBlock* btTransBlockListTail = nullptr;
  TzvBaseFile* btTransFileListHead = nullptr;
  TzvBaseFile* btTransFileListTail = nullptr;
  uint32_t btBlockCount = 0;
  bool btWriteThroughCommit = false;
  // Set by CommitTransaction when it starts to turn the transaction's copies into committed images: a commit that
  // failed before (loading, checking, the journal) changed nothing and can still be rolled back whole.
  bool btCommitChangedBlocks = false;
  TzvFileSnapShotLink* btFileSnapShotLinkHead = nullptr;
  TzvFileSnapShotLink* btFileSnapShotLinkTail = nullptr;
  // The files a snapshot has joined that it checked or fetched from last, newest first, each as one word: the file's
  // key (fiNoteKey) above the used-block count of its link below. A link's count never changes while it lives, so a
  // block-limit check (`ValidBlock`) and a fetch in a read window answer from a note of their file without the cache
  // lock; being values, the notes are read whatever other thread closes a file meanwhile. Written under the cache
  // lock only (NoteFileLink, and the link's destructor, which forgets its file's note).
  std::atomic<uint64_t> btFileNotes[2]{};
  // Whether the snapshot noted the file of aKey (it has joined the file then).
  [[gnu::always_inline]] bool NotedFile(uint32_t aKey) const noexcept {
    return btFileNotes[0].load(std::memory_order_relaxed) >> 32 == aKey ||
           btFileNotes[1].load(std::memory_order_relaxed) >> 32 == aKey;
  }
  // Notes the file of aLink (a link of this snapshot) as the newest; under the cache lock.
  void NoteFileLink(const TzvFileSnapShotLink* aLink) noexcept;
  // Forgets the note of the file of aKey, if any; under the cache lock.
  void ForgetFileNote(uint32_t aKey) noexcept;
  TzvBlockSnapShotLink* btBlockSnapShotLinkHead = nullptr;
  TzvBlockSnapShotLink* btBlockSnapShotLinkTail = nullptr;
  // The transaction's monitor: work that runs on pool threads for one transaction (the bulk builders of several
  // indices) takes it around everything that allocates blocks or touches header values; re-entrant.
  std::recursive_mutex btMonitor;
  // Frees every block link (old images no longer used go with them), then leaves every file. Under the cache lock.
  void FreeSnapShotLinks();

  // Blocks whose newest copy this transaction fetched for writing, in the writer's window or under the lock (see
  // TzvBufferManager::bmWriteHit, bmNoteOwnWrite), each with a reference of its own: a held block's later write
  // fetches need neither the window nor the block map while the committed object's note still names a copy of the
  // current level. Made at the first such fetch, released (references and all) at every commit, rollback and the
  // transaction's end.
  struct TzvHeldCopy {
    TzvBaseFile* File = nullptr;
    TzvReadOnlyBlock* Block = nullptr;
    // The block a writer's window served last at this entry (only compared, never read: it may be gone): held when
    // the window serves it again, so that blocks written once per transaction are not held.
    const TzvReadOnlyBlock* Candidate = nullptr;
    TzvBlockNumber Number = 0;
    bool Hit = false; // fetched through the entry since the last candidate came
  };
  // The entries first made (a transaction that writes a few blocks again and again), and the entries of a
  // transaction whose writes came through the window btcHeldGrowAfter times without being held there (its hot
  // blocks outnumber the entries: keyed changes spread over several indices' leaves and the data blocks), sixteen
  // times as many at each step up to btcHeldCopiesMost. A keyed change by random keys over a table of some hundred
  // data blocks and leaves meets several hot blocks at most of 256 entries, and each such pair keeps taking the
  // window; 4,096 entries hold them apart (the holds themselves stay within bmOwnBlocksMost).
  static constexpr uint32_t btcHeldCopies = 16;
  static constexpr uint32_t btcHeldCopiesLarge = 256;
  static constexpr uint32_t btcHeldCopiesMost = 4096;
  static constexpr uint32_t btcHeldGrowAfter = 256;
  std::unique_ptr<TzvHeldCopy[]> btHeldCopies;
  // The entries holding a block (their slots, the first btHeldCount), so that a release visits those alone.
  std::unique_ptr<uint16_t[]> btHeldSlots;
  uint32_t btHeldCount = 0;  // entries holding a block
  uint64_t btHeldHits = 0;   // fetches served by the entries, counted as hits when they are released
  uint32_t btHeldMisses = 0; // window writes not held since the entries were made
  uint32_t btHeldShift = 28; // 32 - log2 of the number of entries
  // The entry aFile's block aBlockNumber goes to.
  [[gnu::always_inline]] uint32_t HeldCopySlot(const TzvBaseFile* aFile, TzvBlockNumber aBlockNumber) const noexcept {
    return (static_cast<uint32_t>(aBlockNumber ^ (reinterpret_cast<uintptr_t>(aFile) >> 6)) * 0x9E3779B1u) >>
           btHeldShift;
  }
  // Whether the entries may grow: fewer than btcHeldCopiesMost.
  [[gnu::always_inline]] bool HeldCopiesMayGrow() const noexcept { return btHeldShift > btcHeldShiftMost; }
  static constexpr uint32_t btcHeldShiftMost = 20; // btHeldShift at btcHeldCopiesMost entries
  static_assert(btcHeldCopies == 16 && btcHeldCopiesLarge == 256 && btcHeldCopiesMost == 4096 &&
                    btcHeldCopiesMost <= 65536,
                "btHeldShift answers four, eight or twelve bits, and a slot fits btHeldSlots");

private:
  TzvTransactionLevelClass btLevelClass;
};

inline bool TzvBaseTransaction::CanRestart(const TzvBaseTransactionLevel* aLevel) const noexcept {
  return btTransLevelsTail == aLevel && aLevel->tlPrev == nullptr && aLevel->tlModifiedBlocksHead == nullptr &&
         aLevel->tlSavedHead == nullptr && aLevel->tlLockCount == 0 && !IsSnapshot() && btJournal == nullptr &&
         btTransBlockListHead == nullptr && btTransFileListHead == nullptr && btFileSnapShotLinkHead == nullptr &&
         btBlockSnapShotLinkHead == nullptr && btHeldCount == 0;
}

// Whether fetching for declared changes (TzvBlockAccess::GetBlockForDeclaredChanges) pays in aTrans: only a level
// above another (a statement's in a transaction) keeps images from before, and only its saves are made smaller.
inline bool zvDeclaredChangesPay(const TzvBaseTransaction* aTrans) noexcept {
  return aTrans != nullptr && aTrans->btTransLevelsTail != nullptr && aTrans->btTransLevelsTail->tlPrev != nullptr;
}

class TzvBaseTransactionMgr : public TzvObject {
public:
  explicit TzvBaseTransactionMgr(TzvBufferManager* aBufferManager) : btmBufferManager(aBufferManager) {}
  // The journal engine of a fail-safe transaction in the folder.
  virtual TzvBaseJournalEngine* CreateJournal() = 0;

  TzvPadlock btmPadlock{false};
  TzvBufferManager* btmBufferManager;
  TzvBaseTransaction* btmSnapShotListHead = nullptr;
  TzvBaseTransaction* btmSnapShotListTail = nullptr;
};

// ---- journal and replication ---------------------------------------------------------------------------------------

// A folder worker's busy flag (TzvBaseJournalEngine::NoteFolderWorker): set while the worker holds a job or has
// failed. The flags set are counted, so that a commit's write-back learns without a lock that no worker is busy (the
// usual case), as it does at every file it writes.
class TzvFolderWorkerBusy {
public:
  TzvFolderWorkerBusy() noexcept = default;
  ~TzvFolderWorkerBusy() { Set(false); }
  TzvFolderWorkerBusy(const TzvFolderWorkerBusy&) = delete;
  TzvFolderWorkerBusy& operator=(const TzvFolderWorkerBusy&) = delete;
  void Set(bool aBusy) noexcept {
    if (fBusy.exchange(aBusy, std::memory_order_acq_rel) != aBusy)
      sSetCount.fetch_add(aBusy ? 1 : -1, std::memory_order_acq_rel);
  }
  bool Get() const noexcept { return fBusy.load(std::memory_order_acquire); }
  // Whether any worker's flag is set now.
  static bool AnySet() noexcept { return sSetCount.load(std::memory_order_acquire) != 0; }

private:
  std::atomic<bool> fBusy{false};
  static inline std::atomic<int32_t> sSetCount{0};
};

// Records every block a fail-safe commit changes before any table file is written; removes its journal file when
// it is freed.
class TzvBaseJournalEngine : public TzvPersistent {
public:
  ZV_CLASSINFO(TzvClassInfo)
  explicit TzvBaseJournalEngine(const TzvString& aFileName) : bjeFileName(aFileName) {}
  // Every journal class provides its own; calling this one is a programming error.
  static void Check(const TzvString& aAlias, const TzvString& aPath);
  virtual void PrepareJournal() = 0;
  virtual void AddBlock(TzvBaseTransaction* aTrans, TzvReadOnlyBlock* aBlock) = 0;
  virtual void FinalizeJournal() = 0;
  // Asks the engine to leave its journal file in place when it is freed (a write-back failed: the next open of the
  // folder repairs from it). Engines remove the file on destruction only when this was not called.
  void KeepFile() noexcept { bjeKeepFile = true; }
  bool FileKept() const noexcept { return bjeKeepFile; }
  // Retires the journal durably once every table file of the commit was written and synced (removed, or marked dead
  // by its content); raises when that cannot be made durable (the file then stays). Engines without a file do
  // nothing.
  virtual void Retire() {}
  // After a successful Retire: true when the engine keeps its file, retired by its content, for another commit and
  // is ready for its next PrepareJournal. Engines that remove their file answer false.
  virtual bool ReadyForReuse() noexcept { return false; }
  // True when the journal records images as the commit leaves them: the commit then stamps each file's header
  // with its LSN before the journal is written, so that a replay puts the stamped header back with the blocks.
  virtual bool HoldsAfterImages() const { return false; }
  const TzvString& FileName() const noexcept { return bjeFileName; }

  // Retirements written but not yet synced. A journal that rolls its commit forward is retired without a sync of
  // its own: while its table files hold what it would write, a replay changes nothing. Its retirement becomes
  // durable with the next sync of the same file (its next use's seal) or, before anything else writes, removes or
  // renames a file of its folder, through SyncPendingRetirements.
  // Notes aJournal's retirement as written and not synced; aFolder is the folder of its file.
  static void NoteRetirementPending(TzvBaseJournalEngine* aJournal, const std::string& aFolder);
  // aJournal's file was synced since its retirement (or it goes): forgets it. True when it was pending.
  static bool RetirementDurable(TzvBaseJournalEngine* aJournal) noexcept;
  // Syncs every pending retirement of the folder aFileName lies in (but aExcept's); raises when a sync fails.
  static void SyncPendingRetirements(const TzvString& aFileName, const TzvBaseJournalEngine* aExcept = nullptr);
  // Whether a retirement of a journal other than aExcept is pending (in any folder).
  static bool OtherRetirementsPending(const TzvBaseJournalEngine* aExcept) noexcept;
  // How many retirements are pending in all (for tests).
  static std::size_t PendingRetirements() noexcept;
  // Journal workers: a folder whose group commits return with their journal live (the tables written, not yet
  // synced) registers a drain under aKey; SyncPendingRetirements (every other writer, remover or renamer of the
  // folder's files) runs it first, so that nothing live is left behind such a write. A drain waits until the
  // folder's worker synced and retired every journal handed to it, and raises when one of them failed. aBusy is set
  // while the worker holds a job or has failed: only then does a writer look up its file's folder and drain.
  static void NoteFolderWorker(const void* aKey, const std::string& aFolder, std::shared_ptr<std::function<void()>> aDrain,
                               std::shared_ptr<const TzvFolderWorkerBusy> aBusy);
  static void ForgetFolderWorker(const void* aKey) noexcept;
  static void AwaitFolderWorkers(const TzvString& aFileName);

protected:
  // Makes the written retirement durable (a sync of the journal file). Called under the registry's lock.
  virtual void SyncRetirement() {}
  // The cache's side of a journal: what an engine may read of one block AddBlock hands it, without the cache's own
  // fields. WrittenBack is false for a block the commit discards (nothing to record); Created for a block the commit
  // creates (no image before it).
  struct TzvJournalBlock {
    TzvBaseFile* File;
    TzvBlockNumber Number;
    bool WrittenBack;
    bool Created;
  };
  static TzvJournalBlock DescribeBlock(const TzvReadOnlyBlock* aBlock) noexcept;
  // Puts into aOut (the file's PhysicalBlockSize bytes) the image the write-back puts on disk for aBlock of aTrans:
  // the one before the commit (aBeforeImage; never for a created block) or the one the commit leaves. An image in
  // the temporary storage is read through aScratch and a committed image that is not cached from the file: neither
  // is brought back into cache memory.
  static void DiskImage(TzvReadOnlyBlock* aBlock, TzvBaseTransaction* aTrans, bool aBeforeImage, void* aOut,
                        std::vector<uint8_t>& aScratch);

  TzvString bjeFileName;
  bool bjeKeepFile = false;
};

// The class record of a journal engine: journal engines are made for a file name, which the plain class factory
// cannot pass. Journal engine classes declare their record with this type; the engine's "JournalEngineClass"
// setting names one of them.
class TzvJournalEngineClassInfo : public TzvClassInfo {
public:
  using TzvJournalFactory = TzvBaseJournalEngine* (*)(const TzvString& aFileName);
  constexpr TzvJournalEngineClassInfo(std::u16string_view aName, TzvClassRef aParent,
                                      TzvJournalFactory aFactory) noexcept
      : TzvClassInfo(aName, aParent), jciFactory(aFactory) {}
  TzvBaseJournalEngine* CreateJournal(const TzvString& aFileName) const {
    return jciFactory != nullptr ? jciFactory(aFileName) : nullptr;
  }

private:
  TzvJournalFactory jciFactory;
};

// The recovery of the journals a journal class left in a folder, run once per folder before its tables open. It
// answers whether it wrote to any table file (the folder's next LSN is then raised above the replayed blocks), and
// raises when the folder must not open. Each journal class registers its own: what a journal of the general kind
// replays depends on the class that checks it.
using TzvJournalCheckProc = bool (*)(const TzvString& aAlias, const TzvString& aPath);
void zvRegisterJournalCheck(TzvClassRef aJournalClass, TzvJournalCheckProc aCheck);
void zvUnregisterJournalCheck(TzvClassRef aJournalClass);
// The check of aJournalClass (or of its nearest ancestor with one); nil when none.
TzvJournalCheckProc zvFindJournalCheck(TzvClassRef aJournalClass);
// The process-wide journal engine class: set by the journal unit when still empty, and by the engine's
// "JournalEngineClass" setting; nil when fail-safe transactions get no journal.
std::atomic<TzvClassRef>& zvDefaultJournalEngineClass() noexcept;

// Told about every block image the write-back puts into a file marked for replication.
class TzvBaseReplicationLog : public TzvObject {
public:
  virtual void BeginTrans(TzvLSN aLSN) = 0;
  virtual void EndTrans() = 0;
  virtual void BeginFile(const TzvString& aAlias, const TzvString& aTable, const TzvString& aFile,
                         TzvBlockSize aBlockSize) = 0;
  virtual void EndFile() = 0;
  virtual void WriteBlock(TzvBlockNumber aBlockNumber, TzvLSN aOldLSN, PzvBlock aBlock) = 0;
};

// ---- temporary storage ---------------------------------------------------------------------------------------------

class TzvBaseTempStorage : public TzvObject {
public:
  // Cache memory created with this storage, which may keep an image here at any time; a storage with any cannot be
  // replaced.
  std::atomic<int32_t> tsCacheBlocks{0};
  // Bytes of that cache memory held in memory (not here) now and at most since the last ResetPeakResident, and the
  // images read out of here without bringing them back into memory (a commit's check, journal and write-back).
  std::atomic<int64_t> tsResidentBytes{0};
  std::atomic<int64_t> tsPeakResidentBytes{0};
  std::atomic<int64_t> tsStreamedReads{0};
  void CountResident(int64_t aBytes) noexcept {
    const int64_t now = tsResidentBytes.fetch_add(aBytes, std::memory_order_relaxed) + aBytes;
    int64_t peak = tsPeakResidentBytes.load(std::memory_order_relaxed);
    while (now > peak && !tsPeakResidentBytes.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
  }
  void ResetPeakResident() noexcept { tsPeakResidentBytes.store(tsResidentBytes.load()); }
  virtual int64_t GetSize() = 0;
  virtual int64_t GetInUse() = 0;
  virtual bool HasSpaceFor(TzvBlockSizeAll aBlockSize) = 0;
  virtual void ReadBlock(TzvBlockTmpNum aBlockNum, TzvBlockSizeAll aBlockSize, PzvBlock aBlock) = 0;
  virtual void PeekBlock(TzvBlockTmpNum aBlockNum, TzvBlockSizeAll aBlockSize, PzvBlock aBlock) = 0;
  virtual void ReleaseBlock(TzvBlockTmpNum aBlockNum, TzvBlockSizeAll aBlockSize) = 0;
  virtual TzvBlockTmpNum WriteBlock(PzvBlock aBlock, TzvBlockSizeAll aBlockSize) = 0;
  virtual void GetStatsValues(TzvStringList& aList);
  // "Temporary Storage Total Size", "Temporary Storage Used Size".
  static void GetStatsCaptions(TzvStringList& aList);
  // "0 kbyte" twice.
  static void GetStatsValuesStatic(TzvStringList& aList);
};

// The storage of a cache that does not spill: empty, refusing every image.
class TzvNullTempStorage : public TzvBaseTempStorage {
public:
  TzvNullTempStorage() = default;
  explicit TzvNullTempStorage(const TzvString&) {}
  int64_t GetSize() override { return 0; }
  int64_t GetInUse() override { return 0; }
  bool HasSpaceFor(TzvBlockSizeAll) override { return false; }
  void ReadBlock(TzvBlockTmpNum, TzvBlockSizeAll, PzvBlock) override;
  void PeekBlock(TzvBlockTmpNum, TzvBlockSizeAll, PzvBlock) override;
  void ReleaseBlock(TzvBlockTmpNum, TzvBlockSizeAll) override;
  TzvBlockTmpNum WriteBlock(PzvBlock, TzvBlockSizeAll) override;
};

// The registered temporary-storage class: a factory and the class-level statistics operations.
struct TzvTempStorageClass {
  TzvBaseTempStorage* (*Create)(const TzvString& aDir) = nullptr;
  void (*GetStatsCaptions)(TzvStringList& aList) = nullptr;
  void (*GetStatsValuesStatic)(TzvStringList& aList) = nullptr;
  // True when aStore is an instance of exactly this class.
  bool (*IsInstance)(TzvBaseTempStorage* aStore) = nullptr;
};
// At most one class is registered; nil unregisters.
void zvRegisterTempStorageClass(const TzvTempStorageClass* aClass) noexcept;
const TzvTempStorageClass* zvTempStorageClass() noexcept;

// ---- encryption ----------------------------------------------------------------------------------------------------

// TzvBaseEncryptionEngine and its registries: zvsrEncryptionEngineBase.h.

// ---- header formats ------------------------------------------------------------------------------------------------

// Reads and changes the header (block 0) of a file for one operation in one transaction.
class TzvBaseFileHeaderAccess : public TzvObject {
public:
  TzvBaseFileHeaderAccess(TzvBaseTransaction* aTrans, TzvBlockAccess* aBlockAccess, bool aMarkDirty);
  // Gives the header back, then frees the main file's access.
  ~TzvBaseFileHeaderAccess() override;

  virtual uint32_t GetUsedBlocks() = 0;
  virtual uint32_t GetAvailableBlocks() = 0;
  virtual void LoadHeader(TzvBaseTransaction* aTrans);
  virtual PzvBlock GetNewBlock(TzvBaseTransaction* aTrans, int32_t aID, TzvReleaseMethod& aReleaseMethod) = 0;
  virtual void DeleteBlock(TzvBaseTransaction* aTrans, PzvBlock aBlock) = 0;
  virtual uint16_t RegisterHeaderSection(const std::string& aName, uint8_t aSize, bool aCreate, bool aOverwrite) = 0;
  virtual void ChangePassword(const TzvString& aNewPassword);

  void MarkDirty(TzvBaseTransaction* aTrans);
  TzvLSN CurrentLSN() const noexcept { return zvBlockLSN(Header); }
  TzvBlockAccess* BlockAccess() const noexcept { return bfhaBlockAccess; }
  bool IsDirty() const noexcept { return bfhaIsDirty; }
  TzvBaseFileHeaderAccess* MainHeader() const noexcept { return bfhaMainHeader; }

  PzvBlock Header = nullptr;

protected:
  // Called by the constructors of the formats once the object is complete: creates the main file's access when
  // the block access has one and fetches the header. A base constructor cannot call the formats' overrides.
  void Init(TzvBaseTransaction* aTrans);
  virtual TzvBaseFileHeaderAccess* CreateSame(TzvBaseTransaction* aTrans, TzvBlockAccess* aBlockAccess,
                                              bool aMarkDirty) = 0;

  TzvBaseFile* bfhaHeaderFile;
  bool bfhaIsDirty;
  TzvReleaseMethod bfhaRelease;
  TzvBlockAccess* bfhaBlockAccess;
  TzvBaseFileHeaderAccess* bfhaMainHeader = nullptr;
};

// The factory of a header format, one per open file: knows the layout of block 0 and the per-block rules.
class TzvBaseFileHeaderAccessFactory : public TzvObject {
public:
  TzvBaseFileHeaderAccessFactory(const TzvBlockSignature& aSignature, PzvBlock aHeader, TzvBaseFile* aFile);

  virtual void InitChecksum(void* aHeader, bool aCreating);
  virtual TzvBaseFileHeaderAccess* CreateFileHeaderAccess(TzvBaseTransaction* aTrans, bool aMarkDirty,
                                                          TzvBlockAccess* aBlockAccess) = 0;
  // Accepts a block whose own number is aBlockNum, or, for owner 0, 0; else 8962.
  virtual void VerifyID(PzvBlock aBlock, TzvBlockNumber aBlockNum, int32_t aID);
  // Accepts only a block whose own number is aBlockNum; else 8962.
  virtual void ValidateBlock(PzvBlock aBlock, TzvBlockNumber aBlockNum);
  virtual int32_t GetID(PzvBlock) { return 0; }
  virtual uint32_t GetUsedBlocks(PzvBlock aHeader) = 0;
  virtual uint8_t* GetEncryptionEngineHeader(void*) { return nullptr; }
  virtual uint8_t* GetTableChecksum(void*) { return nullptr; }

  // The registry, keyed by signature (letter case ignored).
  struct TzvClass : TzvObject {
    TzvClass(TzvBaseFileHeaderAccessFactory* (*aCreate)(const TzvBlockSignature&, PzvBlock, TzvBaseFile*),
             void (*aCheckValidFormat)(TzvDataDictionary*, bool) = nullptr, int32_t aReservedSpace = 0)
        : Create(aCreate), CheckValidFormat(aCheckValidFormat), AdditionalReservedSpace(aReservedSpace) {}
    TzvBaseFileHeaderAccessFactory* (*Create)(const TzvBlockSignature&, PzvBlock, TzvBaseFile*);
    void (*CheckValidFormat)(TzvDataDictionary*, bool);
    int32_t AdditionalReservedSpace;
  };
  // Enters aClass under aSignature; a second class under the same signature raises the list's duplicate error.
  static void Register(const TzvBlockSignature& aSignature, const TzvClass* aClass);
  // Removes every entry of aClass; frees the registry when it becomes empty.
  static void UnRegister(const TzvClass* aClass);
  // 15414 without registry; 9992 for an unknown signature (the header's, when aSignature is four zero bytes).
  static TzvBaseFileHeaderAccessFactory* CreateFactory(const TzvBlockSignature& aSignature, PzvBlock aHeader,
                                                       TzvBaseFile* aFile);
  // The format check of a dictionary (15414, 15504 for an unknown signature).
  static void CheckValid(TzvDataDictionary* aDataDictionary, bool aForBuild);
  static int32_t GetAdditionalReservedSpace(const TzvBlockSignature& aSignature);

  TzvBaseFile* bfhafFile;
};

// ---- block access --------------------------------------------------------------------------------------------------

// A storage engine's handle on one file of its table.
// Declares that bytes [aFrom, aTo) of the image fetched with TzvBlockAccess::GetBlockForDeclaredChanges (aRelease,
// still held) change next; nothing for an image fetched otherwise.
void zvWillChangeBlock(const TzvReleaseMethod& aRelease, uint32_t aFrom, uint32_t aTo);

class TzvBlockAccess : public TzvObject {
public:
  TzvBlockAccess(TzvBaseFile* aFile, TzvBlockAccess* aMain, const TzvString& aBaseName, int32_t aID)
      : baFile(aFile), baID(aID), baMain(aMain), baBaseName(aBaseName) {}

  // The image aTrans sees (writable with aMarkDirty), verified to carry aBlockNumber; release it.
  PzvBlock GetBlock(TzvBaseTransaction* aTrans, TzvBlockNumber aBlockNumber, int32_t aID, bool aMarkDirty,
                    TzvReleaseMethod& aReleaseMethod);
  // GetBlock for reading where aTrans holds the block for its writes and the hold serves it
  // (TzvBufferManager::bmHeldHit): the same image, verified the same way. Nil otherwise (nothing taken): the caller
  // takes GetBlock. The caller has asked ValidBlock, as before GetBlock.
  PzvBlock GetHeldBlock(TzvBaseTransaction* aTrans, TzvBlockNumber aBlockNumber, int32_t aID,
                        TzvReleaseMethod& aReleaseMethod);
  // GetBlock for writing by a caller that declares every change before making it (zvWillChangeBlock with the
  // release method, the byte range the change writes): a statement's level then keeps only the declared bytes of
  // the image from before instead of the whole image. Any write not declared so corrupts that level's rollback.
  // Bytes [0, aHead) count as declared at once (a block's own header, which most changes write).
  PzvBlock GetBlockForDeclaredChanges(TzvBaseTransaction* aTrans, TzvBlockNumber aBlockNumber, int32_t aID,
                                      uint32_t aHead, TzvReleaseMethod& aReleaseMethod);
  void DirtyBlock(TzvBlockNumber aBlockNumber, TzvBaseTransaction* aTrans, PzvBlock& aModifiableBlock);
  // DirtyBlock for a caller that declares every change of the image before making it, as with
  // GetBlockForDeclaredChanges (bytes [0, aHead) declared at once): the caller's held reference (its release method)
  // stands for the writable image, and its changes are declared with that release method.
  void DirtyBlockForDeclaredChanges(TzvBlockNumber aBlockNumber, TzvBaseTransaction* aTrans, uint32_t aHead,
                                    PzvBlock& aModifiableBlock);
  // Whether aBlockNumber is a used block of the file as aTrans sees it (inline: engines ask before most fetches).
  inline bool ValidBlock(uint32_t aBlockNumber, TzvBaseTransaction* aTrans);
  bool ValidBlock(uint32_t aBlockNumber, TzvBaseFileHeaderAccess* aHeaderAccess);
  // A new header access of the file's format; the caller frees it.
  TzvBaseFileHeaderAccess* HeaderAccess(TzvBaseTransaction* aTrans, bool aMarkDirty);
  TzvLSN baGetCurrentLSN(TzvBaseTransaction* aTrans);
  void ChangePassword(TzvBaseTransaction* aTrans, const TzvString& aNewPassword);
  uint32_t fiBlockSizeBytes() const;
  const TzvString& fiName() const;

  TzvBaseFile* baFile;
  TzvBlockNumber baHeaderBlock = 0;
  int32_t baID;
  TzvBlockAccess* baMain;
  TzvString baBaseName;

private:
  // ValidBlock for a snapshot whose newest note is not of this file.
  [[gnu::noinline]] bool SnapshotValidBlock(uint32_t aBlockNumber, TzvBaseTransaction* aTrans);
};

// ---- block files ---------------------------------------------------------------------------------------------------

enum class TzvFileAttribute : uint8_t { zvfaTemporary, zvfaMemTable, zvfaTransWriteThrough, zvfaReplicationLog };
using TzvFileAttributes = TzvEnumSet<TzvFileAttribute, uint8_t>;
enum class TzvBlockIteratorResult : uint8_t { birContinue, birStop };
using TzvBlockIterator = std::function<TzvBlockIteratorResult(void* aCookie, TzvBlockNumber aBlockNr, PzvBlock aBlock)>;
using TzvBlockCookieIterator = std::function<TzvBlockIteratorResult(
    void* aCookie, TzvBlockNumber aBlockNr, PzvBlock aBlock, const std::vector<uint8_t>& aBlockCookie)>;

// One entry of the block map in one 8-byte word. Inner levels hold a container's address as it is. A leaf's entry is
// empty (0), a compact entry (the storage's number of the image shifted left by one, the lowest bit set) or a block
// object with a hint of the image the object had noted at its last lookup. Objects start on 64-byte boundaries and user
// addresses take 47 bits, so the object keeps its address bits 6 to 46 in place and the other bits hold the hint as a
// signed distance in pages from the object's page (22 bits: bits 1 to 5 its low five, bits 47 to 63 the rest with the
// sign), which reaches 8 GB either way; an image farther away, or none, is hinted as the object's own page. The hint is
// only ever a prefetch address (the image may have moved or gone since): a fetch starts loading the image while it
// reads the block object, not after. A word per block keeps a leaf within 2 KB of entries, so that more of the map's
// lines stay cached beside the images a lookup reads, and a lock-free reader takes an object and its hint from one load.
struct TzvBlockSlot {
  uintptr_t bsWord;

  static constexpr uintptr_t bscObjectBits = 0x00007FFFFFFFFFC0u;
  static constexpr uintptr_t bscHintLowBits = 0x3Eu;
  static constexpr uintptr_t bscHintHighBits = 0xFFFF800000000000u;
  static constexpr int64_t bscHintReach = int64_t(1) << 21; // pages either way

  // Whether aObject can stand in a leaf's entry (checked where an object enters the map).
  static bool Fits(const void* aObject) noexcept {
    return (reinterpret_cast<uintptr_t>(aObject) & ~bscObjectBits) == 0;
  }
  // A leaf's word of the object aObject with the hint aHint.
  static uintptr_t Pack(const void* aObject, const void* aHint) noexcept {
    const auto object = reinterpret_cast<uintptr_t>(aObject);
    const int64_t pages =
        static_cast<int64_t>(reinterpret_cast<uintptr_t>(aHint) >> 12) - static_cast<int64_t>(object >> 12);
    if (pages < -bscHintReach || pages >= bscHintReach) return object;
    const auto distance = static_cast<uintptr_t>(pages);
    return object | ((distance << 1) & bscHintLowBits) | ((distance >> 5) << 47);
  }
  // Whether the leaf's word aWord holds the object aObject (whatever its hint).
  static bool Holds(uintptr_t aWord, const void* aObject) noexcept {
    return (aWord & ~(bscHintLowBits | bscHintHighBits)) == reinterpret_cast<uintptr_t>(aObject);
  }
  // The object of a leaf's word that is not compact (nullptr for an empty one).
  static void* ObjectOf(uintptr_t aWord) noexcept { return reinterpret_cast<void*>(aWord & bscObjectBits); }
  // The hint of a leaf's word that is not compact: its object's page moved by the distance.
  static const void* HintOf(uintptr_t aWord) noexcept { return HintOf(aWord, ObjectOf(aWord)); }
  // HintOf where the word's object aObject (ObjectOf) is at hand already.
  static const void* HintOf(uintptr_t aWord, const void* aObject) noexcept {
    const auto high = static_cast<uintptr_t>(static_cast<intptr_t>(aWord) >> 47);
    return reinterpret_cast<const void*>((reinterpret_cast<uintptr_t>(aObject) & ~uintptr_t(0xFFF)) +
                                         ((high << 17) | ((aWord & bscHintLowBits) << 11)));
  }
  // An inner level's container (nullptr for none).
  void* Container() const noexcept { return reinterpret_cast<void*>(bsWord); }
};

// One level of the block map: 256 slots (containers below, block objects at the leaves).
struct TzvBlockContainer {
  TzvBlockContainer* bcNext;
  TzvBlockContainer* bcPrev;
  TzvBlockSlot bcSlots[256];
  uint16_t bcCount;
};
static_assert(sizeof(TzvBlockSlot) == 8 && offsetof(TzvBlockContainer, bcSlots) % 8 == 0,
              "a slot of the block map lies within one cache line");
using TzvBlockArray = std::array<void*, 256>;

// The next slot of the cache-memory epochs for a new file: 1 to 63 in turn (0 is for memory of no file).
uint8_t zvsrTakeEpochSlot() noexcept;
// The next key of a new file (TzvBaseFile::fiNoteKey): never 0, and the same again only after 2^32 files.
uint32_t zvsrTakeFileKey() noexcept;

class TzvBaseFile : public TzvObject {
public:
  TzvBaseFile() = default;
  // Frees the header-format factory and the encryption engine. Does not close the file.
  ~TzvBaseFile() override;

  // The registered file classes (set by the platform file unit at start).
  using TzvFileClass = TzvBaseFile* (*)();
  static TzvFileClass TableFileInfoClass;
  static TzvFileClass DefaultFileInfoClass;
  // A file of the registered class named aName (fiPath: its folder, ending in '/', resolved to its real path unless
  // aResolveFolder is false: a temporary file in memory has no folder to resolve, and names none).
  static TzvBaseFile* Alloc(bool aForTable, const TzvString& aName, TzvBufferManager* aBufMgr,
                            bool aResolveFolder = true);

  virtual TzvString ExpandRelativeFileName(const TzvString& aFileName);
  virtual void CloseFile() = 0;
  virtual bool FileIsOpen() = 0;
  virtual void PrepareFlushFile() = 0;
  virtual void FlushFile(bool aFailSafe, TzvBaseReplicationLog* aReplicationLog) = 0;
  // A descriptor of the open file, read-only and without share locks, on which another thread can sync what the
  // file's flushes wrote (see TzvFlushList::flSyncLater); -1 when the file has none (the caller then syncs the file
  // itself). The caller closes it with zvplFileClose.
  virtual int OpenSyncHandle() { return -1; }
  virtual void OpenFile(TzvOpenMode aOpenMode, TzvShareMode aShareMode, bool aWriteThru, bool aCreateFile) = 0;
  virtual int64_t FileSize() = 0;
  virtual void ReadFileExactAt(int64_t aOffset, uint32_t aToRead, void* aBuffer) = 0;
  // Reads up to aToRead bytes; fewer at the end of the file. The base reads what lies before the end exactly.
  virtual uint32_t ReadFileAt(int64_t aOffset, uint32_t aToRead, void* aBuffer);
  virtual void WriteFileExactAt(int64_t aOffset, uint32_t aToWrite, const void* aBuffer) = 0;
  virtual int64_t CalcMaxFileSize() = 0;
  virtual void ReadDecryptFileExactAt(int64_t aOffset, uint32_t aToRead, void* aBuffer,
                                      std::vector<uint8_t>& aCookie) = 0;
  // Loads a cache block's image from the file (called with the cache lock left).
  virtual void ReadBlock(TzvReadOnlyBlock* aBlock) = 0;
  // Queues a committed block for the next flush (sets robUnwritten).
  virtual void WriteBlock(TzvReadOnlyBlock* aBlock) = 0;
  // Drops the queued writes, taking every queued block back (TzvReadOnlyBlock::RollbackUnwritten).
  virtual void RollbackUnwritten() = 0;
  virtual TzvString GetFileID();

  TzvResult AddHeader(TzvBaseTransaction* aTrans, const TzvUnicodeStrings& aPasswords,
                      const TzvBlockSignature& aSignature);
  TzvResult ReadHeader(const TzvUnicodeStrings& aPasswords, bool& aIsReadOnly);
  // "(memory)" for a temporary file, else the folder and the name part of fiName.
  TzvString FileName() const;
  uint32_t PhysicalBlockCount();
  uint32_t PhysicalBlockSize() const noexcept { return static_cast<uint32_t>(zvBlockSizeToBytes(fiBlockSize)); }
  TzvBlockIteratorResult IterateBlocks(void* aCookie, const TzvBlockIterator& aIterator);
  TzvBlockIteratorResult IterateBlocksRaw(void* aCookie, const TzvBlockIterator& aIterator);
  TzvBlockIteratorResult IterateBlockCookies(void* aCookie, const TzvBlockCookieIterator& aIterator);

  void fiSetTrans(TzvBaseTransaction* aTrans);
  void fiClearTrans();
  void fiAddToTrans(TzvBaseTransaction* aTrans);
  void fiRemoveFromTrans(TzvBaseTransaction* aTrans);
  uint32_t fiCachedBlockCount() const;
  // Copies the running table checksum into the checksum area of a block-0 image.
  void fiUpdateTableChecksum(void* aHeader);
  // The bytes the write-back puts on disk for an image of block aNumber, into aOut (the physical block size): block
  // 0 in clear with its checksums, other blocks of an encrypted file encoded with the block number as randomizer.
  void fiDiskImage(TzvBlockNumber aNumber, const void* aImage, std::vector<uint8_t>& aCookie, void* aOut);
  bool IsTemporary() const noexcept { return fiAttributes.Contains(TzvFileAttribute::zvfaTemporary); }
  // Write-through and neither temporary nor an in-memory table.
  bool IsWriteThrough() const noexcept {
    return fiAttributes.Contains(TzvFileAttribute::zvfaTransWriteThrough) &&
           !fiAttributes.Contains(TzvFileAttribute::zvfaTemporary) &&
           !fiAttributes.Contains(TzvFileAttribute::zvfaMemTable);
  }

  TzvBaseTransaction* fiTrans = nullptr;
  // What a snapshot's note of the file names it by (TzvBaseTransaction::btFileNotes): a value, so that a note is
  // compared without reading anything of a file or link that may have gone.
  const uint32_t fiNoteKey = zvsrTakeFileKey();
  // Moves (under the cache lock, after the change) whenever a committed image of one of the file's blocks changes or
  // may change: a level-0 commit of a block, a committed image taken back after a failed write, the file's header
  // loaded or its blocks dropped. A reader that read a value from a committed image after reading this count knows
  // the image unchanged while the count stands (TzvStaticKeyBstarTreeIndexPath::TCommittedRoot). A private file's
  // change in place (fiPrivateTo, temporary files only) does not move it: readers of temporary files do not use it.
  std::atomic<uint64_t> fiCommittedChanges{0};
  void fiCountCommittedChange() noexcept { fiCommittedChanges.fetch_add(1, std::memory_order_acq_rel); }
  TzvBaseTransactionLevel* fiTransLevel = nullptr;
  TzvBaseFile* fiTransNext = nullptr;
  TzvBaseFile* fiTransPrev = nullptr;
  uint32_t fiSnapShotCounter = 0;
  std::vector<uint8_t> fiSnapShotFlags;
  std::vector<TzvFileSnapShotLink*> fiSnapShotLinks;
  TzvFileSnapShotLink* fiSnapShotLinkHead = nullptr;
  TzvFileSnapShotLink* fiSnapShotLinkTail = nullptr;
  // The file link of a snapshot transaction, nil when it has not joined the file.
  TzvFileSnapShotLink* fiSnapShotLink(const TzvBaseTransaction* aTrans) const noexcept;
  bool fiRegistered = false; // in the cache's list of files
  TzvString fiName;
  TzvString fiPath;
  TzvOpenMode fiOpenMode = TzvOpenMode::omNone;
  TzvShareMode fiShareMode = TzvShareMode::smExclusive;
  bool fiWriteThru = false;
  bool fiIsLink = false;
  TzvBlockSignature fiHeaderSignature{};
  TzvString fiEncryptionEngineName;
  TzvString fiStreamEngineName;
  int32_t fiZorvaVersion = 0;
  uint32_t fiCheckSumSize = 0;
  std::vector<uint8_t> fiChecksum;
  bool fiCheckSumVerified = false;
  TzvFileAttributes fiAttributes;
  bool fiForServer = false;
  TzvBaseEncryptionEngine* fiEncryptionEngine = nullptr; // owned
  TzvBaseTempStorage* fiTempStore = nullptr;
  TzvBufferManager* fiBufMgr = nullptr;
  // The slot of the epoch that notes of this file's cache memory follow (zvsrCacheMemoryEpochs), taken in turn.
  uint8_t fiEpochSlot = zvsrTakeEpochSlot();
  TzvBaseFileHeaderAccessFactory* fiHeaderAccessFactory = nullptr; // owned
  TzvBlockSize fiBlockSize = TzvBlockSize::zvbs4k;
  uint32_t fiBlockSizeBytes = 0;
  uint32_t fiMaxBlocks = 0;
  uint32_t fiUsedBlocks = 0;
  uint32_t fiTransUsedBlocks = 0;
  // A temporary file's only user names the transaction it changes the file in while no other transaction can read
  // the file and the user drops the file unread should that transaction roll back (a repeated query's kept result
  // while it is emptied): the level-0 first copies of its blocks then take the committed memory over instead of
  // copying it (zvsrFillFirstCopy), and a rollback leaves such a block as the transaction changed it.
  TzvBaseTransaction* fiPrivateTo = nullptr;
  // The blocks of a small file only its own session reaches (a repeated query's kept result), held by the file
  // itself so that its owner fetches them without the cache lock (TzvBufferManager::bmOwnBlock): each holds one
  // reference of the file's (no eviction, no move of its memory) and was clean and mapped when it was taken. Taken
  // and given back under the cache lock only; every other access to such a block under the lock gives it back first
  // (bmFindBlock), and the file's header load and removal give all back, so that nothing but the owner's lock-free
  // fetches meets a taken block. The slots (fiOwnBlockCount, by block number) are made at the file's first take and
  // freed with the file: most files never hold a block. How many blocks a file may hold: see bmOwnBlocksPerFile.
  struct TzvOwnBlockSlot {
    TzvReadOnlyBlock* Block = nullptr;
    PzvBlock Image = nullptr;
  };
  static constexpr uint32_t fiOwnBlockCount = 64;
  std::unique_ptr<TzvOwnBlockSlot[]> fiOwnSlots;
  uint32_t fiOwnCount = 0;
  TzvGrowSize fiInitialSize = 1;
  TzvGrowSize fiGrowSize = 1;
  TzvReadOnlyBlock* fiBlockListHead = nullptr;
  TzvReadOnlyBlock* fiBlockListTail = nullptr;
  TzvReadOnlyBlock* fiBlockZero = nullptr;
  TzvBlockContainer* fiBlockContainerList = nullptr;
  TzvBlockArray fiBlocks{};
  int32_t* fiSnapshotBlockCount = nullptr;
  int32_t fiMaxID = 2147483647;
  TzvString fiLogAlias, fiLogTable, fiLogFile;
  // Set when a flush of committed blocks failed: later commits that bind the file are refused until the server
  // engine has flushed it again without error and cleared the mark.
  bool fiFlushFailed = false;
  // Set by the flush list while it writes a journaled commit: the journal makes the commit whole or absent, so the
  // write-back needs no sync between the other blocks and block 0.
  bool fiJournaledFlush = false;

private:
  TzvBlockIteratorResult IterateBlocksPrim(void* aCookie, int aMode, const TzvBlockIterator& aIterator,
                                           const TzvBlockCookieIterator& aCookieIterator);
};

// Normalises a folder: the real path of an existing folder, else the lexical absolute path; ends in '/'.
TzvString zvNormaliseFolder(const TzvString& aPath);

// ---- flush list ----------------------------------------------------------------------------------------------------

class TzvFlushList : public TzvObject {
public:
  TzvFlushList() = default;
  // Frees the list; a journal still held (the flush failed) is told to keep its file, then freed.
  ~TzvFlushList() override;
  // Stamps and commits the header block of every changed file, prepares and collects those files.
  void Prepare(TzvBaseTransaction* aTrans, bool aIsWTCommit);
  // Writes every file of the list (fail-safe with a journal or when forced), then retires the journal.
  void Flush(bool aForceFailSafe);
  // Removes the journal durably and frees it; raises 15445 when that fails (the journal stays, the files are
  // marked).
  void RetireJournal();
  // After a failed write-back: the journal goes to the cache's kept journals with every file it names held and
  // aPending (those not written) still to write.
  void HandOverJournal(std::vector<TzvBaseFile*> aPending);
  int32_t Count() const noexcept { return static_cast<int32_t>(flCount); }
  // aIndex from 0 to Count - 1.
  TzvBaseFile* File(int32_t aIndex) const noexcept {
    return flMore.empty() ? flInPlace[static_cast<std::size_t>(aIndex)] : flMore[static_cast<std::size_t>(aIndex)];
  }
  // Appends aFile (the caller adds each file once).
  void AddFile(TzvBaseFile* aFile);
  bool HasFile(const TzvBaseFile* aFile) const noexcept;
  // Forgets the files (they pass to another list).
  void ClearFiles() noexcept {
    flCount = 0;
    flMore.clear();
  }

  TzvLSN flLSN = 0;
  TzvBaseJournalEngine* flJournal = nullptr;
  // Set by a group's leader: Flush writes the files without syncing them, does not retire the journal and does not
  // wait for the folder's journal worker (the group's journal carries every image still live); the worker syncs the
  // files and retires the journal afterwards.
  bool flSyncLater = false;
  TzvBaseReplicationLog* flReplicationLog = nullptr;

private:
  // The files, in place while they are few (a statement's commit writes one or two files), else all in flMore: a
  // commit allocates and frees nothing for them.
  std::array<TzvBaseFile*, 4> flInPlace{};
  std::size_t flCount = 0;
  std::vector<TzvBaseFile*> flMore;
};

#ifndef NDEBUG
// Debug builds: called in every snapshot's block-limit check between its read of the transaction's newest note and
// its use, nil unless a test holds checks there (so that other threads close files meanwhile).
inline void (*zvsrSnapshotCheckPause)() = nullptr;
#endif

inline bool TzvBlockAccess::ValidBlock(uint32_t aBlockNumber, TzvBaseTransaction* aTrans) {
  if (aBlockNumber == 0) return false;
  // The transaction changing the file counts the blocks it added, a snapshot too (it may change its session's
  // temporary files, such as a statement's result): what it wrote is its own to read back.
  if (aTrans != nullptr && aTrans == baFile->fiTrans) return aBlockNumber < baFile->fiTransUsedBlocks;
  if (aTrans != nullptr && aTrans->IsSnapshot()) {
    // A snapshot sees the used blocks of the moment it joined the file: from its newest note when that is of this
    // file (the notes are values, compared and used whatever file closes meanwhile).
    const uint64_t newest = aTrans->btFileNotes[0].load(std::memory_order_relaxed);
#ifndef NDEBUG
    if (zvsrSnapshotCheckPause != nullptr) zvsrSnapshotCheckPause();
#endif
    if (newest >> 32 == baFile->fiNoteKey) return aBlockNumber < static_cast<uint32_t>(newest);
    return SnapshotValidBlock(aBlockNumber, aTrans);
  }
  return aBlockNumber < baFile->fiUsedBlocks;
}

// ---- the block cache -----------------------------------------------------------------------------------------------

// The cache lock: re-entrant for the thread holding it. Every block access but a read window's hit (below) enters and
// leaves it, so the first entry is one compare-exchange and the last leave one compare-exchange; further entries of
// the holder only count. A taken lock is spun on up to 4000 times, then waited for (a futex wait through
// std::atomic::wait); a leave wakes one waiter only when one may wait.
//
// Read windows. A fetch that finds a committed image it may hand out as it is (noted, mapped, not loading, nothing to
// count but the hit) takes it without the lock: it opens a window (its thread's reader slot counts it), reads the
// lock's word, which must be free, reads the cache's index and the block object, takes the block's reference and reads
// the word again. The word carries a generation that every leave moves, so an unchanged word means that no thread held
// the lock at any moment of the window: everything the window read was as the last holder left it, and the reference,
// taken before the second read, is seen by every later holder. A changed word drops the reference and takes the lock.
// Holders change the cache as before; only what the window reads through pointers must not be freed while a window
// that began before the hold is open: every free of a block object or of a block index container waits first
// (DrainReaders, once per hold) until each slot has been seen without a window. A window opened during a hold sees the
// lock taken and reads nothing.
#ifndef NDEBUG
// Debug builds: called in every read window between its reads and its reference, nil unless a test widens the
// windows with it (so that holders change the cache inside them).
inline void (*zvsrReadWindowPause)() = nullptr;
#endif

class TzvCacheMutex {
public:
  TzvCacheMutex() = default;
  TzvCacheMutex(const TzvCacheMutex&) = delete;
  TzvCacheMutex& operator=(const TzvCacheMutex&) = delete;

  [[gnu::always_inline]] void Lock() noexcept {
    const void* self = Self();
    if (cmOwner.load(std::memory_order_relaxed) == self) {
      ++cmDepth;
      return;
    }
    uint32_t expected = cmState.load(std::memory_order_relaxed);
    if ((expected & cmcHeldBits) != 0 ||
        !cmState.compare_exchange_strong(expected, expected | 1, std::memory_order_seq_cst, std::memory_order_relaxed))
      LockSlow();
    cmOwner.store(self, std::memory_order_relaxed);
    cmDepth = 1;
    cmDrained = false;
  }
  [[gnu::always_inline]] void Unlock() noexcept {
    if (--cmDepth != 0) return;
    cmOwner.store(nullptr, std::memory_order_relaxed);
    // Free again, with the next generation; only a waiter marking the lock changes the word meanwhile.
    uint32_t state = cmState.load(std::memory_order_relaxed);
    while (!cmState.compare_exchange_weak(state, (state & ~cmcHeldBits) + cmcGeneration, std::memory_order_release,
                                          std::memory_order_relaxed)) {
    }
    if ((state & cmcHeldBits) == 2) cmState.notify_one();
  }
  // Entries of the holding thread (0 when the calling thread does not hold it); read by the holder.
  int32_t Depth() const noexcept { return cmOwner.load(std::memory_order_relaxed) == Self() ? cmDepth : 0; }

  // Opens a read window on the calling thread's slot: answers the lock's word when the lock is free (the window is
  // open, ReadEnd closes it), else cmcTaken (no window).
  [[gnu::always_inline]] uint32_t ReadBegin() noexcept { return ReadBegin(ReaderSlot()); }
  // ReadBegin on aSlot, the calling thread's slot (ReaderSlot), which the window's ReadEnd takes back: a window
  // that looks its slot up once.
  [[gnu::always_inline]] uint32_t ReadBegin(std::atomic<uint64_t>& aSlot) noexcept {
    aSlot.fetch_add(1, std::memory_order_seq_cst);
    const uint32_t state = cmState.load(std::memory_order_seq_cst);
    if ((state & cmcHeldBits) == 0) return state;
    aSlot.fetch_sub(1, std::memory_order_release);
    return cmcTaken;
  }
  // Whether no thread took the lock since ReadBegin answered aState (after the window's reference was taken).
  [[gnu::always_inline]] bool ReadStillValid(uint32_t aState) const noexcept {
    return cmState.load(std::memory_order_seq_cst) == aState;
  }
  // Closes the window; aHit counts a hit on the slot (see ReadHits).
  [[gnu::always_inline]] void ReadEnd(bool aHit) noexcept { ReadEnd(ReaderSlot(), aHit); }
  [[gnu::always_inline]] static void ReadEnd(std::atomic<uint64_t>& aSlot, bool aHit) noexcept {
    aSlot.fetch_add(aHit ? cmcReaderHit - 1 : uint64_t(-1), std::memory_order_release);
  }
  // Counts aHits hits on the calling thread's slot aSlot without a window (of blocks its transaction held).
  static void CountHits(std::atomic<uint64_t>& aSlot, uint64_t aHits) noexcept {
    aSlot.fetch_add(aHits * cmcReaderHit, std::memory_order_relaxed);
  }
  // The calling thread's reader slot, nil before its first window (ReaderSlot takes one).
  [[gnu::always_inline]] std::atomic<uint64_t>* AssignedReaderSlot() noexcept {
    return cmThreadSlot != 0 ? &cmSlots[cmThreadSlot - 1].rsWord : nullptr;
  }
  // The calling thread's reader slot (taken at its first window).
  [[gnu::always_inline]] std::atomic<uint64_t>& ReaderSlot() noexcept {
    if (cmThreadSlot == 0) [[unlikely]]
      cmThreadSlot = AssignSlot();
    return cmSlots[cmThreadSlot - 1].rsWord;
  }
  // The holder, before it frees anything a window reads through a pointer: waits until every window opened before
  // the hold has closed (once per hold; windows opened later read nothing).
  void DrainReaders() noexcept {
    // Only the holder may free what a window reads (its flag says whether it waited already).
    assert(Depth() > 0);
    if (!cmDrained) DrainReadersSlow();
  }
  // The hits counted by read windows (relaxed, for the statistics).
  int64_t ReadHits() const noexcept;

  static constexpr uint32_t cmcTaken = 0xFFFFFFFFu;
  static constexpr uint32_t cmcSlots = 16;

private:
  // A per-thread address tells the threads apart: only the holder can find its own address as the owner.
  static const void* Self() noexcept { return &cmThreadTag; }
  void LockSlow() noexcept;
  void DrainReadersSlow() noexcept;
  static uint32_t AssignSlot() noexcept;

  // The word: bits 0-1 the state (0 free, 1 held, 2 held and possibly waited for), the rest a generation that
  // every leave moves.
  static constexpr uint32_t cmcHeldBits = 3;
  static constexpr uint32_t cmcGeneration = 4;
  // A slot's word: open windows in the low 16 bits, hits counted above them.
  static constexpr uint64_t cmcReaderHit = uint64_t(1) << 16;
  static constexpr uint64_t cmcReaderMask = cmcReaderHit - 1;

  static inline thread_local char cmThreadTag = 0;
  static inline thread_local uint32_t cmThreadSlot = 0; // the thread's slot + 1 (0: none yet)
  std::atomic<uint32_t> cmState{0};
  std::atomic<const void*> cmOwner{nullptr};
  int32_t cmDepth = 0;     // entries of the holder; changed only by it
  bool cmDrained = false;  // the holder has waited for the windows open at its entry; changed only by it
  // Each slot on a line of its own, away from the lock's word, which every window reads and every holder writes.
  struct TzvReaderSlot {
    std::atomic<uint64_t> rsWord{0};
    char rsPad[56];
  };
  [[maybe_unused]] char cmPad[64];
  TzvReaderSlot cmSlots[cmcSlots];
};

class TzvBufferManager : public TzvObject {
public:
  explicit TzvBufferManager(const TzvString& aTempDir);
  // Requires that every file was removed.
  ~TzvBufferManager() override;

  [[gnu::always_inline]] void Lock() noexcept { bmLock.Lock(); }
  // Whether the calling thread holds the lock once: not for a fetch inside another step under it (the commit's own
  // fetches of the file headers, which may not hold what the commit already gave back).
  bool bmLockedOnce() const noexcept { return bmLock.Depth() == 1; }
  [[gnu::always_inline]] void Unlock() noexcept {
    // Pages waiting to go back are reset once the last entry has left the lock (bmGiveBackLater).
    if (bmGiveBackCount != 0 && bmLock.Depth() == 1) {
      bmUnlockGivingBack();
      return;
    }
    bmLock.Unlock();
  }
  // Leaves the lock however often the calling thread entered it and answers that depth; Reenter takes it back.
  // Every leave is counted, so that a caller can tell whether the lock was left during a step.
  int32_t LeaveAll() noexcept {
    const int32_t depth = bmLock.Depth();
    if (depth > 0) ++bmLockLeaves;
    for (int32_t i = 0; i < depth; ++i)
      Unlock();
    return depth;
  }
  void Reenter(int32_t aDepth) noexcept {
    for (int32_t i = 0; i < aDepth; ++i)
      Lock();
  }

  PzvBlock GetBlock(TzvBaseFile* aFile, TzvBaseTransaction* aTrans, TzvBlockNumber aBlockNumber, bool aMarkDirty,
                    TzvReleaseMethod& aReleaseMethod);
  PzvBlock AddBlock(TzvBaseFile* aFile, TzvBaseTransaction* aTrans, TzvBlockNumber aBlockNumber,
                    TzvReleaseMethod& aReleaseMethod);
  void DirtyBlock(TzvBaseFile* aFile, TzvBlockNumber aBlockNumber, TzvBaseTransaction* aTrans,
                  PzvBlock& aModifiableBlock);
  void DirtyBlockForDeclaredChanges(TzvBaseFile* aFile, TzvBlockNumber aBlockNumber, TzvBaseTransaction* aTrans,
                                    uint32_t aHead, PzvBlock& aModifiableBlock);
  void DiscardBlock(TzvBaseFile* aFile, TzvBlockNumber aBlockNumber, TzvBaseTransaction* aTrans);
  TzvResult AddFile(TzvBaseFile* aFile, TzvBaseTransaction* aTrans, const TzvUnicodeStrings& aPasswords,
                    bool aMarkHeaderDirty, TzvReleaseMethod& aReleaseMethod, PzvBlock& aBlock, bool& aIsReadOnly);
  void RemoveFile(TzvBaseFile* aFile);
  void CommitTransaction(TzvBaseTransaction* aTrans, TzvFlushList* aFlushList, bool aIsWTCommit);
  // The commit of a transaction's level that changed no block and bound no file, as CommitTransaction makes it
  // without a flush list (the replication log told, a fatal error refused); false, with nothing done, for any other
  // level, which the caller then commits through CommitTransaction.
  bool CommitTransactionUnchanged(TzvBaseTransaction* aTrans) { return bmCommitUnchanged(aTrans, nullptr); }
  void RollbackTransaction(TzvBaseTransaction* aTrans);
  void RollbackTransactionLevel(TzvBaseTransactionLevel* aTransLevel);
  TzvScratchBlockHandle CreateScratchBlock(TzvBlockSizeAll aSize);
  void* LockScratchBlock(const TzvScratchBlockHandle& aHandle);
  void UnlockScratchBlock(const TzvScratchBlockHandle& aHandle, void* aPointer);
  void FreeScratchBlock(const TzvScratchBlockHandle& aHandle);
  static void GetStatsCaptions(TzvStringList& aList);
  void GetStatsValues(TzvStringList& aList);
  static void GetStatsValuesStatic(TzvStringList& aList);

  int32_t MaxRAM() const noexcept { return bmMaxRAM; }
  void SetMaxRAM(int32_t aValue);
  int64_t AvailableRAM();
  TzvLSN NextLSN();
  void SetNextLSN(TzvLSN aValue);
  TzvLSN CurrentLSN();
  int32_t TempStoreSize();
  // Replaces the temporary storage; refused (an assertion failure) once block memory or a file uses the current one.
  void SetTempStoreSize(int32_t aValue);

  // The block object of a cached block, nil when it is not cached (under the lock).
  TzvReadOnlyBlock* bmFindBlock(TzvBaseFile* aFile, TzvBlockNumber aBlockNumber);
  TzvBlockContainer* bmFindContainer(TzvBaseFile* aFile, TzvBlockNumber aBlockNumber);
  TzvReadOnlyBlock* bmGetBlockObject(TzvBaseFile* aFile, TzvBlockNumber aBlockNumber);
  TzvReadOnlyBlock* bmNewBlockObject(TzvBaseFile* aFile, TzvBlockNumber aBlockNumber, bool aNew);
  // The fetch of a block the file holds for its owner (TzvBaseFile::fiOwnSlots), without the cache lock: a read by
  // any transaction but a snapshot, or a write of the transaction the file is private to (TzvBaseFile::fiPrivateTo)
  // at level 0 into the committed image while nobody else holds the block (as TzvReadOnlyBlock::ChangeInPlace).
  // Nil when the file does not hold the block or the fetch needs more: the caller then takes the usual path, which
  // gives the file's blocks back first.
  PzvBlock bmOwnBlock(TzvBaseFile* aFile, TzvBaseTransaction* aTrans, TzvBlockNumber aBlockNumber, bool aMarkDirty,
                      bool aDeclared, TzvReleaseMethod& aReleaseMethod) noexcept;
  // A read without the cache lock, in a read window (see TzvCacheMutex), of a cached block that is not loading, when
  // no replacement pass is due and the hit needs nothing but a count (the image stays where it is in its used list,
  // with hits noted before): the committed image, mapped where its object noted it, of a block aTrans did not change
  // (for a snapshot only where that image is its version); or the newest copy of a block aTrans changed, through the
  // committed object's note of the copy. Referenced and with aReleaseMethod filled, as a fetch under the lock would
  // hand it out. Nil otherwise (nothing taken): the caller takes the usual path. Only for a file that holds no
  // blocks for its owner (fiOwnCount 0: those go back first, under the lock).
  PzvBlock bmReadHit(TzvBaseFile* aFile, TzvBaseTransaction* aTrans, TzvBlockNumber aBlockNumber,
                     TzvReleaseMethod& aReleaseMethod) noexcept;
  // bmReadHit in line, for the block access's own fetch (TzvBlockAccess::GetBlock): a read needs no call of its own.
  [[gnu::always_inline]] inline PzvBlock bmReadHitInline(TzvBaseFile* aFile, TzvBaseTransaction* aTrans,
                                                         TzvBlockNumber aBlockNumber,
                                                         TzvReleaseMethod& aReleaseMethod) noexcept;
  // bmReadHit for a write by aTrans (not nil) of a block it changed, when the newest copy is the current level's or
  // keeps the current level's saved image (whose missing bytes are then saved): the copy's image, as MakeDirty and
  // the fetch would hand it out under the lock. aDeclaredHead: for a fetch that declares its changes, the head
  // MakeDirty takes as aHead; bmcUndeclared for any other (all arguments in registers).
  PzvBlock bmWriteHit(TzvBaseFile* aFile, TzvBaseTransaction* aTrans, TzvBlockNumber aBlockNumber,
                      uint32_t aDeclaredHead, TzvReleaseMethod& aReleaseMethod) noexcept;
  // bmWriteHit's first way alone, for a read by aTrans (not nil) of a block it holds for its writes
  // (TzvBaseTransaction::btHeldCopies) whose note names the copy of the current level: that copy is the newest, the
  // image bmReadHit would hand out, referenced as bmWriteHit hands it out. Nil otherwise, nothing taken and no window
  // opened: the caller fetches as usual.
  PzvBlock bmHeldHit(TzvBaseFile* aFile, TzvBaseTransaction* aTrans, TzvBlockNumber aBlockNumber,
                     TzvReleaseMethod& aReleaseMethod) noexcept;
  // bmWriteHit's window, where the block is not held for aTrans (or its hold does not serve): the newest copy of the
  // current level is then held for the next writes (bmHoldCopyPrim).
  PzvBlock bmWriteWindow(TzvBaseFile* aFile, TzvBaseTransaction* aTrans, TzvBlockNumber aBlockNumber,
                         uint32_t aDeclaredHead, TzvReleaseMethod& aReleaseMethod) noexcept;
  // bmWriteHit's every way: a thread's first window, a memory manager with a physical emergency test, a copy of the
  // level below (bmWriteHit itself calls nothing, so that it needs no frame).
  PzvBlock bmWriteHitCalling(TzvBaseFile* aFile, TzvBaseTransaction* aTrans, TzvBlockNumber aBlockNumber,
                             uint32_t aDeclaredHead, TzvReleaseMethod& aReleaseMethod) noexcept;
  static constexpr uint32_t bmcUndeclared = 0xFFFFFFFFu;
  // After aTrans's write fetch of the current level's copy of aBlock (aFile's block aBlockNumber) in a window or
  // under the lock (taken by that fetch alone, see bmLockedOnce), aImage handed out: holds aBlock where its entry is
  // empty or names it as its candidate already (bmHoldCopyPrim), else notes it as the candidate. Answers aImage.
  PzvBlock bmNoteOwnWrite(TzvBaseTransaction* aTrans, TzvBaseFile* aFile, TzvBlockNumber aBlockNumber,
                          TzvReadOnlyBlock* aBlock, PzvBlock aImage) noexcept;
  // Gives back every block aTrans holds for its writes (TzvBaseTransaction::btHeldCopies): at each commit and
  // rollback, before either looks at who holds a block, and at the transaction's end. No lock (the references are
  // atomic; only aTrans's own thread reaches its entries).
  void bmReleaseHeldCopies(TzvBaseTransaction* aTrans) noexcept {
    if (aTrans->btHeldCount != 0) bmReleaseHeldCopiesPrim(aTrans);
  }
  // The blocks all transactions hold for their writes, and the most they may hold together (as many as all files may
  // hold for their owners, see bmOwnBlocksMost): what the replacement pass cannot evict stays a small part of the
  // budget.
  int32_t HeldCopies() const noexcept { return bmHeldCopies.load(std::memory_order_relaxed); }
  // After a fetch under the lock that changed aBlock in place for the transaction aFile is private to (see
  // TzvReadOnlyBlock::ChangeInPlace): the file takes aBlock for its owner when it is a block of a file of at most
  // bmOwnBlocksPerFile blocks, clean, mapped and needed by nothing else (no copy, load, commit hold, snapshot link or
  // old image, not new), and all files hold fewer than bmOwnBlocksMost. Under the lock.
  void bmKeepOwnBlock(TzvBaseFile* aFile, TzvReadOnlyBlock* aBlock, TzvBlockNumber aBlockNumber,
                      TzvBaseTransaction* aTrans) noexcept;
  // Gives back every block aFile holds for its owner (their references go), or block aBlockNumber alone when the file
  // holds it. Under the lock.
  void bmReturnOwnBlocks(TzvBaseFile* aFile) noexcept;
  void bmReturnOwnBlock(TzvBaseFile* aFile, TzvBlockNumber aBlockNumber) noexcept;
  // The blocks all files hold for their owners now (under the lock), and the most they may hold together: a
  // sixteenth of the mapped tier's pages, so that however many repeated queries keep results, what the replacement
  // pass cannot evict stays a small part of the budget (past it, a result's blocks take the locked path).
  int32_t OwnBlocksHeld() const noexcept { return bmOwnBlocksHeld; }
  int32_t bmOwnBlocksMost() const noexcept {
    constexpr int m = zvTier(TzvCacheBlockState::cbsMapped);
    return (bmMaxPages[m][0].load(std::memory_order_relaxed) + bmMaxPages[m][1].load(std::memory_order_relaxed)) / 16;
  }
  // The most blocks one file may hold (and the most a file may have to hold any): a sixteenth of what all files may
  // hold together, so that one large result never takes the whole of it and at least sixteen results fit, but at
  // least 4 (a point select's result holds its header and data block under any budget) and at most the slots a file
  // has (64: a kept result of some 1,000 rows of a few columns at 4 KB blocks, whose every row's insert, delete and
  // read back took the cache lock before).
  uint32_t bmOwnBlocksPerFile() const noexcept {
    return std::clamp<uint32_t>(static_cast<uint32_t>(std::max(bmOwnBlocksMost(), 0)) / 16, 4,
                                TzvBaseFile::fiOwnBlockCount);
  }
  // The replacement pass: stamps the emergencies seen, runs the passes of both tiers and trims the tracked lists.
  void bmRemoveExcessBlocks(bool aForceMapped, bool aForceAllocated);
  // The cache's own bookkeeping: the bytes its block objects, their memory objects and the snapshot links take from
  // the memory manager. They grow with what a transaction changed even when its images went to the temporary
  // storage, so the mapped tier's budget counts them beyond a first free megabyte (bmChargedPages): the more
  // bookkeeping, the fewer images stay mapped. Changed under the lock.
  int64_t BookkeepingBytes() const noexcept { return bmBookkeepingBytes.load(std::memory_order_relaxed); }
  // The bookkeeping the budget does not count: the objects of a small cache (file headers, the blocks in use, a
  // B*-tree's upper levels) are part of the process's fixed overhead.
  static constexpr int64_t bmcBookkeepingFree = 1048576;
  // What the level-0 commit will need for each block its transaction changed, counted from the block's first change
  // to its commit or rollback: its entry in the commit's hold, in its file's write queue and in the queue's sort
  // buffer, one pointer each. Those lists come on top of the objects only while the commit runs; counted ahead, the
  // images they need room from were already given up.
  static constexpr int64_t bmcCommitEntryBytes = 3 * sizeof(void*);
  // The bookkeeping beyond the free part in 4 KB pages, rounded up (0 within it); kept with the bytes.
  int32_t bmBookkeepingPages() const noexcept { return bmBookkeepingPagesNow.load(std::memory_order_relaxed); }
  // Pages of a mapped budget of aBudget pages that aPages of bookkeeping take: at most all but an eighth of the
  // budget, which always stays for images (beyond that the cache holds more than its budget and says so,
  // bmWarnBeyondBudget).
  static int32_t bmChargedPages(int32_t aPages, int32_t aBudget) noexcept {
    const int32_t cap = aBudget - aBudget / 8;
    return aPages < cap ? aPages : cap;
  }
  // True when no tier holds pages beyond its budget or tracked objects beyond its limit and no warm cache may turn
  // cold: a pass of bmRemoveExcessBlocks without an emergency would change nothing. aMappedCharge: the pages the
  // bookkeeping takes of the mapped budget (bmBookkeepingCharge). The end of a block access answers as this with the
  // uncapped bmBookkeepingPages, which is never less, from bmPassHeadroom (one load and a compare).
  bool bmNothingExcess(int32_t aMappedCharge) const noexcept {
    constexpr int m = zvTier(TzvCacheBlockState::cbsMapped);
    constexpr auto r = std::memory_order_relaxed;
    constexpr int u = 1; // the used lists (zvcListUsed)
    // What bmRemoveExcessUsedBlocks acts on in the mapped tier: pages beyond its budget with the bookkeeping's charge.
    if (bmBlockListCount[m][0][u].load(r) + bmBlockListCount[m][1][u].load(r) + aMappedCharge >
        bmMaxPages[m][0].load(r) + bmMaxPages[m][1].load(r))
      return false;
    return bmNothingElseExcess();
  }
  // bmNothingExcess without the mapped tier's budget check.
  [[gnu::always_inline]] bool bmNothingElseExcess() const noexcept {
    constexpr int m = zvTier(TzvCacheBlockState::cbsMapped), a = zvTier(TzvCacheBlockState::cbsAllocated);
    constexpr auto r = std::memory_order_relaxed;
    constexpr int u = 1, t = 0; // used and tracked lists (zvcListUsed, zvcListTracked)
    // What bmRemoveExcessUsedBlocks acts on besides: pages beyond the allocated tier's budget, and a warm cache that
    // may turn cold.
    if (bmBlockListCount[a][0][u].load(r) + bmBlockListCount[a][1][u].load(r) >
        bmMaxPages[a][0].load(r) + bmMaxPages[a][1].load(r))
      return false;
    if (bmUseAllocated && !bmCacheIsCold.load(r) && bmCacheIsColdCheckState != TzvCacheBlockState::cbsStored)
      return false;
    // What bmRemoveExcessTrackedBlocks acts on: a list is only trimmed when it holds an object, and then its count
    // is positive, so a count within the limit alone answers for an empty list as well.
    return bmBlockListCount[m][0][t].load(r) <= bmMaxPages[m][1].load(r) &&
           bmBlockListCount[m][1][t].load(r) <= bmMaxPages[m][0].load(r) &&
           bmBlockListCount[a][0][t].load(r) <= bmMaxPages[a][1].load(r) &&
           bmBlockListCount[a][1][t].load(r) <= bmMaxPages[a][0].load(r);
  }
  // The end of every block access: reaps orphans and runs the replacement pass when an emergency is set or a pass
  // could change something (bmRemoveExcessBlocks with the current emergencies, without its calls when not needed).
  // The usual answer, nothing to do, is the bookkeeping's pages against the headroom kept by bmRefreshPassHeadroom
  // and the two emergencies.
  [[gnu::always_inline]] void bmAfterAccess() {
#ifndef NDEBUG
    bmCheckPassHeadroom();
#endif
    if (bmNoPassDue()) return;
    bmAfterAccessPass();
  }
  // Whether no pass of bmAfterAccess is due (a read window serves a hit only then: the lock's way runs the pass).
  [[gnu::always_inline]] bool bmNoPassDue() const noexcept {
    return !zvAddressSpaceEmergency() && !zvsrPhysicalEmergency() && bmBookkeepingPages() <= bmPassHeadroom;
  }
  // The pass of bmAfterAccess, out of line: the emergencies are read again for it.
  [[gnu::cold]] void bmAfterAccessPass();
  // Recomputes bmPassHeadroom from what it stands for; called by every change of a list count, a budget, the
  // warm/cold state, the physical-page mode, the orphans or the retired memory (under the lock).
  void bmRefreshPassHeadroom() noexcept;
  // Debug builds: raises when bmPassHeadroom no longer answers as the checks it stands for.
  void bmCheckPassHeadroom() const;
  void bmRemoveExcessUsedBlocks(bool aForceMapped, bool aForceAllocated);
  // One tier's pass: least recently used first, until the tier is within budget; unforced passes stop 150 ms
  // after they evicted something and are not repeated within 1000 ms after one that evicted nothing.
  void bmRemoveExcessUsedBlocks(TzvCacheBlockState aState, bool aForce);
  void bmRemoveExcessTrackedBlocks();
  // Whether tier aState (aClass -1) or one class of it is over budget, or an emergency concerns the tier (then
  // zvForceCleanup runs once per 64 checks through aCountdown).
  bool bmExcessPagesExist(TzvCacheBlockState aState, int aClass, int32_t& aCountdown);
  bool bmIsOrphan(const TzvReadOnlyBlock* aBlock) const noexcept;
  // Reads the aligned run of 256 blocks around aBlockNumber with one file read into a cold cache (physical-page
  // mode only); the object of aBlockNumber, or nil when nothing was loaded for it.
  TzvReadOnlyBlock* bmBulkLoadBlocks(TzvBaseFile* aFile, TzvBlockNumber aBlockNumber);
  // Gives a snapshot transaction the lowest free ID and registers it; bmRemoveSnapShot frees the ID.
  void bmAddSnapShot(TzvBaseTransaction* aTrans);
  void bmRemoveSnapShot(TzvBaseTransaction* aTrans);
  // The snapshot joins aFile unless it has already, and with it every open file of the same table (files sharing
  // fiSnapshotBlockCount), so that within a table it never sees a commit without the commits before it.
  void bmJoinSnapShot(TzvBaseTransaction* aTrans, TzvBaseFile* aFile);
  // Joins a snapshot to a set of files in one step (the server engine calls it at snapshot start).
  void JoinSnapShot(TzvBaseTransaction* aTrans, const std::vector<TzvBaseFile*>& aFiles);
  // A commit binding several files: every snapshot that looks at one of them joins all of them, before any image
  // changes.
  void bmJoinSnapShotsOfCommit(TzvBaseTransaction* aTrans);
  // A file leaves the cache: the snapshot links of it and its blocks go.
  void bmForgetSnapShots(TzvBaseFile* aFile);
  // Pages of both memory tiers above their budgets, the mapped tier's with all of its bookkeeping beyond the free part
  // (0 when within).
  int32_t bmPagesBeyondBudget() const noexcept;
  // The pages of the mapped budget the bookkeeping takes now (bmChargedPages), and whether it is more than that.
  int32_t bmBookkeepingCharge() const noexcept;
  bool bmBookkeepingBeyondBudget() const noexcept;
  // Spare image pages. An evicted clean image and a spill keep their page here (up to bmcSparePages and
  // bmcSpareBytes, of one size code) for the next image instead of giving it to the system at once; the oldest
  // beyond that goes back to the system, so pages are reset only while the cache shrinks. New images take the
  // newest spare first. Under the lock.
  bool bmTakeSparePage(int32_t aSizeCode, TzvMapableBlockHandle& aHandle) noexcept;
  void bmKeepSparePage(int32_t aSizeCode, TzvMapableBlockHandle aHandle);
  void bmFreeSparePages() noexcept;
  static constexpr uint32_t bmcSparePages = 128;
  // Pages to be reset and given back (spares beyond the ring): noted under the lock, up to bmcGiveBackPages, and
  // reset together after the holder's last Unlock, outside the lock, adjacent pages in one call (each reset makes
  // the kernel flush the page from every CPU's address cache). Beyond that count a page goes back at once.
  void bmGiveBackLater(TzvMapableBlockHandle aHandle, TzvBlockSizeAll aSize);
  void bmUnlockGivingBack() noexcept;
  static constexpr uint32_t bmcGiveBackPages = 128;
  // The bytes of spare pages kept at most (128 pages of 4 KB; fewer of a larger size, none of 4 MB): memory the
  // budget does not count, part of the cache's fixed overhead.
  static constexpr int64_t bmcSpareBytes = 524288;
  // Spares a nested level's commit keeps from the images it folds away: a statement's level changes a few blocks,
  // and the next statement's level copies the same few again.
  static constexpr uint32_t bmcFoldSparePages = 8;
  // Copies of the level below that one level changes in place, keeping their images from before (see
  // TzvModifiedBlock::SaveForLevel), at most: the saved images stay in memory until the level ends (charged to the
  // budget as bookkeeping); the level makes copies of its own for further blocks, which may go to the temporary
  // storage.
  static constexpr int32_t bmcSavedImagesPerLevel = 64;
  // Memory of saved images whose level committed, kept by their copies for the next level's saved image of the same
  // block (TzvModifiedBlock::mbSpareSaved), at most; the oldest goes first. A statement's level saves the same few
  // blocks as the statement before it did. Like the spare pages, memory the budget and the resident count leave out
  // (64 KB of 4 KB pages), part of the cache's fixed overhead.
  static constexpr uint32_t bmcSavedSpares = 16;
  // A block object, memory object or snapshot link of aBytes came (positive) or went (negative). Under the lock.
  void bmCountBookkeeping(int64_t aBytes) noexcept {
    const int64_t bytes = bmBookkeepingBytes.load(std::memory_order_relaxed) + aBytes;
    bmBookkeepingBytes.store(bytes, std::memory_order_relaxed);
    const int64_t pages = (bytes - bmcBookkeepingFree + 4095) >> 12;
    bmBookkeepingPagesNow.store(pages <= 0 ? 0 : static_cast<int32_t>(std::min<int64_t>(pages, INT32_MAX)),
                                std::memory_order_relaxed);
  }
  // The same, out of line (defined with the transactions, outside the sources of the block fetch): for the counts
  // of the block map's containers and of the commit's entries, whose inline copies made the compiler take the cache
  // lock's release out of line in the fetch (a call per block access).
  void bmCountBookkeepingElsewhere(int64_t aBytes) noexcept;
  // After a pass that could not bring a tier within budget: the warning hook is told, at most once a minute.
  void bmWarnBeyondBudget();
  void bmCommitTransactionPrim(TzvBaseTransaction* aTrans, TzvFlushList* aFlushList, bool aIsWTCommit);
  // The commit of a level that changed no block and bound no file, without the cache lock; false for any other.
  bool bmCommitUnchanged(TzvBaseTransaction* aTrans, TzvFlushList* aFlushList);
  // Under pressure: an address-space indicator set or a physical emergency (the times of the emergencies are noted).
  bool bmUnderPressure() {
    const bool chunk = zvAddressSpaceEmergency();
    const bool physical = zvsrPhysicalEmergency();
    if (!chunk && !physical) return false;
    bmNoteEmergencies(chunk, physical);
    return true;
  }
  [[gnu::cold]] void bmNoteEmergencies(bool aChunk, bool aPhysical) noexcept;
  void bmEvictForPressure();
  // Removes a block object from its file, the in-use list and its transaction's list, and frees it; a block still
  // referenced or loading is only taken out of the index and freed once it is no longer held.
  void bmDropBlock(TzvReadOnlyBlock* aBlock);
  // Frees the orphans no longer held, and retired memory whose block is no longer held.
  void bmReapOrphans();
  // Keeps the memory of a committed image that a commit replaced while others still held it, until the block's
  // holders have let go; freed at once when nobody holds the block.
  void bmRetireMemory(TzvReadOnlyBlock* aBlock, TzvCacheBlock* aMemory);
  // Frees the retired memory of a block that is going away (nobody holds it any more).
  void bmFreeRetired(TzvReadOnlyBlock* aBlock);
  int32_t bmOrphanCount() const noexcept { return static_cast<int32_t>(bmOrphans.size()); }
  int32_t bmRetiredCount() const noexcept { return static_cast<int32_t>(bmRetired.size()); }
  // The pool of the committed block objects (bmBlockObjects) and the size of its slots.
  const TzvCacheObjectPool& bmBlockObjectPool() const noexcept { return bmBlockObjects; }
  static constexpr uint32_t bmcBlockObjectSlot = 384;
  // The pool of the memory objects (bmMemoryObjects) and the size of its slots.
  const TzvCacheObjectPool& bmMemoryObjectPool() const noexcept { return bmMemoryObjects; }
  static constexpr uint32_t bmcMemoryObjectSlot = 48;
  int32_t bmUsedPages(TzvCacheBlockState aTier) const noexcept;
  // The pages of the objects the tier tracks (both classes): objects whose memory left the tier after hits there.
  int32_t bmTrackedPages(TzvCacheBlockState aTier) const noexcept;
  // The pages of the images held in memory (mapped or allocated), by what they are: [0] blocks of ordinary files,
  // [1] blocks of temporary files; committed images, private copies, old images kept for snapshots, scratch blocks;
  // and of the committed images and copies those that could not leave memory now (held, loading or unwritten).
  // Walks the replacement lists under the lock (statistics, tests; not for a hot path).
  struct TzvCacheCensus {
    int64_t Committed[2] = {};
    int64_t Copies[2] = {};
    int64_t Pinned[2] = {};
    int64_t OldImages = 0;
    int64_t Scratch = 0;
    int64_t Pages() const noexcept { return Committed[0] + Committed[1] + Copies[0] + Copies[1] + OldImages + Scratch; }
  };
  TzvCacheCensus Census();
  // Walks every replacement list under the lock and answers what disagrees, empty when nothing does: each list's
  // links both ways and its tail, its objects filed under the tier, class and tracked bits they carry (a used list's
  // with memory of that tier), and the pages each list counts (tests; not for a hot path).
  std::string CheckLists();

  // Counters, read without the lock (the statistics, tests).
  int64_t TransCommitCount() const noexcept { return bmTransCommitCount.Sum(); }
  int64_t TransRollbackCount() const noexcept { return bmTransRollbackCount.load(std::memory_order_relaxed); }
  int64_t TransNestedCommitCount() const noexcept { return bmTransNestedCommitCount.Sum(); }
  int64_t TransNestedRollbackCount() const noexcept {
    return bmTransNestedRollbackCount.load(std::memory_order_relaxed);
  }
  int64_t TransDeadlockCount() const noexcept { return bmTransDeadlockCount.load(std::memory_order_relaxed); }
  int64_t TransCorruptedCount() const noexcept { return bmTransCorruptedCount.load(std::memory_order_relaxed); }
  int64_t BulkBlockLoads() const noexcept { return bmBulkBlockLoad.load(std::memory_order_relaxed); }
  int64_t BlocksRead() const noexcept { return bmBlocksRead.load(std::memory_order_relaxed); }
  int64_t BlocksWritten() const noexcept { return bmBlocksWritten.load(std::memory_order_relaxed); }
  // Hits and evictions by the tier left, the class the object had and whether it came in by a bulk load.
  int64_t BlockCacheHits(TzvCacheBlockState aTier, bool aFreqUse, bool aBulk) const noexcept {
    // Hits of the read windows (mapped images of the first class, not bulk loaded) are counted on the lock's slots.
    const int64_t windows =
        aTier == TzvCacheBlockState::cbsMapped && !aFreqUse && !aBulk ? bmLock.ReadHits() : 0;
    return bmBlockCacheHit[zvTier(aTier)][aFreqUse][aBulk].load(std::memory_order_relaxed) + windows;
  }
  // The hits read windows counted (part of BlockCacheHits of the mapped tier's first class).
  int64_t ReadWindowHits() const noexcept { return bmLock.ReadHits(); }
  int64_t BlockCacheEvictions(TzvCacheBlockState aTier, bool aFreqUse, bool aBulk) const noexcept {
    return bmBlockCacheEvict[zvTier(aTier)][aFreqUse][aBulk].load(std::memory_order_relaxed);
  }
  // The block files count the images they read and write.
  void CountBlocksRead(int64_t aCount) noexcept { bmBlocksRead.fetch_add(aCount, std::memory_order_relaxed); }
  void CountBlocksWritten(int64_t aCount) noexcept { bmBlocksWritten.fetch_add(aCount, std::memory_order_relaxed); }
  // Under the lock: the snapshot transactions registered, the bit of each ID in use, whether committed block objects
  // exist, and how often a thread has left the lock to read, load or wait.
  int32_t ActiveSnapShotCount() const noexcept { return bmActiveSnapShotCount; }
  const std::vector<uint8_t>& SnapShotFlags() const noexcept { return bmSnapShotFlags; }
  bool HasBlocksInUse() const noexcept { return bmInUseListHead != nullptr; }
  uint64_t LockLeaves() const noexcept { return bmLockLeaves; }
  // The engine's periodic retry: writes every file kept journals wait for (a failure leaves that file marked for
  // the next try) and retires the journals whose files are all written.
  void bmRetryKeptJournals() noexcept;
  // Under the lock: how many journals failed write-backs left with the cache.
  std::size_t KeptJournalCount() const noexcept { return bmKeptJournals.size(); }

  // Settings and replacement state: set by the sizing and the passes, shown by the statistics, set by tests.
  TzvBaseTempStorage* bmTempStore = nullptr;         // owned
  // The copies that keep a saved image's memory (mbSpareSaved), from the oldest (head) to the newest, linked by
  // mbSpareNext/mbSparePrev.
  TzvModifiedBlock* bmSavedSparesHead = nullptr;
  TzvModifiedBlock* bmSavedSparesTail = nullptr;
  uint32_t bmSavedSpareCount = 0;
  // The spare image pages: a ring, bmSpareFirst the oldest, bmSpareCount in use.
  std::array<TzvMapableBlockHandle, bmcSparePages> bmSpares{};
  uint32_t bmSpareFirst = 0;
  uint32_t bmSpareCount = 0;
  int32_t bmSpareSizeCode = -1;
  // The pages noted to go back (bmGiveBackLater): handles and size codes.
  std::array<TzvMapableBlockHandle, bmcGiveBackPages> bmGiveBack{};
  std::array<int32_t, bmcGiveBackPages> bmGiveBackSize{};
  uint32_t bmGiveBackCount = 0;
  TzvBaseReplicationLog* bmReplicationLog = nullptr; // owned
  // What the statistics show is read without the lock (GetStatsValues): those fields are atomics, changed under
  // the lock.
  std::atomic<uint32_t> bmChunkEmergency{0};
  std::atomic<uint32_t> bmPhysicalEmergency{0};
  std::atomic<bool> bmChunkEmergencySeen{false};
  std::atomic<bool> bmPhysicalEmergencySeen{false};
  // Written under the lock; a write-back's end looks at them without it first (AfterWriteBack).
  std::atomic<uint32_t> bmLastCheckFailed[zvcCacheTiers] = {};
  // The tier's used pages when its last pass failed: the back-off after a failed pass holds only while the tier has
  // not grown by more than bmBackOffGrowth since (what was held then may have been let go meanwhile, by a release
  // that takes no lock or a commit's end, and new images must not pile up beyond the budget for the whole back-off).
  int32_t bmFailedPassPages[zvcCacheTiers] = {};
  int32_t bmBackOffGrowth(int aTier) const noexcept {
    return std::max<int32_t>(8, (bmMaxPages[aTier][0].load(std::memory_order_relaxed) +
                                 bmMaxPages[aTier][1].load(std::memory_order_relaxed)) / 64);
  }
  // The budgets, the physical-page mode and the warm/cold state are read freely and changed only through these
  // setters (they take the lock), which keep the end of a block access answering for them (bmPassHeadroom).
  int32_t MaxPages(TzvCacheBlockState aTier, int aClass) const noexcept {
    return bmMaxPages[zvTier(aTier)][aClass].load(std::memory_order_relaxed);
  }
  void SetMaxPages(TzvCacheBlockState aTier, int aClass, int32_t aPages);
  bool UseAllocated() const noexcept { return bmUseAllocated; }
  void SetUseAllocated(bool aValue);
  bool CacheIsCold() const noexcept { return bmCacheIsCold.load(std::memory_order_relaxed); }
  void SetCacheIsCold(bool aValue);
  TzvCacheBlockState CacheIsColdCheckState() const noexcept { return bmCacheIsColdCheckState; }

private:
  TzvCacheBlockState bmCacheIsColdCheckState = TzvCacheBlockState::cbsAllocated;
  std::atomic<bool> bmCacheIsCold{true};
  std::atomic<int32_t> bmMaxPages[zvcCacheTiers][2] = {};
  // See OwnBlocksHeld.
  int32_t bmOwnBlocksHeld = 0;
  // See HeldCopies; changed without the lock.
  std::atomic<int32_t> bmHeldCopies{0};
  void bmReleaseHeldCopiesPrim(TzvBaseTransaction* aTrans) noexcept;
  // After a write fetch handed out aImage, the current level's copy of aBlock (aFile's block aBlockNumber), to aTrans
  // at an entry that holds nothing and has no candidate, or for the second time in a row at its entry (the entry's
  // candidate) while the block the entry holds was not fetched in between (bmNoteOwnWrite): the entry holds aBlock
  // from now on (an empty entry only while the holds stay below bmOwnBlocksMost), and the entries are made at a
  // transaction's first call. Answers aImage (a tail call of the window, which calls nothing else).
  [[gnu::noinline]] PzvBlock bmHoldCopyPrim(TzvBaseTransaction* aTrans, TzvBaseFile* aFile,
                                            TzvBlockNumber aBlockNumber, TzvReadOnlyBlock* aBlock,
                                            PzvBlock aImage) noexcept;
  // Makes aTrans's aEntries entries (btcHeldCopies, btcHeldCopiesLarge or btcHeldCopiesMost), empty; false where
  // memory is short (the transaction then holds nothing).
  bool bmMakeHeldCopies(TzvBaseTransaction* aTrans, uint32_t aEntries) noexcept;
  // A transaction whose window writes keep missing its entries: its holds go back (as at a commit) and it gets
  // sixteen times as many entries (up to btcHeldCopiesMost).
  [[gnu::noinline]] void bmGrowHeldCopies(TzvBaseTransaction* aTrans) noexcept;
  bool bmUseAllocated = false;
  // The bookkeeping pages (bmBookkeepingPages) up to which a block access needs no replacement pass: the mapped
  // tier's budget less its used pages while no other check of bmNothingExcess fails and no orphan or retired memory
  // waits; -1 (never within) otherwise. Under the lock.
  int32_t bmPassHeadroom = -1;
  // A used or tracked list's page count and a class's budget change through these (under the lock).
  void bmAddListPages(int aTier, int aClass, int aKind, int32_t aPages) noexcept {
    bmAddUnderLock(bmBlockListCount[aTier][aClass][aKind], aPages);
    bmRefreshPassHeadroom();
  }
  void bmMoveBudget(int aTier, int aFrom, int32_t aPages) noexcept {
    bmAddUnderLock(bmMaxPages[aTier][aFrom], -aPages);
    bmAddUnderLock(bmMaxPages[aTier][!aFrom], aPages);
    bmRefreshPassHeadroom();
  }
  static void bmAddUnderLock(std::atomic<int32_t>& aField, int32_t aDelta) noexcept {
    aField.store(aField.load(std::memory_order_relaxed) + aDelta, std::memory_order_relaxed);
  }

  // The cache's objects keep its lists and counters; nothing else reaches them.
  friend class TzvCacheBlock;
  friend class TzvBlockObject;
  friend class TzvReadOnlyBlock;
  friend class TzvModifiedBlock;
  friend class TzvBlockSnapShot;
  friend class TzvBlockSnapShotLink;
  friend class TzvFileSnapShotLink;
  friend class TzvScratchBlock;
  friend class TzvBaseTransaction;
  friend class TzvBaseTransactionLevel;
  friend class TzvFlushList;
  friend class TzvBaseFile;

  void RollbackNested(TzvBaseTransaction* aTrans, TzvBaseTransactionLevel* aLevel, bool aCount);
  void RollbackLevel0(TzvBaseTransaction* aTrans, TzvBaseTransactionLevel* aLevel, bool aCount);

  TzvCacheMutex bmLock;
  uint64_t bmLockLeaves = 0; // times a thread left the lock to read, load or wait; changed only under the lock
  int32_t bmMaxRAM = 0;
  TzvString bmTempDir;
  TzvReadOnlyBlock* bmInUseListHead = nullptr;
  TzvReadOnlyBlock* bmInUseListTail = nullptr;
  // [tier][class][kind]: kind 0 the tracked list, 1 the used list.
  TzvBlockObject* bmBlockListHead[zvcCacheTiers][2][2] = {};
  TzvBlockObject* bmBlockListTail[zvcCacheTiers][2][2] = {};
  std::atomic<int32_t> bmBlockListCount[zvcCacheTiers][2][2] = {};
  uint32_t bmUsedAppends[zvcCacheTiers][2] = {}; // appends to each used list (wrapping), under the lock
  std::atomic<int64_t> bmBlockCacheHit[zvcCacheTiers][2][2] = {};
  std::atomic<int64_t> bmBlockCacheEvict[zvcCacheTiers][2][2] = {};
  std::atomic<int64_t> bmBulkBlockLoad{0};
  // Every session's commit adds to the commit counts, most of them outside the lock (bmCommitUnchanged): striped.
  TzvStripedCount bmTransCommitCount;
  std::atomic<int64_t> bmTransRollbackCount{0};
  TzvStripedCount bmTransNestedCommitCount;
  std::atomic<int64_t> bmTransNestedRollbackCount{0};
  std::atomic<int64_t> bmTransDeadlockCount{0};
  std::atomic<int64_t> bmTransCorruptedCount{0};
  bool bmInEvictionPass = false; // a pass does not start another one
  bool bmBeyondBudgetWarned = false;
  uint32_t bmBeyondBudgetWarning = 0; // tick of the last warning
  // The last LSN issued: a counter of its own, so that starting a transaction level does not enter the cache lock.
  std::atomic<TzvLSN> bmCurrentLSN{0};
  int32_t bmActiveSnapShotCount = 0;
  std::vector<uint8_t> bmSnapShotFlags;             // bit per snapshot ID in use
  std::vector<TzvBaseTransaction*> bmSnapShotTrans; // the transaction of each ID
  std::vector<TzvBaseFile*> bmFiles;                // the files added and not yet removed
  std::atomic<int64_t> bmBlocksRead{0};
  std::atomic<int64_t> bmBlocksWritten{0};
  std::atomic<int64_t> bmBookkeepingBytes{0};    // see BookkeepingBytes
  std::atomic<int32_t> bmBookkeepingPagesNow{0}; // see bmBookkeepingPages
  // Journals kept by failed write-backs (owned). A kept journal would put its before-images back over every file it
  // names at the next open, so each of those files stays held (marked fiFlushFailed: read freely, never committed
  // to) until the journal is retired, which needs every file whose queued blocks were not written (Pending) written
  // first. A journal one of whose pending files left the cache unwritten stays for the repair at the next open
  // (Stuck), and its files stay held until then. Under the lock.
  struct TzvKeptJournal {
    TzvBaseJournalEngine* Journal;
    std::vector<TzvBaseFile*> Files;   // every file the journal names that is still in the cache
    std::vector<TzvBaseFile*> Pending; // the files among them with blocks still to write
    std::vector<TzvString> Left;       // the names of files it names that left the cache (held again when reopened)
    bool Stuck = false;
    bool Names(const TzvBaseFile* aFile) const noexcept;
  };
  std::vector<TzvKeptJournal> bmKeptJournals;
  // Takes over the journal of a write-back that failed: aFiles are every file it names (they are held), aPending
  // those not written.
  void bmKeepJournal(TzvBaseJournalEngine* aJournal, std::vector<TzvBaseFile*> aFiles,
                     std::vector<TzvBaseFile*> aPending);
  // A commit about to bind a held file first writes the file's queued blocks again (fail-safe), then, for every
  // kept journal naming it, the pending files of that journal, and retires the journal; the file is free once no
  // kept journal names it. Raises 15443 when that fails or a journal naming the file is stuck (the file stays held
  // and no image of the commit changed).
  void bmRetryFailedFile(TzvBaseFile* aFile);
  // Writes the pending files of the kept journal aIndex, retires it and frees the files no other one holds; raises
  // 15443 when a write or the removal fails (the journal then stays with the files not yet written).
  void bmCompleteKeptJournal(std::size_t aIndex);
  // Writes aFile's queued blocks again (fail-safe); raises 15443 naming the file when that fails.
  void bmRewriteFile(TzvBaseFile* aFile);
  // A file leaves the cache: kept journals that still wait for it stay for the next open.
  void bmForgetKeptFile(TzvBaseFile* aFile) noexcept;
  // A file added to the cache under the name of a file a kept journal names is held like it (under the lock).
  void bmHoldReopenedFile(TzvBaseFile* aFile);
  // Whether a kept journal names aFile (under the lock).
  bool bmKeptJournalNames(const TzvBaseFile* aFile) const noexcept;
  std::vector<TzvReadOnlyBlock*> bmOrphans;
  // The slots of the committed block objects (TzvReadOnlyBlock::kMemorySize bytes each); its blocks count in the
  // bookkeeping, free slots included.
  TzvCacheObjectPool bmBlockObjects{this, bmcBlockObjectSlot};
  // The slots of the memory objects (TzvCacheBlock), counted the same way.
  TzvCacheObjectPool bmMemoryObjects{this, bmcMemoryObjectSlot};
  struct TzvRetired {
    TzvReadOnlyBlock* rBlock;
    TzvCacheBlock* rMemory;
  };
  std::vector<TzvRetired> bmRetired;
};

inline constexpr int32_t zvcListTracked = 0;
inline constexpr int32_t zvcListUsed = 1;

// Told when the cache holds memory beyond its budget that it cannot give up (held, changed or unwritten images and
// no temporary storage); the server engine routes it to the event log. Nil: no warning. Returns the previous hook.
using TzvCacheWarningHook = void (*)(const TzvString& aMessage);
TzvCacheWarningHook zvSetCacheWarningHook(TzvCacheWarningHook aHook) noexcept;

// The storage layer's start and stop calls: take and give back the pools of the block map and the release lists,
// and later the registrations of the storage units. Called once by the program (and the tests' environment).
void zvStorageStart();
void zvStorageStop();
