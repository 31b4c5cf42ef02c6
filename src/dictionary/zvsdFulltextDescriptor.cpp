/*
 * Keeps the full-text part of a table's dictionary: which fulltext indexes exist, where their
 * tokens come from, how tokens are filtered and where they are stored. A TzvFulltextDescriptor
 * owns the fulltext indexes plus an optional blob and an optional indices descriptor; a fulltext
 * index owns three hubs, which are trees of extractors, filters and token indexes. CheckValid
 * walks that tree and also completes it, copying settings into index keys and adding absent parts.
 * Fields and main indexes are referred to by number and followed through change notifications.
 * Loading reads exactly the order saving wrote, and needs the table's main indices in place.
 */
#include "zvsdFulltextDescriptor.h"

#include <algorithm>

#include "zvllConst.h"
#include "zvllException.h"
#include "zvllNames.h"
#include "zvllStreams.h"
#include "zvllStringList.h"
#include "zvsdFieldDescriptor.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdIndexDescriptor.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsdKeyDescriptor.h"
#include "zvsdTableDescriptor.h"
#include "zvsdTokenKeyDescriptor.h"

// One registry pointer per family of replaceable classes. Their addresses go into the class infos
// of the four family base classes below. Being constant-initialised, they are already null before
// any class info is constructed, in whatever order the translation units start up.
TzvClassRegistry* gTokenFilterDescriptorRegistry = nullptr;
TzvClassRegistry* gTokenExtractorDescriptorRegistry = nullptr;
TzvClassRegistry* gTokenIndexDescriptorRegistry = nullptr;
TzvClassRegistry* gBitArrayStorageHandlerDescriptorRegistry = nullptr;

namespace {

// Creation function handed to the class infos below. The owner arrives as a plain TzvObject and is
// cast back to the parent type the constructors take; an owner that is not a TzvPersistent becomes
// a null parent, not an error.
template <class T> TzvObject* CreateOf(TzvObject* aOwner) {
  return new T(dynamic_cast<TzvPersistent*>(aOwner));
}

// Reads the version number that a class level wrote after its base class's data. E is the
// exception of the level being read, so a bad stream names the class at which it went wrong. Each
// level has its own number, so one level's layout can change without touching the others; any
// value other than 1 is refused.
template <class E> void ReadVersion1(TzvReader& aReader) {
  if (aReader.ReadInteger() != 1) throw E(zvrcIncompatibleStream);
}

// Stands in for an empty name when a token filter, a token index or a fulltext index is added.
// Token extractors do not use it: their name is passed on as given or taken from the field.
const TzvString cDefaultEntryName = u"Default";

} // namespace

// These definitions link each class to its parent's class info, which InheritsFrom checks and the
// lookup by class name depend on. The argument after the parent is the creation function; nullptr
// there marks a base type that supplies none. The base classes of filters, extractors, token
// indexes and storage handlers also pass the address of their family's registry.
ZV_DEFINE_CLASSINFO(TzvBaseFulltextDictionaryItem, TzvRegisterableClassInfo,
                    (u"TzvBaseFulltextDictionaryItem", &TzvLocalizedDictionaryItem::zvClassInfo, nullptr));
ZV_DEFINE_CLASSINFO(TzvBaseFulltextIndexDictionaryItem, TzvRegisterableClassInfo,
                    (u"TzvBaseFulltextIndexDictionaryItem", &TzvBaseFulltextDictionaryItem::zvClassInfo, nullptr));
ZV_DEFINE_CLASSINFO(TzvNumberedFulltextIndexDictionaryItem, TzvRegisterableClassInfo,
                    (u"TzvNumberedFulltextIndexDictionaryItem", &TzvBaseFulltextIndexDictionaryItem::zvClassInfo,
                     nullptr));
ZV_DEFINE_CLASSINFO(TzvBaseTokenSourceDescriptor, TzvRegisterableClassInfo,
                    (u"TzvBaseTokenSourceDescriptor", &TzvNumberedFulltextIndexDictionaryItem::zvClassInfo, nullptr));
ZV_DEFINE_CLASSINFO(TzvBaseTokenFilterDescriptor, TzvRegisterableClassInfo,
                    (u"TzvBaseTokenFilterDescriptor", &TzvBaseTokenSourceDescriptor::zvClassInfo, nullptr,
                     &gTokenFilterDescriptorRegistry));
namespace {
// An indices descriptor is built from a parent and a section name, so it cannot use CreateOf,
// which passes only an owner.
TzvBaseIndicesDescriptor* CreateTokenIndices(TzvPersistent* aParent, const TzvString& aSection) {
  return new TzvTokenIndicesDescriptor(aParent, aSection);
}
} // namespace

ZV_DEFINE_CLASSINFO(TzvTokenIndicesDescriptor, TzvIndicesClassInfo,
                    (u"TzvTokenIndicesDescriptor", &TzvBaseIndicesDescriptor::zvClassInfo, &CreateTokenIndices));
ZV_DEFINE_CLASSINFO(TzvFulltextDescriptor, TzvRegisterableClassInfo,
                    (u"TzvFulltextDescriptor", &TzvBaseCustomDescriptor::zvClassInfo, &CreateOf<TzvFulltextDescriptor>));
ZV_DEFINE_CLASSINFO(TzvFulltextIndexDescriptor, TzvRegisterableClassInfo,
                    (u"TzvFulltextIndexDescriptor", &TzvBaseFulltextDictionaryItem::zvClassInfo,
                     &CreateOf<TzvFulltextIndexDescriptor>));
ZV_DEFINE_CLASSINFO(TzvBaseTokenIndexDescriptor, TzvRegisterableClassInfo,
                    (u"TzvBaseTokenIndexDescriptor", &TzvNumberedFulltextIndexDictionaryItem::zvClassInfo, nullptr,
                     &gTokenIndexDescriptorRegistry));
ZV_DEFINE_CLASSINFO(TzvTokenIndexHubDescriptor, TzvRegisterableClassInfo,
                    (u"TzvTokenIndexHubDescriptor", &TzvBaseTokenIndexDescriptor::zvClassInfo,
                     &CreateOf<TzvTokenIndexHubDescriptor>));
ZV_DEFINE_CLASSINFO(TzvBaseBitArrayStorageHandlerDescriptor, TzvRegisterableClassInfo,
                    (u"TzvBaseBitArrayStorageHandlerDescriptor", &TzvBaseFulltextIndexDictionaryItem::zvClassInfo,
                     nullptr, &gBitArrayStorageHandlerDescriptorRegistry));
ZV_DEFINE_CLASSINFO(TzvSimpleBitArrayStorageHandlerDescriptor, TzvRegisterableClassInfo,
                    (u"TzvSimpleBitArrayStorageHandlerDescriptor",
                     &TzvBaseBitArrayStorageHandlerDescriptor::zvClassInfo,
                     &CreateOf<TzvSimpleBitArrayStorageHandlerDescriptor>));
ZV_DEFINE_CLASSINFO(TzvBitArrayTokenIndexDescriptor, TzvRegisterableClassInfo,
                    (u"TzvBitArrayTokenIndexDescriptor", &TzvBaseTokenIndexDescriptor::zvClassInfo,
                     &CreateOf<TzvBitArrayTokenIndexDescriptor>));
ZV_DEFINE_CLASSINFO(TzvMainIndexTokenIndexDescriptor, TzvRegisterableClassInfo,
                    (u"TzvMainIndexTokenIndexDescriptor", &TzvBaseTokenIndexDescriptor::zvClassInfo,
                     &CreateOf<TzvMainIndexTokenIndexDescriptor>));
ZV_DEFINE_CLASSINFO(TzvBaseTokenExtractorDescriptor, TzvRegisterableClassInfo,
                    (u"TzvBaseTokenExtractorDescriptor", &TzvBaseTokenSourceDescriptor::zvClassInfo, nullptr,
                     &gTokenExtractorDescriptorRegistry));
ZV_DEFINE_CLASSINFO(TzvTokenExtractorHubDescriptor, TzvRegisterableClassInfo,
                    (u"TzvTokenExtractorHubDescriptor", &TzvBaseTokenExtractorDescriptor::zvClassInfo,
                     &CreateOf<TzvTokenExtractorHubDescriptor>));
ZV_DEFINE_CLASSINFO(TzvFieldTokenExtractorDescriptor, TzvRegisterableClassInfo,
                    (u"TzvFieldTokenExtractorDescriptor", &TzvBaseTokenExtractorDescriptor::zvClassInfo,
                     &CreateOf<TzvFieldTokenExtractorDescriptor>));
ZV_DEFINE_CLASSINFO(TzvTokenFilterHubDescriptor, TzvRegisterableClassInfo,
                    (u"TzvTokenFilterHubDescriptor", &TzvBaseTokenFilterDescriptor::zvClassInfo,
                     &CreateOf<TzvTokenFilterHubDescriptor>));
ZV_DEFINE_CLASSINFO(TzvBaseSeparatorTokenFilterDescriptor, TzvRegisterableClassInfo,
                    (u"TzvBaseSeparatorTokenFilterDescriptor", &TzvBaseTokenFilterDescriptor::zvClassInfo, nullptr));
ZV_DEFINE_CLASSINFO(TzvWideCharSeparatorTokenFilterDescriptor, TzvRegisterableClassInfo,
                    (u"TzvWideCharSeparatorTokenFilterDescriptor", &TzvBaseSeparatorTokenFilterDescriptor::zvClassInfo,
                     &CreateOf<TzvWideCharSeparatorTokenFilterDescriptor>));
ZV_DEFINE_CLASSINFO(TzvCategorySeparatorTokenFilterDescriptor, TzvRegisterableClassInfo,
                    (u"TzvCategorySeparatorTokenFilterDescriptor", &TzvBaseSeparatorTokenFilterDescriptor::zvClassInfo,
                     &CreateOf<TzvCategorySeparatorTokenFilterDescriptor>));
ZV_DEFINE_CLASSINFO(TzvBaseLocaleMappingTokenFilterDescriptor, TzvRegisterableClassInfo,
                    (u"TzvBaseLocaleMappingTokenFilterDescriptor", &TzvBaseTokenFilterDescriptor::zvClassInfo,
                     nullptr));
ZV_DEFINE_CLASSINFO(TzvLowercaseLocaleMappingTokenFilterDescriptor, TzvRegisterableClassInfo,
                    (u"TzvLowercaseLocaleMappingTokenFilterDescriptor",
                     &TzvBaseLocaleMappingTokenFilterDescriptor::zvClassInfo,
                     &CreateOf<TzvLowercaseLocaleMappingTokenFilterDescriptor>));
ZV_DEFINE_CLASSINFO(TzvUppercaseLocaleMappingTokenFilterDescriptor, TzvRegisterableClassInfo,
                    (u"TzvUppercaseLocaleMappingTokenFilterDescriptor",
                     &TzvBaseLocaleMappingTokenFilterDescriptor::zvClassInfo,
                     &CreateOf<TzvUppercaseLocaleMappingTokenFilterDescriptor>));
ZV_DEFINE_CLASSINFO(TzvCustomLocaleMappingTokenFilterDescriptor, TzvRegisterableClassInfo,
                    (u"TzvCustomLocaleMappingTokenFilterDescriptor",
                     &TzvBaseLocaleMappingTokenFilterDescriptor::zvClassInfo,
                     &CreateOf<TzvCustomLocaleMappingTokenFilterDescriptor>));
ZV_DEFINE_CLASSINFO(TzvBaseFoldStringTokenFilterDescriptor, TzvRegisterableClassInfo,
                    (u"TzvBaseFoldStringTokenFilterDescriptor", &TzvBaseTokenFilterDescriptor::zvClassInfo, nullptr));
ZV_DEFINE_CLASSINFO(TzvPreComposeFoldStringTokenFilterDescriptor, TzvRegisterableClassInfo,
                    (u"TzvPreComposeFoldStringTokenFilterDescriptor",
                     &TzvBaseFoldStringTokenFilterDescriptor::zvClassInfo,
                     &CreateOf<TzvPreComposeFoldStringTokenFilterDescriptor>));
ZV_DEFINE_CLASSINFO(TzvDecomposeFoldStringTokenFilterDescriptor, TzvRegisterableClassInfo,
                    (u"TzvDecomposeFoldStringTokenFilterDescriptor",
                     &TzvBaseFoldStringTokenFilterDescriptor::zvClassInfo,
                     &CreateOf<TzvDecomposeFoldStringTokenFilterDescriptor>));
ZV_DEFINE_CLASSINFO(TzvCustomFoldStringTokenFilterDescriptor, TzvRegisterableClassInfo,
                    (u"TzvCustomFoldStringTokenFilterDescriptor", &TzvBaseFoldStringTokenFilterDescriptor::zvClassInfo,
                     &CreateOf<TzvCustomFoldStringTokenFilterDescriptor>));
