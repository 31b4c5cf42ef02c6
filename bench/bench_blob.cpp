// BLOBs of the road's notes table (its field "Attachment") on both BLOB engines, the segmented "sw5zCbqklxo" and the
// simple "zv1xSimple", against SQLite's incremental BLOB I/O in the same process. Each side holds one row whose BLOB
// is measured; both get the same bytes, the same cache bytes (256 MB) and write without syncing (our commit writes
// its blocks without a journal; SQLite runs in WAL mode with synchronous off, as the table benchmark pairs them), on
// 4 KB pages. Our cursors are opened as the road's clients are (client version 47500), so BLOBs go through the
// caching BLOB handler: a change goes to its cache copy and the post of the record, which the road does after every
// BLOB change, copies it back into the table. After the timed runs every byte written is read back and compared.
//   Write:  the whole BLOB of 1 KB, 64 KB or 16 MB rewritten in place, one committed transaction per write. Ours
//           positions on the note and writes through the table cursor; SQLite opens the row's BLOB for writing
//           (sqlite3_blob_open on a row made with zeroblob of that size) and writes it with sqlite3_blob_write.
//   Read:   the whole BLOB read into memory, outside a transaction. Ours positions on the note and reads through the
//           table cursor (into a stream, then the caller's buffer); SQLite opens it read-only and reads it with
//           sqlite3_blob_read.
//   Append: 4 KB written at the end of a growing BLOB, one committed transaction per append; at 1 MB the BLOB is
//           cut back to its first 4 KB on both sides, outside the timing (a BLOB written empty through the notes
//           table reads back as none, so a cycle never starts at 0 bytes). SQLite's incremental I/O
//           cannot change a BLOB's size, so its fair equivalent is "UPDATE blobs SET b = CAST(b || ? AS BLOB) WHERE
//           rowid = 1", the one statement that grows a stored value (it writes the whole value again; a fresh
//           zeroblob-sized row per append would also have to copy the old bytes over, through more calls; the cast
//           keeps the concatenation a BLOB).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "zvBenchFolder.h"
#include "zvBenchPeers.h"
#include "zvStorageNotes.h"
#include "zvStorageRoad.h"

namespace {

constexpr int32_t cBlobBenchCacheMB = 256;
constexpr uint32_t cBlobBenchAppend = 4096;
constexpr uint32_t cBlobBenchAppendsPerCycle = 256;

// The bytes both sides write: the first n of one fixed random run of 16 MB.
const std::vector<uint8_t>& BlobBenchBytes() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> made(16u << 20);
    std::mt19937 random(4711);
    for (uint8_t& b : made)
      b = static_cast<uint8_t>(random());
    return made;
  }();
  return bytes;
}

// One note with an attachment, on the BLOB engine aEngine.
class TzvBlobBenchOurs {
public:
  explicit TzvBlobBenchOurs(const char16_t* aEngine) {
    static std::once_flag started;
    std::call_once(started, zvRoadProcessStart);
    fRoad = std::make_unique<TzvStorageRoad>(fFolder.Path(), cBlobBenchCacheMB);
    fNotes = std::make_unique<TzvStorageNotes>(*fRoad, fFolder.Path());
    fNotes->CreateTable(u"Smart", 0, aEngine);
    fRow = {1, u"Blob", u""};
    fNotes->Begin();
    fRefNr = fNotes->Insert(fRow);
    fNotes->Commit();
  }
  ~TzvBlobBenchOurs() {
    fNotes.reset();
    fRoad.reset();
  }
  // The attachment becomes aData (created by the first call).
  void Write(const std::vector<uint8_t>& aData) {
    fNotes->Begin();
    fNotes->SetAttachment(fRefNr, fRow, aData);
    fNotes->Commit();
  }
  size_t Read() {
    if (!fNotes->Attachment(fRefNr, fRow, fRead)) throw std::runtime_error("no attachment");
    return fRead.size();
  }
  // The bytes of the last Read.
  const std::vector<uint8_t>& Bytes() const noexcept { return fRead; }
  void Append(const uint8_t* aData, uint32_t aLength) {
    fNotes->Begin();
    fNotes->AppendAttachment(fRefNr, fRow, aData, aLength);
    fNotes->Commit();
  }

private:
  TzvBenchFolder fFolder{"zv_bench_blob_"};
  std::unique_ptr<TzvStorageRoad> fRoad;
  std::unique_ptr<TzvStorageNotes> fNotes;
  TzvNoteRow fRow;
  TzvRefNr fRefNr = 0;
  std::vector<uint8_t> fRead;
};

