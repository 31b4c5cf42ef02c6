// The grammar as a whole: memoisation changes nothing (codes, trees, messages), printed trees parse back to equal
// trees, and hostile sizes end in a tree or a syntax error with a bounded stack.
#include <random>

#include "zvsqlGrammarTestSupport.h"
#include "zvllConst.h"
#include "zvsqlIn.h"
#include "zvsqlMemoryBudget.h"
#include "zvsqlSQLTokenizer.h"
#include "zvsrRequestDeadline.h"

namespace {

class SqlGrammarRobustness : public ::testing::Test {
protected:
  void SetUp() override { zvSetTimeout(0, true); }
  TzvsqlGrammarOwner Owner;
};

// Parenthesised and CASE nests of aDepth levels around a small condition.
std::vector<TzvString> zvsqlNests(int32_t aDepth) {
  TzvString parens, cases, mixed;
  for (int32_t i = 0; i < aDepth; ++i) {
    parens += u"(";
    cases += u"CASE WHEN a = ";
    mixed += (i % 2 == 0) ? u"-(" : u"1 + (";
  }
  parens += u"a = 1";
  cases += u"1";
  mixed += u"x";
  for (int32_t i = 0; i < aDepth; ++i) {
    parens += u")";
    cases += u" THEN 2 END";
    mixed += u")";
  }
  return {parens, cases, mixed, parens + u" OR b", u"x * " + cases};
}

struct TzvsqlRun {
  // Each run has its own statement, so that both number their parameters from 0 (freed after the tree).
  std::unique_ptr<TzvsqlGrammarOwner> Owner = std::make_unique<TzvsqlGrammarOwner>();
  bool Parsed = false;
  TzvString Expected;
  int32_t FailedIndex = -1;
  std::vector<int32_t> Codes;
  std::string CompileError;
  TzvSqlNodeHolder<TzvSqlNode> Tree;
};

TzvsqlRun zvsqlRun(TTokenList* aTokens, bool aMemo) {
  TzvsqlRun r;
  TzvsqlGrammarParser parser(aTokens);
  parser.SetMemoEnabled(aMemo);
  parser.SetDriftGuard(true);
  parser.SetLineOneShift(zvcSqlConditionColumnShift);
  r.Parsed = parser.ParseCondition();
  r.Expected = parser.ExpectedTokensString();
  r.FailedIndex = parser.FailedTokenIndex();
  if (!r.Parsed) return r;
  for (int32_t i = 0; i < parser.RecordedCodeCount(); ++i)
    r.Codes.push_back(parser.RecordedCode(i));
  r.CompileError = zvsqlRaised([&] {
    r.Tree.reset(parser.CompileCondition(r.Owner->Statement));
    // Pass 2 ended where pass 1 did (the drift guard checks it too).
    EXPECT_EQ(parser.CurrentTokenPtr(), parser.FinalTokenPtr());
    EXPECT_EQ(parser.CurrentCodePtr(), parser.RecordedCodeCount());
  });
  return r;
}

// The text parsed and built with the memo on and off: the same outcome, expected names, codes and build errors.
void zvsqlRunBoth(const TzvString& aText, std::unique_ptr<TTokenList>& aTokens, TzvsqlRun& aOn, TzvsqlRun& aOff) {
  TzvSQLTokenizer tokenizer;
  ASSERT_TRUE(tokenizer.Tokenize(aText.data(), aText.size(), false, false, aTokens));
  aOn = zvsqlRun(aTokens.get(), true);
  aOff = zvsqlRun(aTokens.get(), false);
  ASSERT_EQ(aOn.Parsed, aOff.Parsed);
  EXPECT_EQ(aOn.Expected, aOff.Expected);
  EXPECT_EQ(aOn.FailedIndex, aOff.FailedIndex);
  EXPECT_EQ(aOn.Codes, aOff.Codes);
  EXPECT_EQ(aOn.CompileError, aOff.CompileError);
}

// Equals where every class of both trees has it; a class still without it answers "unknown" (nullopt).
std::optional<bool> zvsqlTreesEqual(const TzvSqlNode* a, const TzvSqlNode* b) {
  try {
    return a->Equals(b);
  } catch (const EzvBaseException&) {
    return std::nullopt;
  }
}

} // namespace

