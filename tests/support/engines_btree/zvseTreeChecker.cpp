/*
 * Checks a B*-tree by a depth-first walk from the root, followed by passes over what the walk
 * collected. Walk hands each child the separators on either side of it as bounds, so order across
 * nodes is checked at the leaves. It also gathers leaf order, entry count and node count in the
 * Walker. zvCheckTree compares these with the leaf chain and the header counts, which makes sense
 * only after a walk without failure.
 */
#include "zvseTreeChecker.h"

#include <vector>

#include "zvseBstarNode.h"
#include "zvseIndexBlock.h"

namespace {

struct Walker {
  const TzvTreeCheckInput& In;
  std::string Error;
  int32_t LeafDepth = -1;
  uint32_t Entries = 0;
  uint32_t Nodes = 0;
  std::vector<uint32_t> LeavesInOrder;

  // Keeps the first message only and returns false, so a check can report and stop the walk in one
  // statement.
  bool Fail(const std::string& aWhat, uint32_t aBlock) {
    if (Error.empty()) Error = aWhat + " (block " + std::to_string(aBlock) + ")";
    return false;
  }

  // Walks the subtree under aBlock; aLow/aHigh: the bounds its entries must keep (nil: none), aHigh inclusive and
  // equal to its greatest entry when aHighExact.
  bool Walk(uint32_t aBlock, int32_t aDepth, const uint8_t* aLow, const uint8_t* aHigh) {
    const TzvBstarLayout& l = *In.Layout;
    // Depths 0 to 31 pass. The limit also ends the recursion when child pointers form a cycle.
    if (aDepth >= 32) return Fail("deeper than 32 levels", aBlock);
    const uint8_t* n = In.Block(aBlock);
    // The number stored in the block must match the one followed, which catches a pointer leading
    // to a misplaced image.
    if (n == nullptr || !zvIsIndexBlock(n) || zvBlockThisBlock(n) != aBlock) return Fail("not an index node", aBlock);
    if (zvIbhIndexNumber(n) != In.IndexNumber) return Fail("node of another index", aBlock);
    ++Nodes;
    const int32_t first = zvIbhFirstSlot(n);
    const int32_t count = zvIbhKeyCount(n);
    const bool isRoot = aDepth == 0;
    if (zvIsLeafNode(n)) {
      // A leaf's entries may start above slot 0, so the end of the window counts: with MaxLeaf 10,
      // first 8 and count 3 reach 11 and fail.
      if (first + count > l.MaxLeaf) return Fail("leaf window beyond capacity", aBlock);
      if (count == 0 && !(isRoot && In.KeyCount == 0)) return Fail("empty leaf", aBlock);
      // The half is rounded up for leaves: MaxLeaf 5 asks for 3 entries, while MaxInternal 5 below
      // asks for 2 keys.
      if (In.CheckFill && !isRoot && count < (l.MaxLeaf + 1) / 2) return Fail("leaf under-filled", aBlock);
      // The first leaf reached sets the depth that later leaves must share.
      if (LeafDepth < 0)
        LeafDepth = aDepth;
      else if (LeafDepth != aDepth)
        return Fail("leaves at different depths", aBlock);
      for (int32_t i = first; i < first + count; ++i) {
        const uint8_t* e = n + l.LeafKey[i];
        // Equal neighbours fail too, so entries must be strictly ascending.
        if (i > first && In.CompareEntries(n + l.LeafKey[i - 1], e) >= 0)
          return Fail("leaf entries out of order at slot " + std::to_string(i), aBlock);
        if (aLow != nullptr && In.CompareEntries(e, aLow) <= 0)
          return Fail("entry not above its left separator", aBlock);
        if (aHigh != nullptr && In.CompareEntries(e, aHigh) > 0) return Fail("entry above its separator", aBlock);
      }
      // On the rightmost path aHigh is null and there is no separator to compare. Elsewhere the
      // last child inherits aHigh, so a separator high in the tree is matched against the last
      // leaf under it.
      if (In.ExactSeparators && aHigh != nullptr && count > 0 &&
          In.CompareEntries(n + l.LeafKey[first + count - 1], aHigh) != 0)
        return Fail("separator differs from the greatest entry under it", aBlock);
      Entries += static_cast<uint32_t>(count);
      LeavesInOrder.push_back(aBlock);
      return true;
    }
    if (zvIbhNodeType(n) != static_cast<uint8_t>(TzvIndexNodeType::intInternal))
      return Fail("unknown node type", aBlock);
    if (first != 0 || count < 1 || count > l.MaxInternal) return Fail("internal window invalid", aBlock);
    if (zvIbhPrevLeaf(n) != -1 || zvIbhNextLeaf(n) != -1) return Fail("internal node with leaf links", aBlock);
    if (In.CheckFill && !isRoot && count < l.MaxInternal / 2) return Fail("internal node under-filled", aBlock);
    // A node with count keys has count + 1 children. With keys 10 and 20 the children cover up to
    // 10, above 10 up to 20, and above 20, the outer ends coming from the parent.
    for (int32_t i = 0; i <= count; ++i) {
      // The bounds point into this node's image, so images returned by Block must stay valid while
      // the subtree is walked.
      const uint8_t* low = i == 0 ? aLow : n + l.InternalKey[i - 1];
      const uint8_t* high = i == count ? aHigh : n + l.InternalKey[i];
      if (!Walk(static_cast<uint32_t>(zvChildPointer(n, l, i)), aDepth + 1, low, high)) return false;
    }
    return true;
  }
};

} // namespace

std::string zvCheckTree(const TzvTreeCheckInput& aInput) {
  Walker w{aInput, std::string(), -1, 0, 0, {}};
  if (aInput.Root < 0) {
    if (aInput.KeyCount != 0 || aInput.PageCount != 0) return "empty tree with non-zero counts";
    return std::string();
  }
  if (!w.Walk(static_cast<uint32_t>(aInput.Root), 0, nullptr, nullptr)) return w.Error;
  // The chain, both ways, against the leaves in walk order.
  for (std::size_t i = 0; i < w.LeavesInOrder.size(); ++i) {
    const uint8_t* n = aInput.Block(w.LeavesInOrder[i]);
    // For leaves walked as 5, 9, 7, block 9 must link back to 5 and on to 7.
    const int64_t prev = i == 0 ? -1 : static_cast<int64_t>(w.LeavesInOrder[i - 1]);
    const int64_t next = i + 1 == w.LeavesInOrder.size() ? -1 : static_cast<int64_t>(w.LeavesInOrder[i + 1]);
    if (zvIbhPrevLeaf(n) != prev || zvIbhNextLeaf(n) != next)
      return "leaf chain broken at block " + std::to_string(w.LeavesInOrder[i]);
  }
  if (w.Entries != aInput.KeyCount)
    return "key count " + std::to_string(aInput.KeyCount) + " but " + std::to_string(w.Entries) + " entries";
  if (w.Nodes != aInput.PageCount)
    return "page count " + std::to_string(aInput.PageCount) + " but " + std::to_string(w.Nodes) + " nodes";
  return std::string();
}
