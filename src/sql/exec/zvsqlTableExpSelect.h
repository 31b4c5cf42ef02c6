// Part of the query node model (zvsqlTableExp.h): the SELECT node, one SELECT query
//
//   SELECT [DISTINCT] [TOP count [PERCENT] [, start]] list [INTO [db.]table] [FROM ...] [WHERE ...] [GROUP BY ...]
//   [HAVING ...] [ORDER BY ...]
//
// The same node serves stand-alone queries, set-operation operands, derived tables, view bodies and every subquery
// inside an expression. This header holds its fields, its life as a tree node (construction, copy, comparison, text,
// node stream), its property accessors and the small queries other statements ask of it.
//
// Node stream: the marker in slot 2 says which slots follow. -102 ends with the TOP count (slots 13 to 15); -103
// adds the TOP start, literal and expression (slots 16 and 17), and is written only when the query has a start, so
// that every other query keeps the older form. -104 is -103 with the INTO names (slots 6 and 7) as WStrings, written
// only when a name does not survive Windows-1252. Older streams carry the literal TOP count in slot 2 and end after
// slot 12.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "dictionary/zvsdServerEngine.h"
#include "zvllList.h"
#include "zvllStringList.h"
#include "zvsqlBase.h"
#include "zvsqlFieldRef.h"
#include "zvsqlTableExpFwd.h"

class TzvDataDictionary;
class TzvIndexDescriptor;
class TzvSqlAggregate;
class TzvSqlCPContains;
class TzvSqlCondExp;
class TzvSqlExprNode;
class TzvSqlFacAgg;
class TzvSqlFacParm;
class TzvSqlFieldDefList;
class TzvSqlFieldProxy;
class TzvSqlSimpleExpression;

// Brings a nested result table up to date before it is read; empty when the result never changes within a run.
using TzvSqlTableRefresher = std::function<void(TzvSqlContext* aContext)>;

// How often a subquery's result must be recomputed, in increasing order.
enum class TzvSqlVolatile : uint8_t { svUnchecked = 0, svNo, svContext, svGeneration, svRecord, svAlways };

// The stream markers of the SELECT node (slot 2).
inline constexpr int32_t zvSqlSelectMarkerTopCount = -101; // at or below: the TOP count parameter and literal follow
inline constexpr int32_t zvSqlSelectMarkerTopExp = -102;   // at or below: the TOP count expression follows
inline constexpr int32_t zvSqlSelectMarkerTopStart = -103; // at or below: the TOP start literal and expression follow
inline constexpr int32_t zvSqlSelectMarkerWideNames = -104; // at or below: the INTO names are WStrings

// A temporary result is put in ORDER BY order in place (its records rewritten through the merge sort) where it can
// be; false: every result is sorted through an index on it (tests compare the two).
extern std::atomic<bool> gzvSqlSortResultsInPlace;

class TzvSqlSELECT : public TzvSqlColumnListOwner {
public:
  ZV_SQL_NODE(TzvSqlSELECT)
  explicit TzvSqlSELECT(TzvSqlNode* aParent);
  ~TzvSqlSELECT() override;
  void BeforeDestruction() override;

  bool IsSelectNode() const noexcept override { return true; }
  int32_t GetVersion() const override { return 2; }

  // ---- tree operations ----
  // Frees the clauses (select list, FROM, WHERE, GROUP BY, HAVING, ORDER BY) under the use lock.
  void Clear();
  void Assign(const TzvSqlNode& aSource) override;
  // Compares the clauses and the TOP settings.
  bool Equals(const TzvSqlNode* aNode) const override;
  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
  TzvString ToString() const override;
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;

  // ---- statement operations ----
  // Releases the FROM items' tables, the row builder, the result table when owned and the binding stamp.
  void Unbind() override;
  // Frees the table entries and aliases and marks the node unbound.
  void ReleaseTableRefs();
  void ParametersChanged() override;
  bool WhereIsValidFilterStatement() override;
  void BindWhere(TzvSqlContext* aContext) override;
  TzvSqlTriStateBool EvaluateWhere(TzvSqlContext* aContext) override;
  TzvVariant EvaluateFirst(TzvSqlContext* aContext) override;
  // False for a FROM alias of that name (asked first); else the INTO target, select list, FROM list, WHERE, HAVING.
  bool RefersTo(const TzvString& aTableName) override;
  bool RefersTo2(const TzvString& aTableName, const TzvString& aColumnName) override;
  // Computed once (binding first while unbound): the select list, WHERE or FROM list uses context variables.
  bool RefersToContextVars(TzvSqlContext* aContext) override;

  // ---- small queries ----
  // Under the use lock, binding first while unbound: WHERE or HAVING depends on the table.
  bool DependsOn(TzvSqlContext* aContext, TzvSqlTableProxy* aTable);
  // Binding first while unbound: the query refers to a column of an enclosing query.
  bool IsCorrelatedSubquery(TzvSqlContext* aContext);
  bool RefersToTemp();
  bool IsResultTable(TzvSqlTableProxy* aTable);
  bool IsView() const;
  bool IsSelection() const;
  bool IsInsideLoop() const;
  static bool IsInsideRoutineOrLoop(const TzvSqlNode* aNode);
  static bool IsNestedQuery(const TzvSqlNode* aNode);
  bool AllColumnReferencesQualified(const TzvString& aAliasName, TzvStringList* aQualRefList);
  int32_t GetCodepage() const { return 0; }
  // The output name of a source field (table, field name) for the row builder.
  TzvString OutputColumnName(TzvSqlTableProxy* aTable, const TzvString& aFieldName);

