// CREATE TABLE and ALTER TABLE: table options and their defaults, temporary names, the AS form, LIKE clauses, column
// definitions with defaults and constraints, table constraints and every alteration, field by field.
#include "zvsqlDefinitionGrammarSupport.h"
#include "zvsqlLiteral.h"
#include "zvsqlNativeComparer.h"

namespace {

// The tests parse a statement text and compare the fields of the resulting node, or compare the
// message raised by a text. Only yields the node as the asked statement class, and
// zvsqlScriptRaised yields "(none)" for a text that raises nothing. Nodes form a tree, so many
// tests also check Parent, which tells which node a child belongs to.
class SqlTableGrammar : public SqlDefinitionGrammarBase {
protected:
  // Wraps one column definition in a CREATE TABLE and returns the element parsed from it. The
  // result is nullptr both when there is no statement and when the list is too short, so callers
  // assert on it before they read fields. The index must be zero or more, because only the upper
  // end is compared.
  TzvSqlTableElement* Column(const TzvString& aDefinition, int32_t aIndex = 0) {
    auto* t = Only<TzvSqlCREATETABLE>(u"CREATE TABLE t (" + aDefinition + u")");
    if (t == nullptr || static_cast<int32_t>(t->ElementList.size()) <= aIndex) return nullptr;
    return t->ElementList[static_cast<size_t>(aIndex)];
  }
  // A column that is absent gives an empty text, so a comparison on it fails with a readable
  // difference instead of reading through a null pointer.
  static std::string ColumnName(const TzvSqlColumn* aColumn) {
    return aColumn == nullptr ? "" : zvStringToUtf8(aColumn->ColumnNameStr());
  }
};

} // namespace

TEST_F(SqlTableGrammar, PlainTableTakesTheDefaultOptions) {
  auto* t = Only<TzvSqlCREATETABLE>(u"CREATE TABLE t (a INT)");
  ASSERT_NE(t, nullptr);
  // CREATE TABLE is told by IsCreate. ALTER TABLE leaves both flags false, as
  // AlterTableAlterations checks, so IsAlter does not identify that statement.
  EXPECT_TRUE(t->IsCreate);
  EXPECT_FALSE(t->IsAlter);
  EXPECT_EQ(Text(t->FTableName), "t");
  EXPECT_EQ(t->FDatabaseName, nullptr);
  // The form with a column list fills in 4, 4 and 1 when the text names no sizes. The AS form
  // leaves the same three fields at 0.
  EXPECT_EQ(t->FBlockSize, 4);
  EXPECT_EQ(t->FInitialSize, 4);
  EXPECT_EQ(t->FGrowSize, 1);
  // Without a default collation or locale there is no flags node at all, so a reader has to check
  // the pointer first.
  EXPECT_EQ(t->FDefaultCompareFlags, nullptr);
  ASSERT_EQ(t->ElementList.size(), 1u);
  const TzvSqlTableElement* a = t->ElementList[0];
  EXPECT_EQ(a->Parent(), t);
  EXPECT_EQ(ColumnName(a->FCol), "a");
  EXPECT_EQ(a->FCol->Parent(), a);
  EXPECT_EQ(a->FDataType, TzvFieldType::zvtInt32);
  EXPECT_EQ(a->FSize, 0);
  EXPECT_EQ(a->FDecimalPlaces, 0);
  // A column without a DEFAULT clause and one with DEFAULT NULL both end as dtNull with no value
  // node, so these two fields cannot tell the two texts apart.
  EXPECT_EQ(a->FDefaultType, TzvSqlDefaultType::dtNull);
  EXPECT_EQ(a->FDefaultValue, nullptr);
  EXPECT_FALSE(a->FRequired);
  EXPECT_FALSE(a->FPrimaryKey);
  EXPECT_FALSE(a->FForeignKey);
  // Start and step are 1 even for a plain INT. An autoincrement column is recognised by its field
  // type, not by these numbers.
  EXPECT_EQ(a->FIncStart, 1);
  EXPECT_EQ(a->FIncStep, 1);
  EXPECT_TRUE(t->Constraints.empty());
  EXPECT_TRUE(t->CloneNames.empty());
}

