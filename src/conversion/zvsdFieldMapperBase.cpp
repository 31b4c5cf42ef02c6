/*
 * Keeps the table that leads from a pair of field types to the converter classes for it, and picks
 * the converter for two concrete fields. RegisterMapper fills the cells; CreateMapper then asks
 * the classes of one cell in turn until one binds a routine. The caller gets that routine through
 * aMapper and, where the class made one, an instance to own. The descriptor half names the two
 * fields and the data-loss action, and travels through a stream in a fixed order that its reading
 * and writing methods share.
 */
#include "zvsdFieldMapperBase.h"

#include <array>
#include <vector>

#include "zvllStreams.h"
#include "zvsdCursor.h"
#include "zvsdFieldDescriptor.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdTableDescriptor.h"

namespace {

// Type values run from 0 to 31 here; a larger one has no cell, and CellIndex turns it away.
constexpr size_t kTypeCount = 32;

// The conversion table: one list of classes per (source, target) cell, filled before other threads run and read
// without a lock afterwards.
std::array<std::vector<TzvBaseFieldMapperClass>, kTypeCount * kTypeCount>& Table() {
  // Built on the first call, so a registration made during static initialization finds the table
  // ready whatever the order of the source files.
  static std::array<std::vector<TzvBaseFieldMapperClass>, kTypeCount * kTypeCount> table;
  return table;
}

// Row by source, column by target: source 3 and target 5 give 3 * 32 + 5 = 101. SIZE_MAX means "no
// cell", and callers must test for it before indexing.
size_t CellIndex(TzvFieldType aSource, TzvFieldType aTarget) noexcept {
  const auto s = static_cast<size_t>(aSource), t = static_cast<size_t>(aTarget);
  return (s < kTypeCount && t < kTypeCount) ? s * kTypeCount + t : SIZE_MAX;
}

} // namespace

ZV_DEFINE_CLASSINFO(TzvBaseFieldMapper, TzvFieldMapperClassInfo,
                    (u"TzvBaseFieldMapper", nullptr, &TzvBaseFieldMapper::SelectMapper));
// The registry of the field-mapping family (class names a stream may carry).
TzvClassRegistry* gzvFieldMapperDescriptorRegistry = nullptr;

ZV_DEFINE_CLASSINFO(TzvFieldMapperDescriptor, TzvRegisterableClassInfo,
                    (u"TzvFieldMapperDescriptor", &TzvBaseRegisterableDescriptor::zvClassInfo,
                     [](TzvObject*) -> TzvObject* { return new TzvFieldMapperDescriptor(); },
                     &gzvFieldMapperDescriptorRegistry));

TzvFieldMapperDescriptor::TzvFieldMapperDescriptor(const TzvString& aSourceName, const TzvString& aTargetName,
                                                   TzvDataLossAction aDataLossAction)
    : bfcdSourceName(aSourceName), bfcdTargetName(aTargetName), bfcdDataLossAction(aDataLossAction) {}

// A null aClass selects the base descriptor class. The caller owns the result.
TzvFieldMapperDescriptor* TzvFieldMapperDescriptor::Create(TzvClassRef aClass, const TzvString& aSourceName,
                                                           const TzvString& aTargetName,
                                                           TzvDataLossAction aDataLossAction) {
  if (aClass == nullptr) aClass = &zvClassInfo;
  if (!aClass->InheritsFrom(&zvClassInfo))
    throw EzvFieldMapperDescriptorException(zvrcUnsupportedDictionaryDescriptor, u"%s class is not supported: %s",
                                            {u"FieldMapperDescriptor", aClass->ClassName()});
  TzvObject* object = aClass->CreateInstance(nullptr);
  auto* result = dynamic_cast<TzvFieldMapperDescriptor*>(object);
  // The class record may yield nothing or an object of another type; such an object is freed
  // before the exception leaves, since nobody else holds it.
  if (result == nullptr) {
    if (object != nullptr) object->Free();
    throw EzvFieldMapperDescriptorException(zvrcUnsupportedDictionaryDescriptor, u"%s class is not supported: %s",
                                            {u"FieldMapperDescriptor", aClass->ClassName()});
  }
  result->bfcdSourceName = aSourceName;
  result->bfcdTargetName = aTargetName;
  result->bfcdDataLossAction = aDataLossAction;
  return result;
}

