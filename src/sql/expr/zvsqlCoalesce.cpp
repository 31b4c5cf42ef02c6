/*
 * Implements COALESCE, NULLIF and POSITION as nodes of an expression tree and registers the
 * special function nodes. GetType derives the result type once and keeps it behind TypeKnown;
 * MatchType only tests a type against what the caller expects. GetValue then evaluates the
 * argument nodes: NULLIF and POSITION first ask for a cached value and store their result, while
 * COALESCE evaluates afresh on each call. Assign and LoadFromStream replace the owned arguments,
 * and a load has to read in the order the save wrote.
 */
#include "zvsqlCoalesce.h"

#include "zvsdVariantCoercion.h"
#include "zvsqlCondExp.h"
#include "zvsqlContext.h"
#include "zvsqlExceptions.h"
#include "zvsqlFactorsNested.h"
#include "zvsqlStream.h"

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlsfCoalesce

void TzvSqlsfCoalesce::Clear() {
  // The kept type, size and decimals come from the arguments, so they lapse with them; Assign and
  // LoadFromStream rely on this reset.
  ArgList->Clear();
  TypeKnown = false;
}

// Folds the arguments from left to right into one type, size and decimals. Without arguments the
// result is Boolean with size 0. TypeKnown is set last, so a call that throws on an argument
// leaves the node to be analysed again.
void TzvSqlsfCoalesce::CheckType(TzvSqlContext* aContext) {
  TzvSqlExprDepthGuard depth;
  const int32_t n = ArgCount();
  if (n == 0) {
    FType = TzvFieldType::zvtBoolean;
    FDecimals = FSize = 0;
    TypeKnown = true;
    return;
  }
  TzvFieldType type = Arg(0)->GetType(aContext);
  int32_t decimals = Arg(0)->GetDecimals(aContext), size = Arg(0)->GetSize(aContext);
  for (int32_t i = 1; i < n; ++i) {
    TzvSqlSimpleExpression* arg = Arg(i);
    const TzvFieldType ti = arg->GetType(aContext);
    const int32_t di = arg->GetDecimals(aContext), si = arg->GetSize(aContext);
    // A WideChar followed by a BlobMemo propagates to BlobWideMemo, which differs from WideChar,
    // so the type becomes BlobMemo.
    if (PropagateType(type, ti) != type) {
      // The argument's own type, not the propagated one.
      type = ti;
      if (fStrictTypes) {
        decimals = di;
        size = si;
      }
    }
    if (!fStrictTypes) {
      // Zero decimals on a character side win: ShortString with 0 and BCD with 4 give 0, while two
      // numbers with 2 and 4 give 4. The type tested is the one already updated above.
      if ((IsCharType(ti) && di == 0) || (IsCharType(type) && decimals == 0))
        decimals = 0;
      else
        decimals = std::max(decimals, di);
      size = std::max(size, si);
    }
    // PropagateType keeps the left type when the classes differ, so a number followed by text
    // needs this step: Int32 then ShortString gives ShortString.
    if (IsNumericType(type) && IsCharOrBLOBType(ti)) type = ti;
  }
  FType = type;
  FDecimals = decimals;
  FSize = size;
  TypeKnown = true;
}

TzvFieldType TzvSqlsfCoalesce::GetType(TzvSqlContext* aContext) {
  if (!TypeKnown) CheckType(aContext);
  return FType;
}

int32_t TzvSqlsfCoalesce::GetSize(TzvSqlContext* aContext) {
  if (!TypeKnown) CheckType(aContext);
  return FSize;
}

int32_t TzvSqlsfCoalesce::GetDecimals(TzvSqlContext* aContext) {
  if (!TypeKnown) CheckType(aContext);
  return FDecimals;
}

TzvLocaleDescriptor* TzvSqlsfCoalesce::GetLocaleDesc(TzvSqlContext* aContext) {
  // Merges the descriptors pairwise from the left, so one incompatible argument fails the whole
  // expression.
  const int32_t n = ArgCount();
  if (n == 0) return nullptr;
  TzvLocaleDescriptor* result = Arg(0)->GetLocaleDesc(aContext);
  for (int32_t i = 1; i < n; ++i) {
    TzvLocaleDescriptor* merged = nullptr;
    if (!CoerceLocaleDescs(result, Arg(i)->GetLocaleDesc(aContext), merged))
      throw EzvInternalSQLException(zvFormat(u"Incompatible locales in expression:%s", {ToString()}));
    result = merged;
  }
  return result;
}

