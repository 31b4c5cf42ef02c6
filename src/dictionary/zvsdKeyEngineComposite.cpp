/*
 * Turns record fields into the bytes of a composite key and orders those keys. For each key field
 * an engine, looked up by name in a registry, settles at construction on one comparison and one
 * image builder, held as function pointers. The key engine owns these field engines, lays out a
 * key as optional NULL bits followed by the field images, and sends its comparisons through
 * CompareFields, for keys, records or one of each. Engines must be registered before a key engine
 * is created. Derived engines swap in another builder, so that a key holds digits alone or dates
 * without their time of day.
 */
#include "zvsdKeyEngineComposite.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "zvllConst.h"
#include "zvllLocale.h"
#include "zvllOSError.h"
#include "zvllStringList.h"
#include "zvllUtils.h"
#include "zvplIcu.h"
#include "zvsdConst.h"
#include "zvsdDataDictionary.h"
#include "zvsdFmtBcd.h"
#include "zvsdNativeVariantConverter.h"

namespace {

using T = TzvFieldType;
using E = TzvCompositeKeyFieldEngine;

// Gives each engine class a plain function whose address can stand in its class record, since the
// address of a constructor cannot be taken. The caller owns the new engine.
template <class C> TzvCompositeKeyFieldEngine* CreateFieldEngine(TzvKeyFieldDescriptor* aKeyField) {
  return new C(aKeyField);
}

// Uses only the less-than operator and never subtracts, so extreme integers cannot overflow. A NaN
// is neither less nor greater than anything and therefore compares as equal to every number.
template <class V> inline int32_t CompositeSign(V a, V b) noexcept {
  return a < b ? -1 : (b < a ? 1 : 0);
}
// Key images are packed behind NULL bits and other fields, so a value can start at any address.
// The copy avoids an unaligned typed read.
template <class V> inline V Rd(const uint8_t* p) noexcept {
  V v;
  std::memcpy(&v, p, sizeof(V));
  return v;
}
// Brings results of any size, such as those of memcmp, down to -1, 0 or 1, the range that the
// descending wrappers and the callers work with.
inline int32_t Sign0(int aValue) noexcept {
  return aValue < 0 ? -1 : (aValue > 0 ? 1 : 0);
}
// Folds the 26 ASCII letters alone: 'a' (97) becomes 'A' (65), while bytes from 128 up stay as
// they are. Accented letters therefore remain case-sensitive in byte order.
inline uint8_t FoldAZ(uint8_t c) noexcept {
  return c >= 'a' && c <= 'z' ? static_cast<uint8_t>(c - 32) : c;
}
inline char16_t FoldAZ16(char16_t c) noexcept {
  return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c;
}

// Partial lengths standing for the length of the second / first value.
constexpr int32_t cPartialSecond = 2147483645;
constexpr int32_t cPartialFirst = 2147483646;

// ---- fixed-size types ----

template <class V> int32_t CmpNum(const E*, const uint8_t* a, const uint8_t* b) {
  return CompositeSign(Rd<V>(a), Rd<V>(b));
}
int32_t CmpBool(const E*, const uint8_t* a, const uint8_t* b) {
  return CompositeSign(a[0] != 0, b[0] != 0);
}
// An extended value takes 10 bytes in the image while a long double may be larger. Both variables
// start at zero so that the bytes not copied are defined.
int32_t CmpExtended(const E*, const uint8_t* a, const uint8_t* b) {
  long double x = 0, y = 0;
  std::memcpy(&x, a, 10);
  std::memcpy(&y, b, 10);
  return CompositeSign(x, y);
}
// Calls the hook without testing it, because ChooseRoutines refuses to create an engine for this
// type while the hook is null.
int32_t CmpFmtBcd(const E*, const uint8_t* a, const uint8_t* b) {
  return Sign0(BcdCompareHook(a, b));
}
int32_t CmpBytes(const E* e, const uint8_t* a, const uint8_t* b) {
  return Sign0(std::memcmp(a, b, static_cast<size_t>(e->ckfeKeyLength)));
}
// A length of zero or less means the whole key, and a longer one is clamped to the key length. The
// two special lengths for the first or second value are huge numbers, so here they also end up as
// the whole key.
int32_t PartialBytes(const E* e, const uint8_t* a, const uint8_t* b, int32_t aLen) {
  const int32_t n = aLen > 0 ? std::min(aLen, e->ckfeKeyLength) : e->ckfeKeyLength;
  return Sign0(std::memcmp(a, b, static_cast<size_t>(n)));
}
// Orders by the text form of the GUIDs and not by their 16 bytes, which can give a different
// order. ChooseRoutines takes it for text key fields; other GUID keys use CmpBytes.
int32_t CmpGuidText(const E*, const uint8_t* a, const uint8_t* b) {
  TzvGuid x, y;
  std::memcpy(&x, a, 16);
  std::memcpy(&y, b, 16);
  return Sign0(zvCmpStr(zvGuidToString(x), zvGuidToString(y)));
}

// ---- text ----

// UTF-16 text of 8-bit bytes in the engine's compare code page, on the caller's stack when it fits.
class TzvWideText {
public:
  // Tries the 520-unit stack buffer first. If that is too small, the converter has reported the
  // needed size, and a second call fills a heap string of that size. Any other failure raises an
  // error. Empty text returns early with length 0. As fData may point into the object itself, a
  // copied object would refer to the buffer of its source, so use it as a local variable only.
  TzvWideText(const E* e, const uint8_t* aBytes, size_t aLength) {
    const uint32_t cp = zvResolveCodePage(e->ckfeCompareCodepage != 0 ? e->ckfeCompareCodepage : zvDefaultUserCodePage);
    size_t needed = 0;
    if (aLength == 0) return;
    auto status = zvplIcuToUtf16(cp, reinterpret_cast<const char*>(aBytes), aLength, fStack, std::size(fStack), needed);
    if (status == TzvplIcuStatus::Ok) {
      fData = fStack;
      fLength = needed;
      return;
    }
    if (status == TzvplIcuStatus::BufferTooSmall) {
      fHeap.resize(needed);
      status = zvplIcuToUtf16(cp, reinterpret_cast<const char*>(aBytes), aLength, fHeap.data(), fHeap.size(), needed);
      if (status == TzvplIcuStatus::Ok) {
        fData = fHeap.data();
        fLength = needed;
        return;
      }
    }
    zvRaiseLastOSError(u"CompareKey/MultiByteToWideChar", zvrcOSError);
  }
  const char16_t* Data() const noexcept { return fData; }
  size_t Length() const noexcept { return fLength; }
  // Only ever shortens: a cut beyond the end leaves the text whole.
  void Cut(size_t aUnits) noexcept { fLength = std::min(fLength, aUnits); }

private:
  char16_t fStack[520];
  std::u16string fHeap;
  const char16_t* fData = fStack;
  size_t fLength = 0;
};

inline int32_t Collate(const E* e, const char16_t* a, size_t na, const char16_t* b, size_t nb) {
  return Sign0(zvplIcuCompare(e->ckfeCollator, a, na, b, nb));
}

// Byte runs: the common prefix, then the shorter first.
template <bool Fold> int32_t CmpRuns(const uint8_t* a, size_t na, const uint8_t* b, size_t nb) noexcept {
  // Decides on the common prefix first and on length only when that is equal: "ab" sorts before
  // "abc", but "b" sorts after "abc". The unfolded case can use memcmp, which compares unsigned
  // bytes; the folded case has to go byte by byte.
  const size_t n = std::min(na, nb);
  if (!Fold) {
    const int c = n > 0 ? std::memcmp(a, b, n) : 0;
    return c != 0 ? Sign0(c) : CompositeSign(na, nb);
  }
  for (size_t i = 0; i < n; ++i) {
    const uint8_t x = Fold ? FoldAZ(a[i]) : a[i], y = Fold ? FoldAZ(b[i]) : b[i];
    if (x != y) return x < y ? -1 : 1;
  }
  return CompositeSign(na, nb);
}
// Lengths count UTF-16 units, hence the factor 2 in the byte offsets. The order is that of unit
// values, so a surrogate pair (units from D800) sorts before characters from E000 up, unlike an
// order by code points.
template <bool Fold> int32_t CmpRuns16(const uint8_t* a, size_t na, const uint8_t* b, size_t nb) noexcept {
  const size_t n = std::min(na, nb);
  for (size_t i = 0; i < n; ++i) {
    char16_t x = Rd<char16_t>(a + 2 * i), y = Rd<char16_t>(b + 2 * i);
    if (Fold) {
      x = FoldAZ16(x);
      y = FoldAZ16(y);
    }
    if (x != y) return x < y ? -1 : 1;
  }
  return CompositeSign(na, nb);
}

// Lengths of the text images (bounded by the key's character capacity).
inline size_t ShortLen(const E* e, const uint8_t* p) noexcept {
  // The length byte is not taken at its word: it is limited to the key length less the length byte
  // itself, so a wrong value cannot lead the comparison into the next field.
  return std::min<size_t>(p[0], static_cast<size_t>(e->ckfeKeyLength - 1));
}
// The last byte is reserved for the terminator, so the search covers one byte less than the key.
// Text without a zero in that range counts as filling it: with a key length of 11 the result is at
// most 10.
inline size_t NullLen(const E* e, const uint8_t* p) noexcept {
  const size_t cap = static_cast<size_t>(e->ckfeKeyLength - 1);
  const void* z = std::memchr(p, 0, cap);
  return z != nullptr ? static_cast<const uint8_t*>(z) - p : cap;
}
// The capacity leaves out the terminating unit: 22 bytes hold at most 10 units. Both bytes of a
// unit are combined with OR, because a unit such as U+0041 has one zero byte and only two zero
// bytes end the text. Reading bytes also avoids an alignment demand.
inline size_t WideLen(const E* e, const uint8_t* p) noexcept {
  const size_t cap = static_cast<size_t>(e->ckfeKeyLength / 2 - 1);
  size_t n = 0;
  while (n < cap && (p[2 * n] | p[2 * n + 1]) != 0)
    ++n;
  return n;
}
// The characters compared for a partial length.
inline size_t PartialCut(int32_t aLen, size_t aFirst, size_t aSecond) noexcept {
  // With lengths 5 and 3, cPartialSecond gives 3, so a first value that begins with the second
  // compares as equal. An ordinary length is used as it is, and a negative one becomes 0, which
  // makes both sides empty and equal.
  if (aLen == cPartialFirst) return aFirst;
  if (aLen == cPartialSecond) return aSecond;
  return static_cast<size_t>(std::max(aLen, 0));
}

// Short strings: length byte, characters.
template <bool Fold> int32_t CmpShortBytes(const E* e, const uint8_t* a, const uint8_t* b) {
  return CmpRuns<Fold>(a + 1, ShortLen(e, a), b + 1, ShortLen(e, b));
}
// Each side is cut to the same number of characters but keeps its own length if shorter. With a
// cut of 3, "abcd" equals "abcx", while "ab" still sorts before "abc".
template <bool Fold> int32_t PartialShortBytes(const E* e, const uint8_t* a, const uint8_t* b, int32_t aLen) {
  const size_t na = ShortLen(e, a), nb = ShortLen(e, b), cut = PartialCut(aLen, na, nb);
  return CmpRuns<Fold>(a + 1, std::min(na, cut), b + 1, std::min(nb, cut));
}
// The bytes are converted to UTF-16 first because the collator works on that form; the length byte
// is skipped and only serves to find the end.
int32_t CmpShortLocale(const E* e, const uint8_t* a, const uint8_t* b) {
  TzvWideText x(e, a + 1, ShortLen(e, a)), y(e, b + 1, ShortLen(e, b));
  return Collate(e, x.Data(), x.Length(), y.Data(), y.Length());
}
int32_t PartialShortLocale(const E* e, const uint8_t* a, const uint8_t* b, int32_t aLen) {
  // Cut in UTF-16 units after the conversion, so that no multi-byte character is split.
  TzvWideText x(e, a + 1, ShortLen(e, a)), y(e, b + 1, ShortLen(e, b));
  const size_t cut = PartialCut(aLen, x.Length(), y.Length());
  x.Cut(cut);
  y.Cut(cut);
  return Collate(e, x.Data(), x.Length(), y.Data(), y.Length());
}

// Null strings: characters and a zero byte.
template <bool Fold> int32_t CmpNullBytes(const E* e, const uint8_t* a, const uint8_t* b) {
  return CmpRuns<Fold>(a, NullLen(e, a), b, NullLen(e, b));
}
template <bool Fold> int32_t PartialNullBytes(const E* e, const uint8_t* a, const uint8_t* b, int32_t aLen) {
  const size_t na = NullLen(e, a), nb = NullLen(e, b), cut = PartialCut(aLen, na, nb);
  return CmpRuns<Fold>(a, std::min(na, cut), b, std::min(nb, cut));
}
int32_t CmpNullLocale(const E* e, const uint8_t* a, const uint8_t* b) {
  TzvWideText x(e, a, NullLen(e, a)), y(e, b, NullLen(e, b));
  return Collate(e, x.Data(), x.Length(), y.Data(), y.Length());
}
// Like the short string variant, it cuts after the conversion. The special lengths therefore refer
// to converted UTF-16 units, not to bytes.
int32_t PartialNullLocale(const E* e, const uint8_t* a, const uint8_t* b, int32_t aLen) {
  TzvWideText x(e, a, NullLen(e, a)), y(e, b, NullLen(e, b));
  const size_t cut = PartialCut(aLen, x.Length(), y.Length());
  x.Cut(cut);
  y.Cut(cut);
  return Collate(e, x.Data(), x.Length(), y.Data(), y.Length());
}

// Wide strings: UTF-16 units and a zero unit.
template <bool Fold> int32_t CmpWideUnits(const E* e, const uint8_t* a, const uint8_t* b) {
  return CmpRuns16<Fold>(a, WideLen(e, a), b, WideLen(e, b));
}
template <bool Fold> int32_t PartialWideUnits(const E* e, const uint8_t* a, const uint8_t* b, int32_t aLen) {
  const size_t na = WideLen(e, a), nb = WideLen(e, b), cut = PartialCut(aLen, na, nb);
  return CmpRuns16<Fold>(a, std::min(na, cut), b, std::min(nb, cut));
}
// One body for both forms: without Partial, aLen is ignored. The cut happens before the copy and
// in UTF-16 units, which needs no conversion because the image already holds them.
template <bool Partial>
int32_t WideLocale(const E* e, const uint8_t* a, const uint8_t* b, int32_t aLen) {
  size_t na = WideLen(e, a), nb = WideLen(e, b);
  if (Partial) {
    const size_t cut = PartialCut(aLen, na, nb);
    na = std::min(na, cut);
    nb = std::min(nb, cut);
  }
  // Images may be unaligned: copy to the stack (a key is at most 64 KB).
  char16_t x[zvcKeyImageStackSize / 4], y[zvcKeyImageStackSize / 4];
  // Each array takes half of zvcKeyImageStackSize in bytes. These limits keep the copies below
  // inside the arrays whatever length WideLen has found.
  na = std::min(na, std::size(x));
  nb = std::min(nb, std::size(y));
  std::memcpy(x, a, na * 2);
  std::memcpy(y, b, nb * 2);
  return Collate(e, x, na, y, nb);
}
int32_t CmpWideLocale(const E* e, const uint8_t* a, const uint8_t* b) {
  return WideLocale<false>(e, a, b, 0);
}
int32_t PartialWideLocale(const E* e, const uint8_t* a, const uint8_t* b, int32_t aLen) {
  return WideLocale<true>(e, a, b, aLen);
}

// One character.
template <bool Fold> int32_t CmpCharBytes(const E*, const uint8_t* a, const uint8_t* b) {
  return Fold ? CompositeSign(FoldAZ(a[0]), FoldAZ(b[0])) : CompositeSign(a[0], b[0]);
}
// Converts the single byte as a text of length 1, so its meaning follows the compare code page.
int32_t CmpCharLocale(const E* e, const uint8_t* a, const uint8_t* b) {
  TzvWideText x(e, a, 1), y(e, b, 1);
  return Collate(e, x.Data(), x.Length(), y.Data(), y.Length());
}
template <bool Fold> int32_t CmpWideCharUnits(const E*, const uint8_t* a, const uint8_t* b) {
  const char16_t x = Rd<char16_t>(a), y = Rd<char16_t>(b);
  return Fold ? CompositeSign(FoldAZ16(x), FoldAZ16(y)) : CompositeSign(x, y);
}
int32_t CmpWideCharLocale(const E* e, const uint8_t* a, const uint8_t* b) {
  const char16_t x = Rd<char16_t>(a), y = Rd<char16_t>(b);
  return Collate(e, &x, 1, &y, 1);
}

// ---- direction ----

template <E::TzvCompare F> int32_t Descending(const E* e, const uint8_t* a, const uint8_t* b) {
  // Negating cannot overflow, as the wrapped routines return -1, 0 or 1. Each routine gets a
  // wrapper of its own with its own address, and InlineCompareForm relies on that to tell a
  // descending key from an ascending one.
  return -F(e, a, b);
}
template <E::TzvPartialCompare F> int32_t DescendingPartial(const E* e, const uint8_t* a, const uint8_t* b, int32_t n) {
  return -F(e, a, b, n);
}

// The four routines that belong to one field type. Null in the partial members means that the type
// has no partial comparison, and ChooseRoutines then withdraws the partial record routines too.
struct TzvRoutines {
  E::TzvCompare whole;
  E::TzvCompare wholeDesc;
  E::TzvPartialCompare partial = nullptr;
  E::TzvPartialCompare partialDesc = nullptr;
};
template <E::TzvCompare F> constexpr TzvRoutines Whole() {
  return {F, &Descending<F>};
}
template <E::TzvCompare F, E::TzvPartialCompare P> constexpr TzvRoutines WithPartial() {
  return {F, &Descending<F>, P, &DescendingPartial<P>};
}

// ---- direct routines (record fields) ----

int32_t FieldsByImages(const E* e, const uint8_t* a, const uint8_t* b) {
  // The fallback when a record's bytes differ from the key's: both fields are turned into images
  // and compared as such, so records sort exactly as their keys do. An image must fit into
  // zvcKeyImageStackSize bytes.
  uint8_t x[zvcKeyImageStackSize], y[zvcKeyImageStackSize];
  e->BuildKey(a, x);
  e->BuildKey(b, y);
  return e->CompareKey(x, y);
}
int32_t PartialFieldsByImages(const E* e, const uint8_t* a, const uint8_t* b, int32_t aLen) {
  uint8_t x[zvcKeyImageStackSize], y[zvcKeyImageStackSize];
  e->BuildKey(a, x);
  e->BuildKey(b, y);
  return e->PartialCompareKey(x, y, aLen);
}
// The image comes first and the record field second, and only the field has to be built. Swapping
// the arguments would reverse the sign of the result and build an image out of an image.
int32_t KeyToFieldByImage(const E* e, const uint8_t* aImage, const uint8_t* aField) {
  uint8_t built[zvcKeyImageStackSize];
  e->BuildKey(aField, built);
  return e->CompareKey(aImage, built);
}
int32_t PartialKeyToFieldByImage(const E* e, const uint8_t* aImage, const uint8_t* aField, int32_t aLen) {
  uint8_t built[zvcKeyImageStackSize];
  e->BuildKey(aField, built);
  return e->PartialCompareKey(aImage, built, aLen);
}

// ---- image builders ----

void BuildCopy(const E* e, const uint8_t* aField, uint8_t* aImage) {
  // The length is the smaller one of key and field, so neither buffer is overrun. BuildKey and
  // BuildSearchKey compare the builder with this function's address to recognise fields that they
  // may copy themselves.
  std::memcpy(aImage, aField, static_cast<size_t>(e->ckfeBuildKeyLength));
}
// Shortens the text to the room in the image and corrects the length byte to match. Bytes behind
// the text are not written; the comparisons stop at the length byte and never look at them.
void BuildShortCopy(const E* e, const uint8_t* aField, uint8_t* aImage) {
  const size_t n = std::min<size_t>(aField[0], static_cast<size_t>(e->ckfeBuildKeyLength - 1));
  aImage[0] = static_cast<uint8_t>(n);
  std::memcpy(aImage + 1, aField + 1, n);
}
// Copies without looking for the end and then forces the last byte to zero. Text that fills the
// image loses its last character to the terminator, so every image ends within its own bytes.
void BuildNullCopy(const E* e, const uint8_t* aField, uint8_t* aImage) {
  std::memcpy(aImage, aField, static_cast<size_t>(e->ckfeBuildKeyLength));
  aImage[e->ckfeBuildKeyLength - 1] = 0;
}
// An odd length is rounded down to whole UTF-16 units, then the last unit is set to zero as
// terminator. Below 2 bytes there is no room for a unit and nothing is written.
void BuildWideCopy(const E* e, const uint8_t* aField, uint8_t* aImage) {
  const int32_t n = e->ckfeBuildKeyLength & ~1;
  std::memcpy(aImage, aField, static_cast<size_t>(n));
  if (n >= 2) {
    aImage[n - 2] = 0;
    aImage[n - 1] = 0;
  }
}

// 8-bit text re-encoded: storage code page -> UTF-16 (cut to the key's characters) -> aTarget code page.
size_t Reencode(const E* e, const uint8_t* aText, size_t aLength, uint16_t aTarget, uint8_t* aOut, size_t aRoom,
                const char16_t* aStep) {
  // The detour through UTF-16 lets the cut count characters instead of bytes. The bytes may still
  // be too many afterwards: three characters of 2 bytes each take 6 bytes, and with room for 4 the
  // loop drops one and encodes again. Empty text ends the loop in any case. The return value is
  // the byte count, which short strings store as length byte.
  TzvString wide;
  const uint32_t from = zvResolveCodePage(e->ckfeStorageCodepage);
  if (aLength > 0 &&
      !zvCodePageToString(std::string_view(reinterpret_cast<const char*>(aText), aLength), from, wide))
    zvRaiseLastOSError(TzvString(aStep) + u"/MultiByteToWideChar", zvrcOSError);
  if (wide.size() > static_cast<size_t>(e->ckfeKeyChars)) wide.resize(static_cast<size_t>(e->ckfeKeyChars));
  TzvAnsiString bytes;
  // Characters are dropped from the end until the bytes fit, so that no multi-byte character is cut.
  for (;;) {
    if (!zvStringToCodePage(wide, zvResolveCodePage(aTarget), bytes))
      zvRaiseLastOSError(TzvString(aStep) + u"/WideCharToMultiByte", zvrcOSError);
    if (bytes.size() <= aRoom || wide.empty()) break;
    wide.pop_back();
  }
  const size_t n = std::min(bytes.size(), aRoom);
  std::memcpy(aOut, bytes.data(), n);
  return n;
}
// Clears the whole image first, as Reencode writes only the bytes it produces. The source length
// is limited by the record field and the room by the key, since the two can differ in size.
void BuildShortConvert(const E* e, const uint8_t* aField, uint8_t* aImage) {
  std::memset(aImage, 0, static_cast<size_t>(e->ckfeKeyLength));
  const size_t length = std::min<size_t>(aField[0], static_cast<size_t>(e->ckfeFieldLength - 1));
  aImage[0] = static_cast<uint8_t>(Reencode(e, aField + 1, length, e->ckfeCompareCodepage, aImage + 1,
                                            static_cast<size_t>(e->ckfeKeyLength - 1), u"ShortStrBuildKeyConvert"));
}
// Keeps the storage code page on both sides and is needed only for the cut: in a multi-byte code
// page the number of key characters does not say at which byte to stop.
void BuildShortTruncate(const E* e, const uint8_t* aField, uint8_t* aImage) {
  std::memset(aImage, 0, static_cast<size_t>(e->ckfeKeyLength));
  const size_t length = std::min<size_t>(aField[0], static_cast<size_t>(e->ckfeFieldLength - 1));
  aImage[0] = static_cast<uint8_t>(Reencode(e, aField + 1, length, e->ckfeStorageCodepage, aImage + 1,
                                            static_cast<size_t>(e->ckfeKeyLength - 1), u"ShortStrBuildKeyTruncate"));
}
// Clearing the image first also supplies the terminator: Reencode gets one byte less than the key
// length, so the last byte stays zero. A field without a zero byte is read up to its full length
// and no further.
void BuildNullReencode(const E* e, const uint8_t* aField, uint8_t* aImage, uint16_t aTarget, const char16_t* aStep) {
  std::memset(aImage, 0, static_cast<size_t>(e->ckfeKeyLength));
  const void* z = std::memchr(aField, 0, static_cast<size_t>(e->ckfeFieldLength));
  const size_t length = z != nullptr ? static_cast<const uint8_t*>(z) - aField : e->ckfeFieldLength;
  Reencode(e, aField, length, aTarget, aImage, static_cast<size_t>(e->ckfeKeyLength - 1), aStep);
}
void BuildNullConvert(const E* e, const uint8_t* aField, uint8_t* aImage) {
  BuildNullReencode(e, aField, aImage, e->ckfeCompareCodepage, u"NullStrBuildKeyConvert");
}
void BuildNullTruncate(const E* e, const uint8_t* aField, uint8_t* aImage) {
  BuildNullReencode(e, aField, aImage, e->ckfeStorageCodepage, u"NullStrBuildKeyTruncate");
}

// ---- registry ----

std::mutex gEngineRegistryLock;
// Guarded by gEngineRegistryLock. It is null before the first Register and again once Unregister
// has removed the last entry, so each user has to test it.
TzvStringList* gEngineRegistry = nullptr; // name -> class record (as object)

// The caller must hold gEngineRegistryLock. The mutex is not recursive, so locking here as well
// would block the callers for good.
const TzvKeyFieldEngineClassInfo* FindEngine(const TzvString& aName) {
  if (gEngineRegistry == nullptr) return nullptr;
  const int32_t i = gEngineRegistry->IndexOf(aName);
  return i < 0 ? nullptr : static_cast<const TzvKeyFieldEngineClassInfo*>(zvObjectAsClass(gEngineRegistry->Objects(i)));
}

// Turns an unknown name into an exception that names it, where FindEngine returns null. It also
// expects the lock to be held.
const TzvKeyFieldEngineClassInfo* EngineFor(TzvKeyFieldDescriptor* aKeyField) {
  const TzvKeyFieldEngineClassInfo* cls = FindEngine(aKeyField->KeyFieldEngine());
  if (cls == nullptr)
    throw EzvCompositeKeyFieldEngineException(zvrcSubEngineNotSupported, u"CompositeKeyFieldEngine \"%s\" is not registered",
                                              {aKeyField->KeyFieldEngine()});
  return cls;
}

} // namespace

