// The right-hand side of an IN predicate: a list of value expressions (TzvSqlInSimple). The list carries the NOT,
// answers whether a tested value is in it (a Boolean, never Null: 3 IN (1, NULL) is false and 3 NOT IN (1, NULL)
// true, the dialect's rule) and the optimiser's questions (index range, stand-alone filter, table scan).
#pragma once

#include <vector>

#include "zvsqlCondExp.h"
#include "zvsqlExprNode.h"

class TzvSqlSimpleExpressionList;

class TzvSqlIn : public TzvSqlExprNode {
public:
  using TzvSqlExprNode::TzvSqlExprNode;

  // ---- virtual operations added, in slot order (abstract in the base) ----
  // Whether the predicate may feed an index range: clears aArgument and aSameCase, sets aRelOp to roInList.
  virtual bool IsRelationTo(TzvSqlContext* aContext, TzvSqlRelOp& aRelOp, TzvSqlNode*& aArgument, bool& aSameCase);
  virtual void MatchType(TzvSqlContext* aContext, TzvFieldType aExpectedType);
  virtual bool AllColumnReferencesQualified(const TzvString& aAliasName, TzvStringList* aQualRefList);
  virtual TzvFieldType GetElementType(TzvSqlContext* aContext);
  // Membership of aTestValue (the NOT applied); with aPadSpace elements compare as trimmed text.
  virtual bool AsBoolean(TzvSqlContext* aContext, const TzvVariant& aTestValue, bool aPadSpace);
  virtual bool DependsOn(TzvSqlContext* aContext, TzvSqlTableProxy* aTable);
  virtual bool IsCorrelatedSubquery(TzvSqlContext* aContext);
  virtual bool IsValidFilterStatement();
  virtual bool RefersTo(const TzvString& aTableName);
  virtual bool RefersTo(const TzvString& aTableName, const TzvString& aColumnName);
  virtual bool RefersToContextVars(TzvSqlContext* aContext);
  virtual bool RequiresTableScan();
  virtual bool Simplify(TzvSqlContext* aContext);
  virtual void Unbind();

  bool Negated() const noexcept { return FNegated; }
  void SetNegated(bool aValue) noexcept { FNegated = aValue; }

  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;

protected:
  bool FNegated = false;
};

class TzvSqlInSimple : public TzvSqlIn {
public:
  ZV_SQL_NODE(TzvSqlInSimple)
  explicit TzvSqlInSimple(TzvSqlNode* aParent) : TzvSqlIn(aParent) {}
  ~TzvSqlInSimple() override;

  TzvSqlSimpleExpressionList* SimpleExpList() const noexcept { return FSimpleExp; }
  // Takes ownership.
  void SetSimpleExpList(TzvSqlSimpleExpressionList* aList);

  bool IsRelationTo(TzvSqlContext* aContext, TzvSqlRelOp& aRelOp, TzvSqlNode*& aArgument, bool& aSameCase) override;
  void MatchType(TzvSqlContext* aContext, TzvFieldType aExpectedType) override;
  bool AllColumnReferencesQualified(const TzvString& aAliasName, TzvStringList* aQualRefList) override;
  TzvFieldType GetElementType(TzvSqlContext* aContext) override;
  bool AsBoolean(TzvSqlContext* aContext, const TzvVariant& aTestValue, bool aPadSpace) override;
  bool DependsOn(TzvSqlContext* aContext, TzvSqlTableProxy* aTable) override;
  bool IsCorrelatedSubquery(TzvSqlContext*) override { return false; }
  bool IsValidFilterStatement() override { return true; }
  bool RefersTo(const TzvString& aTableName) override;
  bool RefersTo(const TzvString& aTableName, const TzvString& aColumnName) override;
  bool RefersToContextVars(TzvSqlContext* aContext) override;
  bool RequiresTableScan() override { return false; }
  bool Simplify(TzvSqlContext* aContext) override;
  void Unbind() override;

  void CheckIfStatic(TzvSqlContext* aContext) override;
  void Assign(const TzvSqlNode& aSource) override;
  bool Equals(const TzvSqlNode* aNode) const override;
  TzvString ToString() const override;
  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;

private:
  TzvSqlSimpleExpressionList* FSimpleExp = nullptr;
  // The values of a list of constants (Nulls left out), taken on the first test after binding.
  std::vector<TzvVariant> FValues;
  bool FValuesTaken = false;
};

// Registers the IN list classes for the node stream.
void zvsqlRegisterInLists();
