// The node-level core of the B*-tree engines, generic over the slot layout (TzvBstarLayout: key plus RefNr, or
// RefNr only) and over the key source that compares the searched key with a key image of a node.
//
// A key source provides
//   int32_t Compare(const uint8_t* aImage) const   the sign of (searched key - key image), with the search's field
//                                                  count and partial length already bound;
//   bool ImageHasNull(const uint8_t* aImage) const whether the image's key holds a NULL field.
// Searches read only the node and the source: they run concurrently and allocate nothing.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "zvllSysUtils.h"
#include "zvsdTypes.h"
#include "zvseBstarLayout.h"
#include "zvseIndexBlock.h"

template <class V> struct TzvInlineNumberKey;

// How equal keys are treated by a node search.
enum class TzvNodeSearchMode : uint8_t {
  nsmExact,     // an equal key is found (whole or partial key: the source decides)
  nsmWithRefNr, // an equal key is found only with an equal RefNr, else RefNr order continues the search
  nsmConflict,  // an equal key without NULL fields is found, else as nsmWithRefNr
  nsmFirst,     // the first of several equal keys
  nsmLast       // the last of several equal keys
};

struct TzvNodeSearchResult {
  bool Found;
  // The found slot, or the first slot whose entry is greater (possibly one past the last used slot).
  int32_t Slot;
};

inline int32_t zvCompareRefNr(TzvRefNr aLeft, TzvRefNr aRight) noexcept {
  return aLeft < aRight ? -1 : (aLeft > aRight ? 1 : 0);
}

// Where the slots of a node lie: slot i's key image at Keys + i * Stride, its RefNr part RefDelta bytes after it (the
// node geometry places every slot at a fixed distance from the one before).
struct TzvNodeSlots {
  const uint8_t* Keys;
  std::size_t Stride;
  std::size_t RefDelta;
  const uint8_t* Key(int32_t aSlot) const noexcept { return Keys + static_cast<std::size_t>(aSlot) * Stride; }
  TzvRefNr RefNr(int32_t aSlot) const noexcept {
    TzvRefNr r;
    std::memcpy(&r, Key(aSlot) + RefDelta, sizeof(r));
    return r;
  }
};

inline TzvNodeSlots zvLeafSlots(const uint8_t* aLeaf, const TzvBstarLayout& aLayout) noexcept {
  return {aLeaf + aLayout.LeafKey[0], aLayout.LeafPair, aLayout.LeafKeyRef[0] - aLayout.LeafKey[0]};
}
inline TzvNodeSlots zvInternalSlots(const uint8_t* aNode, const TzvBstarLayout& aLayout) noexcept {
  return {aNode + aLayout.InternalKey[0], aLayout.InternalPair, aLayout.InternalKeyRef[0] - aLayout.InternalKey[0]};
}

// A key source whose comparison is a few instructions without loops (a single numeric field): the search of a
// node of unique keys may then run without a branch per step.
template <class TSource> inline constexpr bool zvIsBranchFreeKeySource = false;
template <class V> inline constexpr bool zvIsBranchFreeKeySource<TzvInlineNumberKey<V>> = true;

// What a node search does when the key compares equal to slot aMid's image (aCompare: the order of the searched
// RefNr against the slot's where the mode asks): true when aMid is the answer; else lo or hi moved as the mode says.
// Runs of equal keys remember their edge in aRemembered.
template <class TSource>
inline bool zvNodeSearchOnEqual(const TzvNodeSlots& aSlots, const uint8_t* aImage, int32_t aMid, TzvNodeSearchMode aMode,
                                const TSource& aSource, TzvRefNr aRefNr, int32_t& aLo, int32_t& aHi,
                                int32_t& aRemembered) {
  int32_t c = 0;
  switch (aMode) {
  case TzvNodeSearchMode::nsmExact:
    return true;
  case TzvNodeSearchMode::nsmConflict:
    if (!aSource.ImageHasNull(aImage)) return true;
    [[fallthrough]];
  case TzvNodeSearchMode::nsmWithRefNr:
    c = zvCompareRefNr(aRefNr, aSlots.RefNr(aMid));
    if (c == 0) return true;
    break;
  case TzvNodeSearchMode::nsmFirst:
    aRemembered = aMid;
    aHi = aMid - 1;
    return false;
  case TzvNodeSearchMode::nsmLast:
    aRemembered = aMid;
    aLo = aMid + 1;
    return false;
  }
  if (c < 0)
    aHi = aMid - 1;
  else
    aLo = aMid + 1;
  return false;
}

