// The condition grammar and the condition entry point: OR/AND/NOT structure, the predicates and their fields, the
// NULL-comparison refusal, text after a condition, expected-token lists at expression positions.
#include "zvsqlCPContains.h"
#include "zvsqlCPLike.h"
#include "zvsqlGrammarTestSupport.h"
#include "zvsqlIn.h"
#include "zvsqlLiteral.h"
#include "zvsrRequestDeadline.h"

namespace {

class SqlCondGrammar : public ::testing::Test {
protected:
  void SetUp() override { zvSetTimeout(0, true); }

  TzvSqlCondExp* Compile(const TzvString& aText) {
    Compiled.push_back(zvSqlCompileCondition<TzvsqlGrammarParser>(aText, Owner.Statement));
    return dynamic_cast<TzvSqlCondExp*>(Compiled.back().Condition.get());
  }
  template <class T> T* Predicate(const TzvString& aText) {
    auto* p = dynamic_cast<T*>(zvsqlOnlyPredicate(Compile(aText)));
    EXPECT_NE(p, nullptr) << zvStringToUtf8(aText);
    return p;
  }
  std::string Raised(const TzvString& aText) {
    return zvsqlRaised([&] { zvSqlCompileCondition<TzvsqlGrammarParser>(aText, Owner.Statement); });
  }

  TzvsqlGrammarOwner Owner;
  std::vector<TzvSqlCompiledCondition> Compiled;
};

} // namespace

TEST_F(SqlCondGrammar, OrOfAndsOfOptionallyNegatedPredicates) {
  TzvSqlCondExp* c = Compile(u"a = 1 OR NOT b AND c < 2 OR d");
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(c->CondTermCount(), 3);
  EXPECT_EQ(c->CondTerm(0)->CondFactorCount(), 1);
  ASSERT_EQ(c->CondTerm(1)->CondFactorCount(), 2);
  EXPECT_TRUE(c->CondTerm(1)->CondFactor(0)->FUnaryNot);
  EXPECT_FALSE(c->CondTerm(1)->CondFactor(1)->FUnaryNot);
  // Locations: the token consumed before the term or factor.
  EXPECT_EQ(c->CondTerm(0)->FLocation, nullptr);
  EXPECT_EQ(TokenToStr(c->CondTerm(1)->FLocation), u"OR");
  EXPECT_EQ(TokenToStr(c->CondTerm(1)->CondFactor(1)->FLocation), u"AND");
  // Parents: terms under the condition, factors under their term, predicates under their factor.
  TzvSqlCondFactor* f = c->CondTerm(1)->CondFactor(1);
  EXPECT_EQ(c->CondTerm(1)->Parent(), c);
  EXPECT_EQ(f->Parent(), c->CondTerm(1));
  EXPECT_EQ(f->FCondPrimary->Parent(), f);
}

TEST_F(SqlCondGrammar, ComparisonsKeepTheirOperatorAndTheLeftOperandMovesToThePredicate) {
  const struct {
    TzvString Text;
    TzvSqlRelOp Op;
  } cases[] = {
      {u"a = 1", TzvSqlRelOp::roEQ},   {u"a <= 1", TzvSqlRelOp::roLE}, {u"a < 1", TzvSqlRelOp::roL},
      {u"a > 1", TzvSqlRelOp::roG},    {u"a >= 1", TzvSqlRelOp::roGE}, {u"a <> 1", TzvSqlRelOp::roNE},
      {u"a % 'AB'", TzvSqlRelOp::roBeginsWith}, {u"a %% 'AB'", TzvSqlRelOp::roDoesNotBeginWith},
  };
  for (const auto& k : cases) {
    auto* p = Predicate<TzvSqlCPSimple>(k.Text);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->FRelOp, k.Op) << zvStringToUtf8(k.Text);
    EXPECT_EQ(TokenToStr(p->FRelOpTok), TzvString(zvSqlRelOpText(k.Op)));
    ASSERT_TRUE(p->FSimpleExp1 != nullptr && p->FSimpleExp2 != nullptr);
    EXPECT_EQ(p->FSimpleExp1->Parent(), p) << "the left operand is re-parented to the predicate";
    EXPECT_EQ(p->FSimpleExp1->Owner(), p->Owner());
    EXPECT_EQ(p->FSimpleExp2->Parent(), p);
    EXPECT_EQ(p->FAllOrAnyClause, nullptr);
  }
  // The prefix operators print back as written.
  EXPECT_NE(Predicate<TzvSqlCPSimple>(u"a % b")->ToString().find(u" % "), TzvString::npos);
  EXPECT_NE(Predicate<TzvSqlCPSimple>(u"a %% b")->ToString().find(u" %% "), TzvString::npos);
  // A bare value is a comparison without operator.
  auto* bare = Predicate<TzvSqlCPSimple>(u"active");
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(bare->FRelOp, TzvSqlRelOp::roNone);
  EXPECT_EQ(bare->FSimpleExp2, nullptr);
  EXPECT_EQ(bare->FRelOpTok, nullptr);
}

