/*
 * Supplies low-level helpers for byte buffers, strings, packed bit arrays and string arrays:
 * comparing, hashing, converting and splitting. The functions can be called in any order, and the
 * state kept between calls is a small per-thread cache of collators. Byte and short-string
 * comparisons share one core that answers -1, 0 or 1, while locale comparisons go through the
 * cached ICU collator. The narrow forms of floats, dates and GUIDs are made by formatting wide
 * text first and converting it to Windows-1252.
 */
#include "zvllUtils.h"

#include <charconv>
#include <cstring>

#include "platform/zvplIcu.h"
#include "zvllException.h"
#include "zvllStreams.h"
#include "zvllStringList.h"
#include "zvllVariant.h"

TzvCharSet zvMakeCharSet(std::string_view chars) {
  TzvCharSet set;
  for (char c : chars)
    set.set(static_cast<uint8_t>(c));
  return set;
}

// ---- Comparators ----

int zvCmpBytes(const void* a, const void* b, size_t length) {
  // An empty range is equal before either pointer is used, so null pointers are fine with length
  // 0. The result of memcmp has a meaningful sign but no fixed size, hence the reduction to -1, 0
  // or 1 below.
  if (length == 0) return 0;
  int r = std::memcmp(a, b, length);
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

int zvCmpDynBytes(const TzvBytes& a, const TzvBytes& b) {
  const size_t common = a.size() < b.size() ? a.size() : b.size();
  if (common != 0) {
    int r = zvCmpBytes(a.data(), b.data(), common);
    if (r != 0) return r;
  }
  // With the common part equal, the shorter array sorts first: {1, 2} comes before {1, 2, 0}.
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

namespace {

// Folds a to z alone; bytes from 0x80 up stay as they are, so accented letters still differ by
// case.
inline uint8_t upperAscii(uint8_t c) {
  return (c >= 'a' && c <= 'z') ? static_cast<uint8_t>(c - 32) : c;
}

// Both lengths are cut to maxLen before anything is compared, so text beyond it counts neither in
// the bytes nor in the length tie-break. With maxLen 3, "abcd" and "abcx" are equal, while "ab"
// sorts before "abcd". A zero or negative maxLen cuts both to nothing and answers 0.
template <bool Fold> int cmpShort(const uint8_t* a, size_t la, const uint8_t* b, size_t lb, int maxLen) {
  const size_t m = maxLen > 0 ? static_cast<size_t>(maxLen) : 0;
  if (la > m) la = m;
  if (lb > m) lb = m;
  const size_t common = la < lb ? la : lb;
  if constexpr (!Fold) {
    int r = zvCmpBytes(a, b, common);
    if (r != 0) return r;
  } else {
    for (size_t i = 0; i < common; ++i) {
      uint8_t x = upperAscii(a[i]), y = upperAscii(b[i]);
      if (x != y) return x < y ? -1 : 1;
    }
  }
  return la < lb ? -1 : (la > lb ? 1 : 0);
}

const uint8_t* bytesOf(std::string_view s) {
  return reinterpret_cast<const uint8_t*>(s.data());
}

} // namespace

// The pointer forms take length-prefixed strings: byte 0 holds the length and the text starts at
// byte 1, so neither pointer may be null.
int zvCmpShStr(const uint8_t* a, const uint8_t* b, int maxLen) {
  return cmpShort<false>(a + 1, a[0], b + 1, b[0], maxLen);
}
int zvCmpShStr(std::string_view a, std::string_view b, int maxLen) {
  return cmpShort<false>(bytesOf(a), a.size(), bytesOf(b), b.size(), maxLen);
}
int zvCmpShStrUC(const uint8_t* a, const uint8_t* b, int maxLen) {
  return cmpShort<true>(a + 1, a[0], b + 1, b[0], maxLen);
}
int zvCmpShStrUC(std::string_view a, std::string_view b, int maxLen) {
  return cmpShort<true>(bytesOf(a), a.size(), bytesOf(b), b.size(), maxLen);
}

// ---- Equality and prefixes ----

bool zvSameDynBytes(const TzvBytes& a, const TzvBytes& b) {
  // The empty test keeps memcmp away from the data pointer of an empty array, which may be null.
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

bool zvSameGuid(const TzvGuid& a, const TzvGuid& b) {
  return a.D1 == b.D1 && a.D2 == b.D2 && a.D3 == b.D3 && std::memcmp(a.D4, b.D4, sizeof a.D4) == 0;
}

bool zvStartsWith(const TzvString& text, const TzvString& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// Answers the difference of the first unequal code units, not -1 or 1: "a" against "c" gives -2.
// Reading stops at count or at a terminator both strings share; if one string ends earlier, its 0
// differs from the other's character and decides the result.
int zvStrLCompW(const char16_t* a, const char16_t* b, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    char16_t x = a[i], y = b[i];
    if (x != y) return static_cast<int>(x) - static_cast<int>(y);
    if (x == 0) break;
  }
  return 0;
}

int zvStrLICompW(const char16_t* a, const char16_t* b, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    char16_t x = zvUpCaseAscii(a[i]), y = zvUpCaseAscii(b[i]);
    if (x != y) return static_cast<int>(x) - static_cast<int>(y);
    if (x == 0) break;
  }
  return 0;
}

// ---- Bit arrays ----

void zvSetAllBits(uint32_t* bits, uint32_t count) {
  // Whole bytes are written, so the spare bits of the last byte change too: count 10 fills 2
  // bytes, bits 10 to 15 included. Code that reads the array has to stop at count itself.
  std::memset(bits, 0xFF, (static_cast<size_t>(count) + 7) / 8);
}
void zvClearAllBits(uint32_t* bits, uint32_t count) {
  std::memset(bits, 0, (static_cast<size_t>(count) + 7) / 8);
}

int32_t zvFirstClearBit(const uint32_t* bits, uint32_t count) {
  const uint32_t fullWords = count >> 5;
  for (uint32_t w = 0; w < fullWords; ++w) {
    uint32_t inv = ~bits[w];
    // The zero test must come first because __builtin_ctz is undefined for 0. If word 0 is full
    // and word 1 is 0x0000000F, the inverse is 0xFFFFFFF0 with 4 trailing zeros, so the answer is
    // 32 + 4 = 36.
    if (inv != 0) return static_cast<int32_t>((w << 5) + static_cast<uint32_t>(__builtin_ctz(inv)));
  }
  // The tail is read byte by byte: only (count + 7) div 8 bytes belong to the array.
  const auto* bytes = reinterpret_cast<const uint8_t*>(bits);
  // Stopping at count rather than at the byte's end keeps the spare bits from being reported as
  // clear. Numbering bits by byte here agrees with the word loop on a little-endian machine.
  for (uint32_t i = fullWords << 5; i < count; ++i)
    if (((bytes[i >> 3] >> (i & 7)) & 1u) == 0) return static_cast<int32_t>(i);
  return -1;
}

void zvBitsOr(uint32_t* target, const uint32_t* source, uint32_t count) {
  // Storage is rounded up to bytes, not words, so the tail is merged bytewise to stay inside both
  // arrays. For count 40 that is 5 bytes: one word, then byte 4 alone.
  const size_t nBytes = (static_cast<size_t>(count) + 7) / 8;
  const size_t nWords = nBytes / 4;
  for (size_t w = 0; w < nWords; ++w)
    target[w] |= source[w];
  auto* t = reinterpret_cast<uint8_t*>(target);
  const auto* s = reinterpret_cast<const uint8_t*>(source);
  for (size_t i = nWords * 4; i < nBytes; ++i)
    t[i] |= s[i];
}

// ---- Hashing ----

namespace {

// Shifts in one byte, then folds the top four bits back into bits 4 to 7 and clears them, so the
// hash stays below 2^28. From h = 0x01234567 and byte 0x89 the sum is 0x123456F9; g is 0x10000000,
// the xor with 0x10 gives 0x123456E9, and clearing g leaves 0x023456E9.
inline uint32_t elfStep(uint32_t h, uint8_t byte) {
  h = (h << 4) + byte;
  const uint32_t g = h & 0xF0000000u;
  if (g != 0) h = (h ^ (g >> 24)) & ~g;
  return h;
}

} // namespace

uint32_t zvCalcELFHash(const void* data, size_t length) {
  const auto* p = static_cast<const uint8_t*>(data);
  uint32_t h = 0;
  for (size_t i = 0; i < length; ++i)
    h = elfStep(h, p[i]);
  return h;
}

uint32_t zvCalcStrELFHash(const TzvString& s) {
  uint32_t h = 0;
  // Feeding the low byte before the high one gives the same hash as zvCalcELFHash over the text
  // stored as UTF-16LE, whatever the machine's byte order.
  for (char16_t c : s) {
    h = elfStep(h, static_cast<uint8_t>(c & 0xFF));
    h = elfStep(h, static_cast<uint8_t>(c >> 8));
  }
  return h;
}

// ---- Text and bytes ----

char16_t* zvStringToWideChar(const TzvString& s, char16_t* buffer, size_t maxChars) {
  const size_t n = s.size() < maxChars ? s.size() : maxChars;
  if (n != 0) std::memcpy(buffer, s.data(), n * sizeof(char16_t));
  // The terminator comes on top of maxChars, so the buffer needs room for maxChars + 1 units.
  // "abcdef" with maxChars 3 leaves "abc" and a 0 in buffer[3].
  buffer[n] = 0;
  return buffer;
}

// Each byte becomes the code unit of the same value, with no code page table, and no terminator is
// added.
void zvExpandAnsiToWide(const uint8_t* source, char16_t* target, size_t count) {
  for (size_t i = 0; i < count; ++i)
    target[i] = source[i];
}

// The count is in 16-bit units, so 2 * count bytes are rewritten. Working bytewise puts no
// alignment demand on the buffer.
void zvSwapByteOrder(void* buffer, size_t count) {
  auto* p = static_cast<uint8_t*>(buffer);
  for (size_t i = 0; i < count; ++i, p += 2) {
    uint8_t t = p[0];
    p[0] = p[1];
    p[1] = t;
  }
}

int zvWideStrPos(const TzvString& text, const TzvString& sub) {
  if (text.empty() || sub.empty()) return -1;
  return text.find(sub) != TzvString::npos ? 0 : -1;
}

TzvAnsiString zvIntToAnsiStr(int32_t value) {
  return std::to_string(value);
}
TzvAnsiString zvIntToAnsiStr(int64_t value) {
  return std::to_string(value);
}

namespace {

// Widens char by char, which is right for ASCII alone; the callers pass std::to_string output,
// which is digits and perhaps a minus sign.
TzvString asciiToWide(const std::string& s) {
  return TzvString(s.begin(), s.end());
}

} // namespace

TzvString zvIntToWideStr(int32_t value) {
  return asciiToWide(std::to_string(value));
}
TzvString zvIntToWideStr(int64_t value) {
  return asciiToWide(std::to_string(value));
}

int32_t zvAnsiStrToIntDef(const TzvAnsiString& s, int32_t def) {
  size_t i = 0;
  while (i < s.size() && s[i] == ' ')
    ++i;
  const char* first = s.data() + i;
  const char* last = s.data() + s.size();
  if (first != last && *first == '+') ++first; // from_chars takes no plus sign
  if (first == last || *first < '0' || *first > '9') {
    // A minus is accepted only if no plus was skipped, since skipping moves first past its
    // starting point. Thus "-5" goes on to from_chars, while "+-5" answers def.
    if (!(first != last && *first == '-' && first == s.data() + i)) return def;
  }
  int32_t v = 0;
  auto [ptr, ec] = std::from_chars(first, last, v);
  // Leftover characters, trailing spaces included, and values outside the int32_t range both give
  // def, as does a lone "-".
  if (ec != std::errc() || ptr != last) return def;
  return v;
}

namespace {

int hexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  return -1;
}

// The 8-bit forms are in the process ANSI code page, Windows-1252, through the stream layer's table.
TzvAnsiString toAnsi(const TzvString& s) {
  return zvStringToWin1252(s);
}

} // namespace

TzvBytes zvHexStrToByteArray(const TzvString& hex) {
  if (hex.size() % 2 != 0) throw EzvBaseException(zvrcOutOfRange, TzvString(u"Hex string has an odd length"));
  TzvBytes result(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); ++i) {
    const int d = hexDigit(hex[i]);
    if (d < 0)
      throw EzvBaseException(zvrcInvalidParameter, u"Invalid character in hex string at character %d: %s",
                             {static_cast<int>(i + 1), hex[i]});
    // An even position holds the high half of a byte and must come first, as it overwrites while
    // the odd one merges: "1F" stores 0x10, then ORs in 15 for 0x1F.
    if (i % 2 == 0)
      result[i / 2] = static_cast<uint8_t>(d << 4);
    else
      result[i / 2] = static_cast<uint8_t>(result[i / 2] | d);
  }
  return result;
}

