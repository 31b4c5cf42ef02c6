/*
 * Types and evaluates expressions built from terms joined by +, - and ||, where a term is a chain
 * of factors joined by * and /. An operator is stored on its right-hand operand, so the first
 * operand's operator is ignored in evaluation. GetType runs CheckType when TypeKnown is unset and
 * keeps the answer in FType; GetValue then folds the operands from left to right and stops at the
 * first Null. Most other questions are passed down and joined with any_of or all_of, while
 * questions about a lone operand go through SingleFactor.
 */
#include "zvsqlSimpleExpr.h"

#include <algorithm>

#include "zvllException.h"
#include "zvsdVariantCoercion.h"
#include "zvsqlCondExp.h"
#include "zvsqlFactors.h"
#include "zvsqlStream.h"
#include "zvsqlValueArith.h"
#include "zvsqlVarCmp.h"

namespace {

// Narrower than IsBLOBExpression, which also counts the two memo types. In GetValue a memo operand
// therefore does not by itself select the blob concatenation.
bool zvExprIsBlobKind(TzvFieldType aType) noexcept {
  return aType == TzvFieldType::zvtBlob || aType == TzvFieldType::zvtBlobGraphic;
}

// Addable as the first operand of +: numeric, date and character types.
bool zvExprFirstAddable(TzvFieldType aType) noexcept {
  return IsNumericType(aType) || IsDateTimeType(aType) || IsCharType(aType);
}

// Addable as a later operand of + and -: numeric and character types.
bool zvExprLaterAddable(TzvFieldType aType) noexcept {
  // Dates are left out, so 5 + date is refused. A date minus a date passes only through the
  // exemption in CheckType.
  return IsNumericType(aType) || IsCharType(aType);
}

// The literal has to be the whole term; an interval inside a product does not qualify.
bool zvExprIsIntervalLiteralTerm(TzvSqlTerm* aTerm) {
  return aTerm->FactorCount() == 1 && aTerm->Factor(0)->IsLiteral();
}

// An operator text (" + ") before a printed piece: the piece's own leading blank stands for the operator's last.
void zvAppendOperator(TzvString& aText, const char16_t* aOperator, const TzvString& aPiece) {
  // For text "a", operator " - " and piece " 5", the operator's last blank is dropped and the
  // result is "a - 5" with single blanks. This relies on the operator text ending in a blank.
  aText += aOperator;
  if (!aPiece.empty() && aPiece[0] == u' ') aText.pop_back();
  aText += aPiece;
}

// Every unit up to U+0020 is cut, tabs and line ends included. For a text of nothing else b
// reaches e, the second loop does not run, and the result is empty.
TzvString zvTrimBlanksAndControls(const TzvString& aText) {
  size_t b = 0, e = aText.size();
  while (b < e && aText[b] <= u' ')
    ++b;
  while (e > b && aText[e - 1] <= u' ')
    --e;
  return aText.substr(b, e - b);
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlTerm

TzvSqlTerm::~TzvSqlTerm() {
  ClearFactors();
}

// The term owns its factors. The list is emptied after the frees so that no dangling pointers stay
// behind when Assign or LoadFromStream fills it again.
void TzvSqlTerm::ClearFactors() {
  for (TzvSqlFac* f : FactorList)
    f->Free();
  FactorList.clear();
}

// The term takes over the factor and frees it in ClearFactors.
void TzvSqlTerm::AddFactor(TzvSqlFac* aFactor) {
  zvSqlAppendCharged(FactorList, aFactor);
}

// A lone factor may have any type, but as soon as there are two, all must be numeric. TypeKnown is
// set last, so a check that throws leaves it unset and the next GetType checks again.
void TzvSqlTerm::CheckType(TzvSqlContext* aContext) {
  if (FactorList.empty()) throw EAssertionFailed(u"Term without factors");
  FType = FactorList[0]->GetType(aContext);
  // The first factor has no operator of its own to report, so the error points at the operator in
  // front of the second.
  if (FactorList.size() > 1 && !IsNumericType(FType)) RaiseOperatorMismatch(FactorList[1]->FMulOpTok, ToString());
  for (size_t i = 1; i < FactorList.size(); ++i) {
    const TzvFieldType t = FactorList[i]->GetType(aContext);
    if (!IsNumericType(t)) RaiseOperatorMismatch(FactorList[i]->FMulOpTok, ToString());
    // The result type is folded pair by pair, so each factor is combined with the type of
    // everything to its left.
    FType = PropagateNumericType(FType, t);
  }
  TypeKnown = true;
}

TzvFieldType TzvSqlTerm::GetType(TzvSqlContext* aContext) {
  if (!TypeKnown) CheckType(aContext);
  return FType;
}

// Multiplies and divides strictly from left to right, with aValue as the running result. A Null
// operand makes the whole term Null.
void TzvSqlTerm::GetValue(TzvSqlContext* aContext, TzvVariant& aValue) {
  if (IsValueCached(aContext, aValue)) return;
  FactorList[0]->GetValue(aContext, aValue);
  // A Null first factor skips the rest, so NULL / 0 gives Null and no division error.
  if (FactorList.size() > 1 && !aValue.IsNull()) {
    TzvVariant r;
    for (size_t i = 1; i < FactorList.size(); ++i) {
      TzvSqlFac* f = FactorList[i];
      f->GetValue(aContext, r);
      // This test comes before the zero test and ends the loop: 5 * NULL / 0 is Null, while 5 / 0
      // * NULL raises the error at the division.
      if (r.IsNull()) {
        aValue = TzvVariant::Null();
        break;
      }
      if (r.IsEmpty()) throw EAssertionFailed(u"Operand is empty.");
      TzvSqlArithOp op = TzvSqlArithOp::aoMul;
      if (f->FMulOp == TzvSqlMulOp::moDiv) {
        // Zero is caught before the division so that the message can name the operand that caused
        // it.
        if (zvSqlIsNumericZero(r))
          throw EzvInternalSQLException(u"Division by 0.\rOperand source: " + zvSqlTrimmedText(f->ToString()));
        // Integers give the truncated quotient, every other pair the real one (zvSqlArith).
        op = TzvSqlArithOp::aoDiv;
      }
      const TzvSqlArithStatus s = zvSqlArith(op, aValue, r);
      if (s != TzvSqlArithStatus::asOk)
        RaiseStatementError((s == TzvSqlArithStatus::asCurrencyOverflow ? TzvString(u"Currency overflow [")
                                                                         : TzvString(u"Integer overflow [")) +
                            zvSqlTrimmedText(ToString()) + u"]");
    }
  }
  // A Null result passes through here as well, since the break above leaves only the loop.
  SetCachedValue(aContext, aValue);
}

// Outside the two BCD types the first factor's size stands for the whole term. For BCD the largest
// size counts, and a factor that is not BCD itself counts as 20.
int32_t TzvSqlTerm::GetSize(TzvSqlContext* aContext) {
  const TzvFieldType t = GetType(aContext);
  if (t != TzvFieldType::zvtBCD && t != TzvFieldType::zvtFmtBCD) return FactorList[0]->GetSize(aContext);
  int32_t size = 0;
  for (TzvSqlFac* f : FactorList) {
    const TzvFieldType ft = f->GetType(aContext);
    const int32_t s = ft == TzvFieldType::zvtBCD || ft == TzvFieldType::zvtFmtBCD ? f->GetSize(aContext) : 20;
    size = std::max(size, s);
  }
  // Size and decimals share 20 digits here: with 4 decimals, a size of 20 is cut to 16.
  if (t == TzvFieldType::zvtBCD) size = std::min(size, 20 - GetDecimals(aContext));
  return size;
}

// A BCD product adds the decimals of its factors up to 4: 2 and 1 give 3, 3 and 2 give 4 instead
// of 5. A division sets the count to 4 whatever came before. Other types take the largest count of
// their factors.
int32_t TzvSqlTerm::GetDecimals(TzvSqlContext* aContext) {
  if (GetType(aContext) == TzvFieldType::zvtBCD) {
    int32_t d = FactorList[0]->GetDecimals(aContext);
    for (size_t i = 1; i < FactorList.size(); ++i) {
      if (FactorList[i]->FMulOp == TzvSqlMulOp::moDiv)
        d = 4;
      else
        d = std::min(4, d + FactorList[i]->GetDecimals(aContext));
    }
    // Still needed for a single factor, where the loop that applies the limit does not run.
    return std::min(d, 4);
  }
  int32_t d = 0;
  for (TzvSqlFac* f : FactorList)
    d = std::max(d, f->GetDecimals(aContext));
  return d;
}

// Several factors are allowed only when all are numeric, and a number has no collation, hence nil.
TzvLocaleDescriptor* TzvSqlTerm::GetLocaleDesc(TzvSqlContext* aContext) {
  return FactorList.size() == 1 ? FactorList[0]->GetLocaleDesc(aContext) : nullptr;
}

TzvString TzvSqlTerm::GetTitle(bool aQualified) {
  return FactorList.size() == 1 ? FactorList[0]->GetTitle(aQualified) : TzvString(u"EXPR");
}

// Looking at the first factor is enough: the expression's CheckType lets an interval follow a date
// only as a term that is one interval literal. SubtractIntervalFrom relies on the same rule.
double TzvSqlTerm::AddIntervalTo(TzvSqlContext* aContext, double aDateTime) {
  return FactorList[0]->AddIntervalTo(aContext, aDateTime);
}

double TzvSqlTerm::SubtractIntervalFrom(TzvSqlContext* aContext, double aDateTime) {
  return FactorList[0]->SubtractIntervalFrom(aContext, aDateTime);
}

void TzvSqlTerm::CheckIfStatic(TzvSqlContext* aContext) {
  zvSqlCompositeStatic(senHasStaticValue, FactorList.size(),
                       [&](size_t i) { return FactorList[i]->HasStaticValue(aContext); });
}

// True just for a bare aggregate. SUM(a) * 2 fails here because it has two factors, and is found
// by IsAggregateExpression instead.
bool TzvSqlTerm::IsAggregate(bool aStrict) {
  return FactorList.size() == 1 && FactorList[0]->IsAggregate(aStrict);
}

bool TzvSqlTerm::IsAggregateExpression(bool aStrict) {
  return std::any_of(FactorList.begin(), FactorList.end(), [&](TzvSqlFac* f) { return f->IsAggregate(aStrict); });
}

// CONTAINS has to stand alone. Inside a product it raises an error, and a product without it
// answers nil.
TzvSqlCPContains* TzvSqlTerm::GetContainsPrimary() {
  if (FactorList.size() == 1) return FactorList[0]->GetContainsPrimary();
  for (TzvSqlFac* f : FactorList)
    if (f->GetContainsPrimary() != nullptr) RaiseContainsCombined();
  return nullptr;
}

bool TzvSqlTerm::HasFieldRef() {
  return std::any_of(FactorList.begin(), FactorList.end(), [](TzvSqlFac* f) { return f->HasFieldRef(); });
}

// One Null factor is enough, in line with how GetValue treats Null.
bool TzvSqlTerm::IsNull(TzvSqlContext* aContext) {
  return std::any_of(FactorList.begin(), FactorList.end(), [&](TzvSqlFac* f) { return f->IsNull(aContext); });
}

bool TzvSqlTerm::RefersTo(const TzvString& aTableName) {
  return std::any_of(FactorList.begin(), FactorList.end(), [&](TzvSqlFac* f) { return f->RefersTo(aTableName); });
}

bool TzvSqlTerm::RefersTo2(const TzvString& aTableName, const TzvString& aColumnName) {
  return std::any_of(FactorList.begin(), FactorList.end(),
                     [&](TzvSqlFac* f) { return f->RefersTo(aTableName, aColumnName); });
}

bool TzvSqlTerm::RefersToContextVars(TzvSqlContext* aContext) {
  return std::any_of(FactorList.begin(), FactorList.end(),
                     [&](TzvSqlFac* f) { return f->RefersToContextVars(aContext); });
}

bool TzvSqlTerm::DependsOn(TzvSqlContext* aContext, TzvSqlTableProxy* aTable) {
  return std::any_of(FactorList.begin(), FactorList.end(),
                     [&](TzvSqlFac* f) { return f->DependsOn(aContext, aTable); });
}

// A single factor that is not deterministic spoils the term, so all have to agree.
bool TzvSqlTerm::IsDeterministic(TzvSqlContext* aContext, bool aWithinRow) {
  return std::all_of(FactorList.begin(), FactorList.end(),
                     [&](TzvSqlFac* f) { return f->IsDeterministic(aContext, aWithinRow); });
}

bool TzvSqlTerm::IsColumnRefExpr() {
  return std::any_of(FactorList.begin(), FactorList.end(), [](TzvSqlFac* f) { return f->IsColumnRefExpr(); });
}

bool TzvSqlTerm::IsCorrelatedSubquery(TzvSqlContext* aContext) {
  return std::any_of(FactorList.begin(), FactorList.end(),
                     [&](TzvSqlFac* f) { return f->IsCorrelatedSubquery(aContext); });
}

bool TzvSqlTerm::ContainsOuterReference(TzvSqlContext* aContext) {
  return std::any_of(FactorList.begin(), FactorList.end(),
                     [&](TzvSqlFac* f) { return f->ContainsOuterReference(aContext); });
}

bool TzvSqlTerm::IsIndependent() {
  return std::all_of(FactorList.begin(), FactorList.end(), [](TzvSqlFac* f) { return f->IsIndependent(); });
}

// Stops at the first factor that answers false, so after a false result the factors behind it have
// not been asked and aQualRefList may lack their references.
bool TzvSqlTerm::AllColumnReferencesQualified(const TzvString& aAliasName, TzvStringList* aQualRefList) {
  return std::all_of(FactorList.begin(), FactorList.end(),
                     [&](TzvSqlFac* f) { return f->AllColumnReferencesQualified(aAliasName, aQualRefList); });
}

void TzvSqlTerm::MatchType(TzvSqlContext* aContext, TzvFieldType aExpectedType) {
  for (TzvSqlFac* f : FactorList)
    f->MatchType(aContext, aExpectedType);
}

// Stops at the first change and returns true, leaving later factors for another call. False means
// that no factor had anything to simplify.
bool TzvSqlTerm::Simplify(TzvSqlContext* aContext) {
  // The reference to the list slot matters: the replacement below is written back through it.
  for (TzvSqlFac*& f : FactorList) {
    if (TzvSqlFac* inner = f->FlattenTarget(); inner != nullptr) {
      // inner was reached through f and may belong to it, so it is cloned before f is freed. The
      // clone gets this term as its parent.
      auto* copy = static_cast<TzvSqlFac*>(inner->Clone(this));
      // The operator belongs to the place in the term, not to the inner factor: in a / (b) the b
      // must go on dividing.
      copy->FMulOp = f->FMulOp;
      copy->FMulOpTok = f->FMulOpTok;
      // Two minus signs cancel out: -(-a) becomes a, while -(a) becomes -a.
      if (f->FUnaryMinus) copy->FUnaryMinus = !copy->FUnaryMinus;
      f->Free();
      f = copy;
      // The new factor has not been typed in this place yet, so the kept type is dropped.
      TypeKnown = false;
      return true;
    }
    if (f->Simplify(aContext)) return true;
  }
  return false;
}

// After unbinding, the columns may be bound to fields of other types, so the type has to be worked
// out again.
void TzvSqlTerm::Unbind() {
  for (TzvSqlFac* f : FactorList)
    f->Unbind();
  TypeKnown = false;
}

// The class names must be the same, so a derived class is refused even though the cast would
// accept it. The factors are deep copies with this term as their parent.
void TzvSqlTerm::Assign(const TzvSqlNode& aSource) {
  const auto* s = dynamic_cast<const TzvSqlTerm*>(&aSource);
  if (s == nullptr || s->ClassName() != ClassName()) RaiseNotCompatible(aSource);
  ClearFactors();
  FAddOpTok = s->FAddOpTok;
  for (TzvSqlFac* f : s->FactorList)
    FactorList.push_back(static_cast<TzvSqlFac*>(f->Clone(this)));
  FAddOp = s->FAddOp;
}

// The order of the factors counts: a * b does not equal b * a. The operator in front of the term
// is compared too, but not its token, so the same text at another position is still equal.
bool TzvSqlTerm::Equals(const TzvSqlNode* aNode) const {
  const auto* s = dynamic_cast<const TzvSqlTerm*>(aNode);
  if (s == nullptr || s->ClassName() != ClassName() || s->FAddOp != FAddOp ||
      s->FactorList.size() != FactorList.size())
    return false;
  for (size_t i = 0; i < FactorList.size(); ++i)
    if (!FactorList[i]->Equals(s->FactorList[i])) return false;
  return true;
}

TzvString TzvSqlTerm::ToString() const {
  TzvString text;
  for (size_t i = 0; i < FactorList.size(); ++i) {
    if (i == 0)
      text += FactorList[i]->ToString();
    else
      zvAppendOperator(text, FactorList[i]->FMulOp == TzvSqlMulOp::moDiv ? u" / " : u" * ", FactorList[i]->ToString());
  }
  return text;
}

// The term is reported before its factors, so the callback sees parents first.
void TzvSqlTerm::Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
  aCallback(this, aUserData);
  for (TzvSqlFac* f : FactorList)
    f->Traverse(aCallback, aUserData, aIncludeNested);
}

// The operator in front of the term is stored with the term, ahead of the factor count. The token
// FAddOpTok is not written.
void TzvSqlTerm::SaveToStream(TzvSqlPSMWriter& aStream) const {
  aStream.WriteInt(static_cast<int32_t>(FAddOp));
  aStream.WriteInt(static_cast<int32_t>(FactorList.size()));
  for (TzvSqlFac* f : FactorList)
    aStream.WriteNode(*f);
}

void TzvSqlTerm::LoadFromStream(TzvSqlPSMReader& aStream) {
  const int32_t op = aStream.ReadInt();
  // The number is checked before the cast because the expression's ToString uses the operator as
  // an index into an array of three texts.
  if (op < 0 || op > 2) throw EzvInternalSQLException(u"Invalid node stream: term operator");
  FAddOp = static_cast<TzvSqlAddOp>(op);
  ClearFactors();
  const int32_t n = aStream.ReadCount();
  for (int32_t i = 0; i < n; ++i)
    FactorList.push_back(aStream.ReadNodeAs<TzvSqlFac>(this));
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlSimpleExpression

TzvSqlSimpleExpression::~TzvSqlSimpleExpression() {
  ClearTerms();
}

void TzvSqlSimpleExpression::ClearTerms() {
  for (TzvSqlTerm* t : TermList)
    t->Free();
  TermList.clear();
}

void TzvSqlSimpleExpression::AddTerm(TzvSqlTerm* aTerm) {
  zvSqlAppendCharged(TermList, aTerm);
}

// Works in two steps: the second term's operator decides which types the first term may have, then
// the loop checks each later term against the type reached so far. FType holds that running type,
// so what is allowed can change along the chain.
void TzvSqlSimpleExpression::CheckType(TzvSqlContext* aContext) {
  if (TermList.empty()) throw EAssertionFailed(u"Expression without terms");
  TzvSqlExprDepthGuard depth;
  const TzvFieldType t0 = TermList[0]->GetType(aContext);
  FType = t0;
  if (TermList.size() > 1) {
    TzvSqlTerm* second = TermList[1];
    const TzvFieldType t1 = second->GetType(aContext);
    bool ok = false;
    switch (second->FAddOp) {
    case TzvSqlAddOp::aoPlus:
      ok = zvExprFirstAddable(t0);
      break;
    case TzvSqlAddOp::aoMinus:
      ok = IsNumericType(t0) || IsDateTimeType(t0);
      // Set before the loop, so that the terms behind the difference are checked against a number:
      // date - date + 1 is accepted, while date + 1 is not.
      if (IsDateTimeType(t0) && IsDateTimeType(t1)) FType = TzvFieldType::zvtDouble;
      break;
    case TzvSqlAddOp::aoConcat:
      ok = IsCharOrBLOBType(t0);
      break;
    }
    if (!ok) RaiseOperatorMismatch(second->FAddOpTok, ToString());
    // The first term's locale is fetched once, and not at all when no character concatenation
    // needs it.
    TzvLocaleDescriptor* firstLocale = nullptr;
    bool firstLocaleKnown = false;
    for (size_t i = 1; i < TermList.size(); ++i) {
      TzvSqlTerm* term = TermList[i];
      const TzvFieldType ti = term->GetType(aContext);
      // The exemption holds for the second term alone. In date - interval - date the last operand
      // is refused, since the value so far is still a date.
      const bool dateMinusDate = i == 1 && term->FAddOp == TzvSqlAddOp::aoMinus && IsDateTimeType(t0) &&
                                 IsDateTimeType(ti);
      if (term->FAddOp == TzvSqlAddOp::aoConcat) {
        // Text joins text, and a blob joins only a blob of exactly the same type. Any other pair
        // leaves fits false, a number beside a text for example.
        bool fits = false;
        if (IsCharType(ti)) {
          fits = IsCharType(FType);
          if (fits) {
            if (!firstLocaleKnown) {
              firstLocale = TermList[0]->GetLocaleDesc(aContext);
              firstLocaleKnown = true;
            }
            // Each term is compared with the first one, not with its neighbour.
            if (!LocaleDescsAreCompatible(firstLocale, term->GetLocaleDesc(aContext)))
              throw EzvInternalSQLException(u"Incompatible locale information in concatenation");
          }
        } else if (ti == TzvFieldType::zvtBlob || ti == TzvFieldType::zvtBlobGraphic)
          fits = FType == ti;
        if (!fits) RaiseOperatorMismatch(term->FAddOpTok, ToString());
      } else if (!dateMinusDate) {
        // An interval operand must be an interval literal: other interval values have no interval arithmetic.
        const bool interval = ti == TzvFieldType::zvtInterval && zvExprIsIntervalLiteralTerm(term);
        // Two rules in one test: the operand must be a number, a text or an interval literal, and
        // after a date only the interval literal will do.
        if (!(zvExprLaterAddable(ti) || interval) || (IsDateTimeType(FType) && !interval))
          RaiseOperatorMismatch(term->FAddOpTok, ToString());
      }
      // A date or interval operand matches neither branch and leaves FType as it is, so date +
      // interval stays a date and date - date stays Double.
      if (IsNumericType(ti))
        FType = PropagateNumericType(FType, ti);
      else if (IsCharType(ti))
        FType = PropagateCharType(FType, ti);
    }
  }
  TypeKnown = true;
}

TzvFieldType TzvSqlSimpleExpression::GetType(TzvSqlContext* aContext) {
  if (!TypeKnown) CheckType(aContext);
  return FType;
}

void TzvSqlSimpleExpression::RaiseArithOverflow(bool aCurrency) const {
  RaiseStatementError((aCurrency ? TzvString(u"Currency overflow [") : TzvString(u"Integer overflow [")) +
                      zvSqlTrimmedText(ToString()) + u"]");
}

// Folds the terms from left to right into aValue. The operand types choose between interval, blob
// and plain arithmetic, and overflow is reported once behind the switch for all of them.
void TzvSqlSimpleExpression::GetValue(TzvSqlContext* aContext, TzvVariant& aValue) {
  if (IsValueCached(aContext, aValue)) return;
  TermList[0]->GetValue(aContext, aValue);
  // With a Null first term the others are not evaluated, so their errors do not show up either.
  if (TermList.size() > 1 && !aValue.IsNull()) {
    const TzvFieldType t = GetType(aContext);
    // Taken from the whole expression: for date - date the type is Double, so tDate is false and
    // the subtraction is done as plain arithmetic.
    const bool tDate = IsDateTimeType(t), tBlob = zvExprIsBlobKind(t);
    TzvVariant r;
    for (size_t i = 1; i < TermList.size(); ++i) {
      TzvSqlTerm* term = TermList[i];
      term->GetValue(aContext, r);
      // For an interval term this Null test is the only use of r; the interval is applied by the
      // term itself.
      if (r.IsNull()) {
        aValue = TzvVariant::Null();
        break;
      }
      const TzvFieldType c = term->GetType(aContext);
      // One blob operand is enough to turn the step into a blob concatenation.
      const bool blob = tBlob || zvExprIsBlobKind(c);
      TzvSqlArithStatus s = TzvSqlArithStatus::asOk;
      switch (term->FAddOp) {
      case TzvSqlAddOp::aoPlus:
        if (tDate && c == TzvFieldType::zvtInterval)
          aValue = TzvVariant::Date(term->AddIntervalTo(aContext, zvVarToExtended(aValue)));
        else if (blob)
          aValue = zvSqlConcatBlobValues(aValue, r);
        else
          s = zvSqlArith(TzvSqlArithOp::aoAdd, aValue, r);
        break;
      case TzvSqlAddOp::aoMinus:
        if (tDate && c == TzvFieldType::zvtInterval)
          aValue = TzvVariant::Date(term->SubtractIntervalFrom(aContext, zvVarToExtended(aValue)));
        else
          s = zvSqlArith(TzvSqlArithOp::aoSub, aValue, r);
        break;
      case TzvSqlAddOp::aoConcat:
        // Two texts go through zvSqlArith, where adding texts joins them. If either value is not
        // held as text, both are converted to strings first.
        if (blob)
          aValue = zvSqlConcatBlobValues(aValue, r);
        else if (aValue.IsText() && r.IsText())
          s = zvSqlArith(TzvSqlArithOp::aoAdd, aValue, r);
        else
          aValue = TzvVariant(zvVarToOleStr(aValue) + zvVarToOleStr(r));
        break;
      }
      if (s != TzvSqlArithStatus::asOk) RaiseArithOverflow(s == TzvSqlArithStatus::asCurrencyOverflow);
    }
    // A date minus a date is a number of days.
    if (t == TzvFieldType::zvtDouble && aValue.VarType() == zvVarDate) aValue = TzvVariant(aValue.AsDouble());
  }
  // The result is stored after the conversion from date to number, so a cached value has the final
  // type as well.
  SetCachedValue(aContext, aValue);
}

// Sizes are added whatever the operator is: terms of 10 and 5 give 15, the longest text their
// concatenation can have.
int32_t TzvSqlSimpleExpression::GetSize(TzvSqlContext* aContext) {
  int32_t size = 0;
  for (TzvSqlTerm* t : TermList)
    size += t->GetSize(aContext);
  return size;
}

// For texts a single 0 wins and ends the loop: 3 and 5 give 5, but 3, 0 and 5 give 0. For other
// types the largest count is taken, so 2 and 4 give 4.
int32_t TzvSqlSimpleExpression::GetDecimals(TzvSqlContext* aContext) {
  if (IsCharType(GetType(aContext))) {
    int32_t d = TermList[0]->GetDecimals(aContext);
    for (size_t i = 1; i < TermList.size() && d != 0; ++i) {
      const int32_t di = TermList[i]->GetDecimals(aContext);
      d = di == 0 ? 0 : std::max(d, di);
    }
    return d;
  }
  int32_t d = 0;
  for (TzvSqlTerm* t : TermList)
    d = std::max(d, t->GetDecimals(aContext));
  return d;
}

// The first term's locale stands for the whole expression, which is right only because every other
// term is checked against it first.
TzvLocaleDescriptor* TzvSqlSimpleExpression::GetLocaleDesc(TzvSqlContext* aContext) {
  TzvLocaleDescriptor* first = TermList[0]->GetLocaleDesc(aContext);
  for (size_t i = 1; i < TermList.size(); ++i)
    if (!LocaleDescsAreCompatible(first, TermList[i]->GetLocaleDesc(aContext)))
      throw EzvInternalSQLException(u"Incompatible locales in expression:" + ToString());
  return first;
}

TzvString TzvSqlSimpleExpression::GetTitle(bool aQualified) {
  return TermList.size() == 1 ? TermList[0]->GetTitle(aQualified) : TzvString(u"EXPR");
}

// Gives the factor when the expression is nothing but that factor, otherwise nil. A unary minus is
// stored in the factor, so -a also passes, and it is up to the factor's own methods to take the
// sign into account.
TzvSqlFac* TzvSqlSimpleExpression::SingleFactor() const {
  return TermList.size() == 1 && TermList[0]->FactorCount() == 1 ? TermList[0]->Factor(0) : nullptr;
}

bool TzvSqlSimpleExpression::IsLiteral() {
  TzvSqlFac* f = SingleFactor();
  return f != nullptr && f->IsLiteral();
}

bool TzvSqlSimpleExpression::IsNullLiteral() {
  TzvSqlFac* f = SingleFactor();
  return f != nullptr && f->IsNullLiteral();
}

// No test for nil is needed, as a dynamic_cast of nil yields nil.
bool TzvSqlSimpleExpression::IsParameter() const {
  return dynamic_cast<const TzvSqlFacParm*>(SingleFactor()) != nullptr;
}

// When there is no single factor, aField keeps the value the caller gave it, so it may be read
// only after a true answer.
bool TzvSqlSimpleExpression::IsField(TzvSqlContext* aContext, TzvSqlFieldProxy*& aField) {
  TzvSqlFac* f = SingleFactor();
  return f != nullptr && f->IsField(aContext, aField);
}

bool TzvSqlSimpleExpression::IsColumn(TzvString& aTableName, TzvString& aColumnName) {
  TzvSqlFac* f = SingleFactor();
  return f != nullptr && f->IsColumn(aTableName, aColumnName);
}

bool TzvSqlSimpleExpression::IsColumn(TzvString& aDatabaseName, TzvString& aTableName, TzvString& aColumnName) {
  TzvSqlFac* f = SingleFactor();
  return f != nullptr && f->IsColumn(aDatabaseName, aTableName, aColumnName);
}

bool TzvSqlSimpleExpression::IsFunction(TzvSqlContext* aContext, TzvSqlFac*& aFuncFac) {
  // Cleared first, so unlike in IsField the output is nil when there is no single factor.
  aFuncFac = nullptr;
  TzvSqlFac* f = SingleFactor();
  return f != nullptr && f->IsFunction(aContext, aFuncFac);
}

bool TzvSqlSimpleExpression::IsFieldFrom(TzvSqlContext* aContext, TzvSqlTableProxy* aTable, TzvSqlFieldProxy*& aField,
                                         bool aSameCase, bool aUpperLowerAccepted, bool aRaiseExceptions) {
  TzvSqlFac* f = SingleFactor();
  return f != nullptr && f->IsFieldFrom(aContext, aTable, aField, aSameCase, aUpperLowerAccepted, aRaiseExceptions);
}

bool TzvSqlSimpleExpression::IsLocalVariable(TzvSqlContext* aContext, TzvString& aLocalName) {
  TzvSqlFac* f = SingleFactor();
  return f != nullptr && f->IsLocalVariable(aContext, aLocalName);
}

bool TzvSqlSimpleExpression::IsUpperExpr(TzvSqlSimpleExpression*& aArgument) {
  TzvSqlFac* f = SingleFactor();
  return f != nullptr && f->IsUpperExpr(aArgument);
}

// Works on a lone operand only: for a + b it returns false and changes nothing.
bool TzvSqlSimpleExpression::AlterTableRef(const TzvString& aNewTableName, const TzvString& aNewColumnName) {
  TzvSqlFac* f = SingleFactor();
  return f != nullptr && f->AlterTableRef(aNewTableName, aNewColumnName);
}

bool TzvSqlSimpleExpression::IsColumnRefExpr() {
  return std::any_of(TermList.begin(), TermList.end(), [](TzvSqlTerm* t) { return t->IsColumnRefExpr(); });
}

bool TzvSqlSimpleExpression::IsCorrelatedSubquery(TzvSqlContext* aContext) {
  return std::any_of(TermList.begin(), TermList.end(),
                     [&](TzvSqlTerm* t) { return t->IsCorrelatedSubquery(aContext); });
}

bool TzvSqlSimpleExpression::ContainsOuterReference(TzvSqlContext* aContext) {
  return std::any_of(TermList.begin(), TermList.end(),
                     [&](TzvSqlTerm* t) { return t->ContainsOuterReference(aContext); });
}

bool TzvSqlSimpleExpression::IsIndependent() {
  return std::all_of(TermList.begin(), TermList.end(), [](TzvSqlTerm* t) { return t->IsIndependent(); });
}

bool TzvSqlSimpleExpression::AllColumnReferencesQualified(const TzvString& aAliasName, TzvStringList* aQualRefList) {
  return std::all_of(TermList.begin(), TermList.end(),
                     [&](TzvSqlTerm* t) { return t->AllColumnReferencesQualified(aAliasName, aQualRefList); });
}

// The NULL literal is excluded before its type is asked for, so it does not count as Boolean
// whatever type it reports.
bool TzvSqlSimpleExpression::IsBoolean(TzvSqlContext* aContext) {
  return !IsNullLiteral() && GetType(aContext) == TzvFieldType::zvtBoolean;
}

// One term of any of the four blob types is enough, memo types included.
bool TzvSqlSimpleExpression::IsBLOBExpression(TzvSqlContext* aContext) {
  return std::any_of(TermList.begin(), TermList.end(), [&](TzvSqlTerm* t) {
    const TzvFieldType ty = t->GetType(aContext);
    return ty == TzvFieldType::zvtBlob || ty == TzvFieldType::zvtBlobMemo || ty == TzvFieldType::zvtBlobGraphic ||
           ty == TzvFieldType::zvtBlobWideMemo;
  });
}

void TzvSqlSimpleExpression::CheckIfStatic(TzvSqlContext* aContext) {
  zvSqlCompositeStatic(senHasStaticValue, TermList.size(),
                       [&](size_t i) { return TermList[i]->HasStaticValue(aContext); });
}

// Every term has to be a bare aggregate: SUM(a) + SUM(b) qualifies, SUM(a) + 1 does not, though
// IsAggregateExpression is true for both.
bool TzvSqlSimpleExpression::IsAggregate(bool aStrict) {
  return std::all_of(TermList.begin(), TermList.end(), [&](TzvSqlTerm* t) { return t->IsAggregate(aStrict); });
}

bool TzvSqlSimpleExpression::IsAggregateExpression(bool aStrict) {
  return std::any_of(TermList.begin(), TermList.end(),
                     [&](TzvSqlTerm* t) { return t->IsAggregateExpression(aStrict); });
}

// Follows the rule of the term: CONTAINS may be the whole expression but not an operand of +, - or
// ||.
TzvSqlCPContains* TzvSqlSimpleExpression::GetContainsPrimary() {
  if (TermList.size() == 1) return TermList[0]->GetContainsPrimary();
  for (TzvSqlTerm* t : TermList)
    if (t->GetContainsPrimary() != nullptr) RaiseContainsCombined();
  return nullptr;
}

bool TzvSqlSimpleExpression::HasFieldRef() {
  return std::any_of(TermList.begin(), TermList.end(), [](TzvSqlTerm* t) { return t->HasFieldRef(); });
}

bool TzvSqlSimpleExpression::IsNull(TzvSqlContext* aContext) {
  return std::any_of(TermList.begin(), TermList.end(), [&](TzvSqlTerm* t) { return t->IsNull(aContext); });
}

bool TzvSqlSimpleExpression::RefersTo(const TzvString& aTableName) {
  return std::any_of(TermList.begin(), TermList.end(), [&](TzvSqlTerm* t) { return t->RefersTo(aTableName); });
}

bool TzvSqlSimpleExpression::RefersTo2(const TzvString& aTableName, const TzvString& aColumnName) {
  return std::any_of(TermList.begin(), TermList.end(),
                     [&](TzvSqlTerm* t) { return t->RefersTo2(aTableName, aColumnName); });
}

bool TzvSqlSimpleExpression::RefersToContextVars(TzvSqlContext* aContext) {
  return std::any_of(TermList.begin(), TermList.end(),
                     [&](TzvSqlTerm* t) { return t->RefersToContextVars(aContext); });
}

bool TzvSqlSimpleExpression::DependsOn(TzvSqlContext* aContext, TzvSqlTableProxy* aTable) {
  return std::any_of(TermList.begin(), TermList.end(), [&](TzvSqlTerm* t) { return t->DependsOn(aContext, aTable); });
}

bool TzvSqlSimpleExpression::IsDeterministic(TzvSqlContext* aContext, bool aWithinRow) {
  return std::all_of(TermList.begin(), TermList.end(),
                     [&](TzvSqlTerm* t) { return t->IsDeterministic(aContext, aWithinRow); });
}

void TzvSqlSimpleExpression::MatchType(TzvSqlContext* aContext, TzvFieldType aExpectedType) {
  for (TzvSqlTerm* t : TermList)
    t->MatchType(aContext, aExpectedType);
}

// The first term that changes ends the call. Its change can alter the result type, so the kept
// type is dropped here too.
bool TzvSqlSimpleExpression::Simplify(TzvSqlContext* aContext) {
  for (TzvSqlTerm* t : TermList)
    if (t->Simplify(aContext)) {
      TypeKnown = false;
      return true;
    }
  return false;
}

// The terms forget their own types in the same pass, so the next GetType starts again from the
// factors.
void TzvSqlSimpleExpression::Unbind() {
  for (TzvSqlTerm* t : TermList)
    t->Unbind();
  TypeKnown = false;
}

// Accepts only a source of the very same class, frees the old terms and clones the new ones with
// this expression as parent. The location in the source text is taken over as well.
void TzvSqlSimpleExpression::Assign(const TzvSqlNode& aSource) {
  const auto* s = dynamic_cast<const TzvSqlSimpleExpression*>(&aSource);
  if (s == nullptr || s->ClassName() != ClassName()) RaiseNotCompatible(aSource);
  ClearTerms();
  FLocation = s->FLocation;
  for (TzvSqlTerm* t : s->TermList)
    TermList.push_back(static_cast<TzvSqlTerm*>(t->Clone(this)));
}

// Terms are compared in order, so a + b does not equal b + a. FLocation is left out, which lets
// equal expressions from different places match.
bool TzvSqlSimpleExpression::Equals(const TzvSqlNode* aNode) const {
  const auto* s = dynamic_cast<const TzvSqlSimpleExpression*>(aNode);
  if (s == nullptr || s->ClassName() != ClassName() || s->TermList.size() != TermList.size()) return false;
  for (size_t i = 0; i < TermList.size(); ++i)
    if (!TermList[i]->Equals(s->TermList[i])) return false;
  return true;
}

TzvString TzvSqlSimpleExpression::ToString() const {
  TzvString text;
  // Indexed by the number of the operator, so the order has to be plus, minus, concatenation as in
  // TzvSqlAddOp.
  static constexpr const char16_t* cAddOpTexts[] = {u" + ", u" - ", u" || "};
  for (size_t i = 0; i < TermList.size(); ++i) {
    if (i == 0)
      text += TermList[i]->ToString();
    else
      zvAppendOperator(text, cAddOpTexts[static_cast<int>(TermList[i]->FAddOp)], TermList[i]->ToString());
  }
  return text;
}

void TzvSqlSimpleExpression::Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
  aCallback(this, aUserData);
  for (TzvSqlTerm* t : TermList)
    t->Traverse(aCallback, aUserData, aIncludeNested);
}

// Only the count and the terms are written, because each term stores the operator in front of it
// itself.
void TzvSqlSimpleExpression::SaveToStream(TzvSqlPSMWriter& aStream) const {
  aStream.WriteInt(static_cast<int32_t>(TermList.size()));
  for (TzvSqlTerm* t : TermList)
    aStream.WriteNode(*t);
}

void TzvSqlSimpleExpression::LoadFromStream(TzvSqlPSMReader& aStream) {
  // The old terms are freed before reading, so loading replaces the content instead of adding to
  // it.
  ClearTerms();
  const int32_t n = aStream.ReadCount();
  for (int32_t i = 0; i < n; ++i)
    TermList.push_back(aStream.ReadNodeAs<TzvSqlTerm>(this));
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlSimpleExpressionList

void TzvSqlSimpleExpressionList::CheckIfStatic(TzvSqlContext* aContext) {
  zvSqlCompositeStatic(senlHasStaticValue, static_cast<size_t>(Count()),
                       [&](size_t i) { return GetExpr(static_cast<int32_t>(i))->HasStaticValue(aContext); });
}

// Parameters pass without being asked for a static value, since they would not have to report one.
// For the rest only a definite hsvYes counts. An empty list gives true.
bool TzvSqlSimpleExpressionList::HasJustStaticsAndParms(TzvSqlContext* aContext) {
  for (int32_t i = 0; i < Count(); ++i) {
    TzvSqlSimpleExpression* item = GetExpr(i);
    if (!item->IsParameter() && item->HasStaticValue(aContext) != TzvSqlHasStaticValue::hsvYes) return false;
  }
  return true;
}

// The items are read by the base class and their class is checked afterwards, so that the methods
// here can treat each one as an expression after a load.
void TzvSqlSimpleExpressionList::LoadFromStream(TzvSqlPSMReader& aStream) {
  TzvSqlExprNodeList::LoadFromStream(aStream);
  for (int32_t i = 0; i < Count(); ++i)
    if (dynamic_cast<TzvSqlSimpleExpression*>(GetItem(i)) == nullptr)
      throw EzvInternalSQLException(u"Invalid node stream: expression list item");
}

// Asks with aWithinRow fixed to true, unlike the expression's method, where the caller chooses. An
// empty list is deterministic.
bool TzvSqlSimpleExpressionList::IsDeterministic(TzvSqlContext* aContext) {
  for (int32_t i = 0; i < Count(); ++i)
    if (!GetExpr(i)->IsDeterministic(aContext, true)) return false;
  return true;
}

bool TzvSqlSimpleExpressionList::RefersTo(const TzvString& aTableName) {
  for (int32_t i = 0; i < Count(); ++i)
    if (GetExpr(i)->RefersTo(aTableName)) return true;
  return false;
}

bool TzvSqlSimpleExpressionList::RefersToContextVars(TzvSqlContext* aContext) {
  for (int32_t i = 0; i < Count(); ++i)
    if (GetExpr(i)->RefersToContextVars(aContext)) return true;
  return false;
}

void TzvSqlSimpleExpressionList::MatchType(TzvSqlContext* aContext, TzvFieldType aExpectedType) {
  for (int32_t i = 0; i < Count(); ++i)
    GetExpr(i)->MatchType(aContext, aExpectedType);
}

void TzvSqlSimpleExpressionList::Unbind() {
  for (int32_t i = 0; i < Count(); ++i)
    GetExpr(i)->Unbind();
}

// Like the expression's Simplify, it stops at the first item that changes, so one true answer does
// not mean the later items are done.
bool TzvSqlSimpleExpressionList::Simplify(TzvSqlContext* aContext) {
  for (int32_t i = 0; i < Count(); ++i)
    if (GetExpr(i)->Simplify(aContext)) return true;
  return false;
}

// Evaluates the items in order and stops at the first match, so items behind it are not evaluated.
// An empty list contains nothing.
bool TzvSqlSimpleExpressionList::ContainsValue(TzvSqlContext* aContext, const TzvVariant& aValue, bool aTrimValues) {
  TzvVariant v;
  for (int32_t i = 0; i < Count(); ++i) {
    GetExpr(i)->GetValue(aContext, v);
    // A Null item matches no value and must not end the search.
    if (v.IsNull()) continue;
    if (aTrimValues) {
      // Both sides are compared as trimmed strings, unit by unit and without a collation: " AB "
      // matches "AB" but not "ab". Without trimming, zvVarCmp compares the values, its answer 1
      // counts as a match, and a Null aValue matches nothing.
      if (zvTrimBlanksAndControls(zvVarToOleStr(v)) == zvTrimBlanksAndControls(zvVarToOleStr(aValue))) return true;
    } else if (!aValue.IsNull() && zvVarCmp(v, aValue, 0, 0) == 1)
      return true;
  }
  return false;
}
