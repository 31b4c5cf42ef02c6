// Value expressions and terms over the test factors: static levels, the value cache, result types and their errors,
// size and decimals, evaluation and the value arithmetic, simplification, printing, copying and streaming, and the
// hostile shapes (a very long chain, a very deep tree).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "zvsqlContext.h"
#include "zvsqlNativeComparer.h"
#include "zvsqlSQLTokenizer.h"
#include "zvsqlSimpleExpr.h"
#include "zvsqlStream.h"
#include "zvsqlTestFactors.h"
#include "zvsqlTestNodes.h"
#include "zvsdLocaleDescriptor.h"
#include "zvsqlValueArith.h"
#include "zvsdFmtBcd.h"
#include "zvsqlVarCmp.h"

namespace {

using FT = TzvFieldType;
using HSV = TzvSqlHasStaticValue;

// A statement that owns one expression.
struct TzvExprTree {
  // Root is declared before Expr, so it is initialised first and can be passed as the expression's
  // parent. Swapping the two members would hand an uninitialised pointer to the expression's
  // constructor.
  TzvExprTree() : Root(new TzvSqlTestStatement(nullptr)), Expr(new TzvSqlSimpleExpression(Root)) {
    // The parent passed to the constructor does not hang the expression in the tree; this link
    // does, and the destructor relies on it, since it frees Root alone.
    Root->Child = Expr;
  }
  ~TzvExprTree() { Root->Free(); }
  // A copy would hold the same Root, and both destructors would free it.
  TzvExprTree(const TzvExprTree&) = delete;
  TzvExprTree& operator=(const TzvExprTree&) = delete;

