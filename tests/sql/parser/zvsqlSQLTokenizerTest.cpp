#include <gtest/gtest.h>

#include <vector>

#include "zvsqlBase.h"
#include "zvsqlSQLTokenizer.h"

namespace {

struct TzvsqlScan {
  std::unique_ptr<TzvString> Text; // the records refer into it: kept at a fixed place
  bool Ok = false;
  std::unique_ptr<TTokenList> Tokens;
  std::vector<int32_t> Codes;
  std::vector<TzvString> Texts;
};

TzvsqlScan zvsqlScanText(const TzvString& aText, bool aComments = false, bool aWhite = false) {
  TzvsqlScan s;
  s.Text = std::make_unique<TzvString>(aText);
  TzvSQLTokenizer tokenizer;
  s.Ok = tokenizer.Tokenize(s.Text->data(), s.Text->size(), aComments, aWhite, s.Tokens);
  for (int32_t i = 0; i < s.Tokens->Count(); ++i) {
    s.Codes.push_back(s.Tokens->GetTokenType(i));
    s.Texts.push_back(s.Tokens->TokenStr(i));
  }
  return s;
}

} // namespace

TEST(SqlTokenTable, HoldsFourHundredThreeNamesInTheirRanges) {
  EXPECT_EQ(zvSqlTokenName(0), u"<eof>");
  EXPECT_EQ(zvSqlTokenName(11), u"<white_space>");
  EXPECT_EQ(zvSqlTokenName(12), u"%%");
  EXPECT_EQ(zvSqlTokenName(33), u"-");
  EXPECT_EQ(zvSqlTokenName(34), u"COUNT");
  EXPECT_EQ(zvSqlTokenName(224), u"SYSTEM_ROW#");
  EXPECT_EQ(zvSqlTokenName(229), u"SELECT");
  EXPECT_EQ(zvSqlTokenName(244), u"SECOND");
  EXPECT_EQ(zvSqlTokenName(245), u"#B");
  EXPECT_EQ(zvSqlTokenName(402), u"X");
  EXPECT_THROW(zvSqlTokenName(403), ERangeError);
  EXPECT_THROW(zvSqlTokenName(-1), ERangeError);
  // Every word maps back to its own code through the keyword tree.
  for (int32_t code = zvcSqlFirstReserved; code <= zvcSqlLastNonReserved; ++code)
    ASSERT_EQ(zvSqlKeywordCode(zvSqlTokenName(code)), code) << code;
  EXPECT_EQ(zvtk_SELECT, 229);
  EXPECT_EQ(zvtk_DIR_OPT, 249);
  EXPECT_EQ(zvtk_X, 402);
}

TEST(SqlTokenTable, IsKeywordAnswersReservedWordsInAnyCaseOnly) {
  const struct {
    const char16_t* Word;
    bool Reserved;
    int32_t Code;
  } cases[] = {
      {u"order", true, 69},  {u"ORDER", true, 69},   {u"OrDeR", true, 69}, {u"top", false, 384},
      {u"#opt", false, 249}, {u"SELECTX", false, 0}, {u"SELEC", false, 0}, {u"", false, 0},
      {u"system_row#", true, 224},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsKeyword(c.Word), c.Reserved) << zvStringToUtf8(c.Word);
    EXPECT_EQ(zvSqlKeywordCode(c.Word), c.Code) << zvStringToUtf8(c.Word);
  }
  // The SQL printer's test agrees.
  EXPECT_TRUE(IsReservedName(u"order"));
  EXPECT_FALSE(IsReservedName(u"top"));
  // Only a..z fold: a word whose letter differs outside ASCII is no keyword.
  EXPECT_FALSE(IsKeyword(u"ORD\u00C9R"));
  // The scanner's table answers what the tree answers: every word, its prefixes, its extensions and case mixes.
  for (int32_t code = zvcSqlFirstOperator; code <= zvcSqlLastNonReserved; ++code) {
    const TzvString& name = zvSqlTokenName(code);
    TzvString lower;
    for (const char16_t ch : name)
      lower += (ch >= u'A' && ch <= u'Z') ? static_cast<char16_t>(ch + 32) : ch;
    for (const TzvString& w : {name, lower, name.substr(0, name.size() - 1), name + u"X", name + u"\u00E9", u"Z" + name})
      ASSERT_EQ(zvSqlScannerKeywordCode(w), zvSqlKeywordCode(w)) << zvStringToUtf8(w);
  }
  // The lookup reads the word by its length: a longer buffer does not matter, and nothing is written to it.
  const TzvString buffer = u"selectx";
  EXPECT_EQ(zvSqlKeywordCode(std::u16string_view(buffer).substr(0, 6)), 229);
  EXPECT_EQ(buffer, u"selectx");
}

