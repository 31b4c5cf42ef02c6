/*
 * Builds a tree of fulltext engines from a matching tree of descriptors and keeps sets of numbered
 * bits in BLOBs. The table engine creates its indices engine and BLOB engine first and then its
 * fulltext index engines, whose constructors create hubs for token extractors, filters and token
 * indices. The hubs create their members through CreateFor, which finds a class by the
 * descriptor's class name, using the class records defined and registered here. Parents own the
 * engines they create, while index and BLOB engines used further down are borrowed from the table
 * engine. Bit changes pass from the storage handler through a BLOB adapter bound to one
 * transaction.
 */
#include "zvseFulltextTableEngine.h"

#include <atomic>
#include <cstring>
#include <iterator>

#include "zvllConst.h"
#include "zvsdIndexDescriptor.h"
#include "zvsrBlobEngine.h"
#include "zvsrIndexEngine.h"
#include "zvsrIndicesEngine.h"

// The class records below take the addresses of these pointers, not their values, so a registry
// that is set later is still seen by them. Constant initialization makes them nil before any
// dynamic initializer runs.
TzvClassRegistry* gFulltextIndexTableEngineRegistry = nullptr;
TzvClassRegistry* gTokenExtractorTableEngineRegistry = nullptr;
TzvClassRegistry* gTokenFilterTableEngineRegistry = nullptr;
TzvClassRegistry* gTokenIndexTableEngineRegistry = nullptr;
TzvClassRegistry* gBitArrayStorageHandlerTableEngineRegistry = nullptr;

namespace {

// The constructor of a concrete class as its family's factory.
template <class C, class R, class P, class H, class D> constexpr auto FtteFactory() {
  // The unary plus turns the lambda, which captures nothing, into a plain function pointer that a
  // class record can store. The result type is the family's base R, so the factories of one family
  // share a signature whatever class C they build.
  return +[](P* aParent, H* aHub, D* aDescriptor, TzvBaseTransaction* aTrans) -> R* {
    return new C(aParent, aHub, aDescriptor, aTrans);
  };
}

// Frees a list from the last to the first.
template <class T> void FtteFreeList(std::vector<T*>& aList) noexcept {
  // The pointer leaves the list before Free runs, so the list never holds an engine that is
  // already being freed. An empty list is left as it is, which lets constructors call this after a
  // failure at any element.
  while (!aList.empty()) {
    T* last = aList.back();
    aList.pop_back();
    last->Free();
  }
}

// Valid indices are 0 to size - 1: with three elements 2 is accepted, while 3 and -1 raise
// ERangeError. The hubs treat -1 themselves before they come here.
template <class T> T* FtteAt(const std::vector<T*>& aList, int32_t aIndex) {
  if (aIndex < 0 || aIndex >= static_cast<int32_t>(aList.size()))
    throw ERangeError(zvFormat(u"Index out of bounds: %d", {aIndex}));
  return aList[static_cast<size_t>(aIndex)];
}

} // namespace

// ---- class records -------------------------------------------------------------------------------------------------

ZV_DEFINE_CLASSINFO(TzvFulltextTableEngine, TzvBaseFulltextTableEngine::TClassInfo,
                    (u"TzvFulltextTableEngine", &TzvBaseFulltextTableEngine::zvClassInfo,
                     &TzvFulltextTableEngine::Create));
// This family has one class, so a single record carries both the factory and the registry address.
// In the families below the base record names the registry and the concrete records pass just
// their factory.
ZV_DEFINE_CLASSINFO(TzvFulltextIndexTableEngine, TzvFulltextIndexTableEngine::TClassInfo,
                    (u"TzvFulltextIndexTableEngine", &TzvBaseRegisterableEngine::zvClassInfo,
                     +[](TzvFulltextTableEngine* aParent, TzvFulltextIndexDescriptor* aDescriptor,
                         TzvBaseTransaction* aTrans) { return new TzvFulltextIndexTableEngine(aParent, aDescriptor, aTrans); },
                     &gFulltextIndexTableEngineRegistry));
// Common parent of the extractor and filter records. It has neither a factory nor a registry,
// since lookups start at the two family bases beneath it.
ZV_DEFINE_CLASSINFO(TzvBaseTokenSourceTableEngine, TzvRegisterableClassInfo,
                    (u"TzvBaseTokenSourceTableEngine", &TzvBaseRegisterableEngine::zvClassInfo));
// The nil factory marks a class that serves as the root of a lookup and is not itself created.
// CreateFor passes this record to the class search.
ZV_DEFINE_CLASSINFO(TzvBaseTokenExtractorTableEngine, TzvBaseTokenExtractorTableEngine::TClassInfo,
                    (u"TzvBaseTokenExtractorTableEngine", &TzvBaseTokenSourceTableEngine::zvClassInfo, nullptr,
                     &gTokenExtractorTableEngineRegistry));
ZV_DEFINE_CLASSINFO(TzvTokenExtractorHubTableEngine, TzvBaseTokenExtractorTableEngine::TClassInfo,
                    (u"TzvTokenExtractorHubTableEngine", &TzvBaseTokenExtractorTableEngine::zvClassInfo,
                     (FtteFactory<TzvTokenExtractorHubTableEngine, TzvBaseTokenExtractorTableEngine,
                                  TzvFulltextIndexTableEngine, TzvTokenExtractorHubTableEngine,
                                  TzvBaseTokenExtractorDescriptor>())));
ZV_DEFINE_CLASSINFO(TzvFieldTokenExtractorTableEngine, TzvBaseTokenExtractorTableEngine::TClassInfo,
                    (u"TzvFieldTokenExtractorTableEngine", &TzvBaseTokenExtractorTableEngine::zvClassInfo,
                     (FtteFactory<TzvFieldTokenExtractorTableEngine, TzvBaseTokenExtractorTableEngine,
                                  TzvFulltextIndexTableEngine, TzvTokenExtractorHubTableEngine,
                                  TzvBaseTokenExtractorDescriptor>())));
ZV_DEFINE_CLASSINFO(TzvBaseTokenFilterTableEngine, TzvBaseTokenFilterTableEngine::TClassInfo,
                    (u"TzvBaseTokenFilterTableEngine", &TzvBaseTokenSourceTableEngine::zvClassInfo, nullptr,
                     &gTokenFilterTableEngineRegistry));

