#include "zvsqlKeyRelation.h"

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <typeinfo>

#include "zvsdVariantCoercion.h"
#include "zvsqlCPComp.h"
#include "zvsqlCPLike.h"
#include "zvsqlCPPredicates.h"
#include "zvsqlCondTree.h"
#include "zvsqlContext.h"
#include "zvsqlFieldProxy.h"
#include "zvsqlFieldRef.h"
#include "zvsqlHash.h"
#include "zvsqlSimpleExpr.h"
#include "zvsqlTableProxy.h"
#include "zvsqlVarCmp.h"
#include "zvsrRequestDeadline.h"

namespace {

using Op = TzvSqlRelOp;
using FT = TzvFieldType;

[[noreturn]] void zvKeyRangeAssert(const char16_t* aWhat) {
  throw EAssertionFailed(TzvString(aWhat) + u" (zvsqlKeyRelation)");
}

// The inclusive range of the integer field types the key computation knows; false for every other type.
bool zvKeyIntRange(FT aType, long double& aLow, long double& aHigh) noexcept {
  switch (aType) {
  case FT::zvtByte:
    aLow = 0, aHigh = 255;
    return true;
  case FT::zvtWord16:
    aLow = 0, aHigh = 65535;
    return true;
  case FT::zvtWord32:
    aLow = 0, aHigh = 4294967295.0L;
    return true;
  case FT::zvtInt8:
    aLow = -128, aHigh = 127;
    return true;
  case FT::zvtInt16:
    aLow = -32768, aHigh = 32767;
    return true;
  case FT::zvtInt32:
    aLow = -2147483648.0L, aHigh = 2147483647.0L;
    return true;
  case FT::zvtInt64:
    // Both ends exact in a long double; a Double beyond them (1e300) must not reach the key's conversion.
    aLow = -9223372036854775808.0L, aHigh = 9223372036854775807.0L;
    return true;
  default:
    return false;
  }
}

// The value as a number for the range tests; false when it is none.
bool zvKeyNumber(const TzvVariant& aValue, long double& aNumber) {
  if (aValue.IsNull() || aValue.IsEmpty() || aValue.IsText()) return false;
  try {
    aNumber = aValue.IsInteger() ? static_cast<long double>(aValue.AsInt64()) : zvVarToExtended(aValue);
  } catch (const Exception&) {
    return false;
  }
  return !std::isnan(aNumber);
}

bool zvKeyIsCharType(FT aType) noexcept {
  switch (aType) {
  case FT::zvtChar:
  case FT::zvtWideChar:
  case FT::zvtShortString:
  case FT::zvtNullString:
  case FT::zvtWideString:
    return true;
  default:
    return false;
  }
}

// The value without trailing blanks (text kinds only).
TzvVariant zvKeyTrimTrail(const TzvVariant& aValue) {
  if (aValue.VarType() == zvVarOleStr) {
    const TzvString& text = aValue.AsOleStr();
    size_t n = text.size();
    while (n > 0 && text[n - 1] == u' ') --n;
    if (n != text.size()) return TzvVariant(text.substr(0, n));
  } else if (aValue.VarType() == zvVarString) {
    const TzvAnsiString& text = aValue.AsAnsiString();
    size_t n = text.size();
    while (n > 0 && text[n - 1] == ' ') --n;
    if (n != text.size()) return TzvVariant::AnsiString(text.substr(0, n));
  }
  return aValue;
}

// The text form of a key value (length test and BEGINS WITH prefix).
TzvString zvKeyText(const TzvVariant& aValue) {
  try {
    return zvVarToOleStr(aValue);
  } catch (const Exception&) {
    return aValue.ToString();
  }
}

// A fixed-length (blank-padded) text column: its values compare without their trailing blanks, while the values
// stored in it, and so its index keys, keep the blanks they were written with.
bool zvKeyPaddedColumn(TzvSqlFieldProxy* aField) {
  return aField != nullptr && zvKeyIsCharType(aField->GetType()) && aField->GetDecimals() != 0;
}

// A relation's argument as a value expression (nil when it is none). Asked per probe: the exact class, which such an
// argument has, before the general cast.
TzvSqlSimpleExpression* zvKeySimpleExpression(TzvSqlNode* aArg) {
  return aArg != nullptr && typeid(*aArg) == typeid(TzvSqlSimpleExpression)
             ? static_cast<TzvSqlSimpleExpression*>(aArg)
             : dynamic_cast<TzvSqlSimpleExpression*>(aArg);
}

// Whether the comparison of a segment trims the blanks of its argument: a literal follows the column (the comparison
// pads both or neither), any other argument pads when it has decimals (a fixed-length value).
bool zvKeyArgumentPadded(const TzvSqlKeyRelationSegmentData& aSegment, TzvSqlNode* aArg, TzvSqlContext* aContext) {
  // Only a text column's value is trimmed (zvKeyValueFor): other columns skip the argument's type questions.
  if (aSegment.RelationField == nullptr || !zvKeyIsCharType(aSegment.RelationField->GetType())) return false;
  if (zvKeyPaddedColumn(aSegment.RelationField)) return true;
  auto* expression = zvKeySimpleExpression(aArg);
  return expression != nullptr && !expression->IsLiteral() && expression->GetDecimals(aContext) != 0;
}

// A text value filled with blanks to aSize characters: the highest stored form of a padded column's value.
TzvVariant zvKeyBlankFilled(const TzvVariant& aValue, int32_t aSize) {
  if (aValue.VarType() != zvVarOleStr) return aValue;
  const TzvString& text = aValue.AsOleStr();
  if (aSize <= 0 || static_cast<int32_t>(text.size()) >= aSize) return aValue;
  return TzvVariant(text + TzvString(static_cast<size_t>(aSize) - text.size(), u' '));
}

// Widens the bounds of padded text segments so that every stored form of a value lies in the range: the side that is
// low in index order gets the value without trailing blanks, the high side the value filled with blanks to the
// column's size (on a descending segment the start is the high side). True when the segment is such a column and
// bounds the range: the caller then keeps both sides inclusive and lets the condition decide per record.
bool zvKeyWidenPadded(TzvSqlFieldProxy* aField, bool aAscending, TzvVariant* aStart, TzvVariant* aEnd) {
  if (!zvKeyPaddedColumn(aField)) return false;
  TzvVariant* low = aAscending ? aStart : aEnd;
  TzvVariant* high = aAscending ? aEnd : aStart;
  if (low != nullptr && !low->IsNull()) *low = zvKeyTrimTrail(*low);
  if (high != nullptr && !high->IsNull()) *high = zvKeyBlankFilled(zvKeyTrimTrail(*high), aField->GetSize());
  return low != nullptr || high != nullptr;
}

// The key value a segment's column is compared with: for character columns without trailing blanks when the
// comparison trims them (aTrimText; BEGINS WITH keeps them, they belong to the prefix), else as it is - a column of
// varying length stores and compares its blanks; for integer columns a non-integral number becomes its integral part
// and is reported lossy, so that its bound stays inclusive and the factor is evaluated.
TzvVariant zvKeyValueFor(const TzvSqlKeyRelationSegmentData& aSegment, Op aOp, const TzvVariant& aValue, bool aTrimText,
                         bool& aLossy) {
  if (aValue.IsNull() || aSegment.RelationField == nullptr) return aValue;
  const FT type = aSegment.RelationField->GetType();
  if (zvKeyIsCharType(type)) return aOp == Op::roBeginsWith || !aTrimText ? aValue : zvKeyTrimTrail(aValue);
  if (!IsIntType(type) || aValue.IsInteger() || !zvVarIsNumericKind(aValue.VarType())) return aValue;
  long double number = 0;
  if (!zvKeyNumber(aValue, number)) return aValue;
  const long double whole = std::trunc(number);
  if (whole != number) aLossy = true;
  if (whole < -9.2e18L || whole > 9.2e18L) return aValue;
  return TzvVariant(static_cast<int64_t>(whole));
}

// Restores the context's PadValues on every path.
struct TzvKeyPadScope {
  TzvSqlContext* Context;
  bool Saved;
  explicit TzvKeyPadScope(TzvSqlContext* aContext) : Context(aContext), Saved(aContext->PadValues) {
    aContext->PadValues = false;
  }
  ~TzvKeyPadScope() { Context->PadValues = Saved; }
};

// The predicate holding a key argument (a comparison, BETWEEN, an IN list) checks its operand types before the
// argument's value goes into a key, as its own evaluation does first: the range stands for that predicate (often
// marked known and never evaluated), so a pair it refuses (a text against an INTEGER column) is refused on this way
// too instead of being converted into the key.
void zvKeyCheckPredicateTypes(TzvSqlContext* aContext, TzvSqlNode* aArg) {
  TzvSqlNode* parent = aArg->Parent();
  if (parent == nullptr) return;
  // A plain comparison (the usual key relation) is found by its exact class, sparing the general cast per probe.
  TzvSqlCP* predicate = typeid(*parent) == typeid(TzvSqlCPSimple) ? static_cast<TzvSqlCPSimple*>(parent)
                                                                   : dynamic_cast<TzvSqlCP*>(parent);
  if (predicate != nullptr && !predicate->TypeChecked) predicate->CheckType(aContext);
}

// A value expression's type computed with AllowNull set (reset on every path), then its value; false where the
// predicate refuses the operands' types (zvKeyPredicateTakesTypes), asked for a NULL as well: the predicate refuses
// a text NULL for an INTEGER column as it refuses any other text.
bool zvKeyEvaluate(TzvSqlContext* aContext, TzvSqlNode* aArg, TzvVariant& aValue) {
  auto* expression = zvKeySimpleExpression(aArg);
  if (expression == nullptr) zvKeyRangeAssert(u"Key argument is not a value expression");
  aContext->AllowNull = true;
  try {
    expression->GetType(aContext);
  } catch (...) {
    aContext->AllowNull = false;
    throw;
  }
  aContext->AllowNull = false;
  expression->GetValue(aContext, aValue);
  return zvKeyPredicateTakesTypes(aContext, expression);
}

bool zvKeyIsLowerBound(Op aOp) noexcept {
  return aOp == Op::roG || aOp == Op::roGE;
}

bool zvKeyIsRangeOp(Op aOp) noexcept {
  return aOp == Op::roLE || aOp == Op::roL || aOp == Op::roG || aOp == Op::roGE;
}

// Clears the table's range when the step ends, on every path.
struct TzvKeyClearRange {
  TzvSqlTableProxy* Table;
  ~TzvKeyClearRange() { Table->ClearRange(); }
};

} // namespace

