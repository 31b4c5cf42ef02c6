// The factors that hold a nested node: a special-syntax function (TzvSqlFacFunc) and a scalar subquery
// (TzvSqlFacSub). The parenthesised-condition factor is in zvsqlCondTree.h.
//
// Each owns and frees its child. The function factor is built (zvsqlSimpleFunc.cpp); the subquery factor is a
// skeleton: typing, evaluation, printing, comparison, copying and streaming are not built yet.
#pragma once

#include "zvsqlExprNode.h"
#include "zvsqlSimpleFunc.h"

class TzvSqlFacFunc : public TzvSqlFac {
public:
  ZV_SQL_NODE(TzvSqlFacFunc)
  explicit TzvSqlFacFunc(TzvSqlNode* aParent) : TzvSqlFac(aParent) {}
  ~TzvSqlFacFunc() override { Clear(); }
  void Clear() override { FreeChild(FScalarFunc); }

  TzvSqlSimpleFunc* ScalarFunc() const noexcept { return FScalarFunc; }

  // The questions go to the function; the factor adds its unary minus.
  void CheckType(TzvSqlContext* aContext) override;
  // The function's level when it is above hsvNo.
  void CheckIfStatic(TzvSqlContext* aContext) override;
  void GetValue(TzvSqlContext* aContext, TzvVariant& aValue) override;
  int32_t GetSize(TzvSqlContext* aContext) override;
  int32_t GetDecimals(TzvSqlContext* aContext) override;
  TzvLocaleDescriptor* GetLocaleDesc(TzvSqlContext* aContext) override;
  void MatchType(TzvSqlContext* aContext, TzvFieldType aExpectedType) override;
  bool Simplify(TzvSqlContext* aContext) override;
  TzvString GetTitle(bool aQualified) override;
  bool IsAggregate(bool aStrict) override;
  bool IsIndependent() override;
  bool IsDeterministic(TzvSqlContext* aContext, bool aWithinRow) override;
  bool DependsOn(TzvSqlContext* aContext, TzvSqlTableProxy* aTable) override;
  bool RefersTo(const TzvString& aTableName) override;
  bool RefersTo(const TzvString& aTableName, const TzvString& aColumnName) override;
  bool RefersToContextVars(TzvSqlContext* aContext) override;
  // Asks the function, reports no field.
  bool IsFieldFrom(TzvSqlContext* aContext, TzvSqlTableProxy* aTable, TzvSqlFieldProxy*& aField, bool aSameCase,
                   bool aUpperLowerAccepted, bool aRaiseExceptions) override;
  void Unbind() override;

  void Assign(const TzvSqlNode& aSource) override;
  bool Equals(const TzvSqlNode* aNode) const override;
  TzvString ToString() const override;
  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;

  TzvSqlSimpleFunc* FScalarFunc = nullptr;
};

class TzvSqlFacSub : public TzvSqlFac {
public:
  ZV_SQL_NODE(TzvSqlFacSub)
  explicit TzvSqlFacSub(TzvSqlNode* aParent) : TzvSqlFac(aParent) {}
  ~TzvSqlFacSub() override { Clear(); }
  void Clear() override { FreeChild(FSubQuery); }

  // A scalar subquery: the first column of its only row, Null without a row (zvsqlTableExpSubquery.cpp).
  void CheckType(TzvSqlContext* aContext) override;
  void CheckIfStatic(TzvSqlContext* aContext) override;
  void GetValue(TzvSqlContext* aContext, TzvVariant& aValue) override;
  int32_t GetSize(TzvSqlContext* aContext) override;
  int32_t GetDecimals(TzvSqlContext* aContext) override;
  TzvLocaleDescriptor* GetLocaleDesc(TzvSqlContext* aContext) override;
  bool IsAggregate(bool) override { return false; }
  bool IsDeterministic(TzvSqlContext*, bool) override { return false; }
  bool IsCorrelatedSubquery(TzvSqlContext* aContext) override;
  bool DependsOn(TzvSqlContext* aContext, TzvSqlTableProxy* aTable) override;
  TzvString GetTitle(bool) override { return ToString(); }
  bool IsIndependent() override { return false; }
  bool RefersTo(const TzvString& aTableName) override;
  bool RefersTo(const TzvString& aTableName, const TzvString& aColumnName) override;
  bool RefersToContextVars(TzvSqlContext* aContext) override;
  void Unbind() override;
  bool Equals(const TzvSqlNode* aNode) const override;
  // The base fields and a clone of the query under this node.
  void Assign(const TzvSqlNode& aSource) override;
  TzvString ToString() const override;
  // The query is visited only with aIncludeNested.
  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
  // The base fields, then the query node.
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;

  TzvSqlNode* FSubQuery = nullptr; // the query (a SELECT)
};
