// Full-text token filter descriptors: how the full-text engines split and normalise tokens. A filter hub is an
// ordered list of named filters (a hub is itself a filter, so hubs nest); each item's number is its position in the
// hub that holds it. Filters: separators (one character, or a set of character categories), locale mapping (case),
// string folding (composition) and string replacement. The engines that run them belong to the table storage layer;
// these descriptors fix only their settings, validation, equality and stream form.
//
// Stream form: the item part, then each class level's version (1; another value is refused with 15498) and its own
// fields. A hub writes list start, per entry: entry name, class name, the item's stream; list end. Reading creates
// each entry through AddTokenFilter (so names are validated again) and requires each item's stored number to equal
// its position. The category set travels as 7 raw bytes (bit i = category ordinal i).
//
// The hub and the replace items change without the read-only check (the full-text index builds them while the
// dictionary is being read); the settings of single filters check it.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "zvllConst.h"
#include "zvllException.h"
#include "zvllNames.h"
#include "zvllStreams.h"
#include "zvllStringList.h"
#include "zvllUnicodeCategories.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsdLocaleDescriptor.h"
#include "zvsdStorageEngineDescriptors.h"

ZV_DECLARE_EXCEPTION(EzvFulltextDescriptorException, EzvBaseCustomDescriptorException);
ZV_DECLARE_EXCEPTION(EzvBaseFulltextDictionaryItemException, EzvDictionaryItemException);
ZV_DECLARE_EXCEPTION(EzvFulltextIndexDescriptorException, EzvBaseFulltextDictionaryItemException);
ZV_DECLARE_EXCEPTION(EzvBaseFulltextIndexDictionaryItemException, EzvBaseFulltextDictionaryItemException);
ZV_DECLARE_EXCEPTION(EzvNumberedFulltextIndexDictionaryItemException, EzvBaseFulltextIndexDictionaryItemException);
ZV_DECLARE_EXCEPTION(EzvBaseTokenSourceDescriptorException, EzvNumberedFulltextIndexDictionaryItemException);
ZV_DECLARE_EXCEPTION(EzvBaseTokenIndexDescriptorException, EzvNumberedFulltextIndexDictionaryItemException);
ZV_DECLARE_EXCEPTION(EzvTokenIndexHubDescriptorException, EzvBaseTokenIndexDescriptorException);
ZV_DECLARE_EXCEPTION(EzvBitArrayTokenIndexDescriptorException, EzvBaseTokenIndexDescriptorException);
ZV_DECLARE_EXCEPTION(EzvMainIndexTokenIndexDescriptorException, EzvBaseTokenIndexDescriptorException);
ZV_DECLARE_EXCEPTION(EzvBaseBitArrayStorageHandlerDescriptorException, EzvBaseFulltextIndexDictionaryItemException);
ZV_DECLARE_EXCEPTION(EzvSimpleBitArrayStorageHandlerDescriptorException,
                     EzvBaseBitArrayStorageHandlerDescriptorException);
ZV_DECLARE_EXCEPTION(EzvBaseTokenExtractorDescriptorException, EzvBaseTokenSourceDescriptorException);
ZV_DECLARE_EXCEPTION(EzvTokenExtractorHubDescriptorException, EzvBaseTokenExtractorDescriptorException);
ZV_DECLARE_EXCEPTION(EzvFieldTokenExtractorDescriptorException, EzvBaseTokenExtractorDescriptorException);
ZV_DECLARE_EXCEPTION(EzvBaseTokenFilterDescriptorException, EzvBaseTokenSourceDescriptorException);
ZV_DECLARE_EXCEPTION(EzvTokenFilterHubDescriptorException, EzvBaseTokenFilterDescriptorException);
ZV_DECLARE_EXCEPTION(EzvBaseSeparatorTokenFilterDescriptorException, EzvBaseTokenFilterDescriptorException);
ZV_DECLARE_EXCEPTION(EzvWideCharSeparatorTokenFilterDescriptorException, EzvBaseSeparatorTokenFilterDescriptorException);
ZV_DECLARE_EXCEPTION(EzvCategorySeparatorTokenFilterDescriptorException, EzvBaseSeparatorTokenFilterDescriptorException);
ZV_DECLARE_EXCEPTION(EzvBaseLocaleMappingTokenFilterDescriptorException, EzvBaseTokenFilterDescriptorException);
ZV_DECLARE_EXCEPTION(EzvCustomLocaleMappingTokenFilterDescriptorException,
                     EzvBaseLocaleMappingTokenFilterDescriptorException);
ZV_DECLARE_EXCEPTION(EzvBaseFoldStringTokenFilterDescriptorException, EzvBaseTokenFilterDescriptorException);
ZV_DECLARE_EXCEPTION(EzvCustomFoldStringTokenFilterDescriptorException, EzvBaseFoldStringTokenFilterDescriptorException);
ZV_DECLARE_EXCEPTION(EzvStringReplaceTokenFilterDescriptorException, EzvBaseTokenFilterDescriptorException);

// ---- bases ---------------------------------------------------------------------------------------------------------

class TzvBaseFulltextDictionaryItem : public TzvLocalizedDictionaryItem {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)
  explicit TzvBaseFulltextDictionaryItem(TzvPersistent* aParent) : TzvLocalizedDictionaryItem(aParent) {}
  void SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) override;
  void LoadFromReader(TzvReader& aReader) override;
};

class TzvBaseFulltextIndexDictionaryItem : public TzvBaseFulltextDictionaryItem {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)
  explicit TzvBaseFulltextIndexDictionaryItem(TzvPersistent* aParent) : TzvBaseFulltextDictionaryItem(aParent) {}
  void SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) override;
  void LoadFromReader(TzvReader& aReader) override;
};

