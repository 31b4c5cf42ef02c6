/*
 * Masks blocks with a reversible XOR and keeps checksums that tests can predict. Coding and
 * decoding are the same operation, so both need the same randomizer and length. In the cookie form
 * a digest of the plain content takes the last byte of the block, alters the mask and enters a
 * running table sum, which can later be rebuilt from the images or from the cookies. The static
 * counters and the hook are shared by all engines in the process.
 */
#include "zvsrTestCipher.h"

#include "zvllConst.h"

namespace {

TzvBaseEncryptionEngine* CreateXor(const TzvString&, const TzvUnicodeStrings& aPasswords, uint8_t*, bool, bool) {
  return new TzvXorTestEngine(aPasswords, false);
}

TzvBaseEncryptionEngine* CreateXorCookie(const TzvString&, const TzvUnicodeStrings& aPasswords, uint8_t*, bool,
                                         bool) {
  return new TzvXorTestEngine(aPasswords, true);
}

} // namespace

namespace {

TzvString FirstPassword(const TzvUnicodeStrings& aPasswords) {
  // Only the first password counts; with an empty list neither special word matches and
  // authentication answers 0.
  return aPasswords.empty() ? TzvString() : TzvString(aPasswords.front());
}

} // namespace

// The key does not depend on the password, so that a read-only grant can still read the blocks.
TzvXorTestEngine::TzvXorTestEngine(const TzvUnicodeStrings& aPasswords, bool aWithCookie)
    : fKey(0x5B), fWithCookie(aWithCookie) {
  const TzvResult result = AuthenticatePassword(aPasswords);
  // A read-only grant still builds a working engine. A refused password throws here, so no engine
  // comes into being for it.
  if (result != 0 && result != zvrcTableReadOnly) throw EzvBaseEncryptionEngineException(result);
}

TzvResult TzvXorTestEngine::AuthenticatePassword(const TzvUnicodeStrings& aPasswords) {
  const TzvString password = FirstPassword(aPasswords);
  if (password == u"refuse") return zvrcInvalidPassword;
  if (password == u"readonly") return zvrcTableReadOnly;
  return 0;
}

void TzvXorTestEngine::CodeBlock(const void* aBlockIn, void* aBlockOut, uint32_t aBlockLen, uint32_t aRandomizer) {
  // Decoding and the cookie forms pass through here too, so they also overwrite this value, the
  // cookie forms with the randomizer already mixed with the cookie.
  LastRandomizer = aRandomizer;
  const auto* in = static_cast<const uint8_t*>(aBlockIn);
  auto* out = static_cast<uint8_t*>(aBlockOut);
  // The mask of byte i is the key, byte i mod 4 of the randomizer and the low byte of i. With
  // randomizer 0x1000 and i = 1 it is 0x5B ^ 0x10 ^ 0x01 = 0x4A. A byte depends on its own
  // position only, so input and output may be the same buffer.
  for (uint32_t i = 0; i < aBlockLen; ++i)
    out[i] = static_cast<uint8_t>(in[i] ^ fKey ^ (aRandomizer >> ((i & 3) * 8)) ^ i);
}

void TzvXorTestEngine::DecodeBlock(void* aBlock, uint32_t aBlockLen, uint32_t aRandomizer) {
  CodeBlock(aBlock, aBlock, aBlockLen, aRandomizer);
}

namespace {

// FNV-1a over the content, folded to a byte that is never 0.
uint8_t XorTestDigest(const void* aData, uint32_t aLen) {
  uint32_t h = 2166136261u;
  for (uint32_t i = 0; i < aLen; ++i) h = (h ^ static_cast<const uint8_t*>(aData)[i]) * 16777619u;
  // XORs the four bytes of the hash together: 0x12345678 folds to 0x78 ^ 0x56 ^ 0x34 ^ 0x12 =
  // 0x08.
  const auto d = static_cast<uint8_t>(h ^ (h >> 8) ^ (h >> 16) ^ (h >> 24));
  // 0 is reserved for a block without a cookie, so a digest of 0 becomes 1.
  return d != 0 ? d : 1;
}

void XorTestAddToSum(uint8_t aCookie, uint32_t aRandomizer, std::vector<uint8_t>& aChecksum) {
  // The counters and the hook come before the test for a zero cookie, so blocks that add nothing
  // to the sum are counted and can be held as well.
  ++TzvXorTestEngine::ChecksumBlocks;
  if (aRandomizer == 0) ++TzvXorTestEngine::ChecksumBlockZero;
  if (TzvXorTestEngine::ChecksumHook) TzvXorTestEngine::ChecksumHook(aRandomizer);
  if (aChecksum.size() != 4) aChecksum.assign(4, 0);
  if (aCookie == 0) return;
  uint32_t sum;
  std::memcpy(&sum, aChecksum.data(), 4);
  // Unsigned addition wraps, so the order of the blocks does not matter and a term can be taken
  // out again by subtraction.
  sum += aRandomizer + aCookie;
  std::memcpy(aChecksum.data(), &sum, 4);
}

} // namespace

