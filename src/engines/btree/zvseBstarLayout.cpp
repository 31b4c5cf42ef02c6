/*
 * Derives the slot sizes, capacities and offset tables of a node from the usable block size and
 * key length, each step building on the one before: stored key length, pair sizes, capacities,
 * then tables.
 */
#include "zvseBstarLayout.h"

#include <algorithm>

#include "zvseIndexBlock.h"

TzvBstarLayout::TzvBstarLayout(uint32_t aUsableSize, uint32_t aKeyLength, bool aAddKeyRefs, bool aKeysAreRefs)
    : AddKeyRefs(aAddKeyRefs && !aKeysAreRefs), KeysAreRefs(aKeysAreRefs) {
  DescKeyLength = StoredKeyLength(aKeyLength);
  NodeKeyLength = DescKeyLength + (AddKeyRefs ? 8 : 0);
  InternalPair = NodeKeyLength + 4;
  LeafPair = DescKeyLength + (KeysAreRefs ? 0 : 8);
  const uint32_t internalRoom = aUsableSize > 44 ? aUsableSize - 44 : 0;
  const uint32_t leafRoom = aUsableSize > zvcIndexBlockHeaderSize ? aUsableSize - zvcIndexBlockHeaderSize : 0;
  MaxInternal = static_cast<int32_t>(internalRoom / InternalPair);
  // A zero-length key that is itself the reference gives a leaf pair of 0 bytes, which must not
  // become a divisor.
  MaxLeaf = LeafPair == 0 ? 0 : static_cast<int32_t>(leafRoom / LeafPair);
  MinLeaf = (MaxLeaf + 1) / 2;
  MinInternal = (MaxInternal + 1) / 2;
  const uint32_t refPart = KeysAreRefs ? 0 : DescKeyLength;
  // Runs one past the last key because zvInternalInsert looks up key aIndex + 1 even when it
  // appends into the last free place.
  for (int32_t i = 0; i <= MaxInternal; ++i) {
    InternalKey.push_back(44 + i * InternalPair);
    InternalKeyRef.push_back(InternalKey.back() + refPart);
  }
  for (int32_t i = 0; i <= MaxInternal + 1; ++i)
    TreePointer.push_back(zvcIndexBlockHeaderSize + i * InternalPair);
  for (int32_t i = 0; i <= MaxLeaf; ++i) {
    LeafKey.push_back(zvcIndexBlockHeaderSize + i * LeafPair);
    LeafKeyRef.push_back(LeafKey.back() + refPart);
  }
}

uint32_t TzvBstarLayout::MinUsableSize(uint32_t aKeyLength, bool aAddKeyRefs, bool aKeysAreRefs) noexcept {
  const uint32_t k = StoredKeyLength(aKeyLength);
  const uint32_t n = k + (aAddKeyRefs && !aKeysAreRefs ? 8 : 0);
  const uint32_t l = k + (aKeysAreRefs ? 0 : 8);
  // Four pairs of n + 4 bytes behind the first 44 give 4n + 60; 8-byte keys with RefNrs need
  // max(124, 88) = 124.
  return std::max(4 * n + 60, 3 * l + 40);
}
