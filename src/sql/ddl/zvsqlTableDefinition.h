// The nodes of CREATE TABLE and ALTER TABLE: the statement nodes, one column definition (TzvSqlTableElement), one
// table constraint, one LIKE clause (TzvSqlCloneName).
//
// Also the base of every data-definition statement (the ATOMIC refusal) and the name pairs (a parser token or a
// string) the nodes carry. The execution of CREATE TABLE is in zvsqlCreateTable.cpp, ALTER TABLE in
// zvsqlAlterTable*.cpp.
#pragma once

#include <cstdint>
#include <vector>

#include "zvsqlBase.h"
#include "zvsqlParmDef.h"
#include "zvsqlParserBase.h"
#include "zvsqlTableProxy.h" // TzvSqlReferenceAction

class TzvSqlColumn;
class TzvSqlCondExp;
class TzvSqlCompareFlags;
class TzvSqlLiteral;
class TzvSqlNodeList;
class TzvSqlSELECT;
class TzvSqlSimpleExpression;

enum class TzvSqlAlteration : uint8_t {
  saAdd,
  saAlter,
  saDrop,
  saAddConstraint,
  saDropConstraint,
  saSetColumnDescription,
  saSetTableDescription,
  saRenameTable,
  saSetNextAutoInc,
  saSetCurrentAutoInc
};
enum class TzvSqlAccessQualifier : uint8_t { aqNopref, aqIgnore, aqRestrict };

// The base of every data-definition statement: the ATOMIC refusal.
class TzvSqlDDLRootNode : public TzvSqlRootNode {
public:
  explicit TzvSqlDDLRootNode(TzvSqlNode* aParent) : TzvSqlRootNode(aParent) {}
  // Raises "DDL statements not allowed in ATOMIC blocks" when the statement is DDL and any enclosing block is ATOMIC.
  virtual void CheckNotInAtomicBlock();
};
// CREATE statements are context roots: name lookups from inside them stop at the statement.
class TzvSqlCREATE : public TzvSqlDDLRootNode {
public:
  explicit TzvSqlCREATE(TzvSqlNode* aParent) : TzvSqlDDLRootNode(aParent) {}
  bool IsContextRoot() const override { return true; }
};
class TzvSqlDROP : public TzvSqlDDLRootNode {
public:
  explicit TzvSqlDROP(TzvSqlNode* aParent) : TzvSqlDDLRootNode(aParent) {}
};
class TzvSqlALTER : public TzvSqlDDLRootNode {
public:
  explicit TzvSqlALTER(TzvSqlNode* aParent) : TzvSqlDDLRootNode(aParent) {}
};

// A name of a data-definition node: the parser's token (unquoted) while one is set, else the string. Writing a
// different value keeps the string and drops the token (and with it the source position).
TzvString zvsqlNamePairGet(PTokenRecord aToken, const TzvString& aText);
void zvsqlNamePairSet(PTokenRecord& aToken, TzvString& aText, const TzvString& aValue);

#define ZV_SQL_NAME_PAIR(Name, Token, Text)                                                                            \
  TzvString Name() const { return zvsqlNamePairGet(Token, Text); }                                                     \
  void Set##Name(const TzvString& aValue) { zvsqlNamePairSet(Token, Text, aValue); }

// One column definition.
class TzvSqlTableElement : public TzvSqlNode {
public:
  ZV_SQL_NODE(TzvSqlTableElement)
  explicit TzvSqlTableElement(TzvSqlNode* aParent) : TzvSqlNode(aParent) {}
  ~TzvSqlTableElement() override;

  int32_t Units() const noexcept { return FSize; }
  // The LOCALE number, else the COLLATION name resolved (cached); "Invalid collation name:%s" when it does not
  // resolve. 0 when neither is given.
  int32_t Locale() const;
  // The CODEPAGE number, else the CHARACTER SET name resolved (cached); "Invalid character set:%s".
  int32_t Codepage() const;
  // The default literal's value in aContext; Null without a literal.
  TzvVariant GetActualDefaultValue(TzvSqlContext* aContext) const;
  // The column's name.
  TzvString ColumnName() const;

