// Full-text indexing against SQLite FTS5, in the same process.
//   Insert: 10^5 documents (a title of 5 words, a body memo of about 1 KB, words from a vocabulary of 5,000) into
//           "Docs" in one transaction, with a main-index token index (keys in an ordinary index of the table) or a
//           bit-array token index (bit arrays in BLOBs, per location); in SQLite the same rows into an FTS5 table.
//   Edit:   in the filled table 10 % of every body's words replaced by others, one modify per document, in one
//           transaction; in SQLite UPDATE of the body.
// Both sides write without syncing; ours spills the changed blocks of a phase to a temporary store. ZV_BENCH_FULLTEXT_DOCS sets another document count (for a quick run).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "zvBenchFolder.h"
#include "zvBenchPeers.h"
#include "zvStorageRoad.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdFulltextDescriptor.h"
#include "zvsdIndexDescriptor.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsdKeyDescriptor.h"
#include "zvsdStorageEngineDescriptors.h"
#include "zvsdTableDescriptor.h"
#include "zvsdTokenKeyDescriptor.h"
#include "zvsrRequestDeadline.h"
#include "zvsrServerDataDict.h"
#include "zvsrServerDatabase.h"
#include "zvsrServerTableCursor.h"
#include "zvsrServerTransContext.h"

