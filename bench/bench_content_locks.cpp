// Table content locks under a read-heavy mix: three reader threads take and give back a shared transaction link on
// one root table while one writer thread takes and gives back an exclusive one (each request waits for its grant).
// Measured with the default rule (readers pass a pending writer) and with writer priority (argument 1); the
// "writer_wait_ns" counter is the writer's mean wait for its grant. Peer: std::shared_mutex, readers lock_shared, the
// writer lock.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <shared_mutex>

#include "zvBenchPeers.h"
#include "zvsrRequestDeadline.h"
#include "zvsrServerTableContentLock.h"
#include "zvsrServerTransaction.h"

namespace {

using TLink = TzvServerTransactionLevelTableLink;

class TBenchTable : public TzvServerRootTableContent {
public:
  TzvString srtContentName() override { return u"Bench"; }
  TzvTableScope srtContentScope() override { return TzvTableScope::tsPersistent; }
  void srtContentEndTransaction(TzvBaseTransaction*) override {}
  void srtContentRollbackEngines(TzvBaseTransaction*) override {}
};

TzvBufferManager* Cache() {
  static TzvBufferManager* cache = new TzvBufferManager(u"/tmp");
  return cache;
}
TBenchTable* Table() {
  static TBenchTable* table = new TBenchTable();
  return table;
}
// Distinct owning sessions: only their addresses matter.
alignas(64) char gSessions[8][64];

constexpr int kWriterThread = 3;

void BM_ContentLockReadMostly(benchmark::State& state) {
  zvSetContentLockWriterPriority(state.range(0) != 0);
  const bool writer = state.thread_index() == kWriterThread;
  auto* trans = new TzvServerTransaction(Cache(), reinterpret_cast<TzvObject*>(gSessions[state.thread_index()]), false,
                                         false, false);
  TzvServerTransactionLevel* level = trans->TopLevel();
  TBenchTable* table = Table();
  std::chrono::nanoseconds waited{0};
  int64_t requests = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto* link = new TLink(level, table, writer, nullptr, nullptr);
    if (link->State() != TzvServerTransactionLevelTableLinkState::ttlsGranted) {
      link->ttlPrepareWait();
      zvSetTimeout(10000, true);
      link->WaitFor();
    }
    if (writer) {
      waited += std::chrono::steady_clock::now() - start;
      ++requests;
    }
    {
      TzvPadlockGuard guard(table->srtTransLinksPadlock);
      table->srtLinkRemove(link);
      table->srtProcessPendingRequests();
    }
    link->Free();
  }
  if (writer && requests > 0)
    state.counters["writer_wait_ns"] = static_cast<double>(waited.count()) / static_cast<double>(requests);
  state.SetItemsProcessed(state.iterations());
  trans->Rollback();
}
BENCHMARK(BM_ContentLockReadMostly)->Arg(0)->Arg(1)->Threads(4)->UseRealTime();

std::shared_mutex gPeer;

void BM_PeerSharedMutexReadMostly(benchmark::State& state) {
  const bool writer = state.thread_index() == kWriterThread;
  std::chrono::nanoseconds waited{0};
  int64_t requests = 0;
  for (auto _ : state) {
    if (writer) {
      const auto start = std::chrono::steady_clock::now();
      gPeer.lock();
      waited += std::chrono::steady_clock::now() - start;
      ++requests;
      benchmark::ClobberMemory();
      gPeer.unlock();
    } else {
      gPeer.lock_shared();
      benchmark::ClobberMemory();
      gPeer.unlock_shared();
    }
  }
  if (writer && requests > 0)
    state.counters["writer_wait_ns"] = static_cast<double>(waited.count()) / static_cast<double>(requests);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PeerSharedMutexReadMostly)->Threads(4)->UseRealTime();
ZV_BENCH_PEER(BM_ContentLockReadMostly, BM_PeerSharedMutexReadMostly);

} // namespace
