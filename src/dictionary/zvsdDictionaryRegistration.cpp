/*
 * Enters the dictionary's descriptor and engine classes into their registries and takes them out
 * again. Both directions walk the same two tables, so a class added to a table is covered on the
 * way in and on the way out. The public functions share one counter under a mutex: the call that
 * raises it from 0 runs RegisterAll, the call that brings it back to 0 runs UnregisterAll. Besides
 * the tables, RegisterAll fills the class hooks and creates the default bookmark handler. If it
 * throws, the same UnregisterAll rolls back and the exception goes on to the caller.
 */
#include "zvsdDictionaryRegistration.h"

#include <mutex>

#include "zvllClassInfo.h"
#include "zvllRegisterableEngine.h"
#include "zvsdAuditDescriptor.h"
#include "zvsdDictionaryItem.h"
#include "zvsdFieldDescriptor.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdFileDescriptor.h"
#include "zvsdFilterEngine.h"
#include "zvsdFilterEngineExpression.h"
#include "zvsdFulltextDescriptor.h"
#include "zvsdLocaleDescriptor.h"
#include "zvsdRefIntegrityDescriptor.h"
#include "zvsdStorageEngineDescriptors.h"
#include "zvsdTableDescriptor.h"
#include "zvsdDataDictionary.h"
#include "zvsdDefaultValueDescriptor.h"
#include "zvsdDefaultValueEngine.h"
#include "zvsdIndexDescriptor.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsdKeyDescriptor.h"
#include "zvsdKeyEngine.h"
#include "zvsdKeyEngineComposite.h"
#include "zvsdSimpleMonitor.h"
#include "zvsdTokenKeyDescriptor.h"
#include "zvsdTokenKeyEngine.h"
#include "zvsdValidationDescriptor.h"
#include "zvsdValidationEngine.h"

