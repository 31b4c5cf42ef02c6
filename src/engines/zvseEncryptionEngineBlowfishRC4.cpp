/*
 * Enciphers and deciphers table blocks under a block key that the constructor settles once: the
 * default key when there is no header, else a random key kept wrapped in the header record.
 * CodeBlock and DecodeBlock lease ciphers keyed with it from the engine's stack, and each lease
 * hands its cipher back when it ends. A password change rewraps the same block key, so stacked
 * ciphers stay usable. The configured default keys are shared behind one mutex and copied into an
 * engine at creation, so later settings do not reach it. Each cipher points to its engine and must
 * be back before the engine is destroyed.
 */
#include "zvseEncryptionEngineBlowfishRC4.h"

#include <cstring>
#include <mutex>

#include "zvllConst.h"
#include "zvllStreams.h"
#include "zvllSysUtils.h"

namespace {

// Key-check record.
constexpr uint32_t kSalt = 0;
constexpr uint32_t kWrapIV = 16;
constexpr uint32_t kWrappedKey = 24;
// The fields abut: 16 + 8 = 24, 24 + 16 = 40, and 40 + 8 check bytes = 48, which is
// cReservedHeader. WriteKeyCheck relies on this to fill its whole local record.
constexpr uint32_t kWrapCheck = 40;
constexpr uint32_t kSaltLength = 16;
constexpr uint32_t kBlockKeyLength = 16;

// The built-in default keys: 64 bytes each, drawn once from a random source. A table written with one of them opens
// without a password on every server that has the same key: they hide the contents, they do not protect them.
constexpr uint8_t kBuiltInUserKey[64] = {
    0xb6, 0x11, 0x65, 0xc5, 0xcf, 0xf7, 0xb9, 0x2c, 0x54, 0xed, 0x13, 0x64, 0x4f, 0xba, 0xaa, 0xbb,
    0xdb, 0x77, 0x7f, 0xff, 0x96, 0x74, 0x6b, 0xed, 0x44, 0x14, 0x41, 0x35, 0xb2, 0xdc, 0x3c, 0x11,
    0x36, 0xdd, 0x56, 0xd5, 0x49, 0x12, 0x85, 0x48, 0xfa, 0xe8, 0x1e, 0xd7, 0xac, 0xef, 0x17, 0xf1,
    0x95, 0x27, 0x3f, 0x8e, 0x4a, 0x89, 0x34, 0xa0, 0x78, 0x9c, 0x6e, 0xf6, 0x20, 0x61, 0xde, 0xe6};
// Must keep the length of kBuiltInUserKey, because BuiltIn takes the size of both from that array.
constexpr uint8_t kBuiltInServerKey[64] = {
    0xfe, 0xa8, 0x20, 0xc1, 0x7b, 0xd1, 0xfe, 0xc6, 0x16, 0x8f, 0x84, 0x18, 0xfe, 0x93, 0xb9, 0x3e,
    0x55, 0xcb, 0x10, 0x5f, 0x0d, 0x21, 0x61, 0x25, 0x9e, 0x18, 0x57, 0x3a, 0x45, 0xc8, 0x12, 0x56,
    0x62, 0x81, 0x46, 0xf8, 0x7a, 0xa0, 0xb6, 0xa1, 0x5f, 0x53, 0xe7, 0xf9, 0x0a, 0x36, 0x43, 0x73,
    0x7b, 0xe3, 0x2a, 0x6a, 0xdd, 0xfa, 0x4f, 0x23, 0x17, 0x25, 0x5b, 0xc3, 0x06, 0x00, 0xab, 0xc9};

// The volatile pointer keeps the compiler from dropping these writes as dead stores when the
// memory is about to be freed.
void Wipe(void* aP, std::size_t aSize) noexcept {
  volatile uint8_t* p = static_cast<volatile uint8_t*>(aP);
  while (aSize-- > 0)
    *p++ = 0;
}

// Overwrites before clearing, since clear() only resets the length and leaves the old bytes in the
// buffer.
void Wipe(TzvAnsiString& aText) noexcept {
  if (!aText.empty()) Wipe(aText.data(), aText.size());
  aText.clear();
}

// Wipes a key held for one operation when it goes out of scope.
struct TzvKeyScope {
  TzvAnsiString Key;
  TzvKeyScope() = default;
  explicit TzvKeyScope(TzvAnsiString aKey) : Key(std::move(aKey)) {}
  ~TzvKeyScope() { Wipe(Key); }
  TzvKeyScope(const TzvKeyScope&) = delete;
  TzvKeyScope& operator=(const TzvKeyScope&) = delete;
};

// The configured default keys (empty: the built-in one), read when an engine is created.
std::mutex gDefaultKeyLock;
// Index 0 is for user tables, index 1 for server tables. Hold gDefaultKeyLock for every access.
TzvAnsiString gDefaultKeys[2];

TzvAnsiString BuiltIn(bool aForServer) {
  const uint8_t* key = aForServer ? kBuiltInServerKey : kBuiltInUserKey;
  return TzvAnsiString(reinterpret_cast<const char*>(key), sizeof kBuiltInUserKey);
}

// Returns a copy made while the lock is held; a reference to the slot could be wiped by a
// concurrent zvseSetDefaultTableKey.
TzvAnsiString DefaultKey(bool aForServer) {
  const std::lock_guard<std::mutex> lock(gDefaultKeyLock);
  const TzvAnsiString& configured = gDefaultKeys[aForServer ? 1 : 0];
  return configured.empty() ? BuiltIn(aForServer) : configured;
}

// The password as Windows-1252 bytes; false when some character has no byte there (it would wrap like '?').
bool ToAnsi(const TzvString& aPassword, TzvAnsiString& aAnsi) {
  // Converting back and comparing detects lost characters: if a character came back as '?', the
  // texts differ and the result is false, with aAnsi wiped. An empty password converts to an empty
  // key and counts as success.
  aAnsi = zvStringToWin1252(aPassword);
  TzvString back = zvWin1252ToString(aAnsi);
  const bool same = back == aPassword;
  if (!back.empty()) Wipe(back.data(), back.size() * sizeof(char16_t));
  if (!same) Wipe(aAnsi);
  return same;
}

[[noreturn]] void RefusePassword() {
  throw EzvBlowfishRC4EncryptionEngineException(zvrcInvalidParameter,
                                                TzvString(u"A password must consist of Windows-1252 characters"));
}

// Reads 16 bytes at aSalt by explicit length, so zero bytes in the salt do not cut it short. A
// 64-byte default key gives 80 bytes, a 5-character password 21.
TzvAnsiString WrapKey(const uint8_t* aSalt, const TzvAnsiString& aKey) {
  TzvAnsiString key(reinterpret_cast<const char*>(aSalt), kSaltLength);
  key += aKey;
  return key;
}

} // namespace