  ZV_SQL_NAME_PAIR(CharacterSetStr, FCharacterSet, FCharacterSetStr)
  ZV_SQL_NAME_PAIR(CollationNameStr, FCollationName, FCollationNameStr)
  ZV_SQL_NAME_PAIR(DescriptionStr, FDescription, FDescriptionStr)
  ZV_SQL_NAME_PAIR(ForeignKeyTableStr, FForeignKeyTable, FForeignKeyTableStr)
  ZV_SQL_NAME_PAIR(ConstraintNamePrimaryStr, FConstraintNamePrimary, FConstraintNamePrimaryStr)
  ZV_SQL_NAME_PAIR(ConstraintNameUniqueStr, FConstraintNameUnique, FConstraintNameUniqueStr)
  ZV_SQL_NAME_PAIR(ConstraintNameCheckStr, FConstraintNameCheck, FConstraintNameCheckStr)
  ZV_SQL_NAME_PAIR(ForeignConstraintNameStr, FForeignConstraintName, FForeignConstraintNameStr)

  void Assign(const TzvSqlNode& aSource) override;
  bool Equals(const TzvSqlNode* aNode) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  TzvString ToString() const override;
  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;

  TzvSqlColumn* FCol = nullptr;
  TzvFieldType FDataType = TzvFieldType::zvtBoolean;
  int32_t FSize = 0;
  int32_t FDecimalPlaces = 0;
  PTokenRecord FCharacterSet = nullptr;
  TzvString FCharacterSetStr;
  mutable int32_t FCodepage = 0;
  PTokenRecord FCollationName = nullptr;
  TzvString FCollationNameStr;
  mutable int32_t FLocale = 0;
  TzvSqlCompareFlags* FCompareFlags = nullptr;
  int32_t FIncStart = 0;
  int32_t FIncStep = 0;
  TzvSqlDefaultType FDefaultType = TzvSqlDefaultType::dtNull;
  TzvSqlLiteral* FDefaultValue = nullptr;
  bool FRequired = false;
  bool FPrimaryKey = false;
  PTokenRecord FConstraintNamePrimary = nullptr;
  TzvString FConstraintNamePrimaryStr;
  bool FUniqueKey = false;
  PTokenRecord FConstraintNameUnique = nullptr;
  TzvString FConstraintNameUniqueStr;
  TzvSqlCondExp* FCheck = nullptr;
  PTokenRecord FConstraintNameCheck = nullptr;
  TzvString FConstraintNameCheckStr;
  bool FForeignKey = false;
  PTokenRecord FForeignConstraintName = nullptr;
  TzvString FForeignConstraintNameStr;
  PTokenRecord FForeignKeyTable = nullptr;
  TzvString FForeignKeyTableStr;
  TzvSqlColumn* FForeignKeyColumn = nullptr;
  TzvSqlReferenceAction FUpdateAction = TzvSqlReferenceAction::raCascade;
  TzvSqlReferenceAction FDeleteAction = TzvSqlReferenceAction::raCascade;
  PTokenRecord FDescription = nullptr;
  TzvString FDescriptionStr;
};

