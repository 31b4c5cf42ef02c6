// Native field values and variants. See the header for the parameters; the byte layouts of the native forms are
// those of the stored records (little-endian numbers, day numbers from 0001-01-01 = 1, DateTime as day number x
// 86400000 + milliseconds of the day in a double).
#include "zvsdNativeVariantConverter.h"

#include "zvllEndian.h"
#include "zvllException.h"
#include "zvllLocale.h"
#include "zvllOSError.h"
#include "zvllStreams.h"
#include "zvplIcu.h"
#include "zvsdDateTimeParser.h"
#include "zvsdFmtBcd.h"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

constexpr int64_t kMSecsPerDay = 86400000;
// Day number of 1899-12-30, the zero of a date-and-time value.
constexpr int64_t kDateDelta = 693594;

// ---------------------------------------------------------------------------------------------------------------
// Errors.

[[noreturn]] void AssertionFailure() {
  // Raised both for native bytes shorter than the type's fixed form (NeedLength) and for field
  // types that a conversion does not handle, so the message alone does not tell the two apart.
  throw EAssertionFailed(TzvString(u"Assertion failure"));
}

[[noreturn]] void RaiseRangeCheck() {
  // For values outside the range of the stored number itself: floats too large for Single or
  // Double, day numbers beyond 32 bits, and packed decimals outside 0..4294967295 for AutoInc and
  // RecRev. Integer column types report through ReportRangeError instead, which names the value.
  throw ERangeError(TzvString(u"Range check error"));
}

[[noreturn]] void RaiseTooWide(int64_t aSource, int64_t aTarget) {
  // Both numbers carry the caller's unit: characters for UTF-16 text written without a code page
  // (NullStringFromWide), bytes everywhere else. Callers must pass source and target in the same
  // unit.
  throw Exception(zvFormat(u"Source string data is too wide (%d) for the target field (%d)",
                           {static_cast<long long>(aSource), static_cast<long long>(aTarget)}));
}

[[noreturn]] void RaiseTooWideCapacity(int64_t aCapacity) {
  // Used where the size of the converted text is not at hand, because the conversion stopped at
  // the field's capacity or its result was refused. Only the capacity can then be named.
  throw Exception(
      zvFormat(u"Source string data is too wide for the target field (%d)", {static_cast<long long>(aCapacity)}));
}

[[noreturn]] void RaiseInvalidChar() {
  throw EzvBaseException(TzvString(u"Invalid char format (length must be exactly 1)"));
}

[[noreturn]] void RaiseInvalidTimestamp(int64_t aDay, int64_t aTime) {
  throw EConvertError(
      zvFormat(u"'%d.%d' is not a valid timestamp", {static_cast<long long>(aDay), static_cast<long long>(aTime)}));
}

// A failed code-page call: the operating-system error (11047) with the action naming routine and call.
[[noreturn]] void RaiseCodePageError(const char16_t* aAction) {
  // The raised error is built from errno. When the conversion call failed without setting it,
  // EILSEQ stands in, so the exception does not carry error 0. For this to work, callers must set
  // errno to 0 before each conversion call; otherwise a stale value from an earlier call would be
  // reported.
  if (errno == 0) errno = EILSEQ;
  zvRaiseLastOSError(aAction, 0);
}

// The native bytes must hold the type's fixed form.
void NeedLength(int32_t aLength, int32_t aSize) {
  if (aLength < aSize) AssertionFailure();
}

// ---------------------------------------------------------------------------------------------------------------
// Code pages. 0 never reaches the ICU layer: each path names the process code page it means.

uint32_t Concrete(uint32_t aCodePage) {
  return zvResolveCodePage(aCodePage);
}

// 8-bit bytes to UTF-16: the length is asked first (aAction1 on failure or a zero answer), then the text is converted
// (aAction2). Empty input gives empty text.
TzvString Decode(uint32_t aCodePage, const uint8_t* aBytes, size_t aCount, const char16_t* aAction1,
                 const char16_t* aAction2) {
  // Leaving early matters: below, an answer of 0 units counts as a failure, so empty input would
  // otherwise raise an error.
  if (aCount == 0) return {};
  const uint32_t cp = Concrete(aCodePage);
  // ASCII text in a code page that keeps ASCII as it is needs no conversion call.
  if (zvIsAsciiCompatible(cp) && std::all_of(aBytes, aBytes + aCount, [](uint8_t b) { return b < 0x80; }))
    return TzvString(aBytes, aBytes + aCount);
  const char* src = reinterpret_cast<const char*>(aBytes);
  size_t needed = 0;
  errno = 0;
  // A null destination with capacity 0 only asks for the length. Since the input is not empty
  // here, a length of 0 means the bytes could not be converted, even when the status is Ok.
  if (zvplIcuToUtf16(cp, src, aCount, nullptr, 0, needed) != TzvplIcuStatus::Ok || needed == 0)
    RaiseCodePageError(aAction1);
  TzvString text(needed, u'\0');
  size_t written = 0;
  errno = 0;
  if (zvplIcuToUtf16(cp, src, aCount, text.data(), text.size(), written) != TzvplIcuStatus::Ok)
    RaiseCodePageError(aAction2);
  // The second call may report fewer units than the first one announced. Cutting to the smaller
  // count keeps filler U+0000 units out of the text.
  text.resize(std::min(written, needed));
  return text;
}

// UTF-16 into at most aCapacity bytes at aDest. Returns Ok (aWritten set) or BufferTooSmall; any other failure raises
// the operating-system error with aAction. Empty text writes nothing.
TzvplIcuStatus EncodeInto(uint32_t aCodePage, std::u16string_view aText, uint8_t* aDest, size_t aCapacity,
                          const char16_t* aAction, size_t& aWritten) {
  aWritten = 0;
  if (aText.empty()) return TzvplIcuStatus::Ok;
  // Capacity 0 is also the way EncodeWhole asks for a size, which answers Ok. Without this line,
  // text for a field with no room could count as written with 0 bytes instead of as too small.
  if (aCapacity == 0) return TzvplIcuStatus::BufferTooSmall;
  size_t needed = 0;
  errno = 0;
  const TzvplIcuStatus st = zvplIcuFromUtf16(Concrete(aCodePage), aText.data(), aText.size(),
                                             reinterpret_cast<char*>(aDest), aCapacity, needed);
  if (st == TzvplIcuStatus::BufferTooSmall) return st;
  if (st != TzvplIcuStatus::Ok) RaiseCodePageError(aAction);
  aWritten = std::min(needed, aCapacity);
  return st;
}

// EncodeInto where output that does not fit is a text too wide for a field of aCapacity bytes.
size_t EncodeIntoField(uint32_t aCodePage, std::u16string_view aText, uint8_t* aDest, size_t aCapacity,
                       const char16_t* aAction) {
  size_t written = 0;
  // There is no cutting here: text that needs more bytes than the field has raises, even if the
  // caller allows truncation. A caller that wants to truncate must shorten the text before the
  // call.
  if (EncodeInto(aCodePage, aText, aDest, aCapacity, aAction, written) == TzvplIcuStatus::BufferTooSmall)
    RaiseTooWideCapacity(static_cast<int64_t>(aCapacity));
  return written;
}

// UTF-16 to a byte array of the size the code page needs: the size is asked first, then the text converted; both
// failures raise with aAction.
TzvBytes EncodeWhole(uint32_t aCodePage, std::u16string_view aText, const char16_t* aAction) {
  TzvBytes bytes;
  if (aText.empty()) return bytes;
  const uint32_t cp = Concrete(aCodePage);
  size_t needed = 0;
  errno = 0;
  if (zvplIcuFromUtf16(cp, aText.data(), aText.size(), nullptr, 0, needed) != TzvplIcuStatus::Ok || needed == 0)
    RaiseCodePageError(aAction);
  // The array has no terminator. TextToBytes adds the zero byte or the length byte that the field
  // type needs.
  bytes.resize(needed);
  size_t written = 0;
  errno = 0;
  if (zvplIcuFromUtf16(cp, aText.data(), aText.size(), reinterpret_cast<char*>(bytes.data()), bytes.size(), written) !=
      TzvplIcuStatus::Ok)
    RaiseCodePageError(aAction);
  bytes.resize(std::min(written, needed));
  return bytes;
}

