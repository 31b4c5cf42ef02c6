// Field-type names (display, SQL, message identifier), the field-type equivalence table, lock texts and the
// parameter-type names, with the two name -> field type lists built once at first use.
#pragma once

#include <cstdint>

#include "zvsdTypes.h"
#include "zvllStringList.h"

struct TzvFieldDataTypeNames {
  const char16_t* DisplayName;
  const char16_t* SqlName;
  const char16_t* SqlName2;
  // The identifier the SQL layer quotes in its messages.
  const char16_t* Identifier;
};

// The names of a field type, indexed by ordinal.
const TzvFieldDataTypeNames& zvFieldDataTypeNames(TzvFieldType aType);
inline TzvString zvFieldTypeDisplayName(TzvFieldType aType) {
  return zvFieldDataTypeNames(aType).DisplayName;
}
inline TzvString zvFieldTypeSqlName(TzvFieldType aType) {
  return zvFieldDataTypeNames(aType).SqlName;
}
inline TzvString zvFieldTypeSqlName2(TzvFieldType aType) {
  return zvFieldDataTypeNames(aType).SqlName2;
}
inline TzvString zvFieldTypeIdentifier(TzvFieldType aType) {
  return zvFieldDataTypeNames(aType).Identifier;
}

// True when fields of the two types hold their data the same way [first][second]; not symmetric.
bool zvFieldTypeEquivalent(TzvFieldType aFirst, TzvFieldType aSecond) noexcept;

// "IN", "OUT", "INOUT", "RESULT" for zvptInput .. zvptResult, "" for zvptUnknown.
TzvString zvParamTypeName(TzvParamType aType);
// Case-insensitive inverse of zvParamTypeName; any other text gives zvptUnknown.
TzvParamType zvStrToParamType(const TzvString& aName);

// "record lock", "read lock", "write lock".
TzvString zvLockRequestTypeText(TzvLockRequestType aType);
// "unknown", "record lock", "read lock", "write lock", "transaction".
TzvString zvLockConflictTypeText(TzvLockConflictType aType);
TzvLockConflictType zvLockResultConflictType(TzvLockResult aResult) noexcept;

// Builds the two sorted, case-insensitive name lists (display name -> type, SQL name -> type; each line's object is
// the type's ordinal). Runs once; later calls do nothing. The lists answer on any thread afterwards without locks.
void InitFieldDataTypesMap();
const TzvStringList& zvFieldDataTypesMap();
const TzvStringList& zvFieldDataTypesMapSQL();
// The field type of an SQL type name; an unknown name raises EzvBaseException 8712.
TzvFieldType FieldDataTypesMapSQL(const TzvString& aName);
