// The keyless B*-tree index engine: leaves and separators hold only the 8-byte RefNrs of records, whatever the key
// length, and every key is rebuilt from its record through the index's key engine when the tree must order, filter
// or report it. Searches, steps, inserts and deletes run on the shared B*-tree core with a key source that compares
// against rebuilt keys.
//
// The key of an entry comes, in this order, from the indices engine's published current record (for the path's
// bound transaction only), from the path's key cache, or straight from the record read in the path's record buffer.
// Comparisons of binary searches never add cache entries; positions and the parent searches of deletions do. The
// cache lives inside key-cache scopes opened by every engine operation and is emptied when the outermost one closes.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "zvllMemoryManager.h"
#include "zvsdKeyEngine.h"
#include "zvsdKeyEngineComposite.h"
#include "zvseBstarBlockStore.h"
#include "zvseBstarLayout.h"
#include "zvseBstarStep.h"
#include "zvsrIndexEngine.h"

ZV_DECLARE_EXCEPTION(EzvKeylessBstarTreeIndexEngineException, EzvBaseIndexEngineException);

class TzvKeylessBstarTreeIndexEngine;
class TzvKeylessBstarTreeIndexPath;
class TzvBaseRecordEngine;

// One cached key: a red-black tree node keyed by RefNr (signed 64-bit order), from a process-wide item pool.
struct TzvCacheNode {
  TzvRefNr cnKeyRef;
  PzvKeyBuffer cnKey;
  TzvCacheNode* cnParent;
  TzvCacheNode* cnLeft;
  TzvCacheNode* cnRight;
  bool cnIsBlack;
};
using PzvCacheNode = TzvCacheNode*;

// The node of the cache-keyless engine's caches: the record's cache RefNr beside its key (0 until the key is built).
struct TzvCacheKeylessCacheNode {
  TzvRefNr cnKeyRef;
  TzvRefNr cnCacheKeyRef;
  PzvKeyBuffer cnKey;
  TzvCacheKeylessCacheNode* cnParent;
  TzvCacheKeylessCacheNode* cnLeft;
  TzvCacheKeylessCacheNode* cnRight;
  bool cnIsBlack;
};

// The per-path cache of keys rebuilt from records during one engine operation: a red-black tree of nodes from the
// pool of the node's own size.
template <class TNode> class TzvKeyCacheT {
public:
  explicit TzvKeyCacheT(TzvBaseKeyEngine* aKeyEngine) : kcKeyEngine(aKeyEngine) {}
  ~TzvKeyCacheT() { Clear(); }
  TzvKeyCacheT(const TzvKeyCacheT&) = delete;
  TzvKeyCacheT& operator=(const TzvKeyCacheT&) = delete;

  // The node of aRefNr; without one nil when aDontCreate, else a new node without a key.
  TNode* GetNodeForRef(TzvRefNr aRefNr, bool aDontCreate);
  // Every node and key back to its pool.
  void Clear() { ClearNode(kcRoot); }
  TNode* Root() const noexcept { return kcRoot; }
  uint32_t Count() const noexcept { return kcCount; }
  static const TzvMemoryPool& NodePool();

private:
  void ClearNode(TNode*& aLink);
  void RotateLeft(TNode* aNode);
  void RotateRight(TNode* aNode);

  TzvBaseKeyEngine* kcKeyEngine;
  TNode* kcRoot = nullptr;
  uint32_t kcCount = 0;
};
using TzvKeylessBstarTreeIndexKeyCache = TzvKeyCacheT<TzvCacheNode>;
using TzvCacheKeylessBstarTreeIndexKeyCache = TzvKeyCacheT<TzvCacheKeylessCacheNode>;

class TzvKeylessBstarTreeIndexPath : public TzvBaseIndexPath {
public:
  explicit TzvKeylessBstarTreeIndexPath(TzvKeylessBstarTreeIndexEngine* aIndexEngine);
  ~TzvKeylessBstarTreeIndexPath() override;
  // Copies the position fields as well when aSource is a keyless path; cache, buffers and scopes stay.
  void Assign(TzvPersistent* aSource) override;
  void Clear() override;

