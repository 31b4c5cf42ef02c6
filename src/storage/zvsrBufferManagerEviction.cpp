// The replacement policy of the block cache: the passes over the per-tier recency lists, the eviction decision of
// each kind of block object and the trimming of the tracked lists. Everything here runs under the cache lock.
#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <string>

#include "zvllComponent.h"
#include "zvllMemoryManager.h"
#include "zvllSessionNotifications.h"
#include "zvllSync.h"
#include "zvsdSimpleLock.h"
#include "zvsrBufferManagerPrivate.h"

namespace {

constexpr int kMapped = zvTier(TzvCacheBlockState::cbsMapped);
constexpr int kAllocated = zvTier(TzvCacheBlockState::cbsAllocated);
constexpr uint32_t kBackOffMs = 1000;
constexpr uint32_t kPassLimitMs = 150;
constexpr int32_t kCleanupEvery = 64;

// A tick stamp that is never 0, since 0 means "no failed pass".
uint32_t Stamp() noexcept {
  const uint32_t now = zvGetTickCount();
  return now != 0 ? now : 1;
}

constexpr uint32_t kWarningIntervalMs = 60000;
std::atomic<TzvCacheWarningHook> gWarningHook{nullptr};

bool EmergencyConcerns(TzvCacheBlockState aState) noexcept {
  if (aState == TzvCacheBlockState::cbsMapped) return zvAddressSpaceEmergency() || zvPhysicalEmergency();
  return zvPhysicalEmergency();
}

// Clears a flag at the end of a scope, also when the scope raises.
class TzvPassGuard {
public:
  explicit TzvPassGuard(bool& aFlag) noexcept : fFlag(aFlag) { fFlag = true; }
  ~TzvPassGuard() { fFlag = false; }
  TzvPassGuard(const TzvPassGuard&) = delete;
  TzvPassGuard& operator=(const TzvPassGuard&) = delete;

private:
  bool& fFlag;
};

} // namespace

// ---- moving memory down ----------------------------------------------------------------------------------------------

bool TzvCacheBlock::Evict(bool aUseAllocated, bool aForce) {
  if (cbState == TzvCacheBlockState::cbsMapped && aUseAllocated && !(aForce && zvPhysicalEmergency())) {
    SetState(TzvCacheBlockState::cbsAllocated);
    return true;
  }
  if (cbState != TzvCacheBlockState::cbsStored && cbTempStore != nullptr && cbTempStore->HasSpaceFor(cbSize)) {
    SetState(TzvCacheBlockState::cbsStored);
    return true;
  }
  return false;
}

TzvCacheBlock* TzvBlockObject::ReleaseOwnNotedCacheBlock(bool aCountIt, bool aNotedAgain) {
  TzvCacheBlock* cb = boCacheBlock;
  boCacheBlock = nullptr;
  boImage = nullptr;
  // Its free then leaves the epoch where it is as well, unless an object that notes images takes it first.
  if (cb != nullptr && !aNotedAgain) cb->cbUnnoted = true;
  UpdateBlockList(aCountIt);
  return cb;
}

bool TzvBlockObject::Evict(bool aForce) {
  if (boCacheBlock == nullptr || !boCacheBlock->Evict(boBufferManager->bmUseAllocated, aForce)) return false;
  UpdateBlockList(true);
  return true;
}

// ---- the decision of each kind of object -------------------------------------------------------------------------------

