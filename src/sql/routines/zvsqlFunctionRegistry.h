// The function registry: resolvers answer a function node for a name; hubs (zvsqlResolverHubs.h) ask their
// resolvers in order. This unit holds the registered entry, the resolver base, the function storages (the sorted
// multi-function list, the built-in functions' internal resolver) and the resolvers of a database's stored routines
// and triggers.
//
// Lifetimes. A resolver is a component with a count of its own: one reference is its owner's, and walks that must
// keep it (RemoveFromHubs, a hub's teardown) take a temporary one. Free gives the owner's reference back after
// removing the resolver from every hub; freeing twice does nothing. An entry (TzvBaseSqlFunction) is
// reference-counted: the resolver's list holds one reference and every node handed out by a lookup another, which
// the caller gives back with TzvSqlAbstractFunc::Release; the entry frees its node with itself.
//
// Locks. A hub's resolver list and a resolver's hub list are re-entrant monitors, always taken in that order (hub,
// then resolver). The function list of a multi-function resolver has a reader/writer lock: lookups read, adding and
// deleting entries write. A stored-routine lookup takes the database's dictionary lock inside the hub's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "zvllComponent.h"
#include "zvllStringList.h"
#include "zvsqlAbstractFunc.h"

class TzvBaseResolverHub;
class TzvBaseSqlFunctionResolver;
class TzvSqlDatabaseProxy;
class TzvSqlPSMDictionary;

// The kind of a resolver's functions (stored and shown; order fixed).
enum class TzvSqlFunctionType : int32_t { zvsft_Internal = 0, zvsft_NET = 1, zvsft_Stored = 2, zvsft_Script = 3 };
// "Internal", ".NET Assembly", "STORED PROCEDURES", "SCRIPT Assembly".
TzvString zvSqlFunctionTypeStr(TzvSqlFunctionType aType);

// The calling contract of external function implementations. Every operation answers 0 on success; a failure
// inside becomes a non-zero code, never an exception.
inline constexpr TzvGuid IID_IzvUdfFunction{
    0x01BE2275, 0xF8E8, 0x46D2, {0x8E, 0x02, 0xB4, 0xBB, 0x16, 0x23, 0x60, 0xFF}};
inline constexpr int32_t zvUdfFailure = -1;
class IzvUdfFunction : public virtual IzvInterface {
public:
  virtual int32_t GetReturnTypeType(TzvSqlReturnTypeType& aValue) = 0;
  virtual int32_t GetDescription(TzvString& aValue) = 0;
  virtual int32_t GetExample(TzvString& aValue) = 0;
  virtual int32_t GetSource(TzvString& aValue) = 0;
  virtual int32_t GetImplementationDetail(TzvString& aValue) = 0;
  virtual int32_t GetFunctionName(TzvString& aValue) = 0;
  virtual int32_t GetSyntax(TzvString& aValue) = 0;
  virtual int32_t GetFunctionType(int32_t& aValue) = 0;
  virtual int32_t GetArgCount(int32_t& aValue) = 0;
  virtual int32_t GetValue(IzvInterface* aArgs, IzvInterface* aSecond, TzvVariant& aResult) = 0;
};

// A registered function: its texts, its node (owned) and the resolver that lists it.
class TzvBaseSqlFunction : public TzvInterfacedObject, public IzvUdfFunction {
public:
  TzvBaseSqlFunction(TzvBaseSqlFunctionResolver* aStorage, TzvSqlAbstractFunc* aSqlFunction, const TzvString& aExample,
                     const TzvString& aSyntax, const TzvString& aImplementationDetail, const TzvString& aDescription,
                     const TzvString& aFunctionName);
  ~TzvBaseSqlFunction() override;

  int32_t GetReturnTypeType(TzvSqlReturnTypeType& aValue) override;
  int32_t GetDescription(TzvString& aValue) override;
  int32_t GetExample(TzvString& aValue) override;
  int32_t GetSource(TzvString& aValue) override;
  int32_t GetImplementationDetail(TzvString& aValue) override;
  int32_t GetFunctionName(TzvString& aValue) override;
  int32_t GetSyntax(TzvString& aValue) override;
  int32_t GetFunctionType(int32_t& aValue) override;
  int32_t GetArgCount(int32_t& aValue) override;
  int32_t GetValue(IzvInterface* aArgs, IzvInterface* aSecond, TzvVariant& aResult) override;

