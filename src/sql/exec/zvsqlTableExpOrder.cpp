// ORDER BY, DISTINCT and TOP on a SELECT's materialised result: the hidden ORDER BY columns, the ORDER BY key
// descriptor, the sort, the DISTINCT decision and the duplicate removal, the TOP slice.
#include "zvsqlTableExpSelect.h"

#include "zvsdIndexDescriptor.h"
#include "zvsqlTableExpRowBuilder.h"
#include "zvsqlTableExpSelectList.h"
#include "zvsqlTableProxy.h"

std::vector<TzvString> TzvSqlSELECT::MissingOrderColumns() {
  RaiseNotImplemented(u"TzvSqlSELECT.MissingOrderColumns");
}

TzvIndexDescriptor* TzvSqlSELECT::BuildOrderByIndex(
    TzvSqlContext*, TzvDataDictionary*, const std::function<int32_t(TzvSqlContext*, TzvDataDictionary*, const TzvString&)>&,
    bool, bool, bool) {
  RaiseNotImplemented(u"TzvSqlSELECT.BuildOrderByIndex");
}

void TzvSqlSELECT::SortResultIfNeeded(TzvSqlContext*, TzvSqlTableProxy*) {
  RaiseNotImplemented(u"TzvSqlSELECT.SortResultIfNeeded");
}

void TzvSqlSELECT::SortOnAllFields(TzvSqlTableProxy*) {
  RaiseNotImplemented(u"TzvSqlSELECT.SortOnAllFields");
}

void TzvSqlSELECT::ApplyTopLimit(TzvSqlTableProxy*) {
  RaiseNotImplemented(u"TzvSqlSELECT.ApplyTopLimit");
}

bool TzvSqlSELECT::DistinctAsProduced(TzvSqlContext*) {
  RaiseNotImplemented(u"TzvSqlSELECT.DistinctAsProduced");
}

void TzvSqlSELECT::RemoveDuplicates(TzvSqlContext*, TzvSqlTableProxy*) {
  RaiseNotImplemented(u"TzvSqlSELECT.RemoveDuplicates");
}

void TzvSqlSELECT::SplitAlias(const TzvString& aText, TzvString& aName, TzvString& aAlias) {
  aAlias.clear();
  const size_t period = aText.find(u'.');
  if (period == TzvString::npos) {
    aName = aText;
    return;
  }
  aAlias = aText.substr(0, period);
  aName = aText.substr(period + 1);
}
