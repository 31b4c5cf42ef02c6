// The static-key B*-tree index engine: every leaf entry holds the key image itself (plus its RefNr unless the keys
// are the record references). Searches, steps and inserts run on the shared B*-tree core; this unit binds it to the
// index file, the index header values and the key engine.
//
// Searches run concurrently on one engine and use no engine scratch; inserts use the engine's release list and
// scratch buffers and must not overlap (checked in debug builds).
#pragma once

#include <atomic>
#include <memory>
#include <new>
#include <optional>
#include <tuple>
#include <vector>

#include "zvsdKeyEngine.h"
#include "zvsdKeyEngineComposite.h"
#include "zvseBstarBlockStore.h"
#include "zvseBstarInsert.h"
#include "zvseBstarLayout.h"
#include "zvseBstarStep.h"
#include "zvsrIndexEngine.h"
#include "zvsrIndicesEngine.h"

ZV_DECLARE_EXCEPTION(EzvStaticKeyBstarTreeIndexEngineException, EzvBaseIndexEngineException);

class TzvStaticKeyBstarTreeIndexEngine;
class TzvBaseRecordEngine;
struct TzvBstarSearchResult;

// A position in a static-key tree: the leaf and slot, and the leaf's change counter and LSN when it was taken.
// The reader a one-entry lookup makes for its caller, which keeps the leaf it ends on while the caller visits the
// entry: std::optional's use without its storage cleared at every lookup.
class TzvBstarReaderSlot {
public:
  TzvBstarReaderSlot() noexcept {}
  ~TzvBstarReaderSlot() { Reset(); }
  TzvBstarReaderSlot(const TzvBstarReaderSlot&) = delete;
  TzvBstarReaderSlot& operator=(const TzvBstarReaderSlot&) = delete;
  // A reader made anew in place of the one held.
  TzvBstarBlockReader& emplace(const TzvBstarIndexFile& aIndex, TzvBaseTransaction* aTrans, int64_t aRoot) {
    Reset();
    new (&fReader) TzvBstarBlockReader(aIndex, aTrans, aRoot);
    fHeld = true;
    return fReader;
  }
  // Only while a reader is held.
  TzvBstarBlockReader* operator->() noexcept { return &fReader; }
  void Reset() noexcept {
    if (!fHeld) return;
    fHeld = false;
    fReader.~TzvBstarBlockReader();
  }

private:
  union {
    TzvBstarBlockReader fReader;
  };
  bool fHeld = false;
};

class TzvStaticKeyBstarTreeIndexPath final : public TzvBaseIndexPath {
public:
  explicit TzvStaticKeyBstarTreeIndexPath(TzvBaseIndexEngine* aIndexEngine) : TzvBaseIndexPath(aIndexEngine) {}
  void Assign(TzvPersistent* aSource) override;
  // aObject as a path of this class (nil when it is none).
  static TzvStaticKeyBstarTreeIndexPath* OwnClass(TzvPersistent* aObject);
  // Also forgets the leaf, so that a path set again by key (bookmark, record) is found by a full search.
  void Clear() override;

  TzvBlockNumber Page = 0;
  int32_t Item = 0;
  int64_t Counter = 0;
  TzvLSN LSN = 0;

  // The leaf where the last one-value walk on this path searched its start, as that walk read it (change counter and
  // LSN), and the state it was read in: the transaction (serial and rollbacks), the index's root and its count of
  // shape changes. The next one-value walk of the same state searches that leaf alone when the leaf is still the
  // same image and its entries enclose the new key (TzvStaticKeyBstarTreeIndexEngine::HintedLeaf). Not part of the
  // position: Assign, bookmarks and Clear leave it.
  // The leaf's first and last key images are kept with it, so that a key outside them is told without reading the
  // leaf.
  struct TLeafHint {
    bool Valid = false;
    bool HasNext = false;
    TzvBlockNumber Leaf = 0;
    int64_t Counter = 0;
    TzvLSN LSN = 0;
    int64_t Root = -1;
    uint64_t TransSerial = 0;
    uint64_t Rollbacks = 0;
    uint64_t Shape = 0;
    std::vector<uint8_t> Low, High;
    // Probes that keep missing the hint (keys in no order, a join's probes) try it ever more seldom: after each
    // further miss in a row the next Backoff one-value walks (at most 31) search from the root without it, as they
    // did before hints; a hit resets the count.
    bool Missed = false;
    uint8_t Backoff = 0;
    uint8_t Skip = 0;
  };
  TLeafHint Hint;

  // The index's root as a search on this path last read it from the index header, while the transaction it read it
  // in was the one changing the index's file (TzvStaticKeyBstarTreeIndexEngine::ReadRoot). A file is changed by one
  // transaction at a time, from its first change until that transaction ends or rolls back the level that made it:
  // no other session's commit can move the root meanwhile, so the root stays as read until this transaction moves
  // it itself (the engine counts every root it writes) or rolls a level back. Not part of the position either.
  struct TRootHint {
    bool Valid = false;
    int32_t IndexNumber = -1;
    int64_t Root = -1;
    uint64_t TransSerial = 0;
    uint64_t Rollbacks = 0;
    uint64_t RootChanges = 0;
    // Searches on this path that took their root from the hint (a probe for tests and statistics).
    uint64_t Taken = 0;
    // The leaf the last one-entry lookup on this path found its entry in, and the index's count of shape changes
    // then (0: none since the hint was made). While the hint holds, this transaction alone changed the file since
    // that lookup and rolled no level back; nodes leave a tree only by being freed, and change their index number
    // only by being renumbered, each of which moves the count. So while the hint holds and the count stands, the
    // block is still a node of this index in the transaction's view, and a delete of the entry takes it for writing
    // at once instead of checking a read-only image of it first (TzvStaticKeyBstarTreeIndexEngine::TakeLiveLeafEntry).
    TzvBlockNumber LeafPage = 0;
    uint64_t LeafShape = 0;
    // The image of that leaf the lookup read (only compared, never read: it may be gone). Where the cache hands the
    // same image out for writing and it still carries the lookup's change counter, the delete takes it as it is
    // (TzvBstarBlockStore::WriteKnown): the lookup checked those very bytes as a node of this index.
    const uint8_t* LeafImage = nullptr;
    // The root's node header, keys and pointers as a one-entry lookup on this path read them under this hint
    // (internal roots only), with the index's count of node changes read before (RootNodeChanges). While the hint
    // holds, this transaction alone changed the file since; its changes write an internal node only through the
    // node store, which moves that count first (TzvStaticKeyBstarTreeIndexEngine::ieNodeChanges), or move the root
    // (the hint's count). So while both stand the root in this transaction's view holds these bytes, and the next
    // such lookup searches them instead of fetching the block (TzvBstarBlockReader::Know). Made anew with the hint.
    std::vector<uint8_t> RootImage;
    uint64_t RootNodeChanges = 0;
    bool RootImageValid = false;
  };
  TRootHint RootHint;