// ---- owned ciphers -------------------------------------------------------------------------------------------------

TzvOwnedBlowFishRC4::TzvOwnedBlowFishRC4(TzvBlowfishRC4EncryptionEngine* aOwner, const TzvAnsiString& aKey)
    : TzvBlowFishRC4(aKey), obfOwner(aOwner) {}

// The caller must not touch the cipher afterwards: it is either on the stack, where another thread
// may take it, or deleted. Catching everything also keeps the lease's destructor from throwing.
void TzvOwnedBlowFishRC4::Recycle() {
  try {
    obfOwner->beeBlowfishCache.Push(this);
  } catch (...) {
    // No node for the stack: the cipher goes instead of being kept.
    delete this;
  }
}

namespace {

// A cipher taken from the engine's stack for one block; it goes back on every path.
class TzvCipherLease {
public:
  explicit TzvCipherLease(TzvOwnedBlowFishRC4* aCipher) noexcept : fCipher(aCipher) {}
  ~TzvCipherLease() { fCipher->Recycle(); }
  TzvCipherLease(const TzvCipherLease&) = delete;
  TzvCipherLease& operator=(const TzvCipherLease&) = delete;
  TzvOwnedBlowFishRC4* operator->() const noexcept { return fCipher; }

private:
  TzvOwnedBlowFishRC4* fCipher;
};

} // namespace

