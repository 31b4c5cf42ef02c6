// The predicates of a condition factor other than the comparison and the pattern predicates: BETWEEN, IN, IS (with
// the field-bound IS NULL test the planner puts in place of a non-static IS NULL on a column), EXISTS, UNIQUE and
// MATCH. Each owns its operands, prints itself back as SQL, streams itself and answers the planner's questions; the
// subquery predicates reach the query layer through the subquery seam of the condition tree.
//
// BETWEEN compares with SimpleCompare under the operands' locales, as the two comparisons it is split into by
// simplification do, so its result never depends on whether it was simplified. IS never yields Null.
#pragma once

#include <cstdint>

#include "zvsqlCondTree.h"

// The predicates below only hold and pass pointers to this list node, so the name is enough here.
// Any source that deletes FInClause or calls into it needs the full definition, since deleting
// through an incomplete type would not run its destructor.
class TzvSqlIn;

// ---------------------------------------------------------------------------------------------------------------
// x [NOT] BETWEEN low AND high

class TzvSqlCPBetween : public TzvSqlCP {
public:
  ZV_SQL_NODE(TzvSqlCPBetween)
  explicit TzvSqlCPBetween(TzvSqlNode* aParent) : TzvSqlCP(aParent) {}
  ~TzvSqlCPBetween() override;

  // True for x NOT BETWEEN low AND high. The flag sits on the predicate itself, unlike TzvSqlCPIn,
  // where the NOT has to be looked up on the list.
  bool Negated() const noexcept { return FNegated; }
  void SetNegated(bool aValue) noexcept { FNegated = aValue; }
  TzvSqlSimpleExpression* SimpleExp() const noexcept { return FSimpleExp; }
  TzvSqlSimpleExpression* SimpleHigh() const noexcept { return FSimpleHigh; }
  TzvSqlSimpleExpression* SimpleLow() const noexcept { return FSimpleLow; }
  // Each takes ownership.
  void SetSimpleExp(TzvSqlSimpleExpression* aExp);
  // The node belongs to this predicate afterwards, so the caller must not free it or hand the same
  // node to a second setter; two owners would delete it twice.
  void SetSimpleHigh(TzvSqlSimpleExpression* aExp);
  void SetSimpleLow(TzvSqlSimpleExpression* aExp);

  void CheckType(TzvSqlContext* aContext) override;
  bool AllColumnReferencesQualified(const TzvString& aAliasName, TzvStringList* aQualRefList) override;
  void Clear() override;
  bool DependsOn(TzvSqlContext* aContext, TzvSqlTableProxy* aTable) override;
  // The title is the same with or without NOT, so it cannot be used to tell the two forms apart;
  // ask Negated() or use ToString().
  TzvString GetTitle(bool) override { return u"BETWEEN"; }
  // The result has to equal x >= low AND x <= high under three-valued logic. With x = 5, low = 1
  // and high = Null, that is True AND Null, hence Null; with x = 0 the first half is already
  // False, and the Null bound no longer matters.
  void GetValue(TzvSqlContext* aContext, TzvVariant& aValue) override;
  bool IsCorrelatedSubquery(TzvSqlContext* aContext) override;
  bool IsDeterministic(TzvSqlContext* aContext, bool aWithinRow) override;
  // Answers without looking at the operands, whereas TzvSqlCPIn and TzvSqlCPIs work their answer
  // out.
  bool IsValidFilterStatement() override { return true; }
  bool RefersTo(const TzvString& aTableName) override;
  bool RefersTo(const TzvString& aTableName, const TzvString& aColumnName) override;
  bool RefersToContextVars(TzvSqlContext* aContext) override;
  // The two comparisons this splits into are what the planner can use as relations: this class
  // does not override IsRelationTo or IsConstantFilterOn, so a BETWEEN left whole gives the
  // answers of the base class. Both forms must keep giving the same result, so a change to how
  // GetValue compares has to be matched in the split.
  bool Simplify(TzvSqlContext* aContext) override;
  void Unbind() override;
  void Validate(TzvSqlContext* aContext) override;

  void CheckIfStatic(TzvSqlContext* aContext) override;
  void Assign(const TzvSqlNode& aSource) override;
  bool Equals(const TzvSqlNode* aNode) const override;
  TzvString ToString() const override;
  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
  // Bool FNegated, then the tested expression, the lower and the upper bound as nodes.
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  // Must read in exactly the order SaveToStream writes: the flag, the tested expression, the lower
  // bound, then the upper one. Following the field order below instead would exchange the bounds
  // without any type error.
  void LoadFromStream(TzvSqlPSMReader& aStream) override;

