// Data types, column-default literals, collations and compare options.
#include "zvsqlCast.h"
#include "zvsqlGrammarTestSupport.h"
#include "zvsqlLiteral.h"
#include "zvsqlSQLTokenizer.h"
#include "zvsqlTextLiterals.h"
#include "zvsrRequestDeadline.h"

namespace {

// Fixture for grammar rules run on a fragment instead of a whole statement. Keep tokenizes the
// text, a parser is set on the newest token list, a Parse method recognises the rule and the
// matching Compile method then builds the result under the owner statement.
class SqlTypeGrammar : public ::testing::Test {
protected:
  void SetUp() override { zvSetTimeout(0, true); }

  // The descriptor of a data type written alone; false when it does not parse.
  bool DataType(const TzvString& aText, TzvSqlDataTypeDesc& aDesc) {
    // Keep has to run first, because the parser is built on the last token list.
    Keep(aText);
    TzvsqlGrammarParser parser(Tokens.back().get());
    // A failed parse returns before the compile step, so aDesc keeps the values it came with.
    if (!parser.ParseDataType()) return false;
    parser.CompileDataType(Owner.Statement, aDesc);
    // The descriptor only points to the flags node. Adding it to Values keeps the node with the
    // statement after the descriptor has gone out of scope.
    if (aDesc.CompareFlags != nullptr) Owner.Statement->Values.push_back(aDesc.CompareFlags);
    return true;
  }
  // The literal of a column default written alone (owned by the owner statement); nil when it does not parse.
  TzvSqlLiteral* DefaultLiteral(const TzvString& aText) {
    Keep(aText);
    TzvsqlGrammarParser parser(Tokens.back().get());
    if (!parser.ParseDefaultLiteral()) return nullptr;
    // Compiling is valid only after ParseDefaultLiteral has succeeded on the same parser, since it
    // builds from what that call recognised.
    TzvSqlLiteral* lit = parser.CompileDefaultLiteral(Owner.Statement);
    Owner.Statement->Values.push_back(lit);
    return lit;
  }
  // Each text is copied behind a unique_ptr because the tokenizer gets a pointer to its
  // characters. When the vector grows only the pointers move, and the characters stay in place.
  // The function returns void because ASSERT_TRUE leaves with a plain return.
  void Keep(const TzvString& aText) {
    Texts.push_back(std::make_unique<TzvString>(aText));
    std::unique_ptr<TTokenList> tokens;
    TzvSQLTokenizer tokenizer;
    ASSERT_TRUE(tokenizer.Tokenize(Texts.back()->data(), Texts.back()->size(), false, false, tokens));
    Tokens.push_back(std::move(tokens));
  }

  TzvsqlGrammarOwner Owner;
  // Members are destroyed in reverse order, so the token lists go before the texts they were read
  // from, and the owner goes last.
  std::vector<std::unique_ptr<TzvString>> Texts;
  std::vector<std::unique_ptr<TTokenList>> Tokens;
};

} // namespace

