// The cipher base: a block cipher with runs (an IV starts a run, whole blocks are enciphered in place, a MAC ends
// it) and the two process-wide registries of cipher classes: key-wrap algorithms by name and priority, from which
// stored envelopes find their cipher again, and the alternative-mode cipher that protects buffers inside the
// running process.
//
// Class operations live in the class record (TzvCipherClassInfo); a cipher class is a `const TzvCipherClassInfo*`.
#pragma once

#include <cstdint>

#include "zvllClassInfo.h"
#include "zvllException.h"
#include "zvllStringList.h"

ZV_DECLARE_EXCEPTION(EzvBaseCipherException, EzvBaseException);

class TzvBaseCipher;

// The class operations of a cipher class.
class TzvCipherClassInfo : public TzvClassInfo {
public:
  constexpr TzvCipherClassInfo(std::u16string_view aName, TzvClassRef aParent) noexcept
      : TzvClassInfo(aName, aParent) {}

  // Encodes / decodes a buffer in the alternative mode. Base: EAssertionFailed.
  virtual void AltModeEncode(void* aData, uint32_t aLen) const;
  virtual void AltModeDecode(void* aData, uint32_t aLen) const;
  // A new instance keyed with aKey (the constructor of the class). Base: EAssertionFailed (abstract class).
  virtual TzvBaseCipher* Create(const TzvAnsiString& aKey) const;
  // Block length in bytes. Base: 0.
  virtual uint32_t BlockLength() const { return 0; }
  // Fills aData with random bytes, one GetRandomBlock per block; aLength must be a multiple of BlockLength
  // (EAssertionFailed otherwise).
  void GenerateRandom(void* aData, uint32_t aLength) const;
  // Rank as alternative-mode cipher. Base: 0.
  virtual uint32_t AltPriority() const { return 0; }
  // One block of random bytes. Base: EAssertionFailed.
  virtual void GetRandomBlock(void* aData) const;
  virtual bool SelfTest() const { return true; }
  // The algorithm name under which the class wraps keys; empty (the base) keeps it out of the key-wrap registry.
  virtual TzvAnsiString KeyWrapName() const { return {}; }
  virtual uint32_t KeyWrapPriority() const { return 0; }
  // A new instance keyed from a password, a salt and a label; nil in the base. The caller owns it.
  virtual TzvBaseCipher* DeriveKey(const void* aPwd, uint32_t aPwdLen, const void* aSalt, uint32_t aSaltLen,
                                   const TzvAnsiString& aLabel) const;
};
using TzvBaseCipherClass = const TzvCipherClassInfo*;

// A cipher instance holds its key schedule and the state of one run; one thread uses it at a time.
class TzvBaseCipher : public TzvObject {
public:
  ZV_CLASSINFO_ROOT(TzvCipherClassInfo)

  const TzvCipherClassInfo& CipherClass() const noexcept { return static_cast<const TzvCipherClassInfo&>(ClassType()); }
  uint32_t BlockLength() const { return CipherClass().BlockLength(); }
  TzvBaseCipher& TheCipher() noexcept { return *this; }

  virtual void SetKeys(const TzvAnsiString& aKey) = 0;
  // Chooses a random IV of one block, writes it to aIV and starts a run with it.
  virtual void RandomIVBlock(void* aIV) = 0;
  // Starts a run with the given IV (one block).
  virtual void ResetIVBlock(const void* aIV) = 0;
  // Enciphers / deciphers aLen bytes in place within the current run.
  virtual void Encode(void* aData, uint32_t aLen) = 0;
  virtual void Decode(void* aData, uint32_t aLen) = 0;
  // Writes the run's MAC (one block) and ends the run.
  virtual void Final(void* aMac) = 0;
  // Copies aLen bytes from aDataIn to aDataOut and enciphers them as EncodeTransport; aRandomizer and aCookie are
  // for ciphers that need them.
  virtual void EncodeStorage(void* aIV, uint32_t aRandomizer, TzvBytes& aCookie, const void* aDataIn, void* aDataOut,
                             uint32_t aLen, void* aMac);
  // RandomIVBlock, Encode, Final.
  virtual void EncodeTransport(void* aIV, void* aData, uint32_t aLen, void* aMac);
  // Empties aCookie and answers DecodeTransport.
  virtual bool DecodeStorage(const void* aIV, uint32_t aRandomizer, TzvBytes& aCookie, void* aData, uint32_t aLen,
                             const void* aMac);
  // ResetIVBlock, Decode, Final; true exactly when the computed MAC equals aMac. A wrong key or altered data show
  // only as false (the buffer then holds garbage).
  virtual bool DecodeTransport(const void* aIV, void* aData, uint32_t aLen, const void* aMac);
  virtual void EncodeKey(void* aIV, void* aData, uint32_t aLen, void* aMac);
  virtual bool DecodeKey(const void* aIV, void* aData, uint32_t aLen, const void* aMac);

  // ---- key-wrap registry ----
  // Enters the class under its KeyWrapName (nothing when empty) with its priority as 8 upper-case hex digits; the
  // same name and priority twice raise the string list's duplicate error.
  static void RegisterKeyWrapClass(TzvBaseCipherClass aClass);
  static void UnregisterKeyWrapClass(TzvBaseCipherClass aClass);
  // The highest-priority class of the name (ignoring case), nil when not registered.
  static TzvBaseCipherClass FindKeyWrapClass(const TzvString& aName);
  // As FindKeyWrapClass; a missing name raises EzvBaseCipherException.
  static TzvBaseCipherClass MustFindKeyWrapClass(const TzvString& aName);
  // Over all names, the first top class whose priority is strictly above all earlier ones (from 0); nil when none.
  static TzvBaseCipherClass PreferredKeyWrapClass();
  // Clears aList and adds each name in registry order with its top priority as the entry's object value.
  static void GetRegisteredKeyWrapClasses(TzvStringList& aList);

  // ---- alternative-mode registry ----
  static void AltRegister(TzvBaseCipherClass aClass);
  // Unregistering the current class while locked raises EzvBaseCipherException 10241.
  static void AltUnregister(TzvBaseCipherClass aClass);
  // Without a current class raises EzvBaseCipherException 12289.
  static void AltLock();
  static void AltUnLock();
  static TzvBaseCipherClass AltModeCipherClass() noexcept;
  // Encode / decode with the current class (not locked: bracket with AltLock/AltUnLock to keep it fixed).
  static void EncodeAlt(void* aData, uint32_t aLen);
  static void DecodeAlt(void* aData, uint32_t aLen);

  // Frees the registries' storage (module shutdown).
  static void FreeLists();
};

// An EAssertionFailed with aWhat when aCondition is false: checks of these units that hold in every build.
inline void zvCipherAssert(bool aCondition, const char16_t* aWhat) {
  if (!aCondition) throw EAssertionFailed(aWhat);
}
