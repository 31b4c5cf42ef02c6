/*
 * Checks the utility functions group by group: comparators, bit arrays, hashing, text conversion,
 * string arrays and, towards the end, comparison and lower-casing by the system locale. Many tests
 * run a table of inputs against literal results, so a changed result shows up as a changed
 * contract. The locale tests swap the source of the system locale through SystemLocaleScope, which
 * other code in the process sees as well while the scope lives. Two kinds of 8-bit text occur and
 * must not be mixed up: format arguments are read as UTF-8, while number and date texts are
 * written as Windows-1252.
 */
#include "zvllUtils.h"

#include "platform/zvplIcu.h"
#include "zvllException.h"
#include "zvllStringList.h"
#include "zvllVariant.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>

namespace {

// Reduces a comparison result to its direction, for checks where the size of the value is not
// fixed.
int sign(int v) {
  return v < 0 ? -1 : (v > 0 ? 1 : 0);
}

// The first differing byte decides, so {2} is above {1, 9} although it is shorter. The length
// counts only when one array is the start of the other.
TEST(UtilsComparators, DynBytesOrderLeadingPartThenLength) {
  struct Case {
    TzvBytes a, b;
    int expected;
  } cases[] = {
      {{1, 2}, {1, 2, 0}, -1},   {{2}, {1, 9}, 1}, {{}, {0}, -1}, {{}, {}, 0},
      {{0x80}, {0x7F}, 1}, // bytes compare unsigned
      {{1, 2, 3}, {1, 2, 3}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zvCmpDynBytes(c.a, c.b), c.expected);
    // Swapped arguments must give the opposite sign, which sorting relies on.
    EXPECT_EQ(zvCmpDynBytes(c.b, c.a), -c.expected);
  }
  EXPECT_TRUE(zvSameDynBytes({}, {}));
  EXPECT_FALSE(zvSameDynBytes({1}, {1, 0}));
}

// Length 0 makes any two buffers equal. With length 2 the first pair, 1 below 2, decides and the
// larger second byte no longer matters.
TEST(UtilsComparators, BytesLengthZeroAndUnsignedBytes) {
  const uint8_t a[] = {1, 0xFF}, b[] = {2, 0x00};
  EXPECT_EQ(zvCmpBytes(a, b, 0), 0);
  EXPECT_EQ(zvCmpBytes(a, b, 2), -1);
  EXPECT_EQ(zvCmpBytes(a + 1, b + 1, 1), 1);
}

// Both strings are cut to the maximum first: "abc" and "ab" cut to 2 are equal, while with room
// for 3 the shorter one is smaller.
TEST(UtilsComparators, ShortStringsCutToMaximum) {
  EXPECT_EQ(zvCmpShStr("abc", "abd", 2), 0);
  EXPECT_EQ(zvCmpShStr("abc", "abd", 3), -1);
  EXPECT_EQ(zvCmpShStr("ab", "abc", 3), -1);
  EXPECT_EQ(zvCmpShStr("abc", "ab", 2), 0);
  // As a signed char 0xE9 would be -23 and sort below 'a'; bytes have to compare unsigned.
  EXPECT_EQ(zvCmpShStr("\xE9", "a", 5), 1);
  // Length-prefixed form reads the length byte.
  const uint8_t x[] = {3, 'a', 'b', 'c'}, y[] = {2, 'a', 'b'};
  // The maximum of 10 exceeds both strings, so the length bytes 3 and 2 must end the comparison
  // before it reads past the arrays.
  EXPECT_EQ(zvCmpShStr(x, y, 10), 1);
  EXPECT_EQ(zvCmpShStr(x, y, 2), 0);
}

TEST(UtilsComparators, ShortStringUpperCaseFoldsOnlyAsciiLetters) {
  EXPECT_EQ(zvCmpShStrUC("abc", "ABC", 10), 0);
  EXPECT_EQ(zvCmpShStrUC("z", "Z", 10), 0);
  EXPECT_NE(zvCmpShStrUC("\xE9", "\xC9", 10), 0); // é and É stay different
  EXPECT_EQ(zvCmpShStrUC("[", "a", 10), 1);       // 'a' counts as 'A' (0x41), below '[' (0x5B)
  const uint8_t x[] = {2, 'a', 'B'}, y[] = {2, 'A', 'b'};
  EXPECT_EQ(zvCmpShStrUC(x, y, 5), 0);
}

// NaN gives 1 in either order and even against itself. Such a result is no consistent order, so
// values that may be NaN need separate handling before a sort uses these functions.
TEST(UtilsComparators, FloatsWithNaNGiveOne) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(zvCmpDouble(nan, 1.0), 1);
  EXPECT_EQ(zvCmpDouble(1.0, nan), 1);
  EXPECT_EQ(zvCmpDouble(nan, nan), 1);
  EXPECT_EQ(zvCmpDouble(-0.0, 0.0), 0);
  EXPECT_EQ(zvCmpDouble(1.0, 2.0), -1);
  EXPECT_EQ(zvCmpSingle(std::nanf(""), 0.0f), 1);
  EXPECT_EQ(zvCmpSingle(0.0f, std::nanf("")), 1);
}

