// Helpers shared by the converter routines: unaligned loads and stores of native values, the stored forms of the
// text types, code-page calls and what the routines read of a field descriptor. Internal to the conversion layer.
#pragma once

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>

#include "zvllEndian.h"
#include "zvllLocale.h"
#include "zvllOSError.h"
#include "zvllSysUtils.h"
#include "zvplIcu.h"
#include "zvsdFieldDescriptor.h"
#include "zvsdTypes.h"

static_assert(std::endian::native == std::endian::little, "record buffers hold little-endian values");

inline constexpr uint32_t zvmrOk = 0;
inline constexpr uint32_t zvmrInvalid = 10002; // "Invalid field transformation."

// Record buffers have no alignment: every native value is read and written through memcpy.
template <class T> inline T zvLoad(const void* aSource) noexcept {
  T value;
  std::memcpy(&value, aSource, sizeof(T));
  return value;
}
template <class T> inline void zvStore(void* aTarget, T aValue) noexcept { std::memcpy(aTarget, &aValue, sizeof(T)); }

// The numeric targets that hold a plain number (no character, text, Boolean or byte array).
#define ZV_NUMBER_TARGETS(X)                                                                                           \
  X(zvtByte) X(zvtWord16) X(zvtWord32) X(zvtInt8) X(zvtInt16) X(zvtInt32) X(zvtInt64) X(zvtAutoInc) X(zvtSingle)      \
  X(zvtDouble) X(zvtExtended) X(zvtCurrency) X(zvtRecRev) X(zvtBCD)

// The bounds of the integer field types (Int64 for every other type).
constexpr int64_t zvIntegerMin(TzvFieldType aType) noexcept {
  using F = TzvFieldType;
  return aType == F::zvtInt8    ? -128
         : aType == F::zvtInt16 ? -32768
         : aType == F::zvtInt32 ? -2147483648LL
         : aType == F::zvtByte || aType == F::zvtWord16 || aType == F::zvtWord32 || aType == F::zvtAutoInc ||
                 aType == F::zvtRecRev
             ? 0
             : INT64_MIN;
}
constexpr int64_t zvIntegerMax(TzvFieldType aType) noexcept {
  using F = TzvFieldType;
  return aType == F::zvtByte     ? 255
         : aType == F::zvtWord16 ? 65535
         : aType == F::zvtWord32 || aType == F::zvtAutoInc || aType == F::zvtRecRev ? 4294967295LL
         : aType == F::zvtInt8                                                       ? 127
         : aType == F::zvtInt16                                                      ? 32767
         : aType == F::zvtInt32                                                      ? 2147483647
                                                                                     : INT64_MAX;
}

// The stored value of an integer field type, zero- or sign-extended (8 bytes for every other type).
inline int64_t zvReadStoredInteger(TzvFieldType aType, const void* aSource) noexcept {
  using F = TzvFieldType;
  switch (aType) {
  case F::zvtByte:
    return zvLoad<uint8_t>(aSource);
  case F::zvtWord16:
    return zvLoad<uint16_t>(aSource);
  case F::zvtWord32:
  case F::zvtAutoInc:
  case F::zvtRecRev:
    return zvLoad<uint32_t>(aSource);
  case F::zvtInt8:
    return zvLoad<int8_t>(aSource);
  case F::zvtInt16:
    return zvLoad<int16_t>(aSource);
  case F::zvtInt32:
    return zvLoad<int32_t>(aSource);
  default:
    return zvLoad<int64_t>(aSource);
  }
}

// Stores a small whole number in the stored form of a numeric target (Currency and BCD as ten-thousandths).
template <TzvFieldType T> inline void zvStoreWholeNumber(void* aTarget, int64_t aValue) noexcept {
  using F = TzvFieldType;
  if constexpr (T == F::zvtByte || T == F::zvtInt8)
    zvStore<uint8_t>(aTarget, static_cast<uint8_t>(aValue));
  else if constexpr (T == F::zvtWord16 || T == F::zvtInt16)
    zvStore<uint16_t>(aTarget, static_cast<uint16_t>(aValue));
  else if constexpr (T == F::zvtWord32 || T == F::zvtInt32 || T == F::zvtAutoInc || T == F::zvtRecRev)
    zvStore<uint32_t>(aTarget, static_cast<uint32_t>(aValue));
  else if constexpr (T == F::zvtInt64)
    zvStore<int64_t>(aTarget, aValue);
  else if constexpr (T == F::zvtSingle)
    zvStore<float>(aTarget, static_cast<float>(aValue));
  else if constexpr (T == F::zvtDouble)
    zvStore<double>(aTarget, static_cast<double>(aValue));
  else if constexpr (T == F::zvtExtended)
    zvWriteExtendedLE(aTarget, static_cast<long double>(aValue));
  else if constexpr (T == F::zvtCurrency || T == F::zvtBCD)
    zvStore<int64_t>(aTarget, aValue * 10000);
  else
    static_assert(T == F::zvtByte, "not a number target");
}

