// The built-in functions called by name from SQL text: bare names parsed into column references that bind through
// the hubs, evaluated over literals and the columns of a test table. Values and errors as case tables, the sizes
// of one call, the context functions, determinism, the argument count, columns named like a function, and every
// function over hostile column values.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "../parser/zvsqlGrammarTestSupport.h"
#include "zvllWideString.h"
#include "zvsdLocaleDescriptor.h"
#include "zvsdVariantCoercion.h"
#include "zvsqlBuiltinFunctions.h"
#include "zvsqlContext.h"
#include "zvsqlResolverHubs.h"
#include "zvsqlStartup.h"
#include "zvsqlTestFields.h"
#include "zvsrRequestDeadline.h"

namespace {

using FT = TzvFieldType;

// Compiles short SQL texts into expression trees and compares their value, error text, size or
// type with what is expected. For each test the fixture builds one statement, one table of fixed
// column values and one context; Expr compiles a text under that statement and keeps the tree, and
// Eval, Raised and Size all go through Expr. The table-driven tests pass lists made by Num, Val
// and Err to zvbCheck, which runs them through the fixture. Other tests change the context or swap
// the statement's table between evaluations, so the order of their lines matters. Trees must be
// dropped before the statement they were compiled under is freed.
constexpr double zvbStart = 46367.75; // 2026-12-11 18:00, the statement's start

// A statement over table T and a context; expressions are compiled under the statement.
class SqlBuiltinFunctions : public ::testing::Test {
public:
  void SetUp() override {
    zvSetTimeout(0, true);
    zvsqlInitialize();
    Root = new TzvSqlTestBindingStatement(nullptr);
    Table = std::make_unique<TzvSqlTestTable>(u"T");
    Table->AddField(u"A", FT::zvtInt32, TzvVariant(int32_t(-7)));
    TzvSqlTestField& s = Table->AddField(u"S", FT::zvtNullString, TzvVariant(u"Hello"));
    s.Size = 20;
    Table->AddField(u"D", FT::zvtDate, TzvVariant::Date(46367.0));   // 2026-12-11
    Table->AddField(u"SUN", FT::zvtDate, TzvVariant::Date(44199.0)); // 2021-01-03
    Table->AddField(u"MON", FT::zvtDate, TzvVariant::Date(44200.0)); // 2021-01-04
    Table->AddField(u"B", FT::zvtByteArray, TzvVariant(TzvBytes{1, 171}));
    Table->AddField(u"E", FT::zvtByteArray, TzvVariant(TzvBytes{}));
    Table->AddField(u"ORD", FT::zvtInt32, TzvVariant(int32_t(3)));
    Locale = std::make_unique<TzvLocaleDescriptor>(nullptr);
    Locale->SetLocale(1033);
    // This text has 9 characters, and upper-casing turns its one sharp s into SS, which makes 10.
    // The declared size of 10 therefore just holds the result that UPPER(N) is expected to give.
    TzvSqlTestField& n = Table->AddField(u"N", FT::zvtNullString, TzvVariant(u"\u00C4B stra\u00DFe"));
    n.Size = 10;
    n.Locale = Locale.get();
    // The statement gets a plain pointer; the fixture's Table member keeps the ownership. The
    // hostile-value test relies on this when it replaces the list and later puts this table back.
    Root->Tables.push_back(Table.get());
    Context = std::make_unique<TzvSqlContext>(nullptr, zvbStart, nullptr);
    Context->AllowNull = true; // NULL literals as arguments, as in a select list
  }
  void TearDown() override {
    // The trees were compiled under Root, so they go first. Root is a raw pointer that is released
    // only by the Free call below.
    Compiled.clear();
    Root->Free();
  }

