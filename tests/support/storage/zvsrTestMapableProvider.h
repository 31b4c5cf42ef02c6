// A provider of mapable blocks that switches the physical-page mode on for tests: every block lives in one memfd,
// mapping is mmap and unmapping munmap, and a multi-block map lays the blocks out as one contiguous area. It binds a
// copy of the running memory manager's table with only the physical-page flags and the mapable-block entries
// replaced (GetMem and FreeMem stay the running backend's) and restores it when it ends. All cache memory must be
// freed before that.
#pragma once

#include <atomic>

#include "zvllMemoryManager.h"

class TzvMapableProvider {
public:
  TzvMapableProvider();
  ~TzvMapableProvider();
  TzvMapableProvider(const TzvMapableProvider&) = delete;
  TzvMapableProvider& operator=(const TzvMapableProvider&) = delete;

  // Single-block maps and multi-block maps since the provider started.
  static inline std::atomic<int32_t> Maps{0};
  static inline std::atomic<int32_t> MultiMaps{0};

private:
  TzvMemoryManagerTable fPrevious;
};