  TzvSqlTerm* Term(TzvSqlAddOp aOp = TzvSqlAddOp::aoPlus) { return zvxTermOf(Expr, aOp); }
  // Static and given its expression explicitly, so that tests can also fill the inner expressions
  // of paren factors, which are not the tree's own Expr. The new term has the expression as parent
  // and is then handed to it with AddTerm.
  static TzvSqlTerm* zvxTermOf(TzvSqlSimpleExpression* aExpr, TzvSqlAddOp aOp) {
    auto* t = new TzvSqlTerm(aExpr);
    t->FAddOp = aOp;
    aExpr->AddTerm(t);
    return t;
  }
  TzvSqlTestStatement* Root;
  TzvSqlSimpleExpression* Expr;
};

// Returns the factor under its concrete type, so a caller can set test fields such as Level,
// Decimals or IntervalDays in the same statement. The operator joins this factor to the one before
// it in the term.
template <class F> F* zvxPut(TzvSqlTerm* aTerm, F* aFactor, TzvSqlMulOp aOp = TzvSqlMulOp::moMul) {
  aFactor->FMulOp = aOp;
  aTerm->AddFactor(aFactor);
  return aFactor;
}

TzvSqlTestFacLit* zvxLit(TzvSqlTerm* aTerm, const TzvVariant& aValue, FT aType,
                          TzvSqlMulOp aOp = TzvSqlMulOp::moMul) {
  return zvxPut(aTerm, zvTestLit(aTerm, aValue, aType), aOp);
}

// Columns built here are all named C. Tests that check printed text or an error's operand source
// overwrite Name afterwards. Without a value the column holds a default-constructed variant, which
// is enough for tests that ask only for types, sizes or levels.
TzvSqlTestFacColumn* zvxCol(TzvSqlTerm* aTerm, FT aType, const TzvVariant& aValue = TzvVariant(),
                             TzvSqlMulOp aOp = TzvSqlMulOp::moMul) {
  return zvxPut(aTerm, zvTestCol(aTerm, u"C", aType, aValue), aOp);
}

TzvVariant zvxValue(TzvSqlSimpleExpression* aExpr, TzvSqlContext* aContext = nullptr) {
  TzvVariant v;
  aExpr->GetValue(aContext, v);
  return v;
}

// ---------------------------------------------------------------------------------------------------------------

TEST(SqlSimpleExpr, StaticLevelsOfHandBuiltTrees) {
  struct Row {
    const char* Name;
    std::vector<HSV> Parts; // each a factor: hsvYes a literal, other levels a column of that level
    bool Interval;          // the last factor is an interval literal
    HSV Expected;
  };
  // The expected level is the least static one among the parts: a literal gives way to the other
  // levels, hsvRow wins over hsvContext, and hsvGen wins over hsvContext. The last row shows that
  // an interval literal makes the expression hsvNo although it is a literal.
  const std::vector<Row> rows = {
      {"literals only", {HSV::hsvYes, HSV::hsvYes}, false, HSV::hsvYes},
      {"a column", {HSV::hsvYes, HSV::hsvNo}, false, HSV::hsvNo},
      {"context and row", {HSV::hsvContext, HSV::hsvRow, HSV::hsvYes}, false, HSV::hsvRow},
      {"generation", {HSV::hsvGen, HSV::hsvContext}, false, HSV::hsvGen},
      {"interval literal", {HSV::hsvYes}, true, HSV::hsvNo},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    TzvExprTree tree;
    for (HSV level : row.Parts) {
      // A new term for each part, so the levels are merged across terms of the expression and not
      // across factors of one term.
      TzvSqlTerm* t = tree.Term();
      if (level == HSV::hsvYes)
        zvxLit(t, TzvVariant(int32_t(1)), FT::zvtInt32);
      else
        zvxCol(t, FT::zvtInt32)->Level = level;
    }
    // Added as a last term of its own, after the parts, with an empty variant because only its
    // type matters here.
    if (row.Interval) zvxLit(tree.Term(), TzvVariant(), FT::zvtInterval);
    EXPECT_EQ(tree.Expr->HasStaticValue(nullptr), row.Expected);
  }
  // A composite with no parts is constant.
  TzvExprTree empty;
  EXPECT_EQ(empty.Expr->HasStaticValue(nullptr), HSV::hsvYes);
  // A node asked again while it computes its level answers hsvNo: the paren factor's inner expression contains the
  // paren itself through a column whose level is taken from the outer expression.
  struct TzvSelfAsking : TzvSqlTestFacColumn {
    using TzvSqlTestFacColumn::TzvSqlTestFacColumn;
    // Closes the loop: the outer expression asks this column, which asks the outer expression
    // again while that one is still computing. The inner question must come back with hsvNo, which
    // is then stored as the column's own level, or the two would recurse without end.
    void CheckIfStatic(TzvSqlContext* aContext) override { senHasStaticValue = Outer->HasStaticValue(aContext); }
    TzvSqlSimpleExpression* Outer = nullptr;
  };
  TzvExprTree loop;
  auto* self = new TzvSelfAsking(loop.Term());
  // Must be set before the first HasStaticValue call, because CheckIfStatic dereferences Outer.
  self->Outer = loop.Expr;
  loop.Expr->Term(0)->AddFactor(self);
  EXPECT_EQ(loop.Expr->HasStaticValue(nullptr), HSV::hsvNo);
  EXPECT_EQ(self->HasStaticValue(nullptr), HSV::hsvNo);
}

TEST(SqlSimpleExpr, ValueCacheKeepsOnlyConstantAndContextValues) {
  TzvSqlContext c1(nullptr, 0, nullptr), c2(nullptr, 0, nullptr);
  // A constant sub-expression is evaluated once, whatever the context.
  TzvExprTree constant;
  // Both literals go into one term, so the value is 6 * 7 = 42. The product of two Int32 values is
  // an Int64, hence the int64_t in the expectation.
  TzvSqlTestFacLit* lit = zvxLit(constant.Term(), TzvVariant(int32_t(6)), FT::zvtInt32);
  zvxLit(constant.Expr->Term(0), TzvVariant(int32_t(7)), FT::zvtInt32);
  // The contexts alternate c1, c2, c1. The value computed for c1 must also serve c2, which the
  // single evaluation counted below proves.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(zvxValue(constant.Expr, i == 1 ? &c2 : &c1), TzvVariant(int64_t(42)));
  EXPECT_EQ(lit->Evaluations, 1);

  // A context-level value is kept for its context only.
  TzvExprTree ctx;
  // A single operand passes through without arithmetic, so the value stays an Int32 instead of
  // widening to Int64.
  TzvSqlTestFacColumn* col = zvxCol(ctx.Term(), FT::zvtInt32, TzvVariant(int32_t(1)));
  col->Level = HSV::hsvContext;
  EXPECT_EQ(zvxValue(ctx.Expr, &c1), TzvVariant(int32_t(1)));
  // Changing the column behind the cache tells a cached answer from a fresh one: c1 must still see
  // 1, while c2 has to evaluate and sees 2. That makes two evaluations for three reads.
  col->Value = TzvVariant(int32_t(2));
  EXPECT_EQ(zvxValue(ctx.Expr, &c1), TzvVariant(int32_t(1))); // cached for c1
  EXPECT_EQ(zvxValue(ctx.Expr, &c2), TzvVariant(int32_t(2))); // never the value of another context
  EXPECT_EQ(col->Evaluations, 2);
  TzvVariant v;
  // Asking without a context must not return a value that was computed for c1 or c2.
  EXPECT_FALSE(ctx.Expr->IsValueCached(nullptr, v));

  // Row and generation levels are never served from the cache, even with unchanged stamps.
  for (HSV level : {HSV::hsvRow, HSV::hsvGen, HSV::hsvNo}) {
    TzvExprTree row;
    TzvSqlTestFacColumn* r = zvxCol(row.Term(), FT::zvtInt32, TzvVariant(int32_t(5)));
    r->Level = level;
    zvxValue(row.Expr, &c1);
    // Plants a wrong value, 99, on purpose. If the cache were consulted for these levels, the next
    // read would return 99 instead of 5.
    row.Expr->SetCachedValue(&c1, TzvVariant(int32_t(99)));
    EXPECT_FALSE(row.Expr->IsValueCached(&c1, v));
    // The check above ran with the stamps unchanged; now the generation and the record count both
    // move on, and the value must again come from the column. With the first read this makes two
    // evaluations.
    c1.IncGeneration();
    ++c1.RecordsRead;
    EXPECT_EQ(zvxValue(row.Expr, &c1), TzvVariant(int32_t(5)));
    EXPECT_EQ(r->Evaluations, 2);
  }
  // Tri-state form.
  TzvExprTree tri;
  zvxLit(tri.Term(), TzvVariant(true), FT::zvtBoolean);
  tri.Expr->SetCachedValue(nullptr, TzvSqlTriStateBool::tsbUnknown);
  // Starts at a value other than the one stored, so the comparison below shows that IsValueCached
  // really wrote its output.
  TzvSqlTriStateBool t = TzvSqlTriStateBool::tsbTrue;
  EXPECT_TRUE(tri.Expr->IsValueCached(nullptr, t));
  EXPECT_EQ(t, TzvSqlTriStateBool::tsbUnknown);
}

// The type of "A op B" over two columns; the raised text when the check fails.
TzvString zvxBinaryType(FT aA, char aOp, FT aB, FT& aType) {
  TzvExprTree tree;
  TzvSqlTerm* first = tree.Term();
  zvxCol(first, aA);
  if (aOp == '*' || aOp == '/')
    zvxCol(first, aB, TzvVariant(), aOp == '*' ? TzvSqlMulOp::moMul : TzvSqlMulOp::moDiv);
  else {
    TzvSqlTerm* second =
        tree.Term(aOp == '+' ? TzvSqlAddOp::aoPlus : (aOp == '-' ? TzvSqlAddOp::aoMinus : TzvSqlAddOp::aoConcat));
    // An interval on the right has to be a literal, since an interval column is refused there. The
    // first operand is a column in every case, which suits the row with the interval on the left
    // because that one must fail anyway.
    if (aB == FT::zvtInterval)
      zvxLit(second, TzvVariant(), FT::zvtInterval);
    else
      zvxCol(second, aB);
  }
  return zvSqlRaised([&] { aType = tree.Expr->GetType(nullptr); });
}

TEST(SqlSimpleExpr, ResultTypesAndMismatches) {
  struct Row {
    FT A;
    char Op;
    FT B;
    FT Expected; // zvtGuid marks a mismatch
  };
  // Works as a marker because no row has zvtGuid as a real result type.
  constexpr FT Mismatch = FT::zvtGuid;
  // Integer operands widen to Int64, and Single with Double gives Extended while Double with
  // Double stays Double. Date minus date is a number of days, but date plus date has no meaning.
  // An interval may stand only on the right of a date, and a BLOB joins only with another BLOB and
  // only through '|'.
  const std::vector<Row> rows = {
      {FT::zvtInt32, '*', FT::zvtInt32, FT::zvtInt64},
      {FT::zvtInt32, '+', FT::zvtInt32, FT::zvtInt64},
      {FT::zvtSingle, '+', FT::zvtDouble, FT::zvtExtended},
      {FT::zvtDouble, '/', FT::zvtDouble, FT::zvtDouble},
      {FT::zvtInt32, '+', FT::zvtCurrency, FT::zvtCurrency},
      {FT::zvtBCD, '*', FT::zvtInt16, FT::zvtBCD},
      {FT::zvtDate, '-', FT::zvtDate, FT::zvtDouble},
      {FT::zvtDate, '+', FT::zvtInterval, FT::zvtDate},
      {FT::zvtDateTime, '-', FT::zvtInterval, FT::zvtDateTime},
      {FT::zvtDate, '+', FT::zvtDate, Mismatch},
      {FT::zvtDate, '+', FT::zvtInt32, Mismatch},
      {FT::zvtInterval, '+', FT::zvtDate, Mismatch},
      {FT::zvtChar, '|', FT::zvtWideChar, FT::zvtWideString},
      {FT::zvtBlobMemo, '|', FT::zvtWideChar, FT::zvtWideString},
      {FT::zvtShortString, '+', FT::zvtNullString, FT::zvtNullString},
      {FT::zvtBlob, '|', FT::zvtBlob, FT::zvtBlob},
      {FT::zvtBlob, '|', FT::zvtShortString, Mismatch},
      {FT::zvtShortString, '|', FT::zvtBlob, Mismatch},
      {FT::zvtBlob, '|', FT::zvtBlobMemo, Mismatch},
      {FT::zvtBlob, '+', FT::zvtBlob, Mismatch},
      {FT::zvtShortString, '*', FT::zvtInt32, Mismatch},
      {FT::zvtInt32, '*', FT::zvtShortString, Mismatch},
      {FT::zvtInt32, '|', FT::zvtInt32, Mismatch},
      {FT::zvtBoolean, '-', FT::zvtInt32, Mismatch},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << int(row.A) << row.Op << int(row.B));
    // Preset to the marker, so a type that was not assigned cannot pass for an expected one.
    FT type = FT::zvtGuid;
    const TzvString raised = zvxBinaryType(row.A, row.Op, row.B, type);
    // rfind with position 0 tests whether the text starts with the prefix. The rest of the message
    // depends on the expression and is left unchecked here.
    if (row.Expected == Mismatch)
      EXPECT_EQ(raised.rfind(u"EzvInternalSQLException: Error in statement: Operator/operand mismatch ", 0), 0u)
          << zvStringToUtf8(raised);
    else {
      EXPECT_EQ(raised, u"");
      EXPECT_EQ(type, row.Expected);
    }
  }
  // An interval operand must be an interval literal.
  TzvExprTree tree;
  zvxCol(tree.Term(), FT::zvtDate);
  zvxCol(tree.Term(TzvSqlAddOp::aoPlus), FT::zvtInterval);
  EXPECT_NE(zvSqlRaised([&] { tree.Expr->GetType(nullptr); }), u"");
}

