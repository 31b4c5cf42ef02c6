// The value-expression grammar: literals, parameters, aggregates, references, the special functions and their
// fields, and the order of the alternatives.
#include "zvsqlAggregate.h"
#include "zvsqlCoalesce.h"
#include "zvsqlExtract.h"
#include "zvsqlGrammarTestSupport.h"
#include "zvsqlLiteral.h"
#include "zvsqlSubString.h"
#include "zvsqlTextLiterals.h"
#include "zvsqlVarCmp.h"
#include "zvsrRequestDeadline.h"

namespace {

// Fixture for single value expressions. Compile keeps the tree, Factor reduces it to its one
// factor, and Literal and Function go one step further to the object inside that factor; Raised
// serves the texts that have to fail.
class SqlExprGrammar : public ::testing::Test {
protected:
  // Called by GoogleTest ahead of each test body, so the timeout call precedes every compile in
  // this fixture.
  void SetUp() override { zvSetTimeout(0, true); }

  // The condition text compiled alone under the owner statement (kept alive until the fixture ends).
  TzvSqlNode* Compile(const TzvString& aText) {
    // The template argument selects the test grammar's parser, and Owner.Statement is the
    // statement the condition is compiled under.
    Compiled.push_back(zvSqlCompileCondition<TzvsqlGrammarParser>(aText, Owner.Statement));
    // The entry in Compiled keeps ownership; the caller gets a bare pointer that must not be freed
    // or used after the test.
    return Compiled.back().Condition.get();
  }
  // A text that does not reduce to one factor is recorded as a failure and comes back as nil.
  // Literal and Function can take that nil, because dynamic_cast turns nil into nil.
  TzvSqlFac* Factor(const TzvString& aText) {
    TzvSqlFac* f = zvsqlOnlyFactor(Compile(aText));
    EXPECT_NE(f, nullptr) << zvStringToUtf8(aText);
    return f;
  }
  // The two casts fail differently: a factor that is no literal is reported here, while a literal
  // of another class than T just gives nil. The test has to check the result to notice the second
  // case.
  template <class T> T* Literal(const TzvString& aText) {
    auto* f = dynamic_cast<TzvSqlFacLit*>(Factor(aText));
    EXPECT_NE(f, nullptr) << zvStringToUtf8(aText);
    return f != nullptr ? dynamic_cast<T*>(f->Literal()) : nullptr;
  }
  // Works as Literal does, for scalar functions: a factor of another kind is reported, a function
  // of another class than T is returned as nil without a failure.
  template <class T> T* Function(const TzvString& aText) {
    auto* f = dynamic_cast<TzvSqlFacFunc*>(Factor(aText));
    EXPECT_NE(f, nullptr) << zvStringToUtf8(aText);
    return f != nullptr ? dynamic_cast<T*>(f->ScalarFunc()) : nullptr;
  }
  // The compile result is dropped at once, since just the error text matters. Tests that accept
  // any error compare the result with "(none)".
  std::string Raised(const TzvString& aText) {
    return zvsqlRaised([&] { zvSqlCompileCondition<TzvsqlGrammarParser>(aText, Owner.Statement); });
  }

  // Declared ahead of Compiled on purpose: members are destroyed in reverse order, so the
  // conditions go before the statement they were compiled under.
  TzvsqlGrammarOwner Owner;
  // Holds each tree that Compile returned a pointer into, until the fixture ends.
  std::vector<TzvSqlCompiledCondition> Compiled;
};

// A missing token becomes "(nil)", so a failed comparison shows readable text and TokenToStr is
// not called without a token.
TzvString zvsqlTokenText(PTokenRecord aToken) {
  return aToken != nullptr ? TokenToStr(aToken) : u"(nil)";
}

} // namespace

TEST_F(SqlExprGrammar, IntegerLiteralsTypeByValueAndOverflowBeyond64Bits) {
  // The cases sit on the type borders: 2147483647 is the largest Int32, one more needs Int64, and
  // 9223372036854775807 is the largest Int64.
  const struct {
    TzvString Text;
    TzvFieldType Type;
    int64_t Value;
  } cases[] = {
      {u"2147483647", TzvFieldType::zvtInt32, 2147483647},
      {u"2147483648", TzvFieldType::zvtInt64, 2147483648LL},
      {u"9223372036854775807", TzvFieldType::zvtInt64, INT64_MAX},
      {u"0", TzvFieldType::zvtInt32, 0},
  };
  for (const auto& c : cases) {
    auto* lit = Literal<TzvSqlIntegerLiteral>(c.Text);
    ASSERT_NE(lit, nullptr) << zvStringToUtf8(c.Text);
    EXPECT_EQ(lit->FValue, c.Value);
    EXPECT_EQ(lit->GetType(nullptr), c.Type) << zvStringToUtf8(c.Text);
  }
  // This is 2^63, one above the largest Int64, so it is the smallest literal that has to be
  // refused.
  EXPECT_EQ(Raised(u"9223372036854775808"), "Integer overflow");
  // The same message has to come when the oversized number is just one operand of a longer
  // expression.
  EXPECT_EQ(Raised(u"1 + 99999999999999999999"), "Integer overflow");
  // A minus is the factor's, never the literal's: -2147483648 is the Int64 literal 2147483648 negated.
  TzvSqlFac* minus = Factor(u"-2147483648");
  EXPECT_TRUE(minus->FUnaryMinus);
  auto* lit = dynamic_cast<TzvSqlIntegerLiteral*>(static_cast<TzvSqlFacLit*>(minus)->Literal());
  ASSERT_NE(lit, nullptr);
  // The stored value stays positive. 2147483648 does not fit Int32, so the type is Int64 although
  // the negated number would fit.
  EXPECT_EQ(lit->FValue, 2147483648LL);
  EXPECT_EQ(lit->GetType(nullptr), TzvFieldType::zvtInt64);
}

