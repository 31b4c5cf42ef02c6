// The allocation interface every unit uses: the zvGetMem family, item pools, block pools, mapable blocks, the zero
// region and the heap status, all reached through one operation table.
//
// The table (TzvMemoryManagerTable) is published by the manager instance (zvllMemoryManagerImpl); this unit calls
// through its bound copy, zvMemoryManagerTable, so every call costs one indirect jump. The instance behind the table
// today is an interim backend on malloc and mmap (so the sanitizers see every block); the pooled manager replaces
// it without changing this interface.
//
// Failures: a failed allocation raises EOutOfMemory, a refused free, dispose or unlock raises EInvalidPointer.
// The table operations themselves never raise; they answer nil or a status.
//
// Functions that take a variable (zvFreeMem, TzvMemoryPool::Dispose, zvBlockPoolDisposeAndNil) take the value out
// of it with one atomic exchange first, so two threads freeing through the same variable free the block once.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "zvllLockedFuncs.h"
#include "zvllSysUtils.h"

// Opaque block pool of one block size; six committed pools exist, size codes 0..5 = 4 KB .. 4 MB.
struct TzvBlockPool;

// Handle of a block that is mapped into the address space by zvMapableBlockLock. Without physical-memory support
// the handle is the address of a committed block of the handle's size code.
using TzvMapableBlockHandle = std::uintptr_t;

inline constexpr int32_t zvBlockPoolCount = 6;
inline constexpr int32_t zvMapableBlocksPerCall = 256;
using TzvMapableBlockHandles = std::array<TzvMapableBlockHandle, zvMapableBlocksPerCall>;

// Block size of a size code (0..5 → 4 KB, 8 KB, 16 KB, 32 KB, 64 KB, 4 MB); 0 for any other code.
constexpr std::size_t zvBlockPoolBlockSize(int32_t aSizeCode) noexcept {
  constexpr std::size_t sizes[zvBlockPoolCount] = {4096, 8192, 16384, 32768, 65536, 4194304};
  return aSizeCode >= 0 && aSizeCode < zvBlockPoolCount ? sizes[aSizeCode] : 0;
}

// Heap status. The counters are 64-bit: 32-bit fields cannot describe a 64-bit address space.
struct TzvHeapStatus {
  uint64_t TotalAddrSpace;   // bytes of address space reserved
  uint64_t TotalUncommitted; // address space minus committed, 0 when committed is not smaller
  uint64_t TotalCommitted;   // bytes committed
  uint64_t TotalAllocated;   // bytes handed out to callers
  uint64_t TotalFree;        // 0
  uint64_t FreeSmall;        // 0
  uint64_t FreeBig;          // 0
  uint64_t Unused;           // 0
  uint64_t Overhead;         // bytes of pool-block headers
  uint64_t HeapErrorCode;    // 0
};

// The manager's operation table, entries in publication order.
struct TzvMemoryManagerTable {
  void* (*GetMem)(std::size_t aSize) noexcept;               // a block of at least aSize bytes, or nil
  int32_t (*FreeMem)(void* aP) noexcept;                     // 0 on success, non-zero when refused
  void* (*ReallocMem)(void* aP, std::size_t aSize) noexcept; // the resized (maybe moved) block, or nil
  std::uintptr_t (*GetPool)(std::size_t aItemSize) noexcept; // a memory pool handle
  std::size_t (*GetAllocSize)(void* aP) noexcept;            // always 0
  void (*GetHeapStatus)(TzvHeapStatus& aStatus) noexcept;    //
  TzvBlockPool* CommittedBlockPools[zvBlockPoolCount];       // size codes 0..5
  const void* ZeroRegion;                                    // 64 KB of read-only zeros (nil: ask the platform)
  TzvBlockPool* PhysicalBlockPools[zvBlockPoolCount];        // nil without physical-memory support
  void* (*BlockPoolCommittedAlloc)(TzvBlockPool* aPool) noexcept;
  bool (*BlockPoolCommittedDispose)(TzvBlockPool* aPool, void* aBlock) noexcept; // true when accepted
  void* (*BlockPoolPhysicalAlloc)(TzvBlockPool* aPool) noexcept;
  bool (*BlockPoolPhysicalDispose)(TzvBlockPool* aPool, void* aBlock) noexcept;
  void* (*MemoryPoolAlloc)(std::uintptr_t aPool) noexcept;
  int32_t (*MemoryPoolDispose)(std::uintptr_t aPool, void* aItem) noexcept; // 0 on success
  int32_t AWEAvailable;                                                     // 32-bit booleans, both 0 here
  int32_t AWESupported;
  TzvMapableBlockHandle (*MapableBlockAllocate)(int32_t aSizeCode) noexcept;          // 0 on failure
  bool (*MapableBlockDispose)(TzvMapableBlockHandle aHandle) noexcept;                // true when accepted
  void* (*MapableBlockLock)(TzvMapableBlockHandle aHandle) noexcept;                  // nil on failure
  bool (*MapableBlockUnlock)(TzvMapableBlockHandle aHandle, void* aAddress) noexcept; // true when accepted
  int32_t (*AddRef)() noexcept;                                                       // modules using the manager
  int32_t (*Release)() noexcept;
  bool (*MapableBlocksLock)(const TzvMapableBlockHandle* aHandles, void** aAddresses, int32_t aCount) noexcept;
  bool (*MapableBlocksUnlock)(const TzvMapableBlockHandle* aHandles, void* const* aAddresses, int32_t aCount) noexcept;
  void (*ForceCleanup)() noexcept;                // full cleanup now; returns when done
  const TzvListHead* CommittedEmergencyIndicator; // non-empty while the committed emergency reserve is in use
  const TzvListHead* PhysicalEmergencyIndicator;
  bool (*PhysicalEmergency)() noexcept; // nil in this configuration
};

