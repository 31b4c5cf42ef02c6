// The exceptions of the data-access proxies; each carries the engine's result code.
#pragma once

#include "zvllException.h"

ZV_DECLARE_EXCEPTION(EzvSqlDatabaseProxyException, EzvBaseException);
ZV_DECLARE_EXCEPTION(EzvSqlTableProxyException, EzvBaseException);
ZV_DECLARE_EXCEPTION(EzvSqlFieldProxyException, EzvBaseException);