TEST_F(SqlCondGrammar, ComparingAgainstTheNullLiteralIsRefusedAtTheOperator) {
  // Columns on line 1 are those of the wrapped form ("SELECT * FROM x WHERE " + text), as for syntax errors.
  for (const TzvString text : {u"abc = NULL", u"abc <> NULL", u"abc % NULL", u"abc >= NULL"})
    EXPECT_EQ(Raised(text),
              "Comparing against literal NULL is not allowed ( at line 1, pos 27). Use an IS NULL test instead")
        << zvStringToUtf8(text);
  EXPECT_EQ(Raised(u"a = 1 AND\n  b = NULL"),
            "Comparing against literal NULL is not allowed ( at line 2, pos 5). Use an IS NULL test instead");
  // In a statement the position is the statement's own.
  EXPECT_EQ(zvsqlRaised([] { zvSqlCompileScript<TzvsqlGrammarParser>(u"SELECT abc = NULL"); }),
            "Comparing against literal NULL is not allowed ( at line 1, pos 12). Use an IS NULL test instead");
  // NULL on the left, NULL inside an expression, and IS NULL are accepted.
  for (const TzvString text : {u"NULL = a", u"a = NULL + 1", u"a = (NULL)", u"a IS NULL", u"NULL"})
    EXPECT_EQ(Raised(text), "(none)") << zvStringToUtf8(text);
}

TEST_F(SqlCondGrammar, RangeMembershipAndIsPredicates) {
  // NOT before the primary belongs to the factor, NOT before BETWEEN to the predicate.
  TzvSqlCondExp* outer = Compile(u"NOT a BETWEEN 1 AND 2");
  EXPECT_TRUE(outer->CondTerm(0)->CondFactor(0)->FUnaryNot);
  EXPECT_FALSE(static_cast<TzvSqlCPBetween*>(zvsqlOnlyPredicate(outer))->FNegated);
  auto* inner = Predicate<TzvSqlCPBetween>(u"a NOT BETWEEN 1 AND 2");
  ASSERT_NE(inner, nullptr);
  EXPECT_TRUE(inner->FNegated);
  EXPECT_EQ(inner->FSimpleExp->Parent(), inner);
  EXPECT_TRUE(inner->FSimpleLow != nullptr && inner->FSimpleHigh != nullptr);
  // The AND of BETWEEN belongs to the predicate.
  TzvSqlCondExp* c = Compile(u"a AND b BETWEEN c AND d AND e");
  ASSERT_EQ(c->CondTermCount(), 1);
  ASSERT_EQ(c->CondTerm(0)->CondFactorCount(), 3);
  EXPECT_NE(dynamic_cast<TzvSqlCPBetween*>(c->CondTerm(0)->CondFactor(1)->FCondPrimary), nullptr);
  EXPECT_NE(dynamic_cast<TzvSqlCPSimple*>(c->CondTerm(0)->CondFactor(2)->FCondPrimary), nullptr);
  // IN lists
  auto* in = Predicate<TzvSqlCPIn>(u"a IN (1, 2, 3)");
  ASSERT_NE(in, nullptr);
  auto* list = dynamic_cast<TzvSqlInSimple*>(in->FInClause);
  ASSERT_NE(list, nullptr);
  EXPECT_FALSE(list->Negated());
  ASSERT_EQ(list->SimpleExpList()->Count(), 3);
  EXPECT_EQ(list->SimpleExpList()->GetExpr(2)->Parent(), list);
  EXPECT_EQ(in->FSimpleExp->Parent(), in);
  EXPECT_TRUE(static_cast<TzvSqlInSimple*>(Predicate<TzvSqlCPIn>(u"a NOT IN (1)")->FInClause)->Negated());
  // IS
  const struct {
    TzvString Text;
    TzvSqlIsOp Op;
    bool Not;
  } is[] = {{u"a IS NULL", TzvSqlIsOp::ioNull, false},
            {u"a IS NOT NULL", TzvSqlIsOp::ioNull, true},
            {u"a IS TRUE", TzvSqlIsOp::ioTrue, false},
            {u"a IS NOT FALSE", TzvSqlIsOp::ioFalse, true},
            {u"a IS UNKNOWN", TzvSqlIsOp::ioUnknown, false}};
  for (const auto& k : is) {
    auto* p = Predicate<TzvSqlCPIs>(k.Text);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->FIsOp, k.Op) << zvStringToUtf8(k.Text);
    EXPECT_EQ(p->FUnaryNot, k.Not) << zvStringToUtf8(k.Text);
    EXPECT_EQ(p->FSimpleExp->Parent(), p);
  }
}