  bool FNegated = false;
  TzvSqlSimpleExpression* FSimpleExp = nullptr;
  // High is declared before low, while the SQL text and the stream have low first. Both are the
  // same type, so a mix-up compiles: 5 BETWEEN 1 AND 10 would be tested as 5 BETWEEN 10 AND 1,
  // which is False.
  TzvSqlSimpleExpression* FSimpleHigh = nullptr;
  TzvSqlSimpleExpression* FSimpleLow = nullptr;
};

// ---------------------------------------------------------------------------------------------------------------
// x [NOT] IN (list) and x [NOT] IN (subquery); the NOT is the list's.

class TzvSqlCPIn : public TzvSqlCP {
public:
  ZV_SQL_NODE(TzvSqlCPIn)
  explicit TzvSqlCPIn(TzvSqlNode* aParent) : TzvSqlCP(aParent) {}
  ~TzvSqlCPIn() override;

  TzvSqlSimpleExpression* SimpleExp() const noexcept { return FSimpleExp; }
  // Null until a list is set, so check it before asking the clause for its NOT or its members.
  TzvSqlIn* InClause() const noexcept { return FInClause; }
  // Each takes ownership.
  void SetSimpleExp(TzvSqlSimpleExpression* aExp);
  void SetInClause(TzvSqlIn* aClause);
  // No list, or a fully static one.
  bool IsIndependent(TzvSqlContext* aContext);

  void CheckType(TzvSqlContext* aContext) override;
  // The answer comes in two parts: the returned flag, and the field, operator, argument and case
  // and Null-test details written through the reference parameters. The operator is part of that
  // answer, so callers must take it from aRelOp and not assume equality.
  bool IsRelationTo(TzvSqlContext* aContext, TzvSqlTableProxy* aTable, TzvSqlFieldProxy*& aFieldReferenced,
                    TzvSqlRelOp& aRelOp, TzvSqlNode*& aArgExpression, bool& aSameCase, bool& aIsNullTest,
                    bool aRaiseExceptions) override;
  bool IsRelationOnlyTo(const TzvString& aTableName) override;
  bool AllColumnReferencesQualified(const TzvString& aAliasName, TzvStringList* aQualRefList) override;
  void Clear() override;
  bool DependsOn(TzvSqlContext* aContext, TzvSqlTableProxy* aTable) override;
  // The title is the general COND and not IN, unlike the other predicates here, which return their
  // own keyword. Code that picks out predicates by title will not find this one under IN.
  TzvString GetTitle(bool) override { return u"COND"; }
  void GetValue(TzvSqlContext* aContext, TzvVariant& aValue) override;
  bool IsConstantFilterOn(TzvSqlContext* aContext, TzvSqlTableProxy* aTable1) override;
  // Same question as the overload above, with the column name passed back as well. The two must
  // stay in agreement, because callers may use either one.
  bool IsConstantFilterOn(TzvSqlContext* aContext, TzvSqlTableProxy* aTable1, TzvString& aColumnName) override;
  bool IsCorrelatedSubquery(TzvSqlContext* aContext) override;
  bool IsDeterministic(TzvSqlContext* aContext, bool aWithinRow) override;
  bool IsValidFilterStatement() override;
  bool RefersTo(const TzvString& aTableName) override;
  bool RefersTo(const TzvString& aTableName, const TzvString& aColumnName) override;
  bool RefersToContextVars(TzvSqlContext* aContext) override;
  // Worked out per predicate here and in TzvSqlCPExists, while UNIQUE and MATCH give a fixed True.
  bool RequiresTableScan(TzvSqlContext* aContext) override;
  bool Simplify(TzvSqlContext* aContext) override;
  void Unbind() override;
  void Validate(TzvSqlContext* aContext) override;

  void CheckIfStatic(TzvSqlContext* aContext) override;
  void Assign(const TzvSqlNode& aSource) override;
  bool Equals(const TzvSqlNode* aNode) const override;
  TzvString ToString() const override;
  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
  // The list node first, then the tested expression.
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  // The list node has to be read before the tested expression, the reverse of the order in the SQL
  // text x IN (list).
  void LoadFromStream(TzvSqlPSMReader& aStream) override;

  TzvSqlSimpleExpression* FSimpleExp = nullptr;
  TzvSqlIn* FInClause = nullptr;
};

