/*
 * Builds token keys in raw buffers and checks their bytes, their order and the values read back
 * from them. A rig couples a test table, a descriptor, the engine created for it and the key
 * buffers; the tests configure the descriptor first, because the first use of the engine creates
 * it and fixes the buffer length. A bit-array key holds segment, unit count, token and optionally
 * a field number, while a main-index key holds unit count, token and optionally a location.
 * Expected offsets such as 42 and 44 follow from the default limit of 20 token units.
 */
#include "zvsdTokenKeyEngine.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "zvllConst.h"
#include "zvllException.h"
#include "zvplIcu.h"
#include "zvsdKeyTestTable.h"
#include "zvsdTestRoot.h"

namespace {

// A token key descriptor, its engine (made through the registry) and key buffers of its length.
template <class D, class E> struct TzvTokenKeyRig {
  TzvKeyTestTable table;
  D* descriptor = new D(&table);
  E* engine = nullptr;
  std::vector<std::vector<uint8_t>> keys;

  ~TzvTokenKeyRig() {
    // The engine goes before the descriptor it was created for, and the table outlives both
    // because members are destroyed after this body.
    delete engine;
    descriptor->Free();
  }
  // Created on first use, so a test can still change the descriptor beforehand. An engine of
  // another type than E is deleted and not kept.
  E& Engine() {
    if (engine == nullptr) {
      TzvBaseKeyEngine* e = TzvBaseKeyEngine::CreateFor(descriptor);
      engine = dynamic_cast<E*>(e);
      if (engine == nullptr) delete e;
    }
    return *engine;
  }
  // The 0xAA filling makes bytes that a build leaves unwritten differ from zero. Earlier pointers
  // stay valid when the outer vector grows, since the inner vectors are moved along with their
  // storage.
  uint8_t* NewKey() {
    keys.emplace_back(Engine().KeyLength(), 0xAA);
    return keys.back().data();
  }
};
using BitArrayRig = TzvTokenKeyRig<TzvBitArrayTokenKeyDescriptor, TzvBitArrayTokenKeyEngine>;
using MainIndexRig = TzvTokenKeyRig<TzvMainIndexTokenKeyDescriptor, TzvMainIndexTokenKeyEngine>;

// Assembles the value from bytes, low byte first, so the offset needs no alignment.
uint16_t U16(const uint8_t* k, size_t at) {
  return static_cast<uint16_t>(k[at] | (k[at + 1] << 8));
}
// The start is a byte offset but the length counts UTF-16 units, so unit i lies at at + 2 * i.
std::u16string Units(const uint8_t* k, size_t at, size_t n) {
  std::u16string s;
  for (size_t i = 0; i < n; ++i)
    s += static_cast<char16_t>(U16(k, at + 2 * i));
  return s;
}

// Joined to other text with + because a hex escape takes in all following hex digits: "bb" written
// directly after it would become part of the escape.
const std::u16string cPair = u"\xD83D\xDE00"; // one character beyond the basic plane

TEST(TokenKeyEngine, EnginesAreFoundForTheirDescriptors) {
  BitArrayRig bitArray;
  MainIndexRig mainIndex;
  ASSERT_NE(&bitArray.Engine(), nullptr);
  ASSERT_NE(&mainIndex.Engine(), nullptr);
  EXPECT_EQ(bitArray.Engine().KeyLength(), 44);
  EXPECT_EQ(mainIndex.Engine().KeyLength(), 42);
  // The two engine classes answer differently, and the question is put to the class without an
  // instance.
  EXPECT_FALSE(TzvMainIndexTokenKeyEngine::SupportsReindex());
  EXPECT_TRUE(TzvBitArrayTokenKeyEngine::SupportsReindex());
}

TEST(TokenKeyEngine, LongTokensAreCutWithoutSplittingASurrogatePair) {
  const std::u16string u25(25, u'w');
  // The pair takes indexes 19 and 20. A plain cut at 20 units would keep only its first half, so
  // the key must stop at 19.
  const std::u16string pairAt20 = std::u16string(19, u'a') + cPair + u"bb";
  struct Case {
    const char* what;
    std::u16string token;
    uint16_t units;
  } cases[] = {
      {"25 units", u25, 20},
      {"pair at units 20 and 21", pairAt20, 19},
      {"pair inside the limit", std::u16string(18, u'a') + cPair, 20},
      {"one lone high surrogate", u"\xD800", 0},
      {"short", u"abc", 3},
  };
  for (const Case& c : cases) {
    BitArrayRig b;
    uint8_t* key = b.NewKey();
    // The arguments are segment, token, field number and buffer. The field number is not stored
    // here, as the per-field setting is off.
    b.Engine().InternalBuildKey(7, c.token, 0, key);
    EXPECT_EQ(U16(key, 0), 7) << c.what;
    EXPECT_EQ(U16(key, 2), c.units) << c.what;
    EXPECT_EQ(Units(key, 4, c.units), c.token.substr(0, c.units)) << c.what;

    MainIndexRig m;
    uint8_t* mkey = m.NewKey();
    m.Engine().InternalBuildKey(c.token, 5, mkey);
    EXPECT_EQ(U16(mkey, 0), c.units) << c.what;
    EXPECT_EQ(Units(mkey, 2, c.units), c.token.substr(0, c.units)) << c.what;
  }
  BitArrayRig b;
  MainIndexRig m;
  // An empty token is refused, but a lone high surrogate is accepted above and leaves zero units:
  // the check concerns the token passed in, not what remains after the cut.
  EXPECT_THROW(b.Engine().InternalBuildKey(0, u"", 0, b.NewKey()), ERangeError);
  EXPECT_THROW(m.Engine().InternalBuildKey(u"", 0, m.NewKey()), ERangeError);
}

TEST(TokenKeyEngine, ReversedKeysKeepSurrogatePairsInOrder) {
  struct Case {
    std::u16string token, stored;
  } cases[] = {
      {u"abc", u"cba"},
      {u"x" + cPair, cPair + u"x"},
      {cPair + u"yz", u"zy" + cPair},
      {u"a" + cPair + u"b" + cPair, cPair + u"b" + cPair + u"a"},
  };
  for (const Case& c : cases) {
    BitArrayRig b;
    // Must precede NewKey, which creates the engine.
    b.descriptor->SetReverse(true);
    uint8_t* key = b.NewKey();
    b.Engine().InternalBuildKey(1, c.token, 0, key);
    // Reversal goes by characters, not units: "x" plus a pair becomes the pair plus "x", with the
    // high surrogate still first. The unit count stays the same, and the ASSERT guards the read of
    // that many units below.
    ASSERT_EQ(U16(key, 2), c.stored.size());
    EXPECT_EQ(Units(key, 4, c.stored.size()), c.stored);
  }
}

TEST(TokenKeyEngine, PerFieldKeysCarryAndOrderByTheFieldNumber) {
  BitArrayRig b;
  b.descriptor->SetPerFieldIndex(true);
  uint8_t* low = b.NewKey();
  uint8_t* high = b.NewKey();
  b.Engine().InternalBuildKey(1, u"word", -2, low);
  b.Engine().InternalBuildKey(1, u"word", 3, high);
  EXPECT_EQ(b.Engine().KeyLength(), 46);
  // The field number follows the full token area, at 4 + 20 * 2 = 44, however short the token is.
  EXPECT_EQ(static_cast<int16_t>(U16(low, 44)), -2);
  // Segment and token are equal, so the field number decides, compared as signed. Read unsigned,
  // -2 would be 65534 and sort after 3.
  EXPECT_EQ(b.Engine().CompareKey(low, high), -1);
  EXPECT_EQ(b.Engine().CompareKey(high, low), 1);
  EXPECT_EQ(b.Engine().CompareKey(low, low), 0);
}

TEST(TokenKeyEngine, BitArrayOrder) {
  struct Case {
    const char* what;
    uint16_t segment1;
    std::u16string token1;
    uint16_t segment2;
    std::u16string token2;
    uint32_t locale;
    int32_t expected;
  } cases[] = {
      {"segment before token", 1, u"zebra", 2, u"apple", 0, -1},
      {"segments unsigned", 0xFFFF, u"a", 1, u"a", 0, 1},
      {"stored bytes: U+0100 before A", 1, u"\x0100", 1, u"A", 0, -1},
      {"equal prefix: shorter first", 1, u"ab", 1, u"abc", 0, -1},
      {"equal", 3, u"same", 3, u"same", 0, 0},
      {"bytes: B before a", 1, u"B", 1, u"a", 0, -1},
      {"locale: a before B", 1, u"a", 1, u"B", 1033, -1},
  };
  // Locale 0 compares the stored bytes: U+0100 is stored as 00 01 and "A" as 41 00, so the former
  // comes first. With locale 1033 the same engine puts "a" before "B".
  for (const Case& c : cases) {
    BitArrayRig b;
    b.descriptor->SetLocale(c.locale);
    uint8_t* k1 = b.NewKey();
    uint8_t* k2 = b.NewKey();
    b.Engine().InternalBuildKey(c.segment1, c.token1, 0, k1);
    b.Engine().InternalBuildKey(c.segment2, c.token2, 0, k2);
    EXPECT_EQ(b.Engine().CompareKey(k1, k2), c.expected) << c.what;
    EXPECT_EQ(b.Engine().CompareKey(k2, k1), -c.expected) << c.what;
    // The extra arguments do not shorten a bit-array comparison: "ab" and "abc" would be equal if
    // only one unit counted, yet the expected result stays -1.
    EXPECT_EQ(b.Engine().CompareKey(k1, k2, 1, 1), c.expected) << c.what;
  }
  // A cleared key holds the empty token, which sorts first.
  BitArrayRig b;
  uint8_t* empty = b.NewKey();
  uint8_t* word = b.NewKey();
  b.Engine().ClearKey(empty);
  // Segment 0 matches the cleared key, so the token alone decides, and it is the smallest
  // non-empty one apart from U+0000.
  b.Engine().InternalBuildKey(0, u"\x0001", 0, word);
  EXPECT_EQ(b.Engine().CompareKey(empty, word), -1);
  EXPECT_EQ(b.Engine().CompareKey(empty, empty), 0);
}

TEST(TokenKeyEngine, MainIndexOrderIgnoresTheLocationAndHonoursPartialLength) {
  MainIndexRig m;
  m.descriptor->SetIncludeLocation(true);
  uint8_t* a = m.NewKey();
  uint8_t* b = m.NewKey();
  m.Engine().InternalBuildKey(u"token", 1, a);
  m.Engine().InternalBuildKey(u"token", 99, b);
  // The same token at locations 1 and 99 counts as one key, although both locations are stored
  // after the token area, as 32 bits from byte 42.
  EXPECT_EQ(m.Engine().CompareKey(a, b), 0);
  EXPECT_EQ(U16(a, 42) | U16(a, 44) << 16, 1);
  EXPECT_EQ(U16(b, 42) | U16(b, 44) << 16, 99);

  m.Engine().InternalBuildKey(u"international", 1, a);
  m.Engine().InternalBuildKey(u"interval", 1, b);
  // The last argument limits the comparison in units. Both words begin with "inter", so 3 units
  // are equal, while the sixth, "n" against "v", decides at 6.
  EXPECT_EQ(m.Engine().CompareKey(a, b, 0, 3), 0);
  EXPECT_EQ(m.Engine().CompareKey(a, b, 0, 6), -1);
  EXPECT_EQ(m.Engine().CompareKey(a, b), -1);
  m.Engine().ClearKey(b);
  EXPECT_EQ(m.Engine().CompareKey(b, a), -1);
  // A partial length does not make an empty token match: nothing is left to compare on one side,
  // so the longer token is greater.
  EXPECT_EQ(m.Engine().CompareKey(a, b, 0, 3), 1);
}

TEST(TokenKeyEngine, BuildKeyFromARecord) {
  BitArrayRig b;
  uint8_t record[8] = {};
  // Clears the stored error first, so the code and text read below can only come from this
  // BuildKey call.
  SetLastConvertedException(0, u"");
  EXPECT_EQ(b.Engine().BuildKey(record, b.NewKey(), 1, false), zvrcCapabilityNotSupported);
  TzvResult code = 0;
  TzvString text;
  GetLastConvertedException(code, text);
  EXPECT_EQ(code, zvrcCapabilityNotSupported);
  EXPECT_EQ(text, u"BuildKey is not supported by TzvBitArrayTokenKeyEngine");

  MainIndexRig m;
  for (int i = 0; i < 3; ++i) {
    record[0] = static_cast<uint8_t>(i);
    // The main-index engine reports each of these records as filtered, whatever the record's first
    // byte or the other arguments.
    EXPECT_EQ(m.Engine().BuildKey(record, m.NewKey(), i, i == 1), zvrcKeyFiltered);
  }
}

TEST(TokenKeyEngine, KeysAsValues) {
  BitArrayRig b;
  b.descriptor->SetPerFieldIndex(true);
  uint8_t* key = b.NewKey();
  b.Engine().InternalBuildKey(0x8001, u"word", 5, key);
  // Index -1 asks for all parts of a bit-array key; 0, 1 and 2 select segment, token and field
  // number.
  const TzvKeyValues all = b.Engine().KeyAsVariant(key, -1);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].VarType(), zvVarSmallint);
  // The segment comes back as a signed 16-bit value: 0x8001 is 32769, and 32769 - 65536 = -32767.
  EXPECT_EQ(all[0].AsInt64(), -32767);
  EXPECT_EQ(all[1].ToString(), u"word");
  EXPECT_EQ(all[2].VarType(), zvVarWord);
  EXPECT_EQ(all[2].AsInt64(), 5);
  EXPECT_EQ(b.Engine().KeyAsVariant(key, 1)[0].ToString(), u"word");
  b.Engine().ClearKey(key);
  EXPECT_TRUE(b.Engine().KeyAsVariant(key, 1)[0].IsNull());
  for (int32_t bad : {-2, 3})
    EXPECT_EQ(zvRaisedBy([&] { b.Engine().KeyAsVariant(key, bad); }).Code, zvrcInvalidDescriptorNumber) << bad;

  MainIndexRig m;
  m.descriptor->SetIncludeLocation(true);
  uint8_t* mkey = m.NewKey();
  m.Engine().InternalBuildKey(u"word", 0xFFFFFFFE, mkey);
  // For the main index, -1 yields the token alone even when a location is stored. The location has
  // to be asked for by index 1.
  const TzvKeyValues whole = m.Engine().KeyAsVariant(mkey, -1);
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(whole[0].ToString(), u"word");
  EXPECT_EQ(m.Engine().KeyAsVariant(mkey, 1)[0].VarType(), zvVarInteger);
  // The 32 bits are returned as a signed integer, so 0xFFFFFFFE reads as -2.
  EXPECT_EQ(m.Engine().KeyAsVariant(mkey, 1)[0].AsInt64(), -2);
  EXPECT_TRUE(m.Engine().KeyAsVariant(nullptr, 0)[0].IsNull());
  for (int32_t bad : {-2, 2})
    EXPECT_EQ(zvRaisedBy([&] { m.Engine().KeyAsVariant(mkey, bad); }).Code, zvrcInvalidDescriptorNumber) << bad;
  MainIndexRig noLocation;
  // Index 1 is valid only while the descriptor includes the location.
  EXPECT_EQ(zvRaisedBy([&] { noLocation.Engine().KeyAsVariant(noLocation.NewKey(), 1); }).Code,
            zvrcInvalidDescriptorNumber);
}

