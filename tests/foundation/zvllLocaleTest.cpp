/*
 * Checks how locale ids map to collation names, code pages, format settings and collation version
 * records, and how text is converted under them. Two settings reach beyond a single call: the
 * injected system locale, which a guard object puts back, and the override of the collator
 * version, which its test clears again. Tests that depend on the thread's locale run their body in
 * a thread of its own, started after the injection, so that it picks up the injected default and
 * its later changes end with it. Shared lists and cached settings are compared by address to show
 * that callers get the same object.
 */
#include "zvllLocale.h"

#include "platform/zvplIcu.h"
#include "zvllStreams.h"
#include "zvllStringList.h"

#include <cstring>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace {

// The low 16 bits of an id name the language and region, the bits above them the sort order.
// 0x0407 and 0x10407 are both German (Germany), once with dictionary and once with phone book
// sorting, so the id must not be cut to 16 bits.
struct NamedLocale {
  uint32_t lcid;
  const char16_t* name;
};

// The collation names are visible in SQL and stored in data dictionaries: every one must stay exactly as it is.
const NamedLocale kFixedNames[] = {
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

// Runs the body with the system default locale injected, restoring the environment afterwards.
template <uint32_t Lcid> struct InjectedLocale {
  // Lcid is a template parameter so that the lambda can return it without capturing anything.
  InjectedLocale() {
    zvplIcuSetSystemLocaleSource([]() -> uint32_t { return Lcid; });
  }
  // As a destructor this also runs when an ASSERT leaves the test early. The guard has to outlive
  // the threads that read the locale, so tests join them before their body ends.
  ~InjectedLocale() { zvplIcuSetSystemLocaleSource(nullptr); }
};

// The threads share one body by reference and get their own copy of i. Everything is joined before
// returning, so the body stays alive long enough and callers may read the results without further
// locking, provided each thread writes only to its own slot.
template <typename F> void inThreads(int count, F body) {
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i)
    threads.emplace_back([&body, i] { body(i); });
  for (auto& t : threads)
    t.join();
}

TEST(LocaleCollationNames, AllFixedNamesBothWays) {
  // Pins the size of the table, so an entry dropped by mistake fails here instead of silently
  // going untested.
  ASSERT_EQ(std::size(kFixedNames), 142u);
  for (const auto& f : kFixedNames) {
    EXPECT_EQ(zvCollationNameFromLocale(f.lcid), TzvString(f.name)) << std::hex << f.lcid;
    // The lookup answers a signed number because -1 stands for an unknown name; the ids in the
    // table fit int32_t, so the cast loses nothing.
    EXPECT_EQ(zvLocaleFromCollation(f.name), static_cast<int32_t>(f.lcid)) << std::hex << f.lcid;
    EXPECT_TRUE(zvIsValidLocale(f.lcid)) << std::hex << f.lcid;
  }
}

TEST(LocaleCollationNames, UnknownsAndIcuDisplayNames) {
  EXPECT_EQ(zvCollationNameFromLocale(0x9999), u"<Unknown>");
  EXPECT_FALSE(zvIsValidLocale(0x9999));
  EXPECT_FALSE(zvIsValidLocale(0x007F)); // the invariant locale is not offered as a collation
  EXPECT_EQ(zvLocaleFromCollation(u"No Such Collation"), -1);
  EXPECT_EQ(zvLocaleFromCollation(u"german (germany) dictionary"), -1); // exact match only
  // A locale outside the fixed table is named by language, without the "Default" sort name.
  EXPECT_EQ(zvCollationNameFromLocale(0x0452), u"Welsh (United Kingdom)");
  // The way back works for such a name too, although the fixed table has no entry for it.
  EXPECT_EQ(zvLocaleFromCollation(u"Welsh (United Kingdom)"), 0x0452);
}

