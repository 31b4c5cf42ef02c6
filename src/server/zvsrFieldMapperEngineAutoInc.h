// The special field mapper engine of auto-increment target fields: it keeps the new table's auto-increment counter
// above every value a restructure copies and numbers the records whose value is NULL after conversion (when the
// mapping applies defaults). Entered in the special mapper table for zvtAutoInc by zvsrRegisterFieldMappers; it is
// not in the engine registry. Both cursors must be server cursors.
#pragma once

#include <cstdint>

#include "zvsrFieldMapperEngine.h"

class TzvServerBaseCursor;
class TzvFieldsDescriptor;

class TzvFieldMapperEngineAutoInc : public TzvBaseFieldMapperEngine {
public:
  ZV_CLASSINFO(TzvFieldMapperEngineClassInfo)

  // The source cursor is kept only when the mapping names a source field. A cursor that is not a server cursor
  // raises EInvalidCast; a target field missing from the layout raises EzvFieldMapperEngineException 10038.
  TzvFieldMapperEngineAutoInc(TzvFieldMapperDescriptor* aDescriptor, TzvAbstractCursor* aSourceCursor,
                              TzvAbstractCursor* aTargetCursor);

  // The counter starts at the source table's (0 without a source) and the target table's is set to it.
  void BeforeFirstRecord() override;
  // The counter becomes the larger of itself and the source table's; the target table's is set to it.
  void BeforeCommit() override;
  // A NULL target value gets the next number (with ApplyDefault), a larger one raises the counter. Numbers are
  // unsigned 32-bit: past 4294967295 raises EIntOverflow. Always 0.
  TzvResult MapField(const void* aSource, void* aTarget) override;

  uint32_t HighAutoInc() const noexcept { return fmeaHighAutoInc; }

private:
  TzvServerBaseCursor* fmeaSourceCursor = nullptr;
  TzvServerBaseCursor* fmeaTargetCursor = nullptr;
  TzvFieldsDescriptor* fmeaTargetFieldsDescriptor = nullptr;
  int32_t fmeaTargetFieldNumber = -1;
  bool fmeaApplyToNull = false;
  uint32_t fmeaHighAutoInc = 0;
};
