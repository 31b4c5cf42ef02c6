// The objects the block cache is made of: the memory of one image in a tier, the committed image of a block with the
// private copies of the transaction changing it, the old images kept for snapshot transactions with their links, and
// scratch blocks. Only the cache, the block files that load and write images, the journals that record them, and
// tests that inspect the cache use them; the storage engines reach blocks through TzvBlockAccess and
// TzvBufferManager.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "zvsrBufferManager.h"

// Epochs of cache memory, one per slot; every block file takes a slot when it is made (TzvBaseFile::fiEpochSlot,
// handed out in turn from 1 on; slot 0 is for memory of no file: scratch blocks). A slot's epoch moves whenever
// cache memory of a block of its files may have lost the address a block object noted for it: memory leaves the
// mapped state or is freed, an object's memory is taken away or replaced, or mapped memory becomes write-protected
// again. An object's noted image (TzvBlockObject::boImage) is good only while its slot's epoch has not moved since it
// was noted, so a hit can skip the memory object. Memory stays with one block all its life (the committed object, its
// copies and its old images), so the object and its memory always name the same slot. Bumped and read under the
// cache lock of the memory's cache; bumps of other files sharing a slot (other caches' too) only cost those hits. Each
// slot has a line of its own: a session's result table commits without touching the lines of the tables it reads.
// Who notes an address: an object notes its own memory's image only (boImage, at a hit), and a committed object its
// newest private copy's (robOwnImage); nothing else keeps an address to read through later (the block map's hints are
// only prefetched, and a block a file holds for its owner is held by a reference, so its memory neither moves nor
// goes). So while the epoch stands, a note is of memory its object holds there, and the notes of a memory's address
// are its own object's and, for a copy, its committed object's. Where memory changes hands or goes, clearing those
// notes keeps that true without moving the epoch, and the file's other blocks keep theirs
// (TzvBlockObject::ReleaseOwnNotedCacheBlock: an eviction of an unheld image, a commit's replaced and handed-over
// memory, a nested level's fold, a snapshot's old image).
struct alignas(64) TzvCacheEpochSlot {
  std::atomic<uint64_t> ceValue{1};
};
inline constexpr uint32_t zvcCacheEpochSlots = 64; // TzvCacheBlock::cbEpochSlot has six bits
inline TzvCacheEpochSlot zvsrCacheMemoryEpochs[zvcCacheEpochSlots];
inline void zvsrCacheMemoryMoved(uint32_t aSlot) noexcept {
  zvsrCacheMemoryEpochs[aSlot].ceValue.fetch_add(1, std::memory_order_relaxed);
}
inline uint64_t zvsrCacheMemoryEpochNow(uint32_t aSlot) noexcept {
  return zvsrCacheMemoryEpochs[aSlot].ceValue.load(std::memory_order_relaxed);
}

// An image the temporary storage holds under a number, without a memory object (see TzvReadOnlyBlock::TryCompact).
struct TzvStoredImage {
  TzvBlockTmpNum siNum;
};

// The memory of one image, in one tier. Created mapped (from a size or as a copy) or allocated (adopting a mapable
// block), or stored (taking over an image the temporary storage holds); while cbsStored the image is held by the
// temporary storage under cbTempNum.
class TzvCacheBlock : public TzvObject {
public:
  TzvCacheBlock(TzvBlockSizeAll aSize, TzvBaseTempStorage* aTempStore, TzvBlockObject* aOwner);
  TzvCacheBlock(TzvBlockSizeAll aSize, TzvBaseTempStorage* aTempStore, TzvBlockObject* aOwner,
                TzvMapableBlockHandle aMapableBlock);
  TzvCacheBlock(TzvBlockSizeAll aSize, TzvBaseTempStorage* aTempStore, TzvBlockObject* aOwner,
                TzvStoredImage aStored) noexcept;
  TzvCacheBlock(TzvCacheBlock* aSource, TzvBlockObject* aOwner);
  ~TzvCacheBlock() override;
  // Copies aSource's image (of the same size) over this mapped memory, as the copying constructor fills it.
  void CopyImageFrom(TzvCacheBlock* aSource);
  // Taken from its cache's own pool of memory objects (bmMemoryObjects), which counts its blocks, not the objects.
  static void* operator new([[maybe_unused]] std::size_t aSize, TzvCacheObjectPool& aPool) { return aPool.Alloc(); }
  static void operator delete(void* aP, TzvCacheObjectPool&) noexcept { TzvCacheObjectPool::Free(aP); }
  static void operator delete(void* aP) noexcept {
    if (aP != nullptr) TzvCacheObjectPool::Free(aP);
  }
  static void* operator new(std::size_t) = delete;

