/*
 * Checks the script and condition compilers end to end by plugging a small grammar into the real
 * parser base. The grammar works in two passes: recognisers match tokens and record the choices
 * they made, then builders walk the same tokens again and replay those choices to create nodes.
 * The tests compile text through these passes and look at the resulting tree, at the exact error
 * text, or at the recorded codes. Because the builders trust the recording, a recogniser and its
 * builder have to change together.
 */
#include <gtest/gtest.h>

#include <random>

#include "zvsqlExceptions.h"
#include "zvsqlSQLParser.h"
#include "zvsrRequestDeadline.h"

namespace {

// Test-only statement and condition forms that stand in for the query and condition grammar until it exists:
//   query     := "SELECT" ( integer | "*" | "SUBSTRING" ) [ "FROM" name ] [ "(" query ")" ]   (slot 8, memoised)
//   disable   := "DISABLE"                                                                   (slot 31, builds nil)
//   condition := name "=" integer
class TzvsqlStandInQuery : public TzvSqlRootNode {
public:
  ZV_SQL_NODE(TzvsqlStandInQuery)
  explicit TzvsqlStandInQuery(TzvSqlNode* aParent) : TzvSqlRootNode(aParent) {}
  // The selected item's token: an integer, a star or the word SUBSTRING.
  PTokenRecord Value = nullptr;
  // Stays null when the query has no FROM part.
  PTokenRecord Table = nullptr;
  // Owned by the outer query, and null when no parenthesised query follows.
  std::unique_ptr<TzvsqlStandInQuery> Nested;
};

class TzvsqlStandInCondition : public TzvSqlNode {
public:
  explicit TzvsqlStandInCondition(TzvSqlNode* aParent) : TzvSqlNode(aParent) {}
  PTokenRecord Column = nullptr;
  PTokenRecord Value = nullptr;
};

// A test form over the shared name rules (slot 5):
//   "DROP" if_exists qualified_name optional_as optional_to optional_not identifier_list description_clause
class TzvsqlStandInNames : public TzvSqlRootNode {
public:
  ZV_SQL_NODE(TzvsqlStandInNames)
  explicit TzvsqlStandInNames(TzvSqlNode* aParent) : TzvSqlRootNode(aParent) {}
  bool IfExists = false, As = false, To = false, Not = false;
  // Qualifier stays null for a name without a dot, and Description stays null when the clause is
  // absent.
  PTokenRecord Qualifier = nullptr, Name = nullptr, Description = nullptr;
  // Holds the names in written order without their commas. The grammar demands at least one, so a
  // built node never has an empty list.
  std::vector<PTokenRecord> Identifiers;
};

// Each recogniser here has a builder that must take the same tokens in the same order. Adding a
// part to one side alone leaves the builder reading at the wrong place.
class TzvsqlStandInParser : public TzvSQLParser {
public:
  // Numbering starts at zvrFirstGrammarRule, and rQuery serves both as the scope's rule and as the
  // key for memoised results.
  enum : int32_t { rQuery = zvrFirstGrammarRule, rDisable, rCondition, rNames };
  using TzvSQLParser::TzvSQLParser;

protected:
  // Handles three slots itself and passes the others to the base class, so compound statements
  // still work around the test forms.
  bool StatementForm(int32_t aSlot) override {
    // No scope is opened here because Query opens its own, which it also needs when it calls
    // itself for a nested query.
    if (aSlot == zvcSqlQueryStatementForm) return Query();
    if (aSlot == 31) {
      TRuleScope scope(*this, rDisable);
      return Expect(zvtk_DISABLE);
    }
    if (aSlot == 5) {
      TRuleScope scope(*this, rNames);
      // The order of these parts is the contract for the slot 5 builder below, which makes one
      // call for each part after skipping DROP.
      return Seq([this] { return Expect(zvtk_DROP); }, [this] { return IfExists(); },
                 [this] { return QualifiedName(); }, [this] { return OptionalAs(); }, [this] { return OptionalTo(); },
                 [this] { return OptionalNot(); }, [this] { return IdentifierList(); },
                 [this] { return DescriptionClause(); });
    }
    return TzvSQLParser::StatementForm(aSlot);
  }
  // Runs after recognition has succeeded, so it does not test tokens again. The caller receives
  // ownership of the returned node, or nullptr for a statement that leaves nothing in the tree.
  TzvSqlRootNode* BuildStatementForm(int32_t aSlot, TzvSqlNode* aParent) override {
    if (aSlot == zvcSqlQueryStatementForm) return BuildQuery(aParent);
    if (aSlot == 31) {
      // DISABLE must be stepped over even though no node results; otherwise the next read would
      // still stand on it.
      Skip(1);
      return nullptr;
    }
    if (aSlot == 5) {
      TRuleScope scope(*this, rNames);
      // The unique_ptr frees the half-built node if one of the calls below throws; release hands
      // it over once it is complete.
      auto node = std::make_unique<TzvsqlStandInNames>(aParent);
      Skip(1);
      node->IfExists = BuildIfExists();
      // Returns the name itself and fills Qualifier through the reference: db."t x" gives
      // Qualifier db and Name "t x".
      node->Name = BuildQualifiedName(node->Qualifier);
      node->As = BuildOptionalAs();
      node->To = BuildOptionalTo();
      node->Not = BuildOptionalNot();
      node->Identifiers = BuildIdentifierList();
      node->Description = BuildDescriptionClause();
      return node.release();
    }
    return TzvSQLParser::BuildStatementForm(aSlot, aParent);
  }
  bool Condition() override {
    TRuleScope scope(*this, rCondition);
    return Seq([this] { return Name(); }, [this] { return Expect(zvtkEqual); },
               [this] { return Expect(zvtkUnsignedIntegerLiteral); });
  }
  TzvSqlNode* BuildCondition(TzvSqlNode* aParent) override {
    TRuleScope scope(*this, rCondition);
    auto node = std::make_unique<TzvsqlStandInCondition>(aParent);
    node->Column = BuildName();
    // Steps over the equal sign, which the recogniser has already checked.
    Skip(1);
    node->Value = Take();
    return node.release();
  }

private:
  bool Query() {
    TRuleScope scope(*this, rQuery);
    // Remembers the outcome of this rule so that a repeated attempt need not match the tokens
    // again. MemoOnAndOffGiveTheSameResults checks that this changes neither results nor messages.
    return Memo(rQuery, [this] {
      return Seq([this] { return Expect(zvtk_SELECT); },
                 [this] {
                   // The alternative taken is recorded, so the builder has to read one code here
                   // even though it does not use the answer.
                   return Alt([this] { return Expect(zvtkUnsignedIntegerLiteral); },
                              [this] { return Expect(zvtkStar); }, [this] { return Expect(zvtk_SUBSTRING); });
                 },
                 [this] { return Opt([this] { return Seq([this] { return Expect(zvtk_FROM); }, [this] { return Name(); }); }); },
                 [this] {
                   // A missing nested query still counts as a match, and the outcome is recorded
                   // for ReadOpt. The inner Query call is what allows nesting to continue.
                   return Opt([this] {
                     return Seq([this] { return Expect(zvtkLParen); }, [this] { return Query(); },
                                [this] { return Expect(zvtkRParen); });
                   });
                 });
    });
  }
  // Replays the recording made by Query. For SELECT 1 (SELECT 2) it skips SELECT, reads the
  // alternative, takes 1, reads "no" for FROM and "yes" for the parenthesis, skips it, builds the
  // inner query and skips the closing one.
  TzvsqlStandInQuery* BuildQuery(TzvSqlNode* aParent) {
    TRuleScope scope(*this, rQuery);
    auto node = std::make_unique<TzvsqlStandInQuery>(aParent);
    Skip(1);
    // The result is dropped because all three alternatives are one token long, but the code must
    // be consumed or the next ReadOpt would get it instead.
    ReadAlt();
    node->Value = Take();
    if (ReadOpt()) {
      Skip(1);
      node->Table = BuildName();
    }
    if (ReadOpt()) {
      Skip(1);
      // The outer node is passed as parent, so it has to exist before the nested query is built.
      node->Nested.reset(BuildQuery(node.get()));
      Skip(1);
    }
    return node.release();
  }
};

TzvSqlCompiledScript zvsqlCompileStandIn(const TzvString& aText, bool aPrefix = true) {
  return zvSqlCompileScript<TzvsqlStandInParser>(aText, aPrefix);
}

// Returns the error text, or a fixed marker when the text compiles. Exceptions of other types pass
// through and fail the test.
TzvString zvsqlScriptError(const TzvString& aText, bool aPrefix = true) {
  try {
    zvsqlCompileStandIn(aText, aPrefix);
  } catch (const EzvInternalSQLException& e) {
    return e.ErrorString();
  }
  return u"(compiled)";
}

class SqlParserDriver : public ::testing::Test {
protected:
  void SetUp() override { zvSetTimeout(0, true); } // no request deadline on the test thread
};

// Gives nullptr when the statement is of another kind.
TzvsqlStandInQuery* zvsqlQueryAt(const TzvSqlStatementBlock& aBlock, int32_t i) {
  return dynamic_cast<TzvsqlStandInQuery*>(aBlock.Statement(i));
}

} // namespace

