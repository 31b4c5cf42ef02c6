// A structural checker of B*-tree index trees, shared by the tests of every B*-tree engine: it walks the tree from
// its root and answers the first broken rule as text (empty when the tree is sound).
//
// Rules: every node reached is an index node of the index with a window within capacity; internal nodes use slots
// from 0; all leaves are at one depth; the leaves are chained in key order both ways with -1 at the ends; entries
// ascend inside and across leaves; separator rule (key i equals the greatest entry under pointer i, every entry under
// pointer i + 1 is greater; optionally only an upper bound); fill (leaves other than the root hold at least (MaxLeaf + 1) div 2 entries, internal
// nodes other than the root at least MaxInternal div 2 keys); counted entries and nodes equal the header values.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "zvseBstarLayout.h"

struct TzvTreeCheckInput {
  const TzvBstarLayout* Layout = nullptr;
  int32_t IndexNumber = 0;
  int64_t Root = -1;
  uint32_t KeyCount = 0;
  uint32_t PageCount = 0;
  // The image of a block (nil when it does not exist).
  std::function<const uint8_t*(uint32_t)> Block;
  // Orders two entries given as images (key then RefNr, as a leaf slot and, truncated to NodeKeyLength, an
  // internal key): negative, 0 or positive. Called with a leaf slot and an internal key for the separator rule.
  std::function<int32_t(const uint8_t*, const uint8_t*)> CompareEntries;
  // Skip the fill rule (trees written by a bulk builder).
  bool CheckFill = true;
  // A separator equals the greatest entry under it; when false it need only be at least that entry (a leaf that
  // lost its only entry keeps the removed entry as its separator, which still orders the search).
  bool ExactSeparators = true;
};

std::string zvCheckTree(const TzvTreeCheckInput& aInput);
