// Locales, collations, code pages and format settings over the ICU layer.
#include "zvllLocale.h"

#include <atomic>
#include <cerrno>
#include <unordered_map>

#include "platform/zvplIcu.h"
#include "zvllStreams.h"
#include "zvllStringList.h"
#include "zvllSync.h"

namespace {

// The collation names of the locales that have a fixed one (visible in SQL and data dictionaries: never change).
struct FixedName {
  // The low 16 bits name the language and the bits above them a sort variant of it: 0x0804 and
  // 0x20804 are the same language, once sorted by pronunciation and once by stroke count.
  uint32_t Lcid;
  const char16_t* Name;
};

// A row takes effect only when the ICU layer reports its locale as supported. Each name must stay
// distinct from the others, because addEntry drops a locale whose name is already taken.
constexpr FixedName kFixedNames[] = {
    {0x0436, u"Afrikaans"},
    {0x041C, u"Albanian"},
    {0x1401, u"Arabic (Algeria)"},
    {0x3C01, u"Arabic (Bahrain)"},
    {0x0C01, u"Arabic (Egypt)"},
    {0x0801, u"Arabic (Iraq)"},
    {0x2C01, u"Arabic (Jordan)"},
    {0x3401, u"Arabic (Kuwait)"},
    {0x3001, u"Arabic (Lebanon)"},
    {0x1001, u"Arabic (Libya)"},
    {0x1801, u"Arabic (Morocco)"},
    {0x2001, u"Arabic (Oman)"},
    {0x4001, u"Arabic (Qatar)"},
    {0x0401, u"Arabic (Saudi Arabia)"},
    {0x2801, u"Arabic (Syria)"},
    {0x1C01, u"Arabic (Tunisia)"},
    {0x3801, u"Arabic (U.A.E.)"},
    {0x2401, u"Arabic (Yemen)"},
    {0x042B, u"Armenian"},
    {0x082C, u"Azeri (Cyrillic)"},
    {0x042C, u"Azeri (Latin)"},
    {0x042D, u"Basque"},
    {0x0423, u"Belarusian"},
    {0x0402, u"Bulgarian"},
    {0x0403, u"Catalan"},
    {0x0C04, u"Chinese (Hong Kong S.A.R.) Stroke Count"},
    {0x1404, u"Chinese (Macau S.A.R.) Pronunciation"},
    {0x21404, u"Chinese (Macau S.A.R.) Stroke Count"},
    {0x0804, u"Chinese (PRC) Pronunciation"},
    {0x20804, u"Chinese (PRC) Stroke Count"},
    {0x1004, u"Chinese (Singapore) Pronunciation"},
    {0x21004, u"Chinese (Singapore) Stroke Count"},
    {0x30404, u"Chinese (Taiwan) Bopomofo"},
    {0x0404, u"Chinese (Taiwan) Stroke Count"},
    {0x041A, u"Croatian"},
    {0x0405, u"Czech"},
    {0x0406, u"Danish"},
    {0x0465, u"Divehi"},
    {0x0813, u"Dutch (Belgium)"},
    {0x0413, u"Dutch (Netherlands)"},
    {0x0C09, u"English (Australia)"},
    {0x2809, u"English (Belize)"},
    {0x1009, u"English (Canada)"},
    {0x2409, u"English (Caribbean)"},
    {0x1809, u"English (Ireland)"},
    {0x2009, u"English (Jamaica)"},
    {0x1409, u"English (New Zealand)"},
    {0x3409, u"English (Philippines)"},
    {0x1C09, u"English (South Africa)"},
    {0x2C09, u"English (Trinidad)"},
    {0x0809, u"English (United Kingdom)"},
    {0x0409, u"English (United States)"},
    {0x3009, u"English (Zimbabwe)"},
    {0x0425, u"Estonian"},
    {0x0438, u"Faroese"},
    {0x0429, u"Farsi"},
    {0x040B, u"Finnish"},
    {0x080C, u"French (Belgium)"},
    {0x0C0C, u"French (Canada)"},
    {0x040C, u"French (France)"},
    {0x140C, u"French (Luxembourg)"},
    {0x180C, u"French (Monaco)"},
    {0x100C, u"French (Switzerland)"},
    {0x042F, u"FYRO Macedonian"},
    {0x0456, u"Galician"},
    {0x10437, u"Georgian Modern"},
    {0x0437, u"Georgian Traditional"},
    {0x0C07, u"German (Austria)"},
    {0x0407, u"German (Germany) Dictionary"},
    {0x10407, u"German (Germany) Phone Book (DIN)"},
    {0x1407, u"German (Liechtenstein)"},
    {0x1007, u"German (Luxembourg)"},
    {0x0807, u"German (Switzerland)"},
    {0x0408, u"Greek"},
    {0x0447, u"Gujarati"},
    {0x040D, u"Hebrew"},
    {0x0439, u"Hindi"},
    {0x040E, u"Hungarian"},
    {0x1040E, u"Hungarian Technical"},
    {0x040F, u"Icelandic"},
    {0x0421, u"Indonesian"},
    {0x0410, u"Italian (Italy)"},
    {0x0810, u"Italian (Switzerland)"},
    {0x0411, u"Japanese XJIS"},
    {0x044B, u"Kannada"},
    {0x043F, u"Kazakh"},
    {0x0457, u"Konkani"},
    {0x0412, u"Korean Dictionary"},
    {0x0440, u"Kyrgyz (Cyrillic)"},
    {0x0426, u"Latvian"},
    {0x0427, u"Lithuanian"},
    {0x083E, u"Malay (Brunei Darussalam)"},
    {0x043E, u"Malay (Malaysia)"},
    {0x044E, u"Marathi"},
    {0x0450, u"Mongolian (Cyrillic)"},
    {0x0414, u"Norwegian (Bokmal)"},
    {0x0814, u"Norwegian (Nynorsk)"},
    {0x0415, u"Polish"},
    {0x0416, u"Portuguese (Brazil)"},
    {0x0816, u"Portuguese (Portugal)"},
    {0x0446, u"Punjabi"},
    {0x0418, u"Romanian"},
    {0x0419, u"Russian"},
    {0x044F, u"Sanskrit"},
    {0x0C1A, u"Serbian (Cyrillic)"},
    {0x081A, u"Serbian (Latin)"},
    {0x041B, u"Slovak"},
    {0x0424, u"Slovenian"},
    {0x2C0A, u"Spanish (Argentina)"},
    {0x400A, u"Spanish (Bolivia)"},
    {0x340A, u"Spanish (Chile)"},
    {0x240A, u"Spanish (Colombia)"},
    {0x140A, u"Spanish (Costa Rica)"},
    {0x1C0A, u"Spanish (Dominican Republic)"},
    {0x300A, u"Spanish (Ecuador)"},
    {0x440A, u"Spanish (El Salvador)"},
    {0x100A, u"Spanish (Guatemala)"},
    {0x480A, u"Spanish (Honduras)"},
    {0x0C0A, u"Spanish (International Sort) International"},
    {0x080A, u"Spanish (Mexico)"},
    {0x4C0A, u"Spanish (Nicaragua)"},
    {0x180A, u"Spanish (Panama)"},
    {0x3C0A, u"Spanish (Paraguay)"},
    {0x280A, u"Spanish (Peru)"},
    {0x500A, u"Spanish (Puerto Rico)"},
    {0x040A, u"Spanish (Traditional Sort) Traditional"},
    {0x380A, u"Spanish (Uruguay)"},
    {0x200A, u"Spanish (Venezuela)"},
    {0x0441, u"Swahili"},
    {0x041D, u"Swedish"},
    {0x081D, u"Swedish (Finland)"},
    {0x045A, u"Syriac"},
    {0x0449, u"Tamil"},
    {0x0444, u"Tatar"},
    {0x044A, u"Telugu"},
    {0x041E, u"Thai"},
    {0x041F, u"Turkish"},
    {0x0422, u"Ukrainian"},
    {0x0420, u"Urdu"},
    {0x0843, u"Uzbek (Cyrillic)"},
    {0x0443, u"Uzbek (Latin)"},
    {0x042A, u"Vietnamese"},
};

// Scans the table from the top, which is cheap enough because it runs only while the collation
// list is built. A nullptr answer makes buildCollations compose a name instead.
const char16_t* fixedName(uint32_t lcid) {
  for (const auto& f : kFixedNames)
    if (f.Lcid == lcid) return f.Name;
  return nullptr;
}

// Packs a number into the bits of an object pointer so that a string list can carry it beside a
// name; 0x0409 becomes the pointer value 0x409. No object stands behind it, so it must never be
// dereferenced or freed. zvListValue turns it back.
TzvObject* valueAsObject(uint32_t v) {
  return reinterpret_cast<TzvObject*>(static_cast<uintptr_t>(v));
}

// Answer of the value-to-name lookups when the value is not registered.
const TzvString kUnknown = u"<Unknown>";

// Cuts every code unit up to and including the space from both ends, so control characters go too.
// For "  ab " b stops at 2 and e at 4, which leaves "ab"; a text of blanks only ends with b equal
// to e and gives an empty string.
TzvString trimBlanks(const TzvString& s) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] <= u' ')
    b++;
  while (e > b && s[e - 1] <= u' ')
    e--;
  return s.substr(b, e - b);
}

