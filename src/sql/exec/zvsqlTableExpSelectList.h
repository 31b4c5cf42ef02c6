// Part of the query node model (zvsqlTableExp.h): the select list, the ORDER BY items, and the small clause lists a
// query or data-manipulation statement holds (USING columns, VALUES rows, the ORDER BY list, the aggregates of a
// grouped SELECT) with the scope of unqualified ORDER BY names.
//
// Name comparisons here fold only the ASCII letters a to z; every other character must match exactly.
#pragma once

#include <cstdint>

#include "zvllStringList.h"
#include "zvsdKeyDescriptor.h"
#include "zvsqlAggregate.h"
#include "zvsqlBase.h"
#include "zvsqlFieldRef.h"
#include "zvsqlNativeComparer.h"
#include "zvsqlSimpleExpr.h"
#include "zvsqlStream.h"
#include "zvsqlTableExpFwd.h"

class TzvSqlLiteral;
class TzvSqlTableProxy;

// ---------------------------------------------------------------------------------------------------------------
// Select list

// One item of a select list: a value expression with an optional alias.
class TzvSqlSelection : public TzvSqlColumnDefiner {
public:
  ZV_SQL_NODE(TzvSqlSelection)
  // An item with an empty expression and no alias.
  explicit TzvSqlSelection(TzvSqlNode* aParent);
  ~TzvSqlSelection() override;

  // Adds the item's result column to the statement's column list: the alias, else the expression's title; a name
  // already present gets "_2", "_3", ... with the base cut so that the whole stays within 128 characters.
  using TzvSqlColumnDefiner::AddColumnDef;
  void AddColumnDef(TzvSqlColumnListOwner* aTarget);

  bool AllColumnReferencesQualified(const TzvString& aAliasName, TzvStringList* aQualRefList);
  bool IsAggregateExpression(bool aStrict);
  bool IsColumnRefExpr();
  TzvFieldType GetType(TzvSqlContext* aContext) override;
  bool RefersTo(const TzvString& aTableName);
  bool RefersTo(const TzvString& aTableName, const TzvString& aColumnName);
  bool RefersToContextVars(TzvSqlContext* aContext);
  // The expression's one simplification step.
  bool Simplify(TzvSqlContext* aContext);

  // The alias (nil when none); the setter takes the node over and frees the previous one.
  TzvSqlColumn* Column() const noexcept { return FColumn; }
  void SetColumn(TzvSqlColumn* aColumn);
  // Never nil; the setter takes the node over and frees the previous one.
  TzvSqlSimpleExpression* SimpleExpression() const noexcept { return FSimpleExpression; }
  void SetSimpleExpression(TzvSqlSimpleExpression* aExpression);
  bool NotQualifiable() const noexcept { return fNotQualifiable; }
  void SetNotQualifiable(bool aValue) noexcept { fNotQualifiable = aValue; }
  // The position in the parent select list; an internal assertion when the parent is no select list or does not
  // hold the item.
  int32_t Index() const;

  void Assign(const TzvSqlNode& aSource) override;
  bool Equals(const TzvSqlNode* aNode) const override;
  TzvString ToString() const override;
  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;

private:
  TzvSqlColumn* FColumn = nullptr;
  TzvSqlSimpleExpression* FSimpleExpression = nullptr;
  bool fNotQualifiable = false;
};

// The qualifier QualifyColumns hands its traversal callback.
struct TQualifyData {
  TzvString TableName;
};

// The select list. It does not own its items through the node list: it frees them itself, each distinct item once
// even when it stands at several positions.
class TzvSqlSelectionList : public TzvSqlNodeList {
public:
  ZV_SQL_NODE(TzvSqlSelectionList)
  explicit TzvSqlSelectionList(TzvSqlNode* aParent);
  ~TzvSqlSelectionList() override;

  TzvSqlSelection* GetItem(int32_t aIndex) const;
  TzvSqlSelectionList* Clone(TzvSqlNode* aParent) const;
  // Drops the position without freeing the item.
  void Remove(int32_t anIndex);
  // Frees every item (each once) and empties the list.
  void FreeItems();

