// Value hashing, the unique value list, the aggregate counter base, and the native comparers over record buffers.
#include <gtest/gtest.h>

#include <cstring>

#include "zvplIcu.h"
#include "zvsdLocaleDescriptor.h"
#include "zvsqlHash.h"
#include "zvsqlNativeComparer.h"
#include "zvsqlTestNodes.h"

namespace {

TEST(SqlHash, VariantHashFigures) {
  EXPECT_EQ(VariantHash(TzvVariant(int16_t(-1)), nullptr), 4294967295u);
  EXPECT_EQ(VariantHash(TzvVariant(int8_t(-1)), nullptr), 4294967295u);
  EXPECT_EQ(VariantHash(TzvVariant(uint8_t(255)), nullptr), 255u);
  EXPECT_EQ(VariantHash(TzvVariant(uint32_t(4294967295u)), nullptr), 4294967295u);
  // True hashes like -1, as the Int16 and Int8 above do, and not like 1.
  EXPECT_EQ(VariantHash(TzvVariant(true), nullptr), 4294967295u);
  EXPECT_EQ(VariantHash(TzvVariant(false), nullptr), 0u);
  const double d = 1.5;
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  // A fractional double folds its bit pattern, low half XOR high half. In hex 1.5 is 3FF80000
  // 00000000, so its hash is 3FF80000.
  EXPECT_EQ(VariantHash(TzvVariant(1.5), nullptr), uint32_t(bits) ^ uint32_t(bits >> 32));
  // Integral values hash as the integer they equal (the hash contract).
  EXPECT_EQ(VariantHash(TzvVariant(1.0), nullptr), 1u);
  // Folding the two halves of -1 would give FFFFFFFF XOR FFFFFFFF = 0 and break the match with the
  // narrower -1 values. A number beyond 32 bits does fold: hex 123456789 gives 23456789 XOR 1 =
  // 23456788.
  EXPECT_EQ(VariantHash(TzvVariant(int64_t(-1)), nullptr), 4294967295u);
  const int64_t big = int64_t(0x123456789);
  EXPECT_EQ(VariantHash(TzvVariant(big), nullptr), uint32_t(0x23456789 ^ 0x1));
  // NULL, the empty variant and false share the hash 0, so a hash alone does not tell values
  // apart; the unique list below still keeps NULL and empty as two entries.
  EXPECT_EQ(VariantHash(TzvVariant::Null(), nullptr), 0u);
  EXPECT_EQ(VariantHash(TzvVariant(), nullptr), 0u);
  // Byte arrays by content, zero bytes included.
  EXPECT_EQ(VariantHash(TzvVariant(TzvBytes{1, 0, 2}), nullptr), ShiftXorMapN(reinterpret_cast<const uint8_t*>("\1\0\2"), 3));
  EXPECT_NE(VariantHash(TzvVariant(TzvBytes{1, 0, 2}), nullptr), VariantHash(TzvVariant(TzvBytes{1, 0, 3}), nullptr));

  EXPECT_EQ(ShiftXorMap(reinterpret_cast<const uint8_t*>("abc")), 0x123u);
  // With no length passed, the zero byte ends the input and the 9 behind it does not count.
  // ShiftXorMapN takes a length instead, which is why it suits byte arrays that contain zeros.
  const uint8_t oneTwoThree[] = {1, 2, 3, 0, 9};
  EXPECT_EQ(ShiftXorMap(oneTwoThree), 3u);
}

TEST(SqlHash, TextsHashUnderTheirCollation) {
  // Full-width and half-width letters hash alike only with IGNORE WIDTH.
  TzvLocaleDescriptor plain(nullptr), width(nullptr);
  plain.SetLocale(1033);
  width.SetLocale(1033);
  // Both descriptors have the same locale, so this flag alone accounts for the different results.
  // FF21 and FF22 are the full-width forms of A and B.
  width.SetFlags(zvplNormIgnoreWidth);
  const TzvString full = u"\uff21\uff22", half = u"AB";
  EXPECT_EQ(VariantHash(TzvVariant(full), &width), VariantHash(TzvVariant(half), &width));
  EXPECT_NE(VariantHash(TzvVariant(full), &plain), VariantHash(TzvVariant(half), &plain));
  // Without a locale the units count.
  EXPECT_NE(VariantHash(TzvVariant(full), nullptr), VariantHash(TzvVariant(half), nullptr));
  // 8-bit text hashes as the same text in UTF-16.
  EXPECT_EQ(VariantHash(TzvVariant::AnsiString("caf\xe9"), &plain), VariantHash(TzvVariant(u"caf\u00e9"), &plain));
  // A key longer than the stack buffer, and a caller's buffer too small for it: the same hash.
  const TzvString longText(3000, u'x');
  uint8_t small[16];
  EXPECT_EQ(WideCharHash(longText, &plain), WideCharHash(longText, &plain, small, sizeof small));
  // Two failed calls that both gave 0 would pass as equal in the check above; this rules that out.
  EXPECT_NE(WideCharHash(longText, &plain), 0u);
}

TEST(SqlHash, UniqueVariantList) {
  TzvSqlUniqueVariantList list(nullptr);
  EXPECT_TRUE(list.AddValue(TzvVariant(int32_t(5))));
  EXPECT_FALSE(list.AddValue(TzvVariant(int32_t(5))));
  EXPECT_FALSE(list.AddValue(TzvVariant(5.0))); // 5 and 5.0 are one value
  // Currency is held in ten-thousandths, so 50000 is 5.0000. The list can find the earlier 5
  // because equal numbers of different types hash alike.
  EXPECT_FALSE(list.AddValue(TzvVariant::Currency(50000)));
  EXPECT_TRUE(list.AddValue(TzvVariant::Null()));
  EXPECT_FALSE(list.AddValue(TzvVariant::Null()));
  EXPECT_TRUE(list.AddValue(TzvVariant()));
  EXPECT_FALSE(list.AddValue(TzvVariant()));
  EXPECT_TRUE(list.AddValue(TzvVariant(u"a")));
  EXPECT_TRUE(list.AddValue(TzvVariant(u"A")));
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
  EXPECT_TRUE(list.AddValue(TzvVariant(int32_t(5))));

  // Growing keeps every value findable.
  TzvSqlUniqueVariantList many(nullptr);
  for (int32_t i = 0; i < 20000; ++i)
    ASSERT_TRUE(many.AddValue(TzvVariant(i)));
  EXPECT_GT(many.BucketCount(), 967);
  // Every seventh value is offered again as Int64. It must be found among the Int32 entries after
  // the list has grown, which needs both the right bucket and equality across types.
  for (int32_t i = 0; i < 20000; i += 7)
    ASSERT_FALSE(many.AddValue(TzvVariant(int64_t(i))));

  // Under a locale: texts equal by the collator are one value.
  TzvLocaleDescriptor width(nullptr);
  width.SetLocale(1033);
  width.SetFlags(zvplNormIgnoreWidth);
  TzvSqlUniqueVariantList texts(&width);
  EXPECT_TRUE(texts.AddValue(TzvVariant(u"AB")));
  EXPECT_FALSE(texts.AddValue(TzvVariant(u"\uff21\uff22")));
}

TEST(SqlHash, AggCounterBaseRaisesNotImplemented) {
  TAggCounter counter;
  EXPECT_EQ(counter.Count(), 0);
  EXPECT_FALSE(counter.Distinct());
  // Count and Distinct have working defaults, while the calls below raise this same text in the
  // base class, so a derived counter has to override those it is used with.
  const TzvString expected = u"EzvInternalSQLException: Not implemented";
  EXPECT_EQ(zvSqlRaised([&] { counter.GetMax(); }), expected);
  EXPECT_EQ(zvSqlRaised([&] { counter.GetMin(); }), expected);
  EXPECT_EQ(zvSqlRaised([&] { counter.GetSum(); }), expected);
  EXPECT_EQ(zvSqlRaised([&] { counter.GetAvg(); }), expected);
  EXPECT_EQ(zvSqlRaised([&] { counter.GetMed(); }), expected);
  EXPECT_EQ(zvSqlRaised([&] { counter.GetWinsorizedMean(); }), expected);
  EXPECT_EQ(zvSqlRaised([&] { counter.GetSTD(); }), expected);
  EXPECT_EQ(zvSqlRaised([&] { counter.GetList(); }), expected);
  EXPECT_EQ(zvSqlRaised([&] { counter.Increment(); }), expected);
  EXPECT_EQ(zvSqlRaised([&] { counter.Reset(); }), expected);
}

// A field of a record buffer.
struct TzvHashTestField : IzvSqlNativeField {
  TzvFieldType NativeFieldType() const override { return Type; }
  const uint8_t* NativeBuffer() const override { return Buffer.data(); }
  bool NativeIsNull() const override { return Null; }
  const TzvLocaleDescriptor* NativeLocale() const override { return Locale; }
  TzvFieldType Type = TzvFieldType::zvtInt32;
  // Row data is copied over the front of these sixteen zero bytes without resizing them, so a row
  // may hold at most 16 bytes, and a shorter one is followed by zeros.
  TzvBytes Buffer = TzvBytes(16, 0);
  bool Null = false;
  const TzvLocaleDescriptor* Locale = nullptr;
};

TEST(SqlHash, NativeComparersOnRecordBuffers) {
  struct Row {
    TzvFieldType Type;
    TzvBytes A, B;
    bool Equal;
  };
  using FT = TzvFieldType;
  // Bytes past the value must not count: the fifth byte of an Int32, what lies beyond a short
  // string's leading length, or what follows the terminating zero, which is a pair of zero bytes
  // in wide text. Booleans are not merely tested for nonzero: 1 equals 255 but not 2.
  const std::vector<Row> rows = {
      {FT::zvtBoolean, {1}, {255}, true},
      {FT::zvtBoolean, {1}, {2}, false},
      {FT::zvtBoolean, {0}, {0}, true},
      {FT::zvtInt32, {1, 2, 3, 4, 9}, {1, 2, 3, 4, 8}, true},
      {FT::zvtInt32, {1, 2, 3, 4}, {1, 2, 3, 5}, false},
      {FT::zvtInt64, {1, 0, 0, 0, 0, 0, 0, 1}, {1, 0, 0, 0, 0, 0, 0, 2}, false},
      {FT::zvtWord16, {7, 7, 1}, {7, 7, 2}, true},
      {FT::zvtShortString, {2, 'a', 'b', 'x'}, {2, 'a', 'b', 'y'}, true},
      {FT::zvtShortString, {2, 'a', 'b'}, {3, 'a', 'b', 'c'}, false},
      {FT::zvtNullString, {'a', 'b', 0, 'x'}, {'a', 'b', 0, 'y'}, true},
      {FT::zvtNullString, {'a', 'b', 0}, {'a', 'b', 'c', 0}, false},
      {FT::zvtWideString, {'a', 0, 0, 0, 'x', 0}, {'a', 0, 0, 0, 'y', 0}, true},
      {FT::zvtWideString, {'a', 0, 0, 0}, {'a', 1, 0, 0}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(int(row.Type));
    TzvHashTestField f1, f2;
    f1.Type = f2.Type = row.Type;
    std::copy(row.A.begin(), row.A.end(), f1.Buffer.begin());
    std::copy(row.B.begin(), row.B.end(), f2.Buffer.begin());
    TzvSqlNativeComparer* c = GetNativeComparer(&f1, &f2);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->Compare(), row.Equal ? TzvSqlTriStateBool::tsbTrue : TzvSqlTriStateBool::tsbFalse);
    // The null flag is set after the comparer was made, so Compare has to consult the field again
    // on this call. One null side gives unknown even where the bytes agree.
    f1.Null = true;
    EXPECT_EQ(c->Compare(), TzvSqlTriStateBool::tsbUnknown);
    c->Free();
  }
  // Locales: text fields with a locale (the same or different) get none; types without a comparer get none.
  TzvLocaleDescriptor us(nullptr), de(nullptr);
  us.SetLocale(1033);
  de.SetLocale(1031);
  TzvHashTestField s1, s2;
  s1.Type = s2.Type = TzvFieldType::zvtShortString;
  s1.Locale = &us;
  s2.Locale = &de;
  EXPECT_EQ(GetNativeComparer(&s1, &s2), nullptr);
  s2.Locale = &us;
  EXPECT_EQ(GetNativeComparer(&s1, &s2), nullptr);
  s1.Type = s2.Type = TzvFieldType::zvtDouble;
  EXPECT_EQ(GetNativeComparer(&s1, &s2), nullptr);
}

} // namespace
