// The value-expression grammar of TzvSQLParser: expressions, terms, factors, column and function references,
// literals, parameters, aggregates and the special-syntax functions. Alternatives are tried in the order written and
// the first that matches is taken; that order is part of the language (DATE 'x' is a literal because literals come
// before the special functions, DATE( is the function).
//
// Each builder creates its node under the parent it is given, sets the fields the production names and returns the
// node; a location field holds the token consumed before the construct started.
#include "zvsqlAggregate.h"
#include "zvsqlCoalesce.h"
#include "zvsqlCondTree.h"
#include "zvsqlExtract.h"
#include "zvsqlFactors.h"
#include "zvsqlFactorsNested.h"
#include "zvsqlFieldRef.h"
#include "zvsqlSQLParser.h"
#include "zvsqlSubString.h"
#include "zvsqlTextLiterals.h"

// ---- Pass 1 -------------------------------------------------------------------------------------------------------

// simple_expression: term { ( "+" | "-" | "||" ) term }
bool TzvSQLParser::SimpleExpression() {
  // This form of the rule goes through Memo, unlike SimpleExpressionOnce, because several
  // alternatives can try an expression at the same token. A "(" in a factor, for instance, is
  // offered to Condition first and then to QuerySelect.
  TRuleScope scope(*this, zvrSimpleExpression);
  return Memo(zvrSimpleExpression, [this] { return SimpleExpressionBody(); });
}

// ValueItem's entry to the same rule, without the memo. It opens the same rule id as
// SimpleExpression, so pass 2 reads both with BuildSimpleExpression and the two entries must go on
// sharing one body.
bool TzvSQLParser::SimpleExpressionOnce() {
  TRuleScope scope(*this, zvrSimpleExpression);
  return SimpleExpressionBody();
}

// Matches one term, then as many operator and term pairs as follow. Each round of Rep answers one
// ReadMore in BuildSimpleExpression, so a change of shape here needs the same change there.
bool TzvSQLParser::SimpleExpressionBody() {
  if (!Term()) return false;
  return Rep([this] {
    // The place of each operator in this list is the number pass 2 casts to TzvSqlAddOp: "+" gives
    // 0, "-" gives 1 and "||" gives 2. Reordering the tokens without the enum would turn one
    // operator into another.
    return Seq([this] { return AltTok({zvtkPlus, zvtkMinus, zvtkConcat}); }, Rule(&TzvSQLParser::Term));
  });
}

// simple_expression_list: simple_expression { "," simple_expression }
bool TzvSQLParser::SimpleExpressionList() {
  TRuleScope scope(*this, zvrSimpleExpressionList);
  // Needs at least one expression, which is what sets it apart from ArgumentList. COALESCE uses
  // this rule, so COALESCE() does not match.
  return List(Rule(&TzvSQLParser::SimpleExpression), zvtkComma);
}

// argument_list: [ simple_expression { "," simple_expression } ]
bool TzvSQLParser::ArgumentList() {
  TRuleScope scope(*this, zvrArgumentList);
  // OptList lets the list be empty, so a call such as f() matches. BuildColumnOrFunctionReference
  // starts the argument list even then, which keeps f() apart from the plain name f.
  return OptList(Rule(&TzvSQLParser::SimpleExpression), zvtkComma);
}

// term: factor { ( "*" | "/" ) factor }
bool TzvSQLParser::Term() {
  TRuleScope scope(*this, zvrTerm);
  if (!Factor()) return false;
  // "*" is alternative 0, which BuildTerm reads as moMul, and "/" is the other, read as moDiv. As
  // a term is matched whole before SimpleExpressionBody looks for "+" or "-", a + b * c becomes
  // the two terms a and b * c.
  return Rep([this] { return Seq([this] { return AltTok({zvtkStar, zvtkSlash}); }, Rule(&TzvSQLParser::Factor)); });
}

// factor: [ "-" ] factor_primary
// factor_primary: literal | special_function | column_or_function_reference | aggregate_function
//               | "(" ( condition | query_select ) ")" | "?" | named_parameter
bool TzvSQLParser::Factor() {
  TRuleScope scope(*this, zvrFactor);
  // Every caller rewinds a failed factor (see SeqIn).
  return SeqIn([this] { return Opt(Tok(zvtkMinus)); },
             [this] {
               // The position of each alternative is the case number in BuildFactor, from 0 for a
               // literal to 6 for a named parameter. Adding or moving one here means renumbering
               // that switch.
               return Alt(Rule(&TzvSQLParser::Literal), Rule(&TzvSQLParser::SpecialFunction),
                          Rule(&TzvSQLParser::ColumnOrFunctionReference), Rule(&TzvSQLParser::AggregateFunction),
                          [this] {
                            // A parenthesised value such as (a + 1) has no alternative of its own.
                            // It has to match Condition, and pass 2 then builds a TzvSqlFacCond
                            // for it, just as for a true condition.
                            return SeqIn(Tok(zvtkLParen),
                                       [this] {
                                         return Alt(Rule(&TzvSQLParser::Condition),
                                                    Rule(&TzvSQLParser::QuerySelect));
                                       },
                                       Tok(zvtkRParen));
                          },
                          Tok(zvtkQuestion), Rule(&TzvSQLParser::NamedParameter));
             });
}

// named_parameter: ":" name
bool TzvSQLParser::NamedParameter() {
  TRuleScope scope(*this, zvrNamedParameter);
  // The name is matched here but kept by no builder. An interval literal accepts the parameter,
  // while BuildFactor ends in an exception when a whole factor is one.
  return Seq(Tok(zvtkColon), Rule(&TzvSQLParser::Name));
}

// parameter: "?" | named_parameter
bool TzvSQLParser::Parameter() {
  TRuleScope scope(*this, zvrParameter);
  // Used by the interval literal alone in this unit; Factor lists the same two forms itself. Pass
  // 2 has no builder for this rule, as BuildLiteralForm reads its alternative in place.
  return Alt(Tok(zvtkQuestion), Rule(&TzvSQLParser::NamedParameter));
}

// column_or_function_reference: name [ "." ( name name_suffix | "*" ) ] [ "(" argument_list ")" ]
bool TzvSQLParser::ColumnOrFunctionReference() {
  TRuleScope scope(*this, zvrColumnRef);
  // The first name is matched before it is known what it names: a column, a table, a database or a
  // function. BuildColumnOrFunctionReference settles that once it has read how many parts follow.
  if (!Name()) return false;
  return Seq(
      [this] {
        return Opt([this] {
          return Seq(Tok(zvtkDot), [this] {
            // The suffix is a rule of its own that also matches when there is no third name, so
            // t.a and d.t.a both take alternative 0. BuildNameSuffix then gives null for t.a.
            return Alt([this] { return Seq(Rule(&TzvSQLParser::Name), Rule(&TzvSQLParser::NameSuffix)); },
                       Tok(zvtkStar));
          });
        });
      },
      [this] {
        // This optional part is recorded after the one for ".", and pass 2 asks for the two in
        // that order. Swapping them would make the builder take a call's "(" for a qualifier's
        // dot.
        return Opt([this] { return Seq(Tok(zvtkLParen), Rule(&TzvSQLParser::ArgumentList), Tok(zvtkRParen)); });
      });
}

// literal: character_literal | unsigned integer literal | float literal | boolean_literal | date_literal
//        | isodate_literal | time_literal | timestamp_literal | interval_literal | binary_string_literal
//        | guid_literal | unicode_string_literal | "NULL"
namespace {
// The number of TLiteralForm values, one for each case in LiteralForm. A form added to the enum
// but not counted here would not be tried, because the index k stops at 12.
constexpr int32_t zvcLiteralForms = 13;
} // namespace

bool TzvSQLParser::Literal() {
  TRuleScope scope(*this, zvrLiteral);
  // The enum's order is the order in which the forms are tried, and the index of the match is the
  // code BuildLiteral casts back to TLiteralForm. Both passes therefore rely on the enum's values
  // running from 0 without gaps.
  return AltIndexed(zvcLiteralForms, [this](int32_t k) { return LiteralForm(static_cast<TLiteralForm>(k)); });
}

// character_literal: [ "N" ] string { [ "N" ] string }
// boolean_literal: "TRUE" | "FALSE" | "UNKNOWN"
// date_literal: "DATE" string;  isodate_literal: "ISODATE" string;  time_literal: "TIME" string
// timestamp_literal: ( "DATETIME" | "TIMESTAMP" ) string
// interval_literal: "INTERVAL" [ "+" | "-" ] ( parameter | string ) interval_field [ "TO" interval_field ]
// binary_string_literal: "X" string { string } | bracketed binary literal
// guid_literal: "GUID" string
// unicode_string_literal: "U" "&" string { string } [ "UESCAPE" string ]
bool TzvSQLParser::LiteralForm(TLiteralForm aForm) {
  switch (aForm) {
  case TLiteralForm::Character:
    // Each string of the run has its own optional N, so 'ab' N'cd' is one literal of two parts.
    // Pass 2 mirrors this with one ReadMore and one ReadOpt for each part.
    return Rep1([this] { return SeqIn([this] { return Opt(Tok(zvtk_N)); }, Tok(zvtkStringLiteral)); });
  case TLiteralForm::Integer:
    return Expect(zvtkUnsignedIntegerLiteral);
  case TLiteralForm::Float:
    return Expect(zvtkFloatLiteral);
  case TLiteralForm::Boolean:
    return AltTok({zvtk_TRUE, zvtk_FALSE, zvtk_UNKNOWN});
  case TLiteralForm::Date:
    return SeqIn(Tok(zvtk_DATE), Tok(zvtkStringLiteral));
  case TLiteralForm::IsoDate:
    return SeqIn(Tok(zvtk_ISODATE), Tok(zvtkStringLiteral));
  case TLiteralForm::Time:
    return SeqIn(Tok(zvtk_TIME), Tok(zvtkStringLiteral));
  case TLiteralForm::Timestamp:
    // Which of the two words matched is recorded although both give the same node, so
    // BuildLiteralForm has to read that code as well.
    return SeqIn([this] { return AltTok({zvtk_DATETIME, zvtk_TIMESTAMP}); }, Tok(zvtkStringLiteral));
  case TLiteralForm::Interval:
    // The parts after the sign keep their written order, value first and then the fields, and pass
    // 2 reads them in that order. For the sign, "+" is 0 and "-" is 1, and the builder sets
    // FNegated for 1.
    return SeqIn(Tok(zvtk_INTERVAL), [this] { return Opt([this] { return AltTok({zvtkPlus, zvtkMinus}); }); },
               [this] { return Alt(Rule(&TzvSQLParser::Parameter), Tok(zvtkStringLiteral)); },
               Rule(&TzvSQLParser::IntervalField),
               [this] { return Opt([this] { return SeqIn(Tok(zvtk_TO), Rule(&TzvSQLParser::IntervalField)); }); });
  case TLiteralForm::Binary:
    // Alternative 0 is X followed by one or more strings, all joined into one value; alternative 1
    // is a single bracketed token. The builder stores the two through different setters.
    return Alt([this] { return SeqIn(Tok(zvtk_X), [this] { return Rep1(Tok(zvtkStringLiteral)); }); },
               Tok(zvtkBinaryLiteral));
  case TLiteralForm::Guid:
    return SeqIn(Tok(zvtk_GUID), Tok(zvtkStringLiteral));
  case TLiteralForm::Unicode:
    // U and & are two separate tokens, which is why the builder skips two. UESCAPE follows the
    // whole run of strings, so one escape holds for all its parts.
    return SeqIn(Tok(zvtk_U), Tok(zvtkAmpersand), [this] { return Rep1(Tok(zvtkStringLiteral)); },
               [this] { return Opt([this] { return SeqIn(Tok(zvtk_UESCAPE), Tok(zvtkStringLiteral)); }); });
  case TLiteralForm::Null:
    return Expect(zvtk_NULL);
  }
  // Reached for a value outside the enum, as each case above returns. Pass 1 treats that as no
  // match, while BuildLiteralForm throws for it.
  return false;
}