  // Returns a borrowed pointer into a tree owned by Compiled. It stays usable while further texts
  // are compiled, so a test can hold two expressions at once, but not after Compiled is cleared.
  TzvSqlSimpleExpression* Expr(const TzvString& aText) {
    Compiled.push_back(zvSqlCompileCondition(aText, Root));
    TzvSqlSimpleExpression* e = zvsqlOnlyValue(Compiled.back().Condition.get());
    EXPECT_NE(e, nullptr) << zvStringToUtf8(aText);
    return e;
  }
  // Compiles the text anew on each call, so two evaluations of the same text share no tree, and a
  // change made to Context between them is seen by the second one.
  TzvVariant Eval(const TzvString& aText) {
    TzvSqlSimpleExpression* e = Expr(aText);
    e->GetType(Context.get());
    TzvVariant v;
    e->GetValue(Context.get(), v);
    return v;
  }
  // Gives the message of the error that evaluation raised, or the text "(none)" when it raised
  // nothing, which is what zvbCheck compares with for the cases that must succeed.
  std::string Raised(const TzvString& aText) {
    return zvsqlRaised([&] { Eval(aText); });
  }
  int32_t Size(const TzvString& aText) {
    TzvSqlSimpleExpression* e = Expr(aText);
    e->GetType(Context.get());
    return e->GetSize(Context.get());
  }

