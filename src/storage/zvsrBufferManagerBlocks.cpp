// The objects the block cache is made of: cache memory, committed blocks, private copies, scratch blocks, and the
// block access of the storage engines.
#include <sys/mman.h>

#include <algorithm>
#include <array>

#include "zvllConst.h"
#include "zvllHandleTable.h"
#include "zvplVirtualMemory.h"
#include "zvsrBufferManagerPrivate.h"

// ---- cache memory --------------------------------------------------------------------------------------------------

namespace {
std::atomic<bool> gCacheWriteProtection{false};
std::atomic<int64_t> gPagesGivenBack{0};
} // namespace

void zvsrSetCacheWriteProtection(bool aOn) noexcept {
  gCacheWriteProtection.store(aOn, std::memory_order_relaxed);
}
bool zvsrCacheWriteProtection() noexcept {
  return gCacheWriteProtection.load(std::memory_order_relaxed);
}

void TzvCacheBlock::UpdateProtection() noexcept {
#ifndef NDEBUG
  if (!gCacheWriteProtection.load(std::memory_order_relaxed)) return;
  if (cbState != TzvCacheBlockState::cbsMapped || cbBlock == nullptr) return;
  if ((reinterpret_cast<uintptr_t>(cbBlock) & 4095) != 0) return;
  ::mprotect(cbBlock, static_cast<std::size_t>(zvBlockSizeAllBytes(cbSize)),
             cbWriteProtected ? PROT_READ : PROT_READ | PROT_WRITE);
#endif
}

TzvCacheBlock::TzvCacheBlock(TzvBlockSizeAll aSize, TzvBaseTempStorage* aTempStore, TzvBlockObject* aOwner)
    : cbTempStore(aTempStore), cbValidate(aOwner), cbSize(aSize), cbEpochSlot(zvsrEpochSlotOf(aOwner)) {
  zvsrAssert(aTempStore != nullptr, u"cache memory needs a temporary storage");
  if (aOwner == nullptr || !aOwner->boBufferManager->bmTakeSparePage(static_cast<int32_t>(aSize), cbHandle))
    cbHandle = zvMapableBlockAllocate(static_cast<int32_t>(aSize));
  cbState = TzvCacheBlockState::cbsAllocated;
  try {
    SetState(TzvCacheBlockState::cbsMapped);
  } catch (...) {
    zvMapableBlockDispose(cbHandle);
    throw;
  }
  UpdateProtection();
  ++cbTempStore->tsCacheBlocks;
  cbTempStore->CountResident(Bytes());
}

TzvCacheBlock::TzvCacheBlock(TzvBlockSizeAll aSize, TzvBaseTempStorage* aTempStore, TzvBlockObject* aOwner,
                             TzvMapableBlockHandle aMapableBlock)
    : cbTempStore(aTempStore), cbValidate(aOwner), cbHandle(aMapableBlock), cbSize(aSize),
      cbEpochSlot(zvsrEpochSlotOf(aOwner)) {
  zvsrAssert(aTempStore != nullptr, u"cache memory needs a temporary storage");
  zvsrAssert(aMapableBlock != 0, u"cache memory cannot adopt mapable block 0");
  cbState = TzvCacheBlockState::cbsAllocated;
  ++cbTempStore->tsCacheBlocks;
  cbTempStore->CountResident(Bytes());
}

TzvCacheBlock::TzvCacheBlock(TzvBlockSizeAll aSize, TzvBaseTempStorage* aTempStore, TzvBlockObject* aOwner,
                             TzvStoredImage aStored) noexcept
    : cbTempStore(aTempStore), cbValidate(aOwner), cbTempNum(aStored.siNum), cbSize(aSize),
      cbState(TzvCacheBlockState::cbsStored), cbNeverStored(false), cbEpochSlot(zvsrEpochSlotOf(aOwner)) {
  ++cbTempStore->tsCacheBlocks;
}

TzvCacheBlock::TzvCacheBlock(TzvCacheBlock* aSource, TzvBlockObject* aOwner)
    : TzvCacheBlock(aSource->cbSize, aSource->cbTempStore, aOwner) {
  // The memory is complete once the delegated constructor has run: when the copy raises, the destructor gives it
  // back.
  CopyImageFrom(aSource);
}

void TzvCacheBlock::CopyImageFrom(TzvCacheBlock* aSource) {
  zvsrAssert(aSource->cbSize == cbSize && cbState == TzvCacheBlockState::cbsMapped && cbBlock != nullptr,
             u"an image is copied into mapped memory of its size");
  SetWriteProtected(false);
  const std::size_t bytes = static_cast<std::size_t>(zvBlockSizeAllBytes(cbSize));
  if (aSource->cbState == TzvCacheBlockState::cbsStored)
    cbTempStore->PeekBlock(aSource->cbTempNum, cbSize, cbBlock);
  else
    std::memcpy(cbBlock, aSource->Block(), bytes);
  ProtectFresh();
}

TzvCacheBlock::~TzvCacheBlock() {
  if (!cbUnnoted) zvsrCacheMemoryMoved(cbEpochSlot);
  --cbTempStore->tsCacheBlocks;
  SetWriteProtected(false);
  if (cbState != TzvCacheBlockState::cbsStored) {
    cbTempStore->CountResident(-Bytes());
    if (cbState == TzvCacheBlockState::cbsMapped && cbBlock != nullptr) zvMapableBlockUnlock(cbHandle, cbBlock);
    zvMapableBlockDispose(cbHandle);
  } else if (!cbNeverStored) {
    cbTempStore->ReleaseBlock(cbTempNum, cbSize);
  }
}

void TzvCacheBlock::DeleteKeepingPage(TzvCacheBlock* aMemory, TzvBufferManager* aBufferManager) {
  if (aMemory != nullptr && aMemory->cbState == TzvCacheBlockState::cbsMapped && aMemory->cbBlock != nullptr &&
      aBufferManager->bmSpareCount < TzvBufferManager::bmcFoldSparePages &&
      (aBufferManager->bmSpareCount == 0 || aBufferManager->bmSpareSizeCode == static_cast<int32_t>(aMemory->cbSize)))
    aBufferManager->bmKeepSparePage(static_cast<int32_t>(aMemory->cbSize), aMemory->DetachPage());
  delete aMemory;
}

TzvMapableBlockHandle TzvCacheBlock::DetachPage() {
  // Writable again before the page leaves the object; the object then holds no memory, as a never-stored one.
  SetWriteProtected(false);
  zvMapableBlockUnlock(cbHandle, cbBlock);
  cbTempStore->CountResident(-Bytes());
  const TzvMapableBlockHandle handle = cbHandle;
  cbHandle = 0;
  cbBlock = nullptr;
  cbState = TzvCacheBlockState::cbsStored;
  cbNeverStored = true;
  return handle;
}

void TzvCacheBlock::GivePageBack(TzvMapableBlockHandle aHandle, TzvBlockSizeAll aSize) {
  void* address = zvMapableBlockLock(aHandle);
  zvplReset(address, static_cast<std::size_t>(zvBlockSizeAllBytes(aSize)));
  zvMapableBlockUnlock(aHandle, address);
  zvMapableBlockDispose(aHandle);
  gPagesGivenBack.fetch_add(1, std::memory_order_relaxed);
}

void TzvCacheBlock::GivePagesBack(const TzvMapableBlockHandle* aHandles, const int32_t* aSizes,
                                  uint32_t aCount) noexcept {
  struct TzvPage {
    uint8_t* Address;
    std::size_t Bytes;
    TzvMapableBlockHandle Handle;
  };
  std::array<TzvPage, TzvBufferManager::bmcGiveBackPages> pages;
  std::size_t mapped = 0;
  for (uint32_t i = 0; i < aCount; ++i) {
    void* address = nullptr;
    try {
      address = zvMapableBlockLock(aHandles[i]);
    } catch (...) {
      address = nullptr;
    }
    const auto bytes = static_cast<std::size_t>(zvBlockSizeAllBytes(static_cast<TzvBlockSizeAll>(aSizes[i])));
    if (address != nullptr && mapped < pages.size()) {
      pages[mapped++] = {static_cast<uint8_t*>(address), bytes, aHandles[i]};
      continue;
    }
    if (address != nullptr) {
      zvplReset(address, bytes);
      try {
        zvMapableBlockUnlock(aHandles[i], address);
      } catch (...) {
      }
    }
    try {
      zvMapableBlockDispose(aHandles[i]);
    } catch (...) {
      // A refused handle is the memory manager's report; the others still go.
    }
  }
  std::sort(pages.begin(), pages.begin() + mapped,
            [](const TzvPage& a, const TzvPage& b) { return a.Address < b.Address; });
  for (std::size_t first = 0; first < mapped;) {
    std::size_t last = first;
    std::size_t bytes = pages[first].Bytes;
    while (last + 1 < mapped && pages[first].Address + bytes == pages[last + 1].Address) {
      ++last;
      bytes += pages[last].Bytes;
    }
    zvplReset(pages[first].Address, bytes);
    first = last + 1;
  }
  for (std::size_t i = 0; i < mapped; ++i)
    try {
      zvMapableBlockUnlock(pages[i].Handle, pages[i].Address);
      zvMapableBlockDispose(pages[i].Handle);
    } catch (...) {
      // As above.
    }
  gPagesGivenBack.fetch_add(aCount, std::memory_order_relaxed);
}

int64_t TzvCacheBlock::PagesGivenBack() noexcept {
  return gPagesGivenBack.load(std::memory_order_relaxed);
}

void TzvCacheBlock::DeleteSparingPage(TzvCacheBlock* aMemory, TzvBufferManager* aBufferManager) {
  if (aMemory != nullptr && aMemory->cbState == TzvCacheBlockState::cbsMapped && aMemory->cbBlock != nullptr)
    aBufferManager->bmKeepSparePage(static_cast<int32_t>(aMemory->cbSize), aMemory->DetachPage());
  delete aMemory;
}

void TzvCacheBlock::CopyTo(PzvBlock aOut) {
  if (cbState != TzvCacheBlockState::cbsStored) {
    std::memcpy(aOut, Block(), static_cast<std::size_t>(Bytes()));
    return;
  }
  cbTempStore->PeekBlock(cbTempNum, cbSize, aOut);
  cbTempStore->tsStreamedReads.fetch_add(1, std::memory_order_relaxed);
}

void TzvCacheBlock::SetState(TzvCacheBlockState aState) {
  if (aState == cbState) return;
  switch (cbState) {
  case TzvCacheBlockState::cbsMapped:
    zvsrCacheMemoryMoved(cbEpochSlot);
    if (cbWriteProtected) {
      // The memory goes back to the manager writable; the flag stays and applies again once mapped.
      cbWriteProtected = false;
      UpdateProtection();
      cbWriteProtected = true;
    }
    if (aState == TzvCacheBlockState::cbsAllocated) {
      zvMapableBlockUnlock(cbHandle, cbBlock);
      cbBlock = nullptr;
    } else {
      cbTempNum = cbTempStore->WriteBlock(cbBlock, cbSize);
      cbNeverStored = false;
      zvMapableBlockUnlock(cbHandle, cbBlock);
      // While the cache's bookkeeping takes part of its budget, the memory a spill frees must not stay with the
      // memory manager, which would keep it for later images the budget no longer allows: the cache keeps it as a
      // spare for its next image (a spill is most often followed by one), and the spares beyond a few go back to
      // the system (a reset per spilled page cost a page fault at the next image and an madvise each).
      if (cbValidate != nullptr && cbValidate->boBufferManager->bmBookkeepingCharge() > 0) {
        cbValidate->boBufferManager->bmKeepSparePage(static_cast<int32_t>(cbSize), cbHandle);
      } else {
        GivePageBack(cbHandle, cbSize);
      }
      cbHandle = 0;
      cbBlock = nullptr;
      cbTempStore->CountResident(-Bytes());
    }
    break;
  case TzvCacheBlockState::cbsAllocated:
    cbBlock = static_cast<PzvBlock>(zvMapableBlockLock(cbHandle));
    cbState = TzvCacheBlockState::cbsMapped;
    UpdateProtection();
    if (aState == TzvCacheBlockState::cbsStored) SetState(aState);
    return;
  case TzvCacheBlockState::cbsStored: {
    TzvMapableBlockHandle handle = 0;
    if (cbValidate == nullptr || !cbValidate->boBufferManager->bmTakeSparePage(static_cast<int32_t>(cbSize), handle))
      handle = zvMapableBlockAllocate(static_cast<int32_t>(cbSize));
    PzvBlock block;
    try {
      block = static_cast<PzvBlock>(zvMapableBlockLock(handle));
      cbTempStore->ReadBlock(cbTempNum, cbSize, block);
    } catch (...) {
      zvMapableBlockDispose(handle);
      throw;
    }
    cbHandle = handle;
    cbBlock = block;
    cbTempNum = 0;
    cbNeverStored = true;
    cbState = TzvCacheBlockState::cbsMapped;
    cbTempStore->CountResident(Bytes());
    UpdateProtection();
    if (aState == TzvCacheBlockState::cbsAllocated) SetState(aState);
    return;
  }
  }
  cbState = aState;
}

// ---- block objects: memory and the replacement lists ---------------------------------------------------------------

namespace {

constexpr uint32_t kCounterMax = 4294967295u;

} // namespace

// Both are small and on every move of a block in its lists: kept inline whatever else the unit holds.
[[gnu::always_inline]] inline void TzvBlockObject::ListAppend(int aTier, int aClass, int aKind) {
  TzvBlockObject*& head = boBufferManager->bmBlockListHead[aTier][aClass][aKind];
  TzvBlockObject*& tail = boBufferManager->bmBlockListTail[aTier][aClass][aKind];
  boBlockPrev[aTier] = tail;
  boBlockNext[aTier] = nullptr;
  if (aKind == zvcListUsed) boUsedStamp = ++boBufferManager->bmUsedAppends[aTier][aClass] & 0xFFFFFFu;
  if (tail != nullptr)
    tail->boBlockNext[aTier] = this;
  else
    head = this;
  tail = this;
}

