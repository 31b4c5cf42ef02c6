#include "zvsqlStartup.h"

#include <mutex>

#include "zvsdFmtBcd.h"
#include "zvsqlBlock.h"
#include "zvsqlBuiltinFunctions.h"
#include "zvsqlCPContains.h"
#include "zvsqlCPLike.h"
#include "zvsqlCondTree.h"
#include "zvsqlConditionRefersTo.h"
#include "zvsqlCreateRoutines.h"
#include "zvsqlDataDefinition.h"
#include "zvsqlDML.h"
#include "zvsqlExtract.h"
#include "zvsqlFactors.h"
#include "zvsqlFieldRef.h"
#include "zvsqlFilter.h"
#include "zvsqlFilterStatement.h"
#include "zvsqlFunctionsNET.h"
#include "zvsqlIn.h"
#include "zvsqlLiteral.h"
#include "zvsqlNativeComparer.h"
#include "zvsqlProcStatements.h"
#include "zvsqlSetPasswords.h"
#include "zvsqlSimpleExpr.h"
#include "zvsqlSimpleFunc.h"
#include "zvsqlStream.h"
#include "zvsqlSystemTables.h"
#include "zvsqlTableDefinition.h"
#include "zvsqlTableExp.h"
#include "zvsqlTextLiterals.h"
#include "zvsqlTableExpSubquery.h"
#include "zvsqlViews.h"

void zvsqlInitialize() {
  static std::once_flag once;
  std::call_once(once, [] {
    zvsdFmtBcdInitialize();
    // The statement core.
    RegisterNodeType<TzvSqlBlock>();
    RegisterNodeType<TzvSqlNodeList>();
    RegisterNodeType<TzvSqlStatementBlock>();
    RegisterNodeType<TzvSqlSetPasswords>();
    // The expression classes (in the order of the expression unit's list).
    RegisterNodeType<TzvSqlSimpleExpression>();
    RegisterNodeType<TzvSqlSimpleExpressionList>();
    RegisterNodeType<TzvSqlTerm>();
    RegisterNodeType<TzvSqlCompareFlags>();
    // The leaves: literals, factors with the aggregate, IN lists.
    zvsqlRegisterLiterals();
    zvsqlRegisterFactors();
    zvsqlRegisterInLists();
    zvsqlRegisterFieldRefs();
    zvsqlRegisterConditions();
    // The pattern predicates and CONTAINS.
    zvsqlRegisterPatternPredicates();
    zvsqlRegisterContains();
    // The query node model (the GROUP BY columns first, in the unit's order).
    zvsqlRegisterTableExp();
    // CHECK texts answer the table proxies' dependency tests through the condition-only compile.
    zvSqlInstallConditionRefersTo();
    // Subquery predicates answer through the SELECT they hold.
    zvsqlInstallSubqueryOps();
    // The text literals and the special-syntax functions with their factor.
    zvsqlRegisterTextLiterals();
    zvsqlRegisterSpecialFunctions();
    zvsqlRegisterCalendarStringFunctions();
    // The data-manipulation and transaction statements.
    zvsqlRegisterDML();
    // The procedural statements, the routine, trigger and view definitions and the other data definitions.
    zvsqlRegisterProcStatements();
    zvsqlRegisterCreateRoutines();
    zvsqlRegisterViews();
    // Stored functions returning tables serve FROM items.
    zvsqlRegisterStoredRoutines();
    zvsqlRegisterTableDefinition();
    zvsqlRegisterDataDefinition();
    // The system metadata tables ("#TABLES" ...).
    zvsqlRegisterSystemTables();
  });
  // The built-in functions, registered with the server-wide hub (again after a stop).
  zvsqlLoadBuiltinFunctions();
  // The .NET assemblies' hub, listed in the server-wide hub (again after a stop).
  zvsqlFunctionsNETStart();
  // The SQL cursor filter's descriptor and engine (again after a stop).
  zvsqlRegisterFilters();
  zvsqlInstallConditionStatements();
}

void zvsqlFinalize() {
  zvsqlFunctionsNETEnd();
  UnloadStandardFunctions();
  zvsqlUnregisterFilters();
  zvsqlUninstallConditionStatements();
}
