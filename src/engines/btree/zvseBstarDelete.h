// Deletion from a B*-tree, written once for every B*-tree engine: removing an entry or separator at a slot, the
// separator update when a leaf loses its greatest entry, borrowing from a sibling, merging with it, the recursion
// into the parent and the collapse of the root. Generic over the node store and over a key source maker.
//
// The node store is the insertion core's (zvseBstarInsert.h) plus
//   void ClearRoot()                    the index becomes empty (root -1);
//   void FreeNode(TzvBlockNumber)       takes the node for writing once more and gives it back to the file
//                                       (the page count drops by one).
// The source maker is called as aMakeSource(aImage) with a key image of a node (a leaf slot or an internal key) and
// answers a key source (zvseBstarNode.h) comparing that image with other images.
//
// Every node read stays held in the store until the deletion ends; the caller releases them together.
#pragma once

#include "zvseBstarInsert.h"
#include "zvseBstarStep.h"

// Where a node hangs: its parent and the index of the pointer leading to it.
struct TzvBstarParent {
  TzvBlockNumber Block;
  int32_t Pointer;
};

template <class TStore, class TMakeSource>
class TzvBstarDeleter {
public:
  TzvBstarDeleter(TStore& aStore, const TzvBstarLayout& aLayout, const TMakeSource& aMakeSource)
      : fStore(aStore), fL(aLayout), fMakeSource(aMakeSource) {}

  // The parent of node aTarget (not the root), found by descending with entry image aImage (RefNr aRefNr), which
  // must lie in aTarget's key range.
  TzvBstarParent FindParent(const uint8_t* aImage, TzvRefNr aRefNr, TzvBlockNumber aTarget) {
    const int64_t root = fStore.Root();
    if (root < 0) Damaged(u"Parent search in an empty index");
    const TzvNodeSearchMode mode = fL.AddKeyRefs ? TzvNodeSearchMode::nsmWithRefNr : TzvNodeSearchMode::nsmExact;
    const auto source = fMakeSource(aImage);
    TzvBlockNumber n = static_cast<TzvBlockNumber>(root);
    TzvBstarParent parent{0, -1};
    for (int32_t depth = 0; n != aTarget; ++depth) {
      const uint8_t* node = fStore.Read(n);
      if (zvIsLeafNode(node) || depth >= zvcMaxBstarDepth) Damaged(u"Node not found below the root");
      const TzvNodeSearchResult r = zvSearchInternal(node, fL, mode, source, aRefNr);
      parent = {n, r.Slot};
      n = static_cast<TzvBlockNumber>(zvChildPointer(node, fL, r.Slot));
    }
    if (parent.Pointer < 0) Damaged(u"Parent search for the root");
    return parent;
  }