TEST_F(SqlGrammarRobustness, MemoOnAndOffGiveTheSameCodesTreesAndMessages) {
  std::vector<TzvString> texts = zvsqlGrammarCaseTexts();
  for (const int32_t depth : {1, 5, 20, 40})
    for (TzvString& t : zvsqlNests(depth))
      texts.push_back(std::move(t));
  int32_t parsed = 0, compared = 0;
  for (const TzvString& text : texts) {
    SCOPED_TRACE(zvStringToUtf8(text.substr(0, 80)));
    std::unique_ptr<TTokenList> tokens;
    TzvsqlRun on, off;
    ASSERT_NO_FATAL_FAILURE(zvsqlRunBoth(text, tokens, on, off));
    if (!on.Parsed) continue;
    ++parsed;
    // Equal codes build equal trees; where the classes can say so, check it.
    if (on.Tree && off.Tree) {
      const std::optional<bool> same = zvsqlTreesEqual(on.Tree.get(), off.Tree.get());
      if (same.has_value()) {
        EXPECT_TRUE(*same);
        ++compared;
      }
    }
  }
  EXPECT_GT(parsed, 80);
  RecordProperty("trees compared", compared);
}

TEST_F(SqlGrammarRobustness, DeepNestsFitTheMarkStack) {
  // Each nesting level holds a few of the parser's 350 marks: 40 levels of every nest used here fit, except CASE
  // nested through comparisons (ten marks a level), which fits 30.
  const std::vector<TzvString> forty = zvsqlNests(40), thirty = zvsqlNests(30);
  for (const TzvString& text : {forty[0], forty[2], forty[3], thirty[1], thirty[4]}) {
    SCOPED_TRACE(zvStringToUtf8(text.substr(0, 60)));
    EXPECT_EQ(zvsqlRaised([&] { zvSqlCompileCondition<TzvsqlGrammarParser>(text, Owner.Statement); }), "(none)");
  }
}

TEST_F(SqlGrammarRobustness, PrintedTreesParseBackToEqualTrees) {
  int32_t roundTrips = 0;
  for (const TzvString& text : zvsqlGrammarCaseTexts()) {
    SCOPED_TRACE(zvStringToUtf8(text));
    // A BLOB literal prints the bytes it converted in the bracket form: another literal form, not an equal tree.
    if (text.find(u"X'") != TzvString::npos || text.find(u"[") != TzvString::npos) continue;
    // UNKNOWN prints as NULL, and a reference with arguments prints the routine's name alone (how a call reads).
    if (text.find(u"UNKNOWN") != TzvString::npos || text == u"a.f(x)") continue;
    // A Unicode literal prints as the plain character literal of its value; CAST prints neither character set,
    // collation nor compare flags.
    if (text.starts_with(u"U&") || (text.starts_with(u"CAST(") && text.find(u"AS NUMERIC") == TzvString::npos &&
                                    text.find(u"NULL AS") == TzvString::npos))
      continue;
    // Each compile under its own statement, so parameters are numbered alike.
    TzvsqlGrammarOwner firstOwner, secondOwner;
    std::optional<TzvSqlCompiledCondition> first;
    try {
      first.emplace(zvSqlCompileCondition<TzvsqlGrammarParser>(text, firstOwner.Statement));
    } catch (const std::exception&) {
      continue; // refused on purpose
    }
    TzvString printed;
    try {
      printed = first->Condition->ToString();
    } catch (const EzvBaseException&) {
      continue; // a class of the tree does not print yet
    }
    std::optional<TzvSqlCompiledCondition> second;
    const std::string raised =
        zvsqlRaised([&] { second.emplace(zvSqlCompileCondition<TzvsqlGrammarParser>(printed, secondOwner.Statement)); });
    ASSERT_EQ(raised, "(none)") << zvStringToUtf8(printed);
    const std::optional<bool> same = zvsqlTreesEqual(first->Condition.get(), second->Condition.get());
    ASSERT_TRUE(same.has_value()) << zvStringToUtf8(printed);
    EXPECT_TRUE(*same) << zvStringToUtf8(printed);
    ++roundTrips;
  }
  EXPECT_GT(roundTrips, 30);
  RecordProperty("round trips", roundTrips);
}

