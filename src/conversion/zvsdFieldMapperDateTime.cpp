// Date and time converters: between the three temporal types, into byte arrays, DateTime into Double, and dates and
// times as text in the target's locale.
#include <cmath>
#include <cstring>

#include "zvsdFieldMapper.h"
#include "zvsdFieldMapperUtils.h"

using F = TzvFieldType;

// Converts stored dates, times and date-times into each other, into byte arrays, Double and text.
// A Date is an int32 day number, a Time an int32 count of milliseconds, and a DateTime a double
// holding day number times 86400000 plus milliseconds. Each class's SelectMapper passes its own
// source type to SelectTemporal, which either binds a plain routine into aMapper and returns null,
// or returns a new text mapper whose constructor binds one of its own methods. The bound routine
// works on raw source and target pointers and reports zvmrOk or zvmrInvalid. Paths through
// zvTimeStampToDateTime can also throw EConvertError.
ZV_DEFINE_CLASSINFO(TzvTimeMapper, TzvFieldMapperClassInfo,
                    (u"TzvTimeMapper", &TzvBaseFieldMapper::zvClassInfo, &TzvTimeMapper::SelectMapper));
ZV_DEFINE_CLASSINFO(TzvDateMapper, TzvFieldMapperClassInfo,
                    (u"TzvDateMapper", &TzvBaseFieldMapper::zvClassInfo, &TzvDateMapper::SelectMapper));
ZV_DEFINE_CLASSINFO(TzvDateTimeMapper, TzvFieldMapperClassInfo,
                    (u"TzvDateTimeMapper", &TzvBaseFieldMapper::zvClassInfo, &TzvDateTimeMapper::SelectMapper));

