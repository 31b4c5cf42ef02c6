// The CREATE, ALTER and DROP dispatch and the other data-definition statements in the grammar of TzvSQLParser:
// CREATE INDEX, CREATE VIEW, CREATE / ALTER ALIAS, CREATE ASSEMBLY, CREATE FUNCTION and PROCEDURE, CREATE TRIGGER,
// CREATE / ALTER USER, ALTER CURRENT_USER, ALTER SYSTEMPASSWORD and every DROP form.
//
// The source text that routines, triggers and views keep (a stored one is re-parsed from it) is the statement's
// text as written, white space and comments included: a view's runs from CREATE through the token after the query
// (the ";" or the end of the text); a function with a BEGIN ... END body from FUNCTION through that END; every other
// routine and a trigger from their first word through the token after their last. Routines and triggers get
// "CREATE " in front (OR ALTER is never part of it); views keep their own CREATE.
#include "zvsqlBlock.h"
#include "zvsqlCondTree.h"
#include "zvsqlCreateRoutines.h"
#include "zvsqlDataDefinition.h"
#include "zvsqlFieldRef.h"
#include "zvsqlSQLParser.h"
#include "zvsqlSimpleExpr.h"
#include "zvsqlTableDefinition.h"
#include "zvsqlTableExp.h"

namespace zvsqlDDLGrammar {

// routine_characteristics, one alternative per clause.
constexpr int32_t zvcCharacteristicForms = 8;

} // namespace zvsqlDDLGrammar

// ---- Pass 1 -------------------------------------------------------------------------------------------------------

// create_statement: "CREATE" ( [ "OR" "ALTER" ] ( create_function | create_procedure | create_trigger
//   | user_definition ) | create_index | create_table | create_view | create_assembly | create_alias )
bool TzvSQLParser::CreateStatement() {
  // Pass 1 only matches tokens and builds no node. The choices made by its combinators are read
  // back by BuildCreateStatement and the other Build methods through ReadAlt, ReadOpt, ReadMore
  // and the list reads, in the same order and with alternatives numbered from 0 as listed here.
  // Changing the order, number or nesting of the parts of a rule therefore needs the same change
  // in its Build method, or the reads that follow go out of step.
  TRuleScope scope(*this, zvrCreateStatement);
  return SeqIn(Tok(zvtk_CREATE), [this] {
    // Only the first alternative has a place for OR ALTER. CREATE OR ALTER TABLE thus matches none
    // of the six: the first finds no function, procedure, trigger or user after ALTER, and the
    // others cannot start with OR. A plain CREATE FUNCTION uses the same first alternative with
    // the option left out.
    return Alt(
        [this] {
          return SeqIn([this] { return Opt([this] { return SeqIn(Tok(zvtk_OR), Tok(zvtk_ALTER)); }); },
                       [this] {
                         return Alt(Rule(&TzvSQLParser::CreateFunction), Rule(&TzvSQLParser::CreateProcedure),
                                    Rule(&TzvSQLParser::CreateTrigger), Rule(&TzvSQLParser::UserDefinition));
                       });
        },
        Rule(&TzvSQLParser::CreateIndex), Rule(&TzvSQLParser::CreateTable), Rule(&TzvSQLParser::CreateView),
        Rule(&TzvSQLParser::CreateAssembly), Rule(&TzvSQLParser::CreateAlias));
  });
}

// alter_statement: "ALTER" ( alter_table | alter_alias | alter_system_password | user_definition
//   | alter_current_user )
bool TzvSQLParser::AlterStatement() {
  TRuleScope scope(*this, zvrAlterStatement);
  return SeqIn(Tok(zvtk_ALTER), [this] {
    // UserDefinition is the same rule that CREATE uses and does not record which verb came before
    // it, so BuildAlterStatement corrects the flags of that node afterwards.
    return Alt(Rule(&TzvSQLParser::AlterTable), Rule(&TzvSQLParser::AlterAlias),
               Rule(&TzvSQLParser::AlterSystemPassword), Rule(&TzvSQLParser::UserDefinition),
               Rule(&TzvSQLParser::AlterCurrentUser));
  });
}

// drop_statement: "DROP" ( "TABLE" if_exists qualified_name [ "RESTRICT" ]
//   | "INDEX" if_exists name "." name name_suffix | drop_routine | "TRIGGER" if_exists qualified_name
//   | "VIEW" if_exists qualified_name [ "RESTRICT" ] | "ASSEMBLY" if_exists name | "ALIAS" if_exists name
//   | "USER" if_exists name )
bool TzvSQLParser::DropStatement() {
  TRuleScope scope(*this, zvrDropStatement);
  // The shape shared by six of the eight forms: object word, if_exists, name. With aRestrict false
  // the last step succeeds without calling Opt, so no option is recorded for it; that is why
  // BuildDropStatement calls ReadOpt for TABLE and VIEW only.
  const auto named = [this](int32_t aWord, bool aQualified, bool aRestrict) {
    return SeqIn(Tok(aWord), Rule(&TzvSQLParser::IfExists),
                 aQualified ? Rule(&TzvSQLParser::QualifiedName) : Rule(&TzvSQLParser::Name),
                 [this, aRestrict] { return !aRestrict || Opt(Tok(zvtk_RESTRICT)); });
  };
  return SeqIn(Tok(zvtk_DROP), [&] {
    // The position in this list is the number BuildDropStatement switches on: TABLE 0, INDEX 1,
    // routine 2, TRIGGER 3, VIEW 4, ASSEMBLY 5, ALIAS 6, USER 7. A new form is best added at the
    // end, since one in the middle renumbers the rest.
    return Alt([&] { return named(zvtk_TABLE, true, true); },
               [this] {
                 return SeqIn(Tok(zvtk_INDEX), Rule(&TzvSQLParser::IfExists), Rule(&TzvSQLParser::Name), Tok(zvtkDot),
                              Rule(&TzvSQLParser::Name), Rule(&TzvSQLParser::NameSuffix));
               },
               Rule(&TzvSQLParser::DropRoutine), [&] { return named(zvtk_TRIGGER, true, false); },
               [&] { return named(zvtk_VIEW, true, true); }, [&] { return named(zvtk_ASSEMBLY, false, false); },
               [&] { return named(zvtk_ALIAS, false, false); }, [&] { return named(zvtk_USER, false, false); });
  });
}

// drop_routine: ( "ROUTINE" | "PROCEDURE" | "FUNCTION" ) if_exists qualified_name [ "RESTRICT" ] [ "NORESTRICT" ]
bool TzvSQLParser::DropRoutine() {
  TRuleScope scope(*this, zvrDropRoutine);
  // The order of these three words indexes cTypes in BuildDropRoutine. RESTRICT and NORESTRICT are
  // two separate options, so either, both or neither may be written, but RESTRICT must come first.
  return SeqIn([this] { return AltTok({zvtk_ROUTINE, zvtk_PROCEDURE, zvtk_FUNCTION}); },
               Rule(&TzvSQLParser::IfExists), Rule(&TzvSQLParser::QualifiedName),
               [this] { return Opt(Tok(zvtk_RESTRICT)); }, [this] { return Opt(Tok(zvtk_NORESTRICT)); });
}

// create_index: [ "UNIQUE" | "PRIMARY" ] "INDEX" name [ "ENGINE" string ] "ON" qualified_name
//   "(" index_element { "," index_element } ")"
bool TzvSQLParser::CreateIndex() {
  TRuleScope scope(*this, zvrCreateIndex);
  // Opt, AltTok and List match as soon as they are called, so they are wrapped in lambdas for
  // SeqIn to call in turn. Called directly in the argument list they would consume tokens before
  // SeqIn starts, and in an order C++ does not fix. Tok and Rule need no wrapper because they only
  // return something to call.
  return SeqIn([this] { return Opt([this] { return AltTok({zvtk_UNIQUE, zvtk_PRIMARY}); }); }, Tok(zvtk_INDEX),
               Rule(&TzvSQLParser::Name),
               [this] { return Opt([this] { return SeqIn(Tok(zvtk_ENGINE), Tok(zvtkStringLiteral)); }); },
               Tok(zvtk_ON), Rule(&TzvSQLParser::QualifiedName), Tok(zvtkLParen),
               [this] { return List(Rule(&TzvSQLParser::IndexElement), zvtkComma); }, Tok(zvtkRParen));
}