// Deliberately long (about 7 s under the sanitizers): the sizes are those hostile text reaches.
TEST_F(SqlGrammarRobustness, HostileSizesEndInATreeOrASyntaxError) {
  // 10^5 terms in one expression.
  TzvString terms = u"a";
  for (int32_t i = 1; i < 100000; ++i)
    terms += u" + a";
  {
    const TzvSqlCompiledCondition c = zvSqlCompileCondition<TzvsqlGrammarParser>(terms, Owner.Statement);
    ASSERT_NE(zvsqlOnlyValue(c.Condition.get()), nullptr);
    EXPECT_EQ(zvsqlOnlyValue(c.Condition.get())->TermCount(), 100000);
  }
  // A long IN list (the statement memory cap bounds it once the tree's allocations are counted).
  TzvString list = u"a IN (0";
  for (int32_t i = 1; i < 100000; ++i)
    list += u", " + zvIntToDecStr(i % 1000);
  list += u")";
  {
    const TzvSqlCompiledCondition c = zvSqlCompileCondition<TzvsqlGrammarParser>(list, Owner.Statement);
    auto* in = dynamic_cast<TzvSqlCPIn*>(zvsqlOnlyPredicate(c.Condition.get()));
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(static_cast<TzvSqlInSimple*>(in->FInClause)->SimpleExpList()->Count(), 100000);
  }
  // 10^4 nested parentheses: the parser's mark stack ends it as a syntax error, the C++ stack stays bounded.
  const TzvString deep = TzvString(10000, u'(') + u"a" + TzvString(10000, u')');
  const std::string raised =
      zvsqlRaised([&] { zvSqlCompileCondition<TzvsqlGrammarParser>(deep, Owner.Statement); });
  EXPECT_EQ(raised.rfind("EzvBaseException: Syntax error at line 1 pos ", 0), 0u) << raised;
  // The same inside a statement, and a deep CASE nest.
  TzvString cases;
  for (int32_t i = 0; i < 10000; ++i)
    cases += u"CASE WHEN a THEN ";
  cases += u"1";
  for (int32_t i = 0; i < 10000; ++i)
    cases += u" END";
  EXPECT_EQ(zvsqlRaised([&] { zvSqlCompileScript<TzvsqlGrammarParser>(u"SELECT " + deep); }).rfind(
                "EzvBaseException: Syntax error at line 1 pos ", 0),
            0u);
  EXPECT_EQ(zvsqlRaised([&] { zvSqlCompileCondition<TzvsqlGrammarParser>(cases, Owner.Statement); })
                .rfind("EzvBaseException: Syntax error at line 1 pos ", 0),
            0u);
}

// Deliberately long (about 8 s under the sanitizers): the trees must outgrow the cap.
TEST_F(SqlGrammarRobustness, HostileSizesEndInTheStatementMemoryCapsError) {
  TzvString terms = u"a";
  for (int32_t i = 1; i < 100000; ++i)
    terms += u" + a";
  TzvString list = u"a IN (0";
  for (int32_t i = 1; i < 100000; ++i)
    list += u", " + zvIntToDecStr(i % 1000);
  list += u")";
  for (const TzvString* text : {&terms, &list}) {
    TzvSqlMemoryBudget budget(1024 * 1024);
    TzvSqlMemoryBudgetScope scope(budget);
    TzvResult code = 0;
    try {
      zvSqlCompileCondition<TzvsqlGrammarParser>(*text, Owner.Statement);
    } catch (const EzvBaseException& e) {
      code = e.ErrorCode();
    }
    EXPECT_EQ(code, zvrcInsufficientMemory);
    EXPECT_LE(budget.Peak(), budget.Limit());
  }
  // Under a cap it fits, the tree is built and its nodes are counted until it is freed.
  TzvSqlMemoryBudget budget(256 * 1024 * 1024);
  TzvSqlMemoryBudgetScope scope(budget);
  {
    const TzvSqlCompiledCondition c = zvSqlCompileCondition<TzvsqlGrammarParser>(terms, Owner.Statement);
    ASSERT_NE(zvsqlOnlyValue(c.Condition.get()), nullptr);
    EXPECT_GT(budget.Used(), 100000u * 2 * sizeof(void*)) << "every term's nodes count";
  }
  EXPECT_EQ(budget.Used(), 0u);
}

TEST_F(SqlGrammarRobustness, TheTextItsTokensAndTheTreesListsCountToo) {
  // A literal of 2^20 characters builds one node, yet its text and the script's copy of it pass a 1 MB cap.
  const TzvString literal = u"a = '" + TzvString(1 << 20, u'x') + u"'";
  {
    TzvSqlMemoryBudget budget(1024 * 1024);
    TzvSqlMemoryBudgetScope scope(budget);
    TzvResult code = 0;
    try {
      zvSqlCompileCondition<TzvsqlGrammarParser>(literal, Owner.Statement);
    } catch (const EzvBaseException& e) {
      code = e.ErrorCode();
    }
    EXPECT_EQ(code, zvrcInsufficientMemory);
    EXPECT_EQ(budget.Used(), 0u);
  }
  // The pointer lists of the nodes grow under the same account as the nodes; nodes made before the charge scope
  // leave only the list's growth counted.
  auto* list = new TzvSqlNodeList(Owner.Statement);
  std::vector<TzvSqlNode*> nodes;
  for (int32_t i = 0; i < 1000; ++i)
    nodes.push_back(new TzvSqlNode(list));
  TzvSqlMemoryAccount account;
  {
    TzvSqlNodeCharge charge(account);
    for (TzvSqlNode* node : nodes)
      list->Add(node);
  }
  EXPECT_GE(account.Held(), 1000 * sizeof(void*));
  EXPECT_LE(account.Held(), 4 * 1000 * sizeof(void*));
  list->Free();
}