TEST(SqlTernaryTree, InsertsSearchesAndReplaces) {
  TTernaryTree tree;
  tree.InsertStr(u"AB", 1);
  tree.InsertStr(u"A", 2);
  tree.InsertStr(u"ABC", 3);
  tree.InsertStr(u"B", 4);
  tree.InsertStr(u"A", 5);
  EXPECT_EQ(tree.Search(u"A"), 5);
  EXPECT_EQ(tree.Search(u"AB"), 1);
  EXPECT_EQ(tree.Search(u"ab"), 0);
  EXPECT_EQ(tree.SearchUC(u"ab"), 1);
  EXPECT_EQ(tree.SearchUC(u"abc"), 3);
  EXPECT_EQ(tree.Search(u"ABCD"), 0);
  EXPECT_EQ(tree.Search(u""), 0);
  EXPECT_EQ(tree.Search(u"C"), 0);
}

TEST(SqlTokenizer, CaseTable) {
  const struct {
    TzvString Text;
    bool Ok;
    std::vector<int32_t> Codes;
  } cases[] = {
      {u"", true, {0}},
      {u"select", true, {229, 0}},
      {u"SeLeCt", true, {229, 0}},
      {u"selects", true, {1, 0}},
      {u"#opt", true, {249, 0}},
      {u"#x", true, {1, 0}},
      {u"a<>b", true, {1, 16, 1, 0}},
      {u"a< >b", true, {1, 29, 30, 1, 0}},
      {u"x -- c\r\n", true, {402, 0}},
      {u"x -- c\n", true, {402, 0}},
      {u"x -- c\ny", true, {402, 1, 0}},
      {u"x -- c", true, {402, 0}},
      {u"x // c\r\ny", true, {402, 1, 0}},
      {u"x // c", true, {402, 0}},
      {u"x // c\ny", true, {402, 1, 0}},
      {u"a /* b /* c */ d", true, {1, 1, 0}},
      {u"a /* b c", true, {1, 20, 28, 1, 1, 0}},
      {u"'it''s'", true, {4, 0}},
      {u"'open", false, {}},
      {u"[0aFF]", true, {7, 0}},
      {u"[0aF]", false, {}},
      {u"[]", false, {}},
      {u"a]", false, {1}},
      {u"a|b", false, {1}},
      {u"a||b", true, {1, 17, 1, 0}},
      {TzvString(u"a\0b", 3), true, {1, 0}},
      {TzvString(u"'a\0b'", 5), true, {4, 0}},
      {u"a\x01", false, {1}},
      {u"%% % :: : <= >= < > . ; ? = ) ( * , + - & /", true,
       {12, 18, 13, 23, 14, 15, 29, 30, 24, 21, 22, 25, 26, 27, 28, 31, 32, 33, 19, 20, 0}},
      {u"1. 1.5 1e5 1.e-3 .5", true, {2, 2, 2, 2, 2, 0}},
      {u"1e", true, {3, 1, 0}},
      {u".e5", true, {24, 1, 0}},
      {u"123abc", true, {3, 1, 0}},
      {u"1e+", true, {3, 1, 32, 0}},
      {u"\"<t>\" \"\" \"a b\"", true, {5, 6, 6, 0}},
      {u"\"a*b\"", false, {}},
      {u"\"<t\"", false, {}},
      {u"Zorder zselect _select @select order@x a1@b$", true, {1, 1, 1, 1, 1, 1, 0}},
      {u"!a $a \\a ^a `a {a} ~a \u00E9t\u00E9", true, {1, 1, 1, 1, 1, 1, 1, 1, 0}},
  };
  for (const auto& c : cases) {
    const TzvsqlScan s = zvsqlScanText(c.Text);
    EXPECT_EQ(s.Ok, c.Ok) << zvStringToUtf8(c.Text);
    EXPECT_EQ(s.Codes, c.Codes) << zvStringToUtf8(c.Text);
  }
}