[[gnu::always_inline]] inline void TzvBlockObject::ListRemove(int aTier, int aClass, int aKind) {
  TzvBlockObject*& head = boBufferManager->bmBlockListHead[aTier][aClass][aKind];
  TzvBlockObject*& tail = boBufferManager->bmBlockListTail[aTier][aClass][aKind];
  if (boBlockPrev[aTier] != nullptr)
    boBlockPrev[aTier]->boBlockNext[aTier] = boBlockNext[aTier];
  else
    head = boBlockNext[aTier];
  if (boBlockNext[aTier] != nullptr)
    boBlockNext[aTier]->boBlockPrev[aTier] = boBlockPrev[aTier];
  else
    tail = boBlockPrev[aTier];
  boBlockNext[aTier] = boBlockPrev[aTier] = nullptr;
}

TzvBlockObject::~TzvBlockObject() {
  delete boCacheBlock;
  boCacheBlock = nullptr;
  UpdateBlockList(false);
  for (int t = 0; t < zvcCacheTiers; ++t)
    StopTracking(static_cast<TzvCacheBlockState>(t));
}

void TzvBlockObject::UpdateBlockList(bool aCountIt) {
  UpdateBlockListAs(boCacheBlock != nullptr ? boCacheBlock->State() : TzvCacheBlockState::cbsStored, aCountIt);
}

void TzvBlockObject::UpdateBlockListAs(TzvCacheBlockState aNewState, bool aCountIt) {
  TzvBufferManager* bm = boBufferManager;
  const TzvCacheBlockState sNewState = aNewState;
  const int sNew = zvTier(sNewState);
  const int sOld = zvTier(boBlockState);
  const bool fOld = boBlockFreqUse;
  const uint32_t h = boBlockCacheHit[sNew];
  const bool fNew = h >= kCounterMax - 1;
  const int stored = zvTier(TzvCacheBlockState::cbsStored);
  if (static_cast<unsigned>(sOld) >= zvcCacheTiers || static_cast<unsigned>(sNew) >= zvcCacheTiers) return;
  // Already last (or in no list): nothing moves. An object whose memory is not stored is in the used list of its
  // tier and class, so the cache's tail says whether it is last without reading the object's links.
  if (sNew == sOld && fNew == fOld && (sOld == stored || bm->bmBlockListTail[sOld][fOld][zvcListUsed] == this)) return;
  if (sNew == sOld && fNew == fOld && sNew != stored &&
      ((bm->bmUsedAppends[sOld][fOld] - boUsedStamp) & 0xFFFFFFu) <
          static_cast<uint32_t>(bm->bmBlockListCount[sOld][fOld][zvcListUsed].load(std::memory_order_relaxed) /
                                (2 * zvBlockSizePages(boBlockSize)))) {
    // In the newer half of its list since its last move: the order stays (moving would write both neighbours and
    // the tail, each a likely cache miss, while the block is far from being replaced); a hit once it has drifted
    // into the older half moves it again (the count is taken modulo 2^24: in a list of more blocks the order is only
    // looser). The hit is counted as below.
    if (aCountIt && sNewState == TzvCacheBlockState::cbsMapped) CountHitInPlace(sOld, fOld);
    return;
  }
  if (sOld != stored) ListRemove(sOld, fOld, zvcListUsed);
  StopTracking(sNewState);
  if (sNew != sOld || fNew != fOld) {
    if (sOld != stored) bm->bmAddListPages(sOld, fOld, zvcListUsed, -zvBlockSizePages(boBlockSize));
    if (sNew != stored) {
      boBlockSize = boCacheBlock->cbSize;
      bm->bmAddListPages(sNew, fNew, zvcListUsed, zvBlockSizePages(boBlockSize));
    }
  }
  if (aCountIt) {
    if (sOld < sNew) {
      const bool f = h == kCounterMax;
      const int32_t from = bm->bmMaxPages[sNew][!f].load(std::memory_order_relaxed);
      const int32_t d = from / 500;
      if (from > d) bm->bmMoveBudget(sNew, !f, d);
    }
    const bool bulk = boWasBulkLoaded == TzvWasBulkLoaded::wblYes;
    if (sNew < sOld) {
      if (boWasBulkLoaded != TzvWasBulkLoaded::wblYesTrigger)
        zvsrAddUnderLock<int64_t>(bm->bmBlockCacheEvict[sOld][fOld][bulk], 1);
      boWasBulkLoaded = TzvWasBulkLoaded::wblNo;
    }
    if (sNewState == TzvCacheBlockState::cbsMapped) {
      if (boBlockCacheHit[sOld] != kCounterMax) ++boBlockCacheHit[sOld];
      if (boWasBulkLoaded != TzvWasBulkLoaded::wblYesTrigger)
        zvsrAddUnderLock<int64_t>(bm->bmBlockCacheHit[sOld][fOld][bulk], 1);
      boWasBulkLoaded = TzvWasBulkLoaded::wblNo;
    }
  }
  if (sNew < sOld && boBlockCacheHit[sOld] != 0) {
    const bool g = boBlockCacheHit[sOld] == kCounterMax;
    ListAppend(sOld, g, zvcListTracked);
    bm->bmAddListPages(sOld, g, zvcListTracked, zvBlockSizePages(boBlockSize));
    boBlockTracked |= uint8_t(1u << sOld);
  }
  boBlockState = sNewState;
  boBlockFreqUse = fNew;
  if (sNew != stored) ListAppend(sNew, fNew, zvcListUsed);
}

inline void TzvBlockObject::CountHitInPlace(int aTier, bool aClass) {
  if (boBlockCacheHit[aTier] != kCounterMax) ++boBlockCacheHit[aTier];
  if (boWasBulkLoaded != TzvWasBulkLoaded::wblYesTrigger)
    zvsrAddUnderLock<int64_t>(
        boBufferManager->bmBlockCacheHit[aTier][aClass][boWasBulkLoaded == TzvWasBulkLoaded::wblYes], 1);
  boWasBulkLoaded = TzvWasBulkLoaded::wblNo;
}

void TzvBlockObject::UpdateBlockListMapped() {
  // UpdateBlockListAs's first two answers for a hit on mapped memory: already last, or in the newer half of its list.
  constexpr int m = zvTier(TzvCacheBlockState::cbsMapped);
  const bool f = boBlockFreqUse;
  if (boBlockState == TzvCacheBlockState::cbsMapped && (boBlockCacheHit[m] >= kCounterMax - 1) == f) {
    TzvBufferManager* bm = boBufferManager;
    if (bm->bmBlockListTail[m][f][zvcListUsed] == this) return;
    if (((bm->bmUsedAppends[m][f] - boUsedStamp) & 0xFFFFFFu) <
        static_cast<uint32_t>(bm->bmBlockListCount[m][f][zvcListUsed].load(std::memory_order_relaxed) /
                              (2 * zvBlockSizePages(boBlockSize)))) {
      CountHitInPlace(m, f);
      return;
    }
  }
  UpdateBlockListAs(TzvCacheBlockState::cbsMapped, true);
}

void TzvBlockObject::StopTracking(TzvCacheBlockState aState) {
  const int s = zvTier(aState);
  if ((boBlockTracked & (1u << s)) == 0) return;
  const bool g = boBlockCacheHit[s] == kCounterMax;
  ListRemove(s, g, zvcListTracked);
  boBufferManager->bmAddListPages(s, g, zvcListTracked, -zvBlockSizePages(boBlockSize));
  boBlockTracked &= uint8_t(~(1u << s));
}

void TzvBlockObject::SetCacheBlock(TzvCacheBlock* aCacheBlock) {
  if (boCacheBlock != nullptr) MemoryMoved();
  delete boCacheBlock;
  boCacheBlock = aCacheBlock;
  if (aCacheBlock != nullptr) {
    aCacheBlock->cbValidate = this;
    if (aCacheBlock->cbEpochSlot != boEpochSlot) {
      // Memory stays with its block; should it ever come from another slot, the notes of both must go.
      zvsrCacheMemoryMoved(aCacheBlock->cbEpochSlot);
      MemoryMoved();
      aCacheBlock->cbEpochSlot = static_cast<uint8_t>(boEpochSlot);
    }
  }
  UpdateBlockList(false);
}

bool TzvBlockObject::MayTakeMemoryInPlace(const TzvBlockObject* aFrom) const noexcept {
  const TzvCacheBlock* cb = aFrom->boCacheBlock;
  constexpr TzvCacheBlockState stored = TzvCacheBlockState::cbsStored;
  return cb != nullptr && boCacheBlock == nullptr && cb->State() != stored && aFrom->boBlockState == cb->State() &&
         boBlockState == stored && cb->cbEpochSlot == boEpochSlot && aFrom->boBlockSize == cb->cbSize;
}

bool TzvBlockObject::TakeMemoryInPlace(TzvBlockObject* aFrom) {
  TzvCacheBlock* cb = aFrom->boCacheBlock;
  constexpr TzvCacheBlockState stored = TzvCacheBlockState::cbsStored;
  if (!MayTakeMemoryInPlace(aFrom)) {
    SetCacheBlock(aFrom->ReleaseOwnNotedCacheBlock(false, true));
    return false;
  }
  const int s = zvTier(cb->State());
  const bool f = aFrom->boBlockFreqUse;
  if ((boBlockCacheHit[s] >= kCounterMax - 1) != f) {
    SetCacheBlock(aFrom->ReleaseOwnNotedCacheBlock(false, true));
    return false;
  }
  // As UpdateBlockListAs would file this object in the memory's tier: it leaves that tier's tracked list, and it
  // joins the used list last, where the general path puts it; the list's pages stay as they are.
  StopTracking(cb->State());
  aFrom->ListRemove(s, f, zvcListUsed);
  boBlockState = aFrom->boBlockState;
  boBlockFreqUse = f;
  boBlockSize = aFrom->boBlockSize;
  ListAppend(s, f, zvcListUsed);
  // aFrom holds no memory and stands in no used list now, as a released object does (its tracked lists stay its own).
  aFrom->boBlockState = stored;
  aFrom->boCacheBlock = nullptr;
  aFrom->boImage = nullptr;
  boImage = nullptr;
  boCacheBlock = cb;
  cb->cbValidate = this;
  // The memory keeps its address and changed hands: the notes of it went above (the caller's other ones before), the
  // slot's epoch stays.
  return true;
}

void TzvBlockObject::TakeFirstCopyMemory(TzvBlockObject* aFrom) {
  TzvCacheBlock* cb = aFrom->boCacheBlock;
  constexpr TzvCacheBlockState stored = TzvCacheBlockState::cbsStored;
  if (!MayTakeMemoryInPlace(aFrom)) {
    SetCacheBlock(aFrom->ReleaseOwnNotedCacheBlock(false, true));
    return;
  }
  TzvBufferManager* bm = boBufferManager;
  const int s = zvTier(cb->State());
  const bool fFrom = aFrom->boBlockFreqUse;
  const bool fNew = boBlockCacheHit[s] >= kCounterMax - 1;
  const int32_t pages = zvBlockSizePages(cb->cbSize);
  // aFrom as UpdateBlockListAs files an object whose memory went: out of its used list, into the tracked list of the
  // tier it left when it had hits there, in the class its stored count files it in.
  aFrom->ListRemove(s, fFrom, zvcListUsed);
  if (fFrom != fNew) {
    bm->bmAddListPages(s, fFrom, zvcListUsed, -pages);
    bm->bmAddListPages(s, fNew, zvcListUsed, pages);
  }
  if (aFrom->boBlockCacheHit[s] != 0) {
    const bool g = aFrom->boBlockCacheHit[s] == kCounterMax;
    aFrom->ListAppend(s, g, zvcListTracked);
    bm->bmAddListPages(s, g, zvcListTracked, pages);
    aFrom->boBlockTracked |= uint8_t(1u << s);
  }
  aFrom->boBlockState = stored;
  aFrom->boBlockFreqUse = aFrom->boBlockCacheHit[zvTier(stored)] >= kCounterMax - 1;
  aFrom->boCacheBlock = nullptr;
  aFrom->boImage = nullptr;
  // This object as SetCacheBlock files it: last in the used list of its tier and class.
  StopTracking(cb->State());
  boBlockState = cb->State();
  boBlockFreqUse = fNew;
  boBlockSize = cb->cbSize;
  ListAppend(s, fNew, zvcListUsed);
  boImage = nullptr;
  boCacheBlock = cb;
  cb->cbValidate = this;
}

TzvCacheBlock* TzvBlockObject::ReleaseCacheBlock(bool aCountIt) {
  TzvCacheBlock* cb = boCacheBlock;
  if (cb != nullptr) MemoryMoved();
  boCacheBlock = nullptr;
  UpdateBlockList(aCountIt);
  return cb;
}

void TzvBlockObject::FreeCacheBlock(bool aCountIt) {
  delete ReleaseCacheBlock(aCountIt);
}

void TzvBlockObject::CopyFrom(TzvBlockObject* aSource) {
  FreeCacheBlock(false);
  if (aSource->boCacheBlock == nullptr) aSource->CacheBlockNeeded();
  if (aSource->boCacheBlock != nullptr) {
    boCacheBlock = new (boBufferManager->bmMemoryObjects) TzvCacheBlock(aSource->boCacheBlock, this);
    aSource->UpdateBlockList(true);
  }
  UpdateBlockList(false);
}

