// The other data-definition statements: the CREATE / ALTER / DROP dispatch, functions, procedures, triggers and views
// with their source texts, indices, aliases, assemblies, users and their operations, the system password, and every
// DROP form, field by field; secrets print as '***'.
#include "zvsqlDefinitionGrammarSupport.h"
#include "zvsqlFieldRef.h"
#include "zvsqlNativeComparer.h"

namespace {

// The fixture adds no members. It exists to give the tests below a suite name of their own, and
// the unnamed namespace keeps that name from clashing with a class of the same name in another
// test source.
class SqlDDLGrammar : public SqlDefinitionGrammarBase {};

} // namespace

// FSource is not a plain copy of the input for procedures, functions and triggers. The head is
// rewritten to a single CREATE and one space, and the text from the kind keyword onwards is kept
// as typed. The cases below fix where that copied part starts and where it ends for each kind.
TEST_F(SqlDDLGrammar, SourceTextsFollowTheirKindsRules) {
  auto* p = Only<TzvSqlCREATEPROC>(u"CREATE OR ALTER PROCEDURE p() BEGIN SELECT a FROM t; END");
  ASSERT_NE(p, nullptr);
  // OR ALTER sets both flags and is then dropped from FSource, so IsAlter is where the difference
  // from a plain CREATE survives.
  EXPECT_TRUE(p->IsCreate);
  EXPECT_TRUE(p->IsAlter);
  // Every procedure through the token after its last: here the end of the text.
  EXPECT_EQ(p->FSource, u"CREATE PROCEDURE p() BEGIN SELECT a FROM t; END");
  // Two spaces follow CREATE and two follow PROCEDURE. The first pair shrinks to one because the
  // head is rewritten. The second pair, the line break and the inner comment come back unchanged
  // because they lie in the copied part.
  auto* p2 = Only<TzvSqlCREATEPROC>(u"CREATE  PROCEDURE  p()\n  SELECT a /* c */ FROM t;");
  ASSERT_NE(p2, nullptr);
  EXPECT_FALSE(p2->IsAlter);
  EXPECT_EQ(p2->FSource, u"CREATE PROCEDURE  p()\n  SELECT a /* c */ FROM t;");
  // A view: from CREATE through the token after the query, no prefix added.
  auto* v = Only<TzvSqlCREATEVIEW>(u"CREATE VIEW v AS SELECT 1 FROM t;");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->FSource, u"CREATE VIEW v AS SELECT 1 FROM t;");
  EXPECT_NE(v->FTableExp, nullptr);
  // A function with a compound body ends at END; with RETURN at the token after.
  TzvSqlBlock& two = Script(u"CREATE FUNCTION f() RETURNS INT BEGIN RETURN 1; END; CREATE FUNCTION g() RETURNS INT "
                            u"RETURN 2; SELECT a FROM t");
  // The count must hold before the casts below, which pick the statements by position and do not
  // check their class. It also shows that the semicolon taken into the second function's source
  // still separates it from the SELECT.
  ASSERT_EQ(two.Count(), 3);
  EXPECT_EQ(static_cast<TzvSqlCREATEFUNC*>(two.Statement(0))->FSource,
            u"CREATE FUNCTION f() RETURNS INT BEGIN RETURN 1; END");
  EXPECT_EQ(static_cast<TzvSqlCREATEFUNC*>(two.Statement(1))->FSource, u"CREATE FUNCTION g() RETURNS INT RETURN 2;");
  // The trigger combines the rewritten head with a copied tail: OR ALTER disappears, while the
  // qualified name, the description and the closing semicolon stay.
  auto* tr = Only<TzvSqlCREATETRIGGER>(u"CREATE OR ALTER TRIGGER d.tr BEFORE DELETE ON t DESCRIPTION 'x' AS LEAVE;");
  ASSERT_NE(tr, nullptr);
  EXPECT_EQ(tr->FSource, u"CREATE TRIGGER d.tr BEFORE DELETE ON t DESCRIPTION 'x' AS LEAVE;");
  EXPECT_EQ(Text(tr->FDatabaseName), "d");
  EXPECT_EQ(tr->FTriggerType, TzvSqlTriggerType::ttBefore);
  EXPECT_EQ(Text(tr->FDescription), "x");
  ASSERT_NE(tr->FBlock, nullptr);
  // The body is a bare LEAVE without BEGIN and END, yet it arrives as a block of one statement, so
  // code that walks a trigger body can treat both forms alike.
  EXPECT_EQ(tr->FBlock->Count(), 1);
}

