/*
 * Carries the text locale of dictionary items from setting or stream, through validation, to the
 * test whether the sort tables have changed since the build. A descriptor keeps two version
 * records: one that CheckValid captures for a build and that travels with the stream, and one
 * fetched from the system on first need and dropped when the locale changes. Items own at most one
 * descriptor and otherwise ask their ancestors; ActivateCache freezes that answer together with
 * its code page. Locale 0 means "no locale" throughout and switches off the code page, validation
 * and version steps.
 */
#include "zvsdLocaleDescriptor.h"

#include <atomic>
#include <cerrno>

#include "zvllConst.h"
#include "zvllException.h"
#include "zvllOSError.h"

TzvClassRegistry* gLocaleDescriptorRegistry = nullptr;

namespace {

// An owner that is not a TzvPersistent, or is null, gives the descriptor a null parent.
TzvObject* CreateLocaleDescriptor(TzvObject* aOwner) {
  return new TzvLocaleDescriptor(dynamic_cast<TzvPersistent*>(aOwner));
}

} // namespace

ZV_DEFINE_CLASSINFO(TzvLocaleDescriptor, TzvRegisterableClassInfo,
                    (u"TzvLocaleDescriptor", &TzvDictionaryItem::zvClassInfo, &CreateLocaleDescriptor,
                     &gLocaleDescriptorRegistry));
ZV_DEFINE_CLASSINFO(TzvLocalizedDictionaryItem, TzvRegisterableClassInfo,
                    (u"TzvLocalizedDictionaryItem", &TzvDictionaryItem::zvClassInfo, nullptr));

namespace {

[[noreturn]] void LocaleRangeError() {
  throw ERangeError(u"Range check error");
}

// All four fields have to match; a difference in the custom version GUID alone already counts as
// another version.
bool SameVersion(const TzvNLSVersionInfoEx& a, const TzvNLSVersionInfoEx& b) {
  return a.dwNLSVersion == b.dwNLSVersion && a.dwDefinedVersion == b.dwDefinedVersion &&
         a.dwEffectiveId == b.dwEffectiveId && a.guidCustomVersion == b.guidCustomVersion;
}

} // namespace

// ---- TzvLocaleDescriptor -------------------------------------------------------------------------------------------

TzvLocaleDescriptor::TzvLocaleDescriptor(TzvPersistent* aParent) : TzvDictionaryItem(aParent) {
  SetLocale(zvLOCALE_SYSTEM_DEFAULT);
}

TzvLocaleDescriptor::~TzvLocaleDescriptor() {
  DiscardCurrentVersion();
}

void TzvLocaleDescriptor::DiscardCurrentVersion() noexcept {
  // The exchange empties the slot before the delete, so two callers cannot free the same record. A
  // thread still comparing with the record is not held off: the locale may change only when no
  // version test is running.
  delete std::atomic_ref<TzvNLSVersionInfoEx*>(ldNLSVersionInfoCurrent).exchange(nullptr);
}

void TzvLocaleDescriptor::SetLocale(uint32_t aValue) {
  CheckReadOnly();
  const uint32_t locale = aValue == 0 ? 0 : ConvertDefaultLocale(aValue);
  // The current sort-table version belongs to the old locale.
  if (locale != ldLocale) DiscardCurrentVersion();
  ldLocale = locale;
}

// Builds the word anew from the separate booleans on each call. Ignoring nonspacing marks together
// with string sort gives 0x2 | 0x1000 = 0x1002.
uint32_t TzvLocaleDescriptor::Flags() const noexcept {
  uint32_t flags = 0;
  if (ldIgnoreNonSpace) flags |= zvNORM_IGNORENONSPACE;
  if (ldIgnoreSymbols) flags |= zvNORM_IGNORESYMBOLS;
  if (ldUseStringSort) flags |= zvSORT_STRINGSORT;
  if (ldIgnoreKanaType) flags |= zvNORM_IGNOREKANATYPE;
  if (ldIgnoreWidth) flags |= zvNORM_IGNOREWIDTH;
  return flags;
}