TzvEvictResult TzvReadOnlyBlock::CheckedEvict(bool aForce) {
  TzvBufferManager* bm = boBufferManager;
  if (Referenced() || HeldForCommit() || bm->bmIsOrphan(this)) return TzvEvictResult::erNone;
  const bool listedMapped = boBlockState == TzvCacheBlockState::cbsMapped;
  // An image waiting to be written never leaves memory; it may only give up its mapping.
  if (robUnwritten) {
    if (bm->bmUseAllocated && listedMapped) return Evict(aForce) ? TzvEvictResult::erThis : TzvEvictResult::erNone;
    return TzvEvictResult::erNone;
  }
  // A temporary file has no disk image: its committed images go down to the temporary storage, never away.
  // Once stored, the object itself goes as well where nothing else needs it (a compact entry of the block map).
  if (robFile->IsTemporary() && !robNew) {
    if (!Evict(aForce)) return TzvEvictResult::erNone;
    TryCompact();
    return TzvEvictResult::erThis;
  }
  if (boBlockState == TzvCacheBlockState::cbsAllocated || (listedMapped && !bm->bmUseAllocated) ||
      (aForce && zvPhysicalEmergency())) {
    // The file holds this image: the memory goes, and the whole object when nothing else needs it. Nobody holds
    // the image and the copies have memory of their own, so this object's note is the only one of its address: once
    // the cache is smaller than the files every read beyond it evicts a block, and a move of the file's epoch each
    // time would send nearly every fetch of the file's blocks through their memory objects.
    TzvCacheBlock::DeleteSparingPage(ReleaseOwnNotedCacheBlock(true), bm);
    if (robBlockListTail == nullptr && robTrans == nullptr && robSnapShotBlockHead == nullptr) bm->bmDropBlock(this);
    return TzvEvictResult::erThis;
  }
  if (listedMapped) return Evict(aForce) ? TzvEvictResult::erThis : TzvEvictResult::erNone;
  return TzvEvictResult::erNone;
}

bool TzvReadOnlyBlock::DropIfIdle() {
  if (boCacheBlock != nullptr || robNew || robUnwritten || robFile->IsTemporary() || Referenced() ||
      HeldForCommit() || robBlockListTail != nullptr || robTrans != nullptr || robSnapShotBlockHead != nullptr ||
      boBufferManager->bmIsOrphan(this))
    return false;
  boBufferManager->bmDropBlock(this);
  return true;
}

TzvEvictResult TzvModifiedBlock::CheckedEvict(bool aForce) {
  // Write-through files keep their copies private while the transaction runs: a copy is spilled like any other.
  if (mbReadOnlyBlock->Referenced() || mbReadOnlyBlock->HeldForCommit()) return TzvEvictResult::erNone;
  return Evict(aForce) ? TzvEvictResult::erThis : TzvEvictResult::erNone;
}

TzvEvictResult TzvScratchBlock::CheckedEvict(bool aForce) {
  if (sbRefCount > 0) return TzvEvictResult::erNone;
  return Evict(aForce) ? TzvEvictResult::erThis : TzvEvictResult::erNone;
}

// ---- the passes -----------------------------------------------------------------------------------------------------------

int32_t TzvBufferManager::bmBookkeepingCharge() const noexcept {
  return bmChargedPages(bmBookkeepingPages(), bmMaxPages[kMapped][0].load(std::memory_order_relaxed) +
                            bmMaxPages[kMapped][1].load(std::memory_order_relaxed));
}

bool TzvBufferManager::bmBookkeepingBeyondBudget() const noexcept {
  const int32_t budget = bmMaxPages[kMapped][0] + bmMaxPages[kMapped][1];
  return bmBookkeepingPages() > budget - budget / 8;
}

bool TzvBufferManager::bmExcessPagesExist(TzvCacheBlockState aState, int aClass, int32_t& aCountdown) {
  const int s = zvTier(aState);
  const int32_t used = aClass < 0 ? bmBlockListCount[s][0][zvcListUsed] + bmBlockListCount[s][1][zvcListUsed]
                                  : bmBlockListCount[s][aClass][zvcListUsed].load();
  int32_t budget = aClass < 0 ? bmMaxPages[s][0] + bmMaxPages[s][1] : bmMaxPages[s][aClass].load();
  if (s == kMapped) {
    // The bookkeeping's charge comes off the recently-used class first, the rest off the frequently-used one: the
    // two shares add up to the charge, so a tier over budget always has a class over its share.
    const int32_t charge = bmBookkeepingCharge();
    const int32_t first = std::min<int32_t>(charge, bmMaxPages[s][0]);
    budget -= aClass < 0 ? charge : aClass == 0 ? first : charge - first;
  }
  if (used > budget) return true;
  if (!EmergencyConcerns(aState)) return false;
  if (--aCountdown <= 0) {
    zvForceCleanup();
    aCountdown = kCleanupEvery;
  }
  return EmergencyConcerns(aState);
}

