// The table cursor: the engine's cursor over one table (a root table or one of its child tables) through one of its
// indices or through no index (physical record order). TzvServerBaseCursor supplies the public operations; this
// class supplies the workers behind them. Its parts live in one source file each behind this header:
//   zvsrServerTableCursor.cpp          creation and destruction on the table's cursor list, index switching,
//                                      duplication, the key fields source
//   zvsrServerTableCursorLock.cpp      the content lock, the transaction state check and the write frame
//   zvsrServerTableCursorPosition.cpp  positioning, ranges, bookmarks, record numbers and keys
//   zvsrServerTableCursorRead.cpp      reading records and counting
//   zvsrServerTableCursorWrite.cpp     inserting, modifying and deleting records
//   zvsrServerTableCursorBlob.cpp      the BLOB workers: verification, reads, changes, links, batches, copies,
//                                      cache information; the BLOB handler's choice; result tables
//   zvsrServerTableCursorTable.cpp     the whole-table workers: structure changes, copy, delete all, the physical
//                                      sort, named streams, table locks, password, statistics, recovery
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <typeinfo>
#include <vector>

#include "zvsdKeyEngine.h"
#include "zvsdTypes.h"
#include "zvsrBlobHandlerChoice.h"
#include "zvsrIndexEngine.h"
#include "zvsrServerBaseCursor.h"
#include "zvsrServerTable.h"
#include "zvsrServerTableCursorWrite.h"
#include "zvsrServerTransaction.h"

class TzvBaseKeyEngine;
class TzvBaseIndexEngine;
struct TzvKeyFieldImage;
class TzvBaseIndexPath;
class TzvServerTableCursor;
class TzvBaseBlobHandler;
class TzvBaseFulltextCursorEngine;
class TzvBaseRefIntegrityEngine;
struct TzvRequestDeadline;

// The key fields of a table cursor's current index as a fields source (for key filters). Every question goes to the
// key engine of the index current at the time of the call, so the source stays valid across index switches; without
// an index it has no fields. The cursor keeps one for its whole life.
class TzvKeyFieldsSource : public IzvFieldsSource {
public:
  explicit TzvKeyFieldsSource(TzvServerTableCursor* aOwner) noexcept : kfsOwner(aOwner) {}
  virtual ~TzvKeyFieldsSource() = default;

  bool GetFieldForFilter(int32_t aField, const TzvString& aName, const void* aData, TzvFieldType& aType, int32_t& aSize,
                         bool& aIsNull, const void*& aValue, uint16_t& aCodePage) override;
  TzvVariant GetFieldAsVariant(const void* aBuffer, int32_t aField) override;
  bool BlobsSupported() override;
  int32_t GetFieldFromName(const TzvString& aFieldName) override;
  int32_t GetFieldCount() override;
  IzvFieldDescriptor* GetFieldDescriptor(int32_t aIndex) override;
  TzvObject* GetCursor() override;
  int32_t GetFieldsOffset() override;

private:
  IzvFieldsSource* Current() const;
  TzvServerTableCursor* kfsOwner;
};

// Tests: called before the dictionary write of a structure change; raising stands for a failing write.
extern std::function<void()> gzvTableStructureWriteFault;

// Installs the table cursors as the cursor side of starting a transaction with cursors (once per process; every
// table cursor's creation makes sure it is installed).
void zvInstallTableCursorStartWith() noexcept;

// The pseudo reference of a cursor: high 32 bits 0x7FFFFFFF (no record has it), low 32 bits the cursor's handle.
TzvRefNr zvCursorSelfRefNr(TzvHandle aHandle) noexcept;

// A leaf entry of a static-key B*-tree index as a path stood on it: which record, which leaf and slot, and the leaf's
// change counter and LSN at that moment.
struct TzvIndexLeafSpot {
  const TzvBaseIndexEngine* Index = nullptr;
  TzvRefNr RefNr = 0;
  uint32_t Page = 0;
  int32_t Item = 0;
  int64_t Counter = 0;
  TzvLSN LSN = 0;
};

// Where the closed copies of one cursor wait for its next copy (TzvServerTableCursor::stcDuplicateDocked). Shared by
// that cursor and the copies it handed out; open while that cursor lives.
class TzvCursorDock {
  friend class TzvServerTableCursor;
  // The copy that ended its life and waits, nil for none, or Closed once that cursor goes: one word, so that parking
  // (only into an open, empty dock), taking out and closing are each a single atomic step.
  std::atomic<TzvServerTableCursor*> fParked{nullptr};
  static TzvServerTableCursor* Closed() noexcept { return reinterpret_cast<TzvServerTableCursor*>(alignof(void*)); }
  // Takes the waiting copy out (nil for none or closed).
  TzvServerTableCursor* TakeParked() noexcept {
    TzvServerTableCursor* parked = fParked.load(std::memory_order_acquire);
    while (parked != nullptr && parked != Closed())
      if (fParked.compare_exchange_weak(parked, nullptr, std::memory_order_acq_rel, std::memory_order_acquire))
        return parked;
    return nullptr;
  }
};

// The cursor is an entry of its table's cursor list and, while it uses a transaction's content lock, of that link's
// cursor list (TzvServerTableCursorLink is both: stcTransLink and its list links come with it).
class TzvServerTableCursor : public TzvServerBaseCursor, public TzvServerTableCursorLink {
public:
  ZV_CLASSINFO(TzvClassInfo)

  // A cursor on the open table aTable (not owned). A negative aIndexID asks for the table's default index. The steps
  // that need the table run in AfterConstruction: a cache cursor on a table that cannot be cached raises 10756, an
  // index asked by name or by a number of 0 or more that cannot be switched to raises its code (9997, 12040); the
  // default index falls back to no index.
  TzvServerTableCursor(TzvAbstractDatabase* aDatabase, TzvServerBaseTable* aTable, uint32_t aTimeout,
                       TzvOpenMode aOpenMode, TzvShareMode aShareMode, const TzvString& aIndexName, int32_t aIndexID,
                       bool aBlobCache, bool aInternal, TzvServerTableCursor* aCopiedFrom = nullptr);
  // Releases the cursor's record locks, leaves the table's cursor list (the last cursor of an unnamed temporary
  // table frees it) and frees paths, keys and buffers.
  ~TzvServerTableCursor() override;

  void AfterConstruction() override;
  // Frees the BLOB handler, the full-text engine and the referential-integrity engine after the inherited step.
  void PrepareDestroy() override;
  void WriteInfo(IzvExceptionDataContainer* aContainer) override;
  // "<Table>.<rest>" goes to the table (an empty rest names the table itself).
  int32_t CreateInstanceFor(const TzvString& aName, const TzvGuid& aClassID, IzvInterface* aOuter,
                            TzvInterfaceID aInterfaceID, TzvRef<IzvInterface>& aInterface) override;
  // Options: the table's effective value first, then the inherited parents.
  TzvResult esoOptionGetParent(const TzvString& aName, TzvString& aValue) override;
  TzvResult esoOptionListParent(TzvStringList& aList) override;
  // The referential-integrity engine is told first, with the request deadline frozen; its refusal ends the walk.
  TzvResult NotifyExtenders(TzvEngineAction aAction, bool aBefore, TzvEngineArgs aArgs) override;
  // Whether a notification of aAction may reach anyone: the referential-integrity engine, an extender of the action,
  // or a class derived from the cursor (it may answer NotifyExtenders itself). A record change builds the
  // notification's arguments and calls only then; NotifyExtenders of this class answers 0 otherwise. Always inline:
  // asked on every record change, where a call costs more than the test. The class is told by the address of its
  // type's record (one comparison); a record of the same class from another shared object only answers true.
  [[gnu::always_inline]] bool stcNotified(TzvEngineAction aAction) const noexcept {
    return stcRefIntEngine != nullptr || ExtendersActions().Contains(aAction) ||
           &typeid(*this) != &typeid(TzvServerTableCursor);
  }
  // Whether an insert through this cursor, made now inside the cursor's transaction, either succeeds or leaves
  // nothing behind without any level around it, so that a caller may run it without a level of its own (see the
  // definition for the conditions).
  bool stcInsertUndoesItself() const noexcept;
  // The same for a change of the record the cursor stands on: aAction eaRecordModify (a modify releasing its record
  // lock) or eaRecordDelete.
  bool stcChangeUndoesItself(TzvEngineAction aAction) const noexcept;
  // The same for a caller that has found the cursor's transaction (ActiveTrans) to be aTrans, with no nested levels
  // forced on it (stForceNested 0): what the cursor's link to its context would answer for them is not asked again.
  bool stcChangeUndoesItselfIn(TzvEngineAction aAction, const TzvBaseTransaction* aTrans) const noexcept;

  // --- the table's cursor list ---
  void stclRequestClose() override { sbcRequestClose(); }
  // A table that goes frees its cursors for good: none waits in a dock.
  void stclFree() override {
    stcDock.reset();
    Free();
  }
  // Only a result handed to a client: the statement's own cursors on the table go on as they were.
  void stclResultRolledBack() noexcept override {
    if (IsResultSet) ResultRolledBack.store(true, std::memory_order_relaxed);
  }
  bool stclGetNextLSN(TzvLSN& aLSN) override { return GetNextLSN(aLSN); }
  const void* stclDatabase() const noexcept override { return acDatabase; }
  const void* stclSession() const noexcept override { return asoSession; }

  // --- descriptors and names ---
  TzvDataDictionary* acGet_Dictionary() override;
  TzvBaseTableDescriptor* acGetTableDescriptor() override;
  TzvString acGetFullName() override;
  // The table's name's first unit read in place: asked for every cursor made where a security extender listens.
  bool IsSystemTable() override;
  TzvString acGetAliasName() override;
  TzvString sbcGetRootName() override;