// index_element: name sort_options
bool TzvSQLParser::IndexElement() {
  TRuleScope scope(*this, zvrIndexElement);
  return SeqIn(Rule(&TzvSQLParser::Name), Rule(&TzvSQLParser::SortOptions));
}

// create_view: "VIEW" qualified_name optional_column_list description_clause "AS" query_expression
bool TzvSQLParser::CreateView() {
  TRuleScope scope(*this, zvrCreateView);
  return SeqIn(Tok(zvtk_VIEW), Rule(&TzvSQLParser::QualifiedName), Rule(&TzvSQLParser::OptionalColumnList),
               Rule(&TzvSQLParser::DescriptionClause), Tok(zvtk_AS), Rule(&TzvSQLParser::QueryExpressionRule));
}

// create_alias: "ALIAS" name "FROM" alias_path
bool TzvSQLParser::CreateAlias() {
  TRuleScope scope(*this, zvrCreateAlias);
  return SeqIn(Tok(zvtk_ALIAS), Rule(&TzvSQLParser::Name), Tok(zvtk_FROM), Rule(&TzvSQLParser::AliasPath));
}

// alter_alias: "ALIAS" name "SET" ( "PATH" "TO" alias_path | "NAME" "TO" name )
bool TzvSQLParser::AlterAlias() {
  TRuleScope scope(*this, zvrAlterAlias);
  return SeqIn(Tok(zvtk_ALIAS), Rule(&TzvSQLParser::Name), Tok(zvtk_SET), [this] {
    // PATH is alternative 0 and NAME is 1, which BuildAlterAlias relies on when it tests for 1 to
    // pick the rename.
    return Alt([this] { return SeqIn(Tok(zvtk_PATH), Tok(zvtk_TO), Rule(&TzvSQLParser::AliasPath)); },
               [this] { return SeqIn(Tok(zvtk_NAME), Tok(zvtk_TO), Rule(&TzvSQLParser::Name)); });
  });
}

// alias_path: string [ "ENFORCE" ] | "MEMORY"
bool TzvSQLParser::AliasPath() {
  TRuleScope scope(*this, zvrAliasPath);
  // ENFORCE belongs to the string form only, so MEMORY ENFORCE does not match. CREATE and ALTER
  // ALIAS share this rule; MEMORY is therefore also accepted syntactically after SET PATH TO, and
  // BuildAlterAlias marks that case in the node.
  return Alt([this] { return SeqIn(Tok(zvtkStringLiteral), [this] { return Opt(Tok(zvtk_ENFORCE)); }); },
             Tok(zvtk_MEMORY));
}

// create_assembly: [ "SCRIPT" | "NET" ] "ASSEMBLY" name [ "AUTHORIZATION" name ] "FROM" string
bool TzvSQLParser::CreateAssembly() {
  TRuleScope scope(*this, zvrCreateAssembly);
  return SeqIn([this] { return Opt([this] { return AltTok({zvtk_SCRIPT, zvtk_NET}); }); }, Tok(zvtk_ASSEMBLY),
               Rule(&TzvSQLParser::Name),
               [this] { return Opt([this] { return SeqIn(Tok(zvtk_AUTHORIZATION), Rule(&TzvSQLParser::Name)); }); },
               Tok(zvtk_FROM), Tok(zvtkStringLiteral));
}

// create_function: "FUNCTION" qualified_name "(" [ function_parameter { "," function_parameter } ] ")"
//   "RETURNS" ( data_type | "TABLE" ) routine_characteristics description_clause optional_as
//   ( compound_statement | "RETURN" ( function_query | condition ) | "EXTERNAL" external_name )
bool TzvSQLParser::CreateFunction() {
  TRuleScope scope(*this, zvrCreateFunction);
  return SeqIn(
      Tok(zvtk_FUNCTION), Rule(&TzvSQLParser::QualifiedName), Tok(zvtkLParen),
      [this] { return OptList(Rule(&TzvSQLParser::FunctionParameter), zvtkComma); }, Tok(zvtkRParen),
      Tok(zvtk_RETURNS), [this] { return Alt(Rule(&TzvSQLParser::DataType), Tok(zvtk_TABLE)); },
      Rule(&TzvSQLParser::RoutineCharacteristics), Rule(&TzvSQLParser::DescriptionClause),
      Rule(&TzvSQLParser::OptionalAs), [this] {
        // Three kinds of body, read back in BuildCreateFunction as 0, 1 and 2. The kind also
        // decides where the stored source text ends, since a BEGIN ... END body is the only one
        // cut at its own last token.
        return Alt(Rule(&TzvSQLParser::CompoundStatement),
                   [this] {
                     return SeqIn(Tok(zvtk_RETURN), [this] {
                       // The query is listed before the condition, so RETURN (SELECT ...) is tried
                       // as a query first, brackets included. What matches as a query ends up in
                       // FSelect, the rest in FValueExp.
                       return Alt(Rule(&TzvSQLParser::FunctionQuery), [this] { return Condition(); });
                     });
                   },
                   [this] { return SeqIn(Tok(zvtk_EXTERNAL), Rule(&TzvSQLParser::ExternalName)); });
      });
}

// function_parameter: name optional_as data_type
bool TzvSQLParser::FunctionParameter() {
  TRuleScope scope(*this, zvrFunctionParameter);
  // There is no mode word here, unlike in procedure_parameter; BuildCreateFunction passes pmIn for
  // every parameter.
  return SeqIn(Rule(&TzvSQLParser::Name), Rule(&TzvSQLParser::OptionalAs), Rule(&TzvSQLParser::DataType));
}

// function_query: "(" function_query ")" | select_query
bool TzvSQLParser::FunctionQuery() {
  TRuleScope scope(*this, zvrFunctionQuery);
  // Each pair of brackets is one more level of this rule. RETURN ((SELECT ...)) chooses
  // alternative 0 twice and then 1, and the query lambda in BuildCreateFunction goes down and back
  // up through the same levels.
  return Alt([this] { return SeqIn(Tok(zvtkLParen), Rule(&TzvSQLParser::FunctionQuery), Tok(zvtkRParen)); },
             Rule(&TzvSQLParser::SelectQuery));
}

// external_name: [ "NAME" name [ "." name [ "." name ] ] ]
bool TzvSQLParser::ExternalName() {
  TRuleScope scope(*this, zvrExternalName);
  // Matches one optional "." name and then runs aRest inside the same option. Nesting it twice
  // makes the third name possible only when the second is there: a, a.b and a.b.c match, and the
  // innermost aRest just returns true to end the chain.
  const auto part = [this](auto aRest) {
    return Opt([this, aRest] { return SeqIn(Tok(zvtkDot), Rule(&TzvSQLParser::Name), aRest); });
  };
  return Opt([this, part] {
    return SeqIn(Tok(zvtk_NAME), Rule(&TzvSQLParser::Name),
                 [part] { return part([part] { return part([] { return true; }); }); });
  });
}

// create_procedure: "PROCEDURE" qualified_name "(" [ procedure_parameter { "," procedure_parameter } ] ")"
//   routine_characteristics description_clause optional_as ( routine_body | "EXTERNAL" external_name )
bool TzvSQLParser::CreateProcedure() {
  TRuleScope scope(*this, zvrCreateProcedure);
  return SeqIn(Tok(zvtk_PROCEDURE), Rule(&TzvSQLParser::QualifiedName), Tok(zvtkLParen),
               [this] { return OptList(Rule(&TzvSQLParser::ProcedureParameter), zvtkComma); }, Tok(zvtkRParen),
               Rule(&TzvSQLParser::RoutineCharacteristics), Rule(&TzvSQLParser::DescriptionClause),
               Rule(&TzvSQLParser::OptionalAs), [this] {
                 return Alt(Rule(&TzvSQLParser::RoutineBody),
                            [this] { return SeqIn(Tok(zvtk_EXTERNAL), Rule(&TzvSQLParser::ExternalName)); });
               });
}

