// The table lock container's hot paths beside a peer built from std primitives in the same binary: a record lock
// taken and released by cursors of one table (peer: a std::unordered_map of reference numbers under a std::mutex),
// and a shared table read lock taken and released (peer: std::shared_mutex lock_shared / unlock_shared).
//
// The cursors are distinct addresses only: without conflicts the container never looks into a cursor.
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "zvBenchPeers.h"
#include "zvsrTableLockContainer.h"

namespace {

alignas(64) char gCursors[64][64];

TzvAbstractCursor* Cursor(int aThread) {
  return reinterpret_cast<TzvAbstractCursor*>(gCursors[aThread & 63]);
}

// One container for all runs: the threads' set-up before the timed loop runs without a barrier.
TzvTableLockContainer* Container() {
  static TzvTableLockContainer* container = new TzvTableLockContainer();
  return container;
}

void BM_RecordLockGetRelease(benchmark::State& state) {
  TzvTableLockContainer* locks = Container();
  TzvAbstractCursor* cursor = Cursor(state.thread_index());
  // Each thread works on its own numbers among the other threads' locks.
  const TzvRefNr base = static_cast<TzvRefNr>(state.thread_index()) << 32;
  for (TzvRefNr n = 0; n < 32; ++n) locks->GetRecordLock(nullptr, cursor, base + 1000 + n, true, nullptr);
  TzvRefNr i = 0;
  for (auto _ : state) {
    const TzvRefNr n = base + (i++ & 511);
    benchmark::DoNotOptimize(locks->GetRecordLock(nullptr, cursor, n, true, nullptr));
    locks->ReleaseRecordLock(cursor, n, nullptr);
  }
  state.SetItemsProcessed(state.iterations());
  locks->ClearRecordLocks(cursor);
}
BENCHMARK(BM_RecordLockGetRelease)->Threads(1)->Threads(4)->UseRealTime();

std::mutex gPeerLock;
std::unordered_map<int64_t, void*> gPeerRecords;

void BM_PeerMapMutexRecordLock(benchmark::State& state) {
  void* cursor = Cursor(state.thread_index());
  const int64_t base = static_cast<int64_t>(state.thread_index()) << 32;
  {
    std::lock_guard<std::mutex> guard(gPeerLock);
    for (int64_t n = 0; n < 32; ++n) gPeerRecords.emplace(base + 1000 + n, cursor);
  }
  int64_t i = 0;
  for (auto _ : state) {
    const int64_t n = base + (i++ & 511);
    {
      std::lock_guard<std::mutex> guard(gPeerLock);
      benchmark::DoNotOptimize(gPeerRecords.emplace(n, cursor).second);
    }
    std::lock_guard<std::mutex> guard(gPeerLock);
    auto it = gPeerRecords.find(n);
    if (it != gPeerRecords.end() && it->second == cursor) gPeerRecords.erase(it);
  }
  {
    std::lock_guard<std::mutex> guard(gPeerLock);
    for (int64_t n = 0; n < 32; ++n) gPeerRecords.erase(base + 1000 + n);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PeerMapMutexRecordLock)->Threads(1)->Threads(4)->UseRealTime();
ZV_BENCH_PEER(BM_RecordLockGetRelease, BM_PeerMapMutexRecordLock);

void BM_TableReadLockGetRelease(benchmark::State& state) {
  TzvTableLockContainer* locks = Container();
  TzvAbstractCursor* cursor = Cursor(state.thread_index());
  for (auto _ : state) {
    benchmark::DoNotOptimize(locks->GetReadLock(nullptr, cursor, true, nullptr));
    locks->ReleaseReadLock(cursor);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TableReadLockGetRelease)->Threads(1)->Threads(4)->UseRealTime();

std::shared_mutex gPeerShared;

void BM_PeerSharedMutexReadLock(benchmark::State& state) {
  for (auto _ : state) {
    gPeerShared.lock_shared();
    benchmark::ClobberMemory();
    gPeerShared.unlock_shared();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PeerSharedMutexReadLock)->Threads(1)->Threads(4)->UseRealTime();
ZV_BENCH_PEER(BM_TableReadLockGetRelease, BM_PeerSharedMutexReadLock);

} // namespace