ZV_DEFINE_CLASSINFO(TzvStringReplaceTokenFilterDescriptor, TzvRegisterableClassInfo,
                    (u"TzvStringReplaceTokenFilterDescriptor", &TzvBaseTokenFilterDescriptor::zvClassInfo,
                     &CreateOf<TzvStringReplaceTokenFilterDescriptor>));

// ---- bases ---------------------------------------------------------------------------------------------------------

void TzvBaseFulltextDictionaryItem::SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) {
  TzvLocalizedDictionaryItem::SaveToWriter(aWriter, aClientVersion);
  // This level has no data of its own but still writes its version, because LoadFromReader expects
  // one number here. Leaving it out would shift all later reads by one value.
  aWriter.WriteInteger(1);
}

void TzvBaseFulltextDictionaryItem::LoadFromReader(TzvReader& aReader) {
  TzvLocalizedDictionaryItem::LoadFromReader(aReader);
  ReadVersion1<EzvBaseFulltextDictionaryItemException>(aReader);
}

void TzvBaseFulltextIndexDictionaryItem::SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) {
  TzvBaseFulltextDictionaryItem::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(1);
}

void TzvBaseFulltextIndexDictionaryItem::LoadFromReader(TzvReader& aReader) {
  TzvBaseFulltextDictionaryItem::LoadFromReader(aReader);
  ReadVersion1<EzvBaseFulltextIndexDictionaryItemException>(aReader);
}

void TzvNumberedFulltextIndexDictionaryItem::SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) {
  TzvBaseFulltextIndexDictionaryItem::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(1);
  aWriter.WriteInteger(nfidiNumber);
}

// The number is not taken from the stream but compared with it. The hub has already created and
// numbered this item when its body is read, so a difference means that the entries are not in the
// order they were saved in, and the stream is refused. An item that sits at position 1 accepts
// only a stored 1.
void TzvNumberedFulltextIndexDictionaryItem::LoadFromReader(TzvReader& aReader) {
  TzvBaseFulltextIndexDictionaryItem::LoadFromReader(aReader);
  ReadVersion1<EzvNumberedFulltextIndexDictionaryItemException>(aReader);
  if (aReader.ReadInteger() != nfidiNumber) throw EzvNumberedFulltextIndexDictionaryItemException(zvrcIncompatibleStream);
}

void TzvBaseTokenSourceDescriptor::SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) {
  TzvNumberedFulltextIndexDictionaryItem::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(1);
}

void TzvBaseTokenSourceDescriptor::LoadFromReader(TzvReader& aReader) {
  TzvNumberedFulltextIndexDictionaryItem::LoadFromReader(aReader);
  ReadVersion1<EzvBaseTokenSourceDescriptorException>(aReader);
}

// A filter does not store its name: the hub's list holds it, and the filter looks it up by its own
// number. A hub owned directly by an extractor, a token index or a fulltext index has no filter
// hub as parent, so its name is empty, as is that of an item whose number is outside the list.
TzvString TzvBaseTokenFilterDescriptor::Name() const {
  auto* hub = dynamic_cast<TzvTokenFilterHubDescriptor*>(ParentItem());
  if (hub == nullptr || nfidiNumber < 0 || nfidiNumber >= hub->TokenFilterCount()) return {};
  return hub->TokenFilterName(nfidiNumber);
}

void TzvBaseTokenFilterDescriptor::SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) {
  TzvBaseTokenSourceDescriptor::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(1);
}

void TzvBaseTokenFilterDescriptor::LoadFromReader(TzvReader& aReader) {
  TzvBaseTokenSourceDescriptor::LoadFromReader(aReader);
  ReadVersion1<EzvBaseTokenFilterDescriptorException>(aReader);
}

// ---- TzvTokenFilterHubDescriptor -----------------------------------------------------------------------------------

TzvBaseTokenFilterDescriptor* TzvTokenFilterHubDescriptor::AddTokenFilter(const TzvString& aName, TzvClassRef aClass) {
  // With no class given a wide-char separator filter is made. The list gets the hub as parent of
  // the new item, which is what Name relies on to find its way back. No read-only check is made in
  // this method; the wrappers in the token index and the fulltext index make it before they call
  // here.
  return tfhdTokenFilters.Add(this, aName.empty() ? cDefaultEntryName : aName,
                              aClass != nullptr ? aClass : &TzvWideCharSeparatorTokenFilterDescriptor::zvClassInfo,
                              u"TokenFilterDescriptor");
}

// The overloads for an item and for a name both turn their argument into a position and remove by
// that.
void TzvTokenFilterHubDescriptor::RemoveTokenFilter(TzvBaseTokenFilterDescriptor* aFilter) {
  tfhdTokenFilters.RemoveAt(tfhdTokenFilters.IndexOf(aFilter));
}

void TzvTokenFilterHubDescriptor::RemoveTokenFilter(const TzvString& aName) {
  tfhdTokenFilters.RemoveAt(tfhdTokenFilters.IndexOfName(aName));
}

void TzvTokenFilterHubDescriptor::RemoveTokenFilter(int32_t aIndex) {
  tfhdTokenFilters.RemoveAt(aIndex);
}

void TzvTokenFilterHubDescriptor::ClearTokenFilter() {
  tfhdTokenFilters.Clear();
}

TzvBaseTokenFilterDescriptor* TzvTokenFilterHubDescriptor::TokenFilter(int32_t aIndex) {
  // Index -1 stands for the hub itself, which is possible because a hub is a filter too. Callers
  // walking the entries must therefore start at 0.
  if (aIndex == -1) return this;
  return tfhdTokenFilters.At(aIndex);
}

void TzvTokenFilterHubDescriptor::CheckValid(bool aForBuild) {
  TzvBaseTokenFilterDescriptor::CheckValid(aForBuild);
  tfhdTokenFilters.CheckValid(aForBuild);
}

// The cast to the hub type is reached only when the base comparison succeeded, and relies on that
// comparison to turn away items of another class. The order of the two operands must stay. The
// other IsEqual methods here are built the same way.
bool TzvTokenFilterHubDescriptor::IsEqual(const TzvDictionaryItem* aItem) const {
  return TzvBaseTokenFilterDescriptor::IsEqual(aItem) &&
         tfhdTokenFilters.IsEqual(static_cast<const TzvTokenFilterHubDescriptor*>(aItem)->tfhdTokenFilters);
}

void TzvTokenFilterHubDescriptor::SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) {
  TzvBaseTokenFilterDescriptor::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(1);
  // The entries follow the hub's own version number. An entry can itself be a hub, so this nests
  // to the depth of the tree.
  tfhdTokenFilters.Save(aWriter, aClientVersion);
}

void TzvTokenFilterHubDescriptor::LoadFromReader(TzvReader& aReader) {
  TzvBaseTokenFilterDescriptor::LoadFromReader(aReader);
  ReadVersion1<EzvTokenFilterHubDescriptorException>(aReader);
  // The list reads the entries and calls back for each one, so loaded filters are created by the
  // same AddTokenFilter as those added in code, with the same default name and class rules and
  // with this hub as parent.
  tfhdTokenFilters.Load(aReader, &TzvBaseTokenFilterDescriptor::zvClassInfo, u"TokenFilterDescriptor",
                        [this](const TzvString& aName, TzvClassRef aClass) { return AddTokenFilter(aName, aClass); });
}

// ---- TzvBaseTokenExtractorDescriptor ------------------------------------------------------------------------------

TzvBaseTokenExtractorDescriptor::TzvBaseTokenExtractorDescriptor(TzvPersistent* aParent)
    : TzvBaseTokenSourceDescriptor(aParent), btedTokenFilterHub(new TzvTokenFilterHubDescriptor(this)) {}

// Every extractor owns one filter hub, made in the constructor with the extractor as parent and
// freed here. An extractor hub is an extractor as well, so it has a filter hub of its own beside
// its list of extractors.
TzvBaseTokenExtractorDescriptor::~TzvBaseTokenExtractorDescriptor() {
  if (btedTokenFilterHub != nullptr) btedTokenFilterHub->Free();
}

// Works like the name of a filter: the enclosing extractor hub holds it under this item's number.
// The top hub of a fulltext index has no extractor hub above it and gets an empty name.
TzvString TzvBaseTokenExtractorDescriptor::Name() const {
  auto* hub = dynamic_cast<TzvTokenExtractorHubDescriptor*>(ParentItem());
  if (hub == nullptr || nfidiNumber < 0 || nfidiNumber >= hub->TokenExtractorCount()) return {};
  return hub->TokenExtractorName(nfidiNumber);
}

void TzvBaseTokenExtractorDescriptor::CheckValid(bool aForBuild) {
  TzvBaseTokenSourceDescriptor::CheckValid(aForBuild);
  btedTokenFilterHub->CheckValid(aForBuild);
}

// Two extractors are equal only when their filter hubs match as well, so a change to a nested
// filter makes the extractor differ.
bool TzvBaseTokenExtractorDescriptor::IsEqual(const TzvDictionaryItem* aItem) const {
  return TzvBaseTokenSourceDescriptor::IsEqual(aItem) &&
         btedTokenFilterHub->IsEqual(static_cast<const TzvBaseTokenExtractorDescriptor*>(aItem)->btedTokenFilterHub);
}

void TzvBaseTokenExtractorDescriptor::SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) {
  TzvBaseTokenSourceDescriptor::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(1);
  // The filter hub is written without a class name or a presence flag, since the constructor has
  // made it by the time LoadFromReader runs. Nothing has to be created on reading; the existing
  // hub only fills itself.
  btedTokenFilterHub->SaveToWriter(aWriter, aClientVersion);
}

void TzvBaseTokenExtractorDescriptor::LoadFromReader(TzvReader& aReader) {
  TzvBaseTokenSourceDescriptor::LoadFromReader(aReader);
  ReadVersion1<EzvBaseTokenExtractorDescriptorException>(aReader);
  btedTokenFilterHub->LoadFromReader(aReader);
}

// ---- TzvTokenExtractorHubDescriptor --------------------------------------------------------------------------------

TzvBaseTokenExtractorDescriptor* TzvTokenExtractorHubDescriptor::AddTokenExtractor(const TzvString& aName,
                                                                                   TzvClassRef aClass) {
  // Loading comes through here too, by way of the callback in LoadFromReader, so a read-only hub
  // takes no extractors from a stream either. Unlike the filter hub, this method passes an empty
  // name on unchanged.
  CheckReadOnly();
  return tehdTokenExtractors.Add(this, aName,
                                 aClass != nullptr ? aClass : &TzvFieldTokenExtractorDescriptor::zvClassInfo,
                                 u"TokenExtractorDescriptor");
}

TzvBaseTokenExtractorDescriptor* TzvTokenExtractorHubDescriptor::AddFieldTokenExtractor(int32_t aFieldNumber,
                                                                                        const TzvString& aName,
                                                                                        TzvClassRef aClass) {
  // Trims blanks and control characters, that is all code units up to U+0020, from both ends. For
  // two spaces, "Title" and one space, first stops at 2 and last goes from 8 to 7, so substr(2, 5)
  // gives "Title". A name of blanks only ends with first equal to last and is empty.
  size_t first = 0, last = aName.size();
  while (first < last && aName[first] <= u' ')
    ++first;
  while (last > first && aName[last - 1] <= u' ')
    --last;
  TzvString name = aName.substr(first, last - first);
  if (name.empty()) {
    TzvDictionaryItem* found = nullptr;
    // An unnamed extractor takes the name of its field. This needs the number to be valid, so with
    // the fields at hand even -1 is refused here, although SetFieldNumber would accept it. When no
    // fields descriptor is found the name stays empty and goes to AddTokenExtractor like that.
    if (FindRelatedDescriptorOfType(&TzvFieldsDescriptor::zvClassInfo, found) && found != nullptr) {
      auto* fields = static_cast<TzvFieldsDescriptor*>(found);
      if (aFieldNumber < 0 || aFieldNumber >= fields->FieldCount())
        throw EzvTokenExtractorHubDescriptorException(zvrcInvalidDescriptorNumber, u"Invalid field number: %d",
                                                      {aFieldNumber});
      name = fields->FieldDescriptor(aFieldNumber)->Name();
    }
  }
  TzvBaseTokenExtractorDescriptor* item =
      AddTokenExtractor(name, aClass != nullptr ? aClass : &TzvFieldTokenExtractorDescriptor::zvClassInfo);
  // The extractor is already in the list when its field number is set. If the given class is no
  // field extractor, or SetFieldNumber refuses the number, the new entry is taken out again before
  // the exception goes on, so a failed call leaves no half-set extractor behind.
  try {
    auto* field = dynamic_cast<TzvFieldTokenExtractorDescriptor*>(item);
    if (field == nullptr) throw EInvalidCast(u"Invalid class typecast");
    field->SetFieldNumber(aFieldNumber);
  } catch (...) {
    RemoveTokenExtractor(item);
    throw;
  }
  return item;
}