TEST(UtilsComparators, IntegersAndAddresses) {
  // Read as signed, 0xFFFFFFFF would be -1 and fall below 0.
  EXPECT_EQ(zvCmpW32(0xFFFFFFFFu, 0), 1);
  EXPECT_EQ(zvCmpI32(-1, 0), -1);
  // The limits rule out a result taken from a narrow subtraction: -128 minus 127 is -255, which
  // cut to 8 bits is 1. For the 64-bit limits below, the difference would overflow.
  EXPECT_EQ(zvCmpI8(-128, 127), -1);
  EXPECT_EQ(zvCmpB8(200, 100), 1);
  EXPECT_EQ(zvCmpI64(INT64_MIN, INT64_MAX), -1);
  // Two variables with equal values at different addresses: the result 0 shows that the contents
  // are compared.
  int64_t a = 5, b = 5;
  EXPECT_EQ(zvCmpI64Ptr(a, b), 0);
  int arr[2];
  EXPECT_EQ(zvCmpPtr(&arr[0], &arr[1]), -1);
  EXPECT_EQ(zvCmpPtr(reinterpret_cast<void*>(~uintptr_t(0)), &arr[0]), 1); // unsigned
  EXPECT_EQ(zvMaxW32(0xFFFFFFFFu, 1), 0xFFFFFFFFu);
  EXPECT_EQ(zvMinI64(-1, 1), -1);
}

TEST(UtilsComparators, WideBoundedCompare) {
  EXPECT_EQ(zvStrLCompW(u"abc", u"abd", 2), 0);
  EXPECT_EQ(zvStrLCompW(u"abc", u"abd", 3), u'c' - u'd');
  EXPECT_EQ(zvStrLCompW(u"ab", u"ab", 10), 0); // stops at the terminating zero
  EXPECT_EQ(sign(zvStrLCompW(u"ab", u"abc", 10)), -1);
  EXPECT_EQ(zvStrLICompW(u"aBc", u"AbC", 3), 0);
  // Only ASCII letters are folded here, unlike in the locale comparisons further down.
  EXPECT_NE(zvStrLICompW(u"\u00e9", u"\u00c9", 1), 0);
  EXPECT_TRUE(zvStartsWith(u"abc", u""));
  EXPECT_TRUE(zvStartsWith(u"abc", u"ab"));
  EXPECT_FALSE(zvStartsWith(u"abc", u"AB"));
  EXPECT_FALSE(zvStartsWith(u"a", u"ab"));
}

TEST(UtilsBits, FirstClearBit) {
  // 40 bits need two words. Bit 33 is bit 1 of the second word, so finding it takes the search
  // across the word boundary.
  uint32_t bits[2] = {0, 0};
  zvSetAllBits(bits, 40);
  EXPECT_EQ(zvFirstClearBit(bits, 40), -1);
  zvClearBit(bits, 33);
  EXPECT_EQ(zvFirstClearBit(bits, 40), 33);
  EXPECT_FALSE(zvIsBitSet(bits, 33));
  EXPECT_EQ(zvFirstClearBit(bits, 33), -1); // the clear bit lies at the count
  zvClearBit(bits, 0);
  // Bits 0 and 33 are both clear now, and the lowest one is returned.
  EXPECT_EQ(zvFirstClearBit(bits, 40), 0);
  zvSetBit(bits, 0);
  EXPECT_TRUE(zvIsBitSet(bits, 0));
  EXPECT_EQ(zvFirstClearBit(bits, 0), -1);
}

