// The fill assembly of the shared-memory transport fed arbitrary fills: byte 0 sets whether several fills are allowed
// (a registered peer) and the largest message taken; then each fill is a 2-byte little-endian count and that many
// bytes, placed at the start of a 64 KB fill whose rest is zero. The assembler must never take more than bhLength
// bytes, nor a message it was not allowed, nor write past its buffer.
#include <algorithm>
#include <cstring>
#include <vector>

#include "zvFuzzTarget.h"
#include "zvtmSharedMemoryTransport.h"

ZV_FUZZ_TARGET(SharedMemoryFill) {
  if (aSize < 1) return;
  const bool multi = (aData[0] & 1) != 0;
  const uint32_t maxLength = (aData[0] & 2) != 0 ? 300000u : 4000000u;
  size_t at = 1;
  std::vector<uint8_t> fill(zvSharedMemorySize);
  TzvSharedMemoryAssembler assembler;
  assembler.Reset();
  while (at + 2 <= aSize) {
    const size_t len = std::min<size_t>(size_t(aData[at]) | size_t(aData[at + 1]) << 8, aSize - at - 2);
    at += 2;
    std::memset(fill.data(), 0, fill.size());
    std::memcpy(fill.data(), aData + at, len);
    at += len;
    const auto r = assembler.AddFill(fill.data(), multi, maxLength);
    if (r == TzvSharedMemoryAssembler::arFail) return;
    if (r == TzvSharedMemoryAssembler::arDone) {
      const TzvBaseHeader h = assembler.Header();
      if (h.bhLength != assembler.Length() || assembler.Length() < 32) __builtin_trap();
      if (assembler.Length() > zvSharedMemorySize && (!multi || assembler.Length() > maxLength)) __builtin_trap();
      assembler.Shrink();
      assembler.Reset();
    }
  }
}