// procedure_parameter: [ "IN" | "OUT" | "INOUT" ] name data_type
bool TzvSQLParser::ProcedureParameter() {
  TRuleScope scope(*this, zvrProcedureParameter);
  // IN, OUT and INOUT give 0, 1 and 2, the indexes into cModes in BuildCreateProcedure. Leaving
  // the word out means pmIn there.
  return SeqIn([this] { return Opt([this] { return AltTok({zvtk_IN, zvtk_OUT, zvtk_INOUT}); }); },
               Rule(&TzvSQLParser::Name), Rule(&TzvSQLParser::DataType));
}

// routine_characteristics: { "LANGUAGE" ( "SQL" | "CLR" ) | optional_not "DETERMINISTIC" | "NO" "SQL"
//   | "CONTAINS" "SQL" | "READS" "SQL" "DATA" | "MODIFIES" "SQL" "DATA" | "RETURNS" "NULL" "ON" "NULL" "INPUT"
//   | "CALLED" "ON" "NULL" "INPUT" }
bool TzvSQLParser::RoutineCharacteristics() {
  TRuleScope scope(*this, zvrRoutineCharacteristics);
  // Zero or more clauses in any order, repeats included; no clash is refused here, because the
  // builder lets the later clause win.
  return Rep([this] {
    // The form number k is shared by four places that must agree: this switch,
    // zvcCharacteristicForms (cases 0 to 6 plus default make 8), the cWords table in
    // BuildRoutineCharacteristics, and the switch in zvsqlApplyCharacteristic.
    return AltIndexed(zvsqlDDLGrammar::zvcCharacteristicForms, [this](int32_t k) {
      switch (k) {
      case 0:
        return SeqIn(Tok(zvtk_LANGUAGE), [this] { return AltTok({zvtk_SQL, zvtk_CLR}); });
      case 1:
        // OptionalNot also matches when NOT is absent, so this form covers both DETERMINISTIC and
        // NOT DETERMINISTIC; it still fails, and leaves the choice to the next forms, if
        // DETERMINISTIC does not follow.
        return SeqIn(Rule(&TzvSQLParser::OptionalNot), Tok(zvtk_DETERMINISTIC));
      case 2:
        return SeqIn(Tok(zvtk_NO), Tok(zvtk_SQL));
      case 3:
        return SeqIn(Tok(zvtk_CONTAINS), Tok(zvtk_SQL));
      case 4:
        return SeqIn(Tok(zvtk_READS), Tok(zvtk_SQL), Tok(zvtk_DATA));
      case 5:
        return SeqIn(Tok(zvtk_MODIFIES), Tok(zvtk_SQL), Tok(zvtk_DATA));
      case 6:
        return SeqIn(Tok(zvtk_RETURNS), Tok(zvtk_NULL), Tok(zvtk_ON), Tok(zvtk_NULL), Tok(zvtk_INPUT));
      default:
        return SeqIn(Tok(zvtk_CALLED), Tok(zvtk_ON), Tok(zvtk_NULL), Tok(zvtk_INPUT));
      }
    });
  });
}

// create_trigger: "TRIGGER" qualified_name ( "BEFORE" | "AFTER" ) trigger_event { "," trigger_event } "ON" name
//   [ "REFERENCING" transition_alias { transition_alias } ] description_clause optional_as
//   [ "FOR" "EACH" "ROW" ] [ "WHEN" "(" condition ")" ] routine_body
bool TzvSQLParser::CreateTrigger() {
  TRuleScope scope(*this, zvrCreateTrigger);
  // The trigger's own name may carry a database, but the table after ON is a single name. The
  // optional parts have to stand in this fixed order: REFERENCING, description, AS, FOR EACH ROW,
  // WHEN, and then the body.
  return SeqIn(
      Tok(zvtk_TRIGGER), Rule(&TzvSQLParser::QualifiedName), [this] { return AltTok({zvtk_BEFORE, zvtk_AFTER}); },
      [this] { return List(Rule(&TzvSQLParser::TriggerEvent), zvtkComma); }, Tok(zvtk_ON), Rule(&TzvSQLParser::Name),
      [this] {
        return Opt([this] {
          // Rep1 demands at least one alias once REFERENCING is written; the aliases follow each
          // other without commas.
          return SeqIn(Tok(zvtk_REFERENCING), [this] { return Rep1(Rule(&TzvSQLParser::TransitionAlias)); });
        });
      },
      Rule(&TzvSQLParser::DescriptionClause), Rule(&TzvSQLParser::OptionalAs),
      [this] { return Opt([this] { return SeqIn(Tok(zvtk_FOR), Tok(zvtk_EACH), Tok(zvtk_ROW)); }); },
      [this] {
        return Opt([this] {
          return SeqIn(Tok(zvtk_WHEN), Tok(zvtkLParen), [this] { return Condition(); }, Tok(zvtkRParen));
        });
      },
      Rule(&TzvSQLParser::RoutineBody));
}

// trigger_event: "INSERT" | "UPDATE" [ "OF" column_name_list ] | "DELETE"
bool TzvSQLParser::TriggerEvent() {
  TRuleScope scope(*this, zvrTriggerEvent);
  return Alt(Tok(zvtk_INSERT),
             [this] {
               // The column list is an option inside the UPDATE alternative, so INSERT OF or
               // DELETE OF cannot match, and the builder reads that option only after choosing
               // UPDATE.
               return SeqIn(Tok(zvtk_UPDATE), [this] {
                 return Opt([this] { return SeqIn(Tok(zvtk_OF), Rule(&TzvSQLParser::ColumnNameList)); });
               });
             },
             Tok(zvtk_DELETE));
}

// transition_alias: ( "OLD" | "NEW" ) [ "ROW" ] optional_as name
bool TzvSQLParser::TransitionAlias() {
  TRuleScope scope(*this, zvrTransitionAlias);
  return SeqIn([this] { return AltTok({zvtk_OLD, zvtk_NEW}); }, [this] { return Opt(Tok(zvtk_ROW)); },
               Rule(&TzvSQLParser::OptionalAs), Rule(&TzvSQLParser::Name));
}

// user_definition: "USER" [ "IF" optional_not "EXISTS" ] name "(" user_operation { "," user_operation } ")"
bool TzvSQLParser::UserDefinition() {
  TRuleScope scope(*this, zvrUserDefinition);
  return SeqIn(
      Tok(zvtk_USER),
      [this] {
        // One optional IF with an optional NOT inside it covers both IF EXISTS and IF NOT EXISTS.
        // The same text is accepted after CREATE and after ALTER.
        return Opt([this] { return SeqIn(Tok(zvtk_IF), Rule(&TzvSQLParser::OptionalNot), Tok(zvtk_EXISTS)); });
      },
      Rule(&TzvSQLParser::Name), Tok(zvtkLParen), [this] { return List(Rule(&TzvSQLParser::UserOperation), zvtkComma); },
      Tok(zvtkRParen));
}

