// The server's memory and threads across rounds of log-ins. zvServer runs as a child on a temporary home folder (the
// engine's secure option off, so that a log-in needs no stored user); each of eight rounds logs 500 clients in from
// 16 client threads, holds them until all are in, then logs every one out and closes its connection. After each
// round the benchmark reads the server's resident memory (VmRSS) and thread count from /proc. The goal: the resident
// memory after the eighth round within 10 MB of that after the first (per-session memory is given back), and the
// threads made for a round ending again when idle. The server's idle time for workers is 2 s here (60 s by
// default), and after the rounds the benchmark waits two idle periods and reads both again. Each round's figures are
// printed on a line of their own.
//
// Counters: rss_first_MB and rss_last_MB (after the first and the last round), rss_growth_MB (their difference),
// rss_idle_MB (after the idle wait), threads_start, threads_peak (the most seen after a round), threads_last and
// threads_idle, failed_logins (refused log-ins, counted and passed over); zv_compare is the resident memory after the
// last round. Peer: PostgreSQL 15 (the cluster scripts/bench.sh starts; ZV_BENCH_PG): the same eight rounds of 500
// connections made and closed, at most 64 open at once (the cluster's connection limit is 100), with the resident
// memory of the postmaster and its children in place of the server process's.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zvBenchPeers.h"
#include "zvllBaseCompressor.h"
#include "zvllSysUtils.h"
#include "zvtwWireClient.h"
#include "zvtwWireServerProcess.h"

#ifdef ZV_BENCH_HAVE_LIBPQ
#include <libpq-fe.h>
#endif