TEST(SqlSimpleExpr, MismatchTextsNameTheOperatorAndTheExpression) {
  // The operator tokens come from tokenized text so that the location is the real one.
  const std::u16string text = u"D +\n  D";
  TzvSQLTokenizer tokenizer;
  // Declared before the tree, so the token list is destroyed after the term that refers to one of
  // its tokens.
  std::unique_ptr<TTokenList> tokens;
  ASSERT_TRUE(tokenizer.Tokenize(text.data(), text.size(), false, false, tokens));
  TzvExprTree tree;
  zvxCol(tree.Term(), FT::zvtDate)->Name = u"D";
  TzvSqlTerm* second = tree.Term(TzvSqlAddOp::aoPlus);
  second->FAddOpTok = tokens->TokenPtr(1);
  zvxCol(second, FT::zvtDate)->Name = u"D";
  EXPECT_EQ(zvSqlRaised([&] { tree.Expr->GetType(nullptr); }),
            u"EzvInternalSQLException: Error in statement: Operator/operand mismatch  at line 1, pos 3 [D + D]");

  // Incompatible locales.
  TzvLocaleDescriptor us(nullptr), de(nullptr);
  us.SetLocale(1033);
  de.SetLocale(1031);
  TzvExprTree concat;
  zvxCol(concat.Term(), FT::zvtWideString)->Locale = &us;
  zvxCol(concat.Term(TzvSqlAddOp::aoConcat), FT::zvtWideString)->Locale = &de;
  // The same conflict is reported in two ways: the type check gives a general text, while asking
  // for the locale names the whole expression.
  EXPECT_EQ(zvSqlRaised([&] { concat.Expr->GetType(nullptr); }),
            u"EzvInternalSQLException: Incompatible locale information in concatenation");
  EXPECT_EQ(zvSqlRaised([&] { concat.Expr->GetLocaleDesc(nullptr); }),
            u"EzvInternalSQLException: Incompatible locales in expression: C || C");
}

