// The simple auto-increment engine: the last value issued, unsigned 32-bit, in a 4-byte header section of the
// table file. Every change goes through the header block and so commits or rolls back with the transaction.
#pragma once

#include "zvsrBlobEngine.h"

ZV_DECLARE_EXCEPTION(EzvseAutoIncEngineException, EzvBaseAutoIncEngineException);

inline constexpr char16_t zvcSimpleEngineName[] = u"sw5zCbqklxo";

class TzvSimpleAutoIncEngine : public TzvBaseAutoIncEngine {
public:
  ZV_CLASSINFO(TzvBaseAutoIncEngine::TClassInfo)
  // With aTrans (a new table) creates the section and stores initial value - step; without it looks it up.
  TzvSimpleAutoIncEngine(TzvBaseAutoIncDescriptor* aDescriptor, const TzvBlockAccessList& aFiles,
                         TzvBaseTransaction* aTrans);
  static TzvBaseAutoIncEngine* Make(TzvBaseAutoIncDescriptor* aDescriptor, const TzvBlockAccessList& aFiles,
                                    TzvBaseTransaction* aTrans);

  // 9731 "Maximum AutoInc value has been reached" when the next value would pass 4,294,967,295; nothing is stored.
  uint32_t NextAutoIncValue(TzvBaseTransaction* aTrans, uint32_t* aCurrentAutoInc) override;
  uint32_t ReadAutoIncValue(TzvBaseTransaction* aTrans) override;
  void SetAutoIncValue(TzvBaseTransaction* aTrans, uint32_t aValue) override;

  uint16_t HeaderSection() const noexcept { return aieHeaderSection; }

private:
  uint16_t aieHeaderSection = 0;
  uint32_t aieInitialValue = 1;
  uint32_t aieStep = 1;
};

// The unit's row of the engine registrations: the auto-increment engine "sw5zCbqklxo".
void zvseRegisterAutoIncEngineSimple();
void zvseUnregisterAutoIncEngineSimple();