TEST_F(SqlTableGrammar, TableOptionsInTheirOrder) {
  // The options stand before the column list in the order block, initial, grow. BLOCK SIZE and
  // GROW SIZE may be written as two words, as here, or joined, as in the BLOCKSIZE 7 text below,
  // and INITIAL stands here without SIZE.
  auto* t = Only<TzvSqlCREATETABLE>(u"CREATE TABLE d.t BLOCK SIZE 16 INITIAL 10 GROW SIZE 5 (a INT)");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(Text(t->FDatabaseName), "d");
  EXPECT_EQ(Text(t->FTableName), "t");
  EXPECT_EQ(t->FBlockSize, 16);
  EXPECT_EQ(t->FInitialSize, 10);
  EXPECT_EQ(t->FGrowSize, 5);
  // Any number is accepted here; the execution refuses a block size other than 4 to 64.
  EXPECT_EQ(Only<TzvSqlCREATETABLE>(u"CREATE TABLE t BLOCKSIZE 7 GROWSIZE 0 (a INT)")->FBlockSize, 7);
  // The remaining options in one text, without any size option before them, which shows that the
  // size options can be left out when later ones are given.
  auto* all = Only<TzvSqlCREATETABLE>(u"CREATE TABLE t DESCRIPTION 'x' STORAGE ENGINE 's' ENCRYPTION 'e' ENCRYPT WITH "
                                      u"'k' DEFAULT CODEPAGE 1252 DEFAULT LOCALE 1033 IGNORE WIDTH (a INT)");
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(Text(all->FTableDescription), "x");
  EXPECT_EQ(Text(all->FStorageEngine), "s");
  EXPECT_EQ(Text(all->FEncryptionEngine), "e");
  EXPECT_EQ(Text(all->FEncryptionKey), "k");
  EXPECT_EQ(all->FDefaultCodepage, 1252);
  EXPECT_EQ(all->FDefaultLocale, 1033);
  // DEFAULT LOCALE with a compare option creates the flags node, and the statement is its parent.
  ASSERT_NE(all->FDefaultCompareFlags, nullptr);
  EXPECT_EQ(all->FDefaultCompareFlags->Parent(), all);
  EXPECT_TRUE(all->FDefaultCompareFlags->FIgnoreWidth);
  // The table default is written DEFAULT COLLATION and the column's own is written COLLATE. Both
  // are kept side by side: 'x' stays on the statement and 'y' on the element, and neither
  // overwrites the other while parsing.
  auto* collation = Only<TzvSqlCREATETABLE>(u"CREATE TABLE t DEFAULT CHARACTER SET 'w' DEFAULT COLLATION 'x' "
                                            u"(a VARCHAR(5) COLLATE 'y')");
  ASSERT_NE(collation, nullptr);
  EXPECT_EQ(Text(collation->FDefaultCharacterSet), "w");
  EXPECT_EQ(Text(collation->FDefaultCollationName), "x");
  ASSERT_NE(collation->FDefaultCompareFlags, nullptr); // also without options
  EXPECT_EQ(Text(collation->ElementList[0]->FCollationName), "y");
}

TEST_F(SqlTableGrammar, TemporaryNamesAndTheirMessages) {
  // A LOCAL name passes with one, two or three signs, because ### also begins with #. GLOBAL asks
  // for all three, which is why ##t is refused below.
  for (const char16_t* text : {u"CREATE LOCAL TEMPORARY TABLE #t (a INT)", u"CREATE LOCAL TEMPORARY TABLE ##t (a INT)",
                               u"CREATE GLOBAL TEMPORARY TABLE ###t (a INT)", u"CREATE LOCAL TEMPORARY TABLE ###t (a INT)"})
    EXPECT_EQ(zvsqlScriptRaised(text), "(none)") << zvStringToUtf8(text);
  // The prefix is checked with a message of its own. These texts are well formed, so they do not
  // raise the syntax error that RefusedTableTexts expects.
  EXPECT_EQ(zvsqlScriptRaised(u"CREATE LOCAL TEMPORARY TABLE t (a INT)"),
            "EzvBaseException: The name of a local temporary table must start with either a # or a ## prefix");
  EXPECT_EQ(zvsqlScriptRaised(u"CREATE GLOBAL TEMPORARY TABLE ##t (a INT)"),
            "EzvBaseException: The name of a global temporary table must start with a ### prefix");
}

