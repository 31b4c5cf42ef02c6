// One index of a table: the index engine, positions in it (index paths and the bookmarks made from them) and the
// per-index header values.
//
// Index engines are created and owned by the table's indices engine (zvsrIndicesEngine), never directly. Constructor
// order: (aIndicesEngine, aKeyEngine, aIndexDescriptor); the key engine passed in becomes owned.
//
// Bookmarks come from clients. CheckBookmark (the handler's hash) is a checksum, not authentication: a path never
// copies more key bytes than its key engine's key length, and the cursors must check the reference number or key
// against the index, range and filter after SetToBookmark before they hand out a record.
#pragma once

#include <exception>
#include <memory>

#include "zvsdKeyEngine.h"
#include "zvsdTypes.h"
#include "zvsrSubEngine.h"

class TzvBaseIndicesEngine;
class TzvBaseIndexPath;
class TzvBaseIndexHeaderAccess;
class TzvBaseBulkBuilder;
class TzvIndexDescriptor;
class TzvBaseFilterEngine;
// A range bound of the key engines (their own type); the index engines only pass it through.
struct TzvRangeInfo;

ZV_DECLARE_EXCEPTION(EzvBaseIndexEngineException, EzvBaseSubEngineException);

enum class TzvKeyErrorType : uint8_t { etInsert, etDelete, etModifyDelete, etModifyInsert, etBulkCreate };

class TzvBaseIndexEngine : public TzvBaseSubEngine {
public:
  ZV_CLASSINFO(TzvSubEngineClassInfo)
  using TFactory = TzvBaseIndexEngine* (*)(TzvBaseIndicesEngine* aIndicesEngine, TzvBaseKeyEngine* aKeyEngine,
                                           TzvIndexDescriptor* aIndexDescriptor);
  using TClassInfo = TzvSubEngineClassInfoT<TFactory>;

  TzvBaseIndexEngine(TzvBaseIndicesEngine* aIndicesEngine, TzvBaseKeyEngine* aKeyEngine,
                     TzvIndexDescriptor* aIndexDescriptor);
  // Frees the bookmark handler and the key engine.
  ~TzvBaseIndexEngine() override;

  // 15503 (index) for an unregistered name; frees aKeyEngine when no engine takes it.
  static TzvBaseIndexEngine* CreateEngine(TzvBaseIndicesEngine* aIndicesEngine, TzvBaseKeyEngine* aKeyEngine,
                                          TzvIndexDescriptor* aIndexDescriptor);
  static void CheckValidBaseFromDescriptor(TzvIndexDescriptor* aDescriptor);
  // The kind's own check: the key descriptor's engine, when the descriptor has a parent item.
  static void CheckValidDescriptor(TzvObject* aDescriptor);

  void WriteInfo(IzvExceptionDataContainer* aContainer) override;