  // Maps the image and returns its address (mapped memory, the most frequent case, is answered inline).
  PzvBlock Block() {
    if (cbState != TzvCacheBlockState::cbsMapped) [[unlikely]]
      SetState(TzvCacheBlockState::cbsMapped);
    return cbBlock;
  }
  // Copies the image into aOut (its size), reading a spilled image straight from the temporary storage instead of
  // mapping it: the memory stays where it is. Under the cache lock.
  void CopyTo(PzvBlock aOut);
  int64_t Bytes() const noexcept { return zvBlockSizeAllBytes(cbSize); }
  TzvCacheBlockState State() const noexcept { return cbState; }
  void SetState(TzvCacheBlockState aState);
  void SetWriteProtected(bool aValue) noexcept {
    // A private copy's noted image stands for writable memory.
    if (aValue && !cbWriteProtected) zvsrCacheMemoryMoved(cbEpochSlot);
    cbWriteProtected = aValue;
    UpdateProtection();
  }
  // Write-protects memory of whose address no object has a note (just made or loaded, or whose notes were cleared as
  // it changed hands).
  void ProtectFresh() noexcept {
    cbWriteProtected = true;
    UpdateProtection();
  }
  // With zvsrSetCacheWriteProtection on, debug builds make a write-protected mapped image read-only, so a stray
  // write faults at once; otherwise only the flag is kept.
  void UpdateProtection() noexcept;
  // Moves the memory one step down: mapped to allocated (with aUseAllocated, unless forced by a physical
  // emergency), else into the temporary storage when it has room. False when it cannot move.
  bool Evict(bool aUseAllocated, bool aForce);
  // Frees the object (as delete does), its mapped page staying with aBufferManager as a spare for the next image
  // while the spares are few (bmcFoldSparePages); otherwise the page goes as delete gives it. Under the lock.
  static void DeleteKeepingPage(TzvCacheBlock* aMemory, TzvBufferManager* aBufferManager);
  // Frees the object, its mapped page kept as a spare of aBufferManager (bmKeepSparePage): the next image, most
  // often the read that pushed the cache over its budget, takes it as it is. Only the spares beyond
  // bmcSpareBytes are reset and given back, so the page never stays with the memory manager, which keeps a disposed
  // page resident until its next cleanup and serves new blocks by address, not by which are resident (under
  // eviction, every image given up and taken anew stayed resident twice). Resetting every evicted page instead cost
  // an madvise (a TLB shoot-down on every CPU) and a page fault to refill it per read beyond the cache. Used where an
  // image leaves because the cache is over its budget.
  static void DeleteSparingPage(TzvCacheBlock* aMemory, TzvBufferManager* aBufferManager);
  // Resets a page and gives it to the memory manager.
  static void GivePageBack(TzvMapableBlockHandle aHandle, TzvBlockSizeAll aSize);
  // Resets aCount pages (handles and size codes), adjacent ones in one call, and gives them to the memory manager;
  // a page that cannot be mapped is disposed as it is. Outside the cache lock.
  static void GivePagesBack(const TzvMapableBlockHandle* aHandles, const int32_t* aSizes, uint32_t aCount) noexcept;
  // Pages reset and given back so far in this process (tests, the statistics).
  static int64_t PagesGivenBack() noexcept;
  // Takes the mapped page out of the object (made writable again, no longer counted resident), which then holds no
  // memory, as a never-stored one; answers the page's handle.
  TzvMapableBlockHandle DetachPage();

  // The pointers first and the small fields packed behind them: 48 bytes, one slot of the cache's pool of memory
  // objects, one object per cached image.
  TzvBaseTempStorage* cbTempStore = nullptr;
  TzvBlockObject* cbValidate = nullptr; // the owner whose ValidateBlockData checks the image
  TzvMapableBlockHandle cbHandle = 0;
  PzvBlock cbBlock = nullptr;
  TzvBlockTmpNum cbTempNum = 0;
  TzvBlockSizeAll cbSize = TzvBlockSizeAll::zvbs4k;
  TzvCacheBlockState cbState = TzvCacheBlockState::cbsAllocated;
  // cbNeverStored, cbUnnoted and cbEpochSlot share a byte: all three change only under the cache lock (the file
  // layer's load, which runs outside it, changes cbWriteProtected alone, which keeps a byte of its own, and reads
  // the slot, which no thread changes while the load holds the image).
  bool cbNeverStored : 1 = true;
  // No object has a note of this memory's address (a level's saved image, see TzvModifiedBlock::mbSaved; an old
  // image; memory whose notes were cleared as it left its object): its free leaves the cache-memory epoch where it is.
  bool cbUnnoted : 1 = false;
  uint8_t cbEpochSlot : 6 = 0; // its block's file's epoch slot (see zvsrCacheMemoryEpochs)
  bool cbWriteProtected = true;
};
static_assert(sizeof(TzvCacheBlock) <= TzvBufferManager::bmcMemoryObjectSlot, "one slot of the memory objects' pool");

// ---- block objects -------------------------------------------------------------------------------------------------

class TzvBlockObject : public TzvObject {
public:
  explicit TzvBlockObject(TzvBufferManager* aBufferManager) : boBufferManager(aBufferManager) {}
  ~TzvBlockObject() override;

