// Known answers come from tests/foundation/scripts/blowfish_rc4_reference.py, an independent implementation of the
// cipher; no published vectors exist for this variant.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "zvllBlowFishRC4.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Writes the high half of each byte first, so 0x4B becomes "4B". The digits are upper case because
// the results are compared as text with upper-case literals.
std::string Hex(const uint8_t* aData, size_t aLen) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < aLen; ++i) {
    s.push_back(kHex[aData[i] >> 4]);
    s.push_back(kHex[aData[i] & 15]);
  }
  return s;
}
std::string Hex(const Bytes& b) {
  return Hex(b.data(), b.size());
}

// Byte i is i times aStep, cut to 8 bits by the cast: with a step of 7, index 37 gives 259, stored
// as 3. The content is repeatable, so a test can rebuild the expected plain data instead of
// keeping a copy.
Bytes Sequence(size_t aLen, uint8_t aStep = 1) {
  Bytes b(aLen);
  for (size_t i = 0; i < aLen; ++i)
    b[i] = static_cast<uint8_t>(i * aStep);
  return b;
}

// Building from the iterator pair keeps zero bytes. Sequence starts with a zero, and a conversion
// that stops at the first zero would yield an empty key.
TzvAnsiString Ansi(const Bytes& b) {
  return TzvAnsiString(b.begin(), b.end());
}

// Exposes the key schedule of the block part through the block function: encrypting with a known key must give the
// reference answer, and the reference's P[0] and S-box values show through ExpandKey's first encryptions.
TEST(BlowFishRC4, KeyingKnownAnswers) {
  TzvBlowFishRC4 c("Key");
  uint32_t l = 0x01234567;
  uint32_t r = 0x89ABCDEF;
  // Both halves are replaced in place, so the decryption below starts from the encrypted pair and
  // must lead back to the two input words.
  c.BlowfishEncryptBlock(l, r);
  EXPECT_EQ(l, 0xA8428B84u);
  EXPECT_EQ(r, 0x7B21A993u);
  c.BlowfishDecryptBlock(l, r);
  EXPECT_EQ(l, 0x01234567u);
  EXPECT_EQ(r, 0x89ABCDEFu);

  // The RC4 part: the published key schedule; an empty key keeps the identity.
  EXPECT_EQ(Hex(TzvRC4("Key").Permutation(), 8), "4B33849DC0C81DA8");
  // The one-blank key and the empty key must give different permutations here, although the block
  // part treats them as the same key.
  EXPECT_EQ(Hex(TzvRC4(" ").Permutation(), 8), "BE818986AA74F535");
  EXPECT_EQ(Hex(TzvRC4("").Permutation(), 8), "0001020304050607");
  // The tables themselves: the digits of pi.
  EXPECT_EQ(zvBlowfishInitP[0], 0x243F6A88u);
  // Checking the first and the last entry of the tables catches a missing or shifted value that a
  // look at the start alone would miss.
  EXPECT_EQ(zvBlowfishInitP[17], 0x8979FB1Bu);
  EXPECT_EQ(zvBlowfishInitS[0][0], 0xD1310BA6u);
  EXPECT_EQ(zvBlowfishInitS[3][255], 0x3AC372E6u);
}

TEST(BlowFishRC4, EmptyKeyIsABlankForTheBlockPartOnly) {
  TzvBlowFishRC4 empty("");
  TzvBlowFishRC4 blank(" ");
  EXPECT_EQ(empty.Key(), " ");
  // Each cipher gets its own pair, since encryption overwrites its arguments.
  uint32_t l1 = 1, r1 = 2, l2 = 1, r2 = 2;
  empty.BlowfishEncryptBlock(l1, r1);
  blank.BlowfishEncryptBlock(l2, r2);
  EXPECT_EQ(l1, l2);
  EXPECT_EQ(r1, r2);
  // A fresh instance masks with the RC4 stream as keyed: identity for the empty key, keyed for " ".
  Bytes a(8, 0), b(8, 0);
  // Both buffers hold the same zeros and the block keys are equal, so a difference in the output
  // can come only from the RC4 part.
  empty.Encode(a.data(), 8);
  blank.Encode(b.data(), 8);
  EXPECT_NE(a, b);
}

