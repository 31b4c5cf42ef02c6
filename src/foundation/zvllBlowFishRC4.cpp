/*
 * Enciphers data in runs, hashes and derives keys, makes random bytes and scrambles whole buffers,
 * all on one block function and an RC4 stream. SetKeys prepares both parts; a run begins with
 * ResetIV or RandomIV, goes through Encode or Decode, and ends with Final, after which a new run
 * must be started. Chain value, checksum and stream position live in the instance, so it carries
 * one run at a time. Random numbers and the class-level alternative mode share a single instance,
 * created on first use, and call only its const functions, which leave the run state alone.
 */
#include "zvllBlowFishRC4.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "zvllEndian.h"

ZV_DEFINE_CLASSINFO(TzvBlowFishRC4, TzvBlowFishRC4ClassInfo, (u"TzvBlowFishRC4", &TzvBaseCipher::zvClassInfo));

namespace {

inline uint32_t LoadLE(const uint8_t* p) noexcept {
  return zvReadUInt32LE(p);
}

inline void StoreLE(uint8_t* p, uint32_t v) noexcept {
  zvWriteUInt32LE(p, v);
}

// Encode and Decode work on whole blocks inside a run.
void CheckRunData(uint32_t aLen, bool aMustReset) {
  zvCipherAssert(aLen % 8 == 0, u"Cipher data length is not a multiple of 8");
  zvCipherAssert(!aMustReset, u"Cipher run ended: start a new run first");
}

// Zeroing that the compiler keeps although the memory is not read again.
void SecureZero(void* aP, std::size_t aSize) noexcept {
  volatile uint8_t* p = static_cast<volatile uint8_t*>(aP);
  while (aSize-- > 0)
    *p++ = 0;
}

} // namespace

// ---- RC4 -----------------------------------------------------------------------------------------------------------

TzvRC4::TzvRC4(const TzvAnsiString& aKey) {
  SetKeys(aKey);
}

TzvRC4::TzvRC4(const void* aKey, uint32_t aKeyLen) {
  SetKeys(aKey, aKeyLen);
}

TzvRC4::~TzvRC4() {
  SecureZero(rcK, sizeof rcK);
  SecureZero(rcOrgK, sizeof rcOrgK);
}

void TzvRC4::InitIdentity() noexcept {
  for (int i = 0; i < 256; ++i)
    rcOrgK[i] = rcK[i] = static_cast<uint8_t>(i);
  rcI = rcJ = 0;
}

void TzvRC4::MixKey(const void* aCode, uint32_t aCodeLen) {
  zvCipherAssert(aCodeLen == 256 || aCodeLen == 128, u"RC4 code length must be 256 or 128");
  const uint8_t* code = static_cast<const uint8_t*>(aCode);
  // Both allowed lengths are powers of two, so the mask acts as a modulo: with 128 bytes the mask
  // is 127 and i = 130 reads code[2], so the code is used twice.
  const uint32_t mask = aCodeLen - 1;
  uint8_t j = 0;
  for (uint32_t i = 0; i < 256; ++i) {
    j = static_cast<uint8_t>(j + rcK[i] + code[i & mask]);
    std::swap(rcK[i], rcK[j]);
  }
}

void TzvRC4::SetKeys(const void* aKey, uint32_t aKeyLen) {
  InitIdentity();
  // Leaves before the modulo below would divide by zero; aKey is not read and may be null, as in
  // AltDecodeBuffer.
  if (aKeyLen == 0) return;
  const uint8_t* key = static_cast<const uint8_t*>(aKey);
  uint8_t code[256];
  for (uint32_t i = 0; i < 256; ++i)
    code[i] = key[i % aKeyLen];
  // rcOrgK is still the identity here, so Reset amounts to the plain key schedule. Saving the
  // result afterwards gives later Reset calls the keyed permutation to start from.
  Reset(code);
  std::memcpy(rcOrgK, rcK, sizeof rcK);
  SecureZero(code, sizeof code);
}

void TzvRC4::Reset(const void* aInitCode) {
  std::memcpy(rcK, rcOrgK, sizeof rcK);
  MixKey(aInitCode, 256);
  rcI = rcJ = 0;
}

