// Small factor kinds for the expression tests, standing in for the literal, column and parenthesised-condition
// factors: a literal with a value and a declared type (an interval literal adds its days to a date), a column whose
// value, type, static level and locale the test sets, and a parenthesised value that flattening may replace by its
// single inner factor. Each counts its evaluations.
#pragma once

#include "zvsqlSimpleExpr.h"

// The factor's sign and its own text (" - X", " X").
TzvString zvTestFactorText(const TzvSqlFac& aFactor, const TzvString& aOwnText);

// Registers the three classes for the node stream (once per process).
void zvsqlRegisterTestFactors();

class TzvSqlTestFacLit : public TzvSqlFac {
public:
  ZV_SQL_NODE(TzvSqlTestFacLit)
  explicit TzvSqlTestFacLit(TzvSqlNode* aParent) : TzvSqlFac(aParent) {}

  void CheckType(TzvSqlContext*) override;
  void CheckIfStatic(TzvSqlContext*) override;
  void GetValue(TzvSqlContext* aContext, TzvVariant& aValue) override;
  double AddIntervalTo(TzvSqlContext*, double aDateTime) override;
  double SubtractIntervalFrom(TzvSqlContext*, double aDateTime) override;
  bool IsLiteral() override { return true; }
  bool IsNullLiteral() override { return Value.IsNull(); }
  int32_t GetSize(TzvSqlContext*) override { return Size; }
  int32_t GetDecimals(TzvSqlContext*) override { return Decimals; }
  TzvLocaleDescriptor* GetLocaleDesc(TzvSqlContext*) override { return Locale; }
  TzvString GetTitle(bool) override { return u"LIT"; }
  bool IsDeterministic(TzvSqlContext*, bool) override { return true; }
  bool RefersTo(const TzvString&) override { return false; }
  bool RefersTo(const TzvString&, const TzvString&) override { return false; }
  bool RefersToContextVars(TzvSqlContext*) override { return false; }
  void Assign(const TzvSqlNode& aSource) override;
  bool Equals(const TzvSqlNode* aNode) const override;
  TzvString ToString() const override;
  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool) override { aCallback(this, aUserData); }
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;

  TzvVariant Value;
  TzvFieldType LitType = TzvFieldType::zvtInt32;
  int32_t Size = 0, Decimals = 0;
  double IntervalDays = 0; // zvtInterval: the days the literal adds
  TzvLocaleDescriptor* Locale = nullptr;
  int32_t Evaluations = 0;
};

class TzvSqlTestFacColumn : public TzvSqlFac {
public:
  ZV_SQL_NODE(TzvSqlTestFacColumn)
  explicit TzvSqlTestFacColumn(TzvSqlNode* aParent) : TzvSqlFac(aParent) {}

  void CheckType(TzvSqlContext*) override;
  void CheckIfStatic(TzvSqlContext*) override { senHasStaticValue = Level; }
  void GetValue(TzvSqlContext* aContext, TzvVariant& aValue) override;
  bool HasFieldRef() override { return true; }
  int32_t GetSize(TzvSqlContext*) override { return Size; }
  int32_t GetDecimals(TzvSqlContext*) override { return Decimals; }
  TzvLocaleDescriptor* GetLocaleDesc(TzvSqlContext*) override { return Locale; }
  TzvString GetTitle(bool) override { return Name; }
  bool IsDeterministic(TzvSqlContext*, bool) override { return true; }
  bool IsAggregate(bool) override { return Aggregate; }
  bool RefersTo(const TzvString&) override { return false; }
  bool RefersTo(const TzvString&, const TzvString&) override { return false; }
  bool RefersToContextVars(TzvSqlContext*) override { return false; }
  void Assign(const TzvSqlNode& aSource) override;
  bool Equals(const TzvSqlNode* aNode) const override;
  TzvString ToString() const override { return zvTestFactorText(*this, u" " + Name); }
  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool) override { aCallback(this, aUserData); }
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;

  TzvString Name = u"C";
  TzvFieldType ColType = TzvFieldType::zvtInt32;
  TzvSqlHasStaticValue Level = TzvSqlHasStaticValue::hsvNo;
  bool Aggregate = false;
  int32_t Size = 0, Decimals = 0;
  TzvLocaleDescriptor* Locale = nullptr;
  TzvVariant Value;
  int32_t Evaluations = 0;
};

// "(" expression ")", or "(" expression "=" expression ")" when Comparison is set (never flattened).
class TzvSqlTestFacParen : public TzvSqlFac {
public:
  ZV_SQL_NODE(TzvSqlTestFacParen)
  explicit TzvSqlTestFacParen(TzvSqlNode* aParent) : TzvSqlFac(aParent) {}
  ~TzvSqlTestFacParen() override { Clear(); }

  void Clear() override;
  void CheckType(TzvSqlContext* aContext) override;
  void CheckIfStatic(TzvSqlContext* aContext) override;
  void GetValue(TzvSqlContext* aContext, TzvVariant& aValue) override;
  TzvSqlFac* FlattenTarget() const override;
  TzvLocaleDescriptor* GetLocaleDesc(TzvSqlContext* aContext) override { return Inner->GetLocaleDesc(aContext); }
  TzvString GetTitle(bool) override { return u"EXPR"; }
  void Assign(const TzvSqlNode& aSource) override;
  bool Equals(const TzvSqlNode* aNode) const override;
  TzvString ToString() const override;
  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;

  TzvSqlSimpleExpression* Inner = nullptr;
  TzvSqlSimpleExpression* Right = nullptr; // with Comparison
  bool Comparison = false;
};

// Builders: a literal or column factor under aParent (usually a term), and an expression of terms.
TzvSqlTestFacLit* zvTestLit(TzvSqlNode* aParent, const TzvVariant& aValue, TzvFieldType aType);
TzvSqlTestFacColumn* zvTestCol(TzvSqlNode* aParent, const TzvString& aName, TzvFieldType aType,
                                const TzvVariant& aValue = TzvVariant());
