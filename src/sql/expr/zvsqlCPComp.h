// The comparison predicate TzvSqlCPSimple in its three shapes: a bare value expression used as a condition, a
// comparison of two value expressions, and a quantified comparison of a value with the rows of a subquery (ALL, ANY,
// SOME; TzvSqlAllOrAnyClause). It checks that the two sides may be compared, evaluates through SimpleCompare (or a
// typed native comparer for column = column), answers the planner's key-range and join questions, and rewrites
// NOT over a bare expression into a comparison with FALSE. Also the key-relation segment record the planner fills
// from those answers.
//
// Null rules of the dialect: x = NULL (the literal) is True when x is Null, whatever the operator; any other
// comparison with a Null side is Null.
#pragma once

#include <cstdint>

#include "zvsqlCondTree.h"
#include "zvsqlNumberColumn.h"

class TzvSqlNativeComparer;
class TzvSqlNativeFieldAdapter;
class TzvSqlFieldRef;
class TzvSqlFacParm;

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlAllOrAnyClause: " ALL (subquery)" or " ANY (subquery)".

class TzvSqlAllOrAnyClause : public TzvSqlNode {
public:
  ZV_SQL_NODE(TzvSqlAllOrAnyClause)
  explicit TzvSqlAllOrAnyClause(TzvSqlNode* aParent) : TzvSqlNode(aParent) {}
  ~TzvSqlAllOrAnyClause() override;

  bool All() const noexcept { return FAll; }
  void SetAll(bool aValue) noexcept { FAll = aValue; }
  TzvSqlNode* SubQuery() const noexcept { return FSubQuery; }
  // Takes ownership.
  void SetSubQuery(TzvSqlNode* aSubQuery);

  // CheckAllValues or CheckAnyValue of the subquery with the operator and the left value (Null included).
  TzvVariant Evaluate(TzvSqlContext* aContext, TzvSqlRelOp aOp, const TzvVariant& aValue);
  // The subquery's column matched against aExpectedType, several columns allowed.
  void MatchType(TzvSqlContext* aContext, TzvFieldType aExpectedType);
  bool DependsOn(TzvSqlContext* aContext, TzvSqlTableProxy* aTable);
  bool Simplify(TzvSqlContext* aContext);
  void Unbind();

  void Assign(const TzvSqlNode& aSource) override;
  bool Equals(const TzvSqlNode* aNode) const override;
  TzvString ToString() const override;
  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
  // Bool FAll, then the subquery as a node.
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;

  bool FAll = false;
  TzvSqlNode* FSubQuery = nullptr;
};

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlCPSimple

class TzvSqlCPSimple : public TzvSqlCP {
public:
  ZV_SQL_NODE(TzvSqlCPSimple)
  explicit TzvSqlCPSimple(TzvSqlNode* aParent) : TzvSqlCP(aParent) {}
  ~TzvSqlCPSimple() override;

  TzvSqlSimpleExpression* SimpleExp1() const noexcept { return FSimpleExp1; }
  TzvSqlSimpleExpression* SimpleExp2() const noexcept { return FSimpleExp2; }
  TzvSqlRelOp RelOp() const noexcept { return FRelOp; }
  void SetRelOp(TzvSqlRelOp aOp) noexcept { FRelOp = aOp; }
  TzvSqlAllOrAnyClause* AllOrAnyClause() const noexcept { return FAllOrAnyClause; }
  PTokenRecord RelOpTok() const noexcept { return FRelOpTok; }
  void SetRelOpTok(PTokenRecord aToken) noexcept { FRelOpTok = aToken; }
  // Each takes ownership; the previous operand is freed.
  void SetSimpleExp1(TzvSqlSimpleExpression* aExp);
  void SetSimpleExp2(TzvSqlSimpleExpression* aExp);
  void SetAllOrAnyClause(TzvSqlAllOrAnyClause* aClause);
  // Whether a native comparer was chosen by CheckType.
  bool HasNativeComparer() const noexcept { return NativeComparer != nullptr; }

