// Character converters: one 8-bit character (Char) or one UTF-16 unit (WideChar) into numbers (as a single decimal
// digit), Booleans, byte arrays, characters and text, re-encoded where the two fields use different code pages.
#include <algorithm>
#include <cstring>

#include "zvsdFieldMapper.h"
#include "zvsdFieldMapperUtils.h"

using F = TzvFieldType;

// Converts one stored character along one of two routes chosen by SelectMapper. Numbers, Booleans
// and byte arrays go through SelectNonText, which binds stateless routines to the class record and
// yields no object. Character and text targets must pass TextTargetFits and then get an instance
// that keeps the target length and code pages and binds one of its own methods. Per record,
// checking routines refuse or raise for a character they cannot convert, while best-fit string
// routines store an empty string or leave the target alone. A zero character skips code page
// conversion.
ZV_DEFINE_CLASSINFO(TzvCharMapper, TzvFieldMapperClassInfo,
                    (u"TzvCharMapper", &TzvBaseFieldMapper::zvClassInfo, &TzvCharMapper::SelectMapper));
ZV_DEFINE_CLASSINFO(TzvWideCharMapper, TzvFieldMapperClassInfo,
                    (u"TzvWideCharMapper", &TzvBaseFieldMapper::zvClassInfo, &TzvWideCharMapper::SelectMapper));

