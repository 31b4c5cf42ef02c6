/*
 * Produces default values for record fields and applies them to a record buffer. A handler is
 * built for one table and one side: it walks the fields, asks for an engine for each matching
 * descriptor and sorts the engines into insert and modify lists. Filling a record runs through
 * those lists; an engine writes bytes at the field's address, and its boolean answer decides the
 * field's NULL flag. Engines and handler keep plain pointers to the descriptors, which must
 * therefore outlive them.
 */
#include "zvsdDefaultValueEngine.h"

#include <cmath>
#include <cstring>
#include <memory>

#include "zvllConst.h"
#include "zvsdCursor.h"
#include "zvsdSession.h"

TzvClassRegistry* gDefaultValueEngineRegistry = nullptr;
TzvDefaultValueClock zvDefaultValueClock = &zvNow;

namespace {

// The address of an instance of this template goes into an engine's class record, which lets
// CreateFor construct a class it knows only through that record.
template <class E>
TzvBaseDefaultValueEngine* CreateDefaultValueEngine(TzvBaseDefaultValueDescriptor* aDescriptor, TzvAbstractCursor* aCursor) {
  return new E(aDescriptor, aCursor);
}

// A class with this function is supported but yields no engine, and the handler then skips the
// field. A null function pointer in the class record means something else: CreateFor throws for
// it.
TzvBaseDefaultValueEngine* CreateNoEngine(TzvBaseDefaultValueDescriptor*, TzvAbstractCursor*) {
  return nullptr;
}

// Days between 0001-01-01 (day 1) and the TDateTime origin 1899-12-30.
constexpr int64_t kDateDelta = 693594;
constexpr int64_t kMSecsPerDay = 86400000;

// The platform time stamp of a TDateTime: day number and milliseconds since midnight, the time rounded to the
// millisecond (a time that rounds to midnight belongs to the next day).
void ToTimeStamp(TDateTime aValue, int64_t& aDay, int64_t& aTime) {
  const double whole = std::floor(aValue);
  // For 1.5 the whole part is 1, so the day is 693595, and the fraction 0.5 gives 43200000
  // milliseconds, which is noon.
  aDay = static_cast<int64_t>(whole) + kDateDelta;
  aTime = std::llround((aValue - whole) * static_cast<double>(kMSecsPerDay));
  // A value of 2.999999999 gives about 86399999.9 milliseconds, rounded to 86400000; the carry
  // turns that into day 693597 at 0, so the time stays below one full day.
  if (aTime >= kMSecsPerDay) {
    ++aDay;
    aTime -= kMSecsPerDay;
  }
}

} // namespace

// The create pointer is null because this class is abstract. As the root of the family it also
// passes the address of the registry variable, which the derived records leave out.
ZV_DEFINE_CLASSINFO(TzvBaseDefaultValueEngine, TzvDefaultValueEngineClassInfo,
                    (u"TzvBaseDefaultValueEngine", &TzvBaseRegisterableEngine::zvClassInfo, nullptr,
                     &gDefaultValueEngineRegistry));
ZV_DEFINE_CLASSINFO(TzvCursorDefaultValueEngine, TzvDefaultValueEngineClassInfo,
                    (u"TzvCursorDefaultValueEngine", &TzvBaseDefaultValueEngine::zvClassInfo, nullptr));
ZV_DEFINE_CLASSINFO(TzvConstDefaultValueEngine, TzvDefaultValueEngineClassInfo,
                    (u"TzvConstDefaultValueEngine", &TzvBaseDefaultValueEngine::zvClassInfo,
                     &CreateDefaultValueEngine<TzvConstDefaultValueEngine>));
ZV_DEFINE_CLASSINFO(TzvCurrentDateTimeDefaultValueEngine, TzvDefaultValueEngineClassInfo,
                    (u"TzvCurrentDateTimeDefaultValueEngine", &TzvBaseDefaultValueEngine::zvClassInfo,
                     &CreateDefaultValueEngine<TzvCurrentDateTimeDefaultValueEngine>));
ZV_DEFINE_CLASSINFO(TzvCurrentUserDefaultValueEngine, TzvDefaultValueEngineClassInfo,
                    (u"TzvCurrentUserDefaultValueEngine", &TzvBaseDefaultValueEngine::zvClassInfo,
                     &CreateDefaultValueEngine<TzvCurrentUserDefaultValueEngine>));
