// Boolean, GUID and byte-array converters.
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "zvsdFieldMapper.h"
#include "zvsdFieldMapperUtils.h"

using F = TzvFieldType;

// Turns one stored Boolean, GUID or byte array into the target field's stored form, in two phases.
// Selection runs for a field pair: each SelectMapper empties the method, checks the source type,
// then weighs the target's type and lengths. The Boolean and GUID routines carry no state, so they
// are bound to the class record and nil is returned; a byte array conversion needs lengths and
// code pages, so its constructor keeps them and binds the new object. The bound routine then works
// on raw record buffers and relies on the room that selection established.
ZV_DEFINE_CLASSINFO(TzvBooleanMapper, TzvFieldMapperClassInfo,
                    (u"TzvBooleanMapper", &TzvBaseFieldMapper::zvClassInfo, &TzvBooleanMapper::SelectMapper));
ZV_DEFINE_CLASSINFO(TzvGuidMapper, TzvFieldMapperClassInfo,
                    (u"TzvGuidMapper", &TzvBaseFieldMapper::zvClassInfo, &TzvGuidMapper::SelectMapper));
ZV_DEFINE_CLASSINFO(TzvByteArrayMapper, TzvFieldMapperClassInfo,
                    (u"TzvByteArrayMapper", &TzvBaseFieldMapper::zvClassInfo, &TzvByteArrayMapper::SelectMapper));

// ---- Boolean -------------------------------------------------------------------------------------------------------

namespace {

// Numbers: any non-zero byte is true, and true is 1 (ten thousand ten-thousandths for Currency and BCD). Reading the
// byte as a signed number would turn the 255 these converters write for true into -1, and raise for a Byte target.
template <F T> uint32_t BooleanToNumber(const void* aSource, void* aTarget) {
  // The template argument fixes the target's stored form at compile time; a stored 1 and a stored
  // 255 both arrive here as 1.
  zvStoreWholeNumber<T>(aTarget, *static_cast<const uint8_t*>(aSource) != 0 ? 1 : 0);
  return zvmrOk;
}

// Copies the byte unchanged, unlike the number and byte-array forms, which reduce it to two
// values: a stored 1 stays 1 here and does not become 255.
uint32_t BooleanToBoolean(const void* aSource, void* aTarget) {
  *static_cast<uint8_t*>(aTarget) = *static_cast<const uint8_t*>(aSource);
  return zvmrOk;
}

char BooleanDigit(const void* aSource) { return *static_cast<const uint8_t*>(aSource) != 0 ? '1' : '0'; }

uint32_t BooleanToChar(const void* aSource, void* aTarget) {
  *static_cast<char*>(aTarget) = BooleanDigit(aSource);
  return zvmrOk;
}
uint32_t BooleanToWideChar(const void* aSource, void* aTarget) {
  // The digit is ASCII, so widening it gives the same character in UTF-16 and no code page is
  // involved.
  zvStore<char16_t>(aTarget, static_cast<char16_t>(BooleanDigit(aSource)));
  return zvmrOk;
}
uint32_t BooleanToShortString(const void* aSource, void* aTarget) {
  const char digit = BooleanDigit(aSource);
  zvStoreShortString(aTarget, &digit, 1);
  return zvmrOk;
}
uint32_t BooleanToNullString(const void* aSource, void* aTarget) {
  const char digit = BooleanDigit(aSource);
  zvStoreNullString(aTarget, &digit, 1);
  return zvmrOk;
}
uint32_t BooleanToWideString(const void* aSource, void* aTarget) {
  const char16_t digit = static_cast<char16_t>(BooleanDigit(aSource));
  // The count is in UTF-16 units, so it is 1 and not 2 bytes.
  zvStoreWideString(aTarget, &digit, 1);
  return zvmrOk;
}
// Normalises to 0xFF or 0x00, so a stored 1 becomes 0xFF. Bytes after the first are not written,
// whatever the target's length.
uint32_t BooleanToByteArray(const void* aSource, void* aTarget) {
  *static_cast<uint8_t*>(aTarget) = *static_cast<const uint8_t*>(aSource) != 0 ? 0xFF : 0x00;
  return zvmrOk;
}

} // namespace

