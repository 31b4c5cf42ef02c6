// Resolver hubs: a hub asks its resolvers in list order and the first answer wins. The server-wide hub (one per
// process, created on first use) lists the internal resolver of the built-in functions first, then the global
// resolvers; a per-database hub lists the server-wide hub first and the database's stored-routine resolver second,
// so no stored function can replace a built-in one.
//
// A hub does not own its resolvers outright: its teardown removes each one still listed and frees it when no other
// hub lists it any more. A per-database hub removes the server-wide hub first (which survives every database); the
// server-wide hub removes and frees its internal resolver first.
#pragma once

#include "zvsqlFunctionRegistry.h"

class TzvBaseResolverHub : public TzvBaseSqlFunctionResolver {
public:
  explicit TzvBaseResolverHub(TzvComponent* aOwner = nullptr);
  ~TzvBaseResolverHub() override;

  // Walks of the list, each under the hub's list lock from start to end.
  TzvSqlAbstractFunc* LookupFunction(const TzvString& aFuncName, TzvSqlNode* aParent,
                                     TzvBaseSqlFunctionResolver*& aStorage) override;
  void LoadAllFunctions(TzvSqlDatabaseProxy* aDatabase) override;
  void LoadFromStorage(TzvSqlDatabaseProxy* aDatabase) override;
  void SaveToStorage(TzvSqlDatabaseProxy* aDatabase) override;
  void IterateFunctions(const TzvBaseSqlFunctionIterator& anIterator) override;

  // ---- virtual operations added ----
  virtual void Initialize() { fInitialized = true; }
  // Each resolver in order; a nested hub is reported, then walked the same way.
  virtual void IterateResolvers(const TzvBaseResolverIterator& anIterator);

  // Appends a resolver not yet listed (a resolver being freed is not added); one without a server engine gets the
  // hub's.
  void AddResolver(TzvBaseSqlFunctionResolver* aResolver);
  // The resolver must be listed (an internal assertion error otherwise).
  void RemoveResolver(TzvBaseSqlFunctionResolver* aResolver);
  bool Initialized() const noexcept { return fInitialized; }
  int32_t ResolverCount();

protected:
  void BeforeFreeing() override;
  // Lists aResolver first (moving it there when listed further down).
  void ListFirst(TzvBaseSqlFunctionResolver* aResolver);
  // Whether the teardown frees a resolver whose last hub this was (the server-wide hub is never freed this way).
  virtual bool FreesOnTeardown(TzvBaseSqlFunctionResolver* aResolver) const;

  // Removes aResolver when listed; answers whether it was, and its hub count afterwards in aHubCount.
  bool RemoveListed(TzvBaseSqlFunctionResolver* aResolver, int32_t& aHubCount);

private:
  friend class TzvBaseSqlFunctionResolver;

  bool fInitialized = false;
  std::recursive_mutex fListLock;
  std::vector<TzvBaseSqlFunctionResolver*> fResolverList;
};

class TzvServerWideResolverHub : public TzvBaseResolverHub {
public:
  // Creates the internal resolver and lists it first.
  explicit TzvServerWideResolverHub(TzvComponent* aOwner = nullptr);

  TzvInternalSqlFunctionResolver* InternalFunctions() const noexcept { return fInternalFunctions; }

protected:
  void BeforeFreeing() override;

private:
  TzvInternalSqlFunctionResolver* fInternalFunctions = nullptr;
};

class TzvDatabaseResolverHub : public TzvBaseResolverHub {
public:
  // Lists the server-wide hub first.
  explicit TzvDatabaseResolverHub(TzvComponent* aOwner = nullptr);

  // Lists the current server-wide hub first again when it was freed and made anew since, then walks the list.
  TzvSqlAbstractFunc* LookupFunction(const TzvString& aFuncName, TzvSqlNode* aParent,
                                     TzvBaseSqlFunctionResolver*& aStorage) override;

protected:
  bool FreesOnTeardown(TzvBaseSqlFunctionResolver* aResolver) const override;
};

// The server-wide hub, created on the first call (racing first calls get one hub).
TzvServerWideResolverHub* sServerFunctionsHub();
// Frees the server-wide hub and clears the global.
void sServerFunctionsHubFree();
