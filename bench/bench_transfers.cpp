// Bank transfers from 1, 4, 16 and 64 clients (zvBankTransfers.h): each client reads two accounts, then in one
// transaction reads them again with a write lock, moves an amount, adds an audit row and commits; a deadlock or a
// lock time-out is rolled back and the transfer tried again. Two patterns: a plain start (the content locks come with
// the reads and writes: "plain") and a start naming the cursors ("startwith"). Peer: SQLite in WAL mode, one
// connection per client, the same statements in a deferred transaction ("plain") or BEGIN IMMEDIATE ("startwith"),
// a busy answer retried the same way. Every client thread runs the same number of transfers; the run reports
// transfers per second and the retries (deadlocks and time-outs; SQLite: busy answers) per transfer.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "zvBankTransfers.h"
#include "zvBenchFolder.h"
#include "zvBenchPeers.h"
#include "zvllConst.h"

namespace {

constexpr int32_t cAccounts = 64;
constexpr int cTransfersPerRun = 512;

int TransfersPerClient(int aClients) {
  return std::max(8, cTransfersPerRun / aClients);
}

// Runs aWork(client index, transfers) on aClients threads and answers the wall time in seconds.
template <class F> double RunClients(int aClients, int aTransfers, F&& aWork) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < aClients; ++i)
    threads.emplace_back([&, i] { aWork(i, aTransfers); });
  for (std::thread& t : threads)
    t.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void Report(benchmark::State& aState, int64_t aTransfers, int64_t aRetries, double aSeconds) {
  aState.SetIterationTime(aSeconds);
  aState.counters["transfers/s"] = double(aTransfers) / aSeconds;
  aState.counters["retries/transfer"] = double(aRetries) / double(aTransfers > 0 ? aTransfers : 1);
}

void BM_ZvTransfers(benchmark::State& aState) {
  const auto pattern = aState.range(0) == 0 ? TzvBankPattern::bpPlain : TzvBankPattern::bpStartWith;
  const int clients = static_cast<int>(aState.range(1));
  aState.SetLabel(aState.range(0) == 0 ? "plain" : "startwith");
  for (auto _ : aState) {
    TzvBenchFolder folder("zv_bench_transfers_");
    TzvBankTransfers bank(folder.Path(), cAccounts);
    std::vector<std::unique_ptr<TzvBankClient>> list;
    for (int i = 0; i < clients; ++i)
      list.push_back(bank.NewClient(10000));
    std::atomic<int32_t> auditIds{1};
    std::atomic<int64_t> done{0}, retries{0};
    const double seconds = RunClients(clients, TransfersPerClient(clients), [&](int aIndex, int aCount) {
      std::mt19937 random(static_cast<uint32_t>(aIndex + 1));
      for (int n = 0; n < aCount; ++n) {
        const auto from = static_cast<int32_t>(1 + random() % cAccounts);
        const auto to = static_cast<int32_t>(1 + (from + random() % (cAccounts - 1)) % cAccounts);
        for (int attempt = 0; attempt < 1000; ++attempt) {
          const TzvResult r = list[aIndex]->Transfer(from, to, 1, auditIds.fetch_add(1), pattern);
          if (r == 0) {
            ++done;
            break;
          }
          if (r != zvrcDeadlock && r != zvrcLockTimeout) throw std::runtime_error("transfer " + std::to_string(r));
          ++retries;
        }
      }
    });
    list.clear();
    Report(aState, done.load(), retries.load(), seconds);
  }
}