  // The first item that changes something ends the step (true).
  bool Simplify(TzvSqlContext* aContext);
  bool RefersTo(const TzvString& aTableName);
  bool RefersTo(const TzvString& aTableName, const TzvString& aColumnName);
  bool RefersToContextVars(TzvSqlContext* aContext);
  bool AllColumnReferencesQualified(const TzvString& aAliasName, TzvStringList* aQualRefList);
  // Every printed item begins with the alias and a period (ASCII case folded); false for an empty alias.
  bool IsQualifiedColumnList(const TzvString& aAliasName);
  // Exactly one item, printed as nothing (the * item).
  bool IsStarSelection();
  // Gives every unqualified column reference of the items not yet qualified by aTableName that qualifier.
  void QualifyColumns(const TzvString& aTableName);
  // Appends the * item.
  void AddSelectAll();
  // The traversal callback of QualifyColumns (aUserData is a TQualifyData).
  static void QualifyFieldRef(TzvSqlNode* aNode, void* aUserData);

  // Clones the items under this list.
  void Assign(const TzvSqlNode& aSource) override;
  // Items of a stream must be select items.
  void LoadFromStream(TzvSqlPSMReader& aStream) override;
};

// ---------------------------------------------------------------------------------------------------------------
// ORDER BY items

// The column of an ORDER BY item: an optional table qualifier and a field name.
class TzvSqlOrderColumn : public TzvSqlBaseColumn {
public:
  ZV_SQL_NODE(TzvSqlOrderColumn)
  explicit TzvSqlOrderColumn(TzvSqlNode* aParent) : TzvSqlBaseColumn(aParent) {}

  // "table." + quoted field, or the quoted field alone; the table name is never quoted.
  TzvString QualifiedName() const;
  // The field name in double quotes when it holds a blank or is a reserved word.
  TzvString QuotedFieldName() const;
  // True with a table name; a table name equal to aAliasName adds the field name to aQualRefList.
  bool AllColumnReferencesQualified(const TzvString& aAliasName, TzvStringList* aQualRefList);

  void Assign(const TzvSqlNode& aSource) override;
  bool Equals(const TzvSqlNode* aNode) const override;
  TzvString ToString() const override;
  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
};

// One ORDER BY entry: a column, or a 1-based result-column position (FColumn nil, FIndex above 0).
class TzvSqlOrderItem : public TzvSqlNode {
public:
  ZV_SQL_NODE(TzvSqlOrderItem)
  explicit TzvSqlOrderItem(TzvSqlNode* aParent) : TzvSqlNode(aParent) {}
  ~TzvSqlOrderItem() override;

  TzvSqlOrderColumn* Column() const noexcept { return FColumn; }
  // Takes the node over and frees the previous one.
  void SetColumn(TzvSqlOrderColumn* aColumn);
  int32_t Index() const noexcept { return FIndex; }
  void SetIndex(int32_t aValue) noexcept { FIndex = aValue; }
  bool Descending() const noexcept { return FDescending; }
  void SetDescending(bool aValue) noexcept { FDescending = aValue; }
  TzvSqlCompareFlags* CompareFlags() const noexcept { return FCompareFlags; }
  // Takes the node over and frees the previous one.
  void SetCompareFlags(TzvSqlCompareFlags* aFlags);
  bool IgnoreCase() const noexcept { return FIgnoreCase; }
  void SetIgnoreCase(bool aValue) noexcept { FIgnoreCase = aValue; }
  int32_t LocaleInt() const noexcept { return FLocaleInt; }
  void SetLocaleInt(int32_t aValue) noexcept { FLocaleInt = aValue; }
  TzvNullBehaviour NullBehaviour() const noexcept { return FNullBehaviour; }
  void SetNullBehaviour(TzvNullBehaviour aValue) noexcept { FNullBehaviour = aValue; }
  PTokenRecord CollationName() const noexcept { return FCollationName; }
  void SetCollationName(PTokenRecord aToken) noexcept;
  TzvString CollationNameStr() const;
  void SetCollationNameStr(const TzvString& aText);
  // The locale id: a locale number, else the collation name resolved (once, then kept in LocaleInt); 0 when neither
  // is set. An unknown collation raises "Unknown collation:%s" on every read.
  uint32_t Locale();

