// Bank transfers from 1, 4, 16 and 64 clients (zvBankTransfers.h): each client reads two accounts, then in one
// transaction reads them again with a write lock, moves an amount, adds an audit row and commits; a deadlock or a
// lock time-out is rolled back and the transfer tried again. Two patterns: a plain start (the content locks come with
// the reads and writes: "plain") and a start naming the cursors ("startwith"). Peer: SQLite in WAL mode, one
// connection per client, the same statements in a deferred transaction ("plain") or BEGIN IMMEDIATE ("startwith"),
// a busy answer retried the same way, nothing synced at commit, as with ours. Every client thread runs the same
// number of transfers; a run's time is that of one transfer (wall clock), and it reports transfers per second, the
// retries (deadlocks and time-outs; SQLite: busy answers) per transfer, the deadlocks per attempt and the process's
// CPU time per transfer (on a loaded machine the wall-clock rate says less than the CPU time). A "startwith" run also
// gives the plain run's share of its rate and the ratio of their CPU times per transfer at the same client count
// (the plain pattern's goal: at least 70% of the rate, deadlocks under 1% of attempts).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "zvBankTransfers.h"
#include "zvBenchFolder.h"
#include "zvBenchPeers.h"
#include "zvllConst.h"

namespace {

constexpr int32_t cAccounts = 64;
// Transfers per run: ours runs enough to take about a second; the peer's retried busy answers make it far slower.
constexpr int cTransfersPerRun = 4096;
constexpr int cPeerTransfersPerRun = 512;

int TransfersPerClient(int aClients, int aTransfers) {
  return std::max(8, aTransfers / aClients);
}

// The process's CPU time (user and system, every thread) in seconds.
double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& aTime) { return double(aTime.tv_sec) + double(aTime.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct TRunTimes {
  double Wall = 0, Cpu = 0;
};

// Runs aWork(client index, transfers) on aClients threads and answers the wall and CPU time in seconds.
template <class F> TRunTimes RunClients(int aClients, int aTransfers, F&& aWork) {
  const auto start = std::chrono::steady_clock::now();
  const double cpu = ProcessCpuSeconds();
  std::vector<std::thread> threads;
  for (int i = 0; i < aClients; ++i)
    threads.emplace_back([&, i] { aWork(i, aTransfers); });
  for (std::thread& t : threads)
    t.join();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), ProcessCpuSeconds() - cpu};
}

// The rate and CPU time per transfer of each finished run by (peer, pattern, clients), for the plain run's shares.
std::map<std::tuple<bool, int, int>, std::pair<double, double>>& Finished() {
  static std::map<std::tuple<bool, int, int>, std::pair<double, double>> runs;
  return runs;
}

void Report(benchmark::State& aState, bool aPeer, int aPattern, int aClients, int64_t aTransfers, int64_t aRetries,
            int64_t aDeadlocks, TRunTimes aTimes) {
  const double transfers = double(aTransfers > 0 ? aTransfers : 1);
  const double rate = double(aTransfers) / aTimes.Wall;
  const double cpuPerTransfer = aTimes.Cpu / transfers;
  // The time of one transfer (wall clock), so that runs of different lengths compare.
  aState.SetIterationTime(aTimes.Wall / transfers);
  aState.counters["transfers/s"] = rate;
  aState.counters["retries/transfer"] = double(aRetries) / transfers;
  const int64_t attempts = aTransfers + aRetries;
  aState.counters["deadlocks/attempt"] = double(aDeadlocks) / double(attempts > 0 ? attempts : 1);
  aState.counters["cpu_ms/transfer"] = cpuPerTransfer * 1e3;
  Finished()[{aPeer, aPattern, aClients}] = {rate, cpuPerTransfer};
  const auto plain = Finished().find({aPeer, 0, aClients});
  if (aPattern == 1 && plain != Finished().end()) {
    aState.counters["plain_rate_share"] = plain->second.first / rate;
    aState.counters["plain_cpu_ratio"] = plain->second.second / cpuPerTransfer;
  }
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
    std::atomic<int64_t> done{0}, retries{0}, deadlocks{0};
    const int perClient = TransfersPerClient(clients, cTransfersPerRun);
    const TRunTimes times = RunClients(clients, perClient, [&](int aIndex, int aCount) {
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
          if (r == zvrcDeadlock) ++deadlocks;
        }
      }
    });
    list.clear();
    Report(aState, false, int(aState.range(0)), clients, done.load(), retries.load(), deadlocks.load(), times);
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
      // Our commits here are not fail-safe (nothing is synced at commit): the peer syncs nothing either.
      sqlite3_exec(db, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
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
    const int perClient = TransfersPerClient(clients, cPeerTransfersPerRun);
    const TRunTimes times = RunClients(clients, perClient, [&](int aIndex, int aCount) {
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
    Report(aState, true, int(aState.range(0)), clients, done.load(), retries.load(), 0, times);
  }
}

void Loads(benchmark::internal::Benchmark* aBenchmark) {
  for (int pattern : {0, 1})
    for (int clients : {1, 4, 16, 64})
      aBenchmark->Args({pattern, clients});
}

} // namespace

BENCHMARK(BM_ZvTransfers)->Apply(Loads)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SqliteTransfers)->Apply(Loads)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
ZV_BENCH_PEER(BM_ZvTransfers, BM_SqliteTransfers);