  // The index's root as a search on this path last read it from the committed image of the index header, in a
  // transaction that neither changed the file nor read a snapshot (such a reader sees the committed image, whoever
  // else changes the file meanwhile), with the file's count of committed changes read before it
  // (TzvBaseFile::fiCommittedChanges). While the count stands the committed header is the image it was read from, so
  // any later transaction of that kind (another statement's) takes the root from here instead of reading the header
  // again. Or read by a snapshot (Snapshot: its serial) that had no change of the file outstanding: such a snapshot
  // reads the images of its own version whatever others commit, so the root stands for its later reads while it
  // again has no change of the file outstanding (it is not the file's changing transaction). Only for files on
  // disk: a temporary file's committed images may change in place. Not part of the position.
  struct TCommittedRoot {
    bool Valid = false;
    int32_t IndexNumber = -1;
    uint32_t FileKey = 0;
    int64_t Root = -1;
    uint64_t Changes = 0;
    uint64_t Snapshot = 0;
    // Searches on this path that took their root from here (a probe for tests and statistics).
    uint64_t Taken = 0;
    // The root node's header, keys and pointers (internal roots only) as a one-entry lookup on this path read them
    // after taking Root from here: an image of the same committed state (or snapshot version) as Root, so it holds
    // while Root does, and the next such lookup searches these bytes instead of fetching the block
    // (TzvBstarBlockReader::Know). Forgotten with Root.
    std::vector<uint8_t> RootImage;
    bool RootImageValid = false;
  };
  TCommittedRoot CommittedRoot;
};

class TzvStaticKeyBstarTreeIndexEngine : public TzvBaseIndexEngine {
public:
  ZV_CLASSINFO(TzvBaseIndexEngine::TClassInfo)
  // 12289 for an index of a cache table's main index set other than its sequential access index.
  TzvStaticKeyBstarTreeIndexEngine(TzvBaseIndicesEngine* aIndicesEngine, TzvBaseKeyEngine* aKeyEngine,
                                   TzvIndexDescriptor* aIndexDescriptor);
  ~TzvStaticKeyBstarTreeIndexEngine() override;
  static TzvBaseIndexEngine* Make(TzvBaseIndicesEngine* aIndicesEngine, TzvBaseKeyEngine* aKeyEngine,
                                  TzvIndexDescriptor* aIndexDescriptor);
  // The base check, then the index file's block size: raised (never lowered) to the first code whose usable size
  // holds four internal keys and three leaf slots; 15494 when even 64 KB blocks are too small.
  static void CheckValidDescriptor(TzvObject* aDescriptor);

