// The two header formats of table files: "ZV!1" (older files, opened and written, never created) and "ZV!2" (every
// new file: named header sections, a free-block cache in block 0 backed by free-block map blocks, and the owner ID
// of every block at offset B). Block 0 and every block number, count and offset read from it are outside data:
// each is checked before it is used.
#pragma once

#include <string>
#include <typeinfo>
#include <unordered_set>
#include <utility>
#include <vector>

#include "zvsdDataDictionary.h" // the two format signatures
#include "zvsrBufferManager.h"
#include "zvsrFileHandling.h"

ZV_DECLARE_EXCEPTION(Ezv1xFileHeaderAccessException, EzvFileHeaderAccessException);
ZV_DECLARE_EXCEPTION(Ezv2xFileHeaderAccessException, EzvFileHeaderAccessException);


// Little-endian fields of a block image.
inline uint32_t zvseGet32(const uint8_t* aBlock, uint32_t aOffset) noexcept {
  return zvBlockField<uint32_t>(aBlock, aOffset);
}
inline void zvsePut32(uint8_t* aBlock, uint32_t aOffset, uint32_t aValue) noexcept {
  zvSetBlockField(aBlock, aOffset, aValue);
}
inline uint16_t zvseGet16(const uint8_t* aBlock, uint32_t aOffset) noexcept {
  return zvBlockField<uint16_t>(aBlock, aOffset);
}
inline void zvsePut16(uint8_t* aBlock, uint32_t aOffset, uint16_t aValue) noexcept {
  zvSetBlockField(aBlock, aOffset, aValue);
}

// Offsets in block 0 shared by both formats.
namespace zvseHeader {
inline constexpr uint32_t BlockSizeCode = 16;
inline constexpr uint32_t EncryptionAreaSize = 17; // v2
inline constexpr uint32_t UsableBytes = 20;        // B
inline constexpr uint32_t FreeHead = 24;           // v1: free chain head; v2: first map block; -1 none
inline constexpr uint32_t FreeCount = 28;          // v1: blocks on the chain; v2: numbers cached in block 0
inline constexpr uint32_t UsedBlocks = 32;
inline constexpr uint32_t Version = 36;
inline constexpr uint32_t EncryptionName = 40;
inline constexpr uint32_t StreamName = 72;
inline constexpr uint32_t NameField = 32; // one length byte and up to 31 characters
inline constexpr uint32_t FreeCache = 104; // v2: 20 cached free block numbers
inline constexpr uint32_t FreeCacheSize = 20;
inline constexpr uint32_t RefillTarget = 15; // an empty cache is refilled up to this many numbers
inline constexpr uint32_t SpillTarget = 5;   // a full cache is spilled down to this many numbers
inline constexpr uint32_t SectionTop = 256;  // v2: T, u16
inline constexpr uint32_t Directory = 258;   // v2: section directory
inline constexpr uint32_t OwnerReserve = 4;  // v2: the owner ID after the usable bytes
// Free-block map blocks (v2).
inline constexpr uint32_t MapNext = 16;
inline constexpr uint32_t MapCapacity = 20;
inline constexpr uint32_t MapEntries = 24;
inline constexpr uint32_t MapFirst = 28;
inline constexpr int32_t OwnerChildOverflow = 0x7FFFFFFE;
inline constexpr int32_t OwnerFreeMap = 0x7FFFFFFF;
// v1: a freed block keeps the next block of the free chain here.
inline constexpr uint32_t FreeLink = 16;
} // namespace zvseHeader

inline constexpr TzvBlockSignature zvcFreeMapSignature = {'F', 'B', 'M', 'H'};
inline constexpr TzvBlockSignature zvcDeadSignature = {'D', 'E', 'A', 'D'};
inline constexpr TzvBlockSignature zvcChildOverflowSignature = {'C', 'H', 'O', 'F'};

// The part of block 0 both formats share: writing it for a new file, reading it into the file object.
class TzvCommonFileHeaderAccessFactory : public TzvBaseFileHeaderAccessFactory {
public:
  TzvCommonFileHeaderAccessFactory(const TzvBlockSignature& aSignature, PzvBlock aHeader, TzvBaseFile* aFile);
  uint32_t GetUsedBlocks(PzvBlock aHeader) override;

protected:
  // A new file (aSignature not zero) gets the common fields; an existing one fills the file object from them.
  // aReserved is the format's own reserve per block. aHeader of an existing file holds at least 4,096 bytes.
  void CreateCommon(const TzvBlockSignature& aSignature, PzvBlock aHeader, uint32_t aReserved);
};

class Tzv1xFileHeaderAccessFactory : public TzvCommonFileHeaderAccessFactory {
public:
  // Refuses a new file with 12289.
  Tzv1xFileHeaderAccessFactory(const TzvBlockSignature& aSignature, PzvBlock aHeader, TzvBaseFile* aFile);
  TzvBaseFileHeaderAccess* CreateFileHeaderAccess(TzvBaseTransaction* aTrans, bool aMarkDirty,
                                                  TzvBlockAccess* aBlockAccess) override;
  static const TzvClass& Class();
};