namespace {

constexpr int64_t kMsPerDay = 86400000;
// Day 1 of this count is 0001-01-01, so subtracting the constant moves a day number onto the scale
// where 1899-12-30 is 0.
constexpr int64_t kDayOfDateTimeZero = 693594; // 1899-12-30

// A stored DateTime as day number and milliseconds of the day (both truncated).
void SplitDateTime(double aValue, int64_t& aDay, int64_t& aMilliseconds) {
  // Both parts truncate toward zero, so a negative value yields a day and a remainder that are
  // zero or negative. For example, 59926651200000 splits into day 693595 and 43200000 ms, which is
  // noon.
  const double day = std::trunc(aValue / static_cast<double>(kMsPerDay));
  aDay = static_cast<int64_t>(day);
  aMilliseconds = static_cast<int64_t>(std::trunc(aValue - day * static_cast<double>(kMsPerDay)));
}

// Serves Date and Time, both stored as 4-byte integers. Using memcpy puts no alignment demand on
// either pointer.
uint32_t Copy4(const void* aSource, void* aTarget) {
  std::memcpy(aTarget, aSource, 4);
  return zvmrOk;
}
uint32_t Copy8(const void* aSource, void* aTarget) {
  std::memcpy(aTarget, aSource, 8);
  return zvmrOk;
}
// Best fit of a pair that cannot carry anything over: the target keeps its contents.
uint32_t KeepTarget(const void*, void*) { return zvmrOk; }

// The product is formed in 64 bits because it far exceeds int32: day 693594 becomes
// 59926521600000. That is still below 2^53, so the double holds it exactly.
uint32_t DateToDateTime(const void* aSource, void* aTarget) {
  zvStore<double>(aTarget, static_cast<double>(static_cast<int64_t>(zvLoad<int32_t>(aSource)) * kMsPerDay));
  return zvmrOk;
}

// Rebases from milliseconds to days counted from 1899-12-30, dropping a fraction of a millisecond
// on the way. A day number of 0 or less makes zvTimeStampToDateTime throw, and the exception
// leaves this routine uncaught.
uint32_t DateTimeToDouble(const void* aSource, void* aTarget) {
  int64_t day = 0, ms = 0;
  SplitDateTime(zvLoad<double>(aSource), day, ms);
  zvStore<double>(aTarget, zvTimeStampToDateTime(day, ms));
  return zvmrOk;
}

// The remainder after whole days is exact in binary floating point, so no millisecond is lost to the division.
uint32_t DateTimeToDateCheck(const void* aSource, void* aTarget) {
  const double value = zvLoad<double>(aSource);
  // Midnight leaves remainder 0 and passes; one millisecond later leaves 1 and is refused before
  // the target is touched.
  if (std::fmod(value, static_cast<double>(kMsPerDay)) != 0) return zvmrInvalid;
  zvStore<int32_t>(aTarget, static_cast<int32_t>(std::trunc(value / static_cast<double>(kMsPerDay))));
  return zvmrOk;
}
// Drops the time of day without a check, so 23:59 still gives the same day and not the next one.
uint32_t DateTimeToDateBestFit(const void* aSource, void* aTarget) {
  zvStore<int32_t>(aTarget, static_cast<int32_t>(std::trunc(zvLoad<double>(aSource) / static_cast<double>(kMsPerDay))));
  return zvmrOk;
}

// The remainder of the division by a day is the time; the day number is discarded, and a fraction
// of a millisecond is cut off.
uint32_t DateTimeToTimeBestFit(const void* aSource, void* aTarget) {
  const double ms = std::fmod(zvLoad<double>(aSource), static_cast<double>(kMsPerDay));
  zvStore<int32_t>(aTarget, static_cast<int32_t>(std::trunc(ms)));
  return zvmrOk;
}
uint32_t DateTimeToTimeCheck(const void* aSource, void* aTarget) {
  // Only a value within day 0 keeps nothing but its time, and no valid DateTime lies there.
  if (std::trunc(zvLoad<double>(aSource) / static_cast<double>(kMsPerDay)) != 0) return zvmrInvalid;
  return DateTimeToTimeBestFit(aSource, aTarget);
}

// The selection shared by the three classes; C is the class serving aOwnType.
template <class C>
TzvBaseFieldMapper* SelectTemporal(F aOwnType, TzvFieldDescriptor* aSourceField, TzvFieldDescriptor* aTargetField,
                                   TzvFieldMapperDescriptor* aMapperDesc, TzvMappingMethod& aMapper,
                                   TzvBaseFieldMapperClass aClass) {
// This has to stay a single expression, because the bestFit choices below use it as an operand of
// the conditional operator.
#define ZV_BIND(routine) TzvBaseFieldMapper::BindClass<&routine>(aMapper, aClass)
  aMapper.Clear();
  // With aMapper already cleared, a null return here leaves nothing bound. A null return after a
  // bind means a plain routine was chosen, so the pointer alone does not tell whether the pair is
  // served.
  if (aSourceField->FieldType() != aOwnType) return nullptr;
  const bool bestFit = zvIsBestFit(aMapperDesc);
  const F target = aTargetField->FieldType();
  switch (target) {
  case F::zvtShortString:
  case F::zvtNullString:
  case F::zvtWideString:
    // The constructor binds aMapper to the new object, so the object has to live as long as that
    // binding is used.
    return new C(aSourceField, aMapper, aMapperDesc, aTargetField);
  case F::zvtByteArray:
    // The threshold of 8 applies to the 4-byte types too. Copy4 then fills the first four bytes
    // and leaves the rest of the array as it was. A smaller array gets no binding, even under best
    // fit.
    if (aTargetField->Units() >= 8 && aTargetField->Length() >= 8) {
      if (aOwnType == F::zvtDateTime)
        ZV_BIND(Copy8);
      else
        ZV_BIND(Copy4);
    }
    return nullptr;
  default:
    break;
  }
  // Pairs that could lose data differ by action: best fit binds a lossy routine, while a checking
  // action gets either a checking routine or, between Date and Time, no binding.
  switch (aOwnType) {
  case F::zvtDate:
    if (target == F::zvtDate)
      ZV_BIND(Copy4);
    else if (target == F::zvtDateTime)
      ZV_BIND(DateToDateTime);
    else if (target == F::zvtTime && bestFit)
      ZV_BIND(KeepTarget);
    break;
  case F::zvtTime:
    if (target == F::zvtTime)
      ZV_BIND(Copy4);
    else if ((target == F::zvtDate || target == F::zvtDateTime) && bestFit)
      ZV_BIND(KeepTarget);
    break;
  // The three callers pass Date, Time or DateTime, so this branch is the DateTime source.
  default:
    if (target == F::zvtDateTime)
      ZV_BIND(Copy8);
    else if (target == F::zvtDouble)
      ZV_BIND(DateTimeToDouble);
    else if (target == F::zvtDate)
      bestFit ? ZV_BIND(DateTimeToDateBestFit) : ZV_BIND(DateTimeToDateCheck);
    else if (target == F::zvtTime)
      bestFit ? ZV_BIND(DateTimeToTimeBestFit) : ZV_BIND(DateTimeToTimeCheck);
    break;
  }
  return nullptr;
#undef ZV_BIND
}

} // namespace

