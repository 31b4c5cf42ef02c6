// Class-info records, name registries of classes and the process-wide class registry.
#include "zvllClassInfo.h"

#include <mutex>

// Walks from this record up through the parents, so the class's own name matches too. Names are
// compared, not records, so a different record of the same name also counts, unlike in
// InheritsFrom.
bool TzvClassInfo::InheritsFromName(std::u16string_view aName) const noexcept {
  TzvString name(aName);
  for (TzvClassRef c = this; c != nullptr; c = c->ciParent)
    if (zvCompareTextOrdinal(TzvString(c->ciName), name) == 0) return true;
  return false;
}

// --- TzvClassRegistry -----------------------------------------------------------------------------------------------

TzvClassRegistry::TzvClassRegistry() : fList(TzvDuplicates::dupError) {}

TzvClassRegistry::~TzvClassRegistry() = default;

void TzvClassRegistry::Register(const TzvString& aName, TzvClassRef aClass) {
  fList.AddObject(aName.empty() ? aClass->ClassName() : aName, zvClassAsObject(aClass));
}

int32_t TzvClassRegistry::Unregister(TzvClassRef aClass) {
  int32_t removed = 0;
  // Runs backwards because a deletion moves the later entries down. Going forwards, deleting entry
  // 2 would put entry 3 in its place and the loop would step over it. A class can have several
  // entries, one for each name it was registered under.
  for (int32_t i = fList.Count() - 1; i >= 0; --i)
    if (fList.Objects(i) == zvClassAsObject(aClass)) {
      fList.Delete(i);
      ++removed;
    }
  return removed;
}

bool TzvClassRegistry::UnregisterName(const TzvString& aName) {
  int32_t index;
  // The index is used only after a successful Find.
  if (!fList.Find(aName, index)) return false;
  fList.Delete(index);
  return true;
}

TzvClassRef TzvClassRegistry::Find(const TzvString& aName) const {
  int32_t index;
  return fList.Find(aName, index) ? zvObjectAsClass(fList.Objects(index)) : nullptr;
}

void TzvClassRegistry::GetEntries(TzvStringList& aList,
                                  const std::function<bool(const TzvString&, TzvClassRef)>& aFilter) const {
  aList.BeginUpdate();
  // Ends the update on every way out, also when the filter or an insertion throws; otherwise aList
  // would stay in update mode.
  struct TzvEndUpdate {
    TzvStringList& l;
    ~TzvEndUpdate() { l.EndUpdate(); }
  } guard{aList};
  aList.Clear();
  for (int32_t i = 0; i < fList.Count(); ++i) {
    TzvClassRef c = Classes(i);
    if (!aFilter || aFilter(fList.Get(i), c)) aList.AddObject(fList.Get(i), zvClassAsObject(c));
  }
}

void TzvClassRegistry::Add(TzvClassRegistry*& aSlot, const TzvString& aName, TzvClassRef aClass) {
  // Remembers whether the registry is new: if its first registration fails, it is freed again so
  // that no empty registry stays in the slot. One that existed before keeps its entries.
  bool created = aSlot == nullptr;
  if (created) aSlot = new TzvClassRegistry();
  try {
    aSlot->Register(aName, aClass);
  } catch (...) {
    if (created) zvFreeAndNil(aSlot);
    throw;
  }
}

int32_t TzvClassRegistry::Remove(TzvClassRegistry*& aSlot, TzvClassRef aClass) {
  if (aSlot == nullptr) return 0;
  int32_t removed = aSlot->Unregister(aClass);
  // The slot returns to null with the last entry, so a pointer copied from it must not be kept
  // across removals.
  if (aSlot->Count() == 0) zvFreeAndNil(aSlot);
  return removed;
}

bool TzvClassRegistry::RemoveName(TzvClassRegistry*& aSlot, const TzvString& aName) {
  if (aSlot == nullptr) return false;
  bool removed = aSlot->UnregisterName(aName);
  if (aSlot->Count() == 0) zvFreeAndNil(aSlot);
  return removed;
}

// --- process-wide registry ------------------------------------------------------------------------------------------

namespace {

// Function-local statics: registrations may run from any unit's static initialisers.
std::mutex& GlobalLock() {
  static std::mutex lock;
  return lock;
}
// Returns the slot by reference so that Add and Remove can create and free the registry in it.
// Callers hold GlobalLock while they use it.
TzvClassRegistry*& GlobalRegistry() {
  static TzvClassRegistry* registry = nullptr;
  return registry;
}

} // namespace

void zvRegisterClassInfo(TzvClassRef aClass) {
  std::lock_guard<std::mutex> lock(GlobalLock());
  TzvClassRegistry*& reg = GlobalRegistry();
  // Compares records, not just names: another record of the same name goes on to Add, which
  // raises. Test and insertion share one lock, so no other thread can register in between.
  if (TzvClassRegistry::Find(reg, aClass->ClassName()) == aClass) return;
  TzvClassRegistry::Add(reg, aClass->ClassName(), aClass);
}

void zvUnregisterClassInfo(TzvClassRef aClass) {
  std::lock_guard<std::mutex> lock(GlobalLock());
  TzvClassRegistry::Remove(GlobalRegistry(), aClass);
}

// The lock covers the lookup only; the record can be used afterwards because records are static
// objects, not owned by the registry.
TzvClassRef zvFindClassInfo(const TzvString& aName) {
  std::lock_guard<std::mutex> lock(GlobalLock());
  return TzvClassRegistry::Find(GlobalRegistry(), aName);
}