  // A new path positioned nowhere.
  virtual TzvBaseIndexPath* CreateIndexPath();
  // The header values of this index through the indices engine's header-access class.
  virtual TzvBaseIndexHeaderAccess* CreateIndexHeaderAccess(TzvBaseTransaction* aTrans, bool aFileMarkDirty,
                                                            bool aIndexMarkDirty, int32_t aFieldCount,
                                                            int32_t aPartialLen);
  virtual void ValidateIndexPath(TzvBaseTransaction* aTrans, TzvBaseIndexPath* aPath) = 0;
  // The default builder inserts each key at once; aException: the caller's exception slot.
  virtual TzvBaseBulkBuilder* CreateBulkBuilder(TzvBaseTransaction* aTrans, std::exception_ptr* aException);
  virtual void DeleteAllKeys(TzvBaseTransaction* aTrans) = 0;
  // Restamps the stored nodes of the index with aNewNumber, the number it is about to take: an index removed from the
  // indices engine moves the later ones down, and nodes carry their index's number, so whoever removes an index
  // restamps the later ones first (the tree is found under the current number). Nothing here: engines whose blocks
  // carry no number.
  virtual void RenumberNodes(TzvBaseTransaction* aTrans, int32_t aNewNumber);
  // False when the key with that RefNr is not in the index.
  virtual bool DeleteKey(TzvBaseTransaction* aTrans, const void* aKey, TzvRefNr aRefNr, TzvRefNr aCacheRefNr,
                         TzvBaseIndexPath* aPath) = 0;
  // False when the index refuses the key (an equal key in an index without duplicates).
  virtual bool InsertKey(TzvBaseTransaction* aTrans, const void* aKey, TzvRefNr aRefNr, TzvRefNr aCacheRefNr,
                         TzvBaseIndexPath* aPath) = 0;
  virtual bool FindKey(TzvBaseTransaction* aTrans, const void* aKey, int32_t aFieldCount, int32_t aPartialLen,
                       TzvRefNr aRefNr, TzvBaseIndexPath* aPath, TzvSearchKeyAction aAction,
                       TzvBaseFilterEngine* aKeyFilter) = 0;
  virtual bool NextKey(TzvBaseTransaction* aTrans, TzvBaseIndexPath* aPath, TzvBaseFilterEngine* aKeyFilter) = 0;
  virtual bool PrevKey(TzvBaseTransaction* aTrans, TzvBaseIndexPath* aPath, TzvBaseFilterEngine* aKeyFilter) = 0;
  virtual void GetKeyCount(TzvBaseTransaction* aTrans, uint32_t& aCount) = 0;
  virtual void Iterate(TzvBaseTransaction* aTrans, TzvBaseIndexPath* aPath, PzvRecordBuffer* aData,
                       const TzvKeyIterator& aKeyIterator, const TzvRecordIterator& aRecIterator, void* aCookie,
                       const TzvRangeInfo* aRangeStart, const TzvRangeInfo* aRangeEnd, TzvBaseFilterEngine* aFilter,
                       TzvBaseFilterEngine* aKeyFilter, bool aKeepPosition) = 0;
  virtual void IterateBackward(TzvBaseTransaction* aTrans, TzvBaseIndexPath* aPath, PzvRecordBuffer* aData,
                               const TzvKeyIterator& aKeyIterator, const TzvRecordIterator& aRecIterator, void* aCookie,
                               const TzvRangeInfo* aRangeStart, const TzvRangeInfo* aRangeEnd,
                               TzvBaseFilterEngine* aFilter, TzvBaseFilterEngine* aKeyFilter, bool aKeepPosition) = 0;
  virtual TzvResult RecNoGet(TzvBaseTransaction* aTrans, TzvBaseIndexPath* aPath, const TzvRangeInfo* aRangeStart,
                             const TzvRangeInfo* aRangeEnd, TzvBaseFilterEngine* aFilter,
                             TzvBaseFilterEngine* aKeyFilter, uint32_t& aRecNo, bool aFlipOrder) = 0;
  virtual TzvResult RecNoSet(TzvBaseTransaction* aTrans, uint32_t aRecNo, TzvBaseIndexPath* aPath,
                             const TzvRangeInfo* aRangeStart, const TzvRangeInfo* aRangeEnd,
                             TzvBaseFilterEngine* aFilter, TzvBaseFilterEngine* aKeyFilter, bool aFlipOrder) = 0;
  virtual TzvResult EstimateRecordCount(TzvBaseTransaction* aTrans, const TzvRangeInfo* aRangeStart,
                                        const TzvRangeInfo* aRangeEnd, uint32_t& aRecordCount, bool aFlipOrder) = 0;
  // The number of entries from aRangeStart to aRangeEnd that pass aKeyFilter: the entries a forward Iterate without
  // iterators would visit, under the same bounds, filter and view of the transaction; aPath ends as such a walk
  // leaves it. Here a walk with a key iterator that counts; engines that can count a leaf's entries at once do so.
  virtual int64_t CountRange(TzvBaseTransaction* aTrans, TzvBaseIndexPath* aPath, const TzvRangeInfo* aRangeStart,
                             const TzvRangeInfo* aRangeEnd, TzvBaseFilterEngine* aKeyFilter);
  // 9729 with the detailed key-violation text as the thread's message for that code.
  virtual TzvResult GetKeyError(TzvKeyErrorType aErrorType, const void* aKey, TzvRefNr aRefNr);
  // Positions a path of a cache table's sequential index by cache RefNr. 0 here.
  virtual int64_t SeqAccessLookup(TzvBaseTransaction* aTrans, TzvRefNr aCacheRefNr, TzvBaseIndexPath* aPath);

