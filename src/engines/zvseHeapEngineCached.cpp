/*
 * Places variable-size segments in the data blocks of a file and keeps track of how much room
 * those blocks have left. That record exists twice: on disk as a chain of management blocks, and
 * in memory as a mirror of the chain plus two lookups, by block number and by free space, so a
 * change has to reach both. The mirror is read from the chain on first need and dropped on
 * rollback or a failed load. The layout inside a data block belongs to the block heap engine,
 * whose change event ends in DoBlockHeapChanged; there entries are added, updated or removed and
 * empty data blocks go back to the file. That event carries no transaction, so code that is about
 * to change a data block must first set heCurrentTrans.
 */
#include "zvseHeapEngineCached.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "zvllConst.h"
#include "zvsdStorageEngineDescriptors.h"
#include "zvseAutoIncEngineSimple.h"
#include "zvseBlockHeapEngineNonfragmenting.h"
#include "zvseFileHeader.h"

namespace {

constexpr TzvBlockSignature zvchDataSignature = {'Z', 'V', 'H', 'D'};
constexpr TzvBlockSignature zvchManagmentSignature = {'Z', 'V', 'H', 'M'};
// Management block fields.
constexpr uint32_t zvchNext = 16, zvchCount = 20, zvchEntries = 22, zvchEntrySize = 6;

// An entry is six bytes: the data block's number in four, then its free space in two. Entry 2
// starts at 22 + 6 * 2 = 34, so its free space lies at 38.
uint32_t zvchEntry(uint32_t aIndex) noexcept {
  return zvchEntries + zvchEntrySize * aIndex;
}

// Added up in 64 bits so that large pieces cannot wrap the sum; the callers then clamp it to 32
// bits.
uint64_t zvchSum(const std::vector<uint32_t>& aSizes) noexcept {
  uint64_t total = 0;
  for (uint32_t size : aSizes)
    total += size;
  return total;
}

} // namespace

ZV_DEFINE_CLASSINFO(TzvCachedHeapEngine, TzvBaseHeapEngine::TClassInfo,
                    (u"TzvCachedHeapEngine", &TzvBaseHeapEngine::zvClassInfo, &TzvCachedHeapEngine::Make));

TzvCachedHeapEngine::TzvCachedHeapEngine(TzvBaseHeapDescriptor* aDescriptor, TzvBlockAccess* aDataFile,
                                         TzvHeapHeaderHandler* aHeaderHandler)
    : TzvBaseHeapEngine(aDescriptor, aDataFile, aHeaderHandler) {
  if (bheBlockHeapEngine == nullptr)
    throw EzvCachedHeapEngineException(zvrcInvalidDescriptor, u"A block heap descriptor is required");
  const uint32_t usable = bheDataFile->fiBlockSizeBytes();
  // A management block must have room for at least one entry, and its entry count is stored in 16
  // bits, hence both limits. With 4096 usable bytes, (4096 - 22) / 6 gives 679 entries.
  if (usable < zvchEntries + zvchEntrySize || (usable - zvchEntries) / zvchEntrySize > 0xFFFF)
    throw EAssertionFailed(u"The block size does not suit a heap's management blocks");
  heMaxEntries = static_cast<uint16_t>((usable - zvchEntries) / zvchEntrySize);
  // The mask keeps the upper 32 bits of a heap reference whole and limits the lower ones to what
  // the block heap uses for a segment. IncHeapRef tests the same version limit, so the two must
  // change together.
  if (bseTableVersion > 47004)
    bheHeapRefMask = static_cast<TzvHeapRef>((uint64_t(0xFFFFFFFFu) << 32) | bheBlockHeapEngine->SegmentRefMask());
  if (auto* blockHeap = dynamic_cast<TzvNonfragmentingBlockHeapEngine*>(bheBlockHeapEngine))
    blockHeap->SetFileName(bheDataFile->fiName());
}

TzvBaseHeapEngine* TzvCachedHeapEngine::Make(TzvBaseHeapDescriptor* aDescriptor, TzvBlockAccess* aDataFile,
                                             TzvHeapHeaderHandler* aHeaderHandler) {
  return new TzvCachedHeapEngine(aDescriptor, aDataFile, aHeaderHandler);
}

TzvBlockSignature TzvCachedHeapEngine::SigDataBlock() {
  return zvchDataSignature;
}

// ---- blocks ---------------------------------------------------------------------------------------------------------

void TzvCachedHeapEngine::RaiseNotHeapBlock(TzvBlockNumber aNumber) const {
  throw EzvCachedHeapEngineException(zvrcNotHeapBlock,
                                     u"Block just read from file is not a valid heap block [%s, block %d]",
                                     {bheDataFile->fiName(), int64_t(aNumber)});
}