TEST_F(SqlTableGrammar, AsQueryFormHasNoTableOptions) {
  // WITH NO DATA only sets FEmptySubQuery. The query is still parsed and kept under the statement,
  // since the columns of the new table come from it.
  auto* none = Only<TzvSqlCREATETABLE>(u"CREATE TABLE t2 AS (SELECT * FROM t1) WITH NO DATA");
  ASSERT_NE(none, nullptr);
  EXPECT_TRUE(none->FEmptySubQuery);
  ASSERT_NE(none->FSubQuery, nullptr);
  EXPECT_EQ(none->FSubQuery->Parent(), none);
  EXPECT_EQ(none->FSubQueryColumnList, nullptr);
  // The sizes stay 0 here instead of taking 4, 4 and 1, so code that handles both forms must not
  // use these fields as they stand for a table made from a query.
  EXPECT_EQ(none->FBlockSize, 0);
  EXPECT_EQ(none->FInitialSize, 0);
  EXPECT_EQ(none->FGrowSize, 0);
  EXPECT_TRUE(none->ElementList.empty());
  // A name list fails as column definitions and is taken by the AS form.
  auto* with = Only<TzvSqlCREATETABLE>(u"CREATE TABLE t (a, b) AS (SELECT x, y FROM t1) WITH DATA");
  ASSERT_NE(with, nullptr);
  EXPECT_FALSE(with->FEmptySubQuery);
  // The names a and b go to a separate column list, not to column elements with types, and the
  // count of 2 covers just those names.
  ASSERT_NE(with->FSubQueryColumnList, nullptr);
  EXPECT_EQ(with->FSubQueryColumnList->Count(), 2);
}

TEST_F(SqlTableGrammar, LikeClausesRecordTheirColumnPosition) {
  // FIndex is the number of column definitions written before the LIKE clause. For s nothing
  // precedes it, so it is 0. For d.u only a counts, so it is 1; the earlier LIKE is not counted,
  // or the value would be 2. This lets the copied columns be placed where the clause stood.
  auto* t = Only<TzvSqlCREATETABLE>(u"CREATE TABLE t (LIKE s, a INT, LIKE d.u)");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->CloneNames.size(), 2u);
  // A name without a qualifier leaves the schema null and not empty.
  EXPECT_EQ(t->CloneNames[0]->FSchemaName, nullptr);
  EXPECT_EQ(Text(t->CloneNames[0]->FTableName), "s");
  EXPECT_EQ(t->CloneNames[0]->FIndex, 0);
  EXPECT_EQ(Text(t->CloneNames[1]->FSchemaName), "d");
  EXPECT_EQ(Text(t->CloneNames[1]->FTableName), "u");
  EXPECT_EQ(t->CloneNames[1]->FIndex, 1);
  EXPECT_EQ(t->CloneNames[1]->Parent(), t);
}