// The binary search of zvSearchNode for a single numeric field's inline source whose key is not NULL, in ascending
// order: the value read once, the images' NULL flags (kNulls: the field can be NULL) and values compared directly.
// A NULL image compares as the source's NULL order from the key's side, exactly as TzvInlineKeyNulls answers.
template <bool kNulls, class TSource>
TzvNodeSearchResult zvSearchNumberNode(const TzvNodeSlots& aSlots, int32_t aFirst, int32_t aCount,
                                       TzvNodeSearchMode aMode, const TSource& aSource, TzvRefNr aRefNr) {
  const auto value = aSource.Value;
  const std::size_t offset = aSource.Offset;
  const bool nullsGreater = aSource.NullRule.NullOrder < 0;
  const uint8_t* const keys = aSlots.Keys;
  const std::size_t stride = aSlots.Stride;
  int32_t lo = aFirst;
  int32_t hi = aFirst + aCount - 1;
  int32_t remembered = -1;
  while (lo <= hi) {
    const int32_t mid = (lo + hi) >> 1;
    const uint8_t* image = keys + static_cast<std::size_t>(mid) * stride;
    if (mid > lo) __builtin_prefetch(keys + static_cast<std::size_t>((lo + mid - 1) >> 1) * stride);
    if (mid < hi) __builtin_prefetch(keys + static_cast<std::size_t>((mid + 1 + hi) >> 1) * stride);
    if (kNulls && (image[0] & 1u) != 0) {
      // The key (not NULL) against a NULL image: NULL order 1 puts the image first.
      if (nullsGreater)
        hi = mid - 1;
      else
        lo = mid + 1;
      continue;
    }
    decltype(aSource.Value) v;
    std::memcpy(&v, image + offset, sizeof(v));
    if (value < v) {
      hi = mid - 1;
    } else if (v < value) {
      lo = mid + 1;
    } else if (zvNodeSearchOnEqual(aSlots, image, mid, aMode, aSource, aRefNr, lo, hi, remembered)) {
      return {true, mid};
    }
  }
  if (remembered >= 0) return {true, remembered};
  return {false, lo};
}

// The binary search of zvSearchNode through the source's Compare.
template <class TSource>
TzvNodeSearchResult zvSearchNodeGeneral(const TzvNodeSlots& aSlots, int32_t aFirst, int32_t aCount,
                                        TzvNodeSearchMode aMode, const TSource& aSource, TzvRefNr aRefNr) {
  int32_t lo = aFirst;
  int32_t hi = aFirst + aCount - 1;
  int32_t remembered = -1;
  while (lo <= hi) {
    const int32_t mid = (lo + hi) >> 1;
    const uint8_t* image = aSlots.Key(mid);
    // Both keys the next step may compare are fetched while this one is: the steps' cache misses overlap instead of
    // following one another.
    if (mid > lo) __builtin_prefetch(aSlots.Key((lo + mid - 1) >> 1));
    if (mid < hi) __builtin_prefetch(aSlots.Key((mid + 1 + hi) >> 1));
    const int32_t c = aSource.Compare(image);
    if (c < 0)
      hi = mid - 1;
    else if (c > 0)
      lo = mid + 1;
    else if (zvNodeSearchOnEqual(aSlots, image, mid, aMode, aSource, aRefNr, lo, hi, remembered))
      return {true, mid};
  }
  if (remembered >= 0) return {true, remembered};
  return {false, lo};
}

