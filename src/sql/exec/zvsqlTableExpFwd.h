// Forward declarations of the query node model: the select list, ORDER BY items and the small clause lists, table
// references and the statement's table registry, the SELECT node, the query-expression nodes, the join node, the
// row builder with its group columns, and the record-reference sets and pools. Each part header declares its own
// classes in full; this header lets them point at each other without include cycles.
#pragma once

// Select list, ORDER BY items, clause lists (zvsqlTableExpSelectList.h).
class TzvSqlSelection;
class TzvSqlSelectionList;
class TzvSqlOrderColumn;
class TzvSqlOrderItem;
class TzvSqlOrderList;
class TzvSqlOrderByScope;
class TzvSqlUsingItem;
class TzvSqlUsingList;
class TzvSqlValueItem;
class TzvSqlValueList;
class TzvSqlValueListList;
class TzvSqlAggregateList;

// Table references and the statement's table registry (zvsqlTableExpTableRef.h).
class TzvSqlTableRef;
class TzvSqlExecParm;
class TzvSqlTableRefList;
class TzvInternalTableRef;
class TzvInternalTableRefList;

// The SELECT node (zvsqlTableExpSelect.h).
class TzvSqlSELECT;

// Query expressions and the join node (zvsqlTableExpQuery.h).
class TzvSqlTableExp;
class TzvSqlNonJoinTableExp;
class TzvSqlNonJoinTableTerm;
class TzvSqlNonJoinTablePrimary;
class TzvSqlJoinTableExp;

// The row builder, its output and group columns (zvsqlTableExpRowBuilder.h).
class TzvSqlRowBuilder;
class TzvSQLJoinColumns;
class TzvSqlRecPosList;
class TzvSqlGroupColumn;
class TzvSqlGroupColumnList;

// Record-reference sets and memory pools (zvsqlTableExpPools.h).
class TzvSqlRefNrPool;
class TzvSqlRefNrSet;
class TzvSqlPoolManager;
