/*
 * Maintains a two-level bitmap that several threads can change without a lock: data words hold the
 * bits, and the NonEmpty and Full summaries hold one bit per data word. A change first updates its
 * data word atomically and then passes the exact old and new values to Summarise, which flips the
 * summary bits that are affected. Between these two steps the summaries can disagree with the
 * data, so searches use them as a hint and confirm against the data words. The word operations
 * take or merge 32 bits at once, and moving one bitmap into another is built on them.
 */
#include "zvmmBitmapUtils.h"

#include <atomic>

namespace {

// atomic_ref needs a non-const object, hence the cast; the word is only read. Acquire pairs with
// the release half of the updates below.
inline uint32_t Load(const uint32_t& aWord) noexcept {
  return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(aWord)).load(std::memory_order_acquire);
}

// The value must not be 0, for which __builtin_clz is undefined; callers test for that first. For
// 0x14 there are 27 leading zeros, giving bit 4.
inline int32_t HighestBit(uint32_t aValue) noexcept {
  return 31 - __builtin_clz(aValue);
}

// Flips the summary bits for a data word that went from aOld to aNew; answers the non-empty summary before the flip
// (or the current one when it did not flip).
inline uint32_t Summarise(TzvCascadedBitmap& aBitmap, int32_t aWord, uint32_t aOld, uint32_t aNew) noexcept {
  // Flipping, rather than setting or clearing, makes the order of late updates irrelevant. If one
  // thread takes a word from 0 to 1 and another back to 0, their two flips cancel out whichever
  // lands first. This holds only if every change of a data word is reported once, with its true
  // old and new values.
  const uint32_t mask = 1u << aWord;
  uint32_t nonEmptyBefore;
  if ((aOld == 0) != (aNew == 0))
    nonEmptyBefore = std::atomic_ref<uint32_t>(aBitmap.NonEmpty).fetch_xor(mask, std::memory_order_acq_rel);
  else
    nonEmptyBefore = Load(aBitmap.NonEmpty);
  if ((aOld == ~0u) != (aNew == ~0u)) std::atomic_ref<uint32_t>(aBitmap.Full).fetch_xor(mask, std::memory_order_acq_rel);
  return nonEmptyBefore;
}

} // namespace

// Computes both summaries from the data words with plain reads and writes, so no other thread may
// use the bitmap meanwhile.
void zvBitmapRebuildLevel1(TzvCascadedBitmap& aBitmap) noexcept {
  uint32_t nonEmpty = 0, full = 0;
  for (int32_t w = 0; w < zvBitmapDataWords; ++w) {
    if (aBitmap.Data[w] != 0) nonEmpty |= 1u << w;
    if (aBitmap.Data[w] == ~0u) full |= 1u << w;
  }
  aBitmap.NonEmpty = nonEmpty;
  aBitmap.Full = full;
}

// With Data[2] = 0x14 as the highest non-empty word, the answer is 2 * 32 + 4 = 68; -1 means no
// bit was found. The answer is a snapshot, and another thread may clear that bit before the caller
// acts on it.
int32_t zvBitmapFindMSB(const TzvCascadedBitmap& aBitmap) noexcept {
  uint32_t summary = Load(aBitmap.NonEmpty);
  while (summary != 0) {
    int32_t w = HighestBit(summary);
    uint32_t data = Load(aBitmap.Data[w]);
    if (data != 0) return w * 32 + HighestBit(data);
    summary &= ~(1u << w); // summary not yet caught up: look lower
  }
  // The summaries may lag a concurrent change; the data words are the truth.
  for (int32_t w = zvBitmapDataWords - 1; w >= 0; --w) {
    uint32_t data = Load(aBitmap.Data[w]);
    if (data != 0) return w * 32 + HighestBit(data);
  }
  return -1;
}

int32_t zvBitmapResetMSBCascade(TzvCascadedBitmap& aBitmap, bool& aBecameEmpty) noexcept {
  aBecameEmpty = false;
  for (;;) {
    uint32_t summary = Load(aBitmap.NonEmpty);
    int32_t w = -1;
    uint32_t data = 0;
    while (summary != 0) {
      int32_t candidate = HighestBit(summary);
      data = Load(aBitmap.Data[candidate]);
      if (data != 0) {
        w = candidate;
        break;
      }
      summary &= ~(1u << candidate);
    }
    if (w < 0) {
      // Either truly empty or the summaries lag a change in flight: check the data words themselves.
      for (int32_t i = zvBitmapDataWords - 1; i >= 0; --i)
        if ((data = Load(aBitmap.Data[i])) != 0) {
          w = i;
          break;
        }
      if (w < 0) return -1;
    }
    int32_t bit = HighestBit(data);
    uint32_t desired = data & ~(1u << bit);
    // Success proves the word still held data, so this thread alone cleared the bit and the pair
    // given to Summarise is exact. After a failure the search restarts from the summary, which
    // lets it pick up a higher bit set in the meantime.
    if (!std::atomic_ref<uint32_t>(aBitmap.Data[w]).compare_exchange_weak(data, desired, std::memory_order_acq_rel))
      continue;
    uint32_t before = Summarise(aBitmap, w, data, desired);
    // Emptiness is judged from the summary as it was at the atomic flip. If words 1 and 3 are
    // emptied by two threads, the first flip sees 0xA and the second sees only its own bit, so
    // just one reports it.
    aBecameEmpty = desired == 0 && before == (1u << w);
    return w * 32 + bit;
  }
}