// Binary search over slots aFirst .. aFirst + aCount - 1 of aSlots. Chosen where it is called, so that a search goes
// straight to its loop.
template <class TSource>
[[gnu::always_inline]] inline TzvNodeSearchResult zvSearchNode(const TzvNodeSlots& aSlots, int32_t aFirst,
                                                               int32_t aCount, TzvNodeSearchMode aMode,
                                                               const TSource& aSource, TzvRefNr aRefNr) {
  if constexpr (zvIsBranchFreeKeySource<TSource>) {
    // Most numeric keys: ascending, the searched value not NULL.
    if (aSource.Direction > 0 && !aSource.NullRule.KeyNull &&
        (!aSource.NullRule.Nulls || aSource.NullRule.NullOrder != 0))
      return aSource.NullRule.Nulls ? zvSearchNumberNode<true>(aSlots, aFirst, aCount, aMode, aSource, aRefNr)
                                    : zvSearchNumberNode<false>(aSlots, aFirst, aCount, aMode, aSource, aRefNr);
  }
  return zvSearchNodeGeneral(aSlots, aFirst, aCount, aMode, aSource, aRefNr);
}

// The nsmExact search of zvSearchNode over slots of strictly increasing keys (a unique index's leaves and internal
// nodes, searched with its whole key): the same answer, found from the last slot whose key is not greater than the
// searched one (equal: found there; smaller: the next slot; none: the first slot). Every step halves the range
// with a conditional move instead of a branch, whose mispredictions cost a fixed-width key's search in a node held in
// the processor's caches more than its comparisons (half the time). Without the branch nothing runs ahead of a
// step's load, so a node that is not held there would wait for one miss per step: the keys the first three steps
// may read are fetched at once, and every step fetches the two keys the next one may read. Key images lie aStride
// bytes apart from aKeys (slot aFirst's image).
template <class TSource>
TzvNodeSearchResult zvSearchUniqueNode(const uint8_t* aKeys, uint32_t aStride, int32_t aFirst, int32_t aCount,
                                       const TSource& aSource) {
  if (aCount <= 0) return {false, aFirst};
  const uint8_t* base = aKeys;
  std::size_t n = static_cast<std::size_t>(aCount);
  for (std::size_t k = 1; k < 8; ++k)
    __builtin_prefetch(base + n * k / 8 * aStride);
  // Whether the image is not greater than the key. Ascending values and a key that is not NULL (most numeric keys)
  // compare the values directly; a NULL image then compares as the source's NULL order from the key's side.
  const bool direct = aSource.Direction > 0 && !aSource.NullRule.KeyNull;
  const bool nulls = aSource.NullRule.Nulls;
  const bool nullNotGreater = aSource.NullRule.NullOrder >= 0;
  const auto value = aSource.Value;
  const std::size_t offset = aSource.Offset;
  const auto notGreater = [&](const uint8_t* aImage) {
    if (!direct) return aSource.Compare(aImage) >= 0;
    if (nulls && (aImage[0] & 1u) != 0) return nullNotGreater;
    decltype(aSource.Value) v;
    std::memcpy(&v, aImage + offset, sizeof(v));
    return !(value < v);
  };
  while (n > 1) {
    const std::size_t half = n >> 1;
    __builtin_prefetch(base + (half >> 1) * aStride);
    __builtin_prefetch(base + (half + (half >> 1)) * aStride);
    // Slot base + half is not greater than the key: the last such slot is this one or lies behind it.
    base = notGreater(base + half * aStride) ? base + half * aStride : base;
    n -= half;
  }
  const int32_t c = aSource.Compare(base);
  const int32_t slot = aFirst + static_cast<int32_t>(static_cast<std::size_t>(base - aKeys) / aStride) + (c > 0);
  return {c == 0, slot};
}

// The first slot of aLo .. aHi whose entry aBelow (whether a slot's entry is smaller than the searched one, false
// from some slot on) does not call smaller, where aHi's is not (aLo's may be either): a binary search.
template <class TBelow>
[[gnu::always_inline]] inline int32_t zvFirstNotBelow(int32_t aLo, int32_t aHi, const TBelow& aBelow) {
  while (aLo < aHi) {
    const int32_t mid = (aLo + aHi) >> 1;
    if (aBelow(mid))
      aLo = mid + 1;
    else
      aHi = mid;
  }
  return aLo;
}