// A class record links the name, the parent record, the factory and the type check of an engine
// class. The parent links matter: Unregister follows them to find derived engines.
ZV_DEFINE_CLASSINFO(TzvCompositeKeyFieldEngine, TzvKeyFieldEngineClassInfo,
                    (u"TzvCompositeKeyFieldEngine", &TzvPersistent::zvClassInfo,
                     &CreateFieldEngine<TzvCompositeKeyFieldEngine>, &TzvCompositeKeyFieldEngine::SupportsFieldType));
ZV_DEFINE_CLASSINFO(TzvNumbersOnlyCKFE, TzvKeyFieldEngineClassInfo,
                    (u"TzvNumbersOnlyCKFE", &TzvCompositeKeyFieldEngine::zvClassInfo,
                     &CreateFieldEngine<TzvNumbersOnlyCKFE>, &TzvNumbersOnlyCKFE::SupportsFieldType));
ZV_DEFINE_CLASSINFO(TzvDateOnlyCKFE, TzvKeyFieldEngineClassInfo,
                    (u"TzvDateOnlyCKFE", &TzvCompositeKeyFieldEngine::zvClassInfo, &CreateFieldEngine<TzvDateOnlyCKFE>,
                     &TzvDateOnlyCKFE::SupportsFieldType));
// The common parent of the week, month and year engines. zvsdRegisterKeyFieldEngines gives it no
// name of its own, so a key field cannot select it through that set of names.
ZV_DEFINE_CLASSINFO(TzvDateOnlyProcessCKFE, TzvKeyFieldEngineClassInfo,
                    (u"TzvDateOnlyProcessCKFE", &TzvDateOnlyCKFE::zvClassInfo,
                     &CreateFieldEngine<TzvDateOnlyProcessCKFE>, &TzvDateOnlyCKFE::SupportsFieldType));