// Make decides whether the record gets a factory or nil. Both branches of the conditional are
// compiled, so Name needs the four-argument constructor even where Make is false. Base must be the
// direct parent's name, because its record becomes the parent link.
#define ZV_DEFINE_FILTER_TABLE_ENGINE(Name, Base, Make)                                                                \
  ZV_DEFINE_CLASSINFO(Name, Name::TClassInfo,                                                                          \
                      (u## #Name, &Base::zvClassInfo,                                                                  \
                       Make ? (FtteFactory<Name, TzvBaseTokenFilterTableEngine, TzvFulltextIndexTableEngine,           \
                                           TzvTokenFilterHubTableEngine, TzvBaseTokenFilterDescriptor>())              \
                            : nullptr));
// The entries made with true are the filter classes that also stand in
// zvFulltextTableEngineClasses; those made with false only group their descendants. A parent's
// record is defined ahead of the records that point to it.
ZV_DEFINE_FILTER_TABLE_ENGINE(TzvTokenFilterHubTableEngine, TzvBaseTokenFilterTableEngine, true)
ZV_DEFINE_FILTER_TABLE_ENGINE(TzvBaseSeparatorTokenFilterTableEngine, TzvBaseTokenFilterTableEngine, false)
ZV_DEFINE_FILTER_TABLE_ENGINE(TzvWideCharSeparatorTokenFilterTableEngine, TzvBaseSeparatorTokenFilterTableEngine, true)
ZV_DEFINE_FILTER_TABLE_ENGINE(TzvCategorySeparatorTokenFilterTableEngine, TzvBaseSeparatorTokenFilterTableEngine, true)
ZV_DEFINE_FILTER_TABLE_ENGINE(TzvBaseLocaleMappingTokenFilterTableEngine, TzvBaseTokenFilterTableEngine, false)
ZV_DEFINE_FILTER_TABLE_ENGINE(TzvLowercaseLocaleMappingTokenFilterTableEngine,
                              TzvBaseLocaleMappingTokenFilterTableEngine, true)
ZV_DEFINE_FILTER_TABLE_ENGINE(TzvUppercaseLocaleMappingTokenFilterTableEngine,
                              TzvBaseLocaleMappingTokenFilterTableEngine, true)
ZV_DEFINE_FILTER_TABLE_ENGINE(TzvCustomLocaleMappingTokenFilterTableEngine, TzvBaseLocaleMappingTokenFilterTableEngine,
                              true)
ZV_DEFINE_FILTER_TABLE_ENGINE(TzvBaseFoldStringTokenFilterTableEngine, TzvBaseTokenFilterTableEngine, false)
ZV_DEFINE_FILTER_TABLE_ENGINE(TzvPreComposeFoldStringTokenFilterTableEngine, TzvBaseFoldStringTokenFilterTableEngine,
                              true)
ZV_DEFINE_FILTER_TABLE_ENGINE(TzvDecomposeFoldStringTokenFilterTableEngine, TzvBaseFoldStringTokenFilterTableEngine,
                              true)
ZV_DEFINE_FILTER_TABLE_ENGINE(TzvCustomFoldStringTokenFilterTableEngine, TzvBaseFoldStringTokenFilterTableEngine, true)
ZV_DEFINE_FILTER_TABLE_ENGINE(TzvStringReplaceTokenFilterTableEngine, TzvBaseTokenFilterTableEngine, true)
#undef ZV_DEFINE_FILTER_TABLE_ENGINE

ZV_DEFINE_CLASSINFO(TzvBaseTokenIndexTableEngine, TzvBaseTokenIndexTableEngine::TClassInfo,
                    (u"TzvBaseTokenIndexTableEngine", &TzvBaseRegisterableEngine::zvClassInfo, nullptr,
                     &gTokenIndexTableEngineRegistry));
// There is no Base parameter, unlike in the filter macro: the three token index classes, the hub
// included, hang directly under TzvBaseTokenIndexTableEngine and each has a factory.
#define ZV_DEFINE_TOKEN_INDEX_TABLE_ENGINE(Name)                                                                       \
  ZV_DEFINE_CLASSINFO(Name, Name::TClassInfo,                                                                          \
                      (u## #Name, &TzvBaseTokenIndexTableEngine::zvClassInfo,                                          \
                       (FtteFactory<Name, TzvBaseTokenIndexTableEngine, TzvFulltextIndexTableEngine,                   \
                                    TzvTokenIndexHubTableEngine, TzvBaseTokenIndexDescriptor>())));
ZV_DEFINE_TOKEN_INDEX_TABLE_ENGINE(TzvTokenIndexHubTableEngine)
ZV_DEFINE_TOKEN_INDEX_TABLE_ENGINE(TzvBitArrayTokenIndexTableEngine)
ZV_DEFINE_TOKEN_INDEX_TABLE_ENGINE(TzvMainIndexTokenIndexTableEngine)
#undef ZV_DEFINE_TOKEN_INDEX_TABLE_ENGINE

ZV_DEFINE_CLASSINFO(TzvBaseBitArrayStorageHandlerTableEngine, TzvBaseBitArrayStorageHandlerTableEngine::TClassInfo,
                    (u"TzvBaseBitArrayStorageHandlerTableEngine", &TzvBaseRegisterableEngine::zvClassInfo, nullptr,
                     &gBitArrayStorageHandlerTableEngineRegistry));
// Storage handlers have no hub, so their factory takes three arguments and FtteFactory, which
// passes four, does not fit. The parent is the token index engine, not the fulltext index engine.
ZV_DEFINE_CLASSINFO(TzvSimpleBitArrayStorageHandlerTableEngine, TzvBaseBitArrayStorageHandlerTableEngine::TClassInfo,
                    (u"TzvSimpleBitArrayStorageHandlerTableEngine",
                     &TzvBaseBitArrayStorageHandlerTableEngine::zvClassInfo,
                     +[](TzvBitArrayTokenIndexTableEngine* aParent,
                         TzvBaseBitArrayStorageHandlerDescriptor* aDescriptor,
                         TzvBaseTransaction* aTrans) -> TzvBaseBitArrayStorageHandlerTableEngine* {
                       return new TzvSimpleBitArrayStorageHandlerTableEngine(aParent, aDescriptor, aTrans);
                     }));

// ---- TzvFulltextTableEngine ----------------------------------------------------------------------------------------