// An exact number without decimals gets an integer type by its precision: 2 gives zvtInt8, 4
// zvtInt16, 9 zvtInt32 and 18 zvtInt64, while 19 no longer fits and becomes zvtFmtBCD. With
// decimals, (15,4) is still zvtBCD, but one more decimal in (15,5) or one more digit in (16,2)
// moves it to zvtFmtBCD. NUMERIC alone counts as 16 digits.
TEST_F(SqlTypeGrammar, DataTypesGiveFieldTypeSizeAndDecimals) {
  using T = TzvFieldType;
  // Size and Decimals do not mean the same for all types. FLOAT(7) puts its number in Decimals and
  // leaves Size 0. Character types without a length get 1, and Decimals is 1 for the fixed-length
  // ones. The large objects accept a length and drop it, so TEXT(100) has Size 0.
  const struct {
    TzvString Text;
    TzvFieldType Type;
    int32_t Size, Decimals;
  } cases[] = {
      {u"NUMERIC", T::zvtInt64, 16, 0},         {u"NUMERIC(2)", T::zvtInt8, 2, 0},
      {u"DECIMAL(4)", T::zvtInt16, 4, 0},       {u"DEC(9)", T::zvtInt32, 9, 0},
      {u"NUMERIC(18)", T::zvtInt64, 18, 0},     {u"NUMERIC(19)", T::zvtFmtBCD, 19, 0},
      {u"NUMERIC(15,4)", T::zvtBCD, 15, 4},     {u"NUMERIC(15,5)", T::zvtFmtBCD, 15, 5},
      {u"NUMERIC(16,2)", T::zvtFmtBCD, 16, 2},  {u"BCD", T::zvtBCD, 16, 0},
      {u"BCD(4)", T::zvtBCD, 4, 0},             {u"FMTBCD(20,3)", T::zvtFmtBCD, 20, 3},
      {u"MONEY", T::zvtCurrency, 16, 4},        {u"FLOAT(7)", T::zvtSingle, 0, 7},
      {u"FLOAT", T::zvtSingle, 0, 0},           {u"REAL", T::zvtDouble, 0, 0},
      {u"DOUBLE PRECISION", T::zvtDouble, 0, 0}, {u"EXTENDED", T::zvtExtended, 0, 0},
      {u"TINYINT", T::zvtByte, 0, 0},           {u"BYTE", T::zvtByte, 0, 0},
      {u"WORD", T::zvtWord16, 0, 0},            {u"DWORD", T::zvtWord32, 0, 0},
      {u"SHORTINT", T::zvtInt8, 0, 0},          {u"SMALLINT", T::zvtInt16, 0, 0},
      {u"INT", T::zvtInt32, 0, 0},              {u"INTEGER", T::zvtInt32, 0, 0},
      {u"LARGEINT", T::zvtInt64, 0, 0},         {u"BIGINT", T::zvtInt64, 0, 0},
      {u"CHAR(10)", T::zvtNullString, 10, 1},   {u"CHARACTER", T::zvtNullString, 1, 1},
      {u"CHAR VARYING(5)", T::zvtNullString, 5, 0}, {u"VARCHAR", T::zvtNullString, 1, 0},
      {u"NULLSTRING(8)", T::zvtNullString, 8, 0}, {u"SHORTSTRING(30)", T::zvtShortString, 30, 0},
      {u"SINGLECHAR", T::zvtChar, 1, 1},        {u"NCHAR VARYING(20)", T::zvtWideString, 20, 0},
      {u"NCHAR(3)", T::zvtWideString, 3, 1},    {u"NVARCHAR(4)", T::zvtWideString, 4, 0},
      {u"NATIONAL CHAR(2)", T::zvtWideString, 2, 1}, {u"NATIONAL CHARACTER VARYING", T::zvtWideString, 1, 0},
      {u"NSINGLECHAR", T::zvtWideChar, 1, 1},   {u"TEXT(100)", T::zvtBlobMemo, 0, 0},
      {u"CLOB", T::zvtBlobMemo, 0, 0},          {u"CHARACTER LARGE OBJECT(9)", T::zvtBlobMemo, 0, 0},
      {u"CHAR LARGE OBJECT", T::zvtBlobMemo, 0, 0}, {u"NTEXT", T::zvtBlobWideMemo, 0, 0},
      {u"NCHAR LARGE OBJECT", T::zvtBlobWideMemo, 0, 0}, {u"NATIONAL CHARACTER LARGE OBJECT", T::zvtBlobWideMemo, 0, 0},
      {u"NCLOB(5)", T::zvtBlobWideMemo, 0, 0},  {u"DATE", T::zvtDate, 0, 0},
      {u"TIME", T::zvtTime, 0, 0},              {u"DATETIME", T::zvtDateTime, 0, 0},
      {u"TIMESTAMP", T::zvtDateTime, 0, 0},     {u"BOOL", T::zvtBoolean, 0, 0},
      {u"BOOLEAN", T::zvtBoolean, 0, 0},        {u"BLOB(10)", T::zvtBlob, 0, 0},
      {u"BINARY LARGE OBJECT", T::zvtBlob, 0, 0}, {u"IMAGE", T::zvtBlobGraphic, 0, 0},
      {u"BYTEARRAY(16)", T::zvtByteArray, 16, 0}, {u"RECREV", T::zvtRecRev, 0, 0},
      {u"GUID", T::zvtGuid, 0, 0},              {u"AUTOINC", T::zvtAutoInc, 0, 0},
  };
  for (const auto& c : cases) {
    // A fresh descriptor for each case keeps values of the previous type from hiding a field that
    // was not set.
    TzvSqlDataTypeDesc d;
    ASSERT_TRUE(DataType(c.Text, d)) << zvStringToUtf8(c.Text);
    EXPECT_EQ(d.FieldType, c.Type) << zvStringToUtf8(c.Text);
    EXPECT_EQ(d.Size, c.Size) << zvStringToUtf8(c.Text);
    EXPECT_EQ(d.Decimals, c.Decimals) << zvStringToUtf8(c.Text);
    // Start and step are 1 for every type in the table, also for AUTOINC without numbers.
    EXPECT_EQ(d.AutoIncStart, 1);
    EXPECT_EQ(d.AutoIncStep, 1);
  }
  TzvSqlDataTypeDesc autoinc;
  ASSERT_TRUE(DataType(u"AUTOINC(100, 10)", autoinc));
  EXPECT_EQ(autoinc.AutoIncStart, 100);
  EXPECT_EQ(autoinc.AutoIncStep, 10);
  EXPECT_EQ(autoinc.Size, 0);
  // BYTEARRAY needs a length, and DOUBLE and NATIONAL need their second word. NCHAR takes no
  // character set, INT no collation and CHAR no second number. INT COLLATE 'x' begins with a valid
  // type, so its refusal shows that a matching beginning is not enough.
  for (const TzvString text : {u"BYTEARRAY", u"DOUBLE", u"NATIONAL", u"NCHAR CHARACTER SET 'x'", u"INT COLLATE 'x'",
                               u"CHAR(1, 2)", u"NUMERIC()"}) {
    TzvSqlDataTypeDesc d;
    EXPECT_FALSE(DataType(text, d)) << zvStringToUtf8(text);
  }
}