namespace {

// The character's value as a single decimal digit, or -1. Digits are the same units in the system ANSI code page
// and in UTF-16.
template <class C> int DigitValue(const void* aSource) {
  // '7' gives 7 and 'A' gives -1. A non-digit needs a negative mark because 0 is itself a digit's
  // value.
  const auto c = zvLoad<C>(aSource);
  return c >= C('0') && c <= C('9') ? static_cast<int>(c - C('0')) : -1;
}

template <class C, F T> uint32_t ToNumberCheck(const void* aSource, void* aTarget) {
  const int digit = DigitValue<C>(aSource);
  // Refused before the store, so a character such as 'A' leaves the target untouched.
  if (digit < 0) return zvmrInvalid;
  zvStoreWholeNumber<T>(aTarget, digit);
  return zvmrOk;
}

template <class C, F T> uint32_t ToNumberBestFit(const void* aSource, void* aTarget) {
  // The maximum turns the -1 of a non-digit into 0: 'A' and '0' both store 0, '7' stores 7.
  zvStoreWholeNumber<T>(aTarget, std::max(DigitValue<C>(aSource), 0));
  return zvmrOk;
}

// Accepts six characters, the letters in upper case only; 't' and '2' are invalid and leave the
// target unwritten.
uint32_t CharToBooleanCheck(const void* aSource, void* aTarget) {
  switch (*static_cast<const char*>(aSource)) {
  case '0':
  case 'F':
  case 'N':
    *static_cast<uint8_t*>(aTarget) = 0;
    return zvmrOk;
  case '1':
  case 'T':
  case 'Y':
    *static_cast<uint8_t*>(aTarget) = 0xFF;
    return zvmrOk;
  default:
    return zvmrInvalid;
  }
}

// Everything outside '0', 'F' and 'N' is true, including 'f', '2' and a zero byte.
uint32_t CharToBooleanBestFit(const void* aSource, void* aTarget) {
  const char c = *static_cast<const char*>(aSource);
  *static_cast<uint8_t*>(aTarget) = c == '0' || c == 'F' || c == 'N' ? 0 : 0xFF;
  return zvmrOk;
}

uint32_t WideCharToBooleanCheck(const void* aSource, void* aTarget) {
  const int digit = DigitValue<char16_t>(aSource);
  // The wide form knows digits but no letters: 'T' yields -1 and is refused, as are the digits 2
  // to 9.
  if (digit != 0 && digit != 1) return zvmrInvalid;
  *static_cast<uint8_t*>(aTarget) = digit == 1 ? 0xFF : 0;
  return zvmrOk;
}

// A non-digit is -1 and falls on the false side, so 'T' and 'Y' are false here while the 8-bit
// best-fit form makes them true. The digits 1 to 9 are true.
uint32_t WideCharToBooleanBestFit(const void* aSource, void* aTarget) {
  *static_cast<uint8_t*>(aTarget) = DigitValue<char16_t>(aSource) > 0 ? 0xFF : 0;
  return zvmrOk;
}

uint32_t CharToByteArray(const void* aSource, void* aTarget) {
  *static_cast<uint8_t*>(aTarget) = *static_cast<const uint8_t*>(aSource);
  return zvmrOk;
}
// Copies the unit as stored, without a code page. It writes two bytes, so SelectNonText binds it
// from a target length of 2.
uint32_t WideCharToByteArray2(const void* aSource, void* aTarget) {
  std::memcpy(aTarget, aSource, 2);
  return zvmrOk;
}
// The form for a one-byte target takes the first stored byte, which is the low half in
// little-endian storage: 0x0041 gives 0x41.
uint32_t WideCharToByteArray1(const void* aSource, void* aTarget) {
  std::memcpy(aTarget, aSource, 1);
  return zvmrOk;
}

// The selection of the non-text targets, shared by both classes (C the stored character type).
template <class C>
bool SelectNonText(F aTarget, int32_t aTargetLength, bool aBestFit, TzvBaseFieldMapperClass aClass,
                   TzvMappingMethod& aMapper) {
  // The result tells whether the target type belongs to this group, not whether a routine was
  // bound. True with an empty method still ends the selection in the caller, which then does not
  // try the text targets.
  switch (aTarget) {
#define ZV_CHAR_CASE(t)                                                                                                \
  case F::t:                                                                                                           \
    if (aBestFit)                                                                                                      \
      TzvBaseFieldMapper::BindClass<&ToNumberBestFit<C, F::t>>(aMapper, aClass);                                       \
    else                                                                                                               \
      TzvBaseFieldMapper::BindClass<&ToNumberCheck<C, F::t>>(aMapper, aClass);                                         \
    return true;
    ZV_NUMBER_TARGETS(ZV_CHAR_CASE)
#undef ZV_CHAR_CASE
  case F::zvtBoolean:
    // Decided at compile time by the size of C: letters count as Booleans for Char, digits alone
    // for WideChar.
    if constexpr (sizeof(C) == 1)
      aBestFit ? TzvBaseFieldMapper::BindClass<&CharToBooleanBestFit>(aMapper, aClass)
               : TzvBaseFieldMapper::BindClass<&CharToBooleanCheck>(aMapper, aClass);
    else
      aBestFit ? TzvBaseFieldMapper::BindClass<&WideCharToBooleanBestFit>(aMapper, aClass)
               : TzvBaseFieldMapper::BindClass<&WideCharToBooleanCheck>(aMapper, aClass);
    return true;
  case F::zvtByteArray:
    // At most the target's stored length.
    if (aTargetLength < 1) return true;
    // A Char fits every length left at this point. A WideChar goes over whole from a length of 2
    // and gives its first byte to a target of 1.
    if constexpr (sizeof(C) == 1)
      TzvBaseFieldMapper::BindClass<&CharToByteArray>(aMapper, aClass);
    else if (aTargetLength >= 2)
      TzvBaseFieldMapper::BindClass<&WideCharToByteArray2>(aMapper, aClass);
    else
      TzvBaseFieldMapper::BindClass<&WideCharToByteArray1>(aMapper, aClass);
    return true;
  default:
    return false;
  }
}

// Room for the stored form of one character of each text target.
bool TextTargetFits(F aTarget, int32_t aLength) {
  // Two bytes hold one UTF-16 unit, or one byte of text with its length byte or terminator; a wide
  // string needs two units, so 4. The minimum of 2 also matters later: Reencode and Encode
  // subtract 1 from the length as an unsigned number and must be left with at least one byte.
  switch (aTarget) {
  case F::zvtChar:
    return aLength >= 1;
  case F::zvtWideChar:
  case F::zvtShortString:
  case F::zvtNullString:
    return aLength >= 2;
  case F::zvtWideString:
    return aLength >= 4;
  default:
    return false;
  }
}

} // namespace

// ---- Char ----------------------------------------------------------------------------------------------------------

TzvBaseFieldMapper* TzvCharMapper::SelectMapper(TzvFieldDescriptor* aSourceField, TzvAbstractCursor*,
                                                TzvFieldDescriptor* aTargetField, TzvAbstractCursor*,
                                                TzvFieldMapperDescriptor* aMapperDesc, TzvMappingMethod& aMapper) {
  aMapper.Clear();
  if (aSourceField->FieldType() != F::zvtChar) return nullptr;
  const F target = aTargetField->FieldType();
  // Asked first because these routines need no object; nil is then the normal answer, and aMapper
  // shows whether a routine was bound.
  if (SelectNonText<char>(target, aTargetField->Length(), zvIsBestFit(aMapperDesc), &zvClassInfo, aMapper))
    return nullptr;
  if (!TextTargetFits(target, aTargetField->Length())) return nullptr;
  // A bound method points at this new object, so the object must outlive the last call through
  // aMapper.
  return new TzvCharMapper(aSourceField, aMapper, aMapperDesc, aTargetField);
}

