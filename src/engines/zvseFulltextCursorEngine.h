// Full-text indexing, cursor side: tokens and the pull-driven pipelines that make them.
//
// Every table cursor of a table with a full-text table engine owns a TzvFulltextCursorEngine. After each record
// insert, modify and delete the cursor calls its UpdateIndex with the old and the new record; for every full-text
// index two pipelines run side by side, one over the old record and one over the new one. A pipeline is a chain of
// token sources: extractors turn record fields into tokens, filters split, map and rewrite them; the token indices
// (zvseFulltextTokenIndex) pull from both ends and store the difference.
//
// Tokens are immutable and reference counted; a filter that changes a token makes a new one, and a filter that does
// not change a token passes the same object on. Every consumer resets a pipeline before reading it, so one pipeline
// can be read several times for one record change.
//
// Field text: ShortString and NullString fields are converted by their locale's storage code page through ICU (bytes
// invalid in the code page become U+FFFD), or widened byte by byte without one; WideString text stops at its first
// zero unit. A string without its terminator (or a ShortString whose length byte reaches past its field) is read only
// up to the field's end. Memos are read through the owning cursor as BLOBs, for the stored record identity and, for
// the old record, its content as it was before the change; a failed read fails UpdateIndex with its code, so a
// record change never leaves its tokens half indexed.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "zvllRegisterableEngine.h"
#include "zvllWideStringList.h"
#include "zvseFulltextTableEngine.h"
#include "zvsdTypes.h"
#include "zvsrEngineInterfaces.h"

class TzvAbstractCursor;
class TzvFieldsDescriptor;
class TzvFieldDescriptor;
class TzvFulltextCursorEngine;
class TzvFulltextIndexCursorEngine;
class TzvTokenExtractorHubCursorEngine;
class TzvTokenFilterHubCursorEngine;
class TzvTokenIndexHubCursorEngine;

ZV_DECLARE_EXCEPTION(EzvFulltextCursorEngineException, EzvBaseFulltextCursorEngineException);
ZV_DECLARE_EXCEPTION(EzvFulltextIndexCursorEngineException, EzvBaseRegisterableEngineException);
ZV_DECLARE_EXCEPTION(EzvBaseTokenExtractorCursorEngineException, EzvBaseRegisterableEngineException);
ZV_DECLARE_EXCEPTION(EzvFieldTokenExtractorCursorEngineException, EzvBaseTokenExtractorCursorEngineException);
ZV_DECLARE_EXCEPTION(EzvBaseTokenFilterCursorEngineException, EzvBaseRegisterableEngineException);

// ---- tokens --------------------------------------------------------------------------------------------------------

class IzvToken : public virtual IzvInterface {
public:
  // A copy of the text.
  virtual TzvWideString GetToken() const = 0;
  virtual int32_t GetDistance() const = 0;
  virtual int16_t GetField() const = 0;
  // The text without a copy.
  virtual const TzvWideString& Text() const noexcept = 0;
};
using TzvTokenRef = TzvRef<IzvToken>;

class TzvToken : public TzvInterfacedObject, public IzvToken {
public:
  TzvToken(TzvWideString aToken, int32_t aDistance, int16_t aField)
      : tknToken(std::move(aToken)), tknDistance(aDistance), tknField(aField) {}
  TzvWideString GetToken() const override { return tknToken; }
  int32_t GetDistance() const override { return tknDistance; }
  int16_t GetField() const override { return tknField; }
  const TzvWideString& Text() const noexcept override { return tknToken; }

private:
  const TzvWideString tknToken;
  const int32_t tknDistance;
  const int16_t tknField;
};

TzvTokenRef zvCreateToken(TzvWideString aToken, int32_t aDistance, int16_t aField);

// ---- token sources -------------------------------------------------------------------------------------------------

class TzvBaseTokenSourceCursorEngine : public TzvBaseRegisterableEngine {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)
  explicit TzvBaseTokenSourceCursorEngine(TzvFulltextIndexCursorEngine* aParent)
      : btsceParentFulltextIndexCursorEngine(aParent) {}
  // Restarts the source from its first token.
  virtual void Reset() {}
  // The next token, nil at the end.
  virtual TzvTokenRef NextToken() { return nullptr; }
  TzvFulltextIndexCursorEngine* ParentFulltextIndexCursorEngine() const noexcept {
    return btsceParentFulltextIndexCursorEngine;
  }

protected:
  TzvFulltextIndexCursorEngine* btsceParentFulltextIndexCursorEngine;
};

