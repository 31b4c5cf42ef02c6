/*
 * Changes leaves and internal nodes in place: opening slots, moving entries between leaves and
 * splitting full nodes. A leaf's entries form one contiguous window whose first slot and count
 * stand in the header, so room can be made on either side; an internal node's pairs start at a
 * fixed offset and only shift up. Opening a leaf slot makes the gap and counts it, but its bytes
 * stay stale until zvLeafWriteEntry fills them. zvLeafSplit opens its slot the same way, so it too
 * leaves the entry unwritten.
 */
#include "zvseBstarNode.h"

namespace {

[[noreturn]] void DamagedNode(const char16_t* aWhat) {
  throw EAssertionFailed(TzvString(aWhat));
}

} // namespace

int32_t zvLeafOpenSlot(uint8_t* aLeaf, const TzvBstarLayout& aLayout, int32_t aSlot) {
  const int32_t m = aLayout.MaxLeaf;
  int32_t first = zvIbhFirstSlot(aLeaf);
  const int32_t count = zvIbhKeyCount(aLeaf);
  int32_t p = aSlot;
  // The insertion slot may equal first + count, which appends; a full leaf has to be split
  // instead.
  if (count >= m || first + count > m || p < first || p > first + count)
    DamagedNode(u"Leaf insertion outside its window");
  if (p > first + count / 2) {
    if (first + count < m) {
      zvLeafMoveSlots(aLeaf, aLayout, p, first + count, p + 1);
    } else {
      // The window touches the end: recentre it, moving the lower part down first.
      const int32_t newFirst = (m - count - 1) / 2;
      // With 10 slots, entries in 4 .. 9 and p = 9, newFirst is 1 and shift 3: slots 4 .. 8 go to
      // 1 .. 5, slot 9 goes to 7, and slot 6 is the gap.
      const int32_t shift = first - newFirst;
      zvLeafMoveSlots(aLeaf, aLayout, first, p, newFirst);
      // The upper part lands on slots the lower part has just left, hence the order. With shift 1
      // it stays where it is, as the lower part's move alone opens the gap at p - 1.
      if (shift != 1 && p != m) zvLeafMoveSlots(aLeaf, aLayout, p, m, p - shift + 1);
      p -= shift;
      first = newFirst;
    }
  } else if (first == 0) {
    // The window touches the start: recentre it, moving the upper part up first.
    const int32_t newFirst = (m - count - 1) / 2;
    // With 10 slots, entries in 0 .. 4 and p = 1, newFirst is 2: slots 1 .. 4 go to 4 .. 7, slot 0
    // goes to 2, and slot 3 is the gap. An empty leaf moves nothing and gets its first entry near
    // the middle.
    zvLeafMoveSlots(aLeaf, aLayout, p, count, p + newFirst + 1);
    zvLeafMoveSlots(aLeaf, aLayout, 0, p, newFirst);
    p += newFirst;
    first = newFirst;
  } else {
    zvLeafMoveSlots(aLeaf, aLayout, first, p, first - 1);
    --p;
    --first;
  }
  zvSetIbhFirstSlot(aLeaf, static_cast<uint16_t>(first));
  zvSetIbhKeyCount(aLeaf, static_cast<uint16_t>(count + 1));
  return p;
}

// Copies aKeyLength bytes, which must not exceed DescKeyLength. A 33-byte key is stored in 36, and
// its 3 padding bytes keep their old content.
void zvLeafWriteEntry(uint8_t* aLeaf, const TzvBstarLayout& aLayout, int32_t aSlot, const void* aKey,
                      uint32_t aKeyLength, TzvRefNr aRefNr) {
  std::memcpy(aLeaf + aLayout.LeafKey[aSlot], aKey, aKeyLength);
  if (!aLayout.KeysAreRefs) zvSetBlockField(aLeaf, aLayout.LeafKeyRef[aSlot], aRefNr);
}