TzvCharMapper::TzvCharMapper(TzvFieldDescriptor* aSourceField, TzvMappingMethod& aMapper,
                             TzvFieldMapperDescriptor* aMapperDesc, TzvFieldDescriptor* aTargetField)
    : ccTargetLength(aTargetField->Length()), ccSourceCodepage(zvFieldCodePage(aSourceField)),
      ccTargetCodepage(zvFieldCodePage(aTargetField)) {
  aMapper.Clear();
  const bool bestFit = zvIsBestFit(aMapperDesc);
  // Both code pages must be non-zero and different; otherwise the byte is copied unchanged. This
  // concerns the 8-bit targets: the wide ones decode from ccSourceCodepage in either case.
  const bool convert = ccSourceCodepage != 0 && ccTargetCodepage != 0 && ccSourceCodepage != ccTargetCodepage;
  using M = TzvCharMapper;
  switch (aTargetField->FieldType()) {
  case F::zvtChar:
    // Char has one converting form for both actions, so a character without a single-byte
    // equivalent is reported as invalid under best fit too.
    convert ? BindInstance<M, &M::ToCharConvert>(aMapper, this) : BindInstance<M, &M::ToChar>(aMapper, this);
    break;
  case F::zvtShortString:
    if (!convert)
      BindInstance<M, &M::ToShortString>(aMapper, this);
    else
      bestFit ? BindInstance<M, &M::ToShortStringConvert>(aMapper, this)
              : BindInstance<M, &M::ToShortStringConvertCheck>(aMapper, this);
    break;
  case F::zvtNullString:
    if (!convert)
      BindInstance<M, &M::ToNullString>(aMapper, this);
    else
      bestFit ? BindInstance<M, &M::ToNullStringConvert>(aMapper, this)
              : BindInstance<M, &M::ToNullStringConvertCheck>(aMapper, this);
    break;
  case F::zvtWideChar:
    bestFit ? BindInstance<M, &M::ToWideCharConvert>(aMapper, this)
            : BindInstance<M, &M::ToWideCharConvertCheck>(aMapper, this);
    break;
  case F::zvtWideString:
    bestFit ? BindInstance<M, &M::ToWideStringConvert>(aMapper, this)
            : BindInstance<M, &M::ToWideStringConvertCheck>(aMapper, this);
    break;
  default:
    break;
  }
}

// Succeeds for exactly one UTF-16 unit. The buffer has room for four, so a byte that decodes to
// several units shows up in the count and is refused. On failure aUnit keeps its value.
bool TzvCharMapper::Decode(uint8_t aChar, char16_t& aUnit) const {
  char16_t units[4];
  size_t count = 0;
  if (zvDecodeInto(ccSourceCodepage, &aChar, 1, units, 4, count) != TzvplIcuStatus::Ok || count != 1) return false;
  aUnit = units[0];
  return true;
}

// Goes through UTF-16 to reach the target code page and, unlike Decode, accepts more than one
// unit. One byte of the target stays free for the caller's length byte or terminator: a length of
// 5 offers 4 bytes.
bool TzvCharMapper::Reencode(uint8_t aChar, uint8_t* aDest, size_t& aWritten) const {
  aWritten = 0;
  char16_t units[4];
  size_t count = 0;
  if (zvDecodeInto(ccSourceCodepage, &aChar, 1, units, 4, count) != TzvplIcuStatus::Ok || count == 0) return false;
  return zvEncodeInto(ccTargetCodepage, units, count, aDest, static_cast<size_t>(ccTargetLength) - 1, aWritten) ==
         TzvplIcuStatus::Ok;
}

uint32_t TzvCharMapper::ToChar(const void* aSource, void* aTarget) const {
  *static_cast<uint8_t*>(aTarget) = *static_cast<const uint8_t*>(aSource);
  return zvmrOk;
}

