/*
 * Supplies the shared behaviour of expression nodes: working out how static a value is, keeping it
 * between evaluations, and refusing operations a node kind has not implemented. An evaluation asks
 * the cache first, computes on a miss and hands the result back for storing. Whichever of these
 * steps comes first runs CheckIfStatic, and the level it sets decides whether anything is kept.
 * The factor base adds a type determined on first use, and copies and streams the operator fields.
 */
#include "zvsqlExprNode.h"

#include "zvllException.h"
#include "zvsqlContext.h"
#include "zvsqlStream.h"

namespace {
// One counter per thread, so statements typed in parallel do not use up each other's depth.
thread_local int32_t tExprDepth = 0;
} // namespace

// Strips leading blanks only: "  A " becomes "A ". For a text of nothing but blanks, i stops at
// the size and the result is empty.
TzvString zvSqlTrimmedText(const TzvString& aText) {
  size_t i = 0;
  while (i < aText.size() && aText[i] == u' ')
    ++i;
  return aText.substr(i);
}

TzvSqlExprDepthGuard::TzvSqlExprDepthGuard() {
  // Tested before the increment because a constructor that throws gets no destructor call. At the
  // limit of 1000 the next guard raises with the counter still at 1000, and the enclosing guards
  // bring it back to 0.
  if (tExprDepth >= zvSqlMaxExprDepth) TzvSqlNode::RaiseStatementError(u"Expression nested too deeply");
  ++tExprDepth;
}