  // ---- column resolution, binding and wildcard expansion (zvsqlTableExpResolve.cpp, zvsqlTableExpBind.cpp) ----
  // Resolves a column name against the query's tables; names it does not know go to the enclosing query, which
  // marks this query correlated. With aMustSucceed an unknown name raises, else the answer is nil.
  TzvSqlFieldProxy* BindColumn(TzvSqlContext* aContext, bool aInAggregate, const TzvString& aDatabaseName,
                               const TzvString& aTableName, const TzvString& aColumnName, const TzvString& aSourceLoc,
                               TzvSqlNode*& aBindingNode, TzvSqlBindingStyle& aBindingStyle, bool& aIsOuterReference,
                               bool aMustSucceed) override;
  // The position of the FROM item that holds aBindingNode; -1 for nil or none.
  int32_t TableRefIxBoundFrom(const TzvSqlNode* aBindingNode) const;
  // A dotted name (column, table.column or database.table.column) bound as a reference of the query itself.
  TzvSqlFieldProxy* FindField(TzvSqlContext* aContext, const TzvString& aFieldName, const TzvString& aSourceLoc);
  // Under the use lock: the first FROM item that knows the table opens and answers it.
  TzvSqlTableProxy* FindTable(TzvSqlContext* aContext, TzvSqlNode* aOwner, const TzvString& aTableName,
                              const TzvString& aDatabaseName);
  // Settles TOP, registers and opens the FROM items, expands wildcards, checks the conditions and builds the result
  // column list. Re-entrant calls return at once. The first binding simplifies first.
  void Bind(bool aPrebinding, TzvSqlContext* aContext) override;
  // One simplification step (zvsqlTableExpSimplify.cpp): the FROM list's and WHERE's own steps, then one rewrite:
  // an outer join whose null-supplying side WHERE filters becomes inner, A.col IN (subquery) becomes a join with a
  // distinct derived table.
  bool Simplify(TzvSqlContext* aContext) override;
  bool OuterJoinToInner();
  bool FlattenInSubquery();
  // Before a run in another context: unbinds when a FROM item has proxy-side indices or is an outer join.
  void CheckRebind(TzvSqlContext* aContext);
  // The close request of a table the query holds: unbinds only while no thread runs the statement.
  void RequestCloseHandler();
  // Replaces * and table.* in the select list by the columns they stand for, starting from the unexpanded list.
  void ExpandWildcards(TzvSqlContext* aContext);
  // Inserts a selection per field of aTable at aPosition; with aColumnRef that reference becomes the last field.
  void ExpandTableFields(TzvSqlContext* aContext, TzvSqlTableProxy* aTable, TzvSqlFieldRef* aColumnRef,
                         int32_t aPosition);
  // A new select item under this node: one column factor over table.field, marked as added by a wildcard.
  TzvSqlSelection* CreateColumnSelection(const TzvString& aTableName, const TzvString& aFieldName,
                                         bool aNotQualifiable);
  // Before join flattening: a qualified name in a join's ON condition that names another FROM item raises "Unknown
  // column" (the ON condition sees only the join's own inputs).
  void CheckJoinConditionScopes();
  // Traversal callbacks of Bind.
  void UnbindFieldRef(TzvSqlNode* aNode);
  void RegisterTableRef(TzvSqlNode* aNode, TzvSqlContext* aContext);
  void CollectColumnDef(TzvSqlNode* aNode);
  void FlagAggregates(TzvSqlNode* aNode);

  // Raised on this thread while a join resolves a name through its table references; a SELECT skips its rebind
  // check while it is above zero. Raise it through the guard.
  static int32_t JoinLookupDepth() noexcept;
  class TJoinLookupGuard {
  public:
    TJoinLookupGuard() noexcept;
    ~TJoinLookupGuard();
    TJoinLookupGuard(const TJoinLookupGuard&) = delete;
    TJoinLookupGuard& operator=(const TJoinLookupGuard&) = delete;
  };