TEST_F(SqlParserDriver, EmptyScriptsAndPrologueOnlyGiveNoStatements) {
  for (const TzvString text : {u"", u";;;", u"#L - #V -", u"#T 10 ;", u"  \r\n ;"}) {
    const TzvSqlCompiledScript s = zvsqlCompileStandIn(text);
    ASSERT_NE(s.Root, nullptr);
    EXPECT_EQ(s.Root->Count(), 0) << zvStringToUtf8(text);
  }
}

TEST_F(SqlParserDriver, PrologueSetsTheBlockAndMustComeFirst) {
  const TzvSqlCompiledScript on = zvsqlCompileStandIn(u"#L + #T 5000 SELECT 1 FROM t");
  EXPECT_TRUE(on.Root->GetLogging());
  EXPECT_FALSE(on.Root->GetVerboseLogging());
  EXPECT_EQ(TokenToStr(static_cast<PTokenRecord>(on.Root->FTimeoutStr)), u"5000");
  ASSERT_EQ(on.Root->Count(), 1);
  EXPECT_TRUE(zvsqlCompileStandIn(u"#V + SELECT 1").Root->GetVerboseLogging());
  // A later switch overrides an earlier one, in text order.
  const TzvSqlCompiledScript s = zvsqlCompileStandIn(u"#V + #L - #T 5000 #T 7000 SELECT 1 FROM t");
  EXPECT_FALSE(s.Root->GetLogging());
  // The text never says #V -, so this false result shows that #L - silences verbose logging too.
  EXPECT_FALSE(s.Root->GetVerboseLogging());
  // The later "#T" overrides; the digits stay a token until the block runs.
  EXPECT_EQ(TokenToStr(static_cast<PTokenRecord>(s.Root->FTimeoutStr)), u"7000");
  ASSERT_EQ(s.Root->Count(), 1);
  EXPECT_EQ(TokenToStr(zvsqlQueryAt(*s.Root, 0)->Table), u"t");
  // The parenthesis is listed because a nested query could still follow the table name; FROM is
  // not, since it has been used already.
  EXPECT_EQ(zvsqlScriptError(u"SELECT 1 FROM t #L +"), u"Syntax error at line 1 pos 17: ';', '(' or <eof> expected");
  // Feature switches in text order, names as written; options with and without a value.
  const TzvSqlCompiledScript f =
      zvsqlCompileStandIn(u"#F x + #F X - #F \"q r\" + #OPT::session::NoProc='1' #OPT::anything::Item SELECT *");
  const auto& features = f.Root->FeatureSwitches();
  // x and X differ only in case, yet they stay two entries and are not merged.
  ASSERT_EQ(features.size(), 3u);
  EXPECT_EQ(features[0].Name, u"x");
  EXPECT_TRUE(features[0].On);
  EXPECT_EQ(features[1].Name, u"X");
  EXPECT_FALSE(features[1].On);
  EXPECT_EQ(features[2].Name, u"\"q r\"");
  const auto& switches = f.Root->Switches();
  ASSERT_EQ(switches.size(), 2u);
  EXPECT_EQ(TokenToStr(static_cast<PTokenRecord>(switches[0]->SwitchGroup())), u"session");
  EXPECT_EQ(TokenToStr(static_cast<PTokenRecord>(switches[0]->SwitchName())), u"NoProc");
  EXPECT_EQ(TokenToStr(static_cast<PTokenRecord>(switches[0]->SwitchValue())), u"'1'");
  EXPECT_EQ(TokenToStr(static_cast<PTokenRecord>(switches[1]->SwitchGroup())), u"anything");
  // An option written without an equal sign has a null value, not an empty one.
  EXPECT_EQ(switches[1]->SwitchValue(), nullptr);
  EXPECT_EQ(f.Root->Count(), 1);
}

