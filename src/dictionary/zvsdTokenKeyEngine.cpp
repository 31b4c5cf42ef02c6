/*
 * Builds, compares and decodes full-text token keys in the byte layouts fixed by the token key
 * descriptors. Each engine copies the descriptor's settings when it is constructed and looks up a
 * collator for its locale. InternalBuildKey then cuts a token to size and writes it with its
 * length and the extra numbers, CompareKey orders two such keys through CompareTokens, and
 * KeyAsVariant turns a key back into values. Building and reading share the same offsets and
 * little-endian helpers, so a change to one side needs the same change on the other.
 */
#include "zvsdTokenKeyEngine.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "zvllConst.h"
#include "zvllException.h"
#include "zvllOSError.h"
#include "zvllStringList.h"
#include "zvplIcu.h"

namespace {

template <class E> TzvBaseKeyEngine* CreateTokenKeyEngine(TzvBaseKeyDescriptor* aDescriptor) {
  return new E(aDescriptor);
}

// Checks that a descriptor has the class this engine needs before it is used; the class info below
// binds each engine to its own check.
template <class D> void CheckOwnTokenDescriptor(TzvBaseKeyDescriptor* aDescriptor) {
  auto* d = dynamic_cast<D*>(aDescriptor);
  if (d == nullptr) throw EInvalidCast(u"Invalid class typecast");
  (void)d->KeyLen();
}

// A null descriptor ends in the same exception as one of the wrong class, so the engine
// constructors need no null check of their own.
template <class D> D& DescriptorOf(TzvBaseKeyDescriptor* aDescriptor) {
  auto* d = dynamic_cast<D*>(aDescriptor);
  if (d == nullptr) throw EInvalidCast(u"Invalid class typecast");
  return *d;
}

// Works byte by byte, so the address need not be aligned and the host's byte order does not
// matter: bytes 34 12 (hex) read as 0x1234.
inline uint16_t Rd16(const void* p, size_t aAt) noexcept {
  const auto* b = static_cast<const uint8_t*>(p) + aAt;
  return static_cast<uint16_t>(b[0] | (b[1] << 8));
}
inline void Wr16(void* p, size_t aAt, uint16_t v) noexcept {
  auto* b = static_cast<uint8_t*>(p) + aAt;
  b[0] = static_cast<uint8_t>(v);
  b[1] = static_cast<uint8_t>(v >> 8);
}
inline uint32_t TokenRd32(const void* p, size_t aAt) noexcept {
  const auto* b = static_cast<const uint8_t*>(p) + aAt;
  // Each byte is widened to uint32_t first: as a plain int, a top byte of 0x80 or more would be
  // shifted into the sign bit.
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}
inline void TokenWr32(void* p, size_t aAt, uint32_t v) noexcept {
  auto* b = static_cast<uint8_t*>(p) + aAt;
  b[0] = static_cast<uint8_t>(v);
  b[1] = static_cast<uint8_t>(v >> 8);
  b[2] = static_cast<uint8_t>(v >> 16);
  b[3] = static_cast<uint8_t>(v >> 24);
}

inline bool IsHighSurrogate(char16_t c) noexcept {
  return c >= 0xD800 && c <= 0xDBFF;
}
inline bool IsLowSurrogate(char16_t c) noexcept {
  return c >= 0xDC00 && c <= 0xDFFF;
}

// Units of aToken that fit aMax units without splitting a surrogate pair.
size_t TokenUnits(std::u16string_view aToken, int32_t aMax) {
  // Both InternalBuildKey methods call this before their first write, so an empty token leaves the
  // key buffer as it was.
  if (aToken.empty()) throw ERangeError(u"Empty token");
  size_t n = std::min(aToken.size(), static_cast<size_t>(aMax));
  // With aMax 3, the units a, b, high, low are first cut to a, b, high; the last is half a pair,
  // so n drops to 2. The test looks only at the last unit kept, so it also drops a high surrogate
  // that ends a token which was not cut. The result can be 0 for a token that is not empty.
  if (n > 0 && IsHighSurrogate(aToken[n - 1])) --n;
  return n;
}

// Copies n units little-endian to aTo.
void PutUnits(uint8_t* aTo, const char16_t* aUnits, size_t n) noexcept {
  // On a little-endian host the units already have the stored byte order, so one copy does; other
  // hosts swap each unit.
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(aTo, aUnits, n * 2);
  } else {
    for (size_t i = 0; i < n; ++i)
      Wr16(aTo, 2 * i, aUnits[i]);
  }
}

