// A block of the secured transport: IV, whole 8-byte blocks and the MAC, decoded under a fixed key as the transport
// does (it hands the cipher whole blocks only).
#include <cstring>
#include <vector>

#include "zvFuzzTarget.h"
#include "zvllBlowFishRC4.h"

ZV_FUZZ_TARGET(CipherTransport) {
  static TzvBlowFishRC4 cipher(TzvAnsiString("fuzz transport key"));
  TzvFuzzInput input(aData, aSize);
  uint8_t iv[8] = {};
  for (uint8_t& b : iv) b = input.Byte();
  std::vector<uint8_t> body(input.Data(), input.Data() + input.Size() / 8 * 8);
  cipher.ResetIVBlock(iv);
  cipher.Decode(body.data(), static_cast<uint32_t>(body.size()));
  uint8_t mac[8];
  cipher.Final(mac);
}