PzvBlock TzvCachedHeapEngine::FetchBlock(TzvBaseTransaction* aTrans, TzvBlockNumber aNumber,
                                         const TzvBlockSignature& aSignature, bool aMarkDirty,
                                         TzvReleaseMethod& aRelease) {
  // The number is checked before the read; the signature and the block's own number can be checked
  // only after it. Together they catch a reference that leads to a block of another kind or to a
  // misplaced one.
  if (!bheDataFile->ValidBlock(aNumber, aTrans))
    throw EzvCachedHeapEngineException(zvrcInvalidBlockNumber,
                                       u"Block number is either < 0, or >= number of blocks in file [%s, block %d]",
                                       {bheDataFile->fiName(), int64_t(aNumber)});
  PzvBlock block = bheDataFile->GetBlock(aTrans, aNumber, bseID, aMarkDirty, aRelease);
  if (zvBlockSignature(block) != aSignature || zvBlockThisBlock(block) != aNumber) {
    // The caller's guard receives the block only when this method returns, so on a mismatch the
    // block has to be released here or it would stay held.
    aRelease(block);
    RaiseNotHeapBlock(aNumber);
  }
  return block;
}

PzvBlock TzvCachedHeapEngine::ReadBlockHeap(TzvBaseTransaction* aTrans, TzvBlockNumber aBlockNumber, bool aMarkDirty,
                                            TzvReleaseMethod& aReleaseMethod) {
  PzvBlock block = FetchBlock(aTrans, aBlockNumber, zvchDataSignature, aMarkDirty, aReleaseMethod);
  // A block fetched for writing may next be changed through the block heap, and the change event
  // then needs this transaction. A plain read leaves the previous one in place.
  if (aMarkDirty) heCurrentTrans = aTrans;
  return block;
}

uint8_t* TzvCachedHeapEngine::GetSegment(TzvBaseTransaction* aTrans, TzvHeapRef aHeapRef, bool aMarkDirty,
                                         uint16_t& aSegmentSize, PzvBlock& aBlock, TzvReleaseMethod& aReleaseMethod) {
  aBlock = nullptr;
  aBlock = FetchBlock(aTrans, BlockOf(aHeapRef), zvchDataSignature, aMarkDirty, aReleaseMethod);
  if (aMarkDirty) heCurrentTrans = aTrans;
  try {
    return bheBlockHeapEngine->GetSegment(aBlock, SegmentOf(aHeapRef), aSegmentSize);
  } catch (...) {
    // The caller gets the block together with the segment and releases it later. When the segment
    // lookup raises, there is no such caller yet, so the block is released here and aBlock reset
    // to null.
    aReleaseMethod(aBlock);
    aBlock = nullptr;
    throw;
  }
}

PzvBlock TzvCachedHeapEngine::NewDataBlock(TzvBaseTransaction* aTrans, TzvReleaseMethod& aRelease) {
  // The write access to the file header is kept for the whole method, as taking the block, linking
  // it into the heap and deleting it after a failure all go through it.
  std::unique_ptr<TzvBaseFileHeaderAccess> header(bheDataFile->HeaderAccess(aTrans, true));
  TzvBlockGuard held;
  held.Block = header->GetNewBlock(aTrans, bseID, held.Method);
  PzvBlock b = held.Block;
  try {
    std::memset(b + zvcBlockCommonHeaderSize, 0, bheDataFile->fiBlockSizeBytes() - zvcBlockCommonHeaderSize);
    zvSetBlockSignature(b, zvchDataSignature);
    bheBlockHeapEngine->InitBlock(b);
    bheHeaderHandler->LinkHeapBlock(aTrans, header.get(), b);
  } catch (...) {
    header->DeleteBlock(aTrans, b);
    throw;
  }
  // Ownership passes to the caller: the release method is handed over and the guard emptied,
  // otherwise the guard would release the block at the end of this scope.
  aRelease = held.Method;
  held.Block = nullptr;
  held.Method.Clear();
  return b;
}

void TzvCachedHeapEngine::FreeDataBlock(TzvBaseTransaction* aTrans, PzvBlock aBlock) {
  std::unique_ptr<TzvBaseFileHeaderAccess> header(bheDataFile->HeaderAccess(aTrans, true));
  // Unlinking comes first so that the heap's own block list no longer refers to the block when the
  // file takes it back.
  bheHeaderHandler->UnlinkHeapBlock(aTrans, header.get(), aBlock);
  header->DeleteBlock(aTrans, aBlock);
}

// ---- the lists ------------------------------------------------------------------------------------------------------

