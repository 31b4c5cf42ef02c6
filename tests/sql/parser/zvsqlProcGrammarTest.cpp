// The procedural and utility statements: DECLARE, SET, IF, WHILE, REPEAT, LEAVE, ITERATE, RETURN, CALL and routine
// invocations, TRY/CATCH, SIGNAL, ASSERT TABLE, LOGMESSAGE, USE, SET PASSWORDS, EXECUTE IMMEDIATE, the cursor
// statements and ENABLE/DISABLE, field by field.
#include "zvsqlDefinitionGrammarSupport.h"
#include "zvsqlLiteral.h"
#include "zvsqlSetPasswords.h"

namespace {

// An empty derived fixture: it gives these tests a suite name of their own to filter by and
// inherits all its set-up from the base.
class SqlProcGrammar : public SqlDefinitionGrammarBase {};

} // namespace

// Two names share one type and one DEFAULT in the text, yet the tree must hold a separate
// definition and a separate literal for each. The test goes through the integer case field by
// field, then sweeps over the other literal kinds, and ends with two declarations that leave no
// literal at all.
TEST_F(SqlProcGrammar, DeclareGivesEachNameItsOwnLocalAndDefault) {
  auto* d = Only<TzvSqlDECLAREStatement>(u"DECLARE a, b INTEGER DEFAULT 0");
  ASSERT_NE(d, nullptr);
  // ASSERT and not EXPECT, because the lines below index the list and a shorter one would be read
  // past its end.
  ASSERT_EQ(d->FLocalList.size(), 2u);
  EXPECT_EQ(d->FCursorSelect, nullptr);
  const TzvSqlParmDef* a = d->FLocalList[0];
  const TzvSqlParmDef* b = d->FLocalList[1];
  EXPECT_EQ(a->Name, u"a");
  EXPECT_EQ(b->Name, u"b");
  // Both names are held to the same values, so a type or default that reached just one of them
  // fails here.
  for (const TzvSqlParmDef* p : {a, b}) {
    EXPECT_EQ(p->FieldType, TzvFieldType::zvtInt32);
    // The text names no mode; pmInOut is what a declared local gets.
    EXPECT_EQ(p->Mode, TzvSqlParmMode::pmInOut);
    EXPECT_EQ(p->DefaultType, TzvSqlDefaultType::dtLiteral);
    ASSERT_NE(p->DefaultLiteral, nullptr);
    // The literal hangs under the DECLARE statement, not under the definition that points at it.
    EXPECT_EQ(p->DefaultLiteral->Parent(), d);
    auto* lit = dynamic_cast<TzvSqlIntegerLiteral*>(p->DefaultLiteral);
    ASSERT_NE(lit, nullptr);
    EXPECT_EQ(lit->FValue, 0);
  }
  // The addresses are compared, because both values are 0 and could not tell a copy from a shared
  // node.
  EXPECT_NE(a->DefaultLiteral, b->DefaultLiteral); // each its own copy

  // Every literal kind is copied for each name.
  for (const char16_t* text :
       {u"DECLARE a, b DATE DEFAULT DATE '2020-01-02'", u"DECLARE a, b VARCHAR(5) DEFAULT 'x'",
        u"DECLARE a, b FLOAT DEFAULT -1.5", u"DECLARE a, b BOOLEAN DEFAULT TRUE",
        u"DECLARE a, b GUID DEFAULT GUID '{00000000-0000-0000-0000-000000000000}'",
        u"DECLARE a, b TIMESTAMP DEFAULT TIMESTAMP '2020-01-02 03:04:05'", u"DECLARE a, b BLOB DEFAULT X'0AFF'",
        u"DECLARE a, b INTERVAL DEFAULT INTERVAL '1' DAY"}) {
    SCOPED_TRACE(zvStringToUtf8(text));
    // The text is compiled once for its message before it is compiled for its tree, so that a
    // refusal by the grammar can be told from a failure in a later step.
    const std::string raised = zvsqlScriptRaised(text);
    if (raised.find("Syntax error") != std::string::npos) continue; // a type the grammar has no literal for
    // Syntax errors have left the loop by now. Another exception, such as one raised while the
    // literal is copied, shows up here with its message.
    EXPECT_EQ(raised, "(none)");
    auto* copy = Only<TzvSqlDECLAREStatement>(text);
    ASSERT_NE(copy, nullptr);
    ASSERT_EQ(copy->FLocalList.size(), 2u);
    EXPECT_EQ(copy->FLocalList[1]->DefaultType, TzvSqlDefaultType::dtLiteral);
    ASSERT_NE(copy->FLocalList[1]->DefaultLiteral, nullptr);
    // The class names are compared, so a copy that came out as another kind of literal is caught;
    // the values themselves are not compared in this loop.
    EXPECT_EQ(TzvString(copy->FLocalList[0]->DefaultLiteral->ClassName()),
              TzvString(copy->FLocalList[1]->DefaultLiteral->ClassName()));
  }
  // CURRENT_DATE is a kind of default and not a literal: DefaultType says everything and
  // DefaultLiteral stays null. Code that wants the literal has to look at DefaultType first.
  auto* noLiteral = Only<TzvSqlDECLAREStatement>(u"DECLARE a, b DATE DEFAULT CURRENT_DATE");
  ASSERT_NE(noLiteral, nullptr);
  EXPECT_EQ(noLiteral->FLocalList[1]->DefaultType, TzvSqlDefaultType::dtDate);
  EXPECT_EQ(noLiteral->FLocalList[1]->DefaultLiteral, nullptr);

  auto* s = Only<TzvSqlDECLAREStatement>(u"DECLARE s VARCHAR(10) CHARACTER SET 'x' COLLATE 'y' IGNORE WIDTH");
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->FLocalList.size(), 1u);
  // VARCHAR becomes the zvtNullString field type, and its length is kept apart from it in Size:
  // VARCHAR(10) gives 10.
  EXPECT_EQ(s->FLocalList[0]->FieldType, TzvFieldType::zvtNullString);
  EXPECT_EQ(s->FLocalList[0]->Size, 10);
  EXPECT_EQ(s->FLocalList[0]->CharacterSet, u"x");
  EXPECT_EQ(s->FLocalList[0]->CollationName, u"y");
  // Without a DEFAULT clause the kind is dtNull, which again goes with a null literal.
  EXPECT_EQ(s->FLocalList[0]->DefaultType, TzvSqlDefaultType::dtNull);
  EXPECT_EQ(s->FLocalList[0]->DefaultLiteral, nullptr);
}