// Checks that a stored source can be compiled again. The texts are already in the form FSource is
// written in, with one space after CREATE and nothing behind the last token, so the source must
// equal the input exactly before it is compiled a second time.
TEST_F(SqlDDLGrammar, StoredSourceTextsCompileToTheSameRoutine) {
  for (const char16_t* text : {u"CREATE FUNCTION f(a INT) RETURNS INT BEGIN RETURN a; END",
                               u"CREATE PROCEDURE p(OUT x INT) SET x = 1", u"CREATE VIEW v AS SELECT 1 FROM t",
                               u"CREATE TRIGGER tr AFTER INSERT ON t IF 1 = 1 THEN LEAVE; END IF"}) {
    SCOPED_TRACE(zvStringToUtf8(text));
    TzvSqlBlock& block = Script(text);
    ASSERT_EQ(block.Count(), 1);
    TzvString source;
    // Functions and procedures are both read through their common routine class, views and
    // triggers through their own. A statement that matches none of the three leaves source empty,
    // and the comparison with the text then fails.
    if (auto* r = dynamic_cast<TzvSqlCreateRoutine*>(block.Statement(0))) source = r->FSource;
    if (auto* r = dynamic_cast<TzvSqlCREATEVIEW*>(block.Statement(0))) source = r->FSource;
    if (auto* r = dynamic_cast<TzvSqlCREATETRIGGER*>(block.Statement(0))) source = r->FSource;
    EXPECT_EQ(source, text);
    TzvSqlBlock& again = Script(source);
    ASSERT_EQ(again.Count(), 1);
    // Both trees are read here, so the first block has to stay alive while the second script is
    // compiled. The check compares the class of the two statements, not their fields.
    EXPECT_EQ(TzvString(again.Statement(0)->ClassName()), TzvString(block.Statement(0)->ClassName()));
  }
}

// Walks through the body forms of a function. A scalar RETURN fills FValueExp, a table RETURN
// fills FSelect and BEGIN ... END fills FBlock. Code that reads a function has to test which of
// the three is set.
TEST_F(SqlDDLGrammar, FunctionParametersResultAndBody) {
  // The word AS between a parameter's name and its type is optional: a is written without it and b
  // with it, and both land in FParmList in the order written.
  auto* f = Only<TzvSqlCREATEFUNC>(u"CREATE FUNCTION d.f(a INT, b AS VARCHAR(10)) RETURNS INT RETURN a + 1");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(Text(f->FDatabaseName), "d");
  EXPECT_EQ(Text(f->FFuncName), "f");
  ASSERT_EQ(f->FParmList.size(), 2u);
  EXPECT_EQ(f->FParmList[0]->Name, u"a");
  EXPECT_EQ(f->FParmList[0]->FieldType, TzvFieldType::zvtInt32);
  // No mode is written for this parameter, so this pins IN as the default.
  EXPECT_EQ(f->FParmList[0]->Mode, TzvSqlParmMode::pmIn);
  EXPECT_EQ(f->FParmList[1]->FieldType, TzvFieldType::zvtNullString);
  EXPECT_EQ(f->FParmList[1]->Size, 10);
  EXPECT_EQ(f->FParmList[1]->Decimals, 0);
  EXPECT_EQ(f->FReturnType, TzvFieldType::zvtInt32);
  EXPECT_FALSE(f->FIsTableFunction);
  ASSERT_NE(f->FValueExp, nullptr);
  // The expression hangs directly under the function node. The select and block bodies further
  // down are held to the same parent rule.
  EXPECT_EQ(f->FValueExp->Parent(), f);
  EXPECT_EQ(f->FSelect, nullptr);
  EXPECT_EQ(f->FBlock, nullptr);
  // The text names no characteristics, so these four checks pin the defaults: no null behaviour
  // chosen, CONTAINS SQL, not CLR and not deterministic.
  EXPECT_EQ(f->FCharacteristics.NullBehavior, TzvSqlNullBehavior::nbNone);
  EXPECT_EQ(f->FCharacteristics.SqlAccess, TzvSqlAccessIndicator::saContainsSQL);
  EXPECT_FALSE(f->FCharacteristics.IsCLR);
  EXPECT_FALSE(f->FCharacteristics.IsDeterministic);

  auto* table = Only<TzvSqlCREATEFUNC>(u"CREATE FUNCTION f() RETURNS TABLE RETURN ((SELECT * FROM t))");
  ASSERT_NE(table, nullptr);
  EXPECT_TRUE(table->FIsTableFunction);
  ASSERT_NE(table->FSelect, nullptr);
  EXPECT_EQ(table->FSelect->Parent(), table);
  EXPECT_TRUE(table->FParmList.empty());

  auto* block = Only<TzvSqlCREATEFUNC>(u"CREATE FUNCTION f() RETURNS VARCHAR(5) BEGIN RETURN 'x'; END");
  ASSERT_NE(block, nullptr);
  ASSERT_NE(block->FBlock, nullptr);
  EXPECT_EQ(block->FBlock->Parent(), block);
  EXPECT_EQ(block->FReturnType, TzvFieldType::zvtNullString);
  // The length of the result type is kept apart from the type itself: VARCHAR(5) gives the type
  // zvtNullString and the size 5, just as VARCHAR(10) did for the parameter above.
  EXPECT_EQ(block->FReturnSize, 5);

  // A parenthesised query followed by more of an expression is refused; one pair more makes it a condition.
  EXPECT_EQ(zvsqlScriptRaised(u"CREATE FUNCTION f() RETURNS INT RETURN (SELECT a FROM t) + 1").rfind(
                "EzvBaseException: Syntax error", 0),
            0u);
  auto* condition = Only<TzvSqlCREATEFUNC>(u"CREATE FUNCTION f() RETURNS INT RETURN ((SELECT a FROM t) + 1)");
  ASSERT_NE(condition, nullptr);
  EXPECT_NE(condition->FValueExp, nullptr);
  EXPECT_EQ(condition->FSelect, nullptr);
}

