// Small free functions used throughout the server: comparators, bit arrays, the ELF hash, text and byte helpers,
// string arrays.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "zvllSysUtils.h"

class TzvVariant;
class TzvStringList;

// A set of 8-bit characters (the separator and character-class sets the text helpers take).
using TzvCharSet = std::bitset<256>;

// A dynamic array of strings.
using TzvStringArray = std::vector<TzvString>;

// Builds a character set from the given 8-bit characters.
TzvCharSet zvMakeCharSet(std::string_view chars);

// ---- Comparators: -1 when the first value sorts before the second, 0 when equal, 1 otherwise ----

inline int zvCmpB8(uint8_t a, uint8_t b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}
inline int zvCmpW16(uint16_t a, uint16_t b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}
inline int zvCmpW32(uint32_t a, uint32_t b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}
inline int zvCmpI8(int8_t a, int8_t b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}
inline int zvCmpI16(int16_t a, int16_t b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}
inline int zvCmpI32(int32_t a, int32_t b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}
inline int zvCmpI64(int64_t a, int64_t b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}
inline int zvCmpI64Ptr(const int64_t& a, const int64_t& b) {
  return zvCmpI64(a, b);
}
// Objects and raw addresses compare by address, unsigned.
inline int zvCmpPtr(const void* a, const void* b) {
  auto x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}
inline int zvCmpObj(const void* a, const void* b) {
  return zvCmpPtr(a, b);
}
// Not a strict weak order: a NaN in either place gives 1. Only the library's own quicksort may sort with these.
inline int zvCmpSingle(float a, float b) {
  return a < b ? -1 : (a == b ? 0 : 1);
}
inline int zvCmpDouble(double a, double b) {
  return a < b ? -1 : (a == b ? 0 : 1);
}

// Bytes as unsigned, first difference decides; length 0 gives 0.
int zvCmpBytes(const void* a, const void* b, size_t length);
// The common leading part as by zvCmpBytes; when equal the shorter array sorts first.
int zvCmpDynBytes(const TzvBytes& a, const TzvBytes& b);
// Length-prefixed 8-bit strings (first byte = length), both cut to `maxLen`; bytes unsigned; shorter first.
int zvCmpShStr(const uint8_t* a, const uint8_t* b, int maxLen);
int zvCmpShStr(std::string_view a, std::string_view b, int maxLen);
// As zvCmpShStr with only a..z folded to A..Z.
int zvCmpShStrUC(const uint8_t* a, const uint8_t* b, int maxLen);
int zvCmpShStrUC(std::string_view a, std::string_view b, int maxLen);
// Strings by the collation of the system default locale: zvCmpStr as it is, zvCmpStrUC ignoring case.
int zvCmpStr(std::u16string_view a, std::u16string_view b);
int zvCmpStrUC(std::u16string_view a, std::u16string_view b);

// ---- Equality and prefixes ----

bool zvSameDynBytes(const TzvBytes& a, const TzvBytes& b);
// True when all 16 bytes of the two GUIDs are equal.
bool zvSameGuid(const TzvGuid& a, const TzvGuid& b);
// Case-sensitive; an empty prefix matches every text.
bool zvStartsWith(const TzvString& text, const TzvString& prefix);
// Compare at most `count` code units, stopping at the first difference or a zero in both; the difference of the
// two code units (first minus second). The I form folds only a..z to A..Z.
int zvStrLCompW(const char16_t* a, const char16_t* b, size_t count);
int zvStrLICompW(const char16_t* a, const char16_t* b, size_t count);

// ---- Minimum and maximum ----

inline uint16_t zvMinW16(uint16_t a, uint16_t b) {
  return a < b ? a : b;
}
inline uint16_t zvMaxW16(uint16_t a, uint16_t b) {
  return a > b ? a : b;
}
inline uint32_t zvMinW32(uint32_t a, uint32_t b) {
  return a < b ? a : b;
}
inline uint32_t zvMaxW32(uint32_t a, uint32_t b) {
  return a > b ? a : b;
}
inline int32_t zvMinI32(int32_t a, int32_t b) {
  return a < b ? a : b;
}
inline int32_t zvMaxI32(int32_t a, int32_t b) {
  return a > b ? a : b;
}
inline int64_t zvMinI64(int64_t a, int64_t b) {
  return a < b ? a : b;
}
inline int64_t zvMaxI64(int64_t a, int64_t b) {
  return a > b ? a : b;
}

// ---- Bit arrays: buffers of 32-bit words; bit i is bit i mod 32 of word i div 32 ----

inline void zvSetBit(uint32_t* bits, uint32_t index) {
  bits[index >> 5] |= 1u << (index & 31);
}
inline void zvClearBit(uint32_t* bits, uint32_t index) {
  bits[index >> 5] &= ~(1u << (index & 31));
}
inline bool zvIsBitSet(const uint32_t* bits, uint32_t index) {
  return (bits[index >> 5] >> (index & 31)) & 1u;
}
// Fill the first (count + 7) div 8 bytes with 0xFF / 0.
void zvSetAllBits(uint32_t* bits, uint32_t count);
void zvClearAllBits(uint32_t* bits, uint32_t count);
// Index of the lowest clear bit below `count`, or -1 when all are set.
int32_t zvFirstClearBit(const uint32_t* bits, uint32_t count);
// ORs the first (count + 7) div 8 bytes of `source` into `target`.
void zvBitsOr(uint32_t* target, const uint32_t* source, uint32_t count);

