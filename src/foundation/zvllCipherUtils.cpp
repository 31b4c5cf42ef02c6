/*
 * Wraps byte strings under a key into an envelope and opens them again, and builds on that a codec
 * that turns password settings into Base64 text and back. The encoding overloads reduce key and
 * data to bytes and meet in one core writer; the decoding ones meet in one core reader, which
 * finds the cipher class by the name stored in the envelope. The settings codec takes its key from
 * a file that is read or created on first use, then cached under a mutex. A key-wrap class has to
 * be registered before a setting can be encoded, which the install function at the end takes care
 * of.
 */
#include "zvllCipherUtils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "zvllBase64.h"
#include "zvllBlowFishRC4.h"
#include "zvllEndian.h"
#include "zvllHomeFolder.h"
#include "zvllSettings.h"
#include "zvllStreams.h"

namespace {

// Used for writing only: the reader passes on the salt at whatever length the envelope holds.
constexpr uint32_t kSaltSize = 16;

struct TzvCipherFree {
  void operator()(TzvBaseCipher* c) const noexcept { delete c; }
};
using TzvCipherPtr = std::unique_ptr<TzvBaseCipher, TzvCipherFree>;

// An empty text key becomes one space byte and so passes the core writer's empty-key check.
// Encoder and decoder must both come through here, or an envelope written under an empty text
// would not open.
TzvAnsiString TextKey(const TzvString& aKey) {
  return aKey.empty() ? TzvAnsiString(" ") : zvStringToUtf8(aKey);
}

// UTF-16 code units as bytes, low byte first, and back.
TzvBytes TextToBytes(const TzvString& aText) {
  // For example U+20AC becomes the bytes AC 20.
  TzvBytes data(aText.size() * 2);
  for (size_t i = 0; i < aText.size(); ++i) {
    data[2 * i] = static_cast<uint8_t>(aText[i]);
    data[2 * i + 1] = static_cast<uint8_t>(aText[i] >> 8);
  }
  return data;
}

// An odd last byte would be dropped by the division, so both callers test for an even size first.
TzvString BytesToText(const TzvBytes& aData) {
  TzvString text(aData.size() / 2, u'\0');
  for (size_t i = 0; i < text.size(); ++i)
    text[i] = static_cast<char16_t>(aData[2 * i] | aData[2 * i + 1] << 8);
  return text;
}

TzvBytes StreamBytes(TzvMemoryStream& aStream) {
  const auto* p = static_cast<const uint8_t*>(aStream.Memory());
  return TzvBytes(p, p + aStream.Size());
}

TzvCipherPtr Derive(TzvBaseCipherClass aClass, const void* aKey, uint32_t aKeyLen, const uint8_t* aSalt,
                    uint32_t aSaltLen, const TzvAnsiString& aName) {
  TzvCipherPtr c(aClass->DeriveKey(aKey, aKeyLen, aSalt, aSaltLen, aName));
  // Raising here lets the writer and the reader use the cipher without a null test of their own.
  if (!c) throw EzvBaseCipherException(u"Cipher class " + aClass->ClassName() + u" derives no keys");
  return c;
}

} // namespace

