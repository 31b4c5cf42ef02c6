// The Blowfish/RC4 block encryption engine: the stored form of encoded blocks and of the key-check record (checked
// against an unwrap done here by hand), passwords at creation, opening and change, corruption, the two variants'
// default keys, and the cipher stack under concurrent use.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "zvllConst.h"
#include "zvllException.h"
#include "zvseEncryptionEngineBlowfishRC4.h"
#include "zvseTableFileHarness.h"

namespace {

using TEngine = std::unique_ptr<TzvBaseEncryptionEngine>;
using TRecord = std::vector<uint8_t>;

// Hands out the class object itself, so a test can call its Create directly and catch the
// exception with its message, where Make goes through the registry and yields a result code.
const TzvBaseEncryptionEngine::TzvClass& Variant(bool aForServer) {
  return aForServer ? TzvServerBlowfishRC4EncryptionEngine::Class() : TzvUserBlowfishRC4EncryptionEngine::Class();
}

// The engine through the registry, as a table file creates and opens it; the result code is what the caller sees.
TzvResult Make(TRecord& aRecord, const TzvUnicodeStrings& aPasswords, bool aCreating, TEngine& aEngine,
               bool aForServer = false) {
  // Starting from null means that a failed call which sets nothing leaves aEngine empty. The reset
  // below also drops whatever engine aEngine held before, so one TEngine can serve several calls
  // in a test, and after a refused opening it no longer holds the engine of an earlier success.
  TzvBaseEncryptionEngine* engine = nullptr;
  // The record goes in as a bare pointer with no length, so the caller must size it to the
  // engine's 48 bytes beforehand. Creating fills it; opening checks the passwords against it.
  const TzvResult rc = TzvBaseEncryptionEngine::CreateEngine(zvcBlowfishRC4EngineName, aPasswords, aRecord.data(),
                                                             aCreating, aForServer, engine);
  aEngine.reset(engine);
  return rc;
}

// A failed creation is reported without ending the test, and the returned pointer is then null.
TEngine Create(TRecord& aRecord, const TzvUnicodeStrings& aPasswords, bool aForServer = false) {
  TEngine e;
  EXPECT_EQ(Make(aRecord, aPasswords, true, e, aForServer), 0);
  return e;
}

// Byte i is (aSeed + 7 * i) mod 256, so Pattern(4096, 3) starts 3, 10, 17 and wraps at i = 37,
// where 262 becomes 6. The same arguments give the same bytes, so a test can rebuild the expected
// plaintext instead of keeping it.
std::vector<uint8_t> Pattern(uint32_t aLen, uint8_t aSeed) {
  std::vector<uint8_t> b(aLen);
  for (uint32_t i = 0; i < aLen; ++i)
    b[i] = static_cast<uint8_t>(aSeed + i * 7);
  return b;
}

// The result has the full block size, but the last 16 bytes of aPlain do not survive the round
// trip: the engine puts its IV and check value there. Comparisons after decoding therefore stop 16
// bytes before the end.
std::vector<uint8_t> Encode(TzvBaseEncryptionEngine& aEngine, const std::vector<uint8_t>& aPlain) {
  std::vector<uint8_t> out(aPlain.size());
  aEngine.CodeBlock(aPlain.data(), out.data(), static_cast<uint32_t>(out.size()), 0);
  return out;
}

// Tests that never touch fH still need this fixture, because Make finds the engine by name in the
// registry that the harness fills.
class BlowfishRC4EngineTest : public ::testing::Test {
protected:
  // Starts the storage registries and registers every engine (the variants included).
  TzvTableFileHarness fH;
};

TEST_F(BlowfishRC4EngineTest, BlocksAndTheKeyCheckRecordHaveTheStoredForm) {
  TRecord record(48);
  TEngine e = Create(record, {u"pw"});
  // Unwrap the block key by hand: salt + password, IV at 16, key at 24, check at 40.
  TzvAnsiString wrapKey(reinterpret_cast<const char*>(record.data()), 16);
  // The salt is taken with an explicit length of 16, since it may contain zero bytes. With the two
  // password characters the wrapping key is 18 bytes long.
  wrapKey += "pw";
  TzvBlowFishRC4 wrap(wrapKey);
  uint8_t key[16];
  uint8_t check[8];
  std::memcpy(key, record.data() + 24, 16);
  // The order matters: the IV is set before decoding, and Final yields the check value for the
  // bytes decoded since. Decode works in place, hence the copy in key, which leaves the record as
  // the engine wrote it.
  wrap.ResetIVBlock(record.data() + 16);
  wrap.Decode(key, 16);
  wrap.Final(check);
  ASSERT_EQ(std::memcmp(check, record.data() + 40, 8), 0);

  // A 4 KB block: N - 16 enciphered bytes, the IV at N - 16, the check value at N - 8.
  const std::vector<uint8_t> plain = Pattern(4096, 3);
  const std::vector<uint8_t> stored = Encode(*e, plain);
  TzvBlowFishRC4 blockCipher(TzvAnsiString(reinterpret_cast<const char*>(key), 16));
  // 4096 - 16 = 4080 bytes are deciphered in a copy, because stored is still needed for its IV at
  // 4080, its check value at 4088 and the comparisons below.
  std::vector<uint8_t> data(stored.begin(), stored.begin() + 4080);
  blockCipher.ResetIVBlock(stored.data() + 4080);
  blockCipher.Decode(data.data(), 4080);
  blockCipher.Final(check);
  EXPECT_EQ(data, std::vector<uint8_t>(plain.begin(), plain.begin() + 4080));
  EXPECT_EQ(std::memcmp(check, stored.data() + 4088, 8), 0);
  // By now data holds the plaintext, so this shows that the stored bytes really were enciphered.
  EXPECT_NE(std::vector<uint8_t>(stored.begin(), stored.begin() + 4080), data);

  // The engine decodes it in place; the last 16 bytes are the engine's.
  std::vector<uint8_t> back = stored;
  e->DecodeBlock(back.data(), 4096, 0);
  EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + 4080), data);

  // Two writes of one content differ (a fresh IV each time) and both decode.
  std::vector<uint8_t> again = Encode(*e, plain);
  EXPECT_NE(again, stored);
  e->DecodeBlock(again.data(), 4096, 0);
  EXPECT_EQ(std::vector<uint8_t>(again.begin(), again.begin() + 4080), data);
  // The reserve is a fixed 16 bytes (8 for the IV, 8 for the check value) even for a 64 KB block.
  EXPECT_EQ(e->beeReservedSpacePerBlock(TzvBlockSize::zvbs64k), 16u);
  EXPECT_EQ(e->beeReservedHeaderSpace(), 48u);
  EXPECT_EQ(e->beeChecksumSize(), 0u);
}

