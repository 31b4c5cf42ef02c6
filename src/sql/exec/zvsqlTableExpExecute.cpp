// The row builder's execution: the strategy order, the optimized and the plain nested-loop joins, outer joins,
// the limit, the read counters, the plan log and the full-text CONTAINS scan.
#include "zvsqlTableExpRowBuilder.h"

#include "zvsqlBlock.h"

void TzvSqlRowBuilder::Execute(TzvSqlContext*, bool, const TzvSqlRowBuilderCallback&, TzvSqlOuterJoinMode, void*,
                               int32_t&) {
  TzvSqlNode::RaiseNotImplemented(u"TzvSqlRowBuilder.Execute");
}

bool TzvSqlRowBuilder::HandleRow(void*) {
  TzvSqlNode::RaiseNotImplemented(u"TzvSqlRowBuilder.HandleRow");
}

bool TzvSqlRowBuilder::FullyOptimized() {
  TzvSqlNode::RaiseNotImplemented(u"TzvSqlRowBuilder.FullyOptimized");
}

void TzvSqlRowBuilder::CopyBackKeyRelations() {
  TzvSqlNode::RaiseNotImplemented(u"TzvSqlRowBuilder.CopyBackKeyRelations");
}

void TzvSqlRowBuilder::IterateLevel(void*) {
  TzvSqlNode::RaiseNotImplemented(u"TzvSqlRowBuilder.IterateLevel");
}

bool TzvSqlRowBuilder::ProcessLevelRecord(void*) {
  TzvSqlNode::RaiseNotImplemented(u"TzvSqlRowBuilder.ProcessLevelRecord");
}

void TzvSqlRowBuilder::IterateContainsSearch(TzvSqlContext*, TzvSqlTableProxy*, void*) {
  TzvSqlNode::RaiseNotImplemented(u"TzvSqlRowBuilder.IterateContainsSearch");
}

bool TzvSqlRowBuilder::CollectRefNr(void*, TzvRefNr, PzvKeyBuffer) {
  TzvSqlNode::RaiseNotImplemented(u"TzvSqlRowBuilder.CollectRefNr");
}

void TzvSqlRowBuilder::ProcessContainsMatch(TzvRefNr, void*) {
  TzvSqlNode::RaiseNotImplemented(u"TzvSqlRowBuilder.ProcessContainsMatch");
}

bool TzvSqlRowBuilder::WriteUnmatchedRow(void*) {
  TzvSqlNode::RaiseNotImplemented(u"TzvSqlRowBuilder.WriteUnmatchedRow");
}

void TzvSqlRowBuilder::WritePlanHeader() {}

void TzvSqlRowBuilder::WritePlanFooter(int64_t) {}

void TzvSqlRowBuilder::RunOptimized(void*) {}

void TzvSqlRowBuilder::RunPlain(void*) {}

bool TzvSqlRowBuilder::HandOn(void*) {
  return false;
}