  // Frees the current memory, adopts aCacheBlock (may be nil) and updates the lists without counting.
  void SetCacheBlock(TzvCacheBlock* aCacheBlock);
  // This object, which holds no memory, takes aFrom's memory and aFrom's filing in the used list of its tier and
  // class, as SetCacheBlock(aFrom->ReleaseCacheBlock(false)) would adopt it (last in that list), but without the
  // list's pages leaving and coming back and without aFrom passing through the tracked list. The memory keeps its
  // address; the notes of both objects go, and the caller clears any other note of it (a committed object's note of
  // its copy), so the epoch of the slot stays. Memory that is stored, or an object whose hit count would file it in
  // the other class, takes the general path. Answers whether the memory moved in place.
  bool TakeMemoryInPlace(TzvBlockObject* aFrom);
  // This object, a first copy that holds no memory yet, takes the memory of aFrom, its committed object, exactly as
  // SetCacheBlock(aFrom->ReleaseOwnNotedCacheBlock(false, true)) would: aFrom leaves its used list (into the tracked
  // list of that tier when it had hits there, as any object whose memory leaves a tier), this object joins the used
  // list of its own class last; the list's pages move only where the classes differ. Without the general path's two
  // rounds through UpdateBlockListAs. Memory that is stored, filed in another tier or from another epoch slot takes
  // the general path. The memory keeps its address; aFrom's note goes (the caller's contract for aNotedAgain).
  void TakeFirstCopyMemory(TzvBlockObject* aFrom);
  // Whether this object may take aFrom's memory in place (TakeMemoryInPlace, TakeFirstCopyMemory): it holds none and
  // is filed as stored, aFrom's memory is not stored, is filed in its own tier and size, and of this object's slot.
  bool MayTakeMemoryInPlace(const TzvBlockObject* aFrom) const noexcept;
  TzvCacheBlock* CacheBlock() const noexcept { return boCacheBlock; }
  // Own memory := a copy of the source's image (loading the source when needed).
  void CopyFrom(TzvBlockObject* aSource);
  // Own memory := the source's memory, taken away from it (loading the source when needed).
  void MoveFrom(TzvBlockObject* aSource);
  TzvCacheBlock* ReleaseCacheBlock(bool aCountIt);
  // The same for memory whose address no one but this object has a note of (holders of its image note nothing):
  // the object's own note goes instead of the epoch of the file's slot, whose move would cost every noted image of
  // the file's blocks. The memory is then freed, retired or taken by an object that notes nothing (its free leaves
  // the epoch as well), or, with aNotedAgain, taken by an object that may note it.
  TzvCacheBlock* ReleaseOwnNotedCacheBlock(bool aCountIt, bool aNotedAgain = false);
  void FreeCacheBlock(bool aCountIt);
  // Keeps the replacement lists and the hit and eviction counters in step with the object's memory.
  void UpdateBlockList(bool aCountIt);
  // The same for memory known to be mapped (the noted image is good), without reading the memory object.
  // The usual hit (the object stays in its class and need not move) is decided without the general path.
  void UpdateBlockListMapped();
  // The image noted at the last hit, when it is still good: the memory is mapped there (and, for a private copy,
  // writable).
  PzvBlock NotedImage() const noexcept {
    PzvBlock image = NotedAddress();
    return image != nullptr && boImageEpoch == zvsrCacheMemoryEpochNow(boEpochSlot) && boCacheBlock != nullptr
               ? image
               : nullptr;
  }
  // A committed object's note may carry, in the bits below the image's page (images are page-aligned), the owner tag
  // its image was verified for (see zvsrOwnerTag): set by NoteVerifiedOwner, gone with the note (NoteImage writes
  // none) and where the committed image changes in place (ChangeInPlace, a file's taking of a block for its owner).
  static constexpr uintptr_t bocTagBits = 0xFFF;
  PzvBlock NotedAddress() const noexcept {
    return reinterpret_cast<PzvBlock>(reinterpret_cast<uintptr_t>(boImage) & ~bocTagBits);
  }
  uint32_t NotedTag() const noexcept { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(boImage) & bocTagBits); }
  void ForgetVerifiedOwner() noexcept { boImage = NotedAddress(); }
  void NoteImage(PzvBlock aImage) noexcept {
    boImage = aImage;
    boImageEpoch = zvsrCacheMemoryEpochNow(boEpochSlot);
  }
  // Moves the epoch of this object's slot: its noted image (and those of the other objects of its slot) are not good.
  void MemoryMoved() const noexcept { zvsrCacheMemoryMoved(boEpochSlot); }
  void StopTracking(TzvCacheBlockState aState);

  virtual void ValidateBlockData(PzvBlock aBlock);
  // Eviction of this object's memory as far as its kind allows (erNone: it stays).
  virtual TzvEvictResult CheckedEvict(bool aForce);
  // Moves the memory one step down and re-files the object, counting the eviction; false when it cannot move.
  bool Evict(bool aForce);
  virtual void CacheBlockNeeded() {}

  // The members a hit reads and writes are the last 48 bytes (from the mapped tier's hit count on), next to the
  // first members of the derived class: in an object that starts on a 64-byte boundary (TzvReadOnlyBlock, see its
  // operator new) they fill the second line with robTrans, the reference count and the loading flag. The list links
  // come first: a hit that keeps its place reads none of them. (Evictions are counted by the cache, not per object.)
  TzvBlockObject* boBlockNext[zvcCacheTiers] = {};
  TzvBlockObject* boBlockPrev[zvcCacheTiers] = {};
  uint32_t boBlockCacheHit[zvcCacheTiers] = {}; // the mapped tier's count last
  uint8_t boBlockTracked = 0;                    // bit per tier
  TzvCacheBlockState boBlockState = TzvCacheBlockState::cbsStored;
  bool boBlockFreqUse = false;
  TzvWasBulkLoaded boWasBulkLoaded = TzvWasBulkLoaded::wblNo;
  TzvBlockSizeAll boBlockSize = TzvBlockSizeAll::zvbs4k;
  // The low 24 bits of the cache's append count of the used list when this object was last appended to it (in the
  // bytes after the flags above: the object stays as large as it was).
  uint32_t boUsedStamp : 24 = 0;
  // The epoch slot of the block's file (0 for scratch blocks), in the bits left beside the stamp.
  uint32_t boEpochSlot : 8 = 0;
  TzvBufferManager* boBufferManager;
  TzvCacheBlock* boCacheBlock = nullptr;
  PzvBlock boImage = nullptr; // see NotedImage
  uint64_t boImageEpoch = 0;