TEST_F(BlowfishRC4EngineTest, TheTableFileReservesItsSpaceAndKeepsTheRecordAtTheEncryptionArea) {
  TzvMemoryBlockFile* f = fH.Create(zvcHeaderSignatureV2, TzvBlockSize::zvbs4k, zvcBlowfishRC4EngineName,
                                    u"sw5zCbqklxo", u"/data/t.dat", {u"secret"});
  std::vector<uint8_t> b = fH.Block(f, nullptr, 0);
  // The engine's 16 bytes come off the end of the block: 4096 - 16 = 4080, and B lies 4 bytes
  // below that. T follows as 4076 - 48 - 1 = 4027, so the record covers bytes 4027 to 4074.
  EXPECT_EQ(zvBlockField<uint32_t>(b.data(), 20), 4076u); // B
  EXPECT_EQ(zvBlockField<uint16_t>(b.data(), 17), 48u);   // the area
  EXPECT_EQ(zvBlockField<uint16_t>(b.data(), 256), 4027u); // T = B - 48 - 1
  EXPECT_EQ(f->fiCheckSumSize, 0u);
  // The record at block 0 + T opens with the password, anywhere in the list, and with no other.
  TRecord record(b.begin() + 4027, b.begin() + 4027 + 48);
  TEngine e;
  EXPECT_EQ(Make(record, {u"a", u"secret"}, false, e), 0);
  EXPECT_EQ(e->ExtractPassword(), u"secret");
  EXPECT_EQ(Make(record, {}, false, e), zvrcInvalidPassword);
  EXPECT_EQ(e, nullptr);
  TzvResult code = 0;
  TzvString message;
  // Fetches the exception that Make's failed call turned into a result code, so it has to come
  // before another failing call.
  GetLastConvertedException(code, message);
  EXPECT_EQ(code, zvrcInvalidPassword);
  // No text of its own: the caller reports the code's.
  EXPECT_EQ(message, u"");
  EXPECT_EQ(zvGetErrorString(zvrcInvalidPassword), u"Invalid password given.");

  // The table's password change to none rewrites the 48 bytes of the record and nothing else of block 0.
  {
    TzvTestTransaction t(fH.BM.get());
    fH.Header(f, &t, true)->ChangePassword(TzvString());
    t.Commit();
  }
  const std::vector<uint8_t> after = fH.Block(f, nullptr, 0);
  // Compares block 0 byte by byte except for the two ranges expected to change, so a password
  // change that disturbed a neighbouring header field would fail here with its offset.
  for (uint32_t i = 0; i < 4096; ++i) {
    if (i >= 8 && i < 16) continue; // the LSN the commit stamps
    if (i >= 4027 && i < 4027 + 48) continue;
    ASSERT_EQ(after[i], b[i]) << i;
  }
  EXPECT_NE(TRecord(after.begin() + 4027, after.begin() + 4075), record);
  record.assign(after.begin() + 4027, after.begin() + 4075);
  EXPECT_EQ(Make(record, {}, false, e), 0);
  EXPECT_EQ(e->ExtractPassword(), u"");
}

