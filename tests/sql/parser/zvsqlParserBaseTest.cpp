/*
 * Tests the parser kernel on its own, through a probe that runs a single construct as the whole
 * grammar and a small calculator grammar with a recogniser and a builder. Pass 1 walks the tokens
 * and records integer codes for the choices it made; pass 2 walks the same tokens again and takes
 * its decisions from those codes. A builder must therefore read in the order in which its rule
 * recorded, which the drift guard checks. The cases also cover the expected-token message, the
 * memo, the nesting limit, the deadline check and the work spent on large input.
 */
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <vector>

#include "zvsqlSQLTokenizer.h"

namespace {

// Tokens of a text that the test keeps alive with them.
struct TzvsqlKernelText {
  // The text is moved into the member before it is tokenized, so the tokenizer works on the buffer
  // this object keeps.
  explicit TzvsqlKernelText(TzvString aText) : Text(std::move(aText)) {
    TzvSQLTokenizer tokenizer;
    Ok = tokenizer.Tokenize(Text.data(), Text.size(), false, false, Tokens);
  }
  TzvString Text;
  bool Ok = false;
  // Declared after Text and so destroyed before it: the tokens do not outlive the characters they
  // were made from.
  std::unique_ptr<TTokenList> Tokens;
};

// Exposes the kernel so that single constructs can be run as the whole grammar.
class TzvsqlKernelProbe : public TBaseParser {
public:
  using TBaseParser::TBaseParser;
  using TBaseParser::Alt;
  using TBaseParser::EndPass2;
  using TBaseParser::Expect;
  using TBaseParser::IdentifierIn;
  using TBaseParser::List;
  using TBaseParser::Opt;
  using TBaseParser::OptList;
  using TBaseParser::ReadOpt;
  using TBaseParser::Rep;
  using TBaseParser::Rep1;
  using TBaseParser::Seq;
  using TBaseParser::TRuleScope;
  using TBaseParser::Take;

  // Must be set before Parse, since calling an empty std::function throws.
  std::function<bool(TzvsqlKernelProbe&)> Rule;
  // May stay empty; pass 2 then begins and ends without reading a code.
  std::function<void(TzvsqlKernelProbe&)> Build;

  bool Parse() override {
    return RunPass1([this] { return Rule(*this); });
  }
  void Compile() override {
    BeginPass2();
    if (Build) Build(*this);
    EndPass2();
  }
  // Code 1000 stands for a one-character name that is the single quote itself.
  TzvString TokenName(int32_t aCode) const override { return aCode == 1000 ? u"'" : zvSqlTokenName(aCode); }
  // Takes a plain identifier or a non-reserved word, which is why "top" passes as a name in the
  // cases below.
  bool Ident() { return IdentifierIn(zvtkIdentifier, zvcSqlFirstNonReserved, zvcSqlLastNonReserved); }
  std::vector<int32_t> Codes() const {
    std::vector<int32_t> codes;
    for (int32_t i = 0; i < RecordedCodeCount(); ++i)
      codes.push_back(RecordedCode(i));
    return codes;
  }
};

// A small expression grammar with both passes, written the way the SQL grammar is:
//   script := [ expr { "," expr } ] <eof>
//   expr   := term { ( "+" | "-" ) term }                      (memoised)
//   term   := factor { "*" factor }
//   factor := "(" expr ")" "?" | "(" expr ")" | identifier | integer
// The first alternative of factor makes every parenthesis re-parse its inside without the memo.
class TzvsqlCalcParser : public TBaseParser {
public:
  // The builders open their scopes with the same numbers as the recognisers; a different number on
  // one side would trip the drift guard. rExpr is also the key of the memo.
  enum : int32_t { rScript = 1, rExpr, rTerm, rFactor };
  using TBaseParser::TBaseParser;