class TzvBaseTokenExtractorCursorEngine;

// What an extractor's own filters read: the extractor's tokens before those filters.
class TzvTokenExtractorSourceRedirectorCursorEngine : public TzvBaseTokenSourceCursorEngine {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)
  TzvTokenExtractorSourceRedirectorCursorEngine(TzvFulltextIndexCursorEngine* aParent,
                                                TzvBaseTokenExtractorCursorEngine* aExtractor)
      : TzvBaseTokenSourceCursorEngine(aParent), tesrceParent(aExtractor) {}
  void Reset() override;
  TzvTokenRef NextToken() override;

private:
  TzvBaseTokenExtractorCursorEngine* tesrceParent;
};

// ---- extractors ----------------------------------------------------------------------------------------------------

class TzvBaseTokenExtractorCursorEngine : public TzvBaseTokenSourceCursorEngine {
public:
  using TFactory = TzvBaseTokenExtractorCursorEngine* (*)(TzvFulltextIndexCursorEngine* aParent,
                                                          TzvTokenExtractorHubCursorEngine* aHub,
                                                          TzvBaseTokenExtractorTableEngine* aTableEngine);
  using TClassInfo = TzvNamedEngineClassInfo<TFactory>;
  ZV_CLASSINFO(TClassInfo)
  // Makes its own filter hub (over a redirector onto itself) when the table engine has one.
  TzvBaseTokenExtractorCursorEngine(TzvFulltextIndexCursorEngine* aParent, TzvTokenExtractorHubCursorEngine* aHub,
                                    TzvBaseTokenExtractorTableEngine* aTableEngine);
  ~TzvBaseTokenExtractorCursorEngine() override;
  // 15503 "TokenExtractor" when no cursor engine is registered for the table engine's class.
  static TzvBaseTokenExtractorCursorEngine* CreateFor(TzvFulltextIndexCursorEngine* aParent,
                                                      TzvTokenExtractorHubCursorEngine* aHub,
                                                      TzvBaseTokenExtractorTableEngine* aTableEngine);

  // Through the own filter hub when there is one.
  void Reset() override;
  TzvTokenRef NextToken() override;
  // Points the extractor at a record (nil: none); aReadOrg reads BLOBs as they were before the current change.
  virtual void Initialize(PzvRecordBuffer aRecord, const TzvRecID& aRecID, bool aReadOrg) = 0;
  virtual void ResetInternal() = 0;
  virtual TzvTokenRef NextTokenInternal() = 0;

  TzvTokenExtractorHubCursorEngine* ParentTokenExtractorHubCursorEngine() const noexcept {
    return bteceParentTokenExtractorHubCursorEngine;
  }
  TzvBaseTokenExtractorTableEngine* TokenExtractorTableEngine() const noexcept { return bteceTokenExtractorTableEngine; }
  TzvTokenFilterHubCursorEngine* TokenFilterHub() const noexcept { return bteceTokenFilterHub; }

protected:
  TzvTokenExtractorHubCursorEngine* bteceParentTokenExtractorHubCursorEngine;
  TzvBaseTokenExtractorTableEngine* bteceTokenExtractorTableEngine;
  TzvTokenExtractorSourceRedirectorCursorEngine* bteceTokenFilterHubSource = nullptr;
  TzvTokenFilterHubCursorEngine* bteceTokenFilterHub = nullptr;
};

class TzvTokenExtractorHubCursorEngine : public TzvBaseTokenExtractorCursorEngine {
public:
  ZV_CLASSINFO(TClassInfo)
  TzvTokenExtractorHubCursorEngine(TzvFulltextIndexCursorEngine* aParent, TzvTokenExtractorHubCursorEngine* aHub,
                                   TzvBaseTokenExtractorTableEngine* aTableEngine);
  ~TzvTokenExtractorHubCursorEngine() override;
  void Initialize(PzvRecordBuffer aRecord, const TzvRecID& aRecID, bool aReadOrg) override;
  void ResetInternal() override;
  // Every token carries the position of its extractor in the hub as field number.
  TzvTokenRef NextTokenInternal() override;
  int32_t TokenExtractorCount() const noexcept { return static_cast<int32_t>(tehceTokenExtractors.size()); }
  // -1: the hub itself.
  TzvBaseTokenExtractorCursorEngine* TokenExtractor(int32_t aIndex);

private:
  void CreateTokenExtractors();
  TzvTokenExtractorHubTableEngine* tehceTokenExtractorHubTableEngine;
  std::vector<TzvBaseTokenExtractorCursorEngine*> tehceTokenExtractors;
  size_t tehceCurrentExtractor = 0;
};

