// LIKE patterns and regular expressions on their own: the LIKE case table (wildcards, escapes, masks, case rules,
// value kinds), the planner's prefix answers, a differential run against a backtracking reference matcher, and the
// PCRE2 wrapper with its limits under hostile patterns.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "zvsdLocaleDescriptor.h"
#include "zvsqlCPLike.h"

namespace {

// ---------------------------------------------------------------------------------------------------------------
// The case table

struct TzvLikeCase {
  const char16_t* Text;
  const char16_t* Pattern;
  const char16_t* Escape;
  bool IgnoreCase;
  bool Expected;
};

TEST(SqlLikePattern, CaseTable) {
  const TzvLikeCase cases[] = {
      // Empty texts and patterns; a pattern of "%" signs only matches every text.
      {u"", u"%", u"", false, true},
      {u"", u"%%", u"", false, true},
      {u"abc", u"%%", u"", false, true},
      {u"abc", u"%%%", u"", false, true},
      {u"", u"", u"", false, true},
      {u"abc", u"", u"", false, false},
      {u"", u"_", u"", false, false},
      {u"", u"a%", u"", false, false},
      // Exact matches and fixed parts.
      {u"abc", u"abc", u"", false, true},
      {u"abcd", u"abc", u"", false, false},
      {u"ab", u"abc", u"", false, false},
      {u"abc", u"ab%", u"", false, true},
      {u"abc", u"%bc", u"", false, true},
      {u"abc", u"a%c", u"", false, true},
      {u"ac", u"a%c", u"", false, true},
      {u"a", u"a%a", u"", false, false},
      {u"aa", u"a%a", u"", false, true},
      // Floating parts end before the trailing part.
      {u"xab", u"%b%ab", u"", false, false},
      {u"xbab", u"%b%ab", u"", false, true},
      {u"ab", u"%a%ab", u"", false, false},
      {u"aab", u"%a%ab", u"", false, true},
      {u"xaybz", u"%a%b%", u"", false, true},
      {u"xbyaz", u"%a%b%", u"", false, false},
      {u"aXbXc", u"a%b%c", u"", false, true},
      // "_" masks in every part.
      {u"abc", u"a_c", u"", false, true},
      {u"abbc", u"a_c", u"", false, false},
      {u"abcd", u"_b%", u"", false, true},
      {u"xxabcd", u"%c_", u"", false, true},
      {u"xxabcd", u"%a_c%", u"", false, true},
      {u"xxabd", u"%a_c%", u"", false, false},
      {u"a", u"___", u"", false, false},
      {u"abc", u"___", u"", false, true},
      // Escapes: a literal "%", a literal "_", a doubled escape character, three and four of them.
      {u"a%", u"a\\%", u"\\", false, true},
      {u"ab", u"a\\%", u"\\", false, false},
      {u"a_", u"a\\_", u"\\", false, true},
      {u"ab", u"a\\_", u"\\", false, false},
      {u"a\\xyz", u"a\\\\%", u"\\", false, true},
      {u"a\\", u"a\\\\%", u"\\", false, true},
      {u"ab", u"a\\\\%", u"\\", false, false},
      {u"a\\%", u"a\\\\\\%", u"\\", false, true},
      {u"a\\\\", u"a\\\\\\%", u"\\", false, false},
      {u"a\\\\", u"a\\\\\\\\", u"\\", false, true},
      {u"a!%b", u"%!!!%%", u"!", false, true},
      {u"ab", u"ab\\", u"\\", false, false},
      {u"ab\\", u"ab\\", u"\\", false, true},
      // Only the first character of the escape text counts; the escape character escapes any character.
      {u"a%", u"a#%", u"#$", false, true},
      {u"ab", u"a#b", u"#", false, true},
      // IGNORE CASE upper-cases pattern, escape character and value.
      {u"ABC", u"a%", u"", true, true},
      {u"abc", u"A_C", u"", true, true},
      {u"abc", u"A_C", u"", false, false},
      {u"a%", u"AX%", u"x", true, true},
  };
  for (const TzvLikeCase& c : cases) {
    SCOPED_TRACE(zvStringToUtf8(u"'" + TzvString(c.Text) + u"' LIKE '" + c.Pattern + u"' ESCAPE '" + c.Escape + u"'" +
                          (c.IgnoreCase ? u" IGNORE CASE" : u"")));
    const TzvSqlLikePattern pattern(c.Pattern, nullptr, c.Escape, c.IgnoreCase);
    EXPECT_EQ(pattern.Find(TzvVariant(TzvString(c.Text)), nullptr), c.Expected);
  }
}

TEST(SqlLikePattern, ValueKinds) {
  // A byte array is refused unless the pattern matches everything.
  const TzvSqlLikePattern prefix(u"ab%", nullptr, u"", false);
  try {
    prefix.Find(TzvVariant(TzvBytes{0x61, 0x62}), nullptr);
    FAIL() << "no exception";
  } catch (const EzvInternalSQLException& e) {
    EXPECT_EQ(e.ErrorString(), u"Type mismatch");
  }
  EXPECT_THROW(prefix.Find(TzvVariant(uint8_t(0x61)), nullptr), EzvInternalSQLException);
  EXPECT_TRUE(TzvSqlLikePattern(u"%", nullptr, u"", false).Find(TzvVariant(TzvBytes{1}), nullptr));

  // An 8-bit text is compared as it is by a case-sensitive pattern, upper-cased by a case-insensitive one.
  const TzvVariant ansi = TzvVariant::AnsiString(TzvAnsiString("abc"));
  EXPECT_TRUE(prefix.Find(ansi, nullptr));
  EXPECT_FALSE(TzvSqlLikePattern(u"AB%", nullptr, u"", false).Find(ansi, nullptr));
  EXPECT_TRUE(TzvSqlLikePattern(u"aB%", nullptr, u"", true).Find(ansi, nullptr));
  // Other values are matched as their text.
  EXPECT_TRUE(TzvSqlLikePattern(u"12%", nullptr, u"", false).Find(TzvVariant(int32_t(123)), nullptr));
}

TEST(SqlLikePattern, IgnoreCaseUsesTheLocales) {
  TzvLocaleDescriptor turkish(nullptr);
  turkish.SetLocale(0x041F);
  // Under the Turkish rules "i" upper-cases to a dotted capital I; under the default rules to "I".
  const TzvSqlLikePattern turkishPattern(u"ist%", &turkish, u"", true);
  EXPECT_EQ(turkishPattern.LeadPattern(), u"\u0130ST");
  EXPECT_TRUE(turkishPattern.Find(TzvVariant(TzvString(u"istanbul")), &turkish));
  EXPECT_FALSE(turkishPattern.Find(TzvVariant(TzvString(u"istanbul")), nullptr));
  const TzvSqlLikePattern defaultPattern(u"ist%", nullptr, u"", true);
  EXPECT_EQ(defaultPattern.LeadPattern(), u"IST");
  EXPECT_TRUE(defaultPattern.Find(TzvVariant(TzvString(u"Istanbul")), nullptr));
}

TEST(SqlLikePattern, CompiledParts) {
  const TzvSqlLikePattern p(u"ab_%c%d_e%fg", nullptr, u"", false);
  EXPECT_EQ(p.LeadPattern(), u"ab_");
  EXPECT_EQ(p.LeadMask(), u"ab_");
  EXPECT_EQ(p.TrailPattern(), u"fg");
  EXPECT_EQ(p.TrailMask(), u"");
  ASSERT_EQ(p.FloatPatterns().size(), 2u);
  EXPECT_EQ(p.FloatPatterns()[0].Pattern, u"c");
  EXPECT_EQ(p.FloatPatterns()[0].Mask, u"");
  EXPECT_EQ(p.FloatPatterns()[1].Pattern, u"d_e");
  EXPECT_EQ(p.FloatPatterns()[1].Mask, u"d_e");
  EXPECT_FALSE(p.FullMask());
  // An escaped "_" is literal: the mask holds a blank there and is dropped for want of a "_".
  const TzvSqlLikePattern q(u"a\\_b", nullptr, u"\\", false);
  EXPECT_EQ(q.SearchPattern(), u"a_b");
  EXPECT_EQ(q.LeadMask(), u"");
  EXPECT_TRUE(q.FullMask());
  EXPECT_TRUE(TzvSqlLikePattern(u"%", nullptr, u"", false).MatchAll());
  EXPECT_FALSE(TzvSqlLikePattern(u"%%", nullptr, u"", false).MatchAll());
}

// ---------------------------------------------------------------------------------------------------------------
// Planning answers

TEST(SqlLikePattern, KeyPrefix) {
  struct {
    const char16_t* Pattern;
    const char16_t* Escape;
    bool Has;
    const char16_t* Prefix;
    bool Exact;
  } const cases[] = {
      {u"ab_d%", u"", true, u"ab", false}, {u"abc", u"", true, u"abc", true},  {u"abc%", u"", true, u"abc", false},
      {u"%abc", u"", false, u"", false},   {u"_bc", u"", false, u"", false},   {u"a_c", u"", true, u"a", false},
      {u"a\\%", u"\\", true, u"a%", true}, {u"a\\_%", u"\\", true, u"a_", false}, {u"", u"", false, u"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(zvStringToUtf8(c.Pattern));
    const TzvSqlLikePattern p(c.Pattern, nullptr, c.Escape, false);
    TzvString prefix;
    bool exact = true;
    EXPECT_EQ(p.KeyPrefix(prefix, exact), c.Has);
    if (c.Has) {
      EXPECT_EQ(prefix, c.Prefix);
      EXPECT_EQ(exact, c.Exact);
    }
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Differential run against a backtracking reference

// A plain reading of LIKE: an escape character makes the next character literal, "%" any run, "_" any character.
struct TzvRefToken {
  enum Kind { Lit, Any, Run } K;
  char16_t Ch;
};

std::vector<TzvRefToken> zvRefTokens(std::u16string_view aPattern, char16_t aEscape, bool aHasEscape) {
  std::vector<TzvRefToken> tokens;
  for (size_t i = 0; i < aPattern.size(); ++i) {
    const char16_t c = aPattern[i];
    if (aHasEscape && c == aEscape && i + 1 < aPattern.size())
      tokens.push_back({TzvRefToken::Lit, aPattern[++i]});
    else if (c == u'%')
      tokens.push_back({TzvRefToken::Run, c});
    else if (c == u'_')
      tokens.push_back({TzvRefToken::Any, c});
    else
      tokens.push_back({TzvRefToken::Lit, c});
  }
  return tokens;
}

bool zvRefMatch(const std::vector<TzvRefToken>& aTokens, size_t aT, std::u16string_view aText, size_t aI) {
  if (aT == aTokens.size()) return aI == aText.size();
  const TzvRefToken& token = aTokens[aT];
  if (token.K == TzvRefToken::Run) {
    for (size_t j = aI; j <= aText.size(); ++j)
      if (zvRefMatch(aTokens, aT + 1, aText, j)) return true;
    return false;
  }
  if (aI == aText.size()) return false;
  if (token.K == TzvRefToken::Lit && token.Ch != aText[aI]) return false;
  return zvRefMatch(aTokens, aT + 1, aText, aI + 1);
}

TEST(SqlLikePattern, AgreesWithABacktrackingReference) {
  std::mt19937 random(20261214);
  const char16_t textAlphabet[] = u"ab\\%_";
  const char16_t patternAlphabet[] = u"ab%_\\";
  int mismatches = 0;
  for (int round = 0; round < 40000 && mismatches < 5; ++round) {
    TzvString text, pattern;
    const size_t textLen = random() % 9;
    const size_t patternLen = random() % 8;
    for (size_t i = 0; i < textLen; ++i) text += textAlphabet[random() % 5];
    for (size_t i = 0; i < patternLen; ++i) pattern += patternAlphabet[random() % 5];
    const bool withEscape = random() % 2 == 0;
    const TzvSqlLikePattern like(pattern, nullptr, withEscape ? u"\\" : u"", false);
    const bool ours = like.Match(text);
    const bool reference = zvRefMatch(zvRefTokens(pattern, u'\\', withEscape), 0, text, 0);
    if (ours != reference) {
      ++mismatches;
      ADD_FAILURE() << "'" << zvStringToUtf8(text) << "' LIKE '" << zvStringToUtf8(pattern) << "'"
                    << (withEscape ? " ESCAPE '\\'" : "") << ": ours " << ours << ", reference " << reference;
    }
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Regular expressions

TEST(SqlRegEx, MatchesAnywhereInPcreSyntax) {
  for (bool ahead : {false, true}) {
    TzvSqlRegEx abc(u"abc", false, ahead);
    EXPECT_TRUE(abc.Matches(u"xabcx"));
    EXPECT_FALSE(abc.Matches(u"xABCx"));
    EXPECT_FALSE(abc.Matches(u""));
    TzvSqlRegEx caseless(u"abc", true, ahead);
    EXPECT_TRUE(caseless.Matches(u"xABCx"));
    TzvSqlRegEx digits(u"^a[0-9]+b$", false, ahead);
    EXPECT_TRUE(digits.Matches(u"a123b"));
    EXPECT_FALSE(digits.Matches(u"a12xb"));
    // SQL wildcards are ordinary characters; the pattern and the text are UTF-16 with characters beyond the BMP.
    TzvSqlRegEx percent(u"a%_", false, ahead);
    EXPECT_TRUE(percent.Matches(u"xa%_"));
    EXPECT_FALSE(percent.Matches(u"abc"));
    TzvSqlRegEx astral(u"^.\u00e9$", false, ahead);
    EXPECT_TRUE(astral.Matches(u"\U0001F600\u00e9"));
    // A lone surrogate in the text does not end matching.
    TzvString broken = u"x";
    broken += char16_t(0xD800);
    broken += u"abc";
    EXPECT_TRUE(abc.Matches(broken));
  }
}

TEST(SqlRegEx, InvalidPatternNamesTheMessageAndOffset) {
  try {
    TzvSqlRegEx bad(u"ab(c", false, false);
    FAIL() << "no exception";
  } catch (const EzvInternalSQLException& e) {
    const std::string text = zvStringToUtf8(e.ErrorString());
    EXPECT_NE(text.find("Invalid regular expression: missing closing parenthesis"), std::string::npos) << text;
    EXPECT_NE(text.find("at offset 4"), std::string::npos) << text;
  }
  EXPECT_THROW(TzvSqlRegEx(u"[a-", false, true), EzvInternalSQLException);
  // A lone surrogate in the pattern is invalid UTF-16.
  TzvString broken = u"a";
  broken += char16_t(0xDC00);
  EXPECT_THROW(TzvSqlRegEx(broken, false, false), EzvInternalSQLException);
}

void zvExpectLimitError(const std::function<void()>& aRun) {
  try {
    aRun();
    ADD_FAILURE() << "no exception";
  } catch (const EzvInternalSQLException& e) {
    EXPECT_EQ(e.ErrorString(), zvSqlRegExLimitMessage);
  }
}

TEST(SqlRegEx, HostilePatternsEndWithinTheLimits) {
  // Catastrophic backtracking stops at the match limit, with and without JIT code.
  const TzvString text = TzvString(40, u'a') + u"!";
  for (bool ahead : {false, true}) {
    TzvSqlRegEx nested(u"(a+)+$", false, ahead);
    zvExpectLimitError([&] { nested.Matches(text); });
    // The object stays usable after a limit error.
    EXPECT_TRUE(nested.Matches(u"aaa"));
  }
  // Deep backtracking stops at the depth limit (interpreter) or at the end of the bounded JIT stack.
  const TzvString deepText = TzvString(200000, u'a') + u"xc";
  for (bool ahead : {false, true}) {
    TzvSqlRegEx deep(u"^(a|b)*?c", false, ahead);
    zvExpectLimitError([&] { deep.Matches(deepText); });
  }
  // 10,000 nested groups are refused when compiled.
  const TzvString groups = TzvString(10000, u'(') + u"a" + TzvString(10000, u')');
  EXPECT_THROW(TzvSqlRegEx(groups, false, true), EzvInternalSQLException);
  // A 1 MB pattern is refused by the length cap before PCRE2 sees it; the cap itself is accepted.
  zvExpectLimitError([] { TzvSqlRegEx huge(TzvString(512 * 1024, u'a'), false, true); });
  zvExpectLimitError([] { TzvSqlRegEx over(TzvString(zvSqlRegExMaxPatternUnits + 1, u'a'), false, false); });
  TzvSqlRegEx atCap(u"(?#" + TzvString(zvSqlRegExMaxPatternUnits - 5, u'x') + u")a", false, false);
  EXPECT_TRUE(atCap.Matches(u"bab"));
}

TEST(SqlRegEx, CompileCount) {
  const uint64_t before = TzvSqlRegEx::CompileCount();
  TzvSqlRegEx a(u"x", false, false);
  EXPECT_EQ(TzvSqlRegEx::CompileCount(), before + 1);
  for (int i = 0; i < 3; ++i) a.Matches(u"yx");
  EXPECT_EQ(TzvSqlRegEx::CompileCount(), before + 1);
}

} // namespace