TEST(SqlSimpleExpr, SizeAndDecimals) {
  // Packed decimals: * adds decimals capped at 4, / sets 4.
  TzvExprTree mul;
  TzvSqlTerm* t = mul.Term();
  // 2 + 1 gives 3 decimals. The third factor adds 3 more, which would make 6, and the cap brings
  // that down to 4.
  zvxCol(t, FT::zvtBCD)->Decimals = 2;
  zvxCol(t, FT::zvtBCD)->Decimals = 1;
  EXPECT_EQ(mul.Expr->GetDecimals(nullptr), 3);
  zvxCol(t, FT::zvtBCD)->Decimals = 3;
  EXPECT_EQ(mul.Expr->GetDecimals(nullptr), 4);
  TzvExprTree div;
  TzvSqlTerm* d = div.Term();
  // The larger of 10 and 18 is 18, but a division has 4 decimals, so 20 - 4 = 16 is the limit that
  // applies.
  zvxCol(d, FT::zvtBCD)->Size = 10;
  zvxCol(d, FT::zvtBCD, TzvVariant(), TzvSqlMulOp::moDiv)->Size = 18;
  EXPECT_EQ(div.Expr->GetDecimals(nullptr), 4);
  EXPECT_EQ(div.Expr->GetSize(nullptr), 16); // the largest size, capped at 20 - 4 decimals
  TzvExprTree mixed;
  TzvSqlTerm* mx = mixed.Term();
  zvxCol(mx, FT::zvtFmtBCD)->Size = 8;
  // The column's own size of 4 is ignored: an integer counts as 20 in a packed decimal expression,
  // which exceeds the 8 of the other factor.
  zvxCol(mx, FT::zvtInt32)->Size = 4; // counts 20
  EXPECT_EQ(mixed.Expr->GetSize(nullptr), 20);

  // Character decimals become 0 once any term has 0.
  TzvExprTree chars;
  // For concatenated text the sizes add up, 5 + 7 = 12, while the decimals take the larger value,
  // 7.
  auto* a = zvxCol(chars.Term(), FT::zvtShortString);
  a->Decimals = 5;
  a->Size = 5;
  auto* b = zvxCol(chars.Term(TzvSqlAddOp::aoConcat), FT::zvtShortString);
  b->Decimals = 7;
  b->Size = 7;
  EXPECT_EQ(chars.Expr->GetDecimals(nullptr), 7);
  EXPECT_EQ(chars.Expr->GetSize(nullptr), 12);
  // This column leaves Decimals alone, and that brings the result to 0 instead of keeping the
  // maximum of 7. Unbind is called before asking again, because the expression has already
  // answered for its first two terms.
  zvxCol(chars.Term(TzvSqlAddOp::aoConcat), FT::zvtShortString)->Size = 3;
  chars.Expr->Unbind();
  EXPECT_EQ(chars.Expr->GetDecimals(nullptr), 0);
}

TEST(SqlSimpleExpr, EvaluationQuotientsDivisionByZeroAndNulls) {
  struct Row {
    TzvVariant A, B;
    FT TA, TB;
    TzvVariant Expected;
  };
  // Integer division truncates towards zero, so -7 / 2 is -3 and not -4. A double operand gives a
  // real quotient. Currency counts ten-thousandths: 70000 is 7.0000, and divided by 4 it gives
  // 1.7500, which is 17500.
  const std::vector<Row> rows = {
      {TzvVariant(int32_t(7)), TzvVariant(int32_t(2)), FT::zvtInt32, FT::zvtInt32, TzvVariant(int64_t(3))},
      {TzvVariant(int32_t(-7)), TzvVariant(int32_t(2)), FT::zvtInt32, FT::zvtInt32, TzvVariant(int64_t(-3))},
      {TzvVariant(7.0), TzvVariant(int32_t(2)), FT::zvtDouble, FT::zvtInt32, TzvVariant(3.5)},
      {TzvVariant(int16_t(7)), TzvVariant(uint8_t(2)), FT::zvtInt16, FT::zvtByte, TzvVariant(int64_t(3))},
      {TzvVariant::Currency(70000), TzvVariant(int32_t(4)), FT::zvtCurrency, FT::zvtInt32,
       TzvVariant::Currency(17500)},
  };
  for (const Row& row : rows) {
    TzvExprTree tree;
    TzvSqlTerm* t = tree.Term();
    zvxLit(t, row.A, row.TA);
    zvxLit(t, row.B, row.TB, TzvSqlMulOp::moDiv);
    const TzvVariant v = zvxValue(tree.Expr);
    EXPECT_EQ(v, row.Expected) << zvStringToUtf8(v.ToString());
  }
  // An integer, a floating and a currency zero must give the same error. The divisor is a column
  // named Z because the message quotes the source of the operand that was zero.
  for (const TzvVariant& zero : {TzvVariant(int32_t(0)), TzvVariant(0.0), TzvVariant::Currency(0)}) {
    TzvExprTree tree;
    TzvSqlTerm* t = tree.Term();
    zvxLit(t, TzvVariant(int32_t(5)), FT::zvtInt32);
    zvxCol(t, FT::zvtInt32, zero, TzvSqlMulOp::moDiv)->Name = u"Z";
    EXPECT_EQ(zvSqlRaised([&] { zvxValue(tree.Expr); }),
              u"EzvInternalSQLException: Division by 0.\rOperand source: Z");
  }
  // A Null stops the later operands of a term and of an expression.
  TzvExprTree nulls;
  TzvSqlTerm* t = nulls.Term();
  zvxCol(t, FT::zvtInt32, TzvVariant(int32_t(2)));
  zvxCol(t, FT::zvtInt32, TzvVariant::Null());
  // Placed after the Null in the same term, while laterTerm sits in the next term. Their counters
  // must both stay at 0, which shows that operands are evaluated from left to right and that
  // evaluation stops at the first Null.
  TzvSqlTestFacColumn* later = zvxCol(t, FT::zvtInt32, TzvVariant(int32_t(3)));
  TzvSqlTestFacColumn* laterTerm = zvxCol(nulls.Term(TzvSqlAddOp::aoPlus), FT::zvtInt32, TzvVariant(int32_t(1)));
  EXPECT_TRUE(zvxValue(nulls.Expr).IsNull());
  EXPECT_EQ(later->Evaluations, 0);
  EXPECT_EQ(laterTerm->Evaluations, 0);
}

