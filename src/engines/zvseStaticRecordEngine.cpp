#include "zvseStaticRecordEngine.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

#include "zvllConst.h"
#include "zvsdDataDictionary.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdFileDescriptor.h"
#include "zvsdFilterEngine.h"
#include "zvsdStorageEngineDescriptors.h"
#include "zvseAutoIncEngineSimple.h"
#include "zvseFileHeader.h"
#include "zvsrRequestDeadline.h"

namespace {

constexpr TzvBlockSignature zvcDataSignature = {'Z', 'V', 'D', 'H'};
constexpr uint32_t zvcDataHeaderSize = 32;
constexpr uint8_t zvcStaticSectionSize = 20;
// Header section fields.
constexpr uint32_t hRecordCount = 0, hFirstBlock = 4, hLastBlock = 8, hFreeSlots = 12, hFirstFreeBlock = 16;
// Data block fields.
constexpr uint32_t bNext = 16, bPrev = 20, bNextFree = 24, bFirstFreeSlot = 28, bUsedSlots = 30;

bool BitSet(const uint8_t* aBlock, uint32_t aSlot) {
  return (aBlock[zvcDataHeaderSize + (aSlot - 1) / 8] >> ((aSlot - 1) % 8)) & 1;
}
void SetBit(uint8_t* aBlock, uint32_t aSlot, bool aValue) {
  uint8_t& b = aBlock[zvcDataHeaderSize + (aSlot - 1) / 8];
  const uint8_t mask = static_cast<uint8_t>(1u << ((aSlot - 1) % 8));
  b = aValue ? static_cast<uint8_t>(b | mask) : static_cast<uint8_t>(b & ~mask);
}
TzvRefNr MakeRef(TzvBlockNumber aBlock, uint32_t aSlot) {
  return (TzvRefNr(aBlock) << 32) | aSlot;
}
TzvBlockNumber BlockOf(TzvRefNr aRefNr) {
  return static_cast<TzvBlockNumber>(uint64_t(aRefNr) >> 32);
}
uint32_t SlotOf(TzvRefNr aRefNr) {
  return static_cast<uint32_t>(uint64_t(aRefNr) & 0xFFFFFFFFu);
}
// The first slot from aSlot on (aBackward: down to 1) whose in-use bit is set, 0 for none; the bitmap is read a byte
// at a time, so the empty rest of a block costs a few reads. Bits past the last slot never count.
uint32_t FindUsedSlot(const uint8_t* aBlock, int64_t aSlot, bool aBackward, uint32_t aRecs) {
  const uint8_t* bits = aBlock + zvcDataHeaderSize;
  if (!aBackward) {
    for (int64_t i = aSlot - 1; i >= 0 && i < int64_t(aRecs);) {
      const uint32_t byte = uint32_t(bits[i / 8]) >> (i % 8);
      if (byte == 0) {
        i = (i / 8 + 1) * 8;
        continue;
      }
      i += std::countr_zero(byte);
      return i < int64_t(aRecs) ? uint32_t(i + 1) : 0;
    }
    return 0;
  }
  for (int64_t i = std::min<int64_t>(aSlot, aRecs) - 1; i >= 0;) {
    const uint32_t byte = uint32_t(bits[i / 8]) & (0xFFu >> (7 - i % 8));
    if (byte == 0) {
      i = (i / 8) * 8 - 1;
      continue;
    }
    return uint32_t((i / 8) * 8 + (31 - std::countl_zero(byte)) + 1);
  }
  return 0;
}

// The in-use bits of slots aBase + 1 .. aBase + 64 (aBase a multiple of 64) as one word, bit i for slot aBase + i + 1;
// bytes past the bitmap's aBytes are not read.
uint64_t UsedWord(const uint8_t* aBlock, uint32_t aBase, uint32_t aBytes) noexcept {
  const uint8_t* bits = aBlock + zvcDataHeaderSize + aBase / 8;
  const uint32_t left = aBytes - aBase / 8;
  uint64_t word = 0;
  if (std::endian::native == std::endian::little && left >= 8) {
    std::memcpy(&word, bits, 8);
    return word;
  }
  for (uint32_t i = 0; i < std::min<uint32_t>(left, 8); ++i) word |= uint64_t(bits[i]) << (8 * i);
  return word;
}

// Calls aVisit(slot) for every used slot from aSlot on (aBackward: down to 1), in walk order, a bitmap word at a
// time, until aVisit answers false; answers false when it stopped so. Bits past the last slot never count.
template <class TVisit>
bool EachSetSlot(const uint8_t* aBlock, int64_t aSlot, bool aBackward, uint32_t aRecs, uint32_t aBytes,
                 const TVisit& aVisit) {
  if (!aBackward) {
    if (aSlot < 1) aSlot = 1;
    for (uint32_t base = uint32_t(aSlot - 1) & ~63u; int64_t(base) < int64_t(aRecs); base += 64) {
      uint64_t word = UsedWord(aBlock, base, aBytes);
      if (int64_t(base) < aSlot - 1) word &= ~uint64_t(0) << (aSlot - 1 - base);
      if (aRecs - base < 64) word &= (uint64_t(1) << (aRecs - base)) - 1;
      for (; word != 0; word &= word - 1)
        if (!aVisit(base + uint32_t(std::countr_zero(word)) + 1)) return false;
    }
    return true;
  }
  const int64_t last = std::min<int64_t>(aSlot, aRecs);
  if (last < 1) return true;
  for (int64_t base = (last - 1) & ~int64_t(63); base >= 0; base -= 64) {
    uint64_t word = UsedWord(aBlock, uint32_t(base), aBytes);
    if (last - base < 64) word &= (uint64_t(1) << (last - base)) - 1;
    while (word != 0) {
      const uint32_t bit = 63u - uint32_t(std::countl_zero(word));
      word &= ~(uint64_t(1) << bit);
      if (!aVisit(uint32_t(base) + bit + 1)) return false;
    }
  }
  return true;
}

bool UseFilter(TzvBaseFilterEngine* aFilter) {
  return aFilter != nullptr && aFilter->Active();
}

// Counts slots for the deadline check of long walks: at the second slot, then every 1000th (a count down, so a slot
// costs no division). A walk counts the used slots it meets; the others count every slot they test.
struct TDeadline {
  uint32_t Left = 2;
  void Slot() {
    if (--Left == 0) {
      Left = 1000;
      zvCheckRemainingTime();
    }
  }
};

} // namespace

ZV_DEFINE_CLASSINFO(TzvStaticRecordEngine, TzvBaseRecordEngine::TClassInfo,
                    (u"TzvStaticRecordEngine", &TzvBaseRecordEngine::zvClassInfo, &TzvStaticRecordEngine::Make,
                     &TzvStaticRecordEngine::CheckValidDescriptor));

