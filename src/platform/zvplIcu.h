// The Unicode and locale layer of the server over ICU: Windows locale ids (LCIDs) to ICU locales and collators,
// code pages to ICU converters, case mapping with a locale and canonical (de)composition.
//
// Locales: the server names locales by LCID, sort id included (0x10407 is German phone-book order). Our own table
// maps each LCID to an ICU locale id; sort ids map to an ICU collation keyword where ICU has one, else to the base
// locale. The same table gives the locale's Windows ANSI code page (ICU has no such table).
//
// Code pages: a code page number maps to an ICU converter named "windows-NNNN", "ibm-NNN" or "UTF-8"; 1252 goes
// through the one Windows-1252 table of the stream layer (installed with zvplIcuSetWin1252Codec) so that 8-bit text
// gives the same bytes everywhere. Only concrete code pages are accepted here: 0 (process default) and 3 (thread ANSI
// code page) are resolved by the locale unit of the foundation (zvResolveCodePage) before calling in.
// Conversion: bytes invalid in the source code page become U+FFFD; characters the target cannot hold become '?'.
//
// Errors: functions returning TzvplIcuStatus set errno as well (EINVAL unknown code page/locale/flags, ENOBUFS
// buffer too small, EIO any other ICU failure), so callers can raise the operating-system error.
//
// Thread safety: every function may be called from any thread. Collators are built once per (LCID, flags) on first
// use and then shared read-only until the process ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum class TzvplIcuStatus {
  Ok,
  BufferTooSmall, // the result did not fit; the needed length is reported
  Unsupported,    // unknown code page, locale or flag combination
  Failed          // any other ICU failure
};

// ---------------------------------------------------------------------------------------------------------------
// Locales

inline constexpr uint32_t zvplLocaleInvariant = 0x007F;
inline constexpr uint32_t zvplLocaleSystemDefault = 0x0800; // 2048
inline constexpr uint32_t zvplLocaleUserDefault = 0x0400;   // 1024
inline constexpr uint32_t zvplLocaleEnUS = 0x0409;

// The ICU locale id of an LCID, collation keyword included (e.g. "de_DE@collation=phonebook"); empty when the LCID
// is not in our table. 127 (invariant) gives "" too but is valid: use zvplIcuIsKnownLocale.
std::string zvplIcuLocaleName(uint32_t lcid);
bool zvplIcuIsKnownLocale(uint32_t lcid);
// The LCID of an ICU or POSIX locale name ("de_DE", "de-DE", "de_DE.UTF-8", "de_DE@collation=phonebook", "de");
// "C" and "POSIX" give 0x0409; 0 when nothing matches.
uint32_t zvplIcuLcidFromLocaleName(std::string_view name);
// Every LCID of our table whose ICU locale ICU actually supports (sort-id variants included), ascending.
const std::vector<uint32_t>& zvplIcuSupportedLocales();
// Display names in English for locales outside the fixed collation names: the language name with the country
// ("Hindi (India)"), and the name of the sort order ("Default" for the base order).
std::u16string zvplIcuLanguageName(uint32_t lcid);
std::u16string zvplIcuSortName(uint32_t lcid);
// The Windows ANSI code page of the locale from our table: 0 for a Unicode-only locale, -1 for an unknown LCID.
int32_t zvplIcuAnsiCodePage(uint32_t lcid);

// The system default locale: taken from the environment through ICU's default locale ("C"/"POSIX" = 0x0409); an
// unmatched locale falls back to 0x0409. An installed source (tests) replaces the environment; pass nullptr
// to go back to the environment. The environment is read once; an installed source is asked on every call.
using TzvplIcuLocaleSource = uint32_t (*)();
uint32_t zvplIcuSystemDefaultLocale();
void zvplIcuSetSystemLocaleSource(TzvplIcuLocaleSource source);
// True when the environment names the "C"/"POSIX" locale (no source installed): its formats are the invariant ones.
bool zvplIcuSystemLocaleIsPosix();

// ---------------------------------------------------------------------------------------------------------------
// Collation

