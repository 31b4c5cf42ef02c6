// The whole dialect at once: every statement slot of the dispatch table is built, the expected-token messages at
// typical failure points are frozen, the memo changes nothing over the whole case corpus, a stored-routine
// maintenance script compiles into the expected statements, and hostile nests and sizes end in a syntax error or a
// tree within the statement memory cap.
#include <random>

#include "zvsqlBuiltinFunctions.h"
#include "zvsqlDefinitionGrammarSupport.h"
#include "zvsqlMemoryBudget.h"
#include "zvsqlSQLTokenizer.h"

namespace {

class SqlFullGrammar : public SqlDefinitionGrammarBase {};

// The recorded codes, expected names and build outcome of one text with the memo on or off.
struct TzvsqlScriptRun {
  bool Parsed = false;
  TzvString Expected;
  int32_t FailedIndex = -1;
  std::vector<int32_t> Codes;
  std::string CompileError;
  bool EndedWherePass1Ended = false;
};

TzvsqlScriptRun zvsqlRunScript(TTokenList* aTokens, bool aMemo) {
  TzvsqlScriptRun r;
  TzvSQLParser parser(aTokens);
  parser.SetMemoEnabled(aMemo);
  parser.SetDriftGuard(true);
  r.Parsed = parser.Parse();
  r.Expected = parser.ExpectedTokensString();
  r.FailedIndex = parser.FailedTokenIndex();
  if (!r.Parsed) return r;
  for (int32_t i = 0; i < parser.RecordedCodeCount(); ++i)
    r.Codes.push_back(parser.RecordedCode(i));
  r.CompileError = zvsqlRaised([&] {
    parser.Compile();
    r.EndedWherePass1Ended = parser.CurrentTokenPtr() == parser.FinalTokenPtr() &&
                             parser.CurrentCodePtr() == parser.RecordedCodeCount();
  });
  return r;
}

// aText parsed and built with the memo on and off: the same outcome, codes, expected names and build errors, no
// drift, and a successful build ends where pass 1 did. Answers whether it was recognised and built; false also for a
// text the tokenizer refuses.
bool zvsqlRunBothAgree(const TzvString& aText, bool& aParsed) {
  aParsed = false;
  TzvSQLTokenizer tokenizer;
  std::unique_ptr<TTokenList> tokens;
  if (!tokenizer.Tokenize(aText.data(), aText.size(), false, false, tokens)) return false;
  const TzvsqlScriptRun on = zvsqlRunScript(tokens.get(), true);
  const TzvsqlScriptRun off = zvsqlRunScript(tokens.get(), false);
  EXPECT_EQ(on.Parsed, off.Parsed);
  EXPECT_EQ(on.Expected, off.Expected);
  EXPECT_EQ(on.FailedIndex, off.FailedIndex);
  EXPECT_EQ(on.Codes, off.Codes);
  EXPECT_EQ(on.CompileError, off.CompileError);
  EXPECT_EQ(on.CompileError.find("drift"), std::string::npos);
  EXPECT_EQ(on.CompileError.find("ssertion"), std::string::npos);
  aParsed = on.Parsed;
  if (!on.Parsed || on.CompileError != "(none)") return false;
  EXPECT_TRUE(on.EndedWherePass1Ended);
  EXPECT_TRUE(off.EndedWherePass1Ended);
  return true;
}

// The parser with a note of the statement form that matched last (the script's only statement).
class TzvsqlSlotParser : public TzvSQLParser {
public:
  using TzvSQLParser::TzvSQLParser;
  int32_t FirstSlot = -1;

protected:
  bool StatementForm(int32_t aSlot) override {
    const bool matched = TzvSQLParser::StatementForm(aSlot);
    if (matched) FirstSlot = aSlot; // the outermost statement matches last
    return matched;
  }
};

int32_t zvsqlFirstSlot(const TzvString& aText) {
  TzvSQLTokenizer tokenizer;
  std::unique_ptr<TTokenList> tokens;
  if (!tokenizer.Tokenize(aText.data(), aText.size(), false, false, tokens)) return -1;
  TzvsqlSlotParser parser(tokens.get());
  return parser.Parse() ? parser.FirstSlot : -1;
}

} // namespace

