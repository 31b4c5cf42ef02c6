// SQL functions served by managed (.NET) assemblies.
//
// An assembly offers its functions through a loader class of a fixed name ("Zorvane.UDFInterface.zvUDFLoader"); a
// resolver loads the assembly through the process's managed-code host (zvplClrHost.h) into an application domain of
// its own, asks the loader for its functions and registers each one under its SQL name. A call evaluates through the
// function class's instance, which one node holds for every caller (thread safety is the assembly's duty).
//
// Where assemblies come from. Only the assembly folder (the server setting "NetAssemblyFolder", by default
// "<executable folder>/SQLNetAssemblies") is ever loaded from: a bare file name is joined to it; a path naming a file
// inside it is taken as it stands; anything else (another absolute path, a relative path with a folder, "..", a NUL,
// a link that resolves outside the folder) is refused with "Can't load assembly" before the file is touched. Every
// load is logged with the file's path.
//
// The global .NET hub lists the assemblies the server loads at start-up (table "$SQL$ASSEMBLIES" of the system
// database) and is listed itself in the server-wide hub, so lookups there reach its functions. CREATE ASSEMBLY lists
// its resolver in the server-wide hub only: it is not saved and is gone after a restart.
//
// A status below 0 from any managed call is raised as EzvComLayerError carrying the managed message.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "zvplClrHost.h"
#include "zvsqlExceptions.h"
#include "zvsqlFunctionRegistry.h"
#include "zvsqlResolverHubs.h"

class TzvDataDictionary;

// The error of a failed managed call: the message is the managed one (or the status when there is none).
ZV_DECLARE_EXCEPTION(EzvComLayerError, EzvInternalSQLException);

// Raises EzvComLayerError for a status below 0.
void zvClrCheck(TzvplClrStatus aStatus);

// ---- the assembly folder ----

// The folder assemblies load from, without a trailing "/"; a relative setting lies below the executable's folder.
TzvString zvNetAssemblyFolder();
// Sets the folder (empty: back to the default "SQLNetAssemblies" beside the executable).
void zvSetNetAssemblyFolder(const TzvString& aFolder);
// The full path an assembly name stands for: a name without "/" lies in the assembly folder; any other is taken as
// it stands.
TzvString zvNetAssemblyFullPath(const TzvString& aName);
// Whether a full path may be loaded: it names a file inside the assembly folder, without ".." or NUL, and no link on
// the way leads outside the folder. Only the folder chain is looked at; the file is not opened.
bool zvNetAssemblyPathAllowed(const TzvString& aFullPath);
// Receives every log line of the assembly loads besides the server engine's log (tests; nil: none).
void zvSetNetAssemblyLogHook(std::function<void(const TzvString& aLine)> aHook);

// ---- the function node ----

class TzvDotNetUDFFunction : public TzvSqlBuiltinFunc {
public:
  explicit TzvDotNetUDFFunction(TzvSqlNode* aParent) : TzvSqlBuiltinFunc(aParent) {}
  ~TzvDotNetUDFFunction() override;

  // Keeps aAssembly, creates an instance of class aClassName from it as the function contract, and takes the
  // argument count and the kind of result type from the instance.
  virtual void LoadFunctionClass(const std::shared_ptr<IzvplClrAssembly>& aAssembly, const TzvString& aClassName);
  // What the instance answers for the arguments (the second managed argument nil); a failing status raises.
  void GetValue(IzvTypedVariantList* aArgs, TzvSqlNode* aOwner, TzvVariant& aResult, TzvSqlContext* aContext) override;

  IzvUdfFunction* NETUDFClass() const noexcept { return fNETUDFClass.Get(); }
  const std::shared_ptr<IzvplClrAssembly>& NetAssembly() const noexcept { return fNetAssembly; }

private:
  TzvRef<IzvUdfFunction> fNETUDFClass;
  std::shared_ptr<IzvplClrAssembly> fNetAssembly;
};

// ---- the resolvers ----

class TzvSQLDotNetResolver : public TzvMultiFunctionResolver {
public:
  ZV_CLASSINFO(TzvComponentClassInfo)
  // aOwner is not used: the hub that lists the resolver frees it.
  explicit TzvSQLDotNetResolver(TzvComponent* aOwner = nullptr);
  ~TzvSQLDotNetResolver() override;