// user_operation: "SET" ( "PASSWORD" optional_to simple_expression | "GLOBAL" "ACCESS" optional_to access_rights
//     | "ALIAS" "ACCESS" [ "FOR" ] name optional_to access_rights
//     | "TABLE" "ACCESS" [ "FOR" ] qualified_name optional_to access_rights )
//   | "ADD" "TABLE" "PASSWORD" simple_expression password_scope
//   | "DROP" ( "TABLE" "PASSWORD" [ simple_expression ] password_scope | "ALIAS" "ACCESS" [ "FOR" ] name
//     | "TABLE" "ACCESS" [ "FOR" ] qualified_name | "ALL" ( "TABLE" "PASSWORDS" | "ACCESS" ) )
//   | "ENABLE" | "DISABLE"
bool TzvSQLParser::UserOperation() {
  TRuleScope scope(*this, zvrUserOperation);
  // A step used in four alternatives below; it records an option each time, which the forWord
  // lambda in BuildUserOperation reads back at the same places.
  const auto forWord = [this] { return Opt(Tok(zvtk_FOR)); };
  const auto set = [this, forWord] {
    return SeqIn(Tok(zvtk_SET), [&] {
      // Numbered 0 to 3 for the inner switch of BuildUserOperation: password, global access, alias
      // access, table access. Each one needs two or more tokens or parts, so the word after SET
      // alone settles which one applies.
      return Alt(
          [this] {
            return SeqIn(Tok(zvtk_PASSWORD), Rule(&TzvSQLParser::OptionalTo), Rule(&TzvSQLParser::SimpleExpression));
          },
          [this] {
            return SeqIn(Tok(zvtk_GLOBAL), Tok(zvtk_ACCESS), Rule(&TzvSQLParser::OptionalTo),
                         Rule(&TzvSQLParser::AccessRights));
          },
          [&] {
            return SeqIn(Tok(zvtk_ALIAS), Tok(zvtk_ACCESS), forWord, Rule(&TzvSQLParser::Name),
                         Rule(&TzvSQLParser::OptionalTo), Rule(&TzvSQLParser::AccessRights));
          },
          [&] {
            return SeqIn(Tok(zvtk_TABLE), Tok(zvtk_ACCESS), forWord, Rule(&TzvSQLParser::QualifiedName),
                         Rule(&TzvSQLParser::OptionalTo), Rule(&TzvSQLParser::AccessRights));
          });
    });
  };
  const auto add = [this] {
    return SeqIn(Tok(zvtk_ADD), Tok(zvtk_TABLE), Tok(zvtk_PASSWORD), Rule(&TzvSQLParser::SimpleExpression),
                 Rule(&TzvSQLParser::PasswordScope));
  };
  const auto drop = [this, forWord] {
    return SeqIn(Tok(zvtk_DROP), [&] {
      // Both the first and the third alternative start with TABLE; the next word, PASSWORD or
      // ACCESS, separates them. A failure on the second word makes Alt go on to the next
      // alternative.
      return Alt(
          [this] {
            return SeqIn(Tok(zvtk_TABLE), Tok(zvtk_PASSWORD),
                         [this] { return Opt(Rule(&TzvSQLParser::SimpleExpression)); },
                         Rule(&TzvSQLParser::PasswordScope));
          },
          [&] { return SeqIn(Tok(zvtk_ALIAS), Tok(zvtk_ACCESS), forWord, Rule(&TzvSQLParser::Name)); },
          [&] { return SeqIn(Tok(zvtk_TABLE), Tok(zvtk_ACCESS), forWord, Rule(&TzvSQLParser::QualifiedName)); },
          [this] {
            return SeqIn(Tok(zvtk_ALL), [this] {
              return Alt([this] { return SeqIn(Tok(zvtk_TABLE), Tok(zvtk_PASSWORDS)); }, Tok(zvtk_ACCESS));
            });
          });
    });
  };
  // The order set, add, drop, ENABLE, DISABLE gives the numbers 0 to 4 of the outer switch in
  // BuildUserOperation.
  return Alt(set, add, drop, Tok(zvtk_ENABLE), Tok(zvtk_DISABLE));
}

// access_rights: "NONE" | "(" [ access_right { "," access_right } ] ")"; access_right: "READ" | "WRITE" | "ADMIN"
bool TzvSQLParser::AccessRights() {
  TRuleScope scope(*this, zvrAccessRights);
  // OptList lets the brackets be empty, so "()" is valid as well as NONE; BuildAccessRights
  // returns the same empty set for both.
  return Alt(Tok(zvtk_NONE), [this] {
    return SeqIn(Tok(zvtkLParen),
                 [this] { return OptList([this] { return AltTok({zvtk_READ, zvtk_WRITE, zvtk_ADMIN}); }, zvtkComma); },
                 Tok(zvtkRParen));
  });
}

// password_scope: [ [ "FOR" ] name_or_star "." name_or_star ]; name_or_star: "*" | name
bool TzvSQLParser::PasswordScope() {
  TRuleScope scope(*this, zvrPasswordScope);
  const auto nameOrStar = [this] { return Alt(Tok(zvtkStar), Rule(&TzvSQLParser::Name)); };
  // FOR is an option inside the option for the whole scope, so the builder makes two ReadOpt calls
  // when a scope is present and only one when it is not. Once a scope begins, both halves and the
  // dot are required: "*.*" is complete, "*" alone is not.
  return Opt([this, nameOrStar] {
    return SeqIn([this] { return Opt(Tok(zvtk_FOR)); }, nameOrStar, Tok(zvtkDot), nameOrStar);
  });
}

// alter_current_user: "CURRENT_USER" [ "SET" ] "PASSWORD" optional_to simple_expression
bool TzvSQLParser::AlterCurrentUser() {
  TRuleScope scope(*this, zvrAlterCurrentUser);
  return SeqIn(Tok(zvtk_CURRENT_USER), [this] { return Opt(Tok(zvtk_SET)); }, Tok(zvtk_PASSWORD),
               Rule(&TzvSQLParser::OptionalTo), Rule(&TzvSQLParser::SimpleExpression));
}

// alter_system_password: "SYSTEMPASSWORD" "TO" string [ "ENCRYPTION" [ "ENGINE" ] string ]
bool TzvSQLParser::AlterSystemPassword() {
  TRuleScope scope(*this, zvrAlterSystemPassword);
  return SeqIn(Tok(zvtk_SYSTEMPASSWORD), Tok(zvtk_TO), Tok(zvtkStringLiteral), [this] {
    // ENGINE is a filler word in an option of its own: ENCRYPTION 'x' and ENCRYPTION ENGINE 'x'
    // mean the same and give the same node.
    return Opt([this] {
      return SeqIn(Tok(zvtk_ENCRYPTION), [this] { return Opt(Tok(zvtk_ENGINE)); }, Tok(zvtkStringLiteral));
    });
  });
}

// ---- Pass 2 -------------------------------------------------------------------------------------------------------

TzvSqlRootNode* TzvSQLParser::BuildCreateStatement(TzvSqlNode* aParent) {
  TRuleScope scope(*this, zvrCreateStatement);
  // Saved before CREATE is skipped, because a view's source text starts at that word. The routine
  // and trigger builders note their own start later, after CREATE and a possible OR ALTER.
  const int32_t createToken = TokenPtr;
  Skip(1); // "CREATE"
  bool orAlter = false;
  TzvSqlRootNode* node = nullptr;
  // The cases follow the alternatives in CreateStatement. Case 0 has a further option and a
  // further choice inside it, and both must be read in that order before a builder is called.
  switch (ReadAlt()) {
  case 0:
    if (ReadOpt()) {
      Skip(2); // "OR" "ALTER": never part of the source text
      orAlter = true;
    }
    switch (ReadAlt()) {
    case 0:
      node = BuildCreateFunction(aParent);
      break;
    case 1:
      node = BuildCreateProcedure(aParent);
      break;
    case 2:
      node = BuildCreateTrigger(aParent);
      break;
    default:
      node = BuildUserDefinition(aParent);
      break;
    }
    break;
  case 1:
    node = BuildCreateIndex(aParent);
    break;
  case 2:
    node = BuildCreateTable(aParent);
    break;
  case 3:
    node = BuildCreateView(aParent, createToken);
    break;
  case 4:
    node = BuildCreateAssembly(aParent);
    break;
  default:
    node = BuildCreateAlias(aParent);
    break;
  }
  // The flags are set here for every form, after the builder returns. Plain CREATE gives IsCreate
  // true and IsAlter false, CREATE OR ALTER gives both true, and BuildAlterStatement gives a user
  // IsCreate false and IsAlter true.
  node->IsCreate = true;
  node->IsAlter = orAlter;
  return node;
}

TzvSqlRootNode* TzvSQLParser::BuildAlterStatement(TzvSqlNode* aParent) {
  TRuleScope scope(*this, zvrAlterStatement);
  Skip(1); // "ALTER"
  switch (ReadAlt()) {
  case 0:
    return BuildAlterTable(aParent);
  case 1:
    return BuildAlterAlias(aParent);
  case 2:
    return BuildAlterSystemPassword(aParent);
  case 3: {
    // BuildUserDefinition serves both verbs and returns the concrete type; the verb is only known
    // here, so the two flags are set on the finished node.
    TzvSqlCREATEUSER* user = BuildUserDefinition(aParent);
    user->IsCreate = false;
    user->IsAlter = true;
    return user;
  }
  default:
    return BuildAlterCurrentUser(aParent);
  }
}

