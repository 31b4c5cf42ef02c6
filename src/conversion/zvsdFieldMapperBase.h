// The field conversion framework: the routine type that converts one stored value from a source record buffer into
// a target record buffer, the converter class base with its class-level selection, the 32 x 32 conversion table
// filled at start-up, and the field mapping description that carries the data-loss action.
//
// Callers select a routine once per (source field, target field) pair through TzvBaseFieldMapper::CreateMapper and
// call it per record; they own and delete the instance CreateMapper returns (which may be nil even when a routine
// was bound: routines that need no state are bound to the converter class).
#pragma once

#include <cstdint>
#include <memory>

#include "zvllClassInfo.h"
#include "zvllConst.h"
#include "zvllRegisterableEngine.h"
#include "zvsdTypes.h"

class TzvFieldDescriptor;
class TzvAbstractCursor;
class TzvBaseFieldMapper;

// What a conversion does with a value the target cannot hold. Stored as one byte.
enum class TzvDataLossAction : uint8_t { dlaFail = 0, dlaNull = 1, dlaBestFit = 2 };

// A conversion routine bound to the object it runs on: a converter instance made for one field pair, or the
// converter class (Data then points at the class record). Result 0, 10002, 1 or a code passed on from a cursor.
struct TzvMappingMethod {
  using TzvCode = uint32_t (*)(const void* aData, const void* aSource, void* aTarget);
  TzvCode Code = nullptr;
  const void* Data = nullptr;

  explicit operator bool() const noexcept { return Code != nullptr; }
  uint32_t operator()(const void* aSource, void* aTarget) const { return Code(Data, aSource, aTarget); }
  void Clear() noexcept {
    Code = nullptr;
    Data = nullptr;
  }
};

ZV_DECLARE_EXCEPTION(EzvFieldMapperDescriptorException, EzvBaseRegisterableDescriptorException);

class TzvReader;
class TzvWriter;

// The description of one field mapping (source and target field names, data-loss action, defaults). The family
// base of the field mappings: its registry holds the classes a stream may name.
//
// Stream form: identifier (class name), string SourceName, string TargetName, string action name ("dlaFail",
// "dlaNull", "dlaBestFit"), integer 1 (own version), Boolean ApplyDefault.
class TzvFieldMapperDescriptor : public TzvBaseRegisterableDescriptor {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)

  TzvFieldMapperDescriptor() = default;
  TzvFieldMapperDescriptor(const TzvString& aSourceName, const TzvString& aTargetName,
                           TzvDataLossAction aDataLossAction);

  // The virtual constructor: a new field mapping of aClass (nil: this class), which must belong to the family.
  static TzvFieldMapperDescriptor* Create(TzvClassRef aClass, const TzvString& aSourceName,
                                          const TzvString& aTargetName, TzvDataLossAction aDataLossAction);
  // Reads a complete field mapping: 15499 "FieldMapperDescriptor class is not supported: <name>" for a class the
  // registry lacks, 15498 for an own version other than 1. Nothing is kept when reading fails.
  static TzvFieldMapperDescriptor* CreateFromReader(TzvReader& aReader);
  // Writes the complete form (class name first). aClientVersion changes nothing in this form.
  void WriteToWriter(TzvWriter& aWriter, int32_t aClientVersion);

  // The action's stream name and back (a name that is none of the three reads as dlaFail).
  static TzvString DataLossActionName(TzvDataLossAction aAction);
  static TzvDataLossAction DataLossActionFromName(const TzvString& aName) noexcept;

  const TzvString& SourceName() const noexcept { return bfcdSourceName; }
  void SetSourceName(const TzvString& aValue) { bfcdSourceName = aValue; }
  const TzvString& TargetName() const noexcept { return bfcdTargetName; }
  void SetTargetName(const TzvString& aValue) { bfcdTargetName = aValue; }
  TzvDataLossAction DataLossAction() const noexcept { return bfcdDataLossAction; }
  void SetDataLossAction(TzvDataLossAction aValue) noexcept { bfcdDataLossAction = aValue; }
  bool ApplyDefault() const noexcept { return bfcdApplyDefault; }
  void SetApplyDefault(bool aValue) noexcept { bfcdApplyDefault = aValue; }

protected:
  // The own part after the three strings: version and ApplyDefault.
  virtual void InternalWriteToWriter(TzvWriter& aWriter, int32_t aClientVersion);
  virtual void InternalReadFromReader(TzvReader& aReader);

private:
  TzvString bfcdSourceName;
  TzvString bfcdTargetName;
  TzvDataLossAction bfcdDataLossAction = TzvDataLossAction::dlaFail;
  bool bfcdApplyDefault = false;
};

// Frees a description object through its Free (for std::unique_ptr holders).
struct TzvDescriptorFree {
  void operator()(TzvObject* aObject) const noexcept {
    if (aObject != nullptr) aObject->Free();
  }
};
template <class T> using TzvDescriptorPtr = std::unique_ptr<T, TzvDescriptorFree>;

// True when the description asks for the best-fit routines (nil selects the checking ones).
inline bool zvIsBestFit(const TzvFieldMapperDescriptor* aMapperDesc) noexcept {
  return aMapperDesc != nullptr && aMapperDesc->DataLossAction() == TzvDataLossAction::dlaBestFit;
}

