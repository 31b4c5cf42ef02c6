// Insertion into a B*-tree, written once for every B*-tree engine: generic over the node store (where node images
// come from) and the key source (how the searched key compares with a node's key image).
//
// A node store provides
//   const uint8_t* Read(TzvBlockNumber)          a verified node, read-only, held until the insert ends;
//   uint8_t* Write(TzvBlockNumber)               the same node writable, its change counter advanced by one;
//   uint8_t* NewNode(bool aLeaf, TzvBlockNumber&) a new formatted node, writable (the page count grows);
//   int64_t Root(); void SetRoot(TzvBlockNumber) the index's root (-1: empty);
//   uint8_t* Scratch()                           a buffer of the usable size plus one internal pair;
//   uint8_t* TempKey()                           a buffer of NodeKeyLength bytes for the separator carried up;
// and may provide
//   const uint8_t* Pass(TzvBlockNumber)          a verified node read on the way down, valid until the next Pass
//                                                (the descent then reads the nodes above the leaf through it).
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>

#include "zvseBstarNode.h"

// Depth limit of every descent.
inline constexpr int32_t zvcMaxBstarDepth = 32;

// The entry a successful insert wrote.
struct TzvBstarInsertResult {
  bool Inserted = false;
  TzvBlockNumber Leaf = 0;
  int32_t Slot = 0;
  // The leaf's writable image, held by the store until the insert ends: the caller reads the new entry from it
  // without fetching the node again.
  const uint8_t* Node = nullptr;
  // The leaf was the caller's edge leaf (aEdge), reached without a descent.
  bool ByEdge = false;
};

// How conflicts are decided: unique keys, duplicates only for keys holding a NULL field, or unique (key, RefNr).
enum class TzvBstarDupRule : uint8_t { bdrUnique, bdrNullOnly, bdrPairs };

// The search of an insert's descent: keys that arrive in order (a counter, a growing key, row numbers, record
// numbers given out again from the free list) land behind a node's last entry or before its first, which one
// comparison each tells; otherwise the binary search. A node is ordered, so a key greater than the last entry is
// greater than every entry, and one smaller than the first is smaller than every entry: the binary search's answers
// then are "not found" at the slot behind the last one and at the first slot.
template <class TSource>
TzvNodeSearchResult zvInsertSearch(const TzvNodeSlots& aSlots, int32_t aFirst, int32_t aCount, TzvNodeSearchMode aMode,
                                   const TSource& aSource, TzvRefNr aRefNr) {
  if (aCount > 0) {
    if (aSource.Compare(aSlots.Key(aFirst + aCount - 1)) > 0) return {false, aFirst + aCount};
    if (aCount > 1 && aSource.Compare(aSlots.Key(aFirst)) < 0) return {false, aFirst};
  }
  return zvSearchNode(aSlots, aFirst, aCount, aMode, aSource, aRefNr);
}
// The search of an insert's descent and conflict check in a node whose entries strictly increase in aMode (aStrict:
// the keys of an index without duplicates searched nsmExact, or the (key, RefNr) pairs of one made unique by RefNr
// searched nsmWithRefNr). A single numeric field in ascending order with a key that is not NULL is looked for from a
// guess by its value (zvSearchStrictNode: the node's end entries first, so keys in order still take one or two
// comparisons); every other search is zvInsertSearch's. The answer is the same either way.
template <class TSource>
TzvNodeSearchResult zvInsertSearchIn(const TzvNodeSlots& aSlots, int32_t aFirst, int32_t aCount,
                                     TzvNodeSearchMode aMode, bool aStrict, const TSource& aSource, TzvRefNr aRefNr) {
  if constexpr (zvIsBranchFreeKeySource<TSource>) {
    if (aStrict && aSource.Direction > 0 && !aSource.NullRule.KeyNull) {
      if (aMode == TzvNodeSearchMode::nsmWithRefNr)
        return zvSearchStrictNode<true>(aSlots, aFirst, aCount, aSource, aRefNr);
      if (aMode == TzvNodeSearchMode::nsmExact)
        return zvSearchStrictNode<false>(aSlots, aFirst, aCount, aSource, aRefNr);
    }
  }
  return zvInsertSearch(aSlots, aFirst, aCount, aMode, aSource, aRefNr);
}
template <class TSource>
TzvNodeSearchResult zvInsertSearchLeaf(const uint8_t* aLeaf, const TzvBstarLayout& aLayout, TzvNodeSearchMode aMode,
                                       const TSource& aSource, TzvRefNr aRefNr) {
  return zvInsertSearch(zvLeafSlots(aLeaf, aLayout), zvIbhFirstSlot(aLeaf), zvIbhKeyCount(aLeaf), aMode, aSource,
                        aRefNr);
}