// ---- the engine ----------------------------------------------------------------------------------------------------

TzvBlowfishRC4EncryptionEngine::TzvBlowfishRC4EncryptionEngine(const TzvAnsiString& aDefaultKey,
                                                               const TzvUnicodeStrings& aPasswords, uint8_t* aHeader,
                                                               bool aCreating)
    : beeDefaultKey(aDefaultKey) {
  // The destructor does not run for an object whose constructor throws, so the catch below has to
  // wipe the keys itself.
  try {
    if (aHeader == nullptr) {
      beeBlowfishKey = beeDefaultKey;
      return;
    }
    if (aCreating) {
      if (aPasswords.size() > 1)
        throw EzvBlowfishRC4EncryptionEngineException(
            zvrcInvalidParameter, TzvString(u"More than one key specified when creating new table"));
      // An empty password passes ToAnsi and leaves beeUsedKey empty, so WriteKeyCheck falls back
      // to the default key.
      if (aPasswords.size() == 1 && !ToAnsi(aPasswords[0], beeUsedKey)) RefusePassword();
      zvGetRandomBytes(beeDerivedKey, sizeof beeDerivedKey);
      WriteKeyCheck(aHeader);
    } else {
      bool found = false;
      for (const TzvString& password : aPasswords) {
        TzvKeyScope ansi;
        // A password that is not Windows-1252 text cannot be a table's; an empty one is the default key below.
        if (password.empty() || !ToAnsi(password, ansi.Key)) continue;
        if (TryUnwrap(aHeader, ansi.Key)) {
          // Remembered for AuthenticatePassword and ExtractPassword. It stays empty when the
          // default key opens the table, which is how the engine knows there is no password.
          beeUsedKey = ansi.Key;
          found = true;
          break;
        }
      }
      if (!found && !TryUnwrap(aHeader, beeDefaultKey))
        throw EzvBlowfishRC4EncryptionEngineException(zvrcInvalidPassword);
    }
    beeBlowfishKey.assign(reinterpret_cast<const char*>(beeDerivedKey), sizeof beeDerivedKey);
  } catch (...) {
    Wipe(beeDerivedKey, sizeof beeDerivedKey);
    Wipe(beeUsedKey);
    Wipe(beeDefaultKey);
    Wipe(beeBlowfishKey);
    throw;
  }
}

TzvBlowfishRC4EncryptionEngine::~TzvBlowfishRC4EncryptionEngine() {
  // Recycle pushed each pointer as a TzvOwnedBlowFishRC4, so the cast back from void* must name
  // that same type.
  while (void* cipher = beeBlowfishCache.Pop())
    delete static_cast<TzvOwnedBlowFishRC4*>(cipher);
  Wipe(beeDerivedKey, sizeof beeDerivedKey);
  Wipe(beeUsedKey);
  Wipe(beeDefaultKey);
  Wipe(beeBlowfishKey);
}

// Works on a local copy, so a wrong key changes neither the header nor beeDerivedKey and the next
// candidate can be tried at once.
bool TzvBlowfishRC4EncryptionEngine::TryUnwrap(const uint8_t* aHeader, const TzvAnsiString& aKey) {
  TzvKeyScope key(WrapKey(aHeader + kSalt, aKey));
  TzvBlowFishRC4 wrap(key.Key);
  uint8_t blockKey[kBlockKeyLength];
  uint8_t check[8];
  std::memcpy(blockKey, aHeader + kWrappedKey, sizeof blockKey);
  wrap.ResetIVBlock(aHeader + kWrapIV);
  wrap.Decode(blockKey, sizeof blockKey);
  wrap.Final(check);
  const bool match = std::memcmp(check, aHeader + kWrapCheck, sizeof check) == 0;
  if (match) std::memcpy(beeDerivedKey, blockKey, sizeof blockKey);
  Wipe(blockKey, sizeof blockKey);
  return match;
}