int32_t zvLeafTakeFirst(uint8_t* aLeft, uint8_t* aRight, const TzvBstarLayout& aLayout, int32_t aCount) {
  int32_t leftFirst = zvIbhFirstSlot(aLeft);
  const int32_t leftCount = zvIbhKeyCount(aLeft);
  const int32_t rightFirst = zvIbhFirstSlot(aRight);
  const int32_t rightCount = zvIbhKeyCount(aRight);
  // aCount must stay below rightCount, so aRight is never emptied here.
  if (aCount < 1 || aCount >= rightCount || leftCount + aCount > aLayout.MaxLeaf ||
      leftFirst + leftCount > aLayout.MaxLeaf || rightFirst + rightCount > aLayout.MaxLeaf)
    DamagedNode(u"Entries moved between leaves without room");
  // With 10 slots, a left window of 4 .. 7 and 3 entries to take, the end would be 11, so the
  // window moves to 0 .. 3 and the new entries fill 4 .. 6.
  if (leftFirst + leftCount + aCount > aLayout.MaxLeaf) {
    zvLeafMoveSlots(aLeft, aLayout, leftFirst, leftFirst + leftCount, 0);
    leftFirst = 0;
    zvSetIbhFirstSlot(aLeft, 0);
  }
  std::memcpy(aLeft + aLayout.LeafKey[leftFirst + leftCount], aRight + aLayout.LeafKey[rightFirst],
              static_cast<std::size_t>(aCount) * aLayout.LeafPair);
  zvSetIbhKeyCount(aLeft, static_cast<uint16_t>(leftCount + aCount));
  // Only the header changes: the remaining entries keep their slots, and the gap in front serves
  // later insertions.
  zvSetIbhFirstSlot(aRight, static_cast<uint16_t>(rightFirst + aCount));
  zvSetIbhKeyCount(aRight, static_cast<uint16_t>(rightCount - aCount));
  return leftFirst + leftCount + aCount - 1;
}

TzvLeafSplitTarget zvLeafSplit(uint8_t* aLeft, TzvBlockNumber aLeftNumber, uint8_t* aRight, TzvBlockNumber aRightNumber,
                               const TzvBstarLayout& aLayout, int32_t aSlot) {
  const int32_t maxLeaf = aLayout.MaxLeaf;
  if (zvIbhFirstSlot(aLeft) != 0 || zvIbhKeyCount(aLeft) != maxLeaf || aSlot < 0 || aSlot > maxLeaf)
    DamagedNode(u"Leaf split of a leaf that is not full");
  int32_t m = maxLeaf / 2;
  // For an odd capacity the half that receives the new entry starts out smaller. With 5 slots,
  // aSlot 1 splits 2 and 3 and aSlot 4 splits 3 and 2; both end as 3 and 3.
  if ((maxLeaf & 1) != 0 && aSlot > m) ++m;
  const int32_t rightFirst = m / 2;
  std::memcpy(aRight + aLayout.LeafKey[rightFirst], aLeft + aLayout.LeafKey[m],
              static_cast<std::size_t>(maxLeaf - m) * aLayout.LeafPair);
  zvSetIbhFirstSlot(aRight, static_cast<uint16_t>(rightFirst));
  zvSetIbhKeyCount(aRight, static_cast<uint16_t>(maxLeaf - m));
  zvSetIbhKeyCount(aLeft, static_cast<uint16_t>(m));
  // aRight has to take over the old successor before aLeft's link is overwritten with aRight's
  // number.
  zvSetIbhNextLeaf(aRight, zvIbhNextLeaf(aLeft));
  zvSetIbhPrevLeaf(aRight, static_cast<int32_t>(aLeftNumber));
  zvSetIbhNextLeaf(aLeft, static_cast<int32_t>(aRightNumber));

  TzvLeafSplitTarget target;
  // Slots above m are renumbered to aRight's window. At aSlot == m the entry fits either leaf, as
  // the last of aLeft or the first of aRight, and goes left only when aLeft is the smaller.
  if (aSlot > m)
    target = {true, zvLeafOpenSlot(aRight, aLayout, aSlot - m + rightFirst)};
  else if (aSlot == m && m < maxLeaf - m)
    target = {false, zvLeafOpenSlot(aLeft, aLayout, m)};
  else if (aSlot == m)
    target = {true, zvLeafOpenSlot(aRight, aLayout, rightFirst)};
  else
    target = {false, zvLeafOpenSlot(aLeft, aLayout, aSlot)};
  const int32_t minFill = (maxLeaf + 1) / 2;
  if (zvIbhKeyCount(aLeft) < minFill || zvIbhKeyCount(aRight) < minFill)
    DamagedNode(u"Leaf split left a half under-filled");
  return target;
}