TEST_F(SqlTableGrammar, ColumnTypesDefaultsAndKeys) {
  TzvSqlTableElement* key = Column(u"a CHAR(10) PRIMARY KEY");
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->FDataType, TzvFieldType::zvtNullString);
  EXPECT_EQ(key->FSize, 10);
  // This is not a number of decimals. CHAR and NCHAR carry 1 here and their varying forms carry 0,
  // so the field separates fixed from varying length.
  EXPECT_EQ(key->FDecimalPlaces, 1);
  EXPECT_TRUE(key->FPrimaryKey);
  // PRIMARY KEY makes the column required by itself, although NOT NULL is not in the text.
  EXPECT_TRUE(key->FRequired);
  EXPECT_EQ(key->FConstraintNamePrimary, nullptr);

  // The large-object forms are tried before CHAR and NCHAR.
  EXPECT_EQ(Column(u"a CHAR LARGE OBJECT")->FDataType, TzvFieldType::zvtBlobMemo);
  EXPECT_EQ(Column(u"a NCHAR LARGE OBJECT(5)")->FDataType, TzvFieldType::zvtBlobWideMemo);

  // The first number is the start and the second the step: 100, 10 gives 100 and then 10. Neither
  // is a length.
  TzvSqlTableElement* inc = Column(u"a AUTOINC(100, 10)");
  ASSERT_NE(inc, nullptr);
  EXPECT_EQ(inc->FDataType, TzvFieldType::zvtAutoInc);
  EXPECT_EQ(inc->FIncStart, 100);
  EXPECT_EQ(inc->FIncStep, 10);

  // Literal says whether a value node is expected. Keyword defaults such as USER or NEWGUID are
  // recorded by their kind alone and have no node.
  struct TCase {
    const char16_t* Definition;
    TzvSqlDefaultType Kind;
    bool Literal;
  };
  // NULL is a special case in this list. Parsed alone as a default literal it gives a null literal
  // node, as the type grammar tests show, but in a column definition it becomes dtNull without a
  // node.
  for (const TCase& c : std::initializer_list<TCase>{{u"a INT DEFAULT -1", TzvSqlDefaultType::dtLiteral, true},
                                                     {u"a INT DEFAULT NULL", TzvSqlDefaultType::dtNull, false},
                                                     {u"a VARCHAR(5) DEFAULT USER", TzvSqlDefaultType::dtCurrentUser, false},
                                                     {u"a TIME DEFAULT LOCALTIME", TzvSqlDefaultType::dtTime, false},
                                                     {u"a DATE DEFAULT CURRENT_DATE", TzvSqlDefaultType::dtDate, false},
                                                     {u"a TIMESTAMP DEFAULT LOCALTIMESTAMP", TzvSqlDefaultType::dtDateTime, false},
                                                     {u"a VARCHAR(5) DEFAULT EMPTY", TzvSqlDefaultType::dtEmpty, false},
                                                     {u"a GUID DEFAULT NEWGUID", TzvSqlDefaultType::dtNewGuid, false},
                                                     {u"a LARGEINT DEFAULT NEXTLSN", TzvSqlDefaultType::dtNextLSN, false},
                                                     {u"a VARCHAR(5) DEFAULT 'x'", TzvSqlDefaultType::dtLiteral, true}}) {
    SCOPED_TRACE(zvStringToUtf8(c.Definition));
    TzvSqlTableElement* e = Column(c.Definition);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->FDefaultType, c.Kind);
    // Both directions are checked, so a literal without a node fails and so does a keyword that
    // leaves one behind.
    EXPECT_EQ(e->FDefaultValue != nullptr, c.Literal);
    if (e->FDefaultValue != nullptr) {
      EXPECT_EQ(e->FDefaultValue->Parent(), e);
    }
  }
  // The minus is folded into the literal, so the value is -1 and not 1 under a separate sign node.
  auto* minusOne = dynamic_cast<TzvSqlIntegerLiteral*>(Column(u"a INT DEFAULT -1")->FDefaultValue);
  ASSERT_NE(minusOne, nullptr);
  EXPECT_EQ(minusOne->FValue, -1);
}

