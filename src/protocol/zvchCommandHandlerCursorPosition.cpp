// Handlers of the cursor's positioning: beginning and end (769, 771, 773, 774, 2053, 2054), another cursor (770, 775,
// 2055), bookmarks handed out, compared and set (785-788, 2068), and record numbers (790-793, 2072). The later forms
// bring back the record reached and its bookmark through the record reply.
//
// Bookmarks, counts and in-place parts are read through the request view, so none reaches past its body; a
// bookmark is never larger than 24 + 65,536 bytes (9986 before anything is allocated), and a record size that is
// not 0 is at least the cursor's record length.
#include "zvchCommandHandler.h"

#include <cstring>
#include <vector>

#include "zvllConst.h"
#include "zvllEndian.h"
#include "zvllException.h"
#include "zvllTransport.h"

namespace {

// 770.
constexpr intptr_t zvchCpSourceIDAt = 4;
// 773, 774, 2053, 2054.
constexpr intptr_t zvchCpRecordSizeAt = 4;
// The packed fields follow each other without gaps: the record size ends at 6, this size at 8, the
// 16 bytes of cache info at 24, the one-byte marked count at 25 and the two-byte known count at
// 27. Moving one of them shifts everything behind it. The fields from 8 on are read for the cached
// requests only.
constexpr intptr_t zvchCpBookmkSizeAt = 6;
constexpr intptr_t zvchCpCacheInfoAt = 8;
constexpr intptr_t zvchCpMarkedCountAt = 24;
constexpr intptr_t zvchCpKnownCountAt = 25;
constexpr intptr_t zvchCpBlobPartsAt = 27;
// 785.
constexpr intptr_t zvchCpBMSizeAt = 4;
// 790, 793.
constexpr intptr_t zvchCpFlipOrderAt = 4;
// Present only in the second form: the length starts right after the one-byte flip flag at 4 and
// takes two bytes, so the bookmark itself begins at 7.
constexpr intptr_t zvchCpBookmarkLenAt = 5;
constexpr intptr_t zvchCpBookmarkAt = 7;
// 791.
constexpr intptr_t zvchCpRecNoAt = 4;
// The record number takes the four bytes 4 to 7, which puts the flag at 8.
constexpr intptr_t zvchCpRecNoFlipAt = 8;

const char16_t* zvchCpBool(bool aValue) noexcept {
  return aValue ? u"True" : u"False";
}

// A value outside the three lock types gives "?" instead of failing. The text goes into the log
// and nowhere else, and the caller has already range-checked the number it cast.
const char16_t* zvchCpLockTypeName(TzvLockType aLockType) noexcept {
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

// Every request log of these handlers starts with this line. The session has to be passed along
// because CursorIDText needs it together with the ID. Callers build the line only while logging is
// on, so a quiet server does not pay for the text.
TzvString zvchCpCursorLine(TzvServerCommandHandler& aHandler, TzvDataMessage* aMessage, TzvBaseID aCursorID) {
  return zvFormat(u"  CursorID          [%s]", {aHandler.CursorIDText(aMessage->dmSessionID, aCursorID)});
}

// A size a typed request gives: negative ones are refused (9986).
uint32_t zvchCpSize(int32_t aValue) {
  // The sign must be tested before the cast: -1 would otherwise turn into 4,294,967,295 and be
  // taken for a huge size.
  if (aValue < 0) TzvRequestView::RaiseInvalid();
  return static_cast<uint32_t>(aValue);
}

// The marked-BLOB words and known BLOB numbers at aOffset of a packed request, copied out.
struct TzvchCpBlobParts {
  // The two vectors own the memory that Use lends to the record reply. The handlers therefore
  // declare this struct before the reply and keep both until the reply is sent.
  TzvMarkedBlobsByBlobIdx Marked;
  TzvBlobNrs Known;
  // The words come first with 4 bytes each, the numbers follow directly with 8 bytes each. With an
  // offset of 27, two marked words and three known numbers, the words fill 27 to 34 and the
  // numbers 35 to 58. The counts arrive in one and two bytes, so the products stay far from an
  // overflow.
  void Read(const TzvRequestView& aView, intptr_t aOffset, uint32_t aMarkedCount, uint32_t aKnownCount) {
    // The bytes are asked for before the vector is sized, so a count the body cannot back ends the
    // request here and no memory is taken for it. The same order holds for the numbers below.
    const uint8_t* words = aView.Bytes(aOffset, static_cast<intptr_t>(aMarkedCount) * 4);
    Marked.resize(aMarkedCount);
    for (uint32_t i = 0; i < aMarkedCount; ++i)
      Marked[i] = zvReadUInt32LE(words + 4 * i);
    const uint8_t* numbers =
        aView.Bytes(aOffset + static_cast<intptr_t>(aMarkedCount) * 4, static_cast<intptr_t>(aKnownCount) * 8);
    Known.resize(aKnownCount);
    for (uint32_t i = 0; i < aKnownCount; ++i)
      Known[i] = zvReadInt64LE(numbers + 8 * i);
  }
  // The typed form carries its own counts. The order is fixed by the message: marked words first,
  // then known numbers.
  void ReadTyped(TzvReader& aReader) {
    mbbbiRead(Marked, aReader);
    bnsRead(Known, aReader);
  }
  // Lends pointers without copying, and hands over nil for an empty list. The vectors must not be
  // resized afterwards. The handlers call it after InitRecordReply and before SetupRecordReply.
  void Use(TzvRecordReply& aReply) {
    aReply.rrMarkedBlobs = Marked.empty() ? nullptr : &Marked;
    aReply.rrKnownBlobCount = static_cast<int32_t>(Known.size());
    aReply.rrKnownBlobNrs = Known.empty() ? nullptr : Known.data();
  }
};

// A bookmark of a typed request: aSize raw bytes between list markers. The bytes must lie in the body and the size
// must be one of a bookmark, before anything is allocated.
TzvBytes zvchCpReadListBookmark(TzvDataMessage* aMessage, TzvDataMessageReader& aReader, int32_t aSize) {
  // A negative size is answered with a range error, not with 9986, and has to be caught before the
  // cast below makes it a large positive one.
  if (aSize < 0) throw ERangeError(u"A bookmark size must not be negative");
  TzvRequestView::CheckBookmarkSize(static_cast<uint32_t>(aSize));
  aReader.ReadListBegin();
  // The view starts where the reader stands, so the list marker must already be consumed;
  // otherwise the marker's bytes would be counted as part of the bookmark.
  TzvRequestView::After(aMessage, aReader).Require(0, aSize);
  TzvBytes bookmark(static_cast<size_t>(aSize));
  if (aSize > 0) aReader.Read(bookmark.data(), aSize);
  // The end marker is read for size 0 as well. It leaves the reader on the next field, which in a
  // comparison is the start of the second bookmark.
  aReader.ReadListEnd();
  return bookmark;
}

// A bookmark of a typed request as a length Integer and, when above 0, a binary value of that length.
TzvBytes zvchCpReadBinaryBookmark(TzvDataMessage* aMessage, TzvDataMessageReader& aReader) {
  // Only a length above 0 is followed by a value. In the other case nothing more is consumed and
  // the empty result tells the caller that there is no bookmark.
  const int32_t length = aReader.ReadInteger();
  TzvBytes bookmark;
  if (length > 0) {
    TzvRequestView::CheckBookmarkSize(static_cast<uint32_t>(length));
    TzvRequestView::After(aMessage, aReader).Require(0, length);
    bookmark.resize(static_cast<size_t>(length));
    aReader.ReadBinary(bookmark.data(), length);
  }
  return bookmark;
}

} // namespace

// ---- begin, end, another cursor ------------------------------------------------------------------------------------

void TzvServerCommandHandler::CursorSetToBeginEnd(TzvDataMessage* aMessage) {
  // Only the low 16 bits name the request, so they alone are compared; the reply gets the full
  // dmMsg back.
  const bool toBegin = (aMessage->dmMsg & 0xFFFF) == zvnmCursorSetToBegin;
  const TzvRequestView request(aMessage);
  const TzvBaseID cursorID = request.BaseID(0);
  const bool logOn = RequestLogOn();
  if (logOn) LogRequest(aMessage, {zvchCpCursorLine(*this, aMessage, cursorID)});
  TzvAbstractCursor* cursor = nullptr;
  TzvResult result = TzvAbstractServerObject::LookupByID(aMessage->dmSessionID, cursorID, cursor);
  // The cursor pointer is used only after a lookup that gave 0. A failed lookup skips the move,
  // and its code becomes the answer.
  if (result == 0) result = toBegin ? cursor->SetToBegin() : cursor->SetToEnd();
  if (logOn) LogResult(result);
  TzvBaseTransport::Reply(aMessage->dmMsg, static_cast<uint32_t>(result), nullptr, 0);
}

// One body serves four requests, told apart by two flags. The cached end request, for example,
// gives toBegin false and cached true, so the cache fields are read, the cursor goes to the end
// and the follow-up read runs in mode 7.
void TzvServerCommandHandler::CursorSetToBeginEnd2(TzvDataMessage* aMessage) {
  const TzvMsgID id = aMessage->dmMsg & 0xFFFF;
  const bool toBegin = id == zvnmCursorSetToBegin2 || id == zvnmCursorSetToBeginCached;
  const bool cached = id == zvnmCursorSetToBeginCached || id == zvnmCursorSetToEndCached;
  const TzvRequestView request(aMessage);
  const TzvBaseID cursorID = request.BaseID(0);
  const uint32_t recordSize = request.Word(zvchCpRecordSizeAt);
  const uint32_t bookmarkSize = request.Word(zvchCpBookmkSizeAt);
  TzvRequestView::CheckBookmarkSize(bookmarkSize);
  // Stays all zero for the forms without a cache, and is handed to the reply like that.
  TzvRecordCacheInfo cacheInfo{};
  TzvchCpBlobParts blobs;
  if (cached) {
    cacheInfo = request.CacheInfo(zvchCpCacheInfoAt);
    blobs.Read(request, zvchCpBlobPartsAt, request.Byte(zvchCpMarkedCountAt), request.Word(zvchCpKnownCountAt));
  }
  const bool logOn = RequestLogOn();
  if (logOn) {
    LogRequest(aMessage, {zvchCpCursorLine(*this, aMessage, cursorID),
                          zvFormat(u"  RecordSize        [%d]", {recordSize}),
                          zvFormat(u"  BookmkSize        [%d]", {bookmarkSize})});
    if (cached) LogCacheInfo(u"  ", cacheInfo);
  }
  TzvRecordReply reply;
  InitRecordReply(reply, this);
  // The cache info and BLOB lists have to be in the reply before SetupRecordReply runs, since the
  // setup lays out the answer and reserves the cache slot from them.
  reply.rrCacheInfo = cacheInfo;
  blobs.Use(reply);
  // From the beginning the next record is the first one; from the end the prior record is the last one.
  SetupRecordReply(reply, toBegin ? 6 : 7, 0, recordSize, bookmarkSize, false);
  if (RecordReplyLookupCursor(reply, aMessage->dmSessionID, cursorID) == 0) {
    // The record length is known only once the cursor is found. The test still comes before the
    // move, so a refused request leaves the position as it was. With a record length of 100, sizes
    // 0 and 100 pass and 60 is refused.
    TzvRequestView::CheckRecordSize(recordSize, reply.rrCursor->RecordLength());
    reply.rrResult = toBegin ? reply.rrCursor->SetToBegin() : reply.rrCursor->SetToEnd();
  }
  if (logOn) LogResult(reply.rrResult);
  SendRecordReply(reply, aMessage->dmMsg);
}

void TzvServerCommandHandler::CursorSetToCursor(TzvDataMessage* aMessage) {
  const TzvRequestView request(aMessage);
  const TzvBaseID cursorID = request.BaseID(0);
  const TzvBaseID sourceID = request.BaseID(zvchCpSourceIDAt);
  const bool logOn = RequestLogOn();
  if (logOn)
    LogRequest(aMessage, {zvchCpCursorLine(*this, aMessage, cursorID),
                          zvFormat(u"  SourceID          [%s]", {CursorIDText(aMessage->dmSessionID, sourceID)})});
  TzvAbstractCursor* cursor = nullptr;
  TzvAbstractCursor* source = nullptr;
  // Both IDs are looked up in the session of the message, the target first. When neither exists,
  // the client gets the code of the target's lookup.
  TzvResult result = TzvAbstractServerObject::LookupByID(aMessage->dmSessionID, cursorID, cursor);
  if (result == 0) result = TzvAbstractServerObject::LookupByID(aMessage->dmSessionID, sourceID, source);
  if (result == 0) result = cursor->SetToCursor(source);
  if (logOn) LogResult(result);
  TzvBaseTransport::Reply(aMessage->dmMsg, static_cast<uint32_t>(result), nullptr, 0);
}

// Does what the plain form does and then lets the record reply read the record reached. The reads
// follow the order of the fields in the message, so none may be moved or skipped: each one starts
// where the last one ended.
void TzvServerCommandHandler::CursorSetToCursor2(TzvDataMessage* aMessage) {
  const bool cached = (aMessage->dmMsg & 0xFFFF) == zvnmCursorSetToCursorCached;
  TzvRequestReader reader(aMessage);
  const auto cursorID = static_cast<TzvBaseID>(reader.ReadInteger());
  const auto sourceID = static_cast<TzvBaseID>(reader.ReadInteger());
  const bool flipOrder = reader.ReadBoolean();
  const uint32_t recordSize = zvchCpSize(reader.ReadInteger());
  const uint32_t bookmarkSize = zvchCpSize(reader.ReadInteger());
  TzvRequestView::CheckBookmarkSize(bookmarkSize);
  TzvRecordCacheInfo cacheInfo{};
  TzvBytes bookmark;
  TzvchCpBlobParts blobs;
  if (cached) {
    // Cache info, bookmark and BLOB lists stand in this order at the end of the cached form only.
    // The plain form leaves all three empty, so no bookmark is applied to the source below.
    rciRead(cacheInfo, reader);
    bookmark = zvchCpReadBinaryBookmark(aMessage, reader);
    blobs.ReadTyped(reader);
  }
  const bool logOn = RequestLogOn();
  if (logOn) {
    LogRequest(aMessage, {zvchCpCursorLine(*this, aMessage, cursorID),
                          zvFormat(u"  SourceID          [%s]", {CursorIDText(aMessage->dmSessionID, sourceID)}),
                          zvFormat(u"  FlipOrder         [%s]", {zvchCpBool(flipOrder)}),
                          zvFormat(u"  RecordSize        [%d]", {recordSize}),
                          zvFormat(u"  BookmkSize        [%d]", {bookmarkSize})});
    if (cached) LogCacheInfo(u"  ", cacheInfo);
    if (!bookmark.empty()) LogBookmarkData(u"  ", nullptr, bookmark.data(), static_cast<uint32_t>(bookmark.size()));
  }
  TzvRecordReply reply;
  InitRecordReply(reply, this);
  reply.rrCacheInfo = cacheInfo;
  blobs.Use(reply);
  // Mode 2 reads the current record: after SetToCursor the cursor already stands on the record
  // wanted, so no step to a neighbour is needed.
  SetupRecordReply(reply, 2, 0, recordSize, bookmarkSize, flipOrder);
  if (RecordReplyLookupCursor(reply, aMessage->dmSessionID, cursorID) == 0) {
    TzvRequestView::CheckRecordSize(recordSize, reply.rrCursor->RecordLength());
    TzvAbstractCursor* source = nullptr;
    // The source's code goes into rrResult, so an unknown source is answered through the record
    // reply like any other failure, and the two steps below are skipped.
    reply.rrResult = TzvAbstractServerObject::LookupByID(aMessage->dmSessionID, sourceID, source);
    // The client's bookmark is one of the source cursor: the source moves to it, then the cursor to the source.
    if (reply.rrResult == 0 && !bookmark.empty())
      reply.rrResult = source->SetToBookmark(bookmark.data(), static_cast<uint32_t>(bookmark.size()));
    // The source keeps the position its bookmark gave it; nothing here moves it back. Copying the
    // position before the bookmark was applied would take over the source's old place.
    if (reply.rrResult == 0) reply.rrResult = reply.rrCursor->SetToCursor(source);
  }
  if (logOn) LogResult(reply.rrResult);
  SendRecordReply(reply, aMessage->dmMsg);
}

// ---- bookmarks -----------------------------------------------------------------------------------------------------

void TzvServerCommandHandler::CursorGetBookmark(TzvDataMessage* aMessage) {
  const TzvRequestView request(aMessage);
  const TzvBaseID cursorID = request.BaseID(0);
  const int32_t sizeValue = request.Integer(zvchCpBMSizeAt);
  if (sizeValue < 0) throw ERangeError(u"A bookmark size must not be negative");
  // No bookmark is larger: a larger size is refused before anything is allocated.
  const auto size = static_cast<uint32_t>(sizeValue);
  TzvRequestView::CheckBookmarkSize(size);
  const bool logOn = RequestLogOn();
  if (logOn)
    LogRequest(aMessage, {zvchCpCursorLine(*this, aMessage, cursorID), zvFormat(u"  BMSize            [%d]", {size})});
  TzvAbstractCursor* cursor = nullptr;
  TzvResult result = TzvAbstractServerObject::LookupByID(aMessage->dmSessionID, cursorID, cursor);
  // An unknown cursor is answered without data, whereas a failing GetBookmark below still returns
  // as many bytes as were asked for.
  if (result != 0) {
    if (logOn) LogResult(result);
    TzvBaseTransport::Reply(aMessage->dmMsg, static_cast<uint32_t>(result), nullptr, 0);
    return;
  }
  // A size of 0 gives an empty vector, whose data pointer must not be relied on. That is why nil
  // is passed explicitly, both to the cursor and to the reply.
  TzvBytes bookmark(size);
  result = cursor->GetBookmark(bookmark.empty() ? nullptr : bookmark.data(), size);
  // BMSize bytes whatever the result; zeros after a failure.
  if (result != 0) std::fill(bookmark.begin(), bookmark.end(), 0);
  if (logOn && LogResult(result)) LogBookmarkData(u"  ", cursor, bookmark.data(), size);
  TzvBaseTransport::Reply(aMessage->dmMsg, static_cast<uint32_t>(result), bookmark.empty() ? nullptr : bookmark.data(),
                          static_cast<int32_t>(size));
}

// One size holds for both bookmarks, so bookmarks of different lengths cannot be compared. They
// are read completely before the cursor is looked up.
void TzvServerCommandHandler::CursorCompareBookmarks(TzvDataMessage* aMessage) {
  TzvRequestReader reader(aMessage);
  const auto cursorID = static_cast<TzvBaseID>(reader.ReadInteger());
  const int32_t size = reader.ReadInteger();
  TzvBytes bookmark1 = zvchCpReadListBookmark(aMessage, reader, size);
  TzvBytes bookmark2 = zvchCpReadListBookmark(aMessage, reader, size);
  const bool logOn = RequestLogOn();
  if (logOn) {
    LogRequest(aMessage, {zvchCpCursorLine(*this, aMessage, cursorID), zvFormat(u"  BMSize            [%d]", {size})});
    // Both bookmarks, whether the cursor resolves or not.
    LogBookmarkData(u"  ", nullptr, bookmark1.data(), static_cast<uint32_t>(size));
    LogBookmarkData(u"  ", nullptr, bookmark2.data(), static_cast<uint32_t>(size));
  }
  TzvAbstractCursor* cursor = nullptr;
  TzvResult result = TzvAbstractServerObject::LookupByID(aMessage->dmSessionID, cursorID, cursor);
  TzvValueRelationship relation = 0;
  // The empty bookmark is refused only for a cursor that exists; with an unknown cursor ID the
  // client gets the lookup's code instead.
  if (result == 0) {
    // An empty bookmark is none: the comparison would read a header from it.
    if (size == 0) TzvRequestView::RaiseInvalid();
    result = cursor->CompareBookmarks(bookmark1.data(), bookmark2.data(), static_cast<uint32_t>(size), relation);
  }
  // Only the sign goes out, in one byte: a relation of -7 becomes -1 and is sent as 0xFF, 12
  // becomes 1. A failure sends 0 too, which is also the answer for equal bookmarks, so the result
  // code has to be looked at first.
  const int8_t answer = result == 0 ? static_cast<int8_t>(relation < 0 ? -1 : (relation > 0 ? 1 : 0)) : 0;
  const uint8_t reply[1] = {static_cast<uint8_t>(answer)};
  if (logOn && LogResult(result)) LogLine(zvFormat(u"  CompRslt          [%d]", {static_cast<int32_t>(answer)}));
  TzvBaseTransport::Reply(aMessage->dmMsg, static_cast<uint32_t>(result), reply, sizeof(reply));
}

// Three forms share this body. The first ends after the bookmark and leaves recordMsg at 0, so no
// record follows; the second adds what to read afterwards, and the cached one appends cache info
// and BLOB lists.
void TzvServerCommandHandler::CursorSetToBookmark(TzvDataMessage* aMessage) {
  const TzvMsgID id = aMessage->dmMsg & 0xFFFF;
  const bool second = id != zvnmCursorSetToBookmark;
  const bool cached = id == zvnmCursorSetToBookmarkCached;
  TzvRequestReader reader(aMessage);
  const auto cursorID = static_cast<TzvBaseID>(reader.ReadInteger());
  const int32_t size = reader.ReadInteger();
  TzvBytes bookmark = zvchCpReadListBookmark(aMessage, reader, size);
  int32_t recordMsg = 0;
  uint32_t recordSize = 0;
  TzvLockType lockType = TzvLockType::zvltNoLock;
  uint32_t bookmarkSize = 0;
  bool flipOrder = false;
  TzvRecordCacheInfo cacheInfo{};
  TzvchCpBlobParts blobs;
  if (second) {
    recordMsg = reader.ReadInteger();
    if (recordMsg < 0) throw ERangeError(u"The record message must not be negative");
    recordSize = zvchCpSize(reader.ReadInteger());
    const int32_t lockValue = reader.ReadInteger();
    // The number is tested before the cast, so the enumeration never holds a value outside its
    // range.
    if (lockValue < 0 || lockValue > static_cast<int32_t>(TzvLockType::zvltWriteLock)) TzvRequestView::RaiseInvalid();
    lockType = static_cast<TzvLockType>(lockValue);
    bookmarkSize = zvchCpSize(reader.ReadInteger());
    TzvRequestView::CheckBookmarkSize(bookmarkSize);
    flipOrder = reader.ReadBoolean();
    if (cached) {
      rciRead(cacheInfo, reader);
      blobs.ReadTyped(reader);
    }
  }
  const bool logOn = RequestLogOn();
  if (logOn) {
    LogRequest(aMessage, {zvchCpCursorLine(*this, aMessage, cursorID), zvFormat(u"  BMSize            [%d]", {size})});
    LogBookmarkData(u"  ", nullptr, bookmark.data(), static_cast<uint32_t>(size));
    if (second) {
      LogLine(zvFormat(u"  RecordMsg         [%x]", {recordMsg}));
      LogLine(zvFormat(u"  RecordSize        [%d]", {recordSize}));
      LogLine(zvFormat(u"  LockType          [%s]", {zvchCpLockTypeName(lockType)}));
      LogLine(zvFormat(u"  BookmkSize        [%d]", {bookmarkSize}));
      LogLine(zvFormat(u"  FlipOrder         [%s]", {zvchCpBool(flipOrder)}));
    }
    if (cached) LogCacheInfo(u"  ", cacheInfo);
  }
  // Which record follows the positioning: none, the current one, the next, the prior, or the current or else a
  // neighbour.
  uint8_t mode = 0;
  // The request names the follow-up read by a message ID, which is translated here into the
  // reply's mode. An ID that is not listed is answered before the cursor is looked up, so the
  // position does not change.
  switch (recordMsg) {
  case 0:
    mode = 0;
    break;
  case zvnmCursorRecordGet:
    mode = 2;
    break;
  case zvnmCursorRecordGetNext:
    mode = 6;
    break;
  case zvnmCursorRecordGetPrior:
    mode = 7;
    break;
  case 804:
    mode = 1;
    break;
  default:
    if (logOn) LogResult(zvrcMessageUnrecognized);
    TzvBaseTransport::Reply(aMessage->dmMsg, static_cast<uint32_t>(zvrcMessageUnrecognized), nullptr, 0);
    return;
  }
  // With no record to follow, both sizes are dropped. The reply then reserves no room for a record
  // or bookmark, and the record size test below passes with 0.
  if (mode == 0) {
    recordSize = 0;
    bookmarkSize = 0;
  }
  TzvRecordReply reply;
  InitRecordReply(reply, this);
  reply.rrCacheInfo = cacheInfo;
  blobs.Use(reply);
  SetupRecordReply(reply, mode, 0, recordSize, bookmarkSize, flipOrder);
  // Only here do the follow-up reads take the request's lock.
  reply.rrLockType = lockType;
  if (RecordReplyLookupCursor(reply, aMessage->dmSessionID, cursorID) == 0) {
    TzvRequestView::CheckRecordSize(recordSize, reply.rrCursor->RecordLength());
    // Size 0 got through the reading above because an empty list is well formed. It is stopped
    // here, before the cursor would read a bookmark from it.
    if (size == 0) TzvRequestView::RaiseInvalid();
    reply.rrResult = reply.rrCursor->SetToBookmark(bookmark.data(), static_cast<uint32_t>(size));
  }
  if (logOn) LogResult(reply.rrResult);
  SendRecordReply(reply, aMessage->dmMsg);
}

// ---- record numbers ------------------------------------------------------------------------------------------------

void TzvServerCommandHandler::CursorRecNoGet(TzvDataMessage* aMessage) {
  const bool second = (aMessage->dmMsg & 0xFFFF) == zvnmCursorRecNoGet2;
  const TzvRequestView request(aMessage);
  const TzvBaseID cursorID = request.BaseID(0);
  const bool flipOrder = request.Boolean(zvchCpFlipOrderAt);
  uint32_t bookmarkLen = 0;
  // Points into the request body and owns nothing, so it is good only while the message is. Nil
  // means that the cursor's present position counts.
  const uint8_t* bookmark = nullptr;
  if (second) {
    bookmarkLen = request.Word(zvchCpBookmarkLenAt);
    bookmark = bookmarkLen > 0 ? request.Bytes(zvchCpBookmarkAt, bookmarkLen) : nullptr;
  }
  const bool logOn = RequestLogOn();
  if (logOn) {
    LogRequest(aMessage, {zvchCpCursorLine(*this, aMessage, cursorID),
                          zvFormat(u"  FlipOrder         [%s]", {zvchCpBool(flipOrder)})});
    if (bookmark != nullptr) LogBookmarkData(u"  ", nullptr, bookmark, bookmarkLen);
  }
  TzvAbstractCursor* cursor = nullptr;
  TzvResult result = TzvAbstractServerObject::LookupByID(aMessage->dmSessionID, cursorID, cursor);
  if (result == 0 && bookmark != nullptr)
    result = cursor->SetToBookmark(const_cast<uint8_t*>(bookmark), bookmarkLen);
  // Stays 0 unless RecNoGet succeeds. When a bookmark came along, the cursor has been moved to it
  // first, and it remains there after the answer.
  uint32_t recNo = 0;
  if (result == 0) result = cursor->RecNoGet(recNo, flipOrder);
  // Four bytes go back whatever the result, lowest byte first: record number 258 is sent as 2, 1,
  // 0, 0. After a failure they are all zero.
  uint8_t reply[4] = {};
  if (result == 0) zvWriteUInt32LE(reply, recNo);
  if (logOn && LogResult(result)) LogLine(zvFormat(u"  RecNo             [%d]", {recNo}));
  TzvBaseTransport::Reply(aMessage->dmMsg, static_cast<uint32_t>(result), reply, sizeof(reply));
}

void TzvServerCommandHandler::CursorRecNoSet(TzvDataMessage* aMessage) {
  const TzvRequestView request(aMessage);
  const TzvBaseID cursorID = request.BaseID(0);
  // The packed form gives the number in 32 bits, so unlike the typed form it needs no test for its
  // width.
  const uint32_t recNo = request.Cardinal(zvchCpRecNoAt);
  const bool flipOrder = request.Boolean(zvchCpRecNoFlipAt);
  const bool logOn = RequestLogOn();
  if (logOn)
    LogRequest(aMessage, {zvchCpCursorLine(*this, aMessage, cursorID), zvFormat(u"  RecNo             [%d]", {recNo}),
                          zvFormat(u"  FlipOrder         [%s]", {zvchCpBool(flipOrder)})});
  TzvAbstractCursor* cursor = nullptr;
  TzvResult result = TzvAbstractServerObject::LookupByID(aMessage->dmSessionID, cursorID, cursor);
  if (result == 0) result = cursor->RecNoSet(recNo, flipOrder);
  if (logOn) LogResult(result);
  TzvBaseTransport::Reply(aMessage->dmMsg, static_cast<uint32_t>(result), nullptr, 0);
}

void TzvServerCommandHandler::CursorRecNoSet2(TzvDataMessage* aMessage) {
  const bool cached = (aMessage->dmMsg & 0xFFFF) == zvnmCursorRecNoSetCached;
  TzvRequestReader reader(aMessage);
  const auto cursorID = static_cast<TzvBaseID>(reader.ReadInteger());
  // The value is made unsigned before the upper half is tested, so negative numbers fail as well:
  // -1 has all upper bits set. 4,294,967,295 passes, 4,294,967,296 does not.
  const int64_t recNoValue = reader.ReadInt64();
  // A record number is 32 bits wide.
  if ((static_cast<uint64_t>(recNoValue) >> 32) != 0) throw ERangeError(u"The record number does not fit 32 bits");
  const auto recNo = static_cast<uint32_t>(recNoValue);
  const bool flipOrder = reader.ReadBoolean();
  const uint32_t recordSize = zvchCpSize(reader.ReadInteger());
  const uint32_t bookmarkSize = zvchCpSize(reader.ReadInteger());
  TzvRequestView::CheckBookmarkSize(bookmarkSize);
  TzvRecordCacheInfo cacheInfo{};
  TzvchCpBlobParts blobs;
  if (cached) {
    rciRead(cacheInfo, reader);
    blobs.ReadTyped(reader);
  }
  const bool logOn = RequestLogOn();
  if (logOn) {
    LogRequest(aMessage, {zvchCpCursorLine(*this, aMessage, cursorID), zvFormat(u"  RecNo             [%d]", {recNo}),
                          zvFormat(u"  FlipOrder         [%s]", {zvchCpBool(flipOrder)}),
                          zvFormat(u"  RecordSize        [%d]", {recordSize}),
                          zvFormat(u"  BookmkSize        [%d]", {bookmarkSize})});
    if (cached) LogCacheInfo(u"  ", cacheInfo);
  }
  TzvRecordReply reply;
  InitRecordReply(reply, this);
  reply.rrCacheInfo = cacheInfo;
  blobs.Use(reply);
  // In mode 1 the reply takes the current record or else a neighbour, so the client can still be
  // given a record when there is none at the exact position.
  SetupRecordReply(reply, 1, 0, recordSize, bookmarkSize, flipOrder);
  if (RecordReplyLookupCursor(reply, aMessage->dmSessionID, cursorID) == 0) {
    TzvRequestView::CheckRecordSize(recordSize, reply.rrCursor->RecordLength());
    reply.rrResult = reply.rrCursor->RecNoSet(recNo, flipOrder);
  }
  if (logOn) LogResult(reply.rrResult);
  SendRecordReply(reply, aMessage->dmMsg);
}
