// The base of every node that produces a value or a truth: how long its value stays the same (the static level),
// the per-node value cache stamped with the execution context, the aggregate and CONTAINS questions, the list base
// of expression lists, and the factor base TzvSqlFac with its operator fields and the operations every factor kind
// answers.
//
// Cache rule: a value is kept only for hsvYes (always valid) and hsvContext (valid while the context's ContextID is
// the one stored). hsvRow and hsvGen are never cached: the row builder restores Generation and RecordsRead after each
// run, so their stamps can repeat for different rows.
#pragma once

#include <cstdint>

#include "zvsqlBase.h"
#include "zvsqlParserBase.h"

class TzvStringList;
class TzvSqlCPContains;
class TzvSqlSimpleExpression;

// How long an expression's value stays the same; a larger ordinal is more static, combining takes the minimum.
enum class TzvSqlHasStaticValue : uint8_t { hsvUnchecked = 0, hsvNo = 1, hsvRow = 2, hsvGen = 3, hsvContext = 4, hsvYes = 5 };

// The operator joining a factor to the previous factor of its term.
enum class TzvSqlMulOp : uint8_t { moMul = 0, moDiv = 1 };
// The operator joining a term to the previous term of its expression.
enum class TzvSqlAddOp : uint8_t { aoPlus = 0, aoMinus = 1, aoConcat = 2 };

// Expression trees deeper than this are refused with an SQL error when their type is determined.
inline constexpr int32_t zvSqlMaxExprDepth = 1000;

// The printed node without the blank each printed piece begins with.
TzvString zvSqlTrimmedText(const TzvString& aText);

// Counts the nesting of type determination on this thread; beyond zvSqlMaxExprDepth it raises "Error in statement:
// Expression nested too deeply".
class TzvSqlExprDepthGuard {
public:
  TzvSqlExprDepthGuard();
  ~TzvSqlExprDepthGuard();
  TzvSqlExprDepthGuard(const TzvSqlExprDepthGuard&) = delete;
  TzvSqlExprDepthGuard& operator=(const TzvSqlExprDepthGuard&) = delete;
};

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlExprNode

class TzvSqlExprNode : public TzvSqlNode {
public:
  using TzvSqlNode::TzvSqlNode;

  // ---- virtual operations added, in slot order ----
  // Computes senHasStaticValue; the base raises "Method not implemented".
  virtual void CheckIfStatic(TzvSqlContext* aContext);
  virtual bool IsAggregate(bool aStrict);
  virtual TzvSqlCPContains* GetContainsPrimary();

  // The static level, computed on first use.
  TzvSqlHasStaticValue HasStaticValue(TzvSqlContext* aContext);
  void ForceCheckIfStatic(TzvSqlContext* aContext) { CheckIfStatic(aContext); }

  // Cache lookup and store (see the cache rule above). A node whose level keeps nothing answers at once: these run
  // for every node on every row.
  bool IsValueCached(TzvSqlContext* aContext, TzvVariant& aValue) {
    if (!senValueCached && senHasStaticValue != TzvSqlHasStaticValue::hsvUnchecked) return false;
    return LookUpCachedValue(aContext, aValue);
  }
  bool IsValueCached(TzvSqlContext* aContext, TzvSqlTriStateBool& aValue) {
    if (!senValueCached && senHasStaticValue != TzvSqlHasStaticValue::hsvUnchecked) return false;
    return LookUpCachedValue(aContext, aValue);
  }
  void SetCachedValue(TzvSqlContext* aContext, const TzvVariant& aValue) {
    if (senHasStaticValue != TzvSqlHasStaticValue::hsvUnchecked && senHasStaticValue < TzvSqlHasStaticValue::hsvContext)
      return;
    StoreCachedValue(aContext, aValue);
  }
  void SetCachedValue(TzvSqlContext* aContext, TzvSqlTriStateBool aValue) {
    if (senHasStaticValue != TzvSqlHasStaticValue::hsvUnchecked && senHasStaticValue < TzvSqlHasStaticValue::hsvContext)
      return;
    StoreCachedValue(aContext, aValue);
  }

  // Neither IsValueCached answers nor SetCachedValue keeps anything for this node now: evaluation may skip both.
  bool KeepsNoValue() const noexcept {
    return !senValueCached && senHasStaticValue != TzvSqlHasStaticValue::hsvUnchecked &&
           senHasStaticValue < TzvSqlHasStaticValue::hsvContext;
  }

  // "Error in statement: Operator/operand mismatch " + location of the token (when given) + " [" + text + "]".
  [[noreturn]] static void RaiseOperatorMismatch(PTokenRecord aOperatorToken, const TzvString& aExpressionText);
  // "Combining the result of a CONTAINS phrases using OR is currently not supported".
  [[noreturn]] static void RaiseContainsCombined();

  TzvSqlHasStaticValue StaticLevel() const noexcept { return senHasStaticValue; }

protected:
  // Value expressions reach neither parent nor owner when they are freed (see TzvSqlNode::Free).
  bool FreeMayBeDeferred() const noexcept override { return true; }
  bool LookUpCachedValue(TzvSqlContext* aContext, TzvVariant& aValue);
  bool LookUpCachedValue(TzvSqlContext* aContext, TzvSqlTriStateBool& aValue);
  void StoreCachedValue(TzvSqlContext* aContext, const TzvVariant& aValue);
  void StoreCachedValue(TzvSqlContext* aContext, TzvSqlTriStateBool aValue);

  TzvSqlHasStaticValue senHasStaticValue = TzvSqlHasStaticValue::hsvUnchecked;
  bool senValueCached = false;
  TzvVariant senCachedValue;
  int32_t senCachedValueContext = -1;
  int32_t senCachedValueGen = -1;
  int64_t senCachedValueRecord = -1;
};