TEST(LocaleLists, SortedAndBuiltOnceUnderConcurrentFirstUse) {
  // One slot per thread, sized beforehand, so the threads write without touching each other's
  // element or growing the vector.
  std::vector<const TzvStringList*> collations(8), codePages(8);
  inThreads(8, [&](int i) {
    collations[i] = &zvCollationList();
    codePages[i] = &zvCodePageList();
  });
  for (int i = 1; i < 8; ++i) {
    EXPECT_EQ(collations[i], collations[0]);
    EXPECT_EQ(codePages[i], codePages[0]);
  }
  for (const TzvStringList* list : {collations[0], codePages[0]}) {
    // Keeps the order check below from passing on an empty or nearly empty list. Strictly rising
    // neighbours also rule out duplicate names.
    ASSERT_GT(list->Count(), 40);
    EXPECT_TRUE(list->Sorted());
    for (int32_t i = 1; i < list->Count(); ++i)
      EXPECT_LT(list->Get(i - 1), list->Get(i));
  }
  const int32_t index = collations[0]->IndexOf(u"German (Germany) Phone Book (DIN)");
  ASSERT_GE(index, 0);
  // The list carries the locale id beside each name. The expected value includes the sort order
  // bits, 0x10407 and not 0x0407.
  EXPECT_EQ(zvListValue(*collations[0], index), 0x10407u);
}

TEST(LocaleCodePageNames, LookupsBothWays) {
  EXPECT_EQ(zvCharacterSetNameFromCodepage(1252), u"ANSI - Latin I");
  EXPECT_EQ(zvCharacterSetNameFromCodepage(65001), u"UTF-8");
  // Unknown numbers, negative ones included, answer the placeholder text and raise nothing.
  EXPECT_EQ(zvCharacterSetNameFromCodepage(12345), u"<Unknown>");
  EXPECT_EQ(zvCharacterSetNameFromCodepage(-1), u"<Unknown>");
  EXPECT_EQ(zvCodepageFromCharacterSet(u"ANSI - Cyrillic"), 1251);
  EXPECT_EQ(zvCodepageFromCharacterSet(u"1251  (ANSI - Cyrillic)"), -1);
  EXPECT_EQ(zvCodepageFromCharacterSet(u"No Such Set"), -1);
  EXPECT_TRUE(zvIsValidCodepage(932));
  EXPECT_FALSE(zvIsValidCodepage(3)); // the thread's code page is a placeholder, not a character set
}

TEST(LocaleFormatSettings, CachedPerLocale) {
  const TzvFormatSettings& de = zvFormatSettingFromLocaleID(0x0407);
  // Compares addresses, not contents: a second request must return the object made by the first,
  // which is why de can be held as a reference.
  EXPECT_EQ(&de, &zvFormatSettingFromLocaleID(0x0407));
  EXPECT_EQ(de.DecimalSeparator, u',');
  EXPECT_EQ(zvInvariantFormatSettings().DecimalSeparator, u'.');
  const TzvFormatSettings& inv = zvFormatSettingFromLocaleID(0x007F);
  EXPECT_EQ(inv.DecimalSeparator, u'.');
  EXPECT_EQ(inv.ShortDateFormat, zvInvariantFormatSettings().ShortDateFormat);

  std::vector<const TzvFormatSettings*> seen(8);
  // This test has not asked for 0x0419 before, so the eight threads may compete to create its
  // entry, and they must still end up with one object.
  inThreads(8, [&](int i) { seen[i] = &zvFormatSettingFromLocaleID(0x0419); });
  for (int i = 1; i < 8; ++i)
    EXPECT_EQ(seen[i], seen[0]);
}

TEST(LocaleFormatSettings, LocaleSettingsFormatDates) {
  const TzvFormatSettings de = zvMakeFormatSettings(0x0407);
  // A TDateTime counts days from 1899-12-30 with the time of day as the fraction, so .5 is noon.
  const TDateTime leapDay = 45351.5; // 2024-02-29 12:00
  EXPECT_EQ(zvDateToStr(leapDay, de), u"29.02.24");
  // No thousands separator is put in; only the decimal separator comes from the locale.
  EXPECT_EQ(zvFloatToStr(1234.5, de), u"1234,5");
  const TzvFormatSettings en = zvMakeFormatSettings(0x0409);
  EXPECT_EQ(zvDateToStr(leapDay, en), u"2/29/24");
  EXPECT_EQ(zvTimeToStr(leapDay, en), u"12:00:00 PM");
}