void TzvBlockObject::MoveFrom(TzvBlockObject* aSource) {
  FreeCacheBlock(false);
  if (aSource->boCacheBlock == nullptr) aSource->CacheBlockNeeded();
  if (aSource->boCacheBlock == nullptr) {
    UpdateBlockList(false);
    return;
  }
  SetCacheBlock(aSource->ReleaseCacheBlock(false));
}

void TzvBlockObject::ValidateBlockData(PzvBlock) {}

TzvEvictResult TzvBlockObject::CheckedEvict(bool) {
  return TzvEvictResult::erNone;
}

// ---- committed blocks ----------------------------------------------------------------------------------------------

TzvReadOnlyBlock::TzvReadOnlyBlock(TzvBufferManager* aBufferManager, TzvBaseFile* aFile, TzvBlockNumber aBlockNumber,
                                   bool aNew)
    : TzvBlockObject(aBufferManager), robNew(aNew), robFile(aFile), robBlockNum(aBlockNumber) {
  boEpochSlot = aFile != nullptr ? aFile->fiEpochSlot : 0;
}

TzvReadOnlyBlock::~TzvReadOnlyBlock() {
  // A read window may still be reading this object (see TzvCacheMutex).
  boBufferManager->bmLock.DrainReaders();
  while (robSnapShotLinkHead != nullptr)
    delete robSnapShotLinkHead;
  FreeCopies();
  boBufferManager->bmFreeRetired(this);
}

void TzvReadOnlyBlock::ReplaceCommittedMemory(TzvCacheBlock* aMemory, bool aOwnNotesOnly) {
  TzvCacheBlock* old = boCacheBlock;
  if (old != nullptr) {
    if (aOwnNotesOnly) {
      old = ReleaseOwnNotedCacheBlock(false);
    } else {
      boCacheBlock = nullptr;
      MemoryMoved();
      UpdateBlockList(false);
    }
    boBufferManager->bmRetireMemory(this, old);
  }
  SetCacheBlock(aMemory);
}

void TzvReadOnlyBlock::FreeCopies() {
  while (robBlockListTail != nullptr) {
    TzvModifiedBlock* copy = robBlockListTail;
    robBlockListTail = copy->mbPrev;
    delete copy;
  }
}

// ---- compact entries of the block map --------------------------------------------------------------------------------

TzvBaseTempStorage* TzvReadOnlyBlock::StoreOf(TzvBufferManager* aBM, const TzvBaseFile* aFile) noexcept {
  return aFile->fiTempStore != nullptr ? aFile->fiTempStore : aBM->bmTempStore;
}

bool TzvReadOnlyBlock::TryCompact() {
  TzvBufferManager* bm = boBufferManager;
  TzvBaseFile* f = robFile;
  TzvCacheBlock* cb = boCacheBlock;
  // Everything the object holds beyond the stored image must be what a new object starts with.
  if (cb == nullptr || cb->State() != TzvCacheBlockState::cbsStored || cb->cbNeverStored || robBlockNum == 0 ||
      robNew || robUnwritten || robTrans != nullptr || robBlockListTail != nullptr || Referenced() ||
      HeldForCommit() || robSnapShotLinkHead != nullptr || robSnapShotBlockHead != nullptr || robKeptAtLastCommit ||
      robLastLSN != 0 || robSnapShotCounter != 0 || !robEncryptionCookie.empty())
    return false;
  if (!f->IsTemporary() || f->fiAttributes.Contains(TzvFileAttribute::zvfaMemTable) || f->fiSnapShotCounter != 0 ||
      f->fiEncryptionEngine != nullptr || cb->cbSize != zvToBlockSizeAll(f->fiBlockSize) ||
      cb->cbTempStore != StoreOf(bm, f) || bm->bmIsOrphan(this))
    return false;
  TzvBlockContainer* leaf = bm->bmFindContainer(f, robBlockNum);
  const std::size_t slot = robBlockNum & 0xFF;
  zvsrAssert(leaf != nullptr && TzvBlockSlot::Holds(leaf->bcSlots[slot].bsWord, this),
             u"a cached block is missing from its file's index");
  // The stored image now belongs to the entry: the memory object goes without releasing it.
  const TzvBlockTmpNum number = cb->cbTempNum;
  cb->cbNeverStored = true;
  zvsrLinkRemove(f->fiBlockListHead, f->fiBlockListTail, this, &TzvReadOnlyBlock::robFileNext,
                 &TzvReadOnlyBlock::robFilePrev);
  RemoveFromInUseList();
  leaf->bcSlots[slot].bsWord = (uintptr_t(number) << 1) | 1;
  delete this;
  return true;
}

TzvReadOnlyBlock* TzvReadOnlyBlock::ExpandCompact(TzvBufferManager* aBM, TzvBaseFile* aFile,
                                                  TzvBlockNumber aBlockNumber, TzvBlockSlot& aEntry) {
  // The entry stays as it was until the object is complete.
  auto* block = new (aBM->bmBlockObjects) TzvReadOnlyBlock(aBM, aFile, aBlockNumber, false);
  try {
    zvsrAssert(TzvBlockSlot::Fits(block), u"a block object's address does not fit the block map");
    block->boCacheBlock = new (aBM->bmMemoryObjects) TzvCacheBlock(zvToBlockSizeAll(aFile->fiBlockSize),
                                                                   StoreOf(aBM, aFile), block,
                                                                   TzvStoredImage{CompactNumber(aEntry.bsWord)});
  } catch (...) {
    delete block;
    throw;
  }
  block->UpdateBlockList(false);
  aEntry.bsWord = TzvBlockSlot::Pack(block, nullptr);
  zvsrLinkAppend(aFile->fiBlockListHead, aFile->fiBlockListTail, block, &TzvReadOnlyBlock::robFileNext,
                 &TzvReadOnlyBlock::robFilePrev);
  block->AddToInUseList();
  return block;
}

void TzvReadOnlyBlock::ValidateBlockData(PzvBlock aBlock) {
  if (robFile->fiHeaderAccessFactory != nullptr) robFile->fiHeaderAccessFactory->ValidateBlock(aBlock, robBlockNum);
}

void TzvReadOnlyBlock::AddToInUseList() {
  zvsrLinkAppend(boBufferManager->bmInUseListHead, boBufferManager->bmInUseListTail, this,
                 &TzvReadOnlyBlock::robInUseNext, &TzvReadOnlyBlock::robInUsePrev);
}

void TzvReadOnlyBlock::RemoveFromInUseList() {
  zvsrLinkRemove(boBufferManager->bmInUseListHead, boBufferManager->bmInUseListTail, this,
                 &TzvReadOnlyBlock::robInUseNext, &TzvReadOnlyBlock::robInUsePrev);
}

void TzvReadOnlyBlock::AddToFile() {
  TzvBaseFile* f = robFile;
  if (robBlockNum == 0) {
    zvsrAssert(f->fiBlockZero == nullptr, u"block 0 is cached twice");
    f->fiBlockZero = this;
  } else {
    // Objects come from the cache's pool on 64-byte boundaries; an address beyond 47 bits would not fit the entry.
    zvsrAssert(TzvBlockSlot::Fits(this), u"a block object's address does not fit the block map");
    const auto newContainer = [this, f] {
      TzvBlockContainer* made = zvsrNewContainer();
      boBufferManager->bmCountBookkeepingElsewhere(zvsrHeapBytes(sizeof(TzvBlockContainer)));
      made->bcNext = f->fiBlockContainerList;
      if (f->fiBlockContainerList != nullptr) f->fiBlockContainerList->bcPrev = made;
      f->fiBlockContainerList = made;
      return made;
    };
    auto* c = static_cast<TzvBlockContainer*>(f->fiBlocks[robBlockNum >> 24]);
    if (c == nullptr) {
      c = newContainer();
      f->fiBlocks[robBlockNum >> 24] = c;
    }
    for (const int shift : {16, 8}) {
      TzvBlockSlot& slot = c->bcSlots[(robBlockNum >> shift) & 0xFF];
      auto* below = static_cast<TzvBlockContainer*>(slot.Container());
      if (below == nullptr) {
        below = newContainer();
        slot.bsWord = reinterpret_cast<uintptr_t>(below);
        ++c->bcCount;
      }
      c = below;
    }
    TzvBlockSlot& slot = c->bcSlots[robBlockNum & 0xFF];
    zvsrAssert(slot.bsWord == 0, u"a block number is cached twice");
    slot.bsWord = TzvBlockSlot::Pack(this, nullptr);
    ++c->bcCount;
  }
  zvsrLinkAppend(f->fiBlockListHead, f->fiBlockListTail, this, &TzvReadOnlyBlock::robFileNext,
                 &TzvReadOnlyBlock::robFilePrev);
}

void TzvReadOnlyBlock::RemoveFromFile() {
  TzvBaseFile* f = robFile;
  zvsrLinkRemove(f->fiBlockListHead, f->fiBlockListTail, this, &TzvReadOnlyBlock::robFileNext,
                 &TzvReadOnlyBlock::robFilePrev);
  if (robBlockNum == 0) {
    zvsrAssert(f->fiBlockZero == this, u"block 0 is not in its file");
    f->fiBlockZero = nullptr;
    return;
  }
  const int shifts[3] = {16, 8, 0};
  TzvBlockContainer* path[3];
  path[0] = static_cast<TzvBlockContainer*>(f->fiBlocks[robBlockNum >> 24]);
  for (int level = 0; level < 3; ++level) {
    zvsrAssert(path[level] != nullptr, u"a cached block is missing from its file's index");
    if (level < 2)
      path[level + 1] =
          static_cast<TzvBlockContainer*>(path[level]->bcSlots[(robBlockNum >> shifts[level]) & 0xFF].Container());
  }
  TzvBlockSlot& entry = path[2]->bcSlots[robBlockNum & 0xFF];
  zvsrAssert(TzvBlockSlot::Holds(entry.bsWord, this), u"a cached block is missing from its file's index");
  entry.bsWord = 0;
  for (int level = 2; level >= 0; --level) {
    TzvBlockContainer* c = path[level];
    if (--c->bcCount != 0) break;
    if (c->bcPrev != nullptr)
      c->bcPrev->bcNext = c->bcNext;
    else
      f->fiBlockContainerList = c->bcNext;
    if (c->bcNext != nullptr) c->bcNext->bcPrev = c->bcPrev;
    boBufferManager->bmLock.DrainReaders();
    zvsrFreeContainer(c);
    boBufferManager->bmCountBookkeepingElsewhere(-zvsrHeapBytes(sizeof(TzvBlockContainer)));
    if (level == 0)
      f->fiBlocks[robBlockNum >> 24] = nullptr;
    else
      path[level - 1]->bcSlots[(robBlockNum >> shifts[level - 1]) & 0xFF].bsWord = 0;
  }
}

void TzvReadOnlyBlock::AddToTransList() {
  zvsrLinkAppend(robTrans->btTransBlockListHead, robTrans->btTransBlockListTail, this, &TzvReadOnlyBlock::robTransNext,
                 &TzvReadOnlyBlock::robTransPrev);
  ++robTrans->btBlockCount;
  boBufferManager->bmCountBookkeepingElsewhere(TzvBufferManager::bmcCommitEntryBytes);
}

void TzvReadOnlyBlock::RemoveFromTransList() {
  zvsrLinkRemove(robTrans->btTransBlockListHead, robTrans->btTransBlockListTail, this, &TzvReadOnlyBlock::robTransNext,
                 &TzvReadOnlyBlock::robTransPrev);
  --robTrans->btBlockCount;
  boBufferManager->bmCountBookkeepingElsewhere(-TzvBufferManager::bmcCommitEntryBytes);
}

namespace {

void ReleaseReadOnlyBlock(void* aObject, PzvBlock& aBlock) {
  static_cast<TzvReadOnlyBlock*>(aObject)->Release(aBlock);
}

} // namespace

void TzvReadOnlyBlock::Release(PzvBlock& aBlock) noexcept {
  aBlock = nullptr;
  robRefCount.fetch_sub(1, std::memory_order_acq_rel);
}

// ---- blocks a file holds for its owner -----------------------------------------------------------------------------

// A repeated query's kept result is emptied, refilled and read back by its own session on every execution: without
// these, each of its few block fetches entered the cache lock (7 of the 11 entries of a point select), which every
// other session's fetches wait behind. Nobody else reaches such a file: its table is unnamed and temporary, read only
// through the cursors of one session, whose requests run one at a time, and the cache's own passes meet a held block
// only to leave it where it is (a referenced image is neither evicted nor moved, see CheckedEvict). Whatever else
// reaches such a block under the lock (another kind of fetch, a discard, a change by another transaction or level, a
// snapshot's read: all through bmFindBlock) gives it back first, and the header's reload and the file's removal give
// back all of them, so the cache sees them as ever there.

namespace {

TzvStripedCount gOwnBlockFetches;

} // namespace

int64_t zvsrOwnBlockFetches() noexcept {
  return gOwnBlockFetches.Sum();
}

PzvBlock TzvBufferManager::bmOwnBlock(TzvBaseFile* aFile, TzvBaseTransaction* aTrans, TzvBlockNumber aBlockNumber,
                                      bool aMarkDirty, bool aDeclared, TzvReleaseMethod& aReleaseMethod) noexcept {
  if (aBlockNumber >= TzvBaseFile::fiOwnBlockCount) return nullptr;
  const TzvBaseFile::TzvOwnBlockSlot& slot = aFile->fiOwnSlots[aBlockNumber];
  TzvReadOnlyBlock* block = slot.Block;
  if (block == nullptr || (aTrans != nullptr && aTrans->IsSnapshot())) return nullptr;
  PzvBlock image = slot.Image;
  if (aMarkDirty) {
    // As ChangeInPlace: only the transaction the file is private to, at level 0, and only while no one but the file
    // holds the block (a client's cursor holding an image of the last result keeps it: that fetch copies).
    if (aDeclared || aTrans == nullptr || aFile->fiPrivateTo != aTrans || aFile->fiSnapShotCounter != 0 ||
        aTrans->btTransLevelsTail->tlPrev != nullptr || block->robRefCount.load(std::memory_order_acquire) != 1)
      return nullptr;
    zvSetBlockLSN(image, aTrans->btLSN);
    zvsrCountChangeInPlace();
  }
  // A locked count, as every other fetch's: the reference outlives the file's hold (a client's cursor keeps the
  // image over the next execution, a removed file's blocks wait among the orphans for their last holder), and the
  // file's give-back and the passes that free an unreferenced block may run on another thread by then.
  block->robRefCount.fetch_add(1, std::memory_order_acq_rel);
  aReleaseMethod.rmObject = block;
  aReleaseMethod.rmCode = &ReleaseReadOnlyBlock;
  gOwnBlockFetches.Add();
  return image;
}