// An item of a hub: its number is its position there.
class TzvNumberedFulltextIndexDictionaryItem : public TzvBaseFulltextIndexDictionaryItem {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)
  explicit TzvNumberedFulltextIndexDictionaryItem(TzvPersistent* aParent)
      : TzvBaseFulltextIndexDictionaryItem(aParent) {}
  int32_t Number() const noexcept { return nfidiNumber; }
  void SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) override;
  // The stored number must equal the position the item got when it was added, else 15498.
  void LoadFromReader(TzvReader& aReader) override;

  // Set by the hub that holds the item.
  void SetNumberInHub(int32_t aNumber) noexcept { nfidiNumber = aNumber; }

protected:
  int32_t nfidiNumber = -1;
};

// The entries of a hub: ordered (name, item) pairs, owned; every item's number is its position. Names are
// identifiers unique ignoring case. E is the hub's exception class; aFamilyWord names the family in 15499 texts.
template <class T, class E> class TzvHubEntries {
public:
  TzvHubEntries() = default;
  TzvHubEntries(const TzvHubEntries&) = delete;
  TzvHubEntries& operator=(const TzvHubEntries&) = delete;
  ~TzvHubEntries() { Clear(); }

  int32_t Count() const noexcept { return static_cast<int32_t>(heItems.size()); }
  int32_t IndexOfName(const TzvString& aName) const;
  int32_t IndexOf(const T* aItem) const noexcept;
  // The item at aIndex (ERangeError outside the list) and its entry name.
  T* At(int32_t aIndex) const;
  const TzvString& NameAt(int32_t aIndex) const;
  // Checks aName (10068, 10009), creates an item of aClass below aOwner (a class outside T's family: 15499 with
  // aFamilyWord and the name) and appends it.
  T* Add(TzvDictionaryItem* aOwner, const TzvString& aName, TzvClassRef aClass, std::u16string_view aFamilyWord);
  // Frees the item at aIndex (nothing outside the list); the items behind it are renumbered.
  void RemoveAt(int32_t aIndex);
  // From the last to the first.
  void Clear();
  // Every entry name an identifier (10068), then every item's own check.
  void CheckValid(bool aForBuild) const;
  bool IsEqual(const TzvHubEntries& aOther) const;
  // List start; per entry: entry name, class name, the item's stream; list end.
  void Save(TzvWriter& aWriter, int32_t aClientVersion) const;
  // Reads the list, creating each entry through aAdd(name, class); the class is looked up among the classes
  // registered under aFamily (15499 with aFamilyWord and the entry name when unknown).
  template <class F> void Load(TzvReader& aReader, TzvClassRef aFamily, std::u16string_view aFamilyWord, F&& aAdd);

private:
  std::vector<std::pair<TzvString, T*>> heItems;
};

class TzvBaseTokenSourceDescriptor : public TzvNumberedFulltextIndexDictionaryItem {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)
  explicit TzvBaseTokenSourceDescriptor(TzvPersistent* aParent) : TzvNumberedFulltextIndexDictionaryItem(aParent) {}
  void SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) override;
  void LoadFromReader(TzvReader& aReader) override;
};

// The family of token filters; its descendants are looked up by class name in its own list.
class TzvBaseTokenFilterDescriptor : public TzvBaseTokenSourceDescriptor {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)
  explicit TzvBaseTokenFilterDescriptor(TzvPersistent* aParent) : TzvBaseTokenSourceDescriptor(aParent) {}
  // The entry name in the hub that holds the filter; empty outside a hub.
  TzvString Name() const;
  void SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) override;
  void LoadFromReader(TzvReader& aReader) override;
};
extern TzvClassRegistry* gTokenFilterDescriptorRegistry;

// ---- hub -----------------------------------------------------------------------------------------------------------

class TzvTokenFilterHubDescriptor : public TzvBaseTokenFilterDescriptor {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)
  explicit TzvTokenFilterHubDescriptor(TzvPersistent* aParent) : TzvBaseTokenFilterDescriptor(aParent) {}

  // Appends a filter of aClass (nil: TzvWideCharSeparatorTokenFilterDescriptor) under aName (empty: "Default"). The
  // name must be an identifier (10068 "Invalid name.") not yet in the hub ignoring case (10009).
  TzvBaseTokenFilterDescriptor* AddTokenFilter(const TzvString& aName = TzvString(), TzvClassRef aClass = nullptr);
  // Free the filter found (by identity, name ignoring case, position); the ones behind it are renumbered. Nothing
  // happens when none matches.
  void RemoveTokenFilter(TzvBaseTokenFilterDescriptor* aFilter);
  void RemoveTokenFilter(const TzvString& aName);
  void RemoveTokenFilter(int32_t aIndex);
  // Removes from the last to the first.
  void ClearTokenFilter();

  int32_t TokenFilterCount() const noexcept { return tfhdTokenFilters.Count(); }
  // The entry at aIndex; -1 answers the hub itself; another position raises ERangeError.
  TzvBaseTokenFilterDescriptor* TokenFilter(int32_t aIndex);
  const TzvString& TokenFilterName(int32_t aIndex) const { return tfhdTokenFilters.NameAt(aIndex); }
  // Position of the entry named aName (ignoring case), -1 when none.
  int32_t IndexOfName(const TzvString& aName) const { return tfhdTokenFilters.IndexOfName(aName); }

  void CheckValid(bool aForBuild) override;
  bool IsEqual(const TzvDictionaryItem* aItem) const override;
  void SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) override;
  void LoadFromReader(TzvReader& aReader) override;