TEST(SqlSimpleExpr, DatesIntervalsAndBlobs) {
  // Date + interval and date - interval through the literal's interval operations; date - date in days.
  TzvExprTree plus;
  zvxLit(plus.Term(), TzvVariant::Date(45000.0), FT::zvtDate);
  // The literal's variant stays empty: the length of the interval comes from IntervalDays, so
  // 45000 + 1.5 days is 45001.5 and still a date.
  zvxLit(plus.Term(TzvSqlAddOp::aoPlus), TzvVariant(), FT::zvtInterval)->IntervalDays = 1.5;
  EXPECT_EQ(zvxValue(plus.Expr), TzvVariant::Date(45001.5));
  TzvExprTree minus;
  zvxLit(minus.Term(), TzvVariant::Date(45000.0), FT::zvtDate);
  zvxLit(minus.Term(TzvSqlAddOp::aoMinus), TzvVariant(), FT::zvtInterval)->IntervalDays = 2;
  EXPECT_EQ(zvxValue(minus.Expr), TzvVariant::Date(44998.0));
  TzvExprTree days;
  // Subtracting two dates leaves a plain double, 10.25 days, and not a date.
  zvxLit(days.Term(), TzvVariant::Date(45010.25), FT::zvtDate);
  zvxLit(days.Term(TzvSqlAddOp::aoMinus), TzvVariant::Date(45000.0), FT::zvtDate);
  EXPECT_EQ(zvxValue(days.Expr), TzvVariant(10.25));

  // BLOB concatenation of bytes; text operands as 1252 bytes.
  TzvExprTree blob;
  // The zero byte in the middle shows that the bytes are joined by length and not up to a
  // terminator.
  zvxCol(blob.Term(), FT::zvtBlob, TzvVariant(TzvBytes{1, 0, 2}));
  zvxCol(blob.Term(TzvSqlAddOp::aoConcat), FT::zvtBlob, TzvVariant(TzvBytes{3}));
  EXPECT_EQ(zvxValue(blob.Expr), TzvVariant(TzvBytes{1, 0, 2, 3}));
  // Called directly because an expression that mixes a BLOB with text already fails the type
  // check. The accented letter becomes the single byte 0xE9.
  EXPECT_EQ(zvSqlConcatBlobValues(TzvVariant(TzvBytes{9}), TzvVariant(u"\u00e9A")), TzvVariant(TzvBytes{9, 0xE9, 'A'}));
  // Text concatenation.
  TzvExprTree text;
  zvxLit(text.Term(), TzvVariant(u"ab"), FT::zvtWideString);
  zvxLit(text.Term(TzvSqlAddOp::aoConcat), TzvVariant(u"cd"), FT::zvtWideString);
  EXPECT_EQ(zvxValue(text.Expr), TzvVariant(u"abcd"));
}

TEST(SqlSimpleExpr, ArithmeticTableAndOverflow) {
  using Op = TzvSqlArithOp;
  struct Row {
    TzvVariant A;
    Op O;
    TzvVariant B;
    TzvVariant Expected;
  };
  // Integers compute in Int64, so 4000000000 - 1 does not wrap. Currency products are scaled back:
  // 15000 * 15000 / 10000 = 22500, which is 1.5 * 1.5 = 2.25. One divided by three keeps four
  // places, 3333. Currency with a double becomes a double, and text is converted when the other
  // side is a number but joined when both sides are text.
  const std::vector<Row> rows = {
      {TzvVariant(int32_t(6)), Op::aoMul, TzvVariant(int32_t(7)), TzvVariant(int64_t(42))},
      {TzvVariant(uint32_t(4000000000u)), Op::aoAdd, TzvVariant(int8_t(-1)), TzvVariant(int64_t(3999999999))},
      {TzvVariant(int32_t(1)), Op::aoSub, TzvVariant(2.5), TzvVariant(-1.5)},
      {TzvVariant(float(1.5)), Op::aoAdd, TzvVariant(float(1.0)), TzvVariant(2.5)},
      {TzvVariant::Currency(15000), Op::aoMul, TzvVariant(int32_t(3)), TzvVariant::Currency(45000)},
      {TzvVariant::Currency(15000), Op::aoMul, TzvVariant::Currency(15000), TzvVariant::Currency(22500)},
      {TzvVariant::Currency(10000), Op::aoDiv, TzvVariant::Currency(30000), TzvVariant::Currency(3333)},
      {TzvVariant(int32_t(1)), Op::aoAdd, TzvVariant::Currency(5000), TzvVariant::Currency(15000)},
      {TzvVariant::Currency(10000), Op::aoAdd, TzvVariant(0.5), TzvVariant(1.5)},
      {TzvVariant::Date(10.0), Op::aoAdd, TzvVariant(int32_t(1)), TzvVariant::Date(11.0)},
      {TzvVariant(u"1.5"), Op::aoAdd, TzvVariant(int32_t(1)), TzvVariant(2.5)},
      {TzvVariant(u"a"), Op::aoAdd, TzvVariant(u"b"), TzvVariant(u"ab")},
  };
  for (const Row& row : rows) {
    // zvSqlArith overwrites its left operand with the result, so it works on a copy and row.A
    // stays intact for the failure message.
    TzvVariant v = row.A;
    EXPECT_EQ(zvSqlArith(row.O, v, row.B), TzvSqlArithStatus::asOk);
    EXPECT_EQ(v, row.Expected) << zvStringToUtf8(row.A.ToString()) << " op " << int(row.O) << " " << zvStringToUtf8(v.ToString());
  }
  TzvVariant bcd;
  TzvVariant a = TzvVariant(int32_t(2));
  zvFmtBcdToVariant(_DoubleToBcd1(1.25), bcd);
  // The packed decimal is on the right, yet the integer on the left has to change its type to hold
  // the result. 2 * 1.25 equals 2.5, and 1 is the comparison's answer for equal values.
  EXPECT_EQ(zvSqlArith(Op::aoMul, a, bcd), TzvSqlArithStatus::asOk);
  EXPECT_EQ(a.VarType(), zvVarFmtBcd);
  EXPECT_EQ(zvVarCmp(a, TzvVariant(2.5), 0, 0), 1);

  // Overflow raises, never wraps.
  TzvExprTree big;
  // The largest Int64 plus 1 is the smallest case that no longer fits. The message prints the
  // expression with its literals.
  zvxLit(big.Term(), TzvVariant(int64_t(INT64_MAX)), FT::zvtInt64);
  zvxLit(big.Term(TzvSqlAddOp::aoPlus), TzvVariant(int32_t(1)), FT::zvtInt32);
  EXPECT_EQ(zvSqlRaised([&] { zvxValue(big.Expr); }),
            u"EzvInternalSQLException: Error in statement: Integer overflow [9223372036854775807 + 1]");
  TzvExprTree money;
  TzvSqlTerm* m = money.Term();
  // Half of the Int64 range times 3 is about one and a half times the maximum, so the scaled
  // product cannot be held.
  zvxLit(m, TzvVariant::Currency(INT64_MAX / 2), FT::zvtCurrency);
  zvxLit(m, TzvVariant(int32_t(3)), FT::zvtInt32);
  EXPECT_NE(zvSqlRaised([&] { zvxValue(money.Expr); }).find(u"Currency overflow"), TzvString::npos);
  // The one integer quotient that overflows: the negated minimum is 2^63, one above the largest
  // Int64. In C++ the plain division is undefined, so the case has to be caught before dividing.
  // The arithmetic function reports it as a status and does not raise.
  TzvVariant minv(int64_t(INT64_MIN));
  EXPECT_EQ(zvSqlArith(Op::aoDiv, minv, TzvVariant(int32_t(-1))), TzvSqlArithStatus::asIntegerOverflow);
}