  bool Parse() override {
    return RunPass1([this] { return Script(); });
  }
  void Compile() override {
    BeginPass2();
    Tree = BuildScript();
    EndPass2();
  }
  TzvString TokenName(int32_t aCode) const override { return zvSqlTokenName(aCode); }
  // Returns a copy, so the codes of two runs can be compared after their parsers are gone.
  std::vector<int32_t> Codes() const {
    std::vector<int32_t> codes;
    for (int32_t i = 0; i < RecordedCodeCount(); ++i)
      codes.push_back(RecordedCode(i));
    return codes;
  }
  // The printed form, with a ";" after each expression. It stays empty until Compile, and also for
  // an empty script.
  TzvString Tree;

private:
  // The end of the text is part of the rule, so tokens left over after a valid expression fail the
  // parse: "a b" stops at b.
  bool Script() {
    TRuleScope scope(*this, rScript);
    return Seq([this] { return OptList([this] { return Expr(); }, zvtkComma); },
               [this] { return Expect(zvtkEof); });
  }
  bool Expr() {
    TRuleScope scope(*this, rExpr);
    // Factor may try this rule twice at the same token, once for each parenthesised form; the memo
    // keeps that from doubling the work at every level.
    return Memo(rExpr, [this] {
      return Seq([this] { return Term(); },
                 [this] {
                   // Each round records a 1 for "one more", then the operator's index, then the
                   // codes of the term; a 0 ends the repetition. BuildExpr reads them in this
                   // order.
                   return Rep([this] {
                     return Seq([this] { return Alt([this] { return Expect(zvtkPlus); },
                                                    [this] { return Expect(zvtkMinus); }); },
                                [this] { return Term(); });
                   });
                 });
    });
  }
  bool Term() {
    TRuleScope scope(*this, rTerm);
    return List([this] { return Factor(); }, zvtkStar);
  }
  bool Factor() {
    TRuleScope scope(*this, rFactor);
    // The choice keeps the first alternative that matches, so the longer form with "?" must come
    // first. In the other order "(a)?" would match as "(a)" and the "?" would be left to fail at
    // the end of the text. The order also fixes the case numbers in BuildFactor.
    return Alt(
        [this] {
          return Seq([this] { return Expect(zvtkLParen); }, [this] { return Expr(); },
                     [this] { return Expect(zvtkRParen); }, [this] { return Expect(zvtkQuestion); });
        },
        [this] {
          return Seq([this] { return Expect(zvtkLParen); }, [this] { return Expr(); },
                     [this] { return Expect(zvtkRParen); });
        },
        [this] { return IdentifierIn(zvtkIdentifier, zvcSqlFirstNonReserved, zvcSqlLastNonReserved); },
        [this] { return Expect(zvtkUnsignedIntegerLiteral); });
  }