  // The key count from the index's header values.
  uint32_t bieGetKeyCount(TzvBaseTransaction* aTrans);

  TzvBaseIndicesEngine* IndicesEngine() const noexcept { return bieIndicesEngine; }
  TzvBaseKeyEngine* KeyEngine() const noexcept { return bieKeyEngine; }
  TzvBookmarkHandler* BookmarkHandler() const noexcept { return bieBookmarkHandler; }
  TzvBlockAccess* IndexFile() const noexcept { return bieIndexFile; }
  int32_t IndexNumber() const noexcept { return bieIndexNumber; }
  const TzvString& IndexName() const noexcept { return bieIndexName; }
  bool Dups() const noexcept { return bieDups; }
  bool DupsNullOnly() const noexcept { return bieDupsNullOnly; }
  bool KeysAreRefs() const noexcept { return bieKeysAreRefs; }
  int32_t RefNrOffset() const noexcept { return bieRefNrOffset; }
  bool NLSVersionChanged() const noexcept { return bieKeyEngine->NLSVersionChanged(); }
  bool ContainsExtended() const noexcept { return bieKeyEngine->ContainsExtended(); }

protected:
  friend class TzvBaseIndicesEngine;

  TzvBaseIndicesEngine* bieIndicesEngine;
  TzvBaseKeyEngine* bieKeyEngine;
  TzvBookmarkHandler* bieBookmarkHandler = nullptr;
  TzvBlockAccess* bieIndexFile = nullptr;
  int32_t bieIndexNumber = 0;
  TzvString bieIndexName;
  bool bieDups = false;
  bool bieDupsNullOnly = false;
  bool bieKeysAreRefs = false;
  int32_t bieMaxFieldCount = 0;
  int32_t bieRefNrOffset = -1;
};

// ---- paths ---------------------------------------------------------------------------------------------------------

class TzvBaseIndexPath : public TzvPersistent {
public:
  ZV_CLASSINFO(TzvClassInfo)
  // aIndexEngine nil: a standalone path (the process-wide default bookmark handler, no key).
  explicit TzvBaseIndexPath(TzvBaseIndexEngine* aIndexEngine);
  ~TzvBaseIndexPath() override;

  // Position and key of another path of the same engine; any other source raises.
  virtual void Assign(TzvPersistent* aSource);
  void WriteInfo(IzvExceptionDataContainer* aContainer) override;

  // Position nowhere; the key bytes stay.
  virtual void Clear();
  virtual void SetToEof();
  virtual void SetToBof();
  virtual void SetToCrackBefore();
  virtual void SetToCrackAfter();
  virtual void SetToDeleted();
  // On key at aRefNr with the record's key (key filter ignored); nil record: no key. Another key-building error is
  // returned and leaves the path cleared.
  virtual TzvResult SetToRecord(const void* aRecord, TzvRefNr aRefNr);
  virtual bool IsOnKey() const noexcept { return Position == TzvIndexPathPosition::ippOnKey; }
  virtual bool IsOnCrack() const noexcept {
    return Position == TzvIndexPathPosition::ippOnCrackBefore || Position == TzvIndexPathPosition::ippOnCrackAfter;
  }
  virtual bool IsEof() const noexcept { return Position == TzvIndexPathPosition::ippEof; }
  virtual bool IsBof() const noexcept { return Position == TzvIndexPathPosition::ippBof; }
  virtual bool IsDeleted() const noexcept { return Deleted; }
  virtual TzvResult CheckCurrentState() const;
  // 9986 (nothing written) when aSize is below BookmarkSize.
  virtual TzvResult GetBookmark(void* aBookmark, uint32_t aSize, bool aIsCache);
  virtual TzvResult CheckBookmark(const void* aBookmark, uint32_t aSize);
  virtual TzvResult CompareBookmarks(const void* aBookmark1, const void* aBookmark2, uint32_t aSize,
                                     int32_t& aCompResult);
  virtual TzvResult SetToBookmark(const void* aBookmark, uint32_t aSize, bool aIsCache);
  virtual TzvResult BookmarkAsVariant(const void* aBookmark, uint32_t aSize, TzvKeyValues& aValues);