  // Declared first, so it is constructed before the members below and destroyed after them. Moving
  // it down would change that order.
  TzvSqlTestFieldAccessScope Doubles;
  TzvSqlTestBindingStatement* Root = nullptr;
  std::unique_ptr<TzvSqlTestTable> Table;
  std::unique_ptr<TzvLocaleDescriptor> Locale;
  std::unique_ptr<TzvSqlContext> Context;
  std::vector<TzvSqlCompiledCondition> Compiled;
};

// A case: the SQL text and either the expected value (with its kind, or 0 for "any number of that value") or an
// error fragment.
struct TzvValueCase {
  const char16_t* Text;
  TzvVariant Expected;
  // With 0 the kind of the result is not checked, only its value.
  TzvVarType Kind = 0;
  const char* Error = nullptr;
};

// The expected value is always stored as a double, which sends the case to the tolerance
// comparison in zvbCheck. Without a kind, an integer or decimal result of the same value passes
// too.
TzvValueCase Num(const char16_t* aText, double aValue, TzvVarType aKind = 0) {
  return {aText, TzvVariant(aValue), aKind};
}
// The kind is read before the value is moved into the case, because afterwards aValue may no
// longer hold it. A case made here is thus strict about the kind: an int32 3 does not pass for an
// int64 3.
TzvValueCase Val(const char16_t* aText, TzvVariant aValue) {
  const TzvVarType kind = aValue.VarType();
  return {aText, std::move(aValue), kind};
}
TzvValueCase Err(const char16_t* aText, const char* aError) {
  return {aText, TzvVariant(), 0, aError};
}

// The ASSERT checks return from this helper only, so a failing one skips the remaining cases of
// the list while the calling test goes on after the call. The trace adds the SQL text to each
// failure, since all cases share the same source lines.
void zvbCheck(SqlBuiltinFunctions& aFx, const std::vector<TzvValueCase>& aCases) {
  for (const TzvValueCase& c : aCases) {
    SCOPED_TRACE(zvStringToUtf8(c.Text));
    if (c.Error != nullptr) {
      // The expected error is a fragment to be found anywhere in the message. The second Raised
      // call is evaluated only when the check fails, to print the full message.
      EXPECT_NE(aFx.Raised(c.Text).find(c.Error), std::string::npos) << aFx.Raised(c.Text);
      continue;
    }
    TzvVariant v;
    ASSERT_EQ(zvsqlRaised([&] { v = aFx.Eval(c.Text); }), "(none)");
    if (c.Expected.IsNull()) {
      EXPECT_TRUE(v.IsNull());
    } else if (c.Expected.VarType() == zvVarDouble && (c.Kind == 0 || c.Kind == zvVarDouble)) {
      // Stops on a NULL before the conversion to a number, so that a missing result is reported as
      // such.
      ASSERT_FALSE(v.IsNull());
      EXPECT_NEAR(static_cast<double>(zvVarToExtended(v)), c.Expected.AsDouble(), 1e-12);
      if (c.Kind != 0) {
        EXPECT_EQ(v.VarType(), c.Kind);
      }
    } else {
      EXPECT_EQ(v, c.Expected);
      if (c.Kind != 0) {
        EXPECT_EQ(v.VarType(), c.Kind);
      }
    }
  }
}

// ROUND takes halves away from zero and BROUND takes them to the even neighbour: 2.5 gives 3 and
// 2, -2.5 gives -3 and -2, while BROUND(3.5) gives 4. MOD keeps the sign of the dividend, so
// MOD(-7, 3) is -1 and not 2. MOD(7.9, 3) is 1, which rules out rounding 7.9 to 8 first, as that
// would leave 2.
TEST_F(SqlBuiltinFunctions, MathAndNumberFunctions) {
  // The lowest int64 is written as -9223372036854775807 - 1 because its positive counterpart does
  // not fit an int64. Dividing it by -1 would overflow, yet the remainder must be 0, whereas ABS
  // of it has no int64 result and must raise. The arguments of 3000000000 lie just as plainly
  // outside the int32 limit of 2147483647.
  zvbCheck(*this,
           {
               Val(u"ABS(-5)", TzvVariant(int64_t(5))),
               Num(u"ABS(-2.5)", 2.5),
               Val(u"ABS(NULL)", TzvVariant::Null()),
               Val(u"ABS(A)", TzvVariant(int64_t(7))),
               Err(u"ABS(S)", "The ABS function only accepts numeric argument values"),
               Err(u"ATAN(S)", "The ARCTAN function only accepts numeric argument values"),
               Err(u"ATN2(S, 1)", "The ARCTAN2 function only accepts numeric argument values"),
               Num(u"ATAN(1)", M_PI / 4, zvVarDouble),
               Num(u"ATAN2(1, 0)", M_PI / 2, zvVarDouble),
               Num(u"ATN2(-1, -1)", -3 * M_PI / 4),
               Val(u"ATAN2(NULL, 1)", TzvVariant::Null()),
               Val(u"CEILING(2.1)", TzvVariant(int32_t(3))),
               Val(u"CEILING(-2.1)", TzvVariant(int32_t(-2))),
               Num(u"FLOOR(-2.1)", -3, zvVarDouble),
               Err(u"CEILING(3000000000)", "The CEILING function only accepts argument values in the INTEGER range"),
               Err(u"FLOOR(-3000000000)", "The FLOOR function only accepts argument values in the INTEGER range"),
               Num(u"ROUND(2.5)", 3, zvVarDouble),
               Num(u"ROUND(-2.5)", -3),
               Num(u"ROUND(2.4)", 2),
               Val(u"BROUND(2.5)", TzvVariant(int64_t(2))),
               Val(u"BROUND(3.5)", TzvVariant(int64_t(4))),
               Val(u"BROUND(-2.5)", TzvVariant(int64_t(-2))),
               Val(u"MOD(7, 3)", TzvVariant(int64_t(1))),
               Val(u"MOD(-7, 3)", TzvVariant(int64_t(-1))),
               Val(u"MOD(7.9, 3)", TzvVariant(int64_t(1))),
               Val(u"MOD(NULL, 3)", TzvVariant::Null()),
               Val(u"MOD(7, NULL)", TzvVariant::Null()),
               Err(u"MOD(7, 0)", "Division by 0."),
               Val(u"MOD(-9223372036854775807 - 1, -1)", TzvVariant(int64_t(0))),
               Err(u"MOD(S, 2)", "The MOD function only accepts numeric argument values"),
               Num(u"LOG(10, 1000)", 3),
               Num(u"POWER(2, 10)", 1024),
               Num(u"EXP(0)", 1),
               Num(u"LN(1)", 0),
               Num(u"SIN(0)", 0),
               Num(u"COS(0)", 1),
               Num(u"SQRT(16)", 4),
               Err(u"SQRT(-1)", "The SQRT function only accepts argument values greater or equal to zero"),
               Num(u"PI", 3.141592653589793, zvVarDouble),
               Num(u"PI()", 3.141592653589793),
               // Domain errors fail instead of giving an infinity or NaN.
               Err(u"LN(0)", "Floating point error in function LN"),
               Err(u"LN(-1)", "Floating point error in function LN"),
               Err(u"LOG(1, 10)", "Floating point error in function LOG"),
               Err(u"LOG(10, 0)", "Floating point error in function LOG"),
               Err(u"POWER(-8, 0.5)", "Floating point error in function POWER"),
               Num(u"POWER(-2, 3)", -8),
               Err(u"EXP(100000)", "Floating point error in function EXP"),
               Err(u"ROUND(1E300)", "Integer overflow"),
               Err(u"BROUND(1E300)", "Integer overflow"),
               Err(u"ABS(-9223372036854775807 - 1)", "overflow"),
           });
}

// CHR wraps a positive argument at 256, so 321 becomes 65 and gives A, but a negative one is
// refused with the message for 0. NCHR does not wrap: 65536 is the first value past its range and
// raises, while 0 is accepted and gives a string of one zero character.
TEST_F(SqlBuiltinFunctions, CharacterFunctions) {
  zvbCheck(*this, {
                      Val(u"CHR(65)", TzvVariant(u"A")),
                      Val(u"CHR(321)", TzvVariant(u"A")),
                      Val(u"CHR(128)", TzvVariant(u"\u20AC")),
                      Err(u"CHR(0)", "The CHR function does not accept 0 as an argument."),
                      Err(u"CHR(-1)", "The CHR function does not accept 0 as an argument."),
                      Val(u"CHR(NULL)", TzvVariant::Null()),
                      Err(u"NCHR(65536)", "The NCHR function only accepts argument values in the WORD range"),
                      Err(u"NCHR(-1)", "The NCHR function only accepts argument values in the WORD range"),
                      Val(u"NCHR(0)", TzvVariant(TzvString(1, u'\0'))),
                      Val(u"NCHR(8364)", TzvVariant(u"\u20AC")),
                      Val(u"ORD('A')", TzvVariant(int32_t(65))),
                      Err(u"ORD('ab')", "Error in argument to ORD standard function. A string with length 1 expected"),
                      Err(u"ORD('')", "Error in argument to ORD standard function. A string with length 1 expected"),
                      Err(u"ORD(65)", "Error in argument to ORD standard function. String type expected"),
                      Val(u"ORD(NULL)", TzvVariant::Null()),
                      Val(u"ODD(3)", TzvVariant(true)),
                      Val(u"ODD(4)", TzvVariant(false)),
                      Val(u"ODD(-3)", TzvVariant(true)),
                      Val(u"ODD(NULL)", TzvVariant::Null()),
                  });
}

// The two January dates sit on both sides of an ISO year change: Sunday 2021-01-03 still belongs
// to week 53 of 2020, and the Monday after it opens week 1 of 2021. EQUIVALENT treats two NULLs as
// equal and so answers TRUE or FALSE where a plain comparison would give NULL.
TEST_F(SqlBuiltinFunctions, TextAndIdentityFunctions) {
  zvbCheck(*this, {
                      Val(u"EQUIVALENT(NULL, NULL)", TzvVariant(true)),
                      Val(u"EQUIVALENT(1, NULL)", TzvVariant(false)),
                      Val(u"EQUIVALENT(NULL, 1)", TzvVariant(false)),
                      Val(u"EQUIVALENT(1, 1)", TzvVariant(true)),
                      Val(u"EQUIVALENT('a', 'b')", TzvVariant(false)),
                      Val(u"TOSTRING(NULL)", TzvVariant(u"<null>")),
                      Val(u"TOSTRING(D)", TzvVariant(u"2026-12-11")),
                      Val(u"TOSTRING(B)", TzvVariant(u"[01AB]")),
                      Val(u"TOSTRING(E)", TzvVariant(u"[]")),
                      Val(u"TOSTRING(A)", TzvVariant(u"-7")),
                      Val(u"TOSTRINGLEN(12345, 3)", TzvVariant(u"123")),
                      Val(u"TOSTRINGLEN('ab', 5)", TzvVariant(u"ab")),
                      Val(u"ISODATETOSTRING(SUN)", TzvVariant(u"2020-W53-7")),
                      Val(u"ISODATETOSTRING(MON)", TzvVariant(u"2021-W01-1")),
                      Val(u"ISODATETOSTRING(D)", TzvVariant(u"2026-W50-5")),
                      Val(u"ISODATETOSTRING(NULL)", TzvVariant::Null()),
                      // Without a locale only A to Z change; with the column's locale the mapping may lengthen.
                      Val(u"LOWER('\u00C4BC')", TzvVariant(u"\u00C4bc")),
                      Val(u"UPPER('\u00E4bc')", TzvVariant(u"\u00E4BC")),
                      Val(u"LOWER(N)", TzvVariant(u"\u00E4b stra\u00DFe")),
                      Val(u"UPPER(N)", TzvVariant(u"\u00C4B STRASSE")),
                      Val(u"UPPER(NULL)", TzvVariant::Null()),
                      Val(u"TOSTRING(TRUE)", TzvVariant(u"True")),
                  });
  // Sizes of one call: a constant's text, the declared sizes of the argument types.
  EXPECT_EQ(Size(u"TOSTRING(1.5)"), 3);
  // The size follows from the column's type and not from its current value, which prints as only
  // two characters.
  EXPECT_EQ(Size(u"TOSTRING(A)"), 40);
  EXPECT_EQ(Size(u"TOSTRING(D)"), 30);
  EXPECT_EQ(Size(u"TOSTRING(S)"), 20);
  EXPECT_EQ(Size(u"TOSTRINGLEN(S, 7)"), 7);
  EXPECT_EQ(Size(u"ISODATETOSTRING(D)"), 10);
  EXPECT_EQ(Size(u"LOWER(S)"), 20);
  EXPECT_EQ(Size(u"UPPER(N)"), 10);
  EXPECT_EQ(Size(u"CURRENT_USER"), 256);
  // The shared function object keeps no size of its own: two calls with different sizes keep theirs.
  TzvSqlSimpleExpression* a = Expr(u"TOSTRINGLEN(S, 4)");
  TzvSqlSimpleExpression* b = Expr(u"TOSTRINGLEN(S, 9)");
  a->GetType(Context.get());
  b->GetType(Context.get());
  // The type of b was asked for last, so a size stored in the shared function would show up here
  // as 9 instead of 4.
  EXPECT_EQ(a->GetSize(Context.get()), 4);
  EXPECT_EQ(b->GetSize(Context.get()), 9);
  EXPECT_EQ(a->GetSize(Context.get()), 4);
  // The result types.
  EXPECT_EQ(Expr(u"ABS(A)")->GetType(Context.get()), FT::zvtInt32);
  // Compared with the type of the literal itself, so the test does not fix which type a literal
  // such as 2.5 gets.
  EXPECT_EQ(Expr(u"MOD(A, 2.5)")->GetType(Context.get()), Expr(u"2.5")->GetType(Context.get()));
  EXPECT_EQ(Expr(u"CHR(65)")->GetType(Context.get()), FT::zvtChar);
  EXPECT_EQ(Expr(u"NEWGUID")->GetType(Context.get()), FT::zvtGuid);
  EXPECT_EQ(Expr(u"SYS_REPARSEALL")->GetType(Context.get()), FT::zvtBlobWideMemo);
  EXPECT_EQ(Expr(u"IDENTITY")->GetType(Context.get()), FT::zvtWord32);
}

TEST_F(SqlBuiltinFunctions, ContextFunctions) {
  TzvVariant a = Eval(u"CURRENT_TIMESTAMP"), b = Eval(u"CURRENT_TIMESTAMP"), c = Eval(u"LOCALTIMESTAMP");
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, c);
  // The value is the start time handed to the context in SetUp, not the clock, which is why
  // separate evaluations agree. Its whole part 46367 is the date and its fraction 0.75 the time
  // checked below.
  EXPECT_EQ(a, TzvVariant::Date(zvbStart));
  EXPECT_EQ(Eval(u"CURRENT_DATE"), TzvVariant::Date(46367.0));
  EXPECT_EQ(Eval(u"CURRENT_TIME"), TzvVariant::Date(0.75));
  EXPECT_EQ(Eval(u"LOCALTIME"), TzvVariant::Date(0.75));
  for (const char16_t* name : {u"INSERTING", u"UPDATING", u"DELETING"})
    EXPECT_EQ(Eval(name), TzvVariant(false)) << zvStringToUtf8(name);
  Context->FTriggerAction = TzvSqlTriggerAction::taUpdating;
  EXPECT_EQ(Eval(u"UPDATING"), TzvVariant(true));
  EXPECT_EQ(Eval(u"INSERTING"), TzvVariant(false));
  // Has to run before the exception message is set below. Outside a CATCH phrase the message
  // function raises, while the code function answers 0.
  EXPECT_NE(Raised(u"ERROR_MESSAGE").find("The ERROR_MESSAGE function may only be called from within a CATCH phrase"),
            std::string::npos);
  EXPECT_EQ(Eval(u"ERROR_CODE"), TzvVariant(int32_t(0)));
  Context->FExceptionMessage = u"boom";
  Context->FExceptionErrorCode = 11013;
  EXPECT_EQ(Eval(u"ERROR_MESSAGE"), TzvVariant(u"boom"));
  EXPECT_EQ(Eval(u"ERROR_CODE"), TzvVariant(int32_t(11013)));
  Context->FetchStatus = 0;
  Context->FRowsAffected = 4;
  Context->FRowsRead = 9;
  EXPECT_EQ(Eval(u"@@FETCH_STATUS"), TzvVariant(int32_t(0)));
  EXPECT_EQ(Eval(u"ROWSAFFECTED"), TzvVariant(int64_t(4)));
  EXPECT_EQ(Eval(u"ROWSREAD"), TzvVariant(int64_t(9)));
  // No connection: no identity, no user, no option.
  EXPECT_TRUE(Eval(u"IDENTITY").IsNull());
  EXPECT_EQ(Eval(u"OPTION('NOT_SET_ANYWHERE')"), TzvVariant(u""));

