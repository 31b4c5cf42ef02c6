// DATE( ) and ISODATE( ): a date built from parts held in numbered slots.
//
// Slot 0 is the DEFAULT clause; DATE reads slots 1 (year), 2 (month, quarter or day of year), 3 (day) and 4 (a day
// of the week after the day), ISODATE slots 1 (ISO year), 2 (ISO week, ISO month or ISO day of year), 3 and 4. A
// slot that was not written reads as slot 0 (DATE reads slot 4 only when it was written). Each part's value comes
// from its value type; a value outside its range is clamped (RESTRICT), refused (SIGNAL) or carried into the next
// larger unit (CASCADE), by the part's own mode, else the DEFAULT clause's, else SIGNAL. The calendar rules are in
// zvsqlCalendar.h. PREV, CURRENT and NEXT read the context's start date, decoded at most once per evaluation.
//
// The functions never use the value cache. Every ISODATE form checks its result against 0001-01-01 .. 9999-12-31
// ("ISODATE underflow" / "ISODATE overflow"), the week form included. A part prints as value, part name and mode, the
// order the grammar reads (a day before its day of week without the word DAY), so printed texts parse back. Parts stream as FieldType, ValueType and
// Overflow one byte each, DirectValue as an Int32, then SimpleExp as an optional node.
#pragma once

#include <atomic>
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

// The part's name in messages and printing ("Unspec", "YEAR", ..., "ISODAYOFYEAR").
const char16_t* zvSqlExtractName(TzvSqlExtractDef aPart) noexcept;
// The calendar part (not HOUR, MINUTE or SECOND) of the date with that day number.
int32_t zvSqlDatePart(int32_t aDayNumber, TzvSqlExtractDef aPart) noexcept;
// A value as a date and time: a date-time or number as it is, text as a date or timestamp literal text; another kind
// raises the variant cast error. The value must not be Null.
TDateTime zvSqlValueAsDateTime(const TzvVariant& aValue);

// One date part.
class TzvSqlDateFieldValue : public TzvSqlSimpleFunc {
public:
  ZV_SQL_NODE(TzvSqlDateFieldValue)
  explicit TzvSqlDateFieldValue(TzvSqlNode* aParent) : TzvSqlSimpleFunc(aParent) {}
  ~TzvSqlDateFieldValue() override { FreeChild(SimpleExp); }

  // Resets the five fields and frees SimpleExp.
  void Clear() override;
  TzvString GetTitle(bool) override { return zvSqlExtractName(FieldType); }
  // Accepts only zvtInt32.
  void MatchType(TzvSqlContext* aContext, TzvFieldType aExpectedType) override;
  // NULL, except the expression's value (vtSimple, vtExtractFrom) and DirectValue (month and weekday names).
  void GetValue(TzvSqlContext* aContext, TzvVariant& aValue) override;

  // hsvContext for PREV, CURRENT and NEXT; the expression's level for an expression (hsvNo without one); else hsvYes.
  void CheckIfStatic(TzvSqlContext* aContext) override;
  TzvFieldType GetType(TzvSqlContext*) override { return TzvFieldType::zvtInt32; }
  bool Equals(const TzvSqlNode* aNode) const override;
  void Assign(const TzvSqlNode& aSource) override;
  // The value and the overflow mode when set; the part name is the DATE node's to add.
  TzvString ToString() const override;
  // The value as written ("FIRST", "JAN", the expression's text, ...), and " CASCADE OVERFLOW" and so on (empty
  // without a mode).
  TzvString ValueText() const;
  TzvString ModeText() const;
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;

  TzvSqlExtractDef FieldType = TzvSqlExtractDef::edUnspec;
  TzvSqlDateFieldValueType ValueType = TzvSqlDateFieldValueType::vtUnassigned;
  TzvSqlOverflow Overflow = TzvSqlOverflow::ofDefault;
  TzvSqlSimpleExpression* SimpleExp = nullptr; // for vtSimple and vtExtractFrom
  int32_t DirectValue = 0;                     // 1..12 for a month name, 1..7 for a weekday name

protected:
  int32_t PartCount() const override { return 1; }
  TzvSqlSimpleExpression* Part(int32_t) const override { return SimpleExp; }
};

class TzvSqlsfDate : public TzvSqlSimpleFunc {
public:
  ZV_SQL_NODE(TzvSqlsfDate)
  explicit TzvSqlsfDate(TzvSqlNode* aParent) : TzvSqlSimpleFunc(aParent) {}
  ~TzvSqlsfDate() override { Clear(); }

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

  // Frees every part.
  void Clear() override;
  TzvString GetTitle(bool) override { return u"DATE"; }
  bool RefersTo(const TzvString& aTableName) override;
  bool RefersTo2(const TzvString& aTableName, const TzvString& aColumnName) override;
  bool RefersToContextVars(TzvSqlContext* aContext) override;
  bool Simplify(TzvSqlContext* aContext) override;
  // Accepts every type.
  void MatchType(TzvSqlContext*, TzvFieldType) override {}
  bool DependsOn(TzvSqlContext* aContext, TzvSqlTableProxy* aTable) override;
  // Computed on every call.
  void GetValue(TzvSqlContext* aContext, TzvVariant& aValue) override;
  bool IsDeterministic(TzvSqlContext* aContext, bool aWithinRow) override;
  void Unbind() override;

  void CheckIfStatic(TzvSqlContext* aContext) override;
  bool IsAggregate(bool) override { return false; }
  // zvtDate; the first call after binding determines the parts' expression types.
  TzvFieldType GetType(TzvSqlContext* aContext) override;
  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
  bool Equals(const TzvSqlNode* aNode) const override;
  void Assign(const TzvSqlNode& aSource) override;
  TzvString ToString() const override;
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;

  // Decodings of the context's start date so far, in this process (tests count them).
  static uint64_t CurrentDateDecodes() noexcept { return FCurrentDateDecodes.load(std::memory_order_relaxed); }

  std::vector<TzvSqlDateFieldValue*> FArgs;

protected:
  friend class TzvSqlDateEval;
  static std::atomic<uint64_t> FCurrentDateDecodes;

private:
  // True at the first part, in slot order, for which aTest answers true.
  template <class F> bool AnyPart(F&& aTest) const;
};

class TzvSqlsfISODate : public TzvSqlsfDate {
public:
  ZV_SQL_NODE(TzvSqlsfISODate)
  explicit TzvSqlsfISODate(TzvSqlNode* aParent) : TzvSqlsfDate(aParent) {}

  TzvString GetTitle(bool) override { return u"ISODATE"; }
  void GetValue(TzvSqlContext* aContext, TzvVariant& aValue) override;
};
