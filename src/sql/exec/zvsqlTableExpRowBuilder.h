// Part of the query node model (zvsqlTableExp.h): the row builder, the access layer every query, joined table,
// grouping and data-manipulation statement reads through, with the small classes it shares with the SELECT.
//
// The row builder's contract with its owners is frozen: owners create it once with the constructor below and add
// their sources once; per run they set the output columns (ClearColumnList, then AddColumnField or
// AddColumnExpression per target column), FTargetTable, Limit, LimitStart, LimitDependsOnMatchingSort,
// OrderByDescriptor, OrderByScope and ContainsSearch, call Execute, and read RecordsWritten, SortedState,
// ReadReversed, Limit and fCheckedIndex afterwards. The planning and join executors live in further
// zvsqlTableExp*.cpp units; their members are declared here.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "zvllStringList.h"
#include "zvsqlFieldRef.h"
#include "zvsqlKeyRelation.h"
#include "zvsqlMemoryBudget.h"
#include "zvsqlTableExpFwd.h"

class TzvIndexDescriptor;
class TzvLocaleDescriptor;
class TzvNRecordHash;
class TzvSqlBlock;
class TzvSqlCPContains;
class TzvSqlCompareFlags;
class TzvSqlCondExp;
class TzvSqlContext;
class TzvSqlDatabaseProxy;
class TzvSqlFieldProxy;
class TzvSqlRecordCopier;
class TzvSqlSimpleExpression;
class TzvSqlTableProxy;
enum class TzvIndexDups : uint8_t;
enum class TzvNullBehaviour : uint8_t;

// The outer-join mode of a run (stored order).
enum class TzvSqlOuterJoinMode : uint8_t { jmNone = 0, jmLeft = 1, jmRight = 2, jmFull = 3 };
// Whether the produced rows already come in the requested order (stored order).
enum class TzvSqlSortedState : uint8_t { ssUnordered = 0, ssReversed = 1, ssOrdered = 2 };

// The plan-log words: relational operators ("=" .. "NOTIN" for roEQ .. roNotInList, empty for roNone) and the
// index-property words. Every plan-log line takes its words from here.
const char16_t* zvSqlPlanRelOpWord(TzvSqlRelOp aOp) noexcept;
// "Unique", "Unique (ignore nulls)", "Allow Dups" for idNone, idNull, idAll.
const char16_t* zvSqlPlanDupsWord(TzvIndexDups aDups) noexcept;
// "Filtered" / "Unfiltered".
const char16_t* zvSqlPlanFilterWord(bool aFiltered) noexcept;
// "ascending" / "descending".
const char16_t* zvSqlPlanDirectionWord(bool aAscending) noexcept;
// "case-insensitive" / "case-sensitive".
const char16_t* zvSqlPlanCaseWord(bool aIgnoreCase) noexcept;
// "nulls at top", "nulls at bottom", "nulls as ascend", "no nulls", "nulls only" for nbTop .. nbFilterNonNull.
const char16_t* zvSqlPlanNullsWord(TzvNullBehaviour aNulls) noexcept;
// "Yes" / "No".
const char16_t* zvSqlPlanFlagWord(bool aFlag) noexcept;

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlRowBuilder

class TzvSqlRowBuilder : public TzvObject {
public:
  // aContext must be a TzvSqlContext (assertion); aOwnerSelect, when given, a TzvSqlSELECT.
  TzvSqlRowBuilder(TzvSqlContext* aContext, TzvSqlNode* aOwnerSelect, TzvSqlJoinTableExp* aOwnerJoin,
                   TzvSqlDatabaseProxy* aDatabase, TzvSqlBlock* aOwnerStatement, TzvSqlCondExp* aCondExp,
                   bool aCopyBlobs, bool aLogFirstPassOnly);
  ~TzvSqlRowBuilder() override;
  TzvSqlRowBuilder(const TzvSqlRowBuilder&) = delete;
  TzvSqlRowBuilder& operator=(const TzvSqlRowBuilder&) = delete;

  // ---- output columns ----
  // An expression column: the copier may no longer move whole record images.
  void AddColumnExpression(TzvSqlSimpleExpression* aSourceExpression, TzvSqlFieldProxy* aTargetField);
  // A plain source field copied into aTargetField; both must be given (assertion).
  void AddColumnField(TzvSqlFieldProxy* aSourceField, TzvSqlFieldProxy* aTargetField);
  // Empties both column lists and starts a new copier.
  void ClearColumnList();
  // Frees the previous descriptor and takes aValue (nil allowed).
  void SetOrderByDescriptor(TzvIndexDescriptor* aValue);
  TzvIndexDescriptor* OrderByDescriptor() const noexcept { return fOrderByDescriptor; }

