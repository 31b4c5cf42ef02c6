// EXTRACT and SYSTEM_ROW#. See the header.
#include "zvsqlExtract.h"

#include "zvsqlCalendar.h"
#include "zvsqlCPComp.h"
#include "zvsqlCondTree.h"
#include "zvsqlFactorsNested.h"
#include "zvsqlStream.h"
#include "zvsqlSubString.h"

namespace {

using E = TzvSqlExtractDef;

} // namespace

// Clock parts need the full decoding, while calendar parts depend on the day number alone. For
// 13:45:07.250, HOUR gives 13 and MINUTE 45 as Int32, and SECOND gives 7.25 as a Double.
TzvVariant TzvSqlsfExtract::Extract(TDateTime aValue, TzvSqlExtractDef aPart) {
  int y, mo, d, h, mi, s, ms;
  switch (aPart) {
  case E::edHour:
  case E::edMinute:
  case E::edSecond:
    zvDecodeDateTime(aValue, y, mo, d, h, mi, s, ms);
    // The divisor is a floating-point number to keep the fraction; integer division would turn 250
    // / 1000 into 0.
    if (aPart == E::edSecond) return TzvVariant(static_cast<double>(s) + ms / 1000.0);
    return TzvVariant(static_cast<int32_t>(aPart == E::edHour ? h : mi));
  default:
    return TzvVariant(zvSqlDatePart(zvCalDayNumberOf(aValue), aPart));
  }
}

TzvFieldType TzvSqlsfExtract::GetType(TzvSqlContext* aContext) {
  if (!TypeKnown) {
    TzvSqlExprDepthGuard depth;
    FArg1->MatchType(aContext, TzvFieldType::zvtDateTime);
    // Must agree with the variant kinds Extract returns. TypeKnown is set last, so an argument
    // that raises in MatchType is checked again on the next call.
    FType = FXDef == E::edSecond ? TzvFieldType::zvtDouble : TzvFieldType::zvtInt32;
    TypeKnown = true;
  }
  return FType;
}

void TzvSqlsfExtract::MatchType(TzvSqlContext*, TzvFieldType aExpectedType) {
  const auto t = static_cast<int32_t>(aExpectedType);
  // The range test relies on the order of TzvFieldType: a type inserted between zvtByte and
  // zvtCurrency is accepted here without further change.
  const bool numeric =
      (t >= static_cast<int32_t>(TzvFieldType::zvtByte) && t <= static_cast<int32_t>(TzvFieldType::zvtCurrency)) ||
      aExpectedType == TzvFieldType::zvtRecRev || aExpectedType == TzvFieldType::zvtBCD ||
      aExpectedType == TzvFieldType::zvtFmtBCD || aExpectedType == TzvFieldType::zvtRefNr;
  if (!numeric) RaiseTypeMismatch(u"");
}

void TzvSqlsfExtract::GetValue(TzvSqlContext* aContext, TzvVariant& aValue) {
  if (IsValueCached(aContext, aValue)) return;
  // Called for its effect: it makes sure the argument was matched against a date-time before it is
  // evaluated.
  GetType(aContext);
  TzvVariant v;
  FArg1->GetValue(aContext, v);
  // The empty test comes first because zvSqlValueAsDateTime must not be given Null. The resulting
  // Null is offered to the cache like any other value.
  aValue = zvVarIsEmpty(v) ? TzvVariant::Null() : Extract(zvSqlValueAsDateTime(v), FXDef);
  SetCachedValue(aContext, aValue);
}

bool TzvSqlsfExtract::Equals(const TzvSqlNode* aNode) const {
  const auto* other = dynamic_cast<const TzvSqlsfExtract*>(aNode);
  return other != nullptr && other->FXDef == FXDef && NodesIdentical(FArg1, other->FArg1);
}

void TzvSqlsfExtract::Assign(const TzvSqlNode& aSource) {
  CheckAssignSource(aSource);
  const auto& source = static_cast<const TzvSqlsfExtract&>(aSource);
  // Frees the old argument and resets TypeKnown, so the type is determined anew for the cloned
  // argument.
  Clear();
  FArg1 = CloneExpr(source.FArg1);
  FXDef = source.FXDef;
}

TzvString TzvSqlsfExtract::ToString() const {
  return TzvString(u" EXTRACT(") + zvSqlExtractName(FXDef) + u" FROM " + PartText(FArg1) + u")";
}

void TzvSqlsfExtract::SaveToStream(TzvSqlPSMWriter& aStream) const {
  // The argument must be set, as it is written without a presence mark.
  aStream.WriteNode(*FArg1);
  aStream.WriteInt(static_cast<int32_t>(FXDef));
}

void TzvSqlsfExtract::LoadFromStream(TzvSqlPSMReader& aStream) {
  Clear();
  FArg1 = aStream.ReadNodeAs<TzvSqlSimpleExpression>(this);
  const int32_t part = aStream.ReadInt();
  // Refuses 0 (edUnspec) and anything above 15 (edISODOY) before the cast to one byte. The stream
  // holds the ordinal, so reordering the enum would change what stored expressions mean.
  if (part < static_cast<int32_t>(E::edYear) || part > static_cast<int32_t>(E::edISODOY))
    TzvSqlPSMReader::RaiseInvalid(u"EXTRACT");
  FXDef = static_cast<E>(part);
}

void TzvSqlsfSystemRow::MatchType(TzvSqlContext*, TzvFieldType aExpectedType) {
  if (aExpectedType != TzvFieldType::zvtWord32) RaiseTypeMismatch(u"");
}

bool zvSqlIsSystemRowColumn(const TzvSqlNode* aExpression) {
  const auto* expression = dynamic_cast<const TzvSqlSimpleExpression*>(aExpression);
  // A condition counts only if it merely wraps one value. NOT or a comparison, as in SYSTEM_ROW# =
  // 1, makes it a truth and the answer is false.
  if (const auto* condition = dynamic_cast<const TzvSqlCondExp*>(aExpression)) {
    if (condition->CondTermCount() != 1 || condition->CondTerm(0)->CondFactorCount() != 1) return false;
    const TzvSqlCondFactor* factor = condition->CondTerm(0)->CondFactor(0);
    const auto* simple = dynamic_cast<const TzvSqlCPSimple*>(factor->CondPrimary());
    if (factor->UnaryNot() || simple == nullptr || simple->FRelOp != TzvSqlRelOp::roNone) return false;
    expression = simple->FSimpleExp1;
  }
  // Reached with null when aExpression is null or is neither of the two accepted node kinds.
  if (expression == nullptr) return false;
  const auto* function = dynamic_cast<const TzvSqlFacFunc*>(expression->SingleFactor());
  return function != nullptr && !function->FUnaryMinus &&
         dynamic_cast<const TzvSqlsfSystemRow*>(function->ScalarFunc()) != nullptr;
}

// Has to run before a stream holding these nodes is read; a new node class of this group needs its
// own line here.
void zvsqlRegisterCalendarStringFunctions() {
  RegisterNodeType<TzvSqlDateFieldValue>();
  RegisterNodeType<TzvSqlsfDate>();
  RegisterNodeType<TzvSqlsfISODate>();
  RegisterNodeType<TzvSqlsfSubString>();
  RegisterNodeType<TzvSqlsfOverlay>();
  RegisterNodeType<TzvSqlsfTrim>();
  RegisterNodeType<TzvSqlsfExtract>();
  RegisterNodeType<TzvSqlsfSystemRow>();
}