TzvString zvVarRecAsString(const TzvFormatArg& arg) {
  switch (arg.Kind()) {
  case TzvFormatArg::TKind::String:
    return TzvString(arg.AsString());
  case TzvFormatArg::TKind::AnsiString:
    // Narrow arguments are decoded as UTF-8 here, unlike the Windows-1252 used by toAnsi for
    // output.
    return zvUtf8ToString(std::string(arg.AsAnsiString()));
  default:
    return TzvString();
  }
}

TzvString zvVarRecAsUnicodeString(const TzvFormatArg& arg) {
  return zvVarRecAsString(arg);
}

TzvAnsiString zvFloatToAnsiStr(long double value, const TzvFormatSettings& fs) {
  return toAnsi(zvFloatToStr(value, fs));
}
TzvString zvFloatToWideStr(long double value, const TzvFormatSettings& fs) {
  return zvFloatToStr(value, fs);
}
TzvAnsiString zvTimeToAnsiStr(TDateTime value, const TzvFormatSettings& fs) {
  return toAnsi(zvTimeToStr(value, fs));
}
TzvString zvTimeToWideStr(TDateTime value, const TzvFormatSettings& fs) {
  return zvTimeToStr(value, fs);
}
TzvAnsiString zvDateToAnsiStr(TDateTime value, const TzvFormatSettings& fs) {
  return toAnsi(zvDateToStr(value, fs));
}
TzvString zvDateToWideStr(TDateTime value, const TzvFormatSettings& fs) {
  return zvDateToStr(value, fs);
}
TzvAnsiString zvDateTimeToAnsiStr(TDateTime value, const TzvFormatSettings& fs) {
  return toAnsi(zvDateTimeToStr(value, fs));
}
TzvString zvDateTimeToWideStr(TDateTime value, const TzvFormatSettings& fs) {
  return zvDateTimeToStr(value, fs);
}
TzvAnsiString zvGUIDToAnsiString(const TzvGuid& g) {
  return toAnsi(zvGuidToString(g));
}
TzvString zvGUIDToWideString(const TzvGuid& g) {
  return zvGuidToString(g);
}