// The n units stored little-endian at aFrom as text.
TzvString GetUnits(const uint8_t* aFrom, size_t n) {
  TzvString s(n, u'\0');
  for (size_t i = 0; i < n; ++i)
    s[i] = static_cast<char16_t>(Rd16(aFrom, 2 * i));
  return s;
}

// Compares instead of subtracting, so unsigned values cannot wrap around.
template <class V> inline int32_t TokenSign(V a, V b) noexcept {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Orders two stored tokens of m and k units: empty first, then by collator or by the stored bytes, the shorter of
// two equal prefixes first.
int32_t CompareTokens(const TzvplIcuCollator* aCollator, const uint8_t* a, size_t m, const uint8_t* b, size_t k) {
  // Two empty tokens are equal and a single empty one sorts first, whatever the collator would
  // say.
  if (m == 0 || k == 0) return TokenSign(m != 0, k != 0);
  if (aCollator != nullptr) {
    // Keys may sit at any address: the units are copied out before the collator reads them as char16_t.
    constexpr size_t cStack = 128;
    // Tokens of up to 128 units are copied to the stack, which spares two string allocations per
    // comparison; longer ones take the slower path below.
    if (m <= cStack && k <= cStack) {
      char16_t x[cStack], y[cStack];
      for (size_t i = 0; i < m; ++i)
        x[i] = static_cast<char16_t>(Rd16(a, 2 * i));
      for (size_t i = 0; i < k; ++i)
        y[i] = static_cast<char16_t>(Rd16(b, 2 * i));
      return zvplIcuCompare(aCollator, x, m, y, k);
    }
    const TzvString x = GetUnits(a, m), y = GetUnits(b, k);
    return zvplIcuCompare(aCollator, x, y);
  }
  // Bytes decide here, not unit values: 0x0100 is stored as 00 01 and sorts before 0x0061, stored
  // as 61 00. Stored keys depend on this order, so comparing whole units instead would break the
  // sequence of an existing index.
  const int c = std::memcmp(a, b, 2 * std::min(m, k));
  if (c != 0) return c < 0 ? -1 : 1;
  return TokenSign(m, k);
}

const TzvplIcuCollator* CollatorFor(uint32_t aLocale, uint32_t aFlags) {
  // A null collator is how CompareTokens is told to use byte order, so a failed lookup must raise:
  // returning null would silently sort the keys in a different order.
  if (aLocale == 0) return nullptr;
  const TzvplIcuCollator* c = zvplIcuCollator(aLocale, aFlags & zvplCompareFlagsMask);
  if (c == nullptr) zvRaiseLastOSError(u"CompareStringW", zvrcOSError);
  return c;
}

// The caller owns the result, which is null for locale 0. The descriptor has no parent to free it,
// so it is deleted here if a setter throws.
TzvLocaleDescriptor* LocaleDescriptorFor(uint32_t aLocale, uint32_t aFlags) {
  if (aLocale == 0) return nullptr;
  auto* l = new TzvLocaleDescriptor(nullptr);
  try {
    l->SetLocale(aLocale);
    l->SetFlags(aFlags);
  } catch (...) {
    delete l;
    throw;
  }
  return l;
}

[[noreturn]] void RaiseInvalidTokenField() {
  throw EzvBaseException(zvrcInvalidDescriptorNumber);
}

} // namespace

ZV_DEFINE_CLASSINFO(TzvBitArrayTokenKeyEngine, TzvKeyEngineClassInfo,
                    (u"TzvBitArrayTokenKeyEngine", &TzvBaseKeyEngine::zvClassInfo,
                     &CreateTokenKeyEngine<TzvBitArrayTokenKeyEngine>, &CheckOwnTokenDescriptor<TzvBitArrayTokenKeyDescriptor>));
ZV_DEFINE_CLASSINFO(TzvMainIndexTokenKeyEngine, TzvKeyEngineClassInfo,
                    (u"TzvMainIndexTokenKeyEngine", &TzvBaseKeyEngine::zvClassInfo,
                     &CreateTokenKeyEngine<TzvMainIndexTokenKeyEngine>, &CheckOwnTokenDescriptor<TzvMainIndexTokenKeyDescriptor>));

