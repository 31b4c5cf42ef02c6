// Handlers of the record for a key (884, 2164) and of the ranges (885, 886, 891, 892, 2171, 2172).
//
// Keys come in place from the request. The cursor copies a whole key from a direct key and builds the key from a
// whole record otherwise, so before any engine call a direct key must be at least the current index's key length
// (asked of the cursor) and a record-form key at least the cursor's record length; shorter keys are refused with
// 9986. A key of length 0 is passed as no key.
#include "zvchCommandHandler.h"

#include <cstring>

#include "zvllConst.h"
#include "zvllEndian.h"
#include "zvllTransport.h"

namespace {

// 884 and 2164 (after the cursor ID at 0).
constexpr intptr_t zvchCkFldCountAt = 4;
constexpr intptr_t zvchCkPartLenAt = 8;
constexpr intptr_t zvchCkMatchFirstAt = 12;
constexpr intptr_t zvchCkFirstCallAt = 13;
constexpr intptr_t zvchCkRecordSizeAt = 14;
constexpr intptr_t zvchCkBookmkSizeAt = 16;
constexpr intptr_t zvchCkDirectKeyAt = 18;
// In 884 the key is the last part and takes the rest of the request, so no length is stored for
// it.
constexpr intptr_t zvchCkKeyAt = 19;
// Same offset as the plain key: 2164 puts 16 bytes of cache info at 19 to 34 instead, and the
// counts, the key length and the key move behind it.
constexpr intptr_t zvchCkCacheInfoAt = 19;
constexpr intptr_t zvchCkMarkedCountAt = 35;
constexpr intptr_t zvchCkKnownCountAt = 36;
// 2164 has to store the key length, because the BLOB words and numbers follow the key and their
// offset is derived from it.
constexpr intptr_t zvchCkKeyLenAt = 38;
constexpr intptr_t zvchCkCachedKeyAt = 40;
// 886, 891 and 2171.
constexpr intptr_t zvchCkRange1At = 4;
// A range head takes 14 bytes, three integers and two flags, so the first one fills 4 to 17 and
// the second 18 to 31.
constexpr intptr_t zvchCkRange2At = 18;
constexpr intptr_t zvchCkRangeKeysAt = 32;
// Offset 32 holds the first key byte in generation 1 but the flip flag in generations 2 and 3, so
// the message ID must be evaluated before anything from here on is read.
constexpr intptr_t zvchCkRangeFlipOrderAt = 32;
constexpr intptr_t zvchCkRangeSetToBeginAt = 33;
constexpr intptr_t zvchCkRangeRecordSizeAt = 34;
constexpr intptr_t zvchCkRangeBookmkSizeAt = 38;
constexpr intptr_t zvchCkRange2KeysAt = 42;
constexpr intptr_t zvchCkRangeCacheInfoAt = 42;
constexpr intptr_t zvchCkRangeMarkedCountAt = 58;
constexpr intptr_t zvchCkRangeKnownCountAt = 59;
// 61 follows from the 16 bytes of cache info at 42, the one-byte marked count at 58 and the
// two-byte known count at 59.
constexpr intptr_t zvchCkRangeCachedKeysAt = 61;

const char16_t* zvchCkBool(bool aValue) noexcept { return aValue ? u"True" : u"False"; }

// 0 when a key of aLength bytes (0: no key) may be handed to the cursor; the cursor's answer when it cannot tell
// its key length; raises 9986 for a key too short to hold what the cursor reads from it.
TzvResult zvchCkCheckKey(TzvAbstractCursor* aCursor, bool aDirectKey, int64_t aLength) {
  if (aLength <= 0) return 0;
  if (!aDirectKey) {
    if (aLength < aCursor->RecordLength()) TzvRequestView::RaiseInvalid();
    return 0;
  }
  uint32_t keyLength = 0;
  // A failing GetKeyLength is an ordinary result that the caller puts into its reply, while a
  // short key leaves the handler by exception.
  const TzvResult r = aCursor->GetKeyLength(keyLength);
  if (r != 0) return r;
  // With a key length of 12 in the current index, a direct key of 11 bytes is refused and one of
  // 12 or more passes; surplus bytes are no error.
  if (aLength < keyLength) TzvRequestView::RaiseInvalid();
  return 0;
}

// The marked-BLOB words and known BLOB numbers at aOffset, copied out.
struct TzvchCkBlobParts {
  TzvMarkedBlobsByBlobIdx Marked;
  TzvBlobNrs Known;
  // The two lists lie back to back, 4 bytes per marked word and then 8 bytes per known number,
  // both little-endian. With aOffset 50, two words and three numbers, the words fill 50 to 57 and
  // the numbers 58 to 81.
  void Read(const TzvRequestView& aView, intptr_t aOffset, uint32_t aMarkedCount, uint32_t aKnownCount) {
    const uint8_t* words = aView.Bytes(aOffset, static_cast<intptr_t>(aMarkedCount) * 4);
    Marked.resize(aMarkedCount);
    for (uint32_t i = 0; i < aMarkedCount; ++i)
      Marked[i] = zvReadUInt32LE(words + 4 * i);
    const uint8_t* numbers = aView.Bytes(aOffset + static_cast<intptr_t>(aMarkedCount) * 4,
                                         static_cast<intptr_t>(aKnownCount) * 8);
    Known.resize(aKnownCount);
    for (uint32_t i = 0; i < aKnownCount; ++i)
      Known[i] = zvReadInt64LE(numbers + 8 * i);
  }
  // The reply receives pointers into this object, not copies, so the object must outlive the reply
  // and must not be resized after this call. The handlers ensure that by declaring it before the
  // reply. Empty lists are handed over as null with a count of 0.
  void Use(TzvRecordReply& aReply) {
    aReply.rrMarkedBlobs = Marked.empty() ? nullptr : &Marked;
    aReply.rrKnownBlobCount = static_cast<int32_t>(Known.size());
    aReply.rrKnownBlobNrs = Known.empty() ? nullptr : Known.data();
  }
};

// One side of a range.
struct TzvchCkRangeKey {
  int32_t FieldCount = 0;
  int32_t PartialLen = 0;
  int32_t KeyLen = 0;
  bool KeyIncl = false;
  bool DirectKey = false;
  // Points into the request and stays null when the side has no key; a null key is what RangeSet
  // receives for a side without one.
  const uint8_t* Key = nullptr;
  // Reads the fixed 14-byte head only. ReadKey must come after it, since it depends on KeyLen.
  void ReadHead(const TzvRequestView& aView, intptr_t aOffset) {
    FieldCount = aView.Integer(aOffset);
    PartialLen = aView.Integer(aOffset + 4);
    KeyLen = aView.Integer(aOffset + 8);
    KeyIncl = aView.Boolean(aOffset + 12);
    DirectKey = aView.Boolean(aOffset + 13);
  }
  // Answers where the next part starts.
  intptr_t ReadKey(const TzvRequestView& aView, intptr_t aOffset) {
    // A negative length is treated like 0: nothing is read, Key stays null and the next part
    // starts at the same offset.
    if (KeyLen <= 0) return aOffset;
    Key = aView.Bytes(aOffset, KeyLen);
    return aOffset + KeyLen;
  }
};

} // namespace