  // ---- result-field services and the execution flow (zvsqlTableExpRun.cpp) ----
  // The state of one scan over an aggregate source table.
  struct TCalcAggIteratorData {
    int32_t AggListCount_1 = -1; // index of the last aggregate
    int64_t Counter = 0;         // rows seen
    TzvSqlContext* Context = nullptr;
    std::vector<TzvSqlAggregate*> AggArray;
  };
  // Resolvers of a name against an intermediate table's fields: grouping (-1 when not found) and ORDER BY (raises).
  int32_t GroupColumnFieldNo(TzvSqlContext* aContext, TzvDataDictionary* aDict, const TzvString& aName);
  int32_t OrderColumnFieldNo(TzvSqlContext* aContext, TzvDataDictionary* aDict, const TzvString& aName);
  // The key "GroupByIndex" over the GROUP BY columns (refills the ORDER BY scope); the caller frees it.
  TzvIndexDescriptor* BuildGroupByIndex(TzvSqlContext* aContext, TzvDataDictionary* aDict, bool aCaseSensitive);
  // Sorts aTable by the ORDER BY list when aSort is set and there is one; returns aTable.
  TzvSqlTableProxy* SortByOrderList(TzvSqlContext* aContext, TzvSqlTableProxy* aTable, bool aSort);
  // Feeds one row to every aggregate; checks the deadline every 1024 rows; answers true (go on).
  bool UpdateAggregatesRow(TCalcAggIteratorData& aData);
  // Fills aList (cleared first) with the aggregates of the select list and HAVING, outer ones of subqueries too.
  void CollectAggregates(TzvSqlContext* aContext, TzvSqlAggregateList* aList);
  // The one-row COUNT(*) result (negated for -COUNT(*)); aPrevious is reused when it fits, else freed.
  TzvSqlTableProxy* BuildCountResult(const TzvString& aColumnName, bool aNegate, TzvSqlTableProxy* aPrevious,
                                     TzvSqlContext* aContext);
  // The result-table field of the result column whose expression is aObject; nil when none.
  TzvSqlFieldProxy* ResultFieldFor(TzvSqlContext* aContext, TzvObject* aObject);
  // False only when a later statement of the same script block is also a query.
  bool IsLastQueryOfBlock() const;

  // Runs the query and hands the client its cursor (aLiveResult: asked for / delivered a live result).
  int32_t Execute(TzvSqlContext* aContext, bool& aLiveResult, TzvSqlTableProxy*& aCursor, int32_t& aRecordsRead,
                  int32_t& aRowsAffected) override;
  // Makes FResultTable current for the context: structure only without aNeedData; aProbe: 0, 1 or more rows matter.
  void EnsureResult(TzvSqlContext* aContext, bool aNeedData, bool aProbe);
  // The result table (kept by the node); a query with an INTO target refuses.
  TzvSqlTableProxy* GetResultTable(TzvSqlContext* aContext, bool aNeedData);
  // The run routine: the grouped, aggregate or materialised path; aOldResult is offered for reuse.
  TzvSqlTableProxy* RunQuery(TzvSqlContext* aContext, bool aNeedData, int32_t& aRecordsRead,
                             TzvSqlTableProxy* aOldResult, bool aProbe);
  TzvSqlTableProxy* ExecuteMaterialized(TzvSqlContext* aContext, bool aNeedData, int32_t& aRecordsRead,
                                        TzvSqlTableProxy* aOldResult, bool aProbe, TzvSqlAggregateList* aAggList);
  // The result table's field definitions; refills the ORDER BY scope with the column names.
  void BuildResultFieldDefs(TzvSqlFieldDefList& aFieldDefs, TzvSqlContext* aContext);
  // Numbers the rows 1, 2, 3 ... when the first result column is SYSTEM_ROW#.
  void NumberRows(TzvSqlTableProxy* aTable);
  // A live cursor over the base table when the query allows one (zvsqlTableExpLive.cpp): true with the new proxy
  // (owned by this query) in aResult; false, with the refusal logged, when the query runs materialised.
  bool TryLiveResult(TzvSqlContext* aContext, TzvSqlTableProxy*& aResult);
  // Some select item starts with a scalar subquery (the first factor of its first term).
  bool SelectListHasSubquery();
  // Some factor of some OR-term of WHERE is IN over a subquery.
  bool WhereHasInSubquery();
  // Whether the cached result must be recomputed for this context (zvsqlSelectVolatile).
  bool Volatile(TzvSqlContext* aContext);
  // Steps of the materialised flow: a hidden column carrying an ORDER BY value, the builder run in batch-post mode
  // inside the run's transaction (aEmptyFirst: a reused result is emptied in it first), and the order and TOP of the
  // filled result.
  void AddHiddenOrderColumn(const TzvString& aName);
  void RunBuilder(TzvSqlContext* aContext, TzvSqlDatabaseProxy* aDatabase, TzvSqlTableProxy* aResult, bool aProbe,
                  int32_t& aRecordsRead, bool aEmptyFirst);
  void OrderAndLimit(TzvSqlContext* aContext, TzvSqlTableProxy* aResult);
  // Brings every source table up to date for the context (refreshers, derived tables' own results).
  void RefreshSources(TzvSqlContext* aContext);

  // ---- ORDER BY, DISTINCT and TOP on materialised results (zvsqlTableExpOrder.cpp) ----
  // The ORDER BY column names (unquoted) that no result column supplies, sorted and unique ignoring case; empty
  // without ORDER BY. The materialised flow adds one hidden result column per name.
  std::vector<TzvString> MissingOrderColumns();
  // A new standalone index "OrderByIndex" over aDict stating the ORDER BY as a key (the caller frees it); a key
  // builder for TzvSqlTableProxy::Sort. Columns resolve through aResolveColumn by their qualified names.
  class TzvIndexDescriptor* BuildOrderByIndex(
      TzvSqlContext* aContext, class TzvDataDictionary* aDict,
      const std::function<int32_t(TzvSqlContext*, class TzvDataDictionary*, const TzvString&)>& aResolveColumn,
      bool aCaseSensitive, bool aIgnoreComposites, bool aBuildStandalone);
  // Sorts aResult by the ORDER BY unless the row builder delivered that order.
  void SortResultIfNeeded(TzvSqlContext* aContext, TzvSqlTableProxy* aResult);
  // Replaces aResult's rows by a copy sorted on all fields (IN and MATCH subqueries).
  void SortOnAllFields(TzvSqlTableProxy* aResult);
  // Cuts aResult to TOP n [PERCENT] [, start] unless the row builder already did.
  void ApplyTopLimit(TzvSqlTableProxy* aResult);
  // The DISTINCT decision before the builder runs: true when the rows come out distinct as produced (a unique key
  // of the single source table covers the selected fields, or an index serves an IN subquery's lookups); false
  // when duplicates must go after the run (RemoveDuplicates).
  bool DistinctAsProduced(TzvSqlContext* aContext);
  // Replaces aResult's rows by a copy without duplicates (case-sensitive).
  void RemoveDuplicates(TzvSqlContext* aContext, TzvSqlTableProxy* aResult);
  // Splits aText at its first period into alias and name; without a period the alias is empty.
  static void SplitAlias(const TzvString& aText, TzvString& aName, TzvString& aAlias);

