// LZ4 compressors (compression types 11..19): LZ4 frames of 64 KB linked blocks, no checksums, no content size.
// The stored form is the frame header and the blocks without the four-byte end mark; expansion accepts frames with
// or without it.
#pragma once

#include "zvllBaseCompressor.h"

class TzvLz4CompressorClassInfo : public TzvLevelCompressorClassInfo {
public:
  using TzvLevelCompressorClassInfo::TzvLevelCompressorClassInfo;
  // 0 when the frame does not fit aTargetSize or the library fails.
  uint32_t Compress(const void* aSource, void* aTarget, uint32_t aSourceSize, uint32_t aTargetSize) const override;
  // Writes exactly aTargetSize bytes; a decoder error, a truncated frame, a frame holding more or fewer than
  // aTargetSize bytes or a call without progress raises EzvCompressorException 15498. Never writes past aTargetSize.
  void Uncompress(const void* aSource, void* aTarget, uint32_t aSourceSize, uint32_t aTargetSize) const override;
  // A sequence's length bytes stand for at most 255 bytes each; the slack covers the frame header.
  uint64_t UncompressedSizeBound(uint32_t aSourceSize) const override { return uint64_t(aSourceSize) * 256 + 1024; }
  // The same checks as Uncompress, into a buffer that doubles as it fills.
  void UncompressGrowing(const void* aSource, uint32_t aSourceSize, uint32_t aTargetSize,
                         std::vector<uint8_t>& aTarget) const override;
};

// TzvLz4Compressor answers level 1; TzvLz4Compressor1..9 the levels 1..9.
class TzvLz4Compressor : public TzvBaseCompressor {
public:
  ZV_CLASSINFO(TzvLz4CompressorClassInfo)
};

#define ZV_LZ4_LEVEL_CLASS(N)                                                                                          \
  class TzvLz4Compressor##N : public TzvLz4Compressor {                                                                \
  public:                                                                                                              \
    ZV_CLASSINFO(TzvLz4CompressorClassInfo)                                                                            \
  };
ZV_LZ4_LEVEL_CLASS(1)
ZV_LZ4_LEVEL_CLASS(2)
ZV_LZ4_LEVEL_CLASS(3)
ZV_LZ4_LEVEL_CLASS(4)
ZV_LZ4_LEVEL_CLASS(5)
ZV_LZ4_LEVEL_CLASS(6)
ZV_LZ4_LEVEL_CLASS(7)
ZV_LZ4_LEVEL_CLASS(8)
ZV_LZ4_LEVEL_CLASS(9)
#undef ZV_LZ4_LEVEL_CLASS

extern const TzvLz4CompressorClassInfo* const zvLz4CompressorLevels[9];
