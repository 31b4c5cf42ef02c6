// Names in expressions and the named columns of the parse tree.
//
// TzvSqlFieldRef holds a name, optionally qualified by a table and a database and optionally followed by arguments.
// At first use it decides what the name denotes, in this order: a column of a table in scope (bound through the
// parent chain's BindColumn) wins over a local variable or parameter of the execution context of the same name; a
// name that is neither may be a column of the record under test of a filter or CHECK condition (the context's
// external column resolver). A failed resolution leaves the reference unresolved, so the next use tries again.
// First of all, an unqualified, unquoted name that a resolver hub knows is a routine call (zvsqlFunctionCall.h); a
// reference with arguments that binds to a column is refused.
//
// The field proxy is reached through TzvSqlFieldAccess, a table of operations: by default those of the data-access
// layer's TzvSqlFieldProxy; tests install doubles.
//
// TzvSqlFacColumn is the factor of a column reference. TzvSqlColumn, TzvSqlInsertItem and TzvSqlBaseColumn are the
// named columns of column lists; TzvColumn and TzvColumnList the result or target columns of a statement.
#pragma once

#include <vector>

#include "zvsqlExprNode.h"
#include "zvsqlStream.h"

class TzvSqlSimpleExpressionList;
class TzvSqlParmDef;
struct TzvSqlRoutineCall;

// What a column reference reads of the field proxy it is bound to.
struct TzvSqlFieldAccess {
  TzvFieldType (*FieldType)(TzvSqlFieldProxy* aField) = nullptr;
  int32_t (*Size)(TzvSqlFieldProxy* aField) = nullptr;
  int32_t (*Decimals)(TzvSqlFieldProxy* aField) = nullptr;
  // The value (not cast, padded).
  void (*Value)(TzvSqlFieldProxy* aField, TzvSqlContext* aContext, TzvVariant& aValue) = nullptr;
  bool (*IsNull)(TzvSqlFieldProxy* aField) = nullptr;
  TzvLocaleDescriptor* (*Locale)(TzvSqlFieldProxy* aField) = nullptr;
  TzvSqlTableProxy* (*Owner)(TzvSqlFieldProxy* aField) = nullptr;
  // The monitor of the table proxy that owns the field.
  TzvRef<IzvLifetimeMonitorRef> (*OwnerMonitor)(TzvSqlFieldProxy* aField) = nullptr;
  // The fields are the data-access layer's proxies, whose record buffers a native comparer may read.
  bool NativeBuffers = false;
};
void zvSqlSetFieldAccess(const TzvSqlFieldAccess& aAccess);
const TzvSqlFieldAccess& zvSqlFieldAccess();

// A name of the parse tree: the parser's token while one is attached (its text without one pair of quotes), else a
// text set by code or a stream; setting a different text drops the token and with it the source location.
struct TzvSqlNamePart {
  TzvString Get() const;
  // Get().empty(), without a copy of a text set by code.
  bool Empty() const { return Token != nullptr ? Get().empty() : Text.empty(); }
  // False when the text equals the current name (nothing changes).
  bool Set(const TzvString& aText);
  void SetToken(PTokenRecord aToken) {
    Token = aToken;
    Text.clear();
  }
  // " at line %d, pos %d" of the token, empty without one.
  TzvString Location() const;

  PTokenRecord Token = nullptr;
  TzvString Text;
};

class TzvSqlFieldRef : public TzvSqlNode {
public:
  ZV_SQL_NODE(TzvSqlFieldRef)
  explicit TzvSqlFieldRef(TzvSqlNode* aParent) : TzvSqlNode(aParent) {}
  ~TzvSqlFieldRef() override;

  // ---- names ----
  // The token's text without one pair of enclosing quotes while a token is held, else the text.
  TzvString FieldNameStr() const;
  // Equal text changes nothing; otherwise the text is kept, the token dropped, and Quoted follows the text.
  void SetFieldNameStr(const TzvString& aText);
  void SetFieldNameToken(PTokenRecord aToken);
  TzvString TableNameStr() const;
  void SetTableNameStr(const TzvString& aText);
  void SetTableNameToken(PTokenRecord aToken);
  // Without a qualifier: the statement database's default database name (empty without one).
  TzvString DatabaseNameStr() const;
  void SetDatabaseNameStr(const TzvString& aText);
  void SetDatabaseNameToken(PTokenRecord aToken);
  bool Quoted() const;
  // " at line %d, pos %d" of the name token, empty without one.
  TzvString LocationStr() const;
  TzvString FieldNameLoc() const { return LocationStr(); }