TzvBaseTokenExtractorDescriptor* TzvTokenExtractorHubDescriptor::AddTokenExtractorHub(const TzvString& aName,
                                                                                      TzvClassRef aClass) {
  // Adds a nested group: an extractor hub inside this one, with its own filter hub and its own
  // list of extractors. A class passed in is used as it is; only the default differs from
  // AddTokenExtractor.
  return AddTokenExtractor(aName, aClass != nullptr ? aClass : &TzvTokenExtractorHubDescriptor::zvClassInfo);
}

void TzvTokenExtractorHubDescriptor::RemoveTokenExtractor(TzvBaseTokenExtractorDescriptor* aExtractor) {
  CheckReadOnly();
  // The overloads by item and by name both come down to a position in the list, as in the filter
  // hub, but here each one first checks that the dictionary may be changed.
  tehdTokenExtractors.RemoveAt(tehdTokenExtractors.IndexOf(aExtractor));
}

void TzvTokenExtractorHubDescriptor::RemoveTokenExtractor(const TzvString& aName) {
  CheckReadOnly();
  tehdTokenExtractors.RemoveAt(tehdTokenExtractors.IndexOfName(aName));
}

void TzvTokenExtractorHubDescriptor::RemoveTokenExtractor(int32_t aIndex) {
  CheckReadOnly();
  tehdTokenExtractors.RemoveAt(aIndex);
}

void TzvTokenExtractorHubDescriptor::ClearTokenExtractor() {
  CheckReadOnly();
  tehdTokenExtractors.Clear();
}

TzvBaseTokenExtractorDescriptor* TzvTokenExtractorHubDescriptor::TokenExtractor(int32_t aIndex) {
  // As with the filter hub, -1 names the hub itself and not an entry.
  if (aIndex == -1) return this;
  return tehdTokenExtractors.At(aIndex);
}

// Checks the hub as an extractor first, which includes its own filter hub, then the extractors in
// the list. Nested hubs repeat this for their own entries.
void TzvTokenExtractorHubDescriptor::CheckValid(bool aForBuild) {
  TzvBaseTokenExtractorDescriptor::CheckValid(aForBuild);
  tehdTokenExtractors.CheckValid(aForBuild);
}

bool TzvTokenExtractorHubDescriptor::IsEqual(const TzvDictionaryItem* aItem) const {
  return TzvBaseTokenExtractorDescriptor::IsEqual(aItem) &&
         tehdTokenExtractors.IsEqual(static_cast<const TzvTokenExtractorHubDescriptor*>(aItem)->tehdTokenExtractors);
}

void TzvTokenExtractorHubDescriptor::SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) {
  TzvBaseTokenExtractorDescriptor::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(1);
  tehdTokenExtractors.Save(aWriter, aClientVersion);
}

void TzvTokenExtractorHubDescriptor::LoadFromReader(TzvReader& aReader) {
  TzvBaseTokenExtractorDescriptor::LoadFromReader(aReader);
  ReadVersion1<EzvTokenExtractorHubDescriptorException>(aReader);
  // Entries are created through AddTokenExtractor, so the hub must be writable during loading. A
  // field extractor in the list then reads its field number and checks it against the fields known
  // at that moment.
  tehdTokenExtractors.Load(aReader, &TzvBaseTokenExtractorDescriptor::zvClassInfo, u"TokenExtractorDescriptor",
                           [this](const TzvString& aName, TzvClassRef aClass) { return AddTokenExtractor(aName, aClass); });
}

// ---- TzvFieldTokenExtractorDescriptor ------------------------------------------------------------------------------

TzvFieldTokenExtractorDescriptor::TzvFieldTokenExtractorDescriptor(TzvPersistent* aParent)
    : TzvBaseTokenExtractorDescriptor(aParent) {
  // From here on the extractor hears about fields being moved or removed, which keeps its stored
  // field number pointing at the same field.
  RegisterFieldChangeNotify();
}

TzvFieldTokenExtractorDescriptor::~TzvFieldTokenExtractorDescriptor() {
  // Must stay paired with the registration in the constructor: otherwise the next field change
  // would be reported to a freed object.
  UnregisterFieldChangeNotify();
}

// Gives nullptr when no fields descriptor is found. A search can also succeed with a null result,
// so callers must test the returned pointer and not assume that a table is attached.
TzvFieldsDescriptor* TzvFieldTokenExtractorDescriptor::RelatedFields() {
  TzvDictionaryItem* found = nullptr;
  if (!FindRelatedDescriptorOfType(&TzvFieldsDescriptor::zvClassInfo, found)) return nullptr;
  return static_cast<TzvFieldsDescriptor*>(found);
}

// Resolves the stored number to a field. An extractor without a field (-1), a number outside the
// current fields or an extractor outside a table all give nullptr, without an exception.
TzvFieldDescriptor* TzvFieldTokenExtractorDescriptor::Field() {
  TzvFieldsDescriptor* fields = RelatedFields();
  if (fields == nullptr || ftedFieldNumber < 0 || ftedFieldNumber >= fields->FieldCount()) return nullptr;
  return fields->FieldDescriptor(ftedFieldNumber);
}

// Accepts -1 as "no field". Other numbers are checked only when the fields can be found: with
// three fields 0 to 2 pass, while 3 and -2 are refused. Without a fields descriptor any number is
// let through, and CheckValid repeats the check later.
void TzvFieldTokenExtractorDescriptor::CheckFieldNumber(int32_t aValue) {
  if (aValue == -1) return;
  TzvFieldsDescriptor* fields = RelatedFields();
  if (fields != nullptr && (aValue < 0 || aValue >= fields->FieldCount()))
    throw EzvFieldTokenExtractorDescriptorException(zvrcInvalidDescriptorNumber, u"Invalid field number: %d",
                                                    {aValue});
}

void TzvFieldTokenExtractorDescriptor::SetFieldNumber(int32_t aValue) {
  CheckReadOnly();
  CheckFieldNumber(aValue);
  ftedFieldNumber = aValue;
}

// Called twice for a change: before it, when it can still be stopped by an exception, and after
// it, when the stored number must be brought into line. A negative new number means that the field
// is removed. An extractor on field 2 stops the removal of field 2, but lets field 1 go and
// adjusts its number in the second call.
void TzvFieldTokenExtractorDescriptor::FieldChangeNotification(bool aBefore, int32_t aOldField, int32_t aNewField) {
  if (ftedFieldNumber < 0) return;
  if (aBefore) {
    if (aOldField == ftedFieldNumber && aNewField < 0) {
      TzvFieldDescriptor* field = Field();
      // The message uses the field's name while the field can still be found, and its number as
      // decimal text otherwise.
      const TzvString name = field != nullptr ? field->Name() : zvIntToDecStr(ftedFieldNumber);
      throw EzvFieldTokenExtractorDescriptorException(
          zvrcObjectInUse, u"Cannot remove field %s because it is still referenced by an index", {name});
    }
    return;
  }
  // Only the call after the change gets here. Adjusting the number earlier would leave it wrong if
  // another listener refused the change.
  zvFollowNumberChange(ftedFieldNumber, aOldField, aNewField);
}

void TzvFieldTokenExtractorDescriptor::CheckValid(bool aForBuild) {
  TzvBaseTokenExtractorDescriptor::CheckValid(aForBuild);
  // The number is checked again because it may have been set while no fields descriptor could be
  // found.
  CheckFieldNumber(ftedFieldNumber);
}

bool TzvFieldTokenExtractorDescriptor::IsEqual(const TzvDictionaryItem* aItem) const {
  return TzvBaseTokenExtractorDescriptor::IsEqual(aItem) &&
         ftedFieldNumber == static_cast<const TzvFieldTokenExtractorDescriptor*>(aItem)->ftedFieldNumber;
}

void TzvFieldTokenExtractorDescriptor::SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) {
  TzvBaseTokenExtractorDescriptor::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(1);
  aWriter.WriteInteger(ftedFieldNumber);
}

void TzvFieldTokenExtractorDescriptor::LoadFromReader(TzvReader& aReader) {
  TzvBaseTokenExtractorDescriptor::LoadFromReader(aReader);
  ReadVersion1<EzvFieldTokenExtractorDescriptorException>(aReader);
  // Goes through the setter, so a loaded number meets the same range check as one set in code. The
  // table's fields must be in place before the fulltext descriptor is read, or the number is
  // stored unchecked.
  SetFieldNumber(aReader.ReadInteger());
}

// ---- token indexes -------------------------------------------------------------------------------------------------

TzvBaseTokenIndexDescriptor::TzvBaseTokenIndexDescriptor(TzvPersistent* aParent)
    : TzvNumberedFulltextIndexDictionaryItem(aParent), btidTokenFilterHub(new TzvTokenFilterHubDescriptor(this)) {}

// A token index owns a filter hub just as an extractor does, made in its constructor and freed
// here.
TzvBaseTokenIndexDescriptor::~TzvBaseTokenIndexDescriptor() {
  if (btidTokenFilterHub != nullptr) btidTokenFilterHub->Free();
}

// The enclosing token index hub holds the name. TzvBitArrayTokenIndexDescriptor builds the names
// of its indexes from this result, so the position in the hub matters beyond display.
TzvString TzvBaseTokenIndexDescriptor::Name() const {
  auto* hub = dynamic_cast<TzvTokenIndexHubDescriptor*>(ParentItem());
  if (hub == nullptr || nfidiNumber < 0 || nfidiNumber >= hub->TokenIndexCount()) return {};
  return hub->TokenIndexName(nfidiNumber);
}

void TzvBaseTokenIndexDescriptor::CheckValid(bool aForBuild) {
  TzvNumberedFulltextIndexDictionaryItem::CheckValid(aForBuild);
  btidTokenFilterHub->CheckValid(aForBuild);
}

// Includes the filters: two token indexes of the same class with different filter hubs are not
// equal.
bool TzvBaseTokenIndexDescriptor::IsEqual(const TzvDictionaryItem* aItem) const {
  return TzvNumberedFulltextIndexDictionaryItem::IsEqual(aItem) &&
         btidTokenFilterHub->IsEqual(static_cast<const TzvBaseTokenIndexDescriptor*>(aItem)->btidTokenFilterHub);
}

void TzvBaseTokenIndexDescriptor::SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) {
  TzvNumberedFulltextIndexDictionaryItem::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(1);
  btidTokenFilterHub->SaveToWriter(aWriter, aClientVersion);
}

void TzvBaseTokenIndexDescriptor::LoadFromReader(TzvReader& aReader) {
  TzvNumberedFulltextIndexDictionaryItem::LoadFromReader(aReader);
  ReadVersion1<EzvBaseTokenIndexDescriptorException>(aReader);
  btidTokenFilterHub->LoadFromReader(aReader);
}

TzvBaseTokenFilterDescriptor* TzvBaseTokenIndexDescriptor::AddTokenFilter(const TzvString& aName, TzvClassRef aClass) {
  // The check is made here because the filter hub's own AddTokenFilter does not make it. The same
  // holds for removing and clearing below.
  CheckReadOnly();
  return btidTokenFilterHub->AddTokenFilter(aName, aClass);
}

void TzvBaseTokenIndexDescriptor::RemoveTokenFilter(const TzvString& aName) {
  CheckReadOnly();
  btidTokenFilterHub->RemoveTokenFilter(aName);
}

void TzvBaseTokenIndexDescriptor::ClearTokenFilter() {
  CheckReadOnly();
  btidTokenFilterHub->ClearTokenFilter();
}

TzvBaseTokenIndexDescriptor* TzvTokenIndexHubDescriptor::AddTokenIndex(const TzvString& aName, TzvClassRef aClass) {
  // An unnamed token index is called Default, and without a class a bit-array token index is made.
  // As with filters, the read-only check lies in the wrapper of the fulltext index.
  return tihdTokenIndexes.Add(this, aName.empty() ? cDefaultEntryName : aName,
                              aClass != nullptr ? aClass : &TzvBitArrayTokenIndexDescriptor::zvClassInfo,
                              u"TokenIndexDescriptor");
}

void TzvTokenIndexHubDescriptor::RemoveTokenIndex(TzvBaseTokenIndexDescriptor* aTokenIndex) {
  tihdTokenIndexes.RemoveAt(tihdTokenIndexes.IndexOf(aTokenIndex));
}

void TzvTokenIndexHubDescriptor::RemoveTokenIndex(const TzvString& aName) {
  tihdTokenIndexes.RemoveAt(tihdTokenIndexes.IndexOfName(aName));
}

void TzvTokenIndexHubDescriptor::RemoveTokenIndex(int32_t aIndex) {
  tihdTokenIndexes.RemoveAt(aIndex);
}

void TzvTokenIndexHubDescriptor::ClearTokenIndex() {
  tihdTokenIndexes.Clear();
}

