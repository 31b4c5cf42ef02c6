// A value expression that only adds and subtracts integers, evaluated typed: two or more terms of one factor each
// (joined by + and -), every factor a column of a table that keeps its records (an integer width, no sign), an
// integer literal or a statement parameter, each term and the whole declared of an integer type. For operands that
// all hold integers and a sum that stays within 64 bits at every step, the general way
// (TzvSqlSimpleExpression::GetValue through zvSqlArith) gives this very sum as an Int64 value; for anything else (a
// NULL, a parameter value of another kind, an overflow, a grouped key, a column bound to a field that does not
// suit) the typed evaluation declines, and the caller takes the general way, which gives the NULL or the other
// kind's value, or raises its error. The declining costs nothing twice: the typed evaluation has no side effects.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "zvsqlNumberColumn.h"

class TzvSqlSimpleExpression;
class TzvSqlIntegerLiteral;
class TzvSqlFacParm;

// Expressions of that form are evaluated typed; false: always the general way (tests compare the two).
extern std::atomic<bool> gzvSqlTypedIntegerSums;

class TzvSqlIntegerSum {
public:
  // Set to aExpression when it has that form; unset otherwise. The operands are the expression's own nodes: the
  // sum is chosen again whenever the expression may have changed (a new binding, a simplification).
  bool Choose(TzvSqlSimpleExpression* aExpression, TzvSqlContext* aContext);
  void Clear() noexcept {
    fOperands.clear();
    fExpression = nullptr;
  }
  bool IsSet() const noexcept { return fExpression != nullptr; }
  TzvSqlSimpleExpression* Expression() const noexcept { return fExpression; }

  // The sum over the current row into aValue: true; false (aValue untouched) where the general way has to answer.
  bool Evaluate(TzvSqlContext* aContext, int64_t& aValue);

private:
  enum class TKind : uint8_t { Column, Literal, Parameter };
  struct TOperand {
    TKind Kind = TKind::Literal;
    bool Subtracted = false; // joined by -
    bool Negated = false;    // the factor's own unary minus (a literal's or a parameter's)
    TzvSqlNumberColumn Column;
    TzvSqlIntegerLiteral* Literal = nullptr;
    TzvSqlFacParm* Parameter = nullptr;
  };
  [[gnu::always_inline]] static bool Read(TOperand& aOperand, TzvSqlContext* aContext, int64_t& aValue);

  std::vector<TOperand> fOperands;
  TzvSqlSimpleExpression* fExpression = nullptr; // the expression chosen, not owned
};
