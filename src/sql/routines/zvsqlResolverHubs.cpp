/*
 * Chains function resolvers into hubs that are resolvers themselves, so hubs can nest and a lookup
 * stops at the first resolver that finds the name. Each hub guards its list with its own recursive
 * lock, and every listing is recorded on both sides: the hub's fResolverList and the resolver's
 * fHubs. That back list gives the count by which BeforeFreeing decides whether a removed resolver
 * is still in use elsewhere. One process-wide hub is created on demand through an atomic pointer,
 * and database hubs put it at the front before each lookup.
 */
#include "zvsqlResolverHubs.h"

#include <algorithm>

#include "zvllException.h"

// ---------------------------------------------------------------------------------------------------------------
// TzvBaseResolverHub

TzvBaseResolverHub::TzvBaseResolverHub(TzvComponent* aOwner) : TzvBaseSqlFunctionResolver(aOwner) {
  SetName(u"TzvBaseResolverHub");
  SetDisplayCategory(u"Sql Engine");
}

// The list is emptied in BeforeFreeing, not here: FreesOnTeardown is virtual, and a destructor
// would no longer reach a derived override.
TzvBaseResolverHub::~TzvBaseResolverHub() = default;

TzvSqlAbstractFunc* TzvBaseResolverHub::LookupFunction(const TzvString& aFuncName, TzvSqlNode* aParent,
                                                       TzvBaseSqlFunctionResolver*& aStorage) {
  aStorage = nullptr;
  std::lock_guard<std::recursive_mutex> guard(fListLock);
  for (TzvBaseSqlFunctionResolver* resolver : fResolverList)
    if (TzvSqlAbstractFunc* func = resolver->LookupFunction(aFuncName, aParent, aStorage)) return func;
  // Cleared again because a resolver that found nothing may still have written to aStorage.
  aStorage = nullptr;
  return nullptr;
}

void TzvBaseResolverHub::LoadAllFunctions(TzvSqlDatabaseProxy* aDatabase) {
  std::lock_guard<std::recursive_mutex> guard(fListLock);
  // Checked under the lock, so two threads cannot both initialize. An override of Initialize has
  // to set fInitialized, or it runs again on each load.
  if (!fInitialized) Initialize();
  for (TzvBaseSqlFunctionResolver* resolver : fResolverList)
    resolver->LoadAllFunctions(aDatabase);
}

void TzvBaseResolverHub::LoadFromStorage(TzvSqlDatabaseProxy* aDatabase) {
  std::lock_guard<std::recursive_mutex> guard(fListLock);
  for (TzvBaseSqlFunctionResolver* resolver : fResolverList)
    resolver->LoadFromStorage(aDatabase);
  TzvBaseSqlFunctionResolver::LoadFromStorage(aDatabase);
}

void TzvBaseResolverHub::SaveToStorage(TzvSqlDatabaseProxy* aDatabase) {
  std::lock_guard<std::recursive_mutex> guard(fListLock);
  // The hub's own part goes first here but last in LoadFromStorage.
  TzvBaseSqlFunctionResolver::SaveToStorage(aDatabase);
  for (TzvBaseSqlFunctionResolver* resolver : fResolverList)
    resolver->SaveToStorage(aDatabase);
}

void TzvBaseResolverHub::IterateFunctions(const TzvBaseSqlFunctionIterator& anIterator) {
  std::lock_guard<std::recursive_mutex> guard(fListLock);
  for (TzvBaseSqlFunctionResolver* resolver : fResolverList)
    resolver->IterateFunctions(anIterator);
}

void TzvBaseResolverHub::IterateResolvers(const TzvBaseResolverIterator& anIterator) {
  std::lock_guard<std::recursive_mutex> guard(fListLock);
  for (TzvBaseSqlFunctionResolver* resolver : fResolverList) {
    // The callback runs with the list locked. It must not add or remove resolvers of this hub,
    // even though the recursive lock would let it, because that invalidates the loop's iterators.
    // A resolver listed in two nested hubs is reported twice.
    anIterator(resolver);
    if (auto* hub = dynamic_cast<TzvBaseResolverHub*>(resolver)) hub->IterateResolvers(anIterator);
  }
}

void TzvBaseResolverHub::AddResolver(TzvBaseSqlFunctionResolver* aResolver) {
  {
    std::lock_guard<std::recursive_mutex> guard(fListLock);
    if (std::find(fResolverList.begin(), fResolverList.end(), aResolver) != fResolverList.end()) return;
    // Lock order is the hub's list first, then the resolver's hub list, the same as in
    // RemoveListed. Reversing it in one place could deadlock.
    std::lock_guard<std::recursive_mutex> hubsGuard(aResolver->fHubsLock);
    // A resolver being freed has copied its hub list already: listing it now would outlive it.
    if (aResolver->fFreeing.load()) return;
    fResolverList.push_back(aResolver);
    aResolver->fHubs.push_back(this);
  }
  // Runs after both guards of the block are released. An engine the resolver already has is kept.
  if (aResolver->ServerEngine() == nullptr && ServerEngine() != nullptr) aResolver->SetServerEngine(ServerEngine());
}

void TzvBaseResolverHub::RemoveResolver(TzvBaseSqlFunctionResolver* aResolver) {
  // The count is not used: an explicit removal never frees the resolver, even when this was its
  // last hub.
  int32_t count = 0;
  if (!RemoveListed(aResolver, count)) throw EAssertionFailed(u"Assertion failed: resolver is not listed in the hub");
}

