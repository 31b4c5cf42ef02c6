// Value expressions and terms: a value expression (TzvSqlSimpleExpression) is a list of terms joined by +, - and ||;
// a term (TzvSqlTerm) is a list of factors joined by * and /. Both determine and check their result type once per
// binding, evaluate through the layer's value arithmetic (zvsqlValueArith), simplify (x) to x, print back, stream,
// and answer the questions the optimiser asks of them. TzvSqlSimpleExpressionList is an owned list of expressions.
#pragma once

#include <vector>

#include "zvsqlExprNode.h"

class TzvSqlTerm : public TzvSqlExprNode {
public:
  ZV_SQL_NODE(TzvSqlTerm)
  explicit TzvSqlTerm(TzvSqlNode* aParent) : TzvSqlExprNode(aParent) {}
  ~TzvSqlTerm() override;

  // Appends an owned factor.
  void AddFactor(TzvSqlFac* aFactor);
  int32_t FactorCount() const noexcept { return static_cast<int32_t>(FactorList.size()); }
  TzvSqlFac* Factor(int32_t aIndex) const { return FactorList.at(static_cast<size_t>(aIndex)); }

  void CheckType(TzvSqlContext* aContext);
  TzvFieldType GetType(TzvSqlContext* aContext) override;
  void GetValue(TzvSqlContext* aContext, TzvVariant& aValue);
  int32_t GetSize(TzvSqlContext* aContext) override;
  int32_t GetDecimals(TzvSqlContext* aContext) override;
  TzvLocaleDescriptor* GetLocaleDesc(TzvSqlContext* aContext);
  TzvString GetTitle(bool aQualified);
  double AddIntervalTo(TzvSqlContext* aContext, double aDateTime);
  double SubtractIntervalFrom(TzvSqlContext* aContext, double aDateTime);

  void CheckIfStatic(TzvSqlContext* aContext) override;
  bool IsAggregate(bool aStrict) override;
  bool IsAggregateExpression(bool aStrict);
  TzvSqlCPContains* GetContainsPrimary() override;
  bool HasFieldRef();
  bool IsNull(TzvSqlContext* aContext);
  bool RefersTo(const TzvString& aTableName);
  bool RefersTo2(const TzvString& aTableName, const TzvString& aColumnName);
  bool RefersToContextVars(TzvSqlContext* aContext);
  bool DependsOn(TzvSqlContext* aContext, TzvSqlTableProxy* aTable);
  bool IsDeterministic(TzvSqlContext* aContext, bool aWithinRow);
  bool IsColumnRefExpr();
  bool IsCorrelatedSubquery(TzvSqlContext* aContext);
  bool ContainsOuterReference(TzvSqlContext* aContext);
  bool IsIndependent();
  bool AllColumnReferencesQualified(const TzvString& aAliasName, TzvStringList* aQualRefList);
  void MatchType(TzvSqlContext* aContext, TzvFieldType aExpectedType);
  bool Simplify(TzvSqlContext* aContext);
  void Unbind();

  void Assign(const TzvSqlNode& aSource) override;
  bool Equals(const TzvSqlNode* aNode) const override;
  TzvString ToString() const override;
  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;

  bool TypeKnown = false;
  TzvFieldType FType = TzvFieldType::zvtBoolean;
  TzvSqlAddOp FAddOp = TzvSqlAddOp::aoPlus;
  PTokenRecord FAddOpTok = nullptr;

  // The one factor whose value GetValue hands on as it is (a lone factor, no value kept here), nil otherwise.
  TzvSqlFac* PassThroughFactor() const noexcept {
    return FactorList.size() == 1 && KeepsNoValue() ? FactorList[0] : nullptr;
  }

private:
  void ClearFactors();
  std::vector<TzvSqlFac*> FactorList;
};

class TzvSqlSimpleExpression : public TzvSqlExprNode {
public:
  ZV_SQL_NODE(TzvSqlSimpleExpression)
  explicit TzvSqlSimpleExpression(TzvSqlNode* aParent) : TzvSqlExprNode(aParent) {}
  ~TzvSqlSimpleExpression() override;

  // Appends an owned term.
  void AddTerm(TzvSqlTerm* aTerm);
  int32_t TermCount() const noexcept { return static_cast<int32_t>(TermList.size()); }
  TzvSqlTerm* Term(int32_t aIndex) const { return TermList.at(static_cast<size_t>(aIndex)); }

  void CheckType(TzvSqlContext* aContext);
  TzvFieldType GetType(TzvSqlContext* aContext) override;
  void Validate(TzvSqlContext* aContext) { GetType(aContext); }
  void GetValue(TzvSqlContext* aContext, TzvVariant& aValue);
  int32_t GetSize(TzvSqlContext* aContext) override;
  int32_t GetDecimals(TzvSqlContext* aContext) override;
  TzvLocaleDescriptor* GetLocaleDesc(TzvSqlContext* aContext);
  // The single term's title, else "EXPR".
  TzvString GetTitle(bool aQualified);