namespace {

// Two storage engines are driven through the same work on one generated corpus, which FtBenchData
// builds once and keeps for the whole process. In every round a driver makes a fresh table with
// the clock stopped, for an edit run also fills and commits it, then times one transaction from
// its begin to its commit. Our side goes through a storage road, a dictionary and a server cursor,
// the other through prepared SQLite statements. Document i carries ID or rowid i + 1 on both
// sides, which is how an edited body finds its row. Failed checks throw std::runtime_error and so
// end the run. Both engines get this cache size in megabytes.
constexpr int32_t cFtBenchCacheMB = 64;
// The one transaction of a phase changes far more blocks than the cache holds (the main index alone takes about 150
// keys per document); they spill to a temporary store in the table's folder, as SQLite's go to its write-ahead log.
// Without it the changed blocks stay in memory beyond the budget and every block access walks them in vain.
constexpr int32_t cFtBenchTempStoreMB = 4096;

// Text that is not a number, zero and negative values all fall back to 100000, because atoi yields
// 0 for non-numeric text and only values above 0 are accepted: "500" gives 500, "abc" and "-5"
// give 100000.
int32_t FtBenchDocs() {
  const char* v = std::getenv("ZV_BENCH_FULLTEXT_DOCS");
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : 100000;
}

// Both strings hold only the letters a to z and single spaces, so one byte is one character. The
// inserts rely on this when they widen the title byte by byte and when SQLite finds the end of a
// text by its zero terminator.
struct TFtBenchDoc {
  std::string Title, Body;
};

// The documents and their edited bodies, the same on both sides.
struct TFtBenchData {
  // Docs and Edited run in parallel: Edited[i] is the new body of Docs[i], and the two must keep
  // the same length.
  std::vector<TFtBenchDoc> Docs;
  std::vector<std::string> Edited;
};

// Built on the first call and then shared read-only. The fixed seed makes each run with the same
// document count produce the same texts, so a change in the number or order of the random() calls
// changes the whole corpus.
const TFtBenchData& FtBenchData() {
  static const TFtBenchData data = [] {
    std::mt19937 random(1234);
    std::vector<std::string> vocabulary(5000);
    for (std::string& w : vocabulary) {
      // Words are 3 to 10 letters long. A title of 5 words therefore has at most 5 * 10 + 4 = 54
      // characters and fits the 80 of the Title field; a body of 150 words averages about 150 *
      // 7.5 = 1,125 bytes.
      const size_t length = 3 + random() % 8;
      for (size_t i = 0; i < length; ++i) w.push_back(static_cast<char>('a' + random() % 26));
    }
    // Picks are kept as vocabulary positions and not as text, so that a body can be edited by
    // swapping positions and joining again.
    auto words = [&](size_t aCount, std::vector<size_t>& aPicked) {
      aPicked.clear();
      for (size_t i = 0; i < aCount; ++i) aPicked.push_back(random() % vocabulary.size());
    };
    auto join = [&](const std::vector<size_t>& aPicked) {
      std::string text;
      for (size_t w : aPicked) {
        if (!text.empty()) text += ' ';
        text += vocabulary[w];
      }
      return text;
    };
    TFtBenchData made;
    const int32_t count = FtBenchDocs();
    std::vector<size_t> picked;
    for (int32_t d = 0; d < count; ++d) {
      TFtBenchDoc doc;
      words(5, picked);
      doc.Title = join(picked);
      words(150, picked);
      // The original body has to be joined before the next line alters the picks in place; the
      // edited body is joined from the same vector afterwards.
      doc.Body = join(picked);
      // 150 / 10 = 15 replacements are drawn. A position may come up twice and a word may be
      // replaced by itself, so 15 is the upper limit of changed words per body.
      for (size_t i = 0; i < picked.size() / 10; ++i) picked[random() % picked.size()] = random() % vocabulary.size();
      made.Docs.push_back(std::move(doc));
      made.Edited.push_back(join(picked));
    }
    return made;
  }();
  return data;
}

// Each of our benchmarks calls this, but the process start runs once however many of them are
// selected.
void FtBenchStartOnce() {
  static std::once_flag started;
  std::call_once(started, zvRoadProcessStart);
}

enum class TFtBenchIndex { fbiMain, fbiBits };

// "Docs" + aSuffix: ID (location), Title, Body; with aIndex the one token index of its kind.
void FtBenchBuild(TzvStorageRoad& aRoad, const TzvString& aName, TFtBenchIndex aIndex) {
  auto dict = std::make_unique<TzvServerDataDict>();
  TzvFieldsDescriptor* f = dict->FieldsDescriptor();
  // The order of these calls fixes the field numbers used everywhere else: ID is 0, Title 1, Body
  // 2. The token extractors below and the record and BLOB calls of the insert and edit loops
  // depend on it.
  f->AddField(u"ID", u"", TzvFieldType::zvtWord32, 0, 0, false);
  f->AddField(u"Title", u"", TzvFieldType::zvtWideString, 80, 0, false);
  f->AddField(u"Body", u"", TzvFieldType::zvtBlobMemo, 0, 0, false);
  auto* blobs = static_cast<TzvHeapBlobDescriptor*>(dict->AddBlobDescriptor());
  blobs->SetBlobEngine(u"sw5zCbqklxo");
  blobs->AddHeapDescriptor()->AddBlockHeapDescriptor();
  static_cast<TzvCompKeyDescriptor*>(dict->IndicesDescriptor()->AddIndex(u"ByID", 0, false)->KeyDescriptor())
      ->Add(u"ID");
  TzvIndexDescriptor* tokens = dict->IndicesDescriptor()->AddIndex(
      u"Tokens", 0, TzvIndexDups::idAll, TzvString(), &TzvMainIndexTokenKeyDescriptor::zvClassInfo);
  auto* fulltext = static_cast<TzvFulltextDescriptor*>(
      dict->CustomDescsDescriptor()->AddCustom(u"Fulltext", &TzvFulltextDescriptor::zvClassInfo));
  TzvFulltextIndexDescriptor* words = fulltext->AddFulltextIndex(u"Words");
  words->AddFieldTokenExtractor(1);
  words->AddFieldTokenExtractor(2);
  words->AddTokenFilter(u"Blank");
  if (aIndex == TFtBenchIndex::fbiMain) {
    // The token index refers to the ordinary index "Tokens" by number, so that index has to be in
    // the dictionary before this point.
    static_cast<TzvMainIndexTokenIndexDescriptor*>(
        words->AddTokenIndex(u"Main", &TzvMainIndexTokenIndexDescriptor::zvClassInfo))
        ->SetMainIndexNumber(tokens->Number());
  } else {
    static_cast<TzvBitArrayTokenIndexDescriptor*>(
        words->AddTokenIndex(u"Bits", &TzvBitArrayTokenIndexDescriptor::zvClassInfo))
        ->AddIndex(0);
  }
  const TzvResult r = aRoad.Database()->TableBuild(false, aName, u"", dict.get(), TzvTableScope::tsPersistent, false);
  if (r != 0) throw std::runtime_error("table build failed: " + std::to_string(r));
}

// Opens the table on the index "ByID", which gives the edit loop its ID order. The caller ends the
// cursor with Free.
TzvServerTableCursor* FtBenchOpen(TzvStorageRoad& aRoad, const TzvString& aName) {
  TzvAbstractCursor* cursor = nullptr;
  const TzvResult r = aRoad.Database()->CursorOpen(cursor, aName, TzvString(), TzvOpenMode::omReadWrite,
                                                   TzvShareMode::smShared, 600000, u"ByID", -1, false, {}, 500,
                                                   nullptr);
  if (r != 0) throw std::runtime_error("cursor open failed: " + std::to_string(r));
  return static_cast<TzvServerTableCursor*>(cursor);
}

void FtBenchCheck(TzvResult aResult, const char* aWhat) {
  if (aResult != 0) throw std::runtime_error(std::string(aWhat) + " failed: " + std::to_string(aResult));
}

// Creates a BLOB for field 2 (Body) and writes the whole text from offset 0. The record does not
// refer to it yet: the caller must store the returned number in field 2 and then insert or modify
// the record.
TzvBlobNr FtBenchBlob(TzvServerTableCursor* aCursor, const TzvRecID& aRecID, const std::string& aText) {
  TzvBlobNr nr = 0;
  FtBenchCheck(aCursor->BlobCreate(aRecID, 2, nr), "BLOB create");
  FtBenchCheck(aCursor->BlobWrite(aRecID, 2, nr, 0, uint32_t(aText.size()), aText.data()), "BLOB write");
  return nr;
}

void FtBenchInsertAll(TzvServerTableCursor* aCursor) {
  TzvFieldsDescriptor* f = aCursor->FieldsDescriptor();
  std::vector<uint8_t> record(static_cast<size_t>(f->RecordLength()) + 8);
  // 80 characters of the Title field plus a terminating zero.
  std::vector<char16_t> title(81);
  const auto& docs = FtBenchData().Docs;
  for (size_t i = 0; i < docs.size(); ++i) {
    f->InitRecord(record.data());
    const uint32_t id = static_cast<uint32_t>(i + 1);
    f->SetRecordField(0, record.data(), &id);
    // The buffer is reused, so it is cleared for each document; otherwise the tail of a longer
    // earlier title would remain behind a shorter one. The copy stops at 80 characters, which
    // leaves the last zero in place.
    std::fill(title.begin(), title.end(), u'\0');
    for (size_t c = 0; c < docs[i].Title.size() && c < 80; ++c) title[c] = static_cast<char16_t>(docs[i].Title[c]);
    f->SetRecordField(1, record.data(), title.data());
    // The record has no ID of its own before the insert, so the BLOB is made under zvInsertRecID,
    // and its number goes into the record before RecordInsert.
    const TzvBlobNr body = FtBenchBlob(aCursor, zvInsertRecID, docs[i].Body);
    f->SetRecordField(2, record.data(), &body);
    FtBenchCheck(aCursor->RecordInsert(TzvLockType::zvltNoLock, record.data(), nullptr), "insert");
  }
}

// Every record in ID order gets its edited body (the old BLOB deleted, a new one made).
void FtBenchEditAll(TzvServerTableCursor* aCursor) {
  TzvFieldsDescriptor* f = aCursor->FieldsDescriptor();
  std::vector<uint8_t> record(static_cast<size_t>(f->RecordLength()) + 8);
  const auto& edited = FtBenchData().Edited;
  FtBenchCheck(aCursor->SetToBegin(), "set to begin");
  size_t i = 0;
  // Any result other than 0 ends the loop, an error as well as the end of the table; the count
  // check after the loop tells an early stop from a complete pass.
  while (aCursor->RecordGetNext(TzvLockType::zvltNoLock, record.data()) == 0) {
    const TzvRecID recID{aCursor->sacGetRefNr(), 0};
    TzvBlobNr old = 0;
    // The record is a packed byte buffer, so the old BLOB number is copied out with memcpy, which
    // needs no alignment at the field's offset.
    std::memcpy(&old, record.data() + f->FieldDescriptor(2)->Offset(), sizeof old);
    FtBenchCheck(aCursor->BlobDelete(recID, 2, old), "BLOB delete");
    // Pairs records with texts by position, which holds because the cursor walks in ID order and
    // the IDs were given in document order. at() throws if the table has more records than there
    // are edited bodies.
    const TzvBlobNr body = FtBenchBlob(aCursor, recID, edited.at(i++));
    f->SetRecordField(2, record.data(), &body);
    FtBenchCheck(aCursor->RecordModify(record.data(), true, nullptr), "modify");
  }
  if (i != edited.size()) throw std::runtime_error("records lost");
}

void FtBenchBegin(TzvStorageRoad& aRoad) {
  FtBenchCheck(aRoad.Context()->TransactionStart(false, false), "transaction start");
}

void FtBenchCommit(TzvStorageRoad& aRoad) {
  FtBenchCheck(aRoad.Context()->TransactionCommit(), "commit");
}

void BM_ZvFulltext(benchmark::State& aState, TFtBenchIndex aIndex, bool aEdit) {
  FtBenchStartOnce();
  // Generates the corpus before the loop; otherwise the first insert to use it would be timed
  // together with its making.
  FtBenchData();
  TzvBenchFolder folder("zv_bench_fulltext_");
  // Declared after the folder and therefore destroyed before it, so the storage is closed while
  // its directory still exists.
  TzvStorageRoad road(folder.Path(), cFtBenchCacheMB, cFtBenchTempStoreMB);
  int32_t round = 0;
  for (auto _ : aState) {
    aState.PauseTiming();
    // Each round gets its own table name (Docs0, Docs1 and so on), as all rounds share one
    // database.
    const TzvString name = u"Docs" + zvIntToDecStr(round++);
    FtBenchBuild(road, name, aIndex);
    TzvServerTableCursor* cursor = FtBenchOpen(road, name);
    if (aEdit) {
      FtBenchBegin(road);
      FtBenchInsertAll(cursor);
      FtBenchCommit(road);
    }
    aState.ResumeTiming();
    zvSetTimeout(0, true);
    FtBenchBegin(road);
    if (aEdit)
      FtBenchEditAll(cursor);
    else
      FtBenchInsertAll(cursor);
    FtBenchCommit(road);
    aState.PauseTiming();
    cursor->Free();
    // The clock must run again at the end of the body, because the library expects a running timer
    // at the next PauseTiming and when it ends the loop.
    aState.ResumeTiming();
  }
}

void FtBenchExec(sqlite3* aDb, const std::string& aSql) {
  if (sqlite3_exec(aDb, aSql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
    throw std::runtime_error(sqlite3_errmsg(aDb));
}

// One statement is prepared and then reset for each row. SQLITE_STATIC tells SQLite not to copy
// the texts, which is allowed because the corpus lives until the process ends. The explicit rowid
// i + 1 is what the later UPDATE searches for.
void FtBenchSqliteInsertAll(sqlite3* aDb, const std::string& aTable) {
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(aDb, ("INSERT INTO " + aTable + "(rowid, title, body) VALUES(?, ?, ?)").c_str(), -1, &insert,
                     nullptr);
  const auto& docs = FtBenchData().Docs;
  for (size_t i = 0; i < docs.size(); ++i) {
    sqlite3_bind_int(insert, 1, static_cast<int>(i + 1));
    sqlite3_bind_text(insert, 2, docs[i].Title.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 3, docs[i].Body.c_str(), -1, SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(aDb));
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
}

void BM_SqliteFts5(benchmark::State& aState, bool aEdit) {
  TzvBenchFolder folder("zv_bench_fulltext_sqlite_");
  sqlite3* db = nullptr;
  if (sqlite3_open((folder.Path() + "fts.db").c_str(), &db) != SQLITE_OK) throw std::runtime_error("sqlite open");
  // The page size has to be set before the database has content and before the switch to WAL,
  // after which SQLite no longer changes it.
  FtBenchExec(db, "PRAGMA page_size=4096");
  // A negative cache_size counts in KiB and not in pages: 64 * 1024 gives -65536, which is 64 MB,
  // the same budget as on our side.
  FtBenchExec(db, "PRAGMA cache_size=-" + std::to_string(cFtBenchCacheMB * 1024));
  FtBenchExec(db, "PRAGMA journal_mode=WAL");
  FtBenchExec(db, "PRAGMA synchronous=OFF");
  FtBenchData();
  int32_t round = 0;
  for (auto _ : aState) {
    aState.PauseTiming();
    const std::string table = "docs" + std::to_string(round++);
    FtBenchExec(db, "CREATE VIRTUAL TABLE " + table + " USING fts5(title, body)");
    if (aEdit) {
      FtBenchExec(db, "BEGIN");
      FtBenchSqliteInsertAll(db, table);
      FtBenchExec(db, "COMMIT");
    }
    aState.ResumeTiming();
    FtBenchExec(db, "BEGIN");
    if (aEdit) {
      sqlite3_stmt* update = nullptr;
      sqlite3_prepare_v2(db, ("UPDATE " + table + " SET body = ? WHERE rowid = ?").c_str(), -1, &update, nullptr);
      const auto& edited = FtBenchData().Edited;
      // Only the body is set, and the title keeps its text; edited[0] goes to rowid 1, as in the
      // insert.
      for (size_t i = 0; i < edited.size(); ++i) {
        sqlite3_bind_text(update, 1, edited[i].c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_int(update, 2, static_cast<int>(i + 1));
        if (sqlite3_step(update) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
        sqlite3_reset(update);
      }
      // Statements are finalized before the connection is closed, since sqlite3_close refuses to
      // close while one is still open.
      sqlite3_finalize(update);
    } else {
      FtBenchSqliteInsertAll(db, table);
    }
    FtBenchExec(db, "COMMIT");
  }
  sqlite3_close(db);
}

// These wrappers bind the arguments, so that each combination has a function name of its own to
// register and to pair with its peer.
void BM_ZvFulltextInsertMainIndex(benchmark::State& aState) { BM_ZvFulltext(aState, TFtBenchIndex::fbiMain, false); }
void BM_ZvFulltextInsertBitArray(benchmark::State& aState) { BM_ZvFulltext(aState, TFtBenchIndex::fbiBits, false); }
void BM_ZvFulltextEditMainIndex(benchmark::State& aState) { BM_ZvFulltext(aState, TFtBenchIndex::fbiMain, true); }
void BM_ZvFulltextEditBitArray(benchmark::State& aState) { BM_ZvFulltext(aState, TFtBenchIndex::fbiBits, true); }
void BM_SqliteFts5Insert(benchmark::State& aState) { BM_SqliteFts5(aState, false); }
void BM_SqliteFts5Edit(benchmark::State& aState) { BM_SqliteFts5(aState, true); }

} // namespace

// One iteration is a whole phase over all documents, so the count is fixed at 1; otherwise the
// library would choose it and might repeat the untimed build and fill too.
BENCHMARK(BM_ZvFulltextInsertMainIndex)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZvFulltextInsertBitArray)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteFts5Insert)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZvFulltextEditMainIndex)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZvFulltextEditBitArray)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteFts5Edit)->Iterations(1)->Unit(benchmark::kMillisecond);
// Both of our index kinds are set against the same SQLite run, one for the inserts and one for the
// edits.
ZV_BENCH_PEER(BM_ZvFulltextInsertMainIndex, BM_SqliteFts5Insert);
ZV_BENCH_PEER(BM_ZvFulltextInsertBitArray, BM_SqliteFts5Insert);
ZV_BENCH_PEER(BM_ZvFulltextEditMainIndex, BM_SqliteFts5Edit);
ZV_BENCH_PEER(BM_ZvFulltextEditBitArray, BM_SqliteFts5Edit);