// A published list and the reverse lookup from value to name. Built completely, then published; never freed.
struct PublishedList {
  // Sorted by name; the object slot of each entry holds the number packed by valueAsObject.
  TzvStringList List;
  // Holds the same pairs as List, keyed by number. Both are filled by addEntry alone, which keeps
  // them in step.
  std::unordered_map<uint32_t, TzvString> NameOf;
};

// Names compare case-sensitively, so the lookups by name need the exact spelling.
PublishedList* newSortedList() {
  auto* p = new PublishedList();
  p->List.SetCaseSensitive(true);
  p->List.SetDuplicates(TzvDuplicates::dupIgnore);
  p->List.SetSorted(true);
  return p;
}

// An entry with an empty or already used name goes into neither container. The validity checks
// then deny its number even though the ICU layer supports it, and the order in which the ICU layer
// reports its numbers decides who keeps a shared name.
void addEntry(PublishedList& p, const TzvString& name, uint32_t value) {
  if (name.empty() || p.List.IndexOf(name) >= 0) return; // the first holder keeps a name
  p.List.AddObject(name, valueAsObject(value));
  p.NameOf.emplace(value, name);
}

PublishedList* buildCollations() {
  PublishedList* p = newSortedList();
  for (uint32_t lcid : zvplIcuSupportedLocales()) {
    TzvString name;
    if (const char16_t* f = fixedName(lcid)) {
      name = f;
    } else {
      // Without a fixed name the language name is followed by the sort name, unless that sort is
      // the default one. An empty sort name leaves a trailing blank here, which trimBlanks
      // removes.
      name = zvplIcuLanguageName(lcid);
      const TzvString sort = zvplIcuSortName(lcid);
      if (!zvSameTextAscii(sort, u"Default")) name += u" " + sort;
      name = trimBlanks(name);
    }
    addEntry(*p, name, lcid);
  }
  return p;
}