// Builds the record locally and copies it out as the last step, so an exception on the way leaves
// the record at aHeader as it was.
void TzvBlowfishRC4EncryptionEngine::WriteKeyCheck(uint8_t* aHeader) {
  uint8_t record[cReservedHeader];
  zvGetRandomBytes(record + kSalt, kSaltLength);
  TzvKeyScope key(WrapKey(record + kSalt, beeUsedKey.empty() ? beeDefaultKey : beeUsedKey));
  TzvBlowFishRC4 wrap(key.Key);
  std::memcpy(record + kWrappedKey, beeDerivedKey, kBlockKeyLength);
  // The IV has to be set before Encode and stored in the record, because TryUnwrap passes the same
  // 8 bytes to ResetIVBlock.
  wrap.RandomIVBlock(record + kWrapIV);
  wrap.Encode(record + kWrappedKey, kBlockKeyLength);
  wrap.Final(record + kWrapCheck);
  std::memcpy(aHeader, record, sizeof record);
  Wipe(record, sizeof record);
}

// The stack grows only when it is found empty, so it follows the number of blocks coded at the
// same time. A popped cipher still carries the state of its last run; set an IV before using it.
TzvOwnedBlowFishRC4* TzvBlowfishRC4EncryptionEngine::TakeCipher() {
  if (void* cipher = beeBlowfishCache.Pop()) return static_cast<TzvOwnedBlowFishRC4*>(cipher);
  return new TzvOwnedBlowFishRC4(this, beeBlowfishKey);
}

void TzvBlowfishRC4EncryptionEngine::CodeBlock(const void* aBlockIn, void* aBlockOut, uint32_t aBlockLen,
                                               uint32_t) {
  // aBlockLen includes the 16 reserved bytes and must not be below them, or the unsigned
  // subtraction wraps. For 4096, data is 4080, the IV lies at 4080 and the check value at 4088.
  const uint32_t data = aBlockLen - cReservedPerBlock;
  uint8_t* out = static_cast<uint8_t*>(aBlockOut);
  // Only the data part is copied; the last 16 bytes of the output are written below.
  if (out != aBlockIn) std::memmove(out, aBlockIn, data);
  const TzvCipherLease cipher(TakeCipher());
  cipher->RandomIVBlock(out + data);
  cipher->Encode(out, data);
  cipher->Final(out + data + 8);
}

void TzvBlowfishRC4EncryptionEngine::DecodeBlock(void* aBlock, uint32_t aBlockLen, uint32_t) {
  const uint32_t data = aBlockLen - cReservedPerBlock;
  uint8_t* block = static_cast<uint8_t*>(aBlock);
  uint8_t check[8];
  {
    const TzvCipherLease cipher(TakeCipher());
    cipher->ResetIVBlock(block + data);
    // Deciphers in place before the check is known, so after the exception the buffer no longer
    // holds the stored bytes.
    cipher->Decode(block, data);
    cipher->Final(check);
  }
  if (std::memcmp(check, block + data + 8, sizeof check) != 0)
    throw EzvBlowfishRC4EncryptionEngineException(zvrcCorruptFile);
}

// Compares with the password held in memory and does not read the header. An empty list fails when
// the table has a password.
TzvResult TzvBlowfishRC4EncryptionEngine::AuthenticatePassword(const TzvUnicodeStrings& aPasswords) {
  if (beeUsedKey.empty()) return 0;
  for (const TzvString& password : aPasswords) {
    TzvKeyScope ansi;
    if (ToAnsi(password, ansi.Key) && ansi.Key == beeUsedKey) return 0;
  }
  return zvrcInvalidPassword;
}

TzvString TzvBlowfishRC4EncryptionEngine::ExtractPassword() {
  return zvWin1252ToString(beeUsedKey);
}

