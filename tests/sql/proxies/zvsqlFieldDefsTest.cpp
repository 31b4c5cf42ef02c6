// Column definition lists: validation on insert, names, required marks, the widening of set operations over the
// type-combination table, and the key-field kind an index segment needs.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "zvsdLocaleDescriptor.h"
#include "zvsqlFieldDefs.h"
#include "zvsqlFieldTypeMaps.h"
#include "zvsqlTestNodes.h"

namespace {

using FDT = TzvFieldType;

// Fills in what the tests here do not vary: an empty description, not required, a null default and
// not internal.
void FieldDefsAdd(TzvSqlFieldDefList& aList, const TzvString& aName, FDT aType, int32_t aUnits = 0, int32_t aDec = 0,
                  int32_t aIncStart = 0, int32_t aIncStep = 0, const TzvLocaleDescriptor* aLocale = nullptr) {
  aList.AddField(aName, u"", aType, aUnits, aDec, aIncStart, aIncStep, false, TzvSqlDefaultType::dtNull,
                 TzvVariant::Null(), false, aLocale, nullptr, nullptr);
}

TEST(SqlFieldDefList, InsertRulesAsOneTable) {
  struct Case {
    const char16_t* Name;
    FDT Type;
    int32_t Units, IncStart, IncStep;
    const char16_t* Error; // nil: accepted
    int32_t WantUnits;
  };
  // A3 has both values wrong and expects the message about the start, so the start is checked
  // before the step. String types given 0 units get 255, given units such as 12 are kept, and a
  // memo stays at 0.
  const std::vector<Case> cases = {
      {u"A1", FDT::zvtAutoInc, 0, 0, 1, u"AutoInc start needs to be larger than 0", 0},
      {u"A2", FDT::zvtAutoInc, 0, 1, -1, u"AutoInc step needs to be larger than 0", 0},
      {u"A3", FDT::zvtAutoInc, 0, 0, 0, u"AutoInc start needs to be larger than 0", 0},
      {u"A4", FDT::zvtAutoInc, 0, 1, 1, nullptr, 0},
      {u"A5", FDT::zvtAutoInc, 0, 5, 3, nullptr, 0},
      {u"A6", FDT::zvtInt32, 0, -4, -4, nullptr, 0}, // only AutoInc checks
      {u"W", FDT::zvtWideString, 0, 0, 0, nullptr, 255},
      {u"S", FDT::zvtShortString, 0, 0, 0, nullptr, 255},
      {u"N", FDT::zvtNullString, 12, 0, 0, nullptr, 12},
      {u"M", FDT::zvtBlobMemo, 0, 0, 0, nullptr, 0},
  };
  // One list serves all cases, so a definition wrongly added by a refused case would also shift
  // the positions and counts of the later ones.
  TzvSqlFieldDefList list;
  int32_t expectCount = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(zvStringToUtf8(c.Name));
    // zvSqlRaised returns the exception's class name and message joined by ": ", or an empty
    // string when nothing was raised.
    const TzvString raised = zvSqlRaised([&] { FieldDefsAdd(list, c.Name, c.Type, c.Units, 0, c.IncStart, c.IncStep); });
    if (c.Error != nullptr) {
      EXPECT_EQ(raised, TzvString(u"Exception: ") + c.Error);
      EXPECT_FALSE(list.FieldExists(c.Name)) << "a refused definition is not added";
    } else {
      ASSERT_EQ(raised, u"");
      ++expectCount;
      // The new field is the last one, at the count less one.
      EXPECT_EQ(list.Field(expectCount - 1)->fdUnits, c.WantUnits);
    }
    EXPECT_EQ(list.Count(), expectCount);
  }
}