  TzvBaseIndexPath* CreateIndexPath() override;
  void ValidateIndexPath(TzvBaseTransaction* aTrans, TzvBaseIndexPath* aPath) override;
  void DeleteAllKeys(TzvBaseTransaction* aTrans) override;
  void RenumberNodes(TzvBaseTransaction* aTrans, int32_t aNewNumber) override;
  bool DeleteKey(TzvBaseTransaction* aTrans, const void* aKey, TzvRefNr aRefNr, TzvRefNr aCacheRefNr,
                 TzvBaseIndexPath* aPath) override;
  // The bulk builder that sorts the entries in runs and writes the tree bottom-up (zvseBstarBulkBuilder).
  TzvBaseBulkBuilder* CreateBulkBuilder(TzvBaseTransaction* aTrans, std::exception_ptr* aException) override;
  bool InsertKey(TzvBaseTransaction* aTrans, const void* aKey, TzvRefNr aRefNr, TzvRefNr aCacheRefNr,
                 TzvBaseIndexPath* aPath) override;
  bool FindKey(TzvBaseTransaction* aTrans, const void* aKey, int32_t aFieldCount, int32_t aPartialLen,
               TzvRefNr aRefNr, TzvBaseIndexPath* aPath, TzvSearchKeyAction aAction,
               TzvBaseFilterEngine* aKeyFilter) override;
  bool NextKey(TzvBaseTransaction* aTrans, TzvBaseIndexPath* aPath, TzvBaseFilterEngine* aKeyFilter) override;
  bool PrevKey(TzvBaseTransaction* aTrans, TzvBaseIndexPath* aPath, TzvBaseFilterEngine* aKeyFilter) override;
  void GetKeyCount(TzvBaseTransaction* aTrans, uint32_t& aCount) override;
  void Iterate(TzvBaseTransaction* aTrans, TzvBaseIndexPath* aPath, PzvRecordBuffer* aData,
               const TzvKeyIterator& aKeyIterator, const TzvRecordIterator& aRecIterator, void* aCookie,
               const TzvRangeInfo* aRangeStart, const TzvRangeInfo* aRangeEnd, TzvBaseFilterEngine* aFilter,
               TzvBaseFilterEngine* aKeyFilter, bool aKeepPosition) override;
  void IterateBackward(TzvBaseTransaction* aTrans, TzvBaseIndexPath* aPath, PzvRecordBuffer* aData,
                       const TzvKeyIterator& aKeyIterator, const TzvRecordIterator& aRecIterator, void* aCookie,
                       const TzvRangeInfo* aRangeStart, const TzvRangeInfo* aRangeEnd, TzvBaseFilterEngine* aFilter,
                       TzvBaseFilterEngine* aKeyFilter, bool aKeepPosition) override;
  TzvResult RecNoGet(TzvBaseTransaction* aTrans, TzvBaseIndexPath* aPath, const TzvRangeInfo* aRangeStart,
                     const TzvRangeInfo* aRangeEnd, TzvBaseFilterEngine* aFilter, TzvBaseFilterEngine* aKeyFilter,
                     uint32_t& aRecNo, bool aFlipOrder) override;
  TzvResult RecNoSet(TzvBaseTransaction* aTrans, uint32_t aRecNo, TzvBaseIndexPath* aPath,
                     const TzvRangeInfo* aRangeStart, const TzvRangeInfo* aRangeEnd, TzvBaseFilterEngine* aFilter,
                     TzvBaseFilterEngine* aKeyFilter, bool aFlipOrder) override;
  TzvResult EstimateRecordCount(TzvBaseTransaction* aTrans, const TzvRangeInfo* aRangeStart,
                                const TzvRangeInfo* aRangeEnd, uint32_t& aRecordCount, bool aFlipOrder) override;
  int64_t SeqAccessLookup(TzvBaseTransaction* aTrans, TzvRefNr aCacheRefNr, TzvBaseIndexPath* aPath) override;
  // The walk's entries counted without a visit each: where no key filter, no bound outside the key order and no
  // one-value walk asks about single entries, whole leaves from the start's entry, each leaf's last entry compared
  // with the far bound and the leaf where the range ends searched for its end (zvBstarCountTo).
  int64_t CountRange(TzvBaseTransaction* aTrans, TzvBaseIndexPath* aPath, const TzvRangeInfo* aRangeStart,
                     const TzvRangeInfo* aRangeEnd, TzvBaseFilterEngine* aKeyFilter) override;
  // The one entry of a range that can hold no more than one (both bounds valid, inclusive, of the same whole key
  // fields and equal, in an index without duplicates whose key order keeps every part in place): placed on aPath as
  // a forward walk of the range (Iterate) places it for its key iterator, without the walk's frame. Answers false,
  // touching nothing, for any other range: the caller walks it. aFound: the entry exists and aPath stands on it
  // (its key, RefNr, leaf, change counter and LSN); else aPath is at the end, as after the walk.
  bool FindOneEntry(TzvBaseTransaction* aTrans, TzvBaseIndexPath* aPath, const TzvRangeInfo& aStart,
                    const TzvRangeInfo& aEnd, bool& aFound);
  // A forward walk (Iterate) from no kept position without a key filter over such a range: the entry found as
  // FindOneEntry finds it, then visited as the walk visits it (the key iterator, then its record read and handed to
  // the record iterator, under the transaction's level), and aPath left where the walk leaves it. False, touching
  // nothing, for any other range: the caller walks it.
  bool IterateOneEntry(TzvBaseTransaction* aTrans, TzvBaseIndexPath* aPath, PzvRecordBuffer* aData,
                       const TzvKeyIterator& aKeyIterator, const TzvRecordIterator& aRecIterator, void* aCookie,
                       const TzvRangeInfo& aStart, const TzvRangeInfo& aEnd, TzvBaseFilterEngine* aFilter);
  // IterateOneEntry with records only, the record handed to a plain function (aVisit(aTarget, its RefNr, the
  // record), rirStop leaving the path on the entry): a point select by the whole key makes and calls no function
  // object on the way.
  bool VisitOneRecord(TzvBaseTransaction* aTrans, TzvBaseIndexPath* aPath, PzvRecordBuffer* aData,
                      TzvRecordVisit aVisit, void* aTarget, const TzvRangeInfo& aStart, const TzvRangeInfo& aEnd,
                      TzvBaseFilterEngine* aFilter);
  // False where no range of this index holds at most one entry by its bounds (an index with duplicates, a key order
  // that scatters parts): FindOneEntry and IterateOneEntry refuse every range; asked inline before either call.
  bool MayHoldOneEntries() const noexcept { return !Dups() && !ieMayScatter; }

