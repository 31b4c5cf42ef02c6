/*
 * Evaluates one SQL comparison: an expression against a second expression or against an ALL/ANY
 * subquery, or a bare expression passed through as it is. CheckType runs first, on Validate or the
 * first GetValue; it settles types, locales and padding and then picks a fast path where one fits.
 * GetValue tries the native field-to-field comparer, then the plain-number comparison, and last
 * the general way over variants. Both fast paths hold pointers into the bound expressions, so
 * Unbind, Clear and a new CheckType drop them. Subquery work goes through the hooks of
 * zvSqlSubqueryOps. The remaining methods answer questions about the comparison's shape (joins,
 * filters, correlations) or copy, print and stream the node.
 */
#include "zvsqlCPComp.h"

#include <cstring>

#include "zvllException.h"
#include "zvsdLocaleDescriptor.h"
#include "zvsqlContext.h"
#include "zvsqlFactors.h"
#include "zvsqlFieldProxy.h"
#include "zvsqlFieldRef.h"
#include "zvsqlLiteral.h"
#include "zvsqlNativeComparer.h"
#include "zvsqlSimpleExpr.h"
#include "zvsqlStream.h"
#include "zvsqlTableProxy.h"

// What a native comparer reads of a bound field: the field proxy's type, buffer, NULL bit and locale.
class TzvSqlNativeFieldAdapter final : public IzvSqlNativeField {
public:
  explicit TzvSqlNativeFieldAdapter(TzvSqlFieldProxy* aField) noexcept : fField(aField) {}
  TzvFieldType NativeFieldType() const override { return fField->GetRealType(); }
  const uint8_t* NativeBuffer() const override { return fField->GetFieldBuffer(); }
  bool NativeIsNull() const override { return fField->IsNull(); }
  const TzvLocaleDescriptor* NativeLocale() const override { return fField->GetLocaleDesc(); }

private:
  // Not owned. The adapter reads the proxy on each call, so it follows the current row, and the
  // proxy must stay valid until FreeNativeComparer deletes the adapter.
  TzvSqlFieldProxy* fField;
};

