// The server engine component and its alias handlers.
//
// TzvServerEngine owns the process's block cache (created at initialisation, freed at deactivation), the registry of
// open folders, the two lists of inactive folders and inactive root tables (oldest first) and the cleanup thread that
// closes what has stayed inactive too long, its alias handler and the link to the SQL engine. Folders and root
// tables keep the lists themselves through the list operations below (zvsrServerFolder, zvsrServerTable).
//
// The alias handler maps alias names (compared without regard to case) to folder paths. It serves the trusted
// configuration as well as client sessions and does not confine paths itself: the session layer confines client
// paths, and only administrators may change aliases.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "zvllComponent.h"
#include "zvllLockedFuncs.h"
#include "zvllSync.h"
#include "zvllThread.h"
#include "zvsdServerEngine.h"
#include "zvsdServerObjects.h"

class TzvBufferManager;
class TzvBaseSqlEngine;
class TzvServerFolder;
class TzvServerRootTable;
class TzvAbstractSession;

ZV_DECLARE_COMPONENT_EXCEPTION(EzvServerEngineException, EzvStateComponentException);
ZV_DECLARE_COMPONENT_EXCEPTION(EzvAliasHandlerException, EzvComponentException);

// ---- options ---------------------------------------------------------------------------------------------------------

enum class TzvServerEngineOption : uint8_t {
  seoReadOnly = 0,
  seoForceFailSafe,
  seoCloseInactiveFolders,
  seoCloseInactiveTables,
  seoInMemOnly,
  seoIsSecure,
  seoVerifyTableNames,
  seoCloseAllWhenInactive,
  seoKeepSessionStats,
};
inline constexpr int zvServerEngineOptionCount = 9;

// A set of engine options, bit k standing for ordinal k (the stored "Options" mask).
class TzvServerEngineOptions {
public:
  constexpr TzvServerEngineOptions() noexcept = default;
  constexpr TzvServerEngineOptions(std::initializer_list<TzvServerEngineOption> aOptions) noexcept {
    for (auto o : aOptions) Include(o);
  }
  static constexpr TzvServerEngineOptions FromMask(uint16_t aMask) noexcept {
    TzvServerEngineOptions r;
    r.fBits = static_cast<uint16_t>(aMask & ((1u << zvServerEngineOptionCount) - 1));
    return r;
  }
  constexpr bool Has(TzvServerEngineOption aOption) const noexcept {
    return (fBits >> static_cast<int>(aOption)) & 1u;
  }
  constexpr void Include(TzvServerEngineOption aOption) noexcept {
    fBits = static_cast<uint16_t>(fBits | (1u << static_cast<int>(aOption)));
  }
  constexpr void Exclude(TzvServerEngineOption aOption) noexcept {
    fBits = static_cast<uint16_t>(fBits & ~(1u << static_cast<int>(aOption)));
  }
  constexpr uint16_t Mask() const noexcept { return fBits; }
  constexpr bool operator==(const TzvServerEngineOptions&) const noexcept = default;

private:
  uint16_t fBits = 0;
};

// The enumeration name of an option ("seoReadOnly" ..).
TzvString zvServerEngineOptionName(TzvServerEngineOption aOption);
// The option of an enumeration name (ASCII case ignored); false for unknown or empty names.
bool zvServerEngineOptionByName(const TzvString& aName, TzvServerEngineOption& aOption);

// ---- the process-wide journal engine class ---------------------------------------------------------------------------

// The journal engine class folders use for fail-safe transactions; nil for none. Set by the engine's
// "JournalEngineClass" setting.
TzvClassRef zvJournalEngineClass() noexcept;
void zvSetJournalEngineClass(TzvClassRef aClass) noexcept;
// The name of the current class, "" for none.
TzvString zvJournalEngineClassName();

// ---- sizing helpers --------------------------------------------------------------------------------------------------

// The block cache limit in MB for a machine of aTotalPhysBytes: max(half, total - max(2048, total * 2 div 10)).
int64_t zvComputeCacheLimitMB(uint64_t aTotalPhysBytes) noexcept;
// The temporary store size in MB: min(limit * 10, available div 3 MB, largest file div 3 MB); a largest file of 0
// (unknown or unlimited) leaves its term out.
int64_t zvComputeTempStoreSizeMB(int64_t aLimitMB, uint64_t aAvailableBytes, int64_t aLargestFileBytes) noexcept;
// The system's temporary folder: $TMPDIR when it is an absolute path, else "/tmp".
TzvString zvSystemTempFolder();