  // NEWGUID: registry form, upper case, version 4, new every call.
  const TzvString g1 = Eval(u"NEWGUID").AsOleStr(), g2 = Eval(u"NEWGUID").AsOleStr();
  EXPECT_NE(g1, g2);
  // Fatal on a mismatch, because the checks below index fixed positions. The 38 characters are 32
  // hex digits, 4 hyphens and 2 braces.
  ASSERT_EQ(g1.size(), 38u);
  for (size_t i = 0; i < g1.size(); ++i) {
    const char16_t ch = g1[i];
    if (i == 0) {
      EXPECT_EQ(ch, u'{');
    } else if (i == 37) {
      EXPECT_EQ(ch, u'}');
    } else if (i == 9 || i == 14 || i == 19 || i == 24) {
      EXPECT_EQ(ch, u'-');
    } else {
      EXPECT_TRUE((ch >= u'0' && ch <= u'9') || (ch >= u'A' && ch <= u'F')) << i;
    }
  }
  // Position 15 follows the second hyphen and holds the version digit.
  EXPECT_EQ(g1[15], u'4');
  // RAND: [0, 1) in steps of 2^-32.
  for (int i = 0; i < 200; ++i) {
    const double r = Eval(u"RAND").AsDouble();
    EXPECT_GE(r, 0.0);
    EXPECT_LT(r, 1.0);
    // Scaling by 2^32 only shifts the exponent, so it loses no bits, and the result is whole
    // exactly when r is a multiple of 2^-32.
    EXPECT_EQ(std::ldexp(r, 32), std::floor(std::ldexp(r, 32)));
  }
  // Determinism: RAND, NEWGUID, ROWSAFFECTED and ROWSREAD are never deterministic; a call over deterministic
  // arguments is.
  for (const char16_t* name : {u"RAND", u"NEWGUID", u"ROWSAFFECTED", u"ROWSREAD"})
    EXPECT_FALSE(Expr(name)->IsDeterministic(Context.get(), true)) << zvStringToUtf8(name);
  EXPECT_TRUE(Expr(u"ABS(A)")->IsDeterministic(Context.get(), true));
  // The last argument decides whether a column counts as deterministic: the same call over A
  // changes its answer with it, while CURRENT_DATE, which reads no column, stays deterministic
  // with false.
  EXPECT_FALSE(Expr(u"ABS(A)")->IsDeterministic(Context.get(), false));
  EXPECT_TRUE(Expr(u"CURRENT_DATE")->IsDeterministic(Context.get(), false));
}