TzvFulltextTableEngine::TzvFulltextTableEngine(TzvFulltextDescriptor* aDescriptor, const TzvBlockAccessList& aFiles,
                                               TzvBaseIndicesEngine* aMainIndicesEngine, TzvBaseTransaction* aTrans)
    : ftteFulltextDescriptor(aDescriptor), ftteFiles(aFiles), ftteMainIndicesEngine(aMainIndicesEngine) {
  // The order matters: constructors further down already ask this object for its indices engine
  // and its BLOB engine, so both must exist before the first fulltext index is created. The main
  // indices engine is set even earlier, in the initializer list, for the same reason.
  try {
    ftteIndicesEngine =
        TzvBaseIndicesEngine::CreateEngine(aDescriptor->IndicesDescriptor(), aFiles, nullptr, aTrans, false);
    ftteBlobEngine = TzvBaseBlobEngine::CreateEngine(aDescriptor->BlobDescriptor(), aFiles, aTrans);
    for (int32_t i = 0; i < aDescriptor->FulltextIndexCount(); ++i) {
      // Room is reserved before the engine is created, so the push_back cannot fail on allocation.
      // Otherwise a new engine could be lost between its creation and its entry in the list, where
      // the clean-up would not find it.
      ftteFulltextIndices.reserve(ftteFulltextIndices.size() + 1);
      ftteFulltextIndices.push_back(
          TzvFulltextIndexTableEngine::CreateFor(this, aDescriptor->FulltextIndex(i), aTrans));
    }
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the parts built so
    // far are released here before the exception goes on.
    FreeParts();
    throw;
  }
}

TzvFulltextTableEngine::~TzvFulltextTableEngine() {
  FreeParts();
}

// Frees in reverse order of creation, because the fulltext indices hold borrowed pointers into the
// other two engines. ftteMainIndicesEngine is not freed, as it was handed in by the caller and
// stays the caller's.
void TzvFulltextTableEngine::FreeParts() noexcept {
  FtteFreeList(ftteFulltextIndices);
  zvFreeAndNil(ftteIndicesEngine);
  zvFreeAndNil(ftteBlobEngine);
}

TzvBaseFulltextTableEngine* TzvFulltextTableEngine::Create(TzvPersistent* aDescriptor, const TzvBlockAccessList& aFiles,
                                                           TzvBaseIndicesEngine* aMainIndicesEngine,
                                                           TzvBaseTransaction* aTrans) {
  // The factory signature offers only a general TzvPersistent, so the type is tested here. A nil
  // descriptor also ends in the exception, since dynamic_cast of nil yields nil.
  auto* descriptor = dynamic_cast<TzvFulltextDescriptor*>(aDescriptor);
  if (descriptor == nullptr) throw EzvFulltextTableEngineException(zvrcInvalidDescriptor);
  return new TzvFulltextTableEngine(descriptor, aFiles, aMainIndicesEngine, aTrans);
}

TzvFulltextIndexTableEngine* TzvFulltextTableEngine::FulltextIndex(int32_t aIndex) const {
  return FtteAt(ftteFulltextIndices, aIndex);
}

// ---- TzvFulltextIndexTableEngine -----------------------------------------------------------------------------------

TzvFulltextIndexTableEngine::TzvFulltextIndexTableEngine(TzvFulltextTableEngine* aParent,
                                                         TzvFulltextIndexDescriptor* aDescriptor,
                                                         TzvBaseTransaction* aTrans)
    : fiteParentFulltextTableEngine(aParent), fiteFulltextIndexDescriptor(aDescriptor) {
  // The parent pointer is already set by the initializer list, which the token index engines rely
  // on: they walk through it to the table engine while they are being built. Extractors and
  // filters come before the token indices, and FreeParts goes the opposite way.
  try {
    // The hubs are top level, hence nil for the parent hub. The static_cast is unchecked and
    // relies on a hub descriptor's class name leading to the hub engine class.
    fiteTokenExtractorHub = static_cast<TzvTokenExtractorHubTableEngine*>(
        TzvBaseTokenExtractorTableEngine::CreateFor(this, nullptr, aDescriptor->TokenExtractorHub(), aTrans));
    fiteTokenFilterHub = static_cast<TzvTokenFilterHubTableEngine*>(
        TzvBaseTokenFilterTableEngine::CreateFor(this, nullptr, aDescriptor->TokenFilterHub(), aTrans));
    fiteTokenIndexHub = static_cast<TzvTokenIndexHubTableEngine*>(
        TzvBaseTokenIndexTableEngine::CreateFor(this, nullptr, aDescriptor->TokenIndexHub(), aTrans));
  } catch (...) {
    FreeParts();
    throw;
  }
}

TzvFulltextIndexTableEngine::~TzvFulltextIndexTableEngine() {
  FreeParts();
}

// Serves both the failed constructor and the destructor. Hubs that were not reached before a
// failure are still nil at this point.
void TzvFulltextIndexTableEngine::FreeParts() noexcept {
  zvFreeAndNil(fiteTokenIndexHub);
  zvFreeAndNil(fiteTokenFilterHub);
  zvFreeAndNil(fiteTokenExtractorHub);
}

TzvFulltextIndexTableEngine* TzvFulltextIndexTableEngine::CreateFor(TzvFulltextTableEngine* aParent,
                                                                    TzvFulltextIndexDescriptor* aDescriptor,
                                                                    TzvBaseTransaction* aTrans) {
  // The search starts at this class's record and goes by the descriptor's class name. Engine and
  // descriptor names pair up by their endings, as in TzvFulltextIndexDescriptor and
  // TzvFulltextIndexTableEngine, so keep the two in step when renaming or adding a class.
  const auto* info = zvseFindFulltextEngineClass<TClassInfo, EzvFulltextIndexTableEngineException>(
      &zvClassInfo, aDescriptor->ClassName(), u"Descriptor", u"TableEngine", u"FulltextIndex");
  return info->Create()(aParent, aDescriptor, aTrans);
}

// The three count methods answer 0 when their hub is nil, so a loop from 0 to the count then does
// nothing. The count leaves out the hub itself, which is reachable as index -1.
int32_t TzvFulltextIndexTableEngine::TokenExtractorCount() const noexcept {
  return fiteTokenExtractorHub != nullptr ? fiteTokenExtractorHub->TokenExtractorCount() : 0;
}
// Needs an existing hub, which a completed constructor has assigned. Index -1 returns the hub
// itself, 0 and above its members, and anything else raises ERangeError; the filter and token
// index accessors below behave alike.
TzvBaseTokenExtractorTableEngine* TzvFulltextIndexTableEngine::TokenExtractor(int32_t aIndex) const {
  return fiteTokenExtractorHub->TokenExtractor(aIndex);
}
int32_t TzvFulltextIndexTableEngine::TokenFilterCount() const noexcept {
  return fiteTokenFilterHub != nullptr ? fiteTokenFilterHub->TokenFilterCount() : 0;
}
TzvBaseTokenFilterTableEngine* TzvFulltextIndexTableEngine::TokenFilter(int32_t aIndex) const {
  return fiteTokenFilterHub->TokenFilter(aIndex);
}
int32_t TzvFulltextIndexTableEngine::TokenIndexCount() const noexcept {
  return fiteTokenIndexHub != nullptr ? fiteTokenIndexHub->TokenIndexCount() : 0;
}
TzvBaseTokenIndexTableEngine* TzvFulltextIndexTableEngine::TokenIndex(int32_t aIndex) const {
  return fiteTokenIndexHub->TokenIndex(aIndex);
}