int32_t zvBitmapResetMSB(TzvCascadedBitmap& aBitmap) noexcept {
  bool empty;
  return zvBitmapResetMSBCascade(aBitmap, empty);
}

bool zvBitmapSetCascade(TzvCascadedBitmap& aBitmap, int32_t aBit, bool& aWasEmpty) noexcept {
  aWasEmpty = false;
  // Bit 68 lies in word 68 >> 5 = 2 under mask 1 << (68 & 31) = 0x10. The index is not checked and
  // must lie within the data words.
  const int32_t w = aBit >> 5;
  const uint32_t mask = 1u << (aBit & 31);
  uint32_t old = Load(aBitmap.Data[w]);
  // A failed exchange reloads old, so the test is repeated on the current value and only the
  // thread that really sets the bit gets true.
  do {
    if ((old & mask) != 0) return false;
  } while (!std::atomic_ref<uint32_t>(aBitmap.Data[w]).compare_exchange_weak(old, old | mask, std::memory_order_acq_rel));
  uint32_t before = Summarise(aBitmap, w, old, old | mask);
  // The word's own summary bit is masked out because a delayed flip from another thread may have
  // left it set.
  aWasEmpty = old == 0 && (before & ~(1u << w)) == 0;
  return true;
}

bool zvBitmapSet(TzvCascadedBitmap& aBitmap, int32_t aBit) noexcept {
  bool empty;
  return zvBitmapSetCascade(aBitmap, aBit, empty);
}

bool zvBitmapReset(TzvCascadedBitmap& aBitmap, int32_t aBit) noexcept {
  const int32_t w = aBit >> 5;
  const uint32_t mask = 1u << (aBit & 31);
  uint32_t old = Load(aBitmap.Data[w]);
  do {
    if ((old & mask) == 0) return false;
  } while (
      !std::atomic_ref<uint32_t>(aBitmap.Data[w]).compare_exchange_weak(old, old & ~mask, std::memory_order_acq_rel));
  Summarise(aBitmap, w, old, old & ~mask);
  return true;
}

void zvBitmapComplement(TzvCascadedBitmap& aBitmap, int32_t aBit) noexcept {
  const int32_t w = aBit >> 5;
  const uint32_t mask = 1u << (aBit & 31);
  // A flip always changes the word, so no retry loop is needed and the fetched value gives the
  // exact transition.
  uint32_t old = std::atomic_ref<uint32_t>(aBitmap.Data[w]).fetch_xor(mask, std::memory_order_acq_rel);
  Summarise(aBitmap, w, old, old ^ mask);
}

uint32_t zvBitmapTakeWord(TzvCascadedBitmap& aBitmap, int32_t aWord) noexcept {
  // The exchange hands each pending bit to a single caller, even when several take the same word.
  uint32_t old = std::atomic_ref<uint32_t>(aBitmap.Data[aWord]).exchange(0, std::memory_order_acq_rel);
  if (old != 0) Summarise(aBitmap, aWord, old, 0);
  return old;
}

uint32_t zvBitmapOrWord(TzvCascadedBitmap& aBitmap, int32_t aWord, uint32_t aBits) noexcept {
  uint32_t old = std::atomic_ref<uint32_t>(aBitmap.Data[aWord]).fetch_or(aBits, std::memory_order_acq_rel);
  // Without new bits neither summary can change. The returned old word lets a caller work out
  // which bits it added, as aBits & ~old.
  if ((old | aBits) != old) Summarise(aBitmap, aWord, old, old | aBits);
  return old;
}

// Atomic per word only: bits in transit are briefly in neither bitmap, and bits set in a source
// word already passed stay there. The load first spares empty words a write.
void zvBitmapMoveOr(TzvCascadedBitmap& aSource, TzvCascadedBitmap& aTarget) noexcept {
  for (int32_t w = zvBitmapDataWords - 1; w >= 0; --w) {
    if (Load(aSource.Data[w]) == 0) continue;
    uint32_t bits = zvBitmapTakeWord(aSource, w);
    if (bits != 0) zvBitmapOrWord(aTarget, w, bits);
  }
}

bool zvBitmapTest(const TzvCascadedBitmap& aBitmap, int32_t aBit) noexcept {
  // Reads the data word directly, so a lagging summary cannot affect the answer.
  return (Load(aBitmap.Data[aBit >> 5]) & (1u << (aBit & 31))) != 0;
}