  bool AllColumnReferencesQualified(const TzvString& aAliasName, TzvStringList* aQualRefList);

  void Assign(const TzvSqlNode& aSource) override;
  bool Equals(const TzvSqlNode* aNode) const override;
  TzvString ToString() const override;
  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
  int32_t GetVersion() const override;
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;

private:
  TzvSqlOrderColumn* FColumn = nullptr;
  TzvString FCollationNameStr;
  int32_t FIndex = 0;
  bool FDescending = false;
  TzvSqlCompareFlags* FCompareFlags = nullptr;
  bool FIgnoreCase = false;
  int32_t FLocaleInt = 0;
  TzvNullBehaviour FNullBehaviour = TzvNullBehaviour::nbTop;
  PTokenRecord FCollationName = nullptr;
};

// ---------------------------------------------------------------------------------------------------------------
// USING, VALUES, ORDER BY and aggregate lists

// One column of a join's USING clause.
class TzvSqlUsingItem : public TzvSqlNamedColumn<TzvSqlNode> {
public:
  ZV_SQL_NODE(TzvSqlUsingItem)
  explicit TzvSqlUsingItem(TzvSqlNode* aParent) : TzvSqlNamedColumn<TzvSqlNode>(aParent) {}

  PTokenRecord ColumnName() const noexcept { return FColumnName.Token; }

  void Assign(const TzvSqlNode& aSource) override { AssignName<TzvSqlUsingItem>(aSource); }
  bool Equals(const TzvSqlNode* aNode) const override;
  TzvString ToString() const override { return u" " + ColumnNameStr(); }
};

class TzvSqlUsingList : public TzvSqlNodeList {
public:
  ZV_SQL_NODE(TzvSqlUsingList)
  explicit TzvSqlUsingList(TzvSqlNode* aParent) : TzvSqlNodeList(aParent) {}

  TzvSqlUsingItem* GetItem(int32_t aIndex) const { return static_cast<TzvSqlUsingItem*>(TzvSqlNodeList::GetItem(aIndex)); }
  // A USING column of that name (ASCII case folded).
  bool ReferencesFieldName(const TzvString& aName) const;
  // The same question for a column reference: the table name takes no part.
  bool RefersToColumn(const TzvString& aTableName, const TzvString& aColumnName) const;
  // Items of a stream must be USING columns.
  void LoadFromStream(TzvSqlPSMReader& aStream) override;
};

// One value of a VALUES row: an expression, NULL (no expression) or DEFAULT. A lone literal (with its sign) is kept
// bare, without the expression, term and factor around it: a long VALUES list of constants then takes two nodes an
// item. The expression is made from it when something asks for it (Simplex), and is what the item streams. A bare
// integer literal, and a float literal that is a short plain decimal, are kept as their values alone, in the item
// (the float with its token); the literal node is made when something asks for it.
class TzvSqlValueItem : public TzvSqlNode {
public:
  ZV_SQL_NODE(TzvSqlValueItem)
  explicit TzvSqlValueItem(TzvSqlNode* aParent) : TzvSqlNode(aParent) {}
  ~TzvSqlValueItem() override;