// Serves both 884 and 2164. The request is parsed and logged first, then the cursor is looked up
// and the sizes are checked against it, and only then does the engine write the record straight
// into the reply buffer.
void TzvServerCommandHandler::CursorRecordGetForKey(TzvDataMessage* aMessage) {
  // Only the low 16 bits of dmMsg are compared with the message ID; the full value is kept for the
  // reply.
  const bool cached = (aMessage->dmMsg & 0xFFFF) == zvnmCursorRecordGetForKeyCached;
  const TzvRequestView request(aMessage);
  const TzvBaseID cursorID = request.BaseID(0);
  const int32_t fieldCount = request.Integer(zvchCkFldCountAt);
  const int32_t partialLen = request.Integer(zvchCkPartLenAt);
  const bool matchFirst = request.Boolean(zvchCkMatchFirstAt);
  const bool firstCall = request.Boolean(zvchCkFirstCallAt);
  const uint32_t recordSize = request.Word(zvchCkRecordSizeAt);
  const uint32_t bookmarkSize = request.Word(zvchCkBookmkSizeAt);
  TzvRequestView::CheckBookmarkSize(bookmarkSize);
  const bool directKey = request.Boolean(zvchCkDirectKeyAt);
  TzvRecordCacheInfo cacheInfo{};
  TzvchCkBlobParts blobs;
  intptr_t keyLen = 0;
  const uint8_t* key = nullptr;
  if (cached) {
    cacheInfo = request.CacheInfo(zvchCkCacheInfoAt);
    keyLen = request.Word(zvchCkKeyLenAt);
    key = keyLen > 0 ? request.Bytes(zvchCkCachedKeyAt, keyLen) : nullptr;
    // The lists start right behind the key: a 12-byte key at 40 puts them at 52, and a missing key
    // puts them at 40.
    blobs.Read(request, zvchCkCachedKeyAt + keyLen, request.Byte(zvchCkMarkedCountAt),
               request.Word(zvchCkKnownCountAt));
  } else {
    request.Require(zvchCkKeyAt, 0);
    // The key length is what remains after the fixed part: a request of 31 bytes carries a 12-byte
    // key, one of 19 bytes carries none.
    keyLen = request.Size() - zvchCkKeyAt;
    key = keyLen > 0 ? request.Bytes(zvchCkKeyAt, keyLen) : nullptr;
  }

  const bool logOn = RequestLogOn();
  if (logOn) {
    LogRequest(aMessage, {zvFormat(u"  CursorID          [%s]", {CursorIDText(aMessage->dmSessionID, cursorID)}),
                          zvFormat(u"  FldCount          [%d]", {fieldCount}),
                          zvFormat(u"  PartLen           [%d]", {partialLen}),
                          zvFormat(u"  MatchFirst        [%s]", {zvchCkBool(matchFirst)}),
                          zvFormat(u"  FirstCall         [%s]", {zvchCkBool(firstCall)}),
                          zvFormat(u"  RecordSize        [%d]", {recordSize}),
                          zvFormat(u"  BookmkSize        [%d]", {bookmarkSize}),
                          zvFormat(u"  DirectKey         [%s]", {zvchCkBool(directKey)}),
                          zvFormat(u"  KeyLen            [%d]", {static_cast<int64_t>(keyLen)})});
    if (cached) LogCacheInfo(u"  ", cacheInfo);
  }

  TzvRecordReply reply;
  InitRecordReply(reply, this);
  // Without a requested record there is nothing to compare with the client's cached one, so the
  // cache info is left out of the reply then.
  if (cached && recordSize > 0) reply.rrMainCacheInfo = cacheInfo;
  blobs.Use(reply);
  // The record is the main data of this reply, so its size is passed as the main size and the size
  // of a follow-up record is 0. The buffer behind DataPtr must be set up before RecordGetForKey
  // fills it.
  SetupRecordReply(reply, 8, recordSize, 0, bookmarkSize, false);
  if (RecordReplyLookupCursor(reply, aMessage->dmSessionID, cursorID) == 0) {
    TzvAbstractCursor* cursor = reply.rrCursor;
    // The requested size can be checked only now, as the record length is known only from the
    // cursor. It must happen before the engine writes a record to the buffer.
    TzvRequestView::CheckRecordSize(recordSize, cursor->RecordLength());
    reply.rrResult = zvchCkCheckKey(cursor, directKey, keyLen);
    if (reply.rrResult == 0)
      reply.rrResult = cursor->RecordGetForKey(fieldCount, partialLen, directKey, const_cast<uint8_t*>(key),
                                               reply.DataPtr(), matchFirst, firstCall);
  }
  // Both cache steps, the log line and the reply also run after a failed lookup, key check or
  // engine call, so such results still reach the client.
  CheckCacheInvalid(reply, reply.rrMainCacheInfo);
  CheckRecordCache(reply, reply.rrMainCacheInfo, nullptr, 0);
  if (logOn) LogResult(reply.rrResult);
  SendRecordReply(reply, aMessage->dmMsg);
}

