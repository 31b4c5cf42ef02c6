// The statement nodes of data manipulation and transactions: INSERT (with its VALUES rows or query source), UPDATE
// with its set list, DELETE, START TRANSACTION, COMMIT and ROLLBACK.
//
// Each data statement binds its target once (INSERT by name, UPDATE and DELETE through their table reference) and
// keeps it bound across executions; each execution is one implicit transaction on the target table, nested in an
// explicit transaction when one is open, so a failing row leaves none of the statement's changes. UPDATE and DELETE
// work in two phases: the row builder searches the matching records and only collects their identities, then each
// is re-read by identity under a write lock and changed. The transaction statements run on the database proxy's
// explicit-transaction flag.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "dictionary/zvsdServerEngine.h"
#include "zvsqlBase.h"
#include "zvsqlFieldRef.h"
#include "zvsqlKeyRelation.h"
#include "zvsqlTableExpFwd.h"

class TzvSqlCondExp;
class TzvSqlCondTerm;
class TzvSqlSimpleExpression;
class TzvSqlValueItem;
class TzvSqlFacParm;
class TzvSqlRowBuilder;
class TzvSqlIntegerSum;

// ---- assignment rules shared by INSERT ... VALUES and UPDATE ... SET ----

// The strict rule of an INSERT query source: equal types, or a target of the character, binary or numeric group
// fed from the same group.
bool zvSqlCanInsert(TzvFieldType aSourceType, TzvFieldType aTargetType) noexcept;
// Whether aExpression may be assigned to a field of aTargetType: non-strict or strict rules, the parameter
// allowances of the strict mode (a date-time parameter into a date, time or date-time; a character parameter into a
// GUID; a NULL parameter into anything).
bool zvSqlCanAssign(TzvSqlSimpleExpression* aExpression, TzvSqlContext* aContext, TzvFieldType aTargetType,
                    bool aNonStrict);
// Raises "Type mismatch: ..." unless aExpression may be assigned to aField.
void zvSqlCheckAssignable(TzvSqlSimpleExpression* aExpression, TzvSqlContext* aContext, TzvSqlFieldProxy* aField,
                          bool aNonStrict);
// The value aExpression assigns to aField: a floating-point value into a decimal column keeps an exact literal's
// digits, and into a BCD column goes through a currency value at the column's scale ("BCD overflow" when its
// integer part does not fit).
TzvVariant zvSqlAssignedValue(TzvSqlSimpleExpression* aExpression, TzvSqlContext* aContext, TzvSqlFieldProxy* aField);
// The same value, written into aValue.
void zvSqlAssignValue(TzvSqlSimpleExpression* aExpression, TzvSqlContext* aContext, TzvSqlFieldProxy* aField,
                      TzvVariant& aValue);
// The value a VALUES item kept as a bare literal assigns to aField under the same rules, into aValue; false when the
// item has no bare literal or the literal does not take this way (a sign on a non-number, a negation that overflows,
// a type the column refuses): the item's expression then gives the value or the error, and aValue holds nothing the
// caller may use.
bool zvSqlAssignedLiteral(TzvSqlValueItem* aItem, TzvSqlContext* aContext, TzvSqlFieldProxy* aField, bool aNonStrict,
                          TzvVariant& aValue);
// The database a statement runs on: its own, else the context's (raises without either).
TzvSqlDatabaseProxy* zvSqlStatementDatabase(TzvSqlRootNode* aStatement, TzvSqlContext* aContext);
// A close request for a statement's table: unbinds the statement unless an execution is using it (the lock
// container's lock keeps other threads from starting one meanwhile).
void zvSqlUnbindOnCloseRequest(TzvSqlRootNode& aStatement);
// Before a statement watching close requests is freed: no request may start its handler any more, and one running
// on another thread (which unbinds the statement and so uses its lock container) is waited for. Without this a
// request arriving while the statement's own session frees it would use the statement while it is freed.
void zvSqlStopCloseRequests(const TzvRef<IzvRequestCloseHandlerEvent>& aHandler);
// Registers the statement's close-request handler (made on first use) with aTable.
void zvSqlWatchCloseRequests(TzvSqlRootNode& aStatement, TzvRef<IzvRequestCloseHandlerEvent>& aHandler,
                             TzvSqlTableProxy* aTable);
