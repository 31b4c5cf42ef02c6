#include "zvseAllEngines.h"

#include <mutex>

#include "zvseAutoIncEngineSimple.h"
#include "zvseFileHeader.h"
#include "zvseIndicesEngineSimple.h"
#include "zvseStaticKeyBstarTree.h"
#include "zvseStaticRecordEngine.h"
#include "zvseStreamEngineSimple.h"

namespace {

std::mutex gRegistrationLock;
int gRegistrationCount = 0;

void UnregisterAll() {
  TzvBaseSubEngine::UnregisterEngineClass(&TzvStaticKeyBstarTreeIndexEngine::zvClassInfo);
  TzvBaseSubEngine::UnregisterEngineClass(&TzvSimpleIndicesEngine::zvClassInfo);
  TzvBaseSubEngine::UnregisterEngineClass(&TzvSimpleStreamEngine::zvClassInfo);
  TzvBaseSubEngine::UnregisterEngineClass(&TzvStaticRecordEngine::zvClassInfo);
  TzvBaseSubEngine::UnregisterEngineClass(&TzvSimpleAutoIncEngine::zvClassInfo);
  TzvBaseFileHeaderAccessFactory::UnRegister(&Tzv2xFileHeaderAccessFactory::Class());
  TzvBaseFileHeaderAccessFactory::UnRegister(&Tzv1xFileHeaderAccessFactory::Class());
}

} // namespace

void zvseRegisterAllEngines() {
  std::lock_guard<std::mutex> guard(gRegistrationLock);
  if (gRegistrationCount++ > 0) return;
  try {
    TzvBaseFileHeaderAccessFactory::Register(zvcHeaderSignatureV1, &Tzv1xFileHeaderAccessFactory::Class());
    TzvBaseFileHeaderAccessFactory::Register(zvcHeaderSignatureV2, &Tzv2xFileHeaderAccessFactory::Class());
    TzvBaseSubEngine::RegisterEngineClass(&TzvSimpleAutoIncEngine::zvClassInfo, zvcSimpleEngineName);
    TzvBaseSubEngine::RegisterEngineClass(&TzvSimpleStreamEngine::zvClassInfo, zvcSimpleEngineName);
    TzvBaseSubEngine::RegisterEngineClass(&TzvStaticRecordEngine::zvClassInfo, zvcSimpleEngineName);
    TzvBaseSubEngine::RegisterEngineClass(&TzvStaticRecordEngine::zvClassInfo, u"Static");
    TzvBaseSubEngine::RegisterEngineClass(&TzvSimpleIndicesEngine::zvClassInfo, zvcSimpleEngineName);
    TzvBaseSubEngine::RegisterEngineClass(&TzvStaticKeyBstarTreeIndexEngine::zvClassInfo, zvcSimpleEngineName);
  } catch (...) {
    UnregisterAll();
    --gRegistrationCount;
    throw;
  }
}

void zvseUnregisterAllEngines() {
  std::lock_guard<std::mutex> guard(gRegistrationLock);
  if (gRegistrationCount == 0 || --gRegistrationCount > 0) return;
  UnregisterAll();
}
