// Boolean conditions: a condition (TzvSqlCondExp) is an OR list of terms, a term (TzvSqlCondTerm) an AND list of
// factors, a factor (TzvSqlCondFactor) an optional NOT over one predicate (a TzvSqlCP descendant: comparison,
// BETWEEN, IN, IS, LIKE ...). The unit holds the three list nodes with their three-valued evaluation (Kleene logic,
// whatever the operand order), per-context caching and known values, the rewriting steps of simplification, the
// questions the planner asks the tree, the predicate base, the relation-operator tables, the parenthesised-condition
// factor and the seam through which subquery predicates reach the query layer.
//
// Three-valued logic: OR is TRUE when any term is TRUE, else UNKNOWN when any is UNKNOWN, else FALSE; AND the dual;
// NOT UNKNOWN is UNKNOWN. Evaluation stops at the first deciding value (a TRUE term, a FALSE factor).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "zvsqlCondExp.h"
#include "zvsqlExprNode.h"

class TzvStringList;
class TzvSqlCP;
class TzvSqlCondExp;
class TzvSqlCondTerm;
class TzvSqlCondFactor;
class TzvSqlTableRef;

// A value fixed by the planner so that a factor or term need not be evaluated.
enum class TzvSqlKnownValue : uint8_t { kvUnknown = 0, kvFalse = 1, kvTrue = 2 };

// ---- relation-operator tables ----
// The operator of NOT (a op b).
TzvSqlRelOp zvSqlNotRelOp(TzvSqlRelOp aOp) noexcept;
// The operator of b op' a for a op b; roNone when the comparison cannot be turned around.
TzvSqlRelOp zvSqlMirrorRelOp(TzvSqlRelOp aOp) noexcept;
// The operator as printed: "=", "<=", "<", ">", ">=", "<>", "%", "%%", "IN", "NOTIN"; empty for roNone.
const char16_t* zvSqlRelOpText(TzvSqlRelOp aOp) noexcept;

// More than this many OR terms and a condition is left as it is by simplification.
inline constexpr int32_t zvSqlMaxSimplifyTerms = 30;

using TzvSqlCondFactorArray = std::vector<TzvSqlCondFactor*>;

// ---------------------------------------------------------------------------------------------------------------
// The seam to the query layer: subquery predicates (quantified comparisons, EXISTS, UNIQUE, MATCH) hold their
// subquery as a node and ask these operations about it. The query layer installs them; without them a subquery
// predicate raises "Subqueries are not available in this context" when asked for a value.

enum class TzvSqlMatchOption : uint8_t { moUnspec = 0, moPartial = 1, moFull = 2 };

struct TzvSqlSubqueryOps {
  // x op ALL (subquery) / x op ANY (subquery) with (subquery, context, op, x): True, False or Null.
  std::function<TzvVariant(TzvSqlNode*, TzvSqlContext*, TzvSqlRelOp, const TzvVariant&)> CheckAllValues, CheckAnyValue;
  // EXISTS: the subquery yields a row.
  std::function<bool(TzvSqlNode* aSubQuery, TzvSqlContext* aContext)> CheckNonEmpty;
  // UNIQUE: no two rows are equal.
  std::function<bool(TzvSqlNode* aSubQuery, TzvSqlContext* aContext)> CheckNoDups;
  // x MATCH [UNIQUE] [PARTIAL | FULL] (subquery).
  std::function<bool(TzvSqlNode* aSubQuery, TzvSqlContext* aContext, const TzvVariant& aValue,
                     TzvSqlMatchOption aOption, bool aUnique)>
      Match;
  // The selected column matched against aExpectedType; several columns refused unless aSeveralColumnsAllowed.
  std::function<void(TzvSqlNode* aSubQuery, TzvSqlContext* aContext, TzvFieldType aExpectedType,
                     bool aSeveralColumnsAllowed)>
      MatchType;
  std::function<bool(TzvSqlNode* aSubQuery, TzvSqlContext* aContext, TzvSqlTableProxy* aTable)> DependsOn;
  // Binds the subquery; answers whether it refers to an outer query (its dependent flag).
  std::function<bool(TzvSqlNode* aSubQuery, TzvSqlContext* aContext)> BindIsDependent;
  // The dependent flag as the last binding left it.
  std::function<bool(TzvSqlNode* aSubQuery)> IsDependent;
  std::function<bool(TzvSqlNode* aSubQuery, TzvSqlContext* aContext)> Simplify;
  std::function<void(TzvSqlNode* aSubQuery)> Unbind;
  std::function<bool(TzvSqlNode* aSubQuery, const TzvString& aTableName, const TzvString& aColumnName)> RefersTo;
  std::function<bool(TzvSqlNode* aSubQuery, TzvSqlContext* aContext)> RefersToContextVars;
  std::function<bool(TzvSqlNode* aSubQuery, const TzvString& aAliasName, TzvStringList* aQualRefList)>
      AllColumnReferencesQualified;
};

