// Column resolution of the SELECT node: which table of the query a name belongs to, ambiguity, and the hand-over of
// unknown names to the enclosing query (which makes the query correlated).
#include "zvsqlTableExpSelect.h"

#include "zvsqlTableExpTableRef.h"

TzvSqlFieldProxy* TzvSqlSELECT::BindColumn(TzvSqlContext*, bool, const TzvString&, const TzvString&,
                                           const TzvString&, const TzvString&, TzvSqlNode*&, TzvSqlBindingStyle&,
                                           bool&, bool) {
  RaiseNotImplemented(u"TzvSqlSELECT.BindColumn");
}

int32_t TzvSqlSELECT::TableRefIxBoundFrom(const TzvSqlNode*) const {
  RaiseNotImplemented(u"TzvSqlSELECT.TableRefIxBoundFrom");
}

TzvSqlFieldProxy* TzvSqlSELECT::FindField(TzvSqlContext*, const TzvString&, const TzvString&) {
  RaiseNotImplemented(u"TzvSqlSELECT.FindField");
}

TzvSqlTableProxy* TzvSqlSELECT::FindTable(TzvSqlContext*, TzvSqlNode*, const TzvString&, const TzvString&) {
  RaiseNotImplemented(u"TzvSqlSELECT.FindTable");
}