uint32_t TzvRC4::KeyStream() noexcept {
  uint32_t word = 0;
  uint8_t i = rcI;
  uint8_t j = rcJ;
  for (int k = 0; k < 4; ++k) {
    i = static_cast<uint8_t>(i + 1);
    const uint8_t a = rcK[i];
    j = static_cast<uint8_t>(j + a);
    const uint8_t b = rcK[j];
    rcK[i] = b;
    rcK[j] = a;
    word |= static_cast<uint32_t>(rcK[static_cast<uint8_t>(a + b)]) << (8 * k);
  }
  rcI = i;
  rcJ = j;
  return word;
}

// ---- block part ----------------------------------------------------------------------------------------------------

TzvBlowFishRC4::TzvBlowFishRC4(const TzvAnsiString& aKey) {
  TzvBlowFishRC4::SetKeys(aKey);
}

TzvBlowFishRC4::~TzvBlowFishRC4() {
  delete bfRC4;
  bfRC4 = nullptr;
  SecureZero(bfKSF, sizeof bfKSF);
  SecureZero(bfP, sizeof bfP);
  SecureZero(bfS, sizeof bfS);
  SecureZero(bfChk, sizeof bfChk);
  if (!bfKey.empty()) SecureZero(bfKey.data(), bfKey.size());
}

void TzvBlowFishRC4::LoadInitialBoxes() noexcept {
  std::memcpy(bfP, zvBlowfishInitP, sizeof bfP);
  std::memcpy(bfS, zvBlowfishInitS, sizeof bfS);
}

// Needs a non-empty bfKey, as the indices are taken modulo its length; SetKeys puts a space in
// place of an empty key. A 3-byte key abc gives the words abca, bcab, cabc and so on, while of a
// key longer than 72 bytes only the first 72 (18 words of 4) count.
void TzvBlowFishRC4::ExpandKey() noexcept {
  const auto* key = reinterpret_cast<const uint8_t*>(bfKey.data());
  const std::size_t len = bfKey.size();
  std::size_t a = 0;
  for (int i = 0; i < 18; ++i) {
    const uint32_t w = static_cast<uint32_t>(key[a % len]) | static_cast<uint32_t>(key[(a + 1) % len]) << 8 |
                       static_cast<uint32_t>(key[(a + 2) % len]) << 16 |
                       static_cast<uint32_t>(key[(a + 3) % len]) << 24;
    bfP[i] ^= w;
    a += 4;
  }
  // The pair runs on from bfP into bfS without a restart, and each encryption already uses the
  // entries replaced before it, so the order of these loops fixes the resulting schedule.
  uint32_t l = 0;
  uint32_t r = 0;
  for (int i = 0; i < 18; i += 2) {
    BlowfishEncryptBlock(l, r);
    bfP[i] = l;
    bfP[i + 1] = r;
  }
  for (auto& box : bfS)
    for (int i = 0; i < 256; i += 2) {
      BlowfishEncryptBlock(l, r);
      box[i] = l;
      box[i + 1] = r;
    }
}

// Each pass of the loop does two rounds, so k = 1 to 15 makes 16 rounds and uses bfP[1] to
// bfP[16]. The halves are handed back crossed, which lets decryption run the same shape with bfP
// read backwards.
void TzvBlowFishRC4::BlowfishEncryptBlock(uint32_t& aL, uint32_t& aR) const noexcept {
  uint32_t l = aL ^ bfP[0];
  uint32_t r = aR;
  for (int k = 1; k <= 15; k += 2) {
    r ^= F(l) ^ bfP[k];
    l ^= F(r) ^ bfP[k + 1];
  }
  r ^= bfP[17];
  aL = r;
  aR = l;
}

void TzvBlowFishRC4::BlowfishDecryptBlock(uint32_t& aL, uint32_t& aR) const noexcept {
  uint32_t l = aL ^ bfP[17];
  uint32_t r = aR;
  for (int k = 16; k >= 2; k -= 2) {
    r ^= F(l) ^ bfP[k];
    l ^= F(r) ^ bfP[k - 1];
  }
  r ^= bfP[0];
  aL = r;
  aR = l;
}

void TzvBlowFishRC4::SetKeys(const TzvAnsiString& aKey) {
  auto* rc4 = new TzvRC4(aKey);
  delete bfRC4;
  bfRC4 = rc4;
  if (!bfKey.empty()) SecureZero(bfKey.data(), bfKey.size());
  bfKey = aKey.empty() ? TzvAnsiString(" ") : aKey;
  LoadInitialBoxes();
  ExpandKey();
}

