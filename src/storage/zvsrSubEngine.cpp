/*
 * Keeps the ordered list of engine kinds and runs their class-level checks over a dictionary.
 * Names are looked up in the registry that GetList yields for a class, while CheckValidAll walks
 * the table descriptors and, for each kind, climbs the class records to the nearest check. FileOf
 * and VersionOf give engines bounds-checked access to the table's files. The kind list is plain
 * static data without a lock, so registering has to be finished before other threads read it.
 */
#include "zvsrSubEngine.h"

#include <algorithm>

#include "zvsdDataDictionary.h"
#include "zvsdTableDescriptor.h"
#include "zvsrBlobEngine.h"
#include "zvsrHeapEngine.h"
#include "zvsrIndicesEngine.h"
#include "zvsrRecordEngine.h"

ZV_DEFINE_CLASSINFO(TzvBaseSubEngine, TzvSubEngineClassInfo,
                    (u"TzvBaseSubEngine", &TzvPersistent::zvClassInfo, nullptr));

namespace {

std::vector<TzvClassRef> gEngineKinds;

const TzvSubEngineClassInfo* SubEngineRecord(TzvClassRef aClass) noexcept {
  // Yields null for classes above the sub-engines, such as TzvPersistent, so the climbs through
  // Parent() pass over them.
  return dynamic_cast<const TzvSubEngineClassInfo*>(aClass);
}

// Every kind on aTable, then its nested tables depth first.
void CheckTable(TzvBaseTableDescriptor* aTable) {
  for (TzvClassRef kind : gEngineKinds)
    TzvBaseSubEngine::CallCheckValidFromTableDescriptor(kind, aTable);
  TzvTablesDescriptor* nested = aTable->TablesDescriptor();
  if (nested == nullptr) return;
  for (int32_t i = 0; i < nested->TableCount(); ++i)
    CheckTable(nested->TableDescriptor(i));
}

} // namespace

void TzvBaseSubEngine::RegisterEngineClass(TzvClassRef aClass, const TzvString& aName) {
  TzvClassRegistry::Add(GetList(aClass), aName, aClass);
}

void TzvBaseSubEngine::UnregisterEngineClass(TzvClassRef aClass) {
  TzvClassRegistry::Remove(GetList(aClass), aClass);
}

TzvClassRef TzvBaseSubEngine::FindEngineClass(TzvClassRef aKind, const TzvString& aName) {
  return TzvClassRegistry::Find(GetList(aKind), aName);
}

void TzvBaseSubEngine::RegisterEngineKind(TzvClassRef aKind) {
  gEngineKinds.push_back(aKind);
}

void TzvBaseSubEngine::UnregisterEngineKind(TzvClassRef aKind) {
  gEngineKinds.erase(std::remove(gEngineKinds.begin(), gEngineKinds.end(), aKind), gEngineKinds.end());
  if (gEngineKinds.empty()) gEngineKinds.shrink_to_fit();
}

const std::vector<TzvClassRef>& TzvBaseSubEngine::EngineKinds() noexcept {
  return gEngineKinds;
}

void TzvBaseSubEngine::CheckValidAll(TzvDataDictionary* aDictionary) {
  if (gEngineKinds.empty() || aDictionary == nullptr) return;
  // The dictionary is itself the outermost table descriptor, so the walk starts with it.
  CheckTable(aDictionary);
}

void TzvBaseSubEngine::CallCheckValidDescriptor(TzvClassRef aClass, TzvObject* aDescriptor) {
  // Starts at the class itself and stops at the first check found, so a check in a derived class
  // replaces the inherited one instead of adding to it.
  for (TzvClassRef c = aClass; c != nullptr; c = c->Parent())
    if (const auto* r = SubEngineRecord(c); r != nullptr && r->CheckDescriptor() != nullptr)
      return r->CheckDescriptor()(aDescriptor);
}

void TzvBaseSubEngine::CallCheckValidFromTableDescriptor(TzvClassRef aClass, TzvBaseTableDescriptor* aTableDescriptor) {
  for (TzvClassRef c = aClass; c != nullptr; c = c->Parent())
    if (const auto* r = SubEngineRecord(c); r != nullptr && r->CheckTable() != nullptr)
      return r->CheckTable()(aTableDescriptor);
}

TzvBlockAccess* TzvBaseSubEngine::FileOf(const TzvBlockAccessList& aFiles, int32_t aFileNumber) {
  // With three files the numbers 0 to 2 pass and 3 raises. The element returned may still be null,
  // which VersionOf tests for.
  if (aFileNumber < 0 || static_cast<size_t>(aFileNumber) >= aFiles.size())
    throw ERangeError(
        zvFormat(u"File number %d outside the table's %d files", {aFileNumber, static_cast<int32_t>(aFiles.size())}));
  return aFiles[static_cast<size_t>(aFileNumber)];
}

int32_t TzvBaseSubEngine::VersionOf(const TzvBlockAccessList& aFiles) {
  TzvBlockAccess* main = FileOf(aFiles, 0);
  // 0 stands for a main file entry that is null or has no baFile; an empty list has already raised
  // in FileOf.
  return main != nullptr && main->baFile != nullptr ? main->baFile->fiZorvaVersion : 0;
}

void zvsrRegisterSubEngineKinds() {
  // Makes a second start call harmless: kinds would otherwise be listed twice and the name "Null"
  // refused as a duplicate.
  if (!gEngineKinds.empty()) return;
  // The order in which CheckValidAll visits the kinds.
  TzvBaseSubEngine::RegisterEngineKind(&TzvBaseAutoIncEngine::zvClassInfo);
  TzvBaseSubEngine::RegisterEngineKind(&TzvBaseBlobEngine::zvClassInfo);
  TzvBaseSubEngine::RegisterEngineKind(&TzvBaseStreamEngine::zvClassInfo);
  TzvBaseSubEngine::RegisterEngineKind(&TzvBaseRecordEngine::zvClassInfo);
  TzvBaseSubEngine::RegisterEngineKind(&TzvBaseIndicesEngine::zvClassInfo);
  TzvBaseSubEngine::RegisterEngineKind(&TzvBaseBlockHeapEngine::zvClassInfo);
  TzvBaseSubEngine::RegisterEngineKind(&TzvBaseHeapEngine::zvClassInfo);
  TzvBaseSubEngine::RegisterEngineKind(&TzvBaseRecordCompressionEngine::zvClassInfo);
  TzvBaseSubEngine::RegisterEngineClass(&TzvNullRecordCompressionEngine::zvClassInfo, u"Null");
}

void zvsrUnregisterSubEngineKinds() {
  TzvBaseSubEngine::UnregisterEngineClass(&TzvNullRecordCompressionEngine::zvClassInfo);
  // Loops over a copy, because UnregisterEngineKind erases from gEngineKinds and would invalidate
  // the iterators of a loop over the list itself.
  for (TzvClassRef kind : std::vector<TzvClassRef>(gEngineKinds))
    TzvBaseSubEngine::UnregisterEngineKind(kind);
}
