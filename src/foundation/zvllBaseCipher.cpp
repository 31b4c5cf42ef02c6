/*
 * Supplies the shared behaviour of block ciphers and keeps two process-wide registries of cipher
 * classes. The storage, transport and key operations are all built from one run: set the IV,
 * process the data in place, finish with the MAC. The key-wrap registry maps a name to its classes
 * ordered by priority and is guarded by a mutex. The alternative-mode registry keeps one current
 * class, which a lock count pins while it is in use; changes go through a padlock, but encoding
 * and decoding read the current class without it. FreeLists tears both down and must run when no
 * other thread still uses them.
 */
#include "zvllBaseCipher.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "zvllSync.h"

ZV_DEFINE_CLASSINFO(TzvBaseCipher, TzvCipherClassInfo, (u"TzvBaseCipher", nullptr));

// ---- class operations ----------------------------------------------------------------------------------------------

void TzvCipherClassInfo::AltModeEncode(void*, uint32_t) const {
  throw EAssertionFailed(u"Alternative mode not offered by " + ClassName());
}

void TzvCipherClassInfo::AltModeDecode(void*, uint32_t) const {
  throw EAssertionFailed(u"Alternative mode not offered by " + ClassName());
}

TzvBaseCipher* TzvCipherClassInfo::Create(const TzvAnsiString&) const {
  throw EAssertionFailed(u"Abstract cipher class " + ClassName() + u" cannot be created");
}

void TzvCipherClassInfo::GenerateRandom(void* aData, uint32_t aLength) const {
  const uint32_t block = BlockLength();
  // The zero test comes first because a block length of 0 would break the remainder and keep the
  // loop from advancing. With blocks of 16, a length of 48 is filled at offsets 0, 16 and 32, and
  // a length of 0 writes nothing.
  zvCipherAssert(block != 0 && aLength % block == 0, u"Random data length is not a whole number of cipher blocks");
  uint8_t* p = static_cast<uint8_t*>(aData);
  for (uint32_t done = 0; done < aLength; done += block)
    GetRandomBlock(p + done);
}

void TzvCipherClassInfo::GetRandomBlock(void*) const {
  throw EAssertionFailed(u"Random blocks not offered by " + ClassName());
}

TzvBaseCipher* TzvCipherClassInfo::DeriveKey(const void*, uint32_t, const void*, uint32_t, const TzvAnsiString&) const {
  // Unlike the raising defaults above, this one answers null, so callers must check the result
  // before using it.
  return nullptr;
}

// ---- runs ----------------------------------------------------------------------------------------------------------

void TzvBaseCipher::EncodeStorage(void* aIV, uint32_t, TzvBytes&, const void* aDataIn, void* aDataOut, uint32_t aLen,
                                  void* aMac) {
  // memmove allows the two buffers to overlap. Enciphering then happens in aDataOut, so a separate
  // input buffer keeps its plain text.
  if (aLen != 0 && aDataIn != aDataOut) std::memmove(aDataOut, aDataIn, aLen);
  EncodeTransport(aIV, aDataOut, aLen, aMac);
}

void TzvBaseCipher::EncodeTransport(void* aIV, void* aData, uint32_t aLen, void* aMac) {
  // The order is fixed: the IV starts the run that Encode continues and Final ends. aIV and aMac
  // must each have room for one block.
  RandomIVBlock(aIV);
  Encode(aData, aLen);
  Final(aMac);
}

bool TzvBaseCipher::DecodeStorage(const void* aIV, uint32_t, TzvBytes& aCookie, void* aData, uint32_t aLen,
                                  const void* aMac) {
  aCookie.clear();
  return DecodeTransport(aIV, aData, aLen, aMac);
}

bool TzvBaseCipher::DecodeTransport(const void* aIV, void* aData, uint32_t aLen, const void* aMac) {
  // The data is deciphered in place before the MAC can be checked, so a caller must not use the
  // buffer until the answer is true.
  ResetIVBlock(aIV);
  Decode(aData, aLen);
  const uint32_t block = BlockLength();
  std::vector<uint8_t> mac(block);
  Final(mac.data());
  // Every byte is compared, so the time taken does not tell where a forged MAC first differs.
  uint8_t diff = 0;
  const uint8_t* expected = static_cast<const uint8_t*>(aMac);
  // XOR gives 0 for equal bytes and OR keeps every difference, so diff ends at 0 only when the
  // whole block matches.
  for (uint32_t i = 0; i < block; ++i)
    diff |= static_cast<uint8_t>(mac[i] ^ expected[i]);
  return diff == 0;
}