private:
  TzvHubEntries<TzvBaseTokenFilterDescriptor, EzvTokenFilterHubDescriptorException> tfhdTokenFilters;
};

// ---- extractors ----------------------------------------------------------------------------------------------------

class TzvFieldsDescriptor;
class TzvFieldDescriptor;

// Where token text comes from. Each extractor has its own filter hub, created with it.
class TzvBaseTokenExtractorDescriptor : public TzvBaseTokenSourceDescriptor {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)
  explicit TzvBaseTokenExtractorDescriptor(TzvPersistent* aParent);
  ~TzvBaseTokenExtractorDescriptor() override;

  // The entry name in the hub that holds the extractor; empty outside a hub.
  TzvString Name() const;
  TzvTokenFilterHubDescriptor* TokenFilterHub() const noexcept { return btedTokenFilterHub; }

  void CheckValid(bool aForBuild) override;
  bool IsEqual(const TzvDictionaryItem* aItem) const override;
  void SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) override;
  void LoadFromReader(TzvReader& aReader) override;

private:
  TzvTokenFilterHubDescriptor* btedTokenFilterHub;
};
extern TzvClassRegistry* gTokenExtractorDescriptorRegistry;

class TzvTokenExtractorHubDescriptor : public TzvBaseTokenExtractorDescriptor {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)
  explicit TzvTokenExtractorHubDescriptor(TzvPersistent* aParent) : TzvBaseTokenExtractorDescriptor(aParent) {}

  // Appends an extractor of aClass (nil: TzvFieldTokenExtractorDescriptor) named aName: an identifier (an empty name
  // is invalid, 10068) not yet in the hub ignoring case (10009).
  TzvBaseTokenExtractorDescriptor* AddTokenExtractor(const TzvString& aName, TzvClassRef aClass = nullptr);
  // The name is trimmed; an empty one takes the name of field aFieldNumber when the record layout is known (a number
  // outside it: 9999 "Invalid field number: %d"). A failing field number removes the extractor again.
  TzvBaseTokenExtractorDescriptor* AddFieldTokenExtractor(int32_t aFieldNumber, const TzvString& aName = TzvString(),
                                                          TzvClassRef aClass = nullptr);
  // A nested hub (nil: TzvTokenExtractorHubDescriptor).
  TzvBaseTokenExtractorDescriptor* AddTokenExtractorHub(const TzvString& aName, TzvClassRef aClass = nullptr);
  void RemoveTokenExtractor(TzvBaseTokenExtractorDescriptor* aExtractor);
  void RemoveTokenExtractor(const TzvString& aName);
  void RemoveTokenExtractor(int32_t aIndex);
  void ClearTokenExtractor();

  int32_t TokenExtractorCount() const noexcept { return tehdTokenExtractors.Count(); }
  // -1 answers the hub itself.
  TzvBaseTokenExtractorDescriptor* TokenExtractor(int32_t aIndex);
  const TzvString& TokenExtractorName(int32_t aIndex) const { return tehdTokenExtractors.NameAt(aIndex); }

  void CheckValid(bool aForBuild) override;
  bool IsEqual(const TzvDictionaryItem* aItem) const override;
  void SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) override;
  void LoadFromReader(TzvReader& aReader) override;

private:
  TzvHubEntries<TzvBaseTokenExtractorDescriptor, EzvTokenExtractorHubDescriptorException> tehdTokenExtractors;
};

// Tokens from one record field. The number follows field moves; removing the field is refused while it is used.
class TzvFieldTokenExtractorDescriptor : public TzvBaseTokenExtractorDescriptor {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)
  explicit TzvFieldTokenExtractorDescriptor(TzvPersistent* aParent);
  ~TzvFieldTokenExtractorDescriptor() override;

  int32_t FieldNumber() const noexcept { return ftedFieldNumber; }
  // -1 is always accepted; another value must be a field of the record layout when it is known (9999).
  void SetFieldNumber(int32_t aValue);
  // The record field, nil for -1 or without a record layout.
  TzvFieldDescriptor* Field();

  void FieldChangeNotification(bool aBefore, int32_t aOldField, int32_t aNewField) override;
  void CheckValid(bool aForBuild) override;
  bool IsEqual(const TzvDictionaryItem* aItem) const override;
  void SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) override;
  void LoadFromReader(TzvReader& aReader) override;

private:
  TzvFieldsDescriptor* RelatedFields();
  void CheckFieldNumber(int32_t aValue);
  int32_t ftedFieldNumber = -1;
};

// ---- token indexes -------------------------------------------------------------------------------------------------

// Where tokens are stored. Each token index has its own filter hub. The concrete token indexes (bit-array and
// main-index) register in this family's list.
class TzvBaseTokenIndexDescriptor : public TzvNumberedFulltextIndexDictionaryItem {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)
  explicit TzvBaseTokenIndexDescriptor(TzvPersistent* aParent);
  ~TzvBaseTokenIndexDescriptor() override;

  TzvString Name() const;
  TzvTokenFilterHubDescriptor* TokenFilterHub() const noexcept { return btidTokenFilterHub; }
  // Forwarded to the filter hub after the read-only check.
  TzvBaseTokenFilterDescriptor* AddTokenFilter(const TzvString& aName = TzvString(), TzvClassRef aClass = nullptr);
  void RemoveTokenFilter(const TzvString& aName);
  void ClearTokenFilter();

  void CheckValid(bool aForBuild) override;
  bool IsEqual(const TzvDictionaryItem* aItem) const override;
  void SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) override;
  void LoadFromReader(TzvReader& aReader) override;

private:
  TzvTokenFilterHubDescriptor* btidTokenFilterHub;
};
extern TzvClassRegistry* gTokenIndexDescriptorRegistry;

