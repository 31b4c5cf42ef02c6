/*
 * Takes blocks of an index file as B*-tree nodes: it fetches a block and checks its signature and
 * own number, formats new nodes, and tests a node's header against the tree's limits.
 * ReadVfyInxBlock raises on a bad block, while zvHeldInxBlock and zvOwnInxBlockForWriting answer
 * nil so that their caller can fall back on it. A block that was read still has to pass
 * zvVerifyNode before its slots are used, as node type, index number and slot window are tested
 * only there. The tag generator is shared by all callers and guarded by a lock.
 */
#include "zvseIndexBlock.h"

#include <mutex>
#include <random>

#include "zvllConst.h"
#include "zvllSysUtils.h"

namespace {

// One generator for all tags, seeded once from the OS's random source.
std::mutex gTagLock;
// Seeded on the first call only. The generator's state changes with each draw and has no locking
// of its own, so gTagLock must be held around the draw.
std::mt19937_64& TagGenerator() {
  static std::mt19937_64 generator = [] {
    uint64_t seed[4];
    zvGetRandomBytes(seed, sizeof(seed));
    std::seed_seq seq{seed[0], seed[1], seed[2], seed[3]};
    return std::mt19937_64(seq);
  }();
  return generator;
}

} // namespace

int64_t zvNewChangeCounterTag() {
  uint64_t tag;
  {
    std::lock_guard<std::mutex> guard(gTagLock);
    tag = TagGenerator()() >> 32;
  }
  // Shifting down and up again clears the low half, where the writes are counted: a draw of
  // 0x1122334455667788 gives 0x1122334400000000.
  return static_cast<int64_t>(tag << 32);
}

void zvRaiseNotIndexBlock(TzvBlockAccess* aFile, TzvBlockNumber aBlockNumber) {
  throw EzvBaseIndexEngineException(zvrcNotIndexBlock,
                                    u"Block just read from file is not a valid index block [%s, block %d]",
                                    {aFile->fiName(), static_cast<int64_t>(aBlockNumber)});
}

namespace {

// The error paths of ReadVfyInxBlock, apart so that the read itself needs no frame for them.
[[noreturn, gnu::noinline]] void RaiseInvalidIndexBlockNumber(TzvBlockAccess* aFile, TzvBlockNumber aBlockNumber) {
  throw EzvBaseIndexEngineException(zvrcInvalidBlockNumber,
                                    u"Block number is either < 0, or >= number of blocks in file [%s, block %d]",
                                    {aFile->fiName(), static_cast<int64_t>(aBlockNumber)});
}

[[noreturn, gnu::noinline]] void ReleaseNotIndexBlock(TzvBlockAccess* aFile, TzvReleaseMethod& aRelease,
                                                      PzvBlock aBlock, TzvBlockNumber aBlockNumber) {
  // The release comes before the throw, since the caller gets no block back and could not tell
  // that one is held.
  aRelease(aBlock);
  zvRaiseNotIndexBlock(aFile, aBlockNumber);
}

} // namespace

PzvBlock ReadVfyInxBlock(TzvBaseTransaction* aTrans, TzvBlockAccess* aFile, int32_t aOwnerID,
                         TzvReleaseMethod& aRelease, TzvBlockNumber aBlockNumber, bool aForWriting, bool aDeclared) {
  if (!aFile->ValidBlock(aBlockNumber, aTrans)) [[unlikely]]
    RaiseInvalidIndexBlockNumber(aFile, aBlockNumber);
  // Declared: the node header (links, window, change counter) at once.
  PzvBlock block = aForWriting && aDeclared
                       ? aFile->GetBlockForDeclaredChanges(aTrans, aBlockNumber, aOwnerID, zvcIndexBlockHeaderSize,
                                                           aRelease)
                       : aFile->GetBlock(aTrans, aBlockNumber, aOwnerID, aForWriting, aRelease);
  if (!zvIsIndexBlock(block) || zvBlockThisBlock(block) != aBlockNumber) [[unlikely]]
    ReleaseNotIndexBlock(aFile, aRelease, block, aBlockNumber);
  // The counter moves only once the block has passed both checks, so a rejected block does not
  // count as written.
  if (aForWriting) zvAdvanceChangeCounter(block);
  return block;
}