TEST_F(SqlFullGrammar, EveryDispatchSlotIsBuilt) {
  // One text per slot of the statement dispatch, in its order.
  const std::vector<const char16_t*> texts = {
      u"INSERT INTO t VALUES (1)", u"UPDATE t SET a = 1", u"DELETE FROM t", u"LOGMESSAGE('x')",
      u"CREATE TABLE t (a INT)", u"DROP TABLE t", u"ALTER TABLE t DROP c", u"ASSERT TABLE a = TABLE b",
      u"SELECT a FROM t", u"RETURN 1", u"DECLARE a INT", u"SET a = 1", u"LEAVE", u"ITERATE",
      u"IF a THEN LEAVE; END IF", u"WHILE a DO LEAVE; END WHILE", u"REPEAT LEAVE; UNTIL a END REPEAT", u"CALL p()",
      u"p()", u"START TRANSACTION", u"COMMIT", u"ROLLBACK", u"TRY LEAVE; CATCH TRUE END", u"SIGNAL 'x'",
      u"SET PASSWORDS", u"USE d", u"BEGIN LEAVE; END", u"EXECUTE IMMEDIATE 'x'", u"OPEN c", u"FETCH FROM c INTO a",
      u"CLOSE c", u"ENABLE TRIGGER ALL"};
  ASSERT_EQ(static_cast<int32_t>(texts.size()), zvcSqlStatementForms);
  for (int32_t slot = 0; slot < zvcSqlStatementForms; ++slot) {
    SCOPED_TRACE(zvStringToUtf8(texts[static_cast<size_t>(slot)]));
    EXPECT_EQ(zvsqlFirstSlot(texts[static_cast<size_t>(slot)]), slot);
    TzvSqlBlock& block = Script(texts[static_cast<size_t>(slot)]);
    EXPECT_EQ(block.Count(), slot == 31 ? 0 : 1); // ENABLE / DISABLE builds none
  }
}

