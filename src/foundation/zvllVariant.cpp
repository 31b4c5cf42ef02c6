/*
 * Implements the tagged value as a kind code plus a payload alternative that must agree with it.
 * The factories set both together, and the typed accessors check the kind before fetching the
 * payload. Text rendering dispatches on the same kind. Packed-decimal text and negation go through
 * two process-wide routine pointers, which must be registered before those operations can succeed.
 */
#include "zvllVariant.h"

#include "zvllStreams.h"

#include <atomic>

namespace {

// Atomic, so registration and use may happen on different threads. Null means no routine is
// registered.
std::atomic<TzvString (*)(const TzvBytes&)> gBcdToText{nullptr};
std::atomic<TzvBytes (*)(const TzvBytes&)> gBcdNegate{nullptr};

[[noreturn]] void RaiseInvalidCast() {
  throw EConvertError(u"Invalid variant type conversion");
}

[[noreturn]] void RaiseNoBcdRoutine() {
  throw EConvertError(u"Packed-decimal variant operations are not available");
}

} // namespace

TzvVariant TzvVariant::Null() noexcept {
  TzvVariant v;
  // The payload stays monostate, as for Empty, so only the kind separates the two.
  v.fKind = zvVarNull;
  return v;
}

TzvVariant TzvVariant::Currency(int64_t aTenThousandths) noexcept {
  TzvVariant v;
  v.fKind = zvVarCurrency;
  // Shares the int64_t alternative with the integer kinds. A raw 15000 is 1.5 here, and the kind
  // keeps it unequal to an Int64 of 15000.
  v.fData = aTenThousandths;
  return v;
}

TzvVariant TzvVariant::Date(double aDateTime) noexcept {
  TzvVariant v;
  v.fKind = zvVarDate;
  v.fData = aDateTime;
  return v;
}

TzvVariant TzvVariant::AnsiString(TzvAnsiString aBytes) {
  TzvVariant v;
  v.fKind = zvVarString;
  v.fData = std::move(aBytes);
  return v;
}

TzvVariant TzvVariant::FmtBcd(TzvBytes aRecord) {
  TzvVariant v;
  v.fKind = zvVarFmtBcd;
  v.fData = std::move(aRecord);
  return v;
}

TzvVariant::TzvVariant(TzvVariant&& o) noexcept : fKind(o.fKind), fData(std::move(o.fData)) {
  // Moving a std::variant leaves its alternative in place with an unspecified string or byte
  // array, so the source is reset to Empty explicitly.
  o.Clear();
}

TzvVariant& TzvVariant::operator=(TzvVariant&& o) noexcept {
  // Without this test, a self-move would end in Clear and lose the value.
  if (this != &o) {
    fKind = o.fKind;
    fData = std::move(o.fData);
    o.Clear();
  }
  return *this;
}

void TzvVariant::Clear() noexcept {
  fKind = zvVarEmpty;
  fData.emplace<std::monostate>();
}

bool TzvVariant::IsInteger() const noexcept {
  switch (fKind) {
  case zvVarSmallint:
  case zvVarInteger:
  case zvVarShortInt:
  case zvVarByte:
  case zvVarWord:
  case zvVarLongWord:
  case zvVarInt64:
    return true;
  default:
    return false;
  }
}

int64_t TzvVariant::AsInt64() const {
  if (!IsInteger()) RaiseInvalidCast();
  return std::get<int64_t>(fData);
}

double TzvVariant::AsDouble() const {
  if (fKind != zvVarSingle && fKind != zvVarDouble && fKind != zvVarDate) RaiseInvalidCast();
  return std::get<double>(fData);
}

int64_t TzvVariant::AsCurrencyRaw() const {
  if (fKind != zvVarCurrency) RaiseInvalidCast();
  return std::get<int64_t>(fData);
}

bool TzvVariant::AsBoolean() const {
  if (fKind != zvVarBoolean) RaiseInvalidCast();
  return std::get<int64_t>(fData) != 0;
}

const TzvString& TzvVariant::AsOleStr() const {
  if (fKind != zvVarOleStr) RaiseInvalidCast();
  return std::get<TzvString>(fData);
}

const TzvAnsiString& TzvVariant::AsAnsiString() const {
  if (fKind != zvVarString) RaiseInvalidCast();
  return std::get<TzvAnsiString>(fData);
}