// Runs aBind unless a bind of the statement is already running (a re-entrant call only clears the flag).
template <class F> void zvSqlBindOnce(bool& aBinding, F aBind) {
  if (aBinding) {
    aBinding = false;
    return;
  }
  aBinding = true;
  try {
    aBind();
  } catch (...) {
    aBinding = false;
    throw;
  }
  aBinding = false;
}
// Frees and clears a cursor handed in by an earlier statement of the script (INSERT and UPDATE return none).
void zvSqlDropCursor(TzvSqlTableProxy*& aCursor);
// Aborts a statement's implicit transaction on the way out of an exception; a failing abort never hides it.
void zvSqlAbortQuietly(TzvSqlDatabaseProxy* aDatabase) noexcept;
// Whether one record inserted, modified or deleted through aTable now (aAction eaRecordInsert, eaRecordModify or
// eaRecordDelete) needs no statement level of its own: see the definition.
bool zvSqlChangeUndoesItself(TzvSqlDatabaseProxy* aDatabase, TzvSqlTableProxy* aTable, TzvEngineAction aAction);
// The request-deadline check UPDATE and DELETE call between records (zvCheckRemainingTime unless a test replaces it).
using TzvSqlDMLDeadlineCheck = void (*)();
TzvSqlDMLDeadlineCheck& zvSqlDMLDeadlineCheck() noexcept;
// A test hook run between the search and the change phase of UPDATE and DELETE (nil in the server).
using TzvSqlDMLPhaseHook = void (*)(TzvSqlTableProxy* aTarget);
TzvSqlDMLPhaseHook& zvSqlDMLPhaseHook() noexcept;

// INSERT INTO [database.]table [ (columns) ] ( DEFAULT VALUES | VALUES rows | query ). Exactly one of
// FDefaultValues, FTableExp and FValueListList describes the source.
class TzvSqlINSERT : public TzvSqlColumnListOwner {
public:
  ZV_SQL_NODE(TzvSqlINSERT)
  explicit TzvSqlINSERT(TzvSqlNode* aParent) : TzvSqlColumnListOwner(aParent) {}
  ~TzvSqlINSERT() override;
  void BeforeDestruction() override;

  int32_t GetVersion() const override { return 2; }
  // The names' texts without quotes (the token's while one is attached, else the stored text); without a qualifier
  // the database name is the statement database's default name.
  TzvString TableNameStr() const { return FTableName.Get(); }
  TzvString DatabaseNameStr() const;
  void SetTableNameStr(const TzvString& aText) { FTableName.Set(aText); }
  void SetDatabaseNameStr(const TzvString& aText);
  // Frees the column list and the source (the node must be unbound).
  void Clear();
  // Same target names (case ignored), source form, column lists, rows and query.
  bool Equals(const TzvSqlNode* aNode) const override;
  void Assign(const TzvSqlNode& aSource) override;
  TzvString ToString() const override;
  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;

  void Bind(bool aPrebinding, TzvSqlContext* aContext) override;
  void Unbind() override;
  bool Simplify(TzvSqlContext* aContext) override;
  bool RefersTo(const TzvString& aTableName) override;
  bool RefersTo2(const TzvString& aTableName, const TzvString& aColumnName) override;
  int32_t Execute(TzvSqlContext* aContext, bool& aLiveResult, TzvSqlTableProxy*& aCursor, int32_t& aRecordsRead,
                  int32_t& aRowsAffected) override;
  // The target table while bound (tests).
  TzvSqlTableProxy* Target() const noexcept { return FT; }

  TzvSqlNamePart FTableName;
  TzvSqlNamePart FDatabaseName;
  TzvSqlNodeList* FInsertColumnList = nullptr; // of TzvSqlInsertItem, owned; nil without a column list
  bool FDefaultValues = false;
  bool Bound = false;
  bool Binding = false;
  TzvSqlTableExp* FTableExp = nullptr;           // query source, owned
  TzvSqlValueListList* FValueListList = nullptr; // VALUES rows, owned

private:
  int32_t InsertQuery(TzvSqlContext* aContext, int32_t& aRowsAffected);
  int32_t InsertValues(TzvSqlContext* aContext, int32_t& aRowsAffected);
  // Finds the lone parameters of a one-row VALUES list (fLoneColumns).
  void FindLoneParameters(TzvSqlContext* aContext);