ZV_DEFINE_CLASSINFO(TzvAutoGuidDefaultValueEngine, TzvDefaultValueEngineClassInfo,
                    (u"TzvAutoGuidDefaultValueEngine", &TzvBaseDefaultValueEngine::zvClassInfo,
                     &CreateDefaultValueEngine<TzvAutoGuidDefaultValueEngine>));
ZV_DEFINE_CLASSINFO(TzvEmptyDefaultValueEngine, TzvDefaultValueEngineClassInfo,
                    (u"TzvEmptyDefaultValueEngine", &TzvBaseDefaultValueEngine::zvClassInfo,
                     &CreateDefaultValueEngine<TzvEmptyDefaultValueEngine>));
ZV_DEFINE_CLASSINFO(TzvNextLSNDefaultValueEngine, TzvDefaultValueEngineClassInfo,
                    (u"TzvNextLSNDefaultValueEngine", &TzvCursorDefaultValueEngine::zvClassInfo, &CreateNoEngine));

const TzvClassRef zvDefaultValueEngineClasses[6] = {
    &TzvConstDefaultValueEngine::zvClassInfo,    &TzvCurrentDateTimeDefaultValueEngine::zvClassInfo,
    &TzvCurrentUserDefaultValueEngine::zvClassInfo, &TzvAutoGuidDefaultValueEngine::zvClassInfo,
    &TzvEmptyDefaultValueEngine::zvClassInfo,    &TzvNextLSNDefaultValueEngine::zvClassInfo,
};

// ---- engines -------------------------------------------------------------------------------------------------------

TzvBaseDefaultValueEngine::TzvBaseDefaultValueEngine(TzvBaseDefaultValueDescriptor* aDescriptor, TzvAbstractCursor*)
    : bdceDescriptor(aDescriptor), bdceFieldDescriptor(aDescriptor->FieldDescriptor()) {}

// The search by class name runs while the descriptor has no cached class; later calls go straight
// to the create function. The caller owns the returned engine.
TzvBaseDefaultValueEngine* TzvBaseDefaultValueEngine::CreateFor(TzvBaseDefaultValueDescriptor* aDescriptor,
                                                                TzvAbstractCursor* aCursor) {
  if (aDescriptor == nullptr) throw EzvBaseDefaultValueEngineException(zvrcInvalidParameter);
  TzvClassRef cls = aDescriptor->CachedEngineClass();
  if (cls == nullptr) {
    cls = FindEngineClassForDescriptor<EzvBaseDefaultValueEngineException>(
        &TzvBaseDefaultValueEngine::zvClassInfo, aDescriptor->ClassName(), u"DefaultValue");
    // The cast comes before the family check, but dveciCreate is read only after InheritsFrom has
    // confirmed the family, since || stops at the first true operand. Swapping the two tests would
    // read the member from a record that may not have it.
    const auto* info = static_cast<const TzvDefaultValueEngineClassInfo*>(cls);
    // A name registered for a class outside the family or without a constructor counts as missing.
    if (!cls->InheritsFrom(&TzvBaseDefaultValueEngine::zvClassInfo) || info->dveciCreate == nullptr)
      throw EzvBaseDefaultValueEngineException(zvrcSubEngineNotSupported, u"Unknown %s engine: \"%s\"",
                                               {std::u16string_view(u"DefaultValue"), cls->ClassName()});
    // Stored after both checks, so a class that fails them is not cached and the next call looks
    // it up again.
    aDescriptor->SetCachedEngineClass(cls);
  }
  return static_cast<const TzvDefaultValueEngineClassInfo*>(cls)->dveciCreate(aDescriptor, aCursor);
}

bool TzvConstDefaultValueEngine::SetDefaultValue(void* aFieldValue) {
  auto* descriptor = static_cast<TzvConstDefaultValueDescriptor*>(Descriptor());
  // The value follows the field's current shape before it is copied.
  descriptor->AdjustToField(true);
  const TzvBytes& value = descriptor->DefaultValue();
  const size_t length = static_cast<size_t>(FieldDescriptor()->Length());
  // The copy is bounded by both sizes. In an 8-byte field a 3-byte value is followed by 5 zero
  // bytes, and a 10-byte value is cut to its first 8.
  const size_t n = value.size() < length ? value.size() : length;
  std::memcpy(aFieldValue, value.data(), n);
  if (n < length) std::memset(static_cast<uint8_t*>(aFieldValue) + n, 0, length - n);
  return true;
}

