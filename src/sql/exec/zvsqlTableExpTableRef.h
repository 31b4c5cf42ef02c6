// Part of the query node model (zvsqlTableExp.h).
#pragma once

#include "zvsqlTableExpFwd.h"
