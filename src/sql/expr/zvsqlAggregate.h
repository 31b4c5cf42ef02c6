// Aggregate calls (COUNT, MIN, MAX, SUM, AVG, MED, STD, LIST and the three winsorized means) and their accumulators.
// The grouping pass gives each aggregate an accumulator (CreateCounter), resets it per group (ResetCounters), feeds it
// every row (Update) and reads the group's result (GetAggregateValue); DeleteCounter ends the pass. DISTINCT is
// served by a hash set of the values.
//
// Decisions:
// - MED, STD and the winsorized means store every numeric value as a Double (values counted but not stored would
//   become zeros); an empty group gives Null for every one of them.
// - MIN and MAX compare with zvVarCmp under the argument's locale and flags, so MAX agrees with ORDER BY.
// - AVG over an integer argument truncates and gives 0 (not Null) for an empty group: the dialect's rule, kept.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "zvsqlExprNode.h"
#include "zvsqlHash.h"
#include "zvsqlCondExp.h"
#include "zvsqlNumberColumn.h"

class TzvSqlSimpleExpression;

enum class TzvSQLAggFunction : uint8_t {
  agCount = 0,
  agMin,
  agMax,
  agSum,
  agAvg,
  agMed,
  agSTD,
  agList,
  agWinsorizedMean,
  agWinsorizedMeanTop,
  agWinsorizedMeanBottom
};
const char16_t* zvSqlAggFunctionName(TzvSQLAggFunction aFunction) noexcept;

// ---- accumulators ----

class TAggCounterCount : public TAggCounter {
public:
  void Add(const TzvVariant&) override { Increment(); }
  void Increment() override;
  void Reset() override { FCount = 0; }
  // aRows increments at once.
  void IncrementBy(int64_t aRows);
};

class TAggCounterMin : public TAggCounter {
public:
  // aLocale governs text comparison (not owned).
  explicit TAggCounterMin(const TzvLocaleDescriptor* aLocale = nullptr) : FLocale(aLocale) {}
  ~TAggCounterMin() override { TAggCounterMin::Reset(); }
  TzvVariant GetMin() override { return FCount == 0 ? TzvVariant::Null() : FMin; }
  void Add(const TzvVariant& aValue) override;
  void Reset() override;

protected:
  // True when aValue replaces aHeld (strictly less for MIN, strictly greater for MAX).
  bool Replaces(const TzvVariant& aValue, const TzvVariant& aHeld, bool aLess) const;
  TzvVariant FMin;
  const TzvLocaleDescriptor* FLocale;
};

class TAggCounterMax : public TAggCounterMin {
public:
  using TAggCounterMin::TAggCounterMin;
  TzvVariant GetMin() override { return TAggCounter::GetMin(); }
  TzvVariant GetMax() override { return FCount == 0 ? TzvVariant::Null() : FMin; }
  void Add(const TzvVariant& aValue) override;
};

class TAggCounterSum : public TAggCounter {
public:
  ~TAggCounterSum() override { TAggCounterSum::Reset(); }
  TzvVariant GetSum() override;
  void Add(const TzvVariant& aValue) override;
  bool AddDouble(double aValue) override;
  void Reset() override;

protected:
  bool FSumAsVariant = false;
  double FSum = 0;
  TzvVariant FSumVariant;
};

class TAggCounterAvg : public TAggCounterSum {
public:
  TzvVariant GetAvg() override;
};

// MED and the winsorized means: numbers stored as Doubles.
class TAggCounterMed : public TAggCounter {
public:
  ~TAggCounterMed() override { TAggCounterMed::Reset(); }
  TzvVariant GetMed() override;
  void Add(const TzvVariant& aValue) override;
  void Reset() override;

protected:
  TzvDynDoubleArray Values;
};

class TAggCounterMedVar : public TAggCounter {
public:
  ~TAggCounterMedVar() override { TAggCounterMedVar::Reset(); }
  TzvVariant GetMed() override;
  void Add(const TzvVariant& aValue) override;
  void Reset() override;

protected:
  TzvDynVariantArray Values;
};

class TAggCounterWinsorizedMean : public TAggCounterMed {
public:
  TAggCounterWinsorizedMean(bool aNotTop, bool aNotBottom) : NotTop(aNotTop), NotBottom(aNotBottom) {}
  TzvVariant GetMed() override { return TAggCounter::GetMed(); }
  TzvVariant GetWinsorizedMean() override;

  const bool NotTop, NotBottom;
};

class TAggCounterStd : public TAggCounter {
public:
  ~TAggCounterStd() override { TAggCounterStd::Reset(); }
  TzvVariant GetSTD() override;
  void Add(const TzvVariant& aValue) override;
  void Reset() override;

protected:
  double FSum = 0;
  TzvDynDoubleArray Values;
};

class TAggCounterStdVar : public TAggCounter {
public:
  ~TAggCounterStdVar() override { TAggCounterStdVar::Reset(); }
  TzvVariant GetSTD() override;
  void Add(const TzvVariant& aValue) override;
  void Reset() override;

protected:
  TzvVariant FSum = TzvVariant(int32_t(0));
  TzvDynVariantArray Values;
};

class TAggCounterList : public TAggCounter {
public:
  ~TAggCounterList() override { TAggCounterList::Reset(); }
  TzvString GetList() override;
  void Add(const TzvVariant& aValue) override;
  void Reset() override;

protected:
  std::unique_ptr<std::vector<TzvString>> StringValues; // sorted case-insensitively with DISTINCT
};

// ---- the aggregate node ----