// The character-set name is the text inside the first pair of parentheses of the code page's name, the whole name
// when it has none, the number when there is no name.
PublishedList* buildCodePages() {
  PublishedList* p = newSortedList();
  for (uint32_t cp : zvplIcuSupportedCodePages()) {
    const TzvString full = zvplIcuCodePageName(cp);
    TzvString name;
    // For "ANSI (Latin I)" open is 5 and close is 13, so the 7 characters from position 6 on are
    // taken: "Latin I".
    const size_t open = full.find(u'(');
    if (full.empty()) {
      name = zvIntToDecStr(static_cast<int32_t>(cp));
    } else if (open == TzvString::npos) {
      name = full;
    } else {
      const size_t close = full.find(u')', open + 1);
      // Without a closing parenthesis the rest of the name is taken. An empty pair gives an empty
      // name, which addEntry then drops.
      name = full.substr(open + 1, close == TzvString::npos ? TzvString::npos : close - open - 1);
    }
    addEntry(*p, name, cp);
  }
  return p;
}

// Builds a list once: the padlock with a second check inside it, publication of the complete list only.
const PublishedList& published(std::atomic<PublishedList*>& slot, TzvPadlock& lock, PublishedList* (*build)()) {
  // The usual path takes no lock. The acquire load pairs with the release store below, so a thread
  // that sees the pointer also sees the filled list behind it. The list is not changed after that,
  // which lets readers share it without locking.
  if (PublishedList* p = slot.load(std::memory_order_acquire)) return *p;
  TzvPadlockGuard guard(lock);
  // Another thread may have finished the build while this one waited for the padlock; without this
  // second look the list would be built twice.
  if (PublishedList* p = slot.load(std::memory_order_acquire)) return *p;
  // When the build throws, the slot is still null and a later call tries again.
  PublishedList* built = build();
  slot.store(built, std::memory_order_release);
  return *built;
}

