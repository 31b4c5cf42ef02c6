// The non-fragmenting block heap: variable-size segments packed into one block, addressed by a 16-bit segment number
// that stays valid while the segment lives, even when compaction moves its data. Everything is kept in the block.
//
// Layout for usable bytes L and an owner header of h bytes (H = (h + 7) rounded down to 4; all fields u16):
//   H - 4         live segment count            (H - 2 unused)
//   H ..          segment data and the free space, in 4-byte units, growing upward
//   L - 2         Count: slots in the directory (n)
//   L - 4         first reusable slot (0 = none)
//   L - 6         RecoverableSpace: bytes of freed segments and trimmed tails, reclaimed by compaction
//   L - 6 - 2i    slot i (1..n): offset of a live segment (low bits 00), old offset + 1 of a deleted one (01), or
//                 next reusable slot * 4 + 2 (10; the list ascends and ends with 2)
//   L - 8 - 2n    FreeSpaceOffset (0 = none); at it a u16 length = the free area's size - 4
// A segment is a u16 length and its data; its capacity is length + 2 rounded up to 4. Freeing only records the bytes
// as recoverable; a block is compacted when an allocation or a growth needs them.
//
// Damaged blocks: every count, offset, length, slot and link read from a block is checked before it is used; a block
// that breaks the layout is refused with 15416 (EzvNonfragmentingBlockHeapEngineException), never read or written
// outside its usable bytes. Allocation failures for lack of room are not errors: nil, the block unchanged.
#pragma once

#include <vector>

#include "zvsrHeapEngine.h"

ZV_DECLARE_EXCEPTION(EzvNonfragmentingBlockHeapEngineException, EzvBaseBlockHeapEngineException);

class TzvNonfragmentingBlockHeapEngine : public TzvBaseBlockHeapEngine {
public:
  ZV_CLASSINFO(TzvBaseBlockHeapEngine::TClassInfo)
  // EAssertionFailed when the block cannot hold the heap's header, directory and one segment.
  TzvNonfragmentingBlockHeapEngine(TzvBaseBlockHeapDescriptor* aDescriptor, uint32_t aBlockSize, uint16_t aHeaderSize,
                                   int32_t aTableVersion);
  static TzvBaseBlockHeapEngine* Make(TzvBaseBlockHeapDescriptor* aDescriptor, uint32_t aBlockSize,
                                      uint16_t aHeaderSize, int32_t aTableVersion);

  // Tells OnChanged with aRecoverableSpace less min(8, aRecoverableSpace), so the free space it reports is the one
  // GetFreespace answers.
  void DoChanged(PzvBlock aBlock, uint16_t aSegmentCount, uint16_t aFreeSpaceSize, uint16_t aRecoverableSpace) override;
  // Formats the heap part of an empty block (tells no change).
  void InitBlock(PzvBlock aBlock) override;
  uint8_t* AllocSegment(PzvBlock aBlock, uint16_t aSegmentSize, TzvSegmentRef& aSegment) override;
  uint8_t* ReAllocSegment(PzvBlock aBlock, uint16_t aNewSegmentSize, TzvSegmentRef aSegment) override;
  // 15492 "invalid segment number (%d)", 15493 "segment already deleted (%d)".
  void FreeSegment(PzvBlock aBlock, TzvSegmentRef aSegment) override;
  uint8_t* GetSegment(PzvBlock aBlock, TzvSegmentRef aSegment, uint16_t& aSegmentSize) override;
  // Step to the next higher / lower live segment (nil past the end, aSegment then unchanged); GetPrevSegment starts
  // from Count + 1 when aSegment is above Count.
  uint8_t* GetNextSegment(PzvBlock aBlock, TzvSegmentRef& aSegment, uint16_t& aSegmentSize) override;
  uint8_t* GetPrevSegment(PzvBlock aBlock, TzvSegmentRef& aSegment, uint16_t& aSegmentSize) override;
  // Free space length + RecoverableSpace - min(8, RecoverableSpace).
  uint16_t GetFreespace(PzvBlock aBlock) override;
  // Above table version 47004 the high 16 bits count up (wrapping); the segment number stays.
  void IncSegmentRef(TzvSegmentRef& aSegmentRef) override;

  // Packs the live segments from H upward (aResizeSegment, when not 0, given aNewSegmentSize); dead slots become
  // reusable, trailing ones go. 15416 when the block is damaged or the resized segment does not fit.
  void CompactBlock(PzvBlock aBlock, TzvSegmentRef aResizeSegment, uint16_t aNewSegmentSize);
  // Checks the whole block: every live segment and the free space inside the data area, no overlaps, the live count,
  // the reusable chain, and RecoverableSpace not above the gaps found. 15416 with the values involved.
  void VerifyBlock(PzvBlock aBlock, bool aBefore);

  uint16_t HeapHeaderSize() const noexcept { return bheHeaderSize; }
  // The file the messages about damaged blocks name (set by the heap that owns the engine).
  void SetFileName(const TzvString& aName) { bheFileName = aName; }

private:
  // The fields of a block's directory, checked when read.
  struct TState {
    uint32_t Count = 0;       // n
    uint32_t FsoPos = 0;      // position of the FreeSpaceOffset entry, L - 8 - 2n
    uint32_t Fso = 0;         // FreeSpaceOffset, 0 = no free space
    uint32_t FreeLen = 0;     // the free space's length (0 without)
    uint32_t Recoverable = 0; // RecoverableSpace
    uint32_t FirstFree = 0;   // first reusable slot
    uint32_t Live = 0;        // live segment count
  };
  struct TSegment {
    uint32_t Offset = 0;
    uint32_t Length = 0;
  };

  [[noreturn]] void Damaged(const uint8_t* aBlock, const TzvString& aDetail = TzvString()) const;
  TState ReadState(const uint8_t* aBlock) const;
  uint32_t SlotPos(uint32_t aSlot) const noexcept { return bbheBlockSize - 6 - 2 * aSlot; }
  uint16_t Slot(const uint8_t* aBlock, uint32_t aSlot) const noexcept;
  void SetSlot(uint8_t* aBlock, uint32_t aSlot, uint32_t aValue) const noexcept;
  // The live segment of a slot value (low bits 00), checked against the data area.
  TSegment LiveSegment(const uint8_t* aBlock, const TState& aState, uint32_t aValue) const;
  // The segment number of a reference, or 15492 / 15493 (aDeletedText) when it names no live segment.
  uint32_t CheckSegment(const uint8_t* aBlock, const TState& aState, TzvSegmentRef aSegment,
                        const char16_t* aDeletedText) const;
  void WriteFreeSpace(uint8_t* aBlock, const TState& aState, uint32_t aOffset, uint32_t aLength) const noexcept;
  // Compaction into the scratch buffer; false (block unchanged) when the resized segment would not fit.
  bool Compact(uint8_t* aBlock, uint32_t aResizeSegment, uint32_t aNewSize, bool aRaiseWhenFull);
  void Changed(PzvBlock aBlock);

  uint16_t bheHeaderSize;
  std::vector<uint8_t> bheTempBlock;
  TzvString bheFileName;
};

// The unit's row of the engine registrations: the block heap engine under "sw5zCbqklxo".
void zvseRegisterBlockHeapEngineNonfragmenting();
void zvseUnregisterBlockHeapEngineNonfragmenting();
