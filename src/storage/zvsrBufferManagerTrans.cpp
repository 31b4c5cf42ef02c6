// Nested transactions, the cache's commit and rollback of transaction levels, the level-0 commit and the flush
// list that writes a commit back.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "zvllConst.h"
#include "zvllConvertException.h"
#include "zvllExceptionLog.h"
#include "zvllSerials.h"
#include "zvsdSimpleLock.h"
#include "zvsrBufferManagerPrivate.h"

#if defined(ZV_SANITIZE) && __has_include(<sanitizer/asan_interface.h>)
#include <sanitizer/asan_interface.h>
#define ZV_SPARE_COPY_PARK(aBlock) ASAN_POISON_MEMORY_REGION(aBlock, sizeof(TzvModifiedBlock))
#define ZV_SPARE_COPY_UNPARK(aBlock) ASAN_UNPOISON_MEMORY_REGION(aBlock, sizeof(TzvModifiedBlock))
#else
#define ZV_SPARE_COPY_PARK(aBlock) ((void)0)
#define ZV_SPARE_COPY_UNPARK(aBlock) ((void)0)
#endif

// ---- levels --------------------------------------------------------------------------------------------------------

TzvBaseTransactionLevel::TzvBaseTransactionLevel(TzvBaseTransaction* aTrans) : tlTransaction(aTrans) {
  tlPrev = aTrans->btTransLevelsTail;
  tlLevel = tlPrev != nullptr ? tlPrev->tlLevel + 1 : 0;
  tlStartTime = aTrans->btLevelStartTime != 0 ? aTrans->btLevelStartTime : zvNow();
  tlStartLSN = tlLSN = aTrans->btBufferManager->NextLSN();
  aTrans->btTransLevelsTail = this;
}

TzvBaseTransactionLevel::~TzvBaseTransactionLevel() {
  // Only the current level, without copies and without operations in progress, may go; anything else would leave
  // copies pointing at a freed level, so it ends the process rather than corrupting the cache.
  zvsrAssertNoThrow(tlTransaction->btTransLevelsTail == this && tlModifiedBlocksHead == nullptr &&
                        tlSavedHead == nullptr && tlLockCount == 0,
                    u"a transaction level is freed while not current, with copies or with locks");
  tlTransaction->btTransLevelsTail = tlPrev;
}

namespace {

void CountLevelMark(TzvBufferManager* aBM, std::atomic<int64_t> TzvBufferManager::*aCounter,
                    TzvSessionStatsCounter aSession) {
  TzvCacheLock lock(aBM);
  zvsrAddUnderLock<int64_t>(aBM->*aCounter, 1);
  TzvSessionStats::Count(aSession, 1);
}

// Includes aState in aLevel and every level above it; answers whether aLevel carried it before.
bool MarkUpwards(TzvBaseTransactionLevel* aLevel, TzvTransactionLevelState aState) {
  const bool had = aLevel->tlState.Contains(aState);
  for (TzvBaseTransactionLevel* l = aLevel->tlTransaction->btTransLevelsTail; l != nullptr; l = l->tlPrev) {
    l->tlState.Include(aState);
    if (l == aLevel) break;
  }
  return had;
}

} // namespace

void TzvBaseTransactionLevel::MarkCorrupted() {
  if (!MarkUpwards(this, TzvTransactionLevelState::tlsCorrupted))
    CountLevelMark(tlTransaction->btBufferManager, &TzvBufferManager::bmTransCorruptedCount,
                   TzvSessionStatsCounter::sscTransCorrupted);
}

void TzvBaseTransactionLevel::MarkDeadlock() {
  if (!MarkUpwards(this, TzvTransactionLevelState::tlsDeadlocked))
    CountLevelMark(tlTransaction->btBufferManager, &TzvBufferManager::bmTransDeadlockCount,
                   TzvSessionStatsCounter::sscTransDeadlock);
}

bool TzvBaseTransactionLevel::StopNested() {
  if (tlNestingCount > 0) {
    --tlNestingCount;
    return false;
  }
  return true;
}

// ---- transactions --------------------------------------------------------------------------------------------------

namespace {

// Compared only for equality (see btSerial): a thread's runs of numbers spare every session's statement a write of
// one shared line.
struct TzvTransactionSerials {};

uint64_t zvsrNextTransactionSerial() noexcept { return zvNextSerial<TzvTransactionSerials, uint64_t>(); }

} // namespace

TzvBaseTransaction::TzvBaseTransaction(TzvBufferManager* aBufferManager, TzvObject* aOwningSession, bool aIsSnapshot,
                                       bool /*aFailSafe*/, TzvTransactionLevelClass aLevelClass,
                                       TDateTime aStartTime)
    : btBufferManager(aBufferManager), btOwningSession(aOwningSession),
      btSerial(zvsrNextTransactionSerial()), btLevelClass(aLevelClass) {
  if (aIsSnapshot) {
    TzvCacheLock lock(aBufferManager);
    aBufferManager->bmAddSnapShot(this);
    btState.Include(TzvTransactionState::tsSnapshot);
  }
  btLevelStartTime = aStartTime;
  StartNested(false);
  btLevelStartTime = 0;
  btStartTime = btTransLevelsTail->tlStartTime;
  btStartLSN = btTransLevelsTail->tlStartLSN;
  btLSN = btTransLevelsTail->tlLSN;
}

TzvBaseTransaction::~TzvBaseTransaction() {
  btBufferManager->bmReleaseHeldCopies(this);
  // The engine frees the levels first; whatever is left is rolled back so that no copy outlives its level.
  while (btTransLevelsTail != nullptr) {
    if (btTransLevelsTail->tlModifiedBlocksHead != nullptr || btTransLevelsTail->tlSavedHead != nullptr ||
        btTransLevelsTail->tlPrev == nullptr)
      btBufferManager->RollbackTransactionLevel(btTransLevelsTail);
    btTransLevelsTail->tlLockCount = 0;
    delete btTransLevelsTail;
  }
  // A transaction that committed or rolled back has no file bound any more, and only a snapshot has snapshot links:
  // such an end touches nothing of the cache and leaves its lock to the sessions still working. Only this
  // transaction's own thread binds a file to it, so an empty list stays empty.
  if (IsSnapshot() || btTransFileListHead != nullptr || btFileSnapShotLinkHead != nullptr ||
      btBlockSnapShotLinkHead != nullptr) {
    // Files a failed commit left bound must not keep pointing at this transaction.
    TzvCacheLock lock(btBufferManager);
    while (btTransFileListHead != nullptr)
      btTransFileListHead->fiClearTrans();
    FreeSnapShotLinks();
    if (IsSnapshot()) btBufferManager->bmRemoveSnapShot(this);
  }
  zvFreeAndNil(btJournal);
}

void TzvBaseTransaction::Restart(TzvBaseTransactionLevel* aLevel, TDateTime aStartTime) {
  zvsrAssertNoThrow(btTransLevelsTail == nullptr && aLevel->tlTransaction == this,
                    u"a transaction is started again while it has a level");
  // What the constructor and a new level 0 would set; the lists and counts of the level and of the transaction's
  // blocks and files were empty when the level was kept.
  btSerial = zvsrNextTransactionSerial();
  btRollbacks = 0;
  btState = TzvTransactionStates();
  btBlockCount = 0;
  btWriteThroughCommit = false;
  btCommitChangedBlocks = false;
  // Fetches for writing start over without entries, as in a new transaction.
  btHeldCopies.reset();
  btHeldSlots.reset();
  btHeldHits = 0;
  btHeldMisses = 0;
  btHeldShift = 28;
  aLevel->tlPrev = nullptr;
  aLevel->tlLevel = 0;
  aLevel->tlSavedCount = 0;
  aLevel->tlBlockCount = 0;
  aLevel->tlNestingCount = 0;
  aLevel->tlState = TzvTransactionLevelStates();
  aLevel->tlStartTime = aStartTime != 0 ? aStartTime : zvNow();
  aLevel->tlStartLSN = aLevel->tlLSN = btBufferManager->NextLSN();
  btTransLevelsTail = aLevel;
  btStartTime = aLevel->tlStartTime;
  btStartLSN = aLevel->tlStartLSN;
  btLSN = aLevel->tlLSN;
}

