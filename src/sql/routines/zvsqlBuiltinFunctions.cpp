/*
 * Computes the numeric and character functions that SQL calls by name, and registers them together
 * with the text and context functions. A call enters through GetValue: a Null argument gives a
 * Null result, then types and ranges are checked, the value is worked out in long double or 64-bit
 * integers, and input out of range ends in an exception, not in Null. The constructors fix only
 * the argument count and the result typing, so one instance can serve many calls. The RAND counter
 * is the one piece of state here that calls change. zvsqlLoadBuiltinFunctions has to fill the
 * registry from the table at the end before a name can be resolved there.
 */
#include "zvsqlBuiltinFunctions.h"

#include <sys/random.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>

#include "zvsdVariantCoercion.h"
#include "zvsqlBuiltinClasses.h"
#include "zvsqlCondExp.h"
#include "zvsqlContext.h"
#include "zvsqlResolverHubs.h"

namespace {

using FT = TzvFieldType;
using RTT = TzvSqlReturnTypeType;

// A static object, so that zvBuiltinArg can return a reference to it when there is no entry to
// refer to.
const TzvVariant& zvNullValue() {
  static const TzvVariant value = TzvVariant::Null();
  return value;
}

// A missing list or entry counts as Null too, because zvBuiltinArg puts the Null value in its
// place.
bool zvArgNull(IzvTypedVariantList* aArgs, int32_t aIndex) {
  return zvVarIsEmpty(zvBuiltinArg(aArgs, aIndex));
}

// Null in either of two arguments.
bool zvAnyNull(IzvTypedVariantList* aArgs) {
  return zvArgNull(aArgs, 0) || zvArgNull(aArgs, 1);
}

// The one-argument mathematical functions: Null, the type check, then aFunc of the value.
template <class F> void zvMath1(IzvTypedVariantList* aArgs, TzvVariant& aResult, const char16_t* aName, F&& aFunc) {
  // Null is tested before the type, so a Null of a non-numeric type gives Null and no error.
  if (zvArgNull(aArgs, 0)) {
    aResult = TzvVariant::Null();
    return;
  }
  zvBuiltinCheckNumeric(aArgs, 0, aName);
  // aFunc works in long double and zvBuiltinFinite narrows afterwards. EXP(1000) is about
  // 1.97e434, beyond a double, and so raises the floating point error under aName.
  aResult = TzvVariant(zvBuiltinFinite(aFunc(zvBuiltinNumber(zvBuiltinArg(aArgs, 0))), aName));
}

// The two-argument ones: Null in either, both type checks, then aFunc of both values.
template <class F> void zvMath2(IzvTypedVariantList* aArgs, TzvVariant& aResult, const char16_t* aName, F&& aFunc) {
  // One Null is enough to skip both type checks: a Null beside a text argument still gives Null.
  if (zvAnyNull(aArgs)) {
    aResult = TzvVariant::Null();
    return;
  }
  zvBuiltinCheckNumeric(aArgs, 0, aName);
  zvBuiltinCheckNumeric(aArgs, 1, aName);
  aResult = TzvVariant(
      zvBuiltinFinite(aFunc(zvBuiltinNumber(zvBuiltinArg(aArgs, 0)), zvBuiltinNumber(zvBuiltinArg(aArgs, 1))), aName));
}

[[noreturn]] void zvRaiseFloatError(const char16_t* aName) {
  zvBuiltinRaise(u"Floating point error in function %s", aName);
}

[[noreturn]] void zvRaiseIntOverflow() {
  throw EzvInternalSQLException(u"Integer overflow");
}

// -2147483648 <= value <= 2147483647 (a NaN fails).
void zvCheckIntRange(long double aValue, const char16_t* aName) {
  // The value is tested as it comes, before the caller rounds it: 2147483647.4 is refused although
  // it would round down into the range.
  if (!(aValue >= -2147483648.0L && aValue <= 2147483647.0L))
    zvBuiltinRaise(u"The %s function only accepts argument values in the INTEGER range", aName);
}

// A value as a 64-bit integer, truncated toward zero; beyond the range "Integer overflow".
int64_t zvTruncInt64(const TzvVariant& aValue) {
  // Integers skip the floating point path, so large values keep all their digits whatever the
  // width of long double.
  if (aValue.IsInteger()) return aValue.AsInt64();
  const long double value = zvBuiltinNumber(aValue);
  // The upper limit is 2^63 itself and excluded, as the largest 64-bit integer is 2^63 - 1. The
  // test has to come before the cast, which is undefined for a value out of range; its negated
  // form makes a NaN raise as well.
  if (!(value > -9223372036854775809.0L && value < 9223372036854775808.0L)) zvRaiseIntOverflow();
  return static_cast<int64_t>(value);
}

// RAND: one process-wide counter stepped atomically and mixed (splitmix64), seeded from the OS.
std::atomic<uint64_t> gRandState{0};

// If the system call fails or delivers fewer than eight bytes, a fixed constant becomes the seed,
// so RAND works without OS randomness but then starts from the same point.
uint64_t zvRandSeed() {
  uint64_t seed = 0;
  if (getrandom(&seed, sizeof(seed), 0) != static_cast<ssize_t>(sizeof(seed))) seed = 0x9E3779B97F4A7C15ULL;
  return seed;
}

uint64_t zvRandNext() {
  // The initializer of a local static runs once, and other threads wait for it, so no caller can
  // step the counter before the seed is stored.
  static const bool seeded = [] {
    gRandState.store(zvRandSeed());
    return true;
  }();
  (void)seeded;
  // fetch_add returns the value before the step, so the constant is added again to get this
  // caller's own state. Concurrent callers each get a different state. Relaxed order is enough
  // because no other data is published through the counter.
  uint64_t z = gRandState.fetch_add(0x9E3779B97F4A7C15ULL, std::memory_order_relaxed) + 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// Helpers

const TzvVariant& zvBuiltinArg(IzvTypedVariantList* aArgs, int32_t aIndex) {
  // The reference points into the entry of the argument list, so it may be used only while that
  // list lives and the entry stays unchanged.
  const TVariantListEntry* entry = aArgs != nullptr ? aArgs->GetValuePtr(aIndex) : nullptr;
  return entry != nullptr ? entry->V : zvNullValue();
}

TzvFieldType zvBuiltinArgType(IzvTypedVariantList* aArgs, int32_t aIndex) {
  // The Boolean for a missing entry is only a filler: the functions here that check the type have
  // already returned Null in that case.
  const TVariantListEntry* entry = aArgs != nullptr ? aArgs->GetValuePtr(aIndex) : nullptr;
  return entry != nullptr ? entry->ValueType : FT::zvtBoolean;
}

TzvLocaleDescriptor* zvBuiltinArgLocale(IzvTypedVariantList* aArgs, int32_t aIndex) {
  const TVariantListEntry* entry = aArgs != nullptr ? aArgs->GetValuePtr(aIndex) : nullptr;
  return entry != nullptr ? entry->LocaleDesc : nullptr;
}

// aFormat must hold exactly one %s, as a single argument is passed.
void zvBuiltinRaise(const char16_t* aFormat, const char16_t* aName) {
  throw EzvInternalSQLException(zvFormat(aFormat, {TzvString(aName)}));
}

// This looks at the declared type of the argument, not at its content, so a text argument holding
// 12 is refused. CHR, NCHR and ODD leave this check out and rely on the conversion alone.
void zvBuiltinCheckNumeric(IzvTypedVariantList* aArgs, int32_t aIndex, const char16_t* aName) {
  if (!IsNumericType(zvBuiltinArgType(aArgs, aIndex)))
    zvBuiltinRaise(u"The %s function only accepts numeric argument values", aName);
}

long double zvBuiltinNumber(const TzvVariant& aValue) {
  return zvVarToExtended(aValue);
}

double zvBuiltinFinite(long double aValue, const char16_t* aName) {
  // Narrowing comes before the test on purpose: a long double of 1e400 may be finite, but it
  // becomes infinite as a double and must raise.
  const double result = static_cast<double>(aValue);
  if (!std::isfinite(result)) zvRaiseFloatError(aName);
  return result;
}

// The statement that owns the calling node takes precedence over the context. The result is nil
// when neither has a connection, so callers have to test it.
TzvSqlDatabaseProxy* zvBuiltinDatabase(TzvSqlNode* aOwner, TzvSqlContext* aContext) {
  if (aOwner != nullptr && aOwner->Owner() != nullptr && aOwner->Owner()->Database() != nullptr)
    return aOwner->Owner()->Database();
  return aContext != nullptr ? aContext->DatabaseProxy() : nullptr;
}

// ---------------------------------------------------------------------------------------------------------------
// Families

TsfOneAsFirst::TsfOneAsFirst() : TzvSqlBuiltinFunc(nullptr) {
  // The result type follows the first argument of each call. SetReturnType is not called, so
  // FReturnType keeps its Boolean default and doesn't describe the result; FReturnTypeType has to
  // be looked at first.
  FArgCount = 1;
  FReturnTypeType = RTT::rttAsArg1x;
}

// The result type follows the second argument, which for MOD is the divisor.
TsfTwoAsSecond::TsfTwoAsSecond() : TzvSqlBuiltinFunc(nullptr) {
  FArgCount = 2;
  FReturnTypeType = RTT::rttAsArg2x;
}

namespace {

// Size comes before decimals here, while SetReturnType takes decimals first; the call below swaps
// them. TsfNoneFloat passes 0, 5 and so declares size 0 with 5 decimals. The argument count is
// reset to 0, so a constructor for a function with arguments must set FArgCount after this call.
void zvExplicit(TzvSqlBuiltinFunc& aFunc, FT aType, int32_t aSize, int32_t aDecimals) {
  aFunc.FArgCount = 0;
  aFunc.FReturnTypeType = RTT::rttExplicit;
  aFunc.SetReturnType(aType, aDecimals, aSize, {}, 0, {}, 0);
}

} // namespace

TsfNoneBoolean::TsfNoneBoolean() : TzvSqlBuiltinFunc(nullptr) {
  zvExplicit(*this, FT::zvtBoolean, 0, 0);
}

TsfNoneGuid::TsfNoneGuid() : TzvSqlBuiltinFunc(nullptr) {
  zvExplicit(*this, FT::zvtGuid, 0, 0);
}

TsfNoneFloat::TsfNoneFloat() : TzvSqlBuiltinFunc(nullptr) {
  zvExplicit(*this, FT::zvtDouble, 0, 5);
}

TsfNoneWord32::TsfNoneWord32() : TzvSqlBuiltinFunc(nullptr) {
  zvExplicit(*this, FT::zvtWord32, 0, 0);
}

TsfNoneInt32::TsfNoneInt32() : TzvSqlBuiltinFunc(nullptr) {
  zvExplicit(*this, FT::zvtInt32, 0, 0);
}

TsfNoneInt64::TsfNoneInt64() : TzvSqlBuiltinFunc(nullptr) {
  zvExplicit(*this, FT::zvtInt64, 0, 0);
}

TsfNoneString::TsfNoneString() : TzvSqlBuiltinFunc(nullptr) {
  zvExplicit(*this, FT::zvtNullString, 256, 0);
}

TsfNoneChar::TsfNoneChar() : TzvSqlBuiltinFunc(nullptr) {
  zvExplicit(*this, FT::zvtChar, 1, 0);
}

TsfNoneWChar::TsfNoneWChar() : TzvSqlBuiltinFunc(nullptr) {
  zvExplicit(*this, FT::zvtWideChar, 2, 0);
}

TsfNoneDate::TsfNoneDate() : TzvSqlBuiltinFunc(nullptr) {
  zvExplicit(*this, FT::zvtDate, 1, 0);
}

TsfNoneTime::TsfNoneTime() : TzvSqlBuiltinFunc(nullptr) {
  zvExplicit(*this, FT::zvtTime, 1, 0);
}

TsfNoneDateTime::TsfNoneDateTime() : TzvSqlBuiltinFunc(nullptr) {
  zvExplicit(*this, FT::zvtDateTime, 1, 0);
}

// There is no family class for this result, so the constructor declares it directly.
TsfSYS_REPARSEALL::TsfSYS_REPARSEALL() : TzvSqlBuiltinFunc(nullptr) {
  zvExplicit(*this, FT::zvtBlobWideMemo, 0, 0);
}

// ---------------------------------------------------------------------------------------------------------------
// Numbers

void TsfABS::GetValue(IzvTypedVariantList* aArgs, TzvSqlNode*, TzvVariant& aResult, TzvSqlContext*) {
  if (zvArgNull(aArgs, 0)) {
    aResult = TzvVariant::Null();
    return;
  }
  zvBuiltinCheckNumeric(aArgs, 0, u"ABS");
  const TzvVariant& value = zvBuiltinArg(aArgs, 0);
  // The switch goes by how the value is held, so that each kind is negated in its own arithmetic
  // and not through a double.
  switch (value.VarType()) {
  case zvVarFmtBcd:
    // Only the sign is read through long double; the negation itself stays in BCD and keeps the
    // digits.
    aResult = zvBuiltinNumber(value) < 0 ? zvVarBcdNegate(value) : value;
    return;
  case zvVarSingle:
  case zvVarDouble:
    aResult = TzvVariant(zvBuiltinFinite(std::fabs(value.AsDouble()), u"ABS"));
    return;
  case zvVarCurrency: {
    const int64_t raw = value.AsCurrencyRaw();
    // The smallest 64-bit integer, -9223372036854775808, has no positive counterpart, and negating
    // it would be undefined, so it raises first.
    if (raw == std::numeric_limits<int64_t>::min()) zvRaiseIntOverflow();
    aResult = TzvVariant::Currency(raw < 0 ? -raw : raw);
    return;
  }
  default: {
    // Whatever the width of the integer given, the result is a 64-bit one. A value of any other
    // kind loses its fraction first: -2.7 becomes -2 and the result is 2.
    const int64_t number = value.IsInteger() ? value.AsInt64() : zvTruncInt64(value);
    if (number == std::numeric_limits<int64_t>::min()) zvRaiseIntOverflow();
    aResult = TzvVariant(number < 0 ? -number : number);
  }
  }
}

void TsfARCTAN::GetValue(IzvTypedVariantList* aArgs, TzvSqlNode*, TzvVariant& aResult, TzvSqlContext*) {
  zvMath1(aArgs, aResult, u"ARCTAN", [](long double x) { return std::atan(x); });
}

// The arguments are y, then x, and the signs of both choose the quadrant: for 1 and -1 the result
// is 3/4 of pi, about 2.356.
void TsfARCTAN2::GetValue(IzvTypedVariantList* aArgs, TzvSqlNode*, TzvVariant& aResult, TzvSqlContext*) {
  zvMath2(aArgs, aResult, u"ARCTAN2", [](long double y, long double x) { return std::atan2(y, x); });
}

void TsfCEILING::GetValue(IzvTypedVariantList* aArgs, TzvSqlNode*, TzvVariant& aResult, TzvSqlContext*) {
  if (zvArgNull(aArgs, 0)) {
    aResult = TzvVariant::Null();
    return;
  }
  zvBuiltinCheckNumeric(aArgs, 0, u"CEILING");
  const long double value = zvBuiltinNumber(zvBuiltinArg(aArgs, 0));
  // The check guards the cast to int32_t below. CEILING(-2.5) passes it and gives the integer -2.
  zvCheckIntRange(value, u"CEILING");
  const long double result = std::ceil(value);
  if (result > 2147483647.0L) zvRaiseIntOverflow();
  aResult = TzvVariant(static_cast<int32_t>(result));
}

void TsfFLOOR::GetValue(IzvTypedVariantList* aArgs, TzvSqlNode*, TzvVariant& aResult, TzvSqlContext*) {
  if (zvArgNull(aArgs, 0)) {
    aResult = TzvVariant::Null();
    return;
  }
  zvBuiltinCheckNumeric(aArgs, 0, u"FLOOR");
  const long double value = zvBuiltinNumber(zvBuiltinArg(aArgs, 0));
  zvCheckIntRange(value, u"FLOOR");
  // Unlike CEILING, the result is a double, though the same INTEGER range applies to the argument:
  // FLOOR(-2.5) gives -3.0.
  aResult = TzvVariant(static_cast<double>(std::floor(value)));
}

// Adding a half and truncating works on the magnitude, with a branch for each sign: 2.5 gives
// trunc(3.0) = 3, -2.5 gives -trunc(3.0) = -3, and 2.4 gives trunc(2.9) = 2. The result is a
// double, while BROUND returns a 64-bit integer.
void TsfROUND::GetValue(IzvTypedVariantList* aArgs, TzvSqlNode*, TzvVariant& aResult, TzvSqlContext*) {
  if (zvArgNull(aArgs, 0)) {
    aResult = TzvVariant::Null();
    return;
  }
  zvBuiltinCheckNumeric(aArgs, 0, u"ROUND");
  const long double value = zvBuiltinNumber(zvBuiltinArg(aArgs, 0));
  // Half away from zero, computed as a 64-bit integer.
  const long double rounded = value >= 0 ? std::trunc(value + 0.5L) : -std::trunc(0.5L - value);
  if (!(rounded > -9223372036854775809.0L && rounded < 9223372036854775808.0L)) zvRaiseIntOverflow();
  aResult = TzvVariant(static_cast<double>(static_cast<int64_t>(rounded)));
}

void TsfBROUND::GetValue(IzvTypedVariantList* aArgs, TzvSqlNode*, TzvVariant& aResult, TzvSqlContext*) {
  if (zvArgNull(aArgs, 0)) {
    aResult = TzvVariant::Null();
    return;
  }
  zvBuiltinCheckNumeric(aArgs, 0, u"BROUND");
  const TzvVariant& value = zvBuiltinArg(aArgs, 0);
  // An integer has nothing to round and is returned without passing through floating point.
  if (value.IsInteger()) {
    aResult = TzvVariant(value.AsInt64());
    return;
  }
  const long double number = zvBuiltinNumber(value);
  // The range is tested before rounding, since the result has to fit a 64-bit integer. How halves
  // are rounded is up to zvRoundToInt64.
  if (!(number > -9223372036854775809.0L && number < 9223372036854775808.0L)) zvRaiseIntOverflow();
  aResult = TzvVariant(zvRoundToInt64(number));
}

void TsfCOS::GetValue(IzvTypedVariantList* aArgs, TzvSqlNode*, TzvVariant& aResult, TzvSqlContext*) {
  zvMath1(aArgs, aResult, u"COS", [](long double x) { return std::cos(x); });
}

void TsfSIN::GetValue(IzvTypedVariantList* aArgs, TzvSqlNode*, TzvVariant& aResult, TzvSqlContext*) {
  zvMath1(aArgs, aResult, u"SIN", [](long double x) { return std::sin(x); });
}

void TsfEXP::GetValue(IzvTypedVariantList* aArgs, TzvSqlNode*, TzvVariant& aResult, TzvSqlContext*) {
  zvMath1(aArgs, aResult, u"EXP", [](long double x) { return std::exp(x); });
}

void TsfLN::GetValue(IzvTypedVariantList* aArgs, TzvSqlNode*, TzvVariant& aResult, TzvSqlContext*) {
  zvMath1(aArgs, aResult, u"LN", [](long double x) {
    // Zero, negative values and NaN all fail this one test, before the logarithm is taken.
    if (!(x > 0)) zvRaiseFloatError(u"LN");
    return std::log(x);
  });
}

void TsfLOG::GetValue(IzvTypedVariantList* aArgs, TzvSqlNode*, TzvVariant& aResult, TzvSqlContext*) {
  zvMath2(aArgs, aResult, u"LOG", [](long double b, long double x) {
    // The base is the first argument: LOG(2, 8) is ln 8 / ln 2 = 3. A base of 1 is refused because
    // its logarithm is 0 and would be the divisor.
    if (!(x > 0) || !(b > 0) || b == 1) zvRaiseFloatError(u"LOG");
    return std::log(x) / std::log(b);
  });
}

void TsfPOWER::GetValue(IzvTypedVariantList* aArgs, TzvSqlNode*, TzvVariant& aResult, TzvSqlContext*) {
  zvMath2(aArgs, aResult, u"POWER", [](long double x, long double y) {
    // A negative base has a real power only for a whole exponent: POWER(-2, 3) is -8, while
    // POWER(-8, 0.5) raises. Zero to a negative power passes this test, becomes infinite and is
    // caught by zvBuiltinFinite.
    if (x < 0 && std::trunc(y) != y) zvRaiseFloatError(u"POWER");
    return std::pow(x, y);
  });
}

void TsfSQRT::GetValue(IzvTypedVariantList* aArgs, TzvSqlNode*, TzvVariant& aResult, TzvSqlContext*) {
  zvMath1(aArgs, aResult, u"SQRT", [](long double x) {
    // Raised here to give a message about the range; otherwise the NaN would end in the general
    // floating point error. Zero is allowed.
    if (!(x >= 0)) zvBuiltinRaise(u"The %s function only accepts argument values greater or equal to zero", u"SQRT");
    return std::sqrt(x);
  });
}

void TsfMOD::GetValue(IzvTypedVariantList* aArgs, TzvSqlNode*, TzvVariant& aResult, TzvSqlContext*) {
  if (zvAnyNull(aArgs)) {
    aResult = TzvVariant::Null();
    return;
  }
  zvBuiltinCheckNumeric(aArgs, 0, u"MOD");
  zvBuiltinCheckNumeric(aArgs, 1, u"MOD");
  // Operands that are not integers are truncated toward zero first.
  const int64_t a = zvTruncInt64(zvBuiltinArg(aArgs, 0));
  // The divisor is truncated before the zero test, so MOD(7, 0.5) raises the division error, while
  // MOD(7.9, 2.9) is 7 % 2 = 1.
  const int64_t b = zvTruncInt64(zvBuiltinArg(aArgs, 1));
  if (b == 0) throw EzvInternalSQLException(u"Division by 0.");
  // The smallest 64-bit integer % -1 overflows and can stop the process; any remainder by -1 is 0,
  // so the operation is skipped. Otherwise the sign follows the first operand: MOD(-7, 3) is -1.
  aResult = TzvVariant(b == -1 ? int64_t{0} : a % b);
}

void TsfPI::GetValue(IzvTypedVariantList*, TzvSqlNode*, TzvVariant& aResult, TzvSqlContext*) {
  aResult = TzvVariant(3.1415926535897932385);
}

void TsfRAND::GetValue(IzvTypedVariantList*, TzvSqlNode*, TzvVariant& aResult, TzvSqlContext*) {
  // The upper 32 bits divided by 2^32 give a value from 0 up to, but not including, 1. Both steps
  // are exact in a double, so the largest result, 4294967295/4294967296, doesn't round up to 1.
  aResult = TzvVariant(static_cast<double>(zvRandNext() >> 32) * 0x1p-32);
}

// ---------------------------------------------------------------------------------------------------------------
// Characters

void TsfCHR::GetValue(IzvTypedVariantList* aArgs, TzvSqlNode*, TzvVariant& aResult, TzvSqlContext*) {
  if (zvArgNull(aArgs, 0)) {
    aResult = TzvVariant::Null();
    return;
  }
  const long double value = zvBuiltinNumber(zvBuiltinArg(aArgs, 0));
  zvCheckIntRange(value, u"CHR");
  // With the default rounding mode, halves go to the even neighbour: 65.5 and 66.5 both give 66.
  // Codes above 255 wrap below: 321 % 256 = 65, the letter A.
  const int32_t code = static_cast<int32_t>(std::nearbyint(value));
  // Negative codes are refused here too, under the same message, as is 0.5, which rounds to 0.
  if (code < 1) zvBuiltinRaise(u"The %s function does not accept 0 as an argument.", u"CHR");
  // The fixed code page 1252.
  aResult = TzvVariant(zvVarToOleStr(TzvVariant::AnsiString(TzvAnsiString(1, static_cast<char>(code % 256)))));
}

void TsfNCHR::GetValue(IzvTypedVariantList* aArgs, TzvSqlNode*, TzvVariant& aResult, TzvSqlContext*) {
  if (zvArgNull(aArgs, 0)) {
    aResult = TzvVariant::Null();
    return;
  }
  const long double value = zvBuiltinNumber(zvBuiltinArg(aArgs, 0));
  // Zero is accepted here, unlike in CHR. Testing before the rounding keeps the result within one
  // 16-bit unit.
  if (!(value >= 0 && value <= 65535))
    zvBuiltinRaise(u"The %s function only accepts argument values in the WORD range", u"NCHR");
  aResult = TzvVariant(TzvString(1, static_cast<char16_t>(std::nearbyint(value))));
}

void TsfORD::GetValue(IzvTypedVariantList* aArgs, TzvSqlNode*, TzvVariant& aResult, TzvSqlContext*) {
  const TzvVariant& value = zvBuiltinArg(aArgs, 0);
  if (zvVarIsEmpty(value)) {
    aResult = TzvVariant::Null();
    return;
  }
  if (!value.IsText())
    throw EzvInternalSQLException(u"Error in argument to ORD standard function. String type expected");
  const TzvString text = zvVarToOleStr(value);
  // The length counts UTF-16 units, so an empty string raises, and so does a single character
  // beyond U+FFFF, which takes two units. The result is the Unicode value, not the byte given to
  // CHR: the euro sign, byte 128 in code page 1252, gives 8364.
  if (text.size() != 1)
    throw EzvInternalSQLException(u"Error in argument to ORD standard function. A string with length 1 expected");
  aResult = TzvVariant(static_cast<int32_t>(text[0]));
}

void TsfODD::GetValue(IzvTypedVariantList* aArgs, TzvSqlNode*, TzvVariant& aResult, TzvSqlContext*) {
  const TzvVariant& value = zvBuiltinArg(aArgs, 0);
  if (zvVarIsEmpty(value)) {
    aResult = TzvVariant::Null();
    return;
  }
  // A fraction is cut off first, so 2.9 counts as 2 and is not odd. The bit test below also holds
  // for negative numbers, where a remainder would be -1: -3 is odd.
  const int64_t number = value.IsInteger() ? value.AsInt64() : zvTruncInt64(value);
  aResult = TzvVariant((number & 1) != 0);
}

// ---------------------------------------------------------------------------------------------------------------
// Registration

namespace {

// The table holds a factory and not an instance, so nodes are created only when the functions are
// loaded.
struct TzvStandardFunction {
  const char16_t* Name;
  TzvSqlBuiltinFunc* (*Create)();
};

// Gives every class a plain function of the type Create expects. The new node belongs to the
// caller.
template <class T> TzvSqlBuiltinFunc* zvCreate() {
  return new T();
}

// A function can be called from SQL by the name in this table, which may differ from its class
// name. Classes listed under several names, such as ATAN2 and ATN2, get a separate instance for
// each, so a registry entry never shares its node with another name.
const TzvStandardFunction zvStandardFunctions[] = {
    {u"ABS", zvCreate<TsfABS>},
    {u"ATAN", zvCreate<TsfARCTAN>},
    {u"ATAN2", zvCreate<TsfARCTAN2>},
    {u"ATN2", zvCreate<TsfARCTAN2>},
    {u"CEILING", zvCreate<TsfCEILING>},
    {u"CHR", zvCreate<TsfCHR>},
    {u"CURRENT_DATE", zvCreate<TsfCURRENTDATE>},
    {u"CURRENT_TIME", zvCreate<TsfCURRENTTIME>},
    {u"@@FETCH_STATUS", zvCreate<TsfFETCH_STATUS>},
    {u"LOCALTIME", zvCreate<TsfCURRENTTIME>},
    {u"CURRENT_TIMESTAMP", zvCreate<TsfCURRENTDATETIME>},
    {u"LOCALTIMESTAMP", zvCreate<TsfCURRENTDATETIME>},
    {u"CURRENT_DATETIME", zvCreate<TsfCURRENTDATETIME>},
    {u"LOCALDATETIME", zvCreate<TsfCURRENTDATETIME>},
    {u"CURRENT_USER", zvCreate<TsfCURRENTUSER>},
    {u"COS", zvCreate<TsfCOS>},
    {u"DELETING", zvCreate<TsfDELETING>},
    {u"EQUIVALENT", zvCreate<TsfEQUIVALENT>},
    {u"ERROR_MESSAGE", zvCreate<TsfEXCEPTIONMESSAGE>},
    {u"ERROR_CODE", zvCreate<TsfEXCEPTIONErrorCode>},
    {u"EXP", zvCreate<TsfEXP>},
    {u"FLOOR", zvCreate<TsfFLOOR>},
    {u"IDENTITY", zvCreate<TsfIDENTITY>},
    {u"LASTAUTOINC", zvCreate<TsfIDENTITY>},
    {u"INSERTING", zvCreate<TsfINSERTING>},
    {u"LN", zvCreate<TsfLN>},
    {u"LOG", zvCreate<TsfLOG>},
    {u"LOWER", zvCreate<TsfLOWER>},
    {u"MOD", zvCreate<TsfMOD>},
    {u"NCHR", zvCreate<TsfNCHR>},
    {u"NEWGUID", zvCreate<TsfNEWGUID>},
    {u"ODD", zvCreate<TsfODD>},
    {u"ORD", zvCreate<TsfORD>},
    {u"PI", zvCreate<TsfPI>},
    {u"POWER", zvCreate<TsfPOWER>},
    {u"RAND", zvCreate<TsfRAND>},
    {u"BROUND", zvCreate<TsfBROUND>},
    {u"ROUND", zvCreate<TsfROUND>},
    {u"ROWSAFFECTED", zvCreate<TsfROWSAFFECTED>},
    {u"ROWSREAD", zvCreate<TsfROWSREAD>},
    {u"SESSION_USER", zvCreate<TsfCURRENTUSER>},
    {u"SIN", zvCreate<TsfSIN>},
    {u"SQRT", zvCreate<TsfSQRT>},
    {u"TOSTRING", zvCreate<TsfTOSTRING>},
    {u"TOSTRINGLEN", zvCreate<TsfTOSTRINGLEN>},
    {u"UPPER", zvCreate<TsfUPPER>},
    {u"UPDATING", zvCreate<TsfUPDATING>},
    {u"USER", zvCreate<TsfCURRENTUSER>},
    {u"OPTION", zvCreate<TsfOPTION>},
    {u"SYS_REPARSEALL", zvCreate<TsfSYS_REPARSEALL>},
    {u"ISODATETOSTRING", zvCreate<TsfISODATETOSTRING>},
};

} // namespace

// The list is built on the first call and kept, so the reference stays valid. It follows the order
// of the table and includes the alternative names.
const std::vector<TzvString>& zvSqlStandardFunctionNames() {
  static const std::vector<TzvString> names = [] {
    std::vector<TzvString> result;
    for (const TzvStandardFunction& function : zvStandardFunctions)
      result.emplace_back(function.Name);
    return result;
  }();
  return names;
}

// Each call creates a full new set of nodes and hands them to the registry, whose entries own
// them. Nothing here tests whether the functions are loaded already; zvsqlLoadBuiltinFunctions
// does that.
void LoadStandardFunctions(TzvSqlDatabaseProxy* aDatabase) {
  TzvInternalSqlFunctionResolver* internal = sServerFunctionsHub()->InternalFunctions();
  const auto adder = internal->GetInternalFunctionAdder();
  for (const TzvStandardFunction& function : zvStandardFunctions)
    adder(aDatabase, function.Name, function.Create());
}

void zvsqlLoadBuiltinFunctions() {
  static std::mutex lock;
  // The lock makes the count and the loading one step; without it two threads could both find zero
  // and load twice.
  std::lock_guard<std::mutex> guard(lock);
  // The test is for an empty registry, not for particular names, so this has to run before any
  // other internal function is added. Nil stands for no particular database.
  if (sServerFunctionsHub()->InternalFunctions()->FunctionCount() == 0) LoadStandardFunctions(nullptr);
}

// This lets go of the whole hub, not just the functions in the table, so it belongs after the last
// use of any function the hub serves.
void UnloadStandardFunctions() {
  sServerFunctionsHubFree();
}
