// The SQL layer's data-access proxies on the real engine, each beside the same work done by SQLite on a table of the
// same schema (k INTEGER, name TEXT, an index on k), 10^6 rows:
//   - a full scan by Next, and by Iterate copying each record and reading it in place, against stepping
//     SELECT * FROM t;
//   - a 1% range of the index (10^4 keys) walked by Next after SetRange, against SELECT * FROM t WHERE k BETWEEN ? AND ?;
//   - 10^5 batch posts into a new indexed result table, against 10^5 INSERTs in one transaction into a new table;
//   - the column factors of k (Int32) and name (ShortString) read on every row of an in-place scan, against stepping
//     SELECT k, name FROM t (and against the in-place scan reading k raw);
//   - "copy": the 10^6 rows into a new result table by whole-record move and by field copiers (columns exchanged),
//     against INSERT INTO temp.r SELECT ...; CopyUnique of a result against SELECT DISTINCT into a temporary table;
//     an external index on name against CREATE INDEX; TzvNRecordHash over 10^6 two-slot keys against
//     std::unordered_set of the same pairs. Figures (release build, loaded shared machine, 2026-12-14), ours / peer:
//     whole-record copy 0.74, field copiers 0.89 (of INSERT ... SELECT; several iterations each); CopyUnique 5.8,
//     external index 5.1, record hash 2.0 (one iteration each: first figures, not yet looked into).
//   - "memory": CopyLimited, CopyUnique and Sort of a 10^6-row result (about 100 MB of records) under a 32 MB cache,
//     each side in a child process: peak resident memory with the engine's temporary store against none, and with
//     the store at 2 x 10^6 rows. Figures (release, loaded machine, 2026-12-14): 95 MB with the store, 676 MB without
//     (ratio 0.14); the spilling run took 56 s of wall time against 14 s, most of it system time writing and reading
//     the store on a shared disk. At 2 x 10^6 rows the peak with the store was 155-161 MB: the result tables'
//     committed blocks kept their objects while their images were spilled (119,000 of them, 54 MB counted at the end
//     of the sort at 10^6 rows). Since they leave only their block-map entry (the block cache's compact entries):
//     10^6 rows 99.1 -> 88.5 MB, 2 x 10^6 rows 160.6 -> 97.4 MB (one run each, same machine and hour; counted
//     bookkeeping at the end of the sort 54.0 -> 3.4 MB and 5.4 MB). What is left of the growth is the bookkeeping
//     of the one transaction that fills a copy while it runs.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "zvBenchChild.h"
#include "zvBenchFolder.h"
#include "zvBenchPeers.h"
#include "zvBenchSqlWorld.h"
#include "zvsdCursor.h"
#include "zvsdDictionaryRegistration.h"
#include "zvsdIndexDescriptor.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsdKeyDescriptor.h"
#include "zvsqlFieldRef.h"
#include "zvsqlSimpleExpr.h"
#include "zvseAllEngines.h"
#include "zvsqlDatabaseProxy.h"
#include "zvsqlFieldDefs.h"
#include "zvsqlRecordCopier.h"
#include "zvsqlRecordHash.h"
#include "zvsqlStartup.h"
#include "zvsqlTableProxy.h"
#include "zvsrBufferManager.h"
#include "zvsrServerDataDict.h"
#include "zvsrServerDatabase.h"
#include "zvsrServerEngine.h"
#include "zvsrServerSession.h"

