// Shared helpers of the pooled memory manager: the region layer through which every address-space call goes, the
// heap-status counters and the manager's own never-freed tables.
//
// The region layer is a table of functions over zvplVirtualMemory. Tests install a layer that refuses on request
// (address space running out) or that reports a smaller address space; the manager never calls the platform
// directly. Memory that may sit on a lock-free list is never unmapped or protected while the process runs: pages
// are given back with Discard (MADV_DONTNEED), which keeps them readable.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct TzvmmRegionLayer {
  // Reserves aSize bytes of inaccessible address space whose start is a multiple of aAlignment; nil on failure.
  void* (*Reserve)(std::size_t aSize, std::size_t aAlignment) noexcept;
  // Makes a reserved range readable and writable.
  bool (*Commit)(void* aAddress, std::size_t aSize) noexcept;
  // Drops the pages of a committed range; it stays readable and reads as zeros.
  bool (*Discard)(void* aAddress, std::size_t aSize) noexcept;
  // Gives a whole reservation back to the system.
  bool (*Release)(void* aAddress, std::size_t aSize) noexcept;
  // Bytes of address space the process may use (0: ask the system's memory status).
  uint64_t AddressSpace;
};

// The layer in use, and the one over the platform.
extern TzvmmRegionLayer zvmmRegion;
const TzvmmRegionLayer& zvmmPlatformRegionLayer() noexcept;

// Installs a layer and answers the previous one (tests only; not while other threads use the manager's slow paths).
TzvmmRegionLayer zvmmSetRegionLayer(const TzvmmRegionLayer& aLayer) noexcept;

// The user address space in bytes: the layer's figure or the system's.
uint64_t zvmmAddressSpace() noexcept;

// Heap-status counters, changed with atomic additions.
struct TzvmmCounters {
  std::atomic<uint64_t> AddressSpace{0};
  std::atomic<uint64_t> Committed{0};
  std::atomic<uint64_t> Overhead{0};
  std::atomic<uint64_t> LargeAllocated{0}; // requested bytes of large blocks (pool items count per pool)
};
extern TzvmmCounters zvmmCounters;

// Committed, zero-filled pages for the manager's own tables, never given back. nil when the system refuses.
void* zvAllocateUnfreeable(std::size_t aSize) noexcept;
