/*
 * Numbers auto-increment fields from one 32-bit mark, fmeaHighAutoInc, the highest number seen or
 * given out so far. BeforeFirstRecord seeds it, MapField raises it record by record and
 * BeforeCommit compares it with the source counter once more; each change also goes to the target
 * cursor. MapField ignores the source record and reads the field from the target record, so the
 * converted value must already be there.
 */
#include "zvsrFieldMapperEngineAutoInc.h"

#include "zvllConst.h"
#include "zvllException.h"
#include "zvsdFieldDescriptor.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdTableDescriptor.h"
#include "zvsrServerBaseCursor.h"

ZV_DEFINE_CLASSINFO(TzvFieldMapperEngineAutoInc, TzvFieldMapperEngineClassInfo,
                    (u"TzvFieldMapperEngineAutoInc", &TzvBaseFieldMapperEngine::zvClassInfo,
                     [](TzvFieldMapperDescriptor* aDescriptor, TzvAbstractCursor* aSourceCursor,
                        TzvAbstractCursor* aTargetCursor) -> TzvBaseFieldMapperEngine* {
                       return new TzvFieldMapperEngineAutoInc(aDescriptor, aSourceCursor, aTargetCursor);
                     }));

namespace {

TzvServerBaseCursor* zvAutoIncServerCursor(TzvAbstractCursor* aCursor) {
  // A null cursor ends here too: dynamic_cast of null gives null, which raises.
  auto* cursor = dynamic_cast<TzvServerBaseCursor*>(aCursor);
  if (cursor == nullptr) throw EInvalidCast(TzvString(u"Invalid class typecast"));
  return cursor;
}

} // namespace

TzvFieldMapperEngineAutoInc::TzvFieldMapperEngineAutoInc(TzvFieldMapperDescriptor* aDescriptor,
                                                         TzvAbstractCursor* aSourceCursor,
                                                         TzvAbstractCursor* aTargetCursor) {
  fmeaTargetCursor = zvAutoIncServerCursor(aTargetCursor);
  TzvBaseTableDescriptor* table = aTargetCursor->acGetTableDescriptor();
  fmeaTargetFieldsDescriptor = table != nullptr ? table->FieldsDescriptor() : nullptr;
  if (!aDescriptor->SourceName().empty()) fmeaSourceCursor = zvAutoIncServerCursor(aSourceCursor);
  const int32_t field =
      fmeaTargetFieldsDescriptor != nullptr ? fmeaTargetFieldsDescriptor->GetFieldFromName(aDescriptor->TargetName())
                                            : -1;
  // A target without a table descriptor also arrives here with -1, so an engine that was
  // constructed has a fields descriptor and MapField uses it unchecked.
  if (field < 0)
    throw EzvFieldMapperEngineException(zvrcInvalidFieldName, zvcOrgMessageMarker() + u" Field \"" +
                                                                  aDescriptor->TargetName() +
                                                                  u"\" not in target dictionary");
  fmeaTargetFieldNumber = field;
  fmeaApplyToNull = aDescriptor->ApplyDefault();
}

void TzvFieldMapperEngineAutoInc::BeforeFirstRecord() {
  fmeaHighAutoInc = fmeaSourceCursor != nullptr ? fmeaSourceCursor->sbcAutoIncGet() : 0;
  fmeaTargetCursor->sbcAutoIncSetDirect(fmeaHighAutoInc);
}

void TzvFieldMapperEngineAutoInc::BeforeCommit() {
  // The larger value wins so that numbers given out by MapField are not lost: source counter 50
  // and mark 53 leave 53.
  if (fmeaSourceCursor != nullptr) fmeaHighAutoInc = std::max(fmeaHighAutoInc, fmeaSourceCursor->sbcAutoIncGet());
  fmeaTargetCursor->sbcAutoIncSetDirect(fmeaHighAutoInc);
}

TzvResult TzvFieldMapperEngineAutoInc::MapField(const void*, void* aTarget) {
  bool isNull = false;
  uint32_t value = 0;
  fmeaTargetFieldsDescriptor->GetRecordField(fmeaTargetFieldNumber, aTarget, isNull, &value);
  if (isNull) {
    if (!fmeaApplyToNull) return 0;
    // Tested before the increment, because unsigned arithmetic would wrap to 0 without an error.
    if (fmeaHighAutoInc == UINT32_MAX) throw EIntOverflow(TzvString(u"Integer overflow"));
    ++fmeaHighAutoInc;
    fmeaTargetFieldsDescriptor->SetRecordField(fmeaTargetFieldNumber, aTarget, &fmeaHighAutoInc);
    // The mark is the last number used, not the next free one: from 7 the record gets 8, and 8 is
    // stored.
    fmeaTargetCursor->sbcAutoIncSetDirect(fmeaHighAutoInc);
  } else if (value > fmeaHighAutoInc) {
    // With the mark at 10, a value of 7 changes nothing, while 15 moves it to 15 and the next NULL
    // gets 16.
    fmeaHighAutoInc = value;
    fmeaTargetCursor->sbcAutoIncSetDirect(fmeaHighAutoInc);
  }
  return 0;
}
