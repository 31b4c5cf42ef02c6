/*
 * Carries one field from a source record to a target record, with everything that depends on the
 * layouts worked out once in the engine's constructor. CreateFor picks the engine class from the
 * field mapping; the constructor then resolves both fields, the conversion routine, the default
 * value engine and the special engine of the target type. MapField uses these for each record:
 * convert or apply the default, set the null flag, run the special engine, and extend the message
 * on failure. The special engine table and the protected-table test are shared by all engines in
 * the process, so they must be set up before engines are made.
 */
#include "zvsrFieldMapperEngine.h"

#include <array>

#include "zvllConst.h"
#include "zvllException.h"
#include "zvllVariant.h"
#include "zvsdCursor.h"
#include "zvsdDefaultValueEngine.h"
#include "zvsdFieldDescriptor.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdTableDescriptor.h"

// The class record below stores the address of this pointer, not its value, so the registry may
// still be nil when that record is initialised.
TzvClassRegistry* gzvFieldMapperEngineRegistry = nullptr;

// The creator is nil because the base is abstract; CreateFor and CreateSpecialMapper both test for
// that before calling it.
ZV_DEFINE_CLASSINFO(TzvBaseFieldMapperEngine, TzvFieldMapperEngineClassInfo,
                    (u"TzvBaseFieldMapperEngine", &TzvBaseRegisterableEngine::zvClassInfo, nullptr,
                     &gzvFieldMapperEngineRegistry));
ZV_DEFINE_CLASSINFO(TzvFieldMapperEngine, TzvFieldMapperEngineClassInfo,
                    (u"TzvFieldMapperEngine", &TzvBaseFieldMapperEngine::zvClassInfo,
                     [](TzvFieldMapperDescriptor* aDescriptor, TzvAbstractCursor* aSourceCursor,
                        TzvAbstractCursor* aTargetCursor) -> TzvBaseFieldMapperEngine* {
                       return new TzvFieldMapperEngine(aDescriptor, aSourceCursor, aTargetCursor);
                     }));

namespace {

constexpr size_t zvcFmeTypeCount = 32;

// One entry per field type: the special engine class of that type, or nil. Written at start-up and shutdown only.
std::array<TzvFieldMapperEngineClass, zvcFmeTypeCount>& zvFmeSpecialMappers() {
  // A local static is built on first use, so registering from another unit's start-up code finds a
  // ready table with every entry nil.
  static std::array<TzvFieldMapperEngineClass, zvcFmeTypeCount> table{};
  return table;
}

// SIZE_MAX marks a type without a slot: ordinal 31 gives 31, ordinal 32 gives SIZE_MAX. Callers
// must test for it before indexing.
size_t zvFmeTypeIndex(TzvFieldType aType) noexcept {
  const auto index = static_cast<size_t>(aType);
  return index < zvcFmeTypeCount ? index : SIZE_MAX;
}

TzvMapperProtectedTableTest gzvMapperProtectedTableTest = nullptr;

const char16_t* const zvcFmeCrLf = u"\r\n";

// The field named aName in the layout of aCursor's table, or nil.
TzvFieldDescriptor* zvFmeFindField(TzvFieldsDescriptor* aFields, const TzvString& aName) {
  // A missing layout counts as a missing field, so the constructor reports an invalid field name
  // instead of using a nil pointer.
  if (aFields == nullptr) return nullptr;
  const int32_t index = aFields->GetFieldFromName(aName);
  return index >= 0 ? aFields->FieldDescriptor(index) : nullptr;
}

TzvFieldsDescriptor* zvFmeFieldsOf(TzvAbstractCursor* aCursor) {
  TzvBaseTableDescriptor* table = aCursor != nullptr ? aCursor->acGetTableDescriptor() : nullptr;
  return table != nullptr ? table->FieldsDescriptor() : nullptr;
}

} // namespace

void zvSetMapperProtectedTableTest(TzvMapperProtectedTableTest aTest) noexcept {
  gzvMapperProtectedTableTest = aTest;
}

bool zvMapperTableIsProtected(TzvAbstractCursor* aCursor) {
  return aCursor != nullptr && gzvMapperProtectedTableTest != nullptr && gzvMapperProtectedTableTest(aCursor);
}