ZV_DEFINE_CLASSINFO(TzvDateOnlyWeekCKFE, TzvKeyFieldEngineClassInfo,
                    (u"TzvDateOnlyWeekCKFE", &TzvDateOnlyProcessCKFE::zvClassInfo,
                     &CreateFieldEngine<TzvDateOnlyWeekCKFE>, &TzvDateOnlyCKFE::SupportsFieldType));
ZV_DEFINE_CLASSINFO(TzvDateOnlyMonthCKFE, TzvKeyFieldEngineClassInfo,
                    (u"TzvDateOnlyMonthCKFE", &TzvDateOnlyProcessCKFE::zvClassInfo,
                     &CreateFieldEngine<TzvDateOnlyMonthCKFE>, &TzvDateOnlyCKFE::SupportsFieldType));
ZV_DEFINE_CLASSINFO(TzvDateOnlyYearCKFE, TzvKeyFieldEngineClassInfo,
                    (u"TzvDateOnlyYearCKFE", &TzvDateOnlyProcessCKFE::zvClassInfo,
                     &CreateFieldEngine<TzvDateOnlyYearCKFE>, &TzvDateOnlyCKFE::SupportsFieldType));

// ---- registry ------------------------------------------------------------------------------------------------------

void TzvCompositeKeyFieldEngine::Register(const TzvString& aName, const TzvKeyFieldEngineClassInfo* aClass) {
  // The list is set up completely before the first entry goes in. Lookups ignore case, so two
  // names that differ only in case are duplicates, for which the list is set to raise an error.
  std::lock_guard<std::mutex> guard(gEngineRegistryLock);
  if (gEngineRegistry == nullptr) {
    gEngineRegistry = new TzvStringList();
    gEngineRegistry->SetSorted(true);
    gEngineRegistry->SetCaseSensitive(false);
    gEngineRegistry->SetDuplicates(TzvDuplicates::dupError);
  }
  gEngineRegistry->AddObject(aName, zvClassAsObject(aClass));
}

// Removes the entries of every class that inherits from aClass, whatever names they have. It frees
// the list with the last entry, and a later Register starts a new one.
void TzvCompositeKeyFieldEngine::Unregister(const TzvKeyFieldEngineClassInfo* aClass) {
  std::lock_guard<std::mutex> guard(gEngineRegistryLock);
  if (gEngineRegistry == nullptr) return;
  // Runs from the end, because deleting an entry moves the later ones down and a forward loop
  // would skip the next one.
  for (int32_t i = gEngineRegistry->Count() - 1; i >= 0; --i)
    if (zvObjectAsClass(gEngineRegistry->Objects(i))->InheritsFrom(aClass)) gEngineRegistry->Delete(i);
  if (gEngineRegistry->Count() == 0) {
    delete gEngineRegistry;
    gEngineRegistry = nullptr;
  }
}

// Only the lookup runs under the lock. The constructor is called after it is released, so its
// longer work blocks nobody and it could itself use the registry without a deadlock.
TzvCompositeKeyFieldEngine* TzvCompositeKeyFieldEngine::CreateEngine(TzvKeyFieldDescriptor* aKeyField) {
  const TzvKeyFieldEngineClassInfo* cls = nullptr;
  {
    std::lock_guard<std::mutex> guard(gEngineRegistryLock);
    cls = EngineFor(aKeyField);
  }
  return cls->kfeciCreate(aKeyField);
}

// The check is the construction itself: an unknown engine name, a missing field or an unsupported
// type throws from there. The engine is freed at once when all goes well.
void TzvCompositeKeyFieldEngine::CheckValidBase(TzvKeyFieldDescriptor* aKeyField) {
  TzvCompositeKeyFieldEngine* engine = CreateEngine(aKeyField);
  zvFreeAndNil(engine);
}