void TzvBufferManager::bmKeepOwnBlock(TzvBaseFile* aFile, TzvReadOnlyBlock* aBlock, TzvBlockNumber aBlockNumber,
                                      TzvBaseTransaction* aTrans) noexcept {
  const uint32_t most = bmOwnBlocksPerFile();
  if (aBlockNumber >= most || (aFile->fiOwnSlots && aFile->fiOwnSlots[aBlockNumber].Block != nullptr) ||
      aFile->fiUsedBlocks > most || (aFile->fiTrans != nullptr && aFile->fiTransUsedBlocks > most) ||
      bmOwnBlocksHeld >= bmOwnBlocksMost())
    return;
  // The kinds of file whose committed images may change in place (see ChangeInPlace): never on disk, never
  // journaled, no old images for snapshots.
  if (!aFile->IsTemporary() || aFile->fiAttributes.Contains(TzvFileAttribute::zvfaMemTable) ||
      aFile->fiEncryptionEngine != nullptr || aFile->fiSnapShotCounter != 0 || aTrans->IsSnapshot())
    return;
  if (aBlock->robBlockListTail != nullptr || aBlock->robTrans != nullptr || aBlock->robNew || aBlock->robUnwritten ||
      aBlock->robIsLoading || aBlock->robWaiting || aBlock->HeldForCommit() || aBlock->robSnapShotLinkHead != nullptr ||
      aBlock->robSnapShotBlockHead != nullptr || aBlock->boCacheBlock == nullptr ||
      aBlock->boCacheBlock->State() != TzvCacheBlockState::cbsMapped)
    return;
  // The slots are made once and stay until the file goes (the owner's lock-free fetches read them); without memory
  // for them the block simply stays on the locked path.
  if (!aFile->fiOwnSlots) {
    aFile->fiOwnSlots.reset(new (std::nothrow) TzvBaseFile::TzvOwnBlockSlot[TzvBaseFile::fiOwnBlockCount]);
    if (!aFile->fiOwnSlots) return;
  }
  // Mapped memory of a held block stays where it is until the file gives the block back; writable for the owner's
  // changes in place.
  PzvBlock image = aBlock->boCacheBlock->Block();
  aBlock->boCacheBlock->SetWriteProtected(false);
  aBlock->ForgetVerifiedOwner();
  aBlock->robRefCount.fetch_add(1, std::memory_order_acq_rel);
  aFile->fiOwnSlots[aBlockNumber] = {aBlock, image};
  ++aFile->fiOwnCount;
  ++bmOwnBlocksHeld;
}

void TzvBufferManager::bmReturnOwnBlock(TzvBaseFile* aFile, TzvBlockNumber aBlockNumber) noexcept {
  if (aBlockNumber >= TzvBaseFile::fiOwnBlockCount || !aFile->fiOwnSlots) return;
  TzvBaseFile::TzvOwnBlockSlot& slot = aFile->fiOwnSlots[aBlockNumber];
  if (slot.Block != nullptr) {
    slot.Block->robRefCount.fetch_sub(1, std::memory_order_acq_rel);
    slot = {};
    --aFile->fiOwnCount;
    --bmOwnBlocksHeld;
  }
}

void TzvBufferManager::bmReturnOwnBlocks(TzvBaseFile* aFile) noexcept {
  for (uint32_t i = 0; aFile->fiOwnCount != 0 && i < TzvBaseFile::fiOwnBlockCount; ++i) bmReturnOwnBlock(aFile, i);
}

inline PzvBlock TzvReadOnlyBlock::OwnCopyWindowHit(bool& aCount, bool aFirstHit) const noexcept {
  aCount = false;
  if (robOwnImage == nullptr || robOwnEpoch != zvsrCacheMemoryEpochNow(boEpochSlot)) return nullptr;
  // OwnCopyHit's answers that write nothing on the object: last already (not counted), or in the newer half of the
  // first class's list with hits noted before (counted on the window's slot, which adds to that class's count; the
  // note's own count stays as it is, non-zero). A writer counts a first hit on the note itself (aFirstHit).
  constexpr int m = zvTier(TzvCacheBlockState::cbsMapped);
  const TzvBufferManager* bm = boBufferManager;
  const int f = robOwnFreqUse;
  if (bm->bmBlockListTail[m][f][zvcListUsed] == robBlockListTail) return robOwnImage;
  if (f != 0 || (robOwnHits == 0 && !aFirstHit) ||
      ((bm->bmUsedAppends[m][0] - robOwnStamp) & 0xFFFFFFu) >=
          static_cast<uint32_t>(bm->bmBlockListCount[m][0][zvcListUsed].load(std::memory_order_relaxed) /
                                (2 * robOwnPages)))
    return nullptr;
  aCount = true;
  return robOwnImage;
}

inline bool TzvReadOnlyBlock::OwnCopyWritable(TzvBaseTransaction* aTrans, bool aDeclared, uint32_t aHead) {
  TzvBaseTransactionLevel* current = aTrans->btTransLevelsTail;
  if (robOwnLevel == current) return true;
  TzvModifiedBlock* newest = robBlockListTail;
  if (newest->mbTransLevel == current) return true;
  if (newest->mbSavedLevel != current) return false;
  // Without the lock, as the declarations of changes save their bytes (zvWillChangeBlock).
  if (!aDeclared)
    newest->SaveRest();
  else
    newest->SaveBytes(0, aHead);
  return true;
}

// ---- reads in a window, without the cache lock -------------------------------------------------------------------

namespace {

// A snapshot reads committed images in a window only where they are its own version: it has joined the file already
// (joining needs the lock) and no commit kept an old image for it anywhere (every link of a snapshot is on its
// transaction's list). Both are read inside the window: a commit finished before it was seen by ReadBegin, one that
// comes during it fails ReadStillValid, and one after it keeps the image handed out as the old image. Any other
// reader sees the committed image.
inline bool zvsrCommittedInWindow(const TzvBaseTransaction* aTrans, const TzvBaseFile* aFile) noexcept {
  return aTrans == nullptr || !aTrans->IsSnapshot() ||
         (aTrans->btBlockSnapShotLinkHead == nullptr && aTrans->NotedFile(aFile->fiNoteKey));
}

// A block's map entry as a window reads it: the object and its hint from one load of the word (the hint prefetched).
// Block 0 has no entry (nil, its hint nil).
struct TzvWindowEntry {
  TzvReadOnlyBlock* Block = nullptr;
  TzvBlockSlot* Slot = nullptr;
  uintptr_t Word = 0;
  const void* Hint = nullptr;
};

[[gnu::always_inline]] inline TzvWindowEntry zvsrWindowEntry(const TzvBaseFile* aFile,
                                                             TzvBlockNumber aBlockNumber) noexcept {
  TzvWindowEntry e;
  if (aBlockNumber == 0) {
    e.Block = aFile->fiBlockZero;
    return e;
  }
  void* p = aFile->fiBlocks[aBlockNumber >> 24];
  if (p != nullptr) p = static_cast<TzvBlockContainer*>(p)->bcSlots[(aBlockNumber >> 16) & 0xFF].Container();
  if (p != nullptr) p = static_cast<TzvBlockContainer*>(p)->bcSlots[(aBlockNumber >> 8) & 0xFF].Container();
  if (p == nullptr) return e;
  e.Slot = &static_cast<TzvBlockContainer*>(p)->bcSlots[aBlockNumber & 0xFF];
  e.Word = e.Slot->bsWord;
  if (!TzvReadOnlyBlock::IsCompact(e.Word)) {
    e.Block = static_cast<TzvReadOnlyBlock*>(TzvBlockSlot::ObjectOf(e.Word));
    e.Hint = TzvBlockSlot::HintOf(e.Word, e.Block);
    __builtin_prefetch(e.Hint);
  }
  return e;
}

// A read window (see TzvCacheMutex) on the calling thread's slot aSlot, opened by the constructor, and the map entry of
// the block it is for (Read).
class TzvWindow {
public:
  [[gnu::always_inline]] TzvWindow(TzvCacheMutex& aLock, std::atomic<uint64_t>& aSlot) noexcept
      : fLock(aLock), fSlot(aSlot), fSeen(aLock.ReadBegin(aSlot)) {}
  // False while the lock is held: no window (nothing to close).
  [[gnu::always_inline]] bool Opened() const noexcept { return fSeen != TzvCacheMutex::cmcTaken; }
  // The entry of aFile's block aBlockNumber, read in the window: its object or nil.
  [[gnu::always_inline]] TzvReadOnlyBlock* Read(const TzvBaseFile* aFile, TzvBlockNumber aBlockNumber) noexcept {
    fEntry = zvsrWindowEntry(aFile, aBlockNumber);
    return fEntry.Block;
  }
  // Hands aImage of the entry's block out when no holder came since the window opened and aComplete (what a write
  // completes with the block held) agrees: the block's reference is taken before the lock's word is read again, so
  // that a holder coming after sees it. The image becomes the entry's hint, the window closes (aCount: the hit counted
  // on the slot) and aReleaseMethod gives the reference back. Nil otherwise: the reference went back, the window is
  // still open (Close).
  template <class TComplete>
  [[gnu::always_inline]] PzvBlock Take(PzvBlock aImage, bool aCount, TzvReleaseMethod& aReleaseMethod,
                                       TComplete aComplete) noexcept {
    TzvReadOnlyBlock* const block = fEntry.Block;
#ifndef NDEBUG
    if (zvsrReadWindowPause != nullptr) zvsrReadWindowPause();
#endif
    block->robRefCount.fetch_add(1, std::memory_order_seq_cst);
    if (!fLock.ReadStillValid(fSeen) || !aComplete()) {
      // A holder came (the block is not freed while this window is open, see DrainReaders, but it may have
      // changed), or the write needs the lock after all.
      block->robRefCount.fetch_sub(1, std::memory_order_acq_rel);
      return nullptr;
    }
    // A block served in windows is not looked up under the lock, where its hint is kept: the image handed out becomes
    // the hint here (once per image; the container stays while the window is open). Only where the word is still the
    // one read: an entry a holder has changed since is left as the holder wrote it.
    if (fEntry.Hint != aImage && fEntry.Slot != nullptr) [[unlikely]] {
      uintptr_t read = fEntry.Word;
      std::atomic_ref<uintptr_t>(fEntry.Slot->bsWord)
          .compare_exchange_strong(read, TzvBlockSlot::Pack(block, aImage), std::memory_order_relaxed);
    }
    TzvCacheMutex::ReadEnd(fSlot, aCount);
    __builtin_prefetch(aImage);
    aReleaseMethod.rmObject = block;
    aReleaseMethod.rmCode = &ReleaseReadOnlyBlock;
    return aImage;
  }
  [[gnu::always_inline]] void Close() noexcept { TzvCacheMutex::ReadEnd(fSlot, false); }

private:
  TzvCacheMutex& fLock;
  std::atomic<uint64_t>& fSlot;
  const uint32_t fSeen;
  TzvWindowEntry fEntry;
};

} // namespace

// Sessions reading the same shared table fetch its committed images (index root, leaves, records) on every
// statement; under the lock each of those fetches waited behind every other session's. A window (see TzvCacheMutex)
// serves the usual hit: the image its object noted, which stays in place in its used list. What it reads may be
// changed by a holder meanwhile; the lock's word read again after the reference was taken tells whether that
// happened, and then nothing read is used. Only values written whole are read, so every step stays in bounds
// whatever it finds.
inline PzvBlock TzvBufferManager::bmReadHitInline(TzvBaseFile* aFile, TzvBaseTransaction* aTrans,
                                                  TzvBlockNumber aBlockNumber,
                                                  TzvReleaseMethod& aReleaseMethod) noexcept {
  TzvWindow window(bmLock, bmLock.ReaderSlot());
  if (!window.Opened()) return nullptr;
  TzvReadOnlyBlock* const block = window.Read(aFile, aBlockNumber);
  constexpr int m = zvTier(TzvCacheBlockState::cbsMapped);
  PzvBlock image = nullptr;
  uint32_t tag = 0;
  bool count = false;
  if (block != nullptr && !block->robIsLoading && bmNoPassDue()) {
    if (aTrans != nullptr && aTrans == block->robTrans) {
      // The block aTrans changed: its newest copy through the committed object's note.
      image = block->OwnCopyWindowHit(count);
    } else if (block->boBlockState == TzvCacheBlockState::cbsMapped && !block->boBlockFreqUse &&
               block->boBlockCacheHit[m] < kCounterMax - 1 && zvsrCommittedInWindow(aTrans, aFile)) {
      // The committed image, noted and mapped, of the first class; the hit either finds it last in its used list
      // (nothing counted) or in the list's newer half with hits before and no bulk-load mark (only the cache's count
      // grows): as UpdateBlockListMapped's first answers.
      image = block->NotedImage();
      tag = block->NotedTag();
      if (image != nullptr && bmBlockListTail[m][0][zvcListUsed] != block) {
        const uint32_t pages = static_cast<uint32_t>(zvBlockSizePages(block->boBlockSize));
        count = pages != 0 && ((bmUsedAppends[m][0] - block->boUsedStamp) & 0xFFFFFFu) <
                                  static_cast<uint32_t>(bmBlockListCount[m][0][zvcListUsed].load(
                                                            std::memory_order_relaxed)) /
                                      (2 * pages);
        if (!count || block->boBlockCacheHit[m] == 0 || block->boWasBulkLoaded != TzvWasBulkLoaded::wblNo)
          image = nullptr;
      }
    }
  }
  if (image != nullptr)
    if (PzvBlock taken = window.Take(image, count, aReleaseMethod, [] { return true; })) return taken + tag;
  window.Close();
  return nullptr;
}

