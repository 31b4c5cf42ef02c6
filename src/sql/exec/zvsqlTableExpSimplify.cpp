// Simplification of a query before its first binding, one step per call: the clauses' own steps (join flattening,
// the WHERE condition in the planner's form), then at most one rewrite of the query itself. Every rewrite leaves a
// form it no longer applies to (the join is inner, the FROM list has two items), so the
// binding's repeated calls end.
#include "zvsqlTableExpSelect.h"

#include "zvsqlCPComp.h"
#include "zvsqlCPPredicates.h"
#include "zvsqlCondTree.h"
#include "zvsqlFactors.h"
#include "zvsqlFieldRef.h"
#include "zvsqlInSub.h"
#include "zvsqlSimpleExpr.h"
#include "zvsqlTableExpQuery.h"
#include "zvsqlTableExpRunShared.h"
#include "zvsqlTableExpSelectList.h"
#include "zvsqlTableExpSubquery.h"
#include "zvsqlTableExpTableRef.h"

namespace {

// The names of an expression that is one plain column (qualifiers and quotes stripped).
struct TzvSimpColumn {
  TzvString Database, Table, Column;
};
bool zvSimpColumnOf(TzvSqlSimpleExpression* aExp, TzvSimpColumn& aColumn) {
  aColumn = TzvSimpColumn();
  if (aExp == nullptr || !aExp->IsColumn(aColumn.Database, aColumn.Table, aColumn.Column)) return false;
  aColumn.Table = StripQuotes(aColumn.Table);
  aColumn.Column = StripQuotes(aColumn.Column);
  return !aColumn.Column.empty();
}

// A new query over one named table: FROM aDatabase.aTable [aAlias], selecting aColumn.
TzvSqlSELECT* zvSimpNewTableQuery(TzvSqlNode* aParent, const TzvString& aDatabase, const TzvString& aTable,
                                  const TzvString& aAlias, const TzvString& aColumn) {
  auto* select = new TzvSqlSELECT(aParent);
  try {
    auto* list = new TzvSqlTableRefList(select);
    select->SetTableRefList(list);
    auto* ref = new TzvSqlTableRef(list);
    list->Add(ref);
    ref->SetTablenameStr(aTable);
    if (!aDatabase.empty()) ref->SetDatabaseNameStr(aDatabase);
    if (!aAlias.empty()) ref->SetAliasStr(aAlias);
    auto* selection = new TzvSqlSelectionList(select);
    select->SetSelectionList(selection);
    TzvSqlSelection* item = select->CreateColumnSelection(TzvString(), aColumn, false);
    selection->Add(item);
    if (auto* factor = dynamic_cast<TzvSqlFacColumn*>(item->SimpleExpression()->Term(0)->Factor(0)))
      factor->FieldRef()->FAddedByWildcard = false;
  } catch (...) {
    select->Free();
    throw;
  }
  return select;
}

// A derived table as the table expression of aRef: the query chain down to the primary that holds the query.
TzvSqlNonJoinTablePrimary* zvSimpGiveDerivedTable(TzvSqlTableRef* aRef) {
  auto* exp = new TzvSqlTableExp(aRef);
  aRef->SetTableExp(exp);
  auto* nonJoin = new TzvSqlNonJoinTableExp(exp);
  exp->SetNonJoinTableExp(nonJoin);
  auto* term = new TzvSqlNonJoinTableTerm(nonJoin);
  nonJoin->SetNonJoinTableTerm(term);
  auto* primary = new TzvSqlNonJoinTablePrimary(term);
  term->SetNonJoinTablePrimary(primary);
  return primary;
}

// What an IN factor flattens into: the subquery's table T (database D) and column C.
struct TzvSimpInTarget {
  TzvSqlCondFactor* Factor = nullptr;
  TzvSimpColumn Tested; // M
  TzvString Table, Database, Column;
};

// The factor col IN (SELECT C FROM T [WHERE A.col = T.C]) that the flattening may rewrite: not negated, col a
// column of the item A (unqualified or qualified with A, its database the item's), the subquery over one named
// table without TOP, DISTINCT decisions of its own, grouping, HAVING or INTO, selecting exactly the column C.
bool zvSimpInFlattenable(TzvSqlCondFactor* aFactor, const TzvString& aAlias, const TzvString& aDatabase,
                         TzvSimpInTarget& aTarget) {
  auto* in = dynamic_cast<TzvSqlCPIn*>(aFactor->CondPrimary());
  if (aFactor->UnaryNot() || in == nullptr) return false;
  auto* list = dynamic_cast<TzvSqlInSub*>(in->InClause());
  if (list == nullptr || list->Negated()) return false;
  TzvSimpColumn tested;
  if (!zvSimpColumnOf(in->SimpleExp(), tested)) return false;
  if (!tested.Table.empty() && !zvSameTextAscii(tested.Table, aAlias)) return false;
  if (!tested.Database.empty() && !zvSameTextAscii(tested.Database, aDatabase)) return false;

  auto* sub = dynamic_cast<TzvSqlSELECT*>(list->SubQuery());
  if (sub == nullptr || sub->TableRefList() == nullptr || sub->TableRefList()->Count() != 1) return false;
  if (sub->LimitInt() != -1 || sub->LimitIntFactor() != nullptr || sub->LimitIntExp() != nullptr ||
      sub->GroupColumnList() != nullptr || sub->CondExpHaving() != nullptr || !sub->TargetTablestr().empty())
    return false;
  TzvSqlTableRef* item = sub->TableRefList()->GetItem(0);
  if (item->TablenameStr().empty() || item->TableExp() != nullptr || !item->FuncNameStr().empty()) return false;
  const TzvString subName = item->AliasStr().empty() ? item->TablenameStr() : item->AliasStr();
  // Exactly one selected column of the subquery's table.
  if (sub->SelectionList() == nullptr || sub->SelectionList()->Count() != 1) return false;
  TzvSimpColumn selected;
  if (!zvSimpColumnOf(BareExpression(sub->SelectionList()->GetItem(0)->SimpleExpression()), selected)) return false;
  if (!selected.Table.empty() && !zvSameTextAscii(selected.Table, subName)) return false;
  const TzvString column = selected.Column;
  if (TzvSqlCondExp* where = sub->CondExpWhere(); where != nullptr) {
    // Only the correlation A.col = T.C, which the join condition repeats.
    if (where->CondTermCount() != 1 || where->CondTerm(0)->CondFactorCount() != 1) return false;
    TzvSqlCondFactor* only = where->CondTerm(0)->CondFactor(0);
    auto* cmp = dynamic_cast<TzvSqlCPSimple*>(only->CondPrimary());
    if (only->UnaryNot() || cmp == nullptr || cmp->RelOp() != TzvSqlRelOp::roEQ || cmp->AllOrAnyClause() != nullptr)
      return false;
    TzvSimpColumn left, right;
    if (!zvSimpColumnOf(cmp->SimpleExp1(), left) || !zvSimpColumnOf(cmp->SimpleExp2(), right)) return false;
    const auto isMaster = [&](const TzvSimpColumn& aRef) {
      return zvSameTextAscii(aRef.Table, aAlias) && zvSameTextAscii(aRef.Column, tested.Column);
    };
    const auto isDetail = [&](const TzvSimpColumn& aRef) {
      return zvSameTextAscii(aRef.Table, subName) && zvSameTextAscii(aRef.Column, column);
    };
    if (!((isMaster(left) && isDetail(right)) || (isMaster(right) && isDetail(left)))) return false;
  }
  aTarget.Factor = aFactor;
  aTarget.Tested = tested;
  aTarget.Table = item->TablenameStr();
  aTarget.Database = item->OwnDatabaseName();
  aTarget.Column = column;
  return true;
}

} // namespace