class TzvFieldTokenExtractorCursorEngine : public TzvBaseTokenExtractorCursorEngine {
public:
  ZV_CLASSINFO(TClassInfo)
  TzvFieldTokenExtractorCursorEngine(TzvFulltextIndexCursorEngine* aParent, TzvTokenExtractorHubCursorEngine* aHub,
                                     TzvBaseTokenExtractorTableEngine* aTableEngine);
  void Initialize(PzvRecordBuffer aRecord, const TzvRecID& aRecID, bool aReadOrg) override;
  void ResetInternal() override { fteceUsed = false; }
  // At most one token per record: the whole field text (none for NULL, empty text or an unsupported type).
  TzvTokenRef NextTokenInternal() override;
  uint16_t Codepage() const noexcept { return fteceCodepage; }

  using TzvTokenMethod = TzvTokenRef (TzvFieldTokenExtractorCursorEngine::*)();

private:
  TzvTokenRef fteceShortStringConvert();
  TzvTokenRef fteceNullStringConvert();
  TzvTokenRef fteceWideStringConvert();
  TzvTokenRef fteceMemoConvert();
  TzvTokenRef fteceWideMemoConvert();
  // The whole BLOB of the field, false when it has none.
  bool ReadBlob(std::vector<uint8_t>& aBytes);
  static TzvTokenRef TokenOf(TzvWideString aText);

  TzvFieldTokenExtractorTableEngine* fteceFieldTokenExtractorTableEngine;
  TzvFieldsDescriptor* fteceFieldsDescriptor = nullptr;
  TzvFieldDescriptor* fteceField = nullptr;
  int32_t fteceFieldNumber = -1;
  PzvRecordBuffer fteceRecord = nullptr;
  TzvRecID fteceRecID;
  bool fteceReadOrg = false;
  bool fteceUsed = false;
  TzvTokenMethod fteceFieldToToken = nullptr;
  uint16_t fteceCodepage = 0;
};

// ---- filters -------------------------------------------------------------------------------------------------------

class TzvBaseTokenFilterCursorEngine : public TzvBaseTokenSourceCursorEngine {
public:
  using TFactory = TzvBaseTokenFilterCursorEngine* (*)(TzvFulltextIndexCursorEngine* aParent,
                                                       TzvTokenFilterHubCursorEngine* aHub,
                                                       TzvBaseTokenFilterTableEngine* aTableEngine,
                                                       TzvBaseTokenSourceCursorEngine* aSource);
  using TClassInfo = TzvNamedEngineClassInfo<TFactory>;
  ZV_CLASSINFO(TClassInfo)
  TzvBaseTokenFilterCursorEngine(TzvFulltextIndexCursorEngine* aParent, TzvTokenFilterHubCursorEngine* aHub,
                                 TzvBaseTokenFilterTableEngine* aTableEngine, TzvBaseTokenSourceCursorEngine* aSource)
      : TzvBaseTokenSourceCursorEngine(aParent), btfceParentTokenFilterHubCursorEngine(aHub),
        btfceTokenFilterTableEngine(aTableEngine), btfceTokenSource(aSource) {}
  // 15503 "TokenFilter" when no cursor engine is registered for the table engine's class.
  static TzvBaseTokenFilterCursorEngine* CreateFor(TzvFulltextIndexCursorEngine* aParent,
                                                   TzvTokenFilterHubCursorEngine* aHub,
                                                   TzvBaseTokenFilterTableEngine* aTableEngine,
                                                   TzvBaseTokenSourceCursorEngine* aSource);
  void Reset() override {
    if (btfceTokenSource != nullptr) btfceTokenSource->Reset();
  }
  TzvTokenRef NextToken() override { return btfceTokenSource != nullptr ? btfceTokenSource->NextToken() : nullptr; }
  TzvBaseTokenFilterTableEngine* TokenFilterTableEngine() const noexcept { return btfceTokenFilterTableEngine; }
  TzvBaseTokenSourceCursorEngine* TokenSource() const noexcept { return btfceTokenSource; }

protected:
  TzvTokenFilterHubCursorEngine* btfceParentTokenFilterHubCursorEngine;
  TzvBaseTokenFilterTableEngine* btfceTokenFilterTableEngine;
  TzvBaseTokenSourceCursorEngine* btfceTokenSource;
};