TEST_F(BlowfishRC4EngineTest, PasswordsAtOpeningAndCreation) {
  struct Case {
    const char* what;
    TzvUnicodeStrings created;
    TzvUnicodeStrings opened;
    TzvResult code;
    TzvString extracted;
  };
  // Passwords match exactly: "PW" and "pw " both fail against "pw". A table without a password
  // opens whatever the list holds, while one with a password needs it somewhere in the list.
  const Case cases[] = {
      {"no password, no list", {}, {}, 0, u""},
      {"no password, any list", {}, {u"x", u"y"}, 0, u""},
      {"an empty password is none", {u""}, {}, 0, u""},
      {"password, empty list", {u"pw"}, {}, zvrcInvalidPassword, u""},
      {"password, wrong list", {u"pw"}, {u"PW", u"pw "}, zvrcInvalidPassword, u""},
      {"password first", {u"pw"}, {u"pw", u"x"}, 0, u"pw"},
      {"password last", {u"pw"}, {u"x", u"", u"pw"}, 0, u"pw"},
      {"Windows-1252 password", {u"\u00e9t\u20ac"}, {u"\u00e9t\u20ac"}, 0, u"\u00e9t\u20ac"},
  };
  for (const Case& c : cases) {
    TRecord record(48);
    TEngine created = Create(record, c.created);
    TEngine e;
    EXPECT_EQ(Make(record, c.opened, false, e), c.code) << c.what;
    if (c.code != 0) {
      EXPECT_EQ(e, nullptr) << c.what;
      // A refused opening leaves no engine to run the checks below on.
      continue;
    }
    ASSERT_NE(e, nullptr) << c.what;
    EXPECT_EQ(e->ExtractPassword(), c.extracted) << c.what;
    // An empty list authenticates just for a table without a password, the same rule as at
    // opening.
    EXPECT_EQ(e->AuthenticatePassword({}), c.extracted.empty() ? 0 : zvrcInvalidPassword) << c.what;
    EXPECT_EQ(e->AuthenticatePassword({u"other", c.extracted}), 0) << c.what;
    // Both engines share the block key.
    std::vector<uint8_t> block = Encode(*created, Pattern(8192, 9));
    // The block was encoded by the creating engine and is decoded by the one opened from the
    // record, so this passes only if the record carried the block key across. 8192 - 16 = 8176
    // bytes are compared.
    e->DecodeBlock(block.data(), 8192, 0);
    const std::vector<uint8_t> plain = Pattern(8192, 9);
    EXPECT_EQ(std::vector<uint8_t>(block.begin(), block.end() - 16), std::vector<uint8_t>(plain.begin(), plain.end() - 16))
        << c.what;
  }
}

TEST_F(BlowfishRC4EngineTest, CreationRefusesTwoPasswordsAndPasswordsOutsideWindows1252) {
  struct Case {
    const char* what;
    TzvUnicodeStrings passwords;
    TzvString text;
  };
  const Case cases[] = {
      {"two passwords", {u"a", u"b"}, u"More than one key specified when creating new table"},
      {"a character outside Windows-1252", {u"\u0436"}, TzvString()},
      {"a lone surrogate", {TzvString(1, char16_t(0xD800))}, TzvString()},
  };
  for (const Case& c : cases) {
    // The 0xAA fill makes even a partial write to the record visible in the comparison at the end
    // of the loop.
    TRecord record(48, 0xAA);
    TEngine e;
    EXPECT_EQ(Make(record, c.passwords, true, e), zvrcInvalidParameter) << c.what;
    EXPECT_EQ(e, nullptr);
    try {
      // Repeats the creation without the registry, to see the exception and its text. The delete
      // frees the engine should one be returned against expectation.
      delete Variant(false).Create(zvcBlowfishRC4EngineName, c.passwords, record.data(), true, false);
      ADD_FAILURE() << c.what;
    } catch (const EzvBaseException& x) {
      EXPECT_EQ(x.ErrorCode(), zvrcInvalidParameter) << c.what;
      // Cases with no text listed are checked by their code alone.
      if (!c.text.empty()) {
        EXPECT_NE(x.Message().find(c.text), TzvString::npos) << c.what;
      }
    }
    // Nothing was written.
    EXPECT_EQ(record, TRecord(48, 0xAA)) << c.what;
  }
}