void TzvBaseCipher::EncodeKey(void* aIV, void* aData, uint32_t aLen, void* aMac) {
  EncodeTransport(aIV, aData, aLen, aMac);
}

bool TzvBaseCipher::DecodeKey(const void* aIV, void* aData, uint32_t aLen, const void* aMac) {
  return DecodeTransport(aIV, aData, aLen, aMac);
}

// ---- key-wrap registry ---------------------------------------------------------------------------------------------

namespace {

// Name -> inner list (owned); inner list: priority as 8 hex digits -> class. Both sorted, ignoring case, refusing
// duplicates, so the last entry of an inner list is the name's highest priority. Changed at module start and
// shutdown; the mutex keeps a lookup from another thread safe meanwhile.
std::mutex gKeyWrapMutex;
// Null while no class is registered; created by the first registration and freed with the last
// name.
TzvStringList* gKeyWrapClasses = nullptr;

// The outer list owns its objects, so deleting a name frees its inner list; inner lists hold class
// records, which they must not free.
TzvStringList* NewSortedList(bool aOwnsObjects) {
  auto* l = new TzvStringList(aOwnsObjects);
  l->SetDuplicates(TzvDuplicates::dupError);
  l->SetCaseSensitive(false);
  l->SetSorted(true);
  return l;
}

// The list must not be empty. The fixed width of 8 digits makes text order match numeric order: 16
// is 00000010 and sorts after 00000009, whereas a bare 10 would sort before 9.
TzvBaseCipherClass TopClass(TzvStringList& aInner) {
  return static_cast<TzvBaseCipherClass>(zvObjectAsClass(aInner.Objects(aInner.Count() - 1)));
}

// The caller must hold gKeyWrapMutex.
TzvBaseCipherClass FindLocked(const TzvString& aName) {
  if (gKeyWrapClasses == nullptr) return nullptr;
  int32_t index;
  if (!gKeyWrapClasses->Find(aName, index)) return nullptr;
  return TopClass(*static_cast<TzvStringList*>(gKeyWrapClasses->Objects(index)));
}

TzvString AnsiToString(const TzvAnsiString& aText) {
  TzvString s;
  s.reserve(aText.size());
  // Each byte becomes one UTF-16 unit; reading it as unsigned keeps 0xE9 at 0x00E9 instead of
  // sign-extending it.
  for (unsigned char c : aText)
    s.push_back(c);
  return s;
}

} // namespace

void TzvBaseCipher::RegisterKeyWrapClass(TzvBaseCipherClass aClass) {
  const TzvAnsiString name = aClass->KeyWrapName();
  if (name.empty()) return;
  std::lock_guard<std::mutex> lock(gKeyWrapMutex);
  if (gKeyWrapClasses == nullptr) gKeyWrapClasses = NewSortedList(true);
  const TzvString key = AnsiToString(name);
  int32_t index;
  TzvStringList* inner;
  bool created = false;
  if (gKeyWrapClasses->Find(key, index)) {
    inner = static_cast<TzvStringList*>(gKeyWrapClasses->Objects(index));
  } else {
    inner = NewSortedList(false);
    gKeyWrapClasses->AddObject(key, inner);
    created = true;
  }
  try {
    inner->AddObject(zvIntToHex(aClass->KeyWrapPriority(), 8), zvClassAsObject(aClass));
  } catch (...) {
    // A name added by this call is taken out again when its class cannot be entered, since an
    // empty inner list would break TopClass. A name that was there before keeps its classes.
    if (created) gKeyWrapClasses->Delete(gKeyWrapClasses->IndexOf(key));
    throw;
  }
}