// ---- TzvBitArrayTokenKeyEngine -------------------------------------------------------------------------------------

TzvBitArrayTokenKeyEngine::TzvBitArrayTokenKeyEngine(TzvBaseKeyDescriptor* aDescriptor)
    : TzvBaseKeyEngine(aDescriptor) {
  // The settings are copied, so later changes to the descriptor do not reach these members. The
  // collator comes last because it is looked up from the copied locale and flags.
  auto& d = DescriptorOf<TzvBitArrayTokenKeyDescriptor>(aDescriptor);
  batkePerField = d.PerFieldIndex();
  batkeMaxTokenSize = d.MaxTokenSize();
  batkeReverse = d.Reverse();
  batkeLocale = d.Locale();
  batkeFlags = d.Flags();
  batkeCollator = CollatorFor(batkeLocale, batkeFlags);
}

void TzvBitArrayTokenKeyEngine::InternalBuildKey(uint16_t aSegment, std::u16string_view aToken, int16_t aField,
                                                 PzvKeyBuffer aKey) {
  // Only n units are written; bytes between them and the end of the token area keep their old
  // content. CompareKey and KeyAsVariant go by the stored length and do not look at them, but a
  // caller that needs identical bytes for identical tokens must call ClearKey first.
  const size_t n = TokenUnits(aToken, batkeMaxTokenSize);
  Wr16(aKey, 0, aSegment);
  Wr16(aKey, 2, static_cast<uint16_t>(n));
  uint8_t* units = aKey + 4;
  if (!batkeReverse) {
    PutUnits(units, aToken.data(), n);
  } else {
    // A unit at i goes to n-1-i; a surrogate pair at i, i+1 to n-2-i, n-1-i, keeping its own order.
    size_t i = 0;
    // The units a, high, low, b (n = 4) are stored as b, high, low, a: a goes to 3, the pair at 1
    // stays at 1 and 2, b goes to 0. Tokens with the same ending thus share a stored beginning.
    while (i < n) {
      if (i + 1 < n && IsHighSurrogate(aToken[i]) && IsLowSurrogate(aToken[i + 1])) {
        Wr16(units, 2 * (n - 2 - i), aToken[i]);
        Wr16(units, 2 * (n - 1 - i), aToken[i + 1]);
        i += 2;
      } else {
        Wr16(units, 2 * (n - 1 - i), aToken[i]);
        ++i;
      }
    }
  }
  // The field number sits behind the full token area, not behind the n units, so its offset is the
  // same in every key: 44 for a token size of 20.
  if (batkePerField) Wr16(aKey, 4 + 2 * static_cast<size_t>(batkeMaxTokenSize), static_cast<uint16_t>(aField));
}

TzvResult TzvBitArrayTokenKeyEngine::BuildKey(const void*, PzvKeyBuffer, TzvRefNr, bool) {
  return zvSetMessage(zvrcCapabilityNotSupported, u"BuildKey is not supported by TzvBitArrayTokenKeyEngine");
}

// Clears the full key length, including the part of the token area that InternalBuildKey leaves
// alone.
void TzvBitArrayTokenKeyEngine::ClearKey(PzvKeyBuffer aKey) {
  std::memset(aKey, 0, bkeKeyLength);
}

int32_t TzvBitArrayTokenKeyEngine::CompareKey(const void* aKey1, const void* aKey2, int32_t, int32_t) {
  return CompareKey(aKey1, aKey2);
}

int32_t TzvBitArrayTokenKeyEngine::CompareKey(const void* aKey1, const void* aKey2) {
  // Segments compare unsigned, and the token is looked at only within the same segment.
  if (const int32_t s = TokenSign(Rd16(aKey1, 0), Rd16(aKey2, 0)); s != 0) return s;
  const auto* a = static_cast<const uint8_t*>(aKey1);
  const auto* b = static_cast<const uint8_t*>(aKey2);
  const int32_t t = CompareTokens(batkeCollator, a + 4, Rd16(a, 2), b + 4, Rd16(b, 2));
  if (t != 0 || !batkePerField) return t;
  const size_t at = 4 + 2 * static_cast<size_t>(batkeMaxTokenSize);
  // Field numbers compare signed, so -1 sorts before 0.
  return TokenSign(static_cast<int16_t>(Rd16(a, at)), static_cast<int16_t>(Rd16(b, at)));
}

