// Full-text indexing, table side: the per-table tree of engines made from a table's "Fulltext" descriptor.
//
// A table with a full-text descriptor gets one TzvFulltextTableEngine when it opens. It owns the storage its token
// indices need (an indices engine and a BLOB engine inside the table's files, from the descriptor's own indices and
// BLOB descriptors) and one small engine per descriptor of the full-text schema: full-text indices, token extractors,
// token filters, token indices and bit-array storage handlers. The tree is read-only after construction and shared by
// every cursor of the table; each cursor builds a parallel tree of cursor engines (zvseFulltextCursorEngine) that does
// the work on every record change.
//
// Engine classes are found by name: a descriptor's class name with "Descriptor" replaced by "TableEngine" in the
// family's registry; the cursor counterpart by "TableEngine" replaced by "CursorEngine". A missing class raises 15503
// "Unknown <family> engine: "<name>"".
//
// Bit arrays: one BLOB per bit array, little-endian: a 32-bit count of the bits set, then the bitmap (bit b is bit
// b mod 8 of byte 4 + b div 8). A BLOB is only as long as its highest byte written; missing bytes count as zero. Bits
// go up to 524,287, so a bit array is at most 65,540 bytes. An array exists only while it holds a bit. A stored
// array shorter than 5 bytes, longer than 65,540 or with a count of 0 is damaged and refused with 9729 before
// anything is read or written past it; a bit set twice, or cleared while not set, is 9729 "Key violation." as well.
#pragma once

#include <cstdint>
#include <vector>

#include "zvllRegisterableEngine.h"
#include "zvllStreams.h"
#include "zvsdFulltextDescriptor.h"
#include "zvsdTypes.h"
#include "zvsrEngineInterfaces.h"

class TzvBaseBlobEngine;
class TzvBaseIndexEngine;
class TzvFulltextTableEngine;
class TzvFulltextIndexTableEngine;
class TzvTokenExtractorHubTableEngine;
class TzvTokenFilterHubTableEngine;
class TzvTokenIndexHubTableEngine;
class TzvBitArrayTokenIndexTableEngine;

ZV_DECLARE_EXCEPTION(EzvFulltextTableEngineException, EzvBaseFulltextTableEngineException);
ZV_DECLARE_EXCEPTION(EzvFulltextIndexTableEngineException, EzvBaseRegisterableEngineException);
ZV_DECLARE_EXCEPTION(EzvBaseTokenExtractorTableEngineException, EzvBaseRegisterableEngineException);
ZV_DECLARE_EXCEPTION(EzvBaseTokenFilterTableEngineException, EzvBaseRegisterableEngineException);
ZV_DECLARE_EXCEPTION(EzvBaseTokenIndexTableEngineException, EzvBaseRegisterableEngineException);
ZV_DECLARE_EXCEPTION(EzvBaseBitArrayStorageHandlerTableEngineException, EzvBaseRegisterableEngineException);
ZV_DECLARE_EXCEPTION(EzvSimpleBitArrayStorageHandlerTableEngineException,
                     EzvBaseBitArrayStorageHandlerTableEngineException);

// The class record of a full-text engine family member found by the name rule, with an info type per family.
// aFrom/aTo: the name parts replaced; aWord: the family word of the 15503 text.
template <class Info, class E>
const Info* zvseFindFulltextEngineClass(TzvClassRef aFamily, const TzvString& aSourceClassName,
                                        std::u16string_view aFrom, std::u16string_view aTo,
                                        std::u16string_view aWord) {
  const TzvString name = zvReplaceClassNamePart(aSourceClassName, aFrom, aTo);
  const auto* info = dynamic_cast<const Info*>(TzvBaseRegisterableEngine::FindEngineClass(aFamily, name));
  if (info == nullptr || info->Create() == nullptr)
    throw E(zvrcSubEngineNotSupported, u"Unknown %s engine: \"%s\"", {aWord, name});
  return info;
}

// ---- the full-text table engine ------------------------------------------------------------------------------------