  bool Default() const noexcept { return FDefault; }
  void SetDefault(bool aValue) noexcept { FDefault = aValue; }
  // The expression; a bare literal is turned into one first (printing, streaming and comparing leave it bare).
  TzvSqlSimpleExpression* Simplex();
  // Takes the node over and frees the previous one (and a bare literal).
  void SetSimplex(TzvSqlSimpleExpression* aExpression);
  // Takes a literal created under this item over as the item's value, negated when aMinus; aLocation is the token
  // the expression made from it would name.
  void SetBareLiteral(TzvSqlLiteral* aLiteral, bool aMinus, PTokenRecord aLocation);
  // The same for an integer literal of value aValue, kept without its node.
  void SetBareInteger(int64_t aValue, bool aMinus, PTokenRecord aLocation);
  // The same for the float literal of aToken, of type DOUBLE and value aValue, kept without its node.
  void SetBareFloat(PTokenRecord aToken, double aValue, bool aMinus, PTokenRecord aLocation);
  // The bare literal, nil when the item holds an expression, NULL or DEFAULT (a kept value's node is made now, as
  // the parser would have made it).
  TzvSqlLiteral* BareLiteral() {
    if (FKept != TKept::None) MakeKeptLiteral();
    return FLiteral;
  }
  bool BareLiteralNegated() const noexcept { return FLiteralMinus; }
  // What the item keeps of a bare literal without its node, and the value (without the sign).
  enum class TKept : uint8_t { None, Integer, Float };
  TKept Kept() const noexcept { return FKept; }
  int64_t KeptInteger() const noexcept { return FInteger; }
  double KeptDouble() const noexcept { return FDouble; }

  // "undefined" without an expression.
  TzvFieldType GetType(TzvSqlContext* aContext) override;
  int32_t GetSize(TzvSqlContext* aContext) override;
  int32_t GetDecimals(TzvSqlContext* aContext) override;
  bool IsDeterministic(bool aWithinRow);
  bool IsNull() const noexcept { return FSimplex == nullptr && FLiteral == nullptr && FKept == TKept::None; }
  bool RefersTo(const TzvString& aTableName);
  bool RefersTo(const TzvString& aTableName, const TzvString& aColumnName);
  void Unbind();

  void Assign(const TzvSqlNode& aSource) override;
  bool Equals(const TzvSqlNode* aNode) const override;
  TzvString ToString() const override;
  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;

private:
  void FreeBareLiteral();
  // Makes the node of the kept literal, as the parser would have made it, and holds that instead.
  void MakeKeptLiteral();
  // Frees what the item held and keeps a literal's value of kind aKept (the caller sets the value).
  void SetKept(TKept aKept, bool aMinus, PTokenRecord aLocation);
  bool HoldsBareLiteral() const noexcept { return FLiteral != nullptr || FKept != TKept::None; }
  // A new node of the bare literal (a copy of it) under aParent.
  TzvSqlLiteral* NewBareLiteral(TzvSqlNode* aParent) const;
  // A new expression of the bare literal under this item (the caller frees it).
  TzvSqlSimpleExpression* NewLiteralExpression() const;
  // aUse(the item's expression): a bare literal's is made for the call and freed after it.
  template <class F> auto WithExpression(F&& aUse) const;
  bool FDefault = false;
  bool FLiteralMinus = false;
  TKept FKept = TKept::None; // a bare literal kept as its value (FLiteral is then nil)
  int64_t FInteger = 0;
  double FDouble = 0;
  PTokenRecord FFloatToken = nullptr;
  TzvSqlSimpleExpression* FSimplex = nullptr;
  TzvSqlLiteral* FLiteral = nullptr;
  PTokenRecord FLiteralLocation = nullptr;
};

// One VALUES row.
class TzvSqlValueList : public TzvSqlNodeList {
public:
  ZV_SQL_NODE(TzvSqlValueList)
  explicit TzvSqlValueList(TzvSqlNode* aParent) : TzvSqlNodeList(aParent) {}

  TzvSqlValueItem* GetItem(int32_t aIndex) const { return static_cast<TzvSqlValueItem*>(TzvSqlNodeList::GetItem(aIndex)); }
  bool IsDeterministic() const noexcept { return FIsDeterministic; }
  // aNode must be a value item (internal assertion).
  TzvSqlNode* Add(TzvSqlNode* aNode) override;
  // Add for a node already known to be a value item (the parser's build of a VALUES row).
  void AddItem(TzvSqlValueItem* aItem);
  bool RefersTo(const TzvString& aTableName);
  bool RefersTo(const TzvString& aTableName, const TzvString& aColumnName);
  void Unbind();

