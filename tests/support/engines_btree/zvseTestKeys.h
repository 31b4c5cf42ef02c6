// Test keys for the B*-tree cores: keys of any length whose first 8 bytes hold the compared value (0 stands for a
// key holding a NULL field), with the key source the cores compare them through.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "zvsrBufferManager.h"

struct TzvValueKeySource {
  uint64_t Value;
  int32_t Compare(const uint8_t* aImage) const {
    const uint64_t v = zvBlockField<uint64_t>(aImage, 0);
    return Value < v ? -1 : (Value > v ? 1 : 0);
  }
  bool ImageHasNull(const uint8_t* aImage) const { return zvBlockField<uint64_t>(aImage, 0) == 0; }
};

inline std::vector<uint8_t> zvTestKeyImage(uint64_t aValue, uint32_t aLength) {
  std::vector<uint8_t> key(std::max<uint32_t>(aLength, 8), 0xAB);
  zvSetBlockField(key.data(), 0, aValue);
  return key;
}
