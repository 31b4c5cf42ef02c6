// Blocks of an index file: the 40-byte index block header every block starts with, the verified read through which
// every index-file block is taken, node creation and the checks a node header passes before any slot is addressed.
//
// Layout (little-endian): signature "ZVIH" (0), own block number (4), LSN (8), change counter (16, signed 64-bit),
// previous leaf (24) and next leaf (28) as signed 32-bit block numbers (-1: none), first used slot (32, u16), key
// count (34, u16), node type (36: 1 internal, 2 leaf), index number (37). Node bodies start at byte 40.
//
// The change counter names one version of a node: its high 32 bits are a tag drawn when the node is made, the low
// 32 bits count the times it was taken for writing. Tags come from a generator seeded by the OS (never a clock) so
// that a stale position does not mistake a reused node for its former self.
#pragma once

#include <cstdint>

#include "zvsrBufferManager.h"
#include "zvsrIndexEngine.h"

inline constexpr uint32_t zvcIndexBlockHeaderSize = 40;
inline constexpr uint32_t zvcIbhChangeCounter = 16;
inline constexpr uint32_t zvcIbhPrevLeaf = 24;
inline constexpr uint32_t zvcIbhNextLeaf = 28;
inline constexpr uint32_t zvcIbhFirstSlot = 32;
inline constexpr uint32_t zvcIbhKeyCount = 34;
inline constexpr uint32_t zvcIbhNodeType = 36;
inline constexpr uint32_t zvcIbhIndexNumber = 37;
inline constexpr TzvBlockSignature zvcIndexBlockSignature = {'Z', 'V', 'I', 'H'};
// The largest index number a node can carry (one byte).
inline constexpr int32_t zvcMaxIndexNumber = 255;

enum class TzvIndexNodeType : uint8_t { intInternal = 1, intLeaf = 2 };

inline int64_t zvIbhChangeCounter(const void* aBlock) noexcept {
  return zvBlockField<int64_t>(aBlock, zvcIbhChangeCounter);
}
inline void zvSetIbhChangeCounter(void* aBlock, int64_t aValue) noexcept {
  zvSetBlockField(aBlock, zvcIbhChangeCounter, aValue);
}
inline int32_t zvIbhPrevLeaf(const void* aBlock) noexcept {
  return zvBlockField<int32_t>(aBlock, zvcIbhPrevLeaf);
}
inline void zvSetIbhPrevLeaf(void* aBlock, int32_t aValue) noexcept {
  zvSetBlockField(aBlock, zvcIbhPrevLeaf, aValue);
}
inline int32_t zvIbhNextLeaf(const void* aBlock) noexcept {
  return zvBlockField<int32_t>(aBlock, zvcIbhNextLeaf);
}
inline void zvSetIbhNextLeaf(void* aBlock, int32_t aValue) noexcept {
  zvSetBlockField(aBlock, zvcIbhNextLeaf, aValue);
}
inline uint16_t zvIbhFirstSlot(const void* aBlock) noexcept {
  return zvBlockField<uint16_t>(aBlock, zvcIbhFirstSlot);
}
inline void zvSetIbhFirstSlot(void* aBlock, uint16_t aValue) noexcept {
  zvSetBlockField(aBlock, zvcIbhFirstSlot, aValue);
}
inline uint16_t zvIbhKeyCount(const void* aBlock) noexcept {
  return zvBlockField<uint16_t>(aBlock, zvcIbhKeyCount);
}
inline void zvSetIbhKeyCount(void* aBlock, uint16_t aValue) noexcept {
  zvSetBlockField(aBlock, zvcIbhKeyCount, aValue);
}
inline uint8_t zvIbhNodeType(const void* aBlock) noexcept {
  return zvBlockField<uint8_t>(aBlock, zvcIbhNodeType);
}
inline uint8_t zvIbhIndexNumber(const void* aBlock) noexcept {
  return zvBlockField<uint8_t>(aBlock, zvcIbhIndexNumber);
}
inline bool zvIsIndexBlock(const void* aBlock) noexcept {
  return zvBlockSignature(aBlock) == zvcIndexBlockSignature;
}
inline bool zvIsLeafNode(const void* aBlock) noexcept {
  return zvIbhNodeType(aBlock) == static_cast<uint8_t>(TzvIndexNodeType::intLeaf);
}