void TzvBaseTransaction::StartNested(bool aForce) {
  TzvBaseTransactionLevel* current = btTransLevelsTail;
  if (!aForce && current != nullptr && current->tlState.Contains(TzvTransactionLevelState::tlsNoMoreNested)) {
    ++current->tlNestingCount;
    return;
  }
  if (btLevelClass != nullptr)
    btLevelClass(this);
  else
    new TzvBaseTransactionLevel(this);
}

void TzvBaseTransaction::Lock() {
  ++btTransLevelsTail->tlLockCount;
}

void TzvBaseTransaction::Unlock() {
  zvsrAssert(btTransLevelsTail->tlLockCount > 0, u"a transaction is unlocked more often than it was locked");
  --btTransLevelsTail->tlLockCount;
}

void TzvBaseTransaction::MarkCorrupted() {
  if (btTransLevelsTail != nullptr) btTransLevelsTail->MarkCorrupted();
}

void TzvBaseTransaction::MarkDeadlock() {
  if (btTransLevelsTail != nullptr) btTransLevelsTail->MarkDeadlock();
}

void TzvBaseTransaction::MarkNoMoreNested() {
  if (btTransLevelsTail != nullptr) btTransLevelsTail->MarkNoMoreNested();
}

void TzvBufferManager::bmCountBookkeepingElsewhere(int64_t aBytes) noexcept {
  bmCountBookkeeping(aBytes);
}

// ---- what a level-0 commit holds ---------------------------------------------------------------------------------

namespace {

// The block objects a level-0 commit needs in memory, held from before its first change to its end: neither their
// memory nor their copies' is evicted and they are not freed meanwhile. Let go under the cache lock, also when the
// commit raises; blocks taken back while held are freed then.
// A commit's list of a few entries: they stay in place, more go to the heap (a statement's commit holds a few blocks
// of one or two files, and allocates nothing for them under the cache lock).
template <class T, std::size_t N> class TzvFewList {
public:
  void Reserve(std::size_t aCount) {
    if (aCount > N) fMore.reserve(aCount);
  }
  void Add(const T& aValue) {
    if (fMore.empty() && fCount < N) {
      fInPlace[fCount++] = aValue;
      return;
    }
    if (fMore.empty()) fMore.assign(fInPlace.begin(), fInPlace.begin() + std::ptrdiff_t(fCount));
    fMore.push_back(aValue);
  }
  std::span<const T> Items() const noexcept {
    return fMore.empty() ? std::span<const T>(fInPlace.data(), fCount) : std::span<const T>(fMore);
  }

private:
  std::array<T, N> fInPlace{};
  std::size_t fCount = 0;
  std::vector<T> fMore;
};

// The blocks of freed copies a thread keeps for its next copies (see TzvModifiedBlock::operator new). Under the
// sanitizers a kept block is poisoned: a use of a freed copy whose block waits here is reported as any use of freed
// memory is.
class TzvSpareCopies {
public:
  static constexpr int32_t kKept = 4;
  ~TzvSpareCopies() {
    fClosed = true;
    while (fCount > 0) {
      void* block = fBlocks[static_cast<std::size_t>(--fCount)];
      ZV_SPARE_COPY_UNPARK(block);
      zvMemoryManagerTable.FreeMem(block);
    }
  }
  void* Take() noexcept {
    if (fCount == 0) return nullptr;
    void* block = fBlocks[static_cast<std::size_t>(--fCount)];
    ZV_SPARE_COPY_UNPARK(block);
    return block;
  }
  bool Keep(void* aBlock) noexcept {
    for (int32_t i = 0; i < fCount; ++i)
      if (fBlocks[static_cast<std::size_t>(i)] == aBlock) std::abort(); // freed twice: two copies would share it
    if (fClosed || fCount == kKept) return false;
    ZV_SPARE_COPY_PARK(aBlock);
    fBlocks[static_cast<std::size_t>(fCount++)] = aBlock;
    return true;
  }

private:
  std::array<void*, kKept> fBlocks{};
  int32_t fCount = 0;
  bool fClosed = false;
};

thread_local TzvSpareCopies tSpareCopies;

class TzvCommitHold {
public:
  explicit TzvCommitHold(TzvBufferManager* aBM) noexcept : fBM(aBM) {}
  ~TzvCommitHold() {
    // A committed block of a temporary file whose image stayed in the temporary storage needs no object any more.
    for (TzvReadOnlyBlock* b : fBlocks.Items())
      if (--b->robCommitHold == 0 && b->robFile->IsTemporary()) b->TryCompact();
    // Only objects and memory that waited for a holder are freed here; without any, the pass headroom stays as every
    // change of the commit left it.
    if (fBM->bmOrphanCount() > 0 || fBM->bmRetiredCount() > 0) fBM->bmReapOrphans();
  }
  TzvCommitHold(const TzvCommitHold&) = delete;
  TzvCommitHold& operator=(const TzvCommitHold&) = delete;
  // Room for aCount blocks at once: the hold takes one pointer a block, counted ahead with the blocks
  // (bmcCommitEntryBytes), and a list grown by doubling would take up to twice that while it grows.
  void Reserve(std::size_t aCount) { fBlocks.Reserve(aCount); }
  void Add(TzvReadOnlyBlock* aBlock) {
    fBlocks.Add(aBlock);
    ++aBlock->robCommitHold;
  }
  std::span<TzvReadOnlyBlock* const> Blocks() const noexcept { return fBlocks.Items(); }

private:
  TzvBufferManager* fBM;
  TzvFewList<TzvReadOnlyBlock*, 16> fBlocks;
};

// Holds and loads what the level-0 commit of aTrans will read: the committed image of every changed block that
// keeps an old image, and the header block of every file the preparation stamps (created and read when it is not
// cached). Loading and waiting leave the cache lock, so snapshots may join meanwhile and need more: the passes
// repeat until one finds everything in place without leaving the lock. On return nothing the commit does leaves
// the lock.
void LoadCommitImages(TzvBufferManager* aBM, TzvBaseTransaction* aTrans, TzvCommitHold& aHold) {
  if (aHold.Blocks().empty()) {
    std::size_t files = 0;
    for (TzvBaseFile* f = aTrans->btTransFileListHead; f != nullptr; f = f->fiTransNext)
      ++files;
    aHold.Reserve(aTrans->btBlockCount + files);
    // Freed blocks of temporary files need no memory, and may give their object up right after the commit.
    for (TzvReadOnlyBlock* b = aTrans->btTransBlockListHead; b != nullptr; b = b->robTransNext)
      if (!(b->robBlockListTail->mbDiscarded && b->robFile->IsTemporary())) aHold.Add(b);
    for (TzvBaseFile* f = aTrans->btTransFileListHead; f != nullptr; f = f->fiTransNext)
      if (!f->IsTemporary()) aHold.Add(aBM->bmGetBlockObject(f, 0));
  }
  for (;;) {
    const uint64_t leaves = aBM->LockLeaves();
    aBM->bmJoinSnapShotsOfCommit(aTrans);
    for (TzvReadOnlyBlock* b : aHold.Blocks()) {
      if (b->robLoading) {
        b->WaitForLoading();
        continue;
      }
      // A changed block needs its committed image only for an old image; a header block the preparation stamps
      // always (its LSN is read and it is copied).
      const bool needed = b->robTrans == aTrans ? b->NeedsOldImage() : true;
      if (needed && b->boCacheBlock == nullptr && !b->robNew) b->CacheBlockNeeded();
    }
    if (aBM->LockLeaves() == leaves) return;
  }
}

} // namespace

// ---- the first private copy of a block ------------------------------------------------------------------------------

