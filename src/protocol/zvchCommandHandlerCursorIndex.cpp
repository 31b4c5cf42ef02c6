// Handlers of the cursor's index and of what restricts the records it sees: the index switch (881, 888, 889, 894)
// and index ID (882), the key search (883, 890, 2170), key comparison (887), the record batch for keys (893, 2173),
// and the record and key filters (772, 865-869, 871-877).
//
// Keys come in place from the request and are checked like those of the record for a key: a direct key must hold
// the current index's whole key and a record-form key the cursor's whole record, else 9986 before the engine is
// called. Filter descriptors are read from a stream bounded by the request body: the descriptor's reader never sees
// a byte beyond it, and a class it does not know fails with the result of the descriptor creation, adding nothing.
#include "zvchCommandHandler.h"

#include <cstring>
#include <memory>
#include <vector>

#include "zvllConst.h"
#include "zvllEndian.h"
#include "zvllException.h"
#include "zvllTransport.h"
#include "zvsdBatchStream.h"
#include "zvsdDataSetKeyBuffer.h"
#include "zvsdFilterEngine.h"

namespace {

// 881.
constexpr intptr_t zvchCiIndexNameAt = 4;
// The name field before it takes 256 bytes, 4 to 259, the room of a short string with a length
// byte and up to 255 characters.
constexpr intptr_t zvchCiIndexIDAt = 260;
constexpr intptr_t zvchCiPosnOnRecAt = 264;
// 883, 890, 2170.
constexpr intptr_t zvchCiFldCountAt = 4;
// The three search forms share the fields from 4 to 13. From 14 on the layout depends on the
// message, which is why several constants below name the same offset.
constexpr intptr_t zvchCiPartLenAt = 8;
constexpr intptr_t zvchCiActionAt = 12;
constexpr intptr_t zvchCiDirectKeyAt = 13;
constexpr intptr_t zvchCiKeyAt = 14;
// Only the second and third form have sizes here; in the first form the key itself starts at 14.
constexpr intptr_t zvchCiRecordSizeAt = 14;
constexpr intptr_t zvchCiBookmkSizeAt = 16;
constexpr intptr_t zvchCiFlipOrderAt = 18;
constexpr intptr_t zvchCiKey2At = 19;
// Only the third form. The layout is packed: 16 bytes of cache info from 19, the key length word
// at 35, the marked count byte at 37, the known count word at 38 and the key at 40.
constexpr intptr_t zvchCiCacheInfoAt = 19;
// The length of the key is stored only in the third form, because there BLOB data follows the key;
// in the other two the key runs to the end of the body.
constexpr intptr_t zvchCiKeyLenAt = 35;
constexpr intptr_t zvchCiMarkedCountAt = 37;
constexpr intptr_t zvchCiKnownCountAt = 38;
constexpr intptr_t zvchCiCachedKeyAt = 40;
// 887.
constexpr intptr_t zvchCiCmpKeyLen1At = 12;
// Each key has a four-byte length and a one-byte form flag: 12 + 4 = 16, 17 + 4 = 21, and the
// bytes of both keys follow one after the other from 22.
constexpr intptr_t zvchCiCmpDirect1At = 16;
constexpr intptr_t zvchCiCmpKeyLen2At = 17;
constexpr intptr_t zvchCiCmpDirect2At = 21;
constexpr intptr_t zvchCiCmpKeysAt = 22;
// Raw filter requests: the descriptor after the cursor ID.
constexpr intptr_t zvchCiDescriptorAt = 4;
// The largest search action.
constexpr uint8_t zvchCiMaxSearchAction = static_cast<uint8_t>(TzvSearchKeyAction::skaAnySmaller);

const char16_t* zvchCiBool(bool aValue) noexcept {
  return aValue ? u"True" : u"False";
}

// Used for the log only. A value outside the enumeration gives a question mark instead of a
// failure.
const char16_t* zvchCiPosnName(TzvPosnOnRec aValue) noexcept {
  switch (aValue) {
  case TzvPosnOnRec::porFalse:
    return u"porFalse";
  case TzvPosnOnRec::porTrue:
    return u"porTrue";
  case TzvPosnOnRec::porTry:
    return u"porTry";
  }
  return u"?";
}

// The array is indexed by the action's number in the request, so its order must follow
// TzvSearchKeyAction. An action added to the enumeration needs a name here and a new
// zvchCiMaxSearchAction, or it is refused by the key search.
const char16_t* zvchCiActionName(uint8_t aAction) noexcept {
  static const char16_t* const names[] = {u"skaEqualFirst",        u"skaGreaterEqual",    u"skaGreater",
                                          u"skaEqualLast",         u"skaSmallerEqual",    u"skaSmaller",
                                          u"skaAnyEqual",          u"skaAnyGreaterEqual", u"skaAnyGreater",
                                          u"skaAnySmallerEqual",   u"skaAnySmaller"};
  return aAction <= zvchCiMaxSearchAction ? names[aAction] : u"?";
}

// The cursor line that starts the log text of the handlers here. The session goes along because
// the cursor's text is looked up by session and ID.
TzvString zvchCiCursorLine(TzvServerCommandHandler& aHandler, TzvDataMessage* aMessage, TzvBaseID aCursorID) {
  return zvFormat(u"  CursorID          [%s]", {aHandler.CursorIDText(aMessage->dmSessionID, aCursorID)});
}

// 0 when a key of aLength bytes (0: no key) may be handed to the cursor; the cursor's answer when it cannot tell its
// key length; raises 9986 for a key too short to hold what the cursor reads from it.
TzvResult zvchCiCheckKey(TzvAbstractCursor* aCursor, bool aDirectKey, int64_t aLength) {
  // An absent key passes without asking the cursor. A caller that cannot do without a key, such as
  // the key comparison, must refuse the missing one itself.
  if (aLength <= 0) return 0;
  if (!aDirectKey) {
    // With a record length of 120, a key of 119 bytes is refused and one of 120 or more passes;
    // extra bytes do no harm because only the minimum matters.
    if (aLength < aCursor->RecordLength()) TzvRequestView::RaiseInvalid();
    return 0;
  }
  // The length belongs to the index the cursor is on now, so it is asked for on each call and must
  // not be kept across an index switch.
  uint32_t keyLength = 0;
  const TzvResult r = aCursor->GetKeyLength(keyLength);
  if (r != 0) return r;
  // The signed 64-bit length is compared with an unsigned 32-bit one, which is widened to 64 bits,
  // so no value wraps.
  if (aLength < keyLength) TzvRequestView::RaiseInvalid();
  return 0;
}

// The marked-BLOB words and known BLOB numbers at aOffset of a packed request, copied out.
struct TzvchCiBlobParts {
  // These vectors own what a record reply only points to after Use, so the object must be declared
  // so that it lives until the reply is sent.
  TzvMarkedBlobsByBlobIdx Marked;
  TzvBlobNrs Known;
  // The marked words come first, four bytes each, then the known numbers, eight bytes each. With 2
  // marked and 3 known at offset 60, the words take 60 to 67 and the numbers 68 to 91.
  void Read(const TzvRequestView& aView, intptr_t aOffset, uint32_t aMarkedCount, uint32_t aKnownCount) {
    const uint8_t* words = aView.Bytes(aOffset, static_cast<intptr_t>(aMarkedCount) * 4);
    Marked.resize(aMarkedCount);
    // The data starts wherever the key ends, so it may lie at an odd address; each value is put
    // together from little-endian bytes instead of being read through a wider pointer.
    for (uint32_t i = 0; i < aMarkedCount; ++i)
      Marked[i] = zvReadUInt32LE(words + 4 * i);
    const uint8_t* numbers =
        aView.Bytes(aOffset + static_cast<intptr_t>(aMarkedCount) * 4, static_cast<intptr_t>(aKnownCount) * 8);
    Known.resize(aKnownCount);
    for (uint32_t i = 0; i < aKnownCount; ++i)
      Known[i] = zvReadInt64LE(numbers + 8 * i);
  }
  // Hands out pointers into the vectors, so Read must not run again after it. An empty list is
  // passed as nil, not as a pointer to nothing.
  void Use(TzvRecordReply& aReply) {
    aReply.rrMarkedBlobs = Marked.empty() ? nullptr : &Marked;
    aReply.rrKnownBlobCount = static_cast<int32_t>(Known.size());
    aReply.rrKnownBlobNrs = Known.empty() ? nullptr : Known.data();
  }
};

// A filter descriptor read from aView (the rest of a request): the descriptor or nil with the creation's result.
// aConsumed receives the bytes the descriptor took.
TzvResult zvchCiReadDescriptor(const TzvRequestView& aView, std::unique_ptr<TzvOwnedFilterDescriptor>& aDescriptor,
                               intptr_t& aConsumed) {
  // The stream works in place on the request's bytes. The cast is there only because the stream
  // takes a writable pointer; the descriptor is read from it, nothing is written.
  TzvStaticMemoryStream stream(const_cast<uint8_t*>(aView.Data()), static_cast<int32_t>(aView.Size()));
  TzvBaseFilterDescriptor* filter = nullptr;
  const TzvResult r = TzvBaseFilterDescriptor::CreateFromStream(stream, filter);
  // The owner object is made on failure too, then holding nil, so after a return aDescriptor
  // itself is set while its Get may still be nil.
  aDescriptor = std::make_unique<TzvOwnedFilterDescriptor>(r == 0 ? filter : nullptr);
  // A creation that fails after it made an object leaves that object to this function, since the
  // owner above did not take it.
  if (r != 0 && filter != nullptr) zvFreeAndNil(filter);
  // Counted from the start of aView, so a caller can use it directly as an offset into the same
  // view to find what follows the descriptor.
  aConsumed = static_cast<intptr_t>(stream.Position());
  // Success without an object is turned into an error, so callers need to test only the result
  // before they use the descriptor.
  if (r == 0 && filter == nullptr) return zvrcInvalidParameter;
  return r;
}

// A non-negative size of a typed request (a negative one: 9986).
uint32_t zvchCiSize(int32_t aValue) {
  // Must come before the cast: -1 would otherwise turn into 4294967295 and count as a huge size.
  if (aValue < 0) TzvRequestView::RaiseInvalid();
  return static_cast<uint32_t>(aValue);
}

} // namespace

