// Validation engines: the run-time side of field and record validations.
//
// A TzvValidationsHandler holds, for one table and one side (server or client), the engine of the record-level
// validations and one engine per field with validations or a required flag. Each list engine holds single engines
// (min-max, no change, not null, SQL CHECK), found by class name from their descriptors ("Descriptor" replaced by
// "Engine") in the single-validation registry. A failing rule raises the engine's exception class with the rule's
// result code and the message "Field validation "v" for field "f" failed: <text>" (record level: "Fields
// validation "v" failed: <text>").
//
// SQL CHECK conditions are evaluated by a statement class the SQL layer installs in zvSqlCheckStatementClass; this
// unit gives its base class: the record pointers of one evaluation, name resolution (NEW, OLD, OLD$field, field
// names) and value access. Without an installed class every CHECK evaluation fails with 12289.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "zvllRegisterableEngine.h"
#include "zvllVariant.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdValidationDescriptor.h"

class TzvAbstractCursor;
class TzvBaseValidationsEngine;
class TzvBaseValidationEngine;
class TzvCompositeKeyFieldEngine;

ZV_DECLARE_EXCEPTION(EzvBaseValidationsEngineException, EzvBaseRegisterableEngineException);
ZV_DECLARE_EXCEPTION(EzvFieldsValidationsEngineException, EzvBaseValidationsEngineException);
ZV_DECLARE_EXCEPTION(EzvFieldValidationsEngineException, EzvBaseValidationsEngineException);
ZV_DECLARE_EXCEPTION(EzvBaseValidationEngineException, EzvBaseRegisterableEngineException);
ZV_DECLARE_EXCEPTION(EzvBaseFieldValidationEngineException, EzvBaseValidationEngineException);
ZV_DECLARE_EXCEPTION(EzvMinMaxValidationEngineException, EzvBaseFieldValidationEngineException);
ZV_DECLARE_EXCEPTION(EzvNoChangeValidationEngineException, EzvBaseFieldValidationEngineException);
ZV_DECLARE_EXCEPTION(EzvSqlCheckValidationEngineException, EzvBaseFieldValidationEngineException);
ZV_DECLARE_EXCEPTION(EzvNotNullValidationEngineException, EzvBaseFieldValidationEngineException);
ZV_DECLARE_EXCEPTION(EzvBaseSqlCheckStatementException, EzvBaseException);

// ---- SQL check statement -------------------------------------------------------------------------------------------

// What a name of a CHECK condition stands for.
struct TzvSqlCheckNameInfo {
  TzvFieldType FieldType = TzvFieldType::zvtBoolean;
  int32_t Size = 0;
  int32_t DecPl = 0;
  int32_t Units = 0;
  uint16_t CodePage = 0;
  TzvLocaleDescriptor* Locale = nullptr;
};

// Value ids of the names: a field's number for the new record, + zvcSqlCheckOldOffset for the old record; the
// validated field's own new and old values.
inline constexpr int32_t zvcSqlCheckOldOffset = 65536;
inline constexpr int32_t zvcSqlCheckNewValueId = 65535;
inline constexpr int32_t zvcSqlCheckOldValueId = 65535 + 65536;

// The compiled CHECK condition of one validation. The SQL layer's class compiles the text as the single search
// condition of a WHERE clause and evaluates it for the record buffers set during ValidateField.
class TzvBaseSqlCheckStatement : public TzvObject {
public:
  // Keeps the fields descriptor and the cursor; for a field-level check (aFieldDescriptor set) also the field's
  // number, type, stored length, units, decimals and storage code page. aSqlText is not interpreted here.
  TzvBaseSqlCheckStatement(TzvFieldsDescriptor* aFieldsDescriptor, const TzvString& aSqlText,
                           TzvAbstractCursor* aCursor, TzvFieldDescriptor* aFieldDescriptor);
  TzvBaseSqlCheckStatement(const TzvBaseSqlCheckStatement&) = delete;
  TzvBaseSqlCheckStatement& operator=(const TzvBaseSqlCheckStatement&) = delete;

  // ---- virtual operations ----
  virtual bool bscsBlobsSupported() { return false; }
  // The BLOB aBlobNr of aField in the old or new record; Null here.
  virtual TzvVariant bscsGetBlobValue(TzvFieldDescriptor* aFieldDescriptor, bool aOld, int64_t aBlobNr);
  // The condition's answer for the records currently set.
  virtual bool bscsEvaluate() = 0;

