// The ICU layer: our LCID and code-page tables and the ICU calls behind them.
#include "zvplIcu.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ucol.h>
#include <unicode/udat.h>
#include <unicode/udatpg.h>
#include <unicode/uloc.h>
#include <unicode/unorm2.h>
#include <unicode/unum.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace {

// ---------------------------------------------------------------------------------------------------------------
// Locale table: LCID, ICU locale id, Windows ANSI code page (0 = Unicode only).
//
// Sort ids (bits 16..19) map to ICU collation keywords where ICU has them: 0x10407 phonebook, 0x040A traditional
// (0x0C0A is the modern order of es_ES), 0x20804/0x21004/0x21404 stroke, 0x30404 zhuyin (Bopomofo), 0x1404/0x0804/
// 0x1004 pinyin (the default of simplified Chinese). Georgian modern (0x10437) and Hungarian technical (0x1040E) have
// no ICU counterpart and use the base locale's order.

struct LocaleEntry {
  // Bits 0..9 hold the language, bits 10..15 the sublanguage and bits 16..19 the sort id: 0x0C0A
  // is language 0x0A with sublanguage 3. zvplIcuLcidFromLocaleName takes these fields apart when
  // it looks for a language's main row.
  uint32_t Lcid;
  const char* Icu;
  int32_t AnsiCodePage;
};

// Row order matters to zvplIcuLcidFromLocaleName, which answers the first full match. 0x0437 and
// 0x10437 both carry "ka_GE", and 0x040E and 0x1040E both carry "hu_HU", so the plain LCID has to
// stand before the one with a sort id. The rows are not wholly sorted by LCID, so a binary search
// would not work here.
constexpr LocaleEntry kLocales[] = {
    {0x0401, "ar_SA", 1256},
    {0x0402, "bg_BG", 1251},
    {0x0403, "ca_ES", 1252},
    {0x0404, "zh_Hant_TW", 950},
    {0x0405, "cs_CZ", 1250},
    {0x0406, "da_DK", 1252},
    {0x0407, "de_DE", 1252},
    {0x0408, "el_GR", 1253},
    {0x0409, "en_US", 1252},
    {0x040A, "es_ES@collation=traditional", 1252},
    {0x040B, "fi_FI", 1252},
    {0x040C, "fr_FR", 1252},
    {0x040D, "he_IL", 1255},
    {0x040E, "hu_HU", 1250},
    {0x040F, "is_IS", 1252},
    {0x0410, "it_IT", 1252},
    {0x0411, "ja_JP", 932},
    {0x0412, "ko_KR", 949},
    {0x0413, "nl_NL", 1252},
    {0x0414, "nb_NO", 1252},
    {0x0415, "pl_PL", 1250},
    {0x0416, "pt_BR", 1252},
    {0x0418, "ro_RO", 1250},
    {0x0419, "ru_RU", 1251},
    {0x041A, "hr_HR", 1250},
    {0x041B, "sk_SK", 1250},
    {0x041C, "sq_AL", 1250},
    {0x041D, "sv_SE", 1252},
    {0x041E, "th_TH", 874},
    {0x041F, "tr_TR", 1254},
    {0x0420, "ur_PK", 1256},
    {0x0421, "id_ID", 1252},
    {0x0422, "uk_UA", 1251},
    {0x0423, "be_BY", 1251},
    {0x0424, "sl_SI", 1250},
    {0x0425, "et_EE", 1257},
    {0x0426, "lv_LV", 1257},
    {0x0427, "lt_LT", 1257},
    {0x0429, "fa_IR", 1256},
    {0x042A, "vi_VN", 1258},
    {0x042B, "hy_AM", 0},
    {0x042C, "az_Latn_AZ", 1254},
    {0x042D, "eu_ES", 1252},
    {0x042F, "mk_MK", 1251},
    {0x0436, "af_ZA", 1252},
    {0x0437, "ka_GE", 0},
    {0x0438, "fo_FO", 1252},
    {0x0439, "hi_IN", 0},
    {0x043E, "ms_MY", 1252},
    {0x043F, "kk_KZ", 1251},
    {0x0440, "ky_KG", 1251},
    {0x0441, "sw_KE", 1252},
    {0x0443, "uz_Latn_UZ", 1254},
    {0x0444, "tt_RU", 1251},
    {0x0445, "bn_IN", 0},
    {0x0446, "pa_Guru_IN", 0},
    {0x0447, "gu_IN", 0},
    {0x0449, "ta_IN", 0},
    {0x044A, "te_IN", 0},
    {0x044B, "kn_IN", 0},
    {0x044E, "mr_IN", 0},
    {0x044F, "sa_IN", 0},
    {0x0450, "mn_MN", 1251},
    {0x0452, "cy_GB", 1252},
    {0x0456, "gl_ES", 1252},
    {0x0457, "kok_IN", 0},
    {0x045A, "syr_SY", 0},
    {0x0461, "ne_NP", 0},
    {0x0462, "fy_NL", 1252},
    {0x0465, "dv_MV", 0},
    {0x0801, "ar_IQ", 1256},
    {0x0804, "zh_Hans_CN", 936},
    {0x0807, "de_CH", 1252},
    {0x0809, "en_GB", 1252},
    {0x080A, "es_MX", 1252},
    {0x080C, "fr_BE", 1252},
    {0x0810, "it_CH", 1252},
    {0x0813, "nl_BE", 1252},
    {0x0814, "nn_NO", 1252},
    {0x0816, "pt_PT", 1252},
    {0x081A, "sr_Latn_RS", 1250},
    {0x081D, "sv_FI", 1252},
    {0x082C, "az_Cyrl_AZ", 1251},
    {0x083C, "ga_IE", 1252},
    {0x083E, "ms_BN", 1252},
    {0x0843, "uz_Cyrl_UZ", 1251},
    {0x0C01, "ar_EG", 1256},
    {0x0C04, "zh_Hant_HK", 950},
    {0x0C07, "de_AT", 1252},
    {0x0C09, "en_AU", 1252},
    {0x0C0A, "es_ES", 1252},
    {0x0C0C, "fr_CA", 1252},
    {0x0C1A, "sr_Cyrl_RS", 1251},
    {0x1001, "ar_LY", 1256},
    {0x1004, "zh_Hans_SG", 936},
    {0x1007, "de_LU", 1252},
    {0x1009, "en_CA", 1252},
    {0x100A, "es_GT", 1252},
    {0x100C, "fr_CH", 1252},
    {0x1401, "ar_DZ", 1256},
    {0x1404, "zh_Hant_MO@collation=pinyin", 950},
    {0x1407, "de_LI", 1252},
    {0x1409, "en_NZ", 1252},
    {0x140A, "es_CR", 1252},
    {0x140C, "fr_LU", 1252},
    {0x1801, "ar_MA", 1256},
    {0x1809, "en_IE", 1252},
    {0x180A, "es_PA", 1252},
    {0x180C, "fr_MC", 1252},
    {0x1C01, "ar_TN", 1256},
    {0x1C09, "en_ZA", 1252},
    {0x1C0A, "es_DO", 1252},
    {0x2001, "ar_OM", 1256},
    {0x2009, "en_JM", 1252},
    {0x200A, "es_VE", 1252},
    {0x2401, "ar_YE", 1256},
    {0x2409, "en_029", 1252},
    {0x240A, "es_CO", 1252},
    {0x2801, "ar_SY", 1256},
    {0x2809, "en_BZ", 1252},
    {0x280A, "es_PE", 1252},
    {0x2C01, "ar_JO", 1256},
    {0x2C09, "en_TT", 1252},
    {0x2C0A, "es_AR", 1252},
    {0x3001, "ar_LB", 1256},
    {0x3009, "en_ZW", 1252},
    {0x300A, "es_EC", 1252},
    {0x3401, "ar_KW", 1256},
    {0x3409, "en_PH", 1252},
    {0x340A, "es_CL", 1252},
    {0x3801, "ar_AE", 1256},
    {0x380A, "es_UY", 1252},
    {0x3C01, "ar_BH", 1256},
    {0x3C0A, "es_PY", 1252},
    {0x4001, "ar_QA", 1256},
    {0x400A, "es_BO", 1252},
    {0x440A, "es_SV", 1252},
    {0x480A, "es_HN", 1252},
    {0x4C0A, "es_NI", 1252},
    {0x500A, "es_PR", 1252},
    {0x10407, "de_DE@collation=phonebook", 1252},
    {0x10437, "ka_GE", 0},
    {0x1040E, "hu_HU", 1250},
    {0x20804, "zh_Hans_CN@collation=stroke", 936},
    {0x21004, "zh_Hans_SG@collation=stroke", 936},
    {0x21404, "zh_Hant_MO@collation=stroke", 950},
    {0x30404, "zh_Hant_TW@collation=zhuyin", 950},
};

// A linear scan, since the table is not in strict LCID order. The pointer leads into the constant
// table and stays valid for the life of the program.
const LocaleEntry* findLocale(uint32_t lcid) {
  for (const auto& e : kLocales)
    if (e.Lcid == lcid) return &e;
  return nullptr;
}

