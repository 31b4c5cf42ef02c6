// The chunk manager: the lowest layer of the pooled memory manager. It hands out 4 MB chunks of address space to
// the block managers.
//
// The address space is divided into arenas of 1024 chunks of 4 MB (4 GB), each reserved on first need (PROT_NONE,
// 4 GB aligned, so an address finds its arena by its bits above 32) up to the address space the system reports.
// Per arena, cascaded bitmaps indexed by chunk number record what is available (reserved by the arena but not
// handed out), what failed and waits for another try (retry), and which chunks were handed back and are kept
// committed for reuse (committed cache). Chunks go out highest arena first, highest chunk first.
//
// Committing a chunk makes it readable and writable; giving it back (cleanup, emergency reserve) only discards its
// pages, so memory that was once on a lock-free list stays readable for a concurrent pop.
//
// When no chunk can be had the manager tries three things in turn: the retry bitmap is moved back into the
// available one, then the hook set with zvmmSetBeforeEmergencyHook runs (a forced cleanup), then one of the five
// chunks of the emergency reserve is used. The reserve's in-use list is non-empty while that is the case; the next
// chunks handed back refill the reserve first.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "zvllLockedFuncs.h"
#include "zvmmBitmapUtils.h"

struct TzvBlockPool;

inline constexpr std::size_t zvmmChunkSize = std::size_t{4} << 20;
inline constexpr int32_t zvmmChunkShift = 22;
inline constexpr int32_t zvmmChunksPerArena = 1024;
inline constexpr std::size_t zvmmArenaSize = std::size_t{1} << 32;
inline constexpr int32_t zvmmMaxArenas = 4096;                 // 16 TB of chunks
inline constexpr int32_t zvmmEmergencyEntries = 5;

// What a block manager keeps per chunk.
struct TzvmmChunkRecord {
  TzvBlockPool* Owner; // nil while the chunk belongs to no block pool
  uint32_t Number;     // chunk number inside the arena
  uint32_t Reserved;
  TzvCascadedBitmap Free; // free blocks of the owning pool (1 = free)
};

struct TzvmmArena {
  char* Base;
  int32_t Index;
  TzvCascadedBitmap Available;
  TzvCascadedBitmap Retry;
  TzvCascadedBitmap CommittedCache;
  TzvCascadedBitmap PoolChunks[6]; // per committed block pool: chunks with free blocks
  TzvmmChunkRecord Records[zvmmChunksPerArena];
  TzvCascadedBitmap Freed[zvmmChunksPerArena]; // blocks freed since the last block cleanup
  // Blocks a block cleanup found free among those freed before it: their pages go back at the next cleanup when
  // they stayed free all the while (data words only, changed by the cleanup with atomic exchanges).
  uint32_t Idle[zvmmChunksPerArena][zvBitmapDataWords];
};

// Arena lookup by address: nil for an address outside every arena.
extern TzvmmArena* zvmmArenaByKey[1 << 16];
inline TzvmmArena* zvmmArenaOf(const void* aAddress) noexcept {
  std::uintptr_t key = reinterpret_cast<std::uintptr_t>(aAddress) >> 32;
  if (key >= (1u << 16)) return nullptr;
  return std::atomic_ref<TzvmmArena*>(zvmmArenaByKey[key]).load(std::memory_order_acquire);
}
inline int32_t zvmmChunkIndex(const void* aAddress) noexcept {
  return static_cast<int32_t>((reinterpret_cast<std::uintptr_t>(aAddress) >> zvmmChunkShift) & 1023);
}

// Arenas in the order they were made (index 0 first); the count only grows.
int32_t zvmmArenaCount() noexcept;
TzvmmArena* zvmmArena(int32_t aIndex) noexcept;

// A committed 4 MB chunk, or nil when none can be had even from the emergency reserve.
void* zvChunkAllocateCommitted() noexcept;
// Takes a chunk back; false for an address that is not the start of a chunk of an arena.
bool zvChunkDisposeCommitted(void* aChunk) noexcept;
// Physical-page chunks are not supported here: allocation answers nil, disposal false.
void* zvChunkAllocatePhysical() noexcept;
bool zvChunkDisposePhysical(void* aChunk) noexcept;

// Gives every cached chunk back to the address space (its pages discarded).
void zvChunkCleanUp() noexcept;

// The hook run before the emergency reserve is touched (nil: none). Answers the previous hook.
using TzvmmHook = void (*)() noexcept;
TzvmmHook zvmmSetBeforeEmergencyHook(TzvmmHook aHook) noexcept;

// Non-empty while chunks of the emergency reserve are in use; the physical one is always empty.
extern TzvListHead zvmmCommittedEmergencyInUse;
extern TzvListHead zvmmPhysicalEmergencyInUse;
// Number of chunks waiting in the emergency reserve, and the chunk of one reserve entry (tests).
int32_t zvmmEmergencyReserveCount() noexcept;
void* zvmmEmergencyChunk(int32_t aEntry) noexcept;

// Starts the manager's bookkeeping (first arena, emergency reserve); false when no arena can be reserved. Called by
// every allocation path on first use.
bool zvmmChunkManagerStart() noexcept;