// One table constraint: PRIMARY KEY, UNIQUE, FOREIGN KEY or CHECK.
class TzvSqlTableConstraint : public TzvSqlNode {
public:
  ZV_SQL_NODE(TzvSqlTableConstraint)
  explicit TzvSqlTableConstraint(TzvSqlNode* aParent) : TzvSqlNode(aParent) {}
  ~TzvSqlTableConstraint() override;
  void AddColumn(TzvSqlColumn* aColumn) { ColumnList.push_back(aColumn); }
  void AddForeignColumn(TzvSqlColumn* aColumn) { ForeignColumnList.push_back(aColumn); }
  int32_t ColCount() const noexcept { return static_cast<int32_t>(ColumnList.size()); }
  int32_t ForeignColCount() const noexcept { return static_cast<int32_t>(ForeignColumnList.size()); }
  TzvSqlColumn* Col(int32_t aIndex) const { return ColumnList.at(static_cast<size_t>(aIndex)); }
  TzvSqlColumn* ForeignCol(int32_t aIndex) const { return ForeignColumnList.at(static_cast<size_t>(aIndex)); }
  // Frees the check condition and the columns of both lists, empties the referenced table.
  void Clear();

  ZV_SQL_NAME_PAIR(NameStr, FName, FNameStr)
  ZV_SQL_NAME_PAIR(ForeignKeyTableStr, FForeignKeyTable, FForeignKeyTableStr)

  // Version 2 adds the referenced columns and the actions.
  int32_t GetVersion() const override { return 2; }
  void Assign(const TzvSqlNode& aSource) override;
  // The name is not compared.
  bool Equals(const TzvSqlNode* aNode) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  TzvString ToString() const override;
  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;

  PTokenRecord FName = nullptr;
  TzvString FNameStr;
  bool FPrimaryKey = false;
  bool FUnique = false;
  std::vector<TzvSqlColumn*> ColumnList;
  std::vector<TzvSqlColumn*> ForeignColumnList;
  PTokenRecord FForeignKeyTable = nullptr;
  TzvString FForeignKeyTableStr;
  TzvSqlReferenceAction FUpdateAction = TzvSqlReferenceAction::raCascade;
  TzvSqlReferenceAction FDeleteAction = TzvSqlReferenceAction::raCascade;
  TzvSqlCondExp* FCheck = nullptr;
};

// LIKE [ schema "." ] table: the cloned table's columns go in at column position FIndex.
class TzvSqlCloneName : public TzvSqlNode {
public:
  ZV_SQL_NODE(TzvSqlCloneName)
  explicit TzvSqlCloneName(TzvSqlNode* aParent) : TzvSqlNode(aParent) {}

  ZV_SQL_NAME_PAIR(TableNameStr, FTableName, FTableNameStr)
  ZV_SQL_NAME_PAIR(SchemaNameStr, FSchemaName, FSchemaNameStr)

  void Assign(const TzvSqlNode& aSource) override;
  // Names without regard to case, and the same position.
  bool Equals(const TzvSqlNode* aNode) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  TzvString ToString() const override;

  PTokenRecord FSchemaName = nullptr;
  TzvString FSchemaNameStr;
  PTokenRecord FTableName = nullptr;
  TzvString FTableNameStr;
  int32_t FIndex = 0;
};

class TzvSqlALTERTABLE;
class TzvSqlFieldDefList;

class TzvSqlCREATETABLE : public TzvSqlCREATE {
public:
  ZV_SQL_NODE(TzvSqlCREATETABLE)
  explicit TzvSqlCREATETABLE(TzvSqlNode* aParent) : TzvSqlCREATE(aParent) {}
  ~TzvSqlCREATETABLE() override;
  bool IsDDLStatement() override { return true; }

