// LIKE patterns and regular expressions on their own: the LIKE case table (wildcards, escapes, masks, case rules,
// value kinds), the planner's prefix answers, a differential run against a backtracking reference matcher, and the
// PCRE2 wrapper with its limits under hostile patterns; then the LIKE and SIMILAR TO predicates over hand-built
// operands: evaluation with Nulls, padding and types, pattern keeping, planning answers, UPPER unwrapping, printing
// and byte-exact streams.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "zvsdLocaleDescriptor.h"
#include "zvsqlCPLike.h"
#include "zvsqlFactors.h"
#include "zvsqlSimpleExpr.h"
#include "zvsqlTestFactors.h"
#include "zvsqlTestNodes.h"

namespace {

// ---------------------------------------------------------------------------------------------------------------
// The case table

struct TzvLikeCase {
  const char16_t* Text;
  const char16_t* Pattern;
  // ESCAPE text of the row. It may hold more than one character: with "#$" the row "a%" LIKE "a#%"
  // still matches, because "#" alone makes the "%" literal.
  const char16_t* Escape;
  bool IgnoreCase;
  bool Expected;
};

// Each row builds a fresh pattern and asks Find about a wide text with no locale, so no state
// passes from one row to the next.
TEST(SqlLikePattern, CaseTable) {
  // Two rows traced. "xab" LIKE "%b%ab": the trailing "ab" takes the last two characters and
  // leaves "x", which holds no "b", so the answer is false; "xbab" leaves "xb" and matches. "a!%b"
  // LIKE "%!!!%%" ESCAPE "!": the pattern reads as any run, a literal "!", a literal "%", any run.
  // An escape character at the very end has nothing to escape and stands for itself, so "ab\"
  // matches its own text.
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
    // The trace prints the row as an SQL expression, since the loop would otherwise report the
    // same source position for any failing row.
    SCOPED_TRACE(zvStringToUtf8(u"'" + TzvString(c.Text) + u"' LIKE '" + c.Pattern + u"' ESCAPE '" + c.Escape + u"'" +
                          (c.IgnoreCase ? u" IGNORE CASE" : u"")));
    const TzvSqlLikePattern pattern(c.Pattern, nullptr, c.Escape, c.IgnoreCase);
    EXPECT_EQ(pattern.Find(TzvVariant(TzvString(c.Text)), nullptr), c.Expected);
  }
}

// The same few patterns are asked about values of different kinds: the kind decides whether a
// value is refused, compared as it stands or first turned into text.
TEST(SqlLikePattern, ValueKinds) {
  // A byte array is refused unless the pattern matches everything.
  const TzvSqlLikePattern prefix(u"ab%", nullptr, u"", false);
  try {
    // The two bytes are the codes of "ab", which would match as text, so the refusal comes from
    // the kind of the value and not from its content.
    prefix.Find(TzvVariant(TzvBytes{0x61, 0x62}), nullptr);
    FAIL() << "no exception";
  } catch (const EzvInternalSQLException& e) {
    EXPECT_EQ(e.ErrorString(), u"Type mismatch");
  }
  EXPECT_THROW(prefix.Find(TzvVariant(uint8_t(0x61)), nullptr), EzvInternalSQLException);
  // The pattern "%" accepts the byte array that a pattern with a fixed part refuses, so this
  // answer does not depend on the value being text.
  EXPECT_TRUE(TzvSqlLikePattern(u"%", nullptr, u"", false).Find(TzvVariant(TzvBytes{1}), nullptr));

  // An 8-bit text is compared as it is by a case-sensitive pattern, upper-cased by a case-insensitive one.
  const TzvVariant ansi = TzvVariant::AnsiString(TzvAnsiString("abc"));
  EXPECT_TRUE(prefix.Find(ansi, nullptr));
  // The text "abc" does not begin with "AB" when case counts; the next check folds both sides to
  // upper case, and "ABC" then begins with "AB".
  EXPECT_FALSE(TzvSqlLikePattern(u"AB%", nullptr, u"", false).Find(ansi, nullptr));
  EXPECT_TRUE(TzvSqlLikePattern(u"aB%", nullptr, u"", true).Find(ansi, nullptr));
  // Other values are matched as their text.
  EXPECT_TRUE(TzvSqlLikePattern(u"12%", nullptr, u"", false).Find(TzvVariant(int32_t(123)), nullptr));
}

// The pattern is upper-cased with the locale given to its constructor and the value with the
// locale given to Find. Both have to be the same, or the two sides are folded by different rules
// and equal words stop matching.
TEST(SqlLikePattern, IgnoreCaseUsesTheLocales) {
  TzvLocaleDescriptor turkish(nullptr);
  // The locale is set before the pattern is built, since the lead part checked below has to come
  // out under the Turkish rules.
  turkish.SetLocale(0x041F);
  // Under the Turkish rules "i" upper-cases to a dotted capital I; under the default rules to "I".
  const TzvSqlLikePattern turkishPattern(u"ist%", &turkish, u"", true);
  EXPECT_EQ(turkishPattern.LeadPattern(), u"\u0130ST");
  EXPECT_TRUE(turkishPattern.Find(TzvVariant(TzvString(u"istanbul")), &turkish));
  // Without the locale the value becomes "ISTANBUL" with a plain "I", which does not begin with
  // the dotted letter the pattern holds.
  EXPECT_FALSE(turkishPattern.Find(TzvVariant(TzvString(u"istanbul")), nullptr));
  const TzvSqlLikePattern defaultPattern(u"ist%", nullptr, u"", true);
  EXPECT_EQ(defaultPattern.LeadPattern(), u"IST");
  EXPECT_TRUE(defaultPattern.Find(TzvVariant(TzvString(u"Istanbul")), nullptr));
}

