// What a key of an index is: the key field descriptors (a record field with direction, NULL placement, optional key
// field engine and length overrides) and the key descriptors built from them (composite keys) or fixed in shape
// (reference number, 64-bit integer, BLOB cache entry). Key descriptors compute the key length that the index
// engines, bookmarks and key engines rely on.
#pragma once

#include <climits>
#include <cstdint>
#include <vector>

#include "zvsdDictionaryItem.h"
#include "zvsdLocaleDescriptor.h"

class TzvFieldDescriptor;
class TzvFieldsDescriptor;
class TzvKeyFieldDescriptor;
class TzvCompKeyDescriptor;
class TzvBaseFilterDescriptor;

// Where NULL keys sort, or which keys a key field filters out. Stored by its enumeration name.
enum class TzvNullBehaviour : uint8_t {
  nbTop = 0,
  nbBottom = 1,
  nbAsAscend = 2,
  nbFilterNull = 3,
  nbFilterNonNull = 4,
};
// "nbTop" ... as stored.
const TzvString& zvNullBehaviourName(TzvNullBehaviour aValue);
// The member of an exactly matching name; false when there is none.
bool zvNullBehaviourFromName(const TzvString& aName, TzvNullBehaviour& aValue);

// The field number of a key field that stands for the field descriptor above it (a key field inside a field
// validation) instead of a field of the table. Such key fields take no part in renumbering.
inline constexpr int32_t zvcOwnFieldKeyFieldNumber = INT32_MIN;

// Client version from which key, key field and index parts carry their newer forms.
inline constexpr int32_t zvcKeyPartVersion2ClientVersion = 20000;

// ---- class records with typed constructors -------------------------------------------------------------------------

using TzvKeyFieldFactory = TzvKeyFieldDescriptor* (*)(TzvPersistent* aParent, int32_t aFieldNumber);

// The record of key field classes: the virtual constructor Create(aParent, aFieldNumber).
class TzvKeyFieldClassInfo : public TzvRegisterableClassInfo {
public:
  constexpr TzvKeyFieldClassInfo(std::u16string_view aName, TzvClassRef aParent, TzvKeyFieldFactory aCreate,
                                 TzvClassRegistry** aFamilyRegistry = nullptr) noexcept
      : TzvRegisterableClassInfo(aName, aParent, nullptr, aFamilyRegistry), kfciCreate(aCreate) {}

  TzvKeyFieldFactory KeyFieldFactory() const noexcept { return kfciCreate; }

private:
  TzvKeyFieldFactory kfciCreate;
};

// ---- key fields ----------------------------------------------------------------------------------------------------

class TzvKeyFieldDescriptor : public TzvLocalizedDictionaryItem {
public:
  ZV_CLASSINFO(TzvKeyFieldClassInfo)

  // Ascending, NULLs on top; registers for field change notifications unless aFieldNumber is the own-field marker.
  TzvKeyFieldDescriptor(TzvPersistent* aParent, int32_t aFieldNumber);
  ~TzvKeyFieldDescriptor() override;

  // A new key field of aClass (nil: TzvKeyFieldDescriptor). A class outside the key field family raises
  // EzvKeyFieldDescriptorException 9986.
  static TzvKeyFieldDescriptor* CreateKeyField(TzvClassRef aClass, TzvPersistent* aParent, int32_t aFieldNumber);

  // ---- virtual operations added, in slot order ----
  // True when the field number lies within the fields of aTableDescriptor (a table, or any item that finds the
  // table's fields descriptor as a related descriptor).
  virtual bool IsValidForTable(TzvDictionaryItem* aTableDescriptor);
  virtual bool CanContainNulls();