TEST(SqlTokenizer, TokenTextsAndOptionalCommentsAndWhiteSpace) {
  const TzvsqlScan s = zvsqlScanText(u"'it''s' 1.e-3 [0aFF] \"<t>\" x@1");
  ASSERT_TRUE(s.Ok);
  EXPECT_EQ(s.Texts, (std::vector<TzvString>{u"'it''s'", u"1.e-3", u"[0aFF]", u"\"<t>\"", u"x@1", u""}));
  EXPECT_EQ(GetTokenLength(s.Tokens->TokenPtr(0)), 7);
  const TzvsqlScan all = zvsqlScanText(u"a -- c\r\n/* d */ b // e\r", true, true);
  ASSERT_TRUE(all.Ok);
  EXPECT_EQ(all.Codes, (std::vector<int32_t>{1, 11, 9, 11, 10, 11, 1, 11, 8, 0}));
  EXPECT_EQ(all.Texts[2], u"-- c\r");
  EXPECT_EQ(all.Texts[4], u"/* d */");
}

TEST(SqlTokenizer, PositionsOfTokensAndOfTheFailure) {
  // CR counts as a column; a token right after LF has column 1; end positions are those after the token.
  const TzvsqlScan s = zvsqlScanText(u"ab\r cd\nef 'x\ny'");
  ASSERT_TRUE(s.Ok);
  const struct {
    int32_t Line, Pos, EndLine, EndPos;
  } want[] = {{1, 1, 1, 3}, {1, 5, 1, 7}, {2, 1, 2, 3}, {2, 4, 3, 3}, {3, 3, 3, 3}};
  ASSERT_EQ(s.Tokens->Count(), 5);
  for (int32_t i = 0; i < 5; ++i) {
    EXPECT_EQ(s.Tokens->GetTokenStartLine(i), want[i].Line) << i;
    EXPECT_EQ(s.Tokens->GetTokenStartPos(i), want[i].Pos) << i;
    EXPECT_EQ(s.Tokens->GetTokenEndLine(i), want[i].EndLine) << i;
    EXPECT_EQ(s.Tokens->GetTokenEndPos(i), want[i].EndPos) << i;
  }
  EXPECT_EQ(TokenToLocationStr(s.Tokens->TokenPtr(2)), u" at line 2, pos 1");
  EXPECT_EQ(TokenToLocationStr(nullptr), u"");
  // The end of the last token formed is where a failure is reported: line 3 pos 5 after FROM.
  const TzvsqlScan bad = zvsqlScanText(u"select\nx\nFROM ]");
  EXPECT_FALSE(bad.Ok);
  const int32_t last = bad.Tokens->Count() - 1;
  EXPECT_EQ(bad.Codes.back(), zvtk_FROM);
  EXPECT_EQ(bad.Tokens->GetTokenEndLine(last), 3);
  EXPECT_EQ(bad.Tokens->GetTokenEndPos(last), 5);
  const TzvsqlScan empty = zvsqlScanText(u"");
  EXPECT_EQ(empty.Tokens->GetTokenStartLine(0), 1);
  EXPECT_EQ(empty.Tokens->GetTokenStartPos(0), 1);
}