// ---- alias handlers --------------------------------------------------------------------------------------------------

// One stored alias.
class TzvAliasItem : public TzvObject {
public:
  TzvString Path;
};

class TzvBaseAliasHandler : public TzvComponent {
public:
  ZV_CLASSINFO(TzvComponentClassInfo)
  explicit TzvBaseAliasHandler(TzvComponent* aOwner = nullptr) : TzvComponent(aOwner) {}

  virtual void Clear() = 0;
  virtual TzvResult Add(const TzvString& aAlias, const TzvString& aPath, bool aEnforce) = 0;
  virtual TzvResult Delete(const TzvString& aAlias) = 0;
  virtual TzvResult Modify(const TzvString& aAlias, const TzvString& aNewName, const TzvString& aNewPath,
                           bool aEnforce) = 0;
  // Appends one descriptor per alias, names ascending without regard to case.
  virtual TzvResult GetList(std::vector<std::unique_ptr<TzvAliasDescriptor>>& aList) = 0;
  virtual TzvResult GetPath(const TzvString& aAlias, TzvString& aPath) = 0;
  bool IsAlias(const TzvString& aAlias);

  void GetConfigSettings(TzvBaseSettings& aSettings) override;
  // "Aliases": name=path pairs, each followed by ";".
  void SaveConfig(TzvBaseComponentConfiguration& aConfig) override;
  // Invalid names are skipped and missing folders only warned about; both go to the configuration's error text
  // (LastConfigErrors here).
  void LoadConfig(TzvBaseComponentConfiguration& aConfig) override;
  void SaveSettingsToStream(TzvWriter& aWriter) override;
  void LoadSettingsFromStream(TzvReader& aReader) override;

  const TzvString& LastConfigErrors() const noexcept { return ahConfigErrors; }

private:
  TzvString ahConfigErrors;
};

// Keeps the aliases in memory, guarded by the component's dependents-list lock (re-entrant; Modify re-enters it).
class TzvSimpleAliasHandler : public TzvBaseAliasHandler {
public:
  ZV_CLASSINFO(TzvComponentClassInfo)
  explicit TzvSimpleAliasHandler(TzvComponent* aOwner = nullptr) : TzvBaseAliasHandler(aOwner) {}
  ~TzvSimpleAliasHandler() override;

  void Clear() override;
  TzvResult Add(const TzvString& aAlias, const TzvString& aPath, bool aEnforce) override;
  TzvResult Delete(const TzvString& aAlias) override;
  TzvResult Modify(const TzvString& aAlias, const TzvString& aNewName, const TzvString& aNewPath,
                   bool aEnforce) override;
  TzvResult GetList(std::vector<std::unique_ptr<TzvAliasDescriptor>>& aList) override;
  TzvResult GetPath(const TzvString& aAlias, TzvString& aPath) override;

private:
  struct TzvAliasLess {
    bool operator()(const TzvString& a, const TzvString& b) const noexcept;
  };
  std::map<TzvString, std::unique_ptr<TzvAliasItem>, TzvAliasLess> sahList;
};

// Creates aPath and its missing parents: 0, or 9219 when that fails (an empty path fails too).
TzvResult zvEnforceAliasFolder(const TzvString& aPath);

// ---- the engine ------------------------------------------------------------------------------------------------------

class TzvServerEngine : public TzvBaseServerEngine {
public:
  ZV_CLASSINFO(TzvComponentClassInfo)
  explicit TzvServerEngine(TzvComponent* aOwner = nullptr);
  ~TzvServerEngine() override;

  // Registration in the component class registry.
  static void RegisterClasses();
  static void UnregisterClasses();

  // --- introduced ---
  virtual TzvBaseAliasHandler* seCreateAliasHandler();
  // Creates the session object (a TzvServerSession); seSessionOpenPrim answers 12289 when this gives none.
  virtual TzvAbstractSession* seCreateSession(const TzvString& aUserName, const TzvString& aPassword,
                                              const TzvString& aConnectedFrom, uint32_t aTimeout,
                                              int32_t aClientVersion);
  virtual TzvResult seSessionOpenPrim(TzvAbstractSession*& aSession, const TzvString& aUserName,
                                      const TzvString& aPassword, const TzvString& aConnectedFrom, uint32_t aTimeout,
                                      int32_t aClientVersion);

