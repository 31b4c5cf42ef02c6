// Default value engines and the handler that applies a table's defaults to a record buffer.
//
// An engine is made for one default value descriptor: its class is the descriptor's class name with "Descriptor"
// replaced by "Engine", looked up in the default value engine registry and kept in the descriptor's
// CachedEngineClass. The handler holds the engines of one side (server or client) of one table and fills the
// fields of a record on insert or modify: first the defaults that only fill NULL fields, then those that overwrite.
#pragma once

#include <cstdint>
#include <vector>

#include "zvllRegisterableEngine.h"
#include "zvllSysUtils.h"
#include "zvsdDefaultValueDescriptor.h"
#include "zvsdFieldsDescriptor.h"

class TzvAbstractCursor;
class TzvBaseDefaultValueEngine;

ZV_DECLARE_EXCEPTION(EzvBaseDefaultValueEngineException, EzvBaseRegisterableEngineException);

// The clock of the current date and time defaults (local time as TDateTime). Tests install their own; nil or the
// default is zvNow.
using TzvDefaultValueClock = TDateTime (*)();
extern TzvDefaultValueClock zvDefaultValueClock;

// The class record of default value engines: the class operation CreateEngine, which may answer nil.
class TzvDefaultValueEngineClassInfo : public TzvRegisterableClassInfo {
public:
  using TzvCreate = TzvBaseDefaultValueEngine* (*)(TzvBaseDefaultValueDescriptor* aDescriptor,
                                                   TzvAbstractCursor* aCursor);
  constexpr TzvDefaultValueEngineClassInfo(std::u16string_view aName, TzvClassRef aParent, TzvCreate aCreate,
                                           TzvClassRegistry** aFamilyRegistry = nullptr) noexcept
      : TzvRegisterableClassInfo(aName, aParent, nullptr, aFamilyRegistry), dveciCreate(aCreate) {}
  TzvCreate dveciCreate;
};

extern TzvClassRegistry* gDefaultValueEngineRegistry;

class TzvBaseDefaultValueEngine : public TzvBaseRegisterableEngine {
public:
  ZV_CLASSINFO(TzvDefaultValueEngineClassInfo)

  // Keeps the descriptor and its field (neither owned).
  TzvBaseDefaultValueEngine(TzvBaseDefaultValueDescriptor* aDescriptor, TzvAbstractCursor* aCursor);

  // The engine of aDescriptor, or nil when its class makes none. Without a registered engine class
  // EzvBaseDefaultValueEngineException 15503 "Unknown DefaultValue engine: "<name>"".
  static TzvBaseDefaultValueEngine* CreateFor(TzvBaseDefaultValueDescriptor* aDescriptor, TzvAbstractCursor* aCursor);

  // Writes the value into the field's bytes at aFieldValue; False leaves the field to be NULL.
  virtual bool SetDefaultValue(void* aFieldValue) = 0;

  TzvBaseDefaultValueDescriptor* Descriptor() const noexcept { return bdceDescriptor; }
  TzvFieldDescriptor* FieldDescriptor() const noexcept { return bdceFieldDescriptor; }

private:
  TzvBaseDefaultValueDescriptor* bdceDescriptor;
  TzvFieldDescriptor* bdceFieldDescriptor;
};

// Base of the engines that work through the cursor.
class TzvCursorDefaultValueEngine : public TzvBaseDefaultValueEngine {
public:
  ZV_CLASSINFO(TzvDefaultValueEngineClassInfo)
  TzvCursorDefaultValueEngine(TzvBaseDefaultValueDescriptor* aDescriptor, TzvAbstractCursor* aCursor)
      : TzvBaseDefaultValueEngine(aDescriptor, aCursor), cdceCursor(aCursor) {}
  TzvAbstractCursor* Cursor() const noexcept { return cdceCursor; }

private:
  TzvAbstractCursor* cdceCursor;
};

// Copies the descriptor's value bytes.
class TzvConstDefaultValueEngine : public TzvBaseDefaultValueEngine {
public:
  ZV_CLASSINFO(TzvDefaultValueEngineClassInfo)
  using TzvBaseDefaultValueEngine::TzvBaseDefaultValueEngine;
  bool SetDefaultValue(void* aFieldValue) override;
};