// The clock is read once per call, so day and time come from the same instant and cannot fall on
// different sides of midnight. For the clock value 1.5 a date field gets 693595, a time field
// 43200000 and a date-time field 59926651200000.
bool TzvCurrentDateTimeDefaultValueEngine::SetDefaultValue(void* aFieldValue) {
  const TzvDefaultValueClock clock = zvDefaultValueClock != nullptr ? zvDefaultValueClock : &zvNow;
  int64_t day = 0, time = 0;
  ToTimeStamp(clock(), day, time);
  switch (FieldDescriptor()->FieldType()) {
  case TzvFieldType::zvtDate: {
    // memcpy also works at an address that is not aligned for the type, which a field's offset in
    // a record does not rule out.
    const int32_t v = static_cast<int32_t>(day);
    std::memcpy(aFieldValue, &v, sizeof v);
    return true;
  }
  case TzvFieldType::zvtTime: {
    // Below 86400000 after the carry in ToTimeStamp, so it fits 32 bits.
    const int32_t v = static_cast<int32_t>(time);
    std::memcpy(aFieldValue, &v, sizeof v);
    return true;
  }
  case TzvFieldType::zvtDateTime: {
    // Present-day results are near 6e13, far below 2^53, so a double holds the whole milliseconds
    // exactly.
    const double v = static_cast<double>(day) * static_cast<double>(kMSecsPerDay) + static_cast<double>(time);
    std::memcpy(aFieldValue, &v, sizeof v);
    return true;
  }
  default:
    // The descriptor's check refuses other types; a dictionary that skipped it gets no value rather than bytes of
    // the wrong shape.
    return false;
  }
}

// The name is read and converted here, not per record, so a change of the session's user name
// after construction does not reach this engine.
TzvCurrentUserDefaultValueEngine::TzvCurrentUserDefaultValueEngine(TzvBaseDefaultValueDescriptor* aDescriptor,
                                                                   TzvAbstractCursor* aCursor)
    : TzvBaseDefaultValueEngine(aDescriptor, aCursor) {
  TzvString user;
  if (aCursor != nullptr && aCursor->Session() != nullptr) user = aCursor->Session()->UserName();
  // The buffer has the field's length and starts as zeros, so SetDefaultValue can copy it whole
  // and bytes the conversion leaves alone are still defined.
  cudveUserName.assign(static_cast<size_t>(FieldDescriptor()->Length()), 0);
  FieldDescriptor()->fdSetBufferAsVariant(cudveUserName.data(), TzvVariant(user));
}

bool TzvCurrentUserDefaultValueEngine::SetDefaultValue(void* aFieldValue) {
  std::memcpy(aFieldValue, cudveUserName.data(), cudveUserName.size());
  return true;
}

bool TzvAutoGuidDefaultValueEngine::SetDefaultValue(void* aFieldValue) {
  TzvGuid guid;
  // A failed GUID creation becomes False, which makes the handler mark the field NULL instead of
  // ending the operation with an error. Exceptions of other types still pass through.
  try {
    guid = zvCreateGuid();
  } catch (const EOSError&) {
    return false;
  }
  static_assert(sizeof(TzvGuid) == 16);
  std::memcpy(aFieldValue, &guid, sizeof guid);
  return true;
}

bool TzvEmptyDefaultValueEngine::SetDefaultValue(void* aFieldValue) {
  std::memset(aFieldValue, 0, static_cast<size_t>(FieldDescriptor()->Length()));
  return true;
}

bool TzvNextLSNDefaultValueEngine::SetDefaultValue(void* aFieldValue) {
  TzvLSN lsn = 0;
  // Without a cursor GetNextLSN is not called; then, as when it answers False, the field's bytes
  // stay untouched.
  const bool ok = Cursor() != nullptr && Cursor()->GetNextLSN(lsn);
  if (ok) std::memcpy(aFieldValue, &lsn, sizeof lsn);
  return ok;
}

// ---- handler -------------------------------------------------------------------------------------------------------

TzvDefaultValueHandler::TzvDefaultValueHandler(TzvFieldsDescriptor* aFieldsDescriptor)
    : dvhFieldsDescriptor(aFieldsDescriptor),
      dvhEnginesByIndex(static_cast<size_t>(aFieldsDescriptor->FieldCount()), nullptr) {}

