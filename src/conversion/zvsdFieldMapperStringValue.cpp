// Text into typed values: ShortString, NullString and WideString sources into Booleans, characters, integers,
// floating point, Currency, BCD, dates and times, GUIDs and byte arrays.
//
// Number syntax (every locale): optional leading spaces, an optional sign, then for integers decimal digits or one of
// "$", "x", "X", "0x", "0X" and hexadecimal digits; for decimals digits with an optional "." part and an optional
// exponent. Nothing may follow. Integers are read at 32 bits (Byte, Word16, Int8, Int16, Int32) or 64 bits (the
// others): a decimal beyond the signed range or hexadecimal digits wider than the width are not integers, and
// hexadecimal digits give the width's bit pattern ("$FFFFFFFF" is -1 at 32 bits). Checking refuses (10002) a text
// that is not a number or a value outside the target's range and leaves the target; best fit stores 0 for a text
// that is not a number and clamps a value to the target's range. Decimals are computed in long double; Currency
// rounds ties to even. Dates and times are read by the date-and-time text parser under the source field's locale.
#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>

#include "zvsdFieldMapper.h"
#include "zvsdFieldMapperUtils.h"
#include "zvsdVariantCoercion.h"

using F = TzvFieldType;
using K = TzvStringValueMapper::TzvTextKind;
using M = TzvStringValueMapper;

ZV_DEFINE_CLASSINFO(TzvShortStringMapper, TzvFieldMapperClassInfo,
                    (u"TzvShortStringMapper", &TzvBaseFieldMapper::zvClassInfo, &TzvShortStringMapper::SelectMapper));
ZV_DEFINE_CLASSINFO(TzvNullStringMapper, TzvFieldMapperClassInfo,
                    (u"TzvNullStringMapper", &TzvBaseFieldMapper::zvClassInfo, &TzvNullStringMapper::SelectMapper));
ZV_DEFINE_CLASSINFO(TzvWideStringMapper, TzvFieldMapperClassInfo,
                    (u"TzvWideStringMapper", &TzvBaseFieldMapper::zvClassInfo, &TzvWideStringMapper::SelectMapper));