// ---- extractors ----------------------------------------------------------------------------------------------------

TzvBaseTokenExtractorTableEngine::TzvBaseTokenExtractorTableEngine(TzvFulltextIndexTableEngine* aParent,
                                                                   TzvTokenExtractorHubTableEngine* aHub,
                                                                   TzvBaseTokenExtractorDescriptor* aDescriptor,
                                                                   TzvBaseTransaction* aTrans)
    : TzvBaseTokenSourceTableEngine(aParent), bteteParentTokenExtractorHubTableEngine(aHub),
      bteteTokenExtractorDescriptor(aDescriptor) {
  // A filter hub is created only if the descriptor has at least one filter. Users of
  // bteteTokenFilterHub must therefore expect nil, which means that no filters belong to this
  // extractor. Creating the hub is the last step, so nothing else needs releasing if it throws.
  TzvTokenFilterHubDescriptor* filters = aDescriptor->TokenFilterHub();
  if (filters != nullptr && filters->TokenFilterCount() > 0)
    bteteTokenFilterHub = static_cast<TzvTokenFilterHubTableEngine*>(
        TzvBaseTokenFilterTableEngine::CreateFor(aParent, nullptr, filters, aTrans));
}

TzvBaseTokenExtractorTableEngine::~TzvBaseTokenExtractorTableEngine() {
  zvFreeAndNil(bteteTokenFilterHub);
}

TzvBaseTokenExtractorTableEngine* TzvBaseTokenExtractorTableEngine::CreateFor(
    TzvFulltextIndexTableEngine* aParent, TzvTokenExtractorHubTableEngine* aHub,
    TzvBaseTokenExtractorDescriptor* aDescriptor, TzvBaseTransaction* aTrans) {
  // zvClassInfo is the record of this base class even when a hub calls CreateFor unqualified, so
  // the search covers the whole extractor family and not just the hub's branch. The descriptor is
  // dereferenced at once and must not be nil.
  const auto* info = zvseFindFulltextEngineClass<TClassInfo, EzvBaseTokenExtractorTableEngineException>(
      &zvClassInfo, aDescriptor->ClassName(), u"Descriptor", u"TableEngine", u"TokenExtractor");
  return info->Create()(aParent, aHub, aDescriptor, aTrans);
}

TzvTokenExtractorHubTableEngine::TzvTokenExtractorHubTableEngine(TzvFulltextIndexTableEngine* aParent,
                                                                 TzvTokenExtractorHubTableEngine* aHub,
                                                                 TzvBaseTokenExtractorDescriptor* aDescriptor,
                                                                 TzvBaseTransaction* aTrans)
    : TzvBaseTokenExtractorTableEngine(aParent, aHub, aDescriptor, aTrans),
      tehteTokenExtractorHubDescriptor(static_cast<TzvTokenExtractorHubDescriptor*>(aDescriptor)) {
  try {
    // Members get this hub as their parent while it is still under construction. The base
    // constructor only stores that pointer; a member's constructor must not ask the hub for its
    // list, which is still growing.
    for (int32_t i = 0; i < tehteTokenExtractorHubDescriptor->TokenExtractorCount(); ++i) {
      tehteTokenExtractors.reserve(tehteTokenExtractors.size() + 1);
      tehteTokenExtractors.push_back(
          CreateFor(aParent, this, tehteTokenExtractorHubDescriptor->TokenExtractor(i), aTrans));
    }
  } catch (...) {
    // The base part is complete by now, so its destructor runs after this handler. Setting
    // bteteTokenFilterHub to nil keeps that destructor from freeing the same hub a second time.
    // The list has to be freed here, because this class's own destructor does not run.
    FtteFreeList(tehteTokenExtractors);
    zvFreeAndNil(bteteTokenFilterHub);
    throw;
  }
}

TzvTokenExtractorHubTableEngine::~TzvTokenExtractorHubTableEngine() {
  // Only the members are freed here; the base destructor runs afterwards and releases the hub's
  // own filter hub.
  FtteFreeList(tehteTokenExtractors);
}

TzvBaseTokenExtractorTableEngine* TzvTokenExtractorHubTableEngine::TokenExtractor(int32_t aIndex) {
  // -1 stands for the hub itself, so a stored index can name either the hub or one of its members.
  // With two members the valid values are -1, 0 and 1.
  return aIndex == -1 ? this : FtteAt(tehteTokenExtractors, aIndex);
}

TzvFieldTokenExtractorTableEngine::TzvFieldTokenExtractorTableEngine(TzvFulltextIndexTableEngine* aParent,
                                                                     TzvTokenExtractorHubTableEngine* aHub,
                                                                     TzvBaseTokenExtractorDescriptor* aDescriptor,
                                                                     TzvBaseTransaction* aTrans)
    : TzvBaseTokenExtractorTableEngine(aParent, aHub, aDescriptor, aTrans),
      fteteFieldTokenExtractorDescriptor(static_cast<TzvFieldTokenExtractorDescriptor*>(aDescriptor)) {}

// ---- filters -------------------------------------------------------------------------------------------------------

TzvBaseTokenFilterTableEngine* TzvBaseTokenFilterTableEngine::CreateFor(TzvFulltextIndexTableEngine* aParent,
                                                                        TzvTokenFilterHubTableEngine* aHub,
                                                                        TzvBaseTokenFilterDescriptor* aDescriptor,
                                                                        TzvBaseTransaction* aTrans) {
  // Also used by the extractor and token index base classes, which pass nil as aHub for their
  // private filter hubs. Filters inside a hub receive that hub instead.
  const auto* info = zvseFindFulltextEngineClass<TClassInfo, EzvBaseTokenFilterTableEngineException>(
      &zvClassInfo, aDescriptor->ClassName(), u"Descriptor", u"TableEngine", u"TokenFilter");
  return info->Create()(aParent, aHub, aDescriptor, aTrans);
}