  // --- creation, index and duplication (zvsrServerTableCursor.cpp) ---
  TzvResult sbcSwitchToIndex(const TzvString& aIndexName, int32_t aIndexID, TzvPosnOnRec aPosnOnRec) override;
  TzvResult sbcGetIndexID(int32_t& aIndexID) override;
  // From the key engine of the current index.
  TzvResult sbcGetKeyLength(uint32_t& aLength) override;
  TzvResult sbcDuplicate(TzvOpenMode aOpenMode, TzvAbstractCursor*& aNewCursor, bool aForceWrite) override;
  // A copy as sbcDuplicate(OpenMode(), ..., True) makes it, for a client that reads it and closes it before the next
  // copy is asked for (a kept result's cursor handed out per execution). Closing such a copy ends its life for
  // everyone as a destruction does (handle refused, lifetime monitor dead, out of the database's and the table's
  // lists, the engine's count and extenders told, filters, locks and options dropped), but the constructed object
  // (record buffer, paths, keys, handlers) waits in this cursor's dock with its handle refused (issued to no other
  // object); the next call begins a new life with it (the same handle again, a fresh monitor, the lists, count and
  // extenders as a construction tells them, the marks of a new copy, this cursor's range and filter with the path at
  // the beginning, where the taker sets every copy before it is read) in place of constructing one. The dock closes,
  // destroying what waits there and freeing its handle's slot, when this cursor goes.
  TzvResult stcDuplicateDocked(TzvAbstractCursor*& aNewCursor);
  // A copy from stcDuplicateDocked that may end its life clean parks in its dock; any other ends as always.
  void Free() override;
  IzvFieldsSource* sbcGetKeyFieldsSource() override { return &stcKeyFieldsSource; }
  // False without a transaction; else the next LSN of the block cache, raising the transaction's LSN to it.
  bool GetNextLSN(TzvLSN& aLSN) override;

  // --- content lock and transaction state (zvsrServerTableCursorLock.cpp) ---
  TzvResult sbcBeginContentLock(bool aExclusive, bool aConditional, bool aInternal) override;
  void sbcEndContentLock() override;
  // 10763 in a snapshot transaction unless the table is a temporary table on disk; else the inherited check.
  TzvResult sbcCheckTransactionState() override;
  // The frame of a single write: the transaction state check, the table-lock probe on the cursor's pseudo reference
  // (10245 with the lock-failure text when another cursor holds a table lock; skipped for a cursor opened
  // smExclusive; a probe lock taken here is released on every path), a transaction level of its own (a new
  // transaction without one), the exclusive content lock around aWork, and the level committed when aWork answers 0,
  // rolled back on any failure.
  // aInternal (internal callers such as the table's own streams) passes the security check of the level and lets the
  // write pass a read-only cursor.
  TzvResult stcWriteFrame(const std::function<TzvResult()>& aWork, bool aInternal = false);

  // --- positioning, ranges, bookmarks and keys (zvsrServerTableCursorPosition.cpp) ---
  TzvResult SavePath() override;
  TzvResult RestorePath() override;
  TzvResult sbcGetBookmarkSize(uint32_t& aSize) override;
  TzvResult BuildKey(PzvRecordBuffer aRecord, PzvKeyBuffer aKey, bool aIgnoreFilter) override;
  TzvResult KeyToRecord(PzvKeyBuffer aKey, PzvRecordBuffer aRecord) override;
  TzvIndexPathPosition sbcGetPosition() override;
  void sbcRangeReset() override;
  TzvResult sbcRangeSet(int32_t aFieldCount1, int32_t aPartialLen1, bool aDirectKey1, PzvKeyOrRecordBuffer aKeyData1,
                        bool aKeyIncl1, int32_t aFieldCount2, int32_t aPartialLen2, bool aDirectKey2,
                        PzvKeyOrRecordBuffer aKeyData2, bool aKeyIncl2) override;
  void sbcSetToBegin() override;
  void sbcSetToEnd() override;
  TzvResult sbcSetToCursor(TzvAbstractCursor* aCursor) override;
  TzvResult sbcSetToFilter(TzvBaseFilterEngine* aFilter, TzvBaseFilterEngine* aKeyFilter, bool aForward) override;
  TzvResult sbcGetBookmark(PzvBookmarkBuffer aBookmark, uint32_t aSize) override;
  TzvResult sbcGetBookmarkCache(PzvBookmarkBuffer aBookmark, uint32_t aSize) override;
  TzvResult sbcCompareBookmarks(PzvBookmarkBuffer aBookmark1, PzvBookmarkBuffer aBookmark2, uint32_t aSize,
                                TzvValueRelationship& aCompResult) override;
  TzvResult sbcSetToBookmark(PzvBookmarkBuffer aBookmark, uint32_t aSize, bool aIsCache) override;
  TzvResult sbcBookmarkAsVariant(PzvBookmarkBuffer aBookmark, uint32_t aSize, TzvVariant& aVariant) override;
  TzvResult sbcRecNoGet(uint32_t& aRecNo, bool aFlipOrder) override;
  TzvResult sbcRecNoSet(uint32_t aRecNo, bool aFlipOrder) override;
  TzvResult sbcSetToKey(TzvSearchKeyAction aSearchAction, int32_t aFieldCount, int32_t aPartialLen, bool aDirectKey,
                        PzvKeyOrRecordBuffer aKeyData) override;
  TzvResult sbcCompareKeys(int32_t aFieldCount, int32_t aPartialLen, bool aDirectKey1, PzvKeyOrRecordBuffer aKeyData1,
                           bool aDirectKey2, PzvKeyOrRecordBuffer aKeyData2, TzvValueRelationship& aResult) override;
  bool sacHasKey(int32_t aIndex, TzvVariant& aValue) override;
  TzvRefNr sacGetRefNr() override;
  TzvResult sacSetRefNr(TzvRefNr aRefNr) override;
  TzvResult sacGetRecordByID(TzvRefNr aRefNr, PzvRecordBuffer aRecordBuffer) override;
  // Reads record aRefNr as sbcRecordGet does after sacSetRefNr, but leaves the path on it in the active index by the
  // record's own key instead of searching the index for it (zvsrServerTableCursorRead.cpp). zvrcNoAssociatedIndex
  // (nothing done) where the cursor has no such index, a range or a filter; zvrcKeyFiltered where the index leaves
  // the record out. Either way the caller reads the record on no index.
  // aSpot, where given: the leaf entry a walk of the same index found the record on (sacNoteLeafSpot); the path
  // takes it back, so that a change through the path finds its entry in that leaf, if the leaf has not changed since,
  // without descending the index (the index engine checks the leaf's change counter and LSN as for any kept path).
  // aAlone: the caller changes the record next through this cursor (a modify that releases its lock, or a delete)
  // and runs nothing of its session in between; a locked read may then go without a record lock that no one could
  // meet (stcRecordLockUnseen), and the change asks the same again before it goes on without it.
  // aToChange (with aAlone): the change is a delete or a modify (sbcRecordDelete, sbcRecordModify). Where the read
  // goes without the record lock (the transaction owning the table's content alone), the record's storage is taken
  // for writing by the read and left held for that change (TzvBaseRecordEngine::ReadRecordToChange), which then need
  // not fetch it again; the change lets it go whether it uses it or not, and so do the next such read and
  // sacDropChangeHold. A read that raises, or one whose change never comes, may leave it held: the caller lets it go
  // (sacDropChangeHold) before it ends or rolls back a level.
  TzvResult sacGetRecordByIDOnKey(TzvRefNr aRefNr, TzvLockType aLockType, PzvRecordBuffer aData,
                                  const TzvIndexLeafSpot* aSpot = nullptr, bool aAlone = false,
                                  bool aToChange = false);
  // Lets go of what a read for a change left held (sacGetRecordByIDOnKey with aToChange) where no change followed;
  // callers that read so call it before they end or roll back a level.
  void sacDropChangeHold() noexcept { stcChangeHold.Block.Release(); }
  // Walks the cursor's range in its index as sbcIterate does, but hands aIterator only each entry's record identity
  // (and key) without reading the record. zvrcNoAssociatedIndex, with nothing walked, where only the records can
  // answer: no index, or a record filter on the cursor (the key filter still applies to the entries).
  TzvResult sacIterateRefNrs(const TzvKeyIterator& aIterator, void* aCookie, bool aBackward);
  // A walk of one key value without a range: the first aFieldCount key fields of aKeyRecord (a record buffer of the
  // table) looked up in the current index and visited as sbcRangeSet with aKeyRecord at both ends (inclusive) and
  // sbcIterate forward from no kept position would visit them: entries only (aData nil, no record iterator) or records
  // with aRecordIterator. Only where that range holds at most one entry (a static-key B*-tree without duplicates
  // searched by its whole key, no key filter, and no record filter for entries only); zvrcNoAssociatedIndex
  // otherwise, with nothing walked. Either way the cursor has no range afterwards and its path stands where such a
  // walk leaves it (at the beginning when nothing was walked); another result is the key's own error.
  TzvResult sacIterateKey(PzvRecordBuffer aKeyRecord, int32_t aFieldCount, PzvRecordBuffer* aData,
                          const TzvKeyIterator& aKeyIterator, const TzvRecordIterator& aRecordIterator, void* aCookie);
  // sacIterateKey for entries only, the entry handed to a plain function: aVisit(aTarget, its record identity) while
  // the path stands on it (the content lock held, as for the key iterator), true to go on (the path then ends at the
  // end), false to stop there. A keyed UPDATE's or DELETE's search comes here for every execution: no iterator
  // objects are made or called on the way.
  using TzvKeyEntryVisit = bool (*)(void* aTarget, TzvRefNr aRefNr);
  TzvResult sacVisitKeyEntry(PzvRecordBuffer aKeyRecord, int32_t aFieldCount, TzvKeyEntryVisit aVisit, void* aTarget);
  // sacVisitKeyEntry for the key whose first aCount fields hold aFields' bytes, built from them without a record
  // (TzvCompKeyEngine::BuildSearchKey): zvrcNoAssociatedIndex as there; zvrcInvalidParameter, with nothing walked
  // (and no range), where the index's key is not composite or aFields are not its first key fields.
  TzvResult sacVisitKeyFields(const TzvKeyFieldImage* aFields, int32_t aCount, TzvKeyEntryVisit aVisit, void* aTarget);
  // sacIterateKey for records, the record handed to a plain function: aVisit(aTarget, its identity, the record) as
  // the record iterator gets it (the record filter applied, read into *aData where that holds a buffer, else lent),
  // rirStop leaving the path on the entry. A point select by the whole key comes here for every execution.
  TzvResult sacVisitKeyRecord(PzvRecordBuffer aKeyRecord, int32_t aFieldCount, PzvRecordBuffer* aData,
                              TzvRecordVisit aVisit, void* aTarget);
  // sacVisitKeyRecord for the key sacVisitKeyFields builds from aFields' bytes, with sacVisitKeyFields' answers.
  TzvResult sacVisitKeyFieldsRecord(const TzvKeyFieldImage* aFields, int32_t aCount, PzvRecordBuffer* aData,
                                    TzvRecordVisit aVisit, void* aTarget);
  // The number of entries sacIterateRefNrs would hand on (the same range, key filter and view), counted by the index
  // engine without a call per entry where the range follows the index's order (TzvBaseIndexEngine::CountRange);
  // zvrcNoAssociatedIndex, with nothing counted, where sacIterateRefNrs answers so. The path ends as after the walk.
  TzvResult sacCountRefNrs(int64_t& aCount);
  // Notes the leaf entry the path stands on now in the static-key B*-tree index, as a walk's record iterator sees
  // it; false (aSpot untouched) for any other index or position.
  bool sacNoteLeafSpot(TzvIndexLeafSpot& aSpot) const;
  // The path on record aSpot.RefNr by its own key takes aSpot's leaf entry (same index and record only).
  void stcTakeLeafSpot(const TzvIndexLeafSpot& aSpot);
  // The range test of aKey (-1 before the range, 1 after it, 0 inside or without an index). Without a range (the
  // common case of a change through an index) every key lies inside it, answered here without the key engine.
  int32_t stcCompareKeyToRange(const void* aKey) {
    return stcRangeStart.riValid || stcRangeEnd.riValid ? stcCompareKeyToBounds(aKey) : 0;
  }
  int32_t stcCompareKeyToBounds(const void* aKey);
  // Revalidates the path and applies the range test; the path's state (0 on a record).
  TzvResult stcValidatePosition();