namespace {

constexpr int cRounds = 8;
constexpr int cLogInsPerRound = 500;
constexpr int cClientThreads = 16;

// A "Name:   value kB" line of /proc/<pid>/status as a number; -1 when the process or the line is missing.
int64_t zvlbStatus(pid_t aPid, const std::string& aName) {
  std::ifstream in("/proc/" + std::to_string(aPid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(aName + ":", 0) == 0) return std::strtoll(line.c_str() + aName.size() + 1, nullptr, 10);
  return -1;
}

double zvlbMB(int64_t aKiB) {
  return double(aKiB) / 1024.0;
}

// What the rounds saw: resident memory (KiB) and threads after each round.
struct TzvlbRounds {
  std::vector<int64_t> Rss;
  int64_t ThreadsStart = 0, ThreadsPeak = 0, ThreadsLast = 0, RssIdle = -1, ThreadsIdle = -1;
  void Round(const char* aWho, int64_t aRss, int64_t aThreads) {
    Rss.push_back(aRss);
    ThreadsLast = aThreads;
    ThreadsPeak = std::max(ThreadsPeak, aThreads);
    std::printf("%s round %zu: RSS %.1f MB, %lld threads\n", aWho, Rss.size(), zvlbMB(aRss),
                static_cast<long long>(aThreads));
    std::fflush(stdout);
  }
  void Report(benchmark::State& aState) const {
    if (Rss.empty()) return;
    aState.counters["rss_first_MB"] = zvlbMB(Rss.front());
    aState.counters["rss_last_MB"] = zvlbMB(Rss.back());
    aState.counters["rss_growth_MB"] = zvlbMB(Rss.back() - Rss.front());
    aState.counters["threads_start"] = double(ThreadsStart);
    aState.counters["threads_peak"] = double(ThreadsPeak);
    aState.counters["threads_last"] = double(ThreadsLast);
    if (RssIdle >= 0) {
      aState.counters["rss_idle_MB"] = zvlbMB(RssIdle);
      aState.counters["threads_idle"] = double(ThreadsIdle);
    }
    aState.counters["zv_compare"] = double(Rss.back()) * 1024.0;
  }
};

void BM_ServerLogInRounds(benchmark::State& aState) {
  zvllRegisterCompressors();
  const char* base = std::getenv("TMPDIR");
  std::string home = std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/zvBenchLogInsXXXXXX";
  if (mkdtemp(home.data()) == nullptr) {
    aState.SkipWithError("mkdtemp failed");
    return;
  }
  struct TRemove {
    std::string Path;
    ~TRemove() {
      std::error_code ec;
      std::filesystem::remove_all(Path, ec);
    }
  } remove{home};
  constexpr int cIdleMs = 2000;
  const uint16_t port = zvWireFreeLoopbackPort();
  std::ofstream(home + "/zvServer.zvdbworksettings")
      << "[TCPIPv4Transport]\nActive_Value=1\nListenAddresses_Value=127.0.0.1\nPort_Value=" << port
      << "\nRespondToBroadcasts_Value=0\nIdleThreadTimeout_Value=" << cIdleMs
      << "\n[ServerEngine]\nMaxRAM_Value=64\nOptionsCount_Value=0\n";
  TzvWireServerProcess server;
  if (port == 0 || !server.StartServer(ZV_SERVER_PROGRAM, home, {})) {
    aState.SkipWithError(("zvServer: " + server.Error()).c_str());
    return;
  }
  TzvlbRounds rounds;
  // A refused log-in is counted (with its code) and the round goes on: the figures still tell what the others left.
  std::atomic<int64_t> failed{0};
  std::atomic<TzvResult> lastFailure{0};
  for (auto _ : aState) {
    rounds.ThreadsStart = zvlbStatus(server.Pid(), "Threads");
    for (int round = 0; round < cRounds; ++round) {
      std::vector<std::unique_ptr<TzvWireClient>> clients(cLogInsPerRound);
      std::vector<std::thread> threads;
      for (int t = 0; t < cClientThreads; ++t)
        threads.emplace_back([&, t] {
          for (int i = t; i < cLogInsPerRound; i += cClientThreads) {
            clients[i] = std::make_unique<TzvWireClient>(server.Port(), 30000);
            if (const TzvResult r = clients[i]->LogIn(); r != 0) {
              ++failed;
              lastFailure = r;
            }
          }
        });
      for (std::thread& t : threads)
        t.join();
      threads.clear();
      for (int t = 0; t < cClientThreads; ++t)
        threads.emplace_back([&, t] {
          for (int i = t; i < cLogInsPerRound; i += cClientThreads)
            if (clients[i] != nullptr) {
              clients[i]->LogOut();
              clients[i]->Disconnect();
              clients[i].reset();
            }
        });
      for (std::thread& t : threads)
        t.join();
      // The server ends a session as its connection's close arrives: a moment for the last ones.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      rounds.Round("zvServer", zvlbStatus(server.Pid(), "VmRSS"), zvlbStatus(server.Pid(), "Threads"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * cIdleMs + 1000));
    rounds.RssIdle = zvlbStatus(server.Pid(), "VmRSS");
    rounds.ThreadsIdle = zvlbStatus(server.Pid(), "Threads");
  }
  server.Stop();
  rounds.Report(aState);
  aState.counters["failed_logins"] = double(failed.load());
  if (failed.load() != 0)
    std::printf("zvServer: %lld of %d log-ins refused, the last with %u\n", static_cast<long long>(failed.load()),
                cRounds * cLogInsPerRound, static_cast<unsigned>(lastFailure.load()));
}
BENCHMARK(BM_ServerLogInRounds)->Iterations(1)->Unit(benchmark::kMillisecond);

#ifdef ZV_BENCH_HAVE_LIBPQ
// The parent process id of aPid (the fourth field of /proc/<pid>/stat, after the name in parentheses).
pid_t zvlbParent(pid_t aPid) {
  std::ifstream in("/proc/" + std::to_string(aPid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  char state = 0;
  pid_t parent = -1;
  rest >> state >> parent;
  return parent;
}

// The resident memory (KiB) and threads of aPid and its children.
std::pair<int64_t, int64_t> zvlbTree(pid_t aPid) {
  int64_t rss = std::max<int64_t>(0, zvlbStatus(aPid, "VmRSS")), threads = zvlbStatus(aPid, "Threads");
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return {rss, threads};
  while (dirent* entry = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10));
    if (pid <= 0 || zvlbParent(pid) != aPid) continue;
    rss += std::max<int64_t>(0, zvlbStatus(pid, "VmRSS"));
    threads += std::max<int64_t>(0, zvlbStatus(pid, "Threads"));
  }
  closedir(proc);
  return {rss, threads};
}
#endif

void BM_PeerPgConnectionRounds(benchmark::State& aState) {
  const char* info = std::getenv("ZV_BENCH_PG");
#ifdef ZV_BENCH_HAVE_LIBPQ
  if (info == nullptr || *info == 0) {
    aState.SkipWithError("PostgreSQL unavailable: ZV_BENCH_PG is not set (scripts/bench.sh starts a private cluster)");
    return;
  }
  constexpr int cOpenAtOnce = 64;
  PGconn* probe = PQconnectdb(info);
  const pid_t postmaster = PQstatus(probe) == CONNECTION_OK ? zvlbParent(PQbackendPID(probe)) : -1;
  PQfinish(probe);
  if (postmaster <= 0) {
    aState.SkipWithError("PostgreSQL unavailable: no connection");
    return;
  }
  TzvlbRounds rounds;
  std::string error;
  for (auto _ : aState) {
    rounds.ThreadsStart = zvlbTree(postmaster).second;
    for (int round = 0; round < cRounds && error.empty(); ++round) {
      for (int made = 0; made < cLogInsPerRound && error.empty(); made += cOpenAtOnce) {
        std::vector<PGconn*> open;
        for (int i = made; i < std::min(cLogInsPerRound, made + cOpenAtOnce); ++i) {
          PGconn* c = PQconnectdb(info);
          if (PQstatus(c) != CONNECTION_OK) error = std::string("PostgreSQL: ") + PQerrorMessage(c);
          open.push_back(c);
        }
        for (PGconn* c : open)
          PQfinish(c);
      }
      // Backends end after their client left; the figures are taken once only the cluster's own processes remain
      // (within 10 s). Shared buffers count in every process's resident memory.
      for (int wait = 0; wait < 100 && zvlbTree(postmaster).second > rounds.ThreadsStart; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const auto [rss, threads] = zvlbTree(postmaster);
      rounds.Round("PostgreSQL", rss, threads);
    }
  }
  if (!error.empty()) {
    aState.SkipWithError(error.c_str());
    return;
  }
  rounds.Report(aState);
#else
  (void)info;
  aState.SkipWithError("PostgreSQL unavailable: built without libpq");
#endif
}
BENCHMARK(BM_PeerPgConnectionRounds)->Iterations(1)->Unit(benchmark::kMillisecond);
ZV_BENCH_PEER(BM_ServerLogInRounds, BM_PeerPgConnectionRounds);

} // namespace