// The plain form does no positioning and reads no record: the client gets the result code and no
// data.
void TzvServerCommandHandler::CursorRangeReset(TzvDataMessage* aMessage) {
  const TzvRequestView request(aMessage);
  const TzvBaseID cursorID = request.BaseID(0);
  const bool logOn = RequestLogOn();
  if (logOn)
    LogRequest(aMessage, {zvFormat(u"  CursorID          [%s]", {CursorIDText(aMessage->dmSessionID, cursorID)})});
  TzvAbstractCursor* cursor = nullptr;
  TzvResult result = TzvAbstractServerObject::LookupByID(aMessage->dmSessionID, cursorID, cursor);
  if (result == 0) result = cursor->RangeReset();
  if (logOn) LogResult(result);
  TzvBaseTransport::Reply(aMessage->dmMsg, static_cast<uint32_t>(result), nullptr, 0);
}

// Serves the typed resets with and without cache data. Unlike the packed requests there are no
// fixed offsets: the reader moves on with each value, so the reads must keep exactly this order.
void TzvServerCommandHandler::CursorRangeResetTyped(TzvDataMessage* aMessage) {
  const bool cached = (aMessage->dmMsg & 0xFFFF) == zvnmCursorRangeResetCached;
  TzvRequestReader reader(aMessage);
  const TzvBaseID cursorID = static_cast<TzvBaseID>(reader.ReadInteger());
  const bool flipOrder = reader.ReadBoolean();
  const int32_t recordSizeValue = reader.ReadInteger();
  const int32_t bookmarkSizeValue = reader.ReadInteger();
  // The sign is tested before the casts; -1 would otherwise turn into 4294967295.
  if (recordSizeValue < 0 || bookmarkSizeValue < 0) TzvRequestView::RaiseInvalid();
  const auto recordSize = static_cast<uint32_t>(recordSizeValue);
  const auto bookmarkSize = static_cast<uint32_t>(bookmarkSizeValue);
  TzvRequestView::CheckBookmarkSize(bookmarkSize);
  TzvBytes bookmark;
  TzvRecordCacheInfo cacheInfo{};
  TzvchCkBlobParts blobs;
  if (cached) {
    const int32_t bookmarkLen = reader.ReadInteger();
    if (bookmarkLen > 0) {
      // The length comes from the request and is checked before it sizes the buffer and the read.
      TzvRequestView::CheckBookmarkSize(static_cast<uint32_t>(bookmarkLen));
      bookmark.resize(static_cast<size_t>(bookmarkLen));
      reader.ReadBinary(bookmark.data(), bookmarkLen);
    }
    rciRead(cacheInfo, reader);
    mbbbiRead(blobs.Marked, reader);
    bnsRead(blobs.Known, reader);
  }

  const bool logOn = RequestLogOn();
  if (logOn) {
    LogRequest(aMessage, {zvFormat(u"  CursorID          [%s]", {CursorIDText(aMessage->dmSessionID, cursorID)}),
                          zvFormat(u"  FlipOrder         [%s]", {zvchCkBool(flipOrder)}),
                          zvFormat(u"  RecordSize        [%d]", {recordSize}),
                          zvFormat(u"  BookmkSize        [%d]", {bookmarkSize})});
    if (cached) LogCacheInfo(u"  ", cacheInfo);
  }

  TzvRecordReply reply;
  InitRecordReply(reply, this);
  // Set without a condition: for the uncached message the structure is still all zero.
  reply.rrCacheInfo = cacheInfo;
  blobs.Use(reply);
  // No main data here; the record and bookmark sizes belong to the follow-up reads, which get mode
  // 1.
  SetupRecordReply(reply, 1, 0, recordSize, bookmarkSize, flipOrder);
  if (RecordReplyLookupCursor(reply, aMessage->dmSessionID, cursorID) == 0) {
    TzvRequestView::CheckRecordSize(recordSize, reply.rrCursor->RecordLength());
    // The cursor is put on the client's bookmark before the range is dropped. If that fails,
    // RangeReset is skipped and the range stays as it was.
    if (!bookmark.empty())
      reply.rrResult = reply.rrCursor->SetToBookmark(bookmark.data(), static_cast<uint32_t>(bookmark.size()));
    if (reply.rrResult == 0) reply.rrResult = reply.rrCursor->RangeReset();
  }
  if (logOn) LogResult(reply.rrResult);
  SendRecordReply(reply, aMessage->dmMsg);
}

