// Field mapper engines: carry out one field mapping record by record during a restructure.
//
// A field mapper engine is found from its field mapping by class name ("Descriptor" replaced by "Engine"). The
// concrete TzvFieldMapperEngine selects the conversion routine once (TzvBaseFieldMapper::CreateMapper), keeps the
// target field's default value engine when the mapping applies defaults, and hands over to the special engine
// registered for the target field's type (the auto-increment engine of the server), which runs after a value was
// converted. Engines reach the tables only through the two cursors' table descriptors; everything is looked up when
// the engine is made, so a record costs one routine call.
//
// Failures are extended with the source field, the target field and the source value before they go up. The value
// is cut to 256 characters, and for a table the protected-table test says is protected it reads "[hidden]", so that
// data of a password-protected table does not reach messages and logs.
#pragma once

#include <cstdint>
#include <memory>

#include "zvllRegisterableEngine.h"
#include "zvsdFieldMapperBase.h"
#include "zvsdTypes.h"

class TzvAbstractCursor;
class TzvBaseDefaultValueEngine;
class TzvFieldDescriptor;
class TzvFieldsDescriptor;
class TzvBaseFieldMapperEngine;

ZV_DECLARE_EXCEPTION(EzvBaseFieldMapperEngineException, EzvBaseRegisterableEngineException);
ZV_DECLARE_EXCEPTION(EzvFieldMapperEngineException, EzvBaseFieldMapperEngineException);

// The class record of field mapper engines: the virtual constructor (field mapping, source cursor, target cursor).
class TzvFieldMapperEngineClassInfo : public TzvRegisterableClassInfo {
public:
  using TzvCreate = TzvBaseFieldMapperEngine* (*)(TzvFieldMapperDescriptor* aDescriptor,
                                                  TzvAbstractCursor* aSourceCursor, TzvAbstractCursor* aTargetCursor);
  constexpr TzvFieldMapperEngineClassInfo(std::u16string_view aName, TzvClassRef aParent, TzvCreate aCreate,
                                          TzvClassRegistry** aFamilyRegistry = nullptr) noexcept
      : TzvRegisterableClassInfo(aName, aParent, nullptr, aFamilyRegistry), fmeciCreate(aCreate) {}
  TzvCreate fmeciCreate;
};
using TzvFieldMapperEngineClass = const TzvFieldMapperEngineClassInfo*;

// The longest source value text an error message carries (longer ones are cut and end in "...").
inline constexpr size_t zvcMapperSourceValueMaxLength = 256;

// Whether a cursor's table is protected (its data must not appear in messages). The server installs the test; nil
// (the default) treats every table as unprotected.
using TzvMapperProtectedTableTest = bool (*)(TzvAbstractCursor* aCursor);
void zvSetMapperProtectedTableTest(TzvMapperProtectedTableTest aTest) noexcept;
bool zvMapperTableIsProtected(TzvAbstractCursor* aCursor);

class TzvBaseFieldMapperEngine : public TzvBaseRegisterableEngine {
public:
  ZV_CLASSINFO(TzvFieldMapperEngineClassInfo)

  TzvBaseFieldMapperEngine() = default;

  // The engine of the field mapping's class: 15503 "Unknown FieldMapper engine: "<name>"" when none is registered.
  // The caller owns it.
  static TzvBaseFieldMapperEngine* CreateFor(TzvFieldMapperDescriptor* aDescriptor, TzvAbstractCursor* aSourceCursor,
                                             TzvAbstractCursor* aTargetCursor);

  // The special mapper table (start-up and shutdown only). A second, different class for a type raises
  // EzvBaseFieldMapperEngineException "A special Field Mapper has already been registered for this FieldType"; the
  // same class again is accepted. Unregistering empties the entry only when it holds aClass.
  static void RegisterSpecialMapper(TzvFieldMapperEngineClass aClass, TzvFieldType aFieldType);
  static void UnregisterSpecialMapper(TzvFieldMapperEngineClass aClass, TzvFieldType aFieldType) noexcept;
  static bool HasSpecialMapper(TzvFieldType aFieldType) noexcept;
  // The special engine of the type, or nil when it has none. The caller owns it.
  static TzvBaseFieldMapperEngine* CreateSpecialMapper(TzvFieldType aFieldType, TzvFieldMapperDescriptor* aDescriptor,
                                                       TzvAbstractCursor* aSourceCursor,
                                                       TzvAbstractCursor* aTargetCursor);

  virtual void BeforeFirstRecord() = 0;
  virtual void BeforeCommit() = 0;
  // aSource and aTarget are whole record buffers of the two layouts. 0 or a result code.
  virtual TzvResult MapField(const void* aSource, void* aTarget) = 0;
};

class TzvFieldMapperEngine : public TzvBaseFieldMapperEngine {
public:
  ZV_CLASSINFO(TzvFieldMapperEngineClassInfo)

  // Raises EzvFieldMapperEngineException 10038 for a field name missing from either layout and 10002 ("No valid
  // Field Mapper available.") for a pair without a routine; nothing is left behind.
  TzvFieldMapperEngine(TzvFieldMapperDescriptor* aDescriptor, TzvAbstractCursor* aSourceCursor,
                       TzvAbstractCursor* aTargetCursor);
  ~TzvFieldMapperEngine() override;

  void BeforeFirstRecord() override;
  void BeforeCommit() override;
  TzvResult MapField(const void* aSource, void* aTarget) override;
  // For 10002: the thread's last message (when it is for 10002; else the message marker) with the source field,
  // the target field and the source value appended, stored back for 10002. Answers aResult.
  TzvResult ExtendErrorMessage(TzvResult aResult, const void* aSource);

  TzvFieldDescriptor* SourceField() const noexcept { return fmeSourceFieldDesc; }
  TzvFieldDescriptor* TargetField() const noexcept { return fmeTargetFieldDesc; }

private:
  // The default (or NULL without a default value engine) into the target field.
  void fmeApplyDefault(void* aTarget);

  TzvFieldsDescriptor* fmeSourceFieldsDescriptor = nullptr;
  TzvFieldDescriptor* fmeSourceFieldDesc = nullptr;
  int32_t fmeSourceFieldNumber = -1;
  int32_t fmeSourceFieldOffset = 0;
  TzvFieldsDescriptor* fmeTargetFieldsDescriptor = nullptr;
  TzvFieldDescriptor* fmeTargetFieldDesc = nullptr;
  int32_t fmeTargetFieldNumber = -1;
  int32_t fmeTargetFieldOffset = 0;
  TzvDataLossAction fmeDataLossAction = TzvDataLossAction::dlaFail;
  TzvMappingMethod fmeFieldMapperMethod;
  std::unique_ptr<TzvBaseFieldMapper> fmeFieldMapper;
  TzvDescriptorPtr<TzvBaseDefaultValueEngine> fmeDefaultValueEngine;
  TzvDescriptorPtr<TzvBaseFieldMapperEngine> fmeSpecialMapperEngine;
  TzvAbstractCursor* fmeSourceCursor = nullptr;
};

// The text of a source value in an error message: "NULL", "EMPTY", a text in single quotes (inner quotes doubled),
// any other value in its text form, "[Error: <message>]" when it cannot be read; cut at
// zvcMapperSourceValueMaxLength characters with "..." appended.
TzvString zvMapperSourceValueText(TzvFieldsDescriptor* aFields, const void* aRecord, int32_t aField);
