// The static record engine: records as fixed-length slots in "ZVDH" data blocks of the table's data file. A record's
// reference number is (block number << 32) | slot (1-based); records never move and freed slots are reused.
// Block layout: the 16-byte common header, next / previous block of the block chain (16, 20), next block of the
// free-block chain (24), first free slot (28, u16), used slots (30, u16), the in-use bitmap from 32 (least significant
// bit first), then the slots packed against the end of the usable bytes. A free slot holds the next free slot of its
// block in its first 4 bytes. The 20-byte header section holds the record count, first and last block, the free slot
// count and the first block of the free-block chain.
#pragma once

#include "zvsrRecordEngine.h"

ZV_DECLARE_EXCEPTION(EzvStaticRecordEngineException, EzvBaseRecordEngineException);

// The slot layout of a block of B usable bytes for records of L bytes.
struct TzvStaticGeometry {
  uint16_t RecsPerBlock = 0;
  uint16_t InUseArraySize = 0;
  uint16_t RecordLength = 0; // the slot length
  uint16_t FirstRecordOffset = 0;
};

class TzvStaticRecordEngine : public TzvBaseRecordEngine {
public:
  ZV_CLASSINFO(TzvBaseRecordEngine::TClassInfo)
  // With aTrans creates (and zero-fills) the header section, without looks it up.
  TzvStaticRecordEngine(TzvBaseRecordDescriptor* aDescriptor, const TzvBlockAccessList& aFiles,
                        TzvBaseTransaction* aTrans);
  static TzvBaseRecordEngine* Make(TzvBaseRecordDescriptor* aDescriptor, const TzvBlockAccessList& aFiles,
                                   TzvBaseTransaction* aTrans);
  // 15495 "Maximum record size has been exceeded" when not even one slot fits (never divides by zero); ERangeError
  // above 65,535 slots.
  static TzvStaticGeometry CalcGeometry(uint32_t aUsableBytes, uint32_t aRecordLength);
  // The class-level check of a table descriptor: raises the block size of the record file to the first code whose
  // usable bytes (the dictionary's UsableBlockSize) hold one record, its block header and one bitmap byte; 15495
  // when not even 64 KB blocks do.
  static void CheckValidDescriptor(TzvObject* aDescriptor);