void TzvBaseCipher::UnregisterKeyWrapClass(TzvBaseCipherClass aClass) {
  std::lock_guard<std::mutex> lock(gKeyWrapMutex);
  if (gKeyWrapClasses == nullptr) return;
  // Both loops run backwards, so a deletion does not shift entries still to be visited. The class
  // is matched by its record, under whatever name it stands, and emptied names are removed to keep
  // TopClass valid.
  for (int32_t i = gKeyWrapClasses->Count() - 1; i >= 0; --i) {
    auto* inner = static_cast<TzvStringList*>(gKeyWrapClasses->Objects(i));
    for (int32_t k = inner->Count() - 1; k >= 0; --k)
      if (zvObjectAsClass(inner->Objects(k)) == aClass) inner->Delete(k);
    if (inner->Count() == 0) gKeyWrapClasses->Delete(i);
  }
  if (gKeyWrapClasses->Count() == 0) {
    delete gKeyWrapClasses;
    gKeyWrapClasses = nullptr;
  }
}

TzvBaseCipherClass TzvBaseCipher::FindKeyWrapClass(const TzvString& aName) {
  std::lock_guard<std::mutex> lock(gKeyWrapMutex);
  return FindLocked(aName);
}

TzvBaseCipherClass TzvBaseCipher::MustFindKeyWrapClass(const TzvString& aName) {
  // The mutex is already released here, so the exception is raised outside the lock.
  TzvBaseCipherClass c = FindKeyWrapClass(aName);
  if (c == nullptr)
    throw EzvBaseCipherException(u"Unable to find key wrap class with algorithm name \"" + aName + u"\"");
  return c;
}

TzvBaseCipherClass TzvBaseCipher::PreferredKeyWrapClass() {
  std::lock_guard<std::mutex> lock(gKeyWrapMutex);
  if (gKeyWrapClasses == nullptr) return nullptr;
  TzvBaseCipherClass best = nullptr;
  uint32_t bestPriority = 0;
  for (int32_t i = 0; i < gKeyWrapClasses->Count(); ++i) {
    TzvBaseCipherClass top = TopClass(*static_cast<TzvStringList*>(gKeyWrapClasses->Objects(i)));
    // A priority of 0 never wins, and ties go to the name that sorts first: top priorities 5, 7, 7
    // pick the second name.
    if (top->KeyWrapPriority() > bestPriority) {
      best = top;
      bestPriority = top->KeyWrapPriority();
    }
  }
  return best;
}

void TzvBaseCipher::GetRegisteredKeyWrapClasses(TzvStringList& aList) {
  std::lock_guard<std::mutex> lock(gKeyWrapMutex);
  aList.BeginUpdate();
  try {
    aList.Clear();
    if (gKeyWrapClasses != nullptr)
      for (int32_t i = 0; i < gKeyWrapClasses->Count(); ++i) {
        TzvBaseCipherClass top = TopClass(*static_cast<TzvStringList*>(gKeyWrapClasses->Objects(i)));
        // The object slot carries the priority as a number, not a pointer, so aList must not own
        // its objects and nobody may dereference them.
        aList.AddObject(gKeyWrapClasses->Get(i),
                        reinterpret_cast<TzvObject*>(static_cast<uintptr_t>(top->KeyWrapPriority())));
      }
  } catch (...) {
    aList.EndUpdate();
    throw;
  }
  aList.EndUpdate();
}

// ---- alternative-mode registry -------------------------------------------------------------------------------------

namespace {

// Classes in registration order; the current class; the lock count. All under one padlock, except the reads of
// the current class by EncodeAlt/DecodeAlt.
TzvPadlock* gAltPadlock = nullptr;
std::vector<TzvBaseCipherClass>* gAltClasses = nullptr;
// Atomic because AltModeCipherClass, EncodeAlt and DecodeAlt read it without the padlock.
std::atomic<TzvBaseCipherClass> gAltCurrent{nullptr};
int32_t gAltLockCount = 0;

// Creates the padlock on first use. It comes back locked from CreateAndLock and is unlocked at
// once, so that the caller's guard can take it.
TzvPadlock& AltPadlock() {
  TzvPadlock* p = std::atomic_ref<TzvPadlock*>(gAltPadlock).load();
  if (p == nullptr) {
    TzvPadlock::CreateAndLock(gAltPadlock);
    gAltPadlock->Unlock();
    p = gAltPadlock;
  }
  return *p;
}

// The caller must hold the padlock. Ties go to the class registered first: priorities 3, 8, 8 pick
// the second. With no classes left the current class becomes null.
void ChooseAltClass() {
  TzvBaseCipherClass best = nullptr;
  if (gAltClasses != nullptr)
    for (TzvBaseCipherClass c : *gAltClasses)
      if (best == nullptr || c->AltPriority() > best->AltPriority()) best = c;
  gAltCurrent.store(best);
}

[[noreturn]] void RaiseNoAltClass() {
  throw EzvBaseCipherException(zvrcCapabilityNotSupported, u"No alternative mode cipher class registered");
}

} // namespace