  // Sets the four pointers, evaluates (an exception counts as False), clears the pointers, answers.
  bool ValidateField(const void* aOldField, const void* aOldRecord, const void* aNewRecord, const void* aNewField);

  // The value id of aName (compared in upper case) and what it stands for; a negative answer for an unknown name,
  // -1 for a BLOB field unless BLOBs are supported.
  int32_t bscsResolveName(const TzvString& aName, TzvSqlCheckNameInfo& aInfo);
  // The value of a resolved id in the records currently set; Null for an absent record or a NULL field.
  TzvVariant bscsGetValue(int32_t aId);

  TzvFieldsDescriptor* FieldsDescriptor() const noexcept { return bscsFieldsDescriptor; }
  TzvFieldDescriptor* FieldDescriptor() const noexcept { return bscsFieldDescriptor; }
  TzvAbstractCursor* Cursor() const noexcept { return bscsCursor; }
  const TzvString& SqlText() const noexcept { return bscsSqlText; }
  bool HasOldRecord() const noexcept { return bscsOldRecord != nullptr; }
  // The pointers of the running evaluation (nil outside one).
  const void* OldRecord() const noexcept { return bscsOldRecord; }
  const void* OldField() const noexcept { return bscsOldField; }
  const void* NewRecord() const noexcept { return bscsNewRecord; }
  const void* NewField() const noexcept { return bscsNewField; }

private:
  TzvFieldsDescriptor* bscsFieldsDescriptor;
  TzvFieldDescriptor* bscsFieldDescriptor;
  TzvString bscsSqlText;
  int32_t bscsFieldIndex = -1;
  int32_t bscsFieldSize = 0;
  TzvFieldType bscsFieldType = TzvFieldType::zvtBoolean;
  uint16_t bscsFieldCodepage = 0;
  int32_t bscsFieldUnits = 0;
  int32_t bscsFieldDecPl = 0;
  TzvAbstractCursor* bscsCursor;
  const void* bscsOldRecord = nullptr;
  const void* bscsOldField = nullptr;
  const void* bscsNewRecord = nullptr;
  const void* bscsNewField = nullptr;
};

// The statement class the SQL layer installs: its name and constructor.
struct TzvSqlCheckStatementClass {
  const char16_t* Name;
  TzvBaseSqlCheckStatement* (*Create)(TzvFieldsDescriptor* aFieldsDescriptor, const TzvString& aSqlText,
                                      TzvAbstractCursor* aCursor, TzvFieldDescriptor* aFieldDescriptor);
};

// Nil until the SQL layer installs its class at start-up.
extern const TzvSqlCheckStatementClass* zvSqlCheckStatementClass;
// Sets the slot only while it is nil; answers whether aClass is installed afterwards.
bool zvInstallSqlCheckStatementClass(const TzvSqlCheckStatementClass* aClass);
// Clears the slot only while it holds aClass.
void zvUninstallSqlCheckStatementClass(const TzvSqlCheckStatementClass* aClass);

// ---- list engines --------------------------------------------------------------------------------------------------

class TzvValidationsEngineClassInfo : public TzvRegisterableClassInfo {
public:
  using TzvCreate = TzvBaseValidationsEngine* (*)(TzvFieldsDescriptor* aFieldsDescriptor, TzvAbstractCursor* aCursor,
                                                  TzvApplyAt aApplyAt, TzvFieldValidationsDescriptor* aList,
                                                  int32_t aFieldIndex);
  constexpr TzvValidationsEngineClassInfo(std::u16string_view aName, TzvClassRef aParent, TzvCreate aCreate,
                                          TzvClassRegistry** aFamilyRegistry = nullptr) noexcept
      : TzvRegisterableClassInfo(aName, aParent, nullptr, aFamilyRegistry), veciCreate(aCreate) {}
  TzvCreate veciCreate;
};

extern TzvClassRegistry* gFieldsValidationsEngineRegistry;
extern TzvClassRegistry* gFieldValidationsEngineRegistry;

class TzvBaseValidationsEngine : public TzvBaseRegisterableEngine {
public:
  ZV_CLASSINFO(TzvValidationsEngineClassInfo)
  explicit TzvBaseValidationsEngine(TzvFieldsDescriptor* aFieldsDescriptor) : bveFieldsDescriptor(aFieldsDescriptor) {}
  ~TzvBaseValidationsEngine() override;
  TzvBaseValidationsEngine(const TzvBaseValidationsEngine&) = delete;
  TzvBaseValidationsEngine& operator=(const TzvBaseValidationsEngine&) = delete;