// Replaces all five settings at once: a bit missing from aValue clears its setting. 0x10004 turns
// on IgnoreKanaType and IgnoreSymbols and turns off the other three.
void TzvLocaleDescriptor::SetFlags(uint32_t aValue) {
  CheckReadOnly();
  ldIgnoreNonSpace = (aValue & zvNORM_IGNORENONSPACE) != 0;
  ldIgnoreSymbols = (aValue & zvNORM_IGNORESYMBOLS) != 0;
  ldUseStringSort = (aValue & zvSORT_STRINGSORT) != 0;
  ldIgnoreKanaType = (aValue & zvNORM_IGNOREKANATYPE) != 0;
  ldIgnoreWidth = (aValue & zvNORM_IGNOREWIDTH) != 0;
}

uint16_t TzvLocaleDescriptor::CompareCodepage() const {
  if (ldLocale == 0) return 0;
  const int32_t codePage = LCIDToCodePage(ldLocale);
  if (codePage < 0) {
    // The locale is unknown to the code-page table: the platform's empty answer.
    errno = EINVAL;
    zvRaiseLastOSError();
  }
  // Checked before the narrowing: 65536 would turn into 0, which callers read as "no code page".
  if (codePage > 65535) LocaleRangeError();
  return static_cast<uint16_t>(codePage);
}

// Zero stands for "no override". With an override the locale is not looked up at all, so a locale
// without a code page of its own raises no error here.
uint16_t TzvLocaleDescriptor::StorageCodepage() const {
  return ldOverrideStorageCodepage != 0 ? ldOverrideStorageCodepage : CompareCodepage();
}

bool TzvLocaleDescriptor::CurrentLocaleVersionEqualToBuildVersion() {
  if (ldLocale == 0 || ldNLSVersionInfoBuild == nullptr) return true;
  std::atomic_ref<TzvNLSVersionInfoEx*> slot(ldNLSVersionInfoCurrent);
  // The acquire load pairs with the release in the exchange below, so a thread that sees the
  // pointer also sees the filled record.
  TzvNLSVersionInfoEx* current = slot.load(std::memory_order_acquire);
  if (current == nullptr) {
    // Filled completely while still private to this thread. Several threads may fetch at the same
    // time; one result is published.
    auto* fetched = new TzvNLSVersionInfoEx();
    // An unknown locale leaves the record zero, which never equals a recorded version: indices are rebuilt.
    GetNLSVersionCompareString(ldLocale, *fetched);
    TzvNLSVersionInfoEx* expected = nullptr;
    // On failure the exchange puts the pointer of the winning thread into expected; this thread
    // then drops its own record and uses that one.
    if (slot.compare_exchange_strong(expected, fetched, std::memory_order_acq_rel)) {
      current = fetched;
    } else {
      delete fetched;
      current = expected;
    }
  }
  return SameVersion(*current, *ldNLSVersionInfoBuild);
}

// Two descriptors with the same locale and flags, one with override 1252 and one without, are
// compareable but not equal under IsEqual.
bool TzvLocaleDescriptor::IsCompareable(const TzvLocaleDescriptor* aOther) const {
  return TzvDictionaryItem::IsEqual(aOther) && ldLocale == aOther->ldLocale && Flags() == aOther->Flags();
}

// The base test has to pass before the cast. The recorded build version takes no part, so a
// rebuild under newer sort tables does not make a descriptor unequal.
bool TzvLocaleDescriptor::IsEqual(const TzvDictionaryItem* aItem) const {
  if (!TzvDictionaryItem::IsEqual(aItem)) return false;
  const auto* other = static_cast<const TzvLocaleDescriptor*>(aItem);
  return IsCompareable(other) && ldOverrideStorageCodepage == other->ldOverrideStorageCodepage;
}

