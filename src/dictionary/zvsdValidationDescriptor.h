// Validation descriptors: named rules on a field (minimum and maximum, no change, SQL CHECK) and on a record (SQL
// CHECK over several fields), and the lists that hold them (a field's validations, the table's record-level
// validations). The engines that run them are found from these descriptors by class name.
#pragma once

#include <cstdint>
#include <vector>

#include "zvllVariant.h"
#include "zvsdDefaultValueDescriptor.h"
#include "zvsdKeyDescriptor.h"

class TzvBaseFieldValidationDescriptor;

using TzvValidationFactory = TzvBaseFieldValidationDescriptor* (*)(TzvPersistent* aParent, const TzvString& aName);

// The record of validation classes: the virtual constructor Create(aParent, aName).
class TzvValidationClassInfo : public TzvRegisterableClassInfo {
public:
  constexpr TzvValidationClassInfo(std::u16string_view aName, TzvClassRef aParent, TzvValidationFactory aCreate,
                                   TzvClassRegistry** aFamilyRegistry = nullptr) noexcept
      : TzvRegisterableClassInfo(aName, aParent, nullptr, aFamilyRegistry), vciCreate(aCreate) {}

  TzvValidationFactory ValidationFactory() const noexcept { return vciCreate; }

private:
  TzvValidationFactory vciCreate;
};

class TzvBaseFieldValidationDescriptor : public TzvDictionaryItem {
public:
  ZV_CLASSINFO(TzvValidationClassInfo)

  // aName must be a valid identifier (EzvBaseFieldValidationDescriptorException 10068 "Invalid name."); server side.
  TzvBaseFieldValidationDescriptor(TzvPersistent* aParent, const TzvString& aName);

  // A new validation of aClass; a class outside the family or an abstract one raises 9986.
  static TzvBaseFieldValidationDescriptor* CreateValidation(TzvClassRef aClass, TzvPersistent* aParent,
                                                            const TzvString& aName);

  // ---- virtual operations added, in slot order ----
  virtual TzvApplyAtSet bvdGetApplyAt() const;
  // Checks read-only and stores.
  virtual void bvdSetApplyAt(TzvApplyAtSet aValue);
  // The field types the validation cannot serve (the BLOB types here).
  virtual TzvFieldTypes bvdInvalidFieldTypes() const;

  TzvFieldTypes GetInvalidFieldTypes() const { return bvdInvalidFieldTypes(); }
  const TzvString& Name() const noexcept { return bvdName; }
  TzvApplyAtSet ApplyAt() const { return bvdGetApplyAt(); }
  void SetApplyAt(TzvApplyAtSet aValue) { bvdSetApplyAt(aValue); }

  void CheckValid(bool aForBuild) override;
  bool IsEqual(const TzvDictionaryItem* aItem) const override;
  void SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) override;
  void LoadFromReader(TzvReader& aReader) override;

protected:
  TzvApplyAtSet StoredApplyAt() const noexcept { return bvdApplyAt; }
  void StoreApplyAt(TzvApplyAtSet aValue) noexcept { bvdApplyAt = aValue; }
  // The field descriptor above (8712 without one).
  TzvFieldDescriptor* OwningField();
  // The field check of the field-level validations: not of an invalid type (10001), then the key field (added with
  // the default class when missing) checks itself.
  void CheckFieldAndKeyField(TzvKeyFieldDescriptor*& aKeyField, bool aForBuild);
  // Replaces aKeyField by a new key field of aClass on the own-field marker.
  void ReplaceKeyField(TzvKeyFieldDescriptor*& aKeyField, TzvClassRef aClass);
  void WriteKeyField(TzvWriter& aWriter, int32_t aClientVersion, TzvKeyFieldDescriptor* aKeyField);
  void ReadKeyField(TzvReader& aReader, TzvKeyFieldDescriptor*& aKeyField);

private:
  TzvString bvdName;
  TzvApplyAtSet bvdApplyAt = zvApplyAtServer;
};

// The registry variable of the validation family (all validation classes are found there).
extern TzvClassRegistry* gFieldValidationDescriptorRegistry;

// Base of the record-level validations.
class TzvBaseFieldsValidationDescriptor : public TzvBaseFieldValidationDescriptor {
public:
  ZV_CLASSINFO(TzvValidationClassInfo)
  TzvBaseFieldsValidationDescriptor(TzvPersistent* aParent, const TzvString& aName)
      : TzvBaseFieldValidationDescriptor(aParent, aName) {}
};

// A minimum and a maximum in the field's stored format (each absent when empty), ordered by the key field.
class TzvMinMaxValidationDescriptor : public TzvBaseFieldValidationDescriptor {
public:
  ZV_CLASSINFO(TzvValidationClassInfo)

  TzvMinMaxValidationDescriptor(TzvPersistent* aParent, const TzvString& aName);
  ~TzvMinMaxValidationDescriptor() override;

  // Empty: no bound.
  const TzvBytes& Min() const noexcept { return mmvdMin; }
  const TzvBytes& Max() const noexcept { return mmvdMax; }
  // Null without a bound.
  TzvVariant MinAsVariant();
  TzvVariant MaxAsVariant();
  // Empty or Null drop the bound; a value that does not convert leaves it dropped and raises.
  void SetMinAsVariant(const TzvVariant& aValue);
  void SetMaxAsVariant(const TzvVariant& aValue);

