// Small sets over enumerations, as the security-descriptor vocabularies and the binding kinds use them.
#pragma once

#include <cstdint>
#include <initializer_list>

// A set over an enumeration of at most 64 values, bit n standing for the value n.
template <class E> class TzvEnumSet {
public:
  constexpr TzvEnumSet() noexcept = default;
  constexpr TzvEnumSet(std::initializer_list<E> aValues) noexcept {
    for (E v : aValues) Include(v);
  }
  static constexpr TzvEnumSet FromBits(uint64_t aBits) noexcept {
    TzvEnumSet s;
    s.fBits = aBits;
    return s;
  }
  constexpr void Include(E v) noexcept { fBits |= uint64_t{1} << static_cast<unsigned>(v); }
  constexpr void Exclude(E v) noexcept { fBits &= ~(uint64_t{1} << static_cast<unsigned>(v)); }
  constexpr bool Contains(E v) const noexcept { return (fBits >> static_cast<unsigned>(v)) & 1u; }
  constexpr bool Empty() const noexcept { return fBits == 0; }
  constexpr uint64_t Bits() const noexcept { return fBits; }
  friend constexpr bool operator==(TzvEnumSet a, TzvEnumSet b) noexcept { return a.fBits == b.fBits; }

private:
  uint64_t fBits = 0;
};

