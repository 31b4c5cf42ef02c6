/*
 * Orders two variants and answers with a code for less, equal, greater or Null. Pairs of integers
 * and several pairs of one kind take short paths; the rest go to zvSqlGenericCompare, which tests
 * Null, byte arrays, text and numbers in that order, each test relying on the ones before it. Text
 * is compared by an ICU collator chosen by LCID and flags, or unit by unit when the LCID is 0.
 */
#include "zvsqlVarCmp.h"

#include <cmath>
#include <cstring>

#include "zvllStreams.h"
#include "zvplIcu.h"
#include "zvsdFmtBcd.h"
#include "zvsdVariantCoercion.h"
#include "zvsqlExceptions.h"

namespace {

template <class T> int32_t zvSqlOrder(T a, T b) noexcept {
  return a < b ? zvVarCmpLess : (b < a ? zvVarCmpGreater : zvVarCmpEqual);
}

// Floating values: a NaN on either side answers greater.
template <class T> int32_t zvSqlOrderFloat(T a, T b) noexcept {
  if (std::isnan(a) || std::isnan(b)) return zvVarCmpGreater;
  return zvSqlOrder(a, b);
}

// Unit by unit (char16_t compares unsigned), then the shorter first.
int32_t zvSqlOrdinal(std::u16string_view a, std::u16string_view b) noexcept {
  const int c = a.compare(b);
  return c < 0 ? zvVarCmpLess : (c > 0 ? zvVarCmpGreater : zvVarCmpEqual);
}

// The collator of (LCID, flags); the thread keeps the last one it used, so a run of comparisons under one locale
// looks it up once.
const TzvplIcuCollator* zvSqlCollator(uint32_t aLCID, uint32_t aFlags) {
  struct TzvLastCollator {
    uint32_t LCID = 0, Flags = 0;
    const TzvplIcuCollator* Collator = nullptr;
  };
  thread_local TzvLastCollator last;
  // The null test keeps the zeroed initial entry from counting as a match. A failed lookup is not
  // stored, so the last good entry stays. The pointer is kept between calls, so the collator has
  // to outlive the thread's use of it.
  if (last.Collator == nullptr || last.LCID != aLCID || last.Flags != aFlags) {
    const TzvplIcuCollator* collator = zvplIcuCollator(aLCID, aFlags);
    if (collator == nullptr) return nullptr;
    last = {aLCID, aFlags, collator};
  }
  return last.Collator;
}

int32_t zvSqlCompareText(std::u16string_view a, std::u16string_view b, uint32_t aLCID, uint32_t aFlags) {
  if (aLCID == 0) return zvSqlOrdinal(a, b);
  const TzvplIcuCollator* collator = zvSqlCollator(aLCID, aFlags & zvplCompareFlagsMask);
  if (collator == nullptr) throw EzvInternalSQLException(TzvString(u"Incompatible locales"));
  // The + 1 maps -1, 0 and 1 to 0, 1 and 2, so the codes for less, equal and greater have to keep
  // these values; the packed comparison in zvSqlGenericCompare relies on the same.
  return zvplIcuCompare(collator, a, b) + 1;
}

TzvString zvSqlText(const TzvVariant& aValue) {
  switch (aValue.VarType()) {
  case zvVarOleStr:
    return aValue.AsOleStr();
  case zvVarString:
    return zvWin1252ToString(aValue.AsAnsiString());
  case zvVarEmpty:
    return {};
  default:
    return zvVarToOleStr(aValue);
  }
}

const TzvFormatSettings& zvSqlFixedSettings() {
  static const TzvFormatSettings settings = [] {
    TzvFormatSettings s;
    s.DecimalSeparator = u'.';
    s.ThousandSeparator = u',';
    s.DateSeparator = u'-';
    return s;
  }();
  return settings;
}

bool zvSqlIsExactKind(const TzvVariant& aValue) noexcept {
  const TzvVarType kind = aValue.VarType();
  return aValue.IsInteger() || kind == zvVarCurrency || kind == zvVarFmtBcd || kind == zvVarEmpty ||
         kind == zvVarBoolean;
}

// A number of an exact kind as a packed decimal.
TBcd zvSqlExactBcd(const TzvVariant& aValue) {
  TBcd bcd;
  switch (aValue.VarType()) {
  case zvVarFmtBcd:
    return zvVariantFmtBcdRecord(aValue);
  case zvVarCurrency: {
    const int64_t raw = aValue.AsCurrencyRaw();
    // Negating as unsigned also works for INT64_MIN, whose magnitude does not fit int64_t.
    const uint64_t mag = raw < 0 ? 0 - static_cast<uint64_t>(raw) : static_cast<uint64_t>(raw);
    // Adding 10000 and dropping the leading 1 keeps the zeros of the fraction: raw -5 gives "0"
    // and "10005", so "0.0005". The sign goes in front afterwards because a whole part of 0 cannot
    // carry it.
    std::string text = std::to_string(mag / 10000) + "." + std::to_string(mag % 10000 + 10000).substr(1);
    if (raw < 0) text.insert(text.begin(), '-');
    _StrToBcd2(text, '.', bcd);
    return bcd;
  }
  case zvVarEmpty:
    _StrToBcd2("0", '.', bcd);
    return bcd;
  case zvVarBoolean:
    // True counts as -1 among numbers, so it is less than a Currency 0, although two Booleans
    // order False before True.
    _StrToBcd2(aValue.AsBoolean() ? "-1" : "0", '.', bcd);
    return bcd;
  default:
    _StrToBcd2(std::to_string(aValue.AsInt64()), '.', bcd);
    return bcd;
  }
}

int32_t zvSqlBytesOrder(const TzvBytes& a, const TzvBytes& b) noexcept {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  // An empty array may have a null data pointer, which memcmp must not get even for a length of 0.
  // Equal prefixes put the shorter array first.
  const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  if (c != 0) return c < 0 ? zvVarCmpLess : zvVarCmpGreater;
  return zvSqlOrder(a.size(), b.size());
}

int32_t zvSqlGenericCompare(const TzvVariant& aLeft, const TzvVariant& aRight, uint32_t aLCID, uint32_t aFlags) {
  const TzvVarType lk = aLeft.VarType(), rk = aRight.VarType();
  if (lk == zvVarNull || rk == zvVarNull) return zvVarCmpNull;
  if (zvVarIsByteArrayKind(lk) || zvVarIsByteArrayKind(rk)) {
    if (zvVarIsByteArrayKind(lk) && zvVarIsByteArrayKind(rk)) return zvSqlBytesOrder(aLeft.AsBytes(), aRight.AsBytes());
    zvRaiseVarCastError(zvVarIsByteArrayKind(lk) ? lk : rk, zvVarIsByteArrayKind(lk) ? rk : lk);
  }
  const bool lText = aLeft.IsText(), rText = aRight.IsText();
  // Empty acts as an empty text beside a text. Two Empty values are left to the next test, and
  // text beside a number goes on to the numeric comparison.
  if ((lText || lk == zvVarEmpty) && (rText || rk == zvVarEmpty) && (lText || rText))
    return zvSqlCompareText(zvSqlText(aLeft), zvSqlText(aRight), aLCID, aFlags);
  if (lk == zvVarEmpty && rk == zvVarEmpty) return zvVarCmpEqual;
  // Numbers: exact kinds exactly, anything with a floating side (or text read as a number) as long double.
  if (zvSqlIsExactKind(aLeft) && zvSqlIsExactKind(aRight) &&
      (lk == zvVarCurrency || lk == zvVarFmtBcd || rk == zvVarCurrency || rk == zvVarFmtBcd)) {
    // Decimal comparison avoids binary rounding: a Currency 0.1 equals a packed 0.1 exactly.
    const int c = zvBcdCompare(zvSqlExactBcd(aLeft), zvSqlExactBcd(aRight));
    return c + 1;
  }
  const long double l = zvVarToExtended(aLeft, zvSqlFixedSettings());
  const long double r = zvVarToExtended(aRight, zvSqlFixedSettings());
  return zvSqlOrderFloat(l, r);
}

} // namespace