class TzvFulltextTableEngine : public TzvBaseFulltextTableEngine {
public:
  ZV_CLASSINFO(TClassInfo)
  // Creates the indices engine and the BLOB engine (nil without their descriptors), then one full-text index engine
  // per full-text index of the descriptor, in order. A failure frees what was made and raises.
  TzvFulltextTableEngine(TzvFulltextDescriptor* aDescriptor, const TzvBlockAccessList& aFiles,
                         TzvBaseIndicesEngine* aMainIndicesEngine, TzvBaseTransaction* aTrans);
  // The full-text indices from the last to the first, then the indices engine and the BLOB engine.
  ~TzvFulltextTableEngine() override;
  static TzvBaseFulltextTableEngine* Create(TzvPersistent* aDescriptor, const TzvBlockAccessList& aFiles,
                                            TzvBaseIndicesEngine* aMainIndicesEngine, TzvBaseTransaction* aTrans);

  TzvFulltextDescriptor* FulltextDescriptor() const noexcept { return ftteFulltextDescriptor; }
  const TzvBlockAccessList& Files() const noexcept { return ftteFiles; }
  TzvBaseIndicesEngine* MainIndicesEngine() const noexcept { return ftteMainIndicesEngine; }
  TzvBaseIndicesEngine* IndicesEngine() const noexcept { return ftteIndicesEngine; }
  TzvBaseBlobEngine* BlobEngine() const noexcept { return ftteBlobEngine; }
  int32_t FulltextIndexCount() const noexcept { return static_cast<int32_t>(ftteFulltextIndices.size()); }
  // ERangeError outside the list.
  TzvFulltextIndexTableEngine* FulltextIndex(int32_t aIndex) const;

private:
  void FreeParts() noexcept;
  TzvFulltextDescriptor* ftteFulltextDescriptor;
  TzvBlockAccessList ftteFiles;
  TzvBaseIndicesEngine* ftteMainIndicesEngine;
  std::vector<TzvFulltextIndexTableEngine*> ftteFulltextIndices;
  TzvBaseIndicesEngine* ftteIndicesEngine = nullptr;
  TzvBaseBlobEngine* ftteBlobEngine = nullptr;
};

// ---- full-text index -----------------------------------------------------------------------------------------------

class TzvBaseTokenExtractorTableEngine;
class TzvBaseTokenFilterTableEngine;
class TzvBaseTokenIndexTableEngine;

class TzvFulltextIndexTableEngine : public TzvBaseRegisterableEngine {
public:
  using TFactory = TzvFulltextIndexTableEngine* (*)(TzvFulltextTableEngine* aParent,
                                                    TzvFulltextIndexDescriptor* aDescriptor,
                                                    TzvBaseTransaction* aTrans);
  using TClassInfo = TzvNamedEngineClassInfo<TFactory>;
  ZV_CLASSINFO(TClassInfo)

  // The extractor hub, then the filter hub (always, possibly empty), then the token index hub.
  TzvFulltextIndexTableEngine(TzvFulltextTableEngine* aParent, TzvFulltextIndexDescriptor* aDescriptor,
                              TzvBaseTransaction* aTrans);
  ~TzvFulltextIndexTableEngine() override;
  static TzvFulltextIndexTableEngine* CreateFor(TzvFulltextTableEngine* aParent,
                                                TzvFulltextIndexDescriptor* aDescriptor, TzvBaseTransaction* aTrans);

