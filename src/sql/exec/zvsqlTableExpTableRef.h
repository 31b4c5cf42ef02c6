// Part of the query node model (zvsqlTableExp.h): the table reference (one FROM item, and the target of UPDATE and
// DELETE), the wrapper of a routine argument, the FROM list, and the statement table registry a SELECT fills when
// it binds.
//
// A table reference is a named table or view (optionally qualified by a database), a table function called with
// arguments, or a derived table (a parenthesised query expression, also the form of a join in a FROM list). Named
// references open real tables through the statement's database proxy, so rights and confinement stay the engine's.
// A reference that names no table and no view yields nil; a table that exists but cannot be opened (rights, a lock,
// damage) raises the engine's code and reason.
//
// Name pairs: every name is the parser's token or a text. DatabaseNameStr falls back to the default database of
// the owner statement's database proxy; the stream and Assign carry that fallback as an explicit qualifier unless
// it equals the receiver's own fallback, and writing the value a name already shows changes nothing.
#pragma once

#include <cstdint>
#include <vector>

#include "zvllStringList.h"
#include "zvsqlBase.h"
#include "zvsqlDatabaseProxy.h"
#include "zvsqlFieldRef.h"
#include "zvsqlParmDef.h"
#include "zvsqlSimpleExpr.h"
#include "zvsqlStream.h"
#include "zvsqlTableExpFwd.h"
#include "zvsqlTableProxy.h"

class IzvVariantList;
class TzvSqlCondExp;

// Brings a nested result table up to date before it is read; empty when the result never changes within a run.
using TzvSqlTableRefresher = std::function<void(TzvSqlContext* aContext)>;

// ---------------------------------------------------------------------------------------------------------------
// Table functions

// What a FROM item needs of a routine that returns a table. The node a function lookup answers implements it
// (the stored-function node does); a node that does not is refused with an error naming the function.
class IzvSqlTableFunction {
public:
  virtual ~IzvSqlTableFunction() = default;
  // Declared parameters.
  virtual int32_t GetArgCount() = 0;
  // The mode of parameter aIndex (0-based).
  virtual TzvSqlParmMode GetArgMode(int32_t aIndex) = 0;
  // The routine's database: set by the reference before the first call.
  virtual void SetFunctionDatabase(TzvSqlDatabaseProxy* aDatabase) = 0;
  // A new result table for the arguments (nil list without parameters); the reference never frees it.
  virtual TzvSqlTableProxy* GetResultTable(TzvSqlContext* aContext, IzvVariantList* aArguments) = 0;
  virtual bool RefersToContextVars(TzvSqlContext* aContext) = 0;
};

// Finds the routine node SQL calls by aName for aDatabase, created under aParent; nil when there is none.
using TzvSqlFunctionLookup =
    std::function<TzvSqlNode*(TzvSqlDatabaseProxy* aDatabase, const TzvString& aName, TzvSqlNode* aParent)>;
// Installs the lookup (the function resolvers do at start-up; tests install their own). An empty lookup finds none.
void zvSqlSetFunctionLookup(TzvSqlFunctionLookup aLookup);

// Opens the view aName of aDatabase for aRef; nil when the database has no view of that name.
using TzvSqlViewOpener = std::function<TzvSqlTableProxy*(TzvSqlTableRef* aRef, TzvSqlBlock* aBlock,
                                                         TzvSqlContext* aContext, const TzvString& aName,
                                                         TzvSqlDatabaseProxy* aDatabase)>;
// Installs the view opener (the view statements do); without one no view exists. Answers the one it replaced.
TzvSqlViewOpener zvSqlSetViewOpener(TzvSqlViewOpener aOpener);

// One argument of a table function, CALL or LOG: owns its expression.
class TzvSqlExecParm : public TzvObject {
public:
  // Takes aValueExp over.
  explicit TzvSqlExecParm(TzvSqlSimpleExpression* aValueExp) noexcept : FValueExp(aValueExp) {}
  ~TzvSqlExecParm() override;

  TzvSqlSimpleExpression* ValueExp() const noexcept { return FValueExp; }
  bool RefersTo(const TzvString& aTableName);
  bool RefersTo(const TzvString& aTableName, const TzvString& aColumnName);
  TzvString ToString() const;
  void Unbind();

private:
  TzvSqlSimpleExpression* FValueExp;
};

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlTableRef

class TzvSqlTableRef : public TzvSqlLockNode {
public:
  ZV_SQL_NODE(TzvSqlTableRef)
  explicit TzvSqlTableRef(TzvSqlNode* aParent);
  ~TzvSqlTableRef() override;