  void AddRecord(TzvBaseTransaction* aTrans, TzvRefNr& aRefNr, const void* aRecData) override;
  // Keeps the header block and the data block taking the records held between additions (where the file's format
  // gives the header block alone); a new data block goes the way of AddRecord.
  std::unique_ptr<TzvRecordAppendRun> StartAppendRun(TzvBaseTransaction* aTrans) override;
  void DeleteRecord(TzvBaseTransaction* aTrans, TzvRefNr aRefNr) override;
  // Each data block taken once for all its records, the header block once, and the walk ends at the block holding the
  // last record the header counts; the blocks and their chains end as DeleteRecord in record order leaves them.
  bool DeleteAllRecords(TzvBaseTransaction* aTrans) override;
  // Where the table holds exactly one record and it lies in the first block of the chain: that record replaced by
  // aRecData in its slot (the header block read, or in a file private to aTrans stamped in place; the data block
  // changed; true). Emptying and adding leave the same rows, with the header and data block changed twice. False for
  // any other table: nothing changed (the header and first data block may have been taken for writing unchanged).
  // aRefNr (when given) receives the record's number after an overwrite; aOldRecData (when given) the replaced
  // record as a read of it gives it (a record buffer: the engine's record length).
  bool OverwriteSoleRecord(TzvBaseTransaction* aTrans, const void* aRecData, TzvRefNr* aRefNr = nullptr,
                           void* aOldRecData = nullptr);
  void ReadNextRecord(TzvBaseTransaction* aTrans, TzvRefNr aFromRefNr, TzvRefNr& aRefNr, void* aRecData) override;
  void ReadPrevRecord(TzvBaseTransaction* aTrans, TzvRefNr aFromRefNr, TzvRefNr& aRefNr, void* aRecData) override;
  // The record is the last when its block ends the chain and no used slot follows it there (the block is held).
  void ReadNextRecordSeeingEnd(TzvBaseTransaction* aTrans, TzvRefNr aFromRefNr, TzvRefNr& aRefNr, void* aRecData,
                               bool& aLast) override;
  void ReadRecord(TzvBaseTransaction* aTrans, TzvRefNr aRefNr, void* aRecData) override;
  // The data block taken for writing by the read and held for the deletion or update (one fetch of it instead of
  // two).
  void ReadRecordToChange(TzvBaseTransaction* aTrans, TzvRefNr aRefNr, void* aRecData, TzvBlockGuard& aHeld) override;
  void DeleteRecordHeld(TzvBaseTransaction* aTrans, TzvRefNr aRefNr, TzvBlockGuard& aHeld) override;
  // One read of each data block for all its records.
  void ReadEachRecord(TzvBaseTransaction* aTrans, void* aRecData,
                      const std::function<bool(TzvRefNr aRefNr)>& aEach) override;
  bool TryReadRecord(TzvBaseTransaction* aTrans, TzvRefNr aRefNr, void* aRecData) override;
  void UpdateRecord(TzvBaseTransaction* aTrans, TzvRefNr aRefNr, const void* aNewRecord,
                    const void* aOldRecord) override;
  void UpdateRecordHeld(TzvBaseTransaction* aTrans, TzvRefNr aRefNr, const void* aNewRecord, const void* aOldRecord,
                        TzvBlockGuard& aHeld) override;
  void GetRecordCount(TzvBaseTransaction* aTrans, uint32_t& aCount) override;
  void Iterate(TzvBaseTransaction* aTrans, TzvRefNr& aRefNr, PzvRecordBuffer* aData, const TzvRecordIterator& aIterator,
               void* aCookie, TzvBaseFilterEngine* aFilter, bool aKeepPosition, bool aSkipFirst) override;
  void IterateBackward(TzvBaseTransaction* aTrans, TzvRefNr& aRefNr, PzvRecordBuffer* aData,
                       const TzvRecordIterator& aIterator, void* aCookie, TzvBaseFilterEngine* aFilter,
                       bool aKeepPosition, bool aSkipFirst) override;
  TzvResult RecNoGet(TzvBaseTransaction* aTrans, TzvRefNr aRefNr, TzvBaseFilterEngine* aFilter, uint32_t& aRecNo,
                     bool aFlipOrder) override;
  TzvResult RecNoSet(TzvBaseTransaction* aTrans, uint32_t aRecNo, TzvRefNr& aRefNr, TzvBaseFilterEngine* aFilter,
                     bool aFlipOrder) override;
  TzvResult RecNoGetBackward(TzvBaseTransaction* aTrans, TzvRefNr aRefNr, TzvBaseFilterEngine* aFilter,
                             uint32_t& aRecNo) {
    return RecNoGet(aTrans, aRefNr, aFilter, aRecNo, true);
  }
  TzvResult RecNoSetBackward(TzvBaseTransaction* aTrans, uint32_t aRecNo, TzvRefNr& aRefNr,
                             TzvBaseFilterEngine* aFilter) {
    return RecNoSet(aTrans, aRecNo, aRefNr, aFilter, true);
  }
  int32_t GetRecoverID() override;
  TzvRecordIteratorResult RecoverIterate(PzvBlock aBlock, TzvBlockNumber aBlockNumber, PzvRecordBuffer* aData,
                                         const TzvRecordIterator& aIterator, void* aCookie) override;
  TzvRecordIteratorResult ReadRecordForIterate(TzvBaseTransaction* aTrans, TzvRefNr aRefNr, PzvRecordBuffer* aData,
                                               const TzvRecordIterator& aIterator, void* aCookie,
                                               TzvBaseFilterEngine* aFilter) override;
  TzvRecordIteratorResult ReadRecordForVisit(TzvBaseTransaction* aTrans, TzvRefNr aRefNr, PzvRecordBuffer* aData,
                                             TzvRecordVisit aVisit, void* aTarget,
                                             TzvBaseFilterEngine* aFilter) override;
  void ReplaceAllRecords(TzvBaseTransaction* aTrans, const TzvGetRecordCallback& aCallback) override;