bool TzvBaseResolverHub::RemoveListed(TzvBaseSqlFunctionResolver* aResolver, int32_t& aHubCount) {
  std::lock_guard<std::recursive_mutex> guard(fListLock);
  const auto it = std::find(fResolverList.begin(), fResolverList.end(), aResolver);
  if (it == fResolverList.end()) return false;
  fResolverList.erase(it);
  std::lock_guard<std::recursive_mutex> hubsGuard(aResolver->fHubsLock);
  auto& hubs = aResolver->fHubs;
  const auto own = std::find(hubs.begin(), hubs.end(), this);
  if (own != hubs.end()) hubs.erase(own);
  // Hubs that still list the resolver. If two hubs list it, the first removal gives 1 and the
  // second gives 0.
  aHubCount = static_cast<int32_t>(hubs.size());
  return true;
}

void TzvBaseResolverHub::ListFirst(TzvBaseSqlFunctionResolver* aResolver) {
  std::lock_guard<std::recursive_mutex> guard(fListLock);
  if (!fResolverList.empty() && fResolverList.front() == aResolver) return;
  AddResolver(aResolver);
  const auto it = std::find(fResolverList.begin(), fResolverList.end(), aResolver);
  // Moves only this entry and keeps the order of the others: [A, B, S] becomes [S, A, B]. The
  // entry can be absent, since AddResolver refuses a resolver being freed.
  if (it != fResolverList.end()) std::rotate(fResolverList.begin(), it, it + 1);
}

int32_t TzvBaseResolverHub::ResolverCount() {
  std::lock_guard<std::recursive_mutex> guard(fListLock);
  return static_cast<int32_t>(fResolverList.size());
}

bool TzvBaseResolverHub::FreesOnTeardown(TzvBaseSqlFunctionResolver*) const {
  return true;
}

void TzvBaseResolverHub::BeforeFreeing() {
  // Starts from the front on each pass instead of iterating, because the lock is dropped before
  // Free and the list may change meanwhile.
  for (;;) {
    TzvBaseSqlFunctionResolver* resolver = nullptr;
    int32_t count = 0;
    {
      std::lock_guard<std::recursive_mutex> guard(fListLock);
      if (fResolverList.empty()) break;
      resolver = fResolverList.front();
      // Kept alive across the removal; a resolver already at count 0 is being destroyed and removes itself.
      const bool kept = resolver->TryAddReference();
      RemoveListed(resolver, count);
      // No reference was taken, so both Free and ReleaseReference must be skipped.
      if (!kept) continue;
    }
    if (count == 0 && FreesOnTeardown(resolver)) resolver->Free();
    resolver->ReleaseReference();
  }
}

// ---------------------------------------------------------------------------------------------------------------
// TzvServerWideResolverHub

TzvServerWideResolverHub::TzvServerWideResolverHub(TzvComponent* aOwner) : TzvBaseResolverHub(aOwner) {
  fSqlName = u"ServerWideResolver";
  fInternalFunctions = new TzvInternalSqlFunctionResolver();
  AddResolver(fInternalFunctions);
}

void TzvServerWideResolverHub::BeforeFreeing() {
  if (fInternalFunctions != nullptr) {
    TzvInternalSqlFunctionResolver* internal = fInternalFunctions;
    // Cleared before the free, so InternalFunctions answers null from here on and a repeated call
    // skips this block.
    fInternalFunctions = nullptr;
    int32_t count = 0;
    RemoveListed(internal, count);
    internal->Free();
  }
  TzvBaseResolverHub::BeforeFreeing();
}

// ---------------------------------------------------------------------------------------------------------------
// TzvDatabaseResolverHub

TzvDatabaseResolverHub::TzvDatabaseResolverHub(TzvComponent* aOwner) : TzvBaseResolverHub(aOwner) {
  AddResolver(sServerFunctionsHub());
}

TzvSqlAbstractFunc* TzvDatabaseResolverHub::LookupFunction(const TzvString& aFuncName, TzvSqlNode* aParent,
                                                           TzvBaseSqlFunctionResolver*& aStorage) {
  // Usually returns at once because the hub is already in front. If the global was cleared, this
  // creates a new hub and places it ahead of the stored routines.
  ListFirst(sServerFunctionsHub());
  return TzvBaseResolverHub::LookupFunction(aFuncName, aParent, aStorage);
}

bool TzvDatabaseResolverHub::FreesOnTeardown(TzvBaseSqlFunctionResolver* aResolver) const {
  return dynamic_cast<TzvServerWideResolverHub*>(aResolver) == nullptr;
}

// ---------------------------------------------------------------------------------------------------------------
// The server-wide hub

namespace {

std::atomic<TzvServerWideResolverHub*> gServerFunctionsHub{nullptr};

} // namespace

TzvServerWideResolverHub* sServerFunctionsHub() {
  if (TzvServerWideResolverHub* hub = gServerFunctionsHub.load(std::memory_order_acquire)) return hub;
  auto* created = new TzvServerWideResolverHub();
  created->SetDisplayName(u"SQL Function Resolver");
  TzvServerWideResolverHub* expected = nullptr;
  // Only one racing thread stores its hub. For a loser, expected now holds the winner's pointer,
  // so it frees its own and returns that one.
  if (!gServerFunctionsHub.compare_exchange_strong(expected, created, std::memory_order_acq_rel)) {
    created->Free();
    return expected;
  }
  return created;
}

void sServerFunctionsHubFree() {
  // The exchange hands the pointer to one caller only, so concurrent calls cannot free the hub
  // twice.
  if (TzvServerWideResolverHub* hub = gServerFunctionsHub.exchange(nullptr, std::memory_order_acq_rel)) hub->Free();
}