// Chooses by target type and length alone; the data-loss action has no influence. The nil result
// says nothing about success, so a caller has to look at whether aMapper was bound.
TzvBaseFieldMapper* TzvBooleanMapper::SelectMapper(TzvFieldDescriptor* aSourceField, TzvAbstractCursor*,
                                                   TzvFieldDescriptor* aTargetField, TzvAbstractCursor*,
                                                   TzvFieldMapperDescriptor*, TzvMappingMethod& aMapper) {
  // Emptied first, so that each early return leaves no routine from a class asked before.
  aMapper.Clear();
  if (aSourceField->FieldType() != F::zvtBoolean) return nullptr;
  const int32_t length = aTargetField->Length();
  // Covers the number, Boolean, Char and byte-array targets, which have no length test of their
  // own below.
  if (length < 1) return nullptr;
  const TzvBaseFieldMapperClass self = &zvClassInfo;
  switch (aTargetField->FieldType()) {
#define ZV_BOOLEAN_CASE(t)                                                                                             \
  case F::t:                                                                                                           \
    BindClass<&BooleanToNumber<F::t>>(aMapper, self);                                                                  \
    break;
    ZV_NUMBER_TARGETS(ZV_BOOLEAN_CASE)
#undef ZV_BOOLEAN_CASE
  case F::zvtBoolean:
    BindClass<&BooleanToBoolean>(aMapper, self);
    break;
  case F::zvtChar:
    BindClass<&BooleanToChar>(aMapper, self);
    break;
  case F::zvtByteArray:
    BindClass<&BooleanToByteArray>(aMapper, self);
    break;
  // The text targets need room for the digit and its length byte or terminator.
  case F::zvtWideChar:
    if (length >= 2) BindClass<&BooleanToWideChar>(aMapper, self);
    break;
  case F::zvtShortString:
    if (length >= 2) BindClass<&BooleanToShortString>(aMapper, self);
    break;
  case F::zvtNullString:
    if (length >= 2) BindClass<&BooleanToNullString>(aMapper, self);
    break;
  case F::zvtWideString:
    // Four bytes are two UTF-16 units, the digit and its terminator; a target of 2 or 3 bytes has
    // no room for both.
    if (length >= 4) BindClass<&BooleanToWideString>(aMapper, self);
    break;
  default:
    break;
  }
  return nullptr;
}

// ---- GUID ----------------------------------------------------------------------------------------------------------

namespace {

// 32 hexadecimal digits, 4 hyphens and 2 braces make 38 characters. A length byte or terminator is
// not counted.
constexpr size_t kGuidTextLength = 38;

// The registry form: the first three groups are the little-endian 32- and 16-bit fields, the last two the remaining
// bytes in stored order.
TzvString GuidText(const void* aSource) {
  // Stored bytes 78 56 34 12 load as D1 = 0x12345678, so the text begins with 12345678 although
  // the bytes lie in the opposite order.
  const auto* b = static_cast<const uint8_t*>(aSource);
  TzvGuid g;
  g.D1 = zvLoad<uint32_t>(b);
  g.D2 = zvLoad<uint16_t>(b + 4);
  g.D3 = zvLoad<uint16_t>(b + 6);
  std::memcpy(g.D4, b + 8, 8);
  return zvGuidToString(g);
}

// Serves GUID and byte-array targets alike. The bytes keep their stored order, so a GUID written
// to an array and taken back by TzvByteArrayMapper::ToGuid is unchanged.
uint32_t GuidCopy(const void* aSource, void* aTarget) {
  std::memcpy(aTarget, aSource, 16);
  return zvmrOk;
}
// Fills exactly 38 characters and adds no terminator, so callers pass the length on. The loop does
// not look at the text's length and needs at least 38 units from GuidText. Narrowing by cast loses
// nothing, as digits, hexadecimal letters, hyphens and braces are ASCII.
void GuidAnsiText(const void* aSource, char (&aText)[kGuidTextLength]) {
  const TzvString text = GuidText(aSource);
  for (size_t i = 0; i < kGuidTextLength; ++i) aText[i] = static_cast<char>(text[i]);
}
uint32_t GuidToShortString(const void* aSource, void* aTarget) {
  char text[kGuidTextLength];
  GuidAnsiText(aSource, text);
  zvStoreShortString(aTarget, text, kGuidTextLength);
  return zvmrOk;
}
uint32_t GuidToNullString(const void* aSource, void* aTarget) {
  char text[kGuidTextLength];
  GuidAnsiText(aSource, text);
  zvStoreNullString(aTarget, text, kGuidTextLength);
  return zvmrOk;
}
uint32_t GuidToWideString(const void* aSource, void* aTarget) {
  const TzvString text = GuidText(aSource);
  zvStoreWideString(aTarget, text.data(), kGuidTextLength);
  return zvmrOk;
}

} // namespace