// Both slots are constant-initialised, so they are already null when a static initialiser
// elsewhere asks for a list early.
std::atomic<PublishedList*> gCollations{nullptr};
std::atomic<PublishedList*> gCodePages{nullptr};

// Created on first use and never deleted, so the lock works during static initialisation and still
// exists while static objects are destroyed. Each list has its own lock, so building one does not
// hold up the other.
TzvPadlock& collationLock() {
  static auto* lock = new TzvPadlock();
  return *lock;
}
TzvPadlock& codePageLock() {
  static auto* lock = new TzvPadlock();
  return *lock;
}

const PublishedList& collations() {
  return published(gCollations, collationLock(), buildCollations);
}
const PublishedList& codePages() {
  return published(gCodePages, codePageLock(), buildCodePages);
}

// ---- format settings cache ----

class TzvLocaleFormatSettings : public TzvObject {
public:
  explicit TzvLocaleFormatSettings(const TzvFormatSettings& fs) : Settings(fs) {}
  // Constant because zvFormatSettingFromLocaleID hands out references to it that threads read
  // without the cache lock.
  const TzvFormatSettings Settings;
};

struct FormatCache {
  TzvPadlock Lock;
  TzvStringList List{true}; // owns the settings; lives until the process ends
  // Each key is added only after a failed Find under the same lock, so a duplicate would mean that
  // this rule was broken; hence it counts as an error here and is not ignored.
  FormatCache() {
    List.SetCaseSensitive(true);
    List.SetDuplicates(TzvDuplicates::dupError);
    List.SetSorted(true);
  }
};

FormatCache& formatCache() {
  static auto* cache = new FormatCache();
  return *cache;
}

// ---- thread locale ----

struct ThreadLocale {
  bool Initialised = false;
  uint32_t Locale = 0;
  uint32_t CodePageOf = 0; // the locale the cached code page belongs to (0: none computed)
  uint32_t CodePage = 0;
};

// Go through threadLocale() instead of using this directly, since the fields mean nothing until
// Initialised is set.
thread_local ThreadLocale tThreadLocale;

// A thread starts with the system default locale, taken when it first asks. Later changes made by
// zvSetThreadLocale stay within the calling thread.
ThreadLocale& threadLocale() {
  ThreadLocale& t = tThreadLocale;
  if (!t.Initialised) {
    t.Locale = zvplIcuSystemDefaultLocale();
    t.Initialised = true;
  }
  return t;
}

// ---- the one Windows-1252 table for the ICU layer, and the process default settings ----

std::u16string decode1252(const std::string& bytes) {
  return zvWin1252ToString(bytes);
}
std::string encode1252(const std::u16string& text) {
  return zvStringToWin1252(text);
}