// The installed operations (empty members until the query layer installs them).
TzvSqlSubqueryOps& zvSqlSubqueryOps();
// "Subqueries are not available in this context".
[[noreturn]] void zvSqlRaiseNoSubqueries();

// A column whose value is its bytes in the current record as stored: no BLOB, no calculated column, no type the SQL
// layer maps to another, of a table that keeps its records (the system metadata tables build theirs on the fly).
// Predicates read such a column's record bytes in place of its value.
bool zvSqlRecordField(TzvSqlFieldProxy* aField);

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlCP: the predicate of a condition factor. Abstract operations are implemented by every predicate class.

class TzvSqlCP : public TzvSqlExprNode {
public:
  using TzvSqlExprNode::TzvSqlExprNode;

  // ---- virtual operations added, in slot order ----
  // Determines and checks the operand types once; the base sets TypeChecked.
  virtual void CheckType(TzvSqlContext* aContext);
  // The predicate has the form "column of aTable, operator, argument" and can bound an index range. aArgExpression
  // is not owned by the caller.
  virtual bool IsRelationTo(TzvSqlContext* aContext, TzvSqlTableProxy* aTable, TzvSqlFieldProxy*& aFieldReferenced,
                            TzvSqlRelOp& aRelOp, TzvSqlNode*& aArgExpression, bool& aSameCase, bool& aIsNullTest,
                            bool aRaiseExceptions);
  virtual bool IsRelationOnlyTo(const TzvString& aTableName);
  // A column of one table related to a column of another (a join condition).
  virtual bool IsSimpleRelationBetween(TzvSqlContext* aContext, TzvSqlTableProxy* aTable1, TzvSqlTableProxy* aTable2,
                                       TzvSqlFieldProxy*& aT1Col, TzvSqlFieldProxy*& aT2Col, bool aUpperLowerAccepted);
  // A bare value expression without an operator.
  virtual bool IsSimpleExpression();
  // The base raises the type mismatch unless aExpectedType is Boolean.
  virtual void MatchType(TzvSqlContext* aContext, TzvFieldType aExpectedType);
  virtual bool AllColumnReferencesQualified(const TzvString& aAliasName, TzvStringList* aQualRefList) = 0;
  virtual bool AlterTableRef(const TzvString& aNewTableName, const TzvString& aNewColumnName);
  // Frees and clears the owned operands.
  virtual void Clear() = 0;
  virtual bool DependsOn(TzvSqlContext* aContext, TzvSqlTableProxy* aTable) = 0;
  virtual TzvString GetTitle(bool aQualified) = 0;
  virtual TzvLocaleDescriptor* GetLocaleDesc(TzvSqlContext* aContext);
  virtual void GetValue(TzvSqlContext* aContext, TzvVariant& aValue) = 0;
  // The predicate's truth without building its value, where the kind can answer it for this row; false otherwise
  // (GetValue answers).
  virtual bool GetTruth(TzvSqlContext*, TzvSqlTriStateBool&) { return false; }
  virtual bool IsBoolean(TzvSqlContext* aContext);
  virtual bool IsConstantFilterOn(const TzvString& aTableName);
  virtual bool IsConstantFilterOn(TzvSqlContext* aContext, TzvSqlTableProxy* aTable1);
  virtual bool IsConstantFilterOn(TzvSqlContext* aContext, TzvSqlTableProxy* aTable1, TzvString& aColumnName);
  virtual bool IsCorrelatedSubquery(TzvSqlContext* aContext) = 0;
  virtual bool IsDeterministic(TzvSqlContext* aContext, bool aWithinRow) = 0;
  virtual bool IsFieldFrom(TzvSqlContext* aContext, TzvSqlTableProxy* aTable, bool aSameCase,
                           TzvSqlFieldProxy*& aFieldReferenced);
  virtual bool IsLocalVariable(TzvSqlContext* aContext, TzvString& aLocalName);
  virtual bool IsNonNullFilterOn(const TzvString& aTableName);
  virtual bool IsValidFilterStatement() = 0;
  virtual bool RefersTo(const TzvString& aTableName) = 0;
  virtual bool RefersTo(const TzvString& aTableName, const TzvString& aColumnName) = 0;
  virtual bool RefersToContextVars(TzvSqlContext* aContext) = 0;
  virtual bool RequiresTableScan(TzvSqlContext* aContext);
  // One rewriting step inside the predicate; true when something changed.
  virtual bool Simplify(TzvSqlContext* aContext) = 0;
  virtual void Unbind() {}
  virtual void Validate(TzvSqlContext* aContext) = 0;