// zvKeyCheckPredicateTypes' answer without the raise. The predicate's own evaluation raises the refusal for the first
// record it is asked about and for none where no record reaches it (an empty table, another factor of the AND false
// first); reading the rows without the key, the caller answers what a table without indices answers. The predicate
// stays unchecked and raises the same error again.
bool zvKeyPredicateTakesTypes(TzvSqlContext* aContext, TzvSqlNode* aArg) {
  try {
    zvKeyCheckPredicateTypes(aContext, aArg);
  } catch (const EzvInternalSQLException&) {
    return false;
  }
  return true;
}

bool IsValueBelowRange(const TzvVariant& aValue, TzvFieldType aFieldType) {
  long double low = 0, high = 0, number = 0;
  return zvKeyIntRange(aFieldType, low, high) && zvKeyNumber(aValue, number) && number < low;
}

bool IsValueAboveRange(const TzvVariant& aValue, TzvFieldType aFieldType) {
  long double low = 0, high = 0, number = 0;
  return zvKeyIntRange(aFieldType, low, high) && zvKeyNumber(aValue, number) && number > high;
}

TzvSqlDeadlineCheck& zvSqlJoinDeadlineCheck() noexcept {
  static TzvSqlDeadlineCheck check = &zvCheckRemainingTime;
  return check;
}