TEST(SqlFieldDefList, NamesRequiredAndCopies) {
  TzvSqlFieldDefList list;
  FieldDefsAdd(list, u"NAME", FDT::zvtInt32);
  // Names are compared without regard to case, so "Name" collides with "NAME".
  EXPECT_NE(zvSqlRaised([&] { FieldDefsAdd(list, u"Name", FDT::zvtInt32); }), u"");
  EXPECT_EQ(list.Count(), 1) << "a duplicate name leaves the list unchanged";
  EXPECT_TRUE(list.FieldExists(u"name"));
  EXPECT_FALSE(list.FieldExists(u"x"));
  EXPECT_EQ(zvSqlRaised([&] { list.SetRequired(u"x"); }), u"EzvInternalSQLException: Column not found:\"x\"");
  list.SetRequired(u"nAmE");
  EXPECT_TRUE(list.Field(0)->fdRequired);

  // Insert at a position; 8-bit default text becomes wide text.
  list.InsertField(0, u"First", u"d", FDT::zvtInt16, 0, 0, 0, 0, false, TzvSqlDefaultType::dtLiteral,
                   TzvVariant(int32_t(7)), true, nullptr, nullptr, nullptr);
  EXPECT_EQ(list.Field(0)->fdName, u"First");
  EXPECT_TRUE(list.Field(0)->fdInternalField);
  // Inserting at 0 moves the earlier field up to position 1.
  EXPECT_EQ(list.Field(1)->fdName, u"NAME");
  // The list holds two fields, so index 2 is the first one past the end and must raise.
  EXPECT_NE(zvSqlRaised([&] { list.Field(2); }), u"");

  // A locale descriptor is copied, never shared.
  TzvLocaleDescriptor de(nullptr);
  de.SetLocale(1031);
  de.SetFlags(zvNORM_IGNORESYMBOLS);
  FieldDefsAdd(list, u"Text", FDT::zvtWideString, 10, 0, 0, 0, &de);
  TzvSqlFieldDefProxyRec* text = list.Field(2);
  ASSERT_NE(text->fdLocaleDesc, nullptr);
  // The address must differ while locale and flags agree: the list has its own copy and does not
  // depend on the caller's descriptor staying alive.
  EXPECT_NE(text->fdLocaleDesc, &de);
  EXPECT_EQ(text->fdLocaleDesc->Locale(), 1031u);
  EXPECT_EQ(text->fdLocaleDesc->Flags(), zvNORM_IGNORESYMBOLS);

  TzvSqlFieldDefList other;
  // The record form has to copy the locale descriptor as well; with a shared pointer two lists
  // would refer to one object.
  other.AddField(*text);
  ASSERT_NE(other.Field(0)->fdLocaleDesc, nullptr);
  EXPECT_NE(other.Field(0)->fdLocaleDesc, text->fdLocaleDesc);
  EXPECT_EQ(other.Field(0)->fdUnits, 10);
  EXPECT_NE(zvSqlRaised([&] { other.AddField(*text); }), u"") << "the record form refuses duplicates as well";
}

