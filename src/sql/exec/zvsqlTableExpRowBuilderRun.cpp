// The execution entry points of the row builder. The join planner and the hash, merge and nested-loop executors
// replace these as they land; until then a run is refused.
#include "zvsqlTableExpRowBuilder.h"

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
