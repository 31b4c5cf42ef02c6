// Wide-string conversions: 8-bit text in a code page to and from UTF-16, copies between the string forms, quoting,
// and locale mapping (case) of UTF-16 text.
//
// All three UTF-16 forms of the server (the system string, the platform wide string and TzvWideString) are
// std::u16string here, so the copies between them are plain copies; the separate names keep call sites readable.
// 8-bit text is TzvAnsiString (bytes) with a code page: 0 means the system code page (1252), 3 the calling thread's
// ANSI code page.
// Conversion: bytes invalid in the source code page become U+FFFD, characters the target cannot hold become '?'.
// Failures raise the operating-system error (EzvBaseException 11047) naming function, routine and call, e.g.
// "zvStringToWideString/MultiByteToWideChar/1".
#pragma once

#include <cstddef>
#include <cstdint>

#include "zvllSysUtils.h"

using TzvWideString = std::u16string;
using TzvSystemWideString = std::u16string;
using TzvWideChar = char16_t;

// Locale mapping flags understood by zvSystemWideLCMapString.
inline constexpr uint32_t zvLCMAP_LOWERCASE = 0x00000100;
inline constexpr uint32_t zvLCMAP_UPPERCASE = 0x00000200;
inline constexpr uint32_t zvLCMAP_SORTKEY = 0x00000400;
inline constexpr uint32_t zvLCMAP_LINGUISTIC_CASING = 0x01000000;

// ---- code-page conversions -------------------------------------------------------------------------------------

TzvWideString zvStringToWideString(const TzvAnsiString& aString, uint32_t aCodePage);
TzvSystemWideString zvStringToSystemWideString(const TzvAnsiString& aString, uint32_t aCodePage);
TzvWideString zvBytesToWideString(const void* aBuffer, size_t aLength, uint32_t aCodePage);
TzvAnsiString zvWideStringToString(const TzvWideString& aWide, uint32_t aCodePage);
TzvAnsiString zvSystemWideStringToString(const TzvSystemWideString& aWide, uint32_t aCodePage);
TzvBytes zvWideStringToBytes(const TzvWideString& aWide, uint32_t aCodePage);
TzvBytes zvSystemWideStringToBytes(const TzvSystemWideString& aWide, uint32_t aCodePage);
TzvBytes zvWideStringBufferToBytes(const char16_t* aBuffer, size_t aCount, uint32_t aCodePage);
TzvAnsiString zvWideStringBufferToString(const char16_t* aBuffer, size_t aCount, uint32_t aCodePage);

// ---- copies without conversion ---------------------------------------------------------------------------------

inline TzvWideString zvUnicodeStringToWideString(const TzvString& aString) {
  return aString;
}
inline TzvWideString zvSystemUnicodeStringToWideString(const TzvString& aString) {
  return aString;
}
inline TzvWideString zvSystemWideStringToWideString(const TzvSystemWideString& aWide) {
  return aWide;
}
inline TzvSystemWideString zvWideStringToSystemWideString(const TzvWideString& aWide) {
  return aWide;
}
inline TzvString zvWideStringToSystemUnicodeString(const TzvWideString& aWide) {
  return aWide;
}

// ---- other operations ------------------------------------------------------------------------------------------

inline TzvWideString zvWideCat(const TzvWideString& aWide, const TzvWideString& aTail) {
  return aWide + aTail;
}
inline TzvWideString zvWideCat(const TzvWideString& aWide, char16_t aChar) {
  return aWide + aChar;
}

// The locale's default ANSI code page; 0 for a Unicode-only locale, zvDefaultUserCodePage (3) for a locale that
// has none.
uint32_t zvCodePageFromLocale(uint32_t aLocale);

// First aChar in the zero-terminated aStr, or nullptr when the terminator comes first (a search for 0 answers the
// terminator).
const char16_t* zvWStrScan(const char16_t* aStr, char16_t aChar) noexcept;
// The terminating zero of aStr.
const char16_t* zvWStrEnd(const char16_t* aStr) noexcept;

// aText between two aQuote characters, every aQuote inside doubled; the text ends at its first zero unit.
TzvWideString zvWideQuotedStr(const TzvWideString& aText, char16_t aQuote);

// aText mapped by the locale's rules. Supported flags: zvLCMAP_UPPERCASE or zvLCMAP_LOWERCASE, optionally with
// zvLCMAP_LINGUISTIC_CASING (mapping always follows the locale's linguistic rules). Anything else (sort keys
// included) fails with the operating-system error naming "zvSystemWideLCMapStringW". Empty text gives empty.
TzvWideString zvSystemWideLCMapString(const TzvWideString& aText, uint32_t aLocale, uint32_t aMapFlags);
// True when zvSystemWideLCMapString accepts the flags.
bool zvLCMapFlagsSupported(uint32_t aMapFlags) noexcept;