TzvTimeStamp zvMakeTimeStamp(int32_t date, int32_t time) {
  TzvTimeStamp ts;
  ts.Date = date;
  ts.Time = time;
  return ts;
}

int32_t zvVarArrayLength(const TzvVariant& v) {
  // Variant arrays of this server are one-dimensional byte arrays with lower bound 0.
  if (!v.IsArray()) throw EConvertError(u"Variant is not an array");
  return static_cast<int32_t>(v.AsBytes().size());
}

// ---- String arrays ----

TzvStringArray zvNewArray(const TzvString& s) {
  // An empty string gives an array with no elements, whereas zvAddToArray appends empty strings
  // like others.
  return s.empty() ? TzvStringArray() : TzvStringArray{s};
}

void zvAddToArray(TzvStringArray& a, const TzvString& s) {
  a.push_back(s);
}

TzvString zvRemoveFromArray(TzvStringArray& a, int32_t index) {
  if (index < 0 || static_cast<size_t>(index) >= a.size()) throw ERangeError(u"Range check error");
  TzvString result = std::move(a[static_cast<size_t>(index)]);
  a.erase(a.begin() + index);
  return result;
}

void zvStringsToArray(const TzvStringList* list, TzvStringArray& a) {
  a.clear();
  if (list == nullptr) return;
  a.reserve(static_cast<size_t>(list->Count()));
  for (int32_t i = 0; i < list->Count(); ++i)
    a.push_back(list->Get(i));
}

