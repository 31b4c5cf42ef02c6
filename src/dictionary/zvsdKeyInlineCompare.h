// The inline forms of a key engine's whole-key comparison (TzvKeyCompareShape): key sources that compare one
// searched key with key images exactly as the engine's CompareKey(searched, image) does, without a call per
// comparison. Each holds the searched key (a numeric value is read once) and answers the sign of
// (searched key - image).
#pragma once

#include <cstdint>
#include <cstring>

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

// A single wide string by UTF-16 unit value (kcfWideUnits): up to the first zero unit, at most Units characters; a
// text that is a prefix of the other comes first.
struct TzvInlineWideKey {
  TzvInlineKeyNulls NullRule;
  const uint8_t* Key;
  uint32_t Offset;
  uint32_t Units;
  int32_t Direction;
  TzvInlineWideKey(const TzvKeyCompareShape& aShape, const void* aKey) noexcept
      : NullRule(aShape, static_cast<const uint8_t*>(aKey)), Key(static_cast<const uint8_t*>(aKey)),
        Offset(aShape.Offset), Units(aShape.Units), Direction(aShape.Descending ? -1 : 1) {}
  int32_t Compare(const uint8_t* aImage) const noexcept {
    bool decided;
    const int32_t byNull = NullRule.Compare(aImage, decided);
    if (decided) return byNull;
    const uint8_t* a = Key + Offset;
    const uint8_t* b = aImage + Offset;
    uint32_t i = 0;
    // Four units at a time while both sides agree: equal words holding a zero unit end both texts equally. The
    // first word that differs is decided unit by unit below.
    for (; i + 4 <= Units; i += 4, a += 8, b += 8) {
      uint64_t x, y;
      std::memcpy(&x, a, 8);
      std::memcpy(&y, b, 8);
      if (x != y) break;
      if (((x - 0x0001000100010001ull) & ~x & 0x8000800080008000ull) != 0) return 0;
    }
    for (; i < Units; ++i, a += 2, b += 2) {
      char16_t x, y;
      std::memcpy(&x, a, 2);
      std::memcpy(&y, b, 2);
      if (x != y) return x < y ? -Direction : Direction;
      if (x == 0) return 0;
    }
    return 0;
  }
  bool ImageHasNull(const uint8_t* aImage) const noexcept { return NullRule.ImageHasNull(aImage); }
};

// Calls aRun with the inline source of aKey when aShape has an inline form, else with aGeneric (a source through
// CompareKey). Every source offers Compare(image) and ImageHasNull(image).
template <class TGeneric, class F>
decltype(auto) zvWithInlineKey(const TzvKeyCompareShape& aShape, const void* aKey, const TGeneric& aGeneric, F&& aRun) {
  switch (aShape.Form) {
  case TzvKeyCompareForm::kcfInt32:
    return aRun(TzvInlineNumberKey<int32_t>(aShape, aKey));
  case TzvKeyCompareForm::kcfUInt32:
    return aRun(TzvInlineNumberKey<uint32_t>(aShape, aKey));
  case TzvKeyCompareForm::kcfInt64:
    return aRun(TzvInlineNumberKey<int64_t>(aShape, aKey));
  case TzvKeyCompareForm::kcfWideUnits:
    return aRun(TzvInlineWideKey(aShape, aKey));
  case TzvKeyCompareForm::kcfGeneric:
    break;
  }
  return aRun(aGeneric);
}
