/*
 * Exercises the registry that maps type numbers to compressors, the run-length, zlib and LZ4
 * coders behind it, the LZ4 allocation window and expansion into a growing buffer. Coders are
 * called through class-info objects: Compress returns the packed length, or 0 when the result does
 * not fit the target, and Uncompress raises when the stream and the stated size disagree. Helpers
 * build repeatable data and place a guard byte behind the target so that an overrun shows. The
 * registry tables outlive a single test, so the tests that fill them also unregister at the end.
 */
#include <gtest/gtest.h>

#include <zlib.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "zvllBaseCompressor.h"
#include "zvllLz4Compressor.h"
#include "zvllLz4MM.h"
#include "zvllRleCompressor.h"
#include "zvllZipCompressor.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A fixed seed gives the same bytes on each run, because the standard defines the output of
// mt19937. The low 8 bits of each draw are kept, so the result has next to no redundancy for a
// coder to use.
Bytes RandomBytes(size_t aSize, uint32_t aSeed) {
  std::mt19937 gen(aSeed);
  Bytes b(aSize);
  for (auto& x : b)
    x = static_cast<uint8_t>(gen());
  return b;
}

// Text-like data that compresses well.
Bytes Compressible(size_t aSize) {
  Bytes b(aSize);
  const char* words = "alpha beta gamma delta epsilon zeta eta theta ";
  const size_t n = std::strlen(words);
  // The index multiplies before it divides, so i = 0 to 5 picks letters 0, 1, 2, 4, 5, 7 and skips
  // some. The text is 46 characters long, so the pattern repeats after 230 bytes (230 * 7 / 5 =
  // 322 = 7 * 46), short enough for zlib and LZ4 to find long matches.
  for (size_t i = 0; i < aSize; ++i)
    b[i] = static_cast<uint8_t>(words[(i * 7 / 5) % n]);
  return b;
}

// Fills the registry before each test and clears it afterwards. A test that removes a class itself
// puts it back before it ends, so that TearDown meets the same registrations SetUp made.
class CompressorRegistry : public ::testing::Test {
protected:
  void SetUp() override { zvllRegisterCompressors(); }
  void TearDown() override { zvllUnregisterCompressors(); }
};

TEST_F(CompressorRegistry, TypesNamesAndLevels) {
  EXPECT_EQ(CompressorClasses[0], nullptr);
  // One pass checks both families: zlib level t sits at type t and LZ4 level t at type t + 10. For
  // t = 3 these are types 3 and 13, both read from index 2 of their level tables.
  for (int t = 1; t <= 9; ++t) {
    ASSERT_EQ(CompressorClasses[t], zvZipCompressorLevels[t - 1]);
    EXPECT_EQ(zvZipCompressorLevels[t - 1]->CompressionLevel(), t);
    ASSERT_EQ(CompressorClasses[t + 10], zvLz4CompressorLevels[t - 1]);
    EXPECT_EQ(zvLz4CompressorLevels[t - 1]->CompressionLevel(), t);
  }
  EXPECT_EQ(CompressorClasses[10], &TzvRleCompressor::zvClassInfo);
  EXPECT_EQ(CompressorClasses[20], nullptr);
  EXPECT_EQ(CompressorNames[1], u"zLib (1) Best speed");
  EXPECT_EQ(CompressorNames[5], u"zLib (5)");
  EXPECT_EQ(CompressorNames[9], u"zLib (9) Best Compression");
  EXPECT_EQ(CompressorNames[10], u"RLE");
  EXPECT_EQ(CompressorNames[11], u"Lz4 (1) Best speed");
  EXPECT_EQ(CompressorNames[18], u"Lz4 (8)");
  EXPECT_EQ(CompressorNames[19], u"Lz4 (9) Best Compression");
  EXPECT_EQ(CompressorClasses[3]->ClassName(), u"TzvZipCompressor3");
  // The unnumbered base classes differ: zlib's reports -1, the library's value for its default
  // level, while LZ4's reports 1.
  EXPECT_EQ(TzvZipCompressor::zvClassInfo.CompressionLevel(), -1);
  EXPECT_EQ(TzvLz4Compressor::zvClassInfo.CompressionLevel(), 1);
  EXPECT_TRUE(CompressorClasses[13]->InheritsFrom(&TzvLz4Compressor::zvClassInfo));
}

