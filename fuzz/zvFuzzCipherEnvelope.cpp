// A key envelope (tags, lengths, salt, IV, payload, MAC) opened under a fixed key.
#include "zvFuzzTarget.h"
#include "zvllBlowFishRC4.h"
#include "zvllCipherUtils.h"

ZV_FUZZ_TARGET(CipherEnvelope) {
  static const bool registered = (zvllRegisterBlowFishRC4(), true);
  static_cast<void>(registered);
  static const char cKey[] = "fuzz key";
  TzvAnsiString algorithm;
  zvCipherDecodeData(cKey, sizeof cKey - 1, aData, static_cast<uint32_t>(aSize), &algorithm);
}