  // ---- plan log ----
  void LogNormal(const TzvString& aText);
  void LogVerbose(const TzvString& aText);
  // The two helper forms: "%s %s" with "TRUE" / "FALSE", "%s %d".
  void LogVerboseBool(const TzvString& aText, bool aValue);
  void LogVerboseInt(const TzvString& aText, int64_t aValue);
  bool Logging() const;
  bool VerboseLogging() const;

  // ---- rows ----
  // The default row handler: applies the limit and writes one row into FTargetTable.
  bool WriteResultRow(void* aCookie);

  // ---- execution (the executor units) ----
  // Runs the row build; RecordsRead grows by the records this run read (saturating).
  void Execute(TzvSqlContext* aContext, bool aUseIndex, const TzvSqlRowBuilderCallback& aLoopProc,
               TzvSqlOuterJoinMode aOuterJoinMode, void* aUserData, int32_t& aRecordsRead);
  // The row handler of the nested-loop joins.
  bool HandleRow(void* aCookie);
  // Every row range of every AND-term's plan has a key relation.
  bool FullyOptimized();
  void CopyBackKeyRelations();

  // ---- planning (zvsqlTableExpPlan.cpp) ----
  // Filter and relation lists hold TzvSqlCondFactor objects (as the row ranges' filter lists do).
  using TzvSqlFactorList = std::vector<TzvObject*>;
  // What planning learnt about the term it plans (zvsqlTableExpPlan.cpp).
  struct TPlanMemo;