// The bound copy of the table; calls go through it.
extern TzvMemoryManagerTable zvMemoryManagerTable;

// Replaces the bound table (whole-process, not thread-safe against concurrent allocation) and answers the previous
// one. Used when a manager instance is installed and by tests that inject failures.
TzvMemoryManagerTable zvBindMemoryManager(const TzvMemoryManagerTable& aTable) noexcept;

// Name of the process's manager-sharing mapping: "__ZorvaMM6__" and the four bytes of the process id, least
// significant first, as upper-case hexadecimal (process id 0x1A2B gives "__ZorvaMM6__2B1A0000").
TzvString zvMemoryManagerMappingName(uint32_t aProcessId);

[[noreturn]] void zvRaiseOutOfMemory();
[[noreturn]] void zvRaiseInvalidPointer();

// --- the zvGetMem family --------------------------------------------------------------------------------------------

// nil for size 0; else a block of at least aSize bytes (16-byte aligned); EOutOfMemory when none is available.
inline void* zvGetMem(std::size_t aSize) {
  if (aSize == 0) return nullptr;
  void* p = zvMemoryManagerTable.GetMem(aSize);
  if (p == nullptr) zvRaiseOutOfMemory();
  return p;
}
template <class T> inline void zvGetMem(T*& aP, std::size_t aSize) {
  aP = static_cast<T*>(zvGetMem(aSize));
}
inline void* zvGetMemLow(std::size_t aSize) {
  return zvGetMem(aSize);
}

// As zvGetMem, the block filled with zeros.
inline void* zvGetZeroMem(std::size_t aSize) {
  void* p = zvGetMem(aSize);
  if (p != nullptr) std::memset(p, 0, aSize);
  return p;
}
template <class T> inline void zvGetZeroMem(T*& aP, std::size_t aSize) {
  aP = static_cast<T*>(zvGetZeroMem(aSize));
}

// Frees aP when not nil; EInvalidPointer when the manager refuses it.
inline void zvFreeMemDirect(void* aP) {
  if (aP != nullptr && zvMemoryManagerTable.FreeMem(aP) != 0) zvRaiseInvalidPointer();
}

// Takes the block out of the variable atomically (the variable is nil afterwards), then frees it.
template <class T> inline void zvFreeMem(T*& aP) {
  if (T* old = zvTakeAndNil(aP)) zvFreeMemDirect(const_cast<void*>(static_cast<const volatile void*>(old)));
}

// A standard-library allocator over zvGetMem / zvFreeMemDirect, for containers whose buffers grow large and are
// made again per use (the pooled manager keeps freed large blocks mapped for a while, so the next buffer of that
// size costs no new mapping and no page faults; the system allocator maps and unmaps such buffers every time).
template <class T> struct TzvMemAllocator {
  using value_type = T;
  TzvMemAllocator() noexcept = default;
  template <class U> TzvMemAllocator(const TzvMemAllocator<U>&) noexcept {}
  T* allocate(std::size_t aCount) { return static_cast<T*>(zvGetMem(aCount * sizeof(T))); }
  void deallocate(T* aP, std::size_t) noexcept { zvMemoryManagerTable.FreeMem(aP); }
  template <class U> bool operator==(const TzvMemAllocator<U>&) const noexcept { return true; }
};

// Resizes the block held in aP. nil and 0: nothing; nil and a size: allocate; size 0: aP becomes nil first, then
// the old block is freed; otherwise the block is resized (maybe moved) and on failure EOutOfMemory is raised with aP
// unchanged.
template <class T> void zvReallocMem(T*& aP, std::size_t aSize) {
  if (aP == nullptr) {
    if (aSize != 0) aP = static_cast<T*>(zvGetMem(aSize));
    return;
  }
  if (aSize == 0) {
    T* old = aP;
    aP = nullptr;
    zvFreeMemDirect(old);
    return;
  }
  void* p = zvMemoryManagerTable.ReallocMem(aP, aSize);
  if (p == nullptr) zvRaiseOutOfMemory();
  aP = static_cast<T*>(p);
}

// The address of a pointer variable of any pointer type, for the address-list form of zvReallocMem.
class TzvPointerVar {
public:
  template <class U> TzvPointerVar(U** aVariable) noexcept : fVariable(static_cast<void*>(aVariable)) {}
  void* Address() const noexcept { return fVariable; }

private:
  void* fVariable;
};

