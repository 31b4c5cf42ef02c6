/*
 * Builds the field engines that carry one source record into one target record, and runs them in a
 * fixed order. All choices are made in the constructor, so MapRecord is a plain loop that stops at
 * the first non-zero result. Such a failure goes through ExtendErrorMessage, which works on the
 * last converted exception: BeforeFirstRecord clears it, a failing routine may fill it, and the
 * longer text is stored back under the same code. CreateFor finds engine classes through the
 * registry, so zvsdRegisterMapperEngines has to run before it.
 */
#include "zvsrRecordMapperEngine.h"

#include <algorithm>

#include "zvllConst.h"
#include "zvllException.h"
#include "zvsdCursor.h"
#include "zvsdFieldDescriptor.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdIndexDescriptor.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsdKeyDescriptor.h"
#include "zvsdKeyEngine.h"
#include "zvsdTableDescriptor.h"
#include "zvsrFieldMapperEngine.h"

TzvClassRegistry* gzvRecordMapperEngineRegistry = nullptr;

// The base class has no creator function. Should a look-up end at it, CreateFor answers with the
// "Unknown engine" exception instead of calling a null pointer.
ZV_DEFINE_CLASSINFO(TzvBaseRecordMapperEngine, TzvRecordMapperEngineClassInfo,
                    (u"TzvBaseRecordMapperEngine", &TzvBaseRegisterableEngine::zvClassInfo, nullptr,
                     &gzvRecordMapperEngineRegistry));
ZV_DEFINE_CLASSINFO(TzvRecordMapperEngine, TzvRecordMapperEngineClassInfo,
                    (u"TzvRecordMapperEngine", &TzvBaseRecordMapperEngine::zvClassInfo,
                     [](TzvBaseRecordMapperDescriptor* aDescriptor, TzvAbstractCursor* aSourceCursor,
                        TzvAbstractCursor* aTargetCursor) -> TzvBaseRecordMapperEngine* {
                       return new TzvRecordMapperEngine(aDescriptor, aSourceCursor, aTargetCursor);
                     }));

namespace {

int gzvMapperEngineRegistrations = 0;

// The index whose key names a source record in a message: unique (or all its key fields required), a composite key
// without a filter, and no key field that filters NULLs out. Nil when the table has none.
TzvIndexDescriptor* zvRmeIdentifyingIndex(TzvBaseTableDescriptor* aTable) {
  TzvMainIndicesDescriptor* indices = aTable != nullptr ? aTable->IndicesDescriptor() : nullptr;
  if (indices == nullptr) return nullptr;
  for (int32_t i = 0; i < indices->IndexCount(); ++i) {
    TzvIndexDescriptor* index = indices->IndexDescriptor(i);
    if (index == nullptr || index->Dups() == TzvIndexDups::idAll) continue;
    auto* key = dynamic_cast<TzvCompKeyDescriptor*>(index->KeyDescriptor());
    // A key of another class fails the cast and is passed over. A filter could leave the failing
    // record without an entry in the index.
    if (key == nullptr || key->Filter() != nullptr) continue;
    bool usable = true, allRequired = true;
    for (int32_t k = 0; k < key->KeyFieldCount() && usable; ++k) {
      TzvKeyFieldDescriptor* keyField = key->KeyFields(k);
      const TzvNullBehaviour nulls = keyField->NullBehaviour();
      // Either behaviour keeps some records out of the index, so its key cannot name every record.
      // Clearing usable also ends the loop over the key fields.
      if (nulls == TzvNullBehaviour::nbFilterNull || nulls == TzvNullBehaviour::nbFilterNonNull) usable = false;
      TzvFieldDescriptor* field = keyField->Field();
      if (field == nullptr || !field->Required()) allRequired = false;
    }
    // idNone is enough by itself. Any other value that got past the idAll test counts only when no
    // key field can be NULL: two required fields pass, one required and one optional field do not.
    // The first index that passes wins.
    if (usable && (index->Dups() == TzvIndexDups::idNone || allRequired)) return index;
  }
  return nullptr;
}

} // namespace