void TzvStaticRecordEngine::CheckValidDescriptor(TzvObject* aDescriptor) {
  auto* table = dynamic_cast<TzvBaseTableDescriptor*>(aDescriptor);
  if (table == nullptr || table->RecordDescriptor() == nullptr || table->FieldsDescriptor() == nullptr) return;
  auto* dd = dynamic_cast<TzvDataDictionary*>(table);
  TzvPersistent* parent = nullptr;
  if (dd == nullptr && table->FindParentOfType(&TzvDataDictionary::zvClassInfo, parent))
    dd = dynamic_cast<TzvDataDictionary*>(parent);
  if (dd == nullptr) return;
  const int64_t length = table->FieldsDescriptor()->RecordLength();
  // The server's dictionary gives the bytes a block leaves to records (less the format's and the encryption
  // engine's reserve per block).
  int32_t found = -1;
  for (int32_t code = 0; code <= static_cast<int32_t>(TzvBlockSize::zvbs64k) && found < 0; ++code)
    if (int64_t(dd->UsableBlockSize(static_cast<TzvBlockSizeAll>(code))) >= length + zvcDataHeaderSize + 1)
      found = code;
  if (found < 0) throw EzvStaticRecordEngineException(zvrcMaxRecordSizeExceeded);
  TzvFilesDescriptor* files = dd->FilesDescriptor();
  const int32_t number = table->RecordDescriptor()->FileNumber();
  if (files == nullptr || number < 0 || number >= files->FileCount()) return;
  TzvFileDescriptor* file = files->FileDescriptor(number);
  if (static_cast<int32_t>(file->BlockSize()) < found) file->SetBlockSize(static_cast<TzvBlockSize>(found));
}

TzvStaticGeometry TzvStaticRecordEngine::CalcGeometry(uint32_t aUsableBytes, uint32_t aRecordLength) {
  TzvStaticGeometry g;
  if (aUsableBytes < zvcDataHeaderSize + 1 + aRecordLength || aRecordLength == 0)
    throw EzvStaticRecordEngineException(zvrcMaxRecordSizeExceeded);
  const uint64_t recs = (uint64_t(aUsableBytes - zvcDataHeaderSize) * 8) / (uint64_t(aRecordLength) * 8 + 1);
  if (recs > 65535) throw ERangeError(zvFormat(u"%d records per block are more than 65,535", {int64_t(recs)}));
  if (recs == 0) throw EzvStaticRecordEngineException(zvrcMaxRecordSizeExceeded);
  g.RecsPerBlock = static_cast<uint16_t>(recs);
  g.InUseArraySize = static_cast<uint16_t>((recs + 7) / 8);
  uint32_t length = (aUsableBytes - (g.InUseArraySize + zvcDataHeaderSize)) / g.RecsPerBlock;
  // Round the slot length down to fewer set bits while it still holds a record.
  for (uint32_t bit = 0; bit < 32; ++bit) {
    const uint32_t cleared = length & ~(1u << bit);
    if (cleared < aRecordLength) break;
    length = cleared;
  }
  g.RecordLength = static_cast<uint16_t>(length);
  g.FirstRecordOffset = static_cast<uint16_t>(aUsableBytes - length * g.RecsPerBlock);
  return g;
}

TzvStaticRecordEngine::TzvStaticRecordEngine(TzvBaseRecordDescriptor* aDescriptor, const TzvBlockAccessList& aFiles,
                                             TzvBaseTransaction* aTrans)
    : TzvBaseRecordEngine(aDescriptor, aFiles, aTrans) {
  // Records live in the data blocks alone, and every data block is taken for writing through GetDataBlock or made
  // by NewDataBlock: both note the write.
  breKeepsWriteStamp = true;
  reGeometry = CalcGeometry(breDataFile->fiBlockSizeBytes(), breRecordLength);
  TzvPersistent* parent = nullptr;
  if (aDescriptor->FindParentOfType(&TzvDataDictionary::zvClassInfo, parent))
    if (auto* dd = dynamic_cast<TzvDataDictionary*>(parent)) reFileIsV1 = dd->HeaderSignature() == zvcHeaderSignatureV1;
  const std::string name(aDescriptor->HeaderSection().data(), aDescriptor->HeaderSection().size());
  std::unique_ptr<TzvBaseFileHeaderAccess> header(breDataFile->HeaderAccess(aTrans, aTrans != nullptr));
  reHeaderSection = header->RegisterHeaderSection(name, zvcStaticSectionSize, aTrans != nullptr, false);
  if (aTrans != nullptr) std::memset(header->Header + reHeaderSection, 0, zvcStaticSectionSize);
}

TzvBaseRecordEngine* TzvStaticRecordEngine::Make(TzvBaseRecordDescriptor* aDescriptor, const TzvBlockAccessList& aFiles,
                                                 TzvBaseTransaction* aTrans) {
  return new TzvStaticRecordEngine(aDescriptor, aFiles, aTrans);
}

void TzvStaticRecordEngine::RaiseDeleted(TzvRefNr aRefNr) const {
  throw EzvStaticRecordEngineException(zvrcRecordDeleted,
                                       u"Record has been deleted, cannot read/delete/update it [%s, ref %d]",
                                       {breDataFile->fiName(), int64_t(aRefNr)});
}

namespace {
// CheckRef's refusals, apart so that the check itself needs no frame for them.
[[noreturn, gnu::noinline]] void RaiseInvalidDataBlock(TzvBlockAccess* aFile, TzvBlockNumber aBlock) {
  throw EzvStaticRecordEngineException(zvrcInvalidBlockNumber,
                                       u"Block number is either < 0, or >= number of blocks in file [%s, block %d]",
                                       {aFile->fiName(), int64_t(aBlock)});
}
[[noreturn, gnu::noinline]] void RaiseInvalidRecordReference(TzvBlockAccess* aFile, TzvRefNr aRefNr) {
  throw EzvStaticRecordEngineException(zvrcInvalidRecordReference,
                                       u"Number is not a valid Zorvane record reference number [%s, ref %d]",
                                       {aFile->fiName(), int64_t(aRefNr)});
}
} // namespace

// Inline: every read and change of a record by reference starts with it (only this unit calls it).
inline void TzvStaticRecordEngine::CheckRef(TzvBaseTransaction* aTrans, TzvRefNr aRefNr) const {
  const TzvBlockNumber block = BlockOf(aRefNr);
  if (block == 0 || !breDataFile->ValidBlock(block, aTrans)) [[unlikely]]
    RaiseInvalidDataBlock(breDataFile, block);
  const uint32_t slot = SlotOf(aRefNr);
  if (slot == 0 || slot > reGeometry.RecsPerBlock) [[unlikely]]
    RaiseInvalidRecordReference(breDataFile, aRefNr);
}

PzvBlock TzvStaticRecordEngine::GetDataBlock(TzvBaseTransaction* aTrans, TzvBlockNumber aNumber, bool aWrite,
                                             TzvReleaseMethod& aRelease, bool aDeclared) const {
  if (aWrite) NoteWrite();
  // Declared: the block's fields and in-use bits at once.
  PzvBlock block = aWrite && aDeclared
                       ? breDataFile->GetBlockForDeclaredChanges(aTrans, aNumber, bseID,
                                                                 zvcDataHeaderSize + reGeometry.InUseArraySize, aRelease)
                       : breDataFile->GetBlock(aTrans, aNumber, bseID, aWrite, aRelease);
  if (!DataBlockSound(block, aNumber)) {
    aRelease(block);
    throw EzvStaticRecordEngineException(zvrcNotDataBlock,
                                         u"Block just read from file is not a valid data block [%s, block %d]",
                                         {breDataFile->fiName(), int64_t(aNumber)});
  }
  return block;
}

bool TzvStaticRecordEngine::DataBlockSound(const uint8_t* aBlock, TzvBlockNumber aNumber) const noexcept {
  return zvBlockSignature(aBlock) == zvcDataSignature && zvBlockThisBlock(aBlock) == aNumber &&
         zvseGet16(aBlock, bUsedSlots) <= reGeometry.RecsPerBlock &&
         zvseGet16(aBlock, bFirstFreeSlot) <= reGeometry.RecsPerBlock;
}

