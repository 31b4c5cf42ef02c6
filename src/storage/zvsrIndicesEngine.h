// All indices of one table: one index engine per index descriptor, indices added and dropped while the table is
// open, every record change carried to every index (with undo, or the transaction marked corrupted), and the bulk
// builders of index rebuilds.
//
// While a key operation calls an index engine, CurrentTrans, CurrentRefNr, CurrentCacheRefNr and CurrentKey describe
// the record and key concerned; outside it they are nil and zvcNoCurrentRefNr (the maximum 64-bit value). Engines
// that store only references read these properties, never a literal.
//
// Scratch key buffers (one new and one old key per index) are allocated once per index-list change; a key operation
// allocates nothing.
#pragma once

#include <atomic>
#include <exception>
#include <limits>
#include <vector>

#include "zvsrIndexEngine.h"

class TzvBaseIndicesDescriptor;
class TzvBaseRecordEngine;

ZV_DECLARE_EXCEPTION(EzvBaseIndicesEngineException, EzvBaseSubEngineException);
ZV_DECLARE_EXCEPTION(EzvBaseIndexBulkBuilder, EzvServerException);

inline constexpr TzvRefNr zvcNoCurrentRefNr = std::numeric_limits<TzvRefNr>::max();
using TzvIndexEngines = std::vector<TzvBaseIndexEngine*>;

// ---- bulk builders -------------------------------------------------------------------------------------------------

// The exception slot of one bulk build is shared by every builder of the build and by their pool tasks: it is read
// and written only through these two, so that the first exception stored wins (a later one is dropped) and readers
// on other threads see it whole.
bool zvBulkStoreException(std::exception_ptr* aSlot, std::exception_ptr aException) noexcept;
bool zvBulkExceptionStored(const std::exception_ptr* aSlot) noexcept;

class TzvBaseBulkBuilder : public TzvObject {
public:
  // aException: the caller's exception slot (holding nil at the start).
  explicit TzvBaseBulkBuilder(std::exception_ptr* aException) noexcept : bbbException(aException) {}
  virtual TzvResult InsertKey(const TzvRefNr* aRefNr, const void* aRecord, TzvBaseTransaction* aTrans) = 0;
  virtual TzvResult Finalize(TzvBaseTransaction* aTrans) = 0;

protected:
  std::exception_ptr* bbbException;
};

// Builds several indices: one builder per index; Finalize runs them in parallel on the task pool.
class TzvBulkBuilderHub : public TzvBaseBulkBuilder {
public:
  TzvBulkBuilderHub(TzvBaseTransaction* aTrans, const TzvIndexEngines& aIndexEngines, std::exception_ptr* aException);
  ~TzvBulkBuilderHub() override;
  // Every builder in order; the first non-zero result ends the call.
  TzvResult InsertKey(const TzvRefNr* aRefNr, const void* aRecord, TzvBaseTransaction* aTrans) override;
  // One task per builder; the first non-zero code wins; at most one exception reaches the slot (later ones are
  // dropped); tasks starting after a failure do nothing.
  TzvResult Finalize(TzvBaseTransaction* aTrans) override;

  const std::vector<TzvBaseBulkBuilder*>& Builders() const noexcept { return bbhBulkBuilders; }

private:
  std::vector<TzvBaseBulkBuilder*> bbhBulkBuilders;
};

class TzvBaseIndexBulkBuilder : public TzvBaseBulkBuilder {
public:
  // 15511 "Index is not empty." unless the index has no root, no nodes and no keys.
  TzvBaseIndexBulkBuilder(TzvBaseTransaction* aTrans, TzvBaseIndexEngine* aIndexEngine, std::exception_ptr* aException);

protected:
  TzvBaseIndexEngine* bibbIndexEngine;
  TzvBaseKeyEngine* bibbKeyEngine;
  int32_t bibbRefNrOffset;
};

// Inserts every key at once.
class TzvDefaultIndexBulkBuilder : public TzvBaseIndexBulkBuilder {
public:
  TzvDefaultIndexBulkBuilder(TzvBaseTransaction* aTrans, TzvBaseIndexEngine* aIndexEngine,
                             std::exception_ptr* aException);
  ~TzvDefaultIndexBulkBuilder() override;
  // 0 for a filtered record; 9729 (and the transaction corrupted) for a refused key.
  TzvResult InsertKey(const TzvRefNr* aRefNr, const void* aRecord, TzvBaseTransaction* aTrans) override;
  TzvResult Finalize(TzvBaseTransaction*) override { return 0; }

private:
  PzvKeyBuffer dibbKey = nullptr;
};

