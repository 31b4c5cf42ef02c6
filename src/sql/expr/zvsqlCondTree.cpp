/*
 * Evaluates, types, rewrites and streams SQL conditions held as a tree: TzvSqlCondExp is an OR of
 * TzvSqlCondTerm, a term is an AND of TzvSqlCondFactor, and a factor is a TzvSqlCP predicate with
 * an optional NOT. TzvSqlFacCond closes the circle by letting a parenthesised condition stand as a
 * factor of an expression. Questions enter at the top and are passed down; a lone child usually
 * answers for its parent, while several children make a Boolean. Parents own their children, so a
 * rewrite clones what it keeps before it frees the old node. Simplify returns true after a change
 * and must be called again to go further.
 */
#include "zvsqlCondTree.h"

#include <algorithm>
#include <climits>
#include <typeinfo>

#include "dictionary/zvsdDatabase.h"
#include "zvllException.h"
#include "zvsqlCPComp.h"
#include "zvsqlCPPredicates.h"
#include "zvsqlContext.h"
#include "zvsqlDatabaseProxy.h"
#include "zvsqlSimpleExpr.h"
#include "zvsqlStream.h"
#include "zvsqlValueArith.h"

// ---------------------------------------------------------------------------------------------------------------
// Relation-operator tables, indexed by the operator's ordinal.

namespace {

// Entry i is the negation of the operator with ordinal i, so the order must follow TzvSqlRelOp.
// The table is its own inverse: <= (ordinal 2) gives >, and > (ordinal 4) gives <= again. roNone
// stays roNone, which callers read as "cannot be negated".
constexpr TzvSqlRelOp kNotRelOp[] = {
    TzvSqlRelOp::roNone,       TzvSqlRelOp::roNE,        TzvSqlRelOp::roG,     TzvSqlRelOp::roGE,
    TzvSqlRelOp::roLE,         TzvSqlRelOp::roL,         TzvSqlRelOp::roEQ,    TzvSqlRelOp::roDoesNotBeginWith,
    TzvSqlRelOp::roBeginsWith, TzvSqlRelOp::roNotInList, TzvSqlRelOp::roInList};
// The operator that holds after the two operands change sides: 5 < x becomes x > 5, while = and <>
// stay as they are. The begins-with and list operators have no mirrored form and give roNone.
constexpr TzvSqlRelOp kMirrorRelOp[] = {TzvSqlRelOp::roNone, TzvSqlRelOp::roEQ,   TzvSqlRelOp::roGE,
                                        TzvSqlRelOp::roG,    TzvSqlRelOp::roL,    TzvSqlRelOp::roLE,
                                        TzvSqlRelOp::roNE,   TzvSqlRelOp::roNone, TzvSqlRelOp::roNone,
                                        TzvSqlRelOp::roNone, TzvSqlRelOp::roNone};
// Must keep as many entries as kNotRelOp, because zvRelOpIndex checks the index against that table
// alone.
constexpr const char16_t* kRelOpText[] = {u"", u"=", u"<=", u"<", u">", u">=", u"<>", u"%", u"%%", u"IN", u"NOTIN"};

// A value outside the enumeration is mapped to 0, so the three lookups treat it like roNone
// instead of reading past the end of a table.
size_t zvRelOpIndex(TzvSqlRelOp aOp) noexcept {
  const size_t i = static_cast<size_t>(aOp);
  return i < std::size(kNotRelOp) ? i : 0;
}

} // namespace

TzvSqlRelOp zvSqlNotRelOp(TzvSqlRelOp aOp) noexcept {
  return kNotRelOp[zvRelOpIndex(aOp)];
}

// For turning a comparison round so that the column stands on the left. This is not a negation: <
// gives > here, but >= in zvSqlNotRelOp.
TzvSqlRelOp zvSqlMirrorRelOp(TzvSqlRelOp aOp) noexcept {
  return kMirrorRelOp[zvRelOpIndex(aOp)];
}

const char16_t* zvSqlRelOpText(TzvSqlRelOp aOp) noexcept {
  return kRelOpText[zvRelOpIndex(aOp)];
}

// ---------------------------------------------------------------------------------------------------------------
// The subquery seam and the shared errors.

TzvSqlSubqueryOps& zvSqlSubqueryOps() {
  // A function-local static is built on the first call, so the table is ready whatever the order
  // in which other units are initialised. Callers get the one shared object by reference, and a
  // change made through it is seen by later callers.
  static TzvSqlSubqueryOps ops;
  return ops;
}

void zvSqlRaiseNoSubqueries() {
  throw EzvInternalSQLException(u"Subqueries are not available in this context");
}

void zvSqlRaiseContainsNegated() {
  throw EzvInternalSQLException(u"Negating the result of a CONTAINS phrases is currently not supported");
}

void zvSqlRaiseContainsMultiple() {
  throw EzvInternalSQLException(u"Multiple CONTAINS phrases in a single table expression are currently not supported");
}

