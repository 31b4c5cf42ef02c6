// The condition grammar of TzvSQLParser: OR, AND and NOT, comparisons (with ALL, ANY and SOME), BETWEEN, LIKE,
// SIMILAR, IN, MATCH, IS, EXISTS, UNIQUE and CONTAINS. Filters, CHECK constraints and column calculators parse a
// condition alone through the condition entry point; every statement uses it for its truth values, and a
// parenthesised value expression is first read as a condition (so condition is memoised, like simple_expression).
//
// The one compile-time error of the family: a comparison whose right operand is the NULL literal.
#include "zvsqlCPComp.h"
#include "zvsqlCPContains.h"
#include "zvsqlCPLike.h"
#include "zvsqlCPPredicates.h"
#include "zvsqlCondTree.h"
#include "zvsqlIn.h"
#include "zvsqlInSub.h"
#include "zvsqlSQLParser.h"
#include "zvsqlSimpleExpr.h"

// ---- Pass 1 -------------------------------------------------------------------------------------------------------

// condition: condition_term { "OR" condition_term }
bool TzvSQLParser::Condition() {
  TRuleScope scope(*this, zvrCondition);
  return Memo(zvrCondition, [this] { return List(Rule(&TzvSQLParser::ConditionTerm), zvtk_OR); });
}

// condition_term: condition_factor { "AND" condition_factor }
bool TzvSQLParser::ConditionTerm() {
  TRuleScope scope(*this, zvrConditionTerm);
  return List(Rule(&TzvSQLParser::ConditionFactor), zvtk_AND);
}

// condition_factor: optional_not condition_primary
bool TzvSQLParser::ConditionFactor() {
  TRuleScope scope(*this, zvrConditionFactor);
  return SeqIn(Rule(&TzvSQLParser::OptionalNot), Rule(&TzvSQLParser::ConditionPrimary));
}

// condition_primary: exists_predicate | unique_predicate | contains_predicate | simple_expression [ predicate_part ]
// exists_predicate: "EXISTS" "(" query_select ")"
// unique_predicate: "UNIQUE" "(" query_expression ")"
bool TzvSQLParser::ConditionPrimary() {
  TRuleScope scope(*this, zvrConditionPrimary);
  return Alt(
      [this] {
        return SeqIn(Tok(zvtk_EXISTS), Tok(zvtkLParen), Rule(&TzvSQLParser::QuerySelect), Tok(zvtkRParen));
      },
      [this] {
        return SeqIn(Tok(zvtk_UNIQUE), Tok(zvtkLParen), Rule(&TzvSQLParser::QueryExpression), Tok(zvtkRParen));
      },
      Rule(&TzvSQLParser::ContainsPredicate),
      [this] {
        if (!SimpleExpression()) return false;
        return Opt(Rule(&TzvSQLParser::PredicatePart));
      });
}

// predicate_part: comparison_part | optional_not between_part | optional_not like_part | optional_not similar_part
//               | optional_not in_part | match_part | is_part
// between_part: "BETWEEN" simple_expression "AND" simple_expression
// like_part: "LIKE" simple_expression [ "ESCAPE" simple_expression ] [ ignore_case ]
// similar_part: "SIMILAR" optional_to simple_expression [ ignore_case ]
// in_part: "IN" "(" ( query_select | simple_expression_list ) ")"
// match_part: "MATCH" [ "UNIQUE" ] [ "PARTIAL" | "FULL" | "SIMPLE" ] "(" query_select ")"
// is_part: "IS" optional_not ( "NULL" | "TRUE" | "FALSE" | "UNKNOWN" )
bool TzvSQLParser::PredicatePart() {
  TRuleScope scope(*this, zvrPredicatePart);
  const auto expr = Rule(&TzvSQLParser::SimpleExpression);
  const auto notThen = [this](auto aPart) { return SeqIn(Rule(&TzvSQLParser::OptionalNot), aPart); };
  return Alt(
      Rule(&TzvSQLParser::ComparisonPart),
      [&] { return notThen([&] { return SeqIn(Tok(zvtk_BETWEEN), expr, Tok(zvtk_AND), expr); }); },
      [&] {
        return notThen([&] {
          return SeqIn(Tok(zvtk_LIKE), expr, [&] { return Opt([&] { return Seq(Tok(zvtk_ESCAPE), expr); }); },
                     [this] { return Opt(Rule(&TzvSQLParser::IgnoreCase)); });
        });
      },
      [&] {
        return notThen([&] {
          return SeqIn(Tok(zvtk_SIMILAR), Rule(&TzvSQLParser::OptionalTo), expr,
                     [this] { return Opt(Rule(&TzvSQLParser::IgnoreCase)); });
        });
      },
      [&] {
        return notThen([&] {
          return SeqIn(Tok(zvtk_IN), Tok(zvtkLParen),
                     [this] {
                       return Alt(Rule(&TzvSQLParser::QuerySelect),
                                  Rule(&TzvSQLParser::SimpleExpressionList));
                     },
                     Tok(zvtkRParen));
        });
      },
      [this] {
        return SeqIn(Tok(zvtk_MATCH), [this] { return Opt(Tok(zvtk_UNIQUE)); },
                   [this] { return Opt([this] { return AltTok({zvtk_PARTIAL, zvtk_FULL, zvtk_SIMPLE}); }); },
                   Tok(zvtkLParen), Rule(&TzvSQLParser::QuerySelect), Tok(zvtkRParen));
      },
      [this] {
        return SeqIn(Tok(zvtk_IS), Rule(&TzvSQLParser::OptionalNot),
                   [this] { return AltTok({zvtk_NULL, zvtk_TRUE, zvtk_FALSE, zvtk_UNKNOWN}); });
      });
}

