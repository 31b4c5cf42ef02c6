/*
 * Compresses and expands whole buffers with zlib, using one stream per call. The class records for
 * the default level and for levels 1 to 9 share the same methods and differ in the level they
 * carry, which Compress hands to deflate. Each operation checks the sizes, points a fresh z_stream
 * at the buffers, initialises it, runs it and ends it on success and failure alike. Both ways of
 * expanding insist that the output has exactly the stated size; one fills a buffer of that size,
 * the other enlarges a vector as output arrives.
 */
#include "zvllZipCompressor.h"

#include <zlib.h>

ZV_DEFINE_CLASSINFO(TzvZipCompressor, TzvZipCompressorClassInfo,
                    (u"TzvZipCompressor", &TzvBaseCompressor::zvClassInfo, Z_DEFAULT_COMPRESSION));
#define ZV_ZIP_LEVEL_RECORD(N)                                                                                         \
  ZV_DEFINE_CLASSINFO(TzvZipCompressor##N, TzvZipCompressorClassInfo,                                                  \
                      (u"TzvZipCompressor" #N, &TzvZipCompressor::zvClassInfo, N));
ZV_ZIP_LEVEL_RECORD(1)
ZV_ZIP_LEVEL_RECORD(2)
ZV_ZIP_LEVEL_RECORD(3)
ZV_ZIP_LEVEL_RECORD(4)
ZV_ZIP_LEVEL_RECORD(5)
ZV_ZIP_LEVEL_RECORD(6)
ZV_ZIP_LEVEL_RECORD(7)
ZV_ZIP_LEVEL_RECORD(8)
ZV_ZIP_LEVEL_RECORD(9)
#undef ZV_ZIP_LEVEL_RECORD

const TzvZipCompressorClassInfo* const zvZipCompressorLevels[9] = {
    &TzvZipCompressor1::zvClassInfo, &TzvZipCompressor2::zvClassInfo, &TzvZipCompressor3::zvClassInfo,
    &TzvZipCompressor4::zvClassInfo, &TzvZipCompressor5::zvClassInfo, &TzvZipCompressor6::zvClassInfo,
    &TzvZipCompressor7::zvClassInfo, &TzvZipCompressor8::zvClassInfo, &TzvZipCompressor9::zvClassInfo};

namespace {

// zlib counts in 32-bit unsigned fields and the stored sizes are signed 32-bit values.
void CheckZipSizes(uint32_t aSourceSize, uint32_t aTargetSize) {
  // 0x7FFFFFFF is the largest size that passes, so the narrowing casts of total_out and of the
  // vector size further down cannot lose bits.
  if (aSourceSize >= 0x80000000u || aTargetSize >= 0x80000000u)
    throw ERangeError(u"Buffer size out of range for zlib (2 GB or more)");
}

void SetUpStream(z_stream& aStream, const void* aSource, void* aTarget, uint32_t aSourceSize, uint32_t aTargetSize) {
  // Zeroing leaves zalloc, zfree and opaque null, which makes zlib use its own allocator; it has
  // to happen before the init call reads them. The const_cast below is needed for zlib's non-const
  // input pointer, and zlib does not write through it.
  aStream = z_stream{};
  aStream.next_in = static_cast<Bytef*>(const_cast<void*>(aSource));
  aStream.avail_in = aSourceSize;
  aStream.next_out = static_cast<Bytef*>(aTarget);
  aStream.avail_out = aTargetSize;
}

} // namespace

uint32_t TzvZipCompressorClassInfo::Compress(const void* aSource, void* aTarget, uint32_t aSourceSize,
                                             uint32_t aTargetSize) const {
  CheckZipSizes(aSourceSize, aTargetSize);
  z_stream s;
  SetUpStream(s, aSource, aTarget, aSourceSize, aTargetSize);
  // Initialisation stays outside the try block: if it fails there is no stream state to end.
  ZCompressCheck(deflateInit(&s, CompressionLevel()));
  uint32_t result = 0;
  try {
    // Z_OK instead of Z_STREAM_END means the target filled up first, so the partial output is not
    // counted and the result stays 0.
    if (ZCompressCheck(deflate(&s, Z_FINISH)) == Z_STREAM_END) result = static_cast<uint32_t>(s.total_out);
  } catch (...) {
    deflateEnd(&s);
    throw;
  }
  // Ending a stream that did not finish reports a data error: the result is then 0 already.
  if (deflateEnd(&s) < 0) result = 0;
  return result;
}

void TzvZipCompressorClassInfo::Uncompress(const void* aSource, void* aTarget, uint32_t aSourceSize,
                                           uint32_t aTargetSize) const {
  CheckZipSizes(aSourceSize, aTargetSize);
  z_stream s;
  SetUpStream(s, aSource, aTarget, aSourceSize, aTargetSize);
  ZDecompressCheck(inflateInit(&s));
  try {
    // Z_OK can mean a full target or exhausted input; both end in the same exception here.
    if (ZDecompressCheck(inflate(&s, Z_NO_FLUSH)) != Z_STREAM_END)
      throw EzDecompressionError(u"Not enough space to uncompress buffer");
    // A stream that ends early would leave the rest of the target as it was.
    if (s.total_out != aTargetSize) zvRaiseDamagedCompressedData(u"zlib stream is shorter than its stated size");
  } catch (...) {
    inflateEnd(&s);
    throw;
  }
  // Placed after the try block so that an error from ending the stream cannot lead to a second
  // inflateEnd in the handler.
  ZDecompressCheck(inflateEnd(&s));
}

void TzvZipCompressorClassInfo::UncompressGrowing(const void* aSource, uint32_t aSourceSize, uint32_t aTargetSize,
                                                  std::vector<uint8_t>& aTarget) const {
  CheckZipSizes(aSourceSize, aTargetSize);
  aTarget.resize(zvFirstExpansionStep(aSourceSize, aTargetSize));
  z_stream s;
  SetUpStream(s, aSource, aTarget.data(), aSourceSize, static_cast<uint32_t>(aTarget.size()));
  ZDecompressCheck(inflateInit(&s));
  try {
    for (;;) {
      const int32_t rc = inflate(&s, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) break;
      // Z_BUF_ERROR only says that no progress was possible and is not fatal to the stream, so the
      // space checks below decide what it means.
      if (rc != Z_BUF_ERROR) ZDecompressCheck(rc);
      // Room left over means the input ran out before the stream's end.
      if (s.avail_out != 0) zvRaiseDamagedCompressedData(u"zlib stream is shorter than its stated size");
      if (aTarget.size() >= aTargetSize) {
        // Full at the stated size: only the stream's end may follow.
        uint8_t probe;
        // The extra byte lets inflate read the end marker and trailer without touching the vector.
        // If the byte gets used, the stream holds more than aTargetSize bytes and is refused.
        s.next_out = &probe;
        s.avail_out = 1;
        if (ZDecompressCheck(inflate(&s, Z_NO_FLUSH)) != Z_STREAM_END || s.avail_out == 0)
          throw EzDecompressionError(u"Not enough space to uncompress buffer");
        break;
      }
      // No output space is left at this point, so the old size is also the number of bytes
      // written. Resizing may move the storage, so next_out must be taken from data() again:
      // growing from 64 to 128 bytes would continue at offset 64 with 64 bytes free.
      const size_t filled = aTarget.size();
      aTarget.resize(zvNextExpansionStep(filled, aTargetSize));
      s.next_out = aTarget.data() + filled;
      s.avail_out = static_cast<uInt>(aTarget.size() - filled);
    }
    if (s.total_out != aTargetSize) zvRaiseDamagedCompressedData(u"zlib stream is shorter than its stated size");
  } catch (...) {
    inflateEnd(&s);
    throw;
  }
  ZDecompressCheck(inflateEnd(&s));
}
