// Binding of the SELECT node: TOP, the FROM items and their tables, wildcard expansion, the result column list, and
// the reverse operations (rebinding check, close requests).
#include "zvsqlTableExpSelect.h"

#include "zvsqlTableExpSelectList.h"
#include "zvsqlTableExpTableRef.h"

namespace {
thread_local int32_t tJoinLookupDepth = 0;
} // namespace

int32_t TzvSqlSELECT::JoinLookupDepth() noexcept {
  return tJoinLookupDepth;
}

TzvSqlSELECT::TJoinLookupGuard::TJoinLookupGuard() noexcept {
  ++tJoinLookupDepth;
}

TzvSqlSELECT::TJoinLookupGuard::~TJoinLookupGuard() {
  --tJoinLookupDepth;
}

void TzvSqlSELECT::Bind(bool, TzvSqlContext*) {
  RaiseNotImplemented(u"TzvSqlSELECT.Bind");
}

void TzvSqlSELECT::CheckRebind(TzvSqlContext*) {
  RaiseNotImplemented(u"TzvSqlSELECT.CheckRebind");
}

void TzvSqlSELECT::RequestCloseHandler() {
  RaiseNotImplemented(u"TzvSqlSELECT.RequestCloseHandler");
}

void TzvSqlSELECT::ExpandWildcards(TzvSqlContext*) {
  RaiseNotImplemented(u"TzvSqlSELECT.ExpandWildcards");
}

void TzvSqlSELECT::ExpandTableFields(TzvSqlContext*, TzvSqlTableProxy*, TzvSqlFieldRef*, int32_t) {
  RaiseNotImplemented(u"TzvSqlSELECT.ExpandTableFields");
}

TzvSqlSelection* TzvSqlSELECT::CreateColumnSelection(const TzvString&, const TzvString&, bool) {
  RaiseNotImplemented(u"TzvSqlSELECT.CreateColumnSelection");
}

void TzvSqlSELECT::UnbindFieldRef(TzvSqlNode*) {
  RaiseNotImplemented(u"TzvSqlSELECT.UnbindFieldRef");
}

void TzvSqlSELECT::RegisterTableRef(TzvSqlNode*, TzvSqlContext*) {
  RaiseNotImplemented(u"TzvSqlSELECT.RegisterTableRef");
}

void TzvSqlSELECT::CollectColumnDef(TzvSqlNode*) {
  RaiseNotImplemented(u"TzvSqlSELECT.CollectColumnDef");
}

void TzvSqlSELECT::FlagAggregates(TzvSqlNode*) {
  RaiseNotImplemented(u"TzvSqlSELECT.FlagAggregates");
}