TEST_F(SqlTableGrammar, ColumnConstraintsNamesAndReferentialActions) {
  // A CONSTRAINT name belongs only to the constraint right after it. REFERENCES has none here, so
  // its name stays null even though pk and u were read just before it.
  TzvSqlTableElement* e =
      Column(u"a INT CONSTRAINT pk PRIMARY KEY CONSTRAINT u UNIQUE REFERENCES p (id) ON DELETE CASCADE");
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->FPrimaryKey);
  EXPECT_TRUE(e->FUniqueKey);
  EXPECT_EQ(Text(e->FConstraintNamePrimary), "pk");
  EXPECT_EQ(Text(e->FConstraintNameUnique), "u");
  EXPECT_TRUE(e->FForeignKey);
  EXPECT_EQ(e->FForeignConstraintName, nullptr);
  EXPECT_EQ(Text(e->FForeignKeyTable), "p");
  EXPECT_EQ(ColumnName(e->FForeignKeyColumn), "id");
  // An action that is not written is raRestrict, so a reader cannot tell an omitted ON UPDATE from
  // one that asks for the same action.
  EXPECT_EQ(e->FUpdateAction, TzvSqlReferenceAction::raRestrict);
  EXPECT_EQ(e->FDeleteAction, TzvSqlReferenceAction::raCascade);

  // The same action may be written twice, and the later one wins: SET NULL is read first and then
  // replaced by CASCADE. REFERENCES without a column list leaves the foreign column null, and the
  // parser does not fill in a key column of its own.
  TzvSqlTableElement* later = Column(u"a INT CONSTRAINT fk REFERENCES p ON UPDATE SET NULL ON UPDATE CASCADE");
  ASSERT_NE(later, nullptr);
  EXPECT_EQ(Text(later->FForeignConstraintName), "fk");
  EXPECT_EQ(later->FForeignKeyColumn, nullptr);
  EXPECT_EQ(later->FUpdateAction, TzvSqlReferenceAction::raCascade);
  EXPECT_EQ(later->FDeleteAction, TzvSqlReferenceAction::raRestrict);

  // The clauses follow the required order, with DEFAULT before NOT NULL and the constraints after
  // both. RefusedTableTexts has the reverse order, which fails.
  TzvSqlTableElement* check = Column(u"a INT DEFAULT 0 NOT NULL CHECK (a > 0) CONSTRAINT c2 CHECK (a < 9) DESCRIPTION 'd'");
  ASSERT_NE(check, nullptr);
  EXPECT_TRUE(check->FRequired);
  ASSERT_NE(check->FCheck, nullptr);
  EXPECT_EQ(check->FCheck->Parent(), check);
  EXPECT_EQ(Text(check->FConstraintNameCheck), "c2"); // the later check replaces the earlier
  EXPECT_EQ(Text(check->FDescription), "d");
}

TEST_F(SqlTableGrammar, TableConstraints) {
  auto* t = Only<TzvSqlCREATETABLE>(
      u"CREATE TABLE t (a INT, b INT, CONSTRAINT fk FOREIGN KEY (a, b) REFERENCES p (x, y), UNIQUE (a), "
      u"PRIMARY KEY (b), CHECK (a < b))");
  ASSERT_NE(t, nullptr);
  // Constraints are kept in the order of the text and apart from the column elements, so the
  // indices below are 0 for the foreign key, 1 for UNIQUE, 2 for PRIMARY KEY and 3 for CHECK.
  ASSERT_EQ(t->Constraints.size(), 4u);
  const TzvSqlTableConstraint* fk = t->Constraints[0];
  EXPECT_EQ(Text(fk->FName), "fk");
  // A foreign key sets neither of these flags. It is recognised by its foreign table and columns.
  EXPECT_FALSE(fk->FPrimaryKey);
  EXPECT_FALSE(fk->FUnique);
  ASSERT_EQ(fk->ColumnList.size(), 2u);
  EXPECT_EQ(ColumnName(fk->ColumnList[1]), "b");
  // The two lists correspond by position, so a refers to x and b to y.
  ASSERT_EQ(fk->ForeignColumnList.size(), 2u);
  EXPECT_EQ(ColumnName(fk->ForeignColumnList[0]), "x");
  EXPECT_EQ(Text(fk->FForeignKeyTable), "p");
  EXPECT_EQ(fk->FUpdateAction, TzvSqlReferenceAction::raRestrict);
  EXPECT_EQ(fk->FDeleteAction, TzvSqlReferenceAction::raRestrict);
  EXPECT_TRUE(t->Constraints[1]->FUnique);
  // The name fk from the first constraint does not carry over to the unnamed ones that follow.
  EXPECT_EQ(t->Constraints[1]->FName, nullptr);
  EXPECT_TRUE(t->Constraints[2]->FPrimaryKey);
  ASSERT_NE(t->Constraints[3]->FCheck, nullptr);
  // The condition hangs under its constraint and not directly under the table statement.
  EXPECT_EQ(t->Constraints[3]->FCheck->Parent(), t->Constraints[3]);
}