  // ---- names ----
  TzvString TablenameStr() const { return FTablename.Get(); }
  void SetTablenameStr(const TzvString& aText) { FTablename.Set(aText); }
  void SetTablenameToken(PTokenRecord aToken) { FTablename.SetToken(aToken); }
  TzvString AliasStr() const { return FAlias.Get(); }
  void SetAliasStr(const TzvString& aText) { FAlias.Set(aText); }
  void SetAliasToken(PTokenRecord aToken) { FAlias.SetToken(aToken); }
  TzvString FuncNameStr() const { return FFuncName.Get(); }
  void SetFuncNameStr(const TzvString& aText) { FFuncName.Set(aText); }
  void SetFuncNameToken(PTokenRecord aToken) { FFuncName.SetToken(aToken); }
  // The qualifier, else the owner statement's default database name, else empty.
  TzvString DatabaseNameStr() const;
  // Writing the value the property shows (the fallback too) changes nothing.
  void SetDatabaseNameStr(const TzvString& aText);
  void SetDatabaseNameToken(PTokenRecord aToken) { FDatabaseName.SetToken(aToken); }
  // The qualifier as written, without the fallback.
  TzvString OwnDatabaseName() const { return FDatabaseName.Get(); }
  // The alias, else the table name, else "UNNAMED".
  TzvString SQLName() const;
  // " at line %d, pos %d" of the table-name token, of the alias token; empty without one.
  TzvString LocationStr() const { return FTablename.Location(); }
  TzvString AliasLocationStr() const { return FAlias.Location(); }

  // ---- parts ----
  TzvSqlTableExp* TableExp() const noexcept { return FTableExp; }
  // Takes the node over and frees the previous one.
  void SetTableExp(TzvSqlTableExp* aTableExp);
  TzvSqlNodeList* ColumnList() const noexcept { return FColumnList; }
  // Takes the list (of TzvSqlInsertItem) over and frees the previous one.
  void SetColumnList(TzvSqlNodeList* aList);
  // Appends an argument wrapping aValueExp (taken over).
  void AddParm(TzvSqlSimpleExpression* aValueExp);
  int32_t ParmCount() const noexcept { return static_cast<int32_t>(FParmList.size()); }
  TzvSqlExecParm* GetParm(int32_t aIndex) const { return FParmList.at(static_cast<size_t>(aIndex)); }
  // The function node found for FuncNameStr (cached); "Function \"%s\" not found" when there is none.
  TzvSqlNode* TargetFunc();
  TzvSqlTableProxy* TableInternal() const noexcept { return FTableInternal; }
  TzvSqlTableProxy* GetFuncTable() const noexcept { return FuncTable; }
  // The derived table's refresher, RefreshView for an opened view, else empty.
  TzvSqlTableRefresher Refresh();

  // ---- life ----
  // Frees target function, arguments, derived table and column list, drops the table, empties the table, function
  // and database names (the alias stays).
  void Clear();
  // Every store into FTableInternal: moves the destroy notification, frees the old proxy when this owns it.
  void SetTableInternal(TzvSqlTableProxy* aTable);
  // Drops the table, then unbinds the derived table.
  void Unbind();
  // Drops aTable when it is the one held.
  void ClearStaleTableInstance(TzvSqlTableProxy* aTable);

  // ---- tables ----
  // The table of the reference, opened on first use; aOwner (not nil) owns a newly opened proxy. Nil for a name
  // that is neither a table nor a view.
  TzvSqlTableProxy* GetTable(TzvSqlContext* aContext, TzvSqlNode* aOwner, TzvSqlOpenmode aOpenMode);
  TzvSqlTableProxy* GetResultTable(TzvSqlContext* aContext);
  // Registers the reference in the table registry of aSelect (a TzvSqlSELECT).
  void AddTableReference(TzvSqlContext* aContext, TzvSqlNode* aSelect);
  void RefreshFunctionTable(TzvSqlContext* aContext);
  void RefreshView(TzvSqlContext* aContext);