  // ---- overrides ----
  TzvFieldType GetType(TzvSqlContext*) override { return TzvFieldType::zvtBoolean; }
  int32_t GetSize(TzvSqlContext*) override { return 1; }
  int32_t GetDecimals(TzvSqlContext*) override { return 0; }
  void CheckIfStatic(TzvSqlContext*) override { senHasStaticValue = TzvSqlHasStaticValue::hsvNo; }

  // Whether the left type aA and the right type aB may be compared; a refused pair raises "Type mismatch (%s <> %s)
  // when comparing %s" with both internal type names and aText. The session options NONSTRICTASSIGNMENT and
  // EXTENDED_DATETIME_COMPATIBLE are read through this node's statement database.
  void CheckComparableTypes(TzvFieldType aA, TzvFieldType aB, const TzvString& aText) const;
  // The factor holding this predicate, nil when the parent is none.
  TzvSqlCondFactor* ParentFactor() const;

  bool TypeChecked = false;
};

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlCondFactor

class TzvSqlCondFactor : public TzvSqlExprNode {
public:
  ZV_SQL_NODE(TzvSqlCondFactor)
  explicit TzvSqlCondFactor(TzvSqlNode* aParent) : TzvSqlExprNode(aParent) {}
  ~TzvSqlCondFactor() override;

  bool UnaryNot() const noexcept { return FUnaryNot; }
  void SetUnaryNot(bool aValue) noexcept { FUnaryNot = aValue; }
  TzvSqlCP* CondPrimary() const noexcept { return FCondPrimary; }
  // Takes ownership; the previous predicate is freed.
  void SetCondPrimary(TzvSqlCP* aPrimary);
  // Hands the predicate over without freeing it.
  TzvSqlCP* ReleaseCondPrimary() noexcept;
  PTokenRecord Location() const noexcept { return FLocation; }
  void SetLocation(PTokenRecord aLocation) noexcept { FLocation = aLocation; }

  // ---- evaluation ----
  // Runs for every row a condition reads: a factor whose level keeps no value asks its predicate straight away.
  TzvSqlTriStateBool AsBoolean(TzvSqlContext* aContext) {
    if (cfKnownValue != TzvSqlKnownValue::kvUnknown)
      return cfKnownValue == TzvSqlKnownValue::kvTrue ? TzvSqlTriStateBool::tsbTrue : TzvSqlTriStateBool::tsbFalse;
    if (!KeepsNoValue()) return AsBooleanCached(aContext);
    TzvSqlTriStateBool result;
    if (!FCondPrimary->GetTruth(aContext, result)) return ValueTruth(aContext);
    if (FUnaryNot && result != TzvSqlTriStateBool::tsbUnknown)
      result = result == TzvSqlTriStateBool::tsbTrue ? TzvSqlTriStateBool::tsbFalse : TzvSqlTriStateBool::tsbTrue;
    return result;
  }
  void GetValue(TzvSqlContext* aContext, TzvVariant& aValue);
  bool IsBoolean(TzvSqlContext* aContext);
  TzvFieldType GetType(TzvSqlContext* aContext) override;
  int32_t GetSize(TzvSqlContext* aContext) override;
  int32_t GetDecimals(TzvSqlContext* aContext) override;
  TzvString GetTitle(bool aQualified);
  TzvLocaleDescriptor* GetLocaleDesc(TzvSqlContext* aContext);
  void MatchType(TzvSqlContext* aContext, TzvFieldType aExpectedType);
  void CheckIfStatic(TzvSqlContext* aContext) override;