  // The single factor of the single term, nil otherwise.
  TzvSqlFac* SingleFactor() const;
  // The factor whose value GetValue hands on as it is (a lone term of a lone factor, neither keeping a value), nil
  // otherwise: a caller per row may ask it without the two frames.
  TzvSqlFac* PassThroughFactor() const noexcept {
    return TermList.size() == 1 && KeepsNoValue() ? TermList[0]->PassThroughFactor() : nullptr;
  }
  bool IsLiteral();
  bool IsNullLiteral();
  // Exactly one term with one factor, a statement parameter.
  bool IsParameter() const;
  bool IsField(TzvSqlContext* aContext, TzvSqlFieldProxy*& aField);
  bool IsColumn(TzvString& aTableName, TzvString& aColumnName);
  bool IsColumn(TzvString& aDatabaseName, TzvString& aTableName, TzvString& aColumnName);
  bool IsFunction(TzvSqlContext* aContext, TzvSqlFac*& aFuncFac);
  bool IsFieldFrom(TzvSqlContext* aContext, TzvSqlTableProxy* aTable, TzvSqlFieldProxy*& aField, bool aSameCase,
                   bool aUpperLowerAccepted, bool aRaiseExceptions);
  bool IsLocalVariable(TzvSqlContext* aContext, TzvString& aLocalName);
  bool IsUpperExpr(TzvSqlSimpleExpression*& aArgument);
  bool AlterTableRef(const TzvString& aNewTableName, const TzvString& aNewColumnName);
  bool IsColumnRefExpr();
  bool IsCorrelatedSubquery(TzvSqlContext* aContext);
  bool ContainsOuterReference(TzvSqlContext* aContext);
  bool IsIndependent();
  bool AllColumnReferencesQualified(const TzvString& aAliasName, TzvStringList* aQualRefList);
  bool IsBoolean(TzvSqlContext* aContext);
  bool IsBLOBExpression(TzvSqlContext* aContext);

  void CheckIfStatic(TzvSqlContext* aContext) override;
  bool IsAggregate(bool aStrict) override;
  bool IsPureAggregateExpression() { return IsAggregate(true); }
  bool IsAggregateExpression(bool aStrict);
  TzvSqlCPContains* GetContainsPrimary() override;
  bool HasFieldRef();
  bool IsNull(TzvSqlContext* aContext);
  bool RefersTo(const TzvString& aTableName);
  bool RefersTo2(const TzvString& aTableName, const TzvString& aColumnName);
  bool RefersToContextVars(TzvSqlContext* aContext);
  bool DependsOn(TzvSqlContext* aContext, TzvSqlTableProxy* aTable);
  bool IsDeterministic(TzvSqlContext* aContext, bool aWithinRow);
  void MatchType(TzvSqlContext* aContext, TzvFieldType aExpectedType);
  bool Simplify(TzvSqlContext* aContext);
  void Unbind();

  void Assign(const TzvSqlNode& aSource) override;
  bool Equals(const TzvSqlNode* aNode) const override;
  TzvString ToString() const override;
  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;

  bool TypeKnown = false;
  TzvFieldType FType = TzvFieldType::zvtBoolean;
  PTokenRecord FLocation = nullptr;
  TzvSqlFieldProxy* LeftFullSlaveField = nullptr;
  TzvSqlFieldProxy* RightFullSlaveField = nullptr;

private:
  void ClearTerms();
  [[noreturn]] void RaiseArithOverflow(bool aCurrency) const;
  std::vector<TzvSqlTerm*> TermList;
};

class TzvSqlSimpleExpressionList : public TzvSqlExprNodeList {
public:
  ZV_SQL_NODE(TzvSqlSimpleExpressionList)
  explicit TzvSqlSimpleExpressionList(TzvSqlNode* aParent) : TzvSqlExprNodeList(aParent) {}

  TzvSqlSimpleExpression* GetExpr(int32_t aIndex) const {
    return static_cast<TzvSqlSimpleExpression*>(GetItem(aIndex));
  }
  void CheckIfStatic(TzvSqlContext* aContext) override;
  // Every item is fully static (hsvYes) or a single parameter.
  bool HasJustStaticsAndParms(TzvSqlContext* aContext);
  // The items of a stream must be value expressions ("Invalid node stream: %s" otherwise).
  void LoadFromStream(TzvSqlPSMReader& aStream) override;
  bool IsDeterministic(TzvSqlContext* aContext);
  bool RefersTo(const TzvString& aTableName);
  bool RefersToContextVars(TzvSqlContext* aContext);
  void MatchType(TzvSqlContext* aContext, TzvFieldType aExpectedType);
  void Unbind();
  bool Simplify(TzvSqlContext* aContext);
  // True at the first non-Null item equal to aValue (by value); with aTrimValues both as trimmed text.
  bool ContainsValue(TzvSqlContext* aContext, const TzvVariant& aValue, bool aTrimValues);
};