TEST_F(SqlCondGrammar, TheConditionEntryTakesOneConditionAndTheEndOfTheText) {
  TzvSqlCondExp* c = Compile(u"a = 1");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Parent(), Owner.Statement);
  // Text after the condition is refused; columns on line 1 are those of the wrapped form.
  const struct {
    TzvString Text;
    std::string Start;
  } bad[] = {
      {u"1=1; DELETE FROM t", "EzvBaseException: Syntax error at line 1 pos 26: "},
      {u"1=1 ORDER BY a", "EzvBaseException: Syntax error at line 1 pos 27: "},
      // A line comment ends at its line's end, so the next line is text after the condition.
      {u"1=1 --\nDELETE FROM t", "EzvBaseException: Syntax error at line 2 pos 1: "},
      {u"1=1 --\r\nDELETE FROM t", "EzvBaseException: Syntax error at line 2 pos 1: "},
      {u"1=1 /* x */ OR", "EzvBaseException: Syntax error at line 1 pos 37: "},
  };
  for (const auto& b : bad) {
    const std::string raised = Raised(b.Text);
    EXPECT_EQ(raised.rfind(b.Start, 0), 0u) << raised;
  }
  EXPECT_EQ(Raised(u"1=1 ORDER BY a"),
            "EzvBaseException: Syntax error at line 1 pos 27: '-', '*', '/', '+', <eof>, ||, AND or OR expected");
  // A comment is no text, whatever ends it: a carriage return, a line feed or the end of the text.
  for (const TzvString& text : {TzvString(u"1=1 -- the end\r\n"), TzvString(u"1=1 -- the end\n"), TzvString(u"1=1 -- the end")})
    EXPECT_EQ(Raised(text), "(none)") << zvStringToUtf8(text);
}

TEST_F(SqlCondGrammar, AFailureWhereAnExpressionWasExpectedNamesTheBuiltinFunctions) {
  const std::string raised = Raised(u"a = ");
  EXPECT_EQ(raised.rfind("EzvBaseException: Syntax error at line 1 pos 27: <builtin_function>, <stored_function>, ", 0),
            0u)
      << raised;
  EXPECT_NE(raised.find("SUBSTRING"), std::string::npos);
  EXPECT_NE(raised.find("CASE"), std::string::npos);
  EXPECT_NE(raised.find("COUNT"), std::string::npos);
  EXPECT_NE(raised.find("<identifier>"), std::string::npos);
  // Without the prefix (a caller that does not ask for it).
  const std::string plain = zvsqlRaised(
      [&] { zvSqlCompileCondition<TzvsqlGrammarParser>(u"a = ", Owner.Statement, /*aExpressionPrefix=*/false); });
  EXPECT_EQ(plain.find("<builtin_function>"), std::string::npos);
}

TEST_F(SqlCondGrammar, PatternAndFullTextPredicates) {
  auto* like = Predicate<TzvSqlCPLike>(u"a LIKE 'x%' ESCAPE '\\' IGNORE CASE");
  ASSERT_NE(like, nullptr);
  EXPECT_FALSE(like->FNegated);
  EXPECT_TRUE(like->FIgnoreCase);
  ASSERT_TRUE(like->FPatternExp != nullptr && like->FEscapeExp != nullptr);
  EXPECT_EQ(like->FSimpleExp->Parent(), like);
  EXPECT_EQ(like->FEscapeExp->Parent(), like);
  auto* notLike = Predicate<TzvSqlCPLike>(u"a NOT LIKE 'x'");
  EXPECT_TRUE(notLike->FNegated);
  EXPECT_FALSE(notLike->FIgnoreCase);
  EXPECT_EQ(notLike->FEscapeExp, nullptr);
  // SIMILAR with and without TO give the same node.
  auto* similar = Predicate<TzvSqlCPSimilar>(u"a SIMILAR 'x'");
  auto* similarTo = Predicate<TzvSqlCPSimilar>(u"a SIMILAR TO 'x'");
  ASSERT_TRUE(similar != nullptr && similarTo != nullptr);
  EXPECT_TRUE(similar->FPatternExp != nullptr && similarTo->FPatternExp != nullptr);
  EXPECT_EQ(similar->FNegated, similarTo->FNegated);
  EXPECT_EQ(similar->FIgnoreCase, similarTo->FIgnoreCase);
  EXPECT_TRUE(Predicate<TzvSqlCPSimilar>(u"a NOT SIMILAR TO 'x' IGNORE CASE")->FNegated);
  // CONTAINS: terms joined by OR, factors by AND.
  auto* contains = Predicate<TzvSqlCPContains>(u"CONTAINS(ix, 'a' AND NOT STARTS WITH 'b' OR 'c')");
  ASSERT_NE(contains, nullptr);
  EXPECT_EQ(contains->IndexNameStr(), u"ix");
  ASSERT_EQ(contains->TermCount(), 2);
  ASSERT_EQ(contains->Term(0)->FactorCount(), 2);
  EXPECT_FALSE(contains->Term(0)->Factor(0)->Negated());
  EXPECT_TRUE(contains->Term(0)->Factor(1)->Negated());
  EXPECT_TRUE(contains->Term(0)->Factor(1)->StartsWith());
  EXPECT_EQ(contains->Term(1)->FactorCount(), 1);
  EXPECT_EQ(contains->Term(0)->Parent(), contains);
  auto* empty = Predicate<TzvSqlCPContains>(u"CONTAINS(ix, )");
  ASSERT_NE(empty, nullptr);
  ASSERT_EQ(empty->TermCount(), 1);
  EXPECT_EQ(empty->Term(0)->FactorCount(), 0);
}