  // ---- known values ----
  void SetAlwaysTrue();
  void SetAlwaysFalse();
  void SetUnknown();

  // ---- planner questions ----
  bool IsRelationTo(TzvSqlContext* aContext, TzvSqlTableProxy* aTable, TzvSqlFieldProxy*& aFieldReferenced,
                    TzvSqlRelOp& aRelOp, TzvSqlNode*& aArgExpression, bool& aSameCase, bool& aIsNullTest,
                    bool aRaiseExceptions);
  bool IsSimpleRelationBetween(TzvSqlContext* aContext, TzvSqlTableProxy* aTable1, TzvSqlTableProxy* aTable2,
                               TzvSqlFieldProxy*& aT1Col, TzvSqlFieldProxy*& aT2Col, bool aUpperLowerAccepted);
  bool IsConstantFilterOn(const TzvString& aTableName);
  bool IsConstantFilterOn(TzvSqlContext* aContext, TzvSqlTableProxy* aTable1);
  bool IsConstantFilterOn(TzvSqlContext* aContext, TzvSqlTableProxy* aTable1, TzvString& aColumnName);
  bool IsNonNullFilterOn(const TzvString& aTableName);
  bool IsRelationOnlyTo(const TzvString& aTableName);
  bool AlterTableRef(const TzvString& aNewTableName, const TzvString& aNewColumnName);
  bool IsCorrelationTo(const TzvString& aMasterTable, TzvString& aColumnName, TzvString& aCorrelatedColumn);
  bool IsCorrelationTo(const TzvString& aDetailTable);
  bool IsAggregate(bool aStrict) override;
  bool IsFieldFrom(TzvSqlContext* aContext, TzvSqlTableProxy* aTable, bool aSameCase,
                   TzvSqlFieldProxy*& aFieldReferenced);
  bool IsLocalVariable(TzvSqlContext* aContext, TzvString& aLocalName);
  bool IsCorrelatedSubquery(TzvSqlContext* aContext);
  TzvSqlCPContains* GetContainsPrimary() override;

  // ---- aggregations over the predicate ----
  bool DependsOn(TzvSqlContext* aContext, TzvSqlTableProxy* aTable);
  bool RefersTo(const TzvString& aTableName);
  bool RefersTo(const TzvString& aTableName, const TzvString& aColumnName);
  bool RefersToContextVars(TzvSqlContext* aContext);
  bool RequiresTableScan(TzvSqlContext* aContext);
  bool IsValidFilterStatement();
  bool IsDeterministic(TzvSqlContext* aContext, bool aWithinRow);
  bool AllColumnReferencesQualified(const TzvString& aAliasName, TzvStringList* aQualRefList);
  void Validate(TzvSqlContext* aContext);
  void Unbind();
  bool Simplify(TzvSqlContext* aContext);

  // ---- node operations ----
  void Assign(const TzvSqlNode& aSource) override;
  bool Equals(const TzvSqlNode* aNode) const override;
  // " NOT" before the predicate's text when negated.
  TzvString ToString() const override;
  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
  // Int32 1 when negated, else 0; then the predicate as a node.
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;

  bool FUnaryNot = false;
  TzvSqlCP* FCondPrimary = nullptr;
  // The join level from which the factor is evaluated (SetLevelDep).
  int32_t EvalLevel = 0;
  TzvSqlKnownValue cfKnownValue = TzvSqlKnownValue::kvUnknown;
  PTokenRecord FLocation = nullptr;

private:
  // AsBoolean through the value cache.
  TzvSqlTriStateBool AsBooleanCached(TzvSqlContext* aContext);
  // The truth of the predicate's value (NOT applied) when the predicate cannot answer its truth directly.
  TzvSqlTriStateBool ValueTruth(TzvSqlContext* aContext);
};

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlCondTerm: an AND list of factors.

class TzvSqlCondTerm : public TzvSqlExprNode {
public:
  ZV_SQL_NODE(TzvSqlCondTerm)
  explicit TzvSqlCondTerm(TzvSqlNode* aParent) : TzvSqlExprNode(aParent) {}
  ~TzvSqlCondTerm() override;

