// The SQL engine component: the server engine's road into the SQL layer. It allocates statement objects and keeps
// the list of live ones, carries the settings of the SQL layer, writes the optional statement log (a table in a
// folder of its own, a record per execution) and loads the stored triggers of a table for the trigger layer.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "zvsrEngineInterfaces.h"
#include "zvsrSystemStorage.h"
#include "zvsqlDatabaseProxy.h"

class TzvPadlock;
class TzvSqlStatement;
class TzvAbstractSession;
class TzvAbstractDatabase;
class TzvSqlNode;

// The default of the engine's "StatementMemoryLimit" setting, in MB.
inline constexpr int32_t cSqlStatementMemoryLimitDefault = 1024;

class TzvSqlEngine : public TzvBaseSqlEngine {
public:
  ZV_CLASSINFO(TzvComponentClassInfo)

  explicit TzvSqlEngine(TzvComponent* aOwner = nullptr);
  ~TzvSqlEngine() override;

  // ---- TzvBaseSqlEngine
  void PrepareShutdown() override;
  TzvResult StatementAlloc(TzvAbstractDatabase* aDatabase, TzvAbstractStatement*& aStatement,
                           uint32_t aTimeout) override;

  // ---- settings
  void GetConfigSettings(TzvBaseSettings& aSettings) override;
  void LoadConfig(TzvBaseComponentConfiguration& aConfig) override;
  void SaveConfig(TzvBaseComponentConfiguration& aConfig) override;
  void LoadSettingsFromStream(TzvReader& aReader) override;
  void SaveSettingsToStream(TzvWriter& aWriter) override;
  void GetPublishedProperties(TzvPropertyTable& aTable) const override;

  // False for a table whose trimmed name starts with "UnnamedTable" (the list untouched); otherwise, under the
  // dictionary lock of aDatabase, the CREATE TRIGGER nodes stored for the table in the order of the target index, as
  // a new list the caller owns with its nodes (nil and false when there are none).
  bool LoadTriggersForTable(TzvSqlDatabaseProxy* aDatabase, const TzvString& aTableName,
                            std::vector<TzvSqlNode*>*& aTriggerList);

  // ---- the statement log: a handle per started record (nil when none was written); never raises.
  void* StmtLogStart(TzvSqlStatement* aStatement);
  void StmtLogEnd(void* aHandle, TzvSqlStatement* aStatement, const TzvString& aErrorText, TzvResult aResult);

  // ---- the statement list (under sqeStatementsPadlock)
  void LinkStatement(TzvSqlStatement* aStatement);
  void UnlinkStatement(TzvSqlStatement* aStatement);
  int32_t StatementCount();

  // ---- properties
  const TzvString& StmtLogTableName() const noexcept { return sqeStmtLogTableName; }
  void SetStmtLogTableName(const TzvString& aValue) { sqeStmtLogTableName = aValue; }
  const TzvString& StmtLogPathName() const noexcept { return sqeStmtLogPathName; }
  void SetStmtLogPathName(const TzvString& aValue) { sqeStmtLogPathName = aValue; }
  bool StmtLogging() const noexcept { return sqeStmtLogging; }
  void SetStmtLogging(bool aValue) noexcept { sqeStmtLogging = aValue; }
  // Kept for stored settings: always false, writes are ignored.
  bool UseFieldCache() const noexcept { return false; }
  void SetUseFieldCache(bool) noexcept {}
  const TzvString& SQLScriptFolder() const noexcept { return sqeSQLScriptFolder; }
  void SetSQLScriptFolder(const TzvString& aValue) { sqeSQLScriptFolder = aValue; }
  TzvSqlPSMDictionaryMode DictionaryMode() const noexcept { return sqeDictionaryMode; }
  // Only while the component is inactive.
  void SetDictionaryMode(TzvSqlPSMDictionaryMode aValue);
  // The memory one statement's prepare or execution may hold, in MB (0 = no cap); default 1024. A setting and a
  // configuration key, not part of the settings stream. Negative values raise a range error.
  int32_t StatementMemoryLimit() const noexcept { return sqeStatementMemoryLimit.load(std::memory_order_relaxed); }
  void SetStatementMemoryLimit(int32_t aMegabytes);
  int32_t LCID() const noexcept { return FLCID; }
  void SetLCID(int32_t aValue) noexcept { FLCID = aValue; }

protected:
  void scStopping() override;

private:
  void StmtLogClose();
  // Opens what is missing of the log's session, database and table (under the padlock); false when it cannot.
  bool StmtLogOpen(TzvSqlStatement* aStatement);
  // Frees a statement under its session's lock, waiting for a request of that session that is running.
  void FreeStatementLocked(TzvSqlStatement* aStatement);

  bool sqeStmtLogging = false;
  TzvAbstractSession* sqeStmtLogSession = nullptr;
  TzvAbstractDatabase* sqeStmtLogDatabase = nullptr;
  TzvRef<TzvsdCursorWrapper> sqeStmtLogTable;
  uint32_t sqeStmtBookmarkSize = 0;
  TzvString sqeStmtLogTableName = u"QueryLog";
  TzvString sqeStmtLogPathName;
  TzvPadlock* sqeStatementsPadlock = nullptr;
  TzvSqlStatement* sqeStatementsHead = nullptr;
  TzvSqlStatement* sqeStatementsTail = nullptr;
  TzvString sqeSQLScriptFolder;
  TzvSqlPSMDictionaryMode sqeDictionaryMode = TzvSqlPSMDictionaryMode::dmPersistant;
  int32_t FLCID = 2048;
  // Read by the sessions' threads while an administrator may change it.
  std::atomic<int32_t> sqeStatementMemoryLimit{cSqlStatementMemoryLimitDefault};

  friend class TzvSqlStatement;
};

// Registers the component class and fills the filter and CHECK class hooks that are still unset; counted.
void zvSqlEngineUnitStart();
void zvSqlEngineUnitStop();