// ---- index ---------------------------------------------------------------------------------------------------------

void TzvServerCommandHandler::CursorSwitchToIndex(TzvDataMessage* aMessage) {
  // The packed form of the switch. Its position option is a single boolean, so porTry cannot be
  // asked for here; the later typed forms carry the option as a number.
  const TzvRequestView request(aMessage);
  const TzvBaseID cursorID = request.BaseID(0);
  const TzvString indexName = request.ShortString(zvchCiIndexNameAt);
  const int32_t indexID = request.Integer(zvchCiIndexIDAt);
  const TzvPosnOnRec posn = request.Boolean(zvchCiPosnOnRecAt) ? TzvPosnOnRec::porTrue : TzvPosnOnRec::porFalse;
  const bool logOn = RequestLogOn();
  if (logOn)
    LogRequest(aMessage, {zvchCiCursorLine(*this, aMessage, cursorID),
                          zvFormat(u"  IndexName         [%s]", {indexName}),
                          zvFormat(u"  IndexID           [%d]", {indexID}),
                          zvFormat(u"  PosnOnRec         [%s]", {zvchCiPosnName(posn)})});
  TzvAbstractCursor* cursor = nullptr;
  TzvResult result = TzvAbstractServerObject::LookupByID(aMessage->dmSessionID, cursorID, cursor);
  // Stays 0 when a step fails, which is also what the log would show for it.
  int32_t newIndexID = 0;
  if (result == 0) result = cursor->SwitchToIndex(indexName, indexID, posn);
  // The request gives a name and an ID, so the index the cursor ended up on is read back from it
  // and not taken from the request.
  if (result == 0) result = cursor->GetIndexID(newIndexID);
  // Four bytes go back whatever the result; after a failure they are zero.
  uint8_t reply[4] = {};
  if (result == 0) zvWriteUInt32LE(reply, static_cast<uint32_t>(newIndexID));
  if (logOn && LogResult(result)) LogLine(zvFormat(u"  IndexID           [%d]", {newIndexID}));
  TzvBaseTransport::Reply(aMessage->dmMsg, static_cast<uint32_t>(result), reply, sizeof(reply));
}

