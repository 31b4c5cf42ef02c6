/*
 * Implements the scalar-function nodes of SQL expressions: behaviour shared by functions built
 * from parts, CASE in its simple and searched forms, and the factor that lets a function stand in
 * a term. A factor passes questions and evaluation to its function, which asks its operands, WHEN
 * clauses and branches in turn. Types are found on first demand and kept under TypeKnown until
 * Unbind, Clear or a reload drops them, so GetType has to come before FType is relied on. A nil
 * THEN or ELSE stands for NULL throughout, and the simple CASE picks its branch with the plain
 * equality defined at the top.
 */
#include "zvsqlSimpleFunc.h"

#include <cmath>

#include "zvsdFmtBcd.h"
#include "zvsdVariantCoercion.h"
#include "zvsqlCondExp.h"
#include "zvsqlContext.h"
#include "zvsqlExceptions.h"
#include "zvsqlFactors.h"
#include "zvsqlFactorsNested.h"
#include "zvsqlFieldTypeMaps.h"
#include "zvsqlStream.h"
#include "zvsqlValueArith.h"

// ---------------------------------------------------------------------------------------------------------------
// Plain equality and type classes.

namespace {

// Integers, floating values, currency, date-times and packed decimals.
bool zvPlainIsNumberKind(TzvVarType aKind) noexcept {
  return zvSqlIsIntegerKind(aKind) || aKind == zvVarSingle || aKind == zvVarDouble || aKind == zvVarCurrency ||
         aKind == zvVarDate || aKind == zvVarFmtBcd;
}

} // namespace

// Compares by class of value: text with text, boolean with boolean, byte arrays with their own
// kind, numbers and date-times with each other. Values of different classes are unequal rather
// than an error, so the text '1' does not equal the integer 1. The order of the tests matters,
// because each one relies on the earlier ones having dealt with their kinds.
bool zvSqlPlainEqual(const TzvVariant& aLeft, const TzvVariant& aRight) {
  const bool leftNull = zvVarIsEmpty(aLeft), rightNull = zvVarIsEmpty(aRight);
  // Two nulls are equal here and a null never equals a value. A simple CASE whose operand is null
  // therefore takes the first WHEN that is null too.
  if (leftNull || rightNull) return leftNull && rightNull;
  const TzvVarType l = aLeft.VarType(), r = aRight.VarType();
  // Two wide strings need no conversion; other text pairs are brought to wide strings by the next
  // line. No locale takes part in either comparison.
  if (l == zvVarOleStr && r == zvVarOleStr) return aLeft.AsOleStr() == aRight.AsOleStr();
  if (aLeft.IsText() && aRight.IsText()) return zvVarToOleStr(aLeft) == zvVarToOleStr(aRight);
  // One boolean side is enough to settle the answer: true equals true, but not the number 1.
  if (l == zvVarBoolean || r == zvVarBoolean) return l == r && aLeft.AsBoolean() == aRight.AsBoolean();
  // The array kinds must agree as well as the bytes, so equal bytes held under two different kinds
  // are unequal.
  if (zvVarIsByteArrayKind(l) || zvVarIsByteArrayKind(r)) return l == r && aLeft.AsBytes() == aRight.AsBytes();
  if (!zvPlainIsNumberKind(l) || !zvPlainIsNumberKind(r)) return false;
  // Integers are compared as 64-bit values, which keeps large neighbours apart: 9007199254740992
  // and 9007199254740993 would become the same number in a double.
  if (zvSqlIsIntegerKind(l) && zvSqlIsIntegerKind(r)) return aLeft.AsInt64() == aRight.AsInt64();
  // One packed decimal turns the whole comparison decimal. This has to precede the floating
  // comparison at the end, which could round decimal digits away.
  if (l == zvVarFmtBcd || r == zvVarFmtBcd) {
    TBcd a{}, b{};
    VarToBcd(aLeft, 0, 0, a);
    VarToBcd(aRight, 0, 0, b);
    return zvBcdCompare(a, b) == 0;
  }
  // Two currencies are compared by their raw values, with no floating conversion.
  if (l == zvVarCurrency && r == zvVarCurrency) return aLeft.AsCurrencyRaw() == aRight.AsCurrencyRaw();
  // What remains are mixed pairs such as integer with currency, and pairs with a floating value or
  // a date-time. No tolerance is applied: 0.1 held as a single and 0.1 held as a double are
  // unequal, because the single was rounded more coarsely.
  return zvVarToExtended(aLeft) == zvVarToExtended(aRight);
}

// Text and blob types form one class: CASE's MatchType accepts any of them where another of them
// is expected.
bool zvSqlIsCharOrBlobTarget(TzvFieldType aType) noexcept {
  switch (aType) {
  case TzvFieldType::zvtChar:
  case TzvFieldType::zvtWideChar:
  case TzvFieldType::zvtBlob:
  case TzvFieldType::zvtBlobMemo:
  case TzvFieldType::zvtBlobGraphic:
  case TzvFieldType::zvtShortString:
  case TzvFieldType::zvtNullString:
  case TzvFieldType::zvtWideString:
  case TzvFieldType::zvtBlobWideMemo:
    return true;
  default:
    return false;
  }
}

bool zvSqlIsDateTarget(TzvFieldType aType) noexcept {
  return aType == TzvFieldType::zvtDate || aType == TzvFieldType::zvtTime || aType == TzvFieldType::zvtDateTime;
}