// Comparison flags (stored values; each maps to collator attributes once, see zvplIcuCollator).
inline constexpr uint32_t zvplNormIgnoreCase = 0x00001;
inline constexpr uint32_t zvplNormIgnoreNonSpace = 0x00002;
inline constexpr uint32_t zvplNormIgnoreSymbols = 0x00004;
inline constexpr uint32_t zvplSortStringSort = 0x01000;
inline constexpr uint32_t zvplNormIgnoreKanaType = 0x10000;
inline constexpr uint32_t zvplNormIgnoreWidth = 0x20000;
inline constexpr uint32_t zvplCompareFlagsMask = zvplNormIgnoreCase | zvplNormIgnoreNonSpace | zvplNormIgnoreSymbols |
                                                 zvplSortStringSort | zvplNormIgnoreKanaType | zvplNormIgnoreWidth;

class TzvplIcuCollator; // opaque, read-only once built

// The shared collator of (LCID, flags); nullptr (errno EINVAL) for an unknown LCID or a flag outside the mask.
// 127 (invariant) uses ICU's root collation. The pointer stays valid until the process ends.
const TzvplIcuCollator* zvplIcuCollator(uint32_t lcid, uint32_t flags);
// -1, 0 or 1 by the collator.
int zvplIcuCompare(const TzvplIcuCollator* collator, const char16_t* a, size_t aLength, const char16_t* b,
                   size_t bLength);
inline int zvplIcuCompare(const TzvplIcuCollator* collator, std::u16string_view a, std::u16string_view b) {
  return zvplIcuCompare(collator, a.data(), a.size(), b.data(), b.size());
}
// The sort key of the text under the collator (ending with one zero byte): two texts the collator calls equal have
// equal keys, and keys compared as unsigned bytes order as zvplIcuCompare. Writes at most capacity bytes to dest and
// answers the key's full length (more than capacity when dest was too small; 0 on failure).
size_t zvplIcuSortKey(const TzvplIcuCollator* collator, const char16_t* text, size_t length, uint8_t* dest,
                      size_t capacity);

// The versions that decide a collator's order: ICU's collator version, the UCA version and a 16-byte digest of the
// locale's tailoring rules.
struct TzvplIcuCollationVersion {
  uint8_t CollatorVersion[4] = {};
  uint8_t UcaVersion[4] = {};
  uint8_t RulesDigest[16] = {};
};
// False (errno EINVAL) for an unknown LCID.
bool zvplIcuCollationVersion(uint32_t lcid, TzvplIcuCollationVersion& version);
// Tests: replaces the collator version reported by zvplIcuCollationVersion (nullptr restores ICU's).
void zvplIcuSetCollatorVersionOverride(const uint8_t (*version)[4]);

// ---------------------------------------------------------------------------------------------------------------
// Code pages

inline constexpr uint32_t zvplCodePageUtf8 = 65001;
inline constexpr uint32_t zvplCodePageWin1252 = 1252;

// True when the code page is in our name table and ICU has a converter for it.
bool zvplIcuIsCodePageSupported(uint32_t codePage);
// The supported code pages, ascending.
const std::vector<uint32_t>& zvplIcuSupportedCodePages();
// The code page's name from our table in the system's form, e.g. u"1252  (ANSI - Latin I)"; empty when unknown.
std::u16string zvplIcuCodePageName(uint32_t codePage);

// The one Windows-1252 table of the server, installed by the foundation at start. Until installed, 1252 uses ICU's
// converter.
using TzvplWin1252Decode = std::u16string (*)(const std::string& bytes);
using TzvplWin1252Encode = std::string (*)(const std::u16string& text);
void zvplIcuSetWin1252Codec(TzvplWin1252Decode decode, TzvplWin1252Encode encode);

// 8-bit bytes in the code page to UTF-16 into a caller-sized buffer. `needed` receives the length of the full result
// (also on BufferTooSmall). dest may be nullptr with capacity 0 to ask for the length only (status Ok then).
TzvplIcuStatus zvplIcuToUtf16(uint32_t codePage, const char* source, size_t length, char16_t* dest, size_t capacity,
                              size_t& needed);
// UTF-16 to 8-bit bytes in the code page, same buffer rules.
TzvplIcuStatus zvplIcuFromUtf16(uint32_t codePage, const char16_t* source, size_t length, char* dest, size_t capacity,
                                size_t& needed);