// Returns a value only so that ensureCodec can run it as the initialiser of a static.
bool installCodec() {
  zvplIcuSetWin1252Codec(decode1252, encode1252);
  return true;
}

// At start: 1252 through the stream table, and the process default format settings from the system locale. The
// "C"/"POSIX" locale keeps the invariant settings.
struct StartUp {
  StartUp() {
    installCodec();
    if (!zvplIcuSystemLocaleIsPosix()) zvSetDefaultFormatSettings(zvMakeFormatSettings(zvplIcuSystemDefaultLocale()));
  }
};
const StartUp gStartUp;

// Static initialisers in other source files may convert text before gStartUp has run, so the
// conversions call this first. The function-local static makes it install once, even with several
// threads.
void ensureCodec() {
  static const bool installed = installCodec();
  (void)installed;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// Lists

const TzvStringList& zvCollationList() {
  return collations().List;
}

const TzvStringList& zvCodePageList() {
  return codePages().List;
}

// Meant for the two published lists only, whose object slots hold packed numbers; with a list of
// real objects it would return part of an address.
uint32_t zvListValue(const TzvStringList& aList, int32_t aIndex) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(aList.Objects(aIndex)));
}

// Needs the exact name, including case: "Greek" gives 1032 (0x0408) when that locale is supported,
// while "greek" does not match that entry. An absent name gives -1.
int32_t zvLocaleFromCollation(const TzvString& aName) {
  const TzvStringList& list = zvCollationList();
  int32_t index = -1;
  return list.Find(aName, index) ? static_cast<int32_t>(zvListValue(list, index)) : -1;
}

// The number is looked up as given; the default-locale placeholders are not resolved first.
TzvString zvCollationNameFromLocale(uint32_t aLocale) {
  const auto& map = collations().NameOf;
  auto it = map.find(aLocale);
  return it != map.end() ? it->second : kUnknown;
}

int32_t zvCodepageFromCharacterSet(const TzvString& aName) {
  const TzvStringList& list = zvCodePageList();
  int32_t index = -1;
  return list.Find(aName, index) ? static_cast<int32_t>(zvListValue(list, index)) : -1;
}

TzvString zvCharacterSetNameFromCodepage(int32_t aCodePage) {
  const auto& map = codePages().NameOf;
  auto it = map.find(static_cast<uint32_t>(aCodePage));
  // The test for a positive number keeps zero and negative values from matching after their
  // conversion to unsigned.
  return aCodePage > 0 && it != map.end() ? it->second : kUnknown;
}

// Valid means registered in the collation list. zvSetThreadLocale asks the ICU layer instead, so
// the two can disagree on a locale that addEntry dropped.
bool zvIsValidLocale(uint32_t aLocale) {
  return collations().NameOf.count(aLocale) != 0;
}