TzvSqlRootNode* TzvSQLParser::BuildDropStatement(TzvSqlNode* aParent) {
  TRuleScope scope(*this, zvrDropStatement);
  Skip(1); // "DROP"
  const int32_t which = ReadAlt();
  // A routine's object word is itself a choice that BuildDropRoutine still has to read, so this
  // form must leave before the word is skipped and if_exists is read below.
  if (which == 2) return BuildDropRoutine(aParent);
  Skip(1); // the object word
  const bool checkExists = BuildIfExists();
  switch (which) {
  case 0: {
    // The holder owns the new node until release() hands it to the caller, so an exception thrown
    // while the names are read does not leave it behind.
    TzvSqlNodeHolder<TzvSqlDROPTABLE> drop(new TzvSqlDROPTABLE(aParent));
    drop->FCheckExists = checkExists;
    // The name is returned, and the database part is written to the field passed in. The other
    // qualified names in these builders work the same way.
    drop->FTableName = BuildQualifiedName(drop->FDatabaseName);
    if (ReadOpt()) Skip(1); // "RESTRICT", not stored
    return drop.release();
  }
  case 1: { // t "." i, or d "." t "." i
    TzvSqlNodeHolder<TzvSqlDROPINDEX> drop(new TzvSqlDROPINDEX(aParent));
    drop->FCheckExists = checkExists;
    const PTokenRecord first = BuildName();
    Skip(1);
    const PTokenRecord second = BuildName();
    const PTokenRecord third = BuildNameSuffix();
    // Which name is the table is not known until the optional third part has been read, so all
    // three are kept in locals first. The Skip above passes the dot between the first two;
    // BuildNameSuffix deals with its own.
    if (third == nullptr) {
      drop->FTableName = first;
      drop->FIndexName = second;
    } else {
      drop->FDatabaseName = first;
      drop->FTableName = second;
      drop->FIndexName = third;
    }
    return drop.release();
  }
  case 3: {
    TzvSqlNodeHolder<TzvSqlDROPTRIGGER> drop(new TzvSqlDROPTRIGGER(aParent));
    drop->FCheckExists = checkExists;
    drop->FTriggerName = BuildQualifiedName(drop->FDatabaseName);
    return drop.release();
  }
  case 4: {
    TzvSqlNodeHolder<TzvSqlDROPVIEW> drop(new TzvSqlDROPVIEW(aParent));
    drop->FCheckExists = checkExists;
    drop->FViewName = BuildQualifiedName(drop->FDatabaseName);
    if (ReadOpt()) Skip(1); // "RESTRICT", not stored
    return drop.release();
  }
  case 5: {
    auto* drop = new TzvsqlDROPASSEMBLY(aParent);
    drop->fCheckExists = checkExists;
    drop->fAssemblyName = BuildName();
    return drop;
  }
  case 6: {
    auto* drop = new TzvSqlDROPALIAS(aParent);
    drop->fCheckExists = checkExists;
    drop->FAliasName = BuildName();
    return drop;
  }
  default: {
    auto* drop = new TzvSqlDROPUser(aParent);
    drop->fCheckExists = checkExists;
    drop->FUserName = BuildName();
    return drop;
  }
  }
}

TzvSqlRootNode* TzvSQLParser::BuildDropRoutine(TzvSqlNode* aParent) {
  TRuleScope scope(*this, zvrDropRoutine);
  // Indexed by the alternative in DropRoutine: ROUTINE 0, PROCEDURE 1, FUNCTION 2. ROUTINE leaves
  // the kind open.
  static constexpr TzvSqlRoutineType cTypes[] = {TzvSqlRoutineType::rtAny, TzvSqlRoutineType::rtProcedure,
                                                 TzvSqlRoutineType::rtFunction};
  TzvSqlNodeHolder<TzvSqlDROPROUTINE> drop(new TzvSqlDROPROUTINE(aParent));
  drop->FRoutineType = cTypes[ReadAlt()];
  Skip(1);
  drop->FCheckExists = BuildIfExists();
  drop->FRoutineName = BuildQualifiedName(drop->FDatabaseName);
  // Restrict is the default, so writing RESTRICT changes nothing and its token only has to be
  // passed. The result is false only if NORESTRICT appears, even after RESTRICT: "RESTRICT
  // NORESTRICT" ends with false.
  drop->FRestrict = true;
  if (ReadOpt()) Skip(1); // "RESTRICT"
  if (ReadOpt()) {        // "NORESTRICT" comes last and wins
    Skip(1);
    drop->FRestrict = false;
  }
  return drop.release();
}

TzvSqlRootNode* TzvSQLParser::BuildCreateIndex(TzvSqlNode* aParent) {
  TRuleScope scope(*this, zvrCreateIndex);
  TzvSqlNodeHolder<TzvSqlCREATEINDEX> index(new TzvSqlCREATEINDEX(aParent));
  if (ReadOpt()) {
    // ReadAlt gives the recorded choice but does not move past the word itself, so the Skip below
    // is still needed for both UNIQUE and PRIMARY.
    if (ReadAlt() == 0)
      index->FUnique = true;
    else
      index->FPrimary = true;
    Skip(1);
  }
  Skip(1); // "INDEX"
  index->FIndexName = BuildName();
  if (ReadOpt()) {
    Skip(1); // "ENGINE"
    // Take returns the current token and steps past it, so no Skip follows.
    index->FIndexEngine = Take();
  }
  Skip(1); // "ON"
  index->FTableName = BuildQualifiedName(index->FDatabaseName);
  Skip(1); // "("
  // The result can be ignored because the grammar uses List, which needs at least one element, and
  // the do loop relies on that. Lists matched with OptList test the result instead, as the routine
  // parameters do.
  ReadListStart();
  do {
    // An index element has no Build method of its own, so its rule scope is opened here for each
    // turn, matching the one IndexElement opens in pass 1.
    TRuleScope elementScope(*this, zvrIndexElement);
    auto* element = index->AddElement(new TzvSqlIndexElement(index.get()));
    element->FCol = new TzvSqlColumn(element);
    element->FCol->SetColumnNameToken(BuildName());
    // sort_options fills an ORDER BY item; the element takes its values (and a copy of its compare options).
    TzvSqlNodeHolder<TzvSqlOrderItem> item(new TzvSqlOrderItem(element));
    BuildSortOptions(item.get());
    element->FLocaleInt = item->LocaleInt();
    element->FCollationName = item->CollationName();
    // The item lives only until the end of this turn, so its compare options cannot be shared with
    // the element. Clone makes a copy with the element as parent; with no options there is nothing
    // to clone and the field is left as it is.
    if (item->CompareFlags() != nullptr)
      element->FCompareFlags = static_cast<TzvSqlCompareFlags*>(item->CompareFlags()->Clone(element));
    element->FIgnoreCase = item->IgnoreCase();
    element->FDescending = item->Descending();
    element->FNullBehaviour = item->NullBehaviour();
  } while (ReadListNext());
  Skip(1); // ")"
  return index.release();
}

TzvSqlRootNode* TzvSQLParser::BuildCreateView(TzvSqlNode* aParent, int32_t aCreateToken) {
  TRuleScope scope(*this, zvrCreateView);
  TzvSqlNodeHolder<TzvSqlCREATEVIEW> view(new TzvSqlCREATEVIEW(aParent));
  Skip(1); // "VIEW"
  view->FViewName = BuildQualifiedName(view->FDatabaseName);
  view->FColumnList = BuildOptionalColumnList(view.get());
  view->FDescription = BuildDescriptionClause();
  Skip(1); // "AS"
  view->FTableExp = BuildQueryExpressionRule(view.get());
  // Both ends of the range are included. If CREATE is token 0 and the query ends at token 9,
  // TokenPtr is 10 by now and tokens 0 to 10 are taken. The query must therefore be built before
  // this line, as that is what moves TokenPtr to its end.
  view->FSource = SourceExtract(aCreateToken, TokenPtr); // through the token after the query
  return view.release();
}