  TzvFulltextTableEngine* ParentFulltextTableEngine() const noexcept { return fiteParentFulltextTableEngine; }
  TzvFulltextIndexDescriptor* FulltextIndexDescriptor() const noexcept { return fiteFulltextIndexDescriptor; }
  TzvTokenExtractorHubTableEngine* TokenExtractorHub() const noexcept { return fiteTokenExtractorHub; }
  TzvTokenFilterHubTableEngine* TokenFilterHub() const noexcept { return fiteTokenFilterHub; }
  TzvTokenIndexHubTableEngine* TokenIndexHub() const noexcept { return fiteTokenIndexHub; }
  // Index -1: the hub itself; another index outside the hub: ERangeError.
  int32_t TokenExtractorCount() const noexcept;
  TzvBaseTokenExtractorTableEngine* TokenExtractor(int32_t aIndex) const;
  int32_t TokenFilterCount() const noexcept;
  TzvBaseTokenFilterTableEngine* TokenFilter(int32_t aIndex) const;
  int32_t TokenIndexCount() const noexcept;
  TzvBaseTokenIndexTableEngine* TokenIndex(int32_t aIndex) const;

private:
  void FreeParts() noexcept;
  TzvFulltextTableEngine* fiteParentFulltextTableEngine;
  TzvFulltextIndexDescriptor* fiteFulltextIndexDescriptor;
  TzvTokenExtractorHubTableEngine* fiteTokenExtractorHub = nullptr;
  TzvTokenFilterHubTableEngine* fiteTokenFilterHub = nullptr;
  TzvTokenIndexHubTableEngine* fiteTokenIndexHub = nullptr;
};

// ---- token sources: extractors and filters -------------------------------------------------------------------------

class TzvBaseTokenSourceTableEngine : public TzvBaseRegisterableEngine {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)
  explicit TzvBaseTokenSourceTableEngine(TzvFulltextIndexTableEngine* aParent)
      : btsteParentFulltextIndexTableEngine(aParent) {}
  TzvFulltextIndexTableEngine* ParentFulltextIndexTableEngine() const noexcept {
    return btsteParentFulltextIndexTableEngine;
  }

protected:
  TzvFulltextIndexTableEngine* btsteParentFulltextIndexTableEngine;
};

class TzvBaseTokenExtractorTableEngine : public TzvBaseTokenSourceTableEngine {
public:
  using TFactory = TzvBaseTokenExtractorTableEngine* (*)(TzvFulltextIndexTableEngine* aParent,
                                                         TzvTokenExtractorHubTableEngine* aHub,
                                                         TzvBaseTokenExtractorDescriptor* aDescriptor,
                                                         TzvBaseTransaction* aTrans);
  using TClassInfo = TzvNamedEngineClassInfo<TFactory>;
  ZV_CLASSINFO(TClassInfo)
  // Makes its own filter hub only when its descriptor lists filters.
  TzvBaseTokenExtractorTableEngine(TzvFulltextIndexTableEngine* aParent, TzvTokenExtractorHubTableEngine* aHub,
                                   TzvBaseTokenExtractorDescriptor* aDescriptor, TzvBaseTransaction* aTrans);
  ~TzvBaseTokenExtractorTableEngine() override;
  // The registered engine for aDescriptor (15503 "TokenExtractor" when none); aHub nil for a top hub.
  static TzvBaseTokenExtractorTableEngine* CreateFor(TzvFulltextIndexTableEngine* aParent,
                                                     TzvTokenExtractorHubTableEngine* aHub,
                                                     TzvBaseTokenExtractorDescriptor* aDescriptor,
                                                     TzvBaseTransaction* aTrans);

  TzvTokenExtractorHubTableEngine* ParentTokenExtractorHubTableEngine() const noexcept {
    return bteteParentTokenExtractorHubTableEngine;
  }
  TzvBaseTokenExtractorDescriptor* TokenExtractorDescriptor() const noexcept { return bteteTokenExtractorDescriptor; }
  // Nil when the descriptor lists no filter.
  TzvTokenFilterHubTableEngine* TokenFilterHub() const noexcept { return bteteTokenFilterHub; }

protected:
  TzvTokenExtractorHubTableEngine* bteteParentTokenExtractorHubTableEngine;
  TzvBaseTokenExtractorDescriptor* bteteTokenExtractorDescriptor;
  TzvTokenFilterHubTableEngine* bteteTokenFilterHub = nullptr;
};