// ---- runs ----------------------------------------------------------------------------------------------------------

void TzvBlowFishRC4::StartRun(uint32_t aIVl, uint32_t aIVr) {
  uint8_t code[256];
  // Enciphers the pairs (aIVl, k) for k = 0 to 31, which gives 32 * 8 = 256 code bytes, the length
  // Reset takes. The code thus depends on the block key as well as on both IV halves.
  for (uint32_t k = 0; k < 32; ++k) {
    uint32_t x = aIVl;
    uint32_t y = k;
    BlowfishEncryptBlock(x, y);
    StoreLE(code + 8 * k, x);
    StoreLE(code + 8 * k + 4, y ^ aIVr);
  }
  bfRC4->Reset(code);
  SecureZero(code, sizeof code);
  bfChk[0] = bfChk[1] = 0;
  // These draws move the stream on by 8 bytes before any data. Encoder and decoder both start a
  // run through here, so their streams stay in step.
  bfKSF[0] = bfRC4->KeyStream();
  bfKSF[1] = bfRC4->KeyStream();
}

void TzvBlowFishRC4::ResetIV(uint32_t aIVl, uint32_t aIVr) {
  bfIVl = aIVl;
  bfIVr = aIVr;
  StartRun(aIVl, aIVr);
  bfMustReset = false;
}

void TzvBlowFishRC4::ResetIVBlock(const void* aIV) {
  const auto* iv = static_cast<const uint8_t*>(aIV);
  ResetIV(LoadLE(iv), LoadLE(iv + 4));
}

void TzvBlowFishRC4::RandomIV(uint32_t& aIVl, uint32_t& aIVr) {
  uint8_t seed[8];
  zvGetRandomBytes(seed, sizeof seed);
  // High word first, as a 64-bit counter value would be taken.
  bfIVl = LoadLE(seed + 4);
  bfIVr = LoadLE(seed);
  GetRandomCipher().BlowfishEncryptBlock(bfIVl, bfIVr);
  aIVl = bfIVl;
  aIVr = bfIVr;
  StartRun(bfIVl, bfIVr);
  bfMustReset = false;
}

void TzvBlowFishRC4::RandomIVBlock(void* aIV) {
  uint32_t l;
  uint32_t r;
  RandomIV(l, r);
  auto* iv = static_cast<uint8_t*>(aIV);
  StoreLE(iv, l);
  StoreLE(iv + 4, r);
}

void TzvBlowFishRC4::Encode(void* aData, uint32_t aLen) {
  CheckRunData(aLen, bfMustReset);
  auto* p = static_cast<uint8_t*>(aData);
  for (uint32_t off = 0; off < aLen; off += 8) {
    const uint32_t pl = LoadLE(p + off);
    const uint32_t pr = LoadLE(p + off + 4);
    // The checksum takes the plaintext before chaining; Decode adds the same values after it has
    // undone the chain, so both ends reach the same MAC.
    bfChk[0] ^= pl;
    bfChk[1] ^= pr;
    uint32_t x = pl ^ bfIVl;
    uint32_t y = pr ^ bfIVr;
    BlowfishEncryptBlock(x, y);
    x ^= bfRC4->KeyStream();
    y ^= bfRC4->KeyStream();
    StoreLE(p + off, x);
    StoreLE(p + off + 4, y);
    // The next block is chained to the masked output, the very bytes the decoder reads.
    bfIVl = x;
    bfIVr = y;
  }
}

void TzvBlowFishRC4::Decode(void* aData, uint32_t aLen) {
  CheckRunData(aLen, bfMustReset);
  auto* p = static_cast<uint8_t*>(aData);
  for (uint32_t off = 0; off < aLen; off += 8) {
    const uint32_t cl = LoadLE(p + off);
    const uint32_t cr = LoadLE(p + off + 4);
    uint32_t x = cl ^ bfRC4->KeyStream();
    uint32_t y = cr ^ bfRC4->KeyStream();
    BlowfishDecryptBlock(x, y);
    x ^= bfIVl;
    y ^= bfIVr;
    bfChk[0] ^= x;
    bfChk[1] ^= y;
    // Chains from the saved cl and cr: the buffer is decoded in place, and the stores below
    // overwrite the ciphertext.
    bfIVl = cl;
    bfIVr = cr;
    StoreLE(p + off, x);
    StoreLE(p + off + 4, y);
  }
}