// More than a check when aForBuild is set: it then records the current sort-table version. Both
// validations come first, so a refused locale or code page leaves the earlier record untouched.
void TzvLocaleDescriptor::CheckValid(bool aForBuild) {
  TzvDictionaryItem::CheckValid(aForBuild);
  if (ldLocale != 0 && !zvIsValidLocale(ldLocale))
    throw EzvLocaleDescriptorException(zvrcInvalidLanguageDriver, u"Locale not supported/installed: %d",
                                       {static_cast<int32_t>(ldLocale)});
  if (ldOverrideStorageCodepage != 0 && !zvIsValidCodepage(ldOverrideStorageCodepage))
    throw EzvLocaleDescriptorException(zvrcInvalidLanguageDriver, u"Invalid codepage: %d",
                                       {static_cast<int32_t>(ldOverrideStorageCodepage)});
  if (!aForBuild) return;
  if (!zvDisable30900LocaleFixes && ldLocale != 0) {
    // An existing record is reused but zeroed before the fetch, so a failed fetch cannot leave the
    // values of an earlier build.
    if (ldNLSVersionInfoBuild == nullptr) ldNLSVersionInfoBuild = std::make_unique<TzvNLSVersionInfoEx>();
    *ldNLSVersionInfoBuild = TzvNLSVersionInfoEx();
    GetNLSVersionCompareString(ldLocale, *ldNLSVersionInfoBuild);
  } else {
    // Without a record the later version test answers true and the stream carries none.
    ldNLSVersionInfoBuild.reset();
  }
}

void TzvLocaleDescriptor::SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) {
  if (aClientVersion < zvcDictItemVersion3ClientVersion)
    throw EzvLocaleDescriptorException(zvrcIncompatibleServerVersion);
  TzvDictionaryItem::SaveToWriter(aWriter, aClientVersion);
  // A client at 30899 gets layout 1, one at 30900 gets layout 2 unless the locale fixes are
  // disabled. Layout 1 ends after the code page, so a version recorded in memory is not passed on.
  const int32_t version = aClientVersion < zvcLocaleVersion2ClientVersion || zvDisable30900LocaleFixes ? 1 : 2;
  aWriter.WriteInteger(version);
  aWriter.WriteInteger(static_cast<int32_t>(ldLocale));
  // The order of these five booleans is part of the stream format and has to match LoadFromReader;
  // it differs from the order in Flags.
  aWriter.WriteBoolean(ldIgnoreKanaType);
  aWriter.WriteBoolean(ldIgnoreNonSpace);
  aWriter.WriteBoolean(ldIgnoreSymbols);
  aWriter.WriteBoolean(ldIgnoreWidth);
  aWriter.WriteBoolean(ldUseStringSort);
  aWriter.WriteInteger(static_cast<int32_t>(ldOverrideStorageCodepage));
  if (version == 2) {
    const TzvNLSVersionInfoEx* build = ldNLSVersionInfoBuild.get();
    aWriter.WriteBoolean(build != nullptr);
    if (build != nullptr) {
      aWriter.WriteInteger(static_cast<int32_t>(build->dwNLSVersion));
      aWriter.WriteInteger(static_cast<int32_t>(build->dwDefinedVersion));
      aWriter.WriteInteger(static_cast<int32_t>(build->dwEffectiveId));
      aWriter.WriteGuid(build->guidCustomVersion);
    }
  }
}