  // A new, enabled entry with a .NET function node (aNewFunc is not used).
  TzvBaseSqlFunction* AddFunction(TzvSqlDatabaseProxy* aDatabase, const TzvString& aFuncName, bool aCanOverwrite,
                                  bool aStore, TzvSqlAbstractFunc* aNewFunc, TzvSqlFunctionType aType,
                                  const TzvString& aExample, const TzvString& aSyntax, const TzvString& aReference,
                                  const TzvString& aSource, const TzvString& aDescription) override;
  // True lists the resolver in the global .NET hub, false takes it out of there.
  void SetGlobalResolver(bool aValue) override;
  // Loads the assembly named by StorageInfo and registers its functions in the loader's order. Raises "Can't load
  // assembly" for a refused or unloadable file and EzvComLayerError for a failed managed call. The assembly and the
  // loader are let go on every path; each function node keeps its own reference to the assembly. Once loaded, later
  // calls (a hub passes the call on whenever a database opens) do nothing.
  void LoadAllFunctions(TzvSqlDatabaseProxy* aDatabase) override;
  bool Loaded() const noexcept { return fLoaded; }

  const TzvString& AssemblyName() const noexcept { return fAssembly; }
  // Stores the full path (zvNetAssemblyFullPath).
  void SetAssemblyName(const TzvString& aValue);
  // Held only while loading (tests check that they are let go).
  const std::shared_ptr<IzvplClrAssembly>& NetAssembly() const noexcept { return fNetAssembly; }
  const std::shared_ptr<IzvplClrLoader>& NETUDFLoader() const noexcept { return fNETUDFLoader; }
  const std::shared_ptr<IzvplClrDomain>& Domain() const noexcept { return fDomain; }

private:
  void LoadFunctions(TzvSqlDatabaseProxy* aDatabase);

  TzvString fAssembly;
  std::shared_ptr<IzvplClrAssembly> fNetAssembly;
  std::shared_ptr<IzvplClrDomain> fDomain;
  TzvComponent* fHub = nullptr; // not used
  std::shared_ptr<IzvplClrLoader> fNETUDFLoader;
  std::mutex fLoadLock;
  bool fLoaded = false;
};

// The class CREATE NET ASSEMBLY finds by name ("TzvAssemblyResolver_" + "NET").
class TzvAssemblyResolver_NET : public TzvSQLDotNetResolver {
public:
  ZV_CLASSINFO(TzvComponentClassInfo)
  using TzvSQLDotNetResolver::TzvSQLDotNetResolver;
};

// ---- the hubs ----

class TzvBaseSQLDotNetResolverHub : public TzvBaseResolverHub {
public:
  using TzvBaseResolverHub::TzvBaseResolverHub;
  // A new dictionary of "$SQL$ASSEMBLIES": Assembly WideString(100), SQLName WideString(100), Load Boolean,
  // Functions BLOB, all required, no index. The caller frees it.
  virtual TzvDataDictionary* CreateStorageDictionary();
};

inline constexpr char16_t zvcNetAssembliesTable[] = u"$SQL$ASSEMBLIES";

class TzvGlobalSQLDotNetResolverHub : public TzvBaseSQLDotNetResolverHub {
public:
  // Lists itself in the server-wide hub.
  explicit TzvGlobalSQLDotNetResolverHub(TzvComponent* aOwner = nullptr);

  // SetupStorage, LoadFromStorage, then marks the hub initialised.
  void Initialize() override;
  // Builds "$SQL$ASSEMBLIES" when the system database is there and the table is missing.
  void SetupStorage(TzvSqlDatabaseProxy* aDatabase);
  // Frees the listed resolvers, then loads one per stored row; a row that fails (missing or refused file, failed
  // managed call, damaged value) is skipped and logged. Nothing without a system database.
  void LoadFromStorage(TzvSqlDatabaseProxy* aDatabase) override;
  // Replaces the rows by one per listed resolver with its enabled map. Nothing without a system database.
  void SaveToStorage(TzvSqlDatabaseProxy* aDatabase) override;

protected:
  void BeforeFreeing() override;
};

// The one global .NET hub (nil outside unit start and end).
TzvGlobalSQLDotNetResolverHub* zvGlobalSQLDotNetResolverHub();

// Unit start: registers TzvAssemblyResolver_NET in the process's class registry and makes the global .NET hub (or
// lists it again in a server-wide hub made anew). Unit end: frees the hub.
void zvsqlFunctionsNETStart();
void zvsqlFunctionsNETEnd();