// The search of slots aFirst .. aFirst + aCount - 1 whose entries strictly increase: by key (kWithRefNr false: an
// index without duplicates, searched nsmExact with its whole key) or by (key, RefNr) (kWithRefNr: an index made unique
// by RefNr, searched nsmWithRefNr). The answer is zvSearchNode's for those modes: the slot of the first entry not
// smaller than the searched one, found where it is equal. For a single numeric field in ascending order, a key that
// is not NULL and a window whose end entries are not NULL (NULL images sort together at one end, so none lies
// between), the slot is guessed from where the value lies between the window's end values, and the answer is
// looked for from the guess on the side its entry points to: the guess's neighbour first, then in steps of cWindow
// slots that double until one passes it, then by a binary search over that last step. Keys spread evenly (row
// numbers, record references, counters) take a handful of comparisons and cache lines instead of one of each per
// halving; runs of equal keys and a skewed window cost about twice the halvings of the distance between the guess
// and the answer. Any other source or window takes zvSearchNode (kUniqueOtherwise, for keys alone: zvSearchUniqueNode).
template <bool kWithRefNr, bool kUniqueOtherwise = false, class TSource>
TzvNodeSearchResult zvSearchStrictNode(const TzvNodeSlots& aSlots, int32_t aFirst, int32_t aCount,
                                       const TSource& aSource, TzvRefNr aRefNr) {
  constexpr TzvNodeSearchMode cMode = kWithRefNr ? TzvNodeSearchMode::nsmWithRefNr : TzvNodeSearchMode::nsmExact;
  const auto otherwise = [&] {
    if constexpr (kUniqueOtherwise && !kWithRefNr && zvIsBranchFreeKeySource<TSource>)
      return zvSearchUniqueNode(aSlots.Key(aFirst), static_cast<uint32_t>(aSlots.Stride), aFirst, aCount, aSource);
    else
      return zvSearchNode(aSlots, aFirst, aCount, cMode, aSource, aRefNr);
  };
  if constexpr (!zvIsBranchFreeKeySource<TSource>) {
    return otherwise();
  } else {
    using V = decltype(aSource.Value);
    const int32_t last = aFirst + aCount - 1;
    const bool nulls = aSource.NullRule.Nulls;
    if (aCount < 4 || aSource.Direction <= 0 || aSource.NullRule.KeyNull ||
        (nulls && ((aSlots.Key(aFirst)[0] & 1u) != 0 || (aSlots.Key(last)[0] & 1u) != 0)))
      return otherwise();
    const V value = aSource.Value;
    const std::size_t offset = aSource.Offset;
    const auto valueAt = [&](int32_t aSlot) {
      V v;
      std::memcpy(&v, aSlots.Key(aSlot) + offset, sizeof(v));
      return v;
    };
    // Whether the entry of aSlot is smaller than the searched one.
    const auto below = [&](int32_t aSlot) {
      const V v = valueAt(aSlot);
      if constexpr (kWithRefNr)
        return v < value || (!(value < v) && aSlots.RefNr(aSlot) < aRefNr);
      else
        return v < value;
    };
    const auto firstNotBelow = [&](int32_t aLo, int32_t aHi) { return zvFirstNotBelow(aLo, aHi, below); };
    const auto answer = [&](int32_t aSlot) -> TzvNodeSearchResult {
      if (aSlot > last || value < valueAt(aSlot)) return {false, aSlot};
      if constexpr (kWithRefNr) return {aSlots.RefNr(aSlot) == aRefNr, aSlot};
      return {true, aSlot};
    };
    if (!below(aFirst)) return answer(aFirst);
    if (below(last)) return {false, last + 1};
    // The answer lies in aFirst + 1 .. last; the guess too.
    constexpr int32_t cWindow = 8;
    const V low = valueAt(aFirst);
    const V high = valueAt(last);
    const double share = high > low ? (static_cast<double>(value) - static_cast<double>(low)) /
                                          (static_cast<double>(high) - static_cast<double>(low))
                                    : 0.5;
    int32_t guess = aFirst + static_cast<int32_t>(share * static_cast<double>(last - aFirst));
    guess = guess <= aFirst ? aFirst + 1 : (guess > last ? last : guess);
    // From the guess towards the answer: its neighbour first (keys that fill their range are guessed to the slot, and
    // the neighbour tells the answer without a search), then steps that double, then a binary search over the last
    // step.
    if (below(guess)) {
      for (int32_t from = guess, step = 1;; step = step == 1 ? cWindow : 2 * step) {
        const int32_t far = last - from > step ? from + step : last;
        if (!below(far)) return answer(firstNotBelow(from + 1, far));
        from = far;
      }
    }
    for (int32_t to = guess, step = 1;; step = step == 1 ? cWindow : 2 * step) {
      const int32_t near = to - aFirst > step ? to - step : aFirst;
      if (below(near)) return answer(firstNotBelow(near + 1, to));
      to = near;
    }
  }
}

