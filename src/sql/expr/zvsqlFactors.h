// The factor kinds: one operand of a term, each wrapping one child node (a literal, a statement parameter, an
// aggregate). A factor forwards nearly every question to its child and adds the unary minus, the value cache of the
// expression nodes (not for parameters) and its stream form (the factor base's data, then the child node).
//
// Parameters: a factor takes its statement's next parameter index when created (a clone counts one more parameter,
// then copies the index). Its value is the statement's value slot; a BLOB value that carries a typed envelope ("zvenv"
// at offset 2, then the field type and, for ShortString, the length and the bytes, in the typed value encoding) is
// read as the value it wraps. Every length and tag is checked against the bytes: an envelope that does not fit is no
// envelope, and the value stays a plain BLOB. Printed values of character parameters are masked as '***' (parameter
// values never reach a log).
#pragma once

#include "zvsqlExprNode.h"

class TzvSqlLiteral;
class TzvSqlAggregate;

// Raises the operator mismatch for a unary minus on a non-numeric operand (the factor printed as SQL).
void zvSqlCheckUnaryMinus(const TzvSqlFac& aFactor);

class TzvSqlFacLit : public TzvSqlFac {
public:
  ZV_SQL_NODE(TzvSqlFacLit)
  explicit TzvSqlFacLit(TzvSqlNode* aParent) : TzvSqlFac(aParent) {}
  ~TzvSqlFacLit() override { Clear(); }

  TzvSqlLiteral* Literal() const noexcept { return FLiteral; }
  // Takes ownership (the literal's parent should be this factor).
  void SetLiteral(TzvSqlLiteral* aLiteral);

  void CheckType(TzvSqlContext* aContext) override;
  void CheckIfStatic(TzvSqlContext* aContext) override;
  void Clear() override;
  void GetValue(TzvSqlContext* aContext, TzvVariant& aValue) override;
  int32_t GetSize(TzvSqlContext* aContext) override;
  int32_t GetDecimals(TzvSqlContext* aContext) override;
  TzvLocaleDescriptor* GetLocaleDesc(TzvSqlContext* aContext) override;
  void MatchType(TzvSqlContext* aContext, TzvFieldType aExpectedType) override;
  double AddIntervalTo(TzvSqlContext* aContext, double aDateTime) override;
  double SubtractIntervalFrom(TzvSqlContext* aContext, double aDateTime) override;
  TzvString GetTitle(bool) override { return u"LIT"; }
  bool IsIndependent() override { return true; }
  bool IsDeterministic(TzvSqlContext*, bool) override { return true; }
  bool IsAggregate(bool aStrict) override { return !aStrict; }
  bool IsLiteral() override { return true; }
  bool IsNull(TzvSqlContext* aContext) override;
  bool IsNullLiteral() override;
  bool RefersTo(const TzvString&) override { return false; }
  bool RefersTo(const TzvString&, const TzvString&) override { return false; }
  bool RefersToContextVars(TzvSqlContext*) override { return false; }
  bool AllColumnReferencesQualified(const TzvString&, TzvStringList*) override { return true; }

  void Assign(const TzvSqlNode& aSource) override;
  bool Equals(const TzvSqlNode* aNode) const override;
  TzvString ToString() const override;
  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;

private:
  TzvSqlLiteral* FLiteral = nullptr;
};

class TzvSqlFacParm : public TzvSqlFac {
public:
  ZV_SQL_NODE(TzvSqlFacParm)
  // Takes the statement's current parameter count as its index and counts one more parameter.
  explicit TzvSqlFacParm(TzvSqlNode* aParent);

  int32_t ParmIndex() const noexcept { return FParmIndex; }

