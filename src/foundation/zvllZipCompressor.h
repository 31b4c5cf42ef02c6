// zlib compressors (compression types 1..9): output in the zlib format of RFC 1950 (two-byte header, deflate data,
// Adler-32 trailer), one whole buffer per call.
#pragma once

#include "zvllBaseCompressor.h"

class TzvZipCompressorClassInfo : public TzvLevelCompressorClassInfo {
public:
  using TzvLevelCompressorClassInfo::TzvLevelCompressorClassInfo;
  // One deflate call with finish; 0 when the stream did not end inside aTargetSize. The stream is always ended; a
  // failing end makes the answer 0. Sizes from 2^31 on raise ERangeError.
  uint32_t Compress(const void* aSource, void* aTarget, uint32_t aSourceSize, uint32_t aTargetSize) const override;
  // One inflate call; a stream that does not end inside aTargetSize raises EzDecompressionError "Not enough space to
  // uncompress buffer", damaged data zlib's "data error".
  void Uncompress(const void* aSource, void* aTarget, uint32_t aSourceSize, uint32_t aTargetSize) const override;
  // Deflate expands at most 1032:1 (a 258-byte match in two bits); the slack covers the stream's framing.
  uint64_t UncompressedSizeBound(uint32_t aSourceSize) const override { return uint64_t(aSourceSize) * 1032 + 1024; }
  // Inflates in steps into a buffer that doubles as it fills.
  void UncompressGrowing(const void* aSource, uint32_t aSourceSize, uint32_t aTargetSize,
                         std::vector<uint8_t>& aTarget) const override;
};

// TzvZipCompressor answers zlib's default level (-1); TzvZipCompressor1..9 the levels 1..9.
class TzvZipCompressor : public TzvBaseCompressor {
public:
  ZV_CLASSINFO(TzvZipCompressorClassInfo)
};

#define ZV_ZIP_LEVEL_CLASS(N)                                                                                          \
  class TzvZipCompressor##N : public TzvZipCompressor {                                                                \
  public:                                                                                                              \
    ZV_CLASSINFO(TzvZipCompressorClassInfo)                                                                            \
  };
ZV_ZIP_LEVEL_CLASS(1)
ZV_ZIP_LEVEL_CLASS(2)
ZV_ZIP_LEVEL_CLASS(3)
ZV_ZIP_LEVEL_CLASS(4)
ZV_ZIP_LEVEL_CLASS(5)
ZV_ZIP_LEVEL_CLASS(6)
ZV_ZIP_LEVEL_CLASS(7)
ZV_ZIP_LEVEL_CLASS(8)
ZV_ZIP_LEVEL_CLASS(9)
#undef ZV_ZIP_LEVEL_CLASS

// The level classes in level order (index 0 = level 1).
extern const TzvZipCompressorClassInfo* const zvZipCompressorLevels[9];