void TzvBlowFishRC4::Final(void* aMac) {
  uint32_t l = bfChk[0] ^ bfRC4->KeyStream();
  uint32_t r = bfChk[1] ^ bfRC4->KeyStream();
  BlowfishEncryptBlock(l, r);
  // Both halves take the left word drawn when the run started.
  l ^= bfKSF[0];
  r ^= bfKSF[0];
  auto* mac = static_cast<uint8_t*>(aMac);
  StoreLE(mac, l);
  StoreLE(mac + 4, r);
  bfMustReset = true;
}

// ---- hashing, derivation, random numbers ---------------------------------------------------------------------------

void TzvBlowFishRC4::BlowFishHash(const void* aData, uint32_t aLen, uint8_t aHash[16]) {
  std::memset(aHash, 0, 16);
  const auto* p = static_cast<const char*>(aData);
  uint32_t left = aLen;
  // Each piece of data serves as a cipher key, and the 16-byte hash is what gets enciphered, over
  // and over. 30 bytes give one key of 28 bytes and one of 2 bytes plus 0x80; 28 bytes give a full
  // key and then 0x80 alone.
  while (left >= 28) {
    TzvBlowFishRC4 c(TzvAnsiString(p, 28));
    c.Encode(aHash, 16);
    p += 28;
    left -= 28;
  }
  TzvAnsiString last;
  if (left > 0) last.assign(p, left);
  last.push_back(static_cast<char>(0x80));
  TzvBlowFishRC4 c(last);
  c.Encode(aHash, 16);
  SecureZero(last.data(), last.size());
}

TzvBaseCipher* TzvBlowFishRC4ClassInfo::Create(const TzvAnsiString& aKey) const {
  return new TzvBlowFishRC4(aKey);
}

TzvBaseCipher* TzvBlowFishRC4ClassInfo::DeriveKey(const void* aPwd, uint32_t aPwdLen, const void* aSalt,
                                                  uint32_t aSaltLen, const TzvAnsiString& aLabel) const {
  uint8_t key[48];
  TzvBlowFishRC4::BlowFishHash(aSalt, aSaltLen, key);
  TzvBlowFishRC4::BlowFishHash(aLabel.data(), static_cast<uint32_t>(aLabel.size()), key + 16);
  TzvBlowFishRC4::BlowFishHash(aPwd, aPwdLen, key + 32);
  // Each part has its fixed 16 bytes, and the 48 bytes stay below the 72 that ExpandKey reads, so
  // salt, label and password all enter the block key.
  TzvAnsiString k(reinterpret_cast<const char*>(key), sizeof key);
  SecureZero(key, sizeof key);
  TzvBaseCipher* c = Create(k);
  SecureZero(k.data(), k.size());
  return c;
}

void TzvBlowFishRC4::GetRandom64(void* aData) {
  auto* p = static_cast<uint8_t*>(aData);
  zvGetRandomBytes(p, 8);
  uint32_t l = LoadLE(p);
  uint32_t r = LoadLE(p + 4);
  GetRandomCipher().BlowfishEncryptBlock(l, r);
  StoreLE(p, l);
  StoreLE(p + 4, r);
}

void TzvBlowFishRC4ClassInfo::GetRandomBlock(void* aData) const {
  TzvBlowFishRC4::GetRandom64(aData);
}

namespace {

std::mutex gRandomCipherMutex;
std::atomic<TzvBlowFishRC4*> gRandomCipher{nullptr};

// The key of RandomCipher: two 64-bit halves stirred 256 times through a scratch cipher re-keyed each time, all
// input taken from the system's random source.
TzvAnsiString MakeRandomKey() {
  uint32_t b[4] = {0, 0, 0, 0};
  uint8_t seed[8];
  zvGetRandomBytes(seed, sizeof seed);
  b[0] = LoadLE(seed + 4);
  b[1] = LoadLE(seed);
  TzvBlowFishRC4 scratch{TzvAnsiString()};
  static const char kHex[] = "0123456789ABCDEF";
  for (int round = 0; round < 256; ++round) {
    zvGetRandomBytes(seed, sizeof seed);
    char text[16];
    for (int i = 0; i < 8; ++i) {
      text[2 * i] = kHex[seed[7 - i] >> 4];
      text[2 * i + 1] = kHex[seed[7 - i] & 0x0F];
    }
    scratch.SetKeys(TzvAnsiString(text, sizeof text));
    // The two halves of b feed each other in turn, so each round carries on the result of the
    // rounds before it.
    b[0] ^= b[2];
    b[1] ^= b[3];
    scratch.BlowfishEncryptBlock(b[0], b[1]);
    b[2] ^= b[0];
    b[3] ^= b[1];
    scratch.BlowfishEncryptBlock(b[2], b[3]);
    std::this_thread::yield();
  }
  uint8_t key[16];
  for (int i = 0; i < 4; ++i)
    StoreLE(key + 4 * i, b[i]);
  TzvAnsiString result(reinterpret_cast<const char*>(key), sizeof key);
  SecureZero(key, sizeof key);
  SecureZero(b, sizeof b);
  SecureZero(seed, sizeof seed);
  return result;
}

} // namespace