  // ---- arguments ----
  void AddArg(TzvSqlNode* aArgument);
  // Creates the (empty) argument list of a name written with parentheses; nothing when it exists.
  void StartArgList();
  // Whether the name was written with an argument list (possibly empty).
  bool HasArgList() const noexcept { return FArgs != nullptr; }
  int32_t ArgCount() const;
  // An internal assertion error without arguments.
  TzvSqlSimpleExpression* GetArg(int32_t aIndex) const;

  // ---- resolution and values ----
  void CheckType(TzvSqlContext* aContext, bool aMustSucceed);
  TzvFieldType GetType(TzvSqlContext* aContext) override;
  int32_t GetSize(TzvSqlContext* aContext) override;
  int32_t GetDecimals(TzvSqlContext* aContext) override;
  TzvSqlFieldProxy* GetField(TzvSqlContext* aContext, bool aRaiseExceptions);
  // The field GetField would answer when it is bound and its table still lives; nil when GetField has to be asked
  // (not bound yet, bound to a table since freed, or not a column). For checks on every row.
  TzvSqlFieldProxy* LiveField() {
    if (FField == nullptr || !TypeKnown || IsLocalVar || ExternalIndex != -1 || FCall != nullptr) return nullptr;
    if (FFieldLifetimeMonitor && !FFieldLifetimeMonitor->IsAlive()) return nullptr;
    return FField;
  }
  void SetField(TzvSqlFieldProxy* aField);
  void GetValue(TzvSqlContext* aContext, TzvVariant& aValue);
  bool IsNull(TzvSqlContext* aContext);
  // The text of the value right-padded with blanks to aLength.
  static TzvString GetValueAsLenString(const TzvVariant& aValue, int32_t aLength);
  TzvLocaleDescriptor* GetLocaleDesc(TzvSqlContext* aContext);
  void MatchType(TzvSqlContext* aContext, TzvFieldType aExpectedType);

  // ---- questions ----
  TzvString GetTitle(bool aQualified, bool aQuoted) const;
  bool IsDeterministic(TzvSqlContext* aContext, bool aWithinRow);
  bool IsOwnedByAggregate() const;
  bool IsColumnRef();
  bool IsLocalVariable(TzvSqlContext* aContext, TzvString& aName);
  bool RefersToContextVar(TzvSqlContext* aContext);
  bool IsOuterReference(TzvSqlContext* aContext);
  bool IsFieldFrom(TzvSqlContext* aContext, TzvSqlTableProxy* aTable, bool aMustSucceed, bool& aExact,
                   TzvSqlFieldProxy*& aField);
  bool DependsOn(TzvSqlContext* aContext, TzvSqlTableProxy* aTable);
  bool RefersTo(const TzvString& aTableName);
  bool RefersTo(const TzvString& aTableName, const TzvString& aColumnName);
  bool AllColumnReferencesQualified(const TzvString& aAliasName, TzvStringList* aQualRefList);
  // UPPER(x): true with x; "UPPER expression is empty: %s" for UPPER without an argument list.
  bool IsUpperExpr(TzvSqlSimpleExpression*& aArgument);
  void Unbind();

  void Assign(const TzvSqlNode& aSource) override;
  bool Equals(const TzvSqlNode* aNode) const override;
  TzvString ToString() const override;
  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
  int32_t GetVersion() const override;
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;

  bool TypeKnown = false;
  TzvFieldType FType = TzvFieldType::zvtBoolean;
  int32_t FSize = 0, FDecimals = 0;
  bool FWasWildcard = false;
  int32_t ExternalIndex = -1;
  TzvLocaleDescriptor* FLocaleDesc = nullptr;
  bool IsLocalVar = false;
  bool FIsOuterReference = false;
  bool FAddedByWildcard = false;

private:
  void ForgetField();
  void ClearArgs();

