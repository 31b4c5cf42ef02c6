// Compressors: the registry that maps the one-byte compression type of record images and message bodies to a
// compressor class, the class records through which the stateless compressors are called, and the zlib error
// classes.
//
// A compressor is never instantiated: callers take the class record from the registry and call Compress or
// Uncompress on it. Compression type 0 means "not compressed" and has no slot; types 1..255 index the registry.
// Registered by zvllRegisterCompressors (the foundation's start call): 1..9 zlib levels, 10 run-length, 11..19 LZ4.
#pragma once

#include <cstdint>
#include <vector>

#include "zvllClassInfo.h"
#include "zvllException.h"

// Failures of the registry and of damaged run-length or LZ4 input.
ZV_DECLARE_EXCEPTION(EzvCompressorException, EzvBaseException);

// zlib's own failures; outside the server's family, as the boundary conversion treats them as foreign exceptions.
ZV_DECLARE_EXCEPTION(EzLibError, Exception);
ZV_DECLARE_EXCEPTION(EzCompressionError, EzLibError);
ZV_DECLARE_EXCEPTION(EzDecompressionError, EzLibError);

// The class record of a compressor: its two class operations.
class TzvCompressorClassInfo : public TzvClassInfo {
public:
  constexpr TzvCompressorClassInfo(std::u16string_view aName, TzvClassRef aParent) noexcept
      : TzvClassInfo(aName, aParent) {}

  // Compresses aSourceSize bytes at aSource into the aTargetSize bytes at aTarget. Answers the compressed size, or
  // 0 when the output did not fit or the coder failed; a result not below the source size means "store it plain".
  // The base class raises EAssertionFailed.
  virtual uint32_t Compress(const void* aSource, void* aTarget, uint32_t aSourceSize, uint32_t aTargetSize) const;
  // Expands aSourceSize bytes at aSource into aTarget; aTargetSize is the known uncompressed size. The base class
  // raises EAssertionFailed.
  virtual void Uncompress(const void* aSource, void* aTarget, uint32_t aSourceSize, uint32_t aTargetSize) const;
  // The most bytes aSourceSize bytes of this coder's output can expand to: what a receiver may set aside before it
  // has decoded anything. The base class knows no bound and answers UINT64_MAX.
  virtual uint64_t UncompressedSizeBound(uint32_t aSourceSize) const;
  // Expands aSourceSize bytes at aSource, which must come to exactly aTargetSize bytes, into aTarget, which grows
  // with the output actually produced (never by aTargetSize alone). Refuses like Uncompress; aTarget then holds
  // an undefined part of the output. The base class sizes aTarget to aTargetSize and calls Uncompress.
  virtual void UncompressGrowing(const void* aSource, uint32_t aSourceSize, uint32_t aTargetSize,
                                 std::vector<uint8_t>& aTarget) const;
};
using TzvCompressorClass = const TzvCompressorClassInfo*;

// The record of a compressor family with levels (zlib, LZ4).
class TzvLevelCompressorClassInfo : public TzvCompressorClassInfo {
public:
  constexpr TzvLevelCompressorClassInfo(std::u16string_view aName, TzvClassRef aParent, int32_t aLevel) noexcept
      : TzvCompressorClassInfo(aName, aParent), lciLevel(aLevel) {}
  int32_t CompressionLevel() const noexcept { return lciLevel; }

private:
  int32_t lciLevel;
};

class TzvBaseCompressor : public TzvObject {
public:
  ZV_CLASSINFO_ROOT(TzvCompressorClassInfo)
};

// ---- registry ------------------------------------------------------------------------------------------------------

// Slot 0 is never filled (type 0 = uncompressed). Readers index the arrays with the stored type; an empty slot means
// the type is not registered.
extern TzvCompressorClass CompressorClasses[256];
extern TzvString CompressorNames[256];

// Stores the class and its display name in slot aCompressType. A filled slot raises EzvCompressorException
// "Compressor already registered" and keeps its class; type 0 raises EzvCompressorException too.
void RegisterCompressor(TzvCompressorClass aClass, uint8_t aCompressType, const TzvString& aName);
// Empties every slot holding aClass; the display names stay.
void UnregisterCompressor(TzvCompressorClass aClass);

// Registers (first call) and unregisters (last call) the compressors of the foundation: types 1..19. Counted, so
// modules may start and stop them in any nesting.
void zvllRegisterCompressors();
void zvllUnregisterCompressors();

// zlib return codes: zero or positive unchanged; a negative code raises EzCompressionError / EzDecompressionError
// with zlib's text for it ("file error", "stream error", "data error", "insufficient memory", "buffer error",
// "incompatible version").
int32_t ZCompressCheck(int32_t aCode);
int32_t ZDecompressCheck(int32_t aCode);

// Raises EzvCompressorException 15498 with "Damaged compressed data: " + aReason; the decoders' one way to refuse
// truncated, overlong or otherwise broken input.
[[noreturn]] void zvRaiseDamagedCompressedData(std::u16string_view aReason);

// The first size a growing expansion sets aside, and the next one after aCurrent bytes filled up: at most doubling,
// never past aTargetSize.
size_t zvFirstExpansionStep(uint32_t aSourceSize, uint32_t aTargetSize) noexcept;
size_t zvNextExpansionStep(size_t aCurrent, uint32_t aTargetSize) noexcept;
