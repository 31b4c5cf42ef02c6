/*
 * Moves 4 MB chunks between callers, the arenas' bitmaps and the emergency reserve. An allocation
 * tries the committed cache, then the available chunks, then a new arena, and after that the
 * retry, hook and reserve stages. A disposed chunk refills a used reserve entry or stays committed
 * in the cache until zvChunkCleanUp discards its pages and makes it available again. A chunk's bit
 * is cleared before the chunk is committed or discarded, so two threads cannot take the same one.
 */
#include "zvmmChunkManager.h"

#include <new>
#include <thread>

#include "zvmmUtils.h"

constinit TzvmmArena* zvmmArenaByKey[1 << 16] = {};
constinit TzvListHead zvmmCommittedEmergencyInUse{};
constinit TzvListHead zvmmPhysicalEmergencyInUse{};

namespace {

struct TEmergencyEntry {
  // Must stay the first member: the list functions answer the address of Link, which is cast back
  // to the entry.
  TzvListEntry Link;
  void* Chunk;
};

struct TEmergency {
  TzvListHead Reserve;
  TEmergencyEntry Entries[zvmmEmergencyEntries];
};

// Constant initialisation makes this state usable before any dynamic initialiser runs, so static
// constructors may already allocate.
constinit TEmergency gEmergency{};
constinit TzvmmArena* gArenas[zvmmMaxArenas] = {};
constinit std::atomic<int32_t> gArenaCount{0};
constinit std::atomic<int32_t> gState{0}; // 0 not started, 1 starting, 2 running
constinit std::atomic<TzvmmHook> gBeforeEmergency{nullptr};

inline char* ArenaChunkAddress(TzvmmArena* aArena, int32_t aChunk) noexcept {
  return aArena->Base + (static_cast<std::size_t>(aChunk) << zvmmChunkShift);
}

int32_t MaxArenas() noexcept {
  // Whole arenas only, kept between 1 and 4096: 10 GB of address space gives 2, and 1 GB still
  // gives 1.
  uint64_t arenas = zvmmAddressSpace() / zvmmArenaSize;
  if (arenas < 1) arenas = 1;
  return arenas > static_cast<uint64_t>(zvmmMaxArenas) ? zvmmMaxArenas : static_cast<int32_t>(arenas);
}

// Reserves one more arena; false when the address space allows no more or the system refuses.
bool CreateArena() noexcept {
  int32_t count = gArenaCount.load(std::memory_order_acquire);
  if (count >= MaxArenas()) return false;
  if (std::atomic_ref<TzvmmArena*>(gArenas[count]).load(std::memory_order_acquire) != nullptr) {
    gArenaCount.compare_exchange_strong(count, count + 1); // another thread made it; help publish the count
    return true;
  }
  auto* base = static_cast<char*>(zvmmRegion.Reserve(zvmmArenaSize, zvmmArenaSize));
  if (base == nullptr) return false;
  // The reservation is 4 GB aligned, so one key covers the arena; the table's 65536 keys reach
  // addresses below 2^48.
  std::uintptr_t key = reinterpret_cast<std::uintptr_t>(base) >> 32;
  void* meta = key < (1u << 16) ? zvAllocateUnfreeable(sizeof(TzvmmArena)) : nullptr;
  if (meta == nullptr) {
    zvmmRegion.Release(base, zvmmArenaSize);
    return false;
  }
  auto* arena = new (meta) TzvmmArena{};
  arena->Base = base;
  arena->Index = count;
  for (uint32_t& word : arena->Available.Data)
    word = ~0u;
  // Uses plain writes, so it has to run before the stores below make the arena visible to other
  // threads.
  zvBitmapRebuildLevel1(arena->Available);
  for (int32_t i = 0; i < zvmmChunksPerArena; ++i)
    arena->Records[i].Number = static_cast<uint32_t>(i);
  std::atomic_ref<TzvmmArena*>(zvmmArenaByKey[key]).store(arena, std::memory_order_release);
  TzvmmArena* expected = nullptr;
  if (!std::atomic_ref<TzvmmArena*>(gArenas[count]).compare_exchange_strong(expected, arena)) {
    // Lost the slot to another thread: our reservation goes back (its bookkeeping pages stay, unused).
    std::atomic_ref<TzvmmArena*>(zvmmArenaByKey[key]).store(nullptr, std::memory_order_release);
    zvmmRegion.Release(base, zvmmArenaSize);
  }
  // The slot is filled before the count grows, so an index below the count finds an arena. When
  // two threads both saw 3, one fills slot 3 and both try 3 to 4, but the arena is counted once.
  gArenaCount.compare_exchange_strong(count, count + 1);
  return true;
}

// A chunk of some arena's available space, committed; nil when every available chunk failed (they wait in retry).
void* TakeAvailable() noexcept {
  for (int32_t a = gArenaCount.load(std::memory_order_acquire) - 1; a >= 0; --a) {
    TzvmmArena* arena = gArenas[a];
    for (;;) {
      int32_t chunk = zvBitmapResetMSB(arena->Available);
      if (chunk < 0) break;
      char* address = ArenaChunkAddress(arena, chunk);
      if (zvmmRegion.Commit(address, zvmmChunkSize)) return address;
      // Parking the failed chunk outside Available lets this loop move on to the next chunk
      // instead of meeting the same one again.
      zvBitmapSet(arena->Retry, chunk);
    }
  }
  return nullptr;
}

void* TakeCached() noexcept {
  for (int32_t a = gArenaCount.load(std::memory_order_acquire) - 1; a >= 0; --a) {
    TzvmmArena* arena = gArenas[a];
    int32_t chunk = zvBitmapResetMSB(arena->CommittedCache);
    if (chunk >= 0) return ArenaChunkAddress(arena, chunk);
  }
  return nullptr;
}

void* TakeEmergency() noexcept {
  for (;;) {
    auto* entry = reinterpret_cast<TEmergencyEntry*>(LockedPopEntrySList(gEmergency.Reserve));
    if (entry == nullptr) return nullptr;
    // Read before the push below: once the entry is on the in-use list, a disposing thread may pop
    // it and store another chunk in it.
    void* chunk = entry->Chunk;
    LockedPushEntrySList(zvmmCommittedEmergencyInUse, &entry->Link);
    zvmmCounters.AddressSpace.fetch_sub(zvmmChunkSize, std::memory_order_relaxed);
    if (zvmmRegion.Commit(chunk, zvmmChunkSize)) return chunk;
    // This entry's chunk cannot be committed: skip it (it stays off the reserve).
  }
}

bool Start() noexcept {
  if (!CreateArena()) return false;
  // The emergency reserve: five chunks of the first arena held back, reserved but not committed.
  TzvmmArena* arena = gArenas[0];
  for (int32_t i = 0; i < zvmmEmergencyEntries; ++i) {
    // In the fresh arena this takes chunks 1023 down to 1019, so ordinary allocation begins at
    // 1018.
    int32_t chunk = zvBitmapResetMSB(arena->Available);
    if (chunk < 0) break;
    gEmergency.Entries[i].Chunk = ArenaChunkAddress(arena, chunk);
    LockedPushEntrySList(gEmergency.Reserve, &gEmergency.Entries[i].Link);
    zvmmCounters.AddressSpace.fetch_add(zvmmChunkSize, std::memory_order_relaxed);
  }
  return true;
}

} // namespace

