/*
 * Keeps byte streams in linked blocks of a file and finds the named ones through two block numbers
 * in a header section. Reads, writes and deletes walk a chain from its first block; a read holds
 * one stream block at a time, a write at most two, while the older one receives its link. Calls
 * that take a name first turn it into a stream number, from the header section or the map, and
 * then use the numbered stream methods, which also load and save the map itself. The number of a
 * newly created stream must be stored afterwards, or no name leads to its blocks.
 */
#include "zvseStreamEngineSimple.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "zvllConst.h"
#include "zvllStreams.h"
#include "zvllStringList.h"
#include "zvsdStorageEngineDescriptors.h"
#include "zvseAutoIncEngineSimple.h"
#include "zvseFileHeader.h"

namespace {

constexpr TzvBlockSignature zvcStreamBlockSignature = {'Z', 'V', 'S', 'H'};
constexpr TzvBlockSignature zvcDictSignature = {'D', 'I', 'C', 'T'};
constexpr TzvBlockSignature zvcUserSignature = {'U', 'S', 'E', 'R'};
constexpr TzvBlockSignature zvcMapSignature = {'S', 'M', 'A', 'P'};
constexpr uint8_t zvcStreamSectionSize = 8;
// Each field holds the number of a stream's first block, or 0 for no stream. Zero is free for this
// because FetchBlock refuses block 0.
constexpr uint32_t sDict = 0, sMap = 4; // header section fields
constexpr uint32_t ssbNext = 16, ssbSignature = 20, ssbLength = 24, ssbNumber = 28, ssbData = 32; // stream block fields
// Marks the end of a chain in the next-block field. It is not the 0 that means "no stream" in the
// header section, so the two tests are not interchangeable.
constexpr uint32_t zvcLast = 0xFFFFFFFFu;

using THeader = std::unique_ptr<TzvBaseFileHeaderAccess>;

// A matching name is served from the header section and never enters the map, so each call that
// takes a name makes this test before it looks in the map.
bool IsDict(const std::string& aName8) {
  return zvseSameName8(aName8, "DICT");
}

[[noreturn]] void CorruptMap() {
  throw EzvseStreamEngineExcpetion(zvrcCorruptHeader);
}

} // namespace

ZV_DEFINE_CLASSINFO(TzvSimpleStreamEngine, TzvBaseStreamEngine::TClassInfo,
                    (u"TzvSimpleStreamEngine", &TzvBaseStreamEngine::zvClassInfo, &TzvSimpleStreamEngine::Make,
                     nullptr));

TzvSimpleStreamEngine::TzvSimpleStreamEngine(TzvBaseStreamDescriptor* aDescriptor, TzvBlockAccess* aDataFile,
                                             TzvBaseTransaction* aTrans)
    : TzvBaseStreamEngine(aDescriptor, aDataFile, aTrans) {
  const std::string name = aDescriptor != nullptr
                               ? std::string(aDescriptor->HeaderSection().data(), aDescriptor->HeaderSection().size())
                               : std::string(zvcStreamHeaderSection);
  THeader header(bseDataFile->HeaderAccess(aTrans, aTrans != nullptr));
  seHeaderSection = header->RegisterHeaderSection(name, zvcStreamSectionSize, aTrans != nullptr, false);
  // Zeros in both fields mean no dictionary and no map, so a new section starts without named
  // streams. Without a transaction the section holds numbers in use and must stay as it is.
  if (aTrans != nullptr) std::memset(header->Header + seHeaderSection, 0, zvcStreamSectionSize);
}

TzvBaseStreamEngine* TzvSimpleStreamEngine::Make(TzvBaseStreamDescriptor* aDescriptor, TzvBlockAccess* aDataFile,
                                                 TzvBaseTransaction* aTrans) {
  return new TzvSimpleStreamEngine(aDescriptor, aDataFile, aTrans);
}