// Applies a block move from aOld to aNew to pointers into the block: when both are not nil, every listed variable
// holding a non-nil value moves by (aNew - aOld); when either is nil, every such variable becomes nil.
void zvRelocatePointers(const void* aOld, const void* aNew, std::initializer_list<TzvPointerVar> aVariables) noexcept;

// zvReallocMem that also keeps pointers into the block valid: when the block's address changed, the listed
// variables are relocated as zvRelocatePointers describes. On failure nothing changes.
template <class T> void zvReallocMem(T*& aP, std::size_t aSize, std::initializer_list<TzvPointerVar> aVariables) {
  const void* old = aP;
  zvReallocMem(aP, aSize);
  if (static_cast<const void*>(aP) != old) zvRelocatePointers(old, aP, aVariables);
}

// --- item pools -----------------------------------------------------------------------------------------------------

// Handle of the pool for one item size, obtained once from zvGetPool. Items of a pool may also be freed with
// zvFreeMem.
class TzvMemoryPool {
public:
  constexpr TzvMemoryPool() noexcept = default;
  constexpr explicit TzvMemoryPool(std::uintptr_t aHandle) noexcept : fHandle(aHandle) {}

  std::uintptr_t Handle() const noexcept { return fHandle; }

  // One item; EOutOfMemory when none can be had.
  void* Alloc() const {
    void* p = zvMemoryManagerTable.MemoryPoolAlloc(fHandle);
    if (p == nullptr) zvRaiseOutOfMemory();
    return p;
  }
  // Frees aItem when not nil; EInvalidPointer when refused.
  void DisposeDirect(void* aItem) const {
    if (aItem != nullptr && zvMemoryManagerTable.MemoryPoolDispose(fHandle, aItem) != 0) zvRaiseInvalidPointer();
  }
  // Takes the item out of the variable atomically, then frees it.
  template <class T> void Dispose(T*& aItem) const {
    if (T* old = zvTakeAndNil(aItem)) DisposeDirect(const_cast<void*>(static_cast<const volatile void*>(old)));
  }

private:
  std::uintptr_t fHandle = 0;
};

// The pool for items of aItemSize bytes.
inline TzvMemoryPool zvGetPool(std::size_t aItemSize) {
  return TzvMemoryPool(zvMemoryManagerTable.GetPool(aItemSize));
}

// --- block pools ----------------------------------------------------------------------------------------------------

// The committed block pool of a size code (0..5); nil for any other code.
TzvBlockPool* zvCommittedBlockPool(int32_t aSizeCode) noexcept;

// A block of the pool's size, aligned to that size; EOutOfMemory when none can be had.
void* zvBlockPoolAlloc(TzvBlockPool* aPool);

// Disposes a block directly; EInvalidPointer when the pool refuses it (foreign, misaligned or already free).
void zvBlockPoolDispose(TzvBlockPool* aPool, void* aBlock);

// Takes the block out of the variable atomically, then disposes it (EInvalidPointer when refused).
template <class T> inline void zvBlockPoolDisposeAndNil(TzvBlockPool* aPool, T*& aBlock) {
  if (T* old = zvTakeAndNil(aBlock))
    zvBlockPoolDispose(aPool, const_cast<void*>(static_cast<const volatile void*>(old)));
}

// --- mapable blocks -------------------------------------------------------------------------------------------------

// A block of size code 0..5; EOutOfMemory on failure.
TzvMapableBlockHandle zvMapableBlockAllocate(int32_t aSizeCode);

// Fills all 256 slots. When allocation k fails, the blocks of slots k-1 .. 0 are disposed (their own failures
// ignored), slots 0 .. k are set to 0 and the allocation failure is raised again.
void zvMapableBlocksAllocate(int32_t aSizeCode, TzvMapableBlockHandles& aHandles);

void zvMapableBlockDispose(TzvMapableBlockHandle aHandle);                // EInvalidPointer when refused
void* zvMapableBlockLock(TzvMapableBlockHandle aHandle);                  // EOutOfMemory on failure
void zvMapableBlockUnlock(TzvMapableBlockHandle aHandle, void* aAddress); // EInvalidPointer when refused

// Lock and unlock several handles at once; only meaningful when zvIsAWEAvailable() is true. Without the table
// entries, lock raises EOutOfMemory and unlock EInvalidPointer.
void zvMapableBlocksLock(const TzvMapableBlockHandle* aHandles, void** aAddresses, int32_t aCount);
void zvMapableBlocksUnlock(const TzvMapableBlockHandle* aHandles, void* const* aAddresses, int32_t aCount);

// --- manager-wide ---------------------------------------------------------------------------------------------------

bool zvIsAWEAvailable() noexcept;
bool zvIsAWESupported() noexcept;
void zvForceCleanup() noexcept;
bool zvPhysicalEmergency() noexcept;
void zvHeapAddRef() noexcept;
void zvHeapRelease() noexcept;
TzvHeapStatus zvGetHeapStatus() noexcept;

// 64 KB (zvZeroRegionSize) of committed, read-only memory that reads as zero.
inline constexpr std::size_t zvZeroRegionSize = 65536;
const void* zvZeroRegion() noexcept;