  // Opens a key-cache scope bound to aTrans (the same transaction as an open one: assertion).
  void BeginKeyCache(TzvBaseTransaction* aTrans);
  // Closes the innermost scope; the outermost close empties the cache.
  void EndKeyCache();
  // Compares aKey with the key of record aRefNr (field count and partial length 0: full comparison). On a cache
  // table the record's cache RefNr comes back through aCacheRefNr (when given).
  int32_t CompareKeyToRef(const void* aKey, int32_t aFieldCount, int32_t aPartialLen, TzvRefNr aRefNr,
                          TzvRefNr* aCacheRefNr = nullptr);
  // The key of record aRefNr: in a cache node (created unless aDontCreate), or in the path's scratch key, valid
  // until the next such call.
  const void* GetKeyForRef(TzvRefNr aRefNr, bool aDontCreate, TzvRefNr* aCacheRefNr = nullptr);
  // Copies the key of record aRefNr into aTarget, caching it.
  void CopyKeyForRef(TzvRefNr aRefNr, void* aTarget, TzvRefNr* aCacheRefNr = nullptr);

  int32_t ScopeDepth() const noexcept { return bpipCacheCount; }
  // The path's record buffer (taken on its first scope): records are read into it, never into engine memory.
  PzvRecordBuffer* RecordBuffer() noexcept { return &bpipRecordBuffer; }
  TzvBaseTransaction* ScopeTransaction() const noexcept { return bpipTrans; }
  TzvKeylessBstarTreeIndexKeyCache* Cache() const noexcept { return bpipCache.get(); }
  TzvCacheKeylessBstarTreeIndexKeyCache* CacheWithRefs() const noexcept { return bpipCacheWithRefs.get(); }
  // Entries cached by the open scopes.
  uint32_t CachedCount() const noexcept {
    return bpipCache ? bpipCache->Count() : bpipCacheWithRefs ? bpipCacheWithRefs->Count() : 0;
  }
  void ClearCache();
  // How many keys were built from records, and how many records were read (probes for tests).
  uint64_t KeysBuilt() const noexcept { return bpipKeysBuilt; }
  uint64_t RecordReads() const noexcept { return bpipRecordReads; }
  void CountRecordRead() noexcept { ++bpipRecordReads; }
  // Builds the key of record aRefNr into aKey (no filter, no cache), and with aCacheRefNr takes the record's cache
  // RefNr from the same read; false when the key cannot be built.
  bool BuildKeyFromRecord(TzvRefNr aRefNr, void* aKey, TzvRefNr* aCacheRefNr = nullptr);

  TzvBlockNumber Page = 0;
  int32_t Item = 0;
  int64_t Counter = 0;
  TzvLSN LSN = 0;

private:
  // The published key of the record being changed, when aRefNr is that record in the bound transaction.
  const void* PublishedKey(TzvRefNr aRefNr, TzvRefNr* aCacheRefNr) const noexcept;
  void RequireScope() const;
  template <class TCache>
  const void* GetKeyIn(TCache& aCache, TzvRefNr aRefNr, bool aDontCreate, TzvRefNr* aCacheRefNr);

  PzvKeyBuffer bpipTempKey = nullptr;
  int32_t bpipCacheCount = 0;
  // One of the two, by the engine: the cache-keyless engine keeps cache RefNrs beside the keys.
  bool bpipWithCacheRefs;
  int32_t bpipRefNrOffset;
  std::unique_ptr<TzvKeylessBstarTreeIndexKeyCache> bpipCache;
  std::unique_ptr<TzvCacheKeylessBstarTreeIndexKeyCache> bpipCacheWithRefs;
  TzvBaseTransaction* bpipTrans = nullptr;
  TzvBaseKeyEngine* bpipKeyEngine;
  TzvBaseRecordEngine* bpipRecordEngine;
  TzvBaseIndicesEngine* bpipIndicesEngine;
  PzvRecordBuffer bpipRecordBuffer = nullptr;
  uint64_t bpipKeysBuilt = 0;
  uint64_t bpipRecordReads = 0;
};

// Opens a key-cache scope on a path for the lifetime of the guard.
class TzvKeyCacheScope {
public:
  TzvKeyCacheScope(TzvKeylessBstarTreeIndexPath* aPath, TzvBaseTransaction* aTrans) : fPath(aPath) {
    fPath->BeginKeyCache(aTrans);
  }
  ~TzvKeyCacheScope() { fPath->EndKeyCache(); }
  TzvKeyCacheScope(const TzvKeyCacheScope&) = delete;
  TzvKeyCacheScope& operator=(const TzvKeyCacheScope&) = delete;

private:
  TzvKeylessBstarTreeIndexPath* fPath;
};

