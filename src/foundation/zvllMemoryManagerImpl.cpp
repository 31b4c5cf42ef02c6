#include "zvllMemoryManagerImpl.h"

#include <dlfcn.h>
#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "zvmmBlockManager.h"
#include "zvmmChunkManager.h"
#include "zvmmCleanup.h"
#include "zvmmItemManager.h"
#include "zvmmUtils.h"
#include "zvplVirtualMemory.h"

namespace {

constinit TzvBlockPool gCommittedPools[zvBlockPoolCount] = {{0, zvBlockPoolBlockSize(0)}, {1, zvBlockPoolBlockSize(1)},
                                                            {2, zvBlockPoolBlockSize(2)}, {3, zvBlockPoolBlockSize(3)},
                                                            {4, zvBlockPoolBlockSize(4)}, {5, zvBlockPoolBlockSize(5)}};

// Never in use: there is no emergency reserve behind malloc and mmap.
constinit TzvListHead gNoEmergency{};

constinit std::atomic<uint64_t> gAddrSpace{0};
constinit std::atomic<uint64_t> gCommitted{0};
constinit std::atomic<uint64_t> gAllocated{0};
constinit std::atomic<int32_t> gModules{0};

// --- GetMem, FreeMem, ReallocMem ------------------------------------------------------------------------------------

void* GetMem(std::size_t aSize) noexcept {
  if (aSize == 0) return nullptr;
  void* p = std::malloc(aSize);
  if (p != nullptr) gAllocated.fetch_add(malloc_usable_size(p), std::memory_order_relaxed);
  return p;
}

int32_t FreeMem(void* aP) noexcept {
  if (aP == nullptr) return 1;
  gAllocated.fetch_sub(malloc_usable_size(aP), std::memory_order_relaxed);
  std::free(aP);
  return 0;
}

void* ReallocMem(void* aP, std::size_t aSize) noexcept {
  if (aP == nullptr) return GetMem(aSize);
  // realloc to 0 would free the block while answering nil, which callers read as "nothing changed".
  if (aSize == 0) return nullptr;
  std::size_t oldSize = malloc_usable_size(aP);
  void* p = std::realloc(aP, aSize);
  if (p != nullptr) {
    gAllocated.fetch_sub(oldSize, std::memory_order_relaxed);
    gAllocated.fetch_add(malloc_usable_size(p), std::memory_order_relaxed);
  }
  return p;
}

std::size_t GetAllocSize(void*) noexcept {
  return 0;
}

// The status record from the four counters; the free fields are 0.
void FillHeapStatus(TzvHeapStatus& aStatus, uint64_t aAddressSpace, uint64_t aCommitted, uint64_t aAllocated,
                    uint64_t aOverhead) noexcept {
  aStatus = TzvHeapStatus{};
  aStatus.TotalAddrSpace = aAddressSpace;
  aStatus.TotalCommitted = aCommitted;
  aStatus.TotalUncommitted = aAddressSpace > aCommitted ? aAddressSpace - aCommitted : 0;
  aStatus.TotalAllocated = aAllocated;
  aStatus.Overhead = aOverhead;
}

void GetHeapStatus(TzvHeapStatus& aStatus) noexcept {
  FillHeapStatus(aStatus, gAddrSpace.load(std::memory_order_relaxed), gCommitted.load(std::memory_order_relaxed),
                 gAllocated.load(std::memory_order_relaxed), 0);
}

// --- item pools: the handle is the item size raised to a multiple of 8 ----------------------------------------------

std::uintptr_t GetPool(std::size_t aItemSize) noexcept {
  if (aItemSize > SIZE_MAX - 7) return 0;
  return (aItemSize + 7) & ~std::size_t{7};
}

void* MemoryPoolAlloc(std::uintptr_t aPool) noexcept {
  return GetMem(aPool);
}

int32_t MemoryPoolDispose(std::uintptr_t, void* aItem) noexcept {
  return FreeMem(aItem);
}

// --- block pools ----------------------------------------------------------------------------------------------------
// Every block ever mapped stays mapped; a disposed block waits on its pool's free list for reuse. The registry
// tells live, free and foreign addresses apart, so a second dispose is refused.

struct TBlockState {
  TzvBlockPool* Pool;
  bool InUse;
  bool Discarded; // pages given back by a cleanup while free
};

struct TRegistry {
  std::mutex Lock;
  std::unordered_map<void*, TBlockState> Blocks;
  std::vector<void*> Free[zvBlockPoolCount];
  std::size_t Mapped[zvBlockPoolCount] = {};
};

// Never destroyed: blocks may still be disposed while the process shuts down.
TRegistry& Registry() {
  static TRegistry* registry = new TRegistry;
  return *registry;
}

bool IsCommittedPool(const TzvBlockPool* aPool) noexcept {
  for (const TzvBlockPool& pool : gCommittedPools)
    if (&pool == aPool) return true;
  return false;
}

void* BlockPoolCommittedAlloc(TzvBlockPool* aPool) noexcept {
  if (!IsCommittedPool(aPool)) return nullptr;
  TRegistry& reg = Registry();
  {
    std::lock_guard<std::mutex> guard(reg.Lock);
    std::vector<void*>& free = reg.Free[aPool->SizeCode];
    if (!free.empty()) {
      void* block = free.back();
      free.pop_back();
      TBlockState& state = reg.Blocks.find(block)->second;
      state.InUse = true;
      if (state.Discarded) {
        state.Discarded = false;
        gCommitted.fetch_add(aPool->BlockSize, std::memory_order_relaxed);
      }
      return block;
    }
  }
  void* block = zvplAllocateAlignedBlock(aPool->BlockSize);
  if (block == nullptr) return nullptr;
  try {
    std::lock_guard<std::mutex> guard(reg.Lock);
    // The free list can hold every block of the pool, so a dispose never needs to allocate.
    std::vector<void*>& free = reg.Free[aPool->SizeCode];
    std::size_t& mapped = reg.Mapped[aPool->SizeCode];
    if (free.capacity() < mapped + 1) free.reserve(std::max<std::size_t>(16, 2 * free.capacity()));
    reg.Blocks.emplace(block, TBlockState{aPool, true, false});
    ++mapped;
  } catch (const std::bad_alloc&) {
    zvplFreeAlignedBlock(block, aPool->BlockSize); // never handed out, so no list can hold it
    return nullptr;
  }
  gAddrSpace.fetch_add(aPool->BlockSize, std::memory_order_relaxed);
  gCommitted.fetch_add(aPool->BlockSize, std::memory_order_relaxed);
  return block;
}

bool BlockPoolCommittedDispose(TzvBlockPool* aPool, void* aBlock) noexcept {
  if (aBlock == nullptr || !IsCommittedPool(aPool)) return false;
  TRegistry& reg = Registry();
  std::lock_guard<std::mutex> guard(reg.Lock);
  auto it = reg.Blocks.find(aBlock);
  if (it == reg.Blocks.end() || it->second.Pool != aPool || !it->second.InUse) return false;
  it->second.InUse = false;
  reg.Free[aPool->SizeCode].push_back(aBlock); // capacity was reserved when the block was mapped
  return true;
}

void* BlockPoolPhysicalAlloc(TzvBlockPool*) noexcept {
  return nullptr;
}

bool BlockPoolPhysicalDispose(TzvBlockPool*, void*) noexcept {
  return false;
}

// --- mapable blocks: the handle is the address of a committed block -------------------------------------------------

TzvMapableBlockHandle MapableBlockAllocate(int32_t aSizeCode) noexcept {
  if (aSizeCode < 0 || aSizeCode >= zvBlockPoolCount) return 0;
  return reinterpret_cast<TzvMapableBlockHandle>(BlockPoolCommittedAlloc(&gCommittedPools[aSizeCode]));
}

bool MapableBlockDispose(TzvMapableBlockHandle aHandle) noexcept {
  void* block = reinterpret_cast<void*>(aHandle);
  TzvBlockPool* pool = nullptr;
  {
    TRegistry& reg = Registry();
    std::lock_guard<std::mutex> guard(reg.Lock);
    auto it = reg.Blocks.find(block);
    if (it == reg.Blocks.end()) return false;
    pool = it->second.Pool;
  }
  return BlockPoolCommittedDispose(pool, block);
}

void* MapableBlockLock(TzvMapableBlockHandle aHandle) noexcept {
  return reinterpret_cast<void*>(aHandle);
}

bool MapableBlockUnlock(TzvMapableBlockHandle aHandle, void* aAddress) noexcept {
  return aHandle != 0 && reinterpret_cast<void*>(aHandle) == aAddress;
}

// --- manager-wide ---------------------------------------------------------------------------------------------------

int32_t AddRef() noexcept {
  return gModules.fetch_add(1) + 1;
}

int32_t Release() noexcept {
  return gModules.fetch_sub(1) - 1;
}

// Gives the pages of every free block back to the system; the blocks stay mapped and readable (as zeros).
void ForceCleanup() noexcept {
  TRegistry& reg = Registry();
  std::lock_guard<std::mutex> guard(reg.Lock);
  for (std::vector<void*>& free : reg.Free)
    for (void* block : free) {
      TBlockState& state = reg.Blocks[block];
      if (state.Discarded || !zvplReset(block, state.Pool->BlockSize)) continue;
      state.Discarded = true;
      gCommitted.fetch_sub(state.Pool->BlockSize, std::memory_order_relaxed);
    }
}

constexpr TzvMemoryManagerTable kInterimTable{
    .GetMem = GetMem,
    .FreeMem = FreeMem,
    .ReallocMem = ReallocMem,
    .GetPool = GetPool,
    .GetAllocSize = GetAllocSize,
    .GetHeapStatus = GetHeapStatus,
    .CommittedBlockPools = {&gCommittedPools[0], &gCommittedPools[1], &gCommittedPools[2], &gCommittedPools[3],
                            &gCommittedPools[4], &gCommittedPools[5]},
    .ZeroRegion = nullptr, // filled on first use: the mapping is made at run time
    .PhysicalBlockPools = {},
    .BlockPoolCommittedAlloc = BlockPoolCommittedAlloc,
    .BlockPoolCommittedDispose = BlockPoolCommittedDispose,
    .BlockPoolPhysicalAlloc = BlockPoolPhysicalAlloc,
    .BlockPoolPhysicalDispose = BlockPoolPhysicalDispose,
    .MemoryPoolAlloc = MemoryPoolAlloc,
    .MemoryPoolDispose = MemoryPoolDispose,
    .AWEAvailable = 0,
    .AWESupported = 0,
    .MapableBlockAllocate = MapableBlockAllocate,
    .MapableBlockDispose = MapableBlockDispose,
    .MapableBlockLock = MapableBlockLock,
    .MapableBlockUnlock = MapableBlockUnlock,
    .AddRef = AddRef,
    .Release = Release,
    .MapableBlocksLock = nullptr,
    .MapableBlocksUnlock = nullptr,
    .ForceCleanup = ForceCleanup,
    .CommittedEmergencyIndicator = &gNoEmergency,
    .PhysicalEmergencyIndicator = &gNoEmergency,
    .PhysicalEmergency = nullptr,
};

// --- the pooled manager ---------------------------------------------------------------------------------------------
// GetMem, FreeMem and ReallocMem are the item manager's; block pools are the committed block manager's. Blocks
// handed out through the block-pool entries count as address space and committed memory while they are out. Pool
// handles (GetPool), the module count and GetAllocSize are the same as the interim backend's.

void* PooledPoolAlloc(std::uintptr_t aPool) noexcept {
  return zvmmGetMem(aPool);
}

int32_t PooledPoolDispose(std::uintptr_t, void* aItem) noexcept {
  return zvmmFreeMem(aItem);
}

void PooledHeapStatus(TzvHeapStatus& aStatus) noexcept {
  FillHeapStatus(aStatus, zvmmCounters.AddressSpace.load(std::memory_order_relaxed),
                 zvmmCounters.Committed.load(std::memory_order_relaxed), zvmmAllocatedBytes(),
                 zvmmCounters.Overhead.load(std::memory_order_relaxed));
}

void* PooledBlockAlloc(TzvBlockPool* aPool) noexcept {
  void* block = zvCommittedBlockAllocateByType(aPool);
  if (block != nullptr) {
    zvmmCounters.AddressSpace.fetch_add(aPool->BlockSize, std::memory_order_relaxed);
    zvmmCounters.Committed.fetch_add(aPool->BlockSize, std::memory_order_relaxed);
    zvmmStartCleanupThread();
  }
  return block;
}

bool PooledBlockDispose(TzvBlockPool* aPool, void* aBlock) noexcept {
  if (!zvCommittedBlockDisposeByType(aPool, aBlock)) return false;
  zvmmCounters.AddressSpace.fetch_sub(aPool->BlockSize, std::memory_order_relaxed);
  zvmmCounters.Committed.fetch_sub(aPool->BlockSize, std::memory_order_relaxed);
  return true;
}

TzvMapableBlockHandle PooledMapableAllocate(int32_t aSizeCode) noexcept {
  if (aSizeCode < 0 || aSizeCode >= zvBlockPoolCount) return 0;
  return reinterpret_cast<TzvMapableBlockHandle>(PooledBlockAlloc(&zvCommittedBlockPools[aSizeCode]));
}

bool PooledMapableDispose(TzvMapableBlockHandle aHandle) noexcept {
  void* block = reinterpret_cast<void*>(aHandle);
  TzvBlockPool* pool = zvmmBlockOwner(block);
  return pool != nullptr && PooledBlockDispose(pool, block);
}

void PooledForceCleanup() noexcept {
  zvmmForceCleanup();
}

// Runs before the chunk manager touches its emergency reserve.
void BeforeEmergency() noexcept {
  zvmmForceCleanup();
}

void OnGrow() {
  zvmmStartCleanupThread();
}

constexpr TzvMemoryManagerTable MakePooledTable() {
  TzvMemoryManagerTable t = kInterimTable;
  t.GetMem = zvmmGetMem;
  t.FreeMem = zvmmFreeMem;
  t.ReallocMem = zvmmReallocMem;
  t.GetHeapStatus = PooledHeapStatus;
  for (int32_t i = 0; i < zvBlockPoolCount; ++i)
    t.CommittedBlockPools[i] = &zvCommittedBlockPools[i];
  t.BlockPoolCommittedAlloc = PooledBlockAlloc;
  t.BlockPoolCommittedDispose = PooledBlockDispose;
  t.MemoryPoolAlloc = PooledPoolAlloc;
  t.MemoryPoolDispose = PooledPoolDispose;
  t.MapableBlockAllocate = PooledMapableAllocate;
  t.MapableBlockDispose = PooledMapableDispose;
  t.ForceCleanup = PooledForceCleanup;
  t.CommittedEmergencyIndicator = &zvmmCommittedEmergencyInUse;
  t.PhysicalEmergencyIndicator = &zvmmPhysicalEmergencyInUse;
  return t;
}

constexpr TzvMemoryManagerTable kPooledTable = MakePooledTable();

// Wires the pooled manager's own hooks once (before main; allocation before that works, the cleanup thread then
// starts with the next growth).
struct TPooledStart {
  TPooledStart() noexcept {
    zvmmOnGrow.store(OnGrow, std::memory_order_release);
    zvmmSetBeforeEmergencyHook(BeforeEmergency);
  }
};
TPooledStart gPooledStart;

} // namespace