  void Assign(const TzvSqlNode& aSource) override;
  TzvString ToString() const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;

private:
  bool FIsDeterministic = true;
};

// All rows of a VALUES clause, with the table the statement materialised them in.
class TzvSqlValueListList : public TzvSqlNodeList {
public:
  ZV_SQL_NODE(TzvSqlValueListList)
  explicit TzvSqlValueListList(TzvSqlNode* aParent) : TzvSqlNodeList(aParent) {}
  ~TzvSqlValueListList() override;

  TzvSqlValueList* GetItem(int32_t aIndex) const { return static_cast<TzvSqlValueList*>(TzvSqlNodeList::GetItem(aIndex)); }
  bool IsDeterministic() const noexcept { return FIsDeterministic; }
  TzvSqlTableProxy* ResultTable() const noexcept { return FResultTable; }
  void SetResultTable(TzvSqlTableProxy* aTable) noexcept { FResultTable = aTable; }
  // aNode must be a VALUES row (internal assertion).
  TzvSqlNode* Add(TzvSqlNode* aNode) override;
  // Add for a node already known to be a VALUES row (the parser's build).
  void AddRow(TzvSqlValueList* aRow);
  // Moves every row of aList to the end of this list; aList is left empty.
  void Merge(TzvSqlValueListList* aList);
  bool RefersTo(const TzvString& aTableName);
  bool RefersTo(const TzvString& aTableName, const TzvString& aColumnName);
  void Unbind();

  TzvString ToString() const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;

private:
  TzvSqlTableProxy* FResultTable = nullptr;
  bool FIsDeterministic = true;
};

class TzvSqlOrderList : public TzvSqlNodeList {
public:
  ZV_SQL_NODE(TzvSqlOrderList)
  explicit TzvSqlOrderList(TzvSqlNode* aParent) : TzvSqlNodeList(aParent) {}

  TzvSqlOrderItem* GetItem(int32_t aIndex) const { return static_cast<TzvSqlOrderItem*>(TzvSqlNodeList::GetItem(aIndex)); }
  // An item's column named aColumnName, unqualified or qualified by aTableName (ASCII case folded).
  bool RefersTo(const TzvString& aTableName, const TzvString& aColumnName);
  bool AllColumnReferencesQualified(const TzvString& aAliasName, TzvStringList* aQualRefList);
  // Items of a stream must be ORDER BY items.
  void LoadFromStream(TzvSqlPSMReader& aStream) override;
};

// The aggregates a grouped SELECT collects (never streamed).
class TzvSqlAggregateList : public TzvSqlNodeList {
public:
  ZV_SQL_NODE(TzvSqlAggregateList)
  // Does not own the aggregates: their expressions do.
  explicit TzvSqlAggregateList(TzvSqlNode* aParent);

  TzvSqlAggregate* GetItem(int32_t aIndex) const { return static_cast<TzvSqlAggregate*>(TzvSqlNodeList::GetItem(aIndex)); }
  // Whether the aggregates need the rows themselves, or only row counts of the groups.
  bool NeedToReadRecords(TzvSqlContext* aContext);
};

// The names unqualified ORDER BY columns may use, each with its position.
class TzvSqlOrderByScope : public TzvObject {
public:
  TzvSqlOrderByScope();
  ~TzvSqlOrderByScope() override;

  void Clear();
  // A name already present (ASCII case folded) keeps its first position.
  void AddColumn(const TzvString& aColumnName);
  // The position, -1 when absent; absent with aMustExist raises "Unknown column in ORDER BY clause:%s".
  int32_t FindColumn(const TzvString& aColumnName, bool aMustExist) const;

private:
  TzvFastStringListIC* FUnqualColumnList;
};

// Registers the query unit's storable node classes with the node stream (zvsqlInitialize calls it once).
void zvsqlRegisterTableExp();
