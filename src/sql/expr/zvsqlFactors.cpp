/*
 * Types, evaluates, prints, copies and streams three kinds of operand: literals, statement
 * parameters and aggregates. Literal and aggregate factors own one child node, pass questions on
 * to it and apply the sign last, just before the value enters the cache. A parameter factor has no
 * child: GetType fetches the statement's value slot into FValuePtr, and GetValue, GetSize and
 * ToString work from that slot until Unbind drops it. A literal or aggregate child must be set
 * before the factor is typed or evaluated, while printing and traversal also accept a factor
 * without one.
 */
#include "zvsqlFactors.h"

#include "zvsdVariantCoercion.h"
#include "zvsqlAggregate.h"
#include "zvsqlBlock.h"
#include "zvsqlCondExp.h"
#include "zvsqlContext.h"
#include "zvsqlLiteral.h"
#include "zvsqlSimpleExpr.h"
#include "zvsqlStream.h"
#include "zvsqlValueArith.h"

// Reads FType, so the caller must have stored the operand's type first. Without a minus, any type
// passes.
void zvSqlCheckUnaryMinus(const TzvSqlFac& aFactor) {
  if (aFactor.FUnaryMinus && !IsNumericType(aFactor.FType))
    TzvSqlExprNode::RaiseOperatorMismatch(nullptr, aFactor.ToString());
}

