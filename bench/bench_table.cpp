// A server table on real files against SQLite in the same process, on the main road's table: ID Int32 (unique
// index), Name WideString(20) (index with duplicates), Amount FmtBCD(18,4); in SQLite a rowid table with an INTEGER id
// under a unique index, a TEXT name (UTF-16) under an index and the amount as an INTEGER of ten-thousandths, and
// (side "SqliteRowid") the same with the id as the rowid key (INTEGER PRIMARY KEY, no index of its own). All
// sides get the same cache bytes and the same durability: our commit writes its blocks without a journal and without
// a sync; SQLite runs in WAL mode with synchronous off. Pages are 4 KB; SQLite's statements are prepared once.
//
// Every workload runs at 10^5 and 10^6 rows (ZV_BENCH_TABLE_LARGE=1 adds 10^7 rows for the insert and the lookups;
// ZV_BENCH_TABLE_LOOKUPS=N makes the lookups one run of N, and under callgrind with --instr-atstart=no only the
// lookups, the updates and the deletes are instrumented):
//   Insert:       every row in one transaction, random ID order, committed (a fresh table per iteration).
//   LookupAuto:   point lookups by the unique index, each its own statement (ours: outside a transaction).
//   LookupTrans:  the same inside one read transaction (ours: a snapshot transaction; SQLite: BEGIN ... COMMIT).
//   LookupCommit: the same in read transactions of 1,000 lookups, each followed by another transaction that changes
//                 one row's amount and commits (untimed): what a writer's commits cost the reader.
//   ScanName10:   the first 10% of the rows in name order through the name index, inside a read transaction.
//   Update:       10^5 updates of the amount (no key field) by ID in one transaction, committed.
//   Delete:       10% of the rows deleted by ID in one transaction, committed. Both count the process's page faults
//                 (faults) and, on our side, the first private copies that took a committed image over instead of
//                 copying it (taken).
//   FileBytes:    the bytes of the table's files after the runs above (SQLite checkpointed; counter zv_compare).
//   ColdOpen:     a fresh open (our engine, session, database and table; SQLite's connection and statements) and
//                 10^4 lookups.
//   PeakRss:      the peak resident memory of a child process of this program that runs a fresh load, 10^5 lookups
//                 and 10^5 updates, and nothing else (counter zv_compare).
//   SpillRss:     ours alone, against the budget: the peak resident memory of a child process that inserts 10^4 rows
//                 (the fixed overhead) or 3*10^5 rows (about twice the cache's bytes) in one transaction with a 32 MB
//                 cache and a temporary store in the table's folder, so that the transaction must spill.
//   AuditInsert:  10^5 rows inserted through a table cursor in one transaction into the table with auditing on (each
//                 insert also writes its "Audit Log" row), against the same table unaudited (AuditOffInsert) and
//                 against SQLite with an AFTER INSERT trigger that writes an audit table (ratios against both).
//   LoadRss:      ours alone: the time, CPU seconds and peak resident memory of a child that inserts every row in one
//                 transaction under the benchmark's cache with the road's default temporary store, against the same
//                 without a store (LoadRssNoStore; the ratio is the load time's).
//   MappingScan:  every row of a 10^5-row table read through a mapping cursor that shows Amount and ID (two of the
//                 three fields, reordered), against the table cursor read directly and SQLite's SELECT amount, id.
// The tables of one size stay loaded from LookupAuto to ColdOpen, one side at a time. Every time is wall-clock time:
// both sides may work in threads of their own.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// The lookups' callgrind markers, where valgrind's header is installed (a few instructions outside the timed loop).
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_START_INSTRUMENTATION
#define CALLGRIND_STOP_INSTRUMENTATION
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "zvBenchChild.h"
#include "zvBenchFolder.h"
#include "zvBenchLoads.h"
#include "zvBenchPeers.h"
#include "zvStorageRoad.h"
#include "zvStorageRoadModel.h"
#include "zvsdAuditDescriptor.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdTableDescriptor.h"
#include "zvsrAuditMonitor.h"
#include "zvsrBufferManager.h"
#include "zvsrServerCursorMapping.h"
#include "zvsrServerDataDict.h"
#include "zvsrServerDatabase.h"
#include "zvsrServerEngine.h"
#include "zvsrServerTableCursor.h"