TEST_F(SqlExprGrammar, FloatLiteralsAreDoubleUnlessALongDecimalNeedsPackedDigits) {
  // Two cases enclose the switch to packed digits: 12345678901234567.8 with 18 digits is still a
  // double, 123456789012345678.9 with 19 is not. An exponent keeps even the longer
  // 1234567890123456789.0E0 a double.
  const struct {
    TzvString Text;
    TzvFieldType Type;
  } cases[] = {
      {u"1.5", TzvFieldType::zvtDouble},
      {u"1.5E3", TzvFieldType::zvtDouble},
      {u"1.5e3", TzvFieldType::zvtDouble},
      {u"123456789012345678.9", TzvFieldType::zvtFmtBCD},
      {u"12345678901234567.8", TzvFieldType::zvtDouble},
      {u"1234567890123456789.0E0", TzvFieldType::zvtDouble},
  };
  for (const auto& c : cases) {
    auto* lit = Literal<TzvSqlFloatLiteral>(c.Text);
    ASSERT_NE(lit, nullptr) << zvStringToUtf8(c.Text);
    EXPECT_EQ(lit->GetType(nullptr), c.Type) << zvStringToUtf8(c.Text);
    // The literal gives back its source spelling, so "1.5e3" keeps the small e and no digit is
    // lost to rounding.
    EXPECT_EQ(lit->ToString(), c.Text);
  }
}

TEST_F(SqlExprGrammar, ParametersAreNumberedInSourceOrderAcrossTheStatementsOfAText) {
  const TzvSqlCompiledScript s = zvSqlCompileScript<TzvsqlGrammarParser>(
      u"SELECT ? + ? * ?, INTERVAL ? DAY; SELECT INTERVAL :p DAY, ?");
  // Stops the test here, because the code below indexes both statements.
  ASSERT_EQ(s.Root->Count(), 2);
  // Collects the parameter indexes in the order the traversal meets them. The callback is a plain
  // function without captures, so the vector travels through the untyped second argument.
  std::vector<int32_t> seen;
  for (int32_t i = 0; i < 2; ++i)
    for (TzvSqlNode* value : static_cast<TzvsqlGrammarStatement*>(s.Root->Statement(i))->Values)
      zvsqlOnlyValue(value)->Traverse(
          [](TzvSqlNode* aNode, void* aSeen) {
            // Traverse hands over nodes of many classes; the cast picks out the parameter factors.
            if (auto* p = dynamic_cast<TzvSqlFacParm*>(aNode))
              static_cast<std::vector<int32_t>*>(aSeen)->push_back(p->ParmIndex());
          },
          &seen, true);
  // The interval's parameter factor belongs to the literal (created under the literal's factor), so it is found
  // through the literal below.
  auto intervalParm = [](TzvSqlNode* aValue) {
    // The inner static_cast is unchecked, so this helper may be used just on values that are a
    // single literal.
    auto* lit = dynamic_cast<TzvSqlIntervalLiteral*>(static_cast<TzvSqlFacLit*>(zvsqlOnlyFactor(aValue))->Literal());
    EXPECT_NE(lit, nullptr);
    auto* parm = lit != nullptr ? dynamic_cast<TzvSqlFacParm*>(lit->Factor()) : nullptr;
    EXPECT_NE(parm, nullptr);
    EXPECT_EQ(parm != nullptr ? parm->Parent() : nullptr, zvsqlOnlyFactor(aValue)); // the literal's parent
    // -1 matches none of the expected indexes, so a missing parameter also fails the comparison at
    // the call.
    return parm != nullptr ? parm->ParmIndex() : -1;
  };
  const auto& first = static_cast<TzvsqlGrammarStatement*>(s.Root->Statement(0))->Values;
  const auto& second = static_cast<TzvsqlGrammarStatement*>(s.Root->Statement(1))->Values;
  // The first statement's three plain parameters take 0, 1 and 2, which leaves 3 for its interval.
  EXPECT_EQ(intervalParm(first[1]), 3);
  // Numbering runs on over the semicolon, and the named :p takes a number from the same sequence
  // as the question marks.
  EXPECT_EQ(intervalParm(second[0]), 4);
  EXPECT_EQ(static_cast<TzvSqlFacParm*>(zvsqlOnlyFactor(second[1]))->ParmIndex(), 5);
  // Indexes 0 to 5 make six parameters, counted for the whole script and not for one statement.
  EXPECT_EQ(s.Root->ParmCount(), 6);
  // Guards the begin() + 3 below. What the traversal finds after the first three is left open,
  // since the intervals are checked separately.
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(std::vector<int32_t>(seen.begin(), seen.begin() + 3), (std::vector<int32_t>{0, 1, 2}));
  // A named parameter is no factor.
  EXPECT_EQ(Raised(u":p"), "Invalid factor");
  // The same :p is accepted after INTERVAL in the script above, so the refusal depends on the
  // place and not on the token.
  EXPECT_EQ(Raised(u"1 + :p"), "Invalid factor");
}