TEST(BlowFishRC4, TransportRunKnownAnswer) {
  TzvBlowFishRC4 c("secret key");
  const Bytes iv1 = {1, 2, 3, 4, 5, 6, 7, 8};
  // The IV has to be set before Encode, as the output depends on it. Final then closes the run and
  // delivers the MAC.
  c.ResetIVBlock(iv1.data());
  Bytes data = Sequence(32);
  c.Encode(data.data(), 32);
  uint8_t mac[8];
  c.Final(mac);
  EXPECT_EQ(Hex(data), "86D20729A8B2912127D9952137E2C7A87A5584040EBB6AC1C32FAFC3056D4F25");
  EXPECT_EQ(Hex(mac, 8), "D2A4BBD4628D4DA5");

  // No ResetIVBlock is needed after Final here: DecodeTransport receives the IV itself, decodes in
  // place and compares the MAC.
  EXPECT_TRUE(c.DecodeTransport(iv1.data(), data.data(), 32, mac));
  EXPECT_EQ(data, Sequence(32));
}

TEST(BlowFishRC4, FreshInstanceRunsWithIVZeroAndKeyedStream) {
  TzvBlowFishRC4 c("secret key");
  Bytes data = Sequence(16);
  // Encode is called without ResetIVBlock. The key and the first 16 plain bytes are those of
  // TransportRunKnownAnswer, yet the expected bytes differ, because the starting state differs.
  c.Encode(data.data(), 16);
  uint8_t mac[8];
  c.Final(mac);
  EXPECT_EQ(Hex(data), "1F988059EFC5EBC8CA534BF7275BCB7C");
  EXPECT_EQ(Hex(mac, 8), "93CE3ECDD49D1E7E");
}

// The chaining state, the RC4 stream and the MAC must carry over from one call to the next.
// Callers may therefore cut a run into pieces, provided that each piece is a multiple of 8 bytes.
TEST(BlowFishRC4, SplitRunsMatchOneCall) {
  const Bytes iv = {9, 8, 7, 6, 5, 4, 3, 2};
  TzvBlowFishRC4 one("k");
  TzvBlowFishRC4 two("k");
  Bytes a = Sequence(16, 3), b = Sequence(16, 3);
  uint8_t macA[8], macB[8];
  one.ResetIVBlock(iv.data());
  one.Encode(a.data(), 16);
  one.Final(macA);
  two.ResetIVBlock(iv.data());
  two.Encode(b.data(), 8);
  two.Encode(b.data() + 8, 8);
  two.Final(macB);
  EXPECT_EQ(a, b);
  EXPECT_EQ(Hex(macA, 8), Hex(macB, 8));
  // Decoding split the same way restores the data with the same MAC.
  two.ResetIVBlock(iv.data());
  two.Decode(b.data(), 8);
  two.Decode(b.data() + 8, 8);
  two.Final(macB);
  EXPECT_EQ(b, Sequence(16, 3));
  EXPECT_EQ(Hex(macA, 8), Hex(macB, 8));
}