TEST(UtilsBits, BulkOperationsTouchOnlyTheirBytes) {
  // Aligned because the bytes are accessed as uint32_t. The largest count, 64 bits, covers 8 bytes
  // and leaves 4 to show a write past the end.
  alignas(4) uint8_t buf[12];
  for (uint32_t count : {1u, 8u, 9u, 40u, 64u}) {
    // The filler differs from both 0xFF and 0x00, so a stray set or clear is visible.
    std::memset(buf, 0x5A, sizeof buf);
    zvSetAllBits(reinterpret_cast<uint32_t*>(buf), count);
    // Whole bytes are written: a count of 9 gives (9 + 7) / 8 = 2, so bits 9 to 15 change as well,
    // but byte 2 must not.
    const size_t n = (count + 7) / 8;
    for (size_t i = 0; i < sizeof buf; ++i)
      EXPECT_EQ(buf[i], i < n ? 0xFF : 0x5A) << "count " << count << " byte " << i;
    zvClearAllBits(reinterpret_cast<uint32_t*>(buf), count);
    for (size_t i = 0; i < sizeof buf; ++i)
      EXPECT_EQ(buf[i], i < n ? 0x00 : 0x5A) << "count " << count << " byte " << i;
  }
  // Bit i is bit i mod 32 of word i div 32: byte k holds bits 8k..8k+7.
  alignas(4) uint8_t b[8] = {};
  zvSetBit(reinterpret_cast<uint32_t*>(b), 9);
  // Bit 9 is bit 1 of byte 1, hence 0x02. This view of the words as bytes holds on little-endian
  // machines.
  EXPECT_EQ(b[1], 0x02);
}

