// CREATE TABLE and ALTER TABLE in the grammar of TzvSQLParser: table options, the AS (query) form, column
// definitions with defaults and column constraints, table constraints, LIKE clauses and every alteration.
// data_type and default_literal are the type grammar's (zvsqlSQLParserTypes.cpp); default_value is here.
#include <utility>

#include "zvsqlCondTree.h"
#include "zvsqlFieldRef.h"
#include "zvsqlLiteral.h"
#include "zvsqlSQLParser.h"
#include "zvsqlSimpleExpr.h"
#include "zvsqlTableDefinition.h"
#include "zvsqlTableExp.h"

namespace zvsqlTableGrammar {

// default_value's alternatives after "NULL" and default_literal (index 2 on) and the default kind of each.
constexpr int32_t zvcDefaultWords[] = {zvtk_EMPTY,         zvtk_CURRENT_DATE,     zvtk_CURRENT_TIME,
                                       zvtk_LOCALTIME,     zvtk_CURRENT_TIMESTAMP, zvtk_CURRENT_DATETIME,
                                       zvtk_LOCALTIMESTAMP, zvtk_NEWGUID,         zvtk_CURRENT_USER,
                                       zvtk_USER,          zvtk_SESSION_USER,     zvtk_NEXTLSN};
using D = TzvSqlDefaultType;
// Entry i here is the default kind of word i in zvcDefaultWords, so both tables must keep one
// order. Several words share a kind: CURRENT_TIME and LOCALTIME both give dtTime, and
// CURRENT_USER, USER and SESSION_USER all give dtCurrentUser.
constexpr TzvSqlDefaultType zvcDefaultKinds[] = {D::dtEmpty,       D::dtDate,        D::dtTime,     D::dtTime,
                                                 D::dtDateTime,    D::dtDateTime,    D::dtDateTime, D::dtNewGuid,
                                                 D::dtCurrentUser, D::dtCurrentUser, D::dtCurrentUser, D::dtNextLSN};
// This catches a word added without its kind, or the reverse, but not two entries that have
// changed places.
static_assert(std::size(zvcDefaultWords) == std::size(zvcDefaultKinds));
// The two extra forms are "NULL" (index 0) and default_literal (index 1). With the twelve words
// above this makes 14, and word i is alternative i + 2 in both passes.
constexpr int32_t zvcDefaultValueForms = 2 + static_cast<int32_t>(std::size(zvcDefaultWords));

// Copies a data type descriptor into a column definition or a CAST alteration (the autoinc values are the column
// definition's alone).
template <class T> void zvsqlCopyDescriptor(const TzvSqlDataTypeDesc& aDesc, T& aTarget) {
  aTarget.FDataType = aDesc.FieldType;
  aTarget.FSize = aDesc.Size;
  aTarget.FDecimalPlaces = aDesc.Decimals;
  // BuildDataType sets either the character set or the code page from a written clause, not both;
  // the member that was not written keeps what the descriptor started with. The collation name and
  // the locale exclude each other in the same way.
  aTarget.FCharacterSet = aDesc.CharacterSet;
  aTarget.FCodepage = aDesc.Codepage;
  aTarget.FCollationName = aDesc.CollationName;
  aTarget.FLocale = aDesc.Locale;
  // Just the pointer is copied. The flags node was created with the node given to BuildDataType as
  // its parent, so the node passed there must be the one filled here, as BuildColumnDefinition and
  // BuildAlterTable do.
  aTarget.FCompareFlags = aDesc.CompareFlags;
}

} // namespace zvsqlTableGrammar

// ---- Pass 1 -------------------------------------------------------------------------------------------------------

