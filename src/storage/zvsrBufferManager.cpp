// The block cache itself: sizing, the block index of each file, the operations the storage engines reach, the LSN
// counter, scratch blocks, statistics and the storage layer's start and stop calls.
#include "zvsrBufferManager.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>

#include "zvllConst.h"
#include "zvllOSError.h"
#include "zvllTickCount.h"
#include "zvplVirtualMemory.h"
#include "zvsrBufferManagerPrivate.h"
#include "zvsrFileImplWin32.h"
#include "zvsrRequestDeadline.h"
#include "zvsrSubEngine.h"

// ---- pools and the layer's start and stop --------------------------------------------------------------------------

namespace {

struct TzvReleaseItem {
  PzvBlock riBlock;
  TzvReleaseMethod riMethod;
};

TzvMemoryPool gContainerPool;
TzvMemoryPool gReleaseItemPool;

} // namespace

void zvStorageStart() {
  zvsrRegisterSubEngineKinds();
  gContainerPool = zvGetPool(sizeof(TzvBlockContainer));
  gReleaseItemPool = zvGetPool(sizeof(TzvReleaseItem));
  zvInstallRequestDeadlineHooks();
  zvRegisterFileClasses();
}

void zvStorageStop() {
  zvsrUnregisterSubEngineKinds();
  zvResetRequestDeadlineHooks();
  zvRegisterTempStorageClass(nullptr);
  TzvBaseEncryptionEngine::FreeLists();
}

TzvBlockContainer* zvsrNewContainer() {
  if (gContainerPool.Handle() == 0) zvStorageStart();
  auto* c = static_cast<TzvBlockContainer*>(gContainerPool.Alloc());
  // The item pools serve 16-byte multiples: an 8-byte slot never straddles two lines.
  assert((reinterpret_cast<std::uintptr_t>(c) & (alignof(TzvBlockContainer) - 1)) == 0);
  std::memset(c, 0, sizeof(TzvBlockContainer));
  return c;
}

void zvsrFreeContainer(TzvBlockContainer* aContainer) {
  gContainerPool.DisposeDirect(aContainer);
}

[[noreturn]] void zvsrAssertionFailed(const char16_t* aText) {
  throw EAssertionFailed(zvFormat(u"Assertion failure: %s", {aText}));
}

