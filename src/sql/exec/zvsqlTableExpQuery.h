// Part of the query node model (zvsqlTableExp.h): the query-expression nodes and the join node's data.
//
// A query expression (TzvSqlTableExp) has exactly one first part (a join, a non-join query expression or a
// parenthesised query expression) followed by UNION/EXCEPT operands; each operand is a query term
// (TzvSqlNonJoinTableTerm) whose primaries are combined by INTERSECT; each primary (TzvSqlNonJoinTablePrimary) is a
// SELECT, a procedure call used as a table, or a parenthesised non-join query expression. Every node owns its
// children. This header routes the questions that need no execution through the tree; results are computed by the
// execution and set-operation modules.
#pragma once

#include <cstdint>
#include <vector>

#include "zvsqlBase.h"
#include "zvsqlTableExpFwd.h"
#include "zvsqlTableExpSelect.h"
#include "zvsqlTableProxy.h"

class TzvSqlCondExp;
class TzvSQLJoinColumns;
class IzvLifetimeMonitorRef;

// The operator that puts a query term after the previous part (the ordinal is streamed as int32).
enum class TzvSqlSetOp : int32_t { soUnion = 0, soExcept = 1 };
// The kind of a join (the ordinal is streamed as int32).
enum class TzvSqlJoinType : int32_t { jtCross = 0, jtInner, jtLeftOuter, jtRightOuter, jtFullOuter };

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlNonJoinTablePrimary: SELECT, procedure call, or "(" non-join query expression ")".

class TzvSqlNonJoinTablePrimary : public TzvSqlLockNode {
public:
  ZV_SQL_NODE(TzvSqlNonJoinTablePrimary)
  explicit TzvSqlNonJoinTablePrimary(TzvSqlNode* aParent) : TzvSqlLockNode(aParent) {}
  ~TzvSqlNonJoinTablePrimary() override;

  TzvSqlRootNode* ExecStatement() const noexcept { return FExecStatement; }
  void SetExecStatement(TzvSqlRootNode* aValue) noexcept { FExecStatement = aValue; }
  TzvSqlSELECT* SelectSt() const noexcept { return FSelectSt; }
  void SetSelectSt(TzvSqlSELECT* aValue) noexcept { FSelectSt = aValue; }
  TzvSqlNonJoinTableExp* NonJoinTableExp() const noexcept { return FNonJoinTableExp; }
  void SetNonJoinTableExp(TzvSqlNonJoinTableExp* aValue) noexcept { FNonJoinTableExp = aValue; }
  bool All() const noexcept { return FAll; }
  void SetAll(bool aValue) noexcept { FAll = aValue; }
  TzvSqlTableRefresher Refresh();
  // Execution, routed through the present part as the other questions are.
  TzvSqlTableProxy* GetResultTable(TzvSqlContext* aContext, bool aNeedData);
  int32_t Execute(TzvSqlContext* aContext, bool& aLiveResult, TzvSqlTableProxy*& aCursor, int32_t& aRecordsRead,
                  int32_t& aRowsAffected);
  void EnsureResultTable(TzvSqlContext* aContext, bool aNeedData);
  TzvSqlFieldProxy* FindField(TzvSqlContext* aContext, const TzvString& aDatabaseName, const TzvString& aTableName,
                              const TzvString& aColumnName, const TzvString& aSourceLoc, TzvString& aText);
  TzvSqlFieldProxy* MapResultField(TzvSqlContext* aContext, TzvSqlFieldProxy* aField);

  void Clear();
  void Assign(const TzvSqlNode& aSource) override;
  bool Equals(const TzvSqlNode* aNode) const override;
  TzvString ToString() const override;
  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;

  bool IsResultTable(TzvSqlTableProxy* aTable);
  bool IsSelectInto() const;
  bool IsOrdered() const;
  bool RefersTo(const TzvString& aTableName);
  bool RefersTo2(const TzvString& aTableName, const TzvString& aColumnName);
  bool RefersToContextVars(TzvSqlContext* aContext);
  bool RefersToTemp();
  bool DependsOn(TzvSqlContext* aContext, TzvSqlTableProxy* aTable);
  bool Simplify(TzvSqlContext* aContext);
  void Unbind();
  // Filter use: the SELECT (a primary without one refuses).
  bool WhereIsValidFilterStatement();
  void BindWhere(TzvSqlContext* aContext);
  TzvSqlTriStateBool EvaluateWhere(TzvSqlContext* aContext);
  TzvVariant EvaluateFirst(TzvSqlContext* aContext);

