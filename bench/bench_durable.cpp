// Durable single-row commits: one record insert per fail-safe transaction of the main road's table (journaled: the
// commit is whole or absent after a kill or a power cut, and returns only once it and the removal of its journal
// are on disk) against SQLite in the same process with journal_mode=WAL and synchronous=FULL (each commit synced),
// one row per transaction, both in data folders on the same file system.
//
// Times are wall-clock (a commit waits for the disk). Besides the time per commit (and commits per second) each run
// reports the syncs per commit: fsync and fdatasync are counted by wrappers defined here, which this program's own code
// and the SQLite library both call.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "zvBenchFolder.h"
#include "zvBenchPeers.h"
#include "zvStorageRoad.h"
#include "zvStorageRoadModel.h"
#include "zvplFile.h"


namespace {

std::atomic<int64_t> gSyncs{0};

} // namespace

// The sync calls of the whole process, counted; they go straight to the kernel.
extern "C" int fsync(int aFd) {
  gSyncs.fetch_add(1, std::memory_order_relaxed);
  return static_cast<int>(::syscall(SYS_fsync, aFd));
}
extern "C" int fdatasync(int aFd) {
  gSyncs.fetch_add(1, std::memory_order_relaxed);
  return static_cast<int>(::syscall(SYS_fdatasync, aFd));
}

namespace {

constexpr int32_t cCacheMB = 64;

void Report(benchmark::State& aState, int64_t aSyncsBefore, const std::string& aFolder) {
  const auto commits = static_cast<double>(aState.iterations());
  aState.counters["commits/s"] = benchmark::Counter(commits, benchmark::Counter::kIsRate);
  aState.counters["syncs/commit"] = double(gSyncs.load() - aSyncsBefore) / (commits > 0 ? commits : 1);
  const std::string fsName = zvplFileSystemName(aFolder);
  aState.SetLabel("file system " + (fsName.empty() ? std::string("unknown") : fsName));
}

void BM_ZvDurableCommit(benchmark::State& aState) {
  static std::once_flag started;
  std::call_once(started, zvRoadProcessStart);
  TzvBenchFolder folder("zv_bench_durable_");
  TzvStorageRoad road(folder.Path(), cCacheMB);
  // The mode this benchmark measures: every commit fail-safe.
  road.SetFailSafe(true);
  road.CreateTable();
  int32_t id = 0;
  const int64_t syncs = gSyncs.load();
  for (auto _ : aState) {
    road.Begin();
    road.Insert(zvRoadInsertedRow(++id));
    road.Commit();
  }
  Report(aState, syncs, folder.Path());
}

void BM_SqliteWalFullCommit(benchmark::State& aState) {
  TzvBenchFolder folder("zv_bench_durable_sqlite_");
  sqlite3* db = nullptr;
  if (sqlite3_open((folder.Path() + "road.db").c_str(), &db) != SQLITE_OK) throw std::runtime_error("sqlite open");
  auto exec = [&](const char* aSql) {
    if (sqlite3_exec(db, aSql, nullptr, nullptr, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
  };
  exec("PRAGMA page_size=4096");
  exec("PRAGMA journal_mode=WAL");
  exec("PRAGMA synchronous=FULL");
  exec("PRAGMA encoding='UTF-16le'");
  exec("CREATE TABLE road(id INTEGER NOT NULL, name TEXT, amount INTEGER)");
  exec("CREATE UNIQUE INDEX road_id ON road(id)");
  exec("CREATE INDEX road_name ON road(name)");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO road(id, name, amount) VALUES(?, ?, ?)", -1, &insert, nullptr);
  int32_t id = 0;
  const int64_t syncs = gSyncs.load();
  for (auto _ : aState) {
    // One row per transaction (autocommit): each commit is synced.
    const TzvRoadRow row = zvRoadInsertedRow(++id);
    sqlite3_bind_int(insert, 1, row.Id);
    sqlite3_bind_text16(insert, 2, row.Name.data(), static_cast<int>(row.Name.size() * 2), SQLITE_STATIC);
    sqlite3_bind_int64(insert, 3, row.Amount);
    if (sqlite3_step(insert) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
    sqlite3_reset(insert);
  }
  Report(aState, syncs, folder.Path());
  sqlite3_finalize(insert);
  sqlite3_close(db);
}

} // namespace

BENCHMARK(BM_ZvDurableCommit)->Iterations(500)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SqliteWalFullCommit)->Iterations(500)->UseRealTime()->Unit(benchmark::kMicrosecond);
ZV_BENCH_PEER(BM_ZvDurableCommit, BM_SqliteWalFullCommit);