// The characters the calling thread's last zvplIcuToUtf16 or zvplIcuFromUtf16 call replaced: invalid or unassigned
// bytes decoded as U+FFFD, characters without a form in the code page encoded as "?".
size_t zvplIcuLastReplacedCount() noexcept;
// The most bytes one character takes in the code page (1 for single-byte code pages); Unsupported for a code page
// without converter.
TzvplIcuStatus zvplIcuMaxCharSize(uint32_t codePage, int32_t& size);
// Whole-string forms. Empty input gives empty output without touching a converter.
TzvplIcuStatus zvplIcuToUtf16(uint32_t codePage, std::string_view source, std::u16string& dest);
TzvplIcuStatus zvplIcuFromUtf16(uint32_t codePage, std::u16string_view source, std::string& dest);

// A code page's converter for text that arrives in chunks: it keeps its state between calls, so a chunk may end
// inside a character (the rest comes with the next chunk) and stateful encodings stay in step. Replacements are
// those of the whole-string forms (counted in zvplIcuLastReplacedCount's counter). One owner thread.
class TzvplIcuStreamCodec {
public:
  explicit TzvplIcuStreamCodec(uint32_t codePage);
  ~TzvplIcuStreamCodec();
  TzvplIcuStreamCodec(const TzvplIcuStreamCodec&) = delete;
  TzvplIcuStreamCodec& operator=(const TzvplIcuStreamCodec&) = delete;

  // False for a code page without converter (every call then answers Unsupported).
  bool Supported() const noexcept;
  // Decodes a chunk and appends the UTF-16 to dest; aFlush on the last chunk ends a character left open.
  TzvplIcuStatus ToUtf16(const char* source, size_t length, bool flush, std::u16string& dest);
  // Encodes a chunk and appends the bytes to dest; a chunk may end between the two halves of a surrogate pair.
  TzvplIcuStatus FromUtf16(const char16_t* source, size_t length, bool flush, std::string& dest);

private:
  void* fToUnicode = nullptr;   // UConverter
  void* fFromUnicode = nullptr; // UConverter
  bool fWin1252 = false;        // the installed single-byte table: chunks convert on their own
  std::u16string fPendingHigh;  // a high surrogate that ended the last chunk (the installed table only)
};

// ---------------------------------------------------------------------------------------------------------------
// Case mapping and normalisation

// Upper/lower case with the locale's rules (Turkish dotted i with 0x041F); an unknown LCID maps by the root rules.
TzvplIcuStatus zvplIcuToUpper(uint32_t lcid, std::u16string_view source, std::u16string& dest);
TzvplIcuStatus zvplIcuToLower(uint32_t lcid, std::u16string_view source, std::u16string& dest);
// Lower case in place, zero terminator not needed: the locale's full mapping where it keeps the length, else the
// simple one-to-one mapping per code point, so the text never grows or shrinks.
void zvplIcuToLowerInPlace(uint32_t lcid, char16_t* text, size_t length);
// NFC (compose = true) or NFD.
TzvplIcuStatus zvplIcuNormalize(bool compose, std::u16string_view source, std::u16string& dest);

// ---------------------------------------------------------------------------------------------------------------
// Locale formats (the raw material of the foundation's format settings)

// Date and time formats use the platform's format tokens (d dd ddd dddd m mm mmm mmmm yy yyyy h hh n nn s ss ampm,
// "/" for the date separator and ":" for the time separator, literals in double quotes).
struct TzvplIcuLocaleFormats {
  char16_t DecimalSeparator = u'.';
  char16_t ThousandSeparator = u',';
  char16_t DateSeparator = u'/';
  char16_t TimeSeparator = u':';
  char16_t ListSeparator = u',';
  std::u16string CurrencyString;
  uint8_t CurrencyFormat = 0; // 0 "$1", 1 "1$", 2 "$ 1", 3 "1 $"
  uint8_t NegCurrFormat = 0;  // 1 "-$1", 5 "-1$", 9 "-$ 1", 8 "-1 $" (the minus-sign layouts of the four above)
  uint8_t CurrencyDecimals = 2;
  std::u16string ShortDateFormat, LongDateFormat, ShortTimeFormat, LongTimeFormat;
  std::u16string TimeAMString, TimePMString;
  std::u16string ShortMonthNames[12], LongMonthNames[12];
  std::u16string ShortDayNames[7], LongDayNames[7]; // Sunday first
};
// False (errno EINVAL) for an unknown LCID, or EIO when ICU fails.
bool zvplIcuLocaleFormats(uint32_t lcid, TzvplIcuLocaleFormats& formats);