TEST_F(SqlParserDriver, PrefixesSetTheStatementAndItsNestedStatements) {
  const TzvSqlCompiledScript s =
      zvsqlCompileStandIn(u"#I - #B + SELECT 1 (SELECT 2); #S - SELECT 3 (SELECT 4); SELECT 5");
  ASSERT_EQ(s.Root->Count(), 3);
  const TzvsqlStandInQuery* a = zvsqlQueryAt(*s.Root, 0);
  EXPECT_FALSE(a->UseIndexes());
  EXPECT_TRUE(a->CopyBlobs());
  EXPECT_FALSE(a->Nested->UseIndexes());
  EXPECT_TRUE(a->Nested->CopyBlobs());
  const TzvsqlStandInQuery* b = zvsqlQueryAt(*s.Root, 1);
  EXPECT_FALSE(b->AllowSimplification());
  EXPECT_TRUE(b->Nested->AllowSimplification());
  EXPECT_TRUE(b->UseIndexes());
  // The #B + before the first statement does not carry over: prefixes end with their own
  // statement.
  EXPECT_FALSE(b->CopyBlobs());
  const TzvsqlStandInQuery* c = zvsqlQueryAt(*s.Root, 2);
  EXPECT_TRUE(c->UseIndexes() && c->AllowSimplification() && !c->CopyBlobs());
  // Inside a compound statement the prefix reaches the statements of the block too.
  const TzvSqlCompiledScript d = zvsqlCompileStandIn(u"#I - BEGIN SELECT 1; END");
  const auto* block = dynamic_cast<TzvSqlStatementBlock*>(d.Root->Statement(0));
  ASSERT_NE(block, nullptr);
  EXPECT_FALSE(zvsqlQueryAt(*block, 0)->UseIndexes());
}