// The same in SQLite: the table blobs(b BLOB), row 1.
class TzvBlobBenchSqlite {
public:
  TzvBlobBenchSqlite() {
    if (sqlite3_open((fFolder.Path() + "blobs.db").c_str(), &fDb) != SQLITE_OK) throw std::runtime_error("sqlite open");
    Exec("PRAGMA page_size=4096");
    Exec("PRAGMA cache_size=-" + std::to_string(cBlobBenchCacheMB * 1024));
    Exec("PRAGMA journal_mode=WAL");
    Exec("PRAGMA synchronous=OFF");
    Exec("CREATE TABLE blobs(b BLOB)");
    Exec("INSERT INTO blobs(rowid, b) VALUES(1, NULL)");
    Prepare("UPDATE blobs SET b = zeroblob(?) WHERE rowid = 1", fSize);
    Prepare("UPDATE blobs SET b = CAST(b || ? AS BLOB) WHERE rowid = 1", fAppend);
  }
  ~TzvBlobBenchSqlite() {
    sqlite3_finalize(fSize);
    sqlite3_finalize(fAppend);
    sqlite3_close(fDb);
  }
  // The row's BLOB is sized to aData with zeroblob when its size differs, then written through the BLOB handle.
  void Write(const std::vector<uint8_t>& aData) {
    Exec("BEGIN");
    if (fLength != aData.size()) {
      sqlite3_bind_int(fSize, 1, static_cast<int>(aData.size()));
      Step(fSize);
      fLength = aData.size();
    }
    sqlite3_blob* blob = Open(1);
    Check(sqlite3_blob_write(blob, aData.data(), static_cast<int>(aData.size()), 0));
    sqlite3_blob_close(blob);
    Exec("COMMIT");
  }
  size_t Read() {
    sqlite3_blob* blob = Open(0);
    const int bytes = sqlite3_blob_bytes(blob);
    fRead.resize(static_cast<size_t>(bytes));
    Check(sqlite3_blob_read(blob, fRead.data(), bytes, 0));
    sqlite3_blob_close(blob);
    return fRead.size();
  }
  const std::vector<uint8_t>& Bytes() const noexcept { return fRead; }
  void Append(const uint8_t* aData, uint32_t aLength) {
    Exec("BEGIN");
    sqlite3_bind_blob(fAppend, 1, aData, static_cast<int>(aLength), SQLITE_STATIC);
    Step(fAppend);
    Exec("COMMIT");
    fLength += aLength;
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
  void Step(sqlite3_stmt* aStatement) {
    if (sqlite3_step(aStatement) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(fDb));
    sqlite3_reset(aStatement);
  }
  void Check(int aResult) {
    if (aResult != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(fDb));
  }
  sqlite3_blob* Open(int aWrite) {
    sqlite3_blob* blob = nullptr;
    Check(sqlite3_blob_open(fDb, "main", "blobs", "b", 1, aWrite, &blob));
    return blob;
  }

  TzvBenchFolder fFolder{"zv_bench_blob_sqlite_"};
  sqlite3* fDb = nullptr;
  sqlite3_stmt* fSize = nullptr;
  sqlite3_stmt* fAppend = nullptr;
  size_t fLength = SIZE_MAX; // unknown: the first write sizes the row
  std::vector<uint8_t> fRead;
};

constexpr const char16_t* cBlobBenchSegmented = u"sw5zCbqklxo";
constexpr const char16_t* cBlobBenchSimple = u"zv1xSimple";

template <class TSide, class... TArgs> void RunBlobWrites(benchmark::State& aState, TArgs... aArgs) {
  const auto size = static_cast<size_t>(aState.range(0));
  const std::vector<uint8_t> data(BlobBenchBytes().begin(), BlobBenchBytes().begin() + static_cast<ptrdiff_t>(size));
  TSide side(aArgs...);
  side.Write(data); // created and sized before the timing
  for (auto _ : aState)
    side.Write(data);
  side.Read();
  if (side.Bytes() != data) throw std::runtime_error("the BLOB differs from what was written");
  aState.SetBytesProcessed(aState.iterations() * static_cast<int64_t>(size));
}

template <class TSide, class... TArgs> void RunBlobReads(benchmark::State& aState, TArgs... aArgs) {
  const auto size = static_cast<size_t>(aState.range(0));
  const std::vector<uint8_t> data(BlobBenchBytes().begin(), BlobBenchBytes().begin() + static_cast<ptrdiff_t>(size));
  TSide side(aArgs...);
  side.Write(data);
  for (auto _ : aState)
    benchmark::DoNotOptimize(side.Read());
  if (side.Bytes() != data) throw std::runtime_error("the BLOB differs from what was written");
  aState.SetBytesProcessed(aState.iterations() * static_cast<int64_t>(size));
}

template <class TSide, class... TArgs> void RunBlobAppends(benchmark::State& aState, TArgs... aArgs) {
  const uint8_t* bytes = BlobBenchBytes().data();
  const std::vector<uint8_t> first(bytes, bytes + cBlobBenchAppend);
  TSide side(aArgs...);
  side.Write(first);
  uint32_t chunks = 1;
  for (auto _ : aState) {
    if (chunks == cBlobBenchAppendsPerCycle) {
      aState.PauseTiming();
      side.Read();
      if (!std::equal(side.Bytes().begin(), side.Bytes().end(), bytes) ||
          side.Bytes().size() != size_t{cBlobBenchAppend} * chunks)
        throw std::runtime_error("the appended BLOB differs from what was written");
      side.Write(first);
      chunks = 1;
      aState.ResumeTiming();
    }
    side.Append(bytes + size_t{cBlobBenchAppend} * chunks, cBlobBenchAppend);
    ++chunks;
  }
  aState.SetBytesProcessed(aState.iterations() * int64_t{cBlobBenchAppend});
}

void BM_SqliteBlobWrite(benchmark::State& aState) {
  RunBlobWrites<TzvBlobBenchSqlite>(aState);
}
void BM_ZvSegmentedBlobWrite(benchmark::State& aState) {
  RunBlobWrites<TzvBlobBenchOurs>(aState, cBlobBenchSegmented);
}
void BM_ZvSimpleBlobWrite(benchmark::State& aState) {
  RunBlobWrites<TzvBlobBenchOurs>(aState, cBlobBenchSimple);
}
void BM_SqliteBlobRead(benchmark::State& aState) {
  RunBlobReads<TzvBlobBenchSqlite>(aState);
}
void BM_ZvSegmentedBlobRead(benchmark::State& aState) {
  RunBlobReads<TzvBlobBenchOurs>(aState, cBlobBenchSegmented);
}
void BM_ZvSimpleBlobRead(benchmark::State& aState) {
  RunBlobReads<TzvBlobBenchOurs>(aState, cBlobBenchSimple);
}
void BM_SqliteBlobAppend(benchmark::State& aState) {
  RunBlobAppends<TzvBlobBenchSqlite>(aState);
}
void BM_ZvSegmentedBlobAppend(benchmark::State& aState) {
  RunBlobAppends<TzvBlobBenchOurs>(aState, cBlobBenchSegmented);
}
void BM_ZvSimpleBlobAppend(benchmark::State& aState) {
  RunBlobAppends<TzvBlobBenchOurs>(aState, cBlobBenchSimple);
}

} // namespace

