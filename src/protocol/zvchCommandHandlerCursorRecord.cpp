// Handlers of the cursor record reads: the first generation (801-803), which builds its answer without a record
// reply, and the cached forms (2081-2083), which answer through the record reply in mode 8 so that a record the
// client holds unchanged is confirmed by its cache info instead of being sent.
//
// Every field, size and in-place part is read through the request view; a record size that is not 0 but below the
// cursor's record length is refused (9986) before any engine call, since the cursor always writes a whole record.
#include "zvchCommandHandler.h"

#include <cstring>

#include "zvllConst.h"
#include "zvllEndian.h"
#include "zvllTransport.h"

namespace {

// Packed fields of the record reads (after the cursor ID at 0).
constexpr intptr_t zvchCrLockTypeAt = 4;
constexpr intptr_t zvchCrRecordSizeAt = 5;
constexpr intptr_t zvchCrBookmkSizeAt = 7;
// The cached forms.
constexpr intptr_t zvchCrBookmarkLenAt = 9;
constexpr intptr_t zvchCrMarkedCountAt = 11;
constexpr intptr_t zvchCrKnownCountAt = 12;
constexpr intptr_t zvchCrCacheInfoAt = 14;
constexpr intptr_t zvchCrVariableAt = 30;

const char16_t* zvchCrLockTypeName(TzvLockType aLockType) noexcept {
  switch (aLockType) {
  case TzvLockType::zvltNoLock:
    return u"zvltNoLock";
  case TzvLockType::zvltReadLock:
    return u"zvltReadLock";
  case TzvLockType::zvltWriteLock:
    return u"zvltWriteLock";
  }
  return u"?";
}

TzvLockType zvchCrLockTypeOf(uint8_t aValue) {
  if (aValue > static_cast<uint8_t>(TzvLockType::zvltWriteLock)) TzvRequestView::RaiseInvalid();
  return static_cast<TzvLockType>(aValue);
}

// The in-place parts of a cached request: bookmark, marked-BLOB words, known BLOB numbers, in this order from
// aOffset. The words and numbers are copied out (the request gives no alignment).
struct TzvchCrVariablePart {
  const uint8_t* Bookmark = nullptr;
  uint32_t BookmarkLen = 0;
  TzvMarkedBlobsByBlobIdx Marked;
  TzvBlobNrs Known;
};

void zvchCrReadVariablePart(const TzvRequestView& aView, intptr_t aOffset, uint32_t aBookmarkLen,
                            uint32_t aMarkedCount, uint32_t aKnownCount, TzvchCrVariablePart& aPart) {
  TzvRequestView::CheckBookmarkSize(aBookmarkLen);
  aPart.BookmarkLen = aBookmarkLen;
  aPart.Bookmark = aBookmarkLen > 0 ? aView.Bytes(aOffset, aBookmarkLen) : nullptr;
  intptr_t at = aOffset + aBookmarkLen;
  const uint8_t* words = aView.Bytes(at, static_cast<intptr_t>(aMarkedCount) * 4);
  aPart.Marked.resize(aMarkedCount);
  for (uint32_t i = 0; i < aMarkedCount; ++i)
    aPart.Marked[i] = zvReadUInt32LE(words + 4 * i);
  at += static_cast<intptr_t>(aMarkedCount) * 4;
  const uint8_t* numbers = aView.Bytes(at, static_cast<intptr_t>(aKnownCount) * 8);
  aPart.Known.resize(aKnownCount);
  for (uint32_t i = 0; i < aKnownCount; ++i)
    aPart.Known[i] = zvReadInt64LE(numbers + 8 * i);
}

} // namespace