TEST_F(SqlFullGrammar, ExpectedTokenMessagesOfTheWholeDialect) {
  // Frozen now that every statement form exists: a new keyword at one of these places changes them on purpose.
  const std::vector<std::pair<const char16_t*, const char*>> cases = {
      {u"SELECT * FROM ORDER",
       "EzvBaseException: Syntax error at line 1 pos 15: '(', <identifier>, <quoted_name>, "
       "<quoted_temp_name> or TABLE expected"},
      {u"BEGIN SELECT a FROM t END",
       "EzvBaseException: Syntax error at line 1 pos 23: ',', ';', '.', '(', <identifier>, "
       "<quoted_name>, <quoted_temp_name>, AS, CROSS, EXCEPT, FULL, GROUP, HAVING, INNER, INTERSECT, "
       "JOIN, LEFT, NATURAL, ORDER, RIGHT, UNION or WHERE expected"},
      {u"BEGIN END",
       "EzvBaseException: Syntax error at line 1 pos 7: '(', <identifier>, <quoted_name>, "
       "<quoted_temp_name>, ALTER, ASSERT, ATOMIC, BEGIN, CALL, CLOSE, COMMIT, CREATE, DECLARE, "
       "DELETE, DISABLE, DROP, ENABLE, EXECUTE, FETCH, IF, INSERT, ITERATE, LEAVE, LOGMESSAGE, NOT, "
       "OPEN, REPEAT, RETURN, ROLLBACK, SELECT, SET, SIGNAL, START, TABLE, TRY, UPDATE, USE or WHILE "
       "expected"},
      {u"SELECT a FROM t; #L +",
       "EzvBaseException: Syntax error at line 1 pos 21: '.', '(', <identifier>, <quoted_name>, "
       "<quoted_temp_name>, AS, CROSS, FULL, INNER, JOIN, LEFT, NATURAL or RIGHT expected"},
      {u"CREATE TABLE t (a INT NOT NULL DEFAULT 0)",
       "EzvBaseException: Syntax error at line 1 pos 32: ',', ')', CHECK, CONSTRAINT, DESCRIPTION, "
       "PRIMARY, REFERENCES or UNIQUE expected"},
      {u"DROP INDEX i",
       "EzvBaseException: Syntax error at line 1 pos 13: '.' expected"},
      {u"SELECT a FROM t WHERE",
       "EzvBaseException: Syntax error at line 1 pos 22: <builtin_function>, <stored_function>, '-', "
       "':', '?', '(', 'N', 'U', 'X', <bracketed_binary_string_literal>, <character_string_literal>, "
       "<float_literal>, <identifier>, <quoted_name>, <quoted_temp_name>, <unsigned_integer_literal>, "
       "AVG, CASE, CAST, CHAR_LENGTH, CHARACTER_LENGTH, COALESCE, CONTAINS, COUNT, DATE, DATETIME, "
       "EXISTS, EXTRACT, FALSE, GUID, INTERVAL, ISODATE, LIST, MAX, MED, MIN, NOT, NULL, NULLIF, "
       "OCTET_LENGTH, OVERLAY, POSITION, STD, SUBSTRING, SUM, SYSTEM_ROW#, TIME, TIMESTAMP, TRIM, "
       "TRUE, UNIQUE, UNKNOWN, WINSORIZED_MEAN, WINSORIZED_MEAN_BOTTOM or WINSORIZED_MEAN_TOP expected"},
      {u"INSERT INTO t VALUES (1,",
       "EzvBaseException: Syntax error at line 1 pos 25: <builtin_function>, <stored_function>, '-', "
       "':', '?', '(', 'N', 'U', 'X', <bracketed_binary_string_literal>, <character_string_literal>, "
       "<float_literal>, <identifier>, <quoted_name>, <quoted_temp_name>, <unsigned_integer_literal>, "
       "AVG, CASE, CAST, CHAR_LENGTH, CHARACTER_LENGTH, COALESCE, COUNT, DATE, DATETIME, DEFAULT, "
       "EXTRACT, FALSE, GUID, INTERVAL, ISODATE, LIST, MAX, MED, MIN, NULL, NULLIF, OCTET_LENGTH, "
       "OVERLAY, POSITION, STD, SUBSTRING, SUM, SYSTEM_ROW#, TIME, TIMESTAMP, TRIM, TRUE, UNKNOWN, "
       "WINSORIZED_MEAN, WINSORIZED_MEAN_BOTTOM or WINSORIZED_MEAN_TOP expected"},
      {u"SELECT a FROM t WHERE a = ]",
       "EzvBaseException: Invalid token: error at line 1 pos 26"},
      {u"]",
       "EzvBaseException: Invalid token: error at line 1 pos 1"},
      {u"IF a THEN LEAVE; END",
       "EzvBaseException: Syntax error at line 1 pos 21: IF expected"},
      {u"CREATE TABLE t INITIALSIZE 10 BLOCKSIZE 16 (a INT)",
       "EzvBaseException: Syntax error at line 1 pos 31: '(', DEFAULT, ENCRYPTION, GROW, GROWSIZE or "
       "STORAGE expected"},
      {u"ALTER TABLE t ALTER c CAST AS VARCHAR(20)",
       "EzvBaseException: Syntax error at line 1 pos 42: CHARACTER, CODEPAGE, COLLATE, IGNORE, LOCALE "
       "or RESTRICT expected"},
      {u"CREATE FUNCTION f() RETURNS INT RETURN (SELECT a FROM t) + 1",
       "EzvBaseException: Syntax error at line 1 pos 58: ';' or <eof> expected"},
      {u"CREATE OR ALTER VIEW v AS SELECT a FROM t",
       "EzvBaseException: Syntax error at line 1 pos 17: FUNCTION, PROCEDURE, TRIGGER or USER expected"},
      {u"FETCH PRIOR c INTO a",
       "EzvBaseException: Syntax error at line 1 pos 13: FROM expected"},
      {u"CREATE USER u ()",
       "EzvBaseException: Syntax error at line 1 pos 16: ADD, DISABLE, DROP, ENABLE or SET expected"},
  };
  for (const auto& [text, message] : cases)
    EXPECT_EQ(zvsqlScriptRaised(text), message) << zvStringToUtf8(text);
}