// Turns a day number and milliseconds of the day into days since 1899-12-30 with the time as a
// fraction. Day 1 is the lowest accepted.
TDateTime zvTimeStampToDateTime(int64_t aDay, int64_t aMilliseconds) {
  if (aDay <= 0)
    throw EConvertError(zvFormat(u"'%d.%d' is not a valid timestamp",
                                 {static_cast<long long>(aDay), static_cast<long long>(aMilliseconds)}));
  const double days = static_cast<double>(aDay - kDayOfDateTimeZero);
  const double time = static_cast<double>(aMilliseconds) / static_cast<double>(kMsPerDay);
  // Before day zero the time is subtracted, because the fraction's magnitude carries the time
  // whatever the sign. 06:00 on day 693595 gives 1.25, and 06:00 on day 693593 gives -1 - 0.25 =
  // -1.25.
  return days >= 0 ? days + time : days - time;
}

TzvBaseFieldMapper* TzvTimeMapper::SelectMapper(TzvFieldDescriptor* aSourceField, TzvAbstractCursor*,
                                                TzvFieldDescriptor* aTargetField, TzvAbstractCursor*,
                                                TzvFieldMapperDescriptor* aMapperDesc, TzvMappingMethod& aMapper) {
  return SelectTemporal<TzvTimeMapper>(F::zvtTime, aSourceField, aTargetField, aMapperDesc, aMapper,
                                       &TzvTimeMapper::zvClassInfo);
}

TzvBaseFieldMapper* TzvDateMapper::SelectMapper(TzvFieldDescriptor* aSourceField, TzvAbstractCursor*,
                                                TzvFieldDescriptor* aTargetField, TzvAbstractCursor*,
                                                TzvFieldMapperDescriptor* aMapperDesc, TzvMappingMethod& aMapper) {
  return SelectTemporal<TzvDateMapper>(F::zvtDate, aSourceField, aTargetField, aMapperDesc, aMapper,
                                       &TzvDateMapper::zvClassInfo);
}

TzvBaseFieldMapper* TzvDateTimeMapper::SelectMapper(TzvFieldDescriptor* aSourceField, TzvAbstractCursor*,
                                                    TzvFieldDescriptor* aTargetField, TzvAbstractCursor*,
                                                    TzvFieldMapperDescriptor* aMapperDesc, TzvMappingMethod& aMapper) {
  return SelectTemporal<TzvDateTimeMapper>(F::zvtDateTime, aSourceField, aTargetField, aMapperDesc, aMapper,
                                           &TzvDateTimeMapper::zvClassInfo);
}

// ---- text ----------------------------------------------------------------------------------------------------------