// interval_field: "YEAR" | "MONTH" | "DAY" | "HOUR" | "MINUTE" | "SECOND"
bool TzvSQLParser::IntervalField() {
  TRuleScope scope(*this, zvrIntervalField);
  // The order must follow TzvSqlIntervalDef from iYear on, because BuildIntervalField adds the
  // index to iYear. DAY is at index 2 and so becomes iYear + 2.
  return AltTok({zvtk_YEAR, zvtk_MONTH, zvtk_DAY, zvtk_HOUR, zvtk_MINUTE, zvtk_SECOND});
}

// aggregate_function: "COUNT" "(" ( "*" | [ set_quantifier ] simple_expression ) ")"
//   | ( "MIN" | "MAX" | "SUM" | "AVG" | "MED" | "WINSORIZED_MEAN" | "WINSORIZED_MEAN_TOP" | "WINSORIZED_MEAN_BOTTOM"
//     | "STD" | "LIST" ) "(" [ set_quantifier ] simple_expression ")"
bool TzvSQLParser::AggregateFunction() {
  TRuleScope scope(*this, zvrAggregate);
  // The argument part that COUNT shares with the other aggregates. Both alternatives record it
  // alike, so BuildAggregateFunction can read it in one place after its branches meet.
  const auto argument = [this] {
    return Seq([this] { return Opt(Rule(&TzvSQLParser::SetQuantifier)); }, Rule(&TzvSQLParser::SimpleExpression));
  };
  return Alt(
      [&] {
        // COUNT has an alternative to itself because it alone takes "*". The star is tried before
        // the argument and gets code 0, which tells pass 2 that no argument follows.
        return SeqIn(Tok(zvtk_COUNT), Tok(zvtkLParen), [&] { return Alt(Tok(zvtkStar), argument); },
                   Tok(zvtkRParen));
      },
      [&] {
        return SeqIn(
            [this] {
              // The index of the word picks the entry in the functions table of
              // BuildAggregateFunction, so both lists must keep the same order. AVG, for example,
              // is at index 3 in each.
              return AltTok({zvtk_MIN, zvtk_MAX, zvtk_SUM, zvtk_AVG, zvtk_MED, zvtk_WINSORIZED_MEAN,
                             zvtk_WINSORIZED_MEAN_TOP, zvtk_WINSORIZED_MEAN_BOTTOM, zvtk_STD, zvtk_LIST});
            },
            Tok(zvtkLParen), argument, Tok(zvtkRParen));
      });
}

// set_quantifier: "ALL" | "DISTINCT"
bool TzvSQLParser::SetQuantifier() {
  TRuleScope scope(*this, zvrSetQuantifier);
  // DISTINCT has to stay at index 1, the value BuildSetQuantifier compares with.
  return AltTok({zvtk_ALL, zvtk_DISTINCT});
}

// special_function: "CASE" case_body | "CAST" cast_body
//   | ( "CHARACTER_LENGTH" | "CHAR_LENGTH" ) "(" simple_expression length_units ")"
//   | "OCTET_LENGTH" "(" simple_expression ")" | "COALESCE" "(" simple_expression_list ")"
//   | "EXTRACT" "(" extract_field "FROM" simple_expression ")" | "NULLIF" "(" simple_expression "," simple_expression ")"
//   | "POSITION" "(" simple_expression "IN" simple_expression length_units ")"
//   | "SUBSTRING" "(" simple_expression substring_part ")"
//   | "OVERLAY" "(" simple_expression "PLACING" simple_expression ( "IN" interval_field | substring_part ) ")"
//   | "SYSTEM_ROW#" | "TRIM" "(" [ "LEADING" | "TRAILING" | "BOTH" ] [ simple_expression ] [ "FROM" simple_expression ] ")"
//   | date_function | isodate_function
// cast_body: "(" value_or_null "AS" data_type ")"
bool TzvSQLParser::SpecialFunction() {
  TRuleScope scope(*this, zvrSpecialFunction);
  const auto expr = Rule(&TzvSQLParser::SimpleExpression);
  // The position of each alternative is the case number in BuildSpecialFunction: CASE is 0,
  // SUBSTRING 8, OVERLAY 9, SYSTEM_ROW# 10, and the date functions 12 and 13. The fixed tokens
  // matter as well, since the builder passes over them with counted Skips and not by looking at
  // them.
  return Alt(
      [&] { return SeqIn(Tok(zvtk_CASE), Rule(&TzvSQLParser::CaseBody)); },
      [&] {
        return SeqIn(Tok(zvtk_CAST), Tok(zvtkLParen), Rule(&TzvSQLParser::ValueOrNull), Tok(zvtk_AS),
                   Rule(&TzvSQLParser::DataType), Tok(zvtkRParen));
      },
      [&] {
        return SeqIn([this] { return AltTok({zvtk_CHARACTER_LENGTH, zvtk_CHAR_LENGTH}); }, Tok(zvtkLParen), expr,
                   Rule(&TzvSQLParser::LengthUnits), Tok(zvtkRParen));
      },
      [&] { return SeqIn(Tok(zvtk_OCTET_LENGTH), Tok(zvtkLParen), expr, Tok(zvtkRParen)); },
      [&] {
        return SeqIn(Tok(zvtk_COALESCE), Tok(zvtkLParen), Rule(&TzvSQLParser::SimpleExpressionList), Tok(zvtkRParen));
      },
      [&] {
        return SeqIn(Tok(zvtk_EXTRACT), Tok(zvtkLParen), Rule(&TzvSQLParser::ExtractField), Tok(zvtk_FROM), expr,
                   Tok(zvtkRParen));
      },
      [&] { return SeqIn(Tok(zvtk_NULLIF), Tok(zvtkLParen), expr, Tok(zvtkComma), expr, Tok(zvtkRParen)); },
      [&] {
        // Both operands are simple expressions and not conditions. A condition could take the IN
        // as its own operator, whereas simple_expression has no IN and stops in front of it.
        return SeqIn(Tok(zvtk_POSITION), Tok(zvtkLParen), expr, Tok(zvtk_IN), expr, Rule(&TzvSQLParser::LengthUnits),
                   Tok(zvtkRParen));
      },
      [&] {
        return SeqIn(Tok(zvtk_SUBSTRING), Tok(zvtkLParen), expr, Rule(&TzvSQLParser::SubstringPart), Tok(zvtkRParen));
      },
      [&] {
        // The choice after the second expression is recorded for OVERLAY but not for SUBSTRING,
        // which goes straight to substring_part. BuildSpecialFunction reads that code for OVERLAY
        // alone for this reason.
        return SeqIn(Tok(zvtk_OVERLAY), Tok(zvtkLParen), expr, Tok(zvtk_PLACING), expr,
                   [this] {
                     return Alt([this] { return SeqIn(Tok(zvtk_IN), Rule(&TzvSQLParser::IntervalField)); },
                                Rule(&TzvSQLParser::SubstringPart));
                   },
                   Tok(zvtkRParen));
      },
      Tok(zvtk_SYSTEM_ROW),
      [&] {
        // All three inner parts are optional and recorded one by one, so TRIM(s), TRIM(LEADING
        // FROM s) and TRIM(BOTH 'x' FROM s) share one path. With TRIM(s) the text is matched by
        // the first optional expression, not by the one after FROM.
        return SeqIn(Tok(zvtk_TRIM), Tok(zvtkLParen),
                   [this] { return Opt([this] { return AltTok({zvtk_LEADING, zvtk_TRAILING, zvtk_BOTH}); }); },
                   [&] { return Opt(expr); },
                   [&] { return Opt([&] { return SeqIn(Tok(zvtk_FROM), expr); }); }, Tok(zvtkRParen));
      },
      Rule(&TzvSQLParser::DateFunction), Rule(&TzvSQLParser::IsoDateFunction));
}

// case_body: ( simple_expression simple_when_clause { simple_when_clause } | searched_when_clause
//              { searched_when_clause } ) [ "ELSE" value_or_null ] "END"
bool TzvSQLParser::CaseBody() {
  TRuleScope scope(*this, zvrCaseBody);
  // The form with an operand is tried first and needs a WHEN clause after the operand. A CASE that
  // starts with WHEN and a condition falls through to the searched form. END belongs to this rule,
  // so the scope pass 2 opens for the body covers it too.
  return SeqIn(
      [this] {
        return Alt(
            [this] {
              return SeqIn(Rule(&TzvSQLParser::SimpleExpression),
                         [this] { return Rep1(Rule(&TzvSQLParser::SimpleWhenClause)); });
            },
            [this] { return Rep1(Rule(&TzvSQLParser::SearchedWhenClause)); });
      },
      [this] { return Opt([this] { return Seq(Tok(zvtk_ELSE), Rule(&TzvSQLParser::ValueOrNull)); }); },
      Tok(zvtk_END));
}

