// The static-key B*-tree with the static record engine against SQLite in the same process: 100-byte records with a
// unique Int64 index, everything in cache. Bulk inserts in one transaction, point lookups (key search plus record
// read), and ordered scans of every record in key order (stepping plus record reads, and a walk with a record
// iterator, against an ordered select over the index). Then 200-character WideString keys: the keyless B*-tree
// (nodes of RefNrs, keys rebuilt from the records) against the static-key one and against SQLite indexing the same
// TEXT column: index size, inserts, point lookups, and record numbers (a row's number in key order, the move to a
// number, the estimate of a range) against counts over SQLite's index. Last, bulk building of indices over existing
// records against SQLite's CREATE INDEX and against inserting the keys one by one.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "zvBenchLoads.h"
#include "zvBenchPeers.h"
#include "zvsdDataDictionary.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdIndexDescriptor.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsdKeyDescriptor.h"
#include "zvseIndexEngineKeylessBstarTree.h"
#include "zvseStaticKeyBstarTree.h"
#include "zvseTableFileHarness.h"
#include "zvsrIndicesEngine.h"
#include "zvsrRecordEngine.h"
#include "zvsrRequestDeadline.h"

namespace {

// Of the 100 bytes, 8 go to the Int64 and 91 to the data, which leaves one byte for the flags. The
// SQLite table stores a blob one byte longer (92), so a change here moves both sides together.
constexpr int32_t cDataBytes = 91; // with the Int64 and the null flags a record takes 100 bytes
// Both sides derive their cache limit from this: SetMaxRAM takes it in MB, SQLite takes it as a
// negative number of KiB (256 * 1024 gives cache_size=-262144). The bulk benchmarks double it on
// both sides.
constexpr int32_t cCacheMB = 256;

// Deleter for the unique_ptrs that hold TzvObject descendants, which are given back through Free()
// instead of delete.
struct FreeObject {
  void operator()(TzvObject* aObject) const { aObject->Free(); }
};

// Ids in a fixed random order.
std::vector<int64_t> Ids(int64_t aCount) {
  std::vector<int64_t> ids(static_cast<size_t>(aCount));
  // The ids run from 1 to aCount without gaps or repeats, so a unique index accepts each of them
  // and BenchName never gets 0, for which it would write no digit.
  std::iota(ids.begin(), ids.end(), 1);
  // The seed is fixed, so two calls with the same count give the same order. Both sides of a
  // comparison therefore load and look up the same sequence, and the inserts land all over the
  // tree instead of at its right edge.
  std::shuffle(ids.begin(), ids.end(), std::mt19937_64(42));
  return ids;
}

// One table file with a static record engine and a unique index "ById" on the Int64 field.
class TzvBenchTable {
public:
  // Describes the table in the dictionary, creates the engines once inside a transaction, then
  // makes the lasting pair without one. The order in which the fields are added matters: Id
  // becomes field 0 and Data field 1, the numbers that SetId and Insert pass to SetRecordField.
  TzvBenchTable() {
    fH.BM->SetMaxRAM(cCacheMB);
    fDict.FieldsDescriptor()->AddField(u"Id", u"", TzvFieldType::zvtInt64, 0, 0, true);
    fDict.FieldsDescriptor()->AddField(u"Data", u"", TzvFieldType::zvtByteArray, cDataBytes, 0, false);
    fDict.RecordDescriptor()->SetRecordEngine(u"Static");
    TzvIndexDescriptor* d = fDict.IndicesDescriptor()->AddIndex(u"ById", 0, false);
    static_cast<TzvCompKeyDescriptor*>(d->KeyDescriptor())->Add(u"Id");
    fFile = fH.Create();
    fAccess = std::make_unique<TzvBlockAccess>(fFile, nullptr, u"t", 0);
    {
      // The engines made in this block are temporary. At its end the indices go first, then the
      // records, then the committed transaction, so none of them is alive when the lasting engines
      // below are made over the same block access.
      TzvTestTransaction t(fH.BM.get());
      std::unique_ptr<TzvBaseRecordEngine> records(TzvBaseRecordEngine::CreateEngine(&fDict, {fAccess.get()}, &t));
      std::unique_ptr<TzvBaseIndicesEngine, FreeObject> indices(
          TzvBaseIndicesEngine::CreateEngine(&fDict, TzvBlockAccessList{fAccess.get()}, &t, false));
      t.Commit();
    }
    // The record engine has to exist before the indices engine, which is given a pointer to it.
    Records.reset(TzvBaseRecordEngine::CreateEngine(&fDict, {fAccess.get()}, nullptr));
    Indices.reset(
        TzvBaseIndicesEngine::CreateEngine(&fDict, TzvBlockAccessList{fAccess.get()}, Records.get(), nullptr, false));
    Index = Indices->biseGetIndex(1);
    Record.resize(static_cast<size_t>(Records->RecordLength()) + 8);
    // The key buffer comes from the index's key engine and must go back to that same engine; the
    // destructor does this by hand, because Key is a raw pointer.
    Key = Index->KeyEngine()->AllocKey();
    Path.reset(Index->CreateIndexPath());
  }
  // Path and Key were both made by Index, which was obtained from Indices, so they are released
  // while Indices still lives. Records goes last because Indices was given a pointer to it.
  ~TzvBenchTable() {
    Path.reset();
    Index->KeyEngine()->FreeKey(Key);
    Indices.reset();
    Records.reset();
  }
  // InitRecord comes first, so nothing of the record read or written before stays in the shared
  // buffer. Only the id is set, which is enough to build a key of "ById"; Insert fills in the data
  // itself.
  void SetId(int64_t aId) {
    fDict.FieldsDescriptor()->InitRecord(Record.data());
    fDict.FieldsDescriptor()->SetRecordField(0, Record.data(), &aId);
  }
  // Stores one row and then its index entry. The record must go in first, because AddRecord
  // delivers the RefNr that both BuildKey and InsertKey need.
  void Insert(TzvBaseTransaction* aTrans, int64_t aId) {
    SetId(aId);
    // The whole data field is filled with the low byte of the id, so id 300 gives bytes of 44. The
    // scans can then sum a single byte per record and still depend on its content.
    std::fill(Data.begin(), Data.end(), static_cast<uint8_t>(aId));
    fDict.FieldsDescriptor()->SetRecordField(1, Record.data(), Data.data());
    TzvRefNr ref = 0;
    Records->AddRecord(aTrans, ref, Record.data());
    Index->KeyEngine()->BuildKey(Record.data(), Key, ref, true);
    // The record is already stored when a duplicate shows up here. The exception leaves Load
    // before its Commit, so the caller must not count on a partly loaded table.
    if (!Index->InsertKey(aTrans, Key, ref, 0, Path.get())) throw std::runtime_error("duplicate id");
  }
  // One transaction spans all the inserts, so a timed load pays for a single commit, as the SQLite
  // side does between its BEGIN and COMMIT.
  void Load(const std::vector<int64_t>& aIds) {
    TzvTestTransaction t(fH.BM.get());
    for (int64_t id : aIds) Insert(&t, id);
    t.Commit();
  }
  // Finds the record of aId and reads it into Record.
  void Lookup(TzvBaseTransaction* aTrans, int64_t aId) {
    SetId(aId);
    // The key is complete before the record is read, so ReadRecord below may overwrite the same
    // buffer that held the search id. FindKey leaves the RefNr it found in Path.
    Index->KeyEngine()->BuildKey(Record.data(), Key, 0, true);
    if (!Index->FindKey(aTrans, Key, 0, 0, 0, Path.get(), TzvSearchKeyAction::skaEqualFirst, nullptr))
      throw std::runtime_error("id not found");
    Records->ReadRecord(aTrans, Path->RefNr, Record.data());
  }
  // Every record in key order by stepping the path and reading each record; answers a checksum of the data.
  uint64_t ScanByStepping(TzvBaseTransaction* aTrans) {
    uint64_t sum = 0;
    // Clearing the path drops the position left by an earlier scan or lookup, so the first NextKey
    // delivers the first entry. Without it a second scan would go on from where the last one
    // stopped.
    Path->Clear();
    while (Index->NextKey(aTrans, Path.get(), nullptr)) {
      Records->ReadRecord(aTrans, Path->RefNr, Record.data());
      // Id and flags together take 9 bytes, so offset 20 lies inside the data field. The bytes of
      // that field are all equal, so this adds the same value as SQLite's Scan, which takes the
      // first byte of its blob.
      sum += Record[20];
    }
    return sum;
  }
  // The same through a walk with a record iterator.
  uint64_t ScanByWalking(TzvBaseTransaction* aTrans) {
    uint64_t sum = 0;
    Path->Clear();
    // The callback is handed the record itself, so unlike the stepping scan no ReadRecord is
    // called here. It always answers rirContinue, which lets the walk run to the end of the index,
    // and it adds to the local sum by reference, so it must not outlive this call.
    Index->Iterate(
        aTrans, Path.get(), nullptr, nullptr,
        [&sum](void*, TzvRefNr, PzvRecordBuffer aRecord) {
          sum += aRecord[20];
          return TzvRecordIteratorResult::rirContinue;
        },
        nullptr, nullptr, nullptr, nullptr, nullptr, false);
    return sum;
  }