  // --- overrides ---
  void HandleNotification(TzvComponent* aSender, TzvNotifyOp aNotifyOp, void* aData) override;
  void LoadConfig(TzvBaseComponentConfiguration& aConfig) override;
  void GetStatsCaptions(TzvStringList& aList) override;
  void GetStatsValues(TzvStringList& aList) override;
  TzvString GetDisplayOnlyValue(const TzvString& aValueName) override;
  void GetConfigSettings(TzvBaseSettings& aSettings) override;
  void SaveConfig(TzvBaseComponentConfiguration& aConfig) override;
  void LoadSettingsFromStream(TzvReader& aReader) override;
  void SaveSettingsToStream(TzvWriter& aWriter) override;
  bool IsDependentOn(TzvComponent* aOther) override;
  void scInitialize() override;
  void scDeactivate() override;
  void scStarting() override;
  void scStopping() override;
  const TzvComponentExceptionClass* bseGetExceptionClass() override;
  TzvGuid bseGetServerGuid() override { return seServerGuid; }
  TzvString bseGetServerName() override { return seServerName; }
  int32_t CreateInstanceByName(TzvAbstractServerObject* aSession, const TzvString& aName, const TzvGuid& aClassID,
                               IzvInterface* aOuter, TzvInterfaceID aInterfaceID,
                               TzvRef<IzvInterface>& aInterface) override;
  void LastSessionClosed() override;
  bool bseKeepSessionStats() override { return seOptions.Has(TzvServerEngineOption::seoKeepSessionStats); }
  bool IsSecureServer() override { return seOptions.Has(TzvServerEngineOption::seoIsSecure); }
  TzvResult SessionOpenEx(TzvAbstractSession*& aSession, const TzvString& aUserName, const TzvString& aPassword,
                          const TzvString& aConnectedFrom, uint32_t aTimeout, int32_t aClientVersion) override;

  // Renames the engine and its alias handler (engine name + "_AliasHandler", empty with an empty name).
  void SetName(const TzvString& aName) override;

  // --- properties ---
  const TzvString& ServerNameProp() const { return seServerName; }
  void SetServerName(const TzvString& aValue);
  int32_t MaxRAM() const noexcept { return seMaxRAM; }
  void SetMaxRAM(int32_t aValue);
  const TzvString& TempStorePath() const { return seTempStorePath; }
  // The folders clients may open databases in (and below): absolute paths separated by ";"; empty for the
  // engine's default data folder (zvsrServerSession).
  const TzvString& DataFolders() const { return seDataFolders; }
  void SetDataFolders(const TzvString& aValue) {
    seDataFolders = aValue;
    seApplyBlobFileFolder();
  }
  // The folder external files of file BLOBs are confined to (setting "BlobFileFolder"). It is used only while it
  // neither contains nor lies in a data folder (the configured ones and every folder the engine opened); otherwise,
  // and while it is empty, file BLOBs are refused (15440), so that no client can name a table's own files.
  const TzvString& BlobFileFolder() const noexcept { return seBlobFileFolder; }
  void SetBlobFileFolder(const TzvString& aValue) {
    seBlobFileFolder = aValue;
    seApplyBlobFileFolder();
  }
  // Sets the storage layer's folder for file BLOBs from the setting and the data folders (see BlobFileFolder).
  void seApplyBlobFileFolder();
  void SetTempStorePath(const TzvString& aValue);
  int32_t TempStoreSize() const noexcept { return seTempStoreSize; }
  void SetTempStoreSize(int32_t aValue);
  TzvServerEngineOptions Options() const noexcept { return seOptions; }
  void SetOptions(TzvServerEngineOptions aValue);
  TzvBaseSqlEngine* SqlEngine() const noexcept { return seSqlEngine; }
  void SetSqlEngine(TzvBaseSqlEngine* aValue);
  const TzvString& TableExtension() const { return seTableExtension; }
  void SetTableExtension(const TzvString& aValue);
  TzvBaseAliasHandler* AliasHandler() const noexcept { return seAliasHandler; }
  // Installs aValue (owned from here on); a different handler needs an inactive engine.
  void SetAliasHandler(TzvBaseAliasHandler* aValue);
  TzvBufferManager* BufferManager() const noexcept { return seBufferManager; }

  // --- cleanup ---
  void seCleanupTick();
  TzvResult seCloseInactiveFolders();
  TzvResult seCloseInactiveTables();