// Asks the class record, so no engine has to be created. An unknown name gives false and not an
// exception.
bool TzvCompositeKeyFieldEngine::CheckSupportsFieldType(const TzvString& aEngineName, TzvFieldType aType) {
  std::lock_guard<std::mutex> guard(gEngineRegistryLock);
  const TzvKeyFieldEngineClassInfo* cls = FindEngine(aEngineName);
  return cls != nullptr && cls->kfeciSupportsFieldType(aType);
}

TzvString TzvCompositeKeyFieldEngine::RegisteredEngines() {
  std::lock_guard<std::mutex> guard(gEngineRegistryLock);
  return gEngineRegistry != nullptr ? gEngineRegistry->CommaText() : TzvString();
}

// This is a coarse answer that excludes BLOB types only. ChooseRoutines still throws for a type
// without a comparison.
bool TzvCompositeKeyFieldEngine::SupportsFieldType(TzvFieldType aType) {
  return !zvBlobFieldTypes.Contains(aType);
}

void zvsdRegisterKeyFieldEngines() {
  TzvCompositeKeyFieldEngine::Register(u"", &TzvCompositeKeyFieldEngine::zvClassInfo);
  TzvCompositeKeyFieldEngine::Register(u"NumbersOnly", &TzvNumbersOnlyCKFE::zvClassInfo);
  TzvCompositeKeyFieldEngine::Register(u"DateOnly", &TzvDateOnlyCKFE::zvClassInfo);
  TzvCompositeKeyFieldEngine::Register(u"DateOnlyWeek", &TzvDateOnlyWeekCKFE::zvClassInfo);
  TzvCompositeKeyFieldEngine::Register(u"DateOnlyMonth", &TzvDateOnlyMonthCKFE::zvClassInfo);
  TzvCompositeKeyFieldEngine::Register(u"DateOnlyYear", &TzvDateOnlyYearCKFE::zvClassInfo);
}

// The other registered engines descend from this class, so a single call reaches them as well.
void zvsdUnregisterKeyFieldEngines() {
  TzvCompositeKeyFieldEngine::Unregister(&TzvCompositeKeyFieldEngine::zvClassInfo);
}

// ---- creation ------------------------------------------------------------------------------------------------------

TzvCompositeKeyFieldEngine::TzvCompositeKeyFieldEngine(TzvKeyFieldDescriptor* aKeyField) {
  ckfeKeySameAsRecordFormat = &ClassType() == &TzvCompositeKeyFieldEngine::zvClassInfo;
  // A null descriptor and a descriptor without a field end in the same exception, before anything
  // else is read from them.
  TzvFieldDescriptor* field = aKeyField != nullptr ? aKeyField->Field() : nullptr;
  if (field == nullptr) throw EzvCompositeKeyFieldEngineException(zvrcInvalidDescriptorNumber);
  ckfeKeyChars = aKeyField->KeyChars();
  // NULLs come first unless ckfeInvertNull is set. nbAsAscend treats NULL as the smallest value,
  // so it stands first in an ascending field and last in a descending one. The two filter settings
  // do not order anything: they make BuildKey leave out the record.
  switch (aKeyField->NullBehaviour()) {
  case TzvNullBehaviour::nbBottom:
    ckfeInvertNull = true;
    break;
  case TzvNullBehaviour::nbAsAscend:
    ckfeInvertNull = !aKeyField->Ascend();
    break;
  case TzvNullBehaviour::nbFilterNull:
    ckfeFilterNull = true;
    break;
  case TzvNullBehaviour::nbFilterNonNull:
    ckfeFilterNonNull = true;
    break;
  default:
    break;
  }
  ckfeFieldName = field->Name();
  ckfeFieldType = field->FieldType();
  ckfeFieldDecPl = field->DecPl();
  ckfeFieldLength = field->Length();
  ckfeFieldOffset = field->Offset();
  ckfeFieldNumber = aKeyField->FieldNumber();
  ckfeFieldUnits = field->Units();
  const bool text = zvStringFieldTypes.Contains(ckfeFieldType);
  // For text the key has its own number of characters, which can be smaller than the field's;
  // other types keep the units of the field.
  ckfeKeyUnits = text ? ckfeKeyChars : ckfeFieldUnits;
  if (TzvLocaleDescriptor* own = field->UsedLocaleDescriptor(); own != nullptr) ckfeStorageCodepage = own->StorageCodepage();
  ckfeKeyLength = aKeyField->KeyLength();
  // The start value only: ChooseRoutines lowers it further when the key holds fewer characters
  // than the field.
  ckfeBuildKeyLength = std::min(ckfeKeyLength, ckfeFieldLength);
  ckfeLocaleDescriptor = aKeyField->UsedLocaleDescriptor();

  // Ignoring case is recorded twice because two paths use it: the flag makes byte order fold ASCII
  // letters, and the compare flag tells the collator to do it by locale.
  if (auto* t = dynamic_cast<TzvTextKeyFieldDescriptor*>(aKeyField); t != nullptr && t->IgnoreCase()) {
    ckfeIgnoreCase = true;
    ckfeCompareFlags |= zvplNormIgnoreCase;
  }
  // The storage code page comes from the field and the compare code page from the key field's
  // locale, so the two can differ and the text may have to be converted. A locale of 0 counts as
  // none.
  if (ckfeLocaleDescriptor != nullptr && ckfeLocaleDescriptor->Locale() != 0) {
    TzvLocaleDescriptor* l = ckfeLocaleDescriptor;
    ckfeLocale = l->Locale();
    ckfeCompareCodepage = l->CompareCodepage();
    if (l->IgnoreKanaType()) ckfeCompareFlags |= zvplNormIgnoreKanaType;
    if (l->IgnoreNonSpace()) ckfeCompareFlags |= zvplNormIgnoreNonSpace;
    if (l->IgnoreSymbols()) ckfeCompareFlags |= zvplNormIgnoreSymbols;
    if (l->IgnoreWidth()) ckfeCompareFlags |= zvplNormIgnoreWidth;
    if (l->UseStringSort()) ckfeCompareFlags |= zvplSortStringSort;
    // A changed locale version can sort the same text differently, so existing keys may be out of
    // order. That concerns character types only; a number with a locale descriptor does not raise
    // the flag.
    if (!l->CurrentLocaleVersionEqualToBuildVersion())
      ckfeNLSVersionChanged = text || ckfeFieldType == T::zvtChar || ckfeFieldType == T::zvtWideChar ||
                              ckfeFieldType == T::zvtBlobMemo || ckfeFieldType == T::zvtBlobWideMemo;
  }
  // Without a locale, text is ordered by its bytes. Wide text is the exception: there the
  // dictionary decides, found by climbing the owners from the key field. With no dictionary above
  // it, the global switch decides.
  if (ckfeLocale == 0) {
    ckfeUseByteOrder = true;
    if (ckfeFieldType == T::zvtWideChar || ckfeFieldType == T::zvtWideString) {
      TzvDictionaryItem* root = aKeyField;
      while (root != nullptr && dynamic_cast<TzvDataDictionary*>(root) == nullptr)
        root = dynamic_cast<TzvDictionaryItem*>(root->GetOwner());
      if (auto* dd = dynamic_cast<TzvDataDictionary*>(root); dd != nullptr)
        ckfeUseByteOrder = dd->UseByteOrderForWideString();
      else
        ckfeUseByteOrder = !zvDisable30900LocaleFixes;
    }
  } else {
    ckfeUseByteOrder = false;
  }
  if (!ckfeUseByteOrder) {
    // Without a locale of its own (wide text ordered by locale) the system default locale orders.
    const uint32_t lcid = ckfeLocale != 0 ? ckfeLocale : zvSystemDefaultLocale();
    ckfeCollator = zvplIcuCollator(lcid, ckfeCompareFlags);
    if (ckfeCollator == nullptr) zvRaiseLastOSError(u"CompareStringW", zvrcOSError);
  }

  // Conversion needs two known code pages that differ. If either is 0, the text is taken over in
  // the form in which it is stored.
  const bool convert = ckfeStorageCodepage != 0 && ckfeCompareCodepage != 0 &&
                       ckfeStorageCodepage != ckfeCompareCodepage;
  // Tells whether one character can take more than one byte in the code page. If so, a cut at a
  // byte position could split a character.
  auto multiByte = [](uint16_t aCodePage) {
    if (aCodePage == 0) return false;
    int32_t size = 0;
    if (zvplIcuMaxCharSize(zvResolveCodePage(aCodePage), size) != TzvplIcuStatus::Ok) {
      errno = EINVAL;
      zvRaiseLastOSError(u"GetCPInfo", zvrcOSError);
    }
    return size > 1;
  };
  const bool storageMultiByte = text && multiByte(ckfeStorageCodepage);
  // Example: a key of 10 characters on a field of 30 is truncated, and the builder must then stop
  // at the key's limit.
  const bool truncated = text && ckfeKeyChars < ckfeFieldUnits;
  // Has to come last, because it reads the byte order, case, length and type members set above.
  ChooseRoutines(aKeyField, convert, storageMultiByte, truncated);
}

// Recognises the chosen routine by comparing function pointers with a table, so code outside this
// engine can run the same comparison without a call. Date and time fields count as 32-bit and
// currency as 64-bit integers, since they share those routines. Text with folding or a locale is
// not in the table and gives kcfGeneric.
TzvKeyCompareForm TzvCompositeKeyFieldEngine::InlineCompareForm(bool& aDescending, bool& aPartialCuts) const noexcept {
  using F = TzvKeyCompareForm;
  struct TForm {
    TzvCompare Ascending;
    TzvCompare Descending;
    F Form;
    // The partial comparison that goes with the text forms (both sides cut at the partial length).
    TzvPartialCompare PartialAscending;
    TzvPartialCompare PartialDescending;
  };
  static constexpr TForm cForms[] = {
      {&CmpNum<int32_t>, &Descending<&CmpNum<int32_t>>, F::kcfInt32, nullptr, nullptr},
      {&CmpNum<uint32_t>, &Descending<&CmpNum<uint32_t>>, F::kcfUInt32, nullptr, nullptr},
      {&CmpNum<int64_t>, &Descending<&CmpNum<int64_t>>, F::kcfInt64, nullptr, nullptr},
      {&CmpWideUnits<false>, &Descending<&CmpWideUnits<false>>, F::kcfWideUnits, &PartialWideUnits<false>,
       &DescendingPartial<&PartialWideUnits<false>>},
      {&CmpNullBytes<false>, &Descending<&CmpNullBytes<false>>, F::kcfNullBytes, &PartialNullBytes<false>,
       &DescendingPartial<&PartialNullBytes<false>>},
  };
  aDescending = false;
  aPartialCuts = false;
  for (const TForm& form : cForms) {
    if (ckfeCompareKey == form.Ascending) {
      // True only if the partial routine is the one that belongs to this form. For the integer
      // forms the table holds null, so the result is false.
      aPartialCuts = form.PartialAscending != nullptr && ckfePartialCompareKey == form.PartialAscending;
      return form.Form;
    }
    if (ckfeCompareKey == form.Descending) {
      aDescending = true;
      aPartialCuts = form.PartialDescending != nullptr && ckfePartialCompareKey == form.PartialDescending;
      return form.Form;
    }
  }
  return F::kcfGeneric;
}

