/*
 * Holds the fixed name tables and relations for field types, parameter types and locks, and the
 * lookups over them. One table of names, indexed by the field type's ordinal, feeds both
 * directions: type to names reads it directly, while name to type goes through two string lists
 * built from it on first use and then shared by the whole process. Whether two field types are
 * equivalent is answered from a bit matrix computed at compile time. The parameter and lock texts
 * are small arrays whose order has to match their enums.
 */
#include "zvsdConst.h"

#include <array>
#include <memory>

#include "zvllConst.h"
#include "zvllException.h"
#include "zvllUtils.h"

namespace {

using FT = TzvFieldType;

// The row position is the type's ordinal, so rows must stay in enum order; the last column names
// the enumerator each row belongs to. A row out of place would shift names, map results and the
// ordinals in IsBlob.
constexpr TzvFieldDataTypeNames cNames[zvFieldTypeCount] = {
    {u"Boolean", u"BOOLEAN", u"BOOLEAN", u"zvtBoolean"},
    {u"Char", u"SINGLECHAR", u"SINGLECHAR", u"zvtChar"},
    {u"Wide Char", u"NSINGLECHAR", u"NSINGLECHAR", u"zvtWideChar"},
    {u"Byte", u"BYTE", u"BYTE", u"zvtByte"},
    {u"Word16", u"WORD", u"WORD", u"zvtWord16"},
    {u"Word32", u"DWORD", u"DWORD", u"zvtWord32"},
    {u"Int8", u"SHORTINT", u"SHORTINT", u"zvtInt8"},
    {u"Int16", u"SMALLINT", u"SMALLINT", u"zvtInt16"},
    {u"Int32", u"INTEGER", u"INTEGER", u"zvtInt32"},
    {u"Int64", u"BIGINT", u"BIGINT", u"zvtInt64"},
    {u"AutoInc", u"AUTOINC", u"AUTOINC", u"zvtAutoInc"},
    {u"Single", u"FLOAT", u"FLOAT", u"zvtSingle"},
    {u"Double", u"DOUBLE PRECISION", u"DOUBLE PRECISION", u"zvtDouble"},
    {u"Extended", u"EXTENDED", u"EXTENDED", u"zvtExtended"},
    {u"Currency", u"MONEY", u"MONEY", u"zvtCurrency"},
    {u"Date", u"DATE", u"DATE", u"zvtDate"},
    {u"Time", u"TIME", u"TIME", u"zvtTime"},
    {u"DateTime", u"TIMESTAMP", u"TIMESTAMP", u"zvtDateTime"},
    {u"Interval", u"", u"", u"zvtInterval"},
    {u"BLOB", u"BINARY LARGE OBJECT", u"BINARY LARGE OBJECT", u"zvtBLOB"},
    {u"BLOB Memo", u"CHARACTER LARGE OBJECT", u"CHARACTER LARGE OBJECT", u"zvtBLOBMemo"},
    {u"BLOB Graphic", u"IMAGE", u"IMAGE", u"zvtBLOBGraphic"},
    {u"Byte Array", u"BYTEARRAY", u"BYTEARRAY", u"zvtByteArray"},
    {u"ShortString", u"SHORTSTRING", u"SHORTSTRING", u"zvtShortString"},
    {u"NullString", u"CHARACTER", u"CHARACTER VARYING", u"zvtNullString"},
    {u"WideString", u"NATIONAL CHARACTER", u"NATIONAL CHARACTER VARYING", u"zvtWideString"},
    {u"RecRev", u"RECREV", u"RECREV", u"zvtRecRev"},
    {u"GUID", u"GUID", u"GUID", u"zvtGUID"},
    {u"BCD", u"DECIMAL", u"DECIMAL", u"zvtBCD"},
    {u"BLOB Wide Memo", u"NATIONAL CHARACTER LARGE OBJECT", u"NATIONAL CHARACTER LARGE OBJECT", u"zvtBLOBWideMemo"},
    {u"Formatted BCD", u"DECIMAL", u"DECIMAL", u"zvtFmtBCD"},
    {u"RefNr", u"REFNR", u"REFNR", u"zvtRefNr"},
};

// The numbers are row positions in cNames: the three adjacent BLOB types at 19 to 21 and the wide
// memo, which sits apart at 29.
constexpr bool IsBlob(int a) {
  return a == 19 || a == 20 || a == 21 || a == 29;
}

// The equivalence table as 32 rows of bits: bit s of row f is [f][s].
constexpr std::array<uint32_t, zvFieldTypeCount> MakeEquivalence() {
  std::array<uint32_t, zvFieldTypeCount> rows{};
  // Sets one direction only, so a mutual pair takes two calls. The relation is neither symmetric
  // nor transitive: zvtRefNr accepts zvtCurrency but not the reverse, and gains nothing from
  // zvtCurrency's own link to zvtBCD. The unsigned 1u matters because zvtRefNr uses bit 31.
  auto set = [&rows](FT a, FT b) { rows[static_cast<int>(a)] |= 1u << static_cast<int>(b); };
  // Makes each type equivalent to itself.
  for (int i = 0; i < zvFieldTypeCount; ++i)
    rows[i] |= 1u << i;
  set(FT::zvtWord32, FT::zvtAutoInc);
  set(FT::zvtWord32, FT::zvtRecRev);
  set(FT::zvtAutoInc, FT::zvtWord32);
  set(FT::zvtAutoInc, FT::zvtRecRev);
  set(FT::zvtRecRev, FT::zvtWord32);
  set(FT::zvtRecRev, FT::zvtAutoInc);
  set(FT::zvtInt64, FT::zvtRefNr);
  set(FT::zvtRefNr, FT::zvtInt64);
  set(FT::zvtRefNr, FT::zvtCurrency);
  set(FT::zvtCurrency, FT::zvtBCD);
  set(FT::zvtCurrency, FT::zvtFmtBCD);
  set(FT::zvtBCD, FT::zvtCurrency);
  set(FT::zvtBCD, FT::zvtFmtBCD);
  set(FT::zvtFmtBCD, FT::zvtCurrency);
  set(FT::zvtFmtBCD, FT::zvtBCD);
  set(FT::zvtDateTime, FT::zvtInterval);
  set(FT::zvtInterval, FT::zvtDateTime);
  // Makes the four BLOB types equivalent to one another in both directions.
  for (int a = 0; a < zvFieldTypeCount; ++a)
    for (int b = 0; b < zvFieldTypeCount; ++b)
      if (IsBlob(a) && IsBlob(b)) rows[a] |= 1u << b;
  return rows;
}

constexpr std::array<uint32_t, zvFieldTypeCount> cEquivalence = MakeEquivalence();

constexpr const char16_t* cParamTypeNames[] = {u"", u"IN", u"OUT", u"INOUT", u"RESULT"};

struct TMaps {
  TzvFastStringListIC Display{TzvDuplicates::dupIgnore};
  TzvFastStringListIC Sql{TzvDuplicates::dupIgnore};

