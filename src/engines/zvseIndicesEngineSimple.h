// The index header block of an index file: one block per file, found through the file's 4-byte header section,
// holding four values for every index number of the table (0 .. 255).
//
// Layout (little-endian): the 40-byte index block header ("ZVIH", own number, LSN, change counter, the other node
// fields 0, node type 0 at 36), then four arrays of 256 entries: key lengths (u16) at 40, key counts (32-bit) at
// 552, roots (signed 32-bit, -1 = empty index) at 1,576 and page counts (32-bit) at 2,600; 3,624 bytes in all, so
// the block fits every block size. An unused slot holds key length 0, key count 0, root -1 and page count 0.
//
// The functions below work on a block image the caller holds (writable where they change it); slot numbers are
// checked against the 256 slots before any byte is addressed.
#pragma once

#include <cstdint>

#include "zvsrBufferManager.h"
#include "zvsrIndicesEngine.h"

ZV_DECLARE_EXCEPTION(EzvSimpleIndicesEngineException, EzvBaseIndicesEngineException);

inline constexpr int32_t zvcIndicesHeaderSlots = 256;
inline constexpr uint32_t zvcIhbNodeType = 36;
inline constexpr uint32_t zvcIhbKeyLengths = 40;
inline constexpr uint32_t zvcIhbKeyCounts = zvcIhbKeyLengths + 2 * zvcIndicesHeaderSlots;   // 552
inline constexpr uint32_t zvcIhbRoots = zvcIhbKeyCounts + 4 * zvcIndicesHeaderSlots;        // 1,576
inline constexpr uint32_t zvcIhbPageCounts = zvcIhbRoots + 4 * zvcIndicesHeaderSlots;       // 2,600
inline constexpr uint32_t zvcIhbSize = zvcIhbPageCounts + 4 * zvcIndicesHeaderSlots;        // 3,624

// The four values of one slot.
struct TzvIndicesHeaderSlot {
  uint16_t KeyLength = 0;
  uint32_t KeyCount = 0;
  int32_t Root = -1;
  uint32_t PageCount = 0;
  bool operator==(const TzvIndicesHeaderSlot&) const = default;
};

// Formats a new index header block whose image already carries its own number: signature, node type 0, every
// other header field after the LSN 0, and all 256 slots unused.
void zvFormatIndicesHeaderBlock(PzvBlock aBlock);

// A range error for a slot number outside 0 .. 255.
void zvCheckIndicesHeaderSlot(int32_t aIndex);

TzvIndicesHeaderSlot zvIndicesHeaderGetSlot(const void* aBlock, int32_t aIndex);
void zvIndicesHeaderSetSlot(void* aBlock, int32_t aIndex, const TzvIndicesHeaderSlot& aSlot);

// Takes slot aIndex for an index with key length aKeyLength: key length set, root -1; the counts stay as they are
// (0 in a slot that was unused).
void zvIndicesHeaderTakeSlot(void* aBlock, int32_t aIndex, uint16_t aKeyLength);

// After index aIndex was dropped: slots aIndex + 1 .. 255 move down by one and slot 255 becomes unused.
void zvIndicesHeaderRemoveSlot(void* aBlock, int32_t aIndex);

// The check made when a table is opened: a section value of -1 (no index header block) or a stored key length that
// differs from the index's gives 8961 "Corrupt table/index header." as EzvSimpleIndicesEngineException. aBlock is
// read only when the section names a block.
void zvCheckIndicesHeaderOnOpen(int32_t aSectionValue, const void* aBlock, int32_t aIndex, uint16_t aKeyLength);
