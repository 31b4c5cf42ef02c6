/*
 * Runs a target's body under one exception policy and gives targets their shared helpers.
 * zvFuzzRun starts the libraries, calls the entry and sorts what it throws: a return counts as a
 * pass, an abort as a finding. In the replay build, static initializers fill the target list
 * through zvFuzzRegister before main.
 */
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <mutex>
#include <vector>

#include "zvFuzzTarget.h"
#include "zvllBaseCompressor.h"
#include "zvllSysUtils.h"
#include "zvsdDictionaryRegistration.h"
#include "zvsdFieldMapperBase.h"
#include "zvsdFmtBcd.h"

namespace {

// Classes whose appearance means the process can no longer be trusted; outside data must never raise them.
constexpr std::u16string_view cFatalClasses[] = {u"EOutOfMemory",   u"EInvalidPointer",  u"EAccessViolation",
                                                 u"EPrivilege",     u"EStackOverflow",   u"EAssertionFailed",
                                                 u"EAbstractError"};

void StartLibraries() {
  static std::once_flag once;
  std::call_once(once, [] {
    zvsdFmtBcdInitialize();
    zvsdRegisterDictionaryClasses();
    zvsdRegisterFieldMappers();
  });
}

[[noreturn]] void Fail(const char* aWhat, const std::string& aDetail) {
  std::fprintf(stderr, "fuzz target failure: %s: %s\n", aWhat, aDetail.c_str());
  std::abort();
}

} // namespace

std::string zvFuzzTempRoot(const char* aPrefix) {
  static std::mutex lock;
  static std::vector<std::string> roots;
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/" + aPrefix + "XXXXXX";
  // mkdtemp replaces the six X characters in place, so pattern holds the real folder name
  // afterwards.
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  std::lock_guard<std::mutex> guard(lock);
  // Registered once, after roots is constructed, so the handler runs before roots is destroyed. An
  // abort skips it and leaves the folders behind.
  if (roots.empty())
    std::atexit([] {
      for (const std::string& root : roots) {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
      }
    });
  roots.push_back(pattern);
  return pattern;
}

std::u16string TzvFuzzInput::Utf16Rest() const {
  // Three bytes 41 00 42 give one unit, u'A'; the input itself is not consumed.
  std::u16string result(fSize / 2, u'\0');
  for (size_t i = 0; i < result.size(); ++i)
    result[i] = static_cast<char16_t>(fData[2 * i] | (fData[2 * i + 1] << 8));
  return result;
}

int zvFuzzRun(TzvFuzzEntry aEntry, const uint8_t* aData, size_t aSize) {
  StartLibraries();
  try {
    aEntry(aData, aSize);
  } catch (const Exception& e) {
    const std::u16string_view cls = e.ClassName();
    // Exact name match: a derived class with another name needs its own entry.
    for (std::u16string_view fatal : cFatalClasses)
      if (cls == fatal) Fail("fatal exception class", e.what());
  } catch (const std::exception& e) {
    Fail("foreign exception", e.what());
  } catch (...) {
    Fail("foreign exception", "unknown");
  }
  return 0;
}

std::vector<TzvFuzzTargetInfo>& zvFuzzTargets() {
  // A function-local static exists at first use, whatever order the target files' initializers run
  // in.
  static std::vector<TzvFuzzTargetInfo> targets;
  return targets;
}

bool zvFuzzRegister(const char* aName, TzvFuzzEntry aEntry) {
  zvFuzzTargets().push_back({aName, aEntry});
  return true;
}

void zvFuzzExpand(const TzvCompressorClassInfo& aCompressor, const uint8_t* aData, size_t aSize) {
  TzvFuzzInput input(aData, aSize);
  // Little-endian, 20 bits: 00 10 F0 gives 4096, since the third byte's high nibble is dropped;
  // the maximum is 1048575.
  uint32_t target = input.Byte();
  target |= static_cast<uint32_t>(input.Byte()) << 8;
  target |= static_cast<uint32_t>(input.Byte() & 0x0F) << 16;
  // The exact size, so that the address sanitizer sees every write past the end.
  std::vector<uint8_t> out(target);
  aCompressor.Uncompress(input.Data(), out.data(), static_cast<uint32_t>(input.Size()), target);
}