// SQLite: one connection per client on a WAL database; the same reads and writes.
void BM_SqliteTransfers(benchmark::State& aState) {
  const bool immediate = aState.range(0) != 0;
  const int clients = static_cast<int>(aState.range(1));
  aState.SetLabel(immediate ? "startwith" : "plain");
  for (auto _ : aState) {
    TzvBenchFolder folder("zv_bench_transfers_sqlite_");
    const std::string path = folder.Path() + "bank.db";
    const auto open = [&] {
      sqlite3* db = nullptr;
      if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("sqlite open");
      sqlite3_busy_timeout(db, 10000);
      return db;
    };
    const auto exec = [](sqlite3* aDb, const char* aSql) { return sqlite3_exec(aDb, aSql, nullptr, nullptr, nullptr); };
    {
      sqlite3* db = open();
      exec(db, "PRAGMA journal_mode=WAL");
      exec(db, "CREATE TABLE accounts(id INTEGER PRIMARY KEY, name TEXT, amount INTEGER)");
      exec(db, "CREATE TABLE audit(id INTEGER PRIMARY KEY, name TEXT, amount INTEGER)");
      exec(db, "BEGIN");
      for (int32_t id = 1; id <= cAccounts; ++id)
        exec(db, ("INSERT INTO accounts VALUES(" + std::to_string(id) + ", 'Account', 1000)").c_str());
      exec(db, "COMMIT");
      sqlite3_close(db);
    }
    std::atomic<int32_t> auditIds{1};
    std::atomic<int64_t> done{0}, retries{0};
    const double seconds = RunClients(clients, TransfersPerClient(clients), [&](int aIndex, int aCount) {
      sqlite3* db = open();
      std::mt19937 random(static_cast<uint32_t>(aIndex + 1));
      const auto amount = [&](int32_t aId, int64_t& aValue) {
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db, "SELECT amount FROM accounts WHERE id=?", -1, &s, nullptr);
        sqlite3_bind_int(s, 1, aId);
        const int rc = sqlite3_step(s);
        if (rc == SQLITE_ROW) aValue = sqlite3_column_int64(s, 0);
        sqlite3_finalize(s);
        return rc == SQLITE_ROW ? SQLITE_OK : rc;
      };
      for (int n = 0; n < aCount; ++n) {
        const auto from = static_cast<int32_t>(1 + random() % cAccounts);
        const auto to = static_cast<int32_t>(1 + (from + random() % (cAccounts - 1)) % cAccounts);
        int64_t a = 0, b = 0;
        amount(from, a);
        amount(to, b);
        for (int attempt = 0; attempt < 1000; ++attempt) {
          int rc = exec(db, immediate ? "BEGIN IMMEDIATE" : "BEGIN");
          if (rc == SQLITE_OK) rc = amount(from, a);
          if (rc == SQLITE_OK) rc = amount(to, b);
          const std::string audit = std::to_string(auditIds.fetch_add(1));
          if (rc == SQLITE_OK)
            rc = exec(db, ("UPDATE accounts SET amount=" + std::to_string(a - 1) + " WHERE id=" +
                           std::to_string(from)).c_str());
          if (rc == SQLITE_OK)
            rc = exec(db, ("UPDATE accounts SET amount=" + std::to_string(b + 1) + " WHERE id=" +
                           std::to_string(to)).c_str());
          if (rc == SQLITE_OK) rc = exec(db, ("INSERT INTO audit VALUES(" + audit + ", 'Account', 1)").c_str());
          if (rc == SQLITE_OK) rc = exec(db, "COMMIT");
          if (rc == SQLITE_OK) {
            ++done;
            break;
          }
          exec(db, "ROLLBACK");
          if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) throw std::runtime_error(sqlite3_errmsg(db));
          ++retries;
        }
      }
      sqlite3_close(db);
    });
    Report(aState, done.load(), retries.load(), seconds);
  }
}

void Loads(benchmark::internal::Benchmark* aBenchmark) {
  for (int pattern : {0, 1})
    for (int clients : {1, 4, 16, 64})
      aBenchmark->Args({pattern, clients});
}

} // namespace

BENCHMARK(BM_ZvTransfers)->Apply(Loads)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteTransfers)->Apply(Loads)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
ZV_BENCH_PEER(BM_ZvTransfers, BM_SqliteTransfers);