  // The texts, read directly.
  virtual TzvString SourceText() const { return FSource; }
  virtual TzvString Description() const { return FDescription; }
  virtual TzvString Example() const { return FExample; }
  virtual TzvString ImplementationDetail() const { return fImplementationDetail; }
  virtual TzvString FunctionName() const { return FFunctionName; }
  virtual TzvString Syntax() const { return FSyntax; }

  TzvSqlAbstractFunc* SqlFunction() const noexcept { return fSqlFunction; }
  TzvBaseSqlFunctionResolver* Storage() const noexcept { return FStorage; }
  bool Enabled() const noexcept { return fEnabled.load(std::memory_order_relaxed); }
  void SetEnabled(bool aValue) noexcept { fEnabled.store(aValue, std::memory_order_relaxed); }

protected:
  // Runs aWork and turns an exception into zvUdfFailure.
  static int32_t Guarded(const std::function<void()>& aWork) noexcept;

  TzvString FDescription;
  TzvString FFunctionName;
  TzvSqlAbstractFunc* fSqlFunction;
  TzvString fImplementationDetail;
  TzvString FExample;
  TzvString FSyntax;
  TzvString FSource;
  TzvBaseSqlFunctionResolver* FStorage;
  std::atomic<bool> fEnabled{false};
};

using TzvBaseSqlFunctionIterator = std::function<void(TzvBaseSqlFunction* aEntry)>;
using TzvBaseResolverIterator = std::function<void(TzvBaseSqlFunctionResolver* aResolver)>;

class TzvBaseSqlFunctionResolver : public TzvComponent {
public:
  explicit TzvBaseSqlFunctionResolver(TzvComponent* aOwner = nullptr);
  ~TzvBaseSqlFunctionResolver() override;

  // Removes the resolver from every hub, then gives back the owner's reference. A second call does nothing.
  void Free() override;
  // Forgets a server engine that unlinks.
  void HandleNotification(TzvComponent* aSender, TzvNotifyOp aNotifyOp, void* aData) override;

  // ---- virtual operations added, in slot order ----
  virtual void SetGlobalResolver(bool aValue);
  virtual void SetServerEngine(TzvComponent* aEngine);
  // The node registered under aFuncName (aParent owns a node created for the call) and the resolver that answered;
  // nil and nil when none. The caller gives a node back with TzvSqlAbstractFunc::Release.
  virtual TzvSqlAbstractFunc* LookupFunction(const TzvString& aFuncName, TzvSqlNode* aParent,
                                             TzvBaseSqlFunctionResolver*& aStorage);
  virtual void SaveToStorage(TzvSqlDatabaseProxy* aDatabase);
  virtual void LoadFromStorage(TzvSqlDatabaseProxy* aDatabase);
  virtual void LoadAllFunctions(TzvSqlDatabaseProxy* aDatabase);
  // A stored procedure's or function's tree under aOwner, nil when none (aQuiet) or the not-found error.
  virtual TzvSqlRootNode* LoadProcedure(TzvSqlDatabaseProxy* aDatabase, const TzvString& aProcName, bool aQuiet,
                                        TzvSqlNode* aOwner);
  virtual void IterateFunctions(const TzvBaseSqlFunctionIterator& anIterator);

  // ---- properties ----
  bool GlobalResolver() const noexcept { return fGlobalResolver; }
  TzvComponent* ServerEngine() const noexcept { return fServerEngine; }
  TzvSqlDatabaseProxy* Database() const noexcept { return FDatabase; }
  void SetDatabase(TzvSqlDatabaseProxy* aDatabase) noexcept { FDatabase = aDatabase; }
  // fSqlName when set, else FStorageInfo without its file extension.
  TzvString SqlName() const;
  void SetSqlName(const TzvString& aName) { fSqlName = aName; }
  TzvSqlFunctionType FunctionType() const noexcept { return fFunctionType; }
  TzvString FunctionTypeStr() const { return zvSqlFunctionTypeStr(fFunctionType); }
  const TzvString& StorageInfo() const noexcept { return FStorageInfo; }
  void SetStorageInfo(const TzvString& aValue) { FStorageInfo = aValue; }
  const TzvString& UIName() const noexcept { return FUIName; }
  bool CanRemove() const noexcept { return fCanRemove; }
  bool ShowUI() const noexcept { return fShowUI; }
  // The number of hubs listing the resolver.
  int32_t HubCount();
  // Removes the resolver from every hub that lists it.
  void RemoveFromHubs();

