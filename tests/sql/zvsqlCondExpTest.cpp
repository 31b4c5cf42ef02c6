/*
 * Checks the building blocks of SQL expression evaluation with fixed inputs and literal results:
 * type propagation, locale coercion, variant comparison, time offsets, range sorting and
 * upper-casing. Two comparison layers meet here. zvVarCmp answers with a code (0 less, 1 equal, 2
 * greater, 3 when a Null is involved), while SimpleCompare takes an operator, two locales and
 * padding flags and answers true or false. Locale descriptors decide whether texts are ordered by
 * a collator or by code units. The tests share no objects, so they can run in any order, but
 * within the locale test a descriptor is changed midway and the order of its steps matters.
 */
#include "zvsqlCondExp.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <cmath>

#include "zvplIcu.h"
#include "zvsdFmtBcd.h"
#include "zvsdLocaleDescriptor.h"
#include "zvsqlTestNodes.h"
#include "zvsqlVarCmp.h"

namespace {

using SqlFT = TzvFieldType;
using SqlOp = TzvSqlRelOp;

// The predicates are probed at their borders. A memo BLOB counts as character data and a plain
// BLOB does not, and a date passes IsSumType1 but fails IsSumType2, so the two sum predicates
// cannot stand in for each other.
TEST(SqlTypes, ClassesAndPropagation) {
  EXPECT_TRUE(IsCharType(SqlFT::zvtBlobMemo));
  EXPECT_FALSE(IsCharType(SqlFT::zvtBlob));
  EXPECT_TRUE(IsCharOrBLOBType(SqlFT::zvtBlobGraphic));
  EXPECT_FALSE(IsCharOrBLOBType(SqlFT::zvtByteArray));
  EXPECT_TRUE(IsInt(SqlFT::zvtRefNr));
  EXPECT_TRUE(IsIntType(SqlFT::zvtRecRev));
  EXPECT_FALSE(IsInt(SqlFT::zvtSingle));
  EXPECT_TRUE(IsNumericType(SqlFT::zvtFmtBCD));
  EXPECT_FALSE(IsNumericType(SqlFT::zvtDate));
  EXPECT_TRUE(IsDateTimeType(SqlFT::zvtTime));
  EXPECT_TRUE(IsSumType1(SqlFT::zvtDate));
  EXPECT_FALSE(IsSumType2(SqlFT::zvtDate));
  EXPECT_FALSE(IsSumType1(SqlFT::zvtGuid));
  EXPECT_FALSE(IsSumType1(SqlFT::zvtInterval));
  EXPECT_FALSE(IsSumType1(SqlFT::zvtBoolean));
  EXPECT_TRUE(IsSumType2(SqlFT::zvtBlobWideMemo));

  struct Case {
    SqlFT A, B, Result;
  };
  // Two integers widen to Int64 even when both are Int32. Currency survives beside itself or an
  // integer, but beside a packed decimal the result becomes Extended, as it does for Single with
  // Double.
  for (const Case& c : {Case{SqlFT::zvtInt32, SqlFT::zvtInt16, SqlFT::zvtInt64},
                        Case{SqlFT::zvtInt32, SqlFT::zvtInt32, SqlFT::zvtInt64},
                        Case{SqlFT::zvtInt32, SqlFT::zvtDouble, SqlFT::zvtDouble},
                        Case{SqlFT::zvtSingle, SqlFT::zvtDouble, SqlFT::zvtExtended},
                        Case{SqlFT::zvtCurrency, SqlFT::zvtCurrency, SqlFT::zvtCurrency},
                        Case{SqlFT::zvtCurrency, SqlFT::zvtFmtBCD, SqlFT::zvtExtended},
                        Case{SqlFT::zvtBCD, SqlFT::zvtBCD, SqlFT::zvtBCD},
                        Case{SqlFT::zvtInt32, SqlFT::zvtCurrency, SqlFT::zvtCurrency}})
    EXPECT_EQ(PropagateNumericType(c.A, c.B), c.Result) << int(c.A) << " " << int(c.B);
  // The order of the operands matters here: ShortString with Char stays ShortString, while Char
  // with ShortString gives NullString. In the same way BlobMemo then WideChar gives WideString,
  // but the reverse gives BlobWideMemo. Callers therefore must not swap the two arguments.
  for (const Case& c :
       {Case{SqlFT::zvtChar, SqlFT::zvtChar, SqlFT::zvtNullString},
        Case{SqlFT::zvtShortString, SqlFT::zvtChar, SqlFT::zvtShortString},
        Case{SqlFT::zvtChar, SqlFT::zvtShortString, SqlFT::zvtNullString},
        Case{SqlFT::zvtBlobMemo, SqlFT::zvtWideChar, SqlFT::zvtWideString},
        Case{SqlFT::zvtWideChar, SqlFT::zvtBlobMemo, SqlFT::zvtBlobWideMemo},
        Case{SqlFT::zvtBlobMemo, SqlFT::zvtWideString, SqlFT::zvtBlobWideMemo},
        Case{SqlFT::zvtWideChar, SqlFT::zvtInt32, SqlFT::zvtWideString},
        Case{SqlFT::zvtChar, SqlFT::zvtInt32, SqlFT::zvtChar}, Case{SqlFT::zvtInt32, SqlFT::zvtChar, SqlFT::zvtInt32},
        Case{SqlFT::zvtBlobWideMemo, SqlFT::zvtChar, SqlFT::zvtBlobWideMemo}})
    EXPECT_EQ(PropagateCharType(c.A, c.B), c.Result) << int(c.A) << " " << int(c.B);
  // The general function covers mixed families too: two small integers follow the numeric rule,
  // two character types the character rule, and a date beside an integer stays a date.
  EXPECT_EQ(PropagateType(SqlFT::zvtInt8, SqlFT::zvtByte), SqlFT::zvtInt64);
  EXPECT_EQ(PropagateType(SqlFT::zvtChar, SqlFT::zvtWideChar), SqlFT::zvtWideString);
  EXPECT_EQ(PropagateType(SqlFT::zvtDate, SqlFT::zvtInt32), SqlFT::zvtDate);
}

// Locale descriptors of the tests.
struct TzvSqlLocales {
  // us and us2 are separate objects with the same LCID, which lets the tests tell a comparison by
  // locale value from one by pointer. literal has the LCID of de but carries the default-literal
  // mark, so any difference in their treatment comes from that mark alone.
  TzvSqlLocales() : us(nullptr), us2(nullptr), de(nullptr), literal(nullptr), bogus(nullptr) {
    us.SetLocale(1033);
    us2.SetLocale(1033);
    de.SetLocale(1031);
    literal.SetLocale(1031);
    literal.SetIsDefaultStringLiteralLocale(true);
    bogus.SetLocale(0);
  }
  TzvLocaleDescriptor us, us2, de, literal, bogus;
};

TEST(SqlCompare, LocaleRules) {
  TzvSqlLocales l;
  EXPECT_TRUE(LocaleDescsAreCompatible(nullptr, &l.de));
  EXPECT_TRUE(LocaleDescsAreCompatible(&l.us, &l.us2));
  EXPECT_FALSE(LocaleDescsAreCompatible(&l.us, &l.de));
  EXPECT_TRUE(LocaleDescsAreCompatible(&l.us, &l.literal));
  TzvLocaleDescriptor* r = nullptr;
  // Two explicit, different locales cannot be coerced: the call reports false and the output
  // pointer must be null afterwards.
  EXPECT_FALSE(CoerceLocaleDescs(&l.us, &l.de, r));
  EXPECT_EQ(r, nullptr);
  EXPECT_TRUE(CoerceLocaleDescs(&l.literal, &l.us, r));
  // The result is one of the descriptors passed in, not a copy, so it lives only as long as that
  // argument does.
  EXPECT_EQ(r, &l.us) << "the literal default yields";
  EXPECT_TRUE(CoerceLocaleDescs(&l.us, &l.literal, r));
  EXPECT_EQ(r, &l.us);
  // Both outputs start at 9 so that the zeros below prove the function writes them even when
  // neither side has a locale.
  uint32_t lcid = 9, flags = 9;
  GetLocaleAndFlags(nullptr, nullptr, lcid, flags);
  EXPECT_EQ(lcid, 0u);
  EXPECT_EQ(flags, 0u);
  GetLocaleAndFlags(&l.literal, &l.us, lcid, flags);
  EXPECT_EQ(lcid, 1033u);
  // The literal default yields only to another locale; alone it applies, giving its own 1031.
  GetLocaleAndFlags(&l.literal, nullptr, lcid, flags);
  EXPECT_EQ(lcid, 1031u);
  // This changes l.us for the rest of the test, which is why the SimpleCompare checks below use
  // l.us2, whose flags are untouched.
  l.us.SetIgnoreNonSpace(true);
  GetLocaleAndFlags(nullptr, &l.us, lcid, flags);
  EXPECT_EQ(flags, 0x2u);

  // SimpleCompare: incompatible locales raise unless skipped; the literal default yields to the other locale.
  const TzvVariant a(u"a"), b(u"B");
  EXPECT_EQ(zvSqlRaised([&] { SimpleCompare(SqlOp::roEQ, a, b, &l.us2, &l.de, false, false, false); }),
            u"EzvInternalSQLException: Incompatible locales");
  EXPECT_TRUE(SimpleCompare(SqlOp::roL, a, b, &l.us2, &l.de, false, false, true)) << "skipped: 1033 governs";
  EXPECT_TRUE(SimpleCompare(SqlOp::roL, a, b, &l.literal, &l.us2, false, false, false)) << "collation: a < B";
  // By code units u"a" is 0x61 and u"B" is 0x42, so "a" is the greater one and < is false, the
  // reverse of the collated answer.
  EXPECT_FALSE(SimpleCompare(SqlOp::roL, a, b, nullptr, nullptr, false, false, false)) << "no locale: code units";
}

TEST(SqlCompare, SimpleCompareRules) {
  const TzvVariant null = TzvVariant::Null();
  // A Null on either side makes every operator false, roNE included. So <> is the negation of =
  // only for values that are not Null, and code must not derive one from the other before testing
  // for Null.
  for (SqlOp op : {SqlOp::roEQ, SqlOp::roLE, SqlOp::roL, SqlOp::roG, SqlOp::roGE, SqlOp::roNE}) {
    EXPECT_FALSE(SimpleCompare(op, null, TzvVariant(int32_t(1)), nullptr, nullptr, false, false, false));
    EXPECT_FALSE(SimpleCompare(op, TzvVariant(u"x"), null, nullptr, nullptr, true, true, false));
    EXPECT_FALSE(SimpleCompare(op, null, null, nullptr, nullptr, false, false, false));
  }
  struct Case {
    SqlOp Operator;
    TzvVariant Left, Right;
    bool PadLeft, PadRight, Result;
    const char* Why;
  };
  // Despite its name this is one millisecond expressed as a fraction of a day, the unit of the
  // date values below.
  const double day = 1.0 / 86400000.0;
  // The tolerance belongs to = and <> alone. 1.0 and 1.00000000001 differ by 1e-11, below 1e-10,
  // so = holds, yet < holds for the same pair because ordering is exact. Each pad flag drops
  // trailing blanks from its own side: "ab  " equals "ab" with only the left flag set. Bytes
  // compare unsigned, so 0xE9 (233) is above 'z' (122); read as signed it would be -23 and below.
  const std::vector<Case> cases = {
      {SqlOp::roEQ, TzvVariant(1.0), TzvVariant(1.00000000001), false, false, true, "within 1e-10"},
      {SqlOp::roNE, TzvVariant(1.0), TzvVariant(1.00000000001), false, false, false, "within 1e-10"},
      {SqlOp::roL, TzvVariant(1.0), TzvVariant(1.00000000001), false, false, true, "exact under <"},
      {SqlOp::roGE, TzvVariant(1.0), TzvVariant(1.00000000001), false, false, false, "exact under >="},
      {SqlOp::roEQ, TzvVariant(1.0), TzvVariant(1.0000001), false, false, false, "beyond the tolerance"},
      {SqlOp::roEQ, TzvVariant(float(1.5)), TzvVariant(float(1.5)), false, false, true, "singles"},
      {SqlOp::roEQ, TzvVariant::Date(45000.5), TzvVariant::Date(45000.5 + 0.5 * day), false, false, true, "0.5 ms"},
      {SqlOp::roEQ, TzvVariant::Date(45000.5), TzvVariant::Date(45000.5 + 2 * day), false, false, false, "2 ms"},
      {SqlOp::roNE, TzvVariant::Date(45000.5), TzvVariant::Date(45000.5 + 2 * day), false, false, true, "2 ms"},
      {SqlOp::roL, TzvVariant::Date(45000.5), TzvVariant::Date(45000.5 + 0.5 * day), false, false, true, "exact <"},
      {SqlOp::roEQ, TzvVariant::Currency(10000), TzvVariant::Currency(10001), false, false, false, "currency"},
      {SqlOp::roEQ, TzvVariant(true), TzvVariant(int64_t(1)), false, false, true, "TRUE = 1"},
      {SqlOp::roEQ, TzvVariant(false), TzvVariant(int64_t(0)), false, false, true, "FALSE = 0"},
      {SqlOp::roEQ, TzvVariant(false), TzvVariant(int64_t(7)), false, false, false, "FALSE <> 7"},
      {SqlOp::roEQ, TzvVariant(true), TzvVariant(int64_t(7)), false, false, false, "TRUE <> 7"},
      {SqlOp::roEQ, TzvVariant(int64_t(0)), TzvVariant(true), false, false, false, "0 <> TRUE"},
      {SqlOp::roNE, TzvVariant(false), TzvVariant(int64_t(7)), false, false, true, "negation"},
      {SqlOp::roNE, TzvVariant(int64_t(1)), TzvVariant(true), false, false, false, "negation"},
      {SqlOp::roEQ, TzvVariant(u"ab"), TzvVariant(u"ab  "), true, true, true, "padded"},
      {SqlOp::roEQ, TzvVariant(u"ab"), TzvVariant(u"ab  "), false, false, false, "unpadded"},
      {SqlOp::roEQ, TzvVariant(u"ab  "), TzvVariant(u"ab"), true, false, true, "left padded only"},
      {SqlOp::roEQ, TzvVariant(u"ab"), TzvVariant(u"ab\t"), true, true, false, "a tab stays"},
      {SqlOp::roEQ, TzvVariant::AnsiString("ab"), TzvVariant::AnsiString("ab  "), true, true, false, "8-bit never"},
      {SqlOp::roEQ, TzvVariant(TzvBytes{'a', 'b', 'c'}), TzvVariant(u"abc"), false, false, true, "BLOB and text"},
      {SqlOp::roL, TzvVariant(TzvBytes{'A', 'b', 'c'}), TzvVariant(u"abc"), false, false, true, "case-sensitive"},
      {SqlOp::roG, TzvVariant(TzvBytes{0xE9}), TzvVariant(u"z"), false, false, true, "unsigned bytes"},
      {SqlOp::roL, TzvVariant(TzvBytes{'a', 'b'}), TzvVariant(TzvBytes{'a', 'b', 0}), false, false, true, "length"},
      {SqlOp::roNE, TzvVariant(TzvBytes{'a'}), TzvVariant(TzvBytes{'a'}), false, false, false, "equal bytes"},
      {SqlOp::roEQ, TzvVariant(int16_t(-1)), TzvVariant(uint32_t(4294967295u)), false, false, false, "by value"},
      {SqlOp::roGE, TzvVariant(u"10"), TzvVariant(int32_t(9)), false, false, true, "text as a number"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SimpleCompare(c.Operator, c.Left, c.Right, nullptr, nullptr, c.PadLeft, c.PadRight, false), c.Result)
        << c.Why;
  // roNone is no comparison, so it must raise an assertion instead of returning a result, even for
  // equal operands.
  EXPECT_NE(zvSqlRaised([] {
              SimpleCompare(SqlOp::roNone, TzvVariant(1.0), TzvVariant(1.0), nullptr, nullptr, false, false, false);
            }).find(u"EAssertionFailed"),
            TzvString::npos);
  // Trimming stops at the first character from the right that is not a space, so the blank before
  // the tab stays, as does the leading one.
  EXPECT_EQ(zvTrimRightSpacesOnly(u" a \t  "), u" a \t");
}

TEST(SqlCompare, VarCmpCases) {
  struct Case {
    TzvVariant Left, Right;
    uint32_t LCID;
    int32_t Result;
    const char* Why;
  };
  // A comparison with NaN is neither less nor equal, so the answer is 2 whichever side it stands
  // on. Swapping the operands therefore does not turn 2 into 0 as it does for ordinary numbers.
  const double nan = std::nan("");
  // Mixed widths must be compared after widening: 200 as uint8 and -56 as int8 share the bits 0xC8
  // but differ in value. Currency is given as a scaled integer with four decimals, so 15000 is
  // 1.5, equal to the double and below the integer 2. The single nearest 0.1 is slightly above the
  // double 0.1, hence 2.
  const std::vector<Case> cases = {
      {TzvVariant::Null(), TzvVariant::Null(), 0, 3, "two Nulls"},
      {TzvVariant::Null(), TzvVariant(int32_t(5)), 0, 3, "one Null"},
      {TzvVariant(int16_t(-1)), TzvVariant(uint32_t(4294967295u)), 0, 0, "by value, not bits"},
      {TzvVariant(uint8_t(200)), TzvVariant(int8_t(-56)), 0, 2, "by value, not bits"},
      {TzvVariant(int64_t(INT64_MIN)), TzvVariant(uint32_t(1)), 0, 0, "64-bit"},
      {TzvVariant(u"a"), TzvVariant(u"A"), 0, 2, "code units"},
      {TzvVariant(u"B"), TzvVariant(u"a"), 0, 0, "code units"},
      {TzvVariant(u"ab"), TzvVariant(u"abc"), 0, 0, "prefix"},
      {TzvVariant(u"abc"), TzvVariant(u"b"), 0, 0, "first unit"},
      {TzvVariant(u""), TzvVariant(u""), 0, 1, "empty"},
      {TzvVariant(false), TzvVariant(true), 0, 0, "False < True"},
      {TzvVariant(true), TzvVariant(true), 0, 1, "True = True"},
      {TzvVariant(nan), TzvVariant(1.0), 0, 2, "NaN"},
      {TzvVariant(1.0), TzvVariant(nan), 0, 2, "NaN"},
      {TzvVariant::Date(1.5), TzvVariant::Date(1.25), 0, 2, "dates"},
      {TzvVariant(float(0.1)), TzvVariant(0.1), 0, 2, "single vs double by value"},
      {TzvVariant::Currency(15000), TzvVariant(1.5), 0, 1, "currency by value"},
      {TzvVariant::Currency(15000), TzvVariant(int32_t(2)), 0, 0, "currency and integer"},
      {TzvVariant(u"abc"), TzvVariant::AnsiString("abd"), 0, 0, "text kinds"},
      {TzvVariant(TzvBytes{1, 2}), TzvVariant(TzvBytes{1, 3}), 0, 0, "bytes"},
      {TzvVariant(), TzvVariant(int32_t(0)), 0, 1, "Empty as 0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zvVarCmp(c.Left, c.Right, c.LCID, 0), c.Result) << c.Why;
    // zvVarCmp2 must match zvVarCmp on every row but the one with two Nulls, where it answers 1
    // (equal) instead of 3. A single Null still gives 3 in both.
    if (!(c.Left.IsNull() && c.Right.IsNull())) {
      EXPECT_EQ(zvVarCmp2(c.Left, c.Right, c.LCID, 0), c.Result) << c.Why;
    }
  }
  EXPECT_EQ(zvVarCmp2(TzvVariant::Null(), TzvVariant::Null(), 0, 0), 1);

  // With a locale the collator answers.
  const TzvplIcuCollator* us = zvplIcuCollator(1033, 0);
  // An ASSERT, since the loop below passes this pointer on to the collator.
  ASSERT_NE(us, nullptr);
  // The collator answers -1, 0 or 1; adding 1 maps that to the 0, 1, 2 of zvVarCmp.
  for (const auto& [a, b] : std::vector<std::pair<TzvString, TzvString>>{
           {u"a", u"A"}, {u"B", u"a"}, {u"resume", u"r\u00e9sum\u00e9"}, {u"abc", u"abc"}, {u"z", u"\u00e4"}})
    EXPECT_EQ(zvVarCmp(TzvVariant(a), TzvVariant(b), 1033, 0), zvplIcuCompare(us, a, b) + 1) << zvStringToUtf8(a);
  EXPECT_EQ(zvVarCmp(TzvVariant(u"B"), TzvVariant(u"a"), 1033, 0), 2) << "collation, not code units";
  EXPECT_EQ(zvVarCmp(TzvVariant(u"e"), TzvVariant(u"\u00e9"), 1033, zvplNormIgnoreNonSpace), 1);
  EXPECT_EQ(zvSqlRaised([] { zvVarCmp(TzvVariant(u"a"), TzvVariant(u"b"), 0x7FFF, 0); }),
            u"EzvInternalSQLException: Incompatible locales")
      << "an unknown LCID is no crash";
  // Text beside an integer is compared as a number, so text that is not a number must raise rather
  // than give some order.
  EXPECT_NE(zvSqlRaised([] { zvVarCmp(TzvVariant(u"x1"), TzvVariant(int32_t(1)), 0, 0); }), u"");
}

TEST(SqlDateTime, OffsetTime) {
  // The offsets after the date-time are hours, minutes, seconds and milliseconds. Results are
  // compared as exact doubles, so they must match the sum of date and encoded time to the last
  // bit; arithmetic that leaves a rounding error would fail here.
  const double day = zvEncodeDate(2024, 3, 10);
  EXPECT_EQ(OffsetTime(day + zvEncodeTime(23, 0, 0, 0), 0, 90, 0, 0), day + 1 + zvEncodeTime(0, 30, 0, 0));
  // Ten seconds past midnight less 30 seconds crosses into the day before, at 23:59:40.
  EXPECT_EQ(OffsetTime(day + zvEncodeTime(0, 0, 10, 0), 0, 0, -30, 0), day - 1 + zvEncodeTime(23, 59, 40, 0));
  // The milliseconds carry: 999 + 2 is 1001, which gives one second and 1 ms.
  EXPECT_EQ(OffsetTime(day + zvEncodeTime(12, 0, 0, 999), 0, 0, 0, 2), day + zvEncodeTime(12, 0, 1, 1));
  EXPECT_EQ(OffsetTime(day, 49, 0, 0, 0), day + 2 + zvEncodeTime(1, 0, 0, 0));
  EXPECT_EQ(OffsetTime(day + zvEncodeTime(1, 0, 0, 0), -25, 0, 0, 0), day - 1);
  // Day numbers are limited to the 32-bit range. 3e9 is already past 2147483647, while the next
  // case starts on the last day that fits and overflows only when 24 hours are added.
  EXPECT_NE(zvSqlRaised([] { OffsetTime(3e9, 1, 0, 0, 0); }).find(u"EIntOverflow"), TzvString::npos);
  EXPECT_NE(zvSqlRaised([] { OffsetTime(2147483647.5, 24, 0, 0, 0); }).find(u"EIntOverflow"), TzvString::npos);
}

TEST(SqlSort, QuickSorts) {
  TzvDynDoubleArray one{3.0};
  QuickSortDouble(one, 0, 0);
  EXPECT_EQ(one, TzvDynDoubleArray{3.0});
  TzvDynDoubleArray sorted{1, 2, 3, 4, 5};
  QuickSortDouble(sorted, 0, 4);
  EXPECT_EQ(sorted, (TzvDynDoubleArray{1, 2, 3, 4, 5}));
  TzvDynDoubleArray part{9, 5, 4, 3, 0};
  // Both bounds are inclusive: indexes 1 to 3 hold 5, 4, 3 and become 3, 4, 5, while the 9 and the
  // 0 outside stay put though they are out of order.
  QuickSortDouble(part, 1, 3);
  EXPECT_EQ(part, (TzvDynDoubleArray{9, 3, 4, 5, 0})) << "only the range";

  // 10^6 elements in the shapes that stress a middle pivot's partition (one value, saw tooth, descending).
  const int32_t n = 1000000;
  for (int shape = 0; shape < 3; ++shape) {
    TzvDynDoubleArray a(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i)
      a[static_cast<size_t>(i)] = shape == 0 ? 7.0 : shape == 1 ? double(i % 1000) : double(n - i);
    QuickSortDouble(a, 0, n - 1);
    EXPECT_TRUE(std::is_sorted(a.begin(), a.end())) << shape;
  }
  // An organ pipe puts the maximum in the middle at every step: quadratic time by the kept partition, but the
  // recursion takes the smaller part, so it runs on a 256 KB stack where one frame per element would not fit.
  TzvDynDoubleArray pipe(10000);
  // The values climb from 0 to 4999, reach 5000 at index 5000 and fall to 1 at the end.
  for (size_t i = 0; i < pipe.size(); ++i)
    pipe[i] = double(i < pipe.size() / 2 ? i : pipe.size() - i);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // The stack size has to be set in the attributes before the thread is created.
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* aArray) -> void* {
                  auto& a = *static_cast<TzvDynDoubleArray*>(aArray);
                  QuickSortDouble(a, 0, static_cast<int32_t>(a.size()) - 1);
                  return nullptr;
                },
                &pipe),
            0);
  // The thread sorts pipe in place through a pointer, so it must be joined before pipe is read
  // below or goes out of scope.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_TRUE(std::is_sorted(pipe.begin(), pipe.end()));