void TzvCachedHeapEngine::ClearLists() {
  // Resets just the mirror in memory; the chain on disk is untouched. With the loaded flag off,
  // the next allocation or change event reads the chain again.
  heManagmentBlocks.clear();
  heByBlockNumber.clear();
  heByFreeSpace.clear();
  heFirstNonFullIndex = zvcNoIndex;
  heManagmentBlocksLoaded = false;
}

void TzvCachedHeapEngine::FindFirstNonFull() {
  // zvcNoIndex as the result means that no management block exists or that all are full, and makes
  // AddEntry append a new one.
  heFirstNonFullIndex = zvcNoIndex;
  for (uint32_t i = 0; i < heManagmentBlocks.size(); ++i)
    if (heManagmentBlocks[i].hmpiBlockInfos.size() < heMaxEntries) {
      heFirstNonFullIndex = i;
      return;
    }
}

void TzvCachedHeapEngine::LoadLists(TzvBaseTransaction* aTrans) {
  ClearLists();
  try {
    TzvBlockNumber number;
    {
      std::unique_ptr<TzvBaseFileHeaderAccess> header(bheDataFile->HeaderAccess(aTrans, false));
      number = bheHeaderHandler->GetFirstManagementBlock(header.get());
    }
    // A chain longer than the file has blocks loops back.
    const uint32_t blocks = std::max(bheDataFile->baFile->fiUsedBlocks, bheDataFile->baFile->fiTransUsedBlocks);
    // With 10 used blocks the loop reads at most 10 management blocks and raises if the chain
    // still goes on, so a looping chain cannot keep it running.
    for (uint32_t visited = 0; number != 0; ++visited) {
      if (visited >= blocks) RaiseNotHeapBlock(number);
      TzvBlockGuard held;
      held.Block = FetchBlock(aTrans, number, zvchManagmentSignature, false, held.Method);
      const uint8_t* b = held.Block;
      const uint32_t count = zvseGet16(b, zvchCount);
      // Checked before the entries are read: a larger count would lead the entry offsets past the
      // end of the block.
      if (count > heMaxEntries) RaiseNotHeapBlock(number);
      const uint32_t index = static_cast<uint32_t>(heManagmentBlocks.size());
      TzvHeapManagmentBlockInfo info;
      info.hmpiBlockNumber = number;
      info.hmpiBlockInfos.resize(count);
      for (uint32_t i = 0; i < count; ++i) {
        TzvHeapDataBlockInfo& entry = info.hmpiBlockInfos[i];
        entry.hdbiBlockNumber = zvseGet32(b, zvchEntry(i));
        entry.hdbiFreeSpace = zvseGet16(b, zvchEntry(i) + 4);
        if (!bheDataFile->ValidBlock(entry.hdbiBlockNumber, aTrans))
          throw EzvCachedHeapEngineException(
              zvrcInvalidBlockNumber, u"Block number is either < 0, or >= number of blocks in file [%s, block %d]",
              {bheDataFile->fiName(), int64_t(entry.hdbiBlockNumber)});
        // A data block may be listed once in the whole chain. A second entry would leave one of
        // the two out of reach of the lookup by number, and later updates would miss it.
        if (!heByBlockNumber.emplace(entry.hdbiBlockNumber, TPosition(index, i)).second) RaiseNotHeapBlock(number);
        heByFreeSpace.emplace(entry.hdbiFreeSpace, entry.hdbiBlockNumber);
      }
      number = zvseGet32(b, zvchNext);
      heManagmentBlocks.push_back(std::move(info));
    }
  } catch (...) {
    // A chain read halfway must not serve as the mirror, so the part already loaded is discarded
    // before the error goes on.
    ClearLists();
    throw;
  }
  heManagmentBlocksLoaded = true;
  FindFirstNonFull();
}

TzvHeapDataBlockInfo TzvCachedHeapEngine::Largest() const {
  TzvHeapDataBlockInfo best;
  if (!heByFreeSpace.empty()) {
    // The pairs are ordered by free space and then by block number, so the last one has the most
    // room. Of (100, 7), (300, 4) and (300, 9) it is block 9. Callers take block number 0 to mean
    // that nothing is listed.
    best.hdbiFreeSpace = heByFreeSpace.rbegin()->first;
    best.hdbiBlockNumber = heByFreeSpace.rbegin()->second;
  }
  return best;
}

std::vector<TzvHeapDataBlockInfo> TzvCachedHeapEngine::ListedBlocks() const {
  // Holds the blocks that have an entry, which is not the same as the heap's data blocks: one with
  // less room than heCutoffSize has none.
  std::vector<TzvHeapDataBlockInfo> result;
  for (const auto& [number, position] : heByBlockNumber)
    result.push_back(Info(position));
  return result;
}

