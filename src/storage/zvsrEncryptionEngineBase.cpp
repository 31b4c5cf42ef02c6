/*
 * Keeps two registries of encryption engine classes, one for the server and one for other use, and
 * builds engines from them. Register files a class under a name and a priority, and each lookup by
 * name takes the class with the highest priority. CreateEngine looks the class up, constructs an
 * instance and checks the passwords when the table already exists. Unknown names come back as a
 * result code from CreateEngine but as an exception from the two space queries. One mutex guards
 * both registries, and the last methods are defaults for engines that don't override them.
 */
#include "zvsrEncryptionEngineBase.h"

#include <map>
#include <memory>
#include <mutex>

#include "zvllConst.h"
#include "zvllConvertException.h"
#include "zvllException.h"

namespace {

using TzvClass = TzvBaseEncryptionEngine::TzvClass;

struct TzvNameLess {
  bool operator()(const TzvString& a, const TzvString& b) const noexcept { return zvCompareTextOrdinal(a, b) < 0; }
};

// One registered name: the name as first registered and its classes by priority (signed, highest last).
struct TzvEngineName {
  TzvString Name;
  // Keyed by priority, so a name holds one class per priority, and -5 sorts below 3.
  std::map<int32_t, const TzvClass*> Classes;
};
using TzvRegistry = std::map<TzvString, TzvEngineName, TzvNameLess>;

// Filled at program start and emptied at its end; the lock only keeps a late registration from racing a reader.
std::mutex gRegistryLock;
// Index 1 is the server's registry, 0 the other. Each is null until its first registration and
// again once emptied, so readers must test for null.
std::unique_ptr<TzvRegistry> gRegistries[2];

TzvRegistry* RegistryOf(bool aForServer) {
  return gRegistries[aForServer ? 1 : 0].get();
}

// The highest-priority class of a name, nil when the name is unknown. Caller holds the lock.
const TzvClass* FindClass(const TzvString& aName, bool aForServer) {
  TzvRegistry* registry = RegistryOf(aForServer);
  if (registry == nullptr) return nullptr;
  const auto it = registry->find(aName);
  if (it == registry->end() || it->second.Classes.empty()) return nullptr;
  // The map ascends by priority, so its last element wins: of -10, 0 and 5 it is the class at 5.
  return it->second.Classes.rbegin()->second;
}

[[noreturn]] void RaiseUnknown(const TzvString& aName) {
  throw EzvBaseEncryptionEngineException(zvrcSubEngineNotSupported, u"Unknown encryption engine: \"%s\"", {aName});
}

} // namespace

void TzvBaseEncryptionEngine::Register(const TzvClass* aClass, const TzvString& aName, bool aForServer,
                                       int32_t aPriority) {
  const std::lock_guard<std::mutex> lock(gRegistryLock);
  auto& registry = gRegistries[aForServer ? 1 : 0];
  if (!registry) registry = std::make_unique<TzvRegistry>();
  TzvEngineName& entry = (*registry)[aName];
  // Later registrations under an equal name keep the first spelling, which is the one
  // GetRegisteredEngines lists.
  if (entry.Name.empty()) entry.Name = aName;
  // emplace never overwrites: a second class at a taken priority raises the error and the first
  // one stays in force.
  if (!entry.Classes.emplace(aPriority, aClass).second) {
    if (entry.Classes.empty()) registry->erase(aName);
    throw EStringListError(TzvString(u"String list does not allow duplicates"));
  }
}

void TzvBaseEncryptionEngine::Unregister(const TzvClass* aClass) {
  const std::lock_guard<std::mutex> lock(gRegistryLock);
  for (auto& registry : gRegistries) {
    if (!registry) continue;
    // Removes the class under every name and priority it has. erase returns the following
    // iterator, so the loops step on only when nothing was erased; a name left without classes
    // goes too.
    for (auto it = registry->begin(); it != registry->end();) {
      auto& classes = it->second.Classes;
      for (auto c = classes.begin(); c != classes.end();)
        c = c->second == aClass ? classes.erase(c) : std::next(c);
      it = classes.empty() ? registry->erase(it) : std::next(it);
    }
    if (registry->empty()) registry.reset();
  }
}

void TzvBaseEncryptionEngine::FreeLists() {
  const std::lock_guard<std::mutex> lock(gRegistryLock);
  gRegistries[0].reset();
  gRegistries[1].reset();
}

bool TzvBaseEncryptionEngine::HasEngine(const TzvString& aName, bool aForServer) {
  const std::lock_guard<std::mutex> lock(gRegistryLock);
  return FindClass(aName, aForServer) != nullptr;
}

void TzvBaseEncryptionEngine::GetRegisteredEngines(TzvStringList& aList, bool aForServer) {
  const std::lock_guard<std::mutex> lock(gRegistryLock);
  aList.Clear();
  // An empty entry comes first, even when nothing is registered; the names follow in the
  // registry's sort order.
  aList.Add(TzvString());
  if (TzvRegistry* registry = RegistryOf(aForServer))
    for (const auto& [key, entry] : *registry)
      aList.Add(entry.Name);
}