TEST(BlowFishRC4, TransportDetectsEveryChangedByte) {
  TzvBlowFishRC4 c("transport key");
  const Bytes plain = Sequence(24, 5);
  Bytes data = plain;
  uint8_t iv[8], mac[8];
  // EncodeTransport fills both iv and mac, which are uninitialised until then, and encrypts the
  // data in place.
  c.EncodeTransport(iv, data.data(), 24, mac);
  EXPECT_NE(data, plain);
  // Rounds 0 to 23 change one payload byte; rounds 24 to 31 change one MAC byte, so i = 24 alters
  // m[0].
  for (size_t i = 0; i < 24 + 8; ++i) {
    // Fresh copies in each round keep the damage to a single byte. They are also needed because
    // decoding works in place.
    Bytes d = data;
    uint8_t m[8];
    std::memcpy(m, mac, 8);
    if (i < 24)
      d[i] ^= 0x01;
    else
      m[i - 24] ^= 0x80;
    EXPECT_FALSE(c.DecodeTransport(iv, d.data(), 24, m)) << i;
  }
  // After 32 refused attempts the same instance must still open the intact data, so a failed
  // decode may not leave it unusable.
  Bytes d = data;
  EXPECT_TRUE(c.DecodeTransport(iv, d.data(), 24, mac));
  EXPECT_EQ(d, plain);
  // Another key does not open it.
  TzvBlowFishRC4 other("transport kez");
  d = data;
  EXPECT_FALSE(other.DecodeTransport(iv, d.data(), 24, mac));
  // Random IVs differ between runs.
  uint8_t iv2[8];
  Bytes again = plain;
  // This call overwrites mac, which then no longer belongs to data. Checks that open data have to
  // stay above it.
  c.EncodeTransport(iv2, again.data(), 24, mac);
  EXPECT_NE(Hex(iv, 8), Hex(iv2, 8));
}

TEST(BlowFishRC4, StorageFormCopiesAndEmptiesTheCookie) {
  TzvBlowFishRC4 c("storage key");
  const Bytes plain = Sequence(32, 11);
  Bytes out(32, 0);
  // The cookie starts with content so that the check for emptiness below means something. It is
  // read after both calls and does not tell which of the two emptied it.
  TzvBytes cookie = {1, 2, 3};
  uint8_t iv[8], mac[8];
  // Unlike the transport form, this one reads from one buffer and writes to another. DecodeStorage
  // then works in place on the output buffer.
  c.EncodeStorage(iv, 7, cookie, plain.data(), out.data(), 32, mac);
  EXPECT_NE(out, plain);
  EXPECT_EQ(plain, Sequence(32, 11)); // the source stays as it was
  EXPECT_TRUE(c.DecodeStorage(iv, 7, cookie, out.data(), 32, mac));
  EXPECT_TRUE(cookie.empty());
  EXPECT_EQ(out, plain);
  // The key form is the transport form.
  Bytes k = plain;
  c.EncodeKey(iv, k.data(), 32, mac);
  EXPECT_TRUE(c.DecodeKey(iv, k.data(), 32, mac));
  EXPECT_EQ(k, plain);
}

TEST(BlowFishRC4, AssertionsHoldInEveryBuild) {
  TzvBlowFishRC4 c("k");
  uint8_t buf[16] = {};
  EXPECT_THROW(c.Encode(buf, 7), EAssertionFailed);
  // 12 is longer than one block but no multiple of 8, so a mere minimum length check would not
  // pass this test.
  EXPECT_THROW(c.Decode(buf, 12), EAssertionFailed);
  uint8_t mac[8];
  // Final ends the run. Even a valid length of 8 is refused afterwards in both directions, until
  // ResetIVBlock starts a new run.
  c.Final(mac);
  EXPECT_THROW(c.Encode(buf, 8), EAssertionFailed);
  EXPECT_THROW(c.Decode(buf, 8), EAssertionFailed);
  c.ResetIVBlock(buf);
  EXPECT_NO_THROW(c.Encode(buf, 16));
  EXPECT_THROW(TzvBlowFishRC4::zvClassInfo.GenerateRandom(buf, 12), EAssertionFailed);
  TzvRC4 rc4;
  EXPECT_THROW(rc4.MixKey(buf, 16), EAssertionFailed);
}