  // Appends an owned factor and returns it.
  TzvSqlCondFactor* AddCondFactor(TzvSqlCondFactor* aFactor);
  void InsertCondFactor(int32_t aIndex, TzvSqlCondFactor* aFactor);
  // Frees and removes the factor at aIndex.
  void DeleteCondFactor(int32_t aIndex);
  // Removes without freeing; "Factor not found" when aItem is not in the term.
  void RemoveFactor(TzvSqlCondFactor* aItem);
  int32_t CondFactorCount() const noexcept { return static_cast<int32_t>(fCondFactorList.size()); }
  int32_t GetCondFactorCount() const noexcept { return CondFactorCount(); }
  TzvSqlCondFactor* CondFactor(int32_t aIndex) const { return fCondFactorList.at(static_cast<size_t>(aIndex)); }
  TzvSqlCondFactor* GetCondFactor(int32_t aIndex) const { return CondFactor(aIndex); }
  const TzvSqlCondFactorArray& CondFactorList() const noexcept { return fCondFactorList; }
  PTokenRecord Location() const noexcept { return FLocation; }

  // ---- evaluation ----
  TzvSqlTriStateBool AsBoolean(TzvSqlContext* aContext) {
    if (ctKnownValue != TzvSqlKnownValue::kvUnknown)
      return ctKnownValue == TzvSqlKnownValue::kvTrue ? TzvSqlTriStateBool::tsbTrue : TzvSqlTriStateBool::tsbFalse;
    return KeepsNoValue() ? AsBooleanLevel(INT32_MIN, aContext) : AsBooleanCached(aContext);
  }
  // Factors whose EvalLevel is below aLevel count as TRUE.
  TzvSqlTriStateBool AsBooleanLevel(int32_t aLevel, TzvSqlContext* aContext);
  void GetValue(TzvSqlContext* aContext, TzvVariant& aValue);
  bool IsBoolean(TzvSqlContext* aContext);
  TzvFieldType GetType(TzvSqlContext* aContext) override;
  int32_t GetSize(TzvSqlContext* aContext) override;
  int32_t GetDecimals(TzvSqlContext* aContext) override;
  TzvString GetTitle(bool aQualified);
  TzvLocaleDescriptor* GetLocaleDesc(TzvSqlContext* aContext);
  void MatchType(TzvSqlContext* aContext, TzvFieldType aExpectedType);
  void CheckIfStatic(TzvSqlContext* aContext) override;
  // Recomputes ctKnownValue from the factors' known values.
  void UpdateKnownValue();

  // ---- planner questions ----
  // aRangeTables: the tables of the join plan's row ranges, in plan order.
  void SetLevelDep(TzvSqlContext* aContext, const std::vector<TzvSqlTableProxy*>& aRangeTables);
  bool HasFiltersOn(const TzvString& aAliasName, TzvSqlCondFactorArray& aCondFactors);
  // aList receives a new list of the factors that relate only to the table (the caller owns the list, not the
  // factors); stays nil when there is none.
  bool GetOneSidedFactors(const TzvString& aTableName, TzvSqlCondFactorArray*& aList);
  bool IsCorrelationTo(const TzvString& aMasterTable, TzvString& aColumnName, TzvString& aCorrelatedColumn);
  bool IsCorrelationTo(const TzvString& aDetailTable);
  bool IsAggregate(bool aStrict) override;
  bool IsFieldFrom(TzvSqlContext* aContext, TzvSqlTableProxy* aTable, bool aSameCase,
                   TzvSqlFieldProxy*& aFieldReferenced);
  bool IsLocalVariable(TzvSqlContext* aContext, TzvString& aLocalName);
  bool IsCorrelatedSubquery(TzvSqlContext* aContext);
  TzvSqlCPContains* GetContainsPrimary() override;

  // ---- aggregations over the factors ----
  bool DependsOn(TzvSqlContext* aContext, TzvSqlTableProxy* aTable);
  bool RefersTo(const TzvString& aTableName);
  bool RefersTo(const TzvString& aTableName, const TzvString& aColumnName);
  bool RefersToContextVars(TzvSqlContext* aContext);
  bool RequiresTableScan(TzvSqlContext* aContext);
  bool IsValidFilterStatement();
  bool IsDeterministic(TzvSqlContext* aContext, bool aWithinRow);
  bool AllColumnReferencesQualified(const TzvString& aAliasName, TzvStringList* aQualRefList);
  void Validate(TzvSqlContext* aContext);
  void Unbind();
  bool Simplify(TzvSqlContext* aContext);
  // Implied comparisons inside this AND list (t1.a = t2.b AND t2.b = 5 gains t1.a = 5); true when a factor was added.
  bool DeriveTransitiveRelations(TzvSqlContext* aContext);