TEST_F(CompressorRegistry, DuplicateTypeRefusedAndUnregisterKeepsNames) {
  try {
    // Type 10 already belongs to the run-length coder. The refusal has to come before anything is
    // stored, which the checks after the catch confirm for both the class and the name.
    RegisterCompressor(&TzvZipCompressor::zvClassInfo, 10, u"Other");
    FAIL() << "no exception";
  } catch (const EzvCompressorException& e) {
    EXPECT_EQ(e.ErrorString(), u"Compressor already registered");
  }
  EXPECT_EQ(CompressorClasses[10], &TzvRleCompressor::zvClassInfo);
  EXPECT_EQ(CompressorNames[10], u"RLE");
  // Type 0 is refused although its slot is empty, so an empty slot alone does not make a type
  // number usable.
  EXPECT_THROW(RegisterCompressor(&TzvRleCompressor::zvClassInfo, 0, u"none"), EzvCompressorException);

  // The same class on a free type too: unregistering empties every slot holding it.
  RegisterCompressor(&TzvRleCompressor::zvClassInfo, 200, u"RLE again");
  UnregisterCompressor(&TzvRleCompressor::zvClassInfo);
  EXPECT_EQ(CompressorClasses[10], nullptr);
  EXPECT_EQ(CompressorClasses[200], nullptr);
  EXPECT_EQ(CompressorNames[10], u"RLE");
  EXPECT_EQ(CompressorNames[200], u"RLE again");
  // Restores type 10, which the unregistering above emptied, for the TearDown that follows.
  RegisterCompressor(&TzvRleCompressor::zvClassInfo, 10, u"RLE");
}

// The base class has no coding of its own, so a class that fails to supply one of the two
// operations ends in an assertion instead of returning a length or leaving the target silently
// unchanged.
TEST(BaseCompressor, AbstractOperationsFailTheAssertion) {
  uint8_t b[4] = {};
  EXPECT_THROW(TzvBaseCompressor::zvClassInfo.Compress(b, b, 4, 4), EAssertionFailed);
  EXPECT_THROW(TzvBaseCompressor::zvClassInfo.Uncompress(b, b, 4, 4), EAssertionFailed);
}

// ---- run-length --------------------------------------------------------------------------------------------------

const TzvCompressorClassInfo& Rle = TzvRleCompressor::zvClassInfo;

Bytes RleCompress(const Bytes& aSource, uint32_t aTargetSize) {
  // One byte more than the coder is told about, filled with 0xEE. If the coder writes past
  // aTargetSize, that byte changes.
  Bytes out(aTargetSize + 1, 0xEE);
  const uint32_t n = Rle.Compress(aSource.data(), out.data(), static_cast<uint32_t>(aSource.size()), aTargetSize);
  // An EXPECT, because the ASSERT macros return without a value and cannot be used in a function
  // that returns Bytes.
  EXPECT_EQ(out[aTargetSize], 0xEE) << "wrote past the target";
  // A refused compression returns 0, so the caller receives an empty vector.
  out.resize(n);
  return out;
}