void TzvBlowfishRC4EncryptionEngine::ChangePassword(uint8_t* aHeader, const TzvString& aNewPassword) {
  TzvKeyScope ansi;
  // Converting first means a refused password leaves both beeUsedKey and the header unchanged.
  // WriteKeyCheck reads beeUsedKey, so it must come after the assignment.
  if (!ToAnsi(aNewPassword, ansi.Key)) RefusePassword();
  Wipe(beeUsedKey);
  beeUsedKey = ansi.Key;
  WriteKeyCheck(aHeader);
}

// ---- the variants --------------------------------------------------------------------------------------------------

namespace {

template <bool ForServer, class Engine>
TzvBaseEncryptionEngine* CreateVariant(const TzvString&, const TzvUnicodeStrings& aPasswords, uint8_t* aHeader,
                                       bool aCreating, bool) {
  // The engine keeps its own copy of the default key; this one is wiped on return, also when the
  // constructor throws.
  TzvKeyScope key(DefaultKey(ForServer));
  return new Engine(key.Key, aPasswords, aHeader, aCreating);
}

uint32_t ReservedPerBlock(TzvBlockSize) {
  return TzvBlowfishRC4EncryptionEngine::cReservedPerBlock;
}

} // namespace

TzvAnsiString TzvUserBlowfishRC4EncryptionEngine::GetDefaultKey() {
  return DefaultKey(false);
}

TzvAnsiString TzvServerBlowfishRC4EncryptionEngine::GetDefaultKey() {
  return DefaultKey(true);
}

const TzvBaseEncryptionEngine::TzvClass& TzvUserBlowfishRC4EncryptionEngine::Class() {
  // A function-local static gives one object with a fixed address, which Register and Unregister
  // both use to identify the variant.
  static const TzvClass cls{&CreateVariant<false, TzvUserBlowfishRC4EncryptionEngine>, &ReservedPerBlock,
                            cReservedHeader, 0};
  return cls;
}

const TzvBaseEncryptionEngine::TzvClass& TzvServerBlowfishRC4EncryptionEngine::Class() {
  static const TzvClass cls{&CreateVariant<true, TzvServerBlowfishRC4EncryptionEngine>, &ReservedPerBlock,
                            cReservedHeader, 0};
  return cls;
}

void zvseSetDefaultTableKey(bool aForServer, const TzvString& aKey) {
  TzvKeyScope ansi;
  if (!ToAnsi(aKey, ansi.Key)) RefusePassword();
  const std::lock_guard<std::mutex> lock(gDefaultKeyLock);
  TzvAnsiString& slot = gDefaultKeys[aForServer ? 1 : 0];
  // Wiped before the assignment, which could otherwise release the old buffer or leave the tail of
  // a longer key in it.
  Wipe(slot);
  slot = ansi.Key;
}

void zvseRegisterEncryptionEngineBlowfishRC4() {
  TzvBaseEncryptionEngine::Register(&TzvUserBlowfishRC4EncryptionEngine::Class(), zvcBlowfishRC4EngineName, false,
                                    0);
  try {
    TzvBaseEncryptionEngine::Register(&TzvServerBlowfishRC4EncryptionEngine::Class(), zvcBlowfishRC4EngineName, true,
                                      0);
  } catch (...) {
    // Takes the user variant out again, so a failed call leaves neither variant registered.
    TzvBaseEncryptionEngine::Unregister(&TzvUserBlowfishRC4EncryptionEngine::Class());
    throw;
  }
}

void zvseUnregisterEncryptionEngineBlowfishRC4() {
  TzvBaseEncryptionEngine::Unregister(&TzvUserBlowfishRC4EncryptionEngine::Class());
  TzvBaseEncryptionEngine::Unregister(&TzvServerBlowfishRC4EncryptionEngine::Class());
  const std::lock_guard<std::mutex> lock(gDefaultKeyLock);
  // Emptied slots mean the built-in keys again, so a configured key must be set anew after this.
  Wipe(gDefaultKeys[0]);
  Wipe(gDefaultKeys[1]);
}