uint32_t TzvCharMapper::ToCharConvert(const void* aSource, void* aTarget) const {
  const uint8_t c = *static_cast<const uint8_t*>(aSource);
  if (c == 0) {
    *static_cast<uint8_t*>(aTarget) = 0;
    return zvmrOk;
  }
  char16_t unit = 0;
  // Encoding goes to a local buffer because the target may be a single byte. A character that
  // takes two bytes is noticed by the count and refused with the target untouched.
  uint8_t bytes[8];
  size_t written = 0;
  // Decode has to come first: the encoder reads unit, which is set only when Decode succeeds.
  if (!Decode(c, unit) || zvEncodeInto(ccTargetCodepage, &unit, 1, bytes, sizeof(bytes), written) !=
                              TzvplIcuStatus::Ok || written != 1)
    return zvmrInvalid;
  *static_cast<uint8_t*>(aTarget) = bytes[0];
  return zvmrOk;
}

uint32_t TzvCharMapper::ToShortString(const void* aSource, void* aTarget) const {
  zvStoreShortString(aTarget, aSource, 1);
  return zvmrOk;
}

uint32_t TzvCharMapper::ToNullString(const void* aSource, void* aTarget) const {
  zvStoreNullString(aTarget, aSource, 1);
  return zvmrOk;
}

// The action text of both checking string forms names the NullString routine.
uint32_t TzvCharMapper::ToShortStringConvertCheck(const void* aSource, void* aTarget) const {
  auto* t = static_cast<uint8_t*>(aTarget);
  const uint8_t c = *static_cast<const uint8_t*>(aSource);
  size_t written = 0;
  // A zero byte skips the conversion and becomes an empty string. Other characters are written
  // from t + 1, which leaves t[0] for the length; a failure raises and does not return
  // zvmrInvalid.
  if (c != 0 && !Reencode(c, t + 1, written))
    zvRaiseCodePageError(u"TzvCharMapper.ToNullStringConvertCheck/WideCharToMultiByte");
  t[0] = static_cast<uint8_t>(std::min<size_t>(written, 255));
  return zvmrOk;
}

uint32_t TzvCharMapper::ToShortStringConvert(const void* aSource, void* aTarget) const {
  auto* t = static_cast<uint8_t*>(aTarget);
  const uint8_t c = *static_cast<const uint8_t*>(aSource);
  size_t written = 0;
  // A failed conversion ends as an empty string with zvmrOk. The count is reset because Reencode
  // hands it to the encoder, which may have changed it.
  if (c != 0 && !Reencode(c, t + 1, written)) written = 0;
  t[0] = static_cast<uint8_t>(std::min<size_t>(written, 255));
  return zvmrOk;
}

uint32_t TzvCharMapper::ToNullStringConvertCheck(const void* aSource, void* aTarget) const {
  auto* t = static_cast<uint8_t*>(aTarget);
  const uint8_t c = *static_cast<const uint8_t*>(aSource);
  size_t written = 0;
  // The text starts at t itself, since the byte held back by Reencode is the terminator behind it.
  if (c != 0 && !Reencode(c, t, written))
    zvRaiseCodePageError(u"TzvCharMapper.ToNullStringConvertCheck/WideCharToMultiByte");
  // Reencode offers ccTargetLength - 1 bytes, so the terminator stays inside the target: with
  // length 2 it is at t[1] at the latest.
  t[written] = 0;
  return zvmrOk;
}

uint32_t TzvCharMapper::ToNullStringConvert(const void* aSource, void* aTarget) const {
  auto* t = static_cast<uint8_t*>(aTarget);
  const uint8_t c = *static_cast<const uint8_t*>(aSource);
  size_t written = 0;
  // Resetting the count also moves the terminator to t[0], so bytes from a failed attempt are not
  // read as text.
  if (c != 0 && !Reencode(c, t, written)) written = 0;
  t[written] = 0;
  return zvmrOk;
}

uint32_t TzvCharMapper::ToWideCharConvertCheck(const void* aSource, void* aTarget) const {
  const uint8_t c = *static_cast<const uint8_t*>(aSource);
  char16_t unit = 0;
  // Zero is kept as a zero unit without decoding. Any other byte must decode to exactly one unit,
  // or the routine raises.
  if (c != 0 && !Decode(c, unit))
    zvRaiseCodePageError(u"TzvWideCharMapper.ToWideCharConvertCheck/MultiByteToWideChar");
  zvStore<char16_t>(aTarget, unit);
  return zvmrOk;
}