  TzvSqlNamePart FFieldName, FTableName, FDatabaseName;
  TzvSqlSimpleExpressionList* FArgs = nullptr;
  TzvSqlFieldProxy* FField = nullptr;
  TzvRef<IzvLifetimeMonitorRef> FFieldLifetimeMonitor;
  bool fQuoted = false;
  // The bound routine call, nil for every other kind of name.
  TzvSqlRoutineCall* FCall = nullptr;
};

// The factor of a column reference (never cached: the value changes with the row).
class TzvSqlFacColumn : public TzvSqlFac {
public:
  ZV_SQL_NODE(TzvSqlFacColumn)
  explicit TzvSqlFacColumn(TzvSqlNode* aParent) : TzvSqlFac(aParent) {}
  ~TzvSqlFacColumn() override { Clear(); }

  TzvSqlFieldRef* FieldRef() const noexcept { return FFieldRef; }
  void SetFieldRef(TzvSqlFieldRef* aFieldRef);

  void CheckType(TzvSqlContext* aContext) override;
  void Clear() override;
  void GetValue(TzvSqlContext* aContext, TzvVariant& aValue) override;
  int32_t GetSize(TzvSqlContext* aContext) override;
  int32_t GetDecimals(TzvSqlContext* aContext) override;
  TzvLocaleDescriptor* GetLocaleDesc(TzvSqlContext* aContext) override;
  void MatchType(TzvSqlContext* aContext, TzvFieldType aExpectedType) override;
  TzvString GetTitle(bool aQualified) override;
  bool HasFieldRef() override { return FFieldRef != nullptr; }
  bool IsColumn(TzvString& aTableName, TzvString& aColumnName) override;
  bool IsColumn(TzvString& aDatabaseName, TzvString& aTableName, TzvString& aColumnName) override;
  bool AlterTableRef(const TzvString& aNewTableName, const TzvString& aNewColumnName) override;
  bool IsField(TzvSqlContext* aContext, TzvSqlFieldProxy*& aField) override;
  bool IsFieldFrom(TzvSqlContext* aContext, TzvSqlTableProxy* aTable, TzvSqlFieldProxy*& aField, bool aSameCase,
                   bool aUpperLowerAccepted, bool aRaiseExceptions) override;
  bool IsLocalVariable(TzvSqlContext* aContext, TzvString& aName) override;
  bool IsNull(TzvSqlContext* aContext) override;
  bool IsUpperExpr(TzvSqlSimpleExpression*& aArgument) override;
  bool ContainsOuterReference(TzvSqlContext* aContext) override;
  bool IsDeterministic(TzvSqlContext* aContext, bool aWithinRow) override;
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
  TzvSqlFieldRef* FFieldRef = nullptr;
};

// A node with one column name, streamed as its text.
template <class Base> class TzvSqlNamedColumn : public Base {
public:
  using Base::Base;

  TzvString ColumnNameStr() const { return FColumnName.Get(); }
  void SetColumnNameStr(const TzvString& aText) { FColumnName.Set(aText); }
  void SetColumnNameToken(PTokenRecord aToken) { FColumnName.SetToken(aToken); }
  // " at line %d, pos %d" of the name token, empty without one.
  TzvString ColumnNameLoc() const { return FColumnName.Location(); }

  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool) override { aCallback(this, aUserData); }
  int32_t GetVersion() const override {
    const TzvString name = ColumnNameStr();
    return zvSqlTextVersion({&name});
  }
  void SaveToStream(TzvSqlPSMWriter& aStream) const override { aStream.WriteText(ColumnNameStr(), GetVersion()); }
  void LoadFromStream(TzvSqlPSMReader& aStream) override { SetColumnNameStr(aStream.ReadText()); }

protected:
  // Copies the name of a source of this class; another class is refused.
  template <class Self> void AssignName(const TzvSqlNode& aSource) {
    const auto* source = dynamic_cast<const Self*>(&aSource);
    if (source == nullptr) this->RaiseNotCompatible(aSource);
    SetColumnNameStr(source->ColumnNameStr());
  }

  TzvSqlNamePart FColumnName;
};