namespace {

// The classes of the dictionary units, each under its stored class name in its family's registry (the family is
// that of the nearest class record naming a registry: a descriptor base of its own, or the item registry).
const TzvClassRef cDictionaryClasses[] = {
    // files and locales
    &TzvFileDescriptor::zvClassInfo,
    &TzvFilesDescriptor::zvClassInfo,
    &TzvLocaleDescriptor::zvClassInfo,
    // default values
    &TzvConstDefaultValueDescriptor::zvClassInfo,
    &TzvCurrentDateTimeDefaultValueDescriptor::zvClassInfo,
    &TzvCurrentUserDefaultValueDescriptor::zvClassInfo,
    &TzvAutoGuidDefaultValueDescriptor::zvClassInfo,
    &TzvEmptyDefaultValueDescriptor::zvClassInfo,
    &TzvNextLSNDefaultValueDescriptor::zvClassInfo,
    // fields and the record layout
    &TzvFieldDescriptor::zvClassInfo,
    // keys, key fields and indices
    &TzvRefKeyDescriptor::zvClassInfo,
    &TzvInt64KeyDescriptor::zvClassInfo,
    &TzvBlobCacheKeyDescriptor::zvClassInfo,
    &TzvCompKeyDescriptor::zvClassInfo,
    &TzvNoNullCompKeyDescriptor::zvClassInfo,
    &TzvBitArrayTokenKeyDescriptor::zvClassInfo,
    &TzvMainIndexTokenKeyDescriptor::zvClassInfo,
    // full-text descriptor, indexes, token extractors and filters
    &TzvFulltextDescriptor::zvClassInfo,
    &TzvTokenIndicesDescriptor::zvClassInfo,
    &TzvFulltextIndexDescriptor::zvClassInfo,
    &TzvTokenIndexHubDescriptor::zvClassInfo,
    &TzvBitArrayTokenIndexDescriptor::zvClassInfo,
    &TzvMainIndexTokenIndexDescriptor::zvClassInfo,
    &TzvSimpleBitArrayStorageHandlerDescriptor::zvClassInfo,
    &TzvTokenExtractorHubDescriptor::zvClassInfo,
    &TzvFieldTokenExtractorDescriptor::zvClassInfo,
    &TzvTokenFilterHubDescriptor::zvClassInfo,
    &TzvWideCharSeparatorTokenFilterDescriptor::zvClassInfo,
    &TzvCategorySeparatorTokenFilterDescriptor::zvClassInfo,
    &TzvLowercaseLocaleMappingTokenFilterDescriptor::zvClassInfo,
    &TzvUppercaseLocaleMappingTokenFilterDescriptor::zvClassInfo,
    &TzvCustomLocaleMappingTokenFilterDescriptor::zvClassInfo,
    &TzvPreComposeFoldStringTokenFilterDescriptor::zvClassInfo,
    &TzvDecomposeFoldStringTokenFilterDescriptor::zvClassInfo,
    &TzvCustomFoldStringTokenFilterDescriptor::zvClassInfo,
    &TzvStringReplaceTokenFilterDescriptor::zvClassInfo,
    &TzvKeyFieldDescriptor::zvClassInfo,
    &TzvTextKeyFieldDescriptor::zvClassInfo,
    &TzvExtTextKeyFieldDescriptor::zvClassInfo,
    &TzvIndexDescriptor::zvClassInfo,
    &TzvFieldsDescriptor::zvClassInfo,
    // index lists
    &TzvBaseIndicesDescriptor::zvClassInfo,
    &TzvMainIndicesDescriptor::zvClassInfo,
    &TzvInternalIndicesDescriptor::zvClassInfo,
    // storage engine descriptors
    &TzvBaseBlockHeapDescriptor::zvClassInfo,
    &TzvBaseHeapDescriptor::zvClassInfo,
    &TzvBaseRecordDescriptor::zvClassInfo,
    &TzvHeapRecordDescriptor::zvClassInfo,
    &TzvBaseRecordCompressionDescriptor::zvClassInfo,
    &TzvBaseBlobDescriptor::zvClassInfo,
    &TzvHeapBlobDescriptor::zvClassInfo,
    &TzvBaseAutoIncDescriptor::zvClassInfo,
    &TzvAdvAutoIncDescriptor::zvClassInfo,
    &TzvBaseStreamDescriptor::zvClassInfo,
    &TzvBaseCustomDescriptor::zvClassInfo,
    // table descriptors
    &TzvCustomDescsDescriptor::zvClassInfo,
    &TzvTablesDescriptor::zvClassInfo,
    &TzvNestedTableDescriptor::zvClassInfo,
    // validations
    &TzvMinMaxValidationDescriptor::zvClassInfo,
    &TzvNoChangeValidationDescriptor::zvClassInfo,
    &TzvFieldValidationsDescriptor::zvClassInfo,
    &TzvSqlCheckValidationDescriptor::zvClassInfo,
    &TzvFieldsValidationsDescriptor::zvClassInfo,
    // record filters
    &TzvCallbackFilterDescriptor::zvClassInfo,
    &TzvFilterDescriptorHub::zvClassInfo,
    &TzvSimpleExpressionFilterDescriptor::zvClassInfo,
    // referential integrity: the custom descriptor, the reference, the three targets, the field source, the nine
    // actions
    &TzvRefIntegrityDescriptor::zvClassInfo,
    &TzvReferenceDescriptor::zvClassInfo,
    &TzvCloneTargetCursorDescriptor::zvClassInfo,
    &TzvTableTargetCursorDescriptor::zvClassInfo,
    &TzvRelativeTargetCursorDescriptor::zvClassInfo,
    &TzvFieldSourceDescriptor::zvClassInfo,
    &TzvCascadeDeleteActionDescriptor::zvClassInfo,
    &TzvClearDeleteActionDescriptor::zvClassInfo,
    &TzvSetDefaultDeleteActionDescriptor::zvClassInfo,
    &TzvBlockDeleteActionDescriptor::zvClassInfo,
    &TzvCascadeModifyActionDescriptor::zvClassInfo,
    &TzvClearModifyActionDescriptor::zvClassInfo,
    &TzvSetDefaultModifyActionDescriptor::zvClassInfo,
    &TzvBlockModifyActionDescriptor::zvClassInfo,
    &TzvTargetRequiredActionDescriptor::zvClassInfo,
    // auditing
    &TzvAuditDescriptor::zvClassInfo,
};

// Engine classes, each under its class name in its family's engine registry.
const TzvClassRef cDictionaryEngineClasses[] = {
    &TzvCallbackFilterEngine::zvClassInfo,
    &TzvFilterEngineHub::zvClassInfo,
    &TzvSimpleExpressionFilterEngine::zvClassInfo,
    // key engines
    &TzvRefKeyEngine::zvClassInfo,
    &TzvInt64KeyEngine::zvClassInfo,
    &TzvBlobCacheKeyEngine::zvClassInfo,
    &TzvCompKeyEngine::zvClassInfo,
    &TzvNoNullCompKeyEngine::zvClassInfo,
    // default value engines
    &TzvConstDefaultValueEngine::zvClassInfo,
    &TzvCurrentDateTimeDefaultValueEngine::zvClassInfo,
    &TzvCurrentUserDefaultValueEngine::zvClassInfo,
    &TzvAutoGuidDefaultValueEngine::zvClassInfo,
    &TzvEmptyDefaultValueEngine::zvClassInfo,
    &TzvNextLSNDefaultValueEngine::zvClassInfo,
    // validation engines: the two list engines in registries of their own, the single rules in theirs
    &TzvFieldsValidationsEngine::zvClassInfo,
    &TzvFieldValidationsEngine::zvClassInfo,
    &TzvMinMaxValidationEngine::zvClassInfo,
    &TzvNoChangeValidationEngine::zvClassInfo,
    &TzvNotNullValidationEngine::zvClassInfo,
    &TzvSqlCheckValidationEngine::zvClassInfo,
    &TzvBitArrayTokenKeyEngine::zvClassInfo,
    &TzvMainIndexTokenKeyEngine::zvClassInfo,
};

// Held for the whole of a registration or removal, not just for the count, so a second thread that
// calls in meanwhile returns only once the first has finished. The mutex is not recursive: nothing
// reached from RegisterAll or UnregisterAll may call the two public functions.
std::mutex gRegistrationLock;
// Registrations still to be matched; 0 means the classes are not registered. Read and changed only
// under gRegistrationLock.
int gRegistrationCount = 0;

// Runs with the lock held and the count already raised. It does not check for an earlier run
// itself: a second run without UnregisterAll in between would overwrite the bookmark handler
// pointer and leak the first object.
void RegisterAll() {
  // The switch is read once, before any dictionary exists.
  zvReadDisable30900LocaleFixes();
  // Each class goes into the general class registry first and into its family's registry second;
  // UnregisterAll undoes the pair in the opposite order.
  for (TzvClassRef cls : cDictionaryClasses) {
    zvRegisterClassInfo(cls);
    TzvBaseRegisterableDescriptor::RegisterDescriptor(cls);
  }
  for (TzvClassRef cls : cDictionaryEngineClasses) {
    zvRegisterClassInfo(cls);
    TzvBaseRegisterableEngine::RegisterEngine(cls);
  }
  // Until this hook is set, items that register for field change notifications find no source and
  // stay unregistered, so dictionaries must be built after this function has finished.
  zvFieldsDescriptorClass = &TzvFieldsDescriptor::zvClassInfo;
  // Owned by this unit through the global pointer; UnregisterAll deletes it.
  zvDefaultBookmarkHandler = new TzvBookmarkHandler(-1, nullptr);
  zvsdRegisterKeyFieldEngines();
  // The field validations list is also stored under its older name.
  TzvBaseRegisterableDescriptor::RegisterDescriptor(&TzvFieldValidationsDescriptor::zvClassInfo,
                                                    TzvString(zvcValidationsDescriptorAlias));
  zvMainIndicesDescriptorClass = &TzvMainIndicesDescriptor::zvClassInfo;
  // This base class stands in neither table: it gets a hook here but no registry entry, unlike the
  // classes behind the other hooks.
  zvBaseDefaultValueDescriptorClass = &TzvBaseDefaultValueDescriptor::zvClassInfo;
  zvConstDefaultValueDescriptorClass = &TzvConstDefaultValueDescriptor::zvClassInfo;
  zvNextLSNDefaultValueDescriptorClass = &TzvNextLSNDefaultValueDescriptor::zvClassInfo;
  zvAutoGuidDefaultValueDescriptorClass = &TzvAutoGuidDefaultValueDescriptor::zvClassInfo;
  zvFieldValidationsDescriptorClass = &TzvFieldValidationsDescriptor::zvClassInfo;
  zvFieldsValidationsDescriptorClass = &TzvFieldsValidationsDescriptor::zvClassInfo;
  TzvRegisterableComponent::RegisterClass<TzvSimpleMonitor>();
}

// Serves both the last release and the rollback of a RegisterAll that threw part way. In the
// second case it still runs every step, including those for things that were never registered, so
// a step added here has to cope with that.
void UnregisterAll() {
  TzvRegisterableComponent::UnregisterClass<TzvSimpleMonitor>();
  // Deleting a null pointer does nothing, and resetting the pointer afterwards keeps a later pass
  // from deleting the same object twice.
  delete zvDefaultBookmarkHandler;
  zvDefaultBookmarkHandler = nullptr;
  zvsdUnregisterKeyFieldEngines();
  // The hooks are emptied before the tables are walked, so none of them still names a class whose
  // registration is already gone.
  zvFieldsDescriptorClass = nullptr;
  zvMainIndicesDescriptorClass = nullptr;
  zvBaseDefaultValueDescriptorClass = nullptr;
  zvConstDefaultValueDescriptorClass = nullptr;
  zvNextLSNDefaultValueDescriptorClass = nullptr;
  zvAutoGuidDefaultValueDescriptorClass = nullptr;
  zvFieldValidationsDescriptorClass = nullptr;
  zvFieldsValidationsDescriptorClass = nullptr;
  // Engines leave before descriptors and each table is walked from its end, the mirror image of
  // RegisterAll: TzvMainIndexTokenKeyEngine goes first, TzvFileDescriptor last.
  for (auto it = std::rbegin(cDictionaryEngineClasses); it != std::rend(cDictionaryEngineClasses); ++it) {
    TzvBaseRegisterableEngine::UnregisterEngine(*it);
    zvUnregisterClassInfo(*it);
  }
  for (auto it = std::rbegin(cDictionaryClasses); it != std::rend(cDictionaryClasses); ++it) {
    TzvBaseRegisterableDescriptor::UnregisterDescriptor(*it);
    zvUnregisterClassInfo(*it);
  }
}

} // namespace

void zvsdRegisterDictionaryClasses() {
  std::lock_guard<std::mutex> guard(gRegistrationLock);
  // The old value is tested: the first call sees 0, leaves 1 behind and registers; a second call
  // sees 1, leaves 2 and returns at once.
  if (gRegistrationCount++ > 0) return;
  try {
    RegisterAll();
  } catch (...) {
    // Leaves nothing half registered.
    UnregisterAll();
    // Back to 0, so a later call tries the whole registration again. A call that threw therefore
    // must not be matched by zvsdUnregisterDictionaryClasses.
    --gRegistrationCount;
    throw;
  }
}

void zvsdUnregisterDictionaryClasses() {
  std::lock_guard<std::mutex> guard(gRegistrationLock);
  // The test for 0 comes first and skips the decrement, so a surplus call does nothing and the
  // count never turns negative. With two registrations open, the first call goes from 2 to 1 and
  // returns, the second reaches 0 and removes everything.
  if (gRegistrationCount == 0 || --gRegistrationCount > 0) return;
  UnregisterAll();
}