// Names are compared without case, and quoting makes no difference: A collides with a, and "X"
// with x even though y stands between them. The message shows the later spelling, while the
// location is that of the routine's name and not of the parameter.
TEST_F(SqlDDLGrammar, DuplicateParameterNamesAreRefusedWithTheRoutinesLocation) {
  // Position 17 is the f: CREATE takes columns 1 to 6, FUNCTION 8 to 15, and the name follows the
  // space at 16.
  EXPECT_EQ(zvsqlScriptRaised(u"CREATE FUNCTION f(a INT, A INT) RETURNS INT RETURN a"),
            "EzvBaseException: Duplicate name in parameter list:\"A\"  at line 1, pos 17");
  EXPECT_EQ(zvsqlScriptRaised(u"SELECT a FROM t;\nCREATE PROCEDURE d.p(x INT, y INT, \"X\" INT) LEAVE"),
            "EzvBaseException: Duplicate name in parameter list:\"X\"  at line 2, pos 20");
}

// Characteristics may be written in varying order and may repeat. The parser stores them into one
// record as it goes, so these cases fix what a repeated or contradicting one leaves behind.
TEST_F(SqlDDLGrammar, CharacteristicsAndParameterModes) {
  auto* clr = Only<TzvSqlCREATEFUNC>(u"CREATE FUNCTION f() RETURNS INT LANGUAGE CLR NO SQL DETERMINISTIC EXTERNAL NAME a.b.c");
  ASSERT_NE(clr, nullptr);
  EXPECT_TRUE(clr->FCharacteristics.IsCLR);
  EXPECT_EQ(clr->FCharacteristics.SqlAccess, TzvSqlAccessIndicator::saNoSQL);
  EXPECT_TRUE(clr->FCharacteristics.IsDeterministic);
  // A function with an external name has no body of its own, so all three body fields stay null.
  // Code that expects one of them to be set must first allow for this form.
  EXPECT_EQ(clr->FBlock, nullptr);
  EXPECT_EQ(clr->FSelect, nullptr);
  EXPECT_EQ(clr->FValueExp, nullptr);
  // The later word wins: MODIFIES SQL DATA replaces CONTAINS SQL, and NOT DETERMINISTIC takes back
  // the earlier DETERMINISTIC. Neither repetition is an error.
  auto* later = Only<TzvSqlCREATEFUNC>(u"CREATE FUNCTION f() RETURNS INT DETERMINISTIC CONTAINS SQL MODIFIES SQL DATA "
                                       u"NOT DETERMINISTIC RETURNS NULL ON NULL INPUT LANGUAGE SQL RETURN 1");
  ASSERT_NE(later, nullptr);
  EXPECT_EQ(later->FCharacteristics.SqlAccess, TzvSqlAccessIndicator::saModifiesData);
  EXPECT_FALSE(later->FCharacteristics.IsDeterministic);
  EXPECT_EQ(later->FCharacteristics.NullBehavior, TzvSqlNullBehavior::nbNullOnNull);
  EXPECT_FALSE(later->FCharacteristics.IsCLR);

  auto* p = Only<TzvSqlCREATEPROC>(
      u"CREATE PROCEDURE p(a INT, OUT x INT, INOUT y VARCHAR(3), IN z DATE) CALLED ON NULL INPUT READS SQL DATA "
      u"DESCRIPTION 'd' SELECT a FROM t");
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(p->FParmList.size(), 4u);
  // A parameter without a mode and one with an explicit IN end up the same, so the tree does not
  // tell which was written.
  EXPECT_EQ(p->FParmList[0]->Mode, TzvSqlParmMode::pmIn);
  EXPECT_EQ(p->FParmList[1]->Mode, TzvSqlParmMode::pmOut);
  EXPECT_EQ(p->FParmList[2]->Mode, TzvSqlParmMode::pmInOut);
  EXPECT_EQ(p->FParmList[3]->Mode, TzvSqlParmMode::pmIn);
  EXPECT_EQ(p->FCharacteristics.NullBehavior, TzvSqlNullBehavior::nbCalledWithNulls);
  EXPECT_EQ(p->FCharacteristics.SqlAccess, TzvSqlAccessIndicator::saReadsData);
  EXPECT_EQ(Text(p->FDescription), "d");
  ASSERT_NE(p->FBlock, nullptr);
  // The SELECT stands without BEGIN and END and is still held in a block, as with the trigger body
  // above.
  EXPECT_EQ(p->FBlock->Count(), 1);

  auto* external = Only<TzvSqlCREATEPROC>(u"CREATE PROCEDURE p() EXTERNAL NAME a.b.c");
  ASSERT_NE(external, nullptr);
  EXPECT_EQ(external->FBlock, nullptr);
  EXPECT_EQ(external->FSource, u"CREATE PROCEDURE p() EXTERNAL NAME a.b.c");
  // The name after EXTERNAL may be left out.
  EXPECT_NE(Only<TzvSqlCREATEPROC>(u"CREATE PROCEDURE p() EXTERNAL"), nullptr);
}

