// Handle table: the ids the server hands to clients (components, sessions, engine objects, notifiers) are 32-bit
// handles of a slot and a generation, never addresses.
//
//   bit 31 ............ SlotBits | SlotBits-1 ........ 0
//        generation (32-SlotBits)  |  slot index + 1
//
// With the default split of 20 slot bits there are up to 1,048,575 live handles per table and 4,096 generations per
// slot. The slot field is the slot's index plus one, so 0 is never issued. Releasing a handle moves its slot's
// generation on, so the released id (and every earlier id of that slot) is refused until the generation comes round
// again; freed slots are reused oldest-first, which spreads reuse over all free slots and keeps a slot's generation
// from wrapping quickly. A handle may also be withheld: refused as a released one, but its slot stays out of the
// free queue with its generation, so the owner can make the very same id live again (Restore) or give the slot up
// (ReleaseWithheld). An object that ends a life and begins the next under one id uses it; nobody else gets that slot
// meanwhile.
//
// Find never reads the object: it only compares the id against the id the slot holds, so any 32-bit value is safe to
// look up. It is lock-free (two loads of the slot's id around the load of the object pointer); Allocate and Release
// take the mutex of one shard. A table of one shard (the default) reuses freed slots strictly oldest-first; a table of
// several (the engine objects', which every session creates and frees many of per statement) splits the slots into
// runs of eight neighbours (three cache lines of a page aligned to one) dealt round the shards, each shard with its
// own mutex and oldest-first queue, and a thread allocates from its own shard first, so sessions neither queue on one
// mutex nor write the lines of each other's slots. The pointer Find answers is valid only as long as the caller otherwise keeps the object alive (the
// owner releases the handle before destroying the object; a caller racing with that release needs the owner's lock).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "zvllSysUtils.h"

// Raised when every slot of a table is in use.
ZV_DECLARE_EXCEPTION(EzvHandleTableFull, Exception);

using TzvHandle = uint32_t;

// Raises EzvHandleTableFull ("Handle table full (%d handles)").
[[noreturn]] void zvRaiseHandleTableFull(uint32_t aCapacity);

