// The SQL road against SQLite in the same binary: one schema, one seeded generator and the same rows, indices and
// prepared statements on both sides; our statements go through the statement object (prepared once, parameters set
// and executed per call, every result row read and each value touched), SQLite's through sqlite3_prepare_v2, bind,
// step and reset. Both keep their tables in files of a temporary folder with 64 MB of cache, neither makes commits
// fail-safe (our engine's default, SQLite in WAL mode with synchronous=OFF).
//
//   cust (id INTEGER PRIMARY KEY, name VARCHAR(40), city VARCHAR(20), score INTEGER)  n rows, index on name
//   ord  (id INTEGER PRIMARY KEY, cust_id INTEGER, amount DOUBLE PRECISION, k INTEGER) n rows, index on cust_id
//   a (k INTEGER, v INTEGER)                                                          n rows, no index
//   b (k INTEGER, w INTEGER)                                                          n / 10 rows, no index
//
// n is 10^5; ZV_BENCH_ROAD_ROWS=1000000 in the environment runs the same at 10^6. cust_id takes n / 10 values (so
// a 1% range of them holds 1% of ord), amount is a multiple of 0.25 below 2,500 (sums stay exact in both engines),
// k of ord lies in 0..999, b.k holds each of 0..n/10-1 once and a.k takes those values.
//
// The workloads (each pair prints SQLite time / our time and rows or statements per second):
//   W1  point select by key, 10^4 keys per round;        W2  COUNT and SUM over 1% of ord by the cust_id index,
//   W3  full scan of ord with a filter;                  W4  GROUP BY cust_id (n / 10 groups) and by k (10^3),
//   W5  a JOIN b (the plan the engine chooses, then each method forced by the statement-local switches: hash,
//       merge (on the join named, which stays a join), nested loop); W6  SELECT * FROM a ORDER BY v, read to the end,
//   W7  n prepared single-row INSERTs in one transaction, and one INSERT of n rows (at 10^6: ten of 10^5 rows in one
//       transaction; SQLite: texts of 10^4 rows, the longest its statement length allows),
//   W8  10^4 prepared UPDATEs and DELETEs by key in one transaction (deleted rows put back outside the timing),
//   W9  a correlated subquery (AVG of a customer's orders), W10 LIKE with a prefix on the name index,
//   W11 the road query: a filter, GROUP BY city and ORDER BY city.
// Then W1 and W8's UPDATE by 1, 2, 4 and 8 sessions at once, and the peak memory of W6 and of W5's hash join scaled
// up, each side in a child process of its own (at the end of the file).
// Before its timing each workload runs once on both sides and compares the row count, the sum of every value and,
// where the order is defined, a hash of the ordered column; a difference prints both and stops the program. The
// index workloads (W1, W2, W10) also check the statement log's "Rows read" against the rows their range holds and
// print a line when the plan reads more.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <numeric>
#include <thread>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "zvBenchChild.h"
#include "zvBenchPeers.h"
#include "zvsdCursor.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdDictionaryRegistration.h"
#include "zvseAllEngines.h"
#include "zvsqlBlock.h"
#include "zvsqlEngine.h"
#include "zvsqlHashJoinSpill.h"
#include "zvsqlLogList.h"
#include "zvsqlStartup.h"
#include "zvsqlStatement.h"
#include "zvsrServerDatabase.h"
#include "zvsrServerEngine.h"
#include "zvsrBufferManager.h"
#include "zvllMemoryManager.h"
#include "zvsrServerSession.h"

namespace {

constexpr int32_t cCacheMB = 64;
constexpr int32_t cKeyed = 10000; // executions per round of W1 and W8 (RoadKeyed: fewer on a smaller table)

int32_t RoadRows() {
  static const int32_t rows = [] {
    const char* text = std::getenv("ZV_BENCH_ROAD_ROWS");
    const long value = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
    return value >= 1000 ? static_cast<int32_t>(value) : 100000;
  }();
  return rows;
}

[[noreturn]] void zvRoadFail(const std::string& aWhat) {
  std::fprintf(stderr, "bench_sql_road: %s\n", aWhat.c_str());
  std::exit(1);
}

// ---- the generator ------------------------------------------------------------------------------------------------

struct TzvRoadCust {
  int32_t Id;
  std::string Name;
  std::string City;
  int32_t Score;
};
struct TzvRoadOrd {
  int32_t Id;
  int32_t CustId;
  double Amount;
  int32_t K;
};
struct TzvRoadPair {
  int32_t K;
  int32_t V;
};

// All rows of the four tables from one seed.
struct TzvRoadRows {
  TzvRoadRows() {
    const int32_t n = RoadRows();
    std::mt19937_64 random(20261214);
    std::uniform_int_distribution<int> letters(0, 25), cities(0, 19), lengths(6, 12);
    std::uniform_int_distribution<int32_t> scores(0, 2499), amounts(0, 9999), ks(0, 999), custIds(1, n / 10),
        vs(0, 1000000), bks(0, n / 10 - 1);
    static const char* const cityNames[20] = {"Aachen", "Bergen", "Cadiz",  "Dundee", "Essen",  "Faro",  "Genoa",
                                              "Hull",   "Izmir",  "Jena",   "Kiel",   "Lyon",   "Malmo", "Nantes",
                                              "Oslo",   "Porto",  "Quimper", "Riga",  "Split",  "Turku"};
    for (int32_t i = 1; i <= n; ++i) {
      std::string name(static_cast<size_t>(lengths(random)), 'a');
      for (char& c : name) c = static_cast<char>('a' + letters(random));
      Cust.push_back({i, std::move(name), cityNames[cities(random)], scores(random)});
    }
    for (int32_t i = 1; i <= n; ++i) Ord.push_back({i, custIds(random), amounts(random) / 4.0, ks(random)});
    for (int32_t i = 0; i < n; ++i) A.push_back({bks(random), vs(random)});
    for (int32_t i = 0; i < n / 10; ++i) B.push_back({i, vs(random)});
    std::shuffle(B.begin(), B.end(), random);
  }
  std::vector<TzvRoadCust> Cust;
  std::vector<TzvRoadOrd> Ord;
  std::vector<TzvRoadPair> A, B;
};

const TzvRoadRows& Rows() {
  static const TzvRoadRows rows;
  return rows;
}

// Executions of a keyed round: cKeyed, or one per row of a smaller table, so that no key comes twice in a round (W8
// puts back each deleted row once, and its sessions must not change the same row).
int32_t RoadKeyed() { return std::min(cKeyed, RoadRows()); }

// The i-th key of a keyed round: spread over 1..n by a step prime to n, so the keys of a round are distinct.
int32_t zvRoadKey(int32_t i) {
  static const int64_t step = [] {
    int64_t candidate = 7919;
    while (std::gcd(candidate, int64_t{RoadRows()}) != 1) ++candidate;
    return candidate;
  }();
  return static_cast<int32_t>((int64_t(i) * step) % RoadRows()) + 1;
}

const char* const cSchema[] = {
    "CREATE TABLE cust (id INTEGER PRIMARY KEY, name VARCHAR(40), city VARCHAR(20), score INTEGER)",
    "CREATE TABLE ord (id INTEGER PRIMARY KEY, cust_id INTEGER, amount DOUBLE PRECISION, k INTEGER)",
    "CREATE TABLE a (k INTEGER, v INTEGER)",
    "CREATE TABLE b (k INTEGER, w INTEGER)",
    "CREATE TABLE ins (id INTEGER PRIMARY KEY, cust_id INTEGER, amount DOUBLE PRECISION, k INTEGER)",
    "CREATE INDEX ord_cust ON ord (cust_id)",
    "CREATE INDEX cust_name ON cust (name)",
    "CREATE INDEX ins_cust ON ins (cust_id)",
};

// ---- digests ------------------------------------------------------------------------------------------------------

// What a result holds: rows, the sum of every value (a double as a count of quarters, a text as the sum of its
// characters weighted by position, NULL as 0, counted apart) and a hash of one column in row order.
struct TzvRoadDigest {
  int64_t Rows = 0;
  int64_t Sum = 0;
  int64_t Nulls = 0;
  uint64_t Order = 0;
  // "Rows read" of our statement log, -1 when not logged.
  int64_t RowsRead = -1;
  bool operator==(const TzvRoadDigest& o) const {
    return Rows == o.Rows && Sum == o.Sum && Nulls == o.Nulls && Order == o.Order;
  }
  std::string Text() const {
    return "rows " + std::to_string(Rows) + ", sum " + std::to_string(Sum) + ", nulls " + std::to_string(Nulls) +
           ", order hash " + std::to_string(Order);
  }
  void Text(const std::string& aText, bool aOrdered) {
    int64_t s = 0;
    for (size_t i = 0; i < aText.size(); ++i) s += int64_t(static_cast<unsigned char>(aText[i])) * int64_t(i + 1);
    Add(s, aOrdered);
  }
  void Add(int64_t aValue, bool aOrdered) {
    Sum += aValue;
    if (aOrdered) Order = Order * 1000003u + static_cast<uint64_t>(aValue);
  }
};

// ---- our side -----------------------------------------------------------------------------------------------------

// A started engine with its SQL engine, one session and one database in a temporary folder.
struct TzvRoadServer {
  TzvRoadServer() {
    zvStorageStart();
    zvsdRegisterDictionaryClasses();
    zvseRegisterAllEngines();
    zvsqlInitialize();
    std::string pattern = (std::filesystem::temp_directory_path() / "zv_bench_sql_road.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) zvRoadFail("no temporary folder");
    Root = pattern;
    std::filesystem::create_directories(Root + "/data/db");
    Engine = new TzvServerEngine(nullptr);
    Engine->SetMaxRAM(cCacheMB);
    Engine->SetTempStoreSize(-1);
    Engine->SetTempStorePath(zvUtf8ToString(Root));
    Engine->SetDataFolders(zvUtf8ToString(Root + "/data"));
    Engine->SetSqlEngine(new TzvSqlEngine(nullptr));
    Engine->ChangeState(TzvState::zvsStarted);
    Session = zvCreateServerObject<TzvServerSession>(Engine, 60000u, TzvString(u"bench"), TzvString(),
                                                     TzvString(u"bench"), 47500);
    if (Session->DatabaseOpen(Database, u"Path", zvUtf8ToString(Root + "/data/db"), nullptr,
                              TzvOpenMode::omReadWrite, TzvShareMode::smShared, 60000) != 0)
      zvRoadFail("database open");
  }
  // A further session on the same engine with its own database object (left to the process end, as the first).
  TzvAbstractDatabase* OpenSession() {
    auto* session = zvCreateServerObject<TzvServerSession>(Engine, 60000u, TzvString(u"bench"), TzvString(),
                                                           TzvString(u"bench"), 47500);
    TzvAbstractDatabase* database = nullptr;
    if (session->DatabaseOpen(database, u"Path", zvUtf8ToString(Root + "/data/db"), nullptr,
                              TzvOpenMode::omReadWrite, TzvShareMode::smShared, 60000) != 0)
      zvRoadFail("database open of a further session");
    return database;
  }
  // The folder goes at the program's end (the engine is left to the process end, as its threads are).
  ~TzvRoadServer() {
    std::error_code ignored;
    std::filesystem::remove_all(Root, ignored);
  }
  std::string Root;
  TzvServerEngine* Engine = nullptr;
  TzvServerSession* Session = nullptr;
  TzvAbstractDatabase* Database = nullptr;
};

// One prepared statement of ours with its parameters (Int32 or Double by the letter of aTypes: 'i', 'd').
class TzvRoadStatement {
public:
  TzvRoadStatement(TzvAbstractDatabase* aDatabase, const std::string& aSql, const char* aTypes = "") {
    if (aDatabase->StatementAlloc(fStatement, 600000) != 0) zvRoadFail("statement alloc");
    TzvMemoryStream stream;
    if (fStatement->Prepare(TzvStatementType::stQuery, zvUtf8ToString(aSql), &stream) != 0)
      zvRoadFail("prepare failed: " + aSql + ": " + ReplyText(stream));
    for (const char* t = aTypes; *t != 0; ++t) {
      TzvSqlParamDesc p;
      p.piParamType = TzvParamType::zvptInput;
      p.piDataType = *t == 'd' ? TzvFieldType::zvtDouble : TzvFieldType::zvtInt32;
      p.piData.assign(*t == 'd' ? 8u : 4u, 0);
      fParams.push_back(std::move(p));
    }
    fSql = aSql;
  }
  ~TzvRoadStatement() { fStatement->Close(); }
  TzvRoadStatement(const TzvRoadStatement&) = delete;
  TzvRoadStatement& operator=(const TzvRoadStatement&) = delete;