void TzvCachedHeapEngine::NewManagmentBlock(TzvBaseTransaction* aTrans) {
  std::unique_ptr<TzvBaseFileHeaderAccess> header(bheDataFile->HeaderAccess(aTrans, true));
  TzvBlockGuard held;
  held.Block = header->GetNewBlock(aTrans, bseID, held.Method);
  PzvBlock b = held.Block;
  const TzvBlockNumber number = zvBlockThisBlock(b);
  try {
    std::memset(b + zvcBlockCommonHeaderSize, 0, bheDataFile->fiBlockSizeBytes() - zvcBlockCommonHeaderSize);
    zvSetBlockSignature(b, zvchManagmentSignature);
    // The new block goes to the end of the chain, behind the last management block or, for the
    // first one, into the heap's header. Either link must still be 0; if not, the mirror and the
    // disk disagree, and the new block is deleted again.
    if (!heManagmentBlocks.empty()) {
      const TzvBlockNumber lastNumber = heManagmentBlocks.back().hmpiBlockNumber;
      TzvBlockGuard last;
      last.Block = FetchBlock(aTrans, lastNumber, zvchManagmentSignature, true, last.Method);
      if (zvseGet32(last.Block, zvchNext) != 0) RaiseNotHeapBlock(lastNumber);
      zvsePut32(last.Block, zvchNext, number);
    } else {
      if (bheHeaderHandler->GetFirstManagementBlock(header.get()) != 0) RaiseNotHeapBlock(number);
      bheHeaderHandler->SetFirstManagementBlock(header.get(), number);
    }
  } catch (...) {
    header->DeleteBlock(aTrans, b);
    throw;
  }
  // The mirror grows only after the link on disk has succeeded, so a failure above leaves the
  // lists as they were.
  TzvHeapManagmentBlockInfo info;
  info.hmpiBlockNumber = number;
  heManagmentBlocks.push_back(std::move(info));
  const uint32_t index = static_cast<uint32_t>(heManagmentBlocks.size() - 1);
  if (heFirstNonFullIndex == zvcNoIndex || index < heFirstNonFullIndex) heFirstNonFullIndex = index;
}

void TzvCachedHeapEngine::AddEntry(TzvBaseTransaction* aTrans, TzvBlockNumber aBlock, uint16_t aFreeSpace) {
  if (heFirstNonFullIndex == zvcNoIndex) NewManagmentBlock(aTrans);
  const uint32_t index = heFirstNonFullIndex;
  // This reference must be taken after NewManagmentBlock, whose push_back can move the vector's
  // elements.
  TzvHeapManagmentBlockInfo& info = heManagmentBlocks[index];
  TzvBlockGuard held;
  held.Block = FetchBlock(aTrans, info.hmpiBlockNumber, zvchManagmentSignature, true, held.Method);
  const uint32_t count = zvseGet16(held.Block, zvchCount);
  // The count on disk has to match the mirror before anything is written, because the new entry's
  // slot is derived from it and the position is then remembered in heByBlockNumber.
  if (count != info.hmpiBlockInfos.size() || count >= heMaxEntries) RaiseNotHeapBlock(info.hmpiBlockNumber);
  zvsePut32(held.Block, zvchEntry(count), aBlock);
  zvsePut16(held.Block, zvchEntry(count) + 4, aFreeSpace);
  zvsePut16(held.Block, zvchCount, static_cast<uint16_t>(count + 1));
  TzvHeapDataBlockInfo entry;
  entry.hdbiBlockNumber = aBlock;
  entry.hdbiFreeSpace = aFreeSpace;
  info.hmpiBlockInfos.push_back(entry);
  heByBlockNumber[aBlock] = TPosition(index, count);
  heByFreeSpace.emplace(aFreeSpace, aBlock);
  // The entry just added was the last that fits, so the next block with room is looked up now.
  // With 679 entries per block this happens when count was 678.
  if (count + 1 == heMaxEntries) FindFirstNonFull();
}