const TzvMemoryManagerTable& zvPooledMemoryManagerTable() noexcept {
  static const TzvMemoryManagerTable table = [] {
    TzvMemoryManagerTable t = kPooledTable;
    t.ZeroRegion = zvplZeroRegion();
    return t;
  }();
  return table;
}

const TzvMemoryManagerTable& zvInterimMemoryManagerTable() noexcept {
  static const TzvMemoryManagerTable table = [] {
    TzvMemoryManagerTable t = kInterimTable;
    t.ZeroRegion = zvplZeroRegion();
    return t;
  }();
  return table;
}

#if defined(ZV_REPLACE_MM) && !defined(ZV_SANITIZE)
// Keeps the global operator new/delete replacement in every program that links the library.
extern const int zvReplacementMemoryManagerLinked;
extern const int* const zvKeepReplacementMemoryManager;
const int* const zvKeepReplacementMemoryManager = &zvReplacementMemoryManagerLinked;
#endif

#if defined(ZV_SANITIZE)
// Under the sanitizers every block comes from malloc, so they see each one; the pooled manager is reached only
// through zvPooledMemoryManagerTable (its own tests).
constinit TzvMemoryManagerTable zvMemoryManagerTable = kInterimTable;

const TzvMemoryManagerTable& zvMemoryManagerInstanceTable() noexcept {
  return zvInterimMemoryManagerTable();
}
#else
// Constant-initialised with the pooled manager's entries, so allocation works from the first static constructor of
// any unit on and no block of another backend can ever reach the pooled FreeMem.
constinit TzvMemoryManagerTable zvMemoryManagerTable = kPooledTable;