TzvAnsiString ToSystemAnsi(const TzvString& aText) {
  // The system ANSI code page is fixed to Windows-1252 here and does not follow
  // zvProcessAnsiCodePage. VariantFromAnsiText and NullStringFromAnsi decode with the same code
  // page, so both directions have to change together.
  return zvStringToWin1252(aText);
}

// ---------------------------------------------------------------------------------------------------------------
// Text helpers.

// The units before the first U+0000.
std::u16string_view StrLenW(const TzvString& aText) noexcept {
  const size_t n = aText.find(u'\0');
  // The view points into aText and holds no copy. The string passed in must therefore outlive the
  // result and stay unchanged while the view is in use.
  return std::u16string_view(aText).substr(0, n == TzvString::npos ? aText.size() : n);
}

void TrimRightAll(std::u16string_view& aText) noexcept {
  while (!aText.empty() && aText.back() == u' ')
    aText.remove_suffix(1);
}

void TrimRightAll(TzvAnsiString& aText) noexcept {
  while (!aText.empty() && aText.back() == ' ')
    aText.pop_back();
}

// Trailing spaces beyond aCapacity characters are dropped; spaces within it are kept.
void TrimRightWhileLonger(std::u16string_view& aText, size_t aCapacity) noexcept {
  while (aText.size() > aCapacity && aText.back() == u' ')
    aText.remove_suffix(1);
}

void PadTo(TzvString& aText, int32_t aDecPl) {
  // A positive aDecPl is the length of a fixed-length column. Writers strip the trailing spaces
  // and readers put them back here: "ab" in a column of 5 is stored as two characters and read as
  // "ab" plus three spaces. Longer text is left as it is, and aDecPl of 0 or less means no
  // padding.
  if (aDecPl > 0 && aText.size() < static_cast<size_t>(aDecPl)) aText.resize(static_cast<size_t>(aDecPl), u' ');
}

// ---------------------------------------------------------------------------------------------------------------
// Reading text.

TzvString VariantFromPAnsiChar(uint32_t aCodePage, const uint8_t* aBuffer) {
  const uint8_t b = aBuffer[0];
  // Without a code page the byte's value is the character code (0xE9 is U+00E9).
  if (aCodePage == 0) return TzvString(1, static_cast<char16_t>(b));
  // A zero byte is a character like any other here and gives a text of length 1, not an empty one,
  // whatever the code page.
  if (b == 0) return TzvString(1, u'\0');
  return Decode(aCodePage, &b, 1, u"VariantFromPAnsiChar/MultiByteToWideChar",
                u"VariantFromPAnsiChar/MultiByteToWideChar");
}

// The 8-bit text of a ShortString, NullString or BlobMemo value as UTF-16, padded for a fixed-length column.
TzvString VariantFromAnsiText(uint32_t aCodePage, int32_t aDecPl, const uint8_t* aBytes, size_t aCount) {
  constexpr const char16_t* kAction1 = u"VariantFromNullStringPtr/MultiByteToWideChar/1";
  constexpr const char16_t* kAction2 = u"VariantFromNullStringPtr/MultiByteToWideChar/2";
  TzvString text;
  // The choice has three cases. A given code page is used as it is. Without one, a variable-length
  // column is read with the thread's code page, while a fixed-length column (aDecPl above 0) is
  // read as Windows-1252. The writing side in ShortStringToBuffer makes the same split for OLE
  // strings.
  if (aCodePage != 0)
    text = Decode(aCodePage, aBytes, aCount, kAction1, kAction2);
  else if (aDecPl <= 0)
    text = Decode(zvDefaultUserCodePageNow(), aBytes, aCount, kAction1, kAction2);
  else
    text = zvWin1252ToString(TzvAnsiString(reinterpret_cast<const char*>(aBytes), aCount));
  PadTo(text, aDecPl);
  return text;
}

TzvString VariantFromShortStringPtr(uint32_t aCodePage, int32_t aDecPl, const uint8_t* aBuffer, int32_t aLength) {
  // At least the length byte must be present. This also keeps aLength - 1 below from going
  // negative and turning into a huge size_t. For example, a length byte of 200 in an 11-byte field
  // gives 10 characters.
  NeedLength(aLength, 1);
  // A damaged length byte cannot take the text past the field.
  const size_t n = std::min<size_t>(aBuffer[0], static_cast<size_t>(aLength - 1));
  return VariantFromAnsiText(aCodePage, aDecPl, aBuffer + 1, n);
}

TzvString VariantFromNullStringPtr(uint32_t aCodePage, int32_t aDecPl, const uint8_t* aBuffer, int32_t aLength) {
  const size_t len = aLength > 0 ? static_cast<size_t>(aLength) : 0;
  // The terminator scan stops at the end of the field.
  const void* zero = len ? std::memchr(aBuffer, 0, len) : nullptr;
  // A field without a terminator is full, and all its bytes are text. With length 0 the scan is
  // skipped and the text is empty, or all spaces in a fixed-length column.
  const size_t n = zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - aBuffer) : len;
  return VariantFromAnsiText(aCodePage, aDecPl, aBuffer, n);
}

TzvString VariantFromZvWideCharPtr(int32_t aDecPl, const uint8_t* aBuffer, int32_t aLength) {
  // aLength counts bytes, so an odd last byte is ignored: 7 bytes hold at most 3 units. The text
  // ends at the first zero unit or at the end of the field, whichever comes first.
  const size_t maxUnits = aLength > 0 ? static_cast<size_t>(aLength) / 2 : 0;
  size_t n = 0;
  while (n < maxUnits && zvReadUInt16LE(aBuffer + 2 * n) != 0)
    ++n;
  TzvString text = zvReadUtf16LE(aBuffer, n);
  PadTo(text, aDecPl);
  return text;
}

// ---------------------------------------------------------------------------------------------------------------
// Writing text, buffer form.

void AnsiCharToBuffer(uint32_t aCodePage, const TzvVariant& aValue, uint8_t* aBuffer) {
  if (aCodePage != 0) {
    const TzvString text = zvVarToOleStr(aValue);
    if (text.size() != 1) RaiseInvalidChar();
    size_t written = 0;
    // The destination has room for one byte, so a character that needs more is refused as an
    // invalid char: U+00E9 fits in Windows-1252 but takes two bytes in UTF-8. An empty variant
    // text has already failed the length test above.
    if (EncodeInto(aCodePage, text, aBuffer, 1, u"AnsiCharToBuffer/WideCharToMultiByte", written) !=
            TzvplIcuStatus::Ok ||
        written != 1)
      RaiseInvalidChar();
    return;
  }
  TzvAnsiString bytes;
  // Without a code page, 8-bit text is taken byte for byte, an OLE string goes through
  // Windows-1252, and an integer is a character code of which the low byte counts (65 stores "A").
  // Other kinds leave the text empty and end in the error below.
  switch (aValue.VarType()) {
  case zvVarString:
    bytes = aValue.AsAnsiString();
    break;
  case zvVarOleStr:
    bytes = ToSystemAnsi(aValue.AsOleStr());
    break;
  case zvVarInteger:
    bytes.assign(1, static_cast<char>(aValue.AsInt64() & 0xFF));
    break;
  default:
    break;
  }
  if (bytes.size() != 1) RaiseInvalidChar();
  aBuffer[0] = static_cast<uint8_t>(bytes[0]);
}

void WideCharToBuffer(const TzvVariant& aValue, uint8_t* aBuffer) {
  const TzvString text = zvVarToOleStr(aValue);
  if (text.size() != 1) RaiseInvalidChar();
  zvWriteUInt16LE(aBuffer, static_cast<uint16_t>(text[0]));
}