PzvBlock TzvBufferManager::bmReadHit(TzvBaseFile* aFile, TzvBaseTransaction* aTrans, TzvBlockNumber aBlockNumber,
                                     TzvReleaseMethod& aReleaseMethod) noexcept {
  return bmReadHitInline(aFile, aTrans, aBlockNumber, aReleaseMethod);
}

// The write fetches of a transaction's DML are mostly of blocks it changed at its current level already (index
// leaves and headers, data blocks, statement after statement): the window serves them as MakeDirty would under the
// lock, doing nothing, from the committed object's note of the copy.
//
// A block the transaction holds (btHeldCopies: its reference keeps the object, so neither the block nor its copies'
// memory can be dropped, evicted or moved by anyone else) needs no window: only the transaction itself changes its
// copies and the note of the newest one, so the note read here is as its last change left it. While the object is
// still the transaction's and the note names a copy of the current level and stands (its epoch), the image is what
// the window would hand out. A dropped block (its file went, a rollback) is made clean first, so an entry left over
// from it is never taken. The copy keeps its place in its used list meanwhile (see HeldCopyImage).
namespace {

// bmWriteHit's and bmHeldHit's way through the transaction's held blocks; aRoom: whether the cache's bookkeeping
// leaves room (asked last).
template <class TRoom>
[[gnu::always_inline]] inline PzvBlock zvsrHeldCopyHit(TzvBaseFile* aFile, TzvBaseTransaction* aTrans,
                                                       TzvBlockNumber aBlockNumber, TzvReleaseMethod& aReleaseMethod,
                                                       const TRoom& aRoom) noexcept {
  if (TzvBaseTransaction::TzvHeldCopy* const held = aTrans->btHeldCopies.get()) [[likely]] {
    TzvBaseTransaction::TzvHeldCopy& entry = held[aTrans->HeldCopySlot(aFile, aBlockNumber)];
    TzvReadOnlyBlock* const block = entry.Block;
    // The note names a copy only with its level (HeldCopyImage answers nil without one), so an equal level is a
    // copy of the current level.
    if (entry.File == aFile && entry.Number == aBlockNumber && block->robTrans == aTrans &&
        block->robOwnLevel == aTrans->btTransLevelsTail && !block->robIsLoading &&
        zvMemoryManagerTable.PhysicalEmergency == nullptr && !zvAddressSpaceEmergency() && aRoom())
      if (PzvBlock image = block->HeldCopyImage()) {
        block->robRefCount.fetch_add(1, std::memory_order_acq_rel);
        entry.Hit = true;
        ++aTrans->btHeldHits;
        aReleaseMethod.rmObject = block;
        aReleaseMethod.rmCode = &ReleaseReadOnlyBlock;
        return image;
      }
  }
  return nullptr;
}

} // namespace

PzvBlock TzvBufferManager::bmWriteHit(TzvBaseFile* aFile, TzvBaseTransaction* aTrans, TzvBlockNumber aBlockNumber,
                                      uint32_t aDeclaredHead, TzvReleaseMethod& aReleaseMethod) noexcept {
  if (PzvBlock image = zvsrHeldCopyHit(aFile, aTrans, aBlockNumber, aReleaseMethod,
                                       [this] { return bmBookkeepingPages() <= bmPassHeadroom; }))
    return image;
  return bmWriteWindow(aFile, aTrans, aBlockNumber, aDeclaredHead, aReleaseMethod);
}

PzvBlock TzvBufferManager::bmHeldHit(TzvBaseFile* aFile, TzvBaseTransaction* aTrans, TzvBlockNumber aBlockNumber,
                                     TzvReleaseMethod& aReleaseMethod) noexcept {
  return zvsrHeldCopyHit(aFile, aTrans, aBlockNumber, aReleaseMethod,
                         [this] { return bmBookkeepingPages() <= bmPassHeadroom; });
}

PzvBlock TzvBufferManager::bmWriteWindow(TzvBaseFile* aFile, TzvBaseTransaction* aTrans, TzvBlockNumber aBlockNumber,
                                         uint32_t aDeclaredHead, TzvReleaseMethod& aReleaseMethod) noexcept {
  std::atomic<uint64_t>* const readerSlot = bmLock.AssignedReaderSlot();
  if (readerSlot == nullptr || zvMemoryManagerTable.PhysicalEmergency != nullptr) [[unlikely]]
    return bmWriteHitCalling(aFile, aTrans, aBlockNumber, aDeclaredHead, aReleaseMethod);
  const TzvBaseTransactionLevel* current = aTrans->btTransLevelsTail;
  TzvWindow window(bmLock, *readerSlot);
  if (!window.Opened()) return nullptr;
  TzvReadOnlyBlock* const block = window.Read(aFile, aBlockNumber);
  if (block != nullptr && block->robTrans == aTrans && !block->robIsLoading && !zvAddressSpaceEmergency() &&
      bmBookkeepingPages() <= bmPassHeadroom) {
    if (current != nullptr && block->robOwnLevel == current) {
      // The copy of the current level: taken as it is, and held for the transaction's next writes. The block's
      // second write finds its copy with no hits yet (the first made it under the lock): that hit is counted here.
      bool count;
      if (PzvBlock image = block->OwnCopyWindowHit(count, true))
        if (PzvBlock taken = window.Take(image, count, aReleaseMethod, [] { return true; })) {
          if (count) block->CountFirstOwnHit();
          return bmNoteOwnWrite(aTrans, aFile, aBlockNumber, block, taken);
        }
    } else if (block->OwnCopyLevelMayWrite(current)) {
      // The level below's copy: its saved image may need bytes, which a window of its own completes.
      window.Close();
      return bmWriteHitCalling(aFile, aTrans, aBlockNumber, aDeclaredHead, aReleaseMethod);
    }
  }
  window.Close();
  return nullptr;
}

PzvBlock TzvBufferManager::bmWriteHitCalling(TzvBaseFile* aFile, TzvBaseTransaction* aTrans,
                                             TzvBlockNumber aBlockNumber, uint32_t aDeclaredHead,
                                             TzvReleaseMethod& aReleaseMethod) noexcept {
  TzvWindow window(bmLock, bmLock.ReaderSlot());
  if (!window.Opened()) return nullptr;
  TzvReadOnlyBlock* const block = window.Read(aFile, aBlockNumber);
  if (block != nullptr && block->robTrans == aTrans && !block->robIsLoading && bmNoPassDue()) {
    // The copy is the current level's, or the one below keeping the current level's saved image (OwnCopyWritable
    // decides that once the block is held and completes its saved image, as MakeDirty would). The level read before
    // the reference stands when the word is unchanged: only a holder moves it.
    const TzvBaseTransactionLevel* current = aTrans->btTransLevelsTail;
    const bool ownLevel = current != nullptr && block->robOwnLevel == current;
    bool count;
    if (ownLevel || block->OwnCopyLevelMayWrite(current))
      if (PzvBlock image = block->OwnCopyWindowHit(count))
        if (PzvBlock taken = window.Take(image, count, aReleaseMethod, [&] {
              return ownLevel || block->OwnCopyWritable(aTrans, aDeclaredHead != bmcUndeclared, aDeclaredHead);
            }))
          return taken;
  }
  window.Close();
  return nullptr;
}

PzvBlock TzvBufferManager::bmNoteOwnWrite(TzvBaseTransaction* aTrans, TzvBaseFile* aFile, TzvBlockNumber aBlockNumber,
                                          TzvReadOnlyBlock* aBlock, PzvBlock aImage) noexcept {
  // Held at once in an entry that holds nothing and has no candidate, else from the second write in a row at its
  // entry (its candidate) while the entry's block was not fetched in between: a block written once keeps no hot
  // block from its entry.
  if (TzvBaseTransaction::TzvHeldCopy* const held = aTrans->btHeldCopies.get()) [[likely]] {
    TzvBaseTransaction::TzvHeldCopy& entry = held[aTrans->HeldCopySlot(aFile, aBlockNumber)];
    if (entry.Block == aBlock || entry.Hit ||
        (entry.Candidate != aBlock && (entry.Block != nullptr || entry.Candidate != nullptr))) {
      entry.Hit = entry.Block == aBlock;
      entry.Candidate = aBlock;
      // Writes the first entries keep missing: more entries.
      if (entry.Block != aBlock && ++aTrans->btHeldMisses >= TzvBaseTransaction::btcHeldGrowAfter &&
          aTrans->HeldCopiesMayGrow()) [[unlikely]]
        bmGrowHeldCopies(aTrans);
      return aImage;
    }
  }
  return bmHoldCopyPrim(aTrans, aFile, aBlockNumber, aBlock, aImage);
}

bool TzvBufferManager::bmMakeHeldCopies(TzvBaseTransaction* aTrans, uint32_t aEntries) noexcept {
  std::unique_ptr<TzvBaseTransaction::TzvHeldCopy[]> entries(new (std::nothrow) TzvBaseTransaction::TzvHeldCopy[aEntries]);
  std::unique_ptr<uint16_t[]> slots(new (std::nothrow) uint16_t[aEntries]);
  if (entries == nullptr || slots == nullptr) return false;
  aTrans->btHeldCopies = std::move(entries);
  aTrans->btHeldSlots = std::move(slots);
  aTrans->btHeldShift = 32 - static_cast<uint32_t>(std::countr_zero(aEntries));
  aTrans->btHeldMisses = 0;
  return true;
}

void TzvBufferManager::bmGrowHeldCopies(TzvBaseTransaction* aTrans) noexcept {
  // The blocks held go back as at a commit; the next writes are held in the new entries again.
  if (aTrans->btHeldCount != 0) bmReleaseHeldCopiesPrim(aTrans);
  const uint32_t entries = aTrans->btHeldShift == 28 ? TzvBaseTransaction::btcHeldCopiesLarge
                                                     : TzvBaseTransaction::btcHeldCopiesMost;
  if (!bmMakeHeldCopies(aTrans, entries)) aTrans->btHeldMisses = 0;
}

PzvBlock TzvBufferManager::bmHoldCopyPrim(TzvBaseTransaction* aTrans, TzvBaseFile* aFile, TzvBlockNumber aBlockNumber,
                                          TzvReadOnlyBlock* aBlock, PzvBlock aImage) noexcept {
  TzvBaseTransaction::TzvHeldCopy* held = aTrans->btHeldCopies.get();
  if (held == nullptr) {
    if (bmMakeHeldCopies(aTrans, TzvBaseTransaction::btcHeldCopies))
      aTrans->btHeldCopies[aTrans->HeldCopySlot(aFile, aBlockNumber)].Candidate = aBlock;
    return aImage;
  }
  const uint32_t slot = aTrans->HeldCopySlot(aFile, aBlockNumber);
  TzvBaseTransaction::TzvHeldCopy& entry = held[slot];
  if (entry.Block != nullptr) {
    entry.Block->robRefCount.fetch_sub(1, std::memory_order_acq_rel);
  } else {
    if (bmHeldCopies.load(std::memory_order_relaxed) >= bmOwnBlocksMost()) return aImage;
    bmHeldCopies.fetch_add(1, std::memory_order_relaxed);
    aTrans->btHeldSlots[aTrans->btHeldCount++] = static_cast<uint16_t>(slot);
  }
  // The caller's reference, taken in the window, keeps the object while the entry takes its own.
  aBlock->robRefCount.fetch_add(1, std::memory_order_acq_rel);
  entry = {aFile, aBlock, nullptr, aBlockNumber, false};
  return aImage;
}

void TzvBufferManager::bmReleaseHeldCopiesPrim(TzvBaseTransaction* aTrans) noexcept {
  // Only the entries holding a block: the others keep at most a candidate, which is only compared.
  for (uint32_t i = 0; i < aTrans->btHeldCount; ++i) {
    TzvBaseTransaction::TzvHeldCopy& entry = aTrans->btHeldCopies[aTrans->btHeldSlots[i]];
    if (entry.Block != nullptr) entry.Block->robRefCount.fetch_sub(1, std::memory_order_acq_rel);
    entry = {};
  }
  bmHeldCopies.fetch_sub(static_cast<int32_t>(aTrans->btHeldCount), std::memory_order_relaxed);
  aTrans->btHeldCount = 0;
  // The hits of held blocks, counted as a window counts its hits.
  if (aTrans->btHeldHits != 0) {
    TzvCacheMutex::CountHits(bmLock.ReaderSlot(), aTrans->btHeldHits);
    aTrans->btHeldHits = 0;
  }
}

void TzvReadOnlyBlock::ForgetOwnCopy(TzvModifiedBlock* aFlushHitsTo) noexcept {
  if (aFlushHitsTo != nullptr && robOwnHits != 0) {
    uint32_t& hits = aFlushHitsTo->boBlockCacheHit[zvTier(TzvCacheBlockState::cbsMapped)];
    hits = kCounterMax - hits > robOwnHits ? hits + robOwnHits : kCounterMax;
  }
  robOwnHits = 0;
  robOwnImage = nullptr;
  robOwnLevel = nullptr;
  robOwnSaved = 0;
}

