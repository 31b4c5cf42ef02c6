// Key relations and row ranges: how a condition restricts a table through an index, and the nested-loop join of one
// AND-term over the tables of a query.
//
// A key relation (built by join planning, or by hand) relates the leading fields of one index to argument values: an
// equality prefix and one last segment that is an equality, an IN list or IN subquery, a one- or two-sided range or
// a BEGINS WITH prefix. A row range is one table of a join with the key relation chosen for it; applying it turns
// the relation's current argument values into an index range on the table proxy and iterates the records in it. A
// row-range list is the plan of one AND-term, innermost table first; Join runs it.
//
// Key values are taken as the comparison would see them, so that an index range and a scan with the same condition
// agree:
// - a value that does not survive conversion to the key column's type unchanged (2.5 against an integer column) is
//   lossy: its factor is not marked as known and its bound stays inclusive, so the AND-term, evaluated per record,
//   decides;
// - trailing blanks do not count in comparisons of padded text, so they do not count in the length test of a
//   character key nor in the key itself;
// - bounds beyond an integer column's range are dropped; equality values beyond it, or texts longer than the column,
//   cannot match and skip the scan.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <unordered_set>
#include <vector>

#include "zvllTypes.h"
#include "zvllVariant.h"
#include "zvsdTypes.h"
#include "zvsqlCPComp.h"
#include "zvsqlCondExp.h"
#include "zvsqlHash.h"

class TzvSqlCondExp;
class TzvSqlCondFactor;
class TzvSqlCondTerm;
class TzvSqlContext;
class TzvSqlFacColumn;
class TzvSqlFacParm;
class TzvSqlFieldProxy;
class TzvSqlNode;
class TzvSqlTableProxy;
class TzvSqlRowRangeList;
class TzvSqlSimpleExpression;
class TzvSqlTerm;
enum class TzvSqlKeyVisit : uint8_t;

// Called for every qualifying row combination with the run's cookie; false stops the level that called it. The
// table iterator of the table proxy has the same shape.
using TzvSqlRowBuilderCallback = std::function<bool(void* aCookie)>;
// Takes aRows result rows at once, each of which the result callback would have taken alone (a count that asks
// nothing of a row); aCookie as for the result callback.
using TzvSqlRowCountCallback = std::function<void(void* aCookie, int64_t aRows)>;

using PzvSqlKeyRelationSegmentData = TzvSqlKeyRelationSegmentData*;
using TzvSqlVariantArray = std::vector<TzvVariant>;

// The value lies below / above the range of an integer field type (Byte, Word16, Word32, Int8, Int16, Int32,
// Int64); NULL and every other type give false.
bool IsValueBelowRange(const TzvVariant& aValue, TzvFieldType aFieldType);
bool IsValueAboveRange(const TzvVariant& aValue, TzvFieldType aFieldType);

// False where the predicate holding key argument aArg (a comparison, BETWEEN, an IN list) refuses its operands'
// types (a text for an INTEGER column), which its own evaluation raises for every record it is asked about: such an
// argument builds no range (the range would take the value converted into the key); the rows are read and tested.
bool zvKeyPredicateTakesTypes(TzvSqlContext* aContext, TzvSqlNode* aArg);

// The deadline check the joins call every 1024 records and set operations every 4096 rows (tests count through it);
// the request deadline by default.
using TzvSqlDeadlineCheck = void (*)();
TzvSqlDeadlineCheck& zvSqlJoinDeadlineCheck() noexcept;

// ---------------------------------------------------------------------------------------------------------------
// The seam to the query layer: what a row range asks about the SELECT and joined-table nodes that own its tables
// and about IN subqueries. The query layer installs the operations (tests install doubles); an unset one answers
// "no" (no subquery ranges, no global filters, no USING or NATURAL join).

struct TzvSqlRowRangeQueryOps {
  // Marks the subquery as an IN subquery and answers its result table, with data.
  std::function<TzvSqlTableProxy*(TzvSqlNode* aSubQuery, TzvSqlContext* aContext)> GetResultTable;
  // Sets the always-true mark of the IN predicate that holds the subquery.
  std::function<void(TzvSqlNode* aSubQuery, bool aValue)> SetInAlwaysTrue;
  // A table's owner is a joined table with a USING list or NATURAL.
  std::function<bool(TzvObject* aTableOwner)> JoinMatchesByName;
  // For a table owned by a joined table: the WHERE clause of the owning SELECT (nil without one) and that SELECT.
  std::function<TzvSqlCondExp*(TzvObject* aTableOwner, TzvSqlNode*& aSelect)> OwnerSelectWhere;
};
TzvSqlRowRangeQueryOps& zvSqlRowRangeQueryOps();

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlKeyRelation

class TzvSqlKeyRelation {
public:
  TzvSqlKeyRelation() = default;
  TzvSqlKeyRelation(const TzvSqlKeyRelation&) = delete;
  TzvSqlKeyRelation& operator=(const TzvSqlKeyRelation&) = delete;

  // Appends a zero-filled segment (descending, no operator, no argument), makes it BottomSegment and answers it; the
  // pointer is valid until the next append.
  PzvSqlKeyRelationSegmentData AddSegment();
  // "Index out of range" outside 0 .. RelationFieldCount - 1.
  PzvSqlKeyRelationSegmentData Segment(int32_t aIndex);
  int32_t RelationFieldCount() const noexcept { return static_cast<int32_t>(SegmentData.size()); }
  // The last segment is an equality or IN list, or has a second bound.
  bool ClosedSegment();
  // The leading segments that are equalities or IN lists.
  int32_t EqualKeyDepth() const noexcept;
  // The last segment is an equality or IN list.
  bool UniqueValue();
  // The first segment's argument is fully static or a single parameter (an empty relation: false).
  bool StartsWithLiterals(TzvSqlContext* aContext);
  // Two segments are alike.
  static bool IsEqual(const TzvSqlKeyRelationSegmentData* aSegment1, const TzvSqlKeyRelationSegmentData* aSegment2);
  // A simple expression fully static or a parameter; a list of such (empty too); a subquery never.
  static bool IsLiteral(TzvSqlNode* aArg, TzvSqlContext* aContext);

  TzvSqlCondFactor* FCondF = nullptr;
  TzvString FIndexName;
  int32_t FRelationKeyFieldCount = 0;
  bool FRelationKeyIsUnique = false;
  int32_t FDepIndex = -1;
  std::vector<TzvSqlKeyRelationSegmentData> SegmentData;
  PzvSqlKeyRelationSegmentData BottomSegment = nullptr;
};

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlRowRange

class TzvSqlRowRange : public TzvObject {
public:
  // aTable is required (assertion).
  explicit TzvSqlRowRange(TzvSqlTableProxy* aTable);
  ~TzvSqlRowRange() override;
  TzvSqlRowRange(const TzvSqlRowRange&) = delete;
  TzvSqlRowRange& operator=(const TzvSqlRowRange&) = delete;

  // Copies the table, the key relation (the reference: only for ranges without one), FOuter and FOpposite.
  void Assign(const TzvSqlRowRange& aSource);
  // Frees the old list with its factors and takes aList (nil allowed).
  void SetGlobalFilters(std::vector<TzvObject*>* aList);
  std::vector<TzvObject*>* GlobalFilters() const noexcept { return fGLobalList; }
  // Takes ownership of aRelation (the previous one is freed).
  void SetKeyRelation(TzvSqlKeyRelation* aRelation);

  void Iterate(const TzvSqlRowBuilderCallback& aIterator, void* aCookie, bool aReadReversed);
  // Sets the table's index and range for the outer levels' current values and iterates with aOwner's
  // ProcessRecord.
  void ApplyRange(TzvSqlContext* aContext, TzvSqlRowRangeList* aOwner, bool aReadReversed);
  // Chooses an index and range on aSource from the filter factors (TzvSqlCondFactor) in aJoinFilters; false, and
  // aSource untouched, when no index serves. Factors whose relation test raises are removed from the list.
  bool ApplyFilterRange(TzvSqlContext* aContext, TzvSqlTableProxy* aSource, std::vector<TzvObject*>& aJoinFilters);
  // Appends clones of the owning SELECT's constant filters on aTable (one-term WHERE clauses only).
  void GetGlobalFilter(TzvSqlContext* aContext, TzvSqlTableProxy* aTable, std::vector<TzvObject*>& aFilterList);