  void Set(size_t aIndex, int32_t aValue) { std::memcpy(fParams[aIndex].piData.data(), &aValue, 4); }
  void Set(size_t aIndex, double aValue) { std::memcpy(fParams[aIndex].piData.data(), &aValue, 8); }

  // Executes; a result's rows are read and each value touched, into aDigest when given (aOrdered: the column whose
  // order is hashed, -1 none).
  void Run(TzvRoadDigest* aDigest = nullptr, int32_t aOrdered = -1) {
    if (!fParams.empty() && fStatement->SetParams(fParams, nullptr) != 0) zvRoadFail("parameters refused: " + fSql);
    fStream.SetPosition(0);
    fStream.SetSize(0);
    TzvAbstractCursor* cursor = nullptr;
    if (fStatement->Exec(cursor, TzvOpenMode::omReadOnly, &fStream) != 0)
      zvRoadFail("execute failed: " + fSql + ": " + ReplyText(fStream));
    if (aDigest != nullptr) aDigest->RowsRead = LoggedRowsRead();
    if (cursor == nullptr) return;
    fBuffer.resize(static_cast<size_t>(cursor->RecordLength()) + 16u);
    cursor->SetToBegin();
    TzvFieldsDescriptor* fields = cursor->FieldsDescriptor();
    const int32_t count = fields->FieldCount();
    TzvRoadDigest ignored;
    TzvRoadDigest& digest = aDigest != nullptr ? *aDigest : ignored;
    while (cursor->RecordGetNext(TzvLockType::zvltNoLock, fBuffer.data()) == 0) {
      ++digest.Rows;
      for (int32_t f = 0; f < count; ++f) {
        if (fields->FieldDescriptor(f)->NoClientAccess()) continue;
        const TzvVariant value = cursor->GetFieldAsVariant(fBuffer.data(), f);
        const bool ordered = f == aOrdered;
        if (value.IsNull()) {
          ++digest.Nulls;
          if (ordered) digest.Add(0, true);
        } else if (value.IsInteger()) {
          digest.Add(value.AsInt64(), ordered);
        } else if (value.VarType() == zvVarDouble || value.VarType() == zvVarSingle) {
          digest.Add(std::llround(value.AsDouble() * 4.0), ordered);
        } else {
          digest.Text(zvStringToUtf8(value.ToString()), ordered);
        }
      }
    }
    cursor->Close();
  }

  // The next run writes its statement log (its "Rows read" reaches the digest).
  void SetLogging(bool aOn) {
    if (auto* sql = dynamic_cast<TzvSqlStatement*>(fStatement); sql != nullptr && sql->RootNode() != nullptr)
      sql->RootNode()->SetLogging(aOn);
  }

  // The last reply's printable bytes (its log lines), the others left out.
  std::string ReplyPrintable() {
    std::string text;
    const auto* bytes = static_cast<const char*>(fStream.Memory());
    for (int64_t i = 0; i < fStream.Size(); ++i)
      if (bytes[i] == '\n' || (bytes[i] >= 32 && bytes[i] < 127)) text += bytes[i];
    return text;
  }

private:
  // The reply's text (an error reply is int32 n + n bytes).
  static std::string ReplyText(TzvMemoryStream& aStream) {
    if (aStream.Size() < 4) return {};
    int32_t n = 0;
    std::memcpy(&n, aStream.Memory(), 4);
    if (n < 0 || n > aStream.Size() - 4) return {};
    return std::string(static_cast<const char*>(aStream.Memory()) + 4, static_cast<size_t>(n));
  }
  // The number after the last "Rows read:" of the reply's log lines, -1 without one.
  int64_t LoggedRowsRead() {
    const std::string_view reply(static_cast<const char*>(fStream.Memory()), static_cast<size_t>(fStream.Size()));
    const size_t at = reply.rfind("Rows read:");
    if (at == std::string_view::npos) return -1;
    return std::strtoll(std::string(reply.substr(at + 10, 20)).c_str(), nullptr, 10);
  }