// Returns a block that has passed the checks, to be given back through aRelease. Callers keep both
// in one guard, so the block is released when an exception leaves them.
PzvBlock TzvSimpleStreamEngine::FetchBlock(TzvBaseTransaction* aTrans, uint32_t aNumber, bool aWrite,
                                           TzvReleaseMethod& aRelease) const {
  if (aNumber == 0 || !bseDataFile->ValidBlock(aNumber, aTrans))
    throw EzvseStreamEngineExcpetion(zvrcInvalidBlockNumber,
                                     u"Block number is either < 0, or >= number of blocks in file [%s, block %d]",
                                     {bseDataFile->fiName(), int64_t(aNumber)});
  PzvBlock block = bseDataFile->GetBlock(aTrans, aNumber, bseID, aWrite, aRelease);
  // The own number is compared as well as the signature, so a stream block whose content belongs
  // to another place in the file is refused too.
  if (zvBlockSignature(block) != zvcStreamBlockSignature || zvBlockThisBlock(block) != aNumber) {
    // The caller's guard receives the block only when this method returns, so on a throw the block
    // has to be released here.
    aRelease(block);
    throw EzvseStreamEngineExcpetion(zvrcNotStreamBlock,
                                     u"Block just read from file is not a valid stream block [%s, block %d]",
                                     {bseDataFile->fiName(), int64_t(aNumber)});
  }
  return block;
}

// Makes an empty block that ends its chain and, given aPrevious, hangs it behind that block.
// aPrevious is changed here, so the caller must still hold it for writing.
PzvBlock TzvSimpleStreamEngine::FormatBlock(TzvBaseTransaction* aTrans, TzvBaseFileHeaderAccess* aHeader,
                                            PzvBlock aPrevious, TzvReleaseMethod& aRelease) const {
  PzvBlock block = aHeader->GetNewBlock(aTrans, bseID, aRelease);
  // The first 8 bytes are spared because the block's own number lies there; it is needed below for
  // the link and later by the check in FetchBlock.
  std::memset(block + 8, 0, bseDataFile->fiBlockSizeBytes() - 8);
  zvSetBlockSignature(block, zvcStreamBlockSignature);
  zvsePut32(block, ssbNext, zvcLast);
  if (aPrevious != nullptr) zvsePut32(aPrevious, ssbNext, zvBlockThisBlock(block));
  return block;
}

[[noreturn]] void TzvSimpleStreamEngine::RaiseBrokenChain(uint32_t aStreamNr, uint32_t aNumber) const {
  throw EzvseStreamEngineExcpetion(zvrcNotStreamBlock,
                                   u"Block just read from file is not a valid stream block [%s, block %d]: stream %d "
                                   u"links back into itself or runs past the blocks of the file",
                                   {bseDataFile->fiName(), int64_t(aNumber), int64_t(aStreamNr)});
}

// Deletes the blocks from aFirst to the end mark. With aKeepFirst the first block survives with
// its old link still in it, which the caller has to reset.
void TzvSimpleStreamEngine::FreeChain(TzvBaseTransaction* aTrans, TzvBaseFileHeaderAccess* aHeader, uint32_t aFirst,
                                      bool aKeepFirst) {
  TzvseBlockChain chain(ChainLimit());
  uint32_t number = aFirst;
  for (uint32_t visited = 0; number != zvcLast; ++visited) {
    // Checked before the fetch, so a chain that links back into itself ends in an exception and
    // not in an endless loop.
    if (!chain.Pass(number)) RaiseBrokenChain(aFirst, number);
    TzvBlockGuard held;
    held.Block = FetchBlock(aTrans, number, true, held.Method);
    // The link is stored in the block itself, so it is read before the block is given up.
    const uint32_t next = zvseGet32(held.Block, ssbNext);
    if (visited > 0 || !aKeepFirst) aHeader->DeleteBlock(aTrans, held.Block);
    number = next;
  }
}

// Frees the blocks only. The map entry or header field that holds the number is left for the
// caller to clear.
void TzvSimpleStreamEngine::DeleteStream(TzvBaseTransaction* aTrans, uint32_t aStreamNr) {
  THeader header(bseDataFile->HeaderAccess(aTrans, true));
  FreeChain(aTrans, header.get(), aStreamNr, false);
}

