// Durable single-row commits: one record insert per fail-safe transaction of the main road's table (journaled: the
// commit is whole or absent after a kill or a power cut, and returns only once its journal and its table file are on
// disk; its journal's retirement is written then, and made durable by the next sync of that file) against SQLite in the same process with journal_mode=WAL and synchronous=FULL (each commit synced),
// one row per transaction, both in data folders on the same file system.
//
// Two forms: the road's own session, one commit after the other; and 1, 4 or 16 sessions at once on one engine, each
// with its own thread, session, transaction context, database and cursor, against as many threads of SQLite with a
// connection each (a writer waits for another's commit through SQLite's busy handler).
//
// Times are wall-clock (a commit waits for the disk). Besides the time per commit (and commits per second) each run
// reports the syncs per commit: fsync and fdatasync are counted by wrappers defined here, which this program's own code
// and the SQLite library both call; and the process CPU time per commit (the machine may be loaded).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "zvBenchFolder.h"
#include "zvBenchPeers.h"
#include "zvStorageRoad.h"
#include "zvStorageRoadModel.h"
#include "zvStorageRoadReader.h"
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

// The process's CPU time so far, user and system, in microseconds.
double ProcessCpuMicroseconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

void Report(benchmark::State& aState, int64_t aSyncsBefore, const std::string& aFolder, double aCommits = -1,
            double aCpuBefore = -1) {
  const double commits = aCommits >= 0 ? aCommits : static_cast<double>(aState.iterations());
  aState.counters["commits/s"] = benchmark::Counter(commits, benchmark::Counter::kIsRate);
  aState.counters["syncs/commit"] = double(gSyncs.load() - aSyncsBefore) / (commits > 0 ? commits : 1);
  if (aCpuBefore >= 0) aState.counters["cpu_us/commit"] = (ProcessCpuMicroseconds() - aCpuBefore) / commits;
  const std::string fsName = zvplFileSystemName(aFolder);
  aState.SetLabel("file system " + (fsName.empty() ? std::string("unknown") : fsName));
}

// Commits in all of a concurrent run, split evenly over its sessions.
constexpr int cConcurrentCommits = 480;

// Runs aSessions threads, each calling aCommit(thread, i) cConcurrentCommits / aSessions times after all are ready;
// the wall time of the commits goes to the benchmark as its iteration time. Raises the first failure.
template <class F> void RunSessions(benchmark::State& aState, int aSessions, F&& aCommit) {
  const int each = cConcurrentCommits / aSessions;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::mutex failLock;
  std::string failure;
  std::vector<std::thread> threads;
  for (int t = 0; t < aSessions; ++t)
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      try {
        for (int i = 0; i < each; ++i)
          aCommit(t, i);
      } catch (const std::exception& e) {
        std::lock_guard<std::mutex> guard(failLock);
        failure = e.what();
      }
    });
  while (ready.load() < aSessions) std::this_thread::yield();
  const auto start = std::chrono::steady_clock::now();
  go = true;
  for (std::thread& t : threads)
    t.join();
  aState.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  if (!failure.empty()) throw std::runtime_error(failure);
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
  const double cpu = ProcessCpuMicroseconds();
  for (auto _ : aState) {
    road.Begin();
    road.Insert(zvRoadInsertedRow(++id));
    road.Commit();
  }
  Report(aState, syncs, folder.Path(), -1, cpu);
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
  const double cpu = ProcessCpuMicroseconds();
  for (auto _ : aState) {
    // One row per transaction (autocommit): each commit is synced.
    const TzvRoadRow row = zvRoadInsertedRow(++id);
    sqlite3_bind_int(insert, 1, row.Id);
    sqlite3_bind_text16(insert, 2, row.Name.data(), static_cast<int>(row.Name.size() * 2), SQLITE_STATIC);
    sqlite3_bind_int64(insert, 3, row.Amount);
    if (sqlite3_step(insert) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
    sqlite3_reset(insert);
  }
  Report(aState, syncs, folder.Path(), -1, cpu);
  sqlite3_finalize(insert);
  sqlite3_close(db);
}