  // ---- properties ----
  int32_t LimitInt() const noexcept { return FLimitInt < 0 ? FFixedLimitInt : FLimitInt; }
  void SetLimitInt(int32_t aValue) noexcept { FLimitInt = aValue; }
  int32_t LimitStart() const noexcept { return FLimitStart; }
  void SetLimitStart(int32_t aValue) noexcept { FLimitStart = aValue; }
  bool LimitPercent() const noexcept { return FLimitPercent; }
  void SetLimitPercent(bool aValue) noexcept { FLimitPercent = aValue; }
  int32_t FixedLimitInt() const noexcept { return FFixedLimitInt; }
  void SetFixedLimitInt(int32_t aValue) noexcept { FFixedLimitInt = aValue; }
  int32_t FixedLimitStart() const noexcept { return FFixedLimitStart; }
  void SetFixedLimitStart(int32_t aValue) noexcept { FFixedLimitStart = aValue; }
  // The TOP nodes are written directly: a node held before is not freed.
  TzvSqlFacParm* LimitIntFactor() const noexcept { return fLimitIntFactor; }
  void SetLimitIntFactor(TzvSqlFacParm* aValue) noexcept { fLimitIntFactor = aValue; }
  TzvSqlSimpleExpression* LimitIntExp() const noexcept { return fLimitIntExp; }
  void SetLimitIntExp(TzvSqlSimpleExpression* aValue) noexcept { fLimitIntExp = aValue; }
  TzvSqlFacParm* LimitStartFactor() const noexcept { return fLimitStartFactor; }
  void SetLimitStartFactor(TzvSqlFacParm* aValue) noexcept { fLimitStartFactor = aValue; }
  TzvSqlSimpleExpression* LimitStartExp() const noexcept { return fLimitStartExp; }
  void SetLimitStartExp(TzvSqlSimpleExpression* aValue) noexcept { fLimitStartExp = aValue; }

  TzvString TargetTablestr() const { return FTargetTable.Get(); }
  bool HasTargetTable() const { return !FTargetTable.Empty(); }
  void SetTargetTablestr(const TzvString& aValue) { FTargetTable.Set(aValue); }
  PTokenRecord TargetTable() const noexcept { return FTargetTable.Token; }
  void SetTargetTable(PTokenRecord aToken) { FTargetTable.SetToken(aToken); }
  TzvString TargetDatabasestr() const { return FTargetDatabase.Get(); }
  void SetTargetDatabasestr(const TzvString& aValue) { FTargetDatabase.Set(aValue); }
  PTokenRecord TargetDatabase() const noexcept { return FTargetDatabase.Token; }
  void SetTargetDatabase(PTokenRecord aToken) { FTargetDatabase.SetToken(aToken); }

  // RefreshResult of this node for a correlated query or one inside a routine or loop; empty otherwise.
  TzvSqlTableRefresher Refresh();
  // Set by the subquery layer (recomputes the result for the context); empty until then.
  static void (*RefreshResultHook)(TzvSqlSELECT* aSelect, TzvSqlContext* aContext);

  TzvSqlSelectionList* SelectionList() const noexcept { return FSelectionList; }
  void SetSelectionList(TzvSqlSelectionList* aValue) noexcept { FSelectionList = aValue; }
  TzvSqlTableRefList* TableRefList() const noexcept { return FTableRefList; }
  void SetTableRefList(TzvSqlTableRefList* aValue) noexcept { FTableRefList = aValue; }
  TzvSqlGroupColumnList* GroupColumnList() const noexcept { return FGroupColumnList; }
  void SetGroupColumnList(TzvSqlGroupColumnList* aValue) noexcept { FGroupColumnList = aValue; }
  TzvSqlCondExp* CondExpWhere() const noexcept { return FCondExpWhere; }
  void SetCondExpWhere(TzvSqlCondExp* aValue) noexcept { FCondExpWhere = aValue; }
  TzvSqlCondExp* CondExpHaving() const noexcept { return FCondExpHaving; }
  void SetCondExpHaving(TzvSqlCondExp* aValue) noexcept { FCondExpHaving = aValue; }
  TzvSqlOrderList* OrderList() const noexcept { return FOrderList; }
  void SetOrderList(TzvSqlOrderList* aValue) noexcept { FOrderList = aValue; }
  bool Distinct() const noexcept { return FDistinct; }
  void SetDistinct(bool aValue) noexcept { FDistinct = aValue; }
  bool SpecialDistinct() const noexcept { return FSpecialDistinct; }
  void SetSpecialDistinct(bool aValue) noexcept { FSpecialDistinct = aValue; }
  bool SpecialInSubquery() const noexcept { return FSpecialInSubquery; }
  void SetSpecialInSubquery(bool aValue) noexcept { FSpecialInSubquery = aValue; }
  bool HaveAggregates() const noexcept { return FHaveAggregates; }
  void SetHaveAggregates(bool aValue) noexcept { FHaveAggregates = aValue; }
  bool InWhere() const noexcept { return FInWhere; }
  void SetInWhere(bool aValue) noexcept { FInWhere = aValue; }
  bool IsDependent() const noexcept { return FIsDependent; }
  TzvSqlRowBuilder* RowBuilder() const noexcept { return FRowBuilder; }
  TzvSqlTableProxy* ResultTable() const noexcept { return FResultTable; }
  TzvSqlOrderByScope* OrderByScope() const noexcept { return FOrderByScope; }