void TzvSimpleStreamEngine::ReadStream(TzvBaseTransaction* aTrans, uint32_t aStreamNr, TzvStream* aStream) {
  // The target is emptied before the first fetch, so a read that fails leaves it without its
  // former content.
  aStream->SetSize(0);
  const uint32_t room = bseDataFile->fiBlockSizeBytes() - ssbData;
  TzvBlockGuard held;
  held.Block = FetchBlock(aTrans, aStreamNr, false, held.Method);
  const int32_t length = zvBlockField<int32_t>(held.Block, ssbLength);
  // The stored length is outside data: it cannot be negative or need more blocks than the file has.
  if (length < 0 || uint64_t(length) > uint64_t(room) * ChainLimit())
    throw EzvseStreamEngineExcpetion(zvrcNotStreamBlock,
                                     u"Block just read from file is not a valid stream block [%s, block %d]",
                                     {bseDataFile->fiName(), int64_t(aStreamNr)});
  uint32_t remaining = uint32_t(length);
  TzvseBlockChain chain(ChainLimit());
  chain.Pass(aStreamNr);
  // The stored length ends the loop, not the end mark. With blocks of 4096 bytes room is 4064, so
  // a length of 5000 takes 4064 bytes from the first block and 936 from the second. A length of 0
  // stops after the first block.
  while (true) {
    const uint32_t part = std::min(room, remaining);
    aStream->WriteBuffer(held.Block + ssbData, int32_t(part));
    remaining -= part;
    if (remaining == 0) break;
    const uint32_t next = zvseGet32(held.Block, ssbNext);
    held.Release();
    if (!chain.Pass(next)) RaiseBrokenChain(aStreamNr, next);
    held.Block = FetchBlock(aTrans, next, false, held.Method);
  }
  aStream->SetPosition(0);
}

// Writes the whole of aStream, whatever its position. A new stream returns its number in
// aStreamNr; a rewritten one keeps its number, because its first block is reused.
void TzvSimpleStreamEngine::WriteStream(TzvBaseTransaction* aTrans, uint32_t& aStreamNr, TzvStream* aStream,
                                        bool aCreateNew, const TzvBlockSignature& aStreamSig) {
  const int64_t size = aStream->Size();
  // The length field is read back as a signed 32-bit value, so a larger size could not be stored.
  if (size < 0 || size > INT32_MAX) throw EzvseStreamEngineExcpetion(zvrcInvalidParameter);
  THeader header(bseDataFile->HeaderAccess(aTrans, true));
  const uint32_t room = bseDataFile->fiBlockSizeBytes() - ssbData;
  TzvBlockGuard held;
  if (aCreateNew) {
    held.Block = FormatBlock(aTrans, header.get(), nullptr, held.Method);
    aStreamNr = zvBlockThisBlock(held.Block);
    zvsePut32(held.Block, ssbNumber, aStreamNr);
  } else {
    FreeChain(aTrans, header.get(), aStreamNr, true);
    held.Block = FetchBlock(aTrans, aStreamNr, true, held.Method);
    // The old link leads to blocks that were just deleted. If the new content fits in one block
    // nothing else would overwrite it, so it is cut here.
    zvsePut32(held.Block, ssbNext, zvcLast);
  }
  zvSetBlockSignature(held.Block + ssbSignature, aStreamSig);
  zvsePut32(held.Block, ssbLength, uint32_t(size));
  aStream->SetPosition(0);
  uint32_t remaining = uint32_t(size);
  while (true) {
    const uint32_t part = std::min(room, remaining);
    // Clears the full data area first, so a short last part is followed by zeros and not by bytes
    // of the former content.
    std::memset(held.Block + ssbData, 0, room);
    aStream->ReadBuffer(held.Block + ssbData, int32_t(part));
    remaining -= part;
    // Tested before another block is made: an empty stream still gets its one block, and content
    // that exactly fills a block gets no empty one after it.
    if (remaining == 0) break;
    TzvBlockGuard next;
    // The new block is made while the current one is still held, because the link is written into
    // the current one.
    next.Block = FormatBlock(aTrans, header.get(), held.Block, next.Method);
    // After both swaps held owns the new block and next the finished one, which is then released.
    // Block and method move together, since each block has to go back through the method it came
    // with.
    std::swap(held.Block, next.Block);
    std::swap(held.Method, next.Method);
    next.Release();
    zvsePut32(held.Block, ssbNumber, aStreamNr);
    zvSetBlockSignature(held.Block + ssbSignature, aStreamSig);
  }
}

