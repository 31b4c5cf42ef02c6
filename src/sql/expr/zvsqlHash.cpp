/*
 * Turns SQL values into 32-bit hashes and keeps a chained hash set of distinct values on top of
 * them. VariantHash sorts a value by kind and sends it to the number, text or byte routine; the
 * set takes that hash to pick a bucket and lets SameValue decide among equal hashes. Equal values
 * must therefore hash alike, while unequal ones may collide. Entries are linked by index, so the
 * bucket array can be rebuilt without moving them. The base aggregate counter at the end refuses
 * the operations it defines here.
 */
#include "zvsqlHash.h"

#include <cmath>
#include <cstring>

#include "zvplIcu.h"
#include "zvsdLocaleDescriptor.h"
#include "zvsdVariantCoercion.h"
#include "zvsqlExceptions.h"
#include "zvsqlValueArith.h"
#include "zvsqlVarCmp.h"

namespace {

// The rotation keeps the top bit, so early bytes still count in long input and order matters:
// bytes 41, 42 (hex) give 41, then 82 XOR 42 = C0.
inline uint32_t zvHashStep(uint32_t aHash, uint8_t aByte) noexcept {
  return aByte ^ ((aHash << 1) | (aHash >> 31));
}

inline uint32_t zvHashInt64(int64_t aValue) noexcept {
  if (aValue >= INT32_MIN && aValue <= INT32_MAX) return static_cast<uint32_t>(static_cast<int32_t>(aValue));
  if (aValue >= 0 && aValue <= int64_t(UINT32_MAX)) return static_cast<uint32_t>(aValue);
  // Beyond 32 bits both halves are folded: 2^32 has low half 0 and high half 1, so it hashes to 1.
  // It shares that hash with the number 1, and the equality test tells them apart.
  const uint64_t u = static_cast<uint64_t>(aValue);
  return static_cast<uint32_t>(u) ^ static_cast<uint32_t>(u >> 32);
}

// The range test comes before the cast because converting a double that does not fit int64_t is
// undefined. NaN and the infinities fail it and are hashed by their bits. Negative zero passes and
// becomes integer 0, so it hashes like zero.
inline uint32_t zvHashDouble(double aValue) noexcept {
  // Integral values hash as the integer they equal.
  if (aValue >= -9.2e18 && aValue <= 9.2e18 && aValue == std::trunc(aValue))
    return zvHashInt64(static_cast<int64_t>(aValue));
  uint64_t bits;
  std::memcpy(&bits, &aValue, sizeof bits);
  return static_cast<uint32_t>(bits) ^ static_cast<uint32_t>(bits >> 32);
}

bool zvIsPrime(size_t aValue) noexcept {
  if (aValue < 2) return false;
  // Trial division up to the square root is enough: a larger divisor would be paired with a
  // smaller one already tried.
  for (size_t d = 2; d * d <= aValue; ++d)
    if (aValue % d == 0) return false;
  return true;
}

} // namespace

uint32_t ShiftXorMap(const uint8_t* aBytes) noexcept {
  uint32_t h = 0;
  if (aBytes == nullptr) return 0;
  for (; *aBytes != 0; ++aBytes)
    h = zvHashStep(h, *aBytes);
  return h;
}

uint32_t ShiftXorMapN(const uint8_t* aBytes, size_t aLength, uint32_t aHash) noexcept {
  for (size_t i = 0; i < aLength; ++i)
    aHash = zvHashStep(aHash, aBytes[i]);
  return aHash;
}

