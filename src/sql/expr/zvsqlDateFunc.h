// DATE( ) and ISODATE( ): date parts held in numbered slots.
//
// Skeleton: the classes with the fields the parser sets (see zvsqlSimpleFunc.h).
#pragma once

#include <vector>

#include "zvsqlSimpleFunc.h"

// Date and time parts (EXTRACT and the date functions).
enum class TzvSqlExtractDef : uint8_t {
  edUnspec = 0,
  edYear,
  edQuarter,
  edMonth,
  edDay,
  edHour,
  edMinute,
  edSecond,
  edDOY,
  edISODOW,
  edISOWeek,
  edISOMonth,
  edISOYear,
  edISOWOM,
  edISODOM,
  edISODOY
};
enum class TzvSqlOverflow : uint8_t { ofDefault = 0, ofRestrict, ofSignal, ofCascade };
enum class TzvSqlDateFieldValueType : uint8_t {
  vtUnassigned = 0,
  vtNull,
  vtPrev,
  vtCurrent,
  vtNext,
  vtSimple,
  vtExtractFrom,
  vtFirst,
  vtLast,
  vtMonthDirect,
  vtDayDirect
};

// One date part.
class TzvSqlDateFieldValue : public TzvSqlSimpleFunc {
public:
  ZV_SQL_NODE(TzvSqlDateFieldValue)
  explicit TzvSqlDateFieldValue(TzvSqlNode* aParent) : TzvSqlSimpleFunc(aParent) {}
  ~TzvSqlDateFieldValue() override { FreeChild(SimpleExp); }

  TzvSqlExtractDef FieldType = TzvSqlExtractDef::edUnspec;
  TzvSqlDateFieldValueType ValueType = TzvSqlDateFieldValueType::vtUnassigned;
  TzvSqlOverflow Overflow = TzvSqlOverflow::ofDefault;
  TzvSqlSimpleExpression* SimpleExp = nullptr; // for vtSimple and vtExtractFrom
  int32_t DirectValue = 0;                     // 1..12 for a month name, 1..7 for a weekday name
};

class TzvSqlsfDate : public TzvSqlSimpleFunc {
public:
  ZV_SQL_NODE(TzvSqlsfDate)
  explicit TzvSqlsfDate(TzvSqlNode* aParent) : TzvSqlSimpleFunc(aParent) {}
  ~TzvSqlsfDate() override {
    for (TzvSqlDateFieldValue*& slot : FArgs)
      FreeChild(slot);
  }

  // The slot of that number, created (under this node, every field zero) on first use together with the slots
  // before it.
  TzvSqlDateFieldValue* GetArg(int32_t aIndex) {
    while (static_cast<int32_t>(FArgs.size()) <= aIndex) {
      FArgs.reserve(FArgs.size() + 1);
      FArgs.push_back(new TzvSqlDateFieldValue(this));
    }
    return FArgs[static_cast<size_t>(aIndex)];
  }
  int32_t ArgCount() const noexcept { return static_cast<int32_t>(FArgs.size()); }

  std::vector<TzvSqlDateFieldValue*> FArgs;
};

class TzvSqlsfISODate : public TzvSqlsfDate {
public:
  ZV_SQL_NODE(TzvSqlsfISODate)
  explicit TzvSqlsfISODate(TzvSqlNode* aParent) : TzvSqlsfDate(aParent) {}
};