namespace {

constexpr int32_t cTableBenchCacheMB = 512;
constexpr int64_t cTableBenchUpdates = 100000;
constexpr int64_t cTableBenchColdLookups = 10000;
constexpr int32_t cTableBenchSpillCacheMB = 32;
constexpr int32_t cTableBenchSpillTempMB = 1024;
// Our tables run with the road's default temporary store (sized from the cache budget, as the server sizes it), so
// a transaction larger than the cache spills its private copies there (SQLite's spill goes to its own files); within
// the cache it is never touched. 0 runs without one (LoadRssNoStore).
constexpr int32_t cTableBenchTempMB = -1;
constexpr int32_t cTableBenchNoTempStore = 0;
// The environment variable that makes this program a measuring child.
constexpr const char* cTableBenchChild = "ZV_BENCH_TABLE_CHILD";

// IDs 1..aCount in a fixed random order.
const std::vector<int32_t>& TableBenchIds(int64_t aCount) {
  static std::vector<int32_t> ids;
  if (static_cast<int64_t>(ids.size()) != aCount) {
    ids.resize(static_cast<size_t>(aCount));
    std::iota(ids.begin(), ids.end(), 1);
    std::shuffle(ids.begin(), ids.end(), std::mt19937(42));
  }
  return ids;
}

// The bytes of the regular files in aFolder.
int64_t TableBenchFolderBytes(const std::string& aFolder) {
  int64_t bytes = 0;
  for (const auto& entry : std::filesystem::directory_iterator(aFolder))
    if (entry.is_regular_file()) bytes += static_cast<int64_t>(entry.file_size());
  return bytes;
}

// Our table through the main-road driver.
class TzvBenchTable {
public:
  explicit TzvBenchTable(int32_t aCacheMB = cTableBenchCacheMB, int32_t aTempStoreMB = cTableBenchTempMB) {
    static std::once_flag started;
    std::call_once(started, zvRoadProcessStart);
    fRoad = std::make_unique<TzvStorageRoad>(fFolder.Path(), aCacheMB, aTempStoreMB);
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
  void BeginRead() { fRoad->Begin(true); }
  void EndRead() { fRoad->Commit(); }
  // Blocks the cache has read from the files so far (its misses).
  int64_t CacheMisses() const { return fRoad->Engine()->BufferManager()->BlocksRead(); }
  int64_t ScanByName(int64_t aRows) {
    int64_t sum = 0;
    int64_t left = aRows;
    fRoad->Scan(TzvRoadIndex::riByName, true, [&](const TzvRoadRow& aRow, TzvRefNr) {
      sum += aRow.Amount + static_cast<int64_t>(aRow.Name.size());
      return --left > 0;
    });
    return sum;
  }
  void Update(const int32_t* aIds, int64_t aCount, int64_t aAmount) {
    fRoad->Begin();
    for (int64_t i = 0; i < aCount; ++i)
      if (!fRoad->SetAmountById(aIds[i], aAmount + i)) throw std::runtime_error("id not found");
    fRoad->Commit();
  }
  void Delete(const int32_t* aIds, int64_t aCount) {
    fRoad->Begin();
    for (int64_t i = 0; i < aCount; ++i)
      if (!fRoad->DeleteById(aIds[i])) throw std::runtime_error("id not found");
    fRoad->Commit();
  }
  void Close() { fRoad.reset(); }
  void Open() {
    fRoad = std::make_unique<TzvStorageRoad>(fFolder.Path(), cTableBenchCacheMB);
    fRoad->OpenTable();
  }
  int64_t FileBytes() { return TableBenchFolderBytes(fFolder.Path()); }

private:
  TzvBenchFolder fFolder{"zv_bench_table_"};
  std::unique_ptr<TzvStorageRoad> fRoad;
  TzvRoadRow fRow;
};

// The same table in SQLite.
class TzvSqliteTable {
public:
  // aRowidKey: the id is the table's rowid (INTEGER PRIMARY KEY), the form a user would choose, in place of a rowid
  // table with the id under a unique index.
  explicit TzvSqliteTable(bool aRowidKey = false) {
    Open();
    if (aRowidKey) {
      Exec("CREATE TABLE road(id INTEGER PRIMARY KEY, name TEXT, amount INTEGER)");
    } else {
      Exec("CREATE TABLE road(id INTEGER NOT NULL, name TEXT, amount INTEGER)");
      Exec("CREATE UNIQUE INDEX road_id ON road(id)");
    }
    Exec("CREATE INDEX road_name ON road(name)");
    PrepareAll();
  }
  ~TzvSqliteTable() { Close(); }
  void Load(const std::vector<int32_t>& aIds) {
    Exec("BEGIN");
    for (int32_t id : aIds) {
      const TzvRoadRow row = zvRoadInsertedRow(id);
      sqlite3_bind_int(fInsert, 1, row.Id);
      sqlite3_bind_text16(fInsert, 2, row.Name.data(), static_cast<int>(row.Name.size() * 2), SQLITE_STATIC);
      sqlite3_bind_int64(fInsert, 3, row.Amount);
      Step(fInsert, SQLITE_DONE);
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
  void BeginRead() { Exec("BEGIN"); }
  void EndRead() { Exec("COMMIT"); }
  // Pages the connection's cache has missed so far.
  int64_t CacheMisses() const {
    int current = 0, highest = 0;
    sqlite3_db_status(fDb, SQLITE_DBSTATUS_CACHE_MISS, &current, &highest, 0);
    return current;
  }
  int64_t ScanByName(int64_t aRows) {
    int64_t sum = 0;
    sqlite3_bind_int64(fScan, 1, aRows);
    while (sqlite3_step(fScan) == SQLITE_ROW) {
      ReadRow(fScan);
      sum += fRow.Amount + static_cast<int64_t>(fRow.Name.size());
    }
    sqlite3_reset(fScan);
    return sum;
  }
  void Update(const int32_t* aIds, int64_t aCount, int64_t aAmount) {
    Exec("BEGIN");
    for (int64_t i = 0; i < aCount; ++i) {
      sqlite3_bind_int64(fUpdate, 1, aAmount + i);
      sqlite3_bind_int(fUpdate, 2, aIds[i]);
      Step(fUpdate, SQLITE_DONE);
      if (sqlite3_changes(fDb) != 1) throw std::runtime_error("id not found");
    }
    Exec("COMMIT");
  }
  void Delete(const int32_t* aIds, int64_t aCount) {
    Exec("BEGIN");
    for (int64_t i = 0; i < aCount; ++i) {
      sqlite3_bind_int(fDelete, 1, aIds[i]);
      Step(fDelete, SQLITE_DONE);
      if (sqlite3_changes(fDb) != 1) throw std::runtime_error("id not found");
    }
    Exec("COMMIT");
  }
  void Close() {
    for (sqlite3_stmt** statement : {&fInsert, &fSelect, &fScan, &fUpdate, &fDelete}) {
      sqlite3_finalize(*statement);
      *statement = nullptr;
    }
    sqlite3_close(fDb);
    fDb = nullptr;
  }
  void Open() {
    if (sqlite3_open((fFolder.Path() + "road.db").c_str(), &fDb) != SQLITE_OK) throw std::runtime_error("sqlite open");
    Exec("PRAGMA page_size=4096");
    Exec("PRAGMA cache_size=-" + std::to_string(cTableBenchCacheMB * 1024));
    Exec("PRAGMA journal_mode=WAL");
    Exec("PRAGMA synchronous=OFF");
    // Names are stored in UTF-16 on both sides: no conversion when they are written or read.
    Exec("PRAGMA encoding='UTF-16le'");
    if (fInsert == nullptr && HasTable()) PrepareAll();
  }
  int64_t FileBytes() {
    Exec("PRAGMA wal_checkpoint(TRUNCATE)");
    return TableBenchFolderBytes(fFolder.Path());
  }

private:
  bool HasTable() {
    sqlite3_stmt* statement = nullptr;
    Prepare("SELECT 1 FROM sqlite_master WHERE name = 'road'", statement);
    const bool has = sqlite3_step(statement) == SQLITE_ROW;
    sqlite3_finalize(statement);
    return has;
  }
  void PrepareAll() {
    Prepare("INSERT INTO road(id, name, amount) VALUES(?, ?, ?)", fInsert);
    Prepare("SELECT id, name, amount FROM road WHERE id = ?", fSelect);
    Prepare("SELECT id, name, amount FROM road ORDER BY name LIMIT ?", fScan);
    Prepare("UPDATE road SET amount = ? WHERE id = ?", fUpdate);
    Prepare("DELETE FROM road WHERE id = ?", fDelete);
  }
  void Exec(const std::string& aSql) {
    if (sqlite3_exec(fDb, aSql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(fDb));
  }
  void Prepare(const char* aSql, sqlite3_stmt*& aStatement) {
    if (sqlite3_prepare_v2(fDb, aSql, -1, &aStatement, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(fDb));
  }
  void Step(sqlite3_stmt* aStatement, int aExpected) {
    if (sqlite3_step(aStatement) != aExpected) throw std::runtime_error(sqlite3_errmsg(fDb));
    sqlite3_reset(aStatement);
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
  sqlite3_stmt* fUpdate = nullptr;
  sqlite3_stmt* fDelete = nullptr;
  TzvRoadRow fRow;
};

// SQLite with the id as its rowid key.
class TzvSqliteRowidTable : public TzvSqliteTable {
public:
  TzvSqliteRowidTable() : TzvSqliteTable(true) {}
};

// The loaded table of one side and size, kept from one workload to the next; a new size replaces it.
template <class TTable> struct TzvTableBenchWorld {
  static TTable& Get(int64_t aRows) {
    if (fRows != aRows || !fTable) {
      fTable.reset();
      fTable = std::make_unique<TTable>();
      fTable->Load(TableBenchIds(aRows));
      fRows = aRows;
      // A table still loaded when the program ends (a filtered run) closes before the statics of the layers it
      // uses are destroyed: handlers registered after those statics were made run before their destructors.
      static const bool dropAtExit = std::atexit(Drop) == 0;
      (void)dropAtExit;
    }
    return *fTable;
  }
  static void Drop() {
    fTable.reset();
    fRows = 0;
  }
  static inline std::unique_ptr<TTable> fTable;
  static inline int64_t fRows = 0;
};

template <class TTable> void RunInsert(benchmark::State& aState) {
  TzvTableBenchWorld<TTable>::Drop();
  zvBenchFreshLoads<TTable>(aState, TableBenchIds(aState.range(0)));
}

template <class TTable> void RunLookupAuto(benchmark::State& aState) {
  const std::vector<int32_t>& ids = TableBenchIds(aState.range(0));
  TTable& table = TzvTableBenchWorld<TTable>::Get(aState.range(0));
  size_t i = 0;
  for (auto _ : aState) {
    benchmark::DoNotOptimize(table.Lookup(ids[i]).Amount);
    if (++i == ids.size()) i = 0;
  }
  aState.SetItemsProcessed(aState.iterations());
}

template <class TTable> void RunLookupTrans(benchmark::State& aState) {
  const std::vector<int32_t>& ids = TableBenchIds(aState.range(0));
  TTable& table = TzvTableBenchWorld<TTable>::Get(aState.range(0));
  table.BeginRead();
  const int64_t missesBefore = table.CacheMisses();
  size_t i = 0;
  // Under callgrind started with --instr-atstart=no, only the lookups are simulated (the load of the large table
  // runs uninstrumented); elsewhere these are a few instructions outside the timed loop.
  CALLGRIND_START_INSTRUMENTATION;
  for (auto _ : aState) {
    benchmark::DoNotOptimize(table.Lookup(ids[i]).Amount);
    if (++i == ids.size()) i = 0;
  }
  CALLGRIND_STOP_INSTRUMENTATION;
  // Blocks (pages) read from the files per lookup: the cache's misses at this size. (The processor's cache misses
  // need hardware counters, which a virtual machine may not offer.)
  aState.counters["misses_per_lookup"] = static_cast<double>(table.CacheMisses() - missesBefore) /
                                         static_cast<double>(std::max<int64_t>(1, aState.iterations()));
  table.EndRead();
  aState.SetItemsProcessed(aState.iterations());
}

// LookupCommit: the lookups of LookupTrans in read transactions of cTableBenchCommitEvery lookups each, and between
// two of them another transaction that changes one row's amount and commits (a writer beside the reader). Only the
// lookups are timed (and, under callgrind, instrumented): what the commits cost the reader's next fetches.
constexpr int64_t cTableBenchCommitEvery = 1000;

template <class TTable> void RunLookupCommit(benchmark::State& aState) {
  const std::vector<int32_t>& ids = TableBenchIds(aState.range(0));
  TTable& table = TzvTableBenchWorld<TTable>::Get(aState.range(0));
  int64_t amount = 7;
  int64_t inBatch = 0;
  size_t i = 0;
  table.BeginRead();
  CALLGRIND_START_INSTRUMENTATION;
  for (auto _ : aState) {
    benchmark::DoNotOptimize(table.Lookup(ids[i]).Amount);
    if (++i == ids.size()) i = 0;
    if (++inBatch == cTableBenchCommitEvery) {
      inBatch = 0;
      aState.PauseTiming();
      CALLGRIND_STOP_INSTRUMENTATION;
      table.EndRead();
      table.Update(&ids[(i * 7919) % ids.size()], 1, ++amount);
      table.BeginRead();
      CALLGRIND_START_INSTRUMENTATION;
      aState.ResumeTiming();
    }
  }
  CALLGRIND_STOP_INSTRUMENTATION;
  table.EndRead();
  aState.SetItemsProcessed(aState.iterations());
}

template <class TTable> void RunScanName10(benchmark::State& aState) {
  TTable& table = TzvTableBenchWorld<TTable>::Get(aState.range(0));
  const int64_t rows = aState.range(0) / 10;
  table.BeginRead();
  for (auto _ : aState) benchmark::DoNotOptimize(table.ScanByName(rows));
  table.EndRead();
  aState.SetItemsProcessed(aState.iterations() * rows);
}

// The page faults of this process so far.
int64_t TableBenchFaults() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt + usage.ru_majflt;
}

// Counts what a bulk change cost besides its time: the page faults of the process and our first copies that took a
// committed image over, per iteration.
class TzvBulkChangeCounters {
public:
  explicit TzvBulkChangeCounters(benchmark::State& aState)
      : fState(aState), fFaults(TableBenchFaults()), fTaken(zvsrFirstCopiesTaken()) {}
  ~TzvBulkChangeCounters() {
    const double runs = static_cast<double>(std::max<int64_t>(fState.iterations(), 1));
    fState.counters["faults"] = static_cast<double>(TableBenchFaults() - fFaults) / runs;
    fState.counters["taken"] = static_cast<double>(zvsrFirstCopiesTaken() - fTaken) / runs;
  }
  TzvBulkChangeCounters(const TzvBulkChangeCounters&) = delete;
  TzvBulkChangeCounters& operator=(const TzvBulkChangeCounters&) = delete;

private:
  benchmark::State& fState;
  int64_t fFaults;
  int64_t fTaken;
};

template <class TTable> void RunUpdate(benchmark::State& aState) {
  const std::vector<int32_t>& ids = TableBenchIds(aState.range(0));
  TTable& table = TzvTableBenchWorld<TTable>::Get(aState.range(0));
  const int64_t count = std::min<int64_t>(cTableBenchUpdates, aState.range(0));
  int64_t amount = 1000;
  const TzvBulkChangeCounters counters(aState);
  // As the lookups: under callgrind with --instr-atstart=no only the changes and their commit are simulated.
  CALLGRIND_START_INSTRUMENTATION;
  for (auto _ : aState) {
    table.Update(ids.data(), count, amount);
    amount += count;
  }
  CALLGRIND_STOP_INSTRUMENTATION;
  aState.SetItemsProcessed(aState.iterations() * count);
}

template <class TTable> void RunDelete(benchmark::State& aState) {
  const std::vector<int32_t>& ids = TableBenchIds(aState.range(0));
  TTable& table = TzvTableBenchWorld<TTable>::Get(aState.range(0));
  const int64_t count = aState.range(0) / 10;
  const TzvBulkChangeCounters counters(aState);
  CALLGRIND_START_INSTRUMENTATION;
  for (auto _ : aState) table.Delete(ids.data(), count);
  CALLGRIND_STOP_INSTRUMENTATION;
  aState.SetItemsProcessed(aState.iterations() * count);
}

template <class TTable> void RunFileBytes(benchmark::State& aState) {
  TTable& table = TzvTableBenchWorld<TTable>::Get(aState.range(0));
  int64_t bytes = 0;
  for (auto _ : aState) bytes = table.FileBytes();
  aState.counters["zv_compare"] = static_cast<double>(bytes);
  aState.counters["MB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
}

template <class TTable> void RunColdOpen(benchmark::State& aState) {
  const std::vector<int32_t>& ids = TableBenchIds(aState.range(0));
  TTable& table = TzvTableBenchWorld<TTable>::Get(aState.range(0));
  // Past the deleted tenth.
  const size_t first = ids.size() / 10;
  const int64_t count = std::min<int64_t>(cTableBenchColdLookups, static_cast<int64_t>(ids.size() - first));
  for (auto _ : aState) {
    aState.PauseTiming();
    table.Close();
    aState.ResumeTiming();
    table.Open();
    for (int64_t i = 0; i < count; ++i) benchmark::DoNotOptimize(table.Lookup(ids[first + static_cast<size_t>(i)]).Amount);
  }
  TzvTableBenchWorld<TTable>::Drop();
}

// The workload whose peak memory PeakRss measures, run alone in a child process: a fresh load, 10^5 lookups in a read
// transaction and 10^5 updates in one transaction.
template <class TTable> void RunRssChild(benchmark::State& aState) {
  const std::vector<int32_t>& ids = TableBenchIds(aState.range(0));
  const int64_t count = std::min<int64_t>(cTableBenchUpdates, aState.range(0));
  for (auto _ : aState) {
    TTable table;
    table.Load(ids);
    table.BeginRead();
    for (int64_t i = 0; i < count; ++i) benchmark::DoNotOptimize(table.Lookup(ids[static_cast<size_t>(i)]).Amount);
    table.EndRead();
    table.Update(ids.data(), count, 7);
  }
  zvBenchReportPeak();
}

// The workload of SpillRss: aRows inserted in one transaction under a small cache with a temporary store.
void RunSpillChild(benchmark::State& aState) {
  std::vector<int32_t> ids(static_cast<size_t>(aState.range(0)));
  std::iota(ids.begin(), ids.end(), 1);
  std::shuffle(ids.begin(), ids.end(), std::mt19937(7));
  for (auto _ : aState) {
    TzvBenchTable table(cTableBenchSpillCacheMB, cTableBenchSpillTempMB);
    table.Load(ids);
  }
  zvBenchReportPeak();
}

// The workload of LoadRss: every row inserted in one transaction under the benchmark's cache, with the road's default
// temporary store or none (range(1) 0). Reports the load's wall-clock and CPU seconds after its peak.
void RunLoadChild(benchmark::State& aState) {
  const std::vector<int32_t>& ids = TableBenchIds(aState.range(0));
  double wall = 0, cpu = 0;
  for (auto _ : aState) {
    TzvBenchTable table(cTableBenchCacheMB, static_cast<int32_t>(aState.range(1)));
    timespec w0{}, w1{}, c0{}, c1{};
    clock_gettime(CLOCK_MONOTONIC, &w0);
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c0);
    table.Load(ids);
    clock_gettime(CLOCK_MONOTONIC, &w1);
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c1);
    auto seconds = [](const timespec& a, const timespec& b) { return double(b.tv_sec - a.tv_sec) + double(b.tv_nsec - a.tv_nsec) * 1e-9; };
    wall = seconds(w0, w1);
    cpu = seconds(c0, c1);
  }
  char extra[64];
  std::snprintf(extra, sizeof extra, " %.6f %.6f", wall, cpu);
  zvBenchReportPeak(extra);
}

// The peak resident memory and the load time of a child that loads aState.range(0) rows in one transaction with the
// road's default temporary store (aStore -1) or none (0). The time is the load's: LoadRss over LoadRssNoStore is
// what the store costs; the counters give the peak and the load's CPU seconds.
void RunLoadRss(benchmark::State& aState, int32_t aStore) {
  TzvTableBenchWorld<TzvBenchTable>::Drop();
  std::vector<double> values;
  for (auto _ : aState) {
    const std::string filter = "^BM_ZvTableLoadChild/" + std::to_string(aState.range(0)) + "/" +
                               std::to_string(aStore) + "/";
    if (!zvBenchRunChild(aState, cTableBenchChild, filter, values) || values.size() < 3) return;
    aState.SetIterationTime(values[1]);
  }
  aState.counters["MB"] = values[0] / (1024.0 * 1024.0);
  aState.counters["cpu_s"] = values[2];
  aState.counters["cache_MB"] = cTableBenchCacheMB;
}

// The peak resident memory of a process of this program that runs only RssChild of this side and size.
template <class TTable> void RunPeakRss(benchmark::State& aState, std::string aChild) {
  TzvTableBenchWorld<TTable>::Drop();
  int64_t peak = 0;
  for (auto _ : aState) {
    std::vector<double> values;
    const std::string filter = "^" + aChild + "/" + std::to_string(aState.range(0)) + "/";
    if (!zvBenchRunChild(aState, cTableBenchChild, filter, values)) return;
    peak = static_cast<int64_t>(values[0]);
  }
  aState.counters["zv_compare"] = static_cast<double>(peak);
  aState.counters["MB"] = static_cast<double>(peak) / (1024.0 * 1024.0);
  aState.counters["cache_MB"] = aChild.find("Spill") != std::string::npos ? cTableBenchSpillCacheMB : cTableBenchCacheMB;
}

template <class TTable> void RegisterTableSide(const char* aSide, int64_t aRows, bool aLarge) {
  const std::string side = aSide;
  auto named = [&](const char* aWork) { return "BM_" + side + "Table" + aWork; };
  if (!aLarge) {
    benchmark::RegisterBenchmark(named("Insert").c_str(), RunInsert<TTable>)
        ->Arg(aRows)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
  }
  // ZV_BENCH_TABLE_LOOKUPS=N runs the lookups N times instead of for a time (one run): counts under callgrind then
  // compare between builds on the same sample.
  const char* lookups = std::getenv("ZV_BENCH_TABLE_LOOKUPS");
  for (auto* b : {benchmark::RegisterBenchmark(named("LookupAuto").c_str(), RunLookupAuto<TTable>),
                  benchmark::RegisterBenchmark(named("LookupTrans").c_str(), RunLookupTrans<TTable>),
                  benchmark::RegisterBenchmark(named("LookupCommit").c_str(), RunLookupCommit<TTable>)}) {
    b->Arg(aRows)->UseRealTime();
    if (lookups != nullptr) b->Iterations(std::max<int64_t>(1, std::atoll(lookups)));
  }
  if (aLarge) return;
  benchmark::RegisterBenchmark(named("ScanName10").c_str(), RunScanName10<TTable>)
      ->Arg(aRows)->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(named("Update").c_str(), RunUpdate<TTable>)
      ->Arg(aRows)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(named("Delete").c_str(), RunDelete<TTable>)
      ->Arg(aRows)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(named("FileBytes").c_str(), RunFileBytes<TTable>)->Arg(aRows)->Iterations(1);
  benchmark::RegisterBenchmark(named("ColdOpen").c_str(), RunColdOpen<TTable>)
      ->Arg(aRows)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(named("PeakRss").c_str(), RunPeakRss<TTable>, named("RssChild"))
      ->Arg(aRows)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
}

bool RegisterTableBenchmarks() {
  if (zvBenchIsChild(cTableBenchChild)) {
    // A child of PeakRss: the workload alone.
    for (int64_t rows : {100000, 1000000, 10000000}) {
      benchmark::RegisterBenchmark("BM_ZvTableRssChild", RunRssChild<TzvBenchTable>)->Arg(rows)->Iterations(1);
      benchmark::RegisterBenchmark("BM_SqliteTableRssChild", RunRssChild<TzvSqliteTable>)->Arg(rows)->Iterations(1);
      benchmark::RegisterBenchmark("BM_SqliteRowidTableRssChild", RunRssChild<TzvSqliteRowidTable>)
          ->Arg(rows)->Iterations(1);
      benchmark::RegisterBenchmark("BM_ZvTableLoadChild", RunLoadChild)
          ->Args({rows, cTableBenchTempMB})->Args({rows, cTableBenchNoTempStore})->Iterations(1);
    }
    benchmark::RegisterBenchmark("BM_ZvTableSpillChild", RunSpillChild)->Arg(10000)->Arg(300000)->Iterations(1);
    return true;
  }
  std::vector<int64_t> sizes = {100000, 1000000};
  const char* large = std::getenv("ZV_BENCH_TABLE_LARGE");
  const bool withLarge = large != nullptr && std::string(large) == "1";
  for (int64_t rows : sizes) {
    RegisterTableSide<TzvBenchTable>("Zv", rows, false);
    RegisterTableSide<TzvSqliteTable>("Sqlite", rows, false);
    RegisterTableSide<TzvSqliteRowidTable>("SqliteRowid", rows, false);
  }
  if (withLarge) {
    benchmark::RegisterBenchmark("BM_ZvTableInsert", RunInsert<TzvBenchTable>)
        ->Arg(10000000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_SqliteTableInsert", RunInsert<TzvSqliteTable>)
        ->Arg(10000000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_SqliteRowidTableInsert", RunInsert<TzvSqliteRowidTable>)
        ->Arg(10000000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
    RegisterTableSide<TzvBenchTable>("Zv", 10000000, true);
    RegisterTableSide<TzvSqliteTable>("Sqlite", 10000000, true);
    RegisterTableSide<TzvSqliteRowidTable>("SqliteRowid", 10000000, true);
  }
  // What the default temporary store costs a load larger than the cache (10^7 rows) and one within it (10^6).
  for (const auto& [name, store] : {std::pair{"BM_ZvTableLoadRss", cTableBenchTempMB},
                                    std::pair{"BM_ZvTableLoadRssNoStore", cTableBenchNoTempStore}}) {
    auto* b = benchmark::RegisterBenchmark(name, RunLoadRss, store)->Arg(1000000);
    if (withLarge) b->Arg(10000000);
    b->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  }
  zvBenchRegisterPeer("BM_ZvTableLoadRss", "BM_ZvTableLoadRssNoStore");
  benchmark::RegisterBenchmark("BM_ZvTableSpillRss", RunPeakRss<TzvBenchTable>, "BM_ZvTableSpillChild")
      ->Arg(10000)->Arg(300000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
  for (const char* work : {"Insert", "LookupAuto", "LookupTrans", "LookupCommit", "ScanName10", "Update", "Delete", "FileBytes",
                           "ColdOpen", "PeakRss"}) {
    zvBenchRegisterPeer(std::string("BM_ZvTable") + work, std::string("BM_SqliteTable") + work);
    zvBenchRegisterPeer(std::string("BM_ZvTable") + work, std::string("BM_SqliteRowidTable") + work);
  }
  return true;
}

[[maybe_unused]] const bool cTableBenchRegistered = RegisterTableBenchmarks();

// ---- the audit monitor and the mapping cursor ------------------------------------------------------------------------

constexpr int64_t cAuditBenchRows = 100000;

// The road's table on our engine, built with or without auditing, a started audit monitor on the engine.
class TzvBenchAuditTable {
public:
  explicit TzvBenchAuditTable(bool aAudit) {
    static std::once_flag started;
    std::call_once(started, [] {
      zvRoadProcessStart();
      zvsrAuditMonitorStart();
    });
    fRoad = std::make_unique<TzvStorageRoad>(fFolder.Path(), cTableBenchCacheMB);
    fRoad->Engine()->ChangeState(TzvState::zvsStarted);
    fMonitor = new TzvAuditMonitor(nullptr);
    fMonitor->SetServerEngine(fRoad->Engine());
    fMonitor->ChangeState(TzvState::zvsStarted);
    if (fMonitor->State() != TzvState::zvsStarted) throw std::runtime_error("the audit monitor did not start");
    auto dict = TzvStorageRoad::NewDictionary();
    if (aAudit)
      static_cast<TzvAuditDescriptor*>(
          dict->CustomDescsDescriptor()->AddCustom(zvcAuditDescriptorName, &TzvAuditDescriptor::zvClassInfo))
          ->SetUseAudit(true);
    if (fRoad->Database()->TableBuild(false, TzvStorageRoad::cTableName, TzvString(), dict.get(),
                                      TzvTableScope::tsPersistent, false) != 0)
      throw std::runtime_error("table build");
    fRoad->OpenTable();
  }
  ~TzvBenchAuditTable() {
    fRoad.reset();
    fMonitor->ChangeState(TzvState::zvsInactive);
    fMonitor->Free();
  }
  void Load(const std::vector<int32_t>& aIds) {
    fRoad->Begin();
    for (int32_t id : aIds) fRoad->Insert(zvRoadInsertedRow(id));
    fRoad->Commit();
  }
  TzvStorageRoad& Road() { return *fRoad; }

private:
  TzvBenchFolder fFolder{"zv_bench_audit_"};
  std::unique_ptr<TzvStorageRoad> fRoad;
  TzvAuditMonitor* fMonitor = nullptr;
};

// SQLite: the road's table, an audit table of the same columns with the change's kind and time, and a trigger.
class TzvSqliteAuditTable {
public:
  TzvSqliteAuditTable() {
    if (sqlite3_open((fFolder.Path() + "audit.db").c_str(), &fDb) != SQLITE_OK) throw std::runtime_error("sqlite");
    Exec("PRAGMA journal_mode=WAL");
    Exec("PRAGMA synchronous=OFF");
    Exec("PRAGMA cache_size=-" + std::to_string(cTableBenchCacheMB * 1024));
    Exec("CREATE TABLE road(id INTEGER NOT NULL, name TEXT, amount INTEGER)");
    Exec("CREATE UNIQUE INDEX road_id ON road(id)");
    Exec("CREATE INDEX road_name ON road(name)");
    Exec("CREATE TABLE road_audit(id INTEGER, name TEXT, amount INTEGER, changed_at TEXT, user_id TEXT, "
         "custom_data TEXT, update_type TEXT)");
    Exec("CREATE INDEX road_audit_at ON road_audit(changed_at, user_id)");
    Exec("CREATE INDEX road_audit_user ON road_audit(user_id, changed_at)");
    Exec("CREATE TRIGGER road_ai AFTER INSERT ON road BEGIN INSERT INTO road_audit VALUES(NEW.id, NEW.name, "
         "NEW.amount, datetime('now'), 'bench', '', 'I'); END");
    sqlite3_prepare_v2(fDb, "INSERT INTO road VALUES(?, ?, ?)", -1, &fInsert, nullptr);
  }
  ~TzvSqliteAuditTable() {
    sqlite3_finalize(fInsert);
    sqlite3_close(fDb);
  }
  void Load(const std::vector<int32_t>& aIds) {
    Exec("BEGIN");
    for (int32_t id : aIds) {
      const TzvRoadRow row = zvRoadInsertedRow(id);
      sqlite3_bind_int(fInsert, 1, row.Id);
      sqlite3_bind_text16(fInsert, 2, row.Name.data(), static_cast<int>(row.Name.size() * 2), SQLITE_STATIC);
      sqlite3_bind_int64(fInsert, 3, row.Amount);
      if (sqlite3_step(fInsert) != SQLITE_DONE) throw std::runtime_error("sqlite insert");
      sqlite3_reset(fInsert);
    }
    Exec("COMMIT");
  }
  int64_t ScanAmountId() {
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(fDb, "SELECT amount, id FROM road", -1, &select, nullptr);
    int64_t sum = 0;
    while (sqlite3_step(select) == SQLITE_ROW) sum += sqlite3_column_int64(select, 0) + sqlite3_column_int(select, 1);
    sqlite3_finalize(select);
    return sum;
  }

private:
  void Exec(const std::string& aSql) {
    if (sqlite3_exec(fDb, aSql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
      throw std::runtime_error("sqlite: " + aSql);
  }
  TzvBenchFolder fFolder{"zv_bench_audit_sqlite_"};
  sqlite3* fDb = nullptr;
  sqlite3_stmt* fInsert = nullptr;
};

// Shows the road's Amount and ID, in that order, field by field.
class TzvBenchMappingHandler : public TzvBaseMappingHandler {
public:
  explicit TzvBenchMappingHandler(TzvFieldsDescriptor* aSource) : fSource(aSource) {
    TzvFieldsDescriptor* fields = fDictionary.FieldsDescriptor();
    for (int32_t s : fShown) {
      TzvFieldDescriptor* f = aSource->FieldDescriptor(s);
      fields->AddField(f->Name(), f->Desc(), f->FieldType(), f->Units(), f->DecPl(), false);
    }
    bmhDictionary = &fDictionary;
    bmhTableDescriptor = &fDictionary;
  }
  int32_t MapFieldNoIn(int32_t aFieldNo) override { return aFieldNo >= 0 && aFieldNo < 2 ? fShown[aFieldNo] : -1; }
  int32_t MapFieldNoOut(int32_t aFieldNo) override {
    for (int32_t i = 0; i < 2; ++i)
      if (fShown[i] == aFieldNo) return i;
    return -1;
  }
  TzvResult MapRecordIn(const void* aMapped, void* aSource) override {
    for (int32_t i = 0; i < 2; ++i) Copy(fDictionary.FieldsDescriptor(), i, aMapped, fSource, fShown[i], aSource);
    return 0;
  }
  TzvResult MapRecordOut(const void* aSource, void* aMapped) override {
    for (int32_t i = 0; i < 2; ++i) Copy(fSource, fShown[i], aSource, fDictionary.FieldsDescriptor(), i, aMapped);
    return 0;
  }

private:
  static void Copy(TzvFieldsDescriptor* aFrom, int32_t aFromField, const void* aFromRecord, TzvFieldsDescriptor* aTo,
                   int32_t aToField, void* aToRecord) {
    if (aFrom->IsRecordFieldNull(aFromField, aFromRecord)) {
      aTo->SetRecordFieldNull(aToField, aToRecord, true);
      return;
    }
    TzvFieldDescriptor* from = aFrom->FieldDescriptor(aFromField);
    std::memcpy(static_cast<uint8_t*>(aToRecord) + aTo->FieldDescriptor(aToField)->Offset(),
                static_cast<const uint8_t*>(aFromRecord) + from->Offset(), static_cast<size_t>(from->Length()));
    aTo->SetRecordFieldNull(aToField, aToRecord, false);
  }
  TzvFieldsDescriptor* fSource;
  const int32_t fShown[2] = {2, 0};
  TzvServerDataDict fDictionary;
};

void RunAuditInsert(benchmark::State& aState, bool aAudit) {
  const std::vector<int32_t>& ids = TableBenchIds(aState.range(0));
  for (auto _ : aState) {
    aState.PauseTiming();
    auto table = std::make_unique<TzvBenchAuditTable>(aAudit);
    aState.ResumeTiming();
    table->Load(ids);
    aState.PauseTiming();
    table.reset();
    aState.ResumeTiming();
  }
  aState.SetItemsProcessed(aState.iterations() * aState.range(0));
}

void RunSqliteAuditInsert(benchmark::State& aState) {
  const std::vector<int32_t>& ids = TableBenchIds(aState.range(0));
  for (auto _ : aState) {
    aState.PauseTiming();
    auto table = std::make_unique<TzvSqliteAuditTable>();
    aState.ResumeTiming();
    table->Load(ids);
    aState.PauseTiming();
    table.reset();
    aState.ResumeTiming();
  }
  aState.SetItemsProcessed(aState.iterations() * aState.range(0));
}

// Every row through aCursor from the beginning: the sum of its first two fields' bytes read as counters.
int64_t MappingBenchWalk(TzvAbstractCursor* aCursor, std::vector<uint8_t>& aBuffer) {
  int64_t rows = 0;
  if (aCursor->SetToBegin() != 0) throw std::runtime_error("set to begin");
  while (aCursor->RecordGetNext(TzvLockType::zvltNoLock, aBuffer.data()) == 0) ++rows;
  return rows;
}

void RunMappingScan(benchmark::State& aState, bool aMapped) {
  TzvBenchAuditTable table(false);
  table.Load(TableBenchIds(aState.range(0)));
  TzvAbstractCursor* source = nullptr;
  if (table.Road().Database()->CursorOpen(source, TzvStorageRoad::cTableName, TzvString(), TzvOpenMode::omReadOnly,
                                          TzvShareMode::smShared, 10000, TzvString(), -1, false, {}, 500,
                                          nullptr) != 0)
    throw std::runtime_error("cursor open");
  TzvAbstractCursor* cursor = source;
  if (aMapped) {
    auto* server = static_cast<TzvServerBaseCursor*>(source);
    cursor = zvCreateServerObject<TzvServerMappingCursor>(server, new TzvBenchMappingHandler(source->FieldsDescriptor()));
  }
  std::vector<uint8_t> buffer(static_cast<size_t>(cursor->FieldsDescriptor()->RecordLength()) + 8);
  for (auto _ : aState) {
    const int64_t rows = MappingBenchWalk(cursor, buffer);
    if (rows != aState.range(0)) throw std::runtime_error("rows missing");
    benchmark::DoNotOptimize(buffer.data());
  }
  cursor->Free();
  aState.SetItemsProcessed(aState.iterations() * aState.range(0));
}

void RunSqliteMappingScan(benchmark::State& aState) {
  TzvSqliteAuditTable table;
  table.Load(TableBenchIds(aState.range(0)));
  for (auto _ : aState) benchmark::DoNotOptimize(table.ScanAmountId());
  aState.SetItemsProcessed(aState.iterations() * aState.range(0));
}

bool RegisterAuditMappingBenchmarks() {
  if (zvBenchIsChild(cTableBenchChild))
    return true;
  benchmark::RegisterBenchmark("BM_ZvAuditInsert", RunAuditInsert, true)
      ->Arg(cAuditBenchRows)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_ZvAuditOffInsert", RunAuditInsert, false)
      ->Arg(cAuditBenchRows)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_SqliteAuditInsert", RunSqliteAuditInsert)
      ->Arg(cAuditBenchRows)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_ZvMappingScan", RunMappingScan, true)
      ->Arg(cAuditBenchRows)->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_ZvMappingScanDirect", RunMappingScan, false)
      ->Arg(cAuditBenchRows)->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_SqliteMappingScan", RunSqliteMappingScan)
      ->Arg(cAuditBenchRows)->UseRealTime()->Unit(benchmark::kMillisecond);
  zvBenchRegisterPeer("BM_ZvAuditInsert", "BM_ZvAuditOffInsert");
  zvBenchRegisterPeer("BM_ZvAuditInsert", "BM_SqliteAuditInsert");
  zvBenchRegisterPeer("BM_ZvMappingScan", "BM_ZvMappingScanDirect");
  zvBenchRegisterPeer("BM_ZvMappingScan", "BM_SqliteMappingScan");
  return true;
}

[[maybe_unused]] const bool cAuditMappingBenchRegistered = RegisterAuditMappingBenchmarks();

} // namespace
