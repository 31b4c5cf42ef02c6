/*
 * Hands out the nodes of one index as raw block images, to a change that rewrites them and to
 * searches that read them. In the store, a block's release method goes to fTaken or the release
 * list, while Place notes its image in a ring of eight entries that Read and Write search first.
 * The two are separate: an image pushed out of the ring or forgotten keeps its block referenced
 * until the change ends. The reader keeps a single node, so a pointer from it is good until
 * another node is fetched.
 */
#include "zvseBstarBlockStore.h"

#include <algorithm>

#include "zvllConst.h"
#include "zvsdKeyEngine.h"
#include "zvseBstarNode.h"

void TzvBstarBlockStore::FreeHeader() noexcept {
  fHeader->Free();
}

// Header() comes here while fHeader is null; storing the access there makes later calls reuse it.
// The ownership flag is set after creation, so if creation throws, the destructor has nothing to
// free.
TzvBaseIndexHeaderAccess* TzvBstarBlockStore::MakeHeader() {
  fHeader = fHeaderOf->CreateIndexHeaderAccess(fTrans, true, true, 0, 0);
  fOwnsHeader = true;
  return fHeader;
}

void TzvBstarBlockStore::Keep(PzvBlock aBlock, const TzvReleaseMethod& aRelease) {
  if (fTakenCount < cTakenNodes && aRelease)
    fTaken[fTakenCount++] = {aBlock, aRelease.rmObject, aRelease.rmCode};
  else
    fReleaseList.Add(aBlock, aRelease);
}

void TzvBstarBlockStore::ListOrRelease(PzvBlock aBlock, TzvReleaseMethod& aRelease) {
  try {
    fReleaseList.Add(aBlock, aRelease);
  } catch (...) {
    aRelease(aBlock);
    throw;
  }
}

uint8_t* TzvBstarBlockStore::Take(TzvBlockNumber aNumber, bool aForWriting, bool aDeclared) {
  TzvReleaseMethod release;
  PzvBlock block = ReadVfyInxBlock(fTrans, fIndex.File, fIndex.OwnerID, release, aNumber, aForWriting, aDeclared);
  // Kept before the check, so a node that zvVerifyNode rejects by throwing is still released with
  // the rest.
  KeepOrRelease(block, release);
  zvVerifyNode(block, fIndex.File, aNumber, fIndex.IndexNumber, fIndex.Layout->MaxInternal, fIndex.Layout->MaxLeaf);
  if (aForWriting) CountNodeChange(block);
  return block;
}

const uint8_t* TzvBstarBlockStore::Read(TzvBlockNumber aNumber) {
  for (int i = 0; i < fHeldCount; ++i)
    if (fHeld[i].Number == aNumber && fHeld[i].Image != nullptr) return fHeld[i].Image;
  return Place(aNumber, Take(aNumber, false), false);
}

const uint8_t* TzvBstarBlockStore::Pass(TzvBlockNumber aNumber) {
  // The node passed before is given up first, so its pointer must not be used after this call.
  fPassed.Release();
  fPassed.Block =
      ReadVfyInxBlock(fTrans, fIndex.File, fIndex.OwnerID, fPassed.Method, aNumber, false);
  zvVerifyNode(fPassed.Block, fIndex.File, aNumber, fIndex.IndexNumber, fIndex.Layout->MaxInternal,
               fIndex.Layout->MaxLeaf);
  return fPassed.Block;
}

uint8_t* TzvBstarBlockStore::Write(TzvBlockNumber aNumber) {
  THeld* known = nullptr;
  for (int i = 0; i < fHeldCount; ++i)
    if (THeld& held = fHeld[i]; held.Number == aNumber && held.Image != nullptr) {
      if (held.Writable) {
        // A caller that does not declare its changes may change any byte of it.
        if (held.Declared) {
          // The range covers the whole node and must be declared while its old bytes are still in
          // place. Clearing the flag afterwards spares later calls the same declaration.
          WillChange(held.Image, 0, UINT32_MAX);
          held.Declared = false;
        }
        return held.Image;
      }
      known = &held;
      break;
    }
  if (known == nullptr) return Place(aNumber, Take(aNumber, true), true);
  // A node read before: the store's reference stands for its writable image too, so a bulk change's first copy may
  // take the committed memory over (a second reference would make it copy). A node the cache no longer finds
  // (never, while it is held) is taken afresh.
  PzvBlock writable = nullptr;
  fIndex.File->DirtyBlock(aNumber, fTrans, writable);
  if (writable != nullptr) {
    zvAdvanceChangeCounter(writable);
    CountNodeChange(writable);
  } else {
    writable = Take(aNumber, true);
  }
  // The entry is updated in place, so the ring keeps one image per node. The address may differ
  // from the one Read returned, so callers go on with the pointer returned here. Take does not
  // touch the ring, which keeps this entry pointer valid.
  known->Image = writable;
  known->Writable = true;
  return writable;
}