TEST_F(SqlCondGrammar, SubqueryFormsOverAStandInQuery) {
  // The query grammar fills the query slots later; a stand-in "SELECT" name shows what the forms build around it.
  struct TQueries {
    TQueries() { TzvsqlGrammarParser::WithQueries = true; }
    ~TQueries() { TzvsqlGrammarParser::WithQueries = false; }
  } queries;
  const auto query = [](TzvSqlNode* aNode, TzvSqlNode* aParent, bool aExpression) {
    auto* q = dynamic_cast<TzvsqlGrammarQuery*>(aNode);
    EXPECT_NE(q, nullptr);
    if (q == nullptr) return;
    EXPECT_EQ(q->Parent(), aParent);
    EXPECT_EQ(q->Expression, aExpression);
  };
  // ANY and SOME are the same node; ALL sets FAll.
  for (const TzvString text : {u"a = ANY (SELECT b)", u"a = SOME (SELECT b)", u"a >= ALL (SELECT b)"}) {
    auto* p = Predicate<TzvSqlCPSimple>(text);
    ASSERT_NE(p, nullptr);
    ASSERT_NE(p->FAllOrAnyClause, nullptr);
    EXPECT_EQ(p->FAllOrAnyClause->FAll, text.find(u"ALL") != TzvString::npos) << zvStringToUtf8(text);
    EXPECT_EQ(p->FAllOrAnyClause->Parent(), p);
    EXPECT_EQ(p->FSimpleExp2, nullptr);
    query(p->FAllOrAnyClause->FSubQuery, p->FAllOrAnyClause, false);
  }
  // MATCH SIMPLE is MATCH; UNIQUE and FULL are kept.
  const struct {
    TzvString Text;
    bool Unique;
    TzvSqlMatchOption Option;
  } match[] = {{u"a MATCH (SELECT b)", false, TzvSqlMatchOption::moUnspec},
               {u"a MATCH SIMPLE (SELECT b)", false, TzvSqlMatchOption::moUnspec},
               {u"a MATCH UNIQUE FULL (SELECT b)", true, TzvSqlMatchOption::moFull},
               {u"a MATCH PARTIAL (SELECT b)", false, TzvSqlMatchOption::moPartial}};
  for (const auto& m : match) {
    auto* p = Predicate<TzvSqlCPMatch>(m.Text);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->FUnique, m.Unique) << zvStringToUtf8(m.Text);
    EXPECT_EQ(p->FOption, m.Option) << zvStringToUtf8(m.Text);
    EXPECT_EQ(p->FSimpleExp->Parent(), p);
    query(p->FSubQuery, p, false);
  }
  auto* exists = Predicate<TzvSqlCPExists>(u"EXISTS (SELECT b)");
  ASSERT_NE(exists, nullptr);
  query(exists->FSubQuery, exists, false);
  auto* unique = Predicate<TzvSqlCPUnique>(u"UNIQUE (SELECT b)");
  ASSERT_NE(unique, nullptr);
  query(unique->FSubQuery, unique, true);
  // A scalar subquery: a parenthesised query after the condition was tried.
  auto* scalar = dynamic_cast<TzvSqlFacSub*>(zvsqlOnlyFactor(Compile(u"(SELECT b)")));
  ASSERT_NE(scalar, nullptr);
  query(scalar->FSubQuery, scalar, false);
}