  // Plans every AND-term of the join condition once in the builder's life (until OptimizeCalled is cleared):
  // the term's OrderedSources become its tables, innermost first, each with the key relation chosen for it.
  void Optimize(bool aUseIndex, TzvSqlContext* aContext);
  // Adds "$AUTO_JOIN_INDEX#n" indices over the joined columns of sources that planning could not serve by an
  // index; true when some key was passed on (the executor then plans again).
  bool AddAutoJoinIndices();
  // 0 when A's table should be iterated first (outer), 1 when B's. Nil filter lists: the WHERE filters of the pair.
  uint8_t ChooseDriverTable(TzvSqlRowRange* aA, TzvSqlRowRange* aB, TzvSqlFactorList* aFiltersA,
                            TzvSqlFactorList* aFiltersB, TzvSqlContext* aContext);
  // Clones of the owner SELECT's constant WHERE filters on aT1 and aT2 (either may be nil) into the two lists,
  // which own them. aRelations is passed empty by every caller.
  void GetWhereFiltersOnPair(TzvSqlTableProxy* aT1, TzvSqlTableProxy* aT2, TzvSqlFactorList& aList1,
                             TzvSqlFactorList& aList2, TzvSqlFactorList& aRelations);
  // An index of aTable whose leading segments are aJoinFields, in order; aIsUnique tells a unique index of exactly
  // those fields. aCheckOrder also demands ascending segments in the fields' locales; aMakeCurrent sets it.
  bool FindJoinIndex(TzvSqlTableProxy* aTable, const std::vector<TzvSqlFieldProxy*>& aJoinFields, bool& aIsUnique,
                     bool aCheckOrder, bool aMakeCurrent);
  // An index of aTable led by one of aJoinFields (ascending, case-sensitive, locale as aLocaleFields' entry):
  // its name and the position of that join field.
  bool FindJoinRangeIndex(const std::vector<TzvSqlFieldProxy*>& aLocaleFields, TzvString& aIndexName,
                          int32_t& aFieldPosition, const std::vector<TzvSqlFieldProxy*>& aJoinFields,
                          TzvSqlTableProxy* aTable);
  // Sets an index range on aTable from its constant filters; false when no index serves. Factors whose analysis
  // fails are removed from aFilters (and freed by the list's owner as before: the list owns them).
  bool ApplyJoinFilterRange(TzvSqlTableProxy* aTable, TzvSqlFactorList& aFilters);
  // A one-field range [aLowValue, aHighValue] on aIndexName, kept only when it at least halves the estimate.
  void ApplyJoinRange(TzvSqlTableProxy* aTable, const TzvString& aIndexName, const TzvVariant& aLowValue,
                      const TzvVariant& aHighValue);
  // With one source and a requested order and no plan: the index that delivers that order, made current.
  TzvSqlSortedState SelectOutputOrderIndex(TzvSqlOrderByScope* aScope);
  // After an optimized join: whether the current index of the only table delivers the requested order
  // (fCheckedIndex, SortedState).
  void CheckCurrentIndexOrder();
  // Places tables of aWork into aTerm's ordered list until none more can be placed; true when one was placed.
  bool OrderSourcesPass(TzvSqlContext* aContext, TzvSqlRowRangeList* aWork, bool aMultipleSolutions,
                        TzvSqlCondTerm* aTerm);
  // One key relation per candidate index; answers the best of them and aBest (which may be nil). Losers are freed.
  TzvSqlKeyRelation* BestEqualKeyRelation(TzvSqlKeyRelation* aBest, TzvSqlTableProxy* aTable, bool aIsNullTest,
                                          TzvSqlCondFactor* aFactor, TzvSqlCondTerm* aTerm, TzvSqlNode* aArgExpression,
                                          TzvSqlFieldProxy* aField, int32_t aDepIndex,
                                          const std::vector<TzvString>& aIndexNames);
  TzvSqlKeyRelation* BestRangeKeyRelation(TzvSqlKeyRelation* aBest, TzvSqlTableProxy* aTable,
                                          TzvSqlCondFactor* aFactor, TzvSqlCondTerm* aTerm, TzvSqlRelOp aOp,
                                          TzvSqlNode* aArgExpression, TzvSqlFieldProxy* aField, int32_t aDepIndex,
                                          const std::vector<TzvString>& aIndexNames);
  // The first other usable relation of aTerm on exactly aField of aTable whose argument depends on no placed table.
  TzvSqlCondFactor* FindSecondaryRelation(TzvSqlContext* aContext, TzvSqlCondTerm* aTerm, bool& aIsNullTest,
                                          bool& aSameCase, TzvSqlNode*& aArgExpression, TzvSqlRelOp& aOp,
                                          TzvSqlFieldProxy* aField, TzvSqlTableProxy* aTable,
                                          TzvSqlCondFactor* aExclude1, TzvSqlCondFactor* aExclude2);
  // aNew should replace aBest (the reason goes to the verbose log).
  bool IsBetterKeyRelation(TzvSqlContext* aContext, TzvSqlKeyRelation* aNew, TzvSqlKeyRelation* aBest);
  bool IsBetterRowRange(TzvSqlContext* aContext, TzvSqlRowRange* aCandidate, TzvSqlRowRange* aBest);
  // Applies aFilters as an index range on the range's table (when it holds any) and stores the table's estimated
  // ranged key count; the index and range stay on the table.
  void EstimateRangeCount(TzvSqlRowRange* aRange, TzvSqlFactorList* aFilters);
  // The plan log.
  void LogIndices();
  void LogRowRanges(TzvSqlRowRangeList* aList, const TzvString& aTitle);
  void LogKeyRelation(TzvSqlKeyRelation* aRelation);
  void LogAccessPathRelation(TzvSqlKeyRelation* aRelation);
  void LogKeyRelationChoice(TzvSqlKeyRelation* aNew, TzvSqlKeyRelation* aOld);
  // Whether the only key relation of the plan delivers the requested order; *aIndex its index number (-1).
  TzvSqlSortedState KeyRelationOutputOrder(int32_t* aIndex);
  // Splits aTerm into simple relations between aTable1 and aTable2 (aRelations: the term's factors, not owned) and
  // clones of constant filters on either table (aFilters1, aFilters2: owned by the lists; none on the side an
  // outer join preserves). False when some other factor is in the term, when there is no relation, or on an error.
  static bool IsSimpleRelationBetween(TzvSqlContext* aContext, TzvSqlCondTerm* aTerm, TzvSqlTableProxy* aTable1,
                                      TzvSqlTableProxy* aTable2, TzvSqlOuterJoinMode aOuterJoinMode,
                                      bool aUpperLowerAccepted, int32_t& aFactorIndex, TzvSqlFactorList& aRelations,
                                      TzvSqlFactorList& aFilters1, TzvSqlFactorList& aFilters2);

  // ---- level iteration and the CONTAINS scan (zvsqlTableExpExecute.cpp) ----
  // Iterates the source at Level (the cookie goes to the row handler unchanged); nothing in no-processing mode.
  void IterateLevel(void* aCookie);
  // The table iterator of IterateLevel: counts the record, descends a level or hands the row on; false stops.
  bool ProcessLevelRecord(void* aCookie);
  // Reads aTable through the full-text index ContainsSearch names: the record numbers of every term's factors are
  // combined first, then each is read once.
  void IterateContainsSearch(TzvSqlContext* aContext, TzvSqlTableProxy* aTable, void* aCookie);
  // Adds aRefNr to the TzvSqlRefNrSet aCookie points at; always true.
  bool CollectRefNr(void* aCookie, TzvRefNr aRefNr, PzvKeyBuffer aKey);
  // Positions the CONTAINS table on aRefNr (a record deleted meanwhile is skipped) and processes it.
  void ProcessContainsMatch(TzvRefNr aRefNr, void* aCookie);
  // Iterator over the preserved table of an outer join: a record not in the TzvNRecordHash aCookie points at is
  // handed on with the other side NULL; false once the limit is reached.
  bool WriteUnmatchedRow(void* aCookie);
  // The hash and the merge join of exactly two sources; true when they produced the rows.
  bool TryHashJoin(bool aUseIndex, TzvSqlOuterJoinMode aOuterJoinMode, const TzvSqlRowBuilderCallback& aLoopProc,
                   void* aUserData, int32_t& aRecordsRead);
  bool TryMergeJoin(bool aUseIndex, TzvSqlOuterJoinMode aOuterJoinMode, const TzvSqlRowBuilderCallback& aLoopProc,
                    void* aUserData, int32_t& aRecordsRead);