class TzvTokenExtractorHubTableEngine : public TzvBaseTokenExtractorTableEngine {
public:
  ZV_CLASSINFO(TClassInfo)
  TzvTokenExtractorHubTableEngine(TzvFulltextIndexTableEngine* aParent, TzvTokenExtractorHubTableEngine* aHub,
                                  TzvBaseTokenExtractorDescriptor* aDescriptor, TzvBaseTransaction* aTrans);
  ~TzvTokenExtractorHubTableEngine() override;
  TzvTokenExtractorHubDescriptor* TokenExtractorHubDescriptor() const noexcept {
    return tehteTokenExtractorHubDescriptor;
  }
  int32_t TokenExtractorCount() const noexcept { return static_cast<int32_t>(tehteTokenExtractors.size()); }
  // -1: the hub itself.
  TzvBaseTokenExtractorTableEngine* TokenExtractor(int32_t aIndex);

private:
  TzvTokenExtractorHubDescriptor* tehteTokenExtractorHubDescriptor;
  std::vector<TzvBaseTokenExtractorTableEngine*> tehteTokenExtractors;
};

class TzvFieldTokenExtractorTableEngine : public TzvBaseTokenExtractorTableEngine {
public:
  ZV_CLASSINFO(TClassInfo)
  TzvFieldTokenExtractorTableEngine(TzvFulltextIndexTableEngine* aParent, TzvTokenExtractorHubTableEngine* aHub,
                                    TzvBaseTokenExtractorDescriptor* aDescriptor, TzvBaseTransaction* aTrans);
  TzvFieldTokenExtractorDescriptor* FieldTokenExtractorDescriptor() const noexcept {
    return fteteFieldTokenExtractorDescriptor;
  }

private:
  TzvFieldTokenExtractorDescriptor* fteteFieldTokenExtractorDescriptor;
};

class TzvBaseTokenFilterTableEngine : public TzvBaseTokenSourceTableEngine {
public:
  using TFactory = TzvBaseTokenFilterTableEngine* (*)(TzvFulltextIndexTableEngine* aParent,
                                                      TzvTokenFilterHubTableEngine* aHub,
                                                      TzvBaseTokenFilterDescriptor* aDescriptor,
                                                      TzvBaseTransaction* aTrans);
  using TClassInfo = TzvNamedEngineClassInfo<TFactory>;
  ZV_CLASSINFO(TClassInfo)
  TzvBaseTokenFilterTableEngine(TzvFulltextIndexTableEngine* aParent, TzvTokenFilterHubTableEngine* aHub,
                                TzvBaseTokenFilterDescriptor* aDescriptor, TzvBaseTransaction*)
      : TzvBaseTokenSourceTableEngine(aParent), btfteParentTokenFilterHubTableEngine(aHub),
        btfteTokenFilterDescriptor(aDescriptor) {}
  // 15503 "TokenFilter" when no engine is registered for the descriptor.
  static TzvBaseTokenFilterTableEngine* CreateFor(TzvFulltextIndexTableEngine* aParent,
                                                  TzvTokenFilterHubTableEngine* aHub,
                                                  TzvBaseTokenFilterDescriptor* aDescriptor,
                                                  TzvBaseTransaction* aTrans);
  TzvTokenFilterHubTableEngine* ParentTokenFilterHubTableEngine() const noexcept {
    return btfteParentTokenFilterHubTableEngine;
  }
  TzvBaseTokenFilterDescriptor* TokenFilterDescriptor() const noexcept { return btfteTokenFilterDescriptor; }

protected:
  TzvTokenFilterHubTableEngine* btfteParentTokenFilterHubTableEngine;
  TzvBaseTokenFilterDescriptor* btfteTokenFilterDescriptor;
};

class TzvTokenFilterHubTableEngine : public TzvBaseTokenFilterTableEngine {
public:
  ZV_CLASSINFO(TClassInfo)
  TzvTokenFilterHubTableEngine(TzvFulltextIndexTableEngine* aParent, TzvTokenFilterHubTableEngine* aHub,
                               TzvBaseTokenFilterDescriptor* aDescriptor, TzvBaseTransaction* aTrans);
  ~TzvTokenFilterHubTableEngine() override;
  TzvTokenFilterHubDescriptor* TokenFilterHubDescriptor() const noexcept { return tfhteTokenFilterHubDescriptor; }
  int32_t TokenFilterCount() const noexcept { return static_cast<int32_t>(tfhteTokenFilters.size()); }
  // -1: the hub itself.
  TzvBaseTokenFilterTableEngine* TokenFilter(int32_t aIndex);

private:
  TzvTokenFilterHubDescriptor* tfhteTokenFilterHubDescriptor;
  std::vector<TzvBaseTokenFilterTableEngine*> tfhteTokenFilters;
};

