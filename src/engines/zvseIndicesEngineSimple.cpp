#include "zvseIndicesEngineSimple.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "zvllConst.h"
#include "zvllSysUtils.h"
#include "zvsdIndicesDescriptor.h"
#include "zvseAutoIncEngineSimple.h"
#include "zvseFileHeader.h"
#include "zvseIndexBlock.h"

namespace {

inline uint32_t KeyLengthAt(int32_t aIndex) noexcept { return zvcIhbKeyLengths + 2u * static_cast<uint32_t>(aIndex); }
inline uint32_t KeyCountAt(int32_t aIndex) noexcept { return zvcIhbKeyCounts + 4u * static_cast<uint32_t>(aIndex); }
inline uint32_t RootAt(int32_t aIndex) noexcept { return zvcIhbRoots + 4u * static_cast<uint32_t>(aIndex); }
inline uint32_t PageCountAt(int32_t aIndex) noexcept { return zvcIhbPageCounts + 4u * static_cast<uint32_t>(aIndex); }

// Moves entries aFrom + 1 .. 255 of one array (entries of aWidth bytes from aBase) down by one.
void ShiftDown(uint8_t* aBlock, uint32_t aBase, uint32_t aWidth, int32_t aFrom) noexcept {
  const uint32_t count = static_cast<uint32_t>(zvcIndicesHeaderSlots - 1 - aFrom);
  uint8_t* to = aBlock + aBase + aWidth * static_cast<uint32_t>(aFrom);
  std::memmove(to, to + aWidth, count * aWidth);
}

using THeader = std::unique_ptr<TzvBaseFileHeaderAccess>;
constexpr uint8_t cSectionSize = 4;

std::string SectionName(const TzvBaseIndicesDescriptor* aDescriptor) {
  const TzvString& name =
      aDescriptor != nullptr ? aDescriptor->HeaderSection() : TzvString(zvcIndicesHeaderSection);
  return std::string(name.begin(), name.end());
}

inline int32_t SectionValue(const TzvBaseFileHeaderAccess& aHeader, uint16_t aOffset) noexcept {
  return zvBlockField<int32_t>(aHeader.Header, aOffset);
}

// The calling thread's mark: the address of a thread-local byte (cheaper to take than the thread's id).
thread_local char tIndicesKeptThreadMark = 0;
inline const void* IndicesThisThreadMark() noexcept { return &tIndicesKeptThreadMark; }

} // namespace

void zvCheckIndicesHeaderSlot(int32_t aIndex) {
  if (aIndex < 0 || aIndex >= zvcIndicesHeaderSlots)
    throw ERangeError(zvFormat(u"Index number %d is outside the index header's 256 slots", {int64_t(aIndex)}));
}

void zvFormatIndicesHeaderBlock(PzvBlock aBlock) {
  auto* block = static_cast<uint8_t*>(aBlock);
  zvSetBlockSignature(block, zvMakeSignature("ZVIH"));
  // The node header fields after the LSN (change counter, links, window, type, index number) and the record.
  std::memset(block + 16, 0, zvcIhbSize - 16);
  for (int32_t i = 0; i < zvcIndicesHeaderSlots; ++i) zvSetBlockField(block, RootAt(i), int32_t(-1));
}

TzvIndicesHeaderSlot zvIndicesHeaderGetSlot(const void* aBlock, int32_t aIndex) {
  zvCheckIndicesHeaderSlot(aIndex);
  return {zvBlockField<uint16_t>(aBlock, KeyLengthAt(aIndex)), zvBlockField<uint32_t>(aBlock, KeyCountAt(aIndex)),
          zvBlockField<int32_t>(aBlock, RootAt(aIndex)), zvBlockField<uint32_t>(aBlock, PageCountAt(aIndex))};
}

void zvIndicesHeaderSetSlot(void* aBlock, int32_t aIndex, const TzvIndicesHeaderSlot& aSlot) {
  zvCheckIndicesHeaderSlot(aIndex);
  zvSetBlockField(aBlock, KeyLengthAt(aIndex), aSlot.KeyLength);
  zvSetBlockField(aBlock, KeyCountAt(aIndex), aSlot.KeyCount);
  zvSetBlockField(aBlock, RootAt(aIndex), aSlot.Root);
  zvSetBlockField(aBlock, PageCountAt(aIndex), aSlot.PageCount);
}