TzvResult TzvBaseEncryptionEngine::CreateEngine(const TzvString& aName, const TzvUnicodeStrings& aPasswords,
                                                uint8_t* aHeader, bool aCreating, bool aForServer,
                                                TzvBaseEncryptionEngine*& aEngine) {
  aEngine = nullptr;
  const TzvClass* cls;
  {
    // The lock covers the lookup only. The mutex is not recursive, so an engine constructor that
    // called back into the registry under it would deadlock. The class object must outlive its use
    // after the lock is released.
    const std::lock_guard<std::mutex> lock(gRegistryLock);
    cls = FindClass(aName, aForServer);
  }
  if (cls == nullptr) return zvSetMessage(zvrcSubEngineNotSupported, u"Unknown encryption engine: \"%s\"", {aName});
  return CreateEngineInstance(cls, aName, aPasswords, aHeader, aCreating, aForServer, aEngine);
}

TzvResult TzvBaseEncryptionEngine::CreateEngineInstance(const TzvClass* aClass, const TzvString& aName,
                                                        const TzvUnicodeStrings& aPasswords, uint8_t* aHeader,
                                                        bool aCreating, bool aForServer,
                                                        TzvBaseEncryptionEngine*& aEngine) {
  aEngine = nullptr;
  // Declared outside the try so that the handler can delete an engine whose password check threw;
  // if Create itself threw, it is still null and the delete does nothing.
  TzvBaseEncryptionEngine* engine = nullptr;
  // Stays 0 when creating, as AuthenticatePassword runs only for an existing table.
  TzvResult result = 0;
  try {
    engine = aClass->Create(aName, aPasswords, aHeader, aCreating, aForServer);
    // An engine that grants read access only answers 10763 here and is kept: the table opens read-only and its
    // blocks must still be decrypted. An engine raising 10763 from its constructor leaves no engine to read with.
    if (!aCreating) result = engine->AuthenticatePassword(aPasswords);
  } catch (const Exception&) {
    delete engine;
    return ConvertException(std::current_exception());
  }
  // zvrcTableReadOnly is the one nonzero result that still delivers an engine, so callers can't
  // take nonzero to mean a null aEngine. Every other failure deletes the engine and leaves aEngine
  // null.
  if (result != 0 && result != zvrcTableReadOnly) {
    delete engine;
    return result;
  }
  aEngine = engine;
  return result;
}

uint32_t TzvBaseEncryptionEngine::ReservedHeaderSpace(const TzvString& aEngine, bool aForServer) {
  // No engine name means no encryption header, so this answers 0 without a lookup.
  if (aEngine.empty()) return 0;
  const std::lock_guard<std::mutex> lock(gRegistryLock);
  const TzvClass* cls = FindClass(aEngine, aForServer);
  if (cls == nullptr) RaiseUnknown(aEngine);
  return cls->ReservedHeaderSpace + cls->ChecksumSize;
}

uint32_t TzvBaseEncryptionEngine::ReservedSpacePerBlock(const TzvString& aEngine, bool aForServer,
                                                        TzvBlockSize aBlockSize) {
  const std::lock_guard<std::mutex> lock(gRegistryLock);
  const TzvClass* cls = FindClass(aEngine, aForServer);
  if (cls == nullptr) RaiseUnknown(aEngine);
  // A class without this function reserves nothing in its blocks.
  return cls->ReservedSpacePerBlock != nullptr ? cls->ReservedSpacePerBlock(aBlockSize) : 0;
}

// Default for engines without a table checksum; an engine that keeps one must override this and
// beeAddChecksumForCookie.
void TzvBaseEncryptionEngine::beeAddChecksumForBlock(const void*, uint32_t, uint32_t, std::vector<uint8_t>&) {
  throw EAssertionFailed(TzvString(u"Assertion failure: the engine keeps no table checksum"));
}

void TzvBaseEncryptionEngine::beeAddChecksumForCookie(const std::vector<uint8_t>&, uint32_t, std::vector<uint8_t>&) {
  throw EAssertionFailed(TzvString(u"Assertion failure: the engine keeps no table checksum"));
}

void TzvBaseEncryptionEngine::CodeBlockEx(const void* aBlockIn, void* aBlockOut, uint32_t aBlockLen,
                                          uint32_t aRandomizer, std::vector<uint8_t>&, std::vector<uint8_t>&) {
  // The default turns the block's number into a byte position: randomizer 3 with 4096-byte blocks
  // gives 12288. The product wraps at 32 bits, and DecodeBlockEx must compute it the same way or
  // blocks won't decode. Both vectors are left untouched.
  CodeBlock(aBlockIn, aBlockOut, aBlockLen, aRandomizer * aBlockLen);
}

void TzvBaseEncryptionEngine::DecodeBlockEx(void* aBlock, uint32_t aBlockLen, uint32_t aRandomizer,
                                            std::vector<uint8_t>& aCookie) {
  // The plain scheme has no cookie, so the caller gets an empty one rather than leftovers from an
  // earlier block.
  aCookie.clear();
  DecodeBlock(aBlock, aBlockLen, aRandomizer * aBlockLen);
}

// Engines that can change the password override this; the default refuses by exception and leaves
// the header alone.
void TzvBaseEncryptionEngine::ChangePassword(uint8_t*, const TzvString&) {
  throw EzvBaseEncryptionEngineException(zvrcCapabilityNotSupported, u"%s not supported by %s",
                                         {TzvString(u"ChangePassword"), TzvString(u"TzvBaseEncryptionEngine")});
}
