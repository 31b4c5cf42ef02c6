// The exceptions of the data-access proxies; each carries the engine's result code.
#pragma once

#include "zvllException.h"

ZV_DECLARE_EXCEPTION(EzvSqlDatabaseProxyException, EzvBaseException);
ZV_DECLARE_EXCEPTION(EzvSqlTableProxyException, EzvBaseException);
ZV_DECLARE_EXCEPTION(EzvSqlFieldProxyException, EzvBaseException);
ZV_DECLARE_EXCEPTION(EzvSqlProxyException, EzvBaseException);
// Field copiers: a value the converter refuses carries the converter's code.
ZV_DECLARE_EXCEPTION(EzvSqlAbstractFieldCopierException, EzvSqlProxyException);
ZV_DECLARE_EXCEPTION(EzvSqlMapFieldCopierException, EzvSqlAbstractFieldCopierException);
