// The index header block of an index file: one block per file, found through the file's 4-byte header section,
// holding four values for every index number of the table (0 .. 255).
//
// Layout (little-endian): the 40-byte index block header ("ZVIH", own number, LSN, change counter, the other node
// fields 0, node type 0 at 36), then four arrays of 256 entries: key lengths (u16) at 40, key counts (32-bit) at
// 552, roots (signed 32-bit, -1 = empty index) at 1,576 and page counts (32-bit) at 2,600; 3,624 bytes in all, so
// the block fits every block size. An unused slot holds key length 0, key count 0, root -1 and page count 0.
//
// The functions below work on a block image the caller holds (writable where they change it); slot numbers are
// checked against the 256 slots before any byte is addressed.
#pragma once

#include <atomic>

#include <cstdint>
#include <vector>

#include "zvsrBufferManager.h"
#include "zvsrIndicesEngine.h"

ZV_DECLARE_EXCEPTION(EzvSimpleIndicesEngineException, EzvBaseIndicesEngineException);

inline constexpr int32_t zvcIndicesHeaderSlots = 256;
inline constexpr uint32_t zvcIhbNodeType = 36;
inline constexpr uint32_t zvcIhbKeyLengths = 40;
inline constexpr uint32_t zvcIhbKeyCounts = zvcIhbKeyLengths + 2 * zvcIndicesHeaderSlots;   // 552
inline constexpr uint32_t zvcIhbRoots = zvcIhbKeyCounts + 4 * zvcIndicesHeaderSlots;        // 1,576
inline constexpr uint32_t zvcIhbPageCounts = zvcIhbRoots + 4 * zvcIndicesHeaderSlots;       // 2,600
inline constexpr uint32_t zvcIhbSize = zvcIhbPageCounts + 4 * zvcIndicesHeaderSlots;        // 3,624

// The four values of one slot.
struct TzvIndicesHeaderSlot {
  uint16_t KeyLength = 0;
  uint32_t KeyCount = 0;
  int32_t Root = -1;
  uint32_t PageCount = 0;
  bool operator==(const TzvIndicesHeaderSlot&) const = default;
};

// Formats a new index header block whose image already carries its own number: signature, node type 0, every
// other header field after the LSN 0, and all 256 slots unused.
void zvFormatIndicesHeaderBlock(PzvBlock aBlock);

// A range error for a slot number outside 0 .. 255.
void zvCheckIndicesHeaderSlot(int32_t aIndex);

TzvIndicesHeaderSlot zvIndicesHeaderGetSlot(const void* aBlock, int32_t aIndex);
void zvIndicesHeaderSetSlot(void* aBlock, int32_t aIndex, const TzvIndicesHeaderSlot& aSlot);

// Takes slot aIndex for an index with key length aKeyLength: key length set, root -1; the counts stay as they are
// (0 in a slot that was unused).
void zvIndicesHeaderTakeSlot(void* aBlock, int32_t aIndex, uint16_t aKeyLength);

// After index aIndex was dropped: slots aIndex + 1 .. 255 move down by one and slot 255 becomes unused.
void zvIndicesHeaderRemoveSlot(void* aBlock, int32_t aIndex);

// The check made when a table is opened: a section value of -1 (no index header block) or a stored key length that
// differs from the index's gives 8961 "Corrupt table/index header." as EzvSimpleIndicesEngineException. aBlock is
// read only when the section names a block.
void zvCheckIndicesHeaderOnOpen(int32_t aSectionValue, const void* aBlock, int32_t aIndex, uint16_t aKeyLength);

// ---- the engine ----------------------------------------------------------------------------------------------------

// The indices engine of table files: every index file carries one index header block, named by the file's header
// section (the indices descriptor's section name, 4 bytes, -1 while the file has no block), with the root, key
// count, page count and key length of each index kept in the slot of its index number.
//
// Adding to existing files (aAddToExisting) keeps an existing section and the block it names, so that no block of
// the file is left unreachable; the new indices take their slots in that block.
class TzvSimpleIndicesHeaderAccess;

class TzvSimpleIndicesEngine : public TzvBaseIndicesEngine {
public:
  ZV_CLASSINFO(TzvBaseIndicesEngine::TClassInfo)
  // With aTrans the files' sections are made and every index's slot is taken; without, the table is being opened
  // and every index's section and slot are checked (8961).
  TzvSimpleIndicesEngine(TzvBaseIndicesDescriptor* aDescriptor, const TzvBlockAccessList& aFiles,
                         TzvBaseRecordEngine* aRecordEngine, TzvBaseTransaction* aTrans, bool aAddToExisting);
  static TzvBaseIndicesEngine* Make(TzvBaseIndicesDescriptor* aDescriptor, const TzvBlockAccessList& aFiles,
                                    TzvBaseRecordEngine* aRecordEngine, TzvBaseTransaction* aTrans,
                                    bool aAddToExisting);
  ~TzvSimpleIndicesEngine() override;