// comparison_part: comparison_operator ( all_or_any_clause | simple_expression )
// comparison_operator: "=" | "<=" | "<" | ">" | ">=" | "<>" | "%" | "%%"
bool TzvSQLParser::ComparisonPart() {
  TRuleScope scope(*this, zvrComparisonPart);
  return SeqIn(
      [this] {
        return AltTok({zvtkEqual, zvtkLessEqual, zvtkLess, zvtkGreater, zvtkGreaterEqual, zvtkNotEqual, zvtkPercent,
                       zvtkPercentPercent});
      },
      [this] { return Alt(Rule(&TzvSQLParser::AllOrAnyClause), Rule(&TzvSQLParser::SimpleExpression)); });
}

// all_or_any_clause: ( "ALL" | "ANY" | "SOME" ) "(" query_select ")"
bool TzvSQLParser::AllOrAnyClause() {
  TRuleScope scope(*this, zvrAllOrAnyClause);
  return Seq([this] { return AltTok({zvtk_ALL, zvtk_ANY, zvtk_SOME}); }, Tok(zvtkLParen),
             Rule(&TzvSQLParser::QuerySelect), Tok(zvtkRParen));
}

// contains_predicate: "CONTAINS" "(" name "," full_text_condition ")"
// full_text_condition: [ full_text_term { "OR" full_text_term } ]   (a term may be empty, so there is always one)
bool TzvSQLParser::ContainsPredicate() {
  TRuleScope scope(*this, zvrContainsPredicate);
  return Seq(Tok(zvtk_CONTAINS), Tok(zvtkLParen), Rule(&TzvSQLParser::Name), Tok(zvtkComma),
             [this] { return List(Rule(&TzvSQLParser::FullTextTerm), zvtk_OR); }, Tok(zvtkRParen));
}

// full_text_term: [ full_text_factor { "AND" full_text_factor } ]
bool TzvSQLParser::FullTextTerm() {
  TRuleScope scope(*this, zvrFullTextTerm);
  return OptList(Rule(&TzvSQLParser::FullTextFactor), zvtk_AND);
}

// full_text_factor: optional_not [ "STARTS" "WITH" ] simple_expression
bool TzvSQLParser::FullTextFactor() {
  TRuleScope scope(*this, zvrFullTextFactor);
  return Seq(Rule(&TzvSQLParser::OptionalNot),
             [this] { return Opt([this] { return Seq(Tok(zvtk_STARTS), Tok(zvtk_WITH)); }); },
             Rule(&TzvSQLParser::SimpleExpression));
}

// ---- Pass 2 -------------------------------------------------------------------------------------------------------

TzvSqlNode* TzvSQLParser::BuildCondition(TzvSqlNode* aParent) {
  TRuleScope scope(*this, zvrCondition);
  TzvSqlNodeHolder<TzvSqlCondExp> condition(new TzvSqlCondExp(aParent));
  ReadListStart();
  do
    condition->AddCondTerm(static_cast<TzvSqlCondTerm*>(BuildConditionTerm(condition.get())));
  while (ReadListNext());
  return condition.release();
}

TzvSqlNode* TzvSQLParser::BuildConditionTerm(TzvSqlNode* aParent) {
  TRuleScope scope(*this, zvrConditionTerm);
  TzvSqlNodeHolder<TzvSqlCondTerm> term(new TzvSqlCondTerm(aParent));
  term->FLocation = PrevToken();
  ReadListStart();
  do
    term->AddCondFactor(static_cast<TzvSqlCondFactor*>(BuildConditionFactor(term.get())));
  while (ReadListNext());
  return term.release();
}