TEST_F(SqlFullGrammar, MemoOnAndOffAgreeOverTheWholeCorpus) {
  std::vector<TzvString> texts = zvsqlDefinitionCaseTexts();
  for (const TzvString& t : zvsqlQueryCaseTexts())
    texts.push_back(t);
  int32_t parsed = 0;
  for (const TzvString& text : texts) {
    SCOPED_TRACE(zvStringToUtf8(text.substr(0, 100)));
    bool recognised = false;
    zvsqlRunBothAgree(text, recognised);
    parsed += recognised ? 1 : 0;
  }
  EXPECT_GT(parsed, 200);
}

TEST_F(SqlFullGrammar, MutatedCorpusTextsNeverDriftBetweenThePasses) {
  // Each case text with a word dropped, doubled or swapped with its neighbour: whatever recognition accepts must
  // build without the builder reading other codes than recognition left, with the memo on and off alike.
  std::vector<TzvString> texts = zvsqlDefinitionCaseTexts();
  for (const TzvString& t : zvsqlQueryCaseTexts())
    texts.push_back(t);
  std::mt19937 random(17);
  int32_t built = 0;
  for (const TzvString& text : texts) {
    std::vector<TzvString> words;
    for (size_t start = 0; start < text.size();) {
      const size_t end = std::min(text.find(u' ', start), text.size());
      if (end > start) words.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    for (int32_t round = 0; round < 20 && words.size() > 1; ++round) {
      std::vector<TzvString> mutated = words;
      const size_t at = random() % mutated.size();
      switch (random() % 3) {
      case 0:
        mutated.erase(mutated.begin() + static_cast<std::ptrdiff_t>(at));
        break;
      case 1:
        mutated.insert(mutated.begin() + static_cast<std::ptrdiff_t>(at), mutated[at]);
        break;
      default:
        std::swap(mutated[at], mutated[(at + 1) % mutated.size()]);
        break;
      }
      TzvString joined;
      for (const TzvString& w : mutated)
        joined += w + u" ";
      SCOPED_TRACE(zvStringToUtf8(joined.substr(0, 120)));
      bool recognised = false;
      built += zvsqlRunBothAgree(joined, recognised) ? 1 : 0;
    }
  }
  EXPECT_GT(built, 150);
}

TEST_F(SqlFullGrammar, TheRoutineReparseScriptCompiles) {
  // The script SYS_REPARSEALL returns (its 81 lines joined by CR LF are checked with the function).
  const TzvString& text = zvSqlReparseAllScript();
  TzvSqlBlock& block = Script(text);
  ASSERT_EQ(block.Count(), 2);
  auto* f = dynamic_cast<TzvSqlCREATEFUNC*>(block.Statement(0));
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(f->IsCreate && f->IsAlter);
  EXPECT_TRUE(f->FIsTableFunction);
  EXPECT_EQ(f->FCharacteristics.SqlAccess, TzvSqlAccessIndicator::saModifiesData);
  ASSERT_NE(f->FBlock, nullptr);
  // CREATE TABLE, three INSERTs, seven DECLAREs, OPEN, FETCH, WHILE, CLOSE, RETURN.
  const std::vector<const char16_t*> classes = {
      u"TzvSqlCREATETABLE",      u"TzvSqlINSERT",           u"TzvSqlINSERT",           u"TzvSqlINSERT",
      u"TzvSqlDECLAREStatement", u"TzvSqlDECLAREStatement", u"TzvSqlDECLAREStatement", u"TzvSqlDECLAREStatement",
      u"TzvSqlDECLAREStatement", u"TzvSqlDECLAREStatement", u"TzvSqlDECLAREStatement", u"TzvSqlOpenStatement",
      u"TzvSqlFetchStatement",   u"TzvSqlWHILE",            u"TzvSqlCloseStatement",   u"TzvSqlRETURN"};
  ASSERT_EQ(f->FBlock->Count(), static_cast<int32_t>(classes.size()));
  for (size_t i = 0; i < classes.size(); ++i)
    EXPECT_EQ(TzvString(f->FBlock->Statement(static_cast<int32_t>(i))->ClassName()), classes[i]) << i;
  auto* table = static_cast<TzvSqlCREATETABLE*>(f->FBlock->Statement(0));
  EXPECT_EQ(table->ElementList.size(), 5u);
  EXPECT_EQ(table->Constraints.size(), 1u);
  auto* loop = static_cast<TzvSqlWHILE*>(f->FBlock->Statement(13));
  ASSERT_EQ(loop->FBlock->Count(), 6); // SET, SET, SET, TRY, UPDATE, FETCH
  EXPECT_EQ(loop->FBlock->Statement(0)->SourceLine(), 0);
  EXPECT_EQ(f->FBlock->Statement(11)->SourceLine(), 49); // OPEN
  EXPECT_EQ(static_cast<TzvSqlFetchStatement*>(f->FBlock->Statement(12))->FPosition, TzvSqlFetchPosition::fpFirst);
  // The function's source runs through its END, without OR ALTER.
  EXPECT_EQ(f->FSource.substr(0, 51), u"CREATE FUNCTION SYS_REPARSEALL_IMPLEMENTATION()\r\nRE");
  const TzvString tail = u"RETURN SELECT * FROM #ROUTINES;\r\nEND";
  ASSERT_GT(f->FSource.size(), tail.size());
  EXPECT_EQ(f->FSource.substr(f->FSource.size() - tail.size()), tail);
  EXPECT_NE(zvsqlSelectOf(block.Statement(1)), nullptr);
}

TEST_F(SqlFullGrammar, DeepProceduralNestsEndInASyntaxError) {
  // Each IF, WHILE or TRY level holds several of the parser's 350 marks: a few levels compile, hundreds end as a
  // syntax error with a bounded stack.
  const auto nest = [](int32_t aDepth, const char16_t* aOpen, const char16_t* aClose) {
    TzvString text = u"LEAVE";
    for (int32_t i = 0; i < aDepth; ++i)
      text = aOpen + text + aClose;
    return text;
  };
  const std::vector<std::pair<const char16_t*, const char16_t*>> forms = {
      {u"IF a THEN ", u"; END IF"}, {u"WHILE a DO ", u"; END WHILE"}, {u"TRY ", u"; CATCH TRUE END"}};
  for (const auto& [open, close] : forms) {
    SCOPED_TRACE(zvStringToUtf8(open));
    EXPECT_EQ(zvsqlScriptRaised(nest(10, open, close)), "(none)");
    EXPECT_EQ(zvsqlScriptRaised(nest(400, open, close)).rfind("EzvBaseException: Syntax error at line 1 pos ", 0), 0u);
  }
}

TEST_F(SqlFullGrammar, LargeRoutinesAndTablesFitTheMemoryCap) {
  TzvString body = u"CREATE PROCEDURE p() BEGIN ";
  for (int32_t i = 0; i < 10000; ++i)
    body += u"SET a = a + 1; ";
  body += u"END";
  TzvString table = u"CREATE TABLE t (c0 INT";
  for (int32_t i = 1; i < 10000; ++i)
    table += u", c" + zvIntToDecStr(i) + u" VARCHAR(20) DEFAULT 'x' NOT NULL";
  table += u")";
  TzvSqlMemoryBudget budget(64 * 1024 * 1024);
  TzvSqlMemoryBudgetScope scope(budget);
  {
    auto* p = Only<TzvSqlCREATEPROC>(body);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->FBlock->Count(), 10000);
    auto* t = Only<TzvSqlCREATETABLE>(table);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->ElementList.size(), 10000u);
    EXPECT_LE(budget.Peak(), budget.Limit());
    Scripts.clear();
  }
  EXPECT_EQ(budget.Used(), 0u);
}