  // Removes the entry (leaf) or key with its right pointer (internal node) at slot aSlot of node aBlock and
  // rebalances. aPos (leaf level only, may be nil) stands on the removed entry and ends on the gap it left (a crack
  // in the node that holds the neighbouring entries now), or at BOF when the index became empty.
  //
  // With a position (the leaf level) and a store that takes nodes for declared changes (WriteDeclared), the node is
  // taken so: a removal that leaves the leaf filled declares the slots it moves (the node header was declared with
  // the fetch), one that rebalances declares the whole node first.
  // aNode: where the caller has just had the node from the store as that take hands it out (the writable image the
  // store holds for aBlock), that image, so that the store is not searched for it again; nil otherwise.
  void DeleteAt(TzvBstarPosition* aPos, int32_t aSlot, TzvBlockNumber aBlock, uint8_t* aNode = nullptr) {
    if (aNode != nullptr && aPos != nullptr && DeleteInLeaf(aPos, aSlot, aNode)) [[likely]]
      return;
    DeleteAtGeneral(aPos, aSlot, aBlock, aNode);
  }

private:
  // DeleteAt's usual case, where the caller hands over the leaf: an entry other than the leaf's last removed from a
  // leaf that keeps at least its minimum. Nothing further up changes (no separator names the entry, nothing
  // borrows or merges), so the leaf alone is written; the same bytes, declarations and position as DeleteAt's way
  // below leave. False, nothing touched, for any other removal.
  [[gnu::always_inline]] bool DeleteInLeaf(TzvBstarPosition* aPos, int32_t aSlot, uint8_t* aNode) {
    if (!zvIsLeafNode(aNode)) return false;
    int32_t first = zvIbhFirstSlot(aNode);
    const int32_t count = zvIbhKeyCount(aNode);
    if (aSlot < first || aSlot >= first + count - 1 || count - 1 < fL.MinLeaf || first + count > fL.MaxLeaf ||
        aPos->Item != aSlot)
      return false;
    if constexpr (requires { fStore.Declares(); })
      if (fStore.Declares()) DeclareRemoval(aNode, true, first, count, aSlot, false);
    if (aSlot < first + count / 2) {
      MoveSlots(aNode, first, aSlot, first + 1);
      ++first;
      ++aPos->Item;
    } else {
      MoveSlots(aNode, aSlot + 1, first + count, aSlot);
    }
    zvSetIbhFirstSlot(aNode, static_cast<uint16_t>(first));
    zvSetIbhKeyCount(aNode, static_cast<uint16_t>(count - 1));
    // On the gap before the entry that followed the removed one (the leaf's last stays where it was).
    aPos->Position = TzvIndexPathPosition::ippOnCrackBefore;
    return true;
  }