// Puts every optional trigger clause checked here into one text, so that their order is tested
// along with their fields.
TEST_F(SqlDDLGrammar, TriggerEventsAliasesAndCondition) {
  // The commas have two meanings: the one after INSERT separates events, while the one after a
  // continues the column list of UPDATE OF. In REFERENCING the words ROW and AS are optional, as
  // NEW ROW AS n and OLD o show.
  auto* t = Only<TzvSqlCREATETRIGGER>(u"CREATE TRIGGER tr AFTER INSERT, UPDATE OF a, b ON t REFERENCING NEW ROW AS n "
                                      u"OLD o FOR EACH ROW WHEN (n.a > 0) BEGIN SET NEW.a = 1; END");
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(t->IsCreate);
  EXPECT_FALSE(t->IsAlter);
  EXPECT_EQ(Text(t->FTriggerName), "tr");
  EXPECT_EQ(t->FTriggerType, TzvSqlTriggerType::ttAfter);
  // The events form a set, so their written order is lost. The outer parentheses are needed
  // because the preprocessor would otherwise split the macro's argument at the comma inside the
  // braces.
  EXPECT_EQ(t->FTriggerIntercept,
            (TzvSqlTriggerIntercepts{TzvSqlTriggerIntercept::tiInsert, TzvSqlTriggerIntercept::tiUpdate}));
  ASSERT_NE(t->FUpdateColumnList, nullptr);
  EXPECT_EQ(t->FUpdateColumnList->Count(), 2);
  EXPECT_EQ(t->FUpdateColumnList->Parent(), t);
  EXPECT_EQ(Text(t->FTargetTable), "t");
  EXPECT_EQ(Text(t->FNewAlias), "n");
  EXPECT_EQ(Text(t->FOldAlias), "o");
  ASSERT_NE(t->FTriggerCond, nullptr);
  EXPECT_EQ(t->FTriggerCond->Parent(), t);
  ASSERT_NE(t->FBlock, nullptr);
  EXPECT_EQ(t->FBlock->Count(), 1);
  auto* set = dynamic_cast<TzvSqlSETStatement*>(t->FBlock->Statement(0));
  ASSERT_NE(set, nullptr);
  // NEW is still recognised by its own name in the body, although REFERENCING gave it the alias n.
  EXPECT_TRUE(set->FIsNew);
  // BEGIN END is no body: a compound statement holds at least one statement.
  EXPECT_EQ(zvsqlScriptRaised(u"CREATE TRIGGER tr AFTER INSERT ON t BEGIN END").rfind("EzvBaseException: Syntax", 0),
            0u);
}