void ShortStringToBuffer(uint32_t aCodePage, int32_t aDecPl, const TzvVariant& aValue, uint8_t* aBuffer,
                         int32_t aLength, bool aAllowTruncation) {
  constexpr const char16_t* kAction = u"ShortStringToBuffer/WideCharToMultiByte";
  NeedLength(aLength, 1);
  // The length byte limits the text to 255 bytes whatever the stored length says.
  const size_t capacity = std::min<size_t>(static_cast<size_t>(aLength - 1), 255);
  // Clearing the whole field first gives the bytes behind the text a defined value, because the
  // length byte alone marks where the text ends.
  std::memset(aBuffer, 0, static_cast<size_t>(aLength));
  uint8_t* text = aBuffer + 1;
  size_t written = 0;
  if (aDecPl > 0) {
    // Fixed-length column: every trailing space goes.
    if (aCodePage == 0) {
      TzvAnsiString bytes =
          aValue.VarType() == zvVarOleStr ? ToSystemAnsi(aValue.AsOleStr()) : zvVarToAnsiString(aValue);
      TrimRightAll(bytes);
      // aAllowTruncation counts only in the branches that copy 8-bit text directly. The branches
      // that go through EncodeIntoField raise for text that is too wide, whatever the flag says.
      if (bytes.size() > capacity && !aAllowTruncation) RaiseTooWide(static_cast<int64_t>(bytes.size()), capacity);
      written = std::min(bytes.size(), capacity);
      std::memcpy(text, bytes.data(), written);
    } else {
      const TzvString wide = zvVarToOleStr(aValue);
      std::u16string_view t = wide;
      TrimRightAll(t);
      written = EncodeIntoField(aCodePage, t, text, capacity, kAction);
    }
  } else if (aCodePage != 0) {
    written = EncodeIntoField(aCodePage, zvVarToOleStr(aValue), text, capacity, kAction);
  } else if (aValue.VarType() == zvVarOleStr) {
    std::u16string_view t = StrLenW(aValue.AsOleStr());
    // The capacity is compared in characters here, before the conversion. If the thread's code
    // page needs more than one byte for some of them, the result can still be too wide, and
    // EncodeIntoField then raises.
    TrimRightWhileLonger(t, capacity);
    written = EncodeIntoField(zvDefaultUserCodePageNow(), t, text, capacity, kAction);
  } else {
    const TzvAnsiString bytes = zvVarToAnsiString(aValue);
    if (bytes.size() > capacity && !aAllowTruncation) RaiseTooWide(static_cast<int64_t>(bytes.size()), capacity);
    written = std::min(bytes.size(), capacity);
    std::memcpy(text, bytes.data(), written);
  }
  // Written last, when the byte count is known. The capacity limit of 255 keeps this cast from
  // losing anything.
  aBuffer[0] = static_cast<uint8_t>(written);
}

// UTF-16 text into a NullString or BlobMemo field (the OLE string rows; trailing spaces already handled).
void NullStringFromWide(uint32_t aCodePage, std::u16string_view aText, uint8_t* aBuffer, int32_t aLength,
                        bool aAllowTruncation) {
  constexpr const char16_t* kAction = u"NullStringToBuffer/WideCharToMultiByte";
  // Callers must have checked that aLength is at least 1, as NullStringToBuffer does. One byte
  // stays reserved for the terminator.
  const size_t capacity = static_cast<size_t>(aLength - 1);
  if (aCodePage != 0) {
    std::memset(aBuffer, 0, static_cast<size_t>(aLength));
    if (aText.empty()) return;
    // This cuts by characters, while the field is measured in bytes. With room for 5 bytes, a text
    // of 8 ASCII letters is cut to 5 and fits, but 8 letters that take two bytes each in UTF-8 are
    // cut to 5, need 10 bytes and still raise.
    if (aAllowTruncation && aText.size() > capacity) aText = aText.substr(0, capacity);
    EncodeIntoField(aCodePage, aText, aBuffer, capacity, kAction);
    return;
  }
  // No code page: measured in characters, converted with the system ANSI code page into at most as many bytes as
  // characters remain. The buffer is not cleared first: zeros follow the text up to that character count.
  if (aText.size() > capacity && !aAllowTruncation) RaiseTooWide(static_cast<int64_t>(aText.size()), capacity);
  const size_t count = std::min(aText.size(), capacity);
  const TzvAnsiString bytes = ToSystemAnsi(TzvString(aText.substr(0, count)));
  // A code page needing more bytes than characters would leave an empty field without a word: report it.
  if (bytes.size() > count) RaiseTooWideCapacity(static_cast<int64_t>(capacity));
  std::memcpy(aBuffer, bytes.data(), bytes.size());
  // The check above keeps the subtraction from wrapping. Since count is at most aLength - 1, text
  // and zeros together take at most aLength bytes, and at least one zero, the terminator, follows
  // the text.
  std::memset(aBuffer + bytes.size(), 0, count - bytes.size() + 1);
}

// 8-bit text (system ANSI code page) into a NullString or BlobMemo field.
void NullStringFromAnsi(uint32_t aCodePage, const TzvAnsiString& aBytes, uint8_t* aBuffer, int32_t aLength,
                        bool aAllowTruncation) {
  if (aCodePage != 0) {
    // The bytes cannot be copied as they are, because the column's code page may encode them
    // differently. They are decoded as Windows-1252 and encoded again: byte 0xE9 becomes U+00E9
    // and then two bytes in a UTF-8 column.
    const TzvString wide = zvWin1252ToString(aBytes);
    NullStringFromWide(aCodePage, wide, aBuffer, aLength, aAllowTruncation);
    return;
  }
  const size_t capacity = static_cast<size_t>(aLength - 1);
  // The copy below fills at most aLength - 1 bytes, so the last byte keeps this zero and the
  // stored text is terminated even when it was cut.
  std::memset(aBuffer, 0, static_cast<size_t>(aLength));
  if (aBytes.size() > capacity && !aAllowTruncation) RaiseTooWide(static_cast<int64_t>(aBytes.size()), capacity);
  std::memcpy(aBuffer, aBytes.data(), std::min(aBytes.size(), capacity));
}

void NullStringToBuffer(uint32_t aCodePage, int32_t aDecPl, const TzvVariant& aValue, uint8_t* aBuffer, int32_t aLength,
                        bool aAllowTruncation) {
  // Both helpers called from here compute aLength - 1 as an unsigned size and rely on this check.
  NeedLength(aLength, 1);
  const TzvVarType kind = aValue.VarType();
  if (kind == zvVarOleStr) {
    // The view refers to the variant's own string, so this relies on AsOleStr returning a
    // reference and on aValue staying unchanged until the text is written. An OLE string ends at
    // its first U+0000, while byte arrays and other kinds are passed on at their full length.
    std::u16string_view t = StrLenW(aValue.AsOleStr());
    if (aDecPl > 0)
      TrimRightAll(t);
    else
      TrimRightWhileLonger(t, static_cast<size_t>(aLength - 1));
    NullStringFromWide(aCodePage, t, aBuffer, aLength, aAllowTruncation);
    return;
  }
  TzvAnsiString bytes;
  if (zvVarIsByteArrayKind(kind)) {
    // A byte array counts as text that is already 8-bit. Without a code page its bytes reach the
    // field unchanged, apart from the trailing spaces dropped for a fixed-length column; with one
    // they are taken as Windows-1252 and re-encoded.
    const TzvBytes& raw = aValue.AsBytes();
    bytes.assign(raw.begin(), raw.end());
  } else {
    bytes = zvVarToAnsiString(aValue);
  }
  if (aDecPl > 0) TrimRightAll(bytes);
  NullStringFromAnsi(aCodePage, bytes, aBuffer, aLength, aAllowTruncation);
}