// ---------------------------------------------------------------------------------------------------------------
// x IS [NOT] NULL | TRUE | FALSE | UNKNOWN

enum class TzvSqlIsOp : uint8_t { ioNull = 0, ioTrue = 1, ioFalse = 2, ioUnknown = 3 };

// "NULL", "TRUE", "FALSE", "UNKNOWN".
const char16_t* zvSqlIsOpText(TzvSqlIsOp aOp) noexcept;

// Turns a three-valued operand into a plain True or False, which is why NOT is kept as a flag and
// not applied to the operand. For a Null operand, IS TRUE is False and IS NOT TRUE is True,
// whereas negating the operand first would leave Null, and Null IS TRUE is False.
class TzvSqlCPIs : public TzvSqlCP {
public:
  ZV_SQL_NODE(TzvSqlCPIs)
  explicit TzvSqlCPIs(TzvSqlNode* aParent) : TzvSqlCP(aParent) {}
  ~TzvSqlCPIs() override;

  TzvSqlIsOp IsOp() const noexcept { return FIsOp; }
  void SetIsOp(TzvSqlIsOp aOp) noexcept { FIsOp = aOp; }
  TzvSqlSimpleExpression* SimpleExp() const noexcept { return FSimpleExp; }
  // Takes ownership.
  void SetSimpleExp(TzvSqlSimpleExpression* aExp);
  bool UnaryNot() const noexcept { return FUnaryNot; }
  void SetUnaryNot(bool aValue) noexcept { FUnaryNot = aValue; }
  // IS NULL over a plain column.
  bool IsNullFilterOnField(TzvSqlContext* aContext);

  void CheckType(TzvSqlContext* aContext) override;
  // An argument returned through aArgExpression for NULL, TRUE or FALSE is ScratchArgExp, which
  // this predicate owns. The caller must not free it or keep it beyond the life of the predicate.
  bool IsRelationTo(TzvSqlContext* aContext, TzvSqlTableProxy* aTable, TzvSqlFieldProxy*& aFieldReferenced,
                    TzvSqlRelOp& aRelOp, TzvSqlNode*& aArgExpression, bool& aSameCase, bool& aIsNullTest,
                    bool aRaiseExceptions) override;
  bool AllColumnReferencesQualified(const TzvString& aAliasName, TzvStringList* aQualRefList) override;
  void Clear() override;
  bool DependsOn(TzvSqlContext* aContext, TzvSqlTableProxy* aTable) override;
  TzvString GetTitle(bool) override { return u"IS"; }
  void GetValue(TzvSqlContext* aContext, TzvVariant& aValue) override;
  // Only the form without a column name is overridden; the overload that passes the name back,
  // which TzvSqlCPIn also overrides, keeps the base class answer for IS.
  bool IsConstantFilterOn(TzvSqlContext* aContext, TzvSqlTableProxy* aTable1) override;
  bool IsCorrelatedSubquery(TzvSqlContext* aContext) override;
  bool IsDeterministic(TzvSqlContext* aContext, bool aWithinRow) override;
  bool IsValidFilterStatement() override;
  bool RefersTo(const TzvString& aTableName) override;
  bool RefersTo(const TzvString& aTableName, const TzvString& aColumnName) override;
  bool RefersToContextVars(TzvSqlContext* aContext) override;
  bool Simplify(TzvSqlContext* aContext) override;
  void Unbind() override;
  void Validate(TzvSqlContext* aContext) override;

  void CheckIfStatic(TzvSqlContext* aContext) override;
  TzvSqlCPContains* GetContainsPrimary() override;
  void Assign(const TzvSqlNode& aSource) override;
  bool Equals(const TzvSqlNode* aNode) const override;
  TzvString ToString() const override;
  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
  // Int32 operator, the operand node, Bool FUnaryNot.
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  // The operator travels as an Int32, so the values 0 to 3 of TzvSqlIsOp are part of the stream
  // format and must not be renumbered. IS NOT FALSE is written as 2, the operand, then True; the
  // flag comes last here, while BETWEEN has it first.
  void LoadFromStream(TzvSqlPSMReader& aStream) override;

