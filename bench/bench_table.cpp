// A server table on real files against SQLite in the same process, on the main road's table: ID Int32 (unique
// index), Name WideString(20) (index with duplicates), Amount FmtBCD(18,4); in SQLite an INTEGER id with a unique
// index, a TEXT name (UTF-16) with an index and the amount as an INTEGER of ten-thousandths. Both sides get the same cache
// bytes and write without syncing (our commit writes its blocks without a fail-safe sync; SQLite runs with
// synchronous off), on 4 KB pages.
//   Insert: 10^5 and 10^6 records in one transaction, committed.
//   Lookup: point lookups by the unique index, everything in cache, each record read into a row.
//   Scan: every record in name order through the duplicates index, each read into a row.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "zvBenchFolder.h"
#include "zvBenchLoads.h"
#include "zvBenchPeers.h"
#include "zvStorageRoad.h"
#include "zvStorageRoadModel.h"


namespace {

constexpr int32_t cCacheMB = 512;

// IDs 1..aCount in a fixed random order.
std::vector<int32_t> Ids(int64_t aCount) {
  std::vector<int32_t> ids(static_cast<size_t>(aCount));
  std::iota(ids.begin(), ids.end(), 1);
  std::shuffle(ids.begin(), ids.end(), std::mt19937(42));
  return ids;
}

// Our table through the main-road driver.
class TzvBenchTable {
public:
  TzvBenchTable() {
    static std::once_flag started;
    std::call_once(started, zvRoadProcessStart);
    fRoad = std::make_unique<TzvStorageRoad>(fFolder.Path(), cCacheMB);
    fRoad->CreateTable();
  }
  void Load(const std::vector<int32_t>& aIds) {
    fRoad->Begin();
    for (int32_t id : aIds) fRoad->Insert(zvRoadInsertedRow(id));
    fRoad->Commit();
  }
  const TzvRoadRow& Lookup(int32_t aId) {
    TzvRefNr refNr = 0;
    if (!fRoad->FindById(aId, fRow, refNr)) throw std::runtime_error("id not found");
    return fRow;
  }
  int64_t Scan() {
    int64_t sum = 0;
    fRoad->Scan(TzvRoadIndex::riByName, true, [&](const TzvRoadRow& aRow, TzvRefNr) {
      sum += aRow.Amount + static_cast<int64_t>(aRow.Name.size());
      return true;
    });
    return sum;
  }

private:
  TzvBenchFolder fFolder{"zv_bench_table_"};
  std::unique_ptr<TzvStorageRoad> fRoad;
  TzvRoadRow fRow;
};

// The same table in SQLite.
class TzvSqliteTable {
public:
  TzvSqliteTable() {
    if (sqlite3_open((fFolder.Path() + "road.db").c_str(), &fDb) != SQLITE_OK) throw std::runtime_error("sqlite open");
    Exec("PRAGMA page_size=4096");
    Exec("PRAGMA cache_size=-" + std::to_string(cCacheMB * 1024));
    Exec("PRAGMA synchronous=OFF");
    // Names are stored in UTF-16 on both sides: no conversion when they are written or read.
    Exec("PRAGMA encoding='UTF-16le'");
    Exec("CREATE TABLE road(id INTEGER NOT NULL, name TEXT, amount INTEGER)");
    Exec("CREATE UNIQUE INDEX road_id ON road(id)");
    Exec("CREATE INDEX road_name ON road(name)");
    Prepare("INSERT INTO road(id, name, amount) VALUES(?, ?, ?)", fInsert);
    Prepare("SELECT id, name, amount FROM road WHERE id = ?", fSelect);
    Prepare("SELECT id, name, amount FROM road ORDER BY name", fScan);
  }
  ~TzvSqliteTable() {
    sqlite3_finalize(fInsert);
    sqlite3_finalize(fSelect);
    sqlite3_finalize(fScan);
    sqlite3_close(fDb);
  }
  void Load(const std::vector<int32_t>& aIds) {
    Exec("BEGIN");
    for (int32_t id : aIds) {
      const TzvRoadRow row = zvRoadInsertedRow(id);
      sqlite3_bind_int(fInsert, 1, row.Id);
      sqlite3_bind_text16(fInsert, 2, row.Name.data(), static_cast<int>(row.Name.size() * 2), SQLITE_STATIC);
      sqlite3_bind_int64(fInsert, 3, row.Amount);
      if (sqlite3_step(fInsert) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(fDb));
      sqlite3_reset(fInsert);
    }
    Exec("COMMIT");
  }
  const TzvRoadRow& Lookup(int32_t aId) {
    sqlite3_bind_int(fSelect, 1, aId);
    if (sqlite3_step(fSelect) != SQLITE_ROW) throw std::runtime_error("id not found");
    ReadRow(fSelect);
    sqlite3_reset(fSelect);
    return fRow;
  }
  int64_t Scan() {
    int64_t sum = 0;
    while (sqlite3_step(fScan) == SQLITE_ROW) {
      ReadRow(fScan);
      sum += fRow.Amount + static_cast<int64_t>(fRow.Name.size());
    }
    sqlite3_reset(fScan);
    return sum;
  }

private:
  void Exec(const std::string& aSql) {
    if (sqlite3_exec(fDb, aSql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(fDb));
  }
  void Prepare(const char* aSql, sqlite3_stmt*& aStatement) {
    if (sqlite3_prepare_v2(fDb, aSql, -1, &aStatement, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(fDb));
  }
  void ReadRow(sqlite3_stmt* aStatement) {
    fRow.Id = sqlite3_column_int(aStatement, 0);
    const auto* name = static_cast<const char16_t*>(sqlite3_column_text16(aStatement, 1));
    fRow.Name.assign(name, static_cast<size_t>(sqlite3_column_bytes16(aStatement, 1)) / 2);
    fRow.Amount = sqlite3_column_int64(aStatement, 2);
  }

  TzvBenchFolder fFolder{"zv_bench_table_sqlite_"};
  sqlite3* fDb = nullptr;
  sqlite3_stmt* fInsert = nullptr;
  sqlite3_stmt* fSelect = nullptr;
  sqlite3_stmt* fScan = nullptr;
  TzvRoadRow fRow;
};

template <class TTable> void RunInserts(benchmark::State& aState) {
  zvBenchFreshLoads<TTable>(aState, Ids(aState.range(0)));
  // The mode measured: ours commits without a journal (not fail-safe), SQLite runs with synchronous off.
  aState.SetLabel("commits without a journal / synchronous=OFF");
}

template <class TTable> void RunLookups(benchmark::State& aState) {
  const std::vector<int32_t> ids = Ids(aState.range(0));
  TTable table;
  table.Load(ids);
  size_t i = 0;
  for (auto _ : aState) {
    benchmark::DoNotOptimize(table.Lookup(ids[i]).Amount);
    if (++i == ids.size()) i = 0;
  }
  aState.SetItemsProcessed(aState.iterations());
}

template <class TTable> void RunScans(benchmark::State& aState) {
  TTable table;
  table.Load(Ids(aState.range(0)));
  for (auto _ : aState) benchmark::DoNotOptimize(table.Scan());
  aState.SetItemsProcessed(aState.iterations() * aState.range(0));
}

void BM_ZvTableInsert(benchmark::State& aState) {
  RunInserts<TzvBenchTable>(aState);
}
void BM_SqliteTableInsert(benchmark::State& aState) {
  RunInserts<TzvSqliteTable>(aState);
}
void BM_ZvTableLookup(benchmark::State& aState) {
  RunLookups<TzvBenchTable>(aState);
}
void BM_SqliteTableLookup(benchmark::State& aState) {
  RunLookups<TzvSqliteTable>(aState);
}
void BM_ZvTableScan(benchmark::State& aState) {
  RunScans<TzvBenchTable>(aState);
}
void BM_SqliteTableScan(benchmark::State& aState) {
  RunScans<TzvSqliteTable>(aState);
}

} // namespace

BENCHMARK(BM_ZvTableInsert)->Arg(100000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteTableInsert)->Arg(100000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZvTableLookup)->Arg(100000)->Arg(1000000);
BENCHMARK(BM_SqliteTableLookup)->Arg(100000)->Arg(1000000);
BENCHMARK(BM_ZvTableScan)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteTableScan)->Arg(100000)->Unit(benchmark::kMillisecond);
ZV_BENCH_PEER(BM_ZvTableInsert, BM_SqliteTableInsert);
ZV_BENCH_PEER(BM_ZvTableLookup, BM_SqliteTableLookup);
ZV_BENCH_PEER(BM_ZvTableScan, BM_SqliteTableScan);
