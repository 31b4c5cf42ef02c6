// The block encryption engine of encrypted tables: every block but block 0 is enciphered with TzvBlowFishRC4 keyed
// with the table's own random 16-byte block key; the password only wraps that key in the 48-byte key-check record
// of block 0, so a password change rewrites 48 bytes and no block.
//
// Encoded block of N bytes: the first N - 16 bytes enciphered, a random 8-byte IV at N - 16 (new at every write),
// the run's 8-byte check value at N - 8. Key-check record: salt (16 random bytes, new at every creation and password
// change) at 0, the wrapping cipher's IV at 16, the wrapped block key at 24, its check value at 40. The wrapping
// cipher is keyed with the salt followed by the password in Windows-1252, or by the variant's default key when the
// table has no password.
//
// Default keys. A table without a password is still enciphered, with a key every server of the same configuration
// knows: the default key is obfuscation, not protection. The two variants (user tables, server tables) have
// different default keys, so neither opens the other's password-less tables. Both come from the configuration
// (the password-type settings "DefaultTableKey" and "DefaultServerTableKey"); without a setting the built-in
// 64-byte constants apply. Default keys, passwords and key schedules are wiped when freed and never logged.
//
// The cipher is kept for the stored format; it is no modern cipher (a 64-bit MAC per block, an RC4 key stream).
#pragma once

#include <cstdint>

#include "zvllBlowFishRC4.h"
#include "zvllSync.h"
#include "zvsrEncryptionEngineBase.h"

ZV_DECLARE_EXCEPTION(EzvBlowfishRC4EncryptionEngineException, EzvBaseEncryptionEngineException);

inline constexpr char16_t zvcBlowfishRC4EngineName[] = u"sw5zCbqklxo";

class TzvBlowfishRC4EncryptionEngine;

// A block cipher keyed with its engine's block key that goes back onto the engine's cipher stack when recycled.
class TzvOwnedBlowFishRC4 : public TzvBlowFishRC4 {
public:
  TzvOwnedBlowFishRC4(TzvBlowfishRC4EncryptionEngine* aOwner, const TzvAnsiString& aKey);
  // Pushes this cipher back onto obfOwner's beeBlowfishCache.
  void Recycle();

private:
  TzvBlowfishRC4EncryptionEngine* obfOwner;
};

class TzvBlowfishRC4EncryptionEngine : public TzvBaseEncryptionEngine {
public:
  // aDefaultKey is the variant's default key. Without aHeader the block key is the default key. Creating: at most
  // one password (9986 otherwise, also for a password that is not Windows-1252 text); a new key-check record is
  // written at aHeader. Opening: the first of aPasswords that unwraps the record, else the default key, else 10015.
  TzvBlowfishRC4EncryptionEngine(const TzvAnsiString& aDefaultKey, const TzvUnicodeStrings& aPasswords,
                                 uint8_t* aHeader, bool aCreating);
  ~TzvBlowfishRC4EncryptionEngine() override;

  void CodeBlock(const void* aBlockIn, void* aBlockOut, uint32_t aBlockLen, uint32_t aRandomizer) override;
  // 8962 "Corrupt file - other than header." when the check value differs.
  void DecodeBlock(void* aBlock, uint32_t aBlockLen, uint32_t aRandomizer) override;
  uint32_t beeReservedSpacePerBlock(TzvBlockSize) override { return cReservedPerBlock; }
  uint32_t beeReservedHeaderSpace() override { return cReservedHeader; }
  // 0 without a password or when one of aPasswords equals it exactly, else 10015.
  TzvResult AuthenticatePassword(const TzvUnicodeStrings& aPasswords) override;
  TzvString ExtractPassword() override;
  // A fresh salt and IV, the same block key wrapped with aNewPassword (the default key for ""); 9986 for a password
  // that is not Windows-1252 text.
  void ChangePassword(uint8_t* aHeader, const TzvString& aNewPassword) override;

  static constexpr uint32_t cReservedPerBlock = 16;
  static constexpr uint32_t cReservedHeader = 48;
  static constexpr uint32_t cDefaultKeyLength = 64;

  // The number of ciphers waiting on the stack (tests).
  int32_t CachedCiphers() const noexcept { return beeBlowfishCache.Count(); }

private:
  friend class TzvOwnedBlowFishRC4;
  TzvOwnedBlowFishRC4* TakeCipher();
  // Wraps beeDerivedKey into a new record at aHeader under a fresh salt with beeUsedKey (or the default key).
  void WriteKeyCheck(uint8_t* aHeader);
  // Unwraps the record with aKey; true and beeDerivedKey set when the check value matches.
  bool TryUnwrap(const uint8_t* aHeader, const TzvAnsiString& aKey);

  TzvAnsiString beeDefaultKey;
  uint8_t beeDerivedKey[16] = {};
  TzvAnsiString beeUsedKey;
  TzvThreadSafeStack beeBlowfishCache;
  TzvAnsiString beeBlowfishKey;
};

class TzvUserBlowfishRC4EncryptionEngine : public TzvBlowfishRC4EncryptionEngine {
public:
  using TzvBlowfishRC4EncryptionEngine::TzvBlowfishRC4EncryptionEngine;
  static TzvAnsiString GetDefaultKey();
  static const TzvClass& Class();
};

class TzvServerBlowfishRC4EncryptionEngine : public TzvBlowfishRC4EncryptionEngine {
public:
  using TzvBlowfishRC4EncryptionEngine::TzvBlowfishRC4EncryptionEngine;
  static TzvAnsiString GetDefaultKey();
  static const TzvClass& Class();
};

// Replaces a variant's default key (from the settings "DefaultTableKey" / "DefaultServerTableKey"); an empty key
// restores the built-in one. Engines created afterwards use it. The text is taken as Windows-1252; 9986 when it is
// not Windows-1252 text.
void zvseSetDefaultTableKey(bool aForServer, const TzvString& aKey);

// The unit's row of the engine registrations: sets up both default keys, then registers the user variant in the user
// registry and the server variant in the server registry, both as "sw5zCbqklxo" with priority 0; the end removes
// them and wipes the keys.
void zvseRegisterEncryptionEngineBlowfishRC4();
void zvseUnregisterEncryptionEngineBlowfishRC4();