// Each indexed column carries its own sort options. The first two elements set different ones, so
// each also shows the defaults of what the other writes.
TEST_F(SqlDDLGrammar, IndicesWithSortOptions) {
  auto* i = Only<TzvSqlCREATEINDEX>(u"CREATE UNIQUE INDEX i ON d.t (a DESC NULLS LAST, b COLLATE 'x')");
  ASSERT_NE(i, nullptr);
  EXPECT_TRUE(i->IsCreate);
  EXPECT_TRUE(i->FUnique);
  EXPECT_FALSE(i->FPrimary);
  EXPECT_EQ(Text(i->FIndexName), "i");
  EXPECT_EQ(Text(i->FDatabaseName), "d");
  EXPECT_EQ(Text(i->FTableName), "t");
  ASSERT_EQ(i->ElementList.size(), 2u);
  const TzvSqlIndexElement* a = i->ElementList[0];
  EXPECT_EQ(zvStringToUtf8(a->FCol->ColumnNameStr()), "a");
  EXPECT_TRUE(a->FDescending);
  EXPECT_EQ(a->FNullBehaviour, TzvNullBehaviour::nbBottom);
  // Without COLLATE there is no compare flags node at all, so readers must test for null before
  // using it.
  EXPECT_EQ(a->FCompareFlags, nullptr);
  const TzvSqlIndexElement* b = i->ElementList[1];
  EXPECT_FALSE(b->FDescending);
  EXPECT_EQ(Text(b->FCollationName), "x");
  // A COLLATE clause creates the flags node under its element even when no flag is named, and the
  // three flags then start as false.
  ASSERT_NE(b->FCompareFlags, nullptr);
  EXPECT_EQ(b->FCompareFlags->Parent(), b);
  EXPECT_FALSE(b->FCompareFlags->FIgnoreWidth || b->FCompareFlags->FIgnoreSymbols || b->FCompareFlags->FUseStringSort);
  // Without a NULLS clause nulls go to the top. The DESC element above reaches nbBottom through
  // its explicit NULLS LAST.
  EXPECT_EQ(b->FNullBehaviour, TzvNullBehaviour::nbTop);
  auto* primary = Only<TzvSqlCREATEINDEX>(u"CREATE PRIMARY INDEX i ON t (a)");
  ASSERT_NE(primary, nullptr);
  EXPECT_TRUE(primary->FPrimary);
  // PRIMARY does not set FUnique as well, so code that needs to know whether keys may repeat has
  // to look at both flags.
  EXPECT_FALSE(primary->FUnique);
  // LOCALE comes before IGNORE CASE in sort options.
  EXPECT_EQ(zvsqlScriptRaised(u"CREATE INDEX i ON t (a IGNORE CASE LOCALE 1033)").rfind("EzvBaseException: Syntax", 0),
            0u);
  auto* engine2 = Only<TzvSqlCREATEINDEX>(u"CREATE INDEX i ENGINE 'e' ON t (a LOCALE 1033 IGNORE CASE)");
  ASSERT_NE(engine2, nullptr);
  EXPECT_EQ(Text(engine2->FIndexEngine), "e");
  EXPECT_TRUE(engine2->ElementList[0]->FIgnoreCase);
  EXPECT_EQ(engine2->ElementList[0]->FLocaleInt, 1033);
}

TEST_F(SqlDDLGrammar, AliasesAndAssemblies) {
  auto* m = Only<TzvSqlCREATEALIAS>(u"CREATE ALIAS m FROM MEMORY");
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(m->FInMemory);
  EXPECT_EQ(m->FAliasPath, nullptr);
  EXPECT_FALSE(m->FEnforce);
  auto* a = Only<TzvSqlCREATEALIAS>(u"CREATE ALIAS a FROM '/data/a' ENFORCE");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(Text(a->FAliasPath), "/data/a");
  EXPECT_TRUE(a->FEnforce);
  EXPECT_FALSE(a->FInMemory);
  auto* path = Only<TzvSqlALTERALIAS>(u"ALTER ALIAS a SET PATH TO 'p' ENFORCE");
  ASSERT_NE(path, nullptr);
  // ALTER ALIAS has a node class of its own and leaves both flags false, unlike ALTER USER, which
  // sets IsAlter on the class it shares with CREATE USER. The class, not the flags, identifies
  // this statement.
  EXPECT_FALSE(path->IsCreate);
  EXPECT_FALSE(path->IsAlter);
  EXPECT_EQ(Text(path->FAliasPath), "p");
  EXPECT_TRUE(path->FEnforce);
  EXPECT_FALSE(path->FPathToMemory);
  // MEMORY as a new path: no path, and the mark the execution refuses it by.
  auto* memory = Only<TzvSqlALTERALIAS>(u"ALTER ALIAS a SET PATH TO MEMORY");
  ASSERT_NE(memory, nullptr);
  EXPECT_EQ(memory->FAliasPath, nullptr);
  EXPECT_TRUE(memory->FPathToMemory);
  auto* rename = Only<TzvSqlALTERALIAS>(u"ALTER ALIAS a SET NAME TO b");
  ASSERT_NE(rename, nullptr);
  EXPECT_EQ(Text(rename->FAliasNewName), "b");

  auto* net = Only<TzvsqlCREATEASSEMBLY>(u"CREATE NET ASSEMBLY x AUTHORIZATION y FROM 'p'");
  ASSERT_NE(net, nullptr);
  EXPECT_EQ(net->fAssemblyType, u"NET");
  EXPECT_EQ(Text(net->fAssemblyName), "x");
  EXPECT_EQ(Text(net->fAssemblyPath), "p");
  EXPECT_EQ(Only<TzvsqlCREATEASSEMBLY>(u"CREATE SCRIPT ASSEMBLY x FROM 'p'")->fAssemblyType, u"SCRIPT");
  EXPECT_EQ(Only<TzvsqlCREATEASSEMBLY>(u"CREATE ASSEMBLY x FROM 'p'")->fAssemblyType, u"");
  // OR ALTER is refused for views, although procedures, triggers and users accept it.
  EXPECT_EQ(zvsqlScriptRaised(u"CREATE OR ALTER VIEW v AS SELECT a FROM t").rfind("EzvBaseException: Syntax", 0), 0u);
}