void TzvCachedHeapEngine::RemoveEntry(TzvBaseTransaction* aTrans, TPosition aPosition) {
  TzvHeapManagmentBlockInfo& info = heManagmentBlocks[aPosition.first];
  // A copy, since the slot may be overwritten below while the old number and free space are still
  // needed to erase the lookups.
  const TzvHeapDataBlockInfo removed = info.hmpiBlockInfos[aPosition.second];
  const uint32_t last = static_cast<uint32_t>(info.hmpiBlockInfos.size() - 1);
  TzvBlockGuard held;
  held.Block = FetchBlock(aTrans, info.hmpiBlockNumber, zvchManagmentSignature, true, held.Method);
  PzvBlock b = held.Block;
  if (zvseGet16(b, zvchCount) != info.hmpiBlockInfos.size() ||
      zvseGet32(b, zvchEntry(aPosition.second)) != removed.hdbiBlockNumber)
    RaiseNotHeapBlock(info.hmpiBlockNumber);
  heByBlockNumber.erase(removed.hdbiBlockNumber);
  heByFreeSpace.erase({removed.hdbiFreeSpace, removed.hdbiBlockNumber});
  // Entries stay packed without shifting. Removing position 1 from A, B, C, D gives A, D, C, and
  // the lookup for D must then point to position 1. heFirstNonFullIndex is not adjusted here;
  // DoBlockHeapChanged does that afterwards.
  if (aPosition.second != last) {
    // The block's last entry fills the gap.
    std::memcpy(b + zvchEntry(aPosition.second), b + zvchEntry(last), zvchEntrySize);
    info.hmpiBlockInfos[aPosition.second] = info.hmpiBlockInfos[last];
    heByBlockNumber[info.hmpiBlockInfos[aPosition.second].hdbiBlockNumber] = aPosition;
  }
  std::memset(b + zvchEntry(last), 0, zvchEntrySize);
  zvsePut16(b, zvchCount, static_cast<uint16_t>(last));
  info.hmpiBlockInfos.pop_back();
}

void TzvCachedHeapEngine::DropEmptyManagmentBlocks(TzvBaseTransaction* aTrans) {
  std::unique_ptr<TzvBaseFileHeaderAccess> header(bheDataFile->HeaderAccess(aTrans, true));
  // Blocks are dropped from the end only, because heByBlockNumber stores indexes into
  // heManagmentBlocks and removing one from the middle would shift those behind it. With 5, 0 and
  // 0 entries the last two go; with 0 and 5 nothing is dropped.
  while (!heManagmentBlocks.empty() && heManagmentBlocks.back().hmpiBlockInfos.empty()) {
    TzvBlockGuard held;
    held.Block =
        FetchBlock(aTrans, heManagmentBlocks.back().hmpiBlockNumber, zvchManagmentSignature, true, held.Method);
    header->DeleteBlock(aTrans, held.Block);
    heManagmentBlocks.pop_back();
  }
  // The block that is now last still points to a deleted one, so its link is set to 0; with no
  // block left, the header's start of the chain is cleared instead.
  if (!heManagmentBlocks.empty()) {
    TzvBlockGuard last;
    last.Block =
        FetchBlock(aTrans, heManagmentBlocks.back().hmpiBlockNumber, zvchManagmentSignature, true, last.Method);
    zvsePut32(last.Block, zvchNext, 0);
  } else {
    bheHeaderHandler->SetFirstManagementBlock(header.get(), 0);
  }
  // The remembered index may belong to a block just dropped. zvcNoIndex can stay as it is, since
  // dropping empty blocks gives the remaining ones no room.
  if (heFirstNonFullIndex != zvcNoIndex && heFirstNonFullIndex >= heManagmentBlocks.size()) FindFirstNonFull();
}

// ---- the block heap's change event ----------------------------------------------------------------------------------

