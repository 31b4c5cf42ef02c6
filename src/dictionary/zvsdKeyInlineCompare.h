// The inline forms of a key engine's whole-key comparison (TzvKeyCompareShape): key sources that compare one
// searched key with key images exactly as the engine's CompareKey(searched, image) does, without a call per
// comparison. Each holds the searched key (a numeric value is read once) and answers the sign of
// (searched key - image).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "zvsdKeyEngine.h"

// The NULL rule of a single-field key: aDecided tells whether either side is NULL, the result is then the order.
struct TzvInlineKeyNulls {
  bool Nulls = false;
  bool KeyNull = false;
  int32_t NullOrder = 1;
  TzvInlineKeyNulls(const TzvKeyCompareShape& aShape, const uint8_t* aKey) noexcept
      : Nulls(aShape.Nulls), KeyNull(aShape.Nulls && (aKey[0] & 1u) != 0), NullOrder(aShape.NullOrder) {}
  int32_t Compare(const uint8_t* aImage, bool& aDecided) const noexcept {
    aDecided = false;
    if (!Nulls) return 0;
    const bool imageNull = (aImage[0] & 1u) != 0;
    if (!KeyNull && !imageNull) return 0;
    aDecided = true;
    return KeyNull == imageNull ? 0 : (KeyNull ? -NullOrder : NullOrder);
  }
  bool ImageHasNull(const uint8_t* aImage) const noexcept { return Nulls && (aImage[0] & 1u) != 0; }
};

// A single numeric field (kcfInt32, kcfUInt32, kcfInt64 with V int32_t, uint32_t, int64_t).
template <class V> struct TzvInlineNumberKey {
  TzvInlineKeyNulls NullRule;
  V Value{};
  uint32_t Offset;
  int32_t Direction;
  TzvInlineNumberKey(const TzvKeyCompareShape& aShape, const void* aKey) noexcept
      : NullRule(aShape, static_cast<const uint8_t*>(aKey)), Offset(aShape.Offset),
        Direction(aShape.Descending ? -1 : 1) {
    std::memcpy(&Value, static_cast<const uint8_t*>(aKey) + Offset, sizeof(V));
  }
  int32_t Compare(const uint8_t* aImage) const noexcept {
    bool decided;
    const int32_t byNull = NullRule.Compare(aImage, decided);
    if (decided) return byNull;
    V v;
    std::memcpy(&v, aImage + Offset, sizeof(V));
    return Direction * (static_cast<int32_t>(v < Value) - static_cast<int32_t>(Value < v));
  }
  bool ImageHasNull(const uint8_t* aImage) const noexcept { return NullRule.ImageHasNull(aImage); }
};

