// A small heap of our own behind the heap and block-heap interfaces, for the tests of the engines that store
// segments in a heap (variable and versioned records) until they run over the real heap: the same test bodies run
// over any heap by naming it in the heap descriptor (zvseHeapDoubleName / zvseBlockHeapDoubleName here).
//
// Contract kept as the real heap keeps it: segments are numbered from 1 per block, GetSegment answers the data and
// its length, FreeSegment / GetSegment / ReAllocSegment refuse a number outside the directory (15492 "invalid
// segment number (%d)") and a freed one (15493 "segment already deleted (%d)"); ReAllocSegment keeps the number and
// the data and answers nil when the block has no room; a freed number is reused only after a compaction; a block
// whose last segment is freed is unlinked through the owner's header handler and given back to the file; lack of
// room in AllocSegment answers block number 0. Damaged directories are refused with 15416.
//
// Its own block layout (not the real heap's): at the owner's header size h three u16 (directory slots, live
// segments, end of the data), the data packed from h + 6, the directory from the block end downwards, 4 bytes per
// slot (offset: 0 reusable, 1 deleted, else the data offset; length). Data blocks "TSHD"; one management block
// "TSHM" list of data blocks (u32 count at 16, block numbers from 20).
#pragma once

#include "zvsrHeapEngine.h"

inline constexpr std::u16string_view zvseHeapDoubleName = u"HeapDouble";
inline constexpr std::u16string_view zvseBlockHeapDoubleName = u"BlockHeapDouble";

class TzvBlockHeapDouble : public TzvBaseBlockHeapEngine {
public:
  ZV_CLASSINFO(TzvBaseBlockHeapEngine::TClassInfo)
  TzvBlockHeapDouble(TzvBaseBlockHeapDescriptor* aDescriptor, uint32_t aBlockSize, uint16_t aHeaderSize,
                     int32_t aTableVersion);

  void InitBlock(PzvBlock aBlock) override;
  uint8_t* AllocSegment(PzvBlock aBlock, uint16_t aSegmentSize, TzvSegmentRef& aSegment) override;
  uint8_t* ReAllocSegment(PzvBlock aBlock, uint16_t aNewSegmentSize, TzvSegmentRef aSegment) override;
  void FreeSegment(PzvBlock aBlock, TzvSegmentRef aSegment) override;
  uint8_t* GetSegment(PzvBlock aBlock, TzvSegmentRef aSegment, uint16_t& aSegmentSize) override;
  uint8_t* GetNextSegment(PzvBlock aBlock, TzvSegmentRef& aSegment, uint16_t& aSegmentSize) override;
  uint8_t* GetPrevSegment(PzvBlock aBlock, TzvSegmentRef& aSegment, uint16_t& aSegmentSize) override;
  uint16_t GetFreespace(PzvBlock aBlock) override;

  // Live segments of a block.
  uint16_t LiveCount(PzvBlock aBlock);

private:
  uint32_t Check(PzvBlock aBlock);
  void CheckSlot(PzvBlock aBlock, TzvSegmentRef aSegment);
  void Compact(PzvBlock aBlock, uint32_t aResize, uint16_t aNewSize);
  void Changed(PzvBlock aBlock);
};

class TzvHeapDouble : public TzvBaseHeapEngine {
public:
  ZV_CLASSINFO(TzvBaseHeapEngine::TClassInfo)
  TzvHeapDouble(TzvBaseHeapDescriptor* aDescriptor, TzvBlockAccess* aDataFile, TzvHeapHeaderHandler* aHeaderHandler);

  void DoBlockHeapChanged(PzvBlock aBlock, uint16_t aSegmentCount, uint16_t aFreeSpaceSize,
                          uint16_t aRecoverableSpace) override;
  TzvHeapRef AllocSegment(TzvBaseTransaction* aTrans, const std::vector<const void*>& aPointers,
                          const std::vector<uint16_t>& aSizes) override;
  TzvHeapRef AllocSegmentEx(TzvBaseTransaction* aTrans, const std::vector<const void*>& aPointers,
                            const std::vector<uint32_t>& aSizes, uint32_t aMinSize, uint32_t& aSize,
                            uint16_t aHeaderSize, uint16_t aItemSize, bool aNoSplit) override;
  TzvHeapRef ReAllocSegmentEx(TzvBaseTransaction* aTrans, PzvBlock aBlock, TzvSegmentRef aSegment,
                              const std::vector<const void*>& aPointers, const std::vector<uint32_t>& aSizes,
                              uint32_t aMinSize, uint32_t& aSize, uint16_t aHeaderSize, uint16_t aItemSize,
                              bool aNoSplit) override;
  uint8_t* GetSegment(TzvBaseTransaction* aTrans, TzvHeapRef aHeapRef, bool aMarkDirty, uint16_t& aSegmentSize,
                      PzvBlock& aBlock, TzvReleaseMethod& aReleaseMethod) override;
  PzvBlock ReadBlockHeap(TzvBaseTransaction* aTrans, TzvBlockNumber aBlockNumber, bool aMarkDirty,
                         TzvReleaseMethod& aReleaseMethod) override;
  void Rollback(TzvBaseTransaction* aTrans) override;
  TzvBlockSignature SigDataBlock() override;

  // The data blocks the management block lists.
  std::vector<TzvBlockNumber> DataBlocks(TzvBaseTransaction* aTrans);

private:
  PzvBlock Fetch(TzvBaseTransaction* aTrans, TzvBlockNumber aNumber, bool aMarkDirty, const TzvBlockSignature& aSig,
                 TzvReleaseMethod& aRelease);
  TzvBaseTransaction* fCurrentTrans = nullptr;
};

// Registers the two doubles under their names (counted).
void zvseRegisterHeapDouble();
void zvseUnregisterHeapDouble();