  // aOldRecord nil for an insert; the first failure raises.
  virtual void ValidateRecord(const void* aOldRecord, const void* aNewRecord) = 0;

  TzvFieldsDescriptor* FieldsDescriptor() const noexcept { return bveFieldsDescriptor; }
  int32_t EngineCount() const noexcept { return static_cast<int32_t>(veEngines.size()); }
  TzvBaseValidationEngine* Engine(int32_t aIndex) const { return veEngines.at(static_cast<size_t>(aIndex)); }

protected:
  // Appends the engine of each validation of aList that applies at aApplyAt.
  void AddEngines(TzvFieldValidationsDescriptor* aList, TzvAbstractCursor* aCursor, TzvApplyAt aApplyAt);
  void AddEngine(TzvBaseValidationEngine* aEngine);

  std::vector<TzvBaseValidationEngine*> veEngines;

private:
  TzvFieldsDescriptor* bveFieldsDescriptor;
};

// The record-level validations.
class TzvFieldsValidationsEngine : public TzvBaseValidationsEngine {
public:
  ZV_CLASSINFO(TzvValidationsEngineClassInfo)
  TzvFieldsValidationsEngine(TzvFieldsDescriptor* aFieldsDescriptor, TzvAbstractCursor* aCursor, TzvApplyAt aApplyAt,
                             TzvFieldValidationsDescriptor* aList);

  // Nil without record-level validations or when none applies at aApplyAt. Without a registered engine class
  // 15503 "Unknown Validations engine: "<name>"".
  static TzvBaseValidationsEngine* CreateFor(TzvFieldsDescriptor* aFieldsDescriptor, TzvApplyAt aApplyAt,
                                             TzvAbstractCursor* aCursor);
  void ValidateRecord(const void* aOldRecord, const void* aNewRecord) override;

  TzvFieldValidationsDescriptor* ValidationsDescriptor() const noexcept { return veFieldsValidationsDescriptor; }

private:
  TzvFieldValidationsDescriptor* veFieldsValidationsDescriptor;
};

// The validations of one field, led by the not-null rule "$required" of a required field on the server side.
class TzvFieldValidationsEngine : public TzvBaseValidationsEngine {
public:
  ZV_CLASSINFO(TzvValidationsEngineClassInfo)
  TzvFieldValidationsEngine(TzvFieldsDescriptor* aFieldsDescriptor, TzvAbstractCursor* aCursor, TzvApplyAt aApplyAt,
                            TzvFieldValidationsDescriptor* aList, int32_t aFieldIndex);

  // Nil for a field without validations and not required, or when no rule applies at aApplyAt.
  static TzvBaseValidationsEngine* CreateFor(TzvFieldsDescriptor* aFieldsDescriptor, int32_t aFieldIndex,
                                             TzvAbstractCursor* aCursor, TzvApplyAt aApplyAt);
  void ValidateRecord(const void* aOldRecord, const void* aNewRecord) override;

  TzvFieldDescriptor* FieldDescriptor() const noexcept { return veFieldDescriptor; }
  int32_t FieldIndex() const noexcept { return veFieldIndex; }
  // Nil for a required field without validations.
  TzvFieldValidationsDescriptor* ValidationsDescriptor() const noexcept { return veFieldValidationsDescriptor; }

private:
  TzvFieldDescriptor* veFieldDescriptor;
  int32_t veFieldIndex;
  TzvFieldValidationsDescriptor* veFieldValidationsDescriptor;
};

// ---- single engines ------------------------------------------------------------------------------------------------

class TzvValidationEngineClassInfo : public TzvRegisterableClassInfo {
public:
  using TzvCreate = TzvBaseValidationEngine* (*)(TzvBaseValidationsEngine* aParent, TzvAbstractCursor* aCursor,
                                                 TzvBaseFieldValidationDescriptor* aDescriptor);
  constexpr TzvValidationEngineClassInfo(std::u16string_view aName, TzvClassRef aParent, TzvCreate aCreate,
                                         TzvClassRegistry** aFamilyRegistry = nullptr) noexcept
      : TzvRegisterableClassInfo(aName, aParent, nullptr, aFamilyRegistry), vciCreate(aCreate) {}
  TzvCreate vciCreate;
};

extern TzvClassRegistry* gValidationEngineRegistry;

