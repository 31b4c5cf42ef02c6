/*
 * Stores each BLOB as a chain of whole blocks in the table's BLOB file, the BLOB number being the
 * number of the first block. File names and links to BLOBs of other tables take a single block of
 * their own kind. A call turns the number into a block number, fetches and checks that block, then
 * branches on its kind or follows the next-block fields. The first block holds the length of the
 * whole BLOB, while each block counts its own used bytes, so changes must keep both in step. Block
 * guards hold one block while walking, and a chain counter stops walks that loop.
 */
#include "zvseBlobEngineSimple.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "zvllConst.h"
#include "zvsdStorageEngineDescriptors.h"
#include "zvseBlobEngineSegmented.h"
#include "zvseFileHeader.h"

namespace {

const TzvBlockSignature zvcSimpleBlobSignature = zvMakeSignature("ZVBH");
// Byte offsets in a block: kind (1 byte), next block (4), BLOB length (4), used bytes (2), then
// data. The BLOB length is kept up to date in the first block only; in the blocks Write appends it
// stays 0. The fields are packed without alignment, so they are read and written through the
// zvseGet and zvsePut helpers.
constexpr uint32_t sbbKind = 16, sbbNextBlock = 17, sbbBlobLength = 21, sbbUsedBytes = 25, sbbData = 27;
// Marks the last block of a chain. A zeroed next field would not end a chain, as FetchBlock
// refuses block 0, so NewBlock has to store this value.
constexpr uint32_t zvcSimpleBlobEnd = 0xFFFFFFFFu;
// FetchBlock takes any kind above sbkLink for damage, so a further kind must also move that limit.
constexpr uint8_t sbkData = 0, sbkFile = 1, sbkLink = 2;

using THeader = std::unique_ptr<TzvBaseFileHeaderAccess>;

} // namespace

// Ties the class to its parent's class info and to Make, so that an engine can be created through
// the class info registered at the end.
ZV_DEFINE_CLASSINFO(TzvSimpleBlobEngine, TzvBaseBlobEngine::TClassInfo,
                    (u"TzvSimpleBlobEngine", &TzvBaseBlobEngine::zvClassInfo, &TzvSimpleBlobEngine::Make));

TzvSimpleBlobEngine::TzvSimpleBlobEngine(TzvBaseBlobDescriptor* aDescriptor, const TzvBlockAccessList& aFiles,
                                         TzvBaseTransaction* aTrans)
    : TzvBaseBlobEngine(aDescriptor, aFiles, aTrans) {
  // Above this table version the upper 32 bits of a BLOB number are a counter kept by IncBlobNr;
  // the mask leaves the block number in the lower half.
  if (bseTableVersion > 47004) bbeBlobNrMask = static_cast<TzvBlobNr>(0xFFFFFFFFu);
}

TzvBaseBlobEngine* TzvSimpleBlobEngine::Make(TzvBaseBlobDescriptor* aDescriptor, const TzvBlockAccessList& aFiles,
                                             TzvBaseTransaction* aTrans) {
  return new TzvSimpleBlobEngine(aDescriptor, aFiles, aTrans);
}

// Changes the number without changing the block it leads to: 5 becomes 4294967301 (5 + 2^32),
// which BlockOf masks back to 5. Up to version 47004 the number stays as it is, because nothing
// would mask the counter away again.
void TzvSimpleBlobEngine::IncBlobNr(TzvBlobNr& aBlobNr) {
  if (bseTableVersion <= 47004) return;
  aBlobNr = static_cast<TzvBlobNr>(uint64_t(aBlobNr) + (uint64_t{1} << 32));
}

// Data bytes one block can take: with blocks of 4096 bytes, 4096 - 27 = 4069.
uint32_t TzvSimpleBlobEngine::Capacity() const {
  return bbeBlobFile->fiBlockSizeBytes() - sbbData;
}