namespace {

// From this many changed blocks on a transaction is a bulk change, whose first copies take the committed memory
// over. A smaller one copies: readers of the few blocks it changes keep finding their images in memory.
constexpr uint32_t cBulkChangeBlocks = 32;
std::atomic<uint32_t> gBulkChangeBlocks{cBulkChangeBlocks};
std::atomic<int64_t> gFirstCopiesTaken{0};
std::atomic<int64_t> gCommitsInPlace{0};
TzvStripedCount gChangesInPlace;

// Whether aBlock's committed memory may become its first private copy's: the file holds the same image (not
// unwritten, not new, neither a temporary nor an in-memory file, not the header block, which every commit stamps and
// reads), nobody holds its address or loads it, and no commit in progress needs it. That is exactly when the cache
// may drop the image at any time; a reader that needs it meanwhile, a snapshot's old image and a rollback read it
// from the file again. A write-through file always keeps no committed image while a block changes.
bool CopyMayTakeImage(const TzvReadOnlyBlock* aBlock, const TzvBaseTransaction* aTrans, int32_t aHeldByCaller) noexcept {
  const TzvBaseFile* file = aBlock->robFile;
  if (aBlock->robRefCount.load(std::memory_order_acquire) != aHeldByCaller || aBlock->robIsLoading ||
      aBlock->robWaiting || aBlock->robUnwritten || aBlock->HeldForCommit() || aBlock->robNew)
    return false;
  if (file->fiAttributes.Contains(TzvFileAttribute::zvfaMemTable)) return false;
  // A temporary file has its committed images in the cache only: they go to a copy only while the file is private to
  // this transaction (no other reader, dropped unread after a rollback), and only at level 0, so that no rollback of
  // a nested level that the transaction outlives ever needs them. A temporary file is never written to disk and
  // never journaled, and it keeps no old images for snapshots.
  if (file->fiAttributes.Contains(TzvFileAttribute::zvfaTemporary))
    return file->fiPrivateTo == aTrans && aTrans->btTransLevelsTail->tlPrev == nullptr &&
           aBlock->robSnapShotBlockHead == nullptr;
  if (file->IsWriteThrough()) return true;
  return aBlock->robBlockNum != 0 && aTrans->btBlockCount >= gBulkChangeBlocks.load(std::memory_order_relaxed);
}

} // namespace

uint32_t zvsrSetBulkChangeBlocks(uint32_t aBlocks) noexcept {
  return gBulkChangeBlocks.exchange(aBlocks, std::memory_order_relaxed);
}

int64_t zvsrFirstCopiesTaken() noexcept {
  return gFirstCopiesTaken.load(std::memory_order_relaxed);
}

int64_t zvsrCommitsInPlace() noexcept {
  return gCommitsInPlace.load(std::memory_order_relaxed);
}

int64_t zvsrChangesInPlace() noexcept {
  return gChangesInPlace.Sum();
}

void zvsrCountChangeInPlace() noexcept {
  gChangesInPlace.Add();
}

void zvsrFillFirstCopy(TzvModifiedBlock* aCopy, TzvReadOnlyBlock* aBlock, TzvBaseTransaction* aTrans,
                       int32_t aHeldByCaller) {
  if (!CopyMayTakeImage(aBlock, aTrans, aHeldByCaller)) {
    aCopy->CopyFrom(aBlock);
    return;
  }
  // Loading leaves the cache lock: another thread may hold the image once it is in.
  if (aBlock->boCacheBlock == nullptr) aBlock->CacheBlockNeeded();
  if (aBlock->boCacheBlock == nullptr || !CopyMayTakeImage(aBlock, aTrans, aHeldByCaller)) {
    aCopy->CopyFrom(aBlock);
    return;
  }
  // The memory stays where it is and nobody else noted its address: only the committed object's note goes, so the
  // epoch of the file's slot (whose move costs every noted image of the slot's blocks) stays.
  aCopy->TakeFirstCopyMemory(aBlock);
  gFirstCopiesTaken.fetch_add(1, std::memory_order_relaxed);
}

bool TzvReadOnlyBlock::ChangeInPlace(TzvBaseTransaction* aTrans) {
  const TzvBaseFile* file = robFile;
  // Nobody but the changing transaction can read a private file, and nothing reads it after that transaction rolled
  // back: the committed image is the only one anybody will read, so a copy would only be handed back at the commit.
  // A nested level still copies (its rollback must find the image as the level below left it), and so does
  // everything a copy already stands for or that keeps the image for someone else.
  if (aTrans == nullptr || file->fiPrivateTo != aTrans || robBlockListTail != nullptr || robTrans != nullptr ||
      aTrans->btTransLevelsTail->tlPrev != nullptr || aTrans->IsSnapshot() || !file->IsTemporary() ||
      file->fiAttributes.Contains(TzvFileAttribute::zvfaMemTable) || file->fiSnapShotCounter != 0 ||
      file->fiEncryptionEngine != nullptr || robNew || robUnwritten || robIsLoading || robWaiting ||
      HeldForCommit() || robSnapShotLinkHead != nullptr || robSnapShotBlockHead != nullptr ||
      robRefCount.load(std::memory_order_acquire) != 0 || boCacheBlock == nullptr)
    return false;
  // Mapped first (a spilled image comes back from the temporary storage), then writable: its address stays, so the
  // notes of it stay good.
  PzvBlock image = boCacheBlock->Block();
  boCacheBlock->SetWriteProtected(false);
  ForgetVerifiedOwner();
  if (boBlockState != boCacheBlock->State()) UpdateBlockList(false);
  // As a copy would carry it into the committed image at the commit.
  zvSetBlockLSN(image, aTrans->btLSN);
  gChangesInPlace.Add();
  return true;
}

// ---- one block's commit and rollback -------------------------------------------------------------------------------

void* TzvModifiedBlock::operator new(std::size_t aSize) {
  if (aSize == sizeof(TzvModifiedBlock))
    if (void* block = tSpareCopies.Take()) return block;
  return zvGetMem(aSize);
}

void TzvModifiedBlock::operator delete(void* aBlock, std::size_t aSize) noexcept {
  if (aBlock == nullptr) return;
  if (aSize == sizeof(TzvModifiedBlock) && tSpareCopies.Keep(aBlock)) return;
  zvMemoryManagerTable.FreeMem(aBlock);
}

bool TzvReadOnlyBlock::Commit(bool aForce, bool /*aIsWTCommit*/, bool aImageChecked) {
  zvsrAssert(Dirty(), u"only a dirty block commits");
  TzvModifiedBlock* copy = robBlockListTail;
  TzvBaseTransactionLevel* level = copy->mbTransLevel;
  if (!aForce && level != robTrans->btTransLevelsTail) return false;
  if (level->tlPrev != nullptr) {
    // A nested level folds into the one below: the next older copy takes the memory when it belongs to that
    // level, otherwise the copy itself moves down.
    TzvModifiedBlock* older = copy->mbPrev;
    if (older != nullptr && older->mbTransLevel == level->tlPrev) {
      // The older image is not needed any more: its page is kept for the next level's copy. The only notes of the
      // two copies' memory are their own and this object's note of the newest copy (see zvsrCacheMemoryEpochs): they
      // go, and the epoch of the file's slot stays.
      ForgetOwnCopy();
      TzvCacheBlock* folded = older->boCacheBlock;
      older->boCacheBlock = nullptr;
      older->boImage = nullptr;
      if (folded != nullptr) folded->cbUnnoted = true;
      TzvCacheBlock::DeleteKeepingPage(folded, boBufferManager);
      older->SetCacheBlock(copy->ReleaseOwnNotedCacheBlock(false, true));
      older->mbDiscarded = copy->mbDiscarded;
      robBlockListTail = older;
      copy->mbPrev = nullptr;
      delete copy;
    } else {
      copy->DecreaseTransLevel();
    }
    return false;
  }
  // Level 0: the private copy becomes the committed image.
  zvsrAssert(copy->mbPrev == nullptr, u"a level-0 copy has no older copy");
  robKeptAtLastCommit = false;
  if (!robNew) {
    if (robSnapShotCounter < robFile->fiSnapShotCounter) {
      // The old image takes the committed memory over before the copy replaces it: snapshot readers' pointers stay.
      robKeptAtLastCommit = KeepOldImages();
      robSnapShotCounter = robFile->fiSnapShotCounter;
    } else {
      robLastLSN = 0;
    }
  }
  const bool discarded = copy->mbDiscarded;
  // The addresses this commit frees or hands over are noted only here: this object's notes of the committed image
  // and of its own copy, and the copy's note (see zvsrCacheMemoryEpochs). Those notes go; the epoch of the file's
  // slot stays, so that the notes of the file's other blocks (every reader's next fetch of them) stay good.
  ForgetOwnCopy();
  if (boCacheBlock != nullptr && !Referenced()) {
    // Nobody holds the image the copy replaces: its page stays as a spare for the next transaction's first copy, as
    // a fold's does (a held image is retired by the replacement below instead).
    TzvCacheBlock::DeleteKeepingPage(ReleaseOwnNotedCacheBlock(false), boBufferManager);
  }
  if (!discarded && boCacheBlock == nullptr) {
    // No committed memory to replace (a new block, an image evicted or let go above, or one the first copy took
    // over): the copy's memory becomes the committed image where it stands in the replacement lists, instead of
    // leaving them with the copy and joining them again with the committed object.
    if (TakeMemoryInPlace(copy)) gCommitsInPlace.fetch_add(1, std::memory_order_relaxed);
  } else {
    ReplaceCommittedMemory(discarded ? nullptr : copy->ReleaseOwnNotedCacheBlock(false, true), true);
  }
  if (boCacheBlock != nullptr) {
    // Writable memory becomes the committed image; its notes (the copy's) are gone, so no note of it stands for
    // writable memory.
    boCacheBlock->ProtectFresh();
    // A spilled image stays in the temporary storage: the commit's check read it before anything changed, and the
    // write-back reads it from there again. The committed image is the copy's memory: a copy the caller checked
    // needs no second look, but a header block may have been changed after that check (the journal's and the
    // preparation's stamps), so it is always looked at.
    if ((!aImageChecked || robBlockNum == 0) && boCacheBlock->State() != TzvCacheBlockState::cbsStored)
      ValidateBlockData(boCacheBlock->Block());
  } else {
    robNew = true;
  }
  robBlockListTail = nullptr;
  delete copy;
  RemoveFromTransList();
  MakeClean();
  if (!discarded) robNew = false;
  robFile->fiCountCommittedChange();
  // A discarded (freed) block has no image to write: its old contents stay on disk until it is reused.
  if (!robFile->IsTemporary() && !discarded) robFile->WriteBlock(this);
  if (robBlockNum == 0 && boCacheBlock != nullptr && robFile->fiHeaderAccessFactory != nullptr)
    robFile->fiUsedBlocks = robFile->fiHeaderAccessFactory->GetUsedBlocks(boCacheBlock->Block());
  return true;
}

