/*
 * Evaluates the SQL predicates BETWEEN, IN, IS, EXISTS, UNIQUE and MATCH and answers the planner's
 * questions about them. The nodes own their operands through raw pointers, which the zvPred
 * helpers free, clone and replace. The setters, Assign or LoadFromStream fill a node, and most
 * other methods then use the operands without a null test, so they have to be in place first.
 * Where a predicate needs a type check, the first evaluation runs it and Unbind makes the next one
 * run it again. Running, binding or simplifying the subqueries of EXISTS, UNIQUE and MATCH goes
 * through a table of hooks, any of which may be absent.
 */
#include "zvsqlCPPredicates.h"

#include "zvllException.h"
#include "zvsqlCPComp.h"
#include "zvsqlFieldProxy.h"
#include "zvsqlFieldRef.h"
#include "zvsqlIn.h"
#include "zvsqlInSub.h"
#include "zvsqlSimpleExpr.h"
#include "zvsqlStream.h"

namespace {

// Takes the pointer by reference and leaves it null, so a second Clear, or a destructor running
// after Clear, finds nothing left to free.
template <class T> void zvPredFree(T*& aNode) {
  if (aNode != nullptr) aNode->Free();
  aNode = nullptr;
}

// A null operand stays null in the copy. The cast is unchecked and relies on Clone returning a
// node of the same class as its source.
template <class T> T* zvPredClone(const T* aNode, TzvSqlNode* aParent) {
  return aNode != nullptr ? static_cast<T*>(aNode->Clone(aParent)) : nullptr;
}

// Takes ownership of aValue and frees the operand it replaces. Setting the pointer already held
// has to do nothing, since freeing first would leave the field pointing at a dead node.
template <class T> void zvPredSet(T*& aField, T* aValue) {
  if (aField == aValue) return;
  zvPredFree(aField);
  aField = aValue;
}

// The table is fetched at each use rather than copied, and each caller tests the hook it needs
// before calling it.
const TzvSqlSubqueryOps& zvPredOps() {
  return zvSqlSubqueryOps();
}

// The pad flag of a comparison side: padded text (decimals set), a literal taking the other side's flag.
void zvPredPads(TzvSqlContext* aContext, TzvSqlSimpleExpression* aA, TzvSqlSimpleExpression* aB, bool& aPadA,
                bool& aPadB) {
  // Any non-zero decimals value counts as padded here, whatever its size.
  aPadA = aA->GetDecimals(aContext) != 0;
  aPadB = aB->GetDecimals(aContext) != 0;
  // A literal on the left is tested first, so with two literals the left one takes the right one's
  // flag and the right one keeps its own. For a padded column against 'ab' both flags end up true.
  if (aA->IsLiteral())
    aPadA = aPadB;
  else if (aB->IsLiteral())
    aPadB = aPadA;
}

// aOp between two values under SimpleCompare, Null on a Null side.
TzvSqlTriStateBool zvPredCompare(TzvSqlContext* aContext, TzvSqlRelOp aOp, TzvSqlSimpleExpression* aA,
                                 const TzvVariant& aValueA, TzvSqlSimpleExpression* aB, const TzvVariant& aValueB) {
  // Null has to be settled before SimpleCompare, whose yes or no answer has no room for the
  // unknown state.
  if (aValueA.IsNull() || aValueB.IsNull()) return TzvSqlTriStateBool::tsbUnknown;
  bool padA = false, padB = false;
  zvPredPads(aContext, aA, aB, padA, padB);
  return SimpleCompare(aOp, aValueA, aValueB, aA->GetLocaleDesc(aContext), aB->GetLocaleDesc(aContext), padA, padB,
                       false)
             ? TzvSqlTriStateBool::tsbTrue
             : TzvSqlTriStateBool::tsbFalse;
}

// Evaluation cannot go on without its hook, so an absent one raises. The planning helpers below
// answer false instead.
bool zvPredSubBool(const std::function<bool(TzvSqlNode*, TzvSqlContext*)>& aOp, TzvSqlNode* aSubQuery,
                   TzvSqlContext* aContext) {
  if (!aOp) zvSqlRaiseNoSubqueries();
  return aOp(aSubQuery, aContext);
}

// An absent hook reads as "no dependency", and the && keeps the empty function from being called,
// which would throw.
bool zvPredSubDependsOn(TzvSqlNode* aSubQuery, TzvSqlContext* aContext, TzvSqlTableProxy* aTable) {
  return zvPredOps().DependsOn && zvPredOps().DependsOn(aSubQuery, aContext, aTable);
}

// An empty aColumnName is how the callers ask about the table as a whole rather than one column.
bool zvPredSubRefersTo(TzvSqlNode* aSubQuery, const TzvString& aTableName, const TzvString& aColumnName) {
  return zvPredOps().RefersTo && zvPredOps().RefersTo(aSubQuery, aTableName, aColumnName);
}

bool zvPredSubRefersToContextVars(TzvSqlNode* aSubQuery, TzvSqlContext* aContext) {
  return zvPredOps().RefersToContextVars && zvPredOps().RefersToContextVars(aSubQuery, aContext);
}

// True reports that the subquery was changed by a simplification step; without a hook there is
// nothing to change.
bool zvPredSubSimplify(TzvSqlNode* aSubQuery, TzvSqlContext* aContext) {
  return zvPredOps().Simplify && zvPredOps().Simplify(aSubQuery, aContext);
}

// Does nothing for a null subquery, so cleanup paths can call it without testing first.
void zvPredSubUnbind(TzvSqlNode* aSubQuery) {
  if (zvPredOps().Unbind && aSubQuery != nullptr) zvPredOps().Unbind(aSubQuery);
}

bool zvPredSubIsDependent(TzvSqlNode* aSubQuery) {
  return zvPredOps().IsDependent && zvPredOps().IsDependent(aSubQuery);
}

// Answers false without the hook, so references nobody could inspect are not reported as
// qualified.
bool zvPredSubQualified(TzvSqlNode* aSubQuery, const TzvString& aAliasName, TzvStringList* aQualRefList) {
  return zvPredOps().AllColumnReferencesQualified &&
         zvPredOps().AllColumnReferencesQualified(aSubQuery, aAliasName, aQualRefList);
}

// A missing subquery prints as "()", which keeps ToString usable on a node that is only partly
// built.
TzvString zvPredSubText(const TzvSqlNode* aSubQuery) {
  return u"(" + (aSubQuery != nullptr ? zvSqlTrimmedText(aSubQuery->ToString()) : TzvString()) + u")";
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlCPBetween

TzvSqlCPBetween::~TzvSqlCPBetween() {
  Clear();
}

void TzvSqlCPBetween::SetSimpleExp(TzvSqlSimpleExpression* aExp) {
  zvPredSet(FSimpleExp, aExp);
}

void TzvSqlCPBetween::SetSimpleHigh(TzvSqlSimpleExpression* aExp) {
  zvPredSet(FSimpleHigh, aExp);
}

void TzvSqlCPBetween::SetSimpleLow(TzvSqlSimpleExpression* aExp) {
  zvPredSet(FSimpleLow, aExp);
}

// The tested expression decides the type and both bounds are matched to it, never the other way
// round. The flag is set last, so an exception from either MatchType leaves the check to be
// repeated.
void TzvSqlCPBetween::CheckType(TzvSqlContext* aContext) {
  const TzvFieldType t = FSimpleExp->GetType(aContext);
  FSimpleLow->MatchType(aContext, t);
  FSimpleHigh->MatchType(aContext, t);
  TypeChecked = true;
}

// Static state is combined from all three operands, so the predicate's own level depends on the
// bounds as well as on the tested expression.
void TzvSqlCPBetween::CheckIfStatic(TzvSqlContext* aContext) {
  TzvSqlSimpleExpression* parts[] = {FSimpleExp, FSimpleLow, FSimpleHigh};
  zvSqlCompositeStatic(senHasStaticValue, 3, [&](size_t i) { return parts[i]->HasStaticValue(aContext); });
}

// Combines two three-valued comparisons, applies NOT last and caches the answer, Null included.
// Example: 5 BETWEEN NULL AND 3 has an unknown lower test but a false upper one, so it is false
// and NOT BETWEEN is true. 5 BETWEEN NULL AND 9 stays unknown either way.
void TzvSqlCPBetween::GetValue(TzvSqlContext* aContext, TzvVariant& aValue) {
  if (IsValueCached(aContext, aValue)) return;
  if (!TypeChecked) CheckType(aContext);
  // x >= low AND x <= high in three-valued logic, as the two comparisons simplification splits it into.
  TzvVariant x, low, high;
  FSimpleExp->GetValue(aContext, x);
  TzvSqlTriStateBool result = TzvSqlTriStateBool::tsbUnknown;
  // With a Null tested value the result is already unknown, so the bounds are not evaluated at
  // all.
  if (!x.IsNull()) {
    FSimpleLow->GetValue(aContext, low);
    FSimpleHigh->GetValue(aContext, high);
    const TzvSqlTriStateBool ge = zvPredCompare(aContext, TzvSqlRelOp::roGE, FSimpleExp, x, FSimpleLow, low);
    const TzvSqlTriStateBool le = zvPredCompare(aContext, TzvSqlRelOp::roLE, FSimpleExp, x, FSimpleHigh, high);
    // False is tested before true because one false side decides an AND even when the other is
    // unknown. Bounds in reverse order need no special case: 5 BETWEEN 9 AND 1 fails the lower
    // test and is false.
    if (ge == TzvSqlTriStateBool::tsbFalse || le == TzvSqlTriStateBool::tsbFalse)
      result = TzvSqlTriStateBool::tsbFalse;
    else if (ge == TzvSqlTriStateBool::tsbTrue && le == TzvSqlTriStateBool::tsbTrue)
      result = TzvSqlTriStateBool::tsbTrue;
  }
  // NOT swaps only true and false; an unknown result has to stay unknown, or a Null operand would
  // make NOT BETWEEN select the row.
  if (FNegated && result != TzvSqlTriStateBool::tsbUnknown)
    result = result == TzvSqlTriStateBool::tsbTrue ? TzvSqlTriStateBool::tsbFalse : TzvSqlTriStateBool::tsbTrue;
  aValue = TriStateBoolToVariant(result);
  SetCachedValue(aContext, aValue);
}

// Stops at the first operand that fails, so after a false answer the later operands have not been
// handed aQualRefList.
bool TzvSqlCPBetween::AllColumnReferencesQualified(const TzvString& aAliasName, TzvStringList* aQualRefList) {
  return FSimpleExp->AllColumnReferencesQualified(aAliasName, aQualRefList) &&
         FSimpleLow->AllColumnReferencesQualified(aAliasName, aQualRefList) &&
         FSimpleHigh->AllColumnReferencesQualified(aAliasName, aQualRefList);
}

void TzvSqlCPBetween::Clear() {
  zvPredFree(FSimpleExp);
  zvPredFree(FSimpleHigh);
  zvPredFree(FSimpleLow);
}

// One dependent operand is enough: a bound that reads aTable ties the predicate to that table just
// as the tested expression does.
bool TzvSqlCPBetween::DependsOn(TzvSqlContext* aContext, TzvSqlTableProxy* aTable) {
  return FSimpleExp->DependsOn(aContext, aTable) || FSimpleLow->DependsOn(aContext, aTable) ||
         FSimpleHigh->DependsOn(aContext, aTable);
}

bool TzvSqlCPBetween::IsCorrelatedSubquery(TzvSqlContext* aContext) {
  return FSimpleExp->IsCorrelatedSubquery(aContext) || FSimpleLow->IsCorrelatedSubquery(aContext) ||
         FSimpleHigh->IsCorrelatedSubquery(aContext);
}

// All three operands have to be deterministic, since a changing bound changes the answer for the
// same tested value.
bool TzvSqlCPBetween::IsDeterministic(TzvSqlContext* aContext, bool aWithinRow) {
  return FSimpleExp->IsDeterministic(aContext, aWithinRow) && FSimpleLow->IsDeterministic(aContext, aWithinRow) &&
         FSimpleHigh->IsDeterministic(aContext, aWithinRow);
}

bool TzvSqlCPBetween::RefersTo(const TzvString& aTableName) {
  return FSimpleExp->RefersTo(aTableName) || FSimpleLow->RefersTo(aTableName) || FSimpleHigh->RefersTo(aTableName);
}

bool TzvSqlCPBetween::RefersTo(const TzvString& aTableName, const TzvString& aColumnName) {
  return FSimpleExp->RefersTo2(aTableName, aColumnName) || FSimpleLow->RefersTo2(aTableName, aColumnName) ||
         FSimpleHigh->RefersTo2(aTableName, aColumnName);
}

bool TzvSqlCPBetween::RefersToContextVars(TzvSqlContext* aContext) {
  return FSimpleExp->RefersToContextVars(aContext) || FSimpleLow->RefersToContextVars(aContext) ||
         FSimpleHigh->RefersToContextVars(aContext);
}

// Stops at the first operand that reports a change, so the later operands are not simplified in
// that call. A false answer means none of the three had a step to take.
bool TzvSqlCPBetween::Simplify(TzvSqlContext* aContext) {
  return FSimpleExp->Simplify(aContext) || FSimpleLow->Simplify(aContext) || FSimpleHigh->Simplify(aContext);
}

// Clearing TypeChecked matters because the operands may have other types after the next binding,
// and the bounds then need matching again.
void TzvSqlCPBetween::Unbind() {
  FSimpleExp->Unbind();
  FSimpleLow->Unbind();
  FSimpleHigh->Unbind();
  TypeChecked = false;
}

void TzvSqlCPBetween::Validate(TzvSqlContext* aContext) {
  FSimpleExp->Validate(aContext);
  FSimpleLow->Validate(aContext);
  FSimpleHigh->Validate(aContext);
}

// The class test comes before Clear, so an incompatible source raises with this node unchanged.
// The source has to be a different node, because the old operands are freed before the new ones
// are cloned.
void TzvSqlCPBetween::Assign(const TzvSqlNode& aSource) {
  const auto* source = dynamic_cast<const TzvSqlCPBetween*>(&aSource);
  if (source == nullptr) RaiseNotCompatible(aSource);
  Clear();
  FNegated = source->FNegated;
  FSimpleExp = zvPredClone(source->FSimpleExp, this);
  FSimpleHigh = zvPredClone(source->FSimpleHigh, this);
  FSimpleLow = zvPredClone(source->FSimpleLow, this);
  // The clones have not been through this node's check, so the next evaluation has to match the
  // bounds again.
  TypeChecked = false;
}

bool TzvSqlCPBetween::Equals(const TzvSqlNode* aNode) const {
  const auto* other = dynamic_cast<const TzvSqlCPBetween*>(aNode);
  return other != nullptr && other->FNegated == FNegated && NodesIdentical(FSimpleExp, other->FSimpleExp) &&
         NodesIdentical(FSimpleLow, other->FSimpleLow) && NodesIdentical(FSimpleHigh, other->FSimpleHigh);
}

// The bounds are trimmed because the text around them brings its own blanks; the tested expression
// is printed as it comes.
TzvString TzvSqlCPBetween::ToString() const {
  return FSimpleExp->ToString() + (FNegated ? u" NOT" : u"") + u" BETWEEN " + zvSqlTrimmedText(FSimpleLow->ToString()) +
         u" AND " + zvSqlTrimmedText(FSimpleHigh->ToString());
}

// Calls back for this node before its operands and visits the high bound ahead of the low one,
// unlike the printed and the streamed order.
void TzvSqlCPBetween::Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
  aCallback(this, aUserData);
  FSimpleExp->Traverse(aCallback, aUserData, aIncludeNested);
  FSimpleHigh->Traverse(aCallback, aUserData, aIncludeNested);
  FSimpleLow->Traverse(aCallback, aUserData, aIncludeNested);
}

// The order is the stream format: NOT flag, tested expression, low bound, high bound.
// LoadFromStream has to read in the same order, and as both bounds are the same kind of node a
// swap would go unnoticed. All three operands must be set, as they are dereferenced.
void TzvSqlCPBetween::SaveToStream(TzvSqlPSMWriter& aStream) const {
  aStream.WriteBool(FNegated);
  aStream.WriteNode(*FSimpleExp);
  aStream.WriteNode(*FSimpleLow);
  aStream.WriteNode(*FSimpleHigh);
}

// Frees the present operands first, so loading into a used node does not leak them. The nodes read
// get this predicate as their parent.
void TzvSqlCPBetween::LoadFromStream(TzvSqlPSMReader& aStream) {
  Clear();
  FNegated = aStream.ReadBool();
  FSimpleExp = aStream.ReadNodeAs<TzvSqlSimpleExpression>(this);
  FSimpleLow = aStream.ReadNodeAs<TzvSqlSimpleExpression>(this);
  FSimpleHigh = aStream.ReadNodeAs<TzvSqlSimpleExpression>(this);
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlCPIn

TzvSqlCPIn::~TzvSqlCPIn() {
  Clear();
}

void TzvSqlCPIn::SetSimpleExp(TzvSqlSimpleExpression* aExp) {
  zvPredSet(FSimpleExp, aExp);
}

void TzvSqlCPIn::SetInClause(TzvSqlIn* aClause) {
  zvPredSet(FInClause, aClause);
}

// A predicate without a clause counts as independent. Otherwise only hsvYes will do; any other
// static level answers false.
bool TzvSqlCPIn::IsIndependent(TzvSqlContext* aContext) {
  return FInClause == nullptr || FInClause->HasStaticValue(aContext) == TzvSqlHasStaticValue::hsvYes;
}

// Compares the element type of the clause with the type of the tested expression. The source
// location is passed along for the message and is empty when the expression carries no token.
void TzvSqlCPIn::CheckType(TzvSqlContext* aContext) {
  const TzvString location = FSimpleExp->FLocation != nullptr ? TokenToLocationStr(FSimpleExp->FLocation) : u"";
  CheckComparableTypes(FInClause->GetElementType(aContext), FSimpleExp->GetType(aContext), location);
  TypeChecked = true;
}

void TzvSqlCPIn::CheckIfStatic(TzvSqlContext* aContext) {
  TzvSqlExprNode* parts[] = {FSimpleExp, FInClause};
  zvSqlCompositeStatic(senHasStaticValue, 2, [&](size_t i) { return parts[i]->HasStaticValue(aContext); });
}

// NOT belongs to the clause, not to this node, so AsBoolean's answer is stored as it is. The
// tested value is read once and then takes one of three ways: Null against a list, Null against a
// subquery, or a real value.
void TzvSqlCPIn::GetValue(TzvSqlContext* aContext, TzvVariant& aValue) {
  if (IsValueCached(aContext, aValue)) return;
  if (!TypeChecked) CheckType(aContext);
  TzvVariant v;
  // The Null test has to come before the padding step, which would turn the value into text.
  FSimpleExp->GetValue(aContext, v);
  // A Null is in no subquery's result (NOT IN answers true); against a value list it stays unknown.
  if (v.IsNull() && dynamic_cast<TzvSqlInSub*>(FInClause) == nullptr)
    aValue = TzvVariant::Null();
  else if (v.IsNull())
    aValue = TzvVariant(FInClause->AsBoolean(aContext, v, false));
  else {
    const bool padded = FSimpleExp->GetDecimals(aContext) != 0;
    // Padded text loses its blanks at both ends before the lookup, and the clause is told so
    // through the padded argument. Example: "  ab " has b = 2 and e = 4 after the loops and
    // becomes "ab". For a value of blanks only, b reaches e, the second loop does not run and the
    // text becomes empty.
    if (padded) {
      TzvString text = v.ToString();
      size_t b = 0, e = text.size();
      while (b < e && text[b] == u' ')
        ++b;
      while (e > b && text[e - 1] == u' ')
        --e;
      v = TzvVariant(text.substr(b, e - b));
    }
    aValue = TzvVariant(FInClause->AsBoolean(aContext, v, padded));
  }
  SetCachedValue(aContext, aValue);
}

bool TzvSqlCPIn::IsRelationTo(TzvSqlContext* aContext, TzvSqlTableProxy* aTable, TzvSqlFieldProxy*& aFieldReferenced,
                              TzvSqlRelOp& aRelOp, TzvSqlNode*& aArgExpression, bool& aSameCase, bool& aIsNullTest,
                              bool aRaiseExceptions) {
  // The outputs are reset before the first return, so a caller that gets false does not see values
  // left from an earlier predicate.
  aIsNullTest = false;
  aArgExpression = nullptr;
  aFieldReferenced = nullptr;
  if (FInClause == nullptr ||
      !FSimpleExp->IsFieldFrom(aContext, aTable, aFieldReferenced, true, true, aRaiseExceptions))
    return false;
  // The clause supplies the operator, the argument and the case flag; this node only establishes
  // that the tested side is a field of aTable.
  const bool result = FInClause->IsRelationTo(aContext, aRelOp, aArgExpression, aSameCase);
  // Runs whether or not the clause offered a relation, so the types are compared already at
  // planning time and TypeChecked is set for the evaluation that follows.
  CheckType(aContext);
  return result;
}

// Only a plain value list without NOT qualifies, tested against a column whose qualifier equals
// aTableName, ignoring ASCII case. Any other kind of clause fails the cast and answers false.
bool TzvSqlCPIn::IsRelationOnlyTo(const TzvString& aTableName) {
  auto* list = dynamic_cast<TzvSqlInSimple*>(FInClause);
  TzvString table, column;
  return list != nullptr && !list->Negated() && FSimpleExp->IsColumn(table, column) &&
         zvSameTextAscii(table, aTableName);
}

// The list must be static and also deterministic, and the tested side must be a field of aTable1.
// The test order matters: a clause that is not a list stops at the first condition, and a missing
// expression list stops before it would be dereferenced.
bool TzvSqlCPIn::IsConstantFilterOn(TzvSqlContext* aContext, TzvSqlTableProxy* aTable1) {
  auto* list = dynamic_cast<TzvSqlInSimple*>(FInClause);
  TzvSqlFieldProxy* field = nullptr;
  return list != nullptr && FSimpleExp->IsFieldFrom(aContext, aTable1, field, true, true, false) &&
         IsIndependent(aContext) && list->SimpleExpList() != nullptr &&
         list->SimpleExpList()->IsDeterministic(aContext);
}

// The column name is filled in only once the filter test has passed; the table qualifier that
// IsColumn also delivers is dropped.
bool TzvSqlCPIn::IsConstantFilterOn(TzvSqlContext* aContext, TzvSqlTableProxy* aTable1, TzvString& aColumnName) {
  if (!IsConstantFilterOn(aContext, aTable1)) return false;
  TzvString table;
  return FSimpleExp->IsColumn(table, aColumnName);
}

bool TzvSqlCPIn::AllColumnReferencesQualified(const TzvString& aAliasName, TzvStringList* aQualRefList) {
  return FInClause->AllColumnReferencesQualified(aAliasName, aQualRefList);
}

void TzvSqlCPIn::Clear() {
  zvPredFree(FSimpleExp);
  zvPredFree(FInClause);
}

bool TzvSqlCPIn::DependsOn(TzvSqlContext* aContext, TzvSqlTableProxy* aTable) {
  return FSimpleExp->DependsOn(aContext, aTable) || FInClause->DependsOn(aContext, aTable);
}

bool TzvSqlCPIn::IsCorrelatedSubquery(TzvSqlContext* aContext) {
  return FInClause->IsCorrelatedSubquery(aContext);
}

bool TzvSqlCPIn::IsDeterministic(TzvSqlContext* aContext, bool aWithinRow) {
  return FSimpleExp->IsDeterministic(aContext, aWithinRow);
}

bool TzvSqlCPIn::IsValidFilterStatement() {
  return FInClause->IsValidFilterStatement();
}

bool TzvSqlCPIn::RefersTo(const TzvString& aTableName) {
  return FSimpleExp->RefersTo(aTableName) || FInClause->RefersTo(aTableName);
}

bool TzvSqlCPIn::RefersTo(const TzvString& aTableName, const TzvString& aColumnName) {
  return FSimpleExp->RefersTo2(aTableName, aColumnName) || FInClause->RefersTo(aTableName, aColumnName);
}

bool TzvSqlCPIn::RefersToContextVars(TzvSqlContext* aContext) {
  return FSimpleExp->RefersToContextVars(aContext) || FInClause->RefersToContextVars(aContext);
}

bool TzvSqlCPIn::RequiresTableScan(TzvSqlContext*) {
  return FInClause->RequiresTableScan();
}

// The clause is simplified only in a call where the tested expression had nothing left to change.
bool TzvSqlCPIn::Simplify(TzvSqlContext* aContext) {
  return FSimpleExp->Simplify(aContext) || FInClause->Simplify(aContext);
}

void TzvSqlCPIn::Unbind() {
  FSimpleExp->Unbind();
  FInClause->Unbind();
  TypeChecked = false;
}

void TzvSqlCPIn::Validate(TzvSqlContext* aContext) {
  FSimpleExp->Validate(aContext);
}

void TzvSqlCPIn::Assign(const TzvSqlNode& aSource) {
  const auto* source = dynamic_cast<const TzvSqlCPIn*>(&aSource);
  if (source == nullptr) RaiseNotCompatible(aSource);
  Clear();
  FSimpleExp = zvPredClone(source->FSimpleExp, this);
  FInClause = zvPredClone(source->FInClause, this);
  TypeChecked = false;
}

// There is no NOT flag to compare here, because IN and NOT IN differ inside the clause.
bool TzvSqlCPIn::Equals(const TzvSqlNode* aNode) const {
  const auto* other = dynamic_cast<const TzvSqlCPIn*>(aNode);
  return other != nullptr && NodesIdentical(FSimpleExp, other->FSimpleExp) &&
         NodesIdentical(FInClause, other->FInClause);
}

// Nothing is put between the two parts: the clause prints its own operator, including any NOT.
TzvString TzvSqlCPIn::ToString() const {
  return FSimpleExp->ToString() + FInClause->ToString();
}

void TzvSqlCPIn::Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
  aCallback(this, aUserData);
  FSimpleExp->Traverse(aCallback, aUserData, aIncludeNested);
  FInClause->Traverse(aCallback, aUserData, aIncludeNested);
}

// The clause goes before the tested expression, the reverse of the printed order, and
// LoadFromStream depends on that.
void TzvSqlCPIn::SaveToStream(TzvSqlPSMWriter& aStream) const {
  aStream.WriteNode(*FInClause);
  aStream.WriteNode(*FSimpleExp);
}

// ReadNodeAs is asked for the general clause type, so the same code loads a value list and a
// subquery clause.
void TzvSqlCPIn::LoadFromStream(TzvSqlPSMReader& aStream) {
  Clear();
  FInClause = aStream.ReadNodeAs<TzvSqlIn>(this);
  FSimpleExp = aStream.ReadNodeAs<TzvSqlSimpleExpression>(this);
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlCPIs

const char16_t* zvSqlIsOpText(TzvSqlIsOp aOp) noexcept {
  switch (aOp) {
  case TzvSqlIsOp::ioTrue:
    return u"TRUE";
  case TzvSqlIsOp::ioFalse:
    return u"FALSE";
  case TzvSqlIsOp::ioUnknown:
    return u"UNKNOWN";
  default:
    return u"NULL";
  }
}

TzvSqlCPIs::~TzvSqlCPIs() {
  Clear();
}

void TzvSqlCPIs::SetSimpleExp(TzvSqlSimpleExpression* aExp) {
  zvPredSet(FSimpleExp, aExp);
}

// Holds for IS NULL and IS NOT NULL alike, since the NOT flag is not looked at, as long as the
// operand resolves to a field.
bool TzvSqlCPIs::IsNullFilterOnField(TzvSqlContext* aContext) {
  TzvSqlFieldProxy* field = nullptr;
  return FIsOp == TzvSqlIsOp::ioNull && FSimpleExp != nullptr && FSimpleExp->IsField(aContext, field) &&
         field != nullptr;
}

// Only IS UNKNOWN insists on a Boolean operand. IS TRUE and IS FALSE pass here and have their
// operand matched to Boolean during evaluation, and IS NULL takes any type.
void TzvSqlCPIs::CheckType(TzvSqlContext* aContext) {
  if (FIsOp == TzvSqlIsOp::ioUnknown && FSimpleExp->GetType(aContext) != TzvFieldType::zvtBoolean)
    throw EzvInternalSQLException(u"Type mismatch. IS UNKNOWN may only be used in connection with Boolean expression");
  TypeChecked = true;
}

// Any level not above hsvNo is stored as hsvNo, so the field holds a definite answer once this has
// run.
void TzvSqlCPIs::CheckIfStatic(TzvSqlContext* aContext) {
  const TzvSqlHasStaticValue level = FSimpleExp->HasStaticValue(aContext);
  senHasStaticValue = level > TzvSqlHasStaticValue::hsvNo ? level : TzvSqlHasStaticValue::hsvNo;
}

// The answer is always true or false, never Null, which sets IS apart from the comparisons.
// Comparing with FUnaryNot by != flips the result when NOT is present. Example: for a Null operand
// IS TRUE gives false, and IS NOT TRUE gives false != true, which is true.
void TzvSqlCPIs::GetValue(TzvSqlContext* aContext, TzvVariant& aValue) {
  if (IsValueCached(aContext, aValue)) return;
  if (!TypeChecked) CheckType(aContext);
  bool result = false;
  if (FIsOp == TzvSqlIsOp::ioNull)
    result = FSimpleExp->IsNull(aContext) != FUnaryNot;
  else {
    // Matching to Boolean is done once and remembered until Unbind, so it is not repeated for each
    // row. It is kept apart from TypeChecked because the IS NULL form must not convert its
    // operand.
    if (!fOperandMatched) {
      FSimpleExp->MatchType(aContext, TzvFieldType::zvtBoolean);
      fOperandMatched = true;
    }
    TzvVariant v;
    FSimpleExp->GetValue(aContext, v);
    const TzvSqlTriStateBool truth = VariantToTriStateBool(v);
    switch (FIsOp) {
    case TzvSqlIsOp::ioTrue:
      result = (truth == TzvSqlTriStateBool::tsbTrue) != FUnaryNot;
      break;
    case TzvSqlIsOp::ioFalse:
      result = (truth == TzvSqlTriStateBool::tsbFalse) != FUnaryNot;
      break;
    default:
      result = (truth == TzvSqlTriStateBool::tsbUnknown) != FUnaryNot;
      break;
    }
  }
  aValue = TzvVariant(result);
  SetCachedValue(aContext, aValue);
}

bool TzvSqlCPIs::IsRelationTo(TzvSqlContext* aContext, TzvSqlTableProxy* aTable, TzvSqlFieldProxy*& aFieldReferenced,
                              TzvSqlRelOp& aRelOp, TzvSqlNode*& aArgExpression, bool& aSameCase, bool& aIsNullTest,
                              bool aRaiseExceptions) {
  aIsNullTest = false;
  aArgExpression = nullptr;
  aFieldReferenced = nullptr;
  // IS UNKNOWN is never offered as a relation, and neither is an operand that is not a field of
  // aTable.
  if (FIsOp == TzvSqlIsOp::ioUnknown ||
      !FSimpleExp->IsFieldFrom(aContext, aTable, aFieldReferenced, true, true, aRaiseExceptions))
    return false;
  aSameCase = true;
  if (FIsOp == TzvSqlIsOp::ioNull) {
    // A null test is expressed as = or <> against a Null argument. The aIsNullTest flag is
    // essential, because an ordinary comparison with Null would be unknown for every row.
    aRelOp = FUnaryNot ? TzvSqlRelOp::roNE : TzvSqlRelOp::roEQ;
    aIsNullTest = true;
    if (ScratchArgExp == nullptr) ScratchArgExp = zvSqlNewBooleanExpr(this, TzvVariant::Null());
  } else {
    aRelOp = TzvSqlRelOp::roEQ;
    if (ScratchArgExp == nullptr)
      ScratchArgExp = zvSqlNewBooleanExpr(this, TzvVariant((FIsOp == TzvSqlIsOp::ioTrue) != FUnaryNot));
  }
  // The argument node is kept in ScratchArgExp and reused by later calls. This predicate owns it
  // and frees it in Clear, so the caller only borrows it.
  aArgExpression = ScratchArgExp;
  return true;
}

bool TzvSqlCPIs::IsConstantFilterOn(TzvSqlContext* aContext, TzvSqlTableProxy* aTable1) {
  TzvSqlFieldProxy* field = nullptr;
  return FSimpleExp->IsFieldFrom(aContext, aTable1, field, true, true, false);
}

// Passes on a CONTAINS found in the operand only where the IS form leaves it positive: IS TRUE or
// IS NOT FALSE. Any other form around a CONTAINS raises, while an operand without one simply gives
// null.
TzvSqlCPContains* TzvSqlCPIs::GetContainsPrimary() {
  TzvSqlCPContains* result = FSimpleExp != nullptr ? FSimpleExp->GetContainsPrimary() : nullptr;
  if (result == nullptr) return nullptr;
  const bool isTrue = (FIsOp == TzvSqlIsOp::ioTrue && !FUnaryNot) || (FIsOp == TzvSqlIsOp::ioFalse && FUnaryNot);
  if (!isTrue) zvSqlRaiseContainsNegated();
  return result;
}

bool TzvSqlCPIs::AllColumnReferencesQualified(const TzvString& aAliasName, TzvStringList* aQualRefList) {
  return FSimpleExp->AllColumnReferencesQualified(aAliasName, aQualRefList);
}

// The operand and the scratch argument are owned and freed. CheckedField is only borrowed, so it
// is set to null together with the monitor that tells whether it still exists.
void TzvSqlCPIs::Clear() {
  zvPredFree(FSimpleExp);
  zvPredFree(ScratchArgExp);
  CheckedField = nullptr;
  CheckedFieldLifetimeMonitor = TzvRef<IzvLifetimeMonitorRef>();
}

bool TzvSqlCPIs::DependsOn(TzvSqlContext* aContext, TzvSqlTableProxy* aTable) {
  return FSimpleExp->DependsOn(aContext, aTable);
}

bool TzvSqlCPIs::IsCorrelatedSubquery(TzvSqlContext* aContext) {
  return FSimpleExp->IsCorrelatedSubquery(aContext);
}

bool TzvSqlCPIs::IsDeterministic(TzvSqlContext* aContext, bool aWithinRow) {
  return FSimpleExp->IsDeterministic(aContext, aWithinRow);
}

// Tries the type check without a context and turns an exception into false. TypeChecked is put
// back on both paths, so this trial does not stand in for the real check when the predicate is
// later evaluated with a context.
bool TzvSqlCPIs::IsValidFilterStatement() {
  const bool checked = TypeChecked;
  try {
    CheckType(nullptr);
  } catch (const std::exception&) {
    TypeChecked = checked;
    return false;
  }
  TypeChecked = checked;
  return true;
}

bool TzvSqlCPIs::RefersTo(const TzvString& aTableName) {
  return FSimpleExp->RefersTo(aTableName);
}

bool TzvSqlCPIs::RefersTo(const TzvString& aTableName, const TzvString& aColumnName) {
  return FSimpleExp->RefersTo2(aTableName, aColumnName);
}

bool TzvSqlCPIs::RefersToContextVars(TzvSqlContext* aContext) {
  return FSimpleExp->RefersToContextVars(aContext);
}

bool TzvSqlCPIs::Simplify(TzvSqlContext* aContext) {
  return FSimpleExp->Simplify(aContext);
}

// Both flags have to be cleared: TypeChecked for the IS UNKNOWN rule and fOperandMatched so that a
// newly bound operand is matched to Boolean again.
void TzvSqlCPIs::Unbind() {
  FSimpleExp->Unbind();
  TypeChecked = false;
  fOperandMatched = false;
}

void TzvSqlCPIs::Validate(TzvSqlContext* aContext) {
  FSimpleExp->Validate(aContext);
}

void TzvSqlCPIs::Assign(const TzvSqlNode& aSource) {
  const auto* source = dynamic_cast<const TzvSqlCPIs*>(&aSource);
  // The cast alone would accept a derived class, so the class names are compared too; the plain IS
  // node and its field-only variant cannot be assigned to each other.
  if (source == nullptr || std::u16string_view(source->ClassName()) != ClassName()) RaiseNotCompatible(aSource);
  Clear();
  FIsOp = source->FIsOp;
  FUnaryNot = source->FUnaryNot;
  FSimpleExp = zvPredClone(source->FSimpleExp, this);
  TypeChecked = false;
}

// Compares class names as well, so the field-only variant never equals a plain IS node with the
// same operand.
bool TzvSqlCPIs::Equals(const TzvSqlNode* aNode) const {
  const auto* other = dynamic_cast<const TzvSqlCPIs*>(aNode);
  return other != nullptr && std::u16string_view(other->ClassName()) == ClassName() && other->FIsOp == FIsOp &&
         other->FUnaryNot == FUnaryNot && NodesIdentical(FSimpleExp, other->FSimpleExp);
}

TzvString TzvSqlCPIs::ToString() const {
  return FSimpleExp->ToString() + u" IS" + (FUnaryNot ? u" NOT" : u"") + u" " + zvSqlIsOpText(FIsOp);
}

void TzvSqlCPIs::Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
  aCallback(this, aUserData);
  FSimpleExp->Traverse(aCallback, aUserData, aIncludeNested);
}

// The operator is stored as its enumerator number, so reordering TzvSqlIsOp would change the
// meaning of streams already written.
void TzvSqlCPIs::SaveToStream(TzvSqlPSMWriter& aStream) const {
  aStream.WriteInt(static_cast<int32_t>(FIsOp));
  aStream.WriteNode(*FSimpleExp);
  aStream.WriteBool(FUnaryNot);
}

void TzvSqlCPIs::LoadFromStream(TzvSqlPSMReader& aStream) {
  Clear();
  const int32_t op = aStream.ReadInt();
  // The number is checked before the cast, so an out-of-range value raises instead of becoming an
  // operator no switch expects. The upper limit relies on ioUnknown being the last enumerator.
  if (op < 0 || op > static_cast<int32_t>(TzvSqlIsOp::ioUnknown))
    TzvSqlPSMReader::RaiseInvalid(zvFormat(u"IS operator %d", {op}));
  FIsOp = static_cast<TzvSqlIsOp>(op);
  FSimpleExp = aStream.ReadNodeAs<TzvSqlSimpleExpression>(this);
  FUnaryNot = aStream.ReadBool();
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlCPIsNullFilterOnField

void TzvSqlCPIsNullFilterOnField::Setup(TzvSqlContext* aContext) {
  CheckedField = nullptr;
  CheckedFieldLifetimeMonitor = TzvRef<IzvLifetimeMonitorRef>();
  TzvSqlFieldProxy* field = nullptr;
  if (!FSimpleExp->IsField(aContext, field) || field == nullptr) throw EzvInternalSQLException(u"Internal error");
  CheckedField = field;
  // Field proxies live and die with their table proxy.
  CheckedFieldLifetimeMonitor = zvSqlFieldAccess().OwnerMonitor(field);
}

// A shorter path than the base class: it asks the field for its null state directly, with no value
// read, no type check and no cached result, since the answer belongs to the current row.
void TzvSqlCPIsNullFilterOnField::GetValue(TzvSqlContext* aContext, TzvVariant& aValue) {
  // Has to come before any use of CheckedField, which dangles once its owner is gone. A dead owner
  // only clears the pointer, and the next line then resolves the field again.
  if (CheckedField != nullptr && CheckedFieldLifetimeMonitor.Get() != nullptr &&
      !CheckedFieldLifetimeMonitor->IsAlive())
    CheckedField = nullptr;
  if (CheckedField == nullptr) Setup(aContext);
  aValue = TzvVariant(zvSqlFieldAccess().IsNull(CheckedField) != FUnaryNot);
}

// The base class resets its own flags but not the remembered field, which must not outlive the
// binding it came from.
void TzvSqlCPIsNullFilterOnField::Unbind() {
  TzvSqlCPIs::Unbind();
  CheckedField = nullptr;
  CheckedFieldLifetimeMonitor = TzvRef<IzvLifetimeMonitorRef>();
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlCPExists

TzvSqlCPExists::~TzvSqlCPExists() {
  Clear();
}

void TzvSqlCPExists::SetSubQuery(TzvSqlNode* aSubQuery) {
  zvPredSet(FSubQuery, aSubQuery);
}

bool TzvSqlCPExists::AllColumnReferencesQualified(const TzvString& aAliasName, TzvStringList* aQualRefList) {
  return zvPredSubQualified(FSubQuery, aAliasName, aQualRefList);
}

void TzvSqlCPExists::Clear() {
  zvPredFree(FSubQuery);
}

bool TzvSqlCPExists::DependsOn(TzvSqlContext* aContext, TzvSqlTableProxy* aTable) {
  return zvPredSubDependsOn(FSubQuery, aContext, aTable);
}

// The answer comes straight from the hook and is not cached here, so each evaluation asks the
// subquery again.
void TzvSqlCPExists::GetValue(TzvSqlContext* aContext, TzvVariant& aValue) {
  if (!TypeChecked) CheckType(aContext);
  aValue = TzvVariant(zvPredSubBool(zvPredOps().CheckNonEmpty, FSubQuery, aContext));
}

bool TzvSqlCPExists::IsCorrelatedSubquery(TzvSqlContext*) {
  return zvPredSubIsDependent(FSubQuery);
}

// Binds the subquery without a context to learn whether it depends on an outer query; only an
// independent one is valid in a filter. Without the hook the question cannot be answered, so the
// result is false.
bool TzvSqlCPExists::IsValidFilterStatement() {
  if (!zvPredOps().BindIsDependent) return false;
  bool dependent = true;
  try {
    dependent = zvPredOps().BindIsDependent(FSubQuery, nullptr);
  } catch (const std::exception&) {
    // A bind that failed partway may leave some of the subquery bound, so it is unbound here as
    // well as on the normal path.
    zvPredSubUnbind(FSubQuery);
    return false;
  }
  zvPredSubUnbind(FSubQuery);
  return !dependent;
}

bool TzvSqlCPExists::RefersTo(const TzvString& aTableName) {
  return zvPredSubRefersTo(FSubQuery, aTableName, TzvString());
}

bool TzvSqlCPExists::RefersTo(const TzvString& aTableName, const TzvString& aColumnName) {
  return zvPredSubRefersTo(FSubQuery, aTableName, aColumnName);
}

bool TzvSqlCPExists::RefersToContextVars(TzvSqlContext* aContext) {
  return zvPredSubRefersToContextVars(FSubQuery, aContext);
}

// True only for a subquery that depends on the outer query, because its answer can change from row
// to row.
bool TzvSqlCPExists::RequiresTableScan(TzvSqlContext*) {
  return zvPredSubIsDependent(FSubQuery);
}

bool TzvSqlCPExists::Simplify(TzvSqlContext* aContext) {
  return zvPredSubSimplify(FSubQuery, aContext);
}

// The subquery is unbound through its hook rather than by a call on the node, and a null subquery
// is accepted.
void TzvSqlCPExists::Unbind() {
  zvPredSubUnbind(FSubQuery);
  TypeChecked = false;
}

void TzvSqlCPExists::Assign(const TzvSqlNode& aSource) {
  const auto* source = dynamic_cast<const TzvSqlCPExists*>(&aSource);
  if (source == nullptr) RaiseNotCompatible(aSource);
  Clear();
  FSubQuery = zvPredClone(source->FSubQuery, this);
}

bool TzvSqlCPExists::Equals(const TzvSqlNode* aNode) const {
  const auto* other = dynamic_cast<const TzvSqlCPExists*>(aNode);
  return other != nullptr && NodesIdentical(FSubQuery, other->FSubQuery);
}

TzvString TzvSqlCPExists::ToString() const {
  return u" EXISTS " + zvPredSubText(FSubQuery);
}

// The callback sees this node in any case, but the subquery is entered only when aIncludeNested
// asks for nested statements.
void TzvSqlCPExists::Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
  aCallback(this, aUserData);
  if (FSubQuery != nullptr && aIncludeNested) FSubQuery->Traverse(aCallback, aUserData, aIncludeNested);
}

void TzvSqlCPExists::SaveToStream(TzvSqlPSMWriter& aStream) const {
  aStream.WriteNode(*FSubQuery);
}

// A subquery is mandatory, so a stream that yields none is rejected at once instead of failing
// later, when the node is used.
void TzvSqlCPExists::LoadFromStream(TzvSqlPSMReader& aStream) {
  Clear();
  FSubQuery = aStream.ReadNode(this);
  if (FSubQuery == nullptr) TzvSqlPSMReader::RaiseInvalid(u"missing subquery");
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlCPUnique

TzvSqlCPUnique::~TzvSqlCPUnique() {
  zvPredFree(FSubQuery);
}

void TzvSqlCPUnique::SetSubQuery(TzvSqlNode* aSubQuery) {
  zvPredSet(FSubQuery, aSubQuery);
}

// The null test must come first because IsSelectNode is called on the node itself. A subquery that
// is not a SELECT answers false without reaching the hook.
bool TzvSqlCPUnique::AllColumnReferencesQualified(const TzvString& aAliasName, TzvStringList* aQualRefList) {
  return FSubQuery != nullptr && FSubQuery->IsSelectNode() && zvPredSubQualified(FSubQuery, aAliasName, aQualRefList);
}

bool TzvSqlCPUnique::DependsOn(TzvSqlContext* aContext, TzvSqlTableProxy* aTable) {
  return zvPredSubDependsOn(FSubQuery, aContext, aTable);
}

// Neither checks types nor caches: the hook alone decides whether the rows are free of duplicates,
// and an absent hook raises.
void TzvSqlCPUnique::GetValue(TzvSqlContext* aContext, TzvVariant& aValue) {
  aValue = TzvVariant(zvPredSubBool(zvPredOps().CheckNoDups, FSubQuery, aContext));
}

bool TzvSqlCPUnique::RefersTo(const TzvString& aTableName) {
  return zvPredSubRefersTo(FSubQuery, aTableName, TzvString());
}

bool TzvSqlCPUnique::RefersTo(const TzvString& aTableName, const TzvString& aColumnName) {
  return zvPredSubRefersTo(FSubQuery, aTableName, aColumnName);
}

bool TzvSqlCPUnique::RefersToContextVars(TzvSqlContext* aContext) {
  return zvPredSubRefersToContextVars(FSubQuery, aContext);
}

bool TzvSqlCPUnique::Simplify(TzvSqlContext* aContext) {
  return zvPredSubSimplify(FSubQuery, aContext);
}

void TzvSqlCPUnique::Unbind() {
  zvPredSubUnbind(FSubQuery);
}

// The class test precedes the release of the old subquery, so an incompatible source leaves this
// node as it was.
void TzvSqlCPUnique::Assign(const TzvSqlNode& aSource) {
  const auto* source = dynamic_cast<const TzvSqlCPUnique*>(&aSource);
  if (source == nullptr) RaiseNotCompatible(aSource);
  zvPredFree(FSubQuery);
  FSubQuery = zvPredClone(source->FSubQuery, this);
}

bool TzvSqlCPUnique::Equals(const TzvSqlNode* aNode) const {
  const auto* other = dynamic_cast<const TzvSqlCPUnique*>(aNode);
  return other != nullptr && NodesIdentical(FSubQuery, other->FSubQuery);
}

TzvString TzvSqlCPUnique::ToString() const {
  return u" UNIQUE " + zvPredSubText(FSubQuery);
}

void TzvSqlCPUnique::Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
  aCallback(this, aUserData);
  if (FSubQuery != nullptr && aIncludeNested) FSubQuery->Traverse(aCallback, aUserData, aIncludeNested);
}

// The subquery is dereferenced, so it has to be set before saving; LoadFromStream in turn refuses
// a stream without one.
void TzvSqlCPUnique::SaveToStream(TzvSqlPSMWriter& aStream) const {
  aStream.WriteNode(*FSubQuery);
}

void TzvSqlCPUnique::LoadFromStream(TzvSqlPSMReader& aStream) {
  zvPredFree(FSubQuery);
  FSubQuery = aStream.ReadNode(this);
  if (FSubQuery == nullptr) TzvSqlPSMReader::RaiseInvalid(u"missing subquery");
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlCPMatch

TzvSqlCPMatch::~TzvSqlCPMatch() {
  Clear();
}

void TzvSqlCPMatch::SetSimpleExp(TzvSqlSimpleExpression* aExp) {
  zvPredSet(FSimpleExp, aExp);
}

void TzvSqlCPMatch::SetSubQuery(TzvSqlNode* aSubQuery) {
  zvPredSet(FSubQuery, aSubQuery);
}

// The tested expression's type is imposed on the subquery, not the reverse. An absent hook raises
// before TypeChecked is set, so the check is not taken as done.
void TzvSqlCPMatch::CheckType(TzvSqlContext* aContext) {
  if (!zvPredOps().MatchType) zvSqlRaiseNoSubqueries();
  zvPredOps().MatchType(FSubQuery, aContext, FSimpleExp->GetType(aContext), false);
  TypeChecked = true;
}

bool TzvSqlCPMatch::AllColumnReferencesQualified(const TzvString& aAliasName, TzvStringList* aQualRefList) {
  return FSimpleExp->AllColumnReferencesQualified(aAliasName, aQualRefList) &&
         zvPredSubQualified(FSubQuery, aAliasName, aQualRefList);
}

void TzvSqlCPMatch::Clear() {
  zvPredFree(FSimpleExp);
  zvPredFree(FSubQuery);
}

bool TzvSqlCPMatch::DependsOn(TzvSqlContext* aContext, TzvSqlTableProxy* aTable) {
  return FSimpleExp->DependsOn(aContext, aTable) || zvPredSubDependsOn(FSubQuery, aContext, aTable);
}

// A Null tested value gets no shortcut here, unlike in IN against a list. It is passed to the hook
// together with FOption and FUnique, so the hook settles how Null counts.
void TzvSqlCPMatch::GetValue(TzvSqlContext* aContext, TzvVariant& aValue) {
  if (!TypeChecked) CheckType(aContext);
  TzvVariant v;
  FSimpleExp->GetValue(aContext, v);
  if (!zvPredOps().Match) zvSqlRaiseNoSubqueries();
  aValue = TzvVariant(zvPredOps().Match(FSubQuery, aContext, v, FOption, FUnique));
}

bool TzvSqlCPMatch::IsCorrelatedSubquery(TzvSqlContext* aContext) {
  return FSimpleExp->IsCorrelatedSubquery(aContext);
}

bool TzvSqlCPMatch::IsDeterministic(TzvSqlContext* aContext, bool aWithinRow) {
  return FSimpleExp->IsDeterministic(aContext, aWithinRow);
}

bool TzvSqlCPMatch::RefersTo(const TzvString& aTableName) {
  return FSimpleExp->RefersTo(aTableName);
}

bool TzvSqlCPMatch::RefersTo(const TzvString& aTableName, const TzvString& aColumnName) {
  return FSimpleExp->RefersTo2(aTableName, aColumnName);
}

bool TzvSqlCPMatch::RefersToContextVars(TzvSqlContext* aContext) {
  return FSimpleExp->RefersToContextVars(aContext);
}

// The subquery gets its turn only when the tested expression reports no change in the same call.
bool TzvSqlCPMatch::Simplify(TzvSqlContext* aContext) {
  return FSimpleExp->Simplify(aContext) || zvPredSubSimplify(FSubQuery, aContext);
}

// The operand is unbound directly and the subquery through its hook. The type check is cleared
// because the subquery has to be matched again after the next binding.
void TzvSqlCPMatch::Unbind() {
  FSimpleExp->Unbind();
  zvPredSubUnbind(FSubQuery);
  TypeChecked = false;
}

void TzvSqlCPMatch::Validate(TzvSqlContext* aContext) {
  FSimpleExp->Validate(aContext);
}

void TzvSqlCPMatch::Assign(const TzvSqlNode& aSource) {
  const auto* source = dynamic_cast<const TzvSqlCPMatch*>(&aSource);
  if (source == nullptr) RaiseNotCompatible(aSource);
  Clear();
  FOption = source->FOption;
  FUnique = source->FUnique;
  FSimpleExp = zvPredClone(source->FSimpleExp, this);
  FSubQuery = zvPredClone(source->FSubQuery, this);
  TypeChecked = false;
}

// The option and the UNIQUE flag are compared before the operands, which settles most cheap
// differences without walking two trees.
bool TzvSqlCPMatch::Equals(const TzvSqlNode* aNode) const {
  const auto* other = dynamic_cast<const TzvSqlCPMatch*>(aNode);
  return other != nullptr && other->FOption == FOption && other->FUnique == FUnique &&
         NodesIdentical(FSimpleExp, other->FSimpleExp) && NodesIdentical(FSubQuery, other->FSubQuery);
}

// Tolerates missing operands. The option words follow a fixed order, so UNIQUE with moFull prints
// " MATCH UNIQUE FULL (...)", and an option other than partial or full prints no word.
TzvString TzvSqlCPMatch::ToString() const {
  TzvString text = (FSimpleExp != nullptr ? FSimpleExp->ToString() : TzvString()) + u" MATCH";
  if (FUnique) text += u" UNIQUE";
  if (FOption == TzvSqlMatchOption::moPartial) text += u" PARTIAL";
  if (FOption == TzvSqlMatchOption::moFull) text += u" FULL";
  return text + u" " + zvPredSubText(FSubQuery);
}

void TzvSqlCPMatch::Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
  aCallback(this, aUserData);
  if (FSimpleExp != nullptr) FSimpleExp->Traverse(aCallback, aUserData, aIncludeNested);
  if (FSubQuery != nullptr && aIncludeNested) FSubQuery->Traverse(aCallback, aUserData, aIncludeNested);
}

// Both operands are written as optional nodes, so a MATCH that is only partly built can be saved,
// unlike EXISTS and UNIQUE. Loading has to use the optional readers in the same order.
void TzvSqlCPMatch::SaveToStream(TzvSqlPSMWriter& aStream) const {
  aStream.WriteInt(static_cast<int32_t>(FOption));
  aStream.WriteBool(FUnique);
  aStream.WriteNodeOpt(FSimpleExp);
  aStream.WriteNodeOpt(FSubQuery);
}

void TzvSqlCPMatch::LoadFromStream(TzvSqlPSMReader& aStream) {
  Clear();
  const int32_t option = aStream.ReadInt();
  // Rejects numbers outside the enumeration before the cast; the upper limit relies on moFull
  // being the last enumerator.
  if (option < 0 || option > static_cast<int32_t>(TzvSqlMatchOption::moFull))
    TzvSqlPSMReader::RaiseInvalid(zvFormat(u"MATCH option %d", {option}));
  FOption = static_cast<TzvSqlMatchOption>(option);
  FUnique = aStream.ReadBool();
  FSimpleExp = aStream.ReadNodeOptAs<TzvSqlSimpleExpression>(this);
  FSubQuery = aStream.ReadNodeOpt(this);
}
