// Full-text token indices: the consumers at the end of the two token pipelines of a full-text index.
//
// On every record change a token index collects the distinct tokens of the old and of the new record and applies
// the difference to its storage:
//  - the bit-array token index keeps, per token (and segment, and per extractor or for the whole record), a bit array
//    over the records' location numbers: the array's BLOB number is the reference number of the token's key in the
//    full-text indices engine (and of its reverse key). Location L lies in segment L shr 19 at bit L and $7FFFF; with
//    the segment index, segment $FFFF holds a directory per token whose bit s is set while the array of segment s
//    exists. Combined entries carry field $FFFF, per-field entries the extractor's position;
//  - the main-index token index keeps one key per token and record in an ordinary index of the table, so that a
//    plain cursor on that index finds records by word. Its key engine builds no keys from records, so only this
//    engine ever writes that index.
//
// Collecting transforms before comparing (a locale's collation under the index's flags, or bytes after canonical
// composition), and cuts tokens to the key's maximum token size, so tokens that differ only past that size are one.
// Only differences reach the storage; a failure raises and fails the record change.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "zvsdServerObjects.h"
#include "zvseFulltextCursorEngine.h"

class TzvBaseIndexEngine;
class TzvBaseIndexPath;
class TzvBitArrayTokenKeyEngine;
class TzvMainIndexTokenKeyEngine;

ZV_DECLARE_EXCEPTION(EzvBaseTokenIndexCursorEngineException, EzvBaseRegisterableEngineException);
ZV_DECLARE_EXCEPTION(EzvBitArrayTokenIndexCursorEngineException, EzvBaseTokenIndexCursorEngineException);
ZV_DECLARE_EXCEPTION(EzvMainIndexTokenIndexCursorEngineException, EzvBaseTokenIndexCursorEngineException);

class TzvBaseTokenIndexCursorEngine : public TzvBaseRegisterableEngine {
public:
  using TFactory = TzvBaseTokenIndexCursorEngine* (*)(TzvFulltextIndexCursorEngine* aParent,
                                                      TzvTokenIndexHubCursorEngine* aHub,
                                                      TzvBaseTokenIndexTableEngine* aTableEngine,
                                                      TzvBaseTokenSourceCursorEngine* aTokenSourceOld,
                                                      TzvBaseTokenSourceCursorEngine* aTokenSourceNew);
  using TClassInfo = TzvNamedEngineClassInfo<TFactory>;
  ZV_CLASSINFO(TClassInfo)
  // Own filter hubs over the two sources when the table engine has a filter hub.
  TzvBaseTokenIndexCursorEngine(TzvFulltextIndexCursorEngine* aParent, TzvTokenIndexHubCursorEngine* aHub,
                                TzvBaseTokenIndexTableEngine* aTableEngine,
                                TzvBaseTokenSourceCursorEngine* aTokenSourceOld,
                                TzvBaseTokenSourceCursorEngine* aTokenSourceNew);
  ~TzvBaseTokenIndexCursorEngine() override;
  // 15503 "TokenIndex" when no cursor engine is registered for the table engine's class.
  static TzvBaseTokenIndexCursorEngine* CreateFor(TzvFulltextIndexCursorEngine* aParent,
                                                  TzvTokenIndexHubCursorEngine* aHub,
                                                  TzvBaseTokenIndexTableEngine* aTableEngine,
                                                  TzvBaseTokenSourceCursorEngine* aTokenSourceOld,
                                                  TzvBaseTokenSourceCursorEngine* aTokenSourceNew);

  // Here: 12289 "bticeUpdateIndex is not supported by <class>".
  virtual TzvResult bticeUpdateIndex(TzvBaseTransaction* aTrans, PzvRecordBuffer aOldRecord,
                                     const TzvRecID& aOldRecID, PzvRecordBuffer aNewRecord,
                                     const TzvRecID& aNewRecID);

  TzvBaseTokenIndexTableEngine* TokenIndexTableEngine() const noexcept { return bticeTokenIndexTableEngine; }
  TzvBaseTokenSourceCursorEngine* TokenSourceOld() const noexcept { return bticeTokenSourceOld; }
  TzvBaseTokenSourceCursorEngine* TokenSourceNew() const noexcept { return bticeTokenSourceNew; }
  // Index -1: the hub itself; nil and 0 without own filters.
  int32_t TokenFilterCount() const noexcept;
  TzvBaseTokenFilterCursorEngine* TokenFilterOld(int32_t aIndex) const;
  TzvBaseTokenFilterCursorEngine* TokenFilterNew(int32_t aIndex) const;

protected:
  TzvFulltextIndexCursorEngine* bticeParentFulltextIndexCursorEngine;
  TzvTokenIndexHubCursorEngine* bticeParentTokenIndexHubCursorEngine;
  TzvBaseTokenIndexTableEngine* bticeTokenIndexTableEngine;
  TzvTokenFilterHubCursorEngine* bticeTokenFilterHubOld = nullptr;
  TzvTokenFilterHubCursorEngine* bticeTokenFilterHubNew = nullptr;
  TzvBaseTokenSourceCursorEngine* bticeTokenSourceOld;
  TzvBaseTokenSourceCursorEngine* bticeTokenSourceNew;
};

