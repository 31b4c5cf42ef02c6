// Atomic 32-bit read-modify-write operations and lock-free singly linked lists (stacks).
//
// Every integer operation takes a plain 32-bit variable and works on it through std::atomic_ref, so the same
// variable may be used by ordinary code when no other thread can see it. All operations are sequentially
// consistent, never block and never allocate.
//
// A lock-free list head is a 16-byte pair (first entry, sequence) changed as one with a 16-byte compare-exchange
// (cmpxchg16b, the build passes -mcx16). In a plain list the sequence counts every push and pop; in a counted list
// its high 16 bits hold the depth and its low 16 bits the counter, both with 16-bit arithmetic. A second hidden
// 32-bit tag in the head changes with every successful exchange, so a head that was popped and pushed back between
// a reader's load and its exchange never compares equal.
//
// Entries must stay readable memory while they are on a list or may still be read by a concurrent pop: a pop reads
// the first entry's leNext before its exchange can fail. Do not return an entry's memory to the system while other
// threads may pop the list it was on.
#pragma once

#include <atomic>
#include <cstdint>

// Takes the pointer out of a variable that other threads may take it from too (the variable forms of the free calls):
// the value found, the variable nil afterwards. A variable found nil is only read: a locked exchange writes its line
// even when it finds nil, and a cursor's teardown frees several parts that were never made, on every statement.
template <class T> [[gnu::always_inline]] inline T* zvTakeAndNil(T*& aVariable) noexcept {
  std::atomic_ref<T*> variable(aVariable);
  if (variable.load(std::memory_order_relaxed) == nullptr) return nullptr;
  return variable.exchange(nullptr);
}

// A count that every session adds to on its hot path and that only statistics (and tests) read as a sum: each thread
// adds on a stripe on a line of its own (16 stripes, taken in turn by the threads as they first count), so that
// counting writes no line the other sessions' counts write too. One count on one line was written by every session at
// every own block fetch and in-place change of the block cache (11 times per point select), and at eight sessions
// those writes were the most expensive instructions of the fetch. The sum is exact once the adding threads are done;
// while they add, a count added on one thread and taken back on another may be seen without the one or the other, so
// nothing but statistics may decide by a sum read meanwhile.
class TzvStripedCount {
public:
  [[gnu::always_inline]] void Add(int64_t aCount = 1) noexcept {
    fStripes[Stripe()].Value.fetch_add(aCount, std::memory_order_relaxed);
  }
  int64_t Sum() const noexcept {
    int64_t sum = 0;
    for (const TStripe& stripe : fStripes) sum += stripe.Value.load(std::memory_order_relaxed);
    return sum;
  }
  // Makes the sum aValue: the first stripe holds it, every other stripe 0. A statistics reset; exact when no thread
  // adds meanwhile (a concurrent add lands before or after it, as it would with one count).
  void Store(int64_t aValue) noexcept {
    fStripes[0].Value.store(aValue, std::memory_order_relaxed);
    for (uint32_t i = 1; i < cStripes; ++i) fStripes[i].Value.store(0, std::memory_order_relaxed);
  }

private:
  static constexpr uint32_t cStripes = 16;
  // 64 bytes apart, so no two stripes share a line, without asking for an alignment: the count is a member of
  // objects made by allocators that do not honour one (TzvObject's operator new).
  struct TStripe {
    std::atomic<int64_t> Value{0};
    char Pad[56];
  };
  static_assert(sizeof(TStripe) == 64);
  // Constant-initialised, so that a thread's later counts read it without a guard.
  static uint32_t Stripe() noexcept {
    static thread_local uint32_t stripe = cStripes;
    if (stripe == cStripes) [[unlikely]] {
      static std::atomic<uint32_t> next{0};
      stripe = next.fetch_add(1, std::memory_order_relaxed) % cStripes;
    }
    return stripe;
  }

  TStripe fStripes[cStripes];
};

// Any record that lives on a lock-free list starts with this field.
struct TzvListEntry {
  TzvListEntry* leNext;
};

struct alignas(16) TzvListHead {
  TzvListEntry* lhFirst;
  uint32_t lhSequence;
  uint32_t lhTag; // changes with every exchange; not part of the list's visible state
};

static_assert(sizeof(TzvListHead) == 16, "a list head is exchanged as one 16-byte unit");

// --- 32-bit integer operations --------------------------------------------------------------------------------------
// Inc/Dec/Add/Sub answer the new value, ExchangeAdd/Exchange/CompareExchange the old one. Signed results wrap like
// the processor does (the arithmetic is done unsigned).

