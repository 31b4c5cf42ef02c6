// The cached heap: variable-size segments spread over the heap data blocks ("ZVHD") of one file, each block packed by
// the block heap engine its descriptor names. A heap reference is the segment reference (low 32 bits) and the data
// block number (high 32 bits); block number 0 means nothing was allocated.
//
// Every data block with at least heCutoffSize (40) bytes of free space (the block heap's GetFreespace) is listed in a
// chain of management blocks ("ZVHM": next block at 16, entry count at 20, then heMaxEntries = (B - 22) / 6 entries
// of block number u32 and free space u16), anchored in the owner's header section through the header handler. The
// entries are mirrored in memory, sorted by block number and by free space, so finding room costs one look at the
// largest free space. The lists are loaded on first use and dropped when the transaction that last changed them
// (heCurrentTrans) rolls back.
//
// The block heap's change event carries no transaction: the changes it reports are booked for heCurrentTrans, the
// transaction of the last allocation or writing GetSegment / ReadBlockHeap. A change that empties a data block frees
// it (the header handler unlinks it first): a caller that freed a block's last segment must only release the block.
//
// Damaged blocks: numbers outside the file are 15409, a block without the expected signature or own number, a
// management block with more than heMaxEntries entries, a listed block twice or a chain longer than the file 15416
// (EzvCachedHeapEngineException); a listed block that cannot hold what its entry promises is 15416 as well.
#pragma once

#include <map>
#include <set>
#include <utility>
#include <vector>

#include "zvsrHeapEngine.h"

ZV_DECLARE_EXCEPTION(EzvCachedHeapEngineException, EzvBaseHeapEngineException);

struct TzvHeapDataBlockInfo {
  TzvBlockNumber hdbiBlockNumber = 0;
  uint16_t hdbiFreeSpace = 0;
};

struct TzvHeapManagmentBlockInfo {
  TzvBlockNumber hmpiBlockNumber = 0;
  std::vector<TzvHeapDataBlockInfo> hmpiBlockInfos;
};

class TzvCachedHeapEngine : public TzvBaseHeapEngine {
public:
  ZV_CLASSINFO(TzvBaseHeapEngine::TClassInfo)
  // A position in the management blocks: (block index, entry index).
  using TPosition = std::pair<uint32_t, uint32_t>;
  static constexpr uint32_t zvcNoIndex = 0xFFFFFFFFu;

  TzvCachedHeapEngine(TzvBaseHeapDescriptor* aDescriptor, TzvBlockAccess* aDataFile,
                      TzvHeapHeaderHandler* aHeaderHandler);
  static TzvBaseHeapEngine* Make(TzvBaseHeapDescriptor* aDescriptor, TzvBlockAccess* aDataFile,
                                 TzvHeapHeaderHandler* aHeaderHandler);

  void DoBlockHeapChanged(PzvBlock aBlock, uint16_t aSegmentCount, uint16_t aFreeSpaceSize,
                          uint16_t aRecoverableSpace) override;
  TzvHeapRef AllocSegment(TzvBaseTransaction* aTrans, const std::vector<const void*>& aPointers,
                          const std::vector<uint16_t>& aSizes) override;
  TzvHeapRef AllocSegmentEx(TzvBaseTransaction* aTrans, const std::vector<const void*>& aPointers,
                            const std::vector<uint32_t>& aSizes, uint32_t aMinSize, uint32_t& aSize,
                            uint16_t aHeaderSize, uint16_t aItemSize, bool aNoSplit) override;
  // aBlock is the segment's data block, held for writing by the caller. When the segment moves, its old block may
  // have been freed on return (its last segment gone): the caller then only releases it.
  TzvHeapRef ReAllocSegmentEx(TzvBaseTransaction* aTrans, PzvBlock aBlock, TzvSegmentRef aSegment,
                              const std::vector<const void*>& aPointers, const std::vector<uint32_t>& aSizes,
                              uint32_t aMinSize, uint32_t& aSize, uint16_t aHeaderSize, uint16_t aItemSize,
                              bool aNoSplit) override;
  uint8_t* GetSegment(TzvBaseTransaction* aTrans, TzvHeapRef aHeapRef, bool aMarkDirty, uint16_t& aSegmentSize,
                      PzvBlock& aBlock, TzvReleaseMethod& aReleaseMethod) override;
  PzvBlock ReadBlockHeap(TzvBaseTransaction* aTrans, TzvBlockNumber aBlockNumber, bool aMarkDirty,
                         TzvReleaseMethod& aReleaseMethod) override;
  void Rollback(TzvBaseTransaction* aTrans) override;
  // Above table version 47004: the block heap's IncSegmentRef on the segment reference.
  void IncHeapRef(TzvHeapRef& aHeapRef) override;
  TzvBlockSignature SigDataBlock() override;