  // ---- lookups ----
  TzvSqlFieldProxy* FindField(TzvSqlContext* aContext, const TzvString& aDatabaseName, const TzvString& aTableName,
                              const TzvString& aColumnName, const TzvString& aSourceLoc, TzvString& aText);
  TzvSqlTableProxy* FindTable(TzvSqlContext* aContext, TzvSqlNode* aOwner, const TzvString& aDatabaseName,
                              const TzvString& aTableName);
  TzvSqlFieldProxy* MapResultField(TzvSqlContext* aContext, TzvSqlFieldProxy* aField);
  bool HasColumn(const TzvString& aColumnName) const;
  bool IsAmbiguousColumn(const TzvString& aColumnName);
  bool IsResultTable(TzvSqlTableProxy* aTable);
  bool IsFullJoin();
  bool IsLeftOrRightJoin(TzvSqlJoinTableExp*& aJoinTableExp);
  bool RefersTo(const TzvString& aTableName);
  bool RefersTo(const TzvString& aTableName, const TzvString& aColumnName);
  bool RefersToContextVars(TzvSqlContext* aContext);
  bool RefersToTemp();
  bool Simplify(TzvSqlContext* aContext);
  // The nearest enclosing script root, nil when none.
  TzvSqlBlock* GetEnclosingBlock() const;

  void Assign(const TzvSqlNode& aSource) override;
  bool Equals(const TzvSqlNode* aNode) const override;
  TzvString ToString() const override;
  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
  int32_t GetVersion() const override;
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;

  // Read by the condition code; set by the filter code.
  bool FIsAutoFilter = false;
  // Whether GetTable opened the name as a view (written only when it tried a view).
  bool IsView = false;
  // The location of the table-name token of the reference this one was assigned from.
  TzvString AssignedLocation;
  // Made on the fly by a registry lookup; belongs to whoever received it.
  bool IsStandalone = false;

private:
  static void TableDestroyed(void* aData, TzvSqlTableProxy* aSender);
  // The owner statement's database, or the qualifier's database through it; nil without a statement database.
  TzvSqlDatabaseProxy* ResolveDatabase() const;
  // The database of the qualifier as DatabaseNameStr shows it.
  TzvSqlDatabaseProxy* DatabaseForName();
  void CallAndRecord(TzvSqlContext* aContext, bool aTransplant);
  TzvSqlTableProxy* CallTargetFunc(TzvSqlContext* aContext);
  TzvSqlTableProxy* OpenNamed(TzvSqlContext* aContext, TzvSqlNode* aOwner, TzvSqlOpenmode aOpenMode);
  TzvSqlTableProxy* ApplyColumnList(TzvSqlTableProxy* aResult);
  TzvSqlTableProxy* DerivedResultTable(TzvSqlContext* aContext);
  // aDatabaseName is empty or names this reference's database (ASCII case folded).
  bool DatabaseMatches(const TzvString& aDatabaseName) const;
  void ClearParms();

  TzvSqlNamePart FFuncName;
  std::vector<TzvSqlExecParm*> FParmList;
  TzvSqlNode* FTargetFunc = nullptr;
  bool FTargetFuncIsDeterministic = true;
  bool FTargetFuncIsDeterministicWithinRow = true;
  TzvSqlTableProxy* FuncTable = nullptr;
  TzvSqlContext* FuncTableContext = nullptr;
  // The context's own number: a later run of a prepared statement may get a context at the same address.
  int32_t FuncTableContextID = 0;
  int32_t FuncTableGeneration = -1;
  int32_t FuncTableRecordsRead = -1;
  int32_t FuncTableRecordsReadHigh = -1;
  TzvSqlNamePart FAlias;
  TzvSqlNamePart FTablename;
  TzvSqlTableExp* FTableExp = nullptr;
  TzvSqlNodeList* FColumnList = nullptr;
  TzvSqlNamePart FDatabaseName;
  TzvSqlTableProxy* FTableInternal = nullptr;
};

// ---------------------------------------------------------------------------------------------------------------
// FROM list

class TzvSqlTableRefList : public TzvSqlNodeList {
public:
  ZV_SQL_NODE(TzvSqlTableRefList)
  explicit TzvSqlTableRefList(TzvSqlNode* aParent) : TzvSqlNodeList(aParent) {}

  TzvSqlTableRef* GetItem(int32_t aIndex) const { return static_cast<TzvSqlTableRef*>(TzvSqlNodeList::GetItem(aIndex)); }
  TzvSqlTableRefList* Clone(TzvSqlNode* aParent) const;
  // Drops the position and frees its item.
  void Delete(int32_t aIndex);

