// Engine and descriptor registries.
#include "zvllRegisterableEngine.h"

ZV_DEFINE_CLASSINFO(TzvBaseRegisterableEngine, TzvRegisterableClassInfo,
                    (u"TzvBaseRegisterableEngine", &TzvPersistent::zvClassInfo));
ZV_DEFINE_CLASSINFO(TzvBaseRegisterableDescriptor, TzvRegisterableClassInfo,
                    (u"TzvBaseRegisterableDescriptor", &TzvLifetimeTrackedPersistent::zvClassInfo));

namespace {

bool MatchesAt(std::u16string_view aText, size_t aPos, std::u16string_view aWord) noexcept {
  // The bounds test must come first: substr throws for a position past the end, and a throw out of
  // this noexcept function would end the process.
  return aPos <= aText.size() && zvStartsTextAscii(aText.substr(aPos), aWord);
}

void FillList(TzvClassRegistry* aRegistry, TzvStringList& aList, bool aIncludeAliases) {
  if (aRegistry == nullptr) {
    // A family without entries has a null registry, so the list is cleared here; otherwise the
    // caller would keep names from an earlier fill.
    aList.BeginUpdate();
    aList.Clear();
    aList.EndUpdate();
    return;
  }
  if (aIncludeAliases) {
    aRegistry->GetEntries(aList);
    return;
  }
  // A class registered as both "TzvFoo" and "Foo" yields only the entry "TzvFoo", because the
  // alias differs from the class name.
  aRegistry->GetEntries(aList, [](const TzvString& aName, TzvClassRef aClass) {
    return zvCompareTextOrdinal(aName, aClass->ClassName()) == 0;
  });
}

} // namespace

// Returns the variable itself rather than its value, so that registration and removal can change
// the family's pointer. A null aClass skips the loop and is reported as "nil".
TzvClassRegistry*& zvFamilyRegistry(TzvClassRef aClass) {
  // The nearest record wins, so a base class deeper in the tree that names its own variable starts
  // a separate family for its descendants.
  for (TzvClassRef c = aClass; c != nullptr; c = c->Parent())
    if (auto* r = dynamic_cast<const TzvRegisterableClassInfo*>(c))
      if (r->OwnRegistry() != nullptr) return *r->OwnRegistry();
  throw EAssertionFailed(zvFormat(u"%s has no registry: only family base classes and their descendants have one",
                                  {aClass != nullptr ? aClass->ClassName() : TzvString(u"nil")}));
}

// Inserted text is not scanned again, and a match is skipped whole: replacing "aa" by "b" in "aaa"
// gives "ba".
TzvString zvReplaceClassNamePart(std::u16string_view aClassName, std::u16string_view aFrom, std::u16string_view aTo) {
  TzvString result;
  result.reserve(aClassName.size());
  size_t i = 0;
  while (i < aClassName.size()) {
    // With an empty aFrom a match would advance i by zero and the loop would not end.
    if (!aFrom.empty() && MatchesAt(aClassName, i, aFrom)) {
      result += aTo;
      i += aFrom.size();
    } else {
      result += aClassName[i++];
    }
  }
  return result;
}

// "TzvIntDescriptor" gives "TzvIntEngine"; a name without the word comes back unchanged and is
// then looked up as it stands.
TzvString zvEngineClassNameFor(std::u16string_view aDescriptorClassName) {
  return zvReplaceClassNamePart(aDescriptorClassName, u"Descriptor", u"Engine");
}

// ---- engines -------------------------------------------------------------------------------------------------------

void TzvBaseRegisterableEngine::RegisterEngine(TzvClassRef aClass, const TzvString& aName) {
  // aClass plays two parts here: it selects the family and is the class stored under the name.
  TzvClassRegistry::Add(EngineRegistry(aClass), aName, aClass);
}

void TzvBaseRegisterableEngine::UnregisterEngine(TzvClassRef aClass) {
  TzvClassRegistry::Remove(EngineRegistry(aClass), aClass);
}

TzvClassRef TzvBaseRegisterableEngine::FindEngineClass(TzvClassRef aClass, const TzvString& aName) {
  // Here aClass only selects the family, so every class sharing the registry gets the same answer.
  return TzvClassRegistry::Find(EngineRegistry(aClass), aName);
}

void TzvBaseRegisterableEngine::GetRegisteredEngines(TzvClassRef aClass, TzvStringList& aList, bool aIncludeAliases) {
  FillList(EngineRegistry(aClass), aList, aIncludeAliases);
}

// ---- descriptors ---------------------------------------------------------------------------------------------------

void TzvBaseRegisterableDescriptor::RegisterDescriptor(TzvClassRef aClass, const TzvString& aName) {
  TzvClassRegistry::Add(GetList(aClass), aName, aClass);
}

void TzvBaseRegisterableDescriptor::UnregisterDescriptor(TzvClassRef aClass) {
  TzvClassRegistry::Remove(GetList(aClass), aClass);
}

TzvClassRef TzvBaseRegisterableDescriptor::FindDescriptorClass(TzvClassRef aClass, const TzvString& aName) {
  return TzvClassRegistry::Find(GetList(aClass), aName);
}

void TzvBaseRegisterableDescriptor::GetRegisteredDescriptors(TzvClassRef aClass, TzvStringList& aList,
                                                             bool aIncludeAliases) {
  FillList(GetList(aClass), aList, aIncludeAliases);
}