// The ICU locale of an LCID: the table's id, "" (root) for the invariant locale, nullptr when unknown.
const char* icuLocaleOf(uint32_t lcid) {
  // The empty id is a valid answer, so callers must test for nullptr and not for an empty text.
  if (lcid == zvplLocaleInvariant) return "";
  const LocaleEntry* e = findLocale(lcid);
  return e ? e->Icu : nullptr;
}

std::u16string toU16(const UChar* s, int32_t n) {
  return n > 0 ? std::u16string(s, static_cast<size_t>(n)) : std::u16string();
}

// Widens byte by byte, which is right for ASCII only. The cast to unsigned char keeps a byte of
// 0x80 or more from being sign-extended into 0xFFxx.
std::u16string asciiToU16(const char* s) {
  std::u16string r;
  for (; *s; ++s)
    r.push_back(static_cast<unsigned char>(*s));
  return r;
}

// Sets errno to match the status and hands the status back, so that an error path is a single
// return statement. It is meant for failures only: Ok would leave EIO in errno.
TzvplIcuStatus fail(TzvplIcuStatus status) {
  errno = status == TzvplIcuStatus::BufferTooSmall ? ENOBUFS : (status == TzvplIcuStatus::Unsupported ? EINVAL : EIO);
  return status;
}

// Null means that the default locale comes from the environment. It is stored with release and
// loaded with acquire, so a thread that sees the function also sees what was set up before it was
// installed.
std::atomic<TzvplIcuLocaleSource> gLocaleSource{nullptr};

// ---------------------------------------------------------------------------------------------------------------
// Collators

class CollatorDeleter {
public:
  void operator()(UCollator* c) const { ucol_close(c); }
};

} // namespace

class TzvplIcuCollator {
public:
  // Takes ownership of the open collator, which is closed when this object is destroyed.
  explicit TzvplIcuCollator(UCollator* c) : Handle(c) {}
  std::unique_ptr<UCollator, CollatorDeleter> Handle;
};