class TzvTokenIndexHubDescriptor : public TzvBaseTokenIndexDescriptor {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)
  explicit TzvTokenIndexHubDescriptor(TzvPersistent* aParent) : TzvBaseTokenIndexDescriptor(aParent) {}

  // Appends a token index of aClass (nil: TzvBitArrayTokenIndexDescriptor) named aName (empty: "Default"; 10068,
  // 10009; a class outside the family: 15499).
  TzvBaseTokenIndexDescriptor* AddTokenIndex(const TzvString& aName = TzvString(), TzvClassRef aClass = nullptr);
  void RemoveTokenIndex(TzvBaseTokenIndexDescriptor* aTokenIndex);
  void RemoveTokenIndex(const TzvString& aName);
  void RemoveTokenIndex(int32_t aIndex);
  void ClearTokenIndex();
  int32_t TokenIndexCount() const noexcept { return tihdTokenIndexes.Count(); }
  // -1 answers the hub itself.
  TzvBaseTokenIndexDescriptor* TokenIndex(int32_t aIndex) {
    return aIndex == -1 ? this : tihdTokenIndexes.At(aIndex);
  }
  const TzvString& TokenIndexName(int32_t aIndex) const { return tihdTokenIndexes.NameAt(aIndex); }

  void CheckValid(bool aForBuild) override;
  bool IsEqual(const TzvDictionaryItem* aItem) const override;
  void SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) override;
  void LoadFromReader(TzvReader& aReader) override;

private:
  TzvHubEntries<TzvBaseTokenIndexDescriptor, EzvTokenIndexHubDescriptorException> tihdTokenIndexes;
};

// Where a bit-array token index keeps its bit arrays.
class TzvBaseBitArrayStorageHandlerDescriptor : public TzvBaseFulltextIndexDictionaryItem {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)
  explicit TzvBaseBitArrayStorageHandlerDescriptor(TzvPersistent* aParent)
      : TzvBaseFulltextIndexDictionaryItem(aParent) {}
};
extern TzvClassRegistry* gBitArrayStorageHandlerDescriptorRegistry;

// Bit arrays in the full-text descriptor's BLOB storage: its check adds the default BLOB descriptor when missing.
class TzvSimpleBitArrayStorageHandlerDescriptor : public TzvBaseBitArrayStorageHandlerDescriptor {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)
  using TzvBaseBitArrayStorageHandlerDescriptor::TzvBaseBitArrayStorageHandlerDescriptor;
  void CheckValid(bool aForBuild) override;
};

class TzvFulltextDescriptor;
class TzvFulltextIndexDescriptor;

// Tokens kept as keys of B*-tree indexes in the full-text descriptor's indices descriptor, named
// "<full-text index>$<token index>" (and "...$Reverse" for word endings); the token index finds them by name.
class TzvBitArrayTokenIndexDescriptor : public TzvBaseTokenIndexDescriptor {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)
  explicit TzvBitArrayTokenIndexDescriptor(TzvPersistent* aParent) : TzvBaseTokenIndexDescriptor(aParent) {}
  // Removes its indexes from the indices descriptor.
  ~TzvBitArrayTokenIndexDescriptor() override;

  TzvIndexDescriptor* AddIndex(int32_t aFileNumber, TzvClassRef aKeyClass = nullptr, TzvClassRef aIndexClass = nullptr);
  TzvIndexDescriptor* AddReverseIndex(int32_t aFileNumber, TzvClassRef aKeyClass = nullptr,
                                      TzvClassRef aIndexClass = nullptr);
  void RemoveIndex();
  void RemoveReverseIndex();
  // Nil when absent (also after the full-text or token index was renamed).
  TzvIndexDescriptor* IndexDescriptor();
  TzvIndexDescriptor* ReverseIndexDescriptor();
  TzvString IndexName() const;
  TzvString ReverseIndexName() const { return IndexName() + u"$Reverse"; }

  TzvBaseBitArrayStorageHandlerDescriptor* AddBitArrayStorageHandler(TzvClassRef aClass = nullptr);
  void RemoveBitArrayStorageHandler();
  TzvBaseBitArrayStorageHandlerDescriptor* BitArrayStorageHandler() const noexcept { return batidBitArrayStorageHandler; }

  int32_t MaxTokenSize() const noexcept { return batidMaxTokenSize; }
  // Clamped to 1 .. 1024.
  void SetMaxTokenSize(int32_t aValue);
  bool PerFieldIndex() const noexcept { return batidPerFieldIndex; }
  void SetPerFieldIndex(bool aValue);
  bool PerLocationIndex() const noexcept { return batidPerLocationIndex; }
  void SetPerLocationIndex(bool aValue);
  bool SegmentIndex() const noexcept { return batidSegmentIndex; }
  void SetSegmentIndex(bool aValue);

  // The key descriptors of both indexes (10004 "Invalid descriptor." for another class) take this index's
  // settings and locale; with an index and no storage handler the default handler is added; then its check runs.
  void CheckValid(bool aForBuild) override;
  bool IsEqual(const TzvDictionaryItem* aItem) const override;
  void SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) override;
  void LoadFromReader(TzvReader& aReader) override;

private:
  TzvFulltextDescriptor* Fulltext() const;
  TzvIndexDescriptor* AddNamedIndex(const TzvString& aName, bool aReverse, int32_t aFileNumber, TzvClassRef aKeyClass,
                                    TzvClassRef aIndexClass);
  TzvIndexDescriptor* FindIndex(const TzvString& aName);
  void RemoveNamedIndex(const TzvString& aName);
  void SyncKey(TzvIndexDescriptor* aIndex, bool aReverse);

  TzvBaseBitArrayStorageHandlerDescriptor* batidBitArrayStorageHandler = nullptr;
  int32_t batidMaxTokenSize = 20;
  bool batidPerFieldIndex = false;
  bool batidPerLocationIndex = true;
  bool batidSegmentIndex = false;
};