  // DeleteAt's every other removal: the node taken where the caller did not hand it over, the separators above
  // brought up to date, borrowing, merging and the collapse of the root.
  [[gnu::noinline]] void DeleteAtGeneral(TzvBstarPosition* aPos, int32_t aSlot, TzvBlockNumber aBlock, uint8_t* aNode) {
    uint8_t* node = aNode;
    if (node == nullptr) {
      if constexpr (requires { fStore.WriteDeclared(aBlock); })
        node = aPos != nullptr ? fStore.WriteDeclared(aBlock) : fStore.Write(aBlock);
      else
        node = fStore.Write(aBlock);
    }
    const bool leaf = zvIsLeafNode(node);
    int32_t first = zvIbhFirstSlot(node);
    int32_t count = zvIbhKeyCount(node);
    const bool isRoot = fStore.Root() == static_cast<int64_t>(aBlock);
    if constexpr (requires { fStore.Declares(); })
      if (aPos != nullptr && fStore.Declares()) DeclareRemoval(node, leaf, first, count, aSlot, isRoot);
    // What routes a parent search to this node when it has no entry left: the removed entry (still in its slot on a
    // leaf; copied for an internal node, whose bytes move).
    const uint8_t* removed = nullptr;
    TzvRefNr removedRef = 0;

    if (leaf) {
      if (aSlot < first || aSlot >= first + count) Damaged(u"Leaf deletion outside its window");
      if (aSlot != first + count - 1) {
        if (aSlot < first + count / 2) {
          MoveSlots(node, first, aSlot, first + 1);
          ++first;
          if (aPos != nullptr) ++aPos->Item;
        } else {
          MoveSlots(node, aSlot + 1, first + count, aSlot);
        }
      }
      --count;
      Store(node, first, count);
      if (aSlot == first + count && !isRoot && count > 0) UpdateSeparator(node, aBlock, first, count, aSlot);
      if (aPos != nullptr) {
        if (count == 0) {
          aPos->Position = TzvIndexPathPosition::ippOnCrackBefore;
          aPos->Item = first;
        } else if (aPos->Item == first + count) {
          --aPos->Item;
          aPos->Position = TzvIndexPathPosition::ippOnCrackAfter;
        } else {
          aPos->Position = TzvIndexPathPosition::ippOnCrackBefore;
        }
      }
      if (count >= fL.MinLeaf) return;
      // Used only when no entry is left, the removed one being the last (then nothing moved over its slot).
      removed = node + fL.LeafKey[aSlot];
      removedRef = LeafRefNr(node, aSlot);
    } else {
      if (aPos != nullptr) Damaged(u"Position passed for an internal node");
      if (first != 0 || aSlot < 0 || aSlot >= count) Damaged(u"Internal deletion outside the node");
      uint8_t* copy = fStore.TempKey();
      std::memcpy(copy, node + fL.InternalKey[aSlot], fL.NodeKeyLength);
      removed = copy;
      removedRef = fL.AddKeyRefs ? zvBlockField<TzvRefNr>(node, fL.InternalKeyRef[aSlot]) : 0;
      std::memmove(node + fL.InternalKey[aSlot], node + fL.InternalKey[aSlot + 1],
                   static_cast<std::size_t>(count - 1 - aSlot) * fL.InternalPair);
      --count;
      zvSetIbhKeyCount(node, static_cast<uint16_t>(count));
    }

    const int32_t minFill = leaf ? fL.MinLeaf : fL.MinInternal;
    if (count >= minFill) return;

    if (isRoot) {
      if (count > 0) return;
      if (leaf) {
        fStore.ClearRoot();
        fStore.FreeNode(aBlock);
        if (aPos != nullptr) *aPos = {TzvIndexPathPosition::ippBof, 0, 0};
      } else {
        const TzvBlockNumber child = static_cast<TzvBlockNumber>(zvChildPointer(node, fL, 0));
        fStore.SetRoot(child);
        fStore.FreeNode(aBlock);
        uint8_t* newRoot = fStore.Write(child);
        zvSetIbhPrevLeaf(newRoot, -1);
        zvSetIbhNextLeaf(newRoot, -1);
      }
      return;
    }

    // Underflow of a node other than the root: find its parent by its last entry (or the removed one when none is
    // left), then a sibling under the same parent.
    const uint8_t* routeImage = removed;
    TzvRefNr routeRef = removedRef;
    if (count > 0) {
      if (leaf) {
        routeImage = node + fL.LeafKey[first + count - 1];
        routeRef = LeafRefNr(node, first + count - 1);
      } else {
        routeImage = node + fL.InternalKey[count - 1];
        routeRef = fL.AddKeyRefs ? zvBlockField<TzvRefNr>(node, fL.InternalKeyRef[count - 1]) : 0;
      }
    }
    const TzvBstarParent up = FindParent(routeImage, routeRef, aBlock);
    uint8_t* parent = fStore.Write(up.Block);
    int32_t j = up.Pointer;
    const int32_t parentCount = zvIbhKeyCount(parent);
    if (parentCount < 1 || j > parentCount || zvChildPointer(parent, fL, j) != static_cast<int32_t>(aBlock))
      Damaged(u"Parent does not lead to the node");
    const bool fromLeft = j > 0;
    const TzvBlockNumber siblingNumber = static_cast<TzvBlockNumber>(zvChildPointer(parent, fL, fromLeft ? j - 1 : 1));
    if (siblingNumber == aBlock) Damaged(u"Node is its own sibling");
    uint8_t* sibling = fStore.Write(siblingNumber);
    if (zvIsLeafNode(sibling) != leaf) Damaged(u"Sibling of another node type");
    const int32_t siblingCount = zvIbhKeyCount(sibling);

    if (leaf) {
      if (siblingCount > minFill) {
        BorrowLeaf(aPos, node, first, count, sibling, parent, j, fromLeft);
        return;
      }
      // Merge the right node of the two into the left one.
      TzvBlockNumber leftNumber = siblingNumber, rightNumber = aBlock;
      uint8_t *left = sibling, *right = node;
      if (!fromLeft) {
        leftNumber = aBlock;
        rightNumber = siblingNumber;
        left = node;
        right = sibling;
        ++j;
      }
      int32_t leftFirst = zvIbhFirstSlot(left);
      const int32_t leftCount = zvIbhKeyCount(left);
      const int32_t rightFirst = zvIbhFirstSlot(right);
      const int32_t rightCount = zvIbhKeyCount(right);
      if (aPos != nullptr && aPos->Page == rightNumber) {
        aPos->Page = leftNumber;
        aPos->Item += leftFirst + leftCount - rightFirst;
      }
      if (leftCount + rightCount > fL.MaxLeaf) return;
      if (fL.MaxLeaf - leftCount - leftFirst < rightCount) {
        const int32_t newFirst = (fL.MaxLeaf - rightCount - leftCount) / 2;
        MoveSlots(left, leftFirst, leftFirst + leftCount, newFirst);
        if (aPos != nullptr && aPos->Page == leftNumber) aPos->Item += newFirst - leftFirst;
        leftFirst = newFirst;
      }
      std::memcpy(left + fL.LeafKey[leftFirst + leftCount], right + fL.LeafKey[rightFirst],
                  static_cast<std::size_t>(rightCount) * fL.LeafPair);
      Store(left, leftFirst, leftCount + rightCount);
      const int32_t next = zvIbhNextLeaf(right);
      zvSetIbhNextLeaf(left, next);
      if (next >= 0) zvSetIbhPrevLeaf(fStore.Write(static_cast<TzvBlockNumber>(next)), static_cast<int32_t>(leftNumber));
      DeleteAt(nullptr, j - 1, up.Block);
      fStore.FreeNode(rightNumber);
      return;
    }

    const uint32_t pair = fL.InternalPair;
    if (siblingCount > minFill) {
      if (fromLeft) {
        std::memmove(node + fL.TreePointer[1], node + fL.TreePointer[0], static_cast<std::size_t>(count) * pair + 4);
        zvSetBlockField(node, fL.TreePointer[0], zvChildPointer(sibling, fL, siblingCount));
        std::memcpy(node + fL.InternalKey[0], parent + fL.InternalKey[j - 1], fL.NodeKeyLength);
        std::memcpy(parent + fL.InternalKey[j - 1], sibling + fL.InternalKey[siblingCount - 1], fL.NodeKeyLength);
      } else {
        zvSetBlockField(node, fL.TreePointer[count + 1], zvChildPointer(sibling, fL, 0));
        std::memcpy(node + fL.InternalKey[count], parent + fL.InternalKey[j], fL.NodeKeyLength);
        std::memcpy(parent + fL.InternalKey[j], sibling + fL.InternalKey[0], fL.NodeKeyLength);
        std::memmove(sibling + fL.TreePointer[0], sibling + fL.TreePointer[1],
                     static_cast<std::size_t>(siblingCount - 1) * pair + 4);
      }
      zvSetIbhKeyCount(node, static_cast<uint16_t>(count + 1));
      zvSetIbhKeyCount(sibling, static_cast<uint16_t>(siblingCount - 1));
      return;
    }
    TzvBlockNumber rightNumber = aBlock;
    uint8_t *left = sibling, *right = node;
    if (!fromLeft) {
      rightNumber = siblingNumber;
      left = node;
      right = sibling;
      ++j;
    }
    const int32_t leftCount = zvIbhKeyCount(left);
    const int32_t rightCount = zvIbhKeyCount(right);
    // With an odd capacity a node one below its minimum next to a sibling at the minimum would overflow: it stays.
    if (leftCount + rightCount + 1 > fL.MaxInternal) return;
    std::memcpy(left + fL.InternalKey[leftCount], parent + fL.InternalKey[j - 1], fL.NodeKeyLength);
    std::memcpy(left + fL.TreePointer[leftCount + 1], right + fL.TreePointer[0],
                static_cast<std::size_t>(rightCount) * pair + 4);
    zvSetIbhKeyCount(left, static_cast<uint16_t>(leftCount + rightCount + 1));
    DeleteAt(nullptr, j - 1, up.Block);
    fStore.FreeNode(rightNumber);
  }