// ---- indices engines -----------------------------------------------------------------------------------------------

class TzvBaseIndicesEngine : public TzvBaseSubEngine {
public:
  ZV_CLASSINFO(TzvSubEngineClassInfo)
  using TFactory = TzvBaseIndicesEngine* (*)(TzvBaseIndicesDescriptor* aDescriptor, const TzvBlockAccessList& aFiles,
                                             TzvBaseRecordEngine* aRecordEngine, TzvBaseTransaction* aTrans,
                                             bool aAddToExisting);
  using TClassInfo = TzvSubEngineClassInfoT<TFactory>;

  // Creates one index engine per index descriptor (ERangeError for an empty file list).
  TzvBaseIndicesEngine(TzvBaseIndicesDescriptor* aDescriptor, const TzvBlockAccessList& aFiles,
                       TzvBaseRecordEngine* aRecordEngine, TzvBaseTransaction* aTrans, bool aAddToExisting);
  // Frees the scratch keys, then the index engines from the last to the first.
  ~TzvBaseIndicesEngine() override;

  // nil for a nil descriptor; 15503 (indices) for an unregistered name.
  static TzvBaseIndicesEngine* CreateEngine(TzvBaseIndicesDescriptor* aDescriptor, const TzvBlockAccessList& aFiles,
                                            TzvBaseRecordEngine* aRecordEngine, TzvBaseTransaction* aTrans,
                                            bool aAddToExisting);
  static TzvBaseIndicesEngine* CreateEngine(TzvBaseTableDescriptor* aTableDescriptor, const TzvBlockAccessList& aFiles,
                                            TzvBaseRecordEngine* aRecordEngine, TzvBaseTransaction* aTrans,
                                            bool aAddToExisting);
  static TzvBaseIndicesEngine* CreateEngine(TzvBaseTableDescriptor* aTableDescriptor, const TzvBlockAccessList& aFiles,
                                            TzvBaseTransaction* aTrans, bool aAddToExisting);
  static void CheckValidBaseFromDescriptor(TzvBaseIndicesDescriptor* aDescriptor);
  static void CheckValidFromTableDescriptor(TzvBaseTableDescriptor* aTableDescriptor);
  // Every index descriptor's engine, in order.
  static void CheckValidDescriptor(TzvObject* aDescriptor);

  virtual void InitIndexHeader(TzvBaseTransaction* aTrans, int32_t aIndex);
  virtual void RemoveIndexHeader(TzvBaseTransaction* aTrans, int32_t aIndex);
  // Gives the engine's own blocks beside its indices (the index header blocks) back to the files, in aTrans: the
  // table's last index was dropped and the engine leaves, so a later first index makes its blocks anew.
  virtual void ReleaseHeaderBlocks(TzvBaseTransaction*) {}
  // An object of this engine's header-access class for one index.
  virtual TzvBaseIndexHeaderAccess* NewIndexHeaderAccess(TzvBaseTransaction* aTrans, TzvBaseIndexEngine* aIndex,
                                                         bool aFileMarkDirty, bool aIndexMarkDirty, int32_t aFieldCount,
                                                         int32_t aPartialLen) = 0;
  // Around the key changes of one record (InsertKeys, DeleteKeys, UpdateKeys and their undo), on the thread that
  // makes them: an engine may keep what every index of the record takes anew (its index header block) from the
  // first index to the last. The end also runs when a change raises.
  virtual void BeginKeyChanges(TzvBaseTransaction*) noexcept {}
  virtual void EndKeyChanges() noexcept {}
  // nil without indices, the index's own builder for one, a hub for more.
  virtual TzvBaseBulkBuilder* CreateBulkBuilder(TzvBaseTransaction* aTrans, std::exception_ptr* aException);

  // The descriptor already holds the new index as its last (15425 otherwise); the new index starts empty.
  void AddIndex(TzvBaseTransaction* aTrans, int32_t aIndex);
  // The descriptor already lacks it (15425 otherwise); later indices move down.
  void RemoveIndex(TzvBaseTransaction* aTrans, int32_t aIndex);