void zvIndicesHeaderTakeSlot(void* aBlock, int32_t aIndex, uint16_t aKeyLength) {
  zvCheckIndicesHeaderSlot(aIndex);
  zvSetBlockField(aBlock, KeyLengthAt(aIndex), aKeyLength);
  zvSetBlockField(aBlock, RootAt(aIndex), int32_t(-1));
}

void zvIndicesHeaderRemoveSlot(void* aBlock, int32_t aIndex) {
  zvCheckIndicesHeaderSlot(aIndex);
  auto* block = static_cast<uint8_t*>(aBlock);
  if (aIndex < zvcIndicesHeaderSlots - 1) {
    ShiftDown(block, zvcIhbKeyLengths, 2, aIndex);
    ShiftDown(block, zvcIhbKeyCounts, 4, aIndex);
    ShiftDown(block, zvcIhbRoots, 4, aIndex);
    ShiftDown(block, zvcIhbPageCounts, 4, aIndex);
  }
  zvIndicesHeaderSetSlot(aBlock, zvcIndicesHeaderSlots - 1, TzvIndicesHeaderSlot());
}

void zvCheckIndicesHeaderOnOpen(int32_t aSectionValue, const void* aBlock, int32_t aIndex, uint16_t aKeyLength) {
  if (aSectionValue == -1) throw EzvSimpleIndicesEngineException(zvrcCorruptHeader);
  if (zvIndicesHeaderGetSlot(aBlock, aIndex).KeyLength != aKeyLength)
    throw EzvSimpleIndicesEngineException(zvrcCorruptHeader);
}

// ---- TzvSimpleIndicesEngine ----------------------------------------------------------------------------------------

ZV_DEFINE_CLASSINFO(TzvSimpleIndicesEngine, TzvBaseIndicesEngine::TClassInfo,
                    (u"TzvSimpleIndicesEngine", &TzvBaseIndicesEngine::zvClassInfo, &TzvSimpleIndicesEngine::Make));

TzvBaseIndicesDescriptor* TzvSimpleIndicesEngine::PrepareFiles(TzvBaseIndicesDescriptor* aDescriptor,
                                                               const TzvBlockAccessList& aFiles,
                                                               TzvBaseTransaction* aTrans, bool aAddToExisting) {
  if (aTrans == nullptr) return aDescriptor;
  const std::string name = SectionName(aDescriptor);
  for (TzvBlockAccess* file : aFiles) {
    if (file == nullptr) continue;
    THeader header(file->HeaderAccess(aTrans, true));
    // An existing section keeps the block it names.
    if (aAddToExisting && zvseFindHeaderSection(*header, name, cSectionSize) >= 0) continue;
    const uint16_t offset = header->RegisterHeaderSection(name, cSectionSize, true, aAddToExisting);
    zvSetBlockField(header->Header, offset, int32_t(-1));
  }
  return aDescriptor;
}

TzvSimpleIndicesEngine::TzvSimpleIndicesEngine(TzvBaseIndicesDescriptor* aDescriptor,
                                               const TzvBlockAccessList& aFiles, TzvBaseRecordEngine* aRecordEngine,
                                               TzvBaseTransaction* aTrans, bool aAddToExisting)
    : TzvBaseIndicesEngine(PrepareFiles(aDescriptor, aFiles, aTrans, aAddToExisting), aFiles, aRecordEngine, aTrans,
                           aAddToExisting) {
  ineHeaderSection.resize(static_cast<size_t>(IndexCount()));
  // A slot for every index number a header block holds: an index added later sets its own without moving the
  // others, which readers of the table's other indices may be reading.
  ineHeaderBlock.assign(static_cast<size_t>(zvcIndicesHeaderSlots), -1);
  for (int32_t i = 0; i < IndexCount(); ++i) {
    if (aTrans != nullptr)
      InitIndexHeader(aTrans, i);
    else
      CheckOnOpen(i);
  }
}

TzvBaseIndicesEngine* TzvSimpleIndicesEngine::Make(TzvBaseIndicesDescriptor* aDescriptor,
                                                   const TzvBlockAccessList& aFiles,
                                                   TzvBaseRecordEngine* aRecordEngine, TzvBaseTransaction* aTrans,
                                                   bool aAddToExisting) {
  return new TzvSimpleIndicesEngine(aDescriptor, aFiles, aRecordEngine, aTrans, aAddToExisting);
}