// A text target too short for the whole GUID is refused, not cut, whatever the data-loss action,
// because the mapping description is not consulted.
TzvBaseFieldMapper* TzvGuidMapper::SelectMapper(TzvFieldDescriptor* aSourceField, TzvAbstractCursor*,
                                                TzvFieldDescriptor* aTargetField, TzvAbstractCursor*,
                                                TzvFieldMapperDescriptor*, TzvMappingMethod& aMapper) {
  aMapper.Clear();
  if (aSourceField->FieldType() != F::zvtGuid) return nullptr;
  const TzvBaseFieldMapperClass self = &zvClassInfo;
  const int32_t units = aTargetField->Units();
  // The strict comparison leaves a unit for the length byte or terminator: 39 units are enough, 38
  // are not.
  const bool textFits = units > static_cast<int32_t>(kGuidTextLength);
  switch (aTargetField->FieldType()) {
  case F::zvtGuid:
    BindClass<&GuidCopy>(aMapper, self);
    break;
  case F::zvtByteArray:
    // GuidCopy writes 16 bytes unconditionally, so both measures of the target must reach 16.
    if (units >= 16 && aTargetField->Length() >= 16) BindClass<&GuidCopy>(aMapper, self);
    break;
  case F::zvtShortString:
    if (textFits) BindClass<&GuidToShortString>(aMapper, self);
    break;
  case F::zvtNullString:
    if (textFits) BindClass<&GuidToNullString>(aMapper, self);
    break;
  case F::zvtWideString:
    if (textFits) BindClass<&GuidToWideString>(aMapper, self);
    break;
  default:
    break;
  }
  return nullptr;
}

// ---- byte array ----------------------------------------------------------------------------------------------------

namespace {
// The conversion forms decode into this many characters; a longer text is an operating-system error.
constexpr size_t kDecodeBufferLength = 256;
} // namespace

TzvBaseFieldMapper* TzvByteArrayMapper::SelectMapper(TzvFieldDescriptor* aSourceField, TzvAbstractCursor*,
                                                     TzvFieldDescriptor* aTargetField, TzvAbstractCursor*,
                                                     TzvFieldMapperDescriptor* aMapperDesc,
                                                     TzvMappingMethod& aMapper) {
  aMapper.Clear();
  if (aSourceField->FieldType() != F::zvtByteArray) return nullptr;
  switch (aTargetField->FieldType()) {
  case F::zvtByteArray:
  case F::zvtGuid:
  case F::zvtShortString:
  case F::zvtNullString:
  case F::zvtWideString:
    // An instance comes back for each of these target types, even when its constructor finds the
    // lengths unsuitable and binds nothing; aMapper tells the cases apart. Once a routine is
    // bound, aMapper.Data points at this object, which must stay alive as long as the method is
    // called.
    return new TzvByteArrayMapper(aSourceField, aMapper, aMapperDesc, aTargetField);
  default:
    return nullptr;
  }
}

