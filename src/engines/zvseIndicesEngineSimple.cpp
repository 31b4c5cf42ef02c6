#include "zvseIndicesEngineSimple.h"

#include <cstring>

#include "zvllConst.h"
#include "zvllSysUtils.h"

namespace {

inline uint32_t KeyLengthAt(int32_t aIndex) noexcept { return zvcIhbKeyLengths + 2u * static_cast<uint32_t>(aIndex); }
inline uint32_t KeyCountAt(int32_t aIndex) noexcept { return zvcIhbKeyCounts + 4u * static_cast<uint32_t>(aIndex); }
inline uint32_t RootAt(int32_t aIndex) noexcept { return zvcIhbRoots + 4u * static_cast<uint32_t>(aIndex); }
inline uint32_t PageCountAt(int32_t aIndex) noexcept { return zvcIhbPageCounts + 4u * static_cast<uint32_t>(aIndex); }

// Moves entries aFrom + 1 .. 255 of one array (entries of aWidth bytes from aBase) down by one.
void ShiftDown(uint8_t* aBlock, uint32_t aBase, uint32_t aWidth, int32_t aFrom) noexcept {
  const uint32_t count = static_cast<uint32_t>(zvcIndicesHeaderSlots - 1 - aFrom);
  uint8_t* to = aBlock + aBase + aWidth * static_cast<uint32_t>(aFrom);
  std::memmove(to, to + aWidth, count * aWidth);
}

} // namespace

void zvCheckIndicesHeaderSlot(int32_t aIndex) {
  if (aIndex < 0 || aIndex >= zvcIndicesHeaderSlots)
    throw ERangeError(zvFormat(u"Index number %d is outside the index header's 256 slots", {int64_t(aIndex)}));
}

void zvFormatIndicesHeaderBlock(PzvBlock aBlock) {
  auto* block = static_cast<uint8_t*>(aBlock);
  zvSetBlockSignature(block, zvMakeSignature("ZVIH"));
  // The node header fields after the LSN (change counter, links, window, type, index number) and the record.
  std::memset(block + 16, 0, zvcIhbSize - 16);
  for (int32_t i = 0; i < zvcIndicesHeaderSlots; ++i) zvSetBlockField(block, RootAt(i), int32_t(-1));
}

TzvIndicesHeaderSlot zvIndicesHeaderGetSlot(const void* aBlock, int32_t aIndex) {
  zvCheckIndicesHeaderSlot(aIndex);
  return {zvBlockField<uint16_t>(aBlock, KeyLengthAt(aIndex)), zvBlockField<uint32_t>(aBlock, KeyCountAt(aIndex)),
          zvBlockField<int32_t>(aBlock, RootAt(aIndex)), zvBlockField<uint32_t>(aBlock, PageCountAt(aIndex))};
}

void zvIndicesHeaderSetSlot(void* aBlock, int32_t aIndex, const TzvIndicesHeaderSlot& aSlot) {
  zvCheckIndicesHeaderSlot(aIndex);
  zvSetBlockField(aBlock, KeyLengthAt(aIndex), aSlot.KeyLength);
  zvSetBlockField(aBlock, KeyCountAt(aIndex), aSlot.KeyCount);
  zvSetBlockField(aBlock, RootAt(aIndex), aSlot.Root);
  zvSetBlockField(aBlock, PageCountAt(aIndex), aSlot.PageCount);
}

void zvIndicesHeaderTakeSlot(void* aBlock, int32_t aIndex, uint16_t aKeyLength) {
  zvCheckIndicesHeaderSlot(aIndex);
  zvSetBlockField(aBlock, KeyLengthAt(aIndex), aKeyLength);
  zvSetBlockField(aBlock, RootAt(aIndex), int32_t(-1));
}

void zvIndicesHeaderRemoveSlot(void* aBlock, int32_t aIndex) {
  zvCheckIndicesHeaderSlot(aIndex);
  auto* block = static_cast<uint8_t*>(aBlock);
  if (aIndex < zvcIndicesHeaderSlots - 1) {
    ShiftDown(block, zvcIhbKeyLengths, 2, aIndex);
    ShiftDown(block, zvcIhbKeyCounts, 4, aIndex);
    ShiftDown(block, zvcIhbRoots, 4, aIndex);
    ShiftDown(block, zvcIhbPageCounts, 4, aIndex);
  }
  zvIndicesHeaderSetSlot(aBlock, zvcIndicesHeaderSlots - 1, TzvIndicesHeaderSlot());
}

void zvCheckIndicesHeaderOnOpen(int32_t aSectionValue, const void* aBlock, int32_t aIndex, uint16_t aKeyLength) {
  if (aSectionValue == -1) throw EzvSimpleIndicesEngineException(zvrcCorruptHeader);
  if (zvIndicesHeaderGetSlot(aBlock, aIndex).KeyLength != aKeyLength)
    throw EzvSimpleIndicesEngineException(zvrcCorruptHeader);
}