void TzvSimpleIndicesEngine::CheckOnOpen(int32_t aIndex) {
  TzvBaseIndexEngine* index = biseGetIndex(aIndex);
  zvCheckIndicesHeaderSlot(index->IndexNumber());
  THeader header(index->IndexFile()->HeaderAccess(nullptr, false));
  const uint16_t offset = header->RegisterHeaderSection(SectionName(Descriptor()), cSectionSize, false, false);
  ineHeaderSection[static_cast<size_t>(aIndex)] = offset;
  const int32_t number = SectionValue(*header, offset);
  if (number == -1) zvCheckIndicesHeaderOnOpen(number, nullptr, index->IndexNumber(), index->KeyEngine()->KeyLength());
  TzvBlockGuard block;
  block.Block = ReadVfyInxBlock(nullptr, index->IndexFile(), ID(), block.Method, static_cast<TzvBlockNumber>(number),
                                false);
  zvCheckIndicesHeaderOnOpen(number, block.Block, index->IndexNumber(), index->KeyEngine()->KeyLength());
  // Committed and set: the section keeps this block for the file's life (only a section still at -1 is written).
  const auto slot = static_cast<size_t>(index->IndexNumber());
  if (ineHeaderBlock.size() <= slot) ineHeaderBlock.resize(slot + 1, -1);
  ineHeaderBlock[slot] = number;
}

void TzvSimpleIndicesEngine::InitIndexHeader(TzvBaseTransaction* aTrans, int32_t aIndex) {
  TzvBaseIndicesEngine::InitIndexHeader(aTrans, aIndex);
  TzvBaseIndexEngine* index = biseGetIndex(aIndex);
  zvCheckIndicesHeaderSlot(index->IndexNumber());
  TzvBlockAccess* file = index->IndexFile();
  THeader header(file->HeaderAccess(aTrans, true));
  if (ineHeaderSection.size() < static_cast<size_t>(aIndex) + 1) ineHeaderSection.resize(static_cast<size_t>(aIndex) + 1);
  // Written in aTrans, which may still roll back: reads find the block through the file header, unless the section
  // already names a committed block (below).
  const auto slot = static_cast<size_t>(index->IndexNumber());
  if (slot < ineHeaderBlock.size()) ineHeaderBlock[slot] = -1;
  const uint16_t offset = header->RegisterHeaderSection(SectionName(Descriptor()), cSectionSize, false, false);
  ineHeaderSection[static_cast<size_t>(aIndex)] = offset;
  int32_t number = SectionValue(*header, offset);
  if (number != -1 && CommittedSectionValue(file, offset) == number) {
    // A block the committed section names stays the section's for the file's life (only a section at -1 is written),
    // whatever becomes of aTrans: an index added to a table with indices reads its root as one opened with it does.
    if (slot < ineHeaderBlock.size()) ineHeaderBlock[slot] = number;
  }
  if (number == -1) {
    TzvBlockGuard fresh;
    fresh.Block = header->GetNewBlock(aTrans, ID(), fresh.Method);
    zvFormatIndicesHeaderBlock(fresh.Block);
    number = static_cast<int32_t>(zvBlockThisBlock(fresh.Block));
    zvSetBlockField(header->Header, offset, number);
  }
  TzvBlockGuard block;
  block.Block = ReadVfyInxBlock(aTrans, file, ID(), block.Method, static_cast<TzvBlockNumber>(number), true);
  zvIndicesHeaderTakeSlot(block.Block, index->IndexNumber(), index->KeyEngine()->KeyLength());
}

int32_t TzvSimpleIndicesEngine::CommittedSectionValue(TzvBlockAccess* aFile, uint16_t aOffset) const {
  // Asked without raising: a table made in this transaction has no committed header yet, and a section this
  // transaction registered is not in the committed one. Both are the usual case when a table or its first index is
  // made, not damage.
  try {
    const THeader committed(zvseCommittedHeaderAccess(aFile));
    // The section registered at the same place in the committed header, not one this transaction registered.
    if (committed == nullptr ||
        zvseFindHeaderSection(*committed, SectionName(Descriptor()), cSectionSize) != static_cast<int32_t>(aOffset))
      return -1;
    return SectionValue(*committed, aOffset);
  } catch (const EzvBaseException&) {
    // A committed header that fails its checks: its blocks are found through the header as the transaction sees it.
    return -1;
  }
}