// Serves three typed forms that share the first fields and differ in the tail: one has a boolean
// position option, the others a number, and the last one a bookmark too. The fields must be read
// in exactly this order, since the reader has no offsets.
void TzvServerCommandHandler::CursorSwitchToIndexTyped(TzvDataMessage* aMessage) {
  // The low 16 bits alone tell the form; the upper half of the message number is left out of the
  // comparison.
  const TzvMsgID id = aMessage->dmMsg & 0xFFFF;
  TzvRequestReader reader(aMessage);
  const auto cursorID = static_cast<TzvBaseID>(reader.ReadInteger());
  const TzvString indexName = reader.ReadString();
  const int32_t indexID = reader.ReadInteger();
  TzvPosnOnRec posn = TzvPosnOnRec::porFalse;
  if (id == zvnmCursorSwitchToIndex3) {
    posn = reader.ReadBoolean() ? TzvPosnOnRec::porTrue : TzvPosnOnRec::porFalse;
  } else {
    const int32_t value = reader.ReadInteger();
    // The range is checked before the cast, so the enumeration never holds a value outside
    // porFalse to porTry.
    if (value < 0 || value > static_cast<int32_t>(TzvPosnOnRec::porTry)) TzvRequestView::RaiseInvalid();
    posn = static_cast<TzvPosnOnRec>(value);
  }
  TzvBytes bookmark;
  if (id == zvnmCursorSwitchToIndex5) {
    const int32_t length = reader.ReadInteger();
    // A length of 0 or less means no bookmark and leaves the vector empty; both the log and the
    // positioning below test for that.
    if (length > 0) {
      // Two limits before anything is allocated: the size must be one accepted for bookmarks, and
      // the body must still hold that many bytes. A length made up by the client thus cannot cause
      // a large allocation.
      TzvRequestView::CheckBookmarkSize(static_cast<uint32_t>(length));
      TzvRequestView::After(aMessage, reader).Require(0, length);
      bookmark.resize(static_cast<size_t>(length));
      reader.ReadBinary(bookmark.data(), length);
    }
  }
  const bool logOn = RequestLogOn();
  if (logOn) {
    LogRequest(aMessage, {zvchCiCursorLine(*this, aMessage, cursorID),
                          zvFormat(u"  IndexName         [%s]", {indexName}),
                          zvFormat(u"  IndexID           [%d]", {indexID}),
                          zvFormat(u"  PosnOnRec         [%s]", {zvchCiPosnName(posn)})});
    if (!bookmark.empty())
      LogBookmarkData(u"  ", nullptr, bookmark.data(), static_cast<uint32_t>(bookmark.size()));
  }
  TzvAbstractCursor* cursor = nullptr;
  TzvResult result = TzvAbstractServerObject::LookupByID(aMessage->dmSessionID, cursorID, cursor);
  // The bookmark is one of the old index: the cursor stands on it before it switches.
  if (result == 0 && !bookmark.empty())
    result = cursor->SetToBookmark(bookmark.data(), static_cast<uint32_t>(bookmark.size()));
  // Runs only when the bookmark, if there is one, was accepted. A refused bookmark therefore
  // leaves the cursor on its old index.
  if (result == 0) result = cursor->SwitchToIndex(indexName, indexID, posn);
  int32_t newIndexID = 0;
  if (result == 0) result = cursor->GetIndexID(newIndexID);
  if (logOn && LogResult(result)) LogLine(zvFormat(u"  IndexID           [%d]", {newIndexID}));
  // The first typed form answers under its own id whatever id reached it; the later ones under the id received.
  TzvReplyWriter writer(id == zvnmCursorSwitchToIndex3 ? zvnmCursorSwitchToIndex3 : aMessage->dmMsg);
  writer.Error = static_cast<uint32_t>(result);
  // Unlike the packed form, which sends four zero bytes, a failed typed switch answers with the
  // error and no index ID.
  if (result == 0) writer.WriteInteger(newIndexID);
  writer.Send();
}

// Answers in the same shape as the packed index switch: four little-endian bytes, zero after a
// failure, next to the result.
void TzvServerCommandHandler::CursorGetIndexID(TzvDataMessage* aMessage) {
  const TzvRequestView request(aMessage);
  const TzvBaseID cursorID = request.BaseID(0);
  const bool logOn = RequestLogOn();
  if (logOn) LogRequest(aMessage, {zvchCiCursorLine(*this, aMessage, cursorID)});
  TzvAbstractCursor* cursor = nullptr;
  TzvResult result = TzvAbstractServerObject::LookupByID(aMessage->dmSessionID, cursorID, cursor);
  int32_t indexID = 0;
  if (result == 0) result = cursor->GetIndexID(indexID);
  uint8_t reply[4] = {};
  if (result == 0) zvWriteUInt32LE(reply, static_cast<uint32_t>(indexID));
  if (logOn && LogResult(result)) LogLine(zvFormat(u"  IndexID           [%d]", {indexID}));
  TzvBaseTransport::Reply(aMessage->dmMsg, static_cast<uint32_t>(result), reply, sizeof(reply));
}

// ---- key search ----------------------------------------------------------------------------------------------------