  const TzvBstarLayout& Layout() const noexcept { return *ieLayout; }
  // Called before and after anything outside the engine's own changes writes this index's root (the bulk builder):
  // the searches' root hints made before no longer hold.
  void CountRootChange() noexcept { ieRootChanges.fetch_add(1, std::memory_order_acq_rel); }
  bool IsCacheSeqAccess() const noexcept { return ieIsCacheSeqAccess; }
  // How many path validations fell back to a search from the root (a probe for tests and statistics).
  uint64_t FullSearchCount() const noexcept { return ieFullSearches.load(std::memory_order_relaxed); }
  // Inserts that went to the remembered edge leaf without a descent.
  uint64_t EdgeInsertCount() const noexcept { return ieEdgeInserts.load(std::memory_order_relaxed); }
  // One-value walks whose start was searched in their path's hinted leaf without a descent.
  uint64_t HintedSearchCount() const noexcept { return ieHintedSearches.load(std::memory_order_relaxed); }
  // Deletions through a path that took its leaf for writing at once on its lookup's note (TRootHint::LeafPage),
  // whether the entry then stood unchanged there or the revalidation had to find it.
  uint64_t LiveLeafTakeCount() const noexcept { return ieLiveLeafTakes.load(std::memory_order_relaxed); }
  // Of those, the ones that took the image their lookup read as it was (TRootHint::LeafImage).
  uint64_t LiveLeafKnownCount() const noexcept { return ieLiveLeafKnown.load(std::memory_order_relaxed); }
  // Deletions whose descent searched the root in the copy an earlier one of the same transaction kept (TRootCopy).
  uint64_t RootCopySearchCount() const noexcept { return ieRootCopySearches.load(std::memory_order_relaxed); }
  // Deletions whose descent took its leaf as an earlier deletion of the same transaction left it (TKnownLeaves).
  uint64_t KnownLeafTakeCount() const noexcept { return ieKnownLeafTakes.load(std::memory_order_relaxed); }
  // Inserts whose descent searched the root in the copy (TRootCopy) instead of its block.
  uint64_t InsertRootCopySearchCount() const noexcept {
    return ieInsertRootCopySearches.load(std::memory_order_relaxed);
  }

private:
  TzvBstarIndexFile IndexFileInfo() const noexcept {
    return {bieIndexFile, ieOwnerID, bieIndexNumber, ieLayout.get(), KeyEngine()};
  }
  // Puts aPath on aPos, taking key, RefNr and the leaf's counter and LSN from the leaf image.
  void SetPath(TzvStaticKeyBstarTreeIndexPath* aPath, const TzvBstarPosition& aPos, const uint8_t* aLeaf);
  // The key part of SetPath for a path already placed on the entry whose key image is aImage.
  void SetPathKey(TzvStaticKeyBstarTreeIndexPath* aPath, const uint8_t* aImage);
  // The fast check of a path on its own leaf: true when it settled the path (current, moved in the leaf, or on the
  // crack of its vanished entry), false when only a full search can tell.
  // With aWriteStore (a deletion's node store): when the path's entry is found in its leaf, the leaf image just
  // checked is made writable in place and handed to the store, so that the deletion does not fetch it again.
  bool RevalidateInLeaf(TzvBaseTransaction* aTrans, TzvStaticKeyBstarTreeIndexPath* aPath,
                        TzvBstarBlockStore* aWriteStore = nullptr);
  // The leaf aHeld holds (block aPage, found to hold the entry about to be deleted) made writable and handed to
  // aStore; left as it is when it fails the checks a node taken for writing gets (the deletion then takes it itself
  // and raises what it finds).
  void WriteCheckedLeaf(TzvBaseTransaction* aTrans, TzvBlockNumber aPage, TzvBlockGuard& aHeld,
                        TzvBstarBlockStore& aStore);
  // The leaf aPath stands in is the one its last one-entry lookup noted under the root hint that still holds, with
  // no shape change since (see TRootHint::LeafPage); aShape: the count before the deletion asking counted itself.
  bool LiveLeafHolds(const TzvBaseTransaction* aTrans, const TzvStaticKeyBstarTreeIndexPath& aPath,
                     uint64_t aShape) const noexcept {
    const TzvStaticKeyBstarTreeIndexPath::TRootHint& hint = aPath.RootHint;
    return hint.LeafPage == aPath.Page && hint.LeafPage != 0 && hint.LeafShape == aShape &&
           RootHintHolds(aTrans, aPath);
  }
  // The path's leaf, known live (LiveLeafHolds), taken for writing into aStore at once (declared inside a statement's
  // level, as a descent's leaf): true where it is unchanged since the lookup, so that the entry of aRefNr is at the
  // path's slot; false otherwise (the caller's checks then decide, the leaf staying in the store). aLeaf: the leaf's
  // writable image as the store handed it out.
  bool TakeLiveLeafEntry(TzvBstarBlockStore& aStore, TzvStaticKeyBstarTreeIndexPath* aPath, TzvRefNr aRefNr,
                         uint8_t*& aLeaf);
  // The record reference of leaf slot aSlot (the key itself where the keys are the references).
  TzvRefNr SlotRefNr(const uint8_t* aLeaf, int32_t aSlot) const noexcept {
    return KeysAreRefs() ? zvBlockField<TzvRefNr>(aLeaf, ieLayout->LeafKey[static_cast<size_t>(aSlot)])
                         : LeafRefNr(aLeaf, aSlot);
  }
  // DeleteKey's descent to the one entry aKey (with aRefNr where entries carry one) names, through the change's node
  // store: False when it is not in the leaf the descent ends on (the general search then decides).
  // aLeaf: the leaf's writable image where the descent took it for writing (WriteDeclared), else nil.
  // aUseCopy: the root may be searched in its kept copy (DescentRoot).
  struct TKnownLeaves;
  // aKnown: the known leaves where they stand for aTrans's present state (the root searched in its copy, or the
  // copy made anew by this descent), else nil; the leaf is taken from them where they hold it.
  bool DescendToEntry(TzvBaseTransaction* aTrans, TzvBstarBlockStore& aStore, int64_t aRoot, const void* aKey,
                      TzvRefNr aRefNr, TzvBstarPosition& aPos, uint8_t*& aLeaf, TKnownLeaves*& aKnown,
                      bool aUseCopy = true);
  // The internal root aRoot as DescendToEntry searches it: the kept copy where it holds (see TRootCopy; aFromCopy
  // then set), else read through aReader (and kept where aTrans is the transaction changing the index's file).
  const uint8_t* DescentRoot(TzvBaseTransaction* aTrans, TzvBstarBlockReader& aReader, TzvBlockNumber aRoot,
                             bool& aFromCopy);
  // SearchOneEntry's search without the leaf hint for a key compared inline (one numeric field): the descent of the
  // general search (FindFromSource, skaGreaterEqual, no filter) with its node searches, written for the one entry
  // the whole key names. 1: found, aPath on it as SetPath places it; 0: the leaf the descent ends on holds an entry
  // after the key and none equal to it, so the general search finds no entry of the key either (aPath untouched);
  // -1: undecided (the key lies past the leaf's last entry), aPath untouched, the general search answers. A raise
  // leaves aPath at the end with its leaf hint forgotten, as FindFromSource's does.
  // aHeld: the path's root hint holds (this transaction alone changes the index's file); where keys were deleted
  // since the path's last lookup, the nodes below the root are asked of the transaction's holds first
  // (TzvBstarBlockReader::GetHeld: the same images a read gets).
  template <class TSource>
  int32_t DescendOneEntry(TzvStaticKeyBstarTreeIndexPath* aPath, const TSource& aSource, TzvBstarBlockReader& aReader,
                          bool aHeld);
  // SearchOneEntry's search made again from root aRoot's block (the caller forgets the copy it searched first).
  [[gnu::noinline]] bool SearchOneEntryAgain(TzvBaseTransaction* aTrans, TzvStaticKeyBstarTreeIndexPath* aPath,
                                             const TzvRangeInfo& aStart, TzvBstarReaderSlot& aReader,
                                             int64_t aRoot, bool aHinted);
  // SearchOneEntry's root under a root hint that holds: served to aReader from the path's copy where it stands
  // (TRootHint::RootImage; true), else read through aReader and copied where it is an internal node (false).
  bool LookupRoot(TzvStaticKeyBstarTreeIndexPath& aPath, TzvBstarBlockReader& aReader, int64_t aRoot);
  // SearchOneEntry's root aRoot where it came from the path's kept committed root (TCommittedRoot) on this lookup
  // and no image of it is kept yet (SearchOneEntry serves a kept one itself): read through aReader, its image kept
  // where it is an internal node.
  void KeepCommittedRootImage(TzvStaticKeyBstarTreeIndexPath& aPath, TzvBstarBlockReader& aReader, int64_t aRoot);
  // DescentRoot where the copy does not hold: the root read, and kept where it may be.
  [[gnu::noinline]] const uint8_t* ReadDescentRoot(TzvBaseTransaction* aTrans, TzvBstarBlockReader& aReader,
                                                   TzvBlockNumber aRoot);
  // The kept copy of root aRoot where it holds for aTrans now (see TRootCopy), else nil.
  const uint8_t* RootCopyFor(TzvBaseTransaction* aTrans, TzvBlockNumber aRoot) const noexcept;
  // Keeps a copy of the root aRoot read as aNode (checked as a node of this index) where aTrans is the transaction
  // changing the index's file and aNode is an internal node, under the counts read before aNode was read; forgets
  // the copy otherwise.
  void KeepRootCopy(TzvBaseTransaction* aTrans, TzvBlockNumber aRoot, const uint8_t* aNode, uint64_t aNodeChanges,
                    uint64_t aRootChanges);
  class TInsertRootView;
  // ValidateIndexPath on a path known to be this index's.
  // With aWriteStore: as RevalidateInLeaf.
  void ValidateOwnPath(TzvBaseTransaction* aTrans, TzvStaticKeyBstarTreeIndexPath* aPath,
                       TzvBstarBlockStore* aWriteStore = nullptr);
  // A path set from a record reference alone (no key, or no cache reference on a sequential access index) learns
  // them from its record: the RefNr from the cache reference first, then the key built from the record read through
  // the record engine. A record deleted meanwhile raises the record engine's deleted-record error.
  void CompletePathFromRecord(TzvBaseTransaction* aTrans, TzvStaticKeyBstarTreeIndexPath* aPath);
  // The image of block aPage as the transaction sees it, held in aHeld, without index checks; nil when unreadable.
  const uint8_t* PeekLeaf(TzvBaseTransaction* aTrans, TzvBlockNumber aPage, TzvBlockGuard& aHeld);
  TzvStaticKeyBstarTreeIndexPath* OwnPath(TzvBaseIndexPath* aPath) const;
  // A step to a neighbouring entry in the path's own leaf when that leaf is unchanged since the position was taken:
  // no header, no descent. False when the step needs more.
  bool StepInLeaf(TzvBaseTransaction* aTrans, TzvStaticKeyBstarTreeIndexPath* aPath, bool aForward);
  bool Step(TzvBaseTransaction* aTrans, TzvBaseIndexPath* aPath, TzvBaseFilterEngine* aKeyFilter, bool aForward);
  TzvBaseRecordEngine* RecordEngine() const noexcept;
  TzvRefNr LeafRefNr(const uint8_t* aLeaf, int32_t aSlot) const noexcept;
  // Puts aPath on the first (aStart) or last entry of the range on that side of aBound, as FindKey answers. With
  // aRoot, the root the caller has read already (a walk reads it once for its bounds and its steps).
  // aReader, where given, is the caller's reader over that root (aRoot is then ignored): it still holds the block
  // the search ended on, so a walk's first step takes the leaf from it instead of fetching it again.
  // aHinted and aRootPresumed: as FindKeyFrom's.
  bool LocateBound(TzvBaseTransaction* aTrans, TzvBaseIndexPath* aPath, const TzvRangeInfo& aBound, bool aStart,
                   TzvBaseFilterEngine* aKeyFilter, const int64_t* aRoot = nullptr,
                   TzvBstarBlockReader* aReader = nullptr, bool aHinted = false, bool aRootPresumed = false);
  // FindKey from a root read by the caller (nil: read here), through the caller's reader where given.
  // aHinted (a one-value walk's start, with the caller's reader): the path's leaf hint is tried first and made
  // again from the leaf this search ends on. aRootPresumed: the reader's root is the hint's, not read from the
  // index header; a search the hint does not take reads the root first.
  bool FindKeyFrom(TzvBaseTransaction* aTrans, const void* aKey, int32_t aFieldCount, int32_t aPartialLen,
                   TzvRefNr aRefNr, TzvBaseIndexPath* aPath, TzvSearchKeyAction aAction,
                   TzvBaseFilterEngine* aKeyFilter, const int64_t* aRoot, TzvBstarBlockReader* aReader = nullptr,
                   bool aHinted = false, bool aRootPresumed = false);
  // FindKeyFrom's search once the root is read and the key's source made (aPath this index's own path, aReader over
  // the root): one source serves a caller that compares entries with the same key afterwards.
  template <class TSource>
  bool FindFromSource(TzvBaseTransaction* aTrans, TzvStaticKeyBstarTreeIndexPath* aPath, const TSource& aSource,
                      const void* aKey, int32_t aFieldCount, int32_t aPartialLen, TzvRefNr aRefNr,
                      TzvSearchKeyAction aAction, TzvBaseFilterEngine* aKeyFilter, TzvBstarBlockReader& aReader,
                      bool aHinted, bool aRootPresumed);
  // The index's root for a search on aPath in aTrans: the path's root hint where it holds, else read from the index
  // header (kept as the path's hint where aTrans is the transaction changing the index's file).
  int64_t ReadRoot(TzvBaseTransaction* aTrans, TzvStaticKeyBstarTreeIndexPath& aPath) {
    if (RootHintHolds(aTrans, aPath)) {
      ++aPath.RootHint.Taken;
      return aPath.RootHint.Root;
    }
    return ReadRootFromHeader(aTrans, aPath);
  }
  // aPath's root hint was read in aTrans's present state: the same transaction, no level rolled back since, no root
  // of this index written since, the same index number.
  bool RootHintHolds(const TzvBaseTransaction* aTrans, const TzvStaticKeyBstarTreeIndexPath& aPath) const noexcept {
    const TzvStaticKeyBstarTreeIndexPath::TRootHint& hint = aPath.RootHint;
    return hint.Valid && aTrans != nullptr && hint.TransSerial == aTrans->btSerial &&
           hint.Rollbacks == aTrans->btRollbacks &&
           hint.RootChanges == ieRootChanges.load(std::memory_order_acquire) && hint.IndexNumber == bieIndexNumber;
  }
  // The root read from the index header, and aPath's root hint made anew from it.
  int64_t ReadRootFromHeader(TzvBaseTransaction* aTrans, TzvStaticKeyBstarTreeIndexPath& aPath);
  // ReadRootFromHeader's answer where aPath's kept committed root stands for aTrans (TCommittedRoot: taken, counted
  // in Taken, the root hint forgotten as the header's read forgets it); -1 where it does not (nothing changed).
  int64_t TakeCommittedRoot(TzvBaseTransaction* aTrans, TzvStaticKeyBstarTreeIndexPath& aPath);
  // aPath's leaf hint was made in aTrans's present state: the same transaction, no level rolled back since, no key
  // of this index deleted nor node freed or renumbered since.
  bool HintStateHolds(TzvBaseTransaction* aTrans, const TzvStaticKeyBstarTreeIndexPath& aPath) const noexcept;
  // The leaf of aPath's hint when a forward search for the first entry at or after the key aSource names can start
  // there and find what the descent from the root finds; -1 otherwise. The hint holds only in the state it was made
  // in (same transaction, no rollback since, the same root, no key of this index deleted nor node freed or
  // renumbered), and the leaf must be the very image the hint recorded (change counter and LSN), a leaf of this
  // index, whose first entry lies below the key and whose last entry at or above it, or that is the last leaf of the
  // chain. An unchanged leaf's entries are consecutive in the index order, so the first entry at or after a key
  // inside them is among them, and nothing follows the last leaf.
  // aBeyondLast: the key lies above the leaf's last entry (the leaf ends the chain).
  template <class TSource>
  int64_t HintedLeaf(TzvBaseTransaction* aTrans, const TzvStaticKeyBstarTreeIndexPath& aPath,
                     TzvBstarBlockReader& aReader, const TSource& aSource, bool& aBeyondLast);
  // aPath's hint made from the leaf aResult's descent ended on (none for a leaf without entries or changed since).
  // aShape: the count of shape changes read before that search.
  void MakeLeafHint(TzvBaseTransaction* aTrans, TzvStaticKeyBstarTreeIndexPath& aPath, TzvBstarBlockReader& aReader,
                    const TzvBstarSearchResult& aResult, uint64_t aShape);
  // How many one-value walks started from their path's leaf hint (a probe for tests and statistics).
  std::atomic<uint64_t> ieHintedSearches{0};
  // Whether a key lies beyond the end bound / before the start bound (the range tests of zvsdKeyEngine.h).
  bool BeyondEnd(const TzvRangeInfo* aEnd, const void* aKey) const;
  bool BeforeStart(const TzvRangeInfo* aStart, const void* aKey) const;
  // Both bounds take in exactly one key value.
  bool IsOnePoint(const TzvRangeInfo& aStart, const TzvRangeInfo& aEnd) const;
  // The range holds at most one entry, which FindOneEntry and IterateOneEntry look up without a walk (aPath: this
  // index's own path, nil for any other).
  bool TakesOneEntry(const TzvStaticKeyBstarTreeIndexPath* aPath, const TzvRangeInfo& aStart,
                     const TzvRangeInfo& aEnd) const;
  // IterateOneEntry's and VisitOneRecord's frame: the entry searched, aVisit(record engine, path on the entry) true
  // to stop there, the path left as the walk leaves it. False, touching nothing, for any other range.
  template <class V>
  bool VisitOneEntry(TzvBaseTransaction* aTrans, TzvBaseIndexPath* aPath, const TzvRangeInfo& aStart,
                     const TzvRangeInfo& aEnd, const V& aVisit);
  // The entry of such a range searched by its start bound (aStart; the end takes in the same value) with the
  // transaction's level held by the caller: true with aPath on it and aReader over the leaf's tree, false with aPath
  // at the end.
  bool SearchOneEntry(TzvBaseTransaction* aTrans, TzvStaticKeyBstarTreeIndexPath* aPath, const TzvRangeInfo& aStart,
                      TzvBstarReaderSlot& aReader);
  // Whether the entry passes the key filter and, with a record filter, its record passes that one.
  bool Passes(TzvBaseTransaction* aTrans, const uint8_t* aLeaf, int32_t aSlot, TzvBaseFilterEngine* aFilter,
              TzvBaseFilterEngine* aKeyFilter);
  // Drops inactive filters and the key filter's time-out callback; 12289 for a record filter without records.
  void PrepareFilters(TzvBaseFilterEngine*& aFilter, TzvBaseFilterEngine*& aKeyFilter,
                      const char16_t* aOperation) const;
  // A walk's visit of an entry in its range once the path stands on it (all but its key): the key iterator, then the
  // record (read into *aData where aIntoBuffer, else lent) to the record iterator. True where an iterator stopped.
  bool VisitEntry(TzvBaseTransaction* aTrans, TzvStaticKeyBstarTreeIndexPath* aPath, const uint8_t* aImage,
                  TzvRefNr aRefNr, PzvRecordBuffer* aData, bool aIntoBuffer, const TzvKeyIterator& aKeyIterator,
                  const TzvRecordIterator& aRecIterator, void* aCookie, TzvBaseFilterEngine* aFilter,
                  TzvBaseRecordEngine* aRecords);
  // A walk's step raised at aPos: the path stays whole, on the last entry reached (with its key), else at the end the
  // walk was heading for.
  void StepFailed(TzvStaticKeyBstarTreeIndexPath* aPath, const TzvBstarPosition& aPos, TzvBstarBlockReader& aReader,
                  bool aForward) noexcept;
  // Walk's forward walk of the one key value aValue (both bounds, inclusive, taking in only it; no bound tested per
  // entry) from no kept position without a key filter or count: the same entries, iterators and path, one key source
  // for the start's search and the entries' comparison.
  void WalkOnePoint(TzvBaseTransaction* aTrans, TzvStaticKeyBstarTreeIndexPath* aPath, PzvRecordBuffer* aData,
                    const TzvKeyIterator& aKeyIterator, const TzvRecordIterator& aRecIterator, void* aCookie,
                    const TzvRangeInfo& aValue, TzvBaseFilterEngine* aFilter, TzvBaseRecordEngine* aRecords);
  void Walk(TzvBaseTransaction* aTrans, TzvBaseIndexPath* aPath, PzvRecordBuffer* aData,
            const TzvKeyIterator& aKeyIterator, const TzvRecordIterator& aRecIterator, void* aCookie,
            const TzvRangeInfo* aRangeStart, const TzvRangeInfo* aRangeEnd, TzvBaseFilterEngine* aFilter,
            TzvBaseFilterEngine* aKeyFilter, bool aKeepPosition, bool aForward, int64_t* aCount = nullptr);
  struct TChangeGuard;
  // The engine as the shared record-number code (zvseBstarRecNo.h) sees it.
  struct TRecNoAdapter;
  // Whether the indices engine keeps its header image for key changes of aTrans on this thread: aKept then names
  // this index's root and key count in it, and InsertKey and DeleteKey change them there without a header access.
  using TKeptHeader = TzvBaseIndicesEngine::TzvKeptIndexHeader;
  bool KeepsHeader(TzvBaseTransaction* aTrans, TKeptHeader& aKept) {
    TzvBaseIndicesEngine* indices = IndicesEngine();
    return indices != nullptr && indices->KeptIndexHeader(aTrans, this, aKept);
  }

