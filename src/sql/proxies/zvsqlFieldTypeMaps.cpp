/*
 * Decides which field types can be combined and which type the combination has, and supplies the
 * SQL name of a field type. BuildMaps fills two square tables row by row: the row is the type
 * reached so far, the column is the type that comes next. Maps builds them once, and the two
 * exported constants are copies of that single result. The tables are directional, so swapping the
 * two types can change the result or make the pair incompatible. The type names are a separate
 * lookup, indexed by the enum value.
 */
#include "zvsqlFieldTypeMaps.h"

#include <initializer_list>
#include <utility>

namespace {

using FT = TzvFieldType;

// Both tables start zeroed, so a pair that no row enters is incompatible and its common type is
// merely the enumerator with value 0. That is not a usable answer: look at Compatible before
// trusting Common.
struct TzvFtMaps {
  TzvFieldTypeBoolMap Compatible{};
  TzvFieldTypeTypeMap Common{};
  // Writes one cell in each table per listed next type, which keeps the two in step. Cells that
  // are not listed stay as they are, and a cell entered again takes the later result; some rows
  // below rely on both. The nested lists only refer to their elements, so they are read during the
  // call and not kept.
  void Row(FT aSoFar, std::initializer_list<std::pair<std::initializer_list<FT>, FT>> aEntries) {
    for (const auto& [nexts, result] : aEntries)
      for (FT next : nexts) {
        Compatible[size_t(aSoFar)][size_t(next)] = true;
        Common[size_t(aSoFar)][size_t(next)] = result;
      }
  }
};

// The numeric tail every integer row shares: floating, money, revision and decimal types.
void NumericTail(TzvFtMaps& aMaps, FT aRow) {
  // Also used for the zvtRecRev row, where it supplies that type's only entry for itself.
  aMaps.Row(aRow, {{{FT::zvtSingle}, FT::zvtSingle},
                   {{FT::zvtDouble}, FT::zvtDouble},
                   {{FT::zvtExtended}, FT::zvtExtended},
                   {{FT::zvtCurrency}, FT::zvtCurrency},
                   {{FT::zvtRecRev}, FT::zvtRecRev},
                   {{FT::zvtBCD}, FT::zvtBCD},
                   {{FT::zvtFmtBCD}, FT::zvtFmtBCD}});
}

// The order of calls matters wherever a row is entered in several steps, because the last write to
// a cell wins. Example of chaining the finished tables: zvtByte followed by zvtInt32 gives
// zvtInt32, and that followed by zvtDouble gives zvtDouble.
TzvFtMaps BuildMaps() {
  TzvFtMaps m;
  m.Row(FT::zvtBoolean, {{{FT::zvtBoolean}, FT::zvtBoolean}});
  // zvtChar widens to whichever text type follows. The reverse does not always hold: zvtWideChar
  // accepts nothing but itself, so zvtChar then zvtWideChar works while zvtWideChar then zvtChar
  // is incompatible.
  m.Row(FT::zvtChar, {{{FT::zvtChar}, FT::zvtChar},
                      {{FT::zvtWideChar}, FT::zvtWideChar},
                      {{FT::zvtBlobMemo}, FT::zvtBlobMemo},
                      {{FT::zvtShortString}, FT::zvtShortString},
                      {{FT::zvtNullString}, FT::zvtNullString},
                      {{FT::zvtWideString}, FT::zvtWideString},
                      {{FT::zvtBlobWideMemo}, FT::zvtBlobWideMemo}});
  m.Row(FT::zvtWideChar, {{{FT::zvtWideChar}, FT::zvtWideChar}});
  // Two zvtByte operands already give zvtWord16, so equal types do not guarantee an unchanged
  // type. Compare zvtInt8, which stays zvtInt8 with itself.
  m.Row(FT::zvtByte, {{{FT::zvtByte, FT::zvtWord16}, FT::zvtWord16},
                      {{FT::zvtWord32, FT::zvtAutoInc}, FT::zvtWord32},
                      {{FT::zvtInt8, FT::zvtInt16}, FT::zvtInt16},
                      {{FT::zvtInt32}, FT::zvtInt32},
                      {{FT::zvtInt64}, FT::zvtInt64}});
  NumericTail(m, FT::zvtByte);
  m.Row(FT::zvtWord16, {{{FT::zvtByte, FT::zvtWord16}, FT::zvtWord16},
                        {{FT::zvtWord32, FT::zvtAutoInc}, FT::zvtWord32},
                        {{FT::zvtInt8, FT::zvtInt16, FT::zvtInt32}, FT::zvtInt32},
                        {{FT::zvtInt64}, FT::zvtInt64}});
  NumericTail(m, FT::zvtWord16);
  // Every signed integer type that follows leads to zvtInt64, even zvtInt8, since zvtInt32 could
  // not hold the upper half of an unsigned 32-bit range.
  m.Row(FT::zvtWord32, {{{FT::zvtByte, FT::zvtWord16, FT::zvtWord32, FT::zvtAutoInc}, FT::zvtWord32},
                        {{FT::zvtInt8, FT::zvtInt16, FT::zvtInt32, FT::zvtInt64}, FT::zvtInt64}});
  NumericTail(m, FT::zvtWord32);
  // Not a mirror of the zvtByte row: zvtInt8 then zvtByte gives zvtInt32, whereas zvtByte then
  // zvtInt8 gives zvtInt16.
  m.Row(FT::zvtInt8, {{{FT::zvtByte, FT::zvtWord16, FT::zvtInt32}, FT::zvtInt32},
                      {{FT::zvtWord32, FT::zvtInt64, FT::zvtAutoInc}, FT::zvtInt64},
                      {{FT::zvtInt8}, FT::zvtInt8},
                      {{FT::zvtInt16}, FT::zvtInt16}});
  NumericTail(m, FT::zvtInt8);
  m.Row(FT::zvtInt16, {{{FT::zvtByte, FT::zvtWord16, FT::zvtInt32}, FT::zvtInt32},
                       {{FT::zvtWord32, FT::zvtInt64, FT::zvtAutoInc}, FT::zvtInt64},
                       {{FT::zvtInt8, FT::zvtInt16}, FT::zvtInt16}});
  NumericTail(m, FT::zvtInt16);
  m.Row(FT::zvtInt32, {{{FT::zvtByte, FT::zvtWord16, FT::zvtInt8, FT::zvtInt16, FT::zvtInt32}, FT::zvtInt32},
                       {{FT::zvtWord32, FT::zvtInt64, FT::zvtAutoInc}, FT::zvtInt64}});
  NumericTail(m, FT::zvtInt32);
  m.Row(FT::zvtInt64, {{{FT::zvtByte, FT::zvtWord16, FT::zvtWord32, FT::zvtInt8, FT::zvtInt16, FT::zvtInt32,
                         FT::zvtInt64, FT::zvtAutoInc},
                        FT::zvtInt64}});
  NumericTail(m, FT::zvtInt64);
  // Must follow NumericTail, which has just entered zvtSingle as the result for this cell. Here
  // zvtInt64 with zvtSingle becomes zvtDouble, while zvtInt32 with zvtSingle stays zvtSingle.
  m.Row(FT::zvtInt64, {{{FT::zvtSingle}, FT::zvtDouble}});
  m.Row(FT::zvtAutoInc, {{{FT::zvtByte, FT::zvtWord16, FT::zvtWord32, FT::zvtAutoInc}, FT::zvtWord32},
                         {{FT::zvtInt8, FT::zvtInt16, FT::zvtInt32, FT::zvtInt64}, FT::zvtInt64}});
  NumericTail(m, FT::zvtAutoInc);
  // The same override as for zvtInt64, and again it only works after NumericTail.
  m.Row(FT::zvtAutoInc, {{{FT::zvtSingle}, FT::zvtDouble}});
  // A named list keeps its elements alive until BuildMaps returns, so the rows below can share it.
  const std::initializer_list<FT> ints = {FT::zvtByte,  FT::zvtWord16, FT::zvtWord32, FT::zvtInt8,
                                          FT::zvtInt16, FT::zvtInt32,  FT::zvtInt64,  FT::zvtAutoInc};
  // A decimal type after zvtSingle gives zvtDouble, but zvtFmtBCD followed by zvtSingle stays
  // zvtFmtBCD, so operand order decides between floating and decimal.
  m.Row(FT::zvtSingle, {{ints, FT::zvtSingle},
                        {{FT::zvtSingle}, FT::zvtSingle},
                        {{FT::zvtDouble, FT::zvtBCD, FT::zvtFmtBCD}, FT::zvtDouble},
                        {{FT::zvtExtended}, FT::zvtExtended},
                        {{FT::zvtCurrency}, FT::zvtCurrency},
                        {{FT::zvtRecRev}, FT::zvtRecRev}});
  m.Row(FT::zvtDouble, {{ints, FT::zvtDouble},
                        {{FT::zvtSingle, FT::zvtDouble, FT::zvtBCD, FT::zvtFmtBCD}, FT::zvtDouble},
                        {{FT::zvtExtended}, FT::zvtExtended},
                        {{FT::zvtCurrency}, FT::zvtCurrency},
                        {{FT::zvtRecRev}, FT::zvtRecRev}});
  m.Row(FT::zvtExtended, {{ints, FT::zvtExtended},
                          {{FT::zvtSingle, FT::zvtDouble, FT::zvtExtended, FT::zvtBCD, FT::zvtFmtBCD}, FT::zvtExtended},
                          {{FT::zvtCurrency}, FT::zvtCurrency},
                          {{FT::zvtRecRev}, FT::zvtRecRev}});
  // zvtCurrency holds against the integer and floating types, and yields only to zvtRecRev and the
  // two decimal types.
  m.Row(FT::zvtCurrency, {{ints, FT::zvtCurrency},
                          {{FT::zvtSingle, FT::zvtDouble, FT::zvtExtended, FT::zvtCurrency}, FT::zvtCurrency},
                          {{FT::zvtRecRev}, FT::zvtRecRev},
                          {{FT::zvtBCD}, FT::zvtBCD},
                          {{FT::zvtFmtBCD}, FT::zvtFmtBCD}});
  m.Row(FT::zvtDate, {{{FT::zvtDate}, FT::zvtDate}});
  m.Row(FT::zvtTime, {{{FT::zvtTime}, FT::zvtTime}});
  m.Row(FT::zvtDateTime, {{{FT::zvtDateTime}, FT::zvtDateTime}});
  // One-way: zvtInterval accepts a following zvtDateTime, but the zvtDateTime row has no entry for
  // zvtInterval.
  m.Row(FT::zvtInterval, {{{FT::zvtDateTime, FT::zvtInterval}, FT::zvtInterval}});
  m.Row(FT::zvtBlob, {{{FT::zvtBlob}, FT::zvtBlob}, {{FT::zvtBlobGraphic}, FT::zvtBlobGraphic}});
  // zvtBlobMemo absorbs a following zvtWideString and stays zvtBlobMemo, while zvtWideString
  // followed by zvtBlobMemo gives zvtBlobWideMemo.
  m.Row(FT::zvtBlobMemo, {{{FT::zvtChar, FT::zvtWideChar, FT::zvtBlobMemo, FT::zvtShortString, FT::zvtNullString,
                            FT::zvtWideString},
                           FT::zvtBlobMemo},
                          {{FT::zvtBlobWideMemo}, FT::zvtBlobWideMemo}});
  m.Row(FT::zvtBlobGraphic, {{{FT::zvtBlob, FT::zvtBlobGraphic}, FT::zvtBlobGraphic}});
  m.Row(FT::zvtByteArray, {{{FT::zvtByteArray}, FT::zvtByteArray}});
  m.Row(FT::zvtShortString, {{{FT::zvtChar, FT::zvtWideChar, FT::zvtShortString}, FT::zvtShortString},
                             {{FT::zvtBlobMemo}, FT::zvtBlobMemo},
                             {{FT::zvtNullString}, FT::zvtNullString},
                             {{FT::zvtWideString}, FT::zvtWideString},
                             {{FT::zvtBlobWideMemo}, FT::zvtBlobWideMemo}});
  m.Row(FT::zvtNullString,
        {{{FT::zvtChar, FT::zvtWideChar, FT::zvtShortString, FT::zvtNullString}, FT::zvtNullString},
         {{FT::zvtBlobMemo}, FT::zvtBlobMemo},
         {{FT::zvtWideString}, FT::zvtWideString},
         {{FT::zvtBlobWideMemo}, FT::zvtBlobWideMemo}});
  m.Row(FT::zvtWideString,
        {{{FT::zvtChar, FT::zvtWideChar, FT::zvtShortString, FT::zvtNullString, FT::zvtWideString}, FT::zvtWideString},
         {{FT::zvtBlobMemo, FT::zvtBlobWideMemo}, FT::zvtBlobWideMemo}});
  // An integer type after zvtRecRev turns the result into zvtWord32 or zvtInt64, yet zvtRecRev
  // after an integer type gives zvtRecRev.
  m.Row(FT::zvtRecRev, {{{FT::zvtByte, FT::zvtWord16, FT::zvtWord32}, FT::zvtWord32},
                        {{FT::zvtInt8, FT::zvtInt16, FT::zvtInt32, FT::zvtInt64, FT::zvtAutoInc}, FT::zvtInt64}});
  NumericTail(m, FT::zvtRecRev);
  m.Row(FT::zvtGuid, {{{FT::zvtGuid}, FT::zvtGuid}});
  m.Row(FT::zvtBCD, {{ints, FT::zvtBCD},
                     {{FT::zvtCurrency, FT::zvtBCD}, FT::zvtBCD},
                     {{FT::zvtSingle, FT::zvtDouble}, FT::zvtDouble},
                     {{FT::zvtExtended}, FT::zvtExtended},
                     {{FT::zvtRecRev}, FT::zvtRecRev},
                     {{FT::zvtFmtBCD}, FT::zvtFmtBCD}});
  m.Row(FT::zvtBlobWideMemo, {{{FT::zvtChar, FT::zvtWideChar, FT::zvtBlobMemo, FT::zvtShortString,
                                FT::zvtNullString, FT::zvtWideString, FT::zvtBlobWideMemo},
                               FT::zvtBlobWideMemo}});
  m.Row(FT::zvtFmtBCD, {{ints, FT::zvtFmtBCD},
                        {{FT::zvtSingle, FT::zvtDouble, FT::zvtExtended, FT::zvtCurrency, FT::zvtBCD, FT::zvtFmtBCD},
                         FT::zvtFmtBCD},
                        {{FT::zvtRecRev}, FT::zvtRecRev}});
  // zvtInt64 may follow zvtRefNr and takes over as the result; no other row accepts zvtRefNr.
  m.Row(FT::zvtRefNr, {{{FT::zvtInt64}, FT::zvtInt64}, {{FT::zvtRefNr}, FT::zvtRefNr}});
  return m;
}

// The function-local static is built on the first call, so both constants below draw on one build
// whichever asks first.
const TzvFtMaps& Maps() {
  static const TzvFtMaps maps = BuildMaps();
  return maps;
}

} // namespace