void TzvServerCommandHandler::CursorSetToKey(TzvDataMessage* aMessage) {
  const TzvMsgID id = aMessage->dmMsg & 0xFFFF;
  // The three messages are handled by one method. What a generation adds is parsed only when it is
  // there; otherwise the defaults below stand, so the first form asks for record size 0 and
  // bookmark size 0.
  const int generation = id == zvnmCursorSetToKey ? 1 : (id == zvnmCursorSetToKey2 ? 2 : 3);
  const TzvRequestView request(aMessage);
  const TzvBaseID cursorID = request.BaseID(0);
  const int32_t fieldCount = request.Integer(zvchCiFldCountAt);
  const int32_t partialLen = request.Integer(zvchCiPartLenAt);
  const uint8_t action = request.Byte(zvchCiActionAt);
  // The action is unsigned, so one upper bound is enough. It must hold before the number is cast
  // to the enumeration for the cursor.
  if (action > zvchCiMaxSearchAction) TzvRequestView::RaiseInvalid();
  const bool directKey = request.Boolean(zvchCiDirectKeyAt);
  uint32_t recordSize = 0;
  uint32_t bookmarkSize = 0;
  bool flipOrder = false;
  TzvRecordCacheInfo cacheInfo{};
  TzvchCiBlobParts blobs;
  intptr_t keyAt = zvchCiKeyAt;
  intptr_t keyLen = 0;
  if (generation >= 2) {
    recordSize = request.Word(zvchCiRecordSizeAt);
    bookmarkSize = request.Word(zvchCiBookmkSizeAt);
    TzvRequestView::CheckBookmarkSize(bookmarkSize);
    flipOrder = request.Boolean(zvchCiFlipOrderAt);
    // The size fields take 14 to 18, which moves the key from 14 to 19.
    keyAt = zvchCiKey2At;
  }
  if (generation == 3) {
    cacheInfo = request.CacheInfo(zvchCiCacheInfoAt);
    keyAt = zvchCiCachedKeyAt;
    // Key, marked words and known numbers lie back to back: with a key of 20 bytes the key takes
    // 40 to 59 and the marked words start at 60. The key's range is checked first because the BLOB
    // offset is built from it.
    keyLen = request.Word(zvchCiKeyLenAt);
    request.Require(keyAt, keyLen);
    blobs.Read(request, keyAt + keyLen, request.Byte(zvchCiMarkedCountAt), request.Word(zvchCiKnownCountAt));
  } else {
    // Makes sure the body reaches the key's offset, so the subtraction below cannot go negative. A
    // first-form body of 34 bytes gives a key of 34 - 14 = 20 bytes; one of exactly 14 gives no
    // key.
    request.Require(keyAt, 0);
    keyLen = request.Size() - keyAt;
  }
  // The key stays in the request's memory and is not copied, so it is valid only while the message
  // is.
  const uint8_t* key = keyLen > 0 ? request.Bytes(keyAt, keyLen) : nullptr;

  const bool logOn = RequestLogOn();
  if (logOn) {
    LogRequest(aMessage, {zvchCiCursorLine(*this, aMessage, cursorID),
                          zvFormat(u"  FldCount          [%d]", {fieldCount}),
                          zvFormat(u"  PartLen           [%d]", {partialLen}),
                          zvFormat(u"  Action            [%s]", {zvchCiActionName(action)}),
                          zvFormat(u"  DirectKey         [%s]", {zvchCiBool(directKey)}),
                          zvFormat(u"  KeyLen            [%d]", {static_cast<int64_t>(keyLen)})});
    if (generation >= 2) {
      LogLine(zvFormat(u"  RecordSize        [%d]", {recordSize}));
      LogLine(zvFormat(u"  BookmkSize        [%d]", {bookmarkSize}));
      LogLine(zvFormat(u"  FlipOrder         [%s]", {zvchCiBool(flipOrder)}));
    }
    if (generation == 3) LogCacheInfo(u"  ", cacheInfo);
  }

  TzvRecordReply reply;
  // The order matters: the reply is initialised, then given the cache info and BLOB lists, then
  // set up with its sizes, and only then is the cursor looked up and moved. Sending comes last and
  // reads the record from where the search left the cursor.
  InitRecordReply(reply, this);
  reply.rrCacheInfo = cacheInfo;
  blobs.Use(reply);
  SetupRecordReply(reply, generation == 1 ? 0 : 1, 0, recordSize, bookmarkSize, flipOrder);
  if (RecordReplyLookupCursor(reply, aMessage->dmSessionID, cursorID) == 0) {
    TzvAbstractCursor* cursor = reply.rrCursor;
    // Both this check and that of the key need lengths only the cursor knows, so they follow the
    // lookup and not the parsing.
    TzvRequestView::CheckRecordSize(recordSize, cursor->RecordLength());
    reply.rrResult = zvchCiCheckKey(cursor, directKey, keyLen);
    if (reply.rrResult == 0)
      reply.rrResult = cursor->SetToKey(static_cast<TzvSearchKeyAction>(action), fieldCount, partialLen, directKey,
                                        const_cast<uint8_t*>(key));
  }
  if (logOn) LogResult(reply.rrResult);
  // Reached after a failed lookup, a failed check and a failed search as well; the reply carries
  // the result in rrResult.
  SendRecordReply(reply, aMessage->dmMsg);
}

// Compares two keys sent in the request, each in its own form, so a direct key can be set against
// a whole record. The cursor supplies the index and does the comparison.
void TzvServerCommandHandler::CursorCompareKeys(TzvDataMessage* aMessage) {
  const TzvRequestView request(aMessage);
  const TzvBaseID cursorID = request.BaseID(0);
  const int32_t fieldCount = request.Integer(zvchCiFldCountAt);
  const int32_t partialLen = request.Integer(zvchCiPartLenAt);
  const int32_t keyLen1 = request.Integer(zvchCiCmpKeyLen1At);
  const bool direct1 = request.Boolean(zvchCiCmpDirect1At);
  const int32_t keyLen2 = request.Integer(zvchCiCmpKeyLen2At);
  const bool direct2 = request.Boolean(zvchCiCmpDirect2At);
  // Has to precede the offsets below: a negative first length would move the start of the second
  // key back into the header.
  if (keyLen1 < 0 || keyLen2 < 0) TzvRequestView::RaiseInvalid();
  // With lengths 10 and 8 the first key takes 22 to 31 and the second 32 to 39. A length of 0
  // gives nil, which is refused once the cursor is found, so an unknown cursor is reported before
  // a missing key.
  const uint8_t* key1 = keyLen1 > 0 ? request.Bytes(zvchCiCmpKeysAt, keyLen1) : nullptr;
  const uint8_t* key2 = keyLen2 > 0 ? request.Bytes(zvchCiCmpKeysAt + keyLen1, keyLen2) : nullptr;
  // No bytes are asked for when the second key is empty, so the end of the first one is checked
  // against the body here.
  if (keyLen2 == 0) request.Require(zvchCiCmpKeysAt + keyLen1, 0);
  const bool logOn = RequestLogOn();
  if (logOn)
    LogRequest(aMessage, {zvchCiCursorLine(*this, aMessage, cursorID),
                          zvFormat(u"  FldCount          [%d]", {fieldCount}),
                          zvFormat(u"  PartLen           [%d]", {partialLen}),
                          zvFormat(u"  KeyLen1           [%d]", {keyLen1}),
                          zvFormat(u"  DirectKey1        [%s]", {zvchCiBool(direct1)}),
                          zvFormat(u"  KeyLen2           [%d]", {keyLen2}),
                          zvFormat(u"  DirectKey2        [%s]", {zvchCiBool(direct2)})});
  TzvAbstractCursor* cursor = nullptr;
  TzvResult result = TzvAbstractServerObject::LookupByID(aMessage->dmSessionID, cursorID, cursor);
  TzvValueRelationship relation = 0;
  if (result == 0) {
    // The comparison reads a whole key or record from each side: no side may be missing or short.
    if (key1 == nullptr || key2 == nullptr) TzvRequestView::RaiseInvalid();
    // The separate nil test above is needed because this check lets a length of 0 through.
    result = zvchCiCheckKey(cursor, direct1, keyLen1);
    if (result == 0) result = zvchCiCheckKey(cursor, direct2, keyLen2);
    if (result == 0)
      result = cursor->CompareKeys(fieldCount, partialLen, direct1, const_cast<uint8_t*>(key1), direct2,
                                   const_cast<uint8_t*>(key2), relation);
  }
  // One signed byte, also after a failure (then 0).
  const int8_t answer = result == 0 ? static_cast<int8_t>(relation < 0 ? -1 : (relation > 0 ? 1 : 0)) : 0;
  // The sign travels as a two's complement byte: smaller is 255, equal 0, greater 1. After a
  // failure the 0 means nothing, and the result tells the two apart.
  const uint8_t reply[1] = {static_cast<uint8_t>(answer)};
  if (logOn && LogResult(result)) LogLine(zvFormat(u"  CompRslt          [%d]", {static_cast<int32_t>(answer)}));
  TzvBaseTransport::Reply(aMessage->dmMsg, static_cast<uint32_t>(result), reply, sizeof(reply));
}