uint32_t TzvCharMapper::ToWideCharConvert(const void* aSource, void* aTarget) const {
  const uint8_t c = *static_cast<const uint8_t*>(aSource);
  char16_t unit = 0;
  if (c != 0 && !Decode(c, unit)) return zvmrOk; // the target keeps its contents
  zvStore<char16_t>(aTarget, unit);
  return zvmrOk;
}

uint32_t TzvCharMapper::ToWideStringConvertCheck(const void* aSource, void* aTarget) const {
  const uint8_t c = *static_cast<const uint8_t*>(aSource);
  char16_t unit = 0;
  if (c != 0 && !Decode(c, unit))
    zvRaiseCodePageError(u"TzvWideCharMapper.ToWideStringConvertCheck/MultiByteToWideChar");
  // One unit is passed even for a zero byte, in which case its value is 0.
  zvStoreWideString(aTarget, &unit, 1);
  return zvmrOk;
}

// A failed decode returns before the store, in contrast to ToNullStringConvert, which empties its
// target.
uint32_t TzvCharMapper::ToWideStringConvert(const void* aSource, void* aTarget) const {
  const uint8_t c = *static_cast<const uint8_t*>(aSource);
  char16_t unit = 0;
  if (c != 0 && !Decode(c, unit)) return zvmrOk; // the target keeps its contents
  zvStoreWideString(aTarget, &unit, 1);
  return zvmrOk;
}

// ---- WideChar ------------------------------------------------------------------------------------------------------

TzvBaseFieldMapper* TzvWideCharMapper::SelectMapper(TzvFieldDescriptor* aSourceField, TzvAbstractCursor*,
                                                    TzvFieldDescriptor* aTargetField, TzvAbstractCursor*,
                                                    TzvFieldMapperDescriptor* aMapperDesc, TzvMappingMethod& aMapper) {
  aMapper.Clear();
  if (aSourceField->FieldType() != F::zvtWideChar) return nullptr;
  const F target = aTargetField->FieldType();
  // Shares the selection with TzvCharMapper; the template argument picks the 16-bit loads and the
  // digit-only Boolean routines.
  if (SelectNonText<char16_t>(target, aTargetField->Length(), zvIsBestFit(aMapperDesc), &zvClassInfo, aMapper))
    return nullptr;
  if (!TextTargetFits(target, aTargetField->Length())) return nullptr;
  return new TzvWideCharMapper(aSourceField, aMapper, aMapperDesc, aTargetField);
}

TzvWideCharMapper::TzvWideCharMapper(TzvFieldDescriptor* aSourceField, TzvMappingMethod& aMapper,
                                     TzvFieldMapperDescriptor* aMapperDesc, TzvFieldDescriptor* aTargetField)
    : wccTargetLength(aTargetField->Length()), wccSourceCodepage(zvFieldCodePage(aSourceField)),
      wccTargetCodepage(zvFieldCodePage(aTargetField)) {
  aMapper.Clear();
  const bool bestFit = zvIsBestFit(aMapperDesc);
  using M = TzvWideCharMapper;
  // No code pages are compared: the source is UTF-16, so 8-bit targets are encoded and wide ones
  // take the unit as it is. The data-loss action makes a difference for the short and null string
  // targets alone.
  switch (aTargetField->FieldType()) {
  case F::zvtChar:
    BindInstance<M, &M::ToChar>(aMapper, this);
    break;
  case F::zvtWideChar:
    BindInstance<M, &M::ToWideChar>(aMapper, this);
    break;
  case F::zvtWideString:
    BindInstance<M, &M::ToWideString>(aMapper, this);
    break;
  case F::zvtShortString:
    bestFit ? BindInstance<M, &M::ToShortStringBestFit>(aMapper, this)
            : BindInstance<M, &M::ToShortStringCheck>(aMapper, this);
    break;
  case F::zvtNullString:
    bestFit ? BindInstance<M, &M::ToNullStringBestFit>(aMapper, this)
            : BindInstance<M, &M::ToNullStringCheck>(aMapper, this);
    break;
  default:
    break;
  }
}

// Serves the four 8-bit string forms and holds back one target byte for their length byte or
// terminator. The status travels as an int, so callers cast it back to TzvplIcuStatus before
// comparing.
int TzvWideCharMapper::Encode(char16_t aUnit, uint8_t* aDest, size_t& aWritten) const {
  return static_cast<int>(
      zvEncodeInto(wccTargetCodepage, &aUnit, 1, aDest, static_cast<size_t>(wccTargetLength) - 1, aWritten));
}

