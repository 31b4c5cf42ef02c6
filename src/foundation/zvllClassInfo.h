// Class-info records and name registries of classes.
//
// Classes that are found or created by name (components, engines, descriptors, stream readers) each have one
// TzvClassInfo record: the class name exactly as it is stored and sent (its own string, never derived from a C++
// type name), the parent's record, an optional factory, and the is-a test. A class reference is a
// `const TzvClassInfo*`; class operations that are virtual per class are fields of a family's derived record.
//
// Declaring a class:
//   class TzvFoo : public TzvPersistent {
//   public:
//     ZV_CLASSINFO(TzvClassInfo)          // ZV_CLASSINFO_ROOT in the first class of a hierarchy
//     ...
//   };
//   // in the .cpp (constinit, so records are usable from any static initialiser):
//   ZV_DEFINE_CLASSINFO(TzvFoo, TzvClassInfo, (u"TzvFoo", &TzvPersistent::zvClassInfo, &zvCreateFoo));
//
// TzvClassRegistry is the sorted, case-insensitive name -> class list that refuses duplicates; a registry that lives
// only while it has entries is held as a `TzvClassRegistry*` slot and changed through the static Add/Remove
// operations. Name registries have no lock: they change while units initialise and finalise.
//
// The process-wide class registry (zvRegisterClassInfo / zvFindClassInfo) answers "which class has this name" for
// any class registered there; it is locked and accepts re-registration of the same record.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "zvllStringList.h"
#include "zvllSysUtils.h"
#include "zvllTypes.h"

class TzvClassInfo;
using TzvClassRef = const TzvClassInfo*;

// Creates an instance of a class; aOwner is the family's creation argument (owner component, parent item or
// descriptor) and may be nil.
using TzvClassFactory = TzvObject* (*)(TzvObject* aOwner);

class TzvClassInfo : public TzvObject {
public:
  constexpr TzvClassInfo(std::u16string_view aName, TzvClassRef aParent, TzvClassFactory aFactory = nullptr) noexcept
      : ciName(aName), ciParent(aParent), ciFactory(aFactory) {}

  // Records are static: a list that owns its objects must not end one.
  void Free() override {}

  // The exact stored class name.
  constexpr std::u16string_view Name() const noexcept { return ciName; }
  TzvString ClassName() const { return TzvString(ciName); }
  constexpr TzvClassRef Parent() const noexcept { return ciParent; }
  constexpr TzvClassFactory Factory() const noexcept { return ciFactory; }

  // True when this class is aAncestor or descends from it (by record identity). False for nil.
  bool InheritsFrom(TzvClassRef aAncestor) const noexcept {
    for (TzvClassRef c = this; c != nullptr; c = c->ciParent)
      if (c == aAncestor) return true;
    return false;
  }
  // The same test by class name, ignoring case (for names read from streams or settings).
  bool InheritsFromName(std::u16string_view aName) const noexcept;

  // A new instance through the factory, or nil when the class has none (abstract classes).
  TzvObject* CreateInstance(TzvObject* aOwner = nullptr) const {
    return ciFactory != nullptr ? ciFactory(aOwner) : nullptr;
  }

private:
  std::u16string_view ciName;
  TzvClassRef ciParent;
  TzvClassFactory ciFactory;
};

// Class reference as the object of a string-list entry, and back.
inline TzvObject* zvClassAsObject(TzvClassRef aClass) noexcept {
  return const_cast<TzvClassInfo*>(aClass);
}
inline TzvClassRef zvObjectAsClass(TzvObject* aObject) noexcept {
  return static_cast<const TzvClassInfo*>(aObject);
}

