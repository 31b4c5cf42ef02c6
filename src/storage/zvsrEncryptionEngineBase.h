// The block encryption engine: the interface the block file and the cache call on the engine of an encrypted table,
// and the two registries of engine classes (user tables, server tables) with a priority per class.
//
// The base passes the block's byte position (block number x block length, truncated to 32 bits) as the randomizer
// to CodeBlock and DecodeBlock, so tables of 4 GB or more repeat randomizers; kept for existing files.
#pragma once

#include <cstdint>
#include <vector>

#include "zvllComponent.h"
#include "zvllStringList.h"
#include "zvsdTypes.h"
#include "zvsrFileHandling.h"

class TzvBaseEncryptionEngine : public TzvObject {
public:
  // The record an engine class registers: its constructor and its class-level sizes.
  struct TzvClass {
    // Initialises the engine's part of block 0 from the passwords (aCreating) or authenticates them against it;
    // an engine that can only grant read access raises 10763.
    TzvBaseEncryptionEngine* (*Create)(const TzvString& aName, const TzvUnicodeStrings& aPasswords, uint8_t* aHeader,
                                       bool aCreating, bool aForServer) = nullptr;
    uint32_t (*ReservedSpacePerBlock)(TzvBlockSize aBlockSize) = nullptr; // nil: 0
    uint32_t ReservedHeaderSpace = 0;
    uint32_t ChecksumSize = 0;
  };

  // Enters aClass under aName (letter case ignored) with aPriority; the same name and priority twice raise the
  // list's duplicate error. The highest priority, compared as a signed number, is used.
  static void Register(const TzvClass* aClass, const TzvString& aName, bool aForServer, int32_t aPriority);
  // Removes aClass from every name of both registries.
  static void Unregister(const TzvClass* aClass);
  static bool HasEngine(const TzvString& aName, bool aForServer);
  // "" (no encryption) first, then every registered name in the registry's order.
  static void GetRegisteredEngines(TzvStringList& aList, bool aForServer);
  // 15503 with the message "Unknown encryption engine: "%s"" stored for the thread when the name is unknown.
  static TzvResult CreateEngine(const TzvString& aName, const TzvUnicodeStrings& aPasswords, uint8_t* aHeader,
                                bool aCreating, bool aForServer, TzvBaseEncryptionEngine*& aEngine);
  // Constructs the class and, for an existing file, authenticates the passwords: 10763 keeps the engine (read
  // access only), any other failure frees it. An exception of the server's family becomes its result code.
  static TzvResult CreateEngineInstance(const TzvClass* aClass, const TzvString& aName,
                                        const TzvUnicodeStrings& aPasswords, uint8_t* aHeader, bool aCreating,
                                        bool aForServer, TzvBaseEncryptionEngine*& aEngine);
  // 0 for ""; else the class's header space plus its checksum size; 15503 for an unknown name.
  static uint32_t ReservedHeaderSpace(const TzvString& aEngine, bool aForServer);
  // The class's reserved bytes per block; 15503 for an unknown name ("" included).
  static uint32_t ReservedSpacePerBlock(const TzvString& aEngine, bool aForServer, TzvBlockSize aBlockSize);
  // Empties both registries (at program end).
  static void FreeLists();

  virtual void CodeBlock(const void* aBlockIn, void* aBlockOut, uint32_t aBlockLen, uint32_t aRandomizer) = 0;
  // Decrypts in place and checks the block.
  virtual void DecodeBlock(void* aBlock, uint32_t aBlockLen, uint32_t aRandomizer) = 0;
  virtual uint32_t beeReservedSpacePerBlock(TzvBlockSize) { return 0; }
  virtual uint32_t beeReservedHeaderSpace() { return 0; }
  virtual uint32_t beeChecksumSize() { return 0; }
  // Only engines with a checksum size call these; the base keeps no checksum.
  virtual void beeAddChecksumForBlock(const void* aBlock, uint32_t aBlockLen, uint32_t aRandomizer,
                                      std::vector<uint8_t>& aChecksum);
  virtual void beeAddChecksumForCookie(const std::vector<uint8_t>& aCookie, uint32_t aRandomizer,
                                       std::vector<uint8_t>& aChecksum);
  // aRandomizer is the block number; the base passes the low 32 bits of block number x length to CodeBlock.
  virtual void CodeBlockEx(const void* aBlockIn, void* aBlockOut, uint32_t aBlockLen, uint32_t aRandomizer,
                           std::vector<uint8_t>& aCookie, std::vector<uint8_t>& aChecksum);
  virtual void DecodeBlockEx(void* aBlock, uint32_t aBlockLen, uint32_t aRandomizer, std::vector<uint8_t>& aCookie);
  virtual void UpdateHeaderChecksum(void*, uint32_t) {}
  virtual void VerifyHeaderChecksum(void*, uint32_t) {}
  virtual TzvResult AuthenticatePassword(const TzvUnicodeStrings&) { return 0; }
  // The password in effect, for re-encryption only: never logged or sent; the caller wipes it after use.
  virtual TzvString ExtractPassword() { return TzvString(); }
  virtual void ChangePassword(uint8_t* aHeader, const TzvString& aNewPassword);
};