  std::unique_ptr<TzvBstarLayout> ieLayout;
  int32_t ieOwnerID = 0;
  bool ieIsCacheSeqAccess = false;
  TzvReleaseList ieReleaseList;
  std::vector<uint8_t> ieScratch;
  std::vector<uint8_t> ieTempInsertKey;
  std::atomic<uint64_t> ieFullSearches{0};
  // Some bound can leave the key order (zvseBstarRange.h).
  const bool ieMayScatter = zvKeyOrderMayScatterParts(KeyEngine());
  // The number of fields a composite key compares at most (0 for other key engines): a search over that many
  // fields without a partial length compares the whole key, as a field count of 0 does.
  const int32_t ieWholeFields = WholeFieldCount(KeyEngine());
  static int32_t WholeFieldCount(TzvBaseKeyEngine* aKeys);
  // The key length where the key engine copies a key as its bytes (the composite engines, which keep the base
  // CopyKey), 0 where its own CopyKey is asked: SetPathKey copies those bytes without the call.
  const uint16_t ieKeyCopyLength = KeyCopyLength(KeyEngine());
  static uint16_t KeyCopyLength(TzvBaseKeyEngine* aKeys);
  // The depth of the leaves the last insert found (-1: none yet): the next insert takes the node at that depth
  // writable at once. Only a hint; a tree that grew or shrank meanwhile costs one unchanged node taken for writing.
  std::atomic<int32_t> ieLeafDepth{-1};
  // The leaf the last insert put its entry in when that entry stood at an edge of the tree (zvBstarEdgeOf), and
  // what it was made under: the next insert of the same transaction takes that leaf at once and skips the descent
  // when its key lies beyond the edge as the leaf shows it (zvBstarBeyondEdge), so keys in order reach their leaf
  // directly. Only while nothing since can have taken the block from the tree in that transaction's view: no level
  // of it rolled back (btRollbacks) and no key of this index deleted, no node freed or renumbered
  // (ieShapeChanges). Any other key costs that leaf taken for writing, unchanged. Read and written by changes of
  // the index only, which never overlap.
  // With it the leaf's writable image as that insert left it and the change counter it carried: the next insert
  // takes the leaf without the node checks when the cache hands out that image still carrying that counter
  // (TzvBstarBlockStore::WriteKnown).
  struct TEdgeHint {
    uint64_t TransSerial = 0;
    uint64_t Rollbacks = 0;
    uint64_t Shape = 0;
    TzvBstarEdgeLeaf Edge;
    const uint8_t* Image = nullptr;
    int64_t Counter = 0;
  };
  TEdgeHint ieEdge;
  std::atomic<uint64_t> ieShapeChanges{0};
  // Every write of this index's root (a root made, split, collapsed or cleared, the index emptied or built, its
  // nodes renumbered), by any transaction: a path's root hint holds only while the count stands still. Counted
  // before the header is written (a change that fails after writing it still counts) and again after it (a root
  // read meanwhile, by another thread of the transaction, is not kept).
  std::atomic<uint64_t> ieRootChanges{0};
  std::atomic<uint64_t> ieEdgeInserts{0};
  std::atomic<uint64_t> ieLiveLeafTakes{0};
  std::atomic<uint64_t> ieLiveLeafKnown{0};
  // Every internal node taken for writing, every node made or freed by a change of this index (through its node
  // store), counted before a byte of it changes.
  std::atomic<uint64_t> ieNodeChanges{0};
  // The bytes of the internal root as a deletion's or an insert's descent last read it, while the transaction it
  // read it in was the one changing the index's file: no other session's commit can change the file's nodes until
  // that transaction ends or rolls back the level that made its first change (btRollbacks), so its view of the root
  // changes only by its own changes of this index. Those write the root through the node store, which counts it
  // (ieNodeChanges) before changing it, or write the root's number (ieRootChanges); renumbering, emptying and
  // building the index move that count too. While the transaction, its rollbacks, the root and both counts stand,
  // the next descent of a deletion or an insert searches the root in this copy instead of fetching the block. Only
  // the root's keys and pointers are kept. Read and written by changes of the index only, which never overlap.
  struct TRootCopy {
    // The root's node header, keys and pointers (from its first byte to its last pointer's end).
    std::vector<uint8_t> Image;
    // What the copy was made under.
    int64_t Root = -1;
    uint64_t TransSerial = 0;
    uint64_t Rollbacks = 0;
    uint64_t RootChanges = 0;
    uint64_t NodeChanges = 0;
    uint32_t FileKey = 0;
    int32_t IndexNumber = -1;
    bool Valid = false;
  };
  TRootCopy ieRootCopy;
  std::atomic<uint64_t> ieRootCopySearches{0};
  // The leaves the deletions and inserts (those that descended) of the transaction changing the index's file left
  // writable, each as its image and the change counter the change left in it, in a slot chosen by its block number.
  // A descent of either that reaches such a
  // leaf at the depth it takes for writing hands the store that image (TzvBstarBlockStore::WriteKnown), which takes
  // it only while the cache hands out that same image for writing in the transaction and it still carries that
  // counter (every change of a node moves its counter, and a counter starts from a random tag): the bytes the
  // deletion left, in a node it checked, instead of a fetch and the node checks. They stand while the root's copy
  // does (its stamp: the transaction, its rollbacks, the file and the index number), and are stamped when the copy
  // is made; a slot answers only under the stamp it was filled under (its generation). Read and written by changes
  // of the index only, which never overlap.
  struct TKnownLeaf {
    TzvBlockNumber Number = 0;
    uint32_t Generation = 0;
    const uint8_t* Image = nullptr;
    int64_t Counter = 0;
  };
  struct TKnownLeaves {
    // A power of two from 16 to cMaxSlots, as the file's blocks ask (a leaf's slot: its number modulo the count).
    static constexpr size_t cMaxSlots = 1024;
    std::vector<TKnownLeaf> Slots;
    // The slot count less one.
    uint32_t Mask = 0;
    uint32_t Generation = 0;
    // The root copy's transaction serial, rollbacks, file key and index number the slots of this generation were
    // filled under (nothing before the first stamp).
    std::optional<std::tuple<uint64_t, uint64_t, uint32_t, int32_t>> Stamp;
  };
  TKnownLeaves ieKnownLeaves;
  std::atomic<uint64_t> ieKnownLeafTakes{0};
  // Stamps the known leaves with the root copy KeepRootCopy has just made (a new generation where they were of
  // another transaction state).
  void StampKnownLeaves();
  // DescendToEntry's leaf at the depth it takes for writing: a known one (aKnown, may be nil) where the store takes
  // it so, else through the store with its checks.
  uint8_t* TakeDescentLeaf(TzvBstarBlockStore& aStore, TzvBlockNumber aNumber, const TKnownLeaves* aKnown);
  // The known leaf aNumber of aKnown taken for writing into aStore (TzvBstarBlockStore::WriteKnown); nil, nothing
  // taken, where aKnown holds none for it or the store refuses the image.
  uint8_t* KnownLeaf(TzvBstarBlockStore& aStore, TzvBlockNumber aNumber, const TKnownLeaves& aKnown);
  std::atomic<uint64_t> ieInsertRootCopySearches{0};
  // The remembered edge leaf taken for writing into aStore (declared inside a statement's level) when the hint was
  // made in aTrans's present state; nil otherwise, and where the block is not this index's node after all.
  const TzvBstarEdgeLeaf* TakeEdgeLeaf(TzvBaseTransaction* aTrans, TzvBstarBlockStore& aStore);
#ifndef NDEBUG
  std::atomic<int> ieChanging{0};
#endif
};