const TzvMemoryManagerTable& zvMemoryManagerInstanceTable() noexcept {
  return zvPooledMemoryManagerTable();
}
#endif

// --- diagnostic hooks -----------------------------------------------------------------------------------------------

namespace {

TzvMemoryHooks gHooks{};
TzvMemoryManagerTable gUnhooked{}; // the operations the hooked entries wrap

void* HookedGetMem(std::size_t aSize) noexcept {
  gHooks.BeforeGetMem(&aSize);
  void* p = gUnhooked.GetMem(aSize);
  gHooks.AfterGetMem(aSize, p);
  return p;
}

int32_t HookedFreeMem(void* aP) noexcept {
  gHooks.BeforeFreeMem(aP);
  return gUnhooked.FreeMem(aP);
}

void* HookedReallocMem(void* aP, std::size_t aSize) noexcept {
  gHooks.BeforeReallocMem(&aP, &aSize);
  void* p = gUnhooked.ReallocMem(aP, aSize);
  gHooks.AfterReallocMem(p);
  return p;
}

std::uintptr_t HookedGetPool(std::size_t aItemSize) noexcept {
  gHooks.BeforeGetPool(aItemSize);
  return gUnhooked.GetPool(aItemSize);
}

std::size_t HookedGetAllocSize(void* aP) noexcept {
  gHooks.BeforeGetAllocSize(aP);
  std::size_t answer = gUnhooked.GetAllocSize(aP);
  gHooks.AfterGetAllocSize(aP, answer);
  return answer;
}

void* HookedCommittedAlloc(TzvBlockPool* aPool) noexcept {
  void* block = gUnhooked.BlockPoolCommittedAlloc(aPool);
  gHooks.AfterBlockPoolCommittedAlloc(aPool, block);
  return block;
}

bool HookedCommittedDispose(TzvBlockPool* aPool, void* aBlock) noexcept {
  if (aBlock != nullptr) gHooks.BeforeBlockPoolCommittedDispose(aPool, aBlock);
  return gUnhooked.BlockPoolCommittedDispose(aPool, aBlock);
}

void* HookedPhysicalAlloc(TzvBlockPool* aPool) noexcept {
  void* block = gUnhooked.BlockPoolPhysicalAlloc(aPool);
  gHooks.AfterBlockPoolPhysicalAlloc(aPool, block);
  return block;
}

bool HookedPhysicalDispose(TzvBlockPool* aPool, void* aBlock) noexcept {
  if (aBlock != nullptr) gHooks.BeforeBlockPoolPhysicalDispose(aPool, aBlock);
  return gUnhooked.BlockPoolPhysicalDispose(aPool, aBlock);
}

void* HookedMemoryPoolAlloc(std::uintptr_t aPool) noexcept {
  void* item = gUnhooked.MemoryPoolAlloc(aPool);
  gHooks.AfterMemoryPoolAlloc(aPool, item);
  return item;
}

int32_t HookedMemoryPoolDispose(std::uintptr_t aPool, void* aItem) noexcept {
  if (aItem != nullptr) gHooks.BeforeMemoryPoolDispose(aPool, aItem);
  return gUnhooked.MemoryPoolDispose(aPool, aItem);
}

template <class F> bool Resolve(F& aEntry, TzvHookResolver aResolver, void* aContext, const char* aName) {
  aEntry = reinterpret_cast<F>(aResolver(aContext, aName));
  return aEntry != nullptr;
}

void* ResolveFromLibrary(void* aLibrary, const char* aName) {
  return dlsym(aLibrary, aName);
}

} // namespace

