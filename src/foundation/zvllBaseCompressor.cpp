/*
 * Fills and empties the compressor table, gives compressor classes their default behaviour and
 * turns failures into exceptions. Start and stop calls are counted under one mutex: the first
 * start registers the zlib, run-length and LZ4 classes, and the last stop clears them again.
 * RegisterCompressor and UnregisterCompressor take no lock themselves, so direct callers must
 * order their calls. The step functions give a growing expansion its buffer sizes.
 */
#include "zvllBaseCompressor.h"

#include <algorithm>
#include <mutex>

#include "zvllLz4Compressor.h"
#include "zvllRleCompressor.h"
#include "zvllZipCompressor.h"

ZV_DEFINE_CLASSINFO(TzvBaseCompressor, TzvCompressorClassInfo, (u"TzvBaseCompressor", nullptr));

TzvCompressorClass CompressorClasses[256] = {};
TzvString CompressorNames[256];

uint32_t TzvCompressorClassInfo::Compress(const void*, void*, uint32_t, uint32_t) const {
  throw EAssertionFailed(u"Abstract compressor: " + ClassName() + u".Compress");
}

void TzvCompressorClassInfo::Uncompress(const void*, void*, uint32_t, uint32_t) const {
  throw EAssertionFailed(u"Abstract compressor: " + ClassName() + u".Uncompress");
}

uint64_t TzvCompressorClassInfo::UncompressedSizeBound(uint32_t) const {
  return UINT64_MAX;
}

void TzvCompressorClassInfo::UncompressGrowing(const void* aSource, uint32_t aSourceSize, uint32_t aTargetSize,
                                               std::vector<uint8_t>& aTarget) const {
  aTarget.resize(aTargetSize);
  Uncompress(aSource, aTarget.data(), aSourceSize, aTargetSize);
}

// Takes four times the source size, at least 65536, and caps it at the target. With a target of
// 1000000, a source of 1000 gives 65536 and one of 100000 gives 400000; a target of 5000 gives
// 5000.
size_t zvFirstExpansionStep(uint32_t aSourceSize, uint32_t aTargetSize) noexcept {
  constexpr size_t cFirstStep = 65536;
  return std::min<size_t>(aTargetSize, std::max<size_t>(cFirstStep, size_t(aSourceSize) * 4));
}

// The floor of 65536 keeps a current size of 0 from staying 0. For a target of 100000, 65536 would
// double to 131072 and is cut to 100000.
size_t zvNextExpansionStep(size_t aCurrent, uint32_t aTargetSize) noexcept {
  return std::min<size_t>(aTargetSize, std::max<size_t>(aCurrent * 2, 65536));
}

void RegisterCompressor(TzvCompressorClass aClass, uint8_t aCompressType, const TzvString& aName) {
  // The checks come before the first write, so a refused call leaves the class and the name of the
  // slot as they were.
  if (aCompressType == 0) throw EzvCompressorException(u"Compression type 0 stands for uncompressed data");
  if (aClass == nullptr) throw EzvCompressorException(u"No compressor class given");
  if (CompressorClasses[aCompressType] != nullptr) throw EzvCompressorException(u"Compressor already registered");
  CompressorClasses[aCompressType] = aClass;
  CompressorNames[aCompressType] = aName;
}

void UnregisterCompressor(TzvCompressorClass aClass) {
  // Goes on after a match, because one class may fill several slots.
  for (int i = 1; i < 256; ++i)
    if (CompressorClasses[i] == aClass) CompressorClasses[i] = nullptr;
}

namespace {

std::mutex gRegisterMutex;
int gRegisterCount = 0;

const char16_t* const kZipNames[9] = {u"zLib (1) Best speed",
                                      u"zLib (2)",
                                      u"zLib (3)",
                                      u"zLib (4)",
                                      u"zLib (5)",
                                      u"zLib (6)",
                                      u"zLib (7)",
                                      u"zLib (8)",
                                      u"zLib (9) Best Compression"};
const char16_t* const kLz4Names[9] = {
    u"Lz4 (1) Best speed",      u"Lz4 (2)", u"Lz4 (3)", u"Lz4 (4)", u"Lz4 (5)", u"Lz4 (6)", u"Lz4 (7)", u"Lz4 (8)",
    u"Lz4 (9) Best Compression"};

// Works by class, not by type number, so it can also clear a half-filled table: a class that never
// got a slot is passed over without effect.
void UnregisterAll() noexcept {
  for (int i = 8; i >= 0; --i)
    UnregisterCompressor(zvLz4CompressorLevels[i]);
  UnregisterCompressor(&TzvRleCompressor::zvClassInfo);
  for (int i = 8; i >= 0; --i)
    UnregisterCompressor(zvZipCompressorLevels[i]);
}

} // namespace

void zvllRegisterCompressors() {
  std::lock_guard<std::mutex> lock(gRegisterMutex);
  if (gRegisterCount++ > 0) return;
  try {
    for (int i = 0; i < 9; ++i)
      RegisterCompressor(zvZipCompressorLevels[i], static_cast<uint8_t>(1 + i), kZipNames[i]);
    RegisterCompressor(&TzvRleCompressor::zvClassInfo, 10, u"RLE");
    for (int i = 0; i < 9; ++i)
      RegisterCompressor(zvLz4CompressorLevels[i], static_cast<uint8_t>(11 + i), kLz4Names[i]);
  } catch (...) {
    // Takes back the classes and the count, so that the next start tries the whole registration
    // again.
    UnregisterAll();
    --gRegisterCount;
    throw;
  }
}

void zvllUnregisterCompressors() {
  std::lock_guard<std::mutex> lock(gRegisterMutex);
  // A stop without a start returns before the decrement, so the count never falls below 0.
  if (gRegisterCount == 0 || --gRegisterCount > 0) return;
  UnregisterAll();
}

namespace {

const char16_t* ZErrorText(int32_t aCode) {
  switch (aCode) {
  case -1:
    return u"file error";
  case -2:
    return u"stream error";
  case -3:
    return u"data error";
  case -4:
    return u"insufficient memory";
  case -5:
    return u"buffer error";
  case -6:
    return u"incompatible version";
  default:
    return u"unknown zlib error";
  }
}

} // namespace

namespace {

template <class E> int32_t ZCheck(int32_t aCode) {
  if (aCode < 0) throw E(ZErrorText(aCode));
  return aCode;
}

} // namespace

int32_t ZCompressCheck(int32_t aCode) {
  return ZCheck<EzCompressionError>(aCode);
}

int32_t ZDecompressCheck(int32_t aCode) {
  return ZCheck<EzDecompressionError>(aCode);
}

void zvRaiseDamagedCompressedData(std::u16string_view aReason) {
  throw EzvCompressorException(zvrcIncompatibleStream, u"Damaged compressed data: " + TzvString(aReason));
}