void TzvSimpleIndicesEngine::RemoveIndexHeader(TzvBaseTransaction* aTrans, int32_t aIndex) {
  TzvBaseIndicesEngine::RemoveIndexHeader(aTrans, aIndex);
  zvCheckIndicesHeaderSlot(aIndex);
  const std::string name = SectionName(Descriptor());
  for (int32_t f = 0; f < FileCount(); ++f) {
    TzvBlockAccess* file = biseGetFile(f);
    if (file == nullptr) continue;
    bool seen = false;
    for (int32_t g = 0; g < f && !seen; ++g) seen = biseGetFile(g) == file;
    if (seen) continue;
    THeader header(file->HeaderAccess(aTrans, false));
    const int32_t number = SectionValue(*header, header->RegisterHeaderSection(name, cSectionSize, false, false));
    if (number == -1) continue;
    TzvBlockGuard block;
    block.Block = ReadVfyInxBlock(aTrans, file, ID(), block.Method, static_cast<TzvBlockNumber>(number), true);
    zvIndicesHeaderRemoveSlot(block.Block, aIndex);
  }
  if (static_cast<size_t>(aIndex) < ineHeaderSection.size())
    ineHeaderSection.erase(ineHeaderSection.begin() + aIndex);
  // The numbers of the later indices move down: their blocks are read through the file headers from now on.
  ineHeaderBlock.assign(ineHeaderBlock.size(), -1);
}

void TzvSimpleIndicesEngine::ReleaseHeaderBlocks(TzvBaseTransaction* aTrans) {
  const std::string name = SectionName(Descriptor());
  for (int32_t f = 0; f < FileCount(); ++f) {
    TzvBlockAccess* file = biseGetFile(f);
    if (file == nullptr) continue;
    bool seen = false;
    for (int32_t g = 0; g < f && !seen; ++g) seen = biseGetFile(g) == file;
    if (seen) continue;
    THeader header(file->HeaderAccess(aTrans, true));
    const uint16_t offset = header->RegisterHeaderSection(name, cSectionSize, false, false);
    const int32_t number = SectionValue(*header, offset);
    if (number == -1) continue;
    {
      TzvBlockGuard block;
      block.Block = ReadVfyInxBlock(aTrans, file, ID(), block.Method, static_cast<TzvBlockNumber>(number), true);
      header->DeleteBlock(aTrans, block.Block);
    }
    // The section stays registered and names no block: the next first index of the table allocates its own.
    zvSetBlockField(header->Header, offset, int32_t(-1));
  }
  ineHeaderBlock.assign(ineHeaderBlock.size(), -1);
}

TzvBaseIndexHeaderAccess* TzvSimpleIndicesEngine::NewIndexHeaderAccess(TzvBaseTransaction* aTrans,
                                                                       TzvBaseIndexEngine* aIndex,
                                                                       bool aFileMarkDirty, bool aIndexMarkDirty,
                                                                       int32_t aFieldCount, int32_t aPartialLen) {
  // The index header block is taken directly when its number is known, by reads and writes alike: the file header
  // is then opened (with aFileMarkDirty) only when the operation allocates or frees a block.
  const auto number = static_cast<size_t>(aIndex->IndexNumber());
  if (number >= ineHeaderSection.size()) [[unlikely]]
    HeaderSection(aIndex->IndexNumber());
  const int32_t block = number < ineHeaderBlock.size() ? ineHeaderBlock[number] : -1;
  const uint16_t section = ineHeaderSection[number];
  if (TzvSimpleIndicesHeaderAccess* spare = ineSpareHeader.exchange(nullptr, std::memory_order_acquire)) [[likely]] {
    spare->Rebind(aTrans, aIndex, aFileMarkDirty, aIndexMarkDirty, aFieldCount, aPartialLen, section, block);
    return spare;
  }
  return MakeHeaderAccess(aTrans, aIndex, aFileMarkDirty, aIndexMarkDirty, aFieldCount, aPartialLen, section, block);
}