  // Stores the ordinal itself in the list's object slot. The pointer refers to no object and must
  // not be dereferenced or freed; ordinal 0 (zvtBoolean) appears as a null pointer, so null does
  // not mean "no entry".
  static TzvObject* Ordinal(int aType) { return reinterpret_cast<TzvObject*>(static_cast<intptr_t>(aType)); }

  TMaps() {
    for (int i = 0; i < zvFieldTypeCount; ++i)
      Display.AddObject(cNames[i].DisplayName, Ordinal(i));
    // Sorted lists that ignore duplicates keep the first entry, so a name shared by two types maps to the lower
    // ordinal ("DECIMAL" to zvtBCD).
    for (int i = 0; i < zvFieldTypeCount; ++i) {
      Sql.AddObject(cNames[i].SqlName, Ordinal(i));
      // Lets both spellings lead to the same type: "CHARACTER" and "CHARACTER VARYING" both give
      // zvtNullString. Where the two columns are equal, the second add is dropped as a duplicate.
      Sql.AddObject(cNames[i].SqlName2, Ordinal(i));
    }
  }
};

const TMaps& Maps() {
  // Built once, on the first call; the language makes concurrent first calls wait for the
  // construction to finish.
  static const TMaps maps;
  return maps;
}

} // namespace

const TzvFieldDataTypeNames& zvFieldDataTypeNames(TzvFieldType aType) {
  // The mask keeps the index within 32 rows, so an out-of-range value wraps instead of failing: 32
  // would give the names of row 0.
  return cNames[static_cast<uint8_t>(aType) & 31];
}