// Runs while an error is being reported, so an Exception raised by reading or converting the value
// becomes the text itself and does not replace the original failure.
TzvString zvMapperSourceValueText(TzvFieldsDescriptor* aFields, const void* aRecord, int32_t aField) {
  TzvString text;
  try {
    const TzvVariant value = aFields->fsdGetFieldByIndexAsVariant(aRecord, aField);
    if (value.IsNull()) {
      text = u"NULL";
    } else if (value.IsEmpty()) {
      text = u"EMPTY";
    } else if (value.IsText()) {
      text = u"'";
      for (char16_t c : value.ToString()) {
        // Doubling happens before the length test, so inner quotes count twice towards the limit.
        if (c == u'\'') text += u'\'';
        text += c;
        // Nothing beyond the cut is needed: stop copying a long value early.
        if (text.size() > zvcMapperSourceValueMaxLength) break;
      }
      text += u'\'';
    } else {
      text = value.ToString();
    }
  } catch (const Exception& e) {
    text = u"[Error: " + e.Message() + u"]";
  }
  // For a 300-character text without quotes the loop stops at 257 (opening quote plus 256), the
  // closing quote makes 258, and the cut leaves 256 plus "...", 259 in all. A text of 254
  // characters fits exactly with its two quotes and stays whole.
  if (text.size() > zvcMapperSourceValueMaxLength) {
    text.resize(zvcMapperSourceValueMaxLength);
    text += u"...";
  }
  return text;
}

// ---- the base: lookup and the special mapper table -----------------------------------------------------------------

TzvBaseFieldMapperEngine* TzvBaseFieldMapperEngine::CreateFor(TzvFieldMapperDescriptor* aDescriptor,
                                                              TzvAbstractCursor* aSourceCursor,
                                                              TzvAbstractCursor* aTargetCursor) {
  if (aDescriptor == nullptr) throw EzvBaseFieldMapperEngineException(zvrcInvalidParameter);
  TzvClassRef found = FindEngineClassForDescriptor<EzvBaseFieldMapperEngineException>(
      &zvClassInfo, aDescriptor->ClassType().Name(), u"FieldMapper");
  // The lookup answers a general class record; only one of the field mapper engine kind that has a
  // creator can build an engine.
  auto* info = dynamic_cast<TzvFieldMapperEngineClass>(found);
  if (info == nullptr || info->fmeciCreate == nullptr)
    throw EzvBaseFieldMapperEngineException(zvrcSubEngineNotSupported, u"Unknown %s engine: \"%s\"",
                                            {u"FieldMapper", found->ClassName()});
  return info->fmeciCreate(aDescriptor, aSourceCursor, aTargetCursor);
}

void TzvBaseFieldMapperEngine::RegisterSpecialMapper(TzvFieldMapperEngineClass aClass, TzvFieldType aFieldType) {
  const size_t index = zvFmeTypeIndex(aFieldType);
  if (aClass == nullptr || index == SIZE_MAX) throw EAssertionFailed(TzvString(u"Assertion failure"));
  TzvFieldMapperEngineClass& entry = zvFmeSpecialMappers()[index];
  // Registrations are not counted: after the same class is registered twice, one unregister call
  // empties the entry.
  if (entry != nullptr && entry != aClass)
    throw EzvBaseFieldMapperEngineException(
        TzvString(u"A special Field Mapper has already been registered for this FieldType"));
  entry = aClass;
}

void TzvBaseFieldMapperEngine::UnregisterSpecialMapper(TzvFieldMapperEngineClass aClass,
                                                       TzvFieldType aFieldType) noexcept {
  const size_t index = zvFmeTypeIndex(aFieldType);
  if (index != SIZE_MAX && zvFmeSpecialMappers()[index] == aClass) zvFmeSpecialMappers()[index] = nullptr;
}

bool TzvBaseFieldMapperEngine::HasSpecialMapper(TzvFieldType aFieldType) noexcept {
  const size_t index = zvFmeTypeIndex(aFieldType);
  return index != SIZE_MAX && zvFmeSpecialMappers()[index] != nullptr;
}