  TzvSqlRowRangeList* Sources() const noexcept { return FSources; }
  TzvSqlRecordCopier* Copier() const noexcept { return FieldCopier; }
  TzvSqlContext* Context() const noexcept { return FContext; }
  TzvSqlBlock* OwnerStatement() const noexcept { return FOwnerStatement; }
  TzvSqlCondExp* JoinCondition() const noexcept { return FJoinCondition; }
  int32_t ColumnExpressionCount() const noexcept { return static_cast<int32_t>(TargetFields.size()); }

  // ---- state, in declaration order; owners set and read the fields named at the top ----
  TzvIndexDescriptor* fOrderByDescriptor = nullptr;
  TzvSqlRowRangeList* FSources = nullptr;
  TzvSqlTableProxy* FTargetTable = nullptr;
  int32_t Level = 0;
  TzvSqlBlock* FOwnerStatement = nullptr;
  TzvSqlDatabaseProxy* FDatabase = nullptr;
  int64_t FRecordRead = 0;
  TzvSqlRecordCopier* FieldCopier = nullptr;
  std::vector<TzvSqlFieldProxy*> TargetFields;
  TzvSqlCondExp* FJoinCondition = nullptr;
  TzvNRecordHash* RecListL = nullptr;
  TzvNRecordHash* RecListR = nullptr;
  TzvNRecordHash* DupList = nullptr;
  bool FirstCondTerm = false;
  bool LastCondTerm = false;
  bool OptimizeCalled = false;
  bool WasOptimized = false;
  TzvSqlRowBuilderCallback RowHandler;
  // The row handler of a run: the caller's own (held for the run, not copied: an inner run of a correlated
  // subquery comes here once per outer row), else InnerRowHandler, which writes the result row.
  const TzvSqlRowBuilderCallback* fRunRowHandler = nullptr;
  TzvSqlRowBuilderCallback InnerRowHandler;
  bool FCopyBlobs = false;
  TzvSqlContext* FContext = nullptr;
  int64_t Limit = -1;
  int64_t LimitStart = 0;
  int64_t RecordsWritten = 0;
  bool LimitReached = false;
  bool ReadReversed = false;
  bool FLogFirstPassOnly = false;
  bool NotFirstPass = false;
  TzvSqlNode* FOwnerSelect = nullptr;
  TzvSqlJoinTableExp* FOwnerJoin = nullptr;
  TzvSqlOuterJoinMode FOuterJoinMode = TzvSqlOuterJoinMode::jmNone;
  int32_t fCheckedIndex = 0;
  std::vector<TzvSqlSimpleExpression*> SourceFieldExpressions;
  TzvSqlOrderByScope* OrderByScope = nullptr;
  TzvSqlSortedState SortedState = TzvSqlSortedState::ssUnordered;
  bool LimitDependsOnMatchingSort = false;
  TzvSqlCPContains* ContainsSearch = nullptr;
  // Set by an owner whose row callback asks nothing of a row but its tables' record identities (the search of
  // UPDATE and DELETE): an optimized run may then hand the callback index entries without reading their records
  // where the AND-term needs none of them (TzvSqlRowRangeList::IdentitiesOnly).
  bool IdentitiesOnly = false;
  // Set with IdentitiesOnly by an owner whose row callback only counts the rows (COUNT(*)): an optimized run of one
  // AND-term without a limit may then hand it the number of a range's rows at once
  // (TzvSqlRowRangeList::CountRows); the cookie is the row callback's.
  const TzvSqlRowCountCallback* CountHandler = nullptr;

  // The first row index past the limit: Limit + LimitStart; a 64-bit overflow raises.
  int64_t LimitEnd() const;

private:
  TzvSqlRecordCopier* NewCopier() const;

