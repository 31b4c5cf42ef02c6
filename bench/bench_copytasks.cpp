// The copying tasks against SQLite in the same process, with the same cache bytes.
//   Pack:        the main road's table of 10^6 records, every third one deleted, packed by the database's pack task
//                (a copy with bulk-built indices swapped in under the table's name); in SQLite VACUUM of the same
//                rows (WAL, synchronous FULL).
//   Restructure: the same table restructured to carry one more field "Status" with a default; in SQLite
//                CREATE TABLE ... AS SELECT with the new column, both indices created and the table renamed over the
//                old one.
// Figures only: nothing fails on a time.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "zvBenchFolder.h"
#include "zvBenchPeers.h"
#include "zvBenchRoadPeers.h"
#include "zvStorageRoad.h"
#include "zvStorageRoadModel.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdRestructureDescriptors.h"
#include "zvsrServerDataDict.h"
#include "zvsrServerDatabase.h"

namespace {

constexpr int32_t cCopyBenchCacheMB = 64;
constexpr int32_t cCopyBenchRecords = 1000000;

void CopyBenchStartOnce() {
  static std::once_flag started;
  std::call_once(started, [] { zvRoadProcessStart(); });
}

void CopyBenchFill(TzvStorageRoad& aRoad) {
  zvBenchFillRoad(aRoad, cCopyBenchRecords);
  aRoad.Begin();
  for (int32_t id = 3; id <= cCopyBenchRecords; id += 3) aRoad.DeleteById(id);
  aRoad.Commit();
  // The tasks open the table exclusively.
  aRoad.CloseTable();
}

sqlite3* CopyBenchSqlite(const std::string& aPath) {
  sqlite3* db = zvBenchSqliteOpen(aPath, cCopyBenchCacheMB, "FULL");
  zvBenchSqliteBeginRoad(db, cCopyBenchRecords);
  zvBenchSqliteExec(db, "DELETE FROM road WHERE id % 3 = 0");
  zvBenchSqliteExec(db, "COMMIT");
  return db;
}

void BM_ZvPackTask(benchmark::State& aState) {
  CopyBenchStartOnce();
  TzvBenchFolder folder("zv_bench_pack_");
  TzvStorageRoad road(folder.Path(), cCopyBenchCacheMB);
  CopyBenchFill(road);
  for (auto _ : aState) {
    TzvAbstractTaskInfo* task = nullptr;
    if (road.Database()->TablePack(TzvStorageRoad::cTableName, road.Password(), task) != 0)
      throw std::runtime_error("pack refused");
    if (zvBenchAwaitTask(task) != 0) throw std::runtime_error("pack failed");
    task->Free();
  }
}

void BM_SqliteVacuum(benchmark::State& aState) {
  TzvBenchFolder folder("zv_bench_pack_sqlite_");
  sqlite3* db = CopyBenchSqlite(folder.Path() + "pack.db");
  for (auto _ : aState) zvBenchSqliteExec(db, "VACUUM");
  sqlite3_close(db);
}

// Every iteration adds a field "Status<n>" with a default to the current layout.
void BM_ZvRestructureAddField(benchmark::State& aState) {
  CopyBenchStartOnce();
  TzvBenchFolder folder("zv_bench_restructure_");
  TzvStorageRoad road(folder.Path(), cCopyBenchCacheMB);
  CopyBenchFill(road);
  auto current = TzvStorageRoad::NewDictionary();
  int n = 0;
  for (auto _ : aState) {
    aState.PauseTiming();
    auto next = std::make_unique<TzvServerDataDict>();
    next->Assign(current.get());
    next->FieldsDescriptor()->AddField(u"Status" + zvIntToDecStr(++n), u"", TzvFieldType::zvtInt32, 0, 0, false);
    TzvTableMapperDescriptor mapping;
    mapping.MapAllTablesAndFieldsByName(current.get(), next.get(), TzvDataLossAction::dlaFail);
    aState.ResumeTiming();
    TzvAbstractTaskInfo* task = nullptr;
    if (road.Database()->TableRestructure(TzvStorageRoad::cTableName, road.Password(), next.get(), &mapping, false,
                                          task) != 0)
      throw std::runtime_error("restructure refused");
    if (zvBenchAwaitTask(task) != 0) throw std::runtime_error("restructure failed");
    task->Free();
    current = std::move(next);
  }
}

void BM_SqliteCreateAsSelect(benchmark::State& aState) {
  TzvBenchFolder folder("zv_bench_restructure_sqlite_");
  sqlite3* db = CopyBenchSqlite(folder.Path() + "restructure.db");
  std::string columns = "id, name, amount";
  int n = 0;
  for (auto _ : aState) {
    const std::string column = "status" + std::to_string(++n);
    zvBenchSqliteExec(db, "BEGIN");
    zvBenchSqliteExec(db, "CREATE TABLE road_new AS SELECT " + columns + ", 0 AS " + column + " FROM road");
    zvBenchSqliteExec(db, "DROP TABLE road");
    zvBenchSqliteExec(db, "ALTER TABLE road_new RENAME TO road");
    zvBenchSqliteExec(db, "CREATE UNIQUE INDEX road_id ON road(id)");
    zvBenchSqliteExec(db, "CREATE INDEX road_name ON road(name)");
    zvBenchSqliteExec(db, "COMMIT");
    columns += ", " + column;
  }
  sqlite3_close(db);
}

} // namespace

BENCHMARK(BM_SqliteVacuum)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZvPackTask)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteCreateAsSelect)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZvRestructureAddField)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
ZV_BENCH_PEER(BM_ZvPackTask, BM_SqliteVacuum);
ZV_BENCH_PEER(BM_ZvRestructureAddField, BM_SqliteCreateAsSelect);