// simple_when_clause: "WHEN" simple_expression "THEN" value_or_null
bool TzvSQLParser::SimpleWhenClause() {
  TRuleScope scope(*this, zvrSimpleWhenClause);
  // The WHEN part is a value to compare with the operand, while SearchedWhenClause takes a
  // condition there. That is the one difference between the two clauses, and pass 2 puts them in
  // two separate lists.
  return SeqIn(Tok(zvtk_WHEN), Rule(&TzvSQLParser::SimpleExpression), Tok(zvtk_THEN), Rule(&TzvSQLParser::ValueOrNull));
}

// searched_when_clause: "WHEN" condition "THEN" value_or_null
bool TzvSQLParser::SearchedWhenClause() {
  TRuleScope scope(*this, zvrSearchedWhenClause);
  return SeqIn(Tok(zvtk_WHEN), Rule(&TzvSQLParser::Condition), Tok(zvtk_THEN), Rule(&TzvSQLParser::ValueOrNull));
}

// value_or_null: "NULL" | simple_expression
bool TzvSQLParser::ValueOrNull() {
  TRuleScope scope(*this, zvrValueOrNull);
  // NULL is tried first so that a lone NULL gets code 0 and builds no node. Left to
  // SimpleExpression, it would match as a NULL literal and give a full expression.
  return Alt(Tok(zvtk_NULL), Rule(&TzvSQLParser::SimpleExpression));
}

// length_units: [ "USING" ( "CHARACTERS" | "OCTETS" ) ]
bool TzvSQLParser::LengthUnits() {
  TRuleScope scope(*this, zvrLengthUnits);
  // Matches with no tokens at all, so callers put it in their sequences without an Opt of their
  // own. BuildLengthUnits reads the missing clause as characters.
  return Opt([this] { return Seq(Tok(zvtk_USING), [this] { return AltTok({zvtk_CHARACTERS, zvtk_OCTETS}); }); });
}

// extract_field: "YEAR" | "QUARTER" | "MONTH" | "DAY" | "HOUR" | "MINUTE" | "SECOND" | "DAYOFYEAR" | "ISODAYOFWEEK"
//              | "ISOWEEK" | "ISOMONTH" | "ISOYEAR" | "ISOWEEKOFMONTH" | "ISODAYOFMONTH" | "ISODAYOFYEAR"
bool TzvSQLParser::ExtractField() {
  TRuleScope scope(*this, zvrExtractField);
  // These words must follow the order of TzvSqlExtractDef from edYear on, as pass 2 adds the index
  // to edYear. MONTH, at index 2, becomes edYear + 2.
  return AltTok({zvtk_YEAR, zvtk_QUARTER, zvtk_MONTH, zvtk_DAY, zvtk_HOUR, zvtk_MINUTE, zvtk_SECOND, zvtk_DAYOFYEAR,
                 zvtk_ISODAYOFWEEK, zvtk_ISOWEEK, zvtk_ISOMONTH, zvtk_ISOYEAR, zvtk_ISOWEEKOFMONTH, zvtk_ISODAYOFMONTH,
                 zvtk_ISODAYOFYEAR});
}

// substring_part: "FROM" [ "LEFT" | "RIGHT" ] simple_expression [ ( "FOR" | "TO" ) [ "LEFT" | "RIGHT" ]
//                 simple_expression ] length_units
//               | "SIMILAR" optional_to simple_expression [ ignore_case ] [ "GROUP" simple_expression ]
bool TzvSQLParser::SubstringPart() {
  TRuleScope scope(*this, zvrSubstringPart);
  // RIGHT is index 1 and LEFT index 0 for both uses of this helper. The surrounding Opt is
  // recorded apart from the choice, so the builder can tell a missing direction from LEFT.
  const auto direction = [this] { return Opt([this] { return AltTok({zvtk_LEFT, zvtk_RIGHT}); }); };
  const auto expr = Rule(&TzvSQLParser::SimpleExpression);
  return Alt(
      [&] {
        // The direction and the expression can occur twice, once for the start and once after FOR
        // or TO. The length units come last and are recorded whether or not the second part is
        // there.
        return Seq(Tok(zvtk_FROM), direction, expr,
                   [&] {
                     return Opt([&] {
                       return Seq([this] { return AltTok({zvtk_FOR, zvtk_TO}); }, direction, expr);
                     });
                   },
                   Rule(&TzvSQLParser::LengthUnits));
      },
      [&] {
        // GROUP is optional and its expression shares the field FArg3 with the FOR or TO value of
        // the other form. BuildSpecialFunction sets FArg2IsSimilar so that the two can be told
        // apart.
        return Seq(Tok(zvtk_SIMILAR), Rule(&TzvSQLParser::OptionalTo), expr,
                   [this] { return Opt(Rule(&TzvSQLParser::IgnoreCase)); },
                   [&] { return Opt([&] { return Seq(Tok(zvtk_GROUP), expr); }); });
      });
}

// ignore_case: "IGNORE" "CASE"
bool TzvSQLParser::IgnoreCase() {
  TRuleScope scope(*this, zvrIgnoreCase);
  // Both words are fixed, so there is no choice for pass 2 to read; BuildIgnoreCase just passes
  // over two tokens.
  return Seq(Tok(zvtk_IGNORE), Tok(zvtk_CASE));
}

// date_function: "DATE" "(" date_default_clause date_part_value [ "YEAR" ] [ "," ( month_name [ "MONTH" ]
//   overflow_action date_day_clause | date_part_bound ( "QUARTER" overflow_action | "DAYOFYEAR" overflow_action
//   | [ "MONTH" ] overflow_action date_day_clause ) ) ] ")"
bool TzvSQLParser::DateFunction() {
  TRuleScope scope(*this, zvrDateFunction);
  const auto overflow = Rule(&TzvSQLParser::OverflowAction);
  // Reached after Literal has refused the word, which it does when no string follows DATE. Without
  // a "(" this rule fails too, and Factor goes on to try the word as a column or function name.
  return Seq(Tok(zvtk_DATE), Tok(zvtkLParen), Rule(&TzvSQLParser::DateDefaultClause),
             Rule(&TzvSQLParser::DatePartValue), [this] { return Opt(Tok(zvtk_YEAR)); },
             [&] {
               return Opt([&] {
                 return Seq(Tok(zvtkComma), [&] {
                   return Alt(
                       [&] {
                         // Month names are tried before date_part_bound because that rule ends in
                         // an expression, which could try a word such as MAR as a column name.
                         return Seq(Rule(&TzvSQLParser::MonthName), [this] { return Opt(Tok(zvtk_MONTH)); },
                                    overflow, Rule(&TzvSQLParser::DateDayClause));
                       },
                       [&] {
                         return Seq(Rule(&TzvSQLParser::DatePartBound), [&] {
                           // The third alternative must stay last. Its keyword, overflow action
                           // and day clause are all optional, so it matches without using a token
                           // and would hide QUARTER and DAYOFYEAR if it stood before them.
                           return Alt([&] { return Seq(Tok(zvtk_QUARTER), overflow); },
                                      [&] { return Seq(Tok(zvtk_DAYOFYEAR), overflow); },
                                      [&] {
                                        return Seq([this] { return Opt(Tok(zvtk_MONTH)); }, overflow,
                                                   Rule(&TzvSQLParser::DateDayClause));
                                      });
                         });
                       });
                 });
               });
             },
             Tok(zvtkRParen));
}

// isodate_function: "ISODATE" "(" date_default_clause date_part_value [ "ISOYEAR" ] [ "," ( month_name [ "ISOMONTH" ]
//   overflow_action isodate_day_clause | date_part_bound ( "ISODAYOFYEAR" overflow_action | "ISOMONTH"
//   overflow_action isodate_day_clause | [ "ISOWEEK" ] overflow_action iso_weekday_clause ) ) ] ")"
bool TzvSQLParser::IsoDateFunction() {
  TRuleScope scope(*this, zvrIsoDateFunction);
  const auto overflow = Rule(&TzvSQLParser::OverflowAction);
  // The same shape as DateFunction, with ISO keywords and ISO day clauses. Pass 2 builds both
  // rules in the single method BuildDateFunction, so a change to the common part belongs in both.
  return Seq(Tok(zvtk_ISODATE), Tok(zvtkLParen), Rule(&TzvSQLParser::DateDefaultClause),
             Rule(&TzvSQLParser::DatePartValue), [this] { return Opt(Tok(zvtk_ISOYEAR)); },
             [&] {
               return Opt([&] {
                 return Seq(Tok(zvtkComma), [&] {
                   return Alt(
                       [&] {
                         return Seq(Rule(&TzvSQLParser::MonthName), [this] { return Opt(Tok(zvtk_ISOMONTH)); },
                                    overflow, Rule(&TzvSQLParser::IsoDateDayClause));
                       },
                       [&] {
                         return Seq(Rule(&TzvSQLParser::DatePartBound), [&] {
                           // The keyword forms precede the ISOWEEK form, in which each part is
                           // optional and which therefore matches with no token. A number without
                           // a keyword thus means a week here, whereas in DateFunction it means a
                           // month.
                           return Alt([&] { return Seq(Tok(zvtk_ISODAYOFYEAR), overflow); },
                                      [&] {
                                        return Seq(Tok(zvtk_ISOMONTH), overflow,
                                                   Rule(&TzvSQLParser::IsoDateDayClause));
                                      },
                                      [&] {
                                        return Seq([this] { return Opt(Tok(zvtk_ISOWEEK)); }, overflow,
                                                   Rule(&TzvSQLParser::IsoWeekdayClause));
                                      });
                         });
                       });
                 });
               });
             },
             Tok(zvtkRParen));
}