  // ---- planning helpers (zvsqlTableExpPlan.cpp) ----
  // The relations of the term being planned, per table (set while Optimize runs).
  TPlanMemo* fPlanMemo = nullptr;
  void PlanIndent();
  void PlanOutdent();
  // The table's estimated key count in its current range (0 without a cursor or on an error).
  static uint32_t PlanEstimatedKeys(TzvSqlTableProxy* aTable);
  // Keeps the better of aBest and aNew in aBest (the two variants log differently).
  void KeepBetterKeyRelation(std::unique_ptr<TzvSqlKeyRelation>& aBest, std::unique_ptr<TzvSqlKeyRelation> aNew,
                             bool aEqualVariant);
  // The automatic join indices.
  // aDeferFill: an external index is defined empty and filled when the plan reads it (FillPlannedJoinIndices).
  void AddJoinIndexCombinations(TzvSqlTableProxy* aTable, const TzvFastStringListIC& aKey, bool aDeferFill);
  void AddJoinIndex(TzvSqlTableProxy* aTable, std::vector<TzvString> aColumns, bool aDeferFill);
  // Fills the automatic join indices the plan's key relations name (the others stay empty until used).
  void FillPlannedJoinIndices();
  TzvString CreateJoinIndexName(TzvSqlTableProxy* aTable);

  // ---- execution helpers (zvsqlTableExpExecute.cpp) ----
  void WritePlanHeader();
  void WritePlanFooter(int64_t aElapsedMs);
  // A run's counters and flags set afresh (the row handler made by the first run).
  void StartRunCounts();
  // aRecordsRead grows by the records this run read (saturating), the sources' own reads since
  // aSourcesReadBefore included.
  void AddRecordsRead(int32_t& aRecordsRead, int64_t aSourcesReadBefore) const;
  // Planning on the first run, key relations copied back, automatic join indices and planning again after them.
  void Plan(bool aUseIndex);
  // The join of each AND-term over its planned ranges.
  void RunOptimized(void* aCookie);
  // The join of one planned AND-term (none in no-processing mode), its records counted; the next term is not the
  // first.
  [[gnu::always_inline]] inline void JoinTerm(TzvSqlRowRangeList* aOrdered, TzvSqlCondTerm* aTerm,
                                              const TzvSqlRowBuilderCallback& aRows, void* aCookie, bool aProcess);
  // A run whose plan is one optimized AND-term over one table with kept WHERE filters and no order, limit by order,
  // outer join or full-text scan, of a statement that does not log (or of a first-pass-only builder past its first
  // pass: the inner run of a correlated subquery, once per outer row): Execute's and RunOptimized's steps for that
  // shape alone, with the same effects. False, with nothing changed, for every other run.
  bool RunOneRange(TzvSqlContext* aContext, const TzvSqlRowBuilderCallback& aLoopProc, void* aUserData,
                   int32_t& aRecordsRead);

public:
  // The WHERE filters on aTable a run hands its range: clones made and bound on the first run and kept, as the plan
  // is, for the builder's life (the builder goes with its owner's binding). Nil when they cannot be kept (a filter
  // holds a nested query, which must bind per run): the caller then makes its own clones for the run.
  std::vector<TzvObject*>* KeptWhereFilters(TzvSqlTableProxy* aTable);
  void FreeKeptWhereFilters() noexcept;
  struct TKeptWhereFilters {
    TzvSqlTableProxy* Table = nullptr;
    std::vector<TzvObject*>* List = nullptr; // nil: not keepable, made per run
  };

private:
  std::vector<TKeptWhereFilters> fKeptWhereFilters;
  // The builder's own nested loop and the unmatched rows of an outer join.
  void RunPlain(void* aCookie);
  // The row handler's limit test around one produced row.
  bool HandOn(void* aCookie);
  // The cookie of the running build, for the unmatched-row pass.
  void* FRowCookie = nullptr;
  // Keys the running CONTAINS scan collected (the deadline is checked every 1024th).
  int64_t FContainsKeys = 0;

public:
  // ---- hash and merge joins (zvsqlTableExpHashJoin.cpp, zvsqlTableExpMergeJoin.cpp) ----
  // The plan checks, the WHERE transfer and the run of a hash join; false sends the join to the next strategy.
  bool HashJoin(TzvSqlOuterJoinMode aOuterJoinMode, TzvSqlFactorList& aJoinRelations, TzvSqlFactorList& aFilters0,
                TzvSqlFactorList& aFilters1, int32_t& aRecordsRead, void* aUserData);
  // The bucket count of a hash table over aRecords driving records: the largest of 1021, 4093, 16381, 65479 that
  // does not exceed it (1021 below 4093).
  static uint32_t HashJoinBucketCount(uint64_t aRecords) noexcept;
  // The size-limit refusal for the two range estimates, nil when the sizes are acceptable.
  static const char16_t* HashJoinSizeRefusal(uint64_t aDrivingEstimate, uint64_t aSecondEstimate) noexcept;
  // Writes the memory lines for aRecords driving records and answers whether the tables fit in aAvailable bytes
  // (counted as at least 64 MiB).
  bool HashJoinMemoryFits(uint64_t aRecords, int32_t aJoinAttrCount, int32_t aRecordLen, int64_t aAvailable);
  // The hash of the join key values (a seam: tests force collisions through it).
  using TzvSqlHashJoinKeyHash = uint32_t (*)(const TzvVariant* aValues, int32_t aCount,
                                             TzvLocaleDescriptor* const* aLocales, uint8_t* aBuffer,
                                             int32_t aBufferSize);
  static TzvSqlHashJoinKeyHash& HashJoinKeyHash() noexcept;
  // Available scratch memory for the memory check (a seam: nil reads the server's buffer manager).
  using TzvSqlHashJoinAvailableRAM = int64_t (*)();
  static TzvSqlHashJoinAvailableRAM& HashJoinAvailableRAM() noexcept;
  // One output row of a set-based join, through the limit test.
  void HashJoinEmit();
  // Frees the factors of a filter list when a set-based join attempt ends.
  class TzvSqlFactorListFree {
  public:
    explicit TzvSqlFactorListFree(TzvSqlFactorList& aList) noexcept : FList(aList) {}
    ~TzvSqlFactorListFree();
    TzvSqlFactorListFree(const TzvSqlFactorListFree&) = delete;
    TzvSqlFactorListFree& operator=(const TzvSqlFactorListFree&) = delete;

