// Shared by the SQL benchmarks over a real table: a started engine with one session and one database in a
// benchmark folder, and a statement that binds column names to the fields of one table proxy.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "zvsdDictionaryRegistration.h"
#include "zvseAllEngines.h"
#include "zvsqlBase.h"
#include "zvsqlStartup.h"
#include "zvsqlTableProxy.h"
#include "zvsrBufferManager.h"
#include "zvsrServerDatabase.h"
#include "zvsrServerEngine.h"
#include "zvsrServerSession.h"

// Starts an engine over aFolder (a path ending in '/') with a block cache of aCacheMB and a temporary store of
// aTempStoreMB (0 none, -1 sized by the engine as the server sizes it) and opens the database in its "db"
// sub-folder, whose requests may each take aTimeoutMs; the engine is left to the process end (its threads end with
// it).
inline TzvServerDatabase* zvBenchOpenDatabase(const std::string& aFolder, int32_t aCacheMB = 256,
                                              int32_t aTempStoreMB = 0, uint32_t aTimeoutMs = 100000) {
  zvStorageStart();
  zvsdRegisterDictionaryClasses();
  zvseRegisterAllEngines();
  zvsqlInitialize();
  std::filesystem::create_directories(aFolder + "db");
  auto* engine = new TzvServerEngine(nullptr);
  engine->SetDataFolders(zvUtf8ToString(aFolder));
  engine->SetMaxRAM(aCacheMB);
  engine->SetTempStoreSize(aTempStoreMB);
  engine->SetTempStorePath(zvUtf8ToString(aFolder));
  engine->ChangeState(TzvState::zvsStarted);
  auto* session = zvCreateServerObject<TzvServerSession>(engine, aTimeoutMs, TzvString(u"user"), TzvString(u"secret"),
                                                         TzvString(u"here"), 47500);
  TzvAbstractDatabase* database = nullptr;
  if (session->DatabaseOpen(database, u"Path", zvUtf8ToString(aFolder + "db"), nullptr, TzvOpenMode::omReadWrite,
                            TzvShareMode::smShared, aTimeoutMs) != 0)
    std::abort();
  return static_cast<TzvServerDatabase*>(database);
}

// A statement that binds column names to the fields of the benchmark's table.
class TzvBenchColumnStatement : public TzvSqlRootNode {
public:
  explicit TzvBenchColumnStatement(TzvSqlTableProxy* aTable) : TzvSqlRootNode(nullptr), fTable(aTable) {}
  TzvSqlFieldProxy* BindColumn(TzvSqlContext*, bool, const TzvString&, const TzvString&, const TzvString& aColumnName,
                               const TzvString&, TzvSqlNode*&, TzvSqlBindingStyle&, bool& aIsOuterReference,
                               bool) override {
    aIsOuterReference = false;
    return fTable->FieldByName(aColumnName);
  }

private:
  TzvSqlTableProxy* fTable;
};