inline PzvBlock TzvReadOnlyBlock::OwnCopyHit() noexcept {
  if (robOwnImage == nullptr || robOwnEpoch != zvsrCacheMemoryEpochNow(boEpochSlot)) return nullptr;
  // The copy's memory is mapped where it was noted (else the epoch had moved), so the copy is in the mapped tier's
  // used list of its class: the rules of UpdateBlockListAs for a hit, read from the cache and this note.
  constexpr int m = zvTier(TzvCacheBlockState::cbsMapped);
  TzvBufferManager* bm = boBufferManager;
  const int f = robOwnFreqUse;
  if (bm->bmBlockListTail[m][f][zvcListUsed] == robBlockListTail) return robOwnImage; // last already, not counted
  if (((bm->bmUsedAppends[m][f] - robOwnStamp) & 0xFFFFFFu) >=
      static_cast<uint32_t>(bm->bmBlockListCount[m][f][zvcListUsed].load(std::memory_order_relaxed) /
                            (2 * robOwnPages)))
    return nullptr; // drifted into the older half: the copy moves
  if (robOwnHits != kCounterMax) ++robOwnHits;
  zvsrAddUnderLock<int64_t>(bm->bmBlockCacheHit[m][f][0], 1);
  return robOwnImage;
}

PzvBlock TzvReadOnlyBlock::OwnCopyImage(bool aMarkDirty) {
  TzvModifiedBlock* copy = robBlockListTail;
  ForgetOwnCopy(copy);
  PzvBlock image = copy->mbGetBlock(aMarkDirty);
  if (!copy->mbDiscarded && copy->boImage == image && copy->boImageEpoch == zvsrCacheMemoryEpochNow(boEpochSlot) &&
      copy->boCacheBlock != nullptr && copy->boBlockState == TzvCacheBlockState::cbsMapped &&
      copy->boWasBulkLoaded == TzvWasBulkLoaded::wblNo && zvBlockSizePages(copy->boBlockSize) < 64) {
    robOwnImage = image;
    robOwnEpoch = copy->boImageEpoch;
    robOwnLevel = copy->mbTransLevel;
    robOwnStamp = copy->boUsedStamp;
    robOwnFreqUse = copy->boBlockFreqUse;
    robOwnPages = static_cast<uint32_t>(zvBlockSizePages(copy->boBlockSize));
    robOwnSaved = copy->mbSaved != nullptr;
  }
  return image;
}

PzvBlock TzvReadOnlyBlock::Block(TzvBaseTransaction* aTrans, bool aMarkDirty, TzvReleaseMethod& aReleaseMethod,
                                 TzvBaseFile* aFile) {
#ifndef NDEBUG
  zvsrAssert(aFile == robFile, u"a block is fetched through its own file");
#endif
  PzvBlock image;
  if (aTrans != nullptr && aTrans == robTrans) {
    image = OwnCopyHit();
    if (image == nullptr) image = OwnCopyImage(aMarkDirty);
  } else {
    if (aTrans != nullptr && aTrans->IsSnapshot()) {
      // A snapshot reads the old image kept for it, else the committed image of a file it has now joined. Every link
      // of a snapshot is on its transaction's list: a snapshot for which no commit kept an old image reads none of
      // the object's snapshot members, which lie past the lines the rest of the fetch reads.
      const auto id = static_cast<std::size_t>(aTrans->btSnapshotID);
      if (aTrans->btBlockSnapShotLinkHead != nullptr && robSnapShotLinkHead != nullptr &&
          id < robSnapShotLinks.size() && robSnapShotLinks[id] != nullptr) {
        image = robSnapShotLinks[id]->bsslBlockSnapShot->Block();
        robRefCount.fetch_add(1, std::memory_order_acq_rel);
        aReleaseMethod.rmObject = this;
        aReleaseMethod.rmCode = &ReleaseReadOnlyBlock;
        return image;
      }
      // Joined already when the snapshot noted this file (a note goes with its link); otherwise the file is joined
      // and noted for the next fetch.
      if (!aTrans->NotedFile(aFile->fiNoteKey)) {
        boBufferManager->bmJoinSnapShot(aTrans, aFile);
        aTrans->NoteFileLink(aFile->fiSnapShotLink(aTrans));
      }
    }
    if (robIsLoading) WaitForLoading();
    if (PzvBlock noted = NotedImage()) {
      // A hit on memory that has stayed where it was: the memory object is not read.
      image = noted;
      UpdateBlockListMapped();
    } else if (boCacheBlock != nullptr) {
      image = boCacheBlock->Block();
      UpdateBlockList(true);
      NoteImage(image);
    } else {
      CacheBlockNeeded();
      image = boCacheBlock != nullptr ? boCacheBlock->Block() : zvsrZeroBlock();
    }
  }
  // The caller's first read is the image's header (the owner check): its cache miss overlaps with the locked
  // reference count and the cache lock's release.
  __builtin_prefetch(image);
  robRefCount.fetch_add(1, std::memory_order_acq_rel);
  aReleaseMethod.rmObject = this;
  aReleaseMethod.rmCode = &ReleaseReadOnlyBlock;
  return image;
}

void TzvReadOnlyBlock::CacheBlockNeeded() {
  if (boCacheBlock != nullptr || robNew) return;
  // Adopted directly and then counted: the load is a miss.
  boCacheBlock =
      new (boBufferManager->bmMemoryObjects) TzvCacheBlock(zvToBlockSizeAll(robFile->fiBlockSize),
                        robFile->fiTempStore != nullptr ? robFile->fiTempStore : boBufferManager->bmTempStore, this);
  UpdateBlockList(true);
  TzvRef<IzvManualEvent> loading = GetManualEvent();
  SetLoading(loading);
  boCacheBlock->SetWriteProtected(false);
  try {
    TzvCacheUnlock unlock(boBufferManager);
    robFile->ReadBlock(this);
  } catch (...) {
    // The object goes back to having no memory; waiting threads resume and a later access reads again.
    FreeCacheBlock(false);
    SetLoading(nullptr);
    loading->SetEvent();
    throw;
  }
  if (boCacheBlock != nullptr) {
    boCacheBlock->ProtectFresh();
    robLastLSN = zvBlockLSN(boCacheBlock->Block());
  } else {
    robLastLSN = 0;
  }
  SetLoading(nullptr);
  loading->SetEvent();
}

void TzvReadOnlyBlock::WaitForLoading() {
  TzvRef<IzvManualEvent> loading = robLoading;
  if (!loading) return;
  // Every waiter counts itself and holds a reference for the wait: the object stays (dropped, it waits among the
  // orphans) until the last waiter is back, also when the first one back finds it unreferenced otherwise.
  struct TzvWaiter {
    TzvReadOnlyBlock* wBlock;
    bool wCounted;
    ~TzvWaiter() {
      wBlock->robRefCount.fetch_sub(1, std::memory_order_acq_rel);
      if (wCounted) --wBlock->robWaiting;
    }
  } waiter{this, robWaiting != UINT8_MAX};
  if (waiter.wCounted) ++robWaiting;
  robRefCount.fetch_add(1, std::memory_order_acq_rel);
  // Left last, so the waiter's count goes back under the lock, also when the wait raises.
  TzvCacheUnlock unlock(boBufferManager);
  loading->WaitFor();
}

void TzvReadOnlyBlock::MakeDirty(TzvBaseTransaction* aTrans, int32_t aHeldByCaller, bool aDeclared, uint32_t aHead) {
  zvsrAssert(aTrans != nullptr, u"Must have a transaction in order to modify a Block.");
  TzvBaseTransactionLevel* current = aTrans->btTransLevelsTail;
  if (Dirty()) {
    zvsrAssert(robTrans == aTrans, u"a block is changed by one transaction at a time");
    // A noted level is the newest copy's (the note is forgotten whenever that could change).
    if (robOwnLevel == current && current != nullptr) return;
    TzvModifiedBlock* newest = robBlockListTail;
    if (newest->mbTransLevel == current) return;
    if (newest->mbSavedLevel == current && current != nullptr) {
      // A fetch that does not declare its changes may change any byte: the saved image takes the rest first.
      if (!aDeclared)
        newest->SaveRest();
      else
        newest->SaveBytes(0, aHead);
      return;
    }
    if (!newest->SaveForLevel(current, aDeclared, aHead)) {
      // A level further up copies the image, and its commit may fold any byte into it.
      newest->SaveRest();
      new TzvModifiedBlock(this, current);
    }
    return;
  }
  if (robFile->fiTrans != aTrans) robFile->fiSetTrans(aTrans);
  new TzvModifiedBlock(this, current, aHeldByCaller);
  robTrans = aTrans;
  AddToTransList();
  // The new copy is noted at once: the fetch that follows (Block) finds it through the note, last in its used list,
  // instead of going through the copy object a second time.
  zvSetBlockLSN(OwnCopyImage(true), aTrans->btLSN);
}

bool TzvReadOnlyBlock::DirtiedForTrans(TzvBaseTransaction* aTrans) const {
  return robTrans == aTrans && robBlockListTail != nullptr &&
         robBlockListTail->mbTransLevel == aTrans->btTransLevelsTail;
}

TzvLSN TzvReadOnlyBlock::LSN() {
  if (robTrans != nullptr) return robTrans->btLSN;
  if (robNew) return 0;
  if (boCacheBlock == nullptr) CacheBlockNeeded();
  return boCacheBlock != nullptr ? zvBlockLSN(boCacheBlock->Block()) : 0;
}

TzvBaseTransactionLevel* TzvReadOnlyBlock::TransLevel() const {
  return robBlockListTail != nullptr ? robBlockListTail->mbTransLevel : nullptr;
}

// ---- private copies ------------------------------------------------------------------------------------------------

TzvModifiedBlock::TzvModifiedBlock(TzvReadOnlyBlock* aReadOnlyBlock, TzvBaseTransactionLevel* aTransLevel,
                                   int32_t aHeldByCaller)
    : TzvBlockObject(aReadOnlyBlock->boBufferManager), mbReadOnlyBlock(aReadOnlyBlock), mbTransLevel(aTransLevel) {
  boEpochSlot = aReadOnlyBlock->boEpochSlot;
  // The memory is filled before the copy is linked in, so that a failed load leaves the block as it was.
  TzvModifiedBlock* lower = aReadOnlyBlock->robBlockListTail;
  try {
    if (lower != nullptr) {
      mbDiscarded = lower->mbDiscarded;
      if (!mbDiscarded) CopyFrom(lower);
    } else {
      mbDiscarded = aReadOnlyBlock->robNew;
      // The committed memory itself where nobody can need it, else a copy of it (zvsrFillFirstCopy).
      if (!mbDiscarded) zvsrFillFirstCopy(this, aReadOnlyBlock, aTransLevel->tlTransaction, aHeldByCaller);
    }
  } catch (...) {
    FreeCacheBlock(false);
    for (int t = 0; t < zvcCacheTiers; ++t)
      StopTracking(static_cast<TzvCacheBlockState>(t));
    throw;
  }
  mbPrev = lower;
  aReadOnlyBlock->ForgetOwnCopy(lower);
  aReadOnlyBlock->robBlockListTail = this;
  AddToTransLevel();
  boBufferManager->bmCountBookkeeping(zvsrHeapBytes(sizeof(TzvModifiedBlock)));
}

TzvModifiedBlock::~TzvModifiedBlock() {
  // Freed with its block (its file went) while a level above still keeps its image from before: that image goes too.
  if (mbSaved != nullptr) delete UnlinkSaved();
  delete TakeSpareSaved();
  mbReadOnlyBlock->ForgetOwnCopy();
  FreeBlock(false);
  RemoveFromTransLevel();
  boBufferManager->bmCountBookkeeping(-zvsrHeapBytes(sizeof(TzvModifiedBlock)));
}

bool TzvModifiedBlock::SaveForLevel(TzvBaseTransactionLevel* aLevel, bool aDeclared, uint32_t aHead) {
  // Only the level directly above this copy's, once per copy, for a copy with an image, and for a bounded number of
  // blocks per level: the saved images cannot go to the temporary storage.
  if (aLevel == nullptr || aLevel->tlPrev != mbTransLevel || mbTransLevel == nullptr || mbSaved != nullptr ||
      mbDiscarded || boCacheBlock == nullptr || aLevel->tlSavedCount >= TzvBufferManager::bmcSavedImagesPerLevel)
    return false;
  // A spilled image is read straight from the temporary storage; mapping an allocated one refiles this copy. The
  // memory the last level's saved image of this block had is filled again where it was kept (already charged).
  TzvCacheBlock* saved = TakeSpareSaved();
  if (saved == nullptr) saved = TakeOldestSpareSaved(aLevel);
  bool partly = false;
  const auto size = static_cast<uint32_t>(zvBlockSizeAllBytes(boCacheBlock->cbSize));
  if (saved != nullptr && saved->cbSize == boCacheBlock->cbSize) {
    // Declared changes of a mapped copy: only the head is copied now (the kept memory's other bytes are stale until
    // SaveBytes copies them).
    partly = aDeclared && aHead < size && boCacheBlock->State() == TzvCacheBlockState::cbsMapped &&
             boCacheBlock->cbBlock != nullptr && saved->State() == TzvCacheBlockState::cbsMapped &&
             saved->cbBlock != nullptr;
    try {
      if (partly) {
        saved->SetWriteProtected(false); // until the image is complete or dropped (SaveBytes writes into it)
        std::memcpy(saved->cbBlock, boCacheBlock->cbBlock, aHead);
      } else {
        saved->CopyImageFrom(boCacheBlock);
      }
#ifndef NDEBUG
      if (partly) {
        const std::size_t bytes = static_cast<std::size_t>(zvBlockSizeAllBytes(boCacheBlock->cbSize));
        mbSavedCheck = std::make_unique<uint8_t[]>(bytes);
        std::memcpy(mbSavedCheck.get(), boCacheBlock->Block(), bytes);
      }
#endif
    } catch (...) {
      delete saved;
      throw;
    }
  } else {
    delete saved;
    saved = new (boBufferManager->bmMemoryObjects) TzvCacheBlock(boCacheBlock, this);
    saved->cbUnnoted = true;
  }
  boBufferManager->bmCountBookkeeping(saved->Bytes());
  if (boBlockState != boCacheBlock->State()) UpdateBlockList(false);
  mbSaved = saved;
  mbSavedLevel = aLevel;
  mbSavedPartly = partly;
  mbSavedHead = partly ? aHead : 0;
  mbSavedFrom = 0;
  mbSavedTo = 0;
  mbSavedNext = aLevel->tlSavedHead;
  aLevel->tlSavedHead = this;
  if (mbReadOnlyBlock->robBlockListTail == this) mbReadOnlyBlock->robOwnSaved = 1;
  ++aLevel->tlSavedCount;
  ++aLevel->tlBlockCount;
  return true;
}