// A run is written as 0x83, count, value. Two equal bytes stay literal because a token takes three
// bytes, but 0x83 itself is escaped even when it stands alone, or the decoder would take it for
// the start of a token. The count is one byte, so 300 equal bytes are split into 255 (0xFF) and 45
// (0x2D).
TEST(RleCompressor, GoldenBytes) {
  struct Case {
    Bytes Source;
    Bytes Expected;
  } cases[] = {
      {{0x41, 0x41, 0x41, 0x41}, {0x83, 0x04, 0x41}},
      {{0x41, 0x41}, {0x41, 0x41}},
      {{0x41}, {0x41}},
      {{0x83}, {0x83, 0x01, 0x83}},
      {{0x83, 0x83}, {0x83, 0x02, 0x83}},
      {{0x01, 0x02, 0x02, 0x02, 0x03}, {0x01, 0x83, 0x03, 0x02, 0x03}},
      {Bytes(300, 0x07), {0x83, 0xFF, 0x07, 0x83, 0x2D, 0x07}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RleCompress(c.Source, 1000), c.Expected);
    Bytes back(c.Source.size());
    // Expands the expected bytes and not the coder's own output, so an error made the same way in
    // both directions cannot cancel out.
    Rle.Uncompress(c.Expected.data(), back.data(), static_cast<uint32_t>(c.Expected.size()),
                   static_cast<uint32_t>(back.size()));
    EXPECT_EQ(back, c.Source);
  }
}

TEST(RleCompressor, OutputStaysStrictlyBelowTheTarget) {
  const Bytes four = {0x41, 0x41, 0x41, 0x41}; // 3 bytes compressed
  // Three packed bytes fit a target of 4 but not one of 3: a result that would fill the target
  // exactly counts as not fitting.
  EXPECT_EQ(RleCompress(four, 4).size(), 3u);
  EXPECT_EQ(RleCompress(four, 3).size(), 0u);
  const Bytes plain = {1, 2, 3, 4}; // incompressible: needs 4 bytes, target 4 refuses
  EXPECT_EQ(RleCompress(plain, 4).size(), 0u);
  EXPECT_EQ(RleCompress(plain, 5).size(), 4u);
  // An empty source also yields 0, so a zero result does not by itself mean that the data was
  // refused.
  EXPECT_EQ(RleCompress(Bytes{}, 10).size(), 0u);
}

TEST(RleCompressor, RoundTripOfMixedData) {
  Bytes data = RandomBytes(5000, 7);
  // A stretch of 600 escape bytes needs at least three tokens, since one holds at most 255. Random
  // data around it also brings in single escape bytes and short runs.
  for (size_t i = 1000; i < 1600; ++i)
    data[i] = 0x83;
  for (size_t i = 2000; i < 2700; ++i)
    data[i] = 0;
  // Twice the source size leaves room for the escape bytes in the random part, each of which can
  // grow to three bytes.
  Bytes packed = RleCompress(data, 10000);
  ASSERT_GT(packed.size(), 0u);
  Bytes back(data.size());
  Rle.Uncompress(packed.data(), back.data(), static_cast<uint32_t>(packed.size()), static_cast<uint32_t>(back.size()));
  EXPECT_EQ(back, data);
}

TEST(RleCompressor, RunCountZeroExpandsToNothing) {
  // Reads as the literal 0x41, a run of zero times 0x55, and the literal 0x42. The value byte of
  // an empty run must still be skipped, or 0x55 would appear in the output.
  const Bytes packed = {0x41, 0x83, 0x00, 0x55, 0x42};
  Bytes back(2);
  Rle.Uncompress(packed.data(), back.data(), 5, 2);
  EXPECT_EQ(back, (Bytes{0x41, 0x42}));
  // An empty block has no target memory at all; zero runs must not touch it (the sanitizers watch the nil target).
  const Bytes zeroRuns = {0x83, 0x00, 0x55, 0x83, 0x00, 0x83};
  // The second run has 0x83 as its value. It has to be consumed as the value, not read as the
  // start of another token that is then cut off.
  EXPECT_NO_THROW(Rle.Uncompress(zeroRuns.data(), nullptr, static_cast<uint32_t>(zeroRuns.size()), 0));
}