  // ---- fields, in declaration order ----
  TzvRef<IzvRequestCloseHandlerEvent> ssRequestClose;
  int32_t fSetRangeCount = 0;
  bool FSelectStarFromSingleTable = false;
  bool FDistinct = false;
  bool FSpecialDistinct = false;
  TzvSqlSelectionList* FSelectionList = nullptr;
  TzvSqlTableRefList* FTableRefList = nullptr;
  TzvSqlGroupColumnList* FGroupColumnList = nullptr;
  TzvSqlCondExp* FCondExpWhere = nullptr;
  TzvSqlCondExp* FCondExpHaving = nullptr;
  TzvSqlOrderList* FOrderList = nullptr;
  int32_t FLimitInt = -1;
  int32_t FLimitStart = -1;
  bool FLimitPercent = false;
  TzvSqlTableProxy* FResultTable = nullptr;
  TzvInternalTableRefList* TablesReferencedByOrder = nullptr;
  TzvFastStringListIC* TableAliases = nullptr;
  bool FHaveAggregates = false;
  bool FIsDependent = false;
  TzvSqlRowBuilder* FRowBuilder = nullptr;
  bool FInWhere = false;
  bool HaveData = false;
  bool RequestLive = false;
  bool TypeKnown = false;
  TzvFieldType FType = TzvFieldType::zvtBoolean;
  int32_t FDecimals = 0;
  int32_t FSize = 0;
  TzvSqlNamePart FTargetTable;
  TzvSqlNamePart FTargetDatabase;
  bool BindingDown = false;
  bool FSpecialInSubquery = false;
  TzvSqlOrderByScope* FOrderByScope = nullptr;
  bool FRefersToContextVars = false;
  bool FContextVarsChecked = false;
  bool InGlobalAggregatedQuery = false;
  TzvBytes OldIteratorValue;
  TzvSqlContext* BindingContext = nullptr;
  TzvSqlSelectionList* fOrigSelectionList = nullptr;
  int32_t FFixedLimitInt = -1;
  int32_t FFixedLimitStart = -1;
  TzvSqlFacParm* fLimitIntFactor = nullptr;
  TzvSqlSimpleExpression* fLimitIntExp = nullptr;
  TzvSqlFacParm* fLimitStartFactor = nullptr;
  TzvSqlSimpleExpression* fLimitStartExp = nullptr;
  TzvSqlVolatile FVolatile = TzvSqlVolatile::svUnchecked;
  TzvSqlContext* FLastContext = nullptr;
  int32_t FLastContextID = -1;
  int32_t FLastGeneration = -1;
  int64_t FLastRecordsRead = -1;
  int32_t Bound = -1;
  int32_t BoundGen = -1;
  bool Binding = false;
  bool fIsUniqueKeyIteration = false;
  bool fFirstSimplify = true;
  TzvList* TablesAdded = nullptr;

  // ---- fields added by binding (zvsqlTableExpBind.cpp) ----
  // The result column list the node owns (FColumnList points at it once the node was bound).
  std::unique_ptr<TzvColumnList> fBoundColumns;
  // Charges the select items wildcard expansion creates to the statement's memory budget.
  struct TExpansionMemoryFree {
    void operator()(TzvSqlMemoryAccount* aAccount) const noexcept;
  };
  std::unique_ptr<TzvSqlMemoryAccount, TExpansionMemoryFree> fExpansionMemory;