void TzvBufferManager::bmRemoveExcessUsedBlocks(TzvCacheBlockState aState, bool aForce) {
  const int s = zvTier(aState);
  const uint32_t lastFailed = bmLastCheckFailed[s].load(std::memory_order_relaxed);
  if (!aForce && lastFailed != 0 && zvGetTickCount() - lastFailed <= kBackOffMs &&
      bmUsedPages(aState) <= bmFailedPassPages[s] + bmBackOffGrowth(s))
    return;
  int32_t countdown = kCleanupEvery;
  if (!bmExcessPagesExist(aState, -1, countdown)) {
    // Bulk loading comes back after a quiet period under budget (it needs the physical-page mode).
    if (!bmCacheIsCold && bmUseAllocated && bmCacheIsColdCheckState == aState && !zvAddressSpaceEmergency() &&
        !zvPhysicalEmergency()) {
      const uint32_t now = zvGetTickCount();
      const bool quiet = (!bmChunkEmergencySeen || now - bmChunkEmergency > 5000) &&
                         (!bmPhysicalEmergencySeen || now - bmPhysicalEmergency > 5000);
      const int32_t used = bmBlockListCount[s][0][zvcListUsed] + bmBlockListCount[s][1][zvcListUsed];
      if (quiet && used < bmMaxPages[s][0] + bmMaxPages[s][1]) SetCacheIsCold(true);
    }
    return;
  }
  if (bmUseAllocated && bmCacheIsColdCheckState == aState) SetCacheIsCold(false);
  const uint32_t start = Stamp();
  do {
    bmLastCheckFailed[s].store(start, std::memory_order_relaxed);
    for (int f = 0; f < 2; ++f) {
      TzvBlockObject* obj = bmBlockListHead[s][f][zvcListUsed];
      while (obj != nullptr) {
        if (!bmExcessPagesExist(aState, f, countdown)) break;
        TzvBlockObject* const next = obj->boBlockNext[s];
        const TzvEvictResult r = obj->CheckedEvict(aForce);
        if (r == TzvEvictResult::erThis) {
          bmLastCheckFailed[s].store(0, std::memory_order_relaxed);
          // Within budget first: the usual end of a pass needs no clock read.
          if (!bmExcessPagesExist(aState, -1, countdown)) return;
          if (!aForce && zvGetTickCount() - start > kPassLimitMs) return;
        } else if (r == TzvEvictResult::erMany) {
          bmLastCheckFailed[s].store(0, std::memory_order_relaxed);
          if (!aForce) return;
          break;
        }
        obj = next;
      }
    }
  } while (bmExcessPagesExist(aState, -1, countdown) && bmLastCheckFailed[s].load(std::memory_order_relaxed) == 0);
  if (bmLastCheckFailed[s].load(std::memory_order_relaxed) != 0) {
    bmFailedPassPages[s] = bmUsedPages(aState);
    bmWarnBeyondBudget();
  }
}

int32_t TzvBufferManager::bmPagesBeyondBudget() const noexcept {
  int64_t beyond = 0;
  for (int s : {kMapped, kAllocated}) {
    int64_t over = int64_t(bmBlockListCount[s][0][zvcListUsed]) + bmBlockListCount[s][1][zvcListUsed] -
                   (int64_t(bmMaxPages[s][0]) + bmMaxPages[s][1]);
    if (s == kMapped) over += bmBookkeepingPages();
    if (over > 0) beyond += over;
  }
  return static_cast<int32_t>(std::min<int64_t>(beyond, INT32_MAX));
}

