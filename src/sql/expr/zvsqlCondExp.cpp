/*
 * Holds the type rules, collation choice, comparisons, date-time offsets and sorts that SQL
 * expressions use. Type classes are bit masks over TzvFieldType, and the propagation functions use
 * them to derive one type from two operands. SimpleCompare sorts out Null, byte arrays, collation
 * compatibility and trailing spaces, then hands over to BlobCompare or DoSimpleCompare, which
 * leaves the ordering to zvVarCmp. The functions keep no state between calls and report
 * incompatible locales, date overflow and bad sort bounds by exceptions.
 */
#include "zvsqlCondExp.h"

#include <cmath>
#include <cstring>
#include <utility>

#include "zvllStreams.h"
#include "zvplIcu.h"
#include "zvsdLocaleDescriptor.h"
#include "zvsdVariantCoercion.h"
#include "zvsqlExceptions.h"
#include "zvsqlVarCmp.h"

namespace {

using zvSqlFT = TzvFieldType;

// The type's value must be below 32; in the constant masks below a larger one would not compile.
constexpr uint32_t zvSqlTypeBit(zvSqlFT aType) noexcept {
  return 1u << static_cast<uint32_t>(aType);
}
// Both ends are included, and the span follows the numeric order of TzvFieldType: an enumerator
// inserted inside a range joins the masks built from it.
constexpr uint32_t zvSqlRange(zvSqlFT aFirst, zvSqlFT aLast) noexcept {
  uint32_t bits = 0;
  for (uint32_t i = static_cast<uint32_t>(aFirst); i <= static_cast<uint32_t>(aLast); ++i)
    bits |= 1u << i;
  return bits;
}

// The same seven types have an index in zvSqlCharIndex and a row in zvSqlCharTable; the three have
// to change together.
constexpr uint32_t zvSqlCharTypes = zvSqlTypeBit(zvSqlFT::zvtChar) | zvSqlTypeBit(zvSqlFT::zvtWideChar) |
                                    zvSqlTypeBit(zvSqlFT::zvtBlobMemo) | zvSqlTypeBit(zvSqlFT::zvtShortString) |
                                    zvSqlTypeBit(zvSqlFT::zvtNullString) | zvSqlTypeBit(zvSqlFT::zvtWideString) |
                                    zvSqlTypeBit(zvSqlFT::zvtBlobWideMemo);
constexpr uint32_t zvSqlCharOrBlobTypes =
    zvSqlCharTypes | zvSqlTypeBit(zvSqlFT::zvtBlob) | zvSqlTypeBit(zvSqlFT::zvtBlobGraphic);
constexpr uint32_t zvSqlDateTimeTypes = zvSqlRange(zvSqlFT::zvtDate, zvSqlFT::zvtDateTime);
constexpr uint32_t zvSqlIntTypes = zvSqlRange(zvSqlFT::zvtByte, zvSqlFT::zvtAutoInc) |
                                   zvSqlTypeBit(zvSqlFT::zvtRecRev) | zvSqlTypeBit(zvSqlFT::zvtRefNr);
constexpr uint32_t zvSqlNumericTypes = zvSqlRange(zvSqlFT::zvtByte, zvSqlFT::zvtCurrency) |
                                       zvSqlTypeBit(zvSqlFT::zvtRecRev) | zvSqlTypeBit(zvSqlFT::zvtBCD) |
                                       zvSqlTypeBit(zvSqlFT::zvtFmtBCD) | zvSqlTypeBit(zvSqlFT::zvtRefNr);
constexpr uint32_t zvSqlSumTypes1 =
    zvSqlRange(zvSqlFT::zvtChar, zvSqlFT::zvtDateTime) | zvSqlTypeBit(zvSqlFT::zvtBlobMemo) |
    zvSqlRange(zvSqlFT::zvtShortString, zvSqlFT::zvtRecRev) | zvSqlRange(zvSqlFT::zvtBCD, zvSqlFT::zvtRefNr);
constexpr uint32_t zvSqlSumTypes2 = zvSqlSumTypes1 & ~zvSqlDateTimeTypes;

bool zvSqlIn(uint32_t aSet, zvSqlFT aType) noexcept {
  const auto i = static_cast<uint32_t>(aType);
  // A value of 32 or more is in no set; without the first test the shift would be undefined.
  return i < 32 && (aSet & (1u << i)) != 0;
}

// Rows and columns of the character table: C, WC, BM, SS, NS, WS, BWM; -1 for other types.
int zvSqlCharIndex(zvSqlFT aType) noexcept {
  switch (aType) {
  case zvSqlFT::zvtChar:
    return 0;
  case zvSqlFT::zvtWideChar:
    return 1;
  case zvSqlFT::zvtBlobMemo:
    return 2;
  case zvSqlFT::zvtShortString:
    return 3;
  case zvSqlFT::zvtNullString:
    return 4;
  case zvSqlFT::zvtWideString:
    return 5;
  case zvSqlFT::zvtBlobWideMemo:
    return 6;
  default:
    return -1;
  }
}

namespace zvSqlCharAbbrev {
constexpr zvSqlFT C = zvSqlFT::zvtChar, BM = zvSqlFT::zvtBlobMemo, SS = zvSqlFT::zvtShortString,
                  NS = zvSqlFT::zvtNullString, WS = zvSqlFT::zvtWideString, BWM = zvSqlFT::zvtBlobWideMemo;
// The row is the left type and the column the right one, in the order of zvSqlCharIndex. The table
// is not symmetric: ShortString with Char gives ShortString, Char with ShortString gives
// NullString.
constexpr zvSqlFT zvSqlCharTable[7][7] = {
    /* C   */ {NS, WS, BM, NS, NS, WS, BWM},
    /* WC  */ {WS, WS, BWM, WS, WS, WS, BWM},
    /* BM  */ {BM, WS, BM, BM, BM, BWM, BWM},
    /* SS  */ {SS, WS, BM, SS, NS, WS, BWM},
    /* NS  */ {NS, WS, BM, NS, NS, WS, BWM},
    /* WS  */ {WS, WS, BWM, WS, WS, WS, BWM},
    /* BWM */ {BWM, BWM, BWM, BWM, BWM, BWM, BWM}};
} // namespace zvSqlCharAbbrev

// Text is converted to ANSI so that it can be compared byte by byte with a byte array; aIsBytes
// must match the value's kind.
TzvAnsiString zvSqlBlobBytes(bool aIsBytes, const TzvVariant& aValue) {
  if (aIsBytes) {
    const TzvBytes& bytes = aValue.AsBytes();
    return TzvAnsiString(bytes.begin(), bytes.end());
  }
  return zvVarToAnsiString(aValue);
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// Type classes and propagation.

bool IsCharType(zvSqlFT aType) noexcept {
  return zvSqlIn(zvSqlCharTypes, aType);
}
bool IsCharOrBLOBType(zvSqlFT aType) noexcept {
  return zvSqlIn(zvSqlCharOrBlobTypes, aType);
}
bool IsDateTimeType(zvSqlFT aType) noexcept {
  return zvSqlIn(zvSqlDateTimeTypes, aType);
}
bool IsIntType(zvSqlFT aType) noexcept {
  return zvSqlIn(zvSqlIntTypes, aType);
}
bool IsInt(zvSqlFT aType) noexcept {
  return IsIntType(aType);
}
bool IsNumericType(zvSqlFT aType) noexcept {
  return zvSqlIn(zvSqlNumericTypes, aType);
}
bool IsSumType1(zvSqlFT aType) noexcept {
  return zvSqlIn(zvSqlSumTypes1, aType);
}
bool IsSumType2(zvSqlFT aType) noexcept {
  return zvSqlIn(zvSqlSumTypes2, aType);
}

// The integer test comes first because two integers give Int64 even when their types are the same,
// as Int32 with Int32. An integer beside a non-integer takes the other's type, and two different
// non-integers, such as BCD and FmtBCD, give Extended.
zvSqlFT PropagateNumericType(zvSqlFT aA, zvSqlFT aB) noexcept {
  const bool aInt = IsInt(aA), bInt = IsInt(aB);
  if (aInt && bInt) return zvSqlFT::zvtInt64;
  if (aA == aB) return aA;
  if (aInt) return aB;
  if (bInt) return aA;
  return zvSqlFT::zvtExtended;
}

zvSqlFT PropagateCharType(zvSqlFT aA, zvSqlFT aB) noexcept {
  const int row = zvSqlCharIndex(aA);
  if (row < 0) return aA;
  const int column = zvSqlCharIndex(aB);
  // A right type outside the table widens WideChar to WideString and otherwise keeps the left
  // type. PropagateType does not reach this case, as it tests both sides first.
  if (column < 0) return (aA == zvSqlFT::zvtWideChar || aA == zvSqlFT::zvtWideString) ? zvSqlFT::zvtWideString : aA;
  return zvSqlCharAbbrev::zvSqlCharTable[row][column];
}

// Operands of different classes keep the left type, so the order matters: Int32 with ShortString
// is Int32, the reverse is ShortString.
zvSqlFT PropagateType(zvSqlFT aA, zvSqlFT aB) noexcept {
  if (IsNumericType(aA) && IsNumericType(aB)) return PropagateNumericType(aA, aB);
  if (IsCharType(aA) && IsCharType(aB)) return PropagateCharType(aA, aB);
  return aA;
}

// ---------------------------------------------------------------------------------------------------------------
// Collations.

bool LocaleDescsAreCompatible(const TzvLocaleDescriptor* aA, const TzvLocaleDescriptor* aB) {
  // A missing descriptor fits any other, and so does that of a default string literal.
  if (aA == nullptr || aB == nullptr) return true;
  if (aA->IsCompareable(aB)) return true;
  return aA->IsDefaultStringLiteralLocale() || aB->IsDefaultStringLiteralLocale();
}

bool CoerceLocaleDescs(TzvLocaleDescriptor* aA, TzvLocaleDescriptor* aB, TzvLocaleDescriptor*& aResult) {
  // On failure aResult is left untouched. The left descriptor is kept unless it is missing or a
  // default literal's; then the right one is taken, which may itself be null.
  if (!LocaleDescsAreCompatible(aA, aB)) return false;
  aResult = (aA != nullptr && !aA->IsDefaultStringLiteralLocale()) ? aA : aB;
  return true;
}

void GetLocaleAndFlags(const TzvLocaleDescriptor* aA, const TzvLocaleDescriptor* aB, uint32_t& aLCID,
                       uint32_t& aFlags) {
  // Prefers a descriptor that is not a default literal's, left before right, then whichever is
  // present. Compatibility is not tested here; that is left to the callers.
  const TzvLocaleDescriptor* d;
  if (aA != nullptr && !aA->IsDefaultStringLiteralLocale())
    d = aA;
  else if (aB != nullptr && !aB->IsDefaultStringLiteralLocale())
    d = aB;
  else
    d = aA != nullptr ? aA : aB;
  if (d == nullptr) {
    aLCID = 0;
    aFlags = 0;
    return;
  }
  aLCID = d->Locale();
  aFlags = d->Flags();
}

// ---------------------------------------------------------------------------------------------------------------
// Comparison.

bool SimpleCompare(TzvSqlRelOp aOp, const TzvVariant& aLeft, const TzvVariant& aRight,
                   const TzvLocaleDescriptor* aLeftLocale, const TzvLocaleDescriptor* aRightLocale, bool aPadLeft,
                   bool aPadRight, bool aSkipLocaleCheck) {
  const TzvVarType lk = aLeft.VarType(), rk = aRight.VarType();
  // Null makes each operator false, <> included.
  if (lk == zvVarNull || rk == zvVarNull) return false;
  if (aOp == TzvSqlRelOp::roNone) throw EAssertionFailed(u"SimpleCompare without an operator");
  const bool lBytes = zvVarIsByteArrayKind(lk), rBytes = zvVarIsByteArrayKind(rk);
  // Byte arrays leave before the locale test because their comparison uses no collation.
  if (lBytes || rBytes) return BlobCompare(lBytes, rBytes, aOp, aLeft, aRight);
  if (!aSkipLocaleCheck && !LocaleDescsAreCompatible(aLeftLocale, aRightLocale))
    throw EzvInternalSQLException(TzvString(u"Incompatible locales"));
  // The locale test has been made or waived by now, so the padded path is told to skip it.
  if ((lk == zvVarOleStr && aPadLeft) || (rk == zvVarOleStr && aPadRight))
    return SimpleComparePad(aOp, aLeft, aRight, aLeftLocale, aRightLocale, aPadLeft, aPadRight, true);
  // Only an ordering of texts reads the collation.
  uint32_t lcid = 0, flags = 0;
  if (aLeft.IsText() || aRight.IsText()) GetLocaleAndFlags(aLeftLocale, aRightLocale, lcid, flags);
  return DoSimpleCompare(aOp, (static_cast<uint32_t>(lk) << 16) | rk, aLeft, aRight, lcid, flags);
}

// Accepts integer kinds and Double; for other kinds it returns false and leaves aNumber untouched.
// Only the member that IsInt selects is set, so read IsInt first.
bool zvSqlPlainNumber(const TzvVariant& aValue, TzvSqlPlainNumber& aNumber) noexcept {
  if (aValue.IsInteger()) {
    aNumber.IsInt = true;
    aNumber.Int = aValue.AsInt64();
    return true;
  }
  if (aValue.VarType() != zvVarDouble) return false;
  aNumber.IsInt = false;
  aNumber.Real = aValue.AsDouble();
  return true;
}

// The operands come by value because trimmed copies may replace them. Trailing spaces are removed
// instead of padding the shorter side, so 'ab  ' and 'ab' are compared as the same text; a side
// whose flag is off keeps its spaces.
bool SimpleComparePad(TzvSqlRelOp aOp, TzvVariant aLeft, TzvVariant aRight, const TzvLocaleDescriptor* aLeftLocale,
                      const TzvLocaleDescriptor* aRightLocale, bool aPadLeft, bool aPadRight, bool aSkipLocaleCheck) {
  if (aLeft.IsNull() || aRight.IsNull()) return false;
  if (aOp == TzvSqlRelOp::roNone) throw EAssertionFailed(u"SimpleCompare without an operator");
  if (!aSkipLocaleCheck && !LocaleDescsAreCompatible(aLeftLocale, aRightLocale))
    throw EzvInternalSQLException(TzvString(u"Incompatible locales"));
  if (aPadLeft && aLeft.VarType() == zvVarOleStr) aLeft = TzvVariant(zvTrimRightSpacesOnly(aLeft.AsOleStr()));
  if (aPadRight && aRight.VarType() == zvVarOleStr) aRight = TzvVariant(zvTrimRightSpacesOnly(aRight.AsOleStr()));
  uint32_t lcid, flags;
  GetLocaleAndFlags(aLeftLocale, aRightLocale, lcid, flags);
  return DoSimpleCompare(aOp, (static_cast<uint32_t>(aLeft.VarType()) << 16) | aRight.VarType(), aLeft, aRight, lcid,
                         flags);
}

// Equality and inequality compare floating, date and currency pairs of one kind within a
// tolerance, while the four ordering operators take the result of zvVarCmp as it is. Changing one
// group does not change the other.
bool DoSimpleCompare(TzvSqlRelOp aOp, uint32_t aTypePair, const TzvVariant& aLeft, const TzvVariant& aRight,
                     uint32_t aLCID, uint32_t aFlags) {
  const uint32_t lk = (aTypePair >> 16) & zvVarTypeMask, rk = aTypePair & zvVarTypeMask;
  const bool tolerant =
      aOp != TzvSqlRelOp::roLE && aOp != TzvSqlRelOp::roL && aOp != TzvSqlRelOp::roG && aOp != TzvSqlRelOp::roGE;
  if (tolerant) {
    const bool ne = aOp != TzvSqlRelOp::roEQ;
    // A Boolean meets an Int64: TRUE equals 1 only, FALSE 0 only.
    if (lk == zvVarBoolean && rk == zvVarInt64) return (aRight.AsInt64() == (aLeft.AsBoolean() ? 1 : 0)) != ne;
    if (lk == zvVarInt64 && rk == zvVarBoolean) return (aLeft.AsInt64() == (aRight.AsBoolean() ? 1 : 0)) != ne;
    if (lk == rk) {
      switch (lk) {
      case zvVarDouble:
      case zvVarSingle:
        return (std::fabs(aLeft.AsDouble() - aRight.AsDouble()) < zvSqlApproxTolerance) != ne;
      case zvVarDate:
        return (std::fabs(aLeft.AsDouble() - aRight.AsDouble()) < zvSqlDateTolerance) != ne;
      // Raw amounts count ten-thousandths, so raw 12345 and 12344 differ by 0.0001. Subtracting as
      // long double avoids the overflow that two far-apart 64-bit values could cause.
      case zvVarCurrency: {
        const long double diff =
            static_cast<long double>(aLeft.AsCurrencyRaw()) - static_cast<long double>(aRight.AsCurrencyRaw());
        return (std::fabs(diff / 10000.0L) < zvSqlApproxTolerance) != ne;
      }
      default:
        break;
      }
    }
    const int32_t c = zvVarCmp(aLeft, aRight, aLCID, aFlags);
    // Less and greater are named for <> so that any other code from zvVarCmp makes both = and <>
    // false.
    return ne ? (c == zvVarCmpLess || c == zvVarCmpGreater) : c == zvVarCmpEqual;
  }
  const int32_t c = zvVarCmp(aLeft, aRight, aLCID, aFlags);
  switch (aOp) {
  case TzvSqlRelOp::roLE:
    return c == zvVarCmpLess || c == zvVarCmpEqual;
  case TzvSqlRelOp::roL:
    return c == zvVarCmpLess;
  case TzvSqlRelOp::roG:
    return c == zvVarCmpGreater;
  default:
    return c == zvVarCmpEqual || c == zvVarCmpGreater;
  }
}

// Bytes compare as unsigned values, and a prefix is less than the longer text: for 'ab' and 'abc'
// memcmp finds 2 equal bytes and the sizes decide -1.
bool BlobCompare(bool aLeftIsBytes, bool aRightIsBytes, TzvSqlRelOp aOp, const TzvVariant& aLeft,
                 const TzvVariant& aRight) {
  const TzvAnsiString l = zvSqlBlobBytes(aLeftIsBytes, aLeft), r = zvSqlBlobBytes(aRightIsBytes, aRight);
  const size_t n = l.size() < r.size() ? l.size() : r.size();
  int c = n == 0 ? 0 : std::memcmp(l.data(), r.data(), n);
  if (c == 0) c = l.size() < r.size() ? -1 : (l.size() > r.size() ? 1 : 0);
  return zvSqlDecide(aOp, c < 0 ? -1 : (c > 0 ? 1 : 0));
}

TzvString zvTrimRightSpacesOnly(std::u16string_view aText) {
  // Only U+0020 is removed, so tabs stay; a text of spaces alone becomes empty.
  size_t n = aText.size();
  while (n > 0 && aText[n - 1] == u' ')
    --n;
  return TzvString(aText.substr(0, n));
}

// ---------------------------------------------------------------------------------------------------------------
// Date-times.

namespace {

int32_t zvSqlAdd(int32_t a, int32_t b) {
  int32_t r;
  if (__builtin_add_overflow(a, b, &r)) throw EIntOverflow(u"Integer overflow");
  return r;
}

// One carry of aBase between a unit and the next larger one.
void zvSqlCarry(int32_t& aUnit, int32_t& aNext, int32_t aBase) {
  // Carries at most once, so aUnit must lie from -aBase to 2 * aBase - 1 to end in range: with
  // base 60, -1 becomes 59 and takes 1 from aNext.
  if (aUnit < 0) {
    aUnit += aBase;
    aNext = zvSqlAdd(aNext, -1);
  } else if (aUnit >= aBase) {
    aUnit -= aBase;
    aNext = zvSqlAdd(aNext, 1);
  }
}

} // namespace

// Splits the value into a whole day and a time of day, then adds from the smallest unit up so that
// a carry reaches the next one: 23:30 plus 45 minutes gives minute 75, which becomes 00:15 on the
// next day.
double OffsetTime(double aDateTime, int32_t aHours, int32_t aMinutes, int32_t aSeconds, int32_t aMSecs) {
  const double whole = std::trunc(aDateTime);
  // The negated range also refuses NaN, for which both comparisons are false; the cast of the day
  // below needs this.
  if (!(whole >= INT32_MIN && whole <= INT32_MAX)) throw EIntOverflow(u"Integer overflow");
  int32_t h, m, s, ms;
  {
    int hh, mm, ss, mss;
    zvDecodeTime(aDateTime, hh, mm, ss, mss);
    h = hh;
    m = mm;
    s = ss;
    ms = mss;
  }
  ms = zvSqlAdd(ms, aMSecs % 1000);
  zvSqlCarry(ms, s, 1000);
  s = zvSqlAdd(s, aSeconds % 60);
  m = zvSqlAdd(m, aSeconds / 60);
  zvSqlCarry(s, m, 60);
  m = zvSqlAdd(m, aMinutes % 60);
  h = zvSqlAdd(h, aMinutes / 60);
  zvSqlCarry(m, h, 60);
  h = zvSqlAdd(h, aHours % 24);
  // Quotient and remainder truncate toward zero: -25 hours is -1 day and -1 hour, so from midnight
  // h goes from -1 to 23 and days to -2.
  int32_t days = aHours / 24;
  zvSqlCarry(h, days, 24);
  const int32_t day = zvSqlAdd(static_cast<int32_t>(whole), days);
  const double time = zvEncodeTime(h, m, s, ms);
  // Below zero the fraction still counts the time forward within its day, so day -1 at 06:00 is
  // -1.25.
  return day < 0 ? day - time : day + time;
}

// ---------------------------------------------------------------------------------------------------------------
// Sorts.

namespace {

template <class A, class Less, class Greater>
void zvSqlQuickSort(A& aA, int32_t aL, int32_t aR, const Less& aLess, const Greater& aGreater) {
  while (aL < aR) {
    int32_t i = aL, j = aR, p = aL + (aR - aL) / 2;
    do {
      // The strict tests stop on elements equal to the pivot, which keeps the scans inside the
      // range without a bounds check.
      while (aLess(aA[static_cast<size_t>(i)], aA[static_cast<size_t>(p)]))
        ++i;
      while (aGreater(aA[static_cast<size_t>(j)], aA[static_cast<size_t>(p)]))
        --j;
      if (i <= j) {
        std::swap(aA[static_cast<size_t>(i)], aA[static_cast<size_t>(j)]);
        // p is the pivot's index, so it has to follow when a swap moves the pivot. In {3, 1, 2}
        // the pivot 1 is swapped from index 1 to 0, and p becomes 0.
        if (p == i)
          p = j;
        else if (p == j)
          p = i;
        ++i;
        --j;
      }
    } while (i <= j);
    // The smaller part by recursion, the larger one by the loop: the stack stays O(log n).
    if (j - aL < aR - i) {
      if (aL < j) zvSqlQuickSort(aA, aL, j, aLess, aGreater);
      aL = i;
    } else {
      if (i < aR) zvSqlQuickSort(aA, i, aR, aLess, aGreater);
      aR = j;
    }
  }
}

// A range of one element or none passes whatever its bounds, as there is nothing to sort; an empty
// array may come with 0 and -1.
void zvSqlCheckRange(size_t aSize, int32_t aL, int32_t aR) {
  if (aL < aR && (aL < 0 || static_cast<size_t>(aR) >= aSize)) throw ERangeError(u"Range check error");
}

} // namespace

void QuickSortDouble(TzvDynDoubleArray& aA, int32_t aL, int32_t aR) {
  zvSqlCheckRange(aA.size(), aL, aR);
  zvSqlQuickSort(
      aA, aL, aR, [](double a, double b) { return a < b; }, [](double a, double b) { return a > b; });
}

// Locale and flags are 0, so no column's collation orders the texts. Both bounds are included, and
// values that compare as equal may change their relative order.
void QuickSortVariant(TzvDynVariantArray& aA, int32_t aL, int32_t aR) {
  zvSqlCheckRange(aA.size(), aL, aR);
  zvSqlQuickSort(
      aA, aL, aR, [](const TzvVariant& a, const TzvVariant& b) { return zvVarCmp(a, b, 0, 0) == zvVarCmpLess; },
      [](const TzvVariant& a, const TzvVariant& b) { return zvVarCmp(a, b, 0, 0) == zvVarCmpGreater; });
}

// Without a descriptor the system default locale applies. If the ICU call fails, the text comes
// back unchanged and no error is raised.
TzvString WideUpper(std::u16string_view aText, const TzvLocaleDescriptor* aLocale) {
  const uint32_t lcid = aLocale != nullptr ? aLocale->Locale() : zvplIcuSystemDefaultLocale();
  TzvString result;
  if (zvplIcuToUpper(lcid, aText, result) != TzvplIcuStatus::Ok) return TzvString(aText);
  return result;
}