// aState.range(0) sessions at once on one engine, each committing single-row fail-safe inserts.
void BM_ZvDurableCommitSessions(benchmark::State& aState) {
  static std::once_flag started;
  std::call_once(started, zvRoadProcessStart);
  const int sessions = static_cast<int>(aState.range(0));
  TzvBenchFolder folder("zv_bench_durable_sessions_");
  TzvStorageRoad road(folder.Path(), cCacheMB);
  road.CreateTable();
  // A session of its own per thread: its context, database and cursor.
  std::vector<std::unique_ptr<TzvRoadReader>> open;
  for (int i = 0; i < sessions; ++i)
    open.push_back(std::make_unique<TzvRoadReader>(road, folder.Path(), true));
  std::atomic<int32_t> nextId{0};
  const int64_t syncs = gSyncs.load();
  const double cpu = ProcessCpuMicroseconds();
  for (auto _ : aState) {
    RunSessions(aState, sessions, [&](int aThread, int) {
      open[std::size_t(aThread)]->InsertCommitted(zvRoadInsertedRow(++nextId), true);
    });
  }
  Report(aState, syncs, folder.Path(), double(aState.iterations()) * double(cConcurrentCommits / sessions * sessions),
         cpu);
  open.clear();
}

// The same number of SQLite threads, each with its own connection, in WAL mode with synchronous=FULL.
void BM_SqliteWalFullCommitThreads(benchmark::State& aState) {
  const int threads = static_cast<int>(aState.range(0));
  TzvBenchFolder folder("zv_bench_durable_sqlite_threads_");
  const std::string path = folder.Path() + "road.db";
  std::vector<sqlite3*> dbs(std::size_t(threads), nullptr);
  std::vector<sqlite3_stmt*> inserts(std::size_t(threads), nullptr);
  auto exec = [](sqlite3* aDb, const char* aSql) {
    if (sqlite3_exec(aDb, aSql, nullptr, nullptr, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(aDb));
  };
  for (int t = 0; t < threads; ++t) {
    sqlite3*& db = dbs[std::size_t(t)];
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK)
      throw std::runtime_error("sqlite open");
    sqlite3_busy_timeout(db, 60000);
    if (t == 0) {
      exec(db, "PRAGMA page_size=4096");
      exec(db, "PRAGMA journal_mode=WAL");
      exec(db, "PRAGMA encoding='UTF-16le'");
      exec(db, "CREATE TABLE road(id INTEGER NOT NULL, name TEXT, amount INTEGER)");
      exec(db, "CREATE UNIQUE INDEX road_id ON road(id)");
      exec(db, "CREATE INDEX road_name ON road(name)");
    }
    exec(db, "PRAGMA synchronous=FULL");
    sqlite3_prepare_v2(db, "INSERT INTO road(id, name, amount) VALUES(?, ?, ?)", -1, &inserts[std::size_t(t)],
                       nullptr);
  }
  std::atomic<int32_t> nextId{0};
  const int64_t syncs = gSyncs.load();
  const double cpu = ProcessCpuMicroseconds();
  for (auto _ : aState) {
    RunSessions(aState, threads, [&](int aThread, int) {
      sqlite3_stmt* insert = inserts[std::size_t(aThread)];
      const TzvRoadRow row = zvRoadInsertedRow(++nextId);
      sqlite3_bind_int(insert, 1, row.Id);
      sqlite3_bind_text16(insert, 2, row.Name.data(), static_cast<int>(row.Name.size() * 2), SQLITE_STATIC);
      sqlite3_bind_int64(insert, 3, row.Amount);
      const int rc = sqlite3_step(insert);
      sqlite3_reset(insert);
      if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(dbs[std::size_t(aThread)]));
    });
  }
  Report(aState, syncs, folder.Path(), double(aState.iterations()) * double(cConcurrentCommits / threads * threads),
         cpu);
  for (int t = 0; t < threads; ++t) {
    sqlite3_finalize(inserts[std::size_t(t)]);
    sqlite3_close(dbs[std::size_t(t)]);
  }
}

} // namespace

// 1, 4 and 16 sessions (or threads), one run of cConcurrentCommits commits each, timed by the commits alone.
static void SessionRuns(benchmark::internal::Benchmark* aBenchmark) {
  aBenchmark->Arg(1)->Arg(4)->Arg(16)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_ZvDurableCommitSessions)->Apply(SessionRuns);
BENCHMARK(BM_SqliteWalFullCommitThreads)->Apply(SessionRuns);
ZV_BENCH_PEER(BM_ZvDurableCommitSessions, BM_SqliteWalFullCommitThreads);
BENCHMARK(BM_ZvDurableCommit)->Iterations(500)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SqliteWalFullCommit)->Iterations(500)->UseRealTime()->Unit(benchmark::kMicrosecond);
ZV_BENCH_PEER(BM_ZvDurableCommit, BM_SqliteWalFullCommit);