  TzvRef<IzvRequestCloseHandlerEvent> siRequestClose;
  std::unique_ptr<TzvColumnList> fColumns;
  // For each item of a one-row VALUES list, found once per binding (cleared when the statement is unbound), a lone
  // parameter's way into its column. Each execution then checks the parameter's type and sets the field from its slot
  // without looking the item's shape or its column up again.
  struct TzvLoneColumn {
    // The parameter factor of an item that is a lone parameter without a sign going into a column that takes its
    // value as it is (zvsqlInsertParameterSlot's rule); nil for any other item.
    TzvSqlFacParm* Parameter = nullptr;
    // The item's column.
    TzvSqlFieldProxy* Field = nullptr;
    // The strictness (0 strict, 1 non-strict) under which the parameter's type passed the assignment check with a
    // value that was not NULL, -1 before that: the parameter's type and its column's are fixed while the statement
    // is bound (a parameter of another type unbinds it), so only a NULL value or another strictness asks again.
    int8_t TypeChecked = -1;
    // The column is a base-class proxy of the target itself: a plain number of its own kind is written by
    // TzvSqlFieldProxy::StoreOwnNumber while the target is not read-only (what SetValue would do first).
    bool StoresOwnNumbers = false;
  };
  std::vector<TzvLoneColumn> fLoneColumns;
  bool fLoneParametersKnown = false;
};

// One SET target of UPDATE: the column name, and a value, DEFAULT or (neither) NULL.
class TzvSqlUpdateItem : public TzvSqlColumnDefiner {
public:
  ZV_SQL_NODE(TzvSqlUpdateItem)
  explicit TzvSqlUpdateItem(TzvSqlNode* aParent);
  ~TzvSqlUpdateItem() override;

  TzvString ColumnNameStr() const { return FColumnName.Get(); }
  void SetColumnNameStr(const TzvString& aText) { FColumnName.Set(aText); }
  // NULL is an item with neither a value nor DEFAULT.
  bool IsNull() const noexcept { return FSimplex == nullptr && !FDefault; }
  bool Equals(const TzvSqlNode* aNode) const override;
  void Assign(const TzvSqlNode& aSource) override;
  TzvString ToString() const override;
  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
  int32_t GetVersion() const override;
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;
  // The value of the current row (NULL without an expression).
  void CalcNewValue(TzvSqlContext* aContext);
  // Writes FNewValue, or the column default for DEFAULT, into the target field.
  void AssignNewValue();
  // The value of the current row into FNewValue where FSimplex only adds and subtracts integers (TzvSqlIntegerSum,
  // chosen at the first call of a binding): true; false leaves FNewValue to the general way.
  bool CalcTypedValue(TzvSqlContext* aContext);
  // Forgets the typed form (a new binding, a changed expression).
  void ForgetTypedValue() noexcept;
  // The typed form chosen, nil while none is (for tests).
  const TzvSqlIntegerSum* TypedSum() const noexcept { return fSumState > 0 ? fSum.get() : nullptr; }

  TzvSqlNamePart FColumnName;
  TzvSqlSimpleExpression* FSimplex = nullptr; // owned
  bool FDefault = false;
  TzvSqlFieldProxy* F = nullptr; // the target field, set by binding
  TzvVariant FNewValue;

private:
  std::unique_ptr<TzvSqlIntegerSum> fSum;
  int8_t fSumState = 0; // 0 not asked in this binding, 1 chosen, -1 not of the form
  // The current row's value came from the typed sum (CalcTypedValue): FNewValue holds fTypedValue as an Int64.
  bool fTyped = false;
  int64_t fTypedValue = 0;
};