namespace {

// Takes the pointer by reference and clears it, so a second call on the same field does nothing
// and the field never keeps the address of a freed node.
template <class T> void zvCondFree(T*& aNode) {
  if (aNode != nullptr) aNode->Free();
  aNode = nullptr;
}

// The session option of the node's statement database is exactly "1"; without a database it is not set.
bool zvCondOptionSet(const TzvSqlNode* aNode, const char16_t* aName) {
  // Each link from the node to its session is tested before the next is followed, so a node
  // without an owner or a server database reads the option as off.
  if (aNode == nullptr || aNode->Owner() == nullptr || aNode->Owner()->Database() == nullptr) return false;
  TzvSqlAbstractDatabase* database = aNode->Owner()->Database()->ServerDatabase();
  if (database == nullptr || database->Session() == nullptr) return false;
  TzvString value;
  database->Session()->esoOptionGetEffective(aName, value);
  return value == u"1";
}

bool zvCondIn(TzvFieldType aType, std::initializer_list<TzvFieldType> aTypes) {
  return std::find(aTypes.begin(), aTypes.end(), aType) != aTypes.end();
}

constexpr std::initializer_list<TzvFieldType> kCondTextTypes = {
    TzvFieldType::zvtChar,        TzvFieldType::zvtWideChar,   TzvFieldType::zvtBlobMemo,
    TzvFieldType::zvtShortString, TzvFieldType::zvtNullString, TzvFieldType::zvtWideString,
    TzvFieldType::zvtBlobWideMemo};

// The range test relies on the ordinals from zvtByte to zvtCurrency holding number types only. A
// type inserted between them would count as a number here, and one added elsewhere has to join the
// list below.
bool zvCondIsNumberType(TzvFieldType aType) {
  const auto t = static_cast<int>(aType);
  return (t >= static_cast<int>(TzvFieldType::zvtByte) && t <= static_cast<int>(TzvFieldType::zvtCurrency)) ||
         zvCondIn(aType,
                  {TzvFieldType::zvtRecRev, TzvFieldType::zvtBCD, TzvFieldType::zvtFmtBCD, TzvFieldType::zvtRefNr});
}

// The truth of a predicate value under the factor's NOT: Null is UNKNOWN either way.
TzvSqlTriStateBool zvCondTruth(const TzvVariant& aValue, bool aNot) {
  // Null must be caught before the conversion, because NOT UNKNOWN is still UNKNOWN and no Boolean
  // could express that.
  if (aValue.IsNull()) return TzvSqlTriStateBool::tsbUnknown;
  bool b = false;
  if (!zvTryVariantToBoolean(aValue, b))
    throw EzvInternalSQLException(u"Could not convert the value '" + aValue.ToString() + u"' into type (Boolean)");
  // The inequality of two bools works as an exclusive or: true under NOT is true != true, hence
  // FALSE, and false under NOT is false != true, hence TRUE.
  return b != aNot ? TzvSqlTriStateBool::tsbTrue : TzvSqlTriStateBool::tsbFalse;
}

// The parenthesised condition a bare-expression predicate stands for, nil when it is none.
TzvSqlCondExp* zvCondWrapped(TzvSqlCP* aPrimary) {
  // The pointer returned is still owned by the TzvSqlFacCond inside aPrimary and dies with it, so
  // callers clone what they need before they replace the predicate. A comparison, an ALL or ANY
  // clause, an expression of more than one factor or a leading minus gives nil, since dropping the
  // parentheses there would lose a part of the meaning.
  if (aPrimary == nullptr || !aPrimary->IsSimpleExpression()) return nullptr;
  auto* simple = dynamic_cast<TzvSqlCPSimple*>(aPrimary);
  if (simple == nullptr || simple->SimpleExp1() == nullptr || simple->AllOrAnyClause() != nullptr) return nullptr;
  auto* facCond = dynamic_cast<TzvSqlFacCond*>(simple->SimpleExp1()->SingleFactor());
  if (facCond == nullptr || facCond->FUnaryMinus) return nullptr;
  return facCond->CondExp();
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlCP

void TzvSqlCP::CheckType(TzvSqlContext*) {
  // Only marks the type as checked; a predicate with operands to verify has to override this.
  TypeChecked = true;
}

bool TzvSqlCP::IsRelationTo(TzvSqlContext*, TzvSqlTableProxy*, TzvSqlFieldProxy*&, TzvSqlRelOp&, TzvSqlNode*&, bool&,
                            bool&, bool) {
  // The base class answers no to this and the following questions about filters, relations and
  // columns. A predicate kind that does not override them is therefore evaluated for its truth,
  // but offers nothing to a search for ranges or joins.
  return false;
}

bool TzvSqlCP::IsRelationOnlyTo(const TzvString&) {
  return false;
}

bool TzvSqlCP::IsSimpleRelationBetween(TzvSqlContext*, TzvSqlTableProxy*, TzvSqlTableProxy*, TzvSqlFieldProxy*&,
                                       TzvSqlFieldProxy*&, bool) {
  return false;
}

bool TzvSqlCP::IsSimpleExpression() {
  return false;
}

void TzvSqlCP::MatchType(TzvSqlContext*, TzvFieldType aExpectedType) {
  // The default value of a predicate is Boolean, so any other expected type is an error.
  if (aExpectedType != TzvFieldType::zvtBoolean) RaiseTypeMismatch(TzvString());
}

bool TzvSqlCP::AlterTableRef(const TzvString&, const TzvString&) {
  return false;
}

TzvLocaleDescriptor* TzvSqlCP::GetLocaleDesc(TzvSqlContext*) {
  return nullptr;
}

bool TzvSqlCP::IsBoolean(TzvSqlContext*) {
  return true;
}

bool TzvSqlCP::IsConstantFilterOn(const TzvString&) {
  return false;
}

bool TzvSqlCP::IsConstantFilterOn(TzvSqlContext*, TzvSqlTableProxy*) {
  return false;
}

bool TzvSqlCP::IsConstantFilterOn(TzvSqlContext*, TzvSqlTableProxy*, TzvString&) {
  return false;
}

bool TzvSqlCP::IsFieldFrom(TzvSqlContext*, TzvSqlTableProxy*, bool, TzvSqlFieldProxy*&) {
  return false;
}

bool TzvSqlCP::IsLocalVariable(TzvSqlContext*, TzvString&) {
  return false;
}

bool TzvSqlCP::IsNonNullFilterOn(const TzvString&) {
  return false;
}

bool TzvSqlCP::RequiresTableScan(TzvSqlContext*) {
  return false;
}

// The right type aB picks the class and the left type aA has to fit into it, so the check is not
// symmetric. Int32 against Boolean passes at once, whereas Boolean against Int32 needs the option
// NONSTRICTASSIGNMENT. Date, Time and DateTime mix with one another only under
// EXTENDED_DATETIME_COMPATIBLE.
void TzvSqlCP::CheckComparableTypes(TzvFieldType aA, TzvFieldType aB, const TzvString& aText) const {
  // Equal types pass here, including those that belong to none of the classes below.
  if (aA == aB) return;
  bool ok = false;
  if (aB == TzvFieldType::zvtBoolean)
    ok =
        zvCondIn(aA, {TzvFieldType::zvtBoolean, TzvFieldType::zvtByte, TzvFieldType::zvtWord16, TzvFieldType::zvtWord32,
                      TzvFieldType::zvtInt8, TzvFieldType::zvtInt16, TzvFieldType::zvtInt32, TzvFieldType::zvtInt64});
  else if (zvCondIn(aB, kCondTextTypes))
    ok = zvCondIn(aA, kCondTextTypes);
  else if (zvCondIsNumberType(aB))
    ok = zvCondIsNumberType(aA) || (aA == TzvFieldType::zvtBoolean && zvCondOptionSet(this, u"NONSTRICTASSIGNMENT"));
  else if (zvCondIn(aB, {TzvFieldType::zvtDate, TzvFieldType::zvtTime, TzvFieldType::zvtDateTime}))
    ok = zvCondIn(aA, {TzvFieldType::zvtDate, TzvFieldType::zvtTime, TzvFieldType::zvtDateTime}) &&
         zvCondOptionSet(this, u"EXTENDED_DATETIME_COMPATIBLE");
  else if (zvCondIn(aB, {TzvFieldType::zvtBlob, TzvFieldType::zvtBlobGraphic, TzvFieldType::zvtByteArray}))
    ok = zvCondIn(aA, {TzvFieldType::zvtBlob, TzvFieldType::zvtBlobGraphic, TzvFieldType::zvtByteArray});
  // ok is also still false when aB is in none of the classes, so an unlisted type compares with
  // nothing but itself.
  if (!ok)
    throw EzvInternalSQLException(
        zvFormat(u"Type mismatch (%s <> %s) when comparing %s", {zvFieldTypeName(aA), zvFieldTypeName(aB), aText}));
}

// Nil when the predicate has no parent or hangs under some other kind of node.
TzvSqlCondFactor* TzvSqlCP::ParentFactor() const {
  return dynamic_cast<TzvSqlCondFactor*>(Parent());
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlCondFactor

TzvSqlCondFactor::~TzvSqlCondFactor() {
  zvCondFree(FCondPrimary);
}

// Takes ownership of aPrimary and frees the predicate held before. The new predicate must not be a
// part of the old one, or it would be freed with it; the rewrites in Simplify pass a clone for
// that reason.
void TzvSqlCondFactor::SetCondPrimary(TzvSqlCP* aPrimary) {
  // Without this test, setting the same predicate again would free it and then store the freed
  // pointer.
  if (aPrimary == FCondPrimary) return;
  zvCondFree(FCondPrimary);
  FCondPrimary = aPrimary;
}

// Ownership passes to the caller. The factor is left without a predicate, and its evaluation and
// type methods use FCondPrimary unchecked, so a new one has to be set before they are called.
TzvSqlCP* TzvSqlCondFactor::ReleaseCondPrimary() noexcept {
  TzvSqlCP* result = FCondPrimary;
  FCondPrimary = nullptr;
  return result;
}

// NOT is applied exactly once on either path: here when the predicate delivers a truth value
// through GetTruth, or inside ValueTruth when it only has an ordinary value. The cached result
// already includes the NOT, so a cache hit is returned as it is.
TzvSqlTriStateBool TzvSqlCondFactor::AsBooleanCached(TzvSqlContext* aContext) {
  TzvSqlTriStateBool result;
  if (IsValueCached(aContext, result)) return result;
  if (FCondPrimary->GetTruth(aContext, result)) {
    // UNKNOWN is left alone because its negation is UNKNOWN too.
    if (FUnaryNot && result != TzvSqlTriStateBool::tsbUnknown)
      result = result == TzvSqlTriStateBool::tsbTrue ? TzvSqlTriStateBool::tsbFalse : TzvSqlTriStateBool::tsbTrue;
  } else {
    result = ValueTruth(aContext);
  }
  SetCachedValue(aContext, result);
  return result;
}

// The path for predicates without a truth value of their own, such as a bare expression: the value
// is fetched and converted. A value that cannot be read as a Boolean raises an exception there.
TzvSqlTriStateBool TzvSqlCondFactor::ValueTruth(TzvSqlContext* aContext) {
  TzvVariant value;
  FCondPrimary->GetValue(aContext, value);
  return zvCondTruth(value, FUnaryNot);
}

// Without NOT, a non-Boolean predicate hands its value through unchanged, which is how a
// parenthesised number stays a number. With NOT the result is a truth value whatever the predicate
// holds.
void TzvSqlCondFactor::GetValue(TzvSqlContext* aContext, TzvVariant& aValue) {
  if (FUnaryNot || FCondPrimary->IsBoolean(aContext))
    aValue = TriStateBoolToVariant(AsBoolean(aContext));
  else
    FCondPrimary->GetValue(aContext, aValue);
}

// Speaks of the predicate alone. The NOT is left out because GetValue tests it separately before
// it asks this.
bool TzvSqlCondFactor::IsBoolean(TzvSqlContext* aContext) {
  return FCondPrimary->IsBoolean(aContext);
}

TzvFieldType TzvSqlCondFactor::GetType(TzvSqlContext* aContext) {
  return FUnaryNot ? TzvFieldType::zvtBoolean : FCondPrimary->GetType(aContext);
}

int32_t TzvSqlCondFactor::GetSize(TzvSqlContext* aContext) {
  // A negated factor is a Boolean, whose size is 1; the size of the predicate's own value no
  // longer matters then.
  return FUnaryNot ? 1 : FCondPrimary->GetSize(aContext);
}

int32_t TzvSqlCondFactor::GetDecimals(TzvSqlContext* aContext) {
  return FCondPrimary->GetDecimals(aContext);
}

TzvString TzvSqlCondFactor::GetTitle(bool aQualified) {
  return FCondPrimary->GetTitle(aQualified);
}

TzvLocaleDescriptor* TzvSqlCondFactor::GetLocaleDesc(TzvSqlContext* aContext) {
  return FCondPrimary->GetLocaleDesc(aContext);
}

// Under NOT the factor can only be a Boolean, so the predicate is not asked. Without NOT the
// expectation goes down unchanged and the predicate decides.
void TzvSqlCondFactor::MatchType(TzvSqlContext* aContext, TzvFieldType aExpectedType) {
  if (!FUnaryNot)
    FCondPrimary->MatchType(aContext, aExpectedType);
  else if (aExpectedType != TzvFieldType::zvtBoolean)
    RaiseTypeMismatch(TzvString());
}

void TzvSqlCondFactor::CheckIfStatic(TzvSqlContext* aContext) {
  // Set before the predicate is asked, so that the early returns below leave a definite "no"
  // behind.
  senHasStaticValue = TzvSqlHasStaticValue::hsvNo;
  const TzvSqlHasStaticValue level = FCondPrimary->HasStaticValue(aContext);
  if (level > TzvSqlHasStaticValue::hsvNo) {
    senHasStaticValue = level;
    return;
  }
  // A non-static IS [NOT] NULL on a plain column reads the field's NULL bit directly from here on.
  auto* isPrimary = dynamic_cast<TzvSqlCPIs*>(FCondPrimary);
  // The bound kind is ruled out explicitly; otherwise a factor that has already been changed could
  // be rebuilt on each further call.
  if (isPrimary == nullptr || dynamic_cast<TzvSqlCPIsNullFilterOnField*>(FCondPrimary) != nullptr ||
      !isPrimary->IsNullFilterOnField(aContext))
    return;
  // The replacement is filled completely while the old predicate still exists. The clone gets the
  // new node as its parent, so the two predicates share no part of the expression.
  auto* bound = new TzvSqlCPIsNullFilterOnField(this);
  bound->FIsOp = isPrimary->FIsOp;
  bound->FUnaryNot = isPrimary->FUnaryNot;
  bound->SetSimpleExp(static_cast<TzvSqlSimpleExpression*>(isPrimary->SimpleExp()->Clone(bound)));
  // This frees the predicate isPrimary points to, so isPrimary must not be used from here on.
  // Setup runs only once the new predicate is in the tree.
  SetCondPrimary(bound);
  bound->Setup(aContext);
}

namespace {

// Tells the AND-term holding a factor that the factor's known value changed. A range scan marks its factor before and
// after every walk, so the parent's exact class, which a factor's parent always has, is compared before the general
// cast.
void zvCondUpdateParentTerm(TzvSqlNode* aParent) {
  // A nil parent falls through to dynamic_cast, which gives nil for it, so a factor outside a term
  // simply informs nobody.
  TzvSqlCondTerm* term = nullptr;
  if (aParent != nullptr && typeid(*aParent) == typeid(TzvSqlCondTerm))
    term = static_cast<TzvSqlCondTerm*>(aParent);
  else
    term = dynamic_cast<TzvSqlCondTerm*>(aParent);
  if (term != nullptr) term->UpdateKnownValue();
}

} // namespace

// The term keeps a summary of its factors' known values. Writing cfKnownValue without these
// setters would leave that summary stale, and AsBooleanLevel would return an outdated answer.
void TzvSqlCondFactor::SetAlwaysTrue() {
  cfKnownValue = TzvSqlKnownValue::kvTrue;
  zvCondUpdateParentTerm(Parent());
}

void TzvSqlCondFactor::SetAlwaysFalse() {
  cfKnownValue = TzvSqlKnownValue::kvFalse;
  zvCondUpdateParentTerm(Parent());
}

// Withdraws an earlier SetAlwaysTrue or SetAlwaysFalse, after which the parent term has to
// evaluate its factors again.
void TzvSqlCondFactor::SetUnknown() {
  cfKnownValue = TzvSqlKnownValue::kvUnknown;
  zvCondUpdateParentTerm(Parent());
}

bool TzvSqlCondFactor::IsRelationTo(TzvSqlContext* aContext, TzvSqlTableProxy* aTable,
                                    TzvSqlFieldProxy*& aFieldReferenced, TzvSqlRelOp& aRelOp,
                                    TzvSqlNode*& aArgExpression, bool& aSameCase, bool& aIsNullTest,
                                    bool aRaiseExceptions) {
  // Cleared first because the casts below inspect it after the call; a predicate that sets no
  // argument then passes both tests.
  aArgExpression = nullptr;
  if (!FCondPrimary->IsRelationTo(aContext, aTable, aFieldReferenced, aRelOp, aArgExpression, aSameCase, aIsNullTest,
                                  aRaiseExceptions))
    return false;
  // An argument that depends on the table itself cannot bound a range over it.
  if (auto* expr = dynamic_cast<TzvSqlSimpleExpression*>(aArgExpression)) {
    if (expr->DependsOn(aContext, aTable)) return false;
  } else if (auto* list = dynamic_cast<TzvSqlSimpleExpressionList*>(aArgExpression)) {
    for (int32_t i = 0; i < list->Count(); ++i)
      if (list->GetExpr(i)->DependsOn(aContext, aTable)) return false;
  }
  // The predicate reports its operator without knowing of the NOT, so it is turned here: NOT (x <
  // 5) comes back as x >= 5, and an IN list as roNotInList.
  if (FUnaryNot) aRelOp = zvSqlNotRelOp(aRelOp);
  return true;
}

bool TzvSqlCondFactor::IsSimpleRelationBetween(TzvSqlContext* aContext, TzvSqlTableProxy* aTable1,
                                               TzvSqlTableProxy* aTable2, TzvSqlFieldProxy*& aT1Col,
                                               TzvSqlFieldProxy*& aT2Col, bool aUpperLowerAccepted) {
  // A negated equality is not an equality between the two columns, so a NOT rules the relation out
  // before the predicate is asked.
  return !FUnaryNot &&
         FCondPrimary->IsSimpleRelationBetween(aContext, aTable1, aTable2, aT1Col, aT2Col, aUpperLowerAccepted);
}

bool TzvSqlCondFactor::IsConstantFilterOn(const TzvString& aTableName) {
  return FCondPrimary->IsConstantFilterOn(aTableName);
}

bool TzvSqlCondFactor::IsConstantFilterOn(TzvSqlContext* aContext, TzvSqlTableProxy* aTable1) {
  return FCondPrimary->IsConstantFilterOn(aContext, aTable1);
}

bool TzvSqlCondFactor::IsConstantFilterOn(TzvSqlContext* aContext, TzvSqlTableProxy* aTable1, TzvString& aColumnName) {
  // An exception while the predicate is examined, such as one for a name that does not resolve, is
  // taken as "no filter". The two overloads without a column name let it through to the caller.
  try {
    return FCondPrimary->IsConstantFilterOn(aContext, aTable1, aColumnName);
  } catch (const std::exception&) {
    return false;
  }
}

bool TzvSqlCondFactor::IsNonNullFilterOn(const TzvString& aTableName) {
  // What a predicate says about rejecting Null rows holds for its TRUE outcome, and a NOT would
  // turn that outcome round.
  return !FUnaryNot && FCondPrimary->IsNonNullFilterOn(aTableName);
}

bool TzvSqlCondFactor::IsRelationOnlyTo(const TzvString& aTableName) {
  return FCondPrimary->IsRelationOnlyTo(aTableName);
}

bool TzvSqlCondFactor::AlterTableRef(const TzvString& aNewTableName, const TzvString& aNewColumnName) {
  return FCondPrimary->AlterTableRef(aNewTableName, aNewColumnName);
}

bool TzvSqlCondFactor::IsCorrelationTo(const TzvString& aMasterTable, TzvString& aColumnName,
                                       TzvString& aCorrelatedColumn) {
  // Only a simple comparison can be a correlation; for other predicate kinds the cast gives nil
  // and the answer is no, with the output strings untouched.
  auto* simple = dynamic_cast<TzvSqlCPSimple*>(FCondPrimary);
  return simple != nullptr && simple->IsCorrelationTo(aMasterTable, aColumnName, aCorrelatedColumn);
}

bool TzvSqlCondFactor::IsCorrelationTo(const TzvString& aDetailTable) {
  auto* simple = dynamic_cast<TzvSqlCPSimple*>(FCondPrimary);
  return simple != nullptr && simple->IsCorrelationTo(aDetailTable);
}

bool TzvSqlCondFactor::IsAggregate(bool aStrict) {
  // With a NOT the factor is a value computed from the aggregate and no longer the aggregate
  // itself. The same reasoning applies to IsFieldFrom and IsLocalVariable below.
  return !FUnaryNot && FCondPrimary->IsAggregate(aStrict);
}

bool TzvSqlCondFactor::IsFieldFrom(TzvSqlContext* aContext, TzvSqlTableProxy* aTable, bool aSameCase,
                                   TzvSqlFieldProxy*& aFieldReferenced) {
  return !FUnaryNot && FCondPrimary->IsFieldFrom(aContext, aTable, aSameCase, aFieldReferenced);
}

bool TzvSqlCondFactor::IsLocalVariable(TzvSqlContext* aContext, TzvString& aLocalName) {
  return !FUnaryNot && FCondPrimary->IsLocalVariable(aContext, aLocalName);
}

bool TzvSqlCondFactor::IsCorrelatedSubquery(TzvSqlContext* aContext) {
  return FCondPrimary->IsCorrelatedSubquery(aContext);
}

// Raises when the CONTAINS found stands under this factor's NOT, so callers that only want to
// look, such as TzvSqlCondExp::Simplify, can also end in an exception.
TzvSqlCPContains* TzvSqlCondFactor::GetContainsPrimary() {
  TzvSqlCPContains* result = FCondPrimary != nullptr ? FCondPrimary->GetContainsPrimary() : nullptr;
  if (result != nullptr && FUnaryNot) zvSqlRaiseContainsNegated();
  return result;
}

bool TzvSqlCondFactor::DependsOn(TzvSqlContext* aContext, TzvSqlTableProxy* aTable) {
  return FCondPrimary->DependsOn(aContext, aTable);
}

bool TzvSqlCondFactor::RefersTo(const TzvString& aTableName) {
  return FCondPrimary->RefersTo(aTableName);
}

bool TzvSqlCondFactor::RefersTo(const TzvString& aTableName, const TzvString& aColumnName) {
  return FCondPrimary->RefersTo(aTableName, aColumnName);
}

bool TzvSqlCondFactor::RefersToContextVars(TzvSqlContext* aContext) {
  return FCondPrimary->RefersToContextVars(aContext);
}

bool TzvSqlCondFactor::RequiresTableScan(TzvSqlContext* aContext) {
  return FCondPrimary->RequiresTableScan(aContext);
}

bool TzvSqlCondFactor::IsValidFilterStatement() {
  return FCondPrimary->IsValidFilterStatement();
}

bool TzvSqlCondFactor::IsDeterministic(TzvSqlContext* aContext, bool aWithinRow) {
  return FCondPrimary->IsDeterministic(aContext, aWithinRow);
}

bool TzvSqlCondFactor::AllColumnReferencesQualified(const TzvString& aAliasName, TzvStringList* aQualRefList) {
  return FCondPrimary->AllColumnReferencesQualified(aAliasName, aQualRefList);
}

void TzvSqlCondFactor::Validate(TzvSqlContext* aContext) {
  FCondPrimary->Validate(aContext);
}

void TzvSqlCondFactor::Unbind() {
  FCondPrimary->Unbind();
}

// Makes at most one rewrite per call. NOT (a < b) needs two: the first call removes the
// parentheses and keeps this factor's NOT, and the second turns NOT a < b into a >= b.
bool TzvSqlCondFactor::Simplify(TzvSqlContext* aContext) {
  // NOT (x) and (x) over a one-factor parenthesised condition: the inner predicate takes this one's place.
  if (TzvSqlCondExp* inner = zvCondWrapped(FCondPrimary)) {
    // The inner factor must have no NOT of its own, because only its predicate is taken over and
    // an inner NOT would be lost.
    if (inner->CondTermCount() == 1 && inner->CondTerm(0)->CondFactorCount() == 1 &&
        !inner->CondTerm(0)->CondFactor(0)->FUnaryNot) {
      // Cloned first, since SetCondPrimary frees the whole parenthesised condition together with
      // inner.
      auto* copy = static_cast<TzvSqlCP*>(inner->CondTerm(0)->CondFactor(0)->FCondPrimary->Clone(this));
      SetCondPrimary(copy);
      return true;
    }
  }
  if (FCondPrimary->IsSimpleExpression()) {
    if (FCondPrimary->Simplify(aContext)) return true;
  }
  // NOT a < b becomes a >= b. Not with a NULL literal side: x = NULL is True for a Null x while x <> NULL is
  // True too, so NOT (x = NULL) and x <> NULL differ.
  if (FUnaryNot) {
    auto* simple = dynamic_cast<TzvSqlCPSimple*>(FCondPrimary);
    // A comparison with ALL or ANY is excluded because its negation also swaps the quantifier: NOT
    // (a < ALL s) means a >= ANY s, not a >= ALL s. Operators without a negation in the table are
    // left under their NOT.
    if (simple != nullptr && simple->FRelOp != TzvSqlRelOp::roNone && simple->FAllOrAnyClause == nullptr &&
        simple->FSimpleExp2 != nullptr && !simple->FSimpleExp1->IsNullLiteral() &&
        !simple->FSimpleExp2->IsNullLiteral() && zvSqlNotRelOp(simple->FRelOp) != TzvSqlRelOp::roNone) {
      simple->FRelOp = zvSqlNotRelOp(simple->FRelOp);
      // The predicate may have been bound with the old operator, so it is unbound and has to be
      // bound anew.
      simple->Unbind();
      FUnaryNot = false;
      return true;
    }
  }
  return FCondPrimary->Simplify(aContext);
}

// Makes a deep copy whose predicate has this factor as its parent. The evaluation level and the
// known value are not taken over here, as they belong to the surroundings of the source.
void TzvSqlCondFactor::Assign(const TzvSqlNode& aSource) {
  const auto* source = dynamic_cast<const TzvSqlCondFactor*>(&aSource);
  if (source == nullptr) RaiseNotCompatible(aSource);
  zvCondFree(FCondPrimary);
  FUnaryNot = source->FUnaryNot;
  FLocation = source->FLocation;
  if (source->FCondPrimary != nullptr) FCondPrimary = static_cast<TzvSqlCP*>(source->FCondPrimary->Clone(this));
}

// Compares structure, not text or location, so two equal conditions written at different places
// match. The removal of duplicates and the absorption in the Simplify methods rest on this.
bool TzvSqlCondFactor::Equals(const TzvSqlNode* aNode) const {
  const auto* other = dynamic_cast<const TzvSqlCondFactor*>(aNode);
  return other != nullptr && other->FUnaryNot == FUnaryNot && NodesIdentical(FCondPrimary, other->FCondPrimary);
}

TzvString TzvSqlCondFactor::ToString() const {
  TzvString text = FUnaryNot ? u" NOT" : u"";
  if (FCondPrimary != nullptr) text += FCondPrimary->ToString();
  return text;
}

// The callback sees a node before its children, here and in the other Traverse methods of the
// tree.
void TzvSqlCondFactor::Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
  aCallback(this, aUserData);
  if (FCondPrimary != nullptr) FCondPrimary->Traverse(aCallback, aUserData, aIncludeNested);
}

// Writes the NOT as 1 or 0, then the predicate; LoadFromStream reads in the same order, so the two
// must change together. The predicate is dereferenced unchecked, so a factor has to have one
// before it is saved.
void TzvSqlCondFactor::SaveToStream(TzvSqlPSMWriter& aStream) const {
  aStream.WriteInt(FUnaryNot ? 1 : 0);
  aStream.WriteNode(*FCondPrimary);
}

void TzvSqlCondFactor::LoadFromStream(TzvSqlPSMReader& aStream) {
  FUnaryNot = aStream.ReadInt() == 1;
  zvCondFree(FCondPrimary);
  FCondPrimary = aStream.ReadNodeAs<TzvSqlCP>(this);
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlCondTerm

TzvSqlCondTerm::~TzvSqlCondTerm() {
  ClearFactors();
  zvCondFree(OrderedSources);
}

void TzvSqlCondTerm::ClearFactors() {
  for (TzvSqlCondFactor*& f : fCondFactorList)
    zvCondFree(f);
  fCondFactorList.clear();
}

// The term owns aFactor from now on and frees it in ClearFactors. The factor should have been
// created with this term as its parent, as SetAlwaysTrue and its siblings reach the term that way.
TzvSqlCondFactor* TzvSqlCondTerm::AddCondFactor(TzvSqlCondFactor* aFactor) {
  zvSqlAppendCharged(fCondFactorList, aFactor);
  return aFactor;
}

void TzvSqlCondTerm::InsertCondFactor(int32_t aIndex, TzvSqlCondFactor* aFactor) {
  // An index equal to the count is allowed and appends.
  if (aIndex < 0 || aIndex > CondFactorCount()) throw ERangeError(u"List index out of bounds");
  zvSqlInsertCharged(fCondFactorList, fCondFactorList.cbegin() + aIndex, aFactor);
}

void TzvSqlCondTerm::DeleteCondFactor(int32_t aIndex) {
  TzvSqlCondFactor* f = CondFactor(aIndex);
  // Taken off the list before it is freed, so the list never holds a dead pointer.
  fCondFactorList.erase(fCondFactorList.begin() + aIndex);
  f->Free();
}

// Only detaches the factor. Unlike DeleteCondFactor it does not free it, so the caller becomes the
// owner.
void TzvSqlCondTerm::RemoveFactor(TzvSqlCondFactor* aItem) {
  auto it = std::find(fCondFactorList.begin(), fCondFactorList.end(), aItem);
  if (it == fCondFactorList.end()) throw EzvInternalSQLException(u"Factor not found");
  fCondFactorList.erase(it);
}

TzvSqlTriStateBool TzvSqlCondTerm::AsBooleanCached(TzvSqlContext* aContext) {
  TzvSqlTriStateBool result;
  if (IsValueCached(aContext, result)) return result;
  // The smallest possible level lies below or at every EvalLevel, so no factor is skipped and the
  // answer is the full one that may be cached.
  result = AsBooleanLevel(INT32_MIN, aContext);
  SetCachedValue(aContext, result);
  return result;
}

// Evaluates only the factors whose EvalLevel is at least aLevel; with aLevel 1, a factor of level
// 0 is passed over. TRUE from a partial run therefore means "not refuted so far", while FALSE is
// already final. A term without factors is TRUE.
TzvSqlTriStateBool TzvSqlCondTerm::AsBooleanLevel(int32_t aLevel, TzvSqlContext* aContext) {
  // A known value spares the evaluation of the factors, and it holds for any level.
  if (ctKnownValue == TzvSqlKnownValue::kvTrue) return TzvSqlTriStateBool::tsbTrue;
  if (ctKnownValue == TzvSqlKnownValue::kvFalse) return TzvSqlTriStateBool::tsbFalse;
  // AND: FALSE decides at once; UNKNOWN only when no factor is FALSE.
  TzvSqlTriStateBool result = TzvSqlTriStateBool::tsbTrue;
  for (TzvSqlCondFactor* f : fCondFactorList) {
    if (f->EvalLevel < aLevel) continue;
    const TzvSqlTriStateBool v = f->AsBoolean(aContext);
    if (v == TzvSqlTriStateBool::tsbFalse) return v;
    // The loop goes on after UNKNOWN, because a later FALSE still outweighs it: UNKNOWN AND FALSE
    // is FALSE.
    if (v == TzvSqlTriStateBool::tsbUnknown) result = v;
  }
  return result;
}

// The access to the first factor is covered by IsBoolean, which answers true for any number of
// factors other than one.
void TzvSqlCondTerm::GetValue(TzvSqlContext* aContext, TzvVariant& aValue) {
  if (IsBoolean(aContext))
    aValue = TriStateBoolToVariant(AsBoolean(aContext));
  else
    fCondFactorList[0]->GetValue(aContext, aValue);
}

bool TzvSqlCondTerm::IsBoolean(TzvSqlContext* aContext) {
  return fCondFactorList.size() != 1 || fCondFactorList[0]->IsBoolean(aContext);
}

TzvFieldType TzvSqlCondTerm::GetType(TzvSqlContext* aContext) {
  if (fCondFactorList.size() == 1) return fCondFactorList[0]->GetType(aContext);
  // The answers are dropped, yet each factor is asked so that a type error inside one of them
  // comes up here and not during evaluation.
  for (TzvSqlCondFactor* f : fCondFactorList)
    f->GetType(aContext);
  return TzvFieldType::zvtBoolean;
}

int32_t TzvSqlCondTerm::GetSize(TzvSqlContext* aContext) {
  return fCondFactorList.size() == 1 ? fCondFactorList[0]->GetSize(aContext) : 1;
}

int32_t TzvSqlCondTerm::GetDecimals(TzvSqlContext* aContext) {
  return fCondFactorList.size() == 1 ? fCondFactorList[0]->GetDecimals(aContext) : 0;
}

TzvString TzvSqlCondTerm::GetTitle(bool aQualified) {
  return fCondFactorList.size() == 1 ? fCondFactorList[0]->GetTitle(aQualified) : TzvString(u"COND");
}

TzvLocaleDescriptor* TzvSqlCondTerm::GetLocaleDesc(TzvSqlContext* aContext) {
  return fCondFactorList.empty() ? nullptr : fCondFactorList[0]->GetLocaleDesc(aContext);
}

// A lone factor is matched as if the term were not there, and an empty term accepts any type. With
// several factors the term is a Boolean, and the later factors must also match the type of the
// first.
void TzvSqlCondTerm::MatchType(TzvSqlContext* aContext, TzvFieldType aExpectedType) {
  if (fCondFactorList.size() < 2) {
    if (!fCondFactorList.empty()) fCondFactorList[0]->MatchType(aContext, aExpectedType);
    return;
  }
  if (aExpectedType != TzvFieldType::zvtBoolean) RaiseTypeMismatch(TzvString());
  const TzvFieldType first = fCondFactorList[0]->GetType(aContext);
  for (size_t i = 1; i < fCondFactorList.size(); ++i)
    fCondFactorList[i]->MatchType(aContext, first);
}

void TzvSqlCondTerm::CheckIfStatic(TzvSqlContext* aContext) {
  zvSqlCompositeStatic(senHasStaticValue, fCondFactorList.size(),
                       [&](size_t i) { return fCondFactorList[i]->HasStaticValue(aContext); });
}

// The term is known only when its factors agree: TRUE and TRUE give TRUE, TRUE and unknown give
// unknown. A mix with one known FALSE also stays unknown, which is merely slower, as
// AsBooleanLevel then walks the factors.
void TzvSqlCondTerm::UpdateKnownValue() {
  ctKnownValue = TzvSqlKnownValue::kvUnknown;
  if (fCondFactorList.empty()) return;
  const TzvSqlKnownValue first = fCondFactorList[0]->cfKnownValue;
  for (TzvSqlCondFactor* f : fCondFactorList)
    if (f->cfKnownValue != first) return;
  ctKnownValue = first;
}

// Gives each factor the lowest index among the range tables it depends on, or the table count when
// it depends on none. With three tables, a factor on tables 0 and 2 gets level 0, and a constant
// one gets 3. AsBooleanLevel(1) then skips the first and evaluates the second.
void TzvSqlCondTerm::SetLevelDep(TzvSqlContext* aContext, const std::vector<TzvSqlTableProxy*>& aRangeTables) {
  const auto count = static_cast<int32_t>(aRangeTables.size());
  for (TzvSqlCondFactor* f : fCondFactorList) {
    // The scan below runs from the last table to the first, so the final write is the lowest
    // index.
    f->EvalLevel = count;
    for (int32_t i = count - 1; i >= 0; --i)
      if (f->DependsOn(aContext, aRangeTables[static_cast<size_t>(i)])) f->EvalLevel = i;
  }
}

// Appends to whatever aCondFactors already holds. The pointers remain owned by the term and are
// valid only until it is next rewritten.
bool TzvSqlCondTerm::HasFiltersOn(const TzvString& aAliasName, TzvSqlCondFactorArray& aCondFactors) {
  bool found = false;
  for (TzvSqlCondFactor* f : fCondFactorList)
    if (f->IsConstantFilterOn(aAliasName)) {
      aCondFactors.push_back(f);
      found = true;
    }
  return found;
}

// The list is created with the first hit, so nil means that nothing was found. A caller that gets
// a list has to delete it, but not the factors in it, which still belong to the term.
bool TzvSqlCondTerm::GetOneSidedFactors(const TzvString& aTableName, TzvSqlCondFactorArray*& aList) {
  aList = nullptr;
  for (TzvSqlCondFactor* f : fCondFactorList)
    if (f->IsRelationOnlyTo(aTableName)) {
      if (aList == nullptr) aList = new TzvSqlCondFactorArray;
      aList->push_back(f);
    }
  return aList != nullptr;
}

bool TzvSqlCondTerm::IsCorrelationTo(const TzvString& aMasterTable, TzvString& aColumnName,
                                     TzvString& aCorrelatedColumn) {
  // With more than one factor the term is a conjunction and no longer a single correlation. The
  // tests for an aggregate, a field, a local variable and a correlated subquery below follow the
  // same rule.
  return fCondFactorList.size() == 1 &&
         fCondFactorList[0]->IsCorrelationTo(aMasterTable, aColumnName, aCorrelatedColumn);
}

bool TzvSqlCondTerm::IsCorrelationTo(const TzvString& aDetailTable) {
  return fCondFactorList.size() == 1 && fCondFactorList[0]->IsCorrelationTo(aDetailTable);
}

bool TzvSqlCondTerm::IsAggregate(bool aStrict) {
  return fCondFactorList.size() == 1 && fCondFactorList[0]->IsAggregate(aStrict);
}

bool TzvSqlCondTerm::IsFieldFrom(TzvSqlContext* aContext, TzvSqlTableProxy* aTable, bool aSameCase,
                                 TzvSqlFieldProxy*& aFieldReferenced) {
  return fCondFactorList.size() == 1 && fCondFactorList[0]->IsFieldFrom(aContext, aTable, aSameCase, aFieldReferenced);
}

bool TzvSqlCondTerm::IsLocalVariable(TzvSqlContext* aContext, TzvString& aLocalName) {
  return fCondFactorList.size() == 1 && fCondFactorList[0]->IsLocalVariable(aContext, aLocalName);
}

bool TzvSqlCondTerm::IsCorrelatedSubquery(TzvSqlContext* aContext) {
  return fCondFactorList.size() == 1 && fCondFactorList[0]->IsCorrelatedSubquery(aContext);
}

// The loop continues after the first hit on purpose, because a second CONTAINS in the same AND has
// to raise an error.
TzvSqlCPContains* TzvSqlCondTerm::GetContainsPrimary() {
  TzvSqlCPContains* result = nullptr;
  for (TzvSqlCondFactor* f : fCondFactorList)
    if (TzvSqlCPContains* c = f->GetContainsPrimary()) {
      if (result != nullptr) zvSqlRaiseContainsMultiple();
      result = c;
    }
  return result;
}

bool TzvSqlCondTerm::DependsOn(TzvSqlContext* aContext, TzvSqlTableProxy* aTable) {
  // Stops at the first factor that says yes; a term without factors gives false. The tests with
  // all_of further down give true for an empty term.
  return std::any_of(fCondFactorList.begin(), fCondFactorList.end(),
                     [&](TzvSqlCondFactor* f) { return f->DependsOn(aContext, aTable); });
}

bool TzvSqlCondTerm::RefersTo(const TzvString& aTableName) {
  return std::any_of(fCondFactorList.begin(), fCondFactorList.end(),
                     [&](TzvSqlCondFactor* f) { return f->RefersTo(aTableName); });
}

bool TzvSqlCondTerm::RefersTo(const TzvString& aTableName, const TzvString& aColumnName) {
  return std::any_of(fCondFactorList.begin(), fCondFactorList.end(),
                     [&](TzvSqlCondFactor* f) { return f->RefersTo(aTableName, aColumnName); });
}

bool TzvSqlCondTerm::RefersToContextVars(TzvSqlContext* aContext) {
  return std::any_of(fCondFactorList.begin(), fCondFactorList.end(),
                     [&](TzvSqlCondFactor* f) { return f->RefersToContextVars(aContext); });
}

bool TzvSqlCondTerm::RequiresTableScan(TzvSqlContext* aContext) {
  return std::any_of(fCondFactorList.begin(), fCondFactorList.end(),
                     [&](TzvSqlCondFactor* f) { return f->RequiresTableScan(aContext); });
}

bool TzvSqlCondTerm::IsValidFilterStatement() {
  return std::all_of(fCondFactorList.begin(), fCondFactorList.end(),
                     [](TzvSqlCondFactor* f) { return f->IsValidFilterStatement(); });
}

bool TzvSqlCondTerm::IsDeterministic(TzvSqlContext* aContext, bool aWithinRow) {
  return std::all_of(fCondFactorList.begin(), fCondFactorList.end(),
                     [&](TzvSqlCondFactor* f) { return f->IsDeterministic(aContext, aWithinRow); });
}

bool TzvSqlCondTerm::AllColumnReferencesQualified(const TzvString& aAliasName, TzvStringList* aQualRefList) {
  // The walk ends at the first factor that answers false, so after a negative answer aQualRefList
  // has not been offered to the remaining factors.
  return std::all_of(fCondFactorList.begin(), fCondFactorList.end(),
                     [&](TzvSqlCondFactor* f) { return f->AllColumnReferencesQualified(aAliasName, aQualRefList); });
}

void TzvSqlCondTerm::Validate(TzvSqlContext* aContext) {
  for (TzvSqlCondFactor* f : fCondFactorList)
    f->Validate(aContext);
}

void TzvSqlCondTerm::Unbind() {
  for (TzvSqlCondFactor* f : fCondFactorList)
    f->Unbind();
}

// Tries the rewrites in a fixed order and returns as soon as one has changed the term, since the
// indexes and pointers in use may then be out of date. Comparisons are derived only when nothing
// simpler is left to do.
bool TzvSqlCondTerm::Simplify(TzvSqlContext* aContext) {
  // Duplicate factors: the later of two equal factors goes.
  bool removed = false;
  // j runs downwards, so deleting entry j does not move an entry still to be compared. a AND b AND
  // a becomes a AND b, with the first a kept.
  for (int32_t i = 0; i < CondFactorCount(); ++i)
    for (int32_t j = CondFactorCount() - 1; j > i; --j)
      if (CondFactor(i)->Equals(CondFactor(j))) {
        DeleteCondFactor(j);
        removed = true;
      }
  if (removed) return true;

  for (int32_t i = 0; i < CondFactorCount(); ++i) {
    TzvSqlCondFactor* f = CondFactor(i);
    // A positive BETWEEN becomes x >= low AND x <= high.
    if (auto* between = dynamic_cast<TzvSqlCPBetween*>(f->FCondPrimary)) {
      // Not with a NULL literal operand: x >= NULL holds for a Null x, where BETWEEN is Null.
      if (between->FNegated == f->FUnaryNot && between->FSimpleExp != nullptr && between->FSimpleLow != nullptr &&
          between->FSimpleHigh != nullptr && !between->FSimpleExp->IsNullLiteral() &&
          !between->FSimpleLow->IsNullLiteral() && !between->FSimpleHigh->IsNullLiteral()) {
        // x BETWEEN 1 AND 5 becomes x >= 1 AND x <= 5. The new factor takes the lower bound and f
        // is reused for the upper one. A NOT over NOT BETWEEN counts as positive too, because the
        // two negations cancel out.
        auto* lowFactor = new TzvSqlCondFactor(this);
        auto* low = new TzvSqlCPSimple(lowFactor);
        low->SetSimpleExp1(static_cast<TzvSqlSimpleExpression*>(between->FSimpleExp->Clone(low)));
        low->SetRelOp(TzvSqlRelOp::roGE);
        low->SetSimpleExp2(static_cast<TzvSqlSimpleExpression*>(between->FSimpleLow->Clone(low)));
        lowFactor->SetCondPrimary(low);
        auto* high = new TzvSqlCPSimple(f);
        high->SetSimpleExp1(static_cast<TzvSqlSimpleExpression*>(between->FSimpleExp->Clone(high)));
        high->SetRelOp(TzvSqlRelOp::roLE);
        high->SetSimpleExp2(static_cast<TzvSqlSimpleExpression*>(between->FSimpleHigh->Clone(high)));
        // Goes in before f, so the lower bound comes first and f moves to index i + 1; f itself
        // stays valid because the list holds pointers.
        InsertCondFactor(i, lowFactor);
        // Frees the BETWEEN predicate, which is why both comparisons were built from clones
        // beforehand.
        f->SetCondPrimary(high);
        f->FUnaryNot = false;
        return true;
      }
    }
    // (a AND b) as a factor: its factors join this term.
    if (!f->FUnaryNot) {
      TzvSqlCondExp* inner = zvCondWrapped(f->FCondPrimary);
      if (inner != nullptr && inner->CondTermCount() == 1 && inner->CondTerm(0)->CondFactorCount() > 0) {
        TzvSqlCondTerm* innerTerm = inner->CondTerm(0);
        // The factors after the first go to the end and the first takes the place of f, so (a AND
        // b) AND c turns into a AND c AND b. The order of an AND does not affect its truth value.
        for (int32_t k = 1; k < innerTerm->CondFactorCount(); ++k)
          AddCondFactor(static_cast<TzvSqlCondFactor*>(innerTerm->CondFactor(k)->Clone(this)));
        auto* first = static_cast<TzvSqlCondFactor*>(innerTerm->CondFactor(0)->Clone(this));
        fCondFactorList[static_cast<size_t>(i)] = first;
        // Frees the parentheses together with inner and innerTerm, so this has to come after the
        // last clone.
        f->Free();
        return true;
      }
    }
    if (f->Simplify(aContext)) return true;
  }
  // Implied comparisons keep the rows for which the term is TRUE, not the difference between FALSE and UNKNOWN:
  // only in a top-level condition whose user does not tell them apart.
  auto* condition = dynamic_cast<TzvSqlCondExp*>(Parent());
  // Why the difference matters: take a = b AND b = 5 with a = 1 and b Null. Both comparisons are
  // UNKNOWN, so the term is UNKNOWN; with the derived a = 5 added it becomes FALSE. A filter
  // rejects the row either way, but a NOT around the condition would see a different result.
  if (condition == nullptr || !condition->UnknownIsFalse ||
      dynamic_cast<TzvSqlFacCond*>(condition->Parent()) != nullptr)
    return false;
  return DeriveTransitiveRelations(aContext);
}

namespace {

// One comparison seen from the column that owns it, with that column on the left. The right side
// is another entry when Target is 0 or more, and otherwise the expression in Expr.
struct TRelLink {
  TzvSqlRelOp Op = TzvSqlRelOp::roNone;
  // An index and not a pointer, because the list of entries can still grow and move while links
  // are collected.
  int32_t Target = -1;                    // another entry, -1 for an expression
  // Points into a factor of the term, so the factors must stay alive until the new comparisons
  // have been cloned from it.
  TzvSqlSimpleExpression* Expr = nullptr; // not owned
  // Set on links copied during the closure; only these are turned into new factors.
  bool Added = false;
  bool Linkable = false; // an = between columns whose values compare alike (links may be copied across it)
};

// One column of the term with the comparisons known for it. Together the entries form a graph
// whose = links carry the closure.
struct TRelEntry {
  TzvString Table;
  TzvString Column;
  std::vector<TRelLink> Links;
  // The first reference to the column met; new comparisons refer to the column through copies of it, which keep
  // its database qualifier and quoting.
  TzvSqlSimpleExpression* Sample = nullptr;
};

// Finds a column whatever the ASCII case of its names, so T.Id and t.ID share one entry. The
// sample of the first reference is kept and later ones are ignored.
int32_t zvRelAddEntry(std::vector<TRelEntry>& aEntries, const TzvString& aTable, const TzvString& aColumn,
                      TzvSqlSimpleExpression* aSample) {
  for (size_t i = 0; i < aEntries.size(); ++i)
    if (zvSameTextAscii(aEntries[i].Table, aTable) && zvSameTextAscii(aEntries[i].Column, aColumn))
      return static_cast<int32_t>(i);
  aEntries.push_back({aTable, aColumn, {}, aSample});
  return static_cast<int32_t>(aEntries.size() - 1);
}

// A qualified column without a sign.
bool zvRelColumn(TzvSqlSimpleExpression* aExp, TzvString& aTable, TzvString& aColumn) {
  // A column without a table name is refused: the same bare name could not be matched reliably
  // with a qualified reference to it. A leading minus is refused because the comparison would then
  // be about the negated value.
  TzvSqlFac* f = aExp->SingleFactor();
  return f != nullptr && !f->FUnaryMinus && aExp->IsColumn(aTable, aColumn) && !aTable.empty();
}

int32_t zvRelTypeClass(TzvFieldType aType) {
  if (IsCharType(aType)) return 1;
  if (IsNumericType(aType)) return 2;
  if (IsDateTimeType(aType)) return 3;
  // The offset keeps the remaining types clear of classes 1 to 3, and as the ordinal is added,
  // such a type is alike only to itself.
  return 100 + static_cast<int32_t>(aType);
}

// Two columns compare alike across "=": the same type class and, for text, the same collation and padding.
bool zvRelColumnsAlike(TzvSqlContext* aContext, TzvSqlSimpleExpression* aA, TzvSqlSimpleExpression* aB) {
  // For text, GetDecimals serves as a flag, so only zero or not zero counts: 2 and 5 are alike, 0
  // and 2 are not. The collations must be the very same descriptor, which is stricter than being
  // compatible.
  try {
    const TzvFieldType ta = aA->GetType(aContext), tb = aB->GetType(aContext);
    if (zvRelTypeClass(ta) != zvRelTypeClass(tb)) return false;
    if (!IsCharType(ta)) return true;
    return aA->GetLocaleDesc(aContext) == aB->GetLocaleDesc(aContext) &&
           (aA->GetDecimals(aContext) != 0) == (aB->GetDecimals(aContext) != 0);
  } catch (const std::exception&) {
    return false; // an unbound column: nothing is derived across it
  }
}

} // namespace

bool TzvSqlCondTerm::DeriveTransitiveRelations(TzvSqlContext* aContext) {
  std::vector<TRelEntry> entries;
  // 1. Collect the comparisons of qualified columns.
  for (TzvSqlCondFactor* f : fCondFactorList) {
    auto* simple = dynamic_cast<TzvSqlCPSimple*>(f->FCondPrimary);
    // Comparisons with a NOT, with ALL or ANY, or without a right side do not state a plain
    // relation between two values, so nothing can be inferred from them.
    if (simple == nullptr || f->FUnaryNot || simple->FAllOrAnyClause != nullptr || simple->FSimpleExp2 == nullptr)
      continue;
    const TzvSqlRelOp op = simple->FRelOp;
    // <> is left out along with the begins-with and list operators; only these five take part in
    // the derivation.
    if (op != TzvSqlRelOp::roEQ && op != TzvSqlRelOp::roLE && op != TzvSqlRelOp::roL && op != TzvSqlRelOp::roG &&
        op != TzvSqlRelOp::roGE)
      continue;
    TzvString t1, c1, t2, c2;
    const bool col1 = zvRelColumn(simple->FSimpleExp1, t1, c1);
    const bool col2 = zvRelColumn(simple->FSimpleExp2, t2, c2);
    if (col1 && col2) {
      const int32_t a = zvRelAddEntry(entries, t1, c1, simple->FSimpleExp1);
      const int32_t b = zvRelAddEntry(entries, t2, c2, simple->FSimpleExp2);
      // A column compared with itself, as in t.x = t.x, links to nothing new.
      if (a == b) continue;
      const bool linkable =
          op == TzvSqlRelOp::roEQ && zvRelColumnsAlike(aContext, simple->FSimpleExp1, simple->FSimpleExp2);
      entries[static_cast<size_t>(a)].Links.push_back({op, b, nullptr, false, linkable});
      // The relation is stored in both directions: a < b gives a the link "< b" and b the link ">
      // a", so the closure can start from either column.
      entries[static_cast<size_t>(b)].Links.push_back({zvSqlMirrorRelOp(op), a, nullptr, false, linkable});
    } else if (col1 && !simple->FSimpleExp2->IsNullLiteral()) {
      const int32_t a = zvRelAddEntry(entries, t1, c1, simple->FSimpleExp1);
      entries[static_cast<size_t>(a)].Links.push_back({op, -1, simple->FSimpleExp2, false, false});
    } else if (col2 && !simple->FSimpleExp1->IsNullLiteral()) {
      const int32_t b = zvRelAddEntry(entries, t2, c2, simple->FSimpleExp2);
      // The column stands on the right here, so the operator is mirrored: 5 < t.x is kept as t.x >
      // 5.
      entries[static_cast<size_t>(b)].Links.push_back({zvSqlMirrorRelOp(op), -1, simple->FSimpleExp1, false, false});
    }
  }
  // 2. Close in one pass: across each = link, the other column's links are copied.
  bool anyAdded = false;
  for (size_t e = 0; e < entries.size(); ++e) {
    // Counts down from the size at the start, so links appended to this entry meanwhile are not
    // followed in this pass. For a = b, b = c and c = 5 the pass yields a = c and b = 5, but a = 5
    // only follows in the next call of Simplify.
    for (size_t k = entries[e].Links.size(); k-- > 0;) {
      const TRelLink link = entries[e].Links[k];
      if (link.Op != TzvSqlRelOp::roEQ || link.Target < 0 || !link.Linkable || static_cast<size_t>(link.Target) == e)
        continue;
      const size_t target = static_cast<size_t>(link.Target);
      for (size_t m = 0; m < entries[target].Links.size(); ++m) {
        const TRelLink other = entries[target].Links[m];
        // A link back to the entry itself would become a comparison of the column with itself.
        if (other.Target == static_cast<int32_t>(e)) continue;
        // Checks operator, target and expression, so a fact reached by two routes is recorded
        // once. For links between columns both expressions are nil and the target decides.
        const bool known = std::any_of(entries[e].Links.begin(), entries[e].Links.end(), [&](const TRelLink& aLink) {
          return aLink.Op == other.Op && aLink.Target == other.Target &&
                 TzvSqlNode::NodesIdentical(aLink.Expr, other.Expr);
        });
        if (known) continue;
        TRelLink copy = other;
        copy.Added = true;
        entries[e].Links.push_back(copy);
        anyAdded = true;
      }
    }
  }
  if (!anyAdded) return false;
  // 3. Emit the new comparisons that are not there yet.
  bool appended = false;
  for (const TRelEntry& e : entries)
    for (const TRelLink& link : e.Links) {
      if (!link.Added) continue;
      // The candidate is built as a complete factor first, so that it can be compared with the
      // existing ones through Equals; it is freed again if it is already there.
      auto* factor = new TzvSqlCondFactor(this);
      auto* simple = new TzvSqlCPSimple(factor);
      factor->SetCondPrimary(simple);
      // A clone of the sample is used because the original still belongs to the factor it was
      // found in.
      simple->SetSimpleExp1(static_cast<TzvSqlSimpleExpression*>(e.Sample->Clone(simple)));
      simple->SetRelOp(link.Op);
      if (link.Target >= 0) {
        const TRelEntry& t = entries[static_cast<size_t>(link.Target)];
        simple->SetSimpleExp2(static_cast<TzvSqlSimpleExpression*>(t.Sample->Clone(simple)));
      } else
        simple->SetSimpleExp2(static_cast<TzvSqlSimpleExpression*>(link.Expr->Clone(simple)));
      // This test also lets the rewriting come to an end. A factor appended a second time would be
      // removed as a duplicate by the next Simplify and derived again by the one after, with true
      // returned each time.
      const bool present = std::any_of(fCondFactorList.begin(), fCondFactorList.end(),
                                       [&](TzvSqlCondFactor* f) { return f->Equals(factor); });
      if (present)
        factor->Free();
      else {
        AddCondFactor(factor);
        appended = true;
      }
    }
  return appended;
}

void TzvSqlCondTerm::Assign(const TzvSqlNode& aSource) {
  const auto* source = dynamic_cast<const TzvSqlCondTerm*>(&aSource);
  if (source == nullptr) RaiseNotCompatible(aSource);
  ClearFactors();
  FLocation = source->FLocation;
  for (TzvSqlCondFactor* f : source->fCondFactorList)
    fCondFactorList.push_back(static_cast<TzvSqlCondFactor*>(f->Clone(this)));
}

// Compares position by position, so a AND b is not equal to b AND a. Two terms that differ only in
// order are both kept by the duplicate check.
bool TzvSqlCondTerm::Equals(const TzvSqlNode* aNode) const {
  const auto* other = dynamic_cast<const TzvSqlCondTerm*>(aNode);
  if (other == nullptr || other->fCondFactorList.size() != fCondFactorList.size()) return false;
  for (size_t i = 0; i < fCondFactorList.size(); ++i)
    if (!fCondFactorList[i]->Equals(other->fCondFactorList[i])) return false;
  return true;
}

TzvString TzvSqlCondTerm::ToString() const {
  TzvString text;
  for (size_t i = 0; i < fCondFactorList.size(); ++i) {
    // The pieces bring their own leading blank, so the keyword is added without a trailing one.
    if (i > 0) text += u" AND";
    text += fCondFactorList[i]->ToString();
  }
  return text;
}

void TzvSqlCondTerm::Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
  aCallback(this, aUserData);
  for (TzvSqlCondFactor* f : fCondFactorList)
    f->Traverse(aCallback, aUserData, aIncludeNested);
}

// Writes the number of factors and then the factors in order, which is what LoadFromStream
// expects. Levels and known values are not stored and have to be set again after loading.
void TzvSqlCondTerm::SaveToStream(TzvSqlPSMWriter& aStream) const {
  aStream.WriteInt(static_cast<int32_t>(fCondFactorList.size()));
  for (TzvSqlCondFactor* f : fCondFactorList)
    aStream.WriteNode(*f);
}

void TzvSqlCondTerm::LoadFromStream(TzvSqlPSMReader& aStream) {
  // Drops the factors held so far, so that loading replaces the contents and does not add to them.
  ClearFactors();
  const int32_t count = aStream.ReadCount(6);
  for (int32_t i = 0; i < count; ++i)
    fCondFactorList.push_back(aStream.ReadNodeAs<TzvSqlCondFactor>(this));
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlCondExp

TzvSqlCondExp::~TzvSqlCondExp() {
  ClearTerms();
}

void TzvSqlCondExp::ClearTerms() {
  for (TzvSqlCondTerm*& t : CondTermList)
    zvCondFree(t);
  CondTermList.clear();
}

// Takes ownership of aTerm, which ClearTerms, DeleteCondTerm or SetCondTerm later frees.
TzvSqlCondTerm* TzvSqlCondExp::AddCondTerm(TzvSqlCondTerm* aTerm) {
  zvSqlAppendCharged(CondTermList, aTerm);
  return aTerm;
}

void TzvSqlCondExp::DeleteCondTerm(int32_t aIndex) {
  TzvSqlCondTerm* t = CondTerm(aIndex);
  CondTermList.erase(CondTermList.begin() + aIndex);
  t->Free();
}

void TzvSqlCondExp::SetCondTerm(int32_t aIndex, TzvSqlCondTerm* aTerm) {
  TzvSqlCondTerm* old = CondTerm(aIndex);
  CondTermList[static_cast<size_t>(aIndex)] = aTerm;
  // The old term is freed after the slot has been overwritten, and not at all when the same term
  // is set again.
  if (old != aTerm) old->Free();
}

bool TzvSqlCondExp::RequiresTableScan(TzvSqlContext* aContext) {
  return std::any_of(CondTermList.begin(), CondTermList.end(),
                     [&](TzvSqlCondTerm* t) { return t->RequiresTableScan(aContext); });
}

// Evaluates the whole condition with no factor skipped and caches the result; partial runs through
// AsBooleanLevel with a higher level bypass the cache of the condition.
TzvSqlTriStateBool TzvSqlCondExp::AsBooleanTerms(TzvSqlContext* aContext) {
  TzvSqlTriStateBool result;
  if (IsValueCached(aContext, result)) return result;
  result = AsBooleanLevel(INT32_MIN, aContext);
  SetCachedValue(aContext, result);
  return result;
}

// A term whose factors were all skipped at aLevel is TRUE and makes the whole OR TRUE. A partial
// run can thus reject a row early but cannot accept one for good.
TzvSqlTriStateBool TzvSqlCondExp::AsBooleanLevel(int32_t aLevel, TzvSqlContext* aContext) {
  // An empty condition is UNKNOWN, in contrast to an empty term, which is TRUE. GetValue matches
  // this by giving Null.
  if (CondTermList.empty()) return TzvSqlTriStateBool::tsbUnknown;
  // OR: TRUE decides at once; UNKNOWN only when no term is TRUE.
  TzvSqlTriStateBool result = TzvSqlTriStateBool::tsbFalse;
  for (TzvSqlCondTerm* t : CondTermList) {
    const TzvSqlTriStateBool v = t->AsBooleanLevel(aLevel, aContext);
    if (v == TzvSqlTriStateBool::tsbTrue) return v;
    // A later TRUE can still outweigh UNKNOWN, so the loop goes on.
    if (v == TzvSqlTriStateBool::tsbUnknown) result = v;
  }
  return result;
}

void TzvSqlCondExp::GetValue(TzvSqlContext* aContext, TzvVariant& aValue) {
  if (CondTermList.empty())
    aValue = TzvVariant::Null();
  else if (CondTermList.size() == 1)
    CondTermList[0]->GetValue(aContext, aValue);
  else
    aValue = TriStateBoolToVariant(AsBoolean(aContext));
}

// One term passes on its own nature, so a condition that only wraps a number is not a Boolean;
// none or several terms always make one.
bool TzvSqlCondExp::IsBoolean(TzvSqlContext* aContext) {
  return CondTermList.size() != 1 || CondTermList[0]->IsBoolean(aContext);
}

TzvFieldType TzvSqlCondExp::GetType(TzvSqlContext* aContext) {
  if (CondTermList.size() == 1) return CondTermList[0]->GetType(aContext);
  // The terms of an OR must each be Boolean. A single term was handled above and may have any
  // type, as in a parenthesised number.
  for (TzvSqlCondTerm* t : CondTermList)
    if (t->GetType(aContext) != TzvFieldType::zvtBoolean) RaiseTypeMismatch(TzvString());
  return TzvFieldType::zvtBoolean;
}

int32_t TzvSqlCondExp::GetSize(TzvSqlContext* aContext) {
  return CondTermList.size() == 1 ? CondTermList[0]->GetSize(aContext) : 1;
}

int32_t TzvSqlCondExp::GetDecimals(TzvSqlContext* aContext) {
  return CondTermList.size() == 1 ? CondTermList[0]->GetDecimals(aContext) : 0;
}

TzvString TzvSqlCondExp::GetTitle(bool aQualified) {
  return CondTermList.size() == 1 ? CondTermList[0]->GetTitle(aQualified) : TzvString(u"COND");
}

TzvLocaleDescriptor* TzvSqlCondExp::GetLocaleDesc(TzvSqlContext* aContext) {
  return CondTermList.empty() ? nullptr : CondTermList[0]->GetLocaleDesc(aContext);
}

void TzvSqlCondExp::MatchType(TzvSqlContext* aContext, TzvFieldType aExpectedType) {
  if (CondTermList.size() == 1)
    CondTermList[0]->MatchType(aContext, aExpectedType);
  else if (GetType(aContext) != aExpectedType)
    RaiseTypeMismatch(TzvString());
}

void TzvSqlCondExp::CheckIfStatic(TzvSqlContext* aContext) {
  zvSqlCompositeStatic(senHasStaticValue, CondTermList.size(),
                       [&](size_t i) { return CondTermList[i]->HasStaticValue(aContext); });
}

void TzvSqlCondExp::SetLevelDep(TzvSqlContext* aContext, const std::vector<TzvSqlTableProxy*>& aRangeTables) {
  for (TzvSqlCondTerm* t : CondTermList)
    t->SetLevelDep(aContext, aRangeTables);
}

bool TzvSqlCondExp::GetOneSidedFactors(const TzvString& aTableName, TzvSqlCondFactorArray*& aList) {
  aList = nullptr;
  // Reads the first term alone. As with the term's own method, a list that comes back has to be
  // deleted by the caller.
  return !CondTermList.empty() && CondTermList[0]->GetOneSidedFactors(aTableName, aList);
}

bool TzvSqlCondExp::IsCorrelationTo(const TzvString& aMasterTable, TzvString& aColumnName,
                                    TzvString& aCorrelatedColumn) {
  return CondTermList.size() == 1 && CondTermList[0]->IsCorrelationTo(aMasterTable, aColumnName, aCorrelatedColumn);
}

bool TzvSqlCondExp::IsCorrelationTo(const TzvString& aDetailTable) {
  return CondTermList.size() == 1 && CondTermList[0]->IsCorrelationTo(aDetailTable);
}

bool TzvSqlCondExp::IsAggregate(bool aStrict) {
  return CondTermList.size() == 1 && CondTermList[0]->IsAggregate(aStrict);
}

bool TzvSqlCondExp::IsFieldFrom(TzvSqlContext* aContext, TzvSqlTableProxy* aTable, bool aSameCase,
                                TzvSqlFieldProxy*& aFieldReferenced) {
  return CondTermList.size() == 1 && CondTermList[0]->IsFieldFrom(aContext, aTable, aSameCase, aFieldReferenced);
}

bool TzvSqlCondExp::IsLocalVariable(TzvSqlContext* aContext, TzvString& aLocalName) {
  return CondTermList.size() == 1 && CondTermList[0]->IsLocalVariable(aContext, aLocalName);
}

bool TzvSqlCondExp::IsCorrelatedSubquery(TzvSqlContext* aContext) {
  return CondTermList.size() == 1 && CondTermList[0]->IsCorrelatedSubquery(aContext);
}

// A CONTAINS may stand in a condition of a single term only. As soon as there is an OR, one found
// in any of its terms raises an exception and nothing is returned.
TzvSqlCPContains* TzvSqlCondExp::GetContainsPrimary() {
  if (CondTermList.size() == 1) return CondTermList[0]->GetContainsPrimary();
  for (TzvSqlCondTerm* t : CondTermList)
    if (t->GetContainsPrimary() != nullptr) RaiseContainsCombined();
  return nullptr;
}

bool TzvSqlCondExp::DependsOn(TzvSqlContext* aContext, TzvSqlTableProxy* aTable) {
  return std::any_of(CondTermList.begin(), CondTermList.end(),
                     [&](TzvSqlCondTerm* t) { return t->DependsOn(aContext, aTable); });
}

bool TzvSqlCondExp::RefersTo(const TzvString& aTableName) {
  return std::any_of(CondTermList.begin(), CondTermList.end(),
                     [&](TzvSqlCondTerm* t) { return t->RefersTo(aTableName); });
}

bool TzvSqlCondExp::RefersTo(const TzvString& aTableName, const TzvString& aColumnName) {
  return std::any_of(CondTermList.begin(), CondTermList.end(),
                     [&](TzvSqlCondTerm* t) { return t->RefersTo(aTableName, aColumnName); });
}

bool TzvSqlCondExp::RefersToContextVars(TzvSqlContext* aContext) {
  return std::any_of(CondTermList.begin(), CondTermList.end(),
                     [&](TzvSqlCondTerm* t) { return t->RefersToContextVars(aContext); });
}

bool TzvSqlCondExp::IsValidFilterStatement() {
  return std::all_of(CondTermList.begin(), CondTermList.end(),
                     [](TzvSqlCondTerm* t) { return t->IsValidFilterStatement(); });
}

bool TzvSqlCondExp::IsDeterministic(TzvSqlContext* aContext, bool aWithinRow) {
  return std::all_of(CondTermList.begin(), CondTermList.end(),
                     [&](TzvSqlCondTerm* t) { return t->IsDeterministic(aContext, aWithinRow); });
}

bool TzvSqlCondExp::AllColumnReferencesQualified(const TzvString& aAliasName, TzvStringList* aQualRefList) {
  return std::all_of(CondTermList.begin(), CondTermList.end(),
                     [&](TzvSqlCondTerm* t) { return t->AllColumnReferencesQualified(aAliasName, aQualRefList); });
}

void TzvSqlCondExp::Validate(TzvSqlContext* aContext) {
  for (TzvSqlCondTerm* t : CondTermList)
    t->Validate(aContext);
}

void TzvSqlCondExp::Unbind() {
  for (TzvSqlCondTerm* t : CondTermList)
    t->Unbind();
}

// Works towards a flat OR of ANDs, from the cheap steps to the costly ones: drop duplicate terms,
// open parentheses, multiply out, simplify the terms, absorb. Each change ends the call with true,
// because the loops would otherwise go on with freed terms or shifted indexes.
bool TzvSqlCondExp::Simplify(TzvSqlContext* aContext) {
  // Multiplying out makes the tree grow: (a OR b) AND (c OR d) ends as four terms. The limit stops
  // further rewriting once there are too many, and the tree stays correct as it is.
  // GetContainsPrimary can itself raise for a CONTAINS inside an OR.
  if (CondTermCount() > zvSqlMaxSimplifyTerms || GetContainsPrimary() != nullptr) return false;
  // Duplicate terms: the later of two equal terms goes.
  bool removed = false;
  for (int32_t i = 0; i < CondTermCount(); ++i)
    for (int32_t j = CondTermCount() - 1; j > i; --j)
      if (CondTerm(i)->Equals(CondTerm(j))) {
        DeleteCondTerm(j);
        removed = true;
      }
  if (removed) return true;

  for (int32_t i = 0; i < CondTermCount(); ++i) {
    TzvSqlCondTerm* t = CondTerm(i);
    // A term that is only "(a AND b)" becomes a AND b.
    if (t->CondFactorCount() == 1 && !t->CondFactor(0)->FUnaryNot) {
      TzvSqlCondExp* inner = zvCondWrapped(t->CondFactor(0)->FCondPrimary);
      if (inner != nullptr && inner->CondTermCount() == 1) {
        // The clone is complete before SetCondTerm frees the old term, which contains inner.
        // Neither t nor inner may be used afterwards.
        SetCondTerm(i, static_cast<TzvSqlCondTerm*>(inner->CondTerm(0)->Clone(this)));
        return true;
      }
    }
    // (a OR b) AND c becomes a AND c OR b AND c.
    for (int32_t k = 0; k < t->CondFactorCount(); ++k) {
      TzvSqlCondFactor* f = t->CondFactor(k);
      if (f->FUnaryNot) continue;
      TzvSqlCondExp* inner = zvCondWrapped(f->FCondPrimary);
      // An empty inner condition has to be skipped: it would add no terms, and the deletion below
      // would then remove this one without a replacement. A condition that requires a table scan
      // is not copied into several terms either.
      if (inner == nullptr || inner->CondTermCount() == 0 || inner->RequiresTableScan(aContext)) continue;
      for (TzvSqlCondTerm* u : inner->CondTermList) {
        // Each alternative gets its own clones of the remaining factors, since a factor can have
        // only one owner. If f is the only factor, nothing is added and (a OR b) simply becomes
        // the two terms a and b.
        auto* term = static_cast<TzvSqlCondTerm*>(u->Clone(this));
        for (int32_t m = 0; m < t->CondFactorCount(); ++m)
          if (m != k) term->AddCondFactor(static_cast<TzvSqlCondFactor*>(t->CondFactor(m)->Clone(term)));
        // Appends at the end, so i still denotes the old term for the deletion, and (a OR b) AND c
        // OR d turns into d OR a AND c OR b AND c.
        AddCondTerm(term);
      }
      // Frees t together with f and inner, so it must follow the last clone.
      DeleteCondTerm(i);
      return true;
    }
  }
  for (TzvSqlCondTerm* t : CondTermList)
    if (t->Simplify(aContext)) return true;
  // Absorption: a AND b goes when a alone is a term too.
  for (int32_t i = 0; i < CondTermCount(); ++i)
    for (int32_t j = 0; j < CondTermCount(); ++j) {
      TzvSqlCondTerm* ti = CondTerm(i);
      TzvSqlCondTerm* tj = CondTerm(j);
      // The absorbing term must have fewer factors than the other one. In a OR a AND b the first
      // covers the second, which goes; the result is the same for UNKNOWN operands as well.
      if (i == j || ti->CondFactorCount() >= tj->CondFactorCount()) continue;
      // Looks for each factor of ti anywhere in tj, so the order does not matter here, unlike in
      // TzvSqlCondTerm::Equals. An empty ti covers everything, which fits because an empty term is
      // TRUE.
      const bool covered =
          std::all_of(ti->CondFactorList().begin(), ti->CondFactorList().end(), [&](TzvSqlCondFactor* fi) {
            return std::any_of(tj->CondFactorList().begin(), tj->CondFactorList().end(),
                               [&](TzvSqlCondFactor* fj) { return fi->Equals(fj); });
          });
      if (covered) {
        DeleteCondTerm(j);
        return true;
      }
    }
  return false;
}

void TzvSqlCondExp::Assign(const TzvSqlNode& aSource) {
  const auto* source = dynamic_cast<const TzvSqlCondExp*>(&aSource);
  if (source == nullptr) RaiseNotCompatible(aSource);
  ClearTerms();
  // Copied with the terms because it decides whether Simplify may add implied comparisons to them;
  // a clone without it could be rewritten differently.
  UnknownIsFalse = source->UnknownIsFalse;
  for (TzvSqlCondTerm* t : source->CondTermList)
    CondTermList.push_back(static_cast<TzvSqlCondTerm*>(t->Clone(this)));
}

// Like the comparison of terms this depends on the order: a OR b and b OR a are different here.
bool TzvSqlCondExp::Equals(const TzvSqlNode* aNode) const {
  const auto* other = dynamic_cast<const TzvSqlCondExp*>(aNode);
  if (other == nullptr || other->CondTermList.size() != CondTermList.size()) return false;
  for (size_t i = 0; i < CondTermList.size(); ++i)
    if (!CondTermList[i]->Equals(other->CondTermList[i])) return false;
  return true;
}

TzvString TzvSqlCondExp::ToString() const {
  TzvString text;
  for (size_t i = 0; i < CondTermList.size(); ++i) {
    if (i > 0) text += u" OR";
    text += CondTermList[i]->ToString();
  }
  return text;
}

void TzvSqlCondExp::Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
  aCallback(this, aUserData);
  for (TzvSqlCondTerm* t : CondTermList)
    t->Traverse(aCallback, aUserData, aIncludeNested);
}

void TzvSqlCondExp::SaveToStream(TzvSqlPSMWriter& aStream) const {
  aStream.WriteInt(static_cast<int32_t>(CondTermList.size()));
  for (TzvSqlCondTerm* t : CondTermList)
    aStream.WriteNode(*t);
}

void TzvSqlCondExp::LoadFromStream(TzvSqlPSMReader& aStream) {
  ClearTerms();
  const int32_t count = aStream.ReadCount(6);
  for (int32_t i = 0; i < count; ++i)
    CondTermList.push_back(aStream.ReadNodeAs<TzvSqlCondTerm>(this));
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlFacCond

void TzvSqlFacCond::SetCondExp(TzvSqlCondExp* aCondExp) {
  // Setting the same condition again must not free it; any other one replaces the old condition
  // and is owned by this factor from then on.
  if (aCondExp == FCondExp) return;
  Clear();
  FCondExp = aCondExp;
}

void TzvSqlFacCond::Clear() {
  zvCondFree(FCondExp);
}

// The type is that of the condition inside. A minus in front needs a number, so -(a < b) raises
// here. TypeKnown is set last and stays unset when the check fails.
void TzvSqlFacCond::CheckType(TzvSqlContext* aContext) {
  FType = FCondExp->GetType(aContext);
  if (FUnaryMinus && !IsNumericType(FType)) RaiseOperatorMismatch(nullptr, ToString());
  TypeKnown = true;
}

void TzvSqlFacCond::CheckIfStatic(TzvSqlContext* aContext) {
  senHasStaticValue = FCondExp->HasStaticValue(aContext);
}

void TzvSqlFacCond::GetValue(TzvSqlContext* aContext, TzvVariant& aValue) {
  if (IsValueCached(aContext, aValue)) return;
  FCondExp->GetValue(aContext, aValue);
  // Null and empty values have no sign to change and pass through. A negation that does not
  // succeed raises before anything is cached.
  if (FUnaryMinus && !aValue.IsNull() && !aValue.IsEmpty() && zvSqlNegate(aValue) != TzvSqlArithStatus::asOk)
    throw EzvInternalSQLException(u"Integer overflow [" + zvSqlTrimmedText(ToString()) + u"]");
  // Stored after the sign has been applied, so a cache hit must not be negated again.
  SetCachedValue(aContext, aValue);
}

int32_t TzvSqlFacCond::GetSize(TzvSqlContext* aContext) {
  return FCondExp->GetSize(aContext);
}

int32_t TzvSqlFacCond::GetDecimals(TzvSqlContext* aContext) {
  return FCondExp->GetDecimals(aContext);
}

TzvLocaleDescriptor* TzvSqlFacCond::GetLocaleDesc(TzvSqlContext* aContext) {
  return FCondExp->GetLocaleDesc(aContext);
}

void TzvSqlFacCond::MatchType(TzvSqlContext* aContext, TzvFieldType aExpectedType) {
  FCondExp->MatchType(aContext, aExpectedType);
}

// Only the condition inside is rewritten. The parentheses themselves are removed further up, by
// the factor, term or condition that finds them through zvCondWrapped.
bool TzvSqlFacCond::Simplify(TzvSqlContext* aContext) {
  return FCondExp->Simplify(aContext);
}

TzvString TzvSqlFacCond::GetTitle(bool aQualified) {
  return FCondExp->GetTitle(aQualified);
}

bool TzvSqlFacCond::IsDeterministic(TzvSqlContext* aContext, bool aWithinRow) {
  return FCondExp->IsDeterministic(aContext, aWithinRow);
}

bool TzvSqlFacCond::IsAggregate(bool aStrict) {
  return FCondExp->IsAggregate(aStrict);
}

bool TzvSqlFacCond::IsCorrelatedSubquery(TzvSqlContext* aContext) {
  return FCondExp->IsCorrelatedSubquery(aContext);
}

TzvSqlCPContains* TzvSqlFacCond::GetContainsPrimary() {
  // Tolerates a missing condition, so it can be called on a factor that is not filled yet.
  return FCondExp != nullptr ? FCondExp->GetContainsPrimary() : nullptr;
}

bool TzvSqlFacCond::DependsOn(TzvSqlContext* aContext, TzvSqlTableProxy* aTable) {
  return FCondExp->DependsOn(aContext, aTable);
}

bool TzvSqlFacCond::RefersTo(const TzvString& aTableName) {
  return FCondExp->RefersTo(aTableName);
}

bool TzvSqlFacCond::RefersTo(const TzvString& aTableName, const TzvString& aColumnName) {
  return FCondExp->RefersTo(aTableName, aColumnName);
}

bool TzvSqlFacCond::RefersToContextVars(TzvSqlContext* aContext) {
  return FCondExp->RefersToContextVars(aContext);
}

bool TzvSqlFacCond::AllColumnReferencesQualified(const TzvString& aAliasName, TzvStringList* aQualRefList) {
  return FCondExp->AllColumnReferencesQualified(aAliasName, aQualRefList);
}

// Unbinds the condition first and then the state this node has from its base class, so both levels
// are bound afresh together.
void TzvSqlFacCond::Unbind() {
  FCondExp->Unbind();
  TzvSqlFac::Unbind();
}

void TzvSqlFacCond::Assign(const TzvSqlNode& aSource) {
  const auto* source = dynamic_cast<const TzvSqlFacCond*>(&aSource);
  if (source == nullptr) RaiseNotCompatible(aSource);
  Clear();
  // The base class copies its own part, after which the condition is cloned with this node as its
  // parent.
  TzvSqlFac::Assign(aSource);
  if (source->FCondExp != nullptr) FCondExp = static_cast<TzvSqlCondExp*>(source->FCondExp->Clone(this));
}

bool TzvSqlFacCond::Equals(const TzvSqlNode* aNode) const {
  const auto* other = dynamic_cast<const TzvSqlFacCond*>(aNode);
  // The operator that joins the factor to its neighbours and the minus count as well, so (a) and
  // -(a) are different even with identical conditions inside.
  return other != nullptr && other->FMulOp == FMulOp && other->FUnaryMinus == FUnaryMinus &&
         NodesIdentical(FCondExp, other->FCondExp);
}

TzvString TzvSqlFacCond::ToString() const {
  // The condition's text starts with a blank of its own, which is trimmed so that it follows the
  // bracket directly. A missing condition prints as an empty pair of brackets.
  return TzvSqlFac::ToString() + u" (" + (FCondExp != nullptr ? zvSqlTrimmedText(FCondExp->ToString()) : u"") + u")";
}

void TzvSqlFacCond::Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
  aCallback(this, aUserData);
  if (FCondExp != nullptr) FCondExp->Traverse(aCallback, aUserData, aIncludeNested);
}

// The part of the base class comes first and the condition second; LoadFromStream depends on that
// order.
void TzvSqlFacCond::SaveToStream(TzvSqlPSMWriter& aStream) const {
  TzvSqlFac::SaveToStream(aStream);
  aStream.WriteNode(*FCondExp);
}

void TzvSqlFacCond::LoadFromStream(TzvSqlPSMReader& aStream) {
  TzvSqlFac::LoadFromStream(aStream);
  Clear();
  FCondExp = aStream.ReadNodeAs<TzvSqlCondExp>(this);
}

// Registers the condition nodes along with the predicate kinds that can stand below them. A new
// node class that is to be written and read through the streams needs its own entry here.
void zvsqlRegisterConditions() {
  RegisterNodeType<TzvSqlCondExp>();
  RegisterNodeType<TzvSqlCondTerm>();
  RegisterNodeType<TzvSqlCondFactor>();
  RegisterNodeType<TzvSqlFacCond>();
  RegisterNodeType<TzvSqlCPSimple>();
  RegisterNodeType<TzvSqlAllOrAnyClause>();
  RegisterNodeType<TzvSqlCPBetween>();
  RegisterNodeType<TzvSqlCPIn>();
  RegisterNodeType<TzvSqlCPIs>();
  RegisterNodeType<TzvSqlCPIsNullFilterOnField>();
  RegisterNodeType<TzvSqlCPExists>();
  RegisterNodeType<TzvSqlCPUnique>();
  RegisterNodeType<TzvSqlCPMatch>();
}