// A cursor fills FCursorSelect as well as the list of locals, where a plain DECLARE leaves
// FCursorSelect null; that pointer tells the two forms apart.
TEST_F(SqlProcGrammar, DeclareCursorCarriesTheQueryAndTakesOneName) {
  auto* d = Only<TzvSqlDECLAREStatement>(u"DECLARE c CURSOR FOR SELECT a FROM t");
  ASSERT_NE(d, nullptr);
  ASSERT_NE(d->FCursorSelect, nullptr);
  EXPECT_EQ(d->FCursorSelect->Parent(), d);
  ASSERT_EQ(d->FLocalList.size(), 1u);
  EXPECT_EQ(d->FLocalList[0]->Name, u"c");
  // The local and the statement point at one and the same query node, whose parent is the
  // statement. The local holds a reference to it and not a second tree.
  EXPECT_EQ(d->FLocalList[0]->Query, d->FCursorSelect);
  // More than one name before CURSOR FOR is refused rather than dropping names.
  EXPECT_EQ(zvsqlScriptRaised(u"DECLARE c, d CURSOR FOR SELECT a FROM t"),
            "EzvBaseException: DECLARE CURSOR must have only one local name");
}

// The kind of the source decides which fields are filled, so each row gives the kind and the two
// parts of the target, and the remaining checks are derived from those.
TEST_F(SqlProcGrammar, SetTakesNullDefaultOrAConditionAndTheNewQualifier) {
  struct TCase {
    const char16_t* Text;
    TzvSqlValueSourceType Kind;
    // Empty in the rows without a qualifier, NEW in the row that has one.
    const char* Alias;
    const char* Target;
  };
  // The last row assigns a comparison: the whole of a + 1 > 2 becomes the source, and its kind is
  // the same as for a plain value.
  for (const TCase& c : std::initializer_list<TCase>{{u"SET x = NULL", TzvSqlValueSourceType::vstNull, "", "x"},
                                                     {u"SET x = DEFAULT", TzvSqlValueSourceType::vstDefault, "", "x"},
                                                     {u"SET NEW.c = 1", TzvSqlValueSourceType::vstExpression, "NEW", "c"},
                                                     {u"SET x = a + 1 > 2", TzvSqlValueSourceType::vstExpression, "", "x"}}) {
    SCOPED_TRACE(zvStringToUtf8(c.Text));
    auto* s = Only<TzvSqlSETStatement>(c.Text);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->FValueSourceType, c.Kind);
    EXPECT_EQ(Text(s->FTargetAlias), c.Alias);
    EXPECT_EQ(Text(s->FTarget), c.Target);
    // The flag and the alias go together: both are set for SET NEW.c = 1 and neither for SET x =
    // NULL.
    EXPECT_EQ(s->FIsNew, s->FTargetAlias != nullptr);
    // NULL and DEFAULT are told by their kind alone and leave FSource null; an expression tree
    // exists just for vstExpression.
    EXPECT_EQ(s->FSource != nullptr, c.Kind == TzvSqlValueSourceType::vstExpression);
    if (s->FSource != nullptr) {
      EXPECT_EQ(s->FSource->Parent(), s);
    }
  }
}

