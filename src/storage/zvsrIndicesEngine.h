// All indices of one table: one index engine per index descriptor, indices added and dropped while the table is
// open, every record change carried to every index (with undo, or the transaction marked corrupted), and the bulk
// builders of index rebuilds.
//
// While a key operation calls an index engine, CurrentTrans, CurrentRefNr, CurrentCacheRefNr and CurrentKey describe
// the record and key concerned; outside it they are nil and zvcNoCurrentRefNr (the maximum 64-bit value). Engines
// that store only references read these properties, never a literal.
//
// Scratch key buffers (one new and one old key per index) are allocated once per index-list change; a key operation
// allocates nothing. At the same time each index's key source is noted, so that an update can tell an unchanged key
// from the record bytes without building it.
#pragma once

#include <atomic>
#include <exception>
#include <limits>
#include <utility>
#include <vector>

#include "zvsrIndexEngine.h"

class TzvBaseIndicesDescriptor;
class TzvBaseRecordEngine;
class TzvFieldsDescriptor;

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
  // The root of aIndex in aTrans's view, as a header access of aIndex (read only) answers GetIndexRoot ($FFFFFFFF:
  // the index is empty). Engines that can read it without making an access object override this.
  virtual uint32_t ReadIndexRoot(TzvBaseTransaction* aTrans, TzvBaseIndexEngine* aIndex);
  // An object of this engine's header-access class for one index.
  virtual TzvBaseIndexHeaderAccess* NewIndexHeaderAccess(TzvBaseTransaction* aTrans, TzvBaseIndexEngine* aIndex,
                                                         bool aFileMarkDirty, bool aIndexMarkDirty, int32_t aFieldCount,
                                                         int32_t aPartialLen) = 0;
  // Around the key changes of one record (InsertKeys, DeleteKeys, UpdateKeys and their undo), on the thread that
  // makes them: an engine may keep what every index of the record takes anew (its index header block) from the
  // first index to the last. The end also runs when a change raises.
  virtual void BeginKeyChanges(TzvBaseTransaction*) noexcept {}
  virtual void EndKeyChanges() noexcept {}
  // Inside key changes of aTrans on this thread: where the engine keeps the index header block for them, the
  // writable image (taken for writing in aTrans on first use) with the offsets of aIndex's root and key count in it,
  // so that a key change reads the root and moves the key count there without a header access. False where an
  // access must be made (no kept image, another file's block, a number not known yet); aOut is then untouched.
  // Release: where the image was fetched for declared changes, its release method, with which a change of the
  // image's bytes is declared first (zvWillChangeBlock); nil otherwise.
  struct TzvKeptIndexHeader {
    uint8_t* Block;
    uint32_t RootAt;
    uint32_t KeyCountAt;
    const TzvReleaseMethod* Release = nullptr;
  };
  virtual bool KeptIndexHeader(TzvBaseTransaction*, TzvBaseIndexEngine*, TzvKeptIndexHeader&) { return false; }
  // nil without indices, the index's own builder for one, a hub for more.
  virtual TzvBaseBulkBuilder* CreateBulkBuilder(TzvBaseTransaction* aTrans, std::exception_ptr* aException);

  // The descriptor already holds the new index as its last (15425 otherwise); the new index starts empty.
  void AddIndex(TzvBaseTransaction* aTrans, int32_t aIndex);
  // The descriptor already lacks it (15425 otherwise); later indices move down.
  void RemoveIndex(TzvBaseTransaction* aTrans, int32_t aIndex);

  TzvResult InsertKeys(TzvBaseTransaction* aTrans, TzvRefNr aRefNr, const void* aRecord, TzvBaseIndexPath* aPath);
  // aBuiltKey: the key of index aBuiltIndex as BuildKey(aRecord, key, aRefNr, false) answers it without filtering it
  // out, built by the caller already; that index's key is taken from there instead of being built again.
  TzvResult DeleteKeys(TzvBaseTransaction* aTrans, TzvRefNr aRefNr, const void* aRecord, TzvBaseIndexPath* aPath,
                       int32_t aBuiltIndex = -1, const void* aBuiltKey = nullptr);
  // An index whose key is the same for both records is left alone; where the key provably comes from the same
  // bytes (see KeysUnchanged) the keys are not even built.
  TzvResult UpdateKeys(TzvBaseTransaction* aTrans, TzvRefNr aOldRefNr, const void* aOldRecord, TzvRefNr aNewRefNr,
                       const void* aNewRecord, TzvBaseIndexPath* aPath);
  // True when every index's key of aNewRecord is provably the key of aOldRecord without building either: the same
  // reference number and, per index, the bytes and the NULL state of every field its key is built from are equal.
  // Only keys built from plain fields qualify (the composite keys of the dictionary's own field engines, the
  // reference-number key, the record-prefix keys), and none with a key filter; for any other index the answer is
  // false, and UpdateKeys builds and compares that index's keys. UpdateKeys then changes nothing.
  bool KeysUnchanged(TzvRefNr aOldRefNr, const void* aOldRecord, TzvRefNr aNewRefNr,
                     const void* aNewRecord) const noexcept;
  // True when aKeyEngine (nil included) builds a key for every record, with or without its filter, and raises
  // nothing doing so: the reference-number and record-prefix keys and the composite keys of plain field copies, none
  // with a key filter or a key field that filters NULL or non-NULL values. False when only building tells.
  static bool KeyNeverFiltered(TzvBaseKeyEngine* aKeyEngine) noexcept;
  // The same for the key of aIndex (nil: no key), noted when the index set changed when aIndex is one of these.
  bool IndexKeyNeverFiltered(const TzvBaseIndexEngine* aIndex) const noexcept;

  TzvBaseTransaction* CurrentTrans() const noexcept { return biseCurrentTrans; }
  TzvRefNr CurrentRefNr() const noexcept { return biseCurrentRefNr; }
  TzvRefNr CurrentCacheRefNr() const noexcept { return biseCurrentCacheRefNr; }
  const void* CurrentKey() const noexcept { return biseCurrentKey; }
  TzvBaseIndicesDescriptor* Descriptor() const noexcept { return biseDescriptor; }
  int32_t FileCount() const noexcept { return static_cast<int32_t>(biseFiles.size()); }
  int32_t IndexCount() const noexcept { return static_cast<int32_t>(biseIndices.size()); }
  TzvBlockAccess* biseGetFile(int32_t aIndex) const { return FileOf(biseFiles, aIndex); }
  TzvBaseIndexEngine* biseGetIndex(int32_t aIndex) const {
    if (aIndex < 0 || aIndex >= IndexCount()) biseRaiseIndexRange(aIndex);
    return biseIndices[static_cast<size_t>(aIndex)];
  }
  [[noreturn]] void biseRaiseIndexRange(int32_t aIndex) const;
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
  // What an index's key is built from, decided when the index set changes: built (only building tells), the
  // reference number alone, or byte spans of the record (each with the field whose NULL bit counts, -1 for none).
  enum class TKeySourceKind : uint8_t { kskBuilt, kskRefNr, kskSpans };
  struct TKeySpan {
    int32_t Offset;
    int32_t Length;
    int32_t NullField;
  };
  struct TKeySource {
    TKeySourceKind Kind = TKeySourceKind::kskBuilt;
    // KeyNeverFiltered of the index's key engine.
    bool NeverFiltered = false;
    // The fields whose NULL bits the key engine reads (for spans with a NULL field).
    const TzvFieldsDescriptor* Fields = nullptr;
    std::vector<TKeySpan> Spans;
  };
  static TKeySource DescribeKeySource(TzvBaseKeyEngine* aKeyEngine);
  // Notes every index's key source and merges them for KeysUnchanged.
  void DescribeKeySources();
  // Index aIndex's key is the same for both records (same reference number assumed); false: only building tells.
  bool KeyUnchanged(size_t aIndex, const uint8_t* aOld, const uint8_t* aNew) const noexcept;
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
  std::vector<TKeySource> biseKeySources;
  // Every index's key sources merged for KeysUnchanged: the byte ranges [first, second) of the record and the bits
  // of the NULL bitmap (byte, mask); not valid when an index's key is known only by building it.
  bool biseAllKeySourcesValid = false;
  const TzvFieldsDescriptor* biseAllKeyFields = nullptr;
  std::vector<std::pair<int32_t, int32_t>> biseAllKeyRanges;
  std::vector<std::pair<int32_t, uint8_t>> biseAllKeyNullBits;
  TzvBaseTransaction* biseCurrentTrans = nullptr;
  TzvRefNr biseCurrentRefNr = zvcNoCurrentRefNr;
  TzvRefNr biseCurrentCacheRefNr = zvcNoCurrentRefNr;
  const void* biseCurrentKey = nullptr;
  bool biseNLSVersionChanged = false;
  bool biseContainsExtended = false;
};

extern TzvClassRegistry* gIndicesEngineRegistry;
