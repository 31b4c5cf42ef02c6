// The pooled memory manager against glibc malloc/free/realloc, in one binary, on the same workloads: small blocks
// (8 - 1,024 bytes) and medium ones (4 - 32 KB) allocated in batches and freed, a buffer grown by reallocation, and
// blocks freed on another thread than the one that allocated them; with 1 and 4 threads. After the runs a table
// gives, per workload, pooled throughput divided by glibc throughput (above 1: the pooled manager is faster).
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "zvllMemoryManagerImpl.h"

namespace {

struct Backend {
  void* (*Get)(std::size_t);
  void (*Free)(void*);
  void* (*Realloc)(void*, std::size_t);
};

void* PooledGet(std::size_t aSize) {
  return zvPooledMemoryManagerTable().GetMem(aSize);
}
void PooledFree(void* aP) {
  zvPooledMemoryManagerTable().FreeMem(aP);
}
void* PooledRealloc(void* aP, std::size_t aSize) {
  return zvPooledMemoryManagerTable().ReallocMem(aP, aSize);
}
void* GlibcGet(std::size_t aSize) {
  return std::malloc(aSize);
}
void GlibcFree(void* aP) {
  std::free(aP);
}
void* GlibcRealloc(void* aP, std::size_t aSize) {
  return std::realloc(aP, aSize);
}

const Backend kPooled{PooledGet, PooledFree, PooledRealloc};
const Backend kGlibc{GlibcGet, GlibcFree, GlibcRealloc};

// Sizes drawn once from a fixed generator, the same for both backends.
std::vector<std::size_t> Sizes(std::size_t aLow, std::size_t aHigh, int aCount, uint32_t aSeed) {
  std::vector<std::size_t> sizes;
  for (int i = 0; i < aCount; ++i) {
    aSeed = aSeed * 1103515245u + 12345u;
    sizes.push_back(aLow + (aSeed >> 8) % (aHigh - aLow + 1));
  }
  return sizes;
}

template <const Backend& B> void Batch(benchmark::State& state, std::size_t aLow, std::size_t aHigh, int aBatch) {
  const std::vector<std::size_t> sizes = Sizes(aLow, aHigh, aBatch, 77u + state.thread_index());
  std::vector<void*> blocks(sizes.size());
  for (auto _ : state) {
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      blocks[i] = B.Get(sizes[i]);
      *static_cast<char*>(blocks[i]) = 1;
    }
    for (std::size_t i = sizes.size(); i-- > 0;) // freed in another order than taken
      B.Free(blocks[(i * 7) % sizes.size()]);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(sizes.size()));
}

template <const Backend& B> void BM_Small(benchmark::State& state) {
  Batch<B>(state, 8, 1024, 64);
}
template <const Backend& B> void BM_Medium(benchmark::State& state) {
  Batch<B>(state, 4096, 32768, 16);
}

// A buffer grown from 16 bytes to 256 KB by a quarter and 16 bytes at a time.
template <const Backend& B> void BM_ReallocGrow(benchmark::State& state) {
  int64_t steps = 0;
  for (auto _ : state) {
    void* p = nullptr;
    for (std::size_t size = 16; size < 262144; size += size / 4 + 16) {
      p = B.Realloc(p, size);
      static_cast<char*>(p)[size - 1] = 1;
      ++steps;
    }
    B.Free(p);
  }
  state.SetItemsProcessed(steps);
}

// Pairs of threads: the even one allocates 64 blocks and hands the batch over, the odd one frees what it gets.
constexpr int kMaxThreads = 8;
constexpr int kRing = 64;
struct alignas(64) Mailbox {
  std::atomic<void**> Batch{nullptr};
};
Mailbox gMail[kMaxThreads / 2];

template <const Backend& B> void BM_CrossThreadFree(benchmark::State& state) {
  Mailbox& box = gMail[state.thread_index() / 2];
  const bool producer = state.thread_index() % 2 == 0;
  const std::vector<std::size_t> sizes = Sizes(8, 1024, kRing, 99u);
  std::vector<void*> own(kRing);
  std::vector<std::vector<void*>> batches(2, std::vector<void*>(kRing));
  int which = 0;
  int64_t items = 0;
  for (auto _ : state) {
    if (producer) {
      std::vector<void*>& batch = batches[which];
      for (int i = 0; i < kRing; ++i)
        batch[i] = B.Get(sizes[i]);
      void** expected = nullptr;
      if (box.Batch.compare_exchange_strong(expected, batch.data())) {
        // The consumer owns that batch now. The next hand-over succeeds only once it has emptied the mailbox,
        // that is, finished with this batch, so the vectors alternate safely.
        which ^= 1;
      } else {
        for (int i = 0; i < kRing; ++i) // nobody took the last one yet: free here
          B.Free(batch[i]);
      }
      items += kRing;
    } else {
      void** batch = box.Batch.load(std::memory_order_acquire);
      if (batch != nullptr) {
        for (int i = 0; i < kRing; ++i)
          B.Free(batch[i]);
        box.Batch.store(nullptr, std::memory_order_release);
        items += kRing;
      }
    }
  }
  if (producer) {
    // Whatever is still in the mailbox when the run ends.
    void** left = box.Batch.exchange(nullptr);
    if (left != nullptr)
      for (int i = 0; i < kRing; ++i)
        B.Free(left[i]);
  }
  state.SetItemsProcessed(items);
}

#define ZV_BOTH(name, ...)                                                                                              \
  BENCHMARK_TEMPLATE(name, kGlibc)->Name(#name "/glibc")->UseRealTime() __VA_ARGS__;                                   \
  BENCHMARK_TEMPLATE(name, kPooled)->Name(#name "/pooled")->UseRealTime() __VA_ARGS__

ZV_BOTH(BM_Small, ->Threads(1)->Threads(4));
ZV_BOTH(BM_Medium, ->Threads(1)->Threads(4));
ZV_BOTH(BM_ReallocGrow, ->Threads(1)->Threads(4));
ZV_BOTH(BM_CrossThreadFree, ->Threads(2)->Threads(4));

// Collects items per second per run and prints pooled / glibc per workload after the usual console output.
class RatioReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& aRuns) override {
    ConsoleReporter::ReportRuns(aRuns);
    for (const Run& run : aRuns) {
      auto it = run.counters.find("items_per_second");
      if (it == run.counters.end()) continue;
      std::string name = run.benchmark_name();
      for (const char* backend : {"/glibc", "/pooled"}) {
        std::size_t at = name.find(backend);
        if (at == std::string::npos) continue;
        std::string workload = name.substr(0, at) + name.substr(at + std::string(backend).size());
        fRates[workload][backend[1] == 'g' ? 0 : 1] = it->second.value;
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-48s %14s %14s %8s\n", "workload", "glibc items/s", "pooled items/s", "ratio");
    for (const auto& [workload, rates] : fRates)
      if (rates[0] > 0 && rates[1] > 0)
        std::printf("%-48s %14.4g %14.4g %8.2f\n", workload.c_str(), rates[0], rates[1], rates[1] / rates[0]);
  }

private:
  std::map<std::string, std::array<double, 2>> fRates;
};

} // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