// Can change the dictionary, not just inspect it: checking a bit-array or main-index entry writes
// settings into the keys of its indexes.
void TzvTokenIndexHubDescriptor::CheckValid(bool aForBuild) {
  TzvBaseTokenIndexDescriptor::CheckValid(aForBuild);
  tihdTokenIndexes.CheckValid(aForBuild);
}

bool TzvTokenIndexHubDescriptor::IsEqual(const TzvDictionaryItem* aItem) const {
  return TzvBaseTokenIndexDescriptor::IsEqual(aItem) &&
         tihdTokenIndexes.IsEqual(static_cast<const TzvTokenIndexHubDescriptor*>(aItem)->tihdTokenIndexes);
}

void TzvTokenIndexHubDescriptor::SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) {
  TzvBaseTokenIndexDescriptor::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(1);
  tihdTokenIndexes.Save(aWriter, aClientVersion);
}

void TzvTokenIndexHubDescriptor::LoadFromReader(TzvReader& aReader) {
  TzvBaseTokenIndexDescriptor::LoadFromReader(aReader);
  ReadVersion1<EzvTokenIndexHubDescriptorException>(aReader);
  // Token indexes are read before the indices descriptor that holds their bit-array indexes, since
  // TzvFulltextDescriptor stores that one last. Loading an entry must therefore not look up its
  // indexes; they are matched by name later.
  tihdTokenIndexes.Load(aReader, &TzvBaseTokenIndexDescriptor::zvClassInfo, u"TokenIndexDescriptor",
                        [this](const TzvString& aName, TzvClassRef aClass) { return AddTokenIndex(aName, aClass); });
}

// ---- bit-array token indexes --------------------------------------------------------------------------------------

namespace {
// The LCID and comparison flags of an item's own or inherited locale; 0 and 0 without one.
std::pair<uint32_t, uint32_t> LocaleOf(TzvLocalizedDictionaryItem* aItem) {
  // The result goes straight into the locale and flags of an index key in SyncKey and in the
  // CheckValid of the main-index variant, so a zero pair also clears a locale the key had before.
  TzvLocaleDescriptor* l = aItem->UsedLocaleDescriptor();
  if (l == nullptr) return {0, 0};
  return {l->Locale(), l->Flags()};
}
} // namespace

void TzvSimpleBitArrayStorageHandlerDescriptor::CheckValid(bool aForBuild) {
  TzvBaseBitArrayStorageHandlerDescriptor::CheckValid(aForBuild);
  // A fulltext descriptor that uses this handler needs a blob descriptor, so a missing one is
  // added during the check. TzvFulltextDescriptor::CheckValid checks its blob after the fulltext
  // indexes for this reason: one added here still gets checked. AddBlobDescriptor refuses a
  // read-only dictionary.
  TzvPersistent* parent = nullptr;
  if (FindParentOfType(&TzvFulltextDescriptor::zvClassInfo, parent)) {
    auto* fulltext = static_cast<TzvFulltextDescriptor*>(parent);
    if (fulltext->BlobDescriptor() == nullptr) fulltext->AddBlobDescriptor();
  }
}

// Takes the two indexes it named in the fulltext descriptor's indices along with it. This needs
// the parent and its indices descriptor to be alive still, which is why TzvFulltextDescriptor
// frees its fulltext indexes first. Exceptions are caught because one leaving a destructor would
// end the program.
TzvBitArrayTokenIndexDescriptor::~TzvBitArrayTokenIndexDescriptor() {
  try {
    RemoveIndex();
    RemoveReverseIndex();
  } catch (...) {
    // A read-only dictionary keeps them; they are freed with it.
  }
  if (batidBitArrayStorageHandler != nullptr) batidBitArrayStorageHandler->Free();
}

// Searches upwards through the parents. The result is nullptr while the token index is not part of
// a fulltext descriptor, and the lookups below then find nothing.
TzvFulltextDescriptor* TzvBitArrayTokenIndexDescriptor::Fulltext() const {
  TzvPersistent* parent = nullptr;
  return FindParentOfType(&TzvFulltextDescriptor::zvClassInfo, parent) ? static_cast<TzvFulltextDescriptor*>(parent)
                                                                       : nullptr;
}

// The name is put together anew on each call and is the only link to the index: nothing stores a
// pointer or a number. Token index "Default" in fulltext index "Body" uses the index
// "Body$Default". If either name or the position in the hub changes, the lookup goes to another
// name. Outside a fulltext index the first part is empty.
TzvString TzvBitArrayTokenIndexDescriptor::IndexName() const {
  TzvPersistent* parent = nullptr;
  const TzvString fulltext = FindParentOfType(&TzvFulltextIndexDescriptor::zvClassInfo, parent)
                                 ? static_cast<TzvFulltextIndexDescriptor*>(parent)->Name()
                                 : TzvString();
  return fulltext + u"$" + Name();
}

// No fulltext descriptor above, or none of its indices created yet, counts as "index not there".
// Lookups do not create the indices descriptor; only AddNamedIndex does that.
TzvIndexDescriptor* TzvBitArrayTokenIndexDescriptor::FindIndex(const TzvString& aName) {
  TzvFulltextDescriptor* fulltext = Fulltext();
  if (fulltext == nullptr || fulltext->IndicesDescriptor() == nullptr) return nullptr;
  return fulltext->IndicesDescriptor()->GetDescriptorFromName(aName);
}

TzvIndexDescriptor* TzvBitArrayTokenIndexDescriptor::IndexDescriptor() {
  return FindIndex(IndexName());
}

TzvIndexDescriptor* TzvBitArrayTokenIndexDescriptor::ReverseIndexDescriptor() {
  return FindIndex(ReverseIndexName());
}

// Does nothing when there is no place the index could be in.
void TzvBitArrayTokenIndexDescriptor::RemoveNamedIndex(const TzvString& aName) {
  TzvFulltextDescriptor* fulltext = Fulltext();
  if (fulltext == nullptr || fulltext->IndicesDescriptor() == nullptr) return;
  fulltext->IndicesDescriptor()->RemoveIndex(aName);
}

void TzvBitArrayTokenIndexDescriptor::RemoveIndex() {
  // Looks first, so that removing is attempted only for an index that exists. The destructor uses
  // this path, also for token indexes that had no index added.
  if (FindIndex(IndexName()) != nullptr) RemoveNamedIndex(IndexName());
}

void TzvBitArrayTokenIndexDescriptor::RemoveReverseIndex() {
  if (FindIndex(ReverseIndexName()) != nullptr) RemoveNamedIndex(ReverseIndexName());
}

// Brings the key of one of the two indexes into line with this descriptor: per-field flag, token
// size, direction and locale. The token index holds the settings and the key is a copy, so a value
// set directly on the key is overwritten at the next CheckValid. A key of another class cannot
// hold them and is refused.
void TzvBitArrayTokenIndexDescriptor::SyncKey(TzvIndexDescriptor* aIndex, bool aReverse) {
  auto* key = dynamic_cast<TzvBitArrayTokenKeyDescriptor*>(aIndex->KeyDescriptor());
  if (key == nullptr) throw EzvBitArrayTokenIndexDescriptorException(zvrcInvalidDescriptor);
  const auto [lcid, flags] = LocaleOf(this);
  // Each setter runs only when the value differs, so checking a dictionary that already agrees
  // changes nothing in it.
  if (key->PerFieldIndex() != batidPerFieldIndex) key->SetPerFieldIndex(batidPerFieldIndex);
  if (key->MaxTokenSize() != batidMaxTokenSize) key->SetMaxTokenSize(batidMaxTokenSize);
  if (key->Reverse() != aReverse) key->SetReverse(aReverse);
  if (key->Locale() != lcid) key->SetLocale(lcid);
  if (key->Flags() != flags) key->SetFlags(flags);
}

// Shared by AddIndex and AddReverseIndex, which differ only in name and direction. The index goes
// into the fulltext descriptor's own indices, which are created on first use, and not into the
// table's main indices. Without a fulltext descriptor above there is nowhere to put it, so that is
// an error and not a quiet no-op.
TzvIndexDescriptor* TzvBitArrayTokenIndexDescriptor::AddNamedIndex(const TzvString& aName, bool aReverse,
                                                                   int32_t aFileNumber, TzvClassRef aKeyClass,
                                                                   TzvClassRef aIndexClass) {
  TzvFulltextDescriptor* fulltext = Fulltext();
  if (fulltext == nullptr) throw EzvBitArrayTokenIndexDescriptorException(zvrcInvalidDescriptor);
  // Adding replaces: an index already under this name goes first, as both would have the same
  // derived name.
  RemoveNamedIndex(aName);
  TzvIndexDescriptor* index = fulltext->ForceIndicesDescriptor()->AddIndex(
      aName, aFileNumber, TzvIndexDups::idAll, TzvString(),
      aKeyClass != nullptr ? aKeyClass : &TzvBitArrayTokenKeyDescriptor::zvClassInfo, aIndexClass);
  // SyncKey is also the test of the key class. A class passed in that is not a bit-array token key
  // makes it throw, and the index just added is removed again. The index that was replaced is
  // already gone by then.
  try {
    SyncKey(index, aReverse);
  } catch (...) {
    RemoveNamedIndex(aName);
    throw;
  }
  return index;
}

TzvIndexDescriptor* TzvBitArrayTokenIndexDescriptor::AddIndex(int32_t aFileNumber, TzvClassRef aKeyClass,
                                                              TzvClassRef aIndexClass) {
  return AddNamedIndex(IndexName(), false, aFileNumber, aKeyClass, aIndexClass);
}

TzvIndexDescriptor* TzvBitArrayTokenIndexDescriptor::AddReverseIndex(int32_t aFileNumber, TzvClassRef aKeyClass,
                                                                     TzvClassRef aIndexClass) {
  return AddNamedIndex(ReverseIndexName(), true, aFileNumber, aKeyClass, aIndexClass);
}

TzvBaseBitArrayStorageHandlerDescriptor* TzvBitArrayTokenIndexDescriptor::AddBitArrayStorageHandler(TzvClassRef aClass) {
  CheckReadOnly();
  // The class may come from a caller, so it is tested twice: its class info must descend from the
  // handler base, and the created object must really be one. An object that fails the second test
  // is destroyed here, since nobody else holds it.
  TzvClassRef cls = aClass != nullptr ? aClass : &TzvSimpleBitArrayStorageHandlerDescriptor::zvClassInfo;
  TzvBaseBitArrayStorageHandlerDescriptor* handler = nullptr;
  if (cls->InheritsFrom(&TzvBaseBitArrayStorageHandlerDescriptor::zvClassInfo)) {
    TzvObject* created = cls->CreateInstance(this);
    handler = dynamic_cast<TzvBaseBitArrayStorageHandlerDescriptor*>(created);
    if (handler == nullptr && created != nullptr) created->Destroy();
  }
  if (handler == nullptr)
    throw EzvBitArrayTokenIndexDescriptorException(zvrcUnsupportedDictionaryDescriptor, u"%s class is not supported: %s",
                                                   {std::u16string_view(u"BitArrayStorageHandlerDescriptor"), cls->Name()});
  // The old handler is freed only now that the new one exists, so a refused class leaves the token
  // index with the handler it had.
  if (batidBitArrayStorageHandler != nullptr) batidBitArrayStorageHandler->Free();
  batidBitArrayStorageHandler = handler;
  return handler;
}

void TzvBitArrayTokenIndexDescriptor::RemoveBitArrayStorageHandler() {
  CheckReadOnly();
  if (batidBitArrayStorageHandler != nullptr) batidBitArrayStorageHandler->Free();
  batidBitArrayStorageHandler = nullptr;
}

void TzvBitArrayTokenIndexDescriptor::SetMaxTokenSize(int32_t aValue) {
  CheckReadOnly();
  // Values outside 1 to 1024 are moved to the nearer limit without an error: 0 becomes 1 and 5000
  // becomes 1024. Indexes that exist already keep their key size until CheckValid calls SyncKey.
  batidMaxTokenSize = std::clamp(aValue, 1, 1024);
}

void TzvBitArrayTokenIndexDescriptor::SetPerFieldIndex(bool aValue) {
  CheckReadOnly();
  // Like the token size, this reaches the keys of existing indexes only through SyncKey. The
  // per-location and segment settings below are not copied into a key there.
  batidPerFieldIndex = aValue;
}

void TzvBitArrayTokenIndexDescriptor::SetPerLocationIndex(bool aValue) {
  CheckReadOnly();
  batidPerLocationIndex = aValue;
}

void TzvBitArrayTokenIndexDescriptor::SetSegmentIndex(bool aValue) {
  CheckReadOnly();
  batidSegmentIndex = aValue;
}