  TzvString BuildScript() {
    TRuleScope scope(*this, rScript);
    TzvString s;
    // False for an empty script, where only the end token is left to skip.
    if (ReadListStart()) do
        s += BuildExpr() + u";";
      while (ReadListNext());
    // Steps over the end token, so that pass 2 stops on the same token as pass 1.
    Skip(1);
    return s;
  }
  // Wraps what it has so far on the left in each round, which makes the operators
  // left-associative: "a + b * c - 1" grows from a to (a+(b*c)) to ((a+(b*c))-1).
  TzvString BuildExpr() {
    TRuleScope scope(*this, rExpr);
    TzvString s = BuildTerm();
    while (ReadMore()) {
      // Read in its own statement because BuildTerm reads from the same stream: the operator's
      // code must be taken, and its token skipped, before the term.
      const int32_t op = ReadAlt();
      Skip(1);
      s = u"(" + s + (op == 0 ? u"+" : u"-") + BuildTerm() + u")";
    }
    return s;
  }
  TzvString BuildTerm() {
    TRuleScope scope(*this, rTerm);
    // The answer is not needed, as this list has at least one element, but the call is: it opens
    // the list in the code stream.
    ReadListStart();
    TzvString s = BuildFactor();
    while (ReadListNext())
      s = u"(" + s + u"*" + BuildFactor() + u")";
    return s;
  }
  TzvString BuildFactor() {
    TRuleScope scope(*this, rFactor);
    switch (ReadAlt()) {
    case 0: {
      Skip(1);
      TzvString e = BuildExpr();
      // Skips both ")" and "?"; the other parenthesised form below has only the ")" to skip.
      Skip(2);
      return u"[" + e + u"]?";
    }
    case 1: {
      Skip(1);
      TzvString e = BuildExpr();
      Skip(1);
      return u"[" + e + u"]";
    }
    // Alternatives 2 and 3, a name or an integer, are both a single token and print alike.
    default:
      return TokenToStr(Take());
    }
  }
};

// Replaces the parser's deadline check, so that elapsed time cannot end these parses.
void zvsqlNoDeadlineCheck() {}

// Codes and Tree are filled only when Ok is true; the other fields describe pass 1 whether it
// succeeded or failed.
struct TzvsqlCalcOutcome {
  bool Ok = false;
  std::vector<int32_t> Codes;
  TzvString Tree;
  TzvString Expected;
  int32_t FailedAt = -1;
  int64_t Steps = 0;
};

TzvsqlCalcOutcome zvsqlRunCalc(const TzvString& aText, bool aMemo) {
  TzvsqlKernelText t(aText);
  EXPECT_TRUE(t.Ok);
  TzvsqlCalcParser p(t.Tokens.get());
  p.SetDeadlineCheck(zvsqlNoDeadlineCheck);
  p.SetMemoEnabled(aMemo);
  p.SetDriftGuard(true);
  TzvsqlCalcOutcome o;
  o.Ok = p.Parse();
  // Taken before Compile, so the steps are those of pass 1 alone.
  o.Steps = p.Steps();
  o.FailedAt = p.FailedTokenIndex();
  o.Expected = p.ExpectedTokensString();
  if (o.Ok) {
    o.Codes = p.Codes();
    p.Compile();
    o.Tree = p.Tree;
    // Pass 2 has to use up the codes and the tokens exactly, not merely produce a plausible tree.
    EXPECT_EQ(p.CurrentCodePtr(), p.RecordedCodeCount());
    EXPECT_EQ(p.CurrentTokenPtr(), p.FinalTokenPtr());
  }
  return o;
}

// Depth 2 gives "((a))"; depth 0 gives aInner alone.
TzvString zvsqlNested(int32_t aDepth, const TzvString& aInner = u"a") {
  TzvString s;
  for (int32_t i = 0; i < aDepth; ++i)
    s += u"(";
  s += aInner;
  for (int32_t i = 0; i < aDepth; ++i)
    s += u")";
  return s;
}

} // namespace