  TzvAbstractStatement* fStatement = nullptr;
  TzvSqlParamList fParams;
  TzvMemoryStream fStream;
  std::vector<uint8_t> fBuffer;
  std::string fSql;
};

// ---- SQLite -------------------------------------------------------------------------------------------------------

void zvRoadSqliteExec(sqlite3* aDb, const std::string& aSql) {
  if (sqlite3_exec(aDb, aSql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
    zvRoadFail("SQLite: " + aSql.substr(0, 200) + ": " + sqlite3_errmsg(aDb));
}

class TzvRoadPeerStatement {
public:
  TzvRoadPeerStatement(sqlite3* aDb, const std::string& aSql) : fDb(aDb), fSql(aSql) {
    if (sqlite3_prepare_v2(aDb, aSql.c_str(), -1, &fStatement, nullptr) != SQLITE_OK)
      zvRoadFail("SQLite prepare: " + aSql + ": " + sqlite3_errmsg(aDb));
  }
  ~TzvRoadPeerStatement() { sqlite3_finalize(fStatement); }
  TzvRoadPeerStatement(const TzvRoadPeerStatement&) = delete;
  TzvRoadPeerStatement& operator=(const TzvRoadPeerStatement&) = delete;

  void Set(int aIndex, int32_t aValue) { sqlite3_bind_int(fStatement, aIndex + 1, aValue); }
  void Set(int aIndex, double aValue) { sqlite3_bind_double(fStatement, aIndex + 1, aValue); }

  void Run(TzvRoadDigest* aDigest = nullptr, int32_t aOrdered = -1) {
    TzvRoadDigest ignored;
    TzvRoadDigest& digest = aDigest != nullptr ? *aDigest : ignored;
    const int columns = sqlite3_column_count(fStatement);
    int rc;
    while ((rc = sqlite3_step(fStatement)) == SQLITE_ROW) {
      ++digest.Rows;
      for (int c = 0; c < columns; ++c) {
        const bool ordered = c == aOrdered;
        switch (sqlite3_column_type(fStatement, c)) {
        case SQLITE_NULL:
          ++digest.Nulls;
          if (ordered) digest.Add(0, true);
          break;
        case SQLITE_INTEGER:
          digest.Add(sqlite3_column_int64(fStatement, c), ordered);
          break;
        case SQLITE_FLOAT:
          digest.Add(std::llround(sqlite3_column_double(fStatement, c) * 4.0), ordered);
          break;
        default:
          digest.Text(reinterpret_cast<const char*>(sqlite3_column_text(fStatement, c)), ordered);
        }
      }
    }
    if (rc != SQLITE_DONE) zvRoadFail("SQLite step: " + fSql + ": " + sqlite3_errmsg(fDb));
    sqlite3_reset(fStatement);
  }

private:
  sqlite3* fDb;
  sqlite3_stmt* fStatement = nullptr;
  std::string fSql;
};

// ---- the two worlds -----------------------------------------------------------------------------------------------

// Both sides filled with the same rows through the same multi-row INSERT texts (10^3 rows each), in one transaction.
struct TzvRoadWorlds {
  TzvRoadWorlds() {
    TzvAbstractDatabase* db = Ours.Database;
    for (const char* sql : cSchema) TzvRoadStatement(db, sql).Run();
    const std::string peerFile = Ours.Root + "/peer.db";
    if (sqlite3_open(peerFile.c_str(), &Peer) != SQLITE_OK) zvRoadFail("SQLite open");
    zvRoadSqliteExec(Peer, "PRAGMA page_size=4096");
    zvRoadSqliteExec(Peer, "PRAGMA cache_size=-" + std::to_string(cCacheMB * 1024));
    zvRoadSqliteExec(Peer, "PRAGMA journal_mode=WAL");
    zvRoadSqliteExec(Peer, "PRAGMA synchronous=OFF");
    // LIKE as ours compares: case-sensitive, so that a prefix can use the name index.
    zvRoadSqliteExec(Peer, "PRAGMA case_sensitive_like=ON");
    for (const char* sql : cSchema) zvRoadSqliteExec(Peer, sql);

    const TzvRoadRows& rows = Rows();
    Begin();
    zvRoadSqliteExec(Peer, "BEGIN");
    const auto load = [this](const char* aTable, size_t aCount, const auto& aRow) {
      for (size_t first = 0; first < aCount; first += 1000) {
        std::string sql = std::string("INSERT INTO ") + aTable + " VALUES ";
        for (size_t i = first; i < std::min(aCount, first + 1000); ++i) sql += (i > first ? ", (" : "(") + aRow(i) + ")";
        TzvRoadStatement(Ours.Database, sql).Run();
        zvRoadSqliteExec(Peer, sql);
      }
    };
    load("cust", rows.Cust.size(), [&](size_t i) {
      const TzvRoadCust& c = rows.Cust[i];
      return std::to_string(c.Id) + ", '" + c.Name + "', '" + c.City + "', " + std::to_string(c.Score);
    });
    load("ord", rows.Ord.size(), [&](size_t i) { return zvRoadOrdValues(rows.Ord[i]); });
    load("a", rows.A.size(), [&](size_t i) { return std::to_string(rows.A[i].K) + ", " + std::to_string(rows.A[i].V); });
    load("b", rows.B.size(), [&](size_t i) { return std::to_string(rows.B[i].K) + ", " + std::to_string(rows.B[i].V); });
    End();
    zvRoadSqliteExec(Peer, "COMMIT");
  }

  void Begin() {
    if (Ours.Database->TransactionStart(false, false) != 0) zvRoadFail("transaction start");
  }
  void End() {
    if (Ours.Database->TransactionCommit() != 0) zvRoadFail("commit");
  }

  static std::string zvRoadOrdValues(const TzvRoadOrd& o) {
    char amount[32];
    std::snprintf(amount, sizeof amount, "%.2f", o.Amount);
    return std::to_string(o.Id) + ", " + std::to_string(o.CustId) + ", " + amount + ", " + std::to_string(o.K);
  }

  ~TzvRoadWorlds() { sqlite3_close(Peer); }

  TzvRoadServer Ours;
  sqlite3* Peer = nullptr;
};

TzvRoadWorlds& Worlds() {
  static TzvRoadWorlds worlds;
  return worlds;
}

} // namespace

// ---- queries ------------------------------------------------------------------------------------------------------

namespace {

// A parameter value of one execution.
struct TzvRoadValue {
  bool Real;
  int32_t Int;
  double Dbl;
};
TzvRoadValue zvRoadInt(int32_t aValue) { return {false, aValue, 0}; }
TzvRoadValue zvRoadReal(double aValue) { return {true, 0, aValue}; }

template <class S> void zvRoadBind(S& aStatement, const std::vector<TzvRoadValue>& aValues) {
  for (size_t i = 0; i < aValues.size(); ++i) {
    if (aValues[i].Real)
      aStatement.Set(static_cast<int>(i), aValues[i].Dbl);
    else
      aStatement.Set(static_cast<int>(i), aValues[i].Int);
  }
}

// A SELECT workload: the same text on both sides, aExecutions executions per round with the parameters of each.
struct TzvRoadQuery {
  const char* Sql;
  const char* Types;
  int32_t (*Executions)();
  std::vector<TzvRoadValue> (*Params)(int32_t aExecution);
  int64_t (*Items)();           // rows (or statements) one round processes
  int32_t Ordered = -1;         // the column whose order the result defines
  const char* RangeSql = nullptr; // SQLite's count of the rows the first execution's index range holds
  const char* PeerSql = nullptr;  // SQLite's text where ours carries more (the join method's switches)
  const char* Peer() const { return PeerSql != nullptr ? PeerSql : Sql; }
};

int32_t zvRoadOnce() { return 1; }
int32_t zvRoadKeyed() { return RoadKeyed(); }
int32_t zvRoadTen() { return 10; }
int64_t zvRoadAllRows() { return RoadRows(); }
int64_t zvRoadKeyedItems() { return RoadKeyed(); }
int64_t zvRoadRangeItems() { return RoadRows() / 10; }
std::vector<TzvRoadValue> zvRoadNoParams(int32_t) { return {}; }
std::vector<TzvRoadValue> zvRoadKeyParam(int32_t aExecution) { return {zvRoadInt(zvRoadKey(aExecution))}; }
// 1% of the cust_id values (which take n / 10 values): executions spread over the range of values.
std::vector<TzvRoadValue> zvRoadRangeParams(int32_t aExecution) {
  const int32_t width = std::max(1, RoadRows() / 1000);
  const int32_t low = 1 + aExecution * (RoadRows() / 100);
  return {zvRoadInt(low), zvRoadInt(low + width - 1)};
}
std::vector<TzvRoadValue> zvRoadScanParams(int32_t) { return {zvRoadReal(1000.0), zvRoadInt(500)}; }

const TzvRoadQuery cW1{"SELECT name, score FROM cust WHERE id = ?", "i", zvRoadKeyed, zvRoadKeyParam,
                       zvRoadKeyedItems, -1, "SELECT COUNT(*) FROM cust WHERE id = ?"};
const TzvRoadQuery cW2{"SELECT COUNT(*), SUM(amount) FROM ord WHERE cust_id BETWEEN ? AND ?", "ii", zvRoadTen,
                       zvRoadRangeParams, zvRoadRangeItems, -1,
                       "SELECT COUNT(*) FROM ord WHERE cust_id BETWEEN ? AND ?"};
const TzvRoadQuery cW3{"SELECT COUNT(*) FROM ord WHERE amount > ? AND k < ?", "di", zvRoadOnce, zvRoadScanParams,
                       zvRoadAllRows};
const TzvRoadQuery cW4Many{"SELECT cust_id, COUNT(*), SUM(amount) FROM ord GROUP BY cust_id", "", zvRoadOnce,
                           zvRoadNoParams, zvRoadAllRows};
const TzvRoadQuery cW4Few{"SELECT k, COUNT(*), SUM(amount) FROM ord GROUP BY k", "", zvRoadOnce, zvRoadNoParams,
                          zvRoadAllRows};
const TzvRoadQuery cW5{"SELECT COUNT(*) FROM a JOIN b ON a.k = b.k", "", zvRoadOnce, zvRoadNoParams, zvRoadAllRows};
// W5 once per join method: the statement-local switches leave the planner one method (SQLite plans its own).
constexpr const char* cW5Peer = "SELECT COUNT(*) FROM a JOIN b ON a.k = b.k";
const TzvRoadQuery cW5Hash{"DECLARE $SQL$NO_MERGE_JOIN BOOLEAN DEFAULT TRUE; SELECT COUNT(*) FROM a JOIN b ON a.k = b.k",
                           "", zvRoadOnce, zvRoadNoParams, zvRoadAllRows, -1, nullptr, cW5Peer};
const TzvRoadQuery cW5Nested{"DECLARE $SQL$NO_HASH_JOIN BOOLEAN DEFAULT TRUE; DECLARE $SQL$NO_MERGE_JOIN BOOLEAN "
                             "DEFAULT TRUE; SELECT COUNT(*) FROM a JOIN b ON a.k = b.k",
                             "", zvRoadOnce, zvRoadNoParams, zvRoadAllRows, -1, nullptr, cW5Peer};
// A merge join serves only a join that stays a joined table: an inner join straight in the FROM list is flattened
// into the WHERE clause, where the hash join and the nested loop serve it. The same join named stays a join.
const TzvRoadQuery cW5Merge{"DECLARE $SQL$NO_HASH_JOIN BOOLEAN DEFAULT TRUE; "
                            "SELECT COUNT(*) FROM (a JOIN b ON a.k = b.k) AS j",
                            "", zvRoadOnce, zvRoadNoParams, zvRoadAllRows, -1, nullptr, cW5Peer};
const TzvRoadQuery cW6{"SELECT * FROM a ORDER BY v", "", zvRoadOnce, zvRoadNoParams, zvRoadAllRows, 1};
const TzvRoadQuery cW9{"SELECT COUNT(*) FROM cust c WHERE score > (SELECT AVG(amount) FROM ord o WHERE o.cust_id = c.id)",
                       "", zvRoadOnce, zvRoadNoParams, zvRoadAllRows};
const TzvRoadQuery cW10{"SELECT COUNT(*) FROM cust WHERE name LIKE 'ab%'", "", zvRoadOnce, zvRoadNoParams,
                        zvRoadAllRows, -1, "SELECT COUNT(*) FROM cust WHERE name LIKE 'ab%'"};
const TzvRoadQuery cW11{"SELECT city, COUNT(*) FROM cust WHERE score > 1 GROUP BY city ORDER BY city", "", zvRoadOnce,
                        zvRoadNoParams, zvRoadAllRows, 0};

// Runs aQuery once on both sides and stops the program when the results differ, or when the statement log shows an
// index workload reading more rows than its range holds.
void zvRoadCheck(const TzvRoadQuery& aQuery, TzvRoadStatement& aOurs, TzvRoadPeerStatement& aPeer) {
  TzvRoadDigest ours, peer;
  for (int32_t j = 0; j < aQuery.Executions(); ++j) {
    const std::vector<TzvRoadValue> params = aQuery.Params(j);
    zvRoadBind(aOurs, params);
    aOurs.Run(&ours, aQuery.Ordered);
    zvRoadBind(aPeer, params);
    aPeer.Run(&peer, aQuery.Ordered);
  }
  if (!(ours == peer))
    zvRoadFail(std::string("results differ: ") + aQuery.Sql + "\n  ours:   " + ours.Text() + "\n  SQLite: " + peer.Text());
  if (aQuery.RangeSql == nullptr) return;
  TzvRoadDigest logged, range;
  const std::vector<TzvRoadValue> params = aQuery.Params(0);
  zvRoadBind(aOurs, params);
  aOurs.SetLogging(true);
  aOurs.Run(&logged);
  aOurs.SetLogging(false);
  TzvRoadPeerStatement count(Worlds().Peer, aQuery.RangeSql);
  zvRoadBind(count, params);
  count.Run(&range);
  // A plan that reads more than the range is reported and measured as it is.
  if (logged.RowsRead < 0 || logged.RowsRead > range.Sum)
    std::fprintf(stderr, "bench_sql_road: plan check: %s reads %lld rows where its range holds %lld\n", aQuery.Sql,
                 static_cast<long long>(logged.RowsRead), static_cast<long long>(range.Sum));
}

// The timed rounds of a query on either side: every execution of a round with its parameters.
template <class S> void zvRoadRounds(benchmark::State& state, const TzvRoadQuery& aQuery, S& aStatement) {
  std::vector<std::vector<TzvRoadValue>> params;
  for (int32_t j = 0; j < aQuery.Executions(); ++j) params.push_back(aQuery.Params(j));
  for (auto _ : state)
    for (const std::vector<TzvRoadValue>& values : params) {
      zvRoadBind(aStatement, values);
      aStatement.Run();
    }
  state.SetItemsProcessed(state.iterations() * aQuery.Items());
}

void zvRoadQuery(benchmark::State& state, const TzvRoadQuery& aQuery) {
  TzvRoadWorlds& worlds = Worlds();
  TzvRoadStatement statement(worlds.Ours.Database, aQuery.Sql, aQuery.Types);
  {
    TzvRoadPeerStatement peer(worlds.Peer, aQuery.Peer());
    zvRoadCheck(aQuery, statement, peer);
  }
  zvRoadRounds(state, aQuery, statement);
}

void zvRoadPeerQuery(benchmark::State& state, const TzvRoadQuery& aQuery) {
  TzvRoadPeerStatement statement(Worlds().Peer, aQuery.Peer());
  zvRoadRounds(state, aQuery, statement);
}

#define ZV_ROAD_QUERY(aName, aQuery)                                                                                   \
  void BM_Road##aName(benchmark::State& state) { zvRoadQuery(state, aQuery); }                                         \
  void BM_SqliteRoad##aName(benchmark::State& state) { zvRoadPeerQuery(state, aQuery); }                             \
  BENCHMARK(BM_Road##aName)->Unit(benchmark::kMillisecond);                                                          \
  BENCHMARK(BM_SqliteRoad##aName)->Unit(benchmark::kMillisecond);                                                    \
  ZV_BENCH_PEER(BM_Road##aName, BM_SqliteRoad##aName)

ZV_ROAD_QUERY(W1PointSelect, cW1);
ZV_ROAD_QUERY(W2IndexRange, cW2);
ZV_ROAD_QUERY(W3ScanFilter, cW3);
ZV_ROAD_QUERY(W4GroupManyGroups, cW4Many);
ZV_ROAD_QUERY(W4GroupFewGroups, cW4Few);
ZV_ROAD_QUERY(W5Join, cW5);
ZV_ROAD_QUERY(W5JoinHash, cW5Hash);
ZV_ROAD_QUERY(W5JoinMerge, cW5Merge);
ZV_ROAD_QUERY(W5JoinNestedLoop, cW5Nested);
ZV_ROAD_QUERY(W6OrderBy, cW6);
ZV_ROAD_QUERY(W9Correlated, cW9);
ZV_ROAD_QUERY(W10LikePrefix, cW10);
ZV_ROAD_QUERY(W11RoadQuery, cW11);

// ---- data changes -------------------------------------------------------------------------------------------------

// The state a data change leaves, read the same way on both sides.
template <class O, class P> void zvRoadCompareState(const char* aSql, O& aOurs, P& aPeer, const char* aWhat) {
  TzvRoadDigest ours, peer;
  aOurs.Run(&ours);
  aPeer.Run(&peer);
  if (!(ours == peer))
    zvRoadFail(std::string("after ") + aWhat + " the tables differ: " + aSql + "\n  ours:   " + ours.Text() +
               "\n  SQLite: " + peer.Text());
}

constexpr const char* cInsSql = "INSERT INTO ins VALUES (?, ?, ?, ?)";
constexpr const char* cInsState = "SELECT COUNT(*), SUM(cust_id), SUM(amount), SUM(k) FROM ins";
constexpr const char* cCustState = "SELECT COUNT(*), SUM(score) FROM cust";
constexpr const char* cOrdState = "SELECT COUNT(*), SUM(cust_id), SUM(amount), SUM(k) FROM ord";

template <class S> void zvRoadBindOrd(S& aStatement, const TzvRoadOrd& aRow) {
  aStatement.Set(0, aRow.Id);
  aStatement.Set(1, aRow.CustId);
  aStatement.Set(2, aRow.Amount);
  aStatement.Set(3, aRow.K);
}

// W7: one round of n prepared single-row inserts in one transaction on each side.
struct TzvRoadInserts {
  TzvRoadInserts()
      : W(Worlds()), Ours(W.Ours.Database, cInsSql, "iidi"), Peer(W.Peer, cInsSql),
        OursClear(W.Ours.Database, "DELETE FROM ins"), OursState(W.Ours.Database, cInsState),
        PeerState(W.Peer, cInsState) {}
  // Not inlined: a profile or an instruction count can take exactly the timed rounds.
  [[gnu::noinline]] void RunOurs() {
    W.Begin();
    for (const TzvRoadOrd& row : Rows().Ord) {
      zvRoadBindOrd(Ours, row);
      Ours.Run();
    }
    W.End();
  }
  void RunPeer() {
    zvRoadSqliteExec(W.Peer, "BEGIN");
    for (const TzvRoadOrd& row : Rows().Ord) {
      zvRoadBindOrd(Peer, row);
      Peer.Run();
    }
    zvRoadSqliteExec(W.Peer, "COMMIT");
  }
  void Check() {
    OursClear.Run();
    zvRoadSqliteExec(W.Peer, "DELETE FROM ins");
    RunOurs();
    RunPeer();
    zvRoadCompareState(cInsState, OursState, PeerState, "the inserts");
  }
  TzvRoadWorlds& W;
  TzvRoadStatement Ours;
  TzvRoadPeerStatement Peer;
  TzvRoadStatement OursClear;
  TzvRoadStatement OursState;
  TzvRoadPeerStatement PeerState;
};

void BM_RoadW7PreparedInserts(benchmark::State& state) {
  TzvRoadInserts inserts;
  inserts.Check();
  for (auto _ : state) {
    state.PauseTiming();
    inserts.OursClear.Run();
    state.ResumeTiming();
    inserts.RunOurs();
  }
  state.SetItemsProcessed(state.iterations() * RoadRows());
}
void BM_SqliteRoadW7PreparedInserts(benchmark::State& state) {
  TzvRoadInserts inserts;
  for (auto _ : state) {
    state.PauseTiming();
    zvRoadSqliteExec(inserts.W.Peer, "DELETE FROM ins");
    state.ResumeTiming();
    inserts.RunPeer();
  }
  state.SetItemsProcessed(state.iterations() * RoadRows());
}

// The multi-row texts: ours one statement of n rows up to 10^5 (the workload's size; at 10^6 rows a single
// statement would need more than the default statement memory limit of 1 GB, so ours runs ten texts of 10^5 rows in
// one transaction there), SQLite's of 10^4 rows each (its longest statement is 10^6 bytes), run in one transaction.
std::vector<std::string> zvRoadValuesTexts(size_t aRowsPerText) {
  std::vector<std::string> texts;
  const std::vector<TzvRoadOrd>& rows = Rows().Ord;
  for (size_t first = 0; first < rows.size(); first += aRowsPerText) {
    std::string sql = "INSERT INTO ins VALUES ";
    for (size_t i = first; i < std::min(rows.size(), first + aRowsPerText); ++i)
      sql += (i > first ? ", (" : "(") + TzvRoadWorlds::zvRoadOrdValues(rows[i]) + ")";
    texts.push_back(std::move(sql));
  }
  return texts;
}

// One multi-row INSERT prepared and run (not inlined, like RunOurs).
[[gnu::noinline]] void zvRoadRunMultiRow(TzvAbstractStatement* aStatement, const TzvString& aText) {
  TzvMemoryStream stream;
  TzvAbstractCursor* cursor = nullptr;
  if (aStatement->Prepare(TzvStatementType::stQuery, aText, &stream) != 0 ||
      aStatement->Exec(cursor, TzvOpenMode::omNone, &stream) != 0)
    zvRoadFail("the multi-row INSERT failed");
}

void BM_RoadW7MultiRowInsert(benchmark::State& state) {
  TzvRoadInserts inserts;
  std::vector<TzvString> texts;
  for (const std::string& sql : zvRoadValuesTexts(std::min<size_t>(Rows().Ord.size(), 100000)))
    texts.push_back(zvUtf8ToString(sql));
  TzvAbstractStatement* statement = nullptr;
  if (inserts.W.Ours.Database->StatementAlloc(statement, 600000) != 0) zvRoadFail("statement alloc");
  const auto run = [&] {
    if (texts.size() == 1) return zvRoadRunMultiRow(statement, texts.front());
    inserts.W.Begin();
    for (const TzvString& text : texts) zvRoadRunMultiRow(statement, text);
    inserts.W.End();
  };
  inserts.OursClear.Run();
  zvRoadSqliteExec(inserts.W.Peer, "DELETE FROM ins");
  run();
  zvRoadSqliteExec(inserts.W.Peer, "BEGIN");
  for (const std::string& sql : zvRoadValuesTexts(10000)) zvRoadSqliteExec(inserts.W.Peer, sql);
  zvRoadSqliteExec(inserts.W.Peer, "COMMIT");
  zvRoadCompareState(cInsState, inserts.OursState, inserts.PeerState, "the multi-row INSERT");
  for (auto _ : state) {
    state.PauseTiming();
    inserts.OursClear.Run();
    state.ResumeTiming();
    run();
  }
  statement->Close();
  state.SetItemsProcessed(state.iterations() * RoadRows());
}
void BM_SqliteRoadW7MultiRowInsert(benchmark::State& state) {
  sqlite3* peer = Worlds().Peer;
  const std::vector<std::string> texts = zvRoadValuesTexts(10000);
  for (auto _ : state) {
    state.PauseTiming();
    zvRoadSqliteExec(peer, "DELETE FROM ins");
    state.ResumeTiming();
    zvRoadSqliteExec(peer, "BEGIN");
    for (const std::string& sql : texts) zvRoadSqliteExec(peer, sql);
    zvRoadSqliteExec(peer, "COMMIT");
  }
  state.SetItemsProcessed(state.iterations() * RoadRows());
}

// W8: 10^4 prepared executions by key in one transaction.
template <class S> void zvRoadKeyedRound(S& aStatement) {
  const int32_t keyed = RoadKeyed();
  for (int32_t i = 0; i < keyed; ++i) {
    aStatement.Set(0, zvRoadKey(i));
    aStatement.Run();
  }
}

constexpr const char* cUpdateSql = "UPDATE cust SET score = score + 1 WHERE id = ?";
constexpr const char* cDeleteSql = "DELETE FROM ord WHERE id = ?";
constexpr const char* cOrdInsertSql = "INSERT INTO ord VALUES (?, ?, ?, ?)";

void zvRoadOursKeyed(TzvRoadStatement& aStatement) {
  Worlds().Begin();
  zvRoadKeyedRound(aStatement);
  Worlds().End();
}
void zvRoadPeerKeyed(TzvRoadPeerStatement& aStatement) {
  zvRoadSqliteExec(Worlds().Peer, "BEGIN");
  zvRoadKeyedRound(aStatement);
  zvRoadSqliteExec(Worlds().Peer, "COMMIT");
}

// The rows W8's deletes took, put back on both sides.
template <class S> void zvRoadPutBack(S& aInsert) {
  for (int32_t i = 0; i < RoadKeyed(); ++i) {
    zvRoadBindOrd(aInsert, Rows().Ord[static_cast<size_t>(zvRoadKey(i) - 1)]);
    aInsert.Run();
  }
}

// Keyed UPDATE rounds run so far on each side. Each round adds to the rows it visits, so the two sides' tables agree
// only after as many rounds on each; the timed rounds of a benchmark (every repetition of it) and the sessions' rounds
// run on one side only.
struct TzvRoadRounds {
  int64_t Ours = 0;
  int64_t Peer = 0;
};
TzvRoadRounds gUpdateRounds;

// A keyed change on both sides with the state it is checked by; the first round runs on both and is compared. A
// change whose rounds add up (aRounds given) first brings the side behind up to the other's count of rounds.
struct TzvRoadKeyedChange {
  TzvRoadKeyedChange(const char* aSql, const char* aStateSql, const char* aWhat, TzvRoadRounds* aRounds = nullptr)
      : Ours(Worlds().Ours.Database, aSql, "i"), Peer(Worlds().Peer, aSql),
        OursState(Worlds().Ours.Database, aStateSql), PeerState(Worlds().Peer, aStateSql), StateSql(aStateSql) {
    TzvRoadRounds none;
    TzvRoadRounds& rounds = aRounds != nullptr ? *aRounds : none;
    for (; rounds.Ours < rounds.Peer; ++rounds.Ours)
      zvRoadOursKeyed(Ours);
    for (; rounds.Peer < rounds.Ours; ++rounds.Peer)
      zvRoadPeerKeyed(Peer);
    zvRoadOursKeyed(Ours);
    zvRoadPeerKeyed(Peer);
    ++rounds.Ours;
    ++rounds.Peer;
    zvRoadCompareState(StateSql, OursState, PeerState, aWhat);
  }
  TzvRoadStatement Ours;
  TzvRoadPeerStatement Peer;
  TzvRoadStatement OursState;
  TzvRoadPeerStatement PeerState;
  const char* StateSql;
};

void BM_RoadW8UpdateByKey(benchmark::State& state) {
  TzvRoadKeyedChange change(cUpdateSql, cCustState, "the updates", &gUpdateRounds);
  for (auto _ : state) {
    zvRoadOursKeyed(change.Ours);
    ++gUpdateRounds.Ours;
  }
  state.SetItemsProcessed(state.iterations() * RoadKeyed());
}
void BM_SqliteRoadW8UpdateByKey(benchmark::State& state) {
  TzvRoadPeerStatement peer(Worlds().Peer, cUpdateSql);
  for (auto _ : state) {
    zvRoadPeerKeyed(peer);
    ++gUpdateRounds.Peer;
  }
  state.SetItemsProcessed(state.iterations() * RoadKeyed());
}

void BM_RoadW8DeleteByKey(benchmark::State& state) {
  TzvRoadKeyedChange change(cDeleteSql, cOrdState, "the deletes");
  TzvRoadStatement oursInsert(Worlds().Ours.Database, cOrdInsertSql, "iidi");
  TzvRoadPeerStatement peerInsert(Worlds().Peer, cOrdInsertSql);
  zvRoadPutBack(peerInsert);
  zvRoadPutBack(oursInsert);
  for (auto _ : state) {
    zvRoadOursKeyed(change.Ours);
    state.PauseTiming();
    zvRoadPutBack(oursInsert);
    state.ResumeTiming();
  }
  zvRoadCompareState(cOrdState, change.OursState, change.PeerState, "the deleted rows were put back");
  state.SetItemsProcessed(state.iterations() * RoadKeyed());
}
void BM_SqliteRoadW8DeleteByKey(benchmark::State& state) {
  TzvRoadPeerStatement peer(Worlds().Peer, cDeleteSql);
  TzvRoadPeerStatement peerInsert(Worlds().Peer, cOrdInsertSql);
  for (auto _ : state) {
    zvRoadPeerKeyed(peer);
    state.PauseTiming();
    zvRoadPutBack(peerInsert);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * RoadKeyed());
}

} // namespace

BENCHMARK(BM_RoadW7PreparedInserts)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SqliteRoadW7PreparedInserts)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RoadW7MultiRowInsert)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SqliteRoadW7MultiRowInsert)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RoadW8UpdateByKey)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SqliteRoadW8UpdateByKey)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RoadW8DeleteByKey)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SqliteRoadW8DeleteByKey)->Unit(benchmark::kMillisecond)->Iterations(3);
ZV_BENCH_PEER(BM_RoadW7PreparedInserts, BM_SqliteRoadW7PreparedInserts);
ZV_BENCH_PEER(BM_RoadW7MultiRowInsert, BM_SqliteRoadW7MultiRowInsert);
ZV_BENCH_PEER(BM_RoadW8UpdateByKey, BM_SqliteRoadW8UpdateByKey);
ZV_BENCH_PEER(BM_RoadW8DeleteByKey, BM_SqliteRoadW8DeleteByKey);