TEST_F(SqlBuiltinFunctions, ArgumentCountAndColumnsNamedLikeFunctions) {
  // A bare ORD is taken as a call without arguments even though the table has a column of that
  // name, so it raises here instead of giving 3.
  for (const char16_t* text : {u"ORD", u"ORD()", u"ABS(1, 2)", u"PI(1)", u"MOD(1)"}) {
    const std::string raised = Raised(text);
    EXPECT_NE(raised.find("Incorrect number of arguments between declaration and use:"), std::string::npos)
        << zvStringToUtf8(text) << ": " << raised;
  }
  EXPECT_NE(Raised(u"ORD").find("use:ORD at line 1"), std::string::npos) << Raised(u"ORD");
  // The quoted or qualified name reaches the column.
  EXPECT_EQ(Eval(u"\"ORD\""), TzvVariant(int32_t(3)));
  EXPECT_EQ(Eval(u"T.ORD"), TzvVariant(int32_t(3)));
  EXPECT_EQ(Eval(u"abs(a)"), TzvVariant(int64_t(7)));
  // A call inside arithmetic and as an argument of another call.
  EXPECT_EQ(zvVarToExtended(Eval(u"ABS(A) + MOD(10, ABS(-4))")), 9);
  // Unbinding gives the routine back and binds again on the next use.
  TzvSqlSimpleExpression* e = Expr(u"UPPER(S)");
  TzvVariant v;
  e->GetValue(Context.get(), v);
  EXPECT_EQ(v, TzvVariant(u"HELLO"));
  e->Unbind();
  // No GetType call comes in between, so GetValue has to do the binding itself.
  e->GetValue(Context.get(), v);
  EXPECT_EQ(v, TzvVariant(u"HELLO"));
}