  // ---- TzvSqlCP ----
  void CheckType(TzvSqlContext* aContext) override;
  bool IsRelationTo(TzvSqlContext* aContext, TzvSqlTableProxy* aTable, TzvSqlFieldProxy*& aFieldReferenced,
                    TzvSqlRelOp& aRelOp, TzvSqlNode*& aArgExpression, bool& aSameCase, bool& aIsNullTest,
                    bool aRaiseExceptions) override;
  bool IsRelationOnlyTo(const TzvString& aTableName) override;
  bool IsSimpleRelationBetween(TzvSqlContext* aContext, TzvSqlTableProxy* aTable1, TzvSqlTableProxy* aTable2,
                               TzvSqlFieldProxy*& aT1Col, TzvSqlFieldProxy*& aT2Col, bool aUpperLowerAccepted) override;
  bool IsSimpleExpression() override { return FRelOp == TzvSqlRelOp::roNone; }
  void MatchType(TzvSqlContext* aContext, TzvFieldType aExpectedType) override;
  bool AllColumnReferencesQualified(const TzvString& aAliasName, TzvStringList* aQualRefList) override;
  bool AlterTableRef(const TzvString& aNewTableName, const TzvString& aNewColumnName) override;
  void Clear() override;
  bool DependsOn(TzvSqlContext* aContext, TzvSqlTableProxy* aTable) override;
  TzvString GetTitle(bool aQualified) override;
  TzvLocaleDescriptor* GetLocaleDesc(TzvSqlContext* aContext) override;
  void GetValue(TzvSqlContext* aContext, TzvVariant& aValue) override;
  bool GetTruth(TzvSqlContext* aContext, TzvSqlTriStateBool& aTruth) override;
  bool IsBoolean(TzvSqlContext* aContext) override;
  bool IsConstantFilterOn(const TzvString& aTableName) override;
  bool IsConstantFilterOn(TzvSqlContext* aContext, TzvSqlTableProxy* aTable1) override;
  bool IsConstantFilterOn(TzvSqlContext* aContext, TzvSqlTableProxy* aTable1, TzvString& aColumnName) override;
  bool IsCorrelatedSubquery(TzvSqlContext* aContext) override;
  bool IsDeterministic(TzvSqlContext* aContext, bool aWithinRow) override;
  bool IsFieldFrom(TzvSqlContext* aContext, TzvSqlTableProxy* aTable, bool aSameCase,
                   TzvSqlFieldProxy*& aFieldReferenced) override;
  bool IsLocalVariable(TzvSqlContext* aContext, TzvString& aLocalName) override;
  bool IsNonNullFilterOn(const TzvString& aTableName) override;
  bool IsValidFilterStatement() override { return true; }
  bool RefersTo(const TzvString& aTableName) override;
  bool RefersTo(const TzvString& aTableName, const TzvString& aColumnName) override;
  bool RefersToContextVars(TzvSqlContext* aContext) override;
  bool Simplify(TzvSqlContext* aContext) override;
  void Unbind() override;
  void Validate(TzvSqlContext* aContext) override;

  // ---- further questions ----
  bool IsCorrelationTo(const TzvString& aMasterTable, TzvString& aColumnName, TzvString& aCorrelatedColumn);
  bool IsCorrelationTo(const TzvString& aDetailTable);
  // The location text of the operator (" at line %d, pos %d"), else of the parent factor or grandparent term.
  TzvString RelopLoc();

  // ---- overrides ----
  TzvFieldType GetType(TzvSqlContext* aContext) override;
  int32_t GetSize(TzvSqlContext* aContext) override;
  int32_t GetDecimals(TzvSqlContext* aContext) override;
  void CheckIfStatic(TzvSqlContext* aContext) override;
  bool IsAggregate(bool aStrict) override;
  TzvSqlCPContains* GetContainsPrimary() override;
  void Assign(const TzvSqlNode& aSource) override;
  bool Equals(const TzvSqlNode* aNode) const override;
  TzvString ToString() const override;
  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
  // The left side; Int32 operator; Int32 1 and the right side or 0; Int32 1 and the clause or 0.
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;