void zvUnicodeStringsToSystemStrings(const TzvStringArray& a, TzvStringList& list) {
  list.BeginUpdate();
  // The guard calls EndUpdate on every way out, so an exception from Clear or Add cannot leave the
  // list stuck in its update state.
  struct EndUpdateGuard {
    TzvStringList& l;
    ~EndUpdateGuard() { l.EndUpdate(); }
  } guard{list};
  list.Clear();
  for (const auto& s : a)
    list.Add(s);
}

// ---- Multi-line text ----

namespace {

bool isBlank(char16_t c) {
  // Control characters count as blank along with the space; U+00A0 and other wide spaces do not.
  return c <= u' ';
}

bool isBlankLine(const TzvString& line) {
  for (char16_t c : line)
    if (!isBlank(c)) return false;
  return true;
}

} // namespace

TzvString zvAddLineBreakForMultiLine(const TzvString& text) {
  // CR, LF and CR LF each end a line; a final line break does not start another line.
  std::vector<TzvString> lines;
  size_t start = 0;
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    char16_t c = text[i];
    if (c == u'\r' || c == u'\n') {
      lines.emplace_back(text, start, i - start);
      ++i;
      // Skipping the LF of a CR LF pair keeps it from ending a second, empty line.
      if (c == u'\r' && i < n && text[i] == u'\n') ++i;
      start = i;
    } else {
      ++i;
    }
  }
  if (start < n) lines.emplace_back(text, start, n - start);
  // Only blank lines at the end are dropped; leading and inner ones survive.
  while (!lines.empty() && isBlankLine(lines.back()))
    lines.pop_back();
  if (lines.empty()) return TzvString();
  if (lines.size() == 1) return lines.front();
  // The extra empty line makes multi-line text end in two line breaks: "a\nb" becomes
  // "a\r\nb\r\n\r\n". Text left with a single line has already returned without a break.
  lines.emplace_back();
  TzvString result;
  size_t total = 0;
  for (const auto& l : lines)
    total += l.size() + 2;
  result.reserve(total);
  for (const auto& l : lines) {
    result += l;
    result += u"\r\n";
  }
  return result;
}