namespace {

// The factor's sign applied to a value (Null stays Null); an integer that cannot be negated overflows.
void zvFacNegate(const TzvSqlFac& aFactor, TzvVariant& aValue) {
  // Empty is treated like Null: a value that holds nothing has no sign to turn, so it never
  // reaches the arithmetic.
  if (!aFactor.FUnaryMinus || aValue.IsNull() || aValue.IsEmpty()) return;
  // Any status other than asOk ends here, and the factor's SQL text goes into the brackets so that
  // the operand can be found in a long expression.
  if (zvSqlNegate(aValue) != TzvSqlArithStatus::asOk)
    throw EzvInternalSQLException(u"Integer overflow [" + zvSqlTrimmedText(aFactor.ToString()) + u"]");
}

// The sign (" - ") and the child's text, whose leading blank the sign already ends with.
TzvString zvFacText(const TzvSqlFac& aFactor, const TzvString& aChildText) {
  if (!aFactor.FUnaryMinus) return aChildText;
  // The qualified call runs the base version on purpose. A virtual call would land in the derived
  // ToString, which calls this function again, and the recursion would not end.
  const TzvString sign = aFactor.TzvSqlFac::ToString();
  // The sign " - " and the child " 5" join to " - 5" with single blanks. The empty test comes
  // first, so the first character is looked at only when there is one.
  return sign + (aChildText.empty() || aChildText[0] != u' ' ? aChildText : aChildText.substr(1));
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlFacLit

void TzvSqlFacLit::SetLiteral(TzvSqlLiteral* aLiteral) {
  // The literal passed in must not be the one already held, since Clear frees that one before the
  // pointer is stored.
  Clear();
  FLiteral = aLiteral;
}

// Resetting the pointer after the free makes a second call harmless. The destructor, SetLiteral,
// Assign and LoadFromStream all rely on this.
void TzvSqlFacLit::Clear() {
  if (FLiteral != nullptr) FLiteral->Free();
  FLiteral = nullptr;
}

// The order matters: the sign check reads FType, and TypeKnown comes last so that a refused minus
// does not mark the factor as typed.
void TzvSqlFacLit::CheckType(TzvSqlContext* aContext) {
  FType = FLiteral->GetType(aContext);
  zvSqlCheckUnaryMinus(*this);
  TypeKnown = true;
}

// Decides by the literal's class, not by its type: an interval literal counts as having no static
// value, every other literal, NULL included, as having one.
void TzvSqlFacLit::CheckIfStatic(TzvSqlContext*) {
  senHasStaticValue = dynamic_cast<TzvSqlIntervalLiteral*>(FLiteral) != nullptr ? TzvSqlHasStaticValue::hsvNo
                                                                                : TzvSqlHasStaticValue::hsvYes;
}

void TzvSqlFacLit::GetValue(TzvSqlContext* aContext, TzvVariant& aValue) {
  // A cached value already carries the sign and must not be negated again: for -5 the first call
  // stores -5 and the next one returns it as it stands.
  if (IsValueCached(aContext, aValue)) return;
  FLiteral->GetValue(aContext, aValue);
  zvFacNegate(*this, aValue);
  SetCachedValue(aContext, aValue);
}

int32_t TzvSqlFacLit::GetSize(TzvSqlContext* aContext) {
  return FLiteral->GetSize(aContext);
}

int32_t TzvSqlFacLit::GetDecimals(TzvSqlContext* aContext) {
  return FLiteral->GetDecimals(aContext);
}

TzvLocaleDescriptor* TzvSqlFacLit::GetLocaleDesc(TzvSqlContext* aContext) {
  return FLiteral->GetLocaleDesc(aContext);
}

void TzvSqlFacLit::MatchType(TzvSqlContext* aContext, TzvFieldType aExpectedType) {
  FLiteral->MatchType(aContext, aExpectedType);
}

double TzvSqlFacLit::AddIntervalTo(TzvSqlContext* aContext, double aDateTime) {
  return FLiteral->AddIntervalTo(aContext, aDateTime);
}

double TzvSqlFacLit::SubtractIntervalFrom(TzvSqlContext* aContext, double aDateTime) {
  return FLiteral->SubtractIntervalFrom(aContext, aDateTime);
}

// Only the NULL literal is null, so the class test answers without evaluating and without the
// context.
bool TzvSqlFacLit::IsNull(TzvSqlContext*) {
  return IsNullLiteral();
}

// The cast of a null pointer gives null, so a factor without a literal answers false.
bool TzvSqlFacLit::IsNullLiteral() {
  return dynamic_cast<TzvSqlNullLiteral*>(FLiteral) != nullptr;
}

void TzvSqlFacLit::Assign(const TzvSqlNode& aSource) {
  const auto* source = dynamic_cast<const TzvSqlFacLit*>(&aSource);
  // Raised before Clear, so a source of the wrong class leaves this factor's own literal in place.
  if (source == nullptr) RaiseNotCompatible(aSource);
  Clear();
  TzvSqlFac::Assign(aSource);
  // The copy gets this factor as its parent. Sharing the source's literal instead would have both
  // factors free the same node.
  if (source->FLiteral != nullptr) FLiteral = static_cast<TzvSqlLiteral*>(source->FLiteral->Clone(this));
}

// A null node or one of another class fails the cast and compares as unequal. The sign counts as
// well: 5 and -5 differ although their literals match.
bool TzvSqlFacLit::Equals(const TzvSqlNode* aNode) const {
  const auto* other = dynamic_cast<const TzvSqlFacLit*>(aNode);
  return other != nullptr && other->FMulOp == FMulOp && other->FUnaryMinus == FUnaryMinus &&
         NodesIdentical(FLiteral, other->FLiteral);
}

TzvString TzvSqlFacLit::ToString() const {
  return zvFacText(*this, FLiteral != nullptr ? FLiteral->ToString() : TzvString());
}

void TzvSqlFacLit::Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
  aCallback(this, aUserData);
  if (FLiteral != nullptr) FLiteral->Traverse(aCallback, aUserData, aIncludeNested);
}

// The base data goes first and the literal after it, the order in which LoadFromStream reads them
// back. A literal must be set.
void TzvSqlFacLit::SaveToStream(TzvSqlPSMWriter& aStream) const {
  TzvSqlFac::SaveToStream(aStream);
  aStream.WriteNode(*FLiteral);
}

void TzvSqlFacLit::LoadFromStream(TzvSqlPSMReader& aStream) {
  TzvSqlFac::LoadFromStream(aStream);
  // The old literal goes before the read, so if reading raises, FLiteral is null and not a pointer
  // to a freed node.
  Clear();
  FLiteral = aStream.ReadNodeAs<TzvSqlLiteral>(this);
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlFacParm

TzvSqlFacParm::TzvSqlFacParm(TzvSqlNode* aParent) : TzvSqlFac(aParent) {
  // With a current count of 2 this factor takes index 2 and the next one created takes 3, so the
  // order of creation fixes which value belongs to which factor. Without an owner the index stays
  // 0.
  if (Owner() != nullptr) {
    FParmIndex = Owner()->GetParameters();
    Owner()->IncParmCount();
  }
}

// A cursor moves through the bytes, and the first thing that does not fit returns false. The
// outputs are assigned only behind the last check of their path, which is how a failed read leaves
// them untouched.
bool zvSqlReadParamEnvelope(const TzvBytes& aBytes, TzvFieldType& aType, TzvVariant& aValue) {
  static const uint8_t tag[] = {'z', 'v', 'e', 'n', 'v'};
  // Two bytes are skipped and the tag fills offsets 2 to 6, so seven bytes are the least that can
  // match. The size test runs first to keep the comparison inside the buffer.
  if (aBytes.size() < 7 || !std::equal(tag, tag + 5, aBytes.begin() + 2)) return false;
  size_t pos = 7;
  // One integer in the typed value encoding (vaInt8, vaInt16 or vaInt32 and its little-endian bytes).
  const auto readInt = [&](int64_t& aResult) {
    // Besides catching the end of the data, this keeps the unsigned subtraction below from
    // wrapping: with pos below the size, size - pos - 1 is at least 0.
    if (pos >= aBytes.size()) return false;
    const uint8_t kind = aBytes[pos];
    // A kind that is none of the three gets width 0, which the next test refuses.
    const size_t width = kind == static_cast<uint8_t>(TzvValueType::vaInt8)    ? 1
                         : kind == static_cast<uint8_t>(TzvValueType::vaInt16) ? 2
                         : kind == static_cast<uint8_t>(TzvValueType::vaInt32) ? 4
                                                                               : 0;
    if (width == 0 || aBytes.size() - pos - 1 < width) return false;
    // Collected unsigned, so shifting a byte into the top position stays well defined. For a
    // vaInt16 the bytes 2C 01 give 0x2C + 0x01 * 256 = 300.
    uint32_t raw = 0;
    for (size_t i = 0; i < width; ++i)
      raw |= uint32_t(aBytes[pos + 1 + i]) << (8 * i);
    // Narrowing to the width that was read restores the sign: the single byte FF is 255 in raw but
    // -1 as int8_t, and the range tests of the caller then see a negative number.
    aResult = width == 1 ? int8_t(raw) : width == 2 ? int16_t(raw) : int32_t(raw);
    // The cursor passes the kind byte and the value only after a good read; a vaInt16 at offset 7
    // leaves it at 10.
    pos += 1 + width;
    return true;
  };
  int64_t type;
  // The range is tested before the cast, so no number outside the enumeration's count turns into a
  // field type.
  if (!readInt(type) || type < 0 || type >= zvFieldTypeCount) return false;
  const auto fieldType = static_cast<TzvFieldType>(type);
  // For these types only the type is taken; aValue and the bytes behind the type number are not
  // looked at.
  if (fieldType != TzvFieldType::zvtShortString) {
    aType = fieldType;
    return true;
  }
  int64_t length;
  if (!readInt(length)) return false;
  // The length is compared with what is left, not added to pos, so a huge length cannot overflow
  // the sum. With pos at 11 of 16 bytes a length of 5 passes and 6 fails.
  if (length > 0 && static_cast<uint64_t>(length) > aBytes.size() - pos) return false;
  aType = fieldType;
  // Zero and negative lengths both give an empty string; the iterators are built only for a length
  // already checked.
  aValue = TzvVariant::AnsiString(length < 1 ? TzvAnsiString()
                                             : TzvAnsiString(aBytes.begin() + pos, aBytes.begin() + pos + length));
  return true;
}

// Works once per binding: after a successful lookup FTypeKnown answers at once, until Unbind
// clears it.
TzvFieldType TzvSqlFacParm::GetType(TzvSqlContext*) {
  if (FTypeKnown) return FType;
  TzvSqlBlock* block = Owner() != nullptr ? Owner()->ParentBlock() : nullptr;
  if (block == nullptr || block->ParmList() == nullptr)
    throw EzvInternalSQLException(
        u"No parameter values specified for query. Verify that the parameters listed in the TzvQuery.Params "
        u"property matches the parameters specified in the TzvQuery.SQL  property.");
  FValuePtr = Owner()->GetParmPtr(FParmIndex);
  // FTypeKnown stays false here, so the next call looks for the slot again and can still find the
  // real type.
  if (FValuePtr == nullptr) return TzvFieldType::zvtInterval;
  TzvFieldType type = Owner()->GetParameterFieldType(FParmIndex);
  if (type == TzvFieldType::zvtBlob && zvVarIsByteArrayKind(FValuePtr->VarType())) {
    // The envelope is read into a copy, because the slot's own bytes are the input of the same
    // call.
    TzvVariant unwrapped = *FValuePtr;
    TzvFieldType wrapped;
    if (zvSqlReadParamEnvelope(FValuePtr->AsBytes(), wrapped, unwrapped)) {
      type = wrapped;
      // Written back into the statement's slot so that GetValue and GetSize see the string and not
      // its envelope. For other wrapped types only the type changes and the slot keeps its bytes.
      if (wrapped == TzvFieldType::zvtShortString) *FValuePtr = std::move(unwrapped);
    }
  }
  FType = type;
  FTypeKnown = true;
  TypeKnown = true;
  return FType;
}

void TzvSqlFacParm::GetValue(TzvSqlContext* aContext, TzvVariant& aValue) {
  // The first use fetches the slot through GetType, which raises when the statement has no
  // parameter list.
  if (FValuePtr == nullptr) GetType(aContext);
  if (FValuePtr == nullptr) {
    aValue = TzvVariant();
    return;
  }
  // The sign is applied to this copy. Negating the slot itself would flip the parameter's value
  // with each evaluation.
  aValue = *FValuePtr;
  zvFacNegate(*this, aValue);
}

int32_t TzvSqlFacParm::GetSize(TzvSqlContext* aContext) {
  // Must come before the slot is used: it may set FValuePtr and may replace an envelope by the
  // string in it.
  const TzvFieldType type = GetType(aContext);
  if (FValuePtr == nullptr) return 0;
  switch (type) {
  case TzvFieldType::zvtBlob:
    return zvVarIsByteArrayKind(FValuePtr->VarType()) ? static_cast<int32_t>(FValuePtr->AsBytes().size()) : 0;
  case TzvFieldType::zvtNullString:
  case TzvFieldType::zvtWideString:
    if (FValuePtr->IsNull() || FValuePtr->IsEmpty()) return 0;
    // Counts the characters of the text form, whereas the BLOB branch above counts bytes.
    return static_cast<int32_t>(zvVarToOleStr(*FValuePtr).size());
  default:
    return 0;
  }
}

// The parameter's own locale comes first and the context's default second; with neither the answer
// is null.
TzvLocaleDescriptor* TzvSqlFacParm::GetLocaleDesc(TzvSqlContext* aContext) {
  TzvLocaleDescriptor* locale = Owner() != nullptr ? Owner()->GetParameterLocale(FParmIndex) : nullptr;
  if (locale == nullptr && aContext != nullptr) locale = aContext->DefaultStringLiteralLocale();
  return locale;
}

// Both members must go together: with FTypeKnown still true, GetType would return before fetching
// a slot and FValuePtr would stay null.
void TzvSqlFacParm::Unbind() {
  TzvSqlFac::Unbind();
  FTypeKnown = false;
  FValuePtr = nullptr;
}

// Only the index is taken over, not the slot pointer, so a new clone finds its slot through its
// own first GetType.
void TzvSqlFacParm::Assign(const TzvSqlNode& aSource) {
  const auto* source = dynamic_cast<const TzvSqlFacParm*>(&aSource);
  if (source == nullptr) RaiseNotCompatible(aSource);
  TzvSqlFac::Assign(aSource);
  FParmIndex = source->FParmIndex;
}

// Compares positions, not values: two parameters that happen to hold the same value are still
// different.
bool TzvSqlFacParm::Equals(const TzvSqlNode* aNode) const {
  const auto* other = dynamic_cast<const TzvSqlFacParm*>(aNode);
  return other != nullptr && other->FMulOp == FMulOp && other->FUnaryMinus == FUnaryMinus &&
         other->FParmIndex == FParmIndex;
}

TzvString TzvSqlFacParm::ToString() const {
  if (FValuePtr == nullptr) return u" ? /* " + TzvVariant(FParmIndex).ToString() + u" */";
  const TzvString sign = TzvSqlFac::ToString();
  const TzvVariant& value = *FValuePtr;
  if (value.IsNull() || value.IsEmpty()) return sign + u"NULL";
  // Stands after the Null test, so a Null string prints as NULL, and before the switch, whose
  // default branch would print the text itself.
  if (IsCharType(FType)) return sign + u"'***'";
  switch (FType) {
  case TzvFieldType::zvtDate:
    return sign + u" DATE " + zvQuotedWideStr(zvFormatDateTime(u"yyyy-mm-dd", zvVarToExtended(value)));
  // In these patterns nn means minutes, since mm is the month.
  case TzvFieldType::zvtTime:
    return sign + u" TIME " + zvQuotedWideStr(zvFormatDateTime(u"hh:nn:ss.zzz", zvVarToExtended(value)));
  case TzvFieldType::zvtDateTime:
    return sign + u" TIMESTAMP " +
           zvQuotedWideStr(zvFormatDateTime(u"yyyy-mm-dd hh:nn:ss.zzz", zvVarToExtended(value)));
  case TzvFieldType::zvtGuid:
    return sign + u" GUID " + zvQuotedWideStr(zvVarToOleStr(value));
  default:
    if (zvVarIsByteArrayKind(value.VarType())) return sign + u"[BLOB]";
    return sign + zvVarToOleStr(value);
  }
}

void TzvSqlFacParm::SaveToStream(TzvSqlPSMWriter&) const {
  throw EzvInternalSQLException(u":-style parameter references cannot be streamed");
}

void TzvSqlFacParm::LoadFromStream(TzvSqlPSMReader&) {
  throw EzvInternalSQLException(u":-style parameter references cannot be streamed");
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlFacAgg

void TzvSqlFacAgg::SetAggregate(TzvSqlAggregate* aAggregate) {
  Clear();
  FAggregate = aAggregate;
}

void TzvSqlFacAgg::Clear() {
  if (FAggregate != nullptr) FAggregate->Free();
  FAggregate = nullptr;
}

void TzvSqlFacAgg::CheckType(TzvSqlContext* aContext) {
  FType = FAggregate->GetType(aContext);
  zvSqlCheckUnaryMinus(*this);
  TypeKnown = true;
}

// The aggregate is asked for its result without the context, which serves only the cache. The sign
// applies to the finished result: for -SUM(x) with a sum of 10, -10 is cached.
void TzvSqlFacAgg::GetValue(TzvSqlContext* aContext, TzvVariant& aValue) {
  if (IsValueCached(aContext, aValue)) return;
  FAggregate->GetAggregateValue(aValue);
  zvFacNegate(*this, aValue);
  SetCachedValue(aContext, aValue);
}

int32_t TzvSqlFacAgg::GetSize(TzvSqlContext* aContext) {
  return FAggregate->GetSize(aContext);
}

int32_t TzvSqlFacAgg::GetDecimals(TzvSqlContext* aContext) {
  return FAggregate->GetDecimals(aContext);
}

TzvLocaleDescriptor* TzvSqlFacAgg::GetLocaleDesc(TzvSqlContext* aContext) {
  return FAggregate->GetLocaleDesc(aContext);
}

void TzvSqlFacAgg::MatchType(TzvSqlContext* aContext, TzvFieldType aExpectedType) {
  FAggregate->MatchType(aContext, aExpectedType);
}

bool TzvSqlFacAgg::Simplify(TzvSqlContext* aContext) {
  return FAggregate->Simplify(aContext);
}

// The sign is no part of the title, so an aggregate and its negation share one.
TzvString TzvSqlFacAgg::GetTitle(bool aQualified) {
  return FAggregate->GetTitle(aQualified);
}

bool TzvSqlFacAgg::IsColumnRefExpr() {
  return FAggregate->IsColumnRefExpr();
}

bool TzvSqlFacAgg::DependsOn(TzvSqlContext* aContext, TzvSqlTableProxy* aTable) {
  return FAggregate->DependsOn(aContext, aTable);
}

bool TzvSqlFacAgg::RefersTo(const TzvString& aTableName) {
  return FAggregate->RefersTo(aTableName);
}

bool TzvSqlFacAgg::RefersTo(const TzvString& aTableName, const TzvString& aColumnName) {
  return FAggregate->RefersTo(aTableName, aColumnName);
}

bool TzvSqlFacAgg::RefersToContextVars(TzvSqlContext* aContext) {
  return FAggregate->RefersToContextVars(aContext);
}

bool TzvSqlFacAgg::AllColumnReferencesQualified(const TzvString& aAliasName, TzvStringList* aQualRefList) {
  return FAggregate->AllColumnReferencesQualified(aAliasName, aQualRefList);
}

void TzvSqlFacAgg::Unbind() {
  FAggregate->Unbind();
  TzvSqlFac::Unbind();
}

// As with the literal factor, the class is checked before the old child is freed, and the clone
// belongs to this factor alone.
void TzvSqlFacAgg::Assign(const TzvSqlNode& aSource) {
  const auto* source = dynamic_cast<const TzvSqlFacAgg*>(&aSource);
  if (source == nullptr) RaiseNotCompatible(aSource);
  Clear();
  TzvSqlFac::Assign(aSource);
  if (source->FAggregate != nullptr) FAggregate = static_cast<TzvSqlAggregate*>(source->FAggregate->Clone(this));
}

bool TzvSqlFacAgg::Equals(const TzvSqlNode* aNode) const {
  const auto* other = dynamic_cast<const TzvSqlFacAgg*>(aNode);
  return other != nullptr && other->FMulOp == FMulOp && other->FUnaryMinus == FUnaryMinus &&
         NodesIdentical(FAggregate, other->FAggregate);
}

TzvString TzvSqlFacAgg::ToString() const {
  return zvFacText(*this, FAggregate != nullptr ? FAggregate->ToString() : TzvString());
}

void TzvSqlFacAgg::Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
  aCallback(this, aUserData);
  if (FAggregate != nullptr) FAggregate->Traverse(aCallback, aUserData, aIncludeNested);
}

void TzvSqlFacAgg::SaveToStream(TzvSqlPSMWriter& aStream) const {
  TzvSqlFac::SaveToStream(aStream);
  aStream.WriteNode(*FAggregate);
}

void TzvSqlFacAgg::LoadFromStream(TzvSqlPSMReader& aStream) {
  TzvSqlFac::LoadFromStream(aStream);
  Clear();
  FAggregate = aStream.ReadNodeAs<TzvSqlAggregate>(this);
}

// TzvSqlAggregate is registered along with the factors because TzvSqlFacAgg writes one as its
// child node.
void zvsqlRegisterFactors() {
  RegisterNodeType<TzvSqlFacLit>();
  RegisterNodeType<TzvSqlFacParm>();
  RegisterNodeType<TzvSqlFacAgg>();
  RegisterNodeType<TzvSqlAggregate>();
}
