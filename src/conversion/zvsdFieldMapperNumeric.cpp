// Integer, floating-point and currency converters: into Booleans, integers, floating point, Currency, BCD, byte
// arrays, DateTime (from Double) and, through an instance, into characters and text.
//
// Arithmetic runs in long double (the x87 extended format); rounding to a whole number is to the nearest with ties
// to the even neighbour (nearbyintl under the default rounding mode), never std::round. Overflow and invalid
// operations are explicit checks, so nothing depends on floating-point traps.
#include <algorithm>
#include <charconv>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

#include "zvllUtils.h"
#include "zvsdFieldMapper.h"
#include "zvsdFieldMapperUtils.h"

using F = TzvFieldType;
using S = TzvNumericSource;

// Builds one class info record from the class name as a UTF-16 literal, TzvBaseFieldMapper's
// record as the parent, and the class's own SelectMapper. SelectNumeric hands the address of this
// record to BindClass, so each mapper class needs its definition here.
#define ZV_DEFINE_NUMERIC_CLASSINFO(Name)                                                                              \
  ZV_DEFINE_CLASSINFO(Name, TzvFieldMapperClassInfo, (u## #Name, &TzvBaseFieldMapper::zvClassInfo, &Name::SelectMapper))
ZV_DEFINE_NUMERIC_CLASSINFO(TzvInt8Mapper);
ZV_DEFINE_NUMERIC_CLASSINFO(TzvInt16Mapper);
ZV_DEFINE_NUMERIC_CLASSINFO(TzvInt32Mapper);
ZV_DEFINE_NUMERIC_CLASSINFO(TzvInt64Mapper);
ZV_DEFINE_NUMERIC_CLASSINFO(TzvByte8Mapper);
ZV_DEFINE_NUMERIC_CLASSINFO(TzvWord16Mapper);
ZV_DEFINE_NUMERIC_CLASSINFO(TzvWord32Mapper);
ZV_DEFINE_NUMERIC_CLASSINFO(TzvSingleMapper);
ZV_DEFINE_NUMERIC_CLASSINFO(TzvDoubleMapper);
ZV_DEFINE_NUMERIC_CLASSINFO(TzvExtendedMapper);
ZV_DEFINE_NUMERIC_CLASSINFO(TzvCurrencyMapper);
#undef ZV_DEFINE_NUMERIC_CLASSINFO

namespace {

// Currency is a 64-bit count of ten-thousandths, so 1.5 is held as 15000. The range is kept
// symmetric, from -kCurrencyMax to kCurrencyMax, which leaves the smallest Int64 outside it.
constexpr int64_t kCurrencyMax = std::numeric_limits<int64_t>::max(); // 922337203685477.5807
// This is kCurrencyMax / 10000 without its fraction. Times 10000 it gives 9223372036854770000,
// which still fits an Int64; one whole unit more would overflow.
constexpr int64_t kWholeCurrencyMax = 922337203685477;                // whole units an Int64 may bring

// ---- sources ----

constexpr bool IsFloat(S aSource) { return aSource == S::nsSingle || aSource == S::nsDouble || aSource == S::nsExtended; }
// Whatever is neither floating point nor currency counts as an integer, so a new enumerator falls
// into this group until IsFloat or this test names it.
constexpr bool IsInteger(S aSource) { return !IsFloat(aSource) && aSource != S::nsCurrency; }
// Bytes a value takes in its column, used as the copy length for byte arrays. An Extended takes 10
// bytes here, whatever sizeof(long double) is on the platform; the default covers the 8-byte
// forms.
constexpr size_t StoredSize(S aSource) {
  switch (aSource) {
  case S::nsInt8:
  case S::nsByte8:
    return 1;
  case S::nsInt16:
  case S::nsWord16:
    return 2;
  case S::nsInt32:
  case S::nsWord32:
  case S::nsSingle:
    return 4;
  case S::nsExtended:
    return 10;
  default:
    return 8;
  }
}
// The field type whose stored form a source reads.
constexpr F StoredType(S aSource) {
  // Meaningful for integer sources only. The default answers Int64 for floating-point and currency
  // sources too, and reading a Single that way would fetch eight bytes instead of four, so callers
  // branch on IsInteger first.
  switch (aSource) {
  case S::nsInt8:
    return F::zvtInt8;
  case S::nsInt16:
    return F::zvtInt16;
  case S::nsInt32:
    return F::zvtInt32;
  case S::nsByte8:
    return F::zvtByte;
  case S::nsWord16:
    return F::zvtWord16;
  case S::nsWord32:
    return F::zvtWord32;
  default:
    return F::zvtInt64;
  }
}
constexpr int64_t SourceMin(S aSource) { return zvIntegerMin(StoredType(aSource)); }
constexpr int64_t SourceMax(S aSource) { return zvIntegerMax(StoredType(aSource)); }
// The resolution of "near" per floating-point source.
constexpr long double Resolution(S aSource) {
  // Used by the Boolean conversion alone: a Single of 0.00005 counts as zero, while a Double of
  // the same size does not.
  return aSource == S::nsSingle ? 0.0001L : aSource == S::nsDouble ? 1e-12L : 1e-16L;
}

int64_t ReadInteger(S aSource, const void* aValue) { return zvReadStoredInteger(StoredType(aSource), aValue); }

// Widening Single and Double to long double is exact. An Extended is read from its stored bytes,
// because a long double in memory may be larger than 10 bytes. Call this for floating-point
// sources only: the default branch takes anything else for an Extended.
long double ReadFloat(S aSource, const void* aValue) {
  switch (aSource) {
  case S::nsSingle:
    return zvLoad<float>(aValue);
  case S::nsDouble:
    return zvLoad<double>(aValue);
  default:
    return zvReadExtendedLE(aValue);
  }
}

// ---- targets ----

template <F T> constexpr bool kIsIntTarget = T == F::zvtByte || T == F::zvtWord16 || T == F::zvtWord32 ||
                                             T == F::zvtAutoInc || T == F::zvtRecRev || T == F::zvtInt8 ||
                                             T == F::zvtInt16 || T == F::zvtInt32 || T == F::zvtInt64;
template <F T> constexpr bool kIsFloatTarget = T == F::zvtSingle || T == F::zvtDouble || T == F::zvtExtended;

// The bounds are Int64 for every target type, so signed and unsigned types of different widths can
// be compared without a sign mismatch.
template <F T> constexpr int64_t kMin = zvIntegerMin(T);
template <F T> constexpr int64_t kMax = zvIntegerMax(T);

// Narrows without any check of its own. FloatRoutine must bring the value into the target's range
// first, because casting a finite value beyond that range is undefined.
template <F T> void StoreFloat(void* aTarget, long double aValue) {
  if constexpr (T == F::zvtSingle)
    zvStore<float>(aTarget, static_cast<float>(aValue));
  else if constexpr (T == F::zvtDouble)
    zvStore<double>(aTarget, static_cast<double>(aValue));
  else
    zvWriteExtendedLE(aTarget, aValue);
}

template <F T> constexpr long double kFloatMax = T == F::zvtSingle ? FLT_MAX : T == F::zvtDouble ? DBL_MAX : LDBL_MAX;
// Below this magnitude a value keeps fewer significant bits, which is why the checking branch of
// FloatRoutine refuses it.
template <F T> constexpr long double kFloatMinNormal =
    T == F::zvtSingle ? FLT_MIN : T == F::zvtDouble ? DBL_MIN : LDBL_MIN;
// Orders the types by precision and range. A target ranked at or above its source holds each value
// exactly, so that branch has no checks.
template <F T> constexpr int kFloatRank = T == F::zvtSingle ? 0 : T == F::zvtDouble ? 1 : 2;
constexpr int FloatRank(S aSource) { return aSource == S::nsSingle ? 0 : aSource == S::nsDouble ? 1 : 2; }

// A remainder of up to 1e-16 after truncation still counts as whole. NaN and the infinities answer
// false, because their difference is NaN and the comparison fails.
bool IsWhole(long double aValue) { return std::fabs(aValue - std::trunc(aValue)) <= 1e-16L; }

// s / 10000 rounded to a whole number, ties to even.
int64_t RoundCurrency(int64_t aValue) {
  // Division truncates toward zero and the remainder takes the sign of aValue, so multiplying by
  // sign lets one test serve both directions. 25000 (2.5) gives q = 2 and stays 2, 35000 becomes
  // 4, and -15000 gives q = -1, which is odd and moves to -2.
  int64_t q = aValue / 10000;
  const int64_t r = aValue % 10000;
  const int64_t sign = aValue < 0 ? -1 : 1;
  if (r * sign > 5000 || (r * sign == 5000 && (q & 1) != 0)) q += sign;
  return q;
}

// ---- routines bound to the class ----

template <S Src, F T, bool BestFit> uint32_t IntegerRoutine(const void* aSource, void* aTarget) {
  // Each source is widened to Int64, so the target branches need only one form. A refused value
  // returns before anything is stored, and the target keeps its old bytes.
  int64_t v = ReadInteger(Src, aSource);
  if constexpr (T == F::zvtBoolean) {
    // Checking accepts 0 and 1 only, so -1 or 2 is refused. Best fit takes any non-zero number as
    // true, which is stored as 0xFF.
    if (!BestFit && v != 0 && v != 1) return zvmrInvalid;
    *static_cast<uint8_t*>(aTarget) = v != 0 ? 0xFF : 0x00;
  } else if constexpr (kIsIntTarget<T>) {
    // The range test is compiled only where the source type can exceed the target type. Int8 into
    // Int32 has none; Int16 into Int8 has one, where 300 is refused when checking and becomes 127
    // under best fit.
    if constexpr (SourceMin(Src) < kMin<T> || SourceMax(Src) > kMax<T>) {
      if (v < kMin<T> || v > kMax<T>) {
        if (!BestFit) return zvmrInvalid;
        v = v < kMin<T> ? kMin<T> : kMax<T>;
      }
    }
    zvStoreWholeNumber<T>(aTarget, v);
  } else if constexpr (kIsFloatTarget<T>) {
    // There is no range test, as each Int64 lies within the range of a Single. Low digits may
    // still be rounded away in both modes: 16777217 into a Single becomes 16777216 and the result
    // is zvmrOk.
    StoreFloat<T>(aTarget, static_cast<long double>(v));
  } else {
    static_assert(T == F::zvtCurrency);
    // Only an Int64 can leave the whole-unit span of the currency form.
    if (v < -kWholeCurrencyMax || v > kWholeCurrencyMax) {
      if (!BestFit) return zvmrInvalid;
      // The clamp has to come before the multiplication by 10000, which would otherwise overflow.
      // 1000000000000000 becomes 922337203685477 and is stored as 9223372036854770000.
      v = v < 0 ? -kWholeCurrencyMax : kWholeCurrencyMax;
    }
    zvStore<int64_t>(aTarget, v * 10000);
  }
  return zvmrOk;
}

template <S Src, F T, bool BestFit> uint32_t FloatRoutine(const void* aSource, void* aTarget) {
  // NaN needs a test of its own in the branches below, since it makes each ordered comparison
  // false and would slip through a plain range test.
  const long double x = ReadFloat(Src, aSource);
  constexpr long double r = Resolution(Src);
  if constexpr (T == F::zvtBoolean) {
    // NaN counts as zero in both modes and gives false. Checking accepts only values within r of 0
    // or 1: a Double of 0.5 is refused there, but is true under best fit.
    const bool nearZero = std::isnan(x) || std::fabs(x) <= r;
    if (nearZero) {
      *static_cast<uint8_t*>(aTarget) = 0x00;
    } else {
      if (!BestFit && std::fabs(x - 1.0L) > r) return zvmrInvalid;
      *static_cast<uint8_t*>(aTarget) = 0xFF;
    }
  } else if constexpr (kIsIntTarget<T>) {
    // The bounds are compared in long double, because the x87 format holds 2^63 - 1 exactly. A
    // double would round it up to 2^63, and the cast back to Int64 would then be out of range.
    constexpr long double lo = static_cast<long double>(kMin<T>), hi = static_cast<long double>(kMax<T>);
    int64_t v;
    if constexpr (BestFit) {
      // The range is settled before the cast, as casting an out-of-range value to an integer is
      // undefined. NaN goes to the lower bound. For an Int8 target 127.4 already exceeds hi and
      // gives 127, while 2.5 rounds to 2 and 3.5 to 4.
      if (std::isnan(x) || x < lo)
        v = kMin<T>;
      else if (x > hi)
        v = kMax<T>;
      else {
        const long double rounded = std::nearbyint(x);
        v = rounded > hi ? kMax<T> : rounded < lo ? kMin<T> : static_cast<int64_t>(rounded);
      }
    } else {
      // Checking wants a whole number within the range: 3.0 passes, while 3.5, NaN and anything
      // beyond the bounds are refused with the target untouched.
      if (std::isnan(x) || x < lo || x > hi || !IsWhole(x)) return zvmrInvalid;
      const long double rounded = std::nearbyint(x);
      if (rounded > hi || rounded < lo) return zvmrInvalid;
      v = static_cast<int64_t>(rounded);
    }
    zvStoreWholeNumber<T>(aTarget, v);
  } else if constexpr (kIsFloatTarget<T>) {
    if constexpr (kFloatRank<T> >= FloatRank(Src)) {
      StoreFloat<T>(aTarget, x); // widening (or the same type): exact
    } else if constexpr (BestFit) {
      // Best fit stores the largest finite value for NaN, and for a value that is too large it
      // keeps the sign: -1e300 into a Single becomes -FLT_MAX.
      if (std::isnan(x))
        StoreFloat<T>(aTarget, kFloatMax<T>);
      else if (std::fabs(x) > kFloatMax<T>)
        StoreFloat<T>(aTarget, std::copysign(kFloatMax<T>, x));
      else
        StoreFloat<T>(aTarget, x);
    } else {
      const long double m = std::fabs(x);
      // Zero is exempted by name, as it also lies below the smallest normal magnitude. A Double of
      // 1e-40 is refused for a Single here, whereas best fit simply casts it.
      if (std::isnan(x) || m > kFloatMax<T> || (x != 0 && m < kFloatMinNormal<T>)) return zvmrInvalid;
      StoreFloat<T>(aTarget, x);
    }
  } else {
    static_assert(T == F::zvtCurrency);
    constexpr long double bound = static_cast<long double>(kCurrencyMax);
    // Range and wholeness are tested on the scaled number. 1.25 becomes 12500 and passes; 1.00001
    // becomes about 10000.1, which checking refuses and best fit rounds to 10000.
    const long double d = x * 10000.0L;
    int64_t v;
    if constexpr (BestFit) {
      if (std::isnan(d) || d < -bound)
        v = -kCurrencyMax;
      else if (d > bound)
        v = kCurrencyMax;
      else {
        const long double rounded = std::nearbyint(d);
        // Equality takes the constant too, so the cast only sees values strictly inside the
        // bounds.
        v = rounded >= bound ? kCurrencyMax : rounded <= -bound ? -kCurrencyMax : static_cast<int64_t>(rounded);
      }
    } else {
      if (std::isnan(d) || d < -bound || d > bound || !IsWhole(d)) return zvmrInvalid;
      const long double rounded = std::nearbyint(d);
      if (rounded > bound || rounded < -bound) return zvmrInvalid;
      v = static_cast<int64_t>(rounded);
    }
    zvStore<int64_t>(aTarget, v);
  }
  return zvmrOk;
}

template <F T, bool BestFit> uint32_t CurrencyRoutine(const void* aSource, void* aTarget) {
  // BCD sources arrive here as well: TzvCurrencyMapper serves zvtBCD with the same 8-byte scaled
  // form.
  const int64_t s = zvLoad<int64_t>(aSource);
  if constexpr (T == F::zvtBoolean) {
    if (!BestFit && s != 0 && s != 10000) return zvmrInvalid;
    *static_cast<uint8_t*>(aTarget) = s != 0 ? 0xFF : 0x00;
  } else if constexpr (kIsIntTarget<T>) {
    int64_t v;
    if constexpr (T == F::zvtInt64) {
      // Int64 has a branch of its own because kMin and kMax times 10000 would overflow below. It
      // needs no range test, since a currency divided by 10000 always fits.
      if (!BestFit && s % 10000 != 0) return zvmrInvalid;
      v = BestFit ? RoundCurrency(s) : s / 10000;
    } else {
      // The bounds are scaled up so that the comparison happens before the division. For an Int8
      // target hi is 1270000: 127.4 (1274000) is above it and gives 127 under best fit, and 12.5
      // (125000) rounds to 12. Checking refuses both.
      constexpr int64_t lo = kMin<T> * 10000, hi = kMax<T> * 10000;
      if constexpr (BestFit) {
        v = s < lo ? kMin<T> : s > hi ? kMax<T> : RoundCurrency(s);
      } else {
        if (s < lo || s > hi || s % 10000 != 0) return zvmrInvalid;
        v = s / 10000;
      }
    }
    zvStoreWholeNumber<T>(aTarget, v);
  } else if constexpr (kIsFloatTarget<T>) {
    // The largest currency is about 9.2e14 and lies within the range of a Single, so nothing is
    // refused; digits beyond the target's precision are rounded away.
    StoreFloat<T>(aTarget, static_cast<long double>(s) / 10000.0L);
  } else {
    static_assert(T == F::zvtCurrency);
    // The stored bounds are symmetric: the one value below them moves up to the lower bound.
    zvStore<int64_t>(aTarget, s < -kCurrencyMax ? -kCurrencyMax : s);
  }
  return zvmrOk;
}

// Copies the stored bytes as they are, for byte arrays and for reference numbers. Bytes of the
// target after the first N are left untouched.
template <size_t N> uint32_t CopyBytes(const void* aSource, void* aTarget) {
  std::memcpy(aTarget, aSource, N);
  return zvmrOk;
}

constexpr int64_t kMsPerDayNumeric = 86400000;

// Double date-and-time value into the stored DateTime (milliseconds from 0001-01-01).
uint32_t DoubleToDateTime(const void* aSource, void* aTarget) {
  // The product is formed in long double and rounded to a whole millisecond. 1.5 gives 129600000,
  // which splits into date 693595 and time 43200000; 0.0 gives date 693594.
  const long double ms = std::nearbyint(static_cast<long double>(zvLoad<double>(aSource)) * kMsPerDayNumeric);
  // Beyond the 64-bit millisecond count (and NaN) no time stamp exists.
  if (!(std::fabs(ms) < 9.2e18L)) return zvmrInvalid;
  // The cast is defined because the range was tested above. That test is a negated less-than so
  // that NaN fails it too.
  const int64_t m = static_cast<int64_t>(ms);
  int64_t date, time;
  if (m >= 0) {
    date = m / kMsPerDayNumeric + 693594;
    time = m % kMsPerDayNumeric;
  } else {
    // Before day zero the whole part counts backwards while the fraction still runs forward within
    // its day, as in a Delphi TDateTime. -1.25 gives m = -108000000, hence date 693593 and time
    // 21600000, which is 06:00 on that day.
    date = 693594 - (-m) / kMsPerDayNumeric;
    time = (-m) % kMsPerDayNumeric;
  }
  if (date <= 0)
    throw EConvertError(zvFormat(u"'%d.%d' is not a valid timestamp",
                                 {static_cast<long long>(date), static_cast<long long>(time)}));
  // A day number below 1 has already raised EConvertError at this point. Callers thus meet two
  // kinds of failure: that exception, and zvmrInvalid for a value beyond the millisecond range.
  zvStore<double>(aTarget, static_cast<double>(date) * kMsPerDayNumeric + static_cast<double>(time));
  return zvmrOk;
}

// Binds the class routine of a numeric, Boolean or currency target; false when the target is none of them.
template <S Src>
bool BindNumberRoutine(F aTarget, bool aBestFit, TzvBaseFieldMapperClass aClass, TzvMappingMethod& aMapper) {
  // Turns the run-time target type and mode into template arguments, so the bound routine makes no
  // such decision per value.
  switch (aTarget) {
// The macro uses the parameter names of the enclosing function and cannot be moved out of it. The
// if constexpr chain keeps each source family to its own routine template; a floating-point source
// in IntegerRoutine would be read as an Int64.
#define ZV_NUMBER_CASE(t)                                                                                              \
  case F::t:                                                                                                           \
    if constexpr (IsInteger(Src)) {                                                                                    \
      aBestFit ? TzvBaseFieldMapper::BindClass<&IntegerRoutine<Src, F::t, true>>(aMapper, aClass)                      \
               : TzvBaseFieldMapper::BindClass<&IntegerRoutine<Src, F::t, false>>(aMapper, aClass);                    \
    } else if constexpr (IsFloat(Src)) {                                                                               \
      aBestFit ? TzvBaseFieldMapper::BindClass<&FloatRoutine<Src, F::t, true>>(aMapper, aClass)                        \
               : TzvBaseFieldMapper::BindClass<&FloatRoutine<Src, F::t, false>>(aMapper, aClass);                      \
    } else {                                                                                                           \
      aBestFit ? TzvBaseFieldMapper::BindClass<&CurrencyRoutine<F::t, true>>(aMapper, aClass)                          \
               : TzvBaseFieldMapper::BindClass<&CurrencyRoutine<F::t, false>>(aMapper, aClass);                        \
    }                                                                                                                  \
    return true;
    ZV_NUMBER_CASE(zvtBoolean)
    ZV_NUMBER_CASE(zvtByte)
    ZV_NUMBER_CASE(zvtWord16)
    ZV_NUMBER_CASE(zvtWord32)
    ZV_NUMBER_CASE(zvtAutoInc)
    ZV_NUMBER_CASE(zvtRecRev)
    ZV_NUMBER_CASE(zvtInt8)
    ZV_NUMBER_CASE(zvtInt16)
    ZV_NUMBER_CASE(zvtInt32)
    ZV_NUMBER_CASE(zvtInt64)
    ZV_NUMBER_CASE(zvtSingle)
    ZV_NUMBER_CASE(zvtDouble)
    ZV_NUMBER_CASE(zvtExtended)
    ZV_NUMBER_CASE(zvtCurrency)
#undef ZV_NUMBER_CASE
  default:
    // aMapper is not touched here. SelectNumeric has cleared it, so an unserved target ends with
    // no routine.
    return false;
  }
}

template <S Src> void BindByteArray(TzvBaseFieldMapperClass aClass, TzvMappingMethod& aMapper) {
  TzvBaseFieldMapper::BindClass<&CopyBytes<StoredSize(Src)>>(aMapper, aClass);
}

// The selection shared by the eleven classes: C is the class, Src the stored form it reads.
template <class C, S Src>
TzvBaseFieldMapper* SelectNumeric(TzvFieldDescriptor* aSourceField, TzvFieldDescriptor* aTargetField,
                                  TzvFieldMapperDescriptor* aMapperDesc, TzvMappingMethod& aMapper,
                                  std::initializer_list<F> aSourceTypes) {
  // Cleared first, so that each early return leaves no routine bound. There are three outcomes: an
  // instance, nullptr with a class routine in aMapper, or nullptr with aMapper empty because the
  // pair is not served.
  aMapper.Clear();
  const F source = aSourceField->FieldType();
  // A class may serve several field types that share one stored form, such as Word32, AutoInc and
  // RecRev.
  if (std::find(aSourceTypes.begin(), aSourceTypes.end(), source) == aSourceTypes.end()) return nullptr;
  const F target = aTargetField->FieldType();
  const TzvBaseFieldMapperClass self = &C::zvClassInfo;
  switch (target) {
  case F::zvtShortString:
  case F::zvtNullString:
  case F::zvtWideString:
    // Text depends on the target's length and format settings, so it needs an object. The bound
    // routine runs on that object, which must therefore outlive the use of aMapper. This return
    // stands before the reference number test so that zvtRefNr reaches the strings too.
    return new C(Src, aSourceField, aMapper, aMapperDesc, aTargetField);
  default:
    break;
  }
  // A reference number converts only into the strings, Int64 and RefNr.
  if (source == F::zvtRefNr) {
    // Both forms are eight bytes wide, so a plain copy is enough. For other targets aMapper stays
    // empty.
    if (target == F::zvtInt64 || target == F::zvtRefNr) TzvBaseFieldMapper::BindClass<&CopyBytes<8>>(aMapper, self);
    return nullptr;
  }
  switch (target) {
  case F::zvtChar:
  case F::zvtWideChar:
  case F::zvtBCD:
    return new C(Src, aSourceField, aMapper, aMapperDesc, aTargetField);
  case F::zvtByteArray:
    // Units and Length must both hold the whole stored value. An array that is too short gets no
    // routine at all, not a partial copy; an Extended needs 10.
    if (aTargetField->Units() >= static_cast<int32_t>(StoredSize(Src)) &&
        aTargetField->Length() >= static_cast<int32_t>(StoredSize(Src)))
      BindByteArray<Src>(self, aMapper);
    return nullptr;
  case F::zvtDateTime:
    // DoubleToDateTime loads a double from the source, so it may be bound for that stored form
    // only. Other sources have no DateTime conversion.
    if constexpr (Src == S::nsDouble) TzvBaseFieldMapper::BindClass<&DoubleToDateTime>(aMapper, self);
    return nullptr;
  default:
    // The result can be ignored, because an empty aMapper already tells the caller that the target
    // is not served.
    BindNumberRoutine<Src>(target, zvIsBestFit(aMapperDesc), self, aMapper);
    return nullptr;
  }
}

// The length of the longest text of each integer source (its sample text); 0 for the other sources, whose texts have
// no fixed bound.
constexpr size_t SampleLength(S aSource) {
  // The sign is included: -128 takes 4 characters and -9223372036854775808 takes 20. The
  // constructor compares these lengths with the room in the target.
  switch (aSource) {
  case S::nsInt8:
    return 4;
  case S::nsInt16:
    return 6;
  case S::nsInt32:
    return 11;
  case S::nsInt64:
    return 20;
  case S::nsByte8:
    return 3;
  case S::nsWord16:
    return 5;
  case S::nsWord32:
    return 10;
  default:
    return 0;
  }
}

// The digits an integer source can need in front of the decimal point of a BCD target.
constexpr int32_t IntegerDigits(S aSource) {
  // The sign is not counted here. The largest Word32, 4294967295, needs all ten digits.
  switch (aSource) {
  case S::nsInt8:
  case S::nsByte8:
    return 3;
  case S::nsInt16:
  case S::nsWord16:
    return 5;
  case S::nsInt32:
  case S::nsWord32:
    return 10;
  default:
    return 1000; // Int64: always through the packed decimal
  }
}

// Units in the stack buffers of the character and text routines. MakeText never writes more than
// this.
constexpr size_t kTextBuffer = 64;

} // namespace

// The trailing arguments are the field types the class accepts as a source. The two cursor
// parameters are not used by the numeric classes.
#define ZV_NUMERIC_SELECT(Name, Src, ...)                                                                              \
  TzvBaseFieldMapper* Name::SelectMapper(TzvFieldDescriptor* aSourceField, TzvAbstractCursor*,                         \
                                         TzvFieldDescriptor* aTargetField, TzvAbstractCursor*,                         \
                                         TzvFieldMapperDescriptor* aMapperDesc, TzvMappingMethod& aMapper) {           \
    return SelectNumeric<Name, Src>(aSourceField, aTargetField, aMapperDesc, aMapper, {__VA_ARGS__});                  \
  }
ZV_NUMERIC_SELECT(TzvInt8Mapper, S::nsInt8, F::zvtInt8)
ZV_NUMERIC_SELECT(TzvInt16Mapper, S::nsInt16, F::zvtInt16)
ZV_NUMERIC_SELECT(TzvInt32Mapper, S::nsInt32, F::zvtInt32)
ZV_NUMERIC_SELECT(TzvInt64Mapper, S::nsInt64, F::zvtInt64, F::zvtRefNr)
ZV_NUMERIC_SELECT(TzvByte8Mapper, S::nsByte8, F::zvtByte)
ZV_NUMERIC_SELECT(TzvWord16Mapper, S::nsWord16, F::zvtWord16)
ZV_NUMERIC_SELECT(TzvWord32Mapper, S::nsWord32, F::zvtWord32, F::zvtAutoInc, F::zvtRecRev)
ZV_NUMERIC_SELECT(TzvSingleMapper, S::nsSingle, F::zvtSingle)
ZV_NUMERIC_SELECT(TzvDoubleMapper, S::nsDouble, F::zvtDouble)
ZV_NUMERIC_SELECT(TzvExtendedMapper, S::nsExtended, F::zvtExtended)
ZV_NUMERIC_SELECT(TzvCurrencyMapper, S::nsCurrency, F::zvtCurrency, F::zvtBCD)
#undef ZV_NUMERIC_SELECT

// ---- instances: characters, text and BCD ---------------------------------------------------------------------------

TzvNumericMapper::TzvNumericMapper(TzvNumericSource aSource, TzvFieldDescriptor*, TzvMappingMethod& aMapper,
                                   TzvFieldMapperDescriptor* aMapperDesc, TzvFieldDescriptor* aTargetField)
    : nmSource(aSource), nmTargetType(aTargetField->FieldType()), nmTargetLength(aTargetField->Length()),
      nmTargetUnits(aTargetField->Units()), nmTargetDecPl(aTargetField->DecPl()),
      nmFormatSettings(zvFieldFormatSettings(aTargetField)) {
  // The routine is chosen once here, from target type, room and mode. If the target is too short
  // even for one character or an empty text, aMapper stays empty although the object exists.
  aMapper.Clear();
  const bool bestFit = zvIsBestFit(aMapperDesc);
  using M = TzvNumericMapper;
  switch (nmTargetType) {
  case F::zvtChar:
    if (nmTargetLength >= 1)
      bestFit ? BindInstance<M, &M::ToCharFirst>(aMapper, this) : BindInstance<M, &M::ToCharDigit>(aMapper, this);
    break;
  case F::zvtWideChar:
    if (nmTargetLength >= 2)
      bestFit ? BindInstance<M, &M::ToWideCharFirst>(aMapper, this)
              : BindInstance<M, &M::ToWideCharDigit>(aMapper, this);
    break;
  case F::zvtShortString:
  case F::zvtNullString:
  case F::zvtWideString: {
    if (nmTargetLength < (nmTargetType == F::zvtWideString ? 2 : 1)) break;
    // An integer text never outgrows a target its longest text fits; floating-point and currency texts have no such
    // bound, so they are checked under every checking action and cut only under best fit.
    const size_t room =
        static_cast<size_t>(nmTargetType == F::zvtWideString ? nmTargetLength / 2 : nmTargetLength);
    // The comparison is strict because one unit of room goes to the terminator or length byte.
    // Int32 has sample 11: a NullString of Length 12 gets the cutting routine, which then never
    // cuts, and one of Length 11 gets the checking routine.
    const size_t sample = SampleLength(nmSource);
    if (bestFit || (sample != 0 && sample < room))
      BindInstance<M, &M::ToStringCut>(aMapper, this);
    else
      BindInstance<M, &M::ToStringCheck>(aMapper, this);
    break;
  }
  case F::zvtBCD:
    // With enough digits before the decimal point nothing can overflow, so scaling is enough.
    // Int16 needs 5: a target with 10 units and 4 decimals leaves 6 and goes direct, while 8 units
    // and 4 decimals leave 4 and take the general route.
    if (IsInteger(nmSource) && nmTargetUnits - nmTargetDecPl >= IntegerDigits(nmSource))
      BindInstance<M, &M::ToBcdDirect>(aMapper, this);
    else if (nmSource == S::nsCurrency && nmTargetUnits >= 20)
      BindInstance<M, &M::ToBcdCurrency>(aMapper, this);
    else
      bestFit ? BindInstance<M, &M::ToBcdBestFit>(aMapper, this) : BindInstance<M, &M::ToBcdCheck>(aMapper, this);
    break;
  default:
    break;
  }
}

// Returns the number of units written and adds no terminator. aText must have room for kTextBuffer
// units.
size_t TzvNumericMapper::MakeText(const void* aSource, char16_t* aText) const {
  if (IsInteger(nmSource)) {
    // The longest Int64 text has 20 characters, so to_chars cannot run out of room.
    char digits[24];
    const int64_t v = ReadInteger(nmSource, aSource);
    const auto r = std::to_chars(digits, digits + sizeof(digits), v);
    const size_t n = static_cast<size_t>(r.ptr - digits);
    for (size_t i = 0; i < n; ++i) aText[i] = static_cast<char16_t>(digits[i]);
    return n;
  }
  const long double value = nmSource == S::nsCurrency
                                ? static_cast<long double>(zvLoad<int64_t>(aSource)) / 10000.0L
                                : ReadFloat(nmSource, aSource);
  const TzvString text = zvFloatToWideStr(value, nmFormatSettings);
  // A longer floating-point or currency text is clipped to the buffer here, before any capacity
  // test by the caller.
  const size_t n = std::min(text.size(), kTextBuffer);
  std::memcpy(aText, text.data(), n * sizeof(char16_t));
  return n;
}

// Gives 0 to 9 for a value that is exactly one digit, else -1. A currency of 70000 gives 7, while
// 75000 (7.5) gives -1.
int TzvNumericMapper::Digit(const void* aSource) const {
  if (IsInteger(nmSource)) {
    const int64_t v = ReadInteger(nmSource, aSource);
    return v >= 0 && v <= 9 ? static_cast<int>(v) : -1;
  }
  if (nmSource == S::nsCurrency) {
    const int64_t s = zvLoad<int64_t>(aSource);
    return s >= 0 && s <= 90000 && s % 10000 == 0 ? static_cast<int>(s / 10000) : -1;
  }
  const long double x = ReadFloat(nmSource, aSource);
  // NaN fails the first comparison and gives -1; negative zero passes and gives 0.
  return x >= 0 && x <= 9 && x == std::trunc(x) ? static_cast<int>(x) : -1;
}

// The checking variant: 12, -3 or 2.5 has no single-digit form and is refused, with the target
// left as it was.
uint32_t TzvNumericMapper::ToCharDigit(const void* aSource, void* aTarget) const {
  const int digit = Digit(aSource);
  if (digit < 0) return zvmrInvalid;
  *static_cast<uint8_t*>(aTarget) = static_cast<uint8_t>('0' + digit);
  return zvmrOk;
}

uint32_t TzvNumericMapper::ToWideCharDigit(const void* aSource, void* aTarget) const {
  const int digit = Digit(aSource);
  if (digit < 0) return zvmrInvalid;
  zvStore<char16_t>(aTarget, static_cast<char16_t>(u'0' + digit));
  return zvmrOk;
}

uint32_t TzvNumericMapper::ToCharFirst(const void* aSource, void* aTarget) const {
  char16_t text[kTextBuffer];
  // Zero-filled so that an empty text stores a 0 byte. One unit may encode to several bytes, of
  // which only the first is kept: 123 stores the character 1, and -5 stores the minus sign.
  uint8_t first[4] = {0, 0, 0, 0};
  size_t written = 0;
  if (MakeText(aSource, text) != 0) zvEncodeInto(0, text, 1, first, sizeof(first), written);
  *static_cast<uint8_t*>(aTarget) = first[0];
  return zvmrOk;
}

uint32_t TzvNumericMapper::ToWideCharFirst(const void* aSource, void* aTarget) const {
  char16_t text[kTextBuffer];
  zvStore<char16_t>(aTarget, MakeText(aSource, text) != 0 ? text[0] : u'\0');
  return zvmrOk;
}

uint32_t TzvNumericMapper::ToString(const void* aSource, void* aTarget, bool aCut) const {
  // Shared by the cutting and checking routines. Each refusal below returns before the target is
  // written.
  char16_t text[kTextBuffer];
  const size_t length = MakeText(aSource, text);
  if (nmTargetType == F::zvtWideString) {
    const size_t capacity = zvWideCapacity(nmTargetLength);
    if (length > capacity && !aCut) return zvmrInvalid;
    zvStoreWideString(aTarget, text, std::min(length, capacity));
    return zvmrOk;
  }
  const size_t capacity = zvAnsiCapacity(nmTargetType, nmTargetLength);
  if (length > capacity && !aCut) return zvmrInvalid;
  // 8-bit targets: the text in the system ANSI code page.
  const size_t count = std::min(length, capacity);
  // Allows four bytes for each UTF-16 unit of the text buffer.
  uint8_t bytes[kTextBuffer * 4];
  size_t written = 0;
  if (std::all_of(text, text + count, [](char16_t c) { return c < 0x80; })) {
    // ASCII (every integer text): the same bytes in the system ANSI code page.
    for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(text[i]);
    written = count;
  } else if (zvEncodeInto(0, text, count, bytes, sizeof(bytes), written) != TzvplIcuStatus::Ok) {
    zvRaiseCodePageError(u"TzvNumericMapper.ToString/WideCharToMultiByte");
  }
  // Encoding can yield more bytes than there were units, so the capacity is tested a second time,
  // now in bytes.
  if (written > capacity) {
    if (!aCut) return zvmrInvalid;
    written = capacity;
  }
  if (nmTargetType == F::zvtShortString)
    zvStoreShortString(aTarget, bytes, written);
  else
    zvStoreNullString(aTarget, bytes, written);
  return zvmrOk;
}

// The wrappers give BindInstance a routine that takes source and target only, with the cut
// decision fixed at binding.
uint32_t TzvNumericMapper::ToStringCut(const void* aSource, void* aTarget) const {
  return ToString(aSource, aTarget, true);
}

uint32_t TzvNumericMapper::ToStringCheck(const void* aSource, void* aTarget) const {
  return ToString(aSource, aTarget, false);
}

uint32_t TzvNumericMapper::ToBcdDirect(const void* aSource, void* aTarget) const {
  // The product cannot overflow: IntegerDigits keeps Int64 off this path, and the largest Word32
  // gives 42949672950000.
  zvStore<int64_t>(aTarget, ReadInteger(nmSource, aSource) * 10000);
  return zvmrOk;
}

uint32_t TzvNumericMapper::ToBcdCurrency(const void* aSource, void* aTarget) const {
  // Source and target share the same scale, so the currency routine does the work, including its
  // lift of the smallest Int64 to the lower bound.
  return CurrencyRoutine<F::zvtCurrency, false>(aSource, aTarget);
}

uint32_t TzvNumericMapper::ToBcdCheck(const void* aSource, void* aTarget) const {
  return ToBcd(aSource, aTarget, false);
}

uint32_t TzvNumericMapper::ToBcdBestFit(const void* aSource, void* aTarget) const {
  return ToBcd(aSource, aTarget, true);
}

uint32_t TzvNumericMapper::ToBcd(const void* aSource, void* aTarget, bool aBestFit) const {
  // The general route: each source becomes a TBcd fitted to the target's units and decimals, then
  // goes back to the 8-byte form. Any flag reported by the fitting refuses the value when
  // checking; best fit goes on with the fitted number.
  TBcd bcd;
  TzvBcdNormalizeFlags flags = 0;
  if (nmSource == S::nsCurrency) {
    flags = zvCurrencyToFmtBcd(bcd, nmTargetUnits, nmTargetDecPl, zvLoad<int64_t>(aSource));
  } else if (IsInteger(nmSource)) {
    const int64_t v = ReadInteger(nmSource, aSource);
    // Within this span v * 10000 fits an Int64. Only an Int64 source can lie outside it.
    if (v >= -kWholeCurrencyMax && v <= kWholeCurrencyMax) {
      flags = zvCurrencyToFmtBcd(bcd, nmTargetUnits, nmTargetDecPl, v * 10000);
    } else {
      // Beyond the currency span the value goes through its decimal text.
      char digits[24];
      const auto r = std::to_chars(digits, digits + sizeof(digits), v);
      TBcd parsed;
      _StrToBcd2(std::string_view(digits, static_cast<size_t>(r.ptr - digits)), '.', parsed);
      flags = zvNormalizeBcd(parsed, bcd, nmTargetUnits, nmTargetDecPl);
    }
  } else {
    const long double x = ReadFloat(nmSource, aSource);
    // Tested before the narrowing to double, which could not hold the value. Only an Extended,
    // such as 1e400, gets here, and it raises in both modes instead of returning zvmrInvalid.
    if (std::isfinite(x) && std::fabs(x) > DBL_MAX) throw EzvFloatingPointOverflow(TzvString(u"Floating point overflow"));
    TBcd parsed;
    zvBcdEntryPoints().DoubleToBcd(static_cast<double>(x), parsed);
    flags = zvNormalizeBcd(parsed, bcd, nmTargetUnits, nmTargetDecPl);
  }
  if (flags != 0 && !aBestFit) return zvmrInvalid;
  Currency value = 0;
  if (!_BCDToCurr(bcd, value)) {
    // Beyond the 8-byte form: refused when checking; best fit stores the nearest bound at the target's scale.
    if (!aBestFit) return zvmrInvalid;
    // Makes a bound without decimals the target lacks. With 2 decimals step is 100 and the bound
    // 9223372036854775800, that is 922337203685477.58; with 4 or more step stays 1.
    int64_t step = 1;
    for (int32_t i = nmTargetDecPl; i < 4; ++i) step *= 10;
    const int64_t bound = kCurrencyMax - kCurrencyMax % step;
    // The sign comes from the decimal, as the conversion into value has failed.
    value = zvBcdIsNegative(bcd) ? -bound : bound;
  }
  zvStore<int64_t>(aTarget, value);
  return zvmrOk;
}