// Tokens kept in an index of the table itself whose key is a main-index token key.
class TzvMainIndexTokenIndexDescriptor : public TzvBaseTokenIndexDescriptor {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)
  explicit TzvMainIndexTokenIndexDescriptor(TzvPersistent* aParent);
  ~TzvMainIndexTokenIndexDescriptor() override;

  int32_t MainIndexNumber() const noexcept { return mitidMainIndexNumber; }
  // A value >= 0 must name a main index (9997 "Index does not exist.") with a main-index token key (10004).
  void SetMainIndexNumber(int32_t aValue);
  TzvIndexDescriptor* MainIndex();
  bool IgnoreCase() const noexcept { return mitidIgnoreCase; }
  void SetIgnoreCase(bool aValue);

  void IndexChangeNotification(bool aBefore, int32_t aOldIndex, int32_t aNewIndex) override;
  // The number as for the setter (a negative one fails with 9997 when the table has main indices); the key
  // descriptor then takes this index's locale and flags (NORM_IGNORECASE added with IgnoreCase).
  void CheckValid(bool aForBuild) override;
  bool IsEqual(const TzvDictionaryItem* aItem) const override;
  void SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) override;
  void LoadFromReader(TzvReader& aReader) override;

private:
  TzvIndexDescriptor* CheckedIndex(int32_t aNumber);
  int32_t mitidMainIndexNumber = -1;
  bool mitidIgnoreCase = true;
};

// ---- full-text index -----------------------------------------------------------------------------------------------

class TzvIndexDescriptor;

// One full-text index: a name, a location index (a unique index of the table over one 32-bit unsigned or
// auto-increment field, which places a record for the full-text storage) and the extractor, filter and token index
// hubs. The location index number follows index moves; removing that index is refused while it is used.
class TzvFulltextIndexDescriptor : public TzvBaseFulltextDictionaryItem {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)
  // Unnamed, without location index: for the class factory, followed by Init.
  explicit TzvFulltextIndexDescriptor(TzvPersistent* aParent);
  ~TzvFulltextIndexDescriptor() override;

  // aName must be an identifier (10068 "Invalid name."); a negative aLocationIndexNumber takes the default location
  // index (the default index when it is valid, else the first valid one); the number must then be valid (10004
  // "Invalid location index (%d)").
  void Init(const TzvString& aName, int32_t aLocationIndexNumber);

  const TzvString& Name() const noexcept { return fidName; }
  int32_t LocationIndexNumber() const noexcept { return fidLocationIndexNumber; }
  void SetLocationIndexNumber(int32_t aValue);
  // The location index, checked as above.
  TzvIndexDescriptor* LocationIndex();
  // Whether index aNumber of the table's main indices can be a location index.
  bool IsValidLocationIndex(int32_t aNumber);

  TzvTokenExtractorHubDescriptor* TokenExtractorHub() const noexcept { return fidTokenExtractorHub; }
  TzvTokenFilterHubDescriptor* TokenFilterHub() const noexcept { return fidTokenFilterHub; }
  TzvTokenIndexHubDescriptor* TokenIndexHub() const noexcept { return fidTokenIndexHub; }

  // Forwarded to the hubs after the read-only check.
  TzvBaseTokenExtractorDescriptor* AddTokenExtractor(const TzvString& aName, TzvClassRef aClass = nullptr);
  TzvBaseTokenExtractorDescriptor* AddFieldTokenExtractor(int32_t aFieldNumber, const TzvString& aName = TzvString(),
                                                          TzvClassRef aClass = nullptr);
  void RemoveTokenExtractor(const TzvString& aName);
  TzvBaseTokenFilterDescriptor* AddTokenFilter(const TzvString& aName = TzvString(), TzvClassRef aClass = nullptr);
  void RemoveTokenFilter(const TzvString& aName);
  TzvBaseTokenIndexDescriptor* AddTokenIndex(const TzvString& aName = TzvString(), TzvClassRef aClass = nullptr);
  void RemoveTokenIndex(const TzvString& aName);

  void IndexChangeNotification(bool aBefore, int32_t aOldIndex, int32_t aNewIndex) override;
  void CheckValid(bool aForBuild) override;
  bool IsEqual(const TzvDictionaryItem* aItem) const override;
  void SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) override;
  void LoadFromReader(TzvReader& aReader) override;

private:
  class TzvMainIndicesDescriptor* MainIndices();
  int32_t DefaultLocationIndex();
  void CheckLocationIndex(int32_t aNumber);

  TzvString fidName;
  int32_t fidLocationIndexNumber = -1;
  TzvTokenExtractorHubDescriptor* fidTokenExtractorHub;
  TzvTokenFilterHubDescriptor* fidTokenFilterHub;
  TzvTokenIndexHubDescriptor* fidTokenIndexHub;
};

// ---- the "Fulltext" custom descriptor ------------------------------------------------------------------------------

// The index descriptors that hold the token indexes' B*-trees.
class TzvTokenIndicesDescriptor : public TzvBaseIndicesDescriptor {
public:
  ZV_CLASSINFO(TzvIndicesClassInfo)
  TzvTokenIndicesDescriptor(TzvPersistent* aParent, const TzvString& aHeaderSection)
      : TzvBaseIndicesDescriptor(aParent, aHeaderSection) {}
};