TEST(UtilsBits, BitsOrStopsAtCount) {
  alignas(4) uint8_t target[8] = {0x01, 0, 0, 0, 0, 0, 0, 0};
  alignas(4) uint8_t source[8] = {0xF0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  // 40 bits are five bytes: byte 0 becomes 0x01 | 0xF0 = 0xF1, the next four 0xFF, and source bits
  // from 40 on must not reach the target.
  zvBitsOr(reinterpret_cast<uint32_t*>(target), reinterpret_cast<const uint32_t*>(source), 40);
  const uint8_t expected[8] = {0xF1, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(target, expected, 8));
}

TEST(UtilsHash, ElfHash) {
  EXPECT_EQ(zvCalcStrELFHash(u""), 0u);
  // The hash runs over the UTF-16 bytes, low byte first: 0x41 gives 0x41, then the zero byte
  // shifts it left by 4 bits to 0x410, which is 1040.
  EXPECT_EQ(zvCalcStrELFHash(u"A"), 1040u);
  EXPECT_EQ(zvCalcStrELFHash(u"ZorvaneIndexName_0123456789"), 54671024u);
  EXPECT_EQ(zvCalcStrELFHash(u"abcdefghijklmnopqrstuvwxyz"), 17208864u);
  uint8_t ff[40];
  std::memset(ff, 0xFF, sizeof ff);
  EXPECT_EQ(zvCalcELFHash(ff, sizeof ff), 1114095u); // top bits folded on every step
  const uint8_t a[] = {0x41, 0x00};
  EXPECT_EQ(zvCalcELFHash(a, 2), zvCalcStrELFHash(u"A"));
}

// Trailing blank lines are dropped before the text is judged, so "a" with one line break counts as
// a single line and gets none. With several lines left, each break becomes CR LF and the text ends
// with two of them.
TEST(UtilsText, AddLineBreakForMultiLine) {
  struct Case {
    TzvString in, out;
  } cases[] = {
      {u"a", u"a"},
      {u"", u""},
      {u"  \r\n \r\n", u""},
      {u"a\r\n", u"a"},
      {u"a\r\nb\r\n\r\n  \r\n", u"a\r\nb\r\n\r\n"},
      {u"a\nb", u"a\r\nb\r\n\r\n"},
      {u"a\rb", u"a\r\nb\r\n\r\n"},
      {u"a\n\nb", u"a\r\n\r\nb\r\n\r\n"}, // inner empty lines stay
  };
  for (const auto& c : cases)
    EXPECT_EQ(zvAddLineBreakForMultiLine(c.in), c.out);
}

TEST(UtilsText, StrSplit) {
  TzvString l, r;
  zvStrSplit(u"name=value", zvMakeCharSet("="), l, r);
  EXPECT_EQ(l, u"name");
  EXPECT_EQ(r, u"value");
  // Without a separator the whole text goes left, and the right part must be emptied: r still
  // holds "value" from the call before.
  zvStrSplit(u"abc", zvMakeCharSet("="), l, r);
  EXPECT_EQ(l, u"abc");
  EXPECT_EQ(r, u"");
  zvStrSplit(u"a=b=c", zvMakeCharSet("="), l, r); // first separator only
  EXPECT_EQ(l, u"a");
  EXPECT_EQ(r, u"b=c");
  // A character above 255 whose low byte is a separator is no separator.
  zvStrSplit(u"x\u013Dy", zvMakeCharSet("="), l, r);
  // The low byte of U+013D is 0x3D, the code of '=', so a test on a truncated character would
  // split here.
  EXPECT_EQ(l, u"x\u013Dy");
  // Output aliasing the input.
  TzvString s = u"k:v";
  // s is input and left output at once; storing the left part before the right one has been read
  // would lose "v".
  zvStrSplit(s, zvMakeCharSet(":"), s, r);
  EXPECT_EQ(s, u"k");
  EXPECT_EQ(r, u"v");
}

TEST(UtilsText, WideHelpers) {
  // A maximum of 3 characters needs room for 4, because the terminating zero follows them. The
  // filler makes a missing zero visible.
  char16_t buf[4] = {u'x', u'x', u'x', u'x'};
  zvStringToWideChar(u"hello", buf, 3);
  EXPECT_EQ(TzvString(buf), u"hel");
  zvStringToWideChar(u"", buf, 3);
  EXPECT_EQ(buf[0], 0);

  const uint8_t bytes[] = {0x41, 0xE9, 0x80};
  char16_t wide[3];
  // Each byte becomes the code unit of the same value, without a code page: 0x80 gives U+0080,
  // where Windows-1252 would give the euro sign. No terminator fits in the array, so the text is
  // read back by length.
  zvExpandAnsiToWide(bytes, wide, 3);
  EXPECT_EQ(TzvString(wide, 3), TzvString(u"A\u00e9\u0080"));

  uint8_t sw[4] = {1, 2, 3, 4};
  // The count is in 16-bit units, not bytes: 2 turns 1 2 3 4 into 2 1 4 3.
  zvSwapByteOrder(sw, 2);
  EXPECT_EQ(sw[0], 2);
  EXPECT_EQ(sw[3], 3);

  EXPECT_EQ(zvWideStrPos(u"abc", u"bc"), 0);
  EXPECT_EQ(zvWideStrPos(u"abc", u"x"), -1);
  EXPECT_EQ(zvWideStrPos(u"", u"a"), -1);
  EXPECT_EQ(zvWideStrPos(u"abc", u""), -1);
}

TEST(UtilsText, IntegerTexts) {
  EXPECT_EQ(zvIntToAnsiStr(int32_t(-42)), "-42");
  EXPECT_EQ(zvIntToWideStr(int64_t(INT64_MIN)), u"-9223372036854775808");
  // 99 is the default and marks refused texts. Leading blanks and one sign are accepted, trailing
  // characters are not. The limit depends on the sign: 2147483648 is refused, -2147483648 is the
  // lowest value.
  struct Case {
    const char* in;
    int32_t expected;
  } cases[] = {{"12", 12},  {"-7", -7},  {" 5", 5},          {"+3", 3},
               {"", 99},    {"1x", 99},  {"2147483648", 99}, {"-2147483648", INT32_MIN},
               {"- 1", 99}, {"+-1", 99}, {"5 ", 99}};
  for (const auto& c : cases)
    EXPECT_EQ(zvAnsiStrToIntDef(c.in, 99), c.expected) << c.in;
}

TEST(UtilsText, HexStrToByteArray) {
  EXPECT_EQ(zvHexStrToByteArray(u"0a1B"), (TzvBytes{0x0A, 0x1B}));
  EXPECT_EQ(zvHexStrToByteArray(u""), TzvBytes());
  EXPECT_EQ(zvHexStrToByteArray(u"fF00"), (TzvBytes{0xFF, 0x00}));
  // Positions in the messages count from 1. "00 1" has an even length, so it passes the length
  // check and fails at the blank, character 3.
  struct Case {
    TzvString hex;
    TzvResult code;
    TzvString text;
  } cases[] = {
      {u"abc", 9985, u"Hex string has an odd length"},
      {u"0g", 9986, u"Invalid character in hex string at character 2: g"},
      {u"g0", 9986, u"Invalid character in hex string at character 1: g"},
      {u"00 1", 9986, u"Invalid character in hex string at character 3:  "},
      {u"0\u0661", 9986, u"Invalid character in hex string at character 2: \u0661"}, // Arabic-Indic one
  };
  for (const auto& c : cases) {
    try {
      zvHexStrToByteArray(c.hex);
      ADD_FAILURE() << "no exception for " << zvStringToUtf8(c.hex);
    } catch (const EzvBaseException& e) {
      EXPECT_EQ(e.ErrorCode(), c.code);
      EXPECT_EQ(e.ErrorString(), c.text);
    }
  }
}

TEST(UtilsText, ArgumentTextsAndVariantArrays) {
  const TzvString wide = u"w\u00e9";
  const std::string ansi = "a\xC3\xA9";
  EXPECT_EQ(zvVarRecAsString(TzvFormatArg(wide)), wide);
  EXPECT_EQ(zvVarRecAsString(TzvFormatArg(u'c')), u"c");
  EXPECT_EQ(zvVarRecAsUnicodeString(TzvFormatArg(ansi)), u"a\u00e9");
  // Numeric arguments give an empty text instead of being formatted or raising.
  EXPECT_EQ(zvVarRecAsString(TzvFormatArg(42)), u"");
  EXPECT_EQ(zvVarRecAsString(TzvFormatArg(1.5)), u"");

  EXPECT_EQ(zvVarArrayLength(TzvVariant(TzvBytes{1, 2, 3})), 3);
  EXPECT_THROW(zvVarArrayLength(TzvVariant()), EConvertError);

  // Only D1 and the last byte of D4 are set; the zeros in the expected text need the other fields
  // to start at zero.
  TzvGuid g;
  g.D1 = 0x01020304;
  g.D4[7] = 0xAB;
  EXPECT_EQ(zvGUIDToWideString(g), u"{01020304-0000-0000-0000-0000000000AB}");
  EXPECT_EQ(zvGUIDToAnsiString(g), "{01020304-0000-0000-0000-0000000000AB}");
  TzvGuid h = g;
  EXPECT_TRUE(zvSameGuid(g, h));
  h.D4[7] = 0;
  EXPECT_FALSE(zvSameGuid(g, h));
}

TEST(UtilsArrays, NewAddRemove) {
  // An empty text makes an array without elements, not one holding an empty string.
  EXPECT_TRUE(zvNewArray(u"").empty());
  TzvStringArray a = zvNewArray(u"a");
  zvAddToArray(a, u"b");
  zvAddToArray(a, u"c");
  EXPECT_EQ(zvRemoveFromArray(a, 1), u"b");
  EXPECT_EQ(a, (TzvStringArray{u"a", u"c"}));
  // Two elements are left, so 2 is the first index past the end. A refused removal must leave the
  // array as it was.
  EXPECT_THROW(zvRemoveFromArray(a, 2), ERangeError);
  EXPECT_THROW(zvRemoveFromArray(a, -1), ERangeError);
  EXPECT_EQ(a.size(), 2u);
}

TEST(UtilsArrays, StringListRoundTrip) {
  TzvStringArray a{u"stale"};
  // A null list empties the array instead of keeping its stale content.
  zvStringsToArray(nullptr, a);
  EXPECT_TRUE(a.empty());

  TzvStringList list;
  list.Add(u"x");
  list.Add(u"");
  list.Add(u"y");
  zvStringsToArray(&list, a);
  EXPECT_EQ(a, (TzvStringArray{u"x", u"", u"y"}));

  TzvStringList target;
  target.Add(u"old");
  zvUnicodeStringsToSystemStrings({u"a", u"b"}, target);
  ASSERT_EQ(target.Count(), 2);
  EXPECT_EQ(target.Get(0), u"a");
  EXPECT_EQ(target.Get(1), u"b");
  // Any update begun on the list during the call must have been ended again, or the list would
  // remain in its updating state.
  EXPECT_EQ(target.UpdateCount(), 0);
}

} // namespace