uint32_t TzvSimpleIndicesEngine::ReadIndexRoot(TzvBaseTransaction* aTrans, TzvBaseIndexEngine* aIndex) {
  const auto number = static_cast<size_t>(aIndex->IndexNumber());
  const int32_t block = number < ineHeaderBlock.size() ? ineHeaderBlock[number] : -1;
  // A number the file header must tell, a slot out of range or the kept image of key changes: an access's way.
  if (block == -1 || number >= ineHeaderSection.size() || number >= static_cast<size_t>(zvcIndicesHeaderSlots) ||
      KeepsHeaderFor(aTrans)) [[unlikely]]
    return TzvBaseIndicesEngine::ReadIndexRoot(aTrans, aIndex);
  TzvBlockGuard header;
  header.Block = ReadVfyInxBlock(aTrans, aIndex->IndexFile(), ID(), header.Method, static_cast<TzvBlockNumber>(block),
                                 false);
  return zvBlockField<uint32_t>(header.Block, RootAt(static_cast<int32_t>(number)));
}

TzvSimpleIndicesHeaderAccess* TzvSimpleIndicesEngine::MakeHeaderAccess(TzvBaseTransaction* aTrans,
                                                                       TzvBaseIndexEngine* aIndex, bool aFileMarkDirty,
                                                                       bool aIndexMarkDirty, int32_t aFieldCount,
                                                                       int32_t aPartialLen, uint16_t aSection,
                                                                       int32_t aBlock) {
  auto* access = new TzvSimpleIndicesHeaderAccess(aTrans, aIndex, aFileMarkDirty, aIndexMarkDirty, aFieldCount,
                                                  aPartialLen, aSection, aBlock);
  access->haEngine = this;
  return access;
}

TzvSimpleIndicesEngine::~TzvSimpleIndicesEngine() {
  if (TzvSimpleIndicesHeaderAccess* spare = ineSpareHeader.exchange(nullptr)) {
    spare->haEngine = nullptr;
    spare->Destroy();
  }
}

void TzvSimpleIndicesEngine::BeginKeyChanges(TzvBaseTransaction* aTrans) noexcept {
  if (ineKeptDepth++ > 0 || aTrans == nullptr) return;
  ineKeptThread.store(IndicesThisThreadMark(), std::memory_order_relaxed);
  ineKeptTrans.store(aTrans, std::memory_order_release);
}

void TzvSimpleIndicesEngine::EndKeyChanges() noexcept {
  if (ineKeptDepth == 0 || --ineKeptDepth > 0) return;
  ineKeptTrans.store(nullptr, std::memory_order_release);
  if (ineKeptBlock.Block == nullptr) return;
  ineKeptFile = nullptr;
  ineKeptNumber = -1;
  ineKeptDeclared = false;
  try {
    ineKeptBlock.Release();
  } catch (...) {
    ineKeptBlock.Block = nullptr;
    ineKeptBlock.Method.Clear();
  }
}

bool TzvSimpleIndicesEngine::KeptIndexHeader(TzvBaseTransaction* aTrans, TzvBaseIndexEngine* aIndex,
                                             TzvKeptIndexHeader& aOut) {
  if (!KeepsHeaderFor(aTrans)) return false;
  const int32_t number = aIndex->IndexNumber();
  // The block numbers have a slot for each of the header's 256 (a negative number converts beyond them). A number
  // is known only for an index whose section is known as well (both are set together, and forgotten together).
  if (static_cast<size_t>(static_cast<uint32_t>(number)) >= ineHeaderBlock.size()) return false;
  const int32_t block = ineHeaderBlock[static_cast<size_t>(number)];
  if (block == -1) return false;
  PzvBlock kept = KeptHeaderBlock(aTrans, aIndex->IndexFile(), block, true);
  if (kept == nullptr) return false;
  aOut = {kept, RootAt(number), KeyCountAt(number), ineKeptDeclared ? &ineKeptBlock.Method : nullptr};
  return true;
}

bool TzvSimpleIndicesEngine::KeepsHeaderFor(TzvBaseTransaction* aTrans) const noexcept {
  return aTrans != nullptr && ineKeptTrans.load(std::memory_order_acquire) == aTrans &&
         ineKeptThread.load(std::memory_order_relaxed) == IndicesThisThreadMark();
}