inline constexpr std::u16string_view zvcFulltextDescriptorName = u"Fulltext";
inline constexpr std::string_view zvcFulltextBlobName = "Fulltext$Blob";
inline constexpr std::u16string_view zvcFulltextIndicesName = u"Fulltext$Indices";

// A table's full-text indexes, kept as its custom descriptor named "Fulltext", with the BLOB and index descriptors
// of their storage. The list of full-text indexes changes without the read-only check.
class TzvFulltextDescriptor : public TzvBaseCustomDescriptor {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)
  explicit TzvFulltextDescriptor(TzvPersistent* aParent) : TzvBaseCustomDescriptor(aParent) {}
  TzvFulltextDescriptor(TzvPersistent* aParent, const TzvString& aName) : TzvBaseCustomDescriptor(aParent, aName) {}
  ~TzvFulltextDescriptor() override;

  // An empty name becomes "Default"; a name already used ignoring case raises 10009; aClass nil:
  // TzvFulltextIndexDescriptor.
  TzvFulltextIndexDescriptor* AddFulltextIndex(const TzvString& aName, TzvClassRef aClass = nullptr,
                                               int32_t aLocationIndexNumber = -1);
  void RemoveFulltextIndex(TzvFulltextIndexDescriptor* aDescriptor);
  void RemoveFulltextIndex(int32_t aIndex);
  void RemoveFulltextIndex(const TzvString& aName);
  int32_t FulltextIndexCount() const noexcept { return static_cast<int32_t>(ftdFulltextIndices.size()); }
  TzvFulltextIndexDescriptor* FulltextIndex(int32_t aIndex) const;

  // Replace any present one by a new one of aClass (nil: TzvHeapBlobDescriptor / TzvTokenIndicesDescriptor) named
  // "Fulltext$Blob" / "Fulltext$Indices".
  TzvBaseBlobDescriptor* AddBlobDescriptor(TzvClassRef aClass = nullptr);
  void RemoveBlobDescriptor();
  TzvBaseIndicesDescriptor* AddIndicesDescriptor(TzvClassRef aClass = nullptr);
  void RemoveIndicesDescriptor();
  TzvBaseBlobDescriptor* BlobDescriptor() const noexcept { return ftdBlobDescriptor; }
  TzvBaseIndicesDescriptor* IndicesDescriptor() const noexcept { return ftdIndicesDescriptor; }
  // The indices descriptor, created on first use.
  TzvBaseIndicesDescriptor* ForceIndicesDescriptor();

  bool FindRelatedDescriptorOfType(TzvClassRef aType, TzvDictionaryItem*& aDescriptor,
                                   TzvDictionaryItem* aFrom = nullptr) override;
  void CheckValid(bool aForBuild) override;
  bool IsEqual(const TzvDictionaryItem* aItem) const override;
  void SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) override;
  void LoadFromReader(TzvReader& aReader) override;

private:
  void FreeIndices() noexcept;
  std::vector<TzvFulltextIndexDescriptor*> ftdFulltextIndices;
  TzvBaseBlobDescriptor* ftdBlobDescriptor = nullptr;
  TzvBaseIndicesDescriptor* ftdIndicesDescriptor = nullptr;
};

// The table's custom descriptor named "Fulltext" when it is of aClass (nil: TzvFulltextDescriptor); nil otherwise.
TzvFulltextDescriptor* GetFulltextDescriptor(TzvDictionaryItem* aTableDescriptor, TzvClassRef aClass = nullptr);

// ---- separators ----------------------------------------------------------------------------------------------------

class TzvBaseSeparatorTokenFilterDescriptor : public TzvBaseTokenFilterDescriptor {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)
  explicit TzvBaseSeparatorTokenFilterDescriptor(TzvPersistent* aParent) : TzvBaseTokenFilterDescriptor(aParent) {}
  int32_t SeparatorDistance() const noexcept { return bstfsSeparatorDistance; }
  void SetSeparatorDistance(int32_t aValue);
  bool IsEqual(const TzvDictionaryItem* aItem) const override;
  void SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) override;
  void LoadFromReader(TzvReader& aReader) override;

private:
  int32_t bstfsSeparatorDistance = 1;
};

class TzvWideCharSeparatorTokenFilterDescriptor : public TzvBaseSeparatorTokenFilterDescriptor {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)
  explicit TzvWideCharSeparatorTokenFilterDescriptor(TzvPersistent* aParent)
      : TzvBaseSeparatorTokenFilterDescriptor(aParent) {}
  char16_t SeparatorChar() const noexcept { return wcstfsSeparatorChar; }
  void SetSeparatorChar(char16_t aValue);
  bool IsEqual(const TzvDictionaryItem* aItem) const override;
  void SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) override;
  void LoadFromReader(TzvReader& aReader) override;

private:
  char16_t wcstfsSeparatorChar = u' ';
};

// Separators and spaces, brackets, quotes and other punctuation; connector and dash punctuation (the underscore, the
// hyphen) stay inside tokens.
inline constexpr TzvCharacterCategories zvDefaultSeparatorCategories{
    TzvCharacterCategory::ccSeparatorSpace,        TzvCharacterCategory::ccSeparatorLine,
    TzvCharacterCategory::ccSeparatorParagraph,    TzvCharacterCategory::ccPunctuationOpen,
    TzvCharacterCategory::ccPunctuationClose,      TzvCharacterCategory::ccPunctuationInitialQuote,
    TzvCharacterCategory::ccPunctuationFinalQuote, TzvCharacterCategory::ccPunctuationOther,
    TzvCharacterCategory::ccSegmentSeparator,      TzvCharacterCategory::ccWhiteSpace,
    TzvCharacterCategory::ccSpaceOther};