// ---- record batch for keys -----------------------------------------------------------------------------------------

void TzvServerCommandHandler::CursorRecordGetForKeyBatch(TzvDataMessage* aMessage) {
  // The cached message has the same fields as the plain one and adds cache infos, BLOB infos and,
  // with one option, marks at the end.
  const bool cached = (aMessage->dmMsg & 0xFFFF) == zvnmCursorRecordGetForKeyBatchCached;
  TzvRequestReader reader(aMessage);
  const auto cursorID = static_cast<TzvBaseID>(reader.ReadInteger());
  const int32_t cutoff = reader.ReadInteger();
  const int32_t optionsValue = reader.ReadInteger();
  // Only the low eight bits of the number count as options; higher ones are dropped without an
  // error.
  const auto options = TzvRecordGetBatchExOptions::FromBits(static_cast<uint8_t>(optionsValue & 0xFF));
  // The two sizes are given once for the whole batch. Each key then has one of them, according to
  // its form, and not a size of its own.
  const uint32_t recordSize = zvchCiSize(reader.ReadInteger());
  const uint32_t keySize = zvchCiSize(reader.ReadInteger());
  const int32_t keyCount = reader.ReadInteger();
  // A key is never larger than a record; nothing larger is allocated for one.
  if (recordSize > zvstMaxRequestRecordSize || keySize > zvstMaxRequestRecordSize || keyCount < 0)
    TzvRequestView::RaiseInvalid();
  // The keys' bytes and their entries; freed on every path with these vectors.
  std::vector<TzvBytes> keyData;
  std::vector<TzvDataSetKeyBuffer> keyEntries;
  // Since keys of one form share one size, it is enough to remember which forms occurred; one
  // check per form after the lookup then covers the whole list.
  bool anyDirect = false;
  bool anyRecord = false;
  reader.ReadListBegin();
  // Each key is a list of its own inside the outer list, so begin and end must stay paired for the
  // reader to be in step at the next key.
  for (int32_t i = 0; i < keyCount; ++i) {
    reader.ReadListBegin();
    TzvDataSetKeyBuffer entry;
    entry.dkbDirectKey = reader.ReadBoolean();
    entry.dkbFieldCount = reader.ReadInteger();
    entry.dkbPartialLen = reader.ReadInteger();
    // The value is dropped, but it has to be read, or the key's bytes would be taken from the
    // wrong position.
    reader.ReadBoolean(); // exclusive: a search for one key has no use for it
    const uint32_t size = entry.dkbDirectKey ? keySize : recordSize;
    // The stored length must be the size the request gave; the bytes must be in the body.
    TzvRequestView::After(aMessage, reader).Require(0, static_cast<intptr_t>(size));
    TzvBytes bytes(size);
    reader.ReadBinary(bytes.data(), static_cast<int32_t>(size));
    reader.ReadListEnd();
    (entry.dkbDirectKey ? anyDirect : anyRecord) = true;
    // No pointer to the bytes is put into the entry yet: both vectors still grow in this loop.
    keyData.push_back(std::move(bytes));
    entry.dkbKeyDataSize = size;
    keyEntries.push_back(entry);
  }
  reader.ReadListEnd();
  const bool matchFirst = reader.ReadBoolean();
  const bool firstCall = reader.ReadBoolean();
  TzvRecordCacheInfos cacheInfos;
  TzvBytes blobInfos;
  TzvMarkedBlobsByBlobIdx marked;
  if (cached) {
    // A count of 0 or less means none, and nothing is read for it; the BLOB infos and marks below
    // follow the same rule.
    const int32_t infoCount = reader.ReadInteger();
    if (infoCount > 0) {
      // Counted in 64 bits, as the product can pass the 32-bit range: 300000000 infos of 16 bytes
      // would be 4800000000 bytes. The body must hold them before the buffer is made.
      const int64_t bytes = static_cast<int64_t>(infoCount) * zvRecordCacheInfoSize;
      TzvRequestView::After(aMessage, reader).Require(0, static_cast<intptr_t>(bytes));
      TzvBytes raw(static_cast<size_t>(bytes));
      reader.ReadBinary(raw.data(), static_cast<int32_t>(bytes));
      cacheInfos.resize(static_cast<size_t>(infoCount));
      for (int32_t i = 0; i < infoCount; ++i) {
        // Each info is two little-endian 64-bit values, the reference number first and the LSN
        // eight bytes later. The step of 16 must agree with zvRecordCacheInfoSize, which sized the
        // buffer.
        cacheInfos[i].rciRefNr = zvReadInt64LE(raw.data() + 16 * i);
        cacheInfos[i].rciModifyLSN = zvReadInt64LE(raw.data() + 16 * i + 8);
      }
    }
    const int32_t blobInfoLen = reader.ReadInteger();
    if (blobInfoLen > 0) {
      TzvRequestView::After(aMessage, reader).Require(0, blobInfoLen);
      blobInfos.resize(static_cast<size_t>(blobInfoLen));
      reader.ReadBinary(blobInfos.data(), blobInfoLen);
    }
    // The marks are in the stream only when this option is set, so the test must match what the
    // client wrote; reading them without it would run past the request's last field.
    if (options.Contains(TzvRecordGetBatchExOption::gboBlobsOnlyMarked)) {
      const int32_t wordCount = reader.ReadInteger();
      if (wordCount > 0) {
        const int64_t bytes = static_cast<int64_t>(wordCount) * 4;
        TzvRequestView::After(aMessage, reader).Require(0, static_cast<intptr_t>(bytes));
        TzvBytes raw(static_cast<size_t>(bytes));
        reader.ReadBinary(raw.data(), static_cast<int32_t>(bytes));
        marked.resize(static_cast<size_t>(wordCount));
        for (int32_t i = 0; i < wordCount; ++i)
          marked[i] = zvReadUInt32LE(raw.data() + 4 * i);
      }
    }
  }
  // The cursor takes an array of pointers. They are set only now, when keyData and keyEntries have
  // their final size, because a later push_back could move the entries and leave the pointers
  // dangling.
  TzvDataSetKeyBufferArray keys;
  keys.reserve(keyEntries.size());
  for (size_t i = 0; i < keyEntries.size(); ++i) {
    keyEntries[i].dkbKeyData = keyData[i].empty() ? nullptr : keyData[i].data();
    keys.push_back(&keyEntries[i]);
  }

  const bool logOn = RequestLogOn();
  if (logOn) {
    LogRequest(aMessage, {zvchCiCursorLine(*this, aMessage, cursorID),
                          zvFormat(u"  CutoffSize        [%d]", {cutoff}),
                          zvFormat(u"  Options           [%d]", {options.GetBits()}),
                          zvFormat(u"  RecordSize        [%d]", {recordSize}),
                          zvFormat(u"  KeySize           [%d]", {keySize}),
                          zvFormat(u"  KeyCount          [%d]", {keyCount}),
                          zvFormat(u"  MatchFirst        [%s]", {zvchCiBool(matchFirst)}),
                          zvFormat(u"  FirstCall         [%s]", {zvchCiBool(firstCall)})});
    if (!cacheInfos.empty()) LogCacheInfos(u"  ", cacheInfos);
  }

  TzvAbstractCursor* cursor = nullptr;
  TzvResult result = TzvAbstractServerObject::LookupByID(aMessage->dmSessionID, cursorID, cursor);
  // Stays nil when the lookup or a check fails, so the code below has to work without a batch.
  TzvBatchStreamAccess* rawAccess = nullptr;
  if (result == 0) {
    // Every key must hold what the cursor reads from it.
    if (anyRecord && recordSize < cursor->RecordLength()) TzvRequestView::RaiseInvalid();
    if (anyDirect) {
      // Tested here because zvchCiCheckKey takes a size of 0 for an absent key and would let it
      // pass.
      if (keySize == 0) TzvRequestView::RaiseInvalid();
      result = zvchCiCheckKey(cursor, true, keySize);
    }
  }
  if (result == 0) {
    // Only the marked BLOB fields travel: the client's marks (none for the first form); a refusal is no failure.
    if (options.Contains(TzvRecordGetBatchExOption::gboBlobsOnlyMarked)) (void)cursor->BlobsSetMarked(marked);
    result = cursor->RecordGetForKeyBatch(cutoff, options, rawAccess, keys, matchFirst, firstCall);
  }
  // Takes over the batch at once and whatever the result, so it is freed on each way out, the
  // exception for an oversized reply included.
  const std::unique_ptr<TzvBatchStreamAccess> access(rawAccess);
  if (cached && !cacheInfos.empty() && access != nullptr &&
      access->CheckCacheValidSeq(cacheInfos, blobInfos.empty() ? nullptr : blobInfos.data(), blobInfos.size())) {
    // The client holds the whole batch: the header alone goes back, with result 2.
    if (access->Size() >= zvcBatchHeaderSize) {
      // The records are cut off behind the header and the four bytes at offset 4 are set to zero,
      // so the header no longer describes what was cut. The memory is fetched after the resize, as
      // resizing may move it.
      access->Stream()->SetSize(zvcBatchHeaderSize);
      zvWriteUInt32LE(access->Memory() + 4, 0);
      access->Stream()->SetPosition(zvcBatchHeaderSize);
      access->Reset();
    } else {
      // A batch too short to hold a header has nothing to keep and is cleared.
      access->Clear(false);
    }
    result = 2;
  }
  if (logOn && LogResult(result) && access != nullptr)
    LogBatchStream(u"  ", cursor, access->Memory(), static_cast<uint32_t>(access->Size()));
  const void* data = access != nullptr ? access->Memory() : nullptr;
  const int64_t size = access != nullptr ? access->Size() : 0;
  // The reply's length is a signed 32-bit number, so this must stand before the cast. Nothing has
  // been sent yet when it throws.
  if (size > INT32_MAX) throw ERangeError(u"The record batch is too large for a reply");
  TzvBaseTransport::Reply(aMessage->dmMsg, static_cast<uint32_t>(result), size > 0 ? data : nullptr,
                          static_cast<int32_t>(size));
}