TEST_F(SqlProcGrammar, CursorStatementsKeepOrientationTargetsAndTheirLine) {
  auto* f = Only<TzvSqlFetchStatement>(u"FETCH FROM c INTO a");
  ASSERT_NE(f, nullptr);
  // Without an orientation word the position is fpCurrent. Standard SQL would read this FETCH as
  // NEXT, so the two must not be merged.
  EXPECT_EQ(f->FPosition, TzvSqlFetchPosition::fpCurrent);
  EXPECT_EQ(Text(f->FCursorName), "c");
  EXPECT_EQ(f->FTargets, std::vector<TzvString>{u"a"});
  auto* n = Only<TzvSqlFetchStatement>(u"FETCH NEXT FROM c INTO a, b");
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->FPosition, TzvSqlFetchPosition::fpNext);
  EXPECT_EQ(n->FTargets, (std::vector<TzvString>{u"a", u"b"}));
  // NEXT takes no number, so there is no position expression.
  EXPECT_EQ(n->FPosExpr, nullptr);
  auto* r = Only<TzvSqlFetchStatement>(u"FETCH RELATIVE -1 FROM c INTO a");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->FPosition, TzvSqlFetchPosition::fpRelative);
  // The offset of RELATIVE is an expression node under the statement and not a stored integer,
  // which is how a signed value such as -1 is kept.
  ASSERT_NE(r->FPosExpr, nullptr);
  EXPECT_EQ(r->FPosExpr->Parent(), r);
  auto* last = Only<TzvSqlFetchStatement>(u"FETCH LAST FROM c INTO a");
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->FPosition, TzvSqlFetchPosition::fpLast);

  auto* tables = Only<TzvSqlCloseStatement>(u"CLOSE INACTIVE TABLES");
  ASSERT_NE(tables, nullptr);
  EXPECT_EQ(tables->FCloseInactive, TzvSqlCloseInactiveType::ciaTables);
  // The INACTIVE forms close a whole kind of object, so there is no cursor to name and the name is
  // null.
  EXPECT_EQ(tables->FCursorName, nullptr);
  auto* folders = Only<TzvSqlCloseStatement>(u"CLOSE INACTIVE FOLDERS");
  ASSERT_NE(folders, nullptr);
  EXPECT_EQ(folders->FCloseInactive, TzvSqlCloseInactiveType::ciaFolders);
  // INACTIVE is no reserved word: alone it names a cursor.
  auto* inactive = Only<TzvSqlCloseStatement>(u"CLOSE INACTIVE");
  ASSERT_NE(inactive, nullptr);
  EXPECT_EQ(inactive->FCloseInactive, TzvSqlCloseInactiveType::ciaNone);
  // The name keeps the upper case in which it was written.
  EXPECT_EQ(Text(inactive->FCursorName), "INACTIVE");

  // The line of the keyword, not of the statement before it.
  TzvSqlBlock& block = Script(u"SELECT a\nFROM t\n;\n  OPEN c;\nFETCH\n FROM c INTO a; CLOSE\nc");
  ASSERT_EQ(block.Count(), 4);
  EXPECT_EQ(block.Statement(1)->SourceLine(), 4);
  EXPECT_EQ(Text(static_cast<TzvSqlOpenStatement*>(block.Statement(1))->FCursorName), "c");
  EXPECT_EQ(block.Statement(2)->SourceLine(), 5);
  EXPECT_EQ(block.Statement(3)->SourceLine(), 6);
}