TEST_F(SqlTypeGrammar, CharacterSetsCollationsAndCompareOptions) {
  TzvSqlDataTypeDesc d;
  // IGNORE WIDTH stands twice on purpose: options may repeat and come in sequence, and a repeated
  // one simply stays on.
  ASSERT_TRUE(DataType(u"VARCHAR(5) CHARACTER SET 'win1252' COLLATE 'DE_de' IGNORE KANA TYPE IGNORE WIDTH "
                       u"IGNORE WIDTH USE STRING SORT",
                       d));
  // TokenToStr returns the token as written, so the quotes are part of the expected text.
  EXPECT_EQ(TokenToStr(d.CharacterSet), u"'win1252'");
  EXPECT_EQ(TokenToStr(d.CollationName), u"'DE_de'");
  ASSERT_NE(d.CompareFlags, nullptr);
  EXPECT_EQ(d.CompareFlags->Parent(), Owner.Statement);
  EXPECT_TRUE(d.CompareFlags->FIgnoreKanaType && d.CompareFlags->FIgnoreWidth && d.CompareFlags->FUseStringSort);
  EXPECT_FALSE(d.CompareFlags->FIgnoreNonSpace || d.CompareFlags->FIgnoreSymbols);

  TzvSqlDataTypeDesc locale;
  // A locale takes compare options just as a collation does, and it creates the flags node as
  // well.
  ASSERT_TRUE(DataType(u"NCHAR(2) LOCALE 1033 IGNORE NONSPACE IGNORE SYMBOLS", locale));
  EXPECT_EQ(locale.Locale, 1033);
  EXPECT_TRUE(locale.CompareFlags->FIgnoreNonSpace && locale.CompareFlags->FIgnoreSymbols);

  // A collation without options still has its flags node, every flag off.
  TzvSqlDataTypeDesc bare;
  ASSERT_TRUE(DataType(u"CHAR(3) CODEPAGE 1250 COLLATE 'x'", bare));
  EXPECT_EQ(bare.Codepage, 1250);
  ASSERT_NE(bare.CompareFlags, nullptr);
  EXPECT_FALSE(bare.CompareFlags->FIgnoreKanaType || bare.CompareFlags->FIgnoreNonSpace ||
               bare.CompareFlags->FIgnoreSymbols || bare.CompareFlags->FIgnoreWidth ||
               bare.CompareFlags->FUseStringSort);
  // No collation, no node.
  TzvSqlDataTypeDesc none;
  ASSERT_TRUE(DataType(u"VARCHAR(3)", none));
  EXPECT_EQ(none.CompareFlags, nullptr);
}

TEST_F(SqlTypeGrammar, CastKeepsTheDescriptorButNotTheAutoIncrementValues) {
  // The condition consists of the CAST alone, so the tree has a single factor to find. The
  // compiled result holds the tree, and c has to live as long as the nodes taken from it are read.
  const TzvSqlCompiledCondition c = zvSqlCompileCondition<TzvsqlGrammarParser>(
      u"CAST(a AS NCHAR VARYING(20) COLLATE 'x' IGNORE WIDTH)", Owner.Statement);
  auto* f = dynamic_cast<TzvSqlFacFunc*>(zvsqlOnlyFactor(c.Condition.get()));
  ASSERT_NE(f, nullptr);
  auto* cast = dynamic_cast<TzvSqlsfCast*>(f->ScalarFunc());
  ASSERT_NE(cast, nullptr);
  EXPECT_EQ(cast->FDataType, TzvFieldType::zvtWideString);
  EXPECT_EQ(cast->FSize, 20);
  EXPECT_EQ(cast->FDecimalPlaces, 0);
  EXPECT_EQ(TokenToStr(cast->FCollationName), u"'x'");
  ASSERT_NE(cast->FCompareFlags, nullptr);
  // The flags belong to the cast here, while a type compiled alone has the statement as their
  // parent.
  EXPECT_EQ(cast->FCompareFlags->Parent(), cast);
  EXPECT_TRUE(cast->FCompareFlags->FIgnoreWidth);
  EXPECT_NE(cast->FExp, nullptr);
  const TzvSqlCompiledCondition a =
      zvSqlCompileCondition<TzvsqlGrammarParser>(u"CAST(1 AS AUTOINC(5, 6))", Owner.Statement);
  // The numbers 5 and 6 are accepted by the grammar, but the cast node does not take them as size
  // or decimals; both stay 0.
  auto* autoinc = dynamic_cast<TzvSqlsfCast*>(static_cast<TzvSqlFacFunc*>(zvsqlOnlyFactor(a.Condition.get()))->ScalarFunc());
  ASSERT_NE(autoinc, nullptr);
  EXPECT_EQ(autoinc->FDataType, TzvFieldType::zvtAutoInc);
  EXPECT_EQ(autoinc->FSize, 0);
  EXPECT_EQ(autoinc->FDecimalPlaces, 0);
}