  private:
    TzvSqlFactorList& FList;
  };
  // Clears the ranges of both tables when a set-based join ends, however it ends.
  struct TzvSqlRangesClear {
    TzvSqlTableProxy* T0;
    TzvSqlTableProxy* T1;
    ~TzvSqlRangesClear();
  };
  // A set-based join declines: aLine goes to the verbose log; false.
  bool RefuseSetJoin(const TzvString& aLine);
  // A set-based join's run starts: no reversed reading, no limit reached, nothing written or read, unordered.
  void StartSetJoinRun();
  // The statement-local aLocal is true: aLine is logged (whatever the level) and the method is off.
  bool SetJoinDisabled(const char16_t* aLocal, const char16_t* aLine);
  // The single AND-term of the join condition split by IsSimpleRelationBetween; otherwise the verbose refusal line
  // naming the offending factor and false.
  bool SetJoinRelations(TzvSqlTableProxy* aT0, TzvSqlTableProxy* aT1, TzvSqlOuterJoinMode aOuterJoinMode,
                        TzvSqlFactorList& aRelations, TzvSqlFactorList& aFilters0, TzvSqlFactorList& aFilters1);
  // The two columns of each relation, of one type (and with aSameSize one physical size; else the verbose
  // aMismatchLine) and compatible locales ("Join column locales don't match"); then the "Join attributes:" lines
  // (names quoted with aQuoted). False when a relation does not serve.
  bool SetJoinColumns(TzvSqlFactorList& aRelations, TzvSqlTableProxy* aT0, TzvSqlTableProxy* aT1,
                      std::vector<TzvSqlFieldProxy*>& aCols0, std::vector<TzvSqlFieldProxy*>& aCols1, bool aSameSize,
                      const char16_t* aMismatchLine, bool aQuoted);
  // Clones of the owner SELECT's constant WHERE factors (one AND-term only) onto their table's filters, and their
  // equal-transition clones onto the other table's. In an outer join a factor moves only onto a preserved side whose
  // partner is not preserved, and a clone only onto a side that is not preserved. aLog writes the verbose lines.
  void TransferWhereFilters(TzvSqlCondExp* aWhere, TzvSqlTableProxy* aT0, TzvSqlTableProxy* aT1,
                            TzvSqlFactorList& aRelations, TzvSqlFactorList& aFilters0, TzvSqlFactorList& aFilters1,
                            TzvSqlOuterJoinMode aOuterJoinMode, bool aLog);
  // The checks and the run of a merge join (inner joins only); false sends the join to the nested loop.
  bool MergeJoin(TzvSqlOuterJoinMode aOuterJoinMode, TzvSqlFactorList& aJoinRelations, TzvSqlFactorList& aFilters0,
                 TzvSqlFactorList& aFilters1, int32_t& aRecordsRead);
  // A merge input in join-key order: aTable itself through an ascending join index when it has no filters and no
  // text join column (aHasJoinIndex), else a new temporary table, owned by the caller, of the join values and
  // "recno" of every qualifying record, sorted by the join values.
  TzvSqlTableProxy* PrepareTable(TzvSqlTableProxy* aTable, const std::vector<TzvSqlFieldProxy*>& aJoinFields,
                                 bool& aHasJoinIndex, TzvSqlFactorList& aFilters);
  // PrepareTable, which with aKeys keeps a copy of one integer join column in memory (aKeys, result nil) instead of
  // a sorted temporary table when it is small enough.
  TzvSqlTableProxy* PrepareInput(TzvSqlTableProxy* aTable, const std::vector<TzvSqlFieldProxy*>& aJoinFields,
                                 bool& aHasJoinIndex, TzvSqlFactorList& aFilters, struct TzvSqlMergeKeys* aKeys);
  // The qualifying records' keys of one integer join column, sorted (NULL keys only counted).
  void CollectIntegerKeys(TzvSqlTableProxy* aTable, TzvSqlFieldProxy* aJoinField, TzvSqlFactorList& aFilters,
                          struct TzvSqlMergeKeys& aKeys);
  // A sorted copy table written from keys in memory (in key order; the NULL keys, which never match, are left out).
  TzvSqlTableProxy* WriteIntegerCopy(TzvSqlFieldProxy* aJoinField, const struct TzvSqlMergeKeys& aKeys);
  // The merge of two inputs in memory.
  void MergeKeyLists(TzvSqlTableProxy* aT0, const struct TzvSqlMergeKeys& aKeys0, TzvSqlTableProxy* aT1,
                     const struct TzvSqlMergeKeys& aKeys1);
  // The key engine over a prepared input's join values ("CompareIndex" in a copy of its dictionary, which the
  // caller frees with the engine): the join columns of a direct input, every field but "recno" of a copy.
  static class TzvBaseKeyEngine* CreateCompareEngine(const std::vector<TzvSqlFieldProxy*>& aJoinFields,
                                                     TzvSqlTableProxy* aTable, bool aDirect,
                                                     class TzvDataDictionary*& aDictionary, int32_t& aKeyFieldCount);
  // The run starting at aTable's current record: the ids of the records with its key and, with aCheckBound, of the
  // records below aBoundRecord's key; aNextRecordID the first record after it (0 at the end). The table is left on
  // the run's first record. With aSourceIds, the 64-bit field aSourceField of every member (the source record
  // number of a sorted copy) goes there too, so that writing the run's pairs need not read the copy again.
  static void GetMatching(TzvSqlTableProxy* aTable, TzvBaseKeyEngine* aKeyEngine, bool aCheckBound,
                          PzvRecordBuffer aBoundRecord, int64_t& aNextRecordID, TzvSqlRecPosList& aList,
                          int32_t aKeyFieldCount, std::vector<int64_t>* aSourceIds = nullptr,
                          int32_t aSourceField = -1);

private:
  // The run of a hash join over the chosen driving and second table.
  bool DoHashJoin(TzvSqlTableProxy* aDriving, TzvSqlTableProxy* aSecond,
                  const std::vector<TzvSqlFieldProxy*>& aDrivingFields,
                  const std::vector<TzvSqlFieldProxy*>& aSecondFields, TzvSqlFactorList& aFilters0,
                  TzvSqlFactorList& aFilters1, uint8_t aDriver, bool aDrivingPreserved, bool aSecondPreserved);
  // The records read and the rows written by the running set-based join.
  int64_t FSetJoinRead = 0;
  int64_t FSetJoinWritten = 0;
};

