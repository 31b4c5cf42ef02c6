// The exceptions of the SQL layer. Errors inside the layer are raised as these and turned into result codes only at
// the statement object's boundary.
#pragma once

#include "zvllException.h"

// Statement errors that carry a result code of their own (an option owner that does not exist: 8712 ...).
ZV_DECLARE_EXCEPTION(EzvSqlException, EzvBaseException);
// Statement and internal errors of the node tree, the parser and the node stream; the message is the whole text.
ZV_DECLARE_EXCEPTION(EzvInternalSQLException, EzvBaseException);
