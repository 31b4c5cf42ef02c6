/*
 * Issues auto-increment numbers by reading, advancing and writing back one counter in the table
 * file's header. Each operation opens its own header access, which ends with the method, so the
 * object caches no counter. The constructor must run first, since it finds the section offset the
 * other methods use.
 */
#include "zvseAutoIncEngineSimple.h"

#include <memory>

#include "zvllConst.h"
#include "zvsdStorageEngineDescriptors.h"

namespace {

constexpr uint8_t zvcAutoIncSectionSize = 4;

std::unique_ptr<TzvBaseFileHeaderAccess> OpenHeader(TzvBlockAccess* aFile, TzvBaseTransaction* aTrans, bool aWrite) {
  return std::unique_ptr<TzvBaseFileHeaderAccess>(aFile->HeaderAccess(aTrans, aWrite));
}

} // namespace

ZV_DEFINE_CLASSINFO(TzvSimpleAutoIncEngine, TzvBaseAutoIncEngine::TClassInfo,
                    (u"TzvSimpleAutoIncEngine", &TzvBaseAutoIncEngine::zvClassInfo, &TzvSimpleAutoIncEngine::Make,
                     nullptr));

TzvSimpleAutoIncEngine::TzvSimpleAutoIncEngine(TzvBaseAutoIncDescriptor* aDescriptor, const TzvBlockAccessList& aFiles,
                                               TzvBaseTransaction* aTrans)
    : TzvBaseAutoIncEngine(aDescriptor, aFiles, aTrans) {
  if (auto* adv = dynamic_cast<TzvAdvAutoIncDescriptor*>(aDescriptor); adv != nullptr) {
    // Another descriptor type leaves both fields at their default of 1.
    aieInitialValue = adv->InitialValue();
    aieStep = adv->Step();
  }
  const std::string name(aDescriptor->HeaderSection().data(), aDescriptor->HeaderSection().size());
  auto header = OpenHeader(baieDataFile, aTrans, aTrans != nullptr);
  aieHeaderSection = header->RegisterHeaderSection(name, zvcAutoIncSectionSize, aTrans != nullptr, false);
  // Storing one step less lets the first NextAutoIncValue return the initial value: 10 with step 5
  // stores 5. Unsigned wrap is intended: 1 with step 5 stores 4294967292.
  if (aTrans != nullptr) zvSetBlockField<uint32_t>(header->Header, aieHeaderSection, aieInitialValue - aieStep);
}

TzvBaseAutoIncEngine* TzvSimpleAutoIncEngine::Make(TzvBaseAutoIncDescriptor* aDescriptor,
                                                   const TzvBlockAccessList& aFiles, TzvBaseTransaction* aTrans) {
  return new TzvSimpleAutoIncEngine(aDescriptor, aFiles, aTrans);
}

uint32_t TzvSimpleAutoIncEngine::NextAutoIncValue(TzvBaseTransaction* aTrans, uint32_t* aCurrentAutoInc) {
  auto header = OpenHeader(baieDataFile, aTrans, true);
  const uint32_t stored = zvBlockField<uint32_t>(header->Header, aieHeaderSection);
  // The caller gets the value before the step, even when the call then raises.
  if (aCurrentAutoInc != nullptr) *aCurrentAutoInc = stored;
  uint32_t next;
  // The sum is taken in 64 bits, as a 32-bit sum would wrap and pass the test.
  if (uint64_t(stored) + aieStep <= UINT32_MAX) {
    next = stored + aieStep;
  } else if (aieInitialValue < aieStep && stored == aieInitialValue - aieStep) {
    // The start value of a table whose initial value is below its step wraps: the first value is the initial one.
    next = aieInitialValue;
  } else {
    throw EzvseAutoIncEngineException(zvrcMaxValidity, TzvString(u"Maximum AutoInc value has been reached"));
  }
  zvSetBlockField<uint32_t>(header->Header, aieHeaderSection, next);
  return next;
}

uint32_t TzvSimpleAutoIncEngine::ReadAutoIncValue(TzvBaseTransaction* aTrans) {
  auto header = OpenHeader(baieDataFile, aTrans, false);
  return zvBlockField<uint32_t>(header->Header, aieHeaderSection);
}

void TzvSimpleAutoIncEngine::SetAutoIncValue(TzvBaseTransaction* aTrans, uint32_t aValue) {
  auto header = OpenHeader(baieDataFile, aTrans, true);
  // The value counts as already issued, so the next call returns aValue plus the step.
  zvSetBlockField<uint32_t>(header->Header, aieHeaderSection, aValue);
}

void zvseRegisterAutoIncEngineSimple() {
  TzvBaseSubEngine::RegisterEngineClass(&TzvSimpleAutoIncEngine::zvClassInfo, zvcSimpleEngineName);
}

void zvseUnregisterAutoIncEngineSimple() {
  TzvBaseSubEngine::UnregisterEngineClass(&TzvSimpleAutoIncEngine::zvClassInfo);
}