TzvBaseFieldMapperEngine* TzvBaseFieldMapperEngine::CreateSpecialMapper(TzvFieldType aFieldType,
                                                                        TzvFieldMapperDescriptor* aDescriptor,
                                                                        TzvAbstractCursor* aSourceCursor,
                                                                        TzvAbstractCursor* aTargetCursor) {
  const size_t index = zvFmeTypeIndex(aFieldType);
  TzvFieldMapperEngineClass special = index != SIZE_MAX ? zvFmeSpecialMappers()[index] : nullptr;
  // A registered class without a creator is treated like no special engine, although
  // HasSpecialMapper answers true for it.
  if (special == nullptr || special->fmeciCreate == nullptr) return nullptr;
  return special->fmeciCreate(aDescriptor, aSourceCursor, aTargetCursor);
}

// ---- the field mapper engine ---------------------------------------------------------------------------------------

TzvFieldMapperEngine::TzvFieldMapperEngine(TzvFieldMapperDescriptor* aDescriptor, TzvAbstractCursor* aSourceCursor,
                                           TzvAbstractCursor* aTargetCursor)
    : fmeSourceCursor(aSourceCursor) {
  // The layouts and field descriptors are borrowed from the cursors' tables, so these must outlive
  // the engine.
  fmeSourceFieldsDescriptor = zvFmeFieldsOf(aSourceCursor);
  fmeTargetFieldsDescriptor = zvFmeFieldsOf(aTargetCursor);
  fmeDataLossAction = aDescriptor->DataLossAction();

  fmeTargetFieldDesc = zvFmeFindField(fmeTargetFieldsDescriptor, aDescriptor->TargetName());
  if (fmeTargetFieldDesc == nullptr)
    throw EzvFieldMapperEngineException(zvrcInvalidFieldName, zvcOrgMessageMarker() + u" Field \"" +
                                                                  aDescriptor->TargetName() +
                                                                  u"\" not in target dictionary");
  fmeTargetFieldNumber = fmeTargetFieldDesc->Number();
  fmeTargetFieldOffset = fmeTargetFieldDesc->Offset();

  // An empty source name is allowed: the routine stays empty and the source field number stays -1,
  // and MapField then takes the default branch for every record.
  if (!aDescriptor->SourceName().empty()) {
    fmeSourceFieldDesc = zvFmeFindField(fmeSourceFieldsDescriptor, aDescriptor->SourceName());
    if (fmeSourceFieldDesc == nullptr)
      throw EzvFieldMapperEngineException(zvrcInvalidFieldName, zvcOrgMessageMarker() + u" Field \"" +
                                                                    aDescriptor->SourceName() +
                                                                    u"\" not in source dictionary");
    fmeSourceFieldNumber = fmeSourceFieldDesc->Number();
    fmeSourceFieldOffset = fmeSourceFieldDesc->Offset();
    fmeFieldMapper.reset(TzvBaseFieldMapper::CreateMapper(fmeSourceFieldDesc, aSourceCursor, fmeTargetFieldDesc,
                                                          aTargetCursor, aDescriptor, fmeFieldMapperMethod));
    // The routine filled in by CreateMapper, not the object it returns, decides whether the pair
    // of fields can be converted.
    if (!fmeFieldMapperMethod)
      throw EzvFieldMapperEngineException(
          zvrcInvalidFieldTransformation,
          zvcOrgMessageMarker() + zvcFmeCrLf + zvcFmeCrLf + u"No valid Field Mapper available." + zvcFmeCrLf +
              zvcFmeCrLf + u"Source Field: " + fmeSourceFieldDesc->ToString() + zvcFmeCrLf + u"Target Field: " +
              fmeTargetFieldDesc->ToString());
  }

  // Without a default value of this family the engine stays nil, and fmeApplyDefault then writes
  // NULL.
  if (aDescriptor->ApplyDefault())
    if (auto* defaults = dynamic_cast<TzvBaseDefaultValueDescriptor*>(fmeTargetFieldDesc->DefaultValue()))
      fmeDefaultValueEngine.reset(TzvBaseDefaultValueEngine::CreateFor(defaults, aTargetCursor));

  fmeSpecialMapperEngine.reset(
      CreateSpecialMapper(fmeTargetFieldDesc->FieldType(), aDescriptor, aSourceCursor, aTargetCursor));
}