// The bound handed to the chain counters. The larger of the two block counts is taken, so that
// blocks added within the running transaction count too.
uint32_t TzvSimpleBlobEngine::ChainLimit() const noexcept {
  return std::max(bbeBlobFile->baFile->fiUsedBlocks, bbeBlobFile->baFile->fiTransUsedBlocks);
}

// Masks off the counter and checks what is left. The range error can only arise where the mask is
// wider than 32 bits; 0 is refused because no BLOB starts at block 0.
TzvBlockNumber TzvSimpleBlobEngine::BlockOf(TzvBlobNr aBlobNr) const {
  const uint64_t number = uint64_t(aBlobNr) & uint64_t(bbeBlobNrMask);
  if (number > 0xFFFFFFFFu)
    throw ERangeError(zvFormat(u"BLOB number %d is outside the range of block numbers", {int64_t(aBlobNr)}));
  if (number == 0)
    throw EzvSimpleBlobEngineException(zvrcInvalidBlobHandle, u"Number is not a valid Zorvane BLOB number [%s, (%d)]",
                                       {bbeBlobFile->fiName(), int64_t(aBlobNr)});
  return static_cast<TzvBlockNumber>(number);
}

// The number reported varies by caller: FetchBlock and ChainOf name the block at fault, the other
// chain walks name the first block of the chain.
void TzvSimpleBlobEngine::Damaged(TzvBlockNumber aNumber) const {
  throw EzvSimpleBlobEngineException(zvrcBlobError, u"Block just read from file is not a valid BLOB data block [%s, %d]",
                                     {bbeBlobFile->fiName(), int64_t(aNumber)});
}

// The one way to an existing block, so that the callers can rely on a known kind and a used count
// within the capacity. The number may come from a caller or from a stored next field; aBlobNr
// serves only the error message. The caller owns the returned block and gives it back through
// aRelease.
PzvBlock TzvSimpleBlobEngine::FetchBlock(TzvBaseTransaction* aTrans, TzvBlockNumber aNumber, bool aDirty,
                                         TzvReleaseMethod& aRelease, TzvBlobNr aBlobNr) const {
  if (aNumber == 0 || aNumber == zvcSimpleBlobEnd)
    throw EzvSimpleBlobEngineException(zvrcInvalidBlobHandle, u"Number is not a valid Zorvane BLOB number [%s, (%d)]",
                                       {bbeBlobFile->fiName(), int64_t(aBlobNr)});
  if (!bbeBlobFile->ValidBlock(aNumber, aTrans))
    throw EzvSimpleBlobEngineException(zvrcInvalidBlockNumber,
                                       u"Block number is either < 0, or >= number of blocks in file [%s, block %d]",
                                       {bbeBlobFile->fiName(), int64_t(aNumber)});
  PzvBlock block = nullptr;
  try {
    block = bbeBlobFile->GetBlock(aTrans, aNumber, bseID, aDirty, aRelease);
  } catch (const EzvBaseException& e) {
    // A block given back to the file (a deleted BLOB's number) no longer carries its own number.
    if (e.ErrorCode() != zvrcCorruptFile) throw;
    Damaged(aNumber);
  }
  // The signature shows that the block belongs to this engine, its own number that it is the block
  // asked for. The used count is checked here because Read copies that many bytes out of the
  // block.
  if (zvBlockSignature(block) != zvcSimpleBlobSignature || zvBlockThisBlock(block) != aNumber ||
      block[sbbKind] > sbkLink || zvseGet16(block, sbbUsedBytes) > Capacity()) {
    // The caller's guard has not received the block yet, so it must be given back here before the
    // exception leaves.
    aRelease(block);
    Damaged(aNumber);
  }
  return block;
}

