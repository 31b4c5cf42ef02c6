// The nodes of CREATE TABLE and ALTER TABLE: the statement nodes, one column definition (TzvSqlTableElement), one
// table constraint, one LIKE clause (TzvSqlCloneName).
//
// What stands here: the fields the parser fills, the add operations it calls, ownership and freeing. Execution,
// printing and streaming come with the table-definition issues; until then they raise "Method not implemented"
// through the node base.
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

// One column definition.
class TzvSqlTableElement : public TzvSqlNode {
public:
  ZV_SQL_NODE(TzvSqlTableElement)
  explicit TzvSqlTableElement(TzvSqlNode* aParent) : TzvSqlNode(aParent) {}
  ~TzvSqlTableElement() override;

  TzvSqlColumn* FCol = nullptr;
  TzvFieldType FDataType = TzvFieldType::zvtBoolean;
  int32_t FSize = 0;
  int32_t FDecimalPlaces = 0;
  PTokenRecord FCharacterSet = nullptr;
  int32_t FCodepage = 0;
  PTokenRecord FCollationName = nullptr;
  int32_t FLocale = 0;
  TzvSqlCompareFlags* FCompareFlags = nullptr;
  int32_t FIncStart = 0;
  int32_t FIncStep = 0;
  TzvSqlDefaultType FDefaultType = TzvSqlDefaultType::dtNull;
  TzvSqlLiteral* FDefaultValue = nullptr;
  bool FRequired = false;
  bool FPrimaryKey = false;
  PTokenRecord FConstraintNamePrimary = nullptr;
  bool FUniqueKey = false;
  PTokenRecord FConstraintNameUnique = nullptr;
  TzvSqlCondExp* FCheck = nullptr;
  PTokenRecord FConstraintNameCheck = nullptr;
  bool FForeignKey = false;
  PTokenRecord FForeignConstraintName = nullptr;
  PTokenRecord FForeignKeyTable = nullptr;
  TzvSqlColumn* FForeignKeyColumn = nullptr;
  TzvSqlReferenceAction FUpdateAction = TzvSqlReferenceAction::raCascade;
  TzvSqlReferenceAction FDeleteAction = TzvSqlReferenceAction::raCascade;
  PTokenRecord FDescription = nullptr;
};

// One table constraint: PRIMARY KEY, UNIQUE, FOREIGN KEY or CHECK.
class TzvSqlTableConstraint : public TzvSqlNode {
public:
  ZV_SQL_NODE(TzvSqlTableConstraint)
  explicit TzvSqlTableConstraint(TzvSqlNode* aParent) : TzvSqlNode(aParent) {}
  ~TzvSqlTableConstraint() override;
  void AddColumn(TzvSqlColumn* aColumn) { ColumnList.push_back(aColumn); }
  void AddForeignColumn(TzvSqlColumn* aColumn) { ForeignColumnList.push_back(aColumn); }

  PTokenRecord FName = nullptr;
  bool FPrimaryKey = false;
  bool FUnique = false;
  std::vector<TzvSqlColumn*> ColumnList;
  std::vector<TzvSqlColumn*> ForeignColumnList;
  PTokenRecord FForeignKeyTable = nullptr;
  TzvSqlReferenceAction FUpdateAction = TzvSqlReferenceAction::raCascade;
  TzvSqlReferenceAction FDeleteAction = TzvSqlReferenceAction::raCascade;
  TzvSqlCondExp* FCheck = nullptr;
};

// LIKE [ schema "." ] table: the cloned table's columns go in at column position FIndex.
class TzvSqlCloneName : public TzvSqlNode {
public:
  ZV_SQL_NODE(TzvSqlCloneName)
  explicit TzvSqlCloneName(TzvSqlNode* aParent) : TzvSqlNode(aParent) {}
  PTokenRecord FSchemaName = nullptr;
  PTokenRecord FTableName = nullptr;
  int32_t FIndex = 0;
};

class TzvSqlCREATETABLE : public TzvSqlRootNode {
public:
  ZV_SQL_NODE(TzvSqlCREATETABLE)
  explicit TzvSqlCREATETABLE(TzvSqlNode* aParent) : TzvSqlRootNode(aParent) {}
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
  // A clone entry at the current column position.
  TzvSqlCloneName* AddCloneName(PTokenRecord aSchema, PTokenRecord aTable);

  PTokenRecord FTableName = nullptr;
  PTokenRecord FDatabaseName = nullptr;
  PTokenRecord FTableDescription = nullptr;
  int32_t FBlockSize = 0;
  int32_t FInitialSize = 0;
  int32_t FGrowSize = 0;
  PTokenRecord FStorageEngine = nullptr;
  PTokenRecord FEncryptionEngine = nullptr;
  PTokenRecord FEncryptionKey = nullptr; // a secret: printed as '***' once the statement prints
  PTokenRecord FDefaultCharacterSet = nullptr;
  int32_t FDefaultCodepage = 0;
  PTokenRecord FDefaultCollationName = nullptr;
  int32_t FDefaultLocale = 0;
  TzvSqlCompareFlags* FDefaultCompareFlags = nullptr;
  TzvSqlNodeList* FSubQueryColumnList = nullptr;
  TzvSqlSELECT* FSubQuery = nullptr;
  bool FEmptySubQuery = false;
  std::vector<TzvSqlTableElement*> ElementList;
  std::vector<TzvSqlTableConstraint*> Constraints;
  std::vector<TzvSqlCloneName*> CloneNames;
};

class TzvSqlALTERTABLE : public TzvSqlRootNode {
public:
  ZV_SQL_NODE(TzvSqlALTERTABLE)
  explicit TzvSqlALTERTABLE(TzvSqlNode* aParent) : TzvSqlRootNode(aParent) {}
  ~TzvSqlALTERTABLE() override;
  bool IsDDLStatement() override { return true; }

  PTokenRecord FTableName = nullptr;
  PTokenRecord FDatabaseName = nullptr;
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
  bool FChangeType = false;
  TzvFieldType FDataType = TzvFieldType::zvtBoolean;
  int32_t FSize = 0;
  int32_t FDecimalPlaces = 0;
  PTokenRecord FCharacterSet = nullptr;
  int32_t FCodepage = 0;
  PTokenRecord FCollationName = nullptr;
  int32_t FLocale = 0;
  TzvSqlCompareFlags* FCompareFlags = nullptr;
  bool BestFit = false;
  bool FChangeName = false;
  PTokenRecord FNewName = nullptr;
  TzvSqlAccessQualifier AccessQualifier = TzvSqlAccessQualifier::aqNopref;
  bool FCheckExists = false;
  PTokenRecord FConstraintToDrop = nullptr;
  PTokenRecord FTableDescription = nullptr;
  TzvSqlSimpleExpression* FAutoIncValue = nullptr;
};

void zvsqlRegisterTableDefinition();