class TzvTokenFilterHubCursorEngine : public TzvBaseTokenFilterCursorEngine {
public:
  ZV_CLASSINFO(TClassInfo)
  // Each filter reads the one before it, the first the hub's source; without filters tokens pass through.
  TzvTokenFilterHubCursorEngine(TzvFulltextIndexCursorEngine* aParent, TzvTokenFilterHubCursorEngine* aHub,
                                TzvBaseTokenFilterTableEngine* aTableEngine, TzvBaseTokenSourceCursorEngine* aSource);
  ~TzvTokenFilterHubCursorEngine() override;
  void Reset() override {
    if (tfhceTokenSource != nullptr) tfhceTokenSource->Reset();
  }
  TzvTokenRef NextToken() override { return tfhceTokenSource != nullptr ? tfhceTokenSource->NextToken() : nullptr; }
  int32_t TokenFilterCount() const noexcept { return static_cast<int32_t>(tfhceTokenFilters.size()); }
  // -1: the hub itself.
  TzvBaseTokenFilterCursorEngine* TokenFilter(int32_t aIndex);

private:
  void CreateTokenFilters();
  TzvTokenFilterHubTableEngine* tfhceTokenFilterHubTableEngine;
  std::vector<TzvBaseTokenFilterCursorEngine*> tfhceTokenFilters;
  TzvBaseTokenSourceCursorEngine* tfhceTokenSource = nullptr;
};

class TzvBaseSeparatorTokenFilterCursorEngine : public TzvBaseTokenFilterCursorEngine {
public:
  ZV_CLASSINFO(TClassInfo)
  TzvBaseSeparatorTokenFilterCursorEngine(TzvFulltextIndexCursorEngine* aParent, TzvTokenFilterHubCursorEngine* aHub,
                                          TzvBaseTokenFilterTableEngine* aTableEngine,
                                          TzvBaseTokenSourceCursorEngine* aSource);
  void Reset() override;
  TzvTokenRef NextToken() override;
  virtual bool IsSeparator(char16_t aChar) const = 0;

private:
  TzvTokenRef bstfceInputToken;
  size_t bstfceInputPos = 0;
  int32_t bstfceNextDistance = 0;
  int32_t bstfceSeparatorDistance;
};

class TzvWideCharSeparatorTokenFilterCursorEngine : public TzvBaseSeparatorTokenFilterCursorEngine {
public:
  ZV_CLASSINFO(TClassInfo)
  TzvWideCharSeparatorTokenFilterCursorEngine(TzvFulltextIndexCursorEngine* aParent,
                                              TzvTokenFilterHubCursorEngine* aHub,
                                              TzvBaseTokenFilterTableEngine* aTableEngine,
                                              TzvBaseTokenSourceCursorEngine* aSource);
  bool IsSeparator(char16_t aChar) const override { return aChar == wcstfceSeparatorChar; }

private:
  char16_t wcstfceSeparatorChar;
};

class TzvCategorySeparatorTokenFilterCursorEngine : public TzvBaseSeparatorTokenFilterCursorEngine {
public:
  ZV_CLASSINFO(TClassInfo)
  TzvCategorySeparatorTokenFilterCursorEngine(TzvFulltextIndexCursorEngine* aParent,
                                              TzvTokenFilterHubCursorEngine* aHub,
                                              TzvBaseTokenFilterTableEngine* aTableEngine,
                                              TzvBaseTokenSourceCursorEngine* aSource);
  bool IsSeparator(char16_t aChar) const override;

private:
  TzvCharacterCategories cstfceSeparatorCategories;
};

// A filter giving each token through a transformer made once, in the constructor (a transformer that refuses the
// descriptor's flags raises its 12289 there, so the cursor cannot be created).
class TzvTransformerTokenFilterCursorEngine : public TzvBaseTokenFilterCursorEngine {
public:
  ZV_CLASSINFO(TClassInfo)
  using TzvBaseTokenFilterCursorEngine::TzvBaseTokenFilterCursorEngine;
  TzvTokenRef NextToken() override;

protected:
  TzvWideStringTransformerRef ttfceTransformer;
};

class TzvBaseLocaleMappingTokenFilterCursorEngine : public TzvTransformerTokenFilterCursorEngine {
public:
  ZV_CLASSINFO(TClassInfo)
  // The locale of the filter descriptor's used locale (0 without one) with the descriptor's mapping flags.
  TzvBaseLocaleMappingTokenFilterCursorEngine(TzvFulltextIndexCursorEngine* aParent,
                                              TzvTokenFilterHubCursorEngine* aHub,
                                              TzvBaseTokenFilterTableEngine* aTableEngine,
                                              TzvBaseTokenSourceCursorEngine* aSource);
};

