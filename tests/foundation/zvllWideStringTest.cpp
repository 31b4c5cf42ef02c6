/*
 * Checks the conversions between UTF-16 text and bytes in a given code page, along with helpers
 * for quoting, scanning and locale-dependent case mapping. The conversions exist for strings, byte
 * arrays and raw buffers, and the round-trip test holds these forms to the same result. Errors are
 * expected as EzvBaseException with the failing call named in the message. Some code page numbers
 * follow the thread's locale, so the test that changes it runs through OnFreshThread.
 */
#include "zvllWideString.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "zvllException.h"
#include "zvllLocale.h"

namespace {

std::string WideUtf8(const TzvString& s) {
  return zvStringToUtf8(s);
}

// Runs aBody on a fresh thread, so that a changed thread locale does not leak into other tests.
template <class F> void OnFreshThread(F&& aBody) {
  // The join comes before the return, so whatever the body refers to outlives it. An exception
  // that leaves the body would end the process, since it cannot cross to the waiting thread.
  std::thread t(std::forward<F>(aBody));
  t.join();
}

} // namespace

TEST(WideString, RoundTripsThroughCodePages) {
  struct Case {
    uint32_t codePage;
    TzvWideString text;
    TzvAnsiString bytes; // the encoding of the first character
  } cases[] = {
      {1252, u"Gr\u00FC\u00DFe \u20AC", "G"},
      {1251, u"\u041F\u0440\u0438\u0432\u0435\u0442", "\xCF"},
      {932, u"\u65E5\u672C\u8A9E\u30C6\u30AD\u30B9\u30C8", "\x93\xFA"},
      {936, u"\u4E2D\u6587\u6587\u672C", "\xD6\xD0"},
      {65001, u"\u00E9t\u00E9 \U0001F600", "\xC3\xA9"},
  };
  for (const Case& c : cases) {
    const TzvAnsiString bytes = zvWideStringToString(c.text, c.codePage);
    // Only the first bytes are given by hand; the rest is covered by converting back and comparing
    // the whole text.
    EXPECT_EQ(bytes.substr(0, c.bytes.size()), c.bytes) << c.codePage;
    EXPECT_EQ(zvStringToWideString(bytes, c.codePage), c.text) << c.codePage;
    EXPECT_EQ(zvBytesToWideString(bytes.data(), bytes.size(), c.codePage), c.text) << c.codePage;
    const TzvBytes raw = zvWideStringToBytes(c.text, c.codePage);
    EXPECT_EQ(TzvAnsiString(raw.begin(), raw.end()), bytes) << c.codePage;
    EXPECT_EQ(zvWideStringBufferToString(c.text.data(), c.text.size(), c.codePage), bytes) << c.codePage;
  }
  // 1252 gives the stream table's bytes, also for the five bytes the code page leaves undefined.
  EXPECT_EQ(zvStringToWideString("\x80\x81\x9D", 1252), u"\u20AC\u0081\u009D");
}

TEST(WideString, SubstitutesInvalidAndUnmappableCharacters) {
  // 0xFF cannot occur in UTF-8 and becomes one U+FFFD, while the text around it survives. The
  // literal is split because "b" would otherwise be read as part of the hex escape.
  EXPECT_EQ(zvStringToWideString("a\xFF"
                                 "b",
                                 65001),
            u"a\uFFFDb");
  EXPECT_EQ(zvWideStringToString(u"a\u65E5b", 1252), "a?b");
  EXPECT_EQ(zvWideStringToString(u"\u20AC", 1251), "\x88"); // the euro sign exists in 1251 too
  // The letter is not replaced by a similar plain "A"; what the code page lacks becomes "?"
  // without an error.
  EXPECT_EQ(zvWideStringToString(u"\u0100", 1251), "?");
}

TEST(WideString, EmptyInputNeverReachesTheConverter) {
  // An unknown code page would fail in the converter; empty input does not get that far.
  EXPECT_EQ(zvStringToWideString("", 12345), u"");
  EXPECT_EQ(zvWideStringToString(u"", 12345), "");
  EXPECT_TRUE(zvWideStringToBytes(u"", 12345).empty());
  // A null pointer is accepted here because the length is zero.
  EXPECT_EQ(zvBytesToWideString(nullptr, 0, 12345), u"");
  EXPECT_EQ(zvWideStringBufferToString(nullptr, 0, 12345), "");
}

TEST(WideString, UnknownCodePageRaisesTheOSErrorNamingTheCall) {
  // The action names the public function as well as the system call, so forms that share a
  // converter can still be told apart in the message.
  struct Case {
    std::function<void()> call;
    const char* action;
  } cases[] = {
      {[] { zvStringToWideString("x", 12345); }, "zvStringToWideString/MultiByteToWideChar/1"},
      {[] { zvBytesToWideString("x", 1, 12345); }, "zvBytesToWideString/MultiByteToWideChar/1"},
      {[] { zvWideStringToString(u"x", 12345); }, "zvWideStringToString/WideCharToMultiByte/1"},
      {[] { zvWideStringToBytes(u"x", 12345); }, "zvWideStringToBytes/WideCharToMultiByte/1"},
  };
  for (const Case& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.action << " did not raise";
    } catch (const EzvBaseException& e) {
      EXPECT_EQ(e.ErrorCode(), 11047);
      EXPECT_THAT(WideUtf8(e.Message()), testing::HasSubstr(c.action));
    }
  }
}