// ---- sessions at once ---------------------------------------------------------------------------------------------
// W1 and W8 by 1, 2, 4 and 8 sessions at once: each session on its own thread with its own session and database
// object (SQLite: its own connection to the same file), prepared once; the executions of a keyed round are split
// over the sessions (session t takes the keys t, t + s, t + 2s ...), W8's of each session in a transaction of its
// own. The time is the wall time of the whole round, so items per second is the throughput of all sessions.

namespace {

constexpr int cRoadMaxSessions = 8;

// The time the calling thread has spent runnable but waiting for a core, in microseconds (the kernel's scheduler
// statistics; 0 where the kernel keeps none).
int64_t zvRoadThreadQueuedMicros() {
  int64_t run = 0, queued = 0;
  if (FILE* f = std::fopen("/proc/thread-self/schedstat", "r")) {
    if (std::fscanf(f, "%ld %ld", &run, &queued) != 2) queued = 0;
    std::fclose(f);
  }
  return queued / 1000;
}

// What the session threads of the rounds used: CPU time, the times they blocked (voluntary context switches:
// waits on a lock, an event or the disk) and the time they waited for a core, summed over the threads.
struct TzvRoadThreadUse {
  std::atomic<int64_t> CpuMicros{0};
  std::atomic<int64_t> Blocks{0};
  std::atomic<int64_t> QueuedMicros{0};
  void Add(const rusage& aFrom, const rusage& aTo, int64_t aQueuedMicros) {
    auto micros = [](const timeval& aTime) { return int64_t{aTime.tv_sec} * 1000000 + aTime.tv_usec; };
    CpuMicros += micros(aTo.ru_utime) + micros(aTo.ru_stime) - micros(aFrom.ru_utime) - micros(aFrom.ru_stime);
    Blocks += aTo.ru_nvcsw - aFrom.ru_nvcsw;
    QueuedMicros += aQueuedMicros;
  }
  // Counters per round: "cpu_ms" (all threads), "blocks" and "queued_ms" (all threads: runnable but without a core,
  // which on a loaded host is where most wall time goes). When the load is high, wall time says little; these say
  // how much work a round took, how often a session waited for another and how long the host kept it waiting.
  void Report(benchmark::State& aState) const {
    aState.counters["cpu_ms"] = benchmark::Counter(static_cast<double>(CpuMicros.load()) / 1000.0,
                                                   benchmark::Counter::kAvgIterations);
    aState.counters["blocks"] =
        benchmark::Counter(static_cast<double>(Blocks.load()), benchmark::Counter::kAvgIterations);
    aState.counters["queued_ms"] = benchmark::Counter(static_cast<double>(QueuedMicros.load()) / 1000.0,
                                                      benchmark::Counter::kAvgIterations);
  }
};

// Runs aSessions threads, each calling aWork(thread) once after all are ready; the wall time goes to the benchmark.
template <class F> void zvRoadConcurrentRound(benchmark::State& aState, int aSessions, TzvRoadThreadUse& aUse,
                                              F&& aWork) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < aSessions; ++t)
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      rusage from{}, to{};
      const int64_t queued = zvRoadThreadQueuedMicros();
      getrusage(RUSAGE_THREAD, &from);
      aWork(t);
      getrusage(RUSAGE_THREAD, &to);
      aUse.Add(from, to, zvRoadThreadQueuedMicros() - queued);
    });
  while (ready.load() < aSessions) std::this_thread::yield();
  const auto start = std::chrono::steady_clock::now();
  go = true;
  for (std::thread& t : threads) t.join();
  aState.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