// The filters carry nothing beyond the base: their cursor engines read the settings from the descriptor.
#define ZV_FULLTEXT_FILTER_TABLE_ENGINE(Name, Base)                                                                    \
  class Name : public Base {                                                                                           \
  public:                                                                                                              \
    ZV_CLASSINFO(TClassInfo)                                                                                           \
    using Base::Base;                                                                                                  \
  };
ZV_FULLTEXT_FILTER_TABLE_ENGINE(TzvBaseSeparatorTokenFilterTableEngine, TzvBaseTokenFilterTableEngine)
ZV_FULLTEXT_FILTER_TABLE_ENGINE(TzvWideCharSeparatorTokenFilterTableEngine, TzvBaseSeparatorTokenFilterTableEngine)
ZV_FULLTEXT_FILTER_TABLE_ENGINE(TzvCategorySeparatorTokenFilterTableEngine, TzvBaseSeparatorTokenFilterTableEngine)
ZV_FULLTEXT_FILTER_TABLE_ENGINE(TzvBaseLocaleMappingTokenFilterTableEngine, TzvBaseTokenFilterTableEngine)
ZV_FULLTEXT_FILTER_TABLE_ENGINE(TzvLowercaseLocaleMappingTokenFilterTableEngine,
                                TzvBaseLocaleMappingTokenFilterTableEngine)
ZV_FULLTEXT_FILTER_TABLE_ENGINE(TzvUppercaseLocaleMappingTokenFilterTableEngine,
                                TzvBaseLocaleMappingTokenFilterTableEngine)
ZV_FULLTEXT_FILTER_TABLE_ENGINE(TzvCustomLocaleMappingTokenFilterTableEngine,
                                TzvBaseLocaleMappingTokenFilterTableEngine)
ZV_FULLTEXT_FILTER_TABLE_ENGINE(TzvBaseFoldStringTokenFilterTableEngine, TzvBaseTokenFilterTableEngine)
ZV_FULLTEXT_FILTER_TABLE_ENGINE(TzvPreComposeFoldStringTokenFilterTableEngine, TzvBaseFoldStringTokenFilterTableEngine)
ZV_FULLTEXT_FILTER_TABLE_ENGINE(TzvDecomposeFoldStringTokenFilterTableEngine, TzvBaseFoldStringTokenFilterTableEngine)
ZV_FULLTEXT_FILTER_TABLE_ENGINE(TzvCustomFoldStringTokenFilterTableEngine, TzvBaseFoldStringTokenFilterTableEngine)
ZV_FULLTEXT_FILTER_TABLE_ENGINE(TzvStringReplaceTokenFilterTableEngine, TzvBaseTokenFilterTableEngine)
#undef ZV_FULLTEXT_FILTER_TABLE_ENGINE

// ---- token indices -------------------------------------------------------------------------------------------------

class TzvBaseBitArrayStorageHandlerTableEngine;

class TzvBaseTokenIndexTableEngine : public TzvBaseRegisterableEngine {
public:
  using TFactory = TzvBaseTokenIndexTableEngine* (*)(TzvFulltextIndexTableEngine* aParent,
                                                     TzvTokenIndexHubTableEngine* aHub,
                                                     TzvBaseTokenIndexDescriptor* aDescriptor,
                                                     TzvBaseTransaction* aTrans);
  using TClassInfo = TzvNamedEngineClassInfo<TFactory>;
  ZV_CLASSINFO(TClassInfo)
  // Makes its own filter hub only when its descriptor lists filters.
  TzvBaseTokenIndexTableEngine(TzvFulltextIndexTableEngine* aParent, TzvTokenIndexHubTableEngine* aHub,
                               TzvBaseTokenIndexDescriptor* aDescriptor, TzvBaseTransaction* aTrans);
  ~TzvBaseTokenIndexTableEngine() override;
  // 15503 "TokenIndex" when no engine is registered for the descriptor.
  static TzvBaseTokenIndexTableEngine* CreateFor(TzvFulltextIndexTableEngine* aParent,
                                                 TzvTokenIndexHubTableEngine* aHub,
                                                 TzvBaseTokenIndexDescriptor* aDescriptor, TzvBaseTransaction* aTrans);