// Damaged input raises and never writes past the stated size (a guard byte after the target).
TEST(RleCompressor, DamagedInputIsRefused) {
  // Each case isolates one fault. In "run token cut after the count", one literal plus a run of 5
  // would give exactly the stated 6 bytes, so the missing value byte is the reason to refuse. In
  // "output shorter than stated" the token is whole but gives 4 bytes where 5 are stated.
  struct Case {
    const char* What;
    Bytes Packed;
    uint32_t TargetSize;
  } cases[] = {
      {"run token cut after the escape", {0x41, 0x83}, 2},    {"run token cut after the count", {0x41, 0x83, 0x05}, 6},
      {"run longer than the target", {0x83, 0xFF, 0x00}, 10}, {"literals beyond the target", {1, 2, 3, 4}, 3},
      {"output shorter than stated", {0x83, 0x04, 0x41}, 5},  {"empty input for a non-empty target", {}, 1},
  };
  for (const auto& c : cases) {
    Bytes out(c.TargetSize + 1, 0xEE);
    try {
      Rle.Uncompress(c.Packed.data(), out.data(), static_cast<uint32_t>(c.Packed.size()), c.TargetSize);
      // ADD_FAILURE records the failure and goes on, so the remaining cases still run; FAIL would
      // leave the test here.
      ADD_FAILURE() << c.What << ": no exception";
    } catch (const EzvCompressorException& e) {
      EXPECT_EQ(e.ErrorCode(), 15498) << c.What;
    }
    // Checked after the exception too, because a decoder could overrun the target first and raise
    // later.
    EXPECT_EQ(out[c.TargetSize], 0xEE) << c.What;
  }
}

// ---- zlib --------------------------------------------------------------------------------------------------------

TEST(ZipCompressor, RoundTripInZlibFormatAtEveryLevel) {
  const Bytes data = Compressible(20000);
  for (const TzvZipCompressorClassInfo* c : zvZipCompressorLevels) {
    // The target is as large as the source, so a nonzero result proves that the data shrank at
    // this level.
    Bytes packed(data.size());
    const uint32_t n = c->Compress(data.data(), packed.data(), static_cast<uint32_t>(data.size()),
                                   static_cast<uint32_t>(packed.size()));
    ASSERT_GT(n, 0u) << c->CompressionLevel();
    ASSERT_LT(n, data.size());
    // Trimmed to the real length because the call to zlib's decoder below passes packed.size() as
    // the stream length.
    packed.resize(n);
    // RFC 1950: CM 8, header check, and zlib's own decoder agrees.
    EXPECT_EQ(packed[0] & 0x0F, 8);
    // The two header bytes, read as one big-endian number, must be a multiple of 31. For example,
    // 0x78 0x9C is 30876 = 31 * 996.
    EXPECT_EQ(((packed[0] << 8) | packed[1]) % 31, 0);
    Bytes viaZlib(data.size());
    uLongf len = viaZlib.size();
    ASSERT_EQ(::uncompress(viaZlib.data(), &len, packed.data(), packed.size()), Z_OK);
    EXPECT_EQ(viaZlib, data);

    Bytes back(data.size());
    c->Uncompress(packed.data(), back.data(), n, static_cast<uint32_t>(back.size()));
    EXPECT_EQ(back, data);
  }
}

TEST(ZipCompressor, RandomDataDoesNotFitTheSourceSize) {
  const Bytes data = RandomBytes(4096, 3);
  Bytes packed(data.size());
  // Data that cannot shrink still gains the zlib header, block overhead and trailing checksum, so
  // it needs more than its own 4096 bytes.
  EXPECT_EQ(TzvZipCompressor6::zvClassInfo.Compress(data.data(), packed.data(), 4096, 4096), 0u);
  // The default-level class works as well.
  Bytes big(8192);
  EXPECT_GT(TzvZipCompressor::zvClassInfo.Compress(data.data(), big.data(), 4096, 8192), 0u);
}

