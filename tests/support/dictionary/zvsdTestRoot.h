// Test doubles of the dictionary tree: a fake dictionary root, a small item class with content of its own and an
// item that records the file change notifications it receives.
#pragma once

#include <string>
#include <vector>

#include "zvllException.h"
#include "zvllStreams.h"
#include "zvsdDictionaryItem.h"
#include "zvsdFileDescriptor.h"
#include "zvsdLocaleDescriptor.h"

// A dictionary root: hands out IDs from 100, can be made read-only, keeps constraint names (optionally refusing one
// name) and answers the files descriptor it owns, like a table would.
class TzvTestRoot : public TzvLocalizedDictionaryItem, public IzvDataDictionaryRoot {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)

  TzvTestRoot() : TzvLocalizedDictionaryItem(nullptr) {}
  ~TzvTestRoot() override;

  int32_t ddNextID() override { return NextID++; }
  void ddCheckReadOnly() override;
  int32_t ddUsableBlockSize(TzvBlockSize aBlockSize) override { return zvBlockSizeToBytes(aBlockSize) - 64; }

  void AddConstraintName(TzvDictionaryItem* aItem, const TzvString& aName) override;
  void RemoveConstraintName(TzvDictionaryItem* aItem, const TzvString& aName) override;
  bool FindRelatedDescriptorOfType(TzvClassRef aType, TzvDictionaryItem*& aDescriptor,
                                   TzvDictionaryItem* aFrom = nullptr) override;

  TzvFilesDescriptor* AddFiles();

  int32_t NextID = 100;
  bool ReadOnly = false;
  TzvString RefuseName;
  std::vector<TzvString> Names;
  TzvFilesDescriptor* Files = nullptr;
};

// An item with one integer of content, streamed after the item part.
class TzvTestItem : public TzvDictionaryItem {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)
  explicit TzvTestItem(TzvPersistent* aParent) : TzvDictionaryItem(aParent) {}

  void Clear(bool aNotify) override {
    TzvDictionaryItem::Clear(aNotify);
    Content = 0;
  }
  void SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) override {
    TzvDictionaryItem::SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(Content);
  }
  void LoadFromReader(TzvReader& aReader) override {
    TzvDictionaryItem::LoadFromReader(aReader);
    Content = aReader.ReadInteger();
    // Content -1 stands for a part this reader cannot take.
    if (Content == -1) throw EReadError(u"Invalid property value");
  }

  bool References(const TzvDictionaryItem* aItem) const override { return aItem != nullptr && aItem == Refers; }

  int32_t Content = 0;
  const TzvDictionaryItem* Refers = nullptr;
  // Raises in the before-call of file notifications when set.
  bool RefuseFileChange = false;
  std::vector<std::string> FileCalls;
  void FileChangeNotification(bool aBefore, int32_t aOld, int32_t aNew) override;
};

// Another class, for assignments across classes.
class TzvOtherTestItem : public TzvDictionaryItem {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)
  explicit TzvOtherTestItem(TzvPersistent* aParent) : TzvDictionaryItem(aParent) {}
};

// A localized item below another (a field below a table).
class TzvTestLocalized : public TzvLocalizedDictionaryItem {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)
  explicit TzvTestLocalized(TzvPersistent* aParent) : TzvLocalizedDictionaryItem(aParent) {}
};

// Bytes written by aWrite through a fresh writer.
template <class F> TzvBytes zvTestWrite(F&& aWrite) {
  TzvBytesStream stream;
  {
    TzvWriter writer(stream);
    aWrite(writer);
    writer.FlushBuffer();
  }
  return stream.Bytes();
}

// Runs aRead over a reader on aBytes.
template <class F> void zvTestRead(const TzvBytes& aBytes, F&& aRead) {
  TzvBytesStream stream(aBytes.data(), static_cast<int32_t>(aBytes.size()));
  TzvReader reader(stream);
  aRead(reader);
}

// The code and text of what aCall raises (code 0 when it raises nothing).
struct TzvRaisedInfo {
  TzvResult Code = 0;
  TzvString Message;
};

template <class F> TzvRaisedInfo zvRaisedBy(F&& aCall) {
  TzvRaisedInfo r;
  try {
    aCall();
  } catch (const EzvBaseException& e) {
    r.Code = e.ErrorCode();
    r.Message = e.Message();
  }
  return r;
}

#define ZV_EXPECT_RAISES(call, aCode, aText)                                                                           \
  do {                                                                                                                 \
    TzvRaisedInfo r_ = zvRaisedBy([&] { call; });                                                                      \
    EXPECT_EQ(r_.Code, aCode);                                                                                         \
    EXPECT_NE(r_.Message.find(aText), TzvString::npos) << zvStringToUtf8(r_.Message);                                  \
  } while (0)
