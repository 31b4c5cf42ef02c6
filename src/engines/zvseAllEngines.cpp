/*
 * Starts and stops the storage engine units as one set, driven by a table that pairs each unit's
 * start function with its stop function. The first register call walks the table forwards, and the
 * unregister call that matches the last outstanding one walks it backwards. Calls in between only
 * move a counter, so several users in one process can each pair their own register and unregister.
 * One mutex guards the counter and is held while the table is walked.
 */
#include "zvseAllEngines.h"

#include <cstddef>
#include <mutex>

#include "zvseAutoIncEngineSimple.h"
#include "zvseBlobEngineSegmented.h"
#include "zvseBlobEngineSimple.h"
#include "zvseBlockHeapEngineNonfragmenting.h"
#include "zvseEncryptionEngineBlowfishRC4.h"
#include "zvseFileHeader.h"
#include "zvseFulltextCursorEngine.h"
#include "zvseFulltextTableEngine.h"
#include "zvseHeapEngineCached.h"
#include "zvseIndexEngineKeylessBstarTree.h"
#include "zvseIndicesEngineSimple.h"
#include "zvseJournalEngine.h"
#include "zvseRecordCompression.h"
#include "zvseStaticKeyBstarTree.h"
#include "zvseStaticRecordEngine.h"
#include "zvseStreamEngineSimple.h"
#include "zvseTemporaryStorageChunked.h"
#include "zvseVariableRecordEngine.h"

namespace {

// The B*-tree library sits below this one and keeps no start call of its own: its row is here.
void RegisterStaticKeyBstarTree() {
  TzvBaseSubEngine::RegisterEngineClass(&TzvStaticKeyBstarTreeIndexEngine::zvClassInfo, zvcSimpleEngineName);
}
void UnregisterStaticKeyBstarTree() {
  // Removal goes by class info alone, so the name used at registration need not be repeated here.
  TzvBaseSubEngine::UnregisterEngineClass(&TzvStaticKeyBstarTreeIndexEngine::zvClassInfo);
}

void RegisterKeylessBstarTree() {
  TzvBaseSubEngine::RegisterEngineClass(&TzvKeylessBstarTreeIndexEngine::zvClassInfo, u"KeylessBStarTree");
}
void UnregisterKeylessBstarTree() {
  TzvBaseSubEngine::UnregisterEngineClass(&TzvKeylessBstarTreeIndexEngine::zvClassInfo);
}
void RegisterCacheKeylessBstarTree() {
  TzvBaseSubEngine::RegisterEngineClass(&TzvCacheKeylessBstarTreeIndexEngine::zvClassInfo, u"CacheKeylessBstarTree");
}
void UnregisterCacheKeylessBstarTree() {
  TzvBaseSubEngine::UnregisterEngineClass(&TzvCacheKeylessBstarTreeIndexEngine::zvClassInfo);
}

// A row needs both pointers set, since they are called without a null check.
struct TUnit {
  void (*Start)();
  void (*Stop)();
};

// Every engine unit, in start order; the end runs backwards.
constexpr TUnit kUnits[] = {
    {zvseRegisterFileHeaderFormats, zvseUnregisterFileHeaderFormats},
    {zvseRegisterStreamEngineSimple, zvseUnregisterStreamEngineSimple},
    {zvseRegisterAutoIncEngineSimple, zvseUnregisterAutoIncEngineSimple},
    {zvseRegisterStaticRecordEngine, zvseUnregisterStaticRecordEngine},
    {zvseRegisterBlockHeapEngineNonfragmenting, zvseUnregisterBlockHeapEngineNonfragmenting},
    {zvseRegisterHeapEngineCached, zvseUnregisterHeapEngineCached},
    {zvseRegisterBlobEngineSegmented, zvseUnregisterBlobEngineSegmented},
    {zvseRegisterBlobEngineSimple, zvseUnregisterBlobEngineSimple},
    {zvseRegisterRecordCompression, zvseUnregisterRecordCompression},
    {zvseRegisterVariableRecordEngines, zvseUnregisterVariableRecordEngines},
    {zvseRegisterIndicesEngineSimple, zvseUnregisterIndicesEngineSimple},
    {zvseRegisterEncryptionEngineBlowfishRC4, zvseUnregisterEncryptionEngineBlowfishRC4},
    {zvseRegisterTemporaryStorageChunked, zvseUnregisterTemporaryStorageChunked},
    {RegisterStaticKeyBstarTree, UnregisterStaticKeyBstarTree},
    {RegisterKeylessBstarTree, UnregisterKeylessBstarTree},
    {RegisterCacheKeylessBstarTree, UnregisterCacheKeylessBstarTree},
    {zvseRegisterJournalEngine, zvseUnregisterJournalEngine},
    {zvseRegisterFulltextTableEngines, zvseUnregisterFulltextTableEngines},
    {zvseRegisterFulltextCursorEngines, zvseUnregisterFulltextCursorEngines},
};
constexpr size_t kUnitCount = sizeof(kUnits) / sizeof(kUnits[0]);

std::mutex gRegistrationLock;
int gRegistrationCount = 0;

// Takes the number of units started, not the last index: 3 stops rows 2, 1, 0, and 0 does nothing.
// Catching inside the loop lets the remaining units stop even if one throws.
void StopUnits(size_t aStarted) noexcept {
  while (aStarted-- > 0) {
    try {
      kUnits[aStarted].Stop();
    } catch (...) {
      // An end call removes what it finds; there is nothing left to undo.
    }
  }
}

} // namespace

// The mutex is not recursive, so no unit's Start or Stop may call back into this pair of
// functions.
void zvseRegisterAllEngines() {
  std::lock_guard<std::mutex> guard(gRegistrationLock);
  if (gRegistrationCount > 0) {
    ++gRegistrationCount;
    return;
  }
  // Declared outside the try block so that the handler can see how far the loop got.
  size_t started = 0;
  try {
    for (; started < kUnitCount; ++started)
      kUnits[started].Start();
  } catch (...) {
    // If row 3 throws, started is still 3, so rows 2 to 0 are stopped but row 3 is not. The
    // counter stays 0, and a later call begins again from the first row.
    StopUnits(started);
    throw;
  }
  gRegistrationCount = 1;
}

void zvseUnregisterAllEngines() {
  std::lock_guard<std::mutex> guard(gRegistrationLock);
  // The zero test comes first, so a surplus call returns without pushing the counter negative. A
  // count of 2 drops to 1 and returns; 1 drops to 0 and goes on to stop the units.
  if (gRegistrationCount == 0 || --gRegistrationCount > 0) return;
  StopUnits(kUnitCount);
}