const TzvBytes& TzvVariant::AsBytes() const {
  // The packed-decimal code 0x010F has no array bit, so the byte-array test rejects it and it
  // needs its own check.
  if (!zvVarIsByteArrayKind(fKind) && fKind != zvVarFmtBcd) RaiseInvalidCast();
  return std::get<TzvBytes>(fData);
}

TzvString TzvVariant::ToString() const {
  // All integer kinds are stored widened to 64 bits, so a LongWord of 4294967295 prints as that
  // and not as -1.
  if (IsInteger()) return zvIntToDecStr(static_cast<long long>(std::get<int64_t>(fData)));
  switch (fKind) {
  case zvVarEmpty:
    return TzvString();
  case zvVarSingle:
    // Seven significant digits: the precision a single holds, so 0.1f reads "0.1".
    return zvFloatToStrF(std::get<double>(fData), TzvFloatFormat::ffGeneral, 7, 0);
  case zvVarDouble:
    return zvFloatToStr(std::get<double>(fData));
  case zvVarCurrency:
    return zvCurrToStr(std::get<int64_t>(fData));
  case zvVarDate:
    return zvDateTimeToStr(std::get<double>(fData));
  case zvVarBoolean:
    return std::get<int64_t>(fData) != 0 ? u"True" : u"False";
  case zvVarOleStr:
    return std::get<TzvString>(fData);
  case zvVarString:
    return zvWin1252ToString(std::get<TzvAnsiString>(fData));
  case zvVarFmtBcd: {
    // Loaded once into a local, so the null test and the call use the same pointer.
    auto fn = gBcdToText.load(std::memory_order_acquire);
    if (!fn) RaiseNoBcdRoutine();
    return fn(std::get<TzvBytes>(fData));
  }
  default:
    // Reached by Null and the byte arrays. RaiseInvalidCast is noreturn, so no return value is
    // needed after it.
    RaiseInvalidCast();
  }
}

bool operator==(const TzvVariant& a, const TzvVariant& b) noexcept {
  // An Integer 1 and an Int64 1 differ here although both hold int64_t 1.
  if (a.fKind != b.fKind) return false;
  // Same kind implies the same payload alternative; double compares by value, so NaN is unequal.
  return a.fData == b.fData;
}

void zvSetVariantBcdRoutines(const TzvVariantBcdRoutines& aRoutines) noexcept {
  // A null member unregisters its operation, which then raises again. The release store pairs with
  // the acquire loads in the readers.
  gBcdToText.store(aRoutines.ToText, std::memory_order_release);
  gBcdNegate.store(aRoutines.Negate, std::memory_order_release);
}

TzvVariantBcdRoutines zvGetVariantBcdRoutines() noexcept {
  TzvVariantBcdRoutines r;
  r.ToText = gBcdToText.load(std::memory_order_acquire);
  r.Negate = gBcdNegate.load(std::memory_order_acquire);
  return r;
}

TzvVariant zvVarBcdNegate(const TzvVariant& aValue) {
  if (aValue.VarType() != zvVarFmtBcd) RaiseInvalidCast();
  auto fn = gBcdNegate.load(std::memory_order_acquire);
  if (!fn) RaiseNoBcdRoutine();
  return TzvVariant::FmtBcd(fn(aValue.AsBytes()));
}

bool zvTryVariantToBoolean(const TzvVariant& aValue, bool& aResult) {
  switch (aValue.VarType()) {
  case zvVarBoolean:
    aResult = aValue.AsBoolean();
    return true;
  case zvVarCurrency:
    aResult = aValue.AsCurrencyRaw() != 0;
    return true;
  case zvVarSingle:
  case zvVarDouble:
  case zvVarDate:
    // A NaN compares unequal to zero and so gives true, while -0.0 gives false.
    aResult = aValue.AsDouble() != 0.0;
    return true;
  case zvVarOleStr:
  case zvVarString: {
    const TzvString text = aValue.ToString();
    int64_t number = 0;
    // The words are tried before the number, so "0" gives false and "-3" true. The parse goes into
    // a local, leaving aResult untouched on failure.
    if (zvSameTextAscii(text, u"True")) {
      aResult = true;
    } else if (zvSameTextAscii(text, u"False")) {
      aResult = false;
    } else if (zvTryStrToInt64(text, number)) {
      aResult = number != 0;
    } else {
      return false;
    }
    return true;
  }
  default:
    // Empty, Null, byte arrays and packed decimals end here with false instead of an exception,
    // since AsInt64 is called only for integer kinds.
    if (!aValue.IsInteger()) return false;
    aResult = aValue.AsInt64() != 0;
    return true;
  }
}