// date_day_clause: [ "," date_part_bound [ "DAY" overflow_action | overflow_action [ weekday_name
//                  [ "ISODAYOFWEEK" ] overflow_action ] ] ]
bool TzvSQLParser::DateDayClause() {
  TRuleScope scope(*this, zvrDateDayClause);
  const auto overflow = Rule(&TzvSQLParser::OverflowAction);
  // The whole clause is optional, so DATE(2024, 3) is complete without it. When it is there, the
  // comma and the day are required and the rest may be left out.
  return Opt([&] {
    return Seq(Tok(zvtkComma), Rule(&TzvSQLParser::DatePartBound), [&] {
      return Opt([&] {
        // DAY is tested first because the other alternative can match nothing. Choosing DAY also
        // rules out a weekday, which belongs to the second alternative.
        return Alt([&] { return Seq(Tok(zvtk_DAY), overflow); },
                   [&] {
                     return Seq(overflow, [&] {
                       return Opt([&] {
                         // The weekday follows the day without a comma, as in DATE(2024, 3, 1
                         // MONDAY). IsoWeekdayClause, by contrast, asks for a comma in front of
                         // it.
                         return Seq(Rule(&TzvSQLParser::WeekdayName),
                                    [this] { return Opt(Tok(zvtk_ISODAYOFWEEK)); }, overflow);
                       });
                     });
                   });
      });
    });
  });
}

// isodate_day_clause: [ "," date_part_bound ( "ISOWEEKOFMONTH" overflow_action iso_weekday_clause
//                     | [ "ISODAYOFMONTH" ] overflow_action ) ]
bool TzvSQLParser::IsoDateDayClause() {
  TRuleScope scope(*this, zvrIsoDateDayClause);
  const auto overflow = Rule(&TzvSQLParser::OverflowAction);
  return Opt([&] {
    return Seq(Tok(zvtkComma), Rule(&TzvSQLParser::DatePartBound), [&] {
      // The second alternative can match without a token, so ISOWEEKOFMONTH has to be looked for
      // first. Of the two, it is the one that may be followed by a weekday.
      return Alt([&] { return Seq(Tok(zvtk_ISOWEEKOFMONTH), overflow, Rule(&TzvSQLParser::IsoWeekdayClause)); },
                 [&] { return Seq([this] { return Opt(Tok(zvtk_ISODAYOFMONTH)); }, overflow); });
    });
  });
}

// iso_weekday_clause: [ "," weekday_name [ "ISODAYOFWEEK" ] overflow_action ]
bool TzvSQLParser::IsoWeekdayClause() {
  TRuleScope scope(*this, zvrIsoWeekdayClause);
  return Opt([this] {
    // Used in two places, after a week of the year and after a week of the month. The slot it
    // fills differs between them, so the builder gets the slot as an argument.
    return Seq(Tok(zvtkComma), Rule(&TzvSQLParser::WeekdayName), [this] { return Opt(Tok(zvtk_ISODAYOFWEEK)); },
               Rule(&TzvSQLParser::OverflowAction));
  });
}

// date_default_clause: [ "DEFAULT" [ date_part_bound ] overflow_action "," ]
bool TzvSQLParser::DateDefaultClause() {
  TRuleScope scope(*this, zvrDateDefaultClause);
  return Opt([this] {
    // The closing comma is part of the clause, which ends it before the year starts. In
    // DATE(DEFAULT LAST CASCADE, 2024), LAST is the bound, CASCADE the action and 2024 is left for
    // date_part_value.
    return Seq(Tok(zvtk_DEFAULT), [this] { return Opt(Rule(&TzvSQLParser::DatePartBound)); },
               Rule(&TzvSQLParser::OverflowAction), Tok(zvtkComma));
  });
}

// date_part_value: "NULL" | "PREV" | "CURRENT" | "NEXT" | [ "EXTRACT" "FROM" ] simple_expression
bool TzvSQLParser::DatePartValue() {
  TRuleScope scope(*this, zvrDatePartValue);
  // The four words get codes 0 to 3 and the expression code 4, which BuildDatePartValue handles in
  // its default branch. They come before the expression so that it does not get to read them as
  // names.
  return Alt(Tok(zvtk_NULL), Tok(zvtk_PREV), Tok(zvtk_CURRENT), Tok(zvtk_NEXT), [this] {
    // The prefix needs FROM directly after EXTRACT. The function call EXTRACT(YEAR FROM d) has "("
    // there, so the prefix counts as missing and SimpleExpression reads the call.
    return Seq([this] { return Opt([this] { return Seq(Tok(zvtk_EXTRACT), Tok(zvtk_FROM)); }); },
               Rule(&TzvSQLParser::SimpleExpression));
  });
}

// date_part_bound: "FIRST" | "LAST" | date_part_value
bool TzvSQLParser::DatePartBound() {
  TRuleScope scope(*this, zvrDatePartBound);
  // FIRST and LAST are accepted here and not in DatePartValue. The year is matched by
  // DatePartValue itself, so it cannot be given as FIRST or LAST.
  return Alt(Tok(zvtk_FIRST), Tok(zvtk_LAST), Rule(&TzvSQLParser::DatePartValue));
}

namespace {

// weekday_name's words and the day (1 Monday .. 7 Sunday) each stands for.
constexpr int32_t zvcWeekdayWords[] = {zvtk_MO,  zvtk_MON,       zvtk_MONDAY, zvtk_TU,       zvtk_TUE,  zvtk_TUES,
                                       zvtk_TUESDAY, zvtk_WE,    zvtk_WED,    zvtk_WEDNESDAY, zvtk_TH,   zvtk_THU,
                                       zvtk_THUR, zvtk_THURSDAY, zvtk_FR,     zvtk_FRI,       zvtk_FRIDAY, zvtk_SA,
                                       zvtk_SAT,  zvtk_SATURDAY, zvtk_SU,     zvtk_SUN,       zvtk_SUNDAY};
// Entry k belongs to word k of the array above. WED is word 8, and entry 8 here is 3. The index
// comes from WeekdayName in pass 1 and is used by BuildWeekdayName in pass 2.
constexpr int32_t zvcWeekdayValues[] = {1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 6, 6, 6, 7, 7, 7};
// month_name's words and the month (1 .. 12) each stands for.
constexpr int32_t zvcMonthWords[] = {zvtk_JAN,  zvtk_JANUARY,   zvtk_FEB, zvtk_FEBRUARY, zvtk_MAR,     zvtk_MARCH,
                                     zvtk_APR,  zvtk_APRIL,     zvtk_MAY, zvtk_JUN,      zvtk_JUNE,    zvtk_JUL,
                                     zvtk_JULY, zvtk_AUG,       zvtk_AUGUST, zvtk_SEP,   zvtk_SEPTEMBER, zvtk_OCT,
                                     zvtk_OCTOBER, zvtk_NOV,    zvtk_NOVEMBER, zvtk_DEC, zvtk_DECEMBER};
// Paired with the month words by position in the same way. MAY has a single spelling and so takes
// one entry, index 8 with value 5; each other month takes two.
constexpr int32_t zvcMonthValues[] = {1, 1, 2, 2, 3, 3, 4, 4, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12};
// These two checks compare lengths and nothing more. A word inserted at one place and its value at
// another would still compile and give wrong days or months.
static_assert(std::size(zvcWeekdayWords) == std::size(zvcWeekdayValues));
static_assert(std::size(zvcMonthWords) == std::size(zvcMonthValues));

} // namespace

// weekday_name: "MO" | "MON" | "MONDAY" | ... | "SU" | "SUN" | "SUNDAY" | date_part_bound
bool TzvSQLParser::WeekdayName() {
  TRuleScope scope(*this, zvrWeekdayName);
  return Alt(
      [this] {
        // Two choices are recorded: the outer one says whether a word matched, the inner one which
        // word. Since each spelling is a token of its own, the order among the words affects the
        // value lookup but not the matching.
        return AltIndexed(static_cast<int32_t>(std::size(zvcWeekdayWords)),
                          [this](int32_t k) { return Expect(zvcWeekdayWords[k]); });
      },
      Rule(&TzvSQLParser::DatePartBound));
}

// month_name: "JAN" | "JANUARY" | ... | "DEC" | "DECEMBER"
bool TzvSQLParser::MonthName() {
  TRuleScope scope(*this, zvrMonthName);
  // No other form is accepted here, so there is just one code to read, the index into
  // zvcMonthValues. DateFunction and IsoDateFunction go on to date_part_bound when this rule
  // fails.
  return AltIndexed(static_cast<int32_t>(std::size(zvcMonthWords)),
                    [this](int32_t k) { return Expect(zvcMonthWords[k]); });
}

// overflow_action: [ ( "RESTRICT" | "SIGNAL" | "CASCADE" ) [ "OVERFLOW" ] ]
bool TzvSQLParser::OverflowAction() {
  TRuleScope scope(*this, zvrOverflowAction);
  return Opt([this] {
    // The order follows TzvSqlOverflow from ofRestrict on, as BuildOverflowAction adds the index
    // to it. OVERFLOW has an Opt of its own, and its code must be read even though the word
    // changes nothing.
    return Seq([this] { return AltTok({zvtk_RESTRICT, zvtk_SIGNAL, zvtk_CASCADE}); },
               [this] { return Opt(Tok(zvtk_OVERFLOW)); });
  });
}

// ---- Pass 2 -------------------------------------------------------------------------------------------------------

TzvSqlSimpleExpression* TzvSQLParser::BuildSimpleExpression(TzvSqlNode* aParent) {
  // Rebuilds the expression from what pass 1 recorded: one term, then an operator and a term for
  // each ReadMore. The terms form a flat list in source order, each with the operator in front of
  // it, so a - b + c is stored as +a, -b, +c.
  TRuleScope scope(*this, zvrSimpleExpression);
  // The holder owns the unfinished expression until release. Builders further down can throw,
  // BuildFactor and BuildAggregateFunction among them, and the tree built so far is then freed.
  TzvSqlNodeHolder<TzvSqlSimpleExpression> expr(new TzvSqlSimpleExpression(aParent));
  // Must be read before the first term is built, because building it moves the token position on.
  expr->FLocation = PrevToken();
  // The first term has no operator in the source. It gets aoPlus and a null operator token, which
  // leaves its value unchanged.
  expr->AddTerm(BuildTerm(expr.get(), TzvSqlAddOp::aoPlus, nullptr));
  while (ReadMore()) {
    const auto op = static_cast<TzvSqlAddOp>(ReadAlt()); // "+", "-", "||" in the order of TzvSqlAddOp
    Skip(1);
    // Fetched after the Skip so that it names the operator. CAST below takes the location of its
    // "(" in the same way, after skipping over it.
    PTokenRecord opToken = CurTokenPtr();
    expr->AddTerm(BuildTerm(expr.get(), op, opToken));
  }
  return expr.release();
}