ZV_DECLARE_EXCEPTION(EzvBaseFieldMapperException, EzvBaseException);

// The class-level selection of a converter class: sets aMapper (or leaves it empty) and answers the instance made
// for the pair, or nil.
using TzvSelectMapperFunc = TzvBaseFieldMapper* (*)(TzvFieldDescriptor* aSourceField, TzvAbstractCursor* aSourceCursor,
                                                    TzvFieldDescriptor* aTargetField, TzvAbstractCursor* aTargetCursor,
                                                    TzvFieldMapperDescriptor* aMapperDesc, TzvMappingMethod& aMapper);

// The class record of a converter class: its name, parent and its SelectMapper.
class TzvFieldMapperClassInfo : public TzvClassInfo {
public:
  constexpr TzvFieldMapperClassInfo(std::u16string_view aName, TzvClassRef aParent, TzvSelectMapperFunc aSelect) noexcept
      : TzvClassInfo(aName, aParent), fSelect(aSelect) {}
  TzvBaseFieldMapper* SelectMapper(TzvFieldDescriptor* aSourceField, TzvAbstractCursor* aSourceCursor,
                                   TzvFieldDescriptor* aTargetField, TzvAbstractCursor* aTargetCursor,
                                   TzvFieldMapperDescriptor* aMapperDesc, TzvMappingMethod& aMapper) const {
    return fSelect(aSourceField, aSourceCursor, aTargetField, aTargetCursor, aMapperDesc, aMapper);
  }

private:
  TzvSelectMapperFunc fSelect;
};
using TzvBaseFieldMapperClass = const TzvFieldMapperClassInfo*;

class TzvBaseFieldMapper : public TzvObject {
public:
  ZV_CLASSINFO_ROOT(TzvFieldMapperClassInfo)

  // Offers no routine; every converter class has its own.
  static TzvBaseFieldMapper* SelectMapper(TzvFieldDescriptor* aSourceField, TzvAbstractCursor* aSourceCursor,
                                          TzvFieldDescriptor* aTargetField, TzvAbstractCursor* aTargetCursor,
                                          TzvFieldMapperDescriptor* aMapperDesc, TzvMappingMethod& aMapper);

  // Asks the classes registered for the pair's cell, the last registered first, until one binds a routine; answers
  // what the last class asked returned (the caller owns it). Instances of classes that offered no routine are freed
  // here.
  static TzvBaseFieldMapper* CreateMapper(TzvFieldDescriptor* aSourceField, TzvAbstractCursor* aSourceCursor,
                                          TzvFieldDescriptor* aTargetField, TzvAbstractCursor* aTargetCursor,
                                          TzvFieldMapperDescriptor* aMapperDesc, TzvMappingMethod& aMapper);
  // The same for the fields the description names in the two cursors' tables; a missing name raises
  // EzvBaseFieldMapperException 10038.
  static TzvBaseFieldMapper* CreateMapper(TzvAbstractCursor* aSourceCursor, TzvAbstractCursor* aTargetCursor,
                                          TzvFieldMapperDescriptor* aMapperDesc, TzvMappingMethod& aMapper);

  // Appends aClass to the list of the (aSource, aTarget) cell. Start-up code only (no lock).
  static void RegisterMapper(TzvBaseFieldMapperClass aClass, TzvFieldType aSource, TzvFieldType aTarget);
  template <class C> static void RegisterMapper(TzvFieldType aSource, TzvFieldType aTarget) {
    RegisterMapper(&C::zvClassInfo, aSource, aTarget);
  }

  // The classes of a cell in registration order, and their count (for the table's users and its tests).
  static int32_t RegisteredCount(TzvFieldType aSource, TzvFieldType aTarget) noexcept;
  static TzvBaseFieldMapperClass Registered(TzvFieldType aSource, TzvFieldType aTarget, int32_t aIndex) noexcept;
  // Empties every cell (shutdown).
  static void ClearTable() noexcept;

  // Routine binding. A routine bound to the class gets the class record as its data.
  template <uint32_t (*Fn)(const void*, void*)> static void BindClass(TzvMappingMethod& aMapper,
                                                                    TzvBaseFieldMapperClass aClass) noexcept {
    aMapper.Code = [](const void*, const void* aSource, void* aTarget) -> uint32_t { return Fn(aSource, aTarget); };
    aMapper.Data = aClass;
  }
  template <class C, uint32_t (C::*Fn)(const void*, void*) const> static void BindInstance(TzvMappingMethod& aMapper,
                                                                                            const C* aInstance) noexcept {
    aMapper.Code = [](const void* aData, const void* aSource, void* aTarget) -> uint32_t {
      return (static_cast<const C*>(aData)->*Fn)(aSource, aTarget);
    };
    aMapper.Data = aInstance;
  }
};

// Registers every converter pair of this layer in the table, in the order the table expects (counted: only the
// first call registers). The server's start-up and the test programs call it once before any other thread runs.
void zvsdRegisterFieldMappers();
// Undoes one registration call; the last empties the table.
void zvsdUnregisterFieldMappers();