// create_table: [ ( "GLOBAL" | "LOCAL" ) "TEMPORARY" ] "TABLE" qualified_name
//   ( description_clause [ block size ] [ initial size ] [ grow size ] [ "STORAGE" [ "ENGINE" ] string ]
//     [ "ENCRYPTION" [ "ENGINE" ] string [ "ENCRYPT" "WITH" string ] ] [ "DEFAULT" character_set_clause ]
//     [ "DEFAULT" ( "COLLATION" string | locale_clause ) compare_options ]
//     "(" table_element { "," table_element } ")"
//   | optional_column_list "AS" "(" select_query ")" "WITH" [ "NO" ] "DATA" )
bool TzvSQLParser::CreateTable() {
  // The choices made here by Opt, Alt, Rep and List are what BuildCreateTable later reads back
  // with ReadOpt, ReadAlt, ReadMore and ReadListNext, in the same order and under the same rule
  // number. A part that is added, removed or moved here needs the same change there, or pass 2
  // reads the wrong decision for the wrong token.
  TRuleScope scope(*this, zvrCreateTable);
  const auto engineLiteral = [this](int32_t aWord) {
    return SeqIn(Tok(aWord), [this] { return Opt(Tok(zvtk_ENGINE)); }, Tok(zvtkStringLiteral));
  };
  // The options are accepted in this order alone, each at most once. An absent option still counts
  // as a decision: pass 2 calls ReadOpt for it and gets false.
  const auto columnForm = [this, engineLiteral] {
    return SeqIn(
        Rule(&TzvSQLParser::DescriptionClause), [this] { return TableOptionSize(zvtk_BLOCKSIZE, zvtk_BLOCK); },
        [this] { return TableOptionSize(zvtk_INITIALSIZE, zvtk_INITIAL); },
        [this] { return TableOptionSize(zvtk_GROWSIZE, zvtk_GROW); },
        [this, engineLiteral] { return Opt([engineLiteral] { return engineLiteral(zvtk_STORAGE); }); },
        [this, engineLiteral] {
          return Opt([this, engineLiteral] {
            return SeqIn([engineLiteral] { return engineLiteral(zvtk_ENCRYPTION); }, [this] {
              return Opt([this] { return SeqIn(Tok(zvtk_ENCRYPT), Tok(zvtk_WITH), Tok(zvtkStringLiteral)); });
            });
          });
        },
        [this] {
          // This option and the next both begin with DEFAULT. For DEFAULT COLLATION 'x' this one
          // reads DEFAULT, fails in the character set clause and counts as absent, and the next
          // one has to start from the same DEFAULT again.
          return Opt([this] { return SeqIn(Tok(zvtk_DEFAULT), Rule(&TzvSQLParser::CharacterSetClause)); });
        },
        [this] {
          return Opt([this] {
            return SeqIn(Tok(zvtk_DEFAULT),
                         [this] {
                           return Alt([this] { return SeqIn(Tok(zvtk_COLLATION), Tok(zvtkStringLiteral)); },
                                      Rule(&TzvSQLParser::LocaleClause));
                         },
                         Rule(&TzvSQLParser::CompareOptions));
          });
        },
        Tok(zvtkLParen), [this] { return List(Rule(&TzvSQLParser::TableElement), zvtkComma); }, Tok(zvtkRParen));
  };
  const auto queryForm = [this] {
    return SeqIn(Rule(&TzvSQLParser::OptionalColumnList), Tok(zvtk_AS), Tok(zvtkLParen),
                 Rule(&TzvSQLParser::SelectQuery), Tok(zvtkRParen), Tok(zvtk_WITH), [this] { return Opt(Tok(zvtk_NO)); },
                 Tok(zvtk_DATA));
  };
  // The column form is tried first. For "TABLE t (a, b) AS (...)" it takes "(" and the name a,
  // finds a comma where a data type must stand, and fails; the query form then reads the same
  // parenthesis as its column list. Pass 2 sees the query form as alternative 1.
  return SeqIn(
      [this] {
        return Opt([this] { return SeqIn([this] { return AltTok({zvtk_GLOBAL, zvtk_LOCAL}); }, Tok(zvtk_TEMPORARY)); });
      },
      Tok(zvtk_TABLE), Rule(&TzvSQLParser::QualifiedName), [&] { return Alt(columnForm, queryForm); });
}

// A size option: [ ( aWord | aShortWord [ "SIZE" ] ) unsigned integer ]
bool TzvSQLParser::TableOptionSize(int32_t aWord, int32_t aShortWord) {
  TRuleScope scope(*this, zvrTableOptionSize);
  return Opt([this, aWord, aShortWord] {
    // SIZE can follow the short word alone, so BLOCKSIZE 8, BLOCK SIZE 8 and BLOCK 8 are three
    // spellings of one option. Once one of the words is read, the number is required for the
    // option to match.
    return SeqIn(
        [this, aWord, aShortWord] {
          return Alt(Tok(aWord), [this, aShortWord] {
            return SeqIn(Tok(aShortWord), [this] { return Opt(Tok(zvtk_SIZE)); });
          });
        },
        Tok(zvtkUnsignedIntegerLiteral));
  });
}

// table_element: column_definition | table_constraint | "LIKE" qualified_name
bool TzvSQLParser::TableElement() {
  TRuleScope scope(*this, zvrTableElement);
  // The order fixes the numbers 0, 1 and 2 on which the element loop of BuildCreateTable switches.
  return Alt(Rule(&TzvSQLParser::ColumnDefinition), Rule(&TzvSQLParser::TableConstraint),
             [this] { return SeqIn(Tok(zvtk_LIKE), Rule(&TzvSQLParser::QualifiedName)); });
}