TEST(SqlTokenizer, NumbersTheirKindsTextsAndColumns) {
  // Integers are told from floats by what follows their digits: a point or an exponent makes a float (or, with no
  // digit after the exponent's letter, an integer and a name); anything else ends the integer where its digits end,
  // and the next token's column counts from there.
  const TzvsqlScan s = zvsqlScanText(u"7 42,3)\n(12e 0.5 9E2 10e-1 8.e 00 12q 5.5.5\r\n  1234567890123456789012 6");
  ASSERT_TRUE(s.Ok);
  EXPECT_EQ(s.Codes, (std::vector<int32_t>{3, 3, 31, 3, 26, 27, 3, 1, 2, 2, 2, 2, 1, 3, 3, 1, 2, 2, 3, 3, 0}));
  EXPECT_EQ(s.Texts, (std::vector<TzvString>{u"7", u"42", u",", u"3", u")", u"(", u"12", u"e", u"0.5", u"9E2",
                                             u"10e-1", u"8.", u"e", u"00", u"12", u"q", u"5.5", u".5",
                                             u"1234567890123456789012", u"6", u""}));
  const struct {
    int32_t Index, Line, Pos, EndPos;
  } want[] = {{0, 1, 1, 2},  {1, 1, 3, 5},  {2, 1, 5, 6},   {3, 1, 6, 7},   {6, 2, 2, 4},
              {7, 2, 4, 5},  {8, 2, 6, 9},   {11, 2, 20, 22}, {12, 2, 22, 23}, {13, 2, 24, 26}, {14, 2, 27, 29},
              {15, 2, 29, 30}, {16, 2, 31, 34}, {17, 2, 34, 36}, {18, 3, 3, 25}, {19, 3, 26, 27}};
  for (const auto& w : want) {
    EXPECT_EQ(s.Tokens->GetTokenStartLine(w.Index), w.Line) << w.Index;
    EXPECT_EQ(s.Tokens->GetTokenStartPos(w.Index), w.Pos) << w.Index;
    EXPECT_EQ(s.Tokens->GetTokenEndPos(w.Index), w.EndPos) << w.Index;
  }
  // Digits that end the text, and digits before a NUL.
  EXPECT_EQ(zvsqlScanText(u"12").Codes, (std::vector<int32_t>{3, 0}));
  EXPECT_EQ(zvsqlScanText(u"12.").Codes, (std::vector<int32_t>{2, 0}));
  EXPECT_EQ(zvsqlScanText(TzvString(u"12\0.5", 5)).Codes, (std::vector<int32_t>{3, 0}));
  // A point and digits that end the text, or reach a NUL, or meet an exponent's letter.
  EXPECT_EQ(zvsqlScanText(u"12.75").Texts, (std::vector<TzvString>{u"12.75", u""}));
  EXPECT_EQ(zvsqlScanText(TzvString(u"1.5\0.5", 7)).Codes, (std::vector<int32_t>{2, 0}));
  EXPECT_EQ(zvsqlScanText(u"1.5e2,1.5E,1.e-").Texts,
            (std::vector<TzvString>{u"1.5e2", u",", u"1.5", u"E", u",", u"1.", u"e", u"-", u""}));
}

TEST(SqlTokenList, PagesKeepLinesColumnsAndTextsAcrossTheBoundary) {
  // Tokens of 1 to 3 characters, some spanning lines, with line breaks at varied places, so that page boundaries
  // fall mid-line and right after a line feed; every position is checked against the one recorded while building.
  struct TWant {
    int32_t Line, Pos, EndLine, EndPos;
    TzvString Text;
  };
  std::vector<TWant> want;
  TzvString text;
  int32_t line = 1, pos = 1;
  auto put = [&](const TzvString& s) {
    for (const char16_t c : s) {
      text += c;
      if (c == u'\n') {
        ++line;
        pos = 1;
      } else {
        ++pos;
      }
    }
  };
  const int32_t total = zvcTokensPerPage * 2 + 100;
  for (int32_t i = 0; i < total; ++i) {
    const TzvString tok = (i % 97 == 5) ? TzvString(u"'a\nb'") : (i % 3 == 0 ? u"ab" : u"c");
    TWant w{line, pos, 0, 0, tok};
    put(tok);
    w.EndLine = line;
    w.EndPos = pos;
    want.push_back(w);
    put(i % 13 == 0 ? u"\n" : (i % 17 == 0 ? u"\r\n " : u" "));
  }
  const TzvsqlScan s = zvsqlScanText(text);
  ASSERT_TRUE(s.Ok);
  ASSERT_EQ(s.Tokens->Count(), total + 1);
  EXPECT_EQ(s.Tokens->PageCount(), 3);
  // Walk forward, then at random to exercise the page cache in both directions.
  std::vector<int32_t> order;
  for (int32_t i = 0; i < total; ++i)
    order.push_back(i);
  for (int32_t i = 0; i < 2000; ++i)
    order.push_back(static_cast<int32_t>((i * 7919u) % static_cast<uint32_t>(total)));
  for (const int32_t i : order) {
    ASSERT_EQ(s.Tokens->GetTokenStartLine(i), want[i].Line) << i;
    ASSERT_EQ(s.Tokens->GetTokenStartPos(i), want[i].Pos) << i;
    ASSERT_EQ(s.Tokens->GetTokenEndLine(i), want[i].EndLine) << i;
    ASSERT_EQ(s.Tokens->GetTokenEndPos(i), want[i].EndPos) << i;
    ASSERT_EQ(s.Tokens->TokenStr(i), want[i].Text) << i;
  }
  // The second page's base is its first token's own start.
  const TTokenPage* second = TokenPageFromToken(s.Tokens->TokenPtr(zvcTokensPerPage));
  EXPECT_EQ(second->StartLineFirst, want[zvcTokensPerPage].Line);
  EXPECT_EQ(second->StartPosFirst, want[zvcTokensPerPage].Pos);
  EXPECT_EQ(TokenPageFromToken(s.Tokens->TokenPtr(zvcTokensPerPage - 1))->Next, second);
  // Text across tokens, and across the boundary.
  EXPECT_EQ(s.Tokens->TokenStr(zvcTokensPerPage - 1, zvcTokensPerPage).front(), want[zvcTokensPerPage - 1].Text[0]);
  EXPECT_EQ(s.Tokens->TokenStr(3, 2), u"");
  EXPECT_THROW(s.Tokens->TokenPtr(zvcTokensPerPage * 3), Exception);
}