void TzvBufferManager::bmWarnBeyondBudget() {
  const TzvCacheWarningHook hook = gWarningHook.load();
  const int32_t pages = bmPagesBeyondBudget();
  if (hook == nullptr || pages <= 0) return;
  const uint32_t now = zvGetTickCount();
  if (bmBeyondBudgetWarned && now - bmBeyondBudgetWarning < kWarningIntervalMs) return;
  bmBeyondBudgetWarned = true;
  bmBeyondBudgetWarning = now;
  if (bmBookkeepingBeyondBudget())
    hook(zvFormat(u"The block cache holds %s kbyte beyond its budget: the records it keeps of the blocks that open "
                  u"transactions changed and snapshots read need more than the budget leaves",
                  {zvIntToStr(int64_t(pages) * 4)}));
  else
    hook(zvFormat(u"The block cache holds %s kbyte beyond its budget: images that are in use, changed by open "
                  u"transactions or waiting to be written cannot leave memory without temporary storage",
                  {zvIntToStr(int64_t(pages) * 4)}));
}

TzvCacheWarningHook zvSetCacheWarningHook(TzvCacheWarningHook aHook) noexcept {
  return gWarningHook.exchange(aHook);
}

void TzvBufferManager::bmRemoveExcessUsedBlocks(bool aForceMapped, bool aForceAllocated) {
  if (aForceAllocated && zvPhysicalEmergency()) {
    bmRemoveExcessUsedBlocks(TzvCacheBlockState::cbsAllocated, true);
    if (zvPhysicalEmergency())
      aForceMapped = true;
    else
      aForceAllocated = false;
  }
  bmRemoveExcessUsedBlocks(TzvCacheBlockState::cbsMapped, aForceMapped);
  bmRemoveExcessUsedBlocks(TzvCacheBlockState::cbsAllocated, aForceAllocated);
  // Bookkeeping beyond what the budget can hold: the passes keep the images within the eighth left for them, so
  // none of them fails, but the cache holds more than its budget.
  if (bmBookkeepingBeyondBudget()) bmWarnBeyondBudget();
}

void TzvBufferManager::bmRemoveExcessTrackedBlocks() {
  for (int s : {kMapped, kAllocated})
    for (int f = 0; f < 2; ++f)
      while (bmBlockListHead[s][f][zvcListTracked] != nullptr &&
             bmBlockListCount[s][f][zvcListTracked] > bmMaxPages[s][!f]) {
        TzvBlockObject* obj = bmBlockListHead[s][f][zvcListTracked];
        obj->StopTracking(static_cast<TzvCacheBlockState>(s));
        obj->boBlockCacheHit[s] = 0; // the object's history in the tier is forgotten
      }
}

void TzvBufferManager::bmRemoveExcessBlocks(bool aForceMapped, bool aForceAllocated) {
  // Orphans whose last holder has let go are freed on every pass.
  if (!bmOrphans.empty() || !bmRetired.empty()) bmReapOrphans();
  if (bmInEvictionPass) return;
  // The usual end of a block access: without an emergency and with every tier within budget the passes below change
  // nothing, so they are not walked.
  if (!aForceMapped && !aForceAllocated && bmNothingExcess(bmBookkeepingCharge())) return;
  const TzvPassGuard guard(bmInEvictionPass);
  if (aForceMapped && zvAddressSpaceEmergency()) {
    bmChunkEmergency = zvGetTickCount();
    bmChunkEmergencySeen = true;
  }
  if (aForceAllocated && zvPhysicalEmergency()) {
    bmPhysicalEmergency = zvGetTickCount();
    bmPhysicalEmergencySeen = true;
  }
  bmRemoveExcessUsedBlocks(aForceMapped, aForceAllocated);
  bmRemoveExcessTrackedBlocks();
}

// ---- bulk loading ---------------------------------------------------------------------------------------------------------

