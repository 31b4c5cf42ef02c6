// The query grammar of TzvSQLParser: query expressions with UNION, EXCEPT and INTERSECT, the SELECT query
// (SELECT with TOP, the select list, INTO, FROM, WHERE, GROUP BY, HAVING, ORDER BY), table references, derived
// tables, table functions, joined tables and the sort options. Alternatives are tried in the order written; that
// order is part of the language: a query expression is first tried as a joined table, then as a non-join query
// expression, then as a parenthesised query, so (SELECT a FROM t) is a query primary in parentheses and only
// (a JOIN b ON ...) reaches the parenthesised query.
//
// The backtracking hot spot: a parenthesised SELECT in FROM is first read as a join operand, then as a derived
// table, and a parenthesised query expression is read as a joined table before it is read as a query primary. So
// query_expression, non_join_query_expression and select_query are memoised; with the memo, derived tables
// nested n deep cost steps linear in n.
//
// Lists (select items, FROM items, set operations, INTERSECT operands, join clauses) are repetitions, never
// recursion per element, so long UNION chains and joins of many tables take a bounded stack.
#include "zvsdKeyDescriptor.h"
#include "zvsqlCondTree.h"
#include "zvsqlFactors.h"
#include "zvsqlFieldRef.h"
#include "zvsqlSQLParser.h"
#include "zvsqlSimpleExpr.h"
#include "zvsqlTableExp.h"

// ---- Pass 1 -------------------------------------------------------------------------------------------------------

bool TzvSQLParser::QuerySelect() {
  return SelectQuery();
}

bool TzvSQLParser::QueryExpression() {
  return QueryExpressionRule();
}

// query_expression: ( joined_table | non_join_query_expression | parenthesized_query )
//                   { ( "UNION" | "EXCEPT" ) [ "ALL" | "DISTINCT" ] query_term }
bool TzvSQLParser::QueryExpressionRule() {
  TRuleScope scope(*this, zvrQueryExpression);
  return Memo(zvrQueryExpression, [this] {
    if (!Alt(Rule(&TzvSQLParser::JoinedTable), Rule(&TzvSQLParser::NonJoinQueryExpression),
             Rule(&TzvSQLParser::ParenthesizedQuery)))
      return false;
    return Rep([this] {
      return SeqIn([this] { return AltTok({zvtk_UNION, zvtk_EXCEPT}); },
                   [this] { return Opt([this] { return AltTok({zvtk_ALL, zvtk_DISTINCT}); }); },
                   Rule(&TzvSQLParser::QueryTerm));
    });
  });
}

// non_join_query_expression: query_term
bool TzvSQLParser::NonJoinQueryExpression() {
  TRuleScope scope(*this, zvrNonJoinQueryExpression);
  return Memo(zvrNonJoinQueryExpression, [this] { return QueryTerm(); });
}

// query_term: query_primary { "INTERSECT" [ "ALL" | "DISTINCT" ] query_primary }
bool TzvSQLParser::QueryTerm() {
  TRuleScope scope(*this, zvrQueryTerm);
  if (!QueryPrimary()) return false;
  return Rep([this] {
    return SeqIn(Tok(zvtk_INTERSECT), [this] { return Opt([this] { return AltTok({zvtk_ALL, zvtk_DISTINCT}); }); },
                 Rule(&TzvSQLParser::QueryPrimary));
  });
}

// query_primary: select_query | "(" non_join_query_expression ")" | "TABLE" "(" routine_invocation ")"
bool TzvSQLParser::QueryPrimary() {
  TRuleScope scope(*this, zvrQueryPrimary);
  return Alt(Rule(&TzvSQLParser::SelectQuery),
             [this] {
               return SeqIn(Tok(zvtkLParen), Rule(&TzvSQLParser::NonJoinQueryExpression), Tok(zvtkRParen));
             },
             [this] {
               return SeqIn(Tok(zvtk_TABLE), Tok(zvtkLParen), Rule(&TzvSQLParser::TableRoutineInvocation),
                            Tok(zvtkRParen));
             });
}

// select_query: "SELECT" [ set_quantifier ] [ top_clause ] select_list [ "INTO" qualified_name ]
//   "FROM" table_reference_list [ "WHERE" condition ] [ "GROUP" "BY" group_by_list ] [ "HAVING" condition ]
//   [ "ORDER" "BY" order_by_list ]
bool TzvSQLParser::SelectQuery() {
  TRuleScope scope(*this, zvrSelectQuery);
  return Memo(zvrSelectQuery, [this] {
    return SeqIn(Tok(zvtk_SELECT), [this] { return Opt(Rule(&TzvSQLParser::SetQuantifier)); },
                 [this] { return Opt(Rule(&TzvSQLParser::TopClause)); }, Rule(&TzvSQLParser::SelectList),
                 [this] { return Opt([this] { return SeqIn(Tok(zvtk_INTO), Rule(&TzvSQLParser::QualifiedName)); }); },
                 Tok(zvtk_FROM), Rule(&TzvSQLParser::TableReferenceList),
                 [this] { return Opt(Rule(&TzvSQLParser::WhereClause)); },
                 [this] {
                   return Opt([this] {
                     return SeqIn(Tok(zvtk_GROUP), Tok(zvtk_BY), Rule(&TzvSQLParser::GroupByList));
                   });
                 },
                 [this] { return Opt([this] { return SeqIn(Tok(zvtk_HAVING), Rule(&TzvSQLParser::Condition)); }); },
                 [this] {
                   return Opt([this] {
                     return SeqIn(Tok(zvtk_ORDER), Tok(zvtk_BY), Rule(&TzvSQLParser::OrderByList));
                   });
                 });
  });
}