// The databases of the further sessions, made once and kept for every run.
TzvAbstractDatabase* zvRoadSessionDatabase(int aSession) {
  static std::vector<TzvAbstractDatabase*> databases;
  while (static_cast<int>(databases.size()) <= aSession) databases.push_back(Worlds().Ours.OpenSession());
  return databases[static_cast<size_t>(aSession)];
}

// A SQLite connection of its own to the peer's file, set up as the first.
sqlite3* zvRoadPeerConnection() {
  sqlite3* db = nullptr;
  if (sqlite3_open((Worlds().Ours.Root + "/peer.db").c_str(), &db) != SQLITE_OK) zvRoadFail("SQLite open");
  sqlite3_busy_timeout(db, 60000);
  zvRoadSqliteExec(db, "PRAGMA cache_size=-" + std::to_string(cCacheMB * 1024));
  zvRoadSqliteExec(db, "PRAGMA synchronous=OFF");
  zvRoadSqliteExec(db, "PRAGMA case_sensitive_like=ON");
  return db;
}

// One session's part of a keyed round: its keys, executed with aStatement.
template <class S> void zvRoadSessionKeys(S& aStatement, int aSession, int aSessions) {
  const int32_t keyed = RoadKeyed();
  for (int32_t i = aSession; i < keyed; i += aSessions) {
    aStatement.Set(0, zvRoadKey(i));
    aStatement.Run();
  }
}

