// Test doubles for the key, index, default value and validation tests: a table-like dictionary root that owns a
// fields descriptor and a main index list (answered as related descriptors, as a table answers them) beside the
// files of the fake root, and an item that records the index change notifications it receives.
#pragma once

#include <string>
#include <vector>

#include "zvsdFieldsTestDictionary.h"
#include "zvsdIndicesDescriptor.h"

class TzvKeyTestTable : public TzvTestDictionary {
public:
  // File 0 ("") and an empty field list and main index list.
  TzvKeyTestTable() {
    AddFiles()->AddFile(u"");
    Fields = new TzvFieldsDescriptor(this);
    Indices = new TzvMainIndicesDescriptor(this, TzvString(zvcIndicesHeaderSection));
  }
  ~TzvKeyTestTable() override {
    zvFreeAndNil(Indices);
    zvFreeAndNil(Fields);
  }

  bool FindRelatedDescriptorOfType(TzvClassRef aType, TzvDictionaryItem*& aDescriptor,
                                   TzvDictionaryItem* aFrom = nullptr) override {
    if (aType == &TzvFieldsDescriptor::zvClassInfo && Fields != nullptr) {
      aDescriptor = Fields;
      return true;
    }
    if (aType == &TzvMainIndicesDescriptor::zvClassInfo && Indices != nullptr) {
      aDescriptor = Indices;
      return true;
    }
    return TzvTestDictionary::FindRelatedDescriptorOfType(aType, aDescriptor, aFrom);
  }

  TzvFieldDescriptor* Field(const TzvString& aName, TzvFieldType aType, int32_t aUnits = 0, bool aRequired = false) {
    return Fields->AddField(aName, u"", aType, aUnits, 0, aRequired);
  }

  TzvFieldsDescriptor* Fields = nullptr;
  TzvMainIndicesDescriptor* Indices = nullptr;
};

// Subscribes to the index changes of the main list above and records them as "before old,new" / "after old,new".
class TzvIndexNotifyItem : public TzvTestItem {
public:
  explicit TzvIndexNotifyItem(TzvPersistent* aParent) : TzvTestItem(aParent) { RegisterIndexChangeNotify(); }
  ~TzvIndexNotifyItem() override { UnregisterIndexChangeNotify(); }

  void IndexChangeNotification(bool aBefore, int32_t aOld, int32_t aNew) override {
    Calls.push_back((aBefore ? "before " : "after ") + std::to_string(aOld) + "," + std::to_string(aNew));
  }

  std::vector<std::string> Calls;
};

// The bytes aSave writes at aVersion.
template <class T> TzvBytes zvSavedBytes(T* aItem, int32_t aVersion) {
  return zvTestWrite([&](TzvWriter& w) { aItem->SaveToWriter(w, aVersion); });
}

// Reads aBytes into aItem and requires the whole stream to be used.
template <class T> void zvLoadAll(T* aItem, const TzvBytes& aBytes) {
  TzvBytesStream stream(aBytes.data(), static_cast<int32_t>(aBytes.size()));
  {
    TzvReader reader(stream);
    aItem->LoadFromReader(reader);
  }
  if (stream.Position() != static_cast<int64_t>(aBytes.size())) throw EReadError(u"Stream not read to its end");
}