// A named column of a column list of the parse tree.
class TzvSqlColumn : public TzvSqlNamedColumn<TzvSqlNode> {
public:
  ZV_SQL_NODE(TzvSqlColumn)
  explicit TzvSqlColumn(TzvSqlNode* aParent) : TzvSqlNamedColumn<TzvSqlNode>(aParent) {}

  void Assign(const TzvSqlNode& aSource) override { AssignName<TzvSqlColumn>(aSource); }
  // Names equal without regard to case.
  bool Equals(const TzvSqlNode* aNode) const override;
  // A blank and the name, in double quotes when it holds a blank or is a reserved word.
  TzvString ToString() const override;
};

// One target column of an INSERT column list.
class TzvSqlInsertItem : public TzvSqlNamedColumn<TzvSqlColumnDefiner> {
public:
  ZV_SQL_NODE(TzvSqlInsertItem)
  explicit TzvSqlInsertItem(TzvSqlNode* aParent) : TzvSqlNamedColumn<TzvSqlColumnDefiner>(aParent) {}

  // Adds a column of that name, without info object, to the statement's column list.
  using TzvSqlColumnDefiner::AddColumnDef;
  void AddColumnDef(TzvSqlColumnListOwner* aTarget);

  void Assign(const TzvSqlNode& aSource) override { AssignName<TzvSqlInsertItem>(aSource); }
  // Names equal apart from the case of ASCII letters.
  bool Equals(const TzvSqlNode* aNode) const override;
  TzvString ToString() const override { return ColumnNameStr(); }
};

// A table.field pair; the ORDER BY and GROUP BY columns derive from it.
class TzvSqlBaseColumn : public TzvSqlNode {
public:
  using TzvSqlNode::TzvSqlNode;

  TzvString FieldNameStr() const { return FFieldName.Get(); }
  void SetFieldNameStr(const TzvString& aText) { FFieldName.Set(aText); }
  void SetFieldNameToken(PTokenRecord aToken) { FFieldName.SetToken(aToken); }
  TzvString TableNameStr() const { return FTableName.Get(); }
  void SetTableNameStr(const TzvString& aText) { FTableName.Set(aText); }
  void SetTableNameToken(PTokenRecord aToken) { FTableName.SetToken(aToken); }
  TzvString FieldNameLoc() const { return FFieldName.Location(); }

  int32_t GetVersion() const override;
  // The table name, then the field name.
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;

private:
  TzvSqlNamePart FFieldName, FTableName;
};

// A result or target column: a name or name token, an info object (as a rule its expression) and the hidden flag.
class TzvColumn : public TzvObject {
public:
  TzvColumn(PTokenRecord aToken, TzvObject* aInfo) : FToken(aToken), FInfo(aInfo) {}

  TzvString Name() const;
  bool HasLocation() const noexcept { return FToken != nullptr; }
  TzvString Location() const;
  // The column reference of an expression that is a single column factor, else nil.
  TzvSqlFieldRef* FieldRef() const;

  TzvString FName;
  PTokenRecord FToken;
  TzvObject* FInfo;
  bool FHidden = false;
};

class TzvColumnList : public TzvObject {
public:
  TzvColumnList() = default;
  ~TzvColumnList() override { Clear(); }

  TzvColumn* AddColumn(PTokenRecord aToken, TzvObject* aInfo);
  TzvColumn* AddColumn(const TzvString& aName, TzvObject* aInfo, bool aHidden = false);
  // The first column whose name equals aName apart from the case of ASCII letters, -1 when none.
  int32_t IndexOf(const TzvString& aName) const;
  bool Exists(const TzvString& aName) const { return IndexOf(aName) != -1; }
  TzvColumn* GetColumn(int32_t aIndex) const { return FList.at(static_cast<size_t>(aIndex)); }
  int32_t Count() const noexcept { return static_cast<int32_t>(FList.size()); }
  // Frees every column, and first the info object of each hidden one.
  void Clear();

private:
  std::vector<TzvColumn*> FList;
};

// Registers the reference and column classes for the node stream.
void zvsqlRegisterFieldRefs();
