/*
 * Applies one arithmetic operation to two variants by sorting their kinds into a few classes and
 * choosing an exact or a floating route for the pair. The left operand receives the result, so its
 * kind can change. Integer and Currency overflow comes back as a status with the left value
 * unchanged, while kinds that take no arithmetic raise. Divisors are not tested for zero on the
 * way, so callers ask zvSqlIsNumericZero before a division.
 */
#include "zvsqlValueArith.h"

#include <cmath>

#include "zvllException.h"
#include "zvsdFmtBcd.h"
#include "zvsdVariantCoercion.h"

namespace {

// The class of a value kind for arithmetic.
enum class TzvArithClass : uint8_t { acInt, acFloat, acCurrency, acDate, acBcd, acText, acOther };

// Every kind in acInt fits Int64, including the 32-bit unsigned one, so AsInt64 loses nothing.
// Null, Empty and Boolean fall to acOther.
TzvArithClass zvArithClassOf(TzvVarType aKind) noexcept {
  switch (aKind) {
  case zvVarShortInt:
  case zvVarByte:
  case zvVarSmallint:
  case zvVarWord:
  case zvVarInteger:
  case zvVarLongWord:
  case zvVarInt64:
    return TzvArithClass::acInt;
  case zvVarSingle:
  case zvVarDouble:
    return TzvArithClass::acFloat;
  case zvVarCurrency:
    return TzvArithClass::acCurrency;
  case zvVarDate:
    return TzvArithClass::acDate;
  case zvVarFmtBcd:
    return TzvArithClass::acBcd;
  case zvVarOleStr:
  case zvVarString:
    return TzvArithClass::acText;
  default:
    return TzvArithClass::acOther;
  }
}

[[noreturn]] void zvArithInvalid() {
  throw EConvertError(u"Invalid variant operation");
}

bool zvArithInt(TzvSqlArithOp aOp, int64_t aL, int64_t aR, int64_t& aResult) noexcept {
  switch (aOp) {
  case TzvSqlArithOp::aoAdd:
    return !__builtin_add_overflow(aL, aR, &aResult);
  case TzvSqlArithOp::aoSub:
    return !__builtin_sub_overflow(aL, aR, &aResult);
  case TzvSqlArithOp::aoMul:
    return !__builtin_mul_overflow(aL, aR, &aResult);
  case TzvSqlArithOp::aoDiv:
    // The one quotient that does not fit: -2^63 / -1 is 2^63, which is undefined in C++ and traps
    // on some processors. Other quotients truncate, so -7 / 2 is -3.
    if (aR == -1 && aL == INT64_MIN) return false;
    aResult = aL / aR;
    return true;
  }
  return false;
}

double zvArithFloat(TzvSqlArithOp aOp, double aL, double aR) noexcept {
  switch (aOp) {
  case TzvSqlArithOp::aoAdd:
    return aL + aR;
  case TzvSqlArithOp::aoSub:
    return aL - aR;
  case TzvSqlArithOp::aoMul:
    return aL * aR;
  case TzvSqlArithOp::aoDiv:
    return aL / aR;
  }
  return 0;
}

// The quotient aNum / aDen rounded half away from zero; false when it leaves 64 bits.
bool zvRoundedQuotient(__int128 aNum, __int128 aDen, int64_t& aResult) noexcept {
  if (aDen < 0) {
    aNum = -aNum;
    aDen = -aDen;
  }
  __int128 q = aNum / aDen;
  const __int128 r = aNum % aDen;
  // The division has truncated toward zero, so a remainder of at least half the divisor moves q
  // one away from zero: 5 / 2 gives q 2, r 1 and then 3; -5 / 2 gives -3. The direction comes from
  // aNum because q may be 0, as in -1 / 2, which gives -1.
  if (2 * (r < 0 ? -r : r) >= aDen) q += aNum < 0 ? -1 : 1;
  if (q > INT64_MAX || q < INT64_MIN) return false;
  aResult = static_cast<int64_t>(q);
  return true;
}

// Currency operands as scaled ten-thousandths (integers are scaled up).
bool zvArithCurrency(TzvSqlArithOp aOp, const TzvVariant& aL, const TzvVariant& aR, int64_t& aResult) {
  const bool lc = aL.VarType() == zvVarCurrency, rc = aR.VarType() == zvVarCurrency;
  // 128 bits hold every intermediate value: two raw 64-bit operands multiply to at most 2^126, and
  // ls * 10000 stays below 2^90.
  const __int128 l = lc ? aL.AsCurrencyRaw() : aL.AsInt64(), r = rc ? aR.AsCurrencyRaw() : aR.AsInt64();
  const __int128 ls = lc ? l : l * 10000, rs = rc ? r : r * 10000;
  __int128 v = 0;
  switch (aOp) {
  case TzvSqlArithOp::aoAdd:
    v = ls + rs;
    break;
  case TzvSqlArithOp::aoSub:
    v = ls - rs;
    break;
  // Two scaled operands give a product scaled twice, so one factor of 10000 is divided out: 1.5 *
  // 2.5 is 15000 * 25000 / 10000 = 37500, or 3.75.
  case TzvSqlArithOp::aoMul:
    // One side scaled: the raw product is already scaled once.
    if (lc && rc) return zvRoundedQuotient(l * r, 10000, aResult);
    v = l * r;
    break;
  case TzvSqlArithOp::aoDiv:
    // Dividing two scaled values cancels the scale, so the dividend is scaled once more: 1 / 3 is
    // 10000 * 10000 / 30000, rounded to 3333, which is 0.3333.
    return zvRoundedQuotient(ls * 10000, rs, aResult);
  }
  if (v > INT64_MAX || v < INT64_MIN) return false;
  aResult = static_cast<int64_t>(v);
  return true;
}

} // namespace