void zvRoadOursSessions(benchmark::State& aState, const char* aSql, bool aWrite) {
  Worlds();
  const int sessions = static_cast<int>(aState.range(0));
  std::vector<TzvAbstractDatabase*> databases;
  std::vector<std::unique_ptr<TzvRoadStatement>> statements;
  for (int t = 0; t < sessions; ++t) {
    databases.push_back(zvRoadSessionDatabase(t));
    statements.push_back(std::make_unique<TzvRoadStatement>(databases.back(), aSql, "i"));
  }
  std::atomic<int> failures{0};
  TzvRoadThreadUse use;
  for (auto _ : aState)
    zvRoadConcurrentRound(aState, sessions, use, [&](int t) {
      if (aWrite && databases[static_cast<size_t>(t)]->TransactionStart(false, false) != 0) {
        ++failures;
        return;
      }
      zvRoadSessionKeys(*statements[static_cast<size_t>(t)], t, sessions);
      if (aWrite && databases[static_cast<size_t>(t)]->TransactionCommit() != 0) ++failures;
    });
  if (failures.load() != 0) zvRoadFail("a session's transaction failed");
  if (aSql == cUpdateSql) gUpdateRounds.Ours += aState.iterations();
  use.Report(aState);
  aState.SetItemsProcessed(aState.iterations() * RoadKeyed());
}