void TzvReadOnlyBlock::Rollback() {
  zvsrAssert(Dirty(), u"only a dirty block rolls back");
  TzvModifiedBlock* copy = robBlockListTail;
  robBlockListTail = copy->mbPrev;
  copy->mbPrev = nullptr;
  if (robBlockListTail != nullptr) {
    delete copy;
    if (robBlockNum == 0 && !robTrans->IsSnapshot() && robFile->fiHeaderAccessFactory != nullptr)
      robFile->fiTransUsedBlocks = robFile->fiHeaderAccessFactory->GetUsedBlocks(robBlockListTail->mbGetBlock(false));
    return;
  }
  // A private temporary block whose first copy took the committed memory over has no image from before: the copy's
  // image stays as the committed one (its file's user drops the file), a freed one leaves the block unmade.
  if (boCacheBlock == nullptr && !robNew && robFile->IsTemporary()) {
    if (!copy->mbDiscarded && copy->boCacheBlock != nullptr) {
      SetCacheBlock(copy->ReleaseCacheBlock(false));
      boCacheBlock->SetWriteProtected(true);
      robLastLSN = 0;
      if (robBlockNum == 0 && robFile->fiHeaderAccessFactory != nullptr)
        robFile->fiUsedBlocks = robFile->fiHeaderAccessFactory->GetUsedBlocks(boCacheBlock->Block());
    } else {
      robNew = true;
    }
  }
  delete copy;
  // Without a copy of the header left, the transaction sees the committed header again.
  if (robBlockNum == 0 && !robTrans->IsSnapshot()) robFile->fiTransUsedBlocks = robFile->fiUsedBlocks;
  RemoveFromTransList();
  MakeClean();
  // A block the transaction created leaves the cache (this object is freed); a stored one of a temporary file may
  // become a compact entry again.
  if (robNew)
    boBufferManager->bmDropBlock(this);
  else if (robFile->IsTemporary())
    TryCompact();
}

void TzvReadOnlyBlock::RollbackTransLevel(TzvBaseTransactionLevel* aTransLevel) {
  if (TransLevel() == aTransLevel) Rollback();
}

void TzvReadOnlyBlock::RollbackUnwritten() {
  robUnwritten = false;
  const bool keptAtLastCommit = robKeptAtLastCommit;
  robKeptAtLastCommit = false;
  if (robSnapShotBlockHead == nullptr) {
    boBufferManager->bmDropBlock(this);
    return;
  }
  // Old images stay for their snapshot readers, and with them the object. The image taken back must stop being the
  // committed one even while others hold it (a later commit would copy and write it): when the failed commit kept
  // the newest old image, that is the image the file holds and the committed image becomes a copy of it; otherwise
  // the file holds an image no old image has, and it is read from the file again. The memory taken back is retired
  // until its holders let go.
  TzvCacheBlock* restored = nullptr;
  if (keptAtLastCommit) {
    TzvBlockObject* newest = robSnapShotBlockTail;
    try {
      if (newest->boCacheBlock != nullptr) restored = new (boBufferManager->bmMemoryObjects) TzvCacheBlock(newest->boCacheBlock, this);
    } catch (const std::exception&) {
      // Without a copy the image is read from the file again, which holds the same.
      restored = nullptr;
    }
  }
  ReplaceCommittedMemory(restored);
  robLastLSN = restored != nullptr ? zvBlockLSN(restored->Block()) : 0;
  robFile->fiCountCommittedChange();
}

// ---- the cache's commit and rollback -------------------------------------------------------------------------------

namespace {

// A journaled commit stamps the header of every file it binds with its LSN before the journal is written, so that
// the journal holds the headers as the write-back writes them (the flush list's stamp then finds nothing to do).
void DirtyHeadersForJournal(TzvBufferManager* aBufferManager, TzvBaseTransaction* aTrans) {
  for (TzvBaseFile* f = aTrans->btTransFileListHead; f != nullptr; f = f->fiTransNext) {
    if (f->IsTemporary()) continue;
    TzvReleaseMethod release;
    PzvBlock image = aBufferManager->GetBlock(f, aTrans, 0, true, release);
    release(image);
  }
}

} // namespace

void TzvBufferManager::CommitTransaction(TzvBaseTransaction* aTrans, TzvFlushList* aFlushList, bool aIsWTCommit) {
  if (aTrans == nullptr) return;
  // Held blocks go first: the commit hands a copy's memory to its committed object only where no one holds it.
  bmReleaseHeldCopies(aTrans);
  if (!aIsWTCommit && bmCommitUnchanged(aTrans, aFlushList)) return;
  TzvCacheLock lock(this);
  bmCommitTransactionPrim(aTrans, aFlushList, aIsWTCommit);
  // The forced pass, where the end of a block access would find something to do: without an emergency, with
  // nothing to reap and with every tier within its budget (the bookkeeping within the headroom), the forced pass is
  // the unforced one and changes nothing, not even a warning (nothing lies beyond the budget).
#ifndef NDEBUG
  bmCheckPassHeadroom();
#endif
  if (zvAddressSpaceEmergency() || zvsrPhysicalEmergency() || bmBookkeepingPages() > bmPassHeadroom)
    bmRemoveExcessBlocks(true, true);
}

bool TzvBufferManager::bmCommitUnchanged(TzvBaseTransaction* aTrans, TzvFlushList* aFlushList) {
  // Only this transaction's thread adds copies to its levels and binds files to it: a level without either changed
  // no block, and its commit has nothing the cache lock guards. It is counted as any commit, and a flush list given
  // still carries the commit's LSN to the replication log, as the preparation of an empty commit would set it.
  TzvBaseTransactionLevel* level = aTrans->btTransLevelsTail;
  if (level->tlModifiedBlocksHead != nullptr || level->tlSavedHead != nullptr || aTrans->btTransFileListHead != nullptr)
    return false;
  if (level->tlPrev != nullptr) {
    bmTransNestedCommitCount.Add();
    TzvSessionStats::Count(TzvSessionStatsCounter::sscTransNestedCommit, 1);
    return true;
  }
  if (level->tlNestingCount > 0) return true;
  if (aTrans->btTransBlockListHead != nullptr || aTrans->btJournal != nullptr) return false;
  if (!aTrans->IsSnapshot()) {
    bmTransCommitCount.Add();
    TzvSessionStats::Count(TzvSessionStatsCounter::sscTransCommit, 1);
  }
  if (aFlushList != nullptr) {
    aFlushList->flLSN = aTrans->btLSN;
    aFlushList->flReplicationLog = bmReplicationLog;
  } else if (bmReplicationLog != nullptr || zvFatalExceptionFlag.load()) {
    // What the commit's own flush list of no file would do: tell the replication log, refuse after a fatal error
    // (without either, that list's flush returns at once).
    TzvFlushList own;
    own.flLSN = aTrans->btLSN;
    own.flReplicationLog = bmReplicationLog;
    own.Flush(false);
  }
  return true;
}