// Names and the end token record nothing themselves. In the list of three, each element gives a 1,
// each comma a 2, and two zeros close the list: 1, 2, 1, 2, 1, 0, 0.
TEST(SqlParserKernel, EachConstructRecordsExactlyItsCodes) {
  using P = TzvsqlKernelProbe;
  auto eof = [](P& p) { return p.Expect(zvtkEof); };
  auto ident = [](P& p) { return p.Ident(); };
  const struct {
    const char16_t* Name;
    TzvString Text;
    std::function<bool(P&)> Rule;
    bool Ok;
    std::vector<int32_t> Codes;
  } cases[] = {
      {u"list of three", u"a, b, c",
       [&](P& p) { return p.Seq([&] { return p.List([&] { return ident(p); }, zvtkComma); }, [&] { return eof(p); }); },
       true, {1, 2, 1, 2, 1, 0, 0}},
      {u"list of one", u"a",
       [&](P& p) { return p.Seq([&] { return p.List([&] { return ident(p); }, zvtkComma); }, [&] { return eof(p); }); },
       true, {1, 0, 0}},
      {u"empty list fails", u"",
       [&](P& p) { return p.Seq([&] { return p.List([&] { return ident(p); }, zvtkComma); }, [&] { return eof(p); }); },
       false, {}},
      {u"empty optional list", u"",
       [&](P& p) {
         // Unlike the plain list, which fails on empty text, this one succeeds and records a
         // single 0.
         return p.Seq([&] { return p.OptList([&] { return ident(p); }, zvtkComma); }, [&] { return eof(p); });
       },
       true, {0}},
      {u"list with a trailing separator fails at the end", u"a,",
       [&](P& p) { return p.Seq([&] { return p.List([&] { return ident(p); }, zvtkComma); }, [&] { return eof(p); }); },
       false, {}},
      {u"option present", u"a", [&](P& p) { return p.Seq([&] { return p.Opt([&] { return ident(p); }); }, [&] { return eof(p); }); },
       true, {1}},
      {u"option absent", u"", [&](P& p) { return p.Seq([&] { return p.Opt([&] { return ident(p); }); }, [&] { return eof(p); }); },
       true, {0}},
      {u"repetition", u"a b c", [&](P& p) { return p.Seq([&] { return p.Rep([&] { return ident(p); }); }, [&] { return eof(p); }); },
       true, {1, 1, 1, 0}},
      {u"one or more, none", u"", [&](P& p) { return p.Seq([&] { return p.Rep1([&] { return ident(p); }); }, [&] { return eof(p); }); },
       false, {}},
      {u"one or more, one", u"a", [&](P& p) { return p.Seq([&] { return p.Rep1([&] { return ident(p); }); }, [&] { return eof(p); }); },
       true, {1, 0}},
      {u"third alternative", u"top",
       [&](P& p) {
         // Alternatives are numbered from 0, so the third one records 2.
         return p.Alt([&] { return p.Expect(zvtk_SELECT); }, [&] { return p.Expect(zvtk_FROM); }, [&] { return ident(p); });
       },
       true, {2}},
      {u"abandoned attempt overwritten", u"a FROM",
       [&](P& p) {
         // The first attempt matches the option and then fails on SELECT. The one code left is the
         // index of the second alternative; nothing the option recorded may follow it.
         return p.Alt(
             [&] { return p.Seq([&] { return p.Opt([&] { return ident(p); }); }, [&] { return p.Expect(zvtk_SELECT); }); },
             [&] { return p.Seq([&] { return ident(p); }, [&] { return p.Expect(zvtk_FROM); }); });
       },
       true, {1}},
      {u"ordered choice: the first match wins", u"a b",
       [&](P& p) {
         // Once the first alternative has matched a, the choice is not reopened when the end of
         // the text is missing, although the second alternative would have taken both names.
         return p.Seq([&] { return p.Alt([&] { return ident(p); }, [&] { return p.Seq([&] { return ident(p); }, [&] { return ident(p); }); }); },
                      [&] { return eof(p); });
       },
       false, {}},
  };
  for (const auto& c : cases) {
    TzvsqlKernelText t(c.Text);
    ASSERT_TRUE(t.Ok);
    P p(t.Tokens.get());
    p.Rule = c.Rule;
    EXPECT_EQ(p.Parse(), c.Ok) << zvStringToUtf8(c.Name);
    // The codes of a failed parse are not compared; the empty lists in those rows only fill the
    // field.
    if (c.Ok) {
      EXPECT_EQ(p.Codes(), c.Codes) << zvStringToUtf8(c.Name);
    }
  }
}

// In "((a))?" the outer parentheses take the form with "?" and the inner ones the form without it,
// which prints as [[a]]?.
TEST(SqlParserKernel, SecondPassReadsWhatTheFirstRecorded) {
  const struct {
    TzvString Text, Tree;
  } cases[] = {
      {u"", u""},
      {u"a", u"a;"},
      {u"a + b * c - 1", u"((a+(b*c))-1);"},
      {u"(a + b) * c, d", u"([(a+b)]*c);d;"},
      {u"((a))?", u"[[a]]?;"},
      {u"top * x", u"(top*x);"},
  };
  for (const auto& c : cases) {
    const TzvsqlCalcOutcome o = zvsqlRunCalc(c.Text, true);
    EXPECT_TRUE(o.Ok) << zvStringToUtf8(c.Text);
    EXPECT_EQ(o.Tree, c.Tree) << zvStringToUtf8(c.Text);
  }
}