// Completes the descriptor as well as checking it. Settings are copied into whichever of the two
// indexes exist, then a missing storage handler is supplied, and last the handler is checked,
// which can in turn add the blob descriptor. Having neither index is allowed, and then no handler
// is added either.
void TzvBitArrayTokenIndexDescriptor::CheckValid(bool aForBuild) {
  TzvBaseTokenIndexDescriptor::CheckValid(aForBuild);
  TzvIndexDescriptor* index = IndexDescriptor();
  TzvIndexDescriptor* reverse = ReverseIndexDescriptor();
  if (index != nullptr) SyncKey(index, false);
  if (reverse != nullptr) SyncKey(reverse, true);
  // Only a token index that has an index to fill needs a handler. The default class is used here,
  // and on a read-only dictionary the add is refused.
  if ((index != nullptr || reverse != nullptr) && batidBitArrayStorageHandler == nullptr) AddBitArrayStorageHandler();
  if (batidBitArrayStorageHandler != nullptr) batidBitArrayStorageHandler->CheckValid(aForBuild);
}

bool TzvBitArrayTokenIndexDescriptor::IsEqual(const TzvDictionaryItem* aItem) const {
  // Must come first: the cast below is only valid for an item of this class.
  if (!TzvBaseTokenIndexDescriptor::IsEqual(aItem)) return false;
  const auto* o = static_cast<const TzvBitArrayTokenIndexDescriptor*>(aItem);
  return batidMaxTokenSize == o->batidMaxTokenSize && batidPerFieldIndex == o->batidPerFieldIndex &&
         batidPerLocationIndex == o->batidPerLocationIndex && batidSegmentIndex == o->batidSegmentIndex &&
         CheckEqual(batidBitArrayStorageHandler, o->batidBitArrayStorageHandler);
}

// Neither the indexes nor the storage handler are written here. The indexes belong to the fulltext
// descriptor's indices, which are stored there and found again by name; CheckValid supplies a
// handler when an index exists.
void TzvBitArrayTokenIndexDescriptor::SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) {
  TzvBaseTokenIndexDescriptor::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(1);
  aWriter.WriteInteger(batidMaxTokenSize);
  aWriter.WriteBoolean(batidPerFieldIndex);
  aWriter.WriteBoolean(batidPerLocationIndex);
  aWriter.WriteBoolean(batidSegmentIndex);
}

void TzvBitArrayTokenIndexDescriptor::LoadFromReader(TzvReader& aReader) {
  TzvBaseTokenIndexDescriptor::LoadFromReader(aReader);
  ReadVersion1<EzvBitArrayTokenIndexDescriptorException>(aReader);
  // Stored as written: the key descriptors refuse a size their keys cannot hold when they take it.
  batidMaxTokenSize = aReader.ReadInteger();
  // The order must match SaveToWriter: the three flags are plain booleans, so exchanging two of
  // them would go unnoticed when reading and only swap their meaning.
  batidPerFieldIndex = aReader.ReadBoolean();
  batidPerLocationIndex = aReader.ReadBoolean();
  batidSegmentIndex = aReader.ReadBoolean();
}

// ---- main-index token indexes --------------------------------------------------------------------------------------

TzvMainIndexTokenIndexDescriptor::TzvMainIndexTokenIndexDescriptor(TzvPersistent* aParent)
    : TzvBaseTokenIndexDescriptor(aParent) {
  // Registers for changes to the main indexes, because the token index refers to one by number.
  RegisterIndexChangeNotify();
}

TzvMainIndexTokenIndexDescriptor::~TzvMainIndexTokenIndexDescriptor() {
  // Undoes the registration so that later changes are not reported to a freed object.
  UnregisterIndexChangeNotify();
}

// Turns a number into a main index that can really serve this token index, or throws. A missing
// indices descriptor, a negative number and a number past the end all count as "index not found";
// an index with the wrong kind of key is an invalid descriptor. The result is never null, so
// callers use it directly.
TzvIndexDescriptor* TzvMainIndexTokenIndexDescriptor::CheckedIndex(int32_t aNumber) {
  TzvDictionaryItem* found = nullptr;
  TzvMainIndicesDescriptor* indices =
      FindRelatedDescriptorOfType(&TzvMainIndicesDescriptor::zvClassInfo, found)
          ? static_cast<TzvMainIndicesDescriptor*>(found)
          : nullptr;
  if (indices == nullptr || aNumber < 0 || aNumber >= indices->IndexCount())
    throw EzvMainIndexTokenIndexDescriptorException(zvrcIndexNotFound);
  TzvIndexDescriptor* index = indices->IndexDescriptor(aNumber);
  // Callers depend on this test: CheckValid casts the key of the returned index to this type
  // without looking again.
  if (dynamic_cast<TzvMainIndexTokenKeyDescriptor*>(index->KeyDescriptor()) == nullptr)
    throw EzvMainIndexTokenIndexDescriptorException(zvrcInvalidDescriptor,
                                                    TzvString(u"Index must use a TzvMainIndexTokenIndexKeyDescriptor"));
  return index;
}

void TzvMainIndexTokenIndexDescriptor::SetMainIndexNumber(int32_t aValue) {
  CheckReadOnly();
  // A negative value clears the reference and is not checked. Any other value must name a suitable
  // index now; the call is made only for the exception it can throw, and the old number stays if
  // it does.
  if (aValue >= 0) CheckedIndex(aValue);
  mitidMainIndexNumber = aValue;
}

TzvIndexDescriptor* TzvMainIndexTokenIndexDescriptor::MainIndex() {
  // Throws and does not return nullptr when no main index is set, since -1 is out of range for
  // CheckedIndex.
  return CheckedIndex(mitidMainIndexNumber);
}

void TzvMainIndexTokenIndexDescriptor::SetIgnoreCase(bool aValue) {
  CheckReadOnly();
  mitidIgnoreCase = aValue;
}

// Follows the same two steps as the field extractor: the call before a change refuses to let the
// referenced main index be removed, and the call after it adjusts the number. With index 1 in use,
// removing index 1 (new number below 0) throws, while moving it elsewhere passes the first call.
void TzvMainIndexTokenIndexDescriptor::IndexChangeNotification(bool aBefore, int32_t aOldIndex, int32_t aNewIndex) {
  if (mitidMainIndexNumber < 0) return;
  if (aBefore) {
    if (aOldIndex == mitidMainIndexNumber && aNewIndex < 0) {
      TzvDictionaryItem* found = nullptr;
      // Starts with the number as text and improves it to the index name when the main indices can
      // be found, so the message names something in either case.
      TzvString name = zvIntToDecStr(aOldIndex);
      if (FindRelatedDescriptorOfType(&TzvMainIndicesDescriptor::zvClassInfo, found) && found != nullptr) {
        auto* indices = static_cast<TzvMainIndicesDescriptor*>(found);
        if (aOldIndex < indices->IndexCount()) name = indices->IndexDescriptor(aOldIndex)->Name();
      }
      throw EzvMainIndexTokenIndexDescriptorException(
          zvrcObjectInUse, u"Cannot remove index %s because it is still referenced by a fulltext index", {name});
    }
    return;
  }
  zvFollowNumberChange(mitidMainIndexNumber, aOldIndex, aNewIndex);
}

void TzvMainIndexTokenIndexDescriptor::CheckValid(bool aForBuild) {
  TzvBaseTokenIndexDescriptor::CheckValid(aForBuild);
  // Having no main index is accepted only while there is none to choose, that is when the table's
  // main indices cannot be found or are empty. Once the table has an index, a number must have
  // been set.
  if (mitidMainIndexNumber < 0) {
    TzvDictionaryItem* found = nullptr;
    if (FindRelatedDescriptorOfType(&TzvMainIndicesDescriptor::zvClassInfo, found) && found != nullptr &&
        static_cast<TzvMainIndicesDescriptor*>(found)->IndexCount() > 0)
      throw EzvMainIndexTokenIndexDescriptorException(zvrcIndexNotFound);
    return;
  }
  // The cast is covered by CheckedIndex, which has thrown already if the key is of another class.
  auto* key = static_cast<TzvMainIndexTokenKeyDescriptor*>(CheckedIndex(mitidMainIndexNumber)->KeyDescriptor());
  auto [lcid, flags] = LocaleOf(this);
  // The flags are those of the locale in use plus bit 0 when case is ignored: locale flags 0 give
  // 1, and flags that have the bit already stay as they are. Clearing the setting later drops the
  // bit again, as the value starts from the locale each time.
  if (mitidIgnoreCase) flags |= 1u; // NORM_IGNORECASE
  if (key->Locale() != lcid) key->SetLocale(lcid);
  if (key->Flags() != flags) key->SetFlags(flags);
}

bool TzvMainIndexTokenIndexDescriptor::IsEqual(const TzvDictionaryItem* aItem) const {
  return TzvBaseTokenIndexDescriptor::IsEqual(aItem) &&
         mitidMainIndexNumber == static_cast<const TzvMainIndexTokenIndexDescriptor*>(aItem)->mitidMainIndexNumber;
}

void TzvMainIndexTokenIndexDescriptor::SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) {
  TzvBaseTokenIndexDescriptor::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(1);
  aWriter.WriteInteger(mitidMainIndexNumber);
  aWriter.WriteBoolean(mitidIgnoreCase);
}

void TzvMainIndexTokenIndexDescriptor::LoadFromReader(TzvReader& aReader) {
  TzvBaseTokenIndexDescriptor::LoadFromReader(aReader);
  ReadVersion1<EzvMainIndexTokenIndexDescriptorException>(aReader);
  // Stored without looking up the index, unlike in SetMainIndexNumber. A number that names no
  // suitable main index comes to light in CheckValid or in MainIndex.
  mitidMainIndexNumber = aReader.ReadInteger();
  mitidIgnoreCase = aReader.ReadBoolean();
}

// ---- TzvFulltextIndexDescriptor ------------------------------------------------------------------------------------

TzvFulltextIndexDescriptor::TzvFulltextIndexDescriptor(TzvPersistent* aParent)
    : TzvBaseFulltextDictionaryItem(aParent), fidTokenExtractorHub(nullptr), fidTokenFilterHub(nullptr),
      fidTokenIndexHub(nullptr) {
  // The destructor does not run for an object whose constructor throws, so the hubs made so far
  // are freed by hand. The pointers were set to nullptr beforehand, which tells the handler which
  // ones exist. The third hub needs no line there: if its creation fails there is nothing to free,
  // and nothing follows it inside the block.
  try {
    fidTokenExtractorHub = new TzvTokenExtractorHubDescriptor(this);
    fidTokenFilterHub = new TzvTokenFilterHubDescriptor(this);
    fidTokenIndexHub = new TzvTokenIndexHubDescriptor(this);
  } catch (...) {
    if (fidTokenFilterHub != nullptr) fidTokenFilterHub->Free();
    if (fidTokenExtractorHub != nullptr) fidTokenExtractorHub->Free();
    throw;
  }
  // Comes after the hubs, so a change can only be reported to an index that is fully built.
  RegisterIndexChangeNotify();
}

TzvFulltextIndexDescriptor::~TzvFulltextIndexDescriptor() {
  // Notifications are ended before anything is torn down; then the hubs go in the reverse order of
  // their creation.
  UnregisterIndexChangeNotify();
  if (fidTokenIndexHub != nullptr) fidTokenIndexHub->Free();
  if (fidTokenFilterHub != nullptr) fidTokenFilterHub->Free();
  if (fidTokenExtractorHub != nullptr) fidTokenExtractorHub->Free();
}

// Gives a newly created fulltext index its name and location index.
// TzvFulltextDescriptor::AddFulltextIndex calls it after construction, when the parent is set, as
// the location index is looked up through the parents. Both values are checked before either is
// stored, so a failure changes nothing.
void TzvFulltextIndexDescriptor::Init(const TzvString& aName, int32_t aLocationIndexNumber) {
  if (zvCheckValidIdent(aName, zvrcInvalidName, false, false) != 0)
    throw EzvFulltextIndexDescriptorException(zvrcInvalidName);
  // A negative number asks for a suitable main index to be picked. If there is none the result is
  // -1, which the next line refuses, so a fulltext index cannot be added to a table without a
  // usable location index.
  const int32_t number = aLocationIndexNumber < 0 ? DefaultLocationIndex() : aLocationIndexNumber;
  CheckLocationIndex(number);
  fidName = aName;
  fidLocationIndexNumber = number;
}

TzvBaseTokenExtractorDescriptor* TzvFulltextIndexDescriptor::AddTokenExtractor(const TzvString& aName,
                                                                               TzvClassRef aClass) {
  // This and the following wrappers are the checked way to the three hubs. The filter and token
  // index hubs make no read-only check in their own add and remove methods, so going to them
  // directly would skip it.
  CheckReadOnly();
  return fidTokenExtractorHub->AddTokenExtractor(aName, aClass);
}

