// Little-endian readers and writers for stored and transmitted data, and the 10-byte extended codec.
//
// Every stored or wire format is little-endian and packed. These helpers read and write one value at an arbitrary
// (unaligned) address; they never cast structs onto bytes. The raw forms trust the caller's bounds; TzvLEReader
// checks every read against the end of its data and raises EReadError instead of reading past it.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "zvllSysUtils.h"

static_assert(std::endian::native == std::endian::little,
              "the stored formats are read natively on a little-endian host");

// Size of a stored Extended value.
constexpr size_t zvExtendedSize = 10;

// ---------------------------------------------------------------------------------------------------------------
// Raw readers and writers at an address.

inline uint8_t zvReadUInt8LE(const void* p) noexcept {
  return *static_cast<const uint8_t*>(p);
}
inline int8_t zvReadInt8LE(const void* p) noexcept {
  return static_cast<int8_t>(*static_cast<const uint8_t*>(p));
}
inline uint16_t zvReadUInt16LE(const void* p) noexcept {
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline int16_t zvReadInt16LE(const void* p) noexcept {
  return static_cast<int16_t>(zvReadUInt16LE(p));
}
inline uint32_t zvReadUInt32LE(const void* p) noexcept {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline int32_t zvReadInt32LE(const void* p) noexcept {
  return static_cast<int32_t>(zvReadUInt32LE(p));
}
inline uint64_t zvReadUInt64LE(const void* p) noexcept {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline int64_t zvReadInt64LE(const void* p) noexcept {
  return static_cast<int64_t>(zvReadUInt64LE(p));
}
inline float zvReadFloatLE(const void* p) noexcept {
  return std::bit_cast<float>(zvReadUInt32LE(p));
}
inline double zvReadDoubleLE(const void* p) noexcept {
  return std::bit_cast<double>(zvReadUInt64LE(p));
}

inline void zvWriteUInt8LE(void* p, uint8_t v) noexcept {
  *static_cast<uint8_t*>(p) = v;
}
inline void zvWriteInt8LE(void* p, int8_t v) noexcept {
  *static_cast<uint8_t*>(p) = static_cast<uint8_t>(v);
}
inline void zvWriteUInt16LE(void* p, uint16_t v) noexcept {
  std::memcpy(p, &v, sizeof v);
}
inline void zvWriteInt16LE(void* p, int16_t v) noexcept {
  zvWriteUInt16LE(p, static_cast<uint16_t>(v));
}
inline void zvWriteUInt32LE(void* p, uint32_t v) noexcept {
  std::memcpy(p, &v, sizeof v);
}
inline void zvWriteInt32LE(void* p, int32_t v) noexcept {
  zvWriteUInt32LE(p, static_cast<uint32_t>(v));
}
inline void zvWriteUInt64LE(void* p, uint64_t v) noexcept {
  std::memcpy(p, &v, sizeof v);
}
inline void zvWriteInt64LE(void* p, int64_t v) noexcept {
  zvWriteUInt64LE(p, static_cast<uint64_t>(v));
}
inline void zvWriteFloatLE(void* p, float v) noexcept {
  zvWriteUInt32LE(p, std::bit_cast<uint32_t>(v));
}
inline void zvWriteDoubleLE(void* p, double v) noexcept {
  zvWriteUInt64LE(p, std::bit_cast<uint64_t>(v));
}

// The 10-byte extended form: 64-bit significand with explicit integer bit, then 15-bit exponent and sign.
// Decoding maps the encodings the x87 unit refuses (unnormals, pseudo-infinities, pseudo-NaNs) to a quiet NaN
// and pseudo-denormals to the denormal-range value they stand for, so stored garbage never yields a trap value.
long double zvReadExtendedLE(const void* p) noexcept;
void zvWriteExtendedLE(void* p, long double v) noexcept;

// UTF-16LE text of `charCount` code units (2 × charCount bytes).
TzvString zvReadUtf16LE(const void* p, size_t charCount);
void zvWriteUtf16LE(void* p, std::u16string_view s) noexcept;

// GUID in its stored form: D1, D2, D3 little-endian, then the 8 bytes of D4 (16 bytes).
TzvGuid zvReadGuidLE(const void* p) noexcept;
void zvWriteGuidLE(void* p, const TzvGuid& g) noexcept;

// ---------------------------------------------------------------------------------------------------------------
// Bounds-checked reader over a byte range. Every read checks the remaining length first and raises EReadError
// "Read past end of data" when the data is too short; the position is then left unchanged.

class TzvLEReader {
public:
  TzvLEReader(const void* data, size_t size) noexcept : fData(static_cast<const uint8_t*>(data)), fSize(size) {}
  explicit TzvLEReader(const TzvBytes& b) noexcept : TzvLEReader(b.data(), b.size()) {}

  size_t Position() const noexcept { return fPos; }
  size_t Size() const noexcept { return fSize; }
  size_t Remaining() const noexcept { return fSize - fPos; }
  // Seek within [0, Size]; raises EReadError beyond the end.
  void Seek(size_t pos);
  // Fails (EReadError) unless `n` more bytes are available.
  void Need(size_t n) const;

  uint8_t ReadUInt8() { return zvReadUInt8LE(Take(1)); }
  int8_t ReadInt8() { return zvReadInt8LE(Take(1)); }
  uint16_t ReadUInt16() { return zvReadUInt16LE(Take(2)); }
  int16_t ReadInt16() { return zvReadInt16LE(Take(2)); }
  uint32_t ReadUInt32() { return zvReadUInt32LE(Take(4)); }
  int32_t ReadInt32() { return zvReadInt32LE(Take(4)); }
  uint64_t ReadUInt64() { return zvReadUInt64LE(Take(8)); }
  int64_t ReadInt64() { return zvReadInt64LE(Take(8)); }
  float ReadFloat() { return zvReadFloatLE(Take(4)); }
  double ReadDouble() { return zvReadDoubleLE(Take(8)); }
  long double ReadExtended() { return zvReadExtendedLE(Take(zvExtendedSize)); }
  TzvGuid ReadGuid() { return zvReadGuidLE(Take(16)); }
  // `charCount` UTF-16 code units; the byte count is checked without overflow.
  TzvString ReadUtf16(size_t charCount);
  void ReadBytes(void* dest, size_t n) {
    const uint8_t* src = Take(n);
    if (n) std::memcpy(dest, src, n);
  }
  void Skip(size_t n) { Take(n); }

private:
  const uint8_t* Take(size_t n) {
    if (n > fSize - fPos) Overrun();
    const uint8_t* p = fData + fPos;
    fPos += n;
    return p;
  }
  [[noreturn]] static void Overrun();

  const uint8_t* fData;
  size_t fSize;
  size_t fPos = 0;
};

// Appends little-endian values to a byte array.
class TzvLEWriter {
public:
  explicit TzvLEWriter(TzvBytes& out) noexcept : fOut(out) {}

  void WriteUInt8(uint8_t v) { fOut.push_back(v); }
  void WriteInt8(int8_t v) { fOut.push_back(static_cast<uint8_t>(v)); }
  void WriteUInt16(uint16_t v) { zvWriteUInt16LE(Grow(2), v); }
  void WriteInt16(int16_t v) { zvWriteInt16LE(Grow(2), v); }
  void WriteUInt32(uint32_t v) { zvWriteUInt32LE(Grow(4), v); }
  void WriteInt32(int32_t v) { zvWriteInt32LE(Grow(4), v); }
  void WriteUInt64(uint64_t v) { zvWriteUInt64LE(Grow(8), v); }
  void WriteInt64(int64_t v) { zvWriteInt64LE(Grow(8), v); }
  void WriteFloat(float v) { zvWriteFloatLE(Grow(4), v); }
  void WriteDouble(double v) { zvWriteDoubleLE(Grow(8), v); }
  void WriteExtended(long double v) { zvWriteExtendedLE(Grow(zvExtendedSize), v); }
  void WriteGuid(const TzvGuid& g) { zvWriteGuidLE(Grow(16), g); }
  // The code units only, no length or terminator.
  void WriteUtf16(std::u16string_view s) { zvWriteUtf16LE(Grow(s.size() * 2), s); }
  void WriteBytes(const void* src, size_t n) {
    if (n) std::memcpy(Grow(n), src, n);
  }

private:
  uint8_t* Grow(size_t n) {
    size_t old = fOut.size();
    fOut.resize(old + n);
    return fOut.data() + old;
  }
  TzvBytes& fOut;
};
