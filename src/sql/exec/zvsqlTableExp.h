// The query node model: the tree of a query without its execution, and the row builder every query, join, grouping
// and data-manipulation statement reads through. The unit is split into part headers, each declaring one group of
// classes; including this header gives the whole unit.
#pragma once

#include "zvsqlTableExpFwd.h"
#include "zvsqlTableExpPools.h"
#include "zvsqlTableExpSelectList.h"
#include "zvsqlTableExpRowBuilder.h"
#include "zvsqlTableExpTableRef.h"
#include "zvsqlTableExpQuery.h"
#include "zvsqlTableExpSelect.h"