class TzvBaseValidationEngine : public TzvBaseRegisterableEngine {
public:
  ZV_CLASSINFO(TzvValidationEngineClassInfo)
  TzvBaseValidationEngine(TzvBaseValidationsEngine* aParent, TzvAbstractCursor* aCursor,
                          TzvBaseFieldValidationDescriptor* aDescriptor, const TzvString& aName);

  // Nil for a nil descriptor or one that does not apply at aApplyAt; 15503 "Unknown Validation engine: "<name>""
  // without a registered engine class.
  static TzvBaseValidationEngine* CreateFor(TzvBaseValidationsEngine* aParent,
                                            TzvBaseFieldValidationDescriptor* aDescriptor, TzvAbstractCursor* aCursor,
                                            TzvApplyAt aApplyAt);

  // The detail of the failure message: the code's own text unless an engine has a text of its own.
  virtual TzvString bfvFailureText();
  // Raises the engine's exception class with aErrorCode and the composed message.
  [[noreturn]] virtual void bfvRaiseFailure(TzvResult aErrorCode);
  // Field values point into the record buffers; nil means the record is absent or the field NULL.
  virtual void ValidateField(const void* aOldField, const void* aOldRecord, const void* aNewRecord,
                             const void* aNewField) = 0;

  const TzvString& Name() const noexcept { return bveName; }
  TzvBaseValidationsEngine* Parent() const noexcept { return bveParent; }
  TzvBaseFieldValidationDescriptor* Descriptor() const noexcept { return bveDescriptor; }
  TzvAbstractCursor* Cursor() const noexcept { return bveCursor; }

protected:
  // The failure message for aErrorCode.
  TzvString FailureMessage();
  // Throws E with the composed message.
  template <class E> [[noreturn]] void Raise(TzvResult aErrorCode) { throw E(aErrorCode, FailureMessage()); }
  virtual TzvString FieldName() const { return TzvString(); }

private:
  TzvBaseValidationsEngine* bveParent;
  TzvBaseFieldValidationDescriptor* bveDescriptor;
  TzvString bveName;
  TzvAbstractCursor* bveCursor;
};

class TzvBaseFieldValidationEngine : public TzvBaseValidationEngine {
public:
  ZV_CLASSINFO(TzvValidationEngineClassInfo)
  // Takes the field name from a field list parent.
  TzvBaseFieldValidationEngine(TzvBaseValidationsEngine* aParent, TzvAbstractCursor* aCursor,
                               TzvBaseFieldValidationDescriptor* aDescriptor, const TzvString& aName);
  [[noreturn]] void bfvRaiseFailure(TzvResult aErrorCode) override;

protected:
  TzvString FieldName() const override { return bfvFieldName; }

private:
  TzvString bfvFieldName;
};

class TzvBaseFieldsValidationEngine : public TzvBaseFieldValidationEngine {
public:
  ZV_CLASSINFO(TzvValidationEngineClassInfo)
  using TzvBaseFieldValidationEngine::TzvBaseFieldValidationEngine;
  // ValidateField(nil, aOldRecord, aNewRecord, nil).
  virtual void ValidateRecord(const void* aOldRecord, const void* aNewRecord);
};

class TzvMinMaxValidationEngine : public TzvBaseFieldValidationEngine {
public:
  ZV_CLASSINFO(TzvValidationEngineClassInfo)
  TzvMinMaxValidationEngine(TzvBaseValidationsEngine* aParent, TzvAbstractCursor* aCursor,
                            TzvBaseFieldValidationDescriptor* aDescriptor);
  ~TzvMinMaxValidationEngine() override;
  [[noreturn]] void bfvRaiseFailure(TzvResult aErrorCode) override;
  void ValidateField(const void* aOldField, const void* aOldRecord, const void* aNewRecord,
                     const void* aNewField) override;

private:
  TzvMinMaxValidationDescriptor* mmveMinMaxDescriptor;
  TzvCompositeKeyFieldEngine* mmveKeyFieldEngine = nullptr;
};