// column_definition: name data_type [ "DEFAULT" default_value ] [ "NOT" "NULL" ]
//   { constraint_name_clause ( "PRIMARY" "KEY" | "UNIQUE" | "CHECK" "(" condition ")" ) }
//   [ constraint_name_clause "REFERENCES" name [ "(" name ")" ] referential_actions ] description_clause
bool TzvSQLParser::ColumnDefinition() {
  TRuleScope scope(*this, zvrColumnDefinition);
  return SeqIn(
      Rule(&TzvSQLParser::Name), Rule(&TzvSQLParser::DataType),
      [this] { return Opt([this] { return SeqIn(Tok(zvtk_DEFAULT), Rule(&TzvSQLParser::DefaultValue)); }); },
      [this] { return Opt([this] { return SeqIn(Tok(zvtk_NOT), Tok(zvtk_NULL)); }); },
      [this] {
        // The constraint name is read before it is known which constraint follows. In "CONSTRAINT
        // f REFERENCES t" this repetition reads the name, finds none of its three constraints and
        // ends, and the name is then read afresh by the REFERENCES part below. REFERENCES must
        // therefore come after the other column constraints.
        return Rep([this] {
          return SeqIn(Rule(&TzvSQLParser::ConstraintNameClause), [this] {
            return Alt([this] { return SeqIn(Tok(zvtk_PRIMARY), Tok(zvtk_KEY)); }, Tok(zvtk_UNIQUE),
                       [this] {
                         return SeqIn(Tok(zvtk_CHECK), Tok(zvtkLParen), [this] { return Condition(); },
                                      Tok(zvtkRParen));
                       });
          });
        });
      },
      [this] {
        return Opt([this] {
          return SeqIn(Rule(&TzvSQLParser::ConstraintNameClause), Tok(zvtk_REFERENCES), Rule(&TzvSQLParser::Name),
                       [this] {
                         return Opt([this] {
                           return SeqIn(Tok(zvtkLParen), Rule(&TzvSQLParser::Name), Tok(zvtkRParen));
                         });
                       },
                       Rule(&TzvSQLParser::ReferentialActions));
        });
      },
      Rule(&TzvSQLParser::DescriptionClause));
}

// constraint_name_clause: [ "CONSTRAINT" name ]
bool TzvSQLParser::ConstraintNameClause() {
  TRuleScope scope(*this, zvrConstraintNameClause);
  // A missing clause is a match too, so callers use this rule without an Opt of their own and an
  // unnamed constraint passes through the same path.
  return Opt([this] { return SeqIn(Tok(zvtk_CONSTRAINT), Rule(&TzvSQLParser::Name)); });
}

// referential_actions: { "ON" ( "UPDATE" referential_action | "DELETE" referential_action ) }
bool TzvSQLParser::ReferentialActions() {
  TRuleScope scope(*this, zvrReferentialActions);
  // No clause at all is accepted, as are UPDATE and DELETE in either order and the same event more
  // than once; BuildReferentialActions settles what a repeated event means.
  return Rep([this] {
    return SeqIn(Tok(zvtk_ON), [this] {
      return Alt([this] { return SeqIn(Tok(zvtk_UPDATE), Rule(&TzvSQLParser::ReferentialAction)); },
                 [this] { return SeqIn(Tok(zvtk_DELETE), Rule(&TzvSQLParser::ReferentialAction)); });
    });
  });
}

// referential_action: "CASCADE" | "RESTRICT" | "SET" "NULL" | "SET" "DEFAULT"
bool TzvSQLParser::ReferentialAction() {
  TRuleScope scope(*this, zvrReferentialAction);
  // The position of an alternative here is the index into cActions in BuildReferentialAction.
  return Alt(Tok(zvtk_CASCADE), Tok(zvtk_RESTRICT), [this] { return SeqIn(Tok(zvtk_SET), Tok(zvtk_NULL)); },
             [this] { return SeqIn(Tok(zvtk_SET), Tok(zvtk_DEFAULT)); });
}

// default_value: "NULL" | default_literal | "EMPTY" | "CURRENT_DATE" | "CURRENT_TIME" | "LOCALTIME"
//   | "CURRENT_TIMESTAMP" | "CURRENT_DATETIME" | "LOCALTIMESTAMP" | "NEWGUID" | "CURRENT_USER" | "USER"
//   | "SESSION_USER" | "NEXTLSN"  ("NULL" comes first, so DEFAULT NULL never builds a literal)
bool TzvSQLParser::DefaultValue() {
  using namespace zvsqlTableGrammar;
  TRuleScope scope(*this, zvrDefaultValue);
  return AltIndexed(zvcDefaultValueForms, [this](int32_t k) {
    if (k == 0) return Expect(zvtk_NULL);
    if (k == 1) return DefaultLiteral();
    return Expect(zvcDefaultWords[k - 2]);
  });
}

// table_constraint: constraint_name_clause ( "PRIMARY" "KEY" column_list | "UNIQUE" column_list
//   | "FOREIGN" "KEY" column_list "REFERENCES" name [ column_list ] referential_actions
//   | "CHECK" "(" condition ")" )
bool TzvSQLParser::TableConstraint() {
  TRuleScope scope(*this, zvrTableConstraint);
  return SeqIn(Rule(&TzvSQLParser::ConstraintNameClause), [this] {
    // The alternatives are numbers 0 to 3 in the switch of BuildTableConstraint, where CHECK is
    // the default branch.
    return Alt(
        [this] { return SeqIn(Tok(zvtk_PRIMARY), Tok(zvtk_KEY), Rule(&TzvSQLParser::ColumnList)); },
        [this] { return SeqIn(Tok(zvtk_UNIQUE), Rule(&TzvSQLParser::ColumnList)); },
        [this] {
          return SeqIn(Tok(zvtk_FOREIGN), Tok(zvtk_KEY), Rule(&TzvSQLParser::ColumnList), Tok(zvtk_REFERENCES),
                       Rule(&TzvSQLParser::Name), [this] { return Opt(Rule(&TzvSQLParser::ColumnList)); },
                       Rule(&TzvSQLParser::ReferentialActions));
        },
        [this] {
          return SeqIn(Tok(zvtk_CHECK), Tok(zvtkLParen), [this] { return Condition(); }, Tok(zvtkRParen));
        });
  });
}