  // --- reading, writing, BLOBs and table operations (zvsrServerTableCursorBlob.cpp, zvsrServerTableCursorTable.cpp) ---
  TzvResult GetRecordCountExAsync(TzvRecordCountOption aOption, TzvAbstractTaskInfo*& aTaskInfo) override;
  TzvResult ascGetBlobCacheInfos(const TzvRecID& aRecID, TzvBlobCacheInfos& aBCIs) override;
  TzvResult ascSetBlobCacheFlushed(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr,
                                   TzvBlobNr* aNewBlobNr) override;
  TzvResult sbcBlobRead(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr, uint32_t aOffset, uint32_t aLen,
                        TzvStream* aStream, bool aReadOrg, TzvNewBlobNr* aNewBlobNr) override;
  TzvResult sbcBlobGetLength(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr, uint32_t& aLength,
                             bool aReadOrg, TzvNewBlobNr* aNewBlobNr) override;
  TzvResult sbcRecordInsertBatch(TzvMemoryStream* aStream) override;
  TzvResult sbcCopyRecords(TzvAbstractCursor* aDestCursor, TzvBlobCopyMode aBlobCopyMode, int32_t aMaxTransSize,
                           bool aCheckValFields) override;
  TzvResult sbcDeleteRecords() override;
  // sbcDeleteRecords for a caller that runs its own transaction and drops the table unread should that transaction
  // roll back (a repeated query's kept result emptied at the start of its run). aPrivate answers whether the table's
  // data file stays private to the transaction from here (the emptying and the changes after it change its blocks in
  // place) until the caller ends that with stcEndPrivateChanges, after the transaction's commit or before its
  // rollback; a failed emptying leaves it private to nobody.
  TzvResult stcDeleteRecordsDroppedOnRollback(bool& aPrivate);
  // The same rule for a refill whose emptying goes with its first batch of records: where the record engine alone
  // empties the table (aPrivate true), the data file becomes private to the transaction and nothing is deleted yet;
  // the caller then hands every record of the refill to stcRecordInsertBatchRefill (the first call with
  // aEmptyFirst), or empties the table with stcDeleteRecordsDroppedOnRollback's emptying (stcEmptyRefill) when it
  // writes none, before anything else reads or changes the table. aPrivate false: nothing was done.
  TzvResult stcBeginPrivateRefill(bool& aPrivate);
  // sbcRecordInsertBatch; aEmptyFirst: the table's records go first, in the same change (a refill begun with
  // stcBeginPrivateRefill). One record refilling a table that holds one record overwrites that record in its slot:
  // the same rows as emptying and adding, with one data block changed instead of the header and data block twice.
  TzvResult stcRecordInsertBatchRefill(TzvMemoryStream* aStream, bool aEmptyFirst);
  // stcRecordInsertBatchRefill's first call with aEmptyFirst for a refill of exactly one record, given as its image
  // of aLength bytes: the overwrite where it applies, else a batch stream of that record as the batch would send it.
  TzvResult stcRefillWithSoleRecord(const uint8_t* aImage, int32_t aLength);
  // The first record of a refill begun with stcBeginPrivateRefill given the ordinary way (sbcRecordInsert with
  // aOptions), its BLOBs already written into the table's BLOB store: the table's one record replaced by it in its
  // slot, that record's BLOBs freed; else the table emptied (stcEmptyRefill) and the record inserted. The records
  // after it are inserted as always.
  TzvResult stcRefillWithFirstRecord(TzvInsertOptions aOptions, PzvRecordBuffer aRecord);
  // Whether the table has a BLOB column (its value follows the record in a batch stream).
  bool stcHasBlobColumns() const noexcept;
  TzvResult stcEmptyRefill() { return stcDeleteRecords(true); }
  // aCommitted: called right after the commit of the run's own transaction that made the refill (else after any
  // other end or before a rollback): where that commit ended the transaction, a one-record refill's image stands for
  // the table's committed row.
  void stcEndPrivateChanges(bool aCommitted = false) noexcept;
  TzvResult sbcBlobCreateLink(const TzvRecID& aRecID, int32_t aFieldNo, const TzvString& aTableName,
                              TzvBlobNr aTableBlobNr, TzvBlobNr& aBlobNr) override;
  TzvResult sbcBlobDelete(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr) override;
  TzvResult sbcBlobTruncate(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr,
                            uint32_t aBlobLength) override;
  TzvResult sbcBlobWrite(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr, uint32_t aOffset, uint32_t aLen,
                         const void* aBlob) override;
  TzvResult sbcBlobReplace(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr& aBlobNr, uint32_t aLen,
                           const void* aBlob) override;
  bool sbcBlobIsLink(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr, TzvString& aSrcTableName,
                     TzvBlobNr& aSrcTableBlobNr) override;
  TzvResult sbcRecordGet(TzvLockType aLockType, PzvRecordBuffer aData) override;
  TzvResult sbcRecordGetNext(TzvLockType aLockType, PzvRecordBuffer aData) override;
  TzvResult sbcRecordGetPrior(TzvLockType aLockType, PzvRecordBuffer aData) override;
  TzvResult sbcRecordGetNextFramed(TzvLockType aLockType, PzvRecordBuffer aData) override;
  TzvResult sbcRecordInsert(TzvLockType aLockType, TzvInsertOptions aInsertOptions, PzvRecordBuffer aData,
                            int64_t* aAutoInc) override;
  TzvResult sbcRecordModify(PzvRecordBuffer aData, bool aReleaseLock, const TzvRecordDiff* aDataDiff) override;
  TzvResult sbcRecordDelete(PzvRecordBuffer aData, TzvLSN aLSN) override;
  uint32_t sbcAutoIncGet() override;
  TzvResult sbcGetRecordCount(TzvRecordCountOption aOption, uint32_t& aRecCount, bool aEstimate) override;
  TzvResult sbcChangePassword(const TzvString& aNewPassword) override;
  TzvResult sbcIterate(PzvRecordBuffer* aData, const TzvKeyIterator& aKeyIterator,
                       const TzvRecordIterator& aRecordIterator, bool aBackward, void* aCookie,
                       bool aKeepPosition) override;
  TzvResult sbcRecordIsLocked(TzvLockType aLockType, TzvLockPresent& aLockPresent) override;
  TzvResult sbcRecordLockRelease(bool aAllLocks, bool aCancelBlobs) override;
  TzvResult sbcAutoIncSet(uint32_t aValue) override;
  void sbcAutoIncSetDirect(uint32_t aValue) override;
  TzvResult sbcRecordGetForKey(int32_t aFieldCount, int32_t aPartialLen, bool aDirectKey, PzvKeyOrRecordBuffer aKeyData,
                               PzvRecordBuffer aData, bool aMatchFirst, bool aFirstCall) override;
  TzvResult sbcRecordGetForKeyBatch(int32_t aCutoffSize, TzvRecordGetBatchExOptions aOptions,
                                    TzvBatchStreamAccess*& aAccess, const TzvDataSetKeyBufferArray& aKeys,
                                    bool aMatchFirst, bool aFirstCall) override;
  TzvResult sbcBlobsCancel(TzvRefNr aRefNr) override;
  TzvResult sbcBlobCreate(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr& aBlobNr) override;
  TzvResult sbcBlobCreateFile(const TzvRecID& aRecID, int32_t aFieldNo, const TzvString& aFileName,
                              TzvBlobNr& aBlobNr) override;
  TzvResult sbcBlobFree(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr) override;
  TzvResult sbcBlobModified(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr, bool& aModified) override;
  TzvResult sbcTableStreamGetList(TzvStringList& aStreams, bool aInternal) override;
  TzvResult sbcTableStreamWrite(const TzvString& aName, TzvStream* aStream, bool aInternal) override;
  TzvResult sbcTableStreamRead(const TzvString& aName, TzvStream* aStream, bool aInternal) override;
  TzvResult sbcTableStreamDelete(const TzvString& aName, bool aInternal) override;
  TzvLockPresent sbcTableIsLocked(TzvLockType aLockType) override;
  TzvResult sbcTableLockAcquire(TzvLockType aLockType) override;
  TzvResult sbcTableLockRelease(TzvLockType aLockType, bool aAllLocks) override;