TzvKeyValues TzvBitArrayTokenKeyEngine::KeyAsVariant(const void* aKey, int32_t aField) {
  // The parts are counted here because GetFieldCount reports 0 for this engine. An aField of -1
  // asks for all of them.
  const int32_t count = batkePerField ? 3 : 2;
  if (aField < -1 || aField >= count) RaiseInvalidTokenField();
  TzvKeyValues all;
  if (aKey == nullptr) {
    all.assign(static_cast<size_t>(count), TzvVariant::Null());
  } else {
    const auto* k = static_cast<const uint8_t*>(aKey);
    // The stored length is capped at the token area, so a larger value cannot make the read run
    // into the field number or past the key.
    const size_t n = std::min<size_t>(Rd16(k, 2), static_cast<size_t>(batkeMaxTokenSize));
    // The value is signed although CompareKey orders segments unsigned: segment 40000 sorts after
    // 1 but is returned as -25536.
    all.push_back(TzvVariant(static_cast<int16_t>(Rd16(k, 0))));
    all.push_back(n == 0 ? TzvVariant::Null() : TzvVariant(GetUnits(k + 4, n)));
    if (batkePerField) all.push_back(TzvVariant(Rd16(k, 4 + 2 * static_cast<size_t>(batkeMaxTokenSize))));
  }
  if (aField == -1) return all;
  return {all[static_cast<size_t>(aField)]};
}

// ---- TzvMainIndexTokenKeyEngine ------------------------------------------------------------------------------------

TzvMainIndexTokenKeyEngine::TzvMainIndexTokenKeyEngine(TzvBaseKeyDescriptor* aDescriptor)
    : TzvBaseKeyEngine(aDescriptor),
      mitkeMaxTokenSize(DescriptorOf<TzvMainIndexTokenKeyDescriptor>(aDescriptor).MaxTokenSize()),
      mitkeIncludeLocation(DescriptorOf<TzvMainIndexTokenKeyDescriptor>(aDescriptor).IncludeLocation()),
      mitkeLocale(DescriptorOf<TzvMainIndexTokenKeyDescriptor>(aDescriptor).Locale()),
      mitkeFlags(DescriptorOf<TzvMainIndexTokenKeyDescriptor>(aDescriptor).Flags()),
      mitkeLocaleDescriptor(LocaleDescriptorFor(mitkeLocale, mitkeFlags)),
      mitkeTokenField(u"Token", TzvFieldType::zvtWideString, mitkeMaxTokenSize, mitkeLocaleDescriptor),
      mitkeLocationField(u"Location", TzvFieldType::zvtAutoInc, 4, mitkeLocaleDescriptor) {
  // When a constructor throws, the destructor does not run, so the locale descriptor must be freed
  // here if the collator lookup fails. The initializers above depend on the members' declaration
  // order in the class: size, locale and flags must precede the locale descriptor, and that must
  // precede the two fields that point to it.
  try {
    mitkeCollator = CollatorFor(mitkeLocale, mitkeFlags);
  } catch (...) {
    delete mitkeLocaleDescriptor;
    throw;
  }
}

// The two field objects merely point to this descriptor, so it is deleted once, here. The collator
// is not deleted by the engine.
TzvMainIndexTokenKeyEngine::~TzvMainIndexTokenKeyEngine() {
  delete mitkeLocaleDescriptor;
}

void TzvMainIndexTokenKeyEngine::InternalBuildKey(std::u16string_view aToken, uint32_t aLocation, PzvKeyBuffer aKey) {
  const size_t n = TokenUnits(aToken, mitkeMaxTokenSize);
  // The location fills the last four bytes of the key, at offset 42 for a token size of 20,
  // whatever the length of the token.
  if (mitkeIncludeLocation) TokenWr32(aKey, bkeKeyLength - 4u, aLocation);
  Wr16(aKey, 0, static_cast<uint16_t>(n));
  PutUnits(aKey + 2, aToken.data(), n);
}

TzvResult TzvMainIndexTokenKeyEngine::BuildKey(const void*, PzvKeyBuffer, TzvRefNr, bool) {
  return zvrcKeyFiltered;
}