// column_list: "(" name { "," name } ")"
bool TzvSQLParser::ColumnList() {
  TRuleScope scope(*this, zvrColumnList);
  return SeqIn(Tok(zvtkLParen), [this] { return List(Rule(&TzvSQLParser::Name), zvtkComma); }, Tok(zvtkRParen));
}

// alter_table: "TABLE" qualified_name
//   ( "ADD" ( [ "COLUMN" ] column_definition | table_constraint )
//   | "ALTER" [ "COLUMN" ] name ( "SET" "DEFAULT" default_value | "DROP" ( "DEFAULT" | "CONSTRAINT" "NOT" "NULL" )
//       | "ADD" "CONSTRAINT" "NOT" "NULL" | "SET" "DESCRIPTION" string
//       | "CAST" optional_as data_type access_qualifier [ "WITH" "BESTFIT" ] | rename_clause )
//   | "DROP" ( [ "COLUMN" if_exists ] name [ "RESTRICT" ] | "CONSTRAINT" if_exists name [ "RESTRICT" ] )
//   | "SET" ( "DESCRIPTION" optional_to string | ( "NEXT" | "CURRENT" ) "AUTOINC" optional_to simple_expression )
//   | rename_clause )
// rename_clause: "RENAME" optional_to name access_qualifier
bool TzvSQLParser::AlterTable() {
  TRuleScope scope(*this, zvrAlterTable);
  // This clause serves twice: as the last choice after ALTER [ COLUMN ] name it renames a column,
  // and as the last choice of the whole statement it renames the table.
  const auto renameClause = [this] {
    return SeqIn(Tok(zvtk_RENAME), Rule(&TzvSQLParser::OptionalTo), Rule(&TzvSQLParser::Name),
                 Rule(&TzvSQLParser::AccessQualifier));
  };
  const auto restrictWord = [this] { return Opt(Tok(zvtk_RESTRICT)); };
  const auto add = [this] {
    return SeqIn(Tok(zvtk_ADD), [this] {
      return Alt([this] { return SeqIn([this] { return Opt(Tok(zvtk_COLUMN)); }, Rule(&TzvSQLParser::ColumnDefinition)); },
                 Rule(&TzvSQLParser::TableConstraint));
    });
  };
  const auto alter = [this, renameClause] {
    return SeqIn(Tok(zvtk_ALTER), [this] { return Opt(Tok(zvtk_COLUMN)); }, Rule(&TzvSQLParser::Name), [&] {
      // SET DEFAULT is alternative 0 and SET DESCRIPTION alternative 3, although both start with
      // SET: for SET DESCRIPTION the first choice fails on its second word and the search goes on.
      // BuildAlterTable switches on these positions, with the rename as its default branch.
      return Alt(
          [this] { return SeqIn(Tok(zvtk_SET), Tok(zvtk_DEFAULT), Rule(&TzvSQLParser::DefaultValue)); },
          [this] {
            return SeqIn(Tok(zvtk_DROP), [this] {
              return Alt(Tok(zvtk_DEFAULT), [this] { return SeqIn(Tok(zvtk_CONSTRAINT), Tok(zvtk_NOT), Tok(zvtk_NULL)); });
            });
          },
          [this] { return SeqIn(Tok(zvtk_ADD), Tok(zvtk_CONSTRAINT), Tok(zvtk_NOT), Tok(zvtk_NULL)); },
          [this] { return SeqIn(Tok(zvtk_SET), Tok(zvtk_DESCRIPTION), Tok(zvtkStringLiteral)); },
          [this] {
            return SeqIn(Tok(zvtk_CAST), Rule(&TzvSQLParser::OptionalAs), Rule(&TzvSQLParser::DataType),
                         Rule(&TzvSQLParser::AccessQualifier),
                         [this] { return Opt([this] { return SeqIn(Tok(zvtk_WITH), Tok(zvtk_BESTFIT)); }); });
          },
          renameClause);
    });
  };
  const auto drop = [this, restrictWord] {
    return SeqIn(Tok(zvtk_DROP), [&] {
      return Alt(
          [&] {
            return SeqIn(
                [this] { return Opt([this] { return SeqIn(Tok(zvtk_COLUMN), Rule(&TzvSQLParser::IfExists)); }); },
                Rule(&TzvSQLParser::Name), restrictWord);
          },
          [&] {
            return SeqIn(Tok(zvtk_CONSTRAINT), Rule(&TzvSQLParser::IfExists), Rule(&TzvSQLParser::Name), restrictWord);
          });
    });
  };
  const auto set = [this] {
    return SeqIn(Tok(zvtk_SET), [this] {
      return Alt(
          [this] { return SeqIn(Tok(zvtk_DESCRIPTION), Rule(&TzvSQLParser::OptionalTo), Tok(zvtkStringLiteral)); },
          [this] {
            return SeqIn([this] { return AltTok({zvtk_NEXT, zvtk_CURRENT}); }, Tok(zvtk_AUTOINC),
                         Rule(&TzvSQLParser::OptionalTo), Rule(&TzvSQLParser::SimpleExpression));
          });
    });
  };
  return SeqIn(Tok(zvtk_TABLE), Rule(&TzvSQLParser::QualifiedName),
               [&] { return Alt(add, alter, drop, set, renameClause); });
}

