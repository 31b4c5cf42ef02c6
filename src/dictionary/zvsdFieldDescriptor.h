// One field of a table (TzvFieldDescriptor): name, number, description, type, size parameters, the stored length
// every type gets (SetupField, the one place where the size of a value in a record is fixed), offset, required and
// client-visibility flags, and the owned default value and validations descriptors. It converts a field's stored
// bytes to and from variants through the value library, checks itself and streams itself, inside a table or
// stand-alone.
//
// The default value and validations descriptor classes live in their own units above this one; this unit reaches
// them through the class hooks below, which those units fill when the dictionary classes are registered.
#pragma once

#include <cstdint>

#include "zvllVariant.h"
#include "zvsdLocaleDescriptor.h"

// ---- Class hooks of the default value and validations descriptors --------------------------------------------------

// Filled by the units that define these classes (nil until then: a field then has no way to create, find or read
// such a descriptor, and a stored one is refused with 15499).
extern TzvClassRef zvBaseDefaultValueDescriptorClass;     // family base of default values
extern TzvClassRef zvConstDefaultValueDescriptorClass;    // the class AddDefaultValue creates by default
extern TzvClassRef zvNextLSNDefaultValueDescriptorClass;  // kept by PrepareForCacheTable; insert/modify LSN fields
extern TzvClassRef zvAutoGuidDefaultValueDescriptorClass; // auto-GUID fields
extern TzvClassRef zvFieldValidationsDescriptorClass;     // a field's validations (also its family base)
extern TzvClassRef zvFieldsValidationsDescriptorClass;    // a table's validations (fields descriptor)

// What the record layout needs to know of a default value descriptor: when it applies. Implemented by the default
// value descriptor base class.
class IzvDefaultValueApplyInfo {
public:
  virtual bool dvApplyOnInsert() const = 0;
  virtual bool dvApplyOnModify() const = 0;
  virtual bool dvOverwriteNonNull() const = 0;

protected:
  ~IzvDefaultValueApplyInfo() = default;
};

// ---- IzvFieldDescriptor --------------------------------------------------------------------------------------------

// A field as filters and key engines see it (also served by key engines for their key fields).
class IzvFieldDescriptor {
public:
  virtual TzvString GetFieldName() = 0;
  virtual TzvFieldType GetFieldType() = 0;
  virtual int32_t GetFieldUnits() = 0;
  virtual int32_t GetFieldDecPl() = 0;
  // The effective locale descriptor (own or inherited); nil when none is used.
  virtual TzvLocaleDescriptor* ldiOuterGetUsedLocaleDescriptor() = 0;
  // The effective 16-bit storage code page.
  virtual uint16_t GetFieldCodePage() = 0;

protected:
  ~IzvFieldDescriptor() = default;
};

// The lower-case form of a field name used for fdNameLowerCase and every name lookup (one function, so that names
// outside ASCII land in the same hash chain when stored and when looked up). It follows the invariant case rules,
// so the answer does not depend on the server's locale.
TzvString zvFieldNameLowerCase(const TzvString& aName);
// Whether two field or index names are the same name (equal as zvFieldNameLowerCase gives them); names of ASCII
// units compare without making either.
bool zvSameFieldName(const TzvString& aA, const TzvString& aB);

// Stream versions.
inline constexpr int32_t zvcFieldDescriptorStreamVersion = 3;
// A stand-alone zvtRefNr field needs a reader from this version on.
inline constexpr int32_t zvcRefNrFieldClientVersion = 47005;

class TzvFieldsDescriptor;

// ---- TzvFieldDescriptor --------------------------------------------------------------------------------------------

