// The conversion table as test data: for every source type, its targets and the class that serves them. The rows
// of classes not built yet are listed too; the table test expects a cell to be registered exactly when its class is
// among the built ones.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "zvsdTypes.h"

// A row says that Source converts to the listed targets through one class. Since a row can name a
// single class, a source may own several rows: zvtBlob has four, and its targets are the union of
// them. Code that stops at the first row with a matching Source would miss cells.
struct TzvTableRow {
  TzvFieldType Source;
  std::vector<TzvFieldType> Targets;
  // Compared by spelling with the names in zvBuiltMapperClasses, so a mistyped name here reads as
  // a class that is not built yet.
  std::u16string Class;
};

// The rows are built anew on each call and returned by value. No pair of source and target occurs
// twice; keep it so when adding a row, because a second row for the same cell could name a
// different class.
inline std::vector<TzvTableRow> zvConversionTable() {
  using F = TzvFieldType;
  // Shared by 17 source types, so one type added here adds 17 cells. Besides the numbers it holds
  // Boolean, the two character types, byte arrays and the three strings; FmtBCD is left out
  // because its cells belong to another class and are appended at the end.
  const std::vector<F> numeric = {F::zvtBoolean, F::zvtChar,     F::zvtWideChar, F::zvtByte,      F::zvtWord16,
                                  F::zvtWord32,  F::zvtInt8,     F::zvtInt16,    F::zvtInt32,     F::zvtInt64,
                                  F::zvtAutoInc, F::zvtSingle,   F::zvtDouble,   F::zvtExtended,  F::zvtCurrency,
                                  F::zvtRecRev,  F::zvtBCD,      F::zvtByteArray, F::zvtShortString,
                                  F::zvtNullString, F::zvtWideString};
  // Includes pairs such as Time to Date, which are registered although the mapper gives no routine
  // for them when checking. A cell in this table therefore promises a class, not a usable
  // conversion.
  const std::vector<F> temporal = {F::zvtDate,        F::zvtTime,        F::zvtDateTime,  F::zvtByteArray,
                                   F::zvtShortString, F::zvtNullString, F::zvtWideString};
  // Shared by the zvtByteArray and zvtGuid rows, whose values are plain bytes.
  const std::vector<F> identity = {F::zvtGuid, F::zvtByteArray, F::zvtShortString, F::zvtNullString,
                                   F::zvtWideString};
  // Targets of the three string sources apart from strings and blobs. Those have rows of their own
  // because the class there depends on the pair.
  const std::vector<F> nonString = {F::zvtBoolean, F::zvtChar,    F::zvtWideChar, F::zvtByte,     F::zvtWord16,
                                    F::zvtWord32,  F::zvtInt8,    F::zvtInt16,    F::zvtInt32,    F::zvtInt64,
                                    F::zvtAutoInc, F::zvtSingle,  F::zvtDouble,   F::zvtExtended, F::zvtCurrency,
                                    F::zvtDate,    F::zvtTime,    F::zvtDateTime, F::zvtByteArray, F::zvtRecRev,
                                    F::zvtGuid,    F::zvtBCD};
  // Used whole where one class serves the four blob kinds. The rows of zvtBlobMemo and
  // zvtBlobWideMemo spell out their targets instead, since going from one memo kind to the other
  // needs a class of its own.
  const std::vector<F> blobs = {F::zvtBlob, F::zvtBlobMemo, F::zvtBlobGraphic, F::zvtBlobWideMemo};
  // Numbers only: no Boolean, character, string or byte array. FmtBCD to itself is part of this
  // list, so the loop below must not add it again.
  const std::vector<F> fmtBcdTargets = {F::zvtByte,     F::zvtWord16,   F::zvtWord32,  F::zvtInt8,   F::zvtInt16,
                                        F::zvtInt32,    F::zvtInt64,    F::zvtAutoInc, F::zvtSingle, F::zvtDouble,
                                        F::zvtExtended, F::zvtCurrency, F::zvtRecRev,  F::zvtBCD,    F::zvtFmtBCD};
  // Not const, because the loop below appends to it. Some sources borrow the class of another
  // type: AutoInc and RecRev use the Word32 mapper, BCD the Currency mapper and RefNr the Int64
  // mapper.
  std::vector<TzvTableRow> rows = {
      {F::zvtBoolean, numeric, u"TzvBooleanMapper"},
      {F::zvtChar, numeric, u"TzvCharMapper"},
      {F::zvtWideChar, numeric, u"TzvWideCharMapper"},
      {F::zvtByte, numeric, u"TzvByte8Mapper"},
      {F::zvtWord16, numeric, u"TzvWord16Mapper"},
      {F::zvtWord32, numeric, u"TzvWord32Mapper"},
      {F::zvtInt8, numeric, u"TzvInt8Mapper"},
      {F::zvtInt16, numeric, u"TzvInt16Mapper"},
      {F::zvtInt32, numeric, u"TzvInt32Mapper"},
      {F::zvtInt64, numeric, u"TzvInt64Mapper"},
      {F::zvtAutoInc, numeric, u"TzvWord32Mapper"},
      {F::zvtSingle, numeric, u"TzvSingleMapper"},
      {F::zvtDouble, numeric, u"TzvDoubleMapper"},
      {F::zvtDouble, {F::zvtDateTime}, u"TzvDoubleMapper"},
      {F::zvtExtended, numeric, u"TzvExtendedMapper"},
      {F::zvtCurrency, numeric, u"TzvCurrencyMapper"},
      {F::zvtRecRev, numeric, u"TzvWord32Mapper"},
      {F::zvtBCD, numeric, u"TzvCurrencyMapper"},
      {F::zvtDate, temporal, u"TzvDateMapper"},
      {F::zvtTime, temporal, u"TzvTimeMapper"},
      {F::zvtDateTime, temporal, u"TzvDateTimeMapper"},
      {F::zvtDateTime, {F::zvtDouble}, u"TzvDateTimeMapper"},
      {F::zvtBlob, blobs, u"TzvBlobMapper"},
      {F::zvtBlob, {F::zvtShortString}, u"TzvBlobToShortStringMapper"},
      {F::zvtBlob, {F::zvtNullString}, u"TzvBlobToNullStringMapper"},
      {F::zvtBlob, {F::zvtWideString}, u"TzvBlobToWideStringMapper"},
      {F::zvtBlobMemo, {F::zvtBlob, F::zvtBlobGraphic}, u"TzvBlobMapper"},
      {F::zvtBlobMemo, {F::zvtBlobMemo}, u"TzvBlobMemoToBlobMemoMapper"},
      {F::zvtBlobMemo, {F::zvtBlobWideMemo}, u"TzvBlobMemoToBlobWideMemoMapper"},
      {F::zvtBlobMemo, {F::zvtShortString}, u"TzvBlobToShortStringMapper"},
      {F::zvtBlobMemo, {F::zvtNullString}, u"TzvBlobToNullStringMapper"},
      {F::zvtBlobMemo, {F::zvtWideString}, u"TzvBlobToWideStringMapper"},
      {F::zvtBlobGraphic, blobs, u"TzvBlobMapper"},
      {F::zvtBlobGraphic, {F::zvtShortString}, u"TzvBlobToShortStringMapper"},
      {F::zvtBlobGraphic, {F::zvtNullString}, u"TzvBlobToNullStringMapper"},
      {F::zvtBlobGraphic, {F::zvtWideString}, u"TzvBlobToWideStringMapper"},
      {F::zvtByteArray, identity, u"TzvByteArrayMapper"},
      {F::zvtShortString, nonString, u"TzvShortStringMapper"},
      {F::zvtShortString, {F::zvtShortString}, u"TzvShortStringToShortStringMapper"},
      {F::zvtShortString, {F::zvtNullString}, u"TzvShortStringToNullStringMapper"},
      {F::zvtShortString, {F::zvtWideString}, u"TzvAnsiStringToWideStringMapper"},
      {F::zvtShortString, blobs, u"TzvShortStringToBlobMapper"},
      {F::zvtNullString, nonString, u"TzvNullStringMapper"},
      {F::zvtNullString, {F::zvtNullString}, u"TzvNullStringToNullStringMapper"},
      {F::zvtNullString, {F::zvtShortString}, u"TzvNullStringToShortStringMapper"},
      {F::zvtNullString, {F::zvtWideString}, u"TzvAnsiStringToWideStringMapper"},
      {F::zvtNullString, blobs, u"TzvNullStringToBlobMapper"},
      {F::zvtWideString, nonString, u"TzvWideStringMapper"},
      {F::zvtWideString, {F::zvtShortString, F::zvtNullString}, u"TzvWideStringToAnsiStringMapper"},
      {F::zvtWideString, {F::zvtWideString}, u"TzvWideStringToWideStringMapper"},
      {F::zvtWideString, blobs, u"TzvWideStringToBlobMapper"},
      {F::zvtGuid, identity, u"TzvGuidMapper"},
      {F::zvtBlobWideMemo, {F::zvtBlob, F::zvtBlobGraphic, F::zvtBlobWideMemo}, u"TzvBlobMapper"},
      {F::zvtBlobWideMemo, {F::zvtBlobMemo}, u"TzvBlobWideMemoToBlobMemoMapper"},
      {F::zvtBlobWideMemo, {F::zvtShortString, F::zvtNullString}, u"TzvBlobWideMemoToAnsiStringMapper"},
      {F::zvtBlobWideMemo, {F::zvtWideString}, u"TzvBlobWideMemoToWideStringMapper"},
      {F::zvtFmtBCD, fmtBcdTargets, u"TzvFmtBCDMapper"},
      {F::zvtRefNr, {F::zvtInt64, F::zvtShortString, F::zvtNullString, F::zvtWideString, F::zvtRefNr},
       u"TzvInt64Mapper"},
  };
  // Every numeric source (Byte to Currency, RecRev, BCD) into FmtBCD.
  for (F source : {F::zvtByte, F::zvtWord16, F::zvtWord32, F::zvtInt8, F::zvtInt16, F::zvtInt32, F::zvtInt64,
                   F::zvtAutoInc, F::zvtSingle, F::zvtDouble, F::zvtExtended, F::zvtCurrency, F::zvtRecRev, F::zvtBCD})
    rows.push_back({source, {F::zvtFmtBCD}, u"TzvFmtBCDMapper"});
  // The loop has added 14 rows of one target. zvtInt32, for example, ends with 21 targets from the
  // numeric list plus FmtBCD, 22 in two rows.
  return rows;
}