// access_qualifier: "IGNORE" | "RESTRICT"
bool TzvSQLParser::AccessQualifier() {
  TRuleScope scope(*this, zvrAccessQualifier);
  // One of the two words is required: a CAST or RENAME that ends without IGNORE or RESTRICT does
  // not match.
  return AltTok({zvtk_IGNORE, zvtk_RESTRICT});
}

// ---- Pass 2 -------------------------------------------------------------------------------------------------------

TzvSqlCREATETABLE* TzvSQLParser::BuildCreateTable(TzvSqlNode* aParent) {
  // Walks the tokens a second time, led by the decisions of CreateTable. Skip and Take move over
  // tokens, while ReadOpt, ReadAlt and the list calls move over decisions; both have to stay in
  // step with pass 1, so even words that carry no data must be skipped.
  TRuleScope scope(*this, zvrCreateTable);
  int32_t temporary = 0; // 1 GLOBAL, 2 LOCAL
  if (ReadOpt()) {
    // GLOBAL is alternative 0 and LOCAL alternative 1, so adding one keeps 0 free for a table that
    // is not temporary. The two skipped tokens are that word and "TEMPORARY".
    temporary = ReadAlt() + 1;
    Skip(2);
  }
  Skip(1); // "TABLE"
  // The holder keeps the half-built statement until release() hands it to the caller, so an
  // exception on the way does not leave it without an owner.
  TzvSqlNodeHolder<TzvSqlCREATETABLE> table(new TzvSqlCREATETABLE(aParent));
  table->FTableName = BuildQualifiedName(table->FDatabaseName);
  // The name checks need the table name token, so they come after BuildQualifiedName; a table that
  // is not temporary gets neither check.
  if (temporary == 1) CheckGlobalTempName(TokenToStr(table->FTableName));
  if (temporary == 2) CheckLocalTempName(TokenToStr(table->FTableName));
  // This branch returns early, so the sizes, engines and defaults below are not assigned for a
  // table made from a query and keep what the constructor gave them.
  if (ReadAlt() == 1) { // AS ( query ) WITH [ NO ] DATA: no table options
    table->FSubQueryColumnList = BuildOptionalColumnList(table.get());
    Skip(2); // "AS" "("
    table->FSubQuery = BuildSelectQuery(table.get());
    Skip(2); // ")" "WITH"
    if (ReadOpt()) {
      Skip(1);
      table->FEmptySubQuery = true;
    }
    Skip(1); // "DATA"
    return table.release();
  }
  table->FTableDescription = BuildDescriptionClause();
  // The arguments are the values used when an option is not written: 4 for the block size, 4 for
  // the initial size and 1 for the grow size.
  table->FBlockSize = BuildTableOptionSize(4);
  table->FInitialSize = BuildTableOptionSize(4);
  table->FGrowSize = BuildTableOptionSize(1);
  const auto engineLiteral = [this] {
    Skip(1);
    if (ReadOpt()) Skip(1); // "ENGINE"
    return Take();
  };
  if (ReadOpt()) table->FStorageEngine = engineLiteral();
  if (ReadOpt()) {
    table->FEncryptionEngine = engineLiteral();
    // The decision about the key exists in pass 1 just where ENCRYPTION was written. Reading it
    // outside this block would consume the decision of the next option instead.
    if (ReadOpt()) {
      Skip(2); // "ENCRYPT" "WITH"
      table->FEncryptionKey = Take();
    }
  }
  if (ReadOpt()) {
    Skip(1); // "DEFAULT"
    // The clause is read in place, not by a method of its own, so its rule scope is opened by hand
    // to match the one CharacterSetClause opened in pass 1. Two words stand before the string in
    // CHARACTER SET 'x', but one before the number in CODEPAGE 1252, hence the two skip counts.
    TRuleScope clause(*this, zvrCharacterSetClause);
    const bool characterSet = ReadAlt() == 0;
    Skip(characterSet ? 2 : 1);
    if (characterSet)
      table->FDefaultCharacterSet = Take();
    else
      table->FDefaultCodepage = TokenToInt(Take());
  }
  if (ReadOpt()) {
    Skip(1); // "DEFAULT"
    if (ReadAlt() == 0) {
      Skip(1); // "COLLATION"
      table->FDefaultCollationName = Take();
    } else {
      table->FDefaultLocale = BuildLocaleClause();
    }
    // The flags node is created whenever a default collation or locale is given, even if no
    // compare option follows; all its options are then simply not set here.
    table->FDefaultCompareFlags = BuildCompareOptions(table.get());
  }
  Skip(1); // "("
  ReadListStart();
  do {
    // The scope lives for one turn of the loop, because pass 1 entered the table element rule anew
    // for each element. Elements are added in the order in which they are written.
    TRuleScope element(*this, zvrTableElement);
    switch (ReadAlt()) {
    case 0:
      table->AddElement(BuildColumnDefinition(table.get()));
      break;
    case 1:
      table->AddConstraint(BuildTableConstraint(table.get()));
      break;
    default: {
      Skip(1); // "LIKE"
      PTokenRecord schema = nullptr;
      // BuildQualifiedName returns the name token and passes the qualifier back through its
      // reference argument.
      const PTokenRecord name = BuildQualifiedName(schema);
      table->AddCloneName(schema, name);
      break;
    }
    }
  } while (ReadListNext());
  Skip(1); // ")"
  return table.release();
}