namespace {

struct TzvsqlAliasPath {
  PTokenRecord Path = nullptr;
  bool Enforce = false;
  bool Memory = false;
};

} // namespace

TzvSqlRootNode* TzvSQLParser::BuildCreateAlias(TzvSqlNode* aParent) {
  TRuleScope scope(*this, zvrCreateAlias);
  auto* alias = new TzvSqlCREATEALIAS(aParent);
  Skip(1); // "ALIAS"
  alias->FAliasName = BuildName();
  Skip(1); // "FROM"
  // alias_path has no Build method because CREATE and ALTER ALIAS store its result in different
  // node types; each opens the rule's scope and reads the choice itself.
  TRuleScope path(*this, zvrAliasPath);
  if (ReadAlt() == 0) {
    alias->FAliasPath = Take();
    if (ReadOpt()) {
      Skip(1);
      alias->FEnforce = true;
    }
  } else {
    Skip(1); // "MEMORY"
    alias->FInMemory = true;
  }
  return alias;
}

TzvSqlRootNode* TzvSQLParser::BuildAlterAlias(TzvSqlNode* aParent) {
  TRuleScope scope(*this, zvrAlterAlias);
  auto* alias = new TzvSqlALTERALIAS(aParent);
  Skip(1); // "ALIAS"
  alias->FAliasName = BuildName();
  Skip(1); // "SET"
  // The rename returns early because it has no alias_path to read. A node therefore carries either
  // a new name or a path setting, not both.
  if (ReadAlt() == 1) {
    Skip(2); // "NAME" "TO"
    alias->FAliasNewName = BuildName();
    return alias;
  }
  Skip(2); // "PATH" "TO"
  TRuleScope path(*this, zvrAliasPath);
  if (ReadAlt() == 0) {
    alias->FAliasPath = Take();
    if (ReadOpt()) {
      Skip(1);
      alias->FEnforce = true;
    }
  } else {
    Skip(1); // "MEMORY": no path; marked so that the execution refuses it
    alias->FPathToMemory = true;
  }
  return alias;
}

TzvSqlRootNode* TzvSQLParser::BuildCreateAssembly(TzvSqlNode* aParent) {
  TRuleScope scope(*this, zvrCreateAssembly);
  auto* assembly = new TzvsqlCREATEASSEMBLY(aParent);
  if (ReadOpt()) {
    // SCRIPT is 0 and NET is 1. Without either word the type keeps the value the node was created
    // with.
    assembly->fAssemblyType = ReadAlt() == 0 ? u"SCRIPT" : u"NET";
    Skip(1);
  }
  Skip(1); // "ASSEMBLY"
  assembly->fAssemblyName = BuildName();
  if (ReadOpt()) {
    Skip(1); // "AUTHORIZATION" name: read, not stored
    BuildName();
  }
  Skip(1); // "FROM"
  assembly->fAssemblyPath = Take();
  return assembly;
}

namespace {

// routine_characteristics into aCharacteristics; a later clause of a kind replaces an earlier one.
void zvsqlApplyCharacteristic(int32_t aForm, bool aFlag, TzvSqlRoutineCharacteristics& aCharacteristics) {
  // The numbers are the forms of RoutineCharacteristics. Forms 2 to 5 write the same SqlAccess
  // field and forms 6 and 7 the same NullBehavior field, which is why a later one replaces an
  // earlier one: NO SQL followed by READS SQL DATA leaves saReadsData. Only forms 0 and 1 use
  // aFlag.
  switch (aForm) {
  case 0:
    aCharacteristics.IsCLR = aFlag;
    break;
  case 1:
    aCharacteristics.IsDeterministic = aFlag;
    break;
  case 2:
    aCharacteristics.SqlAccess = TzvSqlAccessIndicator::saNoSQL;
    break;
  case 3:
    aCharacteristics.SqlAccess = TzvSqlAccessIndicator::saContainsSQL;
    break;
  case 4:
    aCharacteristics.SqlAccess = TzvSqlAccessIndicator::saReadsData;
    break;
  case 5:
    aCharacteristics.SqlAccess = TzvSqlAccessIndicator::saModifiesData;
    break;
  case 6:
    aCharacteristics.NullBehavior = TzvSqlNullBehavior::nbNullOnNull;
    break;
  default:
    aCharacteristics.NullBehavior = TzvSqlNullBehavior::nbCalledWithNulls;
    break;
  }
}

} // namespace

// Writes straight into the caller's structure and touches only the fields whose clauses were
// written, so the others keep the values the routine node started with.
void TzvSQLParser::BuildRoutineCharacteristics(TzvSqlRoutineCharacteristics& aCharacteristics) {
  TRuleScope scope(*this, zvrRoutineCharacteristics);
  while (ReadMore()) {
    const int32_t form = ReadAlt();
    bool flag = true;
    if (form == 0) { // LANGUAGE SQL | CLR
      Skip(1);
      // SQL is 0 and CLR is 1, so the flag means "is CLR"; LANGUAGE SQL after LANGUAGE CLR sets it
      // back to false.
      flag = ReadAlt() == 1;
      Skip(1);
    } else if (form == 1) { // [ NOT ] DETERMINISTIC
      // BuildOptionalNot passes the NOT if there is one and reports it, so only DETERMINISTIC is
      // left to skip.
      flag = !BuildOptionalNot();
      Skip(1);
    } else {
      // Number of fixed words in each form, to be skipped in one step: form 6, RETURNS NULL ON
      // NULL INPUT, has 5 and form 7, CALLED ON NULL INPUT, has 4. Forms 0 and 1 are handled
      // above, so their zeros are not used.
      static constexpr int32_t cWords[] = {0, 0, 2, 2, 3, 3, 5, 4};
      Skip(cWords[form]);
    }
    zvsqlApplyCharacteristic(form, flag, aCharacteristics);
  }
}

// Reads the data type and adds one parameter to the routine. The caller reads the name and mode
// first, because a function may have AS between name and type while a procedure may have a mode
// word before the name. Parameters get no default value from this grammar, hence dtNull and the
// null pointer.
void TzvSQLParser::BuildRoutineParameter(TzvSqlCreateRoutine& aRoutine, PTokenRecord aName, TzvSqlParmMode aMode) {
  TzvSqlDataTypeDesc type;
  BuildDataType(&aRoutine, type);
  // BuildDataType may leave a compare options node in the descriptor. Putting it in a holder frees
  // it when the method ends, since nothing takes it over.
  TzvSqlNodeHolder<TzvSqlCompareFlags> flags(type.CompareFlags); // a parameter keeps no compare options
  aRoutine.AddParam(TokenToStrStripQ(aName), type.FieldType, type.Decimals, type.Size,
                    TokenToStrStripQ(type.CharacterSet), type.Codepage, TokenToStrStripQ(type.CollationName),
                    type.Locale, aMode, TzvSqlDefaultType::dtNull, nullptr);
}