TEST_F(SqlTableGrammar, RefusedTableTexts) {
  // Clause order of a column and of the table options; COLLATION and COLLATE are not interchangeable; IGNORE CASE
  // is a sort option, not a compare option; CAST needs IGNORE or RESTRICT.
  for (const char16_t* text :
       {u"CREATE TABLE t (a INT NOT NULL DEFAULT 0)", u"CREATE TABLE t (a INT PRIMARY KEY NOT NULL)",
        u"CREATE TABLE t INITIALSIZE 10 BLOCKSIZE 16 (a INT)", u"CREATE TABLE t DEFAULT COLLATE 'x' (a INT)",
        u"CREATE TABLE t (a VARCHAR(10) CHARACTER SET 'x' COLLATE 'y' IGNORE CASE)",
        u"ALTER TABLE t ALTER c CAST AS VARCHAR(20)", u"CREATE TABLE t ()", u"CREATE TABLE t (a INT REFERENCES)"}) {
    // The last two texts fail because something is absent: a table needs at least one element
    // between its parentheses, and REFERENCES needs a table name.
    SCOPED_TRACE(zvStringToUtf8(text));
    // Searching backwards from position 0 can match only at the start, so this is a prefix test. A
    // text that is accepted gives "(none)", which does not match and fails the test too.
    EXPECT_EQ(zvsqlScriptRaised(text).rfind("EzvBaseException: Syntax error", 0), 0u);
  }
  // The same kinds of clauses as in the first two refused texts pass once they stand as DEFAULT,
  // NOT NULL, PRIMARY KEY.
  EXPECT_EQ(zvsqlScriptRaised(u"CREATE TABLE t (a INT DEFAULT 0 NOT NULL PRIMARY KEY)"), "(none)");
  // This is the refused column text with IGNORE WIDTH in place of IGNORE CASE, which shows that
  // the option alone caused the refusal.
  TzvSqlTableElement* width = Column(u"a VARCHAR(10) CHARACTER SET 'x' COLLATE 'y' IGNORE WIDTH");
  ASSERT_NE(width, nullptr);
  EXPECT_EQ(Text(width->FCharacterSet), "x");
  EXPECT_EQ(Text(width->FCollationName), "y");
  ASSERT_NE(width->FCompareFlags, nullptr);
  EXPECT_EQ(width->FCompareFlags->Parent(), width);
  EXPECT_TRUE(width->FCompareFlags->FIgnoreWidth);
  // Numbers above 2147483647 overflow wherever a number is read.
  for (const char16_t* text : {u"CREATE TABLE t BLOCKSIZE 4294967296 (a INT)", u"CREATE TABLE t BLOCKSIZE 2147483648 (a INT)",
                               u"CREATE TABLE t DEFAULT CODEPAGE 2147483648 (a INT)",
                               u"CREATE TABLE t (a AUTOINC(2147483648))"}) {
    // 2147483648 is one above the largest signed 32-bit value. 4294967296 is 2 to the power 32 and
    // would become 0 if cut to 32 bits, so the check has to happen before any narrowing.
    SCOPED_TRACE(zvStringToUtf8(text));
    EXPECT_NE(zvsqlScriptRaised(text).find("Integer overflow"), std::string::npos) << zvsqlScriptRaised(text);
  }
  // The limit itself is accepted, so the overflow check must not refuse an equal value.
  EXPECT_EQ(Only<TzvSqlCREATETABLE>(u"CREATE TABLE t BLOCKSIZE 2147483647 (a INT)")->FBlockSize, 2147483647);
}