  // Members are destroyed in reverse order, so the harness, the dictionary and the block access
  // declared first outlive the engines built on them. Keep this order when adding members.
  TzvTableFileHarness fH;
  TzvDataDictionary fDict;
  TzvMemoryBlockFile* fFile = nullptr;
  std::unique_ptr<TzvBlockAccess> fAccess;
  std::unique_ptr<TzvBaseRecordEngine> Records;
  std::unique_ptr<TzvBaseIndicesEngine, FreeObject> Indices;
  // Borrowed from Indices and not freed here; it must not be used once Indices is reset.
  TzvBaseIndexEngine* Index = nullptr;
  std::unique_ptr<TzvBaseIndexPath, FreeObject> Path;
  std::vector<uint8_t> Record;
  std::vector<uint8_t> Data = std::vector<uint8_t>(cDataBytes);
  PzvKeyBuffer Key = nullptr;
};

// The same table in SQLite: a file database with 4 KB pages, the same cache size and synchronous writes off.
class TzvSqliteTable {
public:
  TzvSqliteTable() {
    // The process id in the name keeps benchmark processes that run at the same time apart. A file
    // left over under the same name is removed first, since CREATE TABLE would fail on an existing
    // table.
    fName = "/tmp/zv_bench_btree_" + std::to_string(::getpid()) + ".db";
    std::remove(fName.c_str());
    if (sqlite3_open(fName.c_str(), &fDb) != SQLITE_OK) throw std::runtime_error("sqlite open");
    Exec("PRAGMA page_size=4096");
    Exec("PRAGMA cache_size=-" + std::to_string(cCacheMB * 1024));
    Exec("PRAGMA synchronous=OFF");
    // The id is not declared as a primary key, so it is no alias of the rowid and the unique index
    // is a B-tree of its own. A lookup then searches the index and fetches the row from the table,
    // the counterpart of a key search followed by a record read.
    Exec("CREATE TABLE t(id INTEGER NOT NULL, data BLOB NOT NULL)");
    Exec("CREATE UNIQUE INDEX t_id ON t(id)");
    // The statements are prepared once and reused, so parsing and planning stay out of the timed
    // loops. They can only be prepared after the table exists.
    sqlite3_prepare_v2(fDb, "INSERT INTO t(id, data) VALUES(?, ?)", -1, &fInsert, nullptr);
    sqlite3_prepare_v2(fDb, "SELECT data FROM t WHERE id = ?", -1, &fSelect, nullptr);
    sqlite3_prepare_v2(fDb, "SELECT data FROM t ORDER BY id", -1, &fScan, nullptr);
  }
  ~TzvSqliteTable() {
    // Statements must be finalized before the connection closes: sqlite3_close refuses with
    // SQLITE_BUSY while one is open, and the file would then be removed under a live connection.
    sqlite3_finalize(fScan);
    sqlite3_finalize(fInsert);
    sqlite3_finalize(fSelect);
    sqlite3_close(fDb);
    std::remove(fName.c_str());
  }
  void Exec(const std::string& aSql) {
    if (sqlite3_exec(fDb, aSql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(fDb));
  }
  void Load(const std::vector<int64_t>& aIds) {
    Exec("BEGIN");
    std::vector<uint8_t> data(cDataBytes + 1);
    for (int64_t id : aIds) {
      std::fill(data.begin(), data.end(), static_cast<uint8_t>(id));
      sqlite3_bind_int64(fInsert, 1, id);
      // SQLITE_STATIC makes SQLite read the buffer in place. That holds because the buffer lives
      // longer than the loop and changes only after the statement has been stepped and reset.
      sqlite3_bind_blob(fInsert, 2, data.data(), static_cast<int>(data.size()), SQLITE_STATIC);
      if (sqlite3_step(fInsert) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(fDb));
      // A statement that has been stepped must be reset before new values can be bound to it,
      // otherwise the next bind fails with SQLITE_MISUSE.
      sqlite3_reset(fInsert);
    }
    Exec("COMMIT");
  }
  const void* Lookup(int64_t aId) {
    sqlite3_bind_int64(fSelect, 1, aId);
    if (sqlite3_step(fSelect) != SQLITE_ROW) throw std::runtime_error("id not found");
    const void* data = sqlite3_column_blob(fSelect, 0);
    sqlite3_reset(fSelect);
    return data;
  }

  // Every record in id order through the index; answers a checksum of the data.
  uint64_t Scan() {
    uint64_t sum = 0;
    while (sqlite3_step(fScan) == SQLITE_ROW) sum += static_cast<const uint8_t*>(sqlite3_column_blob(fScan, 0))[0];
    // Takes the finished statement back to its start, so the next benchmark iteration scans from
    // the first row again.
    sqlite3_reset(fScan);
    return sum;
  }

private:
  std::string fName;
  sqlite3* fDb = nullptr;
  sqlite3_stmt* fScan = nullptr;
  sqlite3_stmt* fInsert = nullptr;
  sqlite3_stmt* fSelect = nullptr;
};

// Works for both table classes because each has a default constructor and a Load taking the ids,
// so both sides get the same ids in the same order.
template <class TTable> void RunInserts(benchmark::State& aState) {
  zvBenchFreshLoads<TTable>(aState, Ids(aState.range(0)));
}

void BM_ZvInsert(benchmark::State& aState) {
  RunInserts<TzvBenchTable>(aState);
}

void BM_SqliteInsert(benchmark::State& aState) {
  RunInserts<TzvSqliteTable>(aState);
}

void BM_ZvLookup(benchmark::State& aState) {
  const std::vector<int64_t> ids = Ids(aState.range(0));
  TzvBenchTable table;
  table.Load(ids);
  // Opened after Load has committed and kept for the whole run, so the cost of starting a
  // transaction is not part of a lookup. It has only read, so it is rolled back at the end.
  TzvTestTransaction t(table.fH.BM.get());
  size_t i = 0;
  for (auto _ : aState) {
    table.Lookup(&t, ids[i]);
    benchmark::DoNotOptimize(table.Record.data());
    // The library chooses the number of iterations, which may exceed the number of ids, so the
    // index wraps to the start.
    if (++i == ids.size()) i = 0;
  }
  t.Rollback();
  aState.SetItemsProcessed(aState.iterations());
}

void BM_SqliteLookup(benchmark::State& aState) {
  const std::vector<int64_t> ids = Ids(aState.range(0));
  TzvSqliteTable table;
  table.Load(ids);
  size_t i = 0;
  // There is no BEGIN around these lookups, so each select runs in autocommit mode and opens and
  // ends a read transaction of its own.
  for (auto _ : aState) {
    benchmark::DoNotOptimize(table.Lookup(ids[i]));
    if (++i == ids.size()) i = 0;
  }
  aState.SetItemsProcessed(aState.iterations());
}

template <bool aWalk> void RunZvScan(benchmark::State& aState) {
  zvSetTimeout(0xFFFFFFFFu, true); // walks check the request deadline between leaves
  TzvBenchTable table;
  table.Load(Ids(aState.range(0)));
  TzvTestTransaction t(table.fH.BM.get());
  for (auto _ : aState) benchmark::DoNotOptimize(aWalk ? table.ScanByWalking(&t) : table.ScanByStepping(&t));
  t.Rollback();
  // Items are records, not scans: 10 iterations over 100000 rows count as 1000000 items, so the
  // reported rate is per record and comparable between table sizes.
  aState.SetItemsProcessed(aState.iterations() * aState.range(0));
}

void BM_ZvScanStep(benchmark::State& aState) {
  RunZvScan<false>(aState);
}

void BM_ZvScanIterate(benchmark::State& aState) {
  RunZvScan<true>(aState);
}

void BM_SqliteScan(benchmark::State& aState) {
  TzvSqliteTable table;
  table.Load(Ids(aState.range(0)));
  for (auto _ : aState) benchmark::DoNotOptimize(table.Scan());
  aState.SetItemsProcessed(aState.iterations() * aState.range(0));
}

// ---- 200-character names
// ---------------------------------------------------------------------------------------------

constexpr int32_t cNameChars = 200;

// The name of row aId: 200 characters, the distinguishing digits at the end (long common prefixes, as real names
// of one kind have).
std::u16string BenchName(int64_t aId) {
  std::u16string name(cNameChars, u'n');
  // The first 150 characters are the same in every name: a, h, o, v, c and so on, in steps of
  // seven letters. Two names can therefore differ only in the last 50 positions.
  for (int32_t i = 0; i < 150; ++i)
    name[size_t(i)] = char16_t(u'a' + (i * 7) % 26);
  // Digits are written from the right, and places not reached keep their 'n'. Id 1234 puts '1' to
  // '4' in positions 196 to 199 and leaves 150 to 195 as 'n'. Fifty places hold any int64_t, so
  // different positive ids give different names. Name order is not id order: compared by code
  // units, 10 sorts before 9, since its '1' meets an 'n'.
  for (int32_t i = cNameChars - 1; i >= 150 && aId > 0; --i, aId /= 10)
    name[size_t(i)] = char16_t(u'0' + aId % 10);
  return name;
}

// A static record table with a unique index on a WideString(200) "Name", built by the index engine aEngine.
class TzvBenchNameTable {
public:
  explicit TzvBenchNameTable(const TzvString& aEngine) {
    zvSetTimeout(0xFFFFFFFFu, true);
    fH.BM->SetMaxRAM(cCacheMB);
    fDict.FieldsDescriptor()->AddField(u"Id", u"", TzvFieldType::zvtInt64, 0, 0, true);
    fDict.FieldsDescriptor()->AddField(u"Name", u"", TzvFieldType::zvtWideString, cNameChars, 0, false);
    fDict.RecordDescriptor()->SetRecordEngine(u"Static");
    TzvIndexDescriptor* d = fDict.IndicesDescriptor()->AddIndex(u"ByName", 0, false);
    static_cast<TzvCompKeyDescriptor*>(d->KeyDescriptor())->Add(u"Name");
    // The engine name must be in the descriptor before CreateEngine runs below, which is given the
    // dictionary to work from. This is the single point where the keyless and the static-key table
    // differ.
    d->SetIndexEngine(aEngine);
    fFile = fH.Create();
    fAccess = std::make_unique<TzvBlockAccess>(fFile, nullptr, u"t", 0);
    {
      TzvTestTransaction t(fH.BM.get());
      std::unique_ptr<TzvBaseRecordEngine> records(TzvBaseRecordEngine::CreateEngine(&fDict, {fAccess.get()}, &t));
      // Here the record engine is handed over at creation too, which TzvBenchTable does not do. A
      // keyless tree stores RefNrs alone and has to get its keys from these records.
      std::unique_ptr<TzvBaseIndicesEngine, FreeObject> indices(
          TzvBaseIndicesEngine::CreateEngine(&fDict, TzvBlockAccessList{fAccess.get()}, records.get(), &t, false));
      t.Commit();
    }
    Records.reset(TzvBaseRecordEngine::CreateEngine(&fDict, {fAccess.get()}, nullptr));
    Indices.reset(
        TzvBaseIndicesEngine::CreateEngine(&fDict, TzvBlockAccessList{fAccess.get()}, Records.get(), nullptr, false));
    Index = Indices->biseGetIndex(1);
    Record.resize(static_cast<size_t>(Records->RecordLength()) + 8);
    Key = Index->KeyEngine()->AllocKey();
    Path.reset(Index->CreateIndexPath());
  }
  ~TzvBenchNameTable() {
    Path.reset();
    Index->KeyEngine()->FreeKey(Key);
    Indices.reset();
    Records.reset();
  }
  void SetRow(int64_t aId) {
    fDict.FieldsDescriptor()->InitRecord(Record.data());
    fDict.FieldsDescriptor()->SetRecordField(0, Record.data(), &aId);
    std::u16string name = BenchName(aId);
    // The name fills the field exactly, so a closing zero is added as a 201st unit and the buffer
    // given to SetRecordField holds 402 bytes.
    name.resize(cNameChars + 1, u'\0');
    fDict.FieldsDescriptor()->SetRecordField(1, Record.data(), name.data());
  }
  void Load(const std::vector<int64_t>& aIds) {
    TzvTestTransaction t(fH.BM.get());
    for (int64_t id : aIds) {
      SetRow(id);
      TzvRefNr ref = 0;
      // The record goes in before its key. The key needs the RefNr, and a keyless tree can rebuild
      // a key only from a record that is already stored.
      Records->AddRecord(&t, ref, Record.data());
      Index->KeyEngine()->BuildKey(Record.data(), Key, ref, true);
      if (!Index->InsertKey(&t, Key, ref, 0, Path.get())) throw std::runtime_error("duplicate name");
    }
    t.Commit();
  }
  // Besides filling Record, this leaves the row's key in Key and its position in Path.
  // RunNameRecNos relies on both after each call.
  void Lookup(TzvBaseTransaction* aTrans, int64_t aId) {
    SetRow(aId);
    Index->KeyEngine()->BuildKey(Record.data(), Key, 0, true);
    if (!Index->FindKey(aTrans, Key, 0, 0, 0, Path.get(), TzvSearchKeyAction::skaEqualFirst, nullptr))
      throw std::runtime_error("name not found");
    Records->ReadRecord(aTrans, Path->RefNr, Record.data());
  }
  // The index's size in bytes: its nodes times the index file's block size.
  double IndexBytes() {
    // The header is opened without a transaction, so this is meant to be called after Load has
    // committed. The product is taken in double, which avoids 32-bit overflow; 1000 nodes of 4096
    // bytes would give 4096000.
    std::unique_ptr<TzvBaseIndexHeaderAccess, FreeObject> header(
        Index->CreateIndexHeaderAccess(nullptr, false, false, 0, 0));
    return double(header->GetIndexPageCount()) * double(fAccess->fiBlockSizeBytes());
  }

