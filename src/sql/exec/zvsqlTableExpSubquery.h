// A SELECT inside a predicate answers its holder through the subquery operations of the condition tree.
#pragma once

// Installs the subquery operations the predicates call (EXISTS and the quantified comparisons).
void zvsqlInstallSubqueryOps();
