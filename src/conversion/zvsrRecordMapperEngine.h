// Record mapper engines: carry out one record mapping of a restructure, record by record.
//
// The restructure task creates the engine for the record mapping of each table mapping (found by class name,
// "Descriptor" replaced by "Engine") with the source and target cursors, then, inside its transaction, calls
// BeforeFirstRecord once, MapRecord once per source record with a freshly initialised target record buffer, and
// BeforeCommit once before it commits. TzvRecordMapperEngine holds one field mapper engine per field mapping (in the
// mapping's target-name order) and one per unmapped target field that has a default to apply or a special mapper
// for its type (walked in sorted name order after the mapped ones).
//
// A failing field ends MapRecord; its message is extended with the source table's full name and, when the source
// table has an index that identifies the record (unique, unfiltered, no filtered NULLs), the record's key.
#pragma once

#include <cstdint>
#include <vector>

#include "zvllRegisterableEngine.h"
#include "zvsdFieldMapperBase.h"
#include "zvsdRestructureDescriptors.h"

class TzvAbstractCursor;
class TzvBaseFieldMapperEngine;
class TzvBaseRecordMapperEngine;

ZV_DECLARE_EXCEPTION(EzvBaseRecordMapperEngineException, EzvBaseRegisterableEngineException);

// The class record of record mapper engines: the virtual constructor (record mapping, source cursor, target cursor).
class TzvRecordMapperEngineClassInfo : public TzvRegisterableClassInfo {
public:
  using TzvCreate = TzvBaseRecordMapperEngine* (*)(TzvBaseRecordMapperDescriptor* aDescriptor,
                                                   TzvAbstractCursor* aSourceCursor, TzvAbstractCursor* aTargetCursor);
  constexpr TzvRecordMapperEngineClassInfo(std::u16string_view aName, TzvClassRef aParent, TzvCreate aCreate,
                                           TzvClassRegistry** aFamilyRegistry = nullptr) noexcept
      : TzvRegisterableClassInfo(aName, aParent, nullptr, aFamilyRegistry), rmeciCreate(aCreate) {}
  TzvCreate rmeciCreate;
};

class TzvBaseRecordMapperEngine : public TzvBaseRegisterableEngine {
public:
  ZV_CLASSINFO(TzvRecordMapperEngineClassInfo)

  TzvBaseRecordMapperEngine() = default;

  // The engine of the record mapping's class: 15503 "Unknown RecordMapper engine: "<name>"" when none is
  // registered. Every look-up happens here, before any record: a field missing from a layout (10038) or a pair
  // without a routine (10002) raises now. The caller owns the engine.
  static TzvBaseRecordMapperEngine* CreateFor(TzvBaseRecordMapperDescriptor* aDescriptor,
                                              TzvAbstractCursor* aSourceCursor, TzvAbstractCursor* aTargetCursor);

  virtual void BeforeFirstRecord() = 0;
  virtual void BeforeCommit() = 0;
  // aSource: a record of the source layout; aTarget: an initialised record buffer of the target layout.
  virtual TzvResult MapRecord(const void* aSource, void* aTarget) = 0;
};

class TzvRecordMapperEngine : public TzvBaseRecordMapperEngine {
public:
  ZV_CLASSINFO(TzvRecordMapperEngineClassInfo)

  // aDescriptor must be a TzvRecordMapperDescriptor (9986 otherwise).
  TzvRecordMapperEngine(TzvBaseRecordMapperDescriptor* aDescriptor, TzvAbstractCursor* aSourceCursor,
                        TzvAbstractCursor* aTargetCursor);
  ~TzvRecordMapperEngine() override;

  void BeforeFirstRecord() override;
  void BeforeCommit() override;
  TzvResult MapRecord(const void* aSource, void* aTarget) override;
  // The thread's last message for aResult (else the message marker) with the source table and, where an index
  // identifies the record, its key appended; stored back for aResult. Answers aResult.
  TzvResult ExtendErrorMessage(TzvResult aResult, const void* aSource);

  int32_t FieldMapperCount() const noexcept { return static_cast<int32_t>(rmeFieldMapper.size()); }

private:
  TzvAbstractCursor* rmeSourceCursor;
  std::vector<TzvDescriptorPtr<TzvBaseFieldMapperEngine>> rmeFieldMapper;
  // The field mappings made here for unmapped target fields.
  std::vector<TzvDescriptorPtr<TzvFieldMapperDescriptor>> rmeFieldMapperDescriptors;
};

// Registers TzvRecordMapperEngine and TzvFieldMapperEngine (counted). Part of zvsdRegisterFieldMappers.
void zvsdRegisterMapperEngines();
void zvsdUnregisterMapperEngines();