class TzvBaseFoldStringTokenFilterCursorEngine : public TzvTransformerTokenFilterCursorEngine {
public:
  ZV_CLASSINFO(TClassInfo)
  TzvBaseFoldStringTokenFilterCursorEngine(TzvFulltextIndexCursorEngine* aParent, TzvTokenFilterHubCursorEngine* aHub,
                                           TzvBaseTokenFilterTableEngine* aTableEngine,
                                           TzvBaseTokenSourceCursorEngine* aSource);
};

#define ZV_FULLTEXT_FILTER_CURSOR_ENGINE(Name, Base)                                                                   \
  class Name : public Base {                                                                                           \
  public:                                                                                                              \
    ZV_CLASSINFO(TClassInfo)                                                                                           \
    using Base::Base;                                                                                                  \
  };
ZV_FULLTEXT_FILTER_CURSOR_ENGINE(TzvLowercaseLocaleMappingTokenFilterCursorEngine,
                                 TzvBaseLocaleMappingTokenFilterCursorEngine)
ZV_FULLTEXT_FILTER_CURSOR_ENGINE(TzvUppercaseLocaleMappingTokenFilterCursorEngine,
                                 TzvBaseLocaleMappingTokenFilterCursorEngine)
ZV_FULLTEXT_FILTER_CURSOR_ENGINE(TzvCustomLocaleMappingTokenFilterCursorEngine,
                                 TzvBaseLocaleMappingTokenFilterCursorEngine)
ZV_FULLTEXT_FILTER_CURSOR_ENGINE(TzvPreComposeFoldStringTokenFilterCursorEngine,
                                 TzvBaseFoldStringTokenFilterCursorEngine)
ZV_FULLTEXT_FILTER_CURSOR_ENGINE(TzvDecomposeFoldStringTokenFilterCursorEngine,
                                 TzvBaseFoldStringTokenFilterCursorEngine)
ZV_FULLTEXT_FILTER_CURSOR_ENGINE(TzvCustomFoldStringTokenFilterCursorEngine, TzvBaseFoldStringTokenFilterCursorEngine)
#undef ZV_FULLTEXT_FILTER_CURSOR_ENGINE

class TzvStringReplaceTokenFilterCursorEngine : public TzvBaseTokenFilterCursorEngine {
public:
  ZV_CLASSINFO(TClassInfo)
  TzvStringReplaceTokenFilterCursorEngine(TzvFulltextIndexCursorEngine* aParent, TzvTokenFilterHubCursorEngine* aHub,
                                          TzvBaseTokenFilterTableEngine* aTableEngine,
                                          TzvBaseTokenSourceCursorEngine* aSource);
  TzvTokenRef NextToken() override;
  // The items applied in order to aText.
  static TzvWideString Apply(const std::vector<TzvStringReplaceTokenFilterItem>& aItems, TzvWideString aText);

private:
  std::vector<TzvStringReplaceTokenFilterItem> srtfceItems;
};

// ---- full-text index and the cursor engine -------------------------------------------------------------------------

class TzvFulltextIndexCursorEngine : public TzvBaseRegisterableEngine {
public:
  using TFactory = TzvFulltextIndexCursorEngine* (*)(TzvFulltextCursorEngine* aParent,
                                                     TzvFulltextIndexTableEngine* aTableEngine);
  using TClassInfo = TzvNamedEngineClassInfo<TFactory>;
  ZV_CLASSINFO(TClassInfo)
  // The extractor hubs (old, new), the filter hubs (old over the old extractors, new over the new), then the token
  // index hub over the new and the old filter hub.
  TzvFulltextIndexCursorEngine(TzvFulltextCursorEngine* aParent, TzvFulltextIndexTableEngine* aTableEngine);
  ~TzvFulltextIndexCursorEngine() override;
  // 15503 "FulltextIndex" when no cursor engine is registered for the table engine's class.
  static TzvFulltextIndexCursorEngine* CreateFor(TzvFulltextCursorEngine* aParent,
                                                 TzvFulltextIndexTableEngine* aTableEngine);

  // Points the old pipeline at the old record (BLOBs as before the change) and the new one at the new record, then
  // lets the token indices store the difference.
  virtual TzvResult UpdateIndex(TzvBaseTransaction* aTrans, PzvRecordBuffer aOldRecord, const TzvRecID& aOldRecID,
                                PzvRecordBuffer aNewRecord, const TzvRecID& aNewRecID);

