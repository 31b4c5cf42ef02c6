/*
 * Seals data into envelopes with the Blowfish/RC4 class, opens them again, and then tests the
 * wrapping of password settings that depends on a registered cipher. Parse and Build take an
 * envelope apart and write one from its fields, so a test can damage one field and keep the others
 * intact. The tests separate two kinds of failure: a wrong key or altered content gives an empty
 * result, while a broken structure raises EReadError. The fixtures register the cipher for the
 * length of a test, and the settings fixture also redirects the shared key file path to a
 * temporary folder.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "zvllBlowFishRC4.h"
#include "zvllCipherUtils.h"
#include "zvllSettings.h"
#include "zvllStreams.h"

namespace {

using Bytes = std::vector<uint8_t>;
// Encoding takes the class from the caller. Decoding takes none, and finds it through the name
// stored in the envelope.
const TzvBaseCipherClass kBF = &TzvBlowFishRC4::zvClassInfo;

// Two digits make one byte. Testing i + 1 against the size drops a single digit left at the end
// and also copes with an empty string, where size() - 1 would wrap around.
Bytes FromHex(const std::string& aHex) {
  Bytes b;
  for (size_t i = 0; i + 1 < aHex.size(); i += 2)
    b.push_back(static_cast<uint8_t>(std::stoi(aHex.substr(i, 2), nullptr, 16)));
  return b;
}

// The fields stand in the order in which they are stored, which Parse and Build both follow.
struct Envelope {
  TzvString Name;
  Bytes Salt, IV, Payload, Mac;
};

// Fields are told apart by their position alone, so the order of the reads must match the order of
// the writes in Build. The position check at the end makes sure that nothing follows the MAC.
Envelope Parse(const Bytes& aEnvelope) {
  // The const_cast is there because the stream takes a mutable pointer; Parse itself only reads.
  TzvStaticMemoryStream s(const_cast<uint8_t*>(aEnvelope.data()), static_cast<int32_t>(aEnvelope.size()));
  TzvReader r(s);
  Envelope e;
  e.Name = r.ReadString();
  e.Salt = r.ReadBytes();
  e.IV = r.ReadBytes();
  e.Payload = r.ReadBytes();
  e.Mac = r.ReadBytes();
  EXPECT_EQ(r.Position(), static_cast<int64_t>(aEnvelope.size()));
  return e;
}

Bytes Build(const TzvAnsiString& aName, const Bytes& aSalt, const Bytes& aIV, const Bytes& aPayload,
            const Bytes& aMac) {
  TzvMemoryStream s;
  {
    // The inner block destroys the writer before the stream's memory is read, so whatever its
    // destructor still writes is included.
    TzvWriter w(s);
    w.WriteAnsiString(aName);
    w.WriteBytes(aSalt);
    w.WriteBytes(aIV);
    w.WriteBytes(aPayload);
    w.WriteBytes(aMac);
  }
  const auto* p = static_cast<const uint8_t*>(s.Memory());
  return Bytes(p, p + s.Size());
}

// Decoding looks the class up by name, so without this registration even a correct envelope would
// come back empty.
class CipherEnvelope : public ::testing::Test {
protected:
  void SetUp() override { zvllRegisterBlowFishRC4(); }
  void TearDown() override { zvllUnregisterBlowFishRC4(); }
};

// An envelope made by the independent reference implementation (fixed salt and IV) opens here.
TEST_F(CipherEnvelope, OpensTheReferenceEnvelope) {
  // A stored envelope pins the format. A round trip alone would not notice a change made to both
  // the writing and the reading side, yet such a change would make existing data unreadable.
  const Bytes envelope = FromHex(
      "060B426C6F77666973685243340A10000000000102030405060708090A0B0C0D0E0F0A08000000F0F1F2F3F4F5F6F70A08000000946175A3"
      "17F56D040A080000009E9ECEDB6BBECC4E");
  TzvAnsiString algorithm;
  EXPECT_EQ(zvCipherDecodeData(TzvAnsiString("k"), TzvVariant(envelope), &algorithm), (Bytes{'a', 'b', 'c'}));
  EXPECT_EQ(algorithm, "BlowfishRC4");
}

TEST_F(CipherEnvelope, LayoutAndPayloadSizes) {
  // The payload is the plain data plus at least 5 bytes, rounded up to a multiple of 8: 3 + 5
  // gives 8, while 4 + 5 gives 9 and so 16. The sizes were picked on both sides of each step.
  const struct {
    size_t PlainSize;
    size_t PayloadSize;
  } cases[] = {{1, 8}, {3, 8}, {4, 16}, {11, 16}, {12, 24}};
  for (const auto& c : cases) {
    const Bytes plain(c.PlainSize, 0x41);
    const Bytes env = zvCipherEncodeData(kBF, TzvAnsiString("key"), plain);
    const Envelope e = Parse(env);
    EXPECT_EQ(e.Name, u"BlowfishRC4");
    EXPECT_EQ(e.Salt.size(), 16u);
    EXPECT_EQ(e.IV.size(), 8u);
    EXPECT_EQ(e.Payload.size(), c.PayloadSize) << c.PlainSize;
    EXPECT_EQ(e.Mac.size(), 8u);
    EXPECT_EQ(zvCipherDecodeData(TzvAnsiString("key"), TzvVariant(env)), plain);
  }
}

TEST_F(CipherEnvelope, FreshSaltAndIVEachTime) {
  const Bytes plain = {1, 2, 3, 4, 5};
  const Bytes a = zvCipherEncodeData(kBF, TzvString(u"pässword"), plain);
  const Bytes b = zvCipherEncodeData(kBF, TzvString(u"pässword"), plain);
  EXPECT_NE(a, b);
  // Salt and IV are compared one by one, because the envelopes as a whole would differ even if
  // just one of the two were fresh.
  EXPECT_NE(Parse(a).Salt, Parse(b).Salt);
  EXPECT_NE(Parse(a).IV, Parse(b).IV);
  EXPECT_EQ(zvCipherDecodeData(TzvString(u"pässword"), TzvVariant(a)), plain);
  EXPECT_EQ(zvCipherDecodeData(TzvString(u"pässword"), TzvVariant(b)), plain);
  // Text keys travel as UTF-8.
  EXPECT_EQ(zvCipherDecodeData(TzvAnsiString("p\xC3\xA4ssword"), TzvVariant(a)), plain);
}

TEST_F(CipherEnvelope, KeysThatDoNotOpen) {
  const Bytes plain = {9, 9, 9};
  const Bytes env = zvCipherEncodeData(kBF, TzvAnsiString("right"), plain);
  TzvAnsiString algorithm;
  // A wrong key raises nothing. The algorithm name is still reported, as it can be read from the
  // envelope without the key.
  EXPECT_TRUE(zvCipherDecodeData(TzvAnsiString("wrong"), TzvVariant(env), &algorithm).empty());
  EXPECT_EQ(algorithm, "BlowfishRC4");

  // The empty text key and the one-blank key are the same key.
  const Bytes viaEmpty = zvCipherEncodeData(kBF, TzvString(), plain);
  const Bytes viaBlank = zvCipherEncodeData(kBF, TzvString(u" "), plain);
  EXPECT_EQ(zvCipherDecodeData(TzvString(u" "), TzvVariant(viaEmpty)), plain);
  EXPECT_EQ(zvCipherDecodeData(TzvString(), TzvVariant(viaBlank)), plain);

  // Any altered byte of the payload or MAC: empty result, no error.
  const Envelope e = Parse(env);
  // The index runs through the payload and on into the MAC. Three plain bytes give 8 payload
  // bytes, so i = 8 alters Mac[0].
  for (size_t i = 0; i < e.Payload.size() + e.Mac.size(); ++i) {
    Envelope d = e;
    if (i < d.Payload.size())
      d.Payload[i] ^= 1;
    else
      d.Mac[i - d.Payload.size()] ^= 1;
    EXPECT_TRUE(
        zvCipherDecodeData(TzvAnsiString("right"), TzvVariant(Build("BlowfishRC4", d.Salt, d.IV, d.Payload, d.Mac)))
            .empty())
        << i;
  }
}

TEST_F(CipherEnvelope, UnregisteredAlgorithmAndEmptyInputs) {
  const Bytes env = zvCipherEncodeData(kBF, TzvAnsiString("k"), Bytes{1});
  const Envelope e = Parse(env);
  // The old content shows that the call really sets the name: to the stored one when the class is
  // unknown, and to an empty string when there is no envelope.
  TzvAnsiString algorithm = "stale";
  EXPECT_TRUE(
      zvCipherDecodeData(TzvAnsiString("k"), TzvVariant(Build("Twofish", e.Salt, e.IV, e.Payload, e.Mac)), &algorithm)
          .empty());
  EXPECT_EQ(algorithm, "Twofish");
  algorithm = "stale";
  EXPECT_TRUE(zvCipherDecodeData(TzvAnsiString("k"), TzvVariant(), &algorithm).empty());
  EXPECT_EQ(algorithm, "");
  EXPECT_TRUE(zvCipherDecodeData(TzvAnsiString("k"), TzvVariant::Null(), &algorithm).empty());
  EXPECT_TRUE(zvCipherDecodeData(TzvString(u"k"), TzvVariant(Bytes{}), &algorithm).empty());

  // The class is found ignoring case, but the name as stored is part of the derived key: another spelling opens
  // nothing and raises nothing.
  EXPECT_TRUE(zvCipherDecodeData(TzvAnsiString("k"), TzvVariant(Build("blowfishrc4", e.Salt, e.IV, e.Payload, e.Mac)),
                                 &algorithm)
                  .empty());
  EXPECT_EQ(algorithm, "blowfishrc4");
}

TEST_F(CipherEnvelope, StructurallyBrokenEnvelopesRaise) {
  // Four plain bytes give a 16-byte payload, so every case below starts from valid fields and
  // breaks one thing.
  const Bytes env = zvCipherEncodeData(kBF, TzvAnsiString("k"), Bytes{1, 2, 3, 4});
  const Envelope e = Parse(env);
  const struct {
    const char* What;
    Bytes Envelope;
  } cases[] = {
      {"IV of 7 bytes", Build("BlowfishRC4", e.Salt, Bytes(7, 0), e.Payload, e.Mac)},
      {"MAC of 16 bytes", Build("BlowfishRC4", e.Salt, e.IV, e.Payload, Bytes(16, 0))},
      {"payload of 12 bytes", Build("BlowfishRC4", e.Salt, e.IV, Bytes(12, 0), e.Mac)},
      {"truncated", Bytes(env.begin(), env.end() - 3)},
      {"name is no string", Bytes{10, 0, 0, 0, 0}},
      {"length beyond the data", Bytes{6, 200, 'B'}},
      {"salt length beyond the data",
       [&] {
         // Keeps the name field, which is 13 bytes: a marker, a length byte and 11 characters. The
         // bytes added next claim 0x7FFFFFFF bytes of salt, the largest signed 32-bit length, with
         // no data behind them.
         Bytes b(env.begin(), env.begin() + 13);
         b.insert(b.end(), {10, 0xFF, 0xFF, 0xFF, 0x7F});
         return b;
       }()},
  };
  // Damaged envelopes come from files and peers: always a read error, never an assertion.
  for (const auto& c : cases)
    EXPECT_THROW(zvCipherDecodeData(TzvAnsiString("k"), TzvVariant(c.Envelope)), EReadError) << c.What;
}

TEST_F(CipherEnvelope, StringsAndRandomData) {
  const Bytes env = zvCipherEncodeString(kBF, "k", u"Grüße");
  EXPECT_EQ(zvCipherDecodeString("k", TzvVariant(env)), u"Grüße");
  // Five characters make 10 bytes, because text content is stored as 16-bit units. Keys differ
  // here, as they are converted to UTF-8.
  EXPECT_EQ(zvCipherDecodeData(TzvAnsiString("k"), TzvVariant(env)).size(), 10u);

  const Bytes odd = zvCipherEncodeData(kBF, TzvAnsiString("k"), Bytes{1, 2, 3});
  // Text of an odd byte count comes from a damaged or foreign envelope: a read error, never an assertion.
  EXPECT_THROW(zvCipherDecodeString("k", TzvVariant(odd)), EReadError);

  // The caller of zvCipherEncodeRandomData gets just the envelope, so the random bytes have to be
  // read by opening it with the same key.
  const Bytes r1 =
      zvCipherDecodeData(TzvAnsiString("k"), TzvVariant(zvCipherEncodeRandomData(kBF, TzvAnsiString("k"), 32)));
  const Bytes r2 = zvCipherDecodeData(TzvString(u"k"), TzvVariant(zvCipherEncodeRandomData(kBF, TzvString(u"k"), 32)));
  EXPECT_EQ(r1.size(), 32u);
  EXPECT_EQ(r2.size(), 32u);
  EXPECT_NE(r1, r2);
  EXPECT_THROW(zvCipherEncodeRandomData(kBF, TzvAnsiString("k"), 12), EAssertionFailed);
}

TEST_F(CipherEnvelope, WritingSideRefusesEmptyDataAndKeys) {
  // As empty data cannot be sealed, an empty result from decoding cannot be mistaken for valid
  // empty content.
  EXPECT_THROW(zvCipherEncodeData(kBF, TzvAnsiString("k"), Bytes{}), ERangeError);
  EXPECT_THROW(zvCipherEncodeData(kBF, TzvString(u"k"), Bytes{}), ERangeError);
  // An empty TzvAnsiString is refused, whereas an empty TzvString is accepted and acts as one
  // blank, as KeysThatDoNotOpen shows.
  EXPECT_THROW(zvCipherEncodeData(kBF, TzvAnsiString(), Bytes{1}), ERangeError);
  EXPECT_THROW(zvCipherEncodeString(kBF, "", u"x"), ERangeError);
}

// ---- password-type settings ----

class SecretSettings : public CipherEnvelope {
protected:
  // The cipher is registered first and the key file path set last, once the folder exists.
  void SetUp() override {
    CipherEnvelope::SetUp();
    // A writable array is required, since mkdtemp replaces the X characters in place with the name
    // it chose.
    char tmpl[] = "/tmp/zv_secret_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    fDir = tmpl;
    zvSetSettingsKeyFile(zvUtf8ToString(fDir + "/settings.key"));
  }
  // Undoes SetUp in reverse: the shared key file path is cleared before its folder disappears, and
  // the cipher goes last.
  void TearDown() override {
    zvSetSettingsKeyFile(TzvString());
    std::filesystem::remove_all(fDir);
    CipherEnvelope::TearDown();
  }
  std::string fDir;
};

// Uses EXPECT because ASSERT returns without a value and cannot stand in a function that returns a
// string. After a failure the caller goes on with whatever stored holds.
TzvString Encode(const TzvString& aPlain) {
  TzvString stored;
  EXPECT_TRUE(zvSettingsEncodeSecret(aPlain, stored));
  return stored;
}

TEST_F(SecretSettings, RoundTripWithAPrivateKeyFile) {
  const TzvString stored = Encode(u"s3cr3t-Pässwort");
  EXPECT_EQ(stored.find(u"s3cr3t"), TzvString::npos);
  TzvString back;
  ASSERT_TRUE(zvSettingsDecodeSecret(stored, back));
  EXPECT_EQ(back, u"s3cr3t-Pässwort");
  // Wrapping the same text twice gives different results, so stored values cannot be compared to
  // find out whether a secret has changed.
  EXPECT_NE(Encode(u"s3cr3t-Pässwort"), stored);

  struct stat st;
  ASSERT_EQ(stat((fDir + "/settings.key").c_str(), &st), 0);
  // The mask leaves the permission bits: read and write for the owner, nothing for group and
  // others. The file exists at this point because the first Encode created it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);

  // The key is read back from its file by a fresh process state.
  zvSetSettingsKeyFile(zvUtf8ToString(fDir + "/settings.key"));
  ASSERT_TRUE(zvSettingsDecodeSecret(stored, back));
  EXPECT_EQ(back, u"s3cr3t-Pässwort");

  // An empty secret stays empty in both directions and is not wrapped, so an unset value remains
  // recognisable in the store.
  EXPECT_EQ(Encode(u""), u"");
  EXPECT_TRUE(zvSettingsDecodeSecret(u"", back));
  EXPECT_EQ(back, u"");
}

TEST_F(SecretSettings, ValuesThatCannotBeOpenedReadAsUnset) {
  const TzvString stored = Encode(u"value");
  // Another server's key.
  zvSetSettingsKeyFile(zvUtf8ToString(fDir + "/other.key"));
  // Starts with content to show that a failed decode clears the output and does not leave the old
  // value in place.
  TzvString back = u"x";
  EXPECT_FALSE(zvSettingsDecodeSecret(stored, back));
  EXPECT_EQ(back, u"");
  zvSetSettingsKeyFile(zvUtf8ToString(fDir + "/settings.key"));
  // The last case is a genuine value with its final eight characters replaced, so its length is
  // unchanged. All four answer false without raising, although zvCipherDecodeData raises for a
  // broken envelope.
  for (const TzvString& bad : {TzvString(u"plain text"), TzvString(u"AAAA"), TzvString(u"ü==="),
                               stored.substr(0, stored.size() - 8) + u"AAAAAAAA"}) {
    EXPECT_FALSE(zvSettingsDecodeSecret(bad, back));
    EXPECT_EQ(back, u"");
  }
  // A key file of the wrong size is refused, not used: writing raises, reading answers "cannot open".
  {
    // The enclosing block closes the file, so its five bytes are written out before the key is
    // read.
    std::ofstream f(fDir + "/short.key", std::ios::binary);
    f << "short";
  }
  zvSetSettingsKeyFile(zvUtf8ToString(fDir + "/short.key"));
  TzvString out;
  EXPECT_THROW(zvSettingsEncodeSecret(u"value", out), EzvBaseCipherException);
  EXPECT_FALSE(zvSettingsDecodeSecret(stored, back));
  // A folder that cannot hold the key file.
  zvSetSettingsKeyFile(zvUtf8ToString(fDir + "/missing/settings.key"));
  // Setting an unusable path raises nothing; the error appears at the first encode, when the key
  // file has to be created.
  EXPECT_THROW(zvSettingsEncodeSecret(u"value", out), EOSError);
}

TEST(SecretSettingsWithoutCipher, NothingIsWrittenWithoutAKeyWrapClass) {
  // Stops the test early if an earlier one left a cipher registered, since the checks below would
  // then mean nothing.
  ASSERT_EQ(TzvBaseCipher::PreferredKeyWrapClass(), nullptr);
  TzvString out = u"old";
  EXPECT_FALSE(zvSettingsEncodeSecret(u"value", out));
  // The old text is cleared along with the false result, so a caller that ignores the result does
  // not store a stale value.
  EXPECT_EQ(out, u"");
}

} // namespace

// The installed codec through a real store: the file holds the wrapped text only, the value reads back, and a file
// written under another server's key reads as unset with an Errors line that does not show the value.
TEST_F(SecretSettings, InstalledCodecWrapsSecretsInTheIniStore) {
  // The start call registers the cipher once more: that registration ends with the test too, so that tests run
  // after it in the same process see no cipher.
  struct TCodecReset {
    // The work sits in a destructor so that it is also done when a failed ASSERT leaves the test
    // early. It runs before TearDown, whose own unregister call matches the one registration made
    // in SetUp.
    ~TCodecReset() {
      zvSetPasswordSettingCodec({});
      zvllUnregisterBlowFishRC4();
    }
  } reset;
  zvInstallSettingsSecretCodec();
  const TzvString file = zvUtf8ToString(fDir + "/s.ini");
  TzvSettings settings;
  settings.AddSetting(new TzvSetting(u"Secret", TzvVariant(u""), TzvSettingType::zvstPasswordString, u"Secret"));
  // Hands out the section of one component with a deleter that calls Free. A temporary made by
  // section(store) lives until the end of its full expression, which is long enough for one
  // SetValue or GetValue.
  auto section = [](TzvBaseServerConfiguration& aStore) {
    return std::unique_ptr<TzvBaseComponentConfiguration, void (*)(TzvBaseComponentConfiguration*)>(
        aStore.GetComponentConfiguration(u"S"), [](TzvBaseComponentConfiguration* c) { c->Free(); });
  };
  {
    TzvINIServerConfiguration store(file);
    store.EnsureComponentConfiguration(u"S", settings);
    section(store)->SetValue(u"Secret", TzvVariant(u"hunter2"));
    EXPECT_EQ(store.Errors().Count(), 0);
    // Reads the entry directly from the ini data, past the codec, to see what is really stored.
    // GetValue below goes through the codec and returns the plain text.
    const TzvString stored = store.IniFile().ReadString(u"S", u"Secret_Value", u"");
    EXPECT_FALSE(stored.empty());
    EXPECT_EQ(stored.find(u"hunter2"), TzvString::npos);
    EXPECT_EQ(section(store)->GetValue(u"Secret", TzvVariant()), TzvVariant(u"hunter2"));
    store.Save();
  }
  std::ifstream raw(fDir + "/s.ini", std::ios::binary);
  // Searches the whole saved file, which also catches a plain copy written somewhere other than
  // the value's own entry.
  const std::string bytes((std::istreambuf_iterator<char>(raw)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes.find("hunter2"), std::string::npos);

  // The key is switched before the second store opens the file, so the wrapped value meets a key
  // it was not made with.
  zvSetSettingsKeyFile(zvUtf8ToString(fDir + "/other.key"));
  TzvINIServerConfiguration foreign(file);
  EXPECT_NE(section(foreign)->GetValue(u"Secret", TzvVariant(u"unset")), TzvVariant(u"hunter2"));
  // ASSERT is needed here, as the next line reads entry 0.
  ASSERT_EQ(foreign.Errors().Count(), 1);
  EXPECT_EQ(foreign.Errors().Get(0).find(u"hunter2"), TzvString::npos);
}
