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
// The lock type takes one byte at 4, which puts this word on the odd offset 5 and the bookmark
// size at 7. Both generations share these fields; the first one ends at 9.
constexpr intptr_t zvchCrRecordSizeAt = 5;
constexpr intptr_t zvchCrBookmkSizeAt = 7;
// The cached forms.
constexpr intptr_t zvchCrBookmarkLenAt = 9;
// One byte, so at most 255 marked words. The two-byte known count follows at 12, and the 16 bytes
// of cache info from 14 to 29.
constexpr intptr_t zvchCrMarkedCountAt = 11;
constexpr intptr_t zvchCrKnownCountAt = 12;
constexpr intptr_t zvchCrCacheInfoAt = 14;
// From here on the layout depends on the lengths given above, and zvchCrReadVariablePart works out
// where each part starts.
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

// The value is unsigned, so one upper bound is enough. Handlers that read a wider integer must
// narrow it only after their own range test.
TzvLockType zvchCrLockTypeOf(uint8_t aValue) {
  if (aValue > static_cast<uint8_t>(TzvLockType::zvltWriteLock)) TzvRequestView::RaiseInvalid();
  return static_cast<TzvLockType>(aValue);
}

// The in-place parts of a cached request: bookmark, marked-BLOB words, known BLOB numbers, in this order from
// aOffset. The words and numbers are copied out (the request gives no alignment).
struct TzvchCrVariablePart {
  // Points into the request body and is not owned, unlike the two lists below, which are copies.
  // It is nil exactly when BookmarkLen is 0, and it must not be used after the message is gone.
  const uint8_t* Bookmark = nullptr;
  uint32_t BookmarkLen = 0;
  TzvMarkedBlobsByBlobIdx Marked;
  TzvBlobNrs Known;
};

// Each part starts where the last one ends. From offset 30 with a bookmark of 20 bytes, two marked
// words and one known number, the words begin at 50, the number at 58, and the part ends at 66.
// Lengths of 0 are allowed and take no room.
void zvchCrReadVariablePart(const TzvRequestView& aView, intptr_t aOffset, uint32_t aBookmarkLen,
                            uint32_t aMarkedCount, uint32_t aKnownCount, TzvchCrVariablePart& aPart) {
  TzvRequestView::CheckBookmarkSize(aBookmarkLen);
  aPart.BookmarkLen = aBookmarkLen;
  aPart.Bookmark = aBookmarkLen > 0 ? aView.Bytes(aOffset, aBookmarkLen) : nullptr;
  intptr_t at = aOffset + aBookmarkLen;
  // Asking the view for the whole run before sizing the vector lets a count beyond the body fail
  // without memory being taken. It also leaves the loop below without a range test of its own.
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

// Serves the plain, next and prior read. The answer has two shapes: the bare record when no
// bookmark is wanted, or record and bookmark as two sub-messages, each with a head of its own.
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
  // Must come before the engine call, which writes a whole record: a size of 60 for a record
  // length of 100 would let it write 40 bytes past the record's place. Size 0 passes, as no record
  // is delivered then.
  TzvRequestView::CheckRecordSize(recordSize, cursor->RecordLength());

  // Two sub-message heads, the record and the bookmark; the record is read straight into its place.
  std::vector<uint8_t> buffer(static_cast<size_t>(recordSize) + 2 * zvSubMessageHeadSize + bookmarkSize);
  // With size 0 the engine gets nil. The call still runs and its result counts, but no record
  // bytes come back.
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
  // Logged ahead of the error branch so that a failed read leaves its result in the log too.
  if (logOn && LogResult(result) && record != nullptr) LogRecord(u"  ", cursor, record, recordSize);
  if (result != 0) {
    TzvBaseTransport::Reply(aMessage->dmMsg, static_cast<uint32_t>(result), nullptr, 0);
    return;
  }
  // Here the record goes out from its place behind the unused first head, without the head itself,
  // so the client receives exactly recordSize bytes.
  if (bookmarkSize == 0) {
    TzvBaseTransport::Reply(aMessage->dmMsg, 0, record, static_cast<int32_t>(recordSize));
    return;
  }
  // The first head is written in front of the record, which already lies in its final place. It
  // carries the ID of the request that was made.
  zvCreateSubMessage(buffer.data(), id, 0, record, recordSize, false);
  // The second head starts behind the first head and recordSize bytes, even when the cursor's
  // record is shorter than that, since the client counts with the size it gave.
  uint8_t* bookmarkPart = buffer.data() + zvSubMessageHeadSize + recordSize;
  uint8_t* bookmark = bookmarkPart + zvSubMessageHeadSize;
  // A failure here does not undo the read. Its code goes into the head of the second part, while
  // the record's part and the message as a whole keep result 0.
  const TzvResult bookmarkResult = cursor->GetBookmark(bookmark, bookmarkSize);
  if (logOn && bookmarkResult == 0) LogBookmarkData(u"  ", cursor, bookmark, bookmarkSize);
  zvCreateSubMessage(bookmarkPart, zvnmCursorGetBookmark, static_cast<uint32_t>(bookmarkResult), bookmark,
                     bookmarkSize, false);
  // The two-part answer is sent under 255 instead of the request's ID, and the real IDs stand in
  // the heads of the parts.
  TzvBaseTransport::Reply(255, 0, buffer.data(), static_cast<int32_t>(buffer.size()));
}

