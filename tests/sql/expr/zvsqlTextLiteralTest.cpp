// Character, Unicode, time, timestamp and ISO-date literals parsed from SQL text: values, sizes, escapes and their
// errors, type matching, printing, copying, node streams (a node read back converts again, once), and a hostile
// Unicode literal that must convert in linear time.
#include <gtest/gtest.h>

#include "../parser/zvsqlGrammarTestSupport.h"
#include "zvsqlContext.h"
#include "zvsqlStream.h"
#include "zvsqlTextLiterals.h"
#include "zvsrRequestDeadline.h"

namespace {

using FT = TzvFieldType;

// Fixture that turns a piece of SQL text into one literal node and lets a test question that node
// directly. Literal compiles the text as a condition and digs out its only factor; Value then asks
// the node for its value with a null context, and RoundTrip sends a node through a stream and
// back. Compiled conditions are kept until the test ends, so the pointers Literal returns stay
// usable while later literals are compiled. Nodes from RoundTrip or Clone are not kept here, and
// the tests free those themselves.
class SqlTextLiteral : public ::testing::Test {
protected:
  void SetUp() override { zvSetTimeout(0, true); }

  // Both casts are checked with EXPECT, so a text that yields another kind of node records a
  // failure and returns null instead of stopping the test. The caller must not free the result.
  template <class T> T* Literal(const TzvString& aText) {
    Compiled.push_back(zvSqlCompileCondition<TzvsqlGrammarParser>(aText, Owner.Statement));
    auto* f = dynamic_cast<TzvSqlFacLit*>(zvsqlOnlyFactor(Compiled.back().Condition.get()));
    EXPECT_NE(f, nullptr) << zvStringToUtf8(aText);
    T* lit = f != nullptr ? dynamic_cast<T*>(f->Literal()) : nullptr;
    EXPECT_NE(lit, nullptr) << zvStringToUtf8(aText);
    return lit;
  }
  static TzvVariant Value(TzvSqlLiteral* aLiteral) {
    TzvVariant v;
    aLiteral->GetValue(nullptr, v);
    return v;
  }
  // The bytes are copied out before reading, because the stream is local. Writing leaves the
  // position at the end, so it has to go back to 0 before the reader starts. The node read back is
  // created for the fixture's statement.
  TzvSqlNode* RoundTrip(const TzvSqlNode& aNode, TzvBytes& aBytes) {
    TzvMemoryStream stream;
    TzvSqlPSMWriter writer(stream);
    writer.WriteNode(aNode);
    const auto* p = static_cast<const uint8_t*>(stream.Memory());
    aBytes.assign(p, p + stream.Size());
    stream.SetPosition(0);
    TzvSqlPSMReader reader(stream);
    return reader.ReadNode(Owner.Statement);
  }

  // Declared before Compiled, so it is destroyed after it: the statement outlives the conditions
  // compiled for it.
  TzvsqlGrammarOwner Owner;
  std::vector<TzvSqlCompiledCondition> Compiled;
};

// Literals that know their statement raise with this prefix; the Unicode escape errors below come
// without it.
std::string zvtlStmt(const std::string& aText) {
  return "EzvBaseException: Error in statement: " + aText;
}

} // namespace