TzvSqlExprDepthGuard::~TzvSqlExprDepthGuard() {
  --tExprDepth;
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlExprNode

void TzvSqlExprNode::CheckIfStatic(TzvSqlContext*) {
  RaiseNotImplemented(TzvString(ClassName()) + u".CheckIfStatic");
}

bool TzvSqlExprNode::IsAggregate(bool) {
  return false;
}

TzvSqlCPContains* TzvSqlExprNode::GetContainsPrimary() {
  return nullptr;
}

TzvSqlHasStaticValue TzvSqlExprNode::HasStaticValue(TzvSqlContext* aContext) {
  // hsvUnchecked doubles as the "not computed yet" mark, so an override of CheckIfStatic has to
  // store a level in the field; otherwise each call would compute it again.
  if (senHasStaticValue == TzvSqlHasStaticValue::hsvUnchecked) CheckIfStatic(aContext);
  return senHasStaticValue;
}

bool TzvSqlExprNode::LookUpCachedValue(TzvSqlContext* aContext, TzvVariant& aValue) {
  if (!senValueCached) {
    // Nothing is kept at the levels the cache serves not.
    if (senHasStaticValue != TzvSqlHasStaticValue::hsvUnchecked) return false;
    CheckIfStatic(aContext);
    // The flag is read again because only a value stored during CheckIfStatic could answer now; a
    // freshly determined level alone is a miss.
    if (!senValueCached) return false;
  }
  bool valid = false;
  switch (senHasStaticValue) {
  case TzvSqlHasStaticValue::hsvYes:
    valid = true;
    break;
  case TzvSqlHasStaticValue::hsvContext:
    // The context ID alone decides. A call without a context cannot match a context-level value.
    valid = aContext != nullptr && aContext->ContextID() == senCachedValueContext;
    break;
  default:
    break;
  }
  if (!valid) {
    // A mismatch discards the value for good: stored under context 7 and looked up under 8, it is
    // a miss for 7 as well until it is stored again.
    senValueCached = false;
    return false;
  }
  aValue = senCachedValue;
  return true;
}

// Shares the one variant slot with the overload above, so a truth is converted on the way in and
// out. On a miss aValue stays untouched.
bool TzvSqlExprNode::LookUpCachedValue(TzvSqlContext* aContext, TzvSqlTriStateBool& aValue) {
  TzvVariant v;
  if (!LookUpCachedValue(aContext, v)) return false;
  aValue = VariantToTriStateBool(v);
  return true;
}

void TzvSqlExprNode::StoreCachedValue(TzvSqlContext* aContext, const TzvVariant& aValue) {
  // Covers a caller that stores without having looked up first.
  if (senHasStaticValue == TzvSqlHasStaticValue::hsvUnchecked) CheckIfStatic(aContext);
  if (senHasStaticValue == TzvSqlHasStaticValue::hsvYes) {
    // A constant is valid in every context, so its stamps are set to -1 and lookup does not
    // compare them.
    senCachedValueContext = -1;
    senCachedValueGen = -1;
    senCachedValueRecord = -1;
  } else if (senHasStaticValue == TzvSqlHasStaticValue::hsvContext && aContext != nullptr) {
    senCachedValueContext = aContext->ContextID();
    senCachedValueGen = aContext->Generation();
    senCachedValueRecord = aContext->RecordsRead;
  } else
    return; // hsvNo, hsvRow, hsvGen, or a context level without a context: not kept
  senCachedValue = aValue;
  senValueCached = true;
}

void TzvSqlExprNode::StoreCachedValue(TzvSqlContext* aContext, TzvSqlTriStateBool aValue) {
  StoreCachedValue(aContext, TriStateBoolToVariant(aValue));
}

void TzvSqlExprNode::RaiseOperatorMismatch(PTokenRecord aOperatorToken, const TzvString& aExpressionText) {
  TzvString text = u"Operator/operand mismatch ";
  if (aOperatorToken != nullptr) text += TokenToLocationStr(aOperatorToken);
  text += u" [" + zvSqlTrimmedText(aExpressionText) + u"]";
  RaiseStatementError(text);
}

void TzvSqlExprNode::RaiseContainsCombined() {
  throw EzvInternalSQLException(u"Combining the result of a CONTAINS phrases using OR is currently not supported");
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlExprNodeList

void TzvSqlExprNodeList::CheckIfStatic(TzvSqlContext*) {
  RaiseNotImplemented(TzvString(ClassName()) + u".CheckIfStatic");
}

TzvSqlHasStaticValue TzvSqlExprNodeList::HasStaticValue(TzvSqlContext* aContext) {
  if (senlHasStaticValue == TzvSqlHasStaticValue::hsvUnchecked) CheckIfStatic(aContext);
  return senlHasStaticValue;
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlFac

TzvSqlFac::~TzvSqlFac() {
  // Clear is virtual: the kinds that own parts free them in their own destructor as well.
}

double TzvSqlFac::AddIntervalTo(TzvSqlContext*, double) {
  throw EAssertionFailed(TzvString(ClassName()) + u".AddIntervalTo: the factor holds no interval");
}

double TzvSqlFac::SubtractIntervalFrom(TzvSqlContext*, double) {
  throw EAssertionFailed(TzvString(ClassName()) + u".SubtractIntervalFrom: the factor holds no interval");
}

void TzvSqlFac::CheckType(TzvSqlContext*) {
  RaiseNotImplemented(TzvString(ClassName()) + u".CheckType");
}

bool TzvSqlFac::AllColumnReferencesQualified(const TzvString&, TzvStringList*) {
  RaiseNotImplemented(TzvString(ClassName()) + u".AllColumnReferencesQualified");
}

TzvLocaleDescriptor* TzvSqlFac::GetLocaleDesc(TzvSqlContext*) {
  RaiseNotImplemented(TzvString(ClassName()) + u".GetLocaleDesc");
}

TzvString TzvSqlFac::GetTitle(bool) {
  RaiseNotImplemented(TzvString(ClassName()) + u".GetTitle");
}

void TzvSqlFac::GetValue(TzvSqlContext*, TzvVariant&) {
  RaiseNotImplemented(TzvString(ClassName()) + u".GetValue");
}

bool TzvSqlFac::IsCorrelatedSubquery(TzvSqlContext*) {
  RaiseNotImplemented(TzvString(ClassName()) + u".IsCorrelatedSubquery");
}

bool TzvSqlFac::IsDeterministic(TzvSqlContext*, bool) {
  RaiseNotImplemented(TzvString(ClassName()) + u".IsDeterministic");
}

// Runs a full evaluation through the kind's own GetValue, so it costs as much as fetching the
// value and passes on the same errors.
bool TzvSqlFac::IsNull(TzvSqlContext* aContext) {
  TzvVariant v;
  GetValue(aContext, v);
  return v.IsNull();
}

bool TzvSqlFac::RefersTo(const TzvString&) {
  RaiseNotImplemented(TzvString(ClassName()) + u".RefersTo");
}

bool TzvSqlFac::RefersTo(const TzvString&, const TzvString&) {
  RaiseNotImplemented(TzvString(ClassName()) + u".RefersTo");
}

bool TzvSqlFac::RefersToContextVars(TzvSqlContext*) {
  RaiseNotImplemented(TzvString(ClassName()) + u".RefersToContextVars");
}

TzvFieldType TzvSqlFac::GetType(TzvSqlContext* aContext) {
  // CheckType has to set both FType and TypeKnown. Unbind clears TypeKnown, which makes the next
  // call determine the type again.
  if (!TypeKnown) CheckType(aContext);
  return FType;
}

TzvString TzvSqlFac::ToString() const {
  return FUnaryMinus ? TzvString(u" - ") : TzvString();
}

void TzvSqlFac::SaveToStream(TzvSqlPSMWriter& aStream) const {
  // The operator goes first and the sign second; LoadFromStream reads them in the same order, so
  // change both together.
  aStream.WriteInt(static_cast<int32_t>(FMulOp));
  aStream.WriteBool(FUnaryMinus);
}

void TzvSqlFac::LoadFromStream(TzvSqlPSMReader& aStream) {
  const int32_t op = aStream.ReadInt();
  // Checked as an integer before the cast, since the enum holds one byte: 256 would be cut to 0
  // and pass for moMul.
  if (op != 0 && op != 1) throw EzvInternalSQLException(u"Invalid node stream: factor operator");
  FMulOp = static_cast<TzvSqlMulOp>(op);
  FUnaryMinus = aStream.ReadBool();
}

void TzvSqlFac::Assign(const TzvSqlNode& aSource) {
  // Any factor kind is accepted as the source, so the operator and sign can move between different
  // kinds.
  const auto* s = dynamic_cast<const TzvSqlFac*>(&aSource);
  if (s == nullptr) RaiseNotCompatible(aSource);
  FMulOp = s->FMulOp;
  FUnaryMinus = s->FUnaryMinus;
  // Only the pointer is copied: both nodes then refer to the same token record. The type fields
  // are not taken over here.
  FMulOpTok = s->FMulOpTok;
}