void TzvXorTestEngine::CodeBlockEx(const void* aBlockIn, void* aBlockOut, uint32_t aBlockLen, uint32_t aRandomizer,
                                   std::vector<uint8_t>& aCookie, std::vector<uint8_t>& aChecksum) {
  if (!fWithCookie) {
    TzvBaseEncryptionEngine::CodeBlockEx(aBlockIn, aBlockOut, aBlockLen, aRandomizer, aCookie, aChecksum);
    return;
  }
  // A checksum of another size is treated as not yet started and begins at 0.
  if (aChecksum.size() != 4) aChecksum.assign(4, 0);
  uint32_t sum;
  std::memcpy(&sum, aChecksum.data(), 4);
  // A block written before leaves the sum with its old cookie.
  if (aCookie.size() == 1 && aCookie[0] != 0) sum -= aRandomizer + aCookie[0];
  // The cookie is a digest of the block's content, never 0; the last byte of the image carries it.
  aCookie.assign(1, XorTestDigest(aBlockIn, aBlockLen - 1));
  // The digest has to be taken before this call, which destroys the plain content when both
  // buffers are the same. The cookie is one byte wide, so it changes the mask at positions 0, 4, 8
  // and so on.
  CodeBlock(aBlockIn, aBlockOut, aBlockLen - 1, aRandomizer ^ aCookie[0]);
  static_cast<uint8_t*>(aBlockOut)[aBlockLen - 1] = aCookie[0];
  // With randomizer 2, replacing cookie 7 by 5 first takes 9 out of the sum and then adds 7.
  sum += aRandomizer + aCookie[0];
  std::memcpy(aChecksum.data(), &sum, 4);
}

void TzvXorTestEngine::beeAddChecksumForBlock(const void* aBlock, uint32_t aBlockLen, uint32_t aRandomizer,
                                              std::vector<uint8_t>& aChecksum) {
  // The digest of the content the raw image holds: a changed byte shows as another digest than the stored cookie.
  uint8_t digest = 0;
  if (aBlockLen > 1) {
    // Decoding works in place, so it is done on a copy and the caller's image stays coded.
    std::vector<uint8_t> plain(static_cast<const uint8_t*>(aBlock), static_cast<const uint8_t*>(aBlock) + aBlockLen);
    const uint8_t cookie = plain[aBlockLen - 1];
    // A zero cookie marks a block never written; its digest stays 0 and it adds nothing.
    if (cookie != 0) {
      CodeBlock(plain.data(), plain.data(), aBlockLen - 1, aRandomizer ^ cookie);
      digest = XorTestDigest(plain.data(), aBlockLen - 1);
    }
  }
  XorTestAddToSum(digest, aRandomizer, aChecksum);
}

void TzvXorTestEngine::beeAddChecksumForCookie(const std::vector<uint8_t>& aCookie, uint32_t aRandomizer,
                                               std::vector<uint8_t>& aChecksum) {
  XorTestAddToSum(aCookie.size() == 1 ? aCookie[0] : 0, aRandomizer, aChecksum);
}

void TzvXorTestEngine::DecodeBlockEx(void* aBlock, uint32_t aBlockLen, uint32_t aRandomizer,
                                     std::vector<uint8_t>& aCookie) {
  if (!fWithCookie) {
    TzvBaseEncryptionEngine::DecodeBlockEx(aBlock, aBlockLen, aRandomizer, aCookie);
    return;
  }
  auto* block = static_cast<uint8_t*>(aBlock);
  // The cookie must be read first, since it is part of the randomizer that decodes the other
  // bytes.
  aCookie.assign(1, block[aBlockLen - 1]);
  CodeBlock(block, block, aBlockLen - 1, aRandomizer ^ aCookie[0]);
  // Clears the cookie so that it does not pass for content; the byte that stood here before coding
  // is not restored.
  block[aBlockLen - 1] = 0;
}

uint32_t TzvXorTestEngine::HeaderChecksum(const uint8_t* aBlock) noexcept {
  uint32_t sum = 0;
  // The range stops before offset 60, where the result is stored, so storing it does not change
  // its own input. The factor makes order count: final bytes 1, 2 add 33, while 2, 1 add 63.
  for (int i = 16; i < 60; ++i)
    sum = sum * 31 + aBlock[i];
  return sum;
}

void TzvXorTestEngine::UpdateHeaderChecksum(void* aBlock, uint32_t) {
  auto* block = static_cast<uint8_t*>(aBlock);
  const uint32_t sum = HeaderChecksum(block);
  std::memcpy(block + 60, &sum, 4);
  ++HeaderUpdates;
}

void TzvXorTestEngine::VerifyHeaderChecksum(void* aBlock, uint32_t) {
  const auto* block = static_cast<const uint8_t*>(aBlock);
  uint32_t stored;
  std::memcpy(&stored, block + 60, 4);
  if (stored != HeaderChecksum(block))
    throw EzvBaseEncryptionEngineException(zvrcCorruptHeader, u"The header checksum of the file does not match");
}

const TzvBaseEncryptionEngine::TzvClass& TzvXorTestEngine::Class() {
  // Register and Unregister are given the address of this object, so it has to be the same one at
  // each call.
  static const TzvClass cls{&CreateXor, nullptr, 0, 0};
  return cls;
}

const TzvBaseEncryptionEngine::TzvClass& TzvXorTestEngine::CookieClass() {
  static const TzvClass cls{&CreateXorCookie, [](TzvBlockSize) -> uint32_t { return 1; }, 0, 4};
  return cls;
}

void TzvXorTestEngine::Register() {
  for (bool server : {false, true}) {
    TzvBaseEncryptionEngine::Register(&Class(), u"xortest", server, 0);
    TzvBaseEncryptionEngine::Register(&CookieClass(), u"xorcookie", server, 0);
  }
}

void TzvXorTestEngine::Unregister() {
  TzvBaseEncryptionEngine::Unregister(&Class());
  TzvBaseEncryptionEngine::Unregister(&CookieClass());
}