namespace {

// Guards the lookup, the building and the insertion of collators. Comparing with a collator
// already handed out does not take it.
std::mutex gCollatorLock;
// Built collators by (LCID << 32 | flags); never removed, so handed-out pointers stay valid.
std::unordered_map<uint64_t, std::unique_ptr<TzvplIcuCollator>>& collators() {
  // The map is allocated once and not deleted, so no destructor runs at program exit while another
  // thread may still be comparing with one of its collators.
  static auto* map = new std::unordered_map<uint64_t, std::unique_ptr<TzvplIcuCollator>>();
  return *map;
}

// The one mapping of the comparison flags to collator attributes. Stored index order depends on it: a change here
// must change the version reported by zvplIcuCollationVersion.
//   no flags                        tertiary strength (base letters, accents, case/width/kana differ)
//   IGNORECASE                      secondary (accents still differ)
//   IGNORENONSPACE                  primary with the case level (case still differs)
//   IGNORECASE + IGNORENONSPACE     primary
//   IGNOREKANATYPE or IGNOREWIDTH   secondary with the case level when the strength would be tertiary (ICU keeps
//                                   width and kana type on the same tertiary level, so both are dropped together)
//   IGNORESYMBOLS                   alternate handling "shifted" (spaces and punctuation ignored)
//   SORT_STRINGSORT                 non-ignorable symbols, which is ICU's default order anyway
// Normalisation is always on, so composed and decomposed forms compare equal.
bool configure(UCollator* c, uint32_t flags) {
  // ICU calls do nothing when the error code already holds a failure, so the four settings below
  // can share one variable that is checked once at the end.
  UErrorCode err = U_ZERO_ERROR;
  UColAttributeValue strength = UCOL_TERTIARY;
  bool caseLevel = false;
  const bool ignoreCase = flags & zvplNormIgnoreCase;
  const bool ignoreNonSpace = flags & zvplNormIgnoreNonSpace;
  if (ignoreCase && ignoreNonSpace) {
    strength = UCOL_PRIMARY;
  } else if (ignoreCase) {
    strength = UCOL_SECONDARY;
  } else if (ignoreNonSpace) {
    strength = UCOL_PRIMARY;
    // Primary strength drops accents and case together; the case level brings case back alone. "e"
    // and "é" then compare equal while "e" and "E" still differ.
    caseLevel = true;
  } else if (flags & (zvplNormIgnoreKanaType | zvplNormIgnoreWidth)) {
    // Reached only when neither case nor accents are ignored, because the strengths chosen above
    // already leave out the tertiary level that holds width and kana type. The case level keeps
    // "a" and "A" apart although that level is gone.
    strength = UCOL_SECONDARY;
    caseLevel = true;
  }
  ucol_setAttribute(c, UCOL_STRENGTH, strength, &err);
  ucol_setAttribute(c, UCOL_CASE_LEVEL, caseLevel ? UCOL_ON : UCOL_OFF, &err);
  ucol_setAttribute(c, UCOL_ALTERNATE_HANDLING, (flags & zvplNormIgnoreSymbols) ? UCOL_SHIFTED : UCOL_NON_IGNORABLE,
                    &err);
  ucol_setAttribute(c, UCOL_NORMALIZATION_MODE, UCOL_ON, &err);
  return U_SUCCESS(err);
}

// Holds the address of the caller's four bytes and not a copy, so the array has to live as long as
// the override is set. Null means that ICU's own version is reported.
std::atomic<const uint8_t (*)[4]> gVersionOverride{nullptr};

// 128-bit digest of a UTF-16 text: two FNV-1a runs with different offsets (stable across builds and machines).
void digest(const UChar* s, int32_t n, uint8_t (&out)[16]) {
  // The products wrap modulo 2^64, which the algorithm relies on. An empty text skips the loop, so
  // its digest is the two start values and not zeros.
  uint64_t h1 = 0xcbf29ce484222325ull, h2 = 0x6c62272e07bb0142ull;
  for (int32_t i = 0; i < n; ++i) {
    // Each unit is split into its low and then its high byte by arithmetic: U+0141 goes in as
    // 0x41, 0x01 whatever the machine's byte order.
    const uint8_t bytes[2] = {static_cast<uint8_t>(s[i] & 0xFF), static_cast<uint8_t>(s[i] >> 8)};
    for (uint8_t b : bytes) {
      h1 = (h1 ^ b) * 0x100000001b3ull;
      h2 = (h2 ^ b) * 0x100000001b3ull;
      // The extra fold feeds high bits back into the low ones, so that the second half follows a
      // different course from the first and does not differ by its start value alone.
      h2 ^= h2 >> 29;
    }
  }
  for (int i = 0; i < 8; ++i) {
    // Both halves are written lowest byte first with shifts, so digests kept by one machine can be
    // compared on another.
    out[i] = static_cast<uint8_t>(h1 >> (8 * i));
    out[8 + i] = static_cast<uint8_t>(h2 >> (8 * i));
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Code pages: number, name in the system's form, ICU converter name (nullptr: try "windows-N", "ibm-N", "cpN").

struct CodePageEntry {
  uint32_t CodePage;
  const char16_t* Name;
  const char* Icu;
};

// Must stay in ascending order of the number: findCodePage searches it by bisection, and
// zvplIcuSupportedCodePages passes the order on to a list that is bisected as well. A row out of
// place could make itself or others impossible to find.
constexpr CodePageEntry kCodePages[] = {
    {37, u"37  (IBM EBCDIC - U.S./Canada)", "ibm-37"},
    {437, u"437  (OEM - United States)", "ibm-437"},
    {500, u"500  (IBM EBCDIC - International)", "ibm-500"},
    {708, u"708  (Arabic - ASMO)", "ibm-1089"},
    {720, u"720  (Arabic - Transparent ASMO)", nullptr},
    {737, u"737  (OEM - Greek 437G)", "ibm-737"},
    {775, u"775  (OEM - Baltic)", "ibm-775"},
    {850, u"850  (OEM - Multilingual Latin I)", "ibm-850"},
    {852, u"852  (OEM - Latin II)", "ibm-852"},
    {855, u"855  (OEM - Cyrillic)", "ibm-855"},
    {857, u"857  (OEM - Turkish)", "ibm-857"},
    {858, u"858  (OEM - Multilingual Latin I + Euro)", "ibm-858"},
    {860, u"860  (OEM - Portuguese)", "ibm-860"},
    {861, u"861  (OEM - Icelandic)", "ibm-861"},
    {862, u"862  (OEM - Hebrew)", "ibm-862"},
    {863, u"863  (OEM - Canadian French)", "ibm-863"},
    {864, u"864  (OEM - Arabic)", "ibm-864"},
    {865, u"865  (OEM - Nordic)", "ibm-865"},
    {866, u"866  (OEM - Russian)", "ibm-866"},
    {869, u"869  (OEM - Modern Greek)", "ibm-869"},
    {874, u"874  (ANSI/OEM - Thai)", "windows-874"},
    {875, u"875  (IBM EBCDIC - Modern Greek)", "ibm-875"},
    {932, u"932  (ANSI/OEM - Japanese Shift-JIS)", "windows-932"},
    {936, u"936  (ANSI/OEM - Simplified Chinese GBK)", "windows-936"},
    {949, u"949  (ANSI/OEM - Korean)", "windows-949"},
    {950, u"950  (ANSI/OEM - Traditional Chinese Big5)", "windows-950"},
    {1250, u"1250  (ANSI - Central Europe)", "windows-1250"},
    {1251, u"1251  (ANSI - Cyrillic)", "windows-1251"},
    {1252, u"1252  (ANSI - Latin I)", "windows-1252"},
    {1253, u"1253  (ANSI - Greek)", "windows-1253"},
    {1254, u"1254  (ANSI - Turkish)", "windows-1254"},
    {1255, u"1255  (ANSI - Hebrew)", "windows-1255"},
    {1256, u"1256  (ANSI - Arabic)", "windows-1256"},
    {1257, u"1257  (ANSI - Baltic)", "windows-1257"},
    {1258, u"1258  (ANSI/OEM - Viet Nam)", "windows-1258"},
    {20127, u"20127  (US-ASCII)", "US-ASCII"},
    {20866, u"20866  (Russian - KOI8-R)", "KOI8-R"},
    {21866, u"21866  (Ukrainian - KOI8-U)", "KOI8-U"},
    {28591, u"28591  (ISO 8859-1 Latin I)", "ISO-8859-1"},
    {28592, u"28592  (ISO 8859-2 Central Europe)", "ISO-8859-2"},
    {28593, u"28593  (ISO 8859-3 Latin 3)", "ISO-8859-3"},
    {28594, u"28594  (ISO 8859-4 Baltic)", "ISO-8859-4"},
    {28595, u"28595  (ISO 8859-5 Cyrillic)", "ISO-8859-5"},
    {28596, u"28596  (ISO 8859-6 Arabic)", "ISO-8859-6"},
    {28597, u"28597  (ISO 8859-7 Greek)", "ISO-8859-7"},
    {28598, u"28598  (ISO 8859-8 Hebrew: Visual Ordering)", "ISO-8859-8"},
    {28599, u"28599  (ISO 8859-9 Latin 5)", "ISO-8859-9"},
    {28605, u"28605  (ISO 8859-15 Latin 9)", "ISO-8859-15"},
    {50220, u"50220  (ISO-2022 Japanese with no halfwidth Katakana)", "ISO-2022-JP"},
    {51932, u"51932  (EUC-Japanese)", "EUC-JP"},
    {51949, u"51949  (EUC-Korean)", "EUC-KR"},
    {54936, u"54936  (GB18030 Simplified Chinese)", "GB18030"},
    {65001, u"65001  (UTF-8)", "UTF-8"},
};

const CodePageEntry* findCodePage(uint32_t cp) {
  // The search stops at the first row that is not smaller, which need not be the one wanted: 900
  // lands on the row of 932. Hence the test for equality, which turns that case into nullptr.
  auto it = std::lower_bound(std::begin(kCodePages), std::end(kCodePages), cp,
                             [](const CodePageEntry& e, uint32_t v) { return e.CodePage < v; });
  return it != std::end(kCodePages) && it->CodePage == cp ? it : nullptr;
}

// Replacements made by the thread's last conversion call.
thread_local size_t tReplaced = 0;

// Every to-Unicode failure (invalid or unassigned bytes) writes U+FFFD.
void toUnicodeReplacement(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                          UConverterCallbackReason reason, UErrorCode* err) {
  if (reason > UCNV_IRREGULAR) return; // reset, close, clone: nothing to write
  // Counts one per callback, so an invalid sequence of several bytes is one replacement. ICU
  // enters with the failure still in err; unless it is cleared, the conversion stops here instead
  // of going on behind the bad bytes.
  ++tReplaced;
  *err = U_ZERO_ERROR;
  const UChar replacement = 0xFFFD;
  ucnv_cbToUWriteUChars(args, &replacement, 1, 0, err);
}

// A character without a form in the code page becomes the substitution "?", counted.
void fromUnicodeReplacement(const void* context, UConverterFromUnicodeArgs* args, const UChar* units, int32_t length,
                            UChar32 codePoint, UConverterCallbackReason reason, UErrorCode* err) {
  // The same callback also hears of reset, close and clone, which replace nothing and must not be
  // counted. The stock ICU callback called next writes the substitution set in openConverter.
  if (reason <= UCNV_IRREGULAR) ++tReplaced;
  UCNV_FROM_U_CALLBACK_SUBSTITUTE(context, args, units, length, codePoint, reason, err);
}

size_t countOf(const char16_t* text, size_t length, char16_t unit) { return static_cast<size_t>(std::count(text, text + length, unit)); }

// Tries the names in turn and answers the first converter that opens and accepts its settings;
// nullptr when none does. The caller owns the result and must close it. Code page 720 has no name
// in the table, so "windows-720", "ibm-720" and "cp720" are tried.
UConverter* openConverter(const CodePageEntry& e) {
  std::string candidates[3];
  int count = 0;
  if (e.Icu) {
    candidates[count++] = e.Icu;
  } else {
    const std::string n = std::to_string(e.CodePage);
    candidates[count++] = "windows-" + n;
    candidates[count++] = "ibm-" + n;
    candidates[count++] = "cp" + n;
  }
  for (int i = 0; i < count; ++i) {
    UErrorCode err = U_ZERO_ERROR;
    UConverter* c = ucnv_open(candidates[i].c_str(), &err);
    // U_FAILURE is true for real errors only. Warnings, such as an alias that several converters
    // share, still come with a usable converter.
    if (U_FAILURE(err)) continue;
    if (err == U_AMBIGUOUS_ALIAS_WARNING || err == U_USING_DEFAULT_WARNING || err == U_USING_FALLBACK_WARNING)
      err = U_ZERO_ERROR;
    ucnv_setToUCallBack(c, toUnicodeReplacement, nullptr, nullptr, nullptr, &err);
    ucnv_setFromUCallBack(c, fromUnicodeReplacement, nullptr, nullptr, nullptr, &err);
    ucnv_setSubstChars(c, "?", 1, &err);
    // A converter without the two callbacks would not count its replacements, so it is closed and
    // the next name gets its turn.
    if (U_FAILURE(err)) {
      ucnv_close(c);
      continue;
    }
    return c;
  }
  return nullptr;
}

// Owns the converters of one thread. As a thread_local object it is destroyed when the thread
// ends, and that closes them.
struct ConverterCache {
  std::map<uint32_t, UConverter*> Open;
  ~ConverterCache() {
    for (auto& [cp, c] : Open)
      if (c) ucnv_close(c);
  }
};

// Converters are not thread-safe, so each thread keeps its own, opened on first use.
UConverter* converter(uint32_t cp) {
  const CodePageEntry* e = findCodePage(cp);
  if (!e) return nullptr;
  // Only numbers found in the table get this far, which bounds the size of the cache.
  thread_local ConverterCache cache;
  auto it = cache.Open.find(cp);
  if (it != cache.Open.end()) return it->second;
  UConverter* c = openConverter(*e);
  // Only successes are remembered; a code page whose converter does not open is tried afresh at
  // the next call.
  if (c) cache.Open.emplace(cp, c);
  return c;
}

// While these are null, ICU converts code page 1252 too. The buffer functions look only at the
// pointer for their own direction, while TzvplIcuStreamCodec wants both.
std::atomic<TzvplWin1252Decode> gDecode1252{nullptr};
std::atomic<TzvplWin1252Encode> gEncode1252{nullptr};

} // namespace

TzvplIcuStatus zvplIcuMaxCharSize(uint32_t codePage, int32_t& size) {
  size = 0;
  UConverter* c = converter(codePage);
  if (c == nullptr) return TzvplIcuStatus::Unsupported;
  // The size is counted in bytes per UTF-16 unit, not per character: UTF-8 gives 3, because a
  // character of four bytes takes up two units. Unlike the conversions, this function leaves errno
  // alone.
  size = ucnv_getMaxCharSize(c);
  return size > 0 ? TzvplIcuStatus::Ok : TzvplIcuStatus::Failed;
}

// ---------------------------------------------------------------------------------------------------------------
// Locales

std::string zvplIcuLocaleName(uint32_t lcid) {
  // The invariant locale and an unknown LCID both end up as an empty text here;
  // zvplIcuIsKnownLocale tells them apart.
  const char* n = icuLocaleOf(lcid);
  return n ? std::string(n) : std::string();
}

bool zvplIcuIsKnownLocale(uint32_t lcid) {
  return icuLocaleOf(lcid) != nullptr;
}

namespace {

// The buffers start as zeros and parse offers ICU one byte less than their size, so each text ends
// in a zero even when ICU fills all it was given.
struct ParsedLocale {
  char Lang[16] = {}, Script[16] = {}, Country[16] = {}, Collation[32] = {};
};

ParsedLocale parse(const char* id) {
  ParsedLocale p;
  UErrorCode err = U_ZERO_ERROR;
  uloc_getLanguage(id, p.Lang, sizeof p.Lang - 1, &err);
  // Reset before every call, since a failure left over from one part would make ICU skip the next
  // ones.
  err = U_ZERO_ERROR;
  uloc_getScript(id, p.Script, sizeof p.Script - 1, &err);
  err = U_ZERO_ERROR;
  uloc_getCountry(id, p.Country, sizeof p.Country - 1, &err);
  err = U_ZERO_ERROR;
  uloc_getKeywordValue(id, "collation", p.Collation, sizeof p.Collation - 1, &err);
  // On a failure the buffer may hold part of a value, which must not be taken for a collation when
  // rows are compared.
  if (U_FAILURE(err)) p.Collation[0] = 0;
  return p;
}

} // namespace

// Cleans the name, lets ICU complete it, then walks the table for a row with the same language,
// country, script and collation. "de_DE.UTF-8@euro" becomes "de_DE" and gives 0x0407. A language
// found without its country falls back to a main row: "en_XX" gives 0x0409. The answer is 0 when
// nothing fits.
uint32_t zvplIcuLcidFromLocaleName(std::string_view name) {
  std::string n(name.substr(0, 200));
  // A POSIX name may carry a character set and a modifier: "de_DE.UTF-8@euro". Both are dropped.
  n = n.substr(0, n.find_first_of(".@") == std::string::npos ? n.size() : n.find_first_of(".@"));
  if (n == "C" || n == "POSIX") return zvplLocaleEnUS;
  // Collation keywords are kept from the original name ("de_DE@collation=phonebook").
  const size_t at = name.find('@');
  // An "@" part is put back only when it names a collation, so "@euro" stays dropped. The copy is
  // limited to 100 characters, as the name itself was to 200.
  if (at != std::string_view::npos && name.find("collation=", at) != std::string_view::npos)
    n += std::string(name.substr(at, std::min<size_t>(name.size() - at, 100)));
  // Accepts the hyphenated form as well: "en-US" becomes "en_US".
  std::replace(n.begin(), n.end(), '-', '_');
  if (n.empty()) return 0;
  char likely[ULOC_FULLNAME_CAPACITY] = {};
  UErrorCode err = U_ZERO_ERROR;
  // Fills in what the name leaves open: "de" becomes "de_Latn_DE", and "zh_TW" gains the script
  // "Hant" that the Chinese rows are told apart by. If this fails, the name is used as it was
  // given.
  uloc_addLikelySubtags(n.c_str(), likely, sizeof likely - 1, &err);
  const ParsedLocale want = parse(n.c_str());
  const ParsedLocale full = U_SUCCESS(err) ? parse(likely) : want;
  if (!want.Lang[0]) return 0;
  uint32_t byLanguage = 0;
  for (const auto& e : kLocales) {
    const ParsedLocale have = parse(e.Icu);
    if (std::strcmp(have.Lang, want.Lang) != 0) continue;
    // Remembers the first row that can stand for the language when no full match turns up. It
    // needs the same collation, no sort id and, as a rule, sublanguage 1: 0x0409 >> 10 is 1, while
    // 0x0809 gives 2.
    if (!byLanguage && std::strcmp(have.Collation, want.Collation) == 0 && (e.Lcid >> 16) == 0 &&
        (((e.Lcid >> 10) & 0x3F) == 1 || (have.Script[0] && std::strcmp(have.Script, full.Script) == 0 &&
                                          std::strcmp(have.Country, full.Country) == 0)))
      byLanguage = e.Lcid;
    // A country given in the name wins; otherwise the likely one is used, so "de" is matched as if
    // it were "de_DE".
    const char* country = want.Country[0] ? want.Country : full.Country;
    if (std::strcmp(have.Country, country) != 0) continue;
    // The script counts only for rows that name one. "de" is completed with "Latn", but the German
    // rows have no script and would all be lost to a strict comparison.
    if (have.Script[0] && std::strcmp(have.Script, full.Script) != 0) continue;
    // Needed in both directions: "de_DE" must not end at the phonebook order 0x10407, and
    // "de_DE@collation=phonebook" must pass over 0x0407 to reach it.
    if (std::strcmp(have.Collation, want.Collation) != 0) continue;
    if (e.Lcid == 0x040A && !want.Collation[0]) continue;
    return e.Lcid;
  }
  return byLanguage;
}

const std::vector<uint32_t>& zvplIcuSupportedLocales() {
  // Built once, on the first call, by opening and closing a collator for each row; the language
  // makes other threads wait meanwhile. A locale that ICU opens by falling back to a parent gives
  // only a warning and is counted as supported.
  static const std::vector<uint32_t> list = [] {
    std::vector<uint32_t> r;
    for (const auto& e : kLocales) {
      UErrorCode err = U_ZERO_ERROR;
      UCollator* c = ucol_open(e.Icu, &err);
      if (U_SUCCESS(err)) r.push_back(e.Lcid);
      if (c) ucol_close(c);
    }
    // The table does not deliver the order by itself: 0x10437 stands before 0x1040E there.
    std::sort(r.begin(), r.end());
    return r;
  }();
  return list;
}

std::u16string zvplIcuLanguageName(uint32_t lcid) {
  const char* n = icuLocaleOf(lcid);
  if (!n) return {};
  char base[ULOC_FULLNAME_CAPACITY] = {};
  UErrorCode err = U_ZERO_ERROR;
  // The keywords are cut off first, so that 0x10407 gets the same language name as 0x0407. Its
  // sort order is named by zvplIcuSortName.
  uloc_getBaseName(n, base, sizeof base - 1, &err);
  if (U_FAILURE(err)) return {};
  UChar buf[256];
  const int32_t len = uloc_getDisplayName(base, "en", buf, 256, &err);
  // ICU reports the full length of the name, which is therefore kept within the buffer before it
  // is used as a count.
  return U_SUCCESS(err) ? toU16(buf, std::min(len, 256)) : std::u16string();
}

// An unknown LCID gives an empty text, a locale without a collation keyword "Default". For the
// others ICU's English name of the keyword's value is taken, and when ICU has none the bare value
// itself, such as "stroke".
std::u16string zvplIcuSortName(uint32_t lcid) {
  const char* n = icuLocaleOf(lcid);
  if (!n) return {};
  char value[64] = {};
  UErrorCode err = U_ZERO_ERROR;
  uloc_getKeywordValue(n, "collation", value, sizeof value - 1, &err);
  if (U_FAILURE(err) || !value[0]) return u"Default";
  UChar buf[128];
  err = U_ZERO_ERROR;
  const int32_t len = uloc_getDisplayKeywordValue(n, "collation", "en", buf, 128, &err);
  return U_SUCCESS(err) && len > 0 ? toU16(buf, std::min(len, 128)) : asciiToU16(value);
}

// Three kinds of answer besides an ordinary code page: -1 for an unknown LCID, 0 for a locale that
// has only Unicode, and 1252 for the invariant locale, which has no row of its own.
int32_t zvplIcuAnsiCodePage(uint32_t lcid) {
  if (lcid == zvplLocaleInvariant) return 1252;
  const LocaleEntry* e = findLocale(lcid);
  return e ? e->AnsiCodePage : -1;
}

uint32_t zvplIcuSystemDefaultLocale() {
  // An installed source is asked at every call, so its answer may change. The value from the
  // environment is worked out once and kept for the life of the process.
  if (const TzvplIcuLocaleSource source = gLocaleSource.load(std::memory_order_acquire)) return source();
  static const uint32_t fromEnvironment = [] {
    const uint32_t lcid = zvplIcuLcidFromLocaleName(uloc_getDefault());
    // A default locale that matches no row becomes US English, so callers do not get 0 from this
    // path.
    return lcid ? lcid : zvplLocaleEnUS;
  }();
  return fromEnvironment;
}

bool zvplIcuSystemLocaleIsPosix() {
  // An installed source stands in for the environment, whose POSIX setting then no longer counts.
  if (gLocaleSource.load(std::memory_order_acquire)) return false;
  const std::string_view id = uloc_getDefault();
  return id == "en_US_POSIX" || id == "c" || id == "C" || id == "POSIX" || id.empty();
}

// Passing null goes back to the environment's locale, including a value already kept by
// zvplIcuSystemDefaultLocale.
void zvplIcuSetSystemLocaleSource(TzvplIcuLocaleSource source) {
  gLocaleSource.store(source, std::memory_order_release);
}

// ---------------------------------------------------------------------------------------------------------------
// Collation

const TzvplIcuCollator* zvplIcuCollator(uint32_t lcid, uint32_t flags) {
  // Flag bits outside the mask are refused rather than ignored. Otherwise a caller would get an
  // order other than the one asked for, and each odd combination would add a collator that stays
  // in the map.
  const char* n = icuLocaleOf(lcid);
  if (!n || (flags & ~zvplCompareFlagsMask) != 0) {
    errno = EINVAL;
    return nullptr;
  }
  // The LCID fills the upper half and the flags the lower, so two different requests cannot share
  // a key: 0x0409 without flags is 0x0000040900000000.
  const uint64_t key = (static_cast<uint64_t>(lcid) << 32) | flags;
  // Held while the collator is built as well, so that two threads asking for the same key get the
  // same object. The price is that other lookups wait while a new collator is opened.
  std::lock_guard<std::mutex> guard(gCollatorLock);
  auto& map = collators();
  auto it = map.find(key);
  if (it != map.end()) return it->second.get();
  UErrorCode err = U_ZERO_ERROR;
  UCollator* c = ucol_open(n, &err);
  // A collator enters the map only after it is fully configured, because it is shared from then on
  // and must not change. A failed one is closed and not remembered, so a later call tries again.
  if (U_FAILURE(err) || !configure(c, flags)) {
    if (c) ucol_close(c);
    errno = EIO;
    return nullptr;
  }
  auto& slot = map[key];
  slot = std::make_unique<TzvplIcuCollator>(c);
  return slot.get();
}

// The collator must not be null. Lengths are handed to ICU as int32_t, so each text has to stay
// within INT32_MAX units. The result is reduced to -1, 0 or 1.
int zvplIcuCompare(const TzvplIcuCollator* collator, const char16_t* a, size_t aLength, const char16_t* b,
                   size_t bLength) {
  // ucol_strcoll only reads a configured collator, so one instance serves every thread.
  const UCollationResult r =
      ucol_strcoll(collator->Handle.get(), reinterpret_cast<const UChar*>(a), static_cast<int32_t>(aLength),
                   reinterpret_cast<const UChar*>(b), static_cast<int32_t>(bLength));
  return r == UCOL_LESS ? -1 : (r == UCOL_GREATER ? 1 : 0);
}

// Answers the size of the whole key, including its closing zero byte, even when that exceeds
// capacity; the caller must then come back with a larger buffer. 0 means failure. Comparing two
// keys of one collator byte by byte gives the same order as zvplIcuCompare.
size_t zvplIcuSortKey(const TzvplIcuCollator* collator, const char16_t* text, size_t length, uint8_t* dest,
                      size_t capacity) {
  const int32_t n =
      ucol_getSortKey(collator->Handle.get(), reinterpret_cast<const UChar*>(text), static_cast<int32_t>(length), dest,
                      static_cast<int32_t>(capacity));
  return n > 0 ? static_cast<size_t>(n) : 0;
}

bool zvplIcuCollationVersion(uint32_t lcid, TzvplIcuCollationVersion& version) {
  // Cleared first, so that a caller who overlooks a false answer does not go on with old values.
  version = TzvplIcuCollationVersion{};
  // Taken from the collator without flags: the version describes the locale's data and rules, not
  // a particular set of comparison flags.
  const TzvplIcuCollator* c = zvplIcuCollator(lcid, 0);
  if (!c) return false;
  UVersionInfo v;
  ucol_getVersion(c->Handle.get(), v);
  // The override replaces the collator version alone; the UCA version and the digest of the rules
  // below still come from ICU.
  if (const auto* o = gVersionOverride.load(std::memory_order_acquire)) std::memcpy(v, *o, 4);
  std::memcpy(version.CollatorVersion, v, 4);
  ucol_getUCAVersion(c->Handle.get(), v);
  std::memcpy(version.UcaVersion, v, 4);
  int32_t len = 0;
  const UChar* rules = ucol_getRules(c->Handle.get(), &len);
  // The digest covers the locale's tailoring, so a change in the rules shows even where the
  // version numbers stay the same. A locale without rules of its own has length 0 and gets the
  // digest of an empty text.
  digest(rules, len, version.RulesDigest);
  return true;
}

void zvplIcuSetCollatorVersionOverride(const uint8_t (*version)[4]) {
  gVersionOverride.store(version, std::memory_order_release);
}

// ---------------------------------------------------------------------------------------------------------------
// Code pages

bool zvplIcuIsCodePageSupported(uint32_t codePage) {
  // The bisection relies on the list having the ascending order of kCodePages.
  const auto& list = zvplIcuSupportedCodePages();
  return std::binary_search(list.begin(), list.end(), codePage);
}

const std::vector<uint32_t>& zvplIcuSupportedCodePages() {
  static const std::vector<uint32_t> list = [] {
    std::vector<uint32_t> r;
    for (const auto& e : kCodePages) {
      // A row in the table is not enough: the page counts as supported only if the ICU at hand
      // opens a converter for it. The trial converter is closed at once and does not go into the
      // thread's cache.
      if (UConverter* c = openConverter(e)) {
        ucnv_close(c);
        r.push_back(e.CodePage);
      }
    }
    return r;
  }();
  return list;
}

std::u16string zvplIcuCodePageName(uint32_t codePage) {
  // Reads the table only, so a code page may have a name here and still be missing from
  // zvplIcuSupportedCodePages.
  const CodePageEntry* e = findCodePage(codePage);
  return e ? std::u16string(e->Name) : std::u16string();
}

// The count belongs to the calling thread and has to be read before that thread converts again.
size_t zvplIcuLastReplacedCount() noexcept { return tReplaced; }

void zvplIcuSetWin1252Codec(TzvplWin1252Decode decode, TzvplWin1252Encode encode) {
  // The two pointers are stored one after the other, so another thread may for a moment see only
  // the first of them. Installing the codec before conversions begin avoids that.
  gDecode1252.store(decode, std::memory_order_release);
  gEncode1252.store(encode, std::memory_order_release);
}

// Called with a null dest and capacity 0 it only measures: needed receives the number of units and
// the status is Ok. If a buffer is too small, needed still holds the full size, so the caller can
// enlarge it and repeat the call.
TzvplIcuStatus zvplIcuToUtf16(uint32_t codePage, const char* source, size_t length, char16_t* dest, size_t capacity,
                              size_t& needed) {
  needed = 0;
  tReplaced = 0;
  // ICU counts in int32_t; larger values would change in the casts further down.
  if (length > static_cast<size_t>(INT32_MAX) || capacity > static_cast<size_t>(INT32_MAX))
    return fail(TzvplIcuStatus::Unsupported);
  // An empty text needs no converter, but an unknown code page is still reported. Only the table
  // is asked here, not ICU.
  if (length == 0) return findCodePage(codePage) ? TzvplIcuStatus::Ok : fail(TzvplIcuStatus::Unsupported);
  if (codePage == zvplCodePageWin1252) {
    if (const TzvplWin1252Decode decode = gDecode1252.load(std::memory_order_acquire)) {
      // The codec always decodes the whole text, even when only the size is wanted, so measuring
      // costs as much as converting.
      const std::u16string text = decode(std::string(source, length));
      needed = text.size();
      tReplaced = countOf(text.data(), text.size(), 0xFFFD);
      // Without a buffer only the needed size is asked for; a capacity without a buffer is a caller error.
      if (dest == nullptr) return capacity == 0 ? TzvplIcuStatus::Ok : fail(TzvplIcuStatus::Failed);
      // A short buffer receives as many units as fit before the error is answered; needed counts
      // units, hence the factor for the bytes.
      std::memcpy(dest, text.data(), std::min(capacity, needed) * sizeof(char16_t));
      return needed > capacity ? fail(TzvplIcuStatus::BufferTooSmall) : TzvplIcuStatus::Ok;
    }
  }
  UConverter* c = converter(codePage);
  if (!c) return fail(TzvplIcuStatus::Unsupported);
  UErrorCode err = U_ZERO_ERROR;
  const int32_t n = ucnv_toUChars(c, reinterpret_cast<UChar*>(dest), static_cast<int32_t>(capacity), source,
                                  static_cast<int32_t>(length), &err);
  // The converter stays in the thread's cache, so no shift state or half-read character may be
  // left for the next text.
  ucnv_reset(c);
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    needed = static_cast<size_t>(n);
    // ICU reports an overflow for a mere size query too. That case is what the caller asked for
    // and is answered as Ok.
    return dest == nullptr && capacity == 0 ? TzvplIcuStatus::Ok : fail(TzvplIcuStatus::BufferTooSmall);
  }
  if (U_FAILURE(err)) return fail(TzvplIcuStatus::Failed);
  // A text that fills the buffer exactly ends up here: ICU only warns that there was no room for a
  // closing zero, and this function does not promise one.
  needed = static_cast<size_t>(n);
  return TzvplIcuStatus::Ok;
}

// The counterpart of the conversion above, with the same rules for measuring and for short
// buffers; here needed counts bytes.
TzvplIcuStatus zvplIcuFromUtf16(uint32_t codePage, const char16_t* source, size_t length, char* dest, size_t capacity,
                                size_t& needed) {
  needed = 0;
  tReplaced = 0;
  if (length > static_cast<size_t>(INT32_MAX) || capacity > static_cast<size_t>(INT32_MAX))
    return fail(TzvplIcuStatus::Unsupported);
  if (length == 0) return findCodePage(codePage) ? TzvplIcuStatus::Ok : fail(TzvplIcuStatus::Unsupported);
  if (codePage == zvplCodePageWin1252) {
    if (const TzvplWin1252Encode encode = gEncode1252.load(std::memory_order_acquire)) {
      const std::string bytes = encode(std::u16string(source, length));
      needed = bytes.size();
      // One byte per unit: every "?" beyond those of the text is a replacement.
      const auto marks = static_cast<size_t>(std::count(bytes.begin(), bytes.end(), '?'));
      const size_t own = countOf(source, length, u'?');
      tReplaced = marks > own ? marks - own : 0;
      // Without a buffer only the needed size is asked for; a capacity without a buffer is a caller error.
      if (dest == nullptr) return capacity == 0 ? TzvplIcuStatus::Ok : fail(TzvplIcuStatus::Failed);
      // The bytes that fit are delivered even when the answer is BufferTooSmall.
      std::memcpy(dest, bytes.data(), std::min(capacity, needed));
      return needed > capacity ? fail(TzvplIcuStatus::BufferTooSmall) : TzvplIcuStatus::Ok;
    }
  }
  UConverter* c = converter(codePage);
  if (!c) return fail(TzvplIcuStatus::Unsupported);
  UErrorCode err = U_ZERO_ERROR;
  const int32_t n = ucnv_fromUChars(c, dest, static_cast<int32_t>(capacity), reinterpret_cast<const UChar*>(source),
                                    static_cast<int32_t>(length), &err);
  // Returns the cached converter to its initial state, which matters for code pages with shift
  // sequences such as 50220.
  ucnv_reset(c);
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    needed = static_cast<size_t>(n);
    return dest == nullptr && capacity == 0 ? TzvplIcuStatus::Ok : fail(TzvplIcuStatus::BufferTooSmall);
  }
  if (U_FAILURE(err)) return fail(TzvplIcuStatus::Failed);
  needed = static_cast<size_t>(n);
  return TzvplIcuStatus::Ok;
}

