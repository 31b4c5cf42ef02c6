// A SELECT inside a predicate answers its holder through the subquery operations of the condition tree.
#pragma once

class TzvSqlContext;
class TzvSqlSELECT;
class TzvVariant;

// Installs the subquery operations the predicates call (EXISTS, the quantified comparisons, MATCH and UNIQUE).
void zvsqlInstallSubqueryOps();

// x IN (query): whether the query's one visible column holds aValue (a Null aValue is never found). With aPadSpace,
// or over a padded text column, text compares with its surrounding blanks removed. The result is read with the
// column's locale; an integer column is answered by a key lookup in the sorted result, every other by a scan.
// A result without exactly one visible column raises "Error in IN clause: Single-column query expected".
bool zvsqlSubqueryContains(TzvSqlSELECT* aSelect, TzvSqlContext* aContext, const TzvVariant& aValue, bool aPadSpace);
// The single-column demand of an IN subquery alone (its structure is made, no rows are read).
void zvsqlSubqueryCheckSingleColumn(TzvSqlSELECT* aSelect, TzvSqlContext* aContext);

// Whether aSelect's result must be computed again for aContext. The query's class is settled once (it survives
// unbinding): a cursor filter's query stays for its context; one inside a loop, a SET or DECLARE statement or over
// context variables is recomputed when the context's generation moves; a correlated one also when the rows read
// move. Every class recomputes in another context object or under another context id (each run of a statement,
// prepared or not, has its own id, so a second run sees rows committed meanwhile).
bool zvsqlSelectVolatile(TzvSqlSELECT& aSelect, TzvSqlContext* aContext);

// Gives a SELECT without FROM list a FROM list of the one-row system table "#dummy".
void zvsqlGiveDummyTable(TzvSqlSELECT& aSelect);