  TzvFulltextIndexTableEngine* ParentFulltextIndexTableEngine() const noexcept {
    return btiteParentFulltextIndexTableEngine;
  }
  TzvTokenIndexHubTableEngine* ParentTokenIndexHubTableEngine() const noexcept {
    return btiteParentTokenIndexHubTableEngine;
  }
  TzvBaseTokenIndexDescriptor* TokenIndexDescriptor() const noexcept { return btiteTokenIndexDescriptor; }
  TzvTokenFilterHubTableEngine* TokenFilterHub() const noexcept { return btiteTokenFilterHub; }

protected:
  TzvFulltextIndexTableEngine* btiteParentFulltextIndexTableEngine;
  TzvTokenIndexHubTableEngine* btiteParentTokenIndexHubTableEngine;
  TzvBaseTokenIndexDescriptor* btiteTokenIndexDescriptor;
  TzvTokenFilterHubTableEngine* btiteTokenFilterHub = nullptr;
};

class TzvTokenIndexHubTableEngine : public TzvBaseTokenIndexTableEngine {
public:
  ZV_CLASSINFO(TClassInfo)
  TzvTokenIndexHubTableEngine(TzvFulltextIndexTableEngine* aParent, TzvTokenIndexHubTableEngine* aHub,
                              TzvBaseTokenIndexDescriptor* aDescriptor, TzvBaseTransaction* aTrans);
  ~TzvTokenIndexHubTableEngine() override;
  TzvTokenIndexHubDescriptor* TokenIndexHubDescriptor() const noexcept { return tihteTokenIndexHubDescriptor; }
  int32_t TokenIndexCount() const noexcept { return static_cast<int32_t>(tihteTokenIndexs.size()); }
  // -1: the hub itself.
  TzvBaseTokenIndexTableEngine* TokenIndex(int32_t aIndex);

private:
  TzvTokenIndexHubDescriptor* tihteTokenIndexHubDescriptor;
  std::vector<TzvBaseTokenIndexTableEngine*> tihteTokenIndexs;
};

class TzvBitArrayTokenIndexTableEngine : public TzvBaseTokenIndexTableEngine {
public:
  ZV_CLASSINFO(TClassInfo)
  // The storage handler (nil without one), then the forward and the reverse index engine of the full-text indices
  // engine, found by the numbers of the descriptor's index descriptors (nil when absent).
  TzvBitArrayTokenIndexTableEngine(TzvFulltextIndexTableEngine* aParent, TzvTokenIndexHubTableEngine* aHub,
                                   TzvBaseTokenIndexDescriptor* aDescriptor, TzvBaseTransaction* aTrans);
  ~TzvBitArrayTokenIndexTableEngine() override;
  TzvBitArrayTokenIndexDescriptor* BitArrayTokenIndexDescriptor() const noexcept {
    return batiteBitArrayTokenIndexDescriptor;
  }
  TzvBaseBitArrayStorageHandlerTableEngine* BitArrayStorageHandler() const noexcept {
    return batiteBitArrayStorageHandlerTableEngine;
  }
  TzvBaseIndexEngine* IndexEngine() const noexcept { return batiteIndexEngine; }
  TzvBaseIndexEngine* ReverseIndexEngine() const noexcept { return batiteReverseIndexEngine; }

private:
  TzvBitArrayTokenIndexDescriptor* batiteBitArrayTokenIndexDescriptor;
  TzvBaseBitArrayStorageHandlerTableEngine* batiteBitArrayStorageHandlerTableEngine = nullptr;
  TzvBaseIndexEngine* batiteIndexEngine = nullptr;
  TzvBaseIndexEngine* batiteReverseIndexEngine = nullptr;
};

