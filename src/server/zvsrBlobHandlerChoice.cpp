/*
 * Decides how a table cursor treats its BLOBs, in two steps: one function maps four facts about
 * the cursor to a handler kind, the other builds the handler object for a kind. They share no
 * state, and the factory does not check a kind against its arguments: for kinds other than bhkNull
 * it hands on aBlobEngine as it gets it.
 */
#include "zvsrBlobHandlerChoice.h"

#include "zvsrBlobHandlerBase.h"
#include "zvsrBlobHandlerPassthrough.h"

#if __has_include("zvsrBlobHandlerCaching.h") && __has_include("zvsrBlobHandlerCached.h")
#include "zvsrBlobHandlerCached.h"
#include "zvsrBlobHandlerCaching.h"
// Takes both headers: with just one of them present the value is 0.
#define ZV_HAS_CACHE_BLOB_HANDLERS 1
#else
#define ZV_HAS_CACHE_BLOB_HANDLERS 0
#endif

TzvBlobHandlerKind zvChooseBlobHandler(bool aHasBlobEngine, bool aHasBlobFields, bool aIsCache,
                                       bool aBlobCache) noexcept {
  if (!aHasBlobEngine || !aHasBlobFields) return TzvBlobHandlerKind::bhkNull;
  // Tested before aBlobCache, so a cache table opened with the BLOB-cache option (true, true,
  // true, true) gives bhkCached, not bhkCaching.
  if (aIsCache) return TzvBlobHandlerKind::bhkCached;
  if (aBlobCache) return TzvBlobHandlerKind::bhkCaching;
  return TzvBlobHandlerKind::bhkPassthrough;
}

namespace {

// THE CACHE HANDLERS' SEAM: the caching handler (clients that cache BLOBs) and the cached handler (cache tables) are
// built here and nowhere else. Until their units are part of the build both kinds pass straight through.
TzvBaseBlobHandler* zvCreateCacheBlobHandlerOfKind(TzvBlobHandlerKind aKind, TzvExtendableServerObject* aCursor,
                                                   TzvBaseBlobEngine* aBlobEngine,
                                                   TzvBaseBlobLinkHandler* aLinkHandler,
                                                   TzvFieldsDescriptor* aFields) {
#if ZV_HAS_CACHE_BLOB_HANDLERS
  // Any kind but bhkCached ends in the caching handler, so a new kind routed here needs its own
  // test.
  if (aKind == TzvBlobHandlerKind::bhkCached)
    return zvCreateServerObject<TzvCachedBlobHandler>(aCursor, aBlobEngine, aLinkHandler, aFields);
  return zvCreateServerObject<TzvCachingBlobHandler>(aCursor, aBlobEngine, aLinkHandler, aFields);
#else
  (void)aKind;
  return zvCreateServerObject<TzvPassthroughBlobHandler>(aCursor, aBlobEngine, aLinkHandler, aFields);
#endif
}

} // namespace

TzvBaseBlobHandler* zvCreateBlobHandler(TzvBlobHandlerKind aKind, TzvExtendableServerObject* aCursor,
                                        TzvBaseBlobEngine* aBlobEngine, TzvBaseBlobLinkHandler* aLinkHandler,
                                        TzvFieldsDescriptor* aFields) {
  switch (aKind) {
  case TzvBlobHandlerKind::bhkNull:
    return zvCreateServerObject<TzvNullBlobHandler>(aCursor);
  case TzvBlobHandlerKind::bhkPassthrough:
    return zvCreateServerObject<TzvPassthroughBlobHandler>(aCursor, aBlobEngine, aLinkHandler, aFields);
  case TzvBlobHandlerKind::bhkCaching:
  case TzvBlobHandlerKind::bhkCached:
    return zvCreateCacheBlobHandlerOfKind(aKind, aCursor, aBlobEngine, aLinkHandler, aFields);
  }
  // Reached only by a value that matches no case above; it gets the null handler.
  return zvCreateServerObject<TzvNullBlobHandler>(aCursor);
}