int32_t zvVarCmp(const TzvVariant& aLeft, const TzvVariant& aRight, uint32_t aLCID, uint32_t aFlags) {
  const TzvVarType lk = aLeft.VarType(), rk = aRight.VarType();
  if (lk == rk) {
    if (aLeft.IsInteger()) return zvSqlOrder(aLeft.AsInt64(), aRight.AsInt64());
    switch (lk) {
    case zvVarSingle:
      return zvSqlOrderFloat(static_cast<float>(aLeft.AsDouble()), static_cast<float>(aRight.AsDouble()));
    case zvVarDouble:
    case zvVarDate:
      return zvSqlOrderFloat(aLeft.AsDouble(), aRight.AsDouble());
    case zvVarBoolean:
      // The stored 16-bit values unsigned: False 0, True 0xFFFF.
      return zvSqlOrder(aLeft.AsBoolean() ? 1 : 0, aRight.AsBoolean() ? 1 : 0);
    case zvVarOleStr:
      return zvSqlCompareText(aLeft.AsOleStr(), aRight.AsOleStr(), aLCID, aFlags);
    // Null, 8-bit text, Currency and packed decimals have no short path; two Nulls get
    // zvVarCmpNull there.
    default:
      return zvSqlGenericCompare(aLeft, aRight, aLCID, aFlags);
    }
  }
  if (aLeft.IsInteger() && aRight.IsInteger()) return zvSqlOrder(aLeft.AsInt64(), aRight.AsInt64());
  return zvSqlGenericCompare(aLeft, aRight, aLCID, aFlags);
}

int32_t zvVarCmp2(const TzvVariant& aLeft, const TzvVariant& aRight, uint32_t aLCID, uint32_t aFlags) {
  // Two Nulls count as equal here; a single Null still gives zvVarCmpNull.
  if (aLeft.IsNull() && aRight.IsNull()) return zvVarCmpEqual;
  return zvVarCmp(aLeft, aRight, aLCID, aFlags);
}
