// The BLOB handler a table cursor's steps consult. A cursor makes its pass-through handler on first use (see
// TzvServerTableCursor::stcCreateBlobHandler), so the steps ask for it through here rather than reading the member.
#pragma once

#include "zvsrBlobHandlerChoice.h"
#include "zvsrServerTableCursor.h"

// Nil for a cursor whose table has no BLOB fields (the steps treat nil as the null handler, which does nothing), else
// the cursor's handler of its kind, made now when it was not made yet.
inline TzvBaseBlobHandler* zvsrKindBlobHandler(TzvServerTableCursor& aCursor) {
  return aCursor.BlobHandlerKind() == TzvBlobHandlerKind::bhkNull ? nullptr : aCursor.BlobHandler();
}