TzvplIcuStatus zvplIcuToUtf16(uint32_t codePage, std::string_view source, std::u16string& dest) {
  dest.clear();
  // An empty source succeeds here without a look at the code page, so this overload does not tell
  // whether the page is known.
  if (source.empty()) return TzvplIcuStatus::Ok;
  size_t needed = 0;
  TzvplIcuStatus s = zvplIcuToUtf16(codePage, source.data(), source.size(), nullptr, 0, needed);
  if (s != TzvplIcuStatus::Ok) return s;
  // Exactly the measured size is enough, since the buffer function wants no room for a closing
  // zero.
  dest.resize(needed);
  // The second run starts the replacement count afresh, so zvplIcuLastReplacedCount does not count
  // the measuring run as well.
  s = zvplIcuToUtf16(codePage, source.data(), source.size(), dest.data(), dest.size(), needed);
  if (s != TzvplIcuStatus::Ok) dest.clear();
  return s;
}

TzvplIcuStatus zvplIcuFromUtf16(uint32_t codePage, std::u16string_view source, std::string& dest) {
  dest.clear();
  if (source.empty()) return TzvplIcuStatus::Ok;
  size_t needed = 0;
  // Measures first and converts second, as in the other direction; dest is left empty on every
  // failure.
  TzvplIcuStatus s = zvplIcuFromUtf16(codePage, source.data(), source.size(), nullptr, 0, needed);
  if (s != TzvplIcuStatus::Ok) return s;
  dest.resize(needed);
  s = zvplIcuFromUtf16(codePage, source.data(), source.size(), dest.data(), dest.size(), needed);
  if (s != TzvplIcuStatus::Ok) dest.clear();
  return s;
}