// A single text by unit value: UTF-16 units (kcfWideUnits, U = char16_t) or 8-bit characters (kcfNullBytes,
// U = uint8_t), up to the first zero unit, at most Units characters; a text that is a prefix of the other comes
// first. A partial comparison cuts both sides at its length, which is the same comparison over fewer characters.
template <class U> struct TzvInlineTextKey {
  TzvInlineKeyNulls NullRule;
  const uint8_t* Key;
  uint32_t Offset;
  uint32_t Units;
  int32_t Direction;
  TzvInlineTextKey(const TzvKeyCompareShape& aShape, const void* aKey, uint32_t aUnits) noexcept
      : NullRule(aShape, static_cast<const uint8_t*>(aKey)), Key(static_cast<const uint8_t*>(aKey)),
        Offset(aShape.Offset), Units(aUnits), Direction(aShape.Descending ? -1 : 1) {}
  TzvInlineTextKey(const TzvKeyCompareShape& aShape, const void* aKey) noexcept
      : TzvInlineTextKey(aShape, aKey, aShape.Units) {}
  int32_t Compare(const uint8_t* aImage) const noexcept {
    bool decided;
    const int32_t byNull = NullRule.Compare(aImage, decided);
    if (decided) return byNull;
    constexpr uint32_t cPerWord = 8 / sizeof(U);
    // The lowest and the highest bit of every unit of a word.
    constexpr uint64_t cLow = sizeof(U) == 1 ? 0x0101010101010101ull : 0x0001000100010001ull;
    constexpr uint64_t cHigh = cLow << (8 * sizeof(U) - 1);
    const uint8_t* a = Key + Offset;
    const uint8_t* b = aImage + Offset;
    uint32_t i = 0;
    // A word of units at a time while both sides agree: equal words holding a zero unit end both texts equally.
    // The first word that differs is decided unit by unit below.
    for (; i + cPerWord <= Units; i += cPerWord, a += 8, b += 8) {
      uint64_t x, y;
      std::memcpy(&x, a, 8);
      std::memcpy(&y, b, 8);
      if (x != y) break;
      if (((x - cLow) & ~x & cHigh) != 0) return 0;
    }
    for (; i < Units; ++i, a += sizeof(U), b += sizeof(U)) {
      U x, y;
      std::memcpy(&x, a, sizeof(U));
      std::memcpy(&y, b, sizeof(U));
      if (x != y) return x < y ? -Direction : Direction;
      if (x == 0) return 0;
    }
    return 0;
  }
  bool ImageHasNull(const uint8_t* aImage) const noexcept { return NullRule.ImageHasNull(aImage); }
};
using TzvInlineWideKey = TzvInlineTextKey<char16_t>;
using TzvInlineByteKey = TzvInlineTextKey<uint8_t>;

// Calls aRun with the inline source of aKey when aShape has an inline form, else with aGeneric (a source through
// CompareKey). Every source offers Compare(image) and ImageHasNull(image). With a partial length (aPartialLen, a
// count of characters; the engine's larger codes for "the length of one side" stay generic) only the text forms whose
// partial comparison cuts both sides (PartialCuts) are inline.
template <class TGeneric, class F>
decltype(auto) zvWithInlineKey(const TzvKeyCompareShape& aShape, const void* aKey, int32_t aPartialLen,
                               const TGeneric& aGeneric, F&& aRun) {
  if (aPartialLen != 0) {
    if (aPartialLen < 0 || aPartialLen > 65535 || !aShape.PartialCuts) return aRun(aGeneric);
    const uint32_t units = std::min<uint32_t>(aShape.Units, static_cast<uint32_t>(aPartialLen));
    if (aShape.Form == TzvKeyCompareForm::kcfWideUnits) return aRun(TzvInlineWideKey(aShape, aKey, units));
    if (aShape.Form == TzvKeyCompareForm::kcfNullBytes) return aRun(TzvInlineByteKey(aShape, aKey, units));
    return aRun(aGeneric);
  }
  switch (aShape.Form) {
  case TzvKeyCompareForm::kcfInt32:
    return aRun(TzvInlineNumberKey<int32_t>(aShape, aKey));
  case TzvKeyCompareForm::kcfUInt32:
    return aRun(TzvInlineNumberKey<uint32_t>(aShape, aKey));
  case TzvKeyCompareForm::kcfInt64:
    return aRun(TzvInlineNumberKey<int64_t>(aShape, aKey));
  case TzvKeyCompareForm::kcfWideUnits:
    return aRun(TzvInlineWideKey(aShape, aKey));
  case TzvKeyCompareForm::kcfNullBytes:
    return aRun(TzvInlineByteKey(aShape, aKey));
  case TzvKeyCompareForm::kcfGeneric:
    break;
  }
  return aRun(aGeneric);
}

// The same for whole keys.
template <class TGeneric, class F>
decltype(auto) zvWithInlineKey(const TzvKeyCompareShape& aShape, const void* aKey, const TGeneric& aGeneric, F&& aRun) {
  return zvWithInlineKey(aShape, aKey, 0, aGeneric, std::forward<F>(aRun));
}