void TzvBufferManager::bmCommitTransactionPrim(TzvBaseTransaction* aTrans, TzvFlushList* aFlushList, bool aIsWTCommit) {
  TzvBaseTransactionLevel* level = aTrans->btTransLevelsTail;
  // A write-through commit never runs while the transaction does: the private copies of write-through files stay
  // private like any other file's, so a later rollback leaves the files and other readers untouched.
  if (aIsWTCommit) return;
  if (level->tlPrev != nullptr) {
    bmTransNestedCommitCount.Add();
    TzvSessionStats::Count(TzvSessionStatsCounter::sscTransNestedCommit, 1);
    while (level->tlModifiedBlocksHead != nullptr)
      level->tlModifiedBlocksHead->mbReadOnlyBlock->Commit(false, false);
    // The copies below that this level changed in place hold its changes now: their images from before go.
    while (level->tlSavedHead != nullptr)
      level->tlSavedHead->DropSaved();
    for (TzvBaseFile* f = aTrans->btTransFileListHead; f != nullptr; f = f->fiTransNext)
      if (f->fiTransLevel == level) f->fiTransLevel = level->tlPrev;
    return;
  }
  if (level->tlNestingCount > 0) return;
  // A file whose earlier write-back failed still holds queued blocks of that commit; a new commit over it could
  // take them back, so the file is written again first, and the commit is refused when that fails.
  for (TzvBaseFile* f = aTrans->btTransFileListHead; f != nullptr; f = f->fiTransNext)
    if (f->fiFlushFailed) bmRetryFailedFile(f);
  if (!aTrans->IsSnapshot()) {
    bmTransCommitCount.Add();
    TzvSessionStats::Count(TzvSessionStatsCounter::sscTransCommit, 1);
  }
  // Everything the commit reads is loaded and held first, while nothing has changed: the old images kept for
  // snapshots and the header blocks the preparation stamps. A failed load leaves the transaction as it was, and
  // from the first change to the last the cache lock is never left, so other threads see none or all of it.
  TzvCommitHold hold(this);
  LoadCommitImages(this, aTrans, hold);
  const uint64_t leaves = bmLockLeaves;
  // Every image is checked before any of them changes, so that a bad block or an image the temporary storage
  // cannot give back fails the commit before half of it is done. A spilled copy is read into one buffer, not
  // brought back into cache memory: a transaction larger than the cache commits within the cache's memory.
  std::vector<uint8_t> spilled;
  for (TzvReadOnlyBlock* b = aTrans->btTransBlockListHead; b != nullptr; b = b->robTransNext) {
    TzvModifiedBlock* copy = b->robBlockListTail;
    TzvCacheBlock* memory = copy->boCacheBlock;
    if (copy->mbDiscarded || memory == nullptr) continue;
    if (memory->State() != TzvCacheBlockState::cbsStored) {
      b->ValidateBlockData(memory->Block());
      continue;
    }
    spilled.resize(static_cast<std::size_t>(memory->Bytes()));
    memory->CopyTo(spilled.data());
    b->ValidateBlockData(spilled.data());
  }
  if (aTrans->btJournal != nullptr) {
    TzvBaseJournalEngine* journal = aTrans->btJournal;
    if (journal->HoldsAfterImages()) DirtyHeadersForJournal(this, aTrans);
    journal->PrepareJournal();
    for (TzvReadOnlyBlock* b = aTrans->btTransBlockListHead; b != nullptr; b = b->robTransNext)
      if (!b->robFile->IsTemporary()) journal->AddBlock(aTrans, b);
    journal->FinalizeJournal();
  }
  // A journal that left the lock may have let a snapshot join meanwhile.
  if (bmLockLeaves != leaves) LoadCommitImages(this, aTrans, hold);
  // The used-block counts of the files' last commits, for a preparation that fails.
  TzvFewList<std::pair<TzvBaseFile*, uint32_t>, 4> committedUsed;
  for (TzvBaseFile* f = aTrans->btTransFileListHead; f != nullptr; f = f->fiTransNext)
    if (!f->IsTemporary()) committedUsed.Add({f, f->fiUsedBlocks});
  std::unique_ptr<TzvFlushList> own;
  TzvFlushList* list = aFlushList;
  if (list == nullptr) {
    own = std::make_unique<TzvFlushList>();
    list = own.get();
  }
  list->flReplicationLog = bmReplicationLog;
  aTrans->btCommitChangedBlocks = true;
  // Every copy's image was checked above, and only the headers' copies changed since (the journal's stamps), which
  // Commit looks at again: only this transaction's thread changes its copies.
  TzvReadOnlyBlock* b = aTrans->btTransBlockListHead;
  while (b != nullptr) {
    TzvReadOnlyBlock* next = b->robTransNext;
    if (b->Commit(false, false, true) && b->robFile->IsTemporary() && b->robNew) b->CheckedEvict(false);
    b = next;
  }
  // A private file whose header block changed in place (TzvReadOnlyBlock::ChangeInPlace) while the transaction added
  // blocks: its committed header counts them, as the transaction did.
  for (TzvBaseFile* f = aTrans->btTransFileListHead; f != nullptr; f = f->fiTransNext)
    if (f->fiPrivateTo == aTrans) f->fiUsedBlocks = f->fiTransUsedBlocks;
  // The journal passes to the flush list only once the files are prepared: a failed preparation takes the commit
  // back before any table file was written, and the journal then goes with the transaction.
  try {
    list->Prepare(aTrans, false);
  } catch (...) {
    // The queued blocks were taken back: the files count the blocks of their last commit again.
    for (const auto& [file, used] : committedUsed.Items())
      file->fiUsedBlocks = used;
    throw;
  }
  zvFreeAndNil(list->flJournal);
  list->flJournal = aTrans->btJournal;
  aTrans->btJournal = nullptr;
  if (own) list->Flush(false);
}

void TzvBufferManager::RollbackTransaction(TzvBaseTransaction* aTrans) {
  if (aTrans == nullptr) return;
  bmReleaseHeldCopies(aTrans);
  TzvCacheLock lock(this);
  TzvBaseTransactionLevel* level = aTrans->btTransLevelsTail;
  if (level->tlPrev != nullptr)
    RollbackNested(aTrans, level, true);
  else
    RollbackLevel0(aTrans, level, true);
}

void TzvBufferManager::RollbackTransactionLevel(TzvBaseTransactionLevel* aTransLevel) {
  if (aTransLevel == nullptr || aTransLevel->tlTransaction == nullptr) return;
  bmReleaseHeldCopies(aTransLevel->tlTransaction);
  TzvCacheLock lock(this);
  if (aTransLevel->tlPrev != nullptr)
    RollbackNested(aTransLevel->tlTransaction, aTransLevel, false);
  else
    RollbackLevel0(aTransLevel->tlTransaction, aTransLevel, false);
}

void TzvBufferManager::RollbackNested(TzvBaseTransaction* aTrans, TzvBaseTransactionLevel* aLevel, bool aCount) {
  ++aTrans->btRollbacks;
  if (aCount) {
    zvsrAddUnderLock<int64_t>(bmTransNestedRollbackCount, 1);
    TzvSessionStats::Count(TzvSessionStatsCounter::sscTransNestedRollback, 1);
  }
  TzvModifiedBlock* copy = aLevel->tlModifiedBlocksHead;
  while (copy != nullptr) {
    TzvModifiedBlock* next = copy->mbTransLevelNext;
    copy->mbReadOnlyBlock->RollbackTransLevel(aLevel);
    copy = next;
  }
  // The copies below that this level changed in place get their images from before back (after this level's own
  // copies went, so that a header block's used-block count is read from the image the level below sees).
  while (TzvModifiedBlock* changed = aLevel->tlSavedHead) {
    changed->RestoreSaved();
    TzvReadOnlyBlock* b = changed->mbReadOnlyBlock;
    if (b->robBlockNum == 0 && !aTrans->IsSnapshot() && b->robFile->fiHeaderAccessFactory != nullptr &&
        b->robBlockListTail != nullptr)
      b->robFile->fiTransUsedBlocks = b->robFile->fiHeaderAccessFactory->GetUsedBlocks(b->robBlockListTail->mbGetBlock(false));
  }
  TzvBaseFile* f = aTrans->btTransFileListHead;
  while (f != nullptr) {
    TzvBaseFile* next = f->fiTransNext;
    if (f->fiTransLevel == aLevel) f->fiClearTrans();
    f = next;
  }
  if (aCount && bmUnderPressure()) bmEvictForPressure();
}