template <class T, unsigned SlotBits = 20, unsigned Shards = 1> class TzvHandleTable {
  static_assert(SlotBits >= 4 && SlotBits <= 28, "a handle needs room for slot and generation");
  static_assert(Shards >= 1 && Shards <= 64, "between 1 and 64 shards");

public:
  static constexpr unsigned zvhSlotBits = SlotBits;
  static constexpr unsigned zvhGenerationBits = 32 - SlotBits;
  static constexpr uint32_t zvhSlotMask = (uint32_t(1) << SlotBits) - 1;
  static constexpr uint32_t zvhGenerationMask = (uint32_t(1) << (32 - SlotBits)) - 1;
  // Slot field 0 is reserved for "no handle".
  static constexpr uint32_t zvhCapacity = zvhSlotMask;

  TzvHandleTable() {
    for (uint32_t s = 0; s < Shards; ++s)
      fShards[s].fNextFresh = s * kRunSlots;
  }
  TzvHandleTable(const TzvHandleTable&) = delete;
  TzvHandleTable& operator=(const TzvHandleTable&) = delete;
  // Frees the slot pages; the objects are not the table's.
  ~TzvHandleTable() {
    for (auto& p : fPages)
      delete reinterpret_cast<TzvPage*>(p.load(std::memory_order_relaxed));
  }

  // Issues a new handle for aObject (not nil). Raises EzvHandleTableFull when all slots are in use. A table of
  // several shards takes the slot from the calling thread's shard and from the others only when that one is full.
  TzvHandle Allocate(T* aObject) {
    const uint32_t first = Shards == 1 ? 0 : ThreadShard();
    for (uint32_t n = 0; n < Shards; ++n) {
      TzvShard& shard = fShards[(first + n) % Shards];
      std::lock_guard<std::mutex> lock(shard.fLock);
      uint32_t index;
      if (shard.fFreeHead != kNoSlot) {
        index = shard.fFreeHead;
        TzvSlot& s = SlotAt(index);
        shard.fFreeHead = s.sNextFree;
        if (shard.fFreeHead == kNoSlot) shard.fFreeTail = kNoSlot;
      } else {
        index = shard.fNextFresh;
        if (index >= zvhCapacity) continue;
        EnsurePage(index);
        shard.fNextFresh = NextFresh(index);
      }
      TzvSlot& s = SlotAt(index);
      TzvHandle id = (s.sGeneration << SlotBits) | (index + 1);
      s.sObject.store(aObject, std::memory_order_release);
      s.sId.store(id, std::memory_order_release);
      ++shard.fCount;
      return id;
    }
    zvRaiseHandleTableFull(zvhCapacity);
  }

  // Withdraws aId: true when it was live (its slot is freed and its generation moves on), false for 0, stale or
  // unknown ids (nothing changes).
  bool Release(TzvHandle aId) {
    return WithLiveSlot(aId, [&](TzvShard& aShard, uint32_t aIndex, TzvSlot& s) {
      s.sGeneration = (s.sGeneration + 1) & zvhGenerationMask;
      Enqueue(aShard, aIndex, s);
    });
  }

  // Withdraws aId as Release does (Find refuses it, Count leaves it out), but keeps its slot: the generation stays
  // and the slot is not queued, so no Allocate issues it until ReleaseWithheld gives it up. Restore makes the same
  // id live again. True when aId was live.
  bool Withhold(TzvHandle aId) {
    return WithLiveSlot(aId, [](TzvShard&, uint32_t, TzvSlot& s) { s.sNextFree = kWithheld; });
  }

  // Makes the withheld aId live again for aObject (not nil); false when aId is not withheld.
  bool Restore(TzvHandle aId, T* aObject) {
    return WithWithheldSlot(aId, [&](TzvShard& aShard, uint32_t, TzvSlot& s) {
      s.sNextFree = kNoSlot;
      s.sObject.store(aObject, std::memory_order_release);
      s.sId.store(aId, std::memory_order_release);
      ++aShard.fCount;
    });
  }

  // Gives a withheld aId's slot up as Release gives up a live one (the generation moves on, the slot is queued);
  // false when aId is not withheld.
  bool ReleaseWithheld(TzvHandle aId) {
    return WithWithheldSlot(aId, [&](TzvShard& aShard, uint32_t aIndex, TzvSlot& s) {
      s.sGeneration = (s.sGeneration + 1) & zvhGenerationMask;
      Enqueue(aShard, aIndex, s);
    });
  }

  // The object behind a live handle, or nil for 0, stale and unknown ids. Never touches the object.
  T* Find(TzvHandle aId) const noexcept {
    uint32_t index;
    if (!Decode(aId, index)) return nullptr;
    const TzvSlot& s = SlotAt(index);
    if (s.sId.load(std::memory_order_acquire) != aId) return nullptr;
    T* obj = s.sObject.load(std::memory_order_acquire);
    // The slot may have been released and reissued between the two loads; the second check sees that.
    if (s.sId.load(std::memory_order_acquire) != aId) return nullptr;
    return obj;
  }

  bool IsValid(TzvHandle aId) const noexcept { return Find(aId) != nullptr; }

  // Number of live handles.
  uint32_t Count() const {
    uint32_t count = 0;
    for (const TzvShard& shard : fShards) {
      std::lock_guard<std::mutex> lock(shard.fLock);
      count += shard.fCount;
    }
    return count;
  }

  static constexpr uint32_t SlotOf(TzvHandle aId) noexcept { return aId & zvhSlotMask; }
  static constexpr uint32_t GenerationOf(TzvHandle aId) noexcept { return aId >> SlotBits; }

private:
  static constexpr unsigned kPageShift = SlotBits < 10 ? SlotBits : 10;
  static constexpr uint32_t kPageSize = uint32_t(1) << kPageShift;
  static constexpr uint32_t kPageCount = (zvhCapacity + kPageSize - 1) / kPageSize;
  static constexpr uint32_t kNoSlot = 0xFFFFFFFFu;
  // sNextFree of a withheld slot (never a slot index: the capacity stays below it).
  static constexpr uint32_t kWithheld = 0xFFFFFFFEu;

  struct TzvSlot {
    std::atomic<TzvHandle> sId{0}; // the live id of the slot, 0 while free
    std::atomic<T*> sObject{nullptr};
    uint32_t sGeneration = 0;     // generation of the next id (under the shard's lock)
    uint32_t sNextFree = kNoSlot; // free queue link, or kWithheld (under the shard's lock)
  };

  // A page of slots on lines of its own (its first slot starts a line), so that a run of slots starts one too.
  struct alignas(64) TzvPage {
    TzvSlot Slots[kPageSize];
  };
  // Shard s owns the runs of kRunSlots neighbouring slots whose run number is s modulo Shards: its own lock, free
  // queue (oldest first) and count, so threads that allocate and release on different shards never meet, not even on
  // a line of slots.
  static constexpr uint32_t kRunSlots = Shards == 1 ? 1 : 8;
  static_assert(Shards == 1 || sizeof(TzvSlot) * kRunSlots % 64 == 0, "a run of slots fills whole lines");
  static_assert(kPageSize % kRunSlots == 0, "a run of slots never straddles two pages");
  static constexpr uint32_t ShardOf(uint32_t aIndex) noexcept { return aIndex / kRunSlots % Shards; }
  // The slot a shard issues fresh after aIndex: the next of the run, else the first of the shard's next run.
  static constexpr uint32_t NextFresh(uint32_t aIndex) noexcept {
    return (aIndex + 1) % kRunSlots != 0 ? aIndex + 1 : aIndex + 1 + kRunSlots * (Shards - 1);
  }

  struct alignas(64) TzvShard {
    mutable std::mutex fLock;
    uint32_t fNextFresh = 0; // the next slot never issued
    uint32_t fFreeHead = kNoSlot;
    uint32_t fFreeTail = kNoSlot;
    uint32_t fCount = 0;
  };

  // Runs aStep(shard, index, slot) under the shard's lock when aId could name a slot and aAccept(slot) holds.
  template <class A, class F> bool WithSlot(TzvHandle aId, A&& aAccept, F&& aStep) {
    uint32_t index;
    if (!Decode(aId, index)) return false;
    TzvShard& shard = fShards[ShardOf(index)];
    std::lock_guard<std::mutex> lock(shard.fLock);
    TzvSlot& s = SlotAt(index);
    if (!aAccept(s)) return false;
    aStep(shard, index, s);
    return true;
  }
  // Withdraws the live aId (Find refuses it from here, Count leaves it out), then aStep.
  template <class F> bool WithLiveSlot(TzvHandle aId, F&& aStep) {
    return WithSlot(
        aId, [aId](const TzvSlot& s) { return s.sId.load(std::memory_order_relaxed) == aId; },
        [&](TzvShard& aShard, uint32_t aIndex, TzvSlot& s) {
          s.sId.store(0, std::memory_order_release);
          s.sObject.store(nullptr, std::memory_order_release);
          --aShard.fCount;
          aStep(aShard, aIndex, s);
        });
  }
  template <class F> bool WithWithheldSlot(TzvHandle aId, F&& aStep) {
    return WithSlot(aId, [aId](const TzvSlot& s) { return IsWithheld(s, aId); }, aStep);
  }
  // aId's slot s is withheld for it: free of any id, out of the free queue, and of aId's generation.
  static bool IsWithheld(const TzvSlot& s, TzvHandle aId) noexcept {
    return s.sNextFree == kWithheld && s.sId.load(std::memory_order_relaxed) == 0 &&
           s.sGeneration == GenerationOf(aId);
  }
  // Queues the freed slot s (index aIndex) behind the shard's oldest free ones.
  void Enqueue(TzvShard& aShard, uint32_t aIndex, TzvSlot& s) noexcept {
    s.sNextFree = kNoSlot;
    if (aShard.fFreeTail == kNoSlot)
      aShard.fFreeHead = aIndex;
    else
      SlotAt(aShard.fFreeTail).sNextFree = aIndex;
    aShard.fFreeTail = aIndex;
  }

  // The shard of the calling thread: threads are dealt round the shards as they first allocate.
  static uint32_t ThreadShard() noexcept {
    static std::atomic<uint32_t> next{0};
    thread_local const uint32_t shard = next.fetch_add(1, std::memory_order_relaxed) % Shards;
    return shard;
  }

  // The page of aIndex exists once this returns (another shard may have made it first).
  void EnsurePage(uint32_t aIndex) {
    auto& page = fPages[aIndex >> kPageShift];
    if (page.load(std::memory_order_acquire) != nullptr) return;
    TzvPage* made = new TzvPage;
    TzvSlot* fresh = made->Slots;
    TzvSlot* expected = nullptr;
    if (!page.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) delete made;
  }

  // Slot index of a handle that could be live; false for 0 and slots whose page was never made.
  bool Decode(TzvHandle aId, uint32_t& aIndex) const noexcept {
    uint32_t slot = aId & zvhSlotMask;
    if (slot == 0) return false;
    aIndex = slot - 1;
    return fPages[aIndex >> kPageShift].load(std::memory_order_acquire) != nullptr;
  }
  TzvSlot& SlotAt(uint32_t aIndex) const noexcept {
    return fPages[aIndex >> kPageShift].load(std::memory_order_acquire)[aIndex & (kPageSize - 1)];
  }

  TzvShard fShards[Shards];
  // Pages are created on demand and never move, so lock-free readers may index them.
  mutable std::atomic<TzvSlot*> fPages[kPageCount] = {};
};