TzvTokenFilterHubTableEngine::TzvTokenFilterHubTableEngine(TzvFulltextIndexTableEngine* aParent,
                                                           TzvTokenFilterHubTableEngine* aHub,
                                                           TzvBaseTokenFilterDescriptor* aDescriptor,
                                                           TzvBaseTransaction* aTrans)
    : TzvBaseTokenFilterTableEngine(aParent, aHub, aDescriptor, aTrans),
      tfhteTokenFilterHubDescriptor(static_cast<TzvTokenFilterHubDescriptor*>(aDescriptor)) {
  try {
    for (int32_t i = 0; i < tfhteTokenFilterHubDescriptor->TokenFilterCount(); ++i) {
      // As in the other lists, space comes first so that a newly created filter cannot be lost by
      // a failing push_back.
      tfhteTokenFilters.reserve(tfhteTokenFilters.size() + 1);
      tfhteTokenFilters.push_back(CreateFor(aParent, this, tfhteTokenFilterHubDescriptor->TokenFilter(i), aTrans));
    }
  } catch (...) {
    // Only the list is released, since this constructor creates nothing else.
    FtteFreeList(tfhteTokenFilters);
    throw;
  }
}

TzvTokenFilterHubTableEngine::~TzvTokenFilterHubTableEngine() {
  FtteFreeList(tfhteTokenFilters);
}

TzvBaseTokenFilterTableEngine* TzvTokenFilterHubTableEngine::TokenFilter(int32_t aIndex) {
  return aIndex == -1 ? this : FtteAt(tfhteTokenFilters, aIndex);
}

// ---- token indices -------------------------------------------------------------------------------------------------

TzvBaseTokenIndexTableEngine::TzvBaseTokenIndexTableEngine(TzvFulltextIndexTableEngine* aParent,
                                                           TzvTokenIndexHubTableEngine* aHub,
                                                           TzvBaseTokenIndexDescriptor* aDescriptor,
                                                           TzvBaseTransaction* aTrans)
    : btiteParentFulltextIndexTableEngine(aParent), btiteParentTokenIndexHubTableEngine(aHub),
      btiteTokenIndexDescriptor(aDescriptor) {
  // Follows the extractor rule: no filter hub is created for an absent or empty filter list, so
  // btiteTokenFilterHub may be nil. The parent pointers are set before this, in the initializer
  // list, and derived constructors depend on them.
  TzvTokenFilterHubDescriptor* filters = aDescriptor->TokenFilterHub();
  if (filters != nullptr && filters->TokenFilterCount() > 0)
    btiteTokenFilterHub = static_cast<TzvTokenFilterHubTableEngine*>(
        TzvBaseTokenFilterTableEngine::CreateFor(aParent, nullptr, filters, aTrans));
}

TzvBaseTokenIndexTableEngine::~TzvBaseTokenIndexTableEngine() {
  zvFreeAndNil(btiteTokenFilterHub);
}

TzvBaseTokenIndexTableEngine* TzvBaseTokenIndexTableEngine::CreateFor(TzvFulltextIndexTableEngine* aParent,
                                                                      TzvTokenIndexHubTableEngine* aHub,
                                                                      TzvBaseTokenIndexDescriptor* aDescriptor,
                                                                      TzvBaseTransaction* aTrans) {
  const auto* info = zvseFindFulltextEngineClass<TClassInfo, EzvBaseTokenIndexTableEngineException>(
      &zvClassInfo, aDescriptor->ClassName(), u"Descriptor", u"TableEngine", u"TokenIndex");
  return info->Create()(aParent, aHub, aDescriptor, aTrans);
}

TzvTokenIndexHubTableEngine::TzvTokenIndexHubTableEngine(TzvFulltextIndexTableEngine* aParent,
                                                         TzvTokenIndexHubTableEngine* aHub,
                                                         TzvBaseTokenIndexDescriptor* aDescriptor,
                                                         TzvBaseTransaction* aTrans)
    : TzvBaseTokenIndexTableEngine(aParent, aHub, aDescriptor, aTrans),
      tihteTokenIndexHubDescriptor(static_cast<TzvTokenIndexHubDescriptor*>(aDescriptor)) {
  // The clean-up mirrors the extractor hub: members first, then the base class's filter hub, set
  // to nil so that the base destructor, which still runs, does not free it again.
  try {
    for (int32_t i = 0; i < tihteTokenIndexHubDescriptor->TokenIndexCount(); ++i) {
      tihteTokenIndexs.reserve(tihteTokenIndexs.size() + 1);
      tihteTokenIndexs.push_back(CreateFor(aParent, this, tihteTokenIndexHubDescriptor->TokenIndex(i), aTrans));
    }
  } catch (...) {
    FtteFreeList(tihteTokenIndexs);
    zvFreeAndNil(btiteTokenFilterHub);
    throw;
  }
}

TzvTokenIndexHubTableEngine::~TzvTokenIndexHubTableEngine() {
  FtteFreeList(tihteTokenIndexs);
}

TzvBaseTokenIndexTableEngine* TzvTokenIndexHubTableEngine::TokenIndex(int32_t aIndex) {
  return aIndex == -1 ? this : FtteAt(tihteTokenIndexs, aIndex);
}

namespace {
// The index engine of aIndices numbered like aDescriptor, nil when either is missing.
TzvBaseIndexEngine* FtteIndexOf(TzvBaseIndicesEngine* aIndices, TzvIndexDescriptor* aDescriptor) {
  // The descriptor's number is used as a position in aIndices, so aDescriptor must belong to the
  // same set of indices.
  if (aIndices == nullptr || aDescriptor == nullptr) return nullptr;
  const int32_t number = aDescriptor->Number();
  // A number outside the range gives nil instead of an exception. With three indices, 0 to 2 find
  // an engine, and 3 or -1 give nil, which callers have to expect.
  if (number < 0 || number >= aIndices->IndexCount()) return nullptr;
  return aIndices->biseGetIndex(number);
}
} // namespace

TzvBitArrayTokenIndexTableEngine::TzvBitArrayTokenIndexTableEngine(TzvFulltextIndexTableEngine* aParent,
                                                                   TzvTokenIndexHubTableEngine* aHub,
                                                                   TzvBaseTokenIndexDescriptor* aDescriptor,
                                                                   TzvBaseTransaction* aTrans)
    : TzvBaseTokenIndexTableEngine(aParent, aHub, aDescriptor, aTrans),
      batiteBitArrayTokenIndexDescriptor(static_cast<TzvBitArrayTokenIndexDescriptor*>(aDescriptor)) {
  try {
    // The handler's constructor walks from this object through its parent to the table engine's
    // BLOB engine, which works because the base constructor has already stored aParent. The result
    // is nil when the descriptor names no storage handler.
    batiteBitArrayStorageHandlerTableEngine = TzvBaseBitArrayStorageHandlerTableEngine::CreateFor(
        this, batiteBitArrayTokenIndexDescriptor->BitArrayStorageHandler(), aTrans);
    // The two index engines are borrowed from the table engine's own indices engine, and the
    // destructor leaves them alone. Without a parent there is no indices engine and both pointers
    // become nil.
    TzvBaseIndicesEngine* indices =
        aParent != nullptr ? aParent->ParentFulltextTableEngine()->IndicesEngine() : nullptr;
    batiteIndexEngine = FtteIndexOf(indices, batiteBitArrayTokenIndexDescriptor->IndexDescriptor());
    batiteReverseIndexEngine = FtteIndexOf(indices, batiteBitArrayTokenIndexDescriptor->ReverseIndexDescriptor());
  } catch (...) {
    // The handler is owned here and would otherwise be lost, as this destructor does not run after
    // a throw. The filter hub is set to nil because the base destructor does run.
    zvFreeAndNil(batiteBitArrayStorageHandlerTableEngine);
    zvFreeAndNil(btiteTokenFilterHub);
    throw;
  }
}