void zvRoadPeerSessions(benchmark::State& aState, const char* aSql, bool aWrite) {
  Worlds();
  const int sessions = static_cast<int>(aState.range(0));
  std::vector<sqlite3*> connections;
  std::vector<std::unique_ptr<TzvRoadPeerStatement>> statements;
  for (int t = 0; t < sessions; ++t) {
    connections.push_back(zvRoadPeerConnection());
    statements.push_back(std::make_unique<TzvRoadPeerStatement>(connections.back(), aSql));
  }
  TzvRoadThreadUse use;
  for (auto _ : aState)
    zvRoadConcurrentRound(aState, sessions, use, [&](int t) {
      // A writer takes the write lock at its start, as ours takes its table's at its first change.
      if (aWrite) zvRoadSqliteExec(connections[static_cast<size_t>(t)], "BEGIN IMMEDIATE");
      zvRoadSessionKeys(*statements[static_cast<size_t>(t)], t, sessions);
      if (aWrite) zvRoadSqliteExec(connections[static_cast<size_t>(t)], "COMMIT");
    });
  statements.clear();
  for (sqlite3* db : connections) sqlite3_close(db);
  if (aSql == cUpdateSql) gUpdateRounds.Peer += aState.iterations();
  use.Report(aState);
  aState.SetItemsProcessed(aState.iterations() * RoadKeyed());
}

void BM_RoadW1Sessions(benchmark::State& state) { zvRoadOursSessions(state, cW1.Sql, false); }
void BM_SqliteRoadW1Sessions(benchmark::State& state) { zvRoadPeerSessions(state, cW1.Sql, false); }
void BM_RoadW8UpdateSessions(benchmark::State& state) { zvRoadOursSessions(state, cUpdateSql, true); }
void BM_SqliteRoadW8UpdateSessions(benchmark::State& state) { zvRoadPeerSessions(state, cUpdateSql, true); }

void zvRoadSessionCounts(benchmark::internal::Benchmark* aBenchmark) {
  for (int sessions = 1; sessions <= cRoadMaxSessions; sessions *= 2) aBenchmark->Arg(sessions);
  aBenchmark->UseManualTime()->Unit(benchmark::kMillisecond);
}

} // namespace

BENCHMARK(BM_RoadW1Sessions)->Apply(zvRoadSessionCounts);
BENCHMARK(BM_SqliteRoadW1Sessions)->Apply(zvRoadSessionCounts);
BENCHMARK(BM_RoadW8UpdateSessions)->Apply(zvRoadSessionCounts);
BENCHMARK(BM_SqliteRoadW8UpdateSessions)->Apply(zvRoadSessionCounts);
ZV_BENCH_PEER(BM_RoadW1Sessions, BM_SqliteRoadW1Sessions);
ZV_BENCH_PEER(BM_RoadW8UpdateSessions, BM_SqliteRoadW8UpdateSessions);

// ---- peak memory --------------------------------------------------------------------------------------------------
// W6 (every row of a sorted by v, read to the end) and W5's hash join scaled up (a of ZV_BENCH_ROAD_RSS_ROWS rows,
// 10^6 by default, b a tenth of that, each b.k once), each run in a child process of this program that loads only its
// own side's two tables (the same seeded rows, multi-row INSERT texts of 10^3 rows in one transaction) and runs only
// that query, so that its peak resident memory (VmHWM) is its own. A child reports the whole process's peak, the
// peak while the query ran (the mark reset after the load), and the result's rows and value sum, which the parent
// compares between the sides. Counters: MB (the whole peak; zv_compare, so the pair prints SQLite's peak over
// ours), query_MB and cache_MB (the configured cache of both sides). Above 2000001 rows in a the hash join's size rule
// refuses the join and, the merge join being off, the nested loop runs instead (ZV_BENCH_ROAD_RSS_LOG=1 prints the
// plan); ZV_BENCH_ROAD_RSS_BUILD_LIMIT lowers the hash join's build limit, so that it spills at sizes it may run.