  // A new node reads as IS NULL with no operand, so SetSimpleExp has to supply one before the
  // predicate means anything.
  TzvSqlIsOp FIsOp = TzvSqlIsOp::ioNull;
  TzvSqlSimpleExpression* FSimpleExp = nullptr;
  bool FUnaryNot = false;
  // The argument handed out as a key relation (NULL, TRUE or FALSE), built on demand, owned.
  TzvSqlSimpleExpression* ScratchArgExp = nullptr;
  // Used by TzvSqlCPIsNullFilterOnField only.
  TzvSqlFieldProxy* CheckedField = nullptr;
  // Belongs with CheckedField: a plain pointer cannot show whether the field proxy still exists,
  // so the two must be set and dropped together.
  TzvRef<IzvLifetimeMonitorRef> CheckedFieldLifetimeMonitor;

protected:
  bool fOperandMatched = false;
};

// IS [NOT] NULL bound straight to one field proxy; never cached.
class TzvSqlCPIsNullFilterOnField : public TzvSqlCPIs {
public:
  // The field binding is not part of the stream, which holds just the operator, the operand and
  // the NOT flag. A node that has been loaded therefore starts with CheckedField null and needs
  // Setup.
  ZV_SQL_NODE(TzvSqlCPIsNullFilterOnField)
  explicit TzvSqlCPIsNullFilterOnField(TzvSqlNode* aParent) : TzvSqlCPIs(aParent) {}

  // Binds the operand's field ("Internal error" when it has none) and keeps its lifetime monitor.
  void Setup(TzvSqlContext* aContext);
  // Setup must have run first, because CheckedField is null until then.
  void GetValue(TzvSqlContext* aContext, TzvVariant& aValue) override;
  void Unbind() override;
};

// ---------------------------------------------------------------------------------------------------------------
// EXISTS (subquery)

class TzvSqlCPExists : public TzvSqlCP {
public:
  ZV_SQL_NODE(TzvSqlCPExists)
  explicit TzvSqlCPExists(TzvSqlNode* aParent) : TzvSqlCP(aParent) {}
  ~TzvSqlCPExists() override;

  TzvSqlNode* SubQuery() const noexcept { return FSubQuery; }
  // Takes ownership, like the setters of the other predicates.
  void SetSubQuery(TzvSqlNode* aSubQuery);

  bool AllColumnReferencesQualified(const TzvString& aAliasName, TzvStringList* aQualRefList) override;
  void Clear() override;
  bool DependsOn(TzvSqlContext* aContext, TzvSqlTableProxy* aTable) override;
  TzvString GetTitle(bool) override { return u"EXISTS"; }
  // By the SQL rule only the presence of a row counts: one row made up entirely of Nulls gives
  // True, an empty result gives False, and Null does not arise.
  void GetValue(TzvSqlContext* aContext, TzvVariant& aValue) override;
  bool IsCorrelatedSubquery(TzvSqlContext* aContext) override;
  // The answer depends on the rows the subquery finds and not just on the text of the condition,
  // so it is reported as not deterministic even for a subquery that reads constants.
  bool IsDeterministic(TzvSqlContext*, bool) override { return false; }
  bool IsValidFilterStatement() override;
  bool RefersTo(const TzvString& aTableName) override;
  bool RefersTo(const TzvString& aTableName, const TzvString& aColumnName) override;
  bool RefersToContextVars(TzvSqlContext* aContext) override;
  bool RequiresTableScan(TzvSqlContext* aContext) override;
  bool Simplify(TzvSqlContext* aContext) override;
  void Unbind() override;
  void Validate(TzvSqlContext*) override {}

  void Assign(const TzvSqlNode& aSource) override;
  bool Equals(const TzvSqlNode* aNode) const override;
  TzvString ToString() const override;
  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;

  TzvSqlNode* FSubQuery = nullptr;
};

// ---------------------------------------------------------------------------------------------------------------
// UNIQUE (subquery)

class TzvSqlCPUnique : public TzvSqlCP {
public:
  ZV_SQL_NODE(TzvSqlCPUnique)
  explicit TzvSqlCPUnique(TzvSqlNode* aParent) : TzvSqlCP(aParent) {}
  ~TzvSqlCPUnique() override;

  TzvSqlNode* SubQuery() const noexcept { return FSubQuery; }
  // Takes ownership. Since Clear leaves the subquery in place, a cleared node still answers from
  // it, unlike a node whose Clear releases its operands.
  void SetSubQuery(TzvSqlNode* aSubQuery);