private:
  void UpdateBlockListAs(TzvCacheBlockState aNewState, bool aCountIt);
  // Counts a hit on memory of tier aTier that keeps its place in the used list of class aClass.
  void CountHitInPlace(int aTier, bool aClass);
  // Appends this object to, or removes it from, one of the cache's replacement lists (the object's links of aTier).
  void ListAppend(int aTier, int aClass, int aKind);
  void ListRemove(int aTier, int aClass, int aKind);
};

// The epoch slot of memory made for aOwner (0 without one).
inline uint8_t zvsrEpochSlotOf(const TzvBlockObject* aOwner) noexcept {
  return aOwner != nullptr ? static_cast<uint8_t>(aOwner->boEpochSlot) : 0;
}

// The committed image of one block of one file, with the private copies of the one transaction changing it.
class TzvReadOnlyBlock : public TzvBlockObject {
public:
  TzvReadOnlyBlock(TzvBufferManager* aBufferManager, TzvBaseFile* aFile, TzvBlockNumber aBlockNumber, bool aNew);
  ~TzvReadOnlyBlock() override;
  // Taken from the cache's own pool of 384-byte slots (bmBlockObjects), which start on 64-byte boundaries, so that
  // the members a hit uses lie in two lines (see robTrans); the cache counts the pool's blocks, not the objects.
  static void* operator new([[maybe_unused]] std::size_t aSize, TzvCacheObjectPool& aPool) { return aPool.Alloc(); }
  static void operator delete(void* aP, TzvCacheObjectPool&) noexcept { TzvCacheObjectPool::Free(aP); }
  static void operator delete(void* aP) noexcept {
    if (aP != nullptr) TzvCacheObjectPool::Free(aP);
  }
  static void* operator new(std::size_t) = delete;
  static constexpr std::size_t kMemorySize = TzvBufferManager::bmcBlockObjectSlot;

  // The image aTrans must see, referenced; aReleaseMethod is filled. aFile is the block's file (robFile), given by the
  // caller, which has it at hand: robFile lies past the line a hit reads.
  PzvBlock Block(TzvBaseTransaction* aTrans, bool aMarkDirty, TzvReleaseMethod& aReleaseMethod, TzvBaseFile* aFile);
  // The release method: sets aBlock to nil and drops one reference; takes no lock.
  void Release(PzvBlock& aBlock) noexcept;
  // aHeldByCaller: references the caller holds on this block, whose image it gives up for the writable one.
  // aDeclared: the caller declares its changes (zvWillChangeBlock) but those of bytes [0, aHead), so a level's
  // saved image starts with these bytes alone.
  void MakeDirty(TzvBaseTransaction* aTrans, int32_t aHeldByCaller = 0, bool aDeclared = false, uint32_t aHead = 0);
  // The fetch for writing of a block of a temporary file private to aTrans (TzvBaseFile::fiPrivateTo) at level 0:
  // the caller writes into the committed image itself, which no copy, commit or rollback then follows (the file's
  // user drops the file unread should the transaction roll back). False, leaving the block alone, wherever anything
  // else could need the image as it is (a holder, a load, a commit's hold, a snapshot, a copy already made, a new
  // block); the caller then makes the block dirty as usual.
  bool ChangeInPlace(TzvBaseTransaction* aTrans);
  void MakeClean() noexcept {
    robTrans = nullptr;
    ForgetOwnCopy();
  }
  bool DirtiedForTrans(TzvBaseTransaction* aTrans) const;
  bool Dirty() const noexcept { return robBlockListTail != nullptr; }
  TzvLSN LSN();
  TzvBaseTransactionLevel* TransLevel() const;
  void CacheBlockNeeded() override;
  void WaitForLoading();
  // Commits the newest copy one level down; true when the committed image changed. aImageChecked: the caller checked
  // the copy's image (ValidateBlockData) and nothing changed it since, so a level-0 commit of a block other than the
  // header (whose copy the journal's and the preparation's stamps change later) does not check it again.
  bool Commit(bool aForce, bool aIsWTCommit, bool aImageChecked = false);
  // Drops the newest copy of a level; Rollback drops the current level's.
  void Rollback();
  void RollbackTransLevel(TzvBaseTransactionLevel* aTransLevel);
  // Takes back a committed, unwritten block after a failed preparation of the write-back: without old images the
  // object goes (the image is read from the file again); with them it stays and its image becomes the newest old
  // image when the failed commit made that one, else it is read from the file again. The replaced memory is retired
  // while others hold the block.
  void RollbackUnwritten();
  void ValidateBlockData(PzvBlock aBlock) override;
  // Referenced, loading and unwritten images stay; clean images of ordinary files are dropped (with the object
  // when nothing else needs it), images of temporary files go to the temporary storage.
  TzvEvictResult CheckedEvict(bool aForce) override;
  // Frees the object of a committed block of an ordinary file that holds no memory and that nothing else needs (no
  // copy, transaction, old image, reader, load, commit hold or pending write), as the eviction of its image would
  // have; true when it did. Under the cache lock.
  bool DropIfIdle();