// ---- Comparison, case and character sets by the system locale ----

namespace {

// The locale id is a template parameter, so the lambda can return it without a capture. The
// destructor installs null and not the previous source, so scopes must not be nested: once an
// inner one ends, the outer one no longer has any effect.
template <uint32_t Lcid> struct SystemLocaleScope {
  SystemLocaleScope() {
    zvplIcuSetSystemLocaleSource([]() -> uint32_t { return Lcid; });
  }
  ~SystemLocaleScope() { zvplIcuSetSystemLocaleSource(nullptr); }
};

TEST(CmpStrLocale, CollationOfSystemLocaleWithAndWithoutCase) {
  SystemLocaleScope<0x0409> english;
  struct Case {
    const char16_t *a, *b;
    int cmp, cmpUC;
  };
  // By code units 'a' (0x61) would come after 'B' (0x42) and U+00C4 after 'b', giving 1 in both
  // cases.
  const Case cases[] = {
      {u"a", u"B", -1, -1}, // linguistic, not code-unit order
      {u"a", u"A", -1, 0},  {u"\u00C4", u"b", -1, -1}, {u"abc", u"abc", 0, 0},
      {u"", u"a", -1, -1},  {u"\u0131", u"I", 1, 1}, // dotless i is its own letter outside Turkish
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zvCmpStr(c.a, c.b), c.cmp) << std::u16string_view(c.a).size();
    EXPECT_EQ(zvCmpStrUC(c.a, c.b), c.cmpUC);
    EXPECT_EQ(zvCmpStrUC(c.b, c.a), -c.cmpUC);
  }
}