void TzvServerCommandHandler::CursorRecordGetPacked(TzvDataMessage* aMessage) {
  const TzvRequestView request(aMessage);
  const TzvBaseID cursorID = request.BaseID(0);
  const TzvLockType lockType = zvchCrLockTypeOf(request.Byte(zvchCrLockTypeAt));
  const uint32_t recordSize = request.Word(zvchCrRecordSizeAt);
  const uint32_t bookmarkSize = request.Word(zvchCrBookmkSizeAt);
  TzvRequestView::CheckBookmarkSize(bookmarkSize);
  const TzvMsgID id = aMessage->dmMsg & 0xFFFF;

  const bool logOn = RequestLogOn();
  if (logOn)
    LogRequest(aMessage, {zvFormat(u"  CursorID          [%s]", {CursorIDText(aMessage->dmSessionID, cursorID)}),
                          zvFormat(u"  LockType          [%s]", {zvchCrLockTypeName(lockType)}),
                          zvFormat(u"  RecordSize        [%d]", {recordSize}),
                          zvFormat(u"  BookmkSize        [%d]", {bookmarkSize})});

  TzvAbstractCursor* cursor = nullptr;
  TzvResult result = TzvAbstractServerObject::LookupByID(aMessage->dmSessionID, cursorID, cursor);
  if (result != 0) {
    if (logOn) LogResult(result);
    TzvBaseTransport::Reply(aMessage->dmMsg, static_cast<uint32_t>(result), nullptr, 0);
    return;
  }
  TzvRequestView::CheckRecordSize(recordSize, cursor->RecordLength());

  // Two sub-message heads, the record and the bookmark; the record is read straight into its place.
  std::vector<uint8_t> buffer(static_cast<size_t>(recordSize) + 2 * zvSubMessageHeadSize + bookmarkSize);
  uint8_t* record = recordSize > 0 ? buffer.data() + zvSubMessageHeadSize : nullptr;
  switch (id) {
  case zvnmCursorRecordGetNext:
    result = cursor->RecordGetNext(lockType, record);
    break;
  case zvnmCursorRecordGetPrior:
    result = cursor->RecordGetPrior(lockType, record);
    break;
  default:
    result = cursor->RecordGet(lockType, record);
    break;
  }
  if (logOn && LogResult(result) && record != nullptr) LogRecord(u"  ", cursor, record, recordSize);
  if (result != 0) {
    TzvBaseTransport::Reply(aMessage->dmMsg, static_cast<uint32_t>(result), nullptr, 0);
    return;
  }
  if (bookmarkSize == 0) {
    TzvBaseTransport::Reply(aMessage->dmMsg, 0, record, static_cast<int32_t>(recordSize));
    return;
  }
  zvCreateSubMessage(buffer.data(), id, 0, record, recordSize, false);
  uint8_t* bookmarkPart = buffer.data() + zvSubMessageHeadSize + recordSize;
  uint8_t* bookmark = bookmarkPart + zvSubMessageHeadSize;
  const TzvResult bookmarkResult = cursor->GetBookmark(bookmark, bookmarkSize);
  if (logOn && bookmarkResult == 0) LogBookmarkData(u"  ", cursor, bookmark, bookmarkSize);
  zvCreateSubMessage(bookmarkPart, zvnmCursorGetBookmark, static_cast<uint32_t>(bookmarkResult), bookmark,
                     bookmarkSize, false);
  TzvBaseTransport::Reply(255, 0, buffer.data(), static_cast<int32_t>(buffer.size()));
}

void TzvServerCommandHandler::CursorRecordGetCached(TzvDataMessage* aMessage) {
  const TzvRequestView request(aMessage);
  const TzvBaseID cursorID = request.BaseID(0);
  const TzvLockType lockType = zvchCrLockTypeOf(request.Byte(zvchCrLockTypeAt));
  const uint32_t recordSize = request.Word(zvchCrRecordSizeAt);
  const uint32_t bookmarkSize = request.Word(zvchCrBookmkSizeAt);
  TzvRequestView::CheckBookmarkSize(bookmarkSize);
  const TzvRecordCacheInfo cacheInfo = request.CacheInfo(zvchCrCacheInfoAt);
  TzvchCrVariablePart part;
  zvchCrReadVariablePart(request, zvchCrVariableAt, request.Word(zvchCrBookmarkLenAt),
                         request.Byte(zvchCrMarkedCountAt), request.Word(zvchCrKnownCountAt), part);
  const TzvMsgID id = aMessage->dmMsg & 0xFFFF;

  const bool logOn = RequestLogOn();
  if (logOn) {
    LogRequest(aMessage, {zvFormat(u"  CursorID          [%s]", {CursorIDText(aMessage->dmSessionID, cursorID)}),
                          zvFormat(u"  LockType          [%s]", {zvchCrLockTypeName(lockType)}),
                          zvFormat(u"  RecordSize        [%d]", {recordSize}),
                          zvFormat(u"  BookmkSize        [%d]", {bookmarkSize})});
    LogCacheInfo(u"  ", cacheInfo);
    if (!part.Known.empty()) LogBlobNrs(u"  ", static_cast<int32_t>(part.Known.size()), part.Known.data());
  }

  TzvRecordReply reply;
  InitRecordReply(reply, this);
  if (recordSize > 0) reply.rrMainCacheInfo = cacheInfo;
  reply.rrMarkedBlobs = part.Marked.empty() ? nullptr : &part.Marked;
  reply.rrKnownBlobCount = static_cast<int32_t>(part.Known.size());
  reply.rrKnownBlobNrs = part.Known.empty() ? nullptr : part.Known.data();
  SetupRecordReply(reply, 8, recordSize, 0, bookmarkSize, false);
  if (RecordReplyLookupCursor(reply, aMessage->dmSessionID, cursorID) == 0) {
    TzvRequestView::CheckRecordSize(recordSize, reply.rrCursor->RecordLength());
    if (part.BookmarkLen > 0)
      reply.rrResult = reply.rrCursor->SetToBookmark(const_cast<uint8_t*>(part.Bookmark), part.BookmarkLen);
    if (reply.rrResult == 0) {
      uint8_t* record = reply.DataPtr();
      switch (id) {
      case zvnmCursorRecordGetNextCached:
        reply.rrResult = reply.rrCursor->RecordGetNext(lockType, record);
        break;
      case zvnmCursorRecordGetPriorCached:
        reply.rrResult = reply.rrCursor->RecordGetPrior(lockType, record);
        break;
      default:
        reply.rrResult = reply.rrCursor->RecordGet(lockType, record);
        break;
      }
    }
  }
  CheckCacheInvalid(reply, reply.rrMainCacheInfo);
  CheckRecordCache(reply, reply.rrMainCacheInfo, nullptr, 0);
  if (logOn) LogResult(reply.rrResult);
  SendRecordReply(reply, aMessage->dmMsg);
}
