// Test doubles for the field, record layout and storage descriptor tests: a dictionary that answers its version and
// keeps a table's storage descriptors, and an item that records the field change notifications it receives.
#pragma once

#include <string>
#include <vector>

#include "zvllConst.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdStorageEngineDescriptors.h"
#include "zvsdTestRoot.h"

// A root that is also the data dictionary (version) and the table (storage descriptors).
class TzvTestDictionary : public TzvTestRoot, public IzvDictionaryVersionSource, public IzvStorageDescriptorsOwner {
public:
  ~TzvTestDictionary() override {
    zvFreeAndNil(AutoInc);
    zvFreeAndNil(Blob);
  }
  int32_t ddGetVersion() const override { return Version; }
  void EnsureAutoIncDescriptor() override {
    if (AutoInc == nullptr) AutoInc = new TzvBaseAutoIncDescriptor(this);
  }
  void EnsureBlobDescriptor() override {
    if (Blob == nullptr) Blob = new TzvBaseBlobDescriptor(this);
  }

  int32_t Version = 5;
  TzvBaseAutoIncDescriptor* AutoInc = nullptr;
  TzvBaseBlobDescriptor* Blob = nullptr;
};

// Registers for field change notifications of the fields descriptor above and records them as
// "before old,new" / "after old,new"; refuses the before-calls with 15502 while Refuse is set.
class TzvFieldNotifyItem : public TzvTestItem {
public:
  explicit TzvFieldNotifyItem(TzvPersistent* aParent) : TzvTestItem(aParent) { RegisterFieldChangeNotify(); }
  ~TzvFieldNotifyItem() override { UnregisterFieldChangeNotify(); }

  void FieldChangeNotification(bool aBefore, int32_t aOld, int32_t aNew) override {
    Calls.push_back((aBefore ? "before " : "after ") + std::to_string(aOld) + "," + std::to_string(aNew));
    if (aBefore && Refuse) throw EzvDictionaryItemException(zvrcObjectInUse);
  }

  bool Refuse = false;
  std::vector<std::string> Calls;
};

// The item part of a stand-alone item of version 1 (no ID, no constraint name).
inline void zvWriteOldItemPart(TzvWriter& w) {
  w.WriteInteger(1);
  w.WriteListBegin();
  w.WriteListEnd();
}