TEST(SqlParserKernel, DriftGuardCatchesABuildThatReadsOtherCodes) {
  TzvsqlKernelText t(u"a");
  TzvsqlKernelProbe p(t.Tokens.get());
  p.SetDriftGuard(true);
  p.Rule = [](TzvsqlKernelProbe& q) {
    TzvsqlKernelProbe::TRuleScope scope(q, 7);
    return q.Opt([&] { return q.Ident(); });
  };
  // One parse serves the three compiles below: each starts pass 2 afresh, even after an earlier
  // one threw.
  ASSERT_TRUE(p.Parse());
  // Read by another rule.
  p.Build = [](TzvsqlKernelProbe& q) {
    // The value to be read is the right one; only the rule number differs from the 7 it was
    // recorded under, and that alone must raise the assertion.
    TzvsqlKernelProbe::TRuleScope scope(q, 8);
    q.ReadOpt();
  };
  EXPECT_THROW(p.Compile(), EAssertionFailed);
  // Read by the right rule, but the build stops early.
  p.Build = [](TzvsqlKernelProbe&) {};
  // The option's code is still unread when the build returns, so closing pass 2 must raise.
  EXPECT_THROW(p.Compile(), EAssertionFailed);
  // Read fully.
  p.Build = [](TzvsqlKernelProbe& q) {
    TzvsqlKernelProbe::TRuleScope scope(q, 7);
    if (q.ReadOpt()) q.Take();
  };
  EXPECT_NO_THROW(p.Compile());
}

TEST(SqlParserKernel, FarthestFailureNamesWhatWasExpected) {
  using P = TzvsqlKernelProbe;
  const struct {
    TzvString Text;
    std::function<bool(P&)> Rule;
    TzvString Expected;
    int32_t FailedAt;
  } cases[] = {
      {u";",
       [](P& p) {
         // WHERE is tried twice but named once, and the names come out sorted, not in the order
         // tried.
         return p.Alt([&] { return p.Expect(zvtk_WHERE); }, [&] { return p.Expect(zvtk_GROUP); },
                      [&] { return p.Expect(zvtk_ORDER); }, [&] { return p.Expect(zvtk_WHERE); });
       },
       u"GROUP, ORDER or WHERE", 0},
      {u"x", [](P& p) { return p.Expect(zvtk_FROM); }, u"FROM", 0},
      {u"x", [](P& p) { return p.Expect(zvtkSemicolon); }, u"';'", 0},
      {u"x", [](P& p) { return p.Expect(1000); }, u"\"'\"", 0},
      {u"x", [](P& p) { return p.Alt([&] { return p.Expect(zvtk_FROM); }, [&] { return p.Expect(zvtkSemicolon); }); },
       u"';' or FROM", 0},
      {u";", [](P& p) { return p.Ident(); }, u"<identifier>", 0},
      // The failure at token 1 is the farthest; the later one at token 0 is ignored.
      {u"a b",
       [](P& p) {
         return p.Alt([&] { return p.Seq([&] { return p.Ident(); }, [&] { return p.Expect(zvtk_FROM); }); },
                      [&] { return p.Expect(zvtk_SELECT); });
       },
       u"FROM", 1},
  };
  for (const auto& c : cases) {
    TzvsqlKernelText t(c.Text);
    P p(t.Tokens.get());
    p.Rule = c.Rule;
    EXPECT_FALSE(p.Parse());
    EXPECT_EQ(p.ExpectedTokensString(), c.Expected) << zvStringToUtf8(c.Expected);
    EXPECT_EQ(p.FailedTokenIndex(), c.FailedAt);
  }
  // The list keeps its first 312 entries; the found token is named too.
  TzvsqlKernelText t(u"y");
  P p(t.Tokens.get());
  p.Rule = [](P& q) {
    // The token y is a plain identifier, so none of these codes matches and all the failures fall
    // on token 0.
    for (int32_t code = zvcSqlFirstReserved; code <= zvcSqlLastNonReserved; ++code)
      q.Expect(code);
    return false;
  };
  EXPECT_FALSE(p.Parse());
  EXPECT_EQ(p.ExpectedTokenCount(), zvcMaxExpectedTokens);
  // Entries keep the order in which they were tried; sorting happens only in the text. Valid
  // indexes run from 0 to 311, as the two throws below check on either side.
  EXPECT_EQ(p.ExpectedToken(311), zvcSqlFirstReserved + 311);
  EXPECT_THROW(p.ExpectedToken(312), Exception);
  EXPECT_THROW(p.ExpectedToken(-1), Exception);
  TzvString found;
  int32_t foundIndex = -1;
  const TzvString text = p.ExpectedTokensString(found, foundIndex);
  EXPECT_EQ(found, u"<identifier>");
  EXPECT_EQ(foundIndex, 0);
  // One-character names are quoted and sort before the words.
  EXPECT_EQ(text.substr(0, 15), u"'N', #B, #F, #I");
}