void TzvBufferManager::RollbackLevel0(TzvBaseTransaction* aTrans, TzvBaseTransactionLevel* aLevel, bool aCount) {
  ++aTrans->btRollbacks;
  if (aCount) {
    if (!aTrans->IsSnapshot()) {
      zvsrAddUnderLock<int64_t>(bmTransRollbackCount, 1);
      TzvSessionStats::Count(TzvSessionStatsCounter::sscTransRollback, 1);
    }
    zvFreeAndNil(aTrans->btJournal);
  }
  TzvReadOnlyBlock* b = aTrans->btTransBlockListHead;
  while (b != nullptr) {
    TzvReadOnlyBlock* next = b->robTransNext;
    if (aCount)
      b->Rollback();
    else
      b->RollbackTransLevel(aLevel);
    b = next;
  }
  while (aTrans->btTransFileListHead != nullptr)
    aTrans->btTransFileListHead->fiClearTrans();
  bmRemoveExcessBlocks(true, true);
  if (aCount && bmUnderPressure()) bmEvictForPressure();
}

// ---- retirements not yet durable -----------------------------------------------------------------------------------

namespace {

// A folder by its identity on disk, so that two spellings of one folder meet.
struct TFolderId {
  dev_t Dev = 0;
  ino_t Ino = 0;
  bool Known = false;
  bool operator==(const TFolderId& aOther) const noexcept {
    return Known && aOther.Known && Dev == aOther.Dev && Ino == aOther.Ino;
  }
};

TFolderId FolderIdOf(const std::string& aFolder) {
  struct stat st;
  if (::stat(aFolder.empty() ? "." : aFolder.c_str(), &st) != 0) return {};
  return {st.st_dev, st.st_ino, true};
}

struct TPendingRetirement {
  TzvBaseJournalEngine* Journal;
  TFolderId Folder;
};

std::mutex gPendingLock;
std::vector<TPendingRetirement> gPending;
std::atomic<std::size_t> gPendingCount{0};

struct TFolderWorker {
  const void* Key;
  TFolderId Folder;
  std::shared_ptr<std::function<void()>> Drain;
  std::shared_ptr<const TzvFolderWorkerBusy> Busy;
};

std::mutex gWorkersLock;
std::vector<TFolderWorker> gWorkers;
std::atomic<std::size_t> gWorkerCount{0};
// Registered workers without a busy flag (always drained).
std::atomic<std::size_t> gWorkersWithoutFlag{0};

TFolderId FolderIdOfFile(const TzvString& aFileName) {
  const std::string path = zvStringToUtf8(aFileName);
  const std::size_t slash = path.rfind('/');
  return FolderIdOf(slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1));
}

} // namespace

void TzvBaseJournalEngine::NoteRetirementPending(TzvBaseJournalEngine* aJournal, const std::string& aFolder) {
  // A folder that cannot be identified matches every folder: its retirement is synced before any other write.
  const TFolderId folder = FolderIdOf(aFolder);
  std::lock_guard<std::mutex> guard(gPendingLock);
  for (const TPendingRetirement& p : gPending)
    if (p.Journal == aJournal) return;
  gPending.push_back({aJournal, folder});
  gPendingCount = gPending.size();
}

bool TzvBaseJournalEngine::RetirementDurable(TzvBaseJournalEngine* aJournal) noexcept {
  if (gPendingCount.load() == 0) return false;
  std::lock_guard<std::mutex> guard(gPendingLock);
  const auto it = std::find_if(gPending.begin(), gPending.end(),
                               [aJournal](const TPendingRetirement& p) { return p.Journal == aJournal; });
  if (it == gPending.end()) return false;
  gPending.erase(it);
  gPendingCount = gPending.size();
  return true;
}

bool TzvBaseJournalEngine::OtherRetirementsPending(const TzvBaseJournalEngine* aExcept) noexcept {
  if (gPendingCount.load() == 0) return false;
  std::lock_guard<std::mutex> guard(gPendingLock);
  return std::any_of(gPending.begin(), gPending.end(),
                     [aExcept](const TPendingRetirement& p) { return p.Journal != aExcept; });
}

void TzvBaseJournalEngine::NoteFolderWorker(const void* aKey, const std::string& aFolder,
                                            std::shared_ptr<std::function<void()>> aDrain,
                                            std::shared_ptr<const TzvFolderWorkerBusy> aBusy) {
  const TFolderId folder = FolderIdOf(aFolder);
  std::lock_guard<std::mutex> guard(gWorkersLock);
  gWorkers.push_back({aKey, folder, std::move(aDrain), std::move(aBusy)});
  gWorkerCount = gWorkers.size();
  gWorkersWithoutFlag = static_cast<std::size_t>(
      std::count_if(gWorkers.begin(), gWorkers.end(), [](const TFolderWorker& w) { return !w.Busy; }));
}

void TzvBaseJournalEngine::ForgetFolderWorker(const void* aKey) noexcept {
  std::lock_guard<std::mutex> guard(gWorkersLock);
  std::erase_if(gWorkers, [aKey](const TFolderWorker& w) { return w.Key == aKey; });
  gWorkerCount = gWorkers.size();
  gWorkersWithoutFlag = static_cast<std::size_t>(
      std::count_if(gWorkers.begin(), gWorkers.end(), [](const TFolderWorker& w) { return !w.Busy; }));
}

void TzvBaseJournalEngine::AwaitFolderWorkers(const TzvString& aFileName) {
  if (gWorkerCount.load() == 0) return;
  // Only workers with a job queued or a failure to raise: an idle worker's drain would return at once, and the
  // folder's lookup (a stat of its path) cost every commit outside a group one system call per file. A job queued
  // after this look is one queued after the drain, as before.
  std::vector<TFolderWorker> busy;
  {
    std::lock_guard<std::mutex> guard(gWorkersLock);
    for (const TFolderWorker& w : gWorkers)
      if (w.Busy == nullptr || w.Busy->Get()) busy.push_back(w);
  }
  if (busy.empty()) return;
  const TFolderId folder = FolderIdOfFile(aFileName);
  // Run outside the lock: a drain waits for file syncs.
  std::vector<std::shared_ptr<std::function<void()>>> drains;
  for (const TFolderWorker& w : busy)
    if (!folder.Known || !w.Folder.Known || w.Folder == folder) drains.push_back(w.Drain);
  for (const auto& drain : drains)
    (*drain)();
}

void TzvBaseJournalEngine::SyncPendingRetirements(const TzvString& aFileName, const TzvBaseJournalEngine* aExcept) {
  AwaitFolderWorkers(aFileName);
  if (gPendingCount.load() == 0) return;
  const TFolderId folder = FolderIdOfFile(aFileName);
  // Under the lock, so that no journal goes while its file is synced; a journal that is being reused meanwhile
  // only gets its retired header made durable earlier than its own seal would.
  std::lock_guard<std::mutex> guard(gPendingLock);
  for (std::size_t i = 0; i < gPending.size();) {
    TPendingRetirement& p = gPending[i];
    if (p.Journal == aExcept || (folder.Known && p.Folder.Known && !(p.Folder == folder))) {
      ++i;
      continue;
    }
    p.Journal->SyncRetirement();
    gPending.erase(gPending.begin() + std::ptrdiff_t(i));
    gPendingCount = gPending.size();
  }
}

namespace {

// Whether a folder worker holds a job or has failed: only such a worker is drained (AwaitFolderWorkers). Without a
// flag set anywhere only a worker registered without one is asked about, under the registry's lock.
bool AnyFolderWorkerBusy() {
  if (gWorkerCount.load() == 0) return false;
  if (TzvFolderWorkerBusy::AnySet()) return true;
  if (gWorkersWithoutFlag.load() == 0) return false;
  std::lock_guard<std::mutex> guard(gWorkersLock);
  return std::any_of(gWorkers.begin(), gWorkers.end(),
                     [](const TFolderWorker& w) { return w.Busy == nullptr || w.Busy->Get(); });
}

// SyncPendingRetirements for aFile, whose name is built only when a busy folder worker or a pending retirement is
// there to look at it (a commit's write-back asks once per file). The workers are looked at before the retirements,
// as SyncPendingRetirements does (a drained worker may leave retirements pending); a worker that takes a job after
// this look takes it after the write-back's drain, as it would after SyncPendingRetirements' own look.
void SyncPendingRetirementsOf(const TzvBaseFile& aFile) {
  if (!AnyFolderWorkerBusy() && gPendingCount.load() == 0) return;
  TzvBaseJournalEngine::SyncPendingRetirements(aFile.FileName());
}

} // namespace