namespace {

// Pass 1 alone: the token tests it made (memo and shapes on or off), or -1 when the text is refused.
int64_t zvsqlValuesSteps(const TzvString& aText, bool aMemo) {
  TzvSQLTokenizer tokenizer;
  std::unique_ptr<TTokenList> tokens;
  if (!tokenizer.Tokenize(aText.data(), aText.size(), false, false, tokens)) return -1;
  TzvSQLParser parser(tokens.get());
  parser.SetMemoEnabled(aMemo);
  return parser.Parse() ? parser.Steps() : -1;
}

} // namespace

TEST_F(SqlFullGrammar, ValueItemsReplayedByShapeRecordWhatTheGrammarRecords) {
  // Items that look at one, two or three tokens (kept and replayed) beside items that look further (always parsed),
  // before ",", ")" and wrong tokens, also nested in a subquery's VALUES-free context and after a mistake.
  const std::vector<const char16_t*> items = {
      u"1",         u"-1",           u"2.5",      u"-2.5E3",    u"'x'",          u"'x' 'y'",   u"N'x'",
      u"X'00'",     u"?",            u":p",       u"-?",        u"NULL",         u"DEFAULT",   u"TRUE",
      u"a",         u"a.b",          u"f(1)",     u"1 + 2",     u"-a * 3",       u"(1)",       u"(SELECT 1)",
      u"DATE '2020-01-01'",          u"CAST(1 AS INT)",         u"INTERVAL '1' DAY",         u"1 || 'x'",
      u"CASE WHEN a THEN 1 END",     u"U&'x'",    u"- - 1",     u"'a'||'b'"};
  const std::vector<const char16_t*> wrong = {u"", u"1 2", u"'x' 3", u"-", u"? ?", u"1 +", u"NULL 1", u"(",
                                              u"DEFAULT DEFAULT", u"a b"};
  std::vector<TzvString> texts;
  for (const char16_t* item : items) {
    texts.push_back(TzvString(u"INSERT INTO t VALUES (") + item + u")");
    texts.push_back(TzvString(u"INSERT INTO t VALUES (") + item + u", " + item + u"), (" + item + u", 1)");
  }
  std::mt19937 random(129);
  for (int32_t round = 0; round < 300; ++round) {
    TzvString text = u"INSERT INTO t (a, b) VALUES ";
    const int32_t rows = 1 + static_cast<int32_t>(random() % 6);
    const int32_t broken = round % 3 == 0 ? static_cast<int32_t>(random() % static_cast<uint32_t>(rows)) : -1;
    for (int32_t r = 0; r < rows; ++r) {
      text += r > 0 ? u", (" : u"(";
      const int32_t columns = 1 + static_cast<int32_t>(random() % 4);
      for (int32_t c = 0; c < columns; ++c) {
        if (c > 0) text += u", ";
        text += r == broken && c == columns - 1 ? wrong[random() % wrong.size()] : items[random() % items.size()];
      }
      text += u")";
    }
    if (round % 7 == 0) text = u"BEGIN " + text + u"; SELECT 1; END";
    texts.push_back(std::move(text));
  }
  int32_t recognised = 0, refused = 0;
  for (const TzvString& text : texts) {
    SCOPED_TRACE(zvStringToUtf8(text.substr(0, 160)));
    bool parsed = false;
    zvsqlRunBothAgree(text, parsed);
    (parsed ? recognised : refused) += 1;
  }
  EXPECT_GT(recognised, 100);
  EXPECT_GT(refused, 50);
}