bool zvmmChunkManagerStart() noexcept {
  for (;;) {
    int32_t state = gState.load(std::memory_order_acquire);
    if (state == 2) return true;
    if (state == 0 && gState.compare_exchange_strong(state, 1)) {
      bool ok = Start();
      // A failed start goes back to 0, so a later call tries again; storing 2 with release shows
      // the finished arena and reserve to threads that read 2.
      gState.store(ok ? 2 : 0, std::memory_order_release);
      return ok;
    }
    std::this_thread::yield();
  }
}

int32_t zvmmArenaCount() noexcept {
  return gArenaCount.load(std::memory_order_acquire);
}

TzvmmArena* zvmmArena(int32_t aIndex) noexcept {
  return aIndex >= 0 && aIndex < zvmmArenaCount() ? gArenas[aIndex] : nullptr;
}

void* zvChunkAllocateCommitted() noexcept {
  if (!zvmmChunkManagerStart()) return nullptr;
  if (void* chunk = TakeCached()) return chunk;
  for (int32_t attempt = 0;; ++attempt) {
    if (void* chunk = TakeAvailable()) return chunk;
    if (CreateArena()) {
      // Cancels the loop's increment, so the next round searches the new arena at the same stage.
      --attempt; // a fresh arena is not one of the three stages
      continue;
    }
    switch (attempt) {
    case 0: // failed chunks get another chance
      for (int32_t a = zvmmArenaCount() - 1; a >= 0; --a)
        zvBitmapMoveOr(gArenas[a]->Retry, gArenas[a]->Available);
      break;
    case 1: // a forced cleanup may give chunks back
      if (TzvmmHook hook = gBeforeEmergency.load(std::memory_order_acquire)) hook();
      // The hook may have refilled the cache, which the loop itself does not search again; chunks
      // it made available are found by the next round.
      if (void* chunk = TakeCached()) return chunk;
      break;
    default:
      return TakeEmergency();
    }
  }
}