// Checks the whole request before the cursor is looked up, then moves to the bookmark if there is
// one, reads into the reply's data area and lets the cache checks decide what is sent.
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
  // Without a record there is nothing the client's cache info could confirm, so it is passed on
  // only for a size above 0.
  if (recordSize > 0) reply.rrMainCacheInfo = cacheInfo;
  reply.rrMarkedBlobs = part.Marked.empty() ? nullptr : &part.Marked;
  reply.rrKnownBlobCount = static_cast<int32_t>(part.Known.size());
  reply.rrKnownBlobNrs = part.Known.empty() ? nullptr : part.Known.data();
  // The record is the operation's own data here, so its size stands in the third argument, and the
  // follow-up size is 0.
  SetupRecordReply(reply, 8, recordSize, 0, bookmarkSize, false);
  if (RecordReplyLookupCursor(reply, aMessage->dmSessionID, cursorID) == 0) {
    TzvRequestView::CheckRecordSize(recordSize, reply.rrCursor->RecordLength());
    // The bookmark is applied before the read because next and prior are relative to the position:
    // the client gets the neighbour of the record it named, wherever the cursor stood before.
    if (part.BookmarkLen > 0)
      reply.rrResult = reply.rrCursor->SetToBookmark(const_cast<uint8_t*>(part.Bookmark), part.BookmarkLen);
    if (reply.rrResult == 0) {
      // The engine writes straight into the answer. The room fits because SetupRecordReply was
      // given recordSize and the test above holds it to at least a record length, or 0.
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
  // Both checks run after a failed lookup or read as well, since they stand outside the branch and
  // work from the reply's own state. They must come before the reply is sent.
  CheckCacheInvalid(reply, reply.rrMainCacheInfo);
  CheckRecordCache(reply, reply.rrMainCacheInfo, nullptr, 0);
  if (logOn) LogResult(reply.rrResult);
  SendRecordReply(reply, aMessage->dmMsg);
}

// ---- inserts and modifies ------------------------------------------------------------------------------------------

namespace {

// The record of a typed write request: list start, aSize bytes, list end. The bytes are checked against the body
// and copied into a record buffer of the cursor, which the engine may fill (defaults, the auto-increment value) and
// which is always a whole record long. aSize must be at least the cursor's record length.
class TzvchCrRecordCopy {
public:
  TzvchCrRecordCopy() = default;
  // A copy would own the same buffer, and both destructors would free it.
  TzvchCrRecordCopy(const TzvchCrRecordCopy&) = delete;
  TzvchCrRecordCopy& operator=(const TzvchCrRecordCopy&) = delete;
  // Returns the buffer to the cursor that gave it, also when an exception leaves the handler. The
  // cursor must therefore still exist when this object goes.
  ~TzvchCrRecordCopy() {
    if (fCursor != nullptr && fBuffer != nullptr) fCursor->RecordBufferFree(fBuffer);
  }
  // Used at most once per object, and not together with Fresh: neither frees a buffer taken
  // earlier.
  void Take(TzvAbstractCursor* aCursor, const uint8_t* aData, uint32_t aSize) {
    // Needs its own test because the size check below lets 0 pass as "no record wanted", which
    // makes no sense for a record to be written.
    if (aSize == 0) TzvRequestView::RaiseInvalid();
    TzvRequestView::CheckRecordSize(aSize, aCursor->RecordLength());
    fCursor = aCursor;
    fBuffer = aCursor->RecordBufferAlloc();
    // Copies the cursor's record length and not aSize. With 120 bytes sent for a record of 100,
    // the last 20 are ignored and the buffer is not overrun.
    std::memcpy(fBuffer, aData, aCursor->RecordLength());
  }
  // A cleared record buffer of the cursor, for a record the engine builds.
  void Fresh(TzvAbstractCursor* aCursor) {
    fCursor = aCursor;
    fBuffer = aCursor->RecordBufferAlloc();
  }
  // Nil until Take or Fresh has run. The buffer remains owned by this object, so callers must not
  // free it.
  PzvRecordBuffer Buffer() const noexcept { return fBuffer; }

private:
  TzvAbstractCursor* fCursor = nullptr;
  PzvRecordBuffer fBuffer = nullptr;
};

// Reads the list with the record bytes and answers where they are in the body.
const uint8_t* zvchCrReadRecordList(const TzvDataMessage* aMessage, TzvRequestReader& aReader, uint32_t aSize) {
  // The cursor is not known yet at this point, so the record is only located, not copied; Take
  // copies it later. The pointer is valid as long as the message body.
  aReader.ReadListBegin();
  const int64_t at = aReader.Position();
  const uint8_t* data = TzvRequestView(aMessage).Bytes(static_cast<intptr_t>(at), static_cast<intptr_t>(aSize));
  // Looking at the bytes through the view does not move the reader. Without this step it would
  // look for the end marker at the start of the record.
  aReader.SetPosition(at + aSize);
  aReader.ReadListEnd();
  return data;
}

uint32_t zvchCrSize(int32_t aValue) {
  if (aValue < 0) TzvRequestView::RaiseInvalid();
  return static_cast<uint32_t>(aValue);
}

// A copy of a record as the client sent it, with the word padding the difference compressor reads.
void zvchCrKeep(std::vector<uint8_t>& aCopy, const uint8_t* aRecord, uint32_t aRecordLength) {
  // Four zero bytes are added behind the record. A record of 10 bytes gets 14, so a four-byte read
  // starting at byte 8 stays inside the copy and finds zeros behind the data.
  aCopy.assign(static_cast<size_t>(aRecordLength) + 4, 0);
  std::memcpy(aCopy.data(), aRecord, aRecordLength);
}

// The operation's data of a write that returns the server's changes: the difference image between the record as
// the client sent it (aSent) and the record as stored (aStored), or the whole stored record when the difference would
// not be smaller or aSent is nil. The stored record's cache info becomes the follow-up cache info, so that the follow-up read of the
// record just written answers 2 (the client builds it from what it sent and the changes).
void zvchCrReturnChanges(TzvRecordReply& aReply, const uint8_t* aSent, const uint8_t* aStored) {
  // Runs only after a successful write, when aStored holds what the engine made of the record. The
  // size left in rrDataSize tells the two kinds of answer apart: below the record length it is a
  // difference, equal to it the whole record.
  TzvAbstractCursor* cursor = aReply.rrCursor;
  const uint32_t recordLength = cursor->RecordLength();
  const PzvDiffCompressorInfo dci = cursor->DCI();
  // Remains -1 when the cursor has no compressor info or there is nothing to compare with, which
  // leads to the whole record below.
  int32_t diffSize = -1;
  std::vector<uint8_t> diff;
  if (dci != nullptr && aSent != nullptr) {
    // Room for the bit words and every target word, plus one spare word. With 1 bit word and 25
    // target words that is 4 * 26 + 4 = 108 bytes, which may exceed the record, so the difference
    // is built here and not in the reply.
    diff.resize(4u * (static_cast<size_t>(dci->dciBitsLengthWord32s) + dci->dciTargetWord32Count) + 4);
    diffSize = dciCompress(dci, aSent, aStored, diff.data());
  }
  // The data area holds the record size the client gave, at least the record length.
  if (diffSize >= 0 && static_cast<uint32_t>(diffSize) < recordLength) {
    // A size of 0 means that the server stored exactly what was sent. It is a valid answer without
    // data and needs no copy.
    if (diffSize > 0) std::memcpy(aReply.DataPtr(), diff.data(), static_cast<size_t>(diffSize));
    aReply.rrDataSize = static_cast<uint32_t>(diffSize);
  } else {
    // With a record length of 100, a difference of 99 bytes is still sent as such, while one of
    // 100 or more ends here.
    std::memcpy(aReply.DataPtr(), aStored, recordLength);
    aReply.rrDataSize = recordLength;
  }
  // When the cache info cannot be extracted, rrCacheInfo keeps the empty value the handlers set
  // after SetupRecordReply, and the follow-up read has nothing to confirm.
  TzvRecordCacheInfo stored{};
  if (cursor->ExtractCacheInfo(aStored, stored) == 0) aReply.rrCacheInfo = stored;
}

} // namespace

// Serves three generations. The order of work matters: keep what the client sent, run the BLOB
// batch, put its outcome into the record, insert, and only then work out the changes against the
// stored record.
void TzvServerCommandHandler::CursorRecordInsert(TzvDataMessage* aMessage) {
  const TzvMsgID id = aMessage->dmMsg & 0xFFFF;
  TzvRequestReader reader(aMessage);
  const TzvBaseID cursorID = static_cast<TzvBaseID>(reader.ReadInteger());
  const int32_t lockValue = reader.ReadInteger();
  // Tested as an integer before it is narrowed to a byte: 256 would otherwise become 0 and pass as
  // a valid lock type.
  if (lockValue < 0 || lockValue > 255) TzvRequestView::RaiseInvalid();
  const TzvLockType lockType = zvchCrLockTypeOf(static_cast<uint8_t>(lockValue));
  const uint32_t recSize = zvchCrSize(reader.ReadInteger());
  const uint8_t* data = zvchCrReadRecordList(aMessage, reader, recSize);
  const uint32_t bmSize = zvchCrSize(reader.ReadInteger());
  TzvRequestView::CheckBookmarkSize(bmSize);
  // The first generation has no such field, so nothing may be read for it; the reader would take
  // the value from whatever follows.
  bool hasAutoInc = id != zvnmCursorRecordInsert ? reader.ReadBoolean() : false;
  // The third generation adds the follow-up size, the order, the changes made by the server and a BLOB batch.
  uint32_t recordSize2 = recSize;
  bool flipOrder = false;
  bool returnChanges = false;
  TzvBlobBatchRequest batch;
  // Older generations keep the defaults set above: the follow-up read uses the size of the
  // inserted record, in normal order, with no changes returned and an empty batch.
  if (id == zvnmCursorRecordInsert3) {
    recordSize2 = zvchCrSize(reader.ReadInteger());
    flipOrder = reader.ReadBoolean();
    returnChanges = reader.ReadBoolean();
    bbrqRead(batch, reader);
  }
  // The changes take the operation's data; the new auto-increment value is in them.
  if (returnChanges) hasAutoInc = false;

  const bool logOn = RequestLogOn();
  if (logOn) {
    LogRequest(aMessage, {zvFormat(u"  CursorID          [%s]", {CursorIDText(aMessage->dmSessionID, cursorID)}),
                          zvFormat(u"  LockType          [%s]", {zvchCrLockTypeName(lockType)}),
                          zvFormat(u"  RecSize           [%d]", {recSize}),
                          zvFormat(u"  BMSize            [%d]", {bmSize}),
                          zvFormat(u"  HasAutoInc        [%s]", {hasAutoInc ? u"True" : u"False"})});
    if (id == zvnmCursorRecordInsert3) {
      LogLine(zvFormat(u"  RecordSiz2        [%d]", {recordSize2}));
      LogLine(zvFormat(u"  FlipOrder         [%s]", {flipOrder ? u"True" : u"False"}));
      LogLine(zvFormat(u"  ReturnChanges     [%s]", {returnChanges ? u"True" : u"False"}));
      LogBlobBatchRequest(u"  ", batch);
    }
  }

  TzvRecordReply reply;
  InitRecordReply(reply, this);
  // The reply only points to the batch, which therefore has to live until the reply is sent.
  reply.rrBlobBatchRequest = &batch;
  // A placeholder follow-up cache info reserves room for the cache slot of the follow-up read; the real one is only
  // known after the insert.
  if (returnChanges) reply.rrCacheInfo = TzvRecordCacheInfo{1, 1};
  // A follow-up size of 0 means mode 0, no read after the insert; otherwise mode 2 reads the
  // current record. The operation's data is recSize bytes for the changes, 8 for the
  // auto-increment value, or none. The two never meet, because returning changes has cleared
  // hasAutoInc.
  SetupRecordReply(reply, recordSize2 != 0 ? 2 : 0, returnChanges ? recSize : (hasAutoInc ? 8 : 0), recordSize2,
                   bmSize, flipOrder);
  // The placeholder has done its work once the room is laid out. Left in place, it would be taken
  // for cache info of a real record by the follow-up read.
  reply.rrCacheInfo = TzvRecordCacheInfo{};
  TzvchCrRecordCopy record;
  std::vector<uint8_t> asSent;
  int64_t autoInc = 0;
  if (RecordReplyLookupCursor(reply, aMessage->dmSessionID, cursorID) == 0) {
    record.Take(reply.rrCursor, data, recSize);
    // Only the follow-up size is tested here, where 0 is allowed; the size of the record to insert
    // has been tested by Take.
    TzvRequestView::CheckRecordSize(recordSize2, reply.rrCursor->RecordLength());
    // Has to happen before the batch and the insert, since both may change the buffer and the
    // difference would then miss those changes.
    if (returnChanges) zvchCrKeep(asSent, record.Buffer(), reply.rrCursor->RecordLength());
    // Both steps write to the reply, so the insert below runs only if rrResult is still 0. A BLOB
    // number that belongs in the record has to be there before the engine stores it.
    ProcessBlobBatch(reply);
    ApplyBlobBatch(reply, record.Buffer());
    if (reply.rrResult == 0)
      reply.rrResult = reply.rrCursor->RecordInsert(lockType, record.Buffer(), hasAutoInc ? &autoInc : nullptr);
    // The 8 bytes were reserved by SetupRecordReply and are filled in either case, with 0 after a
    // failure, so no stale value is sent.
    if (hasAutoInc) zvWriteInt64LE(reply.DataPtr(), reply.rrResult == 0 ? autoInc : 0);
  }
  CheckCacheInvalid(reply, TzvRecordCacheInfo{});
  // Needs the buffer as the engine left it, so it cannot move up before the insert. After a
  // failure there is no stored record to compare with.
  if (returnChanges && reply.rrResult == 0 && reply.DataPtr() != nullptr)
    zvchCrReturnChanges(reply, asSent.data(), record.Buffer());
  if (logOn && LogResult(reply.rrResult) && hasAutoInc)
    LogLine(zvFormat(u"  AutoInc           [%d]", {autoInc}));
  SendRecordReply(reply, aMessage->dmMsg);
}

// The first generation answers without a record reply. A failed modify returns its code alone; a
// successful one returns three parts in one message.
void TzvServerCommandHandler::CursorRecordModify(TzvDataMessage* aMessage) {
  TzvRequestReader reader(aMessage);
  const TzvBaseID cursorID = static_cast<TzvBaseID>(reader.ReadInteger());
  const bool releaseLock = reader.ReadBoolean();
  const uint32_t recSize = zvchCrSize(reader.ReadInteger());
  const uint8_t* data = zvchCrReadRecordList(aMessage, reader, recSize);
  const uint32_t bmSize = zvchCrSize(reader.ReadInteger());
  TzvRequestView::CheckBookmarkSize(bmSize);

  const bool logOn = RequestLogOn();
  if (logOn)
    LogRequest(aMessage, {zvFormat(u"  CursorID          [%s]", {CursorIDText(aMessage->dmSessionID, cursorID)}),
                          zvFormat(u"  ReleaseLck        [%s]", {releaseLock ? u"True" : u"False"}),
                          zvFormat(u"  RecSize           [%d]", {recSize}),
                          zvFormat(u"  BMSize            [%d]", {bmSize})});

  TzvAbstractCursor* cursor = nullptr;
  TzvResult result = TzvAbstractServerObject::LookupByID(aMessage->dmSessionID, cursorID, cursor);
  TzvchCrRecordCopy record;
  if (result == 0) {
    record.Take(cursor, data, recSize);
    // The last argument is the difference, which this form does not have: the buffer holds the
    // complete new record.
    result = cursor->RecordModify(record.Buffer(), releaseLock, nullptr);
  }
  if (logOn) LogResult(result);
  if (result != 0) {
    TzvBaseTransport::Reply(aMessage->dmMsg, static_cast<uint32_t>(result), nullptr, 0);
    return;
  }
  // The modify's own part, the re-read record (without a lock) and its bookmark, each with its own result.
  std::vector<uint8_t> buffer(static_cast<size_t>(recSize) + bmSize + 3 * zvSubMessageHeadSize);
  // Behind the heads, the parts take 0, recSize and bmSize bytes. Counting a head as H, the record
  // lies at 2H and the bookmark at 3H + recSize, which ends exactly at the buffer's size.
  uint8_t* at = buffer.data();
  zvCreateSubMessage(at, aMessage->dmMsg & 0xFFFF, 0, nullptr, 0, false);
  at += zvSubMessageHeadSize;
  // Reads straight behind its head. The room is enough because Take has already refused a recSize
  // below the record length. A failure here does not revoke the modify; the code is reported in
  // this part's head.
  const TzvResult readResult = cursor->RecordGet(TzvLockType::zvltNoLock, at + zvSubMessageHeadSize);
  zvCreateSubMessage(at, zvnmCursorRecordGet, static_cast<uint32_t>(readResult), at + zvSubMessageHeadSize, recSize,
                     false);
  // Steps by recSize, not by the cursor's record length, so that the part has the length its head
  // states.
  at += zvSubMessageHeadSize + recSize;
  const TzvResult bookmarkResult = cursor->GetBookmark(at + zvSubMessageHeadSize, bmSize);
  zvCreateSubMessage(at, zvnmCursorGetBookmark, static_cast<uint32_t>(bookmarkResult), at + zvSubMessageHeadSize,
                     bmSize, false);
  // The message itself reports 0, since the modify has succeeded by now; the client finds the
  // other two results in the heads.
  TzvBaseTransport::Reply(255, 0, buffer.data(), static_cast<int32_t>(buffer.size()));
}

// Serves the second and third generation. The third may send a difference instead of a record, and
// the two ways part below: a record is copied and changed here, a difference is left to the engine
// to apply to the stored record.
void TzvServerCommandHandler::CursorRecordModify2(TzvDataMessage* aMessage) {
  const bool third = (aMessage->dmMsg & 0xFFFF) == zvnmCursorRecordModify3;
  TzvRequestReader reader(aMessage);
  const TzvBaseID cursorID = static_cast<TzvBaseID>(reader.ReadInteger());
  const bool releaseLock = reader.ReadBoolean();
  const uint32_t recSize = zvchCrSize(reader.ReadInteger());
  const uint8_t* data = zvchCrReadRecordList(aMessage, reader, recSize);
  // Stands between the record and the follow-up size in the third generation only, so the reads
  // before and after it must keep their places.
  const bool recordIsDiff = third ? reader.ReadBoolean() : false;
  const uint32_t recordSize2 = zvchCrSize(reader.ReadInteger());
  const uint32_t bookmarkSize = zvchCrSize(reader.ReadInteger());
  TzvRequestView::CheckBookmarkSize(bookmarkSize);
  const bool flipOrder = reader.ReadBoolean();
  // The third generation: the server's changes, a BLOB batch and the record's bookmark.
  bool returnChanges = false;
  TzvBlobBatchRequest batch;
  TzvBytes bookmark;
  if (third) {
    returnChanges = reader.ReadBoolean();
    bbrqRead(batch, reader);
    const int32_t bookmarkLen = reader.ReadInteger();
    // A bookmark is optional. Without one the vector stays empty, and the modify applies to the
    // record the cursor stands on.
    if (bookmarkLen > 0) {
      TzvRequestView::CheckBookmarkSize(static_cast<uint32_t>(bookmarkLen));
      bookmark.resize(static_cast<size_t>(bookmarkLen));
      reader.ReadBinary(bookmark.data(), bookmarkLen);
    }
  }

  const bool logOn = RequestLogOn();
  if (logOn) {
    LogRequest(aMessage, {zvFormat(u"  CursorID          [%s]", {CursorIDText(aMessage->dmSessionID, cursorID)}),
                          zvFormat(u"  ReleaseLck        [%s]", {releaseLock ? u"True" : u"False"}),
                          zvFormat(u"  RecSize           [%d]", {recSize}),
                          zvFormat(u"  RecordSiz2        [%d]", {recordSize2}),
                          zvFormat(u"  BookmkSize        [%d]", {bookmarkSize}),
                          zvFormat(u"  FlipOrder         [%s]", {flipOrder ? u"True" : u"False"})});
    if (third) {
      LogLine(zvFormat(u"  RecordIsDiff      [%s]", {recordIsDiff ? u"True" : u"False"}));
      LogLine(zvFormat(u"  ReturnChanges     [%s]", {returnChanges ? u"True" : u"False"}));
      LogBlobBatchRequest(u"  ", batch);
      if (!bookmark.empty()) LogBookmarkData(u"  ", nullptr, bookmark.data(), static_cast<uint32_t>(bookmark.size()));
    }
  }

  TzvRecordReply reply;
  InitRecordReply(reply, this);
  reply.rrBlobBatchRequest = &batch;
  // The cursor first: with the changes the operation's data is a record long.
  const bool resolved = RecordReplyLookupCursor(reply, aMessage->dmSessionID, cursorID) == 0;
  // The changes need the cursor's record length for their room, so they are dropped when the
  // lookup failed, and the reply then carries the error without data.
  const bool changes = returnChanges && resolved;
  if (changes) reply.rrCacheInfo = TzvRecordCacheInfo{1, 1};
  // Releasing the lock chooses mode 1, the current record or else a neighbour; keeping it chooses
  // mode 2, the current record alone.
  SetupRecordReply(reply, releaseLock ? 1 : 2, changes ? reply.rrCursor->RecordLength() : 0, recordSize2,
                   bookmarkSize, flipOrder);
  reply.rrCacheInfo = TzvRecordCacheInfo{};
  TzvchCrRecordCopy record;
  std::vector<uint8_t> asSent;
  TzvRecordDiff diff;
  if (resolved) {
    TzvAbstractCursor* cursor = reply.rrCursor;
    TzvRequestView::CheckRecordSize(recordSize2, cursor->RecordLength());
    if (recordIsDiff) {
      // The engine rebuilds the record from the stored one into a fresh buffer; it checks the difference itself.
      record.Fresh(cursor);
      // The difference stays in the message body and is only pointed to, so the body must remain
      // unchanged until RecordModify is done. Here recSize is the length of the difference, which
      // may be far below a record length, so Take's test does not apply.
      diff.rdDiff = data;
      diff.rdDiffSize = static_cast<int32_t>(recSize);
    } else {
      record.Take(cursor, data, recSize);
      // Kept before the BLOB batch alters the buffer. For a difference the same copy is rebuilt
      // further down, as the client has not sent a whole record.
      if (changes) zvchCrKeep(asSent, record.Buffer(), cursor->RecordLength());
    }
    ProcessBlobBatch(reply);
    // A fresh buffer has no fields yet into which BLOB results could be put. With a difference
    // they are handed to the engine together with it; with a whole record they are written into
    // the buffer at once.
    if (recordIsDiff) {
      if (reply.rrBlobBatchRequest != nullptr && reply.rrBlobBatchReply != zvrrNone) {
        diff.rdBlobBatch.rdbbRequest = &batch;
        diff.rdBlobBatch.rdbbReply = &reply.rrBlobBatchReplyEntries;
      }
    } else {
      ApplyBlobBatch(reply, record.Buffer());
    }
    // The move has to precede the read and the modify below, as both work on the record the cursor
    // stands on.
    if (reply.rrResult == 0 && !bookmark.empty())
      reply.rrResult = cursor->SetToBookmark(bookmark.data(), static_cast<uint32_t>(bookmark.size()));
    // The record as the client means it after a difference: the stored record with the difference applied, read
    // before the modify (without a lock) and rebuilt once the engine accepted the difference.
    if (reply.rrResult == 0 && recordIsDiff && changes) {
      // Has the same four bytes of zero padding as the copy of a sent record, since it goes
      // through the same compressor functions.
      asSent.assign(cursor->RecordLength() + 4u, 0);
      // A failed read does not stop the modify. Clearing the vector records that no comparison is
      // possible, and the whole record goes back later.
      if (cursor->RecordGet(TzvLockType::zvltNoLock, asSent.data()) != 0) asSent.clear();
    }
    // Exactly one source is given to the engine: the filled buffer with nil, or the empty buffer
    // with the difference. In both cases the buffer holds the stored record afterwards.
    if (reply.rrResult == 0)
      reply.rrResult = cursor->RecordModify(record.Buffer(), releaseLock, recordIsDiff ? &diff : nullptr);
    // Only an accepted difference is applied here, so its content has passed the engine's check
    // before it is unpacked.
    if (reply.rrResult == 0 && recordIsDiff && !asSent.empty() && cursor->DCI() != nullptr) {
      // The result needs a buffer of its own because unpacking reads the old record while it
      // writes the new one. The swap then puts it in the old one's place.
      std::vector<uint8_t> sent(asSent.size(), 0);
      dciDecompress(cursor->DCI(), asSent.data(), data, static_cast<int32_t>(recSize), sent.data());
      asSent.swap(sent);
    }
  }
  CheckCacheInvalid(reply, TzvRecordCacheInfo{});
  // Without the record as the client means it (the read before a difference failed) the whole record goes back.
  if (changes && reply.rrResult == 0 && reply.DataPtr() != nullptr)
    zvchCrReturnChanges(reply, asSent.empty() ? nullptr : asSent.data(), record.Buffer());
  if (logOn) LogResult(reply.rrResult);
  SendRecordReply(reply, aMessage->dmMsg);
}

// ---- deletes and locks ---------------------------------------------------------------------------------------------

namespace {

// Packed fields of the deletes and lock releases (after the cursor ID at 0).
constexpr intptr_t zvchCrDelRecordSizeAt = 4;
// The delete's fields are three words at 4, 6 and 8 and a flag at 10.
constexpr intptr_t zvchCrDelRecordSize2At = 6;
constexpr intptr_t zvchCrDelBookmkSizeAt = 8;
constexpr intptr_t zvchCrDelFlipOrderAt = 10;
constexpr intptr_t zvchCrRelAllLocksAt = 4;
// The release starts with a flag at 4, so its words lie at 5 and 7 and two more flags at 9 and 10.
// Both layouts end at 11, which is why the fields behind can share their offsets.
constexpr intptr_t zvchCrRelRecordSizeAt = 5;
constexpr intptr_t zvchCrRelBookmkSizeAt = 7;
constexpr intptr_t zvchCrRelFlipOrderAt = 9;
constexpr intptr_t zvchCrRelCancelBlobsAt = 10;
// Shared by the third and cached generations of both.
constexpr intptr_t zvchCrBookmarkLen3At = 11;
constexpr intptr_t zvchCrVariable3At = 13;
// The same offset as the bookmark of the third generation: the cached ones put 16 bytes of cache
// info here, then the counts at 29 and 30.
constexpr intptr_t zvchCrSyncInfoAt = 13;
constexpr intptr_t zvchCrMarkedCount3At = 29;
constexpr intptr_t zvchCrKnownCount3At = 30;
constexpr intptr_t zvchCrVariableCachedAt = 32;
// Again shared: the first cached form has its variable part at 32, the second puts another 16
// bytes of cache info there and moves the variable part to 48.
constexpr intptr_t zvchCrDeleteInfoAt = 32;
constexpr intptr_t zvchCrVariableCached2At = 48;

// The bookmark and cached parts of the third (aGeneration 3), cached (4) and second cached (5) forms.
void zvchCrReadTail(const TzvRequestView& aView, int aGeneration, TzvRecordCacheInfo& aSync,
                    TzvRecordCacheInfo& aDelete, TzvchCrVariablePart& aPart) {
  // The first two generations end before the tail. The caller's values stay as they were, which is
  // why the handlers pass them in empty.
  if (aGeneration < 3) return;
  const uint32_t bookmarkLen = aView.Word(zvchCrBookmarkLen3At);
  if (aGeneration == 3) {
    // The third generation has a bookmark but no BLOB lists, so both counts are given as 0 and not
    // read.
    zvchCrReadVariablePart(aView, zvchCrVariable3At, bookmarkLen, 0, 0, aPart);
    return;
  }
  aSync = aView.CacheInfo(zvchCrSyncInfoAt);
  if (aGeneration == 5) aDelete = aView.CacheInfo(zvchCrDeleteInfoAt);
  zvchCrReadVariablePart(aView, aGeneration == 5 ? zvchCrVariableCached2At : zvchCrVariableCachedAt, bookmarkLen,
                         aView.Byte(zvchCrMarkedCount3At), aView.Word(zvchCrKnownCount3At), aPart);
}

// Lends the lists to the reply, so the part must outlive the sending. The bookmark is not passed
// on; the handlers apply it to the cursor themselves.
void zvchCrUsePart(TzvRecordReply& aReply, TzvchCrVariablePart& aPart) {
  aReply.rrMarkedBlobs = aPart.Marked.empty() ? nullptr : &aPart.Marked;
  aReply.rrKnownBlobCount = static_cast<int32_t>(aPart.Known.size());
  aReply.rrKnownBlobNrs = aPart.Known.empty() ? nullptr : aPart.Known.data();
}

} // namespace

// Turns the message ID into a generation number, and each later generation reads what the earlier
// ones had plus its own fields. Deleting can return the deleted record, a follow-up record with
// bookmark, and a cache answer for each of the two.
void TzvServerCommandHandler::CursorRecordDelete(TzvDataMessage* aMessage) {
  const TzvMsgID id = aMessage->dmMsg & 0xFFFF;
  int generation = 1;
  if (id == zvnmCursorRecordDelete2) generation = 2;
  if (id == zvnmCursorRecordDelete3) generation = 3;
  if (id == zvnmCursorRecordDeleteCached) generation = 4;
  if (id == zvnmCursorRecordDeleteCached2) generation = 5;
  const TzvRequestView request(aMessage);
  const TzvBaseID cursorID = request.BaseID(0);
  const uint32_t recordSize = request.Word(zvchCrDelRecordSizeAt);
  uint32_t recordSize2 = 0;
  uint32_t bookmarkSize = 0;
  bool flipOrder = false;
  if (generation >= 2) {
    recordSize2 = request.Word(zvchCrDelRecordSize2At);
    bookmarkSize = request.Word(zvchCrDelBookmkSizeAt);
    TzvRequestView::CheckBookmarkSize(bookmarkSize);
    flipOrder = request.Boolean(zvchCrDelFlipOrderAt);
  }
  TzvRecordCacheInfo syncInfo{};
  TzvRecordCacheInfo deleteInfo{};
  TzvchCrVariablePart part;
  zvchCrReadTail(request, generation, syncInfo, deleteInfo, part);

  const bool logOn = RequestLogOn();
  if (logOn) {
    LogRequest(aMessage, {zvFormat(u"  CursorID          [%s]", {CursorIDText(aMessage->dmSessionID, cursorID)}),
                          zvFormat(u"  RecordSize        [%d]", {recordSize}),
                          zvFormat(u"  RecordSiz2        [%d]", {recordSize2}),
                          zvFormat(u"  BookmkSize        [%d]", {bookmarkSize}),
                          zvFormat(u"  FlipOrder         [%s]", {flipOrder ? u"True" : u"False"})});
    if (generation >= 4) LogCacheInfo(u"  ", syncInfo, u"Sync");
    if (generation >= 5) LogCacheInfo(u"  ", deleteInfo, u"Delete");
  }

  TzvRecordReply reply;
  InitRecordReply(reply, this);
  // Two cache infos with different aims: this one belongs to the record read after the delete, the
  // next one to the record that is deleted.
  reply.rrCacheInfo = syncInfo;
  reply.rrMainCacheInfo = deleteInfo;
  zvchCrUsePart(reply, part);
  // After a delete the position has no record of its own, so mode 1 goes on to a neighbour. The
  // first generation asks for no follow-up at all.
  SetupRecordReply(reply, generation == 1 ? 0 : 1, recordSize, recordSize2, bookmarkSize, flipOrder);
  PzvRecordBuffer deleted = nullptr;
  // Frees the buffer on every way out, including an exception. It holds references, so it sees a
  // buffer allocated later and a pointer set back to nil. It is declared after the reply and thus
  // destroyed before it, while rrCursor can still be read.
  struct TzvchCrFreeDeleted {
    TzvRecordReply& Reply;
    PzvRecordBuffer& Buffer;
    ~TzvchCrFreeDeleted() {
      if (Buffer != nullptr && Reply.rrCursor != nullptr) Reply.rrCursor->RecordBufferFree(Buffer);
    }
  } freeDeleted{reply, deleted};
  if (RecordReplyLookupCursor(reply, aMessage->dmSessionID, cursorID) == 0) {
    TzvAbstractCursor* cursor = reply.rrCursor;
    TzvRequestView::CheckRecordSize(recordSize, cursor->RecordLength());
    TzvRequestView::CheckRecordSize(recordSize2, cursor->RecordLength());
    // The client gave cache info but wants no record bytes. The deleted record is still needed to
    // compare with that info, so it is read into a buffer outside the reply.
    if (rciIsValid(reply.rrMainCacheInfo) && recordSize == 0) deleted = cursor->RecordBufferAlloc();
    if (part.BookmarkLen > 0)
      reply.rrResult = cursor->SetToBookmark(const_cast<uint8_t*>(part.Bookmark), part.BookmarkLen);
    if (reply.rrResult == 0)
      reply.rrResult = cursor->RecordDelete(deleted != nullptr ? deleted : reply.DataPtr(), 0);
    // Without a deleted record there is nothing to compare. Setting the pointer to nil keeps the
    // cache check from using the freed buffer and the guard from freeing it again.
    if (reply.rrResult != 0 && deleted != nullptr) {
      cursor->RecordBufferFree(deleted);
      deleted = nullptr;
    }
  }
  CheckCacheInvalid(reply, reply.rrMainCacheInfo);
  // Gets the separate buffer when one was used, and nil when the record, if any, is in the reply's
  // data area.
  CheckRecordCache(reply, reply.rrMainCacheInfo, deleted, 1);
  if (logOn) LogResult(reply.rrResult);
  SendRecordReply(reply, aMessage->dmMsg);
}

void TzvServerCommandHandler::CursorRecordIsLocked(TzvDataMessage* aMessage) {
  const TzvRequestView request(aMessage);
  const TzvBaseID cursorID = request.BaseID(0);
  const TzvLockType lockType = zvchCrLockTypeOf(request.Byte(zvchCrLockTypeAt));
  const bool logOn = RequestLogOn();
  if (logOn)
    LogRequest(aMessage, {zvFormat(u"  CursorID          [%s]", {CursorIDText(aMessage->dmSessionID, cursorID)}),
                          zvFormat(u"  LockType          [%s]", {zvchCrLockTypeName(lockType)})});
  // One byte is sent whatever happens. It stays 0 after a failed lookup or query, so it means
  // something only together with result 0.
  uint8_t answer = 0;
  TzvAbstractCursor* cursor = nullptr;
  TzvResult result = TzvAbstractServerObject::LookupByID(aMessage->dmSessionID, cursorID, cursor);
  if (result == 0) {
    TzvLockPresent present = TzvLockPresent::lpNotAtAll;
    result = cursor->RecordIsLocked(lockType, present);
    if (result == 0) answer = static_cast<uint8_t>(present);
  }
  if (logOn && LogResult(result)) LogLine(zvFormat(u"  LockPrsnt         [%d]", {answer}));
  TzvBaseTransport::Reply(aMessage->dmMsg, static_cast<uint32_t>(result), &answer, 1);
}

// Builds on the same generation scheme as the delete, but has no fifth form. The second generation
// adds the two sizes, the third the flags for order and BLOBs, the cached one the sync info and
// BLOB lists.
void TzvServerCommandHandler::CursorRecordLockRelease(TzvDataMessage* aMessage) {
  const TzvMsgID id = aMessage->dmMsg & 0xFFFF;
  int generation = 1;
  if (id == zvnmCursorRecordLockRelease2) generation = 2;
  if (id == zvnmCursorRecordLockRelease3) generation = 3;
  if (id == zvnmCursorRecordLockReleaseCached) generation = 4;
  const TzvRequestView request(aMessage);
  const TzvBaseID cursorID = request.BaseID(0);
  const bool allLocks = request.Boolean(zvchCrRelAllLocksAt);
  uint32_t recordSize = 0;
  uint32_t bookmarkSize = 0;
  bool flipOrder = false;
  bool cancelBlobs = false;
  if (generation >= 2) {
    recordSize = request.Word(zvchCrRelRecordSizeAt);
    bookmarkSize = request.Word(zvchCrRelBookmkSizeAt);
    TzvRequestView::CheckBookmarkSize(bookmarkSize);
  }
  if (generation >= 3) {
    flipOrder = request.Boolean(zvchCrRelFlipOrderAt);
    cancelBlobs = request.Boolean(zvchCrRelCancelBlobsAt);
  }
  TzvRecordCacheInfo syncInfo{};
  // Required by zvchCrReadTail, which fills it for generation 5 alone; the number here ends at 4,
  // so it stays empty.
  TzvRecordCacheInfo unused{};
  TzvchCrVariablePart part;
  zvchCrReadTail(request, generation, syncInfo, unused, part);

  const bool logOn = RequestLogOn();
  if (logOn)
    LogRequest(aMessage, {zvFormat(u"  CursorID          [%s]", {CursorIDText(aMessage->dmSessionID, cursorID)}),
                          zvFormat(u"  AllLocks          [%s]", {allLocks ? u"True" : u"False"}),
                          zvFormat(u"  RecordSize        [%d]", {recordSize}),
                          zvFormat(u"  BookmkSize        [%d]", {bookmarkSize}),
                          zvFormat(u"  FlipOrder         [%s]", {flipOrder ? u"True" : u"False"}),
                          zvFormat(u"  CancelBlobs       [%s]", {cancelBlobs ? u"True" : u"False"})});

  TzvRecordReply reply;
  InitRecordReply(reply, this);
  reply.rrCacheInfo = syncInfo;
  zvchCrUsePart(reply, part);
  // No follow-up for the first generation, the current record for the second, and for the later
  // ones the current record or else a neighbour.
  const uint8_t mode = generation == 1 ? 0 : (generation == 2 ? 2 : 1);
  SetupRecordReply(reply, mode, 0, recordSize, bookmarkSize, flipOrder);
  if (RecordReplyLookupCursor(reply, aMessage->dmSessionID, cursorID) == 0) {
    TzvRequestView::CheckRecordSize(recordSize, reply.rrCursor->RecordLength());
    // The bookmark comes first because the release works on the cursor's position. If the move
    // fails, no lock is released and the client gets the code of the move.
    if (part.BookmarkLen > 0)
      reply.rrResult = reply.rrCursor->SetToBookmark(const_cast<uint8_t*>(part.Bookmark), part.BookmarkLen);
    if (reply.rrResult == 0) reply.rrResult = reply.rrCursor->RecordLockRelease(allLocks, cancelBlobs);
  }
  if (logOn) LogResult(reply.rrResult);
  SendRecordReply(reply, aMessage->dmMsg);
}