// The expressions are created under aOwner and not under the list, which just collects them. Code
// that walks from an expression to its parent therefore reaches the owner directly.
TzvSqlSimpleExpressionList* TzvSQLParser::BuildSimpleExpressionList(TzvSqlNode* aOwner) {
  TzvSqlNodeHolder<TzvSqlSimpleExpressionList> list(new TzvSqlSimpleExpressionList(aOwner));
  BuildSimpleExpressionItems(aOwner, [&](TzvSqlSimpleExpression* aItem) { list->Add(aItem); });
  return list.release();
}

// Builds one term in the same way as BuildSimpleExpression builds its list. The caller passes the
// operator in front of the term, so it is stored with the right operand: in a * b / c the factors
// are a with moMul, b with moMul and c with moDiv.
TzvSqlTerm* TzvSQLParser::BuildTerm(TzvSqlNode* aParent, TzvSqlAddOp aAddOp, PTokenRecord aAddOpTok) {
  TRuleScope scope(*this, zvrTerm);
  TzvSqlNodeHolder<TzvSqlTerm> term(new TzvSqlTerm(aParent));
  term->FAddOp = aAddOp;
  term->FAddOpTok = aAddOpTok;
  term->AddFactor(BuildFactor(term.get(), TzvSqlMulOp::moMul, nullptr));
  while (ReadMore()) {
    const auto op = ReadAlt() == 0 ? TzvSqlMulOp::moMul : TzvSqlMulOp::moDiv;
    Skip(1);
    PTokenRecord opToken = CurTokenPtr();
    term->AddFactor(BuildFactor(term.get(), op, opToken));
  }
  return term.release();
}

// Reads the sign, then the alternative, and builds the matching kind of factor. The sign and the
// operator are common to all kinds and are set once, after the switch. As the sign belongs to the
// factor, -a * b negates a alone. BuildValueItemExpression reads the same codes in its own way, so
// a change to their order must be made there too.
TzvSqlFac* TzvSQLParser::BuildFactor(TzvSqlNode* aParent, TzvSqlMulOp aMulOp, PTokenRecord aMulOpTok) {
  TRuleScope scope(*this, zvrFactor);
  const bool minus = ReadOpt();
  if (minus) Skip(1);
  // Starts empty and stays so in the default branch below, which is how the check after the switch
  // finds a factor that has no node.
  TzvSqlNodeHolder<TzvSqlFac> factor;
  switch (ReadAlt()) {
  case 0: { // literal
    auto* f = new TzvSqlFacLit(aParent);
    // The holder takes the factor before its content is built, so an exception from the inner
    // builder still frees it. The other cases keep the same order.
    factor.reset(f);
    f->SetLiteral(BuildLiteral(f));
    break;
  }
  case 1: { // special function
    auto* f = new TzvSqlFacFunc(aParent);
    factor.reset(f);
    f->FScalarFunc = BuildSpecialFunction(f);
    break;
  }
  case 2: { // column or function reference
    auto* f = new TzvSqlFacColumn(aParent);
    factor.reset(f);
    f->SetFieldRef(BuildColumnOrFunctionReference(f));
    break;
  }
  case 3: { // aggregate
    auto* f = new TzvSqlFacAgg(aParent);
    factor.reset(f);
    f->SetAggregate(BuildAggregateFunction(f));
    break;
  }
  case 4: // "(" condition ")" | "(" query ")"
    Skip(1);
    // The recorded choice tells a condition from a query. Both sit between the two Skips that pass
    // over the parentheses.
    if (ReadAlt() == 0) {
      auto* f = new TzvSqlFacCond(aParent);
      factor.reset(f);
      f->SetCondExp(static_cast<TzvSqlCondExp*>(BuildCondition(f)));
    } else {
      auto* f = new TzvSqlFacSub(aParent);
      factor.reset(f);
      f->FSubQuery = BuildQuerySelect(f);
    }
    Skip(1);
    break;
  case 5: // "?"
    Skip(1);
    // Creating the node is what numbers the parameter, so factors have to be built in source order
    // for the first "?" to get the first number.
    factor.reset(new TzvSqlFacParm(aParent));
    break;
  default: // ":" name builds no node
    // The colon and the name are read to keep tokens and codes in step. The factor stays empty,
    // and the check after the switch throws, so the grammar accepts :name here but no tree comes
    // of it.
    BuildNamedParameter();
    break;
  }
  if (!factor) throw Exception(u"Invalid factor");
  factor->FUnaryMinus = minus;
  factor->FMulOp = aMulOp;
  factor->FMulOpTok = aMulOpTok;
  return factor.release();
}

// Moves past the colon and the name and returns nothing. It serves BuildFactor and the interval
// literal, neither of which uses the name.
void TzvSQLParser::BuildNamedParameter() {
  TRuleScope scope(*this, zvrNamedParameter);
  Skip(1);
  BuildName();
}

TzvSqlFieldRef* TzvSQLParser::BuildColumnOrFunctionReference(TzvSqlNode* aParent) {
  TRuleScope scope(*this, zvrColumnRef);
  TzvSqlNodeHolder<TzvSqlFieldRef> ref(new TzvSqlFieldRef(aParent));
  // Held in a variable because the same token can become the column, the table or the database,
  // depending on what follows.
  PTokenRecord first = BuildName();
  if (!ReadOpt()) {
    ref->SetFieldNameToken(first);
  } else {
    Skip(1); // "."
    if (ReadAlt() == 0) {
      PTokenRecord second = BuildName();
      PTokenRecord third = BuildNameSuffix();
      // Null means that there was no third name, which makes the first of the two the table.
      if (third == nullptr) {
        ref->SetTableNameToken(first);
        ref->SetFieldNameToken(second);
      } else {
        ref->SetDatabaseNameToken(first);
        ref->SetTableNameToken(second);
        ref->SetFieldNameToken(third);
      }
    } else {
      Skip(1); // "*"
      // The column name is left unset, and that is how this node differs from the one for t.a.
      ref->SetTableNameToken(first);
    }
  }
  if (ReadOpt()) {
    Skip(1);
    // Called before the arguments are read and also when there are none, so that f() ends up with
    // an empty list and not with no list.
    ref->StartArgList();
    BuildArgumentList(ref.get(), [&](TzvSqlSimpleExpression* aArg) { ref->AddArg(aArg); });
    Skip(1);
  }
  return ref.release();
}

// Kept apart from BuildLiteralForm because BuildValueItemExpression reads the form's code itself
// and then needs the second step alone.
TzvSqlLiteral* TzvSQLParser::BuildLiteral(TzvSqlNode* aParent) {
  TRuleScope scope(*this, zvrLiteral);
  return BuildLiteralForm(static_cast<TLiteralForm>(ReadAlt()), aParent);
}