bool zvFieldTypeEquivalent(TzvFieldType aFirst, TzvFieldType aSecond) noexcept {
  // Takes the row of aFirst and tests the bit of aSecond, so argument order matters. For zvtInt64
  // (9) and zvtRefNr (31) it shifts row 9 right by 31 and keeps the lowest bit, which is 1.
  return (cEquivalence[static_cast<uint8_t>(aFirst) & 31] >> (static_cast<uint8_t>(aSecond) & 31)) & 1;
}

TzvString zvParamTypeName(TzvParamType aType) {
  const auto i = static_cast<uint8_t>(aType);
  // The bound is the length of cParamTypeNames and must change with it; values beyond it give an
  // empty text.
  return i < 5 ? cParamTypeNames[i] : u"";
}

TzvParamType zvStrToParamType(const TzvString& aName) {
  // Starts at 1 because entry 0 is the nameless unknown type, which is also the answer when
  // nothing matches.
  for (uint8_t i = 1; i < 5; ++i)
    if (zvCompareTextOrdinal(aName, cParamTypeNames[i]) == 0) return static_cast<TzvParamType>(i);
  return TzvParamType::zvptUnknown;
}

TzvString zvLockRequestTypeText(TzvLockRequestType aType) {
  static const char16_t* const texts[] = {u"record lock", u"read lock", u"write lock"};
  const auto i = static_cast<uint8_t>(aType);
  return i < 3 ? texts[i] : u"";
}

TzvString zvLockConflictTypeText(TzvLockConflictType aType) {
  // Shifted by one against the request texts, since 0 is "unknown" here: a record lock is 1 in
  // this list but 0 in the other.
  static const char16_t* const texts[] = {u"unknown", u"record lock", u"read lock", u"write lock", u"transaction"};
  const auto i = static_cast<uint8_t>(aType);
  return i < 5 ? texts[i] : u"";
}

// Drops the distinction between one and several conflicting holders; every result not listed,
// including any that reports no conflict, becomes lctUnknown.
TzvLockConflictType zvLockResultConflictType(TzvLockResult aResult) noexcept {
  switch (aResult) {
  case TzvLockResult::lrConflictCursorWriteLock:
    return TzvLockConflictType::lctWriteLock;
  case TzvLockResult::lrConflictCursorReadLockSingle:
  case TzvLockResult::lrConflictCursorReadLockMultiple:
    return TzvLockConflictType::lctReadLock;
  case TzvLockResult::lrConflictCursorRecordLockSingle:
  case TzvLockResult::lrConflictCursorRecordLockMultiple:
    return TzvLockConflictType::lctRecordLock;
  case TzvLockResult::lrConflictTransaction:
    return TzvLockConflictType::lctTransaction;
  default:
    return TzvLockConflictType::lctUnknown;
  }
}

void InitFieldDataTypesMap() {
  // Called only for its side effect: the lists are built now rather than during the first lookup.
  Maps();
}

const TzvStringList& zvFieldDataTypesMap() {
  return Maps().Display;
}

const TzvStringList& zvFieldDataTypesMapSQL() {
  return Maps().Sql;
}

TzvFieldType FieldDataTypesMapSQL(const TzvString& aName) {
  const TzvStringList& list = Maps().Sql;
  int32_t index;
  // The index is used only after a successful Find; an unknown name raises zvrcObjectNotFound
  // instead of returning a default type.
  if (!list.Find(aName, index)) throw EzvBaseException(zvrcObjectNotFound);
  // Reverses the cast made by TMaps::Ordinal, turning the stored pointer value back into the type.
  return static_cast<TzvFieldType>(reinterpret_cast<intptr_t>(list.Objects(index)));
}