TEST(CmpStrLocale, FollowsAChangedSystemLocale) {
  {
    SystemLocaleScope<0x041F> turkish;
    EXPECT_EQ(zvCmpStrUC(u"\u0131", u"I"), 0); // dotless i is lower-case I in Turkish
    char16_t text[] = u"I\u0130X";
    // Works in the array itself, which is why the text is a writable copy of the literal.
    zvWideStrLower(text);
    EXPECT_EQ(TzvString(text), u"\u0131ix");
  }
  SystemLocaleScope<0x0409> english;
  EXPECT_NE(zvCmpStrUC(u"\u0131", u"I"), 0);
  char16_t text[] = u"I\u00C4\u0130";
  zvWideStrLower(text);
  EXPECT_EQ(TzvString(text), u"i\u00E4i"); // same length: the dotted capital I loses its dot in place
  // Nothing is checked for the empty and the null text except that the calls return.
  char16_t empty[] = u"";
  zvWideStrLower(empty);
  zvWideStrLower(nullptr);
}

TEST(CmpStrLocale, CharIsInSetTestsTheWindows1252Byte) {
  TzvCharSet set;
  set.set(0x80); // the euro sign in Windows-1252
  set.set('?');
  const TzvString text = u"a\u20AC\u4E2D";
  EXPECT_FALSE(zvCharIsInSet(text, 1, set));
  EXPECT_TRUE(zvCharIsInSet(text, 2, set));
  EXPECT_TRUE(zvCharIsInSet(text, 3, set)); // no Windows-1252 byte: tested as '?'
  // Positions count from 1, so 0 and 4 lie outside these three characters and give false instead
  // of raising.
  EXPECT_FALSE(zvCharIsInSet(text, 0, set));
  EXPECT_FALSE(zvCharIsInSet(text, 4, set));
  EXPECT_FALSE(zvCharIsInSet(TzvString(), 1, set));
}

TEST(CmpStrLocale, EightBitFormsAreWindows1252) {
  TzvFormatSettings fs;
  fs.DecimalSeparator = u'\u00B7';
  // The literal is split because a 5 directly after \xB7 would be read as part of the hex escape.
  EXPECT_EQ(zvFloatToAnsiStr(1.5L, fs), "1\xB7"
                                        "5");
  fs.ShortDateFormat = u"dd mmm";
  // Month names are indexed from 0, so 1 is February. Day 45351, counted from 30 December 1899, is
  // 29 February 2024.
  fs.ShortMonthNames[1] = u"F\u00E9v";
  EXPECT_EQ(zvDateToAnsiStr(45351.0, fs), "29 F\xE9v");
}

} // namespace

// The 8-bit text forms are Windows-1252, not UTF-8.
TEST(UtilsText, EightBitFormsAre1252) {
  TzvFormatSettings fs = zvInvariantFormatSettings();
  fs.DecimalSeparator = u'\u00B7'; // 0xB7 in Windows-1252, two bytes in UTF-8
  EXPECT_EQ(zvFloatToAnsiStr(1.5, fs), "1\xB7"
                                       "5");
  fs.DecimalSeparator = u'\u4E2D'; // not in Windows-1252
  EXPECT_EQ(zvFloatToAnsiStr(1.5, fs), "1?5");
}