uint32_t WideCharHash(std::u16string_view aText, const TzvLocaleDescriptor* aLocaleDesc, uint8_t* aBuffer,
                      int32_t aBufferSize) {
  const uint32_t lcid = aLocaleDesc != nullptr ? aLocaleDesc->Locale() : 0;
  if (lcid == 0) {
    // Unit-by-unit equality: the units' bytes.
    uint32_t h = 0;
    // Low byte first, whatever the machine's byte order: the unit 0041 (hex) steps to 41, then
    // with its zero high byte to 82.
    for (char16_t c : aText) {
      h = zvHashStep(h, static_cast<uint8_t>(c & 0xFF));
      h = zvHashStep(h, static_cast<uint8_t>(c >> 8));
    }
    return h;
  }
  const TzvplIcuCollator* collator = zvplIcuCollator(lcid, aLocaleDesc->Flags());
  if (collator == nullptr) throw EzvInternalSQLException(u"Incompatible locales");
  if (aBuffer != nullptr && aBufferSize > 0) {
    // A result larger than the buffer means the key did not fit, and the code goes on to the local
    // buffer. ShiftXorMap takes no length, so a key that fits must end in a zero byte.
    const size_t n = zvplIcuSortKey(collator, aText.data(), aText.size(), aBuffer, static_cast<size_t>(aBufferSize));
    if (n == 0) return 0;
    if (n <= static_cast<size_t>(aBufferSize)) return ShiftXorMap(aBuffer);
  }
  uint8_t local[1024];
  const size_t n = zvplIcuSortKey(collator, aText.data(), aText.size(), local, sizeof local);
  if (n == 0) return 0;
  if (n <= sizeof local) return ShiftXorMap(local);
  // Reached when the key exceeds 1024 bytes; n from the previous call is the exact size for the
  // second one.
  std::vector<uint8_t> heap(n);
  zvplIcuSortKey(collator, aText.data(), aText.size(), heap.data(), n);
  return ShiftXorMap(heap.data());
}