TEST_F(SqlExprGrammar, AggregatesTakeTheirArgumentAndRefuseNesting) {
  // Same pattern as Literal and Function: the failure is recorded and nil returned, because a
  // lambda with a result cannot use ASSERT.
  auto aggregate = [&](const TzvString& aText) {
    auto* f = dynamic_cast<TzvSqlFacAgg*>(Factor(aText));
    EXPECT_NE(f, nullptr) << zvStringToUtf8(aText);
    return f != nullptr ? f->Aggregate() : nullptr;
  };
  TzvSqlAggregate* count = aggregate(u"COUNT(*)");
  ASSERT_NE(count, nullptr);
  EXPECT_EQ(count->AgFunction(), TzvSQLAggFunction::agCount);
  // The star leaves no argument node, so code that walks aggregates has to expect nil here.
  EXPECT_EQ(count->Argument(), nullptr);
  TzvSqlAggregate* distinct = aggregate(u"COUNT(DISTINCT a)");
  ASSERT_NE(distinct, nullptr);
  EXPECT_TRUE(distinct->Distinct());
  ASSERT_NE(distinct->Argument(), nullptr);
  // The argument hangs directly under the aggregate, which a walk up the parents relies on.
  EXPECT_EQ(distinct->Argument()->Parent(), distinct);
  // ALL and no keyword at all both give Distinct false; DISTINCT alone sets it. "SUM(DISTINCT a +
  // 1)" shows that the keyword covers a whole expression.
  const struct {
    TzvString Text;
    TzvSQLAggFunction Function;
    bool Distinct;
  } forms[] = {
      {u"MIN(ALL a)", TzvSQLAggFunction::agMin, false},
      {u"MAX(a)", TzvSQLAggFunction::agMax, false},
      {u"SUM(DISTINCT a + 1)", TzvSQLAggFunction::agSum, true},
      {u"AVG(a)", TzvSQLAggFunction::agAvg, false},
      {u"MED(a)", TzvSQLAggFunction::agMed, false},
      {u"WINSORIZED_MEAN(a)", TzvSQLAggFunction::agWinsorizedMean, false},
      {u"WINSORIZED_MEAN_TOP(a)", TzvSQLAggFunction::agWinsorizedMeanTop, false},
      {u"WINSORIZED_MEAN_BOTTOM(a)", TzvSQLAggFunction::agWinsorizedMeanBottom, false},
      {u"STD(a)", TzvSQLAggFunction::agSTD, false},
      {u"LIST(a)", TzvSQLAggFunction::agList, false},
  };
  for (const auto& f : forms) {
    TzvSqlAggregate* a = aggregate(f.Text);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->AgFunction(), f.Function) << zvStringToUtf8(f.Text);
    EXPECT_EQ(a->Distinct(), f.Distinct) << zvStringToUtf8(f.Text);
  }
  // Nesting is refused directly under the outer aggregate and also deeper down, as with COUNT(*)
  // inside the sum 1 + COUNT(*).
  for (const TzvString text : {u"COUNT(SUM(a))", u"SUM(MAX(a))", u"AVG(1 + COUNT(*))"})
    EXPECT_EQ(Raised(text), "Aggregate functions may not be nested") << zvStringToUtf8(text);
  // The messages of the compile step are general exceptions, not the server's exception family.
  EXPECT_THROW(zvSqlCompileCondition<TzvsqlGrammarParser>(u"SUM(MAX(a))", Owner.Statement), Exception);
  // EXPECT_THROW would accept a derived class too, so the text is checked as well. rfind with
  // position 0 looks at the start alone, and npos means the message does not begin with that class
  // name, unlike the syntax errors in the last test.
  EXPECT_EQ(zvsqlRaised([&] { zvSqlCompileCondition<TzvsqlGrammarParser>(u"SUM(MAX(a))", Owner.Statement); })
                .rfind("EzvBaseException", 0),
            std::string::npos);
}