TEST_F(BlowfishRC4EngineTest, ChangingThePasswordRewritesOnlyTheRecordAndKeepsTheBlockKey) {
  TRecord record(48);
  TEngine e = Create(record, {u"old"});
  const std::vector<uint8_t> plain = Pattern(4096, 1);
  const std::vector<uint8_t> stored = Encode(*e, plain);
  // Serves twice: to show that a refused change leaves the record as it was, and as the old salt
  // that both later changes must replace.
  const TRecord before = record;

  // A password outside Windows-1252 is refused and changes nothing.
  try {
    e->ChangePassword(record.data(), u"\u0436");
    ADD_FAILURE();
  } catch (const EzvBaseException& x) {
    EXPECT_EQ(x.ErrorCode(), zvrcInvalidParameter);
  }
  EXPECT_EQ(record, before);
  EXPECT_EQ(e->ExtractPassword(), u"old");

  // The changes build on each other: "old" to "new", then "new" to no password.
  for (const TzvString& next : {TzvString(u"new"), TzvString()}) {
    e->ChangePassword(record.data(), next);
    EXPECT_NE(std::vector<uint8_t>(record.begin(), record.begin() + 16),
              std::vector<uint8_t>(before.begin(), before.begin() + 16)); // a fresh salt
    EXPECT_EQ(e->ExtractPassword(), next);
    TEngine o;
    // The old password is refused after the first change but accepted after the second, because a
    // record without a password opens with any list.
    EXPECT_EQ(Make(record, {u"old"}, false, o), next.empty() ? 0 : zvrcInvalidPassword);
    ASSERT_EQ(Make(record, next.empty() ? TzvUnicodeStrings{} : TzvUnicodeStrings{next}, false, o), 0);
    // stored was encoded before either change. A newly opened engine still decodes it, so a
    // password change needs no rewriting of the table's other blocks.
    std::vector<uint8_t> block = stored;
    o->DecodeBlock(block.data(), 4096, 0);
    EXPECT_EQ(std::vector<uint8_t>(block.begin(), block.begin() + 4080),
              std::vector<uint8_t>(plain.begin(), plain.begin() + 4080));
  }
}