TEST(LocaleCodePage, AnsiCodePageOfLocale) {
  struct Case {
    uint32_t lcid;
    int32_t cp;
  };
  // 0 and -1 mean different things: 0x0439 is a known locale that has no ANSI code page, 0x9999 is
  // no locale at all. A caller must not treat the 0 as a failure.
  const Case cases[] = {{0x0409, 1252}, {0x0419, 1251}, {0x0411, 932}, {0x0804, 936}, {0x0439, 0}, {0x9999, -1}};
  for (const auto& c : cases)
    EXPECT_EQ(LCIDToCodePage(c.lcid), c.cp) << std::hex << c.lcid;
  InjectedLocale<0x0419> russian;
  EXPECT_EQ(LCIDToCodePage(zvplLocaleSystemDefault), 1251);
  // 2048 (0x0800) and 1024 (0x0400) are the ids for the system default and the user default. Both
  // resolve to the injected locale, while a concrete id such as 0x0407 comes back unchanged.
  EXPECT_EQ(ConvertDefaultLocale(2048), 0x0419u);
  EXPECT_EQ(ConvertDefaultLocale(1024), 0x0419u);
  EXPECT_EQ(ConvertDefaultLocale(0x0407), 0x0407u);
}

TEST(LocaleCodePage, ThreadCodePageFollowsThreadLocale) {
  EXPECT_EQ(zvDefaultUserCodePage, 3u);
  EXPECT_EQ(zvProcessAnsiCodePage, 1252u);
  InjectedLocale<0x0419> russian;
  // A new thread is needed because the test's own thread may already have a locale. It is joined
  // in the same statement, while the injected default is still in place.
  std::thread([] {
    EXPECT_EQ(zvGetThreadLocale(), 0x0419u); // a thread starts at the system default
    EXPECT_EQ(zvGetThreadCodePage(), 1251u);
    EXPECT_EQ(zvResolveCodePage(zvDefaultUserCodePage), 1251u);
    // 0 is the system code page, not the thread's.
    EXPECT_EQ(zvResolveCodePage(zvCP_ACP), 1252u);
    // From here on the thread's code page is 932 while the system's stays 1252, so the checks
    // below can tell which of the two a placeholder resolved to.
    ASSERT_TRUE(zvSetThreadLocale(0x0411));
    EXPECT_EQ(zvGetThreadCodePage(), 932u);
    EXPECT_EQ(zvResolveCodePage(zvCP_THREAD_ACP), 932u);
    EXPECT_EQ(zvResolveCodePage(zvCP_ACP), 1252u);
    // The conversions follow the same rule: byte 0xCF is U+00CF in 1252, a katakana in 932's single-byte range.
    TzvString text;
    ASSERT_TRUE(zvCodePageToString("\xCF", zvCP_ACP, text));
    EXPECT_EQ(text, u"\u00CF");
    ASSERT_TRUE(zvCodePageToString("\xCF", zvCP_THREAD_ACP, text));
    EXPECT_EQ(text, u"\uFF8F");
    TzvAnsiString bytes;
    // The thread is still on 932 at this point; the single byte E9 shows that the system code page
    // did the work.
    ASSERT_TRUE(zvStringToCodePage(u"\u00E9", zvCP_ACP, bytes));
    EXPECT_EQ(bytes, "\xE9");
    ASSERT_TRUE(zvSetThreadLocale(0x0439)); // Unicode only: 8-bit text uses the process code page
    // The locale has no ANSI code page of its own, so the answer falls back to 1252 and is not 0.
    EXPECT_EQ(zvGetThreadCodePage(), 1252u);
    EXPECT_FALSE(zvSetThreadLocale(0x9999));
    // A refused locale leaves the previous one, 0x0439, in force.
    EXPECT_EQ(zvGetThreadLocale(), 0x0439u);
    // A real code page number is passed through; only the placeholders are resolved.
    EXPECT_EQ(zvResolveCodePage(1250), 1250u);
  }).join();
}