  bool AllColumnReferencesQualified(const TzvString& aAliasName, TzvStringList* aQualRefList) override;
  // Does nothing: the subquery goes with the predicate.
  void Clear() override {}
  bool DependsOn(TzvSqlContext* aContext, TzvSqlTableProxy* aTable) override;
  TzvString GetTitle(bool) override { return u"UNIQUE"; }
  // By the SQL rule the rows 1, 2 give True and 1, 1 give False; an empty result has no duplicates
  // and gives True.
  void GetValue(TzvSqlContext* aContext, TzvVariant& aValue) override;
  // Answers True without examining the subquery, so one with no outer reference is also treated as
  // correlated.
  bool IsCorrelatedSubquery(TzvSqlContext*) override { return true; }
  bool IsDeterministic(TzvSqlContext*, bool) override { return false; }
  bool IsValidFilterStatement() override { return true; }
  bool RefersTo(const TzvString& aTableName) override;
  bool RefersTo(const TzvString& aTableName, const TzvString& aColumnName) override;
  bool RefersToContextVars(TzvSqlContext* aContext) override;
  bool RequiresTableScan(TzvSqlContext*) override { return true; }
  bool Simplify(TzvSqlContext* aContext) override;
  void Unbind() override;
  void Validate(TzvSqlContext*) override {}

  void Assign(const TzvSqlNode& aSource) override;
  bool Equals(const TzvSqlNode* aNode) const override;
  TzvString ToString() const override;
  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;

  TzvSqlNode* FSubQuery = nullptr;
};

// ---------------------------------------------------------------------------------------------------------------
// x MATCH [UNIQUE] [PARTIAL | FULL] (subquery)

class TzvSqlCPMatch : public TzvSqlCP {
public:
  ZV_SQL_NODE(TzvSqlCPMatch)
  explicit TzvSqlCPMatch(TzvSqlNode* aParent) : TzvSqlCP(aParent) {}
  ~TzvSqlCPMatch() override;

  TzvSqlMatchOption Option() const noexcept { return FOption; }
  void SetOption(TzvSqlMatchOption aValue) noexcept { FOption = aValue; }
  // Asks for exactly one matching row. Against the rows 1, 1, 2, the value 1 satisfies MATCH but
  // not MATCH UNIQUE, while 2 satisfies both.
  bool Unique() const noexcept { return FUnique; }
  void SetUnique(bool aValue) noexcept { FUnique = aValue; }
  TzvSqlSimpleExpression* SimpleExp() const noexcept { return FSimpleExp; }
  TzvSqlNode* SubQuery() const noexcept { return FSubQuery; }
  // Each takes ownership.
  void SetSimpleExp(TzvSqlSimpleExpression* aExp);
  void SetSubQuery(TzvSqlNode* aSubQuery);

  void CheckType(TzvSqlContext* aContext) override;
  bool AllColumnReferencesQualified(const TzvString& aAliasName, TzvStringList* aQualRefList) override;
  void Clear() override;
  bool DependsOn(TzvSqlContext* aContext, TzvSqlTableProxy* aTable) override;
  TzvString GetTitle(bool) override { return u"MATCH"; }
  void GetValue(TzvSqlContext* aContext, TzvVariant& aValue) override;
  bool IsCorrelatedSubquery(TzvSqlContext* aContext) override;
  // Takes the context into account, where EXISTS and UNIQUE return a fixed False.
  bool IsDeterministic(TzvSqlContext* aContext, bool aWithinRow) override;
  bool IsValidFilterStatement() override { return true; }
  bool RefersTo(const TzvString& aTableName) override;
  bool RefersTo(const TzvString& aTableName, const TzvString& aColumnName) override;
  bool RefersToContextVars(TzvSqlContext* aContext) override;
  bool RequiresTableScan(TzvSqlContext*) override { return true; }
  bool Simplify(TzvSqlContext* aContext) override;
  void Unbind() override;
  void Validate(TzvSqlContext* aContext) override;

  void Assign(const TzvSqlNode& aSource) override;
  bool Equals(const TzvSqlNode* aNode) const override;
  TzvString ToString() const override;
  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
  // Int32 option, Bool FUnique, then the tested expression and the subquery each as an optional node.
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  // Both nodes are optional in the stream, so either pointer may still be null after loading. The
  // option is stored as an Int32, which makes the numeric values of TzvSqlMatchOption part of the
  // format.
  void LoadFromStream(TzvSqlPSMReader& aStream) override;

  // Stands for a MATCH written with neither PARTIAL nor FULL.
  TzvSqlMatchOption FOption = TzvSqlMatchOption::moUnspec;
  TzvSqlSimpleExpression* FSimpleExp = nullptr;
  TzvSqlNode* FSubQuery = nullptr;
  bool FUnique = false;
};
