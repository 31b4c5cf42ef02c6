/*
 * Builds each list operation as a retry loop over the 16-byte head: Load takes a snapshot, a
 * complete new head is computed from it, and Exchange publishes that head only if nothing changed
 * meanwhile. A failed Exchange refreshes the snapshot, so the loop goes round without loading
 * again. Plain and counted operations read the sequence word differently, so a head must stay with
 * one family: a plain push on 0x0001FFFF gives 0x00020000, which a counted reader takes for depth
 * 2.
 */
#include "zvllLockedFuncs.h"

#include <cstring>

namespace {

using THeadBits = unsigned __int128;

// Mirrors TzvListHead field for field, because Bits and Load reinterpret the head's bytes; change
// the two together.
struct THeadValue {
  TzvListEntry* First;
  uint32_t Sequence;
  uint32_t Tag;
};

static_assert(sizeof(THeadValue) == sizeof(THeadBits));

inline THeadBits Pack(const THeadValue& v) noexcept {
  THeadBits bits;
  std::memcpy(&bits, &v, sizeof bits);
  return bits;
}

inline THeadValue Unpack(THeadBits bits) noexcept {
  THeadValue v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// The 16-byte exchange needs a 16-byte aligned address, which alignas(16) on TzvListHead provides.
inline THeadBits* Bits(TzvListHead& aHead) noexcept {
  return reinterpret_cast<THeadBits*>(&aHead);
}

// Reads the head as two 8-byte atomic loads. The halves may come from different moments; the 16-byte
// compare-exchange that follows then fails and answers the real value.
inline THeadValue Load(const TzvListHead& aHead) noexcept {
  THeadValue v;
  uint64_t words[2];
  const auto* src = reinterpret_cast<const uint64_t*>(&aHead);
  // Acquire pairs with the exchange that published First, so the entry's leNext is visible when a
  // pop reads it.
  words[0] = __atomic_load_n(&src[0], __ATOMIC_ACQUIRE);
  words[1] = __atomic_load_n(&src[1], __ATOMIC_ACQUIRE);
  std::memcpy(&v, words, sizeof v);
  return v;
}

// One 16-byte compare-exchange (lock cmpxchg16b). On failure aExpected receives the current value.
inline bool Exchange(TzvListHead& aHead, THeadValue& aExpected, const THeadValue& aDesired) noexcept {
  THeadBits expected = Pack(aExpected);
  THeadBits old = __sync_val_compare_and_swap(Bits(aHead), expected, Pack(aDesired));
  if (old == expected) return true;
  aExpected = Unpack(old);
  return false;
}

inline uint32_t NextCounter(uint32_t aSequence) noexcept {
  return aSequence + 1u;
}

// Counted form: depth in the high, counter in the low 16 bits, each wrapping on its own.
inline uint32_t Counted(uint16_t aDepth, uint16_t aCounter) noexcept {
  return (static_cast<uint32_t>(aDepth) << 16) | aCounter;
}
inline uint16_t DepthOf(uint32_t aSequence) noexcept {
  return static_cast<uint16_t>(aSequence >> 16);
}
inline uint16_t CounterOf(uint32_t aSequence) noexcept {
  return static_cast<uint16_t>(aSequence);
}

} // namespace

void InitSListHead(TzvListHead& aHead) noexcept {
  auto* words = reinterpret_cast<uint64_t*>(&aHead);
  __atomic_store_n(&words[0], uint64_t{0}, __ATOMIC_RELAXED);
  __atomic_store_n(&words[1], uint64_t{0}, __ATOMIC_RELEASE);
}

void LockedPushEntrySList(TzvListHead& aHead, TzvListEntry* aEntry) noexcept {
  LockedPushEntriesSList(aHead, aEntry, aEntry);
}

void LockedPushEntriesSList(TzvListHead& aHead, TzvListEntry* aFirst, TzvListEntry* aLast) noexcept {
  THeadValue cur = Load(aHead);
  for (;;) {
    // Linked anew each round, since a failed exchange may have brought another first entry.
    __atomic_store_n(&aLast->leNext, cur.First, __ATOMIC_RELAXED);
    if (Exchange(aHead, cur, THeadValue{aFirst, NextCounter(cur.Sequence), cur.Tag + 1u})) return;
  }
}

TzvListEntry* LockedPopEntrySList(TzvListHead& aHead) noexcept {
  THeadValue cur = Load(aHead);
  for (;;) {
    if (cur.First == nullptr) return nullptr;
    // This link may be stale if another thread has popped the entry; the tag has then moved on,
    // the exchange fails and the value is dropped.
    TzvListEntry* next = __atomic_load_n(&cur.First->leNext, __ATOMIC_RELAXED);
    if (Exchange(aHead, cur, THeadValue{next, NextCounter(cur.Sequence), cur.Tag + 1u})) return cur.First;
  }
}

TzvListEntry* LockedFlushSList(TzvListHead& aHead) noexcept {
  THeadValue cur = Load(aHead);
  for (;;) {
    if (cur.First == nullptr) return nullptr;
    // The sequence is carried over, so the tag alone marks the change.
    if (Exchange(aHead, cur, THeadValue{nullptr, cur.Sequence, cur.Tag + 1u})) return cur.First;
  }
}

TzvListEntry* LockedPopEntryCountedSList(TzvListHead& aHead, uint16_t aMinimumDepth) noexcept {
  THeadValue cur = Load(aHead);
  for (;;) {
    if (cur.First == nullptr) return nullptr;
    uint16_t newDepth = static_cast<uint16_t>(DepthOf(cur.Sequence) - 1u);
    // Depth 0 needs its own test because 0 - 1 wraps to 65535 and would pass any minimum. With a
    // minimum of 2, depth 3 pops and depth 2 is refused.
    if (newDepth < aMinimumDepth || DepthOf(cur.Sequence) == 0) return nullptr;
    TzvListEntry* next = __atomic_load_n(&cur.First->leNext, __ATOMIC_RELAXED);
    // The cast keeps a counter overflow out of the depth: popping at 0x0003FFFF gives 0x00020000.
    uint32_t seq = Counted(newDepth, static_cast<uint16_t>(CounterOf(cur.Sequence) + 1u));
    if (Exchange(aHead, cur, THeadValue{next, seq, cur.Tag + 1u})) return cur.First;
  }
}

uint16_t LockedPushEntryCountedSList(TzvListHead& aHead, TzvListEntry* aEntry, uint16_t aMaximumDepth) noexcept {
  THeadValue cur = Load(aHead);
  for (;;) {
    uint16_t newDepth = static_cast<uint16_t>(DepthOf(cur.Sequence) + 1u);
    // A depth of 65535 wraps to 0, which the second test refuses, so an answer of 0 always means
    // nothing was pushed.
    if (newDepth > aMaximumDepth || newDepth == 0) return 0;
    __atomic_store_n(&aEntry->leNext, cur.First, __ATOMIC_RELAXED);
    uint32_t seq = Counted(newDepth, static_cast<uint16_t>(CounterOf(cur.Sequence) + 1u));
    if (Exchange(aHead, cur, THeadValue{aEntry, seq, cur.Tag + 1u})) return newDepth;
  }
}

uint16_t zvSListDepth(const TzvListHead& aHead) noexcept {
  return DepthOf(Load(aHead).Sequence);
}

TzvListEntry* zvSListFirst(const TzvListHead& aHead) noexcept {
  return Load(aHead).First;
}