  [[noreturn]] static void Damaged(const char16_t* aWhat) { throw EAssertionFailed(TzvString(aWhat)); }

  TzvRefNr LeafRefNr(const uint8_t* aLeaf, int32_t aSlot) const noexcept {
    return zvBlockField<TzvRefNr>(aLeaf, fL.LeafKeyRef[aSlot]);
  }

  // What the removal at aSlot changes of aNode besides its header: the slots the shorter side of the window moves
  // over it where the leaf stays at least at its minimum (or is a root that keeps an entry), else the whole node (a
  // borrow or merge rewrites it; a window out of bounds is reported by the removal itself).
  void DeclareRemoval(const uint8_t* aNode, bool aLeaf, int32_t aFirst, int32_t aCount, int32_t aSlot, bool aIsRoot) {
    const bool stays = aLeaf && aSlot >= aFirst && aSlot < aFirst + aCount && aFirst + aCount <= fL.MaxLeaf &&
                       (aCount - 1 >= fL.MinLeaf || (aIsRoot && aCount > 1));
    if (!stays) {
      fStore.WillChange(aNode, 0, UINT32_MAX);
      return;
    }
    if (aSlot == aFirst + aCount - 1) return;
    if (aSlot < aFirst + aCount / 2)
      fStore.WillChange(aNode, fL.LeafKey[static_cast<std::size_t>(aFirst + 1)],
                        fL.LeafKey[static_cast<std::size_t>(aSlot + 1)]);
    else
      fStore.WillChange(aNode, fL.LeafKey[static_cast<std::size_t>(aSlot)],
                        fL.LeafKey[static_cast<std::size_t>(aFirst + aCount - 1)]);
  }

