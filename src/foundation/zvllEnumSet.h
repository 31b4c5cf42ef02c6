// Sets over ordinal enumerations, shared by every layer.
#pragma once

#include <cstdint>
#include <initializer_list>

// A set of enumeration members; member n is bit n of Bits.
template <class E, class Bits> class TzvEnumSet {
public:
  using TBits = Bits;
  constexpr TzvEnumSet() noexcept = default;
  constexpr TzvEnumSet(std::initializer_list<E> aMembers) noexcept {
    // Naming a member twice is harmless, as its bit is just set again.
    for (E m : aMembers)
      Include(m);
  }
  static constexpr TzvEnumSet FromBits(Bits aBits) noexcept {
    TzvEnumSet s;
    // Bits are taken unchecked; one that belongs to no member still makes Empty return false.
    s.fBits = aBits;
    return s;
  }
  constexpr Bits GetBits() const noexcept { return fBits; }
  constexpr bool Contains(E aMember) const noexcept { return (fBits & Bit(aMember)) != 0; }
  constexpr bool Empty() const noexcept { return fBits == 0; }
  constexpr TzvEnumSet& Include(E aMember) noexcept {
    fBits = static_cast<Bits>(fBits | Bit(aMember));
    return *this;
  }
  constexpr TzvEnumSet& Exclude(E aMember) noexcept {
    // For a narrow Bits the complement is computed as int, so the cast cuts it back to width.
    fBits = static_cast<Bits>(fBits & ~Bit(aMember));
    return *this;
  }
  constexpr TzvEnumSet operator+(TzvEnumSet aOther) const noexcept { return FromBits(fBits | aOther.fBits); }
  constexpr TzvEnumSet operator*(TzvEnumSet aOther) const noexcept { return FromBits(fBits & aOther.fBits); }
  constexpr bool operator==(const TzvEnumSet&) const noexcept = default;

private:
  // Ordinal 3 gives 8. Each ordinal must be smaller than the number of bits in Bits, or the shift
  // does not yield a usable bit.
  static constexpr Bits Bit(E aMember) noexcept { return static_cast<Bits>(Bits(1) << static_cast<unsigned>(aMember)); }
  Bits fBits = 0;
};
