/*
 * Implements the IN predicate's right-hand side: a base whose operations raise until a kind
 * overrides them, and the kind that holds a list of expressions. Most questions are passed to the
 * list or asked of its elements in turn. The membership test has two routes: a constant list is
 * evaluated once into a cache, while other lists, and padded comparisons, go through the list's
 * own test. Replacing, simplifying or unbinding the list drops that cache. The NOT flag belongs to
 * the base, which streams it ahead of the kind's own data.
 */
#include "zvsqlIn.h"

#include "zvsqlInSub.h"
#include "zvsqlSimpleExpr.h"
#include "zvsqlStream.h"
#include "zvsqlVarCmp.h"

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlIn: every operation is the kind's.

namespace {
// Puts the node's class name before the operation, so the message tells which kind lacks an
// override.
[[noreturn]] void zvInAbstract(const TzvSqlNode& aNode, const char16_t* aOperation) {
  TzvSqlNode::RaiseNotImplemented(TzvString(aNode.ClassName()) + u"." + aOperation);
}
} // namespace

bool TzvSqlIn::IsRelationTo(TzvSqlContext*, TzvSqlRelOp&, TzvSqlNode*&, bool&) {
  zvInAbstract(*this, u"IsRelationTo");
}
void TzvSqlIn::MatchType(TzvSqlContext*, TzvFieldType) {
  zvInAbstract(*this, u"MatchType");
}
bool TzvSqlIn::AllColumnReferencesQualified(const TzvString&, TzvStringList*) {
  zvInAbstract(*this, u"AllColumnReferencesQualified");
}
TzvFieldType TzvSqlIn::GetElementType(TzvSqlContext*) {
  zvInAbstract(*this, u"GetElementType");
}
bool TzvSqlIn::AsBoolean(TzvSqlContext*, const TzvVariant&, bool) {
  zvInAbstract(*this, u"AsBoolean");
}
bool TzvSqlIn::DependsOn(TzvSqlContext*, TzvSqlTableProxy*) {
  zvInAbstract(*this, u"DependsOn");
}
bool TzvSqlIn::IsCorrelatedSubquery(TzvSqlContext*) {
  zvInAbstract(*this, u"IsCorrelatedSubquery");
}
bool TzvSqlIn::IsValidFilterStatement() {
  zvInAbstract(*this, u"IsValidFilterStatement");
}
bool TzvSqlIn::RefersTo(const TzvString&) {
  zvInAbstract(*this, u"RefersTo");
}
bool TzvSqlIn::RefersTo(const TzvString&, const TzvString&) {
  zvInAbstract(*this, u"RefersTo");
}
bool TzvSqlIn::RefersToContextVars(TzvSqlContext*) {
  zvInAbstract(*this, u"RefersToContextVars");
}
bool TzvSqlIn::RequiresTableScan() {
  zvInAbstract(*this, u"RequiresTableScan");
}
bool TzvSqlIn::Simplify(TzvSqlContext*) {
  zvInAbstract(*this, u"Simplify");
}
void TzvSqlIn::Unbind() {
  zvInAbstract(*this, u"Unbind");
}

// A kind calls this before writing its own data, and the loader reads in the same order; changing
// one side alone would shift all that follows in the stream.
void TzvSqlIn::SaveToStream(TzvSqlPSMWriter& aStream) const {
  aStream.WriteBool(FNegated);
}