// In the body of the first class of a hierarchy: its record `zvClassInfo` (of type InfoType, a TzvClassInfo or a
// family's derived record) and the virtual readers ClassType / ClassName.
#define ZV_CLASSINFO_ROOT(InfoType)                                                                                    \
  static const InfoType zvClassInfo;                                                                                   \
  virtual const TzvClassInfo& ClassType() const noexcept {                                                             \
    return zvClassInfo;                                                                                                \
  }                                                                                                                    \
  TzvString ClassName() const {                                                                                        \
    return ClassType().ClassName();                                                                                    \
  }                                                                                                                    \
  bool InheritsFrom(TzvClassRef aAncestor) const noexcept {                                                            \
    return ClassType().InheritsFrom(aAncestor);                                                                        \
  }

// In the body of every further class of the hierarchy.
#define ZV_CLASSINFO(InfoType)                                                                                         \
  static const InfoType zvClassInfo;                                                                                   \
  const TzvClassInfo& ClassType() const noexcept override {                                                            \
    return zvClassInfo;                                                                                                \
  }

// In the .cpp: the record's definition, with InfoType's constructor arguments in parentheses.
#define ZV_DEFINE_CLASSINFO(Class, InfoType, Args) constinit const InfoType Class::zvClassInfo Args

// --- name registries ------------------------------------------------------------------------------------------------

class TzvClassRegistry : public TzvObject {
public:
  TzvClassRegistry();
  ~TzvClassRegistry() override;

  // Adds aClass under aName (its class name when aName is empty). A name already present, ignoring case, raises
  // EStringListError "String list does not allow duplicates" and changes nothing.
  void Register(const TzvString& aName, TzvClassRef aClass);
  // Removes every entry of aClass; answers how many.
  int32_t Unregister(TzvClassRef aClass);
  // Removes the entry named aName (ignoring case) when present.
  bool UnregisterName(const TzvString& aName);
  // The class registered under aName, ignoring case, or nil.
  TzvClassRef Find(const TzvString& aName) const;

  int32_t Count() const { return fList.Count(); }
  const TzvString& Names(int32_t aIndex) const { return fList.Get(aIndex); }
  TzvClassRef Classes(int32_t aIndex) const { return zvObjectAsClass(fList.Objects(aIndex)); }

  // Clears aList and fills it, inside one update bracket, with name and class (zvClassAsObject) of every entry in
  // name order that aFilter accepts (all entries without a filter).
  void GetEntries(TzvStringList& aList,
                  const std::function<bool(const TzvString& aName, TzvClassRef aClass)>& aFilter = nullptr) const;

  // A registry held in a slot exists only while it has entries: Add creates it on first use, Remove frees it when
  // its last entry goes, Find answers nil while it does not exist.
  static void Add(TzvClassRegistry*& aSlot, const TzvString& aName, TzvClassRef aClass);
  static int32_t Remove(TzvClassRegistry*& aSlot, TzvClassRef aClass);
  static bool RemoveName(TzvClassRegistry*& aSlot, const TzvString& aName);
  static TzvClassRef Find(const TzvClassRegistry* aSlot, const TzvString& aName) {
    return aSlot != nullptr ? aSlot->Find(aName) : nullptr;
  }

private:
  TzvFastStringListIC fList;
};

// --- the process-wide class registry --------------------------------------------------------------------------------

// Registers aClass under its class name. Registering the same record again does nothing; another record with the
// same name (ignoring case) raises EStringListError.
void zvRegisterClassInfo(TzvClassRef aClass);
void zvUnregisterClassInfo(TzvClassRef aClass);
// The class registered under aName (ignoring case), or nil.
TzvClassRef zvFindClassInfo(const TzvString& aName);

// Registers a record for the lifetime of a static object (unit initialisation / finalisation).
class TzvClassInfoRegistration {
public:
  explicit TzvClassInfoRegistration(TzvClassRef aClass) : fClass(aClass) { zvRegisterClassInfo(aClass); }
  ~TzvClassInfoRegistration() { zvUnregisterClassInfo(fClass); }
  TzvClassInfoRegistration(const TzvClassInfoRegistration&) = delete;
  TzvClassInfoRegistration& operator=(const TzvClassInfoRegistration&) = delete;

private:
  TzvClassRef fClass;
};