  TzvResult InsertKeys(TzvBaseTransaction* aTrans, TzvRefNr aRefNr, const void* aRecord, TzvBaseIndexPath* aPath);
  TzvResult DeleteKeys(TzvBaseTransaction* aTrans, TzvRefNr aRefNr, const void* aRecord, TzvBaseIndexPath* aPath);
  TzvResult UpdateKeys(TzvBaseTransaction* aTrans, TzvRefNr aOldRefNr, const void* aOldRecord, TzvRefNr aNewRefNr,
                       const void* aNewRecord, TzvBaseIndexPath* aPath);

  TzvBaseTransaction* CurrentTrans() const noexcept { return biseCurrentTrans; }
  TzvRefNr CurrentRefNr() const noexcept { return biseCurrentRefNr; }
  TzvRefNr CurrentCacheRefNr() const noexcept { return biseCurrentCacheRefNr; }
  const void* CurrentKey() const noexcept { return biseCurrentKey; }
  TzvBaseIndicesDescriptor* Descriptor() const noexcept { return biseDescriptor; }
  int32_t FileCount() const noexcept { return static_cast<int32_t>(biseFiles.size()); }
  int32_t IndexCount() const noexcept { return static_cast<int32_t>(biseIndices.size()); }
  TzvBlockAccess* biseGetFile(int32_t aIndex) const { return FileOf(biseFiles, aIndex); }
  TzvBaseIndexEngine* biseGetIndex(int32_t aIndex) const;
  TzvBaseRecordEngine* RecordEngine() const noexcept { return biseRecordEngine; }
  TzvBaseIndexEngine* SeqIndexEngine() const noexcept { return biseSeqIndexEngine; }
  bool IsCache() const noexcept { return biseIsCache; }
  int32_t RefNrOffset() const noexcept { return biseRefNrOffset; }
  bool NLSVersionChanged() const noexcept { return biseNLSVersionChanged; }
  bool ContainsExtended() const noexcept { return biseContainsExtended; }

protected:
  // The cache RefNr stored in aRecord (0 for ordinary tables).
  TzvRefNr CacheRefNrOf(const void* aRecord) const noexcept;

private:
  class TCurrentScope;
  void AddIndexEngine(TzvIndexDescriptor* aDescriptor);
  void AllocKeys();
  void FreeKeys() noexcept;
  void FindSeqIndexEngine() noexcept;
  void SetCurrent(TzvRefNr aRefNr, TzvRefNr aCacheRefNr, const void* aKey) noexcept {
    biseCurrentRefNr = aRefNr;
    biseCurrentCacheRefNr = aCacheRefNr;
    biseCurrentKey = aKey;
  }
  // Undo of an update from index aFrom down to 0; index aFailed (-1: none) never received its new key.
  void UndoUpdate(TzvBaseTransaction* aTrans, int32_t aFailed, int32_t aFrom, TzvRefNr aOldRefNr, TzvRefNr aOldCache,
                  TzvRefNr aNewRefNr, TzvRefNr aNewCache, TzvBaseIndexPath* aPath);

  TzvBaseIndicesDescriptor* biseDescriptor;
  TzvBlockAccessList biseFiles;
  TzvIndexEngines biseIndices;
  TzvBaseRecordEngine* biseRecordEngine = nullptr;
  TzvBaseIndexEngine* biseSeqIndexEngine = nullptr;
  bool biseIsCache = false;
  int32_t biseRefNrOffset = -1;
  bool biseKeysAllocated = false;
  std::vector<PzvKeyBuffer> biseNewKeys;
  std::vector<uint8_t> biseNewKeysValid;
  std::vector<PzvKeyBuffer> biseOldKeys;
  std::vector<uint8_t> biseOldKeysValid;
  std::vector<int32_t> biseComp;
  TzvBaseTransaction* biseCurrentTrans = nullptr;
  TzvRefNr biseCurrentRefNr = zvcNoCurrentRefNr;
  TzvRefNr biseCurrentCacheRefNr = zvcNoCurrentRefNr;
  const void* biseCurrentKey = nullptr;
  bool biseNLSVersionChanged = false;
  bool biseContainsExtended = false;
};

extern TzvClassRegistry* gIndicesEngineRegistry;