// The lengths sit around the hash's 28-byte key pieces. 27 bytes and the closing 0x80 fill one
// piece exactly; 28 bytes leave the 0x80 to a second piece. 60 bytes split into 28, 28 and 4, the
// last piece followed by 0x80.
TEST(BlowFishRC4, HashKnownAnswers) {
  struct Case {
    size_t Len;
    const char* Hash;
  } cases[] = {
      {0, "B8A8AAC6FBF620F995DF6AF897BA5687"},
      {27, "3379E8FFC7340F17EA8E0A7531CD4F9A"},
      {28, "A652B3301F904EE9B2523F5A43C68115"},
      {60, "A6E6A78398773179F788D23A2FBAF239"},
  };
  for (const auto& c : cases) {
    const Bytes data = Sequence(c.Len);
    uint8_t h[16];
    TzvBlowFishRC4::BlowFishHash(data.data(), static_cast<uint32_t>(c.Len), h);
    EXPECT_EQ(Hex(h, 16), c.Hash) << c.Len;
  }
  uint8_t h[16];
  TzvBlowFishRC4::BlowFishHash("abc", 3, h);
  EXPECT_EQ(Hex(h, 16), "2525A6E7D279F2E948DD0E9976AAB4C9");

  // Empty input: one encryption of zeros with the key 0x80.
  TzvBlowFishRC4 c80("\x80");
  Bytes zeros(16, 0);
  c80.Encode(zeros.data(), 16);
  // A null pointer is valid input when the length is zero.
  TzvBlowFishRC4::BlowFishHash(nullptr, 0, h);
  EXPECT_EQ(Hex(h, 16), Hex(zeros));
  // 27 bytes: one encryption with the 27 bytes and 0x80 as key.
  Bytes k27 = Sequence(27);
  k27.push_back(0x80);
  TzvBlowFishRC4 c27(Ansi(k27));
  zeros.assign(16, 0);
  c27.Encode(zeros.data(), 16);
  EXPECT_EQ(Hex(zeros), "3379E8FFC7340F17EA8E0A7531CD4F9A");
  // 28 bytes: one encryption keyed with them, then one keyed with 0x80 alone.
  TzvBlowFishRC4 c28(Ansi(Sequence(28)));
  // The 16 zero bytes are the starting state. They are not reset between the two encryptions
  // below, because the second one works on the result of the first.
  zeros.assign(16, 0);
  c28.Encode(zeros.data(), 16);
  // A new object with the same key as c80 is required: c80 has already encoded 16 bytes, so its
  // state has moved on.
  TzvBlowFishRC4 c80b("\x80");
  c80b.Encode(zeros.data(), 16);
  EXPECT_EQ(Hex(zeros), "A652B3301F904EE9B2523F5A43C68115");
}

TEST(BlowFishRC4, DeriveKeyKnownAnswer) {
  const Bytes salt = Sequence(16);
  // The caller owns the derived cipher, hence the unique_ptr. The dynamic_cast below is needed to
  // reach Key(), and it also proves which class was made.
  std::unique_ptr<TzvBaseCipher> derived(
      TzvBlowFishRC4::zvClassInfo.DeriveKey("password", 8, salt.data(), 16, "BlowfishRC4"));
  ASSERT_NE(derived, nullptr);
  auto* bf = dynamic_cast<TzvBlowFishRC4*>(derived.get());
  ASSERT_NE(bf, nullptr);
  EXPECT_EQ(bf->Key().size(), 48u);
  // The length is passed explicitly because the derived key is binary and may contain zero bytes.
  EXPECT_EQ(Hex(reinterpret_cast<const uint8_t*>(bf->Key().data()), 48),
            "1D55E32CFF9292B4E84BDD7C439E2CA9A3FE2192FEDF35BDD4BBE9F4F8F83A56E78F302A96C086D5F89ED55D414FDC25");
  // The base class derives nothing.
  EXPECT_EQ(TzvBaseCipher::zvClassInfo.DeriveKey("p", 1, "s", 1, "l"), nullptr);
}

TEST(BlowFishRC4, AlternativeModeKnownAnswerAndRoundTrip) {
  TzvBlowFishRC4 c("alt key");
  Bytes buf = Sequence(512, 7);
  c.AltEncodeBuffer(buf.data(), 512);
  // The offsets count hex digits, two for each byte: 512 is byte 256, the start of the second
  // 256-byte chunk, and 960 is byte 480, the start of the last 32 bytes.
  EXPECT_EQ(Hex(buf).substr(0, 64), "8DB66AC15AE77E457A9441C1BEB8F1546CAB86420048FDC573788062067C89E6");
  EXPECT_EQ(Hex(buf).substr(512, 64), "B000BF0C59851DBCF5C711196BA88171F1329A1AFA0FC599C3C27B4F3D3C8C07");
  EXPECT_EQ(Hex(buf).substr(960), "AD42CA7370430F1B5CDACDDA93A964B7379C081318591EBE71DA09AD1F350383");
  c.AltDecodeBuffer(buf.data(), 512);
  EXPECT_EQ(buf, Sequence(512, 7));
}

