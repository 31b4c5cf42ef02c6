// Whether a stored condition text (a CHECK constraint) refers to a table, or to a column of a table: the text is
// compiled alone as a condition (never pasted into a statement) and the compiled tree answers. The table proxies ask
// this through the hook of zvSqlSetConditionRefersTo, which zvsqlInitialize installs.
#pragma once

#include "zvllTypes.h"

// Compiles aCondition and asks the tree; aColumnName nil asks for the table only. A text that does not compile
// raises the parser's error.
bool zvSqlConditionTextRefersTo(const TzvString& aCondition, const TzvString& aTableName,
                                const TzvString* aColumnName);
// Installs zvSqlConditionTextRefersTo as the table proxies' hook.
void zvSqlInstallConditionRefersTo();