uint8_t* TzvBstarBlockStore::WriteKnown(TzvBlockNumber aNumber, const uint8_t* aImage, int64_t aCounter) {
  if (aImage == nullptr || zvDeclaredChangesPay(fTrans) || Holds(aNumber)) return nullptr;
  TzvReleaseMethod release;
  PzvBlock block = zvOwnInxBlockForWriting(fTrans, fIndex.File, release, aNumber);
  if (block == nullptr) return nullptr;
  // The address alone proves too little, since the cache may have put another block or a newer
  // image in the same memory; the counter, block kind and block number must agree as well.
  if (block != aImage || zvIbhChangeCounter(block) != aCounter || !zvIsIndexBlock(block) ||
      zvBlockThisBlock(block) != aNumber) {
    release(block);
    return nullptr;
  }
  // From here the counter the caller remembered is out of date; it must note the new one before it
  // tries this route again.
  zvAdvanceChangeCounter(block);
  KeepOrRelease(block, release);
  CountNodeChange(block);
  return Place(aNumber, block, true);
}

uint8_t* TzvBstarBlockStore::TakeDeclared(TzvBlockNumber aNumber) {
  // A node this store took for declared changes already is handed out as it is: the caller declares what it changes.
  for (int i = 0; i < fHeldCount; ++i)
    if (const THeld& held = fHeld[i]; held.Number == aNumber && held.Image != nullptr && held.Writable && held.Declared)
      return held.Image;
  // Only into the store's own room, where WillChange finds the node's release method.
  if (fTakenCount >= cTakenNodes || Holds(aNumber)) return Write(aNumber);
  uint8_t* image = Place(aNumber, Take(aNumber, true, true), true);
  // Place has already moved fNextHeld on, so the new entry is one slot back: 3 gives (3 + 7) % 8 =
  // 2, and 0 wraps to 7.
  fHeld[(fNextHeld + cHeldNodes - 1) % cHeldNodes].Declared = true;
  fDeclared = true;
  return image;
}

// Finds the node by its image address among the blocks in fTaken. An image not found there is
// passed over silently, which is why nodes are taken or adopted for declared changes only while
// fTaken has room.
void TzvBstarBlockStore::DeclareChange(const uint8_t* aNode, uint32_t aFrom, uint32_t aTo) {
  for (int i = 0; i < fTakenCount; ++i)
    if (fTaken[i].Block == aNode) {
      TzvReleaseMethod release;
      release.rmObject = fTaken[i].Object;
      release.rmCode = fTaken[i].Code;
      zvWillChangeBlock(release, aFrom, aTo);
      return;
    }
}

// False means no image is noted; the block may still be referenced if its entry was overwritten by
// a later node.
bool TzvBstarBlockStore::Holds(TzvBlockNumber aNumber) const noexcept {
  for (int i = 0; i < fHeldCount; ++i)
    if (fHeld[i].Number == aNumber && fHeld[i].Image != nullptr) return true;
  return false;
}

uint8_t* TzvBstarBlockStore::Adopt(TzvBlockNumber aNumber, PzvBlock aImage, const TzvReleaseMethod& aRelease,
                                   bool aDeclared) {
  // Thrown before anything is kept, so the block still belongs to the caller.
  if (aDeclared && !CanAdoptDeclared()) throw EAssertionFailed(u"Declared node adopted beyond the store's room");
  Keep(aImage, aRelease);
  CountNodeChange(static_cast<const uint8_t*>(aImage));
  uint8_t* image = Place(aNumber, static_cast<uint8_t*>(aImage), true);
  if (aDeclared) {
    fHeld[(fNextHeld + cHeldNodes - 1) % cHeldNodes].Declared = true;
    fDeclared = true;
  }
  return image;
}

uint8_t* TzvBstarBlockStore::Place(TzvBlockNumber aNumber, uint8_t* aImage, bool aWritable) noexcept {
  // Only for a node not held (a freed one was forgotten): the oldest entry gives way.
  fHeld[fNextHeld] = {aNumber, aImage, aWritable, false};
  // After eight nodes the index is back at 0, so the ninth replaces the first while fHeldCount
  // stays at 8. Placing a number twice would leave two images, and the lookups would return
  // whichever sits in the lower slot.
  fNextHeld = fNextHeld + 1 < cHeldNodes ? fNextHeld + 1 : 0;
  if (fHeldCount < cHeldNodes) ++fHeldCount;
  return aImage;
}

void TzvBstarBlockStore::Forget(TzvBlockNumber aNumber) noexcept {
  for (int i = 0; i < fHeldCount; ++i)
    if (THeld& held = fHeld[i]; held.Number == aNumber) {
      // The slot keeps its number but lookups skip a null image, so a new node that gets the same
      // block number is noted in a slot of its own.
      held.Image = nullptr;
      held.Writable = false;
    }
}

uint8_t* TzvBstarBlockStore::NewNode(bool aLeaf, TzvBlockNumber& aNumber) {
  TzvReleaseMethod release;
  PzvBlock block = zvNewNode(Header(), fIndex.OwnerID, fIndex.IndexNumber, aLeaf, release);
  KeepOrRelease(block, release);
  // Counted even for a leaf, unlike a node merely taken for writing.
  CountNodeChange(static_cast<const uint8_t*>(block), true);
  aNumber = zvBlockThisBlock(block);
  return Place(aNumber, block, true);
}