  void InitIndexHeader(TzvBaseTransaction* aTrans, int32_t aIndex) override;
  void RemoveIndexHeader(TzvBaseTransaction* aTrans, int32_t aIndex) override;
  void ReleaseHeaderBlocks(TzvBaseTransaction* aTrans) override;
  TzvBaseIndexHeaderAccess* NewIndexHeaderAccess(TzvBaseTransaction* aTrans, TzvBaseIndexEngine* aIndex,
                                                 bool aFileMarkDirty, bool aIndexMarkDirty, int32_t aFieldCount,
                                                 int32_t aPartialLen) override;
  // Where the header block's number is known and no key changes of aTrans run on this thread, the root is read from
  // the block directly (the block an access would read, fetched the same way), without an access object.
  uint32_t ReadIndexRoot(TzvBaseTransaction* aTrans, TzvBaseIndexEngine* aIndex) override;

  // The offset of index aIndex's section in its file's header.
  uint16_t HeaderSection(int32_t aIndex) const;

  // One record's key changes take the index header block for writing once: the first index that writes its header
  // values takes it, the record's other indices (in the same file) and any header read of the same transaction on
  // the same thread meanwhile use that image, and it is given back when the changes end.
  void BeginKeyChanges(TzvBaseTransaction* aTrans) noexcept override;
  void EndKeyChanges() noexcept override;
  // The kept image of the changes (the one every header access of aTrans on this thread uses meanwhile), taken for
  // writing on first use as an access's setter takes it.
  bool KeptIndexHeader(TzvBaseTransaction* aTrans, TzvBaseIndexEngine* aIndex, TzvKeptIndexHeader& aOut) override;

private:
  // Makes the section in every file before the base constructor builds the index engines.
  static TzvBaseIndicesDescriptor* PrepareFiles(TzvBaseIndicesDescriptor* aDescriptor,
                                                const TzvBlockAccessList& aFiles, TzvBaseTransaction* aTrans,
                                                bool aAddToExisting);
  void CheckOnOpen(int32_t aIndex);
  // The value of this engine's section at aOffset in aFile's committed header (-1 also when the committed header has
  // no such section there).
  int32_t CommittedSectionValue(TzvBlockAccess* aFile, uint16_t aOffset) const;
  // A new access of this engine, when no spare is parked.
  [[gnu::noinline]] TzvSimpleIndicesHeaderAccess* MakeHeaderAccess(TzvBaseTransaction* aTrans,
                                                                   TzvBaseIndexEngine* aIndex, bool aFileMarkDirty,
                                                                   bool aIndexMarkDirty, int32_t aFieldCount,
                                                                   int32_t aPartialLen, uint16_t aSection,
                                                                   int32_t aBlock);
  // Inside key changes of aTrans made on this thread.
  bool KeepsHeaderFor(TzvBaseTransaction* aTrans) const noexcept;
  // The kept image of block aNumber of aFile; when none is kept yet and aForWriting, the block taken for writing and
  // kept. nil when the access must take the block itself (another file's block, or a read before any write).
  PzvBlock KeptHeaderBlock(TzvBaseTransaction* aTrans, TzvBlockAccess* aFile, int32_t aNumber, bool aForWriting) {
    // Only a writable image is kept: it is what the transaction reads as well, and a kept image is never replaced
    // while an access of the same changes may still point to it.
    if (ineKeptBlock.Block != nullptr)
      return ineKeptFile == aFile && ineKeptNumber == aNumber ? ineKeptBlock.Block : nullptr;
    return aForWriting ? TakeKeptHeaderBlock(aTrans, aFile, aNumber) : nullptr;
  }
  // KeptHeaderBlock's first take of the changes, apart from the hits on the kept image that follow it.
  [[gnu::noinline]] PzvBlock TakeKeptHeaderBlock(TzvBaseTransaction* aTrans, TzvBlockAccess* aFile, int32_t aNumber);

