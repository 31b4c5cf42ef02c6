#include "zvsqlTableDefinition.h"

#include <mutex>

#include "zvsqlCondTree.h"
#include "zvsqlFieldRef.h"
#include "zvsqlLiteral.h"
#include "zvsqlNativeComparer.h"
#include "zvsqlSimpleExpr.h"
#include "zvsqlStream.h"
#include "zvsqlTableExp.h"

TzvSqlTableElement::~TzvSqlTableElement() {
  FreeChild(FCol);
  FreeChild(FCompareFlags);
  FreeChild(FDefaultValue);
  FreeChild(FCheck);
  FreeChild(FForeignKeyColumn);
}

TzvSqlTableConstraint::~TzvSqlTableConstraint() {
  for (auto*& child : ColumnList)
    FreeChild(child);
  for (auto*& child : ForeignColumnList)
    FreeChild(child);
  FreeChild(FCheck);
}

TzvSqlCREATETABLE::~TzvSqlCREATETABLE() {
  FreeChild(FDefaultCompareFlags);
  FreeChild(FSubQueryColumnList);
  FreeChild(FSubQuery);
  for (auto*& child : ElementList)
    FreeChild(child);
  for (auto*& child : Constraints)
    FreeChild(child);
  for (auto*& child : CloneNames)
    FreeChild(child);
}

TzvSqlCloneName* TzvSqlCREATETABLE::AddCloneName(PTokenRecord aSchema, PTokenRecord aTable) {
  auto* clone = new TzvSqlCloneName(this);
  clone->FSchemaName = aSchema;
  clone->FTableName = aTable;
  clone->FIndex = static_cast<int32_t>(ElementList.size());
  CloneNames.push_back(clone);
  return clone;
}

TzvSqlALTERTABLE::~TzvSqlALTERTABLE() {
  FreeChild(FElementToAdd);
  FreeChild(FConstraintToAdd);
  FreeChild(FCol);
  FreeChild(FDefaultValue);
  FreeChild(FCompareFlags);
  FreeChild(FAutoIncValue);
}

void zvsqlRegisterTableDefinition() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterNodeType<TzvSqlTableElement>();
    RegisterNodeType<TzvSqlTableConstraint>();
    RegisterNodeType<TzvSqlCloneName>();
    RegisterNodeType<TzvSqlCREATETABLE>();
    RegisterNodeType<TzvSqlALTERTABLE>();
  });
}