std::size_t TzvBaseJournalEngine::PendingRetirements() noexcept {
  return gPendingCount.load();
}

// ---- flush list ----------------------------------------------------------------------------------------------------

TzvFlushList::~TzvFlushList() {
  // A journal still held belongs to a commit whose write-back failed: its file stays for the repair.
  if (flJournal != nullptr) flJournal->KeepFile();
  zvFreeAndNil(flJournal);
}

void TzvFlushList::AddFile(TzvBaseFile* aFile) {
  if (flMore.empty() && flCount < flInPlace.size()) {
    flInPlace[flCount++] = aFile;
    return;
  }
  if (flMore.empty()) flMore.assign(flInPlace.begin(), flInPlace.begin() + static_cast<std::ptrdiff_t>(flCount));
  flMore.push_back(aFile);
  ++flCount;
}

bool TzvFlushList::HasFile(const TzvBaseFile* aFile) const noexcept {
  for (int32_t i = 0; i < Count(); ++i)
    if (File(i) == aFile) return true;
  return false;
}

namespace {

// The header block's stamp without a copy: its committed image takes the commit's LSN where it stands, when nothing
// can see the image change. That is when no one holds its address (no reader's reference, no write-back that pins
// it, no load or wait: a read window takes its reference before it looks at the lock again, so one that comes now
// gives up while this commit holds the lock), no write-back still has it queued, no snapshot joined the file since
// the block's last commit (such a snapshot reads this image: it would need it kept as an old image), and the image
// is mapped where its notes say (its address, state and write protection stay as they were once the lock is left,
// so every note of it stays good). The file then gets the block queued as a commit of a copy would queue it, and
// the count of committed changes moves as it would. False (nothing changed) where any of that does not hold: the
// caller stamps a copy and commits it.
bool StampHeaderInPlace(TzvReadOnlyBlock* aZero, TzvLSN aLSN) {
  TzvCacheBlock* memory = aZero->boCacheBlock;
  TzvBaseFile* file = aZero->robFile;
  if (aZero->robTrans != nullptr || aZero->robBlockListTail != nullptr || aZero->robNew || aZero->robUnwritten ||
      aZero->Referenced() || memory == nullptr || aZero->boBlockState != TzvCacheBlockState::cbsMapped ||
      memory->State() != TzvCacheBlockState::cbsMapped || aZero->robSnapShotCounter < file->fiSnapShotCounter ||
      file->IsTemporary() || file->fiAttributes.Contains(TzvFileAttribute::zvfaMemTable))
    return false;
  PzvBlock image = memory->Block();
  // Writable only while this holder changes it: nobody could note it meanwhile, so its protection comes back
  // without moving the epoch of the file's slot.
  const bool wasProtected = memory->cbWriteProtected;
  memory->SetWriteProtected(false);
  zvSetBlockLSN(image, aLSN);
  if (wasProtected) memory->ProtectFresh();
  // As the commit of a copy leaves a block without a snapshot to keep an old image for.
  aZero->robKeptAtLastCommit = false;
  aZero->robLastLSN = 0;
  file->fiCountCommittedChange();
  file->WriteBlock(aZero);
  if (file->fiHeaderAccessFactory != nullptr) file->fiUsedBlocks = file->fiHeaderAccessFactory->GetUsedBlocks(image);
  return true;
}

} // namespace

void TzvFlushList::Prepare(TzvBaseTransaction* aTrans, bool aIsWTCommit) {
  TzvBufferManager* bm = aTrans->btBufferManager;
  TzvCacheLock lock(bm);
  flLSN = aTrans->btLSN;
  try {
    for (TzvBaseFile* f = aTrans->btTransFileListHead; f != nullptr; f = f->fiTransNext) {
      if (f->IsTemporary()) continue;
      if (f->fiBlockZero != nullptr) {
        TzvReadOnlyBlock* zero = f->fiBlockZero;
        if (zero->LSN() < aTrans->btLSN && !StampHeaderInPlace(zero, aTrans->btLSN)) {
          zero->MakeDirty(aTrans);
          zvsrAssert(zero->LSN() == aTrans->btLSN, u"the header block does not carry the commit's LSN");
          zero->Commit(false, false);
        }
      } else {
        TzvReleaseMethod release;
        PzvBlock image = bm->GetBlock(f, aTrans, 0, true, release);
        release(image);
        zvsrAssert(f->fiBlockZero != nullptr, u"the header block is not cached after reading it");
        f->fiBlockZero->Commit(false, false);
      }
      f->PrepareFlushFile();
      AddFile(f);
    }
  } catch (...) {
    for (TzvBaseFile* f = aTrans->btTransFileListHead; f != nullptr; f = f->fiTransNext) {
      try {
        f->RollbackUnwritten();
      } catch (...) {
        // The first failure is the one reported.
      }
    }
    throw;
  }
  if (!aIsWTCommit)
    while (aTrans->btTransFileListHead != nullptr)
      aTrans->btTransFileListHead->fiClearTrans();
}

namespace {

// The images a write-back wrote may leave memory now. The commit's own pass ran while they waited to be written, and
// a pass that finds nothing to evict makes the next ones back off: that back-off ends here, and a pass brings the
// cache within its budget again. A pass that fails changes nothing the commit did; the next block access runs one.
// Without a failed pass (the usual case) the lock is not taken: a pass that fails after the look ran after this
// write-back, as it could have taken the lock just after this one.
void AfterWriteBack(TzvBufferManager* aBM) noexcept {
  if (aBM == nullptr) return;
  const auto failedPass = [aBM] {
    for (const std::atomic<uint32_t>& tick : aBM->bmLastCheckFailed)
      if (tick.load(std::memory_order_relaxed) != 0) return true;
    return false;
  };
  if (!failedPass()) return;
  TzvCacheLock lock(aBM);
  bool failed = false;
  for (std::atomic<uint32_t>& tick : aBM->bmLastCheckFailed)
    failed = tick.exchange(0, std::memory_order_relaxed) != 0 || failed;
  if (!failed) return;
  try {
    aBM->bmRemoveExcessBlocks(false, false);
  } catch (...) {
  }
}

} // namespace

void TzvFlushList::Flush(bool aForceFailSafe) {
  if (zvFatalExceptionFlag.load()) throw EzvServerException(zvrcTransactionCorrupt, TzvString(zvFatalErrorMessage));
  // A commit of reads and temporary files only: nothing to write, log or retire.
  if (flCount == 0 && flJournal == nullptr && flReplicationLog == nullptr) return;
  if (flReplicationLog != nullptr) flReplicationLog->BeginTrans(flLSN);
  const bool failSafe = aForceFailSafe || flJournal != nullptr;
  const int32_t count = Count();
  int32_t done = 0;
  std::exception_ptr error;
  try {
    for (; done < count; ++done) {
      TzvBaseFile* file = File(done);
      // No journal of an earlier commit whose retirement is not durable yet may replay over what this commit writes.
      // A group's leader (flSyncLater) leaves the folder's worker alone: its journal carries what is still live.
      if (!flSyncLater) SyncPendingRetirementsOf(*file);
      file->fiJournaledFlush = flJournal != nullptr;
      struct TClear {
        TzvBaseFile* File;
        ~TClear() { File->fiJournaledFlush = false; }
      } clear{file};
      file->FlushFile(failSafe && !flSyncLater, flReplicationLog);
    }
  } catch (...) {
    error = std::current_exception();
  }
  if (flReplicationLog != nullptr) flReplicationLog->EndTrans();
  if (count > 0) AfterWriteBack(File(0)->fiBufMgr);
  if (!error) {
    // Deferred: the caller syncs the files and retires the journal.
    if (!flSyncLater) RetireJournal();
    return;
  }
  // The commit stands in memory; the files not written keep their queued blocks and are marked, and the journal
  // stays for the repair at the next open of the folder. The files written before the failure are held too: the
  // journal names them, and a replay would put their before-images back over any later commit.
  std::vector<TzvBaseFile*> failed;
  for (int32_t i = 0; i < count; ++i) {
    if (i >= done || flJournal != nullptr) File(i)->fiFlushFailed = true;
    if (i >= done) failed.push_back(File(i));
  }
  HandOverJournal(std::move(failed));
  throw EzvCommitNotDurableException(
      zvrcCommitNotDurable,
      u"The transaction was committed and is visible, but it is not yet durable: writing the file \"%s\" failed: %s",
      {File(done)->FileName(), zvExceptionText(error)});
}