// Returns the written size, or aDefault if the option is absent. For BLOCK SIZE 8 the decisions
// read are present, alternative 1 and SIZE present; two words are skipped and Take delivers 8. For
// BLOCKSIZE 8 alternative 0 has no SIZE decision, so none may be read.
int32_t TzvSQLParser::BuildTableOptionSize(int32_t aDefault) {
  TRuleScope scope(*this, zvrTableOptionSize);
  if (!ReadOpt()) return aDefault;
  if (ReadAlt() == 0) {
    Skip(1);
  } else {
    Skip(1);
    if (ReadOpt()) Skip(1); // "SIZE"
  }
  return TokenToInt(Take());
}

// Builds one column for CREATE TABLE or for ALTER TABLE ADD. The parts are read strictly in the
// order of ColumnDefinition: name, type, default, NOT NULL, constraints, reference, description.
// The caller receives ownership through release().
TzvSqlTableElement* TzvSQLParser::BuildColumnDefinition(TzvSqlNode* aParent) {
  TRuleScope scope(*this, zvrColumnDefinition);
  TzvSqlNodeHolder<TzvSqlTableElement> element(new TzvSqlTableElement(aParent));
  TzvSqlTableElement& e = *element;
  e.FCol = new TzvSqlColumn(&e);
  e.FCol->SetColumnNameToken(BuildName());
  TzvSqlDataTypeDesc type;
  BuildDataType(&e, type);
  zvsqlTableGrammar::zvsqlCopyDescriptor(type, e);
  // The shared copy above leaves these two out because a CAST alteration has no use for them, so
  // they are set here by hand.
  e.FIncStart = type.AutoIncStart;
  e.FIncStep = type.AutoIncStep;
  if (ReadOpt()) {
    Skip(1); // "DEFAULT"
    e.FDefaultType = BuildDefaultValue(&e, e.FDefaultValue);
  }
  if (ReadOpt()) {
    Skip(2); // "NOT" "NULL"
    e.FRequired = true;
  }
  while (ReadMore()) { // a name belongs to the constraint it stands before
    const PTokenRecord name = BuildConstraintNameClause();
    switch (ReadAlt()) {
    case 0:
      Skip(2);
      e.FPrimaryKey = true;
      // A primary key column is required even if NOT NULL was not written.
      e.FRequired = true;
      // If the same kind of constraint is repeated, the last name wins, and a last one without a
      // name resets this to null.
      e.FConstraintNamePrimary = name;
      break;
    case 1:
      Skip(1);
      e.FUniqueKey = true;
      e.FConstraintNameUnique = name;
      break;
    default:
      Skip(2); // "CHECK" "("
      // The member is cleared before the old condition is freed and the new one built, so if
      // BuildCondition throws, the column holds null and not a pointer to a freed node.
      if (e.FCheck != nullptr) std::exchange(e.FCheck, nullptr)->Free(); // a later CHECK replaces an earlier one
      e.FCheck = static_cast<TzvSqlCondExp*>(BuildCondition(&e));
      e.FConstraintNameCheck = name;
      Skip(1);
      break;
    }
  }
  if (ReadOpt()) {
    e.FForeignConstraintName = BuildConstraintNameClause();
    Skip(1); // "REFERENCES"
    e.FForeignKey = true;
    e.FForeignKeyTable = BuildName();
    // Without "(" name ")" the referenced column is not assigned here, and just the table name is
    // recorded.
    if (ReadOpt()) {
      Skip(1);
      e.FForeignKeyColumn = new TzvSqlColumn(&e);
      e.FForeignKeyColumn->SetColumnNameToken(BuildName());
      Skip(1);
    }
    // Both actions must be set before the clauses are read, since BuildReferentialActions writes
    // just the events it meets. With ON DELETE CASCADE alone, the delete action becomes raCascade
    // and the update action stays raRestrict.
    e.FUpdateAction = e.FDeleteAction = TzvSqlReferenceAction::raRestrict;
    BuildReferentialActions(e.FUpdateAction, e.FDeleteAction);
  }
  e.FDescription = BuildDescriptionClause();
  return element.release();
}

// Returns the name token, or null for an unnamed constraint. It must be called even where no name
// is expected, because the decision that there is none also has to be consumed.
PTokenRecord TzvSQLParser::BuildConstraintNameClause() {
  TRuleScope scope(*this, zvrConstraintNameClause);
  if (!ReadOpt()) return nullptr;
  Skip(1); // "CONSTRAINT"
  return BuildName();
}