TzvBlowFishRC4& GetRandomCipher() {
  // The acquire load pairs with the release store below, so a thread that sees the pointer also
  // sees the finished key schedule and can skip the mutex.
  TzvBlowFishRC4* c = gRandomCipher.load(std::memory_order_acquire);
  if (c != nullptr) return *c;
  std::lock_guard<std::mutex> lock(gRandomCipherMutex);
  c = gRandomCipher.load(std::memory_order_relaxed);
  if (c == nullptr) {
    c = new TzvBlowFishRC4(MakeRandomKey());
    gRandomCipher.store(c, std::memory_order_release);
  }
  return *c;
}

// ---- alternative mode ----------------------------------------------------------------------------------------------

namespace {

constexpr uint32_t kAltChunk = 256;

// The chain value runs on from the first pass into the second, so the new block 0 takes in the
// first pass's block 31. That block is left out of the second pass, because decryption needs it
// unchanged to undo block 0.
void EncryptHeaderBlock(const TzvBlowFishRC4& aCipher, uint8_t* aBlock) {
  uint32_t cl = 0;
  uint32_t cr = 0;
  auto pass = [&](int aCount) {
    for (int b = 0; b < aCount; ++b) {
      uint8_t* p = aBlock + 8 * b;
      cl ^= LoadLE(p);
      cr ^= LoadLE(p + 4);
      aCipher.BlowfishEncryptBlock(cl, cr);
      StoreLE(p, cl);
      StoreLE(p + 4, cr);
    }
  };
  pass(32);
  pass(31);
}

// Goes from the highest block down, because each block needs its predecessor still enciphered:
// undoing block 5 reads block 4 before it is changed.
void DecryptHeaderBlock(const TzvBlowFishRC4& aCipher, uint8_t* aBlock) {
  // Second pass: block b was chained from block b-1, and block 0 from block 31 (which it left alone).
  for (int b = 30; b >= 0; --b) {
    uint8_t* p = aBlock + 8 * b;
    const uint8_t* prev = b == 0 ? aBlock + 8 * 31 : aBlock + 8 * (b - 1);
    uint32_t l = LoadLE(p);
    uint32_t r = LoadLE(p + 4);
    aCipher.BlowfishDecryptBlock(l, r);
    StoreLE(p, l ^ LoadLE(prev));
    StoreLE(p + 4, r ^ LoadLE(prev + 4));
  }
  // First pass: chained from zero.
  for (int b = 31; b >= 0; --b) {
    uint8_t* p = aBlock + 8 * b;
    uint32_t l = LoadLE(p);
    uint32_t r = LoadLE(p + 4);
    aCipher.BlowfishDecryptBlock(l, r);
    if (b > 0) {
      l ^= LoadLE(p - 8);
      r ^= LoadLE(p - 4);
    }
    StoreLE(p, l);
    StoreLE(p + 4, r);
  }
}

// Mixes the first 128 bytes of every 256-byte body chunk into the permutation.
void MixBodyChunks(TzvRC4& aRC4, const uint8_t* aBody, uint32_t aBodyLen) {
  for (uint32_t off = 0; off < aBodyLen; off += kAltChunk)
    aRC4.MixKey(aBody + off, 128);
}

void CheckAltLength(uint32_t aLen) {
  zvCipherAssert(aLen % kAltChunk == 0, u"Alternative mode length is not a multiple of 256");
}

void XorKeyStream(TzvRC4& aRC4, uint8_t* aData, uint32_t aLen) {
  for (uint32_t off = 0; off < aLen; off += 4)
    StoreLE(aData + off, LoadLE(aData + off) ^ aRC4.KeyStream());
}

} // namespace

