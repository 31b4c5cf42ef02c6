/*
 * Frees the child nodes owned by CREATE INDEX and its elements, and registers the data-definition
 * node classes.
 */
#include "zvsqlDataDefinition.h"

#include <mutex>

#include "zvsqlFieldRef.h"
#include "zvsqlNativeComparer.h"
#include "zvsqlSimpleExpr.h"
#include "zvsqlStream.h"

TzvSqlIndexElement::~TzvSqlIndexElement() {
  FreeChild(FCol);
  FreeChild(FCompareFlags);
}

// Elements handed to AddElement belong to this node, so a caller must not free them as well.
TzvSqlCREATEINDEX::~TzvSqlCREATEINDEX() { for (auto*& child : ElementList)
    FreeChild(child); }

void zvsqlRegisterDataDefinition() {
  // Repeated or concurrent calls register the classes once; a concurrent caller waits until that
  // finishes.
  static std::once_flag once;
  std::call_once(once, [] {
    // TzvSqlAlterSystemPassword stays off this list, since its SaveToStream raises.
    RegisterNodeType<TzvSqlIndexElement>();
    RegisterNodeType<TzvSqlCREATEINDEX>();
    RegisterNodeType<TzvSqlCREATEALIAS>();
    RegisterNodeType<TzvSqlALTERALIAS>();
    RegisterNodeType<TzvsqlCREATEASSEMBLY>();
    RegisterNodeType<TzvSqlUserOp>();
    RegisterNodeType<TzvSqlCREATEUSER>();
    RegisterNodeType<TzvSqlDROPTABLE>();
    RegisterNodeType<TzvSqlDROPINDEX>();
    RegisterNodeType<TzvSqlDROPROUTINE>();
    RegisterNodeType<TzvSqlDROPTRIGGER>();
    RegisterNodeType<TzvSqlDROPVIEW>();
    RegisterNodeType<TzvsqlDROPASSEMBLY>();
    RegisterNodeType<TzvSqlDROPALIAS>();
    RegisterNodeType<TzvSqlDROPUser>();
  });
}
