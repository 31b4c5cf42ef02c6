// Hot paths of the foundation layer: allocation and pools, the lock-free list, the padlock and the read/write
// portal, typed values on a memory stream, the ELF hash, ordinal comparators and collation comparison.
// Every benchmark prepares its data before the timed loop; only the operation named in its title is timed.
// Memory, padlock and portal benchmarks run their standard peers here too (glibc malloc, std::mutex,
// std::shared_mutex) and the program prints the ratios at the end.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "zvllLockedFuncs.h"
#include "zvllMemoryManager.h"
#include "zvllStreams.h"
#include "zvllStringList.h"
#include "zvllSync.h"
#include "zvllSyncPortal.h"
#include "zvllUtils.h"
#include "zvllWideStringList.h"
#include "zvBenchPeers.h"

namespace {

// ---- zvGetMem family and pools ---------------------------------------------------------------------------------

void BM_GetMemFree(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    void* p = zvGetMem(size);
    benchmark::DoNotOptimize(p);
    zvFreeMemDirect(p);
  }
}
BENCHMARK(BM_GetMemFree)->Arg(16)->Arg(256)->Arg(4096)->Arg(65536);

void BM_GetMemFreeMem(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    void* p = zvGetMem(size);
    benchmark::DoNotOptimize(p);
    zvFreeMem(p);
  }
}
BENCHMARK(BM_GetMemFreeMem)->Arg(16)->Arg(256)->Arg(4096)->Arg(65536);

void BM_MallocFree(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    void* p = std::malloc(size);
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
}
BENCHMARK(BM_MallocFree)->Arg(16)->Arg(256)->Arg(4096)->Arg(65536);
ZV_BENCH_PEER(BM_GetMemFree, BM_MallocFree);
ZV_BENCH_PEER(BM_GetMemFreeMem, BM_MallocFree);

void BM_GetZeroMemFree(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    void* p = zvGetZeroMem(size);
    benchmark::DoNotOptimize(p);
    zvFreeMemDirect(p);
  }
}
BENCHMARK(BM_GetZeroMemFree)->Arg(16)->Arg(256)->Arg(4096);

void BM_CallocFree(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    void* p = std::calloc(1, size);
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
}
BENCHMARK(BM_CallocFree)->Arg(16)->Arg(256)->Arg(4096);
ZV_BENCH_PEER(BM_GetZeroMemFree, BM_CallocFree);

// One block grown in four steps (16 -> 64 -> 256 -> 1024 bytes), then freed.
void BM_ReallocMemGrow(benchmark::State& state) {
  for (auto _ : state) {
    uint8_t* p = nullptr;
    zvReallocMem(p, 16);
    zvReallocMem(p, 64);
    zvReallocMem(p, 256);
    zvReallocMem(p, 1024);
    benchmark::DoNotOptimize(p);
    zvFreeMem(p);
  }
}
BENCHMARK(BM_ReallocMemGrow);