bool zvSqlIsIntegerTarget(TzvFieldType aType) noexcept {
  const auto t = static_cast<int32_t>(aType);
  // The range test depends on the declaration order of TzvFieldType: every type placed between
  // zvtByte and zvtAutoInc counts as an integer. The two types of the next line are tested by name
  // in addition.
  return (t >= static_cast<int32_t>(TzvFieldType::zvtByte) && t <= static_cast<int32_t>(TzvFieldType::zvtAutoInc)) ||
         aType == TzvFieldType::zvtRecRev || aType == TzvFieldType::zvtRefNr;
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlSimpleFunc

TzvString TzvSqlSimpleFunc::GetTitle(bool) {
  // A function that can be asked for a title, a type match or a value has to override the method;
  // the base only raises, with the actual class's name in the message.
  RaiseNotImplemented(TzvString(ClassName()) + u".GetTitle");
}

void TzvSqlSimpleFunc::MatchType(TzvSqlContext*, TzvFieldType) {
  RaiseNotImplemented(TzvString(ClassName()) + u".MatchType");
}

void TzvSqlSimpleFunc::GetValue(TzvSqlContext*, TzvVariant&) {
  RaiseNotImplemented(TzvString(ClassName()) + u".GetValue");
}

// Part(i) may be nil, for instance for an argument left out, so this walk and the ones below test
// each part before asking it. The search ends at the first part that says yes.
bool TzvSqlSimpleFunc::RefersTo(const TzvString& aTableName) {
  for (int32_t i = 0; i < PartCount(); ++i)
    if (TzvSqlSimpleExpression* p = Part(i); p != nullptr && p->RefersTo(aTableName)) return true;
  return false;
}

bool TzvSqlSimpleFunc::RefersTo2(const TzvString& aTableName, const TzvString& aColumnName) {
  for (int32_t i = 0; i < PartCount(); ++i)
    if (TzvSqlSimpleExpression* p = Part(i); p != nullptr && p->RefersTo2(aTableName, aColumnName)) return true;
  return false;
}

bool TzvSqlSimpleFunc::RefersToContextVars(TzvSqlContext* aContext) {
  for (int32_t i = 0; i < PartCount(); ++i)
    if (TzvSqlSimpleExpression* p = Part(i); p != nullptr && p->RefersToContextVars(aContext)) return true;
  return false;
}

// Stops at the first part that reports a change and leaves the later parts untouched. A caller
// that wants everything simplified has to repeat the call until it returns false.
bool TzvSqlSimpleFunc::Simplify(TzvSqlContext* aContext) {
  for (int32_t i = 0; i < PartCount(); ++i)
    if (TzvSqlSimpleExpression* p = Part(i); p != nullptr && p->Simplify(aContext)) return true;
  return false;
}

bool TzvSqlSimpleFunc::DependsOn(TzvSqlContext* aContext, TzvSqlTableProxy* aTable) {
  for (int32_t i = 0; i < PartCount(); ++i)
    if (TzvSqlSimpleExpression* p = Part(i); p != nullptr && p->DependsOn(aContext, aTable)) return true;
  return false;
}

// A function without parts counts as deterministic. Only the parts are asked, so a function whose
// own result varies needs its own answer.
bool TzvSqlSimpleFunc::IsDeterministic(TzvSqlContext* aContext, bool aWithinRow) {
  for (int32_t i = 0; i < PartCount(); ++i)
    if (TzvSqlSimpleExpression* p = Part(i); p != nullptr && !p->IsDeterministic(aContext, aWithinRow)) return false;
  return true;
}

// True only if there is at least one part and each part present is an aggregate in the asked
// sense. The flag is needed because a function with no parts would otherwise pass the loop and
// count as an aggregate.
bool TzvSqlSimpleFunc::IsAggregate(bool aStrict) {
  bool any = false;
  for (int32_t i = 0; i < PartCount(); ++i) {
    TzvSqlSimpleExpression* p = Part(i);
    if (p == nullptr) continue;
    if (!p->IsAggregate(aStrict)) return false;
    any = true;
  }
  return any;
}

void TzvSqlSimpleFunc::UnbindParts() {
  for (int32_t i = 0; i < PartCount(); ++i)
    if (TzvSqlSimpleExpression* p = Part(i)) p->Unbind();
}

// Clearing TypeKnown makes the next GetType work the type out again from the newly bound parts.
void TzvSqlSimpleFunc::Unbind() {
  UnbindParts();
  TypeKnown = false;
}

// An absent part answers hsvYes, as a fully static one does, so leaving out an optional argument
// does not by itself make the function depend on a row.
void TzvSqlSimpleFunc::CheckIfStatic(TzvSqlContext* aContext) {
  const int32_t n = PartCount();
  zvSqlCompositeStatic(senHasStaticValue, static_cast<size_t>(n), [&](size_t i) {
    TzvSqlSimpleExpression* p = Part(static_cast<int32_t>(i));
    return p != nullptr ? p->HasStaticValue(aContext) : TzvSqlHasStaticValue::hsvYes;
  });
}

void TzvSqlSimpleFunc::Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
  aCallback(this, aUserData);
  for (int32_t i = 0; i < PartCount(); ++i)
    if (TzvSqlSimpleExpression* p = Part(i)) p->Traverse(aCallback, aUserData, aIncludeNested);
}

// Compares exact class names, so even a derived class is refused. Passing this check is what
// allows an Assign to use static_cast on its source afterwards.
void TzvSqlSimpleFunc::CheckAssignSource(const TzvSqlNode& aSource) const {
  if (std::u16string_view(aSource.ClassName()) != ClassName()) RaiseNotCompatible(aSource);
}

// Trims because node texts may carry outer blanks, as CASE's does; a nil part prints as NULL.
TzvString TzvSqlSimpleFunc::PartText(const TzvSqlNode* aPart) {
  return aPart != nullptr ? zvSqlTrimmedText(aPart->ToString()) : TzvString(u"NULL");
}

// ---------------------------------------------------------------------------------------------------------------
// WHEN clauses and their lists