void TzvModifiedBlock::KeepSpareSaved(TzvCacheBlock* aSaved) noexcept {
  TzvBufferManager* bm = boBufferManager;
  if (aSaved->State() != TzvCacheBlockState::cbsMapped || aSaved->cbBlock == nullptr) {
    delete aSaved;
    return;
  }
  if (bm->bmSavedSpareCount >= TzvBufferManager::bmcSavedSpares) {
    // The oldest kept memory goes: its block has most likely left the statements' changes.
    TzvCacheBlock* spare = bm->bmSavedSparesHead->TakeSpareSaved();
    try {
      TzvCacheBlock::DeleteKeepingPage(spare, bm);
    } catch (...) {
      delete spare;
    }
  }
  // Kept like a spare page: outside the resident count and the budget (bmcSavedSpares pages at most).
  aSaved->cbTempStore->CountResident(-aSaved->Bytes());
  mbSpareSaved = aSaved;
  mbSparePrev = bm->bmSavedSparesTail;
  mbSpareNext = nullptr;
  (mbSparePrev != nullptr ? mbSparePrev->mbSpareNext : bm->bmSavedSparesHead) = this;
  bm->bmSavedSparesTail = this;
  ++bm->bmSavedSpareCount;
}

TzvCacheBlock* TzvModifiedBlock::TakeSpareSaved() noexcept {
  TzvCacheBlock* spare = mbSpareSaved;
  if (spare == nullptr) return nullptr;
  mbSpareSaved = nullptr;
  TzvBufferManager* bm = boBufferManager;
  (mbSparePrev != nullptr ? mbSparePrev->mbSpareNext : bm->bmSavedSparesHead) = mbSpareNext;
  (mbSpareNext != nullptr ? mbSpareNext->mbSparePrev : bm->bmSavedSparesTail) = mbSparePrev;
  mbSpareNext = nullptr;
  mbSparePrev = nullptr;
  --bm->bmSavedSpareCount;
  spare->cbTempStore->CountResident(spare->Bytes());
  return spare;
}

TzvCacheBlock* TzvModifiedBlock::TakeOldestSpareSaved(const TzvBaseTransactionLevel* aLevel) noexcept {
  // Only while the levels' commits would push the oldest kept memory out anyway: the kept memory with this level's
  // saved images reaches the bound. The memory was a saved image, never noted by anyone (cbUnnoted): it needs
  // nothing of its former block but the size and the temporary storage, and it becomes this copy's (its owner and
  // epoch slot, which a rollback's RestoreSaved relies on when it makes the memory the copy's).
  TzvBufferManager* bm = boBufferManager;
  TzvModifiedBlock* oldest = bm->bmSavedSparesHead;
  if (oldest == nullptr || oldest == this ||
      bm->bmSavedSpareCount + static_cast<uint32_t>(aLevel->tlSavedCount) < TzvBufferManager::bmcSavedSpares)
    return nullptr;
  const TzvCacheBlock* spare = oldest->mbSpareSaved;
  if (spare->cbSize != boCacheBlock->cbSize || spare->cbTempStore != boCacheBlock->cbTempStore) return nullptr;
  TzvCacheBlock* taken = oldest->TakeSpareSaved();
  taken->cbValidate = this;
  taken->cbEpochSlot = static_cast<uint8_t>(boEpochSlot);
  return taken;
}

void TzvModifiedBlock::SaveBytes(uint32_t aFrom, uint32_t aTo) {
  if (!mbSavedPartly) return;
  const auto size = static_cast<uint32_t>(zvBlockSizeAllBytes(mbSaved->cbSize));
  aTo = std::min(aTo, size);
  if (aFrom >= aTo || aTo <= mbSavedHead || (aFrom >= mbSavedFrom && aTo <= mbSavedTo)) return;
  constexpr uint32_t kJoin = 64;
  // The usual declaration of a change: the first range beyond the head's reach of a mapped copy becomes the span,
  // copied straight (what the general steps below make of it).
  if (mbSavedFrom == mbSavedTo && aFrom > mbSavedHead + kJoin &&
      boCacheBlock->State() == TzvCacheBlockState::cbsMapped && boCacheBlock->cbBlock != nullptr) {
    std::memcpy(mbSaved->cbBlock + aFrom, boCacheBlock->cbBlock + aFrom, aTo - aFrom);
    mbSavedFrom = aFrom;
    mbSavedTo = aTo;
    return;
  }
  // The saved bytes grow: the head when the range starts in it or close behind it (a block's own header and the
  // fields after it), else the span, to the hull of both; a span reaching the head joins it.
  const uint32_t oldHead = mbSavedHead, oldFrom = mbSavedFrom, oldTo = mbSavedTo;
  uint32_t head = oldHead, from = oldFrom, to = oldTo;
  if (aFrom <= head + kJoin) {
    head = std::max(head, aTo);
  } else if (from == to) {
    from = aFrom;
    to = aTo;
  } else {
    from = std::min(from, aFrom);
    to = std::max(to, aTo);
  }
  if (from < to && from <= head + kJoin) {
    head = std::max(head, to);
    from = to = 0;
  }
  // The image as the copy holds it now (a spilled copy's from the temporary storage): only bytes not saved yet are
  // copied, and those are as they were when the level began. The saved memory stays mapped and writable while the
  // image is partial (SaveForLevel).
  const uint8_t* image = nullptr;
  std::unique_ptr<uint8_t[]> spilled;
  if (boCacheBlock->State() == TzvCacheBlockState::cbsStored) {
    spilled = std::make_unique<uint8_t[]>(size);
    boCacheBlock->cbTempStore->PeekBlock(boCacheBlock->cbTempNum, boCacheBlock->cbSize, spilled.get());
    image = spilled.get();
  } else if (boCacheBlock->State() == TzvCacheBlockState::cbsMapped && boCacheBlock->cbBlock != nullptr) {
    image = boCacheBlock->cbBlock;
  } else {
    image = boCacheBlock->Block();
  }
  uint8_t* target = mbSaved->cbBlock;
  const auto copy = [&](uint32_t aA, uint32_t aB) {
    if (aA < aB) std::memcpy(target + aA, image + aA, aB - aA);
  };
  // [aStart, aEnd) less the bytes saved before.
  const auto copyNew = [&](uint32_t aStart, uint32_t aEnd) {
    aStart = std::max(aStart, oldHead);
    if (oldFrom < oldTo && oldFrom < aEnd && oldTo > aStart) {
      copy(aStart, oldFrom);
      copy(oldTo, aEnd);
    } else {
      copy(aStart, aEnd);
    }
  };
  copyNew(oldHead, head);
  if (from < to) copyNew(from, to);
  mbSavedHead = head;
  mbSavedFrom = from;
  mbSavedTo = to;
  if (head >= size) {
#ifndef NDEBUG
    CheckSavedPart();
    mbSavedCheck.reset();
#endif
    mbSavedPartly = false;
    mbSaved->ProtectFresh();
  }
}

#ifndef NDEBUG
void TzvModifiedBlock::CheckSavedPart() const noexcept {
  if (!mbSavedCheck) return;
  const auto size = static_cast<uint32_t>(zvBlockSizeAllBytes(mbSaved->cbSize));
  const uint8_t* saved = mbSaved->Block();
  std::unique_ptr<uint8_t[]> spilled;
  const uint8_t* image = nullptr;
  if (boCacheBlock != nullptr && boCacheBlock->State() == TzvCacheBlockState::cbsStored) {
    spilled = std::make_unique<uint8_t[]>(size);
    try {
      boCacheBlock->cbTempStore->PeekBlock(boCacheBlock->cbTempNum, boCacheBlock->cbSize, spilled.get());
      image = spilled.get();
    } catch (...) {
      image = nullptr;
    }
  } else if (boCacheBlock != nullptr && !mbDiscarded) {
    image = boCacheBlock->Block();
  }
  for (uint32_t i = 0; i < size; ++i) {
    const bool isSaved = i < mbSavedHead || (i >= mbSavedFrom && i < mbSavedTo);
    if (isSaved)
      zvsrAssertNoThrow(saved[i] == mbSavedCheck[i], u"a saved byte differs from the image before the level");
    else if (image != nullptr)
      zvsrAssertNoThrow(image[i] == mbSavedCheck[i], u"a change of a block fetched for declared changes was not "
                                                     u"declared before it was made");
  }
}
#endif

TzvCacheBlock* TzvModifiedBlock::UnlinkSaved() noexcept {
  TzvBaseTransactionLevel* level = mbSavedLevel;
  TzvModifiedBlock** link = &level->tlSavedHead;
  while (*link != this)
    link = &(*link)->mbSavedNext;
  *link = mbSavedNext;
  --level->tlSavedCount;
  --level->tlBlockCount;
  TzvCacheBlock* saved = mbSaved;
  mbSaved = nullptr;
  mbSavedLevel = nullptr;
  mbSavedNext = nullptr;
  mbSavedPartly = false;
  mbReadOnlyBlock->robOwnSaved = 0;
#ifndef NDEBUG
  mbSavedCheck.reset();
#endif
  boBufferManager->bmCountBookkeeping(-saved->Bytes());
  return saved;
}

void TzvModifiedBlock::DropSaved() noexcept {
  // Nobody noted the saved image's address: the copy keeps its memory for the next level's saved image of this
  // block, and the cache-memory epoch stays (the copy's noted image and every other note stay good).
#ifndef NDEBUG
  if (mbSavedPartly) CheckSavedPart();
#endif
  if (mbSavedPartly) mbSaved->ProtectFresh();
  KeepSpareSaved(UnlinkSaved());
}

void TzvModifiedBlock::RestoreSaved() noexcept {
#ifndef NDEBUG
  if (mbSavedPartly) CheckSavedPart();
#endif
  // A saved image of declared changes takes the bytes no change declared (they are as before) from the copy.
  if (mbSavedPartly) {
    try {
      SaveRest();
    } catch (...) {
      zvsrAssertNoThrow(false, u"a saved image could not be completed for its level's rollback");
    }
  }
  TzvCacheBlock* saved = UnlinkSaved();
  // The copy's memory changes: its note and the level noted for it go; the changed memory is freed (moving the
  // epoch, since its address was noted) and the saved image becomes the copy's writable memory.
  mbReadOnlyBlock->ForgetOwnCopy();
  saved->SetWriteProtected(false);
  saved->cbUnnoted = false;
  SetCacheBlock(saved);
  mbDiscarded = false;
}

void TzvModifiedBlock::ValidateBlockData(PzvBlock aBlock) {
  mbReadOnlyBlock->ValidateBlockData(aBlock);
}

PzvBlock TzvModifiedBlock::mbGetBlock(bool aMarkDirty) {
  if (!mbDiscarded) {
    // A noted image is mapped and writable: nothing to change on the memory object.
    if (PzvBlock noted = NotedImage()) {
      UpdateBlockListMapped();
      return noted;
    }
    zvsrAssert(boCacheBlock != nullptr, u"a private copy has no memory");
    boCacheBlock->SetWriteProtected(false);
    PzvBlock image = boCacheBlock->Block();
    UpdateBlockList(true);
    NoteImage(image);
    return image;
  }
  if (!aMarkDirty) return zvsrZeroBlock();
  TzvBaseFile* f = mbReadOnlyBlock->robFile;
  auto* cb = new (boBufferManager->bmMemoryObjects) TzvCacheBlock(zvToBlockSizeAll(f->fiBlockSize),
                               f->fiTempStore != nullptr ? f->fiTempStore : boBufferManager->bmTempStore, this);
  SetCacheBlock(cb);
  cb->SetWriteProtected(false);
  PzvBlock image = cb->Block();
  std::memset(image, 0, static_cast<std::size_t>(zvBlockSizeAllBytes(cb->cbSize)));
  mbDiscarded = false;
  return image;
}

void TzvModifiedBlock::Discard() {
  if (mbDiscarded) return;
  // The image goes: a saved image of declared changes takes the rest of it first.
  SaveRest();
  mbReadOnlyBlock->ForgetOwnCopy(this);
  mbDiscarded = true;
  if (mbReadOnlyBlock->robFile->IsTemporary()) FreeBlock(false);
}

void TzvModifiedBlock::AddToTransLevel() {
  zvsrLinkAppend(mbTransLevel->tlModifiedBlocksHead, mbTransLevel->tlModifiedBlocksTail, this,
                 &TzvModifiedBlock::mbTransLevelNext, &TzvModifiedBlock::mbTransLevelPrev);
  ++mbTransLevel->tlBlockCount;
}