void TzvLocaleDescriptor::LoadFromReader(TzvReader& aReader) {
  TzvDictionaryItem::LoadFromReader(aReader);
  const int32_t version = aReader.ReadInteger();
  if (version < 1 || version > 2) throw EzvLocaleDescriptorException(zvrcIncompatibleStream);
  ldVersion = version;
  // Stored as read: a stored default-locale id stays what it was.
  const auto locale = static_cast<uint32_t>(aReader.ReadInteger());
  // Has to come before the assignment, while the old locale is still there to compare with.
  if (locale != ldLocale) DiscardCurrentVersion();
  ldLocale = locale;
  ldIgnoreKanaType = aReader.ReadBoolean();
  ldIgnoreNonSpace = aReader.ReadBoolean();
  ldIgnoreSymbols = aReader.ReadBoolean();
  ldIgnoreWidth = aReader.ReadBoolean();
  ldUseStringSort = aReader.ReadBoolean();
  const int32_t codePage = aReader.ReadInteger();
  // The stream holds a 32-bit integer; without this check 65537 would be narrowed to code page 1.
  if (codePage < 0 || codePage > 65535) LocaleRangeError();
  ldOverrideStorageCodepage = static_cast<uint16_t>(codePage);
  // The test of version comes first because layout 1 has no presence boolean; reading one would
  // consume data that follows the descriptor.
  if (version == 2 && aReader.ReadBoolean()) {
    if (ldNLSVersionInfoBuild == nullptr) ldNLSVersionInfoBuild = std::make_unique<TzvNLSVersionInfoEx>();
    ldNLSVersionInfoBuild->dwNLSVersion = static_cast<uint32_t>(aReader.ReadInteger());
    ldNLSVersionInfoBuild->dwDefinedVersion = static_cast<uint32_t>(aReader.ReadInteger());
    ldNLSVersionInfoBuild->dwEffectiveId = static_cast<uint32_t>(aReader.ReadInteger());
    ldNLSVersionInfoBuild->guidCustomVersion = aReader.ReadGuid();
  } else {
    // Drops a record left from before the load, which does not belong to the locale just read.
    ldNLSVersionInfoBuild.reset();
  }
}

// ---- TzvLocalizedDictionaryItem ------------------------------------------------------------------------------------

TzvLocalizedDictionaryItem::TzvLocalizedDictionaryItem(TzvPersistent* aParent) : TzvDictionaryItem(aParent) {}

TzvLocalizedDictionaryItem::~TzvLocalizedDictionaryItem() {
  // Frees the own descriptor alone; the cached pointer may refer to one owned by an ancestor.
  zvFreeAndNil(ldiLocaleDescriptor);
}

// An active cache wins even when it holds null, so the ancestors are not searched again.
TzvLocaleDescriptor* TzvLocalizedDictionaryItem::ldiGetUsedLocaleDescriptor() {
  if (CacheActive()) return ldiCachedLocaleDescriptor;
  if (ldiLocaleDescriptor != nullptr) return ldiLocaleDescriptor;
  return InheritedLocaleDescriptor();
}

TzvLocaleDescriptor* TzvLocalizedDictionaryItem::InheritedLocaleDescriptor() {
  // The item base's search goes up the ancestors; the first localized one answers with its used descriptor.
  TzvDictionaryItem* found = nullptr;
  // The qualified call is essential: the override in this class would ask for the used descriptor,
  // which comes back here when there is no own one, without end. A true result may still deliver
  // null.
  if (!TzvDictionaryItem::FindRelatedDescriptorOfType(&TzvLocaleDescriptor::zvClassInfo, found)) return nullptr;
  return static_cast<TzvLocaleDescriptor*>(found);
}

bool TzvLocalizedDictionaryItem::FindRelatedDescriptorOfType(TzvClassRef aType, TzvDictionaryItem*& aDescriptor,
                                                             TzvDictionaryItem* aFrom) {
  if (aType != nullptr && aType->InheritsFrom(&TzvLocaleDescriptor::zvClassInfo)) {
    aDescriptor = UsedLocaleDescriptor();
    return true;
  }
  return TzvDictionaryItem::FindRelatedDescriptorOfType(aType, aDescriptor, aFrom);
}

uint16_t TzvLocalizedDictionaryItem::UsedStorageCodePage() {
  if (CacheActive()) return ldiCachedStorageCodePage;
  TzvLocaleDescriptor* used = UsedLocaleDescriptor();
  return used != nullptr ? used->StorageCodepage() : 0;
}

void TzvLocalizedDictionaryItem::ActivateCache() {
  if (!CacheActive()) {
    // Both values are worked out before either is stored. If StorageCodepage raises, the cached
    // fields stay as they were and the base activation below is not reached.
    TzvLocaleDescriptor* used = UsedLocaleDescriptor();
    const uint16_t codePage = used != nullptr ? used->StorageCodepage() : 0;
    ldiCachedLocaleDescriptor = used;
    ldiCachedStorageCodePage = codePage;
  }
  TzvDictionaryItem::ActivateCache();
}

