// The subquery operations of the condition tree, answered by the SELECT a predicate holds: the result is made
// current through the SELECT's own EnsureResult (a correlated SELECT recomputes when its outer row moved).
#include "zvsqlTableExpSubquery.h"

#include "zvsqlCondExp.h"
#include "zvsqlCondTree.h"
#include "zvsqlExceptions.h"
#include "zvsqlFactors.h"
#include "zvsqlFactorsNested.h"
#include "zvsqlFieldProxy.h"
#include "zvsqlTableExpSelect.h"
#include "zvsqlTableProxy.h"
#include "zvsqlValueArith.h"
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

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlFacSub: a scalar subquery.

namespace {

// The first column of the subquery's result table, made without data (nil when there is none).
TzvSqlFieldProxy* zvSubFirstField(TzvSqlNode* aSubQuery, TzvSqlContext* aContext) {
  TzvSqlSELECT* select = zvSubSelect(aSubQuery);
  select->EnsureResult(aContext, false, false);
  TzvSqlTableProxy* table = select->ResultTable();
  return table != nullptr && table->FieldCount() > 0 ? table->FieldNC(0) : nullptr;
}

TzvString zvSubValueText(const TzvVariant& aValue) {
  return zvSubIsNull(aValue) ? TzvString(u"<null>") : aValue.ToString();
}

} // namespace

void TzvSqlFacSub::CheckType(TzvSqlContext* aContext) {
  TzvSqlFieldProxy* field = zvSubFirstField(FSubQuery, aContext);
  if (field == nullptr) throw EzvInternalSQLException(u"Sub-query without a result");
  FType = field->GetType();
  zvSqlCheckUnaryMinus(*this);
  TypeKnown = true;
}

void TzvSqlFacSub::CheckIfStatic(TzvSqlContext*) {
  senHasStaticValue = TzvSqlHasStaticValue::hsvNo;
}

void TzvSqlFacSub::GetValue(TzvSqlContext* aContext, TzvVariant& aValue) {
  TzvSqlTableProxy* table = zvSubSelect(FSubQuery)->GetResultTable(aContext, true);
  aValue = TzvVariant::Null();
  if (table == nullptr || !table->First()) return;
  TzvSqlFieldProxy* field = table->FieldNC(0);
  const TzvVariant first = field->GetValue();
  if (table->Next())
    throw EzvInternalSQLException(
        zvFormat(u"Scalar sub-query expected:\"%s\". First two row values in sub-query result were: (%s),(%s)",
                 {zvSqlTrimmedText(FSubQuery->ToString()), zvSubValueText(first), zvSubValueText(field->GetValue())}));
  if (table->VisibleFieldCount() > 1)
    throw EzvSqlException(zvFormat(u"Single-value query expected:\"%s\"", {zvSqlTrimmedText(FSubQuery->ToString())}));
  aValue = first;
  if (FUnaryMinus && !zvSubIsNull(aValue) && zvSqlNegate(aValue) != TzvSqlArithStatus::asOk)
    throw EzvInternalSQLException(u"Integer overflow [" + zvSqlTrimmedText(ToString()) + u"]");
}

int32_t TzvSqlFacSub::GetSize(TzvSqlContext* aContext) {
  TzvSqlFieldProxy* field = zvSubFirstField(FSubQuery, aContext);
  return field != nullptr ? field->GetSize() : 0;
}

int32_t TzvSqlFacSub::GetDecimals(TzvSqlContext* aContext) {
  TzvSqlFieldProxy* field = zvSubFirstField(FSubQuery, aContext);
  return field != nullptr ? field->GetDecimals() : 0;
}

TzvLocaleDescriptor* TzvSqlFacSub::GetLocaleDesc(TzvSqlContext* aContext) {
  TzvSqlFieldProxy* field = zvSubFirstField(FSubQuery, aContext);
  return field != nullptr ? field->GetLocaleDesc() : nullptr;
}

bool TzvSqlFacSub::IsCorrelatedSubquery(TzvSqlContext*) {
  auto* select = dynamic_cast<TzvSqlSELECT*>(FSubQuery);
  return select != nullptr && select->IsDependent();
}

bool TzvSqlFacSub::DependsOn(TzvSqlContext* aContext, TzvSqlTableProxy* aTable) {
  auto* select = dynamic_cast<TzvSqlSELECT*>(FSubQuery);
  return select != nullptr && select->DependsOn(aContext, aTable);
}

void TzvSqlFacSub::Unbind() {
  TzvSqlFac::Unbind();
  if (auto* select = dynamic_cast<TzvSqlSELECT*>(FSubQuery)) select->Unbind();
}

bool TzvSqlFacSub::Equals(const TzvSqlNode* aNode) const {
  const auto* other = dynamic_cast<const TzvSqlFacSub*>(aNode);
  return other != nullptr && other->FMulOp == FMulOp && other->FUnaryMinus == FUnaryMinus &&
         NodesIdentical(FSubQuery, other->FSubQuery);
}

TzvString TzvSqlFacSub::ToString() const {
  const TzvString text = u"(" + (FSubQuery != nullptr ? zvSqlTrimmedText(FSubQuery->ToString()) : TzvString()) + u")";
  return FUnaryMinus ? u"-" + text : text;
}

bool TzvSqlFacSub::RefersTo(const TzvString& aTableName) {
  auto* select = dynamic_cast<TzvSqlSELECT*>(FSubQuery);
  return select != nullptr && select->RefersTo(aTableName);
}

bool TzvSqlFacSub::RefersTo(const TzvString& aTableName, const TzvString& aColumnName) {
  auto* select = dynamic_cast<TzvSqlSELECT*>(FSubQuery);
  return select != nullptr && select->RefersTo2(aTableName, aColumnName);
}

bool TzvSqlFacSub::RefersToContextVars(TzvSqlContext* aContext) {
  auto* select = dynamic_cast<TzvSqlSELECT*>(FSubQuery);
  return select != nullptr && select->RefersToContextVars(aContext);
}

void TzvSqlFacSub::Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
  aCallback(this, aUserData);
  if (aIncludeNested && FSubQuery != nullptr) FSubQuery->Traverse(aCallback, aUserData, aIncludeNested);
}