TzvBitArrayTokenIndexTableEngine::~TzvBitArrayTokenIndexTableEngine() {
  zvFreeAndNil(batiteBitArrayStorageHandlerTableEngine);
}

TzvMainIndexTokenIndexTableEngine::TzvMainIndexTokenIndexTableEngine(TzvFulltextIndexTableEngine* aParent,
                                                                     TzvTokenIndexHubTableEngine* aHub,
                                                                     TzvBaseTokenIndexDescriptor* aDescriptor,
                                                                     TzvBaseTransaction* aTrans)
    : TzvBaseTokenIndexTableEngine(aParent, aHub, aDescriptor, aTrans),
      mititeMainIndexTokenIndexDescriptor(static_cast<TzvMainIndexTokenIndexDescriptor*>(aDescriptor)) {
  // The engine comes from the main indices engine given to the table engine, not from the
  // fulltext's own indices, and it is borrowed. A number outside 0 to IndexCount() - 1 assigns no
  // engine and raises nothing. No clean-up block is needed: nothing is created here, and the base
  // destructor takes care of the filter hub.
  TzvBaseIndicesEngine* main = aParent != nullptr ? aParent->ParentFulltextTableEngine()->MainIndicesEngine() : nullptr;
  const int32_t number = mititeMainIndexTokenIndexDescriptor->MainIndexNumber();
  if (main != nullptr && number >= 0 && number < main->IndexCount()) mititeMainIndexEngine = main->biseGetIndex(number);
}

// ---- bit arrays ----------------------------------------------------------------------------------------------------

namespace {

[[noreturn]] void FtteKeyViolation() {
  throw EzvSimpleBitArrayStorageHandlerTableEngineException(zvrcKeyViolation);
}

void FtteCheckBit(uint32_t aBit) {
  // The limit itself is a valid bit. The callers test before their first BLOB call, so a refused
  // bit changes nothing, and the limit also bounds the buffers that are sized from the bit number.
  if (aBit > zvcBitArrayMaxBit) throw ERangeError(zvFormat(u"Bit %d outside a bit array", {int64_t(aBit)}));
}

// The stored length, refused (9729) when no bit array can be that long or short.
uint32_t FtteLength(TzvBitArrayBlobs& aBlobs, TzvBlobNr aBitArray) {
  uint32_t length = 0;
  if (aBlobs.GetBlobLength(aBitArray, length) != 0) FtteKeyViolation();
  // The shortest array is 5 bytes: 4 for the count and 1 holding at least one bit. A length of 4
  // would be a count without bits and is refused.
  if (length < 5 || length > zvcBitArrayMaxLength) FtteKeyViolation();
  return length;
}

// The stored count, refused when it is 0 (an array without a bit does not exist).
uint32_t FtteCount(TzvBitArrayBlobs& aBlobs, TzvBlobNr aBitArray) {
  TzvCountStream count;
  // Both tests are needed: the result tells whether the read worked, Received() whether the stream
  // got its bytes. Without the second, a short read would pass for a count.
  if (aBlobs.ReadBlob(aBitArray, 0, 4, &count) != 0 || !count.Received()) FtteKeyViolation();
  if (count.csCount == 0) FtteKeyViolation();
  return count.csCount;
}

uint8_t FtteByte(TzvBitArrayBlobs& aBlobs, TzvBlobNr aBitArray, uint32_t aOffset) {
  // aOffset counts from the start of the BLOB, so the 4 count bytes are included: the first bit
  // byte has offset 4. Callers compare the offset with the length beforehand.
  TzvCurrentByteStream current;
  if (aBlobs.ReadBlob(aBitArray, aOffset, 1, &current) != 0 || !current.Received()) FtteKeyViolation();
  return current.cbsCurrentByte;
}

void FtteWriteCount(TzvBitArrayBlobs& aBlobs, TzvBlobNr aBitArray, uint32_t aCount) {
  // The lowest byte goes first, whatever the machine's byte order, and TzvCountStream puts it
  // together the same way. A count of 300 is stored as 2C 01 00 00 in hexadecimal.
  const uint8_t bytes[4] = {uint8_t(aCount), uint8_t(aCount >> 8), uint8_t(aCount >> 16), uint8_t(aCount >> 24)};
  aBlobs.WriteBlob(aBitArray, 0, 4, bytes);
}

// Runs aStep; a BLOB call that raised becomes 9729 (a key violation stays what it is).
template <class F> auto FtteGuarded(F&& aStep) {
  // The handlers are tried in order, so the two exceptions that must pass unchanged have to stand
  // before the general EzvBaseException. Exceptions outside these types, such as std::bad_alloc,
  // pass through as they are. The last handler needs no return value because FtteKeyViolation
  // never returns.
  try {
    return aStep();
  } catch (const EzvSimpleBitArrayStorageHandlerTableEngineException&) {
    throw;
  } catch (const ERangeError&) {
    throw;
  } catch (const EzvBaseException&) {
    FtteKeyViolation();
  }
}

} // namespace

int32_t TzvCountStream::Write(const void* aBuffer, int32_t aCount) {
  // The count may arrive in several pieces and csReceived remembers how far it has come. Pieces of
  // 3 and then 5 bytes are taken as 3 and 1, and the return value tells the writer how much was
  // accepted. A negative aCount takes nothing.
  const int32_t take = aCount < 0 ? 0 : std::min(aCount, 4 - csReceived);
  std::memcpy(csBytes + csReceived, aBuffer, static_cast<size_t>(take));
  csReceived += take;
  // Computed anew after each piece, so csCount is final only once all 4 bytes are there.
  csCount = uint32_t(csBytes[0]) | uint32_t(csBytes[1]) << 8 | uint32_t(csBytes[2]) << 16 | uint32_t(csBytes[3]) << 24;
  return take;
}