TEST(SqlFieldDefList, CoerceTypesOverTheSetOperationTable) {
  struct Case {
    FDT A;
    int32_t AUnits, ADec;
    FDT B;
    int32_t BUnits, BDec;
    FDT Want;
    int32_t WantUnits, WantDec;
  };
  // The larger units win, for example 10 and 18 give 18. Decimals differ by type: Int32 with BCD
  // 20,3 keeps the 3, while for the two strings with 10 and 0 the result is 0.
  const std::vector<Case> cases = {
      {FDT::zvtInt8, 0, 0, FDT::zvtWord32, 0, 0, FDT::zvtInt64, 0, 0},
      {FDT::zvtSingle, 0, 0, FDT::zvtBCD, 0, 0, FDT::zvtDouble, 0, 0},
      {FDT::zvtChar, 1, 0, FDT::zvtBlobWideMemo, 0, 0, FDT::zvtBlobWideMemo, 1, 0},
      {FDT::zvtBCD, 10, 2, FDT::zvtBCD, 18, 4, FDT::zvtBCD, 18, 4},
      {FDT::zvtInt32, 0, 0, FDT::zvtBCD, 20, 3, FDT::zvtBCD, 20, 3},
      {FDT::zvtWideString, 10, 10, FDT::zvtNullString, 30, 0, FDT::zvtWideString, 30, 0},  // one side 0: 0
      {FDT::zvtNullString, 10, 10, FDT::zvtNullString, 5, 5, FDT::zvtNullString, 10, 10}, // both fixed: larger
      {FDT::zvtWideChar, 0, 0, FDT::zvtWideChar, 0, 0, FDT::zvtWideChar, 0, 0},
      {FDT::zvtInterval, 0, 0, FDT::zvtDateTime, 0, 0, FDT::zvtInterval, 0, 0},
      {FDT::zvtRefNr, 0, 0, FDT::zvtInt64, 0, 0, FDT::zvtInt64, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(zvStringToUtf8(zvFieldTypeName(c.A) + u"+" + zvFieldTypeName(c.B)));
    TzvSqlFieldDefList a, b;
    FieldDefsAdd(a, u"a", c.A, c.AUnits, c.ADec);
    FieldDefsAdd(b, u"b", c.B, c.BUnits, c.BDec);
    // The widening is done in place on the list it is called on; the argument is only read.
    a.CoerceTypes(b);
    EXPECT_EQ(a.Field(0)->fdType, c.Want);
    EXPECT_EQ(a.Field(0)->fdUnits, c.WantUnits);
    EXPECT_EQ(a.Field(0)->fdDecimals, c.WantDec);
    EXPECT_EQ(b.Field(0)->fdType, c.B) << "the other list is not changed";
  }

  // An incompatible pair names the SQL types and both fields; earlier positions keep their widened types.
  TzvSqlFieldDefList a, b;
  // Columns are paired by position and not by name: n with m becomes Int64, then d with t fails.
  FieldDefsAdd(a, u"n", FDT::zvtInt16);
  FieldDefsAdd(a, u"d", FDT::zvtDate);
  FieldDefsAdd(b, u"m", FDT::zvtInt64);
  FieldDefsAdd(b, u"t", FDT::zvtTime);
  EXPECT_EQ(zvSqlRaised([&] { a.CoerceTypes(b); }),
            u"EzvInternalSQLException: Union/except/intersect error: Types DATE and TIME are not compatible. "
            u"Fields d / t");
  // The first pair was widened before the second one raised and is not put back, so after an error
  // the list is partly changed.
  EXPECT_EQ(a.Field(0)->fdType, FDT::zvtInt64);
}

TEST(SqlFieldTypeMaps, OrderMattersAndNamesFollowTheTypes) {
  EXPECT_TRUE(zvSqlFieldTypesCompatible(FDT::zvtChar, FDT::zvtWideChar));
  EXPECT_FALSE(zvSqlFieldTypesCompatible(FDT::zvtWideChar, FDT::zvtChar)) << "the table is not symmetric";
  // Even two equal types can widen: Byte with Byte gives Word16.
  EXPECT_EQ(zvSqlFieldTypesCommonType(FDT::zvtByte, FDT::zvtByte), FDT::zvtWord16);
  EXPECT_EQ(zvSqlFieldTypesCommonType(FDT::zvtInt64, FDT::zvtSingle), FDT::zvtDouble);
  EXPECT_EQ(zvSqlFieldTypesCommonType(FDT::zvtAutoInc, FDT::zvtSingle), FDT::zvtDouble);
  // Int32 with Single stays Single, while Int64 and AutoInc with Single both go to Double.
  EXPECT_EQ(zvSqlFieldTypesCommonType(FDT::zvtInt32, FDT::zvtSingle), FDT::zvtSingle);
  EXPECT_FALSE(zvSqlFieldTypesCompatible(FDT::zvtGuid, FDT::zvtWideString));
  EXPECT_FALSE(zvSqlFieldTypesCompatible(FDT::zvtDateTime, FDT::zvtInterval));
  // The number of compatible pairs guards the table against a lost or added entry.
  int pairs = 0;
  // Each cell is one ordered pair, so a pair that is compatible both ways counts twice.
  for (const auto& row : FieldTypesCompatibleMap)
    for (bool ok : row) pairs += ok ? 1 : 0;
  EXPECT_EQ(pairs, 282);
  EXPECT_EQ(GetFieldTypeName(FDT::zvtInt32), u"INTEGER");
  // A type without an SQL name gives an empty string and does not raise.
  EXPECT_EQ(GetFieldTypeName(FDT::zvtInterval), u"");
  EXPECT_EQ(GetFieldTypeName(FDT::zvtNullString), u"CHARACTER");
  // The second argument asks for the varying form. It changes the names of the character types
  // here, but SHORTSTRING has no such form and stays as it is.
  EXPECT_EQ(GetFieldTypeName(FDT::zvtNullString, true), u"CHARACTER VARYING");
  EXPECT_EQ(GetFieldTypeName(FDT::zvtWideString, true), u"NATIONAL CHARACTER VARYING");
  EXPECT_EQ(GetFieldTypeName(FDT::zvtShortString, true), u"SHORTSTRING");
  EXPECT_EQ(GetFieldTypeName(FDT::zvtFmtBCD), u"DECIMAL");
}

TEST(SqlIndexFieldDef, FlagsAndDescriptorKind) {
  using K = TzvSqlKeyFieldDescriptorType;
  struct Case {
    uint32_t Locale, Flags;
    bool IgnoreCase;
    K Want;
  };
  // A locale other than 0 and 2048, or one of the five flag bits, needs the extended kind,
  // whatever the case setting. Otherwise ignoring case needs simple text, and the rest is plain.
  // So 2048 with flag 0x4 is extended, while 2048 ignoring case is simple.
  const std::vector<Case> cases = {
      {0, 0, false, K::kfdtPlain},           {0, 0, true, K::kfdtSimpleText},
      {2048, 0, false, K::kfdtPlain},        {2048, 0, true, K::kfdtSimpleText},
      {1031, 0, false, K::kfdtExtendedText}, {1031, 0, true, K::kfdtExtendedText},
      {0, 0x2, false, K::kfdtExtendedText},  {2048, 0x4, true, K::kfdtExtendedText},
      {0, 0x1000, false, K::kfdtExtendedText}, {0, 0x10000, false, K::kfdtExtendedText},
      {0, 0x20000, false, K::kfdtExtendedText}, {0, 0x1, false, K::kfdtPlain}, // a bit outside the five: ignored
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.Locale << " flags " << std::hex << c.Flags << " ic " << c.IgnoreCase);
    // Field index, direction and null behaviour are the same in every case, to show that the
    // constructor keeps them whatever kind is chosen.
    TzvIndexFieldDef def(3, true, c.IgnoreCase, c.Flags, c.Locale, TzvNullBehaviour::nbBottom);
    EXPECT_EQ(def.DescriptorTypeNeeded(), c.Want);
    EXPECT_EQ(def.ifdFieldIndex, 3);
    EXPECT_TRUE(def.ifdDescending);
    EXPECT_EQ(def.ifdNullBehaviour, TzvNullBehaviour::nbBottom);
  }
  TzvIndexFieldDef bits(0, false, false, 0x2 | 0x4 | 0x1000 | 0x10000 | 0x20000, 0, TzvNullBehaviour::nbTop);
  EXPECT_TRUE(bits.ifdIgnoreNonSpace && bits.ifdIgnoreSymbols && bits.ifdUseStringSort && bits.ifdIgnoreKanaType &&
              bits.ifdIgnoreWidth);
  // A single bit must set its own mark and no other; the combined value above could not show two
  // marks that had been swapped.
  TzvIndexFieldDef only(0, false, false, 0x10000, 0, TzvNullBehaviour::nbTop);
  EXPECT_TRUE(only.ifdIgnoreKanaType);
  EXPECT_FALSE(only.ifdIgnoreNonSpace || only.ifdIgnoreSymbols || only.ifdUseStringSort || only.ifdIgnoreWidth);
}

} // namespace
