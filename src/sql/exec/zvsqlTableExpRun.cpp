// The SELECT node's execution: the resolvers of names against intermediate tables, the small result services, and
// the run routine with its materialised flow (Execute, EnsureResult, RunQuery, ExecuteMaterialized).
#include "zvsqlTableExpSelect.h"

#include "zvsqlTableExpQuery.h"
#include "zvsqlTableExpRowBuilder.h"
#include "zvsqlTableExpSelectList.h"
#include "zvsqlTableExpTableRef.h"
#include "zvsqlTableProxy.h"

int32_t TzvSqlSELECT::GroupColumnFieldNo(TzvSqlContext*, TzvDataDictionary*, const TzvString&) {
  RaiseNotImplemented(u"TzvSqlSELECT.GroupColumnFieldNo");
}

int32_t TzvSqlSELECT::OrderColumnFieldNo(TzvSqlContext*, TzvDataDictionary*, const TzvString&) {
  RaiseNotImplemented(u"TzvSqlSELECT.OrderColumnFieldNo");
}

TzvIndexDescriptor* TzvSqlSELECT::BuildGroupByIndex(TzvSqlContext*, TzvDataDictionary*, bool) {
  RaiseNotImplemented(u"TzvSqlSELECT.BuildGroupByIndex");
}

TzvSqlTableProxy* TzvSqlSELECT::SortByOrderList(TzvSqlContext*, TzvSqlTableProxy*, bool) {
  RaiseNotImplemented(u"TzvSqlSELECT.SortByOrderList");
}

bool TzvSqlSELECT::UpdateAggregatesRow(TCalcAggIteratorData&) {
  RaiseNotImplemented(u"TzvSqlSELECT.UpdateAggregatesRow");
}

void TzvSqlSELECT::CollectAggregates(TzvSqlContext*, TzvSqlAggregateList*) {
  RaiseNotImplemented(u"TzvSqlSELECT.CollectAggregates");
}

TzvSqlTableProxy* TzvSqlSELECT::BuildCountResult(const TzvString&, bool, TzvSqlTableProxy*, TzvSqlContext*) {
  RaiseNotImplemented(u"TzvSqlSELECT.BuildCountResult");
}

TzvSqlFieldProxy* TzvSqlSELECT::ResultFieldFor(TzvSqlContext*, TzvObject*) {
  RaiseNotImplemented(u"TzvSqlSELECT.ResultFieldFor");
}

bool TzvSqlSELECT::IsLastQueryOfBlock() const {
  RaiseNotImplemented(u"TzvSqlSELECT.IsLastQueryOfBlock");
}

int32_t TzvSqlSELECT::Execute(TzvSqlContext*, bool&, TzvSqlTableProxy*&, int32_t&, int32_t&) {
  RaiseNotImplemented(u"TzvSqlSELECT.Execute");
}

void TzvSqlSELECT::EnsureResult(TzvSqlContext*, bool, bool) {
  RaiseNotImplemented(u"TzvSqlSELECT.EnsureResult");
}

TzvSqlTableProxy* TzvSqlSELECT::GetResultTable(TzvSqlContext*, bool) {
  RaiseNotImplemented(u"TzvSqlSELECT.GetResultTable");
}

TzvSqlTableProxy* TzvSqlSELECT::RunQuery(TzvSqlContext*, bool, int32_t&, TzvSqlTableProxy*, bool) {
  RaiseNotImplemented(u"TzvSqlSELECT.RunQuery");
}

TzvSqlTableProxy* TzvSqlSELECT::ExecuteMaterialized(TzvSqlContext*, bool, int32_t&, TzvSqlTableProxy*, bool,
                                                    TzvSqlAggregateList*) {
  RaiseNotImplemented(u"TzvSqlSELECT.ExecuteMaterialized");
}

void TzvSqlSELECT::BuildResultFieldDefs(TzvSqlFieldDefList&, TzvSqlContext*) {
  RaiseNotImplemented(u"TzvSqlSELECT.BuildResultFieldDefs");
}

void TzvSqlSELECT::NumberRows(TzvSqlTableProxy*) {
  RaiseNotImplemented(u"TzvSqlSELECT.NumberRows");
}

TzvSqlTableProxy* TzvSqlSELECT::TryLiveResult(TzvSqlContext*, TzvSqlTableProxy*) {
  return nullptr;
}

bool TzvSqlSELECT::Volatile(TzvSqlContext*) {
  RaiseNotImplemented(u"TzvSqlSELECT.Volatile");
}