  // ---- lifetime (see the unit comment) ----
  void AddReference() noexcept { fRefs.fetch_add(1, std::memory_order_relaxed); }
  // A reference unless the resolver is already gone (count 0).
  bool TryAddReference() noexcept;
  void ReleaseReference();

protected:
  // Work of Free before the owner's reference goes (hubs empty their list here).
  virtual void BeforeFreeing() {}

  TzvComponent* fServerEngine = nullptr;
  TzvSqlFunctionType fFunctionType = TzvSqlFunctionType::zvsft_Internal;
  TzvString fSqlName;
  TzvString FStorageInfo;
  TzvString FUIName;
  bool fCanRemove = true;
  TzvSqlDatabaseProxy* FDatabase = nullptr;
  bool fShowUI = false;
  bool fGlobalResolver = false;

private:
  friend class TzvBaseResolverHub;
  friend class TzvServerWideResolverHub;

  std::recursive_mutex fHubsLock;
  std::vector<TzvBaseResolverHub*> fHubs;
  std::atomic<int32_t> fRefs{1};
  std::atomic<bool> fFreeing{false};
};

// A resolver that stores functions.
class TzvBaseFunctionStorage : public TzvBaseSqlFunctionResolver {
public:
  using TzvBaseSqlFunctionResolver::TzvBaseSqlFunctionResolver;

  // The entry registered (nil when the storage keeps no entries); see the derived classes.
  virtual TzvBaseSqlFunction* AddFunction(TzvSqlDatabaseProxy* aDatabase, const TzvString& aFuncName,
                                          bool aCanOverwrite, bool aStore, TzvSqlAbstractFunc* aNewFunc,
                                          TzvSqlFunctionType aType, const TzvString& aExample, const TzvString& aSyntax,
                                          const TzvString& aReference, const TzvString& aSource,
                                          const TzvString& aDescription) = 0;
  virtual void DeleteFunction(TzvSqlDatabaseProxy* aDatabase, const TzvString& aFuncName) = 0;
};

// Functions in a list sorted by name (case ignored); lookups are binary searches.
class TzvMultiFunctionResolver : public TzvBaseFunctionStorage {
public:
  explicit TzvMultiFunctionResolver(TzvComponent* aOwner = nullptr);
  ~TzvMultiFunctionResolver() override;

  TzvSqlAbstractFunc* LookupFunction(const TzvString& aFuncName, TzvSqlNode* aParent,
                                     TzvBaseSqlFunctionResolver*& aStorage) override;
  void IterateFunctions(const TzvBaseSqlFunctionIterator& anIterator) override;
  // A new entry starts disabled. A listed name returns the listed entry unchanged and frees aNewFunc.
  TzvBaseSqlFunction* AddFunction(TzvSqlDatabaseProxy* aDatabase, const TzvString& aFuncName, bool aCanOverwrite,
                                  bool aStore, TzvSqlAbstractFunc* aNewFunc, TzvSqlFunctionType aType,
                                  const TzvString& aExample, const TzvString& aSyntax, const TzvString& aReference,
                                  const TzvString& aSource, const TzvString& aDescription) override;
  // "Function %s does not exist" for a name not listed; with aDatabase the stored function is dropped too.
  void DeleteFunction(TzvSqlDatabaseProxy* aDatabase, const TzvString& aFuncName) override;

  // ---- virtual operations added ----
  virtual void EnableAll();
  virtual void DisableAll();
  // Clears aList and adds "NAME=1" or "NAME=0" per entry in name order.
  virtual void GetEnabledMap(TzvStringList& aList);
  // An entry is enabled exactly when aList gives "1" for its name.
  virtual void SetEnabledMap(const TzvStringList& aList);

  // The entry of a name (a reference taken), nil when not listed. Tests and the settings page.
  TzvRef<TzvBaseSqlFunction> FindEntry(const TzvString& aFuncName);
  int32_t FunctionCount();

private:
  // Index of the first key not below aKey.
  size_t LowerBound(const TzvString& aKey) const;

  std::shared_mutex fListLock;
  // (upper-case name, entry): sorted by key.
  std::vector<std::pair<TzvString, TzvRef<TzvBaseSqlFunction>>> fFunctionList;
};

// The built-in functions: "Zorvane Core", "InternalStorage", "(Internal)", not removable.
class TzvInternalSqlFunctionResolver : public TzvMultiFunctionResolver {
public:
  explicit TzvInternalSqlFunctionResolver(TzvComponent* aOwner = nullptr);