// The composite rule: level hsvNo while the parts are asked, then the minimum of the parts' levels, stopping at the
// first hsvNo (or hsvUnchecked). aLevel is the node's field; aAsk(i) answers part i's HasStaticValue.
template <class F> void zvSqlCompositeStatic(TzvSqlHasStaticValue& aLevel, size_t aCount, F&& aAsk) {
  aLevel = TzvSqlHasStaticValue::hsvNo;
  TzvSqlHasStaticValue result = TzvSqlHasStaticValue::hsvYes;
  for (size_t i = 0; i < aCount; ++i) {
    const TzvSqlHasStaticValue part = aAsk(i);
    if (part < result) {
      if (part <= TzvSqlHasStaticValue::hsvNo) return;
      result = part;
    }
  }
  aLevel = result;
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlExprNodeList

class TzvSqlExprNodeList : public TzvSqlNodeList {
public:
  using TzvSqlNodeList::TzvSqlNodeList;
  virtual void CheckIfStatic(TzvSqlContext* aContext);
  TzvSqlHasStaticValue HasStaticValue(TzvSqlContext* aContext);

protected:
  TzvSqlHasStaticValue senlHasStaticValue = TzvSqlHasStaticValue::hsvUnchecked;
};

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlFac: one operand of a term. Operations marked abstract raise "Method not implemented" in the base.

class TzvSqlFac : public TzvSqlExprNode {
public:
  using TzvSqlExprNode::TzvSqlExprNode;
  ~TzvSqlFac() override;

  // ---- virtual operations added, in slot order ----
  // Interval arithmetic: only interval-valued factors implement it; the base fails an internal assertion.
  virtual double AddIntervalTo(TzvSqlContext* aContext, double aDateTime);
  // Abstract: determines and checks FType, sets TypeKnown.
  virtual void CheckType(TzvSqlContext* aContext);
  // Frees the parts the factor owns (the destructor calls it).
  virtual void Clear() {}
  virtual bool IsColumnRefExpr() { return false; }
  virtual void MatchType(TzvSqlContext*, TzvFieldType) {}
  // One simplification step; true when something changed.
  virtual bool Simplify(TzvSqlContext*) { return false; }
  virtual double SubtractIntervalFrom(TzvSqlContext* aContext, double aDateTime);
  virtual bool AllColumnReferencesQualified(const TzvString& aAliasName, TzvStringList* aQualRefList);
  virtual bool AlterTableRef(const TzvString&, const TzvString&) { return false; }
  virtual bool ContainsOuterReference(TzvSqlContext*) { return false; }
  virtual bool DependsOn(TzvSqlContext*, TzvSqlTableProxy*) { return false; }
  virtual TzvLocaleDescriptor* GetLocaleDesc(TzvSqlContext* aContext);
  virtual TzvString GetTitle(bool aQualified);
  virtual void GetValue(TzvSqlContext* aContext, TzvVariant& aValue);
  virtual bool HasFieldRef() { return false; }
  // Out: the qualifiers and name of a plain column reference.
  virtual bool IsColumn(TzvString&, TzvString&) { return false; }
  virtual bool IsColumn(TzvString&, TzvString&, TzvString&) { return false; }
  virtual bool IsCorrelatedSubquery(TzvSqlContext* aContext);
  virtual bool IsDeterministic(TzvSqlContext* aContext, bool aWithinRow);
  virtual bool IsField(TzvSqlContext*, TzvSqlFieldProxy*&) { return false; }
  virtual bool IsFunction(TzvSqlContext*, TzvSqlFac*& aFuncFac) {
    aFuncFac = nullptr;
    return false;
  }
  virtual bool IsFieldFrom(TzvSqlContext*, TzvSqlTableProxy*, TzvSqlFieldProxy*&, bool, bool, bool) { return false; }
  virtual bool IsIndependent() { return false; }
  virtual bool IsLocalVariable(TzvSqlContext*, TzvString&) { return false; }
  virtual bool IsLiteral() { return false; }
  // Evaluates the factor and answers whether the value is Null.
  virtual bool IsNull(TzvSqlContext* aContext);
  virtual bool IsNullLiteral() { return false; }
  virtual bool IsUpperExpr(TzvSqlSimpleExpression*&) { return false; }
  virtual bool RefersTo(const TzvString& aTableName);
  virtual bool RefersTo(const TzvString& aTableName, const TzvString& aColumnName);
  virtual bool RefersToContextVars(TzvSqlContext* aContext);
  virtual void Unbind() { TypeKnown = false; }
  // The parenthesised bare value this factor stands for (a condition of one value of one term of one factor), nil
  // when it is none: flattening replaces the factor by a copy of it.
  virtual TzvSqlFac* FlattenTarget() const { return nullptr; }

  // ---- overrides ----
  void CheckIfStatic(TzvSqlContext*) override { senHasStaticValue = TzvSqlHasStaticValue::hsvNo; }
  bool IsAggregate(bool) override { return false; }
  TzvFieldType GetType(TzvSqlContext* aContext) override;
  // " - " when negated, else empty; the kinds append their own text.
  TzvString ToString() const override;
  // The factor base's data: FMulOp as a 32-bit integer, FUnaryMinus as a one-byte Boolean.
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;
  // Copies FMulOp and FUnaryMinus (the kinds copy their own parts).
  void Assign(const TzvSqlNode& aSource) override;

  TzvSqlMulOp FMulOp = TzvSqlMulOp::moMul;
  bool FUnaryMinus = false;
  bool TypeKnown = false;
  TzvFieldType FType = TzvFieldType::zvtBoolean;
  PTokenRecord FMulOpTok = nullptr;
};