  TzvSqlRootNode* FExecStatement = nullptr;
  TzvSqlSELECT* FSelectSt = nullptr;
  TzvSqlNonJoinTableExp* FNonJoinTableExp = nullptr;
  bool FAll = false;
};

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlNonJoinTableTerm: a first primary and further primaries combined by INTERSECT; also a UNION/EXCEPT operand.

class TzvSqlNonJoinTableTerm : public TzvSqlLockNode {
public:
  ZV_SQL_NODE(TzvSqlNonJoinTableTerm)
  explicit TzvSqlNonJoinTableTerm(TzvSqlNode* aParent) : TzvSqlLockNode(aParent) {}
  ~TzvSqlNonJoinTableTerm() override;

  TzvSqlNonJoinTablePrimary* NonJoinTablePrimary() const noexcept { return FNonJoinTablePrimary; }
  void SetNonJoinTablePrimary(TzvSqlNonJoinTablePrimary* aValue) noexcept { FNonJoinTablePrimary = aValue; }
  bool All() const noexcept { return FAll; }
  void SetAll(bool aValue) noexcept { FAll = aValue; }
  TzvSqlSetOp SetOp() const noexcept { return FSetOp; }
  void SetSetOp(TzvSqlSetOp aValue) noexcept { FSetOp = aValue; }
  // Appends and sets the primary's ALL flag.
  void AddSetPrimary(TzvSqlNonJoinTablePrimary* aSetPrimary, bool aAll);
  // Appends only (stream, copy).
  void AddSetPrimary(TzvSqlNonJoinTablePrimary* aSetPrimary);
  int32_t SetPrimariesCount() const noexcept { return static_cast<int32_t>(FSetPrimaries.size()); }
  TzvSqlNonJoinTablePrimary* GetSetPrimary(int32_t aIndex) const;
  TzvSqlTableProxy* ResultTable() const noexcept { return FResultTable; }
  TzvSqlTableRefresher Refresh();
  // The INTERSECT of the primaries in a new temporary table owned by the term.
  TzvSqlTableProxy* ComputeIntersection(TzvSqlContext* aContext);
  // Execution, routed through the present part as the other questions are.
  TzvSqlTableProxy* GetResultTable(TzvSqlContext* aContext, bool aNeedData);
  int32_t Execute(TzvSqlContext* aContext, bool& aLiveResult, TzvSqlTableProxy*& aCursor, int32_t& aRecordsRead,
                  int32_t& aRowsAffected);
  void EnsureResultTable(TzvSqlContext* aContext, bool aNeedData);
  TzvSqlFieldProxy* FindField(TzvSqlContext* aContext, const TzvString& aDatabaseName, const TzvString& aTableName,
                              const TzvString& aColumnName, const TzvString& aSourceLoc, TzvString& aText);
  TzvSqlFieldProxy* MapResultField(TzvSqlContext* aContext, TzvSqlFieldProxy* aField);

  void Clear();
  void Assign(const TzvSqlNode& aSource) override;
  bool Equals(const TzvSqlNode* aNode) const override;
  TzvString ToString() const override;
  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;

  bool IsResultTable(TzvSqlTableProxy* aTable);
  bool IsSelectInto() const;
  bool IsOrdered() const;
  bool RefersTo(const TzvString& aTableName);
  bool RefersTo2(const TzvString& aTableName, const TzvString& aColumnName);
  bool RefersToContextVars(TzvSqlContext* aContext);
  bool RefersToTemp();
  bool DependsOn(TzvSqlContext* aContext, TzvSqlTableProxy* aTable);
  bool Simplify(TzvSqlContext* aContext);
  void Unbind();
  bool WhereIsValidFilterStatement();
  void BindWhere(TzvSqlContext* aContext);
  TzvSqlTriStateBool EvaluateWhere(TzvSqlContext* aContext);
  TzvVariant EvaluateFirst(TzvSqlContext* aContext);