void TzvCachedHeapEngine::DoBlockHeapChanged(PzvBlock aBlock, uint16_t aSegmentCount, uint16_t aFreeSpaceSize,
                                             uint16_t aRecoverableSpace) {
  // The room listed for a block is its direct free space plus what can be recovered: 40 and 25 are
  // listed as 65. The block heap's own figure must agree, because allocation relies on it.
  const uint32_t free = uint32_t(aFreeSpaceSize) + aRecoverableSpace;
  if (free != bheBlockHeapEngine->GetFreespace(aBlock))
    throw EAssertionFailed(u"The block heap's change event and its free space disagree");
  TzvBaseTransaction* trans = heCurrentTrans;
  if (trans == nullptr) throw EAssertionFailed(u"A heap block changed outside a transaction of the heap");
  // A segment can be changed through a block obtained from GetSegment or ReadBlockHeap, neither of
  // which loads the lists, so this event can be the first to need them.
  if (!heManagmentBlocksLoaded) LoadLists(trans);
  const TzvBlockNumber number = zvBlockThisBlock(aBlock);
  const auto found = heByBlockNumber.find(number);
  // An unlisted block without segments goes back to the file, one with at least heCutoffSize of
  // room gets an entry, and one with less stays unlisted until a later change frees enough.
  if (found == heByBlockNumber.end()) {
    if (aSegmentCount == 0)
      FreeDataBlock(trans, aBlock);
    else if (free >= heCutoffSize)
      AddEntry(trans, number, static_cast<uint16_t>(free));
    return;
  }
  // Copied because RemoveEntry erases the map element that found points to, while the position is
  // needed afterwards.
  const TPosition position = found->second;
  TzvHeapManagmentBlockInfo& info = heManagmentBlocks[position.first];
  TzvHeapDataBlockInfo& entry = info.hmpiBlockInfos[position.second];
  if (aSegmentCount > 0 && free >= heCutoffSize) {
    if (entry.hdbiFreeSpace == free) return;
    TzvBlockGuard held;
    held.Block = FetchBlock(trans, info.hmpiBlockNumber, zvchManagmentSignature, true, held.Method);
    if (zvseGet32(held.Block, zvchEntry(position.second)) != number) RaiseNotHeapBlock(info.hmpiBlockNumber);
    zvsePut16(held.Block, zvchEntry(position.second) + 4, static_cast<uint16_t>(free));
    // The free space is part of the key in this set, so the old pair has to be erased before the
    // entry takes its new value; otherwise a stale pair would remain and Largest could return it.
    heByFreeSpace.erase({entry.hdbiFreeSpace, number});
    entry.hdbiFreeSpace = static_cast<uint16_t>(free);
    heByFreeSpace.emplace(entry.hdbiFreeSpace, number);
    return;
  }
  // No segment left, or too little room to list: the entry goes.
  RemoveEntry(trans, position);
  // The entry goes before the block does, so the lists do not name a block that has been returned
  // to the file.
  if (aSegmentCount == 0) FreeDataBlock(trans, aBlock);
  // One entry has just left this management block, so it has room again and becomes the first
  // non-full one if it lies before the current one.
  if (!heManagmentBlocks[position.first].hmpiBlockInfos.empty()) {
    if (heFirstNonFullIndex == zvcNoIndex || position.first < heFirstNonFullIndex) heFirstNonFullIndex = position.first;
  } else if (position.first + 1 == heManagmentBlocks.size()) {
    DropEmptyManagmentBlocks(trans);
  }
  // An emptied management block inside the chain stays; the search for a non-full block finds it again.
}

// ---- allocation -----------------------------------------------------------------------------------------------------

TzvHeapRef TzvCachedHeapEngine::AllocSegment(TzvBaseTransaction* aTrans, const std::vector<const void*>& aPointers,
                                             const std::vector<uint16_t>& aSizes) {
  if (aPointers.size() != aSizes.size()) throw EAssertionFailed(u"Heap pieces and sizes differ in number");
  uint32_t total = 0;
  for (uint16_t size : aSizes)
    total += size;
  // Nothing to store takes no segment. The result 0 also stands for a request larger than a block
  // can hold.
  if (total == 0) return 0;
  heCurrentTrans = aTrans;
  if (!heManagmentBlocksLoaded) LoadLists(aTrans);
  TzvBlockGuard held;
  const TzvHeapDataBlockInfo best = Largest();
  // If the block with the most room is too small, no listed block can do, so one comparison
  // replaces a search. The block's new free space is not recorded here; that is left to the change
  // event.
  if (best.hdbiBlockNumber != 0 && best.hdbiFreeSpace >= total)
    held.Block = FetchBlock(aTrans, best.hdbiBlockNumber, zvchDataSignature, true, held.Method);
  else if (total <= bheBlockHeapEngine->MaxSegmentSize())
    held.Block = NewDataBlock(aTrans, held.Method);
  else
    return 0;
  const TzvBlockNumber number = zvBlockThisBlock(held.Block);
  TzvSegmentRef segment = 0;
  uint8_t* data = bheBlockHeapEngine->AllocSegment(held.Block, static_cast<uint16_t>(total), segment);
  // A listed block that cannot hold what its entry promises.
  if (data == nullptr) RaiseNotHeapBlock(number);
  uint32_t offset = 0;
  for (size_t i = 0; i < aSizes.size(); ++i) {
    // A null piece is not copied but keeps its place: with sizes 4 and 10 and a null first
    // pointer, the second piece still lands at offset 4.
    if (aPointers[i] != nullptr && aSizes[i] != 0) std::memcpy(data + offset, aPointers[i], aSizes[i]);
    offset += aSizes[i];
  }
  return MakeHeapRef(segment, number);
}

void TzvCachedHeapEngine::CopyPieces(uint8_t* aTarget, uint32_t aSize, const std::vector<const void*>& aPointers,
                                     const std::vector<uint32_t>& aSizes, const uint8_t* aOld, uint32_t aOldSize) {
  // Pieces are laid end to end and cut off at aSize. A null piece takes the old bytes at the same
  // offset, as far as there are any. With sizes 8 and 20, the second null, a target of 24 and an
  // old size of 16, the first 8 bytes are copied, the next 8 come from the old segment and the
  // last 8 stay untouched.
  uint32_t offset = 0;
  for (size_t i = 0; i < aSizes.size() && offset < aSize; ++i) {
    const uint32_t length = std::min(aSizes[i], aSize - offset);
    if (aPointers[i] != nullptr)
      std::memcpy(aTarget + offset, aPointers[i], length);
    else if (aOld != nullptr && offset < aOldSize)
      std::memcpy(aTarget + offset, aOld + offset, std::min(length, aOldSize - offset));
    offset += length;
  }
}