TEST_F(SqlTableGrammar, AlterTableAlterations) {
  auto* drop = Only<TzvSqlALTERTABLE>(u"ALTER TABLE t DROP c RESTRICT");
  ASSERT_NE(drop, nullptr);
  // Both flags are false for ALTER TABLE, so FAlteration is the field that tells what the
  // statement does.
  EXPECT_FALSE(drop->IsCreate);
  EXPECT_FALSE(drop->IsAlter);
  EXPECT_EQ(drop->FAlteration, TzvSqlAlteration::saDrop);
  EXPECT_FALSE(drop->FCheckExists);
  EXPECT_EQ(ColumnName(drop->FCol), "c");
  EXPECT_EQ(drop->FCol->Parent(), drop);
  // The word COLUMN is optional, as the DROP above shows. IF EXISTS is recorded in FCheckExists
  // for columns and for constraints alike.
  auto* dropIf = Only<TzvSqlALTERTABLE>(u"ALTER TABLE t DROP COLUMN IF EXISTS c");
  ASSERT_NE(dropIf, nullptr);
  EXPECT_TRUE(dropIf->FCheckExists);
  auto* dropConstraint = Only<TzvSqlALTERTABLE>(u"ALTER TABLE t DROP CONSTRAINT IF EXISTS k RESTRICT");
  ASSERT_NE(dropConstraint, nullptr);
  EXPECT_EQ(dropConstraint->FAlteration, TzvSqlAlteration::saDropConstraint);
  EXPECT_TRUE(dropConstraint->FCheckExists);
  EXPECT_EQ(Text(dropConstraint->FConstraintToDrop), "k");

  // The qualifier after the type is mandatory for CAST, and WITH BESTFIT is an addition to IGNORE.
  // The size of 20 lands on the statement itself, because a type change has no column element.
  auto* cast = Only<TzvSqlALTERTABLE>(u"ALTER TABLE t ALTER c CAST AS VARCHAR(20) IGNORE WITH BESTFIT");
  ASSERT_NE(cast, nullptr);
  EXPECT_EQ(cast->FAlteration, TzvSqlAlteration::saAlter);
  EXPECT_TRUE(cast->FChangeType);
  EXPECT_EQ(cast->FDataType, TzvFieldType::zvtNullString);
  EXPECT_EQ(cast->FSize, 20);
  EXPECT_EQ(cast->AccessQualifier, TzvSqlAccessQualifier::aqIgnore);
  EXPECT_TRUE(cast->BestFit);
  // AS may be left out, and RESTRICT leaves BestFit false.
  auto* autoinc = Only<TzvSqlALTERTABLE>(u"ALTER TABLE t ALTER COLUMN c CAST AUTOINC(10, 2) RESTRICT");
  ASSERT_NE(autoinc, nullptr);
  EXPECT_EQ(autoinc->FDataType, TzvFieldType::zvtAutoInc);
  EXPECT_EQ(autoinc->AccessQualifier, TzvSqlAccessQualifier::aqRestrict);
  EXPECT_FALSE(autoinc->BestFit);

  // The new value is kept as an expression node and not as a number, so it is compared by its
  // text, which ToString begins with a space. TO is optional, as the SET CURRENT text shows.
  auto* next = Only<TzvSqlALTERTABLE>(u"ALTER TABLE t SET NEXT AUTOINC TO 1000");
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->FAlteration, TzvSqlAlteration::saSetNextAutoInc);
  ASSERT_NE(next->FAutoIncValue, nullptr);
  EXPECT_EQ(next->FAutoIncValue->ToString(), u" 1000");
  EXPECT_EQ(Only<TzvSqlALTERTABLE>(u"ALTER TABLE t SET CURRENT AUTOINC 5")->FAlteration,
            TzvSqlAlteration::saSetCurrentAutoInc);

  struct TCase {
    const char16_t* Text;
    TzvSqlAlteration Alteration;
  };
  // Several column changes share saAlter: type, name, default and NOT NULL. Code that handles
  // saAlter has to look at the flags checked below to find out which was asked. A column
  // description has an alteration of its own.
  for (const TCase& c : std::initializer_list<TCase>{
           {u"ALTER TABLE t ADD COLUMN c INT", TzvSqlAlteration::saAdd},
           {u"ALTER TABLE t ADD c INT NOT NULL", TzvSqlAlteration::saAdd},
           {u"ALTER TABLE t ADD CONSTRAINT k UNIQUE (a)", TzvSqlAlteration::saAddConstraint},
           {u"ALTER TABLE t SET DESCRIPTION TO 'x'", TzvSqlAlteration::saSetTableDescription},
           {u"ALTER TABLE d.t RENAME TO u IGNORE", TzvSqlAlteration::saRenameTable},
           {u"ALTER TABLE t ALTER c SET DEFAULT 5", TzvSqlAlteration::saAlter},
           {u"ALTER TABLE t ALTER c DROP DEFAULT", TzvSqlAlteration::saAlter},
           {u"ALTER TABLE t ALTER c DROP CONSTRAINT NOT NULL", TzvSqlAlteration::saAlter},
           {u"ALTER TABLE t ALTER c ADD CONSTRAINT NOT NULL", TzvSqlAlteration::saAlter},
           {u"ALTER TABLE t ALTER c SET DESCRIPTION 'x'", TzvSqlAlteration::saSetColumnDescription},
           {u"ALTER TABLE t ALTER c RENAME TO d RESTRICT", TzvSqlAlteration::saAlter}}) {
    SCOPED_TRACE(zvStringToUtf8(c.Text));
    auto* a = Only<TzvSqlALTERTABLE>(c.Text);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->FAlteration, c.Alteration);
  }
  // The added column is a full table element, the same node type that CREATE TABLE uses, so its
  // constraints are found in the same fields.
  auto* add = Only<TzvSqlALTERTABLE>(u"ALTER TABLE t ADD c INT NOT NULL");
  ASSERT_NE(add->FElementToAdd, nullptr);
  EXPECT_EQ(add->FElementToAdd->Parent(), add);
  EXPECT_TRUE(add->FElementToAdd->FRequired);
  EXPECT_NE(Only<TzvSqlALTERTABLE>(u"ALTER TABLE t ADD CONSTRAINT k UNIQUE (a)")->FConstraintToAdd, nullptr);
  auto* rename = Only<TzvSqlALTERTABLE>(u"ALTER TABLE d.t RENAME TO u IGNORE");
  EXPECT_EQ(Text(rename->FDatabaseName), "d");
  EXPECT_EQ(Text(rename->FNewName), "u");
  EXPECT_EQ(rename->AccessQualifier, TzvSqlAccessQualifier::aqIgnore);
  // Renaming a table and renaming a column both store the name in FNewName. FChangeName is set
  // only for the column, while the table form is told by saRenameTable.
  EXPECT_FALSE(rename->FChangeName);
  auto* renameColumn = Only<TzvSqlALTERTABLE>(u"ALTER TABLE t ALTER c RENAME TO d RESTRICT");
  EXPECT_TRUE(renameColumn->FChangeName);
  EXPECT_EQ(Text(renameColumn->FNewName), "d");
  EXPECT_EQ(renameColumn->AccessQualifier, TzvSqlAccessQualifier::aqRestrict);
  auto* setDefault = Only<TzvSqlALTERTABLE>(u"ALTER TABLE t ALTER c SET DEFAULT 5");
  EXPECT_EQ(setDefault->FDefaultType, TzvSqlDefaultType::dtLiteral);
  EXPECT_NE(setDefault->FDefaultValue, nullptr);
  // Removing a default, removing NOT NULL and adding NOT NULL each have a separate flag, because
  // FAlteration is saAlter for all three.
  EXPECT_TRUE(Only<TzvSqlALTERTABLE>(u"ALTER TABLE t ALTER c DROP DEFAULT")->FDropDefault);
  EXPECT_TRUE(Only<TzvSqlALTERTABLE>(u"ALTER TABLE t ALTER c DROP CONSTRAINT NOT NULL")->FDropRequired);
  EXPECT_TRUE(Only<TzvSqlALTERTABLE>(u"ALTER TABLE t ALTER c ADD CONSTRAINT NOT NULL")->FAddRequired);
  EXPECT_EQ(Text(Only<TzvSqlALTERTABLE>(u"ALTER TABLE t ALTER c SET DESCRIPTION 'x'")->FColumnDescription), "x");
}