// Serves three generations of one request that share the two heads. Each later generation inserts
// fixed fields before the keys, so the start of the keys moves from 32 to 42 and then to 61.
void TzvServerCommandHandler::CursorRangeSet(TzvDataMessage* aMessage) {
  const TzvMsgID id = aMessage->dmMsg & 0xFFFF;
  // Every ID other than the first two counts as generation 3, so a further message routed here
  // would be parsed with the cached layout.
  const int generation = id == zvnmCursorRangeSet ? 1 : (id == zvnmCursorRangeSet2 ? 2 : 3);
  const TzvRequestView request(aMessage);
  const TzvBaseID cursorID = request.BaseID(0);
  TzvchCkRangeKey start;
  TzvchCkRangeKey end;
  start.ReadHead(request, zvchCkRange1At);
  end.ReadHead(request, zvchCkRange2At);
  bool flipOrder = false;
  bool setToBegin = false;
  // Both sizes are held signed and wide until they have been checked, and are narrowed to unsigned
  // only afterwards.
  int64_t recordSize = 0;
  int64_t bookmarkSize = 0;
  TzvRecordCacheInfo cacheInfo{};
  TzvchCkBlobParts blobs;
  intptr_t keysAt = zvchCkRangeKeysAt;
  if (generation >= 2) {
    flipOrder = request.Boolean(zvchCkRangeFlipOrderAt);
    setToBegin = request.Boolean(zvchCkRangeSetToBeginAt);
    recordSize = request.Integer(zvchCkRangeRecordSizeAt);
    bookmarkSize = request.Integer(zvchCkRangeBookmkSizeAt);
    keysAt = zvchCkRange2KeysAt;
  }
  if (generation == 3) {
    cacheInfo = request.CacheInfo(zvchCkRangeCacheInfoAt);
    keysAt = zvchCkRangeCachedKeysAt;
  }
  // The end key's offset depends on the start key. In generation 1 a start key of 8 bytes fills 32
  // to 39 and the end key begins at 40; without a start key it begins at 32.
  intptr_t at = start.ReadKey(request, keysAt);
  at = end.ReadKey(request, at);
  if (generation == 3)
    blobs.Read(request, at, request.Byte(zvchCkRangeMarkedCountAt), request.Word(zvchCkRangeKnownCountAt));
  // Without a positioning no follow-up is read.
  const uint8_t mode = setToBegin ? 3 : 0;
  // These steps run before the sign test, so sizes that won't be used cannot make a request fail.
  // Without SetToBegin a record size of -1 becomes 0 and passes; with it, -1 is refused. A
  // bookmark size of -5 passes with record size 0 but is refused with 100.
  if (mode == 0) recordSize = 0;
  if (recordSize < 1) bookmarkSize = 0;
  if (recordSize < 0 || bookmarkSize < 0) TzvRequestView::RaiseInvalid();
  TzvRequestView::CheckBookmarkSize(static_cast<uint32_t>(bookmarkSize));

  const bool logOn = RequestLogOn();
  if (logOn) {
    LogRequest(aMessage, {zvFormat(u"  CursorID          [%s]", {CursorIDText(aMessage->dmSessionID, cursorID)}),
                          zvFormat(u"  FldCount1         [%d]", {start.FieldCount}),
                          zvFormat(u"  PartLen1          [%d]", {start.PartialLen}),
                          zvFormat(u"  KeyLen1           [%d]", {start.KeyLen}),
                          zvFormat(u"  KeyIncl1          [%s]", {zvchCkBool(start.KeyIncl)}),
                          zvFormat(u"  DirectKey1        [%s]", {zvchCkBool(start.DirectKey)}),
                          zvFormat(u"  FldCount2         [%d]", {end.FieldCount}),
                          zvFormat(u"  PartLen2          [%d]", {end.PartialLen}),
                          zvFormat(u"  KeyLen2           [%d]", {end.KeyLen}),
                          zvFormat(u"  KeyIncl2          [%s]", {zvchCkBool(end.KeyIncl)}),
                          zvFormat(u"  DirectKey2        [%s]", {zvchCkBool(end.DirectKey)}),
                          zvFormat(u"  FlipOrder         [%s]", {zvchCkBool(flipOrder)}),
                          zvFormat(u"  SetToBegin        [%s]", {zvchCkBool(setToBegin)}),
                          zvFormat(u"  RecordSize        [%d]", {recordSize}),
                          zvFormat(u"  BookmkSize        [%d]", {bookmarkSize})});
    if (generation == 3) LogCacheInfo(u"  ", cacheInfo);
  }

  TzvRecordReply reply;
  InitRecordReply(reply, this);
  // recordSize has already been set to 0 when no positioning was asked for, so this test also
  // drops the cache info in that case.
  if (generation == 3 && recordSize > 0) reply.rrCacheInfo = cacheInfo;
  blobs.Use(reply);
  SetupRecordReply(reply, mode, 0, static_cast<uint32_t>(recordSize), static_cast<uint32_t>(bookmarkSize), flipOrder);
  if (RecordReplyLookupCursor(reply, aMessage->dmSessionID, cursorID) == 0) {
    TzvAbstractCursor* cursor = reply.rrCursor;
    TzvRequestView::CheckRecordSize(static_cast<uint32_t>(recordSize), cursor->RecordLength());
    // Both keys are checked before RangeSet is called, so a short end key cannot leave a
    // half-applied range. Each side is measured by its own DirectKey flag, as one may be direct
    // and the other a record.
    reply.rrResult = zvchCkCheckKey(cursor, start.DirectKey, start.Key != nullptr ? start.KeyLen : 0);
    if (reply.rrResult == 0)
      reply.rrResult = zvchCkCheckKey(cursor, end.DirectKey, end.Key != nullptr ? end.KeyLen : 0);
    if (reply.rrResult == 0)
      reply.rrResult = cursor->RangeSet(start.FieldCount, start.PartialLen, start.DirectKey,
                                        const_cast<uint8_t*>(start.Key), start.KeyIncl, end.FieldCount,
                                        end.PartialLen, end.DirectKey, const_cast<uint8_t*>(end.Key), end.KeyIncl);
  }
  if (logOn) LogResult(reply.rrResult);
  SendRecordReply(reply, aMessage->dmMsg);
}