// The operations are kept as a list in the order written, one node for each, and CREATE USER,
// ALTER USER and ALTER CURRENT_USER share one node class that is told apart by its flags.
TEST_F(SqlDDLGrammar, UsersAndTheirOperationsInOrder) {
  auto* u = Only<TzvSqlCREATEUSER>(u"CREATE USER IF NOT EXISTS u (SET PASSWORD 'p', SET TABLE ACCESS FOR d.t TO "
                                   u"(READ, WRITE), ADD TABLE PASSWORD 'q' FOR *.t, DISABLE)");
  ASSERT_NE(u, nullptr);
  EXPECT_TRUE(u->IsCreate);
  EXPECT_FALSE(u->IsAlter);
  EXPECT_TRUE(u->FCheckNotExists);
  EXPECT_FALSE(u->FCheckExists);
  EXPECT_EQ(Text(u->FUserName), "u");
  ASSERT_EQ(u->FOps.size(), 4u);
  EXPECT_EQ(u->FOps[0]->FKind, TzvSqlUserOpKind::uokSetPassword);
  ASSERT_NE(u->FOps[0]->FPassword, nullptr);
  EXPECT_EQ(u->FOps[0]->FPassword->Parent(), u->FOps[0]);
  EXPECT_EQ(u->FOps[1]->FKind, TzvSqlUserOpKind::uokSetTableAccess);
  EXPECT_EQ(Text(u->FOps[1]->FAliasName), "d");
  EXPECT_EQ(Text(u->FOps[1]->FTableName), "t");
  EXPECT_EQ(u->FOps[1]->FTokens, (TzvSecurityTokens{TzvSecurityToken::stRead, TzvSecurityToken::stWrite}));
  EXPECT_EQ(u->FOps[2]->FKind, TzvSqlUserOpKind::uokAddTablePassword);
  // The star in *.t is stored as a null alias name, not as a text. The same holds for the table in
  // a.* further down, so null in either field stands for the wildcard.
  EXPECT_EQ(u->FOps[2]->FAliasName, nullptr);
  EXPECT_EQ(Text(u->FOps[2]->FTableName), "t");
  EXPECT_EQ(u->FOps[3]->FKind, TzvSqlUserOpKind::uokDisable);

  // NONE, an empty list and an empty list after TO are three spellings of the same operation: it
  // is still recorded, with an empty token set. Dropping it as having nothing to do would lose the
  // statement's meaning.
  for (const char16_t* text : {u"CREATE USER u (SET GLOBAL ACCESS NONE)", u"CREATE USER u (SET GLOBAL ACCESS ())",
                               u"CREATE USER u (SET GLOBAL ACCESS TO ())"}) {
    auto* none = Only<TzvSqlCREATEUSER>(text);
    ASSERT_NE(none, nullptr);
    ASSERT_EQ(none->FOps.size(), 1u);
    EXPECT_EQ(none->FOps[0]->FKind, TzvSqlUserOpKind::uokSetGlobalAccess);
    EXPECT_TRUE(none->FOps[0]->FTokens.Empty());
  }

  auto* alter = Only<TzvSqlCREATEUSER>(u"ALTER USER IF EXISTS u (DROP TABLE PASSWORD, DROP TABLE PASSWORD 'x' FOR a.*, "
                                       u"DROP ALIAS ACCESS a, DROP TABLE ACCESS FOR a.t, DROP ALL TABLE PASSWORDS, "
                                       u"DROP ALL ACCESS, ENABLE, SET ALIAS ACCESS b (ADMIN, ADMIN))");
  ASSERT_NE(alter, nullptr);
  EXPECT_FALSE(alter->IsCreate);
  EXPECT_TRUE(alter->IsAlter);
  EXPECT_TRUE(alter->FCheckExists);
  const std::vector<TzvSqlUserOpKind> kinds = {
      TzvSqlUserOpKind::uokDropTablePassword, TzvSqlUserOpKind::uokDropTablePassword,
      TzvSqlUserOpKind::uokDropAliasAccess,   TzvSqlUserOpKind::uokDropTableAccess,
      TzvSqlUserOpKind::uokDropAllTablePasswords, TzvSqlUserOpKind::uokDropAllAccess,
      TzvSqlUserOpKind::uokEnable,            TzvSqlUserOpKind::uokSetAliasAccess};
  // The sizes must agree before the loop, which indexes both lists with the same counter.
  ASSERT_EQ(alter->FOps.size(), kinds.size());
  for (size_t k = 0; k < kinds.size(); ++k)
    EXPECT_EQ(alter->FOps[k]->FKind, kinds[k]) << k;
  // DROP TABLE PASSWORD without an argument is told from the form that names a password by the
  // null FPassword alone, since both have the same kind.
  EXPECT_EQ(alter->FOps[0]->FPassword, nullptr);
  EXPECT_NE(alter->FOps[1]->FPassword, nullptr);
  EXPECT_EQ(Text(alter->FOps[1]->FAliasName), "a");
  EXPECT_EQ(alter->FOps[1]->FTableName, nullptr);
  // Tokens are a set, so naming ADMIN twice is accepted and leaves a single entry.
  EXPECT_EQ(alter->FOps[7]->FTokens, TzvSecurityTokens{TzvSecurityToken::stAdmin});

  // The short and the long spelling build the same node: one set-password operation, no user name,
  // and FCurrentUser in its place.
  for (const char16_t* text : {u"ALTER CURRENT_USER PASSWORD 'p'", u"ALTER CURRENT_USER SET PASSWORD TO 'p'"}) {
    auto* current = Only<TzvSqlCREATEUSER>(text);
    ASSERT_NE(current, nullptr);
    EXPECT_TRUE(current->FCurrentUser);
    EXPECT_TRUE(current->IsAlter);
    EXPECT_FALSE(current->IsCreate);
    EXPECT_EQ(current->FUserName, nullptr);
    ASSERT_EQ(current->FOps.size(), 1u);
    EXPECT_EQ(current->FOps[0]->FKind, TzvSqlUserOpKind::uokSetPassword);
  }
  auto* orAlter = Only<TzvSqlCREATEUSER>(u"CREATE OR ALTER USER u (SET PASSWORD TO 'p')");
  ASSERT_NE(orAlter, nullptr);
  EXPECT_TRUE(orAlter->IsCreate && orAlter->IsAlter);
}