// Best fit accepts a shorter target and leaves the cutting to the routine. Otherwise a pair whose
// lengths could lose data gets no routine, except for re-encoded text, where the test waits for
// the actual value.
TzvByteArrayMapper::TzvByteArrayMapper(TzvFieldDescriptor* aSourceField, TzvMappingMethod& aMapper,
                                       TzvFieldMapperDescriptor* aMapperDesc, TzvFieldDescriptor* aTargetField)
    : bamSourceLength(aSourceField->Length()), bamTargetLength(aTargetField->Length()),
      bamSourceCodepage(zvFieldCodePage(aSourceField)), bamTargetCodepage(zvFieldCodePage(aTargetField)) {
  aMapper.Clear();
  const bool bestFit = zvIsBestFit(aMapperDesc);
  const int32_t n = bamSourceLength, t = bamTargetLength;
  using M = TzvByteArrayMapper;
  switch (aTargetField->FieldType()) {
  case F::zvtByteArray:
    // Without best fit the target must be at least as long as the source, which lets CopyArray
    // copy without a limit: 8 bytes into 10 is bound, 10 into 8 is not.
    if (bestFit)
      BindInstance<M, &M::CopyArrayBestFit>(aMapper, this);
    else if (t >= n)
      BindInstance<M, &M::CopyArray>(aMapper, this);
    break;
  case F::zvtGuid:
    if (bestFit)
      BindInstance<M, &M::ToGuidBestFit>(aMapper, this);
    else if (n >= 16)
      BindInstance<M, &M::ToGuid>(aMapper, this);
    break;
  case F::zvtShortString:
  case F::zvtNullString: {
    // One byte is needed for the length or terminator. EncodeText later subtracts it from the
    // target length as an unsigned number, so a length of 0 must not get past this point.
    if (t < 1) break;
    const bool shortString = aTargetField->FieldType() == F::zvtShortString;
    bool convert = false;
    // A code page of 0 on either side turns re-encoding off and the bytes are copied as they are.
    // With equal code pages, decoding still matters if the target is shorter and characters can
    // take several bytes: cutting a UTF-8 value from 10 bytes to 5 could split a character.
    if (bamSourceCodepage != 0 && bamTargetCodepage != 0) {
      int32_t maxCharSize = 1;
      if (bamSourceCodepage != bamTargetCodepage)
        convert = true;
      else if (t < n && zvplIcuMaxCharSize(bamTargetCodepage, maxCharSize) == TzvplIcuStatus::Ok && maxCharSize > 1)
        convert = true;
    }
    // No length is compared here, because the encoded size depends on each value; the Check forms
    // answer zvmrInvalid for one that does not fit.
    if (convert) {
      if (shortString)
        bestFit ? BindInstance<M, &M::ToShortStringConvert>(aMapper, this)
                : BindInstance<M, &M::ToShortStringConvertCheck>(aMapper, this);
      else
        bestFit ? BindInstance<M, &M::ToNullStringConvert>(aMapper, this)
                : BindInstance<M, &M::ToNullStringConvertCheck>(aMapper, this);
    } else if (bestFit || n < t) {
      // Without best fit this needs n < t: 10 source bytes require a target of at least 11, the
      // extra byte being the length or terminator.
      shortString ? BindInstance<M, &M::ToShortString>(aMapper, this)
                  : BindInstance<M, &M::ToNullString>(aMapper, this);
    }
    break;
  }
  case F::zvtWideString:
    if (t < 2) break;
    // For the checking form t / 2 is the target size in units, one of which stays reserved: with t
    // = 20, a source of up to 9 bytes is accepted, counting one unit per byte.
    if (bestFit)
      BindInstance<M, &M::ToWideString>(aMapper, this);
    else if (n < t / 2)
      BindInstance<M, &M::ToWideStringCheck>(aMapper, this);
    break;
  default:
    break;
  }
}

uint32_t TzvByteArrayMapper::CopyArray(const void* aSource, void* aTarget) const {
  std::memcpy(aTarget, aSource, static_cast<size_t>(bamSourceLength));
  return zvmrOk;
}

// The smaller length limits both the read and the write: 10 bytes into 4 copies 4, and 4 into 10
// also copies 4, leaving the other 6 as they were.
uint32_t TzvByteArrayMapper::CopyArrayBestFit(const void* aSource, void* aTarget) const {
  std::memcpy(aTarget, aSource, static_cast<size_t>(std::min(bamSourceLength, bamTargetLength)));
  return zvmrOk;
}

uint32_t TzvByteArrayMapper::ToGuid(const void* aSource, void* aTarget) const {
  std::memcpy(aTarget, aSource, 16);
  return zvmrOk;
}

// The array may be shorter than a GUID here, so the limit keeps the read inside the source field.
uint32_t TzvByteArrayMapper::ToGuidBestFit(const void* aSource, void* aTarget) const {
  std::memcpy(aTarget, aSource, static_cast<size_t>(std::min(bamSourceLength, 16)));
  return zvmrOk;
}

uint32_t TzvByteArrayMapper::ToShortString(const void* aSource, void* aTarget) const {
  const size_t count =
      std::min(static_cast<size_t>(bamSourceLength), zvAnsiCapacity(F::zvtShortString, bamTargetLength));
  zvStoreShortString(aTarget, aSource, count);
  return zvmrOk;
}

uint32_t TzvByteArrayMapper::ToNullString(const void* aSource, void* aTarget) const {
  const size_t count = std::min(static_cast<size_t>(bamSourceLength), zvAnsiCapacity(F::zvtNullString, bamTargetLength));
  zvStoreNullString(aTarget, aSource, count);
  return zvmrOk;
}

