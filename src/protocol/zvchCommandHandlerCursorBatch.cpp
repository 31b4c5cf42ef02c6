// Handlers of the record batches (897, 901), the insert batch (898) and the bulk copy and delete (899, 902, 900).
// The batch streams pass through unchanged: the reply is the stream the cursor filled, the insert batch is the
// request body as the cursor reads it (it skips the cursor ID).
#include "zvchCommandHandler.h"

#include <memory>

#include "zvllConst.h"
#include "zvllEndian.h"
#include "zvllTransport.h"
#include "zvsdBatchStream.h"

namespace {

constexpr intptr_t zvchCbCutoffAt = 4;
constexpr intptr_t zvchCbOptionsAt = 8;
constexpr intptr_t zvchCbMaxRecordsAt = 8;
constexpr intptr_t zvchCbOptions2At = 12;
// The cached form (after the second form's fields).
constexpr intptr_t zvchCbBookmkSizeAt = 13;
constexpr intptr_t zvchCbMarkedCountAt = 15;
constexpr intptr_t zvchCbExtractAt = 16;
constexpr intptr_t zvchCbCacheCountAt = 17;
constexpr intptr_t zvchCbCacheInfosAt = 21;
constexpr intptr_t zvchCbDestCurIDAt = 4;
constexpr intptr_t zvchCbCopyModeAt = 8;
constexpr intptr_t zvchCbMaxTransAt = 9;
constexpr intptr_t zvchCbCheckValAt = 13;

const char16_t* zvchCbExtractName(uint8_t aValue) noexcept {
  switch (aValue) {
  case 0:
    return u"ecifbrNone";
  case 1:
    return u"ecifbrSome";
  case 2:
    return u"ecifbrAll";
  }
  return u"?";
}

// The parts of a cached batch request. The marked-BLOB words are the last bytes of the request and the bookmark the
// bytes just before them; the cache infos follow the fixed fields, and the BLOB cache infos (with gboBlobs and
// gboBlobNrs) fill the room between the cache infos and the bookmark. Every part is checked against the body.
struct TzvchCbCachedPart {
  uint8_t Extract = 0;
  std::vector<uint8_t> Bookmark;
  TzvMarkedBlobsByBlobIdx Marked;
  std::vector<TzvRecordCacheInfo> CacheInfos;
  const uint8_t* BlobInfos = nullptr;
  size_t BlobInfosSize = 0;
};

void zvchCbReadCachedPart(const TzvRequestView& aView, TzvRecordGetBatchExOptions aOptions, TzvchCbCachedPart& aPart) {
  const uint32_t bookmarkSize = aView.Word(zvchCbBookmkSizeAt);
  TzvRequestView::CheckBookmarkSize(bookmarkSize);
  const uint32_t markedCount = aView.Byte(zvchCbMarkedCountAt);
  aPart.Extract = aView.Byte(zvchCbExtractAt);
  if (aPart.Extract > 2) TzvRequestView::RaiseInvalid();
  const int64_t cacheCount = aView.Cardinal(zvchCbCacheCountAt);
  const int64_t infosEnd = zvchCbCacheInfosAt + cacheCount * zvRecordCacheInfoSize;
  const int64_t markedAt = static_cast<int64_t>(aView.Size()) - int64_t{4} * markedCount;
  const int64_t bookmarkAt = markedAt - bookmarkSize;
  if (bookmarkAt < infosEnd) TzvRequestView::RaiseInvalid();
  aView.Require(zvchCbCacheInfosAt, static_cast<intptr_t>(cacheCount * zvRecordCacheInfoSize));
  aPart.CacheInfos.resize(static_cast<size_t>(cacheCount));
  for (int64_t i = 0; i < cacheCount; ++i)
    aPart.CacheInfos[static_cast<size_t>(i)] = aView.CacheInfo(zvchCbCacheInfosAt + i * zvRecordCacheInfoSize);
  if (aOptions.Contains(TzvRecordGetBatchExOption::gboBlobs) &&
      aOptions.Contains(TzvRecordGetBatchExOption::gboBlobNrs)) {
    aPart.BlobInfosSize = static_cast<size_t>(bookmarkAt - infosEnd);
    aPart.BlobInfos = aPart.BlobInfosSize > 0
                          ? aView.Bytes(static_cast<intptr_t>(infosEnd), static_cast<intptr_t>(aPart.BlobInfosSize))
                          : nullptr;
  }
  const uint8_t* bookmark = aView.Bytes(static_cast<intptr_t>(bookmarkAt), bookmarkSize);
  if (bookmarkSize > 0) aPart.Bookmark.assign(bookmark, bookmark + bookmarkSize);
  const uint8_t* words = aView.Bytes(static_cast<intptr_t>(markedAt), static_cast<intptr_t>(markedCount) * 4);
  aPart.Marked.resize(markedCount);
  for (uint32_t i = 0; i < markedCount; ++i)
    aPart.Marked[i] = zvReadUInt32LE(words + 4 * i);
}

// This worker's last record batch access with its stream, kept for its next batch. A batch stream is reserved and
// committed address space: a fresh one per batch cost a reservation, the page faults of its commit, the wipe of the
// committed bytes at its free and the unmapping, more than filling and sending a batch of 64 KB; the access around it
// cost two allocations and their frees (itself and its copy of the cursor's BLOB field list). The kept stream keeps
// its commit (its size is reset when the next batch starts) and is wiped and freed as any stream when it is dropped:
// at the thread's end, or when a batch outgrew zvchCbKeptStreamLimit (a batch of large BLOBs holds no memory after
// it). The kept access names no cursor between batches.
thread_local std::unique_ptr<TzvBatchStreamAccess> tzvchCbKeptAccess;
constexpr int64_t zvchCbKeptStreamLimit = 0x80000;

// The kept access bound to aCursor's batch, or nil (the cursor makes its own). Its stream is emptied first: a cursor
// that refuses before it starts the batch leaves the access as it got it, and the reply sends what the access holds,
// which must never be an earlier batch (another session's rows). The caller owns what it gets.
TzvBatchStreamAccess* zvchCbKeptAccessFor(TzvAbstractCursor* aCursor, TzvRecordGetBatchExOptions aOptions) {
  if (tzvchCbKeptAccess == nullptr) return nullptr;
  std::unique_ptr<TzvBatchStreamAccess> access = std::move(tzvchCbKeptAccess);
  access->Rebind(aCursor, aOptions);
  return access.release();
}

// After the reply went out: the access becomes the kept one when its stream stayed within the limit.
void zvchCbKeepAccess(std::unique_ptr<TzvBatchStreamAccess>& aAccess) noexcept {
  if (aAccess == nullptr || tzvchCbKeptAccess != nullptr) return;
  TzvMemoryStream* stream = aAccess->Stream();
  if (stream == nullptr || stream->Capacity() > zvchCbKeptStreamLimit) return;
  aAccess->Unbind();
  tzvchCbKeptAccess = std::move(aAccess);
}

} // namespace

