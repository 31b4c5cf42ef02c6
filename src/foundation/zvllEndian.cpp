/*
 * Decodes and encodes the multi-byte forms that need more than one plain load, and holds the
 * out-of-line part of the checked reader. The conversions work field by field on unaligned bytes
 * and leave bounds to the caller. TzvLEReader adds the bounds: its checks compare against the
 * bytes left and end in Overrun, which raises before the position moves.
 */
#include "zvllEndian.h"

#include <limits>

// long double is the x87 80-bit format on this target: its first 10 bytes are exactly the stored form.
static_assert(std::numeric_limits<long double>::digits == 64 && sizeof(long double) >= zvExtendedSize,
              "long double must be the 80-bit extended format");

namespace {
constexpr uint64_t kIntegerBit = uint64_t(1) << 63;
}

long double zvReadExtendedLE(const void* p) noexcept {
  const auto* b = static_cast<const uint8_t*>(p);
  const uint64_t mant = zvReadUInt64LE(b);
  uint16_t signExp = zvReadUInt16LE(b + 8);
  const uint16_t exp = signExp & 0x7FFF;
  // A nonzero exponent needs the integer bit set; only zero and denormals go without it.
  if (exp != 0 && !(mant & kIntegerBit)) {
    // Unnormal, pseudo-infinity or pseudo-NaN: operands the x87 unit refuses.
    return std::numeric_limits<long double>::quiet_NaN();
  }
  // Exponents 0 and 1 share one scale, so setting 1 keeps the value and the sign.
  if (exp == 0 && (mant & kIntegerBit)) {
    // Pseudo-denormal: the same value with the smallest normal exponent.
    signExp = static_cast<uint16_t>((signExp & 0x8000) | 1);
  }
  long double v = 0;
  uint8_t raw[sizeof(long double)] = {};
  zvWriteUInt64LE(raw, mant);
  zvWriteUInt16LE(raw + 8, signExp);
  std::memcpy(&v, raw, sizeof v);
  return v;
}

void zvWriteExtendedLE(void* p, long double v) noexcept {
  uint8_t raw[sizeof(long double)];
  std::memcpy(raw, &v, sizeof v);
  // Padding beyond the ten bytes is never stored.
  std::memcpy(p, raw, zvExtendedSize);
}

TzvString zvReadUtf16LE(const void* p, size_t charCount) {
  TzvString s(charCount, u'\0');
  if (charCount) std::memcpy(s.data(), p, charCount * 2);
  return s;
}

void zvWriteUtf16LE(void* p, std::u16string_view s) noexcept {
  if (!s.empty()) std::memcpy(p, s.data(), s.size() * 2);
}

TzvGuid zvReadGuidLE(const void* p) noexcept {
  const auto* b = static_cast<const uint8_t*>(p);
  TzvGuid g;
  g.D1 = zvReadUInt32LE(b);
  g.D2 = zvReadUInt16LE(b + 4);
  g.D3 = zvReadUInt16LE(b + 6);
  std::memcpy(g.D4, b + 8, 8);
  return g;
}

void zvWriteGuidLE(void* p, const TzvGuid& g) noexcept {
  auto* b = static_cast<uint8_t*>(p);
  zvWriteUInt32LE(b, g.D1);
  zvWriteUInt16LE(b + 4, g.D2);
  zvWriteUInt16LE(b + 6, g.D3);
  std::memcpy(b + 8, g.D4, 8);
}

void TzvLEReader::Seek(size_t pos) {
  if (pos > fSize) Overrun();
  fPos = pos;
}

void TzvLEReader::Need(size_t n) const {
  // Subtracting cannot wrap because fPos never exceeds fSize, while fPos + n could.
  if (n > fSize - fPos) Overrun();
}

TzvString TzvLEReader::ReadUtf16(size_t charCount) {
  // With 7 bytes left, at most 3 units pass.
  if (charCount > (fSize - fPos) / 2) Overrun();
  return zvReadUtf16LE(Take(charCount * 2), charCount);
}

void TzvLEReader::Overrun() {
  throw EReadError(u"Read past end of data");
}