  // The declared type of the parameter (or the type its envelope names); Interval while no value slot exists.
  TzvFieldType GetType(TzvSqlContext* aContext) override;
  void CheckType(TzvSqlContext* aContext) override { GetType(aContext); }
  void CheckIfStatic(TzvSqlContext*) override { senHasStaticValue = TzvSqlHasStaticValue::hsvNo; }
  // A copy of the slot's value (negated when the factor is); Empty without a slot. Never cached.
  void GetValue(TzvSqlContext* aContext, TzvVariant& aValue) override;
  // The slot's value itself, without the factor's sign; nil without a slot.
  const TzvVariant* Slot(TzvSqlContext* aContext) {
    if (FValuePtr == nullptr) GetType(aContext);
    return FValuePtr;
  }
  int32_t GetSize(TzvSqlContext* aContext) override;
  int32_t GetDecimals(TzvSqlContext*) override { return 0; }
  TzvLocaleDescriptor* GetLocaleDesc(TzvSqlContext* aContext) override;
  void MatchType(TzvSqlContext*, TzvFieldType) override {}
  TzvString GetTitle(bool) override { return u"PARAM"; }
  bool IsIndependent() override { return true; }
  bool IsDeterministic(TzvSqlContext*, bool) override { return true; }
  // A value set from outside before each execution: no column and no variable of the context.
  bool RefersTo(const TzvString&) override { return false; }
  bool RefersTo(const TzvString&, const TzvString&) override { return false; }
  bool RefersToContextVars(TzvSqlContext*) override { return false; }
  bool AllColumnReferencesQualified(const TzvString&, TzvStringList*) override { return true; }
  void Unbind() override;

  void Assign(const TzvSqlNode& aSource) override;
  bool Equals(const TzvSqlNode* aNode) const override;
  TzvString ToString() const override;
  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool) override { aCallback(this, aUserData); }
  // Parameters cannot be streamed: both raise ":-style parameter references cannot be streamed".
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;

  int32_t FParmIndex = 0;
  TzvVariant* FValuePtr = nullptr; // the statement's value slot, not owned
  bool FTypeKnown = false;
};

// Reads a typed envelope: true with the wrapped type (and, for ShortString, the 8-bit value) when the bytes hold a
// complete one; false leaves both untouched.
bool zvSqlReadParamEnvelope(const TzvBytes& aBytes, TzvFieldType& aType, TzvVariant& aValue);

class TzvSqlFacAgg : public TzvSqlFac {
public:
  ZV_SQL_NODE(TzvSqlFacAgg)
  explicit TzvSqlFacAgg(TzvSqlNode* aParent) : TzvSqlFac(aParent) {}
  ~TzvSqlFacAgg() override { Clear(); }

  TzvSqlAggregate* Aggregate() const noexcept { return FAggregate; }
  void SetAggregate(TzvSqlAggregate* aAggregate);

  void CheckType(TzvSqlContext* aContext) override;
  void Clear() override;
  void GetValue(TzvSqlContext* aContext, TzvVariant& aValue) override;
  int32_t GetSize(TzvSqlContext* aContext) override;
  int32_t GetDecimals(TzvSqlContext* aContext) override;
  TzvLocaleDescriptor* GetLocaleDesc(TzvSqlContext* aContext) override;
  void MatchType(TzvSqlContext* aContext, TzvFieldType aExpectedType) override;
  bool Simplify(TzvSqlContext* aContext) override;
  TzvString GetTitle(bool aQualified) override;
  bool IsDeterministic(TzvSqlContext*, bool) override { return false; }
  bool IsAggregate(bool) override { return true; }
  bool IsColumnRefExpr() override;
  bool DependsOn(TzvSqlContext* aContext, TzvSqlTableProxy* aTable) override;
  bool RefersTo(const TzvString& aTableName) override;
  bool RefersTo(const TzvString& aTableName, const TzvString& aColumnName) override;
  bool RefersToContextVars(TzvSqlContext* aContext) override;
  bool AllColumnReferencesQualified(const TzvString& aAliasName, TzvStringList* aQualRefList) override;
  void Unbind() override;

  void Assign(const TzvSqlNode& aSource) override;
  bool Equals(const TzvSqlNode* aNode) const override;
  TzvString ToString() const override;
  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;

private:
  TzvSqlAggregate* FAggregate = nullptr;
};

// Registers the factor classes for the node stream.
void zvsqlRegisterFactors();