TEST_F(SqlTextLiteral, CharacterAndUnicodeValues) {
  // Size counts UTF-16 units, not characters: code point 1F600 lies above FFFF and becomes the
  // pair D83D DE00, hence 2. The row with four inner apostrophes yields two, so a second
  // conversion would show up as a single one.
  const struct {
    const char16_t* Text;
    TzvString Value;
    int32_t Size;
  } rows[] = {
      {u"'It''s'", u"It's", 4},
      {u"'a''''b'", u"a''b", 4},
      {u"'ab' 'cd'", u"abcd", 4},
      {u"''", u"", 0},
      {u"U&'\\00E9t\\00E9'", u"\u00e9t\u00e9", 3},
      {u"U&'\\+01F600'", TzvString{char16_t(0xD83D), char16_t(0xDE00)}, 2},
      {u"U&'a\\\\b'", u"a\\b", 3},
      {u"U&'x!0041' UESCAPE '!'", u"xA", 2},
      {u"U&'it''s'", u"it's", 4},
      {u"U&'\\+00FFFF'", TzvString(1, char16_t(0xFFFF)), 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(zvStringToUtf8(row.Text));
    // The cast to the base class gives both branches of the conditional a common type.
    TzvSqlLiteral* lit = TzvString(row.Text).starts_with(u"U&") ? static_cast<TzvSqlLiteral*>(Literal<TzvSqlUnicodeLiteral>(row.Text))
                                                                : Literal<TzvSQLStringLiteral>(row.Text);
    ASSERT_NE(lit, nullptr);
    EXPECT_EQ(lit->GetSize(nullptr), row.Size);
    EXPECT_EQ(lit->GetDecimals(nullptr), row.Size);
    EXPECT_EQ(Value(lit), TzvVariant(row.Value));
    // Converted once: asking again gives the same value.
    EXPECT_EQ(Value(lit), TzvVariant(row.Value));
  }
  // Either prefix, N or U&, makes the literal wide.
  EXPECT_EQ(Literal<TzvSQLStringLiteral>(u"'a'")->GetType(nullptr), FT::zvtNullString);
  EXPECT_EQ(Literal<TzvSQLStringLiteral>(u"N'a'")->GetType(nullptr), FT::zvtWideString);
  EXPECT_EQ(Literal<TzvSqlUnicodeLiteral>(u"U&'a'")->GetType(nullptr), FT::zvtWideString);
  // Without a context the character literal has no locale.
  EXPECT_EQ(Literal<TzvSQLStringLiteral>(u"'a'")->GetLocaleDesc(nullptr), nullptr);
}

// Every literal here compiles; the error comes only when the value is asked for, which is why the
// node is checked for null before Value is called.
TEST_F(SqlTextLiteral, UnicodeEscapeErrors) {
  // The short form needs four hex digits and the plus form six, so two digits fail in both. Code
  // point zero is refused in either form, as is 110000, one past the last Unicode code point. A
  // plus sign, a hex digit or a space cannot serve as the escape character.
  const struct {
    const char16_t* Text;
    const char* Error;
  } rows[] = {
      {u"U&'\\00'", "Syntax error in Unicode escape sequence"},
      {u"U&'\\0000'", "Syntax error in Unicode escape sequence"},
      {u"U&'\\+110000'", "Syntax error in Unicode escape sequence"},
      {u"U&'\\+000000'", "Syntax error in Unicode escape sequence"},
      {u"U&'abc\\'", "Syntax error in Unicode escape sequence"},
      {u"U&'\\zzzz'", "Syntax error in Unicode escape sequence"},
      {u"U&'\\+12'", "Syntax error in Unicode escape sequence"},
      {u"U&'a' UESCAPE '+'", "Invalid Unicode escape character specified"},
      {u"U&'a' UESCAPE 'a'", "Invalid Unicode escape character specified"},
      {u"U&'a' UESCAPE ' '", "Invalid Unicode escape character specified"},
      {u"U&'a' UESCAPE 'ab'", "A Unicode escape sequence must be a single character"},
      {u"U&'a' UESCAPE ''", "A Unicode escape sequence must be a single character"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(zvStringToUtf8(row.Text));
    auto* lit = Literal<TzvSqlUnicodeLiteral>(row.Text);
    ASSERT_NE(lit, nullptr);
    EXPECT_EQ(zvsqlRaised([&] { Value(lit); }), std::string("EzvBaseException: ") + row.Error);
  }
  // A character above 255 is always accepted as the escape.
  EXPECT_EQ(zvSqlUnescapeUnicode(u"a\u00e90041", u"\u00e9"), u"aA");
}

TEST_F(SqlTextLiteral, TimeTimestampAndIsoDate) {
  auto* time = Literal<TzvSqlTimeLiteral>(u"TIME '12:30:00.250'");
  ASSERT_NE(time, nullptr);
  EXPECT_EQ(time->GetType(nullptr), FT::zvtTime);
  int h, m, s, ms;
  zvDecodeTime(Value(time).AsDouble(), h, m, s, ms);
  EXPECT_EQ((std::vector<int>{h, m, s, ms}), (std::vector<int>{12, 30, 0, 250}));
  EXPECT_EQ(zvStringToUtf8(time->ToString()), " TIME '12:30:00.250'");

  // The text compiles although hour 25 does not exist; type matching and reading the value each
  // report it.
  auto* bad = Literal<TzvSqlTimeLiteral>(u"TIME '25:00:00'");
  EXPECT_EQ(zvsqlRaised([&] { bad->MatchType(nullptr, FT::zvtTime); }), zvtlStmt("Syntax error in time literal"));
  EXPECT_EQ(zvsqlRaised([&] { Value(bad); }), zvtlStmt("Syntax error in time literal"));
  EXPECT_EQ(zvsqlRaised([&] { Value(Literal<TzvSqlTimestampLiteral>(u"TIMESTAMP '2024-02-30 00:00:00'")); }),
            zvtlStmt("Syntax error in time stamp literal"));
  auto* stamp = Literal<TzvSqlTimestampLiteral>(u"TIMESTAMP '2024-05-06 18:00:00'");
  // Days are the whole part and time of day the fraction: 18 of 24 hours is .75.
  EXPECT_EQ(Value(stamp), TzvVariant::Date(45418.75));
  EXPECT_EQ(zvStringToUtf8(stamp->ToString()), " TIMESTAMP '2024-05-06 18:00:00'");
  // Type matching: a timestamp is no date; a time may stand for a date-time.
  EXPECT_EQ(zvsqlRaised([&] { stamp->MatchType(nullptr, FT::zvtDate); }),
            zvtlStmt("Type mismatch [ TIMESTAMP '2024-05-06 18:00:00']"));
  EXPECT_EQ(zvsqlRaised([&] { time->MatchType(nullptr, FT::zvtDateTime); }), "(none)");

  auto* iso = Literal<TzvSqlISODateLiteral>(u"ISODATE '2024-W01-1'");
  // Monday of ISO week 1 of 2024 falls on 1 January.
  EXPECT_EQ(Value(iso), TzvVariant::Date(zvEncodeDate(2024, 1, 1)));
  EXPECT_EQ(zvStringToUtf8(iso->ToString()), " ISODATE '2024-W01-1'");
  // A plain calendar date is refused. Position 9 is the opening apostrophe, counted from 1 after
  // the eight characters of the keyword and its space.
  EXPECT_EQ(zvsqlRaised([&] { Value(Literal<TzvSqlISODateLiteral>(u"ISODATE '2024-01-01'")); }),
            zvtlStmt("Syntax error in iso date literal at line 1, pos 9"));
}

TEST_F(SqlTextLiteral, MatchTypePrintingEqualityAndCopies) {
  // The two pieces join into a'bc, and printing doubles the apostrophe again, giving one literal.
  auto* lit = Literal<TzvSQLStringLiteral>(u"'a''b' 'c'");
  EXPECT_EQ(zvsqlRaised([&] { lit->MatchType(nullptr, FT::zvtBlobMemo); }), "(none)");
  EXPECT_EQ(zvsqlRaised([&] { lit->MatchType(nullptr, FT::zvtInt32); }),
            zvtlStmt("Type mismatch at line 1, pos 1 [ 'a''bc']"));
  EXPECT_EQ(zvStringToUtf8(lit->ToString()), " 'a''bc'");
  // Character literals compare case-sensitively, and the N prefix counts as a difference.
  EXPECT_TRUE(lit->Equals(Literal<TzvSQLStringLiteral>(u"'a''bc'")));
  EXPECT_FALSE(lit->Equals(Literal<TzvSQLStringLiteral>(u"'A''bc'")));
  EXPECT_FALSE(lit->Equals(Literal<TzvSQLStringLiteral>(u"N'a''bc'")));
  auto* uni = Literal<TzvSqlUnicodeLiteral>(u"U&'x!0041''' UESCAPE '!'");
  EXPECT_EQ(zvStringToUtf8(uni->ToString()), " 'xA'''");
  // Unlike character literals, Unicode literals match here despite x against X; a different escape
  // character still makes them unequal.
  EXPECT_TRUE(uni->Equals(Literal<TzvSqlUnicodeLiteral>(u"U&'X!0041''' UESCAPE '!'")));
  EXPECT_FALSE(uni->Equals(Literal<TzvSqlUnicodeLiteral>(u"U&'x!0041'''")));
  EXPECT_EQ(zvsqlRaised([&] { lit->Assign(*uni); }),
            "EzvBaseException: TzvSqlUnicodeLiteral not compatible with TzvSQLStringLiteral");
  // A clone converts its own copy once: the value never loses a second pair of apostrophes.
  for (TzvSqlLiteral* source : {static_cast<TzvSqlLiteral*>(Literal<TzvSQLStringLiteral>(u"'a''''b'")),
                                static_cast<TzvSqlLiteral*>(uni)}) {
    // Reading the source first means the clone is taken from a node that has already converted its
    // text. For 'a''''b' a repeated conversion would turn a''b into a'b, and the clone of the
    // clone tests this once more.
    const TzvVariant v = Value(source);
    auto* copy = static_cast<TzvSqlLiteral*>(source->Clone(Owner.Statement));
    EXPECT_EQ(Value(copy), v);
    EXPECT_TRUE(copy->Equals(source));
    auto* twice = static_cast<TzvSqlLiteral*>(copy->Clone(Owner.Statement));
    EXPECT_EQ(Value(twice), v);
    twice->Free();
    copy->Free();
  }
}

TEST_F(SqlTextLiteral, StreamsAreExactAndConvertAgain) {
  // String literal: WString source text, Boolean IsUnicode.
  TzvBytes bytes;
  auto* lit = Literal<TzvSQLStringLiteral>(u"N'It''s'");
  // Converts before writing, to show that the stream still receives the source text with its
  // doubled apostrophe.
  Value(lit);
  TzvSqlNode* read = RoundTrip(*lit, bytes);
  // Four length bytes, five characters of two bytes and one flag byte make 15. The length counts
  // characters, not bytes, and the final 1 comes from the N prefix.
  const TzvBytes tail(bytes.end() - (4 + 2 * 5 + 1), bytes.end());
  EXPECT_EQ(tail, (TzvBytes{5, 0, 0, 0, 'I', 0, 't', 0, '\'', 0, '\'', 0, 's', 0, 1}));
  EXPECT_EQ(Value(static_cast<TzvSqlLiteral*>(read)), TzvVariant(u"It's"));
  EXPECT_TRUE(read->Equals(lit));
  read->Free();
  // Unicode literal: two WStrings (source text, escape).
  auto* uni = Literal<TzvSqlUnicodeLiteral>(u"U&'!0041' UESCAPE '!'");
  read = RoundTrip(*uni, bytes);
  // Two strings of 4 + 10 and 4 + 2 bytes make 20.
  EXPECT_EQ(TzvBytes(bytes.end() - 20, bytes.end()),
            (TzvBytes{5, 0, 0, 0, '!', 0, '0', 0, '0', 0, '4', 0, '1', 0, 1, 0, 0, 0, '!', 0}));
  EXPECT_EQ(Value(static_cast<TzvSqlLiteral*>(read)), TzvVariant(u"A"));
  read->Free();
  // Time and timestamp: the 8-bit text with its apostrophes.
  auto* time = Literal<TzvSqlTimeLiteral>(u"TIME '10:00:00'");
  read = RoundTrip(*time, bytes);
  const std::string text = "'10:00:00'";
  EXPECT_EQ(TzvBytes(bytes.end() - static_cast<long>(text.size()), bytes.end()), TzvBytes(text.begin(), text.end()));
  EXPECT_EQ(Value(static_cast<TzvSqlLiteral*>(read)), Value(time));
  read->Free();
  auto* stamp = Literal<TzvSqlTimestampLiteral>(u"TIMESTAMP '2024-05-06 18:00:00'");
  read = RoundTrip(*stamp, bytes);
  EXPECT_TRUE(read->Equals(stamp));
  EXPECT_EQ(Value(static_cast<TzvSqlLiteral*>(read)), Value(stamp));
  read->Free();
  // The ISO date literal has no round trip above; only its registration is checked.
  for (const char16_t* name : {u"TzvSQLStringLiteral", u"TzvSqlUnicodeLiteral", u"TzvSqlTimeLiteral",
                               u"TzvSqlTimestampLiteral", u"TzvSqlISODateLiteral"})
    EXPECT_TRUE(IsNodeTypeRegistered(name)) << zvStringToUtf8(name);
}

TEST_F(SqlTextLiteral, HostileUnicodeLiteralConvertsInLinearTime) {
  // 10^6 characters with 10^5 escapes: one pass (a quadratic replacement would take minutes here).
  TzvString body;
  body.reserve(1000000);
  // Each turn adds ten characters, a five-character escape and five x, so the body ends at exactly
  // 1000000.
  while (body.size() + 10 <= 1000000) {
    body += u"\\00E9";
    body.append(5, u'x');
  }
  const TzvString value = zvSqlUnescapeUnicode(body, u"\\");
  // Ten source characters shrink to six, so 1000000 become 600000.
  EXPECT_EQ(value.size(), body.size() / 10 * 6);
  EXPECT_EQ(value.substr(0, 6), u"\u00e9xxxxx");
}