void TzvBlowFishRC4ClassInfo::AltModeEncode(void* aData, uint32_t aLen) const {
  GetRandomCipher().AltEncodeBuffer(aData, aLen);
}

void TzvBlowFishRC4ClassInfo::AltModeDecode(void* aData, uint32_t aLen) const {
  GetRandomCipher().AltDecodeBuffer(aData, aLen);
}

// The body's plaintext steers the stream that masks the head, and the head, masked and enciphered
// once, becomes the key of the body. What is stored is the head enciphered a second time. With
// aLen = 256 the body is empty and just the head changes.
void TzvBlowFishRC4::AltEncodeBuffer(void* aData, uint32_t aLen) const {
  CheckAltLength(aLen);
  if (aLen == 0) return;
  const TzvBlowFishRC4& cipher = *this;
  auto* head = static_cast<uint8_t*>(aData);
  uint8_t* body = head + kAltChunk;
  const uint32_t bodyLen = aLen - kAltChunk;
  TzvRC4 rc4;
  // Must read the body before it is enciphered below; the decoder mixes in the decoded bytes at
  // the matching step.
  MixBodyChunks(rc4, body, bodyLen);
  uint8_t t[kAltChunk];
  std::memcpy(t, head, kAltChunk);
  XorKeyStream(rc4, t, kAltChunk);
  EncryptHeaderBlock(cipher, t);
  std::memcpy(head, t, kAltChunk);
  EncryptHeaderBlock(cipher, head);
  rc4.SetKeys(t, kAltChunk);
  XorKeyStream(rc4, body, bodyLen);
  SecureZero(t, sizeof t);
}

// Runs the encoder's steps backwards: one layer off the head gives the body key, the decoded body
// gives the head's stream, and then the second layer and the mask come off the head.
void TzvBlowFishRC4::AltDecodeBuffer(void* aData, uint32_t aLen) const {
  CheckAltLength(aLen);
  if (aLen == 0) return;
  const TzvBlowFishRC4& cipher = *this;
  auto* head = static_cast<uint8_t*>(aData);
  uint8_t* body = head + kAltChunk;
  const uint32_t bodyLen = aLen - kAltChunk;
  uint8_t t[kAltChunk];
  std::memcpy(t, head, kAltChunk);
  DecryptHeaderBlock(cipher, t);
  TzvRC4 rc4(t, kAltChunk);
  XorKeyStream(rc4, body, bodyLen);
  // Back to the identity with both indices at 0, the state in which the encoder's rc4 began.
  rc4.SetKeys(nullptr, 0);
  MixBodyChunks(rc4, body, bodyLen);
  DecryptHeaderBlock(cipher, t);
  XorKeyStream(rc4, t, kAltChunk);
  std::memcpy(head, t, kAltChunk);
  SecureZero(t, sizeof t);
}

// ---- module start and stop -----------------------------------------------------------------------------------------

namespace {
std::mutex gModuleMutex;
int gModuleCount = 0;
} // namespace

void zvllRegisterBlowFishRC4() {
  std::lock_guard<std::mutex> lock(gModuleMutex);
  if (gModuleCount++ > 0) return;
  try {
    TzvBaseCipher::AltRegister(&TzvBlowFishRC4::zvClassInfo);
    TzvBaseCipher::RegisterKeyWrapClass(&TzvBlowFishRC4::zvClassInfo);
  } catch (...) {
    --gModuleCount;
    TzvBaseCipher::AltUnregister(&TzvBlowFishRC4::zvClassInfo);
    throw;
  }
}

void zvllUnregisterBlowFishRC4() {
  std::lock_guard<std::mutex> lock(gModuleMutex);
  if (gModuleCount == 0 || --gModuleCount > 0) return;
  {
    std::lock_guard<std::mutex> rlock(gRandomCipherMutex);
    // Done under the creation mutex, so it cannot cross with a first use. References from
    // GetRandomCipher end here; a later call makes an instance with a new random key, which cannot
    // decode alternative-mode buffers from before.
    delete gRandomCipher.exchange(nullptr);
  }
  TzvBaseCipher::AltUnregister(&TzvBlowFishRC4::zvClassInfo);
  TzvBaseCipher::UnregisterKeyWrapClass(&TzvBlowFishRC4::zvClassInfo);
}