TzvSqlNode* TzvSQLParser::BuildConditionFactor(TzvSqlNode* aParent) {
  TRuleScope scope(*this, zvrConditionFactor);
  TzvSqlNodeHolder<TzvSqlCondFactor> factor(new TzvSqlCondFactor(aParent));
  factor->FLocation = PrevToken();
  factor->FUnaryNot = BuildOptionalNot();
  factor->SetCondPrimary(static_cast<TzvSqlCP*>(BuildConditionPrimary(factor.get())));
  return factor.release();
}

TzvSqlNode* TzvSQLParser::BuildConditionPrimary(TzvSqlNode* aParent) {
  TRuleScope scope(*this, zvrConditionPrimary);
  switch (ReadAlt()) {
  case 0: { // EXISTS
    TzvSqlNodeHolder<TzvSqlCPExists> node(new TzvSqlCPExists(aParent));
    Skip(2);
    node->FSubQuery = BuildQuerySelect(node.get());
    Skip(1);
    return node.release();
  }
  case 1: { // UNIQUE
    TzvSqlNodeHolder<TzvSqlCPUnique> node(new TzvSqlCPUnique(aParent));
    Skip(2);
    node->FSubQuery = BuildQueryExpression(node.get());
    Skip(1);
    return node.release();
  }
  case 2:
    return BuildContainsPredicate(aParent);
  default:
    break;
  }
  // simple_expression [ predicate_part ]: the operand first, under the condition factor.
  TzvSqlNodeHolder<TzvSqlSimpleExpression> operandHolder(BuildSimpleExpression(aParent));
  // Moves the operand into the predicate that now holds it.
  const auto takeOperand = [&](TzvSqlNode* aPredicate, TzvSqlSimpleExpression*& aTarget) {
    operandHolder->Reparent(aPredicate);
    aTarget = operandHolder.release();
  };
  if (!ReadOpt()) { // a bare value used as a truth value
    TzvSqlNodeHolder<TzvSqlCPSimple> node(new TzvSqlCPSimple(aParent));
    takeOperand(node.get(), node->FSimpleExp1);
    node->FRelOp = TzvSqlRelOp::roNone;
    return node.release();
  }
  TRuleScope part(*this, zvrPredicatePart);
  switch (ReadAlt()) {
  case 0: { // comparison
    TRuleScope comparison(*this, zvrComparisonPart);
    TzvSqlNodeHolder<TzvSqlCPSimple> node(new TzvSqlCPSimple(aParent));
    takeOperand(node.get(), node->FSimpleExp1);
    node->FRelOp = static_cast<TzvSqlRelOp>(static_cast<int32_t>(TzvSqlRelOp::roEQ) + ReadAlt());
    Skip(1);
    node->FRelOpTok = CurTokenPtr();
    if (ReadAlt() == 0) {
      TRuleScope clause(*this, zvrAllOrAnyClause);
      TzvSqlNodeHolder<TzvSqlAllOrAnyClause> quantified(new TzvSqlAllOrAnyClause(node.get()));
      quantified->FAll = ReadAlt() == 0; // ANY and SOME are the same
      Skip(2);
      quantified->FSubQuery = BuildQuerySelect(quantified.get());
      Skip(1);
      node->FAllOrAnyClause = quantified.release();
    } else {
      node->FSimpleExp2 = BuildSimpleExpression(node.get());
      if (node->FSimpleExp2->IsNullLiteral())
        throw Exception(u"Comparing against literal NULL is not allowed (" + LocationText(node->FRelOpTok) +
                        u"). Use an IS NULL test instead");
    }
    return node.release();
  }
  case 1: { // [ NOT ] BETWEEN
    TzvSqlNodeHolder<TzvSqlCPBetween> node(new TzvSqlCPBetween(aParent));
    takeOperand(node.get(), node->FSimpleExp);
    node->FNegated = BuildOptionalNot();
    Skip(1);
    node->FSimpleLow = BuildSimpleExpression(node.get());
    Skip(1);
    node->FSimpleHigh = BuildSimpleExpression(node.get());
    return node.release();
  }
  case 2: // [ NOT ] LIKE
    return BuildLikePart(aParent, operandHolder);
  case 3: // [ NOT ] SIMILAR
    return BuildSimilarPart(aParent, operandHolder);
  case 4: { // [ NOT ] IN
    TzvSqlNodeHolder<TzvSqlCPIn> node(new TzvSqlCPIn(aParent));
    takeOperand(node.get(), node->FSimpleExp);
    const bool negated = BuildOptionalNot();
    Skip(2);
    if (ReadAlt() == 0) { // the query is tried first
      TzvSqlNodeHolder<TzvSqlInSub> sub(new TzvSqlInSub(node.get()));
      sub->FSubQuery = BuildQuerySelect(sub.get());
      node->FInClause = sub.release();
    } else {
      TzvSqlNodeHolder<TzvSqlInSimple> list(new TzvSqlInSimple(node.get()));
      list->SetSimpleExpList(BuildSimpleExpressionList(list.get()));
      node->FInClause = list.release();
    }
    node->FInClause->SetNegated(negated);
    Skip(1);
    return node.release();
  }
  case 5: { // MATCH
    TzvSqlNodeHolder<TzvSqlCPMatch> node(new TzvSqlCPMatch(aParent));
    takeOperand(node.get(), node->FSimpleExp);
    Skip(1);
    if (ReadOpt()) {
      Skip(1);
      node->FUnique = true;
    }
    node->FOption = TzvSqlMatchOption::moUnspec;
    if (ReadOpt()) {
      const int32_t which = ReadAlt();
      Skip(1);
      node->FOption = which == 0 ? TzvSqlMatchOption::moPartial
                      : which == 1 ? TzvSqlMatchOption::moFull
                                   : TzvSqlMatchOption::moUnspec;
    }
    Skip(1);
    node->FSubQuery = BuildQuerySelect(node.get());
    Skip(1);
    return node.release();
  }
  default: { // IS [ NOT ]
    TzvSqlNodeHolder<TzvSqlCPIs> node(new TzvSqlCPIs(aParent));
    takeOperand(node.get(), node->FSimpleExp);
    Skip(1);
    node->FUnaryNot = BuildOptionalNot();
    node->FIsOp = static_cast<TzvSqlIsOp>(ReadAlt());
    Skip(1);
    return node.release();
  }
  }
}