// ---------------------------------------------------------------------------------------------------------------
// Chunked conversion

TzvplIcuStreamCodec::TzvplIcuStreamCodec(uint32_t codePage) {
  const CodePageEntry* e = findCodePage(codePage);
  // An unknown code page leaves the object without converters. A constructor cannot answer a
  // status, so the caller has to ask Supported.
  if (e == nullptr) return;
  // One flag covers both directions, so a codec with only one of its functions installed is not
  // used and ICU takes over.
  if (codePage == zvplCodePageWin1252 && gDecode1252.load() != nullptr && gEncode1252.load() != nullptr) {
    fWin1252 = true;
    return;
  }
  // These are the object's own converters and not the thread's cached ones: they carry state from
  // chunk to chunk, which any other conversion on the thread would reset. Each direction has its
  // own, so reading and writing can alternate.
  fToUnicode = openConverter(*e);
  fFromUnicode = openConverter(*e);
}

TzvplIcuStreamCodec::~TzvplIcuStreamCodec() {
  if (fToUnicode != nullptr) ucnv_close(static_cast<UConverter*>(fToUnicode));
  if (fFromUnicode != nullptr) ucnv_close(static_cast<UConverter*>(fFromUnicode));
}

bool TzvplIcuStreamCodec::Supported() const noexcept {
  // A converter for one direction alone does not count as support.
  return fWin1252 || (fToUnicode != nullptr && fFromUnicode != nullptr);
}