class TzvKeylessBstarTreeIndexEngine : public TzvBaseIndexEngine {
public:
  ZV_CLASSINFO(TzvBaseIndexEngine::TClassInfo)
  // 12289 without a record engine, and for an index of a cache table.
  TzvKeylessBstarTreeIndexEngine(TzvBaseIndicesEngine* aIndicesEngine, TzvBaseKeyEngine* aKeyEngine,
                                 TzvIndexDescriptor* aIndexDescriptor);
  ~TzvKeylessBstarTreeIndexEngine() override;
  static TzvBaseIndexEngine* Make(TzvBaseIndicesEngine* aIndicesEngine, TzvBaseKeyEngine* aKeyEngine,
                                  TzvIndexDescriptor* aIndexDescriptor);
  // The base checks only: keys are not stored, so neither the key length nor the block size matter.
  static void CheckValidDescriptor(TzvObject* aDescriptor);

  TzvBaseIndexPath* CreateIndexPath() override;
  void ValidateIndexPath(TzvBaseTransaction* aTrans, TzvBaseIndexPath* aPath) override;
  void DeleteAllKeys(TzvBaseTransaction* aTrans) override;
  bool DeleteKey(TzvBaseTransaction* aTrans, const void* aKey, TzvRefNr aRefNr, TzvRefNr aCacheRefNr,
                 TzvBaseIndexPath* aPath) override;
  // The bulk builder that sorts the entries in runs and writes the tree bottom-up (zvseBstarBulkBuilder).
  TzvBaseBulkBuilder* CreateBulkBuilder(TzvBaseTransaction* aTrans, std::exception_ptr* aException) override;
  bool InsertKey(TzvBaseTransaction* aTrans, const void* aKey, TzvRefNr aRefNr, TzvRefNr aCacheRefNr,
                 TzvBaseIndexPath* aPath) override;
  bool FindKey(TzvBaseTransaction* aTrans, const void* aKey, int32_t aFieldCount, int32_t aPartialLen, TzvRefNr aRefNr,
               TzvBaseIndexPath* aPath, TzvSearchKeyAction aAction, TzvBaseFilterEngine* aKeyFilter) override;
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

  const TzvBstarLayout& Layout() const noexcept { return *ieLayout; }
  TzvBaseRecordEngine* RecordEngine() const noexcept { return ieRecordEngine; }
  // Equal keys ordered by the records' cache RefNrs (the cache-keyless engine).
  bool ByCacheRefNr() const noexcept { return ieByCacheRefNr; }
  int32_t CacheRefNrOffset() const noexcept { return ieRefNrOffset; }
  // How many path validations fell back to a search from the root (a probe for tests).
  uint64_t FullSearchCount() const noexcept { return ieFullSearches.load(std::memory_order_relaxed); }
  // The most keys a walk keeps cached before it empties the path's cache between two steps.
  static constexpr uint32_t zvcWalkCacheLimit = 1024;

protected:
  struct TForCacheTables {};
  // The cache-keyless engine: the checks of a cache table, in their order, are the caller's.
  TzvKeylessBstarTreeIndexEngine(TzvBaseIndicesEngine* aIndicesEngine, TzvBaseKeyEngine* aKeyEngine,
                                 TzvIndexDescriptor* aIndexDescriptor, TForCacheTables);
  void InitLayout();
  TzvBaseIndexEngine* ieSeqIndexEngine = nullptr;
  int32_t ieRefNrOffset = -1;
  bool ieByCacheRefNr = false;

private:
  // The cache RefNr of record aRefNr as aTrans sees it; 0 when it cannot be read.
  TzvRefNr ReadCacheRefNr(TzvBaseTransaction* aTrans, TzvKeylessBstarTreeIndexPath* aPath, TzvRefNr aRefNr);
  TzvBstarIndexFile IndexFileInfo() const noexcept {
    // No key engine: leaf images are RefNrs, so the chain guard of the steps only bounds the leaves entered.
    return {bieIndexFile, ieOwnerID, bieIndexNumber, ieLayout.get(), nullptr};
  }
  void SetPath(TzvKeylessBstarTreeIndexPath* aPath, const TzvBstarPosition& aPos, const uint8_t* aLeaf);
  bool RevalidateInLeaf(TzvBaseTransaction* aTrans, TzvKeylessBstarTreeIndexPath* aPath);
  const uint8_t* PeekLeaf(TzvBaseTransaction* aTrans, TzvBlockNumber aPage, TzvBlockGuard& aHeld);
  TzvKeylessBstarTreeIndexPath* OwnPath(TzvBaseIndexPath* aPath) const;
  bool StepInLeaf(TzvBaseTransaction* aTrans, TzvKeylessBstarTreeIndexPath* aPath, bool aForward);
  bool Step(TzvBaseTransaction* aTrans, TzvBaseIndexPath* aPath, TzvBaseFilterEngine* aKeyFilter, bool aForward);
  bool LocateBound(TzvBaseTransaction* aTrans, TzvBaseIndexPath* aPath, const TzvRangeInfo& aBound, bool aStart,
                   TzvBaseFilterEngine* aKeyFilter);
  bool Passes(TzvBaseTransaction* aTrans, TzvKeylessBstarTreeIndexPath* aPath, TzvRefNr aRefNr,
              TzvBaseFilterEngine* aFilter, TzvBaseFilterEngine* aKeyFilter);
  void Walk(TzvBaseTransaction* aTrans, TzvBaseIndexPath* aPath, PzvRecordBuffer* aData,
            const TzvKeyIterator& aKeyIterator, const TzvRecordIterator& aRecIterator, void* aCookie,
            const TzvRangeInfo* aRangeStart, const TzvRangeInfo* aRangeEnd, TzvBaseFilterEngine* aFilter,
            TzvBaseFilterEngine* aKeyFilter, bool aKeepPosition, bool aForward);
  // After a leaf lost its only entry, every separator still naming the removed RefNr takes the greatest entry under
  // its left child, so that separators always name live entries.
  template <class TStore>
  void RenameSeparators(TStore& aStore, TzvKeylessBstarTreeIndexPath* aPath, const void* aKey, TzvRefNr aRefNr);
  struct TChangeGuard;
  friend class TzvKeylessBstarTreeIndexPath;
  // The engine as the shared record-number code (zvseBstarRecNo.h) sees it.
  struct TRecNoAdapter;