  TzvTableFileHarness fH;
  TzvDataDictionary fDict;
  TzvMemoryBlockFile* fFile = nullptr;
  std::unique_ptr<TzvBlockAccess> fAccess;
  std::unique_ptr<TzvBaseRecordEngine> Records;
  std::unique_ptr<TzvBaseIndicesEngine, FreeObject> Indices;
  TzvBaseIndexEngine* Index = nullptr;
  std::unique_ptr<TzvBaseIndexPath, FreeObject> Path;
  std::vector<uint8_t> Record;
  PzvKeyBuffer Key = nullptr;
};

// The same names in SQLite: an INTEGER id and a TEXT name with a unique index on the name.
class TzvSqliteNameTable {
public:
  TzvSqliteNameTable() {
    fName = "/tmp/zv_bench_btree_names_" + std::to_string(::getpid()) + ".db";
    std::remove(fName.c_str());
    if (sqlite3_open(fName.c_str(), &fDb) != SQLITE_OK) throw std::runtime_error("sqlite open");
    Exec("PRAGMA page_size=4096");
    Exec("PRAGMA cache_size=-" + std::to_string(cCacheMB * 1024));
    Exec("PRAGMA synchronous=OFF");
    Exec("CREATE TABLE n(id INTEGER NOT NULL, name TEXT NOT NULL)");
    Exec("CREATE UNIQUE INDEX n_name ON n(name)");
    sqlite3_prepare_v2(fDb, "INSERT INTO n(id, name) VALUES(?, ?)", -1, &fInsert, nullptr);
    sqlite3_prepare_v2(fDb, "SELECT id, name FROM n WHERE name = ?", -1, &fSelect, nullptr);
  }
  ~TzvSqliteNameTable() {
    sqlite3_finalize(fInsert);
    sqlite3_finalize(fSelect);
    sqlite3_close(fDb);
    std::remove(fName.c_str());
  }
  void Exec(const std::string& aSql) {
    if (sqlite3_exec(fDb, aSql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(fDb));
  }
  void Load(const std::vector<int64_t>& aIds) {
    Exec("BEGIN");
    for (int64_t id : aIds) {
      const std::u16string name = BenchName(id);
      sqlite3_bind_int64(fInsert, 1, id);
      // The length is in bytes, 400 for 200 characters. SQLite stores text in the database's
      // encoding, UTF-8 by default, so such an ASCII name takes 200 bytes there. SQLITE_TRANSIENT
      // makes it copy the name, which is destroyed at the end of each round.
      sqlite3_bind_text16(fInsert, 2, name.data(), int(name.size() * 2), SQLITE_TRANSIENT);
      if (sqlite3_step(fInsert) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(fDb));
      sqlite3_reset(fInsert);
    }
    Exec("COMMIT");
  }
  int64_t Lookup(int64_t aId) {
    const std::u16string name = BenchName(aId);
    sqlite3_bind_text16(fSelect, 1, name.data(), int(name.size() * 2), SQLITE_TRANSIENT);
    if (sqlite3_step(fSelect) != SQLITE_ROW) throw std::runtime_error("name not found");
    // The id is copied out before the reset, since column values of a row are gone after it.
    const int64_t id = sqlite3_column_int64(fSelect, 0);
    sqlite3_reset(fSelect);
    return id;
  }
  // The index's size in bytes (pages of n_name).
  double IndexBytes() {
    sqlite3_stmt* s = nullptr;
    double bytes = 0;
    // dbstat is an optional part of SQLite. Where it is not compiled in, the prepare fails, the
    // size stays 0 and the index_MB counter shows 0 instead of stopping the benchmark; finalizing
    // the null statement does nothing.
    if (sqlite3_prepare_v2(fDb, "SELECT SUM(pgsize) FROM dbstat WHERE name = 'n_name'", -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW)
      bytes = sqlite3_column_double(s, 0);
    sqlite3_finalize(s);
    return bytes;
  }

  // Lends the connection for further statements. The caller must finalize them before this table
  // is destroyed, or the close in the destructor fails.
  sqlite3* Db() const { return fDb; }

private:
  std::string fName;
  sqlite3* fDb = nullptr;
  sqlite3_stmt* fInsert = nullptr;
  sqlite3_stmt* fSelect = nullptr;
};

const TzvString cBenchKeyless = u"KeylessBStarTree";
const TzvString cBenchStatic = u"sw5zCbqklxo";

// Building the table, measuring its index and tearing it down all happen while the clock is
// paused, so the time covers Load with its commit. The size has to be read before the table is
// reset, and the counter reports the last iteration's value.
template <bool aKeyless> void RunNameInserts(benchmark::State& aState) {
  const std::vector<int64_t> ids = Ids(aState.range(0));
  double bytes = 0;
  for (auto _ : aState) {
    aState.PauseTiming();
    auto table = std::make_unique<TzvBenchNameTable>(aKeyless ? cBenchKeyless : cBenchStatic);
    aState.ResumeTiming();
    table->Load(ids);
    aState.PauseTiming();
    bytes = table->IndexBytes();
    table.reset();
    aState.ResumeTiming();
  }
  aState.counters["index_MB"] = bytes / (1024.0 * 1024.0);
  aState.SetItemsProcessed(aState.iterations() * aState.range(0));
}

void BM_KeylessNameInsert(benchmark::State& aState) {
  RunNameInserts<true>(aState);
}
void BM_StaticNameInsert(benchmark::State& aState) {
  RunNameInserts<false>(aState);
}

void BM_SqliteNameInsert(benchmark::State& aState) {
  const std::vector<int64_t> ids = Ids(aState.range(0));
  double bytes = 0;
  for (auto _ : aState) {
    aState.PauseTiming();
    auto table = std::make_unique<TzvSqliteNameTable>();
    aState.ResumeTiming();
    table->Load(ids);
    aState.PauseTiming();
    bytes = table->IndexBytes();
    table.reset();
    aState.ResumeTiming();
  }
  aState.counters["index_MB"] = bytes / (1024.0 * 1024.0);
  aState.SetItemsProcessed(aState.iterations() * aState.range(0));
}

template <bool aKeyless> void RunNameLookups(benchmark::State& aState) {
  const std::vector<int64_t> ids = Ids(aState.range(0));
  TzvBenchNameTable table(aKeyless ? cBenchKeyless : cBenchStatic);
  table.Load(ids);
  TzvTestTransaction t(table.fH.BM.get());
  size_t i = 0;
  for (auto _ : aState) {
    table.Lookup(&t, ids[i]);
    benchmark::DoNotOptimize(table.Record.data());
    if (++i == ids.size()) i = 0;
  }
  t.Rollback();
  aState.SetItemsProcessed(aState.iterations());
}

void BM_KeylessNameLookup(benchmark::State& aState) {
  RunNameLookups<true>(aState);
}
void BM_StaticNameLookup(benchmark::State& aState) {
  RunNameLookups<false>(aState);
}

void BM_SqliteNameLookup(benchmark::State& aState) {
  const std::vector<int64_t> ids = Ids(aState.range(0));
  TzvSqliteNameTable table;
  table.Load(ids);
  size_t i = 0;
  for (auto _ : aState) {
    benchmark::DoNotOptimize(table.Lookup(ids[i]));
    if (++i == ids.size()) i = 0;
  }
  aState.SetItemsProcessed(aState.iterations());
}

// Record numbers on the name index, each round on a row of its own: the row's number in key order after a lookup
// (RecNoGet), the move back to that number from the start (RecNoSet), and the estimated entries between the row and
// a second name (EstimateRecordCount). Both count by stepping the leaves from the start.
template <bool aKeyless> void RunNameRecNos(benchmark::State& aState) {
  const std::vector<int64_t> ids = Ids(aState.range(0));
  TzvBenchNameTable table(aKeyless ? cBenchKeyless : cBenchStatic);
  table.Load(ids);
  TzvTestTransaction t(table.fH.BM.get());
  TzvBaseKeyEngine* keys = table.Index->KeyEngine();
  // A second key buffer, because Lookup overwrites table.Key in every round. It belongs to the
  // table's key engine and is therefore freed before the table goes out of scope.
  PzvKeyBuffer far = keys->AllocKey();
  // This is the middle of the shuffled list, not of the key order, so the other rows can lie on
  // either side of it.
  table.SetRow(ids[ids.size() / 2]);
  keys->BuildKey(table.Record.data(), far, 0, true);
  TzvRangeInfo start, end;
  // The range refers to the table's own key buffer instead of a copy. Each Lookup rebuilds that
  // buffer, so this bound moves to the current row without being set again; giving the range a
  // copy would freeze it.
  start.riKey = table.Key;
  start.riValid = true;
  end.riKey = far;
  end.riValid = true;
  size_t i = 0;
  uint64_t sum = 0;
  for (auto _ : aState) {
    table.Lookup(&t, ids[i]);
    uint32_t recNo = 0, estimate = 0;
    // Both calls answer 0 on success. RecNoGet needs the path that Lookup has just placed on the
    // row, and RecNoSet runs only when it succeeded, with the number it delivered.
    if (table.Index->RecNoGet(&t, table.Path.get(), nullptr, nullptr, nullptr, nullptr, recNo, false) != 0 ||
        table.Index->RecNoSet(&t, recNo, table.Path.get(), nullptr, nullptr, nullptr, nullptr, false) != 0)
      throw std::runtime_error("record number not found");
    // The estimate gets the lower bound first, so the two ranges swap roles when the row sorts
    // after the far name. When the row is the far one itself the keys compare equal and both
    // bounds are the same key.
    const bool before = keys->CompareKey(table.Key, far, 0, 0) <= 0;
    table.Index->EstimateRecordCount(&t, before ? &start : &end, before ? &end : &start, estimate, false);
    sum += recNo + estimate;
    if (++i == ids.size()) i = 0;
  }
  benchmark::DoNotOptimize(sum);
  t.Rollback();
  keys->FreeKey(far);
  aState.SetItemsProcessed(aState.iterations());
}

void BM_KeylessNameRecNo(benchmark::State& aState) {
  RunNameRecNos<true>(aState);
}
void BM_StaticNameRecNo(benchmark::State& aState) {
  RunNameRecNos<false>(aState);
}

// The same in SQLite: the row's position counted over the name index, the row at that offset, the rows between.
void BM_SqliteNameRecNo(benchmark::State& aState) {
  const std::vector<int64_t> ids = Ids(aState.range(0));
  TzvSqliteNameTable table;
  table.Load(ids);
  sqlite3* db = table.Db();
  sqlite3_stmt *position = nullptr, *at = nullptr, *between = nullptr;
  // Counting the names up to and including the row gives a position that starts at 1. SQLite keeps
  // no entry counts in its B-trees, so this count and the OFFSET below step through the entries
  // and cost more the further back the row lies.
  sqlite3_prepare_v2(db, "SELECT count(*) FROM n WHERE name <= ?", -1, &position, nullptr);
  sqlite3_prepare_v2(db, "SELECT name FROM n ORDER BY name LIMIT 1 OFFSET ?", -1, &at, nullptr);
  // The numbered parameters are each used twice, and min and max put the bounds in order, which
  // replaces the key comparison of the other side. BETWEEN includes both ends.
  sqlite3_prepare_v2(db, "SELECT count(*) FROM n WHERE name BETWEEN min(?1, ?2) AND max(?1, ?2)", -1, &between,
                     nullptr);
  const std::u16string far = BenchName(ids[ids.size() / 2]);
  size_t i = 0;
  uint64_t sum = 0;
  for (auto _ : aState) {
    const std::u16string name = BenchName(ids[i]);
    benchmark::DoNotOptimize(table.Lookup(ids[i]));
    // Bound without a copy, so name must stay alive until the statement has been stepped. It lasts
    // to the end of the round, and the next round binds its own name before stepping again.
    sqlite3_bind_text16(position, 1, name.data(), int(name.size() * 2), SQLITE_STATIC);
    if (sqlite3_step(position) != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db));
    const int64_t recNo = sqlite3_column_int64(position, 0);
    sqlite3_reset(position);
    // Positions start at 1 and offsets at 0, so the first row is read with OFFSET 0.
    sqlite3_bind_int64(at, 1, recNo - 1);
    if (sqlite3_step(at) != SQLITE_ROW) throw std::runtime_error("record number not found");
    sqlite3_reset(at);
    sqlite3_bind_text16(between, 1, name.data(), int(name.size() * 2), SQLITE_STATIC);
    sqlite3_bind_text16(between, 2, far.data(), int(far.size() * 2), SQLITE_STATIC);
    if (sqlite3_step(between) != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db));
    sum += uint64_t(recNo + sqlite3_column_int64(between, 0));
    sqlite3_reset(between);
    if (++i == ids.size()) i = 0;
  }
  benchmark::DoNotOptimize(sum);
  // Finalized here by hand, before the table's destructor closes the connection they were prepared
  // on.
  sqlite3_finalize(position);
  sqlite3_finalize(at);
  sqlite3_finalize(between);
  aState.SetItemsProcessed(aState.iterations());
}

} // namespace

// One iteration is a complete load of up to a million rows into an empty table, so the count is
// fixed at one instead of being left to the library.
BENCHMARK(BM_ZvInsert)->Arg(100000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteInsert)->Arg(100000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZvLookup)->Arg(100000)->Arg(1000000);
BENCHMARK(BM_SqliteLookup)->Arg(100000)->Arg(1000000);
ZV_BENCH_PEER(BM_ZvInsert, BM_SqliteInsert);
ZV_BENCH_PEER(BM_ZvLookup, BM_SqliteLookup);
BENCHMARK(BM_ZvScanStep)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZvScanIterate)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteScan)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
ZV_BENCH_PEER(BM_ZvScanStep, BM_SqliteScan);
ZV_BENCH_PEER(BM_ZvScanIterate, BM_SqliteScan);
BENCHMARK(BM_KeylessNameInsert)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StaticNameInsert)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteNameInsert)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeylessNameLookup)->Arg(100000);
BENCHMARK(BM_StaticNameLookup)->Arg(100000);
BENCHMARK(BM_SqliteNameLookup)->Arg(100000);
// Fewer rows than in the lookups, because the cost of each round grows with the row's distance
// from the start of the index.
BENCHMARK(BM_KeylessNameRecNo)->Arg(20000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StaticNameRecNo)->Arg(20000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SqliteNameRecNo)->Arg(20000)->Unit(benchmark::kMicrosecond);
ZV_BENCH_PEER(BM_KeylessNameInsert, BM_StaticNameInsert);
ZV_BENCH_PEER(BM_KeylessNameInsert, BM_SqliteNameInsert);
ZV_BENCH_PEER(BM_KeylessNameLookup, BM_StaticNameLookup);
ZV_BENCH_PEER(BM_KeylessNameLookup, BM_SqliteNameLookup);
ZV_BENCH_PEER(BM_KeylessNameRecNo, BM_SqliteNameRecNo);
ZV_BENCH_PEER(BM_StaticNameRecNo, BM_SqliteNameRecNo);

