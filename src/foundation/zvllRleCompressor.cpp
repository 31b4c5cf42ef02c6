/*
 * Packs repeated bytes into three-byte run tokens and expands them again, with all working state
 * in local variables. Compress makes one pass and gives up with 0 as soon as a token would not
 * fit. Uncompress checks each token before it writes, and finally checks that the target was
 * filled exactly. UncompressGrowing first walks the tokens only to add up their output, then sizes
 * the vector and hands over to Uncompress.
 */
#include "zvllRleCompressor.h"

#include <cstring>

ZV_DEFINE_CLASSINFO(TzvRleCompressor, TzvRleCompressorClassInfo,
                    (u"TzvRleCompressor", &TzvBaseCompressor::zvClassInfo));

// Five bytes 0x41 become 83 05 41, two stay literal because a run token would be longer, and a
// single 0x83 becomes 83 01 83.
uint32_t TzvRleCompressorClassInfo::Compress(const void* aSource, void* aTarget, uint32_t aSourceSize,
                                             uint32_t aTargetSize) const {
  const uint8_t* src = static_cast<const uint8_t*>(aSource);
  uint8_t* dst = static_cast<uint8_t*>(aTarget);
  uint32_t in = 0;
  uint32_t out = 0;
  while (in < aSourceSize) {
    const uint8_t b = src[in];
    // The limit keeps the count within one byte and the look-ahead inside the source; 300 equal
    // bytes become runs of 255 and 45.
    const uint32_t limit = aSourceSize - in < 255 ? aSourceSize - in : 255;
    uint32_t n = 1;
    while (n < limit && src[in + n] == b)
      ++n;
    // Every token must leave the output strictly below the target size.
    if (b == RleEscapeByte || n >= 3) {
      // The sum is taken in 64 bits so that it cannot wrap. With out at 0, a target of 4 accepts
      // the token and a target of 3 refuses it.
      if (static_cast<uint64_t>(out) + 3 >= aTargetSize) return 0;
      dst[out] = RleEscapeByte;
      dst[out + 1] = static_cast<uint8_t>(n);
      dst[out + 2] = b;
      out += 3;
    } else {
      if (static_cast<uint64_t>(out) + n >= aTargetSize) return 0;
      dst[out++] = b;
      if (n == 2) dst[out++] = b;
    }
    in += n;
  }
  return out;
}

void TzvRleCompressorClassInfo::Uncompress(const void* aSource, void* aTarget, uint32_t aSourceSize,
                                           uint32_t aTargetSize) const {
  const uint8_t* src = static_cast<const uint8_t*>(aSource);
  uint8_t* dst = static_cast<uint8_t*>(aTarget);
  uint32_t in = 0;
  uint32_t out = 0;
  while (in < aSourceSize) {
    const uint8_t b = src[in];
    if (b != RleEscapeByte) {
      if (out >= aTargetSize) zvRaiseDamagedCompressedData(u"run-length data expands beyond its stated size");
      dst[out++] = b;
      ++in;
      continue;
    }
    if (aSourceSize - in < 3) zvRaiseDamagedCompressedData(u"run-length data ends inside a run");
    const uint32_t count = src[in + 1];
    // out never exceeds aTargetSize, so this subtraction cannot wrap, whereas out + count could.
    if (count > aTargetSize - out) zvRaiseDamagedCompressedData(u"run-length data expands beyond its stated size");
    // A run of 0 writes nothing; memset must not see the nil target of an empty block.
    if (count != 0) std::memset(dst + out, src[in + 2], count);
    out += count;
    in += 3;
  }
  if (out != aTargetSize) zvRaiseDamagedCompressedData(u"run-length data is shorter than its stated size");
}

void TzvRleCompressorClassInfo::UncompressGrowing(const void* aSource, uint32_t aSourceSize, uint32_t aTargetSize,
                                                  std::vector<uint8_t>& aTarget) const {
  const uint8_t* src = static_cast<const uint8_t*>(aSource);
  // Runs can add up to more than 32 bits hold, so the total is kept in 64.
  uint64_t out = 0;
  for (uint32_t in = 0; in < aSourceSize;) {
    if (src[in] != RleEscapeByte) {
      ++out;
      ++in;
      continue;
    }
    if (aSourceSize - in < 3) zvRaiseDamagedCompressedData(u"run-length data ends inside a run");
    out += src[in + 1];
    in += 3;
  }
  if (out > aTargetSize) zvRaiseDamagedCompressedData(u"run-length data expands beyond its stated size");
  if (out < aTargetSize) zvRaiseDamagedCompressedData(u"run-length data is shorter than its stated size");
  aTarget.resize(aTargetSize);
  Uncompress(aSource, aTarget.data(), aSourceSize, aTargetSize);
}