PzvBlock TzvSimpleIndicesEngine::TakeKeptHeaderBlock(TzvBaseTransaction* aTrans, TzvBlockAccess* aFile,
                                                     int32_t aNumber) {
  // Inside a statement's level the image is taken for declared changes: a record's key changes write a key count
  // or two (a root and page counts where a node is made or freed), each declared before it is written, so that the
  // level keeps those bytes of its image from before instead of the whole block.
  const bool declared = zvDeclaredChangesPay(aTrans);
  const auto number = static_cast<TzvBlockNumber>(aNumber);
  TLastHeader& last = ineLastHeader;
  PzvBlock known = nullptr;
  if (!declared && last.Image != nullptr && last.TransSerial == aTrans->btSerial &&
      last.Rollbacks == aTrans->btRollbacks && last.File == aFile && last.Number == aNumber) {
    // The window hands out the transaction's copy of the current level only: the same image is the block the last
    // changes left there, which a fetch would hand out as well. The fetch's checks and its counter step still apply.
    TzvReleaseMethod release;
    known = zvOwnInxBlockForWriting(aTrans, aFile, release, number);
    if (known != nullptr && (known != last.Image || !zvIsIndexBlock(known) || zvBlockThisBlock(known) != number)) {
      release(known);
      known = nullptr;
    }
    if (known != nullptr) {
      zvAdvanceChangeCounter(known);
      ineKeptBlock.Block = known;
      ineKeptBlock.Method = release;
    }
  }
  if (known == nullptr)
    ineKeptBlock.Block = ReadVfyInxBlock(aTrans, aFile, ID(), ineKeptBlock.Method, number, true, declared);
  ineKeptDeclared = declared;
  if (declared)
    last.Image = nullptr;
  else
    last = {ineKeptBlock.Block, aTrans->btSerial, aTrans->btRollbacks, aFile, aNumber};
  // A record's changes move the key count of each of its indices: the counts of every index are declared at once,
  // so that one save covers them (each change still declares its own, which then finds it saved).
  if (declared)
    zvWillChangeBlock(ineKeptBlock.Method, KeyCountAt(0),
                      KeyCountAt(std::min<int32_t>(IndexCount(), zvcIndicesHeaderSlots)));
  ineKeptFile = aFile;
  ineKeptNumber = aNumber;
  return ineKeptBlock.Block;
}

uint16_t TzvSimpleIndicesEngine::HeaderSection(int32_t aIndex) const {
  if (aIndex < 0 || static_cast<size_t>(aIndex) >= ineHeaderSection.size())
    throw ERangeError(zvFormat(u"Index %d has no header section", {int64_t(aIndex)}));
  return ineHeaderSection[static_cast<size_t>(aIndex)];
}

// ---- TzvSimpleIndicesHeaderAccess ----------------------------------------------------------------------------------

TzvSimpleIndicesHeaderAccess::TzvSimpleIndicesHeaderAccess(TzvBaseTransaction* aTrans, TzvBaseIndexEngine* aIndex,
                                                           bool aFileMarkDirty, bool aIndexMarkDirty,
                                                           int32_t aFieldCount, int32_t aPartialLen,
                                                           uint16_t aHeaderSection, int32_t aHeaderBlock)
    : TzvBaseIndexHeaderAccess(aTrans, aIndex, aFileMarkDirty, aIndexMarkDirty, aFieldCount, aPartialLen),
      haHeaderSection(aHeaderSection), haHeaderBlock(aHeaderBlock) {}

TzvSimpleIndicesHeaderAccess::~TzvSimpleIndicesHeaderAccess() { haBlock.Release(); }

void TzvSimpleIndicesHeaderAccess::Free() {
  TzvSimpleIndicesEngine* engine = haEngine;
  if (engine == nullptr) {
    Destroy();
    return;
  }
  // What the destructors would let go of goes now, so that a spare holds no block and no file header.
  haBlock.Release();
  haKeptRelease = nullptr;
  zvFreeAndNil(bhaFileHeader);
  TzvSimpleIndicesHeaderAccess* none = nullptr;
  if (!engine->ineSpareHeader.compare_exchange_strong(none, this, std::memory_order_release)) Destroy();
}