TzvBytes zvCipherEncodeData(TzvBaseCipherClass aCipherClass, const void* aKey, uint32_t aKeyLen, uint32_t aSize,
                            const void* aData) {
  // The reader reports an envelope that does not open by an empty result, so wrapped empty data
  // could not be told from a failure.
  if (aSize == 0) throw ERangeError(u"Cannot wrap empty data");
  if (aKeyLen == 0) throw ERangeError(u"Cannot wrap data under an empty key");
  const uint32_t block = aCipherClass->BlockLength();
  // The block length is a divisor in the padding step below.
  zvCipherAssert(block != 0, u"Cipher class without a block length");
  // Tag, 32-bit length and data, padded to whole blocks, must stay a 32-bit signed length.
  if (aSize > static_cast<uint32_t>(INT32_MAX) - 5 - block) throw ERangeError(u"Data too large to wrap");

  TzvMemoryStream payloadStream;
  {
    TzvWriter w(payloadStream);
    w.WriteBinary(aData, static_cast<int32_t>(aSize));
    // The stream's memory is read right after this block, so buffered bytes must have reached it
    // by now.
    w.FlushBuffer();
  }
  TzvBytes payload = StreamBytes(payloadStream);
  // Rounds up to whole blocks: 20 data bytes make 25 with tag and length, and with 8-byte blocks
  // (25 + 7) / 8 * 8 gives 32, the last 7 being zero. The padding needs no marker because the
  // stored length tells where the data ends.
  payload.resize((payload.size() + block - 1) / block * block, 0);

  // The same name goes into the key derivation and into the envelope, since the reader derives its
  // key with the name it finds there.
  const TzvAnsiString name = aCipherClass->KeyWrapName();
  uint8_t salt[kSaltSize];
  aCipherClass->GenerateRandom(salt, kSaltSize);
  TzvCipherPtr cipher = Derive(aCipherClass, aKey, aKeyLen, salt, kSaltSize, name);
  TzvBytes iv(block), mac(block);
  // Works on payload in place, so from here on it holds the enciphered bytes, and fills iv and
  // mac, one block each.
  cipher->EncodeKey(iv.data(), payload.data(), static_cast<uint32_t>(payload.size()), mac.data());

  TzvMemoryStream envelope;
  {
    TzvWriter w(envelope);
    // The reader takes the values in exactly this order. The name comes first because the class it
    // selects is needed to derive the cipher.
    w.WriteAnsiString(name);
    w.WriteBinary(salt, kSaltSize);
    w.WriteBytes(iv);
    w.WriteBytes(payload);
    w.WriteBytes(mac);
    w.FlushBuffer();
  }
  return StreamBytes(envelope);
}

TzvBytes zvCipherEncodeData(TzvBaseCipherClass aCipherClass, const TzvString& aKey, const TzvBytes& aData) {
  const TzvAnsiString key = TextKey(aKey);
  return zvCipherEncodeData(aCipherClass, key.data(), static_cast<uint32_t>(key.size()),
                            static_cast<uint32_t>(aData.size()), aData.data());
}

TzvBytes zvCipherEncodeData(TzvBaseCipherClass aCipherClass, const TzvAnsiString& aKey, const TzvBytes& aData) {
  return zvCipherEncodeData(aCipherClass, aKey.data(), static_cast<uint32_t>(aKey.size()),
                            static_cast<uint32_t>(aData.size()), aData.data());
}

TzvBytes zvCipherEncodeString(TzvBaseCipherClass aCipherClass, const TzvAnsiString& aKey, const TzvString& aText) {
  TzvBytes data = TextToBytes(aText);
  TzvBytes envelope = zvCipherEncodeData(aCipherClass, aKey, data);
  std::fill(data.begin(), data.end(), 0);
  return envelope;
}

TzvBytes zvCipherEncodeRandomData(TzvBaseCipherClass aCipherClass, const TzvString& aKey, uint32_t aLength) {
  // A length of 0 ends in the core writer's ERangeError. The random bytes themselves can only be
  // had by opening the envelope again.
  TzvBytes data(aLength);
  aCipherClass->GenerateRandom(data.data(), aLength);
  return zvCipherEncodeData(aCipherClass, aKey, data);
}

TzvBytes zvCipherEncodeRandomData(TzvBaseCipherClass aCipherClass, const TzvAnsiString& aKey, uint32_t aLength) {
  TzvBytes data(aLength);
  aCipherClass->GenerateRandom(data.data(), aLength);
  return zvCipherEncodeData(aCipherClass, aKey, data);
}