void TzvSqlSimpleWhenClause::CheckIfStatic(TzvSqlContext* aContext) {
  // A nil THEN is the constant NULL and counts as fully static.
  TzvSqlSimpleExpression* parts[] = {FWhenExp, FThenExp};
  zvSqlCompositeStatic(senHasStaticValue, 2, [&](size_t i) {
    return parts[i] != nullptr ? parts[i]->HasStaticValue(aContext) : TzvSqlHasStaticValue::hsvYes;
  });
}

bool TzvSqlSimpleWhenClause::Equals(const TzvSqlNode* aNode) const {
  const auto* other = dynamic_cast<const TzvSqlSimpleWhenClause*>(aNode);
  return other != nullptr && NodesIdentical(FWhenExp, other->FWhenExp) && NodesIdentical(FThenExp, other->FThenExp);
}

// The type check comes before the children are freed, so an incompatible source leaves this clause
// as it was. The copies are cloned with this clause as their parent.
void TzvSqlSimpleWhenClause::Assign(const TzvSqlNode& aSource) {
  const auto* source = dynamic_cast<const TzvSqlSimpleWhenClause*>(&aSource);
  if (source == nullptr) RaiseNotCompatible(aSource);
  FreeChild(FWhenExp);
  FreeChild(FThenExp);
  if (source->FWhenExp != nullptr) FWhenExp = static_cast<TzvSqlSimpleExpression*>(source->FWhenExp->Clone(this));
  if (source->FThenExp != nullptr) FThenExp = static_cast<TzvSqlSimpleExpression*>(source->FThenExp->Clone(this));
}

// The leading blank separates this clause from the text before it, since the list joins its
// clauses without a separator. A nil THEN is printed as NULL.
TzvString TzvSqlSimpleWhenClause::ToString() const {
  return u" WHEN " + (FWhenExp != nullptr ? FWhenExp->ToString() : TzvString()) + u" THEN " +
         (FThenExp != nullptr ? FThenExp->ToString() : TzvString(u" NULL"));
}

void TzvSqlSimpleWhenClause::Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
  aCallback(this, aUserData);
  if (FWhenExp != nullptr) FWhenExp->Traverse(aCallback, aUserData, aIncludeNested);
  if (FThenExp != nullptr) FThenExp->Traverse(aCallback, aUserData, aIncludeNested);
}

// WHEN must be set, while THEN is written as optional because nil means NULL. LoadFromStream reads
// the two in the same order and with the same optionality, so both methods have to change
// together.
void TzvSqlSimpleWhenClause::SaveToStream(TzvSqlPSMWriter& aStream) const {
  aStream.WriteNode(*FWhenExp);
  aStream.WriteNodeOpt(FThenExp);
}

void TzvSqlSimpleWhenClause::LoadFromStream(TzvSqlPSMReader& aStream) {
  FreeChild(FWhenExp);
  FreeChild(FThenExp);
  FWhenExp = aStream.ReadNodeAs<TzvSqlSimpleExpression>(this);
  FThenExp = aStream.ReadNodeOptAs<TzvSqlSimpleExpression>(this);
}

void TzvSqlWhenClause::CheckIfStatic(TzvSqlContext* aContext) {
  // The level first found is kept: only an unchecked clause computes it.
  if (senHasStaticValue != TzvSqlHasStaticValue::hsvUnchecked) return;
  TzvSqlExprNode* parts[] = {FWhenExp, FThenExp};
  // The combined level is built in a local variable, so the field still reads hsvUnchecked until
  // both parts have answered.
  TzvSqlHasStaticValue level = TzvSqlHasStaticValue::hsvUnchecked;
  zvSqlCompositeStatic(level, 2, [&](size_t i) {
    return parts[i] != nullptr ? parts[i]->HasStaticValue(aContext) : TzvSqlHasStaticValue::hsvYes;
  });
  senHasStaticValue = level;
}

// The searched form differs from the simple clause in its WHEN, which is a condition and not a
// value to compare with an operand.
bool TzvSqlWhenClause::Equals(const TzvSqlNode* aNode) const {
  const auto* other = dynamic_cast<const TzvSqlWhenClause*>(aNode);
  return other != nullptr && NodesIdentical(FWhenExp, other->FWhenExp) && NodesIdentical(FThenExp, other->FThenExp);
}

void TzvSqlWhenClause::Assign(const TzvSqlNode& aSource) {
  const auto* source = dynamic_cast<const TzvSqlWhenClause*>(&aSource);
  if (source == nullptr) RaiseNotCompatible(aSource);
  FreeChild(FWhenExp);
  FreeChild(FThenExp);
  if (source->FWhenExp != nullptr) FWhenExp = static_cast<TzvSqlCondExp*>(source->FWhenExp->Clone(this));
  if (source->FThenExp != nullptr) FThenExp = static_cast<TzvSqlSimpleExpression*>(source->FThenExp->Clone(this));
}

TzvString TzvSqlWhenClause::ToString() const {
  return u" WHEN " + (FWhenExp != nullptr ? FWhenExp->ToString() : TzvString()) + u" THEN " +
         (FThenExp != nullptr ? FThenExp->ToString() : TzvString(u" NULL"));
}

void TzvSqlWhenClause::Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
  aCallback(this, aUserData);
  if (FWhenExp != nullptr) FWhenExp->Traverse(aCallback, aUserData, aIncludeNested);
  if (FThenExp != nullptr) FThenExp->Traverse(aCallback, aUserData, aIncludeNested);
}

// Same layout as the simple clause: a required WHEN, then an optional THEN.
void TzvSqlWhenClause::SaveToStream(TzvSqlPSMWriter& aStream) const {
  aStream.WriteNode(*FWhenExp);
  aStream.WriteNodeOpt(FThenExp);
}