// A pattern is cut at its "%" signs: the piece before the first is the lead part, the piece after
// the last the trailing part, those between are the floating parts. A part that has a "_" also
// keeps a mask showing where it stands; a part without one has an empty mask.
TEST(SqlLikePattern, CompiledParts) {
  // Cut at "%", this gives "ab_", "c", "d_e" and "fg": one lead part, two floating parts and one
  // trailing part, with masks for "ab_" and "d_e".
  const TzvSqlLikePattern p(u"ab_%c%d_e%fg", nullptr, u"", false);
  EXPECT_EQ(p.LeadPattern(), u"ab_");
  EXPECT_EQ(p.LeadMask(), u"ab_");
  EXPECT_EQ(p.TrailPattern(), u"fg");
  EXPECT_EQ(p.TrailMask(), u"");
  // This has to be an ASSERT, since the lines below index the list and would read past its end if
  // it were shorter.
  ASSERT_EQ(p.FloatPatterns().size(), 2u);
  EXPECT_EQ(p.FloatPatterns()[0].Pattern, u"c");
  EXPECT_EQ(p.FloatPatterns()[0].Mask, u"");
  EXPECT_EQ(p.FloatPatterns()[1].Pattern, u"d_e");
  EXPECT_EQ(p.FloatPatterns()[1].Mask, u"d_e");
  // The pattern has "%" signs, so it is no full mask; the second pattern below has none and must
  // cover the whole text.
  EXPECT_FALSE(p.FullMask());
  // An escaped "_" is literal: the mask holds a blank there and is dropped for want of a "_".
  const TzvSqlLikePattern q(u"a\\_b", nullptr, u"\\", false);
  EXPECT_EQ(q.SearchPattern(), u"a_b");
  EXPECT_EQ(q.LeadMask(), u"");
  EXPECT_TRUE(q.FullMask());
  EXPECT_TRUE(TzvSqlLikePattern(u"%", nullptr, u"", false).MatchAll());
  // "%%" is not reported by MatchAll, although the case table shows that it matches an empty and a
  // filled text just as "%" does.
  EXPECT_FALSE(TzvSqlLikePattern(u"%%", nullptr, u"", false).MatchAll());
}

// ---------------------------------------------------------------------------------------------------------------
// Planning answers

TEST(SqlLikePattern, KeyPrefix) {
  // Prefix is the literal text before the first wildcard that is not escaped, and Exact says that
  // the pattern ends there, so the prefix is the entire pattern. "ab_d%" gives "ab" and not exact,
  // "abc" gives itself and exact. With an escape, "a\_%" gives "a_", because the escaped "_"
  // counts as text. A pattern that starts with a wildcard, or is empty, has no prefix.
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
    // The flag starts as true so that the rows expecting false prove that KeyPrefix writes it.
    bool exact = true;
    EXPECT_EQ(p.KeyPrefix(prefix, exact), c.Has);
    // Prefix and flag are checked just for rows that have a prefix; nothing is required of them
    // when KeyPrefix answers false.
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
  // Lit takes one character equal to Ch, Any takes one character whatever it is, and Run takes
  // zero or more.
  enum Kind { Lit, Any, Run } K;
  // Filled for all kinds, but the matcher reads it for Lit alone.
  char16_t Ch;
};