// ---------------------------------------------------------------------------------------------------------------
// TzvSQLJoinColumns: the output columns of a joined table. Each line is a column name; its object is a field proxy
// (a column taken unchanged, not owned) or a value expression (a computed column, owned and kept in expressions).

class TzvSQLJoinColumns : public TzvFastStringListIC {
public:
  TzvSQLJoinColumns();
  ~TzvSQLJoinColumns() override;
  TzvSQLJoinColumns(const TzvSQLJoinColumns&) = delete;
  TzvSQLJoinColumns& operator=(const TzvSQLJoinColumns&) = delete;

  int32_t AddObject(const TzvString& aS, TzvObject* aObject) override;
  // Frees every expression and empties the list of them.
  void FreeExpressions();

  std::vector<TzvSqlSimpleExpression*> expressions;
};

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlRecPosList: a growable list of 64-bit record ids (merge-join runs). The buffer grows by cGrowBy entries, is
// kept on Clear and counts against the statement's memory cap.

class TzvSqlRecPosList : public TzvObject {
public:
  static constexpr int32_t cGrowBy = 512;
  static constexpr int32_t cMaxCount = 100000000;

  TzvSqlRecPosList() = default;
  ~TzvSqlRecPosList() override;
  TzvSqlRecPosList(const TzvSqlRecPosList&) = delete;
  TzvSqlRecPosList& operator=(const TzvSqlRecPosList&) = delete;

  // Appends aP; past cMaxCount entries raises a range error.
  void Add(int64_t aP) {
    if (FCount == FBufferCount) Grow();
    FBuffer[FCount++] = aP;
  }
  // Count 0, buffer kept.
  void Clear() noexcept { FCount = 0; }
  int32_t Count() const noexcept { return FCount; }
  int32_t Capacity() const noexcept { return FBufferCount; }
  int64_t Item(int32_t aIndex) const noexcept { return FBuffer[aIndex]; }

