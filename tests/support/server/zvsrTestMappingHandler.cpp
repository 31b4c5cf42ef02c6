/*
 * Shows a chosen list of source fields as a layout of its own and copies records between the two
 * layouts. The constructor builds that layout in a private dictionary; after that tmhShown alone
 * ties the two sides, its index being the mapped field and its value the source field. With a list
 * of {2, 0}, MapFieldNoIn(0) gives 2, MapFieldNoOut(0) gives 1 and MapFieldNoOut(1) gives -1. The
 * source descriptor is only borrowed and must outlive the handler.
 */
#include "zvsrTestMappingHandler.h"

#include <cstring>

#include "zvllException.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsrServerDataDict.h"

TzvTestMappingHandler::TzvTestMappingHandler(TzvFieldsDescriptor* aSource, const std::vector<int32_t>& aShown)
    : tmhSource(aSource), tmhShown(aShown), tmhDictionary(std::make_unique<TzvServerDataDict>()) {
  TzvFieldsDescriptor* fields = tmhDictionary->FieldsDescriptor();
  for (int32_t s : aShown) {
    TzvFieldDescriptor* f = aSource->FieldDescriptor(s);
    fields->AddField(f->Name(), f->Desc(), f->FieldType(), f->Units(), f->DecPl(), false);
  }
  tmhDictionary->AddBlobDescriptor();
  // Both base pointers borrow the dictionary that tmhDictionary owns.
  bmhDictionary = tmhDictionary.get();
  bmhTableDescriptor = tmhDictionary.get();
}

TzvTestMappingHandler::~TzvTestMappingHandler() {
  if (Freed != nullptr) *Freed = true;
}

int32_t TzvTestMappingHandler::MapFieldNoIn(int32_t aFieldNo) {
  return aFieldNo >= 0 && size_t(aFieldNo) < tmhShown.size() ? tmhShown[size_t(aFieldNo)] : -1;
}

int32_t TzvTestMappingHandler::MapFieldNoOut(int32_t aFieldNo) {
  for (size_t i = 0; i < tmhShown.size(); ++i)
    if (tmhShown[i] == aFieldNo) return static_cast<int32_t>(i);
  return -1;
}

namespace {

void TestMapCopyField(TzvFieldsDescriptor* aFrom, int32_t aFromField, const void* aFromRecord, TzvFieldsDescriptor* aTo,
                      int32_t aToField, void* aToRecord) {
  if (aFrom->IsRecordFieldNull(aFromField, aFromRecord)) {
    // Only the null state is set; this function leaves the target's data bytes alone.
    aTo->SetRecordFieldNull(aToField, aToRecord, true);
    return;
  }
  TzvFieldDescriptor* from = aFrom->FieldDescriptor(aFromField);
  TzvFieldDescriptor* to = aTo->FieldDescriptor(aToField);
  // A raw copy works because the mapped field was made with the source field's type and units;
  // only the offsets may differ.
  std::memcpy(static_cast<uint8_t*>(aToRecord) + to->Offset(), static_cast<const uint8_t*>(aFromRecord) + from->Offset(),
              static_cast<size_t>(from->Length()));
  aTo->SetRecordFieldNull(aToField, aToRecord, false);
}

} // namespace

TzvResult TzvTestMappingHandler::MapRecordIn(const void* aMappedRecord, void* aSourceRecord) {
  TzvFieldsDescriptor* mapped = tmhDictionary->FieldsDescriptor();
  // Checked before the first copy, so a refused record leaves aSourceRecord as it was. A null in
  // FailField does not fail.
  if (FailField >= 0 && !mapped->IsRecordFieldNull(FailField, aMappedRecord)) {
    bool isNull = false;
    int32_t v = 0;
    mapped->GetRecordField(FailField, aMappedRecord, isNull, &v);
    if (v == FailValue) return FailCode;
  }
  for (size_t i = 0; i < tmhShown.size(); ++i)
    TestMapCopyField(mapped, static_cast<int32_t>(i), aMappedRecord, tmhSource, tmhShown[i], aSourceRecord);
  return 0;
}

TzvResult TzvTestMappingHandler::MapRecordOut(const void* aSourceRecord, void* aMappedRecord) {
  // Counted before the raise, so a call that throws counts too.
  ++MapOutCalls;
  if (RaiseCode != 0) throw EzvBaseException(RaiseCode);
  TzvFieldsDescriptor* mapped = tmhDictionary->FieldsDescriptor();
  for (size_t i = 0; i < tmhShown.size(); ++i)
    TestMapCopyField(tmhSource, tmhShown[i], aSourceRecord, mapped, static_cast<int32_t>(i), aMappedRecord);
  return 0;
}