TEST(SqlSimpleExpr, SimplifyFlattensParenthesisedValues) {
  TzvExprTree tree;
  TzvSqlTerm* t = tree.Term();
  zvxLit(t, TzvVariant(int32_t(2)), FT::zvtInt32);
  // (x) under / with a minus sign, and (a = b).
  auto* paren = zvxPut(t, new TzvSqlTestFacParen(t), TzvSqlMulOp::moDiv);
  // The minus belongs to the paren and not to the X inside it. Flattening must carry it over to X
  // together with the division operator.
  paren->FUnaryMinus = true;
  paren->Inner = new TzvSqlSimpleExpression(paren);
  zvxCol(TzvExprTree::zvxTermOf(paren->Inner, TzvSqlAddOp::aoPlus), FT::zvtInt32, TzvVariant(int32_t(1)))->Name =
      u"X";
  TzvSqlTerm* t2 = tree.Term(TzvSqlAddOp::aoPlus);
  auto* cmp = zvxPut(t2, new TzvSqlTestFacParen(t2));
  // Marks this paren as a comparison of Inner with Right. It has no single value to lift out, so
  // Simplify must leave it in place.
  cmp->Comparison = true;
  cmp->Inner = new TzvSqlSimpleExpression(cmp);
  zvxCol(TzvExprTree::zvxTermOf(cmp->Inner, TzvSqlAddOp::aoPlus), FT::zvtInt32)->Name = u"A";
  cmp->Right = new TzvSqlSimpleExpression(cmp);
  zvxCol(TzvExprTree::zvxTermOf(cmp->Right, TzvSqlAddOp::aoPlus), FT::zvtInt32)->Name = u"B";
  EXPECT_EQ(tree.Expr->ToString(), u" 2 / - ( X) + ( A = B)");
  // True means that something changed. The second call below returns false, which shows that the
  // result is stable and that callers can loop on the return value.
  EXPECT_TRUE(tree.Expr->Simplify(nullptr));
  EXPECT_EQ(tree.Expr->ToString(), u" 2 / - X + ( A = B)");
  EXPECT_EQ(tree.Expr->Term(0)->Factor(1)->FMulOp, TzvSqlMulOp::moDiv);
  EXPECT_FALSE(tree.Expr->Simplify(nullptr));
  // -(-x) gives x.
  TzvExprTree twice;
  TzvSqlTerm* w = twice.Term();
  auto* p = zvxPut(w, new TzvSqlTestFacParen(w));
  p->FUnaryMinus = true;
  p->Inner = new TzvSqlSimpleExpression(p);
  zvxCol(TzvExprTree::zvxTermOf(p->Inner, TzvSqlAddOp::aoPlus), FT::zvtInt32)->FUnaryMinus = true;
  // Repeats until nothing changes, so the test does not depend on how many passes are needed. The
  // two minus signs cancel when the inner column replaces the paren.
  while (twice.Expr->Simplify(nullptr)) {
  }
  EXPECT_EQ(twice.Expr->ToString(), u" C");
}

TEST(SqlSimpleExpr, PrintCopyCompareTraverseAndStream) {
  TzvExprTree tree;
  TzvSqlTerm* t = tree.Term();
  zvxCol(t, FT::zvtInt32)->Name = u"A";
  zvxLit(t, TzvVariant(int32_t(2)), FT::zvtInt32);
  zvxCol(tree.Term(TzvSqlAddOp::aoMinus), FT::zvtInt32)->Name = u"B";
  TzvSqlTerm* t3 = tree.Term(TzvSqlAddOp::aoConcat);
  zvxCol(t3, FT::zvtInt32)->Name = u"C";
  zvxLit(t3, TzvVariant(int32_t(3)), FT::zvtInt32, TzvSqlMulOp::moDiv)->FUnaryMinus = true;
  // The operator of the first term and of the first factor in a term is not printed. A unary minus
  // stands between the operator and its operand.
  EXPECT_EQ(tree.Expr->ToString(), u" A * 2 - B || C / - 3");
  EXPECT_EQ(tree.Expr->GetTitle(false), u"EXPR");

  // The clone gets Root as parent but is not linked as its child, so freeing the tree would not
  // reach it and it has to be freed by hand below.
  auto* copy = static_cast<TzvSqlSimpleExpression*>(tree.Expr->Clone(tree.Root));
  EXPECT_TRUE(copy->Equals(tree.Expr));
  EXPECT_EQ(copy->ToString(), tree.Expr->ToString());
  // Changes nothing but one joining operator, which must be enough for Equals to report a
  // difference.
  copy->Term(1)->FAddOp = TzvSqlAddOp::aoPlus;
  EXPECT_FALSE(copy->Equals(tree.Expr));
  copy->Free();

  int visited = 0;
  tree.Expr->Traverse([&](TzvSqlNode*, void*) { ++visited; }, nullptr, true);
  // One expression, three terms and five factors: A, 2, B, C and 3. The root statement is not
  // counted because the walk starts at the expression.
  EXPECT_EQ(visited, 1 + 3 + 5);

  // The stream: the expression's term count, each term's operator and factors, each factor's base data.
  const TzvBytes bytes = zvSqlWriteBytes(*tree.Root);
  // The reader returns a separate tree that the caller must free. Writing it again and comparing
  // the bytes also covers streamed data that Equals might not compare.
  TzvSqlNode* read = zvSqlReadBytes(bytes);
  EXPECT_TRUE(read->Equals(tree.Root));
  EXPECT_EQ(zvSqlWriteBytes(*read), bytes);
  read->Free();

  // A single term's title is the term's.
  TzvExprTree single;
  zvxCol(single.Term(), FT::zvtInt32)->Name = u"A";
  EXPECT_EQ(single.Expr->GetTitle(false), u"A");
  // Assign from another class.
  TzvSqlTerm* other = single.Expr->Term(0);
  EXPECT_NE(zvSqlRaised([&] { single.Expr->Assign(*other); }), u"");
}