// Code page 0 is the system code page (1252) whatever the thread's locale; the thread's code page is code page 3.
TEST(WideString, CodePageZeroIsTheSystemOneAndThreeTheThreads) {
  OnFreshThread([] {
    ASSERT_TRUE(zvSetThreadLocale(0x0419)); // Russian: ANSI code page 1251
    // The byte 0xCF is U+00CF in 1252 and U+041F in 1251, so one character shows which code page
    // was used.
    EXPECT_EQ(zvStringToWideString("\xCF", 0), u"\u00CF");
    EXPECT_EQ(zvStringToWideString("\xCF", zvDefaultUserCodePage), u"\u041F");
    EXPECT_EQ(zvWideStringToString(u"\u041F", 0), "?");
    EXPECT_EQ(zvWideStringToString(u"\u041F", zvCP_THREAD_ACP), "\xCF");
    // Changing the locale again on the same thread shows that the thread's code page is looked up
    // at each call and not remembered.
    ASSERT_TRUE(zvSetThreadLocale(0x0409));
    EXPECT_EQ(zvStringToWideString("\xCF", zvCP_THREAD_ACP), u"\u00CF");
  });
}

TEST(WideString, CodePageFromLocale) {
  EXPECT_EQ(zvCodePageFromLocale(0x0409), 1252u);
  EXPECT_EQ(zvCodePageFromLocale(0x0419), 1251u);
  EXPECT_EQ(zvCodePageFromLocale(0x0411), 932u);
  // A result of 0 means that the locale has no ANSI code page. Passed on to a conversion, 0 would
  // select the system code page. An unknown locale gives the thread's code page instead.
  EXPECT_EQ(zvCodePageFromLocale(0x0439), 0u); // Hindi: Unicode only
  EXPECT_EQ(zvCodePageFromLocale(0x7FFF), zvDefaultUserCodePage);
}

TEST(WideString, QuotedStr) {
  // Quotes inside the text are doubled and one is added at each end, so a text of two quotes gives
  // 2 * 2 + 2 = 6.
  struct Case {
    TzvWideString text;
    char16_t quote;
    TzvWideString expected;
  } cases[] = {
      {u"", u'\'', u"''"},
      {u"ab", u'\'', u"'ab'"},
      {u"a'b", u'\'', u"'a''b'"},
      {u"''", u'\'', u"''''''"},
      {u"a\"b", u'"', u"\"a\"\"b\""},
      {TzvWideString(u"a\0'b", 4), u'\'', u"'a'"}, // the text ends at its first zero unit
  };
  for (const Case& c : cases)
    EXPECT_EQ(zvWideQuotedStr(c.text, c.quote), c.expected) << WideUtf8(c.text);
}

TEST(WideString, ScanAndEnd) {
  const char16_t text[] = u"abca";
  EXPECT_EQ(zvWStrScan(text, u'c'), text + 2);
  EXPECT_EQ(zvWStrScan(text, u'x'), nullptr);
  // The terminator counts as part of the searched text, so looking for zero finds the end and not
  // null.
  EXPECT_EQ(zvWStrScan(text, u'\0'), text + 4);
  EXPECT_EQ(zvWStrEnd(text), text + 4);
}

TEST(WideString, LocaleMappingOfCase) {
  EXPECT_EQ(zvSystemWideLCMapString(u"i", 0x041F, zvLCMAP_UPPERCASE), u"\u0130");
  EXPECT_EQ(zvSystemWideLCMapString(u"i", 0x0409, zvLCMAP_UPPERCASE), u"I");
  EXPECT_EQ(zvSystemWideLCMapString(u"I", 0x041F, zvLCMAP_LOWERCASE), u"\u0131");
  // Sharp s becomes two letters, so six units turn into seven: the result can be longer than the
  // input.
  EXPECT_EQ(zvSystemWideLCMapString(u"Stra\u00DFe", 0x0407, zvLCMAP_UPPERCASE | zvLCMAP_LINGUISTIC_CASING), u"STRASSE");
  // Empty input returns before the flags are looked at; the same flag is refused for "x" below.
  EXPECT_EQ(zvSystemWideLCMapString(u"", 0x0409, zvLCMAP_SORTKEY), u"");
  for (uint32_t flags : {zvLCMAP_SORTKEY, zvLCMAP_UPPERCASE | zvLCMAP_LOWERCASE, 0u, 0x800u}) {
    try {
      zvSystemWideLCMapString(u"x", 0x0409, flags);
      ADD_FAILURE() << std::hex << flags << " accepted";
    } catch (const EzvBaseException& e) {
      EXPECT_EQ(e.ErrorCode(), 11047);
      EXPECT_THAT(WideUtf8(e.Message()), testing::HasSubstr("zvSystemWideLCMapStringW"));
    }
  }
}