// Overwrites the caller's values just for the events that are written, so the caller has to give
// both a starting value first.
void TzvSQLParser::BuildReferentialActions(TzvSqlReferenceAction& aUpdate, TzvSqlReferenceAction& aDelete) {
  TRuleScope scope(*this, zvrReferentialActions);
  while (ReadMore()) { // a later clause for the same event replaces an earlier one
    Skip(1); // "ON"
    const bool update = ReadAlt() == 0;
    Skip(1);
    (update ? aUpdate : aDelete) = BuildReferentialAction();
  }
}

// Turns the chosen alternative into the action by its position; cActions must keep the order of
// ReferentialAction. CASCADE and RESTRICT are one token long, SET NULL and SET DEFAULT two, which
// is why the skip count depends on the index.
TzvSqlReferenceAction TzvSQLParser::BuildReferentialAction() {
  TRuleScope scope(*this, zvrReferentialAction);
  static constexpr TzvSqlReferenceAction cActions[] = {TzvSqlReferenceAction::raCascade,
                                                       TzvSqlReferenceAction::raRestrict,
                                                       TzvSqlReferenceAction::raSetNull,
                                                       TzvSqlReferenceAction::raSetDefault};
  const int32_t which = ReadAlt();
  Skip(which < 2 ? 1 : 2);
  return cActions[which];
}

// Returns the kind of default and, for dtLiteral alone, a new literal node in aLiteral. For
// CURRENT_TIME the alternative is 4, one word is skipped, and zvcDefaultKinds[2] gives dtTime.
TzvSqlDefaultType TzvSQLParser::BuildDefaultValue(TzvSqlNode* aParent, TzvSqlLiteral*& aLiteral) {
  TRuleScope scope(*this, zvrDefaultValue);
  // Cleared first, so that the caller never sees an old pointer next to a kind that has no
  // literal.
  aLiteral = nullptr;
  const int32_t which = ReadAlt();
  if (which == 1) {
    aLiteral = BuildDefaultLiteral(aParent);
    return TzvSqlDefaultType::dtLiteral;
  }
  Skip(1);
  return which == 0 ? TzvSqlDefaultType::dtNull : zvsqlTableGrammar::zvcDefaultKinds[which - 2];
}

// Builds a PRIMARY KEY, UNIQUE, FOREIGN KEY or CHECK constraint for CREATE TABLE or ALTER TABLE
// ADD. The name stands before the word that tells the kind, so it is read first and stored at the
// end, the same way for all four.
TzvSqlTableConstraint* TzvSQLParser::BuildTableConstraint(TzvSqlNode* aParent) {
  TRuleScope scope(*this, zvrTableConstraint);
  const PTokenRecord name = BuildConstraintNameClause();
  TzvSqlNodeHolder<TzvSqlTableConstraint> constraint(new TzvSqlTableConstraint(aParent));
  TzvSqlTableConstraint* c = constraint.get();
  const auto addColumn = [c](TzvSqlColumn* aColumn) { c->AddColumn(aColumn); };
  switch (ReadAlt()) {
  case 0:
    Skip(2); // "PRIMARY" "KEY"
    c->FPrimaryKey = true;
    BuildColumnList(c, addColumn);
    break;
  case 1:
    Skip(1); // "UNIQUE"
    c->FUnique = true;
    BuildColumnList(c, addColumn);
    break;
  case 2:
    Skip(2); // "FOREIGN" "KEY"
    // RESTRICT is the action for an event that has no ON clause; the clauses are read last and
    // replace it where they are written.
    c->FUpdateAction = c->FDeleteAction = TzvSqlReferenceAction::raRestrict;
    BuildColumnList(c, addColumn);
    Skip(1); // "REFERENCES"
    c->FForeignKeyTable = BuildName();
    // The second list goes to the foreign columns through another callback. If it is absent, no
    // foreign column is added; nothing here compares the lengths of the two lists.
    if (ReadOpt()) BuildColumnList(c, [c](TzvSqlColumn* aColumn) { c->AddForeignColumn(aColumn); });
    BuildReferentialActions(c->FUpdateAction, c->FDeleteAction);
    break;
  default:
    Skip(2); // "CHECK" "("
    c->FCheck = static_cast<TzvSqlCondExp*>(BuildCondition(c));
    Skip(1);
    break;
  }
  c->FName = name;
  return constraint.release();
}

// Reads "(" name { "," name } ")" and gives one new column per name to aAdd, so one method can
// fill both the own columns and the referenced columns of a constraint.
void TzvSQLParser::BuildColumnList(TzvSqlNode* aParent, const std::function<void(TzvSqlColumn*)>& aAdd) {
  TRuleScope scope(*this, zvrColumnList);
  Skip(1); // "("
  ReadListStart();
  do {
    auto* column = new TzvSqlColumn(aParent);
    // The column is handed over before its name is set, so aAdd must not look at the name.
    aAdd(column);
    column->SetColumnNameToken(BuildName());
  } while (ReadListNext());
  Skip(1); // ")"
}

