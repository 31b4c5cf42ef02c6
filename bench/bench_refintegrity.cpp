// Referential integrity against SQLite with foreign_keys=ON, in the same process.
//   Insert: 10^5 detail inserts, each checked by the detail's target-required reference against 1,000 masters, in
//           one transaction, through a table cursor of the road's foreign-key pair; in SQLite the same rows into a
//           table whose master_id REFERENCES master(id).
//   Cascade: deleting 100 masters with 1,000 details each, in one transaction, the details going by the masters'
//           cascade-delete reference; in SQLite ON DELETE CASCADE.
// Both sides write without syncing (our commit writes its blocks without a journal; SQLite runs with synchronous
// off), with an index on the detail's master column.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "zvBenchFolder.h"
#include "zvBenchPeers.h"
#include "zvStorageRoad.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsrRequestDeadline.h"
#include "zvsrServerDatabase.h"
#include "zvsrServerTableCursor.h"
#include "zvsrServerTransContext.h"

namespace {

// Builds the same master/detail data in the storage engine and in SQLite, and times one
// transaction per round on each. A round prepares fresh tables with the clock paused, runs the
// timed transaction, then pauses again to check or release what it used. The tables' names carry
// the round number, so no round sees rows of an earlier one. The helpers turn error codes into
// exceptions that no benchmark catches, so a failed step ends the run instead of being timed as a
// success.
constexpr int32_t cRiBenchCacheMB = 64;
constexpr int32_t cRiBenchInsertMasters = 1000;
constexpr int32_t cRiBenchInserts = 100000;
constexpr int32_t cRiBenchCascadeMasters = 100;
// With 100 masters this makes 100 * 1,000 = 100,000 details, as many rows as the insert benchmark
// writes.
constexpr int32_t cRiBenchDetailsPerMaster = 1000;

void RiBenchStartOnce() {
  static std::once_flag started;
  std::call_once(started, zvRoadProcessStart);
}

void RiBenchExec(sqlite3* aDb, const std::string& aSql) {
  // No error-string pointer is passed, so there is nothing to release with sqlite3_free; the
  // message is read from the connection and copied into the exception.
  if (sqlite3_exec(aDb, aSql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
    throw std::runtime_error(sqlite3_errmsg(aDb));
}

sqlite3* RiBenchOpenSqlite(const std::string& aPath) {
  sqlite3* db = nullptr;
  if (sqlite3_open(aPath.c_str(), &db) != SQLITE_OK) throw std::runtime_error("sqlite open");
  // Must come before the switch to WAL, because SQLite cannot change the page size of a database
  // in WAL mode.
  RiBenchExec(db, "PRAGMA page_size=4096");
  // A negative cache_size counts KiB instead of pages: 64 * 1024 gives -65536, which is 64 MB, the
  // figure the road is given too.
  RiBenchExec(db, "PRAGMA cache_size=-" + std::to_string(cRiBenchCacheMB * 1024));
  RiBenchExec(db, "PRAGMA journal_mode=WAL");
  RiBenchExec(db, "PRAGMA synchronous=OFF");
  // SQLite enforces references per connection. If this were off, REFERENCES would be parsed but
  // neither checked nor cascaded, and the comparison would be meaningless.
  RiBenchExec(db, "PRAGMA foreign_keys=ON");
  return db;
}

// The master of each detail insert, the same on both sides.
const std::vector<int32_t>& RiBenchMasterOf() {
  static const std::vector<int32_t> masters = [] {
    std::vector<int32_t> made(cRiBenchInserts);
    std::mt19937 random(71);
    // The result stays within 1 to 1,000, exactly the ids inserted as masters: a draw of 2999
    // gives 1000, a draw of 3000 gives 1. Widening the range would make inserts fail the reference
    // check.
    for (int32_t& m : made) m = static_cast<int32_t>(random() % cRiBenchInsertMasters) + 1;
    return made;
  }();
  return masters;
}

// A cursor of the road's database on aName.
TzvServerTableCursor* RiBenchOpen(TzvStorageRoad& aRoad, const TzvString& aName) {
  TzvAbstractCursor* cursor = nullptr;
  const TzvResult r = aRoad.Database()->CursorOpen(cursor, aName, TzvString(), TzvOpenMode::omReadWrite,
                                                   TzvShareMode::smShared, 60000, TzvString(), -1, false, {}, 500,
                                                   nullptr);
  if (r != 0) throw std::runtime_error("cursor open failed: " + std::to_string(r));
  // An unchecked downcast: it relies on the road's database opening server table cursors. The
  // caller ends the cursor's life with Free.
  return static_cast<TzvServerTableCursor*>(cursor);
}

void RiBenchBegin(TzvStorageRoad& aRoad) {
  if (aRoad.Context()->TransactionStart(false, false) != 0) throw std::runtime_error("transaction start");
}

void RiBenchCommit(TzvStorageRoad& aRoad) {
  if (const TzvResult r = aRoad.Context()->TransactionCommit(); r != 0)
    throw std::runtime_error("commit failed: " + std::to_string(r));
}

void RiBenchInsert(TzvServerTableCursor* aCursor, std::vector<uint8_t>& aRecord, int32_t aId, int32_t aMaster) {
  TzvFieldsDescriptor* f = aCursor->FieldsDescriptor();
  // The buffer is reused for every row, so it is initialised first to keep values of the previous
  // row out of this one. It must hold a whole record of the cursor's table.
  f->InitRecord(aRecord.data());
  f->SetRecordField(0, aRecord.data(), &aId);
  // Zero marks a row without a master, as when the master table itself is filled; real ids start
  // at 1, so the marker cannot collide with one.
  if (aMaster != 0) f->SetRecordField(1, aRecord.data(), &aMaster);
  const TzvResult r = aCursor->RecordInsert(TzvLockType::zvltNoLock, aRecord.data(), nullptr);
  if (r != 0) throw std::runtime_error("insert failed: " + std::to_string(r));
}

void BM_ZvDetailInsertChecked(benchmark::State& aState) {
  RiBenchStartOnce();
  TzvBenchFolder folder("zv_bench_ri_insert_");
  // Declared after the folder and therefore destroyed before it, so the road is gone when the
  // folder object is torn down.
  TzvStorageRoad road(folder.Path(), cRiBenchCacheMB);
  std::vector<uint8_t> record(256);
  int32_t round = 0;
  for (auto _ : aState) {
    aState.PauseTiming();
    const TzvString suffix = zvIntToDecStr(round++);
    road.CreateForeignKeyPair(TzvRoadOnDelete::rodCascade, suffix);
    TzvServerTableCursor* master = RiBenchOpen(road, u"Master" + suffix);
    TzvServerTableCursor* detail = RiBenchOpen(road, u"Detail" + suffix);
    RiBenchBegin(road);
    for (int32_t id = 1; id <= cRiBenchInsertMasters; ++id) RiBenchInsert(master, record, id, 0);
    // The masters are committed before the clock starts, so the timed part holds only detail
    // inserts and their reference checks.
    RiBenchCommit(road);
    aState.ResumeTiming();
    zvSetTimeout(0, true);
    RiBenchBegin(road);
    const auto& masterOf = RiBenchMasterOf();
    for (int32_t i = 0; i < cRiBenchInserts; ++i) RiBenchInsert(detail, record, i + 1, masterOf[size_t(i)]);
    RiBenchCommit(road);
    aState.PauseTiming();
    uint32_t count = 0;
    detail->GetRecordCount(count, false);
    if (count != uint32_t(cRiBenchInserts)) throw std::runtime_error("details lost");
    detail->Free();
    master->Free();
    // The clock must be running when the round ends, since the next round opens by pausing it.
    aState.ResumeTiming();
  }
}

void BM_SqliteDetailInsertChecked(benchmark::State& aState) {
  TzvBenchFolder folder("zv_bench_ri_insert_sqlite_");
  sqlite3* db = RiBenchOpenSqlite(folder.Path() + "ri.db");
  int32_t round = 0;
  for (auto _ : aState) {
    aState.PauseTiming();
    const std::string m = "master" + std::to_string(round), d = "detail" + std::to_string(round);
    ++round;
    RiBenchExec(db, "CREATE TABLE " + m + "(id INTEGER PRIMARY KEY)");
    RiBenchExec(db, "CREATE TABLE " + d + "(id INTEGER PRIMARY KEY, master_id INTEGER REFERENCES " + m +
                        "(id) ON DELETE CASCADE ON UPDATE CASCADE)");
    // SQLite does not index a referencing column by itself. Here the index adds its upkeep to each
    // timed insert, matching the index on the other side.
    RiBenchExec(db, "CREATE INDEX " + d + "_master ON " + d + "(master_id)");
    RiBenchExec(db, "BEGIN");
    for (int32_t id = 1; id <= cRiBenchInsertMasters; ++id)
      RiBenchExec(db, "INSERT INTO " + m + " VALUES(" + std::to_string(id) + ")");
    RiBenchExec(db, "COMMIT");
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, ("INSERT INTO " + d + "(id, master_id) VALUES(?, ?)").c_str(), -1, &insert, nullptr);
    aState.ResumeTiming();
    RiBenchExec(db, "BEGIN");
    const auto& masterOf = RiBenchMasterOf();
    for (int32_t i = 0; i < cRiBenchInserts; ++i) {
      sqlite3_bind_int(insert, 1, i + 1);
      sqlite3_bind_int(insert, 2, masterOf[size_t(i)]);
      // The reference is not deferred, so a missing master would fail this step and not wait for
      // COMMIT.
      if (sqlite3_step(insert) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
      // A statement that has been stepped must be reset before new values can be bound to it.
      sqlite3_reset(insert);
    }
    RiBenchExec(db, "COMMIT");
    aState.PauseTiming();
    sqlite3_finalize(insert);
    aState.ResumeTiming();
  }
  sqlite3_close(db);
}

void BM_ZvCascadeDelete(benchmark::State& aState) {
  RiBenchStartOnce();
  TzvBenchFolder folder("zv_bench_ri_cascade_");
  TzvStorageRoad road(folder.Path(), cRiBenchCacheMB);
  std::vector<uint8_t> record(256);
  int32_t round = 0;
  for (auto _ : aState) {
    aState.PauseTiming();
    const TzvString suffix = zvIntToDecStr(round++);
    road.CreateForeignKeyPair(TzvRoadOnDelete::rodCascade, suffix);
    TzvServerTableCursor* master = RiBenchOpen(road, u"Master" + suffix);
    TzvServerTableCursor* detail = RiBenchOpen(road, u"Detail" + suffix);
    RiBenchBegin(road);
    for (int32_t id = 1; id <= cRiBenchCascadeMasters; ++id) RiBenchInsert(master, record, id, 0);
    // Deals the details out in turn: i = 0 goes to master 1, 99 to master 100, 100 to master 1
    // again. Each master ends with exactly 1,000, scattered through the insertion order.
    for (int32_t i = 0; i < cRiBenchCascadeMasters * cRiBenchDetailsPerMaster; ++i)
      RiBenchInsert(detail, record, i + 1, i % cRiBenchCascadeMasters + 1);
    RiBenchCommit(road);
    aState.ResumeTiming();
    zvSetTimeout(0, true);
    RiBenchBegin(road);
    if (master->SetToBegin() != 0) throw std::runtime_error("set to begin");
    int32_t deleted = 0;
    // Any non-zero result ends the loop, an error as well as the end of the table; the count of
    // deleted masters below tells the two apart.
    while (master->RecordGetNext(TzvLockType::zvltNoLock, record.data()) == 0) {
      // Only the master is deleted here; its details go through the cascade reference within the
      // same transaction.
      const TzvResult r = master->RecordDelete(record.data(), 0);
      if (r != 0) throw std::runtime_error("delete failed: " + std::to_string(r));
      ++deleted;
    }
    RiBenchCommit(road);
    aState.PauseTiming();
    // Starts at 1 so that a count call that leaves it untouched fails the check for zero.
    uint32_t count = 1;
    detail->GetRecordCount(count, false);
    if (deleted != cRiBenchCascadeMasters || count != 0) throw std::runtime_error("cascade incomplete");
    detail->Free();
    master->Free();
    aState.ResumeTiming();
  }
}

void BM_SqliteCascadeDelete(benchmark::State& aState) {
  TzvBenchFolder folder("zv_bench_ri_cascade_sqlite_");
  sqlite3* db = RiBenchOpenSqlite(folder.Path() + "ri.db");
  int32_t round = 0;
  for (auto _ : aState) {
    aState.PauseTiming();
    const std::string m = "master" + std::to_string(round), d = "detail" + std::to_string(round);
    ++round;
    RiBenchExec(db, "CREATE TABLE " + m + "(id INTEGER PRIMARY KEY)");
    RiBenchExec(db, "CREATE TABLE " + d + "(id INTEGER PRIMARY KEY, master_id INTEGER REFERENCES " + m +
                        "(id) ON DELETE CASCADE ON UPDATE CASCADE)");
    // Lets each deleted master find its 1,000 details by lookup; without it SQLite would scan the
    // detail table for every master.
    RiBenchExec(db, "CREATE INDEX " + d + "_master ON " + d + "(master_id)");
    RiBenchExec(db, "BEGIN");
    for (int32_t id = 1; id <= cRiBenchCascadeMasters; ++id)
      RiBenchExec(db, "INSERT INTO " + m + " VALUES(" + std::to_string(id) + ")");
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, ("INSERT INTO " + d + "(id, master_id) VALUES(?, ?)").c_str(), -1, &insert, nullptr);
    for (int32_t i = 0; i < cRiBenchCascadeMasters * cRiBenchDetailsPerMaster; ++i) {
      sqlite3_bind_int(insert, 1, i + 1);
      sqlite3_bind_int(insert, 2, i % cRiBenchCascadeMasters + 1);
      if (sqlite3_step(insert) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    RiBenchExec(db, "COMMIT");
    sqlite3_stmt* del = nullptr;
    sqlite3_prepare_v2(db, ("DELETE FROM " + m + " WHERE id = ?").c_str(), -1, &del, nullptr);
    aState.ResumeTiming();
    RiBenchExec(db, "BEGIN");
    for (int32_t id = 1; id <= cRiBenchCascadeMasters; ++id) {
      sqlite3_bind_int(del, 1, id);
      // One step removes the master and its 1,000 details, because the cascade runs as part of the
      // statement.
      if (sqlite3_step(del) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
      sqlite3_reset(del);
    }
    RiBenchExec(db, "COMMIT");
    aState.PauseTiming();
    sqlite3_finalize(del);
    aState.ResumeTiming();
  }
  // Every round has finalized its statements by now; sqlite3_close refuses to close a connection
  // that still has some.
  sqlite3_close(db);
}

} // namespace

// The fixed count means exactly three rounds of costly untimed setup, with table suffixes 0 to 2.
// Real time is reported, so waiting on the disk counts as well as processor time.
BENCHMARK(BM_SqliteDetailInsertChecked)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZvDetailInsertChecked)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteCascadeDelete)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZvCascadeDelete)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
ZV_BENCH_PEER(BM_ZvDetailInsertChecked, BM_SqliteDetailInsertChecked);
ZV_BENCH_PEER(BM_ZvCascadeDelete, BM_SqliteCascadeDelete);