void TzvModifiedBlock::RemoveFromTransLevel() {
  if (mbTransLevel == nullptr) return;
  zvsrLinkRemove(mbTransLevel->tlModifiedBlocksHead, mbTransLevel->tlModifiedBlocksTail, this,
                 &TzvModifiedBlock::mbTransLevelNext, &TzvModifiedBlock::mbTransLevelPrev);
  --mbTransLevel->tlBlockCount;
  mbTransLevel = nullptr;
}

void TzvModifiedBlock::DecreaseTransLevel() {
  TzvBaseTransactionLevel* below = mbTransLevel->tlPrev;
  zvsrAssert(below != nullptr, u"a level-0 copy cannot move down");
  mbReadOnlyBlock->ForgetOwnCopy(this);
  RemoveFromTransLevel();
  mbTransLevel = below;
  AddToTransLevel();
}

// ---- scratch blocks ------------------------------------------------------------------------------------------------

namespace {

TzvHandleTable<TzvScratchBlock>& ScratchHandles() {
  static TzvHandleTable<TzvScratchBlock> table;
  return table;
}

} // namespace

TzvScratchBlock::TzvScratchBlock(TzvBufferManager* aBufferManager, TzvBlockSizeAll aSize)
    : TzvBlockObject(aBufferManager) {
  boCacheBlock = new (aBufferManager->bmMemoryObjects) TzvCacheBlock(aSize, aBufferManager->bmTempStore, this);
  try {
    sbID = ScratchHandles().Allocate(this);
  } catch (...) {
    delete boCacheBlock;
    boCacheBlock = nullptr;
    throw;
  }
  UpdateBlockList(false);
  aBufferManager->bmCountBookkeeping(zvsrHeapBytes(sizeof(TzvScratchBlock)));
}

TzvScratchBlock::~TzvScratchBlock() {
  zvsrAssertNoThrow(sbRefCount == 0, u"a locked scratch block is freed");
  ScratchHandles().Release(sbID);
  boBufferManager->bmCountBookkeeping(-zvsrHeapBytes(sizeof(TzvScratchBlock)));
}

TzvScratchBlock* TzvScratchBlock::Lookup(const TzvScratchBlockHandle& aHandle) {
  TzvScratchBlock* block = ScratchHandles().Find(aHandle.sbhID);
  zvsrAssert(block != nullptr && block == aHandle.sbhScratchBlock, u"the scratch block handle is not valid");
  return block;
}

void* TzvScratchBlock::Lock() {
  zvsrAssert(boCacheBlock != nullptr, u"a scratch block has no memory");
  boCacheBlock->SetWriteProtected(false);
  void* p = boCacheBlock->Block();
  UpdateBlockList(true);
  ++sbRefCount;
  return p;
}

void TzvScratchBlock::Unlock(void* aPointer) {
  zvsrAssert(sbRefCount > 0 && boCacheBlock != nullptr && boCacheBlock->State() == TzvCacheBlockState::cbsMapped &&
                 boCacheBlock->cbBlock == aPointer,
             u"the scratch block is not pinned at this address");
  if (--sbRefCount == 0) {
    boCacheBlock->SetWriteProtected(true);
    // A pass that failed because every block beyond the budget was pinned may succeed now: the back-off after it
    // ends here. (Runs of a bulk build are pinned by their sort tasks; without this, a failed pass during a burst of
    // sorts kept every later run in memory for the whole back-off.)
    for (std::atomic<uint32_t>& failed : boBufferManager->bmLastCheckFailed) failed.store(0, std::memory_order_relaxed);
  }
}

PzvBlock zvsrGetBlockLocked(TzvBufferManager* aBM, TzvBaseFile* aFile, TzvBaseTransaction* aTrans,
                            TzvBlockNumber aBlockNumber, bool aMarkDirty, TzvReleaseMethod& aReleaseMethod,
                            bool aDeclared, uint32_t aHead) {
  TzvCacheLock lock(aBM);
  if (aMarkDirty && aBM->bmUnderPressure()) aBM->bmEvictForPressure();
  TzvReadOnlyBlock* block = aBM->bmGetBlockObject(aFile, aBlockNumber);
  // A private temporary file's block is changed in its committed image (one compare for every other file), and
  // its file may hold it for the owner's next fetches.
  bool inPlace = false;
  if (aMarkDirty) {
    inPlace = aFile->fiPrivateTo == aTrans && !aDeclared && block->ChangeInPlace(aTrans);
    if (!inPlace) block->MakeDirty(aTrans, 0, aDeclared, aHead);
  }
  PzvBlock image = block->Block(aTrans, aMarkDirty, aReleaseMethod, aFile);
  if (inPlace) [[unlikely]]
    aBM->bmKeepOwnBlock(aFile, block, aBlockNumber, aTrans);
  aBM->bmAfterAccess();
  // A write of the current level's noted copy counts towards holding the block as a window's would: the first write
  // of a block comes this way (the copy is made; its second write takes the writer's window, which counts the copy's
  // first hit), and the transaction's next writes of it need neither. Only in a transaction whose window writes made
  // its entries (a statement that changes a block once makes none), and not inside another step under the lock (a
  // commit's own fetches).
  if (aMarkDirty && !inPlace && aTrans != nullptr && aTrans->btHeldCopies != nullptr && block->robTrans == aTrans &&
      block->robOwnImage != nullptr && block->robOwnLevel == aTrans->btTransLevelsTail && aBM->bmLockedOnce())
    return aBM->bmNoteOwnWrite(aTrans, aFile, aBlockNumber, block, image);
  return image;
}

// ---- block access --------------------------------------------------------------------------------------------------

uint32_t TzvBlockAccess::fiBlockSizeBytes() const {
  return baFile->fiBlockSizeBytes;
}

const TzvString& TzvBlockAccess::fiName() const {
  return baFile->fiName;
}

namespace {

// A fetched image (as zvsrGetBlock answers it, maybe tagged) checked to be aID's block of aFile; released (and the
// failure raised) when it is not. A window's image whose note carries aID's tag passed the same check before: the
// check's lines (the image's first and, for the owner number, its last) are not read again. A read that checks in
// full tags the note of the committed image it verified, where no one changes that image in place: an ordinary
// file's (a private file's committed images are its owner's to change in place, and block 0's the write-back's).
[[gnu::always_inline]] inline PzvBlock zvsrVerifiedImage(TzvBaseFile* aFile, PzvBlock aTagged,
                                                        TzvBlockNumber aBlockNumber, int32_t aID,
                                                        TzvReleaseMethod& aReleaseMethod, bool aMarkDirty) {
  PzvBlock image = zvsrUntagged(aTagged);
  if (image != nullptr && aFile->fiHeaderAccessFactory != nullptr) {
    const uint32_t tag = zvsrOwnerTag(aBlockNumber, aID);
    if (tag != 0 && zvsrTagOf(aTagged) == tag) [[likely]]
      return image;
    try {
      aFile->fiHeaderAccessFactory->VerifyID(image, aBlockNumber, aID);
    } catch (...) {
      aReleaseMethod(image);
      aReleaseMethod.Clear();
      throw;
    }
    if (tag != 0 && !aMarkDirty && aReleaseMethod.rmCode == &ReleaseReadOnlyBlock && aFile->fiOwnCount == 0 &&
        aFile->fiPrivateTo == nullptr)
      static_cast<TzvReadOnlyBlock*>(aReleaseMethod.rmObject)->NoteVerifiedOwner(image, tag);
  }
  return image;
}

} // namespace

PzvBlock TzvBlockAccess::GetBlock(TzvBaseTransaction* aTrans, TzvBlockNumber aBlockNumber, int32_t aID, bool aMarkDirty,
                                  TzvReleaseMethod& aReleaseMethod) {
  // The file is read again for the locked way rather than kept across the window's call: the usual way, a window,
  // then keeps fewer values in its frame.
  // A read's window in line (zvsrGetBlockInWindow's first ways otherwise).
  TzvBaseFile* const file = baFile;
  PzvBlock image = file->fiOwnCount == 0 && !aMarkDirty
                       ? file->fiBufMgr->bmReadHitInline(file, aTrans, aBlockNumber, aReleaseMethod)
                       : zvsrGetBlockInWindow(file->fiBufMgr, file, aTrans, aBlockNumber, aMarkDirty, aReleaseMethod,
                                              TzvBufferManager::bmcUndeclared);
  if (image == nullptr) [[unlikely]]
    image = zvsrGetBlockLocked(baFile->fiBufMgr, baFile, aTrans, aBlockNumber, aMarkDirty, aReleaseMethod, false, 0);
  return zvsrVerifiedImage(baFile, image, aBlockNumber, aID, aReleaseMethod, aMarkDirty);
}

PzvBlock TzvBlockAccess::GetBlockForDeclaredChanges(TzvBaseTransaction* aTrans, TzvBlockNumber aBlockNumber,
                                                    int32_t aID, uint32_t aHead, TzvReleaseMethod& aReleaseMethod) {
  return zvsrVerifiedImage(
      baFile, zvsrGetBlock(baFile->fiBufMgr, baFile, aTrans, aBlockNumber, true, aReleaseMethod, true, aHead),
      aBlockNumber, aID, aReleaseMethod, true);
}

PzvBlock TzvBlockAccess::GetHeldBlock(TzvBaseTransaction* aTrans, TzvBlockNumber aBlockNumber, int32_t aID,
                                      TzvReleaseMethod& aReleaseMethod) {
  TzvBaseFile* const file = baFile;
  // A file holding blocks for its owner gives them back under the cache lock first (the fetch's rule).
  if (aTrans == nullptr || file->fiOwnCount != 0) return nullptr;
  PzvBlock image = file->fiBufMgr->bmHeldHit(file, aTrans, aBlockNumber, aReleaseMethod);
  if (image == nullptr) return nullptr;
  return zvsrVerifiedImage(file, image, aBlockNumber, aID, aReleaseMethod, false);
}

void zvWillChangeBlock(const TzvReleaseMethod& aRelease, uint32_t aFrom, uint32_t aTo) {
  if (aRelease.rmCode != &ReleaseReadOnlyBlock) return;
  auto* block = static_cast<TzvReadOnlyBlock*>(aRelease.rmObject);
  // The copies of a block fetched for writing are its transaction's, changed on this thread only: what is saved
  // already is read without the lock.
  TzvModifiedBlock* newest = block->robBlockListTail;
  if (newest == nullptr || !newest->mbSavedPartly || aTo <= newest->mbSavedHead ||
      (aFrom >= newest->mbSavedFrom && aTo <= newest->mbSavedTo))
    return;
  // Without the cache lock as well: the caller holds the block, so its copy's memory stays where it is, and the
  // saved image's memory is on no list of the cache.
  newest->SaveBytes(aFrom, aTo);
}

void TzvBlockAccess::DirtyBlock(TzvBlockNumber aBlockNumber, TzvBaseTransaction* aTrans, PzvBlock& aModifiableBlock) {
  baFile->fiBufMgr->DirtyBlock(baFile, aBlockNumber, aTrans, aModifiableBlock);
}

void TzvBlockAccess::DirtyBlockForDeclaredChanges(TzvBlockNumber aBlockNumber, TzvBaseTransaction* aTrans,
                                                  uint32_t aHead, PzvBlock& aModifiableBlock) {
  baFile->fiBufMgr->DirtyBlockForDeclaredChanges(baFile, aBlockNumber, aTrans, aHead, aModifiableBlock);
}

bool TzvBlockAccess::SnapshotValidBlock(uint32_t aBlockNumber, TzvBaseTransaction* aTrans) {
  // The older note, else the file's link under the cache lock (noted then).
  if (const uint64_t older = aTrans->btFileNotes[1].load(std::memory_order_relaxed); older >> 32 == baFile->fiNoteKey)
    return aBlockNumber < static_cast<uint32_t>(older);
  TzvCacheLock lock(baFile->fiBufMgr);
  if (const TzvFileSnapShotLink* link = baFile->fiSnapShotLink(aTrans)) {
    aTrans->NoteFileLink(link);
    return aBlockNumber < link->fsslUsedBlocks;
  }
  return aBlockNumber < baFile->fiUsedBlocks;
}

bool TzvBlockAccess::ValidBlock(uint32_t aBlockNumber, TzvBaseFileHeaderAccess* aHeaderAccess) {
  if (aBlockNumber == 0) return false;
  if (aHeaderAccess != nullptr) return aBlockNumber < aHeaderAccess->GetUsedBlocks();
  return aBlockNumber < baFile->fiUsedBlocks;
}

TzvBaseFileHeaderAccess* TzvBlockAccess::HeaderAccess(TzvBaseTransaction* aTrans, bool aMarkDirty) {
  zvsrAssert(baFile->fiHeaderAccessFactory != nullptr, u"the file has no header format");
  return baFile->fiHeaderAccessFactory->CreateFileHeaderAccess(aTrans, aMarkDirty, this);
}

TzvLSN TzvBlockAccess::baGetCurrentLSN(TzvBaseTransaction* aTrans) {
  TzvBaseFileHeaderAccess* access = HeaderAccess(aTrans, false);
  const TzvLSN lsn = access->CurrentLSN();
  delete access;
  return lsn;
}

void TzvBlockAccess::ChangePassword(TzvBaseTransaction* aTrans, const TzvString& aNewPassword) {
  if (baID != 0)
    throw EzvBaseFileException(zvrcCapabilityNotSupported,
                               TzvString(u"ChangePassword is only allowed for the root table"));
  if (baFile->fiEncryptionEngine == nullptr)
    throw EzvBaseFileException(zvrcCapabilityNotSupported,
                               TzvString(u"ChangePassword is only supported for tables with an encryption engine"));
  TzvBaseFileHeaderAccess* access = HeaderAccess(aTrans, true);
  try {
    access->ChangePassword(aNewPassword);
  } catch (...) {
    delete access;
    throw;
  }
  delete access;
}