  void Unbind();
  bool RefersTo(const TzvString& aTableName);
  bool RefersTo(const TzvString& aTableName, const TzvString& aColumnName);
  bool RefersToContextVars(TzvSqlContext* aContext);
  bool RefersToTemp();
  bool IsResultTable(TzvSqlTableProxy* aTable);
  bool HasSuchAlias(const TzvString& aAlias);
  // The result table of the item named aTableName with its fields added to aList; else a derived table's answer.
  TzvSqlTableProxy* FieldListFromTable(TzvSqlContext* aContext, const TzvString& aTableName,
                                       std::vector<TzvSqlFieldProxy*>& aList);
  TzvSqlFieldProxy* FindField(TzvSqlContext* aContext, const TzvString& aDatabaseName, const TzvString& aTableName,
                              const TzvString& aColumnName, const TzvString& aSourceLoc);
  TzvSqlTableProxy* FindTable(TzvSqlContext* aContext, TzvSqlNode* aOwner, const TzvString& aDatabaseName,
                              const TzvString& aTableName);
  // One step: flattens one simple join into separate items, else the first item's own simplification that changes
  // something.
  bool Simplify(TzvSqlContext* aContext);

  // Items of a stream must be table references.
  void LoadFromStream(TzvSqlPSMReader& aStream) override;

private:
  // The WHERE of a list outside a SELECT (flattening refuses there).
  TzvSqlCondExp* fNoWhere = nullptr;
};

// Flattens one join of aList (the FROM list of a SELECT) into separate items. aWhere is the SELECT's WHERE field
// (created under aSelect when the join's ON condition moves into it and it is absent). True when a join was
// flattened.
bool zvSqlFlattenJoin(TzvSqlTableRefList* aList, TzvSqlNode* aSelect, TzvSqlCondExp*& aWhere);

// ---------------------------------------------------------------------------------------------------------------
// Statement table registry

// One FROM item of a SELECT as bound: its table, its refresher and its name.
class TzvInternalTableRef : public TzvObject {
public:
  TzvInternalTableRef(const TzvString& aDatabaseName, const TzvString& aName, TzvSqlTableRef* aTableRef,
                      TzvSqlTableProxy* aTable, bool aUnnamed, bool aTakeOwnership, TzvSqlTableRefresher aRefresh,
                      TzvSqlTableExp* aTableExp);
  ~TzvInternalTableRef() override;

  bool IsJoinResult() const noexcept { return fIsJoinResult; }
  // Also marks the table proxy.
  void SetIsJoinResult(bool aValue);
  TzvSqlTableProxy* Table() const noexcept { return fTableInternal; }
  // aFreeOld has no effect: the entry frees the old table only when it owns it.
  void SetTable(TzvSqlTableProxy* aTable, bool aFreeOld = false);
  void Refresh(TzvSqlContext* aContext);

  TzvString DatabaseName;
  TzvString Name;
  TzvSqlTableRef* TableRef2 = nullptr;
  TzvSqlTableExp* TableExp = nullptr;
  bool UnNamed = false;

private:
  static void TableDestroyed(void* aData, TzvSqlTableProxy* aSender);

  bool fIsJoinResult = false;
  TzvSqlTableProxy* fTableInternal = nullptr;
  TzvSqlTableRefresher FRefresh;
};

class TzvInternalTableRefList : public TzvObject {
public:
  TzvInternalTableRefList() = default;
  ~TzvInternalTableRefList() override;

  // Appends (taken over); the position.
  int32_t Add(TzvInternalTableRef* aEntry);
  void Clear();
  // Both inline: every run of a query walks the list several times (a correlated subquery once per outer row).
  int32_t Count() const noexcept { return FList == nullptr ? 0 : static_cast<int32_t>(FList->size()); }
  // "Index out of range" before the first Add.
  TzvInternalTableRef* GetItem(int32_t aIndex) const {
    if (FList == nullptr || aIndex < 0 || aIndex >= static_cast<int32_t>(FList->size())) [[unlikely]]
      RaiseIndexError(FList == nullptr);
    return (*FList)[static_cast<size_t>(aIndex)];
  }
  // The first entry named aTableName (and of aDatabaseName when given), ASCII case folded; -1 when none.
  int32_t IndexOf(const TzvString& aDatabaseName, const TzvString& aTableName) const;
  // The FROM item named so (alias or table name), else a standalone reference over a nested query's result that
  // the caller frees; nil when none.
  TzvSqlTableRef* FindTableRef(const TzvString& aDatabaseName, const TzvString& aTableName, TzvSqlContext* aContext);
  // "$$UNNAMED", else "$$UNNAMED_n" with the first free n from 2.
  TzvString GenerateName() const;

private:
  [[noreturn, gnu::cold]] static void RaiseIndexError(bool aNoList);
  std::vector<TzvInternalTableRef*>* FList = nullptr;
};