bool zvSqlIsIntegerKind(TzvVarType aKind) noexcept {
  return zvArithClassOf(aKind) == TzvArithClass::acInt;
}

bool zvSqlIsNumericZero(const TzvVariant& aValue) {
  switch (zvArithClassOf(aValue.VarType())) {
  case TzvArithClass::acInt:
    return aValue.AsInt64() == 0;
  case TzvArithClass::acFloat:
  case TzvArithClass::acDate:
    return aValue.AsDouble() == 0.0;
  case TzvArithClass::acCurrency:
    return aValue.AsCurrencyRaw() == 0;
  case TzvArithClass::acBcd:
    return zvVarToExtended(aValue) == 0.0L;
  default:
    return false;
  }
}

TzvSqlArithStatus zvSqlArith(TzvSqlArithOp aOp, TzvVariant& aValue, const TzvVariant& aRight) {
  const TzvArithClass l = zvArithClassOf(aValue.VarType()), r = zvArithClassOf(aRight.VarType());
  // The hot pairs first.
  if (l == TzvArithClass::acInt && r == TzvArithClass::acInt) {
    int64_t v;
    if (!zvArithInt(aOp, aValue.AsInt64(), aRight.AsInt64(), v)) return TzvSqlArithStatus::asIntegerOverflow;
    aValue = TzvVariant(v);
    return TzvSqlArithStatus::asOk;
  }
  if (l == TzvArithClass::acFloat && r == TzvArithClass::acFloat) {
    aValue = TzvVariant(zvArithFloat(aOp, aValue.AsDouble(), aRight.AsDouble()));
    return TzvSqlArithStatus::asOk;
  }
  if (l == TzvArithClass::acOther || r == TzvArithClass::acOther) zvArithInvalid();
  if (l == TzvArithClass::acText || r == TzvArithClass::acText) {
    // Two texts are joined under + alone; the other operators read both as numbers, so "6" / "2"
    // gives the Double 3. Two 8-bit texts stay 8-bit, any other pair becomes wide text.
    if (l == r && aOp == TzvSqlArithOp::aoAdd) {
      if (aValue.VarType() == zvVarString && aRight.VarType() == zvVarString)
        aValue = TzvVariant::AnsiString(aValue.AsAnsiString() + aRight.AsAnsiString());
      else
        aValue = TzvVariant(zvVarToOleStr(aValue) + zvVarToOleStr(aRight));
      return TzvSqlArithStatus::asOk;
    }
    aValue = TzvVariant(
        zvArithFloat(aOp, static_cast<double>(zvVarToExtended(aValue)), static_cast<double>(zvVarToExtended(aRight))));
    return TzvSqlArithStatus::asOk;
  }
  const bool exactL = l == TzvArithClass::acInt || l == TzvArithClass::acCurrency;
  const bool exactR = r == TzvArithClass::acInt || r == TzvArithClass::acCurrency;
  if (exactL && exactR) { // at least one Currency
    int64_t v;
    if (!zvArithCurrency(aOp, aValue, aRight, v)) return TzvSqlArithStatus::asCurrencyOverflow;
    aValue = TzvVariant::Currency(v);
    return TzvSqlArithStatus::asOk;
  }
  if ((l == TzvArithClass::acBcd || exactL) && (r == TzvArithClass::acBcd || exactR)) { // at least one packed
    const double v = static_cast<double>(zvArithFloat(aOp, static_cast<double>(zvVarToExtended(aValue)),
                                                      static_cast<double>(zvVarToExtended(aRight))));
    TzvVariant result;
    zvFmtBcdToVariant(_DoubleToBcd1(v), result);
    aValue = std::move(result);
    return TzvSqlArithStatus::asOk;
  }
  const double lv = static_cast<double>(zvVarToExtended(aValue)), rv = static_cast<double>(zvVarToExtended(aRight));
  const double v = zvArithFloat(aOp, lv, rv);
  // Reached by pairs with a floating or Date side. A Date on the left moved by a number stays a
  // Date, 45000 + 1 giving Date 45001, while Date - Date is a number of days and so a Double.
  if (l == TzvArithClass::acDate && r != TzvArithClass::acDate &&
      (aOp == TzvSqlArithOp::aoAdd || aOp == TzvSqlArithOp::aoSub))
    aValue = TzvVariant::Date(v);
  else
    aValue = TzvVariant(v);
  return TzvSqlArithStatus::asOk;
}

