// The road's notes table (records of variable length) against SQLite in the same process: ID Int32 (unique index),
// Title WideString(40) (index with duplicates), Body WideString(2000) on the variable record engine, compressed by
// "Smart", by "Compressor" over zlib (level 6) or over LZ4 (level 1); in SQLite an INTEGER id with a unique index
// and TEXT title (indexed) and body, stored as UTF-16. Both sides get the same texts (bodies of 0 .. 1000 code units,
// words of a small vocabulary), the same cache bytes, and write without syncing (our commit writes its blocks
// without a journal; SQLite runs with synchronous off), on 4 KB pages; SQLite through prepared statements.
//   Insert: 10^5 notes in one transaction, committed; the files' size after it.
//   Lookup: point lookups by the unique index, everything in cache, each note read into a row.
//   Scan:   every note in ID order, each read into a row.
//   Update: every note's body doubled (one transaction), then halved back (another), each found by its ID; the
//           files' size after both.
// The sizes are printed as counters (MB) with ours over SQLite's ("size_ratio", SQLite's cases run first).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "zvBenchFolder.h"
#include "zvBenchPeers.h"
#include "zvStorageNotes.h"
#include "zvStorageRoad.h"

namespace {

constexpr int32_t cNotesBenchCacheMB = 512;
constexpr int32_t cNotesBenchCount = 100000;
constexpr size_t cNotesBenchMaxBody = 1000;

// The compressions our cases run with, by the benchmark's argument.
struct TNotesBenchCompression {
  const char16_t* Engine;
  uint8_t CompressType;
  const char* Label;
};
constexpr TNotesBenchCompression cNotesBenchCompressions[] = {
    {u"Smart", 0, "Smart"}, {u"Compressor", 6, "Compressor zlib 6"}, {u"Compressor", 11, "Compressor LZ4 1"}};

// The notes both sides write, made once: ID i + 1 at index i.
const std::vector<TzvNoteRow>& NotesBenchRows() {
  static const std::vector<TzvNoteRow> rows = [] {
    std::vector<TzvNoteRow> made;
    made.reserve(cNotesBenchCount);
    std::mt19937 lengths(4711);
    for (int32_t id = 1; id <= cNotesBenchCount; ++id) {
      const std::string title = "Title " + std::to_string(id % 997);
      made.push_back({id, std::u16string(title.begin(), title.end()),
                      zvNoteText(static_cast<uint32_t>(id), lengths() % (cNotesBenchMaxBody + 1))});
    }
    return made;
  }();
  return rows;
}

// IDs 1..cNotesBenchCount in a fixed random order.
const std::vector<int32_t>& NotesBenchIds() {
  static const std::vector<int32_t> ids = [] {
    std::vector<int32_t> made(cNotesBenchCount);
    std::iota(made.begin(), made.end(), 1);
    std::shuffle(made.begin(), made.end(), std::mt19937(42));
    return made;
  }();
  return ids;
}

double NotesBenchFolderMB(const std::string& aFolder) {
  uintmax_t bytes = 0;
  for (const auto& entry : std::filesystem::directory_iterator(aFolder))
    if (entry.is_regular_file()) bytes += entry.file_size();
  return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

double NotesBenchSeconds(std::chrono::steady_clock::time_point aStart) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - aStart).count();
}

// SQLite's file sizes, for the ratios of ours (0 until SQLite's case ran).
double gNotesSqliteLoadMB = 0;
double gNotesSqliteUpdateMB = 0;