TEST_F(BlowfishRC4EngineTest, AFlippedBitFailsWith8962AndTheCipherGoesBack) {
  TRecord record(48);
  TEngine e = Create(record, {});
  // CachedCiphers is reached through the concrete engine class, hence the cast.
  auto* engine = static_cast<TzvBlowfishRC4EncryptionEngine*>(e.get());
  const std::vector<uint8_t> stored = Encode(*e, Pattern(4096, 5));
  // The one encode so far has left its cipher on the stack. This is the baseline for the count
  // after each failure.
  EXPECT_EQ(engine->CachedCiphers(), 1);
  // The bits cover the stored form's parts and edges: the first, a middle and the last enciphered
  // byte (0, 2000, 4079), the first IV byte (4080) and the last check byte (4095). For example 8 *
  // 2000 + 3 = 16003 selects byte 2000 with mask 1 << 3 = 8.
  for (const uint32_t bit : {0u, 8u * 2000 + 3, 8u * 4079 + 7, 8u * 4080, 8u * 4095 + 7}) {
    std::vector<uint8_t> block = stored;
    block[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    try {
      e->DecodeBlock(block.data(), 4096, 0);
      ADD_FAILURE() << bit;
    } catch (const EzvBaseException& x) {
      EXPECT_EQ(x.ErrorCode(), zvrcCorruptFile) << bit;
      EXPECT_NE(x.Message().find(u"Corrupt file - other than header."), TzvString::npos);
    }
    // The failed decode gave its cipher back: the stack still holds exactly one.
    EXPECT_EQ(engine->CachedCiphers(), 1) << bit;
  }
}

TEST_F(BlowfishRC4EngineTest, TheVariantsDefaultKeysDoNotOpenEachOthersTables) {
  for (const bool server : {false, true}) {
    TRecord record(48);
    TEngine writer = Create(record, {}, server);
    TEngine e;
    EXPECT_EQ(Make(record, {}, false, e, server), 0);
    // The server flag picks the default key, so a record made without a password by one variant
    // looks to the other like one with an unknown password.
    EXPECT_EQ(Make(record, {}, false, e, !server), zvrcInvalidPassword);
    // Without a record both use their default key as the block key.
    auto mine = std::unique_ptr<TzvBaseEncryptionEngine>(Variant(server).Create(u"", {}, nullptr, false, server));
    auto other = std::unique_ptr<TzvBaseEncryptionEngine>(Variant(!server).Create(u"", {}, nullptr, false, !server));
    const std::vector<uint8_t> stored = Encode(*mine, Pattern(4096, 2));
    std::vector<uint8_t> block = stored;
    // A second instance of the same variant decodes the block, so the default key does not depend
    // on the instance that wrote it.
    auto again = std::unique_ptr<TzvBaseEncryptionEngine>(Variant(server).Create(u"", {}, nullptr, false, server));
    again->DecodeBlock(block.data(), 4096, 0);
    // DecodeBlock works in place, so the enciphered bytes are restored before the other variant
    // tries them.
    block = stored;
    // With no record there is no key check at creation. The wrong key shows up at the first
    // decode, as a corrupt file instead of an invalid password.
    EXPECT_EQ(zvseCodeOf([&] { other->DecodeBlock(block.data(), 4096, 0); }), zvrcCorruptFile);
  }
  EXPECT_NE(TzvUserBlowfishRC4EncryptionEngine::GetDefaultKey(), TzvServerBlowfishRC4EncryptionEngine::GetDefaultKey());
  EXPECT_EQ(TzvUserBlowfishRC4EncryptionEngine::GetDefaultKey().size(), 64u);
}

TEST_F(BlowfishRC4EngineTest, AConfiguredDefaultKeyReplacesTheBuiltInOne) {
  TRecord builtIn(48);
  TEngine a = Create(builtIn, {});
  // The setting is not tied to an engine object: it affects records created or opened from here
  // on, and must be undone before the test ends so that later tests see the built-in key.
  zvseSetDefaultTableKey(false, u"site key");
  TRecord configured(48);
  TEngine b = Create(configured, {});
  TEngine e;
  EXPECT_EQ(Make(configured, {}, false, e), 0);
  EXPECT_EQ(Make(builtIn, {}, false, e), zvrcInvalidPassword);
  // A key outside Windows-1252 is refused, as such passwords are.
  EXPECT_EQ(zvseCodeOf([] { zvseSetDefaultTableKey(false, u"\u0436"); }), zvrcInvalidParameter);
  zvseSetDefaultTableKey(false, u"");
  // The results are now the reverse of those above: the built-in key is back in force, and the
  // record made under the site key no longer opens.
  EXPECT_EQ(Make(builtIn, {}, false, e), 0);
  EXPECT_EQ(Make(configured, {}, false, e), zvrcInvalidPassword);
}

TEST_F(BlowfishRC4EngineTest, FourThreadsEncodeAndDecodeThroughOneEngine) {
  TRecord record(48);
  TEngine e = Create(record, {u"pw"});
  constexpr int kThreads = 4;
  // One counter per thread, so the threads write to separate elements and need no lock.
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // The seed differs between neighbouring rounds and is cut to a byte: thread 3 in round 199
        // gets 93 + 199 = 292, which becomes 36.
        const std::vector<uint8_t> plain = Pattern(4096, static_cast<uint8_t>(t * 31 + i));
        std::vector<uint8_t> block = Encode(*e, plain);
        // An exception leaving a thread's function would end the whole process, so it is counted
        // as a failure instead.
        try {
          e->DecodeBlock(block.data(), 4096, 0);
        } catch (...) {
          ++failures[t];
          continue;
        }
        if (std::memcmp(block.data(), plain.data(), 4080) != 0) ++failures[t];
      }
    });
  // The joins must come before failures is read, or the comparison would race with the threads'
  // writes.
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
  // A thread runs one encode or decode at a time, so at most four ciphers are in use together, and
  // the stack should never have needed more than that. At least one must have been given back.
  const int32_t cached = static_cast<TzvBlowfishRC4EncryptionEngine*>(e.get())->CachedCiphers();
  EXPECT_GE(cached, 1);
  EXPECT_LE(cached, kThreads);
}

} // namespace