// Clears all after the common header, which makes BLOB length and used bytes 0, then sets
// signature, kind and end marker. An empty data BLOB is therefore complete as returned, and
// AddBlob has nothing to add.
PzvBlock TzvSimpleBlobEngine::NewBlock(TzvBaseTransaction* aTrans, TzvBaseFileHeaderAccess* aHeader, uint8_t aKind,
                                       TzvReleaseMethod& aRelease) const {
  PzvBlock block = aHeader->GetNewBlock(aTrans, bseID, aRelease);
  std::memset(block + zvcBlockCommonHeaderSize, 0, bbeBlobFile->fiBlockSizeBytes() - zvcBlockCommonHeaderSize);
  zvSetBlockSignature(block, zvcSimpleBlobSignature);
  block[sbbKind] = aKind;
  zvsePut32(block, sbbNextBlock, zvcSimpleBlobEnd);
  return block;
}

// Expects a first block that is not of the data kind: a file BLOB gets a message with its number,
// a link just the error code.
void TzvSimpleBlobEngine::RaiseReadOnly(const uint8_t* aFirst, TzvBlobNr aBlobNr) const {
  if (aFirst[sbbKind] == sbkFile)
    throw EzvSimpleBlobEngineException(zvrcFieldReadOnly, u"Cannot write to a file BLOB [%s, (%d)]",
                                       {bbeBlobFile->fiName(), int64_t(aBlobNr)});
  throw EzvSimpleBlobEngineException(zvrcFieldReadOnly);
}

// The name is stored as a 16-bit byte count followed by 8-bit characters. The count is checked
// against the block before the characters are touched.
TzvString TzvSimpleBlobEngine::FileNameOf(const uint8_t* aFirst) const {
  const uint32_t n = zvseGet16(aFirst, sbbData);
  if (n + 2 > Capacity()) Damaged(zvBlockThisBlock(aFirst));
  return zvseFromName8(std::string_view(reinterpret_cast<const char*>(aFirst + sbbData + 2), n));
}

void TzvSimpleBlobEngine::LinkOf(const uint8_t* aFirst, TzvString& aTableName, TzvBlobNr& aBlobNr) const {
  const uint32_t n = zvseGet32(aFirst, sbbData);
  // The first test guards the second: a damaged count such as 0xFFFFFFFA plus 12 wraps to 6 in 32
  // bits and would pass. The 12 are the 4 bytes of the count and the 8 of the BLOB number.
  if (n > Capacity() || n + 12 > Capacity()) Damaged(zvBlockThisBlock(aFirst));
  aTableName = zvseFromName8(std::string_view(reinterpret_cast<const char*>(aFirst + sbbData + 4), n));
  uint64_t number = 0;
  // The source number is stored lowest byte first, so it is put together from the last byte down.
  for (int i = 7; i >= 0; --i)
    number = (number << 8) | aFirst[sbbData + 4 + n + i];
  aBlobNr = static_cast<TzvBlobNr>(number);
}

// ---- creation ------------------------------------------------------------------------------------------------------

void TzvSimpleBlobEngine::AddBlob(TzvBaseTransaction* aTrans, TzvBlobNr& aBlobNr) {
  THeader header(bbeBlobFile->HeaderAccess(aTrans, true));
  TzvBlockGuard held;
  held.Block = NewBlock(aTrans, header.get(), sbkData, held.Method);
  aBlobNr = static_cast<TzvBlobNr>(zvBlockThisBlock(held.Block));
}

void TzvSimpleBlobEngine::AddFileBlob(TzvBaseTransaction* aTrans, const TzvString& aFileName, TzvBlobNr& aBlobNr) {
  if (const TzvResult code = zvsrCheckFileBlobName(aFileName)) throw EzvSimpleBlobEngineException(code);
  const std::string name = zvseToName8(aFileName);
  // The name must fit one block with its 2-byte count, as names are not continued in a chain.
  // Checking before NewBlock means a refused name takes no block.
  if (name.size() + 2 > Capacity()) throw EzvSimpleBlobEngineException(zvrcInvalidParameter);
  THeader header(bbeBlobFile->HeaderAccess(aTrans, true));
  TzvBlockGuard held;
  held.Block = NewBlock(aTrans, header.get(), sbkFile, held.Method);
  zvsePut16(held.Block, sbbData, static_cast<uint16_t>(name.size()));
  std::memcpy(held.Block + sbbData + 2, name.data(), name.size());
  // Not the length of the external file, which GetBlobLength asks for separately. The value is at
  // least 1 even for an empty name, so FreeBlob never takes a file BLOB for an empty one.
  zvsePut32(held.Block, sbbBlobLength, uint32_t(name.size()) + 1);
  aBlobNr = static_cast<TzvBlobNr>(zvBlockThisBlock(held.Block));
}