TEST(LocaleNLSVersion, RecordOfCollation) {
  TzvNLSVersionInfoEx a, b;
  ASSERT_TRUE(GetNLSVersionCompareString(0x0407, a));
  ASSERT_TRUE(GetNLSVersionCompareString(0x0407, b));
  // A bytewise comparison covers the whole record, so a field left unset by the call would make
  // two equal requests differ.
  EXPECT_EQ(0, std::memcmp(&a, &b, sizeof a)); // same ICU: same record
  EXPECT_EQ(a.dwNLSVersionInfoSize, 32u);
  EXPECT_NE(a.dwNLSVersion, 0u);
  EXPECT_NE(a.dwDefinedVersion, 0u);
  EXPECT_EQ(a.dwEffectiveId, 0x0407u);
  EXPECT_NE(a.guidCustomVersion, TzvGuid{});

  TzvNLSVersionInfoEx phone;
  ASSERT_TRUE(GetNLSVersionCompareString(0x10407, phone));
  // Same language but other sorting rules, and the GUID must tell them apart; otherwise data
  // sorted one way could be taken for data sorted the other.
  EXPECT_NE(phone.guidCustomVersion, a.guidCustomVersion);

  TzvNLSVersionInfoEx invariant;
  ASSERT_TRUE(GetNLSVersionCompareString(0x007F, invariant));
  // The call still succeeds and fills the record; only the effective id stays 0.
  EXPECT_EQ(invariant.dwEffectiveId, 0u); // not in the collation list

  static const uint8_t other[4] = {200, 0, 0, 1};
  zvplIcuSetCollatorVersionOverride(&other);
  ASSERT_TRUE(GetNLSVersionCompareString(0x0407, b));
  zvplIcuSetCollatorVersionOverride(nullptr);
  EXPECT_NE(0, std::memcmp(&a, &b, sizeof a));
  // The four version bytes are packed with the first one highest: 200 is 0xC8, so 200, 0, 0, 1
  // gives 0xC8000001.
  EXPECT_EQ(b.dwNLSVersion, 0xC8000001u);

  EXPECT_FALSE(GetNLSVersionCompareString(0x9999, a));
  // The record held the German versions from the first call. After a failure it keeps only its
  // size and the checked fields are zeroed, so stale versions cannot be mistaken for an answer.
  EXPECT_EQ(a.dwNLSVersionInfoSize, 32u);
  EXPECT_EQ(a.dwNLSVersion, 0u);
  EXPECT_EQ(a.dwEffectiveId, 0u);
}

