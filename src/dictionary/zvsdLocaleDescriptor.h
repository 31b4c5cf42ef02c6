// The locale under which a table's text is compared and stored (TzvLocaleDescriptor: LCID, comparison flags,
// storage code page, the sort-table version recorded at build time), and the base of items that may carry one
// (TzvLocalizedDictionaryItem), which otherwise inherit the locale of the nearest ancestor that has one.
#pragma once

#include <cstdint>
#include <memory>

#include "zvllLocale.h"
#include "zvsdDictionaryItem.h"

// Client version from which the locale part records the sort-table version.
inline constexpr int32_t zvcLocaleVersion2ClientVersion = 30900;

// Comparison flag bits of TzvLocaleDescriptor::Flags.
inline constexpr uint32_t zvNORM_IGNORENONSPACE = 0x2;
inline constexpr uint32_t zvNORM_IGNORESYMBOLS = 0x4;
inline constexpr uint32_t zvSORT_STRINGSORT = 0x1000;
inline constexpr uint32_t zvNORM_IGNOREKANATYPE = 0x10000;
inline constexpr uint32_t zvNORM_IGNOREWIDTH = 0x20000;
// The system default locale identifier.
inline constexpr uint32_t zvLOCALE_SYSTEM_DEFAULT = 2048;

class TzvLocaleDescriptor : public TzvDictionaryItem {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)

  // Locale: the conversion of the system default locale; no flags, no override, no recorded version.
  explicit TzvLocaleDescriptor(TzvPersistent* aParent);
  ~TzvLocaleDescriptor() override;

  int32_t Version() const noexcept { return ldVersion; }

  uint32_t Locale() const noexcept { return ldLocale; }
  // Checks read-only; 0 stays 0, other values go through ConvertDefaultLocale.
  void SetLocale(uint32_t aValue);
  bool IgnoreKanaType() const noexcept { return ldIgnoreKanaType; }
  void SetIgnoreKanaType(bool aValue) noexcept { ldIgnoreKanaType = aValue; }
  bool IgnoreNonSpace() const noexcept { return ldIgnoreNonSpace; }
  void SetIgnoreNonSpace(bool aValue) noexcept { ldIgnoreNonSpace = aValue; }
  bool IgnoreSymbols() const noexcept { return ldIgnoreSymbols; }
  void SetIgnoreSymbols(bool aValue) noexcept { ldIgnoreSymbols = aValue; }
  bool IgnoreWidth() const noexcept { return ldIgnoreWidth; }
  void SetIgnoreWidth(bool aValue) noexcept { ldIgnoreWidth = aValue; }
  bool UseStringSort() const noexcept { return ldUseStringSort; }
  void SetUseStringSort(bool aValue) noexcept { ldUseStringSort = aValue; }
  uint16_t OverrideStorageCodepage() const noexcept { return ldOverrideStorageCodepage; }
  void SetOverrideStorageCodepage(uint16_t aValue) noexcept { ldOverrideStorageCodepage = aValue; }
  bool IsDefaultStringLiteralLocale() const noexcept { return ldIsDefaultStringLiteralLocale; }
  void SetIsDefaultStringLiteralLocale(bool aValue) noexcept { ldIsDefaultStringLiteralLocale = aValue; }

  // The comparison flags as the platform's flag word; the setter checks read-only and ignores other bits.
  uint32_t Flags() const noexcept;
  void SetFlags(uint32_t aValue);

  // The locale's default ANSI code page; 0 without a locale. A locale without one raises the OS error.
  uint16_t CompareCodepage() const;
  // OverrideStorageCodepage when set, else CompareCodepage.
  uint16_t StorageCodepage() const;

  // The sort-table version recorded at build time; nil when none.
  const TzvNLSVersionInfoEx* BuildVersion() const noexcept { return ldNLSVersionInfoBuild.get(); }
  // True without a locale or a recorded version, else whether the system's current version equals it. Safe on a
  // descriptor shared by several threads (the current version is fetched once and published atomically).
  bool CurrentLocaleVersionEqualToBuildVersion();

  // Equal item parts, locale and comparison flags (the storage code page does not matter).
  bool IsCompareable(const TzvLocaleDescriptor* aOther) const;

  void CheckValid(bool aForBuild) override;
  bool IsEqual(const TzvDictionaryItem* aItem) const override;
  void SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) override;
  void LoadFromReader(TzvReader& aReader) override;

private:
  void DiscardCurrentVersion() noexcept;

  int32_t ldVersion = 0;
  uint32_t ldLocale = 0;
  bool ldIgnoreKanaType = false;
  bool ldIgnoreNonSpace = false;
  bool ldIgnoreSymbols = false;
  bool ldIgnoreWidth = false;
  bool ldUseStringSort = false;
  uint16_t ldOverrideStorageCodepage = 0;
  bool ldIsDefaultStringLiteralLocale = false;
  TzvNLSVersionInfoEx* ldNLSVersionInfoCurrent = nullptr;
  std::unique_ptr<TzvNLSVersionInfoEx> ldNLSVersionInfoBuild;
};

// The registry variable of the locale descriptor family.
extern TzvClassRegistry* gLocaleDescriptorRegistry;

class TzvLocalizedDictionaryItem : public TzvDictionaryItem {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)

  explicit TzvLocalizedDictionaryItem(TzvPersistent* aParent);
  ~TzvLocalizedDictionaryItem() override;

  // ---- virtual operations added, in slot order ----
  virtual TzvLocaleDescriptor* ldiGetUsedLocaleDescriptor();
  virtual TzvLocaleDescriptor* InheritedLocaleDescriptor();
  // A client below 20000 is refused with 12039.
  virtual void SaveLocaleToWriter(TzvWriter& aWriter, int32_t aClientVersion);
  // The caller removes the old descriptor first.
  virtual void LoadLocaleFromReader(TzvReader& aReader);

  void ActivateCache() override;
  // A locale descriptor type is answered here, "found" even when no descriptor is used (nil); the search stops.
  bool FindRelatedDescriptorOfType(TzvClassRef aType, TzvDictionaryItem*& aDescriptor,
                                   TzvDictionaryItem* aFrom = nullptr) override;
  void CheckValid(bool aForBuild) override;
  bool IsEqual(const TzvDictionaryItem* aItem) const override;

  TzvLocaleDescriptor* LocaleDescriptor() const noexcept { return ldiLocaleDescriptor; }
  TzvLocaleDescriptor* UsedLocaleDescriptor() { return ldiGetUsedLocaleDescriptor(); }
  uint16_t UsedStorageCodePage();

  // Checks read-only and replaces the own descriptor by a new one of aClass (default TzvLocaleDescriptor).
  TzvLocaleDescriptor* AddLocaleDescriptor(TzvClassRef aClass = nullptr);
  void RemoveLocaleDescriptor();

private:
  TzvLocaleDescriptor* ldiLocaleDescriptor = nullptr;
  TzvLocaleDescriptor* ldiCachedLocaleDescriptor = nullptr;
  uint16_t ldiCachedStorageCodePage = 0;
};