// Expects that the form's code has been read and that the token position is at the literal's first
// token. Each case reads its codes in the order the same case of LiteralForm recorded them. A sign
// in front of the literal is not handled here but by the factor.
TzvSqlLiteral* TzvSQLParser::BuildLiteralForm(TLiteralForm aForm, TzvSqlNode* aParent) {
  switch (aForm) {
  case TLiteralForm::Character: {
    TzvSqlNodeHolder<TzvSQLStringLiteral> lit(new TzvSQLStringLiteral(aParent));
    // One round for each string of the run. A single N marks the literal as a whole, so 'ab' N'cd'
    // holds two values and has FIsUnicode set.
    while (ReadMore()) {
      if (ReadOpt()) {
        Skip(1);
        lit->FIsUnicode = true;
      }
      lit->AddValue(Take());
    }
    return lit.release();
  }
  case TLiteralForm::Integer: {
    TzvSqlNodeHolder<TzvSqlIntegerLiteral> lit(new TzvSqlIntegerLiteral(aParent));
    Skip(1);
    // The number is taken from the token just passed, hence the Skip first. For -5 the value
    // stored is 5, and the minus is kept in the factor's FUnaryMinus.
    lit->FValue = PrevTokenAsInt64();
    return lit.release();
  }
  case TLiteralForm::Float: {
    TzvSqlNodeHolder<TzvSqlFloatLiteral> lit(new TzvSqlFloatLiteral(aParent));
    // The literal keeps its token. BuildValueItemExpression uses the same node for those floats
    // that it cannot store as a short decimal.
    lit->SetToken(Take());
    return lit.release();
  }
  case TLiteralForm::Boolean: {
    auto* lit = new TzvSqlBooleanLiteral(aParent);
    const int32_t which = ReadAlt();
    Skip(1);
    // TRUE is code 0, FALSE 1 and UNKNOWN 2, so UNKNOWN becomes a null value and the other two
    // become the result of which == 0.
    lit->FValue = which == 2 ? TzvVariant::Null() : TzvVariant(which == 0);
    return lit;
  }
  case TLiteralForm::Date:
  case TLiteralForm::IsoDate:
  case TLiteralForm::Time: {
    // The three forms are alike in the source, one word and one string with no choice between, so
    // only the class of the node differs. The holder is typed on their common base for that
    // reason.
    TzvSqlNodeHolder<TzvSqlTextLiteral> lit;
    if (aForm == TLiteralForm::Date)
      lit.reset(new TzvSqlDateLiteral(aParent));
    else if (aForm == TLiteralForm::IsoDate)
      lit.reset(new TzvSqlISODateLiteral(aParent));
    else
      lit.reset(new TzvSqlTimeLiteral(aParent));
    Skip(1);
    lit->SetToken(Take());
    return lit.release();
  }
  case TLiteralForm::Timestamp: {
    TzvSqlNodeHolder<TzvSqlTimestampLiteral> lit(new TzvSqlTimestampLiteral(aParent));
    // The code has to be consumed although its value is dropped. Left unread, it would be taken as
    // the answer to the next question pass 2 asks.
    ReadAlt(); // DATETIME and TIMESTAMP give the same node
    Skip(1);
    lit->SetToken(Take());
    return lit.release();
  }
  case TLiteralForm::Interval: {
    TzvSqlNodeHolder<TzvSqlIntervalLiteral> lit(new TzvSqlIntervalLiteral(aParent));
    Skip(1); // "INTERVAL"
    if (ReadOpt()) {
      lit->FNegated = ReadAlt() == 1;
      Skip(1);
    }
    if (ReadAlt() == 0) {
      {
        // Stands in for the Parameter rule of pass 1, whose choice between "?" and a name is read
        // here. Both forms give the same kind of node, so a named parameter acts as a plain "?" in
        // this place.
        TRuleScope parameter(*this, zvrParameter);
        if (ReadAlt() == 0)
          Skip(1);
        else
          BuildNamedParameter(); // the name is not kept
      }
      // Created under the literal's parent, numbered like any "?".
      lit->SetFactor(new TzvSqlFacParm(aParent));
    } else {
      lit->SetToken(Take());
    }
    // Comes after the value, as in the source. For INTERVAL '1-2' YEAR TO MONTH the start is iYear
    // and the end iYear + 1; without TO the end keeps the value the node was created with.
    lit->FStartDef = BuildIntervalField();
    if (ReadOpt()) {
      Skip(1);
      lit->FEndDef = BuildIntervalField();
    }
    return lit.release();
  }
  case TLiteralForm::Binary: {
    TzvSqlNodeHolder<TzvSqlBlobLiteral> lit(new TzvSqlBlobLiteral(aParent));
    if (ReadAlt() == 0) {
      Skip(1); // "X"
      // All strings of the run go into the one literal, in order. The bracketed form in the other
      // branch is a single token and needs no loop.
      while (ReadMore())
        lit->AddValueNewFormat(Take());
    } else {
      lit->SetValueOldFormat(Take());
    }
    return lit.release();
  }
  case TLiteralForm::Guid: {
    TzvSqlNodeHolder<TzvSqlGuidLiteral> lit(new TzvSqlGuidLiteral(aParent));
    Skip(1);
    lit->SetToken(Take());
    return lit.release();
  }
  case TLiteralForm::Unicode: {
    TzvSqlNodeHolder<TzvSqlUnicodeLiteral> lit(new TzvSqlUnicodeLiteral(aParent));
    Skip(2); // "U" "&"
    while (ReadMore())
      lit->AddValue(Take());
    // The escape is known only after all the parts have been added, because UESCAPE stands at the
    // end of the literal.
    if (ReadOpt()) {
      Skip(1);
      lit->SetEscape(Take());
    }
    return lit.release();
  }
  case TLiteralForm::Null:
    Skip(1);
    return new TzvSqlNullLiteral(aParent);
  }
  // Each enum value has a case that returns, so this is reached when the code read is not a
  // literal form, which would mean that the two passes are out of step.
  throw EAssertionFailed(u"Unknown literal form");
}

TzvSqlIntervalDef TzvSQLParser::BuildIntervalField() {
  TRuleScope scope(*this, zvrIntervalField);
  const int32_t which = ReadAlt();
  Skip(1);
  // Works because TzvSqlIntervalDef lists its fields in the order of IntervalField in pass 1. HOUR
  // has code 3 and gives iYear + 3.
  return static_cast<TzvSqlIntervalDef>(static_cast<int32_t>(TzvSqlIntervalDef::iYear) + which);
}

// Reads which of the two alternatives matched, sets the function, and then reads the shared
// argument part. COUNT(*) leaves the node without an argument.
TzvSqlAggregate* TzvSQLParser::BuildAggregateFunction(TzvSqlNode* aParent) {
  TRuleScope scope(*this, zvrAggregate);
  // Indexed by the code of the AltTok list in AggregateFunction, so the two must match entry by
  // entry. COUNT is absent because it has an alternative of its own.
  static constexpr TzvSQLAggFunction functions[] = {
      TzvSQLAggFunction::agMin,  TzvSQLAggFunction::agMax,
      TzvSQLAggFunction::agSum,  TzvSQLAggFunction::agAvg,
      TzvSQLAggFunction::agMed,  TzvSQLAggFunction::agWinsorizedMean,
      TzvSQLAggFunction::agWinsorizedMeanTop, TzvSQLAggFunction::agWinsorizedMeanBottom,
      TzvSQLAggFunction::agSTD,  TzvSQLAggFunction::agList};
  TzvSqlNodeHolder<TzvSqlAggregate> agg(new TzvSqlAggregate(aParent));
  bool hasArgument = true;
  if (ReadAlt() == 0) {
    Skip(2); // "COUNT" "("
    agg->SetAgFunction(TzvSQLAggFunction::agCount);
    if (ReadAlt() == 0) {
      Skip(1); // "*"
      hasArgument = false;
    }
  } else {
    // The code is read before the Skip, and the Skip covers the name and the "(" together. COUNT
    // passes its two tokens first, as its next code concerns what follows the "(".
    agg->SetAgFunction(functions[ReadAlt()]);
    Skip(2); // the function's name, "("
  }
  if (hasArgument) {
    // ALL calls SetDistinct with false, so its effect is an explicit no. With no quantifier the
    // setter is not called and the node keeps its initial state.
    if (ReadOpt()) agg->SetDistinct(BuildSetQuantifier());
    TzvSqlNodeHolder<TzvSqlSimpleExpression> argument(BuildSimpleExpression(agg.get()));
    // SUM(MAX(a)) is refused here, as soon as its argument is complete and before the outer node
    // takes it. The argument and the aggregate are both still in holders and are freed by the
    // throw.
    if (argument->IsAggregateExpression(true)) throw Exception(u"Aggregate functions may not be nested");
    agg->SetArgument(argument.release());
  }
  Skip(1); // ")"
  return agg.release();
}

bool TzvSQLParser::BuildSetQuantifier() {
  TRuleScope scope(*this, zvrSetQuantifier);
  const bool distinct = ReadAlt() == 1;
  Skip(1);
  return distinct;
}