  // A search for identities alone (a keyed UPDATE or DELETE) by the whole of a unique key whose every field equals a
  // lone parameter: the walk VisitParameterKey makes, decided once from the plan (PlanParameterKey) and then taken at
  // each execution without the row builder's run (VisitPlannedParameterKey).
  struct TzvParameterKey {
    int32_t Count = 0; // 0: the relation is no such key
    std::array<TzvSqlFieldProxy*, 8> Fields{};
    std::array<TzvSqlFacParm*, 8> Parameters{};
    // The value expression and the term each parameter stands alone in.
    std::array<TzvSqlSimpleExpression*, 8> Expressions{};
    std::array<TzvSqlTerm*, 8> Terms{};
    // Each field's TzvSqlFieldProxy::NumberKind: the one kind of value whose bytes the key takes as they are.
    std::array<TzvVarType, 8> Kinds{};
  };
  // The key fields and parameters, in key order, where the range's key relation is a plain comparison (no NOT) of
  // equalities of every field of a unique key with lone parameters whose types are known (ApplyExactKeyRange's and
  // ApplyParameterKeyRange's parameter case, which VisitParameterKey walks) and every field is the range's table's
  // and takes a number as it is (TzvSqlFieldProxy::NumberKind); false, aKey cleared, otherwise.
  bool PlanParameterKey(TzvParameterKey& aKey) const;
  // VisitParameterKey's walk for aKey (PlanParameterKey's of this range), aVisit(aTarget) called for the entry with
  // the table standing on it; only while the table still stands on the relation's own index, the parameters and
  // their expressions are as the plan found them (types known, nothing kept) and each has a value slot. Nothing is
  // walked unless kvWalked (the caller then takes the general way); a raise leaves the table without its index, as
  // VisitParameterKey's does. The caller makes sure that the factor is all of the search's condition.
  TzvSqlKeyVisit VisitPlannedParameterKey(TzvSqlContext* aContext, const TzvParameterKey& aKey,
                                          bool (*aVisit)(void* aTarget), void* aTarget);

  TzvSqlKeyRelation* FKeyRelation = nullptr;
  TzvSqlKeyRelation* FKeyRelationRef = nullptr;
  int32_t FRelations = 0;
  TzvSqlTableProxy* FTable = nullptr;
  TzvSqlTableProxy* FOpposite = nullptr;
  bool FOuter = false;
  TzvSqlVariantArray PrimaryValues;
  TzvSqlVariantArray SecondaryValues;
  uint32_t fEstimatedRangeCount = 0;
  std::vector<TzvObject*>* fGLobalList = nullptr;
  // fGLobalList is a list the row builder keeps between runs (it is let go of, never freed, when the run ends).
  bool GlobalListKept = false;
  bool EvalGlobalFilter = false;
  int32_t IterateCalled = 0;

private:
  // The widened bounds of padded text segments (kept: their storage serves every probe).
  TzvSqlVariantArray FBoundStart;
  TzvSqlVariantArray FBoundEnd;
  // The first segment's arguments were of integer kinds before their conversion to the key (EvaluateKeyValues).
  bool FFirstArgsIntegers = false;
  struct TRangeBounds {
    TzvSqlVariantArray* Start;
    TzvSqlVariantArray* End;
    int32_t LowCount, HighCount;
    bool IncludeLow, IncludeHigh;
    int32_t PartialLength;
  };