  TzvSqlTableElement* AddElement(TzvSqlTableElement* aElement) {
    ElementList.push_back(aElement);
    return aElement;
  }
  TzvSqlTableConstraint* AddConstraint(TzvSqlTableConstraint* aConstraint) {
    Constraints.push_back(aConstraint);
    return aConstraint;
  }
  int32_t ElementCount() const noexcept { return static_cast<int32_t>(ElementList.size()); }
  int32_t ConstraintCount() const noexcept { return static_cast<int32_t>(Constraints.size()); }
  TzvSqlTableElement* GetElement(int32_t aIndex) const { return ElementList.at(static_cast<size_t>(aIndex)); }
  TzvSqlTableConstraint* GetConstraint(int32_t aIndex) const { return Constraints.at(static_cast<size_t>(aIndex)); }
  // A clone entry at the current column position.
  TzvSqlCloneName* AddCloneName(PTokenRecord aSchema, PTokenRecord aTable);
  // A ready clone entry (stream, copy).
  TzvSqlCloneName* AddCloneName(TzvSqlCloneName* aClone);
  // The first column definition of that name (case-insensitive), -1 without one.
  int32_t ColumnIndex(const TzvString& aName) const;
  // " at line %d, pos %d" of the table name, empty without a token.
  TzvString TableNameLocation() const;
  // Frees every list, the AS query, its column list and the default compare flags.
  void Clear();

  ZV_SQL_NAME_PAIR(TableNameStr, FTableName, FTableNameStr)
  ZV_SQL_NAME_PAIR(TableDescriptionStr, FTableDescription, FTableDescriptionStr)
  ZV_SQL_NAME_PAIR(DefaultCharacterSetStr, FDefaultCharacterSet, FDefaultCharacterSetStr)
  ZV_SQL_NAME_PAIR(DefaultCollationNameStr, FDefaultCollationName, FDefaultCollationNameStr)
  ZV_SQL_NAME_PAIR(StorageEngineStr, FStorageEngine, FStorageEngineStr)
  ZV_SQL_NAME_PAIR(EncryptionEngineStr, FEncryptionEngine, FEncryptionEngineStr)
  ZV_SQL_NAME_PAIR(EncryptionKeyStr, FEncryptionKey, FEncryptionKeyStr)
  // Empty: the database proxy's default database name.
  TzvString DatabaseNameStr() const;
  void SetDatabaseNameStr(const TzvString& aValue) { zvsqlNamePairSet(FDatabaseName, FDatabaseNameStr, aValue); }
  // Resolved and cached as the column's Locale and Codepage are.
  int32_t DefaultCodepage() const;
  int32_t DefaultLocale() const;

  // The database name and the default compare flags come with version 2.
  int32_t GetVersion() const override { return 2; }
  void Assign(const TzvSqlNode& aSource) override;
  bool Equals(const TzvSqlNode* aNode) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  // The table, block size, columns and constraints; LIKE clauses, the AS query, other options and the encryption
  // password are not printed.
  TzvString ToString() const override;
  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
  // Binds the AS query; only an "Ambiguous" failure is passed on, others wait for Execute.
  void Bind(bool aPrebinding, TzvSqlContext* aContext) override;
  void Unbind() override;
  bool RefersTo(const TzvString&) override { return false; }
  bool RefersTo2(const TzvString&, const TzvString&) override { return false; }
  bool Simplify(TzvSqlContext*) override { return false; }
  int32_t Execute(TzvSqlContext* aContext, bool& aLiveResult, TzvSqlTableProxy*& aCursor, int32_t& aRecordsRead,
                  int32_t& aRowsAffected) override;

  // Records a foreign key of the new table to itself, run as ALTER TABLE ADD CONSTRAINT once the table exists.
  void AddSelfRIAlteration(const TzvString& aName, const std::vector<TzvString>& aLocalColumns,
                           const std::vector<TzvString>& aForeignColumns, TzvSqlReferenceAction aDeleteAction,
                           TzvSqlReferenceAction aUpdateAction);
  // The recorded self references (owned until they run).
  const std::vector<TzvSqlALTERTABLE*>& DeferredAlterations() const noexcept { return FDeferred; }
  void ClearDeferred();