// Works in three steps: it picks the comparison by type, then the builder by what must happen to
// the text, and last decides whether records can be compared without building images. Direction is
// settled by choosing the plain or the negated routine.
void TzvCompositeKeyFieldEngine::ChooseRoutines(TzvKeyFieldDescriptor* aKeyField, bool aConvert,
                                                bool aStorageMultiByte, bool aTruncated) {
  const bool locale = !ckfeUseByteOrder;
  // Folding here applies to byte order only. With a locale the collator has already been given the
  // ignore-case flag.
  const bool fold = ckfeUseByteOrder && ckfeIgnoreCase;
  TzvRoutines r{};
  switch (ckfeFieldType) {
  case T::zvtBoolean:
    r = Whole<&CmpBool>();
    break;
  case T::zvtChar:
    r = locale ? Whole<&CmpCharLocale>() : (fold ? Whole<&CmpCharBytes<true>>() : Whole<&CmpCharBytes<false>>());
    break;
  case T::zvtWideChar:
    r = locale ? Whole<&CmpWideCharLocale>()
               : (fold ? Whole<&CmpWideCharUnits<true>>() : Whole<&CmpWideCharUnits<false>>());
    break;
  case T::zvtByte:
    r = Whole<&CmpNum<uint8_t>>();
    break;
  case T::zvtWord16:
    r = Whole<&CmpNum<uint16_t>>();
    break;
  case T::zvtWord32:
  case T::zvtAutoInc:
  case T::zvtRecRev:
    r = Whole<&CmpNum<uint32_t>>();
    break;
  case T::zvtInt8:
    r = Whole<&CmpNum<int8_t>>();
    break;
  case T::zvtInt16:
    r = Whole<&CmpNum<int16_t>>();
    break;
  case T::zvtInt32:
  case T::zvtDate:
  case T::zvtTime:
    r = Whole<&CmpNum<int32_t>>();
    break;
  case T::zvtInt64:
  case T::zvtRefNr:
  case T::zvtCurrency:
  case T::zvtBCD:
    r = Whole<&CmpNum<int64_t>>();
    break;
  case T::zvtSingle:
    r = Whole<&CmpNum<float>>();
    break;
  case T::zvtDouble:
  case T::zvtDateTime:
  case T::zvtInterval:
    r = Whole<&CmpNum<double>>();
    break;
  case T::zvtExtended:
    r = Whole<&CmpExtended>();
    break;
  case T::zvtFmtBCD:
    // Checked at creation so that a missing hook shows up as a clear error here and not as a call
    // through null in the middle of a comparison.
    if (BcdCompareHook == nullptr)
      throw EzvCompositeKeyFieldEngineException(zvrcCapabilityNotSupported, u"%s not supported by %s",
                                                {std::u16string_view(u"BcdCompareHook"), ClassName()});
    r = Whole<&CmpFmtBcd>();
    break;
  case T::zvtByteArray:
    r = WithPartial<&CmpBytes, &PartialBytes>();
    break;
  case T::zvtGuid:
    r = dynamic_cast<TzvTextKeyFieldDescriptor*>(aKeyField) != nullptr ? Whole<&CmpGuidText>() : Whole<&CmpBytes>();
    break;
  case T::zvtShortString:
    r = locale ? WithPartial<&CmpShortLocale, &PartialShortLocale>()
               : (fold ? WithPartial<&CmpShortBytes<true>, &PartialShortBytes<true>>()
                       : WithPartial<&CmpShortBytes<false>, &PartialShortBytes<false>>());
    break;
  case T::zvtNullString:
    r = locale ? WithPartial<&CmpNullLocale, &PartialNullLocale>()
               : (fold ? WithPartial<&CmpNullBytes<true>, &PartialNullBytes<true>>()
                       : WithPartial<&CmpNullBytes<false>, &PartialNullBytes<false>>());
    break;
  case T::zvtWideString:
    r = locale ? WithPartial<&CmpWideLocale, &PartialWideLocale>()
               : (fold ? WithPartial<&CmpWideUnits<true>, &PartialWideUnits<true>>()
                       : WithPartial<&CmpWideUnits<false>, &PartialWideUnits<false>>());
    break;
  default:
    throw EzvCompositeKeyFieldEngineException(zvrcCapabilityNotSupported,
                                              u"FieldType \"%s\" not supported by TzvCompositeKeyFieldEngine",
                                              {zvFieldTypeDisplayName(ckfeFieldType)});
  }
  const bool ascending = aKeyField->Ascend();
  ckfeCompareKey = ascending ? r.whole : r.wholeDesc;
  ckfePartialCompareKey = ascending ? r.partial : r.partialDesc;
  // Going through images is correct for any builder, so it is the starting point. The shortcut
  // further down replaces it when the bytes turn out to be the same.
  ckfeCompareFieldDirect = &FieldsByImages;
  ckfePartialCompareFieldDirect = &PartialFieldsByImages;
  ckfeCompareKeyToFieldDirect = &KeyToFieldByImage;
  ckfePartialCompareKeyToFieldDirect = &PartialKeyToFieldByImage;

  bool differs = false;
  switch (ckfeFieldType) {
  case T::zvtShortString:
    ckfeBuildKey = &BuildShortCopy;
    // Conversion goes before truncation, because Reencode also cuts to the key's characters and so
    // covers both.
    if (aConvert) {
      ckfeBuildKey = &BuildShortConvert;
      differs = true;
    } else if (aTruncated) {
      // With one byte per character the plain copy with a shorter length is enough: 10 key
      // characters give a build length of 11, the length byte included. A multi-byte code page
      // needs the character-wise cut instead.
      if (aStorageMultiByte)
        ckfeBuildKey = &BuildShortTruncate;
      else
        ckfeBuildKeyLength = ckfeKeyChars + 1;
      differs = true;
    }
    break;
  case T::zvtNullString:
    ckfeBuildKey = &BuildNullCopy;
    if (aConvert) {
      ckfeBuildKey = &BuildNullConvert;
      differs = true;
    } else if (aTruncated) {
      // The same choice as for short strings; here the extra byte is the zero at the end.
      if (aStorageMultiByte)
        ckfeBuildKey = &BuildNullTruncate;
      else
        ckfeBuildKeyLength = ckfeKeyChars + 1;
      differs = true;
    }
    break;
  case T::zvtWideString:
    ckfeBuildKey = &BuildWideCopy;
    if (aTruncated) {
      // Two bytes for each unit and one more unit for the terminator: 10 characters give 22 bytes,
      // and BuildWideCopy sets the last two to zero.
      ckfeBuildKeyLength = 2 * (ckfeKeyChars + 1);
      differs = true;
    }
    break;
  default:
    ckfeBuildKey = &BuildCopy;
    break;
  }
  // Converted or shortened text cannot be copied back as the original field, so KeyToRecord
  // refuses from here on.
  if (differs) ckfeKeySameAsRecordFormat = false;
  if (!differs && ckfeKeyLength == ckfeFieldLength && ckfeKeySameAsRecordFormat) {
    // The image is the record's bytes: records are compared in place.
    ckfeCompareFieldDirect = ckfeCompareKey;
    ckfeCompareKeyToFieldDirect = ckfeCompareKey;
    ckfePartialCompareFieldDirect = ckfePartialCompareKey;
    ckfePartialCompareKeyToFieldDirect = ckfePartialCompareKey;
  }
  // Types without partial comparison must not keep the image-based partial routines set above, as
  // these would end up calling a null routine.
  if (ckfePartialCompareKey == nullptr) {
    ckfePartialCompareFieldDirect = nullptr;
    ckfePartialCompareKeyToFieldDirect = nullptr;
  }
}

// For derived constructors, to be called after the base constructor has chosen the comparison.
// That comparison stays, but records are now compared through built images: their raw bytes no
// longer match the key. Setting ckfeBuildKey alone would leave record comparisons ordering by the
// original field.
void TzvCompositeKeyFieldEngine::SetBuilder(TzvBuild aBuild) {
  ckfeBuildKey = aBuild;
  ckfeKeySameAsRecordFormat = false;
  ckfeCompareFieldDirect = &FieldsByImages;
  ckfeCompareKeyToFieldDirect = &KeyToFieldByImage;
  ckfePartialCompareFieldDirect = ckfePartialCompareKey != nullptr ? &PartialFieldsByImages : nullptr;
  ckfePartialCompareKeyToFieldDirect = ckfePartialCompareKey != nullptr ? &PartialKeyToFieldByImage : nullptr;
}

// Possible only while the image equals the stored field, since a converted, shortened or reduced
// value does not contain the original.
TzvResult TzvCompositeKeyFieldEngine::KeyToRecord(const uint8_t* aImage, uint8_t* aField) const {
  if (!ckfeKeySameAsRecordFormat) return NotSupported(u"KeyToRecord");
  std::memcpy(aField, aImage, static_cast<size_t>(ckfeBuildKeyLength));
  return 0;
}

// Describes the image and not the record field: it passes the key's length, units and compare code
// page.
TzvVariant TzvCompositeKeyFieldEngine::KeyAsVariant(const uint8_t* aImage) const {
  TzvVariant value;
  VariantFromNative(ckfeFieldType, ckfeCompareCodepage, ckfeKeyUnits, ckfeFieldDecPl, aImage, ckfeKeyLength, value);
  return value;
}

// ---- named engines -------------------------------------------------------------------------------------------------