PzvBlock zvHeldInxBlock(TzvBaseTransaction* aTrans, TzvBlockAccess* aFile, int32_t aOwnerID, TzvReleaseMethod& aRelease,
                        TzvBlockNumber aBlockNumber) {
  if (!aFile->ValidBlock(aBlockNumber, aTrans)) return nullptr;
  PzvBlock block = aFile->GetHeldBlock(aTrans, aBlockNumber, aOwnerID, aRelease);
  if (block == nullptr) return nullptr;
  if (!zvIsIndexBlock(block) || zvBlockThisBlock(block) != aBlockNumber) [[unlikely]] {
    // Nil tells the caller that nothing is held, so the block goes back here and the release
    // method is emptied.
    aRelease(block);
    aRelease.Clear();
    return nullptr;
  }
  return block;
}

PzvBlock zvOwnInxBlockForWriting(TzvBaseTransaction* aTrans, TzvBlockAccess* aFile, TzvReleaseMethod& aRelease,
                                 TzvBlockNumber aBlockNumber) noexcept {
  TzvBaseFile* const file = aFile->baFile;
  // A file holding blocks for its owner gives them back under the cache lock first (the block fetch's rule).
  if (file->fiOwnCount != 0 || aTrans == nullptr) [[unlikely]]
    return nullptr;
  return file->fiBufMgr->bmWriteHit(file, aTrans, aBlockNumber, TzvBufferManager::bmcUndeclared, aRelease);
}

void zvFormatNode(PzvBlock aBlock, bool aLeaf, int32_t aIndexNumber) {
  // The number is stored in one byte, where 256 would turn into 0, so it is refused before the
  // block is touched.
  if (aIndexNumber < 0 || aIndexNumber > zvcMaxIndexNumber) throw ERangeError(u"Index number out of range");
  zvSetBlockSignature(aBlock, zvcIndexBlockSignature);
  zvSetIbhChangeCounter(aBlock, zvNewChangeCounterTag());
  zvSetIbhPrevLeaf(aBlock, -1);
  zvSetIbhNextLeaf(aBlock, -1);
  zvSetIbhFirstSlot(aBlock, 0);
  zvSetIbhKeyCount(aBlock, 0);
  zvSetBlockField<uint8_t>(aBlock, zvcIbhNodeType,
                           static_cast<uint8_t>(aLeaf ? TzvIndexNodeType::intLeaf : TzvIndexNodeType::intInternal));
  zvSetBlockField<uint8_t>(aBlock, zvcIbhIndexNumber, static_cast<uint8_t>(aIndexNumber));
  zvSetBlockField<uint16_t>(aBlock, 38, 0);
}

PzvBlock zvNewNode(TzvBaseIndexHeaderAccess* aHeader, int32_t aOwnerID, int32_t aIndexNumber, bool aLeaf,
                   TzvReleaseMethod& aRelease) {
  // zvFormatNode makes the same test, but by then a block of the file would have been allocated
  // for the node.
  if (aIndexNumber < 0 || aIndexNumber > zvcMaxIndexNumber) throw ERangeError(u"Index number out of range");
  PzvBlock block = aHeader->FileHeader()->GetNewBlock(aHeader->Transaction(), aOwnerID, aRelease);
  zvFormatNode(block, aLeaf, aIndexNumber);
  aHeader->SetIndexPageCount(aHeader->GetIndexPageCount() + 1);
  return block;
}

void zvVerifyNode(const uint8_t* aBlock, TzvBlockAccess* aFile, TzvBlockNumber aBlockNumber, int32_t aIndexNumber,
                  int32_t aMaxInternal, int32_t aMaxLeaf) {
  if (zvIbhIndexNumber(aBlock) != aIndexNumber) zvRaiseNotIndexBlock(aFile, aBlockNumber);
  const int32_t first = zvIbhFirstSlot(aBlock);
  const int32_t count = zvIbhKeyCount(aBlock);
  switch (zvIbhNodeType(aBlock)) {
  case static_cast<uint8_t>(TzvIndexNodeType::intInternal):
    // An internal node reached by a descent holds at least one key.
    if (first != 0 || count < 1 || count > aMaxInternal) zvRaiseNotIndexBlock(aFile, aBlockNumber);
    break;
  case static_cast<uint8_t>(TzvIndexNodeType::intLeaf):
    // Both values come from 16-bit fields and are added as 32-bit integers, so the sum cannot
    // overflow. With aMaxLeaf 500 and first slot 300, 201 keys are refused and 200 pass. An empty
    // leaf can pass too.
    if (first + count > aMaxLeaf) zvRaiseNotIndexBlock(aFile, aBlockNumber);
    break;
  default:
    zvRaiseNotIndexBlock(aFile, aBlockNumber);
  }
}