// Builds one alteration. FAlteration tells which kind it is, and with it which other members carry
// data; the switches follow the order of the alternatives in AlterTable.
TzvSqlALTERTABLE* TzvSQLParser::BuildAlterTable(TzvSqlNode* aParent) {
  TRuleScope scope(*this, zvrAlterTable);
  TzvSqlNodeHolder<TzvSqlALTERTABLE> alter(new TzvSqlALTERTABLE(aParent));
  TzvSqlALTERTABLE& a = *alter;
  Skip(1); // "TABLE"
  a.FTableName = BuildQualifiedName(a.FDatabaseName);
  const auto column = [this, &a] {
    a.FCol = new TzvSqlColumn(&a);
    a.FCol->SetColumnNameToken(BuildName());
  };
  const auto accessQualifier = [this, &a] {
    a.AccessQualifier = BuildAccessQualifier() ? TzvSqlAccessQualifier::aqRestrict : TzvSqlAccessQualifier::aqIgnore;
  };
  switch (ReadAlt()) {
  case 0: // ADD
    Skip(1);
    if (ReadAlt() == 0) {
      if (ReadOpt()) Skip(1); // "COLUMN"
      a.FAlteration = TzvSqlAlteration::saAdd;
      a.FElementToAdd = BuildColumnDefinition(&a);
    } else {
      a.FAlteration = TzvSqlAlteration::saAddConstraint;
      a.FConstraintToAdd = BuildTableConstraint(&a);
    }
    break;
  case 1: // ALTER [ COLUMN ] c ...
    Skip(1);
    if (ReadOpt()) Skip(1);
    column();
    // This is the general kind for column changes. The flags and values set below say what
    // changes, and SET DESCRIPTION replaces the kind with one of its own.
    a.FAlteration = TzvSqlAlteration::saAlter;
    switch (ReadAlt()) {
    case 0: // SET DEFAULT
      Skip(2);
      a.FDefaultType = BuildDefaultValue(&a, a.FDefaultValue);
      break;
    case 1: // DROP DEFAULT | DROP CONSTRAINT NOT NULL
      Skip(1);
      if (ReadAlt() == 0) {
        Skip(1);
        a.FDropDefault = true;
      } else {
        Skip(3);
        a.FDropRequired = true;
      }
      break;
    case 2: // ADD CONSTRAINT NOT NULL
      Skip(4);
      a.FAddRequired = true;
      break;
    case 3: // SET DESCRIPTION
      Skip(2);
      a.FAlteration = TzvSqlAlteration::saSetColumnDescription;
      a.FColumnDescription = Take();
      break;
    case 4: { // CAST: no autoinc start or step
      Skip(1);
      BuildOptionalAs();
      TzvSqlDataTypeDesc type;
      // The alteration itself is the parent, so the compare flags copied below have the node that
      // will point to them as parent.
      BuildDataType(&a, type);
      a.FChangeType = true;
      zvsqlTableGrammar::zvsqlCopyDescriptor(type, a);
      accessQualifier();
      if (ReadOpt()) {
        Skip(2);
        a.BestFit = true;
      }
      break;
    }
    default: // RENAME
      Skip(1);
      BuildOptionalTo();
      // The kind stays saAlter here, and FChangeName marks the rename of a column. A table rename
      // stores its name in the same FNewName but has the kind saRenameTable.
      a.FChangeName = true;
      a.FNewName = BuildName();
      accessQualifier();
      break;
    }
    break;
  case 2: // DROP
    Skip(1);
    if (ReadAlt() == 0) {
      // Without the word COLUMN there can be no IF EXISTS, so no decision about it is read and
      // FCheckExists is left as it was.
      if (ReadOpt()) {
        Skip(1); // "COLUMN"
        a.FCheckExists = BuildIfExists();
      }
      a.FAlteration = TzvSqlAlteration::saDrop;
      column();
    } else {
      Skip(1); // "CONSTRAINT"
      a.FAlteration = TzvSqlAlteration::saDropConstraint;
      a.FCheckExists = BuildIfExists();
      a.FConstraintToDrop = BuildName();
    }
    if (ReadOpt()) Skip(1); // "RESTRICT", not stored
    break;
  case 3: // SET
    Skip(1);
    if (ReadAlt() == 0) {
      Skip(1);
      BuildOptionalTo();
      a.FAlteration = TzvSqlAlteration::saSetTableDescription;
      a.FTableDescription = Take();
    } else {
      // A second decision, NEXT or CURRENT, is read here before the skip over that word and
      // "AUTOINC". The new value is a whole expression and not just a number, so it is kept as a
      // node.
      a.FAlteration = ReadAlt() == 0 ? TzvSqlAlteration::saSetNextAutoInc : TzvSqlAlteration::saSetCurrentAutoInc;
      Skip(2);
      BuildOptionalTo();
      a.FAutoIncValue = BuildSimpleExpression(&a);
    }
    break;
  default: // RENAME
    Skip(1);
    BuildOptionalTo();
    a.FAlteration = TzvSqlAlteration::saRenameTable;
    a.FNewName = BuildName();
    accessQualifier();
    break;
  }
  return alter.release();
}

// Returns true for RESTRICT and false for IGNORE; BuildAlterTable turns this into the access
// qualifier of a CAST or rename.
bool TzvSQLParser::BuildAccessQualifier() {
  TRuleScope scope(*this, zvrAccessQualifier);
  const bool restrict = ReadAlt() == 1;
  Skip(1);
  return restrict;
}