TEST_F(SqlBuiltinFunctions, TheReparseScriptIsExact) {
  const TzvVariant v = Eval(u"SYS_REPARSEALL");
  const TzvString& text = v.AsOleStr();
  EXPECT_EQ(text, zvSqlReparseAllScript());
  std::vector<TzvString> lines;
  size_t start = 0;
  // Splits at each line break and also keeps the piece after the last one, so 80 breaks give 81
  // lines. The last line therefore has no break after it.
  for (;;) {
    const size_t at = text.find(u"\r\n", start);
    lines.push_back(text.substr(start, at == TzvString::npos ? TzvString::npos : at - start));
    if (at == TzvString::npos) break;
    start = at + 2;
  }
  ASSERT_EQ(lines.size(), 81u);
  EXPECT_EQ(lines[0], u"CREATE OR ALTER FUNCTION SYS_REPARSEALL_IMPLEMENTATION()");
  EXPECT_EQ(lines[46], u"  DECLARE cRoutines CURSOR FOR SELECT TYPE, NAME, SOURCE FROM #ROUTINES ORDER BY TYPE, NAME;");
  EXPECT_EQ(lines[53], u"    SET lSOURCEAlter = 'CREATE OR ALTER' || SUBSTRING(lSOURCE FROM 7);");
  EXPECT_EQ(lines[79], u"");
  EXPECT_EQ(lines[80], u"SELECT * FROM TABLE(SYS_REPARSEALL_IMPLEMENTATION()) AS R;");
  // The first line feed must be the second half of the first CR LF pair, so no bare one comes
  // before it. The count below then finds no carriage return beyond the 80 that belong to line
  // breaks.
  EXPECT_EQ(text.find(u'\n'), text.find(u"\r\n") + 1);
  EXPECT_EQ(std::count(text.begin(), text.end(), u'\r'), 80);
}