void WideStringToBuffer(int32_t aDecPl, const TzvVariant& aValue, uint8_t* aBuffer, int32_t aLength,
                        bool aAllowTruncation) {
  // aLength is in bytes, and the two-byte terminator must fit. The subtraction that gives the
  // capacity depends on it.
  NeedLength(aLength, 2);
  const TzvString wide = zvVarToOleStr(aValue);
  std::u16string_view t = wide;
  if (aDecPl > 0) {
    TrimRightAll(t);
  } else {
    // The limit is the text plus its terminator in bytes. In a 10-byte field, 4 units (8 bytes)
    // fit, so "abcd" followed by two spaces loses both, while "abc" followed by one space keeps
    // it. Characters other than spaces stop the loop and lead to the width check.
    while (!t.empty() && 2 * t.size() >= static_cast<size_t>(aLength) && t.back() == u' ')
      t.remove_suffix(1);
  }
  const size_t capacity = static_cast<size_t>(aLength - 2);
  std::memset(aBuffer, 0, static_cast<size_t>(aLength));
  const size_t bytes = 2 * t.size();
  if (bytes > capacity && !aAllowTruncation) RaiseTooWide(static_cast<int64_t>(bytes), capacity);
  // The smaller byte count is halved to get units, so a cut falls between UTF-16 units. The
  // cleared bytes after the text serve as terminator.
  zvWriteUtf16LE(aBuffer, t.substr(0, std::min(bytes, capacity) / 2));
}

// ---------------------------------------------------------------------------------------------------------------
// Writing text, byte-array form.

