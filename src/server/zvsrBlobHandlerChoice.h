// Which BLOB handler a table cursor gets, and the one place that builds the caching handlers.
//
// A table without a BLOB engine or without BLOB fields gets the null handler; a cursor on a cache table the cached
// handler; a cursor of a client that caches BLOBs (the BLOB-cache flag of the cursor's creation) the caching handler;
// every other cursor the pass-through handler. Each handler is given the table's BLOB engine, its fields descriptor
// and the database's BLOB link handler.
#pragma once

#include <cstdint>

class TzvBaseBlobHandler;
class TzvBaseBlobEngine;
class TzvBaseBlobLinkHandler;
class TzvFieldsDescriptor;
class TzvExtendableServerObject;

enum class TzvBlobHandlerKind : uint8_t { bhkNull = 0, bhkPassthrough = 1, bhkCaching = 2, bhkCached = 3 };

TzvBlobHandlerKind zvChooseBlobHandler(bool aHasBlobEngine, bool aHasBlobFields, bool aIsCache,
                                       bool aBlobCache) noexcept;

// The handler of aKind for the cursor aCursor (its parent).
TzvBaseBlobHandler* zvCreateBlobHandler(TzvBlobHandlerKind aKind, TzvExtendableServerObject* aCursor,
                                        TzvBaseBlobEngine* aBlobEngine, TzvBaseBlobLinkHandler* aLinkHandler,
                                        TzvFieldsDescriptor* aFields);