bool TzvSqlSELECT::Simplify(TzvSqlContext* aContext) {
  if (FTableRefList == nullptr) {
    // A query without FROM reads the one-row system table.
    zvsqlGiveDummyTable(*this);
    return true;
  }
  // Before a join is flattened away, its ON condition may name only its own inputs.
  CheckJoinConditionScopes();
  if (FTableRefList->Simplify(aContext)) return true;
  // The WHERE condition in the form the range planner reads, as a data change's is (BETWEEN as two comparisons).
  if (FCondExpWhere != nullptr && FCondExpWhere->Simplify(aContext)) return true;
  // The single-table wrap of a correlated subquery ((SELECT * FROM t) AS t) is not applied: the derived table has no
  // index, so the subquery would scan it for every outer row where it now looks its rows up by key.
  return OuterJoinToInner() || FlattenInSubquery();
}

bool TzvSqlSELECT::OuterJoinToInner() {
  if (FCondExpWhere == nullptr || FCondExpWhere->CondTermCount() == 0) return false;
  for (int32_t i = 0; i < FTableRefList->Count(); ++i) {
    TzvSqlJoinTableExp* join = nullptr;
    if (!FTableRefList->GetItem(i)->IsLeftOrRightJoin(join)) continue;
    // The side that supplies Nulls: the right of a LEFT join, the left of a RIGHT join.
    TzvSqlTableRef* nullSide = join->JoinType() == TzvSqlJoinType::jtLeftOuter ? join->TableRef2() : join->TableRef1();
    if (nullSide == nullptr) continue;
    const TzvString name = nullSide->AliasStr().empty() ? nullSide->TablenameStr() : nullSide->AliasStr();
    if (name.empty()) continue;
    // Every OR-term must drop the rows where that side is Null.
    bool everyTerm = true;
    for (int32_t t = 0; t < FCondExpWhere->CondTermCount() && everyTerm; ++t) {
      TzvSqlCondTerm* term = FCondExpWhere->CondTerm(t);
      bool filters = false;
      for (int32_t f = 0; f < term->CondFactorCount() && !filters; ++f)
        filters = term->CondFactor(f)->IsNonNullFilterOn(name);
      everyTerm = filters;
    }
    if (!everyTerm) continue;
    join->SetJoinType(TzvSqlJoinType::jtInner);
    return true;
  }
  return false;
}