  TzvBaseRecordEngine* ieRecordEngine = nullptr;
  std::unique_ptr<TzvBstarLayout> ieLayout;
  int32_t ieOwnerID = 0;
  TzvReleaseList ieReleaseList;
  std::vector<uint8_t> ieScratch;
  std::vector<uint8_t> ieTempInsertKey;
  std::atomic<uint64_t> ieFullSearches{0};
  // Some bound can leave the key order (zvseBstarRange.h).
  const bool ieMayScatter = zvKeyOrderMayScatterParts(KeyEngine());
#ifndef NDEBUG
  std::atomic<int> ieChanging{0};
#endif
};

ZV_DECLARE_EXCEPTION(EzvCacheKeylessBstarTreeIndexEngineException, EzvBaseIndexEngineException);

// A path of the cache-keyless engine: the keyless path plus a path of the table's sequential access index, which
// turns a cache RefNr alone into the RefNr of its record.
class TzvCacheKeylessBstarTreeIndexPath : public TzvKeylessBstarTreeIndexPath {
public:
  explicit TzvCacheKeylessBstarTreeIndexPath(TzvKeylessBstarTreeIndexEngine* aIndexEngine,
                                             TzvBaseIndexEngine* aSeqIndexEngine);
  ~TzvCacheKeylessBstarTreeIndexPath() override;
  TzvBaseIndexPath* SeqAccessPath() const noexcept { return bpipSeqAccessPath; }

private:
  TzvBaseIndexPath* bpipSeqAccessPath = nullptr;
};

// The keyless engine for the main indices of cache tables: equal keys are ordered by the records' cache RefNrs,
// paths carry the cache RefNr of their entry, and a path knowing only a cache RefNr finds its record through the
// sequential access index. Built by the default bulk builder.
class TzvCacheKeylessBstarTreeIndexEngine : public TzvKeylessBstarTreeIndexEngine {
public:
  ZV_CLASSINFO(TzvBaseIndexEngine::TClassInfo)
  // 12289, in this order: not a cache table, no RefNr field, no sequential access index, no record engine.
  TzvCacheKeylessBstarTreeIndexEngine(TzvBaseIndicesEngine* aIndicesEngine, TzvBaseKeyEngine* aKeyEngine,
                                      TzvIndexDescriptor* aIndexDescriptor);
  static TzvBaseIndexEngine* Make(TzvBaseIndicesEngine* aIndicesEngine, TzvBaseKeyEngine* aKeyEngine,
                                  TzvIndexDescriptor* aIndexDescriptor);
  static void CheckValidDescriptor(TzvObject* aDescriptor);
  TzvBaseIndexPath* CreateIndexPath() override;
  // Equal keys are told apart by cache RefNr, which the sorted runs do not carry: keys are inserted one by one.
  TzvBaseBulkBuilder* CreateBulkBuilder(TzvBaseTransaction* aTrans, std::exception_ptr* aException) override;
};