// Appends to dest and does not clear it. Without flush the converter keeps an incomplete sequence
// for the next call: in code page 932 the byte 0x82 gives nothing yet, and 0xA0 in the next chunk
// completes U+3042. The last chunk must come with flush, so that a sequence left unfinished is
// reported as a replacement.
TzvplIcuStatus TzvplIcuStreamCodec::ToUtf16(const char* source, size_t length, bool flush, std::u16string& dest) {
  if (!Supported()) return TzvplIcuStatus::Unsupported;
  if (fWin1252) {
    // Each byte is a character of its own in this code page, so the end of a chunk cannot split
    // one. The function pointer is read again at every call and must therefore stay installed
    // while the object is in use.
    dest += gDecode1252.load()(std::string(source, length));
    return TzvplIcuStatus::Ok;
  }
  auto* c = static_cast<UConverter*>(fToUnicode);
  const char* in = source;
  const char* const inEnd = source + length;
  UChar buffer[4096];
  for (;;) {
    // Each round starts again at the front of the buffer, while the source pointer is moved on by
    // ICU. An overflow only means that the buffer was full, and the next round carries on from
    // there.
    UChar* out = buffer;
    UErrorCode err = U_ZERO_ERROR;
    ucnv_toUnicode(c, &out, buffer + 4096, &in, inEnd, nullptr, flush, &err);
    dest.append(reinterpret_cast<const char16_t*>(buffer), static_cast<size_t>(out - buffer));
    if (err == U_BUFFER_OVERFLOW_ERROR) continue;
    if (U_FAILURE(err)) {
      // Gets the converter ready for new input. What was converted before the failure has already
      // been appended and stays in dest.
      ucnv_resetToUnicode(c);
      return TzvplIcuStatus::Failed;
    }
    return TzvplIcuStatus::Ok;
  }
}

