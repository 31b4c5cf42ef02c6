// Table sub-engines and their registries.
//
// A table is served by one sub-engine per concern (records, BLOBs, streams, the auto-increment counter, heaps, record
// compression, indices). Each concern has an abstract kind base; concrete engine classes register under a name in
// the registry of their kind, and the dictionary of a table names, per concern, the engine to use. The kind bases
// create the named engine through the class's typed factory (the "virtual constructor", held in its class record).
//
// Class records: every sub-engine class defines a TzvSubEngineClassInfo (or the kind's typed TzvSubEngineClassInfoT
// when it can be constructed). A kind base's record names the kind's registry variable; every class below it uses
// that registry. The class-level checks (CheckValidDescriptor, CheckValidFromTableDescriptor) are fields of the
// record; a nil field inherits the parent's.
//
// Registries and the kind list are filled by the storage start call (zvStorageStart) and by the start calls of the
// concrete engine units, and are read without locks afterwards: no registration once the server runs.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "zvllRegisterableEngine.h"
#include "zvsrBufferManager.h"
#include "zvsrFileHandling.h"

class TzvBaseTableDescriptor;
class TzvDataDictionary;

// The files of one table, indexed by file number; element 0 is the table's main file.
using TzvBlockAccessList = std::vector<TzvBlockAccess*>;

ZV_DECLARE_EXCEPTION(EzvBaseSubEngineException, EzvServerException);

// The class record of sub-engine classes.
class TzvSubEngineClassInfo : public TzvRegisterableClassInfo {
public:
  // Class-level check of a descriptor of the kind (the record engine receives the whole table descriptor).
  using TCheckDescriptor = void (*)(TzvObject* aDescriptor);
  // Class-level check of the part of one table descriptor that belongs to the kind.
  using TCheckTable = void (*)(TzvBaseTableDescriptor* aTableDescriptor);

  constexpr TzvSubEngineClassInfo(std::u16string_view aName, TzvClassRef aParent, TzvClassRegistry** aKindRegistry,
                                  TCheckDescriptor aCheckDescriptor = nullptr,
                                  TCheckTable aCheckTable = nullptr) noexcept
      : TzvRegisterableClassInfo(aName, aParent, nullptr, aKindRegistry), sciCheckDescriptor(aCheckDescriptor),
        sciCheckTable(aCheckTable) {}

  TCheckDescriptor CheckDescriptor() const noexcept { return sciCheckDescriptor; }
  TCheckTable CheckTable() const noexcept { return sciCheckTable; }

private:
  TCheckDescriptor sciCheckDescriptor;
  TCheckTable sciCheckTable;
};

// The record of a constructible sub-engine class: its typed factory, whose signature is fixed by the kind (the
// descriptor first, then the kind's creation arguments).
template <class TFactoryFn> class TzvSubEngineClassInfoT : public TzvSubEngineClassInfo {
public:
  constexpr TzvSubEngineClassInfoT(std::u16string_view aName, TzvClassRef aParent, TFactoryFn aCreate,
                                   TCheckDescriptor aCheckDescriptor = nullptr,
                                   TCheckTable aCheckTable = nullptr) noexcept
      : TzvSubEngineClassInfo(aName, aParent, nullptr, aCheckDescriptor, aCheckTable), sciCreate(aCreate) {}

  TFactoryFn Create() const noexcept { return sciCreate; }

private:
  TFactoryFn sciCreate;
};

class TzvBaseSubEngine : public TzvPersistent {
public:
  ZV_CLASSINFO(TzvSubEngineClassInfo)

  TzvBaseSubEngine(int32_t aID, int32_t aTableVersion) noexcept : bseID(aID), bseTableVersion(aTableVersion) {}

  int32_t ID() const noexcept { return bseID; }
  int32_t TableVersion() const noexcept { return bseTableVersion; }