namespace {

// Takes the pointer by reference and sets it to nil, so freeing the same member again, as Clear
// followed by another Clear would, does nothing.
template <class T> void zvCompFree(T*& aNode) {
  if (aNode != nullptr) aNode->Free();
  aNode = nullptr;
}

// Nil in, nil out: Assign uses this for the right side too, which is absent in a bare expression
// or a quantified comparison. The copy gets aParent as its parent and belongs to the caller.
TzvSqlSimpleExpression* zvCompClone(const TzvSqlSimpleExpression* aExp, TzvSqlNode* aParent) {
  return aExp != nullptr ? static_cast<TzvSqlSimpleExpression*>(aExp->Clone(aParent)) : nullptr;
}

// The side is a plain column; aTable and aColumn are its qualifier and name.
bool zvCompColumn(TzvSqlSimpleExpression* aExp, TzvString& aTable, TzvString& aColumn) {
  aTable.clear();
  aColumn.clear();
  return aExp != nullptr && aExp->IsColumn(aTable, aColumn);
}

// aField is set to nil first, so no field from an earlier attempt is left in it when aExp is nil.
// The callers that try both sides in turn reuse the same output variable.
bool zvCompFieldFrom(TzvSqlContext* aContext, TzvSqlSimpleExpression* aExp, TzvSqlTableProxy* aTable,
                     TzvSqlFieldProxy*& aField, bool aRaise) {
  aField = nullptr;
  return aExp != nullptr && aExp->IsFieldFrom(aContext, aTable, aField, true, true, aRaise);
}

// The column side names a field of aTable (unqualified, by table name without alias, or by alias).
bool zvCompColumnOfByName(TzvSqlSimpleExpression* aExp, TzvSqlTableProxy* aTable, TzvString& aColumnName) {
  TzvString table, column;
  if (aTable == nullptr || !zvCompColumn(aExp, table, column) || aTable->FieldByName(column) == nullptr) return false;
  // An alias hides the table's own name. For Orders with alias o, o.Id and a plain Id are accepted
  // but Orders.Id is not; without an alias, Orders.Id is accepted. aColumnName is written only on
  // success.
  const bool named = table.empty() || (aTable->Alias().empty() && zvSameTextAscii(table, aTable->Name())) ||
                     zvSameTextAscii(table, aTable->Alias());
  if (named) aColumnName = column;
  return named;
}

// The monitor is taken while the locale is still alive. Later zvCompLocaleGone asks the monitor
// and so need not read through a locale pointer that may already be dead.
void zvCompKeepLocale(TzvLocaleDescriptor* aLocale, TzvRef<IzvLifetimeMonitorRef>& aMonitor) {
  aMonitor = aLocale != nullptr ? aLocale->GetLifetimeMonitor() : TzvRef<IzvLifetimeMonitorRef>();
}

// A nil locale, or one that supplied no monitor, counts as still there; only a monitor that
// reports the end of its locale makes the caller fetch the locale again.
bool zvCompLocaleGone(TzvLocaleDescriptor* aLocale, const TzvRef<IzvLifetimeMonitorRef>& aMonitor) {
  return aLocale != nullptr && aMonitor.Get() != nullptr && !aMonitor->IsAlive();
}

// The expression is of type Boolean; false when its type cannot be told yet.
bool zvCompIsBoolean(TzvSqlContext* aContext, TzvSqlSimpleExpression* aExp) {
  try {
    return aExp->GetType(aContext) == TzvFieldType::zvtBoolean;
  } catch (const std::exception&) {
    // A type that cannot be told makes Simplify leave NOT x as it stands rather than fail the
    // statement at that point.
    return false;
  }
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// Builders

TzvSqlSimpleExpression* zvSqlNewBooleanExpr(TzvSqlNode* aParent, const TzvVariant& aValue) {
  // Builds the full chain of expression, term, factor and literal, each node with the one above it
  // as parent, because the rest of the tree expects an expression and not a bare literal. The
  // caller owns the returned root; Simplify hands it to SetSimpleExp2.
  auto* expr = new TzvSqlSimpleExpression(aParent);
  auto* term = new TzvSqlTerm(expr);
  expr->AddTerm(term);
  auto* fac = new TzvSqlFacLit(term);
  term->AddFactor(fac);
  // A Null value needs the NULL literal node, which IsNullLiteral recognises and GetValue treats
  // in its own way; a Boolean literal holding Null would be another kind of node.
  if (aValue.IsNull())
    fac->SetLiteral(new TzvSqlNullLiteral(fac));
  else {
    auto* literal = new TzvSqlBooleanLiteral(fac);
    literal->FValue = aValue;
    fac->SetLiteral(literal);
  }
  return expr;
}

TzvSqlSimpleExpression* zvSqlBuildSimpleFieldExpr(TzvSqlNode* aParent, const TzvString& aTable,
                                                  const TzvString& aColumn) {
  // The same chain as for a Boolean literal, ending in a column factor whose field reference holds
  // only names. No field is looked up here; that is left to a later binding against a context.
  auto* expr = new TzvSqlSimpleExpression(aParent);
  auto* term = new TzvSqlTerm(expr);
  expr->AddTerm(term);
  auto* fac = new TzvSqlFacColumn(term);
  term->AddFactor(fac);
  auto* ref = new TzvSqlFieldRef(fac);
  ref->SetTableNameStr(aTable);
  ref->SetFieldNameStr(aColumn);
  fac->SetFieldRef(ref);
  return expr;
}

bool zvSqlKeyRelationSegmentsEqual(const TzvSqlKeyRelationSegmentData& aSegment1,
                                   const TzvSqlKeyRelationSegmentData& aSegment2) {
  // Fields are compared by name and arguments by their text, not by pointer, so segments built
  // from separate copies of a condition can match. A missing field or argument reads as empty text
  // and therefore equals another missing one.
  const auto fieldName = [](TzvSqlFieldProxy* aField) { return aField != nullptr ? aField->FieldName() : u""; };
  const auto argText = [](TzvSqlNode* aArg) { return aArg != nullptr ? aArg->ToString() : TzvString(); };
  return aSegment1.RelationOperator == aSegment2.RelationOperator &&
         fieldName(aSegment1.RelationField) == fieldName(aSegment2.RelationField) &&
         argText(aSegment1.ArgExpression) == argText(aSegment2.ArgExpression) &&
         aSegment1.RelationKeyIsCaseInsensitive == aSegment2.RelationKeyIsCaseInsensitive &&
         aSegment1.RelationKeyFieldIsAlpha == aSegment2.RelationKeyFieldIsAlpha &&
         aSegment1.RelationKeyIndexAsc == aSegment2.RelationKeyIndexAsc && aSegment1.SameCase == aSegment2.SameCase &&
         aSegment1.IsNullTest == aSegment2.IsNullTest && aSegment1.RelationOperatorB == aSegment2.RelationOperatorB &&
         aSegment1.SameCaseB == aSegment2.SameCaseB;
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlAllOrAnyClause

TzvSqlAllOrAnyClause::~TzvSqlAllOrAnyClause() {
  zvCompFree(FSubQuery);
}

void TzvSqlAllOrAnyClause::SetSubQuery(TzvSqlNode* aSubQuery) {
  // Setting the node already held must do nothing: without this test the free below would destroy
  // the very node that is then stored.
  if (aSubQuery == FSubQuery) return;
  zvCompFree(FSubQuery);
  FSubQuery = aSubQuery;
}

TzvVariant TzvSqlAllOrAnyClause::Evaluate(TzvSqlContext* aContext, TzvSqlRelOp aOp, const TzvVariant& aValue) {
  // ALL and ANY differ only in which hook runs over the subquery's rows. A hook that is not
  // installed raises an error here, since no truth value could be given without running the
  // subquery.
  const TzvSqlSubqueryOps& ops = zvSqlSubqueryOps();
  const auto& check = FAll ? ops.CheckAllValues : ops.CheckAnyValue;
  if (!check) zvSqlRaiseNoSubqueries();
  return check(FSubQuery, aContext, aOp, aValue);
}

void TzvSqlAllOrAnyClause::MatchType(TzvSqlContext* aContext, TzvFieldType aExpectedType) {
  if (!zvSqlSubqueryOps().MatchType) zvSqlRaiseNoSubqueries();
  // The rows are compared with one value: a second selected column is refused.
  zvSqlSubqueryOps().MatchType(FSubQuery, aContext, aExpectedType, false);
}

bool TzvSqlAllOrAnyClause::DependsOn(TzvSqlContext* aContext, TzvSqlTableProxy* aTable) {
  // Without an installed hook the answer is false, unlike Evaluate and MatchType, which raise.
  // Simplify and Unbind are equally quiet: nothing is simplified and nothing is unbound.
  const auto& op = zvSqlSubqueryOps().DependsOn;
  return op && op(FSubQuery, aContext, aTable);
}

bool TzvSqlAllOrAnyClause::Simplify(TzvSqlContext* aContext) {
  const auto& op = zvSqlSubqueryOps().Simplify;
  return op && op(FSubQuery, aContext);
}

void TzvSqlAllOrAnyClause::Unbind() {
  if (zvSqlSubqueryOps().Unbind) zvSqlSubqueryOps().Unbind(FSubQuery);
}

void TzvSqlAllOrAnyClause::Assign(const TzvSqlNode& aSource) {
  const auto* source = dynamic_cast<const TzvSqlAllOrAnyClause*>(&aSource);
  if (source == nullptr) RaiseNotCompatible(aSource);
  zvCompFree(FSubQuery);
  FAll = source->FAll;
  if (source->FSubQuery != nullptr) FSubQuery = source->FSubQuery->Clone(this);
}

bool TzvSqlAllOrAnyClause::Equals(const TzvSqlNode* aNode) const {
  const auto* other = dynamic_cast<const TzvSqlAllOrAnyClause*>(aNode);
  return other != nullptr && other->FAll == FAll && NodesIdentical(FSubQuery, other->FSubQuery);
}

TzvString TzvSqlAllOrAnyClause::ToString() const {
  return (FAll ? u" ALL (" : u" ANY (") + (FSubQuery != nullptr ? zvSqlTrimmedText(FSubQuery->ToString()) : u"") + u")";
}

void TzvSqlAllOrAnyClause::Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
  aCallback(this, aUserData);
  // The clause itself is reported in every case, but its subquery is entered only when
  // aIncludeNested is set, so a caller can inspect one query level without meeting the nodes of an
  // inner one.
  if (FSubQuery != nullptr && aIncludeNested) FSubQuery->Traverse(aCallback, aUserData, aIncludeNested);
}

void TzvSqlAllOrAnyClause::SaveToStream(TzvSqlPSMWriter& aStream) const {
  aStream.WriteBool(FAll);
  // No presence flag is written, so a subquery must be set before saving. LoadFromStream reads the
  // two items in the same order and refuses a stream in which the subquery is missing.
  aStream.WriteNode(*FSubQuery);
}

void TzvSqlAllOrAnyClause::LoadFromStream(TzvSqlPSMReader& aStream) {
  FAll = aStream.ReadBool();
  zvCompFree(FSubQuery);
  FSubQuery = aStream.ReadNode(this);
  if (FSubQuery == nullptr) TzvSqlPSMReader::RaiseInvalid(u"missing subquery");
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlCPSimple

TzvSqlCPSimple::~TzvSqlCPSimple() {
  Clear();
}

void TzvSqlCPSimple::SetSimpleExp1(TzvSqlSimpleExpression* aExp) {
  if (aExp == FSimpleExp1) return;
  // The number path keeps a field reference that belongs to the old left expression, so it must be
  // cleared before that expression is freed. The next CheckType chooses again.
  fNumberColumn.Clear();
  zvCompFree(FSimpleExp1);
  FSimpleExp1 = aExp;
}

void TzvSqlCPSimple::SetSimpleExp2(TzvSqlSimpleExpression* aExp) {
  if (aExp == FSimpleExp2) return;
  // fNumberParm may point at a factor inside the old right expression. Clearing the column is
  // enough to put it out of use, as GetValue and GetTruth ask IsSet before they go near the
  // operand.
  fNumberColumn.Clear();
  zvCompFree(FSimpleExp2);
  FSimpleExp2 = aExp;
}

void TzvSqlCPSimple::SetAllOrAnyClause(TzvSqlAllOrAnyClause* aClause) {
  if (aClause == FAllOrAnyClause) return;
  zvCompFree(FAllOrAnyClause);
  FAllOrAnyClause = aClause;
}

void TzvSqlCPSimple::FreeNativeComparer() {
  // The comparer goes before the two adapters it was built on. All the pointers end as nil, so the
  // call may be repeated, and both CheckType and Unbind rely on that. The number column is dropped
  // too, which takes the node back to the general way.
  zvCompFree(NativeComparer);
  delete fNativeField1;
  delete fNativeField2;
  fNativeField1 = fNativeField2 = nullptr;
  fNumberColumn.Clear();
}

bool zvSqlRecordField(TzvSqlFieldProxy* aField) {
  // Accepts only a field whose value lies in the record as its declared type says. A blob, a
  // calculated field, a field whose real type differs from its type, or one of a metadata table is
  // refused, because its value cannot simply be read from the record buffer.
  if (aField == nullptr || aField->GetType() != aField->GetRealType() || aField->IsBlob() || aField->CalculatedField())
    return false;
  TzvSqlTableProxy* table = aField->OwnerTable();
  return table != nullptr && !table->IsMetaTable() && !table->HasMetaTableBase();
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlNumberColumn

namespace {

// The stored widths the reader knows, each with the bytes it reads.
bool zvNumberFieldType(TzvFieldType aType, int32_t aLength) {
  // The length guards against reading past the field: an Int32 with a 4-byte buffer is accepted,
  // one with 2 bytes is not. Signed and unsigned types of the same width share a limit, and a type
  // not listed here is left to the general way.
  switch (aType) {
  case TzvFieldType::zvtByte:
  case TzvFieldType::zvtInt8:
    return aLength >= 1;
  case TzvFieldType::zvtWord16:
  case TzvFieldType::zvtInt16:
    return aLength >= 2;
  case TzvFieldType::zvtWord32:
  case TzvFieldType::zvtInt32:
    return aLength >= 4;
  case TzvFieldType::zvtInt64:
  case TzvFieldType::zvtDouble:
    return aLength >= 8;
  default:
    return false;
  }
}

} // namespace

bool zvSqlNumberField(TzvSqlFieldProxy* aField) {
  return zvSqlRecordField(aField) && zvNumberFieldType(aField->GetRealType(), aField->FieldBufferLength());
}

bool TzvSqlNumberColumn::Choose(TzvSqlFacColumn* aColumn, TzvSqlContext* aContext) {
  // Cleared first, so that a refused choice leaves the column unset instead of keeping the one
  // from an earlier call.
  Clear();
  TzvSqlFieldProxy* field = nullptr;
  // Only the data-access layer's own proxies keep the record in native buffers.
  if (!zvSqlFieldAccess().NativeBuffers || aColumn == nullptr || !aColumn->IsField(aContext, field) ||
      !zvSqlNumberField(field))
    return false;
  // The reference is kept beside the proxy it gave now, so that Rebind can resolve the column
  // again under another context.
  fRef = aColumn->FieldRef();
  fField = field;
  return true;
}

TzvSqlFieldProxy* TzvSqlNumberColumn::Rebind(TzvSqlContext* aContext) {
  // Resolves the column under this context. The same proxy as before needs no further test; a
  // different one must pass the whole number-field test again, as its type or buffer length may
  // differ. Nil, also for a column that does not resolve, sends CompareNumber back to the general
  // way.
  TzvSqlFieldProxy* field = fRef->GetField(aContext, false);
  if (field == fField && field != nullptr) return field;
  if (!zvSqlNumberField(field)) return nullptr;
  fField = field;
  return field;
}

void TzvSqlCPSimple::ChooseNumberCompare(TzvSqlContext* aContext) {
  // Everything about the operand is reset before the first early return, so a comparison that no
  // longer qualifies cannot go on using an operand read for its former shape.
  fNumberColumn.Clear();
  fNumberParm = nullptr;
  fNumberKnown = false;
  fNumberPerRow = false;
  switch (FRelOp) {
  case TzvSqlRelOp::roEQ:
  case TzvSqlRelOp::roNE:
  case TzvSqlRelOp::roL:
  case TzvSqlRelOp::roLE:
  case TzvSqlRelOp::roG:
  case TzvSqlRelOp::roGE:
    break;
  default:
    return;
  }
  // A native comparer already chosen takes precedence. The NULL literal is kept out because
  // GetValue lets x = NULL hold for a Null x, whereas the number path would answer Unknown for it.
  if (NativeComparer != nullptr || FAllOrAnyClause != nullptr || FSimpleExp2 == nullptr ||
      !zvSqlFieldAccess().NativeBuffers || FSimpleExp2->IsNullLiteral())
    return;
  auto* parm = dynamic_cast<TzvSqlFacParm*>(FSimpleExp2->SingleFactor());
  // ReadNumberOperand takes a parameter's value straight from its slot, without the factor's own
  // evaluation, so the sign of -:p would be lost: with 5 in the slot the comparison would use 5
  // and not -5.
  if (parm != nullptr && parm->FUnaryMinus) return;
  // A parameter gets the level hsvNo, which makes CompareNumber read it again for each new
  // context. It is still not a per-row operand, as the last assignment of this method excludes
  // parameters.
  const TzvSqlHasStaticValue level = parm != nullptr ? TzvSqlHasStaticValue::hsvNo : FSimpleExp2->HasStaticValue(aContext);
  if (!fNumberColumn.Choose(dynamic_cast<TzvSqlFacColumn*>(FSimpleExp1->SingleFactor()), aContext)) return;
  fNumberParm = parm;
  fNumberLevel = level;
  // Any other value side (another column, a correlated subquery) is asked on every row, as the general way asks it.
  fNumberPerRow =
      parm == nullptr && level != TzvSqlHasStaticValue::hsvYes && level != TzvSqlHasStaticValue::hsvContext;
}

bool TzvSqlCPSimple::CompareValues(TzvSqlContext* aContext, const TzvVariant& aValue1, const TzvVariant& aValue2) {
  // A locale may end between two rows while the types stay checked. It is then fetched anew,
  // together with a new monitor, before its pointer is handed to SimpleCompare.
  if (zvCompLocaleGone(FLocale1, FLocale1LifetimeMonitor)) {
    FLocale1 = FSimpleExp1->GetLocaleDesc(aContext);
    zvCompKeepLocale(FLocale1, FLocale1LifetimeMonitor);
  }
  if (zvCompLocaleGone(FLocale2, FLocale2LifetimeMonitor)) {
    FLocale2 = FSimpleExp2->GetLocaleDesc(aContext);
    zvCompKeepLocale(FLocale2, FLocale2LifetimeMonitor);
  }
  return SimpleCompare(FRelOp, aValue1, aValue2, FLocale1, FLocale2, FPad1, FPad2, true);
}

void TzvSqlCPSimple::CompareNumberPerRow(TzvSqlContext* aContext, TzvSqlFieldProxy* aField,
                                         TzvSqlTriStateBool& aResult) {
  // The general way's order: a NULL column decides without asking the value side, which is asked exactly once.
  if (aField->IsNull()) {
    aResult = TzvSqlTriStateBool::tsbUnknown;
    return;
  }
  // The column is read before the right side is evaluated and is kept as a plain number, so the
  // comparison below works on that copy.
  const TzvSqlPlainNumber column = TzvSqlNumberColumn::Read(aField);
  TzvVariant value;
  // When the right side merely passes one factor through, the factor is asked directly, which
  // skips the levels of expression and term in between. This counts because the call is made for
  // every row.
  if (TzvSqlFac* factor = FSimpleExp2->PassThroughFactor())
    factor->GetValue(aContext, value);
  else
    FSimpleExp2->GetValue(aContext, value);
  if (value.IsNull()) {
    aResult = TzvSqlTriStateBool::tsbUnknown;
    return;
  }
  TzvSqlPlainNumber number;
  bool holds;
  if (zvSqlPlainNumber(value, number)) {
    holds = zvSqlComparePlainNumbers(FRelOp, column, number);
  } else {
    // Another kind (MONEY, a packed decimal): compared as the general way compares, with the value already read.
    TzvVariant left;
    FSimpleExp1->GetValue(aContext, left);
    holds = CompareValues(aContext, left, value);
  }
  aResult = holds ? TzvSqlTriStateBool::tsbTrue : TzvSqlTriStateBool::tsbFalse;
}

bool TzvSqlCPSimple::ReadNumberOperand(TzvSqlContext* aContext) {
  if (fNumberParm != nullptr) {
    // A missing slot leaves both flags false, so the operand is not plain and the general way
    // decides. A Null counts as plain, since CompareNumber can answer Unknown for it without a
    // number; fNumber is then not set and must not be read.
    const TzvVariant* slot = fNumberParm->Slot(aContext);
    fNumberSlot = slot;
    fNumberNull = slot != nullptr && slot->IsNull();
    fNumberPlain = slot != nullptr && (fNumberNull || zvSqlPlainNumber(*slot, fNumber));
  } else {
    TzvVariant value;
    FSimpleExp2->GetValue(aContext, value);
    fNumberNull = value.IsNull();
    fNumberPlain = fNumberNull || zvSqlPlainNumber(value, fNumber);
  }
  // The operand is marked as read even when it is not a plain number. Later rows of the same
  // context then see fNumberPlain false and go straight to the general way, without evaluating the
  // right side here once more.
  fNumberContext = aContext->ContextID();
  fNumberKnown = true;
  return fNumberPlain;
}

bool TzvSqlCPSimple::GetTruth(TzvSqlContext* aContext, TzvSqlTriStateBool& aTruth) {
  // A shortcut for callers that want the truth without a variant. False means that no answer was
  // given and aTruth is not to be used, not that the comparison is false; the caller then has to
  // call GetValue. Types are not checked here, so before the first CheckType the answer is always
  // false.
  return TypeChecked && fNumberColumn.IsSet() && CompareNumber(aContext, aTruth);
}

bool TzvSqlCPSimple::CompareNumber(TzvSqlContext* aContext, TzvSqlTriStateBool& aResult) {
  // Grouped keys are read from the key: the general way.
  if (aContext == nullptr || aContext->fIteratorData != nullptr) return false;
  TzvSqlFieldProxy* field = fNumberColumn.Field(aContext);
  if (field == nullptr) return false;
  if (fNumberPerRow) {
    CompareNumberPerRow(aContext, field, aResult);
    return true;
  }
  // A parameter's value is set before an execution and stays for the whole of it: each execution has a context of
  // its own, so the value is read again for every new context (and when the slot itself moved). A static
  // expression is read once (hsvYes) or once per context.
  if (!fNumberKnown ||
      (fNumberLevel != TzvSqlHasStaticValue::hsvYes && aContext->ContextID() != fNumberContext) ||
      (fNumberParm != nullptr && fNumberParm->Slot(aContext) != fNumberSlot)) {
    if (!ReadNumberOperand(aContext)) return false;
  } else if (!fNumberPlain) {
    return false;
  }
  if (fNumberNull || field->IsNull()) {
    aResult = TzvSqlTriStateBool::tsbUnknown;
    return true;
  }
  aResult = zvSqlComparePlainNumbers(FRelOp, TzvSqlNumberColumn::Read(field), fNumber) ? TzvSqlTriStateBool::tsbTrue : TzvSqlTriStateBool::tsbFalse;
  return true;
}

void TzvSqlCPSimple::ChooseNativeComparer(TzvSqlContext* aContext) {
  // Dropped first, so that each early return below leaves the node without a comparer and without
  // adapters.
  FreeNativeComparer();
  // The native comparer tells only equal, not equal or Unknown, which is enough for = and <> but
  // gives no order for < or >.
  if ((FRelOp != TzvSqlRelOp::roEQ && FRelOp != TzvSqlRelOp::roNE) || FAllOrAnyClause != nullptr ||
      FSimpleExp2 == nullptr)
    return;
  TzvSqlFieldProxy* f1 = nullptr;
  TzvSqlFieldProxy* f2 = nullptr;
  if (!zvSqlFieldAccess().NativeBuffers || !FSimpleExp1->IsField(aContext, f1) || !FSimpleExp2->IsField(aContext, f2) ||
      f1 == nullptr || f2 == nullptr)
    return;
  // The two buffers are compared as they lie, so both the declared and the real types must agree.
  // An Int32 against an Int64 column goes the general way.
  if (f1->GetType() != f2->GetType() || f1->GetRealType() != f2->GetRealType()) return;
  // The system metadata tables build their records on the fly: compare their values the generic way.
  for (TzvSqlFieldProxy* f : {f1, f2}) {
    TzvSqlTableProxy* table = f->OwnerTable();
    if (table == nullptr || table->IsMetaTable() || table->HasMetaTableBase()) return;
  }
  fNativeField1 = new TzvSqlNativeFieldAdapter(f1);
  fNativeField2 = new TzvSqlNativeFieldAdapter(f2);
  NativeComparer = GetNativeComparer(fNativeField1, fNativeField2);
  // Not every pair of fields has a comparer. The adapters made for the attempt are then freed at
  // once.
  if (NativeComparer == nullptr) FreeNativeComparer();
}

TzvString TzvSqlCPSimple::RelopLoc() {
  // The position is wanted for error messages only. Without a token of its own the node borrows
  // that of the enclosing factor, then that of the term around it, and keeps what it finds. With
  // none at all the text is empty.
  if (FRelOpTok == nullptr) {
    if (auto* factor = dynamic_cast<TzvSqlCondFactor*>(Parent())) {
      FRelOpTok = factor->FLocation;
      if (FRelOpTok == nullptr)
        if (auto* term = dynamic_cast<TzvSqlCondTerm*>(factor->Parent())) FRelOpTok = term->FLocation;
    }
  }
  return FRelOpTok != nullptr ? TokenToLocationStr(FRelOpTok) : TzvString();
}

void TzvSqlCPSimple::CheckType(TzvSqlContext* aContext) {
  const TzvFieldType t1 = FSimpleExp1->GetType(aContext);
  if (FRelOp != TzvSqlRelOp::roNone) {
    // The right side is matched to the left side's type before its own type is asked for, so that
    // an operand which takes its type from the context has one by the time CheckComparableTypes
    // looks.
    if (FAllOrAnyClause != nullptr)
      FAllOrAnyClause->MatchType(aContext, t1);
    else if (FSimpleExp2 != nullptr)
      FSimpleExp2->MatchType(aContext, t1);
  }
  if (FSimpleExp2 != nullptr)
    CheckComparableTypes(t1, FSimpleExp2->GetType(aContext), RelopLoc() + u" [" + zvSqlTrimmedText(ToString()) + u"]");
  FLocale1 = FSimpleExp1->GetLocaleDesc(aContext);
  FLocale2 = FSimpleExp2 != nullptr ? FSimpleExp2->GetLocaleDesc(aContext) : nullptr;
  zvCompKeepLocale(FLocale1, FLocale1LifetimeMonitor);
  zvCompKeepLocale(FLocale2, FLocale2LifetimeMonitor);
  if (!LocaleDescsAreCompatible(FLocale1, FLocale2))
    throw EzvInternalSQLException(u"Incompatible locales in expression:" + ToString());
  FPad1 = FSimpleExp1->GetDecimals(aContext) != 0;
  FPad2 = FSimpleExp2 != nullptr && FSimpleExp2->GetDecimals(aContext) != 0;
  // A literal takes over the padding flag of the other side: with a column whose GetDecimals is
  // not 0 against a literal, FPad1 is true and FPad2 becomes true as well. If both sides are
  // literals, the left one follows the right.
  if (FSimpleExp1->IsLiteral())
    FPad1 = FPad2;
  else if (FSimpleExp2 != nullptr && FSimpleExp2->IsLiteral())
    FPad2 = FPad1;
  // Reached only when no test above has thrown, so a failed check is repeated on the next
  // GetValue. The native comparer is chosen first because ChooseNumberCompare withdraws when there
  // is one, and because choosing it clears the number column.
  TypeChecked = true;
  ChooseNativeComparer(aContext);
  ChooseNumberCompare(aContext);
}

void TzvSqlCPSimple::GetValue(TzvSqlContext* aContext, TzvVariant& aValue) {
  if (IsValueCached(aContext, aValue)) return;
  if (!TypeChecked) CheckType(aContext);
  if (NativeComparer != nullptr) {
    const TzvSqlTriStateBool equal = NativeComparer->Compare();
    if (equal == TzvSqlTriStateBool::tsbUnknown)
      aValue = TzvVariant::Null();
    else
      aValue = TzvVariant((equal == TzvSqlTriStateBool::tsbTrue) == (FRelOp == TzvSqlRelOp::roEQ));
    SetCachedValue(aContext, aValue);
    return;
  }
  // A false from CompareNumber means only that this row is not for the fast path, as with grouped
  // keys or a right side that is no plain number. Evaluation then goes on below in the general
  // way.
  if (TzvSqlTriStateBool truth; fNumberColumn.IsSet() && CompareNumber(aContext, truth)) {
    aValue = TriStateBoolToVariant(truth);
    SetCachedValue(aContext, aValue);
    return;
  }
  TzvVariant v1;
  FSimpleExp1->GetValue(aContext, v1);
  if (FRelOp == TzvSqlRelOp::roNone)
    aValue = v1;
  else if (v1.IsNull())
    // x = NULL (the literal) holds for a Null x, whatever the operator; a quantified comparison with a Null value
    // is Null without running the subquery.
    aValue = FSimpleExp2 != nullptr && FSimpleExp2->IsNullLiteral() ? TzvVariant(true) : TzvVariant::Null();
  else if (FSimpleExp2 != nullptr) {
    TzvVariant v2;
    FSimpleExp2->GetValue(aContext, v2);
    if (v2.IsNull())
      aValue = TzvVariant::Null();
    else
      aValue = TzvVariant(CompareValues(aContext, v1, v2));
  } else if (FAllOrAnyClause != nullptr)
    aValue = FAllOrAnyClause->Evaluate(aContext, FRelOp, v1);
  else
    aValue = TzvVariant::Null();
  SetCachedValue(aContext, aValue);
}

void TzvSqlCPSimple::MatchType(TzvSqlContext* aContext, TzvFieldType aExpectedType) {
  // A bare expression takes the type expected from outside. In a comparison the two sides are
  // matched with each other instead, and what the outside expects can only be Boolean.
  if (FRelOp == TzvSqlRelOp::roNone) {
    FSimpleExp1->MatchType(aContext, aExpectedType);
    return;
  }
  if (FSimpleExp2 == nullptr) return; // a quantified comparison
  FSimpleExp2->MatchType(aContext, FSimpleExp1->GetType(aContext));
  if (aExpectedType != TzvFieldType::zvtBoolean) RaiseTypeMismatch(TzvString());
}

TzvFieldType TzvSqlCPSimple::GetType(TzvSqlContext* aContext) {
  const TzvFieldType t1 = FSimpleExp1->GetType(aContext);
  if (FSimpleExp2 == nullptr) return FAllOrAnyClause != nullptr ? TzvFieldType::zvtBoolean : t1;
  // Asking for the type also matches the right side to the left, so this call can raise a type
  // mismatch and is not a mere query.
  FSimpleExp2->MatchType(aContext, t1);
  return TzvFieldType::zvtBoolean;
}

int32_t TzvSqlCPSimple::GetSize(TzvSqlContext* aContext) {
  return FRelOp != TzvSqlRelOp::roNone ? 1 : FSimpleExp1->GetSize(aContext);
}

int32_t TzvSqlCPSimple::GetDecimals(TzvSqlContext* aContext) {
  return FSimpleExp1->GetDecimals(aContext);
}

TzvString TzvSqlCPSimple::GetTitle(bool aQualified) {
  return FRelOp != TzvSqlRelOp::roNone ? TzvString(u"COND") : FSimpleExp1->GetTitle(aQualified);
}

TzvLocaleDescriptor* TzvSqlCPSimple::GetLocaleDesc(TzvSqlContext* aContext) {
  // The result of a comparison is a Boolean and has no locale, even when both sides are text. Only
  // a bare expression hands on the locale of its value.
  if (FRelOp != TzvSqlRelOp::roNone || FAllOrAnyClause != nullptr) return nullptr;
  return FSimpleExp1->GetLocaleDesc(aContext);
}

bool TzvSqlCPSimple::IsBoolean(TzvSqlContext* aContext) {
  return FRelOp != TzvSqlRelOp::roNone || FSimpleExp1->IsBoolean(aContext);
}

bool TzvSqlCPSimple::IsAggregate(bool aStrict) {
  // Only a bare aggregate counts: SUM(x) alone can answer true, while SUM(x) > 5 answers false, as
  // the node's own value is then the comparison and not the aggregate.
  return FRelOp == TzvSqlRelOp::roNone && FSimpleExp1->IsAggregate(aStrict);
}

TzvSqlCPContains* TzvSqlCPSimple::GetContainsPrimary() {
  return FSimpleExp1 != nullptr ? FSimpleExp1->GetContainsPrimary() : nullptr;
}

void TzvSqlCPSimple::CheckIfStatic(TzvSqlContext* aContext) {
  // A comparison is marked as not static even if both of its sides are constant, as in 1 = 1.
  senHasStaticValue = TzvSqlHasStaticValue::hsvNo;
  if (FAllOrAnyClause == nullptr && FSimpleExp1 != nullptr) FSimpleExp1->HasStaticValue(aContext);
}

bool TzvSqlCPSimple::IsFieldFrom(TzvSqlContext* aContext, TzvSqlTableProxy* aTable, bool aSameCase,
                                 TzvSqlFieldProxy*& aFieldReferenced) {
  return FRelOp == TzvSqlRelOp::roNone && FAllOrAnyClause == nullptr &&
         FSimpleExp1->IsFieldFrom(aContext, aTable, aFieldReferenced, aSameCase, true, true);
}

bool TzvSqlCPSimple::IsLocalVariable(TzvSqlContext* aContext, TzvString& aLocalName) {
  return FRelOp == TzvSqlRelOp::roNone && FAllOrAnyClause == nullptr &&
         FSimpleExp1->IsLocalVariable(aContext, aLocalName);
}

bool TzvSqlCPSimple::DependsOn(TzvSqlContext* aContext, TzvSqlTableProxy* aTable) {
  if (FSimpleExp1->DependsOn(aContext, aTable)) return true;
  if (FSimpleExp2 != nullptr) return FSimpleExp2->DependsOn(aContext, aTable);
  return FAllOrAnyClause != nullptr && FAllOrAnyClause->DependsOn(aContext, aTable);
}

bool TzvSqlCPSimple::RefersTo(const TzvString& aTableName) {
  return FSimpleExp1->RefersTo(aTableName) || (FSimpleExp2 != nullptr && FSimpleExp2->RefersTo(aTableName));
}

bool TzvSqlCPSimple::RefersTo(const TzvString& aTableName, const TzvString& aColumnName) {
  return FSimpleExp1->RefersTo2(aTableName, aColumnName) ||
         (FSimpleExp2 != nullptr && FSimpleExp2->RefersTo2(aTableName, aColumnName));
}

bool TzvSqlCPSimple::RefersToContextVars(TzvSqlContext* aContext) {
  return FSimpleExp1->RefersToContextVars(aContext) ||
         (FSimpleExp2 != nullptr && FSimpleExp2->RefersToContextVars(aContext));
}

bool TzvSqlCPSimple::IsCorrelatedSubquery(TzvSqlContext* aContext) {
  return FSimpleExp1->IsCorrelatedSubquery(aContext) ||
         (FSimpleExp2 != nullptr && FSimpleExp2->IsCorrelatedSubquery(aContext));
}

bool TzvSqlCPSimple::IsDeterministic(TzvSqlContext* aContext, bool aWithinRow) {
  return FSimpleExp1->IsDeterministic(aContext, aWithinRow) &&
         (FSimpleExp2 == nullptr || FSimpleExp2->IsDeterministic(aContext, aWithinRow));
}

bool TzvSqlCPSimple::AllColumnReferencesQualified(const TzvString& aAliasName, TzvStringList* aQualRefList) {
  return FSimpleExp1->AllColumnReferencesQualified(aAliasName, aQualRefList) &&
         (FSimpleExp2 == nullptr || FSimpleExp2->AllColumnReferencesQualified(aAliasName, aQualRefList));
}

void TzvSqlCPSimple::Clear() {
  zvCompFree(FSimpleExp1);
  zvCompFree(FAllOrAnyClause);
  zvCompFree(FSimpleExp2);
  FreeNativeComparer();
}

void TzvSqlCPSimple::Unbind() {
  // The expressions are unbound first, then whatever was built on their fields is dropped. With
  // TypeChecked false the next GetValue runs CheckType, which fetches locales, padding and fast
  // paths again for the new binding.
  if (FSimpleExp1 != nullptr) FSimpleExp1->Unbind();
  if (FSimpleExp2 != nullptr) FSimpleExp2->Unbind();
  if (FAllOrAnyClause != nullptr) FAllOrAnyClause->Unbind();
  FreeNativeComparer();
  TypeChecked = false;
}

void TzvSqlCPSimple::Validate(TzvSqlContext* aContext) {
  FSimpleExp1->Validate(aContext);
  // The locales are tested ahead of CheckType, so an incompatible pair is refused before the right
  // side is matched to the left side's type. A bare expression has no pair to test.
  if (FSimpleExp2 != nullptr) {
    FSimpleExp2->Validate(aContext);
    if (FRelOp != TzvSqlRelOp::roNone &&
        !LocaleDescsAreCompatible(FSimpleExp1->GetLocaleDesc(aContext), FSimpleExp2->GetLocaleDesc(aContext)))
      throw EzvInternalSQLException(u"Incompatible locales in expression:" + ToString());
  }
  CheckType(aContext);
}

bool TzvSqlCPSimple::Simplify(TzvSqlContext* aContext) {
  // Returns at the first change and leaves the other parts for another call, so one call does not
  // promise a fully simplified node.
  if (FSimpleExp1->Simplify(aContext)) return true;
  if (FSimpleExp2 != nullptr && FSimpleExp2->Simplify(aContext)) return true;
  // NOT x over a bare Boolean expression becomes x = FALSE (another type would not compare with FALSE).
  auto* factor = dynamic_cast<TzvSqlCondFactor*>(Parent());
  if (FRelOp == TzvSqlRelOp::roNone && FSimpleExp2 == nullptr && FAllOrAnyClause == nullptr && factor != nullptr &&
      factor->FUnaryNot && zvCompIsBoolean(aContext, FSimpleExp1)) {
    // The NOT moves from the factor into the comparison. A Null x still gives Null, because FALSE
    // is not the NULL literal that GetValue singles out.
    FRelOp = TzvSqlRelOp::roEQ;
    SetSimpleExp2(zvSqlNewBooleanExpr(this, TzvVariant(false)));
    factor->FUnaryNot = false;
    // The node now has a right side that CheckType has not seen, so types, locales and fast paths
    // must be worked out again before the next evaluation.
    TypeChecked = false;
    return true;
  }
  return FAllOrAnyClause != nullptr && FAllOrAnyClause->Simplify(aContext);
}

bool TzvSqlCPSimple::IsRelationTo(TzvSqlContext* aContext, TzvSqlTableProxy* aTable,
                                  TzvSqlFieldProxy*& aFieldReferenced, TzvSqlRelOp& aRelOp, TzvSqlNode*& aArgExpression,
                                  bool& aSameCase, bool& aIsNullTest, bool aRaiseExceptions) {
  aIsNullTest = false;
  aArgExpression = nullptr;
  if (FAllOrAnyClause != nullptr || FRelOp == TzvSqlRelOp::roNone || FSimpleExp2 == nullptr) return false;
  // The left side is tried first, so in a comparison of two fields of aTable the left one is
  // reported as the field and the right one as the argument. aArgExpression points into this node
  // and is not handed over.
  if (zvCompFieldFrom(aContext, FSimpleExp1, aTable, aFieldReferenced, aRaiseExceptions)) {
    aSameCase = true;
    aArgExpression = FSimpleExp2;
    aRelOp = FRelOp;
    return true;
  }
  if (zvCompFieldFrom(aContext, FSimpleExp2, aTable, aFieldReferenced, aRaiseExceptions)) {
    aSameCase = true;
    aArgExpression = FSimpleExp1;
    // The field stands on the right, so the operator is turned round to read from the field's
    // side: 5 < col is reported as col > 5. An operator without a mirror image gives roNone and
    // the answer false, although the other outputs have been filled by then.
    aRelOp = zvSqlMirrorRelOp(FRelOp);
    return aRelOp != TzvSqlRelOp::roNone;
  }
  return false;
}

bool TzvSqlCPSimple::IsRelationOnlyTo(const TzvString& aTableName) {
  TzvString t1, c1, t2, c2;
  const bool col2 = zvCompColumn(FSimpleExp2, t2, c2);
  // Exactly one side may be a plain column, and its qualifier must be aTableName. For T, both T.a
  // = 5 and 5 = T.a hold, while T.a = U.b does not. An unqualified column has an empty qualifier
  // and does not match T.
  if (zvCompColumn(FSimpleExp1, t1, c1)) return zvSameTextAscii(t1, aTableName) && !col2;
  return col2 && zvSameTextAscii(t2, aTableName);
}

bool TzvSqlCPSimple::IsSimpleRelationBetween(TzvSqlContext* aContext, TzvSqlTableProxy* aTable1,
                                             TzvSqlTableProxy* aTable2, TzvSqlFieldProxy*& aT1Col,
                                             TzvSqlFieldProxy*& aT2Col, bool) {
  if (FRelOp != TzvSqlRelOp::roEQ || FAllOrAnyClause != nullptr || FSimpleExp2 == nullptr) return false;
  // The outputs follow the order of the tables, not that of the text: for tables A and B, both A.x
  // = B.y and B.y = A.x give x in aT1Col and y in aT2Col. They are meaningful only when the answer
  // is true.
  if (zvCompFieldFrom(aContext, FSimpleExp1, aTable1, aT1Col, false) &&
      zvCompFieldFrom(aContext, FSimpleExp2, aTable2, aT2Col, false))
    return true;
  return zvCompFieldFrom(aContext, FSimpleExp2, aTable1, aT1Col, false) &&
         zvCompFieldFrom(aContext, FSimpleExp1, aTable2, aT2Col, false);
}

bool TzvSqlCPSimple::IsConstantFilterOn(const TzvString& aTableName) {
  if (FRelOp == TzvSqlRelOp::roNone || FAllOrAnyClause != nullptr || FSimpleExp2 == nullptr) return false;
  // Works on names alone, without a context, so it can be asked before binding. It is strict in
  // return: the column must be written with the qualifier aTableName, and the other side must be a
  // literal or a parameter as a whole, so T.a = 2 + 3 relies on how IsLiteral sees the sum.
  const auto sideIs = [&](TzvSqlSimpleExpression* aColumn, TzvSqlSimpleExpression* aOther) {
    TzvString table, column;
    return zvCompColumn(aColumn, table, column) && zvSameTextAscii(table, aTableName) &&
           (aOther->IsLiteral() || aOther->IsParameter());
  };
  return sideIs(FSimpleExp1, FSimpleExp2) || sideIs(FSimpleExp2, FSimpleExp1);
}

bool TzvSqlCPSimple::IsConstantFilterOn(TzvSqlContext* aContext, TzvSqlTableProxy* aTable1) {
  if (FRelOp == TzvSqlRelOp::roNone || FAllOrAnyClause != nullptr || FSimpleExp2 == nullptr) return false;
  TzvSqlFieldProxy* field = nullptr;
  // Here the column is a bound field, and the other side may be any expression that
  // IsDeterministic accepts, not just a literal or a parameter.
  if (zvCompFieldFrom(aContext, FSimpleExp1, aTable1, field, false) && FSimpleExp2->IsDeterministic(aContext, false))
    return true;
  return zvCompFieldFrom(aContext, FSimpleExp2, aTable1, field, false) && FSimpleExp1->IsDeterministic(aContext, false);
}

bool TzvSqlCPSimple::IsConstantFilterOn(TzvSqlContext* aContext, TzvSqlTableProxy* aTable1, TzvString& aColumnName) {
  if (FRelOp == TzvSqlRelOp::roNone || FAllOrAnyClause != nullptr || FSimpleExp2 == nullptr) return false;
  // aColumnName is filled as soon as one side names a column of the table, before the other side
  // is tested, so it is to be used only when the result is true.
  if (zvCompColumnOfByName(FSimpleExp1, aTable1, aColumnName) && FSimpleExp2->IsDeterministic(aContext, false))
    return true;
  return zvCompColumnOfByName(FSimpleExp2, aTable1, aColumnName) && FSimpleExp1->IsDeterministic(aContext, false);
}

bool TzvSqlCPSimple::IsNonNullFilterOn(const TzvString& aTableName) {
  // Only col = <literal other than NULL> drops the rows where col is Null: a Null compares equal to a Null here, so
  // a comparison with another column or a parameter may keep them.
  if (FRelOp != TzvSqlRelOp::roEQ || FAllOrAnyClause != nullptr || FSimpleExp2 == nullptr) return false;
  TzvString table, column;
  const auto nonNullConstant = [](TzvSqlSimpleExpression* aExp) {
    return aExp->IsLiteral() && !aExp->IsNullLiteral();
  };
  return (zvCompColumn(FSimpleExp1, table, column) && zvSameTextAscii(table, aTableName) &&
          nonNullConstant(FSimpleExp2)) ||
         (zvCompColumn(FSimpleExp2, table, column) && zvSameTextAscii(table, aTableName) &&
          nonNullConstant(FSimpleExp1));
}

bool TzvSqlCPSimple::AlterTableRef(const TzvString& aNewTableName, const TzvString& aNewColumnName) {
  if (FRelOp == TzvSqlRelOp::roNone || FAllOrAnyClause != nullptr || FSimpleExp2 == nullptr) return false;
  TzvString table, column;
  // At most one side is changed, and the left one has precedence: in a = b only a gets the new
  // table and column name. A bare expression or a quantified comparison is left as it is.
  if (zvCompColumn(FSimpleExp1, table, column)) return FSimpleExp1->AlterTableRef(aNewTableName, aNewColumnName);
  if (zvCompColumn(FSimpleExp2, table, column)) return FSimpleExp2->AlterTableRef(aNewTableName, aNewColumnName);
  return false;
}

bool TzvSqlCPSimple::IsCorrelationTo(const TzvString& aMasterTable, TzvString& aColumnName,
                                     TzvString& aCorrelatedColumn) {
  if (FRelOp != TzvSqlRelOp::roEQ || FAllOrAnyClause != nullptr || FSimpleExp2 == nullptr) return false;
  TzvString t1, c1, t2, c2;
  if (!zvCompColumn(FSimpleExp1, t1, c1) || !zvCompColumn(FSimpleExp2, t2, c2)) return false;
  // aColumnName is both the name sought and, on success, the name as the query spells it. With
  // master m and column id, M.Id = D.MasterId gives Id and MasterId; the sides may also stand the
  // other way round.
  if (zvSameTextAscii(t1, aMasterTable) && zvSameTextAscii(c1, aColumnName)) {
    aColumnName = c1;
    aCorrelatedColumn = c2;
    return true;
  }
  if (zvSameTextAscii(t2, aMasterTable) && zvSameTextAscii(c2, aColumnName)) {
    aColumnName = c2;
    aCorrelatedColumn = c1;
    return true;
  }
  return false;
}

bool TzvSqlCPSimple::IsCorrelationTo(const TzvString& aDetailTable) {
  if (FRelOp != TzvSqlRelOp::roEQ || FAllOrAnyClause != nullptr || FSimpleExp2 == nullptr) return false;
  TzvString t1, c1, t2, c2;
  if (!zvCompColumn(FSimpleExp1, t1, c1) || !zvCompColumn(FSimpleExp2, t2, c2)) return false;
  // The unequal sign serves as an exclusive or, so exactly one side must belong to the detail
  // table: for D, D.x = M.y holds, while D.x = D.y and M.x = M.y do not.
  return zvSameTextAscii(t1, aDetailTable) != zvSameTextAscii(t2, aDetailTable);
}

void TzvSqlCPSimple::Assign(const TzvSqlNode& aSource) {
  const auto* source = dynamic_cast<const TzvSqlCPSimple*>(&aSource);
  if (source == nullptr) RaiseNotCompatible(aSource);
  Clear();
  // The location token is shared with the source by pointer, while the expressions and the clause
  // are cloned with this node as parent. Fast paths and locales are not copied; CheckType makes
  // them for the copy.
  FRelOp = source->FRelOp;
  FRelOpTok = source->FRelOpTok;
  FSimpleExp1 = zvCompClone(source->FSimpleExp1, this);
  FSimpleExp2 = zvCompClone(source->FSimpleExp2, this);
  if (source->FAllOrAnyClause != nullptr)
    FAllOrAnyClause = static_cast<TzvSqlAllOrAnyClause*>(source->FAllOrAnyClause->Clone(this));
  TypeChecked = false;
}

bool TzvSqlCPSimple::Equals(const TzvSqlNode* aNode) const {
  const auto* other = dynamic_cast<const TzvSqlCPSimple*>(aNode);
  // Compares structure, not meaning: a = b and b = a are different nodes here. The location token
  // and the type-check state play no part.
  return other != nullptr && other->FRelOp == FRelOp && NodesIdentical(FSimpleExp1, other->FSimpleExp1) &&
         NodesIdentical(FSimpleExp2, other->FSimpleExp2) && NodesIdentical(FAllOrAnyClause, other->FAllOrAnyClause);
}

TzvString TzvSqlCPSimple::ToString() const {
  TzvString text = FSimpleExp1 != nullptr ? FSimpleExp1->ToString() : TzvString();
  if (FRelOp == TzvSqlRelOp::roNone) return text;
  text += u" ";
  text += zvSqlRelOpText(FRelOp);
  if (FAllOrAnyClause != nullptr)
    text += FAllOrAnyClause->ToString();
  else if (FSimpleExp2 != nullptr)
    text += FSimpleExp2->ToString();
  return text;
}

void TzvSqlCPSimple::Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
  aCallback(this, aUserData);
  if (FSimpleExp1 != nullptr) FSimpleExp1->Traverse(aCallback, aUserData, aIncludeNested);
  if (FSimpleExp2 != nullptr)
    FSimpleExp2->Traverse(aCallback, aUserData, aIncludeNested);
  else if (FAllOrAnyClause != nullptr)
    FAllOrAnyClause->Traverse(aCallback, aUserData, aIncludeNested);
}

void TzvSqlCPSimple::SaveToStream(TzvSqlPSMWriter& aStream) const {
  // The order is the format that LoadFromStream reads: left side, operator number, then a 0 or 1
  // flag ahead of each optional part. The left side has no flag and must be set. The operator is
  // stored by its number in TzvSqlRelOp, so renumbering that enumeration changes what existing
  // streams mean.
  aStream.WriteNode(*FSimpleExp1);
  aStream.WriteInt(static_cast<int32_t>(FRelOp));
  aStream.WriteInt(FSimpleExp2 != nullptr ? 1 : 0);
  if (FSimpleExp2 != nullptr) aStream.WriteNode(*FSimpleExp2);
  aStream.WriteInt(FAllOrAnyClause != nullptr ? 1 : 0);
  if (FAllOrAnyClause != nullptr) aStream.WriteNode(*FAllOrAnyClause);
}

void TzvSqlCPSimple::LoadFromStream(TzvSqlPSMReader& aStream) {
  Clear();
  FSimpleExp1 = aStream.ReadNodeAs<TzvSqlSimpleExpression>(this);
  const int32_t op = aStream.ReadInt();
  // The number is tested before the cast, so that no value outside the enumeration gets into
  // FRelOp. roNotInList is the upper limit; an operator added after it would be refused until this
  // bound is moved.
  if (op < 0 || op > static_cast<int32_t>(TzvSqlRelOp::roNotInList))
    TzvSqlPSMReader::RaiseInvalid(zvFormat(u"relation operator %d", {op}));
  FRelOp = static_cast<TzvSqlRelOp>(op);
  if (aStream.ReadInt() == 1) FSimpleExp2 = aStream.ReadNodeAs<TzvSqlSimpleExpression>(this);
  if (aStream.ReadInt() == 1) FAllOrAnyClause = aStream.ReadNodeAs<TzvSqlAllOrAnyClause>(this);
}