class TzvTokenIndexHubCursorEngine : public TzvBaseTokenIndexCursorEngine {
public:
  ZV_CLASSINFO(TClassInfo)
  TzvTokenIndexHubCursorEngine(TzvFulltextIndexCursorEngine* aParent, TzvTokenIndexHubCursorEngine* aHub,
                               TzvBaseTokenIndexTableEngine* aTableEngine,
                               TzvBaseTokenSourceCursorEngine* aTokenSourceOld,
                               TzvBaseTokenSourceCursorEngine* aTokenSourceNew);
  ~TzvTokenIndexHubCursorEngine() override;
  // Every token index in order; the first non-zero result is returned at once.
  TzvResult bticeUpdateIndex(TzvBaseTransaction* aTrans, PzvRecordBuffer aOldRecord, const TzvRecID& aOldRecID,
                             PzvRecordBuffer aNewRecord, const TzvRecID& aNewRecID) override;
  int32_t TokenIndexCount() const noexcept { return static_cast<int32_t>(tihceTokenIndexs.size()); }
  // -1: the hub itself.
  TzvBaseTokenIndexCursorEngine* TokenIndex(int32_t aIndex);

private:
  void CreateTokenIndices();
  TzvTokenIndexHubTableEngine* tihceTokenIndexHubTableEngine;
  std::vector<TzvBaseTokenIndexCursorEngine*> tihceTokenIndexs;
};

// The distinct tokens of one pipeline, each as transformed.
using TzvUniqueTokenList = std::vector<TzvWideString>;

// The distinct tokens of one pipeline: a combined list and/or one list per field number, each sorted in the
// comparer's order, holding every token once as transformed (of tokens the comparer finds equal, the first pulled).
// The tokens are gathered first and sorted once: a sorted insert per token shifted the list on every token.
class TzvUniqueTokenContainer : public TzvObject {
public:
  TzvUniqueTokenContainer(TzvBaseTokenSourceCursorEngine* aTokenSource, const TzvWideStringComparerRef& aComparer,
                          const TzvWideStringTransformerRef& aTransformer, bool aCombined, bool aPerField);
  ~TzvUniqueTokenContainer() override;
  // Nil when not collected.
  const TzvUniqueTokenList* Combined() const noexcept { return utcHasCombined ? &utcCombined : nullptr; }
  int32_t PerFieldCount() const noexcept { return static_cast<int32_t>(utcPerField.size()); }
  // Nil for a field without tokens.
  const TzvUniqueTokenList* PerField(int32_t aField) const {
    const auto& list = utcPerField.at(static_cast<size_t>(aField));
    return list.has_value() ? &*list : nullptr;
  }

private:
  void SortUnique(TzvUniqueTokenList& aList) const;
  bool utcHasCombined = false;
  TzvUniqueTokenList utcCombined;
  std::vector<std::optional<TzvUniqueTokenList>> utcPerField;
  TzvWideStringComparerRef utcComparer;
  TzvWideStringTransformerRef utcTransformer;
};

class TzvBaseProcessingTokenIndexCursorEngine : public TzvBaseTokenIndexCursorEngine {
public:
  ZV_CLASSINFO(TClassInfo)
  using TzvBaseTokenIndexCursorEngine::TzvBaseTokenIndexCursorEngine;

  virtual uint32_t ComparerFlags() const { return 0; }
  virtual int32_t MaxTokenSize() const = 0;
  // Adds (aInsert) or removes one token of a record at aLocation; aField: the extractor position or -1.
  virtual void ProcessToken(TzvBaseTransaction* aTrans, const TzvWideString& aToken, int32_t aField,
                            const void* aLocation, bool aInsert) = 0;

  IzvWideStringComparer* Comparer() const noexcept { return bpticeComparer.Get(); }
  IzvWideStringTransformer* Transformer() const noexcept { return bpticeTransformer.Get(); }

protected:
  // Comparer and transformer from the token index descriptor's locale; descendants call it once their key engines
  // are set up.
  void SetUpProcessing();
  std::unique_ptr<TzvUniqueTokenContainer> Collect(TzvBaseTokenSourceCursorEngine* aSource, bool aCombined,
                                                   bool aPerField) const;
  // Every entry of a container added or removed.
  void ApplyWhole(TzvBaseTransaction* aTrans, const TzvUniqueTokenContainer& aContainer, const void* aLocation,
                  bool aInsert);
  // Only the entries that differ between two containers of the same record place.
  void ApplyDifference(TzvBaseTransaction* aTrans, const TzvUniqueTokenContainer& aOld,
                       const TzvUniqueTokenContainer& aNew, const void* aLocation);
  // The 32-bit location of a record (false when the field is NULL or there is no location field).
  static bool LocationOf(TzvFieldsDescriptor* aFields, int32_t aLocationField, const void* aRecord,
                         uint32_t& aLocation);
  // The location field of the full-text index (-1 when none) and the fields it belongs to.
  void FindLocationField(TzvFieldsDescriptor*& aFields, int32_t& aField) const;