  // ---- node operations ----
  void Assign(const TzvSqlNode& aSource) override;
  bool Equals(const TzvSqlNode* aNode) const override;
  // The factors' texts joined with " AND".
  TzvString ToString() const override;
  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
  // Int32 count of factors, then each factor as a node.
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;

  TzvSqlKnownValue ctKnownValue = TzvSqlKnownValue::kvUnknown;
  PTokenRecord FLocation = nullptr;
  // The join plan of this AND list (the query executor's row ranges), owned and freed with the term.
  TzvObject* OrderedSources = nullptr;

private:
  // AsBoolean through the value cache.
  TzvSqlTriStateBool AsBooleanCached(TzvSqlContext* aContext);
  void ClearFactors();
  TzvSqlCondFactorArray fCondFactorList;
};

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlCondExp: an OR list of terms.

class TzvSqlCondExp : public TzvSqlExprNode {
public:
  ZV_SQL_NODE(TzvSqlCondExp)
  explicit TzvSqlCondExp(TzvSqlNode* aParent) : TzvSqlExprNode(aParent) {}
  ~TzvSqlCondExp() override;

  // ---- virtual operations added ----
  virtual bool RequiresTableScan(TzvSqlContext* aContext);

  // Appends an owned term and returns it.
  TzvSqlCondTerm* AddCondTerm(TzvSqlCondTerm* aTerm);
  void DeleteCondTerm(int32_t aIndex);
  int32_t CondTermCount() const noexcept { return static_cast<int32_t>(CondTermList.size()); }
  int32_t GetCondTermCount() const noexcept { return CondTermCount(); }
  TzvSqlCondTerm* CondTerm(int32_t aIndex) const { return CondTermList.at(static_cast<size_t>(aIndex)); }
  TzvSqlCondTerm* GetCondTerm(int32_t aIndex) const { return CondTerm(aIndex); }
  // Frees the term at aIndex and puts aTerm (owned) in its place.
  void SetCondTerm(int32_t aIndex, TzvSqlCondTerm* aTerm);

  // ---- evaluation ----
  TzvSqlTriStateBool AsBoolean(TzvSqlContext* aContext) {
    return CondTermList.size() == 1 ? CondTermList[0]->AsBoolean(aContext) : AsBooleanTerms(aContext);
  }
  TzvSqlTriStateBool AsBooleanLevel(int32_t aLevel, TzvSqlContext* aContext);
  // With one term that term's own value (a bare numeric condition yields the number), else the truth as a variant.
  void GetValue(TzvSqlContext* aContext, TzvVariant& aValue);
  bool IsBoolean(TzvSqlContext* aContext);
  TzvFieldType GetType(TzvSqlContext* aContext) override;
  int32_t GetSize(TzvSqlContext* aContext) override;
  int32_t GetDecimals(TzvSqlContext* aContext) override;
  TzvString GetTitle(bool aQualified);
  TzvLocaleDescriptor* GetLocaleDesc(TzvSqlContext* aContext);
  void MatchType(TzvSqlContext* aContext, TzvFieldType aExpectedType);
  void CheckIfStatic(TzvSqlContext* aContext) override;

  // ---- planner questions ----
  void SetLevelDep(TzvSqlContext* aContext, const std::vector<TzvSqlTableProxy*>& aRangeTables);
  bool GetOneSidedFactors(const TzvString& aTableName, TzvSqlCondFactorArray*& aList);
  bool IsCorrelationTo(const TzvString& aMasterTable, TzvString& aColumnName, TzvString& aCorrelatedColumn);
  bool IsCorrelationTo(const TzvString& aDetailTable);
  bool IsAggregate(bool aStrict) override;
  bool IsFieldFrom(TzvSqlContext* aContext, TzvSqlTableProxy* aTable, bool aSameCase,
                   TzvSqlFieldProxy*& aFieldReferenced);
  bool IsLocalVariable(TzvSqlContext* aContext, TzvString& aLocalName);
  bool IsCorrelatedSubquery(TzvSqlContext* aContext);
  TzvSqlCPContains* GetContainsPrimary() override;

