// The value arithmetic of the SQL layer: +, -, *, / and negation over the kinds of TzvVariant, and the byte
// concatenation of BLOB values. The kinds a pair gives follow the declared result types of terms and expressions:
//   - integer kinds (8- to 64-bit, signed and unsigned) with each other: Int64, every step checked for overflow; /
//     truncates toward zero;
//   - Currency with an integer or Currency: Currency (scaled Int64, rounded half away from zero, checked);
//   - a packed decimal with an integer, Currency or packed decimal: a packed decimal;
//   - Single or Double with any number, and any other mix of numbers: Double;
//   - Date - Date: Double (days); Date with a number under + and -: Date; under * and /: Double;
//   - text + text: the concatenation; text with a number: the text read as a number, then Double.
// Integer and Double pairs allocate nothing.
#pragma once

#include <cstdint>

#include "zvllVariant.h"

enum class TzvSqlArithOp : uint8_t { aoAdd, aoSub, aoMul, aoDiv };
enum class TzvSqlArithStatus : uint8_t { asOk, asIntegerOverflow, asCurrencyOverflow };

// aValue := aValue op aRight. Neither may be Null or Empty (callers stop at a Null first). A division by a zero
// divisor is the caller's check (zvSqlIsNumericZero). Kinds without arithmetic raise EConvertError "Invalid variant
// operation".
TzvSqlArithStatus zvSqlArith(TzvSqlArithOp aOp, TzvVariant& aValue, const TzvVariant& aRight);
// Negates a number in place (an integer that cannot be negated is an overflow); Null stays Null.
TzvSqlArithStatus zvSqlNegate(TzvVariant& aValue);
// True for a numeric zero of any kind: integers, 0.0, a zero Currency or packed decimal.
bool zvSqlIsNumericZero(const TzvVariant& aValue);
// True for the integer kinds whose quotient truncates (8-, 16-, 32-, 64-bit signed, 8-, 16-, 32-bit unsigned).
bool zvSqlIsIntegerKind(TzvVarType aKind) noexcept;
// The bytes of a byte array, or of any other value as text in code page 1252, followed by those of aRight.
TzvVariant zvSqlConcatBlobValues(const TzvVariant& aLeft, const TzvVariant& aRight);