// LEAVE builds a TzvSqlBreakStatement and ITERATE a TzvSqlContinueStatement. The branches of the
// first IF alternate between them, so a body that was filed under the neighbouring branch shows by
// its class.
TEST_F(SqlProcGrammar, IfLoopsAndTryBuildTheirBlocksUnderTheStatement) {
  auto* i = Only<TzvSqlIfStatement>(u"IF a THEN LEAVE; ELSEIF b THEN ITERATE; ELSEIF c THEN LEAVE; ELSE ITERATE; END IF");
  ASSERT_NE(i, nullptr);
  ASSERT_NE(i->FCondition, nullptr);
  ASSERT_NE(i->FBlock1, nullptr);
  EXPECT_EQ(i->FBlock1->Parent(), i);
  // The THEN body goes to FBlock1 and the ELSE body to FBlock2, while the ELSEIF branches form a
  // list in the order of the text: index 0 is b, index 1 is c.
  ASSERT_EQ(i->FElseIfBlocks.size(), 2u);
  EXPECT_EQ(i->FElseIfBlocks[1]->Parent(), i);
  EXPECT_NE(i->FElseIfBlocks[1]->FCondition, nullptr);
  EXPECT_NE(dynamic_cast<TzvSqlBreakStatement*>(i->FElseIfBlocks[1]->FBlock->Statement(0)), nullptr);
  ASSERT_NE(i->FBlock2, nullptr);
  EXPECT_NE(dynamic_cast<TzvSqlContinueStatement*>(i->FBlock2->Statement(0)), nullptr);
  auto* plain = Only<TzvSqlIfStatement>(u"IF a THEN LEAVE; END IF");
  ASSERT_NE(plain, nullptr);
  EXPECT_TRUE(plain->FElseIfBlocks.empty());
  // A missing ELSE is a null pointer and not an empty block, so whoever walks the tree has to test
  // it.
  EXPECT_EQ(plain->FBlock2, nullptr);

  auto* w = Only<TzvSqlWHILE>(u"WHILE a < 10 DO SET a = a + 1; END WHILE");
  ASSERT_NE(w, nullptr);
  ASSERT_NE(w->FCond, nullptr);
  ASSERT_EQ(w->FBlock->Count(), 1);
  auto* r = Only<TzvSqlREPEAT>(u"REPEAT SET a = a + 1; LEAVE; UNTIL a > 10 END REPEAT");
  ASSERT_NE(r, nullptr);
  ASSERT_NE(r->FCond, nullptr);
  // UNTIL ends the list: SET and LEAVE are the two statements of the block, and the condition
  // after UNTIL goes to FCond.
  EXPECT_EQ(r->FBlock->Count(), 2);

  // No keyword separates a CATCH condition from its statements: in CATCH a = 1 ITERATE the
  // condition ends where the expression cannot go on.
  auto* t = Only<TzvSqlTRY>(u"TRY SELECT a FROM t; CATCH a = 1 ITERATE; CATCH TRUE END");
  ASSERT_NE(t, nullptr);
  ASSERT_NE(t->FProtectedBlock, nullptr);
  ASSERT_EQ(t->CatchBlocks.size(), 2u);
  EXPECT_EQ(t->CatchBlocks[0]->Parent(), t);
  ASSERT_NE(t->CatchBlocks[0]->FHandler, nullptr);
  EXPECT_EQ(t->CatchBlocks[0]->FHandler->Count(), 1);
  EXPECT_NE(t->CatchBlocks[1]->FCatchPhrase, nullptr);
  EXPECT_EQ(t->CatchBlocks[1]->FHandler, nullptr); // a CATCH without statements
}

// Four more reasons for refusal are in the list: END without REPEAT, two passwords without a
// comma, PRIOR without FROM, and ENABLE with a kind of object it does not take.
TEST_F(SqlProcGrammar, RefusedProceduralTexts) {
  // END without IF; an empty list; a missing ";" inside a list; CATCH is required.
  for (const char16_t* text : {u"IF a THEN LEAVE; END", u"WHILE a DO END WHILE", u"IF a THEN LEAVE END IF",
                               u"TRY LEAVE; END", u"REPEAT LEAVE; UNTIL a END", u"SET PASSWORDS 'a' 'b'",
                               u"FETCH PRIOR c INTO a", u"ENABLE TABLE t"}) {
    SCOPED_TRACE(zvStringToUtf8(text));
    // The message is searched and not compared whole, because the position and the expected tokens
    // differ from text to text.
    EXPECT_NE(zvsqlScriptRaised(text).find("Syntax error"), std::string::npos);
  }
}