void TzvSqlIn::LoadFromStream(TzvSqlPSMReader& aStream) {
  FNegated = aStream.ReadBool();
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlInSimple

TzvSqlInSimple::~TzvSqlInSimple() {
  SetSimpleExpList(nullptr);
}

// Frees the old list and marks the cache stale, because the cached values came from that list.
// Null is accepted and leaves the node without a list.
void TzvSqlInSimple::SetSimpleExpList(TzvSqlSimpleExpressionList* aList) {
  if (FSimpleExp != nullptr) FSimpleExp->Free();
  FSimpleExp = aList;
  FValuesTaken = false;
}

bool TzvSqlInSimple::IsRelationTo(TzvSqlContext*, TzvSqlRelOp& aRelOp, TzvSqlNode*& aArgument, bool& aSameCase) {
  aArgument = nullptr;
  aRelOp = TzvSqlRelOp::roInList;
  aSameCase = false;
  // The outputs are set before this test, so a negated list still returns defined values, with a
  // null argument.
  if (FNegated) return false;
  // The list is lent to the caller; this node still owns it.
  aArgument = FSimpleExp;
  return true;
}

void TzvSqlInSimple::MatchType(TzvSqlContext* aContext, TzvFieldType aExpectedType) {
  FSimpleExp->MatchType(aContext, aExpectedType);
}

// Stops at the first element with an unqualified reference; an empty list counts as qualified.
bool TzvSqlInSimple::AllColumnReferencesQualified(const TzvString& aAliasName, TzvStringList* aQualRefList) {
  for (int32_t i = 0; i < FSimpleExp->Count(); ++i)
    if (!FSimpleExp->GetExpr(i)->AllColumnReferencesQualified(aAliasName, aQualRefList)) return false;
  return true;
}

TzvFieldType TzvSqlInSimple::GetElementType(TzvSqlContext* aContext) {
  // The grammar gives at least one element; an empty list (possible only through a stream) has no type.
  if (FSimpleExp == nullptr || FSimpleExp->Count() == 0) RaiseStatementError(u"Empty IN list");
  // The first element's type stands for the whole list; the others are not looked at here.
  return FSimpleExp->GetExpr(0)->GetType(aContext);
}

bool TzvSqlInSimple::AsBoolean(TzvSqlContext* aContext, const TzvVariant& aTestValue, bool aPadSpace) {
  // Only a list known to be constant may use the cache. Comparing with FNegated flips the answer
  // for NOT IN.
  if (aPadSpace || FSimpleExp->HasStaticValue(aContext) != TzvSqlHasStaticValue::hsvYes)
    return FSimpleExp->ContainsValue(aContext, aTestValue, aPadSpace) != FNegated;
  // A list of constants: its values are taken once and compared directly (the same rule as ContainsValue).
  if (!FValuesTaken) {
    // The flag alone marks the cache stale, so old values may still be here. It is set again only
    // after the loop: if an element raises, the next test starts over.
    FValues.clear();
    TzvVariant v;
    for (int32_t i = 0; i < FSimpleExp->Count(); ++i) {
      FSimpleExp->GetExpr(i)->GetValue(aContext, v);
      // For 3 IN (1, NULL, 3) the cache holds 1 and 3. A Null can match nothing, so it is left
      // out.
      if (!v.IsNull()) FValues.push_back(v);
    }
    FValuesTaken = true;
  }
  bool found = false;
  // A Null tested value is never found, so IN gives false and NOT IN gives true.
  if (!aTestValue.IsNull())
    for (const TzvVariant& v : FValues)
      if (zvVarCmp(v, aTestValue, 0, 0) == 1) {
        found = true;
        break;
      }
  return found != FNegated;
}

bool TzvSqlInSimple::DependsOn(TzvSqlContext* aContext, TzvSqlTableProxy* aTable) {
  for (int32_t i = 0; i < FSimpleExp->Count(); ++i)
    if (FSimpleExp->GetExpr(i)->DependsOn(aContext, aTable)) return true;
  return false;
}

bool TzvSqlInSimple::RefersTo(const TzvString& aTableName) {
  return FSimpleExp->RefersTo(aTableName);
}

bool TzvSqlInSimple::RefersTo(const TzvString& aTableName, const TzvString& aColumnName) {
  for (int32_t i = 0; i < FSimpleExp->Count(); ++i)
    if (FSimpleExp->GetExpr(i)->RefersTo2(aTableName, aColumnName)) return true;
  return false;
}

bool TzvSqlInSimple::RefersToContextVars(TzvSqlContext* aContext) {
  return FSimpleExp->RefersToContextVars(aContext);
}

bool TzvSqlInSimple::Simplify(TzvSqlContext* aContext) {
  // Simplifying may change the elements, so the values are taken again on the next test.
  FValuesTaken = false;
  return FSimpleExp->Simplify(aContext);
}

void TzvSqlInSimple::Unbind() {
  // Cached values must not survive into the next binding, where the elements may evaluate
  // differently.
  FValuesTaken = false;
  FSimpleExp->Unbind();
}

void TzvSqlInSimple::CheckIfStatic(TzvSqlContext* aContext) {
  // Set to no first, so the node counts as not static while the list is being asked, and stays so
  // if that raises.
  senHasStaticValue = TzvSqlHasStaticValue::hsvNo;
  senHasStaticValue = FSimpleExp->HasStaticValue(aContext);
}

void TzvSqlInSimple::Assign(const TzvSqlNode& aSource) {
  const auto* source = dynamic_cast<const TzvSqlInSimple*>(&aSource);
  if (source == nullptr) RaiseNotCompatible(aSource);
  // The clone is made before the setter frees the old list, so assigning a node to itself works.
  // The copy has this node as its parent.
  SetSimpleExpList(source->FSimpleExp != nullptr
                       ? static_cast<TzvSqlSimpleExpressionList*>(source->FSimpleExp->Clone(this))
                       : nullptr);
  FNegated = source->FNegated;
}

bool TzvSqlInSimple::Equals(const TzvSqlNode* aNode) const {
  const auto* other = dynamic_cast<const TzvSqlInSimple*>(aNode);
  return other != nullptr && other->FNegated == FNegated && NodesIdentical(FSimpleExp, other->FSimpleExp);
}

TzvString TzvSqlInSimple::ToString() const {
  // The leading space lets the text follow the tested expression directly: a negated list reading
  // 1, 2 gives " NOT IN (1, 2)".
  return TzvString(FNegated ? u" NOT" : u"") + u" IN (" + (FSimpleExp != nullptr ? FSimpleExp->ToString() : u"") + u")";
}

void TzvSqlInSimple::Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
  aCallback(this, aUserData);
  // The list is visited even when aIncludeNested is false; the flag is only passed down.
  if (FSimpleExp != nullptr) FSimpleExp->Traverse(aCallback, aUserData, aIncludeNested);
}

void TzvSqlInSimple::SaveToStream(TzvSqlPSMWriter& aStream) const {
  TzvSqlIn::SaveToStream(aStream);
  // Needs a list to be set, since it is dereferenced without a test.
  aStream.WriteNode(*FSimpleExp);
}

void TzvSqlInSimple::LoadFromStream(TzvSqlPSMReader& aStream) {
  TzvSqlIn::LoadFromStream(aStream);
  // The old list goes before the read, so a read that raises leaves the node without a list and
  // with the cache marked stale.
  SetSimpleExpList(nullptr);
  FSimpleExp = aStream.ReadNodeAs<TzvSqlSimpleExpressionList>(this);
}

void zvsqlRegisterInLists() {
  RegisterNodeType<TzvSqlInSimple>();
  RegisterNodeType<TzvSqlInSub>();
}