namespace {

// The algorithm name: an 8-bit string value, its bytes as they are.
TzvAnsiString ReadAnsiName(TzvReader& aReader, uint32_t aSize) {
  const TzvValueType tag = aReader.ReadValue();
  uint32_t len;
  // Two forms are accepted: a short string with a one-byte length and a long one with a four-byte
  // length, low byte first.
  if (tag == TzvValueType::vaString) {
    uint8_t b;
    aReader.Read(&b, 1);
    len = b;
  } else if (tag == TzvValueType::vaLString) {
    uint8_t b[4];
    aReader.Read(b, 4);
    len = zvReadUInt32LE(b);
  } else {
    throw EReadError(zvSInvalidPropertyValue);
  }
  // Checked before the allocation, so a damaged length cannot ask for gigabytes. With aSize 60 and
  // position 2 after a short string's tag and length, 58 bytes are left and a length of 59 raises.
  if (len > aSize - static_cast<uint32_t>(aReader.Position())) throw EReadError(zvSReadError);
  TzvAnsiString name(len, '\0');
  if (len > 0) aReader.Read(name.data(), static_cast<int32_t>(len));
  return name;
}

TzvString CipherNameToString(const TzvAnsiString& aText) {
  TzvString s;
  // The unsigned type keeps bytes above 7F from being sign-extended: E9 becomes U+00E9, not
  // U+FFE9.
  for (unsigned char c : aText)
    s.push_back(c);
  return s;
}

} // namespace

TzvBytes zvCipherDecodeData(const void* aKey, uint32_t aKeyLen, const void* aEncoded, uint32_t aSize,
                            TzvAnsiString* aAlgorithm) {
  if (aAlgorithm != nullptr) aAlgorithm->clear();
  if (aSize == 0) return {};
  if (aSize > static_cast<uint32_t>(INT32_MAX)) throw EReadError(zvSReadError);
  TzvStaticMemoryStream stream(const_cast<void*>(aEncoded), static_cast<int32_t>(aSize));
  TzvReader reader(stream);
  const TzvAnsiString name = ReadAnsiName(reader, aSize);
  // Set before the class lookup, so a caller who gets an empty result can still see which
  // algorithm the envelope asked for.
  if (aAlgorithm != nullptr) *aAlgorithm = name;
  TzvBaseCipherClass cls = TzvBaseCipher::FindKeyWrapClass(CipherNameToString(name));
  if (cls == nullptr) return {};

  const TzvBytes salt = reader.ReadBytes();
  TzvCipherPtr cipher = Derive(cls, aKey, aKeyLen, salt.data(), static_cast<uint32_t>(salt.size()), name);
  const TzvBytes iv = reader.ReadBytes();
  TzvBytes payload = reader.ReadBytes();
  const TzvBytes mac = reader.ReadBytes();
  // DecodeKey gets iv and mac as bare pointers without a length, so their sizes must be settled
  // before the call. Zero is tested first because block then serves as a divisor.
  const uint32_t block = cls->BlockLength();
  // The envelope comes from outside (files, peers): wrong sizes are a damaged stream, not a broken invariant.
  if (block == 0 || iv.size() != block || mac.size() != block || payload.size() % block != 0)
    throw EReadError(u"Damaged key envelope: IV, MAC or payload not in whole cipher blocks");
  // Deciphers payload in place; false means that the key or the envelope's content does not match.
  if (!cipher->DecodeKey(iv.data(), payload.data(), static_cast<uint32_t>(payload.size()), mac.data())) return {};
  TzvStaticMemoryStream payloadStream(payload.data(), static_cast<int32_t>(payload.size()));
  TzvReader payloadReader(payloadStream);
  // Takes the one binary value and leaves the zero padding behind it unread.
  TzvBytes result = payloadReader.ReadBytes();
  std::fill(payload.begin(), payload.end(), 0);
  return result;
}

TzvBytes zvCipherDecodeData(const TzvString& aKey, const TzvVariant& aEncoded, TzvAnsiString* aAlgorithm) {
  return zvCipherDecodeData(TextKey(aKey), aEncoded, aAlgorithm);
}