void TzvMainIndexTokenKeyEngine::ClearKey(PzvKeyBuffer aKey) {
  std::memset(aKey, 0, bkeKeyLength);
}

// aPartialLen counts units, not bytes: with 3, "token" and "tokens" both shrink to "tok" and
// compare equal. Keys that differ only in location give 0.
int32_t TzvMainIndexTokenKeyEngine::CompareKey(const void* aKey1, const void* aKey2, int32_t, int32_t aPartialLen) {
  const auto* a = static_cast<const uint8_t*>(aKey1);
  const auto* b = static_cast<const uint8_t*>(aKey2);
  size_t m = Rd16(a, 0), k = Rd16(b, 0);
  if (aPartialLen > 0) {
    m = std::min(m, static_cast<size_t>(aPartialLen));
    k = std::min(k, static_cast<size_t>(aPartialLen));
  }
  return CompareTokens(mitkeCollator, a + 2, m, b + 2, k);
}

int32_t TzvMainIndexTokenKeyEngine::CompareKey(const void* aKey1, const void* aKey2) {
  return CompareKey(aKey1, aKey2, 0, 0);
}

// The range check also guards the location: without IncludeLocation the field count is 1, so
// aField 1 raises before the key's last four bytes could be misread as a location. A location
// above 2147483647 comes back negative.
TzvKeyValues TzvMainIndexTokenKeyEngine::KeyAsVariant(const void* aKey, int32_t aField) {
  if (aField < -1 || aField >= GetFieldCount()) RaiseInvalidTokenField();
  if (aKey == nullptr) return {TzvVariant::Null()};
  const auto* k = static_cast<const uint8_t*>(aKey);
  if (aField == 1) return {TzvVariant(static_cast<int32_t>(TokenRd32(k, bkeKeyLength - 4u)))};
  const size_t n = std::min<size_t>(Rd16(k, 0), static_cast<size_t>(mitkeMaxTokenSize));
  return {n == 0 ? TzvVariant::Null() : TzvVariant(GetUnits(k + 2, n))};
}

bool TzvMainIndexTokenKeyEngine::GetFieldForFilter(int32_t aField, const TzvString& aName, const void* aData,
                                                   TzvFieldType& aType, int32_t& aSize, bool& aIsNull,
                                                   const void*& aValue, uint16_t& aCodePage) {
  // A name, when given, takes precedence over the number, and an unknown name gives -1 and so
  // false.
  const int32_t field = aName.empty() ? aField : GetFieldFromName(aName);
  if (field < 0 || field >= GetFieldCount()) return false;
  const auto* k = static_cast<const uint8_t*>(aData);
  aCodePage = 0;
  if (field == 0) {
    aType = TzvFieldType::zvtWideString;
    const size_t n = k != nullptr ? std::min<size_t>(Rd16(k, 0), static_cast<size_t>(mitkeMaxTokenSize)) : 0;
    // The size is in units, not bytes. Without a key the call still describes the field: it
    // reports the maximum size and a null value.
    aSize = k != nullptr ? static_cast<int32_t>(n) : mitkeMaxTokenSize;
    aIsNull = k == nullptr || n == 0;
    // Points into the caller's key without copying, so the value lasts only as long as that
    // buffer.
    aValue = k != nullptr ? k + 2 : nullptr;
  } else {
    aType = TzvFieldType::zvtAutoInc;
    aSize = 4;
    aIsNull = k == nullptr;
    aValue = k != nullptr ? k + bkeKeyLength - 4 : nullptr;
  }
  return true;
}

int32_t TzvMainIndexTokenKeyEngine::GetFieldFromName(const TzvString& aFieldName) {
  if (zvCompareTextOrdinal(aFieldName, u"Token") == 0) return 0;
  // Without IncludeLocation the name is unknown here, in line with GetFieldCount and
  // GetFieldDescriptor.
  if (mitkeIncludeLocation && zvCompareTextOrdinal(aFieldName, u"Location") == 0) return 1;
  return -1;
}

// The returned objects are members of the engine: callers must not delete them or use them after
// the engine is gone. Other indexes give null.
IzvFieldDescriptor* TzvMainIndexTokenKeyEngine::GetFieldDescriptor(int32_t aIndex) {
  if (aIndex == 0) return &mitkeTokenField;
  if (aIndex == 1 && mitkeIncludeLocation) return &mitkeLocationField;
  return nullptr;
}