TEST(SqlParserKernel, TheMarkStackOverflowMakesParseAnswerFalse) {
  // Each parenthesis level holds four marks: 80 levels fit, 100 do not; the memo does not change that.
  // (Without the memo, 80 levels would take 2^80 steps: only the failing depth runs both ways; it fails on the way
  // down, before any level is tried twice.)
  EXPECT_TRUE(zvsqlRunCalc(zvsqlNested(80), true).Ok);
  // 100 levels need 400 marks and the stack holds 350, while 80 levels need 320.
  for (const bool memo : {true, false})
    EXPECT_FALSE(zvsqlRunCalc(zvsqlNested(100), memo).Ok) << memo;
  // 10^5 nested parentheses end at once with bounded stack.
  EXPECT_FALSE(zvsqlRunCalc(zvsqlNested(100000), true).Ok);
  // The 351st mark is the one refused.
  TzvsqlKernelText t(u"a");
  TzvsqlKernelProbe p(t.Tokens.get());
  int32_t pushed = 0;
  // Recurses without consuming a token, so only the mark stack can end it. The lambda calls itself
  // through this local variable, which must therefore outlive the Parse below, even though Rule
  // holds a copy.
  std::function<bool(TzvsqlKernelProbe&)> nest = [&](TzvsqlKernelProbe& q) {
    return q.Seq([&] {
      // Counted inside the sequence, after its mark was granted; the refused one never gets here.
      ++pushed;
      return nest(q);
    });
  };
  p.Rule = nest;
  EXPECT_FALSE(p.Parse());
  EXPECT_EQ(pushed, zvcParseStackSize);
}

// The failing texts matter as much as the valid ones: a remembered result must leave the same
// farthest failure and expected names as parsing the tokens again.
TEST(SqlParserMemo, GivesTheSameCodesTreesAndMessagesWithAndWithoutIt) {
  const TzvString texts[] = {
      u"",        u"a",         u"a + b * c - 1", u"((a + b) * (c - d))?, e", u"(((a)))?", u"((a)?)",
      u"a +",     u"(a",        u"((a + b)",      u"a, , b",                   u"(a)? ?",   u"((((a * b) + c)? - d)",
      u"a b",     u"((a)) + (", u"* a",           u"(a + (b * (c - (d)?)))?",  u"1, 2, (3)",
  };
  for (const auto& text : texts) {
    const TzvsqlCalcOutcome on = zvsqlRunCalc(text, true);
    const TzvsqlCalcOutcome off = zvsqlRunCalc(text, false);
    EXPECT_EQ(on.Ok, off.Ok) << zvStringToUtf8(text);
    EXPECT_EQ(on.Codes, off.Codes) << zvStringToUtf8(text);
    EXPECT_EQ(on.Tree, off.Tree) << zvStringToUtf8(text);
    EXPECT_EQ(on.Expected, off.Expected) << zvStringToUtf8(text);
    EXPECT_EQ(on.FailedAt, off.FailedAt) << zvStringToUtf8(text);
  }
}