  int64_t* FBuffer = nullptr;
  int32_t FCount = 0;
  int32_t FBufferCount = 0;

private:
  void Grow();
  TzvSqlMemoryAccount FAccount;
};

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlMergeKeys: a merge input held in memory in place of a sorted copy: the keys of one integer join column
// that are not NULL, each with its source record number, in key order, and how many qualifying records had a NULL
// key (they never match). Its bytes count against the statement's memory cap.

struct TzvSqlMergeKeys {
  std::vector<std::pair<int64_t, int64_t>> Entries; // key, source record number
  int64_t Nulls = 0;
  TzvSqlMemoryAccount Account;
  int64_t Count() const noexcept { return static_cast<int64_t>(Entries.size()) + Nulls; }
};

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlGroupColumn: one GROUP BY item, a table.field pair with its collation.

class TzvSqlGroupColumn : public TzvSqlBaseColumn {
public:
  ZV_SQL_NODE(TzvSqlGroupColumn)
  explicit TzvSqlGroupColumn(TzvSqlNode* aParent) : TzvSqlBaseColumn(aParent) {}
  ~TzvSqlGroupColumn() override;

  // Copies the table and field name texts only; another class raises "%s not compatible with %s".
  void Assign(const TzvSqlNode& aSource) override;
  // Table and field names equal ignoring case (locale-aware).
  bool Equals(const TzvSqlNode* aNode) const override;
  // A blank, "table." when there is a table name, then the field name.
  TzvString ToString() const override;
  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
  int32_t GetVersion() const override;
  // The base column, the compare flags as an optional node, the locale id, the collation name.
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;

  // "table.field", or the field name alone.
  TzvString QualifiedName(TzvSqlContext* aContext) const;
  // The collation name: the token's text while a token is held, else the text.
  TzvString CollationNameStr() const;
  // A different text is kept and the token dropped.
  void SetCollationNameStr(const TzvString& aValue);
  void SetCollationNameToken(PTokenRecord aToken) { FCollationName.SetToken(aToken); }
  // The COLLATE locale, looked up once; an unknown name raises "Unknown collation:%s".
  int32_t Locale();

  TzvSqlCompareFlags* CompareFlags() const noexcept { return FCompareFlags; }
  // Takes ownership; the previous flags are freed.
  void SetCompareFlags(TzvSqlCompareFlags* aFlags);
  int32_t LocaleInt() const noexcept { return FLocaleInt; }
  // The LOCALE number as written; a COLLATE name resolves through Locale instead.
  void SetLocaleInt(int32_t aValue) noexcept { FLocaleInt = aValue; }

private:
  TzvSqlCompareFlags* FCompareFlags = nullptr;
  int32_t FLocaleInt = 0;
  // The COLLATE name as a token, or as text.
  TzvSqlNamePart FCollationName;
};

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlGroupColumnList: the GROUP BY list.

class TzvSqlGroupColumnList : public TzvSqlNodeList {
public:
  ZV_SQL_NODE(TzvSqlGroupColumnList)
  explicit TzvSqlGroupColumnList(TzvSqlNode* aParent) : TzvSqlNodeList(aParent) {}

  TzvSqlGroupColumn* Item(int32_t aIndex) const { return static_cast<TzvSqlGroupColumn*>(GetItem(aIndex)); }
  // True for "*"; else some item's field name equals aColName ignoring case (locale-aware).
  bool Contains(TzvSqlContext* aContext, const TzvString& aColName) const;
  // Some item with an empty or equal table name and an equal field name (ASCII case ignored).
  bool RefersToColumn(const TzvString& aTableName, const TzvString& aColumnName) const;
  // The items of a stream must be group columns ("Invalid node stream: %s" otherwise).
  void LoadFromStream(TzvSqlPSMReader& aStream) override;
};

// ---------------------------------------------------------------------------------------------------------------
// Helpers of the unit.

// Both have a locale (assigned, id not 0): A.IsEqual(B); otherwise true.
bool LocalesCompatible(const TzvLocaleDescriptor* aA, const TzvLocaleDescriptor* aB);
// Splits at the first aSeparator: aPrefix the part before, aName the part after (no separator: empty prefix, all
// of aS); both upper-cased (locale-aware).
void SplitStringU(char16_t aSeparator, const TzvString& aS, TzvString& aName, TzvString& aPrefix);
// " (" + aS + ")" when aS is not empty.
TzvString ParenIfNonBlank(const TzvString& aS);
// "name (alias)", "name", or "#INTERNAL_" + the proxy's hexadecimal serial when both are blank. The serial is a
// per-process counter, never an address: plan logs reach clients.
TzvString TableNameStr(const TzvSqlTableProxy* aTable);

// Registers the group column classes for the node stream and installs the row ranges' questions about joined
// tables and SELECTs.
void zvsqlRegisterRowBuilder();
