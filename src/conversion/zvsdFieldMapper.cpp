// Registration of the converter classes in the conversion table.
#include "zvsdFieldMapper.h"
#include "zvsdRestructureDescriptors.h"
#include "zvsrRecordMapperEngine.h"

#include <initializer_list>

namespace {

using F = TzvFieldType;

// The 21 numeric targets of the number-like sources.
constexpr F kNumericTargets[] = {F::zvtBoolean,  F::zvtChar,      F::zvtWideChar,  F::zvtByte,     F::zvtWord16,
                                 F::zvtWord32,   F::zvtInt8,      F::zvtInt16,     F::zvtInt32,    F::zvtInt64,
                                 F::zvtAutoInc,  F::zvtSingle,    F::zvtDouble,    F::zvtExtended, F::zvtCurrency,
                                 F::zvtRecRev,   F::zvtBCD,       F::zvtByteArray, F::zvtShortString,
                                 F::zvtNullString, F::zvtWideString};

// The numeric sources that convert into FmtBCD.
constexpr F kFmtBcdSources[] = {F::zvtByte,   F::zvtWord16, F::zvtWord32,   F::zvtInt8,
                                F::zvtInt16,  F::zvtInt32,  F::zvtInt64,    F::zvtAutoInc,
                                F::zvtSingle, F::zvtDouble, F::zvtExtended, F::zvtCurrency,
                                F::zvtRecRev, F::zvtBCD};

// The targets of FmtBCD.
constexpr F kFmtBcdTargets[] = {F::zvtByte,     F::zvtWord16,   F::zvtWord32, F::zvtInt8,   F::zvtInt16,
                                F::zvtInt32,    F::zvtInt64,    F::zvtAutoInc, F::zvtSingle, F::zvtDouble,
                                F::zvtExtended, F::zvtCurrency, F::zvtRecRev, F::zvtBCD,    F::zvtFmtBCD};

// Numbers are not among these targets. The one numeric link, between DateTime and Double, is
// registered separately in both directions.
constexpr F kTemporalTargets[] = {F::zvtDate,         F::zvtTime,         F::zvtDateTime,  F::zvtByteArray,
                                  F::zvtShortString, F::zvtNullString, F::zvtWideString};

constexpr F kIdentityTargets[] = {F::zvtGuid, F::zvtByteArray, F::zvtShortString, F::zvtNullString,
                                  F::zvtWideString};

// The 22 non-string targets of the string sources.
constexpr F kStringValueTargets[] = {F::zvtBoolean, F::zvtChar,     F::zvtWideChar, F::zvtByte,      F::zvtWord16,
                                     F::zvtWord32,  F::zvtInt8,     F::zvtInt16,    F::zvtInt32,     F::zvtInt64,
                                     F::zvtAutoInc, F::zvtSingle,   F::zvtDouble,   F::zvtExtended,  F::zvtCurrency,
                                     F::zvtDate,    F::zvtTime,     F::zvtDateTime, F::zvtByteArray, F::zvtRecRev,
                                     F::zvtGuid,    F::zvtBCD};

// N is deduced from the argument, so both the named arrays and a braced list written in the call
// can be passed.
template <class C, size_t N> void RegisterAll(F aSource, const F (&aTargets)[N]) {
  for (F target : aTargets) TzvBaseFieldMapper::RegisterMapper<C>(aSource, target);
}

// Each call names the source first and then its targets. Where one class is registered for several
// sources, it has to handle each of their native forms. A new field type needs a registration as a
// source here and a place in the lists of the sources that may convert into it.
void RegisterPairs() {
  RegisterAll<TzvBooleanMapper>(F::zvtBoolean, kNumericTargets);
  RegisterAll<TzvInt8Mapper>(F::zvtInt8, kNumericTargets);
  RegisterAll<TzvInt16Mapper>(F::zvtInt16, kNumericTargets);
  RegisterAll<TzvInt32Mapper>(F::zvtInt32, kNumericTargets);
  RegisterAll<TzvInt64Mapper>(F::zvtInt64, kNumericTargets);
  // RefNr has a short list of its own: of the numeric types it converts only into Int64, and no
  // other source has it as a target.
  RegisterAll<TzvInt64Mapper>(F::zvtRefNr,
                              {F::zvtInt64, F::zvtShortString, F::zvtNullString, F::zvtWideString, F::zvtRefNr});
  RegisterAll<TzvByte8Mapper>(F::zvtByte, kNumericTargets);
  RegisterAll<TzvWord16Mapper>(F::zvtWord16, kNumericTargets);
  RegisterAll<TzvWord32Mapper>(F::zvtWord32, kNumericTargets);
  // AutoInc and RecRev are served by the same class as Word32.
  RegisterAll<TzvWord32Mapper>(F::zvtAutoInc, kNumericTargets);
  RegisterAll<TzvWord32Mapper>(F::zvtRecRev, kNumericTargets);
  RegisterAll<TzvSingleMapper>(F::zvtSingle, kNumericTargets);
  RegisterAll<TzvDoubleMapper>(F::zvtDouble, kNumericTargets);
  // DateTime is not in kNumericTargets, so this pair is added for Double alone; the other floating
  // types do not convert into it.
  TzvBaseFieldMapper::RegisterMapper<TzvDoubleMapper>(F::zvtDouble, F::zvtDateTime);
  RegisterAll<TzvExtendedMapper>(F::zvtExtended, kNumericTargets);
  RegisterAll<TzvCurrencyMapper>(F::zvtCurrency, kNumericTargets);
  // BCD sources use the Currency class. Only FmtBCD has a decimal class of its own.
  RegisterAll<TzvCurrencyMapper>(F::zvtBCD, kNumericTargets);
  // One class covers both directions. FmtBCD is missing from kFmtBcdSources, so its conversion to
  // itself comes from the second loop. Boolean, character and string types are in neither list and
  // have no pair with FmtBCD.
  for (F source : kFmtBcdSources) TzvBaseFieldMapper::RegisterMapper<TzvFmtBCDMapper>(source, F::zvtFmtBCD);
  for (F target : kFmtBcdTargets) TzvBaseFieldMapper::RegisterMapper<TzvFmtBCDMapper>(F::zvtFmtBCD, target);
  RegisterAll<TzvTimeMapper>(F::zvtTime, kTemporalTargets);
  RegisterAll<TzvDateMapper>(F::zvtDate, kTemporalTargets);
  TzvBaseFieldMapper::RegisterMapper<TzvDateTimeMapper>(F::zvtDateTime, F::zvtDouble);
  RegisterAll<TzvDateTimeMapper>(F::zvtDateTime, kTemporalTargets);
  RegisterAll<TzvGuidMapper>(F::zvtGuid, kIdentityTargets);
  // The string-to-string pairs are written out because kStringValueTargets holds no string type.
  // The narrow pairs have a class for each combination, while the conversions between wide and
  // narrow text share one class per direction.
  TzvBaseFieldMapper::RegisterMapper<TzvShortStringToShortStringMapper>(F::zvtShortString, F::zvtShortString);
  TzvBaseFieldMapper::RegisterMapper<TzvShortStringToNullStringMapper>(F::zvtShortString, F::zvtNullString);
  TzvBaseFieldMapper::RegisterMapper<TzvNullStringToNullStringMapper>(F::zvtNullString, F::zvtNullString);
  TzvBaseFieldMapper::RegisterMapper<TzvNullStringToShortStringMapper>(F::zvtNullString, F::zvtShortString);
  RegisterAll<TzvWideStringToAnsiStringMapper>(F::zvtWideString, {F::zvtShortString, F::zvtNullString});
  TzvBaseFieldMapper::RegisterMapper<TzvAnsiStringToWideStringMapper>(F::zvtShortString, F::zvtWideString);
  TzvBaseFieldMapper::RegisterMapper<TzvAnsiStringToWideStringMapper>(F::zvtNullString, F::zvtWideString);
  TzvBaseFieldMapper::RegisterMapper<TzvWideStringToWideStringMapper>(F::zvtWideString, F::zvtWideString);
  // Characters use the numeric list, so unlike strings they have no pair with Date, Time, DateTime
  // or Guid.
  RegisterAll<TzvCharMapper>(F::zvtChar, kNumericTargets);
  RegisterAll<TzvWideCharMapper>(F::zvtWideChar, kNumericTargets);
  RegisterAll<TzvShortStringMapper>(F::zvtShortString, kStringValueTargets);
  RegisterAll<TzvNullStringMapper>(F::zvtNullString, kStringValueTargets);
  RegisterAll<TzvWideStringMapper>(F::zvtWideString, kStringValueTargets);
  // This is narrower than the opposite direction: numbers, dates and times convert into a byte
  // array, but a byte array converts only into itself, a Guid or a string.
  RegisterAll<TzvByteArrayMapper>(F::zvtByteArray, {F::zvtByteArray, F::zvtGuid, F::zvtShortString,
                                                    F::zvtNullString, F::zvtWideString});
}

// The number of registrations still open. It is a plain int without a lock, so calls that register
// and unregister must not overlap.
int gRegistrations = 0;

} // namespace

void zvsdRegisterFieldMappers() {
  // Only the call that finds 0 builds the table; later calls just raise the count, and each needs
  // its own matching unregister call.
  if (gRegistrations++ != 0) return;
  RegisterPairs();
  zvsdRegisterMapperDescriptors();
  zvsdRegisterMapperEngines();
}

void zvsdUnregisterFieldMappers() {
  // A surplus call stops at the first test and leaves the count at 0, so a later registration
  // still starts from a clean count. After two registrations the first call goes from 2 to 1 and
  // returns, and the second reaches 0 and tears everything down.
  if (gRegistrations <= 0 || --gRegistrations != 0) return;
  // Teardown runs in the reverse order of registration, with the conversion table emptied last.
  zvsdUnregisterMapperEngines();
  zvsdUnregisterMapperDescriptors();
  TzvBaseFieldMapper::ClearTable();
}