TEST(SqlSimpleExpr, TermAndFactorStreamBytes) {
  // A term joined by "-" holding a negated column under "/": the term's operator and factor count, then the
  // factor's envelope and its base data (Int32 FMulOp, one-byte FUnaryMinus) before the kind's own data.
  TzvExprTree tree;
  // An empty first term, so that the one under test is a second term joined by a minus sign. Only
  // that second term is written and compared.
  tree.Term();
  TzvSqlTerm* t = tree.Term(TzvSqlAddOp::aoMinus);
  TzvSqlTestFacColumn* c = zvxCol(t, FT::zvtInt32, TzvVariant(), TzvSqlMulOp::moDiv);
  c->Name = u"X";
  c->FUnaryMinus = true;
  // A length byte followed by the characters without a terminator, which limits a name to 255
  // characters.
  auto pstring = [](TzvBytes& aOut, const char* aText) {
    aOut.push_back(uint8_t(std::strlen(aText)));
    aOut.insert(aOut.end(), aText, aText + std::strlen(aText));
  };
  // Low byte first: the value 1 becomes 1, 0, 0, 0. The cast to unsigned keeps the shift well
  // defined for negative values.
  auto int32 = [](TzvBytes& aOut, int32_t aValue) {
    for (int i = 0; i < 4; ++i)
      aOut.push_back(uint8_t(uint32_t(aValue) >> (8 * i)));
  };
  // A node starts with this byte, an Int32 and its class name. The factor nested in the term
  // repeats the same three parts before its own data.
  TzvBytes expected{0xFF};
  int32(expected, 1);
  pstring(expected, "TzvSqlTerm");
  int32(expected, 1); // aoMinus
  int32(expected, 1); // one factor
  expected.push_back(0xFF);
  int32(expected, 1);
  pstring(expected, "TzvSqlTestFacColumn");
  int32(expected, 1);       // moDiv
  expected.push_back(1);    // negated
  // The length counts characters and not bytes: the single X follows as two bytes, low byte first.
  // The column type closes the factor's data.
  int32(expected, 1);       // the name's length
  expected.push_back('X');
  expected.push_back(0);
  int32(expected, int32_t(FT::zvtInt32));
  EXPECT_EQ(zvSqlWriteBytes(*t), expected);
}

TEST(SqlSimpleExpr, SingleOperandAnyPartAndAggregateQuestions) {
  TzvExprTree single;
  zvxLit(single.Term(), TzvVariant(int32_t(1)), FT::zvtInt32);
  EXPECT_TRUE(single.Expr->IsLiteral());
  EXPECT_FALSE(single.Expr->HasFieldRef());
  // Goes into the same term, so the expression is now 1 * Null. It contains a Null literal but is
  // not one itself, and IsNull has to evaluate it to find out.
  zvxLit(single.Expr->Term(0), TzvVariant::Null(), FT::zvtInt32);
  EXPECT_FALSE(single.Expr->IsLiteral()); // two factors: no single operand
  EXPECT_FALSE(single.Expr->IsNullLiteral());
  EXPECT_TRUE(single.Expr->IsNull(nullptr)); // any part, evaluated

  TzvExprTree agg;
  zvxCol(agg.Term(), FT::zvtInt32)->Aggregate = true;
  zvxCol(agg.Term(TzvSqlAddOp::aoPlus), FT::zvtInt32)->Aggregate = true;
  EXPECT_TRUE(agg.Expr->IsAggregate(true));
  EXPECT_TRUE(agg.Expr->HasFieldRef());
  // One plain column among aggregates separates the two questions: IsAggregate needs all the parts
  // to be aggregates, while IsAggregateExpression is satisfied by one.
  zvxCol(agg.Term(TzvSqlAddOp::aoPlus), FT::zvtInt32);
  EXPECT_FALSE(agg.Expr->IsAggregate(true));
  EXPECT_TRUE(agg.Expr->IsAggregateExpression(true));
  EXPECT_TRUE(agg.Expr->IsDeterministic(nullptr, true));
  EXPECT_FALSE(agg.Expr->IsColumnRefExpr());
}

TEST(SqlSimpleExpr, ExpressionListStreamTakesOnlyExpressions) {
  TzvSqlTestStatement* root = new TzvSqlTestStatement(nullptr);
  auto* list = new TzvSqlSimpleExpressionList(root);
  root->Child = list;
  auto* e = new TzvSqlSimpleExpression(list);
  zvxLit(TzvExprTree::zvxTermOf(e, TzvSqlAddOp::aoPlus), TzvVariant(int32_t(4)), FT::zvtInt32);
  list->Add(e);
  TzvSqlNode* read = zvSqlReadBytes(zvSqlWriteBytes(*root));
  EXPECT_TRUE(read->Equals(root));
  read->Free();
  EXPECT_EQ(list->HasStaticValue(nullptr), HSV::hsvYes);
  // Values are compared across types, so 4.0 matches the integer 4. In the next check the flag is
  // true, and text with blanks around the number matches as well.
  EXPECT_TRUE(list->ContainsValue(nullptr, TzvVariant(4.0), false));
  EXPECT_TRUE(list->ContainsValue(nullptr, TzvVariant(u" 4\t"), true));
  EXPECT_FALSE(list->ContainsValue(nullptr, TzvVariant(int32_t(5)), false));
  // A list holding a term instead of an expression is refused by the reader.
  list->Add(new TzvSqlTerm(list));
  EXPECT_NE(zvSqlRaised([&] { zvSqlReadBytes(zvSqlWriteBytes(*root)); }).find(u"Invalid node stream"),
            TzvString::npos);
  root->Free();
}

TEST(SqlSimpleExpr, CompareFlagsNode) {
  TzvSqlTestStatement* root = new TzvSqlTestStatement(nullptr);
  auto* flags = new TzvSqlCompareFlags(root);
  root->Child = flags;
  EXPECT_EQ(flags->ToString(), u"");
  flags->FIgnoreSymbols = flags->FIgnoreWidth = flags->FIgnoreKanaType = flags->FUseStringSort =
      flags->FIgnoreNonSpace = true;
  // The printed order is fixed and differs from both the order of assignment above and the order
  // in the stream.
  EXPECT_EQ(flags->ToString(), u" IGNORE KANA TYPE IGNORE NON-SPACE IGNORE SYMBOLS IGNORE WIDTH USE STRING SORT");
  // Leaves just the kana and symbols flags set, so a swap of neighbouring bytes in the stream
  // would show.
  flags->FIgnoreNonSpace = flags->FIgnoreWidth = flags->FUseStringSort = false;
  // Stream order: KanaType, NonSpace, Symbols, Width, StringSort.
  const TzvBytes bytes = zvSqlWriteBytes(*flags);
  ASSERT_GE(bytes.size(), 5u);
  // Compares the last five bytes only, because the node's envelope comes before them.
  EXPECT_EQ(TzvBytes(bytes.end() - 5, bytes.end()), (TzvBytes{1, 0, 1, 0, 0}));
  TzvSqlNode* copy = flags->Clone(root);
  EXPECT_TRUE(copy->Equals(flags));
  copy->Free();
  root->Free();
}