  // ---- aggregations over the terms ----
  bool DependsOn(TzvSqlContext* aContext, TzvSqlTableProxy* aTable);
  bool RefersTo(const TzvString& aTableName);
  bool RefersTo(const TzvString& aTableName, const TzvString& aColumnName);
  bool RefersToContextVars(TzvSqlContext* aContext);
  bool IsValidFilterStatement();
  bool IsDeterministic(TzvSqlContext* aContext, bool aWithinRow);
  bool AllColumnReferencesQualified(const TzvString& aAliasName, TzvStringList* aQualRefList);
  void Validate(TzvSqlContext* aContext);
  void Unbind();
  // One rewriting step; callers repeat it until it answers false.
  bool Simplify(TzvSqlContext* aContext);

  // ---- node operations ----
  void Assign(const TzvSqlNode& aSource) override;
  bool Equals(const TzvSqlNode* aNode) const override;
  // The terms' texts joined with " OR".
  TzvString ToString() const override;
  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
  // Int32 count of terms, then each term as a node.
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;

  std::vector<TzvSqlCondTerm*> CondTermList;
  // The user of the condition treats UNKNOWN as FALSE (WHERE, ON, HAVING, IF, WHILE, CASE WHEN): simplification may
  // then add implied comparisons to its terms, which can turn an UNKNOWN term into a FALSE one. A CHECK constraint
  // (where UNKNOWN passes) clears it. Implied comparisons are never added inside a nested condition.
  bool UnknownIsFalse = true;

private:
  // AsBoolean of several terms, through the value cache.
  TzvSqlTriStateBool AsBooleanTerms(TzvSqlContext* aContext);
  void ClearTerms();
};

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlFacCond: a parenthesised condition used as a value factor.

class TzvSqlFacCond : public TzvSqlFac {
public:
  ZV_SQL_NODE(TzvSqlFacCond)
  explicit TzvSqlFacCond(TzvSqlNode* aParent) : TzvSqlFac(aParent) {}
  ~TzvSqlFacCond() override { Clear(); }

  TzvSqlCondExp* CondExp() const noexcept { return FCondExp; }
  // Takes ownership.
  void SetCondExp(TzvSqlCondExp* aCondExp);

  void CheckType(TzvSqlContext* aContext) override;
  void CheckIfStatic(TzvSqlContext* aContext) override;
  void Clear() override;
  void GetValue(TzvSqlContext* aContext, TzvVariant& aValue) override;
  int32_t GetSize(TzvSqlContext* aContext) override;
  int32_t GetDecimals(TzvSqlContext* aContext) override;
  TzvLocaleDescriptor* GetLocaleDesc(TzvSqlContext* aContext) override;
  void MatchType(TzvSqlContext* aContext, TzvFieldType aExpectedType) override;
  bool Simplify(TzvSqlContext* aContext) override;
  TzvString GetTitle(bool aQualified) override;
  bool IsDeterministic(TzvSqlContext* aContext, bool aWithinRow) override;
  bool IsAggregate(bool aStrict) override;
  bool IsCorrelatedSubquery(TzvSqlContext* aContext) override;
  TzvSqlCPContains* GetContainsPrimary() override;
  bool DependsOn(TzvSqlContext* aContext, TzvSqlTableProxy* aTable) override;
  bool RefersTo(const TzvString& aTableName) override;
  bool RefersTo(const TzvString& aTableName, const TzvString& aColumnName) override;
  bool RefersToContextVars(TzvSqlContext* aContext) override;
  bool AllColumnReferencesQualified(const TzvString& aAliasName, TzvStringList* aQualRefList) override;
  void Unbind() override;

  void Assign(const TzvSqlNode& aSource) override;
  bool Equals(const TzvSqlNode* aNode) const override;
  // The base text, then " (" condition ")".
  TzvString ToString() const override;
  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;

private:
  TzvSqlCondExp* FCondExp = nullptr;
};

// The CONTAINS restriction errors (raised while a condition is simplified or planned).
[[noreturn]] void zvSqlRaiseContainsNegated();
[[noreturn]] void zvSqlRaiseContainsMultiple();

// Registers the condition classes and the predicates of this layer for the node stream.
void zvsqlRegisterConditions();