TEST_F(SqlExprGrammar, AdjacentLiteralPartsFormOneLiteral) {
  auto* national = Literal<TzvSQLStringLiteral>(u"N'a' 'b'");
  ASSERT_NE(national, nullptr);
  // The two quoted pieces stay separate parts with indexes 0 and 1, and Part(1) still carries its
  // quotes.
  EXPECT_EQ(national->PartCount(), 2);
  EXPECT_TRUE(national->FIsUnicode);
  EXPECT_EQ(TokenToStr(national->Part(1)), u"'b'");
  auto* plain = Literal<TzvSQLStringLiteral>(u"'a'");
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->PartCount(), 1);
  EXPECT_FALSE(plain->FIsUnicode);
  // One N prefix is enough for the whole literal, even when it stands on a later part.
  EXPECT_TRUE(Literal<TzvSQLStringLiteral>(u"'a' N'b' 'c'")->FIsUnicode);

  auto* blob = Literal<TzvSqlBlobLiteral>(u"X'0A' 'FF'");
  ASSERT_NE(blob, nullptr);
  TzvVariant parts, whole;
  blob->GetValue(nullptr, parts);
  Literal<TzvSqlBlobLiteral>(u"X'0AFF'")->GetValue(nullptr, whole);
  // The two parts have to give the same value as the bytes 0A FF written in one piece, so the
  // split leaves no trace in the value.
  EXPECT_EQ(zvVarCmp(parts, whole, 0, 0), zvVarCmpEqual);
  // The size counts bytes, not hexadecimal digits: four digits make two.
  EXPECT_EQ(blob->GetSize(nullptr), 2);
  auto* old = Literal<TzvSqlBlobLiteral>(u"[0AFF]");
  ASSERT_NE(old, nullptr);
  // The bracket form yields the same literal class as X'...' and can be written back in its own
  // spelling.
  EXPECT_EQ(old->ValueOldFormatStr(), u"[0AFF]");

  auto* unicode = Literal<TzvSqlUnicodeLiteral>(u"U&'x' 'y' UESCAPE '!'");
  ASSERT_NE(unicode, nullptr);
  // The string after UESCAPE is held as the escape token and not counted as a part.
  EXPECT_EQ(unicode->PartCount(), 2);
  EXPECT_EQ(zvsqlTokenText(unicode->Escape()), u"'!'");
  // Without UESCAPE the token stays nil, so a reader of the literal has to supply for that case
  // itself.
  EXPECT_EQ(Literal<TzvSqlUnicodeLiteral>(u"U&'x'")->Escape(), nullptr);

  auto* ts1 = Literal<TzvSqlTimestampLiteral>(u"DATETIME '2020-01-02 03:04:05'");
  auto* ts2 = Literal<TzvSqlTimestampLiteral>(u"TIMESTAMP '2020-01-02 03:04:05'");
  // DATETIME and TIMESTAMP both lead to the timestamp class; the word used makes no difference to
  // the type of node.
  ASSERT_TRUE(ts1 != nullptr && ts2 != nullptr);
  EXPECT_EQ(ts1->ValueStr(), u"'2020-01-02 03:04:05'");
  EXPECT_EQ(zvsqlTokenText(Literal<TzvSqlTimeLiteral>(u"TIME '03:04'")->Token()), u"'03:04'");
  EXPECT_EQ(zvsqlTokenText(Literal<TzvSqlISODateLiteral>(u"ISODATE '2020-W01-1'")->Token()), u"'2020-W01-1'");
  EXPECT_EQ(zvsqlTokenText(Literal<TzvSqlGuidLiteral>(u"GUID '{00000000-0000-0000-0000-000000000000}'")->Token()),
            u"'{00000000-0000-0000-0000-000000000000}'");
  // UNKNOWN is a boolean literal whose value is null, a different node class from the NULL literal
  // checked below.
  EXPECT_TRUE(Literal<TzvSqlBooleanLiteral>(u"UNKNOWN")->FValue.IsNull());
  EXPECT_TRUE(Literal<TzvSqlBooleanLiteral>(u"TRUE")->FValue.AsBoolean());
  EXPECT_NE(Literal<TzvSqlNullLiteral>(u"NULL"), nullptr);

  auto* interval = Literal<TzvSqlIntervalLiteral>(u"INTERVAL - '1-2' YEAR TO MONTH");
  ASSERT_NE(interval, nullptr);
  // The sign between INTERVAL and the string is kept in a flag of the literal, not as the factor's
  // unary minus.
  EXPECT_TRUE(interval->FNegated);
  EXPECT_EQ(interval->FStartDef, TzvSqlIntervalDef::iYear);
  EXPECT_EQ(interval->FEndDef, TzvSqlIntervalDef::iMonth);
  auto* plus = Literal<TzvSqlIntervalLiteral>(u"INTERVAL + '3' SECOND");
  EXPECT_FALSE(plus->FNegated);
  EXPECT_EQ(plus->FStartDef, TzvSqlIntervalDef::iSecond);
  // An interval with a single field leaves its end field unspecified instead of repeating the
  // start field.
  EXPECT_EQ(plus->FEndDef, TzvSqlIntervalDef::iUnspec);
}