  PTokenRecord FTableName = nullptr;
  TzvString FTableNameStr;
  PTokenRecord FDatabaseName = nullptr;
  TzvString FDatabaseNameStr;
  PTokenRecord FTableDescription = nullptr;
  TzvString FTableDescriptionStr;
  int32_t FBlockSize = 0;
  int32_t FInitialSize = 0;
  int32_t FGrowSize = 0;
  PTokenRecord FStorageEngine = nullptr;
  TzvString FStorageEngineStr;
  PTokenRecord FEncryptionEngine = nullptr;
  TzvString FEncryptionEngineStr;
  PTokenRecord FEncryptionKey = nullptr; // a secret: never printed
  TzvString FEncryptionKeyStr;
  PTokenRecord FDefaultCharacterSet = nullptr;
  TzvString FDefaultCharacterSetStr;
  mutable int32_t FDefaultCodepage = 0;
  PTokenRecord FDefaultCollationName = nullptr;
  TzvString FDefaultCollationNameStr;
  mutable int32_t FDefaultLocale = 0;
  TzvSqlCompareFlags* FDefaultCompareFlags = nullptr;
  TzvSqlNodeList* FSubQueryColumnList = nullptr;
  TzvSqlSELECT* FSubQuery = nullptr;
  bool FEmptySubQuery = false;
  bool Bound = false;
  std::vector<TzvSqlTableElement*> ElementList;
  std::vector<TzvSqlTableConstraint*> Constraints;
  std::vector<TzvSqlCloneName*> CloneNames;

private:
  int32_t ExecuteQueryForm(TzvSqlContext* aContext, TzvSqlDatabaseProxy* aDatabase);
  int32_t ExecuteDefinitionForm(TzvSqlContext* aContext, TzvSqlDatabaseProxy* aDatabase);
  std::vector<TzvSqlALTERTABLE*> FDeferred;
};

// ALTER TABLE: one alteration of one table. Opening and dispatch run in zvsqlAlterTable.cpp, the column operations in
// zvsqlAlterTableColumns.cpp, the constraint operations and the new table name in zvsqlAlterTableConstraints.cpp.
class TzvSqlALTERTABLE : public TzvSqlALTER {
public:
  ZV_SQL_NODE(TzvSqlALTERTABLE)
  explicit TzvSqlALTERTABLE(TzvSqlNode* aParent) : TzvSqlALTER(aParent) {}
  ~TzvSqlALTERTABLE() override;
  bool IsDDLStatement() override { return true; }

  ZV_SQL_NAME_PAIR(TableNameStr, FTableName, FTableNameStr)
  ZV_SQL_NAME_PAIR(TableDescriptionStr, FTableDescription, FTableDescriptionStr)
  ZV_SQL_NAME_PAIR(ColumnDescriptionStr, FColumnDescription, FColumnDescriptionStr)
  ZV_SQL_NAME_PAIR(ConstraintToDropStr, FConstraintToDrop, FConstraintToDropStr)
  ZV_SQL_NAME_PAIR(ConstraintNameStr, FConstraintName, FConstraintNameStr)
  ZV_SQL_NAME_PAIR(NewNameStr, FNewName, FNewNameStr)
  ZV_SQL_NAME_PAIR(NewCharacterSetStr, FCharacterSet, FCharacterSetStr)
  ZV_SQL_NAME_PAIR(NewCollationNameStr, FCollationName, FCollationNameStr)
  // Empty: the database proxy's default database name.
  TzvString DatabaseNameStr() const;
  void SetDatabaseNameStr(const TzvString& aValue) { zvsqlNamePairSet(FDatabaseName, FDatabaseNameStr, aValue); }
  // The number given, else the CHARACTER SET name resolved (cached); "Invalid character set:%s".
  int32_t NewCodePage() const;
  // The number given, else the COLLATION name resolved (cached); "Invalid collation name:%s".
  int32_t NewLocale() const;
  // " at line %d, pos %d" of the table name, empty without a token.
  TzvString TableNameLocation() const;