TzvBaseRecordMapperEngine* TzvBaseRecordMapperEngine::CreateFor(TzvBaseRecordMapperDescriptor* aDescriptor,
                                                                TzvAbstractCursor* aSourceCursor,
                                                                TzvAbstractCursor* aTargetCursor) {
  if (aDescriptor == nullptr) throw EzvBaseRecordMapperEngineException(zvrcInvalidParameter);
  TzvClassRef found = FindEngineClassForDescriptor<EzvBaseRecordMapperEngineException>(
      &zvClassInfo, aDescriptor->ClassType().Name(), u"RecordMapper");
  // The class was found by name, so the cast checks that its class info is of the kind that
  // carries a record mapper creator.
  auto* info = dynamic_cast<const TzvRecordMapperEngineClassInfo*>(found);
  if (info == nullptr || info->rmeciCreate == nullptr)
    throw EzvBaseRecordMapperEngineException(zvrcSubEngineNotSupported, u"Unknown %s engine: \"%s\"",
                                             {u"RecordMapper", found->ClassName()});
  return info->rmeciCreate(aDescriptor, aSourceCursor, aTargetCursor);
}

// Works in two passes: one engine per field mapping, then a merge of the sorted mapped names with
// the sorted target fields to find the fields no mapping names. The source cursor is kept as a
// plain pointer and not freed here, so it must outlive the engine.
TzvRecordMapperEngine::TzvRecordMapperEngine(TzvBaseRecordMapperDescriptor* aDescriptor,
                                             TzvAbstractCursor* aSourceCursor, TzvAbstractCursor* aTargetCursor)
    : rmeSourceCursor(aSourceCursor) {
  auto* description = dynamic_cast<TzvRecordMapperDescriptor*>(aDescriptor);
  if (description == nullptr) throw EzvBaseRecordMapperEngineException(zvrcInvalidParameter);
  const int32_t count = description->FieldMapperCount();
  rmeFieldMapper.reserve(static_cast<size_t>(count));
  // The mapped target names, in the list's order (sorted without regard to case).
  std::vector<TzvString> mapped;
  for (int32_t i = 0; i < count; ++i) {
    TzvFieldMapperDescriptor* mapping = description->FieldMapper(i);
    rmeFieldMapper.emplace_back(TzvBaseFieldMapperEngine::CreateFor(mapping, aSourceCursor, aTargetCursor));
    // A mapping without a target name still gets its engine, but it could match no field in the
    // merge below.
    if (!mapping->TargetName().empty()) mapped.push_back(mapping->TargetName());
  }
  // The merge needs both lists in the order of zvCompareTextOrdinal. Sorting one of them
  // differently would make mapped fields look unmapped.
  std::stable_sort(mapped.begin(), mapped.end(),
                   [](const TzvString& a, const TzvString& b) { return zvCompareTextOrdinal(a, b) < 0; });

  TzvBaseTableDescriptor* target = aTargetCursor != nullptr ? aTargetCursor->acGetTableDescriptor() : nullptr;
  TzvFieldsDescriptor* fields = target != nullptr ? target->FieldsDescriptor() : nullptr;
  // Without target fields there is nothing to merge; the engines of the explicit mappings stand.
  if (fields == nullptr) return;
  std::vector<TzvFieldDescriptor*> names;
  for (int32_t i = 0; i < fields->FieldCount(); ++i) names.push_back(fields->FieldDescriptor(i));
  std::stable_sort(names.begin(), names.end(), [](TzvFieldDescriptor* a, TzvFieldDescriptor* b) {
    return zvCompareTextOrdinal(a->Name(), b->Name()) < 0;
  });
  // This position only moves forward. With mapped names B, D and fields A, B, C, D: A is unmapped,
  // B matches and moves m on to D, C is unmapped, D matches.
  size_t m = 0;
  for (TzvFieldDescriptor* field : names) {
    while (m < mapped.size() && zvCompareTextOrdinal(mapped[m], field->Name()) < 0) ++m;
    if (m < mapped.size() && zvCompareTextOrdinal(mapped[m], field->Name()) == 0) {
      ++m;
      continue;
    }
    // An unmapped target field: an engine only when it has a default to apply or a special mapping.
    const bool applyDefault = description->ApplyDefaultForUnmapped() && field->DefaultValue() != nullptr;
    if (!applyDefault && !TzvBaseFieldMapperEngine::HasSpecialMapper(field->FieldType())) continue;
    TzvDescriptorPtr<TzvFieldMapperDescriptor> mapping(
        new TzvFieldMapperDescriptor(TzvString(), field->Name(), TzvDataLossAction::dlaFail));
    mapping->SetApplyDefault(description->ApplyDefaultForUnmapped());
    // The mapping is stored before its engine is made, so that its owner is settled when the
    // engine gets the pointer. The vector holds pointers, so growing it does not move the mapping
    // itself.
    rmeFieldMapperDescriptors.push_back(std::move(mapping));
    rmeFieldMapper.emplace_back(
        TzvBaseFieldMapperEngine::CreateFor(rmeFieldMapperDescriptors.back().get(), aSourceCursor, aTargetCursor));
  }
}

