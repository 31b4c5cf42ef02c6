// One fuzz target per decoder of outside bytes. A target file defines its body with ZV_FUZZ_TARGET(Name); built for
// libFuzzer (ZV_FUZZ_LIBFUZZER) the body becomes the fuzzer's entry point, otherwise it registers itself with the
// replay program, which runs the stored failing inputs of fuzz/regressions/<Name>/ in the ordinary test build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The leak checker's interface exists only in a sanitizer build: the header is installed with the compiler either
// way, but without the sanitizer its functions are not linked. ZV_FUZZ_HAS_LSAN says it is there.
#if !defined(ZV_FUZZ_HAS_LSAN)
#if defined(__SANITIZE_ADDRESS__)
#define ZV_FUZZ_HAS_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZV_FUZZ_HAS_LSAN 1
#endif
#endif
#endif
#ifdef ZV_FUZZ_HAS_LSAN
#include <sanitizer/lsan_interface.h>
#endif

using TzvFuzzEntry = void (*)(const uint8_t* aData, size_t aSize);

// Runs aEntry on the input once the libraries are started. An exception of the project's own family is a correct
// rejection; a fatal class (out of memory, invalid pointer, assertion ...) or any foreign exception aborts, so that
// the fuzzer and the replay report it.
int zvFuzzRun(TzvFuzzEntry aEntry, const uint8_t* aData, size_t aSize);

// Registration of the replay build.
struct TzvFuzzTargetInfo {
  const char* Name;
  TzvFuzzEntry Entry;
};
bool zvFuzzRegister(const char* aName, TzvFuzzEntry aEntry);

// A new folder "<TMPDIR or /tmp>/<aPrefix>XXXXXX" for a target's files, removed when the process ends (aborts when it
// cannot be made).
std::string zvFuzzTempRoot(const char* aPrefix);

// Expands a stored block with aCompressor: the first three input bytes state the expanded size (bounded to 1 MB, as
// the block sizes of the callers are), the rest is the compressed data.
class TzvCompressorClassInfo;
void zvFuzzExpand(const TzvCompressorClassInfo& aCompressor, const uint8_t* aData, size_t aSize);

// Small helpers for targets that split their input.
class TzvFuzzInput {
public:
  TzvFuzzInput(const uint8_t* aData, size_t aSize) noexcept : fData(aData), fSize(aSize) {}
  bool Empty() const noexcept { return fSize == 0; }
  uint8_t Byte() noexcept {
    if (fSize == 0) return 0;
    --fSize;
    return *fData++;
  }
  const uint8_t* Data() const noexcept { return fData; }
  size_t Size() const noexcept { return fSize; }
  // The rest as UTF-16 code units (little-endian pairs; an odd last byte is dropped).
  std::u16string Utf16Rest() const;
  std::string_view BytesRest() const noexcept { return {reinterpret_cast<const char*>(fData), fSize}; }

private:
  const uint8_t* fData;
  size_t fSize;
};

#ifdef ZV_FUZZ_LIBFUZZER
#define ZV_FUZZ_TARGET(Name)                                                                                           \
  static void zvFuzz_##Name(const uint8_t* aData, size_t aSize);                                                       \
  extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {                                          \
    return zvFuzzRun(zvFuzz_##Name, aData, aSize);                                                                     \
  }                                                                                                                    \
  static void zvFuzz_##Name(const uint8_t* aData, size_t aSize)
#else
#define ZV_FUZZ_TARGET(Name)                                                                                           \
  static void zvFuzz_##Name(const uint8_t* aData, size_t aSize);                                                       \
  [[maybe_unused]] static const bool zvFuzzRegistered_##Name = zvFuzzRegister(#Name, zvFuzz_##Name);                   \
  static void zvFuzz_##Name(const uint8_t* aData, size_t aSize)
#endif