TEST(SqlTokenFunctions, StripQuotesIntegersAndIdentity) {
  const TzvsqlScan s = zvsqlScanText(u"'it''s' \"a b\" \"<t>\" name 9223372036854775807 9223372036854775808 "
                                     u"2147483647 2147483648 name NAME");
  ASSERT_TRUE(s.Ok);
  const TTokenList& t = *s.Tokens;
  EXPECT_EQ(TokenToStrStripQ(t.TokenPtr(0)), u"it''s");
  EXPECT_EQ(TokenToStrStripQ(t.TokenPtr(1)), u"a b");
  EXPECT_EQ(TokenToStrStripQ(t.TokenPtr(2)), u"<t>");
  EXPECT_EQ(TokenToStrStripQ(t.TokenPtr(3)), u"name");
  EXPECT_EQ(TokenToStrStripQ(nullptr), u"");
  EXPECT_EQ(t.TokenAsInt64(4), INT64_MAX);
  EXPECT_THROW(t.TokenAsInt64(5), EIntOverflow);
  EXPECT_EQ(t.TokenAsInt(6), INT32_MAX);
  EXPECT_THROW(t.TokenAsInt(7), EIntOverflow);
  EXPECT_EQ(t.TokenAsInt64(7), 2147483648LL);
  EXPECT_TRUE(TokensIdentical(t.TokenPtr(3), t.TokenPtr(3)));
  EXPECT_TRUE(TokensIdentical(t.TokenPtr(3), t.TokenPtr(8)));
  EXPECT_FALSE(TokensIdentical(t.TokenPtr(3), t.TokenPtr(9)));
  EXPECT_FALSE(TokensIdentical(t.TokenPtr(3), nullptr));
  EXPECT_EQ(GetTokenLength(t.TokenPtr(3)), 4);
}

TEST(SqlTokenizer, HostileTextsScanInOnePass) {
  // Many comment openings without an end: each is looked up once, not searched to the end again.
  TzvString dashes, stars;
  for (int i = 0; i < 200000; ++i) {
    dashes += u"-- ";
    stars += u"/* ";
  }
  // The first two dashes start a comment that runs to the end of the text.
  const TzvsqlScan a = zvsqlScanText(dashes);
  EXPECT_TRUE(a.Ok);
  EXPECT_EQ(a.Tokens->Count(), 1);
  // Many line comments, each ended by its line feed, are scanned once too.
  TzvString lines;
  for (int i = 0; i < 100000; ++i)
    lines += u"-- c\nx ";
  const TzvsqlScan l = zvsqlScanText(lines);
  EXPECT_TRUE(l.Ok);
  EXPECT_EQ(l.Tokens->Count(), 100001);
  const TzvsqlScan b = zvsqlScanText(stars);
  EXPECT_TRUE(b.Ok);
  EXPECT_EQ(b.Tokens->Count(), 400001);
}