TzvplIcuStatus TzvplIcuStreamCodec::FromUtf16(const char16_t* source, size_t length, bool flush, std::string& dest) {
  if (!Supported()) return TzvplIcuStatus::Unsupported;
  if (fWin1252) {
    // A high surrogate held back by the previous call goes in front of the new text.
    std::u16string text = fPendingHigh;
    fPendingHigh.clear();
    text.append(source, length);
    // A surrogate pair split between chunks would reach the encoder as two broken halves. U+1F600
    // arriving as D83D and then DE00 is therefore held after the first chunk and encoded whole
    // with the second. With flush nothing more will come, and a lone half is passed on as it is.
    if (!flush && !text.empty() && text.back() >= 0xD800 && text.back() <= 0xDBFF) {
      fPendingHigh = text.substr(text.size() - 1);
      text.pop_back();
    }
    dest += gEncode1252.load()(text);
    return TzvplIcuStatus::Ok;
  }
  auto* c = static_cast<UConverter*>(fFromUnicode);
  // On the ICU path the converter itself holds back a split surrogate pair, so fPendingHigh is not
  // used here.
  const UChar* in = reinterpret_cast<const UChar*>(source);
  const UChar* const inEnd = in + length;
  char buffer[8192];
  for (;;) {
    char* out = buffer;
    UErrorCode err = U_ZERO_ERROR;
    ucnv_fromUnicode(c, &out, buffer + sizeof buffer, &in, inEnd, nullptr, flush, &err);
    dest.append(buffer, static_cast<size_t>(out - buffer));
    if (err == U_BUFFER_OVERFLOW_ERROR) continue;
    if (U_FAILURE(err)) {
      // Only this direction's converter is reset, and bytes already appended remain in dest.
      ucnv_resetFromUnicode(c);
      return TzvplIcuStatus::Failed;
    }
    return TzvplIcuStatus::Ok;
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Case mapping and normalisation

namespace {

using CaseFunction = int32_t (*)(UChar*, int32_t, const UChar*, int32_t, const char*, UErrorCode*);

// Runs one of ICU's two case functions under the rules of the locale. The source must not be a
// view into dest, which is emptied before the source is read.
TzvplIcuStatus mapCase(CaseFunction f, uint32_t lcid, std::u16string_view source, std::u16string& dest) {
  dest.clear();
  if (source.empty()) return TzvplIcuStatus::Ok;
  // Leaves room for every unit to grow into three without the length leaving int32_t.
  if (source.size() > static_cast<size_t>(INT32_MAX / 3)) return fail(TzvplIcuStatus::Unsupported);
  const char* locale = icuLocaleOf(lcid);
  char base[ULOC_FULLNAME_CAPACITY] = {};
  // Case rules depend on the language, not on the sort order, so keywords are removed. In Turkish
  // (0x041F) "i" becomes U+0130. An unknown LCID is no error here: base stays empty and the root
  // rules apply.
  if (locale) {
    UErrorCode e = U_ZERO_ERROR;
    uloc_getBaseName(locale, base, sizeof base - 1, &e);
  }
  // Case mapping can grow the text (German sharp s to "SS"); retry once with the reported size.
  dest.resize(source.size());
  UErrorCode err = U_ZERO_ERROR;
  const auto* src = reinterpret_cast<const UChar*>(source.data());
  int32_t n = f(reinterpret_cast<UChar*>(dest.data()), static_cast<int32_t>(dest.size()), src,
                static_cast<int32_t>(source.size()), base, &err);
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    // "straße" has 6 units, but its upper case "STRASSE" needs 7: the first call reports 7 and the
    // second fills them. The error code has to be cleared in between, or ICU would do nothing.
    dest.resize(static_cast<size_t>(n));
    err = U_ZERO_ERROR;
    n = f(reinterpret_cast<UChar*>(dest.data()), static_cast<int32_t>(dest.size()), src,
          static_cast<int32_t>(source.size()), base, &err);
  }
  if (U_FAILURE(err)) {
    dest.clear();
    return fail(TzvplIcuStatus::Failed);
  }
  // The result can also be shorter than the source, so the surplus is cut off.
  dest.resize(static_cast<size_t>(n));
  return TzvplIcuStatus::Ok;
}

} // namespace

TzvplIcuStatus zvplIcuToUpper(uint32_t lcid, std::u16string_view source, std::u16string& dest) {
  return mapCase(u_strToUpper, lcid, source, dest);
}

TzvplIcuStatus zvplIcuToLower(uint32_t lcid, std::u16string_view source, std::u16string& dest) {
  return mapCase(u_strToLower, lcid, source, dest);
}

// Uses the full mapping when the length stays the same and otherwise maps character by character.
// U+0130 shows the need: in English its full lower case takes two units, for which there is no
// room, while the simple mapping gives a plain "i".
void zvplIcuToLowerInPlace(uint32_t lcid, char16_t* text, size_t length) {
  if (length == 0) return;
  std::u16string lower;
  if (zvplIcuToLower(lcid, std::u16string_view(text, length), lower) == TzvplIcuStatus::Ok && lower.size() == length) {
    std::memcpy(text, lower.data(), length * sizeof(char16_t));
    return;
  }
  // Simple mapping keeps every code point's length (a supplementary character maps within its plane).
  for (size_t i = 0; i < length;) {
    UChar32 c = text[i];
    size_t units = 1;
    // A proper pair is joined to one code point first. A surrogate without its partner is handled
    // as a single unit, which has no lower case and stays as it is.
    if (U16_IS_LEAD(c) && i + 1 < length && U16_IS_TRAIL(text[i + 1])) {
      c = U16_GET_SUPPLEMENTARY(c, text[i + 1]);
      units = 2;
    }
    const UChar32 l = u_tolower(c);
    // Writes only when the result takes as many units as the original; any other character is left
    // unchanged, so the positions behind it do not move.
    if (units == 1 && l <= 0xFFFF) {
      text[i] = static_cast<char16_t>(l);
    } else if (units == 2 && l > 0xFFFF) {
      text[i] = U16_LEAD(l);
      text[i + 1] = U16_TRAIL(l);
    }
    i += units;
  }
}

TzvplIcuStatus zvplIcuNormalize(bool compose, std::u16string_view source, std::u16string& dest) {
  dest.clear();
  if (source.empty()) return TzvplIcuStatus::Ok;
  // A quarter of the range keeps the first guess below, twice the length plus 4, within int32_t.
  if (source.size() > static_cast<size_t>(INT32_MAX / 4)) return fail(TzvplIcuStatus::Unsupported);
  UErrorCode err = U_ZERO_ERROR;
  // ICU owns these shared instances; they must not be closed.
  const UNormalizer2* norm = compose ? unorm2_getNFCInstance(&err) : unorm2_getNFDInstance(&err);
  if (U_FAILURE(err)) return fail(TzvplIcuStatus::Failed);
  const auto* src = reinterpret_cast<const UChar*>(source.data());
  const auto srcLen = static_cast<int32_t>(source.size());
  // Decomposing commonly turns one unit into two, as "é" into "e" and an accent, so most texts fit
  // at the first try: 10 units get room for 24. Longer results report their size and are run once
  // more.
  dest.resize(source.size() * 2 + 4);
  int32_t n = unorm2_normalize(norm, src, srcLen, reinterpret_cast<UChar*>(dest.data()),
                               static_cast<int32_t>(dest.size()), &err);
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    dest.resize(static_cast<size_t>(n));
    err = U_ZERO_ERROR;
    n = unorm2_normalize(norm, src, srcLen, reinterpret_cast<UChar*>(dest.data()), static_cast<int32_t>(dest.size()),
                         &err);
  }
  if (U_FAILURE(err)) {
    dest.clear();
    return fail(TzvplIcuStatus::Failed);
  }
  dest.resize(static_cast<size_t>(n));
  return TzvplIcuStatus::Ok;
}

// ---------------------------------------------------------------------------------------------------------------
// Locale formats