// Where the value aValue is guessed among aSpan + 1 strictly increasing record references from aLow to aHigh
// (aLow < aValue < aHigh, aSpan >= 2): its distance from aLow's slot, 1 .. aSpan - 1. A reference is a block number
// (the high 32 bits) and a slot in the block (the low ones). A record engine fills the slots of a block in turn, so a
// leaf holds runs of one block's references whose slots follow one another, while the block numbers of the runs are
// scattered (the file's other blocks lie between them). A value in aLow's block is guessed as many slots after it as
// its slot lies beyond aLow's, one in aHigh's block as many before aHigh; between two ends in one block the slots
// interpolate; a value in a block between the ends' blocks halves the window.
inline int32_t zvGuessRefNrOffset(int64_t aLow, int64_t aHigh, int32_t aSpan, int64_t aValue) noexcept {
  const int64_t block = aValue >> 32;
  int64_t offset;
  if ((aLow >> 32) == (aHigh >> 32))
    offset = static_cast<int64_t>(static_cast<double>(aSpan) * static_cast<double>(aValue - aLow) /
                                  static_cast<double>(aHigh - aLow));
  else if ((aLow >> 32) == block)
    offset = aValue - aLow;
  else if ((aHigh >> 32) == block)
    offset = aSpan - (aHigh - aValue);
  else
    offset = aSpan / 2;
  // Beyond the window (holes before the value in its run): halved.
  return offset >= 1 ? (offset < aSpan ? static_cast<int32_t>(offset) : aSpan / 2) : (offset < 0 ? aSpan / 2 : 1);
}