  // --- the lists, kept by folders and root tables ---
  TzvPadlock& FoldersPadlock() noexcept { return seFoldersPadlock; }
  // Adds a folder under its path (exact compare); false when the path is taken.
  bool seFolderAdd(const TzvString& aPath, TzvServerFolder* aFolder);
  void seFolderRemove(TzvServerFolder* aFolder);
  TzvServerFolder* seFolderFind(const TzvString& aPath);
  int32_t seFoldersListCount();
  // Append at the tail stamped with the engine clock's now; removal is a no-op for an object off the list.
  void seInactiveFolderAppend(TzvServerFolder* aFolder);
  void seInactiveFolderRemove(TzvServerFolder* aFolder);
  void seInactiveTableAppend(TzvServerRootTable* aTable);
  void seInactiveTableRemove(TzvServerRootTable* aTable);
  int32_t InactiveFoldersCount() const noexcept { return seInactiveFoldersCount.load(); }
  int32_t InactiveTablesCount() const noexcept { return seInactiveTablesCount.load(); }
  TzvServerFolder* InactiveFoldersHead() const noexcept { return seInactiveFoldersHead; }
  TzvServerRootTable* InactiveTablesHead() const noexcept { return seInactiveTablesHead; }

  // --- counters ---
  std::atomic<int32_t> seFolderCount{0};
  std::atomic<int32_t> seTableCount{0};
  // Statements running now and run since the start (statistics): every session counts each execution on its own
  // stripe, so that sessions running statements at once do not all write one line three times per execution.
  TzvStripedCount seExecutingStatements;
  TzvStripedCount seExecutedStatements;

  // --- injectable system sources (tests) ---
  // The engine clock (local date-time in days) for inactivity stamps and the tick.
  std::function<TDateTime()> Clock;
  // The pause between attempts of seCloseInactiveTables.
  std::function<void(uint32_t aMs)> Sleep;
  // Free bytes available to the caller at a folder; false when they cannot be read.
  std::function<bool(const TzvString& aPath, uint64_t& aAvailable)> FreeSpaceSource;
  // The largest file size of the volume holding a folder; 0 when unknown or unlimited.
  std::function<int64_t(const TzvString& aPath)> MaxFileSizeSource;

  // The folder and sizes of the last initialisation (diagnostics and tests).
  const TzvString& EffectiveTempFolder() const { return seEffectiveTempFolder; }
  // The cache limit and temporary store size in MB handed to the buffer manager (which may clamp them further).
  int32_t EffectiveCacheLimit() const noexcept { return seEffectiveCacheLimit; }
  int32_t EffectiveTempStoreSize() const noexcept { return seEffectiveTempStoreSize; }

protected:
  TDateTime seNow() { return Clock ? Clock() : scNow(); }

private:
  void seFreeBufferManager() noexcept;
  void seUnlinkInactiveFolder(TzvServerFolder* aFolder) noexcept;
  void seUnlinkInactiveTable(TzvServerRootTable* aTable) noexcept;
  // Frees a folder (it leaves the registry and the inactive list as it is destroyed).
  void seFreeFolder(TzvServerFolder* aFolder);
  // Frees every registered folder, the last first (stopping and destruction).
  void seFreeAllFolders();
  void seTickFolders(bool& aEnded);
  void seTickTables();

  TzvBufferManager* seBufferManager = nullptr;
  TzvSimpleTimerThread* seCleanupThread = nullptr;
  TzvGuid seServerGuid{};
  int32_t seMaxRAM = -1;
  TzvString seTempStorePath;
  TzvString seDataFolders;
  TzvString seBlobFileFolder;
  int32_t seTempStoreSize = -1;
  TzvString seTableExtension = u"zv1";
  TzvPadlock seFoldersPadlock;
  std::map<TzvString, TzvServerFolder*> seFolders;
  TzvPadlock seInactiveTablesPadlock;
  TzvServerRootTable* seInactiveTablesHead = nullptr;
  TzvServerRootTable* seInactiveTablesTail = nullptr;
  std::atomic<int32_t> seInactiveTablesCount{0};
  TzvPadlock seInactiveFoldersPadlock;
  TzvServerFolder* seInactiveFoldersHead = nullptr;
  TzvServerFolder* seInactiveFoldersTail = nullptr;
  std::atomic<int32_t> seInactiveFoldersCount{0};
  TzvBaseAliasHandler* seAliasHandler = nullptr;
  TzvBaseSqlEngine* seSqlEngine = nullptr;
  TzvString seServerName;
  TzvServerEngineOptions seOptions;
  TzvString seEffectiveTempFolder;
  int32_t seEffectiveCacheLimit = 0;
  int32_t seEffectiveTempStoreSize = 0;
};