  // ---- registries (class operations; aClass is a concrete engine class or a kind base) ----
  // The registry variable of aClass's kind; EAssertionFailed for a class outside every kind.
  static TzvClassRegistry*& GetList(TzvClassRef aClass) { return zvFamilyRegistry(aClass); }
  // Adds aClass to its kind's registry under aName; a name already taken in that kind (ignoring case) raises the
  // string list's duplicate error and changes nothing.
  static void RegisterEngineClass(TzvClassRef aClass, const TzvString& aName);
  // Removes every entry of aClass; the registry is freed with its last entry.
  static void UnregisterEngineClass(TzvClassRef aClass);
  // The class registered under aName (ignoring case) in aKind's registry, or nil.
  static TzvClassRef FindEngineClass(TzvClassRef aKind, const TzvString& aName);

  // ---- kind list ----
  static void RegisterEngineKind(TzvClassRef aKind);
  static void UnregisterEngineKind(TzvClassRef aKind);
  // The kinds in the order they were registered (empty before start).
  static const std::vector<TzvClassRef>& EngineKinds() noexcept;

  // Checks every engine a dictionary names: per table descriptor, every kind in kind-list order, then each nested
  // table descriptor, depth first. The first failure passes on.
  static void CheckValidAll(TzvDataDictionary* aDictionary);

  // The class-level checks of aClass (the nearest record up the parents that has one; nothing without).
  static void CallCheckValidDescriptor(TzvClassRef aClass, TzvObject* aDescriptor);
  static void CallCheckValidFromTableDescriptor(TzvClassRef aClass, TzvBaseTableDescriptor* aTableDescriptor);

protected:
  // The element aFileNumber of aFiles; ERangeError for an empty list or a number outside it.
  static TzvBlockAccess* FileOf(const TzvBlockAccessList& aFiles, int32_t aFileNumber);
  // The format version of aFiles[0] (ERangeError for an empty list).
  static int32_t VersionOf(const TzvBlockAccessList& aFiles);

  int32_t bseID;
  int32_t bseTableVersion;
};

// The class of aKind registered under aName; E 15503 "Unknown <aKindWord> engine: "<aName>"" when there is none.
template <class E>
TzvClassRef zvsrFindSubEngineClass(TzvClassRef aKind, const TzvString& aName, std::u16string_view aKindWord) {
  TzvClassRef found = TzvBaseSubEngine::FindEngineClass(aKind, aName);
  if (found == nullptr) throw E(zvrcSubEngineNotSupported, u"Unknown %s engine: \"%s\"", {aKindWord, aName});
  return found;
}

// The typed factory of a registered class; E 15503 when the class cannot be constructed (an abstract class
// registered by mistake) or belongs to another kind.
template <class E, class Factory> Factory zvsrSubEngineFactory(TzvClassRef aClass, std::u16string_view aKindWord) {
  const auto* info = dynamic_cast<const TzvSubEngineClassInfoT<Factory>*>(aClass);
  if (info == nullptr || info->Create() == nullptr)
    throw E(zvrcSubEngineNotSupported, u"Unknown %s engine: \"%s\"", {aKindWord, aClass->ClassName()});
  return info->Create();
}

// Creates the engine of aKind registered under aName through its typed factory (E 15503 for an unknown name).
template <class E, class TFactoryFn, class... A>
auto zvsrCreateSubEngine(TzvClassRef aKind, const TzvString& aName, std::u16string_view aKindWord, A&&... aArgs) {
  TzvClassRef cls = zvsrFindSubEngineClass<E>(aKind, aName, aKindWord);
  return zvsrSubEngineFactory<E, TFactoryFn>(cls, aKindWord)(std::forward<A>(aArgs)...);
}

// The class-level descriptor check of the engine of aKind registered under aName (E 15503 for an unknown name).
template <class E>
void zvsrCheckSubEngineDescriptor(TzvClassRef aKind, const TzvString& aName, std::u16string_view aKindWord,
                                  TzvObject* aDescriptor) {
  TzvBaseSubEngine::CallCheckValidDescriptor(zvsrFindSubEngineClass<E>(aKind, aName, aKindWord), aDescriptor);
}

// The storage layer's registration of its kinds and built-in engines (called by zvStorageStart / zvStorageStop).
void zvsrRegisterSubEngineKinds();
void zvsrUnregisterSubEngineKinds();