// zvSearchStrictNode<false> for a leaf of an index whose keys are the record references themselves (8-byte values,
// strictly increasing): the same answer. The slot is guessed by zvGuessRefNrOffset between two entries that enclose
// the value; as the keys are distinct integers, an entry d below (above) the value lies at least d slots before
// (after) the answer, so each guess narrows the window to it and that many slots, and a full block's entries are found
// at the first or second guess. After a few guesses a binary search ends it. Another source, a descending, NULL or
// NULL-holding key, or a window of fewer than four entries, takes zvSearchStrictNode.
template <class TSource>
[[gnu::noinline]] TzvNodeSearchResult zvSearchRefNrNode(const TzvNodeSlots& aSlots, int32_t aFirst, int32_t aCount,
                                                        const TSource& aSource) {
  if constexpr (!zvIsBranchFreeKeySource<TSource>) {
    return zvSearchStrictNode<false>(aSlots, aFirst, aCount, aSource, 0);
  } else if constexpr (!std::is_same_v<std::remove_cv_t<decltype(aSource.Value)>, int64_t>) {
    return zvSearchStrictNode<false>(aSlots, aFirst, aCount, aSource, 0);
  } else {
    if (aCount < 4 || aSource.Direction <= 0 || aSource.NullRule.KeyNull || aSource.NullRule.Nulls)
      return zvSearchStrictNode<false>(aSlots, aFirst, aCount, aSource, 0);
    const int64_t value = static_cast<int64_t>(aSource.Value);
    const std::size_t offset = aSource.Offset;
    const auto valueAt = [&](int32_t aSlot) {
      int64_t v;
      std::memcpy(&v, aSlots.Key(aSlot) + offset, sizeof(v));
      return v;
    };
    // lo's entry is below the value, hi's above it; the answer lies in lo + 1 .. hi.
    int32_t lo = aFirst;
    int32_t hi = aFirst + aCount - 1;
    int64_t low = valueAt(lo);
    if (!(low < value)) return {low == value, lo};
    int64_t high = valueAt(hi);
    if (!(value < high)) return {high == value, high == value ? hi : hi + 1};
    for (int32_t round = 0; round < 4 && hi - lo > 1; ++round) {
      const int32_t guess = lo + zvGuessRefNrOffset(low, high, hi - lo, value);
      const int64_t v = valueAt(guess);
      if (v == value) return {true, guess};
      if (v < value) {
        // The entries between the guess and the answer are distinct values between v and the value.
        const uint64_t gap = static_cast<uint64_t>(value) - static_cast<uint64_t>(v);
        if (gap < static_cast<uint64_t>(hi - guess)) {
          hi = guess + static_cast<int32_t>(gap);
          high = valueAt(hi);
          if (high == value) return {true, hi};
        }
        lo = guess;
        low = v;
      } else {
        const uint64_t gap = static_cast<uint64_t>(v) - static_cast<uint64_t>(value);
        if (gap < static_cast<uint64_t>(guess - lo - 1)) {
          lo = guess - static_cast<int32_t>(gap) - 1;
          low = valueAt(lo);
        }
        hi = guess;
        high = v;
      }
    }
    if (hi - lo <= 1) return {false, hi};
    const int32_t slot = zvFirstNotBelow(lo + 1, hi, [&](int32_t aSlot) { return valueAt(aSlot) < value; });
    return {valueAt(slot) == value, slot};
  }
}

// What an internal node's separators tell of the entries under one of its pointers, for a single numeric field in
// ascending order: they lie above Low (the separator before the pointer) and not above High (the one after it).
// Separators may outlive the entries they named (an emptied leaf keeps its own) and a NULL separator's value means
// nothing, so bounds only place a guess; they are read as they are, without a check.
struct TzvChildBounds {
  int64_t Low = 0;
  int64_t High = 0;
  bool HasLow = false;
  bool HasHigh = false;
};

// Narrows aBounds (those of an internal node with aCount keys in aSlots) to the entries under its pointer aChild: the
// outermost pointers keep the node's own bound on their open side.
template <class TSource>
[[gnu::always_inline]] inline void zvNarrowChildBounds(TzvChildBounds& aBounds, const TzvNodeSlots& aSlots,
                                                       int32_t aCount, int32_t aChild, const TSource& aSource) noexcept {
  using V = decltype(aSource.Value);
  const auto valueOf = [&](int32_t aSlot) {
    V v;
    std::memcpy(&v, aSlots.Key(aSlot) + aSource.Offset, sizeof(v));
    return static_cast<int64_t>(v);
  };
  if (aChild > 0) {
    aBounds.Low = valueOf(aChild - 1);
    aBounds.HasLow = true;
  }
  if (aChild < aCount) {
    aBounds.High = valueOf(aChild);
    aBounds.HasHigh = true;
  }
}

