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
// from wrapping quickly.
//
// Find never reads the object: it only compares the id against the id the slot holds, so any 32-bit value is safe to
// look up. It is lock-free (two loads of the slot's id around the load of the object pointer); Allocate and Release
// take one mutex. The pointer Find answers is valid only as long as the caller otherwise keeps the object alive (the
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

template <class T, unsigned SlotBits = 20> class TzvHandleTable {
  static_assert(SlotBits >= 4 && SlotBits <= 28, "a handle needs room for slot and generation");

public:
  static constexpr unsigned zvhSlotBits = SlotBits;
  static constexpr unsigned zvhGenerationBits = 32 - SlotBits;
  static constexpr uint32_t zvhSlotMask = (uint32_t(1) << SlotBits) - 1;
  static constexpr uint32_t zvhGenerationMask = (uint32_t(1) << (32 - SlotBits)) - 1;
  // Slot field 0 is reserved for "no handle".
  static constexpr uint32_t zvhCapacity = zvhSlotMask;

  TzvHandleTable() = default;
  TzvHandleTable(const TzvHandleTable&) = delete;
  TzvHandleTable& operator=(const TzvHandleTable&) = delete;
  // Frees the slot pages; the objects are not the table's.
  ~TzvHandleTable() {
    for (auto& p : fPages)
      delete[] p.load(std::memory_order_relaxed);
  }

  // Issues a new handle for aObject (not nil). Raises EzvHandleTableFull when all slots are in use.
  TzvHandle Allocate(T* aObject) {
    std::lock_guard<std::mutex> lock(fLock);
    uint32_t index;
    if (fFreeHead != kNoSlot) {
      index = fFreeHead;
      TzvSlot& s = SlotAt(index);
      fFreeHead = s.sNextFree;
      if (fFreeHead == kNoSlot) fFreeTail = kNoSlot;
    } else {
      index = fHigh.load(std::memory_order_relaxed);
      if (index >= zvhCapacity) zvRaiseHandleTableFull(zvhCapacity);
      auto& page = fPages[index >> kPageShift];
      if (page.load(std::memory_order_relaxed) == nullptr)
        page.store(new TzvSlot[kPageSize], std::memory_order_release);
      fHigh.store(index + 1, std::memory_order_release);
    }
    TzvSlot& s = SlotAt(index);
    TzvHandle id = (s.sGeneration << SlotBits) | (index + 1);
    s.sObject.store(aObject, std::memory_order_release);
    s.sId.store(id, std::memory_order_release);
    ++fCount;
    return id;
  }

  // Withdraws aId: true when it was live (its slot is freed and its generation moves on), false for 0, stale or
  // unknown ids (nothing changes).
  bool Release(TzvHandle aId) {
    uint32_t index;
    if (!Decode(aId, index)) return false;
    std::lock_guard<std::mutex> lock(fLock);
    TzvSlot& s = SlotAt(index);
    if (s.sId.load(std::memory_order_relaxed) != aId) return false;
    s.sId.store(0, std::memory_order_release);
    s.sObject.store(nullptr, std::memory_order_release);
    s.sGeneration = (s.sGeneration + 1) & zvhGenerationMask;
    s.sNextFree = kNoSlot;
    if (fFreeTail == kNoSlot)
      fFreeHead = index;
    else
      SlotAt(fFreeTail).sNextFree = index;
    fFreeTail = index;
    --fCount;
    return true;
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
    std::lock_guard<std::mutex> lock(fLock);
    return fCount;
  }

  static constexpr uint32_t SlotOf(TzvHandle aId) noexcept { return aId & zvhSlotMask; }
  static constexpr uint32_t GenerationOf(TzvHandle aId) noexcept { return aId >> SlotBits; }

private:
  static constexpr unsigned kPageShift = SlotBits < 10 ? SlotBits : 10;
  static constexpr uint32_t kPageSize = uint32_t(1) << kPageShift;
  static constexpr uint32_t kPageCount = (zvhCapacity + kPageSize - 1) / kPageSize;
  static constexpr uint32_t kNoSlot = 0xFFFFFFFFu;

  struct TzvSlot {
    std::atomic<TzvHandle> sId{0}; // the live id of the slot, 0 while free
    std::atomic<T*> sObject{nullptr};
    uint32_t sGeneration = 0;     // generation of the next id (under fLock)
    uint32_t sNextFree = kNoSlot; // free queue link (under fLock)
  };

  // Slot index of a handle that could be live; false for 0 and slots never issued.
  bool Decode(TzvHandle aId, uint32_t& aIndex) const noexcept {
    uint32_t slot = aId & zvhSlotMask;
    if (slot == 0) return false;
    aIndex = slot - 1;
    return aIndex < fHigh.load(std::memory_order_acquire);
  }
  TzvSlot& SlotAt(uint32_t aIndex) const noexcept {
    return fPages[aIndex >> kPageShift].load(std::memory_order_acquire)[aIndex & (kPageSize - 1)];
  }

  mutable std::mutex fLock;
  // Pages are created on demand and never move, so lock-free readers may index them.
  mutable std::atomic<TzvSlot*> fPages[kPageCount] = {};
  std::atomic<uint32_t> fHigh{0}; // slots ever issued
  uint32_t fFreeHead = kNoSlot;
  uint32_t fFreeTail = kNoSlot;
  uint32_t fCount = 0;
};