TEST(SqlParserMemo, NestedParenthesesCostLinearNotExponentialSteps) {
  // Each level tries "(" expr ")" "?" first and re-parses its inside for "(" expr ")".
  const TzvsqlCalcOutcome memo30 = zvsqlRunCalc(zvsqlNested(30), true);
  ASSERT_TRUE(memo30.Ok);
  const TzvsqlCalcOutcome memo15 = zvsqlRunCalc(zvsqlNested(15), true);
  EXPECT_LT(memo30.Steps, 30 * 30);
  // Doubling the depth doubles linear work and quadruples quadratic work, so a factor of 3 tells
  // them apart.
  EXPECT_LT(memo30.Steps, memo15.Steps * 3);
  // Kept at 14 levels because each level parses its inside twice without the memo: already more
  // than 2^14 = 16384 steps.
  const TzvsqlCalcOutcome plain14 = zvsqlRunCalc(zvsqlNested(14), false);
  ASSERT_TRUE(plain14.Ok);
  EXPECT_GT(plain14.Steps, int64_t{1} << 14);
  EXPECT_EQ(plain14.Tree, zvsqlRunCalc(zvsqlNested(14), true).Tree);
}

namespace {
// A global because the check takes no arguments and returns nothing; the test resets it before
// counting.
int32_t gZvsqlDeadlineCalls = 0;
void zvsqlCountingDeadline() { ++gZvsqlDeadlineCalls; }
void zvsqlExpiredDeadline() { throw EAbort(u"deadline passed"); }
} // namespace

// The text has no parentheses, so no expression is parsed twice and the number of checks follows
// from the token count. The division rounds down: a last, incomplete interval brings no check.
TEST(SqlParserDeadline, PassOneChecksEveryFourThousandTokensAndPassesTheTimeOutOn) {
  TzvString text = u"a";
  for (int i = 0; i < 10000; ++i)
    text += u" + a";
  TzvsqlKernelText t(text);
  TzvsqlCalcParser p(t.Tokens.get());
  gZvsqlDeadlineCalls = 0;
  p.SetDeadlineCheck(zvsqlCountingDeadline);
  ASSERT_TRUE(p.Parse());
  EXPECT_EQ(gZvsqlDeadlineCalls, t.Tokens->Count() / zvcParseDeadlineTokens);
  // An expired deadline is not a syntax error: it reaches the caller.
  p.SetDeadlineCheck(zvsqlExpiredDeadline);
  EXPECT_THROW(p.Parse(), EAbort);
}

TEST(SqlParserHostile, AMegabyteOfRandomTokensEndsWithBoundedWork) {
  const TzvString pieces[] = {u"a", u"+", u"-", u"*", u"(", u")", u"?", u",", u"1", u"top", u"select", u"((", u"))"};
  // A fixed seed gives the same text on each run, as the standard defines this engine's sequence.
  std::mt19937 rng(12345);
  TzvString text;
  while (text.size() < (1u << 20)) {
    text += pieces[rng() % std::size(pieces)];
    // The space keeps neighbouring pieces from running together into one token.
    text += u' ';
  }
  TzvsqlKernelText t(text);
  ASSERT_TRUE(t.Ok);
  TzvsqlCalcParser p(t.Tokens.get());
  p.SetDeadlineCheck(zvsqlNoDeadlineCheck);
  EXPECT_FALSE(p.Parse());
  EXPECT_LT(p.Steps(), int64_t{50} * t.Tokens->Count());
  // A long valid text parses in work proportional to its length.
  TzvString valid = u"a";
  // Alternates both parenthesised forms, so that long valid input also goes through the retry in
  // Factor: the text begins "a - ((b)) + (a * 2)?".
  for (int i = 0; i < 50000; ++i)
    valid += (i % 2) ? u" + (a * 2)?" : u" - ((b))";
  TzvsqlKernelText v(valid);
  TzvsqlCalcParser q(v.Tokens.get());
  q.SetDeadlineCheck(zvsqlNoDeadlineCheck);
  ASSERT_TRUE(q.Parse());
  EXPECT_LT(q.Steps(), int64_t{20} * v.Tokens->Count());
}