// Our notes table through the road's driver.
class TzvBenchNotes {
public:
  explicit TzvBenchNotes(const TNotesBenchCompression& aCompression) {
    static std::once_flag started;
    std::call_once(started, zvRoadProcessStart);
    fRoad = std::make_unique<TzvStorageRoad>(fFolder.Path(), cNotesBenchCacheMB);
    // The notes in a session of their own on the road's engine (the road's table is not made).
    fNotes = std::make_unique<TzvStorageNotes>(*fRoad, fFolder.Path());
    fNotes->CreateTable(aCompression.Engine, aCompression.CompressType);
  }
  ~TzvBenchNotes() {
    fNotes.reset();
    fRoad.reset();
  }
  void Load() {
    const std::vector<TzvNoteRow>& rows = NotesBenchRows();
    fRefs.assign(rows.size() + 1, 0);
    fNotes->Begin();
    for (int32_t id : NotesBenchIds())
      fRefs[static_cast<size_t>(id)] = fNotes->Insert(rows[static_cast<size_t>(id - 1)]);
    fNotes->Commit();
  }
  const TzvNoteRow& Lookup(int32_t aId) {
    TzvRefNr refNr = 0;
    if (!fNotes->FindById(aId, fRow, refNr)) throw std::runtime_error("note not found");
    return fRow;
  }
  int64_t Scan() {
    int64_t sum = 0;
    fNotes->Scan(TzvNotesIndex::niById, true, [&](const TzvNoteRow& aRow, TzvRefNr) {
      sum += aRow.Id + static_cast<int64_t>(aRow.Body.size());
      return true;
    });
    return sum;
  }
  // Every body doubled (aGrow) or back to its first length, in one transaction.
  void Update(bool aGrow) {
    const std::vector<TzvNoteRow>& rows = NotesBenchRows();
    fNotes->Begin();
    for (int32_t id : NotesBenchIds()) {
      const TzvNoteRow& first = rows[static_cast<size_t>(id - 1)];
      fOld.Id = fNew.Id = id;
      fNew.Title = first.Title;
      fNew.Body = first.Body;
      if (aGrow) fNew.Body += first.Body;
      fNotes->Modify(fRefs[static_cast<size_t>(id)], fOld, fNew);
    }
    fNotes->Commit();
  }
  std::string Folder() const { return fFolder.Path(); }

private:
  TzvBenchFolder fFolder{"zv_bench_notes_"};
  std::unique_ptr<TzvStorageRoad> fRoad;
  std::unique_ptr<TzvStorageNotes> fNotes;
  std::vector<TzvRefNr> fRefs;
  TzvNoteRow fRow;
  TzvNoteRow fOld;
  TzvNoteRow fNew;
};