  using TzvInternalFunctionAdder = std::function<TzvBaseSqlFunction*(
      TzvSqlDatabaseProxy* aDatabase, const TzvString& aFuncName, TzvSqlAbstractFunc* aNewFunc)>;
  using TzvInternalFunctionDeleter = std::function<void(TzvSqlDatabaseProxy* aDatabase, const TzvString& aFuncName)>;
  TzvInternalFunctionAdder GetInternalFunctionAdder();
  TzvInternalFunctionDeleter GetInternalFunctionDeleter();
  // AddFunction without overwriting or storing, type internal, empty texts; the entry is enabled.
  TzvBaseSqlFunction* AddInternalFunction(TzvSqlDatabaseProxy* aDatabase, const TzvString& aFuncName,
                                          TzvSqlAbstractFunc* aNewFunc);
  void DeleteInternalFunction(TzvSqlDatabaseProxy* aDatabase, const TzvString& aFuncName);
};

// The stored functions and procedures of one database (Database set by the dictionary): every lookup reads the
// stored tree afresh and hands the caller a new tree it owns.
class TzvStoredProcsResolver : public TzvBaseFunctionStorage {
public:
  explicit TzvStoredProcsResolver(TzvComponent* aOwner = nullptr);

  TzvSqlAbstractFunc* LookupFunction(const TzvString& aFuncName, TzvSqlNode* aParent,
                                     TzvBaseSqlFunctionResolver*& aStorage) override;
  // Under the dictionary lock: a procedure of the name (a root node that is no function), else a function, else nil
  // (aQuiet) or "A stored procedure with the name %s does not exist". The lock is released on every path.
  TzvSqlRootNode* LoadProcedure(TzvSqlDatabaseProxy* aDatabase, const TzvString& aProcName, bool aQuiet,
                                TzvSqlNode* aOwner) override;
  // With aStore, StoreGlobalFunction; nil in every case.
  TzvBaseSqlFunction* AddFunction(TzvSqlDatabaseProxy* aDatabase, const TzvString& aFuncName, bool aCanOverwrite,
                                  bool aStore, TzvSqlAbstractFunc* aNewFunc, TzvSqlFunctionType aType,
                                  const TzvString& aExample, const TzvString& aSyntax, const TzvString& aReference,
                                  const TzvString& aSource, const TzvString& aDescription) override;
  // Drops the stored function when aDatabase is given.
  void DeleteFunction(TzvSqlDatabaseProxy* aDatabase, const TzvString& aFuncName) override;

  // Store a node tree: the begin call gives a stream, the writer fills it, the end call stores it, also after a
  // failed write (which then reaches the caller). Functions and procedures run under the caller's dictionary lock;
  // StoreTrigger takes it itself.
  virtual void StoreGlobalFunction(TzvSqlDatabaseProxy* aDatabase, const TzvString& aFuncName, bool aCanOverwrite,
                                   TzvSqlNode* aNode, const TzvString& aSource, const TzvString& aDescription);
  void StoreProcedure(TzvSqlDatabaseProxy* aDatabase, const TzvString& aProcName, bool aCanOverwrite, TzvSqlNode* aNode,
                      const TzvString& aSource, const TzvString& aDescription);
  void StoreTrigger(TzvSqlDatabaseProxy* aDatabase, const TzvString& aTriggerName, bool aCanOverwrite,
                    TzvSqlNode* aNode, const TzvString& aSource, const TzvString& aDescription,
                    const TzvString& aTargetTableName);
  void DeleteProcedure(TzvSqlDatabaseProxy* aDatabase, const TzvString& aProcName);
  void DeleteTrigger(TzvSqlDatabaseProxy* aDatabase, const TzvString& aTriggerName);

  // The dictionary that made the resolver: it serves calls for Database, whose own proxy may have none.
  void SetDictionary(TzvSqlPSMDictionary* aDictionary) noexcept { fDictionary = aDictionary; }
  // The dictionary of aDatabase: the proxy's, else the one that made the resolver.
  TzvSqlPSMDictionary* DictionaryOf(TzvSqlDatabaseProxy* aDatabase) const;

private:
  TzvSqlPSMDictionary* fDictionary = nullptr;
};

// The database's trigger store.
class TzvTriggerResolver : public TzvStoredProcsResolver {
public:
  using TzvStoredProcsResolver::TzvStoredProcsResolver;
};