  TzvFulltextCursorEngine* ParentFulltextCursorEngine() const noexcept { return ficeParentFulltextCursorEngine; }
  TzvFulltextIndexTableEngine* FulltextIndexTableEngine() const noexcept { return ficeFulltextIndexTableEngine; }
  // The cursor the engines read BLOBs and notifications through (nil without a full-text cursor engine).
  TzvAbstractCursor* Cursor() const noexcept;
  // Index -1: the hub itself.
  TzvBaseTokenExtractorCursorEngine* TokenExtractorOld(int32_t aIndex) const;
  TzvBaseTokenExtractorCursorEngine* TokenExtractorNew(int32_t aIndex) const;
  int32_t TokenExtractorCount() const noexcept;
  TzvBaseTokenFilterCursorEngine* TokenFilterOld(int32_t aIndex) const;
  TzvBaseTokenFilterCursorEngine* TokenFilterNew(int32_t aIndex) const;
  int32_t TokenFilterCount() const noexcept;
  TzvTokenIndexHubCursorEngine* TokenIndexHub() const noexcept { return ficeTokenIndexHub; }

private:
  void FreeParts() noexcept;
  TzvFulltextCursorEngine* ficeParentFulltextCursorEngine;
  TzvFulltextIndexTableEngine* ficeFulltextIndexTableEngine;
  TzvTokenExtractorHubCursorEngine* ficeTokenExtractorHubOld = nullptr;
  TzvTokenExtractorHubCursorEngine* ficeTokenExtractorHubNew = nullptr;
  TzvTokenFilterHubCursorEngine* ficeTokenFilterHubOld = nullptr;
  TzvTokenFilterHubCursorEngine* ficeTokenFilterHubNew = nullptr;
  TzvTokenIndexHubCursorEngine* ficeTokenIndexHub = nullptr;
};

class TzvFulltextCursorEngine : public TzvBaseFulltextCursorEngine {
public:
  ZV_CLASSINFO(TClassInfo)
  // One full-text index cursor engine per full-text index of the table engine, in order.
  TzvFulltextCursorEngine(TzvFulltextTableEngine* aTableEngine, TzvAbstractCursor* aCursor);
  // From the last full-text index to the first.
  ~TzvFulltextCursorEngine() override;
  static TzvBaseFulltextCursorEngine* Create(TzvBaseFulltextTableEngine* aTableEngine, TzvAbstractCursor* aCursor);

  // Every full-text index from the last to the first; the first non-zero result (or the code of an exception) is
  // returned at once. The update helpers are freed on every path.
  TzvResult UpdateIndex(TzvBaseTransaction* aTrans, PzvRecordBuffer aOldRecord, TzvRefNr aOldRefNr,
                        PzvRecordBuffer aNewRecord, TzvRefNr aNewRefNr) override;

  // Objects stored under a name for the length of one UpdateIndex (nil: none). Setting frees an object stored under
  // the name before; nil removes the entry.
  TzvObject* ftceGetTempUpdateHelper(const TzvString& aName) const;
  void ftceSetTempUpdateHelper(const TzvString& aName, TzvObject* aObject);

  TzvFulltextTableEngine* FulltextTableEngine() const noexcept { return ftceFulltextTableEngine; }
  TzvAbstractCursor* FulltextCursor() const noexcept { return ftceFulltextCursor; }
  int32_t FulltextIndexCount() const noexcept { return static_cast<int32_t>(ftceFulltextIndices.size()); }
  TzvFulltextIndexCursorEngine* FulltextIndex(int32_t aIndex) const;

private:
  void CreateFulltextIndices();
  void FreeUpdateHelpers() noexcept;
  TzvFulltextTableEngine* ftceFulltextTableEngine;
  TzvAbstractCursor* ftceFulltextCursor;
  std::vector<TzvFulltextIndexCursorEngine*> ftceFulltextIndices;
  // Sorted by name, case ignored; the objects are owned.
  std::vector<std::pair<TzvString, TzvObject*>> ftceUpdateHelpers;
};

extern TzvClassRegistry* gFulltextIndexCursorEngineRegistry;
extern TzvClassRegistry* gTokenExtractorCursorEngineRegistry;
extern TzvClassRegistry* gTokenFilterCursorEngineRegistry;

// The cursor-side classes of this unit and of the token index unit, registered under their class names.
void zvseRegisterFulltextCursorEngines();
void zvseUnregisterFulltextCursorEngines();