TzvBaseTokenExtractorDescriptor* TzvFulltextIndexDescriptor::AddFieldTokenExtractor(int32_t aFieldNumber,
                                                                                    const TzvString& aName,
                                                                                    TzvClassRef aClass) {
  CheckReadOnly();
  return fidTokenExtractorHub->AddFieldTokenExtractor(aFieldNumber, aName, aClass);
}

void TzvFulltextIndexDescriptor::RemoveTokenExtractor(const TzvString& aName) {
  CheckReadOnly();
  fidTokenExtractorHub->RemoveTokenExtractor(aName);
}

TzvBaseTokenFilterDescriptor* TzvFulltextIndexDescriptor::AddTokenFilter(const TzvString& aName, TzvClassRef aClass) {
  CheckReadOnly();
  return fidTokenFilterHub->AddTokenFilter(aName, aClass);
}

void TzvFulltextIndexDescriptor::RemoveTokenFilter(const TzvString& aName) {
  CheckReadOnly();
  fidTokenFilterHub->RemoveTokenFilter(aName);
}

TzvBaseTokenIndexDescriptor* TzvFulltextIndexDescriptor::AddTokenIndex(const TzvString& aName, TzvClassRef aClass) {
  CheckReadOnly();
  return fidTokenIndexHub->AddTokenIndex(aName, aClass);
}

void TzvFulltextIndexDescriptor::RemoveTokenIndex(const TzvString& aName) {
  CheckReadOnly();
  fidTokenIndexHub->RemoveTokenIndex(aName);
}

// Gives nullptr when the fulltext index is not attached to a table with main indices. The methods
// below treat that as having no valid location index.
TzvMainIndicesDescriptor* TzvFulltextIndexDescriptor::MainIndices() {
  TzvDictionaryItem* found = nullptr;
  if (!FindRelatedDescriptorOfType(&TzvMainIndicesDescriptor::zvClassInfo, found)) return nullptr;
  return static_cast<TzvMainIndicesDescriptor*>(found);
}

// Tells whether a main index can serve as location index. It must be in range, not be of the idAll
// kind, have a composite key of exactly one field, and that field must be a 32-bit word or an
// auto-increment. An index on a single auto-increment field passes; the same field with a second
// one beside it does not.
bool TzvFulltextIndexDescriptor::IsValidLocationIndex(int32_t aNumber) {
  TzvMainIndicesDescriptor* indices = MainIndices();
  if (indices == nullptr || aNumber < 0 || aNumber >= indices->IndexCount()) return false;
  TzvIndexDescriptor* index = indices->IndexDescriptor(aNumber);
  // An index that admits all duplicates does not lead from a value to one single record, so it is
  // turned down before its key is looked at.
  if (index->Dups() == TzvIndexDups::idAll) return false;
  auto* key = dynamic_cast<TzvCompKeyDescriptor*>(index->KeyDescriptor());
  if (key == nullptr || key->KeyFieldCount() != 1) return false;
  TzvFieldDescriptor* field = key->KeyFields(0)->Field();
  if (field == nullptr) return false;
  const TzvFieldType type = field->GetFieldType();
  return type == TzvFieldType::zvtWord32 || type == TzvFieldType::zvtAutoInc;
}

int32_t TzvFulltextIndexDescriptor::DefaultLocationIndex() {
  TzvMainIndicesDescriptor* indices = MainIndices();
  if (indices == nullptr) return -1;
  // The table's default index is preferred when it qualifies. Otherwise the lowest number that
  // does is taken: if the default is 1 and fails while 0 and 2 pass, the answer is 0. With no
  // suitable index it is -1.
  if (IsValidLocationIndex(indices->DefaultIndex())) return indices->DefaultIndex();
  for (int32_t i = 0; i < indices->IndexCount(); ++i)
    if (IsValidLocationIndex(i)) return i;
  return -1;
}

// The throwing form of IsValidLocationIndex, used wherever a number is stored or relied on. It
// refuses -1 too.
void TzvFulltextIndexDescriptor::CheckLocationIndex(int32_t aNumber) {
  if (!IsValidLocationIndex(aNumber))
    throw EzvFulltextIndexDescriptorException(zvrcInvalidDescriptor, u"Invalid location index (%d)", {aNumber});
}

void TzvFulltextIndexDescriptor::SetLocationIndexNumber(int32_t aValue) {
  CheckReadOnly();
  const int32_t number = aValue < 0 ? DefaultLocationIndex() : aValue;
  // An unchanged number returns before the check. This also covers a request for the default when
  // there is none and none was set, where both sides are negative; a changed number must pass the
  // check before it is stored.
  if (number == fidLocationIndexNumber) return;
  CheckLocationIndex(number);
  fidLocationIndexNumber = number;
}

TzvIndexDescriptor* TzvFulltextIndexDescriptor::LocationIndex() {
  CheckLocationIndex(fidLocationIndexNumber);
  // MainIndices cannot be null here, because the check above fails without one.
  return MainIndices()->IndexDescriptor(fidLocationIndexNumber);
}

// Protects the location index in the same two steps as the main-index token index: an exception
// before the removal of the index in use, and an adjusted number after any other change. Without a
// location index there is nothing to guard.
void TzvFulltextIndexDescriptor::IndexChangeNotification(bool aBefore, int32_t aOldIndex, int32_t aNewIndex) {
  if (fidLocationIndexNumber < 0) return;
  if (aBefore) {
    if (aOldIndex == fidLocationIndexNumber && aNewIndex < 0) {
      TzvMainIndicesDescriptor* indices = MainIndices();
      const TzvString name = indices != nullptr && aOldIndex < indices->IndexCount()
                                 ? indices->IndexDescriptor(aOldIndex)->Name()
                                 : zvIntToDecStr(aOldIndex);
      throw EzvFulltextIndexDescriptorException(
          zvrcObjectInUse, u"Cannot remove index %s because it is still referenced by a fulltext index", {name});
    }
    return;
  }
  zvFollowNumberChange(fidLocationIndexNumber, aOldIndex, aNewIndex);
}

// The location index is checked again although it was checked when set, since a main index can
// change its key or its duplicates afterwards. The hubs follow in the order extractors, filters,
// token indexes; the last one can write into index keys.
void TzvFulltextIndexDescriptor::CheckValid(bool aForBuild) {
  TzvBaseFulltextDictionaryItem::CheckValid(aForBuild);
  if (zvCheckValidIdent(fidName, zvrcInvalidName, false, false) != 0)
    throw EzvFulltextIndexDescriptorException(zvrcInvalidName);
  CheckLocationIndex(fidLocationIndexNumber);
  fidTokenExtractorHub->CheckValid(aForBuild);
  fidTokenFilterHub->CheckValid(aForBuild);
  fidTokenIndexHub->CheckValid(aForBuild);
}

bool TzvFulltextIndexDescriptor::IsEqual(const TzvDictionaryItem* aItem) const {
  if (!TzvBaseFulltextDictionaryItem::IsEqual(aItem)) return false;
  const auto* o = static_cast<const TzvFulltextIndexDescriptor*>(aItem);
  return fidLocationIndexNumber == o->fidLocationIndexNumber && fidTokenExtractorHub->IsEqual(o->fidTokenExtractorHub) &&
         fidTokenFilterHub->IsEqual(o->fidTokenFilterHub) && fidTokenIndexHub->IsEqual(o->fidTokenIndexHub);
}

// The name and the location index number are missing here on purpose of the layout:
// TzvFulltextDescriptor writes them ahead of this body, because it needs both to create the object
// before it can read the rest.
void TzvFulltextIndexDescriptor::SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) {
  TzvBaseFulltextDictionaryItem::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(1);
  fidTokenExtractorHub->SaveToWriter(aWriter, aClientVersion);
  fidTokenFilterHub->SaveToWriter(aWriter, aClientVersion);
  fidTokenIndexHub->SaveToWriter(aWriter, aClientVersion);
}

void TzvFulltextIndexDescriptor::LoadFromReader(TzvReader& aReader) {
  TzvBaseFulltextDictionaryItem::LoadFromReader(aReader);
  ReadVersion1<EzvFulltextIndexDescriptorException>(aReader);
  // The three hubs exist since the constructor, so they are filled in place. They carry no marks
  // of their own in the stream, and only the fixed order tells them apart.
  fidTokenExtractorHub->LoadFromReader(aReader);
  fidTokenFilterHub->LoadFromReader(aReader);
  fidTokenIndexHub->LoadFromReader(aReader);
}

// ---- TzvFulltextDescriptor ----------------------------------------------------------------------------------------

TzvFulltextDescriptor* GetFulltextDescriptor(TzvDictionaryItem* aTableDescriptor, TzvClassRef aClass) {
  // Finds the fulltext descriptor among the custom descriptors of a table by its fixed name.
  // Anything missing on the way gives nullptr and not an exception: an item that is no table, a
  // table without custom descriptors, no entry of that name, or an entry not derived from aClass.
  // Without aClass the general fulltext class is asked for.
  auto* table = dynamic_cast<TzvBaseTableDescriptor*>(aTableDescriptor);
  if (table == nullptr || table->CustomDescsDescriptor() == nullptr) return nullptr;
  TzvCustomDescsDescriptor* customs = table->CustomDescsDescriptor();
  const int32_t i = customs->GetCustomDescriptorFromName(TzvString(zvcFulltextDescriptorName));
  if (i < 0) return nullptr;
  TzvBaseCustomDescriptor* found = customs->CustomDescriptor(i);
  if (!found->InheritsFrom(aClass != nullptr ? aClass : &TzvFulltextDescriptor::zvClassInfo)) return nullptr;
  return dynamic_cast<TzvFulltextDescriptor*>(found);
}

// The fulltext indexes must go first. The destructors of their bit-array token indexes look up and
// remove their indexes in the indices descriptor, which would be freed memory in any other order.
TzvFulltextDescriptor::~TzvFulltextDescriptor() {
  FreeIndices();
  if (ftdIndicesDescriptor != nullptr) ftdIndicesDescriptor->Free();
  if (ftdBlobDescriptor != nullptr) ftdBlobDescriptor->Free();
}

void TzvFulltextDescriptor::FreeIndices() noexcept {
  while (!ftdFulltextIndices.empty()) {
    TzvFulltextIndexDescriptor* f = ftdFulltextIndices.back();
    // Each entry leaves the vector before it is freed, so the vector holds no pointer to an object
    // under destruction.
    ftdFulltextIndices.pop_back();
    f->Free();
  }
}

TzvFulltextIndexDescriptor* TzvFulltextDescriptor::AddFulltextIndex(const TzvString& aName, TzvClassRef aClass,
                                                                    int32_t aLocationIndexNumber) {
  // The default name is put in before the comparison, so a second fulltext index without a name is
  // refused as a duplicate of the first.
  const TzvString name = aName.empty() ? cDefaultEntryName : aName;
  for (TzvFulltextIndexDescriptor* f : ftdFulltextIndices)
    if (zvCompareTextOrdinal(f->Name(), name) == 0) throw EzvFulltextDescriptorException(zvrcNameNotUnique);
  TzvClassRef cls = aClass != nullptr ? aClass : &TzvFulltextIndexDescriptor::zvClassInfo;
  TzvFulltextIndexDescriptor* f = nullptr;
  // Same double test as for the storage handler: the class info must fit and so must the created
  // object, and one that does not fit is destroyed before the error is raised.
  if (cls->InheritsFrom(&TzvFulltextIndexDescriptor::zvClassInfo)) {
    TzvObject* created = cls->CreateInstance(this);
    f = dynamic_cast<TzvFulltextIndexDescriptor*>(created);
    if (f == nullptr && created != nullptr) created->Destroy();
  }
  if (f == nullptr)
    throw EzvFulltextDescriptorException(zvrcUnsupportedDictionaryDescriptor, u"%s class is not supported: %s",
                                         {std::u16string_view(u"FulltextIndexDescriptor"), cls->Name()});
  // Until push_back succeeds the new index belongs to nobody. Init can refuse the name or the
  // location index, and the object is then freed here and the list stays as it was.
  try {
    f->Init(name, aLocationIndexNumber);
    ftdFulltextIndices.push_back(f);
  } catch (...) {
    f->Free();
    throw;
  }
  return f;
}

// An item that is not in the list is ignored, as is an unknown name in the overload below. Both
// pass the position on to the overload that does the work.
void TzvFulltextDescriptor::RemoveFulltextIndex(TzvFulltextIndexDescriptor* aDescriptor) {
  for (size_t i = 0; i < ftdFulltextIndices.size(); ++i)
    if (ftdFulltextIndices[i] == aDescriptor) return RemoveFulltextIndex(static_cast<int32_t>(i));
}

void TzvFulltextDescriptor::RemoveFulltextIndex(int32_t aIndex) {
  // A position outside the list is ignored here, whereas FulltextIndex throws for it.
  if (aIndex < 0 || aIndex >= FulltextIndexCount()) return;
  TzvFulltextIndexDescriptor* f = ftdFulltextIndices[static_cast<size_t>(aIndex)];
  // The entry is taken out before it is freed. Its destructor reaches back into this descriptor to
  // remove token indexes, and must not meet a list that still contains it.
  ftdFulltextIndices.erase(ftdFulltextIndices.begin() + aIndex);
  f->Free();
}

