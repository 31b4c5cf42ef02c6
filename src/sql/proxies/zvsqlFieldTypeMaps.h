// Which two field types can meet in one result column (CASE branches, the columns of UNION, EXCEPT and INTERSECT)
// and the type they combine into, and the SQL names of the field types used in messages.
#pragma once

#include <array>

#include "dictionary/zvsdTypes.h"

using TzvFieldTypeBoolMap = std::array<std::array<bool, zvFieldTypeCount>, zvFieldTypeCount>;
using TzvFieldTypeTypeMap = std::array<std::array<TzvFieldType, zvFieldTypeCount>, zvFieldTypeCount>;

// Indexed [type so far][next type]; not symmetric.
extern const TzvFieldTypeBoolMap FieldTypesCompatibleMap;
// The combined type of a compatible pair; zvtBoolean where the pair is not compatible.
extern const TzvFieldTypeTypeMap FieldTypesCommonTypeMap;

inline bool zvSqlFieldTypesCompatible(TzvFieldType aSoFar, TzvFieldType aNext) noexcept {
  return FieldTypesCompatibleMap[static_cast<size_t>(aSoFar)][static_cast<size_t>(aNext)];
}
inline TzvFieldType zvSqlFieldTypesCommonType(TzvFieldType aSoFar, TzvFieldType aNext) noexcept {
  return FieldTypesCommonTypeMap[static_cast<size_t>(aSoFar)][static_cast<size_t>(aNext)];
}

// The SQL name of a field type ("INTEGER", "CHARACTER" ...); aVarying selects the varying form of the three string
// types ("CHARACTER VARYING", "NATIONAL CHARACTER VARYING"). The interval type has no name (empty text).
const TzvString& GetFieldTypeName(TzvFieldType aType, bool aVarying = false);