namespace {

constexpr int32_t cRows = 1000000;
constexpr int32_t cRange = cRows / 100;
constexpr int32_t cInserts = 100000;

void BenchProxySetRow(TzvSqlTableProxy* aTable, int32_t aId) {
  aTable->Insert();
  aTable->FieldsDescriptor()->SetRecordField(0, aTable->RecordBuffer(), &aId);
  const std::string name = "name" + std::to_string(aId);
  uint8_t shortString[21] = {};
  shortString[0] = static_cast<uint8_t>(name.size());
  std::memcpy(shortString + 1, name.data(), name.size());
  aTable->FieldsDescriptor()->SetRecordField(1, aTable->RecordBuffer(), shortString);
}

// aCount rows (k, "name" + k) into table aTable of the peer, k = i * aStride mod aCount, inside the caller's
// transaction.
void BenchProxySqliteFill(sqlite3* aDb, const char* aTable, int32_t aCount, int64_t aStride) {
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(aDb, (std::string("INSERT INTO ") + aTable + " VALUES(?, ?)").c_str(), -1, &insert, nullptr);
  for (int32_t i = 0; i < aCount; ++i) {
    const int32_t k = static_cast<int32_t>((i * aStride) % aCount);
    const std::string name = "name" + std::to_string(k);
    sqlite3_bind_int(insert, 1, k);
    sqlite3_bind_text(insert, 2, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
}

struct TzvBenchProxyWorld {
  TzvBenchProxyWorld() : folder("zvBenchSqlProxy") {
    db = zvBenchOpenDatabase(folder.Path());
    TzvServerDataDict dict;
    dict.FieldsDescriptor()->AddField(u"k", u"", TzvFieldType::zvtInt32, 0, 0, false);
    dict.FieldsDescriptor()->AddField(u"name", u"", TzvFieldType::zvtShortString, 20, 0, false);
    dict.RecordDescriptor()->SetRecordEngine(u"Static");
    static_cast<TzvCompKeyDescriptor*>(dict.EnsureIndicesDescriptor()->AddIndex(u"ByK", 0, true)->KeyDescriptor())
        ->Add(0);
    if (db->TableBuild(false, u"t", u"", &dict, TzvTableScope::tsPersistent, false) != 0) std::abort();
    proxy = DatabaseProxyFromDatabase(db, 1033, TzvSqlPSMDictionaryMode::dmDisabled);
    table = proxy->TableByName(nullptr, u"", u"t", u"", TzvSqlOpenmode::somWriteShared, true, u"");
    proxy->StartTransaction({table}, false, false, false, true, false);
    table->BeginBatchPostMode();
    for (int32_t i = 0; i < cRows; ++i) {
      BenchProxySetRow(table, i);
      table->Post(false);
    }
    table->EndBatchPostMode(false);
    proxy->Commit();

    sqlite3_open((folder.Path() + "peer.db").c_str(), &peer);
    sqlite3_exec(peer, "CREATE TABLE t(k INTEGER, name TEXT); CREATE INDEX ByK ON t(k); BEGIN", nullptr, nullptr,
                 nullptr);
    BenchProxySqliteFill(peer, "t", cRows, 1);
    sqlite3_exec(peer, "COMMIT", nullptr, nullptr, nullptr);
  }
  TzvBenchFolder folder;
  TzvServerDatabase* db = nullptr;
  TzvSqlDatabaseProxy* proxy = nullptr;
  TzvSqlTableProxy* table = nullptr;
  sqlite3* peer = nullptr;
};

// Built once and left to the process end (the engine's threads end with it).
TzvBenchProxyWorld& World() {
  static TzvBenchProxyWorld* world = new TzvBenchProxyWorld();
  return *world;
}

int32_t BenchProxyKey(TzvSqlTableProxy* aTable) {
  int32_t k = 0;
  bool isNull = false;
  aTable->FieldsDescriptor()->GetRecordField(0, aTable->RecordBuffer(), isNull, &k);
  return k;
}

// ---- scans ----

void BM_ProxyScanNext(benchmark::State& state) {
  TzvSqlTableProxy* t = World().table;
  t->SetIndex(u"");
  for (auto _ : state) {
    int64_t sum = 0;
    for (bool ok = t->First(); ok; ok = t->Next()) sum += BenchProxyKey(t);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * cRows);
}

void BenchProxyIterate(benchmark::State& state, bool aCopy) {
  TzvSqlTableProxy* t = World().table;
  t->SetIndex(u"");
  for (auto _ : state) {
    int64_t sum = 0;
    t->Iterate([&](void*) { sum += BenchProxyKey(t); return true; }, nullptr, false, aCopy);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * cRows);
}
void BM_ProxyIterateCopy(benchmark::State& state) { BenchProxyIterate(state, true); }
void BM_ProxyIterateInPlace(benchmark::State& state) { BenchProxyIterate(state, false); }

// SQLite stepping aQuery over the peer table: column 0 read as an integer, with aText column 1 as text too.
void BenchSqliteScan(benchmark::State& state, const char* aQuery, bool aText) {
  sqlite3* db = World().peer;
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db, aQuery, -1, &select, nullptr);
  for (auto _ : state) {
    int64_t sum = 0;
    while (sqlite3_step(select) == SQLITE_ROW)
      sum += sqlite3_column_int(select, 0) + (aText && sqlite3_column_text16(select, 1) != nullptr ? 1 : 0);
    sqlite3_reset(select);
    benchmark::DoNotOptimize(sum);
  }
  sqlite3_finalize(select);
  state.SetItemsProcessed(state.iterations() * cRows);
}
void BM_SqliteScan(benchmark::State& state) { BenchSqliteScan(state, "SELECT * FROM t", false); }

// ---- column factors ----

// The column factors of k (Int32) and name (ShortString) read on every row of an in-place scan.
void BM_ColumnFactorScan(benchmark::State& state) {
  TzvSqlTableProxy* t = World().table;
  t->SetIndex(u"");
  auto* statement = new TzvBenchColumnStatement(t);
  std::vector<TzvSqlFacColumn*> columns;
  std::vector<TzvSqlNode*> owned;
  for (const char16_t* name : {u"k", u"name"}) {
    auto* expr = new TzvSqlSimpleExpression(statement);
    auto* term = new TzvSqlTerm(expr);
    expr->AddTerm(term);
    auto* fac = new TzvSqlFacColumn(term);
    term->AddFactor(fac);
    auto* ref = new TzvSqlFieldRef(fac);
    ref->SetFieldNameStr(name);
    fac->SetFieldRef(ref);
    fac->GetType(nullptr);
    columns.push_back(fac);
    owned.push_back(expr);
  }
  TzvVariant k, name;
  for (auto _ : state) {
    int64_t sum = 0;
    t->Iterate(
        [&](void*) {
          columns[0]->GetValue(nullptr, k);
          columns[1]->GetValue(nullptr, name);
          sum += k.AsInt64() + (name.IsNull() ? 0 : 1);
          return true;
        },
        nullptr, false, false);
    benchmark::DoNotOptimize(sum);
  }
  for (TzvSqlNode* node : owned) node->Free();
  statement->Free();
  state.SetItemsProcessed(state.iterations() * cRows);
}
void BM_SqliteColumnScan(benchmark::State& state) { BenchSqliteScan(state, "SELECT k, name FROM t", true); }

// ---- 1% range ----

void BM_ProxyRange(benchmark::State& state) {
  TzvSqlTableProxy* t = World().table;
  t->SetIndex(u"ByK");
  int32_t low = 0;
  for (auto _ : state) {
    t->SetRange({TzvVariant(low)}, {TzvVariant(low + cRange - 1)}, 1, 1, true, true, 0);
    int64_t sum = 0;
    for (bool ok = t->First(); ok; ok = t->Next()) sum += BenchProxyKey(t);
    benchmark::DoNotOptimize(sum);
    low = (low + 7919 * 13) % (cRows - cRange);
  }
  t->ClearRange();
  t->SetIndex(u"");
  state.SetItemsProcessed(state.iterations() * cRange);
}

void BM_SqliteRange(benchmark::State& state) {
  sqlite3* db = World().peer;
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db, "SELECT * FROM t WHERE k BETWEEN ? AND ?", -1, &select, nullptr);
  int32_t low = 0;
  for (auto _ : state) {
    sqlite3_bind_int(select, 1, low);
    sqlite3_bind_int(select, 2, low + cRange - 1);
    int64_t sum = 0;
    while (sqlite3_step(select) == SQLITE_ROW) sum += sqlite3_column_int(select, 0);
    sqlite3_reset(select);
    benchmark::DoNotOptimize(sum);
    low = (low + 7919 * 13) % (cRows - cRange);
  }
  sqlite3_finalize(select);
  state.SetItemsProcessed(state.iterations() * cRange);
}

// ---- 10^5 inserts ----

void BM_ProxyBatchPost(benchmark::State& state) {
  TzvSqlDatabaseProxy* proxy = World().proxy;
  TzvSqlFieldDefList defs;
  defs.AddField(u"k", u"", TzvFieldType::zvtInt32, 0, 0, 0, 0, false, TzvSqlDefaultType::dtNull, TzvVariant::Null(),
                false, nullptr, nullptr, nullptr);
  defs.AddField(u"name", u"", TzvFieldType::zvtShortString, 20, 0, 0, 0, false, TzvSqlDefaultType::dtNull,
                TzvVariant::Null(), false, nullptr, nullptr, nullptr);
  for (auto _ : state) {
    TzvSqlTableProxy* result = proxy->CreateTemporaryTableWithIndex(nullptr, defs, 1, {0}, u"ByK");
    result->BeginBatchPostMode();
    for (int32_t i = 0; i < cInserts; ++i) {
      BenchProxySetRow(result, static_cast<int32_t>((int64_t(i) * 7919) % cInserts));
      result->Post(false);
    }
    result->EndBatchPostMode(false);
    state.PauseTiming();
    result->Free();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * cInserts);
}

void BM_SqliteInsert(benchmark::State& state) {
  sqlite3* db = World().peer;
  for (auto _ : state) {
    state.PauseTiming();
    sqlite3_exec(db, "DROP TABLE IF EXISTS u; CREATE TABLE u(k INTEGER, name TEXT); CREATE INDEX ByKu ON u(k)",
                 nullptr, nullptr, nullptr);
    state.ResumeTiming();
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    BenchProxySqliteFill(db, "u", cInserts, 7919);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  state.SetItemsProcessed(state.iterations() * cInserts);
}

// ---- copy ----

// Every row of aSource (in place) into aTarget through aCopier, batch-posted.
void BenchCopyRows(TzvSqlTableProxy* aSource, TzvSqlTableProxy* aTarget, TzvSqlRecordCopier& aCopier) {
  TzvSqlBatchPostScope batch(aTarget);
  aSource->Iterate(
      [&](void*) {
        aTarget->Insert();
        aCopier.Execute();
        aTarget->Post(false);
        return true;
      },
      nullptr, false, false);
  batch.Finish();
}

// Every row of the benchmark's table into a new result table through a record copier, batch-posted in one pass; the
// result's columns exchanged when aExchange (field copiers instead of the whole-record move).
void BenchProxyCopy(benchmark::State& state, bool aExchange) {
  TzvBenchProxyWorld& w = World();
  TzvSqlTableProxy* t = w.table;
  t->SetIndex(u"");
  std::unique_ptr<TzvSqlFieldDefList> defs(t->ExtractFieldDef());
  TzvSqlFieldDefList exchanged;
  exchanged.AddField(*defs->Field(1));
  exchanged.AddField(*defs->Field(0));
  for (auto _ : state) {
    state.PauseTiming();
    TzvSqlTableProxy* result = w.proxy->CreateTemporaryTableWithoutIndex(nullptr, aExchange ? exchanged : *defs);
    TzvSqlRecordCopier copier(false, false);
    copier.Add(t->FieldNC(0), result->FieldNC(aExchange ? 1 : 0));
    copier.Add(t->FieldNC(1), result->FieldNC(aExchange ? 0 : 1));
    state.ResumeTiming();
    BenchCopyRows(t, result, copier);
    state.PauseTiming();
    result->Free();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * cRows);
}
void BM_ProxyCopyWhole(benchmark::State& state) { BenchProxyCopy(state, false); }
void BM_ProxyCopyFields(benchmark::State& state) { BenchProxyCopy(state, true); }

void BM_SqliteCopy(benchmark::State& state) {
  sqlite3* db = World().peer;
  for (auto _ : state) {
    state.PauseTiming();
    sqlite3_exec(db, "DROP TABLE IF EXISTS temp.r; CREATE TEMP TABLE r(k INTEGER, name TEXT)", nullptr, nullptr,
                 nullptr);
    state.ResumeTiming();
    sqlite3_exec(db, "INSERT INTO temp.r SELECT k, name FROM t", nullptr, nullptr, nullptr);
  }
  state.SetItemsProcessed(state.iterations() * cRows);
}

// DISTINCT over a result holding every row twice: CopyUnique (sort on all fields, one pass).
void BM_ProxyCopyUnique(benchmark::State& state) {
  TzvBenchProxyWorld& w = World();
  TzvSqlTableProxy* t = w.table;
  t->SetIndex(u"");
  for (auto _ : state) {
    state.PauseTiming();
    TzvSqlTableProxy* twice = t->CopyLimited(nullptr, cRows, 0, false, false);
    {
      TzvSqlRecordCopier copier(false, false);
      for (int32_t i = 0; i < t->FieldCount(); ++i) copier.Add(t->FieldNC(i), twice->FieldNC(i));
      BenchCopyRows(t, twice, copier);
    }
    state.ResumeTiming();
    TzvSqlTableProxy* unique = twice->CopyUnique(nullptr, nullptr, true, false, true, false, false);
    state.PauseTiming();
    unique->Free();
    twice->Free();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * cRows * 2);
}

void BM_SqliteDistinct(benchmark::State& state) {
  sqlite3* db = World().peer;
  sqlite3_exec(db, "DROP TABLE IF EXISTS temp.twice; CREATE TEMP TABLE twice AS SELECT k, name FROM t UNION ALL "
                   "SELECT k, name FROM t",
               nullptr, nullptr, nullptr);
  for (auto _ : state) {
    state.PauseTiming();
    sqlite3_exec(db, "DROP TABLE IF EXISTS temp.d", nullptr, nullptr, nullptr);
    state.ResumeTiming();
    sqlite3_exec(db, "CREATE TEMP TABLE d AS SELECT DISTINCT k, name FROM twice", nullptr, nullptr, nullptr);
  }
  state.SetItemsProcessed(state.iterations() * cRows * 2);
}

// An external index on name (no stored index leads it).
void BM_ProxyExternalIndex(benchmark::State& state) {
  TzvSqlTableProxy* t = World().table;
  t->SetIndex(u"");
  for (auto _ : state) {
    if (!t->AddExternalIndex(u"ByName", {u"name"})) std::abort();
    state.PauseTiming();
    t->RemoveExternalIndices();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * cRows);
}

void BM_SqliteCreateIndex(benchmark::State& state) {
  sqlite3* db = World().peer;
  for (auto _ : state) {
    sqlite3_exec(db, "CREATE INDEX ByName ON t(name)", nullptr, nullptr, nullptr);
    state.PauseTiming();
    sqlite3_exec(db, "DROP INDEX ByName", nullptr, nullptr, nullptr);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * cRows);
}

// A source table whose current record id is set by the benchmark.
class TzvBenchIdTable : public TzvSqlTableProxy {
public:
  TzvBenchIdTable(TzvSqlDatabaseProxy* aProxy, TzvSqlAbstractCursor* aCursor)
      : TzvSqlTableProxy(nullptr, aProxy, aCursor, u"t", u"", TzvSqlOpenmode::somReadOnly, false) {
    SetLeaveCursorOpen(true);
  }
  TzvRefNr GetCurrentRecordID() override { return Id; }
  TzvRefNr Id = 0;
};

constexpr int32_t cHashKeys = 1000000;

void BM_RecordHashAdd(benchmark::State& state) {
  TzvBenchProxyWorld& w = World();
  auto* a = new TzvBenchIdTable(w.proxy, w.table->Cursor());
  auto* b = new TzvBenchIdTable(w.proxy, w.table->Cursor());
  for (auto _ : state) {
    TzvNRecordHash hash;
    hash.AddTable(a);
    hash.AddTable(b);
    for (int32_t i = 0; i < cHashKeys; ++i) {
      a->Id = static_cast<TzvRefNr>(i / 1000 + 1);
      b->Id = static_cast<TzvRefNr>(i % 1000 + 1) << 20;
      hash.Add();
    }
    benchmark::DoNotOptimize(hash.Count());
  }
  a->Free();
  b->Free();
  state.SetItemsProcessed(state.iterations() * cHashKeys);
}

struct TzvBenchPairHash {
  size_t operator()(const std::pair<TzvRefNr, TzvRefNr>& aPair) const noexcept {
    return std::hash<TzvRefNr>()(aPair.first) * 31 + std::hash<TzvRefNr>()(aPair.second);
  }
};

void BM_UnorderedSetPairs(benchmark::State& state) {
  for (auto _ : state) {
    std::unordered_set<std::pair<TzvRefNr, TzvRefNr>, TzvBenchPairHash> set;
    for (int32_t i = 0; i < cHashKeys; ++i)
      set.emplace(static_cast<TzvRefNr>(i / 1000 + 1), static_cast<TzvRefNr>(i % 1000 + 1) << 20);
    benchmark::DoNotOptimize(set.size());
  }
  state.SetItemsProcessed(state.iterations() * cHashKeys);
}

// ---- memory ----

// The copies of a result larger than the cache budget, each run alone in a child process of this program: a 10^6-row
// result table (Int32 and a 40-character wide string, about 100 MB of records; every value twice) is made under a
// 32 MB cache, copied by CopyLimited, made duplicate-free by CopyUnique and sorted in place by Sort. The peak resident
// memory with the engine's temporary store, sized as the server sizes it (BM_ProxyCopyRss), against the same work with
// none, where every image of the result tables stays in memory (BM_ProxyCopyRssNoStore): the ratio is what the store
// saves; the counters give the peak beside the cache budget.
constexpr const char* cProxyBenchChild = "ZV_BENCH_PROXY_CHILD";
constexpr int32_t cCopyRssCacheMB = 32;
constexpr int32_t cCopyRssRows = 1000000;
// A copy of 2 x 10^6 rows spilling to a shared disk took more than the default 100 s on a loaded machine.
constexpr uint32_t cCopyRssTimeoutMs = 1000000;

void RunCopyRssChild(benchmark::State& aState) {
  static TzvBenchFolder* folder = new TzvBenchFolder("zvBenchCopyRss");
  const auto rows = static_cast<int32_t>(aState.range(1));
  TzvServerDatabase* db =
      zvBenchOpenDatabase(folder->Path(), cCopyRssCacheMB, static_cast<int32_t>(aState.range(0)), cCopyRssTimeoutMs);
  TzvSqlDatabaseProxy* proxy = DatabaseProxyFromDatabase(db, 1033, TzvSqlPSMDictionaryMode::dmDisabled);
  TzvSqlFieldDefList defs;
  defs.AddField(u"ID", u"", TzvFieldType::zvtInt32, 0, 0, 0, 0, false, TzvSqlDefaultType::dtNull, TzvVariant::Null(),
                false, nullptr, nullptr, nullptr);
  defs.AddField(u"Name", u"", TzvFieldType::zvtWideString, 40, 0, 0, 0, false, TzvSqlDefaultType::dtNull,
                TzvVariant::Null(), false, nullptr, nullptr, nullptr);
  int64_t uniqueRows = 0;
  for (auto _ : aState) {
    TzvSqlTableProxy* result = proxy->CreateTemporaryTableWithoutIndex(nullptr, defs);
    result->BeginBatchPostMode();
    for (int32_t i = 0; i < rows; ++i) {
      const int32_t id = (rows - 1 - i) / 2;
      result->Insert();
      result->FieldC(0)->SetValue(TzvVariant(id), true, false);
      result->FieldC(1)->SetValue(TzvVariant(TzvString(u"the name of row number ") + zvIntToDecStr(id)), true, false);
      if (result->Post(false) != 0) std::abort();
    }
    result->EndBatchPostMode(false);
    TzvSqlTableProxy* limited = result->CopyLimited(nullptr, rows, 1, true, false);
    TzvSqlTableProxy* unique = limited->CopyUnique(nullptr, nullptr, true, true, true, false, false);
    if (result->Sort(nullptr, &TzvSqlTableProxy::BuildIndexOnAllFields, nullptr, true, true) != 0) std::abort();
    uniqueRows = 0;
    for (bool ok = unique->First(); ok; ok = unique->Next()) ++uniqueRows;
    unique->Free();
    limited->Free();
    result->Free();
  }
  // A wrong result would make the figure meaningless: the child fails instead.
  if (uniqueRows != rows / 2) std::abort();
  zvBenchReportPeak();
}

void RunCopyRss(benchmark::State& aState, int32_t aTempStoreMB) {
  int64_t peak = 0;
  for (auto _ : aState) {
    std::vector<double> values;
    if (!zvBenchRunChild(aState, cProxyBenchChild,
                         "^BM_ProxyCopyRssChild/" + std::to_string(aTempStoreMB) + "/" +
                             std::to_string(aState.range(0)) + "/",
                         values))
      return;
    peak = static_cast<int64_t>(values[0]);
  }
  aState.counters["zv_compare"] = static_cast<double>(peak);
  aState.counters["MB"] = static_cast<double>(peak) / (1024.0 * 1024.0);
  aState.counters["cache_MB"] = cCopyRssCacheMB;
  aState.counters["rows"] = static_cast<double>(aState.range(0));
}

void BM_ProxyCopyRss(benchmark::State& state) { RunCopyRss(state, -1); }
void BM_ProxyCopyRssNoStore(benchmark::State& state) { RunCopyRss(state, 0); }

// The child's workload exists only in a child, so that a normal run never runs it in the parent.
[[maybe_unused]] const bool gCopyRssChildRegistered = [] {
  if (zvBenchIsChild(cProxyBenchChild))
    benchmark::RegisterBenchmark("BM_ProxyCopyRssChild", RunCopyRssChild)
        ->ArgsProduct({{-1, 0}, {cCopyRssRows, 2 * cCopyRssRows}})
        ->Iterations(1);
  return true;
}();

} // namespace

BENCHMARK(BM_ProxyScanNext)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProxyIterateCopy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProxyIterateInPlace)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteScan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ColumnFactorScan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteColumnScan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProxyRange)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SqliteRange)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProxyBatchPost)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteInsert)->Unit(benchmark::kMillisecond);
ZV_BENCH_PEER(BM_ProxyScanNext, BM_SqliteScan);
ZV_BENCH_PEER(BM_ProxyIterateCopy, BM_SqliteScan);
ZV_BENCH_PEER(BM_ProxyIterateInPlace, BM_SqliteScan);
ZV_BENCH_PEER(BM_ColumnFactorScan, BM_SqliteColumnScan);
ZV_BENCH_PEER(BM_ColumnFactorScan, BM_ProxyIterateInPlace);
ZV_BENCH_PEER(BM_ProxyRange, BM_SqliteRange);
ZV_BENCH_PEER(BM_ProxyBatchPost, BM_SqliteInsert);
BENCHMARK(BM_ProxyCopyWhole)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProxyCopyFields)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteCopy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProxyCopyUnique)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteDistinct)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProxyExternalIndex)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteCreateIndex)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordHashAdd)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnorderedSetPairs)->Unit(benchmark::kMillisecond);
ZV_BENCH_PEER(BM_ProxyCopyWhole, BM_SqliteCopy);
ZV_BENCH_PEER(BM_ProxyCopyFields, BM_SqliteCopy);
ZV_BENCH_PEER(BM_ProxyCopyUnique, BM_SqliteDistinct);
ZV_BENCH_PEER(BM_ProxyExternalIndex, BM_SqliteCreateIndex);
ZV_BENCH_PEER(BM_RecordHashAdd, BM_UnorderedSetPairs);
BENCHMARK(BM_ProxyCopyRss)
    ->Arg(cCopyRssRows)
    ->Arg(2 * cCopyRssRows)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProxyCopyRssNoStore)->Arg(cCopyRssRows)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
ZV_BENCH_PEER(BM_ProxyCopyRss, BM_ProxyCopyRssNoStore);