int32_t TzvCurrentByteStream::Write(const void* aBuffer, int32_t aCount) {
  // Keeps the first byte it is offered; later writes take nothing and return 0, so a longer
  // delivery cannot overwrite it.
  if (aCount <= 0 || cbsReceived == 1) return 0;
  cbsCurrentByte = *static_cast<const uint8_t*>(aBuffer);
  cbsReceived = 1;
  return 1;
}

TzvBlobNr zvBitArrayCreateNew(TzvBitArrayBlobs& aBlobs, uint32_t aBit) {
  FtteCheckBit(aBit);
  // The BLOB is added outside the try block below: if adding fails, there is no BLOB number to
  // delete.
  const TzvBlobNr blob = FtteGuarded([&] { return aBlobs.AddBlob(); });
  try {
    FtteGuarded([&] {
      // The count, the zero bytes before the bit's byte and the byte itself in one write.
      std::vector<uint8_t> bytes(4 + aBit / 8 + 1, 0);
      // The count is 1 and its other three bytes stay zero. For bit 10 the buffer has 4 + 1 + 1 =
      // 6 bytes, and the last one gets 1 << 2, giving 01 00 00 00 00 04.
      bytes[0] = 1;
      bytes.back() = static_cast<uint8_t>(1u << (aBit % 8));
      aBlobs.WriteBlob(blob, 0, static_cast<uint32_t>(bytes.size()), bytes.data());
      return 0;
    });
  } catch (...) {
    // Without this the half-made BLOB would remain with nobody holding its number. A failing
    // delete is swallowed so that the throw below passes on the write failure, which is again the
    // current exception once the inner handler has ended.
    try {
      aBlobs.DeleteBlob(blob);
    } catch (const EzvBaseException&) {
      // The first failure is the one reported.
    }
    throw;
  }
  return blob;
}

void zvBitArraySetBit(TzvBitArrayBlobs& aBlobs, TzvBlobNr aBitArray, uint32_t aBit) {
  FtteCheckBit(aBit);
  FtteGuarded([&] {
    // Bit n lives in byte 4 + n / 8 under the mask 1 << (n % 8). Bit 13 gives offset 5 and mask 20
    // hexadecimal. Clearing uses the same calculation, and so does the creation of an array.
    const uint32_t offset = 4 + aBit / 8;
    const auto mask = static_cast<uint8_t>(1u << (aBit % 8));
    // Length and count are read and checked before anything is written, so an array that fails
    // these checks is left unchanged.
    const uint32_t length = FtteLength(aBlobs, aBitArray);
    const uint32_t count = FtteCount(aBlobs, aBitArray);
    if (offset < length) {
      uint8_t current = FtteByte(aBlobs, aBitArray, offset);
      // Setting a bit that is already set is an error, not a repeat without effect: the count
      // below would otherwise grow without a new bit and no longer match the array.
      if ((current & mask) != 0) FtteKeyViolation();
      current = static_cast<uint8_t>(current | mask);
      aBlobs.WriteBlob(aBitArray, offset, 1, &current);
    } else {
      // Beyond the end: the zeros up to the bit's byte and the byte itself in one write (one growth of the BLOB).
      std::vector<uint8_t> tail(offset - length + 1, 0);
      // The tail starts at the old end. With length 6, bit 30 has offset 7, so the tail has 7 - 6
      // + 1 = 2 bytes, 00 and 40 hexadecimal, and the BLOB grows to 8 bytes.
      tail.back() = mask;
      aBlobs.WriteBlob(aBitArray, length, static_cast<uint32_t>(tail.size()), tail.data());
    }
    // Both branches have added exactly one bit, so the count rises by one. It is read before the
    // bit is written and stored after it.
    FtteWriteCount(aBlobs, aBitArray, count + 1);
    return 0;
  });
}

bool zvBitArrayClearBit(TzvBitArrayBlobs& aBlobs, TzvBlobNr aBitArray, uint32_t aBit) {
  FtteCheckBit(aBit);
  // Returns true when the last bit went and the BLOB was deleted with it; the caller's reference
  // is then dead and must be dropped. On false the array still exists under the same number.
  return FtteGuarded([&] {
    const uint32_t offset = 4 + aBit / 8;
    const auto mask = static_cast<uint8_t>(1u << (aBit % 8));
    const uint32_t length = FtteLength(aBlobs, aBitArray);
    // A byte beyond the end is zero: the bit is not set.
    if (offset >= length) FtteKeyViolation();
    const uint32_t count = FtteCount(aBlobs, aBitArray);
    uint8_t current = FtteByte(aBlobs, aBitArray, offset);
    // Clearing a bit that is not set is refused, just as setting it twice is, since the count
    // would fall below the real number of bits.
    if ((current & mask) == 0) FtteKeyViolation();
    // The bit was found set just above, so a count of 1 means that it is the only one. An array
    // without bits is never stored, which is why FtteCount can refuse 0; the BLOB is deleted
    // instead of being written back.
    if (count == 1) {
      aBlobs.DeleteBlob(aBitArray);
      return true;
    }
    // The BLOB does not shrink, and zero bytes may remain at its end. With bits 3 and 10 set,
    // clearing 10 leaves count 1 and length 6 with a zero last byte; clearing 3 then deletes the
    // BLOB.
    FtteWriteCount(aBlobs, aBitArray, count - 1);
    current = static_cast<uint8_t>(current & ~mask);
    aBlobs.WriteBlob(aBitArray, offset, 1, &current);
    return false;
  });
}

TzvBaseBitArrayStorageHandlerTableEngine* TzvBaseBitArrayStorageHandlerTableEngine::CreateFor(
    TzvBitArrayTokenIndexTableEngine* aParent, TzvBaseBitArrayStorageHandlerDescriptor* aDescriptor,
    TzvBaseTransaction* aTrans) {
  // A nil descriptor is allowed here, unlike in the other CreateFor methods, and gives a token
  // index engine without a storage handler.
  if (aDescriptor == nullptr) return nullptr;
  const auto* info = zvseFindFulltextEngineClass<TClassInfo, EzvBaseBitArrayStorageHandlerTableEngineException>(
      &zvClassInfo, aDescriptor->ClassName(), u"Descriptor", u"TableEngine", u"BitArrayStorageHandler");
  return info->Create()(aParent, aDescriptor, aTrans);
}

