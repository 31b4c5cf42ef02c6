/*
 * Answers the IN predicate's questions when its right-hand side is a subquery, mostly by passing
 * them to the SELECT held in FSubQuery. Operations that cannot work without a SELECT fetch it
 * through zvInSubSelect and raise if there is none; the softer questions answer false instead.
 * Type questions first make sure the SELECT has a result and then look at its table. The
 * index-range question unbinds the SELECT again before it returns.
 */
#include "zvsqlInSub.h"

#include "zvsqlCondTree.h"
#include "zvsqlContext.h"
#include "zvsqlExceptions.h"
#include "zvsqlFieldProxy.h"
#include "zvsqlStream.h"
#include "zvsqlTableExpSelect.h"
#include "zvsqlTableExpSubquery.h"
#include "zvsqlTableProxy.h"

namespace {

// A null pointer fails the cast too, so a missing subquery raises the same error as one of another
// kind. The node keeps ownership of what is returned.
TzvSqlSELECT* zvInSubSelect(TzvSqlNode* aSubQuery) {
  auto* select = dynamic_cast<TzvSqlSELECT*>(aSubQuery);
  if (select == nullptr) zvSqlRaiseNoSubqueries();
  return select;
}

} // namespace

void TzvSqlInSub::SetSubQuery(TzvSqlNode* aSubQuery) {
  // Without this test, setting the same subquery again would free it and then store the freed
  // pointer.
  if (aSubQuery == FSubQuery) return;
  FreeChild(FSubQuery);
  FSubQuery = aSubQuery;
}

bool TzvSqlInSub::IsRelationTo(TzvSqlContext* aContext, TzvSqlRelOp& aRelOp, TzvSqlNode*& aArgument, bool& aSameCase) {
  aArgument = nullptr;
  aRelOp = TzvSqlRelOp::roInList;
  aSameCase = false;
  TzvSqlSELECT* select = zvInSubSelect(FSubQuery);
  // Checked for the negated form too, so a subquery with several columns is refused whatever the
  // answer would be.
  zvsqlSubqueryCheckSingleColumn(select, aContext);
  // A range needs values that do not depend on the outer row, which rules out a correlated
  // subquery. This is asked before the unbinding below.
  const bool relation = !FNegated && !select->IsCorrelatedSubquery(aContext);
  // The planner only asks; the run binds the query again with the outer tables in place.
  select->Unbind();
  if (relation) aArgument = FSubQuery;
  return relation;
}

// The expected type is not used; what is checked is that the result shows exactly one column. No
// result table means nothing to check here.
void TzvSqlInSub::MatchType(TzvSqlContext* aContext, TzvFieldType) {
  TzvSqlSELECT* select = zvInSubSelect(FSubQuery);
  select->EnsureResult(aContext, false, false);
  TzvSqlTableProxy* table = select->ResultTable();
  if (table != nullptr && table->VisibleFieldCount() != 1)
    RaiseStatementError(u"Single-column sub-query expected");
}

bool TzvSqlInSub::AllColumnReferencesQualified(const TzvString& aAliasName, TzvStringList* aQualRefList) {
  return zvInSubSelect(FSubQuery)->AllColumnReferencesQualified(aAliasName, aQualRefList);
}

TzvFieldType TzvSqlInSub::GetElementType(TzvSqlContext* aContext) {
  TzvSqlSELECT* select = zvInSubSelect(FSubQuery);
  select->EnsureResult(aContext, false, false);
  TzvSqlTableProxy* table = select->ResultTable();
  // Guards the access to field 0 below, whose type stands for the whole subquery.
  if (table == nullptr || table->FieldCount() == 0) throw EzvInternalSQLException(u"Sub-query without a result");
  return table->FieldNC(0)->GetType();
}

bool TzvSqlInSub::AsBoolean(TzvSqlContext* aContext, const TzvVariant& aTestValue, bool aPadSpace) {
  // Comes before the subquery is touched, and the NOT is not applied to it: with the flag set, NOT
  // IN is true as well.
  if (FAlwaysTrue) return true;
  // A value that is found gives true for IN and false for NOT IN.
  return zvsqlSubqueryContains(zvInSubSelect(FSubQuery), aContext, aTestValue, aPadSpace) != FNegated;
}