inline int32_t LockedInc(int32_t& aTarget) noexcept {
  return static_cast<int32_t>(static_cast<uint32_t>(std::atomic_ref<int32_t>(aTarget).fetch_add(1)) + 1u);
}
inline uint32_t LockedInc(uint32_t& aTarget) noexcept {
  return std::atomic_ref<uint32_t>(aTarget).fetch_add(1) + 1u;
}
inline int32_t LockedDec(int32_t& aTarget) noexcept {
  return static_cast<int32_t>(static_cast<uint32_t>(std::atomic_ref<int32_t>(aTarget).fetch_sub(1)) - 1u);
}
inline int32_t LockedAdd(int32_t& aTarget, int32_t aValue) noexcept {
  return static_cast<int32_t>(static_cast<uint32_t>(std::atomic_ref<int32_t>(aTarget).fetch_add(aValue)) +
                              static_cast<uint32_t>(aValue));
}
inline uint32_t LockedAdd(uint32_t& aTarget, uint32_t aValue) noexcept {
  return std::atomic_ref<uint32_t>(aTarget).fetch_add(aValue) + aValue;
}
inline int32_t LockedSub(int32_t& aTarget, int32_t aValue) noexcept {
  return static_cast<int32_t>(static_cast<uint32_t>(std::atomic_ref<int32_t>(aTarget).fetch_sub(aValue)) -
                              static_cast<uint32_t>(aValue));
}
inline int32_t LockedExchangeAdd(int32_t& aTarget, int32_t aValue) noexcept {
  return std::atomic_ref<int32_t>(aTarget).fetch_add(aValue);
}
inline int32_t LockedExchange(int32_t& aTarget, int32_t aValue) noexcept {
  return std::atomic_ref<int32_t>(aTarget).exchange(aValue);
}
template <class T> inline T* LockedExchange(T*& aTarget, T* aValue) noexcept {
  return std::atomic_ref<T*>(aTarget).exchange(aValue);
}

// The variable takes aExchange only when it held aComparand; the old value is answered either way.
inline int32_t LockedCompareExchange(int32_t& aTarget, int32_t aExchange, int32_t aComparand) noexcept {
  std::atomic_ref<int32_t>(aTarget).compare_exchange_strong(aComparand, aExchange);
  return aComparand;
}
inline uint32_t LockedCompareExchange(uint32_t& aTarget, uint32_t aExchange, uint32_t aComparand) noexcept {
  std::atomic_ref<uint32_t>(aTarget).compare_exchange_strong(aComparand, aExchange);
  return aComparand;
}
template <class T> inline T* LockedCompareExchange(T*& aTarget, T* aExchange, T* aComparand) noexcept {
  std::atomic_ref<T*>(aTarget).compare_exchange_strong(aComparand, aExchange);
  return aComparand;
}

// --- lock-free lists ------------------------------------------------------------------------------------------------

// Empties the head (first nil, sequence 0). Only while no other thread uses the head.
void InitSListHead(TzvListHead& aHead) noexcept;

// Links aEntry in front; counter + 1.
void LockedPushEntrySList(TzvListHead& aHead, TzvListEntry* aEntry) noexcept;

// Links the chain aFirst .. aLast (already linked through leNext) in front; counter + 1.
void LockedPushEntriesSList(TzvListHead& aHead, TzvListEntry* aFirst, TzvListEntry* aLast) noexcept;

// Unlinks and answers the first entry (counter + 1), or nullptr when the list is empty.
TzvListEntry* LockedPopEntrySList(TzvListHead& aHead) noexcept;

// Takes the whole chain; the head becomes empty with its counter unchanged. nullptr when already empty.
TzvListEntry* LockedFlushSList(TzvListHead& aHead) noexcept;

// Counted list: pops only while depth - 1 stays at or above aMinimumDepth; else nullptr.
TzvListEntry* LockedPopEntryCountedSList(TzvListHead& aHead, uint16_t aMinimumDepth) noexcept;

// Counted list: pushes only while depth + 1 does not exceed aMaximumDepth and answers the new depth; else answers 0
// and pushes nothing.
uint16_t LockedPushEntryCountedSList(TzvListHead& aHead, TzvListEntry* aEntry, uint16_t aMaximumDepth) noexcept;

// Depth of a counted list (high 16 bits of the sequence), read once.
uint16_t zvSListDepth(const TzvListHead& aHead) noexcept;

// First entry, read once (nullptr when empty); a snapshot only.
TzvListEntry* zvSListFirst(const TzvListHead& aHead) noexcept;