// ---- what the routines read of a field ----

// The storage code page of the field's effective locale, 0 without one.
inline uint16_t zvFieldCodePage(TzvFieldDescriptor* aField) { return aField->UsedStorageCodePage(); }
// A code page for a conversion call: 0 means the system ANSI code page.
inline uint32_t zvCallCodePage(uint16_t aCodePage) noexcept {
  return aCodePage != 0 ? aCodePage : zvProcessAnsiCodePage;
}
// The format settings of the field's effective locale, else of the system default locale.
inline const TzvFormatSettings& zvFieldFormatSettings(TzvFieldDescriptor* aField) {
  TzvLocaleDescriptor* locale = aField->UsedLocaleDescriptor();
  const uint32_t id = locale != nullptr && locale->Locale() != 0 ? locale->Locale() : zvplLocaleSystemDefault;
  return zvFormatSettingFromLocaleID(id);
}

// ---- code pages ----

// A failed code-page call: the operating-system error (11047) naming routine and call.
[[noreturn]] inline void zvRaiseCodePageError(const char16_t* aAction) {
  if (errno == 0) errno = EILSEQ;
  zvRaiseLastOSError(aAction, 0);
}

// The most bytes one character of the code page takes; a code page the system does not know raises the
// operating-system error naming the converter class being made.
inline int32_t zvCodePageMaxCharSize(uint16_t aCodePage, const TzvString& aClassName) {
  int32_t size = 1;
  if (zvplIcuMaxCharSize(zvCallCodePage(aCodePage), size) != TzvplIcuStatus::Ok) {
    errno = EINVAL;
    zvRaiseLastOSError(aClassName + u".Create/GetCPInfo", 0);
  }
  return size;
}

// 8-bit to UTF-16 into a caller's buffer; aCount receives the units written (the needed count on BufferTooSmall).
// aReplaced (optional) grows by the characters a successful call replaced.
inline TzvplIcuStatus zvDecodeInto(uint16_t aCodePage, const void* aBytes, size_t aLength, char16_t* aDest,
                                   size_t aCapacity, size_t& aCount, uint64_t* aReplaced = nullptr) {
  aCount = 0;
  if (aLength == 0) return TzvplIcuStatus::Ok;
  errno = 0;
  const uint32_t codePage = zvCallCodePage(aCodePage);
  if (zvIsAsciiCompatible(codePage)) {
    const auto* bytes = static_cast<const uint8_t*>(aBytes);
    if (std::all_of(bytes, bytes + aLength, [](uint8_t b) { return b < 0x80; })) {
      aCount = aLength;
      if (aDest == nullptr && aCapacity == 0) return TzvplIcuStatus::Ok; // a size query, as the platform call answers
      if (aLength > aCapacity) return TzvplIcuStatus::BufferTooSmall;
      std::copy(bytes, bytes + aLength, aDest);
      return TzvplIcuStatus::Ok;
    }
  }
  const TzvplIcuStatus st =
      zvplIcuToUtf16(codePage, static_cast<const char*>(aBytes), aLength, aDest, aCapacity, aCount);
  if (aReplaced != nullptr && st == TzvplIcuStatus::Ok) *aReplaced += zvplIcuLastReplacedCount();
  return st;
}