TEST_F(SqlExprGrammar, ReferencesSetTheirNamesAndArguments) {
  // Columns and calls by name share one factor class, so this helper serves both; the argument
  // list tells them apart.
  auto ref = [&](const TzvString& aText) {
    auto* f = dynamic_cast<TzvSqlFacColumn*>(Factor(aText));
    EXPECT_NE(f, nullptr) << zvStringToUtf8(aText);
    return f != nullptr ? f->FieldRef() : nullptr;
  };
  TzvSqlFieldRef* star = ref(u"t.*");
  EXPECT_EQ(star->TableNameStr(), u"t");
  // The star is stored as an empty field name beside a set table name.
  EXPECT_EQ(star->FieldNameStr(), u"");
  TzvSqlFieldRef* three = ref(u"a.b.c");
  // Names are assigned from the right: the last is the field, the one before it the table, and the
  // first of three the database.
  EXPECT_EQ(three->DatabaseNameStr(), u"a");
  EXPECT_EQ(three->TableNameStr(), u"b");
  EXPECT_EQ(three->FieldNameStr(), u"c");
  TzvSqlFieldRef* qualifiedCall = ref(u"a.f(x)");
  // A qualified call uses the same slots as a column, so the qualifier of a.f(x) is found in the
  // table name and the function in the field name.
  EXPECT_EQ(qualifiedCall->TableNameStr(), u"a");
  EXPECT_EQ(qualifiedCall->FieldNameStr(), u"f");
  ASSERT_EQ(qualifiedCall->ArgCount(), 1);
  EXPECT_EQ(qualifiedCall->GetArg(0)->Parent(), qualifiedCall);
  TzvSqlFieldRef* empty = ref(u"f()");
  // ArgCount is 0 for f(), so HasArgList is what separates an empty call from the plain name f.
  EXPECT_TRUE(empty->HasArgList());
  EXPECT_EQ(empty->ArgCount(), 0);
  EXPECT_FALSE(ref(u"f")->HasArgList());
  // The count covers the outer list: 2 + 3 is one argument, and so is the nested call g(4).
  EXPECT_EQ(ref(u"f(1, 2 + 3, g(4))")->ArgCount(), 3);
  EXPECT_TRUE(ref(u"\"f\"(1)")->Quoted());
}

TEST_F(SqlExprGrammar, OperatorsAndLocationsOfTermsAndFactors) {
  TzvSqlSimpleExpression* e = zvsqlOnlyValue(Compile(u"a - b * c / -d || e"));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->FLocation, nullptr); // nothing was consumed before the text's first expression
  // The terms are a, then b * c / -d, then e. Concatenation stands on the same level as plus and
  // minus, so it starts a term of its own.
  ASSERT_EQ(e->TermCount(), 3);
  // The first term has no operator in the text. It gets plus as a default and a nil token, so the
  // token shows whether an operator was really written.
  EXPECT_EQ(e->Term(0)->FAddOp, TzvSqlAddOp::aoPlus);
  EXPECT_EQ(e->Term(0)->FAddOpTok, nullptr);
  EXPECT_EQ(e->Term(1)->FAddOp, TzvSqlAddOp::aoMinus);
  EXPECT_EQ(zvsqlTokenText(e->Term(1)->FAddOpTok), u"-");
  EXPECT_EQ(e->Term(2)->FAddOp, TzvSqlAddOp::aoConcat);
  TzvSqlTerm* t = e->Term(1);
  ASSERT_EQ(t->FactorCount(), 3);
  // The first factor follows the same rule with multiplication as the default.
  EXPECT_EQ(t->Factor(0)->FMulOp, TzvSqlMulOp::moMul);
  EXPECT_EQ(t->Factor(0)->FMulOpTok, nullptr);
  EXPECT_EQ(t->Factor(1)->FMulOp, TzvSqlMulOp::moMul);
  EXPECT_EQ(zvsqlTokenText(t->Factor(1)->FMulOpTok), u"*");
  EXPECT_EQ(t->Factor(2)->FMulOp, TzvSqlMulOp::moDiv);
  // The minus before d belongs to this factor; the division stays the operator that links it to
  // the term.
  EXPECT_TRUE(t->Factor(2)->FUnaryMinus);
  // (a + b) * c: the parenthesised expression is a condition factor holding a bare value.
  TzvSqlSimpleExpression* p = zvsqlOnlyValue(Compile(u"(a + b) * c"));
  ASSERT_NE(p, nullptr);
  auto* cond = dynamic_cast<TzvSqlFacCond*>(p->Term(0)->Factor(0));
  ASSERT_NE(cond, nullptr);
  TzvSqlSimpleExpression* inner = zvsqlOnlyValue(cond->CondExp());
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->TermCount(), 2);
  EXPECT_EQ(zvsqlTokenText(inner->FLocation), u"("); // the token before the expression
}