TEST_F(SqlFullGrammar, ValueRowsReplayedByShapeRecordWhatTheGrammarRecords) {
  // Rows that repeat a few patterns (so that whole rows are kept and replayed) of 1 to 14 items (a row of 12 lone
  // values still fits the kept window, one of 13 does not), with items that look at more tokens among them, a wrong
  // row after replayed ones, in a script, in a compound statement, with a column list and merged with the next line.
  const std::vector<const char16_t*> items = {u"1",    u"-1",  u"2.5", u"'x'", u"?",      u"NULL",   u"DEFAULT",
                                              u"a",    u"a.b", u"f(1)", u"1 + 2", u"(1)", u"-a * 3", u"TRUE"};
  const std::vector<const char16_t*> wrong = {u"1 2", u"-", u"(", u"a b", u"? ?", u"", u"1 +"};
  const auto row = [](const std::vector<const char16_t*>& aItems) {
    TzvString text = u"(";
    for (size_t i = 0; i < aItems.size(); ++i)
      text += (i > 0 ? TzvString(u", ") : TzvString()) + aItems[i];
    return text + u")";
  };
  std::mt19937 random(93);
  int32_t recognised = 0, refused = 0;
  for (int32_t round = 0; round < 160; ++round) {
    const int32_t widths[] = {1, 2, 4, 8, 12, 13, 14};
    const int32_t width = widths[random() % 7];
    // Two patterns of one width; the second differs from the first in one item.
    std::vector<const char16_t*> first, second;
    for (int32_t c = 0; c < width; ++c)
      first.push_back(random() % 3 == 0 ? items[random() % items.size()] : items[random() % 3]);
    second = first;
    second[random() % second.size()] = items[random() % items.size()];
    const int32_t rows = 2 + static_cast<int32_t>(random() % 12);
    const int32_t broken = round % 3 == 0 ? static_cast<int32_t>(random() % static_cast<uint32_t>(rows)) : -1;
    TzvString values;
    for (int32_t r = 0; r < rows; ++r) {
      std::vector<const char16_t*> current = random() % 4 == 0 ? second : first;
      if (r == broken) current[random() % current.size()] = wrong[random() % wrong.size()];
      values += (r > 0 ? u", " : u"") + row(current);
    }
    TzvString text = (round % 2 == 0 ? u"INSERT INTO t VALUES " : u"INSERT INTO t (a, b) VALUES ") + values;
    if (round % 5 == 1) text += u"; INSERT INTO t VALUES " + values;
    if (round % 7 == 0) text = u"BEGIN " + text + u"; SELECT 1; END";
    SCOPED_TRACE(zvStringToUtf8(text.substr(0, 160)));
    bool parsed = false;
    zvsqlRunBothAgree(text, parsed);
    (parsed ? recognised : refused) += 1;
  }
  EXPECT_GT(recognised, 60);
  EXPECT_GT(refused, 20);
  // A long list of one row pattern: each row after the first is one replay, not one per item.
  TzvString same = u"INSERT INTO t VALUES ";
  for (int32_t r = 0; r < 2000; ++r)
    same += (r > 0 ? u", (" : u"(") + zvIntToDecStr(r) + u", " + zvIntToDecStr(r % 50) + u", 2.5, 'n')";
  const int64_t on = zvsqlValuesSteps(same, true), off = zvsqlValuesSteps(same, false);
  ASSERT_GT(on, 0);
  EXPECT_LT(on * 20, off) << on << " " << off;
}