// ---- filters -------------------------------------------------------------------------------------------------------

void TzvServerCommandHandler::CursorSetToFilter(TzvDataMessage* aMessage) {
  const TzvRequestView request(aMessage);
  const TzvBaseID cursorID = request.BaseID(0);
  // The view starts at the descriptor, so the count of bytes it took is also the offset of the
  // direction byte in this view.
  const TzvRequestView rest = request.From(zvchCiDescriptorAt);
  const bool logOn = RequestLogOn();
  if (logOn) LogRequest(aMessage, {zvchCiCursorLine(*this, aMessage, cursorID)});
  TzvAbstractCursor* cursor = nullptr;
  TzvResult result = TzvAbstractServerObject::LookupByID(aMessage->dmSessionID, cursorID, cursor);
  std::unique_ptr<TzvOwnedFilterDescriptor> descriptor;
  if (result == 0) {
    intptr_t consumed = 0;
    // Read only after the cursor was found: for an unknown cursor no descriptor is created and the
    // lookup's error goes back.
    result = zvchCiReadDescriptor(rest, descriptor, consumed);
    if (result == 0) {
      // One direction byte after the descriptor: 0 backward, anything else forward; none: forward.
      const uint8_t direction = consumed < rest.Size() ? rest.Byte(consumed) : 255;
      if (logOn) LogLine(zvFormat(u"  Forward           [%s]", {zvchCiBool(direction != 0)}));
      result = cursor->SetToFilter(descriptor->Get(), nullptr, direction != 0);
    }
  }
  if (logOn) LogResult(result);
  TzvBaseTransport::Reply(aMessage->dmMsg, static_cast<uint32_t>(result), nullptr, 0);
}