// top_clause: "TOP" top_value [ "PERCENT" ] [ "," top_value ]
bool TzvSQLParser::TopClause() {
  TRuleScope scope(*this, zvrTopClause);
  return SeqIn(Tok(zvtk_TOP), Rule(&TzvSQLParser::TopValue), [this] { return Opt(Tok(zvtk_PERCENT)); },
               [this] { return Opt([this] { return SeqIn(Tok(zvtkComma), Rule(&TzvSQLParser::TopValue)); }); });
}

// top_value: parameter | simple_expression
bool TzvSQLParser::TopValue() {
  TRuleScope scope(*this, zvrTopValue);
  return Alt(Rule(&TzvSQLParser::Parameter), Rule(&TzvSQLParser::SimpleExpression));
}

// select_list: select_item { "," select_item }
bool TzvSQLParser::SelectList() {
  TRuleScope scope(*this, zvrSelectList);
  return List(Rule(&TzvSQLParser::SelectItem), zvtkComma);
}

// select_item: "*" | condition [ column_alias ]
bool TzvSQLParser::SelectItem() {
  TRuleScope scope(*this, zvrSelectItem);
  return Alt(Tok(zvtkStar), [this] {
    if (!Condition()) return false;
    return Opt(Rule(&TzvSQLParser::ColumnAlias));
  });
}

// column_alias: optional_as name
bool TzvSQLParser::ColumnAlias() {
  TRuleScope scope(*this, zvrColumnAlias);
  return SeqIn(Rule(&TzvSQLParser::OptionalAs), Rule(&TzvSQLParser::Name));
}

// table_reference_list: table_reference { "," table_reference }
bool TzvSQLParser::TableReferenceList() {
  TRuleScope scope(*this, zvrTableReferenceList);
  return List(Rule(&TzvSQLParser::TableReference), zvtkComma);
}

// table_reference: ( derived_table_expression | table_primary ) optional_column_list
bool TzvSQLParser::TableReference() {
  TRuleScope scope(*this, zvrTableReference);
  return SeqIn([this] { return Alt(Rule(&TzvSQLParser::DerivedTableExpression), Rule(&TzvSQLParser::TablePrimary)); },
               Rule(&TzvSQLParser::OptionalColumnList));
}

// derived_table_expression: joined_table | parenthesized_query
bool TzvSQLParser::DerivedTableExpression() {
  TRuleScope scope(*this, zvrDerivedTableExpression);
  return Alt(Rule(&TzvSQLParser::JoinedTable), Rule(&TzvSQLParser::ParenthesizedQuery));
}

// table_primary: qualified_name [ correlation_name ]
//              | "TABLE" "(" qualified_name "(" argument_list ")" ")" correlation_name
bool TzvSQLParser::TablePrimary() {
  TRuleScope scope(*this, zvrTablePrimary);
  return Alt(
      [this] {
        return SeqIn(Rule(&TzvSQLParser::QualifiedName), [this] { return Opt(Rule(&TzvSQLParser::CorrelationName)); });
      },
      [this] {
        return SeqIn(Tok(zvtk_TABLE), Tok(zvtkLParen), Rule(&TzvSQLParser::QualifiedName), Tok(zvtkLParen),
                     Rule(&TzvSQLParser::ArgumentList), Tok(zvtkRParen), Tok(zvtkRParen),
                     Rule(&TzvSQLParser::CorrelationName));
      });
}

// correlation_name: optional_as name
bool TzvSQLParser::CorrelationName() {
  TRuleScope scope(*this, zvrCorrelationName);
  return SeqIn(Rule(&TzvSQLParser::OptionalAs), Rule(&TzvSQLParser::Name));
}

// join_operand: table_primary | "(" query_expression ")" [ correlation_name ]
bool TzvSQLParser::JoinOperand() {
  TRuleScope scope(*this, zvrJoinOperand);
  return Alt(Rule(&TzvSQLParser::TablePrimary), [this] {
    return SeqIn(Tok(zvtkLParen), Rule(&TzvSQLParser::QueryExpressionRule), Tok(zvtkRParen),
                 [this] { return Opt(Rule(&TzvSQLParser::CorrelationName)); });
  });
}