// At most one of FCondExp and FSelect is set, and a bare RETURN sets neither. A reader of the
// statement has to test both.
TEST_F(SqlProcGrammar, ReturnTakesAConditionFirstThenAQuery) {
  auto* bare = Only<TzvSqlRETURN>(u"RETURN");
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(bare->FCondExp, nullptr);
  EXPECT_EQ(bare->FSelect, nullptr);
  // A query without parentheses: a SELECT over it (the query wrapper).
  auto* q = Only<TzvSqlRETURN>(u"RETURN SELECT a FROM t");
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->FCondExp, nullptr);
  ASSERT_NE(q->FSelect, nullptr);
  EXPECT_EQ(q->FSelect->Parent(), q);
  // One SELECT in parentheses is a scalar subquery condition; with UNION inside it is a query again.
  auto* scalar = Only<TzvSqlRETURN>(u"RETURN (SELECT a FROM t)");
  ASSERT_NE(scalar, nullptr);
  // The text would also do as a query, but the condition is tried first and matches, so FSelect
  // stays null.
  EXPECT_NE(scalar->FCondExp, nullptr);
  EXPECT_EQ(scalar->FSelect, nullptr);
  auto* u = Only<TzvSqlRETURN>(u"RETURN (SELECT a FROM t UNION SELECT b FROM u)");
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->FCondExp, nullptr);
  EXPECT_NE(u->FSelect, nullptr);
  auto* value = Only<TzvSqlRETURN>(u"RETURN a + 1");
  ASSERT_NE(value, nullptr);
  EXPECT_NE(value->FCondExp, nullptr);
}

// ENABLE and DISABLE are accepted but leave no node, so counts and indexes follow the nodes built
// and not the pieces of the text. The second script has three pieces, yet Count() is 1 and its
// SELECT has index 0.
TEST_F(SqlProcGrammar, EnableAndDisableBuildNoStatement) {
  EXPECT_EQ(Script(u"ENABLE TRIGGER ALL").Count(), 0);
  TzvSqlBlock& block = Script(u"DISABLE PROCEDURE p; SELECT a FROM t; ENABLE FUNCTION d");
  ASSERT_EQ(block.Count(), 1);
  EXPECT_NE(zvsqlSelectOf(block.Statement(0)), nullptr);
  // Inside a block the list stays empty of it too.
  auto* w = Only<TzvSqlWHILE>(u"WHILE a DO ENABLE TRIGGER t; LEAVE; END WHILE");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->FBlock->Count(), 1);
}