  void MoveSlots(uint8_t* aLeaf, int32_t aFrom, int32_t aTo, int32_t aDest) const {
    zvLeafMoveSlots(aLeaf, fL, aFrom, aTo, aDest);
  }

  void Store(uint8_t* aLeaf, int32_t aFirst, int32_t aCount) const {
    if (aFirst < 0 || aCount < 0 || aFirst + aCount > fL.MaxLeaf) Damaged(u"Leaf window beyond capacity");
    zvSetIbhFirstSlot(aLeaf, static_cast<uint16_t>(aFirst));
    zvSetIbhKeyCount(aLeaf, static_cast<uint16_t>(aCount));
  }

  // The leaf aBlock lost its greatest entry (still in slot aRemovedSlot): the separator naming it takes the leaf's
  // new last entry. It is the parent's key when the leaf is not the parent's last child, else the key further up
  // where the way to the leaf first turns left, replaced there only when it still names the removed entry.
  void UpdateSeparator(const uint8_t* aLeaf, TzvBlockNumber aBlock, int32_t aFirst, int32_t aCount,
                       int32_t aRemovedSlot) {
    const uint8_t* removed = aLeaf + fL.LeafKey[aRemovedSlot];
    const TzvRefNr removedRef = LeafRefNr(aLeaf, aRemovedSlot);
    const uint8_t* newLast = aLeaf + fL.LeafKey[aFirst + aCount - 1];
    TzvBstarParent up = FindParent(removed, removedRef, aBlock);
    uint8_t* parent = fStore.Write(up.Block);
    if (up.Pointer < zvIbhKeyCount(parent)) {
      std::memcpy(parent + fL.InternalKey[up.Pointer], newLast, fL.NodeKeyLength);
      return;
    }
    const int64_t root = fStore.Root();
    for (int32_t depth = 0; static_cast<int64_t>(up.Block) != root && up.Pointer == zvIbhKeyCount(parent); ++depth) {
      if (depth >= zvcMaxBstarDepth) Damaged(u"Separator search deeper than 32 levels");
      up = FindParent(removed, removedRef, up.Block);
      parent = fStore.Write(up.Block);
    }
    if (up.Pointer < zvIbhKeyCount(parent)) {
      const uint8_t* key = parent + fL.InternalKey[up.Pointer];
      const bool same = fMakeSource(removed).Compare(key) == 0 &&
                        (!fL.AddKeyRefs || zvBlockField<TzvRefNr>(parent, fL.InternalKeyRef[up.Pointer]) == removedRef);
      if (same) std::memcpy(parent + fL.InternalKey[up.Pointer], newLast, fL.NodeKeyLength);
    }
  }