void TzvServerCommandHandler::CursorRecordGetBatch(TzvDataMessage* aMessage) {
  const TzvMsgID id = aMessage->dmMsg & 0xFFFF;
  const bool cached = id == zvnmCursorRecordGetBatchCached;
  const bool second = id == zvnmCursorRecordGetBatch2 || cached;
  const TzvRequestView request(aMessage);
  const TzvBaseID cursorID = request.BaseID(0);
  const int32_t cutoff = request.Integer(zvchCbCutoffAt);
  const int32_t maxRecords = second ? request.Integer(zvchCbMaxRecordsAt) : -1;
  const auto options =
      TzvRecordGetBatchExOptions::FromBits(request.Byte(second ? zvchCbOptions2At : zvchCbOptionsAt));
  TzvchCbCachedPart part;
  if (cached) zvchCbReadCachedPart(request, options, part);

  const bool logOn = RequestLogOn();
  if (logOn) {
    LogRequest(aMessage, {zvFormat(u"  CursorID          [%s]", {CursorIDText(aMessage->dmSessionID, cursorID)}),
                          zvFormat(u"  CutoffSize        [%d]", {cutoff}),
                          zvFormat(u"  MaxRecords        [%d]", {maxRecords}),
                          zvFormat(u"  Options           [%d]", {options.GetBits()})});
    if (cached) {
      LogLine(zvFormat(u"  BookmkSize        [%d]", {static_cast<int32_t>(part.Bookmark.size())}));
      LogLine(zvFormat(u"  ExtractResult     [%s]", {zvchCbExtractName(part.Extract)}));
      if (!part.Bookmark.empty())
        LogBookmarkData(u"  ", nullptr, part.Bookmark.data(), static_cast<uint32_t>(part.Bookmark.size()));
      if (!part.CacheInfos.empty())
        LogCacheInfoArray(u"  ", static_cast<int32_t>(part.CacheInfos.size()), part.CacheInfos.data(), nullptr);
    }
  }
  TzvAbstractCursor* cursor = nullptr;
  TzvResult result = TzvAbstractServerObject::LookupByID(aMessage->dmSessionID, cursorID, cursor);
  if (result == 0 && cached) {
    if (!part.Bookmark.empty())
      result = cursor->SetToBookmark(part.Bookmark.data(), static_cast<uint32_t>(part.Bookmark.size()));
    // Marking is a wish about which BLOBs travel; a refusal does not stop the read.
    if (result == 0 && options.Contains(TzvRecordGetBatchExOption::gboBlobsOnlyMarked))
      (void)cursor->BlobsSetMarked(part.Marked);
  }
  TzvBatchStreamAccess* rawAccess = nullptr;
  if (result == 0) {
    rawAccess = zvchCbKeptAccessFor(cursor, options);
    result = cursor->RecordGetBatch(cutoff, options, rawAccess, maxRecords,
                                    !options.Contains(TzvRecordGetBatchExOption::gboBackwards));
  }
  std::unique_ptr<TzvBatchStreamAccess> access(rawAccess);
  if (access != nullptr && access->Size() == 0) {
    // The cursor never started the batch (a started one holds its header): answered as without an access.
    zvchCbKeepAccess(access);
    access.reset();
  }
  if (cached && access != nullptr && !part.CacheInfos.empty()) {
    // Entries the client holds unchanged shrink to their cache info; when it holds exactly this batch and asked for
    // that answer, only the header goes back (with the read's inner error) and the result says so.
    const int32_t entries = access->Count();
    const bool allValid = access->CheckCacheValid(static_cast<int32_t>(part.CacheInfos.size()),
                                                  part.CacheInfos.data(), part.BlobInfos, part.BlobInfosSize);
    if (allValid && part.Extract == 2 && entries == static_cast<int32_t>(part.CacheInfos.size()) &&
        access->Size() >= zvcBatchHeaderSize) {
      access->Stream()->SetSize(zvcBatchHeaderSize);
      zvWriteUInt32LE(access->Memory() + 4, 0);
      access->Stream()->SetPosition(zvcBatchHeaderSize);
      result = 2;
    }
  }
  if (logOn && LogResult(result) && access != nullptr)
    LogBatchStream(u"  ", cursor, access->Memory(), static_cast<uint32_t>(access->Size()));
  const void* data = access != nullptr ? access->Memory() : nullptr;
  const int64_t size = access != nullptr ? access->Size() : 0;
  TzvBaseTransport::Reply(aMessage->dmMsg, static_cast<uint32_t>(result), size > 0 ? data : nullptr,
                          static_cast<int32_t>(size));
  zvchCbKeepAccess(access);
}