TzvBytes TextToBytes(TzvFieldType aType, uint32_t aCodePage, int32_t aDecPl, const TzvVariant& aValue) {
  // The array grows with the text, so no field width is checked here except the 255 bytes of a
  // ShortString. The local string must stay alive, because the view trimmed below points into it.
  const TzvString wide = zvVarToOleStr(aValue);
  std::u16string_view t = wide;
  if (aDecPl > 0) TrimRightAll(t);
  TzvBytes out;
  switch (aType) {
  case TzvFieldType::zvtShortString: {
    TzvBytes text;
    if (aCodePage == 0) {
      const TzvAnsiString a = ToSystemAnsi(TzvString(t));
      text.assign(a.begin(), a.end());
    } else {
      text = EncodeWhole(aCodePage, t, u"ShortStringToBuffer/WideCharToMultiByte/1");
    }
    if (text.size() > 255) RaiseTooWide(static_cast<int64_t>(text.size()), 255);
    out.reserve(text.size() + 1);
    out.push_back(static_cast<uint8_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
    break;
  }
  case TzvFieldType::zvtNullString:
  case TzvFieldType::zvtBlobMemo: {
    if (aCodePage == 0) {
      const TzvAnsiString a = ToSystemAnsi(TzvString(t));
      out.assign(a.begin(), a.end());
    } else {
      out = EncodeWhole(aCodePage, t, u"NullStringToBuffer/WideCharToMultiByte/1");
    }
    // The terminator is part of the array: an empty text gives one zero byte, not an empty array.
    // An empty array is what VariantToNative produces for Null.
    out.push_back(0);
    break;
  }
  default: // WideString, BlobWideMemo
    // Two bytes more than the text are reserved. They are not written afterwards and form the zero
    // terminator.
    out.resize(2 * t.size() + 2);
    zvWriteUtf16LE(out.data(), t);
    break;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------------------------
// Numbers, dates and times.

int32_t NativeSize(TzvFieldType aType, int32_t aUnits) {
  // Returns the bytes of a type's fixed form, or 0 for text, blobs and unknown types. aUnits
  // matters only for FmtBCD: 10 units take (10 + 1) / 2 + 2 = 7 bytes, and a negative count is
  // treated as 0. Callers use the 0 as a sign that there is no fixed form.
  switch (aType) {
  case TzvFieldType::zvtBoolean:
  case TzvFieldType::zvtChar:
  case TzvFieldType::zvtByte:
  case TzvFieldType::zvtInt8:
    return 1;
  case TzvFieldType::zvtWideChar:
  case TzvFieldType::zvtWord16:
  case TzvFieldType::zvtInt16:
    return 2;
  case TzvFieldType::zvtWord32:
  case TzvFieldType::zvtInt32:
  case TzvFieldType::zvtAutoInc:
  case TzvFieldType::zvtSingle:
  case TzvFieldType::zvtDate:
  case TzvFieldType::zvtTime:
  case TzvFieldType::zvtRecRev:
    return 4;
  case TzvFieldType::zvtInt64:
  case TzvFieldType::zvtDouble:
  case TzvFieldType::zvtCurrency:
  case TzvFieldType::zvtDateTime:
  case TzvFieldType::zvtBCD:
  case TzvFieldType::zvtRefNr:
    return 8;
  case TzvFieldType::zvtExtended:
    return 10;
  case TzvFieldType::zvtGuid:
    return 16;
  case TzvFieldType::zvtFmtBCD:
    return zvBcdStoredSize(std::max<int32_t>(aUnits, 0));
  default:
    return 0;
  }
}

bool IsBufferSized(TzvFieldType aType) {
  // FmtBCD is left out because its size depends on the field's units, which are not known here.
  // Its length is handled where the value is read or written.
  return NativeSize(aType, 0) > 0 && aType != TzvFieldType::zvtFmtBCD;
}

// Splits a date-and-time value into day number and milliseconds of the day: the milliseconds are rounded (ties to
// even), the day division truncates toward zero, and the time of day is the absolute remainder.
void ToTimeStamp(long double aValue, int64_t& aDay, int64_t& aTime) {
  // Rounding the whole value to milliseconds before the split lets a time just below midnight
  // carry into the next day. For example, 1.25 is 108000000 ms, giving day 693595 and time
  // 21600000 (06:00).
  const int64_t ms = zvRoundToInt64(aValue * static_cast<long double>(kMSecsPerDay));
  aDay = kDateDelta + ms / kMSecsPerDay;
  // The remainder takes the sign of the dividend in C++, so it is negative for dates before
  // 1899-12-30. For example, -1.25 gives day 693593 and a remainder of -21600000, stored as
  // 21600000, because the time of day counts forward there too.
  const int64_t r = ms % kMSecsPerDay;
  aTime = r < 0 ? -r : r;
}

TDateTime FromTimeStamp(int64_t aDay, int64_t aTime) {
  const double time = static_cast<double>(aTime) / static_cast<double>(kMSecsPerDay);
  const double days = static_cast<double>(aDay - kDateDelta);
  // Before the zero day the time is subtracted, which undoes the split in ToTimeStamp: day 693593
  // with 21600000 ms gives -1 - 0.25 = -1.25. Adding it would give -0.75, which stands for another
  // day.
  return aDay >= kDateDelta ? days + time : days - time;
}

bool BcdIsPositive(const TBcd& aBcd) noexcept {
  if (zvBcdIsNegative(aBcd)) return false;
  // The cap keeps the index inside the 64 stored digits when a record claims a larger precision. A
  // zero in any layout, and any negative value, count as not positive, so a Boolean field receives
  // false for -1.
  const int digits = std::min<int>(aBcd.Precision, zvBcdMaxDigits);
  for (int i = 0; i < digits; ++i)
    if (zvBcdDigit(aBcd, i) != 0) return true;
  return false;
}

// The decimal text of a packed decimal with the given separator.
TzvString BcdText(const TBcd& aBcd, char16_t aSeparator) {
  // zvBcdToText takes an 8-bit separator, but the format settings hold a 16-bit one. Writing "."
  // first and replacing it afterwards lets any UTF-16 separator through. The text has no thousands
  // separators, so the only "." in it is the decimal one.
  TzvString text = zvWin1252ToString(zvBcdToText(aBcd, '.'));
  std::replace(text.begin(), text.end(), u'.', aSeparator);
  return text;
}

// Integer targets of the buffer form: a packed decimal exactly, anything else as a float truncated toward zero.
int64_t BufferInteger(const TzvFormatSettings& aFs, const TzvVariant& aValue, bool aIsBcd, const TBcd& aBcd) {
  // A fraction is an error here: a packed 12.5 raises EConvertError, while a Double 12.5 is stored
  // as 12. Callers check the range of the result themselves before narrowing it.
  if (aIsBcd) return zvBcdToInt64(aBcd, false);
  return zvTruncToInt64(zvVarToExtended(aValue, aFs));
}

// Int64 and RefNr without the packed-decimal case: floating kinds truncated, Currency's integer part, Int64 as it
// is, anything else the rounding 64-bit conversion.
int64_t TruncatingInt64(const TzvFormatSettings& aFs, const TzvVariant& aValue) {
  switch (aValue.VarType()) {
  case zvVarSingle:
  case zvVarDouble:
  case zvVarDate:
    return zvTruncToInt64(aValue.AsDouble());
  case zvVarCurrency:
    // The raw Currency value counts ten-thousandths, and integer division drops the fraction
    // toward zero: 19999 (1.9999) gives 1 and -19999 gives -1.
    return aValue.AsCurrencyRaw() / 10000;
  case zvVarInt64:
    return aValue.AsInt64();
  default:
    return zvVarToInt64(aValue, aFs);
  }
}

float ToSingle(long double aValue) {
  // The test comes before the cast because converting a finite value that is out of range is
  // undefined in C++. Infinities and NaN have a form in the target type and pass through.
  if (std::isfinite(aValue) && std::fabs(aValue) > FLT_MAX) RaiseRangeCheck();
  return static_cast<float>(aValue);
}

double ToDouble(long double aValue) {
  if (std::isfinite(aValue) && std::fabs(aValue) > DBL_MAX) RaiseRangeCheck();
  return static_cast<double>(aValue);
}

// Single, Double and Extended targets of the buffer form.
long double BufferFloat(TzvFieldType aType, const TzvFormatSettings& aFs, const TzvVariant& aValue, bool aIsBcd,
                        const TBcd& aBcd) {
  if (aIsBcd) {
    if (aType == TzvFieldType::zvtExtended) {
      long double v = 0;
      bool ok = false;
      try {
        ok = zvTryTextToFloat(BcdText(aBcd, aFs.DecimalSeparator), aFs, v);
      } catch (const EBcdException&) {
        ok = false;
      }
      if (!ok) throw Exception(TzvString(u"Could not convert FmtBCD to Extended"));
      return v;
    }
    const TzvFormatSettings& process = zvDefaultFormatSettings();
    // The text is written and read back with the same process settings, so the separator matches
    // whatever aFs holds.
    return zvTextToFloat(BcdText(aBcd, process.DecimalSeparator), process);
  }
  if (zvVarIsNumericKind(aValue.VarType())) return zvVarToExtended(aValue, aFs);
  return zvTextToFloat(zvVarToOleStr(aValue), aFs);
}

Currency BcdToCurrency(const TBcd& aBcd) {
  Currency c = 0;
  // _BCDToCurr only reports failure, for precision 0 or above 64 or a value beyond 64 bits, and
  // its output is then meaningless. The exception keeps it from reaching a field.
  if (!_BCDToCurr(aBcd, c)) throw EBcdOverflowException(TzvString(u"BCD overflow"));
  return c;
}

void WriteFloat(TzvFieldType aType, long double aValue, uint8_t* aBuffer) {
  if (aType == TzvFieldType::zvtSingle)
    zvWriteFloatLE(aBuffer, ToSingle(aValue));
  else if (aType == TzvFieldType::zvtDouble)
    zvWriteDoubleLE(aBuffer, ToDouble(aValue));
  else
    zvWriteExtendedLE(aBuffer, aValue);
}

void WriteDate(int64_t aDay, uint8_t* aBuffer) {
  // The day arrives as 64 bits and must be checked before the cast, or a far-off date would wrap
  // into a valid-looking one.
  if (aDay < std::numeric_limits<int32_t>::min() || aDay > std::numeric_limits<int32_t>::max()) RaiseRangeCheck();
  zvWriteInt32LE(aBuffer, static_cast<int32_t>(aDay));
}

void WriteDateTime(int64_t aDay, int64_t aTime, uint8_t* aBuffer) {
  // Day 1 is 0001-01-01, so days of 0 or less have no date. For day 693595 and 21600000 ms the
  // stored double is 59926629600000, a whole number that a double holds exactly.
  if (aDay <= 0) RaiseInvalidTimestamp(aDay, aTime);
  zvWriteDoubleLE(aBuffer, static_cast<double>(aDay) * static_cast<double>(kMSecsPerDay) + static_cast<double>(aTime));
}

// The zero test of DateTime targets: numeric kinds only (a Date 0.0 is a valid date).
void CheckZeroTimestamp(const TzvVariant& aValue, long double aNumber) {
  // The number 0 would otherwise be stored as 1899-12-30. Text is not a numeric kind, so a text
  // that stands for that date passes as well.
  if (zvVarIsNumericKind(aValue.VarType()) && aNumber == 0)
    throw Exception(TzvString(u"0 (zero) is not a valid timestamp"));
}

const TzvFormatSettings& ThreadFormatSettings() {
  // The settings are passed on by reference through the whole conversion, so the object behind
  // them must live at least that long.
  return zvFormatSettingFromLocaleID(zvGetThreadLocale());
}

// Writes the byte-array form of the number, date and GUID types into aOut (already sized).
void NumberToBytes(const TzvFormatSettings& aFs, TzvFieldType aType, int32_t aUnits, int32_t aDecPl,
                   const TzvVariant& aValue, uint8_t* aOut, int32_t aLength) {
  const TzvVarType kind = aValue.VarType();
  switch (aType) {
  case TzvFieldType::zvtBoolean:
    // True is stored as 255 here and as 1 in the buffer form. VariantFromNative treats any
    // non-zero byte as true, so both read back alike; code that compares stored bytes must allow
    // for the difference.
    aOut[0] = zvVarToBoolean(aValue, aFs) ? 255 : 0;
    break;
  case TzvFieldType::zvtByte:
  case TzvFieldType::zvtInt8:
    // Only the low byte is kept, without a range check: 300 is stored as 44. The buffer form
    // raises for the same value. The 16-bit case below narrows in the same way.
    aOut[0] = static_cast<uint8_t>(zvVarToInt32(aValue, aFs));
    break;
  case TzvFieldType::zvtWord16:
  case TzvFieldType::zvtInt16:
    zvWriteUInt16LE(aOut, static_cast<uint16_t>(zvVarToInt32(aValue, aFs)));
    break;
  case TzvFieldType::zvtInt32:
    // An unsigned 32-bit variant can exceed the signed range, so it goes through 64 bits and is
    // stored by its bit pattern: 4294967295 becomes four 0xFF bytes, which VariantFromNative reads
    // as -1 for an Int32 field.
    if (kind == zvVarLongWord)
      zvWriteUInt32LE(aOut, static_cast<uint32_t>(zvVarToInt64(aValue, aFs)));
    else
      zvWriteInt32LE(aOut, zvVarToInt32(aValue, aFs));
    break;
  case TzvFieldType::zvtWord32:
  case TzvFieldType::zvtAutoInc:
  case TzvFieldType::zvtRecRev:
    zvWriteUInt32LE(aOut, static_cast<uint32_t>(zvVarToInt64(aValue, aFs)));
    break;
  case TzvFieldType::zvtInt64:
  case TzvFieldType::zvtRefNr:
    zvWriteInt64LE(aOut, TruncatingInt64(aFs, aValue));
    break;
  case TzvFieldType::zvtSingle:
  case TzvFieldType::zvtDouble:
  case TzvFieldType::zvtExtended:
    // The plain numeric conversion: text is read with the process settings, not with aFs.
    WriteFloat(aType, zvVarToExtended(aValue), aOut);
    break;
  case TzvFieldType::zvtCurrency:
    zvWriteInt64LE(aOut, zvVarToCurrency(aValue, aFs));
    break;
  case TzvFieldType::zvtBCD:
    zvWriteInt64LE(aOut, zvVariantToBcd(aValue, aUnits, aDecPl));
    break;
  case TzvFieldType::zvtFmtBCD:
    zvVariantToFmtBcd(aValue, aUnits, aDecPl, aOut, aLength);
    break;
  case TzvFieldType::zvtDate:
  case TzvFieldType::zvtTime:
  case TzvFieldType::zvtDateTime: {
    // Text is an SQL literal here, whatever the locale.
    long double dt = 0;
    const bool text = aValue.IsText();
    if (aType == TzvFieldType::zvtDate)
      dt = text ? ConvertDate(aValue) : zvVarToExtended(aValue, aFs);
    else if (aType == TzvFieldType::zvtTime)
      dt = text ? ConvertTime(aValue) : zvVarToExtended(aValue, aFs);
    else if (text)
      dt = ConvertTimestamp(aValue);
    else {
      dt = zvVarToExtended(aValue, aFs);
      CheckZeroTimestamp(aValue, dt);
    }
    int64_t day = 0, time = 0;
    // All three types share this split. A Date field keeps only the day, a Time field only the
    // milliseconds, and DateTime joins them again in one double.
    ToTimeStamp(dt, day, time);
    if (aType == TzvFieldType::zvtDate)
      WriteDate(day, aOut);
    else if (aType == TzvFieldType::zvtTime)
      zvWriteInt32LE(aOut, static_cast<int32_t>(time));
    else
      WriteDateTime(day, time, aOut);
    break;
  }
  case TzvFieldType::zvtGuid:
    zvWriteGuidLE(aOut, zvStringToGuid(zvVarToOleStr(aValue)));
    break;
  default:
    AssertionFailure();
  }
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// Process code pages.

uint32_t zvDefaultUserCodePageNow() {
  // Asked afresh at each call and not cached, so two calls can give different answers when the
  // thread's code page changes in between. Text stored without a code page should be read under
  // the same setting it was written with.
  return zvGetThreadCodePage();
}

uint32_t zvSystemAnsiCodePage() noexcept {
  return zvProcessAnsiCodePage;
}

// ---------------------------------------------------------------------------------------------------------------
// Native to variant.

bool NativeValueReadable(TzvFieldType aType, int32_t aLength) {
  // The list mirrors the cases of VariantFromNative, which raises an assertion for types it does
  // not know. A type added there must be added here too. Only types with a fixed size have their
  // length tested; the others pass with any length.
  switch (aType) {
  case TzvFieldType::zvtBoolean:
  case TzvFieldType::zvtChar:
  case TzvFieldType::zvtWideChar:
  case TzvFieldType::zvtByte:
  case TzvFieldType::zvtWord16:
  case TzvFieldType::zvtInt8:
  case TzvFieldType::zvtInt16:
  case TzvFieldType::zvtInt32:
  case TzvFieldType::zvtWord32:
  case TzvFieldType::zvtAutoInc:
  case TzvFieldType::zvtRecRev:
  case TzvFieldType::zvtInt64:
  case TzvFieldType::zvtRefNr:
  case TzvFieldType::zvtSingle:
  case TzvFieldType::zvtDouble:
  case TzvFieldType::zvtExtended:
  case TzvFieldType::zvtCurrency:
  case TzvFieldType::zvtBCD:
  case TzvFieldType::zvtDate:
  case TzvFieldType::zvtTime:
  case TzvFieldType::zvtDateTime:
  case TzvFieldType::zvtShortString:
  case TzvFieldType::zvtNullString:
  case TzvFieldType::zvtBlobMemo:
  case TzvFieldType::zvtWideString:
  case TzvFieldType::zvtBlobWideMemo:
  case TzvFieldType::zvtByteArray:
  case TzvFieldType::zvtBlob:
  case TzvFieldType::zvtBlobGraphic:
  case TzvFieldType::zvtGuid:
  case TzvFieldType::zvtFmtBCD:
    break;
  default:
    return false;
  }
  return !IsBufferSized(aType) || aLength >= NativeSize(aType, 0);
}

void VariantFromNative(TzvFieldType aType, uint32_t aCodePage, int32_t /*aUnits*/, int32_t aDecPl, const void* aBuffer,
                       int32_t aLength, TzvVariant& aResult) {
  const uint8_t* p = static_cast<const uint8_t*>(aBuffer);
  if (IsBufferSized(aType)) NeedLength(aLength, NativeSize(aType, 0));
  switch (aType) {
  case TzvFieldType::zvtBoolean:
    aResult.SetBoolean(p[0] != 0);
    break;
  case TzvFieldType::zvtChar:
    // Since C++17 the right side of an assignment is evaluated first. The text is therefore
    // finished before SetOleStr changes the variant, even when the buffer belongs to that variant.
    // Calling a method on the SetOleStr result has the opposite order, which is why the WideChar
    // case reads into a local first.
    aResult.SetOleStr() = VariantFromPAnsiChar(aCodePage, p);
    break;
  case TzvFieldType::zvtWideChar: {
    // Read before the variant changes: the bytes may be the variant's own.
    const auto c = static_cast<char16_t>(zvReadUInt16LE(p));
    aResult.SetOleStr().assign(1, c);
    break;
  }
  case TzvFieldType::zvtByte:
    aResult.SetInteger(p[0]);
    break;
  case TzvFieldType::zvtWord16:
    aResult.SetInteger(zvReadUInt16LE(p));
    break;
  case TzvFieldType::zvtInt8:
    aResult.SetInteger(zvReadInt8LE(p));
    break;
  case TzvFieldType::zvtInt16:
    aResult.SetInteger(zvReadInt16LE(p));
    break;
  case TzvFieldType::zvtInt32:
    aResult.SetInteger(zvReadInt32LE(p));
    break;
  case TzvFieldType::zvtWord32:
  case TzvFieldType::zvtAutoInc:
  case TzvFieldType::zvtRecRev: {
    const uint32_t v = zvReadUInt32LE(p);
    // Values from 2147483648 up do not fit a signed 32-bit integer and become a Double, which
    // holds every 32-bit integer exactly. Callers therefore see two variant kinds for the same
    // column, depending on the value.
    if (v < 0x80000000u)
      aResult.SetInteger(static_cast<int32_t>(v));
    else
      aResult.SetDouble(static_cast<double>(v));
    break;
  }
  case TzvFieldType::zvtInt64:
  case TzvFieldType::zvtRefNr:
    aResult.SetInt64(zvReadInt64LE(p));
    break;
  case TzvFieldType::zvtSingle:
    aResult.SetDouble(static_cast<double>(zvReadFloatLE(p)));
    break;
  case TzvFieldType::zvtDouble:
    aResult.SetDouble(zvReadDoubleLE(p));
    break;
  case TzvFieldType::zvtExtended:
    aResult.SetDouble(static_cast<double>(zvReadExtendedLE(p)));
    break;
  case TzvFieldType::zvtCurrency:
  case TzvFieldType::zvtBCD:
    // Both types store an 8-byte count of ten-thousandths, so 12345 is 1.2345. The raw value is
    // passed on without any floating-point step.
    aResult.SetCurrencyRaw(zvReadInt64LE(p));
    break;
  case TzvFieldType::zvtDate: {
    const int32_t day = zvReadInt32LE(p);
    // The subtraction two lines down is done in 32 bits. Stored days below -2146790054 would take
    // it under the lowest int32, so the difference is tested in 64 bits first.
    if (static_cast<int64_t>(day) - kDateDelta < std::numeric_limits<int32_t>::min())
      throw EIntOverflow(TzvString(u"Integer overflow"));
    aResult.SetDate(static_cast<double>(day - static_cast<int32_t>(kDateDelta)));
    break;
  }
  case TzvFieldType::zvtTime:
    // The result is a fraction of a day on the zero date: 43200000 ms gives 0.5, which is noon.
    aResult.SetDate(static_cast<double>(zvReadInt32LE(p)) / static_cast<double>(kMSecsPerDay));
    break;
  case TzvFieldType::zvtDateTime: {
    // The stored double counts milliseconds from day 0, so whole division by 86400000 gives the
    // day number and the remainder the time. A field holding 0.0 gives day 0 and raises, as
    // WriteDateTime refuses such days when writing.
    const int64_t ms = zvRoundToInt64(zvReadDoubleLE(p));
    const int64_t day = ms / kMSecsPerDay;
    const int64_t time = ms % kMSecsPerDay;
    if (day <= 0) RaiseInvalidTimestamp(day, time);
    aResult.SetDate(FromTimeStamp(day, time));
    break;
  }
  case TzvFieldType::zvtShortString:
    aResult.SetOleStr() = VariantFromShortStringPtr(aCodePage, aDecPl, p, aLength);
    break;
  case TzvFieldType::zvtNullString:
  case TzvFieldType::zvtBlobMemo:
    aResult.SetOleStr() = VariantFromNullStringPtr(aCodePage, aDecPl, p, aLength);
    break;
  case TzvFieldType::zvtWideString:
  case TzvFieldType::zvtBlobWideMemo:
    aResult.SetOleStr() = VariantFromZvWideCharPtr(aDecPl, p, aLength);
    break;
  case TzvFieldType::zvtByteArray:
  case TzvFieldType::zvtBlob:
  case TzvFieldType::zvtBlobGraphic:
    // The bytes are copied into a temporary before the assignment, so the source may be the
    // variant's own storage. An empty field gives an empty byte array, not Null.
    aResult = aLength > 0 ? TzvVariant(TzvBytes(p, p + aLength)) : TzvVariant(TzvBytes());
    break;
  case TzvFieldType::zvtGuid:
    aResult.SetOleStr() = zvGuidToString(zvReadGuidLE(p));
    break;
  case TzvFieldType::zvtFmtBCD:
    // The field's bytes are only the front part of a record. zvBcdFromBytes fills the rest with
    // zeros and copies at most 34 bytes, so a longer buffer does no harm.
    zvFmtBcdToVariant(zvBcdFromBytes(p, aLength > 0 ? static_cast<size_t>(aLength) : 0), aResult);
    break;
  default:
    AssertionFailure();
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Variant to native, buffer form.

void VariantToNative(const TzvFormatSettings& aFormatSettings, TzvFieldType aType, uint32_t aCodePage, int32_t aUnits,
                     int32_t aDecPl, const TzvVariant& aValue, void* aBuffer, int32_t aLength, bool aAllowTruncation) {
  uint8_t* p = static_cast<uint8_t*>(aBuffer);
  const TzvFormatSettings& fs = aFormatSettings;
  // Every fixed-size case below writes through p without looking at aLength again and depends on
  // this check. Text, FmtBCD and byte arrays handle their own length.
  if (IsBufferSized(aType)) NeedLength(aLength, NativeSize(aType, 0));
  // The packed decimal is taken out once; several targets use it directly.
  const bool isBcd = aValue.VarType() == zvVarFmtBcd;
  TBcd bcd;
  if (isBcd) bcd = zvVariantFmtBcdRecord(aValue);

  switch (aType) {
  case TzvFieldType::zvtBoolean:
    p[0] = (isBcd ? BcdIsPositive(bcd) : zvVarToBoolean(aValue, fs)) ? 1 : 0;
    break;
  case TzvFieldType::zvtChar:
    AnsiCharToBuffer(aCodePage, aValue, p);
    break;
  case TzvFieldType::zvtWideChar:
    WideCharToBuffer(aValue, p);
    break;
  case TzvFieldType::zvtByte: {
    const int64_t v = BufferInteger(fs, aValue, isBcd, bcd);
    CheckByteRange(v, true);
    p[0] = static_cast<uint8_t>(v);
    break;
  }
  case TzvFieldType::zvtWord16: {
    const int64_t v = BufferInteger(fs, aValue, isBcd, bcd);
    CheckWordRange(v, true);
    zvWriteUInt16LE(p, static_cast<uint16_t>(v));
    break;
  }
  case TzvFieldType::zvtWord32: {
    const int64_t v = BufferInteger(fs, aValue, isBcd, bcd);
    CheckDWordRange(v, true);
    zvWriteUInt32LE(p, static_cast<uint32_t>(v));
    break;
  }
  case TzvFieldType::zvtInt8: {
    const int64_t v = BufferInteger(fs, aValue, isBcd, bcd);
    CheckShortintRange(v, true);
    zvWriteInt8LE(p, static_cast<int8_t>(v));
    break;
  }
  case TzvFieldType::zvtInt16: {
    const int64_t v = BufferInteger(fs, aValue, isBcd, bcd);
    CheckSmallintRange(v, true);
    zvWriteInt16LE(p, static_cast<int16_t>(v));
    break;
  }
  case TzvFieldType::zvtInt32: {
    if (aValue.VarType() == zvVarInteger) {
      zvWriteInt32LE(p, static_cast<int32_t>(aValue.AsInt64()));
      break;
    }
    const int64_t v = BufferInteger(fs, aValue, isBcd, bcd);
    CheckIntegerRange(v, true);
    zvWriteInt32LE(p, static_cast<int32_t>(v));
    break;
  }
  case TzvFieldType::zvtInt64:
  case TzvFieldType::zvtRefNr:
    zvWriteInt64LE(p, isBcd ? zvBcdToInt64(bcd, false) : TruncatingInt64(fs, aValue));
    break;
  case TzvFieldType::zvtAutoInc:
  case TzvFieldType::zvtRecRev: {
    if (isBcd) {
      const int64_t v = zvBcdToInt64(bcd, false);
      // Unlike the other kinds below, a packed decimal must fit 0..4294967295 exactly, so a packed
      // -1 raises here instead of being stored as 4294967295.
      if (v < 0 || v > 0xFFFFFFFFll) RaiseRangeCheck();
      zvWriteUInt32LE(p, static_cast<uint32_t>(v));
    } else {
      // The low 32 bits, without a range check: -1 is stored as 4294967295.
      zvWriteUInt32LE(p, static_cast<uint32_t>(zvVarToInt64(aValue, fs)));
    }
    break;
  }
  case TzvFieldType::zvtSingle:
  case TzvFieldType::zvtDouble:
  case TzvFieldType::zvtExtended:
    WriteFloat(aType, BufferFloat(aType, fs, aValue, isBcd, bcd), p);
    break;
  case TzvFieldType::zvtCurrency:
    zvWriteInt64LE(p, isBcd ? BcdToCurrency(bcd) : zvVarToCurrency(aValue, fs));
    break;
  case TzvFieldType::zvtBCD: {
    Currency c = 0;
    if (isBcd)
      c = BcdToCurrency(bcd);
    else if (aValue.IsText())
      c = zvVariantToBcd(TzvVariant(static_cast<double>(zvTextToFloat(zvVarToOleStr(aValue), fs))), aUnits, aDecPl);
    else
      c = zvVariantToBcd(aValue, aUnits, aDecPl);
    zvWriteInt64LE(p, c);
    break;
  }
  case TzvFieldType::zvtFmtBCD:
    zvVariantToFmtBcd(aValue, aUnits, aDecPl, p, aLength);
    break;
  case TzvFieldType::zvtDate: {
    // Text is read by the caller's format settings here, whereas the byte-array form reads an SQL
    // literal. The same text can therefore be accepted by one form and refused by the other.
    const long double dt = aValue.IsText() ? zvTextToDateTime(zvVarToOleStr(aValue), fs) : zvVarToExtended(aValue, fs);
    int64_t day = 0, time = 0;
    ToTimeStamp(dt, day, time);
    WriteDate(day, p);
    break;
  }
  case TzvFieldType::zvtTime: {
    // Only an OLE string is parsed as a time; an 8-bit string is read as a number.
    const long double dt =
        aValue.VarType() == zvVarOleStr ? zvTextToDateTime(aValue.AsOleStr(), fs) : zvVarToExtended(aValue, fs);
    int64_t day = 0, time = 0;
    ToTimeStamp(dt, day, time);
    // The day part is dropped: 1.25 and 0.25 both store 21600000.
    zvWriteInt32LE(p, static_cast<int32_t>(time));
    break;
  }
  case TzvFieldType::zvtDateTime: {
    long double dt = 0;
    // As for Time, 8-bit text goes the numeric way. The zero check applies to numeric kinds only.
    if (aValue.VarType() == zvVarOleStr) {
      dt = zvTextToDateTime(aValue.AsOleStr(), fs);
    } else {
      dt = zvVarToExtended(aValue, fs);
      CheckZeroTimestamp(aValue, dt);
    }
    int64_t day = 0, time = 0;
    ToTimeStamp(dt, day, time);
    WriteDateTime(day, time, p);
    break;
  }
  case TzvFieldType::zvtShortString:
    ShortStringToBuffer(aCodePage, aDecPl, aValue, p, aLength, aAllowTruncation);
    break;
  case TzvFieldType::zvtNullString:
  case TzvFieldType::zvtBlobMemo:
    NullStringToBuffer(aCodePage, aDecPl, aValue, p, aLength, aAllowTruncation);
    break;
  case TzvFieldType::zvtWideString:
  case TzvFieldType::zvtBlobWideMemo:
    WideStringToBuffer(aDecPl, aValue, p, aLength, aAllowTruncation);
    break;
  case TzvFieldType::zvtByteArray: {
    const size_t len = aLength > 0 ? static_cast<size_t>(aLength) : 0;
    // The field is cleared first, so shorter data is followed by zeros. A value that is not a byte
    // array stores nothing and leaves the field all zero without an error.
    std::memset(p, 0, len);
    if (zvVarIsByteArrayKind(aValue.VarType())) {
      const TzvBytes& bytes = aValue.AsBytes();
      if (bytes.size() > len && !aAllowTruncation) RaiseTooWide(static_cast<int64_t>(bytes.size()), aLength);
      std::memcpy(p, bytes.data(), std::min(bytes.size(), len));
    }
    break;
  }
  case TzvFieldType::zvtGuid: {
    const TzvString text = zvVarToOleStr(aValue);
    TzvGuid guid;
    // The Try form leaves the error to this line, which names the offending text.
    if (!zvTryStringToGuid(text, guid)) throw EConvertError(zvFormat(u"'%s' is not a valid GUID value", {text}));
    zvWriteGuidLE(p, guid);
    break;
  }
  default: // Interval, Blob, BlobGraphic and unknown ordinals
    AssertionFailure();
  }
}

void VariantToNative(TzvFieldType aType, uint32_t aCodePage, int32_t aUnits, int32_t aDecPl, const TzvVariant& aValue,
                     void* aBuffer, int32_t aLength) {
  // The short form uses the calling thread's locale settings and refuses to cut text or bytes that
  // are too wide. Callers that want cutting must use the long form.
  VariantToNative(ThreadFormatSettings(), aType, aCodePage, aUnits, aDecPl, aValue, aBuffer, aLength, false);
}

// ---------------------------------------------------------------------------------------------------------------
// Variant to native, byte-array form.

void VariantToNative(const TzvFormatSettings& aFormatSettings, TzvFieldType aType, uint32_t aCodePage, int32_t aUnits,
                     int32_t aDecPl, const TzvVariant& aValue, TzvBytes& aBytes) {
  // Null has no bytes in this form: the array is emptied for every field type, before the type is
  // even looked at.
  if (aValue.VarType() == zvVarNull) {
    aBytes.clear();
    return;
  }
  switch (aType) {
  case TzvFieldType::zvtBlob:
    // A Blob leaves aBytes exactly as the caller passed it, while the other types replace or clear
    // it.
    return;
  case TzvFieldType::zvtInterval:
  case TzvFieldType::zvtBlobGraphic:
    aBytes.clear();
    // AssertionFailure does not return, so control cannot run on into the Char case.
    AssertionFailure();
  case TzvFieldType::zvtChar:
    aBytes.assign(1, 0);
    AnsiCharToBuffer(aCodePage, aValue, aBytes.data());
    return;
  case TzvFieldType::zvtWideChar:
    aBytes.assign(2, 0);
    WideCharToBuffer(aValue, aBytes.data());
    return;
  case TzvFieldType::zvtShortString:
  case TzvFieldType::zvtNullString:
  case TzvFieldType::zvtBlobMemo:
  case TzvFieldType::zvtWideString:
  case TzvFieldType::zvtBlobWideMemo:
    aBytes = TextToBytes(aType, aCodePage, aDecPl, aValue);
    return;
  case TzvFieldType::zvtByteArray:
    if (zvVarIsByteArrayKind(aValue.VarType()))
      aBytes = aValue.AsBytes();
    else
      aBytes.clear();
    return;
  default:
    break;
  }
  const int32_t size = NativeSize(aType, aUnits);
  if (size == 0) {
    aBytes.clear();
    AssertionFailure();
  }
  // The number is built in a separate array and moved over at the end. If the conversion raises,
  // aBytes keeps its earlier content.
  TzvBytes out(static_cast<size_t>(size), 0);
  NumberToBytes(aFormatSettings, aType, aUnits, aDecPl, aValue, out.data(), size);
  aBytes = std::move(out);
}

void VariantToNative(TzvFieldType aType, uint32_t aCodePage, int32_t aUnits, int32_t aDecPl, const TzvVariant& aValue,
                     TzvBytes& aBytes) {
  VariantToNative(ThreadFormatSettings(), aType, aCodePage, aUnits, aDecPl, aValue, aBytes);
}

// ---------------------------------------------------------------------------------------------------------------
// Predicates and range checks.

bool zvVarIsTrue(const TzvVariant& aValue) noexcept {
  // Only a variant of the Boolean kind can be true here; an integer 1 or the text "True" gives
  // false. Testing the kind first also means AsBoolean is asked only of Boolean variants, which
  // matters in a noexcept function.
  return aValue.VarType() == zvVarBoolean && aValue.AsBoolean();
}

void ReportRangeError(int64_t aValue) {
  throw Exception(zvFormat(u"Value out of range for the target column type: %d", {static_cast<long long>(aValue)}));
}

namespace {
bool CheckRangeOf(int64_t aValue, int64_t aLow, int64_t aHigh, bool aRaise) {
  // Both bounds belong to the range. ReportRangeError does not return, so a false result is seen
  // only by callers that pass aRaise as false. All bounds are compared as 64-bit values, so
  // callers must test before they narrow.
  if (aValue >= aLow && aValue <= aHigh) return true;
  if (aRaise) ReportRangeError(aValue);
  return false;
}
} // namespace

bool CheckByteRange(int64_t aValue, bool aRaise) {
  return CheckRangeOf(aValue, 0, 255, aRaise);
}
bool CheckWordRange(int64_t aValue, bool aRaise) {
  return CheckRangeOf(aValue, 0, 65535, aRaise);
}
bool CheckDWordRange(int64_t aValue, bool aRaise) {
  return CheckRangeOf(aValue, 0, 4294967295ll, aRaise);
}
bool CheckShortintRange(int64_t aValue, bool aRaise) {
  return CheckRangeOf(aValue, -128, 127, aRaise);
}
bool CheckSmallintRange(int64_t aValue, bool aRaise) {
  return CheckRangeOf(aValue, -32768, 32767, aRaise);
}
bool CheckIntegerRange(int64_t aValue, bool aRaise) {
  return CheckRangeOf(aValue, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), aRaise);
}

void ConvertBLOBToString(const TzvVariant& aBlob, TzvString& aText) {
  if (!zvVarIsByteArrayKind(aBlob.VarType())) zvRaiseVarCastError(aBlob.VarType(), zvVarOleStr);
  const TzvBytes& bytes = aBlob.AsBytes();
  // Each byte becomes one character with the same code, without a code page: 0xE9 gives U+00E9 and
  // a zero byte gives U+0000. The text therefore has as many characters as the blob has bytes, and
  // nothing is cut at a zero.
  aText.resize(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i)
    aText[i] = static_cast<char16_t>(bytes[i]);
}