TzvFieldMapperEngine::~TzvFieldMapperEngine() = default;

void TzvFieldMapperEngine::BeforeFirstRecord() {
  if (fmeSpecialMapperEngine) fmeSpecialMapperEngine->BeforeFirstRecord();
}

void TzvFieldMapperEngine::BeforeCommit() {
  if (fmeSpecialMapperEngine) fmeSpecialMapperEngine->BeforeCommit();
}

// The null flag lives outside the field's bytes and must be set separately. It is cleared only
// when the default engine reports that it wrote a value.
void TzvFieldMapperEngine::fmeApplyDefault(void* aTarget) {
  if (!fmeDefaultValueEngine) {
    fmeTargetFieldsDescriptor->SetRecordFieldNull(fmeTargetFieldNumber, aTarget, true);
    return;
  }
  const bool wrote = fmeDefaultValueEngine->SetDefaultValue(static_cast<uint8_t*>(aTarget) + fmeTargetFieldOffset);
  fmeTargetFieldsDescriptor->SetRecordFieldNull(fmeTargetFieldNumber, aTarget, !wrote);
}

TzvResult TzvFieldMapperEngine::MapField(const void* aSource, void* aTarget) {
  TzvResult result = 0;
  // The order of the two tests matters: without a routine there may be no source field, and the
  // null test would be asked about field -1.
  if (!fmeFieldMapperMethod || fmeSourceFieldsDescriptor->IsRecordFieldNull(fmeSourceFieldNumber, aSource)) {
    // Nothing to convert: the default when there is one, else the target stays as the initialised record has it.
    if (fmeDefaultValueEngine) fmeApplyDefault(aTarget);
  } else {
    result = fmeFieldMapperMethod(static_cast<const uint8_t*>(aSource) + fmeSourceFieldOffset,
                                  static_cast<uint8_t*>(aTarget) + fmeTargetFieldOffset);
    if (result == 0) {
      // The routine gets only the address of the field's bytes, so the null flag has to be cleared
      // here or the converted value could still read as NULL.
      fmeTargetFieldsDescriptor->SetRecordFieldNull(fmeTargetFieldNumber, aTarget, false);
    } else if (result == 1 || fmeDataLossAction == TzvDataLossAction::dlaNull) {
      fmeApplyDefault(aTarget);
      result = 0;
    }
  }
  // Runs after a default or a skipped null source too, not just after a conversion, and sees the
  // target as left by the steps above. Its own failure passes through ExtendErrorMessage as well.
  if (result == 0 && fmeSpecialMapperEngine) result = fmeSpecialMapperEngine->MapField(aSource, aTarget);
  return result != 0 ? ExtendErrorMessage(result, aSource) : 0;
}

TzvResult TzvFieldMapperEngine::ExtendErrorMessage(TzvResult aResult, const void* aSource) {
  // Other codes pass through with the thread's stored message untouched.
  if (aResult != zvrcInvalidFieldTransformation) return aResult;
  TzvResult lastCode = 0;
  TzvString message;
  GetLastConvertedException(lastCode, message);
  // A message stored for a different code belongs to an earlier failure and must not be mixed into
  // this one.
  if (lastCode != aResult || message.empty()) message = zvcOrgMessageMarker();
  message += zvcFmeCrLf;
  if (fmeSourceFieldDesc != nullptr) {
    message += TzvString(zvcFmeCrLf) + u"Source Field: " + fmeSourceFieldDesc->ToString();
    message += TzvString(zvcFmeCrLf) + u"Target Field: " + fmeTargetFieldDesc->ToString();
    message += TzvString(zvcFmeCrLf) + u"Source Value: ";
    // The source cursor is the one tested, because the value shown comes from its table. For a
    // protected table the value is not even read.
    message += zvMapperTableIsProtected(fmeSourceCursor)
                   ? TzvString(u"[hidden]")
                   : zvMapperSourceValueText(fmeSourceFieldsDescriptor, aSource, fmeSourceFieldNumber);
  } else {
    message += TzvString(zvcFmeCrLf) + u"Target Field: " + fmeTargetFieldDesc->ToString();
  }
  SetLastConvertedException(aResult, message);
  return aResult;
}