namespace {

// Only ASCII letters are fields in an ICU pattern; anything else outside quotes is literal text.
bool isPatternLetter(UChar c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

// An ICU date/time pattern in the platform's tokens. The separator characters become "/" and ":" so that the
// settings' separators apply (the date separator only in the short date, where it separates the numbers; a long
// date keeps its own punctuation); letters ICU has and the platform has not (era, zone, ...) are dropped; the
// narrow and no-break spaces of ICU's patterns become plain blanks.
std::u16string convertPattern(const std::u16string& p, char16_t dateSep, char16_t timeSep) {
  std::u16string r;
  size_t i = 0;
  while (i < p.size()) {
    const char16_t c = p[i];
    if (c == u'\'') {
      // Quoted literal ('' is a single quote).
      size_t j = i + 1;
      std::u16string lit;
      // Two quotes in a row outside a literal stand for one apostrophe and not for an empty
      // literal.
      if (j < p.size() && p[j] == u'\'') {
        lit = u"'";
        j++;
      } else {
        while (j < p.size()) {
          if (p[j] == u'\'') {
            // Inside a literal a doubled quote is an apostrophe too and must not end it.
            if (j + 1 < p.size() && p[j + 1] == u'\'') {
              lit.push_back(u'\'');
              j += 2;
              continue;
            }
            j++;
            break;
          }
          lit.push_back(p[j++]);
        }
      }
      // The platform's patterns quote with double quotes: "d 'de' MMMM" becomes d "de" mmmm. An
      // unclosed literal runs to the end of the pattern.
      if (!lit.empty()) r += u"\"" + lit + u"\"";
      i = j;
      continue;
    }
    // A date separator turns into the placeholder, so "dd.MM.yy" with "." gives "dd/mm/yy". A "/"
    // or ":" that is not the separator in use has to be quoted, or it would later be replaced by
    // the settings' separator. A double quote is enclosed in single quotes for the same reason.
    if (!isPatternLetter(c)) {
      if (c == 0x202F || c == 0x00A0)
        r.push_back(u' ');
      else if (c == dateSep && c != u' ')
        r.push_back(u'/');
      else if (c == timeSep && c != u' ')
        r.push_back(u':');
      else if (c == u'/' || c == u':')
        r += std::u16string(u"\"") + c + u"\"";
      else if (c == u'"')
        r += u"'\"'";
      else
        r.push_back(c);
      i++;
      continue;
    }
    // The number of equal letters in a row decides between the short and the long form of a field.
    size_t n = 1;
    while (i + n < p.size() && p[i + n] == c)
      n++;
    i += n;
    switch (c) {
    case u'y':
    case u'Y':
    case u'u':
      // Only exactly two letters mean a two-digit year; ICU's single "y" stands for the full year
      // and becomes "yyyy".
      r += n == 2 ? u"yy" : u"yyyy";
      break;
    case u'M':
    case u'L':
      // Months take "m" in the platform's tokens, so ICU's minutes have to become "n" further
      // down; mixing them up would show a month in the time.
      r += n == 1 ? u"m" : (n == 2 ? u"mm" : (n == 3 ? u"mmm" : u"mmmm"));
      break;
    case u'd':
      r += n == 1 ? u"d" : u"dd";
      break;
    case u'E':
    case u'c':
    case u'e':
      // One to three letters give the short day name, four or more the long one.
      r += n >= 4 ? u"dddd" : u"ddd";
      break;
    case u'H':
    case u'h':
    case u'k':
    case u'K':
      // All of ICU's hour letters, for 12 and for 24 hours, become the same token. Only "ampm",
      // written for a day-period field, keeps the two clocks apart.
      r += n == 1 ? u"h" : u"hh";
      break;
    case u'm':
      r += n == 1 ? u"n" : u"nn";
      break;
    case u's':
      r += n == 1 ? u"s" : u"ss";
      break;
    case u'a':
    case u'b':
    case u'B':
      r += u"ampm";
      break;
    default:
      break; // era, zone, week and the like
    }
  }
  // Dropped tokens can leave separators at either end ("d/m/yyyy G" -> trailing blank).
  while (!r.empty() && (r.back() == u' ' || r.back() == u','))
    r.pop_back();
  while (!r.empty() && (r.front() == u' ' || r.front() == u','))
    r.erase(r.begin());
  return r;
}

// One of the two styles is UDAT_NONE, which yields the pattern of the other part alone. The time
// zone is fixed because it has no influence on a pattern. A failure gives an empty pattern.
std::u16string datePattern(const char* locale, UDateFormatStyle timeStyle, UDateFormatStyle dateStyle) {
  UErrorCode err = U_ZERO_ERROR;
  UDateFormat* f = udat_open(timeStyle, dateStyle, locale, u"UTC", -1, nullptr, -1, &err);
  if (U_FAILURE(err)) return {};
  UChar buf[256];
  const int32_t n = udat_toPattern(f, false, buf, 256, &err);
  udat_close(f);
  return U_SUCCESS(err) ? toU16(buf, std::min(n, 256)) : std::u16string();
}

// A symbol that cannot be read becomes an empty text, so one missing name does not spoil the rest.
std::u16string symbol(const UDateFormat* f, UDateFormatSymbolType type, int32_t index) {
  UChar buf[128];
  UErrorCode err = U_ZERO_ERROR;
  const int32_t n = udat_getSymbols(f, type, index, buf, 128, &err);
  return U_SUCCESS(err) ? toU16(buf, std::min(n, 128)) : std::u16string();
}

// Answers the first unquoted character behind a field that is neither a blank, a comma nor a
// direction mark: "." for "dd.MM.yy", ":" for "h:mm a". An empty pattern, as datePattern gives on
// failure, leads to the fallback.
char16_t firstSeparator(const std::u16string& pattern, char16_t fallback) {
  bool quoted = false;
  bool seenField = false;
  for (char16_t c : pattern) {
    if (c == u'\'') {
      // A doubled quote switches twice and so leaves the state as it was.
      quoted = !quoted;
      continue;
    }
    if (quoted) continue;
    if (isPatternLetter(c))
      seenField = true;
    else if (seenField && c != u' ' && c != u',' && c != 0x200F && c != 0x200E && c != 0x202F)
      return c;
  }
  return fallback;
}

} // namespace

bool zvplIcuLocaleFormats(uint32_t lcid, TzvplIcuLocaleFormats& formats) {
  const char* id = icuLocaleOf(lcid);
  if (!id) {
    errno = EINVAL;
    return false;
  }
  char locale[ULOC_FULLNAME_CAPACITY] = {};
  UErrorCode err = U_ZERO_ERROR;
  uloc_getBaseName(id, locale, sizeof locale - 1, &err);
  // The invariant locale has an empty id, so ICU's POSIX variant of US English supplies its
  // formats.
  if (lcid == zvplLocaleInvariant) std::strcpy(locale, "en_US_POSIX");
  // Starts from the type's defaults, which remain wherever ICU has no answer below. Only an
  // unknown LCID or a failure to open the decimal format makes the function answer false; missing
  // currency or date data do not.
  formats = TzvplIcuLocaleFormats{};

  // Numbers and currency.
  err = U_ZERO_ERROR;
  UNumberFormat* num = unum_open(UNUM_DECIMAL, nullptr, 0, locale, nullptr, &err);
  if (U_FAILURE(err)) {
    errno = EIO;
    return false;
  }
  UChar buf[256];
  int32_t n = unum_getSymbol(num, UNUM_DECIMAL_SEPARATOR_SYMBOL, buf, 256, &err);
  // The setting holds a single unit, so only the first one of ICU's symbol is taken.
  if (U_SUCCESS(err) && n >= 1) formats.DecimalSeparator = buf[0];
  err = U_ZERO_ERROR;
  n = unum_getSymbol(num, UNUM_GROUPING_SEPARATOR_SYMBOL, buf, 256, &err);
  if (U_SUCCESS(err) && n >= 1) formats.ThousandSeparator = buf[0];
  unum_close(num);
  // Must differ from the decimal separator, or a list such as "1,5;2,5" could not be split again.
  formats.ListSeparator = formats.DecimalSeparator == u',' ? u';' : u',';

  err = U_ZERO_ERROR;
  UNumberFormat* cur = unum_open(UNUM_CURRENCY, nullptr, 0, locale, nullptr, &err);
  if (U_SUCCESS(err)) {
    n = unum_getSymbol(cur, UNUM_CURRENCY_SYMBOL, buf, 256, &err);
    if (U_SUCCESS(err)) formats.CurrencyString = toU16(buf, std::min(n, 256));
    // Kept between 0 and 9, so that a negative answer from ICU does not wrap around in the
    // unsigned byte.
    formats.CurrencyDecimals = static_cast<uint8_t>(std::clamp(unum_getAttribute(cur, UNUM_MAX_FRACTION_DIGITS), 0, 9));
    err = U_ZERO_ERROR;
    n = unum_toPattern(cur, false, buf, 256, &err);
    if (U_SUCCESS(err)) {
      const std::u16string pat = toU16(buf, std::min(n, 256));
      // ICU may add a pattern for negative amounts behind a ";". Only the positive part is
      // examined, and the negative format follows from it.
      const std::u16string positive = pat.substr(0, pat.find(u';'));
      const size_t sym = positive.find(u'\u00A4');
      const size_t digit = positive.find_first_of(u"#0");
      if (sym != std::u16string::npos && digit != std::u16string::npos) {
        // In "¤#,##0.00" the symbol is at 0 and the first digit at 1: it stands before, nothing
        // lies between, and the format is 0. In "#,##0.00 ¤" it stands behind the last digit at 7
        // with a blank between, which gives 1 + 2 = 3.
        const bool before = sym < digit;
        const std::u16string between =
            before ? positive.substr(sym + 1, digit - sym - 1)
                   : positive.substr(positive.find_last_of(u"#0") + 1, sym - positive.find_last_of(u"#0") - 1);
        const bool spaced = between.find_first_of(u" \u00A0\u202F") != std::u16string::npos;
        formats.CurrencyFormat = static_cast<uint8_t>((before ? 0 : 1) + (spaced ? 2 : 0));
        static constexpr uint8_t kNeg[4] = {1, 5, 9, 8};
        // The positive format is between 0 and 3 and serves as the index, so format 3 is paired
        // with 8.
        formats.NegCurrFormat = kNeg[formats.CurrencyFormat];
      }
    }
    unum_close(cur);
  }

  // Dates and times.
  const std::u16string shortDate = datePattern(locale, UDAT_NONE, UDAT_SHORT);
  const std::u16string longDate = datePattern(locale, UDAT_NONE, UDAT_FULL);
  const std::u16string shortTime = datePattern(locale, UDAT_SHORT, UDAT_NONE);
  const std::u16string longTime = datePattern(locale, UDAT_MEDIUM, UDAT_NONE);
  // Both separators are read from ICU's raw patterns, and before the conversions, which need them
  // to know what to replace.
  formats.DateSeparator = firstSeparator(shortDate, u'/');
  formats.TimeSeparator = firstSeparator(shortTime, u':');
  formats.ShortDateFormat = convertPattern(shortDate, formats.DateSeparator, formats.TimeSeparator);
  // A date separator of 0 matches no character, so the long date keeps its own punctuation.
  formats.LongDateFormat = convertPattern(longDate, 0, formats.TimeSeparator);
  formats.ShortTimeFormat = convertPattern(shortTime, formats.DateSeparator, formats.TimeSeparator);
  formats.LongTimeFormat = convertPattern(longTime, formats.DateSeparator, formats.TimeSeparator);

  err = U_ZERO_ERROR;
  UDateFormat* df = udat_open(UDAT_DEFAULT, UDAT_DEFAULT, locale, u"UTC", -1, nullptr, -1, &err);
  if (U_SUCCESS(err)) {
    for (int i = 0; i < 12; ++i) {
      // The standalone forms are those for a month named without a day; some languages, Russian
      // for one, inflect the name inside a date.
      formats.LongMonthNames[i] = symbol(df, UDAT_STANDALONE_MONTHS, i);
      formats.ShortMonthNames[i] = symbol(df, UDAT_STANDALONE_SHORT_MONTHS, i);
    }
    for (int i = 0; i < 7; ++i) { // ICU counts Sunday as 1
      formats.LongDayNames[i] = symbol(df, UDAT_WEEKDAYS, i + 1);
      formats.ShortDayNames[i] = symbol(df, UDAT_SHORT_WEEKDAYS, i + 1);
    }
    // Index 0 is the half of the day before noon, index 1 the one after it.
    formats.TimeAMString = symbol(df, UDAT_AM_PMS, 0);
    formats.TimePMString = symbol(df, UDAT_AM_PMS, 1);
    udat_close(df);
  }
  return true;
}