  void AddToInUseList();
  void RemoveFromInUseList();
  void AddToFile();
  void RemoveFromFile();
  void AddToTransList();
  void RemoveFromTransList();
  bool Referenced() const noexcept {
    return robRefCount.load(std::memory_order_acquire) != 0 || robIsLoading || robWaiting;
  }
  // Held by a level-0 commit in progress: neither its memory nor its copies' leave, and the object is not freed.
  bool HeldForCommit() const noexcept { return robCommitHold != 0; }
  // Frees the copy chain (newest first).
  void FreeCopies();

  // Compact entries of the block map. A committed block of a temporary file whose image went to the temporary
  // storage, and which nothing else needs (no copy, no reader, no old image, not held, not block 0), needs no object:
  // its entry in the block map becomes the storage's number of the image, tagged in the lowest bit (objects start on
  // 64-byte boundaries), and the object with its memory object goes. The next lookup of the block makes them again
  // around the stored image (ExpandCompact); removing the file releases the images still held that way. So the
  // committed blocks of result tables larger than the cache cost their share of the block map, not 432 bytes each.
  static bool IsCompact(uintptr_t aEntry) noexcept { return (aEntry & 1) != 0; }
  static TzvBlockTmpNum CompactNumber(uintptr_t aEntry) noexcept { return static_cast<TzvBlockTmpNum>(aEntry >> 1); }
  // Replaces this object by a compact entry when it qualifies (this object is freed then); true when it did.
  bool TryCompact();
  // The object of the compact entry aEntry of aFile's block aBlockNumber, made again; aEntry becomes the object.
  [[gnu::cold, gnu::noinline]] static TzvReadOnlyBlock* ExpandCompact(TzvBufferManager* aBM, TzvBaseFile* aFile,
                                                                      TzvBlockNumber aBlockNumber, TzvBlockSlot& aEntry);
  // The temporary storage that holds the spilled images of aFile.
  static TzvBaseTempStorage* StoreOf(TzvBufferManager* aBM, const TzvBaseFile* aFile) noexcept;
  // Replaces the committed memory by aMemory (may be nil); the old memory is retired while others hold the block.
  // aOwnNotesOnly: no one but this object has a note of the old memory's address (see ReleaseOwnNotedCacheBlock).
  void ReplaceCommittedMemory(TzvCacheBlock* aMemory, bool aOwnNotesOnly = false);