namespace {

inline bool IsDigit(char16_t c) noexcept {
  return c >= u'0' && c <= u'9';
}

// Keeps the ASCII digits in their order and drops the rest: "A-12/3" becomes length 3 and "123".
// The result is still text, so "10" sorts before "9" and leading zeros count. The loop stops when
// the image is full, and text without digits gives an empty string.
void BuildNumbersShort(const E* e, const uint8_t* aField, uint8_t* aImage) {
  std::memset(aImage, 0, static_cast<size_t>(e->ckfeKeyLength));
  const size_t length = std::min<size_t>(aField[0], static_cast<size_t>(e->ckfeFieldLength - 1));
  const size_t room = static_cast<size_t>(e->ckfeBuildKeyLength - 1);
  size_t n = 0;
  for (size_t i = 0; i < length && n < room; ++i)
    if (IsDigit(aField[1 + i])) aImage[1 + n++] = aField[1 + i];
  aImage[0] = static_cast<uint8_t>(n);
}
// The image starts out as zeros and the last byte is never filled, so a terminator always follows
// the digits. Reading ends at a zero byte or at the field length.
void BuildNumbersNull(const E* e, const uint8_t* aField, uint8_t* aImage) {
  std::memset(aImage, 0, static_cast<size_t>(e->ckfeKeyLength));
  const size_t room = static_cast<size_t>(e->ckfeBuildKeyLength - 1);
  size_t n = 0;
  for (size_t i = 0; i < static_cast<size_t>(e->ckfeFieldLength) && aField[i] != 0 && n < room; ++i)
    if (IsDigit(aField[i])) aImage[n++] = aField[i];
}
// Only U+0030 to U+0039 count as digits; digits of other scripts are dropped. The room leaves out
// the last unit, which stays zero as terminator.
void BuildNumbersWide(const E* e, const uint8_t* aField, uint8_t* aImage) {
  std::memset(aImage, 0, static_cast<size_t>(e->ckfeKeyLength));
  const size_t room = static_cast<size_t>(e->ckfeBuildKeyLength / 2 - 1);
  const size_t units = static_cast<size_t>(e->ckfeFieldLength / 2);
  size_t n = 0;
  for (size_t i = 0; i < units && n < room; ++i) {
    const char16_t c = Rd<char16_t>(aField + 2 * i);
    if (c == 0) break;
    if (IsDigit(c)) std::memcpy(aImage + 2 * n++, &c, 2);
  }
}

constexpr double cMsPerDay = 86400000.0;

// The cast needs an engine of the date family; only TzvDateOnlyCKFE's constructor installs this
// builder. The image keeps the format of the field, a double of milliseconds, so the normal
// comparison still applies.
void BuildDateOnly(const E* e, const uint8_t* aField, uint8_t* aImage) {
  const auto* engine = static_cast<const TzvDateOnlyCKFE*>(e);
  const double stored = Rd<double>(aField);
  // Rounds to whole milliseconds before dividing, so a tiny error in the double just below
  // midnight does not land on the day before.
  const double ms = std::nearbyint(stored);
  // Day numbers count from 1; the stored value counts milliseconds from day 1 at 0:00.
  const int64_t day = static_cast<int64_t>(std::floor(ms / cMsPerDay)) + 1;
  // Example: 90000000 ms is 1.04 days, so floor gives 1 and the day is 2. If ProcessTimeStamp
  // leaves that as it is, the image is 1 * 86400000, midnight of day 2. Floor also works before
  // day 1, where a cast alone would round towards zero.
  const double image = static_cast<double>(engine->ProcessTimeStamp(day) - 1) * cMsPerDay;
  std::memcpy(aImage, &image, 8);
}

// The proleptic Gregorian calendar of day numbers counted from 1 = 0001-01-01 (day 719163 is 1970-01-01).
constexpr int64_t cUnixDay = 719163;

// Counts years from 1 March, so that the leap day is the last day of a year, and works in eras of
// 400 years with 146097 days each. Day 719163 gives z 719468, era 4, doe 135080, yoe 369, doy 306
// and mp 10, which is January 1st; with the step over the year's end that makes 1970.
void DayToDate(int64_t aDay, int64_t& aYear, int32_t& aMonth, int32_t& aDayOfMonth) noexcept {
  const int64_t z = aDay - cUnixDay + 719468;
  // Integer division rounds towards zero; subtracting 146096 first makes it round down for
  // negative values, so doe stays between 0 and 146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // From March on, month lengths repeat in groups of five with 153 days, which lets a division
  // replace a table. The result counts from 0 for March, so 10 and 11 are January and February.
  const int64_t mp = (5 * doy + 2) / 153;
  aDayOfMonth = static_cast<int32_t>(doy - (153 * mp + 2) / 5 + 1);
  aMonth = static_cast<int32_t>(mp < 10 ? mp + 3 : mp - 9);
  aYear = yoe + era * 400 + (aMonth <= 2 ? 1 : 0);
}

// The inverse of DayToDate with the same March-based years. For 1970-01-01 it takes y 1969, era 4,
// yoe 369 and doy 306, which gives doe 135080 and day 719163 again.
int64_t DateToDay(int64_t aYear, int32_t aMonth, int32_t aDayOfMonth) noexcept {
  const int64_t y = aYear - (aMonth <= 2 ? 1 : 0);
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (aMonth > 2 ? aMonth - 3 : aMonth + 9) + 2) / 5 + aDayOfMonth - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468 + cUnixDay;
}

} // namespace

// The base constructor has already set up the comparison for the text type; here only the builder
// is exchanged. A type that is not text ends in an assertion, in line with SupportsFieldType.
TzvNumbersOnlyCKFE::TzvNumbersOnlyCKFE(TzvKeyFieldDescriptor* aKeyField) : TzvCompositeKeyFieldEngine(aKeyField) {
  switch (ckfeFieldType) {
  case T::zvtShortString:
    SetBuilder(&BuildNumbersShort);
    break;
  case T::zvtNullString:
    SetBuilder(&BuildNumbersNull);
    break;
  case T::zvtWideString:
    SetBuilder(&BuildNumbersWide);
    break;
  default:
    throw EAssertionFailed(u"Assertion failure");
  }
}

bool TzvNumbersOnlyCKFE::SupportsFieldType(TzvFieldType aType) {
  return zvStringFieldTypes.Contains(aType);
}

TzvDateOnlyCKFE::TzvDateOnlyCKFE(TzvKeyFieldDescriptor* aKeyField) : TzvCompositeKeyFieldEngine(aKeyField) {
  // The builder reads and writes 8 bytes as a double, which fits this one type only.
  if (ckfeFieldType != T::zvtDateTime) throw EAssertionFailed(u"Assertion failure");
  SetBuilder(&BuildDateOnly);
}

// Goes back to the first day of the week. Day 1 of this calendar is a Monday, and so are 8, 15 and
// so on: day 10 gives 10 - 9 % 7 = 8. Days below 8, zero and negative ones included, become 1.
int64_t TzvDateOnlyWeekCKFE::ProcessTimeStamp(int64_t aDay) const {
  return aDay < 8 ? 1 : aDay - (aDay - 1) % 7;
}

// Subtracting the day of the month leads to its first day: day 719207 is 1970-02-14, and 13 days
// less is 719194, 1 February. Everything before day 32 falls to day 1, which spares the calendar
// arithmetic.
int64_t TzvDateOnlyMonthCKFE::ProcessTimeStamp(int64_t aDay) const {
  if (aDay < 32) return 1;
  int64_t year = 0;
  int32_t month = 0, day = 0;
  DayToDate(aDay, year, month, day);
  return aDay - (day - 1);
}

// Year 1 has 365 days, so anything below 366 becomes day 1. Otherwise the date is split and the
// first of January turned back into a day number: 719207 gives 719163.
int64_t TzvDateOnlyYearCKFE::ProcessTimeStamp(int64_t aDay) const {
  if (aDay < 366) return 1;
  int64_t year = 0;
  int32_t month = 0, day = 0;
  DayToDate(aDay, year, month, day);
  return DateToDay(year, 1, 1);
}

// ---- TzvCompKeyEngine ----------------------------------------------------------------------------------------------

namespace {

template <class C> TzvBaseKeyEngine* CreateCompEngine(TzvBaseKeyDescriptor* aDescriptor) {
  return new C(aDescriptor);
}
// Creates and frees an engine for each key field, so any setting that would make the real key
// engine fail throws here already.
void CheckCompDescriptor(TzvBaseKeyDescriptor* aDescriptor) {
  auto* comp = dynamic_cast<TzvCompKeyDescriptor*>(aDescriptor);
  if (comp == nullptr) throw EInvalidCast(u"Invalid class typecast");
  for (int32_t i = 0; i < comp->KeyFieldCount(); ++i)
    TzvCompositeKeyFieldEngine::CheckValidBase(comp->KeyFields(i));
}

} // namespace

ZV_DEFINE_CLASSINFO(TzvCompKeyEngine, TzvKeyEngineClassInfo,
                    (u"TzvCompKeyEngine", &TzvBaseKeyEngine::zvClassInfo, &CreateCompEngine<TzvCompKeyEngine>,
                     &CheckCompDescriptor));
ZV_DEFINE_CLASSINFO(TzvNoNullCompKeyEngine, TzvKeyEngineClassInfo,
                    (u"TzvNoNullCompKeyEngine", &TzvCompKeyEngine::zvClassInfo,
                     &CreateCompEngine<TzvNoNullCompKeyEngine>, &CheckCompDescriptor));