TzvSqlRootNode* TzvSQLParser::BuildCreateFunction(TzvSqlNode* aParent) {
  TRuleScope scope(*this, zvrCreateFunction);
  // Taken before FUNCTION is skipped. CREATE and OR ALTER are already behind, so the text
  // extracted from here needs "CREATE " put in front.
  const int32_t firstToken = TokenPtr;
  TzvSqlNodeHolder<TzvSqlCREATEFUNC> function(new TzvSqlCREATEFUNC(aParent));
  TzvSqlCREATEFUNC& f = *function;
  Skip(1); // "FUNCTION"
  f.SetFuncNameToken(BuildQualifiedName(f.FDatabaseName));
  Skip(1); // "("
  if (ReadListStart()) {
    do {
      TRuleScope parameter(*this, zvrFunctionParameter);
      const PTokenRecord name = BuildName();
      BuildOptionalAs();
      BuildRoutineParameter(f, name, TzvSqlParmMode::pmIn);
    } while (ReadListNext());
  }
  Skip(2); // ")" "RETURNS"
  if (ReadAlt() == 0) {
    // As with a parameter, the compare options of the return type are not kept, and the holder
    // frees them at the end of this block.
    TzvSqlDataTypeDesc type;
    BuildDataType(&f, type);
    TzvSqlNodeHolder<TzvSqlCompareFlags> flags(type.CompareFlags);
    f.SetReturnType(type.FieldType, type.Decimals, type.Size, TokenToStrStripQ(type.CharacterSet), type.Codepage,
                    TokenToStrStripQ(type.CollationName), type.Locale);
  } else {
    Skip(1); // "TABLE"
    f.FIsTableFunction = true;
  }
  BuildRoutineCharacteristics(f.FCharacteristics);
  f.SetDescriptionToken(BuildDescriptionClause());
  BuildOptionalAs();
  switch (ReadAlt()) {
  case 0:
    f.FBlock = BuildCompoundStatement(&f);
    // After the body TokenPtr is already on the token behind END, so one is subtracted: with
    // FUNCTION at token 1 and END at token 40, TokenPtr is 41 and tokens 1 to 40 are taken. The
    // early return keeps the shared extraction at the end of the method, which includes token 41,
    // from replacing this text.
    f.FSource = u"CREATE " + SourceExtract(firstToken, TokenPtr - 1); // through END
    return function.release();
  case 1: {
    Skip(1); // "RETURN"
    if (ReadAlt() == 0) {
      // Calls itself once for each pair of brackets, which a plain lambda held in auto could not
      // do by name, so it is a std::function. For ((SELECT ...)) it reads 0, 0 and 1, skipping "("
      // on the way in and ")" on the way out. The brackets leave no trace in the tree, but they
      // remain in the source text.
      std::function<TzvSqlSELECT*()> query = [&]() -> TzvSqlSELECT* {
        TRuleScope functionQuery(*this, zvrFunctionQuery);
        if (ReadAlt() == 1) return BuildSelectQuery(&f);
        Skip(1);
        TzvSqlSELECT* select = query();
        Skip(1);
        return select;
      };
      f.FSelect = query();
    } else {
      f.FValueExp = static_cast<TzvSqlCondExp*>(BuildCondition(&f));
    }
    break;
  }
  default:
    Skip(1); // "EXTERNAL"
    // An external function gets no block, query or expression here; its external name survives
    // only in the source text below.
    BuildExternalName();
    break;
  }
  f.FSource = u"CREATE " + SourceExtract(firstToken, TokenPtr); // through the token after the statement
  return function.release();
}

void TzvSQLParser::BuildExternalName() {
  TRuleScope scope(*this, zvrExternalName);
  if (!ReadOpt()) return;
  Skip(1); // "NAME"; the parts are read, not stored
  BuildName();
  // The nested options of ExternalName are read as a flat loop. The count is tested before ReadOpt
  // on purpose: for a.b.c both options were taken and there is no third one, so another read would
  // take a choice that belongs to a later rule. For a.b the second ReadOpt returns false and ends
  // the loop.
  for (int32_t part = 0; part < 2 && ReadOpt(); ++part) {
    Skip(1);
    BuildName();
  }
}

TzvSqlRootNode* TzvSQLParser::BuildCreateProcedure(TzvSqlNode* aParent) {
  TRuleScope scope(*this, zvrCreateProcedure);
  const int32_t firstToken = TokenPtr;
  TzvSqlNodeHolder<TzvSqlCREATEPROC> procedure(new TzvSqlCREATEPROC(aParent));
  TzvSqlCREATEPROC& p = *procedure;
  Skip(1); // "PROCEDURE"
  p.FProcName = BuildQualifiedName(p.FDatabaseName);
  Skip(1); // "("
  if (ReadListStart()) {
    do {
      TRuleScope parameter(*this, zvrProcedureParameter);
      TzvSqlParmMode mode = TzvSqlParmMode::pmIn;
      if (ReadOpt()) {
        // Indexed by the alternative in ProcedureParameter; a missing mode word leaves the pmIn
        // set above.
        static constexpr TzvSqlParmMode cModes[] = {TzvSqlParmMode::pmIn, TzvSqlParmMode::pmOut,
                                                    TzvSqlParmMode::pmInOut};
        mode = cModes[ReadAlt()];
        Skip(1);
      }
      const PTokenRecord name = BuildName();
      BuildRoutineParameter(p, name, mode);
    } while (ReadListNext());
  }
  Skip(1); // ")"
  BuildRoutineCharacteristics(p.FCharacteristics);
  p.SetDescriptionToken(BuildDescriptionClause());
  BuildOptionalAs();
  // Alternative 0 is a body, which may be more than a BEGIN ... END block, so unlike a function
  // there is no early return and the text below runs through the token after the body in both
  // cases.
  if (ReadAlt() == 0) {
    p.FBlock = BuildRoutineBody(&p);
  } else {
    Skip(1); // "EXTERNAL"
    BuildExternalName();
  }
  p.FSource = u"CREATE " + SourceExtract(firstToken, TokenPtr);
  return procedure.release();
}

TzvSqlRootNode* TzvSQLParser::BuildCreateTrigger(TzvSqlNode* aParent) {
  TRuleScope scope(*this, zvrCreateTrigger);
  const int32_t firstToken = TokenPtr;
  TzvSqlNodeHolder<TzvSqlCREATETRIGGER> trigger(new TzvSqlCREATETRIGGER(aParent));
  TzvSqlCREATETRIGGER& t = *trigger;
  Skip(1); // "TRIGGER"
  t.FTriggerName = BuildQualifiedName(t.FDatabaseName);
  // The choice is read first and the word BEFORE or AFTER is passed by the Skip on the next line.
  t.FTriggerType = ReadAlt() == 0 ? TzvSqlTriggerType::ttBefore : TzvSqlTriggerType::ttAfter;
  Skip(1);
  ReadListStart();
  do {
    TRuleScope event(*this, zvrTriggerEvent);
    switch (ReadAlt()) {
    case 0:
      Skip(1);
      // The events form a set, so naming INSERT twice has the same effect as naming it once, and
      // the order of the events is not kept.
      t.FTriggerIntercept.Include(TzvSqlTriggerIntercept::tiInsert);
      break;
    case 1:
      Skip(1);
      t.FTriggerIntercept.Include(TzvSqlTriggerIntercept::tiUpdate);
      if (ReadOpt()) { // a later UPDATE OF replaces an earlier list
        Skip(1);
        // The new list is built completely before the old one is freed, and the field is changed
        // last, so it does not point to a freed list while columns are being read.
        TzvSqlNodeList* columns = BuildColumnNameList(&t);
        if (t.FUpdateColumnList != nullptr) t.FUpdateColumnList->Free();
        t.FUpdateColumnList = columns;
      }
      break;
    default:
      Skip(1);
      t.FTriggerIntercept.Include(TzvSqlTriggerIntercept::tiDelete);
      break;
    }
  } while (ReadListNext());
  Skip(1); // "ON"
  t.FTargetTable = BuildName();
  if (ReadOpt()) {
    Skip(1); // "REFERENCING"
    // ReadMore is asked before the first alias too, although the grammar guarantees one. If OLD or
    // NEW is given twice, the last name stays.
    while (ReadMore()) {
      TRuleScope alias(*this, zvrTransitionAlias);
      const bool old = ReadAlt() == 0;
      Skip(1);
      if (ReadOpt()) Skip(1); // "ROW"
      BuildOptionalAs();
      (old ? t.FOldAlias : t.FNewAlias) = BuildName();
    }
  }
  // From here on each optional clause must be asked for in the order of CreateTrigger, whether or
  // not it is present, because an absent clause has a recorded choice as well.
  t.FDescription = BuildDescriptionClause();
  BuildOptionalAs();
  if (ReadOpt()) Skip(3); // "FOR" "EACH" "ROW"
  if (ReadOpt()) {
    Skip(2); // "WHEN" "("
    t.FTriggerCond = static_cast<TzvSqlCondExp*>(BuildCondition(&t));
    Skip(1);
  }
  t.FBlock = BuildRoutineBody(&t);
  t.FSource = u"CREATE " + SourceExtract(firstToken, TokenPtr);
  return trigger.release();
}