// joined_table: join_operand join_clause { join_clause } [ correlation_name ]
//
// Before the first operand one code more is recorded: the number of join clauses, so that the build can create the
// nest of joins in its final shape before it builds the operands (see BuildJoinedTable).
bool TzvSQLParser::JoinedTable() {
  TRuleScope scope(*this, zvrJoinedTable);
  const int32_t countAt = CodePtr;
  RecordCode(0);
  if (!JoinOperand()) return false;
  int32_t count = 0;
  if (!Rep1([this, &count] {
        if (!JoinClause()) return false;
        ++count;
        return true;
      }))
    return false;
  FCodes[static_cast<std::size_t>(countAt)] = count;
  return Opt(Rule(&TzvSQLParser::CorrelationName));
}

// join_clause: "CROSS" "JOIN" join_operand
//   | [ "NATURAL" ] [ "INNER" | "LEFT" [ "OUTER" ] | "RIGHT" [ "OUTER" ] | "FULL" [ "OUTER" ] ] "JOIN" join_operand
//     [ "ON" condition | "USING" "(" using_column_list ")" ]
bool TzvSQLParser::JoinClause() {
  TRuleScope scope(*this, zvrJoinClause);
  const auto outer = [this] { return Opt(Tok(zvtk_OUTER)); };
  return Alt([this] { return SeqIn(Tok(zvtk_CROSS), Tok(zvtk_JOIN), Rule(&TzvSQLParser::JoinOperand)); },
             [&] {
               return SeqIn(
                   [this] { return Opt(Tok(zvtk_NATURAL)); },
                   [&] {
                     return Opt([&] {
                       return Alt(Tok(zvtk_INNER), [&] { return SeqIn(Tok(zvtk_LEFT), outer); },
                                  [&] { return SeqIn(Tok(zvtk_RIGHT), outer); },
                                  [&] { return SeqIn(Tok(zvtk_FULL), outer); });
                     });
                   },
                   Tok(zvtk_JOIN), Rule(&TzvSQLParser::JoinOperand), [this] {
                     return Opt([this] {
                       return Alt([this] { return SeqIn(Tok(zvtk_ON), Rule(&TzvSQLParser::Condition)); },
                                  [this] {
                                    return SeqIn(Tok(zvtk_USING), Tok(zvtkLParen),
                                                 Rule(&TzvSQLParser::UsingColumnList), Tok(zvtkRParen));
                                  });
                     });
                   });
             });
}

// using_column_list: name { "," name }
bool TzvSQLParser::UsingColumnList() {
  TRuleScope scope(*this, zvrUsingColumnList);
  return List(Rule(&TzvSQLParser::Name), zvtkComma);
}

// parenthesized_query: "(" query_expression ")" [ correlation_name ]
bool TzvSQLParser::ParenthesizedQuery() {
  TRuleScope scope(*this, zvrParenthesizedQuery);
  return SeqIn(Tok(zvtkLParen), Rule(&TzvSQLParser::QueryExpressionRule), Tok(zvtkRParen),
               [this] { return Opt(Rule(&TzvSQLParser::CorrelationName)); });
}

// optional_column_list: [ "(" column_name_list ")" ]
bool TzvSQLParser::OptionalColumnList() {
  TRuleScope scope(*this, zvrOptionalColumnList);
  return Opt([this] { return SeqIn(Tok(zvtkLParen), Rule(&TzvSQLParser::ColumnNameList), Tok(zvtkRParen)); });
}

// column_name_list: name { "," name }
bool TzvSQLParser::ColumnNameList() {
  TRuleScope scope(*this, zvrColumnNameList);
  return List(Rule(&TzvSQLParser::Name), zvtkComma);
}

// group_by_list: group_by_item { "," group_by_item }
bool TzvSQLParser::GroupByList() {
  TRuleScope scope(*this, zvrGroupByList);
  return List(Rule(&TzvSQLParser::GroupByItem), zvtkComma);
}

// group_by_item: qualified_name collation_clause
bool TzvSQLParser::GroupByItem() {
  TRuleScope scope(*this, zvrGroupByItem);
  return SeqIn(Rule(&TzvSQLParser::QualifiedName), Rule(&TzvSQLParser::CollationClause));
}

// order_by_list: order_by_item { "," order_by_item }
bool TzvSQLParser::OrderByList() {
  TRuleScope scope(*this, zvrOrderByList);
  return List(Rule(&TzvSQLParser::OrderByItem), zvtkComma);
}

// order_by_item: ( order_column_reference | unsigned integer literal ) sort_options
// order_column_reference: qualified_name
bool TzvSQLParser::OrderByItem() {
  TRuleScope scope(*this, zvrOrderByItem);
  return SeqIn([this] { return Alt(Rule(&TzvSQLParser::QualifiedName), Tok(zvtkUnsignedIntegerLiteral)); },
               Rule(&TzvSQLParser::SortOptions));
}

