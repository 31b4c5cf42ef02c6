// Geometry of the nodes of a B*-tree index: slot sizes, capacities and the byte offset of every slot, pointer and
// RefNr part, computed once per index so that the hot paths only index tables.
//
// Internal node: child pointer P0 at 40, then key Ki at 44 + i*s followed by P(i+1) at 40 + (i+1)*s, with s the
// internal pair size (node key + 4). Leaf: slot i at 40 + i*t (t the leaf pair size), the key then its 8-byte RefNr,
// or the key alone when the key is the record reference.
#pragma once

#include <cstdint>
#include <vector>

struct TzvBstarLayout {
  // aUsableSize: the usable bytes of an index-file block; aKeyLength: the key engine's key length; aAddKeyRefs:
  // entries are ordered by (key, RefNr) and internal keys carry the RefNr; aKeysAreRefs: the key is the RefNr.
  TzvBstarLayout(uint32_t aUsableSize, uint32_t aKeyLength, bool aAddKeyRefs, bool aKeysAreRefs);

  // The stored key length: above 32 bytes rounded up to a multiple of 4.
  static uint32_t StoredKeyLength(uint32_t aKeyLength) noexcept {
    return aKeyLength > 32 ? (aKeyLength + 3) & ~3u : aKeyLength;
  }
  // The smallest usable block size holding four internal keys and three leaf slots of such keys.
  static uint32_t MinUsableSize(uint32_t aKeyLength, bool aAddKeyRefs, bool aKeysAreRefs) noexcept;

  bool AddKeyRefs;
  bool KeysAreRefs;
  uint32_t DescKeyLength;
  uint32_t NodeKeyLength;
  uint32_t InternalPair;
  uint32_t LeafPair;
  int32_t MaxInternal;
  int32_t MaxLeaf;
  // The fewest entries a leaf, and keys an internal node, other than the root keep after a deletion: half their
  // capacity, rounded up (a node that falls below borrows from a sibling or merges with it).
  int32_t MinLeaf;
  int32_t MinInternal;
  // Internal key i (0 .. MaxInternal) and its RefNr part; child pointer i (0 .. MaxInternal + 1).
  std::vector<uint32_t> InternalKey;
  std::vector<uint32_t> InternalKeyRef;
  std::vector<uint32_t> TreePointer;
  // Leaf slot i (0 .. MaxLeaf) and its RefNr part.
  std::vector<uint32_t> LeafKey;
  std::vector<uint32_t> LeafKeyRef;
};
