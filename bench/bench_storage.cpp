// The block cache's hot path: a cached block read and released (one lookup through the four-level block index, a
// reference taken under the cache lock and dropped without it), beside the peer's equivalent in the same binary: a
// std::unordered_map from (file, block) to a block record under a std::mutex with an atomic reference count.
// Dirtying a cached block for a transaction (its private copy) is measured on its own.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <unordered_map>
#include <vector>

#include "zvBenchPeers.h"
#include "zvsrBufferManager.h"

namespace {

// A file whose blocks read as zeros carrying their own number; nothing is written.
class TzvBenchFile : public TzvBaseFile {
public:
  explicit TzvBenchFile(TzvBufferManager* aBM) {
    fiBufMgr = aBM;
    fiName = u"/bench/t.dat";
    fiPath = u"/bench/";
    fiAttributes.Include(TzvFileAttribute::zvfaTemporary); // no header, no disk
    fiBlockSizeBytes = PhysicalBlockSize();
  }
  void CloseFile() override {}
  bool FileIsOpen() override { return true; }
  void PrepareFlushFile() override {}
  void FlushFile(bool, TzvBaseReplicationLog*) override {}
  void OpenFile(TzvOpenMode, TzvShareMode, bool, bool) override {}
  int64_t FileSize() override { return 0; }
  void ReadFileExactAt(int64_t, uint32_t, void*) override {}
  void WriteFileExactAt(int64_t, uint32_t, const void*) override {}
  int64_t CalcMaxFileSize() override { return 0; }
  void ReadDecryptFileExactAt(int64_t, uint32_t, void*, std::vector<uint8_t>&) override {}
  void ReadBlock(TzvReadOnlyBlock* aBlock) override {
    std::memset(aBlock->boCacheBlock->cbBlock, 0, PhysicalBlockSize());
    zvSetBlockThisBlock(aBlock->boCacheBlock->cbBlock, aBlock->robBlockNum);
  }
  void WriteBlock(TzvReadOnlyBlock* aBlock) override { aBlock->robUnwritten = false; }
  void RollbackUnwritten() override {}
};

class TzvBenchTransaction : public TzvBaseTransaction {
public:
  explicit TzvBenchTransaction(TzvBufferManager* aBM) : TzvBaseTransaction(aBM, nullptr, false, false) {}
  void Commit() override {}
  void Rollback() override {}
};

// A cache holding aCount blocks of one file with images (committed by one transaction).
struct TzvBenchCache {
  explicit TzvBenchCache(uint32_t aCount) : Count(aCount) {
    zvStorageStart();
    BM = std::make_unique<TzvBufferManager>(u"/tmp");
    BM->SetMaxRAM(1024);
    File = std::make_unique<TzvBenchFile>(BM.get());
    TzvBenchTransaction trans(BM.get());
    for (uint32_t n = 1; n <= aCount; ++n) {
      TzvReleaseMethod release;
      PzvBlock b = BM->GetBlock(File.get(), &trans, n, true, release);
      zvSetBlockThisBlock(b, n);
      release(b);
    }
    BM->CommitTransaction(&trans, nullptr, false);
    delete trans.btTransLevelsTail;
  }
  ~TzvBenchCache() { BM->RemoveFile(File.get()); }
  uint32_t Count;
  std::unique_ptr<TzvBufferManager> BM;
  std::unique_ptr<TzvBenchFile> File;
};

std::vector<uint32_t> RandomBlocks(uint32_t aCount) {
  std::mt19937 rng(42);
  std::vector<uint32_t> v(4096);
  for (auto& n : v)
    n = 1 + rng() % aCount;
  return v;
}

void BM_CacheHitGetRelease(benchmark::State& state) {
  static std::unique_ptr<TzvBenchCache> cache;
  if (state.thread_index() == 0) cache = std::make_unique<TzvBenchCache>(static_cast<uint32_t>(state.range(0)));
  const std::vector<uint32_t> blocks = RandomBlocks(static_cast<uint32_t>(state.range(0)));
  std::size_t i = state.thread_index() * 977;
  for (auto _ : state) {
    TzvReleaseMethod release;
    PzvBlock b = cache->BM->GetBlock(cache->File.get(), nullptr, blocks[i++ & 4095], false, release);
    benchmark::DoNotOptimize(b[8]);
    release(b);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) cache.reset();
}
BENCHMARK(BM_CacheHitGetRelease)->Arg(1000)->Arg(100000)->Threads(1)->Threads(4)->UseRealTime();

// The peer: a hash map under a mutex, the block record with an atomic reference count.
struct TzvPeerBlock {
  std::atomic<int32_t> Refs{0};
  std::unique_ptr<uint8_t[]> Image;
};

void BM_PeerMapMutexGetRelease(benchmark::State& state) {
  static std::unordered_map<uint64_t, std::unique_ptr<TzvPeerBlock>>* map;
  static std::mutex* lock;
  const uint32_t count = static_cast<uint32_t>(state.range(0));
  if (state.thread_index() == 0) {
    map = new std::unordered_map<uint64_t, std::unique_ptr<TzvPeerBlock>>();
    lock = new std::mutex();
    const uint64_t file = 1;
    for (uint32_t n = 1; n <= count; ++n) {
      auto b = std::make_unique<TzvPeerBlock>();
      b->Image = std::make_unique<uint8_t[]>(4096);
      (*map)[(file << 32) | n] = std::move(b);
    }
  }
  const std::vector<uint32_t> blocks = RandomBlocks(count);
  std::size_t i = state.thread_index() * 977;
  for (auto _ : state) {
    TzvPeerBlock* b;
    {
      std::lock_guard<std::mutex> guard(*lock);
      b = map->find((uint64_t(1) << 32) | blocks[i++ & 4095])->second.get();
      b->Refs.fetch_add(1, std::memory_order_acq_rel);
    }
    benchmark::DoNotOptimize(b->Image[8]);
    b->Refs.fetch_sub(1, std::memory_order_acq_rel);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete map;
    delete lock;
  }
}
BENCHMARK(BM_PeerMapMutexGetRelease)->Arg(1000)->Arg(100000)->Threads(1)->Threads(4)->UseRealTime();
ZV_BENCH_PEER(BM_CacheHitGetRelease, BM_PeerMapMutexGetRelease);

// Dirtying cached blocks in a transaction (a private copy per block), then rolling back; per block.
void BM_CacheDirtyAndRollback(benchmark::State& state) {
  TzvBenchCache cache(256);
  for (auto _ : state) {
    TzvBenchTransaction trans(cache.BM.get());
    for (uint32_t n = 1; n <= 256; ++n) {
      TzvReleaseMethod release;
      PzvBlock b = cache.BM->GetBlock(cache.File.get(), &trans, n, true, release);
      b[100] = 1;
      release(b);
    }
    cache.BM->RollbackTransaction(&trans);
  }
  state.SetItemsProcessed(state.iterations() * 256);
}
BENCHMARK(BM_CacheDirtyAndRollback);

} // namespace