TEST_F(SqlDDLGrammar, SecretsPrintAsStars) {
  // Printed is the exact text expected. A null pointer skips that comparison and leaves the search
  // for the password as the check on the output.
  struct TCase {
    const char16_t* Text;
    const char16_t* Printed;
  };
  // The list's type is spelled out because a loop cannot deduce it from nested braces.
  for (const TCase& c : std::initializer_list<TCase>{
           {u"CREATE USER u (SET PASSWORD 'p1', ADD TABLE PASSWORD 'p2' FOR *.t, SET GLOBAL ACCESS (READ))",
            u"CREATE USER \"u\" (SET PASSWORD TO '***', ADD TABLE PASSWORD '***' FOR  *.\"t\", "
            u"SET GLOBAL ACCESS (READ))"},
           {u"ALTER USER u (DROP TABLE PASSWORD 'p1' a.t, DROP TABLE PASSWORD)",
            u"ALTER USER \"u\" (DROP TABLE PASSWORD '***' FOR  \"a\".\"t\", DROP TABLE PASSWORD )"},
           {u"ALTER CURRENT_USER PASSWORD 'p1'", u"ALTER CURRENT_USER SET PASSWORD TO '***'"},
           // Printed as nothing at all: the statement is never shown.
           {u"ALTER SYSTEMPASSWORD TO 'p1' ENCRYPTION 'e'", u""},
           {u"SET PASSWORDS 'p1', 'p2'", nullptr}}) {
    SCOPED_TRACE(zvStringToUtf8(c.Text));
    TzvSqlBlock& block = Script(c.Text);
    ASSERT_EQ(block.Count(), 1);
    const TzvString printed = block.Statement(0)->ToString();
    if (c.Printed != nullptr) {
      EXPECT_EQ(printed, c.Printed);
    }
    // Each case's text holds p1 as a password, so this search applies to all of them, including
    // the one without an exact expectation.
    EXPECT_EQ(printed.find(u"p1"), TzvString::npos);
    if (printed.empty()) continue;
    // The printed text parses back to the same statement kind with the same operations.
    TzvSqlBlock& again = Script(printed);
    ASSERT_EQ(again.Count(), 1);
    // The second script has '***' where the password was and prints it as '***' again, so the
    // printed form no longer changes. The real password is lost on the way: printed text serves
    // for display and must not be run in place of the original statement.
    EXPECT_EQ(again.Statement(0)->ToString(), printed);
  }
  auto* system = Only<TzvSqlAlterSystemPassword>(u"ALTER SYSTEMPASSWORD TO 'p1'");
  ASSERT_NE(system, nullptr);
  EXPECT_EQ(Text(system->FSystemPassword), "p1"); // kept for the execution, never printed
  EXPECT_EQ(system->FEncryptionEngine, nullptr);
}

