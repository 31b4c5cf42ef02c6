// The special-syntax functions parsed from SQL text and evaluated over literals and test columns: CASE, CAST,
// CHAR_LENGTH, OCTET_LENGTH, COALESCE, NULLIF and POSITION — values, types, errors, short circuits, printing,
// copying and node streams — and the text forms CAST writes.
#include <gtest/gtest.h>

#include <cmath>

#include "zvsqlSpecialFuncFixture.h"
#include "zvsdFmtBcd.h"
#include "zvsdLocaleDescriptor.h"
#include "zvsqlCoalesce.h"
#include "zvsqlContext.h"
#include "zvsqlStream.h"
#include "zvsqlTestFactors.h"
#include "zvsqlTextForm.h"
#include "zvsqlTextLiterals.h"
#include "zvllLocale.h"
#include "zvsrRequestDeadline.h"

namespace {

using FT = TzvFieldType;

class SqlSpecialFunc : public SqlSpecialFuncFixture {
protected:
  FT Type(const TzvString& aText) { return Expr(aText)->GetType(&Context); }
};

// The text zvsqlRaised gives for an EzvBaseException whose message carries the statement prefix:
// the exception's class name, a colon, then the message.
std::string zvsfStmt(const char* aText) {
  return std::string("EzvBaseException: Error in statement: ") + aText;
}

// The same without the statement prefix. Some errors below, such as the one for an invalid
// integer, come with no class name at all and are compared with plain literals instead.
std::string zvsfError(const char* aText) {
  return std::string("EzvBaseException: ") + aText;
}

// Goes through text with '.' as the decimal separator, so the expected value is an exact decimal
// and does not pass through a double first.
TzvVariant zvsfBcd(const char* aText) {
  TBcd bcd;
  _StrToBcd2(aText, '.', bcd);
  TzvVariant v;
  zvFmtBcdToVariant(bcd, v);
  return v;
}

// Frees the node in aSlot and puts aNode there.
template <class T> void zvsfReplace(T*& aSlot, T* aNode) {
  // The slot gets the new node before the old one is freed, so it does not point to a dead node
  // while Free runs. An empty slot is accepted.
  T* old = aSlot;
  aSlot = aNode;
  if (old != nullptr) old->Free();
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// Plain equality

TEST(SqlPlainEquality, NullsTextExactNumbersByValue) {
  // Two Nulls are equal here, unlike under SQL's = operator. Text must match in case and trailing
  // blanks. Currency takes ten-thousandths, so 25000 equals 2.5, while 15001 is 1.5001 and differs
  // from 1.5. INT64_MAX and its neighbour would round to the same double, so that row passes only
  // if integers are compared as integers. A Boolean is not equal to the number 1.
  const struct {
    TzvVariant A, B;
    bool Equal;
  } rows[] = {
      {TzvVariant::Null(), TzvVariant::Null(), true},
      {TzvVariant::Null(), TzvVariant(int32_t(1)), false},
      {TzvVariant(u"a"), TzvVariant(u"A"), false},
      {TzvVariant(u"ab"), TzvVariant(u"ab  "), false},
      {TzvVariant(u"ab"), TzvVariant(u"ab"), true},
      {TzvVariant(u"ab"), TzvVariant::AnsiString("ab"), true},
      {TzvVariant(int32_t(5)), TzvVariant(5.0), true},
      {TzvVariant(int64_t(5)), TzvVariant(uint8_t(5)), true},
      {TzvVariant(int64_t(INT64_MAX)), TzvVariant(int64_t(INT64_MAX - 1)), false},
      {TzvVariant::Currency(25000), TzvVariant(2.5), true},
      {zvsfBcd("1.50"), TzvVariant(1.5), true},
      {zvsfBcd("1.5"), TzvVariant::Currency(15001), false},
      {TzvVariant(u"5"), TzvVariant(int32_t(5)), false},
      {TzvVariant(true), TzvVariant(true), true},
      {TzvVariant(true), TzvVariant(int32_t(1)), false},
      {TzvVariant(TzvBytes{1, 2}), TzvVariant(TzvBytes{1, 2}), true},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(zvSqlPlainEqual(rows[i].A, rows[i].B), rows[i].Equal) << i;
    // The swapped call checks that the answer does not depend on which operand has which type.
    EXPECT_EQ(zvSqlPlainEqual(rows[i].B, rows[i].A), rows[i].Equal) << i;
  }
}

// ---------------------------------------------------------------------------------------------------------------
// CASE

TEST_F(SqlSpecialFunc, CaseValuesAndTypes) {
  // Type is the combined type of the branches, not that of the branch chosen: WHEN 1 = 1 THEN NULL
  // ELSE 5 gives a Null of type Int32, and 'c' beside N'w' is wide. With nothing but NULL branches
  // the type is Boolean. A comparison with a Null in a searched CASE is not true, so ELSE is
  // taken, whereas CASE NULL WHEN NULL matches, because the simple form uses plain equality.
  const struct {
    const char16_t* Text;
    TzvVariant Value;
    FT Type;
  } rows[] = {
      {u"CASE WHEN 1 = 0 THEN 1 END", TzvVariant::Null(), FT::zvtInt32},
      {u"CASE WHEN CAST(NULL AS INT) = 1 THEN 1 ELSE 2 END", TzvVariant(int64_t(2)), FT::zvtInt32},
      {u"CASE WHEN 1 = 1 THEN 'x' WHEN 1 = 1 THEN 'y' END", TzvVariant(u"x"), FT::zvtNullString},
      {u"CASE NULL WHEN NULL THEN 'a' ELSE 'b' END", TzvVariant(u"a"), FT::zvtNullString},
      {u"CASE 'a' WHEN 'A' THEN 1 ELSE 2 END", TzvVariant(int64_t(2)), FT::zvtInt32},
      {u"CASE 'ab' WHEN 'ab  ' THEN 1 ELSE 2 END", TzvVariant(int64_t(2)), FT::zvtInt32},
      {u"CASE 5 WHEN 5.0 THEN 1 ELSE 2 END", TzvVariant(int64_t(1)), FT::zvtInt32},
      {u"CASE 3 WHEN 1 THEN 'one' WHEN 3 THEN 'three' END", TzvVariant(u"three"), FT::zvtNullString},
      {u"CASE WHEN 1 = 1 THEN NULL ELSE 5 END", TzvVariant::Null(), FT::zvtInt32},
      {u"CASE WHEN 1 = 1 THEN NULL END", TzvVariant::Null(), FT::zvtBoolean},
      {u"CASE WHEN 1 = 0 THEN 1 ELSE 2.5 END", TzvVariant(2.5), FT::zvtDouble},
      {u"CASE WHEN 1 = 1 THEN 'c' ELSE N'w' END", TzvVariant(u"c"), FT::zvtWideString},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(zvStringToUtf8(row.Text));
    TzvSqlSimpleExpression* e = Expr(row.Text);
    EXPECT_EQ(e->GetType(&Context), row.Type);
    EXPECT_EQ(Eval(e), row.Value);
  }
  // The clash is raised although the text branch would be chosen and the number never needed,
  // since the types of the branches are combined first.
  EXPECT_EQ(Raised(u"CASE WHEN 1 = 1 THEN 'a' ELSE 1 END"),
            zvsfError("Error: Type mismatch between cases in CASE statement"));
}

TEST_F(SqlSpecialFunc, CaseBranchTypesCombineInBranchOrder) {
  // The maps are not symmetric: the type so far comes first.
  const struct {
    // First becomes the THEN column and Second the ELSE column. Char followed by WideChar widens
    // to WideChar, but the reverse order raises. Two Bytes give Word16, so even equal types may
    // change. Result is read only where Ok is true; the other rows hold zvtBoolean just to fill
    // the field.
    FT First, Second;
    bool Ok;
    FT Result;
  } rows[] = {
      {FT::zvtByte, FT::zvtByte, true, FT::zvtWord16},
      {FT::zvtInt32, FT::zvtDouble, true, FT::zvtDouble},
      {FT::zvtChar, FT::zvtWideChar, true, FT::zvtWideChar},
      {FT::zvtWideChar, FT::zvtChar, false, FT::zvtBoolean},
      {FT::zvtNullString, FT::zvtInt32, false, FT::zvtBoolean},
  };
  for (const auto& row : rows) {
    // Packs both type numbers into one trace value: the first times 100, plus the second.
    SCOPED_TRACE(int(row.First) * 100 + int(row.Second));
    auto* c = Function<TzvSqlsfCase>(u"CASE WHEN 1 = 1 THEN 1 ELSE 2 END");
    ASSERT_NE(c, nullptr);
    TzvSqlWhenClause* clause = c->FWhenClauseList->Clause(0);
    // The parsed literals give way to columns, because a column can be given any field type. Each
    // new node is created under the parent that holds its slot, the clause for THEN and the CASE
    // itself for ELSE.
    zvsfReplace(clause->FThenExp, Column(clause, row.First, TzvVariant(int32_t(1))));
    zvsfReplace(c->FElseExp, Column(c, row.Second, TzvVariant(int32_t(2))));
    if (row.Ok)
      EXPECT_EQ(c->GetType(&Context), row.Result);
    else
      EXPECT_EQ(zvsqlRaised([&] { c->GetType(&Context); }),
                zvsfError("Error: Type mismatch between cases in CASE statement"));
  }
}

TEST_F(SqlSpecialFunc, CaseShortCircuitsAndSizes) {
  // CASE op WHEN 1 THEN .. WHEN 2 THEN .. WHEN 3 THEN .. END with op 2: the operand once, WHEN values 1 and 2 only.
  auto* c = Function<TzvSqlsfCase>(u"CASE 0 WHEN 1 THEN 'a' WHEN 2 THEN 'bbb' WHEN 3 THEN 'cc' END");
  ASSERT_NE(c, nullptr);
  TzvSqlTestFacColumn* operand = nullptr;
  // The parsed operand 0 would match no clause. The column put in its place holds 2 and counts its
  // evaluations, which a literal does not show.
  zvsfReplace(c->FCaseOperand, Column(c, FT::zvtInt32, TzvVariant(int32_t(2)), &operand));
  std::vector<TzvSqlTestFacColumn*> whens(3);
  for (int32_t i = 0; i < 3; ++i) {
    TzvSqlSimpleWhenClause* clause = c->FSimpleWhenClauseList->Clause(i);
    // The values become 1, 2 and 3, so the clause at index 1 is the match. The third counter must
    // then stay at 0, which proves that the search stops there.
    zvsfReplace(clause->FWhenExp, Column(clause, FT::zvtInt32, TzvVariant(int32_t(i + 1)), &whens[size_t(i)]));
  }
  TzvVariant v;
  c->GetValue(&Context, v);
  EXPECT_EQ(v, TzvVariant(u"bbb"));
  EXPECT_EQ(operand->Evaluations, 1);
  EXPECT_EQ(whens[0]->Evaluations, 1);
  EXPECT_EQ(whens[1]->Evaluations, 1);
  EXPECT_EQ(whens[2]->Evaluations, 0);
  // Size: the largest branch; decimals count only packed-decimal branches.
  EXPECT_EQ(c->GetSize(&Context), 3);
  EXPECT_EQ(c->GetDecimals(&Context), 0);
  // The first branch is DECIMAL(10,2) and gives the 2. The literal 2.5 has a decimal digit too
  // but, not being packed decimal, adds nothing.
  EXPECT_EQ(Function<TzvSqlsfCase>(u"CASE WHEN 1 = 1 THEN CAST(1.25 AS DECIMAL(10,2)) ELSE 2.5 END")->GetDecimals(&Context), 2);
}

TEST_F(SqlSpecialFunc, CasePrintsCopiesStreamsAndMatches) {
  // The bare names a and c need no values, since these nodes are compiled, printed and copied but
  // not evaluated.
  const TzvString texts[] = {u"CASE WHEN 1 = 0 THEN 1 END", u"CASE a WHEN 1 THEN 'x' WHEN 2 THEN NULL ELSE 'z' END",
                             u"CASE WHEN c THEN NULL ELSE 5 END"};
  for (const TzvString& text : texts) {
    SCOPED_TRACE(zvStringToUtf8(text));
    auto* c = Function<TzvSqlsfCase>(text);
    ASSERT_NE(c, nullptr);
    const TzvString printed = c->ToString();
    // Holds for the first text too, which has no ELSE of its own: a missing one is printed as ELSE
    // NULL.
    EXPECT_NE(printed.find(u" ELSE "), TzvString::npos);
    EXPECT_EQ(printed.substr(printed.size() - 4), u" END");
    // The printed text parses back to an equal node.
    auto* again = Function<TzvSqlsfCase>(printed);
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(again->Equals(c));
    EXPECT_EQ(again->ToString(), printed);
    // Clone and stream give equal nodes, and the stream bytes are stable.
    TzvSqlNode* copy = c->Clone(Owner.Statement);
    EXPECT_TRUE(copy->Equals(c));
    TzvBytes first, second;
    // RoundTrip hands over a node that the fixture does not keep, so each one read back is freed
    // here. The first bytes come from the original and the second from its clone; equal bytes show
    // that Clone carries over whatever the stream writes.
    TzvSqlNode* read = RoundTrip(*c, &first);
    EXPECT_TRUE(read->Equals(c));
    read->Free();
    read = RoundTrip(*copy, &second);
    EXPECT_EQ(first, second);
    read->Free();
    copy->Free();
  }
  EXPECT_EQ(zvStringToUtf8(Function<TzvSqlsfCase>(u"CASE WHEN 1 = 0 THEN 1 END")->ToString()),
            " CASE   WHEN  1 = 0 THEN  1 ELSE NULL END");
  auto* c = Function<TzvSqlsfCase>(u"CASE WHEN 1 = 0 THEN 1 END");
  // An Int32 CASE is accepted where a Double is expected, but not where text is. The message
  // quotes the node's own printed form, with its doubled blanks.
  EXPECT_NO_THROW(c->MatchType(&Context, FT::zvtDouble));
  EXPECT_EQ(zvsqlRaised([&] { c->MatchType(&Context, FT::zvtNullString); }),
            zvsfStmt("Type mismatch [ CASE   WHEN  1 = 0 THEN  1 ELSE NULL END]"));
  // The message names the source class first and the target second.
  EXPECT_EQ(zvsqlRaised([&] { c->Assign(*Function<TzvSqlsfNullIf>(u"NULLIF(1, 2)")); }),
            zvsfError("TzvSqlsfNullIf not compatible with TzvSqlsfCase"));
}

TEST_F(SqlSpecialFunc, CaseStaticLevels) {
  // A simple clause recomputes its level when asked again; the CASE takes the least static of its parts.
  auto* simple = Function<TzvSqlsfCase>(u"CASE 1 WHEN 1 THEN 1 END");
  TzvSqlSimpleWhenClause* clause = simple->FSimpleWhenClauseList->Clause(0);
  TzvSqlTestFacColumn* value = nullptr;
  zvsfReplace(clause->FThenExp, Column(clause, FT::zvtInt32, TzvVariant(int32_t(1)), &value));
  // The operand and the WHEN value are literals, so this column alone pulls the clause, and with
  // it the whole CASE, down to hsvRow.
  value->Level = TzvSqlHasStaticValue::hsvRow;
  EXPECT_EQ(clause->HasStaticValue(&Context), TzvSqlHasStaticValue::hsvRow);
  EXPECT_EQ(simple->HasStaticValue(&Context), TzvSqlHasStaticValue::hsvRow);
  // This frees the first column, so value is pointed at the new one before its Level is set.
  zvsfReplace(clause->FThenExp, Column(clause, FT::zvtInt32, TzvVariant(int32_t(1)), &value));
  value->Level = TzvSqlHasStaticValue::hsvContext;
  // StaticLevel takes no context and reports the level the clause has stored. The forced check has
  // to come first, or the answer could still be the hsvRow found for the column just replaced.
  clause->ForceCheckIfStatic(&Context);
  EXPECT_EQ(clause->StaticLevel(), TzvSqlHasStaticValue::hsvContext);
  // Literals only: constant, evaluated once.
  EXPECT_EQ(Function<TzvSqlsfCase>(u"CASE 2 WHEN 1 THEN 'a' ELSE 'b' END")->HasStaticValue(&Context),
            TzvSqlHasStaticValue::hsvYes);
}

TEST_F(SqlSpecialFunc, CaseAggregateQuestion) {
  // Every non-NULL branch must be aggregate; only NULL branches count as a constant (no nested aggregate).
  EXPECT_TRUE(Function<TzvSqlsfCase>(u"CASE WHEN a = 1 THEN SUM(b) ELSE MAX(b) END")->IsAggregate(true));
  // One plain branch, ELSE b, is enough to make the answer false, even beside SUM(b).
  EXPECT_FALSE(Function<TzvSqlsfCase>(u"CASE WHEN a = 1 THEN SUM(b) ELSE b END")->IsAggregate(true));
  EXPECT_FALSE(Function<TzvSqlsfCase>(u"CASE WHEN a = 1 THEN NULL END")->IsAggregate(true));
  EXPECT_TRUE(Function<TzvSqlsfCase>(u"CASE WHEN a = 1 THEN NULL END")->IsAggregate(false));
  // Compiles because a CASE with only NULL branches is not taken for an aggregate inside SUM. If
  // it were, this would be refused like the nested SUM below.
  EXPECT_NE(Expr(u"SUM(CASE WHEN a = 1 THEN NULL END)"), nullptr);
  // The error comes from compiling, so Expr alone raises it and nothing is evaluated.
  EXPECT_EQ(zvsqlRaised([&] { Expr(u"SUM(CASE WHEN a = 1 THEN SUM(b) END)"); }),
            "Aggregate functions may not be nested");
}

TEST_F(SqlSpecialFunc, CaseOfTenThousandClausesBindsEvaluatesAndFrees) {
  // The operand equals the WHEN value of the last clause, i = 9999, so all 10000 values are
  // compared before the result 9999 * 2 = 19998 comes out. The tree stays in the fixture's
  // Compiled list and is freed with the fixture, which makes teardown part of the test.
  TzvString text = u"CASE 9999";
  for (int i = 0; i < 10000; ++i)
    text += u" WHEN " + TzvVariant(int32_t(i)).ToString() + u" THEN " + TzvVariant(int32_t(i * 2)).ToString();
  text += u" END";
  EXPECT_EQ(Eval(text), TzvVariant(int64_t(19998)));
}

// ---------------------------------------------------------------------------------------------------------------
// CAST

TEST_F(SqlSpecialFunc, CastToIntegerTargets) {
  // Fractions are cut toward zero: 2.9 gives 2 and -2.9 gives -2. A timestamp loses its time of
  // day, so 45418.75 gives 45418. The number in a range message need not be the source value:
  // 4294967296 is 2 to the power 32, whose low 32 bits are 0, and 0 is what the message shows. A
  // DWORD result is compared with a double, and BIGINT is printed back as LARGEINT.
  const struct {
    const char16_t* Text;
    TzvVariant Value; // Empty: Error holds the message
    const char* Error;
  } rows[] = {
      {u"CAST(300 AS BYTE)", {}, "Range error while casting: byte value out of range:300"},
      {u"CAST(-1 AS WORD)", {}, "Range error while casting: word value out of range:-1"},
      {u"CAST(4294967296 AS INT)", {}, "Range error while casting: integer value out of range:0"},
      {u"CAST(-129 AS SHORTINT)", {}, "Range error while casting: shortint value out of range:-129"},
      {u"CAST(40000 AS SMALLINT)", {}, "Range error while casting: smallint value out of range:40000"},
      {u"CAST(-1 AS DWORD)", {}, "Range error while casting: dword value out of range:-1"},
      {u"CAST(2.9 AS INT)", TzvVariant(int32_t(2)), nullptr},
      {u"CAST(-2.9 AS INT)", TzvVariant(int32_t(-2)), nullptr},
      {u"CAST('12' AS INT)", TzvVariant(int32_t(12)), nullptr},
      {u"CAST(255 AS BYTE)", TzvVariant(uint8_t(255)), nullptr},
      {u"CAST(4294967295 AS DWORD)", TzvVariant(4294967295.0), nullptr},
      {u"CAST(TIMESTAMP '2024-05-06 18:00:00' AS BIGINT)", TzvVariant(int64_t(45418)), nullptr},
      {u"CAST(TRUE AS INT)", TzvVariant(int32_t(1)), nullptr},
      {u"CAST(1E300 AS BIGINT)", {}, "Error in statement: Integer overflow [CAST(1E300 AS LARGEINT )]"},
      {u"CAST(-1E300 AS INT)", {}, "Range error while casting: integer value out of range:0"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(zvStringToUtf8(row.Text));
    // A row with an Error must raise; its empty Value is not looked at.
    if (row.Error != nullptr)
      EXPECT_EQ(Raised(row.Text), zvsfError(row.Error));
    else
      EXPECT_EQ(Eval(row.Text), row.Value);
  }
  // Kept out of the table because this message has no class name in front, and the table adds one
  // to every error.
  EXPECT_EQ(Raised(u"CAST('1x' AS INT)"), "'1x' is not a valid integer value");
}

TEST_F(SqlSpecialFunc, CastToOtherTargets) {
  // Dates are day numbers with the time as a fraction: 18:00 is 0.75 and 10:00 is 10.0 / 24. A
  // TIME cast to TIMESTAMP has no day of its own and takes that of the context's start time,
  // 45418.75, which gives 45418 + 10.0 / 24.
  const double day = 45418; // 2024-05-06
  // MONEY keeps four decimals and rounds: 1.23456 becomes 12346 ten-thousandths, and the negative
  // value mirrors it. DECIMAL(10,2) gives 1.23, written as 12300. Text too long for CHAR is cut
  // without an error, and text too short is padded with blanks; VARCHAR is not padded, and without
  // a length it keeps one character. FLOAT goes through single precision, so 0.1 comes back as
  // double(0.1f).
  const struct {
    const char16_t* Text;
    TzvVariant Value;
  } rows[] = {
      {u"CAST('false' AS BOOLEAN)", TzvVariant(false)},
      {u"CAST('True' AS BOOLEAN)", TzvVariant(true)},
      {u"CAST(0.0 AS BOOLEAN)", TzvVariant(false)},
      {u"CAST(2 AS BOOLEAN)", TzvVariant(true)},
      {u"CAST(1.23456 AS DECIMAL(10,2))", TzvVariant::Currency(12300)},
      {u"CAST(1.23456 AS MONEY)", TzvVariant::Currency(12346)},
      {u"CAST(-1.23456 AS MONEY)", TzvVariant::Currency(-12346)},
      {u"CAST('2.5' AS DOUBLE PRECISION)", TzvVariant(2.5)},
      {u"CAST(0.1 AS FLOAT)", TzvVariant(double(0.1f))},
      {u"CAST(DATE '2024-05-06' AS VARCHAR(20))", TzvVariant(u"DATE'2024-05-06'")},
      {u"CAST('12345' AS CHAR(3))", TzvVariant(u"123")},
      {u"CAST('ab' AS CHAR(4))", TzvVariant(u"ab  ")},
      {u"CAST('ab' AS VARCHAR(4))", TzvVariant(u"ab")},
      {u"CAST(12345 AS CLOB)", TzvVariant(u"12345")},
      {u"CAST('abc' AS VARCHAR)", TzvVariant(u"a")},
      {u"CAST(TIME '10:00:00' AS TIMESTAMP)", TzvVariant::Date(day + 10.0 / 24)},
      {u"CAST(TIMESTAMP '2024-05-06 18:00:00' AS DATE)", TzvVariant::Date(day)},
      {u"CAST(TIMESTAMP '2024-05-06 18:00:00' AS TIME)", TzvVariant::Date(0.75)},
      {u"CAST('2024-05-06' AS DATE)", TzvVariant::Date(day)},
      {u"CAST('18:00:00' AS TIME)", TzvVariant::Date(0.75)},
      {u"CAST('2024-05-06 18:00:00' AS TIMESTAMP)", TzvVariant::Date(day + 0.75)},
      {u"CAST('{0a1b2c3d-0000-0000-0000-00000000abcd}' AS GUID)",
       TzvVariant(u"{0A1B2C3D-0000-0000-0000-00000000ABCD}")},
      {u"CAST(NULL AS INT)", TzvVariant::Null()},
      {u"CAST(CAST(NULL AS INT) AS VARCHAR(3))", TzvVariant::Null()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(zvStringToUtf8(row.Text));
    EXPECT_EQ(Eval(row.Text), row.Value);
  }
  // A number that does not fit CHAR(3) is refused, although text of the same length is cut in the
  // table above. BCD(2,2) fails because a precision equal to the scale is not enough. Error holds
  // the complete text, since the GUID message has no class name or statement prefix.
  const struct {
    const char16_t* Text;
    std::string Error;
  } errors[] = {
      {u"CAST('yes' AS BOOLEAN)", zvsfStmt("Invalid cast at line 1, pos 5")},
      {u"CAST(12345 AS CHAR(3))", zvsfStmt("Invalid cast at line 1, pos 5 string data truncation")},
      {u"CAST(1 AS BCD(2,2))", zvsfError("DECIMAL precision must be greater than scale")},
      {u"CAST('x' AS TIME)", zvsfStmt("\" does not represent a valid SQL time")},
      {u"CAST('x' AS DATE)", zvsfStmt("Cast error: The string \"x\" does not represent a valid SQL date")},
      {u"CAST('x' AS TIMESTAMP)", zvsfStmt("Cast error: The string \"x\" does not represent a valid SQL timestamp")},
      {u"CAST(1 AS BLOB)", zvsfStmt("Invalid cast at line 1, pos 5")},
      {u"CAST(1 AS BYTEARRAY(4))", zvsfStmt("Invalid cast at line 1, pos 5")},
      {u"CAST(TRUE AS DATE)", zvsfStmt("Invalid cast at line 1, pos 5")},
      {u"CAST(1 AS GUID)", zvsfStmt("Invalid cast at line 1, pos 5")},
      {u"CAST('x' AS GUID)", "'x' is not a valid GUID value"},
  };
  for (const auto& row : errors) {
    SCOPED_TRACE(zvStringToUtf8(row.Text));
    EXPECT_EQ(Raised(row.Text), row.Error);
  }
  // An interval target is never a cast.
  auto* cast = Function<TzvSqlsfCast>(u"CAST(1 AS INT)");
  // The type is set on the parsed node directly and GetValue called without a type check first, so
  // the refusal comes from the evaluation itself.
  cast->FDataType = FT::zvtInterval;
  EXPECT_EQ(zvsqlRaised([&] { TzvVariant v; cast->GetValue(&Context, v); }), zvsfStmt("Invalid cast at line 1, pos 5"));
}

TEST_F(SqlSpecialFunc, TextFormsArePinned) {
  // Doubles are written with 15 significant digits, so 123456789012345678 ends in ...346E17.
  // Single asks for the shorter form of a value that came from single precision: double(0.1f) is
  // slightly more than 0.1 but prints as 0.1. For dates the value picks the keyword: no day part
  // gives TIME, no fraction gives DATE, and both give TIMESTAMP. Trailing zeros go, so -12.50
  // prints as -12.5.
  const struct {
    TzvVariant Value;
    bool Single;
    const char16_t* Text;
  } rows[] = {
      {TzvVariant(1.5), false, u"1.5"},
      {TzvVariant(1e20), false, u"1E20"},
      {TzvVariant(1e-5), false, u"1E-5"},
      {TzvVariant(123456789012345678.0), false, u"1.23456789012346E17"},
      {TzvVariant(0.1f), false, u"0.1"},
      {TzvVariant(double(0.1f)), true, u"0.1"},
      {TzvVariant::Currency(25000), false, u"2.5"},
      {TzvVariant::Date(10.0 / 24), false, u"TIME'10:00:00'"},
      {TzvVariant::Date(45418), false, u"DATE'2024-05-06'"},
      {TzvVariant::Date(45418.75), false, u"TIMESTAMP'2024-05-06 18:00:00'"},
      {TzvVariant(true), false, u"TRUE"},
      {TzvVariant(int64_t(-42)), false, u"-42"},
      {zvsfBcd("-12.50"), false, u"-12.5"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(zvStringToUtf8(row.Text));
    EXPECT_EQ(zvSqlValueTextForm(row.Value, row.Single), row.Text);
  }
  // CAST writes the same forms.
  EXPECT_EQ(Eval(u"CAST(TIME '10:00:00' AS VARCHAR(20))"), TzvVariant(u"TIME'10:00:00'"));
  EXPECT_EQ(Eval(u"CAST(1E20 AS VARCHAR(20))"), TzvVariant(u"1E20"));
}

TEST_F(SqlSpecialFunc, CastLocaleStreamsAndPrinting) {
  // No character set or collation: the argument's descriptor (a column's, here); compare flags alone make none.
  TzvLocaleDescriptor columnLocale(nullptr);
  auto* plain = Function<TzvSqlsfCast>(u"CAST('a' AS VARCHAR(5))");
  // The flags are attached by hand to a cast with neither character set nor collation. Had they
  // been enough to build a descriptor, the call below would not return the address of
  // columnLocale.
  plain->FCompareFlags = new TzvSqlCompareFlags(plain);
  plain->FCompareFlags->FIgnoreWidth = true;
  TzvSqlTestFacColumn* column = nullptr;
  zvsfReplace(plain->FExp, Column(plain, FT::zvtNullString, TzvVariant(u"a"), &column));
  column->Locale = &columnLocale;
  EXPECT_EQ(plain->GetLocaleDesc(&Context), &columnLocale);
  // A collation gives a descriptor of its own with the flags.
  auto* collated = Function<TzvSqlsfCast>(u"CAST('a' AS VARCHAR(5) LOCALE 1033 IGNORE WIDTH USE STRING SORT)");
  TzvLocaleDescriptor* own = collated->GetLocaleDesc(&Context);
  ASSERT_NE(own, nullptr);
  EXPECT_NE(own->Locale(), 0u);
  EXPECT_TRUE(own->IgnoreWidth());
  EXPECT_TRUE(own->UseStringSort());
  EXPECT_FALSE(own->IgnoreSymbols());
  // The second call must return the same pointer: the descriptor is built once and kept by the
  // cast.
  EXPECT_EQ(collated->GetLocaleDesc(&Context), own);
  // COLLATE by name: the name resolves to its locale when first asked.
  const TzvString name = zvCollationNameFromLocale(1031);
  auto* named = Function<TzvSqlsfCast>(u"CAST('a' AS VARCHAR(5) COLLATE '" + name + u"' IGNORE SYMBOLS)");
  TzvLocaleDescriptor* byName = named->GetLocaleDesc(&Context);
  ASSERT_NE(byName, nullptr);
  EXPECT_EQ(byName->Locale(), 1031u);
  EXPECT_TRUE(byName->IgnoreSymbols());
  // Asked after GetLocaleDesc, which is the step that resolves the name and leaves the locale in
  // the cast.
  EXPECT_EQ(named->Locale(), 1031);

  // The stream: marker, format 1 and every field; read back equal.
  auto* cast = Function<TzvSqlsfCast>(u"CAST(a AS VARCHAR(5) CHARACTER SET 'win1252' LOCALE 1033 USE STRING SORT)");
  TzvBytes bytes;
  TzvSqlNode* read = RoundTrip(*cast, &bytes);
  // After the envelope (0xFF, version, class name): the marker 2147483647, format 1, the data type.
  const size_t envelope = 1 + 4 + 1 + std::u16string_view(u"TzvSqlsfCast").size();
  // Guards the iterator arithmetic below, which would run past the end of a shorter stream.
  ASSERT_GT(bytes.size(), envelope + 12);
  // Three four-byte integers, lowest byte first. The marker, FF FF FF 7F, stands where the older
  // form has its data type, which lets a reader tell the two forms apart.
  EXPECT_EQ(TzvBytes(bytes.begin() + long(envelope), bytes.begin() + long(envelope) + 12),
            (TzvBytes{0xFF, 0xFF, 0xFF, 0x7F, 1, 0, 0, 0, uint8_t(FT::zvtNullString), 0, 0, 0}));
  EXPECT_TRUE(read->Equals(cast));
  EXPECT_EQ(read->ToString(), cast->ToString());
  read->Free();
  // The printed form gives only the data type and size, leaving out character set, locale and
  // flags. Equal text therefore does not prove equal casts, and Equals is checked as well.
  EXPECT_EQ(zvStringToUtf8(cast->ToString()), " CAST(a AS NULLSTRING(5) )");
  // The older form: the data type first, no names or flags.
  TzvMemoryStream old;
  {
    // Lends only its argument, the 7. It is a cast to INT while the stream says zvtInt16, so an
    // Int16 result shows that the type came from the stream.
    auto* source = Function<TzvSqlsfCast>(u"CAST(7 AS INT)");
    TzvSqlPSMWriter w(old);
    // The envelope is written by hand because WriteNode would write the current form. The order of
    // the calls is the older layout and must not change.
    w.WriteByte(0xFF);
    w.WriteInt(1);
    w.WritePString(u"TzvSqlsfCast");
    w.WriteInt(static_cast<int32_t>(FT::zvtInt16));
    w.WriteInt(0);
    w.WriteNodeOpt(source->FExp);
    w.WriteInt(0);
  }
  // The writer leaves the position at the end, so the stream is rewound before reading.
  old.SetPosition(0);
  TzvSqlPSMReader r(old);
  TzvSqlNode* oldNode = r.ReadNode(Owner.Statement);
  auto* oldCast = dynamic_cast<TzvSqlsfCast*>(oldNode);
  ASSERT_NE(oldCast, nullptr);
  EXPECT_EQ(oldCast->FDataType, FT::zvtInt16);
  TzvVariant v;
  oldCast->GetValue(&Context, v);
  EXPECT_EQ(v, TzvVariant(int16_t(7)));
  oldNode->Free();
}

// ---------------------------------------------------------------------------------------------------------------
// CHAR_LENGTH, OCTET_LENGTH

TEST_F(SqlSpecialFunc, Lengths) {
  // A wide character takes two octets, so N'abc' has 3 characters and 6 octets, while the plain
  // 'abc' gives 3 either way. A Null argument gives Null, and a binary literal counts its bytes:
  // X'0A0B0C' has 3.
  const struct {
    const char16_t* Text;
    TzvVariant Value;
  } rows[] = {
      {u"CHAR_LENGTH(N'abc')", TzvVariant(int32_t(3))},
      {u"CHAR_LENGTH(N'abc' USING OCTETS)", TzvVariant(int32_t(6))},
      {u"OCTET_LENGTH(N'abc')", TzvVariant(int32_t(6))},
      {u"CHAR_LENGTH('abc')", TzvVariant(int32_t(3))},
      {u"CHAR_LENGTH('abc' USING OCTETS)", TzvVariant(int32_t(3))},
      {u"OCTET_LENGTH('abc')", TzvVariant(int32_t(3))},
      {u"CHARACTER_LENGTH('')", TzvVariant(int32_t(0))},
      {u"CHAR_LENGTH(CAST(NULL AS VARCHAR(2)))", TzvVariant::Null()},
      {u"OCTET_LENGTH(X'0A0B0C')", TzvVariant(int32_t(3))},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(zvStringToUtf8(row.Text));
    TzvSqlSimpleExpression* e = Expr(row.Text);
    EXPECT_EQ(e->GetType(&Context), FT::zvtInt32);
    EXPECT_EQ(Eval(e), row.Value);
  }
  auto* len = Function<TzvSqlsfCharLen>(u"CHAR_LENGTH('abc' USING OCTETS)");
  EXPECT_EQ(zvStringToUtf8(len->ToString()), " CHAR_LENGTH('abc' USING OCTETS )");
  // The match is strict: even the wider Int64 is refused for this Int32 result.
  EXPECT_EQ(zvsqlRaised([&] { len->MatchType(&Context, FT::zvtInt64); }),
            zvsfStmt("Type mismatch [ CHAR_LENGTH('abc' USING OCTETS )]"));
  // USING OCTETS is part of a node's identity, though for this literal both forms give 3.
  EXPECT_FALSE(len->Equals(Function<TzvSqlsfCharLen>(u"CHAR_LENGTH('abc')")));
}

// ---------------------------------------------------------------------------------------------------------------
// COALESCE, NULLIF, POSITION

TEST_F(SqlSpecialFunc, CoalesceNullIfPositionValues) {
  // NULLIF compares by plain equality: 'a' and 'A' differ, so 'a' is returned, while 5 and 5.0 are
  // equal and give Null. With a Null as second argument the first one comes back. POSITION counts
  // from 1 and gives 0 for no match, for a pattern longer than the text and for a Null on either
  // side, where CHAR_LENGTH would give Null.
  const struct {
    const char16_t* Text;
    TzvVariant Value;
  } rows[] = {
      {u"COALESCE(NULL, NULL)", TzvVariant::Null()},
      {u"COALESCE(NULL, 2, 3)", TzvVariant(int64_t(2))},
      {u"NULLIF(1, 1)", TzvVariant::Null()},
      {u"NULLIF('a', 'A')", TzvVariant(u"a")},
      {u"NULLIF(NULL, 1)", TzvVariant::Null()},
      {u"NULLIF(1, NULL)", TzvVariant(int64_t(1))},
      {u"NULLIF(5, 5.0)", TzvVariant::Null()},
      {u"POSITION('' IN 'abc')", TzvVariant(int32_t(1))},
      {u"POSITION('c' IN 'abc')", TzvVariant(int32_t(3))},
      {u"POSITION('x' IN 'abc')", TzvVariant(int32_t(0))},
      {u"POSITION('B' IN 'abc')", TzvVariant(int32_t(0))},
      {u"POSITION('abcd' IN 'abc')", TzvVariant(int32_t(0))},
      {u"POSITION(NULL IN 'abc')", TzvVariant(int32_t(0))},
      {u"POSITION('a' IN NULL)", TzvVariant(int32_t(0))},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(zvStringToUtf8(row.Text));
    EXPECT_EQ(Eval(row.Text), row.Value);
  }
  // USING OCTETS doubles a position in a wide string only.
  for (const auto& [type, expected] : {std::pair{FT::zvtWideString, 6}, std::pair{FT::zvtNullString, 3}}) {
    auto* p = Function<TzvSqlsfPosition>(u"POSITION('c' IN 'abc' USING OCTETS)");
    zvsfReplace(p->FArg2, Column(p, type, TzvVariant(u"abc")));
    TzvVariant v;
    p->GetValue(&Context, v);
    EXPECT_EQ(v, TzvVariant(int32_t(expected))) << int(type);
  }
}

TEST_F(SqlSpecialFunc, CoalesceTypesShortCircuitAndStrictness) {
  const struct {
    // Unlike CASE, COALESCE lets text and numbers mix: NullString followed by Int32 gives
    // NullString, where CASE raises a mismatch. The first argument is Null in each row, yet its
    // type still counts.
    FT A, B;
    FT Result;
  } rows[] = {
      {FT::zvtInt32, FT::zvtDouble, FT::zvtDouble},
      {FT::zvtSingle, FT::zvtDouble, FT::zvtDouble},
      {FT::zvtInt32, FT::zvtWideString, FT::zvtWideString},
      {FT::zvtInt32, FT::zvtInt16, FT::zvtInt16}, // the argument's own type, not Int64
      {FT::zvtNullString, FT::zvtInt32, FT::zvtNullString},
  };
  for (const auto& row : rows) {
    auto* c = Function<TzvSqlsfCoalesce>(u"COALESCE(1, 2)");
    // Drops the parsed literals so that the arguments are just the columns added below. The text
    // in Function only serves to get a node of the right class.
    c->Clear();
    c->AddArg(Column(c, row.A, TzvVariant::Null()));
    c->AddArg(Column(c, row.B, TzvVariant(int32_t(1))));
    EXPECT_EQ(c->GetType(&Context), row.Result) << int(row.A) << " " << int(row.B);
  }
  // COALESCE(NULL, 2, 3) never evaluates 3; the node is never static.
  auto* c = Function<TzvSqlsfCoalesce>(u"COALESCE(1)");
  c->Clear();
  std::vector<TzvSqlTestFacColumn*> cols(3);
  const TzvVariant values[] = {TzvVariant::Null(), TzvVariant(int32_t(2)), TzvVariant(int32_t(3))};
  for (size_t i = 0; i < 3; ++i)
    c->AddArg(Column(c, FT::zvtInt32, values[i], &cols[i]));
  TzvVariant v;
  // The first column is Null and the second holds 2, so the search ends there and the counter of
  // the third must stay at 0.
  c->GetValue(&Context, v);
  EXPECT_EQ(v, TzvVariant(int32_t(2)));
  EXPECT_EQ(cols[2]->Evaluations, 0);
  EXPECT_EQ(c->HasStaticValue(&Context), TzvSqlHasStaticValue::hsvNo);
  // A copy and a reloaded node are not strict.
  c->fStrictTypes = true;
  // The flag is set just before cloning, so false in the copy shows that Clone does not carry it.
  // Equals still holds, so the flag plays no part in equality.
  auto* copy = static_cast<TzvSqlsfCoalesce*>(c->Clone(Owner.Statement));
  EXPECT_FALSE(copy->fStrictTypes);
  EXPECT_TRUE(copy->Equals(c));
  copy->Free();
  auto* coalesce = Function<TzvSqlsfCoalesce>(u"COALESCE(a, b, 3)");
  TzvSqlNode* read = RoundTrip(*coalesce);
  EXPECT_TRUE(read->Equals(coalesce));
  EXPECT_EQ(zvStringToUtf8(read->ToString()), " COALESCE(a, b, 3)");
  read->Free();
}

TEST_F(SqlSpecialFunc, TypeChecksAndLocales) {
  // The functions differ in strictness: COALESCE(1, 2) and CAST(1 AS INT) are accepted for a
  // Double, while NULLIF(1, 2) takes Int32 and refuses Double, and POSITION refuses Int64. Text
  // results pass for other text types, such as wide strings or memos.
  const struct {
    const char16_t* Text;
    FT Expected;
    bool Ok;
  } rows[] = {
      {u"COALESCE(1, 2)", FT::zvtDouble, true},  {u"COALESCE(1, 2)", FT::zvtNullString, false},
      {u"COALESCE('a', 'b')", FT::zvtBlobMemo, true}, {u"NULLIF('a', 'b')", FT::zvtWideString, true},
      {u"NULLIF(1, 2)", FT::zvtDouble, false},   {u"NULLIF(1, 2)", FT::zvtInt32, true},
      {u"POSITION('a' IN 'b')", FT::zvtInt32, true}, {u"POSITION('a' IN 'b')", FT::zvtInt64, false},
      {u"CAST(1 AS INT)", FT::zvtDouble, true},  {u"CAST(1 AS INT)", FT::zvtDate, false},
      {u"CAST('a' AS VARCHAR(2))", FT::zvtBlobMemo, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(zvStringToUtf8(row.Text) + " " + std::to_string(int(row.Expected)));
    TzvSqlSimpleExpression* e = Expr(row.Text);
    // The unchecked cast relies on each text being a single function call, so that its only factor
    // is a TzvSqlFacFunc.
    auto* f = static_cast<TzvSqlFacFunc*>(e->SingleFactor())->ScalarFunc();
    const std::string raised = zvsqlRaised([&] { f->MatchType(&Context, row.Expected); });
    // zvsqlRaised returns "(none)" when nothing was raised.
    if (row.Ok)
      EXPECT_EQ(raised, "(none)");
    else
      EXPECT_EQ(raised, zvsfStmt(("Type mismatch [" + zvStringToUtf8(f->ToString()) + "]").c_str()));
  }
  // POSITION of a number: the argument's own type check.
  EXPECT_NE(Raised(u"POSITION(DATE '2024-01-01' IN 'abc')").find("Type mismatch"), std::string::npos);
  // Branches under two collations.
  TzvLocaleDescriptor l1(nullptr), l2(nullptr);
  // Two different locales on two branches leave no common descriptor to sort or compare with. The
  // test sets them straight on the columns, so no collation has to be parsed.
  l1.SetLocale(1033);
  l2.SetLocale(1031);
  auto* c = Function<TzvSqlsfCoalesce>(u"COALESCE(1)");
  c->Clear();
  TzvSqlTestFacColumn *a = nullptr, *b = nullptr;
  c->AddArg(Column(c, FT::zvtNullString, TzvVariant(u"x"), &a));
  c->AddArg(Column(c, FT::zvtNullString, TzvVariant(u"y"), &b));
  a->Locale = &l1;
  b->Locale = &l2;
  // Both arguments print as C, the name that Column gives to each test column.
  EXPECT_EQ(zvsqlRaised([&] { c->GetLocaleDesc(&Context); }),
            zvsfError("Incompatible locales in expression: COALESCE(C, C)"));
  auto* k = Function<TzvSqlsfCase>(u"CASE WHEN 1 = 1 THEN 'a' ELSE 'b' END");
  TzvSqlWhenClause* clause = k->FWhenClauseList->Clause(0);
  zvsfReplace(clause->FThenExp, Column(clause, FT::zvtNullString, TzvVariant(u"x"), &a));
  zvsfReplace(k->FElseExp, Column(k, FT::zvtNullString, TzvVariant(u"y"), &b));
  a->Locale = &l1;
  b->Locale = &l2;
  EXPECT_NE(zvsqlRaised([&] { k->GetLocaleDesc(&Context); }).find("Incompatible locales in expression:"),
            std::string::npos);
  // A branch without a descriptor does not conflict. The other one's is used, and the same pointer
  // is returned, not a copy.
  b->Locale = nullptr;
  EXPECT_EQ(k->GetLocaleDesc(&Context), &l1);
}

TEST_F(SqlSpecialFunc, EveryClassPrintsCopiesAndStreams) {
  // No text names a column, so each can be evaluated before and after copying. The last one puts a
  // sign in front of the cast, which belongs to the expression and not to the function; that is
  // why whole expressions are compared here.
  const TzvString texts[] = {
      u"CAST(1 AS INT)",        u"CAST(NULL AS VARCHAR(3))", u"CHAR_LENGTH('abc' USING OCTETS)",
      u"OCTET_LENGTH(N'x')",    u"COALESCE(1, 'a', NULL)",   u"NULLIF('a', 'b')",
      u"POSITION('a' IN 'abc' USING OCTETS)", u"CASE 1 WHEN 1 THEN 2 END",
      u"-CAST(2 AS INT)",
  };
  for (const TzvString& text : texts) {
    SCOPED_TRACE(zvStringToUtf8(text));
    TzvSqlSimpleExpression* e = Expr(text);
    // Taken before the tree is printed, cloned or streamed, as the reference for the trees derived
    // from it.
    const TzvVariant value = Eval(e);
    // Printed, parsed again: an equal tree with the same value.
    TzvSqlSimpleExpression* again = Expr(e->ToString());
    EXPECT_TRUE(again->Equals(e)) << zvStringToUtf8(e->ToString());
    EXPECT_EQ(Eval(again), value);
    TzvSqlNode* copy = e->Clone(Owner.Statement);
    EXPECT_TRUE(copy->Equals(e));
    copy->Free();
    TzvBytes first, second;
    TzvSqlNode* read = RoundTrip(*e, &first);
    EXPECT_TRUE(read->Equals(e));
    EXPECT_EQ(Eval(static_cast<TzvSqlSimpleExpression*>(read)), value);
    // Writes the node that was itself read from a stream. Equal bytes in the second generation
    // show that reading loses nothing the writer puts out.
    TzvSqlNode* twice = RoundTrip(*read, &second);
    EXPECT_EQ(first, second);
    twice->Free();
    read->Free();
  }
  EXPECT_EQ(zvStringToUtf8(Function<TzvSqlsfNullIf>(u"NULLIF(1, 2)")->ToString()), " NULLIF(1 , 2)");
  EXPECT_EQ(zvStringToUtf8(Function<TzvSqlsfPosition>(u"POSITION('a' IN s USING OCTETS)")->ToString()),
            " POSITION('a' IN s USING OCTETS )");
  // A node's class name is written to the stream and picks the class when reading, so a class
  // missing from the registry could be written but not read back. The clause and list classes are
  // included because a CASE contains them.
  for (const char16_t* name : {u"TzvSqlsfCase", u"TzvSqlsfCast", u"TzvSqlsfCharLen", u"TzvSqlsfOctetLen",
                               u"TzvSqlsfCoalesce", u"TzvSqlsfNullIf", u"TzvSqlsfPosition", u"TzvSqlFacFunc",
                               u"TzvSqlWhenClause", u"TzvSqlSimpleWhenClause", u"TzvSqlWhenClauseList",
                               u"TzvSqlSimpleWhenClauseList", u"TzvSqlSimpleFunc"})
    EXPECT_TRUE(IsNodeTypeRegistered(name)) << zvStringToUtf8(name);
  // Not compatible across classes.
  auto* cast = Function<TzvSqlsfCast>(u"CAST(1 AS INT)");
  EXPECT_EQ(zvsqlRaised([&] { cast->Assign(*Function<TzvSqlsfCoalesce>(u"COALESCE(1)")); }),
            zvsfError("TzvSqlsfCoalesce not compatible with TzvSqlsfCast"));
}