  static TzvHeapRef MakeHeapRef(TzvSegmentRef aSegment, TzvBlockNumber aBlock) noexcept {
    return static_cast<TzvHeapRef>((uint64_t(aBlock) << 32) | aSegment);
  }
  static TzvBlockNumber BlockOf(TzvHeapRef aHeapRef) noexcept {
    return static_cast<TzvBlockNumber>(uint64_t(aHeapRef) >> 32);
  }
  static TzvSegmentRef SegmentOf(TzvHeapRef aHeapRef) noexcept {
    return static_cast<TzvSegmentRef>(uint64_t(aHeapRef) & 0xFFFFFFFFu);
  }

  // What tests and the owner may inspect.
  uint16_t MaxEntries() const noexcept { return heMaxEntries; }
  uint16_t CutoffSize() const noexcept { return heCutoffSize; }
  bool ListsLoaded() const noexcept { return heManagmentBlocksLoaded; }
  const std::vector<TzvHeapManagmentBlockInfo>& ManagmentBlocks() const noexcept { return heManagmentBlocks; }
  uint32_t FirstNonFullIndex() const noexcept { return heFirstNonFullIndex; }
  // The listed data blocks with their free space, by block number.
  std::vector<TzvHeapDataBlockInfo> ListedBlocks() const;

private:
  PzvBlock FetchBlock(TzvBaseTransaction* aTrans, TzvBlockNumber aNumber, const TzvBlockSignature& aSignature,
                      bool aMarkDirty, TzvReleaseMethod& aRelease);
  [[noreturn]] void RaiseNotHeapBlock(TzvBlockNumber aNumber) const;
  void LoadLists(TzvBaseTransaction* aTrans);
  void ClearLists();
  const TzvHeapDataBlockInfo& Info(const TPosition& aPosition) const {
    return heManagmentBlocks[aPosition.first].hmpiBlockInfos[aPosition.second];
  }
  // The listed block with the most free space (block number 0 when none).
  TzvHeapDataBlockInfo Largest() const;
  PzvBlock NewDataBlock(TzvBaseTransaction* aTrans, TzvReleaseMethod& aRelease);
  void FreeDataBlock(TzvBaseTransaction* aTrans, PzvBlock aBlock);
  void AddEntry(TzvBaseTransaction* aTrans, TzvBlockNumber aBlock, uint16_t aFreeSpace);
  void RemoveEntry(TzvBaseTransaction* aTrans, TPosition aPosition);
  void NewManagmentBlock(TzvBaseTransaction* aTrans);
  void DropEmptyManagmentBlocks(TzvBaseTransaction* aTrans);
  void FindFirstNonFull();
  // Copies the pieces one after the other into aTarget, at most aSize bytes; pieces without a pointer come from
  // aOld (aOldSize bytes) at the same running offset, or are left as they are without it.
  static void CopyPieces(uint8_t* aTarget, uint32_t aSize, const std::vector<const void*>& aPointers,
                         const std::vector<uint32_t>& aSizes, const uint8_t* aOld, uint32_t aOldSize);
  // The target of AllocSegmentEx's choice: a listed block (held for writing), a new one, or none (nil); aTotal is
  // lowered as the choice requires.
  PzvBlock ChooseBlock(TzvBaseTransaction* aTrans, uint32_t aMinSize, uint32_t& aTotal, bool aNoSplit,
                       TzvReleaseMethod& aRelease);

  std::vector<TzvHeapManagmentBlockInfo> heManagmentBlocks;
  // Block number -> its entry's position.
  std::map<TzvBlockNumber, TPosition> heByBlockNumber;
  // (free space, block number), ascending: the last item has the most free space.
  std::set<std::pair<uint16_t, TzvBlockNumber>> heByFreeSpace;
  uint32_t heFirstNonFullIndex = zvcNoIndex;
  bool heManagmentBlocksLoaded = false;
  TzvBaseTransaction* heCurrentTrans = nullptr;
  uint16_t heMaxEntries = 0;
  uint16_t heCutoffSize = 40;
};

// The unit's row of the engine registrations: the heap engine under "sw5zCbqklxo".
void zvseRegisterHeapEngineCached();
void zvseUnregisterHeapEngineCached();