void TzvSqlWhenClause::LoadFromStream(TzvSqlPSMReader& aStream) {
  FreeChild(FWhenExp);
  FreeChild(FThenExp);
  FWhenExp = aStream.ReadNodeAs<TzvSqlCondExp>(this);
  FThenExp = aStream.ReadNodeOptAs<TzvSqlSimpleExpression>(this);
}

namespace {

// n blanks, then the clauses' texts with no separator.
TzvString zvCaseListText(const TzvSqlNodeList& aList) {
  // With two clauses the text starts with three blanks before the first WHEN: two from here and
  // one from the clause itself.
  TzvString text(static_cast<size_t>(aList.Count()), u' ');
  for (int32_t i = 0; i < aList.Count(); ++i)
    text += aList.GetItem(i)->ToString();
  return text;
}

// T is the clause class of the list. The cast is unchecked, so each item has to be a T; for lists
// read from a stream zvCaseListCheck makes sure of that.
template <class T> void zvCaseListLevel(TzvSqlHasStaticValue& aLevel, const TzvSqlNodeList& aList, TzvSqlContext* aContext) {
  zvSqlCompositeStatic(aLevel, static_cast<size_t>(aList.Count()), [&](size_t i) {
    return static_cast<T*>(aList.GetItem(static_cast<int32_t>(i)))->HasStaticValue(aContext);
  });
}

// Runs after the inherited load has filled the list. It refuses a list without clauses and any
// item that is not a T, since later code casts the items without a test.
template <class T> void zvCaseListCheck(const TzvSqlNodeList& aList) {
  if (aList.Count() == 0) TzvSqlPSMReader::RaiseInvalid(u"empty WHEN clause list");
  for (int32_t i = 0; i < aList.Count(); ++i)
    if (dynamic_cast<T*>(aList.GetItem(i)) == nullptr) TzvSqlPSMReader::RaiseInvalid(u"WHEN clause list item");
}

} // namespace

void TzvSqlSimpleWhenClauseList::CheckIfStatic(TzvSqlContext* aContext) {
  zvCaseListLevel<TzvSqlSimpleWhenClause>(senlHasStaticValue, *this, aContext);
}

TzvString TzvSqlSimpleWhenClauseList::ToString() const {
  return zvCaseListText(*this);
}

void TzvSqlSimpleWhenClauseList::LoadFromStream(TzvSqlPSMReader& aStream) {
  TzvSqlExprNodeList::LoadFromStream(aStream);
  zvCaseListCheck<TzvSqlSimpleWhenClause>(*this);
}

void TzvSqlWhenClauseList::CheckIfStatic(TzvSqlContext* aContext) {
  zvCaseListLevel<TzvSqlWhenClause>(senlHasStaticValue, *this, aContext);
}

TzvString TzvSqlWhenClauseList::ToString() const {
  return zvCaseListText(*this);
}

