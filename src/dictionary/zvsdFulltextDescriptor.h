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

#include "zvllUnicodeCategories.h"
#include "zvsdLocaleDescriptor.h"

ZV_DECLARE_EXCEPTION(EzvBaseFulltextDictionaryItemException, EzvDictionaryItemException);
ZV_DECLARE_EXCEPTION(EzvBaseFulltextIndexDictionaryItemException, EzvBaseFulltextDictionaryItemException);
ZV_DECLARE_EXCEPTION(EzvNumberedFulltextIndexDictionaryItemException, EzvBaseFulltextIndexDictionaryItemException);
ZV_DECLARE_EXCEPTION(EzvBaseTokenSourceDescriptorException, EzvNumberedFulltextIndexDictionaryItemException);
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

protected:
  friend class TzvTokenFilterHubDescriptor;
  int32_t nfidiNumber = -1;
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
  ~TzvTokenFilterHubDescriptor() override;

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

  int32_t TokenFilterCount() const noexcept { return static_cast<int32_t>(tfhdTokenFilters.size()); }
  // The entry at aIndex; -1 answers the hub itself; another position raises ERangeError.
  TzvBaseTokenFilterDescriptor* TokenFilter(int32_t aIndex);
  const TzvString& TokenFilterName(int32_t aIndex) const;
  // Position of the entry named aName (ignoring case), -1 when none.
  int32_t IndexOfName(const TzvString& aName) const;

  void CheckValid(bool aForBuild) override;
  bool IsEqual(const TzvDictionaryItem* aItem) const override;
  void SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) override;
  void LoadFromReader(TzvReader& aReader) override;

private:
  void RemoveAt(size_t aIndex);
  std::vector<std::pair<TzvString, TzvBaseTokenFilterDescriptor*>> tfhdTokenFilters;
};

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