TzvSqlRowRangeQueryOps& zvSqlRowRangeQueryOps() {
  static TzvSqlRowRangeQueryOps ops;
  return ops;
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlKeyRelation

PzvSqlKeyRelationSegmentData TzvSqlKeyRelation::AddSegment() {
  TzvSqlKeyRelationSegmentData segment;
  segment.RelationKeyIndexAsc = false;
  SegmentData.push_back(segment);
  BottomSegment = &SegmentData.back();
  return BottomSegment;
}

PzvSqlKeyRelationSegmentData TzvSqlKeyRelation::Segment(int32_t aIndex) {
  if (aIndex < 0 || aIndex >= RelationFieldCount()) throw EzvInternalSQLException(u"Index out of range");
  return &SegmentData[static_cast<size_t>(aIndex)];
}

bool TzvSqlKeyRelation::ClosedSegment() {
  const TzvSqlKeyRelationSegmentData* last = Segment(RelationFieldCount() - 1);
  return last->RelationOperator == Op::roEQ || last->RelationOperator == Op::roInList ||
         last->RelationOperatorB != Op::roNone;
}

int32_t TzvSqlKeyRelation::EqualKeyDepth() const noexcept {
  int32_t depth = 0;
  for (const TzvSqlKeyRelationSegmentData& segment : SegmentData) {
    if (segment.RelationOperator != Op::roEQ && segment.RelationOperator != Op::roInList) break;
    ++depth;
  }
  return depth;
}

bool TzvSqlKeyRelation::UniqueValue() {
  const Op op = Segment(RelationFieldCount() - 1)->RelationOperator;
  return op == Op::roEQ || op == Op::roInList;
}

bool TzvSqlKeyRelation::StartsWithLiterals(TzvSqlContext* aContext) {
  return IsLiteral(Segment(0)->ArgExpression, aContext);
}

bool TzvSqlKeyRelation::IsEqual(const TzvSqlKeyRelationSegmentData* aSegment1,
                                const TzvSqlKeyRelationSegmentData* aSegment2) {
  return zvSqlKeyRelationSegmentsEqual(*aSegment1, *aSegment2);
}

bool TzvSqlKeyRelation::IsLiteral(TzvSqlNode* aArg, TzvSqlContext* aContext) {
  if (auto* expression = dynamic_cast<TzvSqlSimpleExpression*>(aArg)) {
    if (expression->StaticLevel() == TzvSqlHasStaticValue::hsvUnchecked) expression->CheckIfStatic(aContext);
    return expression->StaticLevel() == TzvSqlHasStaticValue::hsvYes || expression->IsParameter();
  }
  if (auto* list = dynamic_cast<TzvSqlSimpleExpressionList*>(aArg)) {
    for (int32_t i = 0; i < list->Count(); ++i)
      if (!IsLiteral(list->GetExpr(i), aContext)) return false;
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlRowRange

TzvSqlRowRange::TzvSqlRowRange(TzvSqlTableProxy* aTable) : FTable(aTable) {
  if (aTable == nullptr) zvKeyRangeAssert(u"Row range without a table");
}

TzvSqlRowRange::~TzvSqlRowRange() {
  delete FKeyRelation;
  SetGlobalFilters(nullptr);
}

void TzvSqlRowRange::Assign(const TzvSqlRowRange& aSource) {
  FTable = aSource.FTable;
  FKeyRelation = aSource.FKeyRelation;
  FOuter = aSource.FOuter;
  FOpposite = aSource.FOpposite;
}

void TzvSqlRowRange::SetGlobalFilters(std::vector<TzvObject*>* aList) {
  if (aList == fGLobalList) return;
  std::vector<TzvObject*>* old = fGLobalList;
  fGLobalList = aList;
  if (old != nullptr) {
    for (TzvObject* factor : *old)
      if (factor != nullptr) factor->Free();
    delete old;
  }
}

void TzvSqlRowRange::SetKeyRelation(TzvSqlKeyRelation* aRelation) {
  if (aRelation == FKeyRelation) return;
  delete FKeyRelation;
  FKeyRelation = aRelation;
}

void TzvSqlRowRange::Iterate(const TzvSqlRowBuilderCallback& aIterator, void* aCookie, bool aReadReversed) {
  ++IterateCalled;
  FTable->Iterate(aIterator, aCookie, aReadReversed, false);
}

void TzvSqlRowRange::ApplyRange(TzvSqlContext* aContext, TzvSqlRowRangeList* aOwner, bool aReadReversed) {
  if (FKeyRelation == nullptr || FKeyRelation->FCondF == nullptr || FKeyRelation->RelationFieldCount() <= 0) {
    ReadWithoutKey(aContext, aOwner, aReadReversed);
    return;
  }
  // A table already on the relation's own index (set by the last probe) has that index and would keep it: neither
  // the lookup by name nor the switch is asked again. That holds for a stored index while the table has no index of
  // another table beside its own (a name is looked for among those first), and for such an external index while the
  // table is on it (the table leaves it whenever its external indices or its own index change).
  const TzvString& index = FKeyRelation->FIndexName;
  // The names compared as bytes: a string's own comparison steps through the code units one call at a time, which
  // cost a probe about 0.2k instructions.
  const TzvString& current = FTable->IndexName();
  const bool onIndex = !index.empty() && current.size() == index.size() &&
                       std::memcmp(current.data(), index.data(), index.size() * sizeof(char16_t)) == 0 &&
                       (FTable->ExternalIndexTable() != nullptr || !FTable->HasExternalIndices());
  if (onIndex || FTable->IndexExists(index)) {
    if (!onIndex) FTable->SetIndex(index);
    // Equalities of bare columns or parameters take their key without the value arrays.
    if (ApplyExactKeyRange(aContext, aOwner, aReadReversed)) return;
    // Every probe writes the first n values of both arrays before it reads them: their storage serves each probe.
    const auto n = static_cast<size_t>(FKeyRelation->RelationFieldCount());
    if (PrimaryValues.size() != n) PrimaryValues.assign(n, TzvVariant());
    if (SecondaryValues.size() != n) SecondaryValues.assign(n, TzvVariant());
    if (FKeyRelation->SegmentData.front().RelationOperator == Op::roInList)
      ApplyInRange(aContext, aOwner, aReadReversed);
    else
      ApplyKeyRange(aContext, aOwner, aReadReversed);
    return;
  }
  ReadWithoutKey(aContext, aOwner, aReadReversed);
}

void TzvSqlRowRange::ReadWithoutKey(TzvSqlContext* aContext, TzvSqlRowRangeList* aOwner, bool aReadReversed) {
  const bool hasFilters = fGLobalList != nullptr && !fGLobalList->empty();
  EvalGlobalFilter = true;
  if (hasFilters) EvalGlobalFilter = !ApplyFilterRange(aContext, FTable, *fGLobalList);
  struct TDetach {
    TzvSqlContext* Context;
    ~TDetach() { Context->GlobalFilters = nullptr; }
  } detach{aContext};
  if (EvalGlobalFilter) {
    FTable->SetIndex(u"");
    const TzvSqlRowRangeQueryOps& ops = zvSqlRowRangeQueryOps();
    const bool joinedByName = ops.JoinMatchesByName && ops.JoinMatchesByName(FTable->Owner());
    if (fGLobalList != nullptr && !fGLobalList->empty() && !joinedByName) aContext->GlobalFilters = fGLobalList;
  }
  Iterate([aOwner](void* aCookie) { return aOwner->ProcessRecord(aCookie); }, aContext, aReadReversed);
}

TzvSqlRowRange::TKeyValues TzvSqlRowRange::EvaluateKeyValues(TzvSqlContext* aContext, int32_t aCount, bool& aLossy) {
  TzvKeyPadScope pad(aContext);
  TKeyValues result = TKeyValues::kvKey;
  TzvVariant value;
  FFirstArgsIntegers = true;
  for (int32_t i = 0; i < aCount; ++i) {
    const TzvSqlKeyRelationSegmentData& segment = *FKeyRelation->Segment(i);
    if (!zvKeyEvaluate(aContext, segment.ArgExpression, value)) return TKeyValues::kvRefused;
    if (value.IsNull() && !segment.IsNullTest) result = TKeyValues::kvNoKey;
    if (i == 0 && !value.IsInteger()) FFirstArgsIntegers = false;
    value = zvKeyValueFor(segment, segment.RelationOperator, value,
                          zvKeyArgumentPadded(segment, segment.ArgExpression, aContext), aLossy);
    PrimaryValues[static_cast<size_t>(i)] = value;
    SecondaryValues[static_cast<size_t>(i)] = value;
  }
  for (int32_t i = 0; i < aCount; ++i) {
    const TzvSqlKeyRelationSegmentData& segment = *FKeyRelation->Segment(i);
    if (segment.RelationOperatorB == Op::roNone) continue;
    if (!zvKeyEvaluate(aContext, segment.ArgExpressionB, value)) return TKeyValues::kvRefused;
    if (value.IsNull() && !segment.IsNullTest) result = TKeyValues::kvNoKey;
    if (i == 0 && !value.IsInteger()) FFirstArgsIntegers = false;
    SecondaryValues[static_cast<size_t>(i)] = zvKeyValueFor(
        segment, segment.RelationOperatorB, value, zvKeyArgumentPadded(segment, segment.ArgExpressionB, aContext),
        aLossy);
  }
  return result;
}

TzvSqlRowRange::TRangeBounds TzvSqlRowRange::ComputeRangeBounds() {
  const int32_t n = FKeyRelation->RelationFieldCount();
  const TzvSqlKeyRelationSegmentData& s = *FKeyRelation->Segment(n - 1);
  TRangeBounds b{&PrimaryValues, &PrimaryValues, n, n, true, true, 0};
  switch (s.RelationOperator) {
  case Op::roEQ:
    b.End = &SecondaryValues;
    break;
  case Op::roBeginsWith:
    b.LowCount = n - 1;
    b.HighCount = n - 1;
    b.PartialLength = static_cast<int32_t>(zvKeyText(PrimaryValues[static_cast<size_t>(n - 1)]).size());
    break;
  case Op::roLE:
  case Op::roL:
  case Op::roG:
  case Op::roGE: {
    const FT type = s.RelationField != nullptr ? s.RelationField->GetType() : FT::zvtBoolean;
    bool lowSet = false, highSet = false;
    // One bound: a lower bound sets the start on an ascending segment, the end on a descending one.
    const auto bound = [&](Op aOp, const TzvVariant& aValue, TzvSqlVariantArray* aValues) {
      const bool lower = zvKeyIsLowerBound(aOp);
      const bool toStart = lower == s.RelationKeyIndexAsc;
      const bool strict = aOp == Op::roG || aOp == Op::roL;
      const bool dropped = lower ? IsValueBelowRange(aValue, type) : IsValueAboveRange(aValue, type);
      (toStart ? lowSet : highSet) = true;
      if (toStart) b.Start = aValues;
      else b.End = aValues;
      if (dropped) {
        (toStart ? b.LowCount : b.HighCount) = n - 1;
      } else if (strict) {
        (toStart ? b.IncludeLow : b.IncludeHigh) = false;
      }
    };
    bound(s.RelationOperator, PrimaryValues[static_cast<size_t>(n - 1)], &PrimaryValues);
    if (s.RelationOperatorB != Op::roNone)
      bound(s.RelationOperatorB, SecondaryValues[static_cast<size_t>(n - 1)], &SecondaryValues);
    if (!lowSet) b.LowCount = n - 1;
    if (!highSet) b.HighCount = n - 1;
    break;
  }
  default:
    zvKeyRangeAssert(u"Unsupported operator in a key relation");
  }
  return b;
}

bool TzvSqlRowRange::KeyValuesFit(int32_t aCount, const TzvSqlVariantArray& aValues) {
  for (int32_t i = 0; i < aCount; ++i) {
    const TzvVariant& value = aValues[static_cast<size_t>(i)];
    if (value.IsNull()) continue;
    TzvSqlFieldProxy* field = FKeyRelation->Segment(i)->RelationField;
    if (field == nullptr) continue;
    const FT type = field->GetType();
    if (zvKeyIsCharType(type)) {
      if (static_cast<int32_t>(zvKeyText(value).size()) > field->GetSize()) return false;
    } else {
      // Below or above an integer column's range (the two tests of IsValueBelowRange and IsValueAboveRange at once).
      long double low = 0, high = 0, number = 0;
      if (zvKeyIntRange(type, low, high) && zvKeyNumber(value, number) && (number < low || number > high)) return false;
    }
  }
  return true;
}

void TzvSqlRowRange::IterateKeyRange(TzvSqlContext* aContext, TzvSqlRowRangeList* aOwner, bool aReadReversed) {
  const TzvSqlRowBuilderCallback process = [aOwner](void* aCookie) { return aOwner->ProcessRecord(aCookie); };
  // A keyed search that only collects identities (UPDATE and DELETE read each record again under its lock)
  // walks the index entries alone where nothing asks for the records.
  if (!aOwner->RecordsUnasked(aContext)) {
    Iterate(process, aContext, aReadReversed);
    return;
  }
  // Rows that are only counted: the index counts its entries without a call per entry.
  int64_t rows = 0;
  if (aOwner->CountRows != nullptr && aOwner->Level == 0 && FTable->CountRefNrs(rows)) {
    ++IterateCalled;
    aOwner->ProcessCountedRecords(aContext, rows);
  } else if (FTable->IterateRefNrs(process, aContext, aReadReversed))
    ++IterateCalled;
  else
    Iterate(process, aContext, aReadReversed);
}

bool TzvSqlRowRange::IterateOneKey(TzvSqlContext* aContext, TzvSqlRowRangeList* aOwner, int32_t aCount) {
  // As IterateKeyRange chooses: the records where something asks for them, else the entries, but rows that are
  // only counted go its way (the index counts them).
  const bool entries = aOwner->RecordsUnasked(aContext);
  if (entries && aOwner->CountRows != nullptr && aOwner->Level == 0) return false;
  // The entry, or its record, goes to the list straight from the cursor's lookup.
  struct TVisit {
    TzvSqlRowRangeList* Owner;
    TzvSqlContext* Context;
  } visit{aOwner, aContext};
  const TzvSqlTableProxy::TzvSqlEntryVisit process = [](void* aTarget) {
    auto* v = static_cast<TVisit*>(aTarget);
    return v->Owner->ProcessRecord(v->Context);
  };
  const bool walked = entries ? FTable->VisitEqualKeyEntry(aCount, process, &visit)
                              : FTable->VisitEqualKeyRecord(aCount, process, &visit);
  if (!walked) return false;
  ++IterateCalled;
  return true;
}

inline void TzvSqlRowRange::IterateExactKeyRange(TzvSqlContext* aContext, TzvSqlRowRangeList* aOwner,
                                                 bool aReadReversed, int32_t aCount, bool aOneKey) {
  TzvKeyClearRange clear{FTable};
  // Every record the range yields satisfies the factor: numbers of the column's own kind compare as the key
  // orders them.
  TzvSqlCondFactor* factor = FKeyRelation->FCondF;
  factor->SetAlwaysTrue();
  try {
    // The plan tells a key that cannot name one entry (an index with duplicates, fewer values than its fields): not
    // asked of the table at all. The table decides for every other key.
    if (aReadReversed || !aOneKey || !FKeyRelation->FRelationKeyIsUnique ||
        aCount < FKeyRelation->FRelationKeyFieldCount || !IterateOneKey(aContext, aOwner, aCount)) {
      FTable->SetEqualRangeFromRecord(aCount);
      IterateKeyRange(aContext, aOwner, aReadReversed);
    }
  } catch (...) {
    FTable->SetIndex(u"");
    factor->SetUnknown();
    throw;
  }
  factor->SetUnknown();
}

// The object is of class T exactly, told by the address of its type's record: one comparison where the general
// test of two types compares their names when they differ (about 40 instructions per probe of every other key). Two
// records of one type (from different shared objects) only send the caller the general way.
namespace {
template <class T, class U> bool zvKeyIsExactly(const U* aObject) noexcept {
  return aObject != nullptr && &typeid(*aObject) == &typeid(T);
}

// The factor of an argument that is a bare factor (a value expression of one term of one factor without a minus,
// nothing cached on the way, the types known from an earlier run) for a segment that is a plain equality of a column
// that is not text; nil for every other segment and argument. Read without the expression and the term, the
// factor's value is theirs: neither converts a lone factor's value nor keeps one.
TzvSqlFac* zvKeyLoneFactor(const TzvSqlKeyRelationSegmentData& aSegment) noexcept {
  if (aSegment.RelationOperator != Op::roEQ || aSegment.RelationOperatorB != Op::roNone || aSegment.IsNullTest ||
      aSegment.RelationKeyFieldIsAlpha || !zvKeyIsExactly<TzvSqlSimpleExpression>(aSegment.ArgExpression))
    return nullptr;
  auto* expression = static_cast<TzvSqlSimpleExpression*>(aSegment.ArgExpression);
  if (expression->TermCount() != 1) return nullptr;
  TzvSqlTerm* term = expression->Term(0);
  if (term->FactorCount() != 1) return nullptr;
  TzvSqlFac* factor = term->Factor(0);
  if (factor == nullptr || factor->FUnaryMinus) return nullptr;
  if (!expression->TypeKnown || !expression->KeepsNoValue() || !term->TypeKnown || !term->KeepsNoValue())
    return nullptr;
  return factor;
}

// zvKeyLoneFactor's factor where it is of class T; nil otherwise.
template <class T> T* zvKeyBareFactor(const TzvSqlKeyRelationSegmentData& aSegment) noexcept {
  TzvSqlFac* factor = zvKeyLoneFactor(aSegment);
  return zvKeyIsExactly<T>(factor) ? static_cast<T*>(factor) : nullptr;
}

// Sets an exact key range through aSet (false: the values do not suit it, nothing changed); a raise leaves the table
// without its index and range.
template <class F> bool zvKeySetExactRange(TzvSqlTableProxy* aTable, F&& aSet) {
  try {
    return aSet();
  } catch (...) {
    aTable->SetIndex(u"");
    aTable->ClearRange();
    throw;
  }
}

} // namespace

bool TzvSqlRowRange::KeyArgumentColumns(TzvSqlContext* aContext, TzvSqlFacColumn* aFirst) {
  const size_t n = FKeyRelation->SegmentData.size();
  fKeyColumns.clear();
  for (size_t i = 0; i < n; ++i) {
    TzvSqlFacColumn* column = i == 0 ? aFirst : zvKeyBareFactor<TzvSqlFacColumn>(FKeyRelation->SegmentData[i]);
    if (column == nullptr) return false;
    TzvSqlFieldRef* reference = column->FieldRef();
    TzvSqlFieldProxy* field = reference != nullptr ? reference->LiveField() : nullptr;
    if (field == nullptr) return false;
    fKeyColumns.push_back(field);
  }
  // A grouped key's columns read the key, a test double's fields have no record buffers.
  if (aContext->fIteratorData != nullptr || !zvSqlFieldAccess().NativeBuffers) return false;
  // The comparison itself is a plain one (no IS predicate): the range holds exactly its records.
  return zvKeyIsExactly<TzvSqlCPSimple>(FKeyRelation->FCondF->CondPrimary());
}

bool TzvSqlRowRange::ApplyColumnKeyRange(TzvSqlContext* aContext, TzvSqlRowRangeList* aOwner, bool aReadReversed) {
  const int32_t n = FKeyRelation->RelationFieldCount();
  // A NULL argument matches no key (none of these segments tests for NULL).
  for (TzvSqlFieldProxy* column : fKeyColumns)
    if (column->IsNull()) {
      FTable->ClearRange();
      return true;
    }
  if (!zvKeySetExactRange(FTable, [&] { return FTable->WriteEqualKeyFromFields(fKeyColumns.data(), n); })) return false;
  IterateExactKeyRange(aContext, aOwner, aReadReversed, n);
  return true;
}

TzvSqlKeyVisit TzvSqlRowRange::VisitParameterKey(TzvSqlContext* aContext, TzvSqlRowRangeList* aOwner,
                                                 bool aReadReversed, const TzvVariant* const* aValues, int32_t aCount) {
  using V = TzvSqlKeyVisit;
  // The one entry of a unique key searched by all its fields, forward: IterateExactKeyRange's choice of IterateOneKey.
  if (aReadReversed || !FKeyRelation->FRelationKeyIsUnique || aCount < FKeyRelation->FRelationKeyFieldCount ||
      static_cast<size_t>(aCount) > cParameterKeyMost)
    return V::kvNotTaken;
  // Every record the range yields satisfies the factor (IterateExactKeyRange): with the factor so, IterateOneKey's
  // choice of the record where something asks for it, else its identity alone (rows that are only counted go
  // IterateKeyRange's way).
  TzvSqlCondFactor* factor = FKeyRelation->FCondF;
  factor->SetAlwaysTrue();
  const bool entries = aOwner->RecordsUnasked(aContext);
  if (entries && aOwner->CountRows != nullptr && aOwner->Level == 0) {
    factor->SetUnknown();
    return V::kvNotTaken;
  }
  std::array<TzvSqlFieldProxy*, cParameterKeyMost> fields{};
  for (int32_t i = 0; i < aCount; ++i)
    fields[static_cast<size_t>(i)] = FKeyRelation->SegmentData[static_cast<size_t>(i)].RelationField;
  struct TVisit {
    TzvSqlRowRangeList* Owner;
    TzvSqlContext* Context;
  } visit{aOwner, aContext};
  TzvKeyClearRange clear{FTable};
  V walked = V::kvNotTaken;
  const TzvSqlTableProxy::TzvSqlEntryVisit process = [](void* aTarget) {
    auto* v = static_cast<TVisit*>(aTarget);
    return v->Owner->ProcessRecord(v->Context);
  };
  try {
    walked = entries ? FTable->VisitEqualKeyValues(fields.data(), aValues, aCount, process, &visit)
                     : FTable->VisitEqualKeyValuesRecord(fields.data(), aValues, aCount, process, &visit);
  } catch (...) {
    FTable->SetIndex(u"");
    factor->SetUnknown();
    throw;
  }
  factor->SetUnknown();
  if (walked == V::kvWalked) ++IterateCalled;
  return walked;
}

bool TzvSqlRowRange::ApplyParameterKeyRange(TzvSqlContext* aContext, TzvSqlRowRangeList* aOwner, bool aReadReversed,
                                            TzvSqlFacParm* aFirst) {
  const size_t n = FKeyRelation->SegmentData.size();
  std::array<const TzvVariant*, cParameterKeyMost> values{};
  if (n > values.size()) return false;
  for (size_t i = 0; i < n; ++i) {
    // The slot a parameter whose type is known reads its value from (a parameter without a slot or not asked yet
    // goes the value way, which asks it).
    TzvSqlFacParm* parameter = i == 0 ? aFirst : zvKeyBareFactor<TzvSqlFacParm>(FKeyRelation->SegmentData[i]);
    if (parameter == nullptr || !parameter->TypeKnown) return false;
    values[i] = parameter->Slot(aContext);
    if (values[i] == nullptr) return false;
  }
  if (!zvKeyIsExactly<TzvSqlCPSimple>(FKeyRelation->FCondF->CondPrimary())) return false;
  const TzvSqlKeyVisit visited =
      VisitParameterKey(aContext, aOwner, aReadReversed, values.data(), static_cast<int32_t>(n));
  if (visited == TzvSqlKeyVisit::kvWalked) return true;
  if (!zvKeySetExactRange(FTable,
                          [&] { return FTable->WriteEqualKeyFromValues(values.data(), static_cast<int32_t>(n)); }))
    return false;
  // A table that walks no single entry is not asked again.
  IterateExactKeyRange(aContext, aOwner, aReadReversed, static_cast<int32_t>(n),
                       visited != TzvSqlKeyVisit::kvNoOneEntry);
  return true;
}

bool TzvSqlRowRange::ApplyExactKeyRange(TzvSqlContext* aContext, TzvSqlRowRangeList* aOwner, bool aReadReversed) {
  // Equalities with bare columns or with bare parameters whose values the key columns hold as they are take the
  // key without variants; any other argument (a literal, an expression, a value of another kind), an IN list and a
  // table ranging through an external index (an automatic join index, whose key the value way builds on the index
  // table) go the value way. The first argument's factor, read once, tells which of the two can take the key.
  const TzvSqlKeyRelationSegmentData& first = FKeyRelation->SegmentData.front();
  if (first.RelationOperator != Op::roEQ || FTable->ExternalIndexTable() != nullptr) return false;
  TzvSqlFac* lead = zvKeyLoneFactor(first);
  if (zvKeyIsExactly<TzvSqlFacColumn>(lead))
    return KeyArgumentColumns(aContext, static_cast<TzvSqlFacColumn*>(lead)) &&
           ApplyColumnKeyRange(aContext, aOwner, aReadReversed);
  return zvKeyIsExactly<TzvSqlFacParm>(lead) &&
         ApplyParameterKeyRange(aContext, aOwner, aReadReversed, static_cast<TzvSqlFacParm*>(lead));
}

bool TzvSqlRowRange::PlanParameterKey(TzvParameterKey& aKey) const {
  static_assert(std::tuple_size_v<decltype(aKey.Fields)> == cParameterKeyMost);
  aKey = TzvParameterKey();
  const TzvSqlKeyRelation* relation = FKeyRelation;
  if (relation == nullptr || relation->FCondF == nullptr || relation->FIndexName.empty() ||
      relation->FCondF->UnaryNot() || !relation->FRelationKeyIsUnique ||
      !zvKeyIsExactly<TzvSqlCPSimple>(relation->FCondF->CondPrimary()))
    return false;
  const size_t n = relation->SegmentData.size();
  if (n == 0 || n > cParameterKeyMost || static_cast<int32_t>(n) < relation->FRelationKeyFieldCount) return false;
  for (size_t i = 0; i < n; ++i) {
    const TzvSqlKeyRelationSegmentData& segment = relation->SegmentData[i];
    TzvSqlFacParm* parameter = zvKeyBareFactor<TzvSqlFacParm>(segment);
    if (parameter == nullptr || !parameter->TypeKnown || segment.RelationField == nullptr ||
        segment.RelationField->OwnerTable() != FTable)
      return false;
    // A field that takes no number as it is walks no key built from a value's bytes (VisitEqualKeyValues).
    const TzvVarType kind = segment.RelationField->NumberKind();
    if (kind == zvVarEmpty) return false;
    auto* expression = static_cast<TzvSqlSimpleExpression*>(segment.ArgExpression);
    aKey.Fields[i] = segment.RelationField;
    aKey.Kinds[i] = kind;
    aKey.Parameters[i] = parameter;
    aKey.Expressions[i] = expression;
    aKey.Terms[i] = expression->Term(0);
  }
  aKey.Count = static_cast<int32_t>(n);
  return true;
}

TzvSqlKeyVisit TzvSqlRowRange::VisitPlannedParameterKey(TzvSqlContext* aContext, const TzvParameterKey& aKey,
                                                        bool (*aVisit)(void* aTarget), void* aTarget) {
  using V = TzvSqlKeyVisit;
  // ApplyRange's test of the table's index, without the lookup by name: another index goes the general way.
  const TzvString& index = FKeyRelation->FIndexName;
  const TzvString& current = FTable->IndexName();
  if (aKey.Count <= 0 || current.size() != index.size() ||
      std::memcmp(current.data(), index.data(), index.size() * sizeof(char16_t)) != 0 ||
      FTable->ExternalIndexTable() != nullptr || FTable->HasExternalIndices() || aContext->GlobalFilters != nullptr ||
      FKeyRelation->FCondF->cfKnownValue != TzvSqlKnownValue::kvUnknown)
    return V::kvNotTaken;
  std::array<const TzvVariant*, cParameterKeyMost> values{};
  for (size_t i = 0; i < static_cast<size_t>(aKey.Count); ++i) {
    // What zvKeyLoneFactor and ApplyParameterKeyRange ask of each argument at every run; the rest of their answer
    // is the tree's shape, which the binding fixed.
    TzvSqlSimpleExpression* expression = aKey.Expressions[i];
    TzvSqlTerm* term = aKey.Terms[i];
    TzvSqlFacParm* parameter = aKey.Parameters[i];
    if (!expression->TypeKnown || !expression->KeepsNoValue() || !term->TypeKnown || !term->KeepsNoValue() ||
        !parameter->TypeKnown)
      return V::kvNotTaken;
    values[i] = parameter->Slot(aContext);
    if (values[i] == nullptr) return V::kvNotTaken;
  }
  TzvKeyClearRange clear{FTable};
  V walked = V::kvNotTaken;
  try {
    walked = FTable->VisitEqualKeyNumbers(aKey.Fields.data(), aKey.Kinds.data(), values.data(), aKey.Count, aVisit,
                                          aTarget);
  } catch (...) {
    FTable->SetIndex(u"");
    throw;
  }
  if (walked == V::kvWalked) ++IterateCalled;
  return walked;
}

void TzvSqlRowRange::ApplyKeyRange(TzvSqlContext* aContext, TzvSqlRowRangeList* aOwner, bool aReadReversed) {
  const int32_t n = FKeyRelation->RelationFieldCount();
  bool lossy = false;
  switch (EvaluateKeyValues(aContext, n, lossy)) {
  case TKeyValues::kvKey:
    break;
  case TKeyValues::kvNoKey:
    FTable->ClearRange();
    return;
  case TKeyValues::kvRefused:
    FTable->ClearRange();
    ReadWithoutKey(aContext, aOwner, aReadReversed);
    return;
  }
  // Exact marking: every record the range yields satisfies the factor.
  TzvSqlCondFactor* factor = FKeyRelation->FCondF;
  // A plain comparison or a LIKE (the usual key relations) is no IS predicate: its exact class spares the general
  // cast.
  TzvSqlCP* primary = factor->CondPrimary();
  const bool isTest = primary != nullptr && typeid(*primary) != typeid(TzvSqlCPSimple) &&
                      typeid(*primary) != typeid(TzvSqlCPLike) && dynamic_cast<TzvSqlCPIs*>(primary) != nullptr;
  bool exact = !lossy && !isTest;
  for (const TzvSqlKeyRelationSegmentData& segment : FKeyRelation->SegmentData)
    if (segment.RelationOperator != Op::roEQ || segment.RelationKeyFieldIsAlpha) exact = false;
  if (exact) {
    if (PrimaryValues[0].IsNull() || SecondaryValues[0].IsNull())
      factor->SetAlwaysFalse();
    else
      factor->SetAlwaysTrue();
  }
  // A closed integer range or a byte prefix whose every record satisfies its factors as well (zvKeyExactBounds).
  TzvSqlCondFactor* const bounds = exact || lossy ? nullptr : ExactBoundFactor(aContext);
  if (bounds != nullptr) {
    factor->SetAlwaysTrue();
    if (bounds != factor) bounds->SetAlwaysTrue();
  }
  const auto forget = [&] {
    if (bounds == nullptr) return;
    factor->SetUnknown();
    if (bounds != factor) bounds->SetUnknown();
  };
  TzvKeyClearRange clear{FTable};
  try {
    TRangeBounds b = ComputeRangeBounds();
    // Equalities on every segment: both ends hold the same values (the table builds the key once).
    bool point = b.Start == &PrimaryValues && b.End == &SecondaryValues && b.LowCount == n && b.HighCount == n &&
                 b.PartialLength == 0;
    bool padded = false;
    for (int32_t i = 0; i < n; ++i) {
      const TzvSqlKeyRelationSegmentData& segment = *FKeyRelation->Segment(i);
      if (segment.RelationOperator != Op::roEQ || segment.RelationOperatorB != Op::roNone) point = false;
      if (zvKeyPaddedColumn(segment.RelationField) && (i < b.LowCount || i < b.HighCount)) padded = true;
    }
    if (padded) {
      // Padded text segments: bounds covering every stored form of the values (copies; the value arrays stay).
      FBoundStart = *b.Start;
      FBoundEnd = *b.End;
      for (int32_t i = 0; i < n; ++i) {
        const TzvSqlKeyRelationSegmentData& segment = *FKeyRelation->Segment(i);
        zvKeyWidenPadded(segment.RelationField, segment.RelationKeyIndexAsc,
                         i < b.LowCount ? &FBoundStart[static_cast<size_t>(i)] : nullptr,
                         i < b.HighCount ? &FBoundEnd[static_cast<size_t>(i)] : nullptr);
      }
      b.Start = &FBoundStart;
      b.End = &FBoundEnd;
      lossy = true;
    } else if (point) {
      b.End = b.Start;
    }
    if (lossy) {
      // A bound that is not the column's value stays inclusive: the AND-term decides per record.
      b.IncludeLow = true;
      b.IncludeHigh = true;
    }
    // One array for both ends (a bound on one side only, or a point) is tested once when both ends take as many values.
    const bool sameEnd = b.End == b.Start && b.HighCount == b.LowCount;
    if (KeyValuesFit(b.LowCount, *b.Start) && (sameEnd || KeyValuesFit(b.HighCount, *b.End))) {
      FTable->SetRange(*b.Start, *b.End, b.LowCount, b.HighCount, b.IncludeLow, b.IncludeHigh, b.PartialLength);
      IterateKeyRange(aContext, aOwner, aReadReversed);
    }
  } catch (...) {
    FTable->SetIndex(u"");
    if (exact) factor->SetUnknown();
    forget();
    throw;
  }
  if (exact) factor->SetUnknown();
  forget();
}

TzvSqlCondFactor* TzvSqlRowRange::ExactBoundFactor(TzvSqlContext* aContext) {
  if (FKeyRelation->RelationFieldCount() != 1) return nullptr;
  TzvSqlCondFactor* factor = FKeyRelation->FCondF;
  const TzvSqlKeyRelationSegmentData& segment = *FKeyRelation->Segment(0);
  TzvSqlFieldProxy* field = segment.RelationField;
  if (factor == nullptr || factor->FUnaryNot || field == nullptr) return nullptr;
  const TzvVariant& first = PrimaryValues[0];
  if (segment.RelationOperator == Op::roBeginsWith) {
    // The index compares the stored bytes of the column; the LIKE must hold for exactly the texts beginning with
    // the prefix, byte for byte (no locale, no case folding, no padding, an ASCII prefix). A prefix longer than the
    // column is compared only as far as the key goes: its range holds texts that do not begin with it.
    TzvSqlCP* primary = factor->CondPrimary();
    if (primary == nullptr || typeid(*primary) != typeid(TzvSqlCPLike)) return nullptr;
    auto* like = static_cast<TzvSqlCPLike*>(primary);
    if (!segment.RelationKeyByteOrder || segment.RelationKeyIsCaseInsensitive ||
        !segment.RelationKeyIndexAsc || zvKeyPaddedColumn(field) || first.VarType() != zvVarOleStr ||
        static_cast<int64_t>(first.AsOleStr().size()) > field->GetSize() ||
        !like->HoldsExactlyForPrefix(aContext, field, first.AsOleStr()))
      return nullptr;
    return factor;
  }
  // Two comparisons of an integer column with integers on both sides of it: the range holds exactly the records
  // they accept (integers compare exactly; a range without one of its ends would hold the records whose column is
  // Null, and an end beyond the column's type is dropped from the range).
  if (!zvKeyIsRangeOp(segment.RelationOperator) || !zvKeyIsRangeOp(segment.RelationOperatorB) ||
      zvKeyIsLowerBound(segment.RelationOperator) == zvKeyIsLowerBound(segment.RelationOperatorB))
    return nullptr;
  TzvSqlCondFactor* other = segment.RelationB;
  if (other == nullptr || other == factor || other->FUnaryNot) return nullptr;
  for (TzvSqlCondFactor* f : {factor, other}) {
    TzvSqlCP* primary = f->CondPrimary();
    if (primary == nullptr || typeid(*primary) != typeid(TzvSqlCPSimple)) return nullptr;
  }
  switch (field->GetType()) {
  case FT::zvtInt8:
  case FT::zvtInt16:
  case FT::zvtInt32:
  case FT::zvtInt64:
  case FT::zvtByte:
  case FT::zvtWord16:
  case FT::zvtWord32:
    break;
  default:
    return nullptr;
  }
  // Integers as the arguments gave them: a Double, even a whole one, is compared in another way than the key.
  const TzvVariant& second = SecondaryValues[0];
  if (!FFirstArgsIntegers || !first.IsInteger() || !second.IsInteger()) return nullptr;
  const FT type = field->GetType();
  for (const auto& [op, value] : {std::pair{segment.RelationOperator, &first}, std::pair{segment.RelationOperatorB, &second}})
    if (zvKeyIsLowerBound(op) ? IsValueBelowRange(*value, type) : IsValueAboveRange(*value, type)) return nullptr;
  return other;
}

void TzvSqlRowRange::ScanInValue(const TzvVariant& aValue, TzvSqlContext* aContext, TzvSqlRowRangeList* aOwner,
                                 bool aReadReversed, TInSeen* aSeen) {
  bool lossy = false;
  const TzvSqlKeyRelationSegmentData& segment = *FKeyRelation->Segment(0);
  const TzvVariant value =
      zvKeyValueFor(segment, Op::roEQ, aValue, zvKeyPaddedColumn(segment.RelationField), lossy);
  PrimaryValues[0] = value;
  SecondaryValues[0] = value;
  // An IN value the key column cannot hold matches no record.
  if (value.IsNull() || lossy || !KeyValuesFit(1, PrimaryValues)) return;
  if (aSeen != nullptr && !aSeen->Keys.AddValue(value)) return;
  zvKeyWidenPadded(segment.RelationField, segment.RelationKeyIndexAsc, &PrimaryValues[0], &SecondaryValues[0]);
  FTable->SetRange(PrimaryValues, SecondaryValues, 1, 1, true, true, 0);
  if (aSeen == nullptr) {
    Iterate([aOwner](void* aCookie) { return aOwner->ProcessRecord(aCookie); }, aContext, aReadReversed);
    return;
  }
  Iterate(
      [this, aOwner, aSeen](void* aCookie) {
        return !aSeen->Records.insert(FTable->GetCurrentRecordID()).second || aOwner->ProcessRecord(aCookie);
      },
      aContext, aReadReversed);
}

void TzvSqlRowRange::ApplyInRange(TzvSqlContext* aContext, TzvSqlRowRangeList* aOwner, bool aReadReversed) {
  if (FKeyRelation->RelationFieldCount() != 1) zvKeyRangeAssert(u"IN relation over more than one segment");
  TzvSqlNode* arg = FKeyRelation->Segment(0)->ArgExpression;
  if (dynamic_cast<TzvSqlSimpleExpressionList*>(arg) != nullptr)
    ApplyInListRange(aContext, aOwner, aReadReversed);
  else
    ApplyInSubqueryRange(aContext, aOwner, aReadReversed);
}

void TzvSqlRowRange::ApplyInListRange(TzvSqlContext* aContext, TzvSqlRowRangeList* aOwner, bool aReadReversed) {
  auto* list = static_cast<TzvSqlSimpleExpressionList*>(FKeyRelation->Segment(0)->ArgExpression);
  zvKeyCheckPredicateTypes(aContext, list);
  TzvKeyClearRange clear{FTable};
  TzvSqlUniqueVariantList unique(list->Count() > 0 ? list->GetExpr(0)->GetLocaleDesc(aContext) : nullptr);
  const bool padded = zvKeyPaddedColumn(FKeyRelation->Segment(0)->RelationField);
  TzvVariant value;
  for (int32_t i = 0; i < list->Count(); ++i) {
    list->GetExpr(i)->GetValue(aContext, value);
    // A padded column's values compare without trailing blanks: 'a' and 'a  ' are one value for it.
    if (padded && value.VarType() == zvVarOleStr && !value.AsOleStr().empty() && value.AsOleStr().back() == u' ')
      value = zvKeyTrimTrail(value);
    if (!unique.AddValue(value)) continue;
    ScanInValue(value, aContext, aOwner, aReadReversed);
  }
}

void TzvSqlRowRange::ApplyInSubqueryRange(TzvSqlContext* aContext, TzvSqlRowRangeList* aOwner, bool aReadReversed) {
  TzvSqlNode* subquery = FKeyRelation->Segment(0)->ArgExpression;
  const TzvSqlRowRangeQueryOps& ops = zvSqlRowRangeQueryOps();
  if (!ops.GetResultTable || !ops.SetInAlwaysTrue) zvSqlRaiseNoSubqueries();
  TzvKeyClearRange clear{FTable};
  struct TResetMark {
    const TzvSqlRowRangeQueryOps& Ops;
    TzvSqlNode* Subquery;
    bool Set = false;
    ~TResetMark() {
      if (Set) Ops.SetInAlwaysTrue(Subquery, false);
    }
  } mark{ops, subquery};
  TzvSqlTableProxy* result = ops.GetResultTable(subquery, aContext);
  // A number key holds exactly the records equal to the value, so the IN predicate passes every record the range
  // yields. A text key does not: an index that ignores case, or the widened range of a padded column, yields records
  // the predicate rejects, so it is tested per record.
  TzvSqlFieldProxy* keyField = FKeyRelation->Segment(0)->RelationField;
  if (keyField != nullptr && IsNumericType(keyField->GetType())) {
    ops.SetInAlwaysTrue(subquery, true);
    mark.Set = true;
  }
  if (result == nullptr) return;
  // The result's order is not that of its first column (an ORDER BY, a GROUP BY or an index of another column may
  // have made it): a key value is read once, and a record that two keys reach (as 'A' and 'a' in an index that
  // ignores case) is passed on once.
  // The values are taken before any range is read: testing the predicate on a record walks the same result table.
  std::vector<TzvVariant> values;
  TzvSqlFieldProxy* column = result->FieldNC(0);
  int64_t rows = 0;
  for (bool ok = result->First(); ok; ok = result->Next()) {
    if (++rows % 4096 == 0) zvSqlJoinDeadlineCheck()();
    TzvVariant value = column->GetValue(aContext);
    if (!value.IsNull()) values.push_back(std::move(value));
  }
  TInSeen seen(keyField != nullptr ? keyField->GetLocaleDesc() : nullptr);
  for (size_t i = 0; i < values.size(); ++i) {
    if (i % 4096 == 4095) zvSqlJoinDeadlineCheck()();
    ScanInValue(values[i], aContext, aOwner, aReadReversed, &seen);
  }
}

bool TzvSqlRowRange::ApplyFilterRange(TzvSqlContext* aContext, TzvSqlTableProxy* aSource,
                                      std::vector<TzvObject*>& aJoinFilters) {
  struct TRelation {
    TzvSqlFieldProxy* Field = nullptr;
    Op RelOp = Op::roNone;
    TzvSqlNode* Arg = nullptr;
  };
  // The relation a filter states, nil field when none; aRaise lets the relation test raise. A relation whose
  // predicate refuses its operands' types (a text for an INTEGER column) narrows no range: the range would take the
  // value converted into the key, and the records it leaves out would never meet the refusal the predicate raises
  // for every record it is asked about (zvKeyPredicateTakesTypes).
  const auto relationOf = [&](TzvObject* aFilter, bool aRaise) {
    TRelation r;
    auto* factor = dynamic_cast<TzvSqlCondFactor*>(aFilter);
    if (factor == nullptr) return r;
    bool sameCase = false, isNullTest = false;
    if (!factor->IsRelationTo(aContext, aSource, r.Field, r.RelOp, r.Arg, sameCase, isNullTest, aRaise) ||
        (r.Arg != nullptr && !zvKeyPredicateTakesTypes(aContext, r.Arg)))
      r.Field = nullptr;
    return r;
  };
  const auto onField = [](const TRelation& r, int32_t aFieldNo) {
    return r.Field != nullptr && r.Field->Index() == aFieldNo;
  };
  TzvString bestIndex;
  int32_t bestDepth = 0;
  TzvSqlIndexSegmentInfoArray bestSegments;
  const int32_t indexCount = aSource->IndexCount();
  for (int32_t ix = 0; ix < indexCount; ++ix) {
    const TzvString name = aSource->IndexName(ix);
    TzvIndexDups dups{};
    bool filtered = false;
    int32_t fieldCount = 0;
    TzvSqlIndexSegmentInfoArray segments;
    TzvString constraint;
    aSource->GetIndexProperties(name, dups, filtered, fieldCount, segments, constraint);
    if (filtered || fieldCount == 0 || segments.empty()) continue;
    int32_t depth = 0;
    for (; depth < static_cast<int32_t>(segments.size()); ++depth) {
      bool found = false;
      for (size_t k = aJoinFilters.size(); k-- > 0 && !found;) {
        TRelation r;
        try {
          r = relationOf(aJoinFilters[k], true);
        } catch (const Exception&) {
          aJoinFilters[k]->Free();
          aJoinFilters.erase(aJoinFilters.begin() + static_cast<std::ptrdiff_t>(k));
          continue;
        }
        found = r.RelOp == Op::roEQ && onField(r, segments[static_cast<size_t>(depth)].FieldNo);
      }
      if (!found) break;
    }
    if (depth < static_cast<int32_t>(segments.size()) && segments[static_cast<size_t>(depth)].Ascending) {
      for (TzvObject* filter : aJoinFilters) {
        TRelation r;
        try {
          r = relationOf(filter, false);
        } catch (const Exception&) {
          continue;
        }
        if (zvKeyIsRangeOp(r.RelOp) && onField(r, segments[static_cast<size_t>(depth)].FieldNo)) {
          ++depth;
          break;
        }
      }
    }
    if (depth > bestDepth) {
      bestDepth = depth;
      bestIndex = name;
      bestSegments = segments;
    }
  }
  if (bestDepth == 0) return false;
  const int32_t m = bestDepth;
  TzvSqlVariantArray start(static_cast<size_t>(m)), end(static_cast<size_t>(m));
  aSource->SetIndex(bestIndex);
  // The filters' relations, taken once (a filter that raised was removed above).
  std::vector<TRelation> relations;
  for (TzvObject* filter : aJoinFilters) {
    try {
      relations.push_back(relationOf(filter, false));
    } catch (const Exception&) {
      relations.push_back(TRelation());
    }
  }
  TzvVariant value;
  for (int32_t i = 0; i < m; ++i) {
    for (const TRelation& r : relations) {
      if (r.RelOp != Op::roEQ || !onField(r, bestSegments[static_cast<size_t>(i)].FieldNo)) continue;
      if (auto* expression = dynamic_cast<TzvSqlSimpleExpression*>(r.Arg)) expression->GetValue(aContext, value);
      start[static_cast<size_t>(i)] = value;
      end[static_cast<size_t>(i)] = value;
      break;
    }
  }
  int32_t lowCount = m, highCount = m;
  bool includeLow = true, includeHigh = true;
  std::vector<const TRelation*> bounds;
  for (const TRelation& r : relations)
    if (zvKeyIsRangeOp(r.RelOp) && onField(r, bestSegments[static_cast<size_t>(m - 1)].FieldNo) &&
        dynamic_cast<TzvSqlSimpleExpression*>(r.Arg) != nullptr)
      bounds.push_back(&r);
  if (!bounds.empty()) {
    bool lowSet = false, highSet = false;
    const auto apply = [&](const TRelation& r) {
      static_cast<TzvSqlSimpleExpression*>(r.Arg)->GetValue(aContext, value);
      const bool strict = r.RelOp == Op::roG || r.RelOp == Op::roL;
      if (zvKeyIsLowerBound(r.RelOp)) {
        start[static_cast<size_t>(m - 1)] = value;
        includeLow = !strict;
        lowSet = true;
      } else {
        end[static_cast<size_t>(m - 1)] = value;
        includeHigh = !strict;
        highSet = true;
      }
    };
    const TRelation& last = *bounds.back();
    apply(last);
    for (const TRelation* r : bounds)
      if (zvKeyIsLowerBound(r->RelOp) != zvKeyIsLowerBound(last.RelOp)) {
        apply(*r);
        break;
      }
    if (!lowSet) lowCount = m - 1;
    if (!highSet) highCount = m - 1;
  }
  // Padded text fields: bounds covering every stored form of the values, both sides inclusive.
  for (int32_t i = 0; i < m; ++i) {
    const TzvSqlIndexSegmentInfo& segment = bestSegments[static_cast<size_t>(i)];
    if (zvKeyWidenPadded(aSource->FieldNC(segment.FieldNo), segment.Ascending,
                         i < lowCount ? &start[static_cast<size_t>(i)] : nullptr,
                         i < highCount ? &end[static_cast<size_t>(i)] : nullptr)) {
      includeLow = true;
      includeHigh = true;
    }
  }
  aSource->SetRange(start, end, lowCount, highCount, includeLow, includeHigh, 0);
  return true;
}

void TzvSqlRowRange::GetGlobalFilter(TzvSqlContext* aContext, TzvSqlTableProxy* aTable,
                                     std::vector<TzvObject*>& aFilterList) {
  const TzvSqlRowRangeQueryOps& ops = zvSqlRowRangeQueryOps();
  if (!ops.OwnerSelectWhere) return;
  TzvSqlNode* select = nullptr;
  TzvSqlCondExp* where = ops.OwnerSelectWhere(aTable->Owner(), select);
  if (where == nullptr || select == nullptr || where->CondTermCount() != 1) return;
  TzvSqlCondTerm* term = where->CondTerm(0);
  for (int32_t i = 0; i < term->CondFactorCount(); ++i) {
    TzvSqlCondFactor* factor = term->CondFactor(i);
    if (factor->RefersToContextVars(aContext)) continue;
    auto* clone = static_cast<TzvSqlCondFactor*>(factor->Clone(select));
    TzvString column;
    bool keep = false;
    try {
      keep = clone->IsConstantFilterOn(aContext, aTable, column);
    } catch (...) {
      clone->Free();
      throw;
    }
    if (keep)
      aFilterList.push_back(clone);
    else
      clone->Free();
  }
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlRowRangeList

TzvSqlRowRangeList::~TzvSqlRowRangeList() {
  Clear();
}

void TzvSqlRowRangeList::Clear() {
  std::vector<TzvSqlRowRange*> list;
  list.swap(FList);
  for (TzvSqlRowRange* range : list) range->Free();
}

TzvSqlRowRange* TzvSqlRowRangeList::Add(TzvSqlRowRange* aTableProxySubset) {
  FList.push_back(aTableProxySubset);
  return aTableProxySubset;
}

TzvSqlRowRange* TzvSqlRowRangeList::Insert(TzvSqlRowRange* aTableProxySubset) {
  FList.insert(FList.begin(), aTableProxySubset);
  return aTableProxySubset;
}

void TzvSqlRowRangeList::Delete(int32_t aIndex) {
  if (aIndex < 0 || aIndex >= Count()) throw EListError(u"List index out of bounds");
  FList.erase(FList.begin() + aIndex);
}

void TzvSqlRowRangeList::Assign(const TzvSqlRowRangeList& aSource) {
  Clear();
  for (TzvSqlRowRange* source : aSource.FList) {
    auto* range = Add(new TzvSqlRowRange(source->FTable));
    range->Assign(*source);
  }
  FOuterJoin = aSource.FOuterJoin;
}

bool TzvSqlRowRangeList::RelationUsed(const TzvSqlCondFactor* aRelation) const {
  for (const TzvSqlRowRange* range : FList)
    if (range->FKeyRelation != nullptr && range->FKeyRelation->FCondF == aRelation) return true;
  return false;
}

int32_t TzvSqlRowRangeList::DependencyExists(TzvSqlContext* aContext, TzvSqlTableProxy* aTable) const {
  const auto dependsOn = [&](TzvSqlNode* aArg) {
    if (auto* expression = dynamic_cast<TzvSqlSimpleExpression*>(aArg)) return expression->DependsOn(aContext, aTable);
    if (auto* list = dynamic_cast<TzvSqlSimpleExpressionList*>(aArg)) {
      for (int32_t i = 0; i < list->Count(); ++i)
        if (list->GetExpr(i)->DependsOn(aContext, aTable)) return true;
    }
    return false;
  };
  for (int32_t i = 0; i < Count(); ++i) {
    const TzvSqlKeyRelation* relation = FList[static_cast<size_t>(i)]->FKeyRelation;
    if (relation == nullptr) continue;
    for (const TzvSqlKeyRelationSegmentData& segment : relation->SegmentData) {
      if (dependsOn(segment.ArgExpression)) return i;
      if (segment.ArgExpressionB != nullptr && dependsOn(segment.ArgExpressionB)) return i;
    }
  }
  return -1;
}

bool TzvSqlRowRangeList::RecordsUnasked(const TzvSqlContext* aContext) const {
  if (!IdentitiesOnly || FOuterJoin || FList.size() != 1 || aContext->GlobalFilters != nullptr) return false;
  if (FCondTerm == nullptr || FCondTerm->ctKnownValue != TzvSqlKnownValue::kvUnknown) return true;
  for (const TzvSqlCondFactor* factor : FCondTerm->CondFactorList())
    if (factor->cfKnownValue == TzvSqlKnownValue::kvUnknown) return false;
  return true;
}

void TzvSqlRowRangeList::Join(TzvSqlContext* aContext, TzvSqlCondTerm* aCondTerm,
                              const TzvSqlRowBuilderCallback& aCreateResultRecord, void* aUserData,
                              bool aReadReversed) {
  for (TzvSqlRowRange* range : FList) range->IterateCalled = 0;
  // The result callback is the caller's own object, referred to (not copied) while the run lasts. A join of the same
  // list inside a result callback (a routine running this query again) gives the outer run its state back.
  struct TzvRunState {
    TzvSqlRowRangeList& List;
    const TzvSqlRowBuilderCallback* Callback;
    void* UserData;
    TzvSqlCondTerm* CondTerm;
    int32_t Level;
    bool Reversed;
    ~TzvRunState() {
      List.FCreateResultRecord = Callback;
      if (Callback == nullptr) return;
      List.FUserData = UserData;
      List.FCondTerm = CondTerm;
      List.Level = Level;
      List.FReadReversed = Reversed;
    }
  } saved{*this, FCreateResultRecord, FUserData, FCondTerm, Level, FReadReversed};
  FReadReversed = aReadReversed;
  FCondTerm = aCondTerm;
  // The level marks serve the test of an outer level's record (AsBooleanLevel); one range has no outer level.
  if (aCondTerm != nullptr && FList.size() > 1) {
    fLevelTables.clear();
    for (TzvSqlRowRange* range : FList) fLevelTables.push_back(range->FTable);
    aCondTerm->SetLevelDep(aContext, fLevelTables);
  }
  FCreateResultRecord = &aCreateResultRecord;
  Level = Count() - 1;
  FUserData = aUserData;
  if (Level < 0) return;
  ProcessLevel(aContext);
}

void TzvSqlRowRangeList::ProcessLevel(TzvSqlContext* aContext) {
  TzvSqlRowRange* range = FList.at(static_cast<size_t>(Level));
  WroteRow = false;
  range->ApplyRange(aContext, this, FReadReversed);
  if (FOuterJoin && !WroteRow && Level == 0) {
    range->FTable->NullRecord();
    (*FCreateResultRecord)(FUserData);
  }
}

void TzvSqlRowRangeList::ProcessCountedRecords(TzvSqlContext* aContext, int64_t aRows) {
  if (aRows <= 0) return;
  const int64_t before = FRecordsRead;
  FRecordsRead += aRows;
  aContext->RecordsRead = FRecordsRead;
  // The deadline is asked as often as the records' own way asks it (every 1024th record).
  if ((before >> 10) != (FRecordsRead >> 10)) zvSqlJoinDeadlineCheck()();
  // Every factor is known for the range: the AND-term answers alike for each of its records.
  if (FCondTerm != nullptr && FCondTerm->AsBoolean(aContext) != TzvSqlTriStateBool::tsbTrue) return;
  WroteRow = true;
  (*CountRows)(FUserData, aRows);
}

bool TzvSqlRowRangeList::ProcessRecord(void* aCookie) {
  auto* context = static_cast<TzvSqlContext*>(aCookie);
  if (context == nullptr) zvKeyRangeAssert(u"Join record without a context");
  if (context->GlobalFilters != nullptr) {
    for (TzvObject* filter : *context->GlobalFilters) {
      if (static_cast<TzvSqlCondFactor*>(filter)->AsBoolean(context) == TzvSqlTriStateBool::tsbTrue) continue;
      if ((++FRecordsRejected & 1023) == 0) zvSqlJoinDeadlineCheck()();
      return true;
    }
  }
  ++FRecordsRead;
  context->RecordsRead = FRecordsRead;
  if ((FRecordsRead & 1023) == 0) zvSqlJoinDeadlineCheck()();
  if (Level == 0) {
    if (FCondTerm != nullptr && FCondTerm->AsBoolean(context) != TzvSqlTriStateBool::tsbTrue) return true;
    WroteRow = true;
    return (*FCreateResultRecord)(FUserData);
  }
  if (!FOuterJoin && FCondTerm != nullptr &&
      FCondTerm->AsBooleanLevel(Level, context) != TzvSqlTriStateBool::tsbTrue)
    return true;
  --Level;
  ProcessLevel(context);
  ++Level;
  return true;
}