TEST_F(SqlProcGrammar, CallsArgumentsAndUtilityStatements) {
  auto* call = Only<TzvSqlExecStatement>(u"CALL d.p(1, 'x')");
  ASSERT_NE(call, nullptr);
  // CALL and the bare invocation p() build the same class; this flag is what tells them apart.
  EXPECT_FALSE(call->FFunctionCall);
  EXPECT_EQ(Text(call->FDatabaseName), "d");
  EXPECT_EQ(Text(call->FProcName), "p");
  EXPECT_EQ(call->FParmList.size(), 2u);
  auto* invocation = Only<TzvSqlExecStatement>(u"p()");
  ASSERT_NE(invocation, nullptr);
  EXPECT_TRUE(invocation->FFunctionCall);
  // An unqualified name leaves the database name null.
  EXPECT_EQ(invocation->FDatabaseName, nullptr);
  EXPECT_TRUE(invocation->FParmList.empty());

  auto* log = Only<TzvSqlLogStatement>(u"LOGMESSAGE('a', 1 + 2, b)");
  ASSERT_NE(log, nullptr);
  // An argument may be an expression: 1 + 2 counts as one of the three.
  EXPECT_EQ(log->FParmList.size(), 3u);
  auto* assertion = Only<TzvSqlAssertion>(u"ASSERT TABLE a = TABLE \"b\" IGNORE ORDER");
  ASSERT_NE(assertion, nullptr);
  EXPECT_EQ(Text(assertion->FTableName1), "a");
  // The quotes belong to the notation and are not part of the stored name.
  EXPECT_EQ(Text(assertion->FTableName2), "b");
  EXPECT_TRUE(assertion->FIgnoreOrder);
  EXPECT_FALSE(Only<TzvSqlAssertion>(u"ASSERT TABLE a = TABLE b")->FIgnoreOrder);
  auto* signal = Only<TzvSqlTHROW>(u"SIGNAL 'boom'");
  ASSERT_NE(signal, nullptr);
  EXPECT_NE(signal->FExceptionTextExp, nullptr);
  auto* execute = Only<TzvSqlExecuteStatement>(u"EXECUTE IMMEDIATE 'SELECT ' || x");
  ASSERT_NE(execute, nullptr);
  // The argument is parsed as an expression and the SQL inside the string is not looked at:
  // 'SELECT ' alone would not parse.
  EXPECT_NE(execute->FSimplex, nullptr);
  EXPECT_EQ(Text(Only<TzvSqlUseAlias>(u"USE d")->FAlias), "d");
  // DEFAULT_ALIAS is a keyword here and not a name. It gives a null alias, while USE d gives the
  // name d.
  EXPECT_EQ(Only<TzvSqlUseAlias>(u"USE DEFAULT_ALIAS")->FAlias, nullptr);
}

// The form of the text selects the mode. For each form the printed statement is checked as well,
// because it must not show the password.
TEST_F(SqlProcGrammar, SetPasswordsModesAndTheirPrintedSecrets) {
  struct TCase {
    const char16_t* Text;
    TzvSqlSetPasswordsMode Mode;
    int32_t Count;
  };
  // SET PASSWORDS with nothing after it is a mode of its own, spRemoveAll, and not a replacement
  // by an empty list.
  for (const TCase& c : std::initializer_list<TCase>{{u"SET PASSWORDS", TzvSqlSetPasswordsMode::spRemoveAll, 0},
                                                     {u"SET PASSWORDS 'a', 'b'", TzvSqlSetPasswordsMode::spReplaceWithList, 2},
                                                     {u"SET PASSWORDS ADD 'a'", TzvSqlSetPasswordsMode::spAddList, 1},
                                                     {u"SET PASSWORDS REMOVE 'a'", TzvSqlSetPasswordsMode::spRemoveList, 1}}) {
    SCOPED_TRACE(zvStringToUtf8(c.Text));
    auto* s = Only<TzvSqlSetPasswords>(c.Text);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Mode(), c.Mode);
    // A null list counts as 0, so the check holds whether the bare form builds an empty list or
    // none.
    EXPECT_EQ(s->PasswordList() == nullptr ? 0 : s->PasswordList()->Count(), c.Count);
    // The quotes are part of the search, because the single letter could turn up elsewhere in the
    // printed text.
    EXPECT_EQ(zvStringToUtf8(s->ToString()).find("'a'"), std::string::npos);
  }
}

// TABLE(...) as a statement goes through the whole query chain: query expression, non-join
// expression, term, primary. The primary then holds a call where it would otherwise hold a SELECT.
TEST_F(SqlProcGrammar, TableFunctionQueryPrimaryIsAFunctionCall) {
  TzvSqlBlock& block = Script(u"TABLE(d.f(1, 2))");
  ASSERT_EQ(block.Count(), 1);
  auto* exp = dynamic_cast<TzvSqlTableExp*>(block.Statement(0));
  ASSERT_NE(exp, nullptr);
  ASSERT_NE(exp->FNonJoinTableExp, nullptr);
  TzvSqlNonJoinTablePrimary* primary = exp->FNonJoinTableExp->FNonJoinTableTerm->FNonJoinTablePrimary;
  ASSERT_NE(primary, nullptr);
  auto* call = dynamic_cast<TzvSqlExecStatement*>(primary->FExecStatement);
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->Parent(), primary);
  // The call inside TABLE(...) is flagged like the bare invocation p() and not like CALL.
  EXPECT_TRUE(call->FFunctionCall);
  EXPECT_EQ(Text(call->FProcName), "f");
  EXPECT_EQ(Text(call->FDatabaseName), "d");
  EXPECT_EQ(call->FParmList.size(), 2u);
}