uint32_t TzvSimpleStreamEngine::Field(TzvBaseTransaction* aTrans, uint32_t aOffset) const {
  THeader header(bseDataFile->HeaderAccess(aTrans, false));
  return zvseGet32(header->Header + seHeaderSection, aOffset);
}

void TzvSimpleStreamEngine::SetField(TzvBaseTransaction* aTrans, uint32_t aOffset, uint32_t aValue) {
  THeader header(bseDataFile->HeaderAccess(aTrans, true));
  zvsePut32(header->Header + seHeaderSection, aOffset, aValue);
}

// Loads the map as name and number pairs in stored order, empty when the header field is 0. A
// single entry "AB" takes 4 + 1 + 2 + 4 = 11 bytes, and the limit on the count is then (11 - 4) /
// 5 = 1.
TzvSimpleStreamEngine::TMap TzvSimpleStreamEngine::ReadMap(TzvBaseTransaction* aTrans) {
  TMap map;
  const uint32_t first = Field(aTrans, sMap);
  if (first == 0) return map;
  TzvMemoryStream stream;
  ReadStream(aTrans, first, &stream);
  const auto* p = static_cast<const uint8_t*>(stream.Memory());
  const std::size_t size = std::size_t(stream.Size());
  if (size < 4) CorruptMap();
  const int32_t count = zvBlockField<int32_t>(p, 0);
  std::size_t at = 4;
  // Each entry takes at least 5 bytes: a count the bytes cannot hold is refused before anything is sized by it.
  if (count < 0 || std::size_t(count) > (size - 4) / 5) CorruptMap();
  map.reserve(std::size_t(count));
  for (int32_t i = 0; i < count; ++i) {
    if (at + 1 > size) CorruptMap();
    const std::size_t len = p[at++];
    // Checks the name and the number after it together, before either is read.
    if (at + len + 4 > size) CorruptMap();
    map.emplace_back(std::string(reinterpret_cast<const char*>(p + at), len), zvBlockField<uint32_t>(p, at + len));
    at += len + 4;
  }
  return map;
}

// Saves the map, creating its stream on first use. An empty map is not stored: its stream is
// deleted and the field set to 0, which ReadMap takes as no entries.
void TzvSimpleStreamEngine::WriteMap(TzvBaseTransaction* aTrans, const TMap& aMap) {
  uint32_t first = Field(aTrans, sMap);
  if (aMap.empty()) {
    if (first != 0) {
      DeleteStream(aTrans, first);
      SetField(aTrans, sMap, 0);
    }
    return;
  }
  TzvMemoryStream stream;
  const int32_t count = int32_t(aMap.size());
  stream.WriteBuffer(&count, 4);
  for (const auto& [name, number] : aMap) {
    // One byte is enough because WriteNamedStream refuses names longer than 255 bytes.
    const uint8_t len = static_cast<uint8_t>(name.size());
    stream.WriteBuffer(&len, 1);
    stream.WriteBuffer(name.data(), len);
    stream.WriteBuffer(&number, 4);
  }
  WriteStream(aTrans, first, &stream, first == 0, zvcMapSignature);
  // Needed after a creation, when WriteStream has just set first; after a rewrite it stores the
  // same number again.
  SetField(aTrans, sMap, first);
}