  // ---- fields added by the execution flow (zvsqlTableExpRun.cpp) ----
  // Runs of RunQuery that read rows, over the node's life (how often a subquery's result was computed).
  int64_t RunCount = 0;
  // Binds over the node's life: a kept result made under an earlier binding is not reused.
  int64_t fBindCount = 0;
  // The aggregates CollectAggregates found under the binding fAggregatesBindCount names (the selection list and
  // HAVING do not change while a binding holds); not kept when a subquery is among them (it binds on its own).
  std::vector<TzvSqlNode*> fKeptAggregates;
  int64_t fAggregatesBindCount = -1;
  // The result table the last Execute filled, kept through a cursor of its own (owner: this node) while the client
  // reads a duplicate cursor. The next Execute empties and refills it, in place of creating a table, when the client
  // has closed every cursor it got on it; otherwise the client's cursors keep the old table and a new one is made.
  TzvSqlTableProxy* fKeptResult = nullptr;
  int64_t fKeptBindCount = -1;
  // The kept result when the coming run may refill it (statement-level run outside a transaction, plain materialised
  // query, no cursor of the client left on it); nil otherwise, after freeing it.
  TzvSqlTableProxy* TakeKeptResult(TzvSqlContext* aContext);
  // Keeps aResult for the next Execute and answers a proxy over a duplicate of its cursor for the client; aResult
  // itself when it does not qualify. The proxy is the carrier aContext lends, when it lends one.
  TzvSqlTableProxy* KeepResult(TzvSqlTableProxy* aResult, TzvSqlContext* aContext);
  void DropKeptResult() noexcept;
  // Whether a correlated subquery's binding serves the enclosing query's next row unchanged (no unbinding per row).
  bool BindingHoldsForNextRow(TzvSqlContext* aContext) const;
  // Whether results of this node can be kept between executions (shape of the query and the session's state).
  bool CanKeepResult(TzvSqlDatabaseProxy* aDatabase) const;
  mutable bool fKeepableShape = false;
  mutable int64_t fKeepableShapeBindCount = -1;
  // IsLastQueryOfBlock, judged once per binding (the tree's shape does not change while a binding holds).
  bool LastQueryOfBlockInBinding() const;
  mutable bool fLastOfBlock = true;
  mutable int64_t fLastOfBlockBindCount = -1;
  // The expression of each result column, looked up once per binding and column count (every execution compares
  // their types with the kept result's fields).
  const std::vector<TzvSqlExprNode*>& ResultColumnNodes();
  std::vector<TzvSqlExprNode*> fResultColumnNodes;
  int64_t fResultColumnNodesBindCount = -1;
  // Whether the first result column is SYSTEM_ROW# (NumberRows numbers the rows), judged once per binding.
  bool FirstColumnIsSystemRow();
  bool fSystemRowFirst = false;
  int64_t fSystemRowBindCount = -1;
  // The CONTAINS search of WHERE (GetContainsPrimary), found once per binding: the condition tree keeps its shape
  // while a binding holds. A WHERE that combines CONTAINS wrongly raises on every call, as the search does.
  TzvSqlCPContains* WhereContainsSearch();
  TzvSqlCPContains* fContainsSearch = nullptr;
  const TzvSqlCondExp* fContainsWhere = nullptr;
  int64_t fContainsBindCount = -1;
  // The kind of predicate the query serves as a subquery (EXISTS, IN, MATCH), judged once per binding and parent.
  enum class TParentKind { pkNone, pkExists, pkIn, pkMatch, pkOther };
  TParentKind ParentKind();
  TParentKind fParentKind = TParentKind::pkNone;
  const TzvSqlNode* fParentKindOf = nullptr;
  int64_t fParentKindBindCount = -1;

  // ---- fields added by ORDER BY, DISTINCT and TOP (zvsqlTableExpOrder.cpp) ----

  // ---- GROUP BY, aggregates and key iteration (zvsqlTableExpGroup.cpp) ----
  // The state of one grouping scan.
  struct TGrouperData {
    std::vector<TzvSqlFieldProxy*> SourceFields; // the grouping table's grouping columns
    std::vector<TzvVariant> LastValues;          // the grouping values of the current group
    bool IsFirst = true;
    bool HaveGroup = false;
    int32_t SourceFieldCount = 0;
    PzvRecordBuffer PrevBuffer = nullptr; // the previous row (record length + 4 bytes)
    TzvSqlTableProxy* Source = nullptr;
    TzvSqlTableProxy* Target = nullptr;
    TzvSqlContext* Context = nullptr;
    int64_t GroupCounter = 0;
    std::vector<TzvSqlSimpleExpression*> AggExpList;
    TzvSqlAggregateList* AggList = nullptr;
    int64_t Counter = 0;
  };
  // The user data of an aggregate run without an intermediate table.
  struct TAggCalcDataPacket {
    TzvSqlRowBuilder* RowBuilder = nullptr; // only for the MIN/MAX one-row read
    TzvSqlContext* Context = nullptr;
    TzvSqlAggregateList* AggList = nullptr;
    int32_t AggListCount = 0;
  };
  // The column references pointed at grouping-table fields and their previous fields.
  struct TRebindData {
    TzvSqlContext* Context = nullptr;
    TzvSqlTableProxy* Grouping = nullptr; // nil: no grouping fields
    const std::vector<TzvSqlFieldProxy*>* SourceFields = nullptr;
    std::vector<std::pair<TzvSqlFieldRef*, TzvSqlFieldProxy*>> Rebound;
    // The traversed trees (result expressions, HAVING).
    std::vector<TzvSqlNode*> Roots;
    // Every rebound reference still in the trees gets its previous field back (a condition may have replaced a
    // predicate meanwhile); NULL tests on a field read the restored field.
    void Restore() noexcept;
  };
  // The state of one key iteration.
  struct TzvSqlKeyIterateInfo {
    TzvSqlContext* Context = nullptr;
    class TzvBaseKeyEngine* KeyEngine = nullptr;
    TzvSqlTableProxy* BaseTable = nullptr;
    int32_t IndexIndex = 0;
    TzvSqlTableProxy* DestinationTable = nullptr;
    TzvIndexDescriptor* IndexDescriptor = nullptr;
    std::vector<TzvSqlAggregate*> AggArray;
    int32_t AggArrayCount = 0;
    int32_t LastField = 0;
    class TzvFieldsDescriptor* FieldsDescriptor = nullptr;
    std::vector<TzvSqlSimpleExpression*> Expressions;
    std::vector<TzvString> SourceFieldNames;
    std::vector<int32_t> SourceFieldKeyIndices;
    std::vector<int32_t> SourceFieldKeyOffsets;
    std::vector<int32_t> CountKeyFields; // per aggregate: the key field a COUNT(column) counts, else -1
    int64_t Keys = 0;                    // keys seen, for the deadline check
    int64_t Emitted = 0;                 // rows written
    bool Probe = false;                  // EXISTS or scalar subquery: two rows answer it
  };