namespace {
// The BLOB engine's calls in one transaction.
class TzvFtteEngineBlobs final : public TzvBitArrayBlobs {
public:
  // Engine and transaction are fixed for the adapter's lifetime, so the reads, the bit write and
  // the count write of one operation run in the same transaction. Both pointers are borrowed. A
  // nil engine is refused at once, so the methods below need not test for it.
  TzvFtteEngineBlobs(TzvBaseBlobEngine* aEngine, TzvBaseTransaction* aTrans) : feEngine(aEngine), feTrans(aTrans) {
    if (aEngine == nullptr) FtteKeyViolation();
  }
  TzvBlobNr AddBlob() override {
    TzvBlobNr nr = 0;
    feEngine->AddBlob(feTrans, nr);
    return nr;
  }
  void DeleteBlob(TzvBlobNr aBlobNr) override { feEngine->DeleteBlob(feTrans, aBlobNr); }
  // Length and read calls hand the engine's result code back instead of raising it; the helpers
  // above turn a nonzero code into a key violation.
  TzvResult GetBlobLength(TzvBlobNr aBlobNr, uint32_t& aLength) override {
    return feEngine->GetBlobLength(feTrans, aBlobNr, nullptr, aLength);
  }
  TzvResult ReadBlob(TzvBlobNr aBlobNr, uint32_t aOffset, uint32_t aLen, TzvStream* aStream) override {
    return feEngine->Read(feTrans, aBlobNr, aOffset, aLen, nullptr, aStream);
  }
  void WriteBlob(TzvBlobNr aBlobNr, uint32_t aOffset, uint32_t aLen, const void* aData) override {
    feEngine->Write(feTrans, aBlobNr, aOffset, aLen, aData);
  }

private:
  TzvBaseBlobEngine* feEngine;
  TzvBaseTransaction* feTrans;
};
} // namespace

TzvSimpleBitArrayStorageHandlerTableEngine::TzvSimpleBitArrayStorageHandlerTableEngine(
    TzvBitArrayTokenIndexTableEngine* aParent, TzvBaseBitArrayStorageHandlerDescriptor* aDescriptor,
    TzvBaseTransaction* aTrans)
    : TzvBaseBitArrayStorageHandlerTableEngine(aParent, aDescriptor, aTrans), sbashBlobEngine(nullptr) {
  // The BLOB engine is looked up once and borrowed, so the table engine must have created it
  // before its fulltext indices. Without a parent the pointer stays nil and construction still
  // succeeds; a later bit operation then raises the key violation.
  if (aParent != nullptr && aParent->ParentFulltextIndexTableEngine() != nullptr)
    sbashBlobEngine = aParent->ParentFulltextIndexTableEngine()->ParentFulltextTableEngine()->BlobEngine();
}

// The transaction comes with each call and is independent of the one used at construction. The
// returned BLOB number is the reference that SetBit and ClearBit expect.
TzvBlobNr TzvSimpleBitArrayStorageHandlerTableEngine::CreateNew(TzvBaseTransaction* aTrans, uint32_t aBit) {
  TzvFtteEngineBlobs blobs(sbashBlobEngine, aTrans);
  return zvBitArrayCreateNew(blobs, aBit);
}

void TzvSimpleBitArrayStorageHandlerTableEngine::SetBit(TzvBaseTransaction* aTrans, TzvBlobNr aBitArrayRef,
                                                        uint32_t aBit) {
  TzvFtteEngineBlobs blobs(sbashBlobEngine, aTrans);
  zvBitArraySetBit(blobs, aBitArrayRef, aBit);
}

// Passes on the result of zvBitArrayClearBit: after true, aBitArrayRef no longer names a BLOB and
// must not be used again.
bool TzvSimpleBitArrayStorageHandlerTableEngine::ClearBit(TzvBaseTransaction* aTrans, TzvBlobNr aBitArrayRef,
                                                          uint32_t aBit) {
  TzvFtteEngineBlobs blobs(sbashBlobEngine, aTrans);
  return zvBitArrayClearBit(blobs, aBitArrayRef, aBit);
}

// ---- registration --------------------------------------------------------------------------------------------------

const TzvClassRef zvFulltextTableEngineClasses[18] = {
    &TzvFulltextTableEngine::zvClassInfo,
    &TzvFulltextIndexTableEngine::zvClassInfo,
    &TzvTokenExtractorHubTableEngine::zvClassInfo,
    &TzvFieldTokenExtractorTableEngine::zvClassInfo,
    &TzvTokenFilterHubTableEngine::zvClassInfo,
    &TzvWideCharSeparatorTokenFilterTableEngine::zvClassInfo,
    &TzvCategorySeparatorTokenFilterTableEngine::zvClassInfo,
    &TzvLowercaseLocaleMappingTokenFilterTableEngine::zvClassInfo,
    &TzvUppercaseLocaleMappingTokenFilterTableEngine::zvClassInfo,
    &TzvCustomLocaleMappingTokenFilterTableEngine::zvClassInfo,
    &TzvPreComposeFoldStringTokenFilterTableEngine::zvClassInfo,
    &TzvDecomposeFoldStringTokenFilterTableEngine::zvClassInfo,
    &TzvCustomFoldStringTokenFilterTableEngine::zvClassInfo,
    &TzvStringReplaceTokenFilterTableEngine::zvClassInfo,
    &TzvTokenIndexHubTableEngine::zvClassInfo,
    &TzvSimpleBitArrayStorageHandlerTableEngine::zvClassInfo,
    &TzvBitArrayTokenIndexTableEngine::zvClassInfo,
    &TzvMainIndexTokenIndexTableEngine::zvClassInfo,
};

// Registers all classes of the array or none. The array holds the classes with a factory and
// leaves out the family bases; a new concrete class needs an entry there, and the array size of 18
// must grow with it.
void zvseRegisterFulltextTableEngines() {
  size_t done = 0;
  try {
    for (; done < std::size(zvFulltextTableEngineClasses); ++done)
      TzvBaseRegisterableEngine::RegisterEngine(zvFulltextTableEngineClasses[done]);
  } catch (...) {
    // done is the position that failed, and that entry is not unregistered. If entry 5 throws, the
    // loop tests 5, lowers done to 4 and so removes entries 4 down to 0, the latest first.
    while (done-- > 0)
      TzvBaseRegisterableEngine::UnregisterEngine(zvFulltextTableEngineClasses[done]);
    throw;
  }
}

void zvseUnregisterFulltextTableEngines() {
  // Runs backwards, the reverse of registration. The index is unsigned, so the test and the
  // decrement are joined: i starts at 18, the body sees 17 to 0, and the loop ends without using a
  // wrapped value.
  for (size_t i = std::size(zvFulltextTableEngineClasses); i-- > 0;)
    TzvBaseRegisterableEngine::UnregisterEngine(zvFulltextTableEngineClasses[i]);
}