// sort_options: collation_clause { ignore_case } [ "ASC" | "DESC" ]
//               [ "NULLS" ( "FIRST" | "LAST" | "ONLY" ) | "NO" "NULLS" ]
bool TzvSQLParser::SortOptions() {
  TRuleScope scope(*this, zvrSortOptions);
  return SeqIn(Rule(&TzvSQLParser::CollationClause), [this] { return Rep(Rule(&TzvSQLParser::IgnoreCase)); },
               [this] { return Opt([this] { return AltTok({zvtk_ASC, zvtk_DESC}); }); },
               [this] {
                 return Opt([this] {
                   return Alt(
                       [this] {
                         return SeqIn(Tok(zvtk_NULLS), [this] { return AltTok({zvtk_FIRST, zvtk_LAST, zvtk_ONLY}); });
                       },
                       [this] { return SeqIn(Tok(zvtk_NO), Tok(zvtk_NULLS)); });
                 });
               });
}

// ---- Pass 2 -------------------------------------------------------------------------------------------------------

namespace {

// The flag a SELECT shows while its WHERE condition is built, set back also when the build raises.
class TzvsqlInWhereScope {
public:
  explicit TzvsqlInWhereScope(TzvSqlSELECT& aSelect) noexcept : FSelect(aSelect) { FSelect.FInWhere = true; }
  ~TzvsqlInWhereScope() { FSelect.FInWhere = false; }
  TzvsqlInWhereScope(const TzvsqlInWhereScope&) = delete;
  TzvsqlInWhereScope& operator=(const TzvsqlInWhereScope&) = delete;

private:
  TzvSqlSELECT& FSelect;
};

// The expression of a select item: one term holding one factor (created by aMakeFactor under the term).
template <class F> TzvSqlSimpleExpression* zvsqlWrappedExpression(TzvSqlNode* aParent, PTokenRecord aLocation,
                                                                   F&& aMakeFactor) {
  TzvSqlNodeHolder<TzvSqlSimpleExpression> expr(new TzvSqlSimpleExpression(aParent));
  expr->FLocation = aLocation;
  TzvSqlNodeHolder<TzvSqlTerm> term(new TzvSqlTerm(expr.get()));
  term->FAddOp = TzvSqlAddOp::aoPlus;
  term->AddFactor(aMakeFactor(term.get()));
  expr->AddTerm(term.release());
  return expr.release();
}

// The "*" item: a column factor whose reference has no names at all (all columns).
TzvSqlSelection* zvsqlNewStarItem(TzvSqlSelectionList* aList, PTokenRecord aLocation) {
  TzvSqlNodeHolder<TzvSqlSelection> item(new TzvSqlSelection(aList));
  item->SetSimpleExpression(zvsqlWrappedExpression(item.get(), aLocation, [](TzvSqlNode* aTerm) {
    TzvSqlNodeHolder<TzvSqlFacColumn> factor(new TzvSqlFacColumn(aTerm));
    factor->FMulOp = TzvSqlMulOp::moMul;
    factor->SetFieldRef(new TzvSqlFieldRef(factor.get()));
    return factor.release();
  }));
  return item.release();
}

} // namespace

TzvSqlNode* TzvSQLParser::BuildQuerySelect(TzvSqlNode* aParent) {
  return BuildSelectQuery(aParent);
}

TzvSqlNode* TzvSQLParser::BuildQueryExpression(TzvSqlNode* aParent) {
  return BuildQueryExpressionRule(aParent);
}

TzvSqlTableExp* TzvSQLParser::BuildQueryExpressionRule(TzvSqlNode* aParent, bool aMayBeNamed) {
  TRuleScope scope(*this, zvrQueryExpression);
  TzvSqlNodeHolder<TzvSqlTableExp> exp(new TzvSqlTableExp(aParent));
  PTokenRecord correlation = nullptr;
  switch (ReadAlt()) {
  case 0:
    correlation = BuildJoinedTable(exp.get());
    break;
  case 1:
    exp->FNonJoinTableExp = BuildNonJoinQueryExpression(exp.get());
    break;
  default:
    correlation = BuildParenthesizedQuery(exp.get());
    break;
  }
  if (correlation != nullptr) {
    // The name after a joined table or a parenthesised query names the table reference holding this query.
    auto* ref = aMayBeNamed ? dynamic_cast<TzvSqlTableRef*>(aParent) : nullptr;
    if (ref == nullptr) throw EInvalidCast(u"Invalid class typecast");
    ref->SetAliasToken(correlation);
  }
  while (ReadMore()) {
    const TzvSqlSetOp op = ReadAlt() == 0 ? TzvSqlSetOp::soUnion : TzvSqlSetOp::soExcept;
    Skip(1);
    bool all = false;
    if (ReadOpt()) {
      all = ReadAlt() == 0;
      Skip(1);
    }
    TzvSqlNodeHolder<TzvSqlNonJoinTableTerm> term(BuildQueryTerm(exp.get()));
    exp->AddSetTerm(term.get(), op, all);
    term.release();
  }
  return exp.release();
}