// ---- bulk building ---------------------------------------------------------------------------------------------------
//
// Building indices over 10^6 existing 100-byte records: the bulk builder (runs sorted in the background, merged, the
// tree written bottom-up) against inserting the same keys one by one through the indices engine, and against
// SQLite's CREATE INDEX over the same rows; one unique Int64 index, and three (two of them with duplicates).

namespace {

// Three Int64 fields take 24 bytes; with these 75 that makes 99 and leaves one byte for the flags.
// The SQLite side binds a blob of exactly this size.
constexpr int32_t cBulkDataBytes = 75; // with three Int64 fields and the null flags a record takes 100 bytes

// A table whose records are stored first and whose indices are filled afterwards. After Load, call
// either BulkBuild or InsertOneByOne, once: a second build would offer the unique index keys it
// already holds.
class TzvBulkBenchTable {
public:
  explicit TzvBulkBenchTable(int32_t aIndexCount) {
    fH.BM->SetMaxRAM(cCacheMB * 2);
    fDict.FieldsDescriptor()->AddField(u"Id", u"", TzvFieldType::zvtInt64, 0, 0, true);
    fDict.FieldsDescriptor()->AddField(u"A", u"", TzvFieldType::zvtInt64, 0, 0, true);
    fDict.FieldsDescriptor()->AddField(u"B", u"", TzvFieldType::zvtInt64, 0, 0, true);
    fDict.FieldsDescriptor()->AddField(u"Data", u"", TzvFieldType::zvtByteArray, cBulkDataBytes, 0, false);
    fDict.RecordDescriptor()->SetRecordEngine(u"Static");
    // The two arrays run in parallel and have three entries, so aIndexCount must not exceed 3. A
    // count of 1 gives the unique index on Id alone.
    const char16_t* names[] = {u"ById", u"ByA", u"ByB"};
    const char16_t* fields[] = {u"Id", u"A", u"B"};
    for (int32_t i = 0; i < aIndexCount; ++i) {
      TzvIndexDescriptor* d =
          fDict.IndicesDescriptor()->AddIndex(names[i], 0, i == 0 ? TzvIndexDups::idNone : TzvIndexDups::idAll);
      static_cast<TzvCompKeyDescriptor*>(d->KeyDescriptor())->Add(fields[i]);
    }
    fFile = fH.Create();
    fAccess = std::make_unique<TzvBlockAccess>(fFile, nullptr, u"t", 0);
    {
      TzvTestTransaction t(fH.BM.get());
      std::unique_ptr<TzvBaseRecordEngine> records(TzvBaseRecordEngine::CreateEngine(&fDict, {fAccess.get()}, &t));
      std::unique_ptr<TzvBaseIndicesEngine, FreeObject> indices(
          TzvBaseIndicesEngine::CreateEngine(&fDict, TzvBlockAccessList{fAccess.get()}, &t, false));
      t.Commit();
    }
    Records.reset(TzvBaseRecordEngine::CreateEngine(&fDict, {fAccess.get()}, nullptr));
    Indices.reset(
        TzvBaseIndicesEngine::CreateEngine(&fDict, TzvBlockAccessList{fAccess.get()}, Records.get(), nullptr, false));
    Record.resize(static_cast<size_t>(Records->RecordLength()) + 8);
  }
  ~TzvBulkBenchTable() {
    Indices.reset();
    Records.reset();
  }
  // Stores the records without touching the indices.
  void Load(const std::vector<int64_t>& aIds) {
    TzvTestTransaction t(fH.BM.get());
    std::vector<uint8_t> data(cBulkDataBytes);
    for (int64_t id : aIds) {
      fDict.FieldsDescriptor()->InitRecord(Record.data());
      // For ids 1 to 1000000 each value of a occurs 1000 times and each value of b 20 times,
      // because 7919 shares no factor with 50000; id 7 gives b = 5433. That is why these two
      // indices must allow duplicates. BM_SqliteCreateIndex repeats both formulas, and they have
      // to stay equal.
      const int64_t a = id % 1000, b = (id * 7919) % 50000;
      fDict.FieldsDescriptor()->SetRecordField(0, Record.data(), &id);
      fDict.FieldsDescriptor()->SetRecordField(1, Record.data(), &a);
      fDict.FieldsDescriptor()->SetRecordField(2, Record.data(), &b);
      std::fill(data.begin(), data.end(), static_cast<uint8_t>(id));
      fDict.FieldsDescriptor()->SetRecordField(3, Record.data(), data.data());
      TzvRefNr ref = 0;
      Records->AddRecord(&t, ref, Record.data());
      // Remembered in load order, so both ways of building read the records in the same sequence
      // and meet the ids shuffled.
      Refs.push_back(ref);
    }
    t.Commit();
  }
  // Every record read and handed to the bulk builder of all indices; committed.
  void BulkBuild() {
    TzvTestTransaction t(fH.BM.get());
    // The builder gets the address of this slot for the exceptions it reports, so the slot is
    // declared before the builder and outlives it. It is looked at after Finalize, and a filled
    // slot counts as failure even when Finalize answers 0.
    std::exception_ptr slot;
    std::unique_ptr<TzvBaseBulkBuilder, FreeObject> builder(Indices->CreateBulkBuilder(&t, &slot));
    for (TzvRefNr ref : Refs) {
      Records->ReadRecord(&t, ref, Record.data());
      if (builder->InsertKey(&ref, Record.data(), &t) != 0) throw std::runtime_error("bulk insert");
    }
    if (builder->Finalize(&t) != 0 || slot) throw std::runtime_error("bulk finalize");
    // Released by hand so that the builder is gone before the commit; left to the end of the scope
    // it would outlive it.
    builder.reset();
    t.Commit();
  }
  // The same keys inserted one by one.
  void InsertOneByOne() {
    TzvTestTransaction t(fH.BM.get());
    for (TzvRefNr ref : Refs) {
      Records->ReadRecord(&t, ref, Record.data());
      // One call enters the record's key into each index of the table and answers 0 on success.
      // The records are read as in BulkBuild, so both timings include the same reading.
      if (Indices->InsertKeys(&t, ref, Record.data(), nullptr) != 0) throw std::runtime_error("insert keys");
    }
    t.Commit();
  }