TEST_F(SqlGrammarRobustness, AListPastTheMemoryCapIsNamedByItsPosition) {
  // The text, tokens and parse work of a 10^5-element IN list fit in 64 MB (about 40 MB), the tree beside them does
  // not (about 85 MB in all): the error names where the list starts (the condition's line 1 is reported 22 columns
  // further), once, also when the list is an argument.
  TzvString list = u"a IN (0";
  TzvString call = u"f(g(0";
  for (int32_t i = 1; i < 100000; ++i) {
    list += u", " + zvIntToDecStr(i % 1000);
    call += u", " + zvIntToDecStr(i % 1000);
  }
  list += u")";
  call += u")) = 1";
  for (const auto& [text, where] : {std::pair{&list, u" at line 1, pos 29"}, std::pair{&call, u" at line 1, pos 27"}}) {
    TzvSqlMemoryBudget budget(64 * 1024 * 1024);
    TzvSqlMemoryBudgetScope scope(budget);
    TzvString message;
    TzvResult code = 0;
    try {
      zvSqlCompileCondition<TzvsqlGrammarParser>(*text, Owner.Statement);
    } catch (const EzvBaseException& e) {
      code = e.ErrorCode();
      message = e.ErrorString();
    }
    EXPECT_EQ(code, zvrcInsufficientMemory);
    EXPECT_NE(message.find(u"StatementMemoryLimit"), TzvString::npos) << zvStringToUtf8(message);
    EXPECT_TRUE(message.ends_with(where)) << zvStringToUtf8(message);
    EXPECT_EQ(message.find(u" at line"), message.rfind(u" at line")) << "one position only";
    EXPECT_EQ(budget.Used(), 0u);
  }
}

TEST_F(SqlGrammarRobustness, RandomWordSequencesNeverDriftBetweenThePasses) {
  // Texts of grammar words in random order: whatever recognition accepts must build without the builder reading
  // other codes than recognition left (an assertion), with the memo on and off alike.
  static const char16_t* const words[] = {
      u"a",      u"b.c",    u"1",        u"2.5",     u"'x'",      u"N",       u"X",      u"NULL",     u"TRUE",
      u"(",      u")",      u",",        u"+",       u"-",        u"*",       u"/",      u"||",       u"=",
      u"<>",     u"%",      u"%%",       u"AND",     u"OR",       u"NOT",     u"BETWEEN", u"IN",      u"IS",
      u"LIKE",   u"ESCAPE", u"SIMILAR",  u"TO",      u"IGNORE",   u"CASE",    u"WHEN",   u"THEN",     u"ELSE",
      u"END",    u"CAST",   u"AS",       u"INT",     u"VARCHAR(3)", u"COLLATE", u"COUNT", u"DISTINCT", u"SUM",
      u"?",      u":p",     u"INTERVAL", u"DAY",     u"DATE",     u"ISODATE", u"DEFAULT", u"LAST",    u"FIRST",
      u"CASCADE", u"MAR",   u"FRIDAY",   u"SUBSTRING", u"FROM",   u"FOR",     u"LEFT",   u"TRIM",     u"LEADING",
      u"EXTRACT", u"YEAR",  u"COALESCE", u"CONTAINS", u"STARTS",  u"WITH",    u"OVERLAY", u"PLACING", u"SYSTEM_ROW#",
      u"USING",  u"OCTETS", u"POSITION", u"CHAR_LENGTH", u"NULLIF", u"MATCH",  u"EXISTS", u"UNIQUE"};
  std::mt19937 random(8);
  int32_t built = 0;
  for (int32_t round = 0; round < 8000; ++round) {
    TzvString text;
    const int32_t count = 1 + static_cast<int32_t>(random() % 9);
    for (int32_t i = 0; i < count; ++i)
      text += TzvString(words[random() % std::size(words)]) + u" ";
    SCOPED_TRACE(zvStringToUtf8(text));
    std::unique_ptr<TTokenList> tokens;
    TzvsqlRun on, off;
    ASSERT_NO_FATAL_FAILURE(zvsqlRunBoth(text, tokens, on, off));
    EXPECT_EQ(on.CompileError.find("Parser drift"), std::string::npos);
    EXPECT_EQ(on.CompileError.find("ssertion"), std::string::npos);
    if (on.Parsed && on.CompileError == "(none)") ++built;
  }
  EXPECT_GT(built, 100);
}