class TzvCategorySeparatorTokenFilterDescriptor : public TzvBaseSeparatorTokenFilterDescriptor {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)
  explicit TzvCategorySeparatorTokenFilterDescriptor(TzvPersistent* aParent)
      : TzvBaseSeparatorTokenFilterDescriptor(aParent) {}
  TzvCharacterCategories SeparatorCategories() const noexcept { return cstfsSeparatorCategories; }
  void SetSeparatorCategories(TzvCharacterCategories aValue);
  bool IsEqual(const TzvDictionaryItem* aItem) const override;
  void SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) override;
  void LoadFromReader(TzvReader& aReader) override;

private:
  TzvCharacterCategories cstfsSeparatorCategories = zvDefaultSeparatorCategories;
};

// ---- locale mapping and string folding -----------------------------------------------------------------------------

class TzvBaseLocaleMappingTokenFilterDescriptor : public TzvBaseTokenFilterDescriptor {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)
  explicit TzvBaseLocaleMappingTokenFilterDescriptor(TzvPersistent* aParent) : TzvBaseTokenFilterDescriptor(aParent) {}
  // Locale mapping flags.
  virtual uint32_t Flags() const = 0;
  bool IsEqual(const TzvDictionaryItem* aItem) const override;
  void SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) override;
  void LoadFromReader(TzvReader& aReader) override;
};

class TzvLowercaseLocaleMappingTokenFilterDescriptor : public TzvBaseLocaleMappingTokenFilterDescriptor {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)
  using TzvBaseLocaleMappingTokenFilterDescriptor::TzvBaseLocaleMappingTokenFilterDescriptor;
  uint32_t Flags() const override { return 0x100; }
};

class TzvUppercaseLocaleMappingTokenFilterDescriptor : public TzvBaseLocaleMappingTokenFilterDescriptor {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)
  using TzvBaseLocaleMappingTokenFilterDescriptor::TzvBaseLocaleMappingTokenFilterDescriptor;
  uint32_t Flags() const override { return 0x200; }
};

class TzvCustomLocaleMappingTokenFilterDescriptor : public TzvBaseLocaleMappingTokenFilterDescriptor {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)
  using TzvBaseLocaleMappingTokenFilterDescriptor::TzvBaseLocaleMappingTokenFilterDescriptor;
  uint32_t Flags() const override { return clmtfdFlags; }
  void SetFlags(uint32_t aValue);
  void SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) override;
  void LoadFromReader(TzvReader& aReader) override;

private:
  uint32_t clmtfdFlags = 0;
};

class TzvBaseFoldStringTokenFilterDescriptor : public TzvBaseTokenFilterDescriptor {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)
  explicit TzvBaseFoldStringTokenFilterDescriptor(TzvPersistent* aParent) : TzvBaseTokenFilterDescriptor(aParent) {}
  // String folding flags.
  virtual uint32_t Flags() const = 0;
  bool IsEqual(const TzvDictionaryItem* aItem) const override;
  void SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) override;
  void LoadFromReader(TzvReader& aReader) override;
};

class TzvPreComposeFoldStringTokenFilterDescriptor : public TzvBaseFoldStringTokenFilterDescriptor {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)
  using TzvBaseFoldStringTokenFilterDescriptor::TzvBaseFoldStringTokenFilterDescriptor;
  uint32_t Flags() const override { return 0x20; }
};

class TzvDecomposeFoldStringTokenFilterDescriptor : public TzvBaseFoldStringTokenFilterDescriptor {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)
  using TzvBaseFoldStringTokenFilterDescriptor::TzvBaseFoldStringTokenFilterDescriptor;
  uint32_t Flags() const override { return 0x40; }
};

class TzvCustomFoldStringTokenFilterDescriptor : public TzvBaseFoldStringTokenFilterDescriptor {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)
  using TzvBaseFoldStringTokenFilterDescriptor::TzvBaseFoldStringTokenFilterDescriptor;
  uint32_t Flags() const override { return cfstfdFlags; }
  void SetFlags(uint32_t aValue);
  void SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) override;
  void LoadFromReader(TzvReader& aReader) override;

private:
  uint32_t cfstfdFlags = 0;
};

// ---- string replacement --------------------------------------------------------------------------------------------

enum class TzvStringReplaceKind : uint8_t { srkWhole = 0, srkOne = 1, srkAll = 2 };

struct TzvStringReplaceTokenFilterItem {
  TzvString srtfiOldPattern;
  TzvString srtfiNewPattern;
  TzvStringReplaceKind srtfiReplaceKind = TzvStringReplaceKind::srkWhole;
  bool srtfiIgnoreCase = false;
  bool operator==(const TzvStringReplaceTokenFilterItem&) const = default;
};

class TzvStringReplaceTokenFilterDescriptor : public TzvBaseTokenFilterDescriptor {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)
  explicit TzvStringReplaceTokenFilterDescriptor(TzvPersistent* aParent) : TzvBaseTokenFilterDescriptor(aParent) {}

  // Appends an item and answers its position.
  int32_t AddItem(const TzvString& aOldPattern, const TzvString& aNewPattern, TzvStringReplaceKind aReplaceKind,
                  bool aIgnoreCase);
  // Exchanges the two items.
  void MoveItem(int32_t aFrom, int32_t aTo);
  void RemoveItem(int32_t aIndex);
  int32_t ItemCount() const noexcept { return static_cast<int32_t>(srtfdItems.size()); }
  // A position outside the list raises EzvStringReplaceTokenFilterDescriptorException without result code,
  // "Index out of bounds: %d".
  const TzvStringReplaceTokenFilterItem& Item(int32_t aIndex) const;
  void SetOldPattern(int32_t aIndex, const TzvString& aValue);
  void SetNewPattern(int32_t aIndex, const TzvString& aValue);
  void SetReplaceKind(int32_t aIndex, TzvStringReplaceKind aValue);
  void SetIgnoreCase(int32_t aIndex, bool aValue);

  bool IsEqual(const TzvDictionaryItem* aItem) const override;
  void SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) override;
  void LoadFromReader(TzvReader& aReader) override;