void zvInternalInsert(uint8_t* aNode, const TzvBstarLayout& aLayout, int32_t aIndex, const uint8_t* aKey,
                      int32_t aRightChild) {
  const int32_t count = zvIbhKeyCount(aNode);
  if (count >= aLayout.MaxInternal || aIndex < 0 || aIndex > count) DamagedNode(u"Internal insertion outside the node");
  // Keys aIndex .. count - 1 with the pointers after them are one contiguous run.
  std::memmove(aNode + aLayout.InternalKey[aIndex + 1], aNode + aLayout.InternalKey[aIndex],
               static_cast<std::size_t>(count - aIndex) * aLayout.InternalPair);
  // The pointer at aIndex stays in place as the left child of the new key; aRightChild becomes its
  // right one.
  std::memcpy(aNode + aLayout.InternalKey[aIndex], aKey, aLayout.NodeKeyLength);
  zvSetBlockField(aNode, aLayout.TreePointer[aIndex + 1], aRightChild);
  zvSetIbhKeyCount(aNode, static_cast<uint16_t>(count + 1));
}

void zvInternalSplit(uint8_t* aNode, uint8_t* aNew, const TzvBstarLayout& aLayout, int32_t aIndex, const uint8_t* aKey,
                     int32_t aRightChild, uint8_t* aScratch, uint8_t* aSeparatorOut) {
  const int32_t maxInternal = aLayout.MaxInternal;
  if (zvIbhKeyCount(aNode) != maxInternal || aIndex < 0 || aIndex > maxInternal)
    DamagedNode(u"Internal split of a node that is not full");
  const uint32_t s = aLayout.InternalPair;
  // The node's pairs with one more pair, laid out as a node of MaxInternal + 1 keys from byte 40 on.
  const std::size_t body = static_cast<std::size_t>(maxInternal) * s + 4;
  // Building the overfull node in aScratch lets one cut serve every aIndex, even when the new key
  // is itself the one carried up.
  std::memcpy(aScratch + zvcIndexBlockHeaderSize, aNode + zvcIndexBlockHeaderSize, body);
  const std::size_t keyAt = zvcIndexBlockHeaderSize + 4 + static_cast<std::size_t>(aIndex) * s;
  std::memmove(aScratch + keyAt + s, aScratch + keyAt, static_cast<std::size_t>(maxInternal - aIndex) * s);
  std::memcpy(aScratch + keyAt, aKey, aLayout.NodeKeyLength);
  zvSetBlockField(aScratch, keyAt + aLayout.NodeKeyLength, aRightChild);

  // With MaxInternal 4 the scratch holds 5 keys: aNode keeps 2, key 2 goes up and aNew gets 2. The
  // separator remains in neither node.
  const int32_t h = maxInternal / 2;
  const auto pointerAt = [&](int32_t i) { return zvcIndexBlockHeaderSize + static_cast<std::size_t>(i) * s; };
  // The node: pointers 0 .. h and keys 0 .. h - 1.
  std::memcpy(aNode + zvcIndexBlockHeaderSize, aScratch + zvcIndexBlockHeaderSize, static_cast<std::size_t>(h) * s + 4);
  zvSetIbhKeyCount(aNode, static_cast<uint16_t>(h));
  // Key h is carried up.
  std::memcpy(aSeparatorOut, aScratch + pointerAt(h) + 4, aLayout.NodeKeyLength);
  // The new node: pointers h + 1 .. MaxInternal + 1 and keys h + 1 .. MaxInternal.
  std::memcpy(aNew + zvcIndexBlockHeaderSize, aScratch + pointerAt(h + 1),
              static_cast<std::size_t>(maxInternal - h) * s + 4);
  // Of aNew's header only the key count is set here.
  zvSetIbhKeyCount(aNew, static_cast<uint16_t>(maxInternal - h));
}