  const TzvStaticGeometry& Geometry() const noexcept { return reGeometry; }
  uint16_t HeaderSection() const noexcept { return reHeaderSection; }
  // Always false: data blocks stay in the file, chained, even when empty.
  bool DeleteBlocks() const noexcept { return reDeleteBlocks; }

private:
  // ReadRecordForIterate's and ReadRecordForVisit's read, the record handed to aHand(aCookie, aRefNr, record).
  template <class H>
  TzvRecordIteratorResult ReadRecordFor(TzvBaseTransaction* aTrans, TzvRefNr aRefNr, PzvRecordBuffer* aData,
                                        const H& aHand, void* aCookie, TzvBaseFilterEngine* aFilter);
  void CheckRef(TzvBaseTransaction* aTrans, TzvRefNr aRefNr) const;
  // aDeclared (with aWrite): fetched for declared changes (TzvBlockAccess::GetBlockForDeclaredChanges).
  PzvBlock GetDataBlock(TzvBaseTransaction* aTrans, TzvBlockNumber aNumber, bool aWrite,
                        TzvReleaseMethod& aRelease, bool aDeclared = false) const;
  // Whether aBlock passes GetDataBlock's checks as data block aNumber.
  bool DataBlockSound(const uint8_t* aBlock, TzvBlockNumber aNumber) const noexcept;
  // AddRecord into the header and data block the last add of the same transaction took (reLastAdd), where the
  // cache's writer's window hands out those very images again; false, nothing changed or held, otherwise.
  bool AddToLastBlocks(TzvBaseTransaction* aTrans, TzvRefNr& aRefNr, const void* aRecData);
  // The record's data block for writing into aHeld: the block aHeld holds where it is the record's (taken so by
  // ReadRecordToChange; the write stamp moves as for a fetch), else fetched anew after aHeld is let go.
  void TakeHeldDataBlock(TzvBaseTransaction* aTrans, TzvRefNr aRefNr, TzvBlockGuard& aHeld, bool aDeclared) const;
  // Lets go of a held data block on every way out of DeleteRecordHeld and UpdateRecordHeld.
  struct TLetGoHeld {
    TzvBlockGuard& Held;
    ~TLetGoHeld() { Held.Release(); }
  };
  void CheckFreeInvariant(const uint8_t* aSection) const;
  // The first (aLast: last) block of the block chain.
  TzvBlockNumber ChainEnd(TzvBaseTransaction* aTrans, bool aLast) const;
  // Before each block of a chain walk: 8961 for a chain longer than the file, and the request deadline.
  void ChainStep(uint32_t aVisited, bool aCheckDeadline) const;
  PzvBlock NewDataBlock(TzvBaseTransaction* aTrans, TzvBaseFileHeaderAccess* aHeader, TzvReleaseMethod& aRelease);
  uint8_t* Slot(PzvBlock aBlock, uint32_t aSlot) const noexcept {
    return aBlock + reGeometry.FirstRecordOffset + size_t(aSlot - 1) * reGeometry.RecordLength;
  }
  [[noreturn]] void RaiseDeleted(TzvRefNr aRefNr) const;
  // Stores a record in the first free slot of aBlock (the head of the free chain of aSection, the header section),
  // and updates the block, the section and both RefNr fields.
  // aSectionRelease and aBlockRelease, where given, are the release methods of images fetched for declared changes:
  // each change is declared to them first (zvWillChangeBlock).
  void PlaceRecord(uint8_t* aSection, PzvBlock aBlock, TzvRefNr& aRefNr, const void* aRecData,
                   const TzvReleaseMethod* aSectionRelease = nullptr, const TzvReleaseMethod* aBlockRelease = nullptr);
  class TAppendRun;
  // Hands each used slot of the block chain from aBlock on, in order, to aEach(record, RefNr) until it answers false;
  // the blocks taken for writing with aWrite, the request deadline checked with aCheckDeadline.
  template <class TEach>
  void EachUsedSlot(TzvBaseTransaction* aTrans, TzvBlockNumber aBlock, bool aWrite, bool aCheckDeadline,
                    const TEach& aEach);
  // The walks of Iterate and IterateBackward.
  void Walk(TzvBaseTransaction* aTrans, TzvRefNr& aRefNr, PzvRecordBuffer* aData, const TzvRecordIterator& aIterator,
            void* aCookie, TzvBaseFilterEngine* aFilter, bool aKeepPosition, bool aBackward);
  // aLast (forward only, when given): set whether the record found is the last used slot of the chain's last block.
  void ReadNeighbour(TzvBaseTransaction* aTrans, TzvRefNr aFromRefNr, TzvRefNr& aRefNr, void* aRecData,
                     bool aBackward, bool* aLast = nullptr);

  // DeleteRecordHeld's header block where the one its last deletion took for writing without declared changes
  // still serves (TLastHeader), taken into aRelease; nil, nothing taken, otherwise.
  PzvBlock TakeLastHeader(TzvBaseTransaction* aTrans, TzvReleaseMethod& aRelease) noexcept;

  uint16_t reHeaderSection = 0;
  // The header block image the last deletion took for writing without declared changes, and the transaction state
  // it took it in: the next deletion of the same transaction, with no level of it rolled back since, takes the
  // block through the cache's writer's window (TzvBufferManager::bmWriteHit) and uses it where the window hands out
  // that same image, the transaction's copy of its current level, which the fetch would hand out as well. Changed
  // only by deletions, which take the file for writing: one transaction at a time changes the file.
  struct TLastHeader {
    const uint8_t* Image = nullptr;
    uint64_t TransSerial = 0;
    uint64_t Rollbacks = 0;
  };
  TLastHeader reLastHeader;
  bool reDeleteBlocks = false;
  bool reFileIsV1 = false;
  TzvStaticGeometry reGeometry;
  // The header block and data block images the last AddRecord without declared changes took for writing (through
  // the header block alone, the data block the head of the free chain), and the transaction state it took them in:
  // the next add of the same transaction, with no level of it rolled back since, takes them through the cache's
  // writer's window (TzvBufferManager::bmWriteHit) when it hands out those same images, checked as the fetch checks
  // a data block, instead of the whole fetches. Changes of a file are one transaction's at a time, made by the
  // thread of its call: touched by that thread alone, as the indices engine's kept header image.
  struct TLastAdd {
    const uint8_t* Header = nullptr;
    const uint8_t* Data = nullptr;
    TzvBlockNumber DataNumber = 0;
    uint64_t TransSerial = 0;
    uint64_t Rollbacks = 0;
  };
  TLastAdd reLastAdd;
};

// The unit's rows of the engine registrations: the record engine under "sw5zCbqklxo" and "Static".
void zvseRegisterStaticRecordEngine();
void zvseUnregisterStaticRecordEngine();