void TzvBstarBlockStore::FreeNode(TzvBlockNumber aNumber) {
  Forget(aNumber);
  // Not verified as a node: an internal root that lost its last key is given back with a count of 0.
  TzvReleaseMethod release;
  PzvBlock block = ReadVfyInxBlock(fTrans, fIndex.File, fIndex.OwnerID, release, aNumber, true);
  KeepOrRelease(block, release);
  CountNodeChange(static_cast<const uint8_t*>(block), true);
  TzvBaseIndexHeaderAccess* header = Header();
  header->FileHeader()->DeleteBlock(fTrans, block);
  const uint32_t pages = header->GetIndexPageCount();
  // The count is unsigned: at 0 it stays 0 instead of wrapping round to 4294967295.
  header->SetIndexPageCount(pages > 0 ? pages - 1 : 0);
}

int64_t TzvBstarBlockStore::Root() {
  // A separate flag is needed because -1 is a real answer, the root of an empty index.
  if (!fRootKnown) KnowRoot(zvBstarRoot(Header()));
  return fRoot;
}

uint8_t* TzvBstarBlockStore::Scratch() {
  // One internal pair more than a block, so a node image fits together with an entry that would
  // overflow it. The buffer is the caller's and is only ever enlarged here.
  const std::size_t size = fIndex.File->fiBlockSizeBytes() + fIndex.Layout->InternalPair;
  if (fScratch.size() < size) fScratch.resize(size);
  return fScratch.data();
}

// Each call returns the same buffer, so a second key written to it replaces the first.
uint8_t* TzvBstarBlockStore::TempKey() {
  if (fTempKey.size() < fIndex.Layout->NodeKeyLength) fTempKey.resize(fIndex.Layout->NodeKeyLength);
  return fTempKey.data();
}

const uint8_t* TzvBstarBlockReader::Fetch(TzvBlockNumber aNumber) {
  Release();
  fHeld.Block = ReadVfyInxBlock(fTrans, fIndex.File, fIndex.OwnerID, fHeld.Method, aNumber, false);
  fHeldNumber = aNumber;
  zvVerifyNode(fHeld.Block, fIndex.File, aNumber, fIndex.IndexNumber, fIndex.Layout->MaxInternal,
               fIndex.Layout->MaxLeaf);
  return fHeld.Block;
}

const uint8_t* TzvBstarBlockReader::FetchHeld(TzvBlockNumber aNumber) {
  TzvReleaseMethod release;
  PzvBlock block = zvHeldInxBlock(fTrans, fIndex.File, fIndex.OwnerID, release, aNumber);
  if (block == nullptr) return Fetch(aNumber);
  // The old node is given up once the new one is in hand; on the null path above, Fetch does the
  // releasing.
  Release();
  fHeld.Block = block;
  fHeld.Method = release;
  fHeldNumber = aNumber;
  zvVerifyNode(fHeld.Block, fIndex.File, aNumber, fIndex.IndexNumber, fIndex.Layout->MaxInternal,
               fIndex.Layout->MaxLeaf);
  return fHeld.Block;
}

void TzvBstarBlockReader::Release() {
  fHeld.Release();
}

uint32_t TzvBstarBlockReader::LeafChainLimit() const noexcept {
  const TzvBaseFile* file = fIndex.File->baFile;
  // The larger of the two counts, so a walk is not cut short by the smaller: 100 and 130 give 130.
  return std::max(file->fiUsedBlocks, file->fiTransUsedBlocks);
}

int32_t TzvBstarBlockReader::CompareLeafEntries(const uint8_t* aLeft, const uint8_t* aRight) const {
  // Without a key engine all entries compare equal, so no chain looks as if it runs backwards.
  if (fIndex.Keys == nullptr) return 0;
  const int32_t c = fIndex.Keys->CompareKey(aLeft, aRight);
  if (c != 0 || !fIndex.Layout->AddKeyRefs) return c;
  // Both arguments point at an entry's key, so the reference is found by its distance from the key
  // in the first entry: offsets 32 and 48, say, put it 16 bytes on.
  const uint32_t ref = fIndex.Layout->LeafKeyRef[0] - fIndex.Layout->LeafKey[0];
  return zvCompareRefNr(zvBlockField<TzvRefNr>(aLeft, ref), zvBlockField<TzvRefNr>(aRight, ref));
}

void TzvBstarBlockReader::RaiseBrokenLeafChain(TzvBlockNumber aNumber) const {
  throw EzvBaseIndexEngineException(zvrcNotIndexBlock,
                                    u"Block just read from file is not a valid index block [%s, block %d]: the leaf "
                                    u"chain goes back against its key order or runs past the blocks of the file",
                                    {fIndex.File->fiName(), static_cast<int64_t>(aNumber)});
}
