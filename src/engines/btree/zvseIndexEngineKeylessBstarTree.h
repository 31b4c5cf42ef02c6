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

// The per-path cache of keys rebuilt from records during one engine operation.
class TzvKeylessBstarTreeIndexKeyCache {
public:
  explicit TzvKeylessBstarTreeIndexKeyCache(TzvBaseKeyEngine* aKeyEngine) : kcKeyEngine(aKeyEngine) {}
  ~TzvKeylessBstarTreeIndexKeyCache() { Clear(); }
  TzvKeylessBstarTreeIndexKeyCache(const TzvKeylessBstarTreeIndexKeyCache&) = delete;
  TzvKeylessBstarTreeIndexKeyCache& operator=(const TzvKeylessBstarTreeIndexKeyCache&) = delete;

  // The node of aRefNr; without one nil when aDontCreate, else a new node without a key.
  PzvCacheNode GetNodeForRef(TzvRefNr aRefNr, bool aDontCreate);
  // Every node and key back to its pool.
  void Clear();
  PzvCacheNode Root() const noexcept { return kcRoot; }
  uint32_t Count() const noexcept { return kcCount; }
  static const TzvMemoryPool& NodePool();

private:
  void ClearNode(PzvCacheNode& aLink);
  void RotateLeft(PzvCacheNode aNode);
  void RotateRight(PzvCacheNode aNode);

  TzvBaseKeyEngine* kcKeyEngine;
  PzvCacheNode kcRoot = nullptr;
  uint32_t kcCount = 0;
};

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
  // Compares aKey with the key of record aRefNr (field count and partial length 0: full comparison).
  int32_t CompareKeyToRef(const void* aKey, int32_t aFieldCount, int32_t aPartialLen, TzvRefNr aRefNr);
  // The key of record aRefNr: in a cache node (created unless aDontCreate), or in the path's scratch key, valid
  // until the next such call.
  const void* GetKeyForRef(TzvRefNr aRefNr, bool aDontCreate);
  // Copies the key of record aRefNr into aTarget, caching it.
  void CopyKeyForRef(TzvRefNr aRefNr, void* aTarget);

  int32_t ScopeDepth() const noexcept { return bpipCacheCount; }
  TzvBaseTransaction* ScopeTransaction() const noexcept { return bpipTrans; }
  TzvKeylessBstarTreeIndexKeyCache* Cache() const noexcept { return bpipCache.get(); }
  // How many keys were built from records (a probe for tests).
  uint64_t KeysBuilt() const noexcept { return bpipKeysBuilt; }
  // Builds the key of record aRefNr into aKey (no filter, no cache); false when the key cannot be built.
  bool BuildKeyFromRecord(TzvRefNr aRefNr, void* aKey);

  TzvBlockNumber Page = 0;
  int32_t Item = 0;
  int64_t Counter = 0;
  TzvLSN LSN = 0;

private:
  // The published key of the record being changed, when aRefNr is that record in the bound transaction.
  const void* PublishedKey(TzvRefNr aRefNr) const noexcept;
  void RequireScope() const;

  PzvKeyBuffer bpipTempKey = nullptr;
  int32_t bpipCacheCount = 0;
  std::unique_ptr<TzvKeylessBstarTreeIndexKeyCache> bpipCache;
  TzvBaseTransaction* bpipTrans = nullptr;
  TzvBaseKeyEngine* bpipKeyEngine;
  TzvBaseRecordEngine* bpipRecordEngine;
  TzvBaseIndicesEngine* bpipIndicesEngine;
  PzvRecordBuffer bpipRecordBuffer = nullptr;
  uint64_t bpipKeysBuilt = 0;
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

  const TzvBstarLayout& Layout() const noexcept { return *ieLayout; }
  TzvBaseRecordEngine* RecordEngine() const noexcept { return ieRecordEngine; }
  // How many path validations fell back to a search from the root (a probe for tests).
  uint64_t FullSearchCount() const noexcept { return ieFullSearches.load(std::memory_order_relaxed); }
  // The most keys a walk keeps cached before it empties the path's cache between two steps.
  static constexpr uint32_t zvcWalkCacheLimit = 1024;

private:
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

  TzvBaseRecordEngine* ieRecordEngine = nullptr;
  std::unique_ptr<TzvBstarLayout> ieLayout;
  int32_t ieOwnerID = 0;
  TzvReleaseList ieReleaseList;
  std::vector<uint8_t> ieScratch;
  std::vector<uint8_t> ieTempInsertKey;
  std::atomic<uint64_t> ieFullSearches{0};
#ifndef NDEBUG
  std::atomic<int> ieChanging{0};
#endif
};