// CONTAINS: one term per OR branch (an empty branch is a term without factors), one factor per AND operand.
TzvSqlNode* TzvSQLParser::BuildContainsPredicate(TzvSqlNode* aParent) {
  TRuleScope scope(*this, zvrContainsPredicate);
  TzvSqlNodeHolder<TzvSqlCPContains> node(new TzvSqlCPContains(aParent));
  Skip(2); // "CONTAINS" "("
  node->SetIndexName(BuildName());
  Skip(1); // ","
  ReadListStart();
  do {
    TRuleScope termScope(*this, zvrFullTextTerm);
    TzvSqlFullTextSearchTerm* term = node->AddTerm(new TzvSqlFullTextSearchTerm(node.get()));
    if (ReadListStart()) {
      do {
        TRuleScope factorScope(*this, zvrFullTextFactor);
        TzvSqlFullTextSearchFactor* factor = term->AddFactor(new TzvSqlFullTextSearchFactor(term));
        factor->SetNegated(BuildOptionalNot());
        if (ReadOpt()) {
          Skip(2); // "STARTS" "WITH"
          factor->SetStartsWith(true);
        }
        factor->SetExpr(BuildSimpleExpression(factor));
      } while (ReadListNext());
    }
  } while (ReadListNext());
  Skip(1); // ")"
  return node.release();
}

// [ NOT ] LIKE pattern [ ESCAPE escape ] [ IGNORE CASE ]
TzvSqlNode* TzvSQLParser::BuildLikePart(TzvSqlNode* aParent, TzvSqlNodeHolder<TzvSqlSimpleExpression>& aOperand) {
  TzvSqlNodeHolder<TzvSqlCPLike> node(new TzvSqlCPLike(aParent));
  aOperand->Reparent(node.get());
  node->FSimpleExp = aOperand.release();
  node->FNegated = BuildOptionalNot();
  Skip(1); // "LIKE"
  node->FPatternExp = BuildSimpleExpression(node.get());
  if (ReadOpt()) {
    Skip(1); // "ESCAPE"
    node->FEscapeExp = BuildSimpleExpression(node.get());
  }
  if (ReadOpt()) node->FIgnoreCase = BuildIgnoreCase();
  return node.release();
}

// [ NOT ] SIMILAR [ TO ] pattern [ IGNORE CASE ]
TzvSqlNode* TzvSQLParser::BuildSimilarPart(TzvSqlNode* aParent, TzvSqlNodeHolder<TzvSqlSimpleExpression>& aOperand) {
  TzvSqlNodeHolder<TzvSqlCPSimilar> node(new TzvSqlCPSimilar(aParent));
  aOperand->Reparent(node.get());
  node->FSimpleExp = aOperand.release();
  node->FNegated = BuildOptionalNot();
  Skip(1); // "SIMILAR"
  BuildOptionalTo();
  node->FPatternExp = BuildSimpleExpression(node.get());
  if (ReadOpt()) node->FIgnoreCase = BuildIgnoreCase();
  return node.release();
}