void TzvSqlWhenClauseList::LoadFromStream(TzvSqlPSMReader& aStream) {
  TzvSqlExprNodeList::LoadFromStream(aStream);
  zvCaseListCheck<TzvSqlWhenClause>(*this);
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlsfCase

void TzvSqlsfCase::Clear() {
  // Used before a copy and before a load. The known type is dropped along with the children
  // because it was derived from them.
  FreeChild(FCaseOperand);
  FreeChild(FSimpleWhenClauseList);
  FreeChild(FWhenClauseList);
  FreeChild(FElseExp);
  TypeKnown = false;
}

// Counts whichever list is present, the simple one first, and gives 0 if there is none.
int32_t TzvSqlsfCase::ClauseCount() const {
  if (FSimpleWhenClauseList != nullptr) return FSimpleWhenClauseList->Count();
  return FWhenClauseList != nullptr ? FWhenClauseList->Count() : 0;
}

// Nil means THEN NULL. The index has to be below ClauseCount(), which also guarantees that one of
// the two lists exists.
TzvSqlSimpleExpression* TzvSqlsfCase::ThenExp(int32_t aIndex) const {
  if (FSimpleWhenClauseList != nullptr) return FSimpleWhenClauseList->Clause(aIndex)->FThenExp;
  return FWhenClauseList->Clause(aIndex)->FThenExp;
}

// Visits the result expressions only, THENs in clause order and ELSE last, and skips the NULL
// ones. CASE WHEN a THEN 1 WHEN b THEN NULL ELSE 2.5 END calls aFn for 1 and then for 2.5, so NULL
// branches have no say in type, size, decimals or locale.
template <class F> void TzvSqlsfCase::ForEachBranch(F&& aFn) const {
  const int32_t n = ClauseCount();
  for (int32_t i = 0; i < n; ++i)
    if (TzvSqlSimpleExpression* then = ThenExp(i)) aFn(then);
  if (FElseExp != nullptr) aFn(FElseExp);
}

// Asks the operand, each WHEN with its THEN, and finally ELSE, and stops at the first true. Value
// expressions go to aExpr and searched conditions to aCond. WHEN parts are passed without a nil
// test and therefore have to be set.
template <class FE, class FC> bool TzvSqlsfCase::AnyPart(FE&& aExpr, FC&& aCond) const {
  if (FCaseOperand != nullptr && aExpr(FCaseOperand)) return true;
  if (FSimpleWhenClauseList != nullptr)
    for (int32_t i = 0; i < FSimpleWhenClauseList->Count(); ++i) {
      const TzvSqlSimpleWhenClause* c = FSimpleWhenClauseList->Clause(i);
      if (aExpr(c->FWhenExp) || (c->FThenExp != nullptr && aExpr(c->FThenExp))) return true;
    }
  if (FWhenClauseList != nullptr)
    for (int32_t i = 0; i < FWhenClauseList->Count(); ++i) {
      const TzvSqlWhenClause* c = FWhenClauseList->Clause(i);
      if (aCond(c->FWhenExp) || (c->FThenExp != nullptr && aExpr(c->FThenExp))) return true;
    }
  return FElseExp != nullptr && aExpr(FElseExp);
}

bool TzvSqlsfCase::RefersTo(const TzvString& aTableName) {
  return AnyPart([&](TzvSqlSimpleExpression* e) { return e->RefersTo(aTableName); },
                 [&](TzvSqlCondExp* c) { return c->RefersTo(aTableName); });
}

bool TzvSqlsfCase::RefersTo2(const TzvString& aTableName, const TzvString& aColumnName) {
  return AnyPart([&](TzvSqlSimpleExpression* e) { return e->RefersTo2(aTableName, aColumnName); },
                 [&](TzvSqlCondExp* c) { return c->RefersTo(aTableName, aColumnName); });
}

bool TzvSqlsfCase::RefersToContextVars(TzvSqlContext* aContext) {
  return AnyPart([&](TzvSqlSimpleExpression* e) { return e->RefersToContextVars(aContext); },
                 [&](TzvSqlCondExp* c) { return c->RefersToContextVars(aContext); });
}

bool TzvSqlsfCase::DependsOn(TzvSqlContext* aContext, TzvSqlTableProxy* aTable) {
  return AnyPart([&](TzvSqlSimpleExpression* e) { return e->DependsOn(aContext, aTable); },
                 [&](TzvSqlCondExp* c) { return c->DependsOn(aContext, aTable); });
}

// The early stop of AnyPart means one change per call; the parts after it wait for the next call.
bool TzvSqlsfCase::Simplify(TzvSqlContext* aContext) {
  return AnyPart([&](TzvSqlSimpleExpression* e) { return e->Simplify(aContext); },
                 [&](TzvSqlCondExp* c) { return c->Simplify(aContext); });
}

bool TzvSqlsfCase::IsDeterministic(TzvSqlContext* aContext, bool aWithinRow) {
  // Looks for one part that is not deterministic and negates the finding, so operand, conditions
  // and branches must all be deterministic.
  return !AnyPart([&](TzvSqlSimpleExpression* e) { return !e->IsDeterministic(aContext, aWithinRow); },
                  [&](TzvSqlCondExp* c) { return !c->IsDeterministic(aContext, aWithinRow); });
}

// Only the branches decide; the operand and the WHEN parts are not asked. One branch that is no
// aggregate makes the whole CASE none, even beside a SUM branch.
bool TzvSqlsfCase::IsAggregate(bool aStrict) {
  bool all = true, any = false;
  ForEachBranch([&](TzvSqlSimpleExpression* e) {
    all = all && e->IsAggregate(aStrict);
    any = true;
  });
  // Only NULL branches: a constant, which counts as a literal does (never in the strict sense), so that
  // SUM(CASE WHEN c THEN NULL END) is no nested aggregate.
  return any ? all : !aStrict;
}

// Operand, conditions and branches are all unbound before the type is forgotten, so the next
// GetType starts from new bindings throughout.
void TzvSqlsfCase::Unbind() {
  if (FCaseOperand != nullptr) FCaseOperand->Unbind();
  for (int32_t i = 0; FSimpleWhenClauseList != nullptr && i < FSimpleWhenClauseList->Count(); ++i) {
    TzvSqlSimpleWhenClause* c = FSimpleWhenClauseList->Clause(i);
    if (c->FThenExp != nullptr) c->FThenExp->Unbind();
    c->FWhenExp->Unbind();
  }
  for (int32_t i = 0; FWhenClauseList != nullptr && i < FWhenClauseList->Count(); ++i) {
    TzvSqlWhenClause* c = FWhenClauseList->Clause(i);
    if (c->FThenExp != nullptr) c->FThenExp->Unbind();
    c->FWhenExp->Unbind();
  }
  if (FElseExp != nullptr) FElseExp->Unbind();
  TypeKnown = false;
}

void TzvSqlsfCase::CheckIfStatic(TzvSqlContext* aContext) {
  // Expressions and clause lists have different base classes, so they sit in two parallel arrays:
  // for each index at most one of the two holds a pointer. An index with neither, such as a
  // missing ELSE, counts as static.
  TzvSqlExprNode* nodes[] = {FCaseOperand, nullptr, nullptr, FElseExp};
  TzvSqlExprNodeList* lists[] = {nullptr, FWhenClauseList, FSimpleWhenClauseList, nullptr};
  zvSqlCompositeStatic(senHasStaticValue, 4, [&](size_t i) {
    if (nodes[i] != nullptr) return nodes[i]->HasStaticValue(aContext);
    if (lists[i] != nullptr) return lists[i]->HasStaticValue(aContext);
    return TzvSqlHasStaticValue::hsvYes;
  });
}

void TzvSqlsfCase::CheckType(TzvSqlContext* aContext) {
  TzvSqlExprDepthGuard depth;
  bool first = true;
  // This start value is the answer only if all branches are NULL; then CASE is typed as boolean.
  // Otherwise the first branch replaces it without a compatibility test, which is what the flag is
  // for.
  TzvFieldType type = TzvFieldType::zvtBoolean;
  ForEachBranch([&](TzvSqlSimpleExpression* e) {
    const TzvFieldType t = e->GetType(aContext);
    if (first) {
      type = t;
      first = false;
      return;
    }
    // The maps are not symmetric: the type so far comes first, in branch order.
    if (!zvSqlFieldTypesCompatible(type, t))
      throw EzvInternalSQLException(u"Error: Type mismatch between cases in CASE statement");
    // The type is folded from left to right: for branches A, B and C it is common(common(A, B),
    // C). C is thus tested against the common type of A and B, not against each of them.
    type = zvSqlFieldTypesCommonType(type, t);
  });
  // The WHEN parts run their own type checks now; their answers are not used.
  for (int32_t i = 0; FSimpleWhenClauseList != nullptr && i < FSimpleWhenClauseList->Count(); ++i)
    FSimpleWhenClauseList->Clause(i)->FWhenExp->GetType(aContext);
  for (int32_t i = 0; FWhenClauseList != nullptr && i < FWhenClauseList->Count(); ++i)
    FWhenClauseList->Clause(i)->FWhenExp->GetType(aContext);
  // Stored only after every check has passed. If one raises, TypeKnown stays false and the next
  // GetType runs the checks again.
  FType = type;
  TypeKnown = true;
}

TzvFieldType TzvSqlsfCase::GetType(TzvSqlContext* aContext) {
  if (!TypeKnown) CheckType(aContext);
  return FType;
}

// The widest branch decides: sizes 10 and 25 give 25. With only NULL branches the size is 0.
int32_t TzvSqlsfCase::GetSize(TzvSqlContext* aContext) {
  if (!TypeKnown) CheckType(aContext);
  int32_t size = 0;
  ForEachBranch([&](TzvSqlSimpleExpression* e) { size = std::max(size, e->GetSize(aContext)); });
  return size;
}

// Only packed decimal branches count: two of them with 2 and 4 decimals beside an integer give 4,
// and without any the result is 0.
int32_t TzvSqlsfCase::GetDecimals(TzvSqlContext* aContext) {
  if (!TypeKnown) CheckType(aContext);
  int32_t decimals = 0;
  ForEachBranch([&](TzvSqlSimpleExpression* e) {
    const TzvFieldType t = e->GetType(aContext);
    if (t == TzvFieldType::zvtBCD || t == TzvFieldType::zvtFmtBCD) decimals = std::max(decimals, e->GetDecimals(aContext));
  });
  return decimals;
}

// Folds the branches' locales starting from nil, each step merging the locale so far with the next
// branch's. A pair that cannot be merged raises, with the whole CASE text in the message.
TzvLocaleDescriptor* TzvSqlsfCase::GetLocaleDesc(TzvSqlContext* aContext) {
  TzvLocaleDescriptor* result = nullptr;
  ForEachBranch([&](TzvSqlSimpleExpression* e) {
    TzvLocaleDescriptor* merged = nullptr;
    if (!CoerceLocaleDescs(result, e->GetLocaleDesc(aContext), merged))
      throw EzvInternalSQLException(zvFormat(u"Incompatible locales in expression:%s", {ToString()}));
    result = merged;
  });
  return result;
}

// Starts from ELSE and replaces it with the THEN of the first clause that fits. For CASE 2 WHEN 1
// THEN 'a' WHEN 2 THEN 'b' ELSE 'c' END the result is first 'c'; 2 against 1 fails, 2 against 2
// fits, and 'b' is evaluated. Branches not chosen and WHEN parts after the match are not
// evaluated.
void TzvSqlsfCase::GetValue(TzvSqlContext* aContext, TzvVariant& aValue) {
  // On a hit aValue already holds the result.
  if (IsValueCached(aContext, aValue)) return;
  TzvSqlSimpleExpression* result = FElseExp;
  if (FWhenClauseList != nullptr) {
    const int32_t n = FWhenClauseList->Count();
    for (int32_t i = 0; i < n; ++i) {
      TzvSqlWhenClause* c = FWhenClauseList->Clause(i);
      // Only a definite true selects the clause; a condition that is false or unknown moves on to
      // the next one.
      if (c->FWhenExp->AsBoolean(aContext) == TzvSqlTriStateBool::tsbTrue) {
        // May be nil. A matching THEN NULL therefore yields Null and does not fall back to ELSE.
        result = c->FThenExp;
        break;
      }
    }
  } else if (FSimpleWhenClauseList != nullptr) {
    TzvVariant operand, when;
    // The operand is evaluated once, before the loop, and the same value is compared with each
    // WHEN.
    FCaseOperand->GetValue(aContext, operand);
    const int32_t n = FSimpleWhenClauseList->Count();
    for (int32_t i = 0; i < n; ++i) {
      TzvSqlSimpleWhenClause* c = FSimpleWhenClauseList->Clause(i);
      c->FWhenExp->GetValue(aContext, when);
      if (zvSqlPlainEqual(operand, when)) {
        result = c->FThenExp;
        break;
      }
    }
  }
  if (result != nullptr)
    result->GetValue(aContext, aValue);
  else
    aValue = TzvVariant::Null();
  // NULL results are handed to the cache as well.
  SetCachedValue(aContext, aValue);
}

// Tests the common type of the branches against the class of the expected type. Text and blobs
// form one class, dates and times another, integers with floating types and currency a third, so a
// double CASE is accepted where an integer is expected. A type outside these classes has to match
// exactly.
void TzvSqlsfCase::MatchType(TzvSqlContext* aContext, TzvFieldType aExpectedType) {
  const TzvFieldType t = GetType(aContext);
  bool accepted;
  if (zvSqlIsCharOrBlobTarget(aExpectedType))
    accepted = zvSqlIsCharOrBlobTarget(t);
  else if (zvSqlIsDateTarget(aExpectedType))
    accepted = zvSqlIsDateTarget(t);
  else if (zvSqlIsIntegerTarget(aExpectedType) || aExpectedType == TzvFieldType::zvtSingle ||
           aExpectedType == TzvFieldType::zvtDouble || aExpectedType == TzvFieldType::zvtExtended ||
           aExpectedType == TzvFieldType::zvtCurrency)
    accepted = zvSqlIsIntegerTarget(t) || t == TzvFieldType::zvtSingle || t == TzvFieldType::zvtDouble ||
               t == TzvFieldType::zvtExtended || t == TzvFieldType::zvtCurrency;
  else
    accepted = t == aExpectedType;
  if (!accepted) RaiseTypeMismatch(u"");
}

void TzvSqlsfCase::Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
  aCallback(this, aUserData);
  if (FCaseOperand != nullptr) FCaseOperand->Traverse(aCallback, aUserData, aIncludeNested);
  if (FWhenClauseList != nullptr) FWhenClauseList->Traverse(aCallback, aUserData, aIncludeNested);
  if (FSimpleWhenClauseList != nullptr) FSimpleWhenClauseList->Traverse(aCallback, aUserData, aIncludeNested);
  if (FElseExp != nullptr) FElseExp->Traverse(aCallback, aUserData, aIncludeNested);
}

