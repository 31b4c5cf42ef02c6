/*
 * Checks the little-endian byte layer by comparing what it writes with literal byte lists and then
 * reading the bytes back. The round-trip tests append through a TzvLEWriter into a TzvBytes and
 * hand that same buffer to a TzvLEReader, so reads must follow the order and widths of the writes.
 * Extended values go through the raw pointer functions instead, using a ten-byte buffer. The
 * remaining cases cover non-canonical extended encodings and reads, skips and seeks beyond the
 * end, which must throw EReadError and leave the position alone.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "zvllEndian.h"

namespace {

// Takes ints so that literals such as 0xAB need no cast in the braces; each is cut to its low 8
// bits.
TzvBytes EndianBytes(std::initializer_list<int> b) {
  TzvBytes r;
  for (int x : b)
    r.push_back(static_cast<uint8_t>(x));
  return r;
}

TzvBytes EncodeExtended(long double v) {
  // The buffer gets its full size first because zvWriteExtendedLE writes through a bare pointer
  // and cannot grow it.
  TzvBytes b(zvExtendedSize);
  zvWriteExtendedLE(b.data(), v);
  return b;
}

} // namespace

TEST(Endian, IntegersAndFloatsHaveTheirStoredBytes) {
  TzvBytes out;
  TzvLEWriter w(out);
  w.WriteUInt8(0xAB);
  w.WriteInt8(-2);
  w.WriteUInt16(0x1234);
  w.WriteInt16(-2);
  w.WriteUInt32(0x12345678);
  w.WriteInt32(-2);
  w.WriteUInt64(0x0102030405060708ULL);
  w.WriteInt64(-2);
  w.WriteFloat(1.0f);
  w.WriteDouble(1.0);
  EXPECT_EQ(out, EndianBytes({0xAB, 0xFE, 0x34, 0x12, 0xFE, 0xFF, 0x78, 0x56, 0x34, 0x12, 0xFE, 0xFF, 0xFF, 0xFF,
                        0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                        0xFF, 0xFF, 0x00, 0x00, 0x80, 0x3F, 0,    0,    0,    0,    0,    0,    0xF0, 0x3F}));

  TzvLEReader r(out);
  EXPECT_EQ(r.ReadUInt8(), 0xAB);
  EXPECT_EQ(r.ReadInt8(), -2);
  EXPECT_EQ(r.ReadUInt16(), 0x1234);
  EXPECT_EQ(r.ReadInt16(), -2);
  EXPECT_EQ(r.ReadUInt32(), 0x12345678u);
  EXPECT_EQ(r.ReadInt32(), -2);
  EXPECT_EQ(r.ReadUInt64(), 0x0102030405060708ULL);
  EXPECT_EQ(r.ReadInt64(), -2);
  EXPECT_EQ(r.ReadFloat(), 1.0f);
  EXPECT_EQ(r.ReadDouble(), 1.0);
  // The widths add up to 42 bytes (1+1+2+2+4+4+8+8+4+8), so nothing may be left over.
  EXPECT_EQ(r.Remaining(), 0u);

  // Raw readers work at any alignment.
  const TzvBytes odd = EndianBytes({0, 0x78, 0x56, 0x34, 0x12});
  EXPECT_EQ(zvReadUInt32LE(odd.data() + 1), 0x12345678u);
}

TEST(Endian, ExtendedHasTenStoredBytes) {
  EXPECT_EQ(EncodeExtended(1.0L), EndianBytes({0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F}));
  // The top bit of the 64-bit mantissa is stored explicitly, hence 0x80 in byte 7. The last two
  // bytes hold sign and exponent: 0x4000 for 2.0 plus the sign bit 0x8000 gives 0xC000, stored as
  // 00 C0.
  EXPECT_EQ(EncodeExtended(-2.0L), EndianBytes({0, 0, 0, 0, 0, 0, 0, 0x80, 0x00, 0xC0}));
  EXPECT_EQ(EncodeExtended(-0.0L), EndianBytes({0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x80}));
  EXPECT_EQ(EncodeExtended(std::numeric_limits<long double>::infinity()),
            EndianBytes({0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x7F}));
  // Writing touches exactly ten bytes.
  TzvBytes buf(12, 0xEE);
  zvWriteExtendedLE(buf.data() + 1, 3.5L);
  EXPECT_EQ(buf[0], 0xEE);
  EXPECT_EQ(buf[11], 0xEE);
}

TEST(Endian, ExtendedRoundTrips) {
  using L = std::numeric_limits<long double>;
  const long double values[] = {1.0L,
                                -1.0L / 3,
                                3.14159265358979323846L,
                                L::max(),
                                L::lowest(),
                                L::min(),
                                L::denorm_min(),
                                -L::denorm_min() * 12345,
                                0.0L,
                                -0.0L,
                                L::infinity(),
                                -L::infinity(),
                                1e4000L,
                                12345678901234567890.0L};
  for (long double v : values) {
    const long double back = zvReadExtendedLE(EncodeExtended(v).data());
    // Compares only the stored bytes, since a long double may carry padding after them. Unlike ==,
    // this also tells -0.0 from 0.0.
    EXPECT_EQ(std::memcmp(&back, &v, zvExtendedSize), 0) << static_cast<double>(v);
    EXPECT_EQ(std::signbit(back), std::signbit(v));
  }
  const long double nan = zvReadExtendedLE(EncodeExtended(L::quiet_NaN()).data());
  EXPECT_TRUE(std::isnan(nan));
  // A NaN never equals itself, so the encodings are compared instead.
  EXPECT_EQ(EncodeExtended(nan), EncodeExtended(L::quiet_NaN()));
}

TEST(Endian, NonCanonicalExtendedBytesDecodeSafely) {
  // Unnormal (integer bit clear, exponent non-zero) and pseudo-infinity become NaN.
  EXPECT_TRUE(std::isnan(zvReadExtendedLE(EndianBytes({0, 0, 0, 0, 0, 0, 0, 0x40, 0xFF, 0x3F}).data())));
  EXPECT_TRUE(std::isnan(zvReadExtendedLE(EndianBytes({0, 0, 0, 0, 0, 0, 0, 0x00, 0xFF, 0x7F}).data())));
  // A pseudo-denormal is the value with the smallest normal exponent.
  EXPECT_EQ(zvReadExtendedLE(EndianBytes({0, 0, 0, 0, 0, 0, 0, 0x80, 0x00, 0x80}).data()),
            -std::numeric_limits<long double>::min());
}

TEST(Endian, Utf16AndGuid) {
  TzvBytes out;
  TzvLEWriter w(out);
  w.WriteUtf16(u"A\u20AC");
  w.WriteUtf16(u"");
  TzvGuid g = zvStringToGuid(u"{01234567-89AB-CDEF-0011-223344556677}");
  // The first three GUID fields are stored little-endian, the last eight bytes in text order.
  w.WriteGuid(g);
  EXPECT_EQ(out, EndianBytes({0x41, 0,    0xAC, 0x20, 0x67, 0x45, 0x23, 0x01, 0xAB, 0x89,
                        0xEF, 0xCD, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}));
  TzvLEReader r(out);
  // The count is in UTF-16 units, not bytes: 2 units take 4 bytes.
  EXPECT_EQ(r.ReadUtf16(2), u"A\u20AC");
  EXPECT_EQ(r.ReadUtf16(0), u"");
  EXPECT_EQ(r.ReadGuid(), g);
}

TEST(Endian, ReaderRefusesToReadPastTheEnd) {
  const TzvBytes data = EndianBytes({1, 2, 3, 4, 5});
  TzvLEReader r(data);
  r.Skip(2);
  EXPECT_THROW(r.ReadUInt32(), EReadError);
  EXPECT_EQ(r.Position(), 2u); // a failed read consumes nothing
  EXPECT_THROW(r.ReadExtended(), EReadError);
  EXPECT_THROW(r.ReadUtf16(2), EReadError);
  // Doubling this count wraps to 0, which a check on the byte count alone would accept.
  EXPECT_THROW(r.ReadUtf16(SIZE_MAX / 2 + 1), EReadError); // byte count would overflow
  EXPECT_THROW(r.Skip(SIZE_MAX), EReadError);
  EXPECT_THROW(r.Seek(6), EReadError);
  // Bytes 3 and 4 come next, showing that none of the failed calls moved the position from 2.
  EXPECT_EQ(r.ReadUInt16(), 0x0403);
  EXPECT_EQ(r.ReadUInt8(), 5);
  EXPECT_THROW(r.ReadUInt8(), EReadError);

  TzvLEReader empty(nullptr, 0);
  EXPECT_THROW(empty.ReadUInt8(), EReadError);
  uint8_t none;
  // Reading zero bytes is valid even on a null, empty reader.
  empty.ReadBytes(&none, 0);
}