// Turns the pattern text into tokens with the escapes already resolved, so the matcher below never
// has to know about them. With the escape "\" the pattern "a\%_" becomes Lit "a", Lit "%", Any.
std::vector<TzvRefToken> zvRefTokens(std::u16string_view aPattern, char16_t aEscape, bool aHasEscape) {
  std::vector<TzvRefToken> tokens;
  for (size_t i = 0; i < aPattern.size(); ++i) {
    const char16_t c = aPattern[i];
    // The length test keeps an escape character at the end from reading past the pattern. A
    // closing "\" then falls through to the last branch and becomes a literal, as the case table
    // expects of "ab\". The escaped character is consumed with its escape, so a doubled "\" gives
    // one literal.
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

// Tells whether the tokens from aT on match the text from aI to its end. It tries one token and
// calls itself for the rest, so the whole text has to be used up when the tokens are. The time can
// grow steeply with the number of runs, which is acceptable for the short patterns used here.
bool zvRefMatch(const std::vector<TzvRefToken>& aTokens, size_t aT, std::u16string_view aText, size_t aI) {
  if (aT == aTokens.size()) return aI == aText.size();
  const TzvRefToken& token = aTokens[aT];
  if (token.K == TzvRefToken::Run) {
    // The loop includes j equal to the text length, so a run may take nothing or all that is left.
    // Without that last step "a" LIKE "a%" would fail, since the run starts at the end of the
    // text.
    for (size_t j = aI; j <= aText.size(); ++j)
      if (zvRefMatch(aTokens, aT + 1, aText, j)) return true;
    return false;
  }
  // This comes after the Run branch, because a run may still match at the end of the text, and
  // before the comparison, which would otherwise read past it.
  if (aI == aText.size()) return false;
  if (token.K == TzvRefToken::Lit && token.Ch != aText[aI]) return false;
  return zvRefMatch(aTokens, aT + 1, aText, aI + 1);
}

// Random texts and patterns are given to the compiled pattern and to the reference, and the two
// answers must agree.
TEST(SqlLikePattern, AgreesWithABacktrackingReference) {
  // The seed is fixed and the values are taken with a plain remainder, not with a library
  // distribution, so each run checks the same pairs and a mismatch can be repeated.
  std::mt19937 random(20261214);
  // Both alphabets hold the same five characters, among them the wildcards and the escape
  // character, so that short strings often hit escapes and wildcards. The remainder by 5 leaves
  // out the terminating zero.
  const char16_t textAlphabet[] = u"ab\\%_";
  const char16_t patternAlphabet[] = u"ab%_\\";
  int mismatches = 0;
  // The loop gives up after five mismatches, so a broken matcher does not flood the output with up
  // to 40,000 failures.
  for (int round = 0; round < 40000 && mismatches < 5; ++round) {
    TzvString text, pattern;
    // The text gets 0 to 8 characters and the pattern 0 to 7, so empty ones are covered and the
    // reference stays fast.
    const size_t textLen = random() % 9;
    const size_t patternLen = random() % 8;
    for (size_t i = 0; i < textLen; ++i) text += textAlphabet[random() % 5];
    for (size_t i = 0; i < patternLen; ++i) pattern += patternAlphabet[random() % 5];
    const bool withEscape = random() % 2 == 0;
    const TzvSqlLikePattern like(pattern, nullptr, withEscape ? u"\\" : u"", false);
    const bool ours = like.Match(text);
    // The backslash is passed in both cases; withEscape decides whether the reference treats it as
    // an escape or as an ordinary character, in step with the pattern built above.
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
  // All checks run with the third argument off and on, because the answers must be the same with
  // and without JIT code.
  for (bool ahead : {false, true}) {
    TzvSqlRegEx abc(u"abc", false, ahead);
    // The expression is found inside the text without anchors, unlike a LIKE pattern, which has to
    // cover the whole value. The patterns below use "^" and "$" where the whole text is meant.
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
    // The first character takes two UTF-16 units. The single "." has to consume both; if it took
    // one unit, the next thing to match would be the second half of the pair instead of the
    // accented letter.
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
    // The constructor itself has to throw, so an invalid expression is known before any text is
    // matched against it.
    TzvSqlRegEx bad(u"ab(c", false, false);
    FAIL() << "no exception";
  } catch (const EzvInternalSQLException& e) {
    const std::string text = zvStringToUtf8(e.ErrorString());
    EXPECT_NE(text.find("Invalid regular expression: missing closing parenthesis"), std::string::npos) << text;
    // "ab(c" has four units, and the missing parenthesis is noticed at the end of the pattern,
    // hence offset 4.
    EXPECT_NE(text.find("at offset 4"), std::string::npos) << text;
  }
  EXPECT_THROW(TzvSqlRegEx(u"[a-", false, true), EzvInternalSQLException);
  // A lone surrogate in the pattern is invalid UTF-16.
  TzvString broken = u"a";
  // This is the second half of a surrogate pair with no first half before it.
  broken += char16_t(0xDC00);
  EXPECT_THROW(TzvSqlRegEx(broken, false, false), EzvInternalSQLException);
}

// Runs aRun and demands the exact limit message. A syntax error raises the same exception class
// with another text, so comparing the message keeps it from passing as a limit.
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
  // The closing "!" keeps "$" from matching after the run of "a". A run of 40 can be split into
  // groups in 2 to the power of 39 ways, and plain backtracking would try them before giving up.
  for (bool ahead : {false, true}) {
    TzvSqlRegEx nested(u"(a+)+$", false, ahead);
    zvExpectLimitError([&] { nested.Matches(text); });
    // The object stays usable after a limit error.
    EXPECT_TRUE(nested.Matches(u"aaa"));
  }
  // Deep backtracking stops at the depth limit (interpreter) or at the end of the bounded JIT stack.
  const TzvString deepText = TzvString(200000, u'a') + u"xc";
  for (bool ahead : {false, true}) {
    // The lazy group takes one more "a" each time "c" does not fit, so the match goes 200,000
    // repetitions deep before the "x" stops it.
    TzvSqlRegEx deep(u"^(a|b)*?c", false, ahead);
    zvExpectLimitError([&] { deep.Matches(deepText); });
  }
  // 10,000 nested groups are refused when compiled.
  const TzvString groups = TzvString(10000, u'(') + u"a" + TzvString(10000, u')');
  // Just the exception class is checked here, while the length cap below also has to give the
  // fixed limit message.
  EXPECT_THROW(TzvSqlRegEx(groups, false, true), EzvInternalSQLException);
  // A 1 MB pattern is refused by the length cap before PCRE2 sees it; the cap itself is accepted.
  zvExpectLimitError([] { TzvSqlRegEx huge(TzvString(512 * 1024, u'a'), false, true); });
  // One unit above the cap is the smallest length that must fail.
  zvExpectLimitError([] { TzvSqlRegEx over(TzvString(zvSqlRegExMaxPatternUnits + 1, u'a'), false, false); });
  // The length comes out at exactly the cap: "(?#" has 3 units, the filler has the cap less 5, and
  // ")a" has 2. The filler is a comment inside the expression, so what is really matched is the
  // single "a" found in "bab".
  TzvSqlRegEx atCap(u"(?#" + TzvString(zvSqlRegExMaxPatternUnits - 5, u'x') + u")a", false, false);
  EXPECT_TRUE(atCap.Matches(u"bab"));
}

TEST(SqlRegEx, CompileCount) {
  // The counter is shared by all objects of the class, and other tests raise it too, so the checks
  // compare it with this starting value and not with a fixed number.
  const uint64_t before = TzvSqlRegEx::CompileCount();
  TzvSqlRegEx a(u"x", false, false);
  EXPECT_EQ(TzvSqlRegEx::CompileCount(), before + 1);
  // Matching must reuse the compiled code: three calls leave the counter where the constructor put
  // it.
  for (int i = 0; i < 3; ++i) a.Matches(u"yx");
  EXPECT_EQ(TzvSqlRegEx::CompileCount(), before + 1);
}

// ---------------------------------------------------------------------------------------------------------------
// The predicates

// A column of a table the test names (by pointer only), with a qualifier; the planner's questions see it as a column.
class TzvLikeTestColumn : public TzvSqlTestFacColumn {
public:
  ZV_SQL_NODE(TzvLikeTestColumn)
  explicit TzvLikeTestColumn(TzvSqlNode* aParent) : TzvSqlTestFacColumn(aParent) {}
  // Answers true for the column's own table and leaves the field null, as there is no real field
  // behind it. A null table is refused first; otherwise a column whose Table was never set would
  // claim to belong to it.
  bool IsFieldFrom(TzvSqlContext*, TzvSqlTableProxy* aTable, TzvSqlFieldProxy*& aField, bool, bool, bool) override {
    aField = nullptr;
    return aTable != nullptr && aTable == Table;
  }
  // Answers with the qualifier and the name, whether or not a qualifier has been set.
  bool IsColumn(TzvString& aTable, TzvString& aColumn) override {
    aTable = Qualifier;
    aColumn = Name;
    return true;
  }
  // The base class copies its own fields, and the two added here must follow, or a copied column
  // would no longer recognise its table. The cast throws if aSource is of another class.
  void Assign(const TzvSqlNode& aSource) override {
    TzvSqlTestFacColumn::Assign(aSource);
    const auto& s = dynamic_cast<const TzvLikeTestColumn&>(aSource);
    Table = s.Table;
    Qualifier = s.Qualifier;
  }
  // Not owned and compared by address only, so it need not point to a real table. While it is
  // null, IsFieldFrom answers false for any table.
  TzvSqlTableProxy* Table = nullptr;
  TzvString Qualifier;
};

// UPPER(inner).
class TzvLikeTestUpper : public TzvSqlFac {
public:
  ZV_SQL_NODE(TzvLikeTestUpper)
  explicit TzvLikeTestUpper(TzvSqlNode* aParent) : TzvSqlFac(aParent) {}
  ~TzvLikeTestUpper() override { Clear(); }
  // Used by the destructor and by Assign. The pointer is reset after the Free, so a second call
  // does nothing.
  void Clear() override {
    if (Inner != nullptr) Inner->Free();
    Inner = nullptr;
  }
  // UPPER does not change the type of its argument, so the type checks of the predicates see the
  // type of the inner expression.
  void CheckType(TzvSqlContext* aContext) override {
    FType = Inner->GetType(aContext);
    TypeKnown = true;
  }
  // Null stays Null. Other values are turned into text and upper-cased without a locale, in line
  // with GetLocaleDesc below, which names none.
  void GetValue(TzvSqlContext* aContext, TzvVariant& aValue) override {
    Inner->GetValue(aContext, aValue);
    if (!aValue.IsNull()) aValue = TzvVariant(WideUpper(aValue.AsOleStr(), nullptr));
  }
  TzvLocaleDescriptor* GetLocaleDesc(TzvSqlContext*) override { return nullptr; }
  // Gives out the inner expression without giving up ownership. Simplify of the predicates is
  // tested with this answer: they replace UPPER by IGNORE CASE.
  bool IsUpperExpr(TzvSqlSimpleExpression*& aArgument) override {
    aArgument = Inner;
    return true;
  }
  bool IsDeterministic(TzvSqlContext*, bool) override { return true; }
  // The old argument is freed before the new one is cloned with this node as its parent, so source
  // and copy never share an expression. The source must have its Inner set.
  void Assign(const TzvSqlNode& aSource) override {
    TzvSqlFac::Assign(aSource);
    Clear();
    Inner = static_cast<TzvSqlSimpleExpression*>(dynamic_cast<const TzvLikeTestUpper&>(aSource).Inner->Clone(this));
  }
  TzvString ToString() const override { return u" UPPER(" + zvSqlTrimmedText(Inner->ToString()) + u")"; }
  // Visits this node first and the argument after it.
  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aNested) override {
    aCallback(this, aUserData);
    Inner->Traverse(aCallback, aUserData, aNested);
  }
  // Owned by this node. It is null until the test sets it, and of the methods above only Clear
  // copes with that, so it has to be set before the node is evaluated, printed, copied or
  // traversed.
  TzvSqlSimpleExpression* Inner = nullptr;
};

// An expression of one term holding the factor aMake makes.
template <class F> TzvSqlSimpleExpression* zvLikeExpr(TzvSqlNode* aParent, F&& aMake) {
  // Each node gets the one above it as its parent, which is why aMake is called with the term and
  // not with aParent. The caller takes the finished expression and normally hands it to a
  // predicate at once.
  auto* expr = new TzvSqlSimpleExpression(aParent);
  auto* term = new TzvSqlTerm(expr);
  expr->AddTerm(term);
  term->AddFactor(aMake(term));
  return expr;
}

// The literal is declared as wide text whatever aValue holds, so a Null pattern or escape still
// has a text type.
TzvSqlSimpleExpression* zvLikeText(TzvSqlNode* aParent, const TzvVariant& aValue) {
  return zvLikeExpr(aParent, [&](TzvSqlNode* t) { return zvTestLit(t, aValue, TzvFieldType::zvtWideString); });
}

// Holds one statement and at most one predicate of each kind, and frees them at the end of the
// test. Copying is forbidden because two fixtures would free the same nodes.
struct TzvLikeFixture {
  TzvLikeFixture() : Root(new TzvSqlTestStatement(nullptr)) {}
  ~TzvLikeFixture() {
    // The predicates were created with Root as their parent, so they go first and Root last.
    if (Like != nullptr) Like->Free();
    if (Similar != nullptr) Similar->Free();
    Root->Free();
  }
  TzvLikeFixture(const TzvLikeFixture&) = delete;
  TzvLikeFixture& operator=(const TzvLikeFixture&) = delete;

  // col [NOT] LIKE pattern [ESCAPE escape] [IGNORE CASE] over a column of aType holding aValue.
  TzvSqlCPLike* MakeLike(const TzvVariant& aValue, const TzvVariant& aPattern, const TzvVariant* aEscape = nullptr,
                         TzvFieldType aType = TzvFieldType::zvtWideString) {
    // The pointer is overwritten without freeing an earlier predicate, so call this once per
    // fixture.
    Like = new TzvSqlCPLike(Root);
    Like->SetSimpleExp(zvLikeExpr(Like, [&](TzvSqlNode* t) { return MakeColumn(t, aType, aValue); }));
    Like->SetPatternExp(zvLikeText(Like, aPattern));
    // A null pointer means that there is no ESCAPE clause, while a pointer to a Null value makes a
    // clause whose value is Null. The two give different results, so the argument cannot be a
    // plain value.
    if (aEscape != nullptr) Like->SetEscapeExp(zvLikeText(Like, *aEscape));
    return Like;
  }
  // The caller supplies the function that builds the pattern; aData is passed on unread and is
  // needed only during this call.
  TzvSqlCPSimilar* MakeSimilar(const TzvVariant& aValue, TzvSqlSimpleExpression* (*aPattern)(TzvSqlNode*, void*),
                               void* aData) {
    Similar = new TzvSqlCPSimilar(Root);
    Similar->SetSimpleExp(
        zvLikeExpr(Similar, [&](TzvSqlNode* t) { return MakeColumn(t, TzvFieldType::zvtWideString, aValue); }));
    Similar->SetPatternExp(aPattern(Similar, aData));
    return Similar;
  }
  TzvLikeTestColumn* MakeColumn(TzvSqlNode* aParent, TzvFieldType aType, const TzvVariant& aValue) {
    // Remembers the column made last, so a test can change its value, type or decimals between two
    // evaluations of the same predicate.
    Column = new TzvLikeTestColumn(aParent);
    Column->Name = u"col";
    Column->Qualifier = u"t";
    Column->ColType = aType;
    Column->Value = aValue;
    Column->Table = TableMark();
    return Column;
  }
  // A table known to the test columns by its address only.
  TzvSqlTableProxy* TableMark() { return reinterpret_cast<TzvSqlTableProxy*>(&TableStandIn); }

  TzvSqlTestStatement* Root;
  TzvSqlCPLike* Like = nullptr;
  TzvSqlCPSimilar* Similar = nullptr;
  // Owned by the expression it sits in, not by the fixture. It must not be used after that
  // expression has been freed or replaced.
  TzvLikeTestColumn* Column = nullptr;
  // Its address serves as the table, and its value is never read. Each fixture has its own, so
  // columns of two fixtures belong to different tables.
  int TableStandIn = 0;
};

// A named object and not a temporary, because the case table below needs its address for an ESCAPE
// clause that is Null.
const TzvVariant cNull = TzvVariant::Null();

std::string zvLikeValueText(const TzvVariant& aValue) {
  return aValue.IsNull() ? "NULL" : zvStringToUtf8(aValue.ToString());
}

TEST(SqlCPLike, EvaluatesWithNullsNotAndEscape) {
  const TzvVariant t(true), f(false);
  const TzvVariant bs(TzvString(u"\\"));
  // Expected is a variant and not a bool because the predicate has three results. A Null value,
  // pattern or escape gives Null even for the pattern "%", and NOT leaves it Null.
  struct {
    TzvVariant Value, Pattern;
    const TzvVariant* Escape;
    bool Negated, IgnoreCase;
    TzvVariant Expected;
  } const cases[] = {
      {TzvString(u"abc"), TzvString(u"a%"), nullptr, false, false, t},
      {TzvString(u"abc"), TzvString(u"a%"), nullptr, true, false, f},
      {TzvString(u"ABC"), TzvString(u"a%"), nullptr, false, true, t},
      {TzvString(u"a%"), TzvString(u"a\\%"), &bs, false, false, t},
      {TzvString(u"ab"), TzvString(u"a\\%"), &bs, false, false, f},
      {TzvString(u""), TzvString(u"%%"), nullptr, false, false, t},
      {cNull, TzvString(u"%"), nullptr, false, false, cNull},
      {cNull, TzvString(u"%"), nullptr, true, false, cNull},
      {TzvString(u"abc"), cNull, nullptr, false, false, cNull},
      {TzvString(u"abc"), TzvString(u"a%"), &cNull, false, false, cNull},
  };
  for (const auto& c : cases) {
    TzvLikeFixture fx;
    TzvSqlCPLike* like = fx.MakeLike(c.Value, c.Pattern, c.Escape);
    like->SetNegated(c.Negated);
    like->SetIgnoreCase(c.IgnoreCase);
    SCOPED_TRACE(zvStringToUtf8(like->ToString()) + " with col = " + zvLikeValueText(c.Value));
    TzvVariant v;
    // A null context is enough here, since the operands are literals and a test column that holds
    // its own value.
    like->GetValue(nullptr, v);
    EXPECT_EQ(v, c.Expected) << zvLikeValueText(v);
  }
}

TEST(SqlCPLike, TypesPaddingAndByteValues) {
  {
    TzvLikeFixture fx;
    // The pattern class itself matches the number 123 with "12%"; the predicate is stricter and
    // refuses the column because of its declared type.
    TzvSqlCPLike* like = fx.MakeLike(TzvVariant(int32_t(12)), TzvString(u"1%"), nullptr, TzvFieldType::zvtInt32);
    try {
      TzvVariant v;
      like->GetValue(nullptr, v);
      FAIL() << "no exception";
    } catch (const EzvInternalSQLException& e) {
      EXPECT_EQ(e.ErrorString(), u"Error in statement: The LIKE operator cannot be applied to columns of type Int32");
    }
  }
  {
    // A BLOB column is matched as text; a byte value in it is refused.
    TzvLikeFixture fx;
    TzvSqlCPLike* like = fx.MakeLike(TzvVariant(TzvBytes{'a', 'b'}), TzvString(u"a%"), nullptr,
                                     TzvFieldType::zvtBlob);
    TzvVariant v;
    try {
      like->GetValue(nullptr, v);
      FAIL() << "no exception";
    } catch (const EzvInternalSQLException& e) {
      EXPECT_EQ(e.ErrorString(), u"Type mismatch");
    }
    // The declared type remains BLOB while the value becomes an 8-bit text. The same predicate now
    // answers, so the kind of the value is judged at each evaluation.
    fx.Column->Value = TzvVariant::AnsiString(TzvAnsiString("abc"));
    like->GetValue(nullptr, v);
    EXPECT_EQ(v, TzvVariant(true));
  }
  // A tested expression with decimals is trimmed, unless nothing would be left.
  for (const auto& [value, pattern, expected] :
       {std::tuple{u"  abc \t", u"abc", true}, std::tuple{u"   ", u"", false}, std::tuple{u"   ", u"___", true}}) {
    TzvLikeFixture fx;
    TzvSqlCPLike* like = fx.MakeLike(TzvString(value), TzvString(pattern));
    // Set before the first evaluation. "  abc \t" is trimmed to "abc" and matches. Three blanks
    // would become empty, so they are kept: they fail against an empty pattern and match "___".
    fx.Column->Decimals = 2;
    TzvVariant v;
    like->GetValue(nullptr, v);
    EXPECT_EQ(v, TzvVariant(expected)) << zvStringToUtf8(value);
  }
}

TEST(SqlCPLike, StaticPatternIsCompiledOnceOthersPerRow) {
  TzvLikeFixture fx;
  TzvSqlCPLike* like = fx.MakeLike(TzvString(u"abc"), TzvString(u"a%c"));
  TzvVariant v;
  like->GetValue(nullptr, v);
  const TzvSqlLikePattern* kept = like->KeptPattern();
  // The check needs a real object: two null pointers would also compare equal at the end, and the
  // test would prove nothing.
  ASSERT_NE(kept, nullptr);
  // A new value with the same pattern has to give a new answer: "axd" does not end in "c". Only
  // the compiled pattern is kept, not the result.
  fx.Column->Value = TzvString(u"axd");
  like->GetValue(nullptr, v);
  EXPECT_EQ(v, TzvVariant(false));
  EXPECT_EQ(like->KeptPattern(), kept);

  // A pattern from a column is compiled for every row and never kept.
  TzvLikeFixture fy;
  // The literal "x" is a placeholder, replaced by the column expression right below.
  TzvSqlCPLike* byColumn = fy.MakeLike(TzvString(u"abc"), TzvString(u"x"));
  TzvLikeTestColumn* patternColumn = nullptr;
  byColumn->SetPatternExp(zvLikeExpr(byColumn, [&](TzvSqlNode* t) {
    patternColumn = new TzvLikeTestColumn(t);
    patternColumn->ColType = TzvFieldType::zvtWideString;
    patternColumn->Value = TzvString(u"ab%");
    return patternColumn;
  }));
  byColumn->GetValue(nullptr, v);
  EXPECT_EQ(v, TzvVariant(true));
  // "abc" began with "ab" but does not begin with "b", so a pattern kept from the first row would
  // give the wrong answer here.
  patternColumn->Value = TzvString(u"b%");
  byColumn->GetValue(nullptr, v);
  EXPECT_EQ(v, TzvVariant(false));
  EXPECT_EQ(byColumn->KeptPattern(), nullptr);
}

TEST(SqlCPLike, PlanningAnswers) {
  // A LIKE can offer the planner a simpler relation on its column: equality for a pattern without
  // wildcards, otherwise a comparison with its literal beginning. NOT turns these into their
  // opposites. The relation may be weaker than the pattern: "abc" begins with "ab" but does not
  // match "ab_d%", so that row still wants a table scan. "abc%" is fully expressed by its prefix
  // and does not. Plain "abc" offers equality and still wants the scan.
  struct {
    const char16_t* Pattern;
    bool Negated, IgnoreCase;
    bool Has;
    TzvSqlRelOp Op;
    const char16_t* Arg;
    bool SameCase;
    bool TableScan;
  } const cases[] = {
      {u"ab_d%", false, false, true, TzvSqlRelOp::roBeginsWith, u"ab", true, true},
      {u"abc", false, false, true, TzvSqlRelOp::roEQ, u"abc", true, true},
      {u"abc", true, false, true, TzvSqlRelOp::roNE, u"abc", true, true},
      {u"abc%", true, false, true, TzvSqlRelOp::roDoesNotBeginWith, u"abc", true, false},
      {u"abc%", false, true, true, TzvSqlRelOp::roBeginsWith, u"ABC", false, false},
      {u"%abc", false, false, false, TzvSqlRelOp::roNone, u"", true, true},
      {u"a", false, false, true, TzvSqlRelOp::roEQ, u"a", true, true},
      {u"a%", false, false, true, TzvSqlRelOp::roBeginsWith, u"a", true, false},
  };
  for (const auto& c : cases) {
    TzvLikeFixture fx;
    TzvSqlCPLike* like = fx.MakeLike(TzvString(u"x"), TzvString(c.Pattern));
    like->SetNegated(c.Negated);
    like->SetIgnoreCase(c.IgnoreCase);
    SCOPED_TRACE(zvStringToUtf8(like->ToString()));
    TzvSqlFieldProxy* field = nullptr;
    TzvSqlRelOp op = TzvSqlRelOp::roNone;
    TzvSqlNode* arg = nullptr;
    // Both start as true, so the check for false below proves that isNullTest is written even when
    // no relation is offered.
    bool sameCase = true, isNullTest = true;
    EXPECT_EQ(like->IsRelationTo(nullptr, fx.TableMark(), field, op, arg, sameCase, isNullTest, false), c.Has);
    EXPECT_FALSE(isNullTest);
    EXPECT_EQ(like->RequiresTableScan(nullptr), c.TableScan);
    // In all rows the predicate counts as a constant filter on the table exactly when it needs no
    // table scan.
    EXPECT_EQ(like->IsConstantFilterOn(nullptr, fx.TableMark()), !c.TableScan);
    if (!c.Has) {
      EXPECT_EQ(arg, nullptr);
      continue;
    }
    EXPECT_EQ(op, c.Op);
    EXPECT_EQ(sameCase, c.SameCase);
    ASSERT_NE(arg, nullptr);
    auto* argExpr = dynamic_cast<TzvSqlSimpleExpression*>(arg);
    ASSERT_NE(argExpr, nullptr);
    TzvVariant v;
    // The argument is a complete expression with a static value. For IGNORE CASE it holds the
    // upper-cased prefix, "ABC" for "abc%", and sameCase tells the planner that case does not
    // count.
    argExpr->GetValue(nullptr, v);
    EXPECT_EQ(v, TzvVariant(TzvString(c.Arg)));
    EXPECT_EQ(argExpr->HasStaticValue(nullptr), TzvSqlHasStaticValue::hsvYes);
    // Another table is not answered.
    int other = 0;
    EXPECT_FALSE(like->IsRelationTo(nullptr, reinterpret_cast<TzvSqlTableProxy*>(&other), field, op, arg, sameCase,
                                    isNullTest, false));
  }
  // An escape or a pattern that is not constant needs a table scan and offers no relation.
  TzvLikeFixture fx;
  const TzvVariant bs(TzvString(u"\\"));
  // The pattern contains no backslash, so the clause has no effect on matching; its mere presence
  // is enough to require the scan.
  TzvSqlCPLike* escaped = fx.MakeLike(TzvString(u"x"), TzvString(u"ab%"), &bs);
  EXPECT_TRUE(escaped->RequiresTableScan(nullptr));
  TzvLikeFixture fy;
  TzvSqlCPLike* byColumn = fy.MakeLike(TzvString(u"x"), TzvString(u"x"));
  byColumn->SetPatternExp(zvLikeExpr(byColumn, [&](TzvSqlNode* t) {
    auto* c = new TzvLikeTestColumn(t);
    c->ColType = TzvFieldType::zvtWideString;
    c->Value = TzvString(u"ab%");
    return c;
  }));
  TzvSqlFieldProxy* field = nullptr;
  TzvSqlRelOp op = TzvSqlRelOp::roNone;
  TzvSqlNode* arg = nullptr;
  bool sameCase = true, isNullTest = false;
  EXPECT_FALSE(byColumn->IsRelationTo(nullptr, fy.TableMark(), field, op, arg, sameCase, isNullTest, false));
  EXPECT_FALSE(byColumn->IsRelationOnlyTo(u"T"));
  // The column has the qualifier "t" and still answers to "T", so case does not count here. The
  // predicate with a pattern column answers false for the same name.
  EXPECT_TRUE(fx.Like->IsRelationOnlyTo(u"T"));
  EXPECT_FALSE(fx.Like->IsRelationOnlyTo(u"u"));
}

TEST(SqlCPLike, ParameterPatternNeedsATableScan) {
  TzvLikeFixture fx;
  TzvSqlCPLike* like = fx.MakeLike(TzvString(u"x"), TzvString(u"x"));
  like->SetPatternExp(zvLikeExpr(like, [](TzvSqlNode* t) { return new TzvSqlFacParm(t); }));
  EXPECT_TRUE(like->RequiresTableScan(nullptr));
  // The parameter sits three levels below, as a factor in a term in the pattern expression, yet
  // the predicate itself has to show the flag.
  EXPECT_TRUE(like->HasParam);
}

TEST(SqlCPLike, UpperColumnBecomesIgnoreCase) {
  TzvLikeFixture fx;
  TzvSqlCPLike* like = fx.MakeLike(TzvString(u"x"), TzvString(u"AB%"));
  like->SetSimpleExp(zvLikeExpr(like, [&](TzvSqlNode* t) {
    auto* upper = new TzvLikeTestUpper(t);
    // MakeColumn is called a second time here, so fx.Column now points to the column inside UPPER.
    upper->Inner = zvLikeExpr(upper, [&](TzvSqlNode* u) { return fx.MakeColumn(u, TzvFieldType::zvtWideString,
                                                                               TzvString(u"abc")); });
    return upper;
  }));
  EXPECT_EQ(zvSqlTrimmedText(like->ToString()), u"UPPER(col) LIKE 'AB%'");
  // True means that the tree was changed: the UPPER node is gone and the case rule has moved into
  // the predicate.
  EXPECT_TRUE(like->Simplify(nullptr));
  EXPECT_TRUE(like->IgnoreCase());
  EXPECT_EQ(zvSqlTrimmedText(like->ToString()), u"col LIKE 'AB%' IGNORE CASE");
  TzvVariant v;
  // The column holds "abc" and nothing else upper-cases it now, so the match with "AB%" depends on
  // the new flag.
  like->GetValue(nullptr, v);
  EXPECT_EQ(v, TzvVariant(true));
  // A second call finds no UPPER and reports no change, so a caller that repeats until nothing
  // changes comes to an end.
  EXPECT_FALSE(like->Simplify(nullptr));
}

// Writes a LIKE predicate whose pattern is a statement node.
class TzvLikeWrongStream : public TzvSqlNode {
public:
  explicit TzvLikeWrongStream(TzvSqlNode* aParent) : TzvSqlNode(aParent) {}
  // The stream carries the class name of the real LIKE predicate, so the reader builds one and
  // then meets the wrong operands.
  const char16_t* ClassName() const noexcept override { return TzvSqlCPLike::NodeClassName; }
  void SaveToStream(TzvSqlPSMWriter& aStream) const override {
    aStream.WriteBool(false);
    aStream.WriteBool(false);
    aStream.WriteBool(false);
    // A temporary node without a parent; it is written twice, once for each operand, and freed
    // when both are in the stream.
    auto* statement = new TzvSqlTestStatement(nullptr);
    aStream.WriteNode(*statement);
    aStream.WriteNode(*statement);
    statement->Free();
  }
};

TEST(SqlCPLike, PrintsCopiesAndStreamsByteExact) {
  TzvLikeFixture fx;
  const TzvVariant bs(TzvString(u"!"));
  auto* like = new TzvSqlCPLike(fx.Root);
  like->SetSimpleExp(zvLikeExpr(like, [](TzvSqlNode* t) {
    return zvTestCol(t, u"name", TzvFieldType::zvtWideString, TzvString(u"a%b"));
  }));
  like->SetPatternExp(zvLikeText(like, TzvString(u"a!%%")));
  like->SetEscapeExp(zvLikeText(like, bs));
  like->SetNegated(true);
  like->SetIgnoreCase(true);
  // From here on the fixture frees the predicate, which was built by hand to use a plain test
  // column.
  fx.Like = like;
  EXPECT_EQ(zvSqlTrimmedText(like->ToString()),
            u"name NOT LIKE 'a!%%' ESCAPE '!' IGNORE CASE");

  // The predicate is streamed as the child of a statement, which is also the parent of the clone.
  auto* holder = new TzvSqlTestStatement(nullptr);
  holder->Child = like->Clone(holder);
  EXPECT_TRUE(holder->Child->Equals(like));
  const TzvBytes bytes = zvSqlWriteBytes(*holder);
  TzvSqlNode* back = zvSqlReadBytes(bytes);
  EXPECT_TRUE(back->Equals(holder));
  // Equality shows that nothing was lost on reading; writing the result again and comparing bytes
  // shows that the format is stable as well.
  EXPECT_EQ(zvSqlWriteBytes(*back), bytes);
  auto* backLike = dynamic_cast<TzvSqlCPLike*>(static_cast<TzvSqlTestStatement*>(back)->Child);
  ASSERT_NE(backLike, nullptr);
  EXPECT_EQ(backLike->ToString(), like->ToString());
  back->Free();

  // Without the escape the stream starts with a false presence flag; flags differ, so do the copies.
  like->SetEscapeExp(nullptr);
  like->SetNegated(false);
  // The old clone is freed before the pointer is overwritten, as nothing else refers to it.
  holder->Child->Free();
  holder->Child = like->Clone(holder);
  const TzvBytes plain = zvSqlWriteBytes(*holder);
  TzvSqlNode* plainBack = zvSqlReadBytes(plain);
  EXPECT_TRUE(plainBack->Equals(holder));
  plainBack->Free();
  auto* other = static_cast<TzvSqlCPLike*>(like->Clone(fx.Root));
  // The case flag is now the one difference between the copies, so Equals has to take it into
  // account.
  other->SetIgnoreCase(false);
  EXPECT_FALSE(other->Equals(like));
  other->Free();

  // A node of another class where the pattern belongs is refused by the reader, without a partial tree.
  TzvLikeWrongStream wrong(fx.Root);
  try {
    zvSqlReadBytes(zvSqlWriteBytes(wrong));
    FAIL() << "no exception";
  } catch (const EzvInternalSQLException& e) {
    EXPECT_NE(zvStringToUtf8(e.ErrorString()).find("Invalid node stream"), std::string::npos)
        << zvStringToUtf8(e.ErrorString());
  }
  holder->Free();
}

// ---- SIMILAR TO ----

TzvSqlSimpleExpression* zvSimilarLiteral(TzvSqlNode* aParent, void* aText) {
  // aText must point to a TzvVariant. The untyped parameter is there to fit the function type
  // MakeSimilar expects.
  return zvLikeText(aParent, *static_cast<const TzvVariant*>(aText));
}

TEST(SqlCPSimilar, MatchesAnywhereWithNullsAndCase) {
  const TzvVariant t(true), f(false);
  // The rows show the differences from LIKE: the expression may match anywhere in the value, and
  // "%" is an ordinary character. Null operands give Null as they do there.
  struct {
    TzvVariant Value, Pattern;
    bool Negated, IgnoreCase;
    TzvVariant Expected;
  } const cases[] = {
      {TzvString(u"xabcx"), TzvString(u"abc"), false, false, t},
      {TzvString(u"xABCx"), TzvString(u"abc"), false, false, f},
      {TzvString(u"xABCx"), TzvString(u"abc"), false, true, t},
      {TzvString(u"xabcx"), TzvString(u"abc"), true, false, f},
      {TzvString(u"a123b"), TzvString(u"a[0-9]+b"), false, false, t},
      {TzvString(u"a%b"), TzvString(u"^a%b$"), false, false, t},
      {cNull, TzvString(u"a"), false, false, cNull},
      {TzvString(u"a"), cNull, false, false, cNull},
  };
  for (const auto& c : cases) {
    TzvLikeFixture fx;
    // The cast removes const just to pass the address as an untyped pointer; the callback reads it
    // as const again.
    TzvSqlCPSimilar* similar = fx.MakeSimilar(c.Value, zvSimilarLiteral, const_cast<TzvVariant*>(&c.Pattern));
    similar->SetNegated(c.Negated);
    similar->SetIgnoreCase(c.IgnoreCase);
    SCOPED_TRACE(zvStringToUtf8(similar->ToString()) + " with col = " + zvLikeValueText(c.Value));
    TzvVariant v;
    similar->GetValue(nullptr, v);
    EXPECT_EQ(v, c.Expected) << zvLikeValueText(v);
  }
}

TEST(SqlCPSimilar, ConstantPatternCompiledOnceAndDropped) {
  TzvLikeFixture fx;
  const TzvVariant pattern(TzvString(u"a[0-9]+b"));
  TzvSqlCPSimilar* similar = fx.MakeSimilar(TzvString(u"a1b"), zvSimilarLiteral, const_cast<TzvVariant*>(&pattern));
  // Taken after the predicate is built and before it is evaluated, so the difference counts the
  // compilations made by evaluating.
  const uint64_t before = TzvSqlRegEx::CompileCount();
  TzvVariant v;
  for (int i = 0; i < 50; ++i) {
    // Even rounds match and odd ones do not, because "ab" has no digit. The answer has to follow
    // the value while the compiled expression stays the same.
    fx.Column->Value = TzvString(i % 2 == 0 ? u"xa12b" : u"ab");
    similar->GetValue(nullptr, v);
    EXPECT_EQ(v, TzvVariant(i % 2 == 0));
  }
  EXPECT_EQ(TzvSqlRegEx::CompileCount(), before + 1);
  ASSERT_NE(similar->KeptRegEx(), nullptr);
  // Unbind drops the compiled expression, and the next evaluation makes a new one. CheckIfStatic
  // drops it too, as the checks below show.
  similar->Unbind();
  EXPECT_EQ(similar->KeptRegEx(), nullptr);
  similar->GetValue(nullptr, v);
  EXPECT_NE(similar->KeptRegEx(), nullptr);
  similar->CheckIfStatic(nullptr);
  EXPECT_EQ(similar->KeptRegEx(), nullptr);
  // A constant pattern does not help here: unlike a LIKE with a plain prefix, this predicate still
  // requires the scan.
  EXPECT_TRUE(similar->RequiresTableScan(nullptr));

  // A pattern from a column is compiled for every row.
  TzvLikeTestColumn* patternColumn = nullptr;
  similar->SetPatternExp(zvLikeExpr(similar, [&](TzvSqlNode* t) {
    patternColumn = new TzvLikeTestColumn(t);
    patternColumn->ColType = TzvFieldType::zvtWideString;
    patternColumn->Value = TzvString(u"b$");
    return patternColumn;
  }));
  const uint64_t perRow = TzvSqlRegEx::CompileCount();
  // Three evaluations with an unchanged column value still compile three times, since a pattern
  // that is not constant is never taken as the same.
  for (int i = 0; i < 3; ++i) similar->GetValue(nullptr, v);
  EXPECT_EQ(TzvSqlRegEx::CompileCount(), perRow + 3);
  EXPECT_EQ(similar->KeptRegEx(), nullptr);
}

TEST(SqlCPSimilar, ErrorsEndTheStatement) {
  // The pattern has three units and the missing parenthesis is noticed at its end, hence offset 3
  // in the message below.
  const TzvVariant invalid(TzvString(u"a(b"));
  const TzvVariant hostile(TzvString(u"(a+)+$"));
  const TzvString text = TzvString(40, u'a') + u"!";
  {
    TzvLikeFixture fx;
    TzvSqlCPSimilar* similar = fx.MakeSimilar(TzvString(u"ab"), zvSimilarLiteral, const_cast<TzvVariant*>(&invalid));
    TzvVariant v;
    try {
      similar->GetValue(nullptr, v);
      FAIL() << "no exception";
    } catch (const EzvInternalSQLException& e) {
      EXPECT_NE(zvStringToUtf8(e.ErrorString()).find("Invalid regular expression: missing closing parenthesis at "
                                                     "offset 3"),
                std::string::npos)
          << zvStringToUtf8(e.ErrorString());
    }
  }
  {
    TzvLikeFixture fx;
    TzvSqlCPSimilar* similar = fx.MakeSimilar(text, zvSimilarLiteral, const_cast<TzvVariant*>(&hostile));
    TzvVariant v;
    try {
      similar->GetValue(nullptr, v);
      FAIL() << "no exception";
    } catch (const EzvInternalSQLException& e) {
      // The limit error reaches the caller unchanged; the predicate does not turn it into false or
      // Null.
      EXPECT_EQ(e.ErrorString(), zvSqlRegExLimitMessage);
    }
  }
  {
    TzvLikeFixture fx;
    TzvSqlCPSimilar* similar = fx.MakeSimilar(TzvVariant(int32_t(1)), zvSimilarLiteral,
                                              const_cast<TzvVariant*>(&hostile));
    // The type is changed before the first evaluation. The expected error is about the column
    // type, although the pattern is the one that runs into the match limit above.
    fx.Column->ColType = TzvFieldType::zvtInt32;
    TzvVariant v;
    try {
      similar->GetValue(nullptr, v);
      FAIL() << "no exception";
    } catch (const EzvInternalSQLException& e) {
      EXPECT_EQ(e.ErrorString(),
                u"Error in statement: The SIMILAR operator cannot be applied to columns of type Int32");
    }
  }
}

TEST(SqlCPSimilar, PrintsSimplifiesAndStreams) {
  TzvLikeFixture fx;
  auto* similar = new TzvSqlCPSimilar(fx.Root);
  fx.Similar = similar;
  similar->SetSimpleExp(zvLikeExpr(similar, [&](TzvSqlNode* t) {
    auto* upper = new TzvLikeTestUpper(t);
    upper->Inner = zvLikeExpr(upper, [](TzvSqlNode* u) {
      return zvTestCol(u, u"name", TzvFieldType::zvtWideString, TzvString(u"xAbc"));
    });
    return upper;
  }));
  similar->SetPatternExp(zvLikeText(similar, TzvString(u"ab")));
  similar->SetNegated(true);
  EXPECT_EQ(zvSqlTrimmedText(similar->ToString()), u"UPPER(name) NOT SIMILAR TO 'ab'");
  EXPECT_TRUE(similar->Simplify(nullptr));
  EXPECT_EQ(zvSqlTrimmedText(similar->ToString()), u"name NOT SIMILAR TO 'ab' IGNORE CASE");
  TzvVariant v;
  // "ab" is found in "xAbc" when case is ignored, and NOT turns that into false. Had the flag been
  // lost with UPPER, the result would be true.
  similar->GetValue(nullptr, v);
  EXPECT_EQ(v, TzvVariant(false));

  auto* holder = new TzvSqlTestStatement(nullptr);
  // The clone is taken after Simplify, so the round trip covers the case flag as well as the
  // negation.
  holder->Child = similar->Clone(holder);
  const TzvBytes bytes = zvSqlWriteBytes(*holder);
  TzvSqlNode* back = zvSqlReadBytes(bytes);
  EXPECT_TRUE(back->Equals(holder));
  EXPECT_EQ(zvSqlWriteBytes(*back), bytes);
  back->Free();
  holder->Free();
  TzvSqlFieldProxy* field = nullptr;
  TzvSqlRelOp op = TzvSqlRelOp::roNone;
  TzvSqlNode* arg = nullptr;
  bool sameCase = true, isNullTest = true;
  // A regular expression offers no relation even on the column's own table. The argument stays
  // null, and isNullTest is still set to false.
  EXPECT_FALSE(similar->IsRelationTo(nullptr, fx.TableMark(), field, op, arg, sameCase, isNullTest, false));
  EXPECT_EQ(arg, nullptr);
  EXPECT_FALSE(isNullTest);
}

} // namespace