TEST_F(SqlExprGrammar, SpecialFunctionsSetTheirFields) {
  using E = TzvSqlExtractDef;
  using V = TzvSqlDateFieldValueType;
  using O = TzvSqlOverflow;
  // CASE
  auto* searched = Function<TzvSqlsfCase>(u"CASE WHEN c THEN NULL END");
  ASSERT_NE(searched, nullptr);
  // Each form of CASE has its own list: this one for searched cases, FSimpleWhenClauseList for
  // those with an operand. The list of the other form may be nil.
  ASSERT_NE(searched->FWhenClauseList, nullptr);
  ASSERT_EQ(searched->FWhenClauseList->Count(), 1);
  EXPECT_NE(searched->FWhenClauseList->Clause(0)->FWhenExp, nullptr);
  // THEN NULL is stored as a missing expression and not as a NULL literal node.
  EXPECT_EQ(searched->FWhenClauseList->Clause(0)->FThenExp, nullptr);
  // A clause has the CASE function as its parent, not the list that holds it.
  EXPECT_EQ(searched->FWhenClauseList->Clause(0)->Parent(), searched);
  EXPECT_EQ(searched->FElseExp, nullptr);
  EXPECT_EQ(searched->FCaseOperand, nullptr);
  // ELSE NULL and no ELSE at all both leave nil here, so the tree does not tell them apart.
  EXPECT_EQ(Function<TzvSqlsfCase>(u"CASE WHEN c THEN 1 ELSE NULL END")->FElseExp, nullptr);
  auto* simple = Function<TzvSqlsfCase>(u"CASE a WHEN 1 THEN 'x' WHEN 2 THEN NULL ELSE 'z' END");
  ASSERT_NE(simple, nullptr);
  ASSERT_NE(simple->FCaseOperand, nullptr);
  ASSERT_EQ(simple->FSimpleWhenClauseList->Count(), 2);
  EXPECT_NE(simple->FSimpleWhenClauseList->Clause(0)->FThenExp, nullptr);
  EXPECT_EQ(simple->FSimpleWhenClauseList->Clause(1)->FThenExp, nullptr);
  EXPECT_NE(simple->FElseExp, nullptr);
  EXPECT_EQ(simple->FWhenClauseList, nullptr);
  // TRIM
  auto* trim1 = Function<TzvSqlsfTrim>(u"TRIM(x)");
  // The single operand goes into FArg1, whereas with FROM the text to trim is in FArg2. With no
  // side given, both ends are trimmed.
  EXPECT_TRUE(trim1->FArg1 != nullptr && trim1->FArg2 == nullptr && trim1->FLTB == TzvSqlLTB::ltbBoth);
  auto* trim2 = Function<TzvSqlsfTrim>(u"TRIM(FROM x)");
  EXPECT_TRUE(trim2->FArg1 == nullptr && trim2->FArg2 != nullptr);
  auto* trim3 = Function<TzvSqlsfTrim>(u"TRIM(LEADING 'a' FROM x)");
  EXPECT_TRUE(trim3->FArg1 != nullptr && trim3->FArg2 != nullptr && trim3->FLTB == TzvSqlLTB::ltbLeading);
  EXPECT_EQ(Function<TzvSqlsfTrim>(u"TRIM(TRAILING FROM x)")->FLTB, TzvSqlLTB::ltbTrailing);
  // SUBSTRING and OVERLAY
  auto* s1 = Function<TzvSqlsfSubString>(u"SUBSTRING(s FROM RIGHT 2 FOR 3)");
  EXPECT_EQ(s1->FFromDirection, TzvSqlDirection::dirRight);
  // No direction was written for the FOR part; it takes over RIGHT from the FROM part.
  EXPECT_EQ(s1->FArg3Direction, TzvSqlDirection::dirRight);
  EXPECT_FALSE(s1->FArg3IsTo);
  EXPECT_TRUE(s1->FArg2 != nullptr && s1->FArg3 != nullptr && !s1->FArg2IsSimilar);
  auto* s2 = Function<TzvSqlsfSubString>(u"SUBSTRING(s FROM 2 TO LEFT 5 USING OCTETS)");
  EXPECT_TRUE(s2->FArg3IsTo);
  // A direction written after TO is kept for the end position.
  EXPECT_EQ(s2->FArg3Direction, TzvSqlDirection::dirLeft);
  EXPECT_EQ(s2->FPositionUnits, TzvSqlCharLenResultUnit::clruBytes);
  auto* s3 = Function<TzvSqlsfSubString>(u"SUBSTRING(s SIMILAR TO p IGNORE CASE GROUP 2)");
  // In the SIMILAR form the third argument holds the group number, not a length or an end
  // position.
  EXPECT_TRUE(s3->FArg2IsSimilar && s3->FSimilarIgnoreCase && s3->FArg3 != nullptr);
  auto* s4 = Function<TzvSqlsfSubString>(u"SUBSTRING(s SIMILAR p)");
  // The word TO after SIMILAR may be left out, and without GROUP the third argument stays nil.
  EXPECT_TRUE(s4->FArg2IsSimilar && !s4->FSimilarIgnoreCase && s4->FArg3 == nullptr);
  auto* o1 = Function<TzvSqlsfOverlay>(u"OVERLAY(d PLACING 5 IN DAY)");
  ASSERT_NE(o1, nullptr);
  EXPECT_EQ(o1->FDateTimeComponent, TzvSqlIntervalDef::iDay);
  // In the date form the component replaces the start position, so FArg2 is nil. The text form
  // below is the reverse: positions are set and the component is unspecified.
  EXPECT_TRUE(o1->FArgPlacing != nullptr && o1->FArg2 == nullptr);
  auto* o2 = Function<TzvSqlsfOverlay>(u"OVERLAY(s PLACING 'x' FROM 2 FOR 1)");
  EXPECT_TRUE(o2->FArg2 != nullptr && o2->FArg3 != nullptr && o2->FDateTimeComponent == TzvSqlIntervalDef::iUnspec);
  // EXTRACT, POSITION, lengths, COALESCE, NULLIF, CAST, SYSTEM_ROW#
  EXPECT_EQ(Function<TzvSqlsfExtract>(u"EXTRACT(ISODAYOFYEAR FROM d)")->FXDef, E::edISODOY);
  EXPECT_EQ(Function<TzvSqlsfExtract>(u"EXTRACT(YEAR FROM d)")->FXDef, E::edYear);
  EXPECT_EQ(Function<TzvSqlsfExtract>(u"EXTRACT(DAYOFYEAR FROM d)")->FXDef, E::edDOY);
  auto* position = Function<TzvSqlsfPosition>(u"POSITION('a' IN s USING OCTETS)");
  EXPECT_TRUE(position->FArg1 != nullptr && position->FArg2 != nullptr &&
              position->FResultUnit == TzvSqlCharLenResultUnit::clruBytes);
  EXPECT_EQ(Function<TzvSqlsfCharLen>(u"CHAR_LENGTH(s USING CHARACTERS)")->FResultUnit,
            TzvSqlCharLenResultUnit::clruCharCount);
  EXPECT_NE(Function<TzvSqlsfCharLen>(u"CHARACTER_LENGTH(s)")->FArg1, nullptr);
  EXPECT_NE(Function<TzvSqlsfOctetLen>(u"OCTET_LENGTH(s)")->FArg1, nullptr);
  auto* coalesce = Function<TzvSqlsfCoalesce>(u"COALESCE(a, b, 3)");
  ASSERT_EQ(coalesce->ArgCount(), 3);
  EXPECT_EQ(coalesce->Arg(2)->Parent(), coalesce);
  auto* nullif = Function<TzvSqlsfNullIf>(u"NULLIF(a, 0)");
  EXPECT_TRUE(nullif->FArg1 != nullptr && nullif->FArg2 != nullptr);
  EXPECT_NE(Function<TzvSqlsfSystemRow>(u"SYSTEM_ROW#"), nullptr);
  auto* cast = Function<TzvSqlsfCast>(u"CAST(NULL AS INT)");
  // NULL as operand is stored as nil here too, in the same way as in CASE.
  EXPECT_EQ(cast->FExp, nullptr);
  EXPECT_EQ(cast->FDataType, TzvFieldType::zvtInt32);
  EXPECT_EQ(zvsqlTokenText(cast->FLocation), u"(");
  // DATE and ISODATE slots
  const auto slot = [](TzvSqlsfDate* aDate, int32_t i) { return aDate->FArgs.at(static_cast<size_t>(i)); };
  auto* d1 = Function<TzvSqlsfDate>(u"DATE(2020)");
  // One written argument gives two slots, because the default clause is added when the text has
  // none: first value, with overflow signalled.
  ASSERT_EQ(d1->ArgCount(), 2);
  EXPECT_EQ(slot(d1, 0)->ValueType, V::vtFirst);
  EXPECT_EQ(slot(d1, 0)->Overflow, O::ofSignal);
  EXPECT_EQ(slot(d1, 1)->ValueType, V::vtSimple);
  EXPECT_EQ(slot(d1, 1)->FieldType, E::edYear);
  EXPECT_EQ(slot(d1, 1)->Overflow, O::ofDefault);
  EXPECT_EQ(slot(d1, 1)->SimpleExp->Parent(), d1);
  auto* d2 = Function<TzvSqlsfDate>(u"DATE(DEFAULT LAST, 2020, 2, 29 CASCADE)");
  ASSERT_EQ(d2->ArgCount(), 4);
  EXPECT_EQ(slot(d2, 0)->ValueType, V::vtLast);
  // Once DEFAULT is written without an overflow word, the slot says ofDefault and not the ofSignal
  // of the added clause above.
  EXPECT_EQ(slot(d2, 0)->Overflow, O::ofDefault);
  // A bare number gets its field from its position: 2020 is the year, 2 the month and 29 the day.
  EXPECT_EQ(slot(d2, 2)->FieldType, E::edMonth);
  EXPECT_EQ(slot(d2, 2)->ValueType, V::vtSimple);
  EXPECT_EQ(slot(d2, 3)->FieldType, E::edDay);
  EXPECT_EQ(slot(d2, 3)->Overflow, O::ofCascade);
  auto* d3 = Function<TzvSqlsfDate>(u"DATE(DEFAULT FIRST RESTRICT OVERFLOW, NEXT YEAR, MAR MONTH SIGNAL, LAST DAY)");
  ASSERT_NE(d3, nullptr);
  EXPECT_EQ(slot(d3, 0)->ValueType, V::vtFirst);
  EXPECT_EQ(slot(d3, 0)->Overflow, O::ofRestrict);
  EXPECT_EQ(slot(d3, 1)->ValueType, V::vtNext);
  EXPECT_EQ(slot(d3, 2)->ValueType, V::vtMonthDirect);
  // A month name is stored as its number, MAR as 3, in DirectValue and with a value type of its
  // own.
  EXPECT_EQ(slot(d3, 2)->DirectValue, 3);
  EXPECT_EQ(slot(d3, 2)->Overflow, O::ofSignal);
  EXPECT_EQ(slot(d3, 3)->ValueType, V::vtLast);
  EXPECT_EQ(d3->ArgCount(), 4);
  EXPECT_NE(Raised(u"DATE(2020, 2, LAST DAY, FRIDAY)"), "(none)"); // after "DAY" no weekday follows
  auto* d4 = Function<TzvSqlsfDate>(u"DATE(CURRENT, 1 QUARTER CASCADE)");
  // A written unit overrides the position, so slot 2 becomes a quarter where a bare number would
  // be a month.
  EXPECT_EQ(slot(d4, 2)->FieldType, E::edQuarter);
  EXPECT_EQ(slot(d4, 2)->Overflow, O::ofCascade);
  auto* d5 = Function<TzvSqlsfDate>(u"DATE(EXTRACT FROM d, 2, FIRST SU ISODAYOFWEEK RESTRICT)");
  EXPECT_EQ(slot(d5, 1)->ValueType, V::vtExtractFrom);
  // FIRST SU has no comma inside but fills two slots: FIRST goes to slot 3 and the weekday to slot
  // 4.
  EXPECT_EQ(slot(d5, 3)->ValueType, V::vtFirst);
  EXPECT_EQ(slot(d5, 4)->FieldType, E::edISODOW);
  EXPECT_EQ(slot(d5, 4)->ValueType, V::vtDayDirect);
  // Weekdays count from Monday as 1, so SU is 7, and WE and TH below are 3 and 4.
  EXPECT_EQ(slot(d5, 4)->DirectValue, 7);
  EXPECT_EQ(slot(d5, 4)->Overflow, O::ofRestrict);
  EXPECT_EQ(slot(Function<TzvSqlsfDate>(u"DATE(2020, 100 DAYOFYEAR)"), 2)->FieldType, E::edDOY);
  // ISODATE
  auto* i1 = Function<TzvSqlsfISODate>(u"ISODATE(2020 ISOYEAR, 10 ISOWEEK, WE)");
  ASSERT_NE(i1, nullptr);
  EXPECT_EQ(slot(i1, 1)->FieldType, E::edISOYear);
  EXPECT_EQ(slot(i1, 2)->FieldType, E::edISOWeek);
  EXPECT_EQ(slot(i1, 3)->FieldType, E::edISODOW);
  EXPECT_EQ(slot(i1, 3)->DirectValue, 3);
  auto* i2 = Function<TzvSqlsfISODate>(u"ISODATE(2020, FEB, 2 ISOWEEKOFMONTH, TH)");
  EXPECT_EQ(slot(i2, 2)->FieldType, E::edISOMonth);
  // A month name works in ISODATE as well, but sets the ISO month field where DATE sets the
  // ordinary month.
  EXPECT_EQ(slot(i2, 2)->DirectValue, 2);
  EXPECT_EQ(slot(i2, 3)->FieldType, E::edISOWOM);
  EXPECT_EQ(slot(i2, 4)->FieldType, E::edISODOW);
  EXPECT_EQ(slot(i2, 4)->DirectValue, 4);
  auto* i3 = Function<TzvSqlsfISODate>(u"ISODATE(2020, 3 ISOMONTH, 5 ISODAYOFMONTH CASCADE)");
  EXPECT_EQ(slot(i3, 2)->FieldType, E::edISOMonth);
  EXPECT_EQ(slot(i3, 3)->FieldType, E::edISODOM);
  EXPECT_EQ(slot(i3, 3)->Overflow, O::ofCascade);
  EXPECT_EQ(slot(Function<TzvSqlsfISODate>(u"ISODATE(2020, 40 ISODAYOFYEAR)"), 2)->FieldType, E::edISODOY);
  // The second bare number means the ISO week in ISODATE; in DATE the same position is the month.
  EXPECT_EQ(slot(Function<TzvSqlsfISODate>(u"ISODATE(2020, 12)"), 2)->FieldType, E::edISOWeek);
}