TEST(TokenKeyEngine, MainIndexKeyAsFieldsSource) {
  MainIndexRig m;
  m.descriptor->SetIncludeLocation(true);
  m.descriptor->SetLocale(1033);
  TzvMainIndexTokenKeyEngine& e = m.Engine();
  EXPECT_EQ(e.GetFieldCount(), 2);
  // Names are matched without regard to case, and an unknown name gives -1 rather than an error.
  EXPECT_EQ(e.GetFieldFromName(u"TOKEN"), 0);
  EXPECT_EQ(e.GetFieldFromName(u"location"), 1);
  EXPECT_EQ(e.GetFieldFromName(u"RefNr"), -1);
  ASSERT_NE(e.GetFieldDescriptor(0), nullptr);
  EXPECT_EQ(e.GetFieldDescriptor(0)->GetFieldType(), TzvFieldType::zvtWideString);
  EXPECT_EQ(e.GetFieldDescriptor(0)->GetFieldUnits(), 20);
  ASSERT_NE(e.GetFieldDescriptor(0)->ldiOuterGetUsedLocaleDescriptor(), nullptr);
  EXPECT_EQ(e.GetFieldDescriptor(0)->ldiOuterGetUsedLocaleDescriptor()->Locale(), 1033u);
  EXPECT_EQ(e.GetFieldDescriptor(1)->GetFieldType(), TzvFieldType::zvtAutoInc);
  EXPECT_EQ(e.GetFieldDescriptor(2), nullptr);

  uint8_t* key = m.NewKey();
  e.InternalBuildKey(u"abc", 77, key);
  TzvFieldType type{};
  // The starting values differ from the expected results, so an output left unset makes a check
  // fail.
  int32_t size = -1;
  bool isNull = true;
  const void* value = nullptr;
  uint16_t codePage = 1;
  // A non-empty name wins over the number: field 5 does not exist, yet "Token" is found. Only an
  // empty name makes the number count, and an unknown name fails even with the valid number 0.
  ASSERT_TRUE(e.GetFieldForFilter(5, u"Token", key, type, size, isNull, value, codePage));
  EXPECT_EQ(type, TzvFieldType::zvtWideString);
  EXPECT_EQ(size, 3);
  EXPECT_FALSE(isNull);
  // The value points into the key buffer, past the unit count, and is not a copy, so it lasts only
  // as long as the key.
  EXPECT_EQ(value, key + 2);
  EXPECT_EQ(codePage, 0);
  ASSERT_TRUE(e.GetFieldForFilter(1, u"", key, type, size, isNull, value, codePage));
  EXPECT_EQ(type, TzvFieldType::zvtAutoInc);
  EXPECT_EQ(value, key + 42);
  EXPECT_FALSE(e.GetFieldForFilter(0, u"Other", key, type, size, isNull, value, codePage));
  // Without a key the field is still described: the value is null and the size is the limit of 20
  // units, not a current length.
  ASSERT_TRUE(e.GetFieldForFilter(0, u"", nullptr, type, size, isNull, value, codePage));
  EXPECT_TRUE(isNull);
  EXPECT_EQ(size, 20);

  MainIndexRig plain;
  EXPECT_EQ(plain.Engine().GetFieldCount(), 1);
  EXPECT_EQ(plain.Engine().GetFieldFromName(u"Location"), -1);
  EXPECT_EQ(plain.Engine().GetFieldDescriptor(0)->ldiOuterGetUsedLocaleDescriptor(), nullptr);
}

} // namespace