  TzvTableFileHarness fH;
  TzvDataDictionary fDict;
  TzvMemoryBlockFile* fFile = nullptr;
  std::unique_ptr<TzvBlockAccess> fAccess;
  std::unique_ptr<TzvBaseRecordEngine> Records;
  std::unique_ptr<TzvBaseIndicesEngine, FreeObject> Indices;
  std::vector<uint8_t> Record;
  std::vector<TzvRefNr> Refs;
};

void BM_ZvBulkBuild(benchmark::State& aState) {
  zvSetTimeout(0xFFFFFFFFu, true);
  const std::vector<int64_t> ids = Ids(aState.range(0));
  for (auto _ : aState) {
    aState.PauseTiming();
    // The first argument is the number of records, the second the number of indices. Creating and
    // loading the table stays outside the timing, so the clock sees the index build and its
    // commit.
    auto table = std::make_unique<TzvBulkBenchTable>(static_cast<int32_t>(aState.range(1)));
    table->Load(ids);
    aState.ResumeTiming();
    table->BulkBuild();
    aState.PauseTiming();
    table.reset();
    aState.ResumeTiming();
  }
  // Items are index entries: 1000000 records with 3 indices count as 3000000, which makes the
  // rates for one and three indices comparable.
  aState.SetItemsProcessed(aState.iterations() * aState.range(0) * aState.range(1));
}

void BM_ZvInsertKeysOneByOne(benchmark::State& aState) {
  zvSetTimeout(0xFFFFFFFFu, true);
  const std::vector<int64_t> ids = Ids(aState.range(0));
  for (auto _ : aState) {
    aState.PauseTiming();
    auto table = std::make_unique<TzvBulkBenchTable>(static_cast<int32_t>(aState.range(1)));
    table->Load(ids);
    aState.ResumeTiming();
    table->InsertOneByOne();
    aState.PauseTiming();
    table.reset();
    aState.ResumeTiming();
  }
  aState.SetItemsProcessed(aState.iterations() * aState.range(0) * aState.range(1));
}

void BM_SqliteCreateIndex(benchmark::State& aState) {
  const std::vector<int64_t> ids = Ids(aState.range(0));
  for (auto _ : aState) {
    aState.PauseTiming();
    const std::string name = "/tmp/zv_bench_bulk_" + std::to_string(::getpid()) + ".db";
    std::remove(name.c_str());
    sqlite3* db = nullptr;
    if (sqlite3_open(name.c_str(), &db) != SQLITE_OK) throw std::runtime_error("sqlite open");
    // The lambda copies the connection pointer, so it has to be defined after sqlite3_open has set
    // it.
    const auto exec = [db](const std::string& aSql) {
      if (sqlite3_exec(db, aSql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
        throw std::runtime_error(sqlite3_errmsg(db));
    };
    exec("PRAGMA page_size=4096");
    exec("PRAGMA cache_size=-" + std::to_string(cCacheMB * 2 * 1024));
    exec("PRAGMA synchronous=OFF");
    exec("CREATE TABLE t(id INTEGER NOT NULL, a INTEGER NOT NULL, b INTEGER NOT NULL, data BLOB NOT NULL)");
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?, ?, ?, ?)", -1, &insert, nullptr);
    exec("BEGIN");
    std::vector<uint8_t> data(cBulkDataBytes);
    for (int64_t id : ids) {
      std::fill(data.begin(), data.end(), static_cast<uint8_t>(id));
      sqlite3_bind_int64(insert, 1, id);
      sqlite3_bind_int64(insert, 2, id % 1000);
      sqlite3_bind_int64(insert, 3, (id * 7919) % 50000);
      sqlite3_bind_blob(insert, 4, data.data(), static_cast<int>(data.size()), SQLITE_STATIC);
      if (sqlite3_step(insert) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
      sqlite3_reset(insert);
    }
    exec("COMMIT");
    sqlite3_finalize(insert);
    aState.ResumeTiming();
    // A single transaction holds all the index builds, so SQLite commits once, just as BulkBuild
    // and InsertOneByOne do.
    exec("BEGIN");
    exec("CREATE UNIQUE INDEX t_id ON t(id)");
    // Any count above 1 builds both further indices, so the argument must be 1 or 3; with 2 three
    // indices would be built but two counted as items.
    if (aState.range(1) > 1) {
      exec("CREATE INDEX t_a ON t(a)");
      exec("CREATE INDEX t_b ON t(b)");
    }
    exec("COMMIT");
    aState.PauseTiming();
    sqlite3_close(db);
    std::remove(name.c_str());
    aState.ResumeTiming();
  }
  aState.SetItemsProcessed(aState.iterations() * aState.range(0) * aState.range(1));
}

} // namespace

// The bulk build sorts and merges on the task pool: all three are timed on the wall clock, so that the ratios count
// the pool's work too.
BENCHMARK(BM_ZvBulkBuild)
    ->Args({1000000, 1})
    ->Args({1000000, 3})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
// The argument pairs must match those of the other two benchmarks, so that each ratio compares the
// same number of records and indices.
BENCHMARK(BM_ZvInsertKeysOneByOne)
    ->Args({1000000, 1})
    ->Args({1000000, 3})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteCreateIndex)
    ->Args({1000000, 1})
    ->Args({1000000, 3})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
ZV_BENCH_PEER(BM_ZvBulkBuild, BM_SqliteCreateIndex);
ZV_BENCH_PEER(BM_ZvBulkBuild, BM_ZvInsertKeysOneByOne);