// Adds a record filter or a key filter, told apart by the message alone; the request is the cursor
// ID and a descriptor in both cases. The new filter's ID goes back in four bytes, zero after a
// failure.
void TzvServerCommandHandler::CursorFilterAddRaw(TzvDataMessage* aMessage) {
  const bool keyFilter = (aMessage->dmMsg & 0xFFFF) == zvnmCursorKeyFilterAddCustom;
  const TzvRequestView request(aMessage);
  const TzvBaseID cursorID = request.BaseID(0);
  const TzvRequestView rest = request.From(zvchCiDescriptorAt);
  const bool logOn = RequestLogOn();
  if (logOn) LogRequest(aMessage, {zvchCiCursorLine(*this, aMessage, cursorID)});
  TzvAbstractCursor* cursor = nullptr;
  TzvResult result = TzvAbstractServerObject::LookupByID(aMessage->dmSessionID, cursorID, cursor);
  uint32_t filterID = 0;
  if (result == 0) {
    std::unique_ptr<TzvOwnedFilterDescriptor> descriptor;
    intptr_t consumed = 0;
    // The consumed count is not used here, so bytes after the descriptor are ignored.
    result = zvchCiReadDescriptor(rest, descriptor, consumed);
    if (result == 0)
      result = keyFilter ? cursor->KeyFilterAddCustom(descriptor->Get(), filterID)
                         : cursor->FilterAddCustom(descriptor->Get(), filterID, false);
  }
  uint8_t reply[4] = {};
  if (result == 0) zvWriteUInt32LE(reply, filterID);
  if (logOn && LogResult(result))
    LogLine(zvFormat(keyFilter ? u"  KeyFltrID         [%x]" : u"  FilterID          [%x]", {filterID}));
  TzvBaseTransport::Reply(aMessage->dmMsg, static_cast<uint32_t>(result), reply, sizeof(reply));
}

// Serves the short requests that hold a cursor ID and one 32-bit value. The message decides
// whether that value is a timeout, a filter ID or a key filter ID.
void TzvServerCommandHandler::CursorFilterPacked(TzvDataMessage* aMessage) {
  const TzvMsgID id = aMessage->dmMsg & 0xFFFF;
  const TzvRequestView request(aMessage);
  const TzvBaseID cursorID = request.BaseID(0);
  const uint32_t value = request.Cardinal(4);
  const bool logOn = RequestLogOn();
  if (logOn) {
    // The choice of label relies on the numbers of the key filter messages lying at or above
    // zvnmCursorKeyFilterActivate and those of the filter messages below it.
    const char16_t* format = u"  FilterID          [%x]";
    if (id == zvnmCursorFilterSetTimeout)
      format = u"  Timeout           [%d]";
    else if (id >= zvnmCursorKeyFilterActivate)
      format = u"  KeyFltrID         [%x]";
    LogRequest(aMessage, {zvchCiCursorLine(*this, aMessage, cursorID), zvFormat(format, {value})});
  }
  TzvAbstractCursor* cursor = nullptr;
  TzvResult result = TzvAbstractServerObject::LookupByID(aMessage->dmSessionID, cursorID, cursor);
  if (result == 0) {
    switch (id) {
    case zvnmCursorFilterSetTimeout:
      result = cursor->FilterSetTimeout(value);
      break;
    case zvnmCursorFilterActivate:
      result = cursor->FilterActivate(value);
      break;
    case zvnmCursorFilterDeactivate:
      result = cursor->FilterDeactivate(value);
      break;
    case zvnmCursorFilterRemove:
      result = cursor->FilterRemove(value);
      break;
    case zvnmCursorKeyFilterActivate:
      result = cursor->KeyFilterActivate(value);
      break;
    case zvnmCursorKeyFilterDeactivate:
      result = cursor->KeyFilterDeactivate(value);
      break;
    // Whatever is not listed above ends here as a key filter removal, so a further message sent to
    // this method needs a case of its own first.
    default:
      result = cursor->KeyFilterRemove(value);
      break;
    }
  }
  if (logOn) LogResult(result);
  TzvBaseTransport::Reply(aMessage->dmMsg, static_cast<uint32_t>(result), nullptr, 0);
}