TzvResult TzvSimpleStreamEngine::GetNamedStreamList(TzvBaseTransaction* aTrans, TzvStringList& aStreams) {
  aStreams.Clear();
  for (const auto& entry : ReadMap(aTrans))
    aStreams.Add(zvseFromName8(entry.first));
  // The dictionary has no map entry, so its name is added from the header field, after the sorted
  // names.
  if (Field(aTrans, sDict) != 0) aStreams.Add(u"DICT");
  return 0;
}

TzvResult TzvSimpleStreamEngine::GetNamedStreamCount(TzvBaseTransaction* aTrans, uint32_t& aCount) {
  aCount = static_cast<uint32_t>(ReadMap(aTrans).size());
  return 0;
}

TzvResult TzvSimpleStreamEngine::DeleteNamedStream(TzvBaseTransaction* aTrans, const TzvString& aName) {
  const std::string name = zvseToName8(aName);
  if (IsDict(name)) {
    const uint32_t dict = Field(aTrans, sDict);
    if (dict == 0) return zvrcObjectNotFound;
    DeleteStream(aTrans, dict);
    SetField(aTrans, sDict, 0);
    return 0;
  }
  TMap map = ReadMap(aTrans);
  const auto it = std::find_if(map.begin(), map.end(), [&](const auto& e) { return zvseSameName8(e.first, name); });
  if (it == map.end()) return zvrcObjectNotFound;
  // The number is used before the entry is erased, as erasing makes the iterator invalid.
  DeleteStream(aTrans, it->second);
  map.erase(it);
  WriteMap(aTrans, map);
  return 0;
}

TzvResult TzvSimpleStreamEngine::ReadNamedStream(TzvBaseTransaction* aTrans, const TzvString& aName,
                                                 TzvStream* aStream) {
  const std::string name = zvseToName8(aName);
  uint32_t number = 0;
  if (IsDict(name)) {
    number = Field(aTrans, sDict);
  } else {
    for (const auto& entry : ReadMap(aTrans))
      if (zvseSameName8(entry.first, name)) number = entry.second;
  }
  // An unknown name is reported by the result code, with aStream left untouched; damaged blocks
  // raise an exception instead.
  if (number == 0) return zvrcObjectNotFound;
  ReadStream(aTrans, number, aStream);
  return 0;
}

TzvResult TzvSimpleStreamEngine::WriteNamedStream(TzvBaseTransaction* aTrans, const TzvString& aName,
                                                  TzvStream* aStream) {
  const std::string name = zvseToName8(aName);
  if (name.empty() || name.size() > 255) throw EzvseStreamEngineExcpetion(zvrcInvalidParameter);
  if (IsDict(name)) {
    uint32_t number = Field(aTrans, sDict);
    WriteStream(aTrans, number, aStream, number == 0, zvcDictSignature);
    SetField(aTrans, sDict, number);
    return 0;
  }
  TMap map = ReadMap(aTrans);
  const auto it = std::find_if(map.begin(), map.end(), [&](const auto& e) { return zvseSameName8(e.first, name); });
  if (it != map.end()) {
    // A name differing only in case replaces the stream under the new spelling; the number stays.
    WriteStream(aTrans, it->second, aStream, false, zvcUserSignature);
    it->first = name;
  } else {
    uint32_t number = 0;
    // The stream is written first because the map entry needs the number this call returns.
    WriteStream(aTrans, number, aStream, true, zvcUserSignature);
    // Inserting at the lower bound keeps the map sorted without regard to case. The lookups scan
    // from the start and do not depend on that order.
    const auto at = std::lower_bound(map.begin(), map.end(), name,
                                     [](const auto& e, const std::string& n) { return zvseLessName8(e.first, n); });
    map.emplace(at, name, number);
  }
  WriteMap(aTrans, map);
  return 0;
}

void zvseRegisterStreamEngineSimple() {
  TzvBaseSubEngine::RegisterEngineClass(&TzvSimpleStreamEngine::zvClassInfo, zvcSimpleEngineName);
}

void zvseUnregisterStreamEngineSimple() {
  TzvBaseSubEngine::UnregisterEngineClass(&TzvSimpleStreamEngine::zvClassInfo);
}