// Adds one to a change counter (a carry out of the low half goes into the tag).
inline void zvAdvanceChangeCounter(void* aBlock) noexcept {
  zvSetIbhChangeCounter(aBlock, static_cast<int64_t>(static_cast<uint64_t>(zvIbhChangeCounter(aBlock)) + 1u));
}

// A fresh change counter: a random tag in the high half, 0 in the low half.
int64_t zvNewChangeCounterTag();

// The image of index-file block aBlockNumber as aTrans sees it, writable when aForWriting (its change counter then
// grows by one). 15409 when the transaction cannot see the block, 15424 when it is not an index block or carries
// another number; both as EzvBaseIndexEngineException naming the file and block. aRelease must be called when done.
// aDeclared (with aForWriting): fetched for declared changes (TzvBlockAccess::GetBlockForDeclaredChanges) with the
// node header declared; the caller declares every other change.
PzvBlock ReadVfyInxBlock(TzvBaseTransaction* aTrans, TzvBlockAccess* aFile, int32_t aOwnerID,
                         TzvReleaseMethod& aRelease, TzvBlockNumber aBlockNumber, bool aForWriting,
                         bool aDeclared = false);

// ReadVfyInxBlock for reading where aTrans holds the block for its writes and the hold serves it
// (TzvBlockAccess::GetHeldBlock): the same image with the same checks. Nil, nothing taken, where the hold does not
// serve or the block fails a check: the caller then reads it with ReadVfyInxBlock, which raises what it finds.
PzvBlock zvHeldInxBlock(TzvBaseTransaction* aTrans, TzvBlockAccess* aFile, int32_t aOwnerID, TzvReleaseMethod& aRelease,
                        TzvBlockNumber aBlockNumber);

// The writable image of index-file block aBlockNumber, which aTrans (not nil) changed, where the cache's writer's
// window hands it out without the cache lock (TzvBufferManager::bmWriteHit: the copy of aTrans's current level, or
// the one below keeping that level's saved image), as ReadVfyInxBlock with aForWriting would fetch it; nil otherwise,
// nothing taken. Neither verified nor its change counter moved: only for a caller that recognises the image it gets
// (the address and contents it left there itself) and else takes the block with ReadVfyInxBlock.
PzvBlock zvOwnInxBlockForWriting(TzvBaseTransaction* aTrans, TzvBlockAccess* aFile, TzvReleaseMethod& aRelease,
                                 TzvBlockNumber aBlockNumber) noexcept;

// Writes the header of a new node into a block image that already carries its own number: links -1, the type,
// first slot 0, count 0, the index number (above 255: a range error) and a fresh change counter.
void zvFormatNode(PzvBlock aBlock, bool aLeaf, int32_t aIndexNumber);

// A new node of the index behind aHeader, formatted and writable; the index's page count grows by one.
PzvBlock zvNewNode(TzvBaseIndexHeaderAccess* aHeader, int32_t aOwnerID, int32_t aIndexNumber, bool aLeaf,
                   TzvReleaseMethod& aRelease);

// The checks a node read from the file passes before any of its slots is addressed: the node type, the index
// number, an internal node using slots from 0 with at most aMaxInternal keys, a leaf window within aMaxLeaf slots.
// 15424 otherwise, naming the file and block.
void zvVerifyNode(const uint8_t* aBlock, TzvBlockAccess* aFile, TzvBlockNumber aBlockNumber, int32_t aIndexNumber,
                  int32_t aMaxInternal, int32_t aMaxLeaf);
// Raises the 15424 of an invalid index block.
[[noreturn]] void zvRaiseNotIndexBlock(TzvBlockAccess* aFile, TzvBlockNumber aBlockNumber);
