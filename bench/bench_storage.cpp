// The block cache's hot path: a cached block read and released (one lookup through the four-level block index, a
// reference taken under the cache lock and dropped without it), beside the peer's equivalent in the same binary: a
// std::unordered_map from (file, block) to a block record under a std::mutex with an atomic reference count.
// Dirtying a cached block for a transaction (its private copy) is measured on its own. Block reads and the
// write-back of table files run on a real file beside raw pread/pwrite.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <list>
#include <random>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "zvBenchPeers.h"
#include "zvsrBufferManagerObjects.h"
#include "zvsrFileImplWin32.h"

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

// ---- block reads and write-back on a real file -------------------------------------------------------------------------

constexpr uint32_t kFileBlocks = 1024;

// A table file of kFileBlocks zeroed blocks, each carrying its own number, in the temporary folder.
struct TzvBenchDiskFile {
  TzvBenchDiskFile() {
    zvStorageStart();
    Path = "/tmp/zvBenchStorage." + std::to_string(::getpid()) + ".dat";
    const int fd = ::open(Path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    std::vector<uint8_t> block(4096, 0);
    for (uint32_t n = 0; n < kFileBlocks; ++n) {
      zvSetBlockThisBlock(block.data(), n);
      if (::pwrite(fd, block.data(), block.size(), off_t(n) * 4096) != 4096) std::abort();
    }
    ::close(fd);
    BM = std::make_unique<TzvBufferManager>(u"/tmp");
    BM->SetMaxRAM(1024);
    File.reset(static_cast<TzvBaseWin32File*>(TzvBaseFile::Alloc(true, zvUtf8ToString(Path), BM.get())));
    File->OpenFile(TzvOpenMode::omReadWrite, TzvShareMode::smExclusive, false, false);
  }
  ~TzvBenchDiskFile() {
    BM->RemoveFile(File.get());
    File->CloseFile();
    File.reset();
    BM.reset();
    ::unlink(Path.c_str());
  }
  std::string Path;
  std::unique_ptr<TzvBufferManager> BM;
  std::unique_ptr<TzvBaseWin32File> File;
};

void BM_FileReadBlockImage(benchmark::State& state) {
  TzvBenchDiskFile disk;
  const std::vector<uint32_t> blocks = RandomBlocks(kFileBlocks - 1);
  std::vector<uint8_t> buffer(4096);
  std::vector<uint8_t> cookie;
  std::size_t i = 0;
  for (auto _ : state) {
    disk.File->ReadDecryptFileExactAt(int64_t(blocks[i++ & 4095]) * 4096, 4096, buffer.data(), cookie);
    benchmark::DoNotOptimize(buffer[4]);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FileReadBlockImage);

void BM_PeerPreadBlock(benchmark::State& state) {
  TzvBenchDiskFile disk;
  const int fd = ::open(disk.Path.c_str(), O_RDONLY);
  const std::vector<uint32_t> blocks = RandomBlocks(kFileBlocks - 1);
  std::vector<uint8_t> buffer(4096);
  std::size_t i = 0;
  for (auto _ : state) {
    if (::pread(fd, buffer.data(), 4096, off_t(blocks[i++ & 4095]) * 4096) != 4096) std::abort();
    benchmark::DoNotOptimize(buffer[4]);
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PeerPreadBlock);
ZV_BENCH_PEER(BM_FileReadBlockImage, BM_PeerPreadBlock);

// 256 cached blocks queued in a scattered order, sorted and written by one flush; per block.
void BM_FileFlush256(benchmark::State& state) {
  TzvBenchDiskFile disk;
  std::vector<TzvReadOnlyBlock*> blocks;
  for (uint32_t n = 1; n <= 256; ++n) {
    TzvReleaseMethod release;
    PzvBlock b = disk.BM->GetBlock(disk.File.get(), nullptr, (n * 37) % 256 + 3, false, release);
    release(b);
    disk.BM->Lock();
    blocks.push_back(disk.BM->bmFindBlock(disk.File.get(), (n * 37) % 256 + 3));
    disk.BM->Unlock();
  }
  for (auto _ : state) {
    for (TzvReadOnlyBlock* b : blocks)
      disk.File->WriteBlock(b);
    disk.File->PrepareFlushFile();
    disk.File->FlushFile(false, nullptr);
  }
  state.SetItemsProcessed(state.iterations() * 256);
}
BENCHMARK(BM_FileFlush256);

void BM_PeerPwrite256(benchmark::State& state) {
  TzvBenchDiskFile disk;
  const int fd = ::open(disk.Path.c_str(), O_WRONLY);
  // One image per block, as the cache holds them.
  std::vector<std::vector<uint8_t>> images(256, std::vector<uint8_t>(4096, 0));
  for (uint32_t n = 0; n < 256; ++n)
    zvSetBlockThisBlock(images[n].data(), n + 3);
  for (auto _ : state) {
    for (uint32_t n = 0; n < 256; ++n)
      if (::pwrite(fd, images[n].data(), 4096, off_t(n + 3) * 4096) != 4096) std::abort();
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations() * 256);
}
BENCHMARK(BM_PeerPwrite256);
ZV_BENCH_PEER(BM_FileFlush256, BM_PeerPwrite256);

// ---- the replacement pass ---------------------------------------------------------------------------------------------

// A disk file whose blocks are produced on read (zeros with their own number), so every miss loads an image.
class TzvEvictBenchFile : public TzvBenchFile {
public:
  explicit TzvEvictBenchFile(TzvBufferManager* aBM) : TzvBenchFile(aBM) { fiAttributes = TzvFileAttributes(); }
};

// Reads cycling over 4 times as many blocks as the mapped budget holds: every read is a miss that loads an image
// and makes the pass evict the least recently used one.
void BM_CacheEvictingReads(benchmark::State& state) {
  zvStorageStart();
  TzvBufferManager bm(u"/tmp");
  TzvEvictBenchFile file(&bm);
  bm.SetMaxPages(TzvCacheBlockState::cbsMapped, 0, 128);
  bm.SetMaxPages(TzvCacheBlockState::cbsMapped, 1, 128);
  uint32_t n = 0;
  for (auto _ : state) {
    TzvReleaseMethod release;
    PzvBlock b = bm.GetBlock(&file, nullptr, 1 + (n++ & 1023), false, release);
    benchmark::DoNotOptimize(b[8]);
    release(b);
  }
  bm.RemoveFile(&file);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CacheEvictingReads);

// The peer: an LRU list with a hash index under a mutex; a miss frees the oldest image and fills a new one.
void BM_PeerLruEvictingReads(benchmark::State& state) {
  struct TzvEntry {
    uint32_t Number;
    std::unique_ptr<uint8_t[]> Image;
  };
  std::list<TzvEntry> lru;
  std::unordered_map<uint32_t, std::list<TzvEntry>::iterator> index;
  std::mutex lock;
  uint32_t n = 0;
  for (auto _ : state) {
    const uint32_t number = 1 + (n++ & 1023);
    std::lock_guard<std::mutex> guard(lock);
    auto it = index.find(number);
    if (it != index.end()) {
      lru.splice(lru.end(), lru, it->second);
    } else {
      if (lru.size() >= 256) {
        index.erase(lru.front().Number);
        lru.pop_front();
      }
      TzvEntry e{number, std::make_unique<uint8_t[]>(4096)};
      std::memset(e.Image.get(), 0, 4096);
      zvSetBlockThisBlock(e.Image.get(), number);
      lru.push_back(std::move(e));
      index[number] = std::prev(lru.end());
    }
    benchmark::DoNotOptimize(lru.back().Image[8]);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PeerLruEvictingReads);
ZV_BENCH_PEER(BM_CacheEvictingReads, BM_PeerLruEvictingReads);

} // namespace