class Tzv2xFileHeaderAccessFactory final : public TzvCommonFileHeaderAccessFactory {
public:
  Tzv2xFileHeaderAccessFactory(const TzvBlockSignature& aSignature, PzvBlock aHeader, TzvBaseFile* aFile);
  void InitChecksum(void* aHeader, bool aCreating) override;
  TzvBaseFileHeaderAccess* CreateFileHeaderAccess(TzvBaseTransaction* aTrans, bool aMarkDirty,
                                                  TzvBlockAccess* aBlockAccess) override;
  void VerifyID(PzvBlock aBlock, TzvBlockNumber aBlockNum, int32_t aID) override;
  void ValidateBlock(PzvBlock aBlock, TzvBlockNumber aBlockNum) override;
  int32_t GetID(PzvBlock aBlock) override;
  uint8_t* GetEncryptionEngineHeader(void* aHeader) override;
  uint8_t* GetTableChecksum(void* aHeader) override;
  static const TzvClass& Class();

private:
  // VerifyID's checks of a block that failed its quick test: the base's own-number check, then the owner.
  [[gnu::noinline]] void VerifyIDFully(PzvBlock aBlock, TzvBlockNumber aBlockNum, int32_t aID);
};

// The header access of both formats: block counts of the loaded header (the main table's for a child table).
class TzvCommonFileHeaderAccess : public TzvBaseFileHeaderAccess {
public:
  using TzvBaseFileHeaderAccess::TzvBaseFileHeaderAccess;
  uint32_t GetUsedBlocks() override;
  uint32_t GetAvailableBlocks() override;

protected:
  // 9218 "Write failure." unless opened for writing.
  void CheckWritable() const;
};

class Tzv1xFileHeaderAccess : public TzvCommonFileHeaderAccess {
public:
  Tzv1xFileHeaderAccess(TzvBaseTransaction* aTrans, TzvBlockAccess* aBlockAccess, bool aMarkDirty);
  PzvBlock GetNewBlock(TzvBaseTransaction* aTrans, int32_t aID, TzvReleaseMethod& aReleaseMethod) override;
  void DeleteBlock(TzvBaseTransaction* aTrans, PzvBlock aBlock) override;
  // The six fixed sections, selected by name without regard to case.
  uint16_t RegisterHeaderSection(const std::string& aName, uint8_t aSize, bool aCreate, bool aOverwrite) override;

protected:
  TzvBaseFileHeaderAccess* CreateSame(TzvBaseTransaction* aTrans, TzvBlockAccess* aBlockAccess,
                                      bool aMarkDirty) override;
};

class Tzv2xFileHeaderAccess : public TzvCommonFileHeaderAccess {
public:
  Tzv2xFileHeaderAccess(TzvBaseTransaction* aTrans, TzvBlockAccess* aBlockAccess, bool aMarkDirty);
  PzvBlock GetNewBlock(TzvBaseTransaction* aTrans, int32_t aID, TzvReleaseMethod& aReleaseMethod) override;
  void DeleteBlock(TzvBaseTransaction* aTrans, PzvBlock aBlock) override;
  // aName holds 8-bit characters (at most 255), compared without regard to case.
  uint16_t RegisterHeaderSection(const std::string& aName, uint8_t aSize, bool aCreate, bool aOverwrite) override;
  // The offset of section aName, -1 when the header has none: a lookup, raising 8961 only for a damaged directory
  // or a section of another size than aSize.
  int32_t FindHeaderSection(const std::string& aName, uint8_t aSize) const;
  void ChangePassword(const TzvString& aNewPassword) override;
  // A child table's access (a block access with a non-zero owner ID and a main access) loads its child header
  // block, looked up again on every load so that a number from a rolled-back transaction is never reused.
  void LoadHeader(TzvBaseTransaction* aTrans) override;
  // On the root table's access: the child header block of owner aID. Without aTrans only a lookup (8712 without
  // a "SubHeaders" section, 8961 for an unknown ID); with aTrans a missing block and its entry are created.
  TzvBlockNumber GetHeaderBlockForID(TzvBaseTransaction* aTrans, int32_t aID);
  // The same lookup as aTrans sees the header (nil: as committed), 0 where no block is entered for aID; raises only
  // for a damaged header.
  TzvBlockNumber FindHeaderBlockForID(TzvBaseTransaction* aTrans, int32_t aID);

protected:
  TzvBaseFileHeaderAccess* CreateSame(TzvBaseTransaction* aTrans, TzvBlockAccess* aBlockAccess,
                                      bool aMarkDirty) override;

private:
  using TChildEntry = std::pair<int32_t, uint32_t>;
  // The directory searched for aName: the section's offset, -1 when absent. aSlot receives the directory entry that
  // names it (else the end of the directory), aEnd the end of its bytes (else the lowest section's offset).
  int32_t FindSection(const std::string& aName, uint32_t& aSlot, uint32_t& aEnd) const;
  // The child map of the "SubHeaders" section at aSection and of its overflow chain, sorted by ID and checked; the
  // overflow blocks' numbers in aChain.
  void GatherChildEntries(TzvBaseTransaction* aTrans, const uint8_t* aSection, std::vector<TChildEntry>& aEntries,
                          std::vector<TzvBlockNumber>& aChain);
  // The overflow block aNumber, its signature, capacity and count checked.
  PzvBlock GetOverflowBlock(TzvBaseTransaction* aTrans, TzvBlockNumber aNumber, bool aWrite,
                            TzvReleaseMethod& aRelease);
  uint32_t CachedCount() const;
  // Moves numbers of the head map block into an empty cache; answers an emptied map block as the new block.
  PzvBlock RefillFreeBlockCache(TzvBaseTransaction* aTrans, TzvReleaseMethod& aReleaseMethod);
  // Moves numbers of a full cache into the head map block; answers whether aFreed became a map block.
  bool SpillFreeBlockCache(TzvBaseTransaction* aTrans, PzvBlock aFreed);
  // The head map block for writing, its signature and counts checked.
  PzvBlock GetMapBlock(TzvBaseTransaction* aTrans, TzvBlockNumber aNumber, TzvReleaseMethod& aReleaseMethod);
};

