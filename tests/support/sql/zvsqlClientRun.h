// Running SQL text as a client does: through a statement of a server database, the rows of its result cursor or the
// error text as the client reads it from the reply stream.
#pragma once

#include <string>

#include "zvllConst.h"
#include "zvllStreams.h"
#include "zvsqlLogicTest.h"

class TzvAbstractDatabase;

// The error text of a reply stream as a client reads it.
std::string zvReplyErrorText(TzvResult aCode, TzvMemoryStream& aStream);
// Prepares and executes aSql on aDatabase; the rows of its cursor, or the code and error text.
TzvSqlLogicOutcome zvRunAsClient(TzvAbstractDatabase* aDatabase, const TzvString& aSql);