TEST_F(SqlExprGrammar, TheOrderOfAlternativesIsPartOfTheLanguage) {
  // Literal and function start with the same word. What follows decides: a quoted string makes the
  // literal, a parenthesis the function. The ISODATE pair below repeats this.
  EXPECT_NE(Literal<TzvSqlDateLiteral>(u"DATE '2020-01-01'"), nullptr);
  EXPECT_NE(Function<TzvSqlsfDate>(u"DATE(2020)"), nullptr);
  EXPECT_NE(Literal<TzvSqlISODateLiteral>(u"ISODATE '2020-001'"), nullptr);
  EXPECT_NE(Function<TzvSqlsfISODate>(u"ISODATE(2020)"), nullptr);
  // value_or_null takes NULL first, so a result that starts with NULL and goes on does not parse.
  EXPECT_EQ(Raised(u"CASE WHEN c THEN NULL + 1 END"),
            "EzvBaseException: Syntax error at line 1 pos 45: ELSE, END or WHEN expected");
  // Error positions are not counted from the start of the condition text: the plus sign is
  // character 11 here and is reported as 33, and in the CASE text above character 23 is reported
  // as 45, both 22 further on.
  EXPECT_EQ(Raised(u"CAST(NULL + 1 AS INT)"), "EzvBaseException: Syntax error at line 1 pos 33: AS expected");
  // The name before "(" of a reserved function word is never a column: EXTRACT needs its own form.
  EXPECT_NE(Raised(u"EXTRACT(1)"), "(none)");
}