  // --- whole-table operations (zvsrServerTableCursorTable.cpp) ---
  // Structure changes of the open table, each in a transaction level of its own with the content lock exclusive. A
  // failing dictionary write leaves the dictionary, the indices engine and the index numbers in memory as before.
  TzvResult stcAddField(TzvFieldDescriptor* aFieldDesc);
  // The new index is filled with every record's key (bulk-built) in the same level: a refused key (a duplicate of a
  // unique index) answers the key error and leaves the table as it was.
  TzvResult stcAddIndex(TzvIndexDescriptor* aIndexDesc, bool aIsNewDefault);
  // Bulk-builds the new, empty aIndex from the table's records in the active transaction (stcAddIndex's part).
  TzvResult stcFillNewIndex(TzvBaseIndexEngine* aIndex);
  // By name when aIndexName is not empty, else by number.
  TzvResult stcDropIndex(const TzvString& aIndexName, int32_t aIndexID);
  // Only a private result table (unnamed, this its only cursor) renames here, in memory; others: the inherited 12289.
  TzvResult sbcRenameField(int32_t aFieldNo, const TzvString& aNewName) override;
  // Rewrites the records in the key order of aIndexDesc through the default sort class; the cursor must be on no
  // index.
  TzvResult stcSortRecords(TzvIndexDescriptor* aIndexDesc);
  // Some index of aIndices has keys built from record contents (not the reference number alone, or filtered).
  static bool stcKeysFollowContents(TzvBaseIndicesEngine* aIndices);
  // The table's statistics for the cursor's transaction.
  TzvResult sbcGetStats(TzvServerTableStats& aStats);
  // The root table's password (a secret: internal callers only, never into a reply or a log).
  TzvString sbcExtractPassword();
  // The cursor's full-text engine (nil when the table has none).
  TzvBaseFulltextCursorEngine* FulltextEngine() const noexcept { return stcFulltextEngine; }
  // The full-text engine's UpdateIndex for a record added below the cursor (a table copy), with the engine's reads of
  // that record's BLOBs trusted as for an insert through the cursor; 0 without a full-text engine.
  TzvResult stcFulltextIndexAdded(TzvBaseTransaction* aTrans, PzvRecordBuffer aRecord, TzvRefNr aRefNr) {
    return stcFulltextEngine != nullptr ? stcFulltextUpdateIndex(aTrans, nullptr, aRefNr, aRecord, aRefNr) : 0;
  }
  // Marks the cursor as a table recovery's target: its record changes bypass the extenders (a monitor, the audit's
  // among them, hears none of them), as the other copying tasks' record adds do.
  void stcSetCopyTarget(bool aValue) noexcept { stcCopyTarget = aValue; }
  // What table recovery hands its record callback: the record read (when the iterator passes none), the target and
  // failed-records cursors (of one transaction context), the result, the nesting of the callback's level (1 between
  // records) and the table's BLOB fields.
  struct TzvRecoverCookie {
    PzvRecordBuffer Record = nullptr;
    TzvServerTableCursor* Target = nullptr;
    TzvServerTableCursor* Failed = nullptr;
    TzvResult Result = 0;
    int32_t Nesting = 1;
    std::vector<int32_t> BlobFields;
  };
  // The record iterator of table recovery (this cursor is on the damaged table): each record goes into the target
  // in a level of its own; a record whose BLOB cannot be copied or whose insert fails goes to the failed-records
  // table (failing BLOBs NULL) instead. Stops at the first failure (the cookie's result).
  TzvRecordIteratorResult stcRecoverRecord(void* aCookie, TzvRefNr aRefNr, PzvRecordBuffer aRecord);

protected:
  TzvResult stcStructureLevel(const std::function<TzvResult()>& aWork);
  void stcWriteDictionaryCopy(TzvServerDataDict* aCopy);
  // Carries one BLOB field of the record in aTarget's buffer over from this cursor's table (the field gets aTarget's
  // new BLOB number).
  TzvResult stcRecoverBlob(TzvServerTableCursor* aTarget, int32_t aField, PzvRecordBuffer aRecord);
  void stcRecoverInto(TzvServerTableCursor* aInto, const TzvRecoverCookie& aCookie, PzvRecordBuffer aRecord,
                      bool aStopAtFailure, std::vector<int32_t>& aFailed);
  // The copy's work once the destination is checked: aBlobFields are the BLOB fields of the layout.
  TzvResult stcCopyRecordsTo(TzvServerTableCursor* aDest, const std::vector<int32_t>& aBlobFields,
                             TzvBlobCopyMode aBlobCopyMode, int32_t aMaxTransSize, bool aCheckValFields);

public:
  // --- BLOBs (zvsrServerTableCursorBlob.cpp) ---
  // An unnamed temporary table made from aDictionary (4 KB blocks) and an internal, exclusive read-write cursor on
  // it; the table goes with its last cursor. Raises the folder's code.
  static TzvServerTableCursor* CreateResultSet(TzvAbstractDatabase* aDatabase, TzvDataDictionary* aDictionary,
                                               uint32_t aTimeout);
  TzvResult sbcBlobReadSnapshoted(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr, uint32_t aOffset,
                                  uint32_t aLen, TzvStream* aStream, bool aReadOrg, uint32_t* aBlobLen,
                                  TzvNewBlobNr* aNewBlobNr) override;
  TzvResult sbcBlobAddToCache(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr, uint32_t aLen,
                              const void* aBlob) override;
  // 0 at once for an invalid request, the read-only result on a read-only cursor; else the batch under the deadline
  // and the session lock.
  TzvResult BlobBatchProcess(const TzvBlobBatchRequest& aRequest, TzvBlobBatchReply& aReply) override;
  // The batch in the write frame: the record is verified, then the entries run in order up to the first failure
  // (which rolls the whole level back); aReply holds one entry per entry done.
  TzvResult stcBlobBatchProcess(const TzvBlobBatchRequest& aRequest, TzvBlobBatchReply& aReply);
  using TzvSqlAbstractCursor::GetBlobs;
  // A cache cursor asks its handler (stcGetBlobs); any other cursor reads the record's BLOB fields.
  TzvResult GetBlobs(PzvRecordBuffer aData, bool aMarkedOnly, uint16_t& aBlobCount, TzvBlobNr* aBlobNrs) override;
  TzvResult stcGetBlobs(PzvRecordBuffer aData, bool aMarkedOnly, uint16_t& aBlobCount, TzvBlobNr* aBlobNrs);
  // Copies BLOB aBlobNr of field aSrcFieldNo of aSrcCursor (a table cursor) into a new BLOB of this table (at most
  // aMaxLength bytes, -1 unlimited; a file BLOB: empty with 0, the same file with -1, else 10502 raised), or into the
  // existing aDestBlobNr, which is then truncated at the copied length. Reads with the source cursor's transaction,
  // writes with this one's, 1 MB a chunk; the caller holds both content locks and transactions.
  TzvResult sbcBlobCopyPrim(TzvAbstractCursor* aSrcCursor, int32_t aSrcFieldNo, TzvBlobNr aBlobNr,
                            int32_t aDestFieldNo, TzvBlobNr& aDestBlobNr, uint32_t aMaxLength);
  TzvResult sbcBlobCopyContentPrim(TzvAbstractCursor* aSrcCursor, int32_t aSrcFieldNo, TzvBlobNr aBlobNr,
                                   int32_t aDestFieldNo, TzvBlobNr aDestBlobNr, uint32_t aMaxLength);
  // Marks a cursor that the database's link handler opened: it reads BLOBs by number alone (an empty record
  // identity), which client requests may not.
  void stcSetBlobLinkCursor() noexcept { stcBlobLinkCursor = true; }
  // Marks corrupted the level the running change's caller works in (the level below the change's own level, else
  // the newest level), so that rolling the change back does not take the mark away. 10257 without a transaction.
  TzvResult stcMarkCallerLevelCorrupted();

