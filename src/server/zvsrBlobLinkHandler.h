// The BLOB link handler of a server database: a BLOB that only links to a BLOB of another table is read and measured
// through it. It keeps one read-only table cursor per linked table (opened on first use through the database's
// cursor-open worker, so the session's rights and the security monitor's cursor set-up apply) and gives a cursor up
// when its table asks its cursors to close; the next read opens a new one.
//
// Locking: the portal guards the cursor list. Reads enter it as readers; a reader that misses a table enters it as
// writer within the same thread to open the cursor. Close requests arrive on other sessions' threads and enter it as
// writer, so a cursor is never freed under a running read. The portal comes before any lock taken by opening a cursor.
#pragma once

#include <atomic>
#include <utility>
#include <vector>

#include "zvsdServerEngine.h"
#include "zvsrBlobHandlerBase.h"

class TzvServerDatabase;
class TzvAbstractCursor;
class TzvInternalReadWritePortal;

class TzvBlobLinkHandler : public TzvBaseBlobLinkHandler {
public:
  ZV_CLASSINFO(TzvClassInfo)
  explicit TzvBlobLinkHandler(TzvServerDatabase* aDatabase);
  // Disconnects the close requests first, then frees every link cursor under the portal.
  ~TzvBlobLinkHandler() override;

  TzvResult BlobLinkRead(const TzvString& aTableName, TzvBlobNr aBlobNr, uint32_t aOffset, uint32_t aLen,
                         TzvStream* aStream) override;
  TzvResult BlobLinkGetLength(const TzvString& aTableName, TzvBlobNr aBlobNr, uint32_t& aLength) override;

  // The link cursor of aTableName, opened when missing (the open's result otherwise; nothing is kept for a table that
  // could not be opened). Call inside the portal as reader.
  TzvResult blhGetCursor(const TzvString& aTableName, const TzvString& aPassword, TzvAbstractCursor*& aCursor);
  // A link cursor whose table asked for it: freed and its entry dropped (nothing once destruction began).
  void blhCursorRequestClose(TzvObject* aCursor);

  // For diagnostics and tests: the number of open link cursors.
  int32_t CursorCount();

private:
  template <class F> TzvResult blhRead(const TzvString& aTableName, F&& aWork);
  // The entry of aTableName (ignoring case), or the end.
  std::vector<std::pair<TzvString, TzvAbstractCursor*>>::iterator blhFind(const TzvString& aTableName);

  TzvInternalReadWritePortal* blhPortal = nullptr;
  TzvServerDatabase* blhDatabase;
  std::vector<std::pair<TzvString, TzvAbstractCursor*>> blhBlobCursors;
  TzvRef<IzvRequestCloseHandler> blhRequestClose;
  std::atomic<bool> blhDestroying{false};
};