TEST_F(SqlParserDriver, CompoundStatementsNeedSemicolonsAndOneStatement) {
  const struct {
    TzvString Text;
    bool Atomic;
    // Counts direct children only: the inner BEGIN block in the third row is one statement, and
    // DISABLE in the fourth adds none.
    int32_t Count;
  } valid[] = {
      {u"BEGIN SELECT 1; END", false, 1},
      {u"BEGIN NOT ATOMIC SELECT 1; SELECT 2; END", false, 2},
      {u"BEGIN ATOMIC SELECT 1; BEGIN SELECT 2; END; END;", true, 2},
      {u"BEGIN SELECT 1; DISABLE; END", false, 1},
  };
  for (const auto& c : valid) {
    const TzvSqlCompiledScript s = zvsqlCompileStandIn(c.Text);
    ASSERT_EQ(s.Root->Count(), 1) << zvStringToUtf8(c.Text);
    const auto* block = dynamic_cast<TzvSqlStatementBlock*>(s.Root->Statement(0));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->FAtomic, c.Atomic) << zvStringToUtf8(c.Text);
    EXPECT_EQ(block->Count(), c.Count) << zvStringToUtf8(c.Text);
    EXPECT_EQ(block->Parent(), s.Root.get());
  }
  // Inside a block the end of the text is no valid follower, so <eof> is missing here, while the
  // same mistake at script level lists it.
  EXPECT_EQ(zvsqlScriptError(u"BEGIN SELECT 1 FROM t END"), u"Syntax error at line 1 pos 23: ';' or '(' expected");
  EXPECT_NE(zvsqlScriptError(u"BEGIN END").find(u"Syntax error at line 1 pos 7: "), TzvString::npos);
  // No prefixes inside a block: "#I" is a non-reserved word there, so it is read as a routine's name.
  EXPECT_EQ(zvsqlScriptError(u"BEGIN #I - SELECT 1; END"), u"Syntax error at line 1 pos 10: '.' or '(' expected");
  // A statement that builds nothing is never added.
  const TzvSqlCompiledScript n = zvsqlCompileStandIn(u"SELECT 1; DISABLE; SELECT 2;");
  EXPECT_EQ(n.Root->Count(), 2);
}