// Registers the cipher for one test at a time, so tests without this fixture start with nothing
// registered by it.
class BlowFishRC4Module : public ::testing::Test {
protected:
  void SetUp() override { zvllRegisterBlowFishRC4(); }
  void TearDown() override { zvllUnregisterBlowFishRC4(); }
};

TEST_F(BlowFishRC4Module, AlternativeModeThroughTheRandomCipher) {
  ASSERT_EQ(TzvBaseCipher::AltModeCipherClass(), &TzvBlowFishRC4::zvClassInfo);
  const Bytes plain = Sequence(1024, 13);
  // 256 bytes have a head chunk only.
  for (const uint32_t len : {512u, 256u, 1024u}) {
    Bytes b(plain.begin(), plain.begin() + len);
    // The lock is held from before EncodeAlt until after DecodeAlt. Checks inside this stretch
    // must be EXPECT, since a failing ASSERT would return with the lock still held.
    TzvBaseCipher::AltLock();
    TzvBaseCipher::EncodeAlt(b.data(), len);
    EXPECT_NE(Hex(b.data(), 256), Hex(plain.data(), 256)) << len;
    // With 256 bytes there is no second chunk, and the comparison would read past the end of the
    // buffer.
    if (len > 256) {
      EXPECT_NE(Hex(b.data() + 256, 256), Hex(plain.data() + 256, 256));
    }
    TzvBaseCipher::DecodeAlt(b.data(), len);
    TzvBaseCipher::AltUnLock();
    EXPECT_EQ(b, Bytes(plain.begin(), plain.begin() + len)) << len;
  }
  Bytes none;
  EXPECT_NO_THROW(TzvBaseCipher::EncodeAlt(none.data(), 0));
  Bytes odd(300, 1);
  // 300 is 256 plus 44, so it is no whole number of chunks and both directions refuse it.
  EXPECT_THROW(TzvBaseCipher::EncodeAlt(odd.data(), 300), EAssertionFailed);
  EXPECT_THROW(TzvBaseCipher::DecodeAlt(odd.data(), 300), EAssertionFailed);
}

TEST_F(BlowFishRC4Module, RandomCipherIsCreatedOnceForConcurrentCallers) {
  // The threads spin on this flag until all of them exist, which makes their first calls to
  // GetRandomCipher overlap as far as possible.
  std::atomic<bool> go{false};
  std::vector<TzvBlowFishRC4*> seen(8, nullptr);
  std::vector<std::thread> threads;
  // A fresh module instance: the random cipher does not exist yet when the threads start.
  zvllUnregisterBlowFishRC4();
  zvllRegisterBlowFishRC4();
  // The index is captured by value because the loop changes it. Each thread writes its own slot of
  // a vector that is not resized, so the slots need no lock.
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] {
      while (!go.load())
        std::this_thread::yield();
      seen[i] = &GetRandomCipher();
    });
  go.store(true);
  for (auto& t : threads)
    t.join();
  for (auto* p : seen)
    EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(&GetRandomCipher(), seen[0]);
}

TEST_F(BlowFishRC4Module, RandomBlocksDiffer) {
  uint8_t a[16], b[16];
  TzvBlowFishRC4::zvClassInfo.GenerateRandom(a, 16);
  TzvBlowFishRC4::zvClassInfo.GenerateRandom(b, 16);
  EXPECT_NE(Hex(a, 16), Hex(b, 16));
  // The two 8-byte halves are compared as well: a generator that repeated one cipher block would
  // pass the check above.
  EXPECT_NE(Hex(a, 8), Hex(a + 8, 8));
}

} // namespace
