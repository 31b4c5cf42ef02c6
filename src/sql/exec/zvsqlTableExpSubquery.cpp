// The subquery operations of the condition tree, answered by the SELECT a predicate holds: the result is made
// current through the SELECT's own EnsureResult (a correlated SELECT recomputes when its outer row moved).
#include "zvsqlTableExpSubquery.h"

#include <limits>
#include <typeinfo>

#include "zvsdCursor.h"
#include "zvsqlCondExp.h"
#include "zvsqlCondTree.h"
#include "zvsqlContext.h"
#include "zvsqlExceptions.h"
#include "zvsqlFactors.h"
#include "zvsqlFactorsNested.h"
#include "zvsqlFieldProxy.h"
#include "zvsqlStream.h"
#include "zvsqlTableExpQuery.h"
#include "zvsqlTableExpSelect.h"
#include "zvsqlTableExpTableRef.h"
#include "zvsqlTableProxy.h"
#include "zvsrRequestDeadline.h"
#include "zvsqlValueArith.h"
#include "zvsqlVarCmp.h"

namespace {

TzvSqlSELECT* zvSubSelect(TzvSqlNode* aSubQuery) {
  // Asked once per outer row of a correlated query: the exact class, which a subquery has, before the general cast.
  auto* select = aSubQuery != nullptr && typeid(*aSubQuery) == typeid(TzvSqlSELECT)
                     ? static_cast<TzvSqlSELECT*>(aSubQuery)
                     : dynamic_cast<TzvSqlSELECT*>(aSubQuery);
  if (select == nullptr) zvSqlRaiseNoSubqueries();
  return select;
}

// The result of a query asked whether it has no, one or more rows (EXISTS, a scalar subquery): the run stops after
// the second row.
TzvSqlTableProxy* zvSubProbe(TzvSqlNode* aSubQuery, TzvSqlContext* aContext) {
  TzvSqlSELECT* select = zvSubSelect(aSubQuery);
  if (!select->TargetTablestr().empty()) throw EzvInternalSQLException(u"\"INTO\" cannot be used in this context");
  select->EnsureResult(aContext, true, true);
  return select->ResultTable();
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

// x MATCH [UNIQUE] (query): a Null x matches; otherwise the rows equal to x on the result's first key field (the
// result of a MATCH subquery is sorted on all its fields): one for UNIQUE, at least one without. The option (PARTIAL,
// FULL) does not change the answer over one column.
bool zvSubMatch(TzvSqlNode* aSubQuery, TzvSqlContext* aContext, const TzvVariant& aValue, TzvSqlMatchOption,
                bool aUnique) {
  TzvSqlTableProxy* table = zvSubSelect(aSubQuery)->GetResultTable(aContext, true);
  if (zvSubIsNull(aValue)) return true;
  if (table == nullptr) return false;
  struct TClear {
    TzvSqlTableProxy* Table;
    ~TClear() { Table->ClearRange(); }
  } clear{table};
  table->SetRange1(aValue);
  if (!table->First()) return false;
  return !aUnique || !table->Next();
}

// UNIQUE (query): no two rows are equal (compared case-sensitively; a row holding a Null equals no row).
bool zvSubNoDups(TzvSqlNode* aSubQuery, TzvSqlContext* aContext) {
  TzvSqlTableProxy* table = nullptr;
  if (auto* query = dynamic_cast<TzvSqlTableExp*>(aSubQuery))
    table = query->GetResultTable(aContext, true);
  else
    table = zvSubSelect(aSubQuery)->GetResultTable(aContext, true);
  return table == nullptr || !table->HasDuplicates(aContext, true);
}

} // namespace

void zvsqlInstallSubqueryOps() {
  // The scalar subquery factor travels in node streams with its query.
  RegisterNodeType<TzvSqlFacSub>();
  TzvSqlSubqueryOps& ops = zvSqlSubqueryOps();
  ops.CheckNonEmpty = [](TzvSqlNode* aSubQuery, TzvSqlContext* aContext) {
    TzvSqlTableProxy* table = zvSubProbe(aSubQuery, aContext);
    return table != nullptr && table->First();
  };
  ops.CheckNoDups = zvSubNoDups;
  ops.Match = zvSubMatch;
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
// IN over a query

namespace {

bool zvSubIsIntegerField(TzvFieldType aType, int64_t& aLow, int64_t& aHigh) noexcept {
  switch (aType) {
  case TzvFieldType::zvtByte: aLow = 0; aHigh = 255; return true;
  case TzvFieldType::zvtWord16: aLow = 0; aHigh = 65535; return true;
  case TzvFieldType::zvtWord32: aLow = 0; aHigh = 4294967295LL; return true;
  case TzvFieldType::zvtInt8: aLow = -128; aHigh = 127; return true;
  case TzvFieldType::zvtInt16: aLow = -32768; aHigh = 32767; return true;
  case TzvFieldType::zvtInt32:
  case TzvFieldType::zvtAutoInc: aLow = std::numeric_limits<int32_t>::min(); aHigh = std::numeric_limits<int32_t>::max(); return true;
  case TzvFieldType::zvtInt64:
    aLow = std::numeric_limits<int64_t>::min();
    aHigh = std::numeric_limits<int64_t>::max();
    return true;
  default: return false;
  }
}

// The key lookup answers only where it cannot differ from the scan: the result is sorted on all its fields with the
// tested column first, the column holds integers and the value is an integer it can store unchanged (1.5 is looked
// for by the scan, which finds no INTEGER equal to it).
bool zvSubKeyLookupFits(TzvSqlTableProxy* aTable, TzvSqlFieldProxy* aField, const TzvVariant& aValue) {
  int64_t low = 0, high = 0;
  if (aTable->FieldCount() == 0 || aTable->FieldNC(0) != aField || aTable->Cursor() == nullptr ||
      !zvSubIsIntegerField(aField->GetType(), low, high) || !aValue.IsInteger())
    return false;
  const int32_t index = aTable->GetCurrentIndexIndex();
  if (index < 0 || aTable->IndexName(index) != u"#SORTINDEX") return false;
  const int64_t v = aValue.AsInt64();
  return v >= low && v <= high;
}

TzvString zvSubTrimmed(const TzvString& aText) {
  size_t b = 0, e = aText.size();
  while (b < e && aText[b] == u' ')
    ++b;
  while (e > b && aText[e - 1] == u' ')
    --e;
  return aText.substr(b, e - b);
}

} // namespace

void zvsqlSubqueryCheckSingleColumn(TzvSqlSELECT* aSelect, TzvSqlContext* aContext) {
  aSelect->EnsureResult(aContext, false, false);
  TzvSqlTableProxy* table = aSelect->ResultTable();
  if (table == nullptr || table->VisibleFieldCount() != 1)
    throw EzvInternalSQLException(u"Error in IN clause: Single-column query expected");
}

bool zvsqlSubqueryContains(TzvSqlSELECT* aSelect, TzvSqlContext* aContext, const TzvVariant& aValue, bool aPadSpace) {
  if (zvSubIsNull(aValue)) return false;
  TzvSqlTableProxy* table = aSelect->GetResultTable(aContext, true);
  if (table == nullptr || table->VisibleFieldCount() != 1)
    throw EzvInternalSQLException(u"Error in IN clause: Single-column query expected");
  TzvSqlFieldProxy* field = table->FirstVisibleField();
  if (!zvsqlSelectVolatile(*aSelect, aContext) && zvSubKeyLookupFits(table, field, aValue)) {
    TzvVariant value = aValue;
    return table->Cursor()->sacHasKey(0, value);
  }
  const bool padded = field->GetType() == TzvFieldType::zvtNullString;
  const bool trim = padded && (aPadSpace || field->GetDecimals() != 0);
  const TzvVariant wanted = padded && aPadSpace ? TzvVariant(zvSubTrimmed(aValue.ToString())) : aValue;
  const uint32_t locale = field->GetLocale();
  const uint32_t flags = field->GetLocaleFlags();
  int64_t rows = 0;
  for (bool found = table->First(); found; found = table->Next()) {
    if (++rows % 4096 == 0) zvCheckRemainingTime();
    TzvVariant row = field->GetValue();
    if (zvSubIsNull(row)) continue;
    if (trim) row = TzvVariant(zvSubTrimmed(row.ToString()));
    if (zvVarCmp(row, wanted, locale, flags) == zvVarCmpEqual) return true;
  }
  return false;
}

void zvsqlGiveDummyTable(TzvSqlSELECT& aSelect) {
  auto* list = new TzvSqlTableRefList(&aSelect);
  try {
    auto* ref = new TzvSqlTableRef(list);
    list->Add(ref);
    ref->SetTablenameStr(u"#dummy");
  } catch (...) {
    list->Free();
    throw;
  }
  aSelect.SetTableRefList(list);
}

// ---------------------------------------------------------------------------------------------------------------
// When a subquery's result is computed again

namespace {

bool zvSubIsClass(const TzvSqlNode* aNode, std::initializer_list<const char16_t*> aNames) {
  if (aNode == nullptr) return false;
  const TzvString name = aNode->ClassName();
  for (const char16_t* candidate : aNames)
    if (name == candidate) return true;
  return false;
}

TzvSqlVolatile zvSubVolatileClass(TzvSqlSELECT& aSelect, TzvSqlContext* aContext) {
  TzvSqlVolatile result = TzvSqlVolatile::svNo;
  if (aContext != nullptr && aContext->FIsSqlFilter) result = TzvSqlVolatile::svContext;
  if (aSelect.IsInsideLoop()) result = TzvSqlVolatile::svGeneration;
  for (const TzvSqlNode* parent = aSelect.Parent(); parent != nullptr && result < TzvSqlVolatile::svGeneration;
       parent = parent->Parent())
    if (zvSubIsClass(parent, {u"TzvSqlWHILE", u"TzvSqlREPEAT", u"TzvSqlSETStatement", u"TzvSqlDECLAREStatement"}) ||
        zvSubIsClass(parent->Owner(), {u"TzvSqlSETStatement", u"TzvSqlWHILE", u"TzvSqlREPEAT"}))
      result = TzvSqlVolatile::svGeneration;
  if (result < TzvSqlVolatile::svGeneration && aSelect.RefersToContextVars(aContext))
    result = TzvSqlVolatile::svGeneration;
  if (aSelect.Bound <= 0) aSelect.Bind(true, aContext);
  if (aSelect.IsDependent()) result = TzvSqlVolatile::svRecord;
  return result;
}

} // namespace

bool zvsqlSelectVolatile(TzvSqlSELECT& aSelect, TzvSqlContext* aContext) {
  if (aSelect.FVolatile == TzvSqlVolatile::svUnchecked) aSelect.FVolatile = zvSubVolatileClass(aSelect, aContext);
  if (aSelect.FVolatile == TzvSqlVolatile::svAlways) return true;
  if (aContext == nullptr) return aSelect.FLastContext != nullptr || aSelect.FLastContextID != -1;
  if (aSelect.FLastContext != aContext || aSelect.FLastContextID != aContext->ContextID()) return true;
  switch (aSelect.FVolatile) {
  case TzvSqlVolatile::svGeneration: return aSelect.FLastGeneration != aContext->Generation();
  case TzvSqlVolatile::svRecord:
    return aSelect.FLastGeneration != aContext->Generation() || aSelect.FLastRecordsRead != aContext->RecordsRead;
  default: return false;
  }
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

// The factor's unary minus on a non-Null value; an integer that has no negative raises.
void zvSubNegate(TzvSqlFacSub& aFactor, TzvVariant& aValue) {
  if (aFactor.FUnaryMinus && !zvSubIsNull(aValue) && zvSqlNegate(aValue) != TzvSqlArithStatus::asOk)
    throw EzvInternalSQLException(u"Integer overflow [" + zvSqlTrimmedText(aFactor.ToString()) + u"]");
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
  // One aggregate row without GROUP BY answers from its kept value; every other query through its result table.
  if (zvSubSelect(FSubQuery)->ScalarAggregateValue(aContext, aValue)) {
    zvSubNegate(*this, aValue);
    return;
  }
  TzvSqlTableProxy* table = zvSubProbe(FSubQuery, aContext);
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
  zvSubNegate(*this, aValue);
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

void TzvSqlFacSub::Assign(const TzvSqlNode& aSource) {
  const auto* source = dynamic_cast<const TzvSqlFacSub*>(&aSource);
  if (source == nullptr) RaiseNotCompatible(aSource);
  Clear();
  TzvSqlFac::Assign(aSource);
  if (source->FSubQuery != nullptr) FSubQuery = source->FSubQuery->Clone(this);
}

void TzvSqlFacSub::SaveToStream(TzvSqlPSMWriter& aStream) const {
  TzvSqlFac::SaveToStream(aStream);
  aStream.WriteNode(*FSubQuery);
}

void TzvSqlFacSub::LoadFromStream(TzvSqlPSMReader& aStream) {
  Clear();
  TzvSqlFac::LoadFromStream(aStream);
  FSubQuery = aStream.ReadNode(this);
  if (dynamic_cast<TzvSqlSELECT*>(FSubQuery) == nullptr) TzvSqlPSMReader::RaiseInvalid(u"missing subquery");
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