// Changes a filter and returns a record in the same exchange, so the client needs no second
// request to see where the cursor stands under the new restriction.
void TzvServerCommandHandler::CursorFilterAction(TzvDataMessage* aMessage) {
  TzvRequestReader reader(aMessage);
  const auto cursorID = static_cast<TzvBaseID>(reader.ReadInteger());
  const int32_t action = reader.ReadInteger();
  const auto filterID = static_cast<TzvFilterID>(reader.ReadInteger());
  const bool flipOrder = reader.ReadBoolean();
  const bool setToBegin = reader.ReadBoolean();
  const uint32_t recordSize = zvchCiSize(reader.ReadInteger());
  const uint32_t bookmarkSize = zvchCiSize(reader.ReadInteger());
  // Sizes that depend only on the request are checked before the lookup; the record size has to
  // wait for the cursor's record length.
  TzvRequestView::CheckBookmarkSize(bookmarkSize);
  const bool logOn = RequestLogOn();
  if (logOn)
    LogRequest(aMessage, {zvchCiCursorLine(*this, aMessage, cursorID), zvFormat(u"  Action            [%d]", {action}),
                          zvFormat(u"  FilterID          [%x]", {filterID}),
                          zvFormat(u"  FlipOrder         [%s]", {zvchCiBool(flipOrder)}),
                          zvFormat(u"  SetToBegin        [%s]", {zvchCiBool(setToBegin)}),
                          zvFormat(u"  RecordSize        [%d]", {recordSize}),
                          zvFormat(u"  BookmkSize        [%d]", {bookmarkSize})});
  TzvRecordReply reply;
  InitRecordReply(reply, this);
  // The reply is only prepared here. The record is read when it is sent, after the filter was
  // changed, so it is one the new filter state allows.
  SetupRecordReply(reply, setToBegin ? 3 : 1, 0, recordSize, bookmarkSize, flipOrder);
  if (RecordReplyLookupCursor(reply, aMessage->dmSessionID, cursorID) == 0) {
    TzvAbstractCursor* cursor = reply.rrCursor;
    TzvRequestView::CheckRecordSize(recordSize, cursor->RecordLength());
    switch (action) {
    case 0:
      reply.rrResult = cursor->FilterActivate(filterID);
      break;
    case 1:
      reply.rrResult = cursor->FilterDeactivate(filterID);
      break;
    case 2:
      reply.rrResult = cursor->FilterRemove(filterID);
      break;
    // An unknown action changes nothing and is answered with an error result, not with an
    // exception as for a malformed size.
    default:
      reply.rrResult = zvrcInvalidParameter;
      break;
    }
  }
  if (logOn) LogResult(reply.rrResult);
  SendRecordReply(reply, aMessage->dmMsg);
}

// Adds a filter or puts one in the place of another, and can return a record as well. The answer
// is either the typed part alone or a multipart reply that begins with it.
void TzvServerCommandHandler::CursorFilterCustomTyped(TzvDataMessage* aMessage) {
  const bool replace = (aMessage->dmMsg & 0xFFFF) == zvnmCursorFilterReplaceCustom;
  TzvRequestReader reader(aMessage);
  const auto cursorID = static_cast<TzvBaseID>(reader.ReadInteger());
  // Set from the request for a replacement; for an addition it is 0 until the cursor fills in the
  // new ID.
  TzvFilterID filterID = 0;
  bool ignoreDropError = false;
  if (replace) {
    filterID = static_cast<TzvFilterID>(reader.ReadInteger());
    ignoreDropError = reader.ReadBoolean();
  }
  const bool active = reader.ReadBoolean();
  const bool flipOrder = reader.ReadBoolean();
  bool setToBegin = reader.ReadBoolean();
  uint32_t recordSize = zvchCiSize(reader.ReadInteger());
  uint32_t bookmarkSize = zvchCiSize(reader.ReadInteger());
  // An inactive filter changes nothing the cursor sees: no record is read.
  if (!active) {
    // The fields were still read from the stream, since the descriptor comes after them. Clearing
    // the record size also selects the short typed answer at the end.
    setToBegin = false;
    recordSize = 0;
    bookmarkSize = 0;
  }
  TzvRequestView::CheckBookmarkSize(bookmarkSize);
  // Taken when the last field has been read, so the view begins at the descriptor's first byte.
  // Another field must be read above this line.
  const TzvRequestView rest = TzvRequestView::After(aMessage, reader);
  const bool logOn = RequestLogOn();
  if (logOn) {
    LogRequest(aMessage, {zvchCiCursorLine(*this, aMessage, cursorID)});
    if (replace) {
      LogLine(zvFormat(u"  FilterID          [%x]", {filterID}));
      LogLine(zvFormat(u"  IgnDropErr        [%s]", {zvchCiBool(ignoreDropError)}));
    }
    LogLine(zvFormat(u"  Active            [%s]", {zvchCiBool(active)}));
    LogLine(zvFormat(u"  FlipOrder         [%s]", {zvchCiBool(flipOrder)}));
    LogLine(zvFormat(u"  SetToBegin        [%s]", {zvchCiBool(setToBegin)}));
    LogLine(zvFormat(u"  RecordSize        [%d]", {recordSize}));
    LogLine(zvFormat(u"  BookmkSize        [%d]", {bookmarkSize}));
  }
  TzvRecordReply reply;
  // Only initialised here: the setup needs the length of the typed answer, which is known only
  // after the filter was added or replaced.
  InitRecordReply(reply, this);
  if (RecordReplyLookupCursor(reply, aMessage->dmSessionID, cursorID) == 0) {
    TzvAbstractCursor* cursor = reply.rrCursor;
    TzvRequestView::CheckRecordSize(recordSize, cursor->RecordLength());
    std::unique_ptr<TzvOwnedFilterDescriptor> descriptor;
    intptr_t consumed = 0;
    reply.rrResult = zvchCiReadDescriptor(rest, descriptor, consumed);
    if (reply.rrResult == 0)
      reply.rrResult = replace ? cursor->FilterReplaceCustom(descriptor->Get(), filterID, active, ignoreDropError)
                               : cursor->FilterAddCustom(descriptor->Get(), filterID, active);
  }
  const TzvResult result = reply.rrResult;
  if (logOn && LogResult(result)) LogLine(zvFormat(u"  FilterID          [%x]", {filterID}));
  // The typed answer: the filter ID on success (the replacement answers it always).
  TzvReplyWriter writer(aMessage->dmMsg);
  writer.Error = static_cast<uint32_t>(result);
  if (result == 0 || replace) writer.WriteInteger(static_cast<int32_t>(filterID));
  // A failure is also sent in this short form, so the multipart reply below is built only for a
  // success with a record size of at least 1.
  if (result != 0 || recordSize < 1) {
    writer.Send();
    return;
  }
  // A record is asked for: the typed answer is the first sub-message of a multipart reply.
  TzvStream& content = writer.StreamForSending();
  // The length of the finished typed answer; the setup below gets it where the other record
  // handlers pass 0, to keep that much room at the front of the reply.
  const auto length = static_cast<uint32_t>(content.Size());
  SetupRecordReply(reply, setToBegin ? 3 : 1, length, recordSize, bookmarkSize, flipOrder);
  // Must follow the setup, which provides the space, and precede the sending. The typed bytes go
  // in unchanged, so the client reads the same first part with or without a record behind it.
  if (length > 0) std::memcpy(reply.DataPtr(), writer.Content().Memory(), length);
  SendRecordReply(reply, aMessage->dmMsg);
}