// The block holds a 32-bit name length, the 8-bit name and the source number in 8 bytes, the
// layout LinkOf reads back. The source BLOB is not looked up here.
void TzvSimpleBlobEngine::AddBlobLink(TzvBaseTransaction* aTrans, const TzvString& aTableName, TzvBlobNr aTableBlobNr,
                                      TzvBlobNr& aBlobNr) {
  const std::string name = zvseToName8(aTableName);
  if (name.size() + 12 > Capacity()) throw EzvSimpleBlobEngineException(zvrcInvalidParameter);
  THeader header(bbeBlobFile->HeaderAccess(aTrans, true));
  TzvBlockGuard held;
  held.Block = NewBlock(aTrans, header.get(), sbkLink, held.Method);
  zvsePut32(held.Block, sbbData, uint32_t(name.size()));
  std::memcpy(held.Block + sbbData + 4, name.data(), name.size());
  for (int i = 0; i < 8; ++i)
    held.Block[sbbData + 4 + name.size() + i] = static_cast<uint8_t>(uint64_t(aTableBlobNr) >> (8 * i));
  // Stored size of the link data, not the source's length; being at least 12, it keeps FreeBlob
  // from freeing the link.
  zvsePut32(held.Block, sbbBlobLength, uint32_t(name.size()) + 12);
  aBlobNr = static_cast<TzvBlobNr>(zvBlockThisBlock(held.Block));
}

// ---- reading -------------------------------------------------------------------------------------------------------

TzvResult TzvSimpleBlobEngine::Read(TzvBaseTransaction* aTrans, TzvBlobNr aBlobNr, uint32_t aOffset, uint32_t aLen,
                                    const TzvBlobLinkRead& aReadMethod, TzvStream* aStream) {
  const TzvBlockNumber first = BlockOf(aBlobNr);
  // Comes after BlockOf, so an invalid number is still refused when no bytes are asked for.
  if (aLen == 0) return 0;
  TzvBlockGuard held;
  held.Block = FetchBlock(aTrans, first, false, held.Method, aBlobNr);
  if (held.Block[sbbKind] == sbkFile) {
    const TzvString name = FileNameOf(held.Block);
    // The name has been copied, so the block is not held while the file is read; the link branch
    // does the same before its callback.
    held.Release();
    return ReadFileBlob(name, aOffset, aLen, aStream);
  }
  if (held.Block[sbbKind] == sbkLink) {
    TzvString table;
    TzvBlobNr source = 0;
    LinkOf(held.Block, table, source);
    held.Release();
    // Lives until the callback returns, so links that lead to further links on this thread are
    // counted as nested.
    TzvBlobLinkDepthGuard depth;
    if (depth.Exceeded() || !aReadMethod) return zvrcBlobError;
    return aReadMethod(table, source, aOffset, aLen, aStream);
  }
  const uint32_t length = zvseGet32(held.Block, sbbBlobLength);
  // Reading at or past the end is no error: it returns 0 and writes nothing. A range that crosses
  // the end is cut: with length 10, offset 8 and aLen 5, 2 bytes are written.
  if (aOffset >= length) return 0;
  uint32_t remaining = std::min(aLen, length - aOffset);
  TzvseBlockChain chain(ChainLimit());
  chain.Pass(first);
  uint64_t start = 0;
  // Moves to the following block. The next number has to be read before the release, and data must
  // still be wanted when this is called, since the end marker counts as damage.
  const auto next = [&]() {
    const TzvBlockNumber number = zvseGet32(held.Block, sbbNextBlock);
    held.Release();
    // The chain ends before the stored length, or loops.
    if (number == zvcSimpleBlobEnd || !chain.Pass(number)) Damaged(first);
    held.Block = FetchBlock(aTrans, number, false, held.Method, aBlobNr);
  };
  // A block that ends exactly at aOffset is passed over, as the first wanted byte lies in the next
  // one. With 4069 bytes per block, offset 5000 passes the first block and starts at position 931
  // of the second.
  while (start + zvseGet16(held.Block, sbbUsedBytes) <= aOffset) {
    start += zvseGet16(held.Block, sbbUsedBytes);
    next();
  }
  uint32_t position = static_cast<uint32_t>(aOffset - start);
  while (true) {
    const uint32_t used = zvseGet16(held.Block, sbbUsedBytes);
    const uint32_t part = std::min(remaining, used - position);
    aStream->WriteBuffer(held.Block + sbbData + position, static_cast<int32_t>(part));
    remaining -= part;
    if (remaining == 0) break;
    // Only the first block read can start in its middle; the following ones are read from their
    // first data byte.
    position = 0;
    next();
  }
  return 0;
}