void TzvFulltextDescriptor::RemoveFulltextIndex(const TzvString& aName) {
  for (size_t i = 0; i < ftdFulltextIndices.size(); ++i)
    if (zvCompareTextOrdinal(ftdFulltextIndices[i]->Name(), aName) == 0)
      return RemoveFulltextIndex(static_cast<int32_t>(i));
}

TzvFulltextIndexDescriptor* TzvFulltextDescriptor::FulltextIndex(int32_t aIndex) const {
  // Checked before the cast to size_t, which would turn a negative index into a very large one.
  if (aIndex < 0 || aIndex >= FulltextIndexCount()) throw ERangeError(zvFormat(u"Index out of bounds: %d", {aIndex}));
  return ftdFulltextIndices[static_cast<size_t>(aIndex)];
}

TzvBaseBlobDescriptor* TzvFulltextDescriptor::AddBlobDescriptor(TzvClassRef aClass) {
  CheckReadOnly();
  // Without a class a heap blob descriptor is made. The new object is created and tested first,
  // and the present one freed only afterwards, so a refused class leaves the descriptor unchanged.
  TzvClassRef cls = aClass != nullptr ? aClass : &TzvHeapBlobDescriptor::zvClassInfo;
  TzvBaseBlobDescriptor* blob = nullptr;
  if (cls->InheritsFrom(&TzvBaseBlobDescriptor::zvClassInfo)) {
    TzvObject* created = cls->CreateInstance(this);
    blob = dynamic_cast<TzvBaseBlobDescriptor*>(created);
    if (blob == nullptr && created != nullptr) created->Destroy();
  }
  if (blob == nullptr)
    throw EzvFulltextDescriptorException(zvrcUnsupportedDictionaryDescriptor, u"%s class is not supported: %s",
                                         {std::u16string_view(u"BlobDescriptor"), cls->Name()});
  // The header section is set before the blob descriptor is put in place, so that it is kept under
  // the fulltext name and not under whatever section it was created with.
  blob->SetHeaderSection(zvcFulltextBlobName);
  if (ftdBlobDescriptor != nullptr) ftdBlobDescriptor->Free();
  ftdBlobDescriptor = blob;
  return blob;
}

void TzvFulltextDescriptor::RemoveBlobDescriptor() {
  CheckReadOnly();
  if (ftdBlobDescriptor != nullptr) ftdBlobDescriptor->Free();
  ftdBlobDescriptor = nullptr;
}

TzvBaseIndicesDescriptor* TzvFulltextDescriptor::AddIndicesDescriptor(TzvClassRef aClass) {
  CheckReadOnly();
  TzvClassRef cls = aClass != nullptr ? aClass : &TzvTokenIndicesDescriptor::zvClassInfo;
  // Only indices of the token kind are accepted, the same type that FindRelatedDescriptorOfType
  // answers for. A replacement starts without the indexes of the old one, which is freed below.
  if (!cls->InheritsFrom(&TzvTokenIndicesDescriptor::zvClassInfo))
    throw EzvFulltextDescriptorException(zvrcUnsupportedDictionaryDescriptor, u"%s class is not supported: %s",
                                         {std::u16string_view(u"IndicesDescriptor"), cls->Name()});
  TzvBaseIndicesDescriptor* indices =
      TzvBaseIndicesDescriptor::CreateIndices(cls, this, TzvString(zvcFulltextIndicesName));
  if (ftdIndicesDescriptor != nullptr) ftdIndicesDescriptor->Free();
  ftdIndicesDescriptor = indices;
  return indices;
}

void TzvFulltextDescriptor::RemoveIndicesDescriptor() {
  CheckReadOnly();
  if (ftdIndicesDescriptor != nullptr) ftdIndicesDescriptor->Free();
  ftdIndicesDescriptor = nullptr;
}

TzvBaseIndicesDescriptor* TzvFulltextDescriptor::ForceIndicesDescriptor() {
  // Creates the indices on the first need, which is when a bit-array token index adds its first
  // index. Afterwards it returns the present one and makes no read-only check.
  return ftdIndicesDescriptor != nullptr ? ftdIndicesDescriptor : AddIndicesDescriptor();
}

bool TzvFulltextDescriptor::FindRelatedDescriptorOfType(TzvClassRef aType, TzvDictionaryItem*& aDescriptor,
                                                        TzvDictionaryItem* aFrom) {
  // Requests for token indices or a blob descriptor that come up from the items below are answered
  // here, so they get the fulltext descriptor's own and not those of the table. The result is true
  // even if the descriptor is absent, with aDescriptor set to null, so callers must test both.
  // Other types go on to the base class.
  if (aType != nullptr && aType->InheritsFrom(&TzvTokenIndicesDescriptor::zvClassInfo)) {
    aDescriptor = ftdIndicesDescriptor;
    return true;
  }
  if (aType != nullptr && aType->InheritsFrom(&TzvBaseBlobDescriptor::zvClassInfo)) {
    aDescriptor = ftdBlobDescriptor;
    return true;
  }
  return TzvBaseCustomDescriptor::FindRelatedDescriptorOfType(aType, aDescriptor, aFrom);
}

void TzvFulltextDescriptor::CheckValid(bool aForBuild) {
  TzvBaseCustomDescriptor::CheckValid(aForBuild);
  // The fulltext indexes come before the blob and the indices, because checking them can add a
  // blob descriptor and change the keys of the token indexes. In the other order those changes
  // would stay unchecked.
  for (TzvFulltextIndexDescriptor* f : ftdFulltextIndices)
    f->CheckValid(aForBuild);
  if (ftdBlobDescriptor != nullptr) ftdBlobDescriptor->CheckValid(aForBuild);
  if (ftdIndicesDescriptor != nullptr) ftdIndicesDescriptor->CheckValid(aForBuild);
}

bool TzvFulltextDescriptor::IsEqual(const TzvDictionaryItem* aItem) const {
  if (!TzvBaseCustomDescriptor::IsEqual(aItem)) return false;
  const auto* o = static_cast<const TzvFulltextDescriptor*>(aItem);
  // The sizes are compared first, since the loop uses one position for both lists. Order counts:
  // the same fulltext indexes in another order are not equal.
  if (o->ftdFulltextIndices.size() != ftdFulltextIndices.size()) return false;
  for (size_t i = 0; i < ftdFulltextIndices.size(); ++i)
    if (!CheckEqual(ftdFulltextIndices[i], o->ftdFulltextIndices[i])) return false;
  return CheckEqual(ftdBlobDescriptor, o->ftdBlobDescriptor) && CheckEqual(ftdIndicesDescriptor, o->ftdIndicesDescriptor);
}

void TzvFulltextDescriptor::SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) {
  TzvBaseCustomDescriptor::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(1);
  aWriter.WriteListBegin();
  // Class name, name and location index number precede each body. LoadFromReader needs these three
  // to create the fulltext index before it can read the rest into it.
  for (TzvFulltextIndexDescriptor* f : ftdFulltextIndices) {
    aWriter.WriteString(f->ClassName());
    aWriter.WriteString(f->Name());
    aWriter.WriteInteger(f->LocationIndexNumber());
    f->SaveToWriter(aWriter, aClientVersion);
  }
  aWriter.WriteListEnd();
  // The two optional parts follow the list, each as a flag and, only if present, a class name and
  // a body. The casts give both pointers one type so that the list can hold them. With a blob and
  // no indices the stream ends in true, class name, body, false.
  for (TzvDictionaryItem* child : {static_cast<TzvDictionaryItem*>(ftdBlobDescriptor),
                                   static_cast<TzvDictionaryItem*>(ftdIndicesDescriptor)}) {
    aWriter.WriteBoolean(child != nullptr);
    if (child == nullptr) continue;
    aWriter.WriteString(child->ClassName());
    child->SaveToWriter(aWriter, aClientVersion);
  }
}

void TzvFulltextDescriptor::LoadFromReader(TzvReader& aReader) {
  TzvBaseCustomDescriptor::LoadFromReader(aReader);
  ReadVersion1<EzvFulltextDescriptorException>(aReader);
  // Drops the present fulltext indexes before reading, while the old indices descriptor still
  // exists, since the destructors of their token indexes need it.
  FreeIndices();
  aReader.ReadListBegin();
  while (!aReader.EndOfList()) {
    const TzvString className = aReader.ReadString();
    const TzvString name = aReader.ReadString();
    const int32_t location = aReader.ReadInteger();
    // The class name in the stream is only accepted if it is known as a descendant of the fulltext
    // index class. An unknown name stops the load, as the length of its body could not be known
    // and the reader could not skip it.
    TzvClassRef cls =
        TzvBaseRegisterableDescriptor::FindDescriptorClass(&TzvFulltextIndexDescriptor::zvClassInfo, className);
    if (cls == nullptr)
      throw EzvFulltextDescriptorException(zvrcUnsupportedDictionaryDescriptor, u"%s class is not supported: %s",
                                           {std::u16string_view(u"FulltextIndexDescriptor"), className});
    // Adding runs Init, so the stored name must be unique and valid, and the location index must
    // qualify among the table's present main indices. Those have to be loaded before this
    // descriptor.
    AddFulltextIndex(name, cls, location)->LoadFromReader(aReader);
  }
  aReader.ReadListEnd();
  // Done before the flag is read, so a stream without a blob descriptor leaves none behind from
  // before.
  RemoveBlobDescriptor();
  if (aReader.ReadBoolean()) {
    const TzvString className = aReader.ReadString();
    TzvClassRef cls = TzvBaseRegisterableDescriptor::FindDescriptorClass(&TzvBaseBlobDescriptor::zvClassInfo, className);
    if (cls == nullptr)
      throw EzvFulltextDescriptorException(zvrcUnsupportedDictionaryDescriptor, u"%s class is not supported: %s",
                                           {std::u16string_view(u"BlobDescriptor"), className});
    AddBlobDescriptor(cls)->LoadFromReader(aReader);
  }
  // The indices come last and replace the old ones whole. The token indexes read above find theirs
  // by name from here on.
  RemoveIndicesDescriptor();
  if (aReader.ReadBoolean()) {
    const TzvString className = aReader.ReadString();
    TzvClassRef cls =
        TzvBaseRegisterableDescriptor::FindDescriptorClass(&TzvTokenIndicesDescriptor::zvClassInfo, className);
    if (cls == nullptr)
      throw EzvFulltextDescriptorException(zvrcUnsupportedDictionaryDescriptor, u"%s class is not supported: %s",
                                           {std::u16string_view(u"IndicesDescriptor"), className});
    AddIndicesDescriptor(cls)->LoadFromReader(aReader);
  }
}

// ---- separators ----------------------------------------------------------------------------------------------------

void TzvBaseSeparatorTokenFilterDescriptor::SetSeparatorDistance(int32_t aValue) {
  CheckReadOnly();
  bstfsSeparatorDistance = aValue;
}

bool TzvBaseSeparatorTokenFilterDescriptor::IsEqual(const TzvDictionaryItem* aItem) const {
  // The distance counts as part of the definition, so filters that split at the same character but
  // differ in it are not equal.
  return TzvBaseTokenFilterDescriptor::IsEqual(aItem) &&
         bstfsSeparatorDistance == static_cast<const TzvBaseSeparatorTokenFilterDescriptor*>(aItem)->bstfsSeparatorDistance;
}

void TzvBaseSeparatorTokenFilterDescriptor::SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) {
  TzvBaseTokenFilterDescriptor::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(1);
  aWriter.WriteInteger(bstfsSeparatorDistance);
}

void TzvBaseSeparatorTokenFilterDescriptor::LoadFromReader(TzvReader& aReader) {
  TzvBaseTokenFilterDescriptor::LoadFromReader(aReader);
  ReadVersion1<EzvBaseSeparatorTokenFilterDescriptorException>(aReader);
  bstfsSeparatorDistance = aReader.ReadInteger();
}

void TzvWideCharSeparatorTokenFilterDescriptor::SetSeparatorChar(char16_t aValue) {
  CheckReadOnly();
  wcstfsSeparatorChar = aValue;
}

bool TzvWideCharSeparatorTokenFilterDescriptor::IsEqual(const TzvDictionaryItem* aItem) const {
  return TzvBaseSeparatorTokenFilterDescriptor::IsEqual(aItem) &&
         wcstfsSeparatorChar == static_cast<const TzvWideCharSeparatorTokenFilterDescriptor*>(aItem)->wcstfsSeparatorChar;
}