// Decodes for the four converting string routines, each of which passes a buffer of
// kDecodeBufferLength units. A source that is empty or starts with a zero byte is empty text and
// gives 0 without calling the decoder.
size_t TzvByteArrayMapper::DecodeSmall(const void* aSource, char16_t* aText, const char16_t* aAction) const {
  if (bamSourceLength <= 0 || *static_cast<const uint8_t*>(aSource) == 0) return 0;
  size_t count = 0;
  const TzvplIcuStatus st = zvDecodeInto(bamSourceCodepage, aSource, static_cast<size_t>(bamSourceLength), aText,
                                         kDecodeBufferLength, count);
  if (st == TzvplIcuStatus::BufferTooSmall) {
    // Set before the call, so the buffer error is in place when zvRaiseCodePageError runs. Best
    // fit makes no difference: a text too long for the buffer raises in either form.
    errno = ENOBUFS;
    zvRaiseCodePageError(aAction);
  }
  if (st != TzvplIcuStatus::Ok) zvRaiseCodePageError(aAction);
  return count;
}

// Holds one target byte back for the caller's length byte or terminator: a target of 11 offers 10.
// False means the text did not fit and leaves the outcome to the caller; other failures raise with
// aAction.
bool TzvByteArrayMapper::EncodeText(const char16_t* aText, size_t aCount, uint8_t* aDest, size_t& aWritten,
                                    bool aBestFit, const char16_t* aAction) const {
  const TzvplIcuStatus st = zvEncodeFitting(bamTargetCodepage, aText, aCount, aDest,
                                            static_cast<size_t>(bamTargetLength) - 1, aWritten, aBestFit);
  if (st == TzvplIcuStatus::BufferTooSmall) return false;
  if (st != TzvplIcuStatus::Ok) zvRaiseCodePageError(aAction);
  return true;
}

uint32_t TzvByteArrayMapper::ToShortStringConvert(const void* aSource, void* aTarget) const {
  std::array<char16_t, kDecodeBufferLength> text;
  const size_t count = DecodeSmall(aSource, text.data(), u"TzvByteArrayMapper.ToShortStringConvert/MultiByteToWideChar");
  uint8_t* dest = static_cast<uint8_t*>(aTarget);
  size_t written = 0;
  EncodeText(text.data(), count, dest + 1, written, true,
             u"TzvByteArrayMapper.ToShortStringConvert/WideCharToMultiByte");
  // A length byte can state at most 255, so a larger count is capped.
  dest[0] = static_cast<uint8_t>(std::min<size_t>(written, 255));
  return zvmrOk;
}

uint32_t TzvByteArrayMapper::ToShortStringConvertCheck(const void* aSource, void* aTarget) const {
  std::array<char16_t, kDecodeBufferLength> text;
  const size_t count =
      DecodeSmall(aSource, text.data(), u"TzvByteArrayMapper.ToShortStringConvertCheck/MultiByteToWideChar");
  uint8_t* dest = static_cast<uint8_t*>(aTarget);
  size_t written = 0;
  const bool fits = EncodeText(text.data(), count, dest + 1, written, false,
                               u"TzvByteArrayMapper.ToShortStringConvertCheck/WideCharToMultiByte");
  // A value is refused if it exceeds the target's bytes, or if it fits a large field but not a
  // length byte. Setting the length to 0 leaves an empty string instead of a length over partly
  // written bytes.
  if (!fits || written > 255) {
    dest[0] = 0;
    return zvmrInvalid;
  }
  dest[0] = static_cast<uint8_t>(written);
  return zvmrOk;
}

uint32_t TzvByteArrayMapper::ToNullStringConvert(const void* aSource, void* aTarget) const {
  std::array<char16_t, kDecodeBufferLength> text;
  const size_t count = DecodeSmall(aSource, text.data(), u"TzvByteArrayMapper.ToNullStringConvert/MultiByteToWideChar");
  uint8_t* dest = static_cast<uint8_t*>(aTarget);
  size_t written = 0;
  EncodeText(text.data(), count, dest, written, true, u"TzvByteArrayMapper.ToNullStringConvert/WideCharToMultiByte");
  // The encoder was given bamTargetLength - 1 bytes, so the terminator has its place: with length
  // 11, index 10 at the latest.
  dest[written] = 0;
  return zvmrOk;
}

uint32_t TzvByteArrayMapper::ToNullStringConvertCheck(const void* aSource, void* aTarget) const {
  std::array<char16_t, kDecodeBufferLength> text;
  const size_t count =
      DecodeSmall(aSource, text.data(), u"TzvByteArrayMapper.ToNullStringConvertCheck/MultiByteToWideChar");
  uint8_t* dest = static_cast<uint8_t*>(aTarget);
  size_t written = 0;
  if (!EncodeText(text.data(), count, dest, written, false,
                  u"TzvByteArrayMapper.ToNullStringConvertCheck/WideCharToMultiByte")) {
    dest[0] = 0;
    return zvmrInvalid;
  }
  dest[written] = 0;
  return zvmrOk;
}

