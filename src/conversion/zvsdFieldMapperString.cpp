// Text into text: the seven string-to-string classes. Values move between ShortString, NullString and WideString
// columns; between 8-bit columns of different code pages (or into a shorter multi-byte column) they go through
// UTF-16 so that a cut never splits a character; a variable-length value entering a fixed-length column loses its
// trailing spaces. Every decision is taken when the instance is made; a routine is one indirect call per value and
// allocates nothing (the UTF-16 work buffer is the thread's own, made on its first use).
#include <cerrno>
#include <cstring>
#include <algorithm>
#include <memory>
#include <optional>

#include "zvsdFieldMapper.h"
#include "zvsdFieldMapperUtils.h"

using F = TzvFieldType;
using K = TzvStringToStringMapper::TzvTextKind;
using M = TzvStringToStringMapper;

// Each class gets a record with its own name and SelectMapper, all under TzvBaseFieldMapper's
// record.
#define ZV_STRING_CLASSINFO(Name)                                                                                      \
  ZV_DEFINE_CLASSINFO(Name, TzvFieldMapperClassInfo, (u## #Name, &TzvBaseFieldMapper::zvClassInfo, &Name::SelectMapper))
ZV_STRING_CLASSINFO(TzvShortStringToShortStringMapper);
ZV_STRING_CLASSINFO(TzvShortStringToNullStringMapper);
ZV_STRING_CLASSINFO(TzvNullStringToNullStringMapper);
ZV_STRING_CLASSINFO(TzvNullStringToShortStringMapper);
ZV_STRING_CLASSINFO(TzvWideStringToAnsiStringMapper);
ZV_STRING_CLASSINFO(TzvAnsiStringToWideStringMapper);
ZV_STRING_CLASSINFO(TzvWideStringToWideStringMapper);
#undef ZV_STRING_CLASSINFO

namespace {

// 256 units suffice for a short string (at most 255 bytes); a null-terminated or large-object text gets the
// thread's whole work buffer.
constexpr size_t kShortUnits = 256;
// Limits both the units taken from a wide source and the units a decode may produce, so it must
// not exceed the size of the thread's buffer.
constexpr size_t kLongUnits = zvcWorkUnits;
// The buffer is shared by all conversions on the thread. Convert fills and empties it within one
// call, so nothing in it may be expected to survive until the next.
char16_t* WorkUnits() { return zvThreadWorkUnits(); }

// Returns the new count and changes no byte. A text of spaces alone gives 0.
size_t TrimBytes(const uint8_t* aBytes, size_t aCount) noexcept {
  while (aCount > 0 && aBytes[aCount - 1] == 0x20) --aCount;
  return aCount;
}
size_t TrimUnits(const char16_t* aUnits, size_t aCount) noexcept {
  while (aCount > 0 && aUnits[aCount - 1] == u' ') --aCount;
  return aCount;
}
// Trailing spaces of stored (possibly unaligned) little-endian units.
size_t TrimStoredUnits(const uint8_t* aUnits, size_t aCount) noexcept {
  while (aCount > 0 && aUnits[2 * aCount - 2] == 0x20 && aUnits[2 * aCount - 1] == 0) --aCount;
  return aCount;
}
// The units before the first 0 unit, at most aBound.
size_t StoredUnitCount(const uint8_t* aUnits, size_t aBound) noexcept {
  // Reads byte by byte because stored units may be unaligned. A text that fills its column without
  // a terminator stops at aBound.
  size_t n = 0;
  while (n < aBound && (aUnits[2 * n] | aUnits[2 * n + 1]) != 0) ++n;
  return n;
}

// One zero byte serves both 8-bit kinds, as the length byte of a ShortString or as the terminator
// of a NullString. A wide text needs two.
template <K T> void StoreEmpty(void* aTarget) noexcept {
  auto* t = static_cast<uint8_t*>(aTarget);
  t[0] = 0;
  if constexpr (T == K::tkWide) t[1] = 0;
}
// Marks the end of aCount bytes already in place (the bytes of a short string start after its length byte).
template <K T> void EndBytes(void* aTarget, size_t aCount) noexcept {
  // For a ShortString aCount must be at most 255 to fit the length byte. For a NullString the
  // target needs one byte beyond aCount.
  auto* t = static_cast<uint8_t*>(aTarget);
  if constexpr (T == K::tkShort)
    t[0] = static_cast<uint8_t>(aCount);
  else
    t[aCount] = 0;
}
template <K T> uint8_t* TargetBytes(void* aTarget) noexcept {
  // A ShortString keeps its first byte for the length, so its text starts one byte later.
  return static_cast<uint8_t*>(aTarget) + (T == K::tkShort ? 1 : 0);
}

constexpr std::u16string_view KindWord(K aKind) noexcept {
  return aKind == K::tkShort ? u"ShortString" : aKind == K::tkNull ? u"NullString" : u"WideString";
}

// On a text column a positive DecPl marks a fixed length. Trailing spaces are trimmed only when a
// variable-length source meets such a target.
bool IsFixedLength(TzvFieldDescriptor* aField) { return aField->DecPl() > 0; }

} // namespace

TzvStringToStringMapper::TzvStringToStringMapper(TzvFieldDescriptor* aSourceField, TzvFieldDescriptor* aTargetField)
    : smSourceLength(aSourceField->Length()), smTargetLength(aTargetField->Length()),
      smTargetUnits(aTargetField->Units()), smSourceCodepage(zvFieldCodePage(aSourceField)),
      smTargetCodepage(zvFieldCodePage(aTargetField)), smSourceFixed(IsFixedLength(aSourceField)),
      smTargetFixed(IsFixedLength(aTargetField)) {
  // A negative length is taken as 0.
  const size_t length = smSourceLength > 0 ? static_cast<size_t>(smSourceLength) : 0;
  switch (aSourceField->FieldType()) {
  case F::zvtShortString:
    // Length includes the length byte, so Length 11 allows 10 characters. Length 0 sets no limit
    // of its own and leaves the 255 a length byte can express.
    smSourceBound = length == 0 ? 255 : std::min<size_t>(length - 1, 255);
    break;
  case F::zvtNullString:
    // One byte of Length belongs to the terminator. With Length 0 nothing is read from the source.
    smSourceBound = length == 0 ? 0 : length - 1;
    break;
  case F::zvtWideString:
    // The clamp to kLongUnits keeps the copy into the work buffer in Convert within its bounds.
    smSourceBound = std::min(zvWideCapacity(smSourceLength), kLongUnits);
    break;
  default:
    // A large object's text, handed over null-terminated: one more than the work buffer holds, so that a longer
    // text fails the conversion call instead of being cut unnoticed.
    smSourceBound = kLongUnits + 1;
    break;
  }
}

bool TzvStringToStringMapper::NeedsCodePageConversion() const {
  // A code page of 0 on either side means a plain copy. Otherwise 1252 into 1250 converts and 1252
  // into 1252 copies, while 932 into 932 converts only if the target is shorter, since a byte cut
  // could then split a two-byte character.
  const int32_t maxCharSize = smTargetCodepage != 0 ? zvCodePageMaxCharSize(smTargetCodepage, ClassName()) : 1;
  if (smSourceCodepage == 0 || smTargetCodepage == 0) return false;
  return smSourceCodepage != smTargetCodepage || (maxCharSize > 1 && smTargetLength < smSourceLength);
}

template <K S> const uint8_t* TzvStringToStringMapper::SourceBytes(const void* aSource, size_t& aCount) const {
  const auto* s = static_cast<const uint8_t*>(aSource);
  if constexpr (S == K::tkShort) {
    // The stored length byte may claim more than the column holds; the smaller number wins.
    aCount = std::min<size_t>(s[0], smSourceBound);
    return s + 1;
  } else {
    // Stops at the bound, so a column without a terminator is not read past its end.
    aCount = strnlen(reinterpret_cast<const char*>(s), smSourceBound);
    return s;
  }
}

// Counts units for a wide target and bytes for the others. Terminator or length byte must not be
// included, because the routines write it in addition to a full capacity of text.
template <K T> size_t TzvStringToStringMapper::TargetCapacity() const {
  if constexpr (T == K::tkWide)
    return zvWideCapacity(smTargetLength);
  else
    return zvAnsiCapacity(T == K::tkShort ? F::zvtShortString : F::zvtNullString, smTargetLength);
}

template <K S, K T, bool BestFit> void TzvStringToStringMapper::Raise(bool aEncoding) const {
  // Builds a name made of class, direction, text kind, mode and failed step, for example ending in
  // .ToNullStringConvertCheck/WideCharToMultiByte. For a wide target it names the source kind
  // after .From instead.
  TzvString action = ClassName();
  action += T == K::tkWide ? u".From" : u".To";
  action += KindWord(T == K::tkWide ? S : T);
  action += BestFit ? u"Convert" : u"ConvertCheck";
  action += aEncoding ? u"/WideCharToMultiByte" : u"/MultiByteToWideChar";
  // Convert sets ENOBUFS itself when room was lacking. If no error is set, the text is reported as
  // an illegal sequence.
  if (errno == 0) errno = EILSEQ;
  zvRaiseLastOSError(action, 0);
}

template <K S, K T, bool Trim, bool BestFit>
uint32_t TzvStringToStringMapper::Copy(const void* aSource, void* aTarget) const {
  // Used where source and target hold the same kind of unit, so no decoding is needed. A refused
  // value leaves the target untouched.
  const size_t capacity = TargetCapacity<T>();
  if constexpr (T == K::tkWide) {
    const auto* s = static_cast<const uint8_t*>(aSource);
    size_t n = StoredUnitCount(s, smSourceBound);
    // Best fit cuts before it trims, so spaces laid bare by the cut go as well: with capacity 3,
    // "ab cd" is cut to "ab " and stored as "ab".
    if (BestFit && n > capacity) n = capacity;
    if (Trim) n = TrimStoredUnits(s, n);
    // Checking trims before it measures, so trailing spaces alone do not refuse a value: with
    // capacity 3, "ab" followed by two spaces still fits.
    if (!BestFit && n > capacity) return zvmrInvalid;
    auto* t = static_cast<uint8_t*>(aTarget);
    // memmove keeps the result right even if source and target overlap.
    std::memmove(t, s, 2 * n);
    t[2 * n] = t[2 * n + 1] = 0;
  } else {
    size_t n = 0;
    const uint8_t* bytes = SourceBytes<S>(aSource, n);
    if (BestFit && n > capacity) n = capacity;
    if (Trim) n = TrimBytes(bytes, n);
    // The same order as for wide text: best fit has cut before the trim, checking measures after
    // it.
    if (!BestFit && n > capacity) return zvmrInvalid;
    std::memmove(TargetBytes<T>(aTarget), bytes, n);
    EndBytes<T>(aTarget, n);
  }
  return zvmrOk;
}

template <K S, K T, bool Trim, bool BestFit>
uint32_t TzvStringToStringMapper::Convert(const void* aSource, void* aTarget) const {
  // Source text becomes UTF-16 in the thread's buffer first, then goes to the target as units or
  // is encoded into its code page.
  char16_t* units = WorkUnits();
  size_t n = 0;
  if constexpr (S == K::tkWide) {
    const auto* s = static_cast<const uint8_t*>(aSource);
    n = StoredUnitCount(s, smSourceBound);
    if (n > kLongUnits) {
      errno = ENOBUFS;
      Raise<S, T, BestFit>(true);
    }
    std::memcpy(units, s, 2 * n);
  } else {
    size_t k = 0;
    const uint8_t* bytes = SourceBytes<S>(aSource, k);
    if constexpr (T == K::tkWide) {
      // For a wide target the spaces go before decoding, so they count neither against the work
      // buffer nor against the capacity.
      if (Trim) k = TrimBytes(bytes, k);
    }
    const TzvplIcuStatus st =
        zvDecodeInto(smSourceCodepage, bytes, k, units, S == K::tkShort ? kShortUnits : kLongUnits, n, &smReplaced);
    if (st == TzvplIcuStatus::BufferTooSmall && !BestFit && T == K::tkWide) {
      StoreEmpty<T>(aTarget); // more units than any wide column holds
      return zvmrInvalid;
    }
    if (st != TzvplIcuStatus::Ok) {
      if (st == TzvplIcuStatus::BufferTooSmall) errno = ENOBUFS;
      Raise<S, T, BestFit>(false);
    }
  }
  const size_t capacity = TargetCapacity<T>();
  if constexpr (T == K::tkWide) {
    if (n > capacity) {
      if (!BestFit) {
        // A refused value leaves an empty text in the target here, unlike in Copy.
        StoreEmpty<T>(aTarget);
        return zvmrInvalid;
      }
      n = capacity;
    }
    auto* t = static_cast<uint8_t*>(aTarget);
    std::memcpy(t, units, 2 * n);
    t[2 * n] = t[2 * n + 1] = 0;
  } else {
    // The cut is made in whole UTF-16 units before encoding; the encoder then receives the
    // capacity in bytes as its own limit.
    if (BestFit && n > capacity) n = capacity;
    // Trimming follows the cut, so a value that ends in spaces after being shortened loses them
    // too.
    if (Trim) n = TrimUnits(units, n);
    size_t written = 0;
    const TzvplIcuStatus st =
        zvEncodeFitting(smTargetCodepage, units, n, TargetBytes<T>(aTarget), capacity, written, BestFit, &smReplaced);
    // The encoder writes straight into the target, so a refused value is reset to empty instead of
    // leaving whatever it had written.
    if (st == TzvplIcuStatus::BufferTooSmall) {
      StoreEmpty<T>(aTarget);
      return zvmrInvalid;
    }
    if (st != TzvplIcuStatus::Ok) Raise<S, T, BestFit>(true);
    // The end mark comes last, because the number of bytes is known only after encoding.
    EndBytes<T>(aTarget, written);
  }
  return zvmrOk;
}

namespace {

template <K S, K T, bool Trim, bool BestFit> void BindRoutine(const M* aInstance, bool aConvert, TzvMappingMethod& aMapper) {
  // Copy handles two 8-bit kinds or two wide ones, and Convert handles each pair except wide to
  // wide. With if constexpr, a routine that would misread its source is never instantiated. A
  // mixed pair with aConvert false would bind nothing, so Choose passes true for those.
  constexpr bool kCopies = (S == K::tkWide) == (T == K::tkWide);
  constexpr bool kConverts = !(S == K::tkWide && T == K::tkWide);
  if constexpr (kConverts) {
    if (aConvert) return TzvBaseFieldMapper::BindInstance<M, &M::template Convert<S, T, Trim, BestFit>>(aMapper, aInstance);
  }
  if constexpr (kCopies) TzvBaseFieldMapper::BindInstance<M, &M::template Copy<S, T, Trim, BestFit>>(aMapper, aInstance);
}

// Turns the two run-time flags into template arguments, which leaves no mode test in the bound
// routine.
template <K S, K T> void BindPair(const M* aInstance, bool aConvert, bool aBestFit, bool aTrim, TzvMappingMethod& aMapper) {
  if (aBestFit)
    aTrim ? BindRoutine<S, T, true, true>(aInstance, aConvert, aMapper)
          : BindRoutine<S, T, false, true>(aInstance, aConvert, aMapper);
  else
    aTrim ? BindRoutine<S, T, true, false>(aInstance, aConvert, aMapper)
          : BindRoutine<S, T, false, false>(aInstance, aConvert, aMapper);
}

} // namespace

void TzvStringToStringMapper::Choose(K aSource, K aTarget, bool aConvert, bool aPlain, bool aBestFit, bool aTrim,
                                     TzvMappingMethod& aMapper) {
  // Called from the constructors. The routine is bound to this object, so the object must live as
  // long as aMapper is used.
  aMapper.Clear();
  if (smTargetLength < (aTarget == K::tkWide ? 2 : 1)) return; // no room even for the empty text
  // A target that holds every value of the source copies with the cutting routine: it never has to cut.
  const bool bestFit = aBestFit || (aPlain && !aConvert);
  // At most one pair matches. Pairs mixing 8-bit and wide text always convert and wide to wide
  // always copies; aConvert matters only between two 8-bit kinds.
  const auto pair = [&](K s, K t) { return aSource == s && aTarget == t; };
  if (pair(K::tkShort, K::tkShort)) BindPair<K::tkShort, K::tkShort>(this, aConvert, bestFit, aTrim, aMapper);
  else if (pair(K::tkShort, K::tkNull)) BindPair<K::tkShort, K::tkNull>(this, aConvert, bestFit, aTrim, aMapper);
  else if (pair(K::tkNull, K::tkNull)) BindPair<K::tkNull, K::tkNull>(this, aConvert, bestFit, aTrim, aMapper);
  else if (pair(K::tkNull, K::tkShort)) BindPair<K::tkNull, K::tkShort>(this, aConvert, bestFit, aTrim, aMapper);
  else if (pair(K::tkWide, K::tkShort)) BindPair<K::tkWide, K::tkShort>(this, true, bestFit, aTrim, aMapper);
  else if (pair(K::tkWide, K::tkNull)) BindPair<K::tkWide, K::tkNull>(this, true, bestFit, aTrim, aMapper);
  else if (pair(K::tkShort, K::tkWide)) BindPair<K::tkShort, K::tkWide>(this, true, bestFit, aTrim, aMapper);
  else if (pair(K::tkNull, K::tkWide)) BindPair<K::tkNull, K::tkWide>(this, true, bestFit, aTrim, aMapper);
  else if (pair(K::tkWide, K::tkWide)) BindPair<K::tkWide, K::tkWide>(this, false, bestFit, aTrim, aMapper);
}

// ---- the classes ----

namespace {

// Large-object types have no kind of their own here. Callers must test the result before using it,
// unless the type is known to be a string.
std::optional<K> KindOf(F aType) {
  switch (aType) {
  case F::zvtShortString:
    return K::tkShort;
  case F::zvtNullString:
    return K::tkNull;
  case F::zvtWideString:
    return K::tkWide;
  default:
    return std::nullopt;
  }
}

bool IsAnsi(F aType) { return aType == F::zvtShortString || aType == F::zvtNullString; }

// A new instance of C for a pair of its types, else no routine and nil.
template <class C>
TzvBaseFieldMapper* SelectPair(bool aServed, TzvFieldDescriptor* aSourceField, TzvFieldDescriptor* aTargetField,
                               TzvFieldMapperDescriptor* aMapperDesc, TzvMappingMethod& aMapper) {
  // Cleared before the test, so an unserved pair leaves no old routine behind. An instance may
  // still come back with aMapper empty, when the target has no room for even an empty text.
  aMapper.Clear();
  return aServed ? new C(aSourceField, aTargetField, aMapperDesc, aMapper) : nullptr;
}

} // namespace

// The class's selection: an instance when Served (over source and target) holds.
#define ZV_STRING_SELECT(Name, Served)                                                                                 \
  TzvBaseFieldMapper* Name::SelectMapper(TzvFieldDescriptor* aSourceField, TzvAbstractCursor*,                         \
                                         TzvFieldDescriptor* aTargetField, TzvAbstractCursor*,                         \
                                         TzvFieldMapperDescriptor* aMapperDesc, TzvMappingMethod& aMapper) {           \
    const F source = aSourceField->FieldType(), target = aTargetField->FieldType();                                   \
    return SelectPair<Name>(Served, aSourceField, aTargetField, aMapperDesc, aMapper);                                \
  }

// The four 8-bit pairs: code pages decide between a copy and a conversion.
#define ZV_ANSI_PAIR(Name, Source, Target)                                                                             \
  ZV_STRING_SELECT(Name, source == F::Source && target == F::Target)                                                                         \
  Name::Name(TzvFieldDescriptor* aSourceField, TzvFieldDescriptor* aTargetField, TzvFieldMapperDescriptor* aMapperDesc, \
             TzvMappingMethod& aMapper)                                                                                \
      : TzvStringToStringMapper(aSourceField, aTargetField) {                                                          \
    Choose(*KindOf(F::Source), *KindOf(F::Target), NeedsCodePageConversion(), smTargetLength >= smSourceLength,        \
           zvIsBestFit(aMapperDesc), !smSourceFixed && smTargetFixed, aMapper);                                        \
  }

// Each line defines both the selection and the constructor. Spaces are trimmed only from a
// variable-length source into a fixed-length target; fixed to fixed keeps them.
ZV_ANSI_PAIR(TzvShortStringToShortStringMapper, zvtShortString, zvtShortString)
ZV_ANSI_PAIR(TzvShortStringToNullStringMapper, zvtShortString, zvtNullString)
ZV_ANSI_PAIR(TzvNullStringToNullStringMapper, zvtNullString, zvtNullString)
ZV_ANSI_PAIR(TzvNullStringToShortStringMapper, zvtNullString, zvtShortString)
#undef ZV_ANSI_PAIR

ZV_STRING_SELECT(TzvWideStringToAnsiStringMapper, source == F::zvtWideString && IsAnsi(target))

// The target code page is first used by a conversion call: an unknown one raises there.
TzvWideStringToAnsiStringMapper::TzvWideStringToAnsiStringMapper(TzvFieldDescriptor* aSourceField,
                                                                 TzvFieldDescriptor* aTargetField,
                                                                 TzvFieldMapperDescriptor* aMapperDesc,
                                                                 TzvMappingMethod& aMapper)
    : TzvStringToStringMapper(aSourceField, aTargetField) {
  // Cleared here as well, because Choose is skipped when the target is not an 8-bit string.
  aMapper.Clear();
  const std::optional<K> target = KindOf(aTargetField->FieldType());
  if (target && *target != K::tkWide)
    Choose(K::tkWide, *target, true, false, zvIsBestFit(aMapperDesc), !smSourceFixed && smTargetFixed, aMapper);
}

// Selection serves the two 8-bit string types only. The constructor also accepts large-object
// sources, which must therefore be created directly.
ZV_STRING_SELECT(TzvAnsiStringToWideStringMapper, IsAnsi(source) && target == F::zvtWideString)

// Large-object text (Blob, BlobMemo, BlobGraphic) arrives null-terminated; the source code page is first used by a conversion.
TzvAnsiStringToWideStringMapper::TzvAnsiStringToWideStringMapper(TzvFieldDescriptor* aSourceField,
                                                                 TzvFieldDescriptor* aTargetField,
                                                                 TzvFieldMapperDescriptor* aMapperDesc,
                                                                 TzvMappingMethod& aMapper)
    : TzvStringToStringMapper(aSourceField, aTargetField) {
  aMapper.Clear();
  const F source = aSourceField->FieldType();
  // Fixed-length sources keep their trailing spaces, even in a fixed-length target.
  const bool trim = !smSourceFixed && smTargetFixed;
  if (source == F::zvtShortString)
    Choose(K::tkShort, K::tkWide, true, false, zvIsBestFit(aMapperDesc), trim, aMapper);
  else if (source == F::zvtNullString || source == F::zvtBlob || source == F::zvtBlobMemo ||
           source == F::zvtBlobGraphic)
    Choose(K::tkNull, K::tkWide, true, false, zvIsBestFit(aMapperDesc), trim, aMapper);
}

ZV_STRING_SELECT(TzvWideStringToWideStringMapper, source == F::zvtWideString && target == F::zvtWideString)
#undef ZV_STRING_SELECT

TzvWideStringToWideStringMapper::TzvWideStringToWideStringMapper(TzvFieldDescriptor* aSourceField,
                                                                 TzvFieldDescriptor* aTargetField,
                                                                 TzvFieldMapperDescriptor* aMapperDesc,
                                                                 TzvMappingMethod& aMapper)
    : TzvStringToStringMapper(aSourceField, aTargetField) {
  // Both sides are UTF-16, so no code page is involved. A target at least as long as the source
  // gets the cutting routine, as nothing can be lost.
  Choose(K::tkWide, K::tkWide, false, smTargetLength >= smSourceLength, zvIsBestFit(aMapperDesc),
         !smSourceFixed && smTargetFixed, aMapper);
}