TzvBlockNumber TzvStaticRecordEngine::ChainEnd(TzvBaseTransaction* aTrans, bool aLast) const {
  // The header block alone where the format allows (a read needs no header access of its own).
  TzvBlockGuard own;
  own.Block = zvseOwnHeaderBlock(breDataFile, aTrans, false, own.Method);
  if (own.Block != nullptr) return zvseGet32(own.Block + reHeaderSection, aLast ? hLastBlock : hFirstBlock);
  std::unique_ptr<TzvBaseFileHeaderAccess> header(breDataFile->HeaderAccess(aTrans, false));
  return zvseGet32(header->Header + reHeaderSection, aLast ? hLastBlock : hFirstBlock);
}

void TzvStaticRecordEngine::ChainStep(uint32_t aVisited, bool aCheckDeadline) const {
  // A chain longer than the file has blocks loops: stored links are outside data.
  if (aVisited > breDataFile->baFile->fiTransUsedBlocks) throw EzvStaticRecordEngineException(zvrcCorruptHeader);
  if (aCheckDeadline && aVisited > 0) zvCheckRemainingTime();
}

namespace {
[[noreturn]] void RaiseCorruptHeader() {
  throw EzvStaticRecordEngineException(zvrcCorruptHeader);
}
} // namespace

// Inline with the raise out of line: every record change checks the header section before and after.
inline void TzvStaticRecordEngine::CheckFreeInvariant(const uint8_t* aSection) const {
  if ((zvseGet32(aSection, hFreeSlots) == 0) != (zvseGet32(aSection, hFirstFreeBlock) == 0)) [[unlikely]]
    RaiseCorruptHeader();
}

PzvBlock TzvStaticRecordEngine::NewDataBlock(TzvBaseTransaction* aTrans, TzvBaseFileHeaderAccess* aHeader,
                                             TzvReleaseMethod& aRelease) {
  uint8_t* section = aHeader->Header + reHeaderSection;
  if (zvseGet32(section, hFirstFreeBlock) != 0) throw EzvStaticRecordEngineException(zvrcCorruptHeader);
  TzvBlockGuard held;
  NoteWrite();
  held.Block = aHeader->GetNewBlock(aTrans, bseID, held.Method);
  PzvBlock b = held.Block;
  const TzvBlockNumber n = zvBlockThisBlock(b);
  const TzvBlockNumber last = zvseGet32(section, hLastBlock);
  std::memset(b + zvcBlockCommonHeaderSize, 0, reGeometry.FirstRecordOffset - zvcBlockCommonHeaderSize);
  zvSetBlockSignature(b, zvcDataSignature);
  zvsePut32(b, bPrev, last);
  if (last != 0) {
    TzvBlockGuard prev;
    prev.Block = GetDataBlock(aTrans, last, true, prev.Method);
    if (zvseGet32(prev.Block, bNext) != 0) throw EzvStaticRecordEngineException(zvrcCorruptHeader);
    zvsePut32(prev.Block, bNext, n);
  } else {
    if (zvseGet32(section, hFirstBlock) != 0) throw EzvStaticRecordEngineException(zvrcCorruptHeader);
    zvsePut32(section, hFirstBlock, n);
  }
  zvsePut32(section, hLastBlock, n);
  zvsePut32(section, hFirstFreeBlock, n);
  zvsePut16(b, bFirstFreeSlot, 1);
  for (uint32_t s = 1; s <= reGeometry.RecsPerBlock; ++s)
    zvsePut32(Slot(b, s), 0, s < reGeometry.RecsPerBlock ? s + 1 : 0);
  zvsePut32(section, hFreeSlots, zvseGet32(section, hFreeSlots) + reGeometry.RecsPerBlock);
  aRelease = held.Method;
  held.Block = nullptr;
  held.Method.Clear();
  return b;
}

namespace {

// The writable image of aFile's block aNumber, which aTrans (not nil) changed, where the cache's writer's window hands
// it out without the cache lock (as zvOwnInxBlockForWriting for index blocks); nil otherwise, nothing taken. Not
// verified: only for a caller that recognises the image it gets and else fetches the block.
PzvBlock zvseOwnBlockForWriting(TzvBaseTransaction* aTrans, TzvBlockAccess* aFile, TzvBlockNumber aNumber,
                                TzvReleaseMethod& aRelease) noexcept {
  TzvBaseFile* const file = aFile->baFile;
  // A file holding blocks for its owner gives them back under the cache lock first (the block fetch's rule).
  if (file->fiOwnCount != 0 || aTrans == nullptr) [[unlikely]]
    return nullptr;
  return file->fiBufMgr->bmWriteHit(file, aTrans, aNumber, TzvBufferManager::bmcUndeclared, aRelease);
}

} // namespace

bool TzvStaticRecordEngine::AddToLastBlocks(TzvBaseTransaction* aTrans, TzvRefNr& aRefNr, const void* aRecData) {
  const TLastAdd& last = reLastAdd;
  if (last.Header == nullptr || aTrans == nullptr || last.TransSerial != aTrans->btSerial ||
      last.Rollbacks != aTrans->btRollbacks)
    return false;
  // Released in this order: the data block, then the header block (as AddRecord's).
  TzvBlockGuard own;
  TzvBlockGuard held;
  // The same images the last add took, which passed the fetch's checks then: a transaction's copy of a block stays
  // the block's while the level it belongs to stands.
  own.Block = zvseOwnBlockForWriting(aTrans, breDataFile, breDataFile->baHeaderBlock, own.Method);
  if (own.Block == nullptr || own.Block != last.Header) return false;
  uint8_t* section = own.Block + reHeaderSection;
  const TzvBlockNumber freeBlock = zvseGet32(section, hFirstFreeBlock);
  if (freeBlock == 0 || freeBlock != last.DataNumber ||
      (zvseGet32(section, hFreeSlots) == 0) != (freeBlock == 0))
    return false;
  held.Block = zvseOwnBlockForWriting(aTrans, breDataFile, freeBlock, held.Method);
  if (held.Block == nullptr || held.Block != last.Data || !DataBlockSound(held.Block, freeBlock)) return false;
  NoteWrite();
  PlaceRecord(section, held.Block, aRefNr, aRecData);
  return true;
}