// The header block of aFile as aTrans sees it (writable with aMarkDirty), fetched the way a header access of either
// format loads it, without making one: for a file of one of the two formats that keeps its own header (no main
// file). nil for any other file (a child table's, whose header block is found through its main file, or a format
// of another unit): the caller opens a header access instead. aRelease must be called when done.
// aDeclared (with aMarkDirty): fetched for declared changes, bytes [0, aHead) declared (TzvBlockAccess::
// GetBlockForDeclaredChanges).
// Inline: a record change takes it once per record, and the call's frame cost as much as the file checks.
inline PzvBlock zvseOwnHeaderBlock(TzvBlockAccess* aFile, TzvBaseTransaction* aTrans, bool aMarkDirty,
                                   TzvReleaseMethod& aRelease, bool aDeclared = false, uint32_t aHead = 0) {
  if (aFile->baMain != nullptr) return nullptr;
  // Both formats load the header of a file without a main file from its header block (the base access's load);
  // only a child table's access looks its block up elsewhere.
  const TzvBaseFileHeaderAccessFactory* factory = aFile->baFile->fiHeaderAccessFactory;
  if (factory == nullptr || (typeid(*factory) != typeid(Tzv2xFileHeaderAccessFactory) &&
                             typeid(*factory) != typeid(Tzv1xFileHeaderAccessFactory)))
    return nullptr;
  if (aMarkDirty && aDeclared)
    return aFile->GetBlockForDeclaredChanges(aTrans, aFile->baHeaderBlock, aFile->baID, aHead, aRelease);
  return aFile->GetBlock(aTrans, aFile->baHeaderBlock, aFile->baID, aMarkDirty, aRelease);
}

// The header of aFile as last committed, for reading (the caller frees it); nil while there is none: a file, or a
// nested table's header, made by a transaction that has not committed. Telling that raises nothing; a damaged
// header raises as a header access does.
TzvBaseFileHeaderAccess* zvseCommittedHeaderAccess(TzvBlockAccess* aFile);
// The offset of section aName (aSize bytes) in aHeader, -1 when it has none; raises only where registering the
// section without creating it would raise for another reason than its absence.
int32_t zvseFindHeaderSection(TzvBaseFileHeaderAccess& aHeader, const std::string& aName, uint8_t aSize);

// The blocks of a chain followed through a table file in one go (a stream): a damaged link can point back into the
// chain or run on past every block of the file. Pass answers False for a block already passed and for a chain longer
// than aLimit blocks (the blocks the file holds), so that the walker refuses the chain instead of following it.
class TzvseBlockChain {
public:
  explicit TzvseBlockChain(uint32_t aLimit) : fLimit(aLimit) {}
  bool Pass(TzvBlockNumber aNumber) { return fPassed.size() < fLimit && fPassed.insert(aNumber).second; }

private:
  uint32_t fLimit;
  std::unordered_set<TzvBlockNumber> fPassed;
};

// Names stored in table files are 8-bit in the fixed process code page 1252 (never the host locale).
// aName in 1252; 9986 "Invalid parameter." for a name the code page cannot hold (stored altered, it could name
// another engine or stream).
std::string zvseToName8(const TzvString& aName);
TzvString zvseFromName8(std::string_view aName);
// Compare and order two 1252 names without regard to letter case.
bool zvseSameName8(std::string_view aLeft, std::string_view aRight) noexcept;
bool zvseLessName8(std::string_view aLeft, std::string_view aRight) noexcept;

// The unit's rows of the engine registrations: the "ZV!1" and "ZV!2" header formats.
void zvseRegisterFileHeaderFormats();
void zvseUnregisterFileHeaderFormats();