TEST(ZipCompressor, ExpansionErrors) {
  const Bytes data = Compressible(5000);
  Bytes packed(data.size());
  const uint32_t n = TzvZipCompressor1::zvClassInfo.Compress(data.data(), packed.data(), 5000, 5000);
  ASSERT_GT(n, 0u);
  Bytes small(4000);
  try {
    // The stream holds 5000 bytes and the target 4000, so the decoder runs out of room before the
    // end of the stream.
    TzvZipCompressor1::zvClassInfo.Uncompress(packed.data(), small.data(), n, 4000);
    FAIL() << "no exception";
  } catch (const EzDecompressionError& e) {
    EXPECT_EQ(e.Message(), u"Not enough space to uncompress buffer");
  }
  // Only the first n bytes of packed belong to the stream; the rest is unused target space.
  Bytes damaged(packed.begin(), packed.begin() + n);
  damaged[0] = 0x00; // a header that is no zlib header
  Bytes out(5000);
  try {
    TzvZipCompressor1::zvClassInfo.Uncompress(damaged.data(), out.data(), n, 5000);
    FAIL() << "no exception";
  } catch (const EzDecompressionError& e) {
    EXPECT_EQ(e.Message(), u"data error");
  }
  // 0x80000000 is one more than a signed 32-bit integer can hold. The source vector has 5000
  // bytes, so the size must be refused before the source is read.
  EXPECT_THROW(TzvZipCompressor1::zvClassInfo.Uncompress(packed.data(), out.data(), 0x80000000u, 5000), ERangeError);
  // A stream that ends before the stated size is refused, not taken with the rest of the target left as it was.
  Bytes larger(5001);
  try {
    TzvZipCompressor1::zvClassInfo.Uncompress(packed.data(), larger.data(), n, 5001);
    FAIL() << "no exception";
  } catch (const EzvCompressorException& e) {
    // A stream that is too short raises a different class than one that is too long or damaged:
    // EzvCompressorException with a code, where the cases above raise EzDecompressionError with a
    // message.
    EXPECT_EQ(15498, e.ErrorCode());
  }
}

// Both checks turn the same negative zlib code into the same text and differ in the class they
// throw, which tells a caller which direction failed.
TEST(ZipCompressor, CheckCodesAndTheirClasses) {
  const struct {
    int32_t Code;
    const char16_t* Text;
  } cases[] = {{-1, u"file error"},          {-2, u"stream error"}, {-3, u"data error"},
               {-4, u"insufficient memory"}, {-5, u"buffer error"}, {-6, u"incompatible version"}};
  for (const auto& c : cases) {
    try {
      ZCompressCheck(c.Code);
      ADD_FAILURE() << c.Code;
    } catch (const EzCompressionError& e) {
      EXPECT_EQ(e.Message(), c.Text);
    }
    try {
      ZDecompressCheck(c.Code);
      ADD_FAILURE() << c.Code;
    } catch (const EzDecompressionError& e) {
      EXPECT_EQ(e.Message(), c.Text);
    }
  }
  // Codes that are not negative pass through unchanged. 1 is zlib's Z_STREAM_END, which a caller
  // needs to see as a result and not as an error.
  EXPECT_EQ(ZCompressCheck(1), 1);
  EXPECT_EQ(ZDecompressCheck(0), 0);
  // Outside the server's own family.
  try {
    ZCompressCheck(-3);
  } catch (const Exception& e) {
    // A handler for EzvBaseException does not catch these errors; code that wants them has to name
    // EzLibError, one of its descendants or Exception.
    EXPECT_EQ(dynamic_cast<const EzvBaseException*>(&e), nullptr);
    EXPECT_NE(dynamic_cast<const EzLibError*>(&e), nullptr);
  }
}

// ---- LZ4 ---------------------------------------------------------------------------------------------------------

Bytes Lz4Compress(const TzvCompressorClassInfo& aClass, const Bytes& aData, uint32_t aTargetSize) {
  // Same guard byte as in RleCompress, with the class as a parameter so that levels can be
  // compared.
  Bytes out(aTargetSize + 1, 0xEE);
  const uint32_t n = aClass.Compress(aData.data(), out.data(), static_cast<uint32_t>(aData.size()), aTargetSize);
  EXPECT_EQ(out[aTargetSize], 0xEE) << "wrote past the target";
  out.resize(n);
  return out;
}