[[noreturn]] void zvsrAssertionFailedFatal(const char16_t* aText) noexcept {
  std::string message = "Assertion failure";
  try {
    zvsrAssertionFailed(aText);
  } catch (const Exception& e) {
    message = zvStringToUtf8(e.Message());
  } catch (...) {
    // The text could not be built: the plain words stand.
  }
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

// ---- release list --------------------------------------------------------------------------------------------------

TzvReleaseList::~TzvReleaseList() {
  Release();
  for (void* item : rlSpare)
    gReleaseItemPool.DisposeDirect(item);
}

void TzvReleaseList::AddPooled(PzvBlock aBlock, const TzvReleaseMethod& aMethod) {
  // Room for every item to come back as a spare is made before anything is taken, so Release never allocates.
  rlSpare.reserve(rlSpare.size() + static_cast<std::size_t>(TzvList::Count()) + 1);
  const bool fromSpare = !rlSpare.empty();
  TzvReleaseItem* item;
  if (fromSpare) {
    item = static_cast<TzvReleaseItem*>(rlSpare.back());
  } else {
    if (gReleaseItemPool.Handle() == 0) zvStorageStart();
    item = static_cast<TzvReleaseItem*>(gReleaseItemPool.Alloc());
  }
  item->riBlock = aBlock;
  item->riMethod = aMethod;
  try {
    TzvList::Add(item);
  } catch (...) {
    if (!fromSpare) gReleaseItemPool.DisposeDirect(item);
    throw;
  }
  if (fromSpare) rlSpare.pop_back();
}

void TzvReleaseList::ReleaseAll() {
  // A release method that raises must not leave items both on the list and on the spare stack, nor keep the
  // images after it: every image is released, the list is emptied, and the first failure is raised afterwards.
  std::exception_ptr failure;
  for (int32_t i = 0; i < rlInlineCount; ++i) {
    TInlineItem& item = rlInline[i];
    if (item.Method && item.Block != nullptr) {
      try {
        item.Method(item.Block);
      } catch (...) {
        if (!failure) failure = std::current_exception();
      }
    }
  }
  const int32_t n = TzvList::Count();
  for (int32_t i = 0; i < n; ++i) {
    auto* item = static_cast<TzvReleaseItem*>(blGet(i));
    if (item->riMethod && item->riBlock != nullptr) {
      try {
        item->riMethod(item->riBlock);
      } catch (...) {
        if (!failure) failure = std::current_exception();
      }
    }
    item->riBlock = nullptr;
    item->riMethod.Clear();
    rlSpare.push_back(item);
  }
  // Emptied without giving up the capacity: the next round adds into the same array.
  rlInlineCount = 0;
  if (n != 0) SetCount(0);
  if (failure) std::rethrow_exception(failure);
}

// ---- memory status -------------------------------------------------------------------------------------------------

namespace {

constexpr int64_t kMB = 1048576;

} // namespace

// ---- the cache lock ------------------------------------------------------------------------------------------------

void TzvCacheMutex::LockSlow() noexcept {
  // Spins first, as the padlock of a fast lock does: the holder usually leaves within a block access.
  for (uint32_t i = 0; i < 4000; ++i) {
    uint32_t state = cmState.load(std::memory_order_relaxed);
    if ((state & cmcHeldBits) == 0 &&
        cmState.compare_exchange_weak(state, state | 1, std::memory_order_seq_cst, std::memory_order_relaxed))
      return;
    __builtin_ia32_pause();
  }
  // Then marks the lock as waited for and sleeps until a leave wakes it; taken in the marked state, the lock wakes
  // a waiter at its leave even when none is left (a spare wake-up, never a lost one).
  for (;;) {
    uint32_t state = cmState.load(std::memory_order_relaxed);
    if ((state & cmcHeldBits) == 0) {
      if (cmState.compare_exchange_weak(state, state | 2, std::memory_order_seq_cst, std::memory_order_relaxed))
        return;
      continue;
    }
    const uint32_t marked = (state & ~cmcHeldBits) | 2;
    if (state != marked &&
        !cmState.compare_exchange_weak(state, marked, std::memory_order_relaxed, std::memory_order_relaxed))
      continue;
    cmState.wait(marked, std::memory_order_relaxed);
  }
}

void TzvCacheMutex::DrainReadersSlow() noexcept {
  // Each slot seen once without a window suffices: a window opened after the hold began reads the lock taken and
  // closes without reading anything else.
  for (TzvReaderSlot& slot : cmSlots) {
    uint32_t spins = 0;
    while ((slot.rsWord.load(std::memory_order_seq_cst) & cmcReaderMask) != 0) {
      // A window lasts a few hundred instructions unless its thread lost its core.
      if (++spins < 4000)
        __builtin_ia32_pause();
      else
        std::this_thread::yield();
    }
  }
  cmDrained = true;
}

uint32_t TzvCacheMutex::AssignSlot() noexcept {
  static std::atomic<uint32_t> next{0};
  return next.fetch_add(1, std::memory_order_relaxed) % cmcSlots + 1;
}

int64_t TzvCacheMutex::ReadHits() const noexcept {
  uint64_t hits = 0;
  for (const TzvReaderSlot& slot : cmSlots)
    hits += slot.rsWord.load(std::memory_order_relaxed) / cmcReaderHit;
  return static_cast<int64_t>(hits);
}

TzvBufferManager::TzvBufferManager(const TzvString& aTempDir) : bmTempDir(aTempDir) {
  bmTempStore = new TzvNullTempStorage();
  SetMaxRAM(10);
  bmCacheIsColdCheckState = TzvCacheBlockState::cbsAllocated;
  bmCacheIsCold = true;
  bmRefreshPassHeadroom();
}

TzvBufferManager::~TzvBufferManager() {
  {
    TzvCacheLock lock(this);
    bmReapOrphans();
    zvsrAssertNoThrow(bmInUseListHead == nullptr && bmOrphans.empty(), u"the block cache is freed with blocks in use");
  }
  bmFreeSparePages();
  zvsrAssertNoThrow(bmGiveBackCount == 0, u"the block cache is freed with pages to give back");
  zvFreeAndNil(bmTempStore);
  zvFreeAndNil(bmReplicationLog);
  // Journals of write-backs that never completed stay on disk for the repair at the next open.
  for (TzvKeptJournal& kept : bmKeptJournals) {
    kept.Journal->KeepFile();
    zvFreeAndNil(kept.Journal);
  }
}

// ---- sizing --------------------------------------------------------------------------------------------------------

void TzvBufferManager::SetMaxRAM(int32_t aValue) {
  bool tooSmall = false;
  {
    TzvCacheLock lock(this);
    const bool awe = zvIsAWESupported();
    // Without a memory status the process is sized as on a 4 GB address space with no physical limit.
    TzvMemoryStatusEx ms;
    if (!zvGlobalMemoryStatusEx(ms)) {
      ms = TzvMemoryStatusEx();
      ms.ullTotalVirtual = 4096 * uint64_t(kMB);
      ms.ullTotalPhys = UINT64_MAX / 2;
    }
    const int64_t totalVirtualMB = static_cast<int64_t>(ms.ullTotalVirtual / kMB);
    // The 1536 MB clamps belong to a 4 GB address space; a larger one allows its size less 1024 MB.
    const int64_t spaceCap = totalVirtualMB <= 4096 ? 1536 : totalVirtualMB - 1024;
    int64_t maxRAM = aValue;
    if (!awe && maxRAM > spaceCap) maxRAM = spaceCap;
    const int64_t physMB = static_cast<int64_t>(ms.ullTotalPhys / kMB);
    if (awe)
      maxRAM = std::min<int64_t>(maxRAM, (physMB - 512) * 9 / 10);
    else
      maxRAM = std::min<int64_t>(maxRAM, physMB * 8 / 10);
    int64_t v = totalVirtualMB - 1024;
    v = std::max<int64_t>(std::min<int64_t>(v, spaceCap), 16);
    const int64_t mapped = std::min<int64_t>(maxRAM, awe ? v / 6 : v);
    const int64_t allocated = awe ? maxRAM - mapped : 0;
    bmMaxRAM = static_cast<int32_t>(std::clamp<int64_t>(maxRAM, INT32_MIN, INT32_MAX));
    const int32_t mappedPages = static_cast<int32_t>(std::clamp<int64_t>(mapped * 128, 0, INT32_MAX));
    const int32_t allocatedPages = static_cast<int32_t>(std::clamp<int64_t>(allocated * 128, 0, INT32_MAX));
    bmMaxPages[zvTier(TzvCacheBlockState::cbsMapped)][0] = mappedPages;
    bmMaxPages[zvTier(TzvCacheBlockState::cbsMapped)][1] = mappedPages;
    bmMaxPages[zvTier(TzvCacheBlockState::cbsAllocated)][0] = allocatedPages;
    bmMaxPages[zvTier(TzvCacheBlockState::cbsAllocated)][1] = allocatedPages;
    bmUseAllocated = allocated > 0;
    bmCacheIsColdCheckState = bmUseAllocated ? TzvCacheBlockState::cbsAllocated : TzvCacheBlockState::cbsMapped;
    bmRefreshPassHeadroom();
    tooSmall = awe && bmMaxRAM < 1;
  }
  if (tooSmall) throw Exception(TzvString(u"Not enough memory for AWE support."));
}

void TzvBufferManager::SetMaxPages(TzvCacheBlockState aTier, int aClass, int32_t aPages) {
  TzvCacheLock lock(this);
  bmMaxPages[zvTier(aTier)][aClass].store(aPages, std::memory_order_relaxed);
  bmRefreshPassHeadroom();
}

void TzvBufferManager::SetUseAllocated(bool aValue) {
  TzvCacheLock lock(this);
  bmUseAllocated = aValue;
  bmRefreshPassHeadroom();
}

void TzvBufferManager::SetCacheIsCold(bool aValue) {
  TzvCacheLock lock(this);
  bmCacheIsCold.store(aValue, std::memory_order_relaxed);
  bmRefreshPassHeadroom();
}

void TzvBufferManager::bmRefreshPassHeadroom() noexcept {
  // Every check of bmNothingExcess but the mapped tier's, which the bookkeeping enters: with any of them failing, or
  // orphans or retired memory to reap, every access runs the pass.
  constexpr int m = zvTier(TzvCacheBlockState::cbsMapped);
  if (!bmOrphans.empty() || !bmRetired.empty() || !bmNothingElseExcess()) {
    bmPassHeadroom = -1;
    return;
  }
  const int64_t headroom = int64_t(bmMaxPages[m][0].load(std::memory_order_relaxed)) +
                           bmMaxPages[m][1].load(std::memory_order_relaxed) -
                           bmBlockListCount[m][0][zvcListUsed].load(std::memory_order_relaxed) -
                           bmBlockListCount[m][1][zvcListUsed].load(std::memory_order_relaxed);
  bmPassHeadroom = static_cast<int32_t>(std::clamp<int64_t>(headroom, -1, INT32_MAX));
}

void TzvBufferManager::bmAfterAccessPass() {
  bmRemoveExcessBlocks(zvAddressSpaceEmergency(), zvsrPhysicalEmergency());
}

void TzvBufferManager::bmCheckPassHeadroom() const {
  const int32_t pages = bmBookkeepingPages();
  const bool exact = bmOrphans.empty() && bmRetired.empty() && bmNothingExcess(pages);
  zvsrAssert(exact == (pages <= bmPassHeadroom), u"the block cache's pass headroom is stale");
}

int32_t TzvBufferManager::bmUsedPages(TzvCacheBlockState aTier) const noexcept {
  const int t = zvTier(aTier);
  return bmBlockListCount[t][0][zvcListUsed] + bmBlockListCount[t][1][zvcListUsed];
}

int32_t TzvBufferManager::bmTrackedPages(TzvCacheBlockState aTier) const noexcept {
  const int t = zvTier(aTier);
  return bmBlockListCount[t][0][zvcListTracked] + bmBlockListCount[t][1][zvcListTracked];
}

int64_t TzvBufferManager::AvailableRAM() {
  int64_t allocMax = 0, allocUsed = 0;
  if (zvIsAWESupported()) {
    const int t = zvTier(TzvCacheBlockState::cbsAllocated);
    allocMax = (int64_t(bmMaxPages[t][0]) + bmMaxPages[t][1]) * 4096;
    allocUsed = int64_t(bmUsedPages(TzvCacheBlockState::cbsAllocated)) * 4096;
  }
  const int t = zvTier(TzvCacheBlockState::cbsMapped);
  const int64_t mapMax = (int64_t(bmMaxPages[t][0]) + bmMaxPages[t][1]) * 4096;
  const int64_t mapUsed = int64_t(bmUsedPages(TzvCacheBlockState::cbsMapped)) * 4096;
  TzvMemoryStatusEx ms;
  if (!zvGlobalMemoryStatusEx(ms)) return 0;
  int64_t r = static_cast<int64_t>(ms.ullAvailVirtual) - (mapMax - mapUsed) - 268435456;
  if (r < 0) r = 0;
  int64_t p = static_cast<int64_t>(ms.ullAvailPhys) - ((allocMax - allocUsed) + (mapMax - mapUsed)) - 33554432;
  if (p < 0) p = 0;
  return std::min(r, p);
}

// ---- pressure ------------------------------------------------------------------------------------------------------

void TzvBufferManager::bmNoteEmergencies(bool aChunk, bool aPhysical) noexcept {
  if (aChunk) {
    bmChunkEmergency = zvGetTickCount();
    bmChunkEmergencySeen = true;
  }
  if (aPhysical) {
    bmPhysicalEmergency = zvGetTickCount();
    bmPhysicalEmergencySeen = true;
  }
}

void TzvBufferManager::bmEvictForPressure() {
  bmAfterAccess();
}

bool TzvBufferManager::bmIsOrphan(const TzvReadOnlyBlock* aBlock) const noexcept {
  return !bmOrphans.empty() && std::find(bmOrphans.begin(), bmOrphans.end(), aBlock) != bmOrphans.end();
}

// ---- the block index -----------------------------------------------------------------------------------------------

TzvReadOnlyBlock* TzvBufferManager::bmFindBlock(TzvBaseFile* aFile, TzvBlockNumber aBlockNumber) {
  // Whatever reaches a block under the lock meets it as the cache knows it, not held for the owner.
  if (aFile->fiOwnCount != 0) [[unlikely]]
    bmReturnOwnBlock(aFile, aBlockNumber);
  TzvReadOnlyBlock* block;
  if (aBlockNumber == 0) {
    block = aFile->fiBlockZero;
  } else {
    void* p = aFile->fiBlocks[aBlockNumber >> 24];
    if (p == nullptr) return nullptr;
    p = static_cast<TzvBlockContainer*>(p)->bcSlots[(aBlockNumber >> 16) & 0xFF].Container();
    if (p == nullptr) return nullptr;
    p = static_cast<TzvBlockContainer*>(p)->bcSlots[(aBlockNumber >> 8) & 0xFF].Container();
    if (p == nullptr) return nullptr;
    TzvBlockSlot& entry = static_cast<TzvBlockContainer*>(p)->bcSlots[aBlockNumber & 0xFF];
    const uintptr_t word = entry.bsWord;
    // A compact entry: the object is made again (a new object is not loading and has noted nothing). A tail call,
    // so that the usual path keeps its frame-less code.
    if (TzvReadOnlyBlock::IsCompact(word)) [[unlikely]]
      return TzvReadOnlyBlock::ExpandCompact(this, aFile, aBlockNumber, entry);
    // The image's first line loads while the block object's lines do (a stale hint costs one useless prefetch).
    block = static_cast<TzvReadOnlyBlock*>(TzvBlockSlot::ObjectOf(word));
    const void* hint = TzvBlockSlot::HintOf(word, block);
    __builtin_prefetch(hint);
    if (block != nullptr) {
#ifndef NDEBUG
      zvsrAssert(block->robTrans != nullptr || block->robOwnImage == nullptr,
                 u"an own copy is noted only while a transaction changes the block");
#endif
      // The hint for the next fetch: the image the object has noted, its own transaction's copy first. The copy's
      // note lies past the object's hit line and is set only while robTrans is: a block no transaction changes is
      // hinted from the hit line alone.
      const void* noted =
          block->robTrans != nullptr && block->robOwnImage != nullptr ? block->robOwnImage : block->NotedAddress();
      if (noted != hint) [[unlikely]]
        entry.bsWord = TzvBlockSlot::Pack(block, noted);
    }
  }
  if (block != nullptr && block->robIsLoading) block->WaitForLoading();
  return block;
}

TzvBlockContainer* TzvBufferManager::bmFindContainer(TzvBaseFile* aFile, TzvBlockNumber aBlockNumber) {
  void* p = aFile->fiBlocks[aBlockNumber >> 24];
  if (p == nullptr) return nullptr;
  p = static_cast<TzvBlockContainer*>(p)->bcSlots[(aBlockNumber >> 16) & 0xFF].Container();
  if (p == nullptr) return nullptr;
  return static_cast<TzvBlockContainer*>(
      static_cast<TzvBlockContainer*>(p)->bcSlots[(aBlockNumber >> 8) & 0xFF].Container());
}

TzvReadOnlyBlock* TzvBufferManager::bmGetBlockObject(TzvBaseFile* aFile, TzvBlockNumber aBlockNumber) {
  TzvReadOnlyBlock* block = bmFindBlock(aFile, aBlockNumber);
  if (block == nullptr) block = bmNewBlockObject(aFile, aBlockNumber, aFile->IsTemporary());
  return block;
}

TzvReadOnlyBlock* TzvBufferManager::bmNewBlockObject(TzvBaseFile* aFile, TzvBlockNumber aBlockNumber, bool aNew) {
  bmAfterAccess();
  if (bmUseAllocated && bmCacheIsCold && !aNew && !zvAddressSpaceEmergency() && !zvPhysicalEmergency())
    if (TzvReadOnlyBlock* loaded = bmBulkLoadBlocks(aFile, aBlockNumber)) return loaded;
  auto* block = new (bmBlockObjects) TzvReadOnlyBlock(this, aFile, aBlockNumber, aNew);
  try {
    block->AddToFile();
  } catch (...) {
    delete block;
    throw;
  }
  block->AddToInUseList();
  return block;
}

void TzvBufferManager::bmDropBlock(TzvReadOnlyBlock* aBlock) {
  if (aBlock->robTrans != nullptr) {
    aBlock->RemoveFromTransList();
    aBlock->MakeClean();
  }
  aBlock->FreeCopies();
  aBlock->RemoveFromFile();
  aBlock->RemoveFromInUseList();
  if (aBlock->Referenced() || aBlock->HeldForCommit()) {
    // Someone still holds the image: the object leaves the index (a later access reads the block again) and is
    // freed once the last holder has released it (a commit in progress lets go at its end).
    bmOrphans.push_back(aBlock);
    bmRefreshPassHeadroom();
  } else {
    delete aBlock;
  }
}

void TzvBufferManager::bmRetireMemory(TzvReadOnlyBlock* aBlock, TzvCacheBlock* aMemory) {
  if (aMemory == nullptr) return;
  if (!aBlock->Referenced()) {
    delete aMemory;
    return;
  }
  // The block keeps the memory from now on (its former owner may go first).
  aMemory->cbValidate = aBlock;
  bmRetired.push_back({aBlock, aMemory});
  bmRefreshPassHeadroom();
}

void TzvBufferManager::bmFreeRetired(TzvReadOnlyBlock* aBlock) {
  auto it = bmRetired.begin();
  while (it != bmRetired.end()) {
    if (it->rBlock == aBlock) {
      delete it->rMemory;
      it = bmRetired.erase(it);
    } else {
      ++it;
    }
  }
  bmRefreshPassHeadroom();
}

void TzvBufferManager::bmReapOrphans() {
  for (auto r = bmRetired.begin(); r != bmRetired.end();) {
    if (!r->rBlock->Referenced()) {
      delete r->rMemory;
      r = bmRetired.erase(r);
    } else {
      ++r;
    }
  }
  auto it = bmOrphans.begin();
  while (it != bmOrphans.end()) {
    if (!(*it)->Referenced() && !(*it)->HeldForCommit()) {
      delete *it;
      it = bmOrphans.erase(it);
    } else {
      ++it;
    }
  }
  bmRefreshPassHeadroom();
}

// ---- block operations ----------------------------------------------------------------------------------------------

PzvBlock TzvBufferManager::GetBlock(TzvBaseFile* aFile, TzvBaseTransaction* aTrans, TzvBlockNumber aBlockNumber,
                                    bool aMarkDirty, TzvReleaseMethod& aReleaseMethod) {
  return zvsrUntagged(zvsrGetBlock(this, aFile, aTrans, aBlockNumber, aMarkDirty, aReleaseMethod));
}

PzvBlock TzvBufferManager::AddBlock(TzvBaseFile* aFile, TzvBaseTransaction* aTrans, TzvBlockNumber aBlockNumber,
                                    TzvReleaseMethod& aReleaseMethod) {
  TzvCacheLock lock(this);
  if (bmUnderPressure()) bmEvictForPressure();
  TzvReadOnlyBlock* block = bmFindBlock(aFile, aBlockNumber);
  if (block == nullptr) block = bmNewBlockObject(aFile, aBlockNumber, true);
  if (aTrans != nullptr) {
    if (aFile->fiTempStore == nullptr) aFile->fiTempStore = bmTempStore;
    block->MakeDirty(aTrans);
  }
  return block->Block(aTrans, true, aReleaseMethod, aFile);
}

void TzvBufferManager::DirtyBlock(TzvBaseFile* aFile, TzvBlockNumber aBlockNumber, TzvBaseTransaction* aTrans,
                                  PzvBlock& aModifiableBlock) {
  TzvCacheLock lock(this);
  if (bmUnderPressure()) bmEvictForPressure();
  TzvReadOnlyBlock* block = bmFindBlock(aFile, aBlockNumber);
  if (block == nullptr) return;
  block->MakeDirty(aTrans, 1);
  TzvReleaseMethod release;
  PzvBlock image = block->Block(aTrans, true, release, aFile);
  aModifiableBlock = image;
  // The caller's earlier reference stands for this one: references are counted on the block object.
  release(image);
}

void TzvBufferManager::DirtyBlockForDeclaredChanges(TzvBaseFile* aFile, TzvBlockNumber aBlockNumber,
                                                    TzvBaseTransaction* aTrans, uint32_t aHead,
                                                    PzvBlock& aModifiableBlock) {
  TzvCacheLock lock(this);
  if (bmUnderPressure()) bmEvictForPressure();
  TzvReadOnlyBlock* block = bmFindBlock(aFile, aBlockNumber);
  if (block == nullptr) return;
  block->MakeDirty(aTrans, 1, true, aHead);
  TzvReleaseMethod release;
  PzvBlock image = block->Block(aTrans, true, release, aFile);
  aModifiableBlock = image;
  release(image);
}

void TzvBufferManager::DiscardBlock(TzvBaseFile* aFile, TzvBlockNumber aBlockNumber, TzvBaseTransaction* aTrans) {
  TzvCacheLock lock(this);
  TzvReadOnlyBlock* block = bmFindBlock(aFile, aBlockNumber);
  if (block == nullptr) return;
  block->MakeDirty(aTrans);
  block->robBlockListTail->Discard();
}

TzvResult TzvBufferManager::AddFile(TzvBaseFile* aFile, TzvBaseTransaction* aTrans, const TzvUnicodeStrings& aPasswords,
                                    bool aMarkHeaderDirty, TzvReleaseMethod& aReleaseMethod, PzvBlock& aBlock,
                                    bool& aIsReadOnly) {
  aIsReadOnly = false;
  aReleaseMethod.Clear();
  aBlock = nullptr;
  TzvResult result = 0;
  TzvCacheLock lock(this);
  bmReturnOwnBlocks(aFile);
  aFile->fiCountCommittedChange();
  if (aFile->fiTempStore == nullptr) aFile->fiTempStore = bmTempStore;
  if (!aFile->fiRegistered) {
    bmFiles.push_back(aFile);
    aFile->fiRegistered = true;
    if (!bmKeptJournals.empty()) bmHoldReopenedFile(aFile);
  }
  if (aFile->fiBlockZero != nullptr) {
    if (aFile->fiEncryptionEngine != nullptr) {
      result = aFile->fiEncryptionEngine->AuthenticatePassword(aPasswords);
      if (result == zvrcTableReadOnly) {
        aIsReadOnly = true;
        result = 0;
      }
    }
  } else if (aFile->IsTemporary()) {
    bmNewBlockObject(aFile, 0, true);
  } else {
    result = aFile->ReadHeader(aPasswords, aIsReadOnly);
    if (result == 0) {
      TzvReadOnlyBlock* zero = bmNewBlockObject(aFile, 0, false);
      try {
        zero->CacheBlockNeeded();
      } catch (...) {
        bmDropBlock(zero);
        throw;
      }
    }
  }
  if (aFile->fiOpenMode == TzvOpenMode::omReadOnly) aIsReadOnly = true;
  if (result == 0) {
    TzvReadOnlyBlock* zero = aFile->fiBlockZero;
    if (aMarkHeaderDirty) zero->MakeDirty(aTrans);
    aBlock = zero->Block(aTrans, aMarkHeaderDirty, aReleaseMethod, aFile);
    SetNextLSN(zvBlockLSN(aBlock));
  }
  return result;
}

void TzvBufferManager::RemoveFile(TzvBaseFile* aFile) {
  TzvCacheLock lock(this);
  bmReturnOwnBlocks(aFile);
  aFile->fiCountCommittedChange();
  bmForgetKeptFile(aFile);
  bmForgetSnapShots(aFile);
  if (aFile->fiRegistered) {
    bmFiles.erase(std::find(bmFiles.begin(), bmFiles.end(), aFile));
    aFile->fiRegistered = false;
  }
  while (aFile->fiBlockListHead != nullptr)
    bmDropBlock(aFile->fiBlockListHead);
  aFile->fiBlockListHead = aFile->fiBlockListTail = aFile->fiBlockZero = nullptr;
  // The images that compact entries of the block map hold go back to the temporary storage.
  if (aFile->IsTemporary()) {
    TzvBaseTempStorage* store = TzvReadOnlyBlock::StoreOf(this, aFile);
    const TzvBlockSizeAll size = zvToBlockSizeAll(aFile->fiBlockSize);
    for (void* top : aFile->fiBlocks) {
      if (top == nullptr) continue;
      for (const TzvBlockSlot& middle : static_cast<TzvBlockContainer*>(top)->bcSlots) {
        if (middle.Container() == nullptr) continue;
        for (const TzvBlockSlot& leaf : static_cast<TzvBlockContainer*>(middle.Container())->bcSlots) {
          if (leaf.Container() == nullptr) continue;
          for (TzvBlockSlot& slot : static_cast<TzvBlockContainer*>(leaf.Container())->bcSlots)
            if (TzvReadOnlyBlock::IsCompact(slot.bsWord)) {
              store->ReleaseBlock(TzvReadOnlyBlock::CompactNumber(slot.bsWord), size);
              slot.bsWord = 0;
            }
        }
      }
    }
  }
  if (aFile->fiTrans != nullptr) aFile->fiClearTrans();
  TzvBlockContainer* c = aFile->fiBlockContainerList;
  if (c != nullptr) bmLock.DrainReaders();
  while (c != nullptr) {
    TzvBlockContainer* next = c->bcNext;
    zvsrFreeContainer(c);
    bmCountBookkeepingElsewhere(-zvsrHeapBytes(sizeof(TzvBlockContainer)));
    c = next;
  }
  aFile->fiBlockContainerList = nullptr;
  aFile->fiBlocks.fill(nullptr);
  bmReapOrphans();
}

// ---- LSN -----------------------------------------------------------------------------------------------------------

TzvLSN TzvBufferManager::NextLSN() {
  return bmCurrentLSN.fetch_add(1, std::memory_order_acq_rel) + 1;
}

void TzvBufferManager::SetNextLSN(TzvLSN aValue) {
  TzvLSN current = bmCurrentLSN.load(std::memory_order_acquire);
  while (aValue > current && !bmCurrentLSN.compare_exchange_weak(current, aValue, std::memory_order_acq_rel)) {
  }
}

TzvLSN TzvBufferManager::CurrentLSN() {
  return bmCurrentLSN.load(std::memory_order_acquire);
}

// ---- temporary storage ---------------------------------------------------------------------------------------------

int32_t TzvBufferManager::TempStoreSize() {
  return static_cast<int32_t>(bmTempStore->GetSize() / kMB);
}

void TzvBufferManager::SetTempStoreSize(int32_t aValue) {
  TzvCacheLock lock(this);
  // Every block memory and every file keeps the storage it was created with.
  bool inUse = bmTempStore->tsCacheBlocks.load() != 0;
  for (const TzvBaseFile* f : bmFiles)
    inUse = inUse || f->fiTempStore == bmTempStore;
  zvsrAssert(!inUse, u"the temporary storage is replaced while block memory uses it");
  zvFreeAndNil(bmTempStore);
  const TzvTempStorageClass* cls = zvTempStorageClass();
  if (aValue > 0 && cls != nullptr && cls->Create != nullptr) {
    try {
      bmTempStore = cls->Create(bmTempDir);
    } catch (...) {
      bmTempStore = new TzvNullTempStorage();
      throw;
    }
    if (bmTempStore == nullptr) bmTempStore = new TzvNullTempStorage();
  } else {
    bmTempStore = new TzvNullTempStorage();
  }
}

// ---- spare image pages ---------------------------------------------------------------------------------------------

bool TzvBufferManager::bmTakeSparePage(int32_t aSizeCode, TzvMapableBlockHandle& aHandle) noexcept {
  if (bmSpareCount == 0 || aSizeCode != bmSpareSizeCode) return false;
  --bmSpareCount;
  aHandle = bmSpares[(bmSpareFirst + bmSpareCount) % bmcSparePages];
  return true;
}

void TzvBufferManager::bmKeepSparePage(int32_t aSizeCode, TzvMapableBlockHandle aHandle) {
  const auto size = static_cast<TzvBlockSizeAll>(aSizeCode);
  // The spares are pages outside the budget: at most bmcSpareBytes of them (a single 4 MB page is never kept).
  const uint32_t most = static_cast<uint32_t>(bmcSpareBytes / zvBlockSizeAllBytes(size));
  if ((bmSpareCount != 0 && aSizeCode != bmSpareSizeCode) || most == 0) {
    bmGiveBackLater(aHandle, size);
    return;
  }
  bmSpareSizeCode = aSizeCode;
  if (bmSpareCount >= std::min(most, bmcSparePages)) {
    // The oldest spare goes back to the system: it is the one least likely to be wanted soon.
    const TzvMapableBlockHandle oldest = bmSpares[bmSpareFirst];
    bmSpareFirst = (bmSpareFirst + 1) % bmcSparePages;
    --bmSpareCount;
    bmGiveBackLater(oldest, size);
  }
  bmSpares[(bmSpareFirst + bmSpareCount) % bmcSparePages] = aHandle;
  ++bmSpareCount;
}

void TzvBufferManager::bmGiveBackLater(TzvMapableBlockHandle aHandle, TzvBlockSizeAll aSize) {
  if (bmGiveBackCount == bmcGiveBackPages || bmLock.Depth() == 0) {
    TzvCacheBlock::GivePageBack(aHandle, aSize);
    return;
  }
  bmGiveBack[bmGiveBackCount] = aHandle;
  bmGiveBackSize[bmGiveBackCount] = static_cast<int32_t>(aSize);
  ++bmGiveBackCount;
}

void TzvBufferManager::bmUnlockGivingBack() noexcept {
  // The noted pages leave the cache's hands under the lock; nobody else knows their handles afterwards.
  const uint32_t count = bmGiveBackCount;
  std::array<TzvMapableBlockHandle, bmcGiveBackPages> handles;
  std::array<int32_t, bmcGiveBackPages> sizes;
  std::copy_n(bmGiveBack.begin(), count, handles.begin());
  std::copy_n(bmGiveBackSize.begin(), count, sizes.begin());
  bmGiveBackCount = 0;
  bmLock.Unlock();
  TzvCacheBlock::GivePagesBack(handles.data(), sizes.data(), count);
}

void TzvBufferManager::bmFreeSparePages() noexcept {
  TzvMapableBlockHandle handle = 0;
  while (bmTakeSparePage(bmSpareSizeCode, handle))
    try {
      zvMapableBlockDispose(handle);
    } catch (...) {
      // A refused handle is the memory manager's report; the others still go.
    }
}

// ---- scratch blocks ------------------------------------------------------------------------------------------------

TzvScratchBlockHandle TzvBufferManager::CreateScratchBlock(TzvBlockSizeAll aSize) {
  TzvCacheLock lock(this);
  bmAfterAccess();
  auto* block = new TzvScratchBlock(this, aSize);
  return block->Handle();
}

void* TzvBufferManager::LockScratchBlock(const TzvScratchBlockHandle& aHandle) {
  TzvCacheLock lock(this);
  if (bmUnderPressure()) bmEvictForPressure();
  return TzvScratchBlock::Lookup(aHandle)->Lock();
}

void TzvBufferManager::UnlockScratchBlock(const TzvScratchBlockHandle& aHandle, void* aPointer) {
  TzvCacheLock lock(this);
  TzvScratchBlock::Lookup(aHandle)->Unlock(aPointer);
  if (bmUnderPressure()) bmEvictForPressure();
}

void TzvBufferManager::FreeScratchBlock(const TzvScratchBlockHandle& aHandle) {
  TzvCacheLock lock(this);
  TzvScratchBlock* block = TzvScratchBlock::Lookup(aHandle);
  // Whoever locked it still uses its memory: the block and the handle stay valid.
  zvsrAssert(block->sbRefCount == 0, u"a locked scratch block cannot be freed");
  delete block;
  if (bmUnderPressure()) bmEvictForPressure();
}

// ---- statistics ----------------------------------------------------------------------------------------------------

namespace {

// The split into recently and frequently used blocks is never shown.
TzvString IfFreqUse(const TzvString&) {
  return TzvString();
}

TzvString KByte(int64_t aPages) {
  return zvIntToStr(aPages * 4) + u" kbyte";
}

// A class operation of the registered temporary-storage class, or of the null storage without one.
void TempStorageClassCall(TzvStringList& aList, void (*TzvTempStorageClass::*aOperation)(TzvStringList&),
                          void (*aNullOperation)(TzvStringList&)) {
  const TzvTempStorageClass* cls = zvTempStorageClass();
  if (cls != nullptr && cls->*aOperation != nullptr)
    (cls->*aOperation)(aList);
  else
    aNullOperation(aList);
}

void TempStorageCaptions(TzvStringList& aList) {
  TempStorageClassCall(aList, &TzvTempStorageClass::GetStatsCaptions, &TzvNullTempStorage::GetStatsCaptions);
}

void TempStorageStaticValues(TzvStringList& aList) {
  TempStorageClassCall(aList, &TzvTempStorageClass::GetStatsValuesStatic, &TzvNullTempStorage::GetStatsValuesStatic);
}

// Within 5000 ms of a tick, a wrapped counter included.
bool RecentTick(bool aSeen, uint32_t aTick) {
  if (!aSeen) return false;
  const uint32_t now = zvGetTickCount();
  return now < aTick || now - aTick < 5000;
}

// One line of the statistics: its caption ('|' stands for the tier word), whether it shows only in the physical-page
// mode, its value and its value for a cache that does not run.
struct TzvStatsLine {
  const char16_t* Caption;
  bool AWEOnly;
  TzvString (*Value)(TzvBufferManager& aBM);
  const char16_t* StaticValue; // nil: the physical-page mode line
};

TzvString PhysicalPageMode() {
  if (zvIsAWESupported()) return u"Yes, Active";
  return zvIsAWEAvailable() ? u"Yes, Inactive" : u"No";
}

TzvString PhysicalPageModeValue(TzvBufferManager&) {
  return PhysicalPageMode();
}

template <int Tier> TzvString BudgetValue(TzvBufferManager& aBM) {
  constexpr auto tier = static_cast<TzvCacheBlockState>(Tier);
  return KByte(int64_t(aBM.MaxPages(tier, 0)) + aBM.MaxPages(tier, 1));
}

TzvString AllocatedUsedValue(TzvBufferManager& aBM) {
  TzvString used = KByte(aBM.bmUsedPages(TzvCacheBlockState::cbsAllocated));
  if (RecentTick(aBM.bmPhysicalEmergencySeen, aBM.bmPhysicalEmergency)) used += u" <physical memory limit reached>";
  return used;
}

TzvString MappedUsedValue(TzvBufferManager& aBM) {
  TzvString used = KByte(aBM.bmUsedPages(TzvCacheBlockState::cbsMapped));
  if (RecentTick(aBM.bmChunkEmergencySeen, aBM.bmChunkEmergency)) used += u" <address space limit reached>";
  return used;
}

template <int Tier, int Bulk> TzvString HitValue(TzvBufferManager& aBM) {
  return zvIntToStr(aBM.BlockCacheHits(static_cast<TzvCacheBlockState>(Tier), false, Bulk != 0));
}

template <int Tier, int Bulk> TzvString EvictValue(TzvBufferManager& aBM) {
  return zvIntToStr(aBM.BlockCacheEvictions(static_cast<TzvCacheBlockState>(Tier), false, Bulk != 0));
}

template <int64_t (TzvBufferManager::*Counter)() const noexcept> TzvString CounterValue(TzvBufferManager& aBM) {
  return zvIntToStr((aBM.*Counter)());
}

TzvString BulkLoadingValue(TzvBufferManager& aBM) {
  return aBM.CacheIsCold() ? u"Active" : u"Inactive";
}

constexpr int kS = 0, kA = 1, kM = 2;
using BM = TzvBufferManager;

const TzvStatsLine cStatsLines[] = {
    {u"Block Cache Physical Page Mode", false, &PhysicalPageModeValue, nullptr},
    {u"Block Cache Allocated Available", true, &BudgetValue<kA>, u"0 kbyte"},
    {u"Block Cache Allocated Used", true, &AllocatedUsedValue, u"0 kbyte"},
    {u"Block Cache|Available", false, &BudgetValue<kM>, u"0 kbyte"},
    {u"Block Cache|Used", false, &MappedUsedValue, u"0 kbyte"},
    {u"Block Cache Miss", false, &HitValue<kS, 0>, u"0"},
    {u"Block Cache Hit Allocated", true, &HitValue<kA, 0>, u"0"},
    {u"Block Cache Hit Allocated (Bulk Loaded)", true, &HitValue<kA, 1>, u"0"},
    {u"Block Cache Hit|", false, &HitValue<kM, 0>, u"0"},
    {u"Block Cache Eviction|", false, &EvictValue<kM, 0>, u"0"},
    {u"Block Cache Eviction Allocated", true, &EvictValue<kA, 0>, u"0"},
    {u"Block Cache Eviction Allocated (Bulk Loaded)", true, &EvictValue<kA, 1>, u"0"},
    {u"Transactions Commited", false, &CounterValue<&BM::TransCommitCount>, u"0"},
    {u"Transactions Commited Nested", false, &CounterValue<&BM::TransNestedCommitCount>, u"0"},
    {u"Transactions Rolledback", false, &CounterValue<&BM::TransRollbackCount>, u"0"},
    {u"Transactions Rolledback Nested", false, &CounterValue<&BM::TransNestedRollbackCount>, u"0"},
    {u"Transactions Deadlocked", false, &CounterValue<&BM::TransDeadlockCount>, u"0"},
    {u"Transactions Corrupted", false, &CounterValue<&BM::TransCorruptedCount>, u"0"},
    {u"Bulk Block Loading", true, &BulkLoadingValue, u"Inactive"},
    {u"Bulk Block Loads", true, &CounterValue<&BM::BulkBlockLoads>, u"0"},
    {u"Blocks Read", false, &CounterValue<&BM::BlocksRead>, u"0"},
    {u"Blocks Written", false, &CounterValue<&BM::BlocksWritten>, u"0"},
};

// The caption with '|' replaced by the tier word (" Mapped " in the physical-page mode, else one blank).
TzvString Caption(const char16_t* aCaption, bool aAWE) {
  TzvString caption(aCaption);
  const std::size_t t = caption.find(u'|');
  if (t != TzvString::npos) caption.replace(t, 1, aAWE ? u" Mapped " : u" ");
  return caption;
}

} // namespace

// The line after the temporary storage's: memory the cache holds beyond its budgets.
constexpr const char16_t* kBeyondBudgetCaption = u"Block Cache Held Beyond Budget";

void TzvBufferManager::GetStatsCaptions(TzvStringList& aList) {
  const bool awe = zvIsAWESupported();
  for (const TzvStatsLine& line : cStatsLines)
    if (awe || !line.AWEOnly) aList.Add(Caption(line.Caption, awe) + IfFreqUse(u" (Recently / Frequently)"));
  TempStorageCaptions(aList);
  aList.Add(kBeyondBudgetCaption);
}

void TzvBufferManager::GetStatsValues(TzvStringList& aList) {
  const bool awe = zvIsAWESupported();
  for (const TzvStatsLine& line : cStatsLines)
    if (awe || !line.AWEOnly) aList.Add(line.Value(*this));
  const TzvTempStorageClass* cls = zvTempStorageClass();
  if (cls != nullptr && cls->IsInstance != nullptr && cls->IsInstance(bmTempStore))
    bmTempStore->GetStatsValues(aList);
  else
    TempStorageStaticValues(aList);
  aList.Add(KByte(bmPagesBeyondBudget()));
}

void TzvBufferManager::GetStatsValuesStatic(TzvStringList& aList) {
  const bool awe = zvIsAWESupported();
  for (const TzvStatsLine& line : cStatsLines)
    if (awe || !line.AWEOnly) aList.Add(line.StaticValue != nullptr ? TzvString(line.StaticValue) : PhysicalPageMode());
  TempStorageStaticValues(aList);
  aList.Add(u"0 kbyte");
}

ZV_DEFINE_CLASSINFO(TzvBaseJournalEngine, TzvClassInfo, (u"TzvBaseJournalEngine", &TzvPersistent::zvClassInfo));