uint32_t TzvWideCharMapper::ToChar(const void* aSource, void* aTarget) const {
  const char16_t unit = zvLoad<char16_t>(aSource);
  // The local buffer lets the character show its full size; encoding straight into a one-byte
  // field could run past its end.
  uint8_t bytes[8];
  size_t written = 0;
  // A zero unit skips the encoder and leaves written at 0, so 0 is stored below.
  if (unit != 0 &&
      zvEncodeInto(wccTargetCodepage, &unit, 1, bytes, sizeof(bytes), written) != TzvplIcuStatus::Ok)
    return zvmrInvalid;
  // A character that needs more than one byte leaves 0.
  *static_cast<uint8_t*>(aTarget) = written == 1 ? bytes[0] : 0;
  return zvmrOk;
}

uint32_t TzvWideCharMapper::ToWideChar(const void* aSource, void* aTarget) const {
  std::memcpy(aTarget, aSource, 2);
  return zvmrOk;
}

uint32_t TzvWideCharMapper::ToWideString(const void* aSource, void* aTarget) const {
  const char16_t unit = zvLoad<char16_t>(aSource);
  zvStoreWideString(aTarget, &unit, 1);
  return zvmrOk;
}

uint32_t TzvWideCharMapper::ToShortStringCheck(const void* aSource, void* aTarget) const {
  auto* t = static_cast<uint8_t*>(aTarget);
  const char16_t unit = zvLoad<char16_t>(aSource);
  size_t written = 0;
  if (unit != 0) {
    const auto st = static_cast<TzvplIcuStatus>(Encode(unit, t + 1, written));
    // Too little room concerns this value and is answered as invalid, while other failures raise.
    // With a target length of 2 one byte is available, so a character of two bytes ends here and
    // t[0] keeps its old length.
    if (st == TzvplIcuStatus::BufferTooSmall) return zvmrInvalid;
    if (st != TzvplIcuStatus::Ok) zvRaiseCodePageError(u"TzvWideCharMapper.ToShortStringConvertCheck/WideCharToMultiByte");
  }
  t[0] = static_cast<uint8_t>(std::min<size_t>(written, 255));
  return zvmrOk;
}

uint32_t TzvWideCharMapper::ToShortStringBestFit(const void* aSource, void* aTarget) const {
  auto* t = static_cast<uint8_t*>(aTarget);
  const char16_t unit = zvLoad<char16_t>(aSource);
  size_t written = 0;
  // Every failure, too little room included, gives an empty string and zvmrOk; the length byte is
  // written after the encoding, from the corrected count.
  if (unit != 0 && static_cast<TzvplIcuStatus>(Encode(unit, t + 1, written)) != TzvplIcuStatus::Ok) written = 0;
  t[0] = static_cast<uint8_t>(std::min<size_t>(written, 255));
  return zvmrOk;
}

uint32_t TzvWideCharMapper::ToNullStringCheck(const void* aSource, void* aTarget) const {
  auto* t = static_cast<uint8_t*>(aTarget);
  const char16_t unit = zvLoad<char16_t>(aSource);
  size_t written = 0;
  if (unit != 0) {
    // Encodes from the first byte, as the reserved byte lies at the end here.
    const auto st = static_cast<TzvplIcuStatus>(Encode(unit, t, written));
    if (st == TzvplIcuStatus::BufferTooSmall) return zvmrInvalid;
    if (st != TzvplIcuStatus::Ok) zvRaiseCodePageError(u"TzvWideCharMapper.ToNullStringConvertCheck/WideCharToMultiByte");
  }
  // A zero unit leaves written at 0 and so becomes an empty string.
  t[written] = 0;
  return zvmrOk;
}

uint32_t TzvWideCharMapper::ToNullStringBestFit(const void* aSource, void* aTarget) const {
  auto* t = static_cast<uint8_t*>(aTarget);
  const char16_t unit = zvLoad<char16_t>(aSource);
  size_t written = 0;
  // With the count back at 0 the terminator goes to t[0] and hides whatever the encoder had
  // already written.
  if (unit != 0 && static_cast<TzvplIcuStatus>(Encode(unit, t, written)) != TzvplIcuStatus::Ok) written = 0;
  t[written] = 0;
  return zvmrOk;
}
