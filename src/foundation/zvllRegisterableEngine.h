// Engine and descriptor registries.
//
// Descriptors describe a table's schema and stream themselves with their class name; engines do the work a
// descriptor describes and are found from it by name. Each family base class (the key engines, the field
// descriptors, ...) owns one registry that maps names to the classes of the family; every class of the family
// registers itself under one or more names when its unit initialises.
//
// A family base class names its registry variable in its class record:
//   TzvClassRegistry* gKeyEngineRegistry = nullptr;
//   ZV_DEFINE_CLASSINFO(TzvBaseKeyEngine, TzvRegisterableClassInfo,
//                       (u"TzvBaseKeyEngine", &TzvBaseRegisterableEngine::zvClassInfo, nullptr, &gKeyEngineRegistry));
// and every class below it uses that registry (the nearest record up the parents that names one). A registry
// exists only while it has entries. Registries have no lock: they change only while units initialise and finalise.
#pragma once

#include <string_view>

#include "zvllClassInfo.h"
#include "zvllComponent.h"
#include "zvllConst.h"
#include "zvllException.h"
#include "zvllStringList.h"

ZV_DECLARE_EXCEPTION(EzvBaseRegisterableEngineException, EzvBaseException);
ZV_DECLARE_EXCEPTION(EzvBaseRegisterableDescriptorException, EzvBaseException);

// The class record of engine and descriptor classes: a family base class's record holds the address of the
// family's registry variable.
class TzvRegisterableClassInfo : public TzvClassInfo {
public:
  constexpr TzvRegisterableClassInfo(std::u16string_view aName, TzvClassRef aParent, TzvClassFactory aFactory = nullptr,
                                     TzvClassRegistry** aFamilyRegistry = nullptr) noexcept
      : TzvClassInfo(aName, aParent, aFactory), rciFamilyRegistry(aFamilyRegistry) {}

  // The registry variable this record names itself (nil for all but family base classes).
  TzvClassRegistry** OwnRegistry() const noexcept { return rciFamilyRegistry; }

private:
  TzvClassRegistry** rciFamilyRegistry;
};

// The registry variable of aClass's family: that of the nearest record, from aClass up through its parents, that
// names one. Raises EAssertionFailed when none does (the two base classes themselves).
TzvClassRegistry*& zvFamilyRegistry(TzvClassRef aClass);

// The engine class name belonging to a descriptor class name: every occurrence of "Descriptor", in any case,
// becomes "Engine".
TzvString zvEngineClassNameFor(std::u16string_view aDescriptorClassName);
// The general rule behind it: every occurrence of aFrom (ASCII letters in any case) in aClassName, scanning left to
// right without overlap, becomes aTo. An empty aFrom changes nothing.
TzvString zvReplaceClassNamePart(std::u16string_view aClassName, std::u16string_view aFrom, std::u16string_view aTo);

// ---- engines -------------------------------------------------------------------------------------------------------

class TzvBaseRegisterableEngine : public TzvPersistent {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)

  TzvBaseRegisterableEngine() = default;

  // The family's registry (nil until the first registration).
  static TzvClassRegistry*& EngineRegistry(TzvClassRef aClass) { return zvFamilyRegistry(aClass); }

  // Adds aClass to its family's registry under aName (its class name when empty). A name already taken, ignoring
  // case, raises EStringListError and changes nothing. Several names give aliases.
  static void RegisterEngine(TzvClassRef aClass, const TzvString& aName = TzvString());
  // Removes every entry of aClass; frees the registry when it is then empty.
  static void UnregisterEngine(TzvClassRef aClass);
  // The class registered under aName (ignoring case) in aClass's family, or nil. Never raises for a missing name.
  static TzvClassRef FindEngineClass(TzvClassRef aClass, const TzvString& aName);
  // Clears aList and fills it in one update bracket with name and class (zvClassAsObject) of every entry of aClass's
  // family in name order; without aliases only entries named (ignoring case) as their class.
  static void GetRegisteredEngines(TzvClassRef aClass, TzvStringList& aList, bool aIncludeAliases);

  // The engine class of aFamily for a descriptor class: its name with "Descriptor" replaced by "Engine". Raises E
  // with 15503 "Unknown <aFamilyWord> engine: "<name>"" when no such engine is registered.
  template <class E = EzvBaseRegisterableEngineException>
  static TzvClassRef FindEngineClassForDescriptor(TzvClassRef aFamily, std::u16string_view aDescriptorClassName,
                                                  std::u16string_view aFamilyWord) {
    const TzvString name = zvEngineClassNameFor(aDescriptorClassName);
    TzvClassRef found = FindEngineClass(aFamily, name);
    if (found == nullptr) throw E(zvrcSubEngineNotSupported, u"Unknown %s engine: \"%s\"", {aFamilyWord, name});
    return found;
  }

  template <class C> static void RegisterEngine(const TzvString& aName = TzvString()) {
    RegisterEngine(&C::zvClassInfo, aName);
  }
  template <class C> static void UnregisterEngine() { UnregisterEngine(&C::zvClassInfo); }
};

// ---- descriptors ---------------------------------------------------------------------------------------------------

class TzvBaseRegisterableDescriptor : public TzvLifetimeTrackedPersistent {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)

  TzvBaseRegisterableDescriptor() = default;

  // The family's registry (nil until the first registration).
  static TzvClassRegistry*& GetList(TzvClassRef aClass) { return zvFamilyRegistry(aClass); }

  // As the engine operations, on the descriptor family of aClass.
  static void RegisterDescriptor(TzvClassRef aClass, const TzvString& aName = TzvString());
  static void UnregisterDescriptor(TzvClassRef aClass);
  static TzvClassRef FindDescriptorClass(TzvClassRef aClass, const TzvString& aName);
  static void GetRegisteredDescriptors(TzvClassRef aClass, TzvStringList& aList, bool aIncludeAliases);

  template <class C> static void RegisterDescriptor(const TzvString& aName = TzvString()) {
    RegisterDescriptor(&C::zvClassInfo, aName);
  }
  template <class C> static void UnregisterDescriptor() { UnregisterDescriptor(&C::zvClassInfo); }
};