PzvBlock TzvCachedHeapEngine::ChooseBlock(TzvBaseTransaction* aTrans, uint32_t aMinSize, uint32_t& aTotal,
                                          bool aNoSplit, TzvReleaseMethod& aRelease) {
  const uint32_t maximum = bheBlockHeapEngine->MaxSegmentSize();
  const TzvHeapDataBlockInfo best = Largest();
  // aTotal goes in as the wish and comes out as what the chosen block can take. With a minimum of
  // 100, a wish of 500 and 300 bytes at best, the result is 300 in that block, or 500 in a new one
  // if aNoSplit is set and 500 is within the maximum. A wish above the maximum skips the listed
  // blocks and is cut to the maximum in a new block, even with aNoSplit.
  if (best.hdbiBlockNumber != 0 && best.hdbiFreeSpace >= aMinSize && aTotal <= maximum) {
    if (best.hdbiFreeSpace >= aTotal)
      return FetchBlock(aTrans, best.hdbiBlockNumber, zvchDataSignature, true, aRelease);
    if (!aNoSplit) {
      aTotal = best.hdbiFreeSpace;
      return FetchBlock(aTrans, best.hdbiBlockNumber, zvchDataSignature, true, aRelease);
    }
  }
  if (aMinSize <= maximum) {
    aTotal = std::min(aTotal, maximum);
    return NewDataBlock(aTrans, aRelease);
  }
  return nullptr;
}

TzvHeapRef TzvCachedHeapEngine::AllocSegmentEx(TzvBaseTransaction* aTrans, const std::vector<const void*>& aPointers,
                                               const std::vector<uint32_t>& aSizes, uint32_t aMinSize, uint32_t& aSize,
                                               uint16_t aHeaderSize, uint16_t aItemSize, bool aNoSplit) {
  if (aPointers.size() != aSizes.size()) throw EAssertionFailed(u"Heap pieces and sizes differ in number");
  if (aItemSize == 0 || aMinSize < uint32_t(aHeaderSize) + aItemSize)
    throw EAssertionFailed(u"A heap segment's minimum size must hold its header and one item");
  // Stays 0 when no block can take the minimum size, matching the returned reference 0.
  aSize = 0;
  uint32_t total =
      static_cast<uint32_t>(std::min<uint64_t>(std::max<uint64_t>(zvchSum(aSizes), aMinSize), 0xFFFFFFFFu));
  heCurrentTrans = aTrans;
  if (!heManagmentBlocksLoaded) LoadLists(aTrans);
  TzvBlockGuard held;
  held.Block = ChooseBlock(aTrans, aMinSize, total, aNoSplit, held.Method);
  if (held.Block == nullptr) return 0;
  const TzvBlockNumber number = zvBlockThisBlock(held.Block);
  // Rounded down to the header plus whole items. With a header of 10, items of 8 and room for 300,
  // the size is 10 + 8 * 36 = 298. The minimum size guarantees at least one item. aSize can thus
  // be less than the pieces need, and the caller has to place the rest elsewhere.
  const uint32_t size = aHeaderSize + aItemSize * ((total - aHeaderSize) / aItemSize);
  TzvSegmentRef segment = 0;
  uint8_t* data = bheBlockHeapEngine->AllocSegment(held.Block, static_cast<uint16_t>(size), segment);
  if (data == nullptr) RaiseNotHeapBlock(number);
  CopyPieces(data, size, aPointers, aSizes, nullptr, 0);
  aSize = size;
  return MakeHeapRef(segment, number);
}