// The SET list of UPDATE: its items in the order written.
class TzvSqlUpdateList : public TzvSqlNodeList {
public:
  ZV_SQL_NODE(TzvSqlUpdateList)
  explicit TzvSqlUpdateList(TzvSqlNode* aParent) : TzvSqlNodeList(aParent) {}
  TzvSqlUpdateItem* Item(int32_t aIndex) const { return static_cast<TzvSqlUpdateItem*>(GetItem(aIndex)); }
  // Raises "Type mismatch: ..." for the first item whose expression may not be assigned to its field; true when
  // every item passed by the types alone (no allowance that reads a parameter's value).
  bool CheckTypes(TzvSqlContext* aContext, bool aNonStrict);
  // Computes every item's value from the current record, then assigns them all and modifies the record.
  TzvResult Update(TzvSqlContext* aContext, TzvSqlTableProxy* aTable);
  bool Simplify(TzvSqlContext* aContext);
  void Unbind();
  bool RefersTo(const TzvString& aTableName);
  bool RefersTo2(const TzvString& aTableName, const TzvString& aColumnName);
  void LoadFromStream(TzvSqlPSMReader& aStream) override;
};

// The frame UPDATE and DELETE share: target binding through the table reference, column resolution, the
// implicit transaction and the two phases.
class TzvSqlSearchedChange : public TzvSqlColumnListOwner {
public:
  explicit TzvSqlSearchedChange(TzvSqlNode* aParent) : TzvSqlColumnListOwner(aParent) {}
  ~TzvSqlSearchedChange() override;
  void BeforeDestruction() override;

  // Frees a previous reference and keeps aTableRef.
  void SetTableRef(TzvSqlTableRef* aTableRef);
  TzvSqlTableRef* TableRef() const noexcept { return FTableRef; }
  TzvSqlTableProxy* Target() const noexcept { return FT; }

  void Bind(bool aPrebinding, TzvSqlContext* aContext) override;
  void Unbind() override;
  bool Simplify(TzvSqlContext* aContext) override;
  bool RefersTo(const TzvString& aTableName) override;
  bool RefersTo2(const TzvString& aTableName, const TzvString& aColumnName) override;
  TzvSqlFieldProxy* BindColumn(TzvSqlContext* aContext, bool aInAggregate, const TzvString& aDatabaseName,
                               const TzvString& aTableName, const TzvString& aColumnName, const TzvString& aSourceLoc,
                               TzvSqlNode*& aBindingNode, TzvSqlBindingStyle& aBindingStyle, bool& aIsOuterReference,
                               bool aMustSucceed) override;
  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
  // Frees the reference, the condition and (UPDATE) the set list; the node must be unbound.
  virtual void Clear();

  TzvSqlTableRef* FTableRef = nullptr;    // owned
  TzvSqlCondExp* FCondExpWhere = nullptr; // owned, nil without WHERE
  bool Bound = false;
  bool Binding = false;

protected:
  // The statement's own part of binding (UPDATE: the set columns), after the target is open.
  virtual void BindTargets(TzvSqlContext*) {}
  // Runs the frame under the caller's use lock: the implicit transaction, the search, then ChangeRecord for each
  // re-read record (aIndex its position in the collection order, aDoneSoFar the records changed before it).
  int32_t Run(TzvSqlContext* aContext, int32_t& aRecordsRead, int32_t& aRowsAffected);
  virtual void BeforeSearch(TzvSqlContext*) {}
  virtual TzvResult ChangeRecord(TzvSqlContext* aContext, size_t aIndex, int32_t aDoneSoFar) = 0;
  virtual void CheckDeadline(size_t aIndex, int32_t aDoneSoFar, bool aBefore) = 0;
  // The record change ChangeRecord makes, as the target's extenders hear it.
  virtual TzvEngineAction RecordAction() const noexcept = 0;
  // Visits the nodes of the values a change assigns (UPDATE: the set list).
  virtual void TraverseValues(const TzvSqlCallback&, void*) {}
  // Whether the condition and the values are made only of columns, parameters, literals, arithmetic and plain
  // comparisons: nothing a search or a change evaluates can change data of its own (no routine, no subquery).
  bool PlainExpressions();
  void AssignFrame(const TzvSqlNode& aSource);