void TzvStaticRecordEngine::AddRecord(TzvBaseTransaction* aTrans, TzvRefNr& aRefNr, const void* aRecData) {
  // Both taken for declared changes inside a statement's level: it keeps only the bytes the record changes of them
  // (of the header block the engine's section, which lies anywhere in it: declared alone).
  const bool declared = zvDeclaredChangesPay(aTrans);
  if (!declared && AddToLastBlocks(aTrans, aRefNr, aRecData)) return;
  reLastAdd.Header = nullptr;
  // The header block alone while a block of the free chain takes the record; a new data block needs a header access
  // (it allocates a block of the file).
  TzvBlockGuard own;
  std::unique_ptr<TzvBaseFileHeaderAccess> header;
  own.Block = zvseOwnHeaderBlock(breDataFile, aTrans, true, own.Method, declared, 0);
  if (own.Block != nullptr && zvseGet32(own.Block + reHeaderSection, hFirstFreeBlock) == 0) own.Release();
  if (own.Block == nullptr) header.reset(breDataFile->HeaderAccess(aTrans, true));
  uint8_t* section = (header != nullptr ? header->Header : own.Block) + reHeaderSection;
  CheckFreeInvariant(section);
  TzvBlockGuard held;
  const TzvBlockNumber freeBlock = zvseGet32(section, hFirstFreeBlock);
  if (freeBlock != 0) {
    held.Block = GetDataBlock(aTrans, freeBlock, true, held.Method, declared);
    if (declared) {
      PlaceRecord(section, held.Block, aRefNr, aRecData, own.Block != nullptr ? &own.Method : nullptr, &held.Method);
      return;
    }
    PlaceRecord(section, held.Block, aRefNr, aRecData);
    // The block stays the head of the free chain while it has free slots: the next add of the transaction takes
    // both images again the short way.
    if (own.Block != nullptr && aTrans != nullptr && zvseGet32(section, hFirstFreeBlock) == freeBlock)
      reLastAdd = {own.Block, held.Block, freeBlock, aTrans->btSerial, aTrans->btRollbacks};
    return;
  }
  held.Block = NewDataBlock(aTrans, header.get(), held.Method);
  PlaceRecord(section, held.Block, aRefNr, aRecData);
}

void TzvStaticRecordEngine::PlaceRecord(uint8_t* aSection, PzvBlock aBlock, TzvRefNr& aRefNr, const void* aRecData,
                                        const TzvReleaseMethod* aSectionRelease,
                                        const TzvReleaseMethod* aBlockRelease) {
  uint8_t* section = aSection;
  PzvBlock b = aBlock;
  const TzvBlockNumber n = zvBlockThisBlock(b);
  const uint32_t slot = zvseGet16(b, bFirstFreeSlot);
  if (slot == 0 || BitSet(b, slot)) throw EzvStaticRecordEngineException(zvrcCorruptHeader);
  uint8_t* image = Slot(b, slot);
  const uint32_t next = zvseGet32(image, 0);
  if (next > reGeometry.RecsPerBlock) throw EzvStaticRecordEngineException(zvrcCorruptHeader);
  // What changes below: the section's fields, the block's fields and in-use bits, the slot.
  if (aSectionRelease != nullptr)
    zvWillChangeBlock(*aSectionRelease, static_cast<uint32_t>(reHeaderSection),
                      static_cast<uint32_t>(reHeaderSection) + zvcStaticSectionSize);
  if (aBlockRelease != nullptr) {
    zvWillChangeBlock(*aBlockRelease, 0, zvcDataHeaderSize + reGeometry.InUseArraySize);
    const auto at = static_cast<uint32_t>(image - b);
    zvWillChangeBlock(*aBlockRelease, at, at + reGeometry.RecordLength);
  }
  zvsePut16(b, bFirstFreeSlot, static_cast<uint16_t>(next));
  if (next == 0) {
    zvsePut32(section, hFirstFreeBlock, zvseGet32(b, bNextFree));
    zvsePut32(b, bNextFree, 0);
  }
  aRefNr = MakeRef(n, slot);
  std::memcpy(image, aRecData, breRecordLength);
  SetRefNrField(image, aRefNr);
  SetRefNrField(const_cast<void*>(aRecData), aRefNr);
  SetBit(b, slot, true);
  zvsePut16(b, bUsedSlots, static_cast<uint16_t>(zvseGet16(b, bUsedSlots) + 1));
  zvsePut32(section, hRecordCount, zvseGet32(section, hRecordCount) + 1);
  zvsePut32(section, hFreeSlots, zvseGet32(section, hFreeSlots) - 1);
  CheckFreeInvariant(section);
}

class TzvStaticRecordEngine::TAppendRun : public TzvRecordAppendRun {
public:
  TAppendRun(TzvStaticRecordEngine* aEngine, TzvBaseTransaction* aTrans) : fEngine(aEngine), fTrans(aTrans) {}
  void Add(TzvRefNr& aRefNr, const void* aRecData) override {
    if (fHeader.Block == nullptr) {
      fHeader.Block = zvseOwnHeaderBlock(fEngine->breDataFile, fTrans, true, fHeader.Method);
      // A format without the header block alone: every record the way of AddRecord.
      if (fHeader.Block == nullptr) return fEngine->AddRecord(fTrans, aRefNr, aRecData);
    }
    uint8_t* section = fHeader.Block + fEngine->reHeaderSection;
    fEngine->CheckFreeInvariant(section);
    const TzvBlockNumber freeBlock = zvseGet32(section, hFirstFreeBlock);
    if (freeBlock == 0) {
      // A new data block takes a header access of its own: nothing stays held meanwhile.
      fData.Release();
      fHeader.Release();
      return fEngine->AddRecord(fTrans, aRefNr, aRecData);
    }
    if (fData.Block == nullptr || zvBlockThisBlock(fData.Block) != freeBlock) {
      fData.Release();
      fData.Block = fEngine->GetDataBlock(fTrans, freeBlock, true, fData.Method);
    }
    fEngine->PlaceRecord(section, fData.Block, aRefNr, aRecData);
  }

private:
  TzvStaticRecordEngine* fEngine;
  TzvBaseTransaction* fTrans;
  // Released in this order: the data block, then the header block.
  TzvBlockGuard fHeader;
  TzvBlockGuard fData;
};

std::unique_ptr<TzvRecordAppendRun> TzvStaticRecordEngine::StartAppendRun(TzvBaseTransaction* aTrans) {
  return std::make_unique<TAppendRun>(this, aTrans);
}

void TzvStaticRecordEngine::DeleteRecord(TzvBaseTransaction* aTrans, TzvRefNr aRefNr) {
  TzvBlockGuard none;
  DeleteRecordHeld(aTrans, aRefNr, none);
}

void TzvStaticRecordEngine::TakeHeldDataBlock(TzvBaseTransaction* aTrans, TzvRefNr aRefNr, TzvBlockGuard& aHeld,
                                              bool aDeclared) const {
  if (aHeld.Block != nullptr && zvBlockThisBlock(aHeld.Block) == BlockOf(aRefNr)) {
    // Taken for writing by the read before (ReadRecordToChange) at this level: the record's storage changes now.
    NoteWrite();
    return;
  }
  aHeld.Release();
  aHeld.Block = GetDataBlock(aTrans, BlockOf(aRefNr), true, aHeld.Method, aDeclared);
}