TzvSqlNonJoinTableExp* TzvSQLParser::BuildNonJoinQueryExpression(TzvSqlNode* aParent) {
  TRuleScope scope(*this, zvrNonJoinQueryExpression);
  TzvSqlNodeHolder<TzvSqlNonJoinTableExp> exp(new TzvSqlNonJoinTableExp(aParent));
  exp->FNonJoinTableTerm = BuildQueryTerm(exp.get());
  return exp.release();
}

TzvSqlNonJoinTableTerm* TzvSQLParser::BuildQueryTerm(TzvSqlNode* aParent) {
  TRuleScope scope(*this, zvrQueryTerm);
  TzvSqlNodeHolder<TzvSqlNonJoinTableTerm> term(new TzvSqlNonJoinTableTerm(aParent));
  term->FNonJoinTablePrimary = BuildQueryPrimary(term.get());
  while (ReadMore()) {
    Skip(1); // "INTERSECT"
    bool all = false;
    if (ReadOpt()) {
      all = ReadAlt() == 0;
      Skip(1);
    }
    TzvSqlNodeHolder<TzvSqlNonJoinTablePrimary> primary(BuildQueryPrimary(term.get()));
    term->AddSetPrimary(primary.get(), all);
    primary.release();
  }
  return term.release();
}

TzvSqlNonJoinTablePrimary* TzvSQLParser::BuildQueryPrimary(TzvSqlNode* aParent) {
  TRuleScope scope(*this, zvrQueryPrimary);
  TzvSqlNodeHolder<TzvSqlNonJoinTablePrimary> primary(new TzvSqlNonJoinTablePrimary(aParent));
  switch (ReadAlt()) {
  case 0:
    primary->FSelectSt = BuildSelectQuery(primary.get());
    break;
  case 1:
    Skip(1);
    primary->FNonJoinTableExp = BuildNonJoinQueryExpression(primary.get());
    Skip(1);
    break;
  default:
    Skip(2); // "TABLE" "("
    primary->FExecStatement = BuildTableRoutineInvocation(primary.get());
    Skip(1);
    break;
  }
  return primary.release();
}

TzvSqlSELECT* TzvSQLParser::BuildSelectQuery(TzvSqlNode* aParent) {
  TRuleScope scope(*this, zvrSelectQuery);
  TzvSqlNodeHolder<TzvSqlSELECT> select(new TzvSqlSELECT(aParent));
  Skip(1); // "SELECT"
  if (ReadOpt()) select->FDistinct = BuildSetQuantifier();
  if (ReadOpt()) BuildTopClause(select.get(), aParent);
  select->FSelectionList = BuildSelectList(select.get());
  if (ReadOpt()) { // INTO [ database "." ] table
    Skip(1);
    PTokenRecord database = nullptr;
    select->SetTargetTable(BuildQualifiedName(database));
    if (database != nullptr) select->SetTargetDatabase(database);
  }
  Skip(1); // "FROM"
  select->FTableRefList = BuildTableReferenceList(select.get());
  if (ReadOpt()) {
    TzvsqlInWhereScope inWhere(*select);
    select->FCondExpWhere = static_cast<TzvSqlCondExp*>(BuildWhereClause(select.get()));
  }
  if (ReadOpt()) {
    Skip(2); // "GROUP" "BY"
    select->FGroupColumnList = BuildGroupByList(select.get());
  }
  if (ReadOpt()) {
    Skip(1); // "HAVING"
    select->FCondExpHaving = static_cast<TzvSqlCondExp*>(BuildCondition(select.get()));
  }
  if (ReadOpt()) {
    Skip(2); // "ORDER" "BY"
    select->FOrderList = BuildOrderByList(select.get());
  }
  return select.release();
}

void TzvSQLParser::BuildTopClause(TzvSqlSELECT* aSelect, TzvSqlNode* aSelectParent) {
  TRuleScope scope(*this, zvrTopClause);
  Skip(1); // "TOP"
  BuildTopValue(aSelect, aSelectParent, false);
  if (ReadOpt()) {
    Skip(1);
    aSelect->SetLimitPercent(true);
  }
  if (ReadOpt()) {
    Skip(1); // ","
    BuildTopValue(aSelect, aSelectParent, true);
  }
}

void TzvSQLParser::BuildTopValue(TzvSqlSELECT* aSelect, TzvSqlNode* aSelectParent, bool aStart) {
  TRuleScope scope(*this, zvrTopValue);
  if (ReadAlt() == 0) {
    {
      TRuleScope parameter(*this, zvrParameter);
      if (ReadAlt() == 0)
        Skip(1); // "?"
      else
        BuildNamedParameter(); // ":" name: positional, the name is not kept
    }
    // A parameter lives under the SELECT's parent, so that it is numbered with the statement's other parameters.
    TzvSqlNodeHolder<TzvSqlFacParm> parm(new TzvSqlFacParm(aSelectParent));
    if (aStart)
      aSelect->SetLimitStartFactor(parm.get());
    else
      aSelect->SetLimitIntFactor(parm.get());
    parm.release();
    return;
  }
  TzvSqlNodeHolder<TzvSqlSimpleExpression> expr(BuildSimpleExpression(aSelect));
  if (aStart)
    aSelect->SetLimitStartExp(expr.get());
  else
    aSelect->SetLimitIntExp(expr.get());
  expr.release();
}

