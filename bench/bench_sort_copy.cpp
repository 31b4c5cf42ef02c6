// The merge sort engine and copying a table against SQLite in the same process, with the same cache bytes.
//   Sort: 10^6 records of 100 bytes (a random Int32 key, the rest filler) through the merge sort engine of the
//         main road's database (its runs spill into unnamed result tables of the folder), put and read back in key
//         order; in SQLite the same rows, stored beforehand, read back through ORDER BY on the unindexed key column.
//   Copy: the road table's 10^5 records copied into an empty table of the same shape (unique ID index, Name index)
//         by the table cursor's copy; in SQLite INSERT INTO ... SELECT into an empty table with the same indices.
// Both sides write without syncing (our commit writes its blocks without a journal; SQLite runs with synchronous
// off), on 4 KB pages.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "zvBenchFolder.h"
#include "zvBenchPeers.h"
#include "zvBenchRoadPeers.h"
#include "zvStorageRoad.h"
#include "zvStorageRoadModel.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdIndexDescriptor.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsdKeyDescriptor.h"
#include "zvsdStorageEngineDescriptors.h"
#include "zvseSortEngineMerge.h"
#include "zvsrRequestDeadline.h"
#include "zvsrServerDataDict.h"
#include "zvsrServerTable.h"
#include "zvsrServerTableCursor.h"