class TzvSqlAggregate : public TzvSqlNode {
public:
  ZV_SQL_NODE(TzvSqlAggregate)
  explicit TzvSqlAggregate(TzvSqlNode* aParent) : TzvSqlNode(aParent) {}
  ~TzvSqlAggregate() override;

  TzvSQLAggFunction AgFunction() const noexcept { return FAgFunction; }
  void SetAgFunction(TzvSQLAggFunction aFunction) noexcept { FAgFunction = aFunction; }
  bool Distinct() const noexcept { return FDistinct; }
  void SetDistinct(bool aValue) noexcept { FDistinct = aValue; }
  TzvSqlSimpleExpression* Argument() const noexcept { return FSimpleExpression; }
  // Takes ownership; nil for COUNT(*).
  void SetArgument(TzvSqlSimpleExpression* aArgument);
  TAggCounter* Counter() const noexcept { return FCounter; }

  // Appends this node to a node list (the SELECT's aggregate list); the list must not own it.
  void AddAggregate(TzvSqlNodeList* aTarget);
  // Whether the function accepts an argument of that type.
  bool ValidType(TzvFieldType aType) const;

  // Starts a grouping pass over an expression: the accumulator, and the distinct-value set with DISTINCT.
  void CreateCounter(TzvSqlSimpleExpression* aSourceExpression, TzvSqlContext* aContext);
  // The same over a column of an intermediate table.
  void CreateCounter(TzvSqlFieldProxy* aSourceField);
  void DeleteCounter();
  void ResetCounters();
  // A pass that runs again and again over the same source (a correlated subquery's aggregate row): RestartCounter
  // empties the accumulator the last CreateCounter made over aSourceExpression and keeps it when the source still
  // asks for the same kind (type, and locale where it counts), else it makes a new one; EndPass empties it at the
  // pass's end (a distinct-value set is freed, as its emptying allocates). No value outlives the pass.
  void RestartCounter(TzvSqlSimpleExpression* aSourceExpression, TzvSqlContext* aContext);
  void EndPass() noexcept;
  // Grouping by hash keeps one accumulator per group: a new empty one of the kind the last CreateCounter chose (the
  // caller frees it), and the exchange of the current accumulator with a group's (the previous one is returned).
  TAggCounter* NewCounter() const;
  // The same in place: aPlace holds CounterSize() bytes aligned to alignof(std::max_align_t). The caller ends it by
  // its destructor, never by Free (its memory is the caller's).
  TAggCounter* NewCounterAt(void* aPlace) const;
  size_t CounterSize() const noexcept;
  TAggCounter* ExchangeCounter(TAggCounter* aCounter) noexcept {
    std::swap(FCounter, aCounter);
    return aCounter;
  }
  // Feeds the current row.
  void Update(TzvSqlContext* aContext);
  // Feeds aRows rows that ask nothing of a row (the caller's promise: this is COUNT(*) or it reads nothing from
  // them), as aRows calls of Update would.
  void UpdateRows(TzvSqlContext* aContext, int64_t aRows);
  void GetAggregateValue(TzvVariant& aValue);

  TzvFieldType GetType(TzvSqlContext* aContext) override;
  int32_t GetSize(TzvSqlContext* aContext) override;
  int32_t GetDecimals(TzvSqlContext* aContext) override;
  TzvLocaleDescriptor* GetLocaleDesc(TzvSqlContext* aContext);
  TzvString GetTitle(bool aQualified);
  void MatchType(TzvSqlContext* aContext, TzvFieldType aExpectedType);

  bool DependsOn(TzvSqlContext* aContext, TzvSqlTableProxy* aTable);
  bool RefersTo(const TzvString& aTableName);
  bool RefersTo(const TzvString& aTableName, const TzvString& aColumnName);
  bool RefersToContextVars(TzvSqlContext* aContext);
  bool IsColumnRefExpr();
  bool Simplify(TzvSqlContext* aContext);
  void Unbind();
  bool IsOuterAggregate(TzvSqlContext* aContext);
  bool AllColumnReferencesQualified(const TzvString& aAliasName, TzvStringList* aQualRefList);

  void Assign(const TzvSqlNode& aSource) override;
  bool Equals(const TzvSqlNode* aNode) const override;
  TzvString ToString() const override;
  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;

private:
  // The accumulator and, with DISTINCT, the distinct-value set; aSourceText names the source in the refusal.
  void StartCounter(TzvFieldType aSourceType, TzvLocaleDescriptor* aLocale, bool aHasSource,
                    const std::function<TzvString()>& aSourceText);
  // aPlace nil: a new object of the memory manager; else constructed at aPlace.
  TAggCounter* MakeCounter(bool aExact, const TzvLocaleDescriptor* aLocale, void* aPlace = nullptr) const;

  TzvSQLAggFunction FAgFunction = TzvSQLAggFunction::agCount;
  TzvSqlSimpleExpression* FSimpleExpression = nullptr;
  bool FDistinct = false;
  TAggCounter* FCounter = nullptr;
  TzvSqlFieldProxy* FSourceField = nullptr;            // not owned
  TzvSqlSimpleExpression* FSourceExpression = nullptr; // not owned
  TzvSqlUniqueVariantList* ValueList = nullptr;
  // SUM or AVG (without DISTINCT) over a plain stored number column: read from the record, not as a value.
  TzvSqlNumberColumn fNumberSource;
  bool fCounterExact = false;                          // the accumulator's kind as CreateCounter chose it
  TzvFieldType fCounterSourceType = TzvFieldType::zvtInt64; // the source's type it was chosen for
  const TzvLocaleDescriptor* fCounterLocale = nullptr; // not owned
};
