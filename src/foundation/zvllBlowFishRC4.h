// TzvBlowFishRC4: the server's one cipher. 64-bit blocks go through a Blowfish-style block cipher in CBC order and
// are masked by an RC4 key stream that is re-keyed for every run from the run's IV; the running XOR of the
// plaintext, enciphered at the end, is the run's 8-byte MAC. The stored and transmitted bytes of the secured
// transport, block encryption and key envelopes depend on every detail here, including where it differs from the
// published algorithms: little-endian words, S0 indexed by bits 0-7, the swapped output pair, Final taking the left
// key-stream word for both halves. It is kept for format compatibility; it is not a modern, strong cipher.
//
// The class is also the process's random source and its alternative-mode cipher, through one instance with a
// random key (RandomCipher).
#pragma once

#include <cstdint>

#include "zvllBaseCipher.h"

// The published initial Blowfish values (the fractional hexadecimal digits of pi).
extern const uint32_t zvBlowfishInitP[18];
extern const uint32_t zvBlowfishInitS[4][256];

using TzvRC4K = uint8_t[256];

// RC4 with a saved keyed permutation that each run mixes its code into.
class TzvRC4 : public TzvObject {
public:
  // Keyed with aKey (the identity for an empty key).
  explicit TzvRC4(const TzvAnsiString& aKey = {});
  TzvRC4(const void* aKey, uint32_t aKeyLen);
  ~TzvRC4() override;

  // Both permutations to the identity, indices to 0.
  void InitIdentity() noexcept;
  // One pass of the key schedule over the current permutation with a 256- or 128-byte code (EAssertionFailed for
  // other lengths).
  void MixKey(const void* aCode, uint32_t aCodeLen);
  // The published key schedule (the key repeated to 256 bytes); an empty key leaves the identity.
  void SetKeys(const void* aKey, uint32_t aKeyLen);
  void SetKeys(const TzvAnsiString& aKey) { SetKeys(aKey.data(), static_cast<uint32_t>(aKey.size())); }
  // Back to the keyed permutation, mixed with a 256-byte code; indices to 0.
  void Reset(const void* aInitCode);
  // Four bytes of the key stream, the first in bits 0-7.
  uint32_t KeyStream() noexcept;

  const uint8_t* Permutation() const noexcept { return rcK; }

private:
  TzvRC4K rcK;
  TzvRC4K rcOrgK;
  uint8_t rcI = 0;
  uint8_t rcJ = 0;
};

class TzvBlowFishRC4ClassInfo : public TzvCipherClassInfo {
public:
  using TzvCipherClassInfo::TzvCipherClassInfo;
  // 512-byte-aligned buffers: aLen a multiple of 256 (EAssertionFailed otherwise), 0 does nothing. Only the same
  // process can decode what it encoded (RandomCipher's key).
  void AltModeEncode(void* aData, uint32_t aLen) const override;
  void AltModeDecode(void* aData, uint32_t aLen) const override;
  TzvBaseCipher* Create(const TzvAnsiString& aKey) const override;
  uint32_t BlockLength() const override { return 8; }
  uint32_t AltPriority() const override { return 0; }
  void GetRandomBlock(void* aData) const override;
  TzvAnsiString KeyWrapName() const override { return "BlowfishRC4"; }
  uint32_t KeyWrapPriority() const override { return 1; }
  // The 48-byte key BlowFishHash(salt) + BlowFishHash(label) + BlowFishHash(password).
  TzvBaseCipher* DeriveKey(const void* aPwd, uint32_t aPwdLen, const void* aSalt, uint32_t aSaltLen,
                           const TzvAnsiString& aLabel) const override;
};

class TzvBlowFishRC4 : public TzvBaseCipher {
public:
  ZV_CLASSINFO(TzvBlowFishRC4ClassInfo)

  // Keyed with aKey; the new instance is in a run with IV zero and the RC4 part as keyed.
  explicit TzvBlowFishRC4(const TzvAnsiString& aKey);
  ~TzvBlowFishRC4() override;

  void SetKeys(const TzvAnsiString& aKey) override;
  void RandomIVBlock(void* aIV) override;
  void ResetIVBlock(const void* aIV) override;
  // aLen a multiple of 8, inside a run (EAssertionFailed otherwise). A run may be split over several calls.
  void Encode(void* aData, uint32_t aLen) override;
  void Decode(void* aData, uint32_t aLen) override;
  void Final(void* aMac) override;

  void ResetIV(uint32_t aIVl, uint32_t aIVr);
  void RandomIV(uint32_t& aIVl, uint32_t& aIVr);

  // The keyed block function on (L, R); the result is the output pair (left word first). Reads only the key
  // schedule, so one instance may serve several threads at once.
  void BlowfishEncryptBlock(uint32_t& aL, uint32_t& aR) const noexcept;
  void BlowfishDecryptBlock(uint32_t& aL, uint32_t& aR) const noexcept;

  // The alternative mode with this instance's block function: a head chunk of 256 bytes, then body chunks of 256
  // bytes. aLen a multiple of 256 (EAssertionFailed otherwise); 0 does nothing.
  void AltEncodeBuffer(void* aData, uint32_t aLen) const;
  void AltDecodeBuffer(void* aData, uint32_t aLen) const;

  // The 16-byte hash of the key derivation.
  static void BlowFishHash(const void* aData, uint32_t aLen, uint8_t aHash[16]);
  // Eight random bytes: eight bytes from the system's random source enciphered with RandomCipher's block function.
  static void GetRandom64(void* aData);

  const TzvAnsiString& Key() const noexcept { return bfKey; }

private:
  void LoadInitialBoxes() noexcept;
  void ExpandKey() noexcept;
  void StartRun(uint32_t aIVl, uint32_t aIVr);
  uint32_t F(uint32_t aX) const noexcept {
    return ((bfS[0][aX & 0xFF] + bfS[1][(aX >> 8) & 0xFF]) ^ bfS[2][(aX >> 16) & 0xFF]) + bfS[3][aX >> 24];
  }

  TzvAnsiString bfKey;
  uint32_t bfP[18];
  uint32_t bfS[4][256];
  TzvRC4* bfRC4 = nullptr;
  uint32_t bfChk[2] = {0, 0};
  uint32_t bfKSF[2] = {0, 0};
  bool bfMustReset = false;
  uint32_t bfIVl = 0;
  uint32_t bfIVr = 0;
};

// The process's random-key instance, created once on first use (thread-safe) and kept until the module stops.
TzvBlowFishRC4& GetRandomCipher();

// Registers TzvBlowFishRC4 as alternative-mode and key-wrap class (first call) and unregisters it, frees
// RandomCipher and the registries' storage (last call). Counted.
void zvllRegisterBlowFishRC4();
void zvllUnregisterBlowFishRC4();