// zvSearchStrictNode<false> (the whole key of an index without duplicates) for a node whose entries the parent's
// separators bound on both sides (aBounds): the slot is guessed from where the value lies between the bounds, before
// any entry is read, and the entry there with its neighbour on the answer's side decides when they enclose the
// answer. Keys that fill their range (identities and row numbers given out in turn) are found in the guessed entry's
// line, where the search from the window's end entries read those two lines first and then the guess's. Otherwise
// the answer is looked for from the guess on, in steps of cWindow slots that double until one passes it or reaches
// the window's end, then by a binary search over that last step. Without both bounds, for a NULL or descending key,
// the search is zvSearchStrictNode's.
template <class TSource>
TzvNodeSearchResult zvSearchStrictChild(const TzvNodeSlots& aSlots, int32_t aFirst, int32_t aCount,
                                        const TSource& aSource, const TzvChildBounds& aBounds) {
  if constexpr (zvIsBranchFreeKeySource<TSource>) {
    if (aBounds.HasLow && aBounds.HasHigh && aBounds.High > aBounds.Low && aCount > 0 && aSource.Direction > 0 &&
        !aSource.NullRule.KeyNull && (!aSource.NullRule.Nulls || aSource.NullRule.NullOrder != 0)) {
      using V = decltype(aSource.Value);
      const V value = aSource.Value;
      const bool nulls = aSource.NullRule.Nulls;
      // The key (not NULL) against a NULL image: NULL order 1 puts the image first.
      const bool nullBelow = aSource.NullRule.NullOrder > 0;
      const int32_t last = aFirst + aCount - 1;
      const auto isNull = [&](int32_t aSlot) { return nulls && (aSlots.Key(aSlot)[0] & 1u) != 0; };
      const auto valueAt = [&](int32_t aSlot) {
        V v;
        std::memcpy(&v, aSlots.Key(aSlot) + aSource.Offset, sizeof(v));
        return v;
      };
      // Whether the entry of aSlot is smaller than the searched one (NULL images lie together at one end).
      const auto below = [&](int32_t aSlot) { return isNull(aSlot) ? nullBelow : valueAt(aSlot) < value; };
      const auto answer = [&](int32_t aSlot) -> TzvNodeSearchResult {
        return {aSlot <= last && !isNull(aSlot) && !(value < valueAt(aSlot)), aSlot};
      };
      const auto firstNotBelow = [&](int32_t aLo, int32_t aHi) { return zvFirstNotBelow(aLo, aHi, below); };
      // A range filled by aCount entries holds them at Low + 1 .. High: the value's rank there, counted from 0.
      const double rank = (static_cast<double>(value) - static_cast<double>(aBounds.Low) - 1) *
                          static_cast<double>(aCount) /
                          (static_cast<double>(aBounds.High) - static_cast<double>(aBounds.Low));
      const int32_t guess = rank <= 0                                     ? aFirst
                            : rank >= static_cast<double>(aCount - 1) ? last
                                                                          : aFirst + static_cast<int32_t>(rank);
      constexpr int32_t cWindow = 8;
      if (!below(guess)) {
        // The answer is the guess or lies before it: its neighbour first, then steps back that double.
        for (int32_t to = guess, step = 1;; step = step == 1 ? cWindow : 2 * step) {
          if (to == aFirst) return answer(aFirst);
          const int32_t near = to - aFirst > step ? to - step : aFirst;
          if (below(near)) return answer(firstNotBelow(near + 1, to));
          to = near;
        }
      }
      // The answer lies behind the guess: its neighbour first, then steps forward that double.
      for (int32_t from = guess, step = 1;; step = step == 1 ? cWindow : 2 * step) {
        if (from == last) return {false, last + 1};
        const int32_t far = last - from > step ? from + step : last;
        if (!below(far)) return answer(firstNotBelow(from + 1, far));
        from = far;
      }
    }
  }
  return zvSearchStrictNode<false>(aSlots, aFirst, aCount, aSource, 0);
}

// A leaf search over the window of used slots.
template <class TSource>
TzvNodeSearchResult zvSearchLeaf(const uint8_t* aLeaf, const TzvBstarLayout& aLayout, TzvNodeSearchMode aMode,
                                 const TSource& aSource, TzvRefNr aRefNr) {
  return zvSearchNode(zvLeafSlots(aLeaf, aLayout), zvIbhFirstSlot(aLeaf), zvIbhKeyCount(aLeaf), aMode, aSource, aRefNr);
}

