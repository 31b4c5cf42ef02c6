// Helpers of script execution shared with the statement object and its tests.
#pragma once

#include <cstdint>

// The #T rule: a positive value moves the thread's request deadline to the earlier of the current one and now +
// aMilliseconds (forced through a locked deadline); 0 and -1 change nothing; other negatives raise a range error.
void zvSqlApplyScriptTimeout(int64_t aMilliseconds);
