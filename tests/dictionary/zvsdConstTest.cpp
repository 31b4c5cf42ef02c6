/*
 * Pins down the constant tables for field types, parameter types and locks by comparing them with
 * expected values written out here. Names are checked from type to text and, where a lookup
 * exists, back again. The equivalence of field types is compared over the full square of 32 by 32
 * types. Since the expectations are literal, a change to an enumeration or a name has to be made
 * here as well.
 */
#include <gtest/gtest.h>

#include <set>
#include <utility>

#include "zvllConst.h"
#include "zvllException.h"
#include "zvsdConst.h"

namespace {

using FT = TzvFieldType;

// The expected ordinal and names of one field type. The identifier differs from the enum name just
// in letter case, for the BLOB types and the GUID, so the two columns must not be merged.
struct NamesRow {
  FT type;
  int ordinal;
  const char16_t* enumName;
  const char16_t* identifier;
  const char16_t* display;
  const char16_t* sql;
  // Differs from the first SQL name for zvtNullString and zvtWideString, where it is the VARYING
  // form.
  const char16_t* sql2;
};

// In ordinal order from 0 to 31. The ordinals are written out and not taken from the enumeration,
// so inserting or moving an enumerator makes the test fail.
const NamesRow cRows[] = {
    {FT::zvtBoolean, 0, u"zvtBoolean", u"zvtBoolean", u"Boolean", u"BOOLEAN", u"BOOLEAN"},
    {FT::zvtChar, 1, u"zvtChar", u"zvtChar", u"Char", u"SINGLECHAR", u"SINGLECHAR"},
    {FT::zvtWideChar, 2, u"zvtWideChar", u"zvtWideChar", u"Wide Char", u"NSINGLECHAR", u"NSINGLECHAR"},
    {FT::zvtByte, 3, u"zvtByte", u"zvtByte", u"Byte", u"BYTE", u"BYTE"},
    {FT::zvtWord16, 4, u"zvtWord16", u"zvtWord16", u"Word16", u"WORD", u"WORD"},
    {FT::zvtWord32, 5, u"zvtWord32", u"zvtWord32", u"Word32", u"DWORD", u"DWORD"},
    {FT::zvtInt8, 6, u"zvtInt8", u"zvtInt8", u"Int8", u"SHORTINT", u"SHORTINT"},
    {FT::zvtInt16, 7, u"zvtInt16", u"zvtInt16", u"Int16", u"SMALLINT", u"SMALLINT"},
    {FT::zvtInt32, 8, u"zvtInt32", u"zvtInt32", u"Int32", u"INTEGER", u"INTEGER"},
    {FT::zvtInt64, 9, u"zvtInt64", u"zvtInt64", u"Int64", u"BIGINT", u"BIGINT"},
    {FT::zvtAutoInc, 10, u"zvtAutoInc", u"zvtAutoInc", u"AutoInc", u"AUTOINC", u"AUTOINC"},
    {FT::zvtSingle, 11, u"zvtSingle", u"zvtSingle", u"Single", u"FLOAT", u"FLOAT"},
    {FT::zvtDouble, 12, u"zvtDouble", u"zvtDouble", u"Double", u"DOUBLE PRECISION", u"DOUBLE PRECISION"},
    {FT::zvtExtended, 13, u"zvtExtended", u"zvtExtended", u"Extended", u"EXTENDED", u"EXTENDED"},
    {FT::zvtCurrency, 14, u"zvtCurrency", u"zvtCurrency", u"Currency", u"MONEY", u"MONEY"},
    {FT::zvtDate, 15, u"zvtDate", u"zvtDate", u"Date", u"DATE", u"DATE"},
    {FT::zvtTime, 16, u"zvtTime", u"zvtTime", u"Time", u"TIME", u"TIME"},
    {FT::zvtDateTime, 17, u"zvtDateTime", u"zvtDateTime", u"DateTime", u"TIMESTAMP", u"TIMESTAMP"},
    {FT::zvtInterval, 18, u"zvtInterval", u"zvtInterval", u"Interval", u"", u""},
    {FT::zvtBlob, 19, u"zvtBlob", u"zvtBLOB", u"BLOB", u"BINARY LARGE OBJECT", u"BINARY LARGE OBJECT"},
    {FT::zvtBlobMemo, 20, u"zvtBlobMemo", u"zvtBLOBMemo", u"BLOB Memo", u"CHARACTER LARGE OBJECT",
     u"CHARACTER LARGE OBJECT"},
    {FT::zvtBlobGraphic, 21, u"zvtBlobGraphic", u"zvtBLOBGraphic", u"BLOB Graphic", u"IMAGE", u"IMAGE"},
    {FT::zvtByteArray, 22, u"zvtByteArray", u"zvtByteArray", u"Byte Array", u"BYTEARRAY", u"BYTEARRAY"},
    {FT::zvtShortString, 23, u"zvtShortString", u"zvtShortString", u"ShortString", u"SHORTSTRING", u"SHORTSTRING"},
    {FT::zvtNullString, 24, u"zvtNullString", u"zvtNullString", u"NullString", u"CHARACTER", u"CHARACTER VARYING"},
    {FT::zvtWideString, 25, u"zvtWideString", u"zvtWideString", u"WideString", u"NATIONAL CHARACTER",
     u"NATIONAL CHARACTER VARYING"},
    {FT::zvtRecRev, 26, u"zvtRecRev", u"zvtRecRev", u"RecRev", u"RECREV", u"RECREV"},
    {FT::zvtGuid, 27, u"zvtGuid", u"zvtGUID", u"GUID", u"GUID", u"GUID"},
    {FT::zvtBCD, 28, u"zvtBCD", u"zvtBCD", u"BCD", u"DECIMAL", u"DECIMAL"},
    {FT::zvtBlobWideMemo, 29, u"zvtBlobWideMemo", u"zvtBLOBWideMemo", u"BLOB Wide Memo",
     u"NATIONAL CHARACTER LARGE OBJECT", u"NATIONAL CHARACTER LARGE OBJECT"},
    {FT::zvtFmtBCD, 30, u"zvtFmtBCD", u"zvtFmtBCD", u"Formatted BCD", u"DECIMAL", u"DECIMAL"},
    {FT::zvtRefNr, 31, u"zvtRefNr", u"zvtRefNr", u"RefNr", u"REFNR", u"REFNR"},
};
// Catches a dropped or added row. The number 32 is also the bound of the equivalence loops and the
// expected size of the display name map below.
static_assert(sizeof(cRows) / sizeof(cRows[0]) == 32);

TEST(FieldTypeNames, EveryTypeHasItsOrdinalAndNames) {
  for (const NamesRow& r : cRows) {
    EXPECT_EQ(static_cast<int>(r.type), r.ordinal);
    EXPECT_EQ(zvFieldTypeName(r.type), r.enumName);
    FT back;
    // Asserted and not just expected, because "back" has no initial value and must not be compared
    // if the lookup failed.
    ASSERT_TRUE(zvFieldTypeFromName(r.enumName, back)) << r.ordinal;
    EXPECT_EQ(back, r.type);
    EXPECT_EQ(zvFieldTypeIdentifier(r.type), r.identifier);
    EXPECT_EQ(zvFieldTypeDisplayName(r.type), r.display);
    EXPECT_EQ(zvFieldTypeSqlName(r.type), r.sql);
    EXPECT_EQ(zvFieldTypeSqlName2(r.type), r.sql2);
  }
  FT unused;
  EXPECT_FALSE(zvFieldTypeFromName(u"zvtblob", unused)); // stored names are exact
}

// SQL names are found regardless of letter case, and both SQL names of a type lead to it. DECIMAL
// belongs to zvtBCD (28) and zvtFmtBCD (30), and the lookup answers 28.
TEST(FieldTypeNames, SqlNamesMapToTheLowerOrdinal) {
  struct Case {
    const char16_t* name;
    FT type;
  } cases[] = {{u"decimal", FT::zvtBCD},
               {u"DECIMAL", FT::zvtBCD},
               {u"CHARACTER VARYING", FT::zvtNullString},
               {u"character", FT::zvtNullString},
               {u"National Character Varying", FT::zvtWideString},
               {u"", FT::zvtInterval},
               {u"refnr", FT::zvtRefNr},
               {u"IMAGE", FT::zvtBlobGraphic}};
  for (const Case& c : cases)
    EXPECT_EQ(FieldDataTypesMapSQL(c.name), c.type) << zvStringToUtf8(c.name);
  // An unknown name raises an error and does not fall back to some type. FAIL is reached when
  // nothing was thrown and ends the test there.
  try {
    FieldDataTypesMapSQL(u"VARCHAR2");
    FAIL();
  } catch (const EzvBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), zvrcObjectNotFound);
    EXPECT_NE(e.Message().find(u"Could not find object."), TzvString::npos);
  }
  // The lookups above have already used the map, so a repeated fill that added entries would show
  // in the counts below.
  InitFieldDataTypesMap(); // again: nothing changes
  // 31 distinct first names (DECIMAL once, the interval's empty name included) and two second names.
  EXPECT_EQ(zvFieldDataTypesMapSQL().Count(), 33);
  // This map is keyed by the display names, which are all different, so it has one entry for each
  // type.
  EXPECT_EQ(zvFieldDataTypesMap().Count(), 32);
  int32_t index;
  ASSERT_TRUE(zvFieldDataTypesMap().Find(u"formatted bcd", index));
  // Find answers a position in the list, which is not the ordinal. The ordinal is stored as the
  // entry's object pointer, here 30 for zvtFmtBCD.
  EXPECT_EQ(reinterpret_cast<intptr_t>(zvFieldDataTypesMap().Objects(index)), 30);
}

