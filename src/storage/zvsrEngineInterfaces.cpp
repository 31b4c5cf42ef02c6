/*
 * Supplies the shared parts of the sort, full-text, referential-integrity and SQL engine bases.
 * Full-text and referential-integrity engines are made by name: CreateFor derives a class name
 * from the class of the object it is given, looks it up in its family and calls the constructor
 * function stored in the class record found. The sort base instead prepares private dictionary
 * copies and a key engine for its subclasses. Concrete engine classes must be registered before
 * CreateFor is called, or it raises.
 */
#include "zvsrEngineInterfaces.h"

#include "zvsdDataDictionary.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdIndexDescriptor.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsdKeyEngine.h"

// The class records below hold the addresses of these pointers, not their values, so a registry
// may be put in place after the records are built.
TzvClassRegistry* gFulltextTableEngineRegistry = nullptr;
TzvClassRegistry* gFulltextCursorEngineRegistry = nullptr;
TzvClassRegistry* gRefIntegrityEngineRegistry = nullptr;
TzvSortEngineFactory DefaultSortEngineClass = nullptr;

// The null constructor marks the family's base class: it anchors lookups but cannot be
// instantiated, and NamedEngineFactory rejects such a record.
ZV_DEFINE_CLASSINFO(TzvBaseFulltextTableEngine, TzvBaseFulltextTableEngine::TClassInfo,
                    (u"TzvBaseFulltextTableEngine", &TzvBaseRegisterableEngine::zvClassInfo, nullptr,
                     &gFulltextTableEngineRegistry));
ZV_DEFINE_CLASSINFO(TzvBaseFulltextCursorEngine, TzvBaseFulltextCursorEngine::TClassInfo,
                    (u"TzvBaseFulltextCursorEngine", &TzvBaseRegisterableEngine::zvClassInfo, nullptr,
                     &gFulltextCursorEngineRegistry));
ZV_DEFINE_CLASSINFO(TzvBaseRefIntegrityEngine, TzvBaseRefIntegrityEngine::TClassInfo,
                    (u"TzvBaseRefIntegrityEngine", &TzvBaseRegisterableEngine::zvClassInfo, nullptr,
                     &gRefIntegrityEngineRegistry));
ZV_DEFINE_CLASSINFO(TzvBaseSqlEngine, TzvComponentClassInfo,
                    (u"TzvBaseSqlEngine", &TzvStateComponent::zvClassInfo, nullptr, nullptr));

namespace {

// The constructor of the class named after aSourceClassName in aFamily; E 15503 with aWord and the derived name
// when no constructible class is registered under it.
template <class E, class Info>
auto NamedEngineFactory(TzvClassRef aFamily, const TzvString& aSourceClassName, std::u16string_view aFrom,
                        std::u16string_view aTo, std::u16string_view aWord) {
  // For example, a class TzvXDescriptor leads to TzvXTableEngine, and that one in turn to
  // TzvXCursorEngine.
  const TzvString name = zvReplaceClassNamePart(aSourceClassName, aFrom, aTo);
  // The cast yields null both for an unknown name and for a record of another type, so the
  // function returned has the family's signature.
  const auto* info = dynamic_cast<const Info*>(TzvBaseRegisterableEngine::FindEngineClass(aFamily, name));
  if (info == nullptr || info->Create() == nullptr)
    throw E(zvrcSubEngineNotSupported, u"Unknown %s engine: \"%s\"", {aWord, name});
  return info->Create();
}

} // namespace

// ---- sort engines --------------------------------------------------------------------------------------------------

TzvBaseSortEngine::TzvBaseSortEngine(TzvServerDatabase* aDB, TzvDataDictionary* aDict, TzvIndexDescriptor* aIndexDesc)
    : bsDB(aDB) {
  try {
    const int32_t length = aDict->FieldsDescriptor()->RecordLength();
    // Checked before the cast below: -1 would become 4294967295, and rounding that up would wrap
    // to 0.
    if (length < 0) throw ERangeError(zvFormat(u"Record length %d is negative", {length}));
    if (aIndexDesc == nullptr) throw ERangeError(u"A sort needs its index");
    bsDict = new TzvDataDictionary();
    bsDict->Assign(aDict);
    bsDict->RemoveIndicesDescriptor();
    bsDictNoIdx = new TzvDataDictionary();
    // Copied while bsDict has no indices; after the AddIndex below this copy would carry the sort
    // index too.
    bsDictNoIdx->Assign(bsDict);
    bsDict->AddIndicesDescriptor()->AddIndex(aIndexDesc);
    bsRecLen = static_cast<uint32_t>(length);
    // Rounds up to a multiple of 16: 100 gives 112, and 112 stays 112.
    bsRecLenBuf = (bsRecLen + 15) & ~uint32_t{15};
    bsKeyEngine = TzvBaseKeyEngine::CreateFor(bsDict->IndicesDescriptor()->IndexDescriptor(0)->KeyDescriptor());
  } catch (...) {
    // The destructor does not run when a constructor throws, so the parts made so far are released
    // here.
    FreeParts();
    throw;
  }
}

TzvBaseSortEngine::~TzvBaseSortEngine() {
  FreeParts();
}

void TzvBaseSortEngine::FreeParts() noexcept {
  // The key engine goes first because it was created from a key descriptor that belongs to bsDict.
  if (bsKeyEngine != nullptr) bsKeyEngine->Free();
  if (bsDict != nullptr) bsDict->Free();
  if (bsDictNoIdx != nullptr) bsDictNoIdx->Free();
  bsKeyEngine = nullptr;
  bsDict = bsDictNoIdx = nullptr;
}

// ---- full-text and referential integrity ---------------------------------------------------------------------------

TzvBaseFulltextTableEngine* TzvBaseFulltextTableEngine::CreateFor(TzvPersistent* aDescriptor,
                                                                  const TzvBlockAccessList& aFiles,
                                                                  TzvBaseIndicesEngine* aMainIndicesEngine,
                                                                  TzvBaseTransaction* aTrans) {
  if (aDescriptor == nullptr) return nullptr;
  return NamedEngineFactory<EzvBaseFulltextTableEngineException, TClassInfo>(
      &zvClassInfo, aDescriptor->ClassName(), u"Descriptor", u"TableEngine", u"Fulltext")(aDescriptor, aFiles,
                                                                                          aMainIndicesEngine, aTrans);
}

TzvBaseFulltextCursorEngine* TzvBaseFulltextCursorEngine::CreateFor(TzvBaseFulltextTableEngine* aTableEngine,
                                                                    TzvAbstractCursor* aCursor) {
  if (aTableEngine == nullptr) return nullptr;
  // The name comes from the table engine's actual class, so each table engine class selects its
  // own cursor engine.
  return NamedEngineFactory<EzvBaseFulltextCursorEngineException, TClassInfo>(
      &zvClassInfo, aTableEngine->ClassName(), u"TableEngine", u"CursorEngine", u"Fulltext")(aTableEngine, aCursor);
}

TzvBaseRefIntegrityEngine* TzvBaseRefIntegrityEngine::CreateFor(TzvPersistent* aDescriptor,
                                                                TzvAbstractCursor* aCursor) {
  if (aDescriptor == nullptr) return nullptr;
  return NamedEngineFactory<EzvBaseRefIntegrityEngineException, TClassInfo>(
      &zvClassInfo, aDescriptor->ClassName(), u"Descriptor", u"Engine", u"RefIntegrity")(aDescriptor, aCursor);
}