bool TzvSqlSELECT::FlattenInSubquery() {
  if (FCondExpWhere == nullptr || FTableRefList->Count() != 1 || FSelectionList == nullptr) return false;
  TzvSqlTableRef* item = FTableRefList->GetItem(0);
  const TzvString alias = item->AliasStr();
  if (alias.empty() || !FSelectionList->IsQualifiedColumnList(alias)) return false;
  // The new FROM item brings a column of its own: every other reference of this query must name its table.
  bool qualified = true;
  const TzvSqlCallback check = [&](TzvSqlNode* aNode, void*) {
    auto* ref = dynamic_cast<TzvSqlFieldRef*>(aNode);
    if (ref != nullptr && ref->TableNameStr().empty() && !ref->HasArgList()) qualified = false;
  };
  FSelectionList->Traverse(check, nullptr, false);
  FCondExpWhere->Traverse(check, nullptr, false);
  if (FCondExpHaving != nullptr) FCondExpHaving->Traverse(check, nullptr, false);
  if (!qualified || (FOrderList != nullptr && !FOrderList->AllColumnReferencesQualified(alias, nullptr))) return false;
  for (int32_t i = 0; FGroupColumnList != nullptr && i < FGroupColumnList->Count(); ++i)
    if (FGroupColumnList->Item(i)->TableNameStr().empty()) return false;
  if (FCondExpWhere->CondTermCount() != 1) return false;
  const TzvString database = item->DatabaseNameStr();
  TzvSqlCondTerm* term = FCondExpWhere->CondTerm(0);
  TzvSimpInTarget target;
  for (int32_t f = 0; f < term->CondFactorCount() && target.Factor == nullptr; ++f)
    zvSimpInFlattenable(term->CondFactor(f), alias, database, target);
  if (target.Factor == nullptr) return false;

  const TzvString newAlias = u"flattened_in_table_" + zvIntToStr(int64_t{FTableRefList->Count()});
  auto* ref = new TzvSqlTableRef(FTableRefList);
  try {
    ref->SetAliasStr(newAlias);
    TzvSqlNonJoinTablePrimary* primary = zvSimpGiveDerivedTable(ref);
    TzvSqlSELECT* derived = zvSimpNewTableQuery(primary, target.Database, target.Table, TzvString(), target.Column);
    primary->SetSelectSt(derived);
    // Duplicates go under the comparison the join's equality uses, so that no outer row is repeated.
    derived->SetDistinct(true);
    derived->SetSpecialDistinct(true);
  } catch (...) {
    ref->Free();
    throw;
  }
  FTableRefList->Add(ref);

  // flattened_in_table_1.C = A.M in place of the IN predicate.
  const TzvString testedColumn = target.Tested.Column;
  auto* cmp = new TzvSqlCPSimple(target.Factor);
  try {
    cmp->SetRelOp(TzvSqlRelOp::roEQ);
    cmp->SetSimpleExp1(zvSqlBuildSimpleFieldExpr(cmp, newAlias, target.Column));
    TzvSqlSimpleExpression* master = zvSqlBuildSimpleFieldExpr(cmp, alias, testedColumn);
    cmp->SetSimpleExp2(master);
    auto* masterRef = static_cast<TzvSqlFacColumn*>(master->Term(0)->Factor(0))->FieldRef();
    if (!target.Tested.Database.empty()) masterRef->SetDatabaseNameStr(target.Tested.Database);
  } catch (...) {
    cmp->Free();
    throw;
  }
  target.Factor->SetCondPrimary(cmp);
  return true;
}
