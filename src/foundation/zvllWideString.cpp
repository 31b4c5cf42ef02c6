/*
 * Turns 8-bit text into UTF-16 and back, and adds scanning, quoting and case mapping for UTF-16
 * text. The public converters are thin wrappers: each passes its own action text to toWide or
 * fromWide, which convert and raise an error under that text on failure, and the byte variants
 * then copy the result through toBytes. Case mapping checks its flags first and then hands the
 * text to ICU. Nothing is kept between calls; errno is cleared before the work and consulted only
 * after a failure.
 */
#include "zvllWideString.h"

#include <cerrno>
#include <string_view>

#include "zvllLocale.h"
#include "zvllOSError.h"
#include "zvplIcu.h"

namespace {

// Conversion of 8-bit text; the whole conversion is the first (length) call, so every failure names call 1.
TzvWideString toWide(std::string_view aBytes, uint32_t aCodePage, std::u16string_view aAction) {
  TzvWideString result;
  if (aBytes.empty()) return result;
  // errno is cleared so that a value left by an earlier call cannot be reported as the cause; a
  // failure that sets none is reported as EINVAL.
  errno = 0;
  if (!zvCodePageToString(aBytes, aCodePage, result)) {
    if (errno == 0) errno = EINVAL;
    zvRaiseLastOSError(aAction, 0);
  }
  return result;
}

TzvAnsiString fromWide(std::u16string_view aText, uint32_t aCodePage, std::u16string_view aAction) {
  TzvAnsiString result;
  if (aText.empty()) return result;
  errno = 0;
  if (!zvStringToCodePage(aText, aCodePage, result)) {
    if (errno == 0) errno = EINVAL;
    zvRaiseLastOSError(aAction, 0);
  }
  return result;
}

TzvBytes toBytes(const TzvAnsiString& aText) {
  return TzvBytes(aText.begin(), aText.end());
}

} // namespace

TzvWideString zvStringToWideString(const TzvAnsiString& aString, uint32_t aCodePage) {
  return toWide(aString, aCodePage, u"zvStringToWideString/MultiByteToWideChar/1");
}

TzvSystemWideString zvStringToSystemWideString(const TzvAnsiString& aString, uint32_t aCodePage) {
  return toWide(aString, aCodePage, u"zvStringToSystemWideString/MultiByteToWideChar/1");
}

TzvWideString zvBytesToWideString(const void* aBuffer, size_t aLength, uint32_t aCodePage) {
  // A zero length returns before the pointer is used, so aBuffer may be null in that case.
  if (aLength == 0) return TzvWideString();
  return toWide(std::string_view(static_cast<const char*>(aBuffer), aLength), aCodePage,
                u"zvBytesToWideString/MultiByteToWideChar/1");
}

TzvAnsiString zvWideStringToString(const TzvWideString& aWide, uint32_t aCodePage) {
  return fromWide(aWide, aCodePage, u"zvWideStringToString/WideCharToMultiByte/1");
}

TzvAnsiString zvSystemWideStringToString(const TzvSystemWideString& aWide, uint32_t aCodePage) {
  return fromWide(aWide, aCodePage, u"zvSystemWideStringToString/WideCharToMultiByte/1");
}

TzvBytes zvWideStringToBytes(const TzvWideString& aWide, uint32_t aCodePage) {
  return toBytes(fromWide(aWide, aCodePage, u"zvWideStringToBytes/WideCharToMultiByte/1"));
}

TzvBytes zvSystemWideStringToBytes(const TzvSystemWideString& aWide, uint32_t aCodePage) {
  return toBytes(fromWide(aWide, aCodePage, u"zvSystemWideStringToBytes/WideCharToMultiByte/1"));
}

TzvBytes zvWideStringBufferToBytes(const char16_t* aBuffer, size_t aCount, uint32_t aCodePage) {
  if (aCount == 0) return TzvBytes();
  return toBytes(
      fromWide(std::u16string_view(aBuffer, aCount), aCodePage, u"zvWideStringBufferToBytes/WideCharToMultiByte/1"));
}

TzvAnsiString zvWideStringBufferToString(const char16_t* aBuffer, size_t aCount, uint32_t aCodePage) {
  if (aCount == 0) return TzvAnsiString();
  return fromWide(std::u16string_view(aBuffer, aCount), aCodePage, u"zvWideStringBufferToString/WideCharToMultiByte/1");
}

uint32_t zvCodePageFromLocale(uint32_t aLocale) {
  const int32_t codePage = LCIDToCodePage(aLocale);
  // Only a negative answer selects the default; 0 is a valid result and passes through unchanged.
  return codePage < 0 ? zvDefaultUserCodePage : static_cast<uint32_t>(codePage);
}

const char16_t* zvWStrScan(const char16_t* aStr, char16_t aChar) noexcept {
  for (;; ++aStr) {
    // The match is tested before the terminator; in the other order a search for 0 would give
    // nullptr.
    if (*aStr == aChar) return aStr;
    if (*aStr == 0) return nullptr;
  }
}

const char16_t* zvWStrEnd(const char16_t* aStr) noexcept {
  while (*aStr != 0)
    ++aStr;
  return aStr;
}

TzvWideString zvWideQuotedStr(const TzvWideString& aText, char16_t aQuote) {
  // Cutting at the first zero keeps anything behind it out of the result. With a double quote as
  // aQuote, the three units a"b become the six units "a""b".
  const size_t end = aText.find(u'\0');
  const std::u16string_view text(aText.data(), end == TzvWideString::npos ? aText.size() : end);
  TzvWideString result;
  result.reserve(text.size() + 2);
  result += aQuote;
  for (char16_t c : text) {
    result += c;
    if (c == aQuote) result += aQuote;
  }
  result += aQuote;
  return result;
}

bool zvLCMapFlagsSupported(uint32_t aMapFlags) noexcept {
  const uint32_t caseFlags = aMapFlags & (zvLCMAP_UPPERCASE | zvLCMAP_LOWERCASE);
  if ((aMapFlags & ~(zvLCMAP_UPPERCASE | zvLCMAP_LOWERCASE | zvLCMAP_LINGUISTIC_CASING)) != 0) return false;
  // Exactly one case flag must be set: both together give 0x300, which equals neither constant,
  // and linguistic casing alone leaves 0.
  return caseFlags == zvLCMAP_UPPERCASE || caseFlags == zvLCMAP_LOWERCASE;
}

TzvWideString zvSystemWideLCMapString(const TzvWideString& aText, uint32_t aLocale, uint32_t aMapFlags) {
  constexpr std::u16string_view action = u"zvSystemWideLCMapStringW";
  if (aText.empty()) return TzvWideString();
  if (!zvLCMapFlagsSupported(aMapFlags)) {
    errno = EINVAL;
    zvRaiseLastOSError(action, 0);
  }
  const uint32_t locale = ConvertDefaultLocale(aLocale);
  TzvWideString result;
  errno = 0;
  // The flag check above guarantees one case flag, so a missing uppercase flag means lowercase
  // here.
  const TzvplIcuStatus status = (aMapFlags & zvLCMAP_UPPERCASE) != 0 ? zvplIcuToUpper(locale, aText, result)
                                                                     : zvplIcuToLower(locale, aText, result);
  if (status != TzvplIcuStatus::Ok) {
    if (errno == 0) errno = EIO;
    zvRaiseLastOSError(action, 0);
  }
  return result;
}
