/*
 * Gives the fake dictionary root and its items behaviour that tests steer through public fields:
 * ReadOnly, RefuseName and RefuseFileChange make the matching call raise, while Names and
 * FileCalls keep what was passed in. A lookup of the files descriptor is answered from Files once
 * AddFiles has run; other lookups go to the base class.
 */
#include "zvsdTestRoot.h"

#include <algorithm>

#include "zvllConst.h"

ZV_DEFINE_CLASSINFO(TzvTestRoot, TzvRegisterableClassInfo,
                    (u"TzvTestRoot", &TzvLocalizedDictionaryItem::zvClassInfo, nullptr));
ZV_DEFINE_CLASSINFO(TzvTestItem, TzvRegisterableClassInfo, (u"TzvTestItem", &TzvDictionaryItem::zvClassInfo, nullptr));
ZV_DEFINE_CLASSINFO(TzvOtherTestItem, TzvRegisterableClassInfo,
                    (u"TzvOtherTestItem", &TzvDictionaryItem::zvClassInfo, nullptr));
ZV_DEFINE_CLASSINFO(TzvTestLocalized, TzvRegisterableClassInfo,
                    (u"TzvTestLocalized", &TzvLocalizedDictionaryItem::zvClassInfo, nullptr));

TzvTestRoot::~TzvTestRoot() {
  zvFreeAndNil(Files);
}

void TzvTestRoot::ddCheckReadOnly() {
  if (ReadOnly) throw EzvDictionaryItemException(zvrcDictionaryReadOnly);
}

void TzvTestRoot::AddConstraintName(TzvDictionaryItem*, const TzvString& aName) {
  // The refusal comes before the push, so a refused name does not enter Names; an empty RefuseName
  // refuses nothing.
  if (!RefuseName.empty() && aName == RefuseName) throw EzvDictionaryItemException(zvrcNameNotUnique);
  Names.push_back(aName);
}

void TzvTestRoot::RemoveConstraintName(TzvDictionaryItem*, const TzvString& aName) {
  // Takes out one occurrence, so a name added twice stays once; an unknown name is ignored.
  auto it = std::find(Names.begin(), Names.end(), aName);
  if (it != Names.end()) Names.erase(it);
}

bool TzvTestRoot::FindRelatedDescriptorOfType(TzvClassRef aType, TzvDictionaryItem*& aDescriptor,
                                              TzvDictionaryItem* aFrom) {
  if (Files != nullptr && aType == &TzvFilesDescriptor::zvClassInfo) {
    aDescriptor = Files;
    return true;
  }
  return TzvLocalizedDictionaryItem::FindRelatedDescriptorOfType(aType, aDescriptor, aFrom);
}

TzvFilesDescriptor* TzvTestRoot::AddFiles() {
  Files = new TzvFilesDescriptor(this);
  return Files;
}

void TzvTestItem::FileChangeNotification(bool aBefore, int32_t aOld, int32_t aNew) {
  // Recorded before the refusal below, so a call that raises still shows up in FileCalls.
  FileCalls.push_back((aBefore ? "before " : "after ") + std::to_string(aOld) + "," + std::to_string(aNew));
  if (aBefore && RefuseFileChange) throw EzvDictionaryItemException(zvrcObjectInUse);
}