// The clock's date (day number, 0001-01-01 = 1), time (ms since midnight) or both (days * 86400000 + ms, double).
class TzvCurrentDateTimeDefaultValueEngine : public TzvBaseDefaultValueEngine {
public:
  ZV_CLASSINFO(TzvDefaultValueEngineClassInfo)
  using TzvBaseDefaultValueEngine::TzvBaseDefaultValueEngine;
  bool SetDefaultValue(void* aFieldValue) override;
};

// The user name of the cursor's session, converted once to the field's stored format (empty without a cursor).
class TzvCurrentUserDefaultValueEngine : public TzvBaseDefaultValueEngine {
public:
  ZV_CLASSINFO(TzvDefaultValueEngineClassInfo)
  TzvCurrentUserDefaultValueEngine(TzvBaseDefaultValueDescriptor* aDescriptor, TzvAbstractCursor* aCursor);
  bool SetDefaultValue(void* aFieldValue) override;

private:
  TzvBytes cudveUserName;
};

// A new GUID in the field's 16 bytes.
class TzvAutoGuidDefaultValueEngine : public TzvBaseDefaultValueEngine {
public:
  ZV_CLASSINFO(TzvDefaultValueEngineClassInfo)
  using TzvBaseDefaultValueEngine::TzvBaseDefaultValueEngine;
  bool SetDefaultValue(void* aFieldValue) override;
};

// Zero bytes: an empty value that is not NULL.
class TzvEmptyDefaultValueEngine : public TzvBaseDefaultValueEngine {
public:
  ZV_CLASSINFO(TzvDefaultValueEngineClassInfo)
  using TzvBaseDefaultValueEngine::TzvBaseDefaultValueEngine;
  bool SetDefaultValue(void* aFieldValue) override;
};

// The cursor's next LSN. Its class makes no engine: the storage engines fill LSN fields themselves.
class TzvNextLSNDefaultValueEngine : public TzvCursorDefaultValueEngine {
public:
  ZV_CLASSINFO(TzvDefaultValueEngineClassInfo)
  using TzvCursorDefaultValueEngine::TzvCursorDefaultValueEngine;
  bool SetDefaultValue(void* aFieldValue) override;
};

// The engine classes, in registration order.
extern const TzvClassRef zvDefaultValueEngineClasses[6];

// All defaults of one table for one side.
class TzvDefaultValueHandler : public TzvObject {
public:
  ~TzvDefaultValueHandler() override;
  TzvDefaultValueHandler(const TzvDefaultValueHandler&) = delete;
  TzvDefaultValueHandler& operator=(const TzvDefaultValueHandler&) = delete;

  // The handler of the fields whose default applies at aApplyAt, or nil when no engine results.
  static TzvDefaultValueHandler* CreateFor(TzvFieldsDescriptor* aFieldsDescriptor, TzvApplyAt aApplyAt,
                                           TzvAbstractCursor* aCursor);

  // False when aField has no engine; otherwise the engine's answer, the field being NULL exactly when it is False.
  bool SetDefaultValue(void* aRecord, int32_t aField);
  // The fill-only defaults on NULL fields, then the overwriting ones.
  void SetDefaultValuesInsert(void* aData);
  void SetDefaultValuesModify(void* aData);

  int32_t EngineCount() const noexcept { return static_cast<int32_t>(dvhEngines.size()); }

private:
  explicit TzvDefaultValueHandler(TzvFieldsDescriptor* aFieldsDescriptor);
  void Apply(TzvBaseDefaultValueEngine* aEngine, void* aData);
  void ApplyAll(const std::vector<TzvBaseDefaultValueEngine*> (&aEngines)[2], void* aData);

  TzvFieldsDescriptor* dvhFieldsDescriptor;
  std::vector<TzvBaseDefaultValueEngine*> dvhEngines;
  std::vector<TzvBaseDefaultValueEngine*> dvhEnginesInsert[2];
  std::vector<TzvBaseDefaultValueEngine*> dvhEnginesModify[2];
  std::vector<TzvBaseDefaultValueEngine*> dvhEnginesByIndex;
};
