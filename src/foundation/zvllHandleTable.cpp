// Out-of-line parts of the handle table.
#include "zvllHandleTable.h"

void zvRaiseHandleTableFull(uint32_t aCapacity) {
  throw EzvHandleTableFull(zvFormat(u"Handle table full (%d handles)", {static_cast<int64_t>(aCapacity)}));
}