// Checks how each DROP form splits its qualified name and which of IF EXISTS, RESTRICT and
// NORESTRICT leave a mark on the node.
TEST_F(SqlDDLGrammar, DropForms) {
  // Index names are read from the right: t.i is table and index, d.t.i adds the database in front.
  // A single name is refused further down because the table would be missing.
  auto* two = Only<TzvSqlDROPINDEX>(u"DROP INDEX t.i");
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(two->FDatabaseName, nullptr);
  EXPECT_EQ(Text(two->FTableName), "t");
  EXPECT_EQ(Text(two->FIndexName), "i");
  auto* three = Only<TzvSqlDROPINDEX>(u"DROP INDEX IF EXISTS d.t.i");
  ASSERT_NE(three, nullptr);
  EXPECT_TRUE(three->FCheckExists);
  EXPECT_EQ(Text(three->FDatabaseName), "d");
  EXPECT_EQ(Text(three->FTableName), "t");
  EXPECT_EQ(Text(three->FIndexName), "i");
  EXPECT_EQ(zvsqlScriptRaised(u"DROP INDEX i").rfind("EzvBaseException: Syntax error", 0), 0u);

  auto* f = Only<TzvSqlDROPROUTINE>(u"DROP FUNCTION IF EXISTS d.f NORESTRICT");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->FRoutineType, TzvSqlRoutineType::rtFunction);
  EXPECT_TRUE(f->FCheckExists);
  EXPECT_EQ(Text(f->FDatabaseName), "d");
  EXPECT_EQ(Text(f->FRoutineName), "f");
  EXPECT_FALSE(f->FRestrict);
  auto* r = Only<TzvSqlDROPROUTINE>(u"DROP ROUTINE r");
  ASSERT_NE(r, nullptr);
  // ROUTINE does not say whether a function or a procedure is meant, so the node records rtAny and
  // leaves the kind open.
  EXPECT_EQ(r->FRoutineType, TzvSqlRoutineType::rtAny);
  // Restricting is the default when neither word is written.
  EXPECT_TRUE(r->FRestrict);
  EXPECT_FALSE(r->FCheckExists);
  // Both words may follow one another, and the NORESTRICT written last takes effect.
  auto* both = Only<TzvSqlDROPROUTINE>(u"DROP PROCEDURE p RESTRICT NORESTRICT");
  ASSERT_NE(both, nullptr);
  EXPECT_EQ(both->FRoutineType, TzvSqlRoutineType::rtProcedure);
  EXPECT_FALSE(both->FRestrict);

  // RESTRICT is accepted on DROP TABLE but changes none of the fields compared below: the
  // statement with it and the one without it give the same result.
  auto* t1 = Only<TzvSqlDROPTABLE>(u"DROP TABLE t RESTRICT");
  auto* t2 = Only<TzvSqlDROPTABLE>(u"DROP TABLE t");
  ASSERT_NE(t1, nullptr);
  ASSERT_NE(t2, nullptr);
  EXPECT_EQ(Text(t1->FTableName), Text(t2->FTableName));
  EXPECT_EQ(t1->FCheckExists, t2->FCheckExists);
  EXPECT_EQ(t1->FDatabaseName, t2->FDatabaseName);
  auto* qualified = Only<TzvSqlDROPTABLE>(u"DROP TABLE IF EXISTS d.t");
  EXPECT_TRUE(qualified->FCheckExists);
  EXPECT_EQ(Text(qualified->FDatabaseName), "d");
  auto* trigger = Only<TzvSqlDROPTRIGGER>(u"DROP TRIGGER d.tr");
  EXPECT_EQ(Text(trigger->FTriggerName), "tr");
  EXPECT_EQ(Text(trigger->FDatabaseName), "d");
  auto* view = Only<TzvSqlDROPVIEW>(u"DROP VIEW IF EXISTS v RESTRICT");
  EXPECT_TRUE(view->FCheckExists);
  EXPECT_EQ(Text(view->FViewName), "v");
  EXPECT_EQ(Text(Only<TzvsqlDROPASSEMBLY>(u"DROP ASSEMBLY x")->fAssemblyName), "x");
  auto* alias = Only<TzvSqlDROPALIAS>(u"DROP ALIAS IF EXISTS a");
  EXPECT_TRUE(alias->fCheckExists);
  EXPECT_EQ(Text(alias->FAliasName), "a");
  EXPECT_EQ(Text(Only<TzvSqlDROPUser>(u"DROP USER u")->FUserName), "u");
}