  // Leaf aNode (window aFirst, aCount) takes entries from a richer sibling until both hold half of their sum.
  void BorrowLeaf(TzvBstarPosition* aPos, uint8_t* aNode, int32_t aFirst, int32_t aCount, uint8_t* aSibling,
                  uint8_t* aParent, int32_t aPointer, bool aFromLeft) {
    const int32_t siblingFirst = zvIbhFirstSlot(aSibling);
    const int32_t siblingCount = zvIbhKeyCount(aSibling);
    const int32_t g = (siblingCount + aCount) / 2 - aCount;
    if (g <= 0 || aCount + g > fL.MaxLeaf) Damaged(u"Leaf borrow of no entries");
    if (aFromLeft) {
      if (aFirst < g) {
        MoveSlots(aNode, aFirst, aFirst + aCount, g);
        if (aPos != nullptr) aPos->Item += g - aFirst;
        aFirst = g;
      }
      std::memcpy(aNode + fL.LeafKey[aFirst - g], aSibling + fL.LeafKey[siblingFirst + siblingCount - g],
                  static_cast<std::size_t>(g) * fL.LeafPair);
      Store(aNode, aFirst - g, aCount + g);
      zvSetIbhKeyCount(aSibling, static_cast<uint16_t>(siblingCount - g));
      std::memcpy(aParent + fL.InternalKey[aPointer - 1], aSibling + fL.LeafKey[siblingFirst + siblingCount - g - 1],
                  fL.NodeKeyLength);
      return;
    }
    if (fL.MaxLeaf - aCount - aFirst < g) {
      const int32_t newFirst = (fL.MaxLeaf - g - aCount) / 2;
      MoveSlots(aNode, aFirst, aFirst + aCount, newFirst);
      if (aPos != nullptr) aPos->Item += newFirst - aFirst;
      aFirst = newFirst;
    }
    if (aFirst + aCount + g > fL.MaxLeaf) Damaged(u"Leaf borrow beyond capacity");
    std::memcpy(aNode + fL.LeafKey[aFirst + aCount], aSibling + fL.LeafKey[siblingFirst],
                static_cast<std::size_t>(g) * fL.LeafPair);
    Store(aNode, aFirst, aCount + g);
    std::memcpy(aParent + fL.InternalKey[aPointer], aNode + fL.LeafKey[aFirst + aCount + g - 1], fL.NodeKeyLength);
    zvSetIbhFirstSlot(aSibling, static_cast<uint16_t>(siblingFirst + g));
    zvSetIbhKeyCount(aSibling, static_cast<uint16_t>(siblingCount - g));
  }

  TStore& fStore;
  const TzvBstarLayout& fL;
  const TMakeSource& fMakeSource;
};

// aNode: as TzvBstarDeleter::DeleteAt's.
template <class TStore, class TMakeSource>
void zvBstarDeleteAt(TStore& aStore, const TzvBstarLayout& aLayout, const TMakeSource& aMakeSource,
                     TzvBstarPosition* aPos, int32_t aSlot, TzvBlockNumber aBlock, uint8_t* aNode = nullptr) {
  TzvBstarDeleter<TStore, TMakeSource>(aStore, aLayout, aMakeSource).DeleteAt(aPos, aSlot, aBlock, aNode);
}