TzvString TzvFieldMapperDescriptor::DataLossActionName(TzvDataLossAction aAction) {
  switch (aAction) {
  case TzvDataLossAction::dlaNull:
    return u"dlaNull";
  case TzvDataLossAction::dlaBestFit:
    return u"dlaBestFit";
  case TzvDataLossAction::dlaFail:
    break;
  }
  return u"dlaFail";
}

// Unknown text becomes dlaFail, so a misspelt or new action name in a stream raises no error here.
TzvDataLossAction TzvFieldMapperDescriptor::DataLossActionFromName(const TzvString& aName) noexcept {
  if (zvSameTextAscii(aName, u"dlaNull")) return TzvDataLossAction::dlaNull;
  if (zvSameTextAscii(aName, u"dlaBestFit")) return TzvDataLossAction::dlaBestFit;
  return TzvDataLossAction::dlaFail;
}

// Reads in the order WriteToWriter writes: class name, source name, target name, action, then the
// versioned part. A change to one method needs the same change in the other.
TzvFieldMapperDescriptor* TzvFieldMapperDescriptor::CreateFromReader(TzvReader& aReader) {
  const TzvString className = aReader.ReadIdent();
  TzvClassRef found = FindDescriptorClass(&zvClassInfo, className);
  if (found == nullptr || !found->InheritsFrom(&zvClassInfo))
    throw EzvFieldMapperDescriptorException(zvrcUnsupportedDictionaryDescriptor, u"%s class is not supported: %s",
                                            {u"FieldMapperDescriptor", className});
  const TzvString sourceName = aReader.ReadString();
  const TzvString targetName = aReader.ReadString();
  const TzvDataLossAction action = DataLossActionFromName(aReader.ReadString());
  // The pointer holds the descriptor while the rest is read, because InternalReadFromReader can
  // throw; release() then hands it to the caller.
  TzvDescriptorPtr<TzvFieldMapperDescriptor> result(Create(found, sourceName, targetName, action));
  result->InternalReadFromReader(aReader);
  return result.release();
}

void TzvFieldMapperDescriptor::WriteToWriter(TzvWriter& aWriter, int32_t aClientVersion) {
  aWriter.WriteIdent(ClassName());
  aWriter.WriteString(bfcdSourceName);
  aWriter.WriteString(bfcdTargetName);
  aWriter.WriteString(DataLossActionName(bfcdDataLossAction));
  InternalWriteToWriter(aWriter, aClientVersion);
}

void TzvFieldMapperDescriptor::InternalWriteToWriter(TzvWriter& aWriter, int32_t) {
  // Layout number of the part that follows. InternalReadFromReader accepts 1 alone, so a changed
  // layout needs a new number and a reader that knows it.
  aWriter.WriteInteger(int32_t(1));
  aWriter.WriteBoolean(bfcdApplyDefault);
}

void TzvFieldMapperDescriptor::InternalReadFromReader(TzvReader& aReader) {
  if (aReader.ReadInteger() != 1) throw EzvFieldMapperDescriptorException(zvrcIncompatibleStream);
  bfcdApplyDefault = aReader.ReadBoolean();
}

// The fallback for a class without a selection of its own: no routine and no instance, which makes
// CreateMapper go on to the next class.
TzvBaseFieldMapper* TzvBaseFieldMapper::SelectMapper(TzvFieldDescriptor*, TzvAbstractCursor*, TzvFieldDescriptor*,
                                                     TzvAbstractCursor*, TzvFieldMapperDescriptor*,
                                                     TzvMappingMethod& aMapper) {
  aMapper.Clear();
  return nullptr;
}