  TzvDynVariantArray v{TzvVariant(int32_t(3)), TzvVariant(1.5), TzvVariant(int64_t(-2)), TzvVariant(uint8_t(3))};
  QuickSortVariant(v, 0, 3);
  EXPECT_EQ(v[0], TzvVariant(int64_t(-2)));
  EXPECT_EQ(v[1], TzvVariant(1.5));
  // The int32 3 and the uint8 3 are equal by value and may end in either order, so the two slots
  // are compared with each other instead of with a fixed type.
  EXPECT_EQ(zvVarCmp(v[2], v[3], 0, 0), 1);
}

TEST(SqlText, WideUpper) {
  TzvLocaleDescriptor tr(nullptr);
  tr.SetLocale(1055);
  // Under the Turkish locale a small i becomes the dotted capital U+0130, so the same word gives
  // different results under 1055 and 1033.
  EXPECT_EQ(WideUpper(u"istanbul", &tr), u"\u0130STANBUL");
  TzvLocaleDescriptor us(nullptr);
  us.SetLocale(1033);
  // The sharp s becomes SS, so the result can be longer than the input and a buffer of the input's
  // length would not do.
  EXPECT_EQ(WideUpper(u"istanbul stra\u00dfe", &us), u"ISTANBUL STRASSE");
  EXPECT_EQ(WideUpper(u"", nullptr), u"");
  // Without a descriptor the text is still upper-cased, so null is a valid locale argument here.
  EXPECT_EQ(WideUpper(u"abc", nullptr), u"ABC");
}

} // namespace
