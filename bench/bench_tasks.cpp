// Table tasks against SQLite in the same process, with the same cache bytes.
//   Rebuild: "ByName" of the main road's table of 10^6 records rebuilt by the database's index rebuild task (its
//            transaction commits fail-safe, through the journal); in SQLite REINDEX of the same index on the same rows
//            (WAL, synchronous FULL).
//   Count:   the cursor's background count of the records whose ID is even (a record filter, so the count walks the
//            table on a task thread); in SQLite SELECT COUNT(*) ... WHERE id % 2 = 0.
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
#include "zvsrServerDatabase.h"
#include "zvsrServerTable.h"
#include "zvsrServerTableCursor.h"
#include "zvsrServerTasks.h"

namespace {

constexpr int32_t cTasksBenchCacheMB = 64;
constexpr int32_t cTasksBenchRecords = 1000000;

void TasksBenchStartOnce() {
  static std::once_flag started;
  std::call_once(started, [] {
    zvRoadProcessStart();
    zvRegisterServerTasks();
  });
}

sqlite3* TasksBenchSqlite(const std::string& aPath) {
  sqlite3* db = zvBenchSqliteOpen(aPath, cTasksBenchCacheMB, "FULL");
  zvBenchSqliteBeginRoad(db, cTasksBenchRecords);
  zvBenchSqliteExec(db, "COMMIT");
  return db;
}

void BM_ZvRebuildIndexTask(benchmark::State& aState) {
  TasksBenchStartOnce();
  TzvBenchFolder folder("zv_bench_rebuild_");
  TzvStorageRoad road(folder.Path(), cTasksBenchCacheMB);
  zvBenchFillRoad(road, cTasksBenchRecords);
  // The task opens the table exclusively.
  road.CloseTable();
  for (auto _ : aState) {
    TzvAbstractTaskInfo* task = nullptr;
    if (road.Database()->TableRebuildIndex(TzvStorageRoad::cTableName, road.Password(), u"ByName", -1, task) != 0)
      throw std::runtime_error("rebuild refused");
    if (zvBenchAwaitTask(task) != 0) throw std::runtime_error("rebuild failed");
    task->Free();
  }
}

void BM_SqliteReindex(benchmark::State& aState) {
  TzvBenchFolder folder("zv_bench_rebuild_sqlite_");
  sqlite3* db = TasksBenchSqlite(folder.Path() + "rebuild.db");
  for (auto _ : aState) zvBenchSqliteExec(db, "REINDEX road_name");
  sqlite3_close(db);
}

// The record filter of the count: even IDs.
struct TzvTasksBenchFilter {
  TzvFieldsDescriptor* Fields;
};

bool TasksBenchEven(void* aCookie, const void* aRecord) {
  int32_t id = 0;
  bool isNull = false;
  static_cast<TzvTasksBenchFilter*>(aCookie)->Fields->GetRecordField(0, aRecord, isNull, &id);
  return id % 2 == 0;
}

void BM_ZvFilteredCountTask(benchmark::State& aState) {
  TasksBenchStartOnce();
  TzvBenchFolder folder("zv_bench_count_");
  TzvStorageRoad road(folder.Path(), cTasksBenchCacheMB);
  zvBenchFillRoad(road, cTasksBenchRecords);
  TzvServerTableCursor* cursor = road.Cursor(TzvRoadIndex::riById);
  TzvTasksBenchFilter filter{road.Table()->FieldsDescriptor()};
  TzvFilterID id = 0;
  if (cursor->FilterAddCallback(&filter, &TasksBenchEven, id, true) != 0) throw std::runtime_error("filter");
  cursor->SetFilterTimeout(0);
  for (auto _ : aState) {
    TzvAbstractTaskInfo* task = nullptr;
    if (cursor->GetRecordCountExAsync(TzvRecordCountOption::rcoServerFilteredKeyCount, task) != 0)
      throw std::runtime_error("count refused");
    if (zvBenchAwaitTask(task) != 0) throw std::runtime_error("count failed");
    bool completed = false;
    TzvTaskStatus status;
    task->GetStatus(completed, status);
    if (status.tsRecsRead != uint32_t(cTasksBenchRecords / 2)) throw std::runtime_error("wrong count");
    task->Free();
  }
}

void BM_SqliteCountWhere(benchmark::State& aState) {
  TzvBenchFolder folder("zv_bench_count_sqlite_");
  sqlite3* db = TasksBenchSqlite(folder.Path() + "count.db");
  sqlite3_stmt* count = nullptr;
  sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM road WHERE id % 2 = 0", -1, &count, nullptr);
  for (auto _ : aState) {
    if (sqlite3_step(count) != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db));
    if (sqlite3_column_int(count, 0) != cTasksBenchRecords / 2) throw std::runtime_error("wrong count");
    sqlite3_reset(count);
  }
  sqlite3_finalize(count);
  sqlite3_close(db);
}

} // namespace

BENCHMARK(BM_SqliteReindex)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZvRebuildIndexTask)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteCountWhere)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZvFilteredCountTask)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
ZV_BENCH_PEER(BM_ZvRebuildIndexTask, BM_SqliteReindex);
ZV_BENCH_PEER(BM_ZvFilteredCountTask, BM_SqliteCountWhere);