  // --- reading records and counting (zvsrServerTableCursorRead.cpp) ---
  // Records read by the cursor's iteration straight into the batch stream.
  TzvResult sbcRecordGetBatch(int32_t aCutoffSize, TzvRecordGetBatchExOptions aOptions, TzvBatchStreamAccess*& aAccess,
                              int32_t aMaxRecords, bool aForward) override;
  TzvResult GetDeletedRecords(TzvLSN aFromLSN, TzvRecordCacheInfos& aCacheInfos, int32_t aMaxCount,
                              TzvLSN* aCurrentLSN) override;
  // Both 0: 8709; 10764 unless an index answers the question asked (modify-LSN or reference number).
  TzvResult ContainsLSNRefNr(TzvLSN& aLSN, TzvRefNr& aRefNr) override;
  // The workers of the two operations above (no deadline, no session lock). Deleted records come from the
  // graveyard's LSN index after aFromLSN (0: from the first), at most aMaxCount (above 0) of them; aCurrentLSN is the
  // last one's LSN, or the table's current LSN when the graveyard was read to its end.
  TzvResult stcGetDeletedRecords(TzvLSN aFromLSN, TzvRecordCacheInfos& aCacheInfos, int32_t aMaxCount,
                                 TzvLSN& aCurrentLSN);
  TzvResult stcContainsLSNRefNr(TzvLSN& aLSN, TzvRefNr& aRefNr);

private:
  class TContentRead;
  class TFilterTime;
  class TReadFrame;
  // Bounds the record and table lock waits of its scope by the database's time-out (see stcLockRecord).
  class TLockWaitBound {
  public:
    explicit TLockWaitBound(TzvServerTableCursor* aCursor);
    ~TLockWaitBound();
    TLockWaitBound(const TLockWaitBound&) = delete;
    TLockWaitBound& operator=(const TLockWaitBound&) = delete;

  private:
    TzvRequestDeadline* fRecord = nullptr;
    int64_t fSaved = 0;
  };
  struct TBatchCookie;
  // The write-only result, or aMissing when none is set.
  TzvResult stcWriteOnlyRead(TzvResult aMissing);
  // Whether a read with aLockType takes the content lock for writing: a write lock inside a transaction that may
  // write the table (not a snapshot, not a read-only cursor). Such a transaction is about to change the table, and
  // taking the exclusive link now spares it the upgrade on which two read-then-write transactions deadlock.
  bool stcReadTakesWriteContent(TzvLockType aLockType);
  void stcNotifyRead(TzvLockType aLockType, PzvRecordBuffer aBuffer, TzvRefNr aRefNr);
  TzvResult stcRecordGetNeighbour(bool aForward, TzvLockType aLockType, PzvRecordBuffer aData);
  // sbcRecordGet; aOnOwnKey: the path is placed by the record's own key (stcPlaceOnOwnKey) instead of validated.
  TzvResult stcRecordGet(TzvLockType aLockType, PzvRecordBuffer aData, bool aOnOwnKey, bool aAlone = false);
  // A read for a delete or a modify (stcReadToChange) that goes without the record lock leaves the record's storage
  // held in stcChangeHold.
  TzvResult stcPlaceOnOwnKey(PzvRecordBuffer aInto);
  TzvResult stcStepIndex(TzvBaseTransaction* aTrans, bool aForward, PzvRecordBuffer aBuffer,
                         TzvBaseFilterEngine* aFilter, TzvBaseFilterEngine* aKeyFilter, const TzvResult& aTimeout);
  TzvResult stcStepRecords(TzvBaseTransaction* aTrans, bool aForward, PzvRecordBuffer aBuffer,
                           TzvBaseFilterEngine* aFilter);
  // Whether the next forward step in record order finds the end for certain, without reading: the cursor stands on the
  // record stcEndMemo names and nothing can have added one behind it since (see the definition).
  bool stcAtKnownEnd() const noexcept;
  TzvResult stcFindForKey(TzvBaseTransaction* aTrans, int32_t aFieldCount, int32_t aPartialLen,
                          PzvRecordBuffer aBuffer, bool aMatchFirst, bool aFirstCall, TzvBaseFilterEngine* aFilter,
                          TzvBaseFilterEngine* aKeyFilter, const TzvResult& aTimeout);
  TzvResult stcCountRecords(TzvRecordCountOption aOption, uint32_t& aCount);
  // Walks the current index over the cursor's range (see SearchedBound in the read unit for a bound the walk
  // cannot take as it is).
  void stcIterateIndex(TzvBaseTransaction* aTrans, PzvRecordBuffer* aData, const TzvKeyIterator& aKeyIterator,
                       const TzvRecordIterator& aRecordIterator, void* aCookie, TzvBaseFilterEngine* aFilter,
                       TzvBaseFilterEngine* aKeyFilter, bool aBackward, bool aKeepPosition);
  // The visit of the one entry a range of one value at most holds (aStart and aEnd), as the walk would visit it,
  // where the index looks it up without a walk (forward, from no kept position, no key filter); false, with nothing
  // done, where the walk must go.
  // The one-key lookups' start (sacIterateKey, sacVisitKeyEntry, sacVisitKeyRecord): the range reset, the path at
  // the beginning and aKeyRecord's key at the range start's place; zvrcNoAssociatedIndex where the index cannot take
  // the key as one entry (aEntriesOnly: nor a record filter), else the key's own error or 0.
  TzvResult stcOneKeyStart(PzvRecordBuffer aKeyRecord, bool aEntriesOnly);
  // stcOneKeyStart without the key: 0 where the index can take a key as one entry (the path then at the beginning,
  // unless aAtBegin is false: the caller places it).
  TzvResult stcOneKeyReady(bool aEntriesOnly, bool aAtBegin = true);
  // stcOneKeyStart for the key built from aFields' bytes (sacVisitKeyFields): zvrcInvalidParameter where the key
  // engine cannot build it.
  TzvResult stcFieldsKeyStart(const TzvKeyFieldImage* aFields, int32_t aCount, bool aEntriesOnly);
  // The one-key lookups' frame: stcOneKeyStart, then under the content lock and in-use count aVisit(transaction,
  // the key as one point) -> false where the index refuses the point (zvrcNoAssociatedIndex).
  template <class V>
  TzvResult stcOneKeyVisit(PzvRecordBuffer aKeyRecord, int32_t aFieldCount, bool aEntriesOnly, const V& aVisit);
  // stcOneKeyVisit once the key stands at the range start's place (by stcOneKeyStart, or built otherwise).
  template <class V> TzvResult stcOneKeyPoint(int32_t aFieldCount, const V& aVisit);
  // sacVisitKeyEntry's visit of the point aPoint: false where the index refuses it.
  bool stcVisitPointEntry(TzvBaseTransaction* aTrans, const TzvRangeInfo& aPoint, TzvKeyEntryVisit aVisit,
                          void* aTarget);
  // sacVisitKeyRecord's visit of the point aPoint: false where the index refuses it.
  bool stcVisitPointRecord(TzvBaseTransaction* aTrans, const TzvRangeInfo& aPoint, PzvRecordBuffer* aData,
                           TzvRecordVisit aVisit, void* aTarget);
  bool stcVisitOneEntry(TzvBaseTransaction* aTrans, PzvRecordBuffer* aData, const TzvKeyIterator& aKeyIterator,
                        const TzvRecordIterator& aRecordIterator, void* aCookie, TzvBaseFilterEngine* aFilter,
                        const TzvRangeInfo& aStart, const TzvRangeInfo& aEnd);
  TzvRecordIteratorResult stcIterateOne(TzvBaseTransaction* aTrans, TzvRefNr aRefNr, PzvRecordBuffer* aData,
                                        const TzvRecordIterator& aIterator, void* aCookie,
                                        TzvBaseFilterEngine* aFilter);
  static TzvRecordIteratorResult stcRecordGetBatchIterator(void* aCookie, TzvRefNr aRefNr, PzvRecordBuffer aRecord);

public:
  // The walk of a background count (the caller holds the session lock): from the beginning forwards with
  // RecordGetNext, without lock or record buffer, counting the records read; 15444 counts on. After every aStep-th
  // record aReport(count) is asked; true (a cancel) ends the walk with 13062. Below the server-filtered count the
  // record filter and the key filter are taken off for the walk (a range stays). The position and the filters are
  // back afterwards, also when the walk raises. The result: 0 at the end, else the failure.
  TzvResult stcCountInTask(TzvRecordCountOption aOption, uint32_t aStep,
                           const std::function<bool(uint32_t aCount)>& aReport, uint32_t& aCount);

  // --- properties ---
  TzvServerBaseTable* Table() const noexcept { return stcTable; }
  TzvShareMode ShareMode() const noexcept { return stcShareMode; }
  TzvRefNr SelfRefNr() const noexcept { return stcSelfRefNr; }
  TzvBaseIndexEngine* IndexEngine() const noexcept { return stcIndexEngine; }
  TzvBaseIndexPath* IndexPath() const noexcept { return stcIndexPath; }
  const TzvRangeInfo& RangeStart() const noexcept { return stcRangeStart; }
  const TzvRangeInfo& RangeEnd() const noexcept { return stcRangeEnd; }
  // The key engine of the current index, nil without one.
  TzvBaseKeyEngine* KeyEngine() const noexcept {
    return stcIndexEngine != nullptr ? stcIndexEngine->KeyEngine() : nullptr;
  }
  // The cursor's BLOB handler (made on first use where the table has no BLOB fields).
  TzvBaseBlobHandler* BlobHandler() { return stcBlobs(); }
  // Which handler the cursor was given (the caching kinds may still be served by the pass-through class).
  TzvBlobHandlerKind BlobHandlerKind() const noexcept { return stcBlobHandlerKind; }
  TzvBaseRefIntegrityEngine* RefIntEngine() const noexcept { return stcRefIntEngine; }
  // The root table's current LSN as the cursor's transaction sees it; 0 without a transaction.
  TzvLSN stcGetCurrentLSN();

