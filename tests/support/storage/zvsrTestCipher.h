// An XOR block cipher for tests of encrypted files, registered like a real engine:
//   "xortest"      the base forms (the randomizer is the block's byte position);
//   "xorcookie"    overrides the Ex forms: a per-block cookie and a 4-byte running table checksum.
// The key is fixed; the password "refuse" is refused (10015), "readonly" grants read access
// only (10763). Block 0 carries a header checksum at offset 60 (sum of bytes 16..59) that is verified on read.
// No protection at all: for tests only.
#pragma once

#include <functional>

#include <atomic>
#include <vector>

#include "zvsrBufferManager.h"

class TzvXorTestEngine : public TzvBaseEncryptionEngine {
public:
  TzvXorTestEngine(const TzvUnicodeStrings& aPasswords, bool aWithCookie);

  void CodeBlock(const void* aBlockIn, void* aBlockOut, uint32_t aBlockLen, uint32_t aRandomizer) override;
  void DecodeBlock(void* aBlock, uint32_t aBlockLen, uint32_t aRandomizer) override;
  uint32_t beeChecksumSize() override { return fWithCookie ? 4 : 0; }
  void CodeBlockEx(const void* aBlockIn, void* aBlockOut, uint32_t aBlockLen, uint32_t aRandomizer,
                   std::vector<uint8_t>& aCookie, std::vector<uint8_t>& aChecksum) override;
  void DecodeBlockEx(void* aBlock, uint32_t aBlockLen, uint32_t aRandomizer, std::vector<uint8_t>& aCookie) override;
  // The table checksum of the cookie variant: a 32-bit sum over the written blocks of randomizer + cookie (a cookie is
  // never 0, so a block never written adds nothing); a rewrite takes the block's old cookie out first. Recomputed
  // from the raw images (the cookie is an image's last byte) or from the cookies alone.
  void beeAddChecksumForBlock(const void* aBlock, uint32_t aBlockLen, uint32_t aRandomizer,
                              std::vector<uint8_t>& aChecksum) override;
  void beeAddChecksumForCookie(const std::vector<uint8_t>& aCookie, uint32_t aRandomizer,
                               std::vector<uint8_t>& aChecksum) override;
  void UpdateHeaderChecksum(void* aBlock, uint32_t aBlockLen) override;
  void VerifyHeaderChecksum(void* aBlock, uint32_t aBlockLen) override;
  TzvResult AuthenticatePassword(const TzvUnicodeStrings& aPasswords) override;

  static uint32_t HeaderChecksum(const uint8_t* aBlock) noexcept;
  static const TzvClass& Class();
  static const TzvClass& CookieClass();
  // Registers both classes in both registries; Unregister removes them.
  static void Register();
  static void Unregister();

  // The randomizers CodeBlock last received, and the header checksum updates (process-wide, for assertions).
  static inline std::atomic<uint32_t> LastRandomizer{0};
  static inline std::atomic<int32_t> HeaderUpdates{0};
  // The blocks handed to the checksum calls, and how many of them were block 0 (process-wide, for assertions).
  static inline std::atomic<int32_t> ChecksumBlocks{0};
  static inline std::atomic<int32_t> ChecksumBlockZero{0};
  // Called with the block number before a block enters a recomputed checksum (nil: nothing); tests hold a
  // verification there. Set it only while no verification runs.
  static inline std::function<void(uint32_t aBlockNr)> ChecksumHook;
  uint8_t Key() const noexcept { return fKey; }

private:
  uint8_t fKey;
  bool fWithCookie;
};
