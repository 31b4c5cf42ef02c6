#include "zvsrBlobLinkHandler.h"

#include "zvllConst.h"
#include "zvllException.h"
#include "zvllSyncPortal.h"
#include "zvllSysUtils.h"
#include "zvsrServerDatabase.h"
#include "zvsrServerTableCursor.h"

ZV_DEFINE_CLASSINFO(TzvBlobLinkHandler, TzvClassInfo, (u"TzvBlobLinkHandler", &TzvBaseBlobLinkHandler::zvClassInfo));

TzvBlobLinkHandler::TzvBlobLinkHandler(TzvServerDatabase* aDatabase)
    : TzvBaseBlobLinkHandler(aDatabase), blhDatabase(aDatabase) {
  blhRequestClose = zvRequestCloseHandlerEvent([this](TzvObject* aSender) { blhCursorRequestClose(aSender); });
}

TzvBlobLinkHandler::~TzvBlobLinkHandler() {
  blhDestroying.store(true, std::memory_order_release);
  // A close request already running on another thread ends first: it uses the portal and frees one of the cursors,
  // which go below. Waited for before the portal is taken: the request holds its cursor's table list while it waits
  // for the portal, and freeing that cursor here would wait for that list.
  if (auto* event = dynamic_cast<IzvRequestCloseHandlerEvent*>(blhRequestClose.Get()); event != nullptr)
    event->DisconnectAndWait();
  if (blhPortal != nullptr) {
    blhPortal->BeginWrite();
    // The cursors go from the last entry to the first; a failure while freeing one is dropped with it.
    while (!blhBlobCursors.empty()) {
      TzvAbstractCursor* cursor = blhBlobCursors.back().second;
      blhBlobCursors.pop_back();
      try {
        cursor->Free();
      } catch (...) {
        (void)asoConvertException(std::current_exception());
      }
    }
    blhPortal->EndWrite();
  }
  zvFreeAndNil(blhPortal);
}

std::vector<std::pair<TzvString, TzvAbstractCursor*>>::iterator
TzvBlobLinkHandler::blhFind(const TzvString& aTableName) {
  for (auto it = blhBlobCursors.begin(); it != blhBlobCursors.end(); ++it)
    if (zvSameTextAscii(it->first, aTableName)) return it;
  return blhBlobCursors.end();
}

template <class F> TzvResult TzvBlobLinkHandler::blhRead(const TzvString& aTableName, F&& aWork) {
  TzvInternalReadWritePortal::CreateAndRead(blhPortal);
  struct TLeave {
    TzvInternalReadWritePortal* Portal;
    ~TLeave() { Portal->EndRead(); }
  } leave{blhPortal};
  TzvAbstractCursor* cursor = nullptr;
  TzvResult result = blhGetCursor(aTableName, TzvString(), cursor);
  if (result == 0) result = aWork(static_cast<TzvServerTableCursor*>(cursor));
  return result;
}

TzvResult TzvBlobLinkHandler::BlobLinkRead(const TzvString& aTableName, TzvBlobNr aBlobNr, uint32_t aOffset,
                                           uint32_t aLen, TzvStream* aStream) {
  return blhRead(aTableName, [&](TzvServerTableCursor* aCursor) {
    return aCursor->sbcBlobRead(zvEmptyRecID, -1, aBlobNr, aOffset, aLen, aStream, false, nullptr);
  });
}

TzvResult TzvBlobLinkHandler::BlobLinkGetLength(const TzvString& aTableName, TzvBlobNr aBlobNr, uint32_t& aLength) {
  return blhRead(aTableName, [&](TzvServerTableCursor* aCursor) {
    return aCursor->sbcBlobGetLength(zvEmptyRecID, -1, aBlobNr, aLength, false, nullptr);
  });
}

TzvResult TzvBlobLinkHandler::blhGetCursor(const TzvString& aTableName, const TzvString& aPassword,
                                           TzvAbstractCursor*& aCursor) {
  aCursor = nullptr;
  if (auto it = blhFind(aTableName); it != blhBlobCursors.end()) {
    aCursor = it->second;
    return 0;
  }
  // A miss: as writer (an upgrade within this thread), look again and open the cursor.
  blhPortal->BeginWrite();
  struct TLeave {
    TzvInternalReadWritePortal* Portal;
    ~TLeave() { Portal->EndWrite(); }
  } leave{blhPortal};
  if (auto it = blhFind(aTableName); it != blhBlobCursors.end()) {
    aCursor = it->second;
    return 0;
  }
  TzvAbstractCursor* opened = nullptr;
  const TzvResult result =
      blhDatabase->sdCursorOpen(opened, aTableName, aPassword, false, TzvOpenMode::omReadOnly,
                                TzvShareMode::smShared, false, blhDatabase->Timeout(), TzvString(), -1, false, false);
  if (result != 0) return result;
  auto* cursor = dynamic_cast<TzvServerTableCursor*>(opened);
  if (cursor == nullptr) {
    // A cursor source answered the name: it holds no BLOBs of a table.
    if (opened != nullptr) opened->Free();
    return zvSetMessage(zvrcTableNotFound, zvGetErrorString(zvrcTableNotFound));
  }
  cursor->stcSetBlobLinkCursor();
  cursor->sbcSetOnRequestClose(blhRequestClose.Get());
  blhBlobCursors.emplace_back(aTableName, cursor);
  aCursor = cursor;
  return 0;
}

void TzvBlobLinkHandler::blhCursorRequestClose(TzvObject* aCursor) {
  if (blhDestroying.load(std::memory_order_acquire) || blhPortal == nullptr) return;
  blhPortal->BeginWrite();
  TzvAbstractCursor* found = nullptr;
  if (!blhDestroying.load(std::memory_order_acquire)) {
    for (auto it = blhBlobCursors.begin(); it != blhBlobCursors.end(); ++it)
      if (static_cast<TzvObject*>(it->second) == aCursor) {
        found = it->second;
        blhBlobCursors.erase(it);
        break;
      }
  }
  if (found != nullptr) {
    try {
      found->Free();
    } catch (...) {
      (void)asoConvertException(std::current_exception());
    }
  }
  blhPortal->EndWrite();
}

int32_t TzvBlobLinkHandler::CursorCount() {
  if (blhPortal == nullptr) return 0;
  blhPortal->BeginRead();
  const auto count = static_cast<int32_t>(blhBlobCursors.size());
  blhPortal->EndRead();
  return count;
}