class TzvNoChangeValidationEngine : public TzvBaseFieldValidationEngine {
public:
  ZV_CLASSINFO(TzvValidationEngineClassInfo)
  TzvNoChangeValidationEngine(TzvBaseValidationsEngine* aParent, TzvAbstractCursor* aCursor,
                              TzvBaseFieldValidationDescriptor* aDescriptor);
  ~TzvNoChangeValidationEngine() override;
  [[noreturn]] void bfvRaiseFailure(TzvResult aErrorCode) override;
  void ValidateField(const void* aOldField, const void* aOldRecord, const void* aNewRecord,
                     const void* aNewField) override;

private:
  TzvNoChangeValidationDescriptor* ncveNoChangeDescriptor;
  TzvCompositeKeyFieldEngine* ncveKeyFieldEngine = nullptr;
};

// A required field: made without a descriptor, named "$required".
class TzvNotNullValidationEngine : public TzvBaseFieldValidationEngine {
public:
  ZV_CLASSINFO(TzvValidationEngineClassInfo)
  TzvNotNullValidationEngine(TzvBaseValidationsEngine* aParent, TzvAbstractCursor* aCursor,
                             TzvBaseFieldValidationDescriptor* aDescriptor);
  [[noreturn]] void bfvRaiseFailure(TzvResult aErrorCode) override;
  void ValidateField(const void* aOldField, const void* aOldRecord, const void* aNewRecord,
                     const void* aNewField) override;
};

class TzvSqlCheckValidationEngine : public TzvBaseFieldsValidationEngine {
public:
  ZV_CLASSINFO(TzvValidationEngineClassInfo)
  // Asks the installed statement class (when there is one) for the compiled condition.
  TzvSqlCheckValidationEngine(TzvBaseValidationsEngine* aParent, TzvAbstractCursor* aCursor,
                              TzvBaseFieldValidationDescriptor* aDescriptor);
  ~TzvSqlCheckValidationEngine() override;
  TzvString bfvFailureText() override;
  [[noreturn]] void bfvRaiseFailure(TzvResult aErrorCode) override;
  // 9751 when the condition fails; 12289 "Evaluation of CHECK constraint requires an SQL engine" without a
  // statement class.
  void ValidateField(const void* aOldField, const void* aOldRecord, const void* aNewRecord,
                     const void* aNewField) override;

  TzvBaseSqlCheckStatement* Statement() const noexcept { return scveSqlCheckStatement; }

private:
  TzvSqlCheckValidationDescriptor* scveSqlCheckDescriptor;
  TzvBaseSqlCheckStatement* scveSqlCheckStatement = nullptr;
};

// The engine classes in their registries, in registration order.
extern const TzvClassRef zvValidationEngineClasses[6];

// ---- handler -------------------------------------------------------------------------------------------------------

class TzvValidationsHandler : public TzvObject {
public:
  ~TzvValidationsHandler() override;
  TzvValidationsHandler(const TzvValidationsHandler&) = delete;
  TzvValidationsHandler& operator=(const TzvValidationsHandler&) = delete;

  // Nil when no engine results for aApplyAt.
  static TzvValidationsHandler* CreateFor(TzvFieldsDescriptor* aFieldsDescriptor, TzvApplyAt aApplyAt,
                                          TzvAbstractCursor* aCursor);

  // Every engine in order (the record-level one first); the first failure raises.
  void ValidateRecord(const void* aOldRecord, const void* aNewRecord);
  // Whether every engine is the not-null rule of a required field: a validation then reads no value, no BLOB and
  // nothing of the old record, only the new record's NULL bits.
  bool OnlyRequiredFields() const noexcept { return vhOnlyRequired; }
  // aField -1: the record-level engine only; otherwise only that field's engine (ERangeError outside the table).
  void ValidateField(const void* aOldRecord, const void* aNewRecord, int32_t aField);

  int32_t EngineCount() const noexcept { return static_cast<int32_t>(vhEngines.size()); }
  TzvFieldsDescriptor* FieldsDescriptor() const noexcept { return vhFieldsDescriptor; }

private:
  explicit TzvValidationsHandler(TzvFieldsDescriptor* aFieldsDescriptor);

  TzvFieldsDescriptor* vhFieldsDescriptor;
  std::vector<TzvBaseValidationsEngine*> vhEngines;
  TzvBaseValidationsEngine* vhFieldsEngine = nullptr;
  std::vector<TzvBaseValidationsEngine*> vhEnginesByIndex;
  // Where every engine is a required field's not-null rule (vhOnlyRequired): each such field's number and engine, in
  // the engines' order. A record that has the field's NULL bit clear passes that rule without its engine.
  bool vhOnlyRequired = false;
  std::vector<std::pair<int32_t, TzvBaseValidationsEngine*>> vhRequired;
  void NoteOnlyRequired();
};