  // The grouped path: counted groups from index keys when an index serves, else the sort-based grouping.
  TzvSqlTableProxy* ExecuteGrouped(TzvSqlContext* aContext, bool aNeedData, int32_t& aRecordsRead,
                                   TzvSqlTableProxy* aOldResult);
  // The grouping table (grouping columns, then one source column per aggregate); aSourceFields gets the bound
  // source field of every grouping column.
  TzvSqlTableProxy* CreateGroupingTable(TzvSqlContext* aContext, int32_t aGroupCount, TzvSqlAggregateList* aAggList,
                                        std::vector<TzvSqlFieldProxy*>& aSourceFields);
  void CheckGroupedSelection(TzvSqlContext* aContext);
  bool ReachesOnlyThroughAggregates(TzvSqlContext* aContext, TzvSqlSELECT* aNested);
  // The grouped result from the ordered grouping table, which it frees.
  TzvSqlTableProxy* BuildGroupedResult(TzvSqlTableProxy* aGrouping, TzvSqlContext* aContext,
                                       TzvSqlAggregateList* aAggList,
                                       const std::vector<TzvSqlFieldProxy*>& aSourceFields);
  void DoCopyGrouped(TzvSqlTableProxy* aGrouping, TzvSqlTableProxy* aResult, int32_t aGroupCount,
                     const std::vector<TzvSqlFieldProxy*>& aSourceFields, TGrouperData& aData);
  bool GroupRowCallback(TGrouperData& aData);
  void WriteGroupRow(TGrouperData& aData);
  // Grouping by hash over one source: one read of the source feeds each group's own accumulators, then the groups'
  // result rows go to a new result table in the order of their grouping values (aGrouping lends its record to the
  // result expressions). Nil when the grouping columns, the aggregates or the number of groups do not suit it.
  TzvSqlTableProxy* GroupByHash(TzvSqlContext* aContext, TzvSqlTableProxy* aGrouping, TzvSqlAggregateList* aAggList,
                                const std::vector<TzvSqlFieldProxy*>& aSourceFields, int32_t& aRecordsRead);
  // Traversal callback: points column references at grouping-table fields (remembered in aData).
  void RebindToGroupingTable(TzvSqlNode* aNode, TRebindData& aData);
  // Rebinds every tree of aData (aData.Restore gives the fields back).
  void RebindTrees(TRebindData& aData);

  // Aggregates without GROUP BY: the one-row result.
  TzvSqlTableProxy* ExecuteAggregated(TzvSqlContext* aContext, bool aNeedData, TzvSqlTableProxy* aOldResult,
                                      int32_t& aRecordsRead);
  void CheckAggregatedSelection(TzvSqlContext* aContext, bool aFlag);
  // CheckAggregatedSelection(aContext, true) once per binding: the selection's columns and types hold while the
  // binding does (a parameter of another type unbinds the statement). Raises on every run while the check fails.
  void CheckAggregatedSelectionOnce(TzvSqlContext* aContext);
  bool AllColumnsPureAggregates(TzvSqlAggregateList* aAggList);
  // AllColumnsPureAggregates's answer, kept for the binding.
  bool PureAggregateColumns();
  // CollectAggregates into aList, left as it is when it already holds the aggregates the binding kept.
  void CollectRunAggregates(TzvSqlContext* aContext, TzvSqlAggregateList* aList);
  TzvSqlTableProxy* BuildAggregateRow(TzvSqlContext* aContext, bool aNeedData, int32_t& aRecordsRead,
                                      TzvSqlTableProxy* aOldResult, TzvSqlAggregateList* aAggList);
  static bool AggregateRowHandler(TAggCalcDataPacket& aPacket);
  // "singlecolumnindex": one key field, at the position the ORDER BY scope gives the field (0).
  static TzvIndexDescriptor* BuildSingleColumnIndex(TzvSqlFieldProxy* aField, bool aDescending);
  TzvSqlTableProxy* CreateAggregateSourceTable(TzvSqlContext* aContext, TzvSqlAggregateList* aAggList);
  TzvSqlTableProxy* BuildAggregateRowFromTable(TzvSqlTableProxy* aSource, TzvSqlContext* aContext,
                                               TzvSqlAggregateList* aAggList);
  // The row builder with every source table as a row range, made once; true when it was made now.
  bool EnsureRowBuilder(TzvSqlContext* aContext, TzvSqlDatabaseProxy* aDatabase);
  // Key iteration: whether the query is answered from the keys of an index of its one table; fills the index part
  // of aInfo and leaves the index active on the base table when it answers true.
  bool FindIterationIndex(TzvSqlContext* aContext, TzvSqlAggregateList* aAggList, TzvSqlKeyIterateInfo& aInfo);
  // The materialised flow's DISTINCT through key iteration: fills aResult and answers true, or false (nothing done)
  // when the query does not qualify.
  bool TryKeyIteration(TzvSqlContext* aContext, TzvSqlTableProxy* aResult, bool aProbe);
  // One key in index order (nil once at the end): 1 goes on, 2 stops.
  int32_t KeyIterationCallback(TzvSqlKeyIterateInfo& aInfo, const uint8_t* aKey);
  // Adds one to every count of the key just passed.
  void UpdateAggregates(TzvSqlKeyIterateInfo& aInfo);
  // The grouping table's sort; a seam: tests replace the code it answers.
  using TzvSqlGroupSortSeam = TzvResult (*)(TzvResult aSortResult);
  static TzvSqlGroupSortSeam& GroupSortSeam() noexcept;

