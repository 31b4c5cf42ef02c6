// The record engine and record compression kinds.
//
// TzvBaseRecordEngine is the abstract storage of a table's records under their reference numbers; the concrete
// engines (fixed slots, heap records, versioned records) implement it. TzvBaseRecordCompressionEngine turns a record
// into a shorter stored form and back; TzvNullRecordCompressionEngine ("Null") never compresses and is what a heap
// record engine gets when its descriptor names no compression.
//
// Constructor orders (the descriptor first): record (aDescriptor, aFiles, aTrans); record compression
// (aDescriptor, aTableVersion).
#pragma once

#include <atomic>
#include <memory>

#include "zvsdTypes.h"
#include "zvsrSubEngine.h"

class TzvBaseRecordDescriptor;
class TzvBaseRecordCompressionDescriptor;
class TzvFieldsDescriptor;
class TzvFieldDescriptor;
class TzvBaseFilterEngine;

ZV_DECLARE_EXCEPTION(EzvBaseRecordEngineException, EzvBaseSubEngineException);
ZV_DECLARE_EXCEPTION(EzvBaseRecordCompressionEngineException, EzvBaseSubEngineException);
ZV_DECLARE_EXCEPTION(EzvNullRecordCompressionEngineException, EzvBaseRecordCompressionEngineException);

using TzvGetRecordCallback = std::function<TzvResult(PzvRecordBuffer aRecord)>;

// ---- record engines ------------------------------------------------------------------------------------------------

// Records added one after another by one transaction while nothing else reads or changes the table's file: an
// engine may keep the blocks it writes held from one addition to the next, so that each addition does not look them
// up again. Destroying the run lets them go. Only the thread of the transaction uses it.
class TzvRecordAppendRun {
public:
  virtual ~TzvRecordAppendRun() = default;
  // As the engine's AddRecord.
  virtual void Add(TzvRefNr& aRefNr, const void* aRecData) = 0;
};

class TzvBaseRecordEngine : public TzvBaseSubEngine {
public:
  ZV_CLASSINFO(TzvSubEngineClassInfo)
  using TFactory = TzvBaseRecordEngine* (*)(TzvBaseRecordDescriptor* aDescriptor, const TzvBlockAccessList& aFiles,
                                            TzvBaseTransaction* aTrans);
  using TClassInfo = TzvSubEngineClassInfoT<TFactory>;

  // ID := the descriptor's diID, TableVersion := aFiles[0]'s version, the record file := aFiles[brdFileNumber]
  // (ERangeError for an empty list, a number outside it or a record of 65536 bytes or more).
  TzvBaseRecordEngine(TzvBaseRecordDescriptor* aDescriptor, const TzvBlockAccessList& aFiles,
                      TzvBaseTransaction* aTrans);
  ~TzvBaseRecordEngine() override;

  // nil for a nil descriptor; 15503 (kind word Record) for an unregistered engine name.
  static TzvBaseRecordEngine* CreateEngine(TzvBaseRecordDescriptor* aDescriptor, const TzvBlockAccessList& aFiles,
                                           TzvBaseTransaction* aTrans);
  static TzvBaseRecordEngine* CreateEngine(TzvBaseTableDescriptor* aDataDict, const TzvBlockAccessList& aFiles,
                                           TzvBaseTransaction* aTrans);
  // The table-level check: looks the record descriptor's engine up (15503, Record) and hands the engine class's
  // CheckValidDescriptor the whole table descriptor.
  static void CheckValidFromTableDescriptor(TzvBaseTableDescriptor* aTableDescriptor);