void BM_ReallocGrow(benchmark::State& state) {
  for (auto _ : state) {
    void* p = std::realloc(nullptr, 16);
    p = std::realloc(p, 64);
    p = std::realloc(p, 256);
    p = std::realloc(p, 1024);
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
}
BENCHMARK(BM_ReallocGrow);
ZV_BENCH_PEER(BM_ReallocMemGrow, BM_ReallocGrow);

void BM_MemoryPoolAllocDispose(benchmark::State& state) {
  const TzvMemoryPool pool = zvGetPool(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    void* p = pool.Alloc();
    benchmark::DoNotOptimize(p);
    pool.DisposeDirect(p);
  }
}
BENCHMARK(BM_MemoryPoolAllocDispose)->Arg(24)->Arg(128);

// Block pool of size code 0 (4 KB blocks).
void BM_BlockPoolAllocDispose(benchmark::State& state) {
  TzvBlockPool* pool = zvCommittedBlockPool(0);
  // The first block maps the pool's memory; keep that out of the figures.
  zvBlockPoolDispose(pool, zvBlockPoolAlloc(pool));
  for (auto _ : state) {
    void* p = zvBlockPoolAlloc(pool);
    benchmark::DoNotOptimize(p);
    zvBlockPoolDispose(pool, p);
  }
}
BENCHMARK(BM_BlockPoolAllocDispose);

// ---- lock-free list --------------------------------------------------------------------------------------------

void BM_SListPushPop(benchmark::State& state) {
  TzvListHead head;
  InitSListHead(head);
  TzvListEntry entry{};
  for (auto _ : state) {
    LockedPushEntrySList(head, &entry);
    TzvListEntry* e = LockedPopEntrySList(head);
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_SListPushPop);

// Several threads on one head. Every thread pushes the entry it holds and pops one (maybe another thread's), so
// each thread holds exactly one entry between iterations and the list is empty at the end. Head and entries are
// static: an entry must stay readable while another thread may still pop.
TzvListHead gSharedHead{};
std::array<TzvListEntry, 64> gSharedEntries{};

void BM_SListPushPopShared(benchmark::State& state) {
  if (state.thread_index() == 0) InitSListHead(gSharedHead);
  TzvListEntry* held = &gSharedEntries[static_cast<std::size_t>(state.thread_index())];
  for (auto _ : state) {
    LockedPushEntrySList(gSharedHead, held);
    TzvListEntry* e;
    // Another thread may have taken the last entry between our push and pop; it pushes one back soon.
    while ((e = LockedPopEntrySList(gSharedHead)) == nullptr) {
    }
    held = e;
    benchmark::DoNotOptimize(held);
  }
}
BENCHMARK(BM_SListPushPopShared)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

// ---- padlock ---------------------------------------------------------------------------------------------------

// Both locks live on the heap, as the padlocks of the server's objects do.
void BM_PadlockUncontended(benchmark::State& state) {
  auto lock = std::make_unique<TzvPadlock>(state.range(0) != 0);
  for (auto _ : state) {
    lock->Lock();
    benchmark::ClobberMemory();
    lock->Unlock();
  }
}
BENCHMARK(BM_PadlockUncontended)->ArgName("fast")->Arg(0)->Arg(1);

void BM_StdMutexUncontended(benchmark::State& state) {
  auto lock = std::make_unique<std::mutex>();
  for (auto _ : state) {
    lock->lock();
    benchmark::ClobberMemory();
    lock->unlock();
  }
}
BENCHMARK(BM_StdMutexUncontended);
ZV_BENCH_PEER(BM_PadlockUncontended, BM_StdMutexUncontended);

// Kept alive for the whole program: the threads of a run share them.
TzvPadlock& SharedPadlock() {
  static TzvPadlock* lock = new TzvPadlock(true);
  return *lock;
}
int64_t gPadlockCounter = 0;

void BM_PadlockShared(benchmark::State& state) {
  TzvPadlock& lock = SharedPadlock();
  for (auto _ : state) {
    TzvPadlockGuard guard(lock);
    ++gPadlockCounter;
    benchmark::DoNotOptimize(gPadlockCounter);
  }
}
BENCHMARK(BM_PadlockShared)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

std::mutex gStdMutex;
int64_t gStdMutexCounter = 0;

void BM_StdMutexShared(benchmark::State& state) {
  for (auto _ : state) {
    std::lock_guard<std::mutex> guard(gStdMutex);
    ++gStdMutexCounter;
    benchmark::DoNotOptimize(gStdMutexCounter);
  }
}
BENCHMARK(BM_StdMutexShared)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();
ZV_BENCH_PEER(BM_PadlockShared, BM_StdMutexShared);

// ---- read/write portal -----------------------------------------------------------------------------------------

void BM_PortalReadUncontended(benchmark::State& state) {
  TzvInternalReadWritePortal portal;
  for (auto _ : state) {
    portal.BeginRead();
    benchmark::ClobberMemory();
    portal.EndRead();
  }
}
BENCHMARK(BM_PortalReadUncontended);

void BM_PortalNestedReadUncontended(benchmark::State& state) {
  TzvInternalReadWritePortal portal;
  portal.BeginRead();
  for (auto _ : state) {
    portal.BeginRead();
    benchmark::ClobberMemory();
    portal.EndRead();
  }
  portal.EndRead();
}
BENCHMARK(BM_PortalNestedReadUncontended);

void BM_PortalWriteUncontended(benchmark::State& state) {
  TzvInternalReadWritePortal portal;
  for (auto _ : state) {
    bool unchanged = portal.BeginWrite();
    benchmark::DoNotOptimize(unchanged);
    portal.EndWrite();
  }
}
BENCHMARK(BM_PortalWriteUncontended);

void BM_SharedMutexReadUncontended(benchmark::State& state) {
  std::shared_mutex lock;
  for (auto _ : state) {
    lock.lock_shared();
    benchmark::ClobberMemory();
    lock.unlock_shared();
  }
}
BENCHMARK(BM_SharedMutexReadUncontended);
ZV_BENCH_PEER(BM_PortalReadUncontended, BM_SharedMutexReadUncontended);

void BM_SharedMutexWriteUncontended(benchmark::State& state) {
  std::shared_mutex lock;
  for (auto _ : state) {
    lock.lock();
    benchmark::ClobberMemory();
    lock.unlock();
  }
}
BENCHMARK(BM_SharedMutexWriteUncontended);
ZV_BENCH_PEER(BM_PortalWriteUncontended, BM_SharedMutexWriteUncontended);

TzvInternalReadWritePortal& SharedPortal() {
  static TzvInternalReadWritePortal* portal = new TzvInternalReadWritePortal();
  return *portal;
}
int64_t gPortalValue = 0;

// Readers only: every thread enters and leaves as a reader.
void BM_PortalReadShared(benchmark::State& state) {
  TzvInternalReadWritePortal& portal = SharedPortal();
  for (auto _ : state) {
    portal.BeginRead();
    benchmark::DoNotOptimize(gPortalValue);
    portal.EndRead();
  }
}
BENCHMARK(BM_PortalReadShared)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

// Writers only: every thread enters and leaves as the writer and changes the guarded value.
void BM_PortalWriteShared(benchmark::State& state) {
  TzvInternalReadWritePortal& portal = SharedPortal();
  for (auto _ : state) {
    portal.BeginWrite();
    ++gPortalValue;
    portal.EndWrite();
  }
}
BENCHMARK(BM_PortalWriteShared)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

std::shared_mutex gSharedMutex;
int64_t gSharedMutexValue = 0;

void BM_SharedMutexReadShared(benchmark::State& state) {
  for (auto _ : state) {
    std::shared_lock<std::shared_mutex> guard(gSharedMutex);
    benchmark::DoNotOptimize(gSharedMutexValue);
  }
}
BENCHMARK(BM_SharedMutexReadShared)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();
ZV_BENCH_PEER(BM_PortalReadShared, BM_SharedMutexReadShared);

void BM_SharedMutexWriteShared(benchmark::State& state) {
  for (auto _ : state) {
    std::unique_lock<std::shared_mutex> guard(gSharedMutex);
    ++gSharedMutexValue;
  }
}
BENCHMARK(BM_SharedMutexWriteShared)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();
ZV_BENCH_PEER(BM_PortalWriteShared, BM_SharedMutexWriteShared);

// Mostly readers: one entry in 16 is a write that changes the guarded value.
void BM_PortalMixedShared(benchmark::State& state) {
  TzvInternalReadWritePortal& portal = SharedPortal();
  uint32_t n = 0;
  for (auto _ : state) {
    if ((++n & 15u) == 0) {
      portal.BeginWrite();
      ++gPortalValue;
      portal.EndWrite();
    } else {
      portal.BeginRead();
      benchmark::DoNotOptimize(gPortalValue);
      portal.EndRead();
    }
  }
}
BENCHMARK(BM_PortalMixedShared)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

void BM_SharedMutexMixedShared(benchmark::State& state) {
  uint32_t n = 0;
  for (auto _ : state) {
    if ((++n & 15u) == 0) {
      std::unique_lock<std::shared_mutex> guard(gSharedMutex);
      ++gSharedMutexValue;
    } else {
      std::shared_lock<std::shared_mutex> guard(gSharedMutex);
      benchmark::DoNotOptimize(gSharedMutexValue);
    }
  }
}
BENCHMARK(BM_SharedMutexMixedShared)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();
ZV_BENCH_PEER(BM_PortalMixedShared, BM_SharedMutexMixedShared);

// ---- typed values on a memory stream ---------------------------------------------------------------------------

// One record of typed values as the dictionary stream writes them: a list with integers of each width, a 64-bit
// integer, a Boolean, a double and two short texts.
constexpr int32_t zvRecordsPerRound = 256;
constexpr int32_t zvValuesPerRecord = 8;

void WriteRecord(TzvWriter& aWriter, int32_t i, const TzvString& aName, const TzvString& aDesc) {
  aWriter.WriteListBegin();
  aWriter.WriteInteger(i & 0x7F);
  aWriter.WriteInteger(int32_t{1000} + i);
  aWriter.WriteInteger(int32_t{100000} * i);
  aWriter.WriteInteger(int64_t{1} << 40 | i);
  aWriter.WriteBoolean((i & 1) != 0);
  aWriter.WriteDouble(i * 0.25);
  aWriter.WriteString(aName);
  aWriter.WriteString(aDesc);
  aWriter.WriteListEnd();
}

void BM_WriterTypedValues(benchmark::State& state) {
  const TzvString name = u"CustomerName";
  const TzvString desc = u"Name of the customer \u00E0 la carte";
  TzvMemoryStream stream;
  // Grow the stream once so that the timed rounds only overwrite committed memory.
  {
    TzvWriter writer(stream);
    for (int32_t i = 0; i < zvRecordsPerRound; ++i)
      WriteRecord(writer, i, name, desc);
    writer.FlushBuffer();
  }
  for (auto _ : state) {
    stream.SetPosition(0);
    TzvWriter writer(stream);
    for (int32_t i = 0; i < zvRecordsPerRound; ++i)
      WriteRecord(writer, i, name, desc);
    writer.FlushBuffer();
  }
  benchmark::DoNotOptimize(stream.Memory());
  state.SetItemsProcessed(state.iterations() * zvRecordsPerRound * zvValuesPerRecord);
  state.SetBytesProcessed(state.iterations() * stream.GetSize());
}
BENCHMARK(BM_WriterTypedValues);

void BM_ReaderTypedValues(benchmark::State& state) {
  const TzvString name = u"CustomerName";
  const TzvString desc = u"Name of the customer \u00E0 la carte";
  TzvMemoryStream stream;
  {
    TzvWriter writer(stream);
    for (int32_t i = 0; i < zvRecordsPerRound; ++i)
      WriteRecord(writer, i, name, desc);
    writer.FlushBuffer();
  }
  for (auto _ : state) {
    stream.SetPosition(0);
    TzvReader reader(stream);
    for (int32_t i = 0; i < zvRecordsPerRound; ++i) {
      reader.ReadListBegin();
      benchmark::DoNotOptimize(reader.ReadInteger());
      benchmark::DoNotOptimize(reader.ReadInteger());
      benchmark::DoNotOptimize(reader.ReadInteger());
      benchmark::DoNotOptimize(reader.ReadInt64());
      benchmark::DoNotOptimize(reader.ReadBoolean());
      benchmark::DoNotOptimize(reader.ReadDouble());
      TzvString s1 = reader.ReadString();
      TzvString s2 = reader.ReadString();
      benchmark::DoNotOptimize(s1.data());
      benchmark::DoNotOptimize(s2.data());
      reader.ReadListEnd();
    }
  }
  state.SetItemsProcessed(state.iterations() * zvRecordsPerRound * zvValuesPerRecord);
  state.SetBytesProcessed(state.iterations() * stream.GetSize());
}
BENCHMARK(BM_ReaderTypedValues);

// ---- ELF hash and ordinal comparators --------------------------------------------------------------------------

void BM_ELFHashBytes(benchmark::State& state) {
  std::vector<uint8_t> data(static_cast<std::size_t>(state.range(0)));
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<uint8_t>(i * 31 + 7);
  for (auto _ : state) {
    uint32_t h = zvCalcELFHash(data.data(), data.size());
    benchmark::DoNotOptimize(h);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ELFHashBytes)->Arg(16)->Arg(256)->Arg(4096);

// A field name as the name hash of a fields descriptor sees it.
void BM_ELFHashString(benchmark::State& state) {
  const TzvString name = u"customer_last_name";
  for (auto _ : state) {
    uint32_t h = zvCalcStrELFHash(name);
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(BM_ELFHashString);

// Two strings of 32 code units differing in the last one only, so the whole length is compared.
TzvString OrdinalLeft() {
  return u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdeX";
}
TzvString OrdinalRight() {
  return u"abcdefghijklmnopqrstuvwxyzABCDEY";
}

void BM_CompareStrOrdinal(benchmark::State& state) {
  const TzvString a = OrdinalLeft(), b = a.substr(0, 31) + u"Y";
  for (auto _ : state) {
    int32_t r = zvCompareStrOrdinal(a, b);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CompareStrOrdinal);

void BM_CompareTextOrdinal(benchmark::State& state) {
  const TzvString a = OrdinalLeft(), b = OrdinalRight();
  for (auto _ : state) {
    int32_t r = zvCompareTextOrdinal(a, b);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CompareTextOrdinal);

void BM_StrLICompW(benchmark::State& state) {
  const TzvString a = OrdinalLeft(), b = OrdinalRight();
  for (auto _ : state) {
    int r = zvStrLICompW(a.c_str(), b.c_str(), a.size());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_StrLICompW);

void BM_CmpShStrUC(benchmark::State& state) {
  const std::string a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdeX", b = "abcdefghijklmnopqrstuvwxyzABCDEY";
  for (auto _ : state) {
    int r = zvCmpShStrUC(a, b, 255);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CmpShStrUC);

void BM_CmpBytes(benchmark::State& state) {
  std::vector<uint8_t> a(static_cast<std::size_t>(state.range(0)), 0x5A), b = a;
  b.back() = 0x5B;
  for (auto _ : state) {
    int r = zvCmpBytes(a.data(), b.data(), a.size());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CmpBytes)->Arg(16)->Arg(256);

// ---- collation -------------------------------------------------------------------------------------------------

// Accented text, equal but for case and the spelling of sharp s up to the last character, so the collator walks
// the whole of it.
TzvString CollationLeft() {
  return u"M\u00FCller-L\u00FCdenscheidt, Stra\u00DFe 12a";
}
TzvString CollationRight() {
  return u"M\u00DCLLER-L\u00DCDENSCHEIDT, STRASSE 12b";
}

void BM_CmpStrUC(benchmark::State& state) {
  const TzvString a = CollationLeft(), b = CollationRight();
  benchmark::DoNotOptimize(zvCmpStrUC(a, b)); // builds the thread's collator
  for (auto _ : state) {
    int r = zvCmpStrUC(a, b);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CmpStrUC);

void BM_CmpStr(benchmark::State& state) {
  const TzvString a = CollationLeft(), b = CollationRight();
  benchmark::DoNotOptimize(zvCmpStr(a, b));
  for (auto _ : state) {
    int r = zvCmpStr(a, b);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CmpStr);

// The comparer the key engines use: collation of a fixed locale (0x0409) with NORM_IGNORECASE.
void BM_CollationComparer(benchmark::State& state) {
  const TzvWideStringComparerRef comparer = zvNew<TzvWideStringCompareStringWComparer>(0x0409u, 1u);
  const TzvWideString a = CollationLeft(), b = CollationRight();
  for (auto _ : state) {
    int r = comparer->Compare(a, b);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CollationComparer);

} // namespace