void TzvSimpleIndicesHeaderAccess::Rebind(TzvBaseTransaction* aTrans, TzvBaseIndexEngine* aIndex, bool aFileMarkDirty,
                                          bool aIndexMarkDirty, int32_t aFieldCount, int32_t aPartialLen,
                                          uint16_t aHeaderSection, int32_t aHeaderBlock) noexcept {
  bhaTrans = aTrans;
  bhaFileMarkDirty = aFileMarkDirty;
  bhaIndexMarkDirty = aIndexMarkDirty;
  bhaID = aIndex != nullptr && aIndex->IndicesEngine() != nullptr ? aIndex->IndicesEngine()->ID() : 0;
  bhaIndex = aIndex;
  bhaFieldCount = aFieldCount;
  bhaPartialLen = aPartialLen;
  haHeaderSection = aHeaderSection;
  haHeaderBlock = aHeaderBlock;
}

PzvBlock TzvSimpleIndicesHeaderAccess::FetchHeaderBlock() {
  const int32_t number = haHeaderBlock != -1 ? haHeaderBlock : SectionValue(*FileHeader(), haHeaderSection);
  if (number == -1) throw EzvSimpleIndicesEngineException(zvrcCorruptHeader);
  if (haEngine != nullptr && haEngine->KeepsHeaderFor(bhaTrans)) {
    // The engine's kept image: the access holds it without a release method, so that freeing the access leaves it.
    if (PzvBlock kept = haEngine->KeptHeaderBlock(bhaTrans, bhaIndex->IndexFile(), number, bhaIndexMarkDirty)) {
      haBlock.Block = kept;
      haBlock.Method.Clear();
      // The setters declare their slot with the engine's method where the image is taken for declared changes.
      haKeptRelease = haEngine->ineKeptDeclared ? &haEngine->ineKeptBlock.Method : nullptr;
      return kept;
    }
  }
  haBlock.Block = ReadVfyInxBlock(bhaTrans, bhaIndex->IndexFile(), bhaID, haBlock.Method,
                                  static_cast<TzvBlockNumber>(number), bhaIndexMarkDirty);
  return haBlock.Block;
}

void TzvSimpleIndicesHeaderAccess::RaiseReadOnly() const {
  // The block of a read-only access is the cache's shared image: writing into it would change the index behind the
  // transaction's back.
  throw EzvSimpleIndicesEngineException(zvrcInvalidParameter, u"Index header values of index %d are read only",
                                        {int64_t(bhaIndex->IndexNumber())});
}

// Each value is read and written alone in its array: an index operation reads its root and changes its key count,
// nothing more.
uint32_t TzvSimpleIndicesHeaderAccess::GetIndexRoot() {
  const int32_t number = SlotNumber();
  return zvBlockField<uint32_t>(IndexHeaderBlock(), RootAt(number));
}
void TzvSimpleIndicesHeaderAccess::SetIndexRoot(uint32_t aValue) {
  const int32_t number = SlotNumber();
  zvSetBlockField(WritableHeaderBlock(RootAt(number)), RootAt(number), aValue);
}
uint32_t TzvSimpleIndicesHeaderAccess::GetIndexPageCount() {
  const int32_t number = SlotNumber();
  return zvBlockField<uint32_t>(IndexHeaderBlock(), PageCountAt(number));
}
void TzvSimpleIndicesHeaderAccess::SetIndexPageCount(uint32_t aValue) {
  const int32_t number = SlotNumber();
  zvSetBlockField(WritableHeaderBlock(PageCountAt(number)), PageCountAt(number), aValue);
}
uint32_t TzvSimpleIndicesHeaderAccess::GetIndexKeyCount() {
  const int32_t number = SlotNumber();
  return zvBlockField<uint32_t>(IndexHeaderBlock(), KeyCountAt(number));
}
void TzvSimpleIndicesHeaderAccess::SetIndexKeyCount(uint32_t aValue) {
  const int32_t number = SlotNumber();
  zvSetBlockField(WritableHeaderBlock(KeyCountAt(number)), KeyCountAt(number), aValue);
}
TzvLSN TzvSimpleIndicesHeaderAccess::GetIndexLSN() { return zvBlockLSN(IndexHeaderBlock()); }

void zvseRegisterIndicesEngineSimple() {
  TzvBaseSubEngine::RegisterEngineClass(&TzvSimpleIndicesEngine::zvClassInfo, zvcSimpleEngineName);
}

void zvseUnregisterIndicesEngineSimple() {
  TzvBaseSubEngine::UnregisterEngineClass(&TzvSimpleIndicesEngine::zvClassInfo);
}
