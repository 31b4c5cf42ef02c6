// The special-syntax functions' base (TzvSqlSimpleFunc), CASE with its WHEN clauses, and plain value equality.
//
// The family pattern: a member determines its result type once per binding (CheckType, run by the first GetType,
// GetSize or GetDecimals after binding or Unbind); its static level is the least static of its parts; GetValue
// answers from the node's value cache when the level allows and stores what it computed; the analysis questions
// (DependsOn, RefersTo, RefersToContextVars, Simplify) answer true at the first part that does, IsDeterministic and
// IsAggregate false at the first part that does. A member lists its value-expression parts in field order through
// PartCount/Part (nil parts are skipped) and the base runs these walks over them; CASE walks its clauses itself.
// Streams write the parts in field order, an optional part as a presence flag and the node.
//
// A special function always stands in a function factor (TzvSqlFacFunc, zvsqlFactorsNested.h) that forwards the
// factor questions to it.
#pragma once

#include "zvsqlCondTree.h"
#include "zvsqlExprNode.h"
#include "zvsqlSimpleExpr.h"

// Plain value equality of simple CASE and NULLIF: two Nulls are equal, Null never equals a value, texts only when
// identical unit by unit (case and trailing blanks count), numbers (and date-times) of any kinds by value, Booleans
// with Booleans, byte arrays byte by byte; values of unrelated kinds are unequal.
bool zvSqlPlainEqual(const TzvVariant& aLeft, const TzvVariant& aRight);

// The character or BLOB field types (the types a character value may be matched against).
bool zvSqlIsCharOrBlobTarget(TzvFieldType aType) noexcept;
// zvtDate, zvtTime, zvtDateTime.
bool zvSqlIsDateTarget(TzvFieldType aType) noexcept;
// zvtByte .. zvtAutoInc, zvtRecRev, zvtRefNr.
bool zvSqlIsIntegerTarget(TzvFieldType aType) noexcept;

class TzvSqlSimpleFunc : public TzvSqlExprNode {
public:
  ZV_SQL_NODE(TzvSqlSimpleFunc)
  explicit TzvSqlSimpleFunc(TzvSqlNode* aParent) : TzvSqlExprNode(aParent) {}

  // ---- virtual operations added, in slot order ----
  virtual void Clear() {}
  virtual TzvString GetTitle(bool aQualified);
  virtual bool IsFieldFrom(TzvSqlContext*, TzvSqlTableProxy*, TzvSqlFieldProxy*& aField, bool, bool, bool) {
    aField = nullptr;
    return false;
  }
  virtual bool RefersTo(const TzvString& aTableName);
  virtual bool RefersTo2(const TzvString& aTableName, const TzvString& aColumnName);
  virtual bool RefersToContextVars(TzvSqlContext* aContext);
  virtual bool Simplify(TzvSqlContext* aContext);
  virtual void MatchType(TzvSqlContext* aContext, TzvFieldType aExpectedType);
  virtual bool DependsOn(TzvSqlContext* aContext, TzvSqlTableProxy* aTable);
  virtual TzvLocaleDescriptor* GetLocaleDesc(TzvSqlContext*) { return nullptr; }
  virtual void GetValue(TzvSqlContext* aContext, TzvVariant& aValue);
  virtual bool IsIndependent() { return true; }
  virtual bool IsDeterministic(TzvSqlContext* aContext, bool aWithinRow);
  virtual void Unbind();

  // ---- overrides ----
  void CheckIfStatic(TzvSqlContext* aContext) override;
  bool IsAggregate(bool aStrict) override;
  int32_t GetSize(TzvSqlContext*) override { return 0; }
  int32_t GetDecimals(TzvSqlContext*) override { return 0; }
  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;

  // The result type (kept by each member) is valid; Unbind clears it.
  bool TypeKnown = false;

protected:
  // The value-expression parts in field order (nil entries are skipped by the walks).
  virtual int32_t PartCount() const { return 0; }
  virtual TzvSqlSimpleExpression* Part(int32_t) const { return nullptr; }
  void UnbindParts();
  // Deep copies of the source's parts are the member's business; this refuses another class.
  void CheckAssignSource(const TzvSqlNode& aSource) const;
  // The part cloned under this node, nil for nil.
  TzvSqlSimpleExpression* CloneExpr(const TzvSqlSimpleExpression* aSource) {
    return aSource != nullptr ? static_cast<TzvSqlSimpleExpression*>(aSource->Clone(this)) : nullptr;
  }
  // The printed part without the blank its text starts with, "NULL" for nil.
  static TzvString PartText(const TzvSqlNode* aPart);
};

// WHEN value THEN result of a CASE with an operand.
class TzvSqlSimpleWhenClause : public TzvSqlExprNode {
public:
  ZV_SQL_NODE(TzvSqlSimpleWhenClause)
  explicit TzvSqlSimpleWhenClause(TzvSqlNode* aParent) : TzvSqlExprNode(aParent) {}
  ~TzvSqlSimpleWhenClause() override {
    FreeChild(FWhenExp);
    FreeChild(FThenExp);
  }

  // Recomputed each time it is asked.
  void CheckIfStatic(TzvSqlContext* aContext) override;
  bool Equals(const TzvSqlNode* aNode) const override;
  void Assign(const TzvSqlNode& aSource) override;
  TzvString ToString() const override;
  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;

  TzvSqlSimpleExpression* FWhenExp = nullptr;
  TzvSqlSimpleExpression* FThenExp = nullptr; // nil for THEN NULL
};