// Only a data BLOB answers from its stored length. For a file the file is measured, for a link the
// source through aLengthMethod, with the same depth limit as in Read.
TzvResult TzvSimpleBlobEngine::GetBlobLength(TzvBaseTransaction* aTrans, TzvBlobNr aBlobNr,
                                             const TzvBlobLinkGetLength& aLengthMethod, uint32_t& aLength) {
  aLength = 0;
  TzvBlockGuard held;
  held.Block = FetchBlock(aTrans, BlockOf(aBlobNr), false, held.Method, aBlobNr);
  if (held.Block[sbbKind] == sbkFile) {
    const TzvString name = FileNameOf(held.Block);
    held.Release();
    return GetFileBlobLength(name, aLength);
  }
  if (held.Block[sbbKind] == sbkLink) {
    TzvString table;
    TzvBlobNr source = 0;
    LinkOf(held.Block, table, source);
    held.Release();
    TzvBlobLinkDepthGuard depth;
    if (depth.Exceeded() || !aLengthMethod) return zvrcBlobError;
    return aLengthMethod(table, source, aLength);
  }
  aLength = zvseGet32(held.Block, sbbBlobLength);
  return 0;
}

// The name is cleared first, so a false result leaves it empty.
bool TzvSimpleBlobEngine::IsFileBlob(TzvBaseTransaction* aTrans, TzvBlobNr aBlobNr, TzvString& aFileName) {
  aFileName.clear();
  TzvBlockGuard held;
  held.Block = FetchBlock(aTrans, BlockOf(aBlobNr), false, held.Method, aBlobNr);
  if (held.Block[sbbKind] != sbkFile) return false;
  aFileName = FileNameOf(held.Block);
  return true;
}

bool TzvSimpleBlobEngine::IsBlobLink(TzvBaseTransaction* aTrans, TzvBlobNr aBlobNr, TzvString& aSrcTableName,
                                     TzvBlobNr& aSrcTableBlobNr) {
  aSrcTableName.clear();
  aSrcTableBlobNr = 0;
  TzvBlockGuard held;
  held.Block = FetchBlock(aTrans, BlockOf(aBlobNr), false, held.Method, aBlobNr);
  if (held.Block[sbbKind] != sbkLink) return false;
  LinkOf(held.Block, aSrcTableName, aSrcTableBlobNr);
  return true;
}