namespace {

// A decode buffer on the stack for the usual sizes, on the heap beyond them.
class TzvUnitBuffer {
public:
  // Up to 512 units use the array and allocate nothing; from 513 the vector is used, and Data
  // tells the cases apart by whether it is empty.
  explicit TzvUnitBuffer(size_t aSize) {
    if (aSize > fLocal.size()) fHeap.resize(aSize);
  }
  char16_t* Data() noexcept { return fHeap.empty() ? fLocal.data() : fHeap.data(); }

private:
  std::array<char16_t, 512> fLocal;
  std::vector<char16_t> fHeap;
};

} // namespace

// The fit is tested by decoding into a separate buffer limited to the target's capacity, so the
// target is written once, when the outcome is known.
uint32_t TzvByteArrayMapper::ToWideStringCheck(const void* aSource, void* aTarget) const {
  const size_t units = zvWideCapacity(bamTargetLength);
  size_t count = 0;
  if (bamSourceLength > 0 && *static_cast<const uint8_t*>(aSource) != 0) {
    TzvUnitBuffer buffer(units);
    const TzvplIcuStatus st = zvDecodeInto(bamSourceCodepage, aSource, static_cast<size_t>(bamSourceLength),
                                           buffer.Data(), units, count);
    if (st == TzvplIcuStatus::BufferTooSmall) {
      zvStoreWideString(aTarget, nullptr, 0);
      return zvmrInvalid;
    }
    if (st != TzvplIcuStatus::Ok) zvRaiseCodePageError(u"TzvByteArrayMapper.ToWideStringCheck/MultiByteToWideChar");
    zvStoreWideString(aTarget, buffer.Data(), count);
    return zvmrOk;
  }
  zvStoreWideString(aTarget, nullptr, 0);
  return zvmrOk;
}

// Tries a single decode first and takes the longer path when room runs out. With 10 units of room
// and a text of 15, the first attempt fails, the second decodes all 15 into a buffer of that size,
// and the first 10 are stored.
uint32_t TzvByteArrayMapper::ToWideString(const void* aSource, void* aTarget) const {
  static constexpr const char16_t* kAction = u"TzvByteArrayMapper.ToWideString/MultiByteToWideChar";
  const size_t units = zvWideCapacity(bamTargetLength);
  if (bamSourceLength <= 0 || *static_cast<const uint8_t*>(aSource) == 0) {
    zvStoreWideString(aTarget, nullptr, 0);
    return zvmrOk;
  }
  size_t count = 0;
  {
    TzvUnitBuffer buffer(units);
    const TzvplIcuStatus st = zvDecodeInto(bamSourceCodepage, aSource, static_cast<size_t>(bamSourceLength),
                                           buffer.Data(), units, count);
    if (st == TzvplIcuStatus::Ok) {
      zvStoreWideString(aTarget, buffer.Data(), count);
      return zvmrOk;
    }
    if (st != TzvplIcuStatus::BufferTooSmall) zvRaiseCodePageError(kAction);
  }
  // Too long: the bytes up to the first zero byte, of which the first units characters.
  const auto* bytes = static_cast<const uint8_t*>(aSource);
  // The search is bounded by the field length because a full array need not contain a zero byte;
  // in that case the whole field is decoded.
  const void* zero = std::memchr(bytes, 0, static_cast<size_t>(bamSourceLength));
  const size_t length = zero != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - bytes)
                                        : static_cast<size_t>(bamSourceLength);
  size_t needed = 0;
  // Without a buffer, this call serves for its count: needed receives the number of units and
  // sizes the buffer for the real decode.
  if (zvDecodeInto(bamSourceCodepage, bytes, length, nullptr, 0, needed) != TzvplIcuStatus::Ok)
    zvRaiseCodePageError(kAction);
  TzvUnitBuffer buffer(needed);
  if (zvDecodeInto(bamSourceCodepage, bytes, length, buffer.Data(), needed, count) != TzvplIcuStatus::Ok)
    zvRaiseCodePageError(kAction);
  zvStoreWideString(aTarget, buffer.Data(), std::min(count, units));
  return zvmrOk;
}