TzvSqlCREATEUSER* TzvSQLParser::BuildUserDefinition(TzvSqlNode* aParent) {
  TRuleScope scope(*this, zvrUserDefinition);
  TzvSqlNodeHolder<TzvSqlCREATEUSER> user(new TzvSqlCREATEUSER(aParent));
  Skip(1); // "USER"
  if (ReadOpt()) {
    Skip(1); // "IF"
    // A true result means NOT was written, so IF NOT EXISTS sets FCheckNotExists and IF EXISTS
    // sets FCheckExists. Without IF neither is set here.
    if (BuildOptionalNot())
      user->FCheckNotExists = true;
    else
      user->FCheckExists = true;
    Skip(1); // "EXISTS"
  }
  user->FUserName = BuildName();
  Skip(1); // "("
  ReadListStart();
  do
    BuildUserOperation(user.get());
  while (ReadListNext());
  Skip(1); // ")"
  return user.release();
}

// Adds one operation to the user node for each call; the list keeps them in the order written. The
// numbers in the nested switches are those of the alternatives in UserOperation.
void TzvSQLParser::BuildUserOperation(TzvSqlCREATEUSER* aUser) {
  TRuleScope scope(*this, zvrUserOperation);
  const auto forWord = [this] {
    if (ReadOpt()) Skip(1);
  };
  switch (ReadAlt()) {
  case 0: // SET
    Skip(1);
    switch (ReadAlt()) {
    case 0: {
      Skip(1); // "PASSWORD"
      BuildOptionalTo();
      // The operation is added with an empty password first, because the expression needs it as
      // its parent node. The expression is filled in right after, and the table password
      // operations below do the same.
      TzvSqlUserOp* op = aUser->AddOpSetPassword(nullptr);
      op->FPassword = BuildSimpleExpression(op);
      break;
    }
    case 1:
      Skip(2); // "GLOBAL" "ACCESS"
      BuildOptionalTo();
      aUser->AddOpSetGlobalAccess(BuildAccessRights());
      break;
    case 2: {
      Skip(2); // "ALIAS" "ACCESS"
      forWord();
      // The name goes into a local before the rights are read. Both calls move the token position,
      // and C++ does not fix the order in which arguments are evaluated, so the two must not stand
      // in one argument list; the optional TO lies between them as well.
      const PTokenRecord alias = BuildName();
      BuildOptionalTo();
      aUser->AddOpSetAliasAccess(alias, BuildAccessRights());
      break;
    }
    default: {
      Skip(2); // "TABLE" "ACCESS"
      forWord();
      PTokenRecord alias = nullptr;
      // The call fills alias through its parameter, so it must be finished before alias is passed
      // on. Without a database part, what alias holds is up to BuildQualifiedName, which starts
      // from null here.
      const PTokenRecord table = BuildQualifiedName(alias);
      BuildOptionalTo();
      aUser->AddOpSetTableAccess(alias, table, BuildAccessRights());
      break;
    }
    }
    break;
  case 1: { // ADD TABLE PASSWORD e password_scope
    Skip(3);
    TzvSqlUserOp* op = aUser->AddOpAddTablePassword(nullptr, nullptr, nullptr);
    op->FPassword = BuildSimpleExpression(op);
    // Writes both parts directly into the operation's fields, after the password because the scope
    // follows it in the text.
    BuildPasswordScope(op->FAliasName, op->FTableName);
    break;
  }
  case 2: // DROP
    Skip(1);
    switch (ReadAlt()) {
    case 0: {
      Skip(2); // "TABLE" "PASSWORD"
      TzvSqlUserOp* op = aUser->AddOpDropTablePassword(nullptr, nullptr, nullptr);
      // The password is optional when dropping; without one FPassword stays null, as passed to the
      // Add call above.
      if (ReadOpt()) op->FPassword = BuildSimpleExpression(op);
      BuildPasswordScope(op->FAliasName, op->FTableName);
      break;
    }
    case 1:
      Skip(2); // "ALIAS" "ACCESS"
      forWord();
      aUser->AddOpDropAliasAccess(BuildName());
      break;
    case 2: {
      Skip(2); // "TABLE" "ACCESS"
      forWord();
      PTokenRecord alias = nullptr;
      const PTokenRecord table = BuildQualifiedName(alias);
      aUser->AddOpDropTableAccess(alias, table);
      break;
    }
    default:
      Skip(1); // "ALL"
      if (ReadAlt() == 0) {
        Skip(2);
        aUser->AddOpDropAllTablePasswords();
      } else {
        Skip(1);
        aUser->AddOpDropAllAccess();
      }
      break;
    }
    break;
  case 3:
    Skip(1);
    aUser->AddOpEnable();
    break;
  default:
    Skip(1);
    aUser->AddOpDisable();
    break;
  }
}

TzvSecurityTokens TzvSQLParser::BuildAccessRights() {
  TRuleScope scope(*this, zvrAccessRights);
  TzvSecurityTokens rights;
  // NONE returns the set as it was created, the same result as empty brackets.
  if (ReadAlt() == 0) {
    Skip(1); // "NONE"
    return rights;
  }
  Skip(1); // "("
  if (ReadListStart()) {
    // Indexed by the alternative in AccessRights: READ 0, WRITE 1, ADMIN 2. Include works on a
    // set, so (READ, READ) equals (READ).
    static constexpr TzvSecurityToken cRights[] = {TzvSecurityToken::stRead, TzvSecurityToken::stWrite,
                                                   TzvSecurityToken::stAdmin};
    do {
      rights.Include(cRights[ReadAlt()]);
      Skip(1);
    } while (ReadListNext());
  }
  Skip(1); // ")"
  return rights;
}

void TzvSQLParser::BuildPasswordScope(PTokenRecord& aAlias, PTokenRecord& aTable) {
  TRuleScope scope(*this, zvrPasswordScope);
  // Both parts are cleared first, so a missing scope returns null for both, the same result as
  // "*.*". FOR db.* gives the token db and null, and *.t gives null and the token t.
  aAlias = aTable = nullptr;
  if (!ReadOpt()) return;
  if (ReadOpt()) Skip(1); // "FOR"
  const auto nameOrStar = [this]() -> PTokenRecord {
    // "*" is alternative 0 and a name is 1, following PasswordScope.
    if (ReadAlt() == 1) return BuildName();
    Skip(1); // "*": any
    return nullptr;
  };
  // The two calls are separate statements with the dot skipped between them, since each one moves
  // the token position.
  aAlias = nameOrStar();
  Skip(1); // "."
  aTable = nameOrStar();
}

TzvSqlRootNode* TzvSQLParser::BuildAlterCurrentUser(TzvSqlNode* aParent) {
  TRuleScope scope(*this, zvrAlterCurrentUser);
  // Uses the same node type as CREATE and ALTER USER. FCurrentUser marks that no user name was
  // read, and the statement is stored as a single set-password operation, just like SET PASSWORD
  // inside the brackets of ALTER USER.
  TzvSqlNodeHolder<TzvSqlCREATEUSER> user(new TzvSqlCREATEUSER(aParent));
  user->FCurrentUser = true;
  user->IsAlter = true;
  Skip(1); // "CURRENT_USER"
  if (ReadOpt()) Skip(1); // "SET"
  Skip(1);                // "PASSWORD"
  BuildOptionalTo();
  TzvSqlUserOp* op = user->AddOpSetPassword(nullptr);
  op->FPassword = BuildSimpleExpression(op);
  return user.release();
}

TzvSqlRootNode* TzvSQLParser::BuildAlterSystemPassword(TzvSqlNode* aParent) {
  TRuleScope scope(*this, zvrAlterSystemPassword);
  auto* node = new TzvSqlAlterSystemPassword(aParent);
  Skip(2); // "SYSTEMPASSWORD" "TO"
  node->FSystemPassword = Take();
  if (ReadOpt()) {
    Skip(1); // "ENCRYPTION"
    // Passes the filler word ENGINE when it is there, so that Take gets the string and not the
    // word.
    if (ReadOpt()) Skip(1);
    node->FEncryptionEngine = Take();
  }
  return node;
}