TzvHeapRef TzvCachedHeapEngine::ReAllocSegmentEx(TzvBaseTransaction* aTrans, PzvBlock aBlock, TzvSegmentRef aSegment,
                                                 const std::vector<const void*>& aPointers,
                                                 const std::vector<uint32_t>& aSizes, uint32_t aMinSize,
                                                 uint32_t& aSize, uint16_t aHeaderSize, uint16_t aItemSize,
                                                 bool aNoSplit) {
  if (aPointers.size() != aSizes.size()) throw EAssertionFailed(u"Heap pieces and sizes differ in number");
  if (aItemSize == 0 || aMinSize < uint32_t(aHeaderSize) + aItemSize)
    throw EAssertionFailed(u"A heap segment's minimum size must hold its header and one item");
  uint32_t total =
      static_cast<uint32_t>(std::min<uint64_t>(std::max<uint64_t>(zvchSum(aSizes), aMinSize), 0xFFFFFFFFu));
  // Here the wish itself must lie on the grid, unlike in AllocSegmentEx: with a header of 10 and
  // items of 8, 298 is accepted and 300 raises.
  if ((total - aHeaderSize) % aItemSize != 0)
    throw EAssertionFailed(u"A heap segment's size must be its header and whole items");
  aSize = 0;
  heCurrentTrans = aTrans;
  if (!heManagmentBlocksLoaded) LoadLists(aTrans);
  const TzvBlockNumber oldNumber = zvBlockThisBlock(aBlock);
  const uint32_t maximum = bheBlockHeapEngine->MaxSegmentSize();
  // In place, up to the largest segment a block holds (on the grid).
  const uint32_t inPlace = total <= maximum ? total : aHeaderSize + aItemSize * ((maximum - aHeaderSize) / aItemSize);
  // The first choice is to keep the segment in its block. With a maximum of 1000, a header of 10,
  // items of 8 and a wish of 2010, it is resized to 10 + 8 * 123 = 994, and aSize tells the caller
  // so. Null pieces are left as the block heap returned them, as no old image is passed.
  if (uint8_t* data = bheBlockHeapEngine->ReAllocSegment(aBlock, static_cast<uint16_t>(inPlace), aSegment)) {
    CopyPieces(data, inPlace, aPointers, aSizes, nullptr, 0);
    aSize = inPlace;
    return MakeHeapRef(aSegment, oldNumber);
  }
  TzvBlockGuard held;
  const TzvHeapDataBlockInfo best = Largest();
  if (best.hdbiBlockNumber == oldNumber && best.hdbiFreeSpace >= aMinSize && total <= maximum &&
      (best.hdbiFreeSpace >= total || !aNoSplit)) {
    // The segment's own block is the one with the most room (ChooseBlock's first choice): use the image the caller
    // holds rather than fetching it a second time.
    total = std::min(total, uint32_t(best.hdbiFreeSpace));
    // No release method is set with it, because the image belongs to the caller.
    held.Block = aBlock;
  } else {
    held.Block = ChooseBlock(aTrans, aMinSize, total, aNoSplit, held.Method);
  }
  // The old segment still exists at this point, as it is freed only after the new one has been
  // filled.
  if (held.Block == nullptr) return 0;
  const TzvBlockNumber number = zvBlockThisBlock(held.Block);
  const uint32_t size = aHeaderSize + aItemSize * ((total - aHeaderSize) / aItemSize);
  TzvSegmentRef segment = 0;
  uint8_t* data = bheBlockHeapEngine->AllocSegment(held.Block, static_cast<uint16_t>(size), segment);
  if (data == nullptr) RaiseNotHeapBlock(number);
  // Read the old segment only now: an allocation in its own block may have compacted it.
  uint16_t oldSize = 0;
  const uint8_t* old = bheBlockHeapEngine->GetSegment(aBlock, aSegment, oldSize);
  CopyPieces(data, size, aPointers, aSizes, old, oldSize);
  held.Release();
  // Freed last, since null pieces were copied from it. If it was the block's last segment, the
  // change event returns the whole block to the file, so aBlock must not be used for heap data
  // after that.
  bheBlockHeapEngine->FreeSegment(aBlock, aSegment);
  aSize = size;
  return MakeHeapRef(segment, number);
}

void TzvCachedHeapEngine::Rollback(TzvBaseTransaction* aTrans) {
  // The mirror may contain entries whose writes to the management blocks are being undone, so it
  // is dropped and read again on the next need. A rollback of another transaction than the last
  // one noted leaves it alone.
  if (aTrans != nullptr && aTrans == heCurrentTrans) ClearLists();
}

void TzvCachedHeapEngine::IncHeapRef(TzvHeapRef& aHeapRef) {
  // Up to this table version the reference is left unchanged. Above it only the segment part
  // advances, and the block number is carried over.
  if (bseTableVersion <= 47004) return;
  TzvSegmentRef segment = SegmentOf(aHeapRef);
  bheBlockHeapEngine->IncSegmentRef(segment);
  aHeapRef = MakeHeapRef(segment, BlockOf(aHeapRef));
}

// ---- registration ---------------------------------------------------------------------------------------------------

void zvseRegisterHeapEngineCached() {
  // The class info holds Make, through which the registry can create this engine under the given
  // name.
  TzvBaseSubEngine::RegisterEngineClass(&TzvCachedHeapEngine::zvClassInfo, zvcSimpleEngineName);
}

void zvseUnregisterHeapEngineCached() {
  TzvBaseSubEngine::UnregisterEngineClass(&TzvCachedHeapEngine::zvClassInfo);
}