  // True when a field can be appended without rewriting the stored records.
  virtual bool CanAddField(TzvFieldDescriptor* aFieldDesc);
  virtual void AddRecord(TzvBaseTransaction* aTrans, TzvRefNr& aRefNr, const void* aRecData) = 0;
  // A run of additions (see TzvRecordAppendRun); the default one calls AddRecord for each.
  virtual std::unique_ptr<TzvRecordAppendRun> StartAppendRun(TzvBaseTransaction* aTrans);
  virtual void DeleteRecord(TzvBaseTransaction* aTrans, TzvRefNr aRefNr) = 0;
  // Deletes every record as DeleteRecord would in record order, where the engine can do so a block at a time; false
  // (nothing deleted) where it cannot, and the caller deletes record by record.
  virtual bool DeleteAllRecords(TzvBaseTransaction*) { return false; }
  virtual void ReadNextRecord(TzvBaseTransaction* aTrans, TzvRefNr aFromRefNr, TzvRefNr& aRefNr, void* aRecData) = 0;
  virtual void ReadPrevRecord(TzvBaseTransaction* aTrans, TzvRefNr aFromRefNr, TzvRefNr& aRefNr, void* aRecData) = 0;
  // ReadNextRecord that also tells whether the record found is the last of the table for certain (aLast true: no used
  // record follows it as aTrans sees the table). False where one may follow or the engine cannot tell without further
  // reads; the default never tells.
  virtual void ReadNextRecordSeeingEnd(TzvBaseTransaction* aTrans, TzvRefNr aFromRefNr, TzvRefNr& aRefNr,
                                       void* aRecData, bool& aLast);
  virtual void ReadRecord(TzvBaseTransaction* aTrans, TzvRefNr aRefNr, void* aRecData) = 0;
  // ReadRecord of a record its transaction deletes or updates next, at its current level: an engine may take the
  // record's storage for writing at once (as DeleteRecord and UpdateRecord would take it there, declared inside a
  // statement's level) and leave it held in aHeld for DeleteRecordHeld or UpdateRecordHeld. The default reads as
  // ReadRecord and holds nothing. aHeld is let go first.
  virtual void ReadRecordToChange(TzvBaseTransaction* aTrans, TzvRefNr aRefNr, void* aRecData, TzvBlockGuard& aHeld);
  // DeleteRecord with what ReadRecordToChange left in aHeld for this record (empty: none), which is let go here on
  // every way out. The caller proves that the transaction's current level is still the one of that read, with no
  // level made or ended since, so that aHeld is the image a fetch for writing would give now. The default lets it go
  // and deletes as DeleteRecord.
  virtual void DeleteRecordHeld(TzvBaseTransaction* aTrans, TzvRefNr aRefNr, TzvBlockGuard& aHeld);
  // Hands every record in storage order to aEach, copied into aRecData with its RefNr field set, until aEach answers
  // false; no deadline check (a build of the engine's own structures). The default steps with ReadNextRecord;
  // engines that can read a block's records at once override it.
  virtual void ReadEachRecord(TzvBaseTransaction* aTrans, void* aRecData,
                              const std::function<bool(TzvRefNr aRefNr)>& aEach);
  // ReadRecord for a record that may have been deleted meanwhile (a cursor stepping on from where it stood): false,
  // and aRecData untouched, for a deleted record; every other failure raises as ReadRecord does. Engines that can
  // tell a deleted record without raising override it, so that a step over a gap costs no exception.
  virtual bool TryReadRecord(TzvBaseTransaction* aTrans, TzvRefNr aRefNr, void* aRecData);
  virtual void UpdateRecord(TzvBaseTransaction* aTrans, TzvRefNr aRefNr, const void* aNewRecord,
                            const void* aOldRecord) = 0;
  // UpdateRecord with what ReadRecordToChange left in aHeld for this record (empty: none), let go here on every way
  // out, under the same proof as DeleteRecordHeld. The default lets it go and updates as UpdateRecord.
  virtual void UpdateRecordHeld(TzvBaseTransaction* aTrans, TzvRefNr aRefNr, const void* aNewRecord,
                                const void* aOldRecord, TzvBlockGuard& aHeld);
  virtual void GetRecordCount(TzvBaseTransaction* aTrans, uint32_t& aCount) = 0;
  virtual void Iterate(TzvBaseTransaction* aTrans, TzvRefNr& aRefNr, PzvRecordBuffer* aData,
                       const TzvRecordIterator& aIterator, void* aCookie, TzvBaseFilterEngine* aFilter,
                       bool aKeepPosition, bool aSkipFirst) = 0;
  virtual void IterateBackward(TzvBaseTransaction* aTrans, TzvRefNr& aRefNr, PzvRecordBuffer* aData,
                               const TzvRecordIterator& aIterator, void* aCookie, TzvBaseFilterEngine* aFilter,
                               bool aKeepPosition, bool aSkipFirst) = 0;
  virtual TzvResult RecNoGet(TzvBaseTransaction* aTrans, TzvRefNr aRefNr, TzvBaseFilterEngine* aFilter,
                             uint32_t& aRecNo, bool aFlipOrder) = 0;
  virtual TzvResult RecNoSet(TzvBaseTransaction* aTrans, uint32_t aRecNo, TzvRefNr& aRefNr,
                             TzvBaseFilterEngine* aFilter, bool aFlipOrder) = 0;
  virtual int32_t GetRecoverID() = 0;
  virtual TzvRecordIteratorResult RecoverIterate(PzvBlock aBlock, TzvBlockNumber aBlockNumber, PzvRecordBuffer* aData,
                                                 const TzvRecordIterator& aIterator, void* aCookie) = 0;
  virtual TzvRecordIteratorResult ReadRecordForIterate(TzvBaseTransaction* aTrans, TzvRefNr aRefNr,
                                                       PzvRecordBuffer* aData, const TzvRecordIterator& aIterator,
                                                       void* aCookie, TzvBaseFilterEngine* aFilter) = 0;
  // ReadRecordForIterate with the record handed to a plain function: aVisit(aTarget, aRefNr, record). Here through
  // ReadRecordForIterate; the engines read it without a function object.
  virtual TzvRecordIteratorResult ReadRecordForVisit(TzvBaseTransaction* aTrans, TzvRefNr aRefNr,
                                                     PzvRecordBuffer* aData, TzvRecordVisit aVisit, void* aTarget,
                                                     TzvBaseFilterEngine* aFilter);
  virtual void ReplaceAllRecords(TzvBaseTransaction* aTrans, const TzvGetRecordCallback& aCallback) = 0;
  // Drops engine-side state after a level of aTrans rolled back. Nothing here.
  virtual void Rollback(TzvBaseTransaction* aTrans);