void TzvStaticRecordEngine::DeleteRecordHeld(TzvBaseTransaction* aTrans, TzvRefNr aRefNr, TzvBlockGuard& aHeld) {
  // aHeld serves as the data block's guard: let go on every way out, after the header.
  const TLetGoHeld letGo{aHeld};
  // A block held for this record's block was fetched as that block at this level (ReadRecordToChange, after the same
  // check), so the block number stands; the slot number is the reference's own and is checked in any case.
  const bool heldServes = aHeld.Block != nullptr && zvBlockThisBlock(aHeld.Block) == BlockOf(aRefNr);
  if (const uint32_t slot = SlotOf(aRefNr); !heldServes || slot == 0 || slot > reGeometry.RecsPerBlock)
    CheckRef(aTrans, aRefNr);
  // A deletion changes the header's counts and never allocates: the header block alone serves where the format
  // allows.
  // Both taken for declared changes inside a statement's level, as for AddRecord: the header block's section, the
  // data block's fields and in-use bits (its head) and the first four bytes of the slot (the free chain's link).
  const bool declared = zvDeclaredChangesPay(aTrans);
  TzvBlockGuard own;
  std::unique_ptr<TzvBaseFileHeaderAccess> header;
  if (!declared) own.Block = TakeLastHeader(aTrans, own.Method);
  if (own.Block == nullptr) {
    own.Block = zvseOwnHeaderBlock(breDataFile, aTrans, true, own.Method, declared, 0);
    if (own.Block == nullptr) header.reset(breDataFile->HeaderAccess(aTrans, true));
    reLastHeader.Image = nullptr;
    if (own.Block != nullptr && !declared && aTrans != nullptr)
      reLastHeader = {own.Block, aTrans->btSerial, aTrans->btRollbacks};
  }
  uint8_t* section = (header != nullptr ? header->Header : own.Block) + reHeaderSection;
  CheckFreeInvariant(section);
  TzvBlockGuard& held = aHeld;
  if (heldServes)
    NoteWrite();
  else
    TakeHeldDataBlock(aTrans, aRefNr, held, declared);
  PzvBlock b = held.Block;
  const uint32_t slot = SlotOf(aRefNr);
  if (!BitSet(b, slot)) RaiseDeleted(aRefNr);
  if (declared) {
    if (own.Block != nullptr)
      zvWillChangeBlock(own.Method, static_cast<uint32_t>(reHeaderSection),
                        static_cast<uint32_t>(reHeaderSection) + zvcStaticSectionSize);
    const auto at = static_cast<uint32_t>(Slot(b, slot) - b);
    zvWillChangeBlock(held.Method, at, at + 4);
  }
  const uint16_t firstFree = zvseGet16(b, bFirstFreeSlot);
  if (firstFree == 0) {
    if (zvseGet32(b, bNextFree) != 0) throw EzvStaticRecordEngineException(zvrcCorruptHeader);
    zvsePut32(b, bNextFree, zvseGet32(section, hFirstFreeBlock));
    zvsePut32(section, hFirstFreeBlock, BlockOf(aRefNr));
  }
  zvsePut32(Slot(b, slot), 0, firstFree);
  zvsePut16(b, bFirstFreeSlot, static_cast<uint16_t>(slot));
  zvsePut16(b, bUsedSlots, static_cast<uint16_t>(zvseGet16(b, bUsedSlots) - 1));
  SetBit(b, slot, false);
  zvsePut32(section, hFreeSlots, zvseGet32(section, hFreeSlots) + 1);
  zvsePut32(section, hRecordCount, zvseGet32(section, hRecordCount) - 1);
  CheckFreeInvariant(section);
}

PzvBlock TzvStaticRecordEngine::TakeLastHeader(TzvBaseTransaction* aTrans, TzvReleaseMethod& aRelease) noexcept {
  const TLastHeader& last = reLastHeader;
  TzvBaseFile* const file = breDataFile->baFile;
  // A file holding blocks for its owner gives them back under the cache lock first (the block fetch's rule).
  if (last.Image == nullptr || aTrans == nullptr || last.TransSerial != aTrans->btSerial ||
      last.Rollbacks != aTrans->btRollbacks || file->fiOwnCount != 0)
    return nullptr;
  PzvBlock block =
      file->fiBufMgr->bmWriteHit(file, aTrans, breDataFile->baHeaderBlock, TzvBufferManager::bmcUndeclared, aRelease);
  if (block != nullptr && block != last.Image) {
    aRelease(block);
    aRelease.Clear();
    return nullptr;
  }
  return block;
}

bool TzvStaticRecordEngine::DeleteAllRecords(TzvBaseTransaction* aTrans) {
  TzvBlockGuard own;
  own.Block = zvseOwnHeaderBlock(breDataFile, aTrans, true, own.Method);
  // A format without the header block alone: record by record.
  if (own.Block == nullptr) return false;
  uint8_t* section = own.Block + reHeaderSection;
  CheckFreeInvariant(section);
  const uint32_t recs = reGeometry.RecsPerBlock;
  uint32_t left = zvseGet32(section, hRecordCount);
  TzvBlockNumber block = zvseGet32(section, hFirstBlock);
  for (uint32_t visited = 0; left > 0; ++visited) {
    // A chain that ends before the records the header counts: a damaged header or chain.
    if (block == 0) throw EzvStaticRecordEngineException(zvrcCorruptHeader);
    ChainStep(visited, true);
    TzvBlockGuard held;
    held.Block = GetDataBlock(aTrans, block, true, held.Method);
    PzvBlock b = held.Block;
    const uint32_t used = zvseGet16(b, bUsedSlots);
    if (used > left) throw EzvStaticRecordEngineException(zvrcCorruptHeader);
    if (used > 0) {
      // As DeleteRecord of each used slot in turn: a full block joins the free-block chain, each slot becomes the
      // head of its block's free chain.
      uint16_t firstFree = zvseGet16(b, bFirstFreeSlot);
      if (firstFree == 0) {
        if (zvseGet32(b, bNextFree) != 0) throw EzvStaticRecordEngineException(zvrcCorruptHeader);
        zvsePut32(b, bNextFree, zvseGet32(section, hFirstFreeBlock));
        zvsePut32(section, hFirstFreeBlock, block);
      }
      uint32_t seen = 0;
      EachSetSlot(b, 1, false, recs, reGeometry.InUseArraySize, [&](uint32_t aSlot) {
        zvsePut32(Slot(b, aSlot), 0, firstFree);
        firstFree = static_cast<uint16_t>(aSlot);
        ++seen;
        return true;
      });
      if (seen != used) throw EzvStaticRecordEngineException(zvrcCorruptHeader);
      std::memset(b + zvcDataHeaderSize, 0, reGeometry.InUseArraySize);
      zvsePut16(b, bFirstFreeSlot, firstFree);
      zvsePut16(b, bUsedSlots, 0);
      zvsePut32(section, hFreeSlots, zvseGet32(section, hFreeSlots) + used);
      zvsePut32(section, hRecordCount, zvseGet32(section, hRecordCount) - used);
      left -= used;
    }
    block = zvseGet32(b, bNext);
  }
  CheckFreeInvariant(section);
  return true;
}

bool TzvStaticRecordEngine::OverwriteSoleRecord(TzvBaseTransaction* aTrans, const void* aRecData, TzvRefNr* aRefNr,
                                                void* aOldRecData) {
  TzvBlockNumber block = 0;
  {
    // A file private to aTrans (the kept result's refill) has its header fetched as a write at level 0, as emptying
    // and adding fetched it: changed in place (its LSN, which is the table's, stamped; nothing copied), the file then
    // holds it for its owner beside the data block, so neither this fetch nor the cursor's first step after the refill
    // takes the cache lock. Any other file reads it.
    const bool stamp = aTrans != nullptr && breDataFile->baFile->fiPrivateTo == aTrans && !zvDeclaredChangesPay(aTrans);
    TzvBlockGuard own;
    own.Block = zvseOwnHeaderBlock(breDataFile, aTrans, stamp, own.Method);
    if (own.Block == nullptr) return false;
    const uint8_t* section = own.Block + reHeaderSection;
    if (zvseGet32(section, hRecordCount) != 1) return false;
    block = zvseGet32(section, hFirstBlock);
  }
  if (block == 0) throw EzvStaticRecordEngineException(zvrcCorruptHeader);
  // The first block is taken for writing at once (one fetch): where the record lies further on, it stays as it was.
  const bool declared = zvDeclaredChangesPay(aTrans);
  TzvBlockGuard held;
  held.Block = GetDataBlock(aTrans, block, true, held.Method, declared);
  PzvBlock b = held.Block;
  if (zvseGet16(b, bUsedSlots) != 1) return false;
  const uint32_t slot = FindUsedSlot(b, 1, false, reGeometry.RecsPerBlock);
  if (slot == 0) throw EzvStaticRecordEngineException(zvrcCorruptHeader);
  uint8_t* image = Slot(b, slot);
  if (declared) {
    const auto at = static_cast<uint32_t>(image - b);
    zvWillChangeBlock(held.Method, at, at + breRecordLength);
  }
  if (aOldRecData != nullptr) {
    std::memcpy(aOldRecData, image, breRecordLength);
    SetRefNrField(aOldRecData, MakeRef(block, slot));
  }
  std::memcpy(image, aRecData, breRecordLength);
  SetRefNrField(image, MakeRef(block, slot));
  if (aRefNr != nullptr) *aRefNr = MakeRef(block, slot);
  return true;
}