// The argument is the BLOB's size: 1 KB, 64 KB, 16 MB.
#define ZV_BLOB_BENCH_SIZES ->Arg(1 << 10)->Arg(64 << 10)->Arg(16 << 20)->Unit(benchmark::kMicrosecond)
BENCHMARK(BM_SqliteBlobWrite) ZV_BLOB_BENCH_SIZES;
BENCHMARK(BM_ZvSegmentedBlobWrite) ZV_BLOB_BENCH_SIZES;
BENCHMARK(BM_ZvSimpleBlobWrite) ZV_BLOB_BENCH_SIZES;
BENCHMARK(BM_SqliteBlobRead) ZV_BLOB_BENCH_SIZES;
BENCHMARK(BM_ZvSegmentedBlobRead) ZV_BLOB_BENCH_SIZES;
BENCHMARK(BM_ZvSimpleBlobRead) ZV_BLOB_BENCH_SIZES;
// Appends run four whole cycles (BLOBs of 4 KB growing to 1 MB) on each side, so both average over the same lengths.
#define ZV_BLOB_BENCH_APPENDS ->Iterations(4 * (cBlobBenchAppendsPerCycle - 1))->Unit(benchmark::kMicrosecond)
BENCHMARK(BM_SqliteBlobAppend) ZV_BLOB_BENCH_APPENDS;
BENCHMARK(BM_ZvSegmentedBlobAppend) ZV_BLOB_BENCH_APPENDS;
BENCHMARK(BM_ZvSimpleBlobAppend) ZV_BLOB_BENCH_APPENDS;
ZV_BENCH_PEER(BM_ZvSegmentedBlobWrite, BM_SqliteBlobWrite);
ZV_BENCH_PEER(BM_ZvSimpleBlobWrite, BM_SqliteBlobWrite);
ZV_BENCH_PEER(BM_ZvSegmentedBlobRead, BM_SqliteBlobRead);
ZV_BENCH_PEER(BM_ZvSimpleBlobRead, BM_SqliteBlobRead);
ZV_BENCH_PEER(BM_ZvSegmentedBlobAppend, BM_SqliteBlobAppend);
ZV_BENCH_PEER(BM_ZvSimpleBlobAppend, BM_SqliteBlobAppend);