TzvSqlSelectionList* TzvSQLParser::BuildSelectList(TzvSqlNode* aParent) {
  TRuleScope scope(*this, zvrSelectList);
  TzvSqlNodeHolder<TzvSqlSelectionList> list(new TzvSqlSelectionList(aParent));
  ReadListStart();
  do
    list->Add(BuildSelectItem(list.get()));
  while (ReadListNext());
  return list.release();
}

TzvSqlSelection* TzvSQLParser::BuildSelectItem(TzvSqlSelectionList* aList) {
  TRuleScope scope(*this, zvrSelectItem);
  const PTokenRecord location = PrevToken();
  if (ReadAlt() == 0) {
    Skip(1); // "*"
    return zvsqlNewStarItem(aList, location);
  }
  // Every select expression is a condition wrapped in a term of its own, also a bare column name.
  TzvSqlNodeHolder<TzvSqlSelection> item(new TzvSqlSelection(aList));
  item->SetSimpleExpression(zvsqlWrappedExpression(item.get(), location, [this](TzvSqlNode* aTerm) {
    TzvSqlNodeHolder<TzvSqlFacCond> factor(new TzvSqlFacCond(aTerm));
    factor->FMulOp = TzvSqlMulOp::moMul;
    factor->SetCondExp(static_cast<TzvSqlCondExp*>(BuildCondition(factor.get())));
    return factor.release();
  }));
  if (ReadOpt()) item->SetColumn(BuildColumnAlias(item.get()));
  return item.release();
}

TzvSqlColumn* TzvSQLParser::BuildColumnAlias(TzvSqlNode* aParent) {
  TRuleScope scope(*this, zvrColumnAlias);
  BuildOptionalAs();
  auto* column = new TzvSqlColumn(aParent);
  column->SetColumnNameToken(BuildName());
  return column;
}

TzvSqlTableRefList* TzvSQLParser::BuildTableReferenceList(TzvSqlNode* aParent) {
  TRuleScope scope(*this, zvrTableReferenceList);
  TzvSqlNodeHolder<TzvSqlTableRefList> list(new TzvSqlTableRefList(aParent));
  ReadListStart();
  do
    list->Add(BuildTableReference(aParent));
  while (ReadListNext());
  return list.release();
}

TzvSqlTableRef* TzvSQLParser::BuildTableReference(TzvSqlNode* aParent) {
  TRuleScope scope(*this, zvrTableReference);
  TzvSqlNodeHolder<TzvSqlTableRef> ref;
  if (ReadAlt() == 0) {
    // A derived table: a reference holding a query expression that holds the joined table or the parenthesised
    // query; the correlation name after either names the reference.
    TRuleScope derived(*this, zvrDerivedTableExpression);
    ref.reset(new TzvSqlTableRef(aParent));
    auto* exp = new TzvSqlTableExp(ref.get());
    ref->SetTableExp(exp);
    const PTokenRecord correlation = ReadAlt() == 0 ? BuildJoinedTable(exp) : BuildParenthesizedQuery(exp);
    if (correlation != nullptr) ref->SetAliasToken(correlation);
  } else {
    ref.reset(BuildTablePrimary(aParent));
  }
  ref->SetColumnList(BuildOptionalColumnList(ref.get()));
  return ref.release();
}

TzvSqlTableRef* TzvSQLParser::BuildTablePrimary(TzvSqlNode* aParent) {
  TRuleScope scope(*this, zvrTablePrimary);
  TzvSqlNodeHolder<TzvSqlTableRef> ref(new TzvSqlTableRef(aParent));
  PTokenRecord database = nullptr;
  if (ReadAlt() == 0) {
    ref->SetTablenameToken(BuildQualifiedName(database));
    if (database != nullptr) ref->SetDatabaseNameToken(database);
    if (ReadOpt()) ref->SetAliasToken(BuildCorrelationName());
    return ref.release();
  }
  Skip(2); // "TABLE" "("
  ref->SetFuncNameToken(BuildQualifiedName(database));
  if (database != nullptr) ref->SetDatabaseNameToken(database);
  Skip(1); // "("
  BuildArgumentList(ref.get(), [&](TzvSqlSimpleExpression* aArgument) {
    TzvSqlNodeHolder<TzvSqlSimpleExpression> argument(aArgument);
    ref->AddParm(argument.get());
    argument.release();
  });
  Skip(2); // ")" ")"
  ref->SetAliasToken(BuildCorrelationName());
  return ref.release();
}

PTokenRecord TzvSQLParser::BuildCorrelationName() {
  TRuleScope scope(*this, zvrCorrelationName);
  BuildOptionalAs();
  return BuildName();
}

