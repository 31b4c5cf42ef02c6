// The subquery operations of the condition tree, answered by the SELECT a predicate holds: the result is made
// current through the SELECT's own EnsureResult (a correlated SELECT recomputes when its outer row moved).
#include "zvsqlTableExpSubquery.h"

#include "zvsqlCondExp.h"
#include "zvsqlCondTree.h"
#include "zvsqlFieldProxy.h"
#include "zvsqlTableExpSelect.h"
#include "zvsqlTableProxy.h"
#include "zvsqlVarCmp.h"

namespace {

TzvSqlSELECT* zvSubSelect(TzvSqlNode* aSubQuery) {
  auto* select = dynamic_cast<TzvSqlSELECT*>(aSubQuery);
  if (select == nullptr) zvSqlRaiseNoSubqueries();
  return select;
}

bool zvSubIsNull(const TzvVariant& aValue) noexcept {
  return aValue.IsNull() || aValue.IsEmpty();
}

// aValue aOp aRow with the value layer's ordering; an operator without a comparison answers aOther.
bool zvSubRelationHolds(TzvSqlRelOp aOp, const TzvVariant& aValue, const TzvVariant& aRow, bool aOther) {
  const int32_t c = zvVarCmp(aValue, aRow, 0, 0);
  switch (aOp) {
  case TzvSqlRelOp::roEQ: return c == zvVarCmpEqual;
  case TzvSqlRelOp::roNE: return c != zvVarCmpEqual;
  case TzvSqlRelOp::roL: return c == zvVarCmpLess;
  case TzvSqlRelOp::roLE: return c == zvVarCmpLess || c == zvVarCmpEqual;
  case TzvSqlRelOp::roG: return c == zvVarCmpGreater;
  case TzvSqlRelOp::roGE: return c == zvVarCmpGreater || c == zvVarCmpEqual;
  default: return aOther;
  }
}

// x op ALL: False as soon as a row fails (whatever the order of the rows), else Null when a row was Null, else
// True (also over no rows). A Null x answers Null.
TzvVariant zvSubCheckAll(TzvSqlNode* aSubQuery, TzvSqlContext* aContext, TzvSqlRelOp aOp, const TzvVariant& aValue) {
  TzvSqlTableProxy* table = zvSubSelect(aSubQuery)->GetResultTable(aContext, true);
  if (zvSubIsNull(aValue)) return TzvVariant::Null();
  bool sawNull = false;
  TzvSqlFieldProxy* field = table->FirstVisibleField();
  for (bool found = table->First(); found; found = table->Next()) {
    const TzvVariant row = field->GetValue();
    if (zvSubIsNull(row)) {
      sawNull = true;
      continue;
    }
    if (!zvSubRelationHolds(aOp, aValue, row, true)) return TzvVariant(false);
  }
  return sawNull ? TzvVariant::Null() : TzvVariant(true);
}

// x op ANY: True as soon as a row holds, else Null when a row was Null, else False (also over no rows).
TzvVariant zvSubCheckAny(TzvSqlNode* aSubQuery, TzvSqlContext* aContext, TzvSqlRelOp aOp, const TzvVariant& aValue) {
  TzvSqlTableProxy* table = zvSubSelect(aSubQuery)->GetResultTable(aContext, true);
  bool sawNull = false;
  TzvSqlFieldProxy* field = table->FirstVisibleField();
  for (bool found = table->First(); found; found = table->Next()) {
    const TzvVariant row = field->GetValue();
    if (zvSubIsNull(row) || zvSubIsNull(aValue)) {
      sawNull = true;
      continue;
    }
    if (zvSubRelationHolds(aOp, aValue, row, false)) return TzvVariant(true);
  }
  return sawNull ? TzvVariant::Null() : TzvVariant(false);
}

} // namespace

void zvsqlInstallSubqueryOps() {
  TzvSqlSubqueryOps& ops = zvSqlSubqueryOps();
  ops.CheckNonEmpty = [](TzvSqlNode* aSubQuery, TzvSqlContext* aContext) {
    TzvSqlTableProxy* table = zvSubSelect(aSubQuery)->GetResultTable(aContext, true);
    return table != nullptr && table->First();
  };
  ops.CheckAllValues = zvSubCheckAll;
  ops.CheckAnyValue = zvSubCheckAny;
  ops.MatchType = [](TzvSqlNode* aSubQuery, TzvSqlContext* aContext, TzvFieldType, bool aSeveralColumnsAllowed) {
    TzvSqlSELECT* select = zvSubSelect(aSubQuery);
    select->EnsureResult(aContext, false, false);
    TzvSqlTableProxy* table = select->ResultTable();
    if (!aSeveralColumnsAllowed && table != nullptr && table->VisibleFieldCount() != 1)
      TzvSqlNode::RaiseStatementError(u"Single-column sub-query expected");
  };
  ops.IsDependent = [](TzvSqlNode* aSubQuery) {
    auto* select = dynamic_cast<TzvSqlSELECT*>(aSubQuery);
    return select != nullptr && select->IsDependent();
  };
  ops.DependsOn = [](TzvSqlNode* aSubQuery, TzvSqlContext* aContext, TzvSqlTableProxy* aTable) {
    auto* select = dynamic_cast<TzvSqlSELECT*>(aSubQuery);
    return select != nullptr && select->DependsOn(aContext, aTable);
  };
  ops.Unbind = [](TzvSqlNode* aSubQuery) {
    if (auto* select = dynamic_cast<TzvSqlSELECT*>(aSubQuery)) select->Unbind();
  };
}