  // After a read fetch of aImage, verified to carry the owner of aTag, by a caller that holds the block: aImage
  // becomes the note's tagged image where it is this object's noted image (a note that is not good, or goes, takes
  // the tag with it, and a window hands a tag out only with a good note). The committed memory at that address is
  // the image verified: the caller's reference keeps it there, and nothing changes a committed image of an ordinary
  // file in place. No lock; a compare-exchange against the untagged note, so that a holder's change of it wins.
  void NoteVerifiedOwner(PzvBlock aImage, uint32_t aTag) noexcept {
    std::atomic_ref<PzvBlock> noted(boImage);
    PzvBlock expected = aImage;
    if (noted.load(std::memory_order_relaxed) == aImage)
      noted.compare_exchange_strong(expected, aImage + aTag, std::memory_order_relaxed);
  }
  // The own transaction's newest copy as its last hit found it: its writable image (good while robOwnEpoch equals
  // the epoch of the block's slot, as noted images are), the level it belongs to and its place in its used list. Forgotten
  // whenever a copy is made or freed, changes level or is discarded, and when the block becomes clean, so a noted
  // level is always the newest copy's. A fetch of a block its transaction already changed then reads this object
  // only; the hits it counts meanwhile reach the copy's own count at its next fetch through the copy.
  void ForgetOwnCopy(TzvModifiedBlock* aFlushHitsTo = nullptr) noexcept;
  // The own copy's image when the note stands and the copy need not move in its used list (the hit is counted);
  // nil otherwise.
  [[gnu::always_inline]] inline PzvBlock OwnCopyHit() noexcept;
  // The own copy's image as a read window may take it (see TzvBufferManager::bmReadHit, bmWriteHit): the note stands
  // and the hit writes nothing on this object; aCount tells whether the window counts it. Nil otherwise.
  // aFirstHit: the caller is the transaction's writer, which counts a first hit on the note itself once the window
  // took the block (CountFirstOwnHit), so a copy with no hits noted yet is taken as well.
  [[gnu::always_inline]] inline PzvBlock OwnCopyWindowHit(bool& aCount, bool aFirstHit = false) const noexcept;
  // After a writer's window took the noted copy with a counted hit (OwnCopyWindowHit with aFirstHit): the note's
  // count becomes non-zero, as OwnCopyHit's first hit makes it. Only the transaction's own fetches write the note
  // (they run on its one thread; the cache's passes and other transactions' holds never write it), so no lock.
  void CountFirstOwnHit() noexcept {
    if (robOwnHits == 0) robOwnHits = 1;
  }
  // The own copy's image for a write of the transaction that holds the block (TzvBaseTransaction::btHeldCopies):
  // the note stands. Its place in its used list is not looked at: a held block is not evicted, the hits are counted
  // when the hold ends, and that is its level's commit (which puts the copy's memory last in its list), its
  // rollback (which frees the copy) or the entry's replacement by a block fetched more often. Nil otherwise.
  PzvBlock HeldCopyImage() const noexcept {
    return robOwnEpoch == zvsrCacheMemoryEpochNow(boEpochSlot) ? robOwnImage : nullptr;
  }
  // Whether a write at aCurrent may take the noted copy in a window: the copy is aCurrent's, or the level's below
  // keeping a saved image, so that aCurrent changes it in place (see TzvModifiedBlock::SaveForLevel; the window
  // checks the saved image's level once it holds the block, OwnCopyWritable).
  bool OwnCopyLevelMayWrite(const TzvBaseTransactionLevel* aCurrent) const noexcept {
    return robOwnLevel != nullptr && aCurrent != nullptr &&
           (robOwnLevel == aCurrent || (robOwnSaved && aCurrent->tlPrev == robOwnLevel));
  }
  // After a window found the noted copy for a write by aTrans and took the block (only aTrans changes its copies):
  // whether the change needs nothing under the lock, as MakeDirty decides it: the copy is the current level's, or the
  // copy below keeps the current level's saved image, whose missing bytes are saved here first (all of them, or the
  // head of a fetch that declares its changes). False: the window gives the block back and the fetch takes the lock.
  [[gnu::always_inline]] inline bool OwnCopyWritable(TzvBaseTransaction* aTrans, bool aDeclared, uint32_t aHead);
  // The own copy's image through the copy object (counting and moving it as any hit), noting it for the next fetch.
  PzvBlock OwnCopyImage(bool aMarkDirty);

  // A fetch that hits the committed image through the noted image reads and writes the last members of
  // TzvBlockObject and the members from here to robIsLoading only: bytes 64 to 127 of the object, its second 64-byte
  // line (see operator new and the assertion after the class); a hit on the own copy through its note reads the
  // members after them up to robSnapShotLinkHead as well, the third line.
  TzvBaseTransaction* robTrans = nullptr; // the transaction changing the block
  std::atomic<int32_t> robRefCount{0};
  bool robNew;
  bool robUnwritten = false;
  uint8_t robWaiting = 0; // threads waiting for the load (WaitForLoading), up to 255 counted
  // Whether robLoading is set, where a fetch reads it (kept by SetLoading).
  bool robIsLoading = false;
  // The note of the own transaction's newest copy (see ForgetOwnCopy).
  TzvModifiedBlock* robBlockListTail = nullptr;
  PzvBlock robOwnImage = nullptr;
  uint64_t robOwnEpoch = 0;
  TzvBaseTransactionLevel* robOwnLevel = nullptr;
  uint32_t robOwnStamp : 24 = 0;  // the copy's boUsedStamp
  uint32_t robOwnFreqUse : 1 = 0; // the copy's boBlockFreqUse
  uint32_t robOwnPages : 6 = 1;   // the copy's size in pages
  uint32_t robOwnSaved : 1 = 0;   // the copy keeps the saved image of the level above its own (see SaveForLevel)
  uint32_t robOwnHits = 0;        // hits counted here, not yet on the copy
  TzvBaseFile* robFile;
  // Old images kept for snapshot readers, oldest first, and the link of each snapshot ID that reads one.
  TzvBlockSnapShotLink* robSnapShotLinkHead = nullptr;
  TzvBlockSnapShotLink* robSnapShotLinkTail = nullptr;
  TzvBlockObject* robSnapShotBlockHead = nullptr;
  TzvBlockObject* robSnapShotBlockTail = nullptr;
  TzvRef<IzvManualEvent> robLoading;
  void SetLoading(TzvRef<IzvManualEvent> aLoading) noexcept {
    robIsLoading = static_cast<bool>(aLoading);
    robLoading = std::move(aLoading);
  }
  TzvBlockNumber robBlockNum;
  uint32_t robSnapShotCounter = 0;
  TzvLSN robLastLSN = 0;
  TzvReadOnlyBlock* robFileNext = nullptr;
  TzvReadOnlyBlock* robFilePrev = nullptr;
  TzvReadOnlyBlock* robInUseNext = nullptr;
  TzvReadOnlyBlock* robInUsePrev = nullptr;
  TzvReadOnlyBlock* robTransNext = nullptr;
  TzvReadOnlyBlock* robTransPrev = nullptr;
  std::vector<TzvBlockSnapShotLink*> robSnapShotLinks;
  // Keeps the committed image as an old image for the snapshots that joined the file since the block's last
  // commit (called by the level-0 commit before the image changes); true when it made one.
  bool KeepOldImages();
  // Whether the next level-0 commit of this block keeps an old image (and so needs the committed image).
  bool NeedsOldImage() const noexcept;
  // Set by the level-0 commit: its old image is the newest one (the image the file held before that commit).
  bool robKeptAtLastCommit = false;
  // Holds of commits in progress (under the cache lock).
  int32_t robCommitHold = 0;
  std::vector<uint8_t> robEncryptionCookie;
};