bool zvIsValidCodepage(int32_t aCodePage) {
  return aCodePage > 0 && codePages().NameOf.count(static_cast<uint32_t>(aCodePage)) != 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Format settings

TzvFormatSettings zvMakeFormatSettings(uint32_t aLocale) {
  // Placeholders are resolved first, so that the comparison with the invariant locale and the ICU
  // query see a real locale.
  aLocale = ConvertDefaultLocale(aLocale);
  // Starting from the invariant settings gives every field a usable value; an invariant or
  // unanswered locale returns them unchanged.
  TzvFormatSettings fs = zvInvariantFormatSettings();
  TzvplIcuLocaleFormats f;
  if (aLocale == zvplLocaleInvariant || !zvplIcuLocaleFormats(aLocale, f)) return fs;
  fs.DecimalSeparator = f.DecimalSeparator;
  fs.ThousandSeparator = f.ThousandSeparator;
  fs.DateSeparator = f.DateSeparator;
  fs.TimeSeparator = f.TimeSeparator;
  fs.ListSeparator = f.ListSeparator;
  // An empty text means the ICU layer had nothing to offer, so the invariant text stays. The
  // separators and numeric formats around it are copied unconditionally.
  if (!f.CurrencyString.empty()) fs.CurrencyString = f.CurrencyString;
  fs.CurrencyFormat = f.CurrencyFormat;
  fs.NegCurrFormat = f.NegCurrFormat;
  fs.CurrencyDecimals = f.CurrencyDecimals;
  if (!f.ShortDateFormat.empty()) fs.ShortDateFormat = f.ShortDateFormat;
  if (!f.LongDateFormat.empty()) fs.LongDateFormat = f.LongDateFormat;
  if (!f.ShortTimeFormat.empty()) fs.ShortTimeFormat = f.ShortTimeFormat;
  if (!f.LongTimeFormat.empty()) fs.LongTimeFormat = f.LongTimeFormat;
  if (!f.TimeAMString.empty()) fs.TimeAMString = f.TimeAMString;
  if (!f.TimePMString.empty()) fs.TimePMString = f.TimePMString;
  // Each name is judged alone, so one missing name falls back to the invariant one without
  // affecting its neighbours.
  for (int i = 0; i < 12; ++i) {
    if (!f.ShortMonthNames[i].empty()) fs.ShortMonthNames[i] = f.ShortMonthNames[i];
    if (!f.LongMonthNames[i].empty()) fs.LongMonthNames[i] = f.LongMonthNames[i];
  }
  for (int i = 0; i < 7; ++i) {
    if (!f.ShortDayNames[i].empty()) fs.ShortDayNames[i] = f.ShortDayNames[i];
    if (!f.LongDayNames[i].empty()) fs.LongDayNames[i] = f.LongDayNames[i];
  }
  return fs;
}

// The returned reference stays good until the process ends, because entries are never removed and
// each settings object keeps its address while the list around it grows.
const TzvFormatSettings& zvFormatSettingFromLocaleID(uint32_t aLocale) {
  FormatCache& cache = formatCache();
  // The key is the locale as passed, in decimal: 0x0409 becomes "1033". A placeholder and the
  // locale it resolves to therefore get separate entries.
  const TzvString key = zvIntToDecStr(static_cast<int64_t>(aLocale));
  TzvPadlockGuard guard(cache.Lock);
  int32_t index = -1;
  if (!cache.List.Find(key, index)) {
    // Built under the lock: two threads asking first for the same locale must get the same object.
    auto* entry = new TzvLocaleFormatSettings(zvMakeFormatSettings(aLocale));
    // The list is sorted, so the position comes from AddObject and not from the failed Find.
    index = cache.List.AddObject(key, entry);
  }
  return static_cast<TzvLocaleFormatSettings*>(cache.List.Objects(index))->Settings;
}

// ---------------------------------------------------------------------------------------------------------------
// Locales and ANSI code pages

int32_t LCIDToCodePage(uint32_t aLocale) {
  // The answer may be zero or less for a locale without an ANSI code page; zvGetThreadCodePage
  // replaces such an answer, this function does not.
  return zvplIcuAnsiCodePage(ConvertDefaultLocale(aLocale));
}

uint32_t zvSystemDefaultLocale() {
  return zvplIcuSystemDefaultLocale();
}

uint32_t ConvertDefaultLocale(uint32_t aLocale) {
  // Only these three placeholders are replaced; any other number passes through without a check
  // that it exists.
  if (aLocale == 0 || aLocale == zvplLocaleSystemDefault || aLocale == zvplLocaleUserDefault)
    return zvplIcuSystemDefaultLocale();
  return aLocale;
}

uint32_t zvGetThreadLocale() {
  return threadLocale().Locale;
}

bool zvSetThreadLocale(uint32_t aLocale) {
  aLocale = ConvertDefaultLocale(aLocale);
  // On an unknown locale the thread keeps its former one. A placeholder such as 0 sets the thread
  // back to the system default.
  if (!zvplIcuIsKnownLocale(aLocale)) {
    errno = EINVAL;
    return false;
  }
  threadLocale().Locale = aLocale;
  return true;
}

uint32_t zvGetThreadCodePage() {
  ThreadLocale& t = threadLocale();
  // zvSetThreadLocale does not touch the cached page; the mismatch noticed here does the work.
  // After a change from 0x0409 to 0x0419, CodePageOf still holds 0x0409 and the page is computed
  // again.
  if (t.CodePageOf != t.Locale) {
    const int32_t cp = zvplIcuAnsiCodePage(t.Locale);
    // A Unicode-only locale has no ANSI code page; its 8-bit text uses the process one.
    t.CodePage = cp > 0 ? static_cast<uint32_t>(cp) : zvProcessAnsiCodePage;
    t.CodePageOf = t.Locale;
  }
  return t.CodePage;
}

// Replaces the two symbolic code pages by real numbers; others pass through unchecked.
uint32_t zvResolveCodePage(uint32_t aCodePage) {
  if (aCodePage == zvCP_ACP) return zvProcessAnsiCodePage;
  return aCodePage == zvCP_THREAD_ACP ? zvGetThreadCodePage() : aCodePage;
}

// ---------------------------------------------------------------------------------------------------------------
// NLS version

bool GetNLSVersionCompareString(uint32_t aLocale, TzvNLSVersionInfoEx& aVersion) {
  // The whole 32-byte record is filled whatever its size field held on entry (callers often pass a zeroed record);
  // the ICU layer always answers the full form, so the platform's 12-byte fallback is never needed.
  aVersion = TzvNLSVersionInfoEx{};
  aLocale = ConvertDefaultLocale(aLocale);
  TzvplIcuCollationVersion v;
  // On failure the caller is left with the zeroed record, not with its former content.
  if (!zvplIcuCollationVersion(aLocale, v)) return false;
  // The first byte becomes the highest, so {1, 2, 3, 4} gives 0x01020304 and versions compare as
  // numbers from their first part on.
  auto pack = [](const uint8_t(&b)[4]) {
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
  };
  aVersion.dwNLSVersion = pack(v.CollatorVersion);
  aVersion.dwDefinedVersion = pack(v.UcaVersion);
  // A locale outside the collation list still gets its version numbers, but an effective id of 0.
  aVersion.dwEffectiveId = zvIsValidLocale(aLocale) ? aLocale : 0;
  const uint8_t* d = v.RulesDigest;
  // The first 16 digest bytes fill the GUID. The three numeric fields are put together with the
  // lowest byte first, so 01 02 03 04 gives 0x04030201 on every host, whatever its byte order.
  aVersion.guidCustomVersion.D1 =
      uint32_t{d[0]} | (uint32_t{d[1]} << 8) | (uint32_t{d[2]} << 16) | (uint32_t{d[3]} << 24);
  aVersion.guidCustomVersion.D2 = static_cast<uint16_t>(d[4] | (d[5] << 8));
  aVersion.guidCustomVersion.D3 = static_cast<uint16_t>(d[6] | (d[7] << 8));
  for (int i = 0; i < 8; ++i)
    aVersion.guidCustomVersion.D4[i] = d[8 + i];
  return true;
}

// ---------------------------------------------------------------------------------------------------------------
// Code-page conversions

bool zvCodePageToString(std::string_view aBytes, uint32_t aCodePage, TzvString& aResult) {
  aResult.clear();
  // Empty input succeeds before the code page is looked at, so success here does not show that the
  // page is supported.
  if (aBytes.empty()) return true;
  ensureCodec();
  // Every status other than Ok becomes false; the caller cannot tell an unknown code page from
  // another failure.
  return zvplIcuToUtf16(zvResolveCodePage(aCodePage), aBytes, aResult) == TzvplIcuStatus::Ok;
}

bool zvStringToCodePage(std::u16string_view aText, uint32_t aCodePage, TzvAnsiString& aResult) {
  aResult.clear();
  if (aText.empty()) return true;
  // Must come before the conversion, which may need the 1252 codec.
  ensureCodec();
  return zvplIcuFromUtf16(zvResolveCodePage(aCodePage), aText, aResult) == TzvplIcuStatus::Ok;
}
