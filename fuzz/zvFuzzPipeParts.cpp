// The server's part assembly of the local-socket transport fed arbitrary parts: byte 0 sets whether several parts
// are allowed (a registered peer); then each part is a 3-byte little-endian length (cut to the room), a truncation
// flag byte and the part's bytes. The assembler must never count a byte past bhLength nor write past its room.
#include <algorithm>
#include <cstring>

#include "zvFuzzTarget.h"
#include "zvtnNamedPipeTransport.h"

ZV_FUZZ_TARGET(PipeParts) {
  if (aSize < 1) return;
  const bool multi = (aData[0] & 1) != 0;
  const uint32_t maxLength = (aData[0] & 2) != 0 ? 300000u : 100000000u;
  size_t at = 1;
  TzvNamedPipeMessageAssembler assembler;
  assembler.Reset();
  while (at + 4 <= aSize) {
    uint32_t len = uint32_t(aData[at]) | uint32_t(aData[at + 1]) << 8 | uint32_t(aData[at + 2]) << 16;
    const bool truncated = aData[at + 3] != 0;
    at += 4;
    len = std::min<uint32_t>(len, TzvNamedPipeMessageAssembler::RoomSize());
    const size_t have = std::min<size_t>(len, aSize - at);
    uint8_t* room = assembler.NextRoom();
    std::memset(room, 0, len);
    std::memcpy(room, aData + at, have);
    at += have;
    const auto r = assembler.AddPart(len, truncated, multi, maxLength);
    if (r == TzvNamedPipeMessageAssembler::arFail) return;
    if (r == TzvNamedPipeMessageAssembler::arDone) {
      const TzvBaseHeader h = assembler.Header();
      if (h.bhLength != assembler.Used() || assembler.Used() < 32) __builtin_trap();
      assembler.Shrink();
      assembler.Reset();
    }
  }
}
