// Default value descriptors of a field: what value the field receives when a record is inserted or modified (a
// constant, the current date and time, the session's user name, a new GUID, an empty value, the next LSN), on which
// side and when. The engines that compute the values are found from these descriptors by class name.
#pragma once

#include <cstdint>

#include "zvllVariant.h"
#include "zvsdDictionaryItem.h"
#include "zvsdFieldDescriptor.h"

// Where a default or a validation applies. The set is one byte: bit 0 server, bit 1 client.
enum class TzvApplyAt : uint8_t { aaServer = 0, aaClient = 1 };
using TzvApplyAtSet = TzvEnumSet<TzvApplyAt, uint8_t>;
inline constexpr TzvApplyAtSet zvApplyAtBoth{TzvApplyAt::aaServer, TzvApplyAt::aaClient};
inline constexpr TzvApplyAtSet zvApplyAtServer{TzvApplyAt::aaServer};

class TzvBaseDefaultValueDescriptor : public TzvDictionaryItem, public IzvDefaultValueApplyInfo {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)

  // Both sides, on insert only, not over values. The related field descriptor must exist (8712) and must not be a
  // BLOB field (10001 "\"<class>\" is not supported for field type \"<type>\"", naming aClass, the class being
  // constructed).
  TzvBaseDefaultValueDescriptor(TzvPersistent* aParent, TzvClassRef aClass);

  // A new default value descriptor of aClass below aParent; a class outside the family or an abstract one raises
  // EzvBaseDefaultValueDescriptorException 9986.
  static TzvBaseDefaultValueDescriptor* CreateDefaultValue(TzvClassRef aClass, TzvPersistent* aParent);

  // ---- virtual operations added, in slot order ----
  // Each checks read-only and stores.
  virtual void SetApplyAt(TzvApplyAtSet aValue);
  virtual void SetApplyOnInsert(bool aValue);
  virtual void SetApplyOnModify(bool aValue);
  virtual void SetOverwriteNonNull(bool aValue);
  // The field types CheckValid refuses.
  virtual TzvFieldTypes UnsupportedFieldTypes() const;

  TzvApplyAtSet ApplyAt() const noexcept { return bdvApplyAt; }
  bool ApplyOnInsert() const noexcept { return bdvApplyOnInsert; }
  bool ApplyOnModify() const noexcept { return bdvApplyOnModify; }
  bool OverwriteNonNull() const noexcept { return bdvOverwriteNonNull; }

  // ---- IzvDefaultValueApplyInfo ----
  bool dvApplyOnInsert() const override { return bdvApplyOnInsert; }
  bool dvApplyOnModify() const override { return bdvApplyOnModify; }
  bool dvOverwriteNonNull() const override { return bdvOverwriteNonNull; }

  // The engine class found for this descriptor on first use (kept by the engine lookup).
  TzvClassRef CachedEngineClass() const noexcept { return bdvCachedEngineClass; }
  void SetCachedEngineClass(TzvClassRef aClass) noexcept { bdvCachedEngineClass = aClass; }

  // The owning field (8712 without one).
  TzvFieldDescriptor* FieldDescriptor();

  void CheckValid(bool aForBuild) override;
  bool IsEqual(const TzvDictionaryItem* aItem) const override;
  void SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) override;
  void LoadFromReader(TzvReader& aReader) override;

protected:
  // The setters' stores, without the read-only check.
  void StoreApplyAt(TzvApplyAtSet aValue) noexcept { bdvApplyAt = aValue; }
  void StoreApplyOnInsert(bool aValue) noexcept { bdvApplyOnInsert = aValue; }
  void StoreApplyOnModify(bool aValue) noexcept { bdvApplyOnModify = aValue; }
  void StoreOverwriteNonNull(bool aValue) noexcept { bdvOverwriteNonNull = aValue; }
  // 10001 with the class name and the field type's name.
  [[noreturn]] void RaiseUnsupported(TzvFieldType aType, TzvClassRef aClass = nullptr) const;

private:
  TzvClassRef bdvCachedEngineClass = nullptr;
  TzvApplyAtSet bdvApplyAt = zvApplyAtBoth;
  bool bdvApplyOnInsert = true;
  bool bdvApplyOnModify = false;
  bool bdvOverwriteNonNull = false;
};