private:
  TzvStringReplaceTokenFilterItem& At(int32_t aIndex);
  std::vector<TzvStringReplaceTokenFilterItem> srtfdItems;
};

// ---- TzvHubEntries -------------------------------------------------------------------------------------------------

template <class T, class E> int32_t TzvHubEntries<T, E>::IndexOfName(const TzvString& aName) const {
  for (size_t i = 0; i < heItems.size(); ++i)
    if (zvCompareTextOrdinal(heItems[i].first, aName) == 0) return static_cast<int32_t>(i);
  return -1;
}

template <class T, class E> int32_t TzvHubEntries<T, E>::IndexOf(const T* aItem) const noexcept {
  for (size_t i = 0; i < heItems.size(); ++i)
    if (heItems[i].second == aItem) return static_cast<int32_t>(i);
  return -1;
}

template <class T, class E> T* TzvHubEntries<T, E>::At(int32_t aIndex) const {
  if (aIndex < 0 || aIndex >= Count()) throw ERangeError(zvFormat(u"Index out of bounds: %d", {aIndex}));
  return heItems[static_cast<size_t>(aIndex)].second;
}

template <class T, class E> const TzvString& TzvHubEntries<T, E>::NameAt(int32_t aIndex) const {
  if (aIndex < 0 || aIndex >= Count()) throw ERangeError(zvFormat(u"Index out of bounds: %d", {aIndex}));
  return heItems[static_cast<size_t>(aIndex)].first;
}

template <class T, class E>
T* TzvHubEntries<T, E>::Add(TzvDictionaryItem* aOwner, const TzvString& aName, TzvClassRef aClass,
                            std::u16string_view aFamilyWord) {
  if (zvCheckValidIdent(aName, zvrcInvalidName, false, false) != 0) throw E(zvrcInvalidName);
  if (IndexOfName(aName) >= 0) throw E(zvrcNameNotUnique);
  T* item = nullptr;
  if (aClass != nullptr && aClass->InheritsFrom(&T::zvClassInfo)) {
    TzvObject* created = aClass->CreateInstance(aOwner);
    item = dynamic_cast<T*>(created);
    if (item == nullptr && created != nullptr) created->Destroy();
  }
  if (item == nullptr)
    throw E(zvrcUnsupportedDictionaryDescriptor, u"%s class is not supported: %s", {aFamilyWord, aName});
  item->SetNumberInHub(Count());
  try {
    heItems.emplace_back(aName, item);
  } catch (...) {
    item->Free();
    throw;
  }
  return item;
}

template <class T, class E> void TzvHubEntries<T, E>::RemoveAt(int32_t aIndex) {
  if (aIndex < 0 || aIndex >= Count()) return;
  // Freed while its entry still stands: an item that cleans up by its name (a token index removing its B*-tree
  // indexes) still finds it.
  heItems[static_cast<size_t>(aIndex)].second->Free();
  heItems.erase(heItems.begin() + aIndex);
  for (size_t i = static_cast<size_t>(aIndex); i < heItems.size(); ++i)
    heItems[i].second->SetNumberInHub(static_cast<int32_t>(i));
}

template <class T, class E> void TzvHubEntries<T, E>::Clear() {
  while (!heItems.empty())
    RemoveAt(Count() - 1);
}

template <class T, class E> void TzvHubEntries<T, E>::CheckValid(bool aForBuild) const {
  for (const auto& [name, item] : heItems) {
    if (zvCheckValidIdent(name, zvrcInvalidName, false, false) != 0) throw E(zvrcInvalidName);
    item->CheckValid(aForBuild);
  }
}

template <class T, class E> bool TzvHubEntries<T, E>::IsEqual(const TzvHubEntries& aOther) const {
  if (aOther.heItems.size() != heItems.size()) return false;
  for (size_t i = 0; i < heItems.size(); ++i)
    if (!TzvDictionaryItem::CheckEqual(heItems[i].second, aOther.heItems[i].second)) return false;
  return true;
}

template <class T, class E> void TzvHubEntries<T, E>::Save(TzvWriter& aWriter, int32_t aClientVersion) const {
  aWriter.WriteListBegin();
  for (const auto& [name, item] : heItems) {
    aWriter.WriteString(name);
    aWriter.WriteString(item->ClassName());
    item->SaveToWriter(aWriter, aClientVersion);
  }
  aWriter.WriteListEnd();
}

template <class T, class E>
template <class F>
void TzvHubEntries<T, E>::Load(TzvReader& aReader, TzvClassRef aFamily, std::u16string_view aFamilyWord, F&& aAdd) {
  Clear();
  aReader.ReadListBegin();
  while (!aReader.EndOfList()) {
    const TzvString name = aReader.ReadString();
    const TzvString className = aReader.ReadString();
    TzvClassRef cls = TzvBaseRegisterableDescriptor::FindDescriptorClass(aFamily, className);
    if (cls == nullptr)
      throw E(zvrcUnsupportedDictionaryDescriptor, u"%s class is not supported: %s", {aFamilyWord, name});
    aAdd(name, cls)->LoadFromReader(aReader);
  }
  aReader.ReadListEnd();
}