class TzvMainIndexTokenIndexTableEngine : public TzvBaseTokenIndexTableEngine {
public:
  ZV_CLASSINFO(TClassInfo)
  // The main index: the table's ordinary index numbered like the descriptor's main index (nil when absent).
  TzvMainIndexTokenIndexTableEngine(TzvFulltextIndexTableEngine* aParent, TzvTokenIndexHubTableEngine* aHub,
                                    TzvBaseTokenIndexDescriptor* aDescriptor, TzvBaseTransaction* aTrans);
  TzvMainIndexTokenIndexDescriptor* MainIndexTokenIndexDescriptor() const noexcept {
    return mititeMainIndexTokenIndexDescriptor;
  }
  TzvBaseIndexEngine* MainIndexEngine() const noexcept { return mititeMainIndexEngine; }

private:
  TzvMainIndexTokenIndexDescriptor* mititeMainIndexTokenIndexDescriptor;
  TzvBaseIndexEngine* mititeMainIndexEngine = nullptr;
};

// ---- bit arrays ----------------------------------------------------------------------------------------------------

inline constexpr uint32_t zvcBitArrayMaxBit = 524287;
inline constexpr uint32_t zvcBitArrayMaxLength = 4 + (zvcBitArrayMaxBit / 8) + 1;

// The BLOB calls the bit-array operations make, so that they run over a BLOB engine and over a test double alike.
class TzvBitArrayBlobs {
public:
  virtual ~TzvBitArrayBlobs() = default;
  virtual TzvBlobNr AddBlob() = 0;
  virtual void DeleteBlob(TzvBlobNr aBlobNr) = 0;
  virtual TzvResult GetBlobLength(TzvBlobNr aBlobNr, uint32_t& aLength) = 0;
  virtual TzvResult ReadBlob(TzvBlobNr aBlobNr, uint32_t aOffset, uint32_t aLen, TzvStream* aStream) = 0;
  virtual void WriteBlob(TzvBlobNr aBlobNr, uint32_t aOffset, uint32_t aLen, const void* aData) = 0;
};

// A new bit array holding only aBit: its BLOB number. A failing step deletes the new BLOB again.
TzvBlobNr zvBitArrayCreateNew(TzvBitArrayBlobs& aBlobs, uint32_t aBit);
// Sets aBit, extending the BLOB with zero bytes when it ends before the bit's byte; 9729 when it was set already.
void zvBitArraySetBit(TzvBitArrayBlobs& aBlobs, TzvBlobNr aBitArray, uint32_t aBit);
// Clears aBit (9729 when it is not set); true when that was the last bit and the BLOB was deleted.
bool zvBitArrayClearBit(TzvBitArrayBlobs& aBlobs, TzvBlobNr aBitArray, uint32_t aBit);

// Write-only sinks for BLOB reads of the count and of one bitmap byte. They collect what a read writes (up to their
// size, in as many pieces as the read sends); Received tells whether the whole value arrived.
class TzvCountStream : public TzvStream {
public:
  int32_t Read(void*, int32_t) override { return 0; }
  int32_t Write(const void* aBuffer, int32_t aCount) override;
  int64_t Seek(int64_t, TzvSeekOrigin) override { return csReceived; }
  bool Received() const noexcept { return csReceived == 4; }
  uint32_t csCount = 0;

private:
  uint8_t csBytes[4] = {};
  int32_t csReceived = 0;
};

class TzvCurrentByteStream : public TzvStream {
public:
  int32_t Read(void*, int32_t) override { return 0; }
  int32_t Write(const void* aBuffer, int32_t aCount) override;
  int64_t Seek(int64_t, TzvSeekOrigin) override { return cbsReceived; }
  bool Received() const noexcept { return cbsReceived == 1; }
  uint8_t cbsCurrentByte = 0;

private:
  int32_t cbsReceived = 0;
};