// Declares a change of bytes [aFrom, aTo) of a node the store handed out writable, for a store whose nodes may be
// taken for declared changes (WriteDeclared); nothing for any other store.
template <class TStore>
inline void zvBstarWillChange(TStore& aStore, const uint8_t* aNode, uint32_t aFrom, uint32_t aTo) {
  if constexpr (requires { aStore.WillChange(aNode, aFrom, aTo); }) aStore.WillChange(aNode, aFrom, aTo);
}

// The bytes besides the node header that zvLeafOpenSlot(aLeaf, aLayout, aSlot) and the entry then written into the
// opened slot change in a leaf with room: the slots from the insertion point to the end of the window it moves
// there, every slot when it recentres the window (or the leaf is damaged, which it then reports).
inline std::pair<uint32_t, uint32_t> zvLeafOpenSlotBytes(const uint8_t* aLeaf, const TzvBstarLayout& aLayout,
                                                         int32_t aSlot) {
  const int32_t m = aLayout.MaxLeaf;
  const int32_t first = zvIbhFirstSlot(aLeaf);
  const int32_t count = zvIbhKeyCount(aLeaf);
  int32_t lo = 0;
  int32_t hi = m;
  if (count < m && first + count <= m && aSlot >= first && aSlot <= first + count) {
    if (aSlot > first + count / 2) {
      if (first + count < m) {
        lo = aSlot;
        hi = first + count + 1;
      }
    } else if (first != 0) {
      lo = first - 1;
      hi = aSlot;
    }
  }
  return {aLayout.LeafKey[static_cast<size_t>(lo)], aLayout.LeafKey[static_cast<size_t>(hi)]};
}

// A leaf at an edge of the tree where an earlier insert put its entry: Side +1 behind the last entry of the rightmost
// leaf (no next leaf), -1 before the first entry of the leftmost (no previous leaf), 0 none.
struct TzvBstarEdgeLeaf {
  TzvBlockNumber Leaf = 0;
  int32_t Side = 0;
  // The leaf's writable image where the caller took it into the insert's store already (nil: the insert takes it).
  uint8_t* Image = nullptr;
};

// Whether aLeaf is a leaf with room at the edge aSide names and aSource lies strictly beyond its outermost key there:
// then it is the leaf every descent for aSource ends on (no separator lies beyond the outermost entries of the tree)
// and no entry of the tree has the same key. Always false for an empty leaf.
template <class TSource>
bool zvBstarBeyondEdge(const uint8_t* aLeaf, const TzvBstarLayout& aLayout, int32_t aSide, const TSource& aSource) {
  if (aLeaf == nullptr || !zvIsLeafNode(aLeaf)) return false;
  const int32_t first = zvIbhFirstSlot(aLeaf);
  const int32_t count = zvIbhKeyCount(aLeaf);
  if (count <= 0 || count >= aLayout.MaxLeaf || first + count > aLayout.MaxLeaf) return false;
  if (aSide > 0)
    return zvIbhNextLeaf(aLeaf) < 0 &&
           aSource.Compare(aLeaf + aLayout.LeafKey[static_cast<size_t>(first + count - 1)]) > 0;
  if (aSide < 0)
    return zvIbhPrevLeaf(aLeaf) < 0 && aSource.Compare(aLeaf + aLayout.LeafKey[static_cast<size_t>(first)]) < 0;
  return false;
}

