// Helpers shared by the source files of the block cache; not part of its interface.
#pragma once

#include "zvsrBufferManagerObjects.h"

// Holds the cache lock for a scope.
class TzvCacheLock {
public:
  [[gnu::always_inline]] explicit TzvCacheLock(TzvBufferManager* aBM) noexcept : fBM(aBM) { fBM->Lock(); }
  [[gnu::always_inline]] ~TzvCacheLock() { fBM->Unlock(); }
  TzvCacheLock(const TzvCacheLock&) = delete;
  TzvCacheLock& operator=(const TzvCacheLock&) = delete;

private:
  TzvBufferManager* fBM;
};

// Leaves the cache lock completely for a scope (a file read, a wait) and takes it back at the end, also when the
// scope raises.
class TzvCacheUnlock {
public:
  explicit TzvCacheUnlock(TzvBufferManager* aBM) noexcept : fBM(aBM), fDepth(aBM->LeaveAll()) {}
  ~TzvCacheUnlock() { fBM->Reenter(fDepth); }
  TzvCacheUnlock(const TzvCacheUnlock&) = delete;
  TzvCacheUnlock& operator=(const TzvCacheUnlock&) = delete;

private:
  TzvBufferManager* fBM;
  int32_t fDepth;
};

// A buffer of one block size from the committed block pool, given back at the end of the scope; none when aTake is
// false.
class TzvPoolBuffer {
public:
  explicit TzvPoolBuffer(TzvBlockSize aSize, bool aTake = true)
      : fPool(aTake ? zvCommittedBlockPool(static_cast<int32_t>(aSize)) : nullptr),
        fBuffer(aTake ? static_cast<PzvBlock>(zvBlockPoolAlloc(fPool)) : nullptr) {}
  ~TzvPoolBuffer() {
    if (fBuffer != nullptr) zvBlockPoolDisposeAndNil(fPool, fBuffer);
  }
  TzvPoolBuffer(const TzvPoolBuffer&) = delete;
  TzvPoolBuffer& operator=(const TzvPoolBuffer&) = delete;
  PzvBlock Get() const noexcept { return fBuffer; }
  // The buffer, taken from the pool now when the constructor took none.
  PzvBlock Take(TzvBlockSize aSize) {
    if (fBuffer == nullptr) {
      fPool = zvCommittedBlockPool(static_cast<int32_t>(aSize));
      fBuffer = static_cast<PzvBlock>(zvBlockPoolAlloc(fPool));
    }
    return fBuffer;
  }

private:
  TzvBlockPool* fPool;
  PzvBlock fBuffer;
};

// The owner tag that stands for "VerifyID(image, aBlockNumber, aID) passed" in a committed object's note (see
// TzvBlockObject::NoteVerifiedOwner): aID + 1 for an owner number below the tag bits, 0 (no tag) otherwise and for
// block 0, whose image the write-back of an encrypted file changes in place.
inline uint32_t zvsrOwnerTag(TzvBlockNumber aBlockNumber, int32_t aID) noexcept {
  return aBlockNumber != 0 && aID >= 0 && static_cast<uint32_t>(aID) < TzvBlockObject::bocTagBits
             ? static_cast<uint32_t>(aID) + 1
             : 0;
}
// zvsrGetBlock's answer without the tag a read window may have put into its bits below the page, and the tag.
inline PzvBlock zvsrUntagged(PzvBlock aImage) noexcept {
  return reinterpret_cast<PzvBlock>(reinterpret_cast<uintptr_t>(aImage) & ~TzvBlockObject::bocTagBits);
}
inline uint32_t zvsrTagOf(PzvBlock aImage) noexcept {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(aImage) & TzvBlockObject::bocTagBits);
}

// The block fetch of TzvBufferManager::GetBlock, inline in the block access's own fetch as well: one call less per
// block. A read served by a window answers the committed image with the owner tag of its note in the bits below the
// page (zvsrUntagged; the block access checks it against the owner it asks for): the callers strip it.
//
// Its way without the lock (see TzvCacheMutex): a read, or a write of a copy the transaction made at its current
// level, served in a window; a block its file holds for its owner (one compare for every other file; the file's other
// blocks take the lock, which gives the held ones back first). Nil where the fetch needs the lock
// (zvsrGetBlockLocked). aDeclaredHead: the head of a fetch that declares its changes, else bmcUndeclared.
[[gnu::always_inline]] inline PzvBlock zvsrGetBlockInWindow(TzvBufferManager* aBM, TzvBaseFile* aFile,
                                                            TzvBaseTransaction* aTrans, TzvBlockNumber aBlockNumber,
                                                            bool aMarkDirty, TzvReleaseMethod& aReleaseMethod,
                                                            uint32_t aDeclaredHead) noexcept {
  if (aFile->fiOwnCount != 0) [[unlikely]]
    return aBM->bmOwnBlock(aFile, aTrans, aBlockNumber, aMarkDirty, aDeclaredHead != TzvBufferManager::bmcUndeclared,
                           aReleaseMethod);
  if (!aMarkDirty) return aBM->bmReadHit(aFile, aTrans, aBlockNumber, aReleaseMethod);
  return aTrans != nullptr ? aBM->bmWriteHit(aFile, aTrans, aBlockNumber, aDeclaredHead, aReleaseMethod) : nullptr;
}
// The rest of the fetch, out of line so that the windows' way needs none of its frame: the fetch under the cache lock
// (a write makes its copy there).
[[gnu::noinline]] PzvBlock zvsrGetBlockLocked(TzvBufferManager* aBM, TzvBaseFile* aFile, TzvBaseTransaction* aTrans,
                                              TzvBlockNumber aBlockNumber, bool aMarkDirty,
                                              TzvReleaseMethod& aReleaseMethod, bool aDeclared, uint32_t aHead);