bool zvChunkDisposeCommitted(void* aChunk) noexcept {
  if ((reinterpret_cast<std::uintptr_t>(aChunk) & (zvmmChunkSize - 1)) != 0) return false;
  TzvmmArena* arena = zvmmArenaOf(aChunk);
  if (arena == nullptr) return false;
  int32_t chunk = zvmmChunkIndex(aChunk);
  if (zvSListFirst(zvmmCommittedEmergencyInUse) != nullptr) {
    // The reserve has been used: this chunk refills it.
    auto* entry = reinterpret_cast<TEmergencyEntry*>(LockedPopEntrySList(zvmmCommittedEmergencyInUse));
    // Another thread may have popped the last entry since the check above; the chunk then goes to
    // the cache.
    if (entry != nullptr) {
      if (zvmmRegion.Discard(aChunk, zvmmChunkSize)) {
        entry->Chunk = aChunk;
        LockedPushEntrySList(gEmergency.Reserve, &entry->Link);
        zvmmCounters.AddressSpace.fetch_add(zvmmChunkSize, std::memory_order_relaxed);
      } else {
        // The entry stays in use so that a later disposal can refill it, while this chunk waits in
        // Retry.
        LockedPushEntrySList(zvmmCommittedEmergencyInUse, &entry->Link);
        zvBitmapSet(arena->Retry, chunk);
      }
      return true;
    }
  }
  zvBitmapSet(arena->CommittedCache, chunk);
  return true;
}

void* zvChunkAllocatePhysical() noexcept {
  return nullptr;
}

bool zvChunkDisposePhysical(void*) noexcept {
  return false;
}

void zvChunkCleanUp() noexcept {
  for (int32_t a = zvmmArenaCount() - 1; a >= 0; --a) {
    TzvmmArena* arena = gArenas[a];
    for (int32_t w = zvBitmapDataWords - 1; w >= 0; --w) {
      uint32_t bits = zvBitmapTakeWord(arena->CommittedCache, w);
      uint32_t released = 0;
      while (bits != 0) {
        int32_t b = 31 - __builtin_clz(bits);
        bits &= ~(1u << b);
        if (zvmmRegion.Discard(ArenaChunkAddress(arena, w * 32 + b), zvmmChunkSize)) released |= 1u << b;
      }
      // Set only after the discards, since an allocator could otherwise take a chunk and lose its
      // contents to them. Bit 5 of word 2 is chunk 69.
      if (released != 0) zvBitmapOrWord(arena->Available, w, released);
    }
  }
}

TzvmmHook zvmmSetBeforeEmergencyHook(TzvmmHook aHook) noexcept {
  return gBeforeEmergency.exchange(aHook);
}

int32_t zvmmEmergencyReserveCount() noexcept {
  int32_t n = 0;
  // Walks the links without popping, so the count is exact only while no other thread changes the
  // list.
  for (TzvListEntry* e = zvSListFirst(gEmergency.Reserve); e != nullptr; e = e->leNext)
    ++n;
  return n;
}

void* zvmmEmergencyChunk(int32_t aEntry) noexcept {
  // Answers the chunk last stored in the entry, whichever list the entry is on; nil before the
  // start has filled it.
  return aEntry >= 0 && aEntry < zvmmEmergencyEntries ? gEmergency.Entries[aEntry].Chunk : nullptr;
}