static_assert(sizeof(TzvReadOnlyBlock) <= TzvReadOnlyBlock::kMemorySize && TzvReadOnlyBlock::kMemorySize % 64 == 0);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(TzvReadOnlyBlock, boBlockCacheHit) + sizeof(uint32_t) * (zvcCacheTiers - 1) >= 64 &&
                  offsetof(TzvReadOnlyBlock, robIsLoading) < 128,
              "the members of a hit on the committed image lie in the object's second line");
#pragma GCC diagnostic pop

// A transaction level's private copy of a block.
class TzvModifiedBlock : public TzvBlockObject {
public:
  TzvModifiedBlock(TzvReadOnlyBlock* aReadOnlyBlock, TzvBaseTransactionLevel* aTransLevel, int32_t aHeldByCaller = 0);
  ~TzvModifiedBlock() override;
  // A copy is made by every first change of a block and freed by every commit: the blocks of the last few freed
  // ones are kept by their thread for its next copies (the memory manager's thread cache checks every item it parks
  // and hands out, which costs more than the copy's own bookkeeping). They come from and go back to the memory
  // manager as any object's; a second free of a kept block ends the process.
  static void* operator new(std::size_t aSize);
  static void operator delete(void* aBlock, std::size_t aSize) noexcept;

  PzvBlock mbGetBlock(bool aMarkDirty);
  void Discard();
  void FreeBlock(bool aCountIt) { FreeCacheBlock(aCountIt); }
  void DecreaseTransLevel();
  void AddToTransLevel();
  void RemoveFromTransLevel();
  void ValidateBlockData(PzvBlock aBlock) override;
  // A private copy goes to the temporary storage unless its block is referenced; it never starts a commit.
  TzvEvictResult CheckedEvict(bool aForce) override;
  // A level directly above this copy's own that changes the block changes this copy in place, keeping the image it
  // had before as its saved image (mbSaved, on the level's list tlSavedHead): its commit drops the saved image (the
  // changes are the copy's level's now, as a fold would make them), its rollback puts it back. That costs one copy of
  // the image instead of a copy object, its list entries and the fold. False (nothing changed) when the copy cannot
  // be changed that way: then the level makes its own copy as before.
  // aDeclared (the level's first fetch declares its changes, zvWillChangeBlock): the saved image starts with bytes
  // [0, aHead) and takes each range before it changes (SaveBytes); only with memory kept for saved images and a
  // mapped copy.
  bool SaveForLevel(TzvBaseTransactionLevel* aLevel, bool aDeclared = false, uint32_t aHead = 0);
  // A saved image holding only part of the bytes (mbSavedPartly): [0, mbSavedHead) and [mbSavedFrom, mbSavedTo).
  // Every other byte of the copy is as it was when the level began, since each change of the level was declared
  // first, or the level fetched the block without declaring, which saved the rest. SaveBytes adds [aFrom, aTo)
  // (and what lies between it and the saved bytes) from the copy's image, which must not have changed there yet;
  // SaveRest completes the image (before a rollback, a discard, or a copy of a level further up).
  void SaveBytes(uint32_t aFrom, uint32_t aTo);
  void SaveRest() {
    if (mbSavedPartly) SaveBytes(0, UINT32_MAX);
  }
  // The saved image goes (the level committed) or becomes the copy's image again (the level rolled back); either
  // takes the copy off its level's list.
  void DropSaved() noexcept;
  void RestoreSaved() noexcept;