// Builds the node for the alternative SpecialFunction recorded; the case numbers are the positions
// in that list. Arguments are created under the function's node. The Skip counts stand for fixed
// tokens and must equal what the grammar has at that point, since nothing here checks them.
TzvSqlSimpleFunc* TzvSQLParser::BuildSpecialFunction(TzvSqlNode* aParent) {
  TRuleScope scope(*this, zvrSpecialFunction);
  const int32_t form = ReadAlt();
  switch (form) {
  case 0: { // CASE
    TzvSqlNodeHolder<TzvSqlsfCase> node(new TzvSqlsfCase(aParent));
    TzvSqlsfCase& fn = *node;
    Skip(1);
    // Declared without a block of its own, so it lasts to the end of the case. That matches
    // CaseBody, which also includes ELSE and END.
    TRuleScope body(*this, zvrCaseBody);
    if (ReadAlt() == 0) {
      fn.FCaseOperand = BuildSimpleExpression(&fn);
      // Just one of the two lists is created, this one together with the operand or
      // FWhenClauseList without it. Which of them exists shows the form of the CASE.
      fn.FSimpleWhenClauseList = new TzvSqlSimpleWhenClauseList(&fn);
      while (ReadMore()) {
        TRuleScope clauseScope(*this, zvrSimpleWhenClause);
        auto* clause = new TzvSqlSimpleWhenClause(&fn);
        // The clause goes into the list before its expressions are built, so it already has an
        // owner if one of those builders throws.
        fn.FSimpleWhenClauseList->Add(clause);
        Skip(1); // "WHEN"
        clause->FWhenExp = BuildSimpleExpression(&fn);
        Skip(1); // "THEN"
        // Null here stands for THEN NULL and not for a missing THEN, as the grammar requires that
        // part.
        clause->FThenExp = BuildValueOrNull(&fn);
      }
    } else {
      fn.FWhenClauseList = new TzvSqlWhenClauseList(&fn);
      while (ReadMore()) {
        TRuleScope clauseScope(*this, zvrSearchedWhenClause);
        auto* clause = new TzvSqlWhenClause(&fn);
        fn.FWhenClauseList->Add(clause);
        Skip(1); // "WHEN"
        clause->FWhenExp = static_cast<TzvSqlCondExp*>(BuildCondition(&fn));
        Skip(1); // "THEN"
        clause->FThenExp = BuildValueOrNull(&fn);
      }
    }
    if (ReadOpt()) {
      Skip(1); // "ELSE"
      // ELSE NULL also stores null, so the tree does not record that the word was written.
      fn.FElseExp = BuildValueOrNull(&fn);
    }
    Skip(1); // "END"
    return node.release();
  }
  case 1: { // CAST
    TzvSqlNodeHolder<TzvSqlsfCast> node(new TzvSqlsfCast(aParent));
    TzvSqlsfCast& fn = *node;
    Skip(2);
    // Taken between the "(" and the operand, because building the operand moves the token position
    // on.
    fn.FLocation = CurTokenPtr(); // the "("
    // CAST(NULL AS type) leaves this null, so users of FExp have to expect a cast without an
    // operand.
    fn.FExp = BuildValueOrNull(&fn);
    Skip(1); // "AS"
    // BuildDataType fills a local description, which is then copied field by field. A field added
    // to the description has no effect on CAST until it is copied here too.
    TzvSqlDataTypeDesc desc;
    BuildDataType(&fn, desc);
    fn.FCompareFlags = desc.CompareFlags;
    fn.FDataType = desc.FieldType;
    fn.FSize = desc.Size;
    fn.FDecimalPlaces = desc.Decimals;
    fn.FCharacterSet = desc.CharacterSet;
    fn.FCodepage = desc.Codepage;
    fn.FCollationName = desc.CollationName;
    fn.FLocale = desc.Locale;
    Skip(1); // ")"
    return node.release();
  }
  case 2: { // CHARACTER_LENGTH, CHAR_LENGTH
    TzvSqlNodeHolder<TzvSqlsfCharLen> node(new TzvSqlsfCharLen(aParent));
    // Tells CHARACTER_LENGTH from CHAR_LENGTH, which mean the same. The value is dropped, but the
    // code must be read to stay in step.
    ReadAlt();
    Skip(2);
    node->FArg1 = BuildSimpleExpression(node.get());
    node->FResultUnit = BuildLengthUnits();
    Skip(1);
    return node.release();
  }
  case 3: { // OCTET_LENGTH
    TzvSqlNodeHolder<TzvSqlsfOctetLen> node(new TzvSqlsfOctetLen(aParent));
    Skip(2);
    node->FArg1 = BuildSimpleExpression(node.get());
    Skip(1);
    return node.release();
  }
  case 4: { // COALESCE
    TzvSqlNodeHolder<TzvSqlsfCoalesce> node(new TzvSqlsfCoalesce(aParent));
    Skip(2);
    // COALESCE adds each argument to itself as it is built, so no separate list node is needed as
    // in BuildSimpleExpressionList.
    BuildSimpleExpressionItems(node.get(), [&](TzvSqlSimpleExpression* aArg) { node->AddArg(aArg); });
    Skip(1);
    return node.release();
  }
  case 5: { // EXTRACT
    TzvSqlNodeHolder<TzvSqlsfExtract> node(new TzvSqlsfExtract(aParent));
    Skip(2);
    {
      // The inner block ends this scope before FROM, as ExtractField covers the field word alone.
      TRuleScope field(*this, zvrExtractField);
      // Relies on TzvSqlExtractDef having the word order of ExtractField. In EXTRACT(DAY FROM d)
      // the code is 3, which gives edYear + 3.
      node->FXDef = static_cast<TzvSqlExtractDef>(static_cast<int32_t>(TzvSqlExtractDef::edYear) + ReadAlt());
      Skip(1);
    }
    Skip(1); // "FROM"
    node->FArg1 = BuildSimpleExpression(node.get());
    Skip(1);
    return node.release();
  }
  case 6: { // NULLIF
    TzvSqlNodeHolder<TzvSqlsfNullIf> node(new TzvSqlsfNullIf(aParent));
    Skip(2);
    node->FArg1 = BuildSimpleExpression(node.get());
    Skip(1);
    node->FArg2 = BuildSimpleExpression(node.get());
    Skip(1);
    return node.release();
  }
  case 7: { // POSITION
    TzvSqlNodeHolder<TzvSqlsfPosition> node(new TzvSqlsfPosition(aParent));
    Skip(2);
    // The operands keep their source order: in POSITION('b' IN s) FArg1 is 'b' and FArg2 is s.
    node->FArg1 = BuildSimpleExpression(node.get());
    Skip(1); // "IN"
    node->FArg2 = BuildSimpleExpression(node.get());
    node->FResultUnit = BuildLengthUnits();
    Skip(1);
    return node.release();
  }
  case 8:   // SUBSTRING
  case 9: { // OVERLAY
    const bool overlay = form == 9;
    // Both functions are built through the base class, since OVERLAY is a SUBSTRING with a
    // replacement and one more form. The code below fills FArgPlacing for OVERLAY alone.
    TzvSqlNodeHolder<TzvSqlsfSubString> node(overlay ? new TzvSqlsfOverlay(aParent)
                                                     : new TzvSqlsfSubString(aParent));
    TzvSqlsfSubString& fn = *node;
    Skip(2);
    fn.FArg1 = BuildSimpleExpression(&fn);
    // Turned off by OVERLAY's IN form, which has an interval field in place of a substring part.
    // SUBSTRING records no choice at this point, so the flag starts as true and no code is read
    // for it.
    bool substringPart = true;
    if (overlay) {
      Skip(1); // "PLACING"
      fn.FArgPlacing = BuildSimpleExpression(&fn);
      if (ReadAlt() == 0) {
        Skip(1); // "IN"
        fn.FDateTimeComponent = BuildIntervalField();
        substringPart = false;
      }
    }
    if (substringPart) {
      TRuleScope part(*this, zvrSubstringPart);
      if (ReadAlt() == 0) {
        Skip(1); // "FROM"
        fn.FArg2IsSimilar = false;
        if (ReadOpt()) {
          fn.FFromDirection = ReadAlt() == 1 ? TzvSqlDirection::dirRight : TzvSqlDirection::dirLeft;
          Skip(1);
        }
        fn.FArg2 = BuildSimpleExpression(&fn);
        // Without a direction of its own, the second part takes that of the first. FROM RIGHT 3
        // FOR 2 uses dirRight twice, while FROM RIGHT 3 FOR LEFT 2 overrides it a few lines below.
        fn.FArg3Direction = fn.FFromDirection;
        if (ReadOpt()) {
          // Tells the meaning of FArg3: after TO (code 1) it is true, after FOR it is false.
          fn.FArg3IsTo = ReadAlt() == 1;
          Skip(1);
          if (ReadOpt()) {
            fn.FArg3Direction = ReadAlt() == 1 ? TzvSqlDirection::dirRight : TzvSqlDirection::dirLeft;
            Skip(1);
          }
          fn.FArg3 = BuildSimpleExpression(&fn);
        }
        fn.FPositionUnits = BuildLengthUnits();
      } else {
        Skip(1); // "SIMILAR"
        BuildOptionalTo();
        // Changes how the other fields are to be read: FArg2 is then the pattern and FArg3 the
        // GROUP expression. Directions and position units are not set in this branch.
        fn.FArg2IsSimilar = true;
        fn.FArg2 = BuildSimpleExpression(&fn);
        if (ReadOpt()) fn.FSimilarIgnoreCase = BuildIgnoreCase();
        if (ReadOpt()) {
          Skip(1); // "GROUP"
          fn.FArg3 = BuildSimpleExpression(&fn);
        }
      }
    }
    // The one ")" for all the forms of both functions, so no branch above may pass over it.
    Skip(1); // ")"
    return node.release();
  }
  case 10: // SYSTEM_ROW#
    Skip(1);
    return new TzvSqlsfSystemRow(aParent);
  case 11: { // TRIM
    TzvSqlNodeHolder<TzvSqlsfTrim> node(new TzvSqlsfTrim(aParent));
    Skip(2);
    if (ReadOpt()) {
      const int32_t which = ReadAlt();
      Skip(1);
      // Follows the order LEADING, TRAILING, BOTH in SpecialFunction. When none is written, FLTB
      // keeps the value the node was created with.
      node->FLTB = which == 0 ? TzvSqlLTB::ltbLeading : which == 1 ? TzvSqlLTB::ltbTrailing : TzvSqlLTB::ltbBoth;
    }
    // The meaning of FArg1 depends on FArg2. TRIM(s) puts s in FArg1 and sets no FArg2, while
    // TRIM('x' FROM s) puts 'x' in FArg1 and s in FArg2.
    if (ReadOpt()) node->FArg1 = BuildSimpleExpression(node.get());
    if (ReadOpt()) {
      Skip(1); // "FROM"
      node->FArg2 = BuildSimpleExpression(node.get());
    }
    Skip(1);
    return node.release();
  }
  case 12:
    return BuildDateFunction(aParent, false);
  default:
    return BuildDateFunction(aParent, true);
  }
}

// Returns null for the word NULL and an expression otherwise. CASE and CAST store the result as it
// is, so a null pointer in their fields stands for the SQL NULL.
TzvSqlSimpleExpression* TzvSQLParser::BuildValueOrNull(TzvSqlNode* aParent) {
  TRuleScope scope(*this, zvrValueOrNull);
  if (ReadAlt() == 0) {
    Skip(1); // "NULL" leaves the target empty
    return nullptr;
  }
  return BuildSimpleExpression(aParent);
}

TzvSqlCharLenResultUnit TzvSQLParser::BuildLengthUnits() {
  TRuleScope scope(*this, zvrLengthUnits);
  // No USING clause gives the same result as USING CHARACTERS. OCTETS, at code 1, is the one
  // choice that yields clruBytes.
  if (!ReadOpt()) return TzvSqlCharLenResultUnit::clruCharCount;
  Skip(1); // "USING"
  const int32_t which = ReadAlt();
  Skip(1);
  return which == 1 ? TzvSqlCharLenResultUnit::clruBytes : TzvSqlCharLenResultUnit::clruCharCount;
}

// Called once ReadOpt has said that the two words are there, so the answer is true without any
// further look.
bool TzvSQLParser::BuildIgnoreCase() {
  TRuleScope scope(*this, zvrIgnoreCase);
  Skip(2);
  return true;
}

// ---- DATE( ) and ISODATE( ) ---------------------------------------------------------------------------------------

void TzvSQLParser::BuildDatePartValue(TzvSqlsfDate& aFunction, TzvSqlDateFieldValue& aSlot) {
  TRuleScope scope(*this, zvrDatePartValue);
  using V = TzvSqlDateFieldValueType;
  // Fills the value part of a slot and nothing else. The field type and the overflow action are
  // set by the caller, which knows which part of the date the slot holds.
  switch (ReadAlt()) {
  case 0:
    Skip(1);
    aSlot.ValueType = V::vtNull;
    return;
  case 1:
    Skip(1);
    aSlot.ValueType = V::vtPrev;
    return;
  case 2:
    Skip(1);
    aSlot.ValueType = V::vtCurrent;
    return;
  case 3:
    Skip(1);
    aSlot.ValueType = V::vtNext;
    return;
  default:
    if (ReadOpt()) {
      Skip(2); // "EXTRACT" "FROM"
      aSlot.ValueType = V::vtExtractFrom;
    } else {
      aSlot.ValueType = V::vtSimple;
    }
    // The expression is created under the function, and the slot refers to it. The type set just
    // above says whether it is the value itself or a date to extract the part from.
    aSlot.SimpleExp = BuildSimpleExpression(&aFunction);
  }
}

void TzvSQLParser::BuildDatePartBound(TzvSqlsfDate& aFunction, TzvSqlDateFieldValue& aSlot) {
  TRuleScope scope(*this, zvrDatePartBound);
  switch (ReadAlt()) {
  case 0:
    Skip(1);
    aSlot.ValueType = TzvSqlDateFieldValueType::vtFirst;
    return;
  case 1:
    Skip(1);
    aSlot.ValueType = TzvSqlDateFieldValueType::vtLast;
    return;
  default:
    // The remaining forms are those of DatePartValue, with a choice code of their own, so this
    // builder reads two codes for them and one for FIRST or LAST.
    BuildDatePartValue(aFunction, aSlot);
  }
}

