// The secured packet as the tunnel reads it. The first byte picks the path (bit 0: the reply carries the text
// fields):
//   bits 1-2 = 0: the field reader behind the check value on arbitrary plaintext (N, L and the text);
//   bits 1-2 = 1: the whole decode path under a fixed key on arbitrary bytes (length rules, check value, fields);
//   bits 1-2 = 2: the rest is taken as the plaintext of a packet, enciphered under the fixed key and decoded again,
//                 so that the fields behind a passing check meet any content.
#include <cstring>
#include <vector>

#include "zvFuzzTarget.h"
#include "zvtsBlowfishRC4SecuredTransport.h"

ZV_FUZZ_TARGET(SecuredPacket) {
  static TzvBlowFishRC4 cipher(TzvAnsiString("fuzz secured packet key"));
  TzvFuzzInput input(aData, aSize);
  const uint8_t mode = input.Byte();
  const bool withText = (mode & 1) != 0;
  std::vector<uint8_t> packet(input.Data(), input.Data() + input.Size());
  TzvSecuredPacketFields fields;
  switch ((mode >> 1) & 3) {
  case 0:
    zvSecuredPacketReadFields(packet.data(), packet.size(), withText, fields);
    break;
  case 1:
    if (zvSecuredPacketDecipher(cipher, packet.data(), packet.size()))
      zvSecuredPacketReadFields(packet.data(), packet.size(), withText, fields);
    break;
  default: {
    if (packet.size() < 16) packet.resize(16);
    packet.resize((packet.size() + 7) / 8 * 8);
    zvSecuredPacketEncipher(cipher, packet.data(), packet.size());
    if (zvSecuredPacketDecipher(cipher, packet.data(), packet.size()))
      zvSecuredPacketReadFields(packet.data(), packet.size(), withText, fields);
    break;
  }
  }
  if (fields.spfDataLen > 0 && fields.spfData != nullptr) {
    volatile uint8_t sink = fields.spfData[fields.spfDataLen - 1];
    (void)sink;
  }
}