bool TzvSqlInSub::DependsOn(TzvSqlContext* aContext, TzvSqlTableProxy* aTable) {
  return zvInSubSelect(FSubQuery)->DependsOn(aContext, aTable);
}

bool TzvSqlInSub::IsCorrelatedSubquery(TzvSqlContext* aContext) {
  return zvInSubSelect(FSubQuery)->IsCorrelatedSubquery(aContext);
}

// Without a SELECT the answer is false, not an error. No context is passed, so the question goes
// to IsDependent, not to the correlation test used above.
bool TzvSqlInSub::IsValidFilterStatement() {
  auto* select = dynamic_cast<TzvSqlSELECT*>(FSubQuery);
  return select != nullptr && !select->IsDependent();
}

bool TzvSqlInSub::RefersTo(const TzvString& aTableName) {
  auto* select = dynamic_cast<TzvSqlSELECT*>(FSubQuery);
  return select != nullptr && select->RefersTo(aTableName);
}

bool TzvSqlInSub::RefersTo(const TzvString& aTableName, const TzvString& aColumnName) {
  auto* select = dynamic_cast<TzvSqlSELECT*>(FSubQuery);
  return select != nullptr && select->RefersTo2(aTableName, aColumnName);
}

bool TzvSqlInSub::RefersToContextVars(TzvSqlContext* aContext) {
  auto* select = dynamic_cast<TzvSqlSELECT*>(FSubQuery);
  return select != nullptr && select->RefersToContextVars(aContext);
}

bool TzvSqlInSub::Simplify(TzvSqlContext* aContext) {
  auto* select = dynamic_cast<TzvSqlSELECT*>(FSubQuery);
  return select != nullptr && select->Simplify(aContext);
}

void TzvSqlInSub::Unbind() {
  if (auto* select = dynamic_cast<TzvSqlSELECT*>(FSubQuery)) select->Unbind();
}

void TzvSqlInSub::CheckIfStatic(TzvSqlContext*) {
  // Reported without asking the subquery, so even one that reads no outer column is not treated as
  // a constant.
  senHasStaticValue = TzvSqlHasStaticValue::hsvNo;
}

void TzvSqlInSub::Assign(const TzvSqlNode& aSource) {
  const auto* source = dynamic_cast<const TzvSqlInSub*>(&aSource);
  if (source == nullptr) RaiseNotCompatible(aSource);
  // Cloned before the setter runs, so the source is still whole when a node is assigned to itself.
  SetSubQuery(source->FSubQuery != nullptr ? source->FSubQuery->Clone(this) : nullptr);
  FNegated = source->FNegated;
}

bool TzvSqlInSub::Equals(const TzvSqlNode* aNode) const {
  const auto* other = dynamic_cast<const TzvSqlInSub*>(aNode);
  return other != nullptr && other->FNegated == FNegated && NodesIdentical(FSubQuery, other->FSubQuery);
}

TzvString TzvSqlInSub::ToString() const {
  return TzvString(FNegated ? u" NOT" : u"") + u" IN (" +
         (FSubQuery != nullptr ? zvSqlTrimmedText(FSubQuery->ToString()) : TzvString()) + u")";
}

void TzvSqlInSub::Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
  aCallback(this, aUserData);
  // Unlike a value list, the subquery is entered only when the caller asks for nested nodes;
  // otherwise the callback sees this node alone.
  if (aIncludeNested && FSubQuery != nullptr) FSubQuery->Traverse(aCallback, aUserData, aIncludeNested);
}

void TzvSqlInSub::SaveToStream(TzvSqlPSMWriter& aStream) const {
  TzvSqlIn::SaveToStream(aStream);
  // A subquery must be set, since it is dereferenced without a test.
  aStream.WriteNode(*FSubQuery);
}

void TzvSqlInSub::LoadFromStream(TzvSqlPSMReader& aStream) {
  TzvSqlIn::LoadFromStream(aStream);
  // Releases the old subquery before the pointer is overwritten by the one read.
  SetSubQuery(nullptr);
  FSubQuery = aStream.ReadNode(this);
  // ReadNode is not tied to a class here, so the kind is checked afterwards. Anything but a SELECT
  // makes the stream invalid.
  if (dynamic_cast<TzvSqlSELECT*>(FSubQuery) == nullptr) TzvSqlPSMReader::RaiseInvalid(u"missing subquery");
}