// Test aMapper, not the returned pointer, to learn whether a conversion exists. A null result with
// a bound routine means the routine belongs to the class; an instance can also come back without a
// routine, when the last class asked made one but bound nothing.
TzvBaseFieldMapper* TzvBaseFieldMapper::CreateMapper(TzvFieldDescriptor* aSourceField, TzvAbstractCursor* aSourceCursor,
                                                     TzvFieldDescriptor* aTargetField, TzvAbstractCursor* aTargetCursor,
                                                     TzvFieldMapperDescriptor* aMapperDesc,
                                                     TzvMappingMethod& aMapper) {
  aMapper.Clear();
  if (aSourceField == nullptr || aTargetField == nullptr) return nullptr;
  const size_t cell = CellIndex(aSourceField->FieldType(), aTargetField->FieldType());
  if (cell == SIZE_MAX) return nullptr;
  const std::vector<TzvBaseFieldMapperClass>& list = Table()[cell];
  TzvBaseFieldMapper* result = nullptr;
  // Runs from the newest registration to the oldest, so a later class overrides an earlier one:
  // with A then B registered, B is asked first and A only if B binds nothing.
  for (size_t i = list.size(); i-- > 0;) {
    // A class asked earlier that made an instance but offered no routine: its instance is of no use to anyone.
    delete result;
    // Reset before the call, so that the deleted instance is not kept in result while the next
    // class selects.
    result = nullptr;
    aMapper.Clear();
    result = list[i]->SelectMapper(aSourceField, aSourceCursor, aTargetField, aTargetCursor, aMapperDesc, aMapper);
    if (aMapper) break;
  }
  return result;
}

// Finds both fields by the descriptor's names in the cursors' tables. Unlike the overload taking
// fields, which answers null for a missing field, this one raises zvrcInvalidFieldName for a
// missing descriptor, cursor, table or name.
TzvBaseFieldMapper* TzvBaseFieldMapper::CreateMapper(TzvAbstractCursor* aSourceCursor,
                                                     TzvAbstractCursor* aTargetCursor,
                                                     TzvFieldMapperDescriptor* aMapperDesc,
                                                     TzvMappingMethod& aMapper) {
  aMapper.Clear();
  auto find = [](TzvAbstractCursor* aCursor, const TzvString& aName) -> TzvFieldDescriptor* {
    TzvBaseTableDescriptor* table = aCursor != nullptr ? aCursor->acGetTableDescriptor() : nullptr;
    if (table == nullptr || table->FieldsDescriptor() == nullptr) return nullptr;
    const int32_t index = table->GetFieldFromName(aName);
    return index >= 0 ? table->FieldsDescriptor()->FieldDescriptor(index) : nullptr;
  };
  if (aMapperDesc == nullptr) throw EzvBaseFieldMapperException(zvrcInvalidFieldName);
  TzvFieldDescriptor* source = find(aSourceCursor, aMapperDesc->SourceName());
  TzvFieldDescriptor* target = source != nullptr ? find(aTargetCursor, aMapperDesc->TargetName()) : nullptr;
  if (source == nullptr || target == nullptr) throw EzvBaseFieldMapperException(zvrcInvalidFieldName);
  return CreateMapper(source, aSourceCursor, target, aTargetCursor, aMapperDesc, aMapper);
}

// Appends without looking for duplicates: a class registered twice for a pair is counted twice and
// may be asked twice.
void TzvBaseFieldMapper::RegisterMapper(TzvBaseFieldMapperClass aClass, TzvFieldType aSource, TzvFieldType aTarget) {
  const size_t cell = CellIndex(aSource, aTarget);
  if (aClass == nullptr || cell == SIZE_MAX) throw EAssertionFailed(TzvString(u"Assertion failure"));
  Table()[cell].push_back(aClass);
}

int32_t TzvBaseFieldMapper::RegisteredCount(TzvFieldType aSource, TzvFieldType aTarget) noexcept {
  const size_t cell = CellIndex(aSource, aTarget);
  return cell == SIZE_MAX ? 0 : static_cast<int32_t>(Table()[cell].size());
}

// Index 0 is the oldest registration, the one CreateMapper asks last. An index or type out of
// range gives null.
TzvBaseFieldMapperClass TzvBaseFieldMapper::Registered(TzvFieldType aSource, TzvFieldType aTarget,
                                                       int32_t aIndex) noexcept {
  const size_t cell = CellIndex(aSource, aTarget);
  if (cell == SIZE_MAX || aIndex < 0 || static_cast<size_t>(aIndex) >= Table()[cell].size()) return nullptr;
  return Table()[cell][static_cast<size_t>(aIndex)];
}

void TzvBaseFieldMapper::ClearTable() noexcept {
  for (auto& list : Table()) {
    // clear() alone would keep each list's capacity; the next call asks for that memory back too.
    // The cells themselves remain, so classes can be registered again.
    list.clear();
    list.shrink_to_fit();
  }
}