// Letter case does not matter, but the spelling does: "IN OUT" with a space is not INOUT. A text
// that matches nothing gives zvptUnknown, whereas an unknown SQL type name raises.
TEST(FieldTypeNames, ParameterTypes) {
  struct Case {
    const char16_t* name;
    TzvParamType type;
  } cases[] = {{u"in", TzvParamType::zvptInput},          {u"OUT", TzvParamType::zvptOutput},
               {u"inout", TzvParamType::zvptInputOutput}, {u"Result", TzvParamType::zvptResult},
               {u"IN OUT", TzvParamType::zvptUnknown},    {u"", TzvParamType::zvptUnknown}};
  for (const Case& c : cases)
    EXPECT_EQ(zvStrToParamType(c.name), c.type) << zvStringToUtf8(c.name);
  EXPECT_EQ(zvParamTypeName(TzvParamType::zvptInputOutput), u"INOUT");
}

TEST(FieldTypeEquivalence, MatchesTheTableCellForCell) {
  // Pairs are directed, so a relation that holds both ways is listed twice. Types 5, 10 and 26
  // match one another, as do 14, 28 and 30, and 9 pairs with 31 and 17 with 18. The pair 31, 14
  // has no reverse.
  std::set<std::pair<int, int>> pairs = {{5, 10},  {5, 26},  {10, 5},  {10, 26}, {26, 5},  {26, 10},
                                         {9, 31},  {31, 9},  {31, 14}, {14, 28}, {14, 30}, {28, 14},
                                         {28, 30}, {30, 14}, {30, 28}, {17, 18}, {18, 17}};
  // The BLOB types match each other in every combination, which gives 16 pairs including each with
  // itself.
  const int blobs[] = {19, 20, 21, 29};
  for (int a : blobs)
    for (int b : blobs)
      pairs.insert({a, b});
  // Every type matches itself. The set ignores the four BLOB pairs already present, which leaves
  // 17 + 16 + 28 = 61 expected pairs.
  for (int i = 0; i < 32; ++i)
    pairs.insert({i, i});
  // Checks all 1024 cells, so an unexpected match fails just like a missing one.
  for (int a = 0; a < 32; ++a)
    for (int b = 0; b < 32; ++b)
      EXPECT_EQ(zvFieldTypeEquivalent(FT(a), FT(b)), pairs.count({a, b}) == 1) << a << "," << b;
  // The order of the arguments matters. The relation is not transitive either: 9 matches 31 and 31
  // matches 14, but 9 does not match 14.
  EXPECT_TRUE(zvFieldTypeEquivalent(FT::zvtRefNr, FT::zvtCurrency));
  EXPECT_FALSE(zvFieldTypeEquivalent(FT::zvtCurrency, FT::zvtRefNr));
}