TEST_F(SqlTypeGrammar, DefaultLiteralsHaveTheirOwnOrderAndSignedNumbers) {
  auto* negative = dynamic_cast<TzvSqlIntegerLiteral*>(DefaultLiteral(u"-5"));
  ASSERT_NE(negative, nullptr);
  EXPECT_EQ(negative->FValue, -5);
  // The lowest integer default is the negated INT64_MAX. One lower would still fit a signed 64-bit
  // value, but its digits without the sign, 9223372036854775808, do not, and the text is refused
  // as an overflow.
  auto* lowest = dynamic_cast<TzvSqlIntegerLiteral*>(DefaultLiteral(u"-9223372036854775807"));
  ASSERT_NE(lowest, nullptr);
  EXPECT_EQ(lowest->FValue, -INT64_MAX);
  EXPECT_EQ(zvsqlRaised([&] { DefaultLiteral(u"-9223372036854775808"); }), "Integer overflow");
  auto* real = dynamic_cast<TzvSqlFloatLiteral*>(DefaultLiteral(u"-1.5"));
  ASSERT_NE(real, nullptr);
  // A real number keeps its sign in Negated and FloatText puts it back in front, unlike an
  // integer, whose value itself is negative.
  EXPECT_TRUE(real->Negated);
  EXPECT_EQ(real->FloatText(), u"-1.5");
  EXPECT_FALSE(dynamic_cast<TzvSqlFloatLiteral*>(DefaultLiteral(u"2.5"))->Negated);
  // Two adjacent string parts form one string literal, also when the first has the N prefix.
  EXPECT_NE(dynamic_cast<TzvSQLStringLiteral*>(DefaultLiteral(u"N'a' 'b'")), nullptr);
  EXPECT_NE(dynamic_cast<TzvSqlDateLiteral*>(DefaultLiteral(u"DATE '2020-01-01'")), nullptr);
  EXPECT_NE(dynamic_cast<TzvSqlISODateLiteral*>(DefaultLiteral(u"ISODATE '2020-001'")), nullptr);
  EXPECT_NE(dynamic_cast<TzvSqlTimeLiteral*>(DefaultLiteral(u"TIME '10:00'")), nullptr);
  EXPECT_NE(dynamic_cast<TzvSqlTimestampLiteral*>(DefaultLiteral(u"TIMESTAMP '2020-01-01 10:00'")), nullptr);
  EXPECT_NE(dynamic_cast<TzvSqlIntervalLiteral*>(DefaultLiteral(u"INTERVAL '1' DAY")), nullptr);
  EXPECT_NE(dynamic_cast<TzvSqlBooleanLiteral*>(DefaultLiteral(u"FALSE")), nullptr);
  EXPECT_NE(dynamic_cast<TzvSqlBlobLiteral*>(DefaultLiteral(u"X'00'")), nullptr);
  EXPECT_NE(dynamic_cast<TzvSqlGuidLiteral*>(DefaultLiteral(u"GUID '{00000000-0000-0000-0000-000000000000}'")),
            nullptr);
  EXPECT_NE(dynamic_cast<TzvSqlNullLiteral*>(DefaultLiteral(u"NULL")), nullptr);
  // Unicode literals and unsigned signs are no column defaults.
  EXPECT_EQ(DefaultLiteral(u"U&'x'"), nullptr);
  // A leading minus is accepted but a plus is not, and the minus has to be followed by a number,
  // so it cannot stand before a string.
  EXPECT_EQ(DefaultLiteral(u"+1"), nullptr);
  EXPECT_EQ(DefaultLiteral(u"- 'a'"), nullptr);
}