  TzvSqlSimpleExpression* FSimpleExp1 = nullptr;
  TzvSqlSimpleExpression* FSimpleExp2 = nullptr;
  TzvSqlNativeComparer* NativeComparer = nullptr;
  TzvSqlRelOp FRelOp = TzvSqlRelOp::roNone;
  TzvSqlAllOrAnyClause* FAllOrAnyClause = nullptr;
  PTokenRecord FRelOpTok = nullptr;
  TzvRef<IzvLifetimeMonitorRef> FLocale1LifetimeMonitor;
  TzvRef<IzvLifetimeMonitorRef> FLocale2LifetimeMonitor;
  TzvLocaleDescriptor* FLocale1 = nullptr;
  TzvLocaleDescriptor* FLocale2 = nullptr;
  bool FPad1 = false;
  bool FPad2 = false;

private:
  void FreeNativeComparer();
  void ChooseNativeComparer(TzvSqlContext* aContext);
  // A plain numeric column compared with a value: the column's number is read from the record; a value fixed for
  // the execution (a literal, a parameter) is read once per context, any other on every row. False when this row
  // needs the general way (which then asks the value side: a false answer never asked it).
  void ChooseNumberCompare(TzvSqlContext* aContext);
  bool CompareNumber(TzvSqlContext* aContext, TzvSqlTriStateBool& aResult);
  // The number compare of a value side asked on every row (aField non-nil, from fNumberColumn).
  void CompareNumberPerRow(TzvSqlContext* aContext, TzvSqlFieldProxy* aField, TzvSqlTriStateBool& aResult);
  // The general comparison of two non-Null values (the locales brought up to date first).
  bool CompareValues(TzvSqlContext* aContext, const TzvVariant& aValue1, const TzvVariant& aValue2);
  // Reads the value side into fNumber (with its context and, for a parameter, its slot); false when it is no plain
  // number.
  bool ReadNumberOperand(TzvSqlContext* aContext);
  // The two field views the native comparer reads (owned with it).
  TzvSqlNativeFieldAdapter* fNativeField1 = nullptr;
  TzvSqlNativeFieldAdapter* fNativeField2 = nullptr;
  // The number compare: the column (in FSimpleExp1) read from the record; the value is a parameter, a static
  // expression of the level kept with the value as last read, or (fNumberPerRow) any other expression.
  TzvSqlNumberColumn fNumberColumn;
  TzvSqlFacParm* fNumberParm = nullptr; // a parameter is read once per context and whenever its slot moved
  const TzvVariant* fNumberSlot = nullptr; // the parameter's slot when its value was read
  TzvSqlHasStaticValue fNumberLevel = TzvSqlHasStaticValue::hsvUnchecked;
  bool fNumberPerRow = false; // the value side is neither a parameter nor fixed for the context
  bool fNumberKnown = false;
  bool fNumberNull = false;
  bool fNumberPlain = false;
  int32_t fNumberContext = -1;
  TzvSqlPlainNumber fNumber;
};

// The name the comparison predicate is also known by.
using TzvSqlCPComp = TzvSqlCPSimple;

// ---------------------------------------------------------------------------------------------------------------
// One key segment of a key relation, as the planner fills it from IsRelationTo answers.

struct TzvSqlKeyRelationSegmentData {
  TzvSqlRelOp RelationOperator = TzvSqlRelOp::roNone;
  bool RelationKeyIsCaseInsensitive = false;
  bool RelationKeyFieldIsAlpha = false;
  bool RelationKeyIndexAsc = true;
  // The index orders the segment's texts by their bytes as they stand (no locale, case counts): a prefix range then
  // holds exactly the keys whose bytes begin with the prefix. Set by the planner; false where nobody asked.
  bool RelationKeyByteOrder = false;
  TzvSqlNode* ArgExpression = nullptr;
  TzvSqlFieldProxy* RelationField = nullptr;
  bool SameCase = false;
  bool IsNullTest = false;
  TzvSqlCondFactor* RelationB = nullptr;
  TzvSqlRelOp RelationOperatorB = TzvSqlRelOp::roNone;
  TzvSqlNode* ArgExpressionB = nullptr;
  bool SameCaseB = false;
};

// Same operator, field name, argument text and flags (RelationB and ArgExpressionB are not compared).
bool zvSqlKeyRelationSegmentsEqual(const TzvSqlKeyRelationSegmentData& aSegment1,
                                   const TzvSqlKeyRelationSegmentData& aSegment2);

// A new value expression of one term holding one literal factor with a Boolean (or Null) value.
TzvSqlSimpleExpression* zvSqlNewBooleanExpr(TzvSqlNode* aParent, const TzvVariant& aValue);
// A new value expression referring to column aColumn of table aTable.
TzvSqlSimpleExpression* zvSqlBuildSimpleFieldExpr(TzvSqlNode* aParent, const TzvString& aTable,
                                                  const TzvString& aColumn);