// The registry variable of the default value descriptor family.
extern TzvClassRegistry* gDefaultValueDescriptorRegistry;

// A constant: the value bytes in the field's stored format, with the field shape they were made for. Before every
// read, write and stream write the value is re-shaped to the field's current shape (converted where asked).
class TzvConstDefaultValueDescriptor : public TzvBaseDefaultValueDescriptor {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)

  // Records the field's shape and makes a zero value of the field's length.
  explicit TzvConstDefaultValueDescriptor(TzvPersistent* aParent);

  // The value as a variant (re-shaped with conversion first).
  TzvVariant AsVariant();
  // Re-shapes without conversion, then stores aValue through the field's conversion.
  void SetAsVariant(const TzvVariant& aValue);

  // Makes the value fit the field's current shape; with aConvert the old value is converted into the new shape
  // (10002 "Invalid field transformation." on failure; the recorded shape is updated even then).
  void AdjustToField(bool aConvert);

  const TzvBytes& DefaultValue() const noexcept { return cdvDefaultValue; }
  TzvFieldType FieldType() const noexcept { return cdvFieldType; }
  uint16_t FieldCodePage() const noexcept { return cdvFieldCodePage; }
  int32_t FieldUnits() const noexcept { return cdvFieldUnits; }
  int32_t FieldDecPl() const noexcept { return cdvFieldDecPl; }
  int32_t FieldLength() const noexcept { return cdvFieldLength; }

  TzvFieldTypes UnsupportedFieldTypes() const override;
  bool IsEqual(const TzvDictionaryItem* aItem) const override;
  void SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) override;
  void LoadFromReader(TzvReader& aReader) override;

private:
  void RecordShape(TzvFieldDescriptor* aField);

  TzvFieldType cdvFieldType = TzvFieldType::zvtBoolean;
  uint16_t cdvFieldCodePage = 0;
  int32_t cdvFieldUnits = 0;
  int32_t cdvFieldDecPl = 0;
  int32_t cdvFieldLength = 0;
  TzvBytes cdvDefaultValue;
};

class TzvCurrentDateTimeDefaultValueDescriptor : public TzvBaseDefaultValueDescriptor {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)
  explicit TzvCurrentDateTimeDefaultValueDescriptor(TzvPersistent* aParent)
      : TzvBaseDefaultValueDescriptor(aParent, &zvClassInfo) {}
  TzvFieldTypes UnsupportedFieldTypes() const override;
};

class TzvCurrentUserDefaultValueDescriptor : public TzvBaseDefaultValueDescriptor {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)
  explicit TzvCurrentUserDefaultValueDescriptor(TzvPersistent* aParent)
      : TzvBaseDefaultValueDescriptor(aParent, &zvClassInfo) {}
  TzvFieldTypes UnsupportedFieldTypes() const override;
};

class TzvAutoGuidDefaultValueDescriptor : public TzvBaseDefaultValueDescriptor {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)
  explicit TzvAutoGuidDefaultValueDescriptor(TzvPersistent* aParent)
      : TzvBaseDefaultValueDescriptor(aParent, &zvClassInfo) {}
  TzvFieldTypes UnsupportedFieldTypes() const override;
};

class TzvEmptyDefaultValueDescriptor : public TzvBaseDefaultValueDescriptor {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)
  explicit TzvEmptyDefaultValueDescriptor(TzvPersistent* aParent)
      : TzvBaseDefaultValueDescriptor(aParent, &zvClassInfo) {}
  TzvFieldTypes UnsupportedFieldTypes() const override;
};

// The next log sequence number: always on the server, on insert, over values. ApplyOnModify decides whether the
// field is the table's modify-LSN field (True) or its insert-LSN field (False).
class TzvNextLSNDefaultValueDescriptor : public TzvBaseDefaultValueDescriptor {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)
  explicit TzvNextLSNDefaultValueDescriptor(TzvPersistent* aParent);

  // Store the fixed values whatever they are given.
  void SetApplyAt(TzvApplyAtSet aValue) override;
  void SetApplyOnInsert(bool aValue) override;
  void SetOverwriteNonNull(bool aValue) override;
  TzvFieldTypes UnsupportedFieldTypes() const override;
  // A stream cannot give what the setters refuse: the fixed values win over the stored ones.
  void LoadFromReader(TzvReader& aReader) override;
};