TzvReadOnlyBlock* TzvBufferManager::bmBulkLoadBlocks(TzvBaseFile* aFile, TzvBlockNumber aBlockNumber) {
  // Encrypted images need per-block decoding; a leaf that is already well filled gains little.
  if (aFile->fiEncryptionEngine != nullptr) return nullptr;
  TzvBlockContainer* leaf = bmFindContainer(aFile, aBlockNumber);
  if (leaf != nullptr && leaf->bcCount > 64) return nullptr;
  constexpr int32_t kRun = zvMapableBlocksPerCall;
  const TzvBlockSizeAll sizeAll = zvToBlockSizeAll(aFile->fiBlockSize);
  const uint32_t size = aFile->PhysicalBlockSize();
  TzvMapableBlockHandles handles{};
  zvMapableBlocksAllocate(static_cast<int32_t>(sizeAll), handles);
  const TzvMapableBlockHandles mapped = handles;
  std::array<void*, kRun> addresses{};
  auto disposeFree = [&handles] {
    for (TzvMapableBlockHandle& h : handles)
      if (h != 0) {
        zvMapableBlockDispose(h);
        h = 0;
      }
  };
  try {
    zvMapableBlocksLock(mapped.data(), addresses.data(), kRun);
  } catch (...) {
    disposeFree();
    throw;
  }
  // One read needs one contiguous area.
  auto* area = static_cast<uint8_t*>(addresses[0]);
  for (int32_t t = 1; t < kRun; ++t)
    if (addresses[std::size_t(t)] != area + std::size_t(t) * size) {
      zvMapableBlocksUnlock(mapped.data(), addresses.data(), kRun);
      disposeFree();
      return nullptr;
    }
  const TzvBlockNumber start = aBlockNumber & ~TzvBlockNumber(0xFF);
  TzvBaseTempStorage* store = aFile->fiTempStore != nullptr ? aFile->fiTempStore : bmTempStore;
  TzvRef<IzvManualEvent> event = GetManualEvent();
  std::array<TzvReadOnlyBlock*, kRun> made{};
  for (int32_t t = 0; t < kRun; ++t) {
    const TzvBlockNumber n = start + TzvBlockNumber(t);
    if (n == 0 ? aFile->fiBlockZero != nullptr : leaf != nullptr && leaf->bcSlots[t].bsWord != 0) continue;
    auto* obj = new (bmBlockObjects) TzvReadOnlyBlock(this, aFile, n, false);
    obj->SetCacheBlock(new (bmMemoryObjects) TzvCacheBlock(sizeAll, store, obj, handles[std::size_t(t)]));
    handles[std::size_t(t)] = 0;
    obj->SetLoading(event);
    obj->boWasBulkLoaded = TzvWasBulkLoaded::wblYes;
    obj->AddToFile();
    obj->AddToInUseList();
    made[std::size_t(t)] = obj;
    if (leaf == nullptr) leaf = bmFindContainer(aFile, aBlockNumber);
  }
  uint32_t count = 0;
  std::exception_ptr error;
  {
    TzvCacheUnlock unlock(this);
    try {
      count = aFile->ReadFileAt(int64_t(start) * size, uint32_t(kRun) * size, area) / size;
    } catch (...) {
      error = std::current_exception();
    }
  }
  if (!error)
    for (uint32_t t = 0; t < count; ++t)
      if (made[t] != nullptr) made[t]->robLastLSN = zvBlockLSN(area + std::size_t(t) * size);
  zvMapableBlocksUnlock(mapped.data(), addresses.data(), kRun);
  if (error) {
    // Nothing was loaded: the new objects give their memory back and a later access reads them again.
    for (TzvReadOnlyBlock* obj : made)
      if (obj != nullptr) {
        obj->SetLoading(nullptr);
        obj->FreeCacheBlock(false);
      }
    disposeFree();
    event->SetEvent();
    std::rethrow_exception(error);
  }
  bmBlocksRead.fetch_add(count, std::memory_order_relaxed);
  TzvSessionStats::Count(TzvSessionStatsCounter::sscBlocksRead, count);
  TzvReadOnlyBlock* result = nullptr;
  for (int32_t t = 0; t < kRun; ++t) {
    TzvReadOnlyBlock* obj = made[std::size_t(t)];
    if (obj == nullptr) continue;
    obj->SetLoading(nullptr);
    if (uint32_t(t) < count) {
      if (start + TzvBlockNumber(t) == aBlockNumber) result = obj;
    } else if (obj->robWaiting) {
      obj->FreeCacheBlock(false); // past the end: the waiter reads it the ordinary way
    } else {
      bmDropBlock(obj);
    }
  }
  disposeFree();
  if (result == nullptr && aBlockNumber - start < count) result = bmFindBlock(aFile, aBlockNumber);
  if (result != nullptr && result->boWasBulkLoaded == TzvWasBulkLoaded::wblYes) {
    result->boWasBulkLoaded = TzvWasBulkLoaded::wblYesTrigger;
    zvsrAddUnderLock<int64_t>(bmBlockCacheHit[zvTier(TzvCacheBlockState::cbsStored)][result->boBlockFreqUse][0], 1);
  }
  zvsrAddUnderLock<int64_t>(bmBulkBlockLoad, 1);
  event->SetEvent();
  return result;
}