// A full example of the nested layout. After the localized item's data, filter 0 with distance 1
// and a space as separator writes 1, 1, 1, 0, 1, 1, 1, 1, 1, 32: three versions, the item number,
// versions of the token source, the filter and the separator base, the distance, this level's
// version and the character.
void TzvWideCharSeparatorTokenFilterDescriptor::SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) {
  TzvBaseSeparatorTokenFilterDescriptor::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(1);
  aWriter.WriteInteger(static_cast<int32_t>(wcstfsSeparatorChar));
}

void TzvWideCharSeparatorTokenFilterDescriptor::LoadFromReader(TzvReader& aReader) {
  TzvBaseSeparatorTokenFilterDescriptor::LoadFromReader(aReader);
  ReadVersion1<EzvWideCharSeparatorTokenFilterDescriptorException>(aReader);
  const int32_t c = aReader.ReadInteger();
  // Tested before narrowing, because the cast keeps only the low 16 bits: 65568 would pass as 32,
  // a space, without being noticed.
  if (c < 0 || c > 0xFFFF) throw EzvWideCharSeparatorTokenFilterDescriptorException(zvrcIncompatibleStream);
  wcstfsSeparatorChar = static_cast<char16_t>(c);
}

void TzvCategorySeparatorTokenFilterDescriptor::SetSeparatorCategories(TzvCharacterCategories aValue) {
  CheckReadOnly();
  cstfsSeparatorCategories = aValue;
}

bool TzvCategorySeparatorTokenFilterDescriptor::IsEqual(const TzvDictionaryItem* aItem) const {
  return TzvBaseSeparatorTokenFilterDescriptor::IsEqual(aItem) &&
         cstfsSeparatorCategories ==
             static_cast<const TzvCategorySeparatorTokenFilterDescriptor*>(aItem)->cstfsSeparatorCategories;
}

void TzvCategorySeparatorTokenFilterDescriptor::SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) {
  TzvBaseSeparatorTokenFilterDescriptor::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(1);
  // The category set is written as a 56-bit mask in seven bytes, lowest byte first. Shifting fixes
  // the byte order whatever the machine uses: a mask of 0x0102 gives the bytes 2, 1 and five
  // zeros. Bits from 56 upwards would not be stored.
  uint8_t raw[7];
  const uint64_t bits = cstfsSeparatorCategories.Bits();
  for (int i = 0; i < 7; ++i)
    raw[i] = static_cast<uint8_t>(bits >> (8 * i));
  aWriter.Write(raw, 7);
}

void TzvCategorySeparatorTokenFilterDescriptor::LoadFromReader(TzvReader& aReader) {
  TzvBaseSeparatorTokenFilterDescriptor::LoadFromReader(aReader);
  ReadVersion1<EzvCategorySeparatorTokenFilterDescriptorException>(aReader);
  uint8_t raw[7];
  aReader.Read(raw, 7);
  // Puts the seven bytes together again, lowest first, so 2, 1 and five zeros give 0x0102. Each
  // byte is widened to 64 bits before the shift; without that, shifts by 32 and more would exceed
  // the width of an int.
  uint64_t bits = 0;
  for (int i = 0; i < 7; ++i)
    bits |= uint64_t(raw[i]) << (8 * i);
  // Bits beyond the known categories are dropped.
  cstfsSeparatorCategories = TzvCharacterCategories::FromBits(bits);
}

// ---- locale mapping and string folding -----------------------------------------------------------------------------

bool TzvBaseLocaleMappingTokenFilterDescriptor::IsEqual(const TzvDictionaryItem* aItem) const {
  // Compares what Flags() returns and not a stored field, since only the custom variant of this
  // family has flags to store.
  return TzvBaseTokenFilterDescriptor::IsEqual(aItem) &&
         Flags() == static_cast<const TzvBaseLocaleMappingTokenFilterDescriptor*>(aItem)->Flags();
}

void TzvBaseLocaleMappingTokenFilterDescriptor::SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) {
  TzvBaseTokenFilterDescriptor::SaveToWriter(aWriter, aClientVersion);
  // No flags are written at this level. The lowercase and uppercase filters are told apart by
  // their class name in the hub's list; only the custom filter adds its flags after this number.
  aWriter.WriteInteger(1);
}

void TzvBaseLocaleMappingTokenFilterDescriptor::LoadFromReader(TzvReader& aReader) {
  TzvBaseTokenFilterDescriptor::LoadFromReader(aReader);
  ReadVersion1<EzvBaseLocaleMappingTokenFilterDescriptorException>(aReader);
}

void TzvCustomLocaleMappingTokenFilterDescriptor::SetFlags(uint32_t aValue) {
  CheckReadOnly();
  clmtfdFlags = aValue;
}

void TzvCustomLocaleMappingTokenFilterDescriptor::SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) {
  TzvBaseLocaleMappingTokenFilterDescriptor::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(1);
  // The writer takes signed values, so flags with the top bit set are written as a negative
  // number: 0x80000000 goes out as -2147483648. The cast back in LoadFromReader gives the same 32
  // bits.
  aWriter.WriteInteger(static_cast<int32_t>(clmtfdFlags));
}

void TzvCustomLocaleMappingTokenFilterDescriptor::LoadFromReader(TzvReader& aReader) {
  TzvBaseLocaleMappingTokenFilterDescriptor::LoadFromReader(aReader);
  ReadVersion1<EzvCustomLocaleMappingTokenFilterDescriptorException>(aReader);
  clmtfdFlags = static_cast<uint32_t>(aReader.ReadInteger());
}

// Works like the locale mapping base: the flags that take effect are compared, wherever the class
// gets them from.
bool TzvBaseFoldStringTokenFilterDescriptor::IsEqual(const TzvDictionaryItem* aItem) const {
  return TzvBaseTokenFilterDescriptor::IsEqual(aItem) &&
         Flags() == static_cast<const TzvBaseFoldStringTokenFilterDescriptor*>(aItem)->Flags();
}

void TzvBaseFoldStringTokenFilterDescriptor::SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) {
  TzvBaseTokenFilterDescriptor::SaveToWriter(aWriter, aClientVersion);
  // As for locale mapping, the flags of the fixed variants follow from the class, and only the
  // custom variant writes them.
  aWriter.WriteInteger(1);
}

void TzvBaseFoldStringTokenFilterDescriptor::LoadFromReader(TzvReader& aReader) {
  TzvBaseTokenFilterDescriptor::LoadFromReader(aReader);
  ReadVersion1<EzvBaseFoldStringTokenFilterDescriptorException>(aReader);
}

void TzvCustomFoldStringTokenFilterDescriptor::SetFlags(uint32_t aValue) {
  CheckReadOnly();
  cfstfdFlags = aValue;
}

void TzvCustomFoldStringTokenFilterDescriptor::SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) {
  TzvBaseFoldStringTokenFilterDescriptor::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(1);
  aWriter.WriteInteger(static_cast<int32_t>(cfstfdFlags));
}

void TzvCustomFoldStringTokenFilterDescriptor::LoadFromReader(TzvReader& aReader) {
  TzvBaseFoldStringTokenFilterDescriptor::LoadFromReader(aReader);
  ReadVersion1<EzvCustomFoldStringTokenFilterDescriptorException>(aReader);
  // Turns the signed number back into the 32 flag bits that SaveToWriter cast. No value is refused
  // here.
  cfstfdFlags = static_cast<uint32_t>(aReader.ReadInteger());
}

// ---- TzvStringReplaceTokenFilterDescriptor -------------------------------------------------------------------------

TzvStringReplaceTokenFilterItem& TzvStringReplaceTokenFilterDescriptor::At(int32_t aIndex) {
  // The range check for all access by position: the setters, Item, MoveItem and RemoveItem come
  // through here. The test precedes the cast to size_t, which would hide a negative index.
  if (aIndex < 0 || aIndex >= ItemCount())
    throw EzvStringReplaceTokenFilterDescriptorException(0, u"Index out of bounds: %d", {aIndex});
  return srtfdItems[static_cast<size_t>(aIndex)];
}

const TzvStringReplaceTokenFilterItem& TzvStringReplaceTokenFilterDescriptor::Item(int32_t aIndex) const {
  // Removes const only to share the check in At, which changes nothing; the result is handed out
  // as const again.
  return const_cast<TzvStringReplaceTokenFilterDescriptor*>(this)->At(aIndex);
}

int32_t TzvStringReplaceTokenFilterDescriptor::AddItem(const TzvString& aOldPattern, const TzvString& aNewPattern,
                                                       TzvStringReplaceKind aReplaceKind, bool aIgnoreCase) {
  // New entries go to the end, and the position returned is good for the setters below until an
  // entry is moved or removed. Duplicates and empty patterns are accepted.
  srtfdItems.push_back({aOldPattern, aNewPattern, aReplaceKind, aIgnoreCase});
  return ItemCount() - 1;
}

void TzvStringReplaceTokenFilterDescriptor::MoveItem(int32_t aFrom, int32_t aTo) {
  // Exchanges the two entries and leaves those between them in place: A, B, C with 0 and 2 becomes
  // C, B, A. Both positions are checked before anything is swapped.
  std::swap(At(aFrom), At(aTo));
}

void TzvStringReplaceTokenFilterDescriptor::RemoveItem(int32_t aIndex) {
  // Called only for its range check. Erasing at a position outside the vector would be undefined
  // behaviour and not an exception.
  At(aIndex);
  srtfdItems.erase(srtfdItems.begin() + aIndex);
}

void TzvStringReplaceTokenFilterDescriptor::SetOldPattern(int32_t aIndex, const TzvString& aValue) {
  At(aIndex).srtfiOldPattern = aValue;
}

void TzvStringReplaceTokenFilterDescriptor::SetNewPattern(int32_t aIndex, const TzvString& aValue) {
  At(aIndex).srtfiNewPattern = aValue;
}

void TzvStringReplaceTokenFilterDescriptor::SetReplaceKind(int32_t aIndex, TzvStringReplaceKind aValue) {
  At(aIndex).srtfiReplaceKind = aValue;
}

void TzvStringReplaceTokenFilterDescriptor::SetIgnoreCase(int32_t aIndex, bool aValue) {
  At(aIndex).srtfiIgnoreCase = aValue;
}

bool TzvStringReplaceTokenFilterDescriptor::IsEqual(const TzvDictionaryItem* aItem) const {
  // Entries are compared in order, so the same replacements in another sequence make the filters
  // differ.
  return TzvBaseTokenFilterDescriptor::IsEqual(aItem) &&
         srtfdItems == static_cast<const TzvStringReplaceTokenFilterDescriptor*>(aItem)->srtfdItems;
}

void TzvStringReplaceTokenFilterDescriptor::SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) {
  TzvBaseTokenFilterDescriptor::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(1);
  // The number of entries is written as well as the list marks, and LoadFromReader compares the
  // two.
  aWriter.WriteInteger(ItemCount());
  aWriter.WriteListBegin();
  for (const TzvStringReplaceTokenFilterItem& item : srtfdItems) {
    aWriter.WriteString(item.srtfiOldPattern);
    aWriter.WriteString(item.srtfiNewPattern);
    aWriter.WriteInteger(static_cast<int32_t>(item.srtfiReplaceKind));
    aWriter.WriteBoolean(item.srtfiIgnoreCase);
  }
  aWriter.WriteListEnd();
}

void TzvStringReplaceTokenFilterDescriptor::LoadFromReader(TzvReader& aReader) {
  TzvBaseTokenFilterDescriptor::LoadFromReader(aReader);
  ReadVersion1<EzvStringReplaceTokenFilterDescriptorException>(aReader);
  // The count is checked against the items actually read; it never sizes memory.
  const int32_t count = aReader.ReadInteger();
  // Entries are gathered in a local vector and moved into the filter only at the end, so a stream
  // that fails halfway leaves the present replacements untouched.
  std::vector<TzvStringReplaceTokenFilterItem> items;
  aReader.ReadListBegin();
  while (!aReader.EndOfList()) {
    TzvStringReplaceTokenFilterItem item;
    item.srtfiOldPattern = aReader.ReadString();
    item.srtfiNewPattern = aReader.ReadString();
    const int32_t kind = aReader.ReadInteger();
    // Only values from 0 to srkAll are turned into a replace kind. Casting any other number would
    // give an enum value with no name that later code could not handle.
    if (kind < 0 || kind > static_cast<int32_t>(TzvStringReplaceKind::srkAll))
      throw EzvStringReplaceTokenFilterDescriptorException(zvrcIncompatibleStream);
    item.srtfiReplaceKind = static_cast<TzvStringReplaceKind>(kind);
    item.srtfiIgnoreCase = aReader.ReadBoolean();
    items.push_back(std::move(item));
  }
  aReader.ReadListEnd();
  // A list shorter or longer than announced is refused, and since the member is assigned only
  // after this test, nothing of it is kept.
  if (count != static_cast<int32_t>(items.size())) throw EzvStringReplaceTokenFilterDescriptorException(zvrcIncompatibleStream);
  srtfdItems = std::move(items);
}