bool zvInstallMemoryHooks(TzvHookResolver aResolver, void* aContext) {
  TzvMemoryHooks h{};
  bool all =
      Resolve(h.BeforeGetMem, aResolver, aContext, "BeforeGetMem") &&
      Resolve(h.AfterGetMem, aResolver, aContext, "AfterGetMem") &&
      Resolve(h.BeforeFreeMem, aResolver, aContext, "BeforeFreeMem") &&
      Resolve(h.BeforeReallocMem, aResolver, aContext, "BeforeReallocMem") &&
      Resolve(h.AfterReallocMem, aResolver, aContext, "AfterReallocMem") &&
      Resolve(h.BeforeGetAllocSize, aResolver, aContext, "BeforeGetAllocSize") &&
      Resolve(h.AfterGetAllocSize, aResolver, aContext, "AfterGetAllocSize") &&
      Resolve(h.AfterBlockPoolCommittedAlloc, aResolver, aContext, "AfterBlockPoolCommittedAlloc") &&
      Resolve(h.BeforeBlockPoolCommittedDispose, aResolver, aContext, "BeforeBlockPoolCommittedDispose") &&
      Resolve(h.AfterBlockPoolCommittedLargeAlloc, aResolver, aContext, "AfterBlockPoolCommittedLargeAlloc") &&
      Resolve(h.BeforeBlockPoolCommittedLargeDispose, aResolver, aContext, "BeforeBlockPoolCommittedLargeDispose") &&
      Resolve(h.AfterBlockPoolPhysicalAlloc, aResolver, aContext, "AfterBlockPoolPhysicalAlloc") &&
      Resolve(h.BeforeBlockPoolPhysicalDispose, aResolver, aContext, "BeforeBlockPoolPhysicalDispose") &&
      Resolve(h.BeforeGetPool, aResolver, aContext, "BeforeGetPool") &&
      Resolve(h.AfterMemoryPoolAlloc, aResolver, aContext, "AfterMemoryPoolAlloc") &&
      Resolve(h.BeforeMemoryPoolDispose, aResolver, aContext, "BeforeMemoryPoolDispose");
  if (!all) return false;
  gHooks = h;
  gUnhooked = zvMemoryManagerInstanceTable();
  TzvMemoryManagerTable t = gUnhooked;
  t.GetMem = HookedGetMem;
  t.FreeMem = HookedFreeMem;
  t.ReallocMem = HookedReallocMem;
  t.GetPool = HookedGetPool;
  t.GetAllocSize = HookedGetAllocSize;
  t.BlockPoolCommittedAlloc = HookedCommittedAlloc;
  t.BlockPoolCommittedDispose = HookedCommittedDispose;
  t.BlockPoolPhysicalAlloc = HookedPhysicalAlloc;
  t.BlockPoolPhysicalDispose = HookedPhysicalDispose;
  t.MemoryPoolAlloc = HookedMemoryPoolAlloc;
  t.MemoryPoolDispose = HookedMemoryPoolDispose;
  zvBindMemoryManager(t);
  return true;
}

bool zvLoadMemoryHookLibrary(const std::string& aAbsolutePath) {
  if (aAbsolutePath.empty() || aAbsolutePath.front() != '/') return false;
  void* library = dlopen(aAbsolutePath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return false;
  if (!zvInstallMemoryHooks(ResolveFromLibrary, library)) {
    dlclose(library);
    return false;
  }
  return true; // stays loaded: its hooks are called until the process ends
}

void zvRemoveMemoryHooks() noexcept {
  zvBindMemoryManager(zvMemoryManagerInstanceTable());
}