namespace {

constexpr int32_t cSortBenchCacheMB = 64;
constexpr int32_t cSortBenchRecords = 1000000;
constexpr int32_t cCopyBenchRecords = 100000;

sqlite3* SortBenchOpenSqlite(const std::string& aPath) {
  return zvBenchSqliteOpen(aPath, cSortBenchCacheMB, "OFF");
}

// The keys of the sort, the same on both sides.
const std::vector<int32_t>& SortBenchKeys() {
  static const std::vector<int32_t> keys = [] {
    std::vector<int32_t> made(cSortBenchRecords);
    std::mt19937 random(1213);
    for (int32_t& k : made) k = static_cast<int32_t>(random());
    return made;
  }();
  return keys;
}

void RoadProcessStartOnce() {
  static std::once_flag started;
  std::call_once(started, zvRoadProcessStart);
}

// A layout of 100 bytes: "K" Int32 and "Pad", a string sized so that the record is 100 bytes long.
std::unique_ptr<TzvServerDataDict> SortBenchDictionary() {
  for (int32_t pad = 1; pad < 200; ++pad) {
    auto dict = std::make_unique<TzvServerDataDict>();
    dict->FieldsDescriptor()->AddField(u"K", u"", TzvFieldType::zvtInt32, 0, 0, false);
    dict->FieldsDescriptor()->AddField(u"Pad", u"", TzvFieldType::zvtShortString, pad, 0, false);
    dict->RecordDescriptor()->SetRecordEngine(u"Static");
    if (dict->FieldsDescriptor()->RecordLength() == 100) {
      TzvIndexDescriptor* byK = dict->IndicesDescriptor()->AddIndex(u"ByK", 0, TzvIndexDups::idAll);
      static_cast<TzvCompKeyDescriptor*>(byK->KeyDescriptor())->Add(u"K");
      return dict;
    }
  }
  throw std::runtime_error("no 100-byte layout");
}

void BM_ZvMergeSort(benchmark::State& aState) {
  RoadProcessStartOnce();
  TzvBenchFolder folder("zv_bench_sort_");
  TzvStorageRoad road(folder.Path(), cSortBenchCacheMB);
  auto dict = SortBenchDictionary();
  TzvIndexDescriptor* index = dict->IndicesDescriptor()->IndexDescriptor(dict->IndicesDescriptor()->GetIndexFromName(u"ByK"));
  TzvFieldsDescriptor* fields = dict->FieldsDescriptor();
  std::vector<uint8_t> record(128);
  const auto& keys = SortBenchKeys();
  int64_t check = 0;
  for (auto _ : aState) {
    zvSetTimeout(0, true);
    TzvMergeSortEngine sort(road.Database(), dict.get(), index);
    fields->InitRecord(record.data());
    for (int32_t k : keys) {
      fields->SetRecordField(0, record.data(), &k);
      if (sort.Put(record.data()) != 0) throw std::runtime_error("put");
    }
    int32_t last = INT32_MIN, n = 0;
    while (sort.Get(record.data()) == 0) {
      int32_t k = 0;
      bool isNull = false;
      fields->GetRecordField(0, record.data(), isNull, &k);
      if (k < last) throw std::runtime_error("out of order");
      last = k;
      ++n;
    }
    if (n != cSortBenchRecords) throw std::runtime_error("records lost");
    check += last;
    aState.counters["runs"] = sort.RunsCreated();
  }
  benchmark::DoNotOptimize(check);
}

void BM_SqliteOrderBy(benchmark::State& aState) {
  TzvBenchFolder folder("zv_bench_sort_sqlite_");
  sqlite3* db = SortBenchOpenSqlite(folder.Path() + "sort.db");
  zvBenchSqliteExec(db, "CREATE TABLE t(k INTEGER NOT NULL, pad BLOB)");
  {
    zvBenchSqliteExec(db, "BEGIN");
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t(k, pad) VALUES(?, ?)", -1, &insert, nullptr);
    const std::vector<uint8_t> pad(96, 'p');
    for (int32_t k : SortBenchKeys()) {
      sqlite3_bind_int(insert, 1, k);
      sqlite3_bind_blob(insert, 2, pad.data(), int(pad.size()), SQLITE_STATIC);
      if (sqlite3_step(insert) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    zvBenchSqliteExec(db, "COMMIT");
  }
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db, "SELECT k, pad FROM t ORDER BY k", -1, &select, nullptr);
  int64_t check = 0;
  std::vector<uint8_t> row(100);
  for (auto _ : aState) {
    int32_t n = 0, last = INT32_MIN;
    while (sqlite3_step(select) == SQLITE_ROW) {
      last = sqlite3_column_int(select, 0);
      std::memcpy(row.data() + 4, sqlite3_column_blob(select, 1), 96);
      ++n;
    }
    sqlite3_reset(select);
    if (n != cSortBenchRecords) throw std::runtime_error("rows lost");
    check += last;
  }
  benchmark::DoNotOptimize(check);
  sqlite3_finalize(select);
  sqlite3_close(db);
}

void BM_ZvCopyRecords(benchmark::State& aState) {
  RoadProcessStartOnce();
  TzvBenchFolder folder("zv_bench_copy_");
  TzvStorageRoad road(folder.Path(), cSortBenchCacheMB);
  zvBenchFillRoad(road, cCopyBenchRecords);
  int32_t round = 0;
  for (auto _ : aState) {
    aState.PauseTiming();
    TzvStorageRoad target(road);
    target.CreateTable(u"Copy" + std::u16string(1, char16_t(u'A' + round++)));
    aState.ResumeTiming();
    zvSetTimeout(0, true);
    const TzvResult r = road.Cursor(TzvRoadIndex::riById)->sbcCopyRecords(target.Cursor(TzvRoadIndex::riById),
                                                                          TzvBlobCopyMode::zvbcmNoCopy, 0, false);
    if (r != 0) throw std::runtime_error("copy failed: " + std::to_string(r));
    aState.PauseTiming();
    if (target.RecordCount() != uint32_t(cCopyBenchRecords)) throw std::runtime_error("records lost");
    aState.ResumeTiming();
  }
}

void BM_SqliteInsertSelect(benchmark::State& aState) {
  TzvBenchFolder folder("zv_bench_copy_sqlite_");
  sqlite3* db = SortBenchOpenSqlite(folder.Path() + "copy.db");
  zvBenchSqliteBeginRoad(db, cCopyBenchRecords);
  zvBenchSqliteExec(db, "COMMIT");
  int32_t round = 0;
  for (auto _ : aState) {
    aState.PauseTiming();
    const std::string name = "copy" + std::to_string(round++);
    zvBenchSqliteExec(db, "CREATE TABLE " + name + "(id INTEGER NOT NULL, name TEXT, amount INTEGER)");
    zvBenchSqliteExec(db, "CREATE UNIQUE INDEX " + name + "_id ON " + name + "(id)");
    zvBenchSqliteExec(db, "CREATE INDEX " + name + "_name ON " + name + "(name)");
    aState.ResumeTiming();
    zvBenchSqliteExec(db, "BEGIN");
    zvBenchSqliteExec(db, "INSERT INTO " + name + " SELECT id, name, amount FROM road");
    zvBenchSqliteExec(db, "COMMIT");
  }
  sqlite3_close(db);
}

} // namespace

BENCHMARK(BM_SqliteOrderBy)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZvMergeSort)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteInsertSelect)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZvCopyRecords)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
ZV_BENCH_PEER(BM_ZvMergeSort, BM_SqliteOrderBy);
ZV_BENCH_PEER(BM_ZvCopyRecords, BM_SqliteInsertSelect);