  // --- changing records (zvsrServerTableCursorWrite.cpp) ---
  // Builds the current index's key of aRecord into stcKeyBuffer with the conditional-index filter applied; aOutside
  // := the range test of that key. The build result (1: the key is filtered out of a conditional index); without an
  // index 0 and aOutside 0.
  TzvResult stcCheckRecordRange(PzvRecordBuffer aRecord, int32_t& aOutside);
  // True without an index or an active key filter; else the record's key must build and pass the key filter.
  bool stcMatchesKeyFilter(PzvRecordBuffer aRecord);
  // The graveyard entry of a deleted record (added on delete, removed when a record takes the reference again).
  TzvResult stcRecordBury(TzvRefNr aRefNr);
  TzvResult stcRecordResurrect(TzvRefNr aRefNr);


protected:
  // The root table read-only makes every cursor on it read-only.
  static TzvOpenMode stcEffectiveOpenMode(TzvServerBaseTable* aTable, TzvOpenMode aOpenMode) noexcept;
  void stcAddToTable();
  // Joins aLink's cursor list (leaving the one it was in); leaves it.
  void stcAddToTransLink(TzvServerTransactionLevelTableLink* aLink) noexcept;
  void stcRemoveFromTransLink() noexcept;
  // sbcBeginContentLock(aExclusive, false, false) for the cursor's own reads and changes, answered by the link the
  // cursor holds where that link serves the request: a link stays attached until its level ends (its destructor
  // detaches the cursors) and an exclusive one never turns shared, so the full request would only ask the link's
  // transaction for its state, as this does. Anything else (no link, a shared link for a write) takes the request, and
  // a class derived from the cursor always gets its own (it may answer the request itself).
  // The link is looked at first: without one (every read outside a transaction) the request goes the usual way.
  TzvResult stcBeginContentLock(bool aExclusive) {
    if (stcLinkServes(aExclusive)) return stcTransLink->ttlTransactionLevel->tlTransaction->CheckState();
    return sbcBeginContentLock(aExclusive, false, false);
  }
  // Whether the link answers stcBeginContentLock(aExclusive) (then nothing waits and nothing else runs).
  bool stcLinkServes(bool aExclusive) const noexcept {
    const TzvServerTransactionLevelTableLink* link = stcTransLink;
    return link != nullptr && (!aExclusive || (link->ttlExclusive && !sbcIsReadOnly)) &&
           &typeid(*this) == &typeid(TzvServerTableCursor);
  }
  // sbcEndContentLock for the same callers: a lock begun inside a transaction ends with its level, not here.
  void stcEndContentLock() {
    if (stcTransLink == nullptr || &typeid(*this) != &typeid(TzvServerTableCursor)) sbcEndContentLock();
  }
  // Requests aTable's content for the transaction's newest level (converting from aConvertFrom when given), waits
  // outside the links' padlock and joins the granted link; a refusal gives the lock-failure result.
  TzvResult stcRequestLink(TzvServerTransaction* aTrans, bool aExclusive, bool aConditional,
                           TzvServerTransactionLevelTableLink* aConvertFrom);
  void stcFreeEngines() noexcept;
  // Creation steps of the private index paths; their release.
  void stcCreatePrivatePaths();
  void stcFreePrivatePaths() noexcept;
  void stcRemoveFromTable();
  // Frees the key buffer and both range keys through aKeyEngine (nothing without one).
  void stcFreeKeys(TzvBaseKeyEngine* aKeyEngine) noexcept;
  // The key of aKeyData (a key when aDirectKey, else a record whose key is built with the key filter ignored) in aKey.
  TzvResult stcKeyFrom(bool aDirectKey, PzvKeyOrRecordBuffer aKeyData, PzvKeyBuffer aKey);
  // A copy of the current path (the spare when it belongs to the current index, else a new one), and its return:
  // kept as the spare when there is none, else freed. aPath is nil afterwards.
  TzvBaseIndexPath* stcTakeChangePath();
  void stcKeepChangePath(TzvBaseIndexPath*& aPath);
  // For an insert in place of stcTakeChangePath: the spare, off any entry, where the cursor's index places a path on
  // the entry its insert writes (nil otherwise). The keys are inserted with it; stcTakePlacedPath then makes it the
  // cursor's path when it stands on the record's entry (aSaved: the cursor's path from before), else saves a copy
  // of the cursor's path in it (aSaved: the copy). aPlacing is nil afterwards.
  TzvBaseIndexPath* stcTakePlacingPath();
  void stcTakePlacedPath(TzvBaseIndexPath*& aPlacing, TzvBaseIndexPath*& aSaved, TzvRefNr aRefNr);
  // The table's default index, -1 without an indices engine.
  int32_t stcDefaultIndex() const;

  TzvServerBaseTable* stcTable;
  TzvShareMode stcShareMode;
  TzvRefNr stcSelfRefNr = 0;
  int32_t stcInUseCount = 0;
  TzvBaseIndexEngine* stcIndexEngine = nullptr;
  TzvBaseIndexPath* stcIndexPath = nullptr;
  TzvBaseIndexPath* stcSavePath = nullptr;
  TzvBaseIndexPath* stcTempPath = nullptr;
  // A spare path of the current index for the copy a change saves to restore the cursor after a failure (modify,
  // delete, insert): kept between changes so that a change does not allocate a path and its key each time.
  TzvBaseIndexPath* stcChangePath = nullptr;
  // The record list of the last batch insert, kept empty for the next one while it is small (a kept result's cursor
  // takes a batch per execution): a batch does not allocate it each time.
  std::vector<TzvBatchInsertEntry> stcSpareBatchEntries;
  PzvKeyBuffer stcKeyBuffer = nullptr;
  // The record a change reads to confirm the path by its key before it goes to the caller's buffer, and that key
  // (its own buffer: stcKeyBuffer keeps the key a search by key goes on with).
  std::vector<uint8_t> stcConfirmRecord;
  PzvKeyBuffer stcConfirmKey = nullptr;
  // The record's storage a read for a change took for writing (sacGetRecordByIDOnKey with aToChange), for record
  // RefNr. Its moment is the read memo's (the transaction, its current level by address, starting LSN and nesting
  // count, and the record engine's write stamp after the fetch): the hold stays only where that read kept its memo,
  // and the memo's fields change only by a read by own key, which lets the hold go first (taking the memo leaves them
  // as they were). The delete or modify uses it only while that moment stands (stcChangeHoldServes, or the change's
  // own proof, TzvChange::HoldStands): the image is then the one a fetch for writing at that level would give. Let
  // go by the delete or modify on every way out (TDropChangeHold), by the next such read and by sacDropChangeHold;
  // never kept past those.
  struct TzvChangeHold {
    TzvBlockGuard Block;
    TzvRefNr RefNr = 0;
  };
  TzvChangeHold stcChangeHold;
  // Lets go of stcChangeHold when it goes out of scope.
  struct TDropChangeHold {
    TzvChangeHold& Hold;
    ~TDropChangeHold() { Hold.Block.Release(); }
  };
  // Set by sacGetRecordByIDOnKey for the length of a read for a change.
  bool stcReadToChange = false;
  bool stcChangeHoldServes(const TzvBaseTransaction* aTrans, TzvRefNr aRefNr) const noexcept;
  // The record a locked read by the record's own key (sacGetRecordByIDOnKey) found, kept for the change that
  // follows it: while nothing can have changed the record since (stcTakeReadMemo), the change confirms the path from
  // this copy instead of reading the record once more. Taken once; any later read by own key replaces it.
  struct TzvReadMemo {
    bool Valid = false;
    TzvRefNr RefNr = 0;
    TzvBaseTransaction* Trans = nullptr;
    // The transaction's current level when the record was read, named by its address and its starting LSN (a level
    // rolled back and another made at the same address has another LSN).
    TzvBaseTransactionLevel* Level = nullptr;
    TzvLSN LevelLSN = 0;
    int32_t LevelNesting = 0;
    // The record engine's write stamp and the lock container's removal stamp, read with the record lock held.
    uint64_t Writes = 0;
    uint64_t LockRemovals = 0;
    // The read went without the record lock, no one being able to meet it (stcRecordLockUnseen): the change holds
    // none from it.
    bool LockUnseen = false;
    std::vector<uint8_t> Record;
    // The path's key built from the record, and the index it belongs to.
    TzvBaseIndexEngine* Index = nullptr;
    std::vector<uint8_t> Key;
  };
  TzvReadMemo stcReadMemo;
  // The end of the table as the first forward step in record order saw it (stcStepRecords): RefNr was the table's
  // last record when the step read it outside any transaction, and the record engine's write stamp was Writes. Kept
  // only for a table that no other session reaches (an unnamed temporary one: a query's result and its client's
  // copies); 0 none. A fact about the table, not the cursor's way there: it holds while the stamp stays.
  struct TzvEndMemo {
    TzvRefNr RefNr = 0;
    const TzvBaseRecordEngine* Records = nullptr;
    uint64_t Writes = 0;
  };
  TzvEndMemo stcEndMemo;
  // The table's only record as this cursor's last overwriting refill left it (stcRefillSoleRecord: RefNr and the record
  // engine's write stamp read right after the overwrite; every refill clears it first), and in a client's copy of a
  // kept result as its source had it when the copy began its life (stcDuplicateDocked). A private refill runs in a
  // transaction of its run's own that changes nothing of the table before the overwrite, which found the table's one
  // record at RefNr: committed or rolled back, RefNr is the table's only record while the stamp stays. The copy's
  // first forward step from the beginning outside a transaction reads that record in place of the walk from the
  // file's header (stcStepRecords) and notes the end as the walk would; 0 none. Where the refill's end came right
  // after its transaction's commit (stcEndPrivateChanges(true)), the record's image as overwritten (its RefNr field
  // set, as a read gives it) is the committed row while the stamp stays, and the step takes it without the read.
  TzvEndMemo stcSoleMemo;
  std::vector<uint8_t> stcSoleImage;
  bool stcSoleImageCommitted = false;
  // A copy's start: the source's memo and, where confirmed, its image, which leaves the source.
  void stcTakeSoleRecordFrom(TzvServerTableCursor* aFrom);
  void stcForgetSoleRecord() noexcept {
    stcSoleMemo.RefNr = 0;
    stcSoleImageCommitted = false;
  }
  TzvRangeInfo stcRangeStart;
  TzvRangeInfo stcRangeEnd;
  PzvRecordBuffer sbcRecordBuffer = nullptr;
  TzvKeyFieldsSource stcKeyFieldsSource{this};
  // The table's private index positions: the sequential-access index (a record by reference number), the index on
  // the modify-LSN field, the reference-number index (the sequential-access engine with a second path) and the two
  // graveyard indices of deleted records. The engines belong to the table; the paths are the cursor's.
  struct TzvPrivatePath {
    TzvBaseIndexEngine* Engine = nullptr;
    TzvBaseIndexPath* Path = nullptr;
  };
  TzvPrivatePath stcSeqAccessIndex, stcLSNIndex, stcRefNrIndex, stcGraveyardLSNIndex, stcGraveyardRefNrIndex;
  // What the cursor had on the index it left last: its path, change path and key buffers, taken again (cleared) when
  // it switches back, so that a statement going from a key to the sequential order and back allocates nothing. Like
  // the private paths they refer to the table's engines and go before an engine leaves (stcFreePrivatePaths).
  struct TzvLeftIndex {
    bool Held = false;
    TzvBaseIndexEngine* Engine = nullptr;
    TzvBaseIndexPath* Path = nullptr;
    TzvBaseIndexPath* ChangePath = nullptr;
    PzvKeyBuffer KeyBuffer = nullptr;
    PzvKeyBuffer RangeStartKey = nullptr;
    PzvKeyBuffer RangeEndKey = nullptr;
    PzvKeyBuffer ConfirmKey = nullptr;
  };
  TzvLeftIndex stcLeftIndex;
  void stcFreeLeftIndex() noexcept;
  // The left index's path when it belongs to aEngine, cleared as a new one (nil otherwise; the set stays held).
  TzvBaseIndexPath* stcTakeLeftPath(TzvBaseIndexEngine* aEngine) noexcept;
  // Keeps the current index's path, change path and keys as the left index (freeing the one held before) and puts
  // aEngine's in their place: the left index's when it belonged to aEngine, else new ones.
  void stcSwapToIndex(TzvBaseIndexEngine* aEngine, TzvBaseIndexPath* aPath);
  // Nil while a cursor whose table has no BLOB fields has not yet been asked a BLOB request (the write steps treat
  // nil as the null handler, which does nothing); stcBlobs makes it then.
  TzvBaseBlobHandler* stcBlobHandler = nullptr;
  TzvBlobHandlerKind stcBlobHandlerKind = TzvBlobHandlerKind::bhkNull;
  TzvBaseFulltextCursorEngine* stcFulltextEngine = nullptr;
  TzvBaseRefIntegrityEngine* stcRefIntEngine = nullptr;
  // While the full-text engine indexes a record change: the record of each side and their reference number. Its
  // BLOB reads name the BLOBs of these records, which the stored record (already changed) or the keys (already
  // deleted) no longer confirm; the BLOB checks accept exactly these numbers for that record meanwhile.
  struct TzvFulltextBlobScope {
    const uint8_t* Old = nullptr;
    const uint8_t* New = nullptr;
    TzvRefNr RefNr = 0;
    bool Active = false;
  };
  TzvFulltextBlobScope stcFulltextBlobs;
  bool stcCopyTarget = false;
  // stcFulltextEngine's UpdateIndex inside that scope.
  TzvResult stcFulltextUpdateIndex(TzvBaseTransaction* aTrans, PzvRecordBuffer aOldRecord, TzvRefNr aOldRefNr,
                                   PzvRecordBuffer aNewRecord, TzvRefNr aNewRefNr);
  // Whether a BLOB read asking for the original content asks the handler for it.
  bool stcReadsOriginal(bool aAsked) const noexcept;

