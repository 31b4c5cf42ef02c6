// A stored secret setting (Base64 text of an envelope) opened under the settings key, which lives in a key file in a
// temporary folder made for the run.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "zvFuzzTarget.h"
#include "zvllBlowFishRC4.h"
#include "zvllCipherUtils.h"

namespace {

char gFolder[] = "/tmp/zv_fuzz_secret_XXXXXX";
std::string gKeyFile;

// The run's key file and folder go when the fuzzer or the replay exits.
void RemoveKey() {
  ::unlink(gKeyFile.c_str());
  ::rmdir(gFolder);
}

void PrepareKey() {
  zvllRegisterBlowFishRC4();
  if (mkdtemp(gFolder) == nullptr) std::abort();
  gKeyFile = std::string(gFolder) + "/settings.key";
  const std::string& file = gKeyFile;
  std::atexit(RemoveKey);
  zvSetSettingsKeyFile(TzvString(file.begin(), file.end()));
  TzvString stored;
  // The first encoding writes the key file, so that every input is decoded against a real key.
  if (!zvSettingsEncodeSecret(u"fuzz", stored)) std::abort();
}

} // namespace

ZV_FUZZ_TARGET(SettingsSecret) {
  static const bool prepared = (PrepareKey(), true);
  static_cast<void>(prepared);
  TzvFuzzInput input(aData, aSize);
  TzvString stored;
  if (input.Byte() & 1)
    stored = input.Utf16Rest();
  else
    for (char c : input.BytesRest()) stored.push_back(static_cast<char16_t>(static_cast<uint8_t>(c)));
  TzvString plain;
  zvSettingsDecodeSecret(stored, plain);
}