// UTF-16 to 8-bit into a caller's buffer (characters without a form in the code page become "?").
inline TzvplIcuStatus zvEncodeInto(uint16_t aCodePage, const char16_t* aText, size_t aLength, uint8_t* aDest,
                                   size_t aCapacity, size_t& aCount, uint64_t* aReplaced = nullptr) {
  aCount = 0;
  if (aLength == 0) return TzvplIcuStatus::Ok;
  errno = 0;
  const uint32_t codePage = zvCallCodePage(aCodePage);
  if (zvIsAsciiCompatible(codePage) && std::all_of(aText, aText + aLength, [](char16_t c) { return c < 0x80; })) {
    aCount = aLength;
    if (aDest == nullptr && aCapacity == 0) return TzvplIcuStatus::Ok; // a size query
    if (aLength > aCapacity) return TzvplIcuStatus::BufferTooSmall;
    std::transform(aText, aText + aLength, aDest, [](char16_t c) { return static_cast<uint8_t>(c); });
    return TzvplIcuStatus::Ok;
  }
  const TzvplIcuStatus st =
      zvplIcuFromUtf16(codePage, aText, aLength, reinterpret_cast<char*>(aDest), aCapacity, aCount);
  if (aReplaced != nullptr && st == TzvplIcuStatus::Ok) *aReplaced += zvplIcuLastReplacedCount();
  return st;
}

// UTF-16 to 8-bit into at most aCapacity bytes. Checking (aBestFit false): all units, BufferTooSmall when they do not
// fit. Best fit: the longest leading run of whole characters that fits, at most aCapacity units, never splitting a
// surrogate pair; none fits: aWritten 0 and Ok. Any other failure is answered for the caller to raise.
inline TzvplIcuStatus zvEncodeFitting(uint16_t aCodePage, const char16_t* aText, size_t aCount, uint8_t* aDest,
                                      size_t aCapacity, size_t& aWritten, bool aBestFit,
                                      uint64_t* aReplaced = nullptr) {
  if (!aBestFit) return zvEncodeInto(aCodePage, aText, aCount, aDest, aCapacity, aWritten, aReplaced);
  for (size_t count = aCount < aCapacity ? aCount : aCapacity; count > 0; --count) {
    if (count < aCount && (aText[count - 1] & 0xFC00) == 0xD800 && (aText[count] & 0xFC00) == 0xDC00) continue;
    const TzvplIcuStatus st = zvEncodeInto(aCodePage, aText, count, aDest, aCapacity, aWritten, aReplaced);
    if (st != TzvplIcuStatus::BufferTooSmall) return st;
  }
  aWritten = 0;
  return TzvplIcuStatus::Ok;
}

// The thread's UTF-16 work buffer of zvcWorkUnits units (128 KB, too much for a worker thread's stack), made on the
// thread's first conversion and kept for its life: routines allocate nothing per value.
inline constexpr size_t zvcWorkUnits = 65536;
inline char16_t* zvThreadWorkUnits() {
  thread_local std::unique_ptr<char16_t[]> buffer;
  if (!buffer) buffer.reset(new char16_t[zvcWorkUnits]);
  return buffer.get();
}

// ---- stored forms of the text types ----

// ShortString: length byte and bytes (the caller keeps aCount within the field and 255).
inline void zvStoreShortString(void* aTarget, const void* aBytes, size_t aCount) noexcept {
  auto* t = static_cast<uint8_t*>(aTarget);
  t[0] = static_cast<uint8_t>(aCount);
  if (aCount != 0) std::memmove(t + 1, aBytes, aCount);
}
// NullString: bytes and a zero byte.
inline void zvStoreNullString(void* aTarget, const void* aBytes, size_t aCount) noexcept {
  auto* t = static_cast<uint8_t*>(aTarget);
  if (aCount != 0) std::memmove(t, aBytes, aCount);
  t[aCount] = 0;
}
// WideString: UTF-16 units and a zero unit.
inline void zvStoreWideString(void* aTarget, const char16_t* aUnits, size_t aCount) noexcept {
  auto* t = static_cast<uint8_t*>(aTarget);
  if (aCount != 0) std::memmove(t, aUnits, aCount * 2);
  std::memset(t + aCount * 2, 0, 2);
}

// The most text an 8-bit string field of aLength bytes holds: aLength - 1 bytes, a ShortString at most 255.
inline size_t zvAnsiCapacity(TzvFieldType aType, int32_t aLength) noexcept {
  if (aLength < 1) return 0;
  size_t capacity = static_cast<size_t>(aLength) - 1;
  if (aType == TzvFieldType::zvtShortString && capacity > 255) capacity = 255;
  return capacity;
}
// The most characters a WideString field of aLength bytes holds.
inline size_t zvWideCapacity(int32_t aLength) noexcept { return aLength < 2 ? 0 : static_cast<size_t>(aLength) / 2 - 1; }