TzvRecordMapperEngine::~TzvRecordMapperEngine() {
  // The engines may refer to the field mappings made here: they go first.
  rmeFieldMapper.clear();
  rmeFieldMapperDescriptors.clear();
}

void TzvRecordMapperEngine::BeforeFirstRecord() {
  // Routines answer 10002 without a message of their own: a message left by earlier work on this thread must not
  // open the message of a failure here.
  SetLastConvertedException(0, TzvString());
  for (auto& engine : rmeFieldMapper) engine->BeforeFirstRecord();
}

void TzvRecordMapperEngine::BeforeCommit() {
  for (auto& engine : rmeFieldMapper) engine->BeforeCommit();
}

TzvResult TzvRecordMapperEngine::MapRecord(const void* aSource, void* aTarget) {
  for (auto& engine : rmeFieldMapper) {
    const TzvResult result = engine->MapField(aSource, aTarget);
    // Fields before the failing one are already written, so the target record is then only partly
    // filled.
    if (result != 0) return ExtendErrorMessage(result, aSource);
  }
  return 0;
}

TzvResult TzvRecordMapperEngine::ExtendErrorMessage(TzvResult aResult, const void* aSource) {
  if (aResult == 0) return aResult;
  TzvResult lastCode = 0;
  TzvString message;
  GetLastConvertedException(lastCode, message);
  // A message stored under another code belongs to a different failure, so the marker text takes
  // its place.
  if (lastCode != aResult || message.empty()) message = zvcOrgMessageMarker();
  message += u"\r\n\r\nSource Table: ";
  TzvBaseTableDescriptor* table = nullptr;
  try {
    if (rmeSourceCursor != nullptr) {
      // The name is added before the table is asked for. If the second call throws, the name stays
      // in the message and table stays null, which leads to a message without a key.
      message += rmeSourceCursor->acGetFullName();
      table = rmeSourceCursor->acGetTableDescriptor();
    }
  } catch (const Exception&) {
    // The message goes without what cannot be read.
  }
  try {
    // A protected table's key is record data too: it stays out of the message.
    TzvIndexDescriptor* index = zvMapperTableIsProtected(rmeSourceCursor) ? nullptr : zvRmeIdentifyingIndex(table);
    if (index != nullptr) {
      TzvDescriptorPtr<TzvBaseKeyEngine> keys(TzvBaseKeyEngine::CreateFor(index->KeyDescriptor()));
      PzvKeyBuffer key = keys->AllocKey();
      // Frees the key buffer on every way out of the block, also when KeyAsString throws. It is
      // declared after keys and so destroyed first, while the key engine still exists.
      struct TFreeKey {
        TzvBaseKeyEngine* Keys;
        PzvKeyBuffer& Key;
        ~TFreeKey() { Keys->FreeKey(Key); }
      } freeKey{keys.get(), key};
      if (keys->BuildKey(aSource, key, 0, true) == 0)
        message += u"\r\nSource Key (Index: " + index->Name() + u"): " + keys->KeyAsString(key);
    }
  } catch (const Exception&) {
    // The key is a courtesy: a failure to build it leaves it out.
  }
  SetLastConvertedException(aResult, message);
  return aResult;
}

void zvsdRegisterMapperEngines() {
  // Only the first call registers. After two registrations, one unregistration leaves the classes
  // in place and the second removes them.
  if (gzvMapperEngineRegistrations++ != 0) return;
  TzvBaseRegisterableEngine::RegisterEngine<TzvRecordMapperEngine>();
  TzvBaseRegisterableEngine::RegisterEngine<TzvFieldMapperEngine>();
}

void zvsdUnregisterMapperEngines() {
  // The test for zero stops a surplus call from taking the count to -1, which would make the next
  // registration skip its work.
  if (gzvMapperEngineRegistrations <= 0 || --gzvMapperEngineRegistrations != 0) return;
  TzvBaseRegisterableEngine::UnregisterEngine<TzvFieldMapperEngine>();
  TzvBaseRegisterableEngine::UnregisterEngine<TzvRecordMapperEngine>();
}