// ---- Hashing ----

// ELF (PJW) hash in 32-bit unsigned arithmetic.
uint32_t zvCalcELFHash(const void* data, size_t length);
// ELF hash over the UTF-16LE bytes of the string; the empty string hashes to 0.
uint32_t zvCalcStrELFHash(const TzvString& s);

// ---- Text and bytes ----

// Two hexadecimal digits per byte, first digit high. Raises EzvBaseException 9985 for an odd length and 9986 for
// a character that is no hexadecimal digit.
TzvBytes zvHexStrToByteArray(const TzvString& hex);

// Multi-line normalising for exception messages: a one-line text stays as it is; trailing blank lines are dropped;
// a text of two or more lines gets an empty line at the end and every line is followed by CR LF.
TzvString zvAddLineBreakForMultiLine(const TzvString& text);

// Splits `text` at its first character that is in `separators` (characters above 255 never are). Without a
// separator `left` is the whole text and `right` empty.
void zvStrSplit(const TzvString& text, const TzvCharSet& separators, TzvString& left, TzvString& right);

// Copies at most `maxChars` characters into `buffer` and writes a terminating zero after them (the buffer holds
// maxChars + 1 units). Returns `buffer`.
char16_t* zvStringToWideChar(const TzvString& s, char16_t* buffer, size_t maxChars);
// Widens each byte to a 16-bit unit without code-page translation.
void zvExpandAnsiToWide(const uint8_t* source, char16_t* target, size_t count);
// Lower-cases a zero-terminated wide string in place by the system default locale (its length never changes).
void zvWideStrLower(char16_t* text);
// The character at the 1-based index converted to the process 8-bit code page (Windows-1252; a character it cannot
// hold is '?') and tested against the set; false outside the text.
bool zvCharIsInSet(std::u16string_view text, int32_t index, const TzvCharSet& set);
// Swaps the two bytes of each of `count` 16-bit units.
void zvSwapByteOrder(void* buffer, size_t count);
// 0 when `sub` occurs in `text`, -1 when it does not or either is empty.
int zvWideStrPos(const TzvString& text, const TzvString& sub);

TzvAnsiString zvIntToAnsiStr(int32_t value);
TzvAnsiString zvIntToAnsiStr(int64_t value);
TzvString zvIntToWideStr(int32_t value);
TzvString zvIntToWideStr(int64_t value);
// Decimal integer with optional leading blanks and sign; `def` when the text is not a 32-bit integer.
int32_t zvAnsiStrToIntDef(const TzvAnsiString& s, int32_t def);

// The text of a character or string element of an argument list (8-bit strings are taken as UTF-8, as the
// argument list does); the empty text for every other kind.
TzvString zvVarRecAsString(const TzvFormatArg& arg);
TzvString zvVarRecAsUnicodeString(const TzvFormatArg& arg);

// Numbers, dates and GUIDs as text. The float forms use the general format, time the long time format, date the
// short date format, date-time the default format (a zero time part is left out); GUIDs in the braced upper-case
// form. The 8-bit forms give the text in the process 8-bit code page, Windows-1252 (the stream layer's table; a
// character it cannot hold becomes '?').
TzvAnsiString zvFloatToAnsiStr(long double value, const TzvFormatSettings& fs);
TzvString zvFloatToWideStr(long double value, const TzvFormatSettings& fs);
TzvAnsiString zvTimeToAnsiStr(TDateTime value, const TzvFormatSettings& fs);
TzvString zvTimeToWideStr(TDateTime value, const TzvFormatSettings& fs);
TzvAnsiString zvDateToAnsiStr(TDateTime value, const TzvFormatSettings& fs);
TzvString zvDateToWideStr(TDateTime value, const TzvFormatSettings& fs);
TzvAnsiString zvDateTimeToAnsiStr(TDateTime value, const TzvFormatSettings& fs);
TzvString zvDateTimeToWideStr(TDateTime value, const TzvFormatSettings& fs);
TzvAnsiString zvGUIDToAnsiString(const TzvGuid& g);
TzvString zvGUIDToWideString(const TzvGuid& g);

// The platform's time-stamp record: milliseconds since midnight and days since 0001-01-01 (day 1).
struct TzvTimeStamp {
  int32_t Time = 0;
  int32_t Date = 0;
};
TzvTimeStamp zvMakeTimeStamp(int32_t date, int32_t time);

// High bound minus low bound plus 1 of the first dimension; EConvertError when the variant is no array.
int32_t zvVarArrayLength(const TzvVariant& v);

// ---- String arrays ----

// An array holding `s`, or an empty array for the empty text.
TzvStringArray zvNewArray(const TzvString& s);
void zvAddToArray(TzvStringArray& a, const TzvString& s);
// Removes and returns the element at `index`; an index outside the array raises ERangeError.
TzvString zvRemoveFromArray(TzvStringArray& a, int32_t index);
// The array becomes a copy of the list's lines (empty for no list or an empty list).
void zvStringsToArray(const TzvStringList* list, TzvStringArray& a);
// Clears the list and fills it with the array's elements inside one update bracket.
void zvUnicodeStringsToSystemStrings(const TzvStringArray& a, TzvStringList& list);
