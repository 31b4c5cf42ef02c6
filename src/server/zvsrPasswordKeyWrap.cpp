/*
 * Makes key-wrap cipher classes at run time, one for each PBKDF2 iteration count, because the
 * count is part of the name a wrap is registered under. zvPasswordWrapNameCount gets the count
 * back from such a name, and zvPasswordWrapClass turns a count into a registered class whose
 * DeriveKey stretches the password with it. The default count is an atomic of its own, so changing
 * it does not touch classes already made; gPwkLock guards their map.
 */
#include "zvsrPasswordKeyWrap.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "zvllBlowFishRC4.h"

namespace {

// Used both to build and to parse the name, so the two directions agree: 600000 gives
// "PBKDF2-SHA256-600000:BlowfishRC4".
constexpr char cPwkPrefix[] = "PBKDF2-SHA256-";
constexpr char cPwkSuffix[] = ":BlowfishRC4";

std::atomic<uint32_t> gPwkIterations{zvcPasswordWrapIterations};

class TzvPbkdf2KeyWrapClassInfo final : public TzvBlowFishRC4ClassInfo {
public:
  TzvPbkdf2KeyWrapClassInfo(const std::u16string& aName, uint32_t aIterations)
      : TzvBlowFishRC4ClassInfo(aName, &TzvBlowFishRC4::zvClassInfo), fIterations(aIterations),
        fWrapName(std::string(cPwkPrefix) + std::to_string(aIterations) + cPwkSuffix) {}

  TzvAnsiString KeyWrapName() const override { return TzvAnsiString(fWrapName); }
  // Never preferred: only password wraps ask for it by name.
  uint32_t KeyWrapPriority() const override { return 0; }
  // The iteration count comes from this class record, not from the algorithm name passed last,
  // which is ignored. A failed derivation returns null, so callers must test the result.
  TzvBaseCipher* DeriveKey(const void* aPwd, uint32_t aPwdLen, const void* aSalt, uint32_t aSaltLen,
                           const TzvAnsiString&) const override {
    unsigned char key[48];
    if (PKCS5_PBKDF2_HMAC(static_cast<const char*>(aPwd), static_cast<int>(aPwdLen),
                          static_cast<const unsigned char*>(aSalt), static_cast<int>(aSaltLen),
                          static_cast<int>(fIterations), EVP_sha256(), sizeof key, key) != 1)
      return nullptr;
    TzvAnsiString k(reinterpret_cast<const char*>(key), sizeof key);
    OPENSSL_cleanse(key, sizeof key);
    TzvBaseCipher* c = Create(k);
    // The key existed twice, in the array and in this string; both copies are overwritten once the
    // cipher has been created.
    OPENSSL_cleanse(k.data(), k.size());
    return c;
  }

private:
  uint32_t fIterations;
  std::string fWrapName;
};

struct TzvPwkClass {
  std::unique_ptr<std::u16string> Name; // the class name the class record points into
  std::unique_ptr<TzvPbkdf2KeyWrapClassInfo> Info;
};

// Kept for the process: envelopes name their class by the registry, which holds these records.
std::mutex gPwkLock;
// Allocated and never deleted, so the records the registry points to stay valid even during static
// destruction at exit.
std::map<uint32_t, TzvPwkClass>& PwkClasses() {
  static auto* classes = new std::map<uint32_t, TzvPwkClass>();
  return *classes;
}

} // namespace

void zvSetPasswordWrapIterations(uint32_t aIterations) {
  // Clamps to 1 through the maximum: 0 becomes 1, and 20000000 becomes 10000000.
  gPwkIterations.store(aIterations == 0 ? 1 : std::min(aIterations, zvcPasswordWrapMaxIterations));
}

uint32_t zvPasswordWrapIterations() {
  return gPwkIterations.load();
}

TzvBaseCipherClass zvPasswordWrapClass(uint32_t aIterations) {
  std::lock_guard<std::mutex> lock(gPwkLock);
  TzvPwkClass& c = PwkClasses()[aIterations];
  if (!c.Info) {
    const std::string name = "TzvPbkdf2KeyWrap" + std::to_string(aIterations);
    // The name is held on the heap beside the record, so its address stays fixed for as long as
    // the record refers to it.
    c.Name = std::make_unique<std::u16string>(name.begin(), name.end());
    c.Info = std::make_unique<TzvPbkdf2KeyWrapClassInfo>(*c.Name, aIterations);
  }
  // The registry may have been emptied by a stop of the cipher module since: entered again when missing.
  const TzvAnsiString wrapName = c.Info->KeyWrapName();
  if (TzvBaseCipher::FindKeyWrapClass(TzvString(wrapName.begin(), wrapName.end())) == nullptr)
    TzvBaseCipher::RegisterKeyWrapClass(c.Info.get());
  return c.Info.get();
}

bool zvPasswordWrapNameCount(const TzvAnsiString& aName, uint32_t& aIterations) {
  const std::string_view name(aName.data(), aName.size());
  const std::string_view prefix(cPwkPrefix), suffix(cPwkSuffix);
  // With <=, a name with nothing between prefix and suffix is refused, so digits has at least one
  // character and front() below is valid.
  if (name.size() <= prefix.size() + suffix.size() || name.substr(0, prefix.size()) != prefix ||
      name.substr(name.size() - suffix.size()) != suffix)
    return false;
  const std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  // Eight digits reach at most 99999999, so n cannot overflow in the loop. Refusing a leading zero
  // leaves each count a single spelling, the one std::to_string produces.
  if (digits.size() > 8 || digits.front() == '0') return false;
  uint32_t n = 0;
  for (const char d : digits) {
    if (d < '0' || d > '9') return false;
    n = n * 10 + static_cast<uint32_t>(d - '0');
  }
  if (n == 0 || n > zvcPasswordWrapMaxIterations) return false;
  aIterations = n;
  return true;
}
