// Literals and the literal and parameter factors: typing of integer and decimal texts, BLOB, GUID and date
// conversion with their errors, interval arithmetic, NULL, printing, copying and byte-exact streams, statement
// parameters with their typed envelope, and the list question "only constants and parameters".
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>

#include "zvsdFmtBcd.h"
#include "zvsqlBlock.h"
#include "zvsqlContext.h"
#include "zvsqlFactors.h"
#include "zvsqlLiteral.h"
#include "zvsqlSQLTokenizer.h"
#include "zvsqlSimpleExpr.h"
#include "zvsqlStream.h"
#include "zvsqlTestFactors.h"
#include "zvsqlTestNodes.h"

namespace {

using FT = TzvFieldType;
using ID = TzvSqlIntervalDef;

// A statement that owns the nodes of one test.
struct TzvLitFixture {
  TzvLitFixture() : Root(new TzvSqlTestStatement(nullptr)) {}
  ~TzvLitFixture() { Root->Free(); }
  // Copying is deleted because the destructor frees Root: two copies would free the same statement
  // twice.
  TzvLitFixture(const TzvLitFixture&) = delete;
  TzvLitFixture& operator=(const TzvLitFixture&) = delete;

  TzvSqlTestStatement* Root;
  // Nodes are released through their own Free, so the deleter is a function pointer and not the
  // default delete.
  std::vector<std::unique_ptr<TzvSqlNode, void (*)(TzvSqlNode*)>> Keep;
};

// Builds a node with Root as its owner and enters it in Keep, which frees it when the fixture
// goes. The returned pointer is only borrowed, so a test must not free it or use it beyond the
// fixture.
template <class L> L* zvlMake(TzvLitFixture& aFixture) {
  auto* node = new L(aFixture.Root);
  aFixture.Keep.emplace_back(node, [](TzvSqlNode* n) { n->Free(); });
  return node;
}

// Reads the value through the out parameter of GetValue. Without a second argument the literal is
// evaluated with a null context, as most tests here do.
TzvVariant zvlValue(TzvSqlLiteral* aLiteral, TzvSqlContext* aContext = nullptr) {
  TzvVariant v;
  aLiteral->GetValue(aContext, v);
  return v;
}

// Writes the node under a statement, reads it back, and checks that the copy is equal and writes the same bytes.
void zvlRoundTrip(const TzvSqlNode& aNode) {
  // The clone hangs under a statement of its own, so the caller's node is neither moved nor
  // changed by the check.
  auto* holder = new TzvSqlTestStatement(nullptr);
  holder->Child = aNode.Clone(holder);
  const TzvBytes bytes = zvSqlWriteBytes(*holder);
  // The node read back belongs to nobody, so it is freed by hand below, like the holder. The
  // checks in between are EXPECT and not ASSERT, because an early return would skip both Free
  // calls.
  TzvSqlNode* back = zvSqlReadBytes(bytes);
  EXPECT_TRUE(back->Equals(holder)) << zvStringToUtf8(aNode.ToString());
  EXPECT_EQ(zvSqlWriteBytes(*back), bytes) << zvStringToUtf8(aNode.ToString());
  back->Free();
  holder->Free();
}

TEST(SqlLiteral, IntegerAndDecimalTexts) {
  TzvLitFixture fx;
  struct IntRow {
    int64_t Value;
    FT Type;
  };
  // The type follows the size of the value, with the same limit on both sides of zero: 2147483647
  // and -2147483647 are 32-bit, one step further is 64-bit. So -2147483648 is typed Int64 although
  // it would fit 32 bits.
  for (const IntRow& row : std::vector<IntRow>{{2147483647, FT::zvtInt32},
                                               {2147483648LL, FT::zvtInt64},
                                               {-2147483647, FT::zvtInt32},
                                               {-2147483648LL, FT::zvtInt64},
                                               {0, FT::zvtInt32}}) {
    auto* lit = zvlMake<TzvSqlIntegerLiteral>(fx);
    lit->FValue = row.Value;
    EXPECT_EQ(lit->GetType(nullptr), row.Type) << row.Value;
    EXPECT_EQ(zvlValue(lit), TzvVariant(row.Value));
    zvlRoundTrip(*lit);
  }

  struct FloatRow {
    const char16_t* Text;
    bool Negated;
    FT Type;
    const char16_t* Printed; // the value's text
  };
  // Without an exponent the number of digits decides: 18 digits stay DOUBLE and print rounded to
  // 15 significant digits, 19 digits become FmtBCD and keep them all. The same 19 digits followed
  // by E0 are DOUBLE again. The sign is kept apart from the text, in Negated, and appears in the
  // value as well as in the print.
  const std::vector<FloatRow> rows = {
      {u"123456789012345678", false, FT::zvtDouble, u"1.23456789012346E17"},
      {u"1234567890123456789", false, FT::zvtFmtBCD, u"1234567890123456789"},
      {u"12345678901234567890123.5", true, FT::zvtFmtBCD, u"-12345678901234567890123.5"},
      {u"1234567890123456789E0", false, FT::zvtDouble, u"1.23456789012346E18"},
      {u"1.5e3", false, FT::zvtDouble, u"1500"},
      {u"2.25", true, FT::zvtDouble, u"-2.25"},
      {u"12", false, FT::zvtDouble, u"12"},
  };
  for (const FloatRow& row : rows) {
    auto* lit = zvlMake<TzvSqlFloatLiteral>(fx);
    lit->SetText(row.Text);
    lit->Negated = row.Negated;
    EXPECT_EQ(lit->GetType(nullptr), row.Type) << zvStringToUtf8(row.Text);
    const TzvVariant v = zvlValue(lit);
    EXPECT_EQ(v.VarType(), row.Type == FT::zvtFmtBCD ? zvVarFmtBcd : zvVarDouble);
    // The value prints in its own form while the literal prints its source text: for 1.5e3 the
    // value gives 1500 and the literal, checked on the next line, still gives 1.5e3.
    EXPECT_EQ(v.ToString(), row.Printed);
    EXPECT_EQ(lit->ToString(), (row.Negated ? u"-" : u"") + TzvString(row.Text)) << "no leading blank";
    zvlRoundTrip(*lit);
  }
  auto* exact = zvlMake<TzvSqlFloatLiteral>(fx);
  exact->SetText(u"12345678901234567890.125");
  // The size counts digits and leaves out the point: 20 before it and 3 after it make 23.
  EXPECT_EQ(exact->GetSize(nullptr), 23);
  EXPECT_EQ(exact->GetDecimals(nullptr), 3);
}

// The digits a decimal column takes from a float literal exactly as written: for short texts (typed DOUBLE) as for
// long ones, asked for before or after the type, again after the text changes; nil where the text has an exponent
// or is too short to be taken so.
TEST(SqlLiteral, FloatLiteralsGiveTheirDigitsAsWritten) {
  TzvLitFixture fx;
  struct Row {
    const char16_t* Text;
    bool Negated;
    const char* Digits; // nullptr: none
  };
  const std::vector<Row> rows = {
      {u"0.1", false, "0.1"},
      {u"2.25", true, "-2.25"},
      {u"12345678.125", false, "12345678.125"},
      {u"123456789012345678", true, "-123456789012345678"},
      {u"12345678901234567890.125", false, "12345678901234567890.125"},
      {u"1.5e3", false, nullptr},
      {u"12", false, nullptr},
  };
  // Both orders are run because asking for the type and asking for the digits must not influence
  // each other. Each pass makes a fresh literal, so nothing carries over from the row before.
  for (const bool typeFirst : {false, true})
    for (const Row& row : rows) {
      SCOPED_TRACE(zvStringToUtf8(row.Text));
      auto* lit = zvlMake<TzvSqlFloatLiteral>(fx);
      // The first text has exact digits of its own, which are asked for at once. If SetText kept
      // them, the rows that expect none would get 7.75 and the others the wrong number.
      lit->SetText(u"7.75"); // read once, then replaced
      EXPECT_NE(lit->ExactDigits(), nullptr);
      lit->SetText(row.Text);
      // The sign is set after the text and before the digits are read, and the digits must include
      // it: 2.25 with Negated gives -2.25.
      lit->Negated = row.Negated;
      // When the digits come first, the DOUBLE here is only a filler and is not compared with
      // anything.
      const FT type = typeFirst ? lit->GetType(nullptr) : FT::zvtDouble;
      const TBcd* digits = lit->ExactDigits();
      // This must be an ASSERT: it settles whether digits is null before the pointer is used, and
      // it stops the test when the two sides disagree.
      ASSERT_EQ(digits != nullptr, row.Digits != nullptr);
      if (digits != nullptr) {
        EXPECT_EQ(zvBcdToText(*digits, '.'), row.Digits);
      }
      if (typeFirst) {
        EXPECT_EQ(lit->GetType(nullptr), type);
      }
      // The length 24 only picks out the one FmtBCD row of this table, 12345678901234567890.125,
      // with 20 digits, a point and 3 digits. It is not the limit at which the type changes, so a
      // new row with 19 to 23 characters may need another condition here.
      EXPECT_EQ(lit->GetType(nullptr), std::u16string_view(row.Text).size() >= 24 ? FT::zvtFmtBCD : FT::zvtDouble);
    }
}

// A float literal read from its token gives exactly the double the general reading of its text gives (the nearest
// one), with or without its sign, for short plain decimals (read straight from the characters) and for the texts
// beside them that take the general reading (16 digits and more, exponents); its type and exact digits are those of
// the same text set by code.
TEST(SqlLiteral, FloatTokensReadAsTheirTextsAre) {
  TzvLitFixture fx;
  std::vector<std::string> texts = {"0.1", "0.3", "1.25", "2499.75", "0.0", "000.000", ".5", "5.", "1.", "9.999999999999999",
                                    "999999999999999.9", "123456789012345.6", "0.000000000000001",
                                    "0.0000000000000001", "4503599627370495.5", "12345678901234567890.125", "1.5e3",
                                    "2.5E-1", "0.1000000000000000055511151231257827", "7.0"};
  // The seed is fixed and the numbers are taken with a plain remainder instead of a distribution,
  // so the same 400 texts come up on each run and a failure can be repeated.
  std::mt19937_64 random(20261216);
  for (int32_t i = 0; i < 400; ++i) {
    const int32_t digits = 1 + static_cast<int32_t>(random() % 17);
    // The point may stand at any place from before the first digit to after the last. With 3
    // digits, 0 gives a text like .123, 1 gives 1.23 and 3 gives 123.
    const int32_t point = static_cast<int32_t>(random() % static_cast<uint64_t>(digits + 1));
    std::string text;
    for (int32_t d = 0; d < digits; ++d) {
      if (d == point) text += '.';
      text += static_cast<char>('0' + random() % 10);
    }
    // The loop sets a point only in front of a digit, so the place after the last digit is handled
    // here. Each generated text thus holds exactly one point, and a text without one would not
    // count as a float token below.
    if (point == digits) text += '.';
    texts.push_back(text);
  }
  std::string joined = "SELECT";
  // The blank and the comma keep neighbouring numbers apart, as in "SELECT 0.1, 0.3,". The
  // trailing comma does no harm, since the text is only cut into tokens and not parsed.
  for (const std::string& text : texts) joined += " " + text + ",";
  const TzvString source = zvUtf8ToString(joined);
  TzvSQLTokenizer tokenizer;
  std::unique_ptr<TTokenList> tokens;
  ASSERT_TRUE(tokenizer.Tokenize(source.data(), source.size(), false, false, tokens));
  size_t next = 0;
  // Float tokens are paired with the texts by their order. The comparison of the token text stops
  // the test as soon as the two get out of step, and the count after the loop shows that no text
  // was left without a token.
  for (int32_t t = 0; t < tokens->Count() && next < texts.size(); ++t) {
    if (tokens->GetTokenType(t) != zvtkFloatLiteral) continue;
    const std::string& text = texts[next++];
    ASSERT_EQ(zvStringToUtf8(tokens->TokenStr(t)), text);
    for (const bool negated : {false, true}) {
      SCOPED_TRACE((negated ? "-" : "") + text);
      const std::string signedText = (negated ? "-" : "") + text;
      // The reference value comes from the standard library, which gives the double nearest to the
      // text. It reads the sign as part of the text, while the literals get it separately through
      // Negated.
      double expected = 0;
      const auto read = std::from_chars(signedText.data(), signedText.data() + signedText.size(), expected);
      ASSERT_EQ(read.ec, std::errc());
      auto* fromToken = zvlMake<TzvSqlFloatLiteral>(fx);
      fromToken->SetToken(tokens->TokenPtr(t));
      fromToken->Negated = negated;
      auto* fromText = zvlMake<TzvSqlFloatLiteral>(fx);
      fromText->SetText(zvUtf8ToString(text));
      fromText->Negated = negated;
      EXPECT_EQ(fromToken->GetType(nullptr), fromText->GetType(nullptr));
      // Only DOUBLE literals are compared with the reference. The long texts typed FmtBCD are
      // covered by the comparison of exact digits further down.
      if (fromText->GetType(nullptr) == FT::zvtDouble) {
        const TzvVariant value = zvlValue(fromToken);
        ASSERT_EQ(value.VarType(), zvVarDouble);
        const double got = value.AsDouble();
        // The bytes are compared because == would accept 0.0 for -0.0. The negated texts 0.0 and
        // 000.000 must give the negative zero.
        EXPECT_EQ(std::memcmp(&got, &expected, sizeof got), 0) << got << " vs " << expected;
        EXPECT_EQ(value, zvlValue(fromText));
      }
      const TBcd* tokenDigits = fromToken->ExactDigits();
      const TBcd* textDigits = fromText->ExactDigits();
      // Both must have digits or both must have none. After this check a single null test is
      // enough for using the two pointers.
      ASSERT_EQ(tokenDigits != nullptr, textDigits != nullptr);
      if (tokenDigits != nullptr) {
        EXPECT_EQ(zvBcdToText(*tokenDigits, '.'), zvBcdToText(*textDigits, '.'));
      }
    }
  }
  EXPECT_EQ(next, texts.size());
}

TEST(SqlLiteral, MatchTypeOfIntegersAndFloats) {
  TzvLitFixture fx;
  auto* lit = zvlMake<TzvSqlIntegerLiteral>(fx);
  lit->FValue = 1;
  // Raised errors are compared as text, and an empty text means that the call went through. An
  // integer is accepted for string targets as well as for numeric ones.
  for (FT accepted :
       {FT::zvtByte, FT::zvtInt64, FT::zvtCurrency, FT::zvtShortString, FT::zvtWideString, FT::zvtBCD, FT::zvtFmtBCD})
    EXPECT_EQ(zvSqlRaised([&] { lit->MatchType(nullptr, accepted); }), u"");
  // Without a session that sets NONSTRICTASSIGNMENT "1" a Boolean target refuses an integer.
  EXPECT_EQ(zvSqlRaised([&] { lit->MatchType(nullptr, FT::zvtBoolean); }),
            u"EzvInternalSQLException: Error in statement: Type mismatch (Boolean is not compatible with integer. Use "
            u"NONSTRICTASSIGNMENT option for query if needed.) [ 1]");
  EXPECT_NE(zvSqlRaised([&] { lit->MatchType(nullptr, FT::zvtDate); }), u"");
  auto* flt = zvlMake<TzvSqlFloatLiteral>(fx);
  flt->SetText(u"1.5");
  EXPECT_EQ(zvSqlRaised([&] { flt->MatchType(nullptr, FT::zvtRecRev); }), u"");
  // Unlike the integer literal above, a float literal is refused for a wide string target.
  EXPECT_NE(zvSqlRaised([&] { flt->MatchType(nullptr, FT::zvtWideString); }), u"");
}

TEST(SqlLiteral, BlobForms) {
  TzvLitFixture fx;
  struct Row {
    const char16_t* OldForm;
    const char16_t* NewForm;
    TzvBytes Bytes;
    const char16_t* Error;
  };
  // The two forms treat an odd number of digits differently: the bracket form [0a1] gives the
  // single byte 0A, while the quoted '0A1' is an error. Digits may be in either case, and an error
  // about a wrong character names that character.
  const std::vector<Row> rows = {
      {u"[0a1]", u"", {0x0A}, nullptr}, // the odd last digit of the bracket form is dropped
      {u"[]", u"", {}, nullptr},
      {u"", u"'0A1b'", {0x0A, 0x1B}, nullptr},
      {u"", u"'0A1'", {}, u"EzvInternalSQLException: BLOB literal does not have an even number of characters"},
      {u"", u"''", {}, u"EzvInternalSQLException: BLOB literal can't be empty"},
      {u"", u"'0G'", {}, u"EzvInternalSQLException: Invalid character in BLOB literal: G"},
      {u"[X0]", u"", {}, u"EzvInternalSQLException: Invalid character in BLOB literal: X"},
  };
  for (const Row& row : rows) {
    auto* lit = zvlMake<TzvSqlBlobLiteral>(fx);
    // Both setters must accept bad text without raising, since they stand outside the error check.
    // The text is judged only when the value is asked for, which is why the expected errors are
    // caught around zvlValue.
    lit->SetValueOldFormatStr(row.OldForm);
    lit->SetValueNewFormatStr(row.NewForm);
    if (row.Error != nullptr) {
      EXPECT_EQ(zvSqlRaised([&] { zvlValue(lit); }), row.Error);
      continue;
    }
    EXPECT_EQ(zvlValue(lit), TzvVariant(row.Bytes));
    EXPECT_EQ(lit->GetSize(nullptr), static_cast<int32_t>(row.Bytes.size()));
    zvlRoundTrip(*lit);
  }
  auto* lit = zvlMake<TzvSqlBlobLiteral>(fx);
  lit->SetValueNewFormatStr(u"'00fF7a'");
  EXPECT_EQ(lit->ToString(), u"[]") << "nothing converted yet";
  // Reading the value does the conversion. Printing shows the converted bytes, not the source
  // text, so only from here on does 00fF7a appear, in capitals.
  zvlValue(lit);
  EXPECT_EQ(lit->ToString(), u"[00FF7A]");
}

TEST(SqlLiteral, GuidAndDate) {
  TzvLitFixture fx;
  auto* guid = zvlMake<TzvSqlGuidLiteral>(fx);
  // The outer quotes are taken off and the letters raised to capitals. The print puts the quotes
  // back, while the value is the bare text with its braces.
  guid->SetValueStr(u"'{6f9619ff-8b86-d011-b42d-00c04fc964ff}'");
  EXPECT_EQ(guid->ToString(), u" GUID '{6F9619FF-8B86-D011-B42D-00C04FC964FF}'");
  EXPECT_EQ(zvlValue(guid), TzvVariant(u"{6F9619FF-8B86-D011-B42D-00C04FC964FF}"));
  EXPECT_EQ(zvSqlRaised([&] { guid->MatchType(nullptr, FT::zvtGuid); }), u"");
  EXPECT_NE(zvSqlRaised([&] { guid->MatchType(nullptr, FT::zvtWideString); }), u"");
  zvlRoundTrip(*guid);
  auto* quoted = zvlMake<TzvSqlGuidLiteral>(fx);
  // The text is not checked when it is set: even this one prints, with its inner quote doubled.
  // That it is no GUID shows only when it is matched to a GUID column.
  quoted->SetValueStr(u"{a'b}");
  EXPECT_EQ(quoted->ToString(), u" GUID '{A''B}'");
  EXPECT_NE(zvSqlRaised([&] { quoted->MatchType(nullptr, FT::zvtGuid); }).find(u"EConvertError"), TzvString::npos);

  auto* date = zvlMake<TzvSqlDateLiteral>(fx);
  date->SetValueStr(u"'2023-09-06'");
  EXPECT_EQ(zvlValue(date), TzvVariant::Date(zvEncodeDate(2023, 9, 6)));
  EXPECT_EQ(date->ToString(), u" DATE '2023-09-06'");
  EXPECT_EQ(zvSqlRaised([&] { date->MatchType(nullptr, FT::zvtDateTime); }), u"");
  EXPECT_NE(zvSqlRaised([&] { date->MatchType(nullptr, FT::zvtTime); }), u"");
  zvlRoundTrip(*date);

  // A bad date names the place of its token.
  const TzvString text = u"SELECT DATE '2023-13-45'";
  TzvSQLTokenizer tokenizer;
  std::unique_ptr<TTokenList> tokens;
  ASSERT_TRUE(tokenizer.Tokenize(text.data(), text.size(), false, false, tokens));
  auto* bad = zvlMake<TzvSqlDateLiteral>(fx);
  // Blanks do not count as tokens: SELECT is 0, DATE is 1 and the quoted text is 2. Its opening
  // quote is the 13th character of the line, which is the position in the expected error.
  bad->SetToken(tokens->TokenPtr(2));
  EXPECT_EQ(bad->ValueStr(), u"'2023-13-45'");
  EXPECT_EQ(zvSqlRaised([&] { zvlValue(bad); }),
            u"EzvInternalSQLException: Error in statement: Syntax error in date literal at line 1, pos 13");
  bad->SetValueStr(u"'2023-12-31'");
  EXPECT_EQ(bad->LocationStr(), u"") << "a text set by code drops the token";
  EXPECT_EQ(zvlValue(bad), TzvVariant::Date(zvEncodeDate(2023, 12, 31)));
}

TEST(SqlLiteral, IntervalArithmetic) {
  TzvLitFixture fx;
  struct Row {
    const char16_t* Text;
    // iUnspec as End means an interval with a single field, such as '2' MONTH.
    ID Start, End;
    bool Negated;
    double Base;
    double Added; // 0: an error is expected
    const char16_t* Error;
  };
  // Both bases are the 31st of August, and 1-6 adds 18 months, which leads to a February without a
  // 31st. The day is cut to the last one of that month: the 28th in 2025, the 29th in 2024. The
  // name aug31Leap refers to the year of the result, not of the base.
  const double aug31 = zvEncodeDate(2023, 8, 31), aug31Leap = zvEncodeDate(2022, 8, 31);
  const double jan1 = zvEncodeDate(2024, 1, 1);
  // Negated turns the whole interval around: 1 day 12:30 before 1 January is 30 December at 11:30,
  // written here as minus 2 days plus 11:30. Digits after the point in seconds are a count of
  // milliseconds, so '1.5' is 1 second and 5 milliseconds, not one and a half seconds. Adding
  // months keeps the time of day, as the base with 0.25 shows.
  const std::vector<Row> rows = {
      {u"'1-6'", ID::iYear, ID::iMonth, false, aug31, zvEncodeDate(2025, 2, 28), nullptr},
      {u"'1-6'", ID::iYear, ID::iMonth, false, aug31Leap, zvEncodeDate(2024, 2, 29), nullptr},
      {u"'2'", ID::iMonth, ID::iUnspec, false, jan1 + 0.25, zvEncodeDate(2024, 3, 1) + 0.25, nullptr},
      {u"'1 12:30'", ID::iDay, ID::iMinute, false, jan1, jan1 + 1 + zvEncodeTime(12, 30, 0, 0), nullptr},
      {u"'1 12:30'", ID::iDay, ID::iMinute, true, jan1, jan1 - 2 + zvEncodeTime(11, 30, 0, 0), nullptr},
      {u"'10:30'", ID::iMinute, ID::iSecond, false, jan1, jan1 + zvEncodeTime(0, 10, 30, 0), nullptr},
      {u"'1.5'", ID::iSecond, ID::iUnspec, false, jan1, jan1 + zvEncodeTime(0, 0, 1, 5), nullptr},
      {u"'2:03:04.5'", ID::iHour, ID::iSecond, false, jan1, jan1 + zvEncodeTime(2, 3, 4, 5), nullptr},
      {u"'1:5'", ID::iSecond, ID::iUnspec, false, jan1, 0,
       u"EzvInternalSQLException: Error in statement: Syntax error in interval literalUse \".\" to specify "
       u"milliseconds."},
      {u"'1 12'", ID::iDay, ID::iMinute, false, jan1, 0,
       u"EzvInternalSQLException: Error in statement: Syntax error in interval literal: \":\" expected."},
      {u"'1'", ID::iYear, ID::iMonth, false, jan1, 0,
       u"EzvInternalSQLException: Error in statement: Syntax error in interval literal: \"-\" expected"},
      {u"'1'", ID::iMonth, ID::iDay, false, jan1, 0,
       u"EzvInternalSQLException: Error in statement: Syntax error in interval literal"},
      {u"'1x'", ID::iDay, ID::iUnspec, false, jan1, 0,
       u"EzvInternalSQLException: Invalid character in interval literal:x"},
      {u"'999999999'", ID::iYear, ID::iUnspec, false, jan1, 0, u"EIntOverflow: Integer overflow"},
  };
  for (const Row& row : rows) {
    auto* lit = zvlMake<TzvSqlIntervalLiteral>(fx);
    lit->SetValueStr(row.Text);
    lit->FStartDef = row.Start;
    lit->FEndDef = row.End;
    lit->FNegated = row.Negated;
    if (row.Error != nullptr) {
      // Setting a malformed text or a wrong pair of fields raises nothing. The error comes with
      // the arithmetic, so each error row is caught here and skips the remaining checks.
      EXPECT_EQ(zvSqlRaised([&] { lit->AddIntervalTo(nullptr, row.Base); }), row.Error) << zvStringToUtf8(row.Text);
      continue;
    }
    // The same on every row it is evaluated for, and subtraction mirrors addition.
    for (int pass = 0; pass < 2; ++pass)
      EXPECT_NEAR(lit->AddIntervalTo(nullptr, row.Base), row.Added, 1e-9) << zvStringToUtf8(row.Text);
    // Year and month intervals are left out because cutting the day cannot be undone: 28 February
    // 2025 minus 18 months is 28 August 2023, not the 31st the row started from.
    if (row.Start != ID::iYear && row.Start != ID::iMonth) {
      // Dates are counted in days, so the tolerance of 1e-9 is less than a tenth of a millisecond.
      // It absorbs rounding but would still show an error of one millisecond.
      EXPECT_NEAR(lit->SubtractIntervalFrom(nullptr, row.Added), row.Base, 1e-9) << zvStringToUtf8(row.Text);
    }
    zvlRoundTrip(*lit);
  }
  auto* lit = zvlMake<TzvSqlIntervalLiteral>(fx);
  lit->SetValueStr(u"'1 12:30'");
  lit->FStartDef = ID::iDay;
  lit->FEndDef = ID::iMinute;
  lit->FNegated = true;
  EXPECT_EQ(lit->ToString(), u" INTERVAL - '1 12:30' DAY TO MINUTE");
  EXPECT_NE(zvSqlRaised([&] { lit->MatchType(nullptr, FT::zvtInt32); }).find(u"Type mismatch"), TzvString::npos);
  // A literal that is no interval refuses interval arithmetic.
  auto* notInterval = zvlMake<TzvSqlIntegerLiteral>(fx);
  EXPECT_EQ(zvSqlRaised([&] { notInterval->AddIntervalTo(nullptr, jan1); }),
            u"EzvInternalSQLException: Error in statement: Type mismatch");
}

TEST(SqlLiteral, NullAndBooleanAndTheirStreams) {
  TzvLitFixture fx;
  auto* null = zvlMake<TzvSqlNullLiteral>(fx);
  EXPECT_EQ(zvSqlRaised([&] { null->GetType(nullptr); }),
            u"EzvInternalSQLException: Literal NULL cannot be used in this context");
  TzvSqlContext context(nullptr, 0, nullptr);
  EXPECT_EQ(zvSqlRaised([&] { null->GetType(&context); }),
            u"EzvInternalSQLException: Literal NULL cannot be used in this context");
  // A context alone is not enough for NULL to have a type, as the check before shows. Only with
  // AllowNull set is it typed, and then as Boolean.
  context.AllowNull = true;
  EXPECT_EQ(null->GetType(&context), FT::zvtBoolean);
  EXPECT_TRUE(zvlValue(null).IsNull());
  zvlRoundTrip(*null);

  struct Row {
    TzvVariant Value;
    const char16_t* Printed;
    int32_t Version;
    uint8_t LastByte;
  };
  // TRUE and FALSE are written as version 1 with the byte 1 or 0. Only the Null state needs
  // version 2, with the byte 2.
  for (const Row& row : std::vector<Row>{{TzvVariant(true), u" TRUE", 1, 1},
                                         {TzvVariant(false), u" FALSE", 1, 0},
                                         {TzvVariant::Null(), u" NULL", 2, 2}}) {
    auto* lit = zvlMake<TzvSqlBooleanLiteral>(fx);
    lit->FValue = row.Value;
    EXPECT_EQ(lit->ToString(), row.Printed);
    const TzvBytes bytes = zvSqlWriteBytes(*lit);
    // Envelope: 0xFF, Int version, PString class name; then one byte.
    ASSERT_EQ(bytes.size(), 1u + 4 + 1 + 20 + 1);
    // The version starts right after the leading 0xFF with its lowest byte first, so this one byte
    // holds the whole small number. The 20 in the size above is the length of the class name
    // TzvSqlBooleanLiteral.
    EXPECT_EQ(bytes[1], row.Version);
    EXPECT_EQ(bytes.back(), row.LastByte);
    zvlRoundTrip(*lit);
  }
  // A version-2 Boolean with a state beyond UNKNOWN is refused.
  auto* unknown = zvlMake<TzvSqlBooleanLiteral>(fx);
  unknown->FValue = TzvVariant::Null();
  TzvBytes bytes = zvSqlWriteBytes(*unknown);
  // Only the state byte changes, from 2 to 3. The envelope stays valid, so the refusal must come
  // from the check of the state itself.
  bytes.back() = 3;
  EXPECT_NE(zvSqlRaised([&] { zvSqlReadBytes(bytes)->Free(); }).find(u"Invalid node stream"), TzvString::npos);
}

// ---------------------------------------------------------------------------------------------------------------
// Factors

// A script with one statement that owns an expression; parameters are counted in the script.
struct TzvParmFixture {
  TzvParmFixture() : Statement(new TzvSqlTestStatement(&Script)), Expr(new TzvSqlSimpleExpression(Statement)) {
    Script.AddStatement(Statement);
    Statement->Child = Expr;
  }
  template <class F> F* Factor(F* aFactor) {
    auto* term = new TzvSqlTerm(Expr);
    Expr->AddTerm(term);
    aFactor->FMulOp = TzvSqlMulOp::moMul;
    term->AddFactor(aFactor);
    return aFactor;
  }
  // Appends an empty term to the expression. The caller creates the factor with this term as its
  // owner and then adds it with AddFactor.
  TzvSqlTerm* NextTerm() {
    auto* term = new TzvSqlTerm(Expr);
    Expr->AddTerm(term);
    return term;
  }
  // The order of these members matters: they are built from top to bottom, and Statement needs the
  // address of Script, Expr the pointer to Statement.
  TzvSqlBlock Script;
  TzvSqlTestStatement* Statement;
  TzvSqlSimpleExpression* Expr;
};

// Puts each parameter into a term of its own. Its index comes from the count kept in the script,
// so the order of the calls decides the index.
TzvSqlFacParm* zvlParm(TzvParmFixture& aFixture) {
  TzvSqlTerm* term = aFixture.NextTerm();
  auto* parm = new TzvSqlFacParm(term);
  term->AddFactor(parm);
  return parm;
}

TzvVariant zvlFacValue(TzvSqlFac* aFactor, TzvSqlContext* aContext = nullptr) {
  TzvVariant v;
  aFactor->GetValue(aContext, v);
  return v;
}

TEST(SqlFactor, LiteralFactorSignsAndErrors) {
  TzvParmFixture fx;
  TzvSqlTerm* term = fx.NextTerm();
  auto* fac = new TzvSqlFacLit(term);
  term->AddFactor(fac);
  auto* lit = new TzvSqlIntegerLiteral(fac);
  lit->FValue = 5;
  fac->SetLiteral(lit);
  // The minus belongs to the factor and leaves the literal at 5. It is applied when the value is
  // read and shows in the print.
  fac->FUnaryMinus = true;
  EXPECT_EQ(fac->GetType(nullptr), FT::zvtInt32);
  EXPECT_EQ(zvlFacValue(fac), TzvVariant(int64_t(-5)));
  EXPECT_EQ(fac->ToString(), u" - 5");
  EXPECT_EQ(fac->HasStaticValue(nullptr), TzvSqlHasStaticValue::hsvYes);
  // Two factors differing only in the sign are not equal.
  auto* copy = static_cast<TzvSqlFacLit*>(fac->Clone(term));
  EXPECT_TRUE(copy->Equals(fac));
  copy->FUnaryMinus = false;
  EXPECT_FALSE(copy->Equals(fac));
  zvlRoundTrip(*copy);
  copy->Free();

  // -NULL is Null; - over a non-number fails when typed, naming the factor.
  auto* nullFac = new TzvSqlFacLit(term);
  term->AddFactor(nullFac);
  nullFac->SetLiteral(new TzvSqlNullLiteral(nullFac));
  nullFac->FUnaryMinus = true;
  EXPECT_TRUE(zvlFacValue(nullFac).IsNull());
  EXPECT_TRUE(nullFac->IsNullLiteral());
  auto* dateFac = new TzvSqlFacLit(term);
  term->AddFactor(dateFac);
  auto* date = new TzvSqlDateLiteral(dateFac);
  date->SetValueStr(u"'2023-09-06'");
  dateFac->SetLiteral(date);
  dateFac->FUnaryMinus = true;
  // The factor and its date are set up without an error. The minus is refused only when the type
  // is asked for, and the message quotes the factor as it prints.
  EXPECT_EQ(zvSqlRaised([&] { dateFac->GetType(nullptr); }),
            u"EzvInternalSQLException: Error in statement: Operator/operand mismatch  [- DATE '2023-09-06']");
  // An interval literal is never constant.
  auto* ivFac = new TzvSqlFacLit(term);
  term->AddFactor(ivFac);
  ivFac->SetLiteral(new TzvSqlIntervalLiteral(ivFac));
  // The interval has no text set here, so the answer does not depend on a valid interval.
  EXPECT_EQ(ivFac->HasStaticValue(nullptr), TzvSqlHasStaticValue::hsvNo);
}

TEST(SqlFactor, ParametersCountPrintAndRefuseStreaming) {
  TzvParmFixture fx;
  TzvSqlFacParm* first = zvlParm(fx);
  TzvSqlFacParm* second = zvlParm(fx);
  EXPECT_EQ(first->ParmIndex(), 0);
  EXPECT_EQ(second->ParmIndex(), 1);
  EXPECT_EQ(first->ToString(), u" ? /* 0 */");
  // At this point no value has been set for any parameter of the script, which is a different case
  // from a missing slot: it raises, while the missing slot tested below does not.
  EXPECT_EQ(zvSqlRaised([&] { first->GetType(nullptr); }),
            u"EzvInternalSQLException: No parameter values specified for query. Verify that the parameters listed in "
            u"the TzvQuery.Params property matches the parameters specified in the TzvQuery.SQL  property.");
  EXPECT_EQ(zvSqlRaised([&] { zvSqlWriteBytes(*first); }),
            u"EzvInternalSQLException: :-style parameter references cannot be streamed");

  // A clone counts one more parameter in its statement, then takes the source's index.
  auto* clone = static_cast<TzvSqlFacParm*>(second->Clone(fx.Statement));
  // The count goes up to 3 although only the indexes 0 and 1 are in use, so the count is not the
  // number of distinct parameters once a node has been cloned.
  EXPECT_EQ(fx.Script.ParmCount(), 3);
  EXPECT_EQ(clone->ParmIndex(), 1);
  EXPECT_TRUE(clone->Equals(second));
  clone->FUnaryMinus = true;
  EXPECT_FALSE(clone->Equals(second));

  // The value goes to index 1 only, so the first parameter can be asked while a parameter list
  // exists but its own slot has not been filled.
  fx.Script.SetParameter(1, TzvVariant(int32_t(7)), nullptr, FT::zvtInt32);
  EXPECT_EQ(first->GetType(nullptr), FT::zvtInterval) << "no slot for the first parameter yet";
  EXPECT_TRUE(zvlFacValue(first).IsEmpty());
  EXPECT_EQ(second->GetType(nullptr), FT::zvtInt32);
  // The clone shares index 1 with the second parameter and so reads the same 7, then applies its
  // own minus. Once a value is there, the print shows it instead of the question mark.
  EXPECT_EQ(zvlFacValue(clone), TzvVariant(int64_t(-7)));
  EXPECT_EQ(clone->ToString(), u" - 7");
  clone->Free();

  // Printed values: text masked, dates in the SQL literal forms, Null as NULL.
  struct Row {
    TzvVariant Value;
    FT Type;
    const char16_t* Printed;
  };
  // One moment serves three rows: the type of the parameter, not the value, decides whether the
  // date, the time or both are printed.
  const double when = zvEncodeDate(2023, 9, 6) + zvEncodeTime(13, 45, 7, 250);
  for (const Row& row :
       std::vector<Row>{{TzvVariant(u"secret 'x'"), FT::zvtWideString, u"'***'"},
                        {TzvVariant::Date(when), FT::zvtDate, u" DATE '2023-09-06'"},
                        {TzvVariant::Date(when), FT::zvtTime, u" TIME '13:45:07.250'"},
                        {TzvVariant::Date(when), FT::zvtDateTime, u" TIMESTAMP '2023-09-06 13:45:07.250'"},
                        {TzvVariant::Null(), FT::zvtInt32, u"NULL"},
                        {TzvVariant(2.5), FT::zvtDouble, u"2.5"}}) {
    // Each row changes the type as well as the value, so the factor is unbound before it is asked
    // again. The reads after the loop check values only and go without it.
    first->Unbind();
    fx.Script.SetParameter(0, row.Value, nullptr, row.Type);
    EXPECT_EQ(first->GetType(nullptr), row.Type);
    EXPECT_EQ(first->ToString(), row.Printed);
  }
  // Parameters are independent of rows but never cached: a new value is read at once.
  fx.Script.SetParameter(0, TzvVariant(int32_t(1)), nullptr, FT::zvtInt32);
  EXPECT_EQ(zvlFacValue(first), TzvVariant(int32_t(1)));
  // The value is replaced directly in the parameter list, without a call on the factor, and the
  // next read must still give 2.
  fx.Script.ParmList()->SetValueOnly(0, TzvVariant(int32_t(2)));
  EXPECT_EQ(zvlFacValue(first), TzvVariant(int32_t(2)));
}

// Builds the start that the valid envelopes share, where 5 is the number of letters that follow,
// and appends the part that differs from row to row.
TzvBytes zvlEnvelope(std::initializer_list<uint8_t> aTail) {
  TzvBytes bytes = {6, 5, 'z', 'v', 'e', 'n', 'v'};
  bytes.insert(bytes.end(), aTail);
  return bytes;
}

TEST(SqlFactor, ParameterEnvelope) {
  struct Row {
    const char* Name;
    TzvBytes Bytes;
    FT Type;          // the parameter's type afterwards
    TzvVariant Value; // Empty: the bytes stay as they were
  };
  const uint8_t ss = static_cast<uint8_t>(FT::zvtShortString), i32 = static_cast<uint8_t>(FT::zvtInt32);
  // After the start come a tag, the type and, for a short string, a tagged length. Tag 2 takes one
  // byte and tag 4 takes four, lowest first: 4, 2, 0, 0, 0 is the length 2. A length byte of 0xFF
  // counts as -1 and gives an empty string. Another type is taken over but the bytes stay whole.
  // Where the envelope cannot be read to its end, the parameter stays a BLOB with its bytes
  // unchanged.
  const std::vector<Row> rows = {
      {"short string", zvlEnvelope({2, ss, 2, 3, 'a', 'b', 'c'}), FT::zvtShortString, TzvVariant::AnsiString("abc")},
      {"32-bit length", zvlEnvelope({4, ss, 0, 0, 0, 4, 2, 0, 0, 0, 'h', 'i'}), FT::zvtShortString,
       TzvVariant::AnsiString("hi")},
      {"empty short string", zvlEnvelope({2, ss, 2, 0}), FT::zvtShortString, TzvVariant::AnsiString("")},
      {"negative length", zvlEnvelope({2, ss, 2, 0xFF}), FT::zvtShortString, TzvVariant::AnsiString("")},
      {"other type", zvlEnvelope({2, i32, 9, 9}), FT::zvtInt32, TzvVariant()},
      {"length beyond the bytes", zvlEnvelope({2, ss, 2, 9, 'a'}), FT::zvtBlob, TzvVariant()},
      {"truncated length", zvlEnvelope({2, ss, 4, 1, 0}), FT::zvtBlob, TzvVariant()},
      {"no length", zvlEnvelope({2, ss}), FT::zvtBlob, TzvVariant()},
      {"wrong tag", zvlEnvelope({6, ss}), FT::zvtBlob, TzvVariant()},
      {"type out of range", zvlEnvelope({2, 32}), FT::zvtBlob, TzvVariant()},
      {"no envelope", TzvBytes{1, 2, 3}, FT::zvtBlob, TzvVariant()},
      {"tag misplaced", TzvBytes{'z', 'v', 'e', 'n', 'v', 2, 1}, FT::zvtBlob, TzvVariant()},
  };
  for (const Row& row : rows) {
    // A new fixture for each row gives the parameter index 0 again and keeps the type found for
    // one row from reaching the next.
    TzvParmFixture fx;
    TzvSqlFacParm* parm = zvlParm(fx);
    // The bytes are handed over as a BLOB in all rows, so another type afterwards can only come
    // from the envelope.
    fx.Script.SetParameter(0, TzvVariant(row.Bytes), nullptr, FT::zvtBlob);
    EXPECT_EQ(parm->GetType(nullptr), row.Type) << row.Name;
    EXPECT_EQ(zvlFacValue(parm), row.Value.IsEmpty() ? TzvVariant(row.Bytes) : row.Value) << row.Name;
  }
}

TEST(SqlFactor, ListsOfConstantsAndParameters) {
  TzvParmFixture fx;
  auto* list = new TzvSqlSimpleExpressionList(fx.Statement);
  // The list is not attached to the statement as its child, so it is freed here. Being declared
  // after the fixture, it goes before the script that its parameters were counted in.
  std::unique_ptr<TzvSqlNode, void (*)(TzvSqlNode*)> keep(list, [](TzvSqlNode* n) { n->Free(); });
  // Adds an expression with a single term to the list. The function passed in must put the factor
  // into that term; the returned pointer lets the test change the expression later.
  const auto add = [&](auto&& aFill) {
    auto* expr = new TzvSqlSimpleExpression(list);
    auto* term = new TzvSqlTerm(expr);
    expr->AddTerm(term);
    aFill(term);
    list->Add(expr);
    return expr;
  };
  TzvSqlSimpleExpression* parm = add([](TzvSqlTerm* t) { t->AddFactor(new TzvSqlFacParm(t)); });
  add([](TzvSqlTerm* t) {
    auto* f = new TzvSqlFacLit(t);
    auto* lit = new TzvSqlIntegerLiteral(f);
    f->SetLiteral(lit);
    t->AddFactor(f);
  });
  EXPECT_TRUE(parm->IsParameter());
  EXPECT_FALSE(list->GetExpr(1)->IsParameter());
  // One parameter and one constant: the list may mix both kinds, although only the first
  // expression counts as a parameter by itself.
  EXPECT_TRUE(list->HasJustStaticsAndParms(nullptr));
  // A negated parameter is still a single parameter; a second factor makes it an expression.
  add([](TzvSqlTerm* t) { t->AddFactor(zvTestCol(t, u"C", FT::zvtInt32)); });
  // A single column reference is enough to turn the answer for the whole list.
  EXPECT_FALSE(list->HasJustStaticsAndParms(nullptr));
  // The second factor is a parameter too, so it is the number of factors and not their kind that
  // ends the single parameter here.
  parm->Term(0)->AddFactor(new TzvSqlFacParm(parm->Term(0)));
  EXPECT_FALSE(parm->IsParameter());
}

} // namespace
