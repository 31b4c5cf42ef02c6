// The hash and merge joins of the row builder. Until they are built both decline every join, and the executor
// goes on to the nested-loop joins.
#include "zvsqlTableExpRowBuilder.h"

bool TzvSqlRowBuilder::TryHashJoin(bool, TzvSqlOuterJoinMode, const TzvSqlRowBuilderCallback&, void*, int32_t&) {
  return false;
}

bool TzvSqlRowBuilder::TryMergeJoin(bool, TzvSqlOuterJoinMode, const TzvSqlRowBuilderCallback&, void*, int32_t&) {
  return false;
}