class TzvBaseBitArrayStorageHandlerTableEngine : public TzvBaseRegisterableEngine {
public:
  using TFactory = TzvBaseBitArrayStorageHandlerTableEngine* (*)(TzvBitArrayTokenIndexTableEngine* aParent,
                                                                 TzvBaseBitArrayStorageHandlerDescriptor* aDescriptor,
                                                                 TzvBaseTransaction* aTrans);
  using TClassInfo = TzvNamedEngineClassInfo<TFactory>;
  ZV_CLASSINFO(TClassInfo)
  TzvBaseBitArrayStorageHandlerTableEngine(TzvBitArrayTokenIndexTableEngine* aParent,
                                           TzvBaseBitArrayStorageHandlerDescriptor* aDescriptor, TzvBaseTransaction*)
      : bbashBitArrayStorageHandlerDescriptor(aDescriptor), bbashParentBitArrayTokenIndexTableEngine(aParent) {}
  // Nil for a nil descriptor; 15503 "BitArrayStorageHandler" when no engine is registered for it.
  static TzvBaseBitArrayStorageHandlerTableEngine* CreateFor(TzvBitArrayTokenIndexTableEngine* aParent,
                                                             TzvBaseBitArrayStorageHandlerDescriptor* aDescriptor,
                                                             TzvBaseTransaction* aTrans);

  virtual TzvBlobNr CreateNew(TzvBaseTransaction* aTrans, uint32_t aBit) = 0;
  virtual void SetBit(TzvBaseTransaction* aTrans, TzvBlobNr aBitArrayRef, uint32_t aBit) = 0;
  // True when the bit array became empty and was deleted.
  virtual bool ClearBit(TzvBaseTransaction* aTrans, TzvBlobNr aBitArrayRef, uint32_t aBit) = 0;

  TzvBaseBitArrayStorageHandlerDescriptor* BitArrayStorageHandlerDescriptor() const noexcept {
    return bbashBitArrayStorageHandlerDescriptor;
  }
  TzvBitArrayTokenIndexTableEngine* ParentBitArrayTokenIndexTableEngine() const noexcept {
    return bbashParentBitArrayTokenIndexTableEngine;
  }

protected:
  TzvBaseBitArrayStorageHandlerDescriptor* bbashBitArrayStorageHandlerDescriptor;
  TzvBitArrayTokenIndexTableEngine* bbashParentBitArrayTokenIndexTableEngine;
};

// Bit arrays as BLOBs of the full-text table engine's BLOB engine.
class TzvSimpleBitArrayStorageHandlerTableEngine : public TzvBaseBitArrayStorageHandlerTableEngine {
public:
  ZV_CLASSINFO(TClassInfo)
  TzvSimpleBitArrayStorageHandlerTableEngine(TzvBitArrayTokenIndexTableEngine* aParent,
                                             TzvBaseBitArrayStorageHandlerDescriptor* aDescriptor,
                                             TzvBaseTransaction* aTrans);
  TzvBlobNr CreateNew(TzvBaseTransaction* aTrans, uint32_t aBit) override;
  void SetBit(TzvBaseTransaction* aTrans, TzvBlobNr aBitArrayRef, uint32_t aBit) override;
  bool ClearBit(TzvBaseTransaction* aTrans, TzvBlobNr aBitArrayRef, uint32_t aBit) override;
  TzvBaseBlobEngine* BlobEngine() const noexcept { return sbashBlobEngine; }

private:
  TzvBaseBlobEngine* sbashBlobEngine;
};

// The family registries.
extern TzvClassRegistry* gFulltextIndexTableEngineRegistry;
extern TzvClassRegistry* gTokenExtractorTableEngineRegistry;
extern TzvClassRegistry* gTokenFilterTableEngineRegistry;
extern TzvClassRegistry* gTokenIndexTableEngineRegistry;
extern TzvClassRegistry* gBitArrayStorageHandlerTableEngineRegistry;

// Registration of every concrete table-side class under its class name (counted; the end call undoes the last).
void zvseRegisterFulltextTableEngines();
void zvseUnregisterFulltextTableEngines();