// The same table in SQLite.
class TzvSqliteNotes {
public:
  TzvSqliteNotes() {
    if (sqlite3_open((fFolder.Path() + "notes.db").c_str(), &fDb) != SQLITE_OK) throw std::runtime_error("sqlite open");
    Exec("PRAGMA page_size=4096");
    Exec("PRAGMA cache_size=-" + std::to_string(cNotesBenchCacheMB * 1024));
    Exec("PRAGMA synchronous=OFF");
    Exec("PRAGMA encoding='UTF-16le'");
    Exec("CREATE TABLE notes(id INTEGER NOT NULL, title TEXT, body TEXT)");
    Exec("CREATE UNIQUE INDEX notes_id ON notes(id)");
    Exec("CREATE INDEX notes_title ON notes(title)");
    Prepare("INSERT INTO notes(id, title, body) VALUES(?, ?, ?)", fInsert);
    Prepare("SELECT id, title, body FROM notes WHERE id = ?", fSelect);
    Prepare("SELECT id, title, body FROM notes ORDER BY id", fScan);
    Prepare("UPDATE notes SET title = ?, body = ? WHERE id = ?", fUpdate);
  }
  ~TzvSqliteNotes() {
    for (sqlite3_stmt* statement : {fInsert, fSelect, fScan, fUpdate})
      sqlite3_finalize(statement);
    sqlite3_close(fDb);
  }
  void Load() {
    const std::vector<TzvNoteRow>& rows = NotesBenchRows();
    Exec("BEGIN");
    for (int32_t id : NotesBenchIds()) {
      const TzvNoteRow& row = rows[static_cast<size_t>(id - 1)];
      sqlite3_bind_int(fInsert, 1, row.Id);
      BindText(fInsert, 2, row.Title);
      BindText(fInsert, 3, row.Body);
      if (sqlite3_step(fInsert) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(fDb));
      sqlite3_reset(fInsert);
    }
    Exec("COMMIT");
  }
  const TzvNoteRow& Lookup(int32_t aId) {
    sqlite3_bind_int(fSelect, 1, aId);
    if (sqlite3_step(fSelect) != SQLITE_ROW) throw std::runtime_error("note not found");
    ReadRow(fSelect);
    sqlite3_reset(fSelect);
    return fRow;
  }
  int64_t Scan() {
    int64_t sum = 0;
    while (sqlite3_step(fScan) == SQLITE_ROW) {
      ReadRow(fScan);
      sum += fRow.Id + static_cast<int64_t>(fRow.Body.size());
    }
    sqlite3_reset(fScan);
    return sum;
  }
  void Update(bool aGrow) {
    const std::vector<TzvNoteRow>& rows = NotesBenchRows();
    Exec("BEGIN");
    for (int32_t id : NotesBenchIds()) {
      const TzvNoteRow& first = rows[static_cast<size_t>(id - 1)];
      fNew.Title = first.Title;
      fNew.Body = first.Body;
      if (aGrow) fNew.Body += first.Body;
      BindText(fUpdate, 1, fNew.Title);
      BindText(fUpdate, 2, fNew.Body);
      sqlite3_bind_int(fUpdate, 3, id);
      if (sqlite3_step(fUpdate) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(fDb));
      sqlite3_reset(fUpdate);
    }
    Exec("COMMIT");
  }
  std::string Folder() const { return fFolder.Path(); }

private:
  void Exec(const std::string& aSql) {
    if (sqlite3_exec(fDb, aSql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(fDb));
  }
  void Prepare(const char* aSql, sqlite3_stmt*& aStatement) {
    if (sqlite3_prepare_v2(fDb, aSql, -1, &aStatement, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(fDb));
  }
  static void BindText(sqlite3_stmt* aStatement, int aColumn, const std::u16string& aText) {
    sqlite3_bind_text16(aStatement, aColumn, aText.data(), static_cast<int>(aText.size() * 2), SQLITE_STATIC);
  }
  static void ReadText(sqlite3_stmt* aStatement, int aColumn, std::u16string& aText) {
    const auto* text = static_cast<const char16_t*>(sqlite3_column_text16(aStatement, aColumn));
    const auto units = static_cast<size_t>(sqlite3_column_bytes16(aStatement, aColumn)) / 2;
    if (text == nullptr)
      aText.clear();
    else
      aText.assign(text, units);
  }
  void ReadRow(sqlite3_stmt* aStatement) {
    fRow.Id = sqlite3_column_int(aStatement, 0);
    ReadText(aStatement, 1, fRow.Title);
    ReadText(aStatement, 2, fRow.Body);
  }

  TzvBenchFolder fFolder{"zv_bench_notes_sqlite_"};
  sqlite3* fDb = nullptr;
  sqlite3_stmt* fInsert = nullptr;
  sqlite3_stmt* fSelect = nullptr;
  sqlite3_stmt* fScan = nullptr;
  sqlite3_stmt* fUpdate = nullptr;
  TzvNoteRow fRow;
  TzvNoteRow fNew;
};

std::unique_ptr<TzvBenchNotes> NewNotesTable(const benchmark::State& aState, TzvBenchNotes*) {
  return std::make_unique<TzvBenchNotes>(cNotesBenchCompressions[aState.range(0)]);
}
std::unique_ptr<TzvSqliteNotes> NewNotesTable(const benchmark::State&, TzvSqliteNotes*) {
  return std::make_unique<TzvSqliteNotes>();
}

// The file size counter, with the ratio to SQLite's size for ours.
void NotesBenchSize(benchmark::State& aState, double aMB, double& aSqliteMB, bool aOurs) {
  aState.counters["file_MB"] = aMB;
  if (!aOurs)
    aSqliteMB = aMB;
  else if (aSqliteMB > 0)
    aState.counters["size_ratio"] = aMB / aSqliteMB;
}

template <class TTable> void RunNotesInserts(benchmark::State& aState, bool aOurs) {
  NotesBenchRows();
  double mb = 0;
  for (auto _ : aState) {
    aState.PauseTiming();
    auto table = NewNotesTable(aState, static_cast<TTable*>(nullptr));
    aState.ResumeTiming();
    table->Load();
    aState.PauseTiming();
    mb = NotesBenchFolderMB(table->Folder());
    table.reset();
    aState.ResumeTiming();
  }
  aState.SetItemsProcessed(aState.iterations() * cNotesBenchCount);
  NotesBenchSize(aState, mb, gNotesSqliteLoadMB, aOurs);
  aState.SetLabel(aOurs ? cNotesBenchCompressions[aState.range(0)].Label : "synchronous=OFF");
}

template <class TTable> void RunNotesLookups(benchmark::State& aState, bool aOurs) {
  auto table = NewNotesTable(aState, static_cast<TTable*>(nullptr));
  table->Load();
  const std::vector<int32_t>& ids = NotesBenchIds();
  size_t i = 0;
  for (auto _ : aState) {
    benchmark::DoNotOptimize(table->Lookup(ids[i]).Body.size());
    if (++i == ids.size()) i = 0;
  }
  aState.SetItemsProcessed(aState.iterations());
  if (aOurs) aState.SetLabel(cNotesBenchCompressions[aState.range(0)].Label);
}

template <class TTable> void RunNotesScans(benchmark::State& aState, bool aOurs) {
  auto table = NewNotesTable(aState, static_cast<TTable*>(nullptr));
  table->Load();
  for (auto _ : aState)
    benchmark::DoNotOptimize(table->Scan());
  aState.SetItemsProcessed(aState.iterations() * cNotesBenchCount);
  if (aOurs) aState.SetLabel(cNotesBenchCompressions[aState.range(0)].Label);
}

template <class TTable> void RunNotesUpdates(benchmark::State& aState, bool aOurs) {
  double mb = 0;
  double grow = 0;
  double shrink = 0;
  for (auto _ : aState) {
    aState.PauseTiming();
    auto table = NewNotesTable(aState, static_cast<TTable*>(nullptr));
    table->Load();
    aState.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    table->Update(true);
    grow = NotesBenchSeconds(start);
    table->Update(false);
    shrink = NotesBenchSeconds(start) - grow;
    aState.PauseTiming();
    mb = NotesBenchFolderMB(table->Folder());
    table.reset();
    aState.ResumeTiming();
  }
  aState.SetItemsProcessed(aState.iterations() * 2 * cNotesBenchCount);
  aState.counters["double_s"] = grow;
  aState.counters["halve_s"] = shrink;
  NotesBenchSize(aState, mb, gNotesSqliteUpdateMB, aOurs);
  if (aOurs) aState.SetLabel(cNotesBenchCompressions[aState.range(0)].Label);
}

void BM_SqliteNotesInsert(benchmark::State& aState) {
  RunNotesInserts<TzvSqliteNotes>(aState, false);
}
void BM_ZvNotesInsert(benchmark::State& aState) {
  RunNotesInserts<TzvBenchNotes>(aState, true);
}
void BM_SqliteNotesLookup(benchmark::State& aState) {
  RunNotesLookups<TzvSqliteNotes>(aState, false);
}
void BM_ZvNotesLookup(benchmark::State& aState) {
  RunNotesLookups<TzvBenchNotes>(aState, true);
}
void BM_SqliteNotesScan(benchmark::State& aState) {
  RunNotesScans<TzvSqliteNotes>(aState, false);
}
void BM_ZvNotesScan(benchmark::State& aState) {
  RunNotesScans<TzvBenchNotes>(aState, true);
}
void BM_SqliteNotesUpdate(benchmark::State& aState) {
  RunNotesUpdates<TzvSqliteNotes>(aState, false);
}
void BM_ZvNotesUpdate(benchmark::State& aState) {
  RunNotesUpdates<TzvBenchNotes>(aState, true);
}

} // namespace

// SQLite's cases first: ours report their sizes against its. Our argument is the compression (0 Smart, 1 zlib,
// 2 LZ4).
BENCHMARK(BM_SqliteNotesInsert)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZvNotesInsert)->DenseRange(0, 2)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteNotesLookup);
BENCHMARK(BM_ZvNotesLookup)->DenseRange(0, 2);
BENCHMARK(BM_SqliteNotesScan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZvNotesScan)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteNotesUpdate)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZvNotesUpdate)->DenseRange(0, 2)->Iterations(1)->Unit(benchmark::kMillisecond);
ZV_BENCH_PEER(BM_ZvNotesInsert, BM_SqliteNotesInsert);
ZV_BENCH_PEER(BM_ZvNotesLookup, BM_SqliteNotesLookup);
ZV_BENCH_PEER(BM_ZvNotesScan, BM_SqliteNotesScan);
ZV_BENCH_PEER(BM_ZvNotesUpdate, BM_SqliteNotesUpdate);