  TzvWideStringComparerRef bpticeComparer;
  TzvWideStringTransformerRef bpticeTransformer;

private:
  void ApplyList(TzvBaseTransaction* aTrans, const TzvUniqueTokenList* aList, int32_t aField, const void* aLocation,
                 bool aInsert);
  void ApplyPair(TzvBaseTransaction* aTrans, const TzvUniqueTokenList* aOld, const TzvUniqueTokenList* aNew,
                 int32_t aField, const void* aLocation);
};

class TzvBitArrayTokenIndexCursorEngine : public TzvBaseProcessingTokenIndexCursorEngine {
public:
  ZV_CLASSINFO(TClassInfo)
  TzvBitArrayTokenIndexCursorEngine(TzvFulltextIndexCursorEngine* aParent, TzvTokenIndexHubCursorEngine* aHub,
                                    TzvBaseTokenIndexTableEngine* aTableEngine,
                                    TzvBaseTokenSourceCursorEngine* aTokenSourceOld,
                                    TzvBaseTokenSourceCursorEngine* aTokenSourceNew);
  ~TzvBitArrayTokenIndexCursorEngine() override;
  TzvResult bticeUpdateIndex(TzvBaseTransaction* aTrans, PzvRecordBuffer aOldRecord, const TzvRecID& aOldRecID,
                             PzvRecordBuffer aNewRecord, const TzvRecID& aNewRecID) override;
  int32_t MaxTokenSize() const override;
  // aLocation: the record's 32-bit location.
  void ProcessToken(TzvBaseTransaction* aTrans, const TzvWideString& aToken, int32_t aField, const void* aLocation,
                    bool aInsert) override;

private:
  void FreeParts() noexcept;
  TzvBitArrayTokenIndexTableEngine* baticeBitArrayTokenIndexTableEngine;
  TzvBaseBitArrayStorageHandlerTableEngine* baticeBitArrayStorageHandlerTableEngine;
  TzvBaseIndexEngine* baticeIndexEngine;
  TzvBaseIndexEngine* baticeReverseIndexEngine;
  TzvBitArrayTokenKeyEngine* baticeKeyEngine = nullptr;
  TzvBitArrayTokenKeyEngine* baticeReverseKeyEngine = nullptr;
  PzvKeyBuffer baticeKeyBuffer = nullptr;
  PzvKeyBuffer baticeReverseKeyBuffer = nullptr;
  TzvBaseIndexPath* baticeIndexPath = nullptr;
  TzvBaseIndexPath* baticeReverseIndexPath = nullptr;
  bool baticePerFieldIndex;
  bool baticePerLocationIndex;
  bool baticeSegmentIndex;
  TzvFieldsDescriptor* baticeFieldsDescriptor = nullptr;
  int32_t baticeLocationField = -1;
};

class TzvMainIndexTokenIndexCursorEngine : public TzvBaseProcessingTokenIndexCursorEngine {
public:
  ZV_CLASSINFO(TClassInfo)
  TzvMainIndexTokenIndexCursorEngine(TzvFulltextIndexCursorEngine* aParent, TzvTokenIndexHubCursorEngine* aHub,
                                     TzvBaseTokenIndexTableEngine* aTableEngine,
                                     TzvBaseTokenSourceCursorEngine* aTokenSourceOld,
                                     TzvBaseTokenSourceCursorEngine* aTokenSourceNew);
  ~TzvMainIndexTokenIndexCursorEngine() override;
  TzvResult bticeUpdateIndex(TzvBaseTransaction* aTrans, PzvRecordBuffer aOldRecord, const TzvRecID& aOldRecID,
                             PzvRecordBuffer aNewRecord, const TzvRecID& aNewRecID) override;
  uint32_t ComparerFlags() const override;
  int32_t MaxTokenSize() const override;
  // aLocation: a TzvMainIndexTokenPlace.
  void ProcessToken(TzvBaseTransaction* aTrans, const TzvWideString& aToken, int32_t aField, const void* aLocation,
                    bool aInsert) override;

  // Where a main-index token goes: the record's reference number and its location.
  struct TzvMainIndexTokenPlace {
    TzvRefNr RefNr;
    uint32_t Location;
  };

private:
  TzvMainIndexTokenIndexTableEngine* miticeMainIndexTokenIndexTableEngine;
  TzvBaseIndexEngine* miticeIndexEngine;
  TzvMainIndexTokenKeyEngine* miticeKeyEngine = nullptr;
  PzvKeyBuffer miticeKeyBuffer = nullptr;
  TzvBaseIndexPath* miticeIndexPath = nullptr;
  TzvEngineNotify miticeNotify;
  TzvFieldsDescriptor* miticeFieldsDescriptor = nullptr;
  int32_t miticeLocationField = -1;
};

extern TzvClassRegistry* gTokenIndexCursorEngineRegistry;