TEST(FieldTypeLocks, TextsAndConflictTypes) {
  EXPECT_EQ(zvLockRequestTypeText(TzvLockRequestType::lrtRecordLock), u"record lock");
  EXPECT_EQ(zvLockRequestTypeText(TzvLockRequestType::lrtWriteLock), u"write lock");
  // Indexed by the numeric value of the conflict type, so the texts must stay in the order of the
  // enumeration.
  const char16_t* conflictTexts[] = {u"unknown", u"record lock", u"read lock", u"write lock", u"transaction"};
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(zvLockConflictTypeText(TzvLockConflictType(i)), conflictTexts[i]);
  using LR = TzvLockResult;
  using LC = TzvLockConflictType;
  // Single and multiple holders of a lock give the same conflict type. Both granted results share
  // lctUnknown with lrConflictUnknown, so that type alone does not tell whether a lock was
  // granted.
  std::pair<LR, LC> map[] = {{LR::lrGrantedNew, LC::lctUnknown},
                             {LR::lrGrantedExisting, LC::lctUnknown},
                             {LR::lrConflictUnknown, LC::lctUnknown},
                             {LR::lrConflictCursorWriteLock, LC::lctWriteLock},
                             {LR::lrConflictCursorReadLockSingle, LC::lctReadLock},
                             {LR::lrConflictCursorReadLockMultiple, LC::lctReadLock},
                             {LR::lrConflictCursorRecordLockSingle, LC::lctRecordLock},
                             {LR::lrConflictCursorRecordLockMultiple, LC::lctRecordLock},
                             {LR::lrConflictTransaction, LC::lctTransaction}};
  // The result's number is added to the message because the enumeration has no printable form of
  // its own here.
  for (auto [result, conflict] : map)
    EXPECT_EQ(zvLockResultConflictType(result), conflict) << int(result);
}

} // namespace