TzvBytes zvCipherDecodeData(const TzvAnsiString& aKey, const TzvVariant& aEncoded, TzvAnsiString* aAlgorithm) {
  // Cleared here too, because the early returns below never reach the core reader.
  if (aAlgorithm != nullptr) aAlgorithm->clear();
  if (zvVarIsEmpty(aEncoded)) return {};
  const TzvBytes& bytes = aEncoded.AsBytes();
  if (bytes.empty()) return {};
  // Tested before the cast to 32 bits, which would cut a size of 4294967306 down to 10.
  if (bytes.size() > static_cast<size_t>(INT32_MAX)) throw EReadError(zvSReadError);
  return zvCipherDecodeData(aKey.data(), static_cast<uint32_t>(aKey.size()), bytes.data(),
                            static_cast<uint32_t>(bytes.size()), aAlgorithm);
}

TzvString zvCipherDecodeString(const TzvAnsiString& aKey, const TzvVariant& aEncoded, TzvAnsiString* aAlgorithm) {
  // An envelope that does not open gives empty data, which passes the parity test and comes back
  // as an empty text.
  const TzvBytes data = zvCipherDecodeData(aKey, aEncoded, aAlgorithm);
  // The envelope comes from outside: text of an odd byte count is damaged data, not a broken invariant.
  if (data.size() % 2 != 0) throw EReadError(u"Damaged key envelope: wrapped text holds an odd number of bytes");
  return BytesToText(data);
}

// ---- password-type settings ----------------------------------------------------------------------------------------

namespace {

constexpr size_t kSettingsKeySize = 32;

// Guards the file name and the cached key below, which have to change together.
std::mutex gSettingsKeyMutex;
TzvString gSettingsKeyFile;
// Empty means not loaded yet; a loaded key is never empty, as the file must hold exactly
// kSettingsKeySize bytes.
TzvAnsiString gSettingsKey;

[[noreturn]] void RaiseKeyFileError(const char16_t* aWhat, const TzvString& aFile, int aErr) {
  throw EOSError(TzvString(aWhat) + u" settings key file " + aFile + u": " + zvUtf8ToString(std::strerror(aErr)), aErr);
}

// Reaching the end of the file early is still a success, with aGot below aLen; callers must
// compare the two. False means a read error, with its cause left in errno.
bool ReadAll(int aFd, uint8_t* aBuf, size_t aLen, size_t& aGot) {
  aGot = 0;
  while (aGot < aLen) {
    const ssize_t r = ::read(aFd, aBuf + aGot, aLen - aGot);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) break;
    aGot += static_cast<size_t>(r);
  }
  return true;
}

// The key from its file, creating the file with a new random key when there is none.
TzvAnsiString LoadOrCreateSettingsKey(const TzvString& aFile) {
  const std::string path = zvStringToUtf8(aFile);
  uint8_t key[kSettingsKeySize];
  // O_EXCL makes the open fail with EEXIST when the file is there, so an existing key is never
  // overwritten but read in the branch below.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    zvGetRandomBytes(key, sizeof key);
    size_t done = 0;
    // A write may take only part of the bytes: after 20 of 32, the next round writes the remaining
    // 12.
    while (done < sizeof key) {
      const ssize_t w = ::write(fd, key + done, sizeof key - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        // Saved first, since close and unlink may change errno. The partial file is removed
        // because a later start would refuse it for its size.
        const int err = errno;
        ::close(fd);
        ::unlink(path.c_str());
        RaiseKeyFileError(u"Cannot write the", aFile, err);
      }
      done += static_cast<size_t>(w);
    }
    // The key must be on disk before it is returned, or a secret could be stored under a key that
    // a power failure then loses.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
      const int err = errno;
      ::unlink(path.c_str());
      RaiseKeyFileError(u"Cannot write the", aFile, err);
    }
  } else {
    if (errno != EEXIST) RaiseKeyFileError(u"Cannot create the", aFile, errno);
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) RaiseKeyFileError(u"Cannot open the", aFile, errno);
    // Reading one byte past the key exposes a file that is too long: 33 bytes leave more at 1.
    uint8_t extra;
    size_t got = 0;
    size_t more = 0;
    const bool ok = ReadAll(fd, key, sizeof key, got) && ReadAll(fd, &extra, 1, more);
    const int err = errno;
    ::close(fd);
    if (!ok) RaiseKeyFileError(u"Cannot read the", aFile, err);
    if (got != sizeof key || more != 0)
      throw EzvBaseCipherException(u"The settings key file " + aFile + u" does not hold a settings key");
  }
  // The length is given explicitly because a random key may contain zero bytes.
  TzvAnsiString result(reinterpret_cast<const char*>(key), sizeof key);
  std::memset(key, 0, sizeof key);
  return result;
}