void TzvFlushList::RetireJournal() {
  if (flJournal == nullptr) return;
  try {
    flJournal->Retire();
  } catch (...) {
    // Every file is written, but a journal left behind could be replayed over later commits of these files: they
    // stay held until it is gone, and the commit is reported not durable.
    for (int32_t i = 0; i < Count(); ++i)
      File(i)->fiFlushFailed = true;
    const TzvString name = flJournal->FileName();
    const TzvString text = zvExceptionText(std::current_exception());
    HandOverJournal({});
    throw EzvCommitNotDurableException(
        zvrcCommitNotDurable,
        u"The transaction was committed and is visible, but it is not yet durable: its journal \"%s\" could not be "
        u"removed: %s",
        {name, text});
  }
  zvFreeAndNil(flJournal);
}

void TzvFlushList::HandOverJournal(std::vector<TzvBaseFile*> aPending) {
  if (flJournal == nullptr || flCount == 0) return;
  std::vector<TzvBaseFile*> files;
  for (int32_t i = 0; i < Count(); ++i)
    files.push_back(File(i));
  files.front()->fiBufMgr->bmKeepJournal(flJournal, std::move(files), std::move(aPending));
  flJournal = nullptr;
}

// ---- journals of failed write-backs --------------------------------------------------------------------------------

bool TzvBufferManager::TzvKeptJournal::Names(const TzvBaseFile* aFile) const noexcept {
  return std::find(Files.begin(), Files.end(), aFile) != Files.end();
}

void TzvBufferManager::bmHoldReopenedFile(TzvBaseFile* aFile) {
  for (TzvKeptJournal& kept : bmKeptJournals) {
    if (std::find(kept.Left.begin(), kept.Left.end(), aFile->FileName()) == kept.Left.end() || kept.Names(aFile))
      continue;
    kept.Files.push_back(aFile);
    aFile->fiFlushFailed = true;
  }
}

bool TzvBufferManager::bmKeptJournalNames(const TzvBaseFile* aFile) const noexcept {
  return std::any_of(bmKeptJournals.begin(), bmKeptJournals.end(),
                     [aFile](const TzvKeptJournal& aKept) { return aKept.Names(aFile); });
}

void TzvBufferManager::bmKeepJournal(TzvBaseJournalEngine* aJournal, std::vector<TzvBaseFile*> aFiles,
                                     std::vector<TzvBaseFile*> aPending) {
  TzvCacheLock lock(this);
  // Told to keep its file only if the cache goes before the journal could be retired.
  bmKeptJournals.push_back({aJournal, std::move(aFiles), std::move(aPending), {}, false});
}

void TzvBufferManager::bmRewriteFile(TzvBaseFile* aFile) {
  try {
    TzvBaseJournalEngine::SyncPendingRetirements(aFile->FileName());
    aFile->FlushFile(true, nullptr);
  } catch (...) {
    throw EzvServerException(zvrcTransactionCorrupt,
                             u"The file \"%s\" could not be written at an earlier commit. No commit took place.",
                             {aFile->FileName()});
  }
}

void TzvBufferManager::bmCompleteKeptJournal(std::size_t aIndex) {
  TzvKeptJournal& kept = bmKeptJournals[aIndex];
  // The files of that commit not yet written are written and synced first; only then may its journal go.
  while (!kept.Pending.empty()) {
    bmRewriteFile(kept.Pending.back());
    kept.Pending.pop_back();
  }
  try {
    kept.Journal->Retire();
  } catch (...) {
    throw EzvServerException(zvrcTransactionCorrupt,
                             u"The journal \"%s\" of an earlier commit could not be removed. No commit took place.",
                             {kept.Journal->FileName()});
  }
  zvFreeAndNil(kept.Journal);
  const std::vector<TzvBaseFile*> files = std::move(kept.Files);
  bmKeptJournals.erase(bmKeptJournals.begin() + static_cast<std::ptrdiff_t>(aIndex));
  for (TzvBaseFile* f : files)
    if (!bmKeptJournalNames(f)) f->fiFlushFailed = false;
}

void TzvBufferManager::bmRetryFailedFile(TzvBaseFile* aFile) {
  TzvCacheLock lock(this);
  bmRewriteFile(aFile);
  for (std::size_t i = 0; i < bmKeptJournals.size();) {
    const TzvKeptJournal& kept = bmKeptJournals[i];
    if (!kept.Names(aFile)) {
      ++i;
      continue;
    }
    if (kept.Stuck)
      throw EzvServerException(zvrcTransactionCorrupt,
                               u"The file \"%s\" waits for the repair of an earlier commit at the next open of its "
                               u"folder (journal \"%s\"). No commit took place.",
                               {aFile->FileName(), kept.Journal->FileName()});
    bmCompleteKeptJournal(i);
  }
  if (!bmKeptJournalNames(aFile)) aFile->fiFlushFailed = false;
}

void TzvBufferManager::bmRetryKeptJournals() noexcept {
  TzvCacheLock lock(this);
  for (std::size_t i = 0; i < bmKeptJournals.size();) {
    if (bmKeptJournals[i].Stuck) {
      ++i;
      continue;
    }
    try {
      bmCompleteKeptJournal(i);
    } catch (...) {
      // Still failing: the files stay held, the next tick or commit tries again.
      ++i;
    }
  }
}

void TzvBufferManager::bmForgetKeptFile(TzvBaseFile* aFile) noexcept {
  for (TzvKeptJournal& kept : bmKeptJournals) {
    if (!kept.Names(aFile)) continue;
    kept.Files.erase(std::remove(kept.Files.begin(), kept.Files.end(), aFile), kept.Files.end());
    kept.Left.push_back(aFile->FileName());
    const auto it = std::find(kept.Pending.begin(), kept.Pending.end(), aFile);
    if (it == kept.Pending.end()) continue;
    kept.Pending.erase(it);
    kept.Stuck = true;
  }
}

// ---- the cache's side of journals ----------------------------------------------------------------------------------

TzvBaseJournalEngine::TzvJournalBlock TzvBaseJournalEngine::DescribeBlock(const TzvReadOnlyBlock* aBlock) noexcept {
  const TzvModifiedBlock* copy = aBlock->robBlockListTail;
  return {aBlock->robFile, aBlock->robBlockNum, copy != nullptr && !copy->mbDiscarded, aBlock->robNew};
}

void TzvBaseJournalEngine::DiskImage(TzvReadOnlyBlock* aBlock, TzvBaseTransaction* aTrans, bool aBeforeImage,
                                     void* aOut, std::vector<uint8_t>& aScratch) {
  TzvBaseFile* file = aBlock->robFile;
  const uint32_t size = file->PhysicalBlockSize();
  TzvModifiedBlock* copy = aBlock->robTrans == aTrans ? aBlock->robBlockListTail : nullptr;
  TzvCacheBlock* memory = aBeforeImage ? aBlock->boCacheBlock : copy != nullptr ? copy->boCacheBlock : nullptr;
  const bool loading = static_cast<bool>(aBlock->robLoading);
  if (aBeforeImage && memory == nullptr && !aBlock->robNew && !loading && aBlock->robBlockNum != 0) {
    file->ReadFileExactAt(int64_t(aBlock->robBlockNum) * size, size, aOut);
    if (file->fiBufMgr != nullptr) file->fiBufMgr->CountBlocksRead(1);
  } else if (memory != nullptr && memory->State() == TzvCacheBlockState::cbsStored && !loading &&
             memory->Bytes() == int64_t(size)) {
    aScratch.resize(size);
    memory->CopyTo(aScratch.data());
    file->fiDiskImage(aBlock->robBlockNum, aScratch.data(), aBlock->robEncryptionCookie, aOut);
  } else {
    TzvBlockGuard image;
    image.Block = aBlock->Block(aBeforeImage ? nullptr : aTrans, false, image.Method, file);
    file->fiDiskImage(aBlock->robBlockNum, image.Block, aBlock->robEncryptionCookie, aOut);
    image.Release();
  }
}