  TzvSqlTableRef* fOwnedRef = nullptr;
  std::unique_ptr<TzvColumnList> fColumns;
  TzvRef<IzvRequestCloseHandlerEvent> sdRequestClose;
  TzvSqlRowBuilder* RowBuilder = nullptr; // owned
  // PlainExpressions' answer for the tree, -1 until asked.
  int8_t fPlainExpressions = -1;
  // The search as the row builder's plan made it, where that is the walk of one entry of a unique key by parameters
  // and nothing else (PlanKeySearch): the range and its key, asked once per binding after the first search. Each
  // execution then walks the key itself (TzvSqlRowRange::VisitPlannedParameterKey) while the run's conditions hold.
  TzvSqlRowRange* fKeyRange = nullptr;
  TzvSqlCondTerm* fKeyTerm = nullptr; // the AND-term of that one factor
  TzvSqlRowRange::TzvParameterKey fKeyPlan;
  bool fKeyPlanAsked = false;
  // No change of this statement moves the entry of the planned key (MayMoveEntry): the search notes no leaf entry
  // for it.
  bool fKeySpotUnused = false;
  // Whether a change of a found record may move its entry in the unique index of aKey (aKey.Fields: all of that
  // index's key fields); where it does not, the entry's leaf noted by the search would serve nothing. DELETE always
  // removes the entry.
  virtual bool MayMoveEntry(const TzvSqlRowRange::TzvParameterKey&) const { return true; }

private:
  void PlanKeySearch();
  void ForgetKeySearch() noexcept;
  // The planned key's walk, aVisit(aTarget) for its entry: false, with nothing walked, where the row builder must
  // run.
  bool RunKeySearch(TzvSqlContext* aContext, bool (*aVisit)(void*), void* aTarget);
};

// UPDATE table_primary SET list [ WHERE condition ].
class TzvSqlUPDATE : public TzvSqlSearchedChange {
public:
  ZV_SQL_NODE(TzvSqlUPDATE)
  explicit TzvSqlUPDATE(TzvSqlNode* aParent) : TzvSqlSearchedChange(aParent) {}
  ~TzvSqlUPDATE() override;

  bool Equals(const TzvSqlNode* aNode) const override;
  void Assign(const TzvSqlNode& aSource) override;
  TzvString ToString() const override;
  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;
  void Unbind() override;
  bool Simplify(TzvSqlContext* aContext) override;
  bool RefersTo(const TzvString& aTableName) override;
  bool RefersTo2(const TzvString& aTableName, const TzvString& aColumnName) override;
  void Clear() override;
  int32_t Execute(TzvSqlContext* aContext, bool& aLiveResult, TzvSqlTableProxy*& aCursor, int32_t& aRecordsRead,
                  int32_t& aRowsAffected) override;

  TzvSqlUpdateList* FUpdateList = nullptr; // owned
  int32_t FRowsAffected = 0;

private:
  // The rule the set list's types passed under by the types alone in this binding (1 strict, 2 non-strict), else 0.
  int8_t fTypesChecked = 0;

protected:
  void BindTargets(TzvSqlContext* aContext) override;
  void BeforeSearch(TzvSqlContext* aContext) override;
  TzvResult ChangeRecord(TzvSqlContext* aContext, size_t aIndex, int32_t aDoneSoFar) override;
  void CheckDeadline(size_t aIndex, int32_t aDoneSoFar, bool aBefore) override;
  TzvEngineAction RecordAction() const noexcept override;
  void TraverseValues(const TzvSqlCallback& aCallback, void* aUserData) override;
  bool MayMoveEntry(const TzvSqlRowRange::TzvParameterKey& aKey) const override;
};

// DELETE FROM table_primary [ WHERE condition ].
class TzvSqlDELETE : public TzvSqlSearchedChange {
public:
  ZV_SQL_NODE(TzvSqlDELETE)
  explicit TzvSqlDELETE(TzvSqlNode* aParent) : TzvSqlSearchedChange(aParent) {}
  ~TzvSqlDELETE() override;