  // --- changing records: steps shared by the workers (zvsrServerTableCursorWrite.cpp) ---
  struct TzvChange;
  bool stcNeedsOwnLevel(bool aAskBlobHandler);
  TzvResult stcBeginChange(TzvChange& aChange, bool aAskBlobHandler);
  // The same inline, for the modify and the delete (defined and used in zvsrServerTableCursorWrite.cpp only).
  [[gnu::always_inline]] inline TzvResult stcBeginChangeInline(TzvChange& aChange, bool aAskBlobHandler);
  TzvResult stcEndChange(TzvChange& aChange, TzvResult aResult) noexcept;
  TzvResult stcLockRecord(TzvRefNr aRefNr, bool aConditional, TzvResult aConflictCode, bool& aGrantedNew);
  // The table-lock probe of an insert into aChange (nothing for a cursor opened smExclusive); 10245 on a conflict.
  TzvResult stcTakeProbe(TzvChange& aChange);
  // Gives back a probe slot that stcEndChange did not (an exception between the two).
  struct TzvProbeSlotGuard {
    TzvServerTableCursor* Cursor;
    TzvChange& Change;
    ~TzvProbeSlotGuard();
  };
  void stcReleaseLock(TzvRefNr aRefNr, bool aToTransaction) noexcept;
  // aMayGoUnlocked: the change gives its record lock back at its end (a modify releasing it, a delete).
  // (Inline in its two callers, the modify and the delete: one frame less per change.)
  [[gnu::always_inline]] inline TzvResult stcLockCurrentRecord(TzvChange& aChange, TzvResult aConflictCode,
                                                               bool& aHeldBefore, bool aMayGoUnlocked);
  // Whether a record lock this cursor would take now, for a change that follows with nothing of its session in
  // between and gives the lock back to the transaction at its end, could meet no one (see the definition).
  bool stcRecordLockUnseen() const noexcept;
  // Its container's part: aTrans owns the table's content and the container holds no lock of any cursor.
  bool stcContentOwnedAlone(const TzvBaseTransaction* aTrans) const noexcept {
    const TzvTableLockContainer& locks = stcTable->Locks();
    return locks.ContentOwner() == aTrans && locks.HoldsNoLock();
  }
  // The record lock a change that keeps its lock ends with (conditional, 10258 on a conflict).
  TzvResult stcKeepRecordLock(const TzvChange& aChange, TzvRefNr aRefNr);
  // (Inline in its two callers, the modify and the delete.)
  [[gnu::always_inline]] inline TzvResult stcReadRecordToChange(TzvChange& aChange, TzvResult aConflictCode,
                                                                PzvRecordBuffer aInto, TzvRefNr& aRefNr);
  bool stcRecordConfirmsPath(const TzvChange& aChange);
  // aWantsKey: stcConfirmKey must hold the key afterwards (see TzvChange::WantsConfirmKey). aMemoStands: the change
  // proved the read memo (TzvChange::ReadStands), which is taken without asking again.
  bool stcReadConfirmedRecord(PzvRecordBuffer aInto, bool aWantsKey, bool aMemoStands);
  // Keeps aRecord, just read under the content lock, and the path's key just built from it, for the change that may
  // follow (sacGetRecordByIDOnKey drops it unless the record lock was held).
  void stcKeepReadMemo(PzvRecordBuffer aRecord);
  // The kept record into aRecord when it is the path's record under the same key and nothing can have changed it
  // since it was read: the same transaction with the level it was read in still open, no write of the table's record
  // storage since and no record lock of the table given up since (so the lock held then is held still). Drops the
  // memo either way.
  bool stcTakeReadMemo(PzvRecordBuffer aRecord);
  // Whether the kept read memo shows this cursor still holding the record lock of aRefNr its locked read was granted
  // (the same transaction, no record lock of the table given up since); aStamp: the removal stamp read then. Leaves
  // the memo for the change.
  bool stcReadMemoHoldsLock(TzvRefNr aRefNr, uint64_t& aStamp) const;
  // After stcReadMemoHoldsLock answered true: whether the memo is, right now, what stcTakeReadMemo would take (the
  // path's index and key, no write of the table's record storage since, read at the transaction's current level),
  // and whether the held storage is the one that read took. Sets aChange.ReadStands and HoldStands; leaves the memo.
  void stcProveReadMemo(TzvChange& aChange) const;
  bool stcMatchesFilter(PzvRecordBuffer aRecord);
  // stcMatchesFilter with the BLOB handler answering the stored values (sbcReadOrgOverride raised for the test).
  bool stcMatchesFilterStored(PzvRecordBuffer aRecord);
  bool stcPathInView(PzvRecordBuffer aRecord);
  TzvResult stcViewCheck(PzvRecordBuffer aRecord);
  TzvResult stcInsertSteps(TzvChange& aChange, TzvLockType aLockType, TzvInsertOptions aOptions,
                           PzvRecordBuffer aData, int64_t* aAutoInc);
  // (Inline in its one caller, sbcRecordModify.)
  [[gnu::always_inline]] inline TzvResult stcModifySteps(TzvChange& aChange, PzvRecordBuffer aData, bool aReleaseLock,
                                                         const TzvRecordDiff* aDataDiff);
  TzvResult stcDeleteSteps(TzvChange& aChange, PzvRecordBuffer aData, TzvLSN aLSN);
  // Emptying a table only this cursor sees, by the record engine alone (zvsrServerTableCursorTable.cpp).
  bool stcEmptiesByRecordEngine() const noexcept;
  TzvResult stcDeleteRecordsInRecordOrder() noexcept;
  // sbcDeleteRecords; aByRecordEngine: the caller has found stcEmptiesByRecordEngine true (else it is asked here).
  TzvResult stcDeleteRecords(bool aByRecordEngine);
  TzvResult stcInsertBatchSteps(TzvMemoryStream* aStream, const std::vector<TzvBatchInsertEntry>& aEntries,
                                const TzvBatchRecordLayout& aLayout);
  // A refill's one record over the table's one record (stcRecordInsertBatchRefill); aOverwritten false where the
  // table or the record asks for more than the record engine's overwrite (nothing changed then).
  // Whether a refill's overwrite may go without the change bracket: the table's data file is private to the cursor's
  // transaction (stcBeginPrivateRefill), the table only this cursor reaches, no table link or own level needed. The
  // transaction the overwrite runs in, nil where it may not. Asked right after sbcCheckTransactionState answered 0
  // (which has judged that transaction's state for this class).
  TzvBaseTransaction* stcOverwritesPrivately();
  // Whether a read outside a transaction goes without the table's content portal (sbcBeginContentLock).
  bool stcReadsWithoutPortal() const noexcept;
  // aImage: the record's image (the table's record length, without BLOBs); aTrans: the cursor's transaction. With
  // aOldImage (a record buffer) a pass-through BLOB handler does not stand in the way: the replaced record is read
  // into aOldImage for the caller to free its BLOBs.
  TzvResult stcRefillSoleRecord(const uint8_t* aImage, TzvBaseTransaction* aTrans, bool& aOverwritten,
                                PzvRecordBuffer aOldImage = nullptr);
  // Whether an insert with aOptions would set a default, an auto-increment value or validate the record.
  bool stcInsertOptionsTakeSteps(TzvInsertOptions aOptions) const noexcept;
  // stcRefillSoleRecord from the table's first record on, a failure marking the transaction; aDone where it answered
  // (overwritten, or failed). aTrans: stcOverwritesPrivately's answer.
  TzvResult stcOverwriteRefill(const uint8_t* aImage, TzvBaseTransaction* aTrans, bool& aDone);
  // stcRecordInsertBatchRefill after its overwrite: the stream's full check, then the records (the table's first
  // where aEmptyFirst); aOverwriteTried: the overwrite was tried and left the table as it was.
  TzvResult stcInsertBatchChecked(TzvMemoryStream* aStream, bool aEmptyFirst, bool aOverwriteTried);
  // The image of a batch stream's record where the stream holds exactly one record of this table's length and the
  // table has no BLOB column (as zvCheckBatchInsertStream would find it); nil for any other stream.
  const uint8_t* stcSoleBatchRecord(TzvMemoryStream* aStream) const;