// The edge of the tree at which an insert's entry stands in its leaf (aNode, at aSlot), for the next insert's
// aEdge: keys that arrive in order (ascending or descending) keep landing there.
inline TzvBstarEdgeLeaf zvBstarEdgeOf(const uint8_t* aNode, TzvBlockNumber aLeaf, int32_t aSlot) noexcept {
  if (aNode == nullptr) return {};
  const int32_t first = zvIbhFirstSlot(aNode);
  if (aSlot == first + zvIbhKeyCount(aNode) - 1 && zvIbhNextLeaf(aNode) < 0) return {aLeaf, 1};
  if (aSlot == first && zvIbhPrevLeaf(aNode) < 0) return {aLeaf, -1};
  return {};
}

// A copy of the internal root that a caller keeps for the descents of its changes (zvBstarInsert's aRootView).
class TzvBstarRootView {
public:
  // The copy where it stands for root aRoot in the change's present state: byte for byte what the store would hand
  // out for the root now. Nil otherwise (the descent then passes the root block).
  virtual const uint8_t* Known(TzvBlockNumber aRoot) = 0;
  // The internal root aImage the descent passed after Known answered nil: the caller may copy it.
  virtual void Keep(TzvBlockNumber aRoot, const uint8_t* aImage) = 0;
  // A descent through the copy failed: the copy is not used again (the descent is made anew from the root block).
  virtual void Forget() = 0;
  // The node aNumber the descent reached at the depth where it takes the leaf for writing, after the root came
  // from the copy or was copied: taken for writing from an image the view knows to be the node's present bytes in
  // the change's transaction (held by the store as its Write would hold it). Nil where the view knows none: the
  // descent takes it from the store.
  virtual uint8_t* TakeKnownLeaf(TzvBlockNumber /*aNumber*/) { return nullptr; }

protected:
  ~TzvBstarRootView() = default;
};

