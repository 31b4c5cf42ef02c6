// The one truth of comparison: for every pair of the table, zvVarCmp, SimpleCompare under the six operators and the
// key engine's CompareKey on keys built from the same values (same locale and flags) agree. Where the layer means
// them to differ (tolerances of equality, padding of wide strings) the row says so; nothing is skipped.
// Later comparers (the native comparers, VariantHash) join by checking themselves against the same table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "zvsdFmtBcd.h"
#include "zvsdKeyEngineComposite.h"
#include "zvsdKeyTestTable.h"
#include "zvsdLocaleDescriptor.h"
#include "zvsdNativeVariantConverter.h"
#include "zvplIcu.h"
#include "zvsqlCondExp.h"
#include "zvsqlHash.h"
#include "zvsqlNativeComparer.h"
#include "zvsqlSimpleFunc.h"
#include "zvsdVariantCoercion.h"
#include "zvsqlVarCmp.h"

namespace {

using SqlFT = TzvFieldType;
using SqlOp = TzvSqlRelOp;

TzvVariant zvTruthBcd(const char* aText) {
  TBcd bcd;
  _StrToBcd2(aText, '.', bcd);
  TzvVariant v;
  zvFmtBcdToVariant(bcd, v);
  return v;
}

constexpr double zvTruthMs = 1.0 / 86400000.0;

struct TzvTruthRow {
  const char* Name;
  TzvVariant Left, Right;
  SqlFT KeyType;    // the key field both values are stored in
  int32_t Units;    // characters of a text field, precision of a packed decimal
  int32_t Decimals; // of a packed decimal
  uint32_t LCID;
  bool IgnoreNonSpace;
  int32_t Order;         // zvVarCmp: 0 less, 1 equal, 2 greater
  bool EqualWithin;      // SimpleCompare's = and <> see equal values within the tolerance though Order is not 1
  bool Pad;              // compared with both pad flags set: SimpleCompare orders the values without trailing blanks
  int32_t PadOrder = -1; // with Pad: the order SimpleCompare sees
  int32_t KeyOrder = -1; // the key's order where the stored field differs from the value (-1: Order)
};

std::vector<TzvTruthRow> zvTruthTable() {
  return {
      // Integers of every width, and mixed widths by value (keys in the wider field).
      {"int8", TzvVariant(int8_t(-5)), TzvVariant(int8_t(3)), SqlFT::zvtInt8, 0, 0, 0, false, 0, false, false},
      {"uint8", TzvVariant(uint8_t(200)), TzvVariant(uint8_t(7)), SqlFT::zvtByte, 0, 0, 0, false, 2, false, false},
      {"int16", TzvVariant(int16_t(-300)), TzvVariant(int16_t(-300)), SqlFT::zvtInt16, 0, 0, 0, false, 1, false, false},
      {"uint16", TzvVariant(uint16_t(65535)), TzvVariant(uint16_t(1)), SqlFT::zvtWord16, 0, 0, 0, false, 2, false,
       false},
      {"int32", TzvVariant(int32_t(-2147483647 - 1)), TzvVariant(int32_t(0)), SqlFT::zvtInt32, 0, 0, 0, false, 0, false,
       false},
      {"uint32", TzvVariant(uint32_t(4294967295u)), TzvVariant(uint32_t(2147483648u)), SqlFT::zvtWord32, 0, 0, 0, false,
       2, false, false},
      {"int64", TzvVariant(int64_t(INT64_MAX)), TzvVariant(int64_t(INT64_MIN)), SqlFT::zvtInt64, 0, 0, 0, false, 2,
       false, false},
      {"int16 vs uint32", TzvVariant(int16_t(-1)), TzvVariant(uint32_t(4294967295u)), SqlFT::zvtInt64, 0, 0, 0, false,
       0, false, false},
      {"uint8 vs int8", TzvVariant(uint8_t(200)), TzvVariant(int8_t(-56)), SqlFT::zvtInt64, 0, 0, 0, false, 2, false,
       false},
      {"int32 vs int64", TzvVariant(int32_t(7)), TzvVariant(int64_t(7)), SqlFT::zvtInt64, 0, 0, 0, false, 1, false,
       false},
      // Floating values: equality within 1e-10, order exact.
      {"double", TzvVariant(-2.5), TzvVariant(1e300), SqlFT::zvtDouble, 0, 0, 0, false, 0, false, false},
      {"double within", TzvVariant(1.0), TzvVariant(1.00000000001), SqlFT::zvtDouble, 0, 0, 0, false, 0, true, false},
      {"double equal", TzvVariant(0.1), TzvVariant(0.1), SqlFT::zvtDouble, 0, 0, 0, false, 1, false, false},
      {"single", TzvVariant(float(1.25)), TzvVariant(float(-1.25)), SqlFT::zvtSingle, 0, 0, 0, false, 2, false, false},
      // Currency: exact.
      {"currency", TzvVariant::Currency(15000), TzvVariant::Currency(15001), SqlFT::zvtCurrency, 0, 0, 0, false, 0,
       false, false},
      {"currency equal", TzvVariant::Currency(-1), TzvVariant::Currency(-1), SqlFT::zvtCurrency, 0, 0, 0, false, 1,
       false, false},
      // Dates: equality within one millisecond.
      {"date", TzvVariant::Date(45000.25), TzvVariant::Date(45001.0), SqlFT::zvtDateTime, 0, 0, 0, false, 0, false,
       false},
      // A date-time field keeps milliseconds: the stored values of the pair are one.
      {"date within", TzvVariant::Date(45000.5), TzvVariant::Date(45000.5 + 0.5 * zvTruthMs), SqlFT::zvtDateTime, 0, 0,
       0, false, 0, true, false, -1, 1},
      {"date 2 ms", TzvVariant::Date(45000.5 + 2 * zvTruthMs), TzvVariant::Date(45000.5), SqlFT::zvtDateTime, 0, 0, 0,
       false, 2, false, false},
      // Packed decimals by value.
      {"bcd", zvTruthBcd("10.01"), zvTruthBcd("9.999"), SqlFT::zvtFmtBCD, 10, 3, 0, false, 2, false, false},
      {"bcd equal", zvTruthBcd("1.50"), zvTruthBcd("1.5"), SqlFT::zvtFmtBCD, 10, 3, 0, false, 1, false, false},
      {"bcd negative", zvTruthBcd("-3.125"), zvTruthBcd("-3.12"), SqlFT::zvtFmtBCD, 10, 3, 0, false, 0, false, false},
      // Booleans.
      {"boolean", TzvVariant(false), TzvVariant(true), SqlFT::zvtBoolean, 0, 0, 0, false, 0, false, false},
      {"boolean equal", TzvVariant(true), TzvVariant(true), SqlFT::zvtBoolean, 0, 0, 0, false, 1, false, false},
      // Wide strings: code units without a locale, the collator with one, padding only when asked.
      {"wide units", TzvVariant(u"B"), TzvVariant(u"a"), SqlFT::zvtWideString, 10, 0, 0, false, 0, false, false},
      {"wide units case", TzvVariant(u"a"), TzvVariant(u"A"), SqlFT::zvtWideString, 10, 0, 0, false, 2, false, false},
      {"wide prefix", TzvVariant(u"ab"), TzvVariant(u"abc"), SqlFT::zvtWideString, 10, 0, 0, false, 0, false, false},
      {"wide padded", TzvVariant(u"ab"), TzvVariant(u"ab  "), SqlFT::zvtWideString, 10, 0, 0, false, 0, false, true, 1},
      {"wide padded less", TzvVariant(u"ab "), TzvVariant(u"abc"), SqlFT::zvtWideString, 10, 0, 0, false, 0, false,
       true, 0},
      {"wide tab", TzvVariant(u"ab"), TzvVariant(u"ab\t"), SqlFT::zvtWideString, 10, 0, 0, false, 0, false, true, 0},
      {"wide 1033", TzvVariant(u"B"), TzvVariant(u"a"), SqlFT::zvtWideString, 10, 0, 1033, false, 2, false, false},
      {"wide 1033 case", TzvVariant(u"a"), TzvVariant(u"A"), SqlFT::zvtWideString, 10, 0, 1033, false, 0, false, false},
      {"wide 1033 accent", TzvVariant(u"r\u00e9sum\u00e9"), TzvVariant(u"resume"), SqlFT::zvtWideString, 10, 0, 1033,
       false, 2, false, false},
      {"wide 1033 non-space", TzvVariant(u"r\u00e9sum\u00e9"), TzvVariant(u"resume"), SqlFT::zvtWideString, 10, 0, 1033,
       true, 1, false, false},
      {"wide 1031", TzvVariant(u"\u00e4"), TzvVariant(u"b"), SqlFT::zvtWideString, 10, 0, 1031, false, 0, false, false},
      {"wide 1053", TzvVariant(u"\u00e4"), TzvVariant(u"z"), SqlFT::zvtWideString, 10, 0, 1053, false, 2, false, false},
  };
}

// The key field engine's order of the two values: -1, 0 or 1.
int32_t zvTruthKeyOrder(const TzvTruthRow& aRow) {
  TzvKeyTestTable table;
  const int32_t field = table.Fields->AddField(u"F", u"", aRow.KeyType, aRow.Units, aRow.Decimals, false)->Number();
  auto* key = new TzvCompKeyDescriptor(&table);
  std::unique_ptr<TzvCompKeyDescriptor, void (*)(TzvCompKeyDescriptor*)> keyGuard(
      key, [](TzvCompKeyDescriptor* k) { k->Free(); });
  if (aRow.KeyType == SqlFT::zvtWideString && aRow.LCID != 0) {
    auto* kf = static_cast<TzvTextKeyFieldDescriptor*>(key->Add(field, &TzvTextKeyFieldDescriptor::zvClassInfo));
    TzvLocaleDescriptor* locale = kf->AddLocaleDescriptor();
    locale->SetLocale(aRow.LCID);
    locale->SetIgnoreNonSpace(aRow.IgnoreNonSpace);
  } else
    key->Add(field);
  TzvBaseKeyEngine* engine = TzvBaseKeyEngine::CreateFor(key);
  std::unique_ptr<TzvBaseKeyEngine, void (*)(TzvBaseKeyEngine*)> engineGuard(engine,
                                                                             [](TzvBaseKeyEngine* e) { e->Free(); });
  const TzvFieldDescriptor* fd = table.Fields->FieldDescriptor(field);
  auto keyOf = [&](const TzvVariant& aValue) {
    TzvBytes record(static_cast<size_t>(table.Fields->RecordLength()) + 4);
    table.Fields->InitRecord(record.data());
    TzvBytes native(static_cast<size_t>(fd->Length()), 0);
    VariantToNative(aRow.KeyType, 0, aRow.Units, aRow.Decimals, aValue, native.data(),
                    static_cast<int32_t>(native.size()));
    table.Fields->SetRecordField(field, record.data(), native.data());
    TzvBytes k(static_cast<size_t>(engine->KeyLength()));
    EXPECT_EQ(engine->BuildKey(record.data(), k.data(), 0, true), 0);
    return k;
  };
  const TzvBytes left = keyOf(aRow.Left), right = keyOf(aRow.Right);
  const int32_t c = engine->CompareKey(left.data(), right.data());
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// A field of a record buffer as a native comparer reads it.
struct TzvTruthField : IzvSqlNativeField {
  TzvTruthField(SqlFT aType, const uint8_t* aBuffer, const TzvLocaleDescriptor* aLocale)
      : Type(aType), Buffer(aBuffer), Locale(aLocale) {}
  TzvFieldType NativeFieldType() const override { return Type; }
  const uint8_t* NativeBuffer() const override { return Buffer; }
  bool NativeIsNull() const override { return Null; }
  const TzvLocaleDescriptor* NativeLocale() const override { return Locale; }
  SqlFT Type;
  const uint8_t* Buffer;
  const TzvLocaleDescriptor* Locale;
  bool Null = false;
};

// The stored form of a value in the row's field type.
TzvBytes zvTruthNative(const TzvTruthRow& aRow, const TzvVariant& aValue) {
  TzvBytes native(256, 0);
  VariantToNative(aRow.KeyType, 0, aRow.Units, aRow.Decimals, aValue, native.data(), static_cast<int32_t>(native.size()));
  return native;
}

TEST(SqlCompareTruth, OneOrderForEveryComparison) {
  for (const TzvTruthRow& row : zvTruthTable()) {
    SCOPED_TRACE(row.Name);
    TzvLocaleDescriptor locale(nullptr);
    locale.SetLocale(row.LCID);
    locale.SetIgnoreNonSpace(row.IgnoreNonSpace);
    const TzvLocaleDescriptor* desc = row.LCID != 0 ? &locale : nullptr;
    const uint32_t flags = desc != nullptr ? locale.Flags() : 0;

    // zvVarCmp both ways.
    EXPECT_EQ(zvVarCmp(row.Left, row.Right, row.LCID, flags), row.Order);
    EXPECT_EQ(zvVarCmp(row.Right, row.Left, row.LCID, flags), 2 - row.Order);

    // SimpleCompare under all six operators, both ways.
    const int32_t order = row.Pad ? row.PadOrder : row.Order;
    const bool equal = order == 1 || row.EqualWithin;
    struct Expect {
      SqlOp Operator;
      bool Result;
    };
    for (const Expect& e :
         {Expect{SqlOp::roEQ, equal}, Expect{SqlOp::roNE, !equal}, Expect{SqlOp::roL, order == 0},
          Expect{SqlOp::roLE, order != 2}, Expect{SqlOp::roG, order == 2}, Expect{SqlOp::roGE, order != 0}}) {
      EXPECT_EQ(SimpleCompare(e.Operator, row.Left, row.Right, desc, desc, row.Pad, row.Pad, false), e.Result)
          << "operator " << int(e.Operator);
    }
    EXPECT_EQ(SimpleCompare(SqlOp::roEQ, row.Right, row.Left, desc, desc, row.Pad, row.Pad, false), equal);
    EXPECT_EQ(SimpleCompare(SqlOp::roG, row.Right, row.Left, desc, desc, row.Pad, row.Pad, false), order == 0);

    // The key engine on keys of the same values.
    EXPECT_EQ(zvTruthKeyOrder(row), (row.KeyOrder >= 0 ? row.KeyOrder : row.Order) - 1);

    // Values equal by zvVarCmp hash alike.
    if (row.Order == 1) {
      EXPECT_EQ(VariantHash(row.Left, desc), VariantHash(row.Right, desc));
    }

    // The native comparer on the stored values: equal exactly when the stored values compare equal; no comparer
    // for texts under a collation.
    const TzvBytes left = zvTruthNative(row, row.Left), right = zvTruthNative(row, row.Right);
    TzvTruthField f1{row.KeyType, left.data(), desc}, f2{row.KeyType, right.data(), desc};
    TzvSqlNativeComparer* comparer = GetNativeComparer(&f1, &f2);
    if (row.KeyType == SqlFT::zvtWideString && row.LCID != 0) {
      EXPECT_EQ(comparer, nullptr);
    }
    if (comparer != nullptr) {
      const bool storedEqual = (row.KeyOrder >= 0 ? row.KeyOrder : row.Order) == 1;
      EXPECT_EQ(comparer->Compare(), storedEqual ? TzvSqlTriStateBool::tsbTrue : TzvSqlTriStateBool::tsbFalse);
      f2.Null = true;
      EXPECT_EQ(comparer->Compare(), TzvSqlTriStateBool::tsbUnknown);
      comparer->Free();
    }
  }
}

TEST(SqlCompareTruth, HashAgreesWithEqualityAcrossNumberKinds) {
  const std::vector<std::pair<TzvVariant, TzvVariant>> equal = {
      {TzvVariant(int32_t(5)), TzvVariant(5.0)},
      {TzvVariant(int64_t(-1)), TzvVariant(int16_t(-1))},
      {TzvVariant(uint32_t(4000000000u)), TzvVariant(int64_t(4000000000))},
      {TzvVariant(int64_t(1) << 40), TzvVariant(double(int64_t(1) << 40))},
      {TzvVariant::Currency(15000), TzvVariant(1.5)},
      {TzvVariant::Currency(20000), TzvVariant(uint8_t(2))},
      {zvTruthBcd("1.50"), TzvVariant(1.5)},
      {zvTruthBcd("7"), TzvVariant(int32_t(7))},
      {TzvVariant(float(0.5)), TzvVariant(0.5)},
      {TzvVariant(-0.0), TzvVariant(int32_t(0))},
  };
  for (const auto& [a, b] : equal) {
    ASSERT_EQ(zvVarCmp(a, b, 0, 0), 1) << zvStringToUtf8(a.ToString());
    EXPECT_EQ(VariantHash(a, nullptr), VariantHash(b, nullptr)) << zvStringToUtf8(a.ToString());
  }
}

TEST(SqlCompareTruth, SortKeysOrderAsTheCollator) {
  const std::vector<std::u16string> texts = {u"a", u"A", u"b", u"B", u"r\u00e9sum\u00e9", u"resume", u"\u00e4", u"z",
                                             u"\uff21", u"A-b", u"ab", u"\u30a2", u"\u30f1", u"", u"co-op", u"coop"};
  for (uint32_t lcid : {1033u, 1031u, 1053u, 1041u}) {
    for (uint32_t flags : {0u, zvplNormIgnoreNonSpace, zvplNormIgnoreSymbols, zvplNormIgnoreWidth,
                           zvplNormIgnoreKanaType, zvplSortStringSort, zvplNormIgnoreWidth | zvplNormIgnoreNonSpace}) {
      const TzvplIcuCollator* collator = zvplIcuCollator(lcid, flags);
      ASSERT_NE(collator, nullptr);
      TzvLocaleDescriptor locale(nullptr);
      locale.SetLocale(lcid);
      locale.SetFlags(flags);
      for (const auto& a : texts)
        for (const auto& b : texts) {
          uint8_t ka[256], kb[256];
          const size_t na = zvplIcuSortKey(collator, a.data(), a.size(), ka, sizeof ka);
          const size_t nb = zvplIcuSortKey(collator, b.data(), b.size(), kb, sizeof kb);
          ASSERT_TRUE(na > 0 && na <= sizeof ka && nb > 0 && nb <= sizeof kb);
          int c = std::memcmp(ka, kb, std::min(na, nb));
          if (c == 0) c = na < nb ? -1 : (na > nb ? 1 : 0);
          EXPECT_EQ(c < 0 ? -1 : (c > 0 ? 1 : 0), zvplIcuCompare(collator, a, b))
              << lcid << " " << flags << " " << zvStringToUtf8(a) << " " << zvStringToUtf8(b);
          if (zvVarCmp(TzvVariant(a), TzvVariant(b), lcid, flags) == 1) {
            EXPECT_EQ(WideCharHash(a, &locale), WideCharHash(b, &locale));
          }
        }
    }
  }
}

} // namespace

TEST(SqlCompareTruth, PlainEqualityIsTheExactOrder) {
  // Simple CASE and NULLIF: equal exactly where zvVarCmp finds the values equal without a collation's help (texts
  // equal unit by unit), never within a tolerance.
  for (const TzvTruthRow& row : zvTruthTable()) {
    SCOPED_TRACE(row.Name);
    bool expected = row.Order == 1;
    if (row.Left.IsText() && row.Right.IsText()) expected = zvVarToOleStr(row.Left) == zvVarToOleStr(row.Right);
    EXPECT_EQ(zvSqlPlainEqual(row.Left, row.Right), expected);
    EXPECT_EQ(zvSqlPlainEqual(row.Right, row.Left), expected);
  }
}