  // Frees the column, the default literal, the column definition, the constraint, the compare flags and the
  // auto-increment expression.
  void Clear();
  // 2; 3 with an auto-increment expression; 4 when the type change converts with BESTFIT (appends the flag).
  int32_t GetVersion() const override;
  void Assign(const TzvSqlNode& aSource) override;
  bool Equals(const TzvSqlNode* aNode) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  TzvString ToString() const override;
  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
  void Bind(bool, TzvSqlContext*) override {}
  void Unbind() override {}
  bool NeedsUnbinding() override { return true; }
  bool RefersTo(const TzvString&) override { return false; }
  bool RefersTo2(const TzvString&, const TzvString&) override { return false; }
  bool Simplify(TzvSqlContext* aContext) override;
  int32_t Execute(TzvSqlContext* aContext, bool& aLiveResult, TzvSqlTableProxy*& aCursor, int32_t& aRecordsRead,
                  int32_t& aRowsAffected) override;

  // The operations, each on aTable (opened exclusively; an operation may close it and open it again, leaving the
  // proxy open at the end in aTable or nil).
  void AddColumn(TzvSqlContext* aContext, TzvSqlDatabaseProxy* aDatabase, TzvSqlTableProxy*& aTable);
  void AlterColumn(TzvSqlContext* aContext, TzvSqlDatabaseProxy* aDatabase, TzvSqlTableProxy*& aTable);
  void DropColumn(TzvSqlContext* aContext, TzvSqlDatabaseProxy* aDatabase, TzvSqlTableProxy*& aTable);
  void AddConstraint(TzvSqlContext* aContext, TzvSqlDatabaseProxy* aDatabase, TzvSqlTableProxy*& aTable);
  void DropConstraint(TzvSqlContext* aContext, TzvSqlDatabaseProxy* aDatabase, TzvSqlTableProxy*& aTable);
  // The engine's result code of the new name.
  int32_t RenameTable(TzvSqlContext* aContext, TzvSqlDatabaseProxy* aDatabase, TzvSqlTableProxy*& aTable);

  PTokenRecord FTableName = nullptr;
  TzvString FTableNameStr;
  PTokenRecord FDatabaseName = nullptr;
  TzvString FDatabaseNameStr;
  TzvSqlAlteration FAlteration = TzvSqlAlteration::saAdd;
  TzvSqlTableElement* FElementToAdd = nullptr;
  TzvSqlTableConstraint* FConstraintToAdd = nullptr;
  TzvSqlColumn* FCol = nullptr;
  TzvSqlDefaultType FDefaultType = TzvSqlDefaultType::dtNull;
  TzvSqlLiteral* FDefaultValue = nullptr;
  bool FDropDefault = false;
  bool FDropRequired = false;
  bool FAddRequired = false;
  PTokenRecord FColumnDescription = nullptr;
  TzvString FColumnDescriptionStr;
  bool FChangeType = false;
  TzvFieldType FDataType = TzvFieldType::zvtBoolean;
  int32_t FSize = 0;
  int32_t FDecimalPlaces = 0;
  PTokenRecord FCharacterSet = nullptr;
  TzvString FCharacterSetStr;
  mutable int32_t FCodepage = 0;
  PTokenRecord FCollationName = nullptr;
  TzvString FCollationNameStr;
  mutable int32_t FLocale = 0;
  TzvSqlCompareFlags* FCompareFlags = nullptr;
  bool BestFit = false;
  bool FChangeName = false;
  PTokenRecord FNewName = nullptr;
  TzvString FNewNameStr;
  TzvSqlAccessQualifier AccessQualifier = TzvSqlAccessQualifier::aqNopref;
  bool FCheckExists = false;
  PTokenRecord FConstraintToDrop = nullptr;
  TzvString FConstraintToDropStr;
  PTokenRecord FConstraintName = nullptr;
  TzvString FConstraintNameStr;
  PTokenRecord FTableDescription = nullptr;
  TzvString FTableDescriptionStr;
  TzvSqlSimpleExpression* FAutoIncValue = nullptr;
};

void zvsqlRegisterTableDefinition();