TzvSqlTableRef* TzvSQLParser::BuildJoinOperand(TzvSqlNode* aParent) {
  TRuleScope scope(*this, zvrJoinOperand);
  if (ReadAlt() == 0) return BuildTablePrimary(aParent);
  TzvSqlNodeHolder<TzvSqlTableRef> ref(new TzvSqlTableRef(aParent));
  Skip(1); // "("
  ref->SetTableExp(BuildQueryExpressionRule(ref.get()));
  Skip(1); // ")"
  if (ReadOpt()) ref->SetAliasToken(BuildCorrelationName());
  return ref.release();
}

// Joins nest to the left: a JOIN b ON p JOIN c ON q is ((a JOIN b ON p) JOIN c ON q), each inner join reached
// through a table reference without alias whose query expression holds it. Pass 1 records the number of join
// clauses before the first operand, so the chain is created here in its final shape, outermost join first, and
// every operand and condition is built directly under the join it belongs to (nothing moves between statements).
PTokenRecord TzvSQLParser::BuildJoinedTable(TzvSqlTableExp* aExp) {
  TRuleScope scope(*this, zvrJoinedTable);
  const int32_t count = NextCode();
  if (count < 1) throw EAssertionFailed(u"A joined table without a join clause");
  std::vector<TzvSqlJoinTableExp*> joins(static_cast<std::size_t>(count));
  auto* outermost = new TzvSqlJoinTableExp(aExp);
  aExp->FJoinTableExp = outermost;
  joins.back() = outermost;
  for (std::size_t k = joins.size() - 1; k > 0; --k) {
    TzvSqlJoinTableExp* outer = joins[k];
    auto* ref = new TzvSqlTableRef(outer);
    outer->SetTableRef1(ref);
    auto* wrapper = new TzvSqlTableExp(ref);
    ref->SetTableExp(wrapper);
    auto* inner = new TzvSqlJoinTableExp(wrapper);
    wrapper->FJoinTableExp = inner;
    joins[k - 1] = inner;
  }
  joins.front()->SetTableRef1(BuildJoinOperand(joins.front()));
  for (TzvSqlJoinTableExp* join : joins) {
    ReadMore();
    BuildJoinClause(join);
  }
  ReadMore(); // the end of the join clauses
  return ReadOpt() ? BuildCorrelationName() : nullptr;
}

void TzvSQLParser::BuildJoinClause(TzvSqlJoinTableExp* aJoin) {
  TRuleScope scope(*this, zvrJoinClause);
  if (ReadAlt() == 0) {
    Skip(2); // "CROSS" "JOIN"
    aJoin->FJoinType = TzvSqlJoinType::jtCross;
    aJoin->SetTableRef2(BuildJoinOperand(aJoin));
    return;
  }
  if (ReadOpt()) {
    Skip(1);
    aJoin->FNatural = true;
  }
  aJoin->FJoinType = TzvSqlJoinType::jtInner;
  if (ReadOpt()) {
    static constexpr TzvSqlJoinType cKinds[] = {TzvSqlJoinType::jtInner, TzvSqlJoinType::jtLeftOuter,
                                                TzvSqlJoinType::jtRightOuter, TzvSqlJoinType::jtFullOuter};
    const int32_t kind = ReadAlt();
    Skip(1);
    if (kind > 0 && ReadOpt()) Skip(1); // "OUTER" changes nothing
    aJoin->FJoinType = cKinds[kind];
  }
  Skip(1); // "JOIN"
  aJoin->SetTableRef2(BuildJoinOperand(aJoin));
  if (!ReadOpt()) return;
  if (ReadAlt() == 0) {
    Skip(1); // "ON"
    aJoin->FCondExp = static_cast<TzvSqlCondExp*>(BuildCondition(aJoin));
  } else {
    Skip(2); // "USING" "("
    aJoin->FUsingList = BuildUsingColumnList(aJoin);
    Skip(1);
  }
}

TzvSqlUsingList* TzvSQLParser::BuildUsingColumnList(TzvSqlNode* aParent) {
  TRuleScope scope(*this, zvrUsingColumnList);
  TzvSqlNodeHolder<TzvSqlUsingList> list(new TzvSqlUsingList(aParent));
  ReadListStart();
  do {
    auto* item = new TzvSqlUsingItem(list.get());
    list->Add(item);
    item->SetColumnNameToken(BuildName());
  } while (ReadListNext());
  return list.release();
}

PTokenRecord TzvSQLParser::BuildParenthesizedQuery(TzvSqlTableExp* aExp) {
  TRuleScope scope(*this, zvrParenthesizedQuery);
  Skip(1); // "("
  aExp->FNestedTableExp = BuildQueryExpressionRule(aExp);
  Skip(1); // ")"
  return ReadOpt() ? BuildCorrelationName() : nullptr;
}

