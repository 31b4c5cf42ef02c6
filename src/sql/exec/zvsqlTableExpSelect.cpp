#include "zvsqlTableExpSelect.h"

#include "zvsqlCondTree.h"
#include "zvsqlFactors.h"
#include "zvsqlSimpleExpr.h"
#include "zvsqlStream.h"

void (*TzvSqlSELECT::RefreshResultHook)(TzvSqlSELECT* aSelect, TzvSqlContext* aContext) = nullptr;

TzvSqlSELECT::TzvSqlSELECT(TzvSqlNode* aParent) : TzvSqlColumnListOwner(aParent) {
  TablesAdded = new TzvList;
  TableAliases = new TzvFastStringListIC(TzvDuplicates::dupError);
  ReChooseLockContainer();
}

TzvSqlSELECT::~TzvSqlSELECT() {
  FreeChild(FCondExpWhere);
  FreeChild(FCondExpHaving);
  FreeTopNodes();
  delete TableAliases;
  TableAliases = nullptr;
  delete TablesAdded;
  TablesAdded = nullptr;
}

void TzvSqlSELECT::FreeTopNodes() {
  FreeChild(fLimitIntFactor);
  FreeChild(fLimitStartFactor);
  FreeChild(fLimitIntExp);
  FreeChild(fLimitStartExp);
}

void TzvSqlSELECT::DropResultTable() {}

void TzvSqlSELECT::Clear() {
  RaiseNotImplemented(u"TzvSqlSELECT.Clear");
}
void TzvSqlSELECT::Assign(const TzvSqlNode&) {
  RaiseNotImplemented(u"TzvSqlSELECT.Assign");
}
bool TzvSqlSELECT::Equals(const TzvSqlNode*) const {
  RaiseNotImplemented(u"TzvSqlSELECT.Equals");
}
void TzvSqlSELECT::Traverse(const TzvSqlCallback&, void*, bool) {
  RaiseNotImplemented(u"TzvSqlSELECT.Traverse");
}
TzvString TzvSqlSELECT::ToString() const {
  RaiseNotImplemented(u"TzvSqlSELECT.ToString");
}
void TzvSqlSELECT::SaveToStream(TzvSqlPSMWriter&) const {
  RaiseNotImplemented(u"TzvSqlSELECT.SaveToStream");
}
void TzvSqlSELECT::LoadFromStream(TzvSqlPSMReader&) {
  RaiseNotImplemented(u"TzvSqlSELECT.LoadFromStream");
}
void TzvSqlSELECT::Unbind() {}
void TzvSqlSELECT::ParametersChanged() {}
bool TzvSqlSELECT::WhereIsValidFilterStatement() {
  RaiseNotImplemented(u"TzvSqlSELECT.WhereIsValidFilterStatement");
}
void TzvSqlSELECT::BindWhere(TzvSqlContext*) {
  RaiseNotImplemented(u"TzvSqlSELECT.BindWhere");
}
TzvSqlTriStateBool TzvSqlSELECT::EvaluateWhere(TzvSqlContext*) {
  RaiseNotImplemented(u"TzvSqlSELECT.EvaluateWhere");
}
TzvVariant TzvSqlSELECT::EvaluateFirst(TzvSqlContext*) {
  RaiseNotImplemented(u"TzvSqlSELECT.EvaluateFirst");
}
bool TzvSqlSELECT::RefersTo(const TzvString&) {
  RaiseNotImplemented(u"TzvSqlSELECT.RefersTo");
}
bool TzvSqlSELECT::RefersTo2(const TzvString&, const TzvString&) {
  RaiseNotImplemented(u"TzvSqlSELECT.RefersTo2");
}
bool TzvSqlSELECT::RefersToTemp() {
  RaiseNotImplemented(u"TzvSqlSELECT.RefersToTemp");
}
bool TzvSqlSELECT::IsResultTable(TzvSqlTableProxy*) {
  RaiseNotImplemented(u"TzvSqlSELECT.IsResultTable");
}
bool TzvSqlSELECT::IsView() const {
  RaiseNotImplemented(u"TzvSqlSELECT.IsView");
}
bool TzvSqlSELECT::IsSelection() const {
  RaiseNotImplemented(u"TzvSqlSELECT.IsSelection");
}
bool TzvSqlSELECT::IsInsideLoop() const {
  RaiseNotImplemented(u"TzvSqlSELECT.IsInsideLoop");
}
bool TzvSqlSELECT::IsInsideRoutineOrLoop(const TzvSqlNode*) {
  RaiseNotImplemented(u"TzvSqlSELECT.IsInsideRoutineOrLoop");
}
bool TzvSqlSELECT::IsNestedQuery(const TzvSqlNode*) {
  RaiseNotImplemented(u"TzvSqlSELECT.IsNestedQuery");
}
bool TzvSqlSELECT::AllColumnReferencesQualified(const TzvString&, TzvStringList*) {
  RaiseNotImplemented(u"TzvSqlSELECT.AllColumnReferencesQualified");
}
TzvString TzvSqlSELECT::OutputColumnName(TzvSqlTableProxy*, const TzvString&) {
  RaiseNotImplemented(u"TzvSqlSELECT.OutputColumnName");
}
TzvSqlTableRefresher TzvSqlSELECT::Refresh() {
  RaiseNotImplemented(u"TzvSqlSELECT.Refresh");
}