namespace {

constexpr const char* cRoadRssChild = "ZV_BENCH_ROAD_RSS_CHILD";

int32_t RoadRssRows() {
  const char* text = std::getenv("ZV_BENCH_ROAD_RSS_ROWS");
  const long value = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
  return value >= 1000 ? static_cast<int32_t>(value) : 1000000;
}

// The peak memory queries: ours and SQLite's text (ours forces the hash join).
struct TzvRoadRssQuery {
  const char* Name;
  const char* Ours;
  const char* Peer;
};
const TzvRoadRssQuery cRoadRssQueries[] = {
    {"W6OrderBy", cW6.Sql, cW6.Sql},
    {"W5HashJoin", cW5Hash.Sql, cW5Peer},
};

// The multi-row INSERT texts of a and b from one seed: a's k takes the values of b's keys.
template <class F> void zvRoadRssLoadTexts(F&& aRun) {
  const int32_t n = RoadRssRows();
  std::mt19937_64 random(20261215);
  std::uniform_int_distribution<int32_t> vs(0, 1000000), bks(0, n / 10 - 1);
  const auto texts = [&](const char* aTable, int32_t aCount, const auto& aRow) {
    for (int32_t first = 0; first < aCount; first += 1000) {
      std::string sql = std::string("INSERT INTO ") + aTable + " VALUES ";
      for (int32_t i = first; i < std::min(aCount, first + 1000); ++i) sql += (i > first ? ", (" : "(") + aRow(i) + ")";
      aRun(sql);
    }
  };
  texts("a", n, [&](int32_t) { return std::to_string(bks(random)) + ", " + std::to_string(vs(random)); });
  texts("b", n / 10, [&](int32_t i) { return std::to_string(i) + ", " + std::to_string(vs(random)); });
}

// The peak resident memory mark starts afresh (Linux: 5 written to clear_refs).
void zvRoadResetPeak() {
  FILE* file = std::fopen("/proc/self/clear_refs", "w");
  if (file == nullptr) return;
  std::fputs("5", file);
  std::fclose(file);
}

// In a child: the load and the query of one side, then the report (the whole peak first, as zvBenchReportPeak does).
void zvRoadRssReport(long long aWholePeak, long long aQueryPeak, const TzvRoadDigest& aDigest) {
  zvBenchReport(std::to_string(aWholePeak) + " " + std::to_string(aQueryPeak) + " " + std::to_string(aDigest.Rows) +
                " " + std::to_string(aDigest.Sum));
}

// With ZV_BENCH_ROAD_RSS_TRACE set, a child writes a line to standard error every 20 ms: the process's resident
// memory (whole, anonymous, file-backed, the peak since the mark was reset) beside the cache's own counts (its
// mapped images, its bookkeeping, the images of its temporary storage held in memory and written out, and its census
// of the images by kind: committed images and private copies of ordinary and of temporary files, those of them that
// could not leave, scratch blocks) and the memory manager's committed block memory and handed-out bytes. What the
// process holds beyond the cache's count is what the cache does not answer for.
struct TzvRoadRssTrace {
  explicit TzvRoadRssTrace(TzvBufferManager* aCache) : Cache(aCache) {
    if (std::getenv("ZV_BENCH_ROAD_RSS_TRACE") == nullptr) return;
    Thread = std::thread([this] {
      const auto start = std::chrono::steady_clock::now();
      while (!Stop.load()) {
        Line(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  ~TzvRoadRssTrace() {
    Stop = true;
    if (Thread.joinable()) Thread.join();
  }
  void Line(double aMs) {
    long resident = 0, anon = 0, file = 0, peak = 0;
    if (FILE* f = std::fopen("/proc/self/status", "r")) {
      char line[256];
      while (std::fgets(line, sizeof line, f) != nullptr) {
        std::sscanf(line, "VmRSS: %ld", &resident);
        std::sscanf(line, "RssAnon: %ld", &anon);
        std::sscanf(line, "RssFile: %ld", &file);
        std::sscanf(line, "VmHWM: %ld", &peak);
      }
      std::fclose(f);
    }
    const auto mb = [](double aBytes) { return aBytes / 1048576.0; };
    const auto pages = [&](int64_t aPages) { return mb(double(aPages) * 4096); };
    int64_t written = 0;
    Cache->Lock();
    TzvBaseTempStorage* temp = Cache->bmTempStore;
    const double images = pages(Cache->bmUsedPages(TzvCacheBlockState::cbsMapped));
    const double held = temp != nullptr ? mb(double(temp->tsResidentBytes.load())) : 0.0;
    if (temp != nullptr) written = temp->GetInUse();
    Cache->Unlock();
    const TzvBufferManager::TzvCacheCensus c = Cache->Census();
    const TzvHeapStatus heap = zvGetHeapStatus();
    std::fprintf(stderr,
                 "trace %8.0f ms rss %6.1f anon %6.1f file %5.1f peak %6.1f | cache images %6.1f bookkeeping %5.1f "
                 "resident %6.1f stored %6.1f | committed %6.1f/%6.1f copies %6.1f/%6.1f pinned %6.1f/%6.1f "
                 "scratch %5.1f | manager committed %6.1f allocated %5.1f\n",
                 aMs, resident / 1024.0, anon / 1024.0, file / 1024.0, peak / 1024.0, images,
                 mb(double(Cache->BookkeepingBytes())), held, mb(double(written)), pages(c.Committed[0]),
                 pages(c.Committed[1]), pages(c.Copies[0]), pages(c.Copies[1]), pages(c.Pinned[0]),
                 pages(c.Pinned[1]), pages(c.Scratch), mb(double(heap.TotalCommitted)), mb(double(heap.TotalAllocated)));
  }
  TzvBufferManager* Cache;
  std::atomic<bool> Stop{false};
  std::thread Thread;
};

void BM_RoadRssChild(benchmark::State& aState, const TzvRoadRssQuery* aQuery) {
  TzvRoadDigest digest;
  long long loaded = 0;
  for (auto _ : aState) {
    TzvRoadServer server;
    TzvRoadRssTrace trace(server.Engine->BufferManager());
    TzvRoadStatement(server.Database, cSchema[2]).Run();
    TzvRoadStatement(server.Database, cSchema[3]).Run();
    if (server.Database->TransactionStart(false, false) != 0) zvRoadFail("transaction start");
    zvRoadRssLoadTexts([&](const std::string& aSql) { TzvRoadStatement(server.Database, aSql).Run(); });
    if (server.Database->TransactionCommit() != 0) zvRoadFail("commit");
    loaded = zvBenchPeakBytes();
    zvRoadResetPeak();
    // ZV_BENCH_ROAD_RSS_BUILD_LIMIT=<bytes>: the hash join's build limit in place of its default (a spill at sizes
    // the join's size rules still let it run).
    if (const char* limit = std::getenv("ZV_BENCH_ROAD_RSS_BUILD_LIMIT"); limit != nullptr)
      zvSqlHashJoinBuildLimitOverride() = std::strtoull(limit, nullptr, 10);
    TzvRoadStatement statement(server.Database, aQuery->Ours);
    // ZV_BENCH_ROAD_RSS_LOG=1: the query's statement log on standard error (to see the plan a large run takes).
    const bool log = std::getenv("ZV_BENCH_ROAD_RSS_LOG") != nullptr;
    if (log) statement.SetLogging(true);
    statement.Run(&digest);
    if (log) std::fprintf(stderr, "%s\n", statement.ReplyPrintable().c_str());
  }
  const long long query = zvBenchPeakBytes();
  zvRoadRssReport(std::max(loaded, query), query, digest);
}

void BM_SqliteRoadRssChild(benchmark::State& aState, const TzvRoadRssQuery* aQuery) {
  TzvRoadDigest digest;
  long long loaded = 0;
  for (auto _ : aState) {
    std::string folder = (std::filesystem::temp_directory_path() / "zv_bench_sql_road_rss.XXXXXX").string();
    if (mkdtemp(folder.data()) == nullptr) zvRoadFail("no temporary folder");
    sqlite3* db = nullptr;
    if (sqlite3_open((folder + "/peer.db").c_str(), &db) != SQLITE_OK) zvRoadFail("SQLite open");
    zvRoadSqliteExec(db, "PRAGMA page_size=4096");
    zvRoadSqliteExec(db, "PRAGMA cache_size=-" + std::to_string(cCacheMB * 1024));
    zvRoadSqliteExec(db, "PRAGMA journal_mode=WAL");
    zvRoadSqliteExec(db, "PRAGMA synchronous=OFF");
    zvRoadSqliteExec(db, cSchema[2]);
    zvRoadSqliteExec(db, cSchema[3]);
    zvRoadSqliteExec(db, "BEGIN");
    zvRoadRssLoadTexts([&](const std::string& aSql) { zvRoadSqliteExec(db, aSql); });
    zvRoadSqliteExec(db, "COMMIT");
    loaded = zvBenchPeakBytes();
    zvRoadResetPeak();
    {
      TzvRoadPeerStatement statement(db, aQuery->Peer);
      statement.Run(&digest);
    }
    sqlite3_close(db);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  const long long query = zvBenchPeakBytes();
  zvRoadRssReport(std::max(loaded, query), query, digest);
}

// The result each query's first side gave, for the second to compare with.
std::vector<double>& zvRoadRssResult(const TzvRoadRssQuery* aQuery) {
  static std::vector<double> results[std::size(cRoadRssQueries)];
  return results[static_cast<size_t>(aQuery - cRoadRssQueries)];
}

void zvRoadRssParent(benchmark::State& aState, const TzvRoadRssQuery* aQuery, const std::string& aChild) {
  std::vector<double> values;
  for (auto _ : aState) {
    const std::string filter = "^" + aChild + "/" + aQuery->Name + "/";
    if (!zvBenchRunChild(aState, cRoadRssChild, filter, values) || values.size() < 4) return;
  }
  std::vector<double>& first = zvRoadRssResult(aQuery);
  const std::vector<double> result(values.begin() + 2, values.begin() + 4);
  if (first.empty())
    first = result;
  else if (first != result)
    zvRoadFail(std::string("peak memory run: the results of ") + aQuery->Name + " differ between the sides");
  aState.counters["zv_compare"] = values[0];
  aState.counters["MB"] = values[0] / (1024.0 * 1024.0);
  aState.counters["query_MB"] = values[1] / (1024.0 * 1024.0);
  aState.counters["cache_MB"] = cCacheMB;
}

bool zvRoadRegisterRss() {
  for (const TzvRoadRssQuery& query : cRoadRssQueries) {
    const std::string name = query.Name;
    if (zvBenchIsChild(cRoadRssChild)) {
      benchmark::RegisterBenchmark(("BM_RoadRssChild/" + name).c_str(), BM_RoadRssChild, &query)->Iterations(1);
      benchmark::RegisterBenchmark(("BM_SqliteRoadRssChild/" + name).c_str(), BM_SqliteRoadRssChild, &query)
          ->Iterations(1);
      continue;
    }
    const std::string ours = "BM_RoadPeakRss" + name, peer = "BM_SqliteRoadPeakRss" + name;
    benchmark::RegisterBenchmark(ours.c_str(), zvRoadRssParent, &query, std::string("BM_RoadRssChild"))
        ->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(peer.c_str(), zvRoadRssParent, &query, std::string("BM_SqliteRoadRssChild"))
        ->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
    zvBenchRegisterPeer(ours, peer);
  }
  return true;
}

[[maybe_unused]] const bool cRoadRssRegistered = zvRoadRegisterRss();

} // namespace