// The classes registered by this layer so far.
inline std::set<std::u16string> zvBuiltMapperClasses() {
  // The table classes missing from this set are the ones whose rows have a blob as source or
  // target. Adding a name makes the table test expect the cells of that class to be registered, so
  // it has to go together with the registration itself.
  return {u"TzvBooleanMapper", u"TzvFmtBCDMapper", u"TzvTimeMapper",     u"TzvDateMapper",    u"TzvDateTimeMapper",
          u"TzvGuidMapper",    u"TzvCharMapper",   u"TzvWideCharMapper", u"TzvByteArrayMapper",
          u"TzvInt8Mapper",    u"TzvInt16Mapper",  u"TzvInt32Mapper",    u"TzvInt64Mapper",   u"TzvByte8Mapper",
          u"TzvWord16Mapper",  u"TzvWord32Mapper", u"TzvSingleMapper",   u"TzvDoubleMapper",  u"TzvExtendedMapper",
          u"TzvCurrencyMapper", u"TzvShortStringToShortStringMapper", u"TzvShortStringToNullStringMapper",
          u"TzvNullStringToNullStringMapper", u"TzvNullStringToShortStringMapper",
          u"TzvWideStringToAnsiStringMapper", u"TzvAnsiStringToWideStringMapper",
          u"TzvWideStringToWideStringMapper", u"TzvShortStringMapper", u"TzvNullStringMapper",
          u"TzvWideStringMapper"};
}