// The lock is held through the load, so threads of this process arriving together load the key
// once. Callers get their own copy and may zero it without touching the cache. If loading throws,
// the cache stays empty and the next call tries again.
TzvAnsiString SettingsKey() {
  std::lock_guard<std::mutex> lock(gSettingsKeyMutex);
  if (gSettingsKey.empty()) {
    const TzvString file =
        gSettingsKeyFile.empty() ? zvAppHomeDirectory(u"Zorvane4\\zvServer") + u"settings.key" : gSettingsKeyFile;
    gSettingsKey = LoadOrCreateSettingsKey(file);
  }
  return gSettingsKey;
}

} // namespace

// Neither opens nor creates the file; that is left to the next use of the key. Secrets stored
// under the former key open again only when its file is set back.
void zvSetSettingsKeyFile(const TzvString& aFileName) {
  std::lock_guard<std::mutex> lock(gSettingsKeyMutex);
  gSettingsKeyFile = aFileName;
  std::fill(gSettingsKey.begin(), gSettingsKey.end(), '\0');
  gSettingsKey.clear();
}

TzvString zvSettingsKeyFile() {
  std::lock_guard<std::mutex> lock(gSettingsKeyMutex);
  return gSettingsKeyFile.empty() ? zvAppHomeDirectory(u"Zorvane4\\zvServer") + u"settings.key" : gSettingsKeyFile;
}

bool zvSettingsEncodeSecret(const TzvString& aPlain, TzvString& aStored) {
  aStored.clear();
  // Returned early because the core writer refuses empty data.
  if (aPlain.empty()) return true;
  TzvBaseCipherClass cls = TzvBaseCipher::PreferredKeyWrapClass();
  if (cls == nullptr) return false;
  // Fetched only once a cipher class is found, so without one no key file is created.
  TzvAnsiString key = SettingsKey();
  const TzvBytes envelope = zvCipherEncodeString(cls, key, aPlain);
  std::fill(key.begin(), key.end(), '\0');
  const TzvAnsiString text = StrTobase64(TzvAnsiString(envelope.begin(), envelope.end()));
  // Base64 is pure ASCII, so widening each char to a UTF-16 unit loses nothing.
  aStored.assign(text.begin(), text.end());
  return true;
}

bool zvSettingsDecodeSecret(const TzvString& aStored, TzvString& aPlain) {
  aPlain.clear();
  if (aStored.empty()) return true;
  try {
    TzvAnsiString text;
    for (char16_t c : aStored) {
      // Must come before the narrowing cast, which would turn U+0141 into the valid Base64 letter
      // A (41).
      if (c > 0x7F) return false;
      text.push_back(static_cast<char>(c));
    }
    const TzvAnsiString raw = Base64ToStr(text);
    TzvAnsiString key = SettingsKey();
    TzvBytes data = zvCipherDecodeData(key.data(), static_cast<uint32_t>(key.size()), raw.data(),
                                       static_cast<uint32_t>(raw.size()));
    std::fill(key.begin(), key.end(), '\0');
    // Empty data can only mean failure here, since the encoder never wraps an empty text.
    if (data.empty() || data.size() % 2 != 0) return false;
    aPlain = BytesToText(data);
    std::fill(data.begin(), data.end(), 0);
    return true;
  } catch (...) {
    // Damaged text, a foreign envelope or an unreadable key file: the setting reads as unset.
    aPlain.clear();
    return false;
  }
}

void zvInstallSettingsSecretCodec() {
  // Registered before the codec is installed, so that the codec has a cipher from its first call.
  zvllRegisterBlowFishRC4();
  zvSetPasswordSettingCodec({zvSettingsEncodeSecret, zvSettingsDecodeSecret});
}