// Follows the next fields to the end marker without regard to kind or stored length, giving the
// blocks in chain order. A file or link BLOB gives one block.
std::vector<TzvBlockNumber> TzvSimpleBlobEngine::ChainOf(TzvBaseTransaction* aTrans, TzvBlobNr aBlobNr) {
  std::vector<TzvBlockNumber> blocks;
  TzvseBlockChain chain(ChainLimit());
  for (TzvBlockNumber number = BlockOf(aBlobNr); number != zvcSimpleBlobEnd;) {
    if (!chain.Pass(number)) Damaged(number);
    TzvBlockGuard held;
    held.Block = FetchBlock(aTrans, number, false, held.Method, aBlobNr);
    blocks.push_back(number);
    number = zvseGet32(held.Block, sbbNextBlock);
  }
  return blocks;
}

// ---- changing ------------------------------------------------------------------------------------------------------

void TzvSimpleBlobEngine::Write(TzvBaseTransaction* aTrans, TzvBlobNr aBlobNr, uint32_t aOffset, uint32_t aLen,
                                const void* aBlob) {
  const TzvBlockNumber first = BlockOf(aBlobNr);
  // Added in 64 bits, since the 32-bit sum could wrap. The largest end allowed is 0xFFFFFFFF, the
  // highest value the length field holds.
  if (uint64_t(aOffset) + aLen > 0xFFFFFFFFu) throw EzvSimpleBlobEngineException(zvrcInvalidParameter);
  TzvBlockGuard held;
  held.Block = FetchBlock(aTrans, first, true, held.Method, aBlobNr);
  if (held.Block[sbbKind] != sbkData) RaiseReadOnly(held.Block, aBlobNr);
  const uint32_t length = zvseGet32(held.Block, sbbBlobLength);
  // Writing may start at the current end but not beyond it, so a BLOB never has a gap without
  // data.
  if (aOffset > length)
    throw EzvSimpleBlobEngineException(
        zvrcInvalidBlobOffset, u"Offset value is greater than the length of the BLOB [%s, (%d), offset %d, length %d]",
        {bbeBlobFile->fiName(), int64_t(aBlobNr), int64_t(aOffset), int64_t(length)});
  if (aLen == 0) return;
  const uint32_t newLength = std::max(aOffset + aLen, length);
  const uint32_t capacity = Capacity();
  // Fetched only once a block has to be appended; overwriting existing blocks does without it.
  THeader header;
  TzvseBlockChain chain(ChainLimit());
  chain.Pass(first);
  // Moves to the next block. With aDirty the caller is about to write, so a block is appended at
  // the chain's end; without it the walk is still looking for the offset, and an end there means
  // damage.
  const auto next = [&](bool aDirty) {
    const TzvBlockNumber number = zvseGet32(held.Block, sbbNextBlock);
    if (number == zvcSimpleBlobEnd) {
      if (!aDirty) Damaged(first);
      if (!header) header.reset(bbeBlobFile->HeaderAccess(aTrans, true));
      TzvBlockGuard fresh;
      fresh.Block = NewBlock(aTrans, header.get(), sbkData, fresh.Method);
      // The old block must get its link while it is still held. The swap then hands the new block
      // to held and leaves the emptied guard to fresh.
      zvsePut32(held.Block, sbbNextBlock, zvBlockThisBlock(fresh.Block));
      chain.Pass(zvBlockThisBlock(fresh.Block));
      held.Release();
      std::swap(held.Block, fresh.Block);
      std::swap(held.Method, fresh.Method);
      return;
    }
    held.Release();
    if (!chain.Pass(number)) Damaged(first);
    held.Block = FetchBlock(aTrans, number, aDirty, held.Method, aBlobNr);
  };
  // The block holding the offset: a position at a block's end stays in it while the block has room.
  uint64_t start = 0;
  // Unlike in Read, a block ending exactly at aOffset is kept, so an append fills it up first.
  // With 100 bytes used, writing at offset 100 starts at position 100 of the same block.
  while (start + zvseGet16(held.Block, sbbUsedBytes) < aOffset) {
    start += zvseGet16(held.Block, sbbUsedBytes);
    next(false);
  }
  uint32_t position = static_cast<uint32_t>(aOffset - start);
  // The walk fetched later blocks for reading only, so the one to be written is fetched again as
  // dirty. The first block was fetched dirty at the start.
  if (zvBlockThisBlock(held.Block) != first) {
    const TzvBlockNumber number = zvBlockThisBlock(held.Block);
    held.Release();
    held.Block = FetchBlock(aTrans, number, true, held.Method, aBlobNr);
  }
  // The offset lies at the end of a full block: with capacity 4069 and offset 4069 the data goes
  // to position 0 of the next block, which is appended if there is none.
  if (position >= capacity) {
    next(true);
    position = 0;
  }
  const uint8_t* source = static_cast<const uint8_t*>(aBlob);
  uint32_t remaining = aLen;
  while (true) {
    // Fills each block to its capacity before moving on, so only the last block of a chain is
    // partly filled. Writing 5000 bytes to an empty BLOB puts 4069 in the first block and 931 in
    // an appended one.
    const uint32_t part = std::min(remaining, capacity - position);
    std::memcpy(held.Block + sbbData + position, source, part);
    // The larger value is kept, so overwriting inside a block does not shorten it: 10 bytes at
    // position 20 of a block with 100 used leave 100.
    zvsePut16(held.Block, sbbUsedBytes,
              static_cast<uint16_t>(std::max<uint32_t>(zvseGet16(held.Block, sbbUsedBytes), position + part)));
    source += part;
    remaining -= part;
    if (remaining == 0) break;
    next(true);
    position = 0;
  }
  // The length goes in last, once all bytes are in the chain. held may be on a later block by now,
  // so the first is fetched again; an overwrite that ends inside the BLOB leaves the length alone.
  held.Release();
  held.Block = FetchBlock(aTrans, first, true, held.Method, aBlobNr);
  if (zvseGet32(held.Block, sbbBlobLength) < newLength) zvsePut32(held.Block, sbbBlobLength, newLength);
}

