// The main program of every benchmark: runs the benchmarks with the console reporter, then prints the ratio of each
// registered pair.
#include "zvBenchPeers.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <thread>
#include <vector>

namespace {

constexpr const char* cCompareCounter = "zv_compare";

// Ours and each peer it is measured against (a benchmark may have several peers).
std::multimap<std::string, std::string>& Peers() {
  static std::multimap<std::string, std::string> peers;
  return peers;
}

// The console reporter that also keeps every plain run (no aggregates, no failed runs).
class TzvPeerReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& aRuns) override {
    ConsoleReporter::ReportRuns(aRuns);
    for (const Run& run : aRuns)
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) fRuns.push_back(run);
  }

  void PrintRatios() const {
    bool header = false;
    for (const Run& ours : fRuns) {
      const auto range = Peers().equal_range(ours.run_name.function_name);
      for (auto pair = range.first; pair != range.second; ++pair) {
        const Run* peer = FindPeer(ours, pair->second);
        if (peer == nullptr) continue;
        // Threaded runs are timed on the wall clock (UseRealTime); single-thread runs on the processor clock.
        // A run that measures a size (bytes of files, peak memory) gives it as the counter "zv_compare", compared in
        // place of the time.
        const bool wall = !ours.run_name.time_type.empty();
        const auto ourSize = ours.counters.find(cCompareCounter);
        const auto peerSize = peer->counters.find(cCompareCounter);
        const bool sizes = ourSize != ours.counters.end() && peerSize != peer->counters.end();
        const double ourTime = sizes ? ourSize->second.value
                                     : (wall ? ours.GetAdjustedRealTime() : ours.GetAdjustedCPUTime());
        const double peerTime = sizes ? peerSize->second.value
                                      : (wall ? peer->GetAdjustedRealTime() : peer->GetAdjustedCPUTime());
        if (peerTime <= 0) continue;
        if (!header) {
          std::printf("\n%-56s %-44s %8s %10s\n", "Benchmark", "Peer", "Ratio", "Peer/ours");
          header = true;
        }
        std::printf("%-56s %-44s %8.2f %10.2f\n", ours.benchmark_name().c_str(), peer->benchmark_name().c_str(),
                    ourTime / peerTime, ourTime > 0 ? peerTime / ourTime : 0.0);
      }
    }
    std::fflush(stdout);
  }

private:
  // The peer's run with the same arguments and threads, else its run without arguments with the same threads.
  const Run* FindPeer(const Run& aOurs, const std::string& aPeer) const {
    const Run* plain = nullptr;
    for (const Run& run : fRuns) {
      if (run.run_name.function_name != aPeer || run.threads != aOurs.threads) continue;
      if (run.run_name.args == aOurs.run_name.args) return &run;
      if (run.run_name.args.empty()) plain = &run;
    }
    return plain;
  }

  std::vector<Run> fRuns;
};

} // namespace

bool zvBenchRegisterPeer(const std::string& aOurs, const std::string& aPeer) {
  Peers().emplace(aOurs, aPeer);
  return true;
}

int main(int argc, char** argv) {
  // glibc drops the bus lock from its mutexes while a process has never started a second thread, which makes
  // std::mutex several times cheaper than it is in the server. One thread, started and joined, ends that for good,
  // so that every lock is measured as the server runs it.
  std::thread([] {}).join();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  TzvPeerReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