// Compares the structure only; whether the type is already known plays no part.
bool TzvSqlsfCase::Equals(const TzvSqlNode* aNode) const {
  const auto* other = dynamic_cast<const TzvSqlsfCase*>(aNode);
  return other != nullptr && NodesIdentical(FWhenClauseList, other->FWhenClauseList) &&
         NodesIdentical(FCaseOperand, other->FCaseOperand) &&
         NodesIdentical(FSimpleWhenClauseList, other->FSimpleWhenClauseList) &&
         NodesIdentical(FElseExp, other->FElseExp);
}

void TzvSqlsfCase::Assign(const TzvSqlNode& aSource) {
  // Has to come before the cast below and before Clear, so that a source of another class is
  // refused while this node is still intact.
  CheckAssignSource(aSource);
  const auto& source = static_cast<const TzvSqlsfCase&>(aSource);
  // Also leaves TypeKnown false, so the copy determines its type in its own binding instead of
  // taking over the source's.
  Clear();
  FCaseOperand = CloneExpr(source.FCaseOperand);
  if (source.FSimpleWhenClauseList != nullptr)
    FSimpleWhenClauseList = static_cast<TzvSqlSimpleWhenClauseList*>(source.FSimpleWhenClauseList->Clone(this));
  if (source.FWhenClauseList != nullptr)
    FWhenClauseList = static_cast<TzvSqlWhenClauseList*>(source.FWhenClauseList->Clone(this));
  FElseExp = CloneExpr(source.FElseExp);
}