void TzvStaticRecordEngine::ReadRecord(TzvBaseTransaction* aTrans, TzvRefNr aRefNr, void* aRecData) {
  CheckRef(aTrans, aRefNr);
  TzvBlockGuard held;
  held.Block = GetDataBlock(aTrans, BlockOf(aRefNr), false, held.Method);
  if (!BitSet(held.Block, SlotOf(aRefNr))) RaiseDeleted(aRefNr);
  if (aRecData == nullptr) return;
  std::memcpy(aRecData, Slot(held.Block, SlotOf(aRefNr)), breRecordLength);
  SetRefNrField(aRecData, aRefNr);
}

void TzvStaticRecordEngine::ReadRecordToChange(TzvBaseTransaction* aTrans, TzvRefNr aRefNr, void* aRecData,
                                               TzvBlockGuard& aHeld) {
  aHeld.Release();
  CheckRef(aTrans, aRefNr);
  // As DeleteRecord and UpdateRecord take it at this level: for declared changes inside a statement's level. Held in aHeld from
  // here on, also when the record turns out deleted (the caller lets it go).
  aHeld.Block = GetDataBlock(aTrans, BlockOf(aRefNr), true, aHeld.Method, zvDeclaredChangesPay(aTrans));
  if (!BitSet(aHeld.Block, SlotOf(aRefNr))) RaiseDeleted(aRefNr);
  if (aRecData != nullptr) {
    std::memcpy(aRecData, Slot(aHeld.Block, SlotOf(aRefNr)), breRecordLength);
    SetRefNrField(aRecData, aRefNr);
  }
}

bool TzvStaticRecordEngine::TryReadRecord(TzvBaseTransaction* aTrans, TzvRefNr aRefNr, void* aRecData) {
  CheckRef(aTrans, aRefNr);
  TzvBlockGuard held;
  held.Block = GetDataBlock(aTrans, BlockOf(aRefNr), false, held.Method);
  if (!BitSet(held.Block, SlotOf(aRefNr))) return false;
  if (aRecData != nullptr) {
    std::memcpy(aRecData, Slot(held.Block, SlotOf(aRefNr)), breRecordLength);
    SetRefNrField(aRecData, aRefNr);
  }
  return true;
}

void TzvStaticRecordEngine::UpdateRecord(TzvBaseTransaction* aTrans, TzvRefNr aRefNr, const void* aNewRecord,
                                         const void* aOldRecord) {
  TzvBlockGuard none;
  UpdateRecordHeld(aTrans, aRefNr, aNewRecord, aOldRecord, none);
}

void TzvStaticRecordEngine::UpdateRecordHeld(TzvBaseTransaction* aTrans, TzvRefNr aRefNr, const void* aNewRecord,
                                             const void* aOldRecord, TzvBlockGuard& aHeld) {
  // aHeld serves as the data block's guard: let go on every way out.
  const TLetGoHeld letGo{aHeld};
  // As for DeleteRecordHeld: a block held for this record's block was fetched as that block at this level
  // (ReadRecordToChange, after the same check), so the block number stands; the slot number is checked in any case.
  const bool heldServes = aHeld.Block != nullptr && zvBlockThisBlock(aHeld.Block) == BlockOf(aRefNr);
  if (const uint32_t slot = SlotOf(aRefNr); !heldServes || slot == 0 || slot > reGeometry.RecsPerBlock)
    CheckRef(aTrans, aRefNr);
  // Taken for declared changes inside a statement's level: it keeps the record's slot of the image from before (and
  // the block's head, declared with the fetch) instead of the whole block.
  const bool declared = zvDeclaredChangesPay(aTrans);
  TzvBlockGuard& held = aHeld;
  TakeHeldDataBlock(aTrans, aRefNr, held, declared);
  if (!BitSet(held.Block, SlotOf(aRefNr))) RaiseDeleted(aRefNr);
  uint8_t* image = Slot(held.Block, SlotOf(aRefNr));
  if (declared) {
    const auto at = static_cast<uint32_t>(image - held.Block);
    zvWillChangeBlock(held.Method, at, at + breRecordLength);
  }
  if (aOldRecord != nullptr) {
    std::memcpy(const_cast<void*>(aOldRecord), image, breRecordLength);
    SetRefNrField(const_cast<void*>(aOldRecord), aRefNr);
  }
  SetRefNrField(const_cast<void*>(aNewRecord), aRefNr);
  std::memcpy(image, aNewRecord, breRecordLength);
}

void TzvStaticRecordEngine::GetRecordCount(TzvBaseTransaction* aTrans, uint32_t& aCount) {
  TzvBlockGuard own;
  own.Block = zvseOwnHeaderBlock(breDataFile, aTrans, false, own.Method);
  if (own.Block != nullptr) {
    aCount = zvseGet32(own.Block + reHeaderSection, hRecordCount);
    return;
  }
  std::unique_ptr<TzvBaseFileHeaderAccess> header(breDataFile->HeaderAccess(aTrans, false));
  aCount = zvseGet32(header->Header + reHeaderSection, hRecordCount);
}

void TzvStaticRecordEngine::ReadNeighbour(TzvBaseTransaction* aTrans, TzvRefNr aFromRefNr, TzvRefNr& aRefNr,
                                          void* aRecData, bool aBackward, bool* aLast) {
  aRefNr = 0;
  if (aLast != nullptr) *aLast = false;
  const uint32_t recs = reGeometry.RecsPerBlock;
  TzvBlockNumber block;
  int64_t slot;
  if (aFromRefNr == 0) {
    block = ChainEnd(aTrans, aBackward);
    slot = aBackward ? recs : 1;
  } else {
    CheckRef(aTrans, aFromRefNr);
    block = BlockOf(aFromRefNr);
    slot = int64_t(SlotOf(aFromRefNr)) + (aBackward ? -1 : 1);
  }
  for (uint32_t visited = 0; block != 0; ++visited) {
    ChainStep(visited, false);
    TzvBlockGuard held;
    held.Block = GetDataBlock(aTrans, block, false, held.Method);
    if (const uint32_t used = zvseGet16(held.Block, bUsedSlots); used > 0)
      if (const uint32_t found = FindUsedSlot(held.Block, slot, aBackward, recs); found != 0) {
        aRefNr = MakeRef(block, found);
        if (aLast != nullptr && zvseGet32(held.Block, bNext) == 0)
          *aLast = used == 1 || FindUsedSlot(held.Block, int64_t(found) + 1, false, recs) == 0;
        if (aRecData != nullptr) {
          std::memcpy(aRecData, Slot(held.Block, found), breRecordLength);
          SetRefNrField(aRecData, aRefNr);
        }
        return;
      }
    block = zvseGet32(held.Block, aBackward ? bPrev : bNext);
    slot = aBackward ? recs : 1;
  }
}