  TzvLocaleDescriptor* InheritedLocaleDescriptor() override;
  void FieldChangeNotification(bool aBefore, int32_t aOldField, int32_t aNewField) override;
  bool RequiresPackSelf() override;
  void CheckValid(bool aForBuild) override;
  bool IsEqual(const TzvDictionaryItem* aItem) const override;
  void SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) override;
  void LoadFromReader(TzvReader& aReader) override;

  // The record field: entry FieldNumber of the related fields descriptor, or the field descriptor above for the
  // own-field marker; nil when there is none.
  TzvFieldDescriptor* Field();
  // The related fields descriptor (nil without one).
  TzvFieldsDescriptor* RelatedFields();

  int32_t FieldNumber() const noexcept { return kfdFieldNumber; }
  // Checks read-only and forgets the key length of the owning composite key.
  void SetFieldNumber(int32_t aValue);
  const TzvString& Desc() const noexcept { return kfdDesc; }
  void SetDesc(const TzvString& aValue);
  const TzvString& KeyFieldEngine() const noexcept { return kfdKeyFieldEngine; }
  void SetKeyFieldEngine(const TzvString& aValue);
  bool Ascend() const noexcept { return kfdAscend; }
  void SetAscend(bool aValue);
  int32_t OverrideLengthBytes() const noexcept { return kfdOverrideLengthBytes; }
  void SetOverrideLengthBytes(int32_t aValue);
  int32_t OverrideLengthChars() const noexcept { return kfdOverrideLengthChars; }
  void SetOverrideLengthChars(int32_t aValue);
  TzvNullBehaviour NullBehaviour() const noexcept { return kfdNullBehaviour; }
  void SetNullBehaviour(TzvNullBehaviour aValue);

  // Characters of a string field that take part in the key (0 for other types and without a field).
  int32_t KeyChars();
  // Bytes this key field occupies in a key (0 without a field).
  int32_t KeyLength();

protected:
  // The owning composite key forgets its key length.
  void ResetOwnerKeyLen() noexcept;

private:
  int32_t kfdFieldNumber;
  TzvString kfdDesc;
  TzvString kfdKeyFieldEngine;
  bool kfdAscend = true;
  int32_t kfdOverrideLengthBytes = 0;
  int32_t kfdOverrideLengthChars = 0;
  TzvNullBehaviour kfdNullBehaviour = TzvNullBehaviour::nbTop;
  // Registered for field change notifications (all but own-field key fields).
  bool kfdRegistered = false;
};

// The registry variable of the key field descriptor family.
extern TzvClassRegistry* gKeyFieldDescriptorRegistry;

class TzvTextKeyFieldDescriptor : public TzvKeyFieldDescriptor {
public:
  ZV_CLASSINFO(TzvKeyFieldClassInfo)

  TzvTextKeyFieldDescriptor(TzvPersistent* aParent, int32_t aFieldNumber);

  bool IgnoreCase() const noexcept { return tkfIgnoreCase; }
  void SetIgnoreCase(bool aValue);

  bool IsEqual(const TzvDictionaryItem* aItem) const override;
  void SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) override;
  void LoadFromReader(TzvReader& aReader) override;

private:
  bool tkfIgnoreCase = false;
};

// A text key field whose own locale also travels to clients older than the locale part (as an LCID and five flags).
class TzvExtTextKeyFieldDescriptor : public TzvTextKeyFieldDescriptor {
public:
  ZV_CLASSINFO(TzvKeyFieldClassInfo)

  TzvExtTextKeyFieldDescriptor(TzvPersistent* aParent, int32_t aFieldNumber);

  void SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) override;
  void LoadFromReader(TzvReader& aReader) override;
};

// ---- key descriptors -----------------------------------------------------------------------------------------------

class TzvBaseKeyDescriptor : public TzvDictionaryItem {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)

  explicit TzvBaseKeyDescriptor(TzvPersistent* aParent);
  ~TzvBaseKeyDescriptor() override;

  // A new key descriptor of aClass (nil: TzvCompKeyDescriptor). A class outside the family or without a
  // constructor (abstract) raises EzvBaseKeyDescriptorException 9986.
  static TzvBaseKeyDescriptor* CreateKey(TzvClassRef aClass, TzvPersistent* aParent);

  // ---- virtual operations added, in slot order ----
  virtual bool IsValidForTable(TzvDictionaryItem* aTableDescriptor);
  virtual uint32_t GetKeyLen() = 0;
  virtual bool CanContainNulls();

  uint32_t KeyLen() { return GetKeyLen(); }

  // The key filter (owned; nil without one).
  TzvBaseFilterDescriptor* Filter() const noexcept { return bkdFilter; }
  // Checks read-only, frees the old filter and takes ownership of aFilter.
  void SetFilter(TzvBaseFilterDescriptor* aFilter);

  bool IsEqual(const TzvDictionaryItem* aItem) const override;
  void SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) override;
  void LoadFromReader(TzvReader& aReader) override;

private:
  TzvBaseFilterDescriptor* bkdFilter = nullptr;
};

// The registry variable of the key descriptor family.
extern TzvClassRegistry* gKeyDescriptorRegistry;