TEST(SqlSimpleExpr, RegisteredExpressionClassesOfTheList) {
  // The stream names of the expression unit's classes; those built so far must be registered.
  const std::vector<const char16_t*> names = {
      u"TzvSqlAggregate", u"TzvSqlAllOrAnyClause", u"TzvSqlBlobLiteral", u"TzvSqlBooleanLiteral", u"TzvSqlCondExp",
      u"TzvSqlCondFactor", u"TzvSqlCondTerm", u"TzvSqlCPBetween", u"TzvSqlCPExists", u"TzvSqlCPIn", u"TzvSqlCPIs",
      u"TzvSqlCPLike", u"TzvSqlCPSimilar", u"TzvSqlCPMatch", u"TzvSqlCPSimple", u"TzvSqlCPUnique",
      u"TzvSqlDateLiteral", u"TzvSqlFacAgg", u"TzvSqlFacColumn", u"TzvSqlFacCond", u"TzvSqlFacFunc", u"TzvSqlFacLit",
      u"TzvSqlFacParm", u"TzvSqlFacSub", u"TzvSqlFloatLiteral", u"TzvSqlGuidLiteral", u"TzvSqlInSimple",
      u"TzvSqlInSub", u"TzvSqlIntegerLiteral", u"TzvSqlIntervalLiteral", u"TzvSqlsfCase", u"TzvSqlsfCast",
      u"TzvSqlsfCharLen", u"TzvSqlsfCoalesce", u"TzvSqlsfExtract", u"TzvSqlsfNullIf", u"TzvSqlNullLiteral",
      u"TzvSqlsfOctetLen", u"TzvSqlsfPosition", u"TzvSqlsfSubString", u"TzvSqlsfDate", u"TzvSqlsfISODate",
      u"TzvSqlsfOverlay", u"TzvSqlsfSystemRow", u"TzvSqlsfTrim", u"TzvSqlSimpleExpression",
      u"TzvSqlSimpleExpressionList", u"TzvSqlSimpleFunc", u"TzvSqlSimpleWhenClause", u"TzvSqlSimpleWhenClauseList",
      u"TzvSQLStringLiteral", u"TzvSqlTerm", u"TzvSqlTimeLiteral", u"TzvSqlTimestampLiteral", u"TzvSqlUnicodeLiteral",
      u"TzvSqlWhenClause", u"TzvSqlWhenClauseList", u"TzvSqlCompareFlags", u"TzvSqlISODateLiteral"};
  // Guards the list against accidental edits: adding or dropping a name must be matched by
  // changing this count.
  EXPECT_EQ(names.size(), 59u);
  for (const char16_t* built :
       {u"TzvSqlSimpleExpression", u"TzvSqlSimpleExpressionList", u"TzvSqlTerm", u"TzvSqlCompareFlags",
        u"TzvSqlAggregate", u"TzvSqlBlobLiteral", u"TzvSqlBooleanLiteral", u"TzvSqlDateLiteral", u"TzvSqlFacAgg",
        u"TzvSqlFacLit", u"TzvSqlFacParm", u"TzvSqlFloatLiteral", u"TzvSqlGuidLiteral", u"TzvSqlInSimple",
        u"TzvSqlIntegerLiteral", u"TzvSqlIntervalLiteral", u"TzvSqlNullLiteral", u"TzvSqlFacColumn"}) {
    // Catches a misspelt name in the shorter list before the registry is asked about it.
    EXPECT_NE(std::find(names.begin(), names.end(), TzvString(built)), names.end());
    EXPECT_TRUE(IsNodeTypeRegistered(built)) << zvStringToUtf8(built);
  }
}

TEST(SqlSimpleExpr, HostileChainsAndDepth) {
  // 10^5 terms evaluate, print and free.
  {
    TzvExprTree chain;
    for (int i = 0; i < 100000; ++i)
      zvxLit(chain.Term(i % 2 == 0 ? TzvSqlAddOp::aoPlus : TzvSqlAddOp::aoMinus), TzvVariant(int32_t(i)),
             FT::zvtInt32);
    EXPECT_EQ(chain.Expr->GetType(nullptr), FT::zvtInt64);
    // Even numbers are added and odd ones subtracted, so the terms pair up as (0 - 1) + (2 - 3)
    // and so on: 50000 pairs of -1 each.
    EXPECT_EQ(zvxValue(chain.Expr), TzvVariant(int64_t(-50000)));
    // The digits of 0 to 99999 alone take 488890 characters, and the operators and blanks carry
    // the text past the bound.
    EXPECT_GT(chain.Expr->ToString().size(), 500000u);
  }
  // A tree nested 10^4 deep answers the depth error instead of running out of stack, and frees without
  // recursing 10^4 destructors deep (the leak checker sees every level go).
  TzvExprTree deep;
  TzvSqlSimpleExpression* e = deep.Expr;
  // Keeps a pointer to the paren at each depth for the last check. The tree owns the nodes, so
  // nothing is freed through this vector.
  std::vector<TzvSqlTestFacParen*> levels;
  for (int i = 0; i < 10000; ++i) {
    TzvSqlTerm* t = TzvExprTree::zvxTermOf(e, TzvSqlAddOp::aoPlus);
    auto* p = zvxPut(t, new TzvSqlTestFacParen(t));
    p->Inner = new TzvSqlSimpleExpression(p);
    levels.push_back(p);
    e = p->Inner;
  }
  // Ends the innermost expression with a real operand, so that a question asked near the bottom
  // has a type to return.
  zvxLit(TzvExprTree::zvxTermOf(e, TzvSqlAddOp::aoPlus), TzvVariant(int32_t(1)), FT::zvtInt32);
  EXPECT_EQ(zvSqlRaised([&] { deep.Expr->GetType(nullptr); }),
            u"EzvInternalSQLException: Error in statement: Expression nested too deeply");
  // The cap is per thread and released after the refusal: a shallow tree still types.
  EXPECT_EQ(levels[9990]->GetType(nullptr), FT::zvtInt32);
}

} // namespace