uint32_t VariantHash(const TzvVariant& aValue, const TzvLocaleDescriptor* aLocaleDesc, uint8_t* aBuffer,
                     int32_t aBufferSize) {
  if (zvSqlIsIntegerKind(aValue.VarType())) return zvHashInt64(aValue.AsInt64());
  switch (aValue.VarType()) {
  case zvVarSingle:
  case zvVarDouble:
  case zvVarDate:
    return zvHashDouble(aValue.AsDouble());
  case zvVarCurrency: {
    const int64_t raw = aValue.AsCurrencyRaw();
    // Currency is held in ten-thousandths: raw 30000 hashes as integer 3, raw 25000 as the double
    // 2.5. Testing the raw integer keeps whole amounts free of rounding.
    return raw % 10000 == 0 ? zvHashInt64(raw / 10000) : zvHashDouble(static_cast<double>(raw) / 10000.0);
  }
  case zvVarFmtBcd:
    return zvHashDouble(static_cast<double>(zvVarToExtended(aValue)));
  case zvVarBoolean:
    return aValue.AsBoolean() ? 0xFFFFFFFFu : 0u;
  case zvVarOleStr:
    return WideCharHash(aValue.AsOleStr(), aLocaleDesc, aBuffer, aBufferSize);
  case zvVarString:
    return WideCharHash(zvVarToOleStr(aValue), aLocaleDesc, aBuffer, aBufferSize);
  default:
    if (zvVarIsByteArrayKind(aValue.VarType())) {
      const TzvBytes& b = aValue.AsBytes();
      return ShiftXorMapN(b.data(), b.size());
    }
    return 0;
  }
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlUniqueVariantList

TzvSqlUniqueVariantList::TzvSqlUniqueVariantList(const TzvLocaleDescriptor* aLocaleDesc)
    : FBuckets(967, -1), FLocaleDesc(aLocaleDesc) {
  // Without a descriptor both fields stay 0, in step with the unit-by-unit route of WideCharHash.
  // The descriptor is kept as a plain pointer and used by each AddValue, so it must outlive the
  // set.
  if (aLocaleDesc != nullptr) {
    FLCID = aLocaleDesc->Locale();
    FFlags = aLocaleDesc->Flags();
  }
}

bool TzvSqlUniqueVariantList::SameValue(const TzvVariant& aA, const TzvVariant& aB) const {
  if (aA.IsEmpty() || aB.IsEmpty()) return aA.IsEmpty() && aB.IsEmpty();
  return zvVarCmp2(aA, aB, FLCID, FFlags) == zvVarCmpEqual;
}

bool TzvSqlUniqueVariantList::AddValue(const TzvVariant& aValue) {
  const uint32_t h = VariantHash(aValue, FLocaleDesc);
  // Walks one chain by entry index until -1. The full hashes are compared first, which spares most
  // neighbours in the bucket the costlier SameValue.
  for (int32_t e = FBuckets[h % FBuckets.size()]; e >= 0; e = FEntries[static_cast<size_t>(e)].Next) {
    const TSqlHashEntry& entry = FEntries[static_cast<size_t>(e)];
    if (entry.Hash == h && SameValue(entry.Value, aValue)) return false;
  }
  // Growing must come before the head is looked up, since it changes both the bucket count and the
  // array that head refers to. With 967 buckets it happens on the 1935th distinct value.
  if (FEntries.size() >= 2 * FBuckets.size()) Grow();
  // Charged before the entry is stored, so a refused charge leaves the entries as they were.
  FMemory.Charge(sizeof(TSqlHashEntry) + zvSqlVariantPayloadSize(aValue));
  int32_t& head = FBuckets[h % FBuckets.size()];
  FEntries.push_back(TSqlHashEntry{head, h, aValue});
  head = static_cast<int32_t>(FEntries.size() - 1);
  return true;
}

void TzvSqlUniqueVariantList::Grow() {
  // Twice the count plus one is odd, so steps of two skip only even numbers: 967 gives 1935, and
  // the first prime from there is 1949.
  size_t n = FBuckets.size() * 2 + 1;
  while (!zvIsPrime(n))
    n += 2;
  FMemory.Charge((n - FBuckets.size()) * sizeof(int32_t));
  FBuckets.assign(n, -1);
  // Relinks the entries by their stored hashes, so no value is hashed again. Each Next is
  // overwritten, and later entries end up nearer the head, as with plain insertion.
  for (size_t i = 0; i < FEntries.size(); ++i) {
    int32_t& head = FBuckets[FEntries[i].Hash % n];
    FEntries[i].Next = head;
    head = static_cast<int32_t>(i);
  }
}

void TzvSqlUniqueVariantList::Clear() {
  FEntries.clear();
  FEntries.shrink_to_fit();
  FBuckets.assign(967, -1);
  FBuckets.shrink_to_fit();
  FMemory.ReleaseAll();
}

// ---------------------------------------------------------------------------------------------------------------
// TAggCounter

namespace {
// Marked noreturn so that the getters below need no return statement.
[[noreturn]] void zvAggNotImplemented() {
  throw EzvInternalSQLException(u"Not implemented");
}
} // namespace

TzvVariant TAggCounter::GetMax() {
  zvAggNotImplemented();
}
TzvVariant TAggCounter::GetMin() {
  zvAggNotImplemented();
}
TzvVariant TAggCounter::GetSum() {
  zvAggNotImplemented();
}
TzvVariant TAggCounter::GetAvg() {
  zvAggNotImplemented();
}
TzvVariant TAggCounter::GetMed() {
  zvAggNotImplemented();
}
TzvVariant TAggCounter::GetWinsorizedMean() {
  zvAggNotImplemented();
}
TzvVariant TAggCounter::GetSTD() {
  zvAggNotImplemented();
}
TzvString TAggCounter::GetList() {
  zvAggNotImplemented();
}
// Raises as well, so a counter without its own Add fails on the first value instead of losing it.
void TAggCounter::Add(const TzvVariant&) {
  zvAggNotImplemented();
}
void TAggCounter::Increment() {
  zvAggNotImplemented();
}
void TAggCounter::Reset() {
  zvAggNotImplemented();
}
