// Locales, collations, code pages and format settings: the process-wide collation and code-page lists with their
// name lookups, the per-locale format-settings cache, the ANSI code page of a locale and of the calling thread, the
// thread locale, the NLS version record of a locale's comparison, and the code-page conversions of 8-bit text.
//
// Locales are Windows locale ids (LCIDs, sort id in bits 16..19); the ICU layer (zvplIcu) maps them. The process
// ANSI code page, used for every 8-bit text that names no code page of its own outside a thread's setting, is fixed
// to Windows-1252 so that stored and sent 8-bit text does not depend on the machine.
#pragma once

#include <cstdint>
#include <string_view>

#include "zvllSysUtils.h"

class TzvStringList;

// ---------------------------------------------------------------------------------------------------------------
// Code-page constants

inline constexpr uint32_t zvCP_ACP = 0;        // the system 8-bit code page (zvProcessAnsiCodePage, 1252)
inline constexpr uint32_t zvCP_THREAD_ACP = 3; // the calling thread's ANSI code page
inline constexpr uint32_t zvCP_UTF8 = 65001;
// The default user code page: the calling thread's ANSI code page, asked for by its own constant (3).
inline constexpr uint32_t zvDefaultUserCodePage = zvCP_THREAD_ACP;
// The process (system) ANSI code page: Windows-1252 everywhere; code page 0 resolves to it.
inline constexpr uint32_t zvProcessAnsiCodePage = 1252;

// ---------------------------------------------------------------------------------------------------------------
// Collation and code-page lists (sorted, case-sensitive, built once; each line's object is its LCID or code page)

const TzvStringList& zvCollationList();
const TzvStringList& zvCodePageList();
// The value carried by a line of either list.
uint32_t zvListValue(const TzvStringList& aList, int32_t aIndex);

// The LCID of a collation name (exact match), -1 when absent.
int32_t zvLocaleFromCollation(const TzvString& aName);
// The collation name of an LCID, "<Unknown>" when the locale is not in the list.
TzvString zvCollationNameFromLocale(uint32_t aLocale);
// The code page of a character-set name (exact match), -1 when absent.
int32_t zvCodepageFromCharacterSet(const TzvString& aName);
// The character-set name of a code page, "<Unknown>" when absent.
TzvString zvCharacterSetNameFromCodepage(int32_t aCodePage);
bool zvIsValidLocale(uint32_t aLocale);
bool zvIsValidCodepage(int32_t aCodePage);

// ---------------------------------------------------------------------------------------------------------------
// Format settings

// The cached settings of the locale, created on first request; valid until the process ends. An LCID the ICU layer
// does not know gets the invariant settings. 127 gives settings equal to zvInvariantFormatSettings().
const TzvFormatSettings& zvFormatSettingFromLocaleID(uint32_t aLocale);
// Fresh settings for the locale, read from the ICU layer (not cached).
TzvFormatSettings zvMakeFormatSettings(uint32_t aLocale);

// ---------------------------------------------------------------------------------------------------------------
// Locales and ANSI code pages

// The locale's default ANSI code page: 0 for a Unicode-only locale, -1 when the locale is unknown.
int32_t LCIDToCodePage(uint32_t aLocale);
// The system default locale (from the environment; injectable through zvplIcuSetSystemLocaleSource).
uint32_t zvSystemDefaultLocale();
// 2048 (system default) and 1024 (user default) and 0 give the system default locale; others come back unchanged.
uint32_t ConvertDefaultLocale(uint32_t aLocale);
// The calling thread's locale; starts at the system default locale of the thread's first call.
uint32_t zvGetThreadLocale();
// Sets the calling thread's locale (default locales are converted first). False for an unknown locale.
bool zvSetThreadLocale(uint32_t aLocale);
// The ANSI code page of the calling thread's locale (recomputed only after a change of the thread locale). A
// Unicode-only locale gives the process ANSI code page, since 8-bit text needs a real code page.
uint32_t zvGetThreadCodePage();
// Replaces 0 by the system code page (1252) and 3 by the calling thread's ANSI code page; other values come back
// unchanged.
uint32_t zvResolveCodePage(uint32_t aCodePage);
// Code pages whose bytes 0 to 0x7F are ASCII (the Windows 125x pages and UTF-8): ASCII text converts without a
// code-page call, and without the allocation some of those calls make.
constexpr bool zvIsAsciiCompatible(uint32_t aCodePage) noexcept {
  return (aCodePage >= 1250 && aCodePage <= 1258) || aCodePage == 65001;
}

// ---------------------------------------------------------------------------------------------------------------
// NLS version of a locale's string comparison (the 32-byte record of the platform)

struct TzvNLSVersionInfoEx {
  uint32_t dwNLSVersionInfoSize = 32;
  uint32_t dwNLSVersion = 0;     // ICU collator version, packed big-endian (major in the top byte)
  uint32_t dwDefinedVersion = 0; // UCA version, packed the same way
  uint32_t dwEffectiveId = 0;    // the LCID; 0 when the locale is not in the collation list
  TzvGuid guidCustomVersion{};   // derived from the locale's tailoring rules
};
static_assert(sizeof(TzvNLSVersionInfoEx) == 32, "the record is 32 bytes");
// Fills the whole record, size field (32) included, whatever it held on entry. False when the locale is unknown to
// the ICU layer; the record is then left zero apart from its size.
bool GetNLSVersionCompareString(uint32_t aLocale, TzvNLSVersionInfoEx& aVersion);

// ---------------------------------------------------------------------------------------------------------------
// Code-page conversions of 8-bit text (0 and 3 resolve through zvResolveCodePage; 1252 uses the stream table).
// False with errno set (EINVAL unknown code page) on failure; empty input gives empty output.

bool zvCodePageToString(std::string_view aBytes, uint32_t aCodePage, TzvString& aResult);
bool zvStringToCodePage(std::u16string_view aText, uint32_t aCodePage, TzvAnsiString& aResult);