// Every function over columns of hostile values answers a value or its SQL error: never a crash, never an infinite
// or NaN result.
TEST_F(SqlBuiltinFunctions, HostileArgumentsGiveAValueOrAnError) {
  TzvSqlTestTable hostile(u"H");
  hostile.AddField(u"NAN", FT::zvtDouble, TzvVariant(std::nan("")));
  hostile.AddField(u"INF", FT::zvtDouble, TzvVariant(HUGE_VAL));
  hostile.AddField(u"NINF", FT::zvtDouble, TzvVariant(-HUGE_VAL));
  hostile.AddField(u"IMAX", FT::zvtInt64, TzvVariant(std::numeric_limits<int64_t>::max()));
  hostile.AddField(u"IMIN", FT::zvtInt64, TzvVariant(std::numeric_limits<int64_t>::min()));
  hostile.AddField(u"BIG", FT::zvtWideString, TzvVariant(TzvString(1000000, u'x'))).Size = 1000000;
  // The text is four units long: a, a lone high surrogate, b and a lone low surrogate. The literal
  // is split because b is a hex digit and would otherwise be read as part of the escape before it.
  hostile
      .AddField(u"BAD", FT::zvtWideString,
                TzvVariant(TzvString(u"a\xD800"
                                     u"b\xDC00")))
      .Size = 4;
  hostile.AddField(u"NUL", FT::zvtInt32, TzvVariant::Null());
  // Replaces the fixture's table, so the names below bind to the hostile columns alone. The table
  // is local to this test, so the last line must put the fixture's one back before it goes away.
  Root->Tables = {&hostile};
  // BIG must stay last: the list of second arguments is made by dropping the last entry.
  const std::vector<TzvString> columns = {u"NAN", u"INF", u"NINF", u"IMAX", u"IMIN", u"BAD", u"NUL", u"BIG"};
  TzvInternalSqlFunctionResolver* internal = sServerFunctionsHub()->InternalFunctions();
  int32_t values = 0, errors = 0;
  for (const TzvString& name : zvSqlStandardFunctionNames()) {
    const int32_t count = internal->FindEntry(name)->SqlFunction()->GetArgCount();
    // Without an argument there is nowhere to put a hostile column.
    if (count == 0) continue;
    for (const TzvString& x : columns)
      // The long text only as the first argument (it is what costs here).
      for (const TzvString& y :
           count == 2 ? std::vector<TzvString>(columns.begin(), columns.end() - 1) : std::vector<TzvString>{u""}) {
        // A two-argument function is called with 8 first and 7 second values, 56 calls such as
        // MOD(NAN, INF). For any other count the inner loop runs once with an unused y and one
        // argument is written, so a function with three arguments would need its own form here.
        const TzvString text = name + u"(" + x + (count == 2 ? u", " + y : TzvString()) + u")";
        try {
          const TzvVariant v = Eval(text);
          ++values;
          // Only the floating-point kinds can hold an infinity or NaN, so results of other kinds
          // just count as values.
          if (v.VarType() == zvVarDouble || v.VarType() == zvVarSingle) {
            EXPECT_TRUE(std::isfinite(v.AsDouble())) << zvStringToUtf8(text);
          }
        } catch (const std::exception&) {
          // An exception derived from std::exception is an accepted outcome; anything else leaves
          // the loop and fails the test.
          ++errors;
        }
        // Drops the tree after each call, so that trees do not pile up over the many combinations
        // and none bound to the local table outlives it.
        Compiled.clear();
      }
  }
  // Both counts must be above zero, otherwise the test would also pass if no function were called
  // or if every call raised.
  EXPECT_GT(values, 0);
  EXPECT_GT(errors, 0);
  Root->Tables = {Table.get()};
}

} // namespace
