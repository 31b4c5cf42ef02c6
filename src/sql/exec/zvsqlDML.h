// The statement nodes of data manipulation and transactions: INSERT (with its VALUES rows or query source), UPDATE
// with its set list, DELETE, START TRANSACTION, COMMIT and ROLLBACK.
//
// The parser fills the fields below; binding and executing the three data statements come later (they bind their
// target through the table reference or the table name and run under one implicit transaction each). The
// transaction statements are complete apart from Execute: copy, compare, print and stream.
#pragma once

#include <cstdint>

#include "zvsqlBase.h"
#include "zvsqlFieldRef.h"
#include "zvsqlTableExpFwd.h"

class TzvSqlCondExp;
class TzvSqlSimpleExpression;

// INSERT INTO [database.]table [ (columns) ] ( DEFAULT VALUES | VALUES rows | query ). Exactly one of
// FDefaultValues, FTableExp and FValueListList describes the source.
class TzvSqlINSERT : public TzvSqlColumnListOwner {
public:
  ZV_SQL_NODE(TzvSqlINSERT)
  explicit TzvSqlINSERT(TzvSqlNode* aParent) : TzvSqlColumnListOwner(aParent) {}
  ~TzvSqlINSERT() override;

  int32_t GetVersion() const override { return 2; }
  // The names' texts without quotes (the token's while one is attached, else the stored text).
  TzvString TableNameStr() const { return FTableName.Get(); }
  TzvString DatabaseNameStr() const { return FDatabaseName.Get(); }
  // Frees the column list and the source.
  void Clear();
  // Same target names (case ignored), source form, column lists, rows and query.
  bool Equals(const TzvSqlNode* aNode) const override;

  TzvSqlNamePart FTableName;
  TzvSqlNamePart FDatabaseName;
  TzvSqlNodeList* FInsertColumnList = nullptr; // of TzvSqlInsertItem, owned; nil without a column list
  bool FDefaultValues = false;
  bool Bound = false;
  bool Binding = false;
  TzvSqlTableExp* FTableExp = nullptr;           // query source, owned
  TzvSqlValueListList* FValueListList = nullptr; // VALUES rows, owned
};

// One SET target of UPDATE: the column name, and a value, DEFAULT or (neither) NULL.
class TzvSqlUpdateItem : public TzvSqlColumnDefiner {
public:
  ZV_SQL_NODE(TzvSqlUpdateItem)
  explicit TzvSqlUpdateItem(TzvSqlNode* aParent) : TzvSqlColumnDefiner(aParent) {}
  ~TzvSqlUpdateItem() override;

  TzvString ColumnNameStr() const { return FColumnName.Get(); }
  // NULL is an item with neither a value nor DEFAULT.
  bool IsNull() const noexcept { return FSimplex == nullptr && !FDefault; }
  bool Equals(const TzvSqlNode* aNode) const override;

  TzvSqlNamePart FColumnName;
  TzvSqlSimpleExpression* FSimplex = nullptr; // owned
  bool FDefault = false;
  TzvSqlFieldProxy* F = nullptr; // the target field, set by binding
  TzvVariant FNewValue;
};

// The SET list of UPDATE: its items in the order written.
class TzvSqlUpdateList : public TzvSqlNodeList {
public:
  ZV_SQL_NODE(TzvSqlUpdateList)
  explicit TzvSqlUpdateList(TzvSqlNode* aParent) : TzvSqlNodeList(aParent) {}
  TzvSqlUpdateItem* Item(int32_t aIndex) const { return static_cast<TzvSqlUpdateItem*>(GetItem(aIndex)); }
};

// UPDATE table_primary SET list [ WHERE condition ].
class TzvSqlUPDATE : public TzvSqlColumnListOwner {
public:
  ZV_SQL_NODE(TzvSqlUPDATE)
  explicit TzvSqlUPDATE(TzvSqlNode* aParent) : TzvSqlColumnListOwner(aParent) {}
  ~TzvSqlUPDATE() override;

  // Frees a previous reference and keeps aTableRef.
  void SetTableRef(TzvSqlTableRef* aTableRef);
  TzvSqlTableRef* TableRef() const noexcept { return FTableRef; }
  bool Equals(const TzvSqlNode* aNode) const override;

  TzvSqlTableRef* FTableRef = nullptr;    // owned
  TzvSqlCondExp* FCondExpWhere = nullptr; // owned, nil without WHERE
  TzvSqlUpdateList* FUpdateList = nullptr; // owned
  bool Bound = false;
  bool Binding = false;
  int32_t FRowsAffected = 0;
};

// DELETE FROM table_primary [ WHERE condition ].
class TzvSqlDELETE : public TzvSqlColumnListOwner {
public:
  ZV_SQL_NODE(TzvSqlDELETE)
  explicit TzvSqlDELETE(TzvSqlNode* aParent) : TzvSqlColumnListOwner(aParent) {}
  ~TzvSqlDELETE() override;

  void SetTableRef(TzvSqlTableRef* aTableRef);
  TzvSqlTableRef* TableRef() const noexcept { return FTableRef; }
  bool Equals(const TzvSqlNode* aNode) const override;

  TzvSqlTableRef* FTableRef = nullptr;    // owned
  TzvSqlCondExp* FCondExpWhere = nullptr; // owned, nil without WHERE
  bool Bound = false;
  bool Binding = false;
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

  bool fSnapshot = false;
};

// COMMIT [ WORK ].
class TzvSqlCommitTransaction : public TzvSqlTransactionStatement<TzvSqlCommitTransaction> {
public:
  ZV_SQL_NODE(TzvSqlCommitTransaction)
  explicit TzvSqlCommitTransaction(TzvSqlNode* aParent) : TzvSqlTransactionStatement(aParent) {}
  TzvString ToString() const override { return u" COMMIT WORK"; }
  int32_t TransactionLevelChange() override { return -1; }
};

// ROLLBACK [ WORK ].
class TzvSqlRollbackTransaction : public TzvSqlTransactionStatement<TzvSqlRollbackTransaction> {
public:
  ZV_SQL_NODE(TzvSqlRollbackTransaction)
  explicit TzvSqlRollbackTransaction(TzvSqlNode* aParent) : TzvSqlTransactionStatement(aParent) {}
  TzvString ToString() const override { return u" ROLLBACK WORK"; }
  int32_t TransactionLevelChange() override { return -1; }
};

// Registers the data-manipulation and transaction classes for the node stream.
void zvsqlRegisterDML();
