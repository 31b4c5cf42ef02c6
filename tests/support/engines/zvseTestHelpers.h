// Small helpers the engine tests share: reading a stored field of a block image and freeing engine objects through
// their own Free.
#pragma once

#include <cstdint>
#include <vector>

#include "zvllTypes.h"
#include "zvsrBufferManager.h"

// The little-endian 32-bit field at aOffset of a block image.
inline uint32_t U32(const std::vector<uint8_t>& aBlock, uint32_t aOffset) {
  return zvBlockField<uint32_t>(aBlock.data(), aOffset);
}

// The little-endian 16-bit field at aOffset of a block image.
inline uint16_t U16(const std::vector<uint8_t>& aBlock, uint32_t aOffset) {
  return zvBlockField<uint16_t>(aBlock.data(), aOffset);
}

// Deleter for std::unique_ptr over objects that are given back with Free.
struct FreeObject {
  void operator()(TzvObject* aObject) const { aObject->Free(); }
};