// Filled during static initialization; an initializer in another source file cannot count on
// finding it filled.
const TzvFieldTypeBoolMap FieldTypesCompatibleMap = Maps().Compatible;
const TzvFieldTypeTypeMap FieldTypesCommonTypeMap = Maps().Common;

// Returns a reference to a static string, which stays valid after the call. aVarying matters only
// for zvtNullString and zvtWideString and is ignored for other types.
const TzvString& GetFieldTypeName(TzvFieldType aType, bool aVarying) {
  // The position in this list is the enum value, so the order must match TzvFieldType; a missing
  // entry at the end would compile and leave an empty name. Names are not unique, DECIMAL appears
  // twice, so a name cannot be mapped back to one type.
  static const TzvString names[zvFieldTypeCount] = {u"BOOLEAN",
                                                    u"SINGLECHAR",
                                                    u"NSINGLECHAR",
                                                    u"BYTE",
                                                    u"WORD",
                                                    u"DWORD",
                                                    u"SHORTINT",
                                                    u"SMALLINT",
                                                    u"INTEGER",
                                                    u"BIGINT",
                                                    u"AUTOINC",
                                                    u"FLOAT",
                                                    u"DOUBLE PRECISION",
                                                    u"EXTENDED",
                                                    u"MONEY",
                                                    u"DATE",
                                                    u"TIME",
                                                    u"TIMESTAMP",
                                                    u"",
                                                    u"BINARY LARGE OBJECT",
                                                    u"CHARACTER LARGE OBJECT",
                                                    u"IMAGE",
                                                    u"BYTEARRAY",
                                                    u"SHORTSTRING",
                                                    u"CHARACTER",
                                                    u"NATIONAL CHARACTER",
                                                    u"RECREV",
                                                    u"GUID",
                                                    u"DECIMAL",
                                                    u"NATIONAL CHARACTER LARGE OBJECT",
                                                    u"DECIMAL",
                                                    u"REFNR"};
  static const TzvString charVarying = u"CHARACTER VARYING";
  static const TzvString ncharVarying = u"NATIONAL CHARACTER VARYING";
  if (aVarying && aType == TzvFieldType::zvtNullString) return charVarying;
  if (aVarying && aType == TzvFieldType::zvtWideString) return ncharVarying;
  // The index is not range-checked, so aType must be a declared enumerator below zvFieldTypeCount.
  return names[static_cast<size_t>(aType)];
}