[[gnu::always_inline]] inline PzvBlock zvsrGetBlock(TzvBufferManager* aBM, TzvBaseFile* aFile,
                                                    TzvBaseTransaction* aTrans, TzvBlockNumber aBlockNumber,
                                                    bool aMarkDirty, TzvReleaseMethod& aReleaseMethod,
                                                    bool aDeclared = false, uint32_t aHead = 0) {
  if (PzvBlock image = zvsrGetBlockInWindow(aBM, aFile, aTrans, aBlockNumber, aMarkDirty, aReleaseMethod,
                                            aDeclared ? aHead : TzvBufferManager::bmcUndeclared))
    return image;
  return zvsrGetBlockLocked(aBM, aFile, aTrans, aBlockNumber, aMarkDirty, aReleaseMethod, aDeclared, aHead);
}

// Fills the first private copy of a committed block (no older copy): takes the committed memory over where the file
// holds the same image and no one but the caller (aHeldByCaller references, given up for the copy's image) holds
// its address, else copies the image. Under the cache lock.
void zvsrFillFirstCopy(TzvModifiedBlock* aCopy, TzvReadOnlyBlock* aBlock, TzvBaseTransaction* aTrans,
                       int32_t aHeldByCaller);

// Counts a fetch that changed a private file's committed image (zvsrChangesInPlace).
void zvsrCountChangeInPlace() noexcept;

TzvBlockContainer* zvsrNewContainer();
void zvsrFreeContainer(TzvBlockContainer* aContainer);
[[noreturn]] void zvsrAssertionFailed(const char16_t* aText);
inline void zvsrAssert(bool aCondition, const char16_t* aText) {
  if (!aCondition) zvsrAssertionFailed(aText);
}
// A violated precondition where nothing may raise (a destructor): the assertion failure is raised and caught at once,
// so that the exception log records it with its stack like any other, written to standard error, and the process
// ends. Going on would leave the cache pointing at freed objects.
[[noreturn]] void zvsrAssertionFailedFatal(const char16_t* aText) noexcept;
inline void zvsrAssertNoThrow(bool aCondition, const char16_t* aText) noexcept {
  if (!aCondition) zvsrAssertionFailedFatal(aText);
}
// Changes a field of the statistics, which only the cache lock's holder changes and others read without it: a
// relaxed load and store, no locked instruction on the hot path.
template <class T> inline void zvsrAddUnderLock(std::atomic<T>& aField, T aDelta) noexcept {
  aField.store(aField.load(std::memory_order_relaxed) + aDelta, std::memory_order_relaxed);
}
// The bytes the memory manager takes for an object of aSize bytes (at least 9), as the cache counts its bookkeeping:
// the item pools round a request up to 16 bytes up to 64 bytes, to 32 bytes up to 1 KB, to 256 bytes up to 3,840
// and to the block-fitted sizes above (the largest multiple of 32 of which N items fit a 64 KB pool block). Up to 64
// bytes the manager takes a request of an exact multiple of 4 to the next pool up: 48 bytes take 64, 64 take 96.
consteval int64_t zvsrHeapBytes(std::size_t aSize) noexcept {
  const auto size = static_cast<int64_t>(aSize <= 64 ? (aSize / 4 + 1) * 4 : aSize);
  if (size > 3840) {
    for (int64_t items = 16; items >= 2; --items)
      if (const int64_t fitted = (65535 - 48) / items / 32 * 32; fitted >= size) return fitted;
    return size; // a large block
  }
  const int64_t grain = size <= 64 ? 16 : size <= 1024 ? 32 : 256;
  return (size + grain - 1) / grain * grain;
}
static_assert(zvsrHeapBytes(48) == 64 && zvsrHeapBytes(56) == 64 && zvsrHeapBytes(64) == 96 &&
              zvsrHeapBytes(360) == 384 && zvsrHeapBytes(168) == 192 && zvsrHeapBytes(3840) == 3840 &&
              zvsrHeapBytes(4064) == 4064 && zvsrHeapBytes(4120) == 4352);

// The read-only zero region handed out for blocks without contents.
inline PzvBlock zvsrZeroBlock() noexcept {
  return static_cast<PzvBlock>(const_cast<void*>(zvZeroRegion()));
}