  bool Equals(const TzvSqlNode* aNode) const override;
  void Assign(const TzvSqlNode& aSource) override;
  TzvString ToString() const override;
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;
  int32_t Execute(TzvSqlContext* aContext, bool& aLiveResult, TzvSqlTableProxy*& aCursor, int32_t& aRecordsRead,
                  int32_t& aRowsAffected) override;

protected:
  TzvResult ChangeRecord(TzvSqlContext* aContext, size_t aIndex, int32_t aDoneSoFar) override;
  void CheckDeadline(size_t aIndex, int32_t aDoneSoFar, bool aBefore) override;
  TzvEngineAction RecordAction() const noexcept override;
};

// The three transaction statements share their trivial node duties.
template <class Self> class TzvSqlTransactionStatement : public TzvSqlRootNode {
public:
  using TzvSqlRootNode::TzvSqlRootNode;

  void Assign(const TzvSqlNode& aSource) override {
    if (dynamic_cast<const Self*>(&aSource) == nullptr) RaiseNotCompatible(aSource);
    TzvSqlRootNode::Assign(aSource);
  }
  bool Equals(const TzvSqlNode* aNode) const override { return dynamic_cast<const Self*>(aNode) != nullptr; }
  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool) override { aCallback(this, aUserData); }
  void LoadFromStream(TzvSqlPSMReader&) override {}
  void SaveToStream(TzvSqlPSMWriter&) const override {}
  void Bind(bool, TzvSqlContext*) override {}
  void Unbind() override {}
  bool Simplify(TzvSqlContext*) override { return false; }
  bool RefersTo(const TzvString&) override { return false; }
  bool RefersTo2(const TzvString&, const TzvString&) override { return false; }
};

// START TRANSACTION [ SERIALIZABLE | SNAPSHOT ].
class TzvSqlBeginTransaction : public TzvSqlTransactionStatement<TzvSqlBeginTransaction> {
public:
  ZV_SQL_NODE(TzvSqlBeginTransaction)
  explicit TzvSqlBeginTransaction(TzvSqlNode* aParent) : TzvSqlTransactionStatement(aParent) {}

  // Version 2 streams the snapshot flag; version-1 data leaves it false.
  int32_t GetVersion() const override { return 2; }
  void Assign(const TzvSqlNode& aSource) override;
  bool Equals(const TzvSqlNode* aNode) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  // " BEGIN TRANSACTION" (the snapshot option is not printed).
  TzvString ToString() const override { return u" BEGIN TRANSACTION"; }
  int32_t TransactionLevelChange() override { return 1; }
  int32_t Execute(TzvSqlContext* aContext, bool& aLiveResult, TzvSqlTableProxy*& aCursor, int32_t& aRecordsRead,
                  int32_t& aRowsAffected) override;

  bool fSnapshot = false;
};

// COMMIT [ WORK ].
class TzvSqlCommitTransaction : public TzvSqlTransactionStatement<TzvSqlCommitTransaction> {
public:
  ZV_SQL_NODE(TzvSqlCommitTransaction)
  explicit TzvSqlCommitTransaction(TzvSqlNode* aParent) : TzvSqlTransactionStatement(aParent) {}
  TzvString ToString() const override { return u" COMMIT WORK"; }
  int32_t TransactionLevelChange() override { return -1; }
  int32_t Execute(TzvSqlContext* aContext, bool& aLiveResult, TzvSqlTableProxy*& aCursor, int32_t& aRecordsRead,
                  int32_t& aRowsAffected) override;
};

// ROLLBACK [ WORK ].
class TzvSqlRollbackTransaction : public TzvSqlTransactionStatement<TzvSqlRollbackTransaction> {
public:
  ZV_SQL_NODE(TzvSqlRollbackTransaction)
  explicit TzvSqlRollbackTransaction(TzvSqlNode* aParent) : TzvSqlTransactionStatement(aParent) {}
  TzvString ToString() const override { return u" ROLLBACK WORK"; }
  int32_t TransactionLevelChange() override { return -1; }
  int32_t Execute(TzvSqlContext* aContext, bool& aLiveResult, TzvSqlTableProxy*& aCursor, int32_t& aRecordsRead,
                  int32_t& aRowsAffected) override;
};

// Registers the data-manipulation and transaction classes for the node stream.
void zvsqlRegisterDML();