TzvString TzvSqlsfCase::ToString() const {
  TzvString text = u" CASE ";
  if (FSimpleWhenClauseList != nullptr)
    text += (FCaseOperand != nullptr ? FCaseOperand->ToString() : TzvString()) + FSimpleWhenClauseList->ToString();
  else if (FWhenClauseList != nullptr)
    text += FWhenClauseList->ToString();
  // ELSE is printed even if there is none. ELSE NULL means the same, because GetValue gives Null
  // when no clause fits and ELSE is nil.
  text += u" ELSE " + (FElseExp != nullptr ? FElseExp->ToString() : TzvString(u"NULL"));
  return text + u" END";
}

// The order operand, searched list, simple list, ELSE is the stream format, and LoadFromStream has
// to read it in the same order. Each of the four may be absent.
void TzvSqlsfCase::SaveToStream(TzvSqlPSMWriter& aStream) const {
  aStream.WriteNodeOpt(FCaseOperand);
  aStream.WriteNodeOpt(FWhenClauseList);
  aStream.WriteNodeOpt(FSimpleWhenClauseList);
  aStream.WriteNodeOpt(FElseExp);
}

void TzvSqlsfCase::LoadFromStream(TzvSqlPSMReader& aStream) {
  Clear();
  FCaseOperand = aStream.ReadNodeOptAs<TzvSqlSimpleExpression>(this);
  FWhenClauseList = aStream.ReadNodeOptAs<TzvSqlWhenClauseList>(this);
  FSimpleWhenClauseList = aStream.ReadNodeOptAs<TzvSqlSimpleWhenClauseList>(this);
  FElseExp = aStream.ReadNodeOptAs<TzvSqlSimpleExpression>(this);
  // Exactly one clause list, and the operand exactly with the simple one.
  const bool simple = FSimpleWhenClauseList != nullptr;
  // With both lists or with neither, the first comparison holds and the stream is refused. With
  // one list, the second refuses a simple CASE without an operand and a searched CASE with one.
  // GetValue relies on this, as it uses the operand of a simple CASE without a nil test.
  if (simple == (FWhenClauseList != nullptr) || simple != (FCaseOperand != nullptr))
    TzvSqlPSMReader::RaiseInvalid(u"CASE");
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlFacFunc

void TzvSqlFacFunc::CheckType(TzvSqlContext* aContext) {
  // FType is set before the minus is checked, since that check is given the whole factor.
  // TypeKnown follows last, so a check that raises leaves the type open.
  FType = FScalarFunc->GetType(aContext);
  zvSqlCheckUnaryMinus(*this);
  TypeKnown = true;
}

void TzvSqlFacFunc::CheckIfStatic(TzvSqlContext* aContext) {
  // Starts at hsvNo and takes the function's level only if that is higher, so the factor never
  // ends below hsvNo. The comparison relies on the order of the enum's values.
  senHasStaticValue = TzvSqlHasStaticValue::hsvNo;
  const TzvSqlHasStaticValue level = FScalarFunc->HasStaticValue(aContext);
  if (level > TzvSqlHasStaticValue::hsvNo) senHasStaticValue = level;
}

void TzvSqlFacFunc::GetValue(TzvSqlContext* aContext, TzvVariant& aValue) {
  // The minus is applied to the finished value, after a CASE has handed its result to its own
  // cache without the sign. Null and empty values pass through unchanged. A negation that fails is
  // reported as an overflow with the factor's text; the lowest integer of a width, for one, has no
  // positive counterpart in it.
  FScalarFunc->GetValue(aContext, aValue);
  if (FUnaryMinus && !aValue.IsNull() && !aValue.IsEmpty() && zvSqlNegate(aValue) != TzvSqlArithStatus::asOk)
    throw EzvInternalSQLException(u"Integer overflow [" + zvSqlTrimmedText(ToString()) + u"]");
}

// Size, decimals and locale are the function's own; the factor's minus is not taken into account.
int32_t TzvSqlFacFunc::GetSize(TzvSqlContext* aContext) {
  return FScalarFunc->GetSize(aContext);
}

int32_t TzvSqlFacFunc::GetDecimals(TzvSqlContext* aContext) {
  return FScalarFunc->GetDecimals(aContext);
}

TzvLocaleDescriptor* TzvSqlFacFunc::GetLocaleDesc(TzvSqlContext* aContext) {
  return FScalarFunc->GetLocaleDesc(aContext);
}

void TzvSqlFacFunc::MatchType(TzvSqlContext* aContext, TzvFieldType aExpectedType) {
  FScalarFunc->MatchType(aContext, aExpectedType);
}

bool TzvSqlFacFunc::Simplify(TzvSqlContext* aContext) {
  return FScalarFunc->Simplify(aContext);
}

TzvString TzvSqlFacFunc::GetTitle(bool aQualified) {
  return FScalarFunc->GetTitle(aQualified);
}

bool TzvSqlFacFunc::IsAggregate(bool aStrict) {
  return FScalarFunc->IsAggregate(aStrict);
}

bool TzvSqlFacFunc::IsIndependent() {
  return FScalarFunc->IsIndependent();
}

bool TzvSqlFacFunc::IsDeterministic(TzvSqlContext* aContext, bool aWithinRow) {
  return FScalarFunc->IsDeterministic(aContext, aWithinRow);
}

bool TzvSqlFacFunc::DependsOn(TzvSqlContext* aContext, TzvSqlTableProxy* aTable) {
  return FScalarFunc->DependsOn(aContext, aTable);
}

bool TzvSqlFacFunc::RefersTo(const TzvString& aTableName) {
  return FScalarFunc->RefersTo(aTableName);
}

bool TzvSqlFacFunc::RefersTo(const TzvString& aTableName, const TzvString& aColumnName) {
  // The two-name form of the factor corresponds to RefersTo2 of the function.
  return FScalarFunc->RefersTo2(aTableName, aColumnName);
}

bool TzvSqlFacFunc::RefersToContextVars(TzvSqlContext* aContext) {
  return FScalarFunc->RefersToContextVars(aContext);
}

bool TzvSqlFacFunc::IsFieldFrom(TzvSqlContext* aContext, TzvSqlTableProxy* aTable, TzvSqlFieldProxy*& aField,
                                bool aSameCase, bool aUpperLowerAccepted, bool aRaiseExceptions) {
  // The function is asked so that it can do its own work with the arguments, but its answer is
  // dropped: a function's result is not a plain field. aField is reset afterwards because the call
  // may have set it.
  FScalarFunc->IsFieldFrom(aContext, aTable, aField, aSameCase, aUpperLowerAccepted, aRaiseExceptions);
  aField = nullptr;
  return false;
}

// Unbinds the function first, then the state the factor inherits.
void TzvSqlFacFunc::Unbind() {
  FScalarFunc->Unbind();
  TzvSqlFac::Unbind();
}

void TzvSqlFacFunc::Assign(const TzvSqlNode& aSource) {
  const auto* source = dynamic_cast<const TzvSqlFacFunc*>(&aSource);
  // Raised before Clear, so an incompatible source leaves the present function in place.
  if (source == nullptr) RaiseNotCompatible(aSource);
  Clear();
  TzvSqlFac::Assign(aSource);
  if (source->FScalarFunc != nullptr) FScalarFunc = static_cast<TzvSqlSimpleFunc*>(source->FScalarFunc->Clone(this));
}

bool TzvSqlFacFunc::Equals(const TzvSqlNode* aNode) const {
  const auto* other = dynamic_cast<const TzvSqlFacFunc*>(aNode);
  // The joining operator and the sign belong to the factor, so f(x) multiplied and f(x) divided
  // are different factors, as are f(x) and -f(x).
  return other != nullptr && other->FMulOp == FMulOp && other->FUnaryMinus == FUnaryMinus &&
         NodesIdentical(FScalarFunc, other->FScalarFunc);
}

TzvString TzvSqlFacFunc::ToString() const {
  // Without a minus the function's text is returned with its outer blanks. With one it is trimmed,
  // so the blank that CASE puts in front does not come between the inherited prefix and the text.
  const TzvString inner = FScalarFunc != nullptr ? FScalarFunc->ToString() : TzvString();
  if (!FUnaryMinus) return inner;
  return TzvSqlFac::ToString() + zvSqlTrimmedText(inner);
}

void TzvSqlFacFunc::Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
  aCallback(this, aUserData);
  if (FScalarFunc != nullptr) FScalarFunc->Traverse(aCallback, aUserData, aIncludeNested);
}

// The inherited part comes first and the function second, in the order LoadFromStream reads them.
// The function is not optional here and has to be set.
void TzvSqlFacFunc::SaveToStream(TzvSqlPSMWriter& aStream) const {
  TzvSqlFac::SaveToStream(aStream);
  aStream.WriteNode(*FScalarFunc);
}

void TzvSqlFacFunc::LoadFromStream(TzvSqlPSMReader& aStream) {
  TzvSqlFac::LoadFromStream(aStream);
  Clear();
  // Read as a required node of the base class, so any scalar function, CASE included, can take
  // this place.
  FScalarFunc = aStream.ReadNodeAs<TzvSqlSimpleFunc>(this);
}
