#include "zvsqlIntegerSum.h"

#include <typeinfo>

#include "zvsqlContext.h"
#include "zvsqlFactors.h"
#include "zvsqlLiteral.h"
#include "zvsqlSimpleExpr.h"
#include "zvsqlValueArith.h"

std::atomic<bool> gzvSqlTypedIntegerSums{true};

bool TzvSqlIntegerSum::Choose(TzvSqlSimpleExpression* aExpression, TzvSqlContext* aContext) {
  Clear();
  if (aExpression == nullptr || aExpression->TermCount() < 2 || !IsIntType(aExpression->GetType(aContext)))
    return false;
  std::vector<TOperand> operands(static_cast<size_t>(aExpression->TermCount()));
  for (int32_t i = 0; i < aExpression->TermCount(); ++i) {
    TzvSqlTerm* term = aExpression->Term(i);
    if (term->FactorCount() != 1 || !IsIntType(term->GetType(aContext))) return false;
    TOperand& operand = operands[static_cast<size_t>(i)];
    if (i > 0) {
      if (term->FAddOp != TzvSqlAddOp::aoPlus && term->FAddOp != TzvSqlAddOp::aoMinus) return false;
      operand.Subtracted = term->FAddOp == TzvSqlAddOp::aoMinus;
    }
    TzvSqlFac* factor = term->Factor(0);
    if (!IsIntType(factor->GetType(aContext))) return false;
    operand.Negated = factor->FUnaryMinus;
    const std::type_info& kind = typeid(*factor);
    if (kind == typeid(TzvSqlFacColumn)) {
      // A column without a sign (Choose refuses a negated one).
      operand.Kind = TKind::Column;
      if (!operand.Column.Choose(static_cast<TzvSqlFacColumn*>(factor), aContext)) return false;
    } else if (kind == typeid(TzvSqlFacLit)) {
      TzvSqlLiteral* literal = static_cast<TzvSqlFacLit*>(factor)->Literal();
      if (literal == nullptr || typeid(*literal) != typeid(TzvSqlIntegerLiteral)) return false;
      operand.Kind = TKind::Literal;
      operand.Literal = static_cast<TzvSqlIntegerLiteral*>(literal);
    } else if (kind == typeid(TzvSqlFacParm)) {
      operand.Kind = TKind::Parameter;
      operand.Parameter = static_cast<TzvSqlFacParm*>(factor);
    } else {
      return false;
    }
  }
  fOperands = std::move(operands);
  fExpression = aExpression;
  return true;
}

inline bool TzvSqlIntegerSum::Read(TOperand& aOperand, TzvSqlContext* aContext, int64_t& aValue) {
  int64_t value;
  switch (aOperand.Kind) {
  case TKind::Column: {
    // The field the reference is bound to now, if it suits; a NULL or a Word32 read as a Double goes the general way.
    TzvSqlFieldProxy* field = aOperand.Column.Field(aContext);
    if (field == nullptr || field->IsNull()) return false;
    const TzvSqlPlainNumber number = TzvSqlNumberColumn::Read(field);
    if (!number.IsInt) return false;
    aValue = number.Int;
    return true;
  }
  case TKind::Literal:
    value = aOperand.Literal->FValue;
    break;
  case TKind::Parameter: {
    // The slot's value as the factor hands it on: an integer kind only (NULL, Empty and every other kind decline).
    const TzvVariant* slot = aOperand.Parameter->Slot(aContext);
    if (slot == nullptr || !zvSqlIsIntegerKind(slot->VarType())) return false;
    value = slot->AsInt64();
    break;
  }
  default:
    return false;
  }
  if (aOperand.Negated) {
    // The general way raises its overflow for the one value without a negation.
    if (value == INT64_MIN) return false;
    value = -value;
  }
  aValue = value;
  return true;
}

bool TzvSqlIntegerSum::Evaluate(TzvSqlContext* aContext, int64_t& aValue) {
  // Grouped keys are read from the key: the general way.
  if (fOperands.empty() || aContext == nullptr || aContext->fIteratorData != nullptr ||
      !gzvSqlTypedIntegerSums.load(std::memory_order_relaxed))
    return false;
  int64_t sum = 0;
  if (!Read(fOperands[0], aContext, sum)) return false;
  for (size_t i = 1; i < fOperands.size(); ++i) {
    TOperand& operand = fOperands[i];
    int64_t value;
    if (!Read(operand, aContext, value)) return false;
    // Each step checked, as the general way checks each (its overflow error is raised there).
    if (operand.Subtracted ? __builtin_sub_overflow(sum, value, &sum) : __builtin_add_overflow(sum, value, &sum))
      return false;
  }
  aValue = sum;
  return true;
}