TzvSqlArithStatus zvSqlNegate(TzvVariant& aValue) {
  switch (zvArithClassOf(aValue.VarType())) {
  case TzvArithClass::acInt: {
    const int64_t v = aValue.AsInt64();
    // -2^63 has no positive counterpart in Int64. Other results are Int64 whatever the source
    // width, so a Byte 5 becomes Int64 -5.
    if (v == INT64_MIN) return TzvSqlArithStatus::asIntegerOverflow;
    aValue = TzvVariant(int64_t(-v));
    return TzvSqlArithStatus::asOk;
  }
  case TzvArithClass::acFloat:
    aValue = aValue.VarType() == zvVarSingle ? TzvVariant(float(-aValue.AsDouble())) : TzvVariant(-aValue.AsDouble());
    return TzvSqlArithStatus::asOk;
  case TzvArithClass::acDate:
    aValue = TzvVariant::Date(-aValue.AsDouble());
    return TzvSqlArithStatus::asOk;
  case TzvArithClass::acCurrency: {
    const int64_t v = aValue.AsCurrencyRaw();
    if (v == INT64_MIN) return TzvSqlArithStatus::asCurrencyOverflow;
    aValue = TzvVariant::Currency(-v);
    return TzvSqlArithStatus::asOk;
  }
  case TzvArithClass::acBcd:
    aValue = zvVarBcdNegate(aValue);
    return TzvSqlArithStatus::asOk;
  default:
    // Null passes through unchanged; Empty, text and Boolean have no negation and raise.
    if (aValue.IsNull()) return TzvSqlArithStatus::asOk;
    zvArithInvalid();
  }
}

TzvVariant zvSqlConcatBlobValues(const TzvVariant& aLeft, const TzvVariant& aRight) {
  TzvBytes result;
  for (const TzvVariant* v : {&aLeft, &aRight}) {
    // Byte arrays are copied as they are, without a pass through text, so bytes that are no valid
    // characters survive.
    if (zvVarIsByteArrayKind(v->VarType())) {
      const TzvBytes& b = v->AsBytes();
      result.insert(result.end(), b.begin(), b.end());
    } else {
      const TzvAnsiString t = zvVarToAnsiString(*v);
      result.insert(result.end(), t.begin(), t.end());
    }
  }
  return TzvVariant(std::move(result));
}
