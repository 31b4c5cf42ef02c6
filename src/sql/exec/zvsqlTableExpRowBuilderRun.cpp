// The merge join of the row builder. Until it is built it declines every join, and the executor goes on to the
// nested-loop joins.
#include "zvsqlTableExpRowBuilder.h"

bool TzvSqlRowBuilder::TryMergeJoin(bool, TzvSqlOuterJoinMode, const TzvSqlRowBuilderCallback&, void*, int32_t&) {
  return false;
}