TEST_F(SqlParserDriver, CallersGetTheExactMessages) {
  const struct {
    TzvString Text;
    bool Prefix;
    TzvString Message;
  } cases[] = {
      {u"select\nx\nFROM ]", true, u"Invalid token: error at line 3 pos 5"},
      {u"]", true, u"Invalid token: error at line 1 pos 1"},
      {u"SELECT 1 FROM 'x'", true, u"Syntax error at line 1 pos 15: <identifier>, <quoted_name> or <quoted_temp_name> expected"},
      {u"SELECT * FROM ORDER", true, u"Syntax error at line 1 pos 15: <identifier>, <quoted_name> or <quoted_temp_name> expected"},
      {u"SELECT ;", true,
       u"Syntax error at line 1 pos 8: <builtin_function>, <stored_function>, '*', <unsigned_integer_literal> or "
       u"SUBSTRING expected"},
      {u"SELECT ;", false, u"Syntax error at line 1 pos 8: '*', <unsigned_integer_literal> or SUBSTRING expected"},
      {u"\n\n  ORDER", true,
       u"Syntax error at line 3 pos 3: ';', #B, #F, #I, #L, #OPT, #S, #T, #V, <eof>, <identifier>, <quoted_name>, "
       u"<quoted_temp_name>, ALTER, ASSERT, BEGIN, CALL, CLOSE, COMMIT, CREATE, DECLARE, DELETE, DISABLE, DROP, "
       u"EXECUTE, FETCH, IF, INSERT, ITERATE, LEAVE, LOGMESSAGE, OPEN, REPEAT, RETURN, ROLLBACK, SELECT, SET, SIGNAL, "
       u"START, TRY, UPDATE, USE or WHILE expected"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(zvsqlScriptError(c.Text, c.Prefix), c.Message) << zvStringToUtf8(c.Text);
  // Quotes turn the reserved word refused above into an ordinary name.
  EXPECT_EQ(zvsqlScriptError(u"SELECT * FROM \"ORDER\""), u"(compiled)");
}

TEST_F(SqlParserDriver, TheStatementKeepsOnlyTheTextUpToTheEnd) {
  // The explicit length of 26 keeps the NUL and the text behind it; built from the literal alone,
  // the string would already end at the NUL and the test would prove nothing.
  const TzvString text(u"SELECT 1\0; DROP everything", 26);
  const TzvSqlCompiledScript s = zvsqlCompileStandIn(text);
  EXPECT_EQ(s.Source, u"SELECT 1");
  EXPECT_EQ(s.Root->Count(), 1);
}

TEST_F(SqlParserDriver, AConditionIsParsedAloneAndFollowedByTheEnd) {
  TzvSqlBlock owner(nullptr);
  const TzvSqlCompiledCondition c = zvSqlCompileCondition<TzvsqlStandInParser>(u"a = 1", &owner);
  const auto* node = dynamic_cast<const TzvsqlStandInCondition*>(c.Condition.get());
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(TokenToStr(node->Column), u"a");
  EXPECT_EQ(TokenToStr(node->Value), u"1");
  // Text after the condition is refused, with columns as the wrapped form reported them (22 more on line 1).
  const struct {
    TzvString Text, Message;
  } bad[] = {
      {u"a = 1; DELETE FROM t", u"Syntax error at line 1 pos 28: <eof> expected"},
      {u"a = 1 ORDER BY a", u"Syntax error at line 1 pos 29: <eof> expected"},
      {u"a = 1\n ORDER BY a", u"Syntax error at line 2 pos 2: <eof> expected"},
      {u"a = ]", u"Invalid token: error at line 1 pos 26"},
  };
  for (const auto& b : bad) {
    // Starts empty, so a condition that wrongly compiles fails the comparison below.
    TzvString message;
    try {
      zvSqlCompileCondition<TzvsqlStandInParser>(b.Text, &owner);
    } catch (const EzvInternalSQLException& e) {
      message = e.ErrorString();
    }
    EXPECT_EQ(message, b.Message) << zvStringToUtf8(b.Text);
  }
}

TEST_F(SqlParserDriver, MemoOnAndOffGiveTheSameResults) {
  const TzvString texts[] = {
      u"",  u"SELECT 1 (SELECT 2 (SELECT 3))", u"SELECT 1 (SELECT 2 (SELECT 3)", u"BEGIN SELECT 1; END",
      u"BEGIN SELECT 1 END", u"#L - #T 5 SELECT * FROM \"a b\"; ; SELECT 2", u"SELECT 1 FROM t #L +",
      u"SELECT (", u"#F x + BEGIN ATOMIC SELECT 1; SELECT 2 (SELECT *); END",
  };
  for (const auto& text : texts) {
    TzvSQLTokenizer tokenizer;
    std::unique_ptr<TTokenList> tokens;
    ASSERT_TRUE(tokenizer.Tokenize(text.data(), text.size(), false, false, tokens));
    // Both parsers read the same token list, so a difference between them can come only from the
    // memo setting.
    TzvsqlStandInParser on(tokens.get()), off(tokens.get());
    off.SetMemoEnabled(false);
    on.SetDriftGuard(true);
    off.SetDriftGuard(true);
    const bool okOn = on.Parse(), okOff = off.Parse();
    ASSERT_EQ(okOn, okOff) << zvStringToUtf8(text);
    EXPECT_EQ(on.ExpectedTokensString(), off.ExpectedTokensString()) << zvStringToUtf8(text);
    EXPECT_EQ(on.FailedTokenIndex(), off.FailedTokenIndex()) << zvStringToUtf8(text);
    // A failed parse has nothing to build; its expected tokens and failing position have been
    // compared by now.
    if (!okOn) continue;
    ASSERT_EQ(on.RecordedCodeCount(), off.RecordedCodeCount());
    // These codes steer the builders, so equal sequences over equal tokens lead to the same tree.
    // The statement count below is just a final check.
    for (int32_t i = 0; i < on.RecordedCodeCount(); ++i)
      EXPECT_EQ(on.RecordedCode(i), off.RecordedCode(i));
    on.Compile();
    off.Compile();
    EXPECT_EQ(on.RootNode->Count(), off.RootNode->Count());
  }
}

TEST_F(SqlParserDriver, HostileScriptsEndWithAnError) {
  TzvString random;
  // The fixed seed makes the same text on each run, and taking the remainder avoids library
  // distributions, whose results may differ between implementations.
  std::mt19937 rng(7);
  const TzvString words[] = {u"SELECT", u"1", u"(", u")", u";", u"BEGIN", u"END", u"#L", u"+", u"FROM", u"t", u"*"};
  while (random.size() < (1u << 20)) {
    random += words[rng() % std::size(words)];
    random += u' ';
  }
  EXPECT_THROW(zvsqlCompileStandIn(random), EzvInternalSQLException);
  TzvString nested;
  // Query calls itself for each open parenthesis, so 100000 levels must end in the SQL exception
  // and not exhaust the stack. The BEGIN text below puts the same demand on blocks.
  for (int i = 0; i < 100000; ++i)
    nested += u"SELECT 1 (";
  EXPECT_THROW(zvsqlCompileStandIn(nested), EzvInternalSQLException);
  TzvString blocks;
  for (int i = 0; i < 100000; ++i)
    blocks += u"BEGIN ";
  EXPECT_THROW(zvsqlCompileStandIn(blocks), EzvInternalSQLException);
  // A long valid script of many statements.
  TzvString many;
  // The counterpart of the deep texts: very many statements with little nesting have to compile.
  // The inner queries are not counted, so the total stays 20000.
  for (int i = 0; i < 20000; ++i)
    many += u"#I - SELECT 1 (SELECT * FROM t);\n";
  EXPECT_EQ(zvsqlCompileStandIn(many).Root->Count(), 20000);
}

TEST_F(SqlParserDriver, SharedNameRulesTakeTheirTokens) {
  // The first statement uses all the optional parts and the second none, which shows that absent
  // parts still leave the builder in step. In the second, b is the identifier list that the form
  // requires.
  const TzvSqlCompiledScript full =
      zvsqlCompileStandIn(u"DROP IF EXISTS db.\"t x\" AS TO NOT a, top, #L DESCRIPTION 'why'; DROP \"<tmp>\" b");
  ASSERT_EQ(full.Root->Count(), 2);
  const auto* a = dynamic_cast<TzvsqlStandInNames*>(full.Root->Statement(0));
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(a->IfExists && a->As && a->To && a->Not);
  EXPECT_EQ(TokenToStr(a->Qualifier), u"db");
  EXPECT_EQ(TokenToStrStripQ(a->Name), u"t x");
  ASSERT_EQ(a->Identifiers.size(), 3u);
  // The tokenizer knows top and #L as keywords, but they are not reserved and therefore serve as
  // identifiers.
  EXPECT_EQ(TokenToStr(a->Identifiers[1]), u"top");
  EXPECT_EQ(TokenToStr(a->Identifiers[2]), u"#L");
  EXPECT_EQ(TokenToStrStripQ(a->Description), u"why");
  const auto* b = dynamic_cast<TzvsqlStandInNames*>(full.Root->Statement(1));
  ASSERT_NE(b, nullptr);
  EXPECT_FALSE(b->IfExists || b->As || b->To || b->Not);
  EXPECT_EQ(b->Qualifier, nullptr);
  EXPECT_EQ(TokenToStrStripQ(b->Name), u"<tmp>");
  EXPECT_EQ(b->Description, nullptr);
  // A reserved word is no identifier unless quoted.
  EXPECT_EQ(zvsqlScriptError(u"DROP t order"), u"Syntax error at line 1 pos 8: '.', <identifier>, AS, NOT or TO expected");
}