// WHEN condition THEN result of a searched CASE.
class TzvSqlWhenClause : public TzvSqlExprNode {
public:
  ZV_SQL_NODE(TzvSqlWhenClause)
  explicit TzvSqlWhenClause(TzvSqlNode* aParent) : TzvSqlExprNode(aParent) {}
  ~TzvSqlWhenClause() override {
    FreeChild(FWhenExp);
    FreeChild(FThenExp);
  }

  // Computed while unchecked; afterwards the level first found is kept.
  void CheckIfStatic(TzvSqlContext* aContext) override;
  bool Equals(const TzvSqlNode* aNode) const override;
  void Assign(const TzvSqlNode& aSource) override;
  TzvString ToString() const override;
  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;

  TzvSqlCondExp* FWhenExp = nullptr;
  TzvSqlSimpleExpression* FThenExp = nullptr; // nil for THEN NULL
};

class TzvSqlSimpleWhenClauseList : public TzvSqlExprNodeList {
public:
  ZV_SQL_NODE(TzvSqlSimpleWhenClauseList)
  explicit TzvSqlSimpleWhenClauseList(TzvSqlNode* aParent) : TzvSqlExprNodeList(aParent) {}
  TzvSqlSimpleWhenClause* Clause(int32_t aIndex) const { return static_cast<TzvSqlSimpleWhenClause*>(GetItem(aIndex)); }
  void CheckIfStatic(TzvSqlContext* aContext) override;
  TzvString ToString() const override;
  // The items of a stream must be simple WHEN clauses.
  void LoadFromStream(TzvSqlPSMReader& aStream) override;
};

class TzvSqlWhenClauseList : public TzvSqlExprNodeList {
public:
  ZV_SQL_NODE(TzvSqlWhenClauseList)
  explicit TzvSqlWhenClauseList(TzvSqlNode* aParent) : TzvSqlExprNodeList(aParent) {}
  TzvSqlWhenClause* Clause(int32_t aIndex) const { return static_cast<TzvSqlWhenClause*>(GetItem(aIndex)); }
  void CheckIfStatic(TzvSqlContext* aContext) override;
  TzvString ToString() const override;
  // The items of a stream must be searched WHEN clauses.
  void LoadFromStream(TzvSqlPSMReader& aStream) override;
};

// CASE [operand] WHEN ... THEN ... [ELSE ...] END: the operand form fills FCaseOperand and FSimpleWhenClauseList,
// the searched form FWhenClauseList.
class TzvSqlsfCase : public TzvSqlSimpleFunc {
public:
  ZV_SQL_NODE(TzvSqlsfCase)
  explicit TzvSqlsfCase(TzvSqlNode* aParent) : TzvSqlSimpleFunc(aParent) {}
  ~TzvSqlsfCase() override { Clear(); }

  void Clear() override;
  TzvString GetTitle(bool) override { return u"CASE"; }
  bool RefersTo(const TzvString& aTableName) override;
  bool RefersTo2(const TzvString& aTableName, const TzvString& aColumnName) override;
  bool RefersToContextVars(TzvSqlContext* aContext) override;
  bool Simplify(TzvSqlContext* aContext) override;
  void MatchType(TzvSqlContext* aContext, TzvFieldType aExpectedType) override;
  bool DependsOn(TzvSqlContext* aContext, TzvSqlTableProxy* aTable) override;
  TzvLocaleDescriptor* GetLocaleDesc(TzvSqlContext* aContext) override;
  void GetValue(TzvSqlContext* aContext, TzvVariant& aValue) override;
  bool IsDeterministic(TzvSqlContext* aContext, bool aWithinRow) override;
  void Unbind() override;

  void CheckIfStatic(TzvSqlContext* aContext) override;
  bool IsAggregate(bool aStrict) override;
  TzvFieldType GetType(TzvSqlContext* aContext) override;
  // The largest size of the non-NULL branches (computed on each call).
  int32_t GetSize(TzvSqlContext* aContext) override;
  // The largest decimals of the packed-decimal branches (computed on each call).
  int32_t GetDecimals(TzvSqlContext* aContext) override;
  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
  bool Equals(const TzvSqlNode* aNode) const override;
  void Assign(const TzvSqlNode& aSource) override;
  TzvString ToString() const override;
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;

  TzvSqlSimpleExpression* FCaseOperand = nullptr;
  TzvSqlSimpleWhenClauseList* FSimpleWhenClauseList = nullptr;
  TzvSqlWhenClauseList* FWhenClauseList = nullptr;
  TzvSqlSimpleExpression* FElseExp = nullptr; // nil without ELSE and for ELSE NULL
  TzvFieldType FType = TzvFieldType::zvtBoolean;

private:
  void CheckType(TzvSqlContext* aContext);
  int32_t ClauseCount() const;
  // The THEN value of clause aIndex (nil for THEN NULL).
  TzvSqlSimpleExpression* ThenExp(int32_t aIndex) const;
  // Calls aFn for each THEN value and the ELSE value that are not NULL, in branch order.
  template <class F> void ForEachBranch(F&& aFn) const;
  // Answers true at the first part (operand, each clause's WHEN part then THEN value, ELSE) for which aExpr or
  // aCond answers true.
  template <class FE, class FC> bool AnyPart(FE&& aExpr, FC&& aCond) const;
};

// Registers the special-syntax function classes (with the function factor) for the node stream.
void zvsqlRegisterSpecialFunctions();