template <class TEach>
void TzvStaticRecordEngine::EachUsedSlot(TzvBaseTransaction* aTrans, TzvBlockNumber aBlock, bool aWrite,
                                         bool aCheckDeadline, const TEach& aEach) {
  const uint32_t recs = reGeometry.RecsPerBlock;
  TDeadline deadline;
  for (uint32_t visited = 0; aBlock != 0; ++visited) {
    ChainStep(visited, aCheckDeadline);
    TzvBlockGuard held;
    held.Block = GetDataBlock(aTrans, aBlock, aWrite, held.Method);
    const uint32_t used = zvseGet16(held.Block, bUsedSlots);
    uint32_t seen = 0;
    for (uint32_t slot = 1; slot <= recs && seen < used; ++slot) {
      if (aCheckDeadline) deadline.Slot();
      if (!BitSet(held.Block, slot)) continue;
      ++seen;
      if (!aEach(Slot(held.Block, slot), MakeRef(aBlock, slot))) return;
    }
    aBlock = zvseGet32(held.Block, bNext);
  }
}

void TzvStaticRecordEngine::ReadEachRecord(TzvBaseTransaction* aTrans, void* aRecData,
                                           const std::function<bool(TzvRefNr aRefNr)>& aEach) {
  EachUsedSlot(aTrans, ChainEnd(aTrans, false), false, false, [&](uint8_t* aRecord, TzvRefNr aRefNr) {
    std::memcpy(aRecData, aRecord, breRecordLength);
    SetRefNrField(aRecData, aRefNr);
    return aEach(aRefNr);
  });
}

void TzvStaticRecordEngine::ReadNextRecord(TzvBaseTransaction* aTrans, TzvRefNr aFromRefNr, TzvRefNr& aRefNr,
                                           void* aRecData) {
  ReadNeighbour(aTrans, aFromRefNr, aRefNr, aRecData, false);
}

void TzvStaticRecordEngine::ReadPrevRecord(TzvBaseTransaction* aTrans, TzvRefNr aFromRefNr, TzvRefNr& aRefNr,
                                           void* aRecData) {
  ReadNeighbour(aTrans, aFromRefNr, aRefNr, aRecData, true);
}

void TzvStaticRecordEngine::ReadNextRecordSeeingEnd(TzvBaseTransaction* aTrans, TzvRefNr aFromRefNr, TzvRefNr& aRefNr,
                                                    void* aRecData, bool& aLast) {
  ReadNeighbour(aTrans, aFromRefNr, aRefNr, aRecData, false, &aLast);
}

void TzvStaticRecordEngine::Walk(TzvBaseTransaction* aTrans, TzvRefNr& aRefNr, PzvRecordBuffer* aData,
                                 const TzvRecordIterator& aIterator, void* aCookie, TzvBaseFilterEngine* aFilter,
                                 bool aKeepPosition, bool aBackward) {
  const bool filtered = UseFilter(aFilter);
  const uint32_t recs = reGeometry.RecsPerBlock;
  TzvBlockNumber block;
  int64_t slot;
  if (aKeepPosition && aRefNr != 0) {
    CheckRef(aTrans, aRefNr);
    block = BlockOf(aRefNr);
    slot = int64_t(SlotOf(aRefNr)) + (aBackward ? -1 : 1);
  } else {
    block = ChainEnd(aTrans, aBackward);
    slot = aBackward ? recs : 1;
  }
  aRefNr = 0;
  TDeadline deadline;
  for (uint32_t visited = 0; block != 0; ++visited) {
    ChainStep(visited, true);
    TzvBlockGuard held;
    // Read only: every stored slot already carries its RefNr field (adding, updating and rewriting write it), so a
    // walk never changes a block and readers of one table never collide.
    held.Block = GetDataBlock(aTrans, block, false, held.Method);
    // Used slots found a bitmap word at a time: an empty slot costs nothing, a used one no bit test of its own.
    const bool walked = EachSetSlot(held.Block, slot, aBackward, recs, reGeometry.InUseArraySize, [&](uint32_t aSlot) {
      deadline.Slot();
      uint8_t* record = Slot(held.Block, aSlot);
      const TzvRefNr ref = MakeRef(block, aSlot);
      aRefNr = ref;
      if (filtered && !aFilter->MatchesBuffer(record)) return true;
      if (aData != nullptr) {
        if (*aData != nullptr)
          std::memcpy(*aData, record, breRecordLength);
        else
          *aData = record;
      }
      const TzvRecordIteratorResult result = aIterator(aCookie, ref, record);
      if (aData != nullptr && *aData == record) *aData = nullptr;
      return result != TzvRecordIteratorResult::rirStop;
    });
    if (!walked) return;
    block = zvseGet32(held.Block, aBackward ? bPrev : bNext);
    slot = aBackward ? recs : 1;
  }
  aRefNr = 0;
}

void TzvStaticRecordEngine::Iterate(TzvBaseTransaction* aTrans, TzvRefNr& aRefNr, PzvRecordBuffer* aData,
                                    const TzvRecordIterator& aIterator, void* aCookie, TzvBaseFilterEngine* aFilter,
                                    bool aKeepPosition, bool) {
  Walk(aTrans, aRefNr, aData, aIterator, aCookie, aFilter, aKeepPosition, false);
}

void TzvStaticRecordEngine::IterateBackward(TzvBaseTransaction* aTrans, TzvRefNr& aRefNr, PzvRecordBuffer* aData,
                                            const TzvRecordIterator& aIterator, void* aCookie,
                                            TzvBaseFilterEngine* aFilter, bool aKeepPosition, bool) {
  Walk(aTrans, aRefNr, aData, aIterator, aCookie, aFilter, aKeepPosition, true);
}

TzvResult TzvStaticRecordEngine::RecNoGet(TzvBaseTransaction* aTrans, TzvRefNr aRefNr, TzvBaseFilterEngine* aFilter,
                                          uint32_t& aRecNo, bool aFlipOrder) {
  aRecNo = 0;
  const bool filtered = UseFilter(aFilter);
  const TzvBlockNumber target = BlockOf(aRefNr);
  const uint32_t targetSlot = SlotOf(aRefNr);
  const uint32_t recs = reGeometry.RecsPerBlock;
  TzvBlockNumber block = ChainEnd(aTrans, aFlipOrder);
  TDeadline deadline;
  for (uint32_t visited = 0; block != 0; ++visited) {
    ChainStep(visited, true);
    TzvBlockGuard held;
    held.Block = GetDataBlock(aTrans, block, false, held.Method);
    const uint32_t used = zvseGet16(held.Block, bUsedSlots);
    if (block == target) {
      // The walk ends in the target's block, in either direction; other blocks were counted the same way.
      if (used == 0 || targetSlot == 0 || targetSlot > recs) return zvrcNoCurrentRecord;
      for (uint32_t i = 1; i <= recs; ++i) {
        deadline.Slot();
        const uint32_t slot = aFlipOrder ? recs + 1 - i : i;
        if (!BitSet(held.Block, slot)) {
          if (slot == targetSlot) return zvrcNoCurrentRecord;
          continue;
        }
        const bool counted = !filtered || aFilter->MatchesBuffer(Slot(held.Block, slot));
        if (counted) ++aRecNo;
        if (slot == targetSlot) return counted ? 0 : zvrcNoCurrentRecord;
      }
      return zvrcNoCurrentRecord;
    }
    if (!filtered) {
      aRecNo += used;
    } else {
      uint32_t seen = 0;
      for (uint32_t slot = 1; slot <= recs && seen < used; ++slot) {
        deadline.Slot();
        if (!BitSet(held.Block, slot)) continue;
        ++seen;
        if (aFilter->MatchesBuffer(Slot(held.Block, slot))) ++aRecNo;
      }
    }
    block = zvseGet32(held.Block, aFlipOrder ? bPrev : bNext);
  }
  return zvrcEndOfTable;
}