void zvStrSplit(const TzvString& text, const TzvCharSet& separators, TzvString& left, TzvString& right) {
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    if (c < 256 && separators.test(c)) {
      // Both parts are copied out before either output is assigned, because text may be the same
      // object as left or right. The separator itself is dropped and later ones stay in the right
      // part: "a=b=c" split at "=" gives "a" and "b=c".
      TzvString l(text, 0, i);
      TzvString r(text, i + 1);
      left = std::move(l);
      right = std::move(r);
      return;
    }
  }
  // Copy first: `text` may alias `left` or `right`.
  TzvString l(text);
  right.clear();
  left = std::move(l);
}

// ---- Comparisons and case by the system default locale ----

namespace {

// The collator of the system default locale with the flags; cached per thread while the locale stays the same, so a
// comparison costs no lock.
const TzvplIcuCollator* defaultCollator(uint32_t flags) {
  struct Cached {
    uint32_t Locale = 0;
    const TzvplIcuCollator* Collator = nullptr;
  };
  thread_local Cached cache[2];
  // One slot serves flags 0 and the other serves every nonzero value, and the slot does not record
  // its flags. Callers must therefore keep to a single nonzero value, as zvCmpStrUC does, or they
  // would get a collator made for other flags.
  Cached& c = cache[flags == 0 ? 0 : 1];
  const uint32_t locale = zvplIcuSystemDefaultLocale();
  if (c.Collator == nullptr || c.Locale != locale) {
    const TzvplIcuCollator* collator = zvplIcuCollator(locale, flags);
    if (collator == nullptr) collator = zvplIcuCollator(zvplLocaleEnUS, flags);
    if (collator == nullptr) throw EzvBaseException(zvrcOutOfRange, TzvString(u"No collator for the system locale"));
    // The requested locale is stored even when the en-US collator stands in, so the failed lookup
    // is not repeated on each comparison.
    c.Locale = locale;
    c.Collator = collator;
  }
  return c.Collator;
}

} // namespace

int zvCmpStr(std::u16string_view a, std::u16string_view b) {
  return zvplIcuCompare(defaultCollator(0), a, b);
}

int zvCmpStrUC(std::u16string_view a, std::u16string_view b) {
  return zvplIcuCompare(defaultCollator(zvplNormIgnoreCase), a, b);
}

void zvWideStrLower(char16_t* text) {
  if (text == nullptr) return;
  size_t length = 0;
  while (text[length] != 0)
    ++length;
  zvplIcuToLowerInPlace(zvplIcuSystemDefaultLocale(), text, length);
}

bool zvCharIsInSet(std::u16string_view text, int32_t index, const TzvCharSet& set) {
  // The index is 1-based, and anything outside 1 to the text's length answers false.
  if (index < 1 || static_cast<size_t>(index) > text.size()) return false;
  // The set holds byte values, so the character is tested by its Windows-1252 byte: U+20AC is
  // looked up as 0x80.
  const TzvAnsiString b = zvStringToWin1252(TzvString(1, text[static_cast<size_t>(index) - 1]));
  return set.test(static_cast<uint8_t>(b[0]));
}