// ---- census --------------------------------------------------------------------------------------------------------

TzvBufferManager::TzvCacheCensus TzvBufferManager::Census() {
  TzvCacheCensus census;
  TzvCacheLock lock(this);
  for (int s : {kMapped, kAllocated})
    for (int f = 0; f < 2; ++f)
      for (TzvBlockObject* obj = bmBlockListHead[s][f][zvcListUsed]; obj != nullptr; obj = obj->boBlockNext[s]) {
        const int64_t pages = zvBlockSizePages(obj->boBlockSize);
        if (auto* block = dynamic_cast<TzvReadOnlyBlock*>(obj)) {
          const int k = block->robFile->IsTemporary() ? 1 : 0;
          census.Committed[k] += pages;
          if (block->Referenced() || block->HeldForCommit() || block->robUnwritten) census.Pinned[k] += pages;
        } else if (auto* copy = dynamic_cast<TzvModifiedBlock*>(obj)) {
          const TzvReadOnlyBlock* owner = copy->mbReadOnlyBlock;
          const int k = owner->robFile->IsTemporary() ? 1 : 0;
          census.Copies[k] += pages;
          if (owner->Referenced() || owner->HeldForCommit()) census.Pinned[k] += pages;
        } else if (dynamic_cast<TzvScratchBlock*>(obj) != nullptr) {
          census.Scratch += pages;
        } else {
          census.OldImages += pages;
        }
      }
  return census;
}

std::string TzvBufferManager::CheckLists() {
  TzvCacheLock lock(this);
  std::string faults;
  auto fault = [&faults](int aTier, int aClass, int aKind, const char* aWhat) {
    faults += "tier " + std::to_string(aTier) + " class " + std::to_string(aClass) +
              (aKind == zvcListUsed ? " used: " : " tracked: ") + aWhat + "\n";
  };
  for (int t = 0; t < zvcCacheTiers; ++t)
    for (int c = 0; c < 2; ++c)
      for (int k : {zvcListTracked, zvcListUsed}) {
        int64_t pages = 0;
        const TzvBlockObject* prev = nullptr;
        int64_t steps = 0;
        for (const TzvBlockObject* obj = bmBlockListHead[t][c][k]; obj != nullptr; obj = obj->boBlockNext[t]) {
          if (++steps > (int64_t(1) << 26)) {
            fault(t, c, k, "the list does not end");
            break;
          }
          if (obj->boBlockPrev[t] != prev) fault(t, c, k, "a back link is wrong");
          if (k == zvcListUsed) {
            if (zvTier(obj->boBlockState) != t || obj->boBlockFreqUse != (c == 1))
              fault(t, c, k, "an object carries another tier or class");
            if (obj->boCacheBlock == nullptr || zvTier(obj->boCacheBlock->State()) != t)
              fault(t, c, k, "an object's memory is not of the list's tier");
          } else if ((obj->boBlockTracked & (1u << t)) == 0) {
            fault(t, c, k, "an object is not marked tracked");
          }
          pages += zvBlockSizePages(obj->boBlockSize);
          prev = obj;
        }
        if (bmBlockListTail[t][c][k] != prev) fault(t, c, k, "the tail is not the last object");
        if (bmBlockListCount[t][c][k].load(std::memory_order_relaxed) != pages)
          fault(t, c, k, ("counts " + std::to_string(bmBlockListCount[t][c][k].load()) + " pages, holds " +
                          std::to_string(pages)).c_str());
      }
  return faults;
}