TzvResult TzvStaticRecordEngine::RecNoSet(TzvBaseTransaction* aTrans, uint32_t aRecNo, TzvRefNr& aRefNr,
                                          TzvBaseFilterEngine* aFilter, bool aFlipOrder) {
  aRefNr = 0;
  if (aRecNo == 0) return zvrcEndOfTable;
  const bool filtered = UseFilter(aFilter);
  const uint32_t recs = reGeometry.RecsPerBlock;
  TzvBlockNumber block = ChainEnd(aTrans, aFlipOrder);
  uint32_t n = aRecNo;
  TDeadline deadline;
  for (uint32_t visited = 0; block != 0; ++visited) {
    ChainStep(visited, true);
    TzvBlockGuard held;
    held.Block = GetDataBlock(aTrans, block, false, held.Method);
    const uint32_t used = zvseGet16(held.Block, bUsedSlots);
    // A block is skipped by its used count only without a filter: with one, rejected records must not count.
    if (!filtered && used < n) {
      n -= used;
    } else {
      uint32_t seen = 0;
      for (uint32_t i = 1; i <= recs && seen < used; ++i) {
        deadline.Slot();
        const uint32_t slot = aFlipOrder ? recs + 1 - i : i;
        if (!BitSet(held.Block, slot)) continue;
        ++seen;
        if (filtered && !aFilter->MatchesBuffer(Slot(held.Block, slot))) continue;
        if (--n == 0) {
          aRefNr = MakeRef(block, slot);
          return 0;
        }
      }
    }
    block = zvseGet32(held.Block, aFlipOrder ? bPrev : bNext);
  }
  return zvrcEndOfTable;
}

int32_t TzvStaticRecordEngine::GetRecoverID() {
  return reFileIsV1 ? 0 : bseID;
}

TzvRecordIteratorResult TzvStaticRecordEngine::RecoverIterate(PzvBlock aBlock, TzvBlockNumber aBlockNumber,
                                                              PzvRecordBuffer* aData,
                                                              const TzvRecordIterator& aIterator, void* aCookie) {
  TzvRecordIteratorResult result = TzvRecordIteratorResult::rirContinue;
  if (aBlock == nullptr || zvBlockSignature(aBlock) != zvcDataSignature || zvBlockThisBlock(aBlock) != aBlockNumber)
    return result;
  const uint32_t used = zvseGet16(aBlock, bUsedSlots);
  uint32_t seen = 0;
  TDeadline deadline;
  for (uint32_t slot = 1; slot <= reGeometry.RecsPerBlock && seen < used; ++slot) {
    deadline.Slot();
    if (!BitSet(aBlock, slot)) continue;
    ++seen;
    uint8_t* record = Slot(aBlock, slot);
    if (aData != nullptr && *aData != nullptr)
      std::memcpy(*aData, record, breRecordLength);
    else if (aData != nullptr)
      *aData = record;
    result = aIterator(aCookie, 0, record);
    if (result == TzvRecordIteratorResult::rirStop) break;
  }
  return result;
}

template <class H>
TzvRecordIteratorResult TzvStaticRecordEngine::ReadRecordFor(TzvBaseTransaction* aTrans, TzvRefNr aRefNr,
                                                             PzvRecordBuffer* aData, const H& aIterator, void* aCookie,
                                                             TzvBaseFilterEngine* aFilter) {
  CheckRef(aTrans, aRefNr);
  TzvBlockGuard held;
  // Read only, as the walks: the stored slot carries its RefNr field already.
  held.Block = GetDataBlock(aTrans, BlockOf(aRefNr), false, held.Method);
  if (!BitSet(held.Block, SlotOf(aRefNr))) RaiseDeleted(aRefNr);
  uint8_t* record = Slot(held.Block, SlotOf(aRefNr));
  if (aFilter != nullptr && !aFilter->MatchesBuffer(record)) return TzvRecordIteratorResult::rirContinue;
  PzvRecordBuffer saved = nullptr;
  if (aData != nullptr) {
    saved = *aData;
    *aData = record;
  }
  TzvRecordIteratorResult result;
  try {
    result = aIterator(aCookie, aRefNr, record);
  } catch (...) {
    if (aData != nullptr) *aData = saved;
    throw;
  }
  if (aData != nullptr) *aData = saved;
  return result;
}

TzvRecordIteratorResult TzvStaticRecordEngine::ReadRecordForIterate(TzvBaseTransaction* aTrans, TzvRefNr aRefNr,
                                                                    PzvRecordBuffer* aData,
                                                                    const TzvRecordIterator& aIterator, void* aCookie,
                                                                    TzvBaseFilterEngine* aFilter) {
  return ReadRecordFor(aTrans, aRefNr, aData, aIterator, aCookie, aFilter);
}

TzvRecordIteratorResult TzvStaticRecordEngine::ReadRecordForVisit(TzvBaseTransaction* aTrans, TzvRefNr aRefNr,
                                                                  PzvRecordBuffer* aData, TzvRecordVisit aVisit,
                                                                  void* aTarget, TzvBaseFilterEngine* aFilter) {
  return ReadRecordFor(aTrans, aRefNr, aData, aVisit, aTarget, aFilter);
}

void TzvStaticRecordEngine::ReplaceAllRecords(TzvBaseTransaction* aTrans, const TzvGetRecordCallback& aCallback) {
  std::unique_ptr<TzvBaseFileHeaderAccess> header(breDataFile->HeaderAccess(aTrans, true));
  EachUsedSlot(aTrans, zvseGet32(header->Header + reHeaderSection, hFirstBlock), true, true,
               [&](uint8_t* aRecord, TzvRefNr aRefNr) {
                 SetRefNrField(aRecord, aRefNr);
                 const TzvResult rc = aCallback(aRecord);
                 if (rc != 0) throw EzvStaticRecordEngineException(rc);
                 SetRefNrField(aRecord, aRefNr);
                 return true;
               });
}

void zvseRegisterStaticRecordEngine() {
  TzvBaseSubEngine::RegisterEngineClass(&TzvStaticRecordEngine::zvClassInfo, zvcSimpleEngineName);
  try {
    TzvBaseSubEngine::RegisterEngineClass(&TzvStaticRecordEngine::zvClassInfo, u"Static");
  } catch (...) {
    TzvBaseSubEngine::UnregisterEngineClass(&TzvStaticRecordEngine::zvClassInfo);
    throw;
  }
}

void zvseUnregisterStaticRecordEngine() {
  TzvBaseSubEngine::UnregisterEngineClass(&TzvStaticRecordEngine::zvClassInfo);
}