void TzvBaseCipher::AltRegister(TzvBaseCipherClass aClass) {
  TzvPadlockGuard guard(AltPadlock());
  if (gAltClasses == nullptr) gAltClasses = new std::vector<TzvBaseCipherClass>();
  gAltClasses->push_back(aClass);
  TzvBaseCipherClass current = gAltCurrent.load();
  // Without a current class the new one is taken at once. Otherwise it needs a strictly higher
  // priority and no lock; a stronger class arriving during a lock is listed but leaves the current
  // one in place.
  if (current == nullptr || (aClass->AltPriority() > current->AltPriority() && gAltLockCount == 0))
    gAltCurrent.store(aClass);
}

void TzvBaseCipher::AltUnregister(TzvBaseCipherClass aClass) {
  TzvPadlockGuard guard(AltPadlock());
  if (gAltCurrent.load() == aClass) {
    // Checked before anything changes, so a refused call leaves the registry as it was.
    if (gAltLockCount > 0)
      throw EzvBaseCipherException(zvrcRecordLocked,
                                   u"The alternative mode cipher about to the unregistered is currently locked as "
                                   u"begin in use");
    gAltCurrent.store(nullptr);
  }
  if (gAltClasses != nullptr) {
    auto it = std::find(gAltClasses->begin(), gAltClasses->end(), aClass);
    // Removes one entry; a class registered twice stays listed once and can be chosen again below.
    if (it != gAltClasses->end()) gAltClasses->erase(it);
    if (gAltClasses->empty()) {
      delete gAltClasses;
      gAltClasses = nullptr;
    }
  }
  // The choice comes after the erase, so the entry just removed is no longer a candidate.
  if (gAltCurrent.load() == nullptr) ChooseAltClass();
}

void TzvBaseCipher::AltLock() {
  TzvPadlockGuard guard(AltPadlock());
  if (gAltCurrent.load() == nullptr) RaiseNoAltClass();
  // Locks nest: each AltLock needs its own AltUnLock. A call that raised above has not counted and
  // must not be unlocked.
  ++gAltLockCount;
}

void TzvBaseCipher::AltUnLock() {
  TzvPadlockGuard guard(AltPadlock());
  zvCipherAssert(gAltLockCount > 0, u"Alternative mode cipher unlocked more often than locked");
  --gAltLockCount;
  if (gAltCurrent.load() == nullptr) ChooseAltClass();
}

TzvBaseCipherClass TzvBaseCipher::AltModeCipherClass() noexcept {
  // A snapshot: unless the caller holds an AltLock, another thread may change the current class
  // right after.
  return gAltCurrent.load();
}

void TzvBaseCipher::EncodeAlt(void* aData, uint32_t aLen) {
  // Loaded once, so the null check and the call use the same class even if the registry changes in
  // between.
  TzvBaseCipherClass c = gAltCurrent.load();
  if (c == nullptr) RaiseNoAltClass();
  c->AltModeEncode(aData, aLen);
}

void TzvBaseCipher::DecodeAlt(void* aData, uint32_t aLen) {
  TzvBaseCipherClass c = gAltCurrent.load();
  if (c == nullptr) RaiseNoAltClass();
  c->AltModeDecode(aData, aLen);
}

void TzvBaseCipher::FreeLists() {
  {
    std::lock_guard<std::mutex> lock(gKeyWrapMutex);
    // The outer list owns the inner ones, so this frees them too; the class records stay
    // untouched.
    delete gKeyWrapClasses;
    gKeyWrapClasses = nullptr;
  }
  if (gAltPadlock != nullptr) {
    {
      // The guard sits in its own block so that the padlock is released before it is deleted
      // below.
      TzvPadlockGuard guard(*gAltPadlock);
      delete gAltClasses;
      gAltClasses = nullptr;
      gAltCurrent.store(nullptr);
      gAltLockCount = 0;
    }
    TzvPadlock* p = gAltPadlock;
    // With the pointer back at null, a later registration creates a new padlock, and a second
    // FreeLists skips this part.
    gAltPadlock = nullptr;
    delete p;
  }
}