// Frees the blocks from aFirst to the end marker, whatever their kind. aFirst may also be the
// middle of a BLOB, as in Truncate, which must have cut the link to it before.
void TzvSimpleBlobEngine::FreeChain(TzvBaseTransaction* aTrans, TzvBaseFileHeaderAccess* aHeader,
                                    TzvBlockNumber aFirst, TzvBlobNr aBlobNr) {
  TzvseBlockChain chain(ChainLimit());
  for (TzvBlockNumber number = aFirst; number != zvcSimpleBlobEnd;) {
    if (!chain.Pass(number)) Damaged(aFirst);
    TzvBlockGuard held;
    held.Block = FetchBlock(aTrans, number, true, held.Method, aBlobNr);
    // Read before the block is deleted, as its contents cannot be relied on afterwards.
    number = zvseGet32(held.Block, sbbNextBlock);
    aHeader->DeleteBlock(aTrans, held.Block);
  }
}

// Shortens a data BLOB in three steps: find the block where the data will end, set length and used
// bytes, free the blocks behind it. An unchanged length returns early, a longer one is refused, so
// this never extends a BLOB.
void TzvSimpleBlobEngine::Truncate(TzvBaseTransaction* aTrans, TzvBlobNr aBlobNr, uint32_t aLen) {
  const TzvBlockNumber first = BlockOf(aBlobNr);
  THeader header(bbeBlobFile->HeaderAccess(aTrans, true));
  TzvBlockGuard held;
  held.Block = FetchBlock(aTrans, first, true, held.Method, aBlobNr);
  const uint32_t length = zvseGet32(held.Block, sbbBlobLength);
  if (aLen == length && held.Block[sbbKind] == sbkData) return;
  if (held.Block[sbbKind] != sbkData) RaiseReadOnly(held.Block, aBlobNr);
  if (aLen > length)
    throw EzvSimpleBlobEngineException(
        zvrcInvalidBlobLength, u"Truncate length is greater than length of BLOB [%s, (%d), offset %d, length %d]",
        {bbeBlobFile->fiName(), int64_t(aBlobNr), int64_t(aLen), int64_t(length)});
  // Find the block where the data ends first, so that a damaged chain changes nothing.
  TzvseBlockChain chain(ChainLimit());
  chain.Pass(first);
  uint64_t start = 0;
  TzvBlockNumber last = first;
  {
    TzvBlockGuard walk;
    walk.Block = FetchBlock(aTrans, first, false, walk.Method, aBlobNr);
    // Stops at the block that holds the new last byte, without passing a block that ends exactly
    // there. For 9000 bytes in blocks of 4069, 4069 and 862, aLen 5000 stops at the second with
    // start 4069. aLen 0 stays at the first block.
    while (start + zvseGet16(walk.Block, sbbUsedBytes) < aLen) {
      start += zvseGet16(walk.Block, sbbUsedBytes);
      const TzvBlockNumber number = zvseGet32(walk.Block, sbbNextBlock);
      walk.Release();
      if (number == zvcSimpleBlobEnd || !chain.Pass(number)) Damaged(first);
      walk.Block = FetchBlock(aTrans, number, false, walk.Method, aBlobNr);
      last = number;
    }
  }
  // Must come before held moves on, because the length belongs to the first block.
  zvsePut32(held.Block, sbbBlobLength, aLen);
  if (last != first) {
    held.Release();
    held.Block = FetchBlock(aTrans, last, true, held.Method, aBlobNr);
  }
  // In the example of 5000 bytes this is 5000 - 4069 = 931. For aLen 0 it is 0, and the first
  // block stays as an empty BLOB under the same number.
  zvsePut16(held.Block, sbbUsedBytes, static_cast<uint16_t>(aLen - start));
  const TzvBlockNumber rest = zvseGet32(held.Block, sbbNextBlock);
  // The chain is closed and the block released before the rest is freed, so the remaining BLOB no
  // longer leads to freed blocks.
  zvsePut32(held.Block, sbbNextBlock, zvcSimpleBlobEnd);
  held.Release();
  if (rest != zvcSimpleBlobEnd) FreeChain(aTrans, header.get(), rest, aBlobNr);
}