TEST(Lz4Compressor, FrameFormAndRoundTripAtEveryLevel) {
  const Bytes data = Compressible(200000); // several 64 KB blocks, output above 64 KB? no: compressible
  for (const TzvLz4CompressorClassInfo* c : zvLz4CompressorLevels) {
    const Bytes packed = Lz4Compress(*c, data, static_cast<uint32_t>(data.size()));
    // The header alone takes 7 bytes: four of magic, FLG, BD and a header checksum. Stopping here
    // also keeps the fixed indexes below inside the vector.
    ASSERT_GT(packed.size(), 7u) << c->CompressionLevel();
    // Magic, then FLG: version 01, linked blocks, no checksums, no content size; BD: 64 KB blocks.
    EXPECT_EQ(packed[0], 0x04);
    EXPECT_EQ(packed[1], 0x22);
    EXPECT_EQ(packed[2], 0x4D);
    EXPECT_EQ(packed[3], 0x18);
    EXPECT_EQ(packed[4], 0x40);
    EXPECT_EQ(packed[5], 0x40);
    // Stored without the end mark: the last four bytes are no zero word.
    const size_t k = packed.size();
    EXPECT_FALSE(packed[k - 1] == 0 && packed[k - 2] == 0 && packed[k - 3] == 0 && packed[k - 4] == 0);

    Bytes back(data.size());
    c->Uncompress(packed.data(), back.data(), static_cast<uint32_t>(k), static_cast<uint32_t>(back.size()));
    EXPECT_EQ(back, data);
    // With the end mark appended it expands the same way.
    Bytes withMark = packed;
    // The LZ4 end mark is a block size of zero, written as four zero bytes. The decoder has to
    // accept frames with and without it.
    withMark.insert(withMark.end(), 4, 0);
    Bytes back2(data.size());
    c->Uncompress(withMark.data(), back2.data(), static_cast<uint32_t>(withMark.size()),
                  static_cast<uint32_t>(back2.size()));
    EXPECT_EQ(back2, data);
  }
}

TEST(Lz4Compressor, OutputPathsAndFit) {
  // Small target: the frame goes through the stack buffer; large random data through the heap.
  const Bytes small = Compressible(3000);
  const Bytes viaStack = Lz4Compress(TzvLz4Compressor1::zvClassInfo, small, 2000);
  ASSERT_GT(viaStack.size(), 0u);
  // The packed bytes must not depend on how much room the target offers, only on the data and the
  // level.
  EXPECT_EQ(viaStack, Lz4Compress(TzvLz4Compressor1::zvClassInfo, small, 20000));

  const Bytes random = RandomBytes(300000, 11);
  const Bytes viaHeap = Lz4Compress(TzvLz4Compressor1::zvClassInfo, random, 400000);
  ASSERT_GT(viaHeap.size(), 65536u);
  Bytes back(random.size());
  TzvLz4Compressor1::zvClassInfo.Uncompress(viaHeap.data(), back.data(), static_cast<uint32_t>(viaHeap.size()),
                                            static_cast<uint32_t>(back.size()));
  EXPECT_EQ(back, random);
  // Random data into a target of its own size does not fit, on either path.
  EXPECT_TRUE(Lz4Compress(TzvLz4Compressor1::zvClassInfo, random, 300000).empty());
  EXPECT_TRUE(Lz4Compress(TzvLz4Compressor9::zvClassInfo, RandomBytes(1000, 5), 1000).empty());
}