TzvDefaultValueHandler::~TzvDefaultValueHandler() {
  // dvhEngines is the owning list. The insert, modify and by-index lists hold the same pointers,
  // so deleting through them as well would free an engine twice.
  for (TzvBaseDefaultValueEngine* engine : dvhEngines)
    delete engine;
}

TzvDefaultValueHandler* TzvDefaultValueHandler::CreateFor(TzvFieldsDescriptor* aFieldsDescriptor,
                                                          TzvApplyAt aApplyAt, TzvAbstractCursor* aCursor) {
  if (aFieldsDescriptor == nullptr) return nullptr;
  // Made with the first engine: most tables (every result table) have none, and their cursors need no handler.
  std::unique_ptr<TzvDefaultValueHandler> handler;
  // The loop index is also the field index that SetDefaultValue takes later. If creating an engine
  // throws, the unique_ptr destroys the handler together with the engines gathered so far.
  for (int32_t i = 0; i < aFieldsDescriptor->FieldCount(); ++i) {
    auto* descriptor = static_cast<TzvBaseDefaultValueDescriptor*>(aFieldsDescriptor->FieldDescriptor(i)->DefaultValue());
    if (descriptor == nullptr || !descriptor->ApplyAt().Contains(aApplyAt)) continue;
    std::unique_ptr<TzvBaseDefaultValueEngine> engine(TzvBaseDefaultValueEngine::CreateFor(descriptor, aCursor));
    if (engine == nullptr) continue;
    if (handler == nullptr) handler.reset(new TzvDefaultValueHandler(aFieldsDescriptor));
    TzvBaseDefaultValueEngine* e = engine.get();
    handler->dvhEngines.push_back(engine.release());
    // Slot 0 holds the fill-only defaults and slot 1 the overwriting ones, the order ApplyAll
    // relies on. A descriptor set for both insert and modify puts the same engine into both pairs
    // of lists; one set for neither can still be reached by index.
    const size_t kind = descriptor->OverwriteNonNull() ? 1 : 0;
    if (descriptor->ApplyOnInsert()) handler->dvhEnginesInsert[kind].push_back(e);
    if (descriptor->ApplyOnModify()) handler->dvhEnginesModify[kind].push_back(e);
    handler->dvhEnginesByIndex[static_cast<size_t>(i)] = e;
  }
  return handler.release();
}

// The value is written first because its outcome sets the flag: True clears NULL, False sets it,
// even when the field held a value before.
void TzvDefaultValueHandler::Apply(TzvBaseDefaultValueEngine* aEngine, void* aData) {
  TzvFieldDescriptor* field = aEngine->FieldDescriptor();
  const bool written = aEngine->SetDefaultValue(static_cast<uint8_t*>(aData) + field->Offset());
  dvhFieldsDescriptor->SetRecordFieldNull(field->Number(), aData, !written);
}

// Works on one field on request, regardless of the insert and modify settings and of whether the
// field already has a value. An index out of range or a field without an engine leaves the record
// untouched.
bool TzvDefaultValueHandler::SetDefaultValue(void* aRecord, int32_t aField) {
  if (aField < 0 || static_cast<size_t>(aField) >= dvhEnginesByIndex.size()) return false;
  TzvBaseDefaultValueEngine* engine = dvhEnginesByIndex[static_cast<size_t>(aField)];
  if (engine == nullptr) return false;
  const bool written = engine->SetDefaultValue(static_cast<uint8_t*>(aRecord) + engine->FieldDescriptor()->Offset());
  dvhFieldsDescriptor->SetRecordFieldNull(aField, aRecord, !written);
  return written;
}

// The NULL test looks at the record as it stands, so a field that holds 5 keeps it under a
// fill-only default and loses it under an overwriting one.
void TzvDefaultValueHandler::ApplyAll(const std::vector<TzvBaseDefaultValueEngine*> (&aEngines)[2], void* aData) {
  for (TzvBaseDefaultValueEngine* engine : aEngines[0])
    if (dvhFieldsDescriptor->IsRecordFieldNull(engine->FieldDescriptor()->Number(), aData)) Apply(engine, aData);
  for (TzvBaseDefaultValueEngine* engine : aEngines[1])
    Apply(engine, aData);
}

void TzvDefaultValueHandler::SetDefaultValuesInsert(void* aData) {
  ApplyAll(dvhEnginesInsert, aData);
}

void TzvDefaultValueHandler::SetDefaultValuesModify(void* aData) {
  ApplyAll(dvhEnginesModify, aData);
}