// aLeafDepth (optional) is the depth at which the caller expects the leaves, from an earlier insert (-1: unknown);
// the node at that depth is taken writable at once, which spares taking the leaf a second time. A wrong guess costs
// an unchanged node taken for writing (its change counter advanced), never a wrong tree. On return it holds the
// depth the leaf was found at (unchanged when aEdge spared the descent).
// aEdge (optional) names a leaf an earlier insert left at an edge of the tree, which the store holds writable
// already (its image then in aEdge->Image) or can take as a verified node of this index: when the key lies strictly
// beyond that edge (zvBstarBeyondEdge, checked on the writable image as this change sees it) the descent is skipped
// and the entry goes there. Otherwise the descent runs as before; the leaf stays taken for writing, unchanged.
// aRootView (optional) gives the descent an internal root's copy to search in place of the root block (never where
// the root is expected to be the leaf), taken only by the outcome of the descent through it (see below).
template <class TStore, class TSource>
TzvBstarInsertResult zvBstarInsert(TStore& aStore, const TzvBstarLayout& aLayout, const TSource& aSource,
                                   TzvBstarDupRule aRule, bool aKeyHasNull, const void* aKey, uint32_t aKeyLength,
                                   TzvRefNr aRefNr, int32_t* aLeafDepth = nullptr,
                                   const TzvBstarEdgeLeaf* aEdge = nullptr, TzvBstarRootView* aRootView = nullptr) {
  TzvBstarInsertResult result;
  const int64_t root = aStore.Root();
  if (root < 0) {
    TzvBlockNumber number = 0;
    uint8_t* leaf = aStore.NewNode(true, number);
    const int32_t slot = aLayout.MaxLeaf / 2;
    zvSetIbhFirstSlot(leaf, static_cast<uint16_t>(slot));
    zvSetIbhKeyCount(leaf, 1);
    zvLeafWriteEntry(leaf, aLayout, slot, aKey, aKeyLength, aRefNr);
    aStore.SetRoot(number);
    if (aLeafDepth != nullptr) *aLeafDepth = 0;
    return {true, number, slot, leaf};
  }

  // Descent, recording the way down.
  TzvBlockNumber blocks[zvcMaxBstarDepth];
  int32_t items[zvcMaxBstarDepth];
  const TzvNodeSearchMode internalMode =
      aLayout.AddKeyRefs ? TzvNodeSearchMode::nsmWithRefNr : TzvNodeSearchMode::nsmExact;
  // Separators are copies of leaf entries: they strictly increase where the leaves' entries do in the mode searched
  // (unique keys; pairs only where the separators carry their RefNr).
  const bool strictInternal = aRule == TzvBstarDupRule::bdrUnique ||
                              (aRule == TzvBstarDupRule::bdrPairs && internalMode == TzvNodeSearchMode::nsmWithRefNr);
  TzvBlockNumber current = static_cast<TzvBlockNumber>(root);
  int32_t depth = 0;
  const int32_t expectedLeaf = aLeafDepth != nullptr ? *aLeafDepth : -1;
  uint8_t* written = nullptr;
  const auto take = [&]() -> const uint8_t* {
    if (depth != expectedLeaf) {
      // A store that can pass nodes on the way down without keeping them (a split or borrow takes them anew).
      if constexpr (requires { aStore.Pass(current); })
        return aStore.Pass(current);
      else
        return aStore.Read(current);
    }
    if (aRootView != nullptr) {
      if (uint8_t* known = aRootView->TakeKnownLeaf(current)) {
        written = known;
        return written;
      }
    }
    // The leaf's changes are declared below (a store that takes nodes for declared changes).
    if constexpr (requires { aStore.WriteDeclared(current); })
      written = aStore.WriteDeclared(current);
    else
      written = aStore.Write(current);
    return written;
  };
  const uint8_t* node = nullptr;
  bool byEdge = false;
  if (aEdge != nullptr && aEdge->Side != 0 && static_cast<int64_t>(aEdge->Leaf) != root) {
    uint8_t* edge = aEdge->Image;
    if (edge == nullptr) {
      if constexpr (requires { aStore.WriteDeclared(current); })
        edge = aStore.WriteDeclared(aEdge->Leaf);
      else
        edge = aStore.Write(aEdge->Leaf);
    }
    // A leaf with room: neither a borrow nor a split follows, so the way down is not needed.
    if (zvBstarBeyondEdge(edge, aLayout, aEdge->Side, aSource)) {
      current = aEdge->Leaf;
      written = edge;
      node = edge;
      byEdge = true;
    }
  }
  // The root's copy (aRootView) stands for the root block only as far as the outcome shows: the entry goes where the
  // descent through it ends only in a leaf with room that holds entries before and after the new one (entries of a
  // leaf are neighbours in the index's order, so the new entry belongs between them whatever the copy was). Anything
  // else (a conflict, a slot at the leaf's end, a full leaf whose split or borrow writes the parent the copy named)
  // makes the insert again without the copy, from the root block, as does a descent through the copy that raised.
  // Nothing is changed before that: a node taken for writing on the way stays so, unchanged.
  const uint8_t* copy = nullptr;
  if (node == nullptr) {
    if (aRootView != nullptr && expectedLeaf != 0) copy = aRootView->Known(current);
    try {
      if (copy == nullptr) {
        node = take();
        if (aRootView != nullptr && written == nullptr && !zvIsLeafNode(node)) aRootView->Keep(current, node);
      } else {
        node = copy;
      }
      while (!zvIsLeafNode(node)) {
        if (depth >= zvcMaxBstarDepth - 1) throw ERangeError(u"Index tree deeper than 32 levels");
        const TzvNodeSearchResult r = zvInsertSearchIn(zvInternalSlots(node, aLayout), 0, zvIbhKeyCount(node),
                                                       internalMode, strictInternal, aSource, aRefNr);
        blocks[depth] = current;
        items[depth] = r.Slot;
        ++depth;
        current = static_cast<TzvBlockNumber>(zvChildPointer(node, aLayout, r.Slot));
        written = nullptr;
        node = take();
      }
    } catch (const EzvBaseException&) {
      if (copy == nullptr) throw;
      aRootView->Forget();
      copy = nullptr;
      node = nullptr;
    }
    if (node == nullptr)
      return zvBstarInsert(aStore, aLayout, aSource, aRule, aKeyHasNull, aKey, aKeyLength, aRefNr, aLeafDepth);
    if (aLeafDepth != nullptr) *aLeafDepth = depth;
  }

  // Conflicts.
  TzvNodeSearchResult hit;
  if (byEdge) {
    // Beyond the tree's outermost key: no entry has the key, and the slot is behind the last or at the first.
    hit = {false, aEdge->Side > 0 ? zvIbhFirstSlot(node) + zvIbhKeyCount(node) : zvIbhFirstSlot(node)};
  } else if (aRule == TzvBstarDupRule::bdrUnique) {
    hit = zvInsertSearchIn(zvLeafSlots(node, aLayout), zvIbhFirstSlot(node), zvIbhKeyCount(node),
                           TzvNodeSearchMode::nsmExact, true, aSource, aRefNr);
  } else if (aRule == TzvBstarDupRule::bdrNullOnly) {
    hit = zvInsertSearchLeaf(node, aLayout, TzvNodeSearchMode::nsmConflict, aSource, aRefNr);
  } else {
    hit = zvInsertSearchIn(zvLeafSlots(node, aLayout), zvIbhFirstSlot(node), zvIbhKeyCount(node),
                           TzvNodeSearchMode::nsmWithRefNr, true, aSource, aRefNr);
  }
  if (copy != nullptr) {
    const int32_t first = zvIbhFirstSlot(node);
    const int32_t count = zvIbhKeyCount(node);
    if (hit.Found || hit.Slot <= first || hit.Slot >= first + count || count >= aLayout.MaxLeaf)
      return zvBstarInsert(aStore, aLayout, aSource, aRule, aKeyHasNull, aKey, aKeyLength, aRefNr, aLeafDepth);
  }
  if (!hit.Found && aRule == TzvBstarDupRule::bdrNullOnly && !byEdge && !aKeyHasNull) {
    // An equal key may sit across the leaf's edge.
    int32_t neighbour = -1;
    if (hit.Slot == zvIbhFirstSlot(node))
      neighbour = zvIbhPrevLeaf(node);
    else if (hit.Slot == zvIbhFirstSlot(node) + zvIbhKeyCount(node))
      neighbour = zvIbhNextLeaf(node);
    if (neighbour >= 0 && zvSearchLeaf(aStore.Read(static_cast<TzvBlockNumber>(neighbour)), aLayout,
                                       TzvNodeSearchMode::nsmConflict, aSource, aRefNr)
                              .Found)
      return result;
  }
  if (hit.Found) return result;
  result.ByEdge = byEdge;

  uint8_t* leaf = written != nullptr ? written : aStore.Write(current);
  result.Inserted = true;
  if (zvIbhKeyCount(leaf) < aLayout.MaxLeaf) {
    // Besides the node header (declared with the node's fetch).
    if constexpr (requires { aStore.Declares(); })
      if (aStore.Declares()) {
        const auto [from, to] = zvLeafOpenSlotBytes(leaf, aLayout, hit.Slot);
        aStore.WillChange(leaf, from, to);
      }
    result.Leaf = current;
    result.Slot = zvLeafOpenSlot(leaf, aLayout, hit.Slot);
    result.Node = leaf;
    zvLeafWriteEntry(leaf, aLayout, result.Slot, aKey, aKeyLength, aRefNr);
    return result;
  }

  // A full leaf first hands its lowest entries to its left sibling under the same parent when that has room
  // enough: inserts that keep arriving at one place (ascending keys, entries appended under an equal key in RefNr
  // order) would otherwise leave every leaf they pass half empty. The leaf keeps at least half of its slots, the new
  // entry stays in it, and the parent's separator becomes the left sibling's new last entry.
  if (depth > 0 && items[depth - 1] > 0) {
    const TzvBlockNumber parentNumber = blocks[depth - 1];
    const int32_t pointer = items[depth - 1];
    const auto leftNumber =
        static_cast<TzvBlockNumber>(zvChildPointer(aStore.Read(parentNumber), aLayout, pointer - 1));
    const int32_t first = zvIbhFirstSlot(leaf);
    const int32_t count = zvIbhKeyCount(leaf);
    if (zvIbhPrevLeaf(leaf) == static_cast<int32_t>(leftNumber) && leftNumber != current) {
      const uint8_t* leftImage = aStore.Read(leftNumber);
      const int32_t minFill = (aLayout.MaxLeaf + 1) / 2;
      const int32_t moved = std::min({aLayout.MaxLeaf - static_cast<int32_t>(zvIbhKeyCount(leftImage)),
                                      count - minFill, hit.Slot - first});
      if (zvIsLeafNode(leftImage) && moved >= std::max(1, aLayout.MaxLeaf / 8)) {
        zvBstarWillChange(aStore, leaf, 0, UINT32_MAX);
        uint8_t* left = aStore.Write(leftNumber);
        uint8_t* parent = aStore.Write(parentNumber);
        const int32_t leftLast = zvLeafTakeFirst(left, leaf, aLayout, moved);
        std::memcpy(parent + aLayout.InternalKey[pointer - 1], left + aLayout.LeafKey[leftLast], aLayout.NodeKeyLength);
        result.Leaf = current;
        result.Slot = zvLeafOpenSlot(leaf, aLayout, hit.Slot);
        result.Node = leaf;
        zvLeafWriteEntry(leaf, aLayout, result.Slot, aKey, aKeyLength, aRefNr);
        return result;
      }
    }
  }

  // Leaf split.
  zvBstarWillChange(aStore, leaf, 0, UINT32_MAX);
  TzvBlockNumber rightNumber = 0;
  uint8_t* right = aStore.NewNode(true, rightNumber);
  const TzvLeafSplitTarget target = zvLeafSplit(leaf, current, right, rightNumber, aLayout, hit.Slot);
  if (zvIbhNextLeaf(right) >= 0)
    zvSetIbhPrevLeaf(aStore.Write(static_cast<TzvBlockNumber>(zvIbhNextLeaf(right))),
                     static_cast<int32_t>(rightNumber));
  result.Leaf = target.Right ? rightNumber : current;
  result.Slot = target.Slot;
  result.Node = target.Right ? right : leaf;
  zvLeafWriteEntry(target.Right ? right : leaf, aLayout, target.Slot, aKey, aKeyLength, aRefNr);

  // Carry the separator (the left leaf's last entry) up.
  uint8_t* scratch = aStore.Scratch();
  uint8_t* separator = aStore.TempKey();
  const int32_t leftLast = zvIbhFirstSlot(leaf) + zvIbhKeyCount(leaf) - 1;
  std::memcpy(separator, leaf + aLayout.LeafKey[leftLast], aLayout.NodeKeyLength);
  TzvBlockNumber leftNode = current;
  TzvBlockNumber rightNode = rightNumber;
  for (int32_t d = depth - 1; d >= 0; --d) {
    uint8_t* parent = aStore.Write(blocks[d]);
    if (zvIbhKeyCount(parent) < aLayout.MaxInternal) {
      zvInternalInsert(parent, aLayout, items[d], separator, static_cast<int32_t>(rightNode));
      return result;
    }
    TzvBlockNumber newNumber = 0;
    uint8_t* sibling = aStore.NewNode(false, newNumber);
    zvInternalSplit(parent, sibling, aLayout, items[d], separator, static_cast<int32_t>(rightNode), scratch, separator);
    leftNode = blocks[d];
    rightNode = newNumber;
  }
  // The root itself was split.
  TzvBlockNumber rootNumber = 0;
  uint8_t* newRoot = aStore.NewNode(false, rootNumber);
  zvSetBlockField(newRoot, aLayout.TreePointer[0], static_cast<int32_t>(leftNode));
  std::memcpy(newRoot + aLayout.InternalKey[0], separator, aLayout.NodeKeyLength);
  zvSetBlockField(newRoot, aLayout.TreePointer[1], static_cast<int32_t>(rightNode));
  zvSetIbhKeyCount(newRoot, 1);
  aStore.SetRoot(rootNumber);
  return result;
}
