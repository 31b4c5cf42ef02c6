// The query unit's registration of its storable node classes. The aggregate list, the ORDER BY scope, the argument
// wrapper and the registry entries are never streamed and stay out.
#include "zvsqlTableExp.h"

void zvsqlRegisterTableExp() {
  RegisterNodeType<TzvSqlOrderColumn>();
  RegisterNodeType<TzvSqlOrderItem>();
  RegisterNodeType<TzvSqlOrderList>();
  RegisterNodeType<TzvSqlSelection>();
  RegisterNodeType<TzvSqlSelectionList>();
  RegisterNodeType<TzvSqlUsingItem>();
  RegisterNodeType<TzvSqlUsingList>();
  RegisterNodeType<TzvSqlValueItem>();
  RegisterNodeType<TzvSqlValueList>();
  RegisterNodeType<TzvSqlValueListList>();
}