  uint32_t breGetRecordCount(TzvBaseTransaction* aTrans);
  // Writes aRefNr into the RefNr field of aRecord (nothing without one, or for a nil record).
  void SetRefNrField(void* aRecord, TzvRefNr aRefNr) const;

  // Whether this engine counts the times its record storage is taken for writing (WriteStamp). Where it does, an
  // unchanged stamp proves that no record of the table changed in any transaction since it was read: every change of
  // a record takes its storage for writing first.
  bool KeepsWriteStamp() const noexcept { return breKeepsWriteStamp; }
  uint64_t WriteStamp() const noexcept { return breWriteStamp.load(std::memory_order_acquire); }

  TzvBlockAccess* DataFile() const noexcept { return breDataFile; }
  uint16_t RecordLength() const noexcept { return breRecordLength; }
  const TzvMemoryPool& RecordAllocator() const noexcept { return breRecordAllocator; }
  TzvFieldsDescriptor* FieldsDescriptor() const noexcept { return breFieldsDescriptor; }
  int32_t RefNrField() const noexcept { return breRefNrField; }

protected:
  TzvBlockAccess* breDataFile;
  uint16_t breRecordLength = 0;
  TzvMemoryPool breRecordAllocator;
  TzvFieldsDescriptor* breFieldsDescriptor = nullptr;
  int32_t breRefNrField = -1;
  PzvRecordBuffer TempRecBuf = nullptr;
  // See KeepsWriteStamp; an engine that keeps the stamp calls NoteWrite each time it takes record storage for
  // writing, before it changes it.
  void NoteWrite() const noexcept { breWriteStamp.fetch_add(1, std::memory_order_acq_rel); }
  bool breKeepsWriteStamp = false;

private:
  mutable std::atomic<uint64_t> breWriteStamp{0};
};

// ---- record compression --------------------------------------------------------------------------------------------

class TzvBaseRecordCompressionEngine : public TzvBaseSubEngine {
public:
  ZV_CLASSINFO(TzvSubEngineClassInfo)
  using TFactory = TzvBaseRecordCompressionEngine* (*)(TzvBaseRecordCompressionDescriptor* aDescriptor,
                                                       int32_t aTableVersion);
  using TClassInfo = TzvSubEngineClassInfoT<TFactory>;

  // ID := the descriptor's diID, 0 without one.
  TzvBaseRecordCompressionEngine(TzvBaseRecordCompressionDescriptor* aDescriptor, int32_t aTableVersion);

  // A TzvNullRecordCompressionEngine for a nil descriptor; 15503 (RecordCompression) for an unregistered name.
  static TzvBaseRecordCompressionEngine* CreateEngine(TzvBaseRecordCompressionDescriptor* aDescriptor,
                                                      int32_t aTableVersion);
  // Nil passes; else the named class's CheckValidDescriptor (15503 when unregistered).
  static void CheckValidBaseFromDescriptor(TzvBaseRecordCompressionDescriptor* aDescriptor);

  // The length of the stored form written to aTarget; 0 when the record stays uncompressed.
  virtual uint16_t CompressRecord(const void* aSource, void* aTarget) = 0;
  virtual void DecompressRecord(const void* aSource, uint16_t aSize, void* aTarget) = 0;

  TzvBaseRecordCompressionDescriptor* Descriptor() const noexcept { return brceDescriptor; }

protected:
  TzvBaseRecordCompressionDescriptor* brceDescriptor;
};

class TzvNullRecordCompressionEngine : public TzvBaseRecordCompressionEngine {
public:
  ZV_CLASSINFO(TzvBaseRecordCompressionEngine::TClassInfo)
  using TzvBaseRecordCompressionEngine::TzvBaseRecordCompressionEngine;

  uint16_t CompressRecord(const void* aSource, void* aTarget) override;
  // 12289 "DecompressRecord is not supported by TzvNullRecordCompressionEngine".
  void DecompressRecord(const void* aSource, uint16_t aSize, void* aTarget) override;
};

extern TzvClassRegistry* gRecordEngineRegistry;
extern TzvClassRegistry* gRecordCompressionEngineRegistry;