  TzvSqlNonJoinTablePrimary* FNonJoinTablePrimary = nullptr;
  bool FAll = false;
  TzvSqlSetOp FSetOp = TzvSqlSetOp::soUnion;
  // INTERSECT operands in order (the list exists from the first AddSetPrimary; empty means none).
  std::vector<TzvSqlNonJoinTablePrimary*> FSetPrimaries;
  TzvSqlTableProxy* FResultTable = nullptr;

private:
  void DropResultTable();
  TzvSqlNonJoinTablePrimary* First() const;
  // Whether the test holds for the first primary or a further one (in order; the first true ends the search).
  template <class F> bool AnyPrimary(F aTest);
};

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlNonJoinTableExp: exactly one query term.

class TzvSqlNonJoinTableExp : public TzvSqlLockNode {
public:
  ZV_SQL_NODE(TzvSqlNonJoinTableExp)
  explicit TzvSqlNonJoinTableExp(TzvSqlNode* aParent) : TzvSqlLockNode(aParent) {}
  ~TzvSqlNonJoinTableExp() override;

  TzvSqlNonJoinTableTerm* NonJoinTableTerm() const noexcept { return FNonJoinTableTerm; }
  void SetNonJoinTableTerm(TzvSqlNonJoinTableTerm* aValue) noexcept { FNonJoinTableTerm = aValue; }
  TzvSqlTableProxy* ResultTable() const;
  TzvSqlTableRefresher Refresh();
  // Execution, routed through the present part as the other questions are.
  TzvSqlTableProxy* GetResultTable(TzvSqlContext* aContext, bool aNeedData);
  int32_t Execute(TzvSqlContext* aContext, bool& aLiveResult, TzvSqlTableProxy*& aCursor, int32_t& aRecordsRead,
                  int32_t& aRowsAffected);
  void EnsureResultTable(TzvSqlContext* aContext, bool aNeedData);
  TzvSqlFieldProxy* FindField(TzvSqlContext* aContext, const TzvString& aDatabaseName, const TzvString& aTableName,
                              const TzvString& aColumnName, const TzvString& aSourceLoc, TzvString& aText);
  TzvSqlFieldProxy* MapResultField(TzvSqlContext* aContext, TzvSqlFieldProxy* aField);

  void Clear();
  void Assign(const TzvSqlNode& aSource) override;
  bool Equals(const TzvSqlNode* aNode) const override;
  TzvString ToString() const override;
  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;

  bool IsResultTable(TzvSqlTableProxy* aTable);
  bool IsSelectInto() const;
  bool IsOrdered() const;
  bool RefersTo(const TzvString& aTableName);
  bool RefersTo2(const TzvString& aTableName, const TzvString& aColumnName);
  bool RefersToContextVars(TzvSqlContext* aContext);
  bool RefersToTemp();
  bool DependsOn(TzvSqlContext* aContext, TzvSqlTableProxy* aTable);
  bool Simplify(TzvSqlContext* aContext);
  void Unbind();
  bool WhereIsValidFilterStatement();
  void BindWhere(TzvSqlContext* aContext);
  TzvSqlTriStateBool EvaluateWhere(TzvSqlContext* aContext);
  TzvVariant EvaluateFirst(TzvSqlContext* aContext);