  // What a fetch of the copy reads first, next to the last members of TzvBlockObject.
  bool mbDiscarded = false;
  TzvReadOnlyBlock* mbReadOnlyBlock;
  TzvBaseTransactionLevel* mbTransLevel;
  TzvModifiedBlock* mbPrev = nullptr;
  TzvModifiedBlock* mbTransLevelPrev = nullptr;
  TzvModifiedBlock* mbTransLevelNext = nullptr;
  // The image before the changes of the level mbSavedLevel (the one above mbTransLevel), see SaveForLevel.
  TzvCacheBlock* mbSaved = nullptr;
  TzvBaseTransactionLevel* mbSavedLevel = nullptr;
  TzvModifiedBlock* mbSavedNext = nullptr;
  uint32_t mbSavedHead = 0;
  uint32_t mbSavedFrom = 0;
  uint32_t mbSavedTo = 0;
  bool mbSavedPartly = false;
#ifndef NDEBUG
  // Debug builds: the whole image from before as well, against which the level's end checks that no byte outside
  // the saved ones changed (a write that was not declared).
  std::unique_ptr<uint8_t[]> mbSavedCheck;
  void CheckSavedPart() const noexcept;
#endif
  // The memory of the saved image the last level above committed, kept (in the buffer manager's bmSavedSpares) for
  // the next level's saved image of this block: that level copies the image into it instead of taking new memory.
  TzvCacheBlock* mbSpareSaved = nullptr;
  TzvModifiedBlock* mbSpareNext = nullptr;
  TzvModifiedBlock* mbSparePrev = nullptr;

private:
  // Takes this copy off its saved level's list and answers the saved image.
  TzvCacheBlock* UnlinkSaved() noexcept;
  // Keeps aSaved as mbSpareSaved (the oldest kept one goes when there are bmcSavedSpares), or frees it.
  void KeepSpareSaved(TzvCacheBlock* aSaved) noexcept;
  // Takes mbSpareSaved off the buffer manager's list and answers it (nil when none), counted resident again and not
  // charged to the budget, as new memory is.
  TzvCacheBlock* TakeSpareSaved() noexcept;
  // For a copy that keeps no memory of its own: the oldest kept memory of another copy, when its size and temporary
  // storage fit and the kept memory is at its bound with aLevel's saved images (the oldest would be freed at the
  // level's commit and new memory taken now); nil otherwise.
  TzvCacheBlock* TakeOldestSpareSaved(const TzvBaseTransactionLevel* aLevel) noexcept;
};

// ---- snapshots -----------------------------------------------------------------------------------------------------

// An old committed image of a block, kept while snapshot links use it. Its memory is the image; it may go down to
// temporary storage but never away, since the file no longer holds it.
class TzvBlockSnapShot : public TzvBlockObject {
public:
  // Takes the block's committed memory over (loading it first when needed).
  explicit TzvBlockSnapShot(TzvReadOnlyBlock* aBlock);
  ~TzvBlockSnapShot() override;
  // Maps the image and counts the use.
  PzvBlock Block();
  TzvEvictResult CheckedEvict(bool aForce) override;

  TzvReadOnlyBlock* bssReadOnlyBlock;
  TzvBlockSnapShot* bssBlockNext = nullptr;
  TzvBlockSnapShot* bssBlockPrev = nullptr;
  int32_t bssLinkRefCount = 0;
};

// A snapshot transaction's use of an old image; the image goes with its last link.
class TzvBlockSnapShotLink : public TzvObject {
public:
  TzvBlockSnapShotLink(TzvBlockSnapShot* aBlockSnapShot, TzvBaseTransaction* aSnapShotTrans);
  ~TzvBlockSnapShotLink() override;

  TzvBlockSnapShot* bsslBlockSnapShot;
  TzvReadOnlyBlock* bsslBlock;
  TzvBlockSnapShotLink* bsslBlockPrev = nullptr;
  TzvBlockSnapShotLink* bsslBlockNext = nullptr;
  TzvBaseTransaction* bsslTrans;
  TzvBlockSnapShotLink* bsslTransPrev = nullptr;
  TzvBlockSnapShotLink* bsslTransNext = nullptr;
};

// A snapshot transaction has joined a file: from then on it sees the file as it was at that moment.
class TzvFileSnapShotLink : public TzvObject {
public:
  TzvFileSnapShotLink(TzvBaseFile* aFile, TzvBaseTransaction* aTrans);
  ~TzvFileSnapShotLink() override;

  TzvBaseFile* fsslFile;
  TzvFileSnapShotLink* fsslFilePrev = nullptr;
  TzvFileSnapShotLink* fsslFileNext = nullptr;
  uint32_t fsslFileCounter = 0;
  uint32_t fsslUsedBlocks = 0;
  TzvBaseTransaction* fsslTrans;
  TzvFileSnapShotLink* fsslTransPrev = nullptr;
  TzvFileSnapShotLink* fsslTransNext = nullptr;
};

inline bool zvSnapShotBit(const std::vector<uint8_t>& aFlags, int32_t aID) noexcept {
  const std::size_t byte = static_cast<std::size_t>(aID) >> 3;
  return byte < aFlags.size() && (aFlags[byte] & (1u << (aID & 7))) != 0;
}

// A cached buffer that belongs to no file; pinned while locked, spillable otherwise.
class TzvScratchBlock : public TzvBlockObject {
public:
  TzvScratchBlock(TzvBufferManager* aBufferManager, TzvBlockSizeAll aSize);
  ~TzvScratchBlock() override;
  TzvScratchBlockHandle Handle() const noexcept { return {const_cast<TzvScratchBlock*>(this), sbID}; }
  // The object of a live handle; an assertion failure for a stale or foreign one. Never reads a freed object.
  static TzvScratchBlock* Lookup(const TzvScratchBlockHandle& aHandle);
  void* Lock();
  void Unlock(void* aPointer);
  // Pinned blocks stay; others go to the temporary storage.
  TzvEvictResult CheckedEvict(bool aForce) override;

  uint32_t sbID = 0; // handle-table id
  int32_t sbRefCount = 0;
};