  std::vector<uint16_t> ineHeaderSection;
  // By index number, the number of its file's index header block as committed when the table was opened or the index
  // was added (-1: unknown, as for an engine that made the block in a transaction). Reads that do not write the file
  // header take it from here instead of fetching the file header block for it.
  std::vector<int32_t> ineHeaderBlock;
  // One freed header access kept for the next: every index operation takes one, and the item pool's allocation and
  // release cost more than the rest of making it. Taken and given back with one atomic exchange each.
  std::atomic<TzvSimpleIndicesHeaderAccess*> ineSpareHeader{nullptr};
  // The header block kept during key changes (BeginKeyChanges .. EndKeyChanges). Other sessions read the engine
  // meanwhile: they compare the transaction (and thread) and take their own blocks; the rest is touched only by the
  // thread of the changes.
  std::atomic<TzvBaseTransaction*> ineKeptTrans{nullptr};
  std::atomic<const void*> ineKeptThread{nullptr};
  int32_t ineKeptDepth = 0;
  TzvBlockAccess* ineKeptFile = nullptr;
  int32_t ineKeptNumber = -1;
  TzvBlockGuard ineKeptBlock;
  // The kept image was taken for declared changes (inside a statement's level): each write into it is declared.
  bool ineKeptDeclared = false;
  // The image the last key changes took for writing without declared changes, and what they took it in: the next
  // changes of the same transaction, with no level of it rolled back since, take the block through the cache's
  // writer's window (zvOwnInxBlockForWriting) when it hands out that same image, checked as the fetch checks it,
  // instead of the whole fetch. Touched only by the thread of the changes, as the kept image.
  struct TLastHeader {
    const uint8_t* Image = nullptr;
    uint64_t TransSerial = 0;
    uint64_t Rollbacks = 0;
    TzvBlockAccess* File = nullptr;
    int32_t Number = -1;
  };
  TLastHeader ineLastHeader;

  friend class TzvSimpleIndicesHeaderAccess;
};

// The four values of one index, read and written in its slot of the index header block, which is fetched on first
// use (with the access's mark-dirty flag) and held until the access is freed. The setters of an access made without
// the index mark-dirty flag raise instead of writing into the shared image.
class TzvSimpleIndicesHeaderAccess : public TzvBaseIndexHeaderAccess {
public:
  TzvSimpleIndicesHeaderAccess(TzvBaseTransaction* aTrans, TzvBaseIndexEngine* aIndex, bool aFileMarkDirty,
                               bool aIndexMarkDirty, int32_t aFieldCount, int32_t aPartialLen,
                               uint16_t aHeaderSection, int32_t aHeaderBlock = -1);
  ~TzvSimpleIndicesHeaderAccess() override;
  // Gives the header block (and the file header access) up and goes back to its engine as the spare, when the
  // engine has none; else ends as any object.
  void Free() override;

  uint32_t GetIndexRoot() override;
  void SetIndexRoot(uint32_t aValue) override;
  uint32_t GetIndexPageCount() override;
  void SetIndexPageCount(uint32_t aValue) override;
  uint32_t GetIndexKeyCount() override;
  void SetIndexKeyCount(uint32_t aValue) override;
  TzvLSN GetIndexLSN() override;

  // The index header block (fetched on first use, or the engine's kept image during key changes).
  PzvBlock IndexHeaderBlock() { return haBlock.Block != nullptr ? haBlock.Block : FetchHeaderBlock(); }

private:
  // The first use's fetch, apart from the getters and setters that run after it.
  [[gnu::noinline]] PzvBlock FetchHeaderBlock();
  [[noreturn, gnu::noinline]] void RaiseReadOnly() const;
  // The index's slot number, checked against the 256 slots.
  int32_t SlotNumber() const {
    const int32_t number = bhaIndex->IndexNumber();
    if (static_cast<uint32_t>(number) >= static_cast<uint32_t>(zvcIndicesHeaderSlots)) [[unlikely]]
      zvCheckIndicesHeaderSlot(number);
    return number;
  }
  // The block for a setter about to write the 4 bytes at aAt; raises for an access made without the index mark-dirty
  // flag. On the engine's kept image the bytes are declared first (it may be taken for declared changes).
  uint8_t* WritableHeaderBlock(uint32_t aAt) {
    if (!bhaIndexMarkDirty) [[unlikely]]
      RaiseReadOnly();
    PzvBlock block = IndexHeaderBlock();
    if (haKeptRelease != nullptr) zvWillChangeBlock(*haKeptRelease, aAt, aAt + 4);
    return block;
  }

  friend class TzvSimpleIndicesEngine;
  // Takes the values of a new access (a spare that held nothing since Free).
  void Rebind(TzvBaseTransaction* aTrans, TzvBaseIndexEngine* aIndex, bool aFileMarkDirty, bool aIndexMarkDirty,
              int32_t aFieldCount, int32_t aPartialLen, uint16_t aHeaderSection, int32_t aHeaderBlock) noexcept;

  uint16_t haHeaderSection;
  // The index header block's number when the engine knows it (else -1: read from the file header).
  int32_t haHeaderBlock;
  TzvBlockGuard haBlock;
  // With the engine's kept image in haBlock, taken for declared changes: the engine's release method of it, to
  // declare the setters' writes with (nil otherwise).
  const TzvReleaseMethod* haKeptRelease = nullptr;
  // The engine that made it, to take it back as its spare (nil: freed as any object).
  TzvSimpleIndicesEngine* haEngine = nullptr;
};

// The unit's row of the engine registrations: the indices engine "sw5zCbqklxo".
void zvseRegisterIndicesEngineSimple();
void zvseUnregisterIndicesEngineSimple();