TzvTemporalTextMapper::TzvTemporalTextMapper(TzvFieldDescriptor* aSourceField, TzvMappingMethod& aMapper,
                                             TzvFieldMapperDescriptor* aMapperDesc, TzvFieldDescriptor* aTargetField)
    : tmSourceType(aSourceField->FieldType()), tmTargetType(aTargetField->FieldType()),
      tmTargetLength(aTargetField->Length()), tmFormatSettings(zvFieldFormatSettings(aTargetField)) {
  // Under a checking action the checking routine is bound whatever the text's length: choosing by a sample text
  // made from the current moment would let a longer value be cut silently, and would differ from run to run.
  using M = TzvTemporalTextMapper;
  // The action is settled once here, so the bound routine carries no test of it; ToTextCut and
  // ToTextCheck differ just in the flag they pass to StoreText.
  if (zvIsBestFit(aMapperDesc))
    BindInstance<M, &M::ToTextCut>(aMapper, this);
  else
    BindInstance<M, &M::ToTextCheck>(aMapper, this);
}

// Brings the three storage forms to the day-based scale before formatting. A Time of 43200000
// becomes 0.5; a Date or DateTime with a day number of 0 or less throws from
// zvTimeStampToDateTime.
TzvString TzvTemporalTextMapper::MakeText(const void* aSource) const {
  switch (tmSourceType) {
  case F::zvtDate:
    return zvDateToStr(zvTimeStampToDateTime(zvLoad<int32_t>(aSource), 0), tmFormatSettings);
  case F::zvtTime:
    return zvTimeToStr(static_cast<double>(zvLoad<int32_t>(aSource)) / static_cast<double>(kMsPerDay),
                       tmFormatSettings);
  default: {
    int64_t day = 0, ms = 0;
    SplitDateTime(zvLoad<double>(aSource), day, ms);
    return zvDateTimeToStr(zvTimeStampToDateTime(day, ms), tmFormatSettings);
  }
  }
}

// Writes the text in the target's string layout. Without aCut, a text longer than the capacity is
// refused before anything is written; with it, a capacity of 8 keeps "12/30/18" of "12/30/1899".
uint32_t TzvTemporalTextMapper::StoreText(const TzvString& aText, void* aTarget, bool aCut) const {
  if (tmTargetType == F::zvtWideString) {
    const size_t capacity = zvWideCapacity(tmTargetLength);
    if (aText.size() > capacity && !aCut) return zvmrInvalid;
    zvStoreWideString(aTarget, aText.data(), std::min(aText.size(), capacity));
    return zvmrOk;
  }
  const size_t capacity = zvAnsiCapacity(tmTargetType, tmTargetLength);
  if (aText.size() > capacity && !aCut) return zvmrInvalid;
  const size_t count = std::min(aText.size(), capacity);
  // 8-bit targets get the text in the system ANSI code page, one byte per character.
  auto* t = static_cast<uint8_t*>(aTarget);
  // A short string keeps its length in byte 0, so its characters start one byte later; a null
  // string starts at once and is closed by a zero byte after the text.
  uint8_t* dest = tmTargetType == F::zvtShortString ? t + 1 : t;
  size_t written = 0;
  // When encoding fails under aCut, written is reset so that the target becomes an empty string
  // and the value still counts as converted.
  if (zvEncodeInto(0, aText.data(), count, dest, capacity, written) != TzvplIcuStatus::Ok) {
    if (!aCut) return zvmrInvalid;
    written = 0;
  }
  if (tmTargetType == F::zvtShortString)
    t[0] = static_cast<uint8_t>(written);
  else
    t[written] = 0;
  return zvmrOk;
}

uint32_t TzvTemporalTextMapper::ToTextCut(const void* aSource, void* aTarget) const {
  return StoreText(MakeText(aSource), aTarget, true);
}

uint32_t TzvTemporalTextMapper::ToTextCheck(const void* aSource, void* aTarget) const {
  return StoreText(MakeText(aSource), aTarget, false);
}