// Walks the key fields once, creating their engines and giving each image its place behind the
// previous one. The per-field vectors run in parallel: index i means the same key field in each of
// them.
TzvCompKeyEngine::TzvCompKeyEngine(TzvBaseKeyDescriptor* aDescriptor, bool aWithNulls)
    : TzvBaseKeyEngine(aDescriptor), ckeHasNulls(aWithNulls) {
  auto* comp = dynamic_cast<TzvCompKeyDescriptor*>(aDescriptor);
  if (comp == nullptr) throw EInvalidCast(u"Invalid class typecast");
  TzvDictionaryItem* fields = nullptr;
  if (aDescriptor->FindRelatedDescriptorOfType(&TzvFieldsDescriptor::zvClassInfo, fields))
    ckeFieldsDescriptor = dynamic_cast<TzvFieldsDescriptor*>(fields);
  const int32_t n = comp->KeyFieldCount();
  // One NULL bit per field, rounded up to whole bytes: 8 fields need 1 byte and 9 need 2. Without
  // NULLs the images start at 0.
  ckeKeyOffset = aWithNulls ? (n + 7) / 8 : 0;
  try {
    int32_t offset = ckeKeyOffset;
    for (int32_t i = 0; i < n; ++i) {
      TzvKeyFieldDescriptor* keyField = comp->KeyFields(i);
      TzvCompositeKeyFieldEngine* engine = TzvCompositeKeyFieldEngine::CreateEngine(keyField);
      ckeKeyFieldEngines.push_back(engine);
      if (engine->NLSVersionChanged()) bkeNLSVersionChanged = true;
      if (engine->FieldType() == T::zvtExtended) bkeContainsExtended = true;
      // The engine name becomes part of the field name, so one field can occur several times in a
      // key, for instance plain and by week, and each can still be addressed.
      TzvString name = engine->ckfeFieldName;
      if (!keyField->KeyFieldEngine().empty()) name += u"_" + keyField->KeyFieldEngine();
      ckeKeyFieldNames.emplace_back(zvFieldNameLowerCase(name), i);
      // The factor that CompareFields applies to a NULL: 1 puts NULLs first, -1 last.
      ckeKeyFieldInvertNull.push_back(engine->InvertNull() ? -1 : 1);
      ckeKeyFieldOffset.push_back(offset);
      offset += engine->KeyLength();
    }
  } catch (...) {
    // A constructor that throws does not get its destructor run, so the engines created so far
    // have to be freed here.
    for (TzvCompositeKeyFieldEngine*& e : ckeKeyFieldEngines)
      zvFreeAndNil(e);
    throw;
  }
  // GetFieldFromName searches by halves and needs this order. The stable sort keeps equal names in
  // key order, so the first field of that name is found.
  std::stable_sort(ckeKeyFieldNames.begin(), ckeKeyFieldNames.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // A single field of a plain type compares inline in the B*-tree engines (CompareFields' rule for one whole field).
  if (n == 1) {
    const TzvCompositeKeyFieldEngine* e = ckeKeyFieldEngines[0];
    TzvKeyCompareShape shape;
    shape.Form = e->InlineCompareForm(shape.Descending, shape.PartialCuts);
    shape.Nulls = ckeHasNulls;
    shape.NullOrder = static_cast<int8_t>(ckeKeyFieldInvertNull[0]);
    shape.Offset = static_cast<uint16_t>(ckeKeyFieldOffset[0]);
    // The capacity without the terminator, the same limit that WideLen uses: 22 bytes give 10
    // units. The narrow form below follows NullLen.
    if (shape.Form == TzvKeyCompareForm::kcfWideUnits) shape.Units = static_cast<uint16_t>(e->KeyLength() / 2 - 1);
    if (shape.Form == TzvKeyCompareForm::kcfNullBytes) shape.Units = static_cast<uint16_t>(e->KeyLength() - 1);
    bkeCompareShape = shape;
    // A whole copy of 4 or 8 bytes that fills the key behind its NULL flags (BuildOneCopy).
    const int32_t length = e->KeyLength();
    // The field must fill the key entirely, or bytes would be left unwritten when clearing is
    // skipped. A nullable 4-byte integer qualifies with one flag byte and a key length of 5. The
    // builder is not looked at here, so users of ckeOneCopyLength have to check it.
    if ((length == 4 || length == 8) && e->ckfeBuildKeyLength == length && ckeKeyOffset == (ckeHasNulls ? 1 : 0) &&
        static_cast<int32_t>(bkeKeyLength) == ckeKeyOffset + length && ckeKeyFieldOffset[0] == ckeKeyOffset)
      ckeOneCopyLength = length;
  }
}

TzvCompKeyEngine::~TzvCompKeyEngine() {
  for (TzvCompositeKeyFieldEngine*& e : ckeKeyFieldEngines)
    zvFreeAndNil(e);
}

// The name is put into lower case as at construction, or the binary search would miss it. An
// unknown name gives -1.
int32_t TzvCompKeyEngine::GetFieldFromName(const TzvString& aFieldName) {
  const TzvString key = zvFieldNameLowerCase(aFieldName);
  auto it = std::lower_bound(ckeKeyFieldNames.begin(), ckeKeyFieldNames.end(), key,
                             [](const auto& a, const TzvString& k) { return a.first < k; });
  return it != ckeKeyFieldNames.end() && it->first == key ? it->second : -1;
}

IzvFieldDescriptor* TzvCompKeyEngine::GetFieldDescriptor(int32_t aIndex) {
  return aIndex >= 0 && aIndex < GetFieldCount() ? ckeKeyFieldEngines[aIndex] : nullptr;
}

// Throws on a bad index, unlike GetFieldDescriptor, which answers with null.
int32_t TzvCompKeyEngine::GetKeyFieldOffset(int32_t aIndex) {
  if (aIndex < 0 || aIndex >= GetFieldCount()) throw ERangeError(u"Range check error");
  return ckeKeyFieldOffset[aIndex];
}

// Hands a filter the type, size and place of one key value without copying it: aValue points into
// aData and lives only as long as that buffer. False means there is no such field; a NULL field
// returns true with aIsNull set and no value. A null key makes every field NULL.
bool TzvCompKeyEngine::GetFieldForFilter(int32_t aField, const TzvString& aName, const void* aData,
                                         TzvFieldType& aType, int32_t& aSize, bool& aIsNull, const void*& aValue,
                                         uint16_t& aCodePage) {
  const int32_t field = aName.empty() ? aField : GetFieldFromName(aName);
  aValue = nullptr;
  if (field < 0 || field >= GetFieldCount()) return false;
  const TzvCompositeKeyFieldEngine* e = ckeKeyFieldEngines[field];
  const auto* key = static_cast<const uint8_t*>(aData);
  aType = e->FieldType();
  aSize = e->ckfeKeyUnits;
  aCodePage = e->ckfeCompareCodepage;
  aIsNull = key == nullptr || IsNull(key, false, field);
  if (aIsNull) return true;
  aValue = key + ckeKeyFieldOffset[field];
  // The length byte is taken off here, so the value starts at its first character and the size is
  // its actual length instead of the capacity.
  if (aType == T::zvtShortString) {
    aSize = static_cast<const uint8_t*>(aValue)[0];
    aValue = static_cast<const uint8_t*>(aValue) + 1;
  }
  return true;
}

// In a key a set bit means NULL: field 9 is bit 1 of byte 1. Records keep their own flags, which
// the fields descriptor reads. An engine without NULLs answers false for both, without touching
// the descriptor.
bool TzvCompKeyEngine::IsNull(const uint8_t* aBuffer, bool aIsRecord, int32_t aIndex) const noexcept {
  if (!ckeHasNulls) return false;
  if (aIsRecord) return ckeFieldsDescriptor->IsRecordFieldNullFast(ckeKeyFieldEngines[aIndex]->FieldNumber(), aBuffer);
  return ((aBuffer[aIndex >> 3] >> (aIndex & 7)) & 1u) != 0;
}

// Produces the key in which each field is NULL: values zero, flag bytes 0xFF. BuildKey starts from
// this and clears a bit for each value it adds.
void TzvCompKeyEngine::ClearKey(PzvKeyBuffer aKey) {
  if (aKey == nullptr) return;
  std::memset(aKey, 0, bkeKeyLength);
  if (ckeHasNulls) std::memset(aKey, 0xFF, static_cast<size_t>(ckeKeyOffset));
}

// A record can be kept out by the filter or by the NULL settings of a field, both reported as
// zvrcKeyFiltered; aIgnoreFilter turns off both. The NULL check happens while the key is being
// filled, so after such a result the buffer holds no complete key.
TzvResult TzvCompKeyEngine::BuildKey(const void* aRecord, PzvKeyBuffer aKey, TzvRefNr, bool aIgnoreFilter) {
  if (aRecord == nullptr) return zvrcInvalidParameter;
  if (!aIgnoreFilter && FilterRejects(aRecord)) return zvrcKeyFiltered;
  const auto* record = static_cast<const uint8_t*>(aRecord);
  // The length alone is not enough: a date-only key also has 8 bytes, but its value has to be
  // computed. Hence the test for the plain copy builder.
  if (ckeOneCopyLength != 0 && ckeKeyFieldEngines[0]->Builder() == &BuildCopy)
    return BuildOneCopy(record, aKey, aIgnoreFilter);
  if (!ckeHasNulls) {
    for (size_t i = 0; i < ckeKeyFieldEngines.size(); ++i) {
      const TzvCompositeKeyFieldEngine* e = ckeKeyFieldEngines[i];
      e->BuildKey(record + e->FieldOffset(), aKey + ckeKeyFieldOffset[i]);
    }
    return 0;
  }
  ClearKey(aKey);
  for (size_t i = 0; i < ckeKeyFieldEngines.size(); ++i) {
    const TzvCompositeKeyFieldEngine* e = ckeKeyFieldEngines[i];
    // A NULL field keeps its zero bytes and its set flag. Old content of the record field never
    // gets into the key, so the bytes for NULL are alike in all keys.
    if (IsNull(record, true, static_cast<int32_t>(i))) {
      if (e->FilterNull() && !aIgnoreFilter) return zvrcKeyFiltered;
      continue;
    }
    if (e->FilterNonNull() && !aIgnoreFilter) return zvrcKeyFiltered;
    e->BuildKey(record + e->FieldOffset(), aKey + ckeKeyFieldOffset[i]);
    // Clears only this field's bit, since up to eight fields share the byte.
    aKey[i >> 3] = static_cast<uint8_t>(aKey[i >> 3] & ~(1u << (i & 7)));
  }
  return 0;
}

// The general way for a key of one field copied whole (an integer, a float, a date): the same bytes without the
// clearing, the per-field dispatch and the copy's call.
TzvResult TzvCompKeyEngine::BuildOneCopy(const uint8_t* aRecord, PzvKeyBuffer aKey, bool aIgnoreFilter) {
  const TzvCompositeKeyFieldEngine* e = ckeKeyFieldEngines[0];
  uint8_t* image = aKey + ckeKeyOffset;
  const uint8_t* field = aRecord + e->FieldOffset();
  if (ckeHasNulls) {
    // Only a NULL value needs the buffer cleared. Otherwise the flag byte and the image together
    // overwrite the whole key.
    if (ckeFieldsDescriptor->IsRecordFieldNullFast(e->FieldNumber(), aRecord)) {
      if (e->FilterNull() && !aIgnoreFilter) return zvrcKeyFiltered;
      ClearKey(aKey);
      return 0;
    }
    if (e->FilterNonNull() && !aIgnoreFilter) return zvrcKeyFiltered;
    // One field: one byte of NULL flags, every bit set but the field's.
    aKey[0] = 0xFE;
  }
  // The sizes are written as constants so that the compiler can turn each copy into a single move.
  if (ckeOneCopyLength == 4)
    std::memcpy(image, field, 4);
  else
    std::memcpy(image, field, 8);
  return 0;
}

// Builds a key from loose field values instead of a record. They must be the first aCount key
// fields in key order, each matching in field number, type and length. The check of all values
// comes before the first write, so false leaves aKey untouched. A NULL cannot be passed: a null
// pointer is refused.
bool TzvCompKeyEngine::BuildSearchKey(const TzvKeyFieldImage* aFields, int32_t aCount,
                                      PzvKeyBuffer aKey) const noexcept {
  if (aCount <= 0 || static_cast<size_t>(aCount) > ckeKeyFieldEngines.size()) return false;
  for (int32_t i = 0; i < aCount; ++i) {
    const TzvCompositeKeyFieldEngine* e = ckeKeyFieldEngines[static_cast<size_t>(i)];
    const TzvKeyFieldImage& field = aFields[i];
    if (field.Bytes == nullptr || field.FieldNumber != e->FieldNumber() || field.Type != e->FieldType() ||
        field.Length != e->ckfeFieldLength)
      return false;
  }
  // BuildOneCopy's bytes for one whole field copied.
  if (ckeOneCopyLength != 0 && ckeKeyFieldEngines[0]->Builder() == &BuildCopy &&
      ckeOneCopyLength <= aFields[0].Length) {
    if (ckeHasNulls) aKey[0] = 0xFE;
    if (ckeOneCopyLength == 4)
      std::memcpy(aKey + ckeKeyOffset, aFields[0].Bytes, 4);
    else
      std::memcpy(aKey + ckeKeyOffset, aFields[0].Bytes, 8);
    return true;
  }
  // BuildKey's: the fields not given stay NULL (without NULL flags, their bytes lie past every comparison of
  // aCount fields).
  std::memset(aKey, 0, bkeKeyLength);
  // The steps of ClearKey written out, because this method is const and ClearKey is not.
  if (ckeHasNulls) std::memset(aKey, 0xFF, static_cast<size_t>(ckeKeyOffset));
  for (int32_t i = 0; i < aCount; ++i) {
    ckeKeyFieldEngines[static_cast<size_t>(i)]->BuildKey(aFields[i].Bytes,
                                                         aKey + ckeKeyFieldOffset[static_cast<size_t>(i)]);
    if (ckeHasNulls) aKey[i >> 3] = static_cast<uint8_t>(aKey[i >> 3] & ~(1u << (i & 7)));
  }
  return true;
}

// Starts from an initialised record and fills in what the key holds, so fields outside the key
// keep what InitRecord gave them. It stops at the first field whose image cannot be turned back,
// leaving the record partly filled.
TzvResult TzvCompKeyEngine::KeyToRecord(const void* aKey, void* aRecord) {
  if (aKey == nullptr || aRecord == nullptr || ckeFieldsDescriptor == nullptr) return zvrcInvalidParameter;
  const auto* key = static_cast<const uint8_t*>(aKey);
  auto* record = static_cast<uint8_t*>(aRecord);
  ckeFieldsDescriptor->InitRecord(record);
  for (size_t i = 0; i < ckeKeyFieldEngines.size(); ++i) {
    if (IsNull(key, false, static_cast<int32_t>(i))) continue;
    const TzvCompositeKeyFieldEngine* e = ckeKeyFieldEngines[i];
    if (TzvResult r = e->KeyToRecord(key + ckeKeyFieldOffset[i], record + e->FieldOffset()); r != 0) return r;
    ckeFieldsDescriptor->SetRecordFieldNull(e->FieldNumber(), record, false);
  }
  return 0;
}

// Tests field by field and not whole flag bytes, because the unused bits of the last byte are set
// as well: with one field a key without NULLs holds 0xFE.
bool TzvCompKeyEngine::KeyContainsNulls(const void* aKey) {
  if (!ckeHasNulls || aKey == nullptr) return false;
  for (int32_t i = 0; i < GetFieldCount(); ++i)
    if (IsNull(static_cast<const uint8_t*>(aKey), false, i)) return true;
  return false;
}

// Splits a request into whole fields and one field compared in part. With 3 fields, count 2 and
// length 4 mean two whole fields and 4 characters of the third. Count 3 with a length makes the
// third the partial one, as there is no fourth. Count 0 means all fields, or with a length only
// the start of the first.
void TzvCompKeyEngine::LeadingPart(int32_t aFieldCount, int32_t aPartialLen, int32_t& aWhole,
                                   bool& aPartial) const noexcept {
  const auto n = static_cast<int32_t>(ckeKeyFieldEngines.size());
  if (aFieldCount != 0)
    aWhole = aPartialLen == 0 ? std::min(aFieldCount, n) : std::min(aFieldCount, n - 1);
  else
    aWhole = aPartialLen == 0 ? n : 0;
  aWhole = std::max(aWhole, 0);
  aPartial = aPartialLen > 0 && aWhole < n;
}

// Tells whether keys that match a partial bound stand next to each other. In byte order equal
// beginnings do. Under a locale the collator weighs the whole text, so cut texts need not follow
// the order of the full ones. A field without partial comparison is compared whole and keeps the
// order. aWhole then says how many leading fields can still be relied on.
bool TzvCompKeyEngine::PartialBoundFollowsKeyOrder(int32_t aFieldCount, int32_t aPartialLen,
                                                   int32_t& aWhole) const noexcept {
  bool partial = false;
  LeadingPart(aFieldCount, aPartialLen, aWhole, partial);
  if (!partial) return true;
  const TzvCompositeKeyFieldEngine* e = ckeKeyFieldEngines[static_cast<size_t>(aWhole)];
  return !e->HasPartialCompare() || e->UseByteOrder();
}

// Asks for each field in turn whether a partial bound on it could break the order, with i whole
// fields before it and the smallest length, 1. Other kinds of key engines give false.
bool zvKeyOrderMayScatterParts(TzvBaseKeyEngine* aKeyEngine) {
  const auto* comp = dynamic_cast<const TzvCompKeyEngine*>(aKeyEngine);
  if (comp == nullptr) return false;
  int32_t whole = 0;
  for (int32_t i = 0; i < aKeyEngine->GetFieldCount(); ++i)
    if (!comp->PartialBoundFollowsKeyOrder(i, 1, whole)) return true;
  return false;
}

// A bound that is missing, invalid or without a partial length follows the order. aWholeFields is
// written only when the result is false, and then holds the number of leading fields that still
// do.
bool zvBoundFollowsKeyOrder(TzvBaseKeyEngine* aKeyEngine, const TzvRangeInfo* aBound, int32_t* aWholeFields) {
  if (aBound == nullptr || !aBound->riValid || aBound->riPartitial <= 0) return true;
  const auto* comp = dynamic_cast<const TzvCompKeyEngine*>(aKeyEngine);
  int32_t whole = 0;
  if (comp == nullptr || comp->PartialBoundFollowsKeyOrder(aBound->riFieldCount, aBound->riPartitial, whole))
    return true;
  if (aWholeFields != nullptr) *aWholeFields = whole;
  return false;
}

// The one comparison behind keys and records. It goes through the fields in key order and the
// first difference decides. For KeyRecord the key must be a and the record b, as the direct
// routines expect the image first. The two sides find a value in different places: records at the
// field's offset, keys at the image's offset.
int32_t TzvCompKeyEngine::CompareFields(const uint8_t* a, const uint8_t* b, TzvOperands aOperands,
                                        int32_t aFieldCount, int32_t aPartialLen) const {
  int32_t whole = 0;
  bool partial = false;
  LeadingPart(aFieldCount, aPartialLen, whole, partial);
  const bool aIsRecord = aOperands == TzvOperands::RecordRecord;
  const bool bIsRecord = aOperands != TzvOperands::KeyKey;
  const int32_t last = whole + (partial ? 1 : 0);
  for (int32_t i = 0; i < last; ++i) {
    const TzvCompositeKeyFieldEngine* e = ckeKeyFieldEngines[i];
    const bool nullA = IsNull(a, aIsRecord, i), nullB = IsNull(b, bIsRecord, i);
    int32_t c = 0;
    if (nullA || nullB) {
      // NULL is settled before any value is read. Two NULLs are equal; otherwise the factor alone
      // decides: with 1 a NULL on the left gives -1 and comes first, with -1 it gives 1 and comes
      // last. A descending field does not reverse this by itself.
      c = nullA && nullB ? 0 : (nullA ? -ckeKeyFieldInvertNull[i] : ckeKeyFieldInvertNull[i]);
    } else {
      const uint8_t* x = a + (aIsRecord ? e->FieldOffset() : ckeKeyFieldOffset[i]);
      const uint8_t* y = b + (bIsRecord ? e->FieldOffset() : ckeKeyFieldOffset[i]);
      // The field behind the whole ones is cut only if its type can do that. An integer there is
      // compared in full.
      const bool usePartial = i == whole && e->HasPartialCompare();
      switch (aOperands) {
      case TzvOperands::KeyKey:
        c = usePartial ? e->PartialCompareKey(x, y, aPartialLen) : e->CompareKey(x, y);
        break;
      case TzvOperands::KeyRecord:
        c = usePartial ? e->PartialCompareKeyToFieldDirect(x, y, aPartialLen) : e->CompareKeyToFieldDirect(x, y);
        break;
      case TzvOperands::RecordRecord:
        c = usePartial ? e->PartialCompareFieldDirect(x, y, aPartialLen) : e->CompareFieldDirect(x, y);
        break;
      }
    }
    if (c != 0) return c;
  }
  return 0;
}

int32_t TzvCompKeyEngine::CompareKey(const void* aKey1, const void* aKey2, int32_t aFieldCount, int32_t aPartialLen) {
  return CompareFields(static_cast<const uint8_t*>(aKey1), static_cast<const uint8_t*>(aKey2), TzvOperands::KeyKey,
                       aFieldCount, aPartialLen);
}

int32_t TzvCompKeyEngine::CompareKeyToRecord(const void* aKey, const void* aRecord, TzvRefNr, int32_t aFieldCount,
                                             int32_t aPartialLen) {
  return CompareFields(static_cast<const uint8_t*>(aKey), static_cast<const uint8_t*>(aRecord),
                       TzvOperands::KeyRecord, aFieldCount, aPartialLen);
}

int32_t TzvCompKeyEngine::CompareKeyToRecord(const void* aKey, const void* aRecord, TzvRefNr aRefNr) {
  // Zero for count and length stands for the whole key, see LeadingPart.
  return CompareKeyToRecord(aKey, aRecord, aRefNr, 0, 0);
}

int32_t TzvCompKeyEngine::CompareRecord(const void* aRecord1, TzvRefNr, const void* aRecord2, TzvRefNr,
                                        int32_t aFieldCount, int32_t aPartialLen) {
  return CompareFields(static_cast<const uint8_t*>(aRecord1), static_cast<const uint8_t*>(aRecord2),
                       TzvOperands::RecordRecord, aFieldCount, aPartialLen);
}

// aField -1 asks for all fields, and any other index outside the key raises an error. A null key
// gives Null for each value.
TzvKeyValues TzvCompKeyEngine::KeyAsVariant(const void* aKey, int32_t aField) {
  const int32_t n = GetFieldCount();
  if (aField < -1 || aField >= n) zvCheck(zvrcInvalidDescriptorNumber);
  const auto* key = static_cast<const uint8_t*>(aKey);
  auto value = [&](int32_t i) {
    if (key == nullptr || IsNull(key, false, i)) return TzvVariant::Null();
    return ckeKeyFieldEngines[i]->KeyAsVariant(key + ckeKeyFieldOffset[i]);
  };
  if (aField >= 0) return {value(aField)};
  // A key with fewer than two fields still returns one entry: its value, or an empty variant if it
  // has no fields.
  if (n < 2) return {n == 1 ? value(0) : TzvVariant()};
  TzvKeyValues values;
  values.reserve(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i)
    values.push_back(value(i));
  return values;
}
