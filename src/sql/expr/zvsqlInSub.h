// The right-hand side of IN with a query: x [NOT] IN (SELECT ...). The query (a SELECT) is compiled under this node;
// membership is the SELECT's single-column test (a Boolean, never Null: a Null x is not found, so NOT IN answers
// true for it, and 3 IN over the rows 1, NULL is false, the dialect's rule). A plain IN over a query that does not
// depend on the outer row can bound a key range of the outer table: the planner then reads the outer table once per
// distinct value of the result, through an index on the tested column, and marks this node always true meanwhile.
#pragma once

#include "zvsqlIn.h"

class TzvSqlInSub : public TzvSqlIn {
public:
  ZV_SQL_NODE(TzvSqlInSub)
  explicit TzvSqlInSub(TzvSqlNode* aParent) : TzvSqlIn(aParent) {}
  ~TzvSqlInSub() override { FreeChild(FSubQuery); }

  TzvSqlNode* SubQuery() const noexcept { return FSubQuery; }
  // Takes ownership; the query held before is freed.
  void SetSubQuery(TzvSqlNode* aSubQuery);

  // Binds the query to check that it selects one column ("Error in IN clause: Single-column query expected"), then
  // unbinds it; a key relation (roInList, the query as the argument) when not negated and not correlated.
  bool IsRelationTo(TzvSqlContext* aContext, TzvSqlRelOp& aRelOp, TzvSqlNode*& aArgument, bool& aSameCase) override;
  // The query must select exactly one item ("Error in statement: Single-column sub-query expected").
  void MatchType(TzvSqlContext* aContext, TzvFieldType aExpectedType) override;
  bool AllColumnReferencesQualified(const TzvString& aAliasName, TzvStringList* aQualRefList) override;
  // The type of the query's first result column.
  TzvFieldType GetElementType(TzvSqlContext* aContext) override;
  // True while FAlwaysTrue; else membership of aTestValue in the query's result, inverted for NOT IN.
  bool AsBoolean(TzvSqlContext* aContext, const TzvVariant& aTestValue, bool aPadSpace) override;
  bool DependsOn(TzvSqlContext* aContext, TzvSqlTableProxy* aTable) override;
  bool IsCorrelatedSubquery(TzvSqlContext* aContext) override;
  // A cursor filter may hold an IN subquery only when it is not correlated.
  bool IsValidFilterStatement() override;
  bool RefersTo(const TzvString& aTableName) override;
  bool RefersTo(const TzvString& aTableName, const TzvString& aColumnName) override;
  bool RefersToContextVars(TzvSqlContext* aContext) override;
  bool RequiresTableScan() override { return true; }
  bool Simplify(TzvSqlContext* aContext) override;
  void Unbind() override;

  void CheckIfStatic(TzvSqlContext* aContext) override;
  void Assign(const TzvSqlNode& aSource) override;
  bool Equals(const TzvSqlNode* aNode) const override;
  // " IN (" or " NOT IN (", the query's text, ")".
  TzvString ToString() const override;
  // The query is visited only with aIncludeNested.
  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
  // The NOT as a Boolean, then the query node.
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;

  TzvSqlNode* FSubQuery = nullptr; // owned
  // Set while the query executor has taken over the subquery's filtering itself: every row tested passes.
  bool FAlwaysTrue = false;
};
