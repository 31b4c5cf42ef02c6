// The run-length coder of the system's own format (compression type 10). Tokens: a literal byte other than 0x83, or
// the run 0x83, count (1..255), value. 0x83 itself is always written as a run.
#pragma once

#include "zvllBaseCompressor.h"

inline constexpr uint8_t RleEscapeByte = 0x83;

class TzvRleCompressorClassInfo : public TzvCompressorClassInfo {
public:
  using TzvCompressorClassInfo::TzvCompressorClassInfo;
  // The output stays strictly below aTargetSize; 0 when it would not, or for an empty source.
  uint32_t Compress(const void* aSource, void* aTarget, uint32_t aSourceSize, uint32_t aTargetSize) const override;
  // Writes exactly aTargetSize bytes: a truncated run token, output beyond aTargetSize or short of it raises
  // EzvCompressorException 15498. A run count of 0 expands to nothing.
  void Uncompress(const void* aSource, void* aTarget, uint32_t aSourceSize, uint32_t aTargetSize) const override;
  // A three-byte run token stands for at most 255 bytes.
  uint64_t UncompressedSizeBound(uint32_t aSourceSize) const override { return uint64_t(aSourceSize) * 85 + 2; }
  // Counts the output first (no allocation), so a stream that does not come to aTargetSize is refused before any.
  void UncompressGrowing(const void* aSource, uint32_t aSourceSize, uint32_t aTargetSize,
                         std::vector<uint8_t>& aTarget) const override;
};

class TzvRleCompressor : public TzvBaseCompressor {
public:
  ZV_CLASSINFO(TzvRleCompressorClassInfo)
};
