#include "zvsqlDML.h"

#include "zvsqlCondTree.h"
#include "zvsqlSimpleExpr.h"
#include "zvsqlStream.h"
#include "zvsqlTableExp.h"

namespace {

// Names of the parse tree compared as the binder compares them: without regard to the case of ASCII letters.
bool zvsqlDMLSameName(const TzvSqlNamePart& a, const TzvSqlNamePart& b) {
  return zvSameTextAscii(a.Get(), b.Get());
}

} // namespace

// ---- TzvSqlINSERT ----

TzvSqlINSERT::~TzvSqlINSERT() {
  Clear();
}

void TzvSqlINSERT::Clear() {
  FreeChild(FInsertColumnList);
  FreeChild(FTableExp);
  FreeChild(FValueListList);
}

bool TzvSqlINSERT::Equals(const TzvSqlNode* aNode) const {
  const auto* other = dynamic_cast<const TzvSqlINSERT*>(aNode);
  return other != nullptr && zvsqlDMLSameName(FTableName, other->FTableName) &&
         zvsqlDMLSameName(FDatabaseName, other->FDatabaseName) && FDefaultValues == other->FDefaultValues &&
         NodesIdentical(FInsertColumnList, other->FInsertColumnList) && NodesIdentical(FTableExp, other->FTableExp) &&
         NodesIdentical(FValueListList, other->FValueListList);
}

// ---- TzvSqlUpdateItem ----

TzvSqlUpdateItem::~TzvSqlUpdateItem() {
  FreeChild(FSimplex);
}

bool TzvSqlUpdateItem::Equals(const TzvSqlNode* aNode) const {
  const auto* other = dynamic_cast<const TzvSqlUpdateItem*>(aNode);
  return other != nullptr && zvsqlDMLSameName(FColumnName, other->FColumnName) && FDefault == other->FDefault &&
         NodesIdentical(FSimplex, other->FSimplex);
}

// ---- TzvSqlUPDATE ----

TzvSqlUPDATE::~TzvSqlUPDATE() {
  FreeChild(FTableRef);
  FreeChild(FCondExpWhere);
  FreeChild(FUpdateList);
}

void TzvSqlUPDATE::SetTableRef(TzvSqlTableRef* aTableRef) {
  if (aTableRef == FTableRef) return;
  FreeChild(FTableRef);
  FTableRef = aTableRef;
}

bool TzvSqlUPDATE::Equals(const TzvSqlNode* aNode) const {
  const auto* other = dynamic_cast<const TzvSqlUPDATE*>(aNode);
  return other != nullptr && NodesIdentical(FTableRef, other->FTableRef) &&
         NodesIdentical(FUpdateList, other->FUpdateList) && NodesIdentical(FCondExpWhere, other->FCondExpWhere);
}

// ---- TzvSqlDELETE ----

TzvSqlDELETE::~TzvSqlDELETE() {
  FreeChild(FTableRef);
  FreeChild(FCondExpWhere);
}

void TzvSqlDELETE::SetTableRef(TzvSqlTableRef* aTableRef) {
  if (aTableRef == FTableRef) return;
  FreeChild(FTableRef);
  FTableRef = aTableRef;
}

bool TzvSqlDELETE::Equals(const TzvSqlNode* aNode) const {
  const auto* other = dynamic_cast<const TzvSqlDELETE*>(aNode);
  return other != nullptr && NodesIdentical(FTableRef, other->FTableRef) &&
         NodesIdentical(FCondExpWhere, other->FCondExpWhere);
}

// ---- TzvSqlBeginTransaction ----

void TzvSqlBeginTransaction::Assign(const TzvSqlNode& aSource) {
  TzvSqlTransactionStatement::Assign(aSource);
  fSnapshot = static_cast<const TzvSqlBeginTransaction&>(aSource).fSnapshot;
}

bool TzvSqlBeginTransaction::Equals(const TzvSqlNode* aNode) const {
  const auto* other = dynamic_cast<const TzvSqlBeginTransaction*>(aNode);
  return other != nullptr && other->fSnapshot == fSnapshot;
}

void TzvSqlBeginTransaction::SaveToStream(TzvSqlPSMWriter& aStream) const {
  aStream.WriteBool(fSnapshot);
}

void TzvSqlBeginTransaction::LoadFromStream(TzvSqlPSMReader& aStream) {
  fSnapshot = aStream.Version() >= 2 ? aStream.ReadBool() : false;
}

void zvsqlRegisterDML() {
  RegisterNodeType<TzvSqlDELETE>();
  RegisterNodeType<TzvSqlINSERT>();
  RegisterNodeType<TzvSqlUPDATE>();
  RegisterNodeType<TzvSqlUpdateList>();
  RegisterNodeType<TzvSqlUpdateItem>();
  RegisterNodeType<TzvSqlBeginTransaction>();
  RegisterNodeType<TzvSqlCommitTransaction>();
  RegisterNodeType<TzvSqlRollbackTransaction>();
}