TEST_F(SqlFullGrammar, ALongValuesListIsRecognisedOnceByShapeAndGivesTheSameErrors) {
  // 3,000 rows of four items cross token pages and deadline checks; the mistake sits in the last row.
  TzvString good = u"INSERT INTO t VALUES ";
  for (int32_t r = 0; r < 3000; ++r)
    good += (r > 0 ? u", (" : u"(") + zvIntToDecStr(r) + u", -" + zvIntToDecStr(r % 7) + u".25, 'n" +
            zvIntToDecStr(r) + u"', ?)";
  bool parsed = false;
  EXPECT_TRUE(zvsqlRunBothAgree(good, parsed));
  // The replayed items test far fewer tokens than the grammar does.
  const int64_t on = zvsqlValuesSteps(good, true), off = zvsqlValuesSteps(good, false);
  ASSERT_GT(on, 0);
  EXPECT_LT(on * 4, off);
  for (const char16_t* tail : {u", (1, 2 3)", u", (1, -)", u", (1 2)", u", (1, 'x' 3)", u" (1)", u", (1, ?"}) {
    SCOPED_TRACE(zvStringToUtf8(tail));
    EXPECT_FALSE(zvsqlRunBothAgree(good + tail, parsed));
    EXPECT_FALSE(parsed);
  }
  // The message of a mistake after thousands of replayed items: where it is and what the grammar expects there.
  const std::string message = zvsqlRaised([&] { zvSqlCompileScript<TzvSQLParser>(good + u", (1, 2 3)"); });
  EXPECT_EQ(message, "EzvBaseException: Syntax error at line 1 pos " + std::to_string(good.size() + 9) +
                         ": '-', ',', ')', '*', '/', '+' or || expected");
}