// An internal search over keys 0 .. count - 1; the child to follow is pointer Slot.
template <class TSource>
TzvNodeSearchResult zvSearchInternal(const uint8_t* aNode, const TzvBstarLayout& aLayout, TzvNodeSearchMode aMode,
                                     const TSource& aSource, TzvRefNr aRefNr) {
  return zvSearchNode(zvInternalSlots(aNode, aLayout), 0, zvIbhKeyCount(aNode), aMode, aSource, aRefNr);
}

inline int32_t zvChildPointer(const uint8_t* aNode, const TzvBstarLayout& aLayout, int32_t aIndex) noexcept {
  return zvBlockField<int32_t>(aNode, aLayout.TreePointer[aIndex]);
}

// Moves leaf slots [aFrom, aTo) so that they start at slot aDest (overlap-safe).
inline void zvLeafMoveSlots(uint8_t* aLeaf, const TzvBstarLayout& aLayout, int32_t aFrom, int32_t aTo,
                            int32_t aDest) noexcept {
  if (aTo > aFrom && aDest != aFrom)
    std::memmove(aLeaf + aLayout.LeafKey[aDest], aLeaf + aLayout.LeafKey[aFrom],
                 static_cast<std::size_t>(aTo - aFrom) * aLayout.LeafPair);
}

// Opens a free slot for a new entry at insertion slot aSlot of a leaf that is not full and answers the slot to
// write; only the shorter side of the window moves, and a window touching an end is recentred. The header's first
// slot and count are updated (count + 1).
int32_t zvLeafOpenSlot(uint8_t* aLeaf, const TzvBstarLayout& aLayout, int32_t aSlot);

// Writes key image and RefNr into leaf slot aSlot (no RefNr when the keys are the record references).
void zvLeafWriteEntry(uint8_t* aLeaf, const TzvBstarLayout& aLayout, int32_t aSlot, const void* aKey,
                      uint32_t aKeyLength, TzvRefNr aRefNr);

// Moves the first aCount entries of leaf aRight to the end of its left neighbour aLeft, which has room for them
// (aLeft's window is moved to slot 0 first when it would run past the last slot); aRight's window then starts
// aCount slots later. Answers the slot of aLeft's last entry.
int32_t zvLeafTakeFirst(uint8_t* aLeft, uint8_t* aRight, const TzvBstarLayout& aLayout, int32_t aCount);

struct TzvLeafSplitTarget {
  bool Right;   // the new entry goes into the right leaf
  int32_t Slot; // the slot opened for it there
};

// Splits the full leaf aLeft (block aLeftNumber, window from slot 0) for an insertion at aSlot into the new leaf
// aRight (block aRightNumber): the upper part moves into aRight, started in the middle of its slot range, the leaves
// are chained (the caller relinks the old right neighbour's previous link), and a slot is opened for the new entry
// in the half it belongs to.
TzvLeafSplitTarget zvLeafSplit(uint8_t* aLeft, TzvBlockNumber aLeftNumber, uint8_t* aRight, TzvBlockNumber aRightNumber,
                               const TzvBstarLayout& aLayout, int32_t aSlot);

// Inserts separator aKey (NodeKeyLength bytes) as key aIndex with aRightChild as pointer aIndex + 1 into an internal
// node that has room.
void zvInternalInsert(uint8_t* aNode, const TzvBstarLayout& aLayout, int32_t aIndex, const uint8_t* aKey,
                      int32_t aRightChild);

// Splits the full internal node aNode for the insertion of (aKey, aRightChild) at aIndex into aNode and the new
// internal node aNew: aNode keeps MaxInternal div 2 keys, aNew takes the keys after the middle one, which is copied
// into aSeparatorOut (NodeKeyLength bytes). aScratch holds at least the usable size plus one internal pair.
void zvInternalSplit(uint8_t* aNode, uint8_t* aNew, const TzvBstarLayout& aLayout, int32_t aIndex, const uint8_t* aKey,
                     int32_t aRightChild, uint8_t* aScratch, uint8_t* aSeparatorOut);