class TzvFieldDescriptor : public TzvLocalizedDictionaryItem, public IzvFieldDescriptor {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)

  // An unnamed zvtBoolean field; Create gives it its definition. Use CreateField to make one.
  explicit TzvFieldDescriptor(TzvPersistent* aParent);
  ~TzvFieldDescriptor() override;

  // ---- virtual operations added, in slot order ----
  // Removes the default value unless it is a next-LSN default, and removes the validations.
  virtual void PrepareForCacheTable();
  // The body of the virtual constructor: the name must pass the identifier check (10038 "Invalid field name."
  // plus the reason); stores name, lower-case name, description and type and runs SetupField on the rest.
  virtual void Create(const TzvString& aName, const TzvString& aDesc, TzvFieldType aType, int32_t aUnits,
                      int32_t aDecPl, bool aRequired);
  // Always true for fields.
  virtual bool IsValidForTable(TzvDictionaryItem* aTableDescriptor);
  // Normalises units, decimals and the required flag of aType and answers the stored length in bytes.
  static void SetupField(TzvFieldType aType, int32_t& aUnits, int32_t& aDecPl, bool& aRequired, int32_t& aLength);

  // A new field of aClass (default TzvFieldDescriptor; it must descend from it, else 15499 naming
  // "FieldDescriptor") below aParent, created through the class factory and then Create.
  static TzvFieldDescriptor* CreateField(TzvClassRef aClass, TzvPersistent* aParent, const TzvString& aName,
                                         const TzvString& aDesc, TzvFieldType aType, int32_t aUnits, int32_t aDecPl,
                                         bool aRequired);

  // ---- IzvFieldDescriptor ----
  TzvString GetFieldName() override { return fdName; }
  TzvFieldType GetFieldType() override { return fdType; }
  int32_t GetFieldUnits() override { return fdUnits; }
  int32_t GetFieldDecPl() override { return fdDecPl; }
  TzvLocaleDescriptor* ldiOuterGetUsedLocaleDescriptor() override { return ldiGetUsedLocaleDescriptor(); }
  uint16_t GetFieldCodePage() override { return UsedStorageCodePage(); }

  // ---- operations ----
  // Checks read-only and the identifier (10038); no field of the owning fields descriptor, this one included, may
  // answer to the new name ignoring case (10009 "Name not unique in this context.").
  void ChangeName(const TzvString& aNewName);
  // Runs SetupField again on the current type, units, decimals and required flag.
  void UpdateSetup();

  // Default value and validations (check read-only; the Add forms replace the current one). The classes default to
  // the const default value and the field validations classes.
  TzvDictionaryItem* AddDefaultValue(TzvClassRef aClass = nullptr);
  void RemoveDefaultValue();
  TzvDictionaryItem* AddValidations(TzvClassRef aClass = nullptr);
  TzvDictionaryItem* EnsureValidations();
  void RemoveValidations();

  // Default value and validations classes are answered here (also when absent: nil, the search ends).
  bool FindRelatedDescriptorOfType(TzvClassRef aType, TzvDictionaryItem*& aDescriptor,
                                   TzvDictionaryItem* aFrom = nullptr) override;

  // The value of the field's stored bytes; Null for a nil buffer.
  TzvVariant fdGetBufferAsVariant(const void* aFieldBuffer);
  // Writes aValue into the fdLength bytes at aFieldBuffer; Empty and Null zero-fill them; a failing conversion
  // zero-fills them and passes the error on.
  void fdSetBufferAsVariant(void* aFieldBuffer, const TzvVariant& aValue);

  // "[<number>] <name> - <type>", with "(units)" for byte arrays and strings and "(units,decimals)" for FmtBCD.
  TzvString ToString() const;

  void CheckValid(bool aForBuild) override;
  bool IsEqual(const TzvDictionaryItem* aItem) const override;
  // The field's own part (after the item part); name, type and sizes are written by the fields descriptor.
  void SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) override;
  void LoadFromReader(TzvReader& aReader) override;

  // The form of a field travelling by itself: 1, class name, name, description, type name, units, decimals,
  // required flag, then the stream form.
  void SaveStandalone(TzvWriter& aWriter, int32_t aVersion);
  // Reads that form into a new field without owner (15498 for a leading integer other than 1, 15499 naming
  // "FieldDescriptor" for an unknown class). The caller owns the result.
  static TzvFieldDescriptor* CreateStandaloneFromReader(TzvReader& aReader);

  // ---- properties ----
  const TzvString& Name() const noexcept { return fdName; }
  const TzvString& NameLowerCase() const noexcept { return fdNameLowerCase; }
  int32_t Number() const noexcept { return fdNumber; }
  const TzvString& Desc() const noexcept { return fdDesc; }
  void SetDesc(const TzvString& aValue);
  TzvFieldType FieldType() const noexcept { return fdType; }
  int32_t Units() const noexcept { return fdUnits; }
  int32_t DecPl() const noexcept { return fdDecPl; }
  int32_t Offset() const noexcept { return fdOffset; }
  int32_t Length() const noexcept { return fdLength; }
  bool Required() const noexcept { return fdRequired; }
  bool NoClientAccess() const noexcept { return fdNoClientAccess; }
  void SetNoClientAccess(bool aValue);
  int32_t BlobIndex() const noexcept { return fdBlobIndex; }
  TzvDictionaryItem* DefaultValue() const noexcept { return fdDefaultValue; }
  TzvDictionaryItem* Validations() const noexcept { return fdValidations; }
  TzvFieldDescriptor* SameHashNext() const noexcept { return fdSameHashNext; }

  // Raw setters of the stored definition (check read-only, no SetupField, no re-layout: the fields descriptor's
  // UpdateSetupAndOffsets brings lengths and offsets back in step; CheckValid reports what is out of step).
  void SetFieldType(TzvFieldType aValue);
  void SetUnits(int32_t aValue);
  void SetDecPl(int32_t aValue);
  void SetRequired(bool aValue);
  void SetLength(int32_t aValue);

  // The owning fields descriptor, or nil.
  TzvFieldsDescriptor* FieldsDescriptor() const noexcept;

private:
  friend class TzvFieldsDescriptor;

  TzvDictionaryItem* NewChild(TzvClassRef aClass, TzvClassRef aFamily, std::u16string_view aFamilyWord);
  TzvDictionaryItem* ReadChild(TzvReader& aReader, TzvClassRef aFamily, std::u16string_view aFamilyWord);

  TzvString fdName;
  TzvString fdNameLowerCase;
  int32_t fdNumber = 0;
  TzvFieldDescriptor* fdSameHashNext = nullptr;
  TzvString fdDesc;
  TzvFieldType fdType = TzvFieldType::zvtBoolean;
  int32_t fdUnits = 0;
  int32_t fdDecPl = 0;
  int32_t fdOffset = 0;
  int32_t fdLength = 1;
  TzvDictionaryItem* fdDefaultValue = nullptr;
  TzvDictionaryItem* fdValidations = nullptr;
  bool fdRequired = false;
  bool fdNoClientAccess = false;
  int32_t fdBlobIndex = -1;
};

// The registry variable of the field descriptor family.
extern TzvClassRegistry* gFieldDescriptorRegistry;