TEST(Lz4Compressor, DamagedInputIsRefused) {
  const Bytes data = Compressible(150000);
  const Bytes packed = Lz4Compress(TzvLz4Compressor1::zvClassInfo, data, 150000);
  // Keeps the cuts and byte changes below inside the frame.
  ASSERT_GT(packed.size(), 20u);
  struct Case {
    const char* What;
    Bytes Input;
    uint32_t TargetSize;
  } cases[] = {
      {"cut inside the frame header", Bytes(packed.begin(), packed.begin() + 5), 150000},
      {"cut inside a block", Bytes(packed.begin(), packed.end() - 10), 150000},
      {"bad magic",
       [&] {
         Bytes b = packed;
         b[0] ^= 0xFF;
         return b;
       }(),
       150000},
      {"target smaller than the data", packed, 100000},
      {"target larger than the data", packed, 150001},
      {"block size beyond the block limit",
       [&] {
         Bytes b = packed;
         // The first block size starts at byte 7 in little-endian order. With byte 10 untouched,
         // its low 24 bits become 0x0FFFFF = 1048575, far above the 65536 the header allows.
         b[7] = 0xFF;
         b[8] = 0xFF;
         b[9] = 0x0F;
         return b;
       }(),
       150000},
  };
  for (const auto& c : cases) {
    Bytes out(c.TargetSize + 1, 0xEE);
    try {
      TzvLz4Compressor1::zvClassInfo.Uncompress(c.Input.data(), out.data(), static_cast<uint32_t>(c.Input.size()),
                                                c.TargetSize);
      ADD_FAILURE() << c.What << ": no exception";
    } catch (const EzvCompressorException& e) {
      EXPECT_EQ(e.ErrorCode(), 15498) << c.What;
    }
    EXPECT_EQ(out[c.TargetSize], 0xEE) << c.What;
  }
}

// Expansion reuses its decoder state between calls and threads: a frame refused half-way (its decoder stopped inside
// a block) leaves nothing that changes the next expansion, on the same thread or another, and concurrent expansions
// of different frames never mix.
TEST(Lz4Compressor, ARefusedFrameLeavesNothingForTheNextExpansion) {
  const Bytes first = Compressible(150000);
  const Bytes second = RandomBytes(70000, 11);
  const Bytes packedFirst = Lz4Compress(TzvLz4Compressor1::zvClassInfo, first, 150000);
  // Packed at level 9 but expanded below through the level 1 class, since the level shapes the
  // packing and not the frame format.
  const Bytes packedSecond = Lz4Compress(TzvLz4Compressor9::zvClassInfo, second, 80000);
  ASSERT_FALSE(packedSecond.empty());
  const Bytes cut(packedFirst.begin(), packedFirst.end() - 10);
  const auto expand = [](const Bytes& aPacked, size_t aSize) {
    Bytes out(aSize);
    TzvLz4Compressor1::zvClassInfo.Uncompress(aPacked.data(), out.data(), static_cast<uint32_t>(aPacked.size()),
                                              static_cast<uint32_t>(aSize));
    return out;
  };
  // True only for the expected code; a normal return or another code gives false and counts as a
  // failure.
  const auto refused = [&](const Bytes& aPacked, size_t aSize) {
    try {
      expand(aPacked, aSize);
    } catch (const EzvCompressorException& e) {
      return e.ErrorCode() == 15498;
    }
    return false;
  };
  // Each good expansion directly follows a refused one, so leftover decoder state would show at
  // once. The two refusals stop differently: the first runs out of input, the second finds the
  // target one byte too small.
  for (int round = 0; round < 3; ++round) {
    EXPECT_TRUE(refused(cut, first.size())) << round;
    EXPECT_EQ(second, expand(packedSecond, second.size())) << round;
    EXPECT_TRUE(refused(packedFirst, first.size() - 1)) << round;
    EXPECT_EQ(first, expand(packedFirst, first.size())) << round;
  }
  // More threads than the contexts kept for reuse, each alternating refused and good frames.
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 24; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // Neighbouring threads begin with different frames: thread 0 starts with the first and
        // thread 1 with the second, and each then alternates.
        const bool useFirst = (i + t) % 2 == 0;
        if (!refused(cut, first.size())) ++wrong;
        if (useFirst ? expand(packedFirst, first.size()) != first : expand(packedSecond, second.size()) != second)
          ++wrong;
      }
    });
  // The threads hold references to locals of this test, so all must finish before the count is
  // read and those locals are destroyed.
  for (auto& th : threads)
    th.join();
  EXPECT_EQ(0, wrong.load());
}