  // --- BLOBs: verification and frames (zvsrServerTableCursorBlob.cpp) ---
  // The handler of this cursor (see zvsrBlobHandlerChoice.h).
  void stcCreateBlobHandler();
  // The handler for a BLOB request: the null handler is made here on first use.
  TzvBaseBlobHandler* stcBlobs();
  // True when BLOB operations may name a BLOB by number alone (an empty identity or a negative field number): the
  // link handler's cursors, internal cursors, and any cursor while it copies the BLOBs of a record it read into a
  // batch (a table without reference-number field gives its records no identity).
  bool stcTrustsBareBlobNr() const noexcept { return stcBlobLinkCursor || stcInternal || sbcOwnRecordBlobReads > 0; }
  // The record of aRecID (not for an empty identity or the insert marker) into sbcRecordBuffer2; 8708 when it is gone
  // or was replaced under the same reference number (another insert LSN).
  TzvResult stcBlobVerifyRecID(const TzvRecID& aRecID);
  TzvResult stcBlobVerifyNr(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr, TzvNewBlobNr* aNewBlobNr);
  TzvResult stcBlobVerifyNrInner(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr,
                                 TzvNewBlobNr* aNewBlobNr);
  TzvResult stcBlobBatchProcessEntry(const TzvRecID& aRecID, const TzvBlobBatchRequestEntry& aRequest,
                                     TzvBlobBatchReplyEntry& aReply);
  // A read under the shared content lock after verification (a changed number followed when aFollow).
  template <class F>
  TzvResult stcBlobReadFrame(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr, TzvNewBlobNr* aNewBlobNr,
                             bool aFollow, F&& aRead);
  // A change in the write frame, verified first when aVerify.
  template <class F>
  TzvResult stcBlobChange(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr, bool aVerify, F&& aWork);
  TzvResult stcBlobCopyChunks(TzvServerTableCursor* aSource, TzvBlobNr aSrcBlobNr, TzvBlobNr aDestBlobNr,
                              uint32_t aMaxLength, uint32_t& aCopied);
  PzvRecordBuffer sbcRecordBuffer2 = nullptr;
  bool sbcRecordBuffer2Valid = false;
  bool stcBlobLinkCursor = false;

private:
  TzvString stcOpenIndexName;
  int32_t stcOpenIndexID;
  bool stcBlobCache;
  bool stcInternal;
  bool stcInTable = false;
  bool stcIgnoringSecurity = false;

protected:
  // The transaction level a change of this cursor started for itself above its caller's level (nil while no change
  // runs, or when the change runs in its caller's level or in a transaction of its own). A deadlock met while it is
  // the newest level costs that level only: the change rolls it back as it ends, and the caller's levels stay,
  // marked deadlocked, for the caller to roll back.
  TzvBaseTransactionLevel* stcOwnLevel = nullptr;
  // The newest level of the cursor's transaction, nil without one.
  TzvBaseTransactionLevel* stcNewestLevel() const noexcept;

private:
  // --- the dock of closed copies (zvsrServerTableCursor.cpp) ---
  // The marks a copy had when it was handed out the first time, which a new life starts with again.
  struct TzvDockedMarks {
    bool ReadOnly = false;
    TzvResult ReadOnlyResult = 0;
    TzvString ReadOnlyMessage;
    TzvAbstractCursorStates States;
    TzvAbstractCursorOptions Options;
    TzvInsertOptions InsertOptions;
    uint32_t FilterTimeout = 0;
    // The BLOB handler's kind the first life chose: it follows from the table, its fields and the cursor's own mark,
    // which stay the same for every life on that table.
    TzvBlobHandlerKind BlobHandlerKind = TzvBlobHandlerKind::bhkNull;
  };
  // Takes over aFrom's position, range and filter (a copy's start); with aAtBegin the path is set to the beginning
  // instead of to aFrom's place (for a taker that sets it there before anything reads the position).
  void stcTakePositionFrom(TzvServerTableCursor* aFrom, bool aAtBegin = false);
  // Whether this copy's close may park it: nothing of its life reaches beyond what the park ends and the next life
  // sets anew (no filter of its own left aside, no lock wait, BLOB scope, task, handler, link or other index).
  bool stcMayPark() const;
  // Ends the life as a destruction does and parks the object in its dock, or destroys it when the dock is closed or
  // taken.
  void stcPark();
  // Begins a new life of a parked copy for aFrom; false when it cannot (the object is destroyed then: still parked
  // when aLive is False, freed as a live cursor otherwise).
  bool stcRevive(TzvServerTableCursor* aFrom, TzvResult& aResult);
  // Destroys a copy that ended its life in the park (its handle withdrawn first).
  static void stcDestroyParked(TzvServerTableCursor* aParked) noexcept;
  // The dock of this cursor's copies (made on its first docked copy) and the dock a copy came from.
  std::shared_ptr<TzvCursorDock> stcOwnDock;
  std::shared_ptr<TzvCursorDock> stcDock;
  TzvDockedMarks stcDockedMarks;
};

// What one record change has taken, so that its end gives back exactly that.
struct TzvServerTableCursor::TzvChange {
  // The table-lock probe: a slot of the lock container (TzvTableLockContainer::TryQuickProbe), else the record lock
  // on stcSelfRefNr when this change was granted it anew.
  int32_t ProbeSlot = -1;
  bool ProbeTaken = false;
  bool OwnLevel = false;
  bool ContentLocked = false;
  bool RolledBack = false;
  // stcOwnLevel as it was before the change set it to its own level.
  bool SetsOwnLevel = false;
  TzvBaseTransactionLevel* SavedOwnLevel = nullptr;
  // A record lock to give back at the end (taken by this call, or held before and released by a successful change).
  TzvRefNr LockRef = 0;
  bool ReleaseLock = false;
  // The lock container's removal stamp read once LockRef was held (TzvTableLockContainer::RecordLockRemovals).
  uint64_t LockStamp = 0;
  // The record to change was read and confirmed by its own key (stcReadConfirmedRecord): stcConfirmKey holds the key
  // of the cursor's index built from it, where the change asked for it (WantsConfirmKey).
  bool KeyConfirmed = false;
  // The change uses the confirmed key (a delete hands it to the indices engine); a modify builds its keys itself.
  bool WantsConfirmKey = true;
  // The change's one proof of the read memo (stcProveReadMemo), taken as it locks the record and kept while nothing
  // can have moved the moment since: the memo is then the record to change (ReadStands), and the storage the read
  // left held is the image a fetch for writing would give (HoldStands). stcBeginChange drops both where the change
  // opens a level of its own or its content lock is not the cursor's exclusive link (a request that may wait); a
  // worker drops HoldStands by not using it once anything but the read ran in between.
  bool ReadStands = false;
  bool HoldStands = false;
};