// Stops at the first value that is not empty, so later arguments are not evaluated and cannot
// raise errors. aValue doubles as the work variable.
void TzvSqlsfCoalesce::GetValue(TzvSqlContext* aContext, TzvVariant& aValue) {
  const int32_t n = ArgCount();
  for (int32_t i = 0; i < n; ++i) {
    Arg(i)->GetValue(aContext, aValue);
    if (!zvVarIsEmpty(aValue)) return;
  }
  aValue = TzvVariant::Null();
}

// Tests the result type only; the expected type is not passed on to the arguments. A BCD result is
// accepted where FmtBCD is expected, as numbers match each other; other types must share a class
// or be equal.
void TzvSqlsfCoalesce::MatchType(TzvSqlContext* aContext, TzvFieldType aExpectedType) {
  const TzvFieldType t = GetType(aContext);
  const auto numericNotRef = [](TzvFieldType aType) {
    const auto v = static_cast<int32_t>(aType);
    return (v >= static_cast<int32_t>(TzvFieldType::zvtByte) && v <= static_cast<int32_t>(TzvFieldType::zvtCurrency)) ||
           aType == TzvFieldType::zvtBCD || aType == TzvFieldType::zvtFmtBCD;
  };
  bool accepted;
  if (numericNotRef(t))
    accepted = numericNotRef(aExpectedType);
  else
    accepted = (zvSqlIsCharOrBlobTarget(aExpectedType) && zvSqlIsCharOrBlobTarget(t)) ||
               (zvSqlIsDateTarget(aExpectedType) && zvSqlIsDateTarget(t)) ||
               (zvSqlIsIntegerTarget(aExpectedType) && zvSqlIsIntegerTarget(t)) || aExpectedType == t;
  if (!accepted) RaiseTypeMismatch(u"");
}

bool TzvSqlsfCoalesce::Equals(const TzvSqlNode* aNode) const {
  const auto* other = dynamic_cast<const TzvSqlsfCoalesce*>(aNode);
  if (other == nullptr || other->ArgCount() != ArgCount()) return false;
  for (int32_t i = 0; i < ArgCount(); ++i)
    if (!NodesIdentical(Arg(i), other->Arg(i))) return false;
  return true;
}

void TzvSqlsfCoalesce::Assign(const TzvSqlNode& aSource) {
  // The source's class has to be checked before the static_cast, which tests nothing itself.
  CheckAssignSource(aSource);
  const auto& source = static_cast<const TzvSqlsfCoalesce&>(aSource);
  Clear();
  for (int32_t i = 0; i < source.ArgCount(); ++i)
    AddArg(CloneExpr(source.Arg(i)));
}

TzvString TzvSqlsfCoalesce::ToString() const {
  TzvString text = u" COALESCE(";
  for (int32_t i = 0; i < ArgCount(); ++i) {
    if (i > 0) text += u", ";
    text += PartText(Arg(i));
  }
  return text + u")";
}

// The count goes first because LoadFromStream needs it to know how many nodes follow. The derived
// type is not written; it is worked out again after loading.
void TzvSqlsfCoalesce::SaveToStream(TzvSqlPSMWriter& aStream) const {
  aStream.WriteInt(ArgCount());
  for (int32_t i = 0; i < ArgCount(); ++i)
    aStream.WriteNode(*Arg(i));
}