TEST(Lz4AllocWindow, CarvesFromTheWindowAndFallsBack) {
  alignas(16) uint8_t window[256];
  {
    TzvLz4AllocWindow guard(window, sizeof window);
    void* a = zvLz4GetMem(100);
    EXPECT_EQ(a, window);
    void* b = zvLz4GetZeroMem(100);
    // At least 100 bytes on, not exactly, which leaves room for alignment between blocks.
    EXPECT_GE(static_cast<uint8_t*>(b), window + 100);
    EXPECT_EQ(static_cast<uint8_t*>(b)[99], 0);
    // The first two blocks use at least 200 of the 256 bytes, so at most 56 remain.
    void* c = zvLz4GetMem(100); // does not fit any more
    EXPECT_TRUE(c < static_cast<void*>(window) || c >= static_cast<void*>(window + 256));
    // The same call takes blocks from inside and outside the window, and it clears the caller's
    // pointer.
    zvLz4FreeMem(a);
    EXPECT_EQ(a, nullptr);
    zvLz4FreeMem(c);
    EXPECT_EQ(zvLz4GetMem(0), nullptr);
    // A window needs both an address and a size; either one without the other fails the assertion.
    EXPECT_THROW(zvLz4SetAllocBase(window, 0), EAssertionFailed);
    EXPECT_THROW(zvLz4SetAllocBase(nullptr, 10), EAssertionFailed);
  }
  // Cleared: everything comes from the memory manager.
  void* d = zvLz4GetMem(8);
  EXPECT_TRUE(d < static_cast<void*>(window) || d >= static_cast<void*>(window + 256));
  zvLz4FreeMem(d);
}

} // namespace

// Expansion into a growing buffer, for every coder: the output matches Uncompress, the bound covers the densest
// input each coder makes (a run of zeros), a stated size off by one either way is refused, and a stream stating far
// more than it holds is refused having set aside no more than its real output needs.
TEST(GrowingExpansion, MatchesUncompressAndSetsAsideOnlyWhatTheOutputNeeds) {
  zvllRegisterCompressors();
  const Bytes zeros(1 << 20, 0);
  const Bytes text = Compressible(300000);
  const TzvCompressorClassInfo* coders[] = {zvZipCompressorLevels[8], &TzvRleCompressor::zvClassInfo,
                                            zvLz4CompressorLevels[8]};
  for (const TzvCompressorClassInfo* c : coders) {
    for (const Bytes* data : {&zeros, &text}) {
      SCOPED_TRACE(zvStringToUtf8(TzvString(c->ClassName())));
      const uint32_t size = static_cast<uint32_t>(data->size());
      Bytes packed(size_t(size) * 2); // run-length coding does not shrink text
      const uint32_t n = c->Compress(data->data(), packed.data(), size, size * 2);
      ASSERT_GT(n, 0u);
      packed.resize(n);
      // The bound must hold even for the best case of a coder. For run-length coding, 1048576
      // zeros take 4113 tokens of 3 bytes, 12339 in all, or almost 85 bytes of output for each
      // packed byte.
      EXPECT_GE(c->UncompressedSizeBound(n), uint64_t(size));
      Bytes back;
      c->UncompressGrowing(packed.data(), n, size, back);
      EXPECT_EQ(back, *data);
      for (uint32_t stated : {size - 1, size + 1}) {
        Bytes out;
        // No class is named because the coders do not share one; zlib's Uncompress already raises
        // two different ones for a wrong size.
        EXPECT_ANY_THROW(c->UncompressGrowing(packed.data(), n, stated, out)) << stated;
      }
      Bytes out;
      // States 200 MB for data of at most 1 MB. The stated size may serve as a limit but not as
      // the amount to reserve up front.
      EXPECT_ANY_THROW(c->UncompressGrowing(packed.data(), n, 200u << 20, out));
      EXPECT_LT(out.capacity(), size_t(size) * 2 + (1 << 16));
    }
  }
  // An unknown coder gives no bound.
  EXPECT_EQ(UINT64_MAX, TzvBaseCompressor::zvClassInfo.UncompressedSizeBound(1));
  zvllUnregisterCompressors();
}