void TzvServerCommandHandler::CursorRecordInsertBatch(TzvDataMessage* aMessage) {
  const TzvRequestView request(aMessage);
  const TzvBaseID cursorID = request.BaseID(0);
  const bool logOn = RequestLogOn();
  if (logOn)
    LogRequest(aMessage, {zvFormat(u"  CursorID          [%s]", {CursorIDText(aMessage->dmSessionID, cursorID)})});
  TzvAbstractCursor* cursor = nullptr;
  TzvResult result = TzvAbstractServerObject::LookupByID(aMessage->dmSessionID, cursorID, cursor);
  if (result == 0) {
    TzvMemoryStream stream;
    stream.WriteBuffer(request.Data(), static_cast<int32_t>(request.Size()));
    stream.SetPosition(0);
    result = cursor->RecordInsertBatch(&stream);
  }
  if (logOn) LogResult(result);
  TzvBaseTransport::Reply(aMessage->dmMsg, static_cast<uint32_t>(result), nullptr, 0);
}

void TzvServerCommandHandler::CursorCopyRecords(TzvDataMessage* aMessage) {
  const bool extended = (aMessage->dmMsg & 0xFFFF) == zvnmCursorCopyRecordsEx;
  const TzvRequestView request(aMessage);
  const TzvBaseID cursorID = request.BaseID(0);
  const TzvBaseID destID = request.BaseID(zvchCbDestCurIDAt);
  const uint8_t modeValue = request.Byte(zvchCbCopyModeAt);
  if (modeValue > static_cast<uint8_t>(TzvBlobCopyMode::zvbcmCreateLink)) TzvRequestView::RaiseInvalid();
  const auto mode = static_cast<TzvBlobCopyMode>(modeValue);
  const int32_t maxTrans = request.Integer(zvchCbMaxTransAt);
  const bool checkVal = extended && request.Boolean(zvchCbCheckValAt);
  const bool logOn = RequestLogOn();
  if (logOn)
    LogRequest(aMessage, {zvFormat(u"  CursorID          [%s]", {CursorIDText(aMessage->dmSessionID, cursorID)}),
                          zvFormat(u"  DestCurID         [%x]", {destID}),
                          zvFormat(u"  MaxTransSz        [%d]", {maxTrans}),
                          zvFormat(u"  ChkValFld         [%s]", {checkVal ? u"True" : u"False"})});
  TzvAbstractCursor* cursor = nullptr;
  TzvAbstractCursor* dest = nullptr;
  TzvResult result = TzvAbstractServerObject::LookupByID(aMessage->dmSessionID, cursorID, cursor);
  if (result == 0) result = TzvAbstractServerObject::LookupByID(aMessage->dmSessionID, destID, dest);
  if (result == 0)
    result = extended ? cursor->CopyRecordsEx(dest, mode, maxTrans, checkVal)
                      : cursor->CopyRecords(dest, mode, maxTrans);
  if (logOn) LogResult(result);
  TzvBaseTransport::Reply(aMessage->dmMsg, static_cast<uint32_t>(result), nullptr, 0);
}

void TzvServerCommandHandler::CursorDeleteRecords(TzvDataMessage* aMessage) {
  const TzvRequestView request(aMessage);
  const TzvBaseID cursorID = request.BaseID(0);
  const bool logOn = RequestLogOn();
  if (logOn)
    LogRequest(aMessage, {zvFormat(u"  CursorID          [%s]", {CursorIDText(aMessage->dmSessionID, cursorID)})});
  TzvAbstractCursor* cursor = nullptr;
  TzvResult result = TzvAbstractServerObject::LookupByID(aMessage->dmSessionID, cursorID, cursor);
  if (result == 0) result = cursor->DeleteRecords();
  if (logOn) LogResult(result);
  TzvBaseTransport::Reply(aMessage->dmMsg, static_cast<uint32_t>(result), nullptr, 0);
}
