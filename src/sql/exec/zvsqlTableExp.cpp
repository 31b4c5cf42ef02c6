// The query unit's registration of its storable node classes. The aggregate list, the ORDER BY scope, the argument
// wrapper and the registry entries are never streamed and stay out.
#include "zvsqlTableExp.h"

void zvsqlRegisterTableExp() {
  zvsqlRegisterRowBuilder(); // TzvSqlGroupColumn, TzvSqlGroupColumnList, and the row ranges' questions
  RegisterNodeType<TzvSqlJoinTableExp>();
  RegisterNodeType<TzvSqlNonJoinTableExp>();
  RegisterNodeType<TzvSqlNonJoinTablePrimary>();
  RegisterNodeType<TzvSqlNonJoinTableTerm>();
  RegisterNodeType<TzvSqlOrderColumn>();
  RegisterNodeType<TzvSqlOrderItem>();
  RegisterNodeType<TzvSqlOrderList>();
  RegisterNodeType<TzvSqlSELECT>();
  RegisterNodeType<TzvSqlSelection>();
  RegisterNodeType<TzvSqlSelectionList>();
  RegisterNodeType<TzvSqlTableExp>();
  RegisterNodeType<TzvSqlTableRef>();
  RegisterNodeType<TzvSqlTableRefList>();
  RegisterNodeType<TzvSqlUsingItem>();
  RegisterNodeType<TzvSqlUsingList>();
  RegisterNodeType<TzvSqlValueItem>();
  RegisterNodeType<TzvSqlValueList>();
  RegisterNodeType<TzvSqlValueListList>();
}