  TzvKeyFieldDescriptor* KeyField() const noexcept { return mmvdKeyField; }
  // Checks read-only; a new key field of aClass (nil: TzvKeyFieldDescriptor) standing for the owning field.
  TzvKeyFieldDescriptor* AddKeyField(TzvClassRef aClass = nullptr);
  void RemoveKeyField();

  void CheckValid(bool aForBuild) override;
  bool IsEqual(const TzvDictionaryItem* aItem) const override;
  void SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) override;
  void LoadFromReader(TzvReader& aReader) override;

private:
  TzvVariant BoundAsVariant(const TzvBytes& aBound);
  void SetBound(TzvBytes& aBound, const TzvVariant& aValue);

  TzvBytes mmvdMin;
  TzvBytes mmvdMax;
  TzvKeyFieldDescriptor* mmvdKeyField = nullptr;
};

// The field's value may be set once and not changed after; the key field decides when two values are equal.
class TzvNoChangeValidationDescriptor : public TzvBaseFieldValidationDescriptor {
public:
  ZV_CLASSINFO(TzvValidationClassInfo)

  TzvNoChangeValidationDescriptor(TzvPersistent* aParent, const TzvString& aName);
  ~TzvNoChangeValidationDescriptor() override;

  TzvKeyFieldDescriptor* KeyField() const noexcept { return ncvdKeyField; }
  TzvKeyFieldDescriptor* AddKeyField(TzvClassRef aClass = nullptr);
  void RemoveKeyField();

  void CheckValid(bool aForBuild) override;
  bool IsEqual(const TzvDictionaryItem* aItem) const override;
  void SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) override;
  void LoadFromReader(TzvReader& aReader) override;

private:
  TzvKeyFieldDescriptor* ncvdKeyField = nullptr;
};

// An SQL CHECK condition; it applies on the server only.
class TzvSqlCheckValidationDescriptor : public TzvBaseFieldsValidationDescriptor {
public:
  ZV_CLASSINFO(TzvValidationClassInfo)

  TzvSqlCheckValidationDescriptor(TzvPersistent* aParent, const TzvString& aName)
      : TzvBaseFieldsValidationDescriptor(aParent, aName) {}

  // The stored set limited to {aaServer}.
  TzvApplyAtSet bvdGetApplyAt() const override;
  void bvdSetApplyAt(TzvApplyAtSet aValue) override;

  const TzvString& Constraint() const noexcept { return scvdConstraint; }
  void SetConstraint(const TzvString& aValue);
  const TzvString& ErrorMessage() const noexcept { return scvdErrorMessage; }
  void SetErrorMessage(const TzvString& aValue);

  bool IsEqual(const TzvDictionaryItem* aItem) const override;
  void SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) override;
  void LoadFromReader(TzvReader& aReader) override;

private:
  TzvString scvdConstraint;
  TzvString scvdErrorMessage;
};

// A field's validations, in order.
class TzvFieldValidationsDescriptor : public TzvDictionaryItem {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)

  explicit TzvFieldValidationsDescriptor(TzvPersistent* aParent);
  ~TzvFieldValidationsDescriptor() override;

  // A new list of aClass (nil: TzvFieldValidationsDescriptor); a class outside the family raises 9986.
  static TzvFieldValidationsDescriptor* CreateValidations(TzvClassRef aClass, TzvPersistent* aParent);

  // ---- virtual operations added, in slot order ----
  // The class every member must descend from.
  virtual TzvClassRef fvdValidationClass() const;

  // Checks read-only, the name (10068) and its uniqueness ignoring case (10009 "Duplicated validation descriptor
  // name: %s"); aClass nil takes fvdValidationClass, other classes must descend from it (9986).
  TzvBaseFieldValidationDescriptor* AddValidation(const TzvString& aName, TzvClassRef aClass = nullptr);
  // Check read-only; an unknown position or name does nothing.
  void RemoveValidation(int32_t aIndex);
  void RemoveValidation(const TzvString& aName);
  int32_t GetValidationDescriptorFromName(const TzvString& aName) const;
  int32_t GetValidationDescriptorFromClassName(const TzvString& aClassName) const;

  int32_t ValidationCount() const noexcept { return static_cast<int32_t>(fvdValidations.size()); }
  TzvBaseFieldValidationDescriptor* ValidationDescriptor(int32_t aIndex) const {
    return fvdValidations.at(static_cast<size_t>(aIndex));
  }

  void Clear(bool aNotify) override;
  void CheckValid(bool aForBuild) override;
  bool IsEqual(const TzvDictionaryItem* aItem) const override;
  void SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) override;
  void LoadFromReader(TzvReader& aReader) override;

private:
  void FreeValidations() noexcept;

  std::vector<TzvBaseFieldValidationDescriptor*> fvdValidations;
};

// The registry variable of the validation list family (also holds the name "TzvValidationsDescriptor").
extern TzvClassRegistry* gFieldValidationsDescriptorRegistry;

// The table's record-level validations.
class TzvFieldsValidationsDescriptor : public TzvFieldValidationsDescriptor {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)
  explicit TzvFieldsValidationsDescriptor(TzvPersistent* aParent) : TzvFieldValidationsDescriptor(aParent) {}

  TzvClassRef fvdValidationClass() const override;
};

// The second stored name of TzvFieldValidationsDescriptor.
inline constexpr std::u16string_view zvcValidationsDescriptorAlias = u"TzvValidationsDescriptor";