void TzvSqlsfCoalesce::LoadFromStream(TzvSqlPSMReader& aStream) {
  Clear();
  const int32_t n = aStream.ReadCount();
  for (int32_t i = 0; i < n; ++i)
    AddArg(aStream.ReadNodeAs<TzvSqlSimpleExpression>(this));
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlsfNullIf

void TzvSqlsfNullIf::CheckIfStatic(TzvSqlContext* aContext) {
  TzvSqlSimpleExpression* parts[] = {FArg2, FArg1};
  zvSqlCompositeStatic(senHasStaticValue, 2, [&](size_t i) { return parts[i]->HasStaticValue(aContext); });
}

// The result is the first argument's value or Null, so its type is the first argument's. The
// second is analysed too, so that an error in it is raised here.
TzvFieldType TzvSqlsfNullIf::GetType(TzvSqlContext* aContext) {
  if (!TypeKnown) {
    TzvSqlExprDepthGuard depth;
    FType = FArg1->GetType(aContext);
    FArg2->GetType(aContext);
    TypeKnown = true;
  }
  return FType;
}

// Outside the character or blob and the date classes the type has to be equal; numbers get no
// class of their own as they do in COALESCE.
void TzvSqlsfNullIf::MatchType(TzvSqlContext* aContext, TzvFieldType aExpectedType) {
  const TzvFieldType t = GetType(aContext);
  const bool accepted = (zvSqlIsCharOrBlobTarget(aExpectedType) && zvSqlIsCharOrBlobTarget(t)) ||
                        (zvSqlIsDateTarget(aExpectedType) && zvSqlIsDateTarget(t)) || aExpectedType == t;
  if (!accepted) RaiseTypeMismatch(u"");
}

void TzvSqlsfNullIf::GetValue(TzvSqlContext* aContext, TzvVariant& aValue) {
  if (IsValueCached(aContext, aValue)) return;
  // Both arguments are evaluated even when the first is Null, which gives Null whichever way the
  // comparison goes. 5 and 5 give Null, 5 and 6 give 5.
  TzvVariant b;
  FArg1->GetValue(aContext, aValue);
  FArg2->GetValue(aContext, b);
  if (zvSqlPlainEqual(aValue, b)) aValue = TzvVariant::Null();
  SetCachedValue(aContext, aValue);
}

bool TzvSqlsfNullIf::Equals(const TzvSqlNode* aNode) const {
  const auto* other = dynamic_cast<const TzvSqlsfNullIf*>(aNode);
  return other != nullptr && NodesIdentical(FArg1, other->FArg1) && NodesIdentical(FArg2, other->FArg2);
}

void TzvSqlsfNullIf::Assign(const TzvSqlNode& aSource) {
  CheckAssignSource(aSource);
  const auto& source = static_cast<const TzvSqlsfNullIf&>(aSource);
  Clear();
  FArg1 = CloneExpr(source.FArg1);
  FArg2 = CloneExpr(source.FArg2);
  // Clear only frees the arguments in this class, so the type kept for the old ones has to be
  // dropped here.
  TypeKnown = false;
}

TzvString TzvSqlsfNullIf::ToString() const {
  return u" NULLIF(" + PartText(FArg1) + u" , " + PartText(FArg2) + u")";
}

void TzvSqlsfNullIf::SaveToStream(TzvSqlPSMWriter& aStream) const {
  aStream.WriteNode(*FArg1);
  aStream.WriteNode(*FArg2);
}

void TzvSqlsfNullIf::LoadFromStream(TzvSqlPSMReader& aStream) {
  Clear();
  FArg1 = aStream.ReadNodeAs<TzvSqlSimpleExpression>(this);
  FArg2 = aStream.ReadNodeAs<TzvSqlSimpleExpression>(this);
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlsfPosition

int32_t zvSqlPosition(std::u16string_view aSought, std::u16string_view aSubject) noexcept {
  // The search is exact, without collation or case folding. "lo" in "hello" is found at offset 3
  // and gives 4.
  if (aSought.empty()) return 1;
  const size_t at = aSubject.find(aSought);
  return at == std::u16string_view::npos ? 0 : static_cast<int32_t>(at + 1);
}

void TzvSqlsfPosition::CheckIfStatic(TzvSqlContext* aContext) {
  TzvSqlSimpleExpression* parts[] = {FArg2, FArg1};
  zvSqlCompositeStatic(senHasStaticValue, 2, [&](size_t i) {
    return parts[i] != nullptr ? parts[i]->HasStaticValue(aContext) : TzvSqlHasStaticValue::hsvYes;
  });
}

// The result type is fixed; the work here is matching the arguments against a character type once.
// GetValue calls this for that effect, since it may run before the type was asked for.
TzvFieldType TzvSqlsfPosition::GetType(TzvSqlContext* aContext) {
  if (!TypeKnown) {
    TzvSqlExprDepthGuard depth;
    FArg1->MatchType(aContext, TzvFieldType::zvtShortString);
    if (FArg2 != nullptr) FArg2->MatchType(aContext, TzvFieldType::zvtShortString);
    FType = TzvFieldType::zvtInt32;
    TypeKnown = true;
  }
  return FType;
}

void TzvSqlsfPosition::MatchType(TzvSqlContext*, TzvFieldType aExpectedType) {
  if (aExpectedType != TzvFieldType::zvtInt32) RaiseTypeMismatch(u"");
}

namespace {

// Takes a byte array as ANSI text and then converts it to wide text like other values.
TzvString zvPositionText(const TzvVariant& aValue) {
  if (zvVarIsByteArrayKind(aValue.VarType())) {
    const TzvBytes& bytes = aValue.AsBytes();
    return zvVarToOleStr(TzvVariant::AnsiString(TzvAnsiString(bytes.begin(), bytes.end())));
  }
  return zvVarToOleStr(aValue);
}

} // namespace

void TzvSqlsfPosition::GetValue(TzvSqlContext* aContext, TzvVariant& aValue) {
  if (IsValueCached(aContext, aValue)) return;
  GetType(aContext);
  TzvVariant s, t;
  FArg1->GetValue(aContext, s);
  if (FArg2 != nullptr) FArg2->GetValue(aContext, t);
  int32_t position = 0;
  if (!zvVarIsEmpty(s) && !zvVarIsEmpty(t)) {
    // Wide-string values are searched where they are; other kinds are converted first.
    TzvString soughtText, subjectText;
    // The views point into s and t or into the two strings declared above, so these must outlive
    // the search.
    const std::u16string_view sought =
        s.VarType() == zvVarOleStr ? std::u16string_view(s.AsOleStr()) : (soughtText = zvPositionText(s));
    // An empty sought text answers 1 before the subject is converted, and USING OCTETS does not
    // double it.
    if (sought.empty()) {
      position = 1;
    } else {
      const std::u16string_view subject =
          t.VarType() == zvVarOleStr ? std::u16string_view(t.AsOleStr()) : (subjectText = zvPositionText(t));
      position = zvSqlPosition(sought, subject);
      // The argument's analysed type decides here, not the kind of the value at hand: position 4
      // in a WideString argument becomes 8.
      if (FResultUnit == TzvSqlCharLenResultUnit::clruBytes && FArg2->GetType(aContext) == TzvFieldType::zvtWideString)
        position *= 2;
    }
  }
  aValue = TzvVariant(position);
  SetCachedValue(aContext, aValue);
}

// The unit belongs to the identity, as nodes that differ only in USING OCTETS can give different
// positions.
bool TzvSqlsfPosition::Equals(const TzvSqlNode* aNode) const {
  const auto* other = dynamic_cast<const TzvSqlsfPosition*>(aNode);
  return other != nullptr && other->FResultUnit == FResultUnit && NodesIdentical(FArg1, other->FArg1) &&
         NodesIdentical(FArg2, other->FArg2);
}

void TzvSqlsfPosition::Assign(const TzvSqlNode& aSource) {
  CheckAssignSource(aSource);
  const auto& source = static_cast<const TzvSqlsfPosition&>(aSource);
  Clear();
  FArg1 = CloneExpr(source.FArg1);
  FArg2 = CloneExpr(source.FArg2);
  FResultUnit = source.FResultUnit;
  TypeKnown = false;
}

TzvString TzvSqlsfPosition::ToString() const {
  TzvString text = u" POSITION(" + PartText(FArg1) + u" IN " + PartText(FArg2);
  if (FResultUnit == TzvSqlCharLenResultUnit::clruBytes) text += u" USING OCTETS ";
  return text + u")";
}

void TzvSqlsfPosition::SaveToStream(TzvSqlPSMWriter& aStream) const {
  aStream.WriteNode(*FArg1);
  aStream.WriteNodeOpt(FArg2);
  aStream.WriteInt(static_cast<int32_t>(FResultUnit));
}

// Sought text, subject and unit come in the order SaveToStream wrote them; the subject may be
// absent.
void TzvSqlsfPosition::LoadFromStream(TzvSqlPSMReader& aStream) {
  Clear();
  FArg1 = aStream.ReadNodeAs<TzvSqlSimpleExpression>(this);
  FArg2 = aStream.ReadNodeOptAs<TzvSqlSimpleExpression>(this);
  FResultUnit = zvSqlReadLengthUnit(aStream);
}

// ---------------------------------------------------------------------------------------------------------------

void zvsqlRegisterSpecialFunctions() {
  // Besides the three classes above, this registers nodes declared in other headers, such as the
  // casts and the when clauses.
  RegisterNodeType<TzvSqlFacFunc>();
  RegisterNodeType<TzvSqlsfCase>();
  RegisterNodeType<TzvSqlsfCast>();
  RegisterNodeType<TzvSqlsfCharLen>();
  RegisterNodeType<TzvSqlsfCoalesce>();
  RegisterNodeType<TzvSqlsfNullIf>();
  RegisterNodeType<TzvSqlsfOctetLen>();
  RegisterNodeType<TzvSqlsfPosition>();
  RegisterNodeType<TzvSqlSimpleFunc>();
  RegisterNodeType<TzvSqlSimpleWhenClause>();
  RegisterNodeType<TzvSqlSimpleWhenClauseList>();
  RegisterNodeType<TzvSqlWhenClause>();
  RegisterNodeType<TzvSqlWhenClauseList>();
}