  // A new path of the same engine at the same position.
  TzvBaseIndexPath* Duplicate();
  TzvBaseIndexEngine* IndexEngine() const noexcept { return bipIndexEngine; }
  uint32_t BookmarkSize() const noexcept { return bipBookmarkHandler->BookmarkSize(); }

  TzvRefNr RefNr = 0;
  TzvRefNr CacheRefNr = 0;
  bool KeyValid = false;
  PzvKeyBuffer Key = nullptr;
  TzvIndexPathPosition Position = TzvIndexPathPosition::ippUnknown;
  bool Deleted = false;

protected:
  TzvBaseIndexEngine* bipIndexEngine;
  TzvBookmarkHandler* bipBookmarkHandler;
};

// ---- header values -------------------------------------------------------------------------------------------------

class TzvBaseIndexHeaderAccess : public TzvObject {
public:
  TzvBaseIndexHeaderAccess(TzvBaseTransaction* aTrans, TzvBaseIndexEngine* aIndex, bool aFileMarkDirty,
                           bool aIndexMarkDirty, int32_t aFieldCount, int32_t aPartialLen);
  ~TzvBaseIndexHeaderAccess() override;

  // Block number of the root node; $FFFFFFFF when the index is empty.
  virtual uint32_t GetIndexRoot() = 0;
  virtual void SetIndexRoot(uint32_t aValue) = 0;
  virtual uint32_t GetIndexPageCount() = 0;
  virtual void SetIndexPageCount(uint32_t aValue) = 0;
  virtual uint32_t GetIndexKeyCount() = 0;
  virtual void SetIndexKeyCount(uint32_t aValue) = 0;
  virtual TzvLSN GetIndexLSN() = 0;

  void SetCompareDate(int32_t aFieldCount, int32_t aPartialLen) noexcept {
    bhaFieldCount = aFieldCount;
    bhaPartialLen = aPartialLen;
  }
  // The index file's header access, opened on first use.
  TzvBaseFileHeaderAccess* FileHeader();
  TzvBaseTransaction* Transaction() const noexcept { return bhaTrans; }
  int32_t FieldCount() const noexcept { return bhaFieldCount; }
  int32_t PartialLen() const noexcept { return bhaPartialLen; }

protected:
  TzvBaseTransaction* bhaTrans;
  bool bhaFileMarkDirty;
  bool bhaIndexMarkDirty;
  int32_t bhaID;
  TzvBaseIndexEngine* bhaIndex;
  TzvBaseFileHeaderAccess* bhaFileHeader = nullptr;
  int32_t bhaFieldCount;
  int32_t bhaPartialLen;
};

// Holds a header access for one read and frees it at the end of the scope, also when a read raises.
struct TzvIndexHeaderFree {
  void operator()(TzvBaseIndexHeaderAccess* aAccess) const { aAccess->Free(); }
};
using TzvIndexHeaderHolder = std::unique_ptr<TzvBaseIndexHeaderAccess, TzvIndexHeaderFree>;

extern TzvClassRegistry* gIndexEngineRegistry;
