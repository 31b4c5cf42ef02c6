/*
 * Checks locale lookup, collation, code page conversion, case mapping and normalisation on ICU
 * against fixed results. Locales are passed as numeric ids whose upper word selects a sort order,
 * and an id together with comparison flags yields a shared collator that the comparisons use.
 * Failures show as a status, a null pointer, false or a special value, in several places with
 * errno set. The system locale source, the collator version override and the 1252 codec are hooks
 * that hold until they are set back to null, so a test that installs one has to remove it again.
 * The count of replaced characters describes the latest conversion.
 */
#include "zvplIcu.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <set>
#include <thread>
#include <unicode/ucol.h>
#include <utility>
#include <vector>

namespace {

TEST(IcuLocale, LcidMapsToIcuLocaleWithSortKeywords) {
  struct Case {
    uint32_t lcid;
    const char* icu;
  };
  // The low word names the language and region, the part above it the sort order: 0x10407 is
  // 0x0407 with sort 1 and gains the phonebook keyword. Spanish differs, as its two orders are
  // separate languages in the low word, 0x0C0A and 0x040A.
  const Case cases[] = {
      {0x0407, "de_DE"},
      {0x10407, "de_DE@collation=phonebook"},
      {0x0C0A, "es_ES"},
      {0x040A, "es_ES@collation=traditional"},
      {0x20804, "zh_Hans_CN@collation=stroke"},
      {0x30404, "zh_Hant_TW@collation=zhuyin"},
      {0x10437, "ka_GE"}, // no ICU counterpart of the modern order: base locale
      {0x1040E, "hu_HU"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(zvplIcuLocaleName(c.lcid), c.icu) << std::hex << c.lcid;
  EXPECT_FALSE(zvplIcuIsKnownLocale(0x9999));
  EXPECT_TRUE(zvplIcuIsKnownLocale(zvplLocaleInvariant));
  // An unknown id gives an empty name and does not fall back to some default locale.
  EXPECT_EQ(zvplIcuLocaleName(0x9999), "");
}

TEST(IcuLocale, LcidFromEnvironmentStyleNames) {
  struct Case {
    const char* name;
    uint32_t lcid;
  };
  // An encoding suffix and a modifier such as @euro are ignored, while a collation keyword is kept
  // and becomes the sort part, as in 0x10407. The C and POSIX names count as US English. A name
  // that cannot be placed gives 0, and so does an empty one.
  const Case cases[] = {
      {"C", 0x0409},
      {"POSIX", 0x0409},
      {"C.UTF-8", 0x0409},
      {"en_US_POSIX", 0x0409},
      {"de_DE.UTF-8", 0x0407},
      {"de_DE.ISO-8859-1@euro", 0x0407},
      {"de", 0x0407},
      {"pt-BR", 0x0416},
      {"zh_CN", 0x0804},
      {"zh_TW", 0x0404},
      {"es_ES", 0x0C0A},
      {"de_DE@collation=phonebook", 0x10407},
      {"sr_Latn_RS", 0x081A},
      {"xx_YY", 0},
      {"", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(zvplIcuLcidFromLocaleName(c.name), c.lcid) << c.name;
}

TEST(IcuLocale, AnsiCodePageFromOwnTable) {
  EXPECT_EQ(zvplIcuAnsiCodePage(0x0409), 1252);
  EXPECT_EQ(zvplIcuAnsiCodePage(0x0419), 1251);
  EXPECT_EQ(zvplIcuAnsiCodePage(0x0411), 932);
  // The sort part has no influence: 0x10407 gives the code page of plain German.
  EXPECT_EQ(zvplIcuAnsiCodePage(0x10407), 1252);
  EXPECT_EQ(zvplIcuAnsiCodePage(0x0439), 0); // Unicode only
  // Two results without a code page have to be told apart: 0 is a known locale that has none, -1
  // is an id that is not known.
  EXPECT_EQ(zvplIcuAnsiCodePage(0x9999), -1);
}

TEST(IcuLocale, InjectedSystemLocaleReplacesEnvironment) {
  zvplIcuSetSystemLocaleSource([]() -> uint32_t { return 0x041F; });
  EXPECT_EQ(zvplIcuSystemDefaultLocale(), 0x041Fu);
  EXPECT_FALSE(zvplIcuSystemLocaleIsPosix());
  // Null brings back the locale of the environment, which differs between machines, so the next
  // check asks only that it is a known one.
  zvplIcuSetSystemLocaleSource(nullptr);
  EXPECT_TRUE(zvplIcuIsKnownLocale(zvplIcuSystemDefaultLocale()));
}

TEST(IcuLocale, DisplayNamesForLocalesWithoutFixedName) {
  EXPECT_EQ(zvplIcuLanguageName(0x0452), u"Welsh (United Kingdom)");
  EXPECT_EQ(zvplIcuSortName(0x0452), u"Default");
  // The wording of this name is left open; it must merely differ from the name used for ids
  // without a sort part.
  EXPECT_NE(zvplIcuSortName(0x10407), u"Default");
}

TEST(IcuLocale, FormatsOfGermanAndEnglish) {
  TzvplIcuLocaleFormats de, en;
  ASSERT_TRUE(zvplIcuLocaleFormats(0x0407, de));
  EXPECT_EQ(de.DecimalSeparator, u',');
  EXPECT_EQ(de.ThousandSeparator, u'.');
  EXPECT_EQ(de.DateSeparator, u'.');
  // The slash is a placeholder for DateSeparator, which is a dot for German, so the last day of
  // May 2024 reads 31.05.24.
  EXPECT_EQ(de.ShortDateFormat, u"dd/mm/yy");
  EXPECT_EQ(de.LongMonthNames[0], u"Januar");
  EXPECT_EQ(de.CurrencyString, u"\u20AC");
  EXPECT_EQ(de.CurrencyFormat, 3); // "1 €"
  ASSERT_TRUE(zvplIcuLocaleFormats(0x0409, en));
  EXPECT_EQ(en.ShortDateFormat, u"m/d/yy");
  // Minutes are written nn, since m already means the month in the date patterns.
  EXPECT_EQ(en.LongTimeFormat, u"h:nn:ss ampm");
  EXPECT_EQ(en.LongDayNames[0], u"Sunday");
  // 0 puts the symbol directly before the number, as in "$1", where the German 3 puts it after the
  // number with a space.
  EXPECT_EQ(en.CurrencyFormat, 0);
  // Cleared first, so that EINVAL must come from the call that follows.
  errno = 0;
  EXPECT_FALSE(zvplIcuLocaleFormats(0x9999, en));
  EXPECT_EQ(errno, EINVAL);
}

// ---- Collation ----

int cmp(uint32_t lcid, uint32_t flags, std::u16string_view a, std::u16string_view b) {
  const TzvplIcuCollator* c = zvplIcuCollator(lcid, flags);
  EXPECT_NE(c, nullptr);
  // 99 is no comparison result, so a missing collator cannot pass for an expected -1, 0 or 1. A
  // fatal assertion is not possible in a function that returns a value.
  return c ? zvplIcuCompare(c, a, b) : 99;
}

TEST(Collation, FlagsMapToCollatorStrength) {
  struct Case {
    uint32_t flags;
    const char16_t *a, *b;
    int expected;
  };
  // A flag has to drop its own kind of difference and leave the others. Ignoring accents while
  // case still counts is the awkward one: ICU ranks case below accents, so a lower strength alone
  // would lose both.
  const Case cases[] = {
      {0, u"a", u"A", -1},
      {zvplNormIgnoreCase, u"a", u"A", 0},
      {zvplNormIgnoreCase, u"a", u"\u00E1", -1}, // accents still count
      {0, u"a", u"\u00E1", -1},
      {zvplNormIgnoreNonSpace, u"a", u"\u00E1", 0},
      {zvplNormIgnoreNonSpace, u"a", u"A", -1}, // case still counts
      {zvplNormIgnoreCase | zvplNormIgnoreNonSpace, u"A", u"\u00E1", 0},
      {0, u"a-b", u"ab", -1},
      {zvplNormIgnoreSymbols, u"a-b", u"ab", 0},
      {zvplNormIgnoreWidth, u"\uFF21", u"A", 0},
      {0, u"\uFF21", u"A", 1},
      {zvplNormIgnoreKanaType, u"\u3042", u"\u30A2", 0},
      {0, u"\u00E9", u"e\u0301", 0}, // composed and decomposed forms are equal
      {0, u"", u"a", -1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cmp(0x0409, c.flags, c.a, c.b), c.expected) << "flags " << c.flags;
}

TEST(Collation, SortIdsChooseTheOrder) {
  // Dictionary order treats u-umlaut as u, phone-book order as "ue".
  EXPECT_EQ(cmp(0x0407, 0, u"M\u00FCller", u"Muf"), 1);
  // Read as "Mueller", the third letter e comes before the f of "Muf"; read as "Muller", l comes
  // after it.
  EXPECT_EQ(cmp(0x10407, 0, u"M\u00FCller", u"Muf"), -1);
  // Traditional Spanish sorts "ch" as a letter after "c".
  EXPECT_EQ(cmp(0x0C0A, 0, u"chico", u"cz"), -1);
  // With "ch" as a letter of its own, "chico" follows all words in plain c, "cz" included;
  // otherwise h before z decides.
  EXPECT_EQ(cmp(0x040A, 0, u"chico", u"cz"), 1);
}

TEST(Collation, CollatorsAreBuiltOnceAndShared) {
  EXPECT_EQ(zvplIcuCollator(0x0409, 0x20000 | 1), zvplIcuCollator(0x0409, 0x20000 | 1));
  // The flags are part of what identifies a collator, so another set of flags gives another
  // object.
  EXPECT_NE(zvplIcuCollator(0x0409, 0), zvplIcuCollator(0x0409, 1));
  errno = 0;
  EXPECT_EQ(zvplIcuCollator(0x0409, 0x400), nullptr); // not a comparison flag
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(zvplIcuCollator(0x9999, 0), nullptr);

  std::vector<std::thread> threads;
  // Both vectors have their full size before the threads start. Each thread writes the element of
  // its own index, so no lock is needed and nothing is reallocated under a running thread.
  std::vector<const TzvplIcuCollator*> seen(8);
  std::vector<int> results(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      // No other test here asks for this locale, so the eight threads can meet while the collator
      // is still being built; they must all end up with the same pointer.
      seen[i] = zvplIcuCollator(0x0405, 1);
      int r = 0;
      // Each comparison gives 1, so 200 rounds add up to 200; a single different answer lowers the
      // sum.
      for (int k = 0; k < 200; ++k)
        r += zvplIcuCompare(seen[i], u"\u010Cech", u"cukr"); // Czech: c-caron after c
      results[i] = r;
    });
  for (auto& t : threads)
    t.join();
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(seen[i], seen[0]);
    EXPECT_EQ(results[i], 200);
  }
}

TEST(Collation, VersionRecordsFollowIcu) {
  TzvplIcuCollationVersion a, b, c;
  ASSERT_TRUE(zvplIcuCollationVersion(0x0407, a));
  ASSERT_TRUE(zvplIcuCollationVersion(0x0407, b));
  // This compares the raw bytes of the whole record, so any padding has to be the same on each
  // call too.
  EXPECT_EQ(0, std::memcmp(&a, &b, sizeof a));
  ASSERT_TRUE(zvplIcuCollationVersion(0x10407, c));
  EXPECT_NE(0, std::memcmp(a.RulesDigest, c.RulesDigest, sizeof a.RulesDigest)); // different tailoring
  EXPECT_NE(a.UcaVersion[0], 0);

  static const uint8_t other[4] = {99, 1, 2, 3};
  zvplIcuSetCollatorVersionOverride(&other);
  ASSERT_TRUE(zvplIcuCollationVersion(0x0407, b));
  // Taken out before the result is checked, because the comparison with ICU's own versions below
  // needs the real ones again.
  zvplIcuSetCollatorVersionOverride(nullptr);
  EXPECT_EQ(b.CollatorVersion[0], 99);
  EXPECT_FALSE(zvplIcuCollationVersion(0x9999, b));

  // The versions are ICU's own for the locale's collator (an untailored locale such as en-US included).
  for (const auto& [lcid, icuName] : {std::pair{0x0409u, "en_US"}, std::pair{0x10407u, "de_DE@collation=phonebook"}}) {
    SCOPED_TRACE(icuName);
    UErrorCode err = U_ZERO_ERROR;
    UCollator* direct = ucol_open(icuName, &err);
    // A locale without rules of its own may open with a warning about falling back to the root;
    // U_SUCCESS accepts warnings and rejects errors.
    ASSERT_TRUE(U_SUCCESS(err));
    UVersionInfo collator, uca;
    ucol_getVersion(direct, collator);
    ucol_getUCAVersion(direct, uca);
    // The versions have been copied into local arrays by now, so the collator can go before they
    // are compared.
    ucol_close(direct);
    ASSERT_TRUE(zvplIcuCollationVersion(lcid, b));
    EXPECT_EQ(0, std::memcmp(b.CollatorVersion, collator, 4));
    EXPECT_EQ(0, std::memcmp(b.UcaVersion, uca, 4));
  }
}

// ---- Code pages ----

TEST(CodePage, RoundTripsThroughIcuConverters) {
  struct Case {
    uint32_t cp;
    const char16_t* text;
    std::string bytes;
  };
  const Case cases[] = {
      {1251, u"\u041F\u0440\u0438\u0432\u0435\u0442", "\xCF\xF0\xE8\xE2\xE5\xF2"},
      {932, u"\u65E5\u672C", "\x93\xFA\x96\x7B"},
      {936, u"\u4E2D\u6587", "\xD6\xD0\xCE\xC4"},
      {65001, u"\u00E9\U0001F600", "\xC3\xA9\xF0\x9F\x98\x80"},
      {1252, u"\u20ACx", "\x80x"},
  };
  for (const auto& c : cases) {
    std::string bytes;
    std::u16string text;
    // Each direction is compared with a fixed value. A mere round trip would also pass if both
    // directions made the same mistake.
    ASSERT_EQ(zvplIcuFromUtf16(c.cp, c.text, bytes), TzvplIcuStatus::Ok) << c.cp;
    EXPECT_EQ(bytes, c.bytes) << c.cp;
    ASSERT_EQ(zvplIcuToUtf16(c.cp, bytes, text), TzvplIcuStatus::Ok) << c.cp;
    EXPECT_EQ(text, c.text) << c.cp;
  }
}

TEST(CodePage, InvalidAndUnmappableCharacters) {
  std::u16string text;
  // The literal is split because b is a hex digit and would otherwise be read as part of the \xFF
  // escape.
  ASSERT_EQ(zvplIcuToUtf16(65001,
                           std::string("a\xFF"
                                       "b"),
                           text),
            TzvplIcuStatus::Ok);
  // One bad byte becomes one U+FFFD and the text after it is still converted. The status stays Ok,
  // so the replaced count is what tells the caller of the loss.
  EXPECT_EQ(text, u"a\uFFFDb");
  EXPECT_EQ(zvplIcuLastReplacedCount(), 1u);
  ASSERT_EQ(zvplIcuToUtf16(932, std::string("\x81"), text), TzvplIcuStatus::Ok); // truncated double-byte
  EXPECT_EQ(text, u"\uFFFD");
  EXPECT_EQ(zvplIcuLastReplacedCount(), 1u);
  std::string bytes;
  ASSERT_EQ(zvplIcuFromUtf16(1251, u"a\u00E9\u4E2D", bytes), TzvplIcuStatus::Ok);
  EXPECT_EQ(bytes, "a??");
  EXPECT_EQ(zvplIcuLastReplacedCount(), 2u);
  // A question mark of the text itself is no replacement; a clean call resets the count.
  ASSERT_EQ(zvplIcuFromUtf16(1251, u"?\U0001F600", bytes), TzvplIcuStatus::Ok);
  // The second mark stands for a surrogate pair: two code units but one character, hence one mark
  // and a count of 1.
  EXPECT_EQ(bytes, "??");
  EXPECT_EQ(zvplIcuLastReplacedCount(), 1u);
  ASSERT_EQ(zvplIcuFromUtf16(1251, u"abc", bytes), TzvplIcuStatus::Ok);
  EXPECT_EQ(zvplIcuLastReplacedCount(), 0u);
}

TEST(CodePage, CallerSizedBufferReportsTooSmallApart) {
  const char16_t src[] = u"\u65E5\u672Cx";
  size_t needed = 0;
  // A null buffer of size 0 asks for the length alone and is no error. The two Japanese characters
  // take two bytes each and the x takes one, which makes 5.
  ASSERT_EQ(zvplIcuFromUtf16(932, src, 3, nullptr, 0, needed), TzvplIcuStatus::Ok);
  EXPECT_EQ(needed, 5u);
  char small[4];
  errno = 0;
  EXPECT_EQ(zvplIcuFromUtf16(932, src, 3, small, sizeof small, needed), TzvplIcuStatus::BufferTooSmall);
  // The full length is reported on failure as well, so a caller can allocate that much and call
  // again.
  EXPECT_EQ(needed, 5u);
  EXPECT_EQ(errno, ENOBUFS);
  char exact[5];
  // Exactly 5 bytes suffice: no room for a terminator is asked for, which is why the check below
  // passes the length along with the buffer.
  ASSERT_EQ(zvplIcuFromUtf16(932, src, 3, exact, sizeof exact, needed), TzvplIcuStatus::Ok);
  EXPECT_EQ(std::string(exact, 5), "\x93\xFA\x96\x7Bx");

  char16_t wide[1];
  EXPECT_EQ(zvplIcuToUtf16(932, exact, 5, wide, 1, needed), TzvplIcuStatus::BufferTooSmall);
  EXPECT_EQ(needed, 3u);

  errno = 0;
  EXPECT_EQ(zvplIcuToUtf16(12345, "a", 1, wide, 1, needed), TzvplIcuStatus::Unsupported);
  EXPECT_EQ(errno, EINVAL);
  // Filled beforehand to show that converting an empty text clears the output and does not leave
  // the old content.
  std::u16string text = u"old";
  EXPECT_EQ(zvplIcuToUtf16(12345, std::string_view(), text), TzvplIcuStatus::Ok); // empty: no converter involved
  EXPECT_TRUE(text.empty());
}

TEST(CodePage, Win1252GoesThroughInstalledTable) {
  // These codecs turn each character into #, which no real 1252 conversion of "ab" gives, so the
  // result shows that the installed pair was used.
  zvplIcuSetWin1252Codec([](const std::string& b) { return std::u16string(b.size(), u'#'); },
                         [](const std::u16string& t) { return std::string(t.size(), '#'); });
  std::u16string text;
  std::string bytes;
  EXPECT_EQ(zvplIcuToUtf16(1252, std::string("ab"), text), TzvplIcuStatus::Ok);
  EXPECT_EQ(zvplIcuFromUtf16(1252, u"ab", bytes), TzvplIcuStatus::Ok);
  // Removed before the results are checked, so that other tests that convert with 1252 get the
  // normal table back.
  zvplIcuSetWin1252Codec(nullptr, nullptr);
  EXPECT_EQ(text, u"##");
  EXPECT_EQ(bytes, "##");
}

TEST(CodePage, SupportedListAndNames) {
  const auto& list = zvplIcuSupportedCodePages();
  EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
  for (uint32_t cp : {1252u, 1251u, 932u, 936u, 65001u})
    EXPECT_TRUE(zvplIcuIsCodePageSupported(cp)) << cp;
  EXPECT_FALSE(zvplIcuIsCodePageSupported(12345));
  EXPECT_EQ(zvplIcuCodePageName(1252), u"1252  (ANSI - Latin I)");
  // An unsupported code page has an empty name.
  EXPECT_EQ(zvplIcuCodePageName(12345), u"");
}

// ---- Case and normalisation ----

TEST(IcuCase, LocaleRulesAndLengthChanges) {
  std::u16string out;
  ASSERT_EQ(zvplIcuToUpper(0x041F, u"i", out), TzvplIcuStatus::Ok);
  EXPECT_EQ(out, u"\u0130");
  ASSERT_EQ(zvplIcuToUpper(0x0409, u"i", out), TzvplIcuStatus::Ok);
  EXPECT_EQ(out, u"I");
  ASSERT_EQ(zvplIcuToUpper(0x0407, u"stra\u00DFe", out), TzvplIcuStatus::Ok);
  // Sharp s becomes two letters, so the result has 7 units for an input of 6 and cannot be assumed
  // to fit a buffer of the source's size.
  EXPECT_EQ(out, u"STRASSE");
  ASSERT_EQ(zvplIcuToLower(0x041F, u"I", out), TzvplIcuStatus::Ok);
  EXPECT_EQ(out, u"\u0131");

  // In place never changes the length: dotted capital I lower-cases to "i" + combining dot elsewhere.
  char16_t text[] = u"A\u0130B";
  zvplIcuToLowerInPlace(0x0409, text, 3);
  EXPECT_EQ(std::u16string(text, 3), u"aib");
  char16_t turkish[] = u"I\u0130";
  zvplIcuToLowerInPlace(0x041F, turkish, 2);
  EXPECT_EQ(std::u16string(turkish, 2), u"\u0131i");
}

TEST(IcuCase, ComposeAndDecompose) {
  std::u16string out;
  // The first argument chooses the direction: true composes, false decomposes.
  ASSERT_EQ(zvplIcuNormalize(true, u"e\u0301", out), TzvplIcuStatus::Ok);
  EXPECT_EQ(out, u"\u00E9");
  ASSERT_EQ(zvplIcuNormalize(false, u"\u00E9", out), TzvplIcuStatus::Ok);
  EXPECT_EQ(out, u"e\u0301");
  ASSERT_EQ(zvplIcuNormalize(true, u"", out), TzvplIcuStatus::Ok);
  EXPECT_TRUE(out.empty());
}

} // namespace

namespace {

TEST(IcuCodePages, MaxCharSize) {
  struct Case {
    uint32_t codePage;
    TzvplIcuStatus status;
    int32_t size;
  };
  for (const Case& c : {Case{1252, TzvplIcuStatus::Ok, 1}, Case{932, TzvplIcuStatus::Ok, 2},
                        Case{936, TzvplIcuStatus::Ok, 2}, Case{12345, TzvplIcuStatus::Unsupported, 0}}) {
    // Starts at a value that no case expects, so the 0 for the unsupported code page shows that
    // the size is written on failure too.
    int32_t size = -1;
    EXPECT_EQ(zvplIcuMaxCharSize(c.codePage, size), c.status) << c.codePage;
    EXPECT_EQ(size, c.size) << c.codePage;
  }
  int32_t utf8 = 0;
  EXPECT_EQ(zvplIcuMaxCharSize(65001, utf8), TzvplIcuStatus::Ok);
  // Only a lower bound is checked: a single UTF-16 unit can take up to 3 bytes in UTF-8, and a
  // whole character up to 4.
  EXPECT_GE(utf8, 3);
}

} // namespace

// Text converted in chunks that cut characters gives what the whole text gives, in both directions, for a multi-byte
// and a stateful code page; an unknown code page is refused.
TEST(IcuStreamCodec, ChunksThatCutCharactersConvertAsTheWholeText) {
  std::u16string text;
  // One round has 6 UTF-16 units, with the surrogate pair in the middle. Chunks of 1 cut every
  // pair, and chunks of 7 shift by one unit per round, so their cuts fall at each position in
  // turn.
  for (int i = 0; i < 300; ++i) text += u"a\u00E9\u20AC\U0001F600\u65E5";
  for (uint32_t codePage : {65001u, 50220u, 936u}) {
    // Not every ICU build carries all converters, so a page that is absent is skipped.
    if (!zvplIcuIsCodePageSupported(codePage)) continue;
    std::string whole;
    ASSERT_EQ(zvplIcuFromUtf16(codePage, text, whole), TzvplIcuStatus::Ok);
    std::u16string decodedWhole;
    // Characters the page cannot hold have been replaced in whole, so the decoded chunks are
    // compared with this text and not with the original.
    ASSERT_EQ(zvplIcuToUtf16(codePage, whole, decodedWhole), TzvplIcuStatus::Ok);
    for (size_t chunk : {1u, 3u, 7u, 64u}) {
      // A codec carries an unfinished character, and for a stateful page the current mode, from
      // call to call, so each chunk size starts with a new pair.
      TzvplIcuStreamCodec encoder(codePage), decoder(codePage);
      ASSERT_TRUE(encoder.Supported());
      std::string bytes;
      for (size_t at = 0; at < text.size(); at += chunk) {
        const size_t n = std::min(chunk, text.size() - at);
        // The third argument is true for the last chunk alone and tells the codec that nothing
        // follows, so it can finish what it still holds. Output is appended to bytes, which is why
        // the string is created outside the loop.
        ASSERT_EQ(encoder.FromUtf16(text.data() + at, n, at + n >= text.size(), bytes), TzvplIcuStatus::Ok);
      }
      EXPECT_EQ(bytes, whole) << codePage << " by " << chunk;
      std::u16string decoded;
      for (size_t at = 0; at < bytes.size(); at += chunk) {
        const size_t n = std::min(chunk, bytes.size() - at);
        // The chunks are now counted in bytes, so a chunk of 1 splits each multi-byte character
        // over several calls; a cut must not be taken for invalid input.
        ASSERT_EQ(decoder.ToUtf16(bytes.data() + at, n, at + n >= bytes.size(), decoded), TzvplIcuStatus::Ok);
      }
      EXPECT_EQ(decoded, decodedWhole) << codePage << " by " << chunk;
    }
  }
  TzvplIcuStreamCodec unknown(4711);
  EXPECT_FALSE(unknown.Supported());
  std::u16string out;
  // The constructor does not report an unknown code page by itself; Supported() tells, and a
  // conversion is refused with a status.
  EXPECT_EQ(unknown.ToUtf16("x", 1, true, out), TzvplIcuStatus::Unsupported);
}