  // The key range of equalities whose arguments are bare columns or parameters, taken without the value arrays
  // (ApplyColumnKeyRange, ApplyParameterKeyRange); false, with nothing done, where ApplyKeyRange must build it from
  // the arguments' values (or ApplyInRange from an IN list's).
  bool ApplyExactKeyRange(TzvSqlContext* aContext, TzvSqlRowRangeList* aOwner, bool aReadReversed);
  // The key range from the arguments' values (the value way).
  void ApplyKeyRange(TzvSqlContext* aContext, TzvSqlRowRangeList* aOwner, bool aReadReversed);
  void ApplyInRange(TzvSqlContext* aContext, TzvSqlRowRangeList* aOwner, bool aReadReversed);
  void ApplyInListRange(TzvSqlContext* aContext, TzvSqlRowRangeList* aOwner, bool aReadReversed);
  void ApplyInSubqueryRange(TzvSqlContext* aContext, TzvSqlRowRangeList* aOwner, bool aReadReversed);
  // The key values and records an IN subquery range has read.
  struct TInSeen {
    explicit TInSeen(const TzvLocaleDescriptor* aLocaleDesc) : Keys(aLocaleDesc) {}
    TzvSqlUniqueVariantList Keys;
    std::unordered_set<TzvRefNr> Records;
  };
  // Scans one equality value of an IN range (nothing for NULL or a value the key column cannot hold); with aSeen,
  // nothing for a key value already read, and no record passed on twice.
  void ScanInValue(const TzvVariant& aValue, TzvSqlContext* aContext, TzvSqlRowRangeList* aOwner, bool aReadReversed,
                   TInSeen* aSeen = nullptr);
  // The outcome of EvaluateKeyValues.
  enum class TKeyValues {
    kvKey,     // the value arrays hold the key
    kvNoKey,   // a NULL disqualifies the key: no record matches
    kvRefused, // a predicate refuses its operands' types: the rows are read without the key (ReadWithoutKey)
  };
  // aLossy tells a value that did not survive the key column's type.
  TKeyValues EvaluateKeyValues(TzvSqlContext* aContext, int32_t aCount, bool& aLossy);
  // A relation of equalities whose every argument is a bare column reference (a value expression of one term of
  // one factor, no minus, nothing cached, its type known from an earlier run) bound to a live record-buffer field:
  // those fields, in segment order, into fKeyColumns. False where the arguments are evaluated as values. aFirst: the
  // first segment's column, found so by the caller.
  bool KeyArgumentColumns(TzvSqlContext* aContext, TzvSqlFacColumn* aFirst);
  // ApplyKeyRange for KeyArgumentColumns' fields, their stored numbers copied into the key without variants (see
  // TzvSqlTableProxy::WriteEqualKeyFromFields); false, and nothing done, where the table cannot take them so.
  bool ApplyColumnKeyRange(TzvSqlContext* aContext, TzvSqlRowRangeList* aOwner, bool aReadReversed);
  // ApplyKeyRange for a relation of equalities whose every argument is a bare parameter (as KeyArgumentColumns asks
  // of a column) holding a value its key column stores as it is (an INTEGER into an INTEGER column, see
  // TzvSqlFieldProxy::StoresValueAsIs): the slots' values written into the key without the value way's
  // conversions, copies and range tests, which would leave them as they are. False, and nothing done, for any other
  // argument or value (a NULL, a BIGINT for an INTEGER column, a text), which then go the value way. aFirst: the
  // first segment's parameter, found so by the caller.
  bool ApplyParameterKeyRange(TzvSqlContext* aContext, TzvSqlRowRangeList* aOwner, bool aReadReversed,
                              TzvSqlFacParm* aFirst);
  // ApplyParameterKeyRange's walk where it visits the one entry of a unique key (IterateOneKey's visit of the entry,
  // or of its record where something asks for it): the key built from aValues (one per segment) without the record
  // buffer (TzvSqlTableProxy::VisitEqualKeyValues, VisitEqualKeyValuesRecord), which answers. Nothing is walked
  // unless kvWalked: the key goes through the record buffer then, and for kvNoOneEntry (the table walks no single
  // entries) by its range at once.
  TzvSqlKeyVisit VisitParameterKey(TzvSqlContext* aContext, TzvSqlRowRangeList* aOwner, bool aReadReversed,
                                   const TzvVariant* const* aValues, int32_t aCount);
  // The key one of the two above wrote into the table's record buffer (aCount values) holds exactly the factor's
  // records: its range is iterated with the factor taken as true, and cleared on every path. IterateOneKey is asked
  // first unless !aOneKey (the table answered already that it walks no single entries).
  [[gnu::always_inline]] inline void IterateExactKeyRange(TzvSqlContext* aContext, TzvSqlRowRangeList* aOwner,
                                                          bool aReadReversed, int32_t aCount, bool aOneKey = true);
  // IterateKeyRange's forward walk for that key without a range where it names at most one entry (the table's
  // VisitEqualKeyEntry or VisitEqualKeyRecord): false, with nothing walked, where the range must be set and iterated.
  bool IterateOneKey(TzvSqlContext* aContext, TzvSqlRowRangeList* aOwner, int32_t aCount);
  static constexpr size_t cParameterKeyMost = 8;
  // Iterates the range set on the table with aOwner's ProcessRecord (index entries alone where nothing asks for
  // the records).
  [[gnu::always_inline]] inline void IterateKeyRange(TzvSqlContext* aContext, TzvSqlRowRangeList* aOwner,
                                                     bool aReadReversed);
  std::vector<TzvSqlFieldProxy*> fKeyColumns;
  TRangeBounds ComputeRangeBounds();
  // For a one-segment relation whose range holds exactly the records its factors accept (a closed range of an
  // integer column between integers, or a byte-ordered prefix of a LIKE that is that prefix and "%"): the factor
  // besides FCondF that the range enforces (FCondF itself for a prefix); nil where the factors must be evaluated.
  TzvSqlCondFactor* ExactBoundFactor(TzvSqlContext* aContext);
  bool KeyValuesFit(int32_t aCount, const TzvSqlVariantArray& aValues);
  void ReadWithoutKey(TzvSqlContext* aContext, TzvSqlRowRangeList* aOwner, bool aReadReversed);
};

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlRowRangeList

class TzvSqlRowRangeList : public TzvObject {
public:
  explicit TzvSqlRowRangeList(TzvObject* aOwner) : FOwner(aOwner) {}
  ~TzvSqlRowRangeList() override;
  TzvSqlRowRangeList(const TzvSqlRowRangeList&) = delete;
  TzvSqlRowRangeList& operator=(const TzvSqlRowRangeList&) = delete;

  // Frees every range.
  void Clear();
  // Appends (outermost) / inserts at 0 (innermost); takes ownership and answers the range.
  TzvSqlRowRange* Add(TzvSqlRowRange* aTableProxySubset);
  TzvSqlRowRange* Insert(TzvSqlRowRange* aTableProxySubset);
  // Removes without freeing.
  void Delete(int32_t aIndex);
  int32_t Count() const noexcept { return static_cast<int32_t>(FList.size()); }
  TzvSqlRowRange* GetItem(int32_t aIndex) const { return FList.at(static_cast<size_t>(aIndex)); }
  // New ranges over the source's tables, assigned from them; FOuterJoin copied.
  void Assign(const TzvSqlRowRangeList& aSource);
  // Some range's key relation was built from aRelation.
  bool RelationUsed(const TzvSqlCondFactor* aRelation) const;
  // The first range whose key relation has an argument that depends on aTable; -1 when none.
  int32_t DependencyExists(TzvSqlContext* aContext, TzvSqlTableProxy* aTable) const;
  // Nothing of the running join asks for the records of its one range: the callback wants identities only, no
  // global filter, no outer join, and every factor of the AND-term is known for the range as it stands (the exact
  // marks of the key range). Then index entries alone can feed the callback.
  bool RecordsUnasked(const TzvSqlContext* aContext) const;

  // The nested-loop join of aCondTerm over the ranges.
  void Join(TzvSqlContext* aContext, TzvSqlCondTerm* aCondTerm, const TzvSqlRowBuilderCallback& aCreateResultRecord,
            void* aUserData, bool aReadReversed);
  void ProcessLevel(TzvSqlContext* aContext);
  // The table iterator of every level; the cookie is the context.
  bool ProcessRecord(void* aCookie);
  // What ProcessRecord does for aRows records of the one range whose records nothing asks for (RecordsUnasked),
  // counted at once: the rows go to CountRows.
  void ProcessCountedRecords(TzvSqlContext* aContext, int64_t aRows);

  TzvObject* Owner() const noexcept { return FOwner; }
  int64_t RecordsRead() const noexcept { return FRecordsRead; }
  int32_t CurrentLevel() const noexcept { return Level; }

  std::vector<TzvSqlRowRange*> FList;
  int64_t FRecordsRead = 0;
  int32_t Level = 0;
  TzvSqlCondTerm* FCondTerm = nullptr;
  // The running join's result callback (the caller's object, alive for the run).
  const TzvSqlRowBuilderCallback* FCreateResultRecord = nullptr;
  bool WroteRow = false;
  bool FOuterJoin = false;
  void* FUserData = nullptr;
  bool FReadReversed = false;
  // The run's callback reads nothing of a record but its identity (set by the row builder for each run).
  bool IdentitiesOnly = false;
  // Where set (by the row builder for a run of IdentitiesOnly whose rows are only counted), a range whose records
  // nothing asks for counts its index entries at once and hands the number here instead of a callback per row.
  const TzvSqlRowCountCallback* CountRows = nullptr;
  TzvObject* FOwner = nullptr;
  // Records the per-record global filters rejected: they count toward the deadline check's cadence, so that a scan
  // rejecting every record can still be cancelled.
  int64_t FRecordsRejected = 0;

private:
  // The ranges' tables in level order for the condition's level marks (storage kept from run to run).
  std::vector<TzvSqlTableProxy*> fLevelTables;
};