  // ---- a scalar subquery's aggregate value without a result row (zvsqlTableExpGroup.cpp) ----
  // The value of a scalar subquery that is one aggregate row without GROUP BY: computed through the aggregates'
  // counters straight into a kept value, with no row written to and read back from the result table. True with
  // aValue when the query has that shape (one visible column of pure aggregates; no ORDER BY, DISTINCT, TOP, INTO;
  // not the COUNT(*) shortcut; HAVING is evaluated as on the table path); false, with nothing done, otherwise. The
  // value is recomputed exactly when the table path would recompute its result (zvsqlSelectVolatile), and passes
  // through the result column's field as the written row did, so it converts and raises as that row did.
  bool ScalarAggregateValue(TzvSqlContext* aContext, TzvVariant& aValue);
  // The shape test of ScalarAggregateValue, settled once per binding.
  bool ScalarAggregateShape();
  // The lone COUNT(*) factor of a query answered by counting its one table (no WHERE or HAVING), else nil.
  TzvSqlFacAgg* CountShortcutFactor();
  // The one-row result table of an aggregate query without GROUP BY: aOldResult when it has the columns (emptied
  // with aEmpty), else a new table (aOldResult is dropped); aCreated tells which. Raises for an aggregate whose
  // argument has an unsuitable type; the table is dropped then.
  TzvSqlTableProxy* AggregateRowTable(TzvSqlContext* aContext, TzvSqlTableProxy* aOldResult,
                                      TzvSqlAggregateList* aAggList, bool aEmpty, bool& aCreated);
  // Feeds the query's rows to the counters of aAggList (made by the caller), through the MIN/MAX one-row read where
  // it serves; on a table created now, HAVING's conditions are settled for the aggregate row.
  void RunAggregateRow(TzvSqlContext* aContext, TzvSqlAggregateList* aAggList, int32_t& aRecordsRead, bool aCreated);
  TzvVariant fScalarValue;
  bool fScalarKept = false;             // fScalarValue answers while the stamps below hold
  int64_t fScalarBindCount = -1;        // the binding it was computed under
  int64_t fScalarRunCount = -1;         // RunCount after it was computed (a table run since makes it stale)
  bool fScalarShape = false;            // ScalarAggregateShape's answer ...
  int64_t fScalarShapeBindCount = -1;   // ... under this binding
  // The aggregate factor the result column's value is (the column's wrappers hand its value on unchanged), read
  // directly by later runs; nil: the whole expression is evaluated. Settled by the first run of a binding, after
  // that run evaluated the whole expression, for the column expression fScalarFactorOf.
  TzvSqlFac* fScalarFactor = nullptr;
  const TzvSqlSimpleExpression* fScalarFactorOf = nullptr;
  int64_t fScalarFactorBindCount = -1;
  // What the last ScalarAggregateValue run left ready for the next one: its result table (checked: a BLOB or hidden
  // column goes the table's way) and the row builder (its column list cleared), under this binding and run count.
  struct TScalarFrame {
    int64_t BindCount = -1;
    int64_t RunCount = -1;
    const TzvSqlTableProxy* Table = nullptr;
    const TzvSqlRowBuilder* Builder = nullptr;
  };
  TScalarFrame fScalarFrame;
  int64_t fSelectionCheckedBindCount = -1; // the binding whose selection CheckAggregatedSelectionOnce passed
  bool fPureAggregates = false;            // PureAggregateColumns's answer ...
  int64_t fPureAggregatesBindCount = -1;   // ... under this binding
  // The aggregate list of ExecuteAggregated's runs, kept with the node: CollectAggregates leaves it as it is while it
  // holds the binding's aggregates. A run of this node inside a run (a routine calling itself) makes a list of its own.
  struct TAggListFree {
    void operator()(TzvSqlAggregateList* aList) const noexcept;
  };
  std::unique_ptr<TzvSqlAggregateList, TAggListFree> fRunAggList;
  bool fRunAggListLent = false;

  // ---- fields added by GROUP BY, aggregates and key iteration (zvsqlTableExpGroup.cpp) ----

private:
  // Frees the result table when the node owns it (owner cleared first) and forgets it.
  void DropResultTable();
  void FreeTopNodes();
};