// Key on the record's reference number (8 bytes).
class TzvRefKeyDescriptor : public TzvBaseKeyDescriptor {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)
  explicit TzvRefKeyDescriptor(TzvPersistent* aParent) : TzvBaseKeyDescriptor(aParent) {}

  uint32_t GetKeyLen() override { return 8; }
  bool CanContainNulls() override { return false; }
  void SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) override;
  void LoadFromReader(TzvReader& aReader) override;
};

// Key on the first 8 bytes of the record.
class TzvInt64KeyDescriptor : public TzvBaseKeyDescriptor {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)
  explicit TzvInt64KeyDescriptor(TzvPersistent* aParent) : TzvBaseKeyDescriptor(aParent) {}

  uint32_t GetKeyLen() override { return 8; }
  bool CanContainNulls() override { return false; }
  void SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) override;
  void LoadFromReader(TzvReader& aReader) override;
};

// Key of the BLOB cache index: BLOB number, field number, record identity (28 bytes).
class TzvBlobCacheKeyDescriptor : public TzvBaseKeyDescriptor {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)
  explicit TzvBlobCacheKeyDescriptor(TzvPersistent* aParent) : TzvBaseKeyDescriptor(aParent) {}

  uint32_t GetKeyLen() override { return 28; }
  bool CanContainNulls() override { return false; }
  void SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) override;
  void LoadFromReader(TzvReader& aReader) override;
};

// A key made of key fields in key order, with one NULL-flag bit per key field.
class TzvCompKeyDescriptor : public TzvBaseKeyDescriptor {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)

  explicit TzvCompKeyDescriptor(TzvPersistent* aParent);
  ~TzvCompKeyDescriptor() override;

  // ---- virtual operations added, in slot order ----
  // Check read-only; aClass nil takes DefaultKeyFieldClass.
  virtual TzvKeyFieldDescriptor* Add(int32_t aFieldNumber, TzvClassRef aClass = nullptr);
  virtual TzvKeyFieldDescriptor* Insert(int32_t aInx, int32_t aFieldNumber, TzvClassRef aClass = nullptr);
  virtual TzvClassRef DefaultKeyFieldClass() const;

  // By field name, looked up in the related fields descriptor (an unknown name gives -1, which the check refuses).
  TzvKeyFieldDescriptor* Add(const TzvString& aFieldName, TzvClassRef aClass = nullptr);
  TzvKeyFieldDescriptor* Insert(int32_t aInx, const TzvString& aFieldName, TzvClassRef aClass = nullptr);
  void Delete(int32_t aInx);
  void Move(int32_t aFrom, int32_t aTo);

  int32_t KeyFieldCount() const noexcept { return static_cast<int32_t>(ckdKeyFields.size()); }
  TzvKeyFieldDescriptor* KeyFields(int32_t aIndex) const { return ckdGetKeyField(aIndex); }
  TzvKeyFieldDescriptor* ckdGetKeyField(int32_t aIndex) const;

  // Forgets the cached key length (key fields call this when they change).
  void ResetKeyLen() noexcept { ckdKeyLen = -1; }

  uint32_t GetKeyLen() override;
  bool CanContainNulls() override;
  bool IsValidForTable(TzvDictionaryItem* aTableDescriptor) override;
  void Clear(bool aNotify) override;
  void CheckValid(bool aForBuild) override;
  bool IsEqual(const TzvDictionaryItem* aItem) const override;
  void SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) override;
  void LoadFromReader(TzvReader& aReader) override;

protected:
  // Bytes of NULL flags ahead of the key fields.
  virtual uint32_t NullFlagBytes() const noexcept;
  // The key length depends on the fields above: found again after a parent was lent or taken back.
  void ParentChainChanged() noexcept override { ResetKeyLen(); }

private:
  int32_t FieldNumberFromName(const TzvString& aFieldName);
  void FreeKeyFields() noexcept;

  std::vector<TzvKeyFieldDescriptor*> ckdKeyFields;
  int64_t ckdKeyLen = -1;
};

// A composite key whose fields can never be NULL: no NULL flags; the check requires every field to be filled.
class TzvNoNullCompKeyDescriptor : public TzvCompKeyDescriptor {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)
  explicit TzvNoNullCompKeyDescriptor(TzvPersistent* aParent) : TzvCompKeyDescriptor(aParent) {}

  void CheckValid(bool aForBuild) override;
  void SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) override;
  void LoadFromReader(TzvReader& aReader) override;

protected:
  uint32_t NullFlagBytes() const noexcept override { return 0; }
};