TzvSqlNodeList* TzvSQLParser::BuildOptionalColumnList(TzvSqlNode* aParent) {
  TRuleScope scope(*this, zvrOptionalColumnList);
  if (!ReadOpt()) return nullptr;
  Skip(1); // "("
  TzvSqlNodeList* list = BuildColumnNameList(aParent);
  Skip(1); // ")"
  return list;
}

TzvSqlNodeList* TzvSQLParser::BuildColumnNameList(TzvSqlNode* aParent) {
  TRuleScope scope(*this, zvrColumnNameList);
  TzvSqlNodeHolder<TzvSqlNodeList> list(new TzvSqlNodeList(aParent));
  ReadListStart();
  do {
    auto* item = new TzvSqlInsertItem(list.get());
    list->Add(item);
    item->SetColumnNameToken(BuildName());
  } while (ReadListNext());
  return list.release();
}

TzvSqlGroupColumnList* TzvSQLParser::BuildGroupByList(TzvSqlSELECT* aSelect) {
  TRuleScope scope(*this, zvrGroupByList);
  TzvSqlNodeHolder<TzvSqlGroupColumnList> list(new TzvSqlGroupColumnList(aSelect));
  ReadListStart();
  do {
    TRuleScope item(*this, zvrGroupByItem);
    auto* column = new TzvSqlGroupColumn(aSelect);
    list->Add(column);
    PTokenRecord table = nullptr;
    column->SetFieldNameToken(BuildQualifiedName(table));
    if (table != nullptr) column->SetTableNameToken(table);
    TzvSqlDataTypeDesc collation;
    BuildCollationClause(column, collation);
    column->SetLocaleInt(collation.Locale);
    if (collation.CollationName != nullptr) column->SetCollationNameToken(collation.CollationName);
    column->SetCompareFlags(collation.CompareFlags);
  } while (ReadListNext());
  return list.release();
}

TzvSqlOrderList* TzvSQLParser::BuildOrderByList(TzvSqlSELECT* aSelect) {
  TRuleScope scope(*this, zvrOrderByList);
  TzvSqlNodeHolder<TzvSqlOrderList> list(new TzvSqlOrderList(aSelect));
  ReadListStart();
  do {
    TRuleScope itemScope(*this, zvrOrderByItem);
    auto* item = new TzvSqlOrderItem(aSelect);
    list->Add(item);
    if (ReadAlt() == 0) {
      auto* column = new TzvSqlOrderColumn(item);
      item->SetColumn(column);
      PTokenRecord table = nullptr;
      column->SetFieldNameToken(BuildQualifiedName(table));
      if (table != nullptr) column->SetTableNameToken(table);
    } else {
      Take();
      item->SetIndex(PrevTokenAsInt());
    }
    BuildSortOptions(item);
  } while (ReadListNext());
  return list.release();
}

void TzvSQLParser::BuildSortOptions(TzvSqlOrderItem* aItem) {
  TRuleScope scope(*this, zvrSortOptions);
  TzvSqlDataTypeDesc collation;
  BuildCollationClause(aItem, collation);
  aItem->SetLocaleInt(collation.Locale);
  if (collation.CollationName != nullptr) aItem->SetCollationName(collation.CollationName);
  aItem->SetCompareFlags(collation.CompareFlags);
  while (ReadMore())
    aItem->SetIgnoreCase(BuildIgnoreCase()); // repeated IGNORE CASE counts once
  if (ReadOpt()) {
    aItem->SetDescending(ReadAlt() == 1);
    Skip(1);
  }
  TzvNullBehaviour nulls = TzvNullBehaviour::nbTop;
  if (ReadOpt()) {
    if (ReadAlt() == 0) {
      Skip(1); // "NULLS"
      static constexpr TzvNullBehaviour cPlaces[] = {TzvNullBehaviour::nbTop, TzvNullBehaviour::nbBottom,
                                                     TzvNullBehaviour::nbFilterNonNull};
      nulls = cPlaces[ReadAlt()];
      Skip(1);
    } else {
      Skip(2); // "NO" "NULLS"
      nulls = TzvNullBehaviour::nbFilterNull;
    }
  }
  aItem->SetNullBehaviour(nulls);
}

TzvSqlSELECT* TzvSQLParser::BuildReturnQuery(TzvSqlNode* aReturnNode) {
  // SELECT * FROM (query): the SELECT, its FROM list and the reference are made first, so the query is built in
  // its final place under the reference.
  TzvSqlNodeHolder<TzvSqlSELECT> select(new TzvSqlSELECT(aReturnNode));
  const PTokenRecord location = PrevToken();
  select->FSelectionList = new TzvSqlSelectionList(select.get());
  select->FSelectionList->Add(zvsqlNewStarItem(select->FSelectionList, location));
  select->FTableRefList = new TzvSqlTableRefList(select.get());
  auto* ref = new TzvSqlTableRef(select.get());
  select->FTableRefList->Add(ref);
  ref->SetTableExp(BuildQueryExpressionRule(ref, false)); // a RETURN value names no table reference
  return select.release();
}