void TzvLocalizedDictionaryItem::CheckValid(bool aForBuild) {
  TzvDictionaryItem::CheckValid(aForBuild);
  if (ldiLocaleDescriptor != nullptr) ldiLocaleDescriptor->CheckValid(aForBuild);
}

bool TzvLocalizedDictionaryItem::IsEqual(const TzvDictionaryItem* aItem) const {
  if (!TzvDictionaryItem::IsEqual(aItem)) return false;
  const auto* other = static_cast<const TzvLocalizedDictionaryItem*>(aItem);
  // Compares the own descriptors, not the used ones: a locale inherited from an ancestor does not
  // count.
  return CheckEqual(ldiLocaleDescriptor, other->ldiLocaleDescriptor);
}

TzvLocaleDescriptor* TzvLocalizedDictionaryItem::AddLocaleDescriptor(TzvClassRef aClass) {
  CheckReadOnly();
  // The old descriptor goes first, so pointers to it become invalid and a class refused below
  // leaves the item without an own descriptor.
  zvFreeAndNil(ldiLocaleDescriptor);
  if (aClass == nullptr || aClass == &TzvLocaleDescriptor::zvClassInfo) {
    ldiLocaleDescriptor = new TzvLocaleDescriptor(this);
  } else {
    // A class outside the locale descriptor family is not instantiated; its null result leads to
    // the same error as a failed cast.
    TzvObject* created =
        aClass->InheritsFrom(&TzvLocaleDescriptor::zvClassInfo) ? aClass->CreateInstance(this) : nullptr;
    auto* descriptor = dynamic_cast<TzvLocaleDescriptor*>(created);
    if (descriptor == nullptr) {
      // The rejected object is not yet held by the item and has to be destroyed before the throw.
      if (created != nullptr) created->Destroy();
      throw EzvLocaleizedDictionaryItemException(zvrcUnsupportedDictionaryDescriptor, u"%s class is not supported: %s",
                                                 {std::u16string_view(u"LocaleDescriptor"), aClass->Name()});
    }
    ldiLocaleDescriptor = descriptor;
  }
  return ldiLocaleDescriptor;
}

void TzvLocalizedDictionaryItem::RemoveLocaleDescriptor() {
  CheckReadOnly();
  zvFreeAndNil(ldiLocaleDescriptor);
}

void TzvLocalizedDictionaryItem::SaveLocaleToWriter(TzvWriter& aWriter, int32_t aClientVersion) {
  if (aClientVersion < zvcDictItemVersion3ClientVersion)
    throw EzvLocaleizedDictionaryItemException(zvrcIncompatibleServerVersion);
  aWriter.WriteInteger(1);
  aWriter.WriteBoolean(ldiLocaleDescriptor != nullptr);
  if (ldiLocaleDescriptor != nullptr) {
    // The class name precedes the content because loading must create the right class before that
    // class can read its own data.
    aWriter.WriteString(ldiLocaleDescriptor->ClassName());
    ldiLocaleDescriptor->SaveToWriter(aWriter, aClientVersion);
  }
}

void TzvLocalizedDictionaryItem::LoadLocaleFromReader(TzvReader& aReader) {
  if (aReader.ReadInteger() != 1) throw EzvLocaleizedDictionaryItemException(zvrcIncompatibleStream);
  if (!aReader.ReadBoolean()) return;
  const TzvString className = aReader.ReadString();
  // Resolved before AddLocaleDescriptor runs, so an unknown name raises while the item is still
  // unchanged.
  TzvClassRef cls = FindDescriptorClass(&TzvLocaleDescriptor::zvClassInfo, className);
  if (cls == nullptr)
    throw EzvLocaleizedDictionaryItemException(zvrcUnsupportedDictionaryDescriptor, u"%s class is not supported: %s",
                                               {std::u16string_view(u"LocaleDescriptor"), className});
  AddLocaleDescriptor(cls)->LoadFromReader(aReader);
}