  TzvSqlNonJoinTableTerm* FNonJoinTableTerm = nullptr;

private:
  TzvSqlNonJoinTableTerm* Term() const;
};

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlJoinTableExp: one joined table of a FROM clause (data and node operations; binding and results live with
// the join execution).

class TzvSqlJoinTableExp : public TzvSqlLockNode, public IzvSqlMetaTableBaseOwner {
public:
  ZV_SQL_NODE(TzvSqlJoinTableExp)
  // Creates the scratch list and the join column list.
  explicit TzvSqlJoinTableExp(TzvSqlNode* aParent);
  ~TzvSqlJoinTableExp() override;
  void BeforeDestruction() override;

  TzvSqlCondExp* CondExp() const noexcept { return FCondExp; }
  void SetCondExp(TzvSqlCondExp* aValue) noexcept { FCondExp = aValue; }
  TzvSqlJoinType JoinType() const noexcept { return FJoinType; }
  void SetJoinType(TzvSqlJoinType aValue) noexcept { FJoinType = aValue; }
  bool Natural() const noexcept { return FNatural; }
  void SetNatural(bool aValue) noexcept { FNatural = aValue; }
  TzvSqlUsingList* UsingList() const noexcept { return FUsingList; }
  void SetUsingList(TzvSqlUsingList* aValue) noexcept { FUsingList = aValue; }
  TzvSqlTableRef* TableRef1() const noexcept { return FTableRef1; }
  TzvSqlTableRef* TableRef2() const noexcept { return FTableRef2; }
  // Free the reference held before and take the new one.
  void SetTableRef1(TzvSqlTableRef* aValue);
  void SetTableRef2(TzvSqlTableRef* aValue);
  TzvSqlRowBuilder* RowBuilder() const noexcept { return FRowBuilder; }

  // Frees the join columns (and the expressions the list owns); the join execution fills them.
  void ClearColumns();
  // Under the statement lock: the join columns, the USING condition, both references, ON and USING.
  void Clear();
  void Assign(const TzvSqlNode& aSource) override;
  bool Equals(const TzvSqlNode* aNode) const override;
  TzvString ToString() const override;
  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;

  // Binds while unbound (the join execution's BindJoin); the USING or the ON condition depends on the table.
  bool DependsOn(TzvSqlContext* aContext, TzvSqlTableProxy* aTable);
  bool Simplify(TzvSqlContext* aContext);
  bool RefersTo(const TzvString& aTableName);
  bool RefersTo(const TzvString& aTableName, const TzvString& aColumnName);
  bool RefersToContextVars(TzvSqlContext* aContext);
  bool RefersToTemp();
  bool IsResultTable(TzvSqlTableProxy* aTable);

  // ---- fields, in declaration order ----
  TzvRef<IzvRequestCloseHandlerEvent> sjteRequestClose;
  TzvSqlTableRef* FTableRef1 = nullptr;
  TzvSqlTableRef* FTableRef2 = nullptr;
  TzvSqlCondExp* FCondExp = nullptr;
  TzvSqlJoinType FJoinType = TzvSqlJoinType::jtCross;
  bool FNatural = false;
  bool Bound = false;
  bool Binding = false;
  TzvSqlTableProxy* TL2 = nullptr;
  TzvSqlTableProxy* TR2 = nullptr;
  TzvRef<IzvLifetimeMonitorRef> TL2Monitor;
  TzvRef<IzvLifetimeMonitorRef> TR2Monitor;
  TzvSqlTableRefresher RL;
  TzvSqlTableRefresher RR;
  TzvSQLJoinColumns* Columns = nullptr;
  TzvSqlRowBuilder* FRowBuilder = nullptr;
  TzvSqlUsingList* FUsingList = nullptr;
  TzvSqlCondExp* UsingCondExp = nullptr;
  TzvSqlTableProxy* FResultTable = nullptr;
  bool HaveData = false;
  bool FIsDependent = false;
  bool fHasMetatable = false;
  bool fHaveCheckedMetaTables = false;
  TzvList* SelectionFieldRefs = nullptr;
  TzvSqlContext* FLastContext = nullptr;
  int32_t FLastContextID = -1;
  int32_t FLastGeneration = -1;
  int64_t FLastRecordsRead = -1;

  // ---- join binding, resolution and result table (zvsqlTableExpJoinBind.cpp, zvsqlTableExpJoinResolve.cpp,
  // zvsqlTableExpJoinResult.cpp) ----
  // Binds once (lazily; a re-entrant call returns at once): clause checks, both inputs opened with the join as
  // owner, the NATURAL/USING condition and the join column list.
  void BindJoin(TzvSqlContext* aContext);
  // A one-column expression bound to aField of the input aRef.
  TzvSqlSimpleExpression* CreateColumnExpression(TzvSqlNode* aParent, TzvSqlTableRef* aRef, TzvSqlFieldProxy* aField);
  // COALESCE of the two inputs' columns (the field whose type wins propagation first), owned by the column list.
  TzvSqlSimpleExpression* CreateMergedColumn(TzvSqlFieldProxy* aLeft, TzvSqlFieldProxy* aRight, bool aStrict);
  // The owning statement reads a system table (remembered); the tables the join owns answer with it.
  bool HasMetaTableBase();
  bool OwnerHasMetaTableBase() override { return HasMetaTableBase(); }
  TzvSqlFieldProxy* BindColumn(TzvSqlContext* aContext, bool aInAggregate, const TzvString& aDatabaseName,
                               const TzvString& aTableName, const TzvString& aColumnName, const TzvString& aSourceLoc,
                               TzvSqlNode*& aBindingNode, TzvSqlBindingStyle& aBindingStyle, bool& aIsOuterReference,
                               bool aMustSucceed) override;
  TzvSqlTableProxy* FindTable(TzvSqlContext* aContext, TzvSqlNode* aOwner, const TzvString& aDatabaseName,
                              const TzvString& aTableName);
  // A qualified column looked up from outside: the field of the result table; an unqualified one: the input's.
  TzvSqlFieldProxy* FindField(TzvSqlContext* aContext, const TzvString& aDatabaseName, const TzvString& aTableName,
                              const TzvString& aColumnName, const TzvString& aSourceLoc);
  TzvSqlFieldProxy* MapResultField(TzvSqlContext* aContext, TzvSqlFieldProxy* aField);
  // The input fields of table aName (merged columns never), for "aName.*"; the result table, or nil.
  TzvSqlTableProxy* GetFieldsFromTable(const TzvString& aName, std::vector<TzvSqlFieldProxy*>& aList,
                                       TzvSqlContext* aContext);
  bool IsAmbiguousColumn(const TzvString& aColumnName);
  void EnsureResultTable(bool aNeedData, TzvSqlContext* aContext);
  TzvSqlTableProxy* CreateResultTable(bool aNeedData, TzvSqlContext* aContext, TzvSqlTableProxy* aReuse,
                                      int32_t& aRecordsRead);
  TzvSqlTableProxy* BuildResultTable(bool aNeedData, TzvSqlContext* aContext, TzvSqlTableProxy* aReuse,
                                     int32_t& aRecordsRead);
  TzvSqlTableProxy* GetResultTable(TzvSqlContext* aContext);
  // A fresh result whose open cursor goes to the caller; never live.
  int32_t Execute(TzvSqlContext* aContext, bool& aLiveResult, TzvSqlTableProxy*& aCursor, int32_t& aRecordsRead);
  // RefreshResult when the rows depend on outer values or run inside a routine or loop; else empty.
  TzvSqlTableRefresher Refresh();
  void RefreshResult(TzvSqlContext* aContext);
  // An input's close request (another session's thread): unbinds only while the statement is not in use.
  void HandleRequestClose();
  // Gives every binding up; an input freed elsewhere is forgotten, never touched.
  void Unbind();
  bool IsInRoutineOrLoop() const;
  // The bound state and the result table go (the destructor's first step).
  void ReleaseJoin();

  // ---- fields added by the join execution ----
  // Fills of the result table so far (a probe for tests: a second request in one context must not fill again).
  int64_t FillCount = 0;
  // Test seam, off at 0: the fill's post of row N (counted from 1) fails as a failing write of the result table
  // would. Armed, the fill writes its rows through a row procedure of its own (so a merge join steps aside); at 0 the
  // fill runs exactly as without the seam.
  int64_t TestFailPostAtRow = 0;
};

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlTableExp: a query expression; a statement of its own.

class TzvSqlTableExp : public TzvSqlRootNode {
public:
  ZV_SQL_NODE(TzvSqlTableExp)
  explicit TzvSqlTableExp(TzvSqlNode* aParent);
  ~TzvSqlTableExp() override;

  bool IsTableExpNode() const noexcept override { return true; }

  TzvSqlJoinTableExp* JoinTableExp() const noexcept { return FJoinTableExp; }
  void SetJoinTableExp(TzvSqlJoinTableExp* aValue) noexcept { FJoinTableExp = aValue; }
  TzvSqlNonJoinTableExp* NonJoinTableExp() const noexcept { return FNonJoinTableExp; }
  void SetNonJoinTableExp(TzvSqlNonJoinTableExp* aValue) noexcept { FNonJoinTableExp = aValue; }
  TzvSqlTableExp* NestedTableExp() const noexcept { return FNestedTableExp; }
  void SetNestedTableExp(TzvSqlTableExp* aValue) noexcept { FNestedTableExp = aValue; }
  TzvSqlTableProxy* ResultTable() const noexcept { return FResultTable; }
  // Sets the term's operator and ALL flag and appends it.
  void AddSetTerm(TzvSqlNonJoinTableTerm* aSetTerm, TzvSqlSetOp aSetOp, bool aAll);
  // Appends only (stream, copy).
  void AddSetTerm(TzvSqlNonJoinTableTerm* aSetTerm);
  int32_t SetTermCount() const noexcept { return static_cast<int32_t>(FSetTerms.size()); }
  TzvSqlNonJoinTableTerm* GetSetTerm(int32_t aIndex) const;
  TzvSqlTableRefresher Refresh();
  // The UNION/EXCEPT operands applied in order to the present part, in a new temporary table owned by this node.
  TzvSqlTableProxy* ComputeSetOperations(TzvSqlContext* aContext);
  // Execution, routed through the present part as the other questions are.
  TzvSqlTableProxy* GetResultTable(TzvSqlContext* aContext, bool aNeedData);
  int32_t Execute(TzvSqlContext* aContext, bool& aLiveResult, TzvSqlTableProxy*& aCursor, int32_t& aRecordsRead,
                  int32_t& aRowsAffected) override;
  void EnsureResultTable(TzvSqlContext* aContext, bool aNeedData);
  TzvSqlFieldProxy* FindField(TzvSqlContext* aContext, const TzvString& aDatabaseName, const TzvString& aTableName,
                              const TzvString& aColumnName, const TzvString& aSourceLoc, TzvString& aText);
  TzvSqlFieldProxy* MapResultField(TzvSqlContext* aContext, TzvSqlFieldProxy* aField);

  void Clear();
  void Assign(const TzvSqlNode& aSource) override;
  bool Equals(const TzvSqlNode* aNode) const override;
  TzvString ToString() const override;
  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;

  // The parts bind themselves when used.
  void Bind(bool, TzvSqlContext*) override {}
  void Unbind() override;
  bool WhereIsValidFilterStatement() override;
  void BindWhere(TzvSqlContext* aContext) override;
  TzvSqlTriStateBool EvaluateWhere(TzvSqlContext* aContext) override;
  TzvVariant EvaluateFirst(TzvSqlContext* aContext) override;
  bool RefersTo(const TzvString& aTableName) override;
  bool RefersTo2(const TzvString& aTableName, const TzvString& aColumnName) override;
  bool RefersToContextVars(TzvSqlContext* aContext) override;
  bool Simplify(TzvSqlContext* aContext) override;

  bool RefersToTemp();
  bool DependsOn(TzvSqlContext* aContext, TzvSqlTableProxy* aTable);
  bool IsResultTable(TzvSqlTableProxy* aTable);
  bool IsSelectInto() const;
  bool IsView() const;
  bool IsFullJoin(TzvSqlJoinTableExp*& aJoinTableExp) const;
  bool IsLeftOrRightJoin(TzvSqlJoinTableExp*& aJoinTableExp) const;

  TzvSqlJoinTableExp* FJoinTableExp = nullptr;
  TzvSqlNonJoinTableExp* FNonJoinTableExp = nullptr;
  TzvSqlTableExp* FNestedTableExp = nullptr;
  // UNION/EXCEPT operands in order (empty means none).
  std::vector<TzvSqlNonJoinTableTerm*> FSetTerms;
  TzvSqlTableProxy* FResultTable = nullptr;

private:
  void DropResultTable();
  // Whether the test holds for the nested, join or non-join part or a set term (in order; the first true ends it).
  template <class F> bool AnyPart(F aTest);
  // The first primary of a non-join part without set operations (filter use); raises the filter refusals.
  TzvSqlNonJoinTableExp* FilterPart() const;
};