// Works for all three kinds, since file and link blocks carry the end marker as well. Only blocks
// of the BLOB file are freed; a named file or a link's source is not touched.
void TzvSimpleBlobEngine::DeleteBlob(TzvBaseTransaction* aTrans, TzvBlobNr aBlobNr) {
  const TzvBlockNumber first = BlockOf(aBlobNr);
  THeader header(bbeBlobFile->HeaderAccess(aTrans, true));
  FreeChain(aTrans, header.get(), first, aBlobNr);
}

// Deletes the BLOB only if its stored length is 0 and tells whether it did. File and link BLOBs
// store a length above 0 and are therefore kept.
bool TzvSimpleBlobEngine::FreeBlob(TzvBaseTransaction* aTrans, TzvBlobNr aBlobNr) {
  const TzvBlockNumber first = BlockOf(aBlobNr);
  {
    // The inner scope gives the block back before DeleteBlob fetches it again for change.
    TzvBlockGuard held;
    held.Block = FetchBlock(aTrans, first, false, held.Method, aBlobNr);
    if (zvseGet32(held.Block, sbbBlobLength) != 0) return false;
  }
  DeleteBlob(aTrans, aBlobNr);
  return true;
}

// ---- registration --------------------------------------------------------------------------------------------------

void zvseRegisterBlobEngineSimple() {
  TzvBaseSubEngine::RegisterEngineClass(&TzvSimpleBlobEngine::zvClassInfo, u"zv1xSimple");
}

// Takes the same class info as the registration, but no name.
void zvseUnregisterBlobEngineSimple() {
  TzvBaseSubEngine::UnregisterEngineClass(&TzvSimpleBlobEngine::zvClassInfo);
}