// Every field of the record carries what the ICU layer reports for the locale's collator, also for a record that
// arrives zeroed or with a stale size field, and for the default-locale ids.
TEST(LocaleNLSVersion, RecordCarriesIcuVersions) {
  // Bytes 1, 2, 3, 4 would give 0x01020304. Each byte is widened to uint32_t before the shift,
  // because a first byte of 128 or more shifted by 24 would not fit a signed int. The parameter
  // type accepts only arrays of exactly four bytes.
  auto pack = [](const uint8_t(&b)[4]) {
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
  };
  const uint32_t english = 0x0409;
  InjectedLocale<english> system;
  struct Case {
    uint32_t lcid;
    uint32_t effective;
    uint32_t entrySize;
  };
  // 1033 is 0x0409 in decimal and comes three times with different incoming sizes. The last two
  // rows pass default ids, for which the record must name the injected locale and not the id that
  // was asked.
  const Case cases[] = {{1033, english, 32},   {1033, english, 0},   {1033, english, 12}, {0x0419, 0x0419, 32},
                        {0x10407, 0x10407, 0}, {0x0411, 0x0411, 32}, {2048, english, 0},  {1024, english, 32}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.lcid << " size " << c.entrySize);
    TzvplIcuCollationVersion icu;
    // ICU is asked with the resolved id and the record function with the raw one, so a default id
    // that was resolved wrongly shows up as different versions.
    ASSERT_TRUE(zvplIcuCollationVersion(c.effective, icu));
    TzvNLSVersionInfoEx r;
    // Plants the size the caller claims; 0 and 12 must neither make the call fail nor survive it.
    r.dwNLSVersionInfoSize = c.entrySize;
    ASSERT_TRUE(GetNLSVersionCompareString(c.lcid, r));
    EXPECT_EQ(r.dwNLSVersionInfoSize, 32u);
    EXPECT_EQ(r.dwNLSVersion, pack(icu.CollatorVersion));
    EXPECT_NE(r.dwNLSVersion, 0u);
    EXPECT_EQ(r.dwDefinedVersion, pack(icu.UcaVersion));
    EXPECT_NE(r.dwDefinedVersion, 0u);
    EXPECT_EQ(r.dwEffectiveId, c.effective);
    EXPECT_NE(r.guidCustomVersion, TzvGuid{});
    // The last byte of the GUID against the last of the 16 digest bytes; a copy that was cut short
    // or shifted would show here.
    EXPECT_EQ(r.guidCustomVersion.D4[7], icu.RulesDigest[15]);
  }
}

TEST(LocaleConversion, Win1252UsesTheStreamTable) {
  // The length is given explicitly because the content includes a zero byte, at which a C string
  // would end.
  TzvAnsiString all(256, '\0');
  for (int i = 0; i < 256; ++i)
    all[i] = static_cast<char>(i);
  TzvString text;
  ASSERT_TRUE(zvCodePageToString(all, 1252, text));
  EXPECT_EQ(text, zvWin1252ToString(all)); // including the five undefined bytes
  TzvAnsiString back;
  ASSERT_TRUE(zvStringToCodePage(text, 1252, back));
  // The round trip gives back the same 256 bytes, so no two of them may decode to the same
  // character.
  EXPECT_EQ(back, all);
  ASSERT_TRUE(zvStringToCodePage(u"\u4E2D", 1252, back));
  // A character without a 1252 byte turns into a question mark and the call still reports success,
  // so the result alone does not reveal the loss.
  EXPECT_EQ(back, "?");
}

TEST(LocaleConversion, ThreadCodePageAndErrors) {
  InjectedLocale<0x0419> russian;
  std::thread([] {
    TzvAnsiString bytes;
    // 0 is the system code page (Windows-1252, no Cyrillic); 3 the thread's (Windows-1251).
    ASSERT_TRUE(zvStringToCodePage(u"\u20AC\u0416", zvCP_ACP, bytes));
    // 1252 has the euro sign at 0x80 but no Cyrillic letter, which becomes the question mark. In
    // 1251 below both exist, at 0x88 and 0xC6.
    EXPECT_EQ(bytes, "\x80?");
    ASSERT_TRUE(zvStringToCodePage(u"\u20AC\u0416", zvCP_THREAD_ACP, bytes));
    EXPECT_EQ(bytes, "\x88\xC6");
    TzvString text;
    // Uses the plain number 3 in place of the constant to show that both mean the thread's code
    // page.
    ASSERT_TRUE(zvCodePageToString(bytes, 3, text));
    EXPECT_EQ(text, u"\u20AC\u0416");
    // Cleared first, so that the EINVAL below must come from this call and not from an earlier
    // one.
    errno = 0;
    EXPECT_FALSE(zvCodePageToString("a", 12345, text));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(zvCodePageToString("", 12345, text)); // empty input never reaches a converter
    // An earlier conversion filled this string, so the empty case has to clear the output and not
    // just return early.
    EXPECT_TRUE(text.empty());
  }).join();
}

} // namespace