namespace {

constexpr int64_t kMsPerDay = 86400000;
constexpr int64_t kDayOfDateTimeZero = 693594; // 1899-12-30
constexpr int64_t kCurrencyMax = std::numeric_limits<int64_t>::max();

// ---- number syntax ----

template <class C> size_t SkipSpaces(const C* aText, size_t aCount) {
  size_t i = 0;
  while (i < aCount && aText[i] == C(' ')) ++i;
  return i;
}

template <class C> int HexDigit(C c) {
  if (c >= C('0') && c <= C('9')) return static_cast<int>(c - C('0'));
  if (c >= C('a') && c <= C('f')) return static_cast<int>(c - C('a')) + 10;
  if (c >= C('A') && c <= C('F')) return static_cast<int>(c - C('A')) + 10;
  return -1;
}

// The integer of the text at aWidth (32 or 64) bits, or nothing.
template <class C> std::optional<int64_t> ParseInteger(const C* aText, size_t aCount, int aWidth) {
  size_t i = SkipSpaces(aText, aCount);
  bool negative = false;
  if (i < aCount && (aText[i] == C('+') || aText[i] == C('-'))) negative = aText[i++] == C('-');
  bool hex = false;
  if (i < aCount && (aText[i] == C('$') || aText[i] == C('x') || aText[i] == C('X'))) {
    hex = true;
    ++i;
  } else if (i + 1 < aCount && aText[i] == C('0') && (aText[i + 1] == C('x') || aText[i + 1] == C('X'))) {
    hex = true;
    i += 2;
  }
  if (i == aCount) return std::nullopt;
  uint64_t v = 0;
  if (hex) {
    for (; i < aCount; ++i) {
      const int d = HexDigit(aText[i]);
      if (d < 0 || (v >> (aWidth - 4)) != 0) return std::nullopt;
      v = (v << 4) | static_cast<uint64_t>(d);
    }
    if (aWidth == 32) {
      uint32_t pattern = static_cast<uint32_t>(v);
      if (negative) pattern = 0u - pattern;
      return static_cast<int64_t>(static_cast<int32_t>(pattern));
    }
    return static_cast<int64_t>(negative ? 0 - v : v);
  }
  const uint64_t limit = (uint64_t(1) << (aWidth - 1)) - (negative ? 0 : 1);
  for (; i < aCount; ++i) {
    if (aText[i] < C('0') || aText[i] > C('9')) return std::nullopt;
    const auto d = static_cast<uint64_t>(aText[i] - C('0'));
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return static_cast<int64_t>(negative ? 0 - v : v);
}

// The decimal number of the text, or nothing. The syntax is checked here; the value is read by std::from_chars,
// which is exact and independent of the C locale.
template <class C> std::optional<long double> ParseDecimal(const C* aText, size_t aCount) {
  size_t i = SkipSpaces(aText, aCount);
  char digits[300];
  size_t n = 0;
  if (i < aCount && (aText[i] == C('+') || aText[i] == C('-'))) {
    if (aText[i] == C('-')) digits[n++] = '-';
    ++i;
  }
  if (aCount - i >= sizeof(digits) - 1) return std::nullopt; // no plain number is that long
  const auto isDigit = [&](size_t k) { return k < aCount && aText[k] >= C('0') && aText[k] <= C('9'); };
  // Alongside the copy: the digits as a whole number (while at most 19 significant ones), the fraction's length and
  // the exponent, for the exact short path below.
  size_t mantissaDigits = 0, significant = 0, fraction = 0;
  uint64_t mantissa = 0;
  const auto take = [&](C c) {
    digits[n++] = static_cast<char>(c);
    ++mantissaDigits;
    if (significant > 0 || c != C('0')) {
      ++significant;
      if (significant <= 19) mantissa = mantissa * 10 + static_cast<uint64_t>(c - C('0'));
    }
  };
  for (; isDigit(i); ++i) take(aText[i]);
  if (i < aCount && aText[i] == C('.')) {
    digits[n++] = '.';
    for (++i; isDigit(i); ++i, ++fraction) take(aText[i]);
  }
  if (mantissaDigits == 0) return std::nullopt;
  int64_t exponent = 0;
  if (i < aCount && (aText[i] == C('E') || aText[i] == C('e'))) {
    digits[n++] = 'e';
    ++i;
    bool negativeExponent = false;
    if (i < aCount && (aText[i] == C('+') || aText[i] == C('-'))) {
      negativeExponent = aText[i] == C('-');
      digits[n++] = static_cast<char>(aText[i++]);
    }
    if (!isDigit(i)) return std::nullopt;
    for (; isDigit(i); ++i) {
      digits[n++] = static_cast<char>(aText[i]);
      exponent = std::min<int64_t>(exponent * 10 + (aText[i] - C('0')), 1000000);
    }
    if (negativeExponent) exponent = -exponent;
  }
  if (i != aCount) return std::nullopt;
  // At most 19 significant digits are exact in the 64-bit mantissa of long double, and so is 10^k up to k = 27: one
  // multiplication or division rounds once, which is the correctly rounded value from_chars gives.
  const int64_t scale = exponent - static_cast<int64_t>(fraction);
  if (significant <= 19 && scale >= -27 && scale <= 27) {
    long double power = 1;
    for (int64_t k = scale < 0 ? -scale : scale; k > 0; --k) power *= 10;
    const long double value = scale < 0 ? static_cast<long double>(mantissa) / power
                                        : static_cast<long double>(mantissa) * power;
    return digits[0] == '-' ? -value : value;
  }
  long double value = 0;
  const auto r = std::from_chars(digits, digits + n, value);
  if (r.ec == std::errc::result_out_of_range) {
    // Beyond the extended range: an infinity of the sign, or (too small) zero; from_chars says only "out of range".
    const char* e = std::find(digits, digits + n, 'e');
    const bool tiny = e != digits + n && e[1] == '-';
    const long double magnitude = tiny ? 0.0L : HUGE_VALL;
    return digits[0] == '-' ? -magnitude : magnitude;
  }
  if (r.ec != std::errc() || r.ptr != digits + n) return std::nullopt;
  return value;
}

template <class C> bool EqualsAscii(const C* aText, size_t aCount, std::string_view aWord) {
  if (aCount != aWord.size()) return false;
  for (size_t i = 0; i < aCount; ++i) {
    C c = aText[i];
    if (c >= C('a') && c <= C('z')) c = static_cast<C>(c - C('a') + C('A'));
    if (c != static_cast<C>(aWord[i])) return false;
  }
  return true;
}
template <class C> bool IsOneOf(const C* aText, size_t aCount, std::initializer_list<std::string_view> aWords) {
  for (std::string_view w : aWords)
    if (EqualsAscii(aText, aCount, w)) return true;
  return false;
}

// Day number (0001-01-01 is day 1) and milliseconds of a date-and-time value; false before day 1.
bool TimeStampOf(TDateTime aValue, int64_t& aDay, int64_t& aMs) {
  if (!std::isfinite(aValue)) return false;
  const double whole = std::trunc(aValue);
  aMs = std::min<int64_t>(std::llround(std::fabs(aValue - whole) * static_cast<double>(kMsPerDay)), kMsPerDay - 1);
  aDay = static_cast<int64_t>(whole) + kDayOfDateTimeZero;
  return aDay >= 1 && aDay <= std::numeric_limits<int32_t>::max();
}

template <F T> constexpr bool kIsInteger = T == F::zvtByte || T == F::zvtWord16 || T == F::zvtWord32 ||
                                          T == F::zvtAutoInc || T == F::zvtRecRev || T == F::zvtInt8 ||
                                          T == F::zvtInt16 || T == F::zvtInt32 || T == F::zvtInt64;
template <F T> constexpr bool kIsFloat = T == F::zvtSingle || T == F::zvtDouble || T == F::zvtExtended;
template <F T> constexpr int kWidth = T == F::zvtByte || T == F::zvtWord16 || T == F::zvtInt8 ||
                                              T == F::zvtInt16 || T == F::zvtInt32
                                          ? 32
                                          : 64;
template <F T> constexpr long double kFloatMax = T == F::zvtSingle ? FLT_MAX : T == F::zvtDouble ? DBL_MAX : LDBL_MAX;

// ---- how the text reaches the parser ----

enum class TzvTextForm : uint8_t {
  tfStored,        // the stored bytes as they are
  tfAnsiDecoded,   // 8-bit bytes decoded from the system ANSI code page
  tfSourceDecoded, // 8-bit bytes decoded from the source code page
  tfAnsiReencoded, // decoded from the source code page, encoded to the system ANSI code page
  tfAnsiEncoded,   // wide units encoded to the system ANSI code page
  tfTargetEncoded, // wide units encoded to the target code page
  tfUnits,         // wide units as they are
};

constexpr TzvTextForm FormOf(K aSource, bool aCodePage, F aTarget) {
  using X = TzvTextForm;
  if (aSource == K::tkWide) {
    if (aTarget == F::zvtBoolean || aTarget == F::zvtByte || aTarget == F::zvtBCD) return X::tfAnsiEncoded;
    if (aTarget == F::zvtChar) return X::tfTargetEncoded;
    if (aTarget == F::zvtByteArray) return X::tfStored;
    return X::tfUnits;
  }
  if (aTarget == F::zvtWideChar || aTarget == F::zvtByteArray) {
    return aTarget == F::zvtWideChar ? X::tfSourceDecoded : X::tfStored;
  }
  if (aCodePage) return aTarget == F::zvtChar || aTarget == F::zvtBCD ? X::tfAnsiReencoded : X::tfSourceDecoded;
  if (aTarget == F::zvtBoolean || aTarget == F::zvtChar || aTarget == F::zvtByte || aTarget == F::zvtBCD)
    return X::tfStored;
  if (aSource == K::tkNull && (aTarget == F::zvtCurrency || aTarget == F::zvtDate || aTarget == F::zvtTime ||
                               aTarget == F::zvtDateTime))
    return X::tfSourceDecoded;
  return X::tfAnsiDecoded;
}

constexpr std::u16string_view TargetWord(F aTarget) {
  switch (aTarget) {
  case F::zvtBoolean: return u"Boolean";
  case F::zvtChar: return u"AnsiChar";
  case F::zvtWideChar: return u"WideChar";
  case F::zvtByte: return u"Byte";
  case F::zvtWord16: return u"Word16";
  case F::zvtInt8: return u"Int8";
  case F::zvtInt16: return u"Int16";
  case F::zvtInt32: return u"Int32";
  case F::zvtInt64: return u"Int64";
  case F::zvtSingle: return u"Single";
  case F::zvtDouble: return u"Double";
  case F::zvtExtended: return u"Extended";
  case F::zvtCurrency: return u"Currency";
  case F::zvtDate: return u"Date";
  case F::zvtTime: return u"Time";
  case F::zvtDateTime: return u"DateTime";
  case F::zvtGuid: return u"Guid";
  case F::zvtBCD: return u"Bcd";
  case F::zvtByteArray: return u"ByteArray";
  default: return u"Word32"; // Word32, AutoInc, RecRev
  }
}

// The encoded text of the routines that hand bytes to the parser: at most 256 bytes.
uint8_t* WorkBytes() {
  thread_local uint8_t buffer[256];
  return buffer;
}

} // namespace

TzvStringValueMapper::TzvStringValueMapper(TzvFieldDescriptor* aSourceField, TzvFieldDescriptor* aTargetField)
    : svFormatSettings(zvFieldFormatSettings(aSourceField)), svSourceLength(aSourceField->Length()),
      svTargetLength(aTargetField->Length()), svSourceCodepage(zvFieldCodePage(aSourceField)),
      svTargetCodepage(zvFieldCodePage(aTargetField)), svTargetUnits(aTargetField->Units()),
      svTargetDecPl(aTargetField->DecPl()) {
  const size_t length = svSourceLength > 0 ? static_cast<size_t>(svSourceLength) : 0;
  switch (aSourceField->FieldType()) {
  case F::zvtShortString:
    svSourceBound = length == 0 ? 0 : std::min<size_t>(length - 1, 255);
    break;
  case F::zvtWideString:
    svSourceBound = std::min(zvWideCapacity(svSourceLength), zvcWorkUnits);
    break;
  default:
    svSourceBound = length == 0 ? 0 : length - 1;
    break;
  }
  svSourceCodepage = aSourceField->FieldType() == F::zvtWideString ? 0 : svSourceCodepage;
}

template <K S, bool CodePage, F T, bool BestFit> void TzvStringValueMapper::Raise(bool aEncoding) const {
  TzvString action = ClassName();
  action += u".To";
  action += TargetWord(T);
  action += CodePage ? (BestFit ? u"Convert" : u"ConvertCheck") : (BestFit ? u"" : u"Check");
  action += aEncoding ? u"/WidecharToMultiByte" : u"/MultiByteToWideChar";
  if (errno == 0) errno = EILSEQ;
  zvRaiseLastOSError(action, 0);
}

template <K S, bool CodePage, F T, bool BestFit>
uint32_t TzvStringValueMapper::To(const void* aSource, void* aTarget) const {
  constexpr TzvTextForm form = FormOf(S, CodePage, T);
  const auto* s = static_cast<const uint8_t*>(aSource);
  // The stored text: bytes of an 8-bit source, units of a wide one (copied: record buffers have no alignment).
  const uint8_t* bytes = s;
  size_t count = 0;
  char16_t* units = nullptr;
  if constexpr (S == K::tkWide) {
    while (count < svSourceBound && (s[2 * count] | s[2 * count + 1]) != 0) ++count;
    if constexpr (form == TzvTextForm::tfStored) return Store<S, T, BestFit>(s, 2 * count, aTarget);
    units = zvThreadWorkUnits();
    std::memcpy(units, s, 2 * count);
    if constexpr (form == TzvTextForm::tfUnits) return Store<S, T, BestFit>(units, count, aTarget);
  } else if constexpr (S == K::tkShort) {
    bytes = s + 1;
    count = std::min<size_t>(s[0], svSourceBound);
  } else {
    count = strnlen(reinterpret_cast<const char*>(s), svSourceBound);
  }
  if constexpr (form == TzvTextForm::tfStored) {
    return Store<S, T, BestFit>(bytes, count, aTarget);
  } else if constexpr (form == TzvTextForm::tfAnsiEncoded || form == TzvTextForm::tfTargetEncoded) {
    // 255 bytes and a terminator.
    size_t written = 0;
    const uint16_t codePage = form == TzvTextForm::tfAnsiEncoded ? uint16_t(0) : svTargetCodepage;
    if (zvEncodeInto(codePage, units, count, WorkBytes(), 255, written, &svReplaced) != TzvplIcuStatus::Ok) {
      errno = errno == 0 ? ENOBUFS : errno;
      Raise<S, CodePage, T, BestFit>(true);
    }
    return Store<S, T, BestFit>(WorkBytes(), written, aTarget);
  } else {
    // 255 units with the terminator a null-terminated source's conversion counts.
    units = zvThreadWorkUnits();
    size_t decoded = 0;
    const uint16_t codePage = form == TzvTextForm::tfAnsiDecoded ? uint16_t(0) : svSourceCodepage;
    if (zvDecodeInto(codePage, bytes, count, units, S == K::tkNull ? 254 : 255, decoded, &svReplaced) != TzvplIcuStatus::Ok) {
      errno = errno == 0 ? ENOBUFS : errno;
      Raise<S, CodePage, T, BestFit>(false);
    }
    if constexpr (form != TzvTextForm::tfAnsiReencoded) {
      return Store<S, T, BestFit>(units, decoded, aTarget);
    } else {
      size_t written = 0;
      if (zvEncodeInto(0, units, decoded, WorkBytes(), 256, written, &svReplaced) != TzvplIcuStatus::Ok) {
        errno = errno == 0 ? ENOBUFS : errno;
        Raise<S, CodePage, T, BestFit>(true);
      }
      return Store<S, T, BestFit>(WorkBytes(), written, aTarget);
    }
  }
}

template <K S, F T, bool BestFit, class C>
uint32_t TzvStringValueMapper::Store(const C* aText, size_t aCount, void* aTarget) const {
  constexpr bool kWideText = std::is_same_v<C, char16_t>;
  if constexpr (T == F::zvtBoolean) {
    if (IsOneOf(aText, aCount, {"1", "Y", "YES", "T", "TRUE"})) {
      zvStore<uint8_t>(aTarget, 0xFF);
    } else {
      if (!BestFit && !IsOneOf(aText, aCount, {"0", "N", "NO", "F", "FALSE"})) return zvmrInvalid;
      zvStore<uint8_t>(aTarget, 0);
    }
  } else if constexpr (T == F::zvtChar) {
    zvStore<uint8_t>(aTarget, aCount == 0 ? 0 : static_cast<uint8_t>(aText[0]));
  } else if constexpr (T == F::zvtWideChar) {
    if (!BestFit && S == K::tkWide && aCount > 1) return zvmrInvalid;
    zvStore<uint16_t>(aTarget, aCount == 0 ? 0 : static_cast<uint16_t>(aText[0]));
  } else if constexpr (kIsInteger<T>) {
    const std::optional<int64_t> v = ParseInteger(aText, aCount, kWidth<T>);
    constexpr int64_t lo = zvIntegerMin(T), hi = zvIntegerMax(T);
    if (!BestFit && (!v || *v < lo || *v > hi)) return zvmrInvalid;
    zvStoreWholeNumber<T>(aTarget, v ? std::clamp(*v, lo, hi) : 0);
  } else if constexpr (kIsFloat<T>) {
    const std::optional<long double> v = ParseDecimal(aText, aCount);
    const bool beyond = v && std::fabs(*v) > kFloatMax<T>;
    if (!BestFit && (!v || beyond)) return zvmrInvalid;
    const long double x = !v ? 0.0L : beyond ? std::copysign(kFloatMax<T>, *v) : *v;
    if constexpr (T == F::zvtSingle)
      zvStore<float>(aTarget, static_cast<float>(x));
    else if constexpr (T == F::zvtDouble)
      zvStore<double>(aTarget, static_cast<double>(x));
    else
      zvWriteExtendedLE(aTarget, x);
  } else if constexpr (T == F::zvtCurrency) {
    const std::optional<long double> v = ParseDecimal(aText, aCount);
    constexpr long double bound = static_cast<long double>(kCurrencyMax);
    const long double scaled = v ? std::nearbyint(*v * 10000.0L) : 0.0L;
    const bool beyond = scaled > bound || scaled < -bound;
    if (!BestFit && (!v || beyond)) return zvmrInvalid;
    zvStore<int64_t>(aTarget, !beyond ? static_cast<int64_t>(scaled) : scaled < 0 ? -kCurrencyMax : kCurrencyMax);
  } else if constexpr (T == F::zvtBCD) {
    if constexpr (!kWideText) {
      TBcd parsed, fitted;
      Currency value = 0;
      const bool ok = _TryStrToBcd(std::string_view(reinterpret_cast<const char*>(aText), aCount), parsed);
      const bool lossless = ok && zvNormalizeBcd(parsed, fitted, svTargetUnits, svTargetDecPl) == 0;
      const bool stored = ok && _BCDToCurr(fitted, value);
      if (!BestFit && !(lossless && stored)) return zvmrInvalid;
      zvStore<int64_t>(aTarget, stored ? value : 0);
    }
  } else if constexpr (T == F::zvtDate || T == F::zvtTime || T == F::zvtDateTime) {
    if constexpr (kWideText) {
      TDateTime value = 0;
      int64_t day = 0, ms = 0;
      const bool ok = zvTryTextToDateTime(std::u16string_view(aText, aCount), svFormatSettings, value) &&
                      TimeStampOf(value, day, ms);
      if (!BestFit && !ok) return zvmrInvalid;
      if (!ok) day = 1, ms = 0; // 0001-01-01 at midnight
      if constexpr (T == F::zvtDate)
        zvStore<int32_t>(aTarget, static_cast<int32_t>(day));
      else if constexpr (T == F::zvtTime)
        zvStore<int32_t>(aTarget, static_cast<int32_t>(ms));
      else
        zvStore<double>(aTarget, static_cast<double>(day * kMsPerDay + ms));
    }
  } else if constexpr (T == F::zvtGuid) {
    if constexpr (kWideText) {
      static_assert(sizeof(TzvGuid) == 16);
      TzvGuid guid{};
      const bool ok = zvTryStringToGuid(std::u16string_view(aText, aCount), guid);
      if (!BestFit && !ok) return zvmrInvalid;
      if (!ok) guid = TzvGuid{};
      std::memcpy(aTarget, &guid, sizeof(guid));
    }
  } else {
    static_assert(T == F::zvtByteArray);
    const size_t room = svTargetLength > 0 ? static_cast<size_t>(svTargetLength) : 0;
    if (!BestFit && aCount > room) return zvmrInvalid;
    std::memcpy(aTarget, aText, std::min(aCount, room));
  }
  return zvmrOk;
}

namespace {

template <K S, bool CodePage, F T>
void BindTarget(const M* aInstance, bool aBestFit, TzvMappingMethod& aMapper) {
  if (aBestFit)
    TzvBaseFieldMapper::BindInstance<M, &M::template To<S, CodePage, T, true>>(aMapper, aInstance);
  else
    TzvBaseFieldMapper::BindInstance<M, &M::template To<S, CodePage, T, false>>(aMapper, aInstance);
}

template <K S, bool CodePage> bool BindPath(const M* aInstance, F aTarget, bool aBestFit, TzvMappingMethod& aMapper) {
  switch (aTarget) {
#define ZV_BIND(T)                                                                                                     \
  case F::T:                                                                                                           \
    BindTarget<S, CodePage, F::T>(aInstance, aBestFit, aMapper);                                                       \
    return true;
    ZV_BIND(zvtBoolean) ZV_BIND(zvtChar) ZV_BIND(zvtWideChar) ZV_BIND(zvtByte) ZV_BIND(zvtWord16) ZV_BIND(zvtWord32)
    ZV_BIND(zvtInt8) ZV_BIND(zvtInt16) ZV_BIND(zvtInt32) ZV_BIND(zvtInt64) ZV_BIND(zvtAutoInc) ZV_BIND(zvtSingle)
    ZV_BIND(zvtDouble) ZV_BIND(zvtExtended) ZV_BIND(zvtCurrency) ZV_BIND(zvtDate) ZV_BIND(zvtTime)
    ZV_BIND(zvtDateTime) ZV_BIND(zvtByteArray) ZV_BIND(zvtRecRev) ZV_BIND(zvtGuid) ZV_BIND(zvtBCD)
#undef ZV_BIND
  default:
    return false;
  }
}

bool IsValueTarget(F aTarget) {
  const int t = static_cast<int>(aTarget);
  return (t >= 0 && t <= 17) || t == 22 || (t >= 26 && t <= 28);
}

} // namespace

void TzvStringValueMapper::Choose(K aSource, F aTarget, bool aBestFit, TzvMappingMethod& aMapper) {
  aMapper.Clear();
  bool codePage = false;
  if (aSource == K::tkWide) {
    if (svTargetCodepage != 0) zvCodePageMaxCharSize(svTargetCodepage, ClassName());
  } else if (svSourceCodepage != 0) {
    const int32_t size = zvCodePageMaxCharSize(svSourceCodepage, ClassName());
    codePage = svTargetCodepage != 0 &&
               (((aTarget == F::zvtChar || aTarget == F::zvtWideChar) && svSourceCodepage != svTargetCodepage) ||
                (size > 1 && svTargetLength < svSourceLength));
  }
  if (aSource == K::tkShort)
    codePage ? BindPath<K::tkShort, true>(this, aTarget, aBestFit, aMapper)
             : BindPath<K::tkShort, false>(this, aTarget, aBestFit, aMapper);
  else if (aSource == K::tkNull)
    codePage ? BindPath<K::tkNull, true>(this, aTarget, aBestFit, aMapper)
             : BindPath<K::tkNull, false>(this, aTarget, aBestFit, aMapper);
  else
    BindPath<K::tkWide, false>(this, aTarget, aBestFit, aMapper);
}

#define ZV_STRING_VALUE_CLASS(Name, Kind)                                                                      \
  TzvBaseFieldMapper* Name::SelectMapper(TzvFieldDescriptor* aSourceField, TzvAbstractCursor*,                         \
                                         TzvFieldDescriptor* aTargetField, TzvAbstractCursor*,                         \
                                         TzvFieldMapperDescriptor* aMapperDesc, TzvMappingMethod& aMapper) {           \
    aMapper.Clear();                                                                                                   \
    if (!IsValueTarget(aTargetField->FieldType())) return nullptr;                                                     \
    return new Name(aSourceField, aTargetField, aMapperDesc, aMapper);                                                 \
  }                                                                                                                    \
  Name::Name(TzvFieldDescriptor* aSourceField, TzvFieldDescriptor* aTargetField, TzvFieldMapperDescriptor* aMapperDesc, \
             TzvMappingMethod& aMapper)                                                                                \
      : TzvStringValueMapper(aSourceField, aTargetField) {                                                             \
    Choose(Kind, aTargetField->FieldType(), zvIsBestFit(aMapperDesc), aMapper);                                        \
  }

ZV_STRING_VALUE_CLASS(TzvShortStringMapper, K::tkShort)
ZV_STRING_VALUE_CLASS(TzvNullStringMapper, K::tkNull)
ZV_STRING_VALUE_CLASS(TzvWideStringMapper, K::tkWide)
#undef ZV_STRING_VALUE_CLASS