void TzvSQLParser::BuildWeekdayName(TzvSqlsfDate& aFunction, TzvSqlDateFieldValue& aSlot) {
  TRuleScope scope(*this, zvrWeekdayName);
  if (ReadAlt() == 0) {
    // The inner code is the position of the word. WED is at 8, which gives day 3. The type
    // vtDayDirect marks that the value is in DirectValue and not in an expression.
    aSlot.DirectValue = zvcWeekdayValues[ReadAlt()];
    aSlot.ValueType = TzvSqlDateFieldValueType::vtDayDirect;
    Skip(1);
    return;
  }
  // Reached when no weekday word matched. The bound then sets the slot's type itself, and
  // DirectValue is not touched.
  BuildDatePartBound(aFunction, aSlot);
}

int32_t TzvSQLParser::BuildMonthName() {
  TRuleScope scope(*this, zvrMonthName);
  // Turns the position of the word into the month: AUG at 13 and AUGUST at 14 both give 8.
  const int32_t month = zvcMonthValues[ReadAlt()];
  Skip(1);
  return month;
}

TzvSqlOverflow TzvSQLParser::BuildOverflowAction() {
  TRuleScope scope(*this, zvrOverflowAction);
  // A missing action has a value of its own, ofDefault, and is not replaced by one of the three
  // named actions here.
  if (!ReadOpt()) return TzvSqlOverflow::ofDefault;
  const int32_t which = ReadAlt();
  Skip(1);
  if (ReadOpt()) Skip(1); // "OVERFLOW" adds nothing
  // RESTRICT, SIGNAL and CASCADE have the codes 0, 1 and 2, so CASCADE becomes ofRestrict + 2. The
  // enum must keep these three together and in this order.
  return static_cast<TzvSqlOverflow>(static_cast<int32_t>(TzvSqlOverflow::ofRestrict) + which);
}

// date_day_clause fills slot 3 (edDay) and, with a weekday, slot 4 (edISODOW).
void TzvSQLParser::BuildDateDayClause(TzvSqlsfDate& aFunction) {
  TRuleScope scope(*this, zvrDateDayClause);
  // The optional parts are read from the outside in, and each early return matches a part left out
  // in DateDayClause. For DATE(2024, 2, 30 DAY CASCADE), slot 3 gets 30, edDay and the CASCADE
  // action, and slot 4 is not touched.
  if (!ReadOpt()) return;
  Skip(1); // ","
  TzvSqlDateFieldValue& day = *aFunction.GetArg(3);
  BuildDatePartBound(aFunction, day);
  day.FieldType = TzvSqlExtractDef::edDay;
  if (!ReadOpt()) return;
  // With the word DAY the clause ends after the overflow action, as the grammar allows no weekday
  // there.
  if (ReadAlt() == 0) {
    Skip(1); // "DAY"
    day.Overflow = BuildOverflowAction();
    return;
  }
  day.Overflow = BuildOverflowAction();
  if (!ReadOpt()) return;
  // In DATE(2024, 3, 1 MONDAY) slot 3 holds 1 as edDay and slot 4 gets the direct value 1 as
  // edISODOW.
  TzvSqlDateFieldValue& weekday = *aFunction.GetArg(4);
  BuildWeekdayName(aFunction, weekday);
  weekday.FieldType = TzvSqlExtractDef::edISODOW;
  if (ReadOpt()) Skip(1); // "ISODAYOFWEEK"
  weekday.Overflow = BuildOverflowAction();
}

// isodate_day_clause fills slot 3 (edISOWOM, then the weekday into slot 4, or edISODOM).
void TzvSQLParser::BuildIsoDateDayClause(TzvSqlsfDate& aFunction) {
  TRuleScope scope(*this, zvrIsoDateDayClause);
  if (!ReadOpt()) return;
  Skip(1); // ","
  TzvSqlDateFieldValue& part = *aFunction.GetArg(3);
  BuildDatePartBound(aFunction, part);
  // Read without a ReadOpt first, because after the bound IsoDateDayClause has a plain choice. Its
  // second alternative also stands for no keyword at all.
  if (ReadAlt() == 0) {
    Skip(1); // "ISOWEEKOFMONTH"
    part.FieldType = TzvSqlExtractDef::edISOWOM;
    part.Overflow = BuildOverflowAction();
    // Slot 3 already holds the week of the month, so the weekday goes into slot 4.
    BuildIsoWeekdayClause(aFunction, 4);
    return;
  }
  if (ReadOpt()) Skip(1); // "ISODAYOFMONTH"
  // A number without a keyword is a day of the ISO month, the same as with ISODAYOFMONTH.
  part.FieldType = TzvSqlExtractDef::edISODOM;
  part.Overflow = BuildOverflowAction();
}

// The caller picks the slot: 3 after a week of the year, where slot 3 is still free, and 4 after a
// week of the month. If the clause is missing, the slot is not touched.
void TzvSQLParser::BuildIsoWeekdayClause(TzvSqlsfDate& aFunction, int32_t aSlot) {
  TRuleScope scope(*this, zvrIsoWeekdayClause);
  if (!ReadOpt()) return;
  Skip(1); // ","
  TzvSqlDateFieldValue& weekday = *aFunction.GetArg(aSlot);
  BuildWeekdayName(aFunction, weekday);
  weekday.FieldType = TzvSqlExtractDef::edISODOW;
  if (ReadOpt()) Skip(1); // "ISODAYOFWEEK"
  weekday.Overflow = BuildOverflowAction();
}

// Builds both functions, with aIso choosing the node class, the rule and the field types. The
// slots are fixed: 0 for the defaults, 1 for the year, 2 for the second part, 3 and 4 for what the
// day clauses add. DATE(2024, MAR, 5) gives slot 1 the year 2024, slot 2 the direct month 3 and
// slot 3 the day 5.
TzvSqlSimpleFunc* TzvSQLParser::BuildDateFunction(TzvSqlNode* aParent, bool aIso) {
  TRuleScope scope(*this, aIso ? zvrIsoDateFunction : zvrDateFunction);
  using E = TzvSqlExtractDef;
  TzvSqlNodeHolder<TzvSqlsfDate> node(aIso ? new TzvSqlsfISODate(aParent) : new TzvSqlsfDate(aParent));
  TzvSqlsfDate& fn = *node;
  Skip(2); // "DATE" / "ISODATE", "("
  // Slot 0, the default: the first day, signalling overflows, unless a DEFAULT clause says otherwise.
  TzvSqlDateFieldValue& defaults = *fn.GetArg(0);
  defaults.ValueType = TzvSqlDateFieldValueType::vtFirst;
  defaults.Overflow = TzvSqlOverflow::ofSignal;
  {
    TRuleScope clause(*this, zvrDateDefaultClause);
    if (ReadOpt()) {
      Skip(1); // "DEFAULT"
      // DEFAULT may be followed by an action alone. The bound is then missing and the slot keeps
      // vtFirst from above.
      if (ReadOpt()) BuildDatePartBound(fn, defaults);
      // Replaces ofSignal whenever the clause is written. DEFAULT LAST without an action therefore
      // stores ofDefault.
      defaults.Overflow = BuildOverflowAction();
      Skip(1); // ","
    }
  }
  // Slot 1: the year.
  TzvSqlDateFieldValue& year = *fn.GetArg(1);
  BuildDatePartValue(fn, year);
  year.FieldType = aIso ? E::edISOYear : E::edYear;
  if (ReadOpt()) Skip(1); // "YEAR" / "ISOYEAR"
  // DATE(2024) stops here and leaves the slots from 2 on as the node created them.
  if (ReadOpt()) {
    Skip(1); // ","
    TzvSqlDateFieldValue& second = *fn.GetArg(2);
    if (ReadAlt() == 0) { // a month name
      second.DirectValue = BuildMonthName();
      second.ValueType = TzvSqlDateFieldValueType::vtMonthDirect;
      second.FieldType = aIso ? E::edISOMonth : E::edMonth;
      if (ReadOpt()) Skip(1); // "MONTH" / "ISOMONTH"
      second.Overflow = BuildOverflowAction();
      if (aIso)
        BuildIsoDateDayClause(fn);
      else
        BuildDateDayClause(fn);
    } else {
      // The value comes before the word that says what it is, so the slot is filled first and its
      // field type is set in the branches below.
      BuildDatePartBound(fn, second);
      const int32_t which = ReadAlt();
      if (!aIso) {
        // A quarter or a day of the year takes no day clause, so slots 3 and 4 stay unused in this
        // branch.
        if (which == 0 || which == 1) { // "QUARTER" / "DAYOFYEAR"
          Skip(1);
          second.FieldType = which == 0 ? E::edQuarter : E::edDOY;
          second.Overflow = BuildOverflowAction();
        } else {
          if (ReadOpt()) Skip(1); // "MONTH"
          // Also the meaning of a number without a keyword: DATE(2024, 5) is month 5.
          second.FieldType = E::edMonth;
          second.Overflow = BuildOverflowAction();
          BuildDateDayClause(fn);
        }
      } else if (which == 0) { // "ISODAYOFYEAR"
        Skip(1);
        second.FieldType = E::edISODOY;
        second.Overflow = BuildOverflowAction();
      } else if (which == 1) { // "ISOMONTH"
        Skip(1);
        second.FieldType = E::edISOMonth;
        second.Overflow = BuildOverflowAction();
        BuildIsoDateDayClause(fn);
      } else { // [ "ISOWEEK" ]
        if (ReadOpt()) Skip(1);
        // A number without a keyword is a week here, so ISODATE(2024, 5) means week 5 where DATE
        // would mean month 5.
        second.FieldType = E::edISOWeek;
        second.Overflow = BuildOverflowAction();
        // No day or week of the month comes in between, so the weekday takes slot 3.
        BuildIsoWeekdayClause(fn, 3);
      }
    }
  }
  Skip(1); // ")"
  return node.release();
}
